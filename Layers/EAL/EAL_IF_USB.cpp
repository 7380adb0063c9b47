// The maker's own USB3 cameras: enumeration through the USB seam, the open
// that wires the camera's layer contexts by model group and the close that
// takes them apart.
#include "Layers/EAL/EAL_IF_USB.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/CHF/CHF_USB.h"
#include "Layers/CHF/CHF_sensor_common.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZA_AR1820HS.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/DAL/DAL_USB_ZW.h"
#include "Layers/DAL/simulator/DAL_Simulator_USB3.h"
#include "Layers/EAL/EAL_CalContext.h"
#include "Layers/EAL/EAL_HandleArgument.h"
#include "Layers/EAL/EAL_IF_U3V_Wiring.h"
#include "Layers/FAL/FAL_KV_Flash_FFS.h"
#include "Layers/FAL/FAL_KV_Flash_File_As_Raw.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/FAL_KV_Flash_Universal.h"
#include "Layers/LAL/LAL_EF.h"
#include "Layers/MAL/MAL_USB.h"
#include "Layers/MAL/MAL_ZL377.h"
#include "Layers/MAL/MAL_ZW.h"
#include "Layers/SCM/SCM_sensor_IMX.h"
#include "Layers/SCM/SCM_sensor_ZV.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/TAL/TAL_USB.h"
#include "Layers/USL/USL_Context.h"
#include "USB30/UsbBackend.h"
#include "USB30/UsbDeviceAccess.h"
#include "USB30/ZtUsbDevice.h"
#include "camera_models/SAL_IMX556_USB_Selects.h"
#include "camera_models/SAL_IMX568_USB_Selects.h"
#include "camera_models/SAL_IMX675_USB_Selects.h"
#include "camera_models/SAL_IMX811_USB_Selects.h"
#include "camera_models/SAL_IMX927_USB_Selects.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "legacy/ztApi.h"
#include "legacy/ztProducts.h"
#include "platform/discard.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"

namespace {

// Source lines quoted by the failed-check messages.
constexpr int kEnumerateSneHandlerLine = 311;
constexpr int kEnumerateSnHandlerLine = 332;
constexpr int kEnumerateUserIdHandlerLine = 354;
constexpr int kOpenHandleNullLine = 420;
constexpr int kOpenHandleInvalidLine = 421;
constexpr int kOpenPathLine = 435;
constexpr int kSerialLine = 604;
constexpr int kUnitSelectorLine = 916;
constexpr int kUnitRegisterSelectorLine = 917;
constexpr int kUnitRegisterLine = 918;
constexpr int kCpuFlashLine = 958;
constexpr int kCpuEepromLine = 975;
constexpr int kZwMemoryLine = 981;
constexpr int kPartitionsLine = 992;
constexpr int kFfsLine = 1000;
constexpr int kUniversalLine = 1001;
constexpr int kCheckContextLine = 1011;
constexpr int kOpenStreamLine = 1021;
constexpr int kCloseHandleNullLine = 1092;
constexpr int kCloseHandleInvalidLine = 1093;
constexpr int kCloseLensLine = 1123;
constexpr int kClosePartitionsLine = 1126;
constexpr int kCloseFfsLine = 1127;
constexpr int kLockLine = 1214;
constexpr int kUnlockLine = 1252;
constexpr int kZwPartitionsLine = 1301;
constexpr int kZwFfsLine = 1312;
constexpr int kZwUniversalLine = 1322;

constexpr uint32_t kUsb3SimulatorShift = 8;
constexpr uint32_t kUsb3SimulatorMask = 0xF;
constexpr size_t kSneSize = 32;
constexpr size_t kSerialSize = 20;
constexpr size_t kNameSize = 100;
constexpr size_t kUserIdSize = 4096;
constexpr size_t kPathSize = 4096;
constexpr size_t kLocationSize = 2047;
constexpr size_t kCriticalTextSize = 200;
constexpr size_t kTextSize = 100;
constexpr size_t kSimulatedDriverBlock = 100;
constexpr uint32_t kFirmwareSelectors = 4;
constexpr uint32_t kOperationTimeoutMs = 10000;
constexpr uint32_t kCloseTimeoutMs = 1000;
constexpr uint32_t kUnitSensorLayer = 2;
constexpr uint32_t kUnitRegisterSensorInitDisabled = 0x1001;
constexpr uint32_t kLensSensorType = 74;
constexpr uint32_t kZwControllerType = 4;

// Attribute words.
constexpr uint32_t kDigitalLinesType = 2;
constexpr uint32_t kInterfaceType = 5;
constexpr uint32_t kInterfaceTypeZw = 6;
constexpr uint32_t kControllerType = 2;
constexpr uint32_t kControllerTypeCx3 = 3;

// Memory geometry.
constexpr uint32_t kCpuFlashSector = 512;
constexpr uint32_t kCpuEepromSector = 256;
constexpr uint64_t kCpuMemorySize = 0x10000;
constexpr uint64_t kZwAreaOffset = 0;
constexpr uint64_t kZwAreaSize = 0x2000;
constexpr uint64_t kZwFlashSize = 0x800000;
constexpr uint32_t kZwSectorSize = 0x1000;
constexpr uint32_t kFfsPartitionId = 1001;
constexpr uint32_t kUserIdPartitionId = 401;
constexpr uint32_t kVersionPartitionId = 601;

// Sensor types of the CX3 group.
constexpr uint32_t kSensorAR2020CS = 32;
constexpr uint32_t kSensorIMX675 = 59;
constexpr uint32_t kSensorIMX568 = 60;
constexpr uint32_t kSensorIMX556 = 61;
// Sensor types of the ZW MIPI group.
constexpr uint32_t kSensorIMX174 = 12;
constexpr uint32_t kSensorIMX811 = 70;
constexpr uint32_t kSensorIMX927 = 74;

// The generated rows expand through USB_MODEL_GROUP into model id, group, sensor type and pixel
// format, in the field order of EAL_USB_ModelGroup. A row's group picks the layer back ends in
// InitializeContexts, and its sensor type picks the sensor fill within the group.
const EAL_USB_ModelGroup kModelGroups[] = {
#define USB_MODEL_GROUP(id, group, sensor, format) {id, group, sensor, format},
#include "eal_usb_model_groups.gen.h"
#undef USB_MODEL_GROUP
};
static_assert(std::size(kModelGroups) == EAL_USB_MODEL_GROUP_ROWS);
// Together with the check above this ties the generated rows to a fixed number, so adding or
// dropping a model stops the build until both counts are brought in line.
static_assert(EAL_USB_MODEL_GROUP_ROWS == 33);

HANDLE CreateUsbMutex() { return CreateMutex(nullptr, FALSE, nullptr); }

const EAL_USBOps kProductOps = {CreateUsbMutex, CloseHandle, USL_Fill_Handlers};
// The table is reached through one atomic pointer, which EAL_IF_USB_SetOps swaps. Ops() loads it
// again at each use, so a mutex may be created through one table and closed through another if the
// swap comes between an open and its close.
std::atomic<const EAL_USBOps*> g_ops{&kProductOps};

const EAL_USBOps& Ops() { return *g_ops.load(); }

void LogFatal(const char* what, const char* function, int line) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../Layers/EAL/EAL_IF_USB %s/Line:%d\n", what,
         function, line);
}

[[nodiscard]] int32_t Expect(int32_t result, const char* function, int line) {
  // Logs a failure and hands the code back unchanged, so a call can be wrapped in a return
  // statement without altering what the caller sees.
  if (result != GC_ERR_SUCCESS) LogFatal("Expected GC_ERR_SUCCESS", function, line);
  return result;
}

[[nodiscard]] int32_t ExpectInit(int32_t result, int line) { return Expect(result, "InitializeContexts", line); }

// Holds the enumerator's lock for a scope.
class ScopedLock {
 public:
  // Open and close have many early returns. Tying the unlock to the scope means none of them can
  // leave the enumerator locked.
  explicit ScopedLock(EAL_DeviceEnumerator* owner) : owner_(owner) { owner_->Lock(); }
  ~ScopedLock() { owner_->Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  EAL_DeviceEnumerator* owner_;
};

USB_DeviceHandle* UsbRecord(const CAL_Context* ctx) {
  // Valid only while cam_simulator is null. For a simulated camera the same pointer holds a plain
  // zeroed block of kSimulatedDriverBlock bytes, which must not be read as a USB_DeviceHandle.
  return static_cast<USB_DeviceHandle*>(ctx->DAL_ctx.os_driver_handle);
}

// The legacy transport's close of one opened libusb handle (a record of its
// own kind stands for ours).
void CloseUsb(libusb_device_handle* handle) {
  // Both values mean that there is nothing to close: null stands for a device that is held already
  // and kZtUsbNoHandle for one that could not be opened.
  if (handle == nullptr || handle == kZtUsbNoHandle) return;
  auto* device = static_cast<ZTUSBDEVICE*>(std::calloc(1, sizeof(ZTUSBDEVICE)));
  if (device == nullptr) return;
  device->usb_handle = handle;
  CloseDeviceUSB(device, nullptr, kUsbTableUsb30);
  std::free(device);
}

// Takes the pointer by reference so that the context's own field is cleared. A context with one or
// both mutexes missing can therefore go through the same release, and a second call does nothing.
void CloseMutex(void*& mutex) {
  if (mutex == nullptr) return;
  Ops().close_mutex(static_cast<HANDLE>(mutex));
  mutex = nullptr;
}

[[nodiscard]] uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds and nanoseconds are brought to one microsecond count, with the rest below a
  // microsecond cut off. For example 5 s and 1234567 ns give 5000000 + 1234 = 5001234.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// The four sensor-layer buffers and procedure F step 6.
void FreeContext(CAL_Context* ctx) {
  // The buffers are reached through pointers inside the context, so they have to go before the
  // context does. After this call ctx points to freed memory.
  EAL_FreeSensorLayerBuffers(ctx);
  EAL_FreeCalContext(ctx);
}

void FreeDeviceRecord(CAL_Context* ctx) { EAL_FreeDeviceRecord(ctx); }

// A zeroed device record. The CX3 back end and the MIPI IMX sensor files
// keep their state in a USB_CX3_Device, which starts with the common
// record: every camera gets a record of that size, so the back end its
// model group fills finds its fields (freed as the common record).
DAL_COMMON_Device* NewDeviceRecord() {
  // Allocated with calloc because EAL_FreeDeviceRecord releases it with std::free. The address of
  // common is also the address of the whole block, as common is its first member, so freeing
  // through the returned pointer releases the full size.
  auto* record = static_cast<USB_CX3_Device*>(std::calloc(1, sizeof(USB_CX3_Device)));
  return record != nullptr ? &record->common : nullptr;
}

void FreeSimulator(CAL_Context* ctx) {
  // A null cam_simulator is also how FreeDriverHandle recognises a real camera. Code that still
  // has to tell the two apart must therefore do so before this call clears the pointer.
  auto* simulator = static_cast<Cam_Simulator_USB3*>(ctx->DAL_ctx.cam_simulator);
  if (simulator == nullptr) return;
  Cam_Simulator_USB3_Deallocate(simulator);
  delete simulator;
  ctx->DAL_ctx.cam_simulator = nullptr;
}

// The driver handle record of a camera (closing its libusb handle) or the
// block of a simulated one.
void FreeDriverHandle(CAL_Context* ctx) {
  if (ctx->DAL_ctx.os_driver_handle == nullptr) return;
  // The owner of the block is told by cam_simulator. Were the simulator freed first, its plain
  // block would be taken for a USB_DeviceHandle and a handle read out of it would be closed.
  if (ctx->DAL_ctx.cam_simulator == nullptr) {
    USB_DeviceHandle* record = UsbRecord(ctx);
    // fails only on a null handle; the handle is closed right after either way
    (void)UnlockDriverFromApplication_USB(record->handle);
    CloseUsb(record->handle);
  }
  std::free(ctx->DAL_ctx.os_driver_handle);
  ctx->DAL_ctx.os_driver_handle = nullptr;
}

void FreeTimestamp(CAL_Context* ctx) {
  delete ctx->DAL_ctx.cx3_open_time_us;
  ctx->DAL_ctx.cx3_open_time_us = nullptr;
}

// Procedure C: one raw memory region served as a file.
[[nodiscard]] int32_t RawMemoryRegion(void (*fill)(MAL_Context*), MAL_Context* mal, FAL_Context* raw,
                        FAL_Context** pointer, uint32_t sector_size) {
  // The fill comes first because Initialize is called out of the table it installs. The geometry
  // is set before Initialize and before the file layer, which both receive this memory context.
  // With kCpuMemorySize of 0x10000 bytes a sector size of 512 makes 128 sectors and one of 256
  // makes 256. The pointer is written last, so a region that failed is not routed to.
  fill(mal);
  mal->memory_info.sector_size_bytes = sector_size;
  mal->memory_info.flash_size_bytes = kCpuMemorySize;
  int32_t r = mal->handlers.Initialize != nullptr ? mal->handlers.Initialize(mal) : GC_ERR_SUCCESS;
  if (r != GC_ERR_SUCCESS) return r;
  r = FAL_KV_Flash_File_As_Raw_Init(raw, mal);
  if (r != GC_ERR_SUCCESS) return r;
  *pointer = raw;
  return GC_ERR_SUCCESS;
}

// Procedure B, with this enumerator's lines.
[[nodiscard]] int32_t UsbPartitions(CAL_Context* ctx) {
  EAL_UsbPartitionStep step = EAL_USB_PARTITIONS_OK;
  const int32_t r = EAL_UsbPartitionBringUp(ctx, &step);
  if (r == GC_ERR_SUCCESS) return r;
  // Picks the line number quoted in the log from the step that failed. What is neither the fixed
  // partitions nor the file system falls to the universal context, the one step left.
  const int line = step == EAL_USB_PARTITIONS_FIXED ? kPartitionsLine
                   : step == EAL_USB_PARTITIONS_FFS ? kFfsLine
                                                    : kUniversalLine;
  return ExpectInit(r, line);
}

// Procedure E: the version texts of selectors 0 to 3 that the camera
// accepts and answers, then the sensor serial number (empty when the camera
// does not answer it). Storing a known feature from a text of ours cannot
// fail.
void ExportFeatures(CAL_Context* ctx, EAL_Device* device) {
  SAL_Context* sal = &ctx->SAL_ctx;
  const SAL_Handlers& h = sal->handlers;
  char text[kTextSize];
  for (uint32_t v = 0; v < kFirmwareSelectors; ++v) {
    // Handlers answer 0 for success, so a missing handler and a refusal are treated alike: this
    // selector is skipped and the loop goes on with the next. One unsupported version does not
    // keep the others from being stored.
    if (h.IsDeviceFirmwareVersionSelector_Settable == nullptr ||
        h.IsDeviceFirmwareVersionSelector_Settable(sal, v) != 0) {
      continue;
    }
    if (h.SetDeviceFirmwareVersionSelector == nullptr ||
        h.SetDeviceFirmwareVersionSelector(sal, v) != 0) {
      continue;
    }
    // Cleared for each selector, so that a short answer is not followed by the tail of a longer
    // one before it. The forced zero in the last byte below ends a text that fills the whole
    // buffer.
    std::memset(text, 0, sizeof(text));
    if (h.GetDeviceFirmwareVersion == nullptr ||
        h.GetDeviceFirmwareVersion(sal, text, sizeof(text)) != 0) {
      continue;
    }
    // The feature stored next is found by adding the selector to EAL_FEATURE_FPGA1_VERSION, so the
    // four version features have to keep consecutive ids in selector order. Selector 2, for
    // instance, lands at EAL_FEATURE_FPGA1_VERSION + 2.
    text[sizeof(text) - 1] = '\0';
    (void)device->SetFeature(EAL_FEATURE_FPGA1_VERSION + v, text);
  }
  std::memset(text, 0, sizeof(text));
  // With no GetDeviceID handler the call is skipped and the cleared text is stored, the same
  // result as a failed read.
  if (h.GetDeviceID != nullptr && h.GetDeviceID(sal, text, sizeof(text)) != 0) {
    std::memset(text, 0, sizeof(text));  // nothing the camera did not answer
  }
  text[sizeof(text) - 1] = '\0';
  (void)device->SetFeature(EAL_FEATURE_SENSOR_SN, text);
}

// The sensor fill of a CX3 or ZW MIPI camera by its sensor type; false for a
// type outside the group's list.
[[nodiscard]] bool GroupSensorFill(EAL_USB_Group group, uint32_t sensor_type, SAL_Context* sal) {
  // The fill is chosen first and run last, so an unlisted type leaves the sensor layer untouched.
  // Each group has its own list: type 12 (IMX174) is found in the ZW MIPI group but refused in the
  // CX3 group.
  SAL_FillFn fill = nullptr;
  if (group == EAL_USB_GROUP_CX3) {
    switch (sensor_type) {
      case kSensorAR2020CS: fill = SAL_AR2020CS_Fill_Handlers; break;
      case kSensorIMX675: fill = SAL_IMX675_Fill_Handlers; break;
      case kSensorIMX568: fill = SAL_IMX568_Fill_Handlers; break;
      case kSensorIMX556: fill = SAL_IMX556_Fill_Handlers; break;
      default: break;
    }
  } else if (group == EAL_USB_GROUP_ZW_MIPI) {
    switch (sensor_type) {
      case kSensorIMX811: fill = SAL_IMX811_USB_Fill_Handlers; break;
      case kSensorIMX927: fill = SAL_IMX927_USB_Fill_Handlers; break;
      case kSensorIMX174: fill = SAL_IMX174_USB_Fill_Handlers; break;
      default: break;
    }
  }
  if (fill == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_USB InitializeContexts Error: Invalid sensor_type\n");
    return false;
  }
  fill(sal);
  return true;
}

}  // namespace

bool EAL_USB_IsCameraId(uint16_t vendor_id, uint16_t product_id) {
  // Both ids have to match. Enumerate uses this to pick cameras from the bus, and
  // OpenDeviceHandler passes it to OpenDeviceUSB as the filter, so the two agree on what counts as
  // a camera.
  if (vendor_id != kEalUsbVendorId) return false;
  for (uint16_t product : kEalUsbProductIds) {
    if (product == product_id) return true;
  }
  return false;
}

const EAL_USB_ModelGroup* EAL_USB_FindModelGroup(uint32_t model_id) {
  // The returned pointer leads into the static table and stays valid for the life of the program.
  // Null stands for an unknown model, which InitializeContexts does not treat as an error in
  // itself.
  for (const EAL_USB_ModelGroup& row : kModelGroups) {
    if (row.model_id == model_id) return &row;
  }
  return nullptr;
}

const EAL_USBOps* EAL_IF_USB_SetOps(const EAL_USBOps* ops) {
  static EAL_USBOps merged;
  const EAL_USBOps* previous = g_ops.load();
  if (ops == nullptr) {
    g_ops.store(&kProductOps);
    return previous;
  }
  // The caller's table is copied, so it need not outlive this call, and each null member takes the
  // product function, which lets a caller replace just one of them. The copy lives in one static
  // object that the next call overwrites, so calls must not run while another thread is using the
  // table.
  merged = *ops;
  if (merged.create_mutex == nullptr) merged.create_mutex = kProductOps.create_mutex;
  if (merged.close_mutex == nullptr) merged.close_mutex = kProductOps.close_mutex;
  if (merged.usl_fill == nullptr) merged.usl_fill = kProductOps.usl_fill;
  g_ops.store(&merged);
  return previous;
}

int32_t LockDriverForApplication_USB(libusb_device_handle* handle) {
  // No driver call is made: the answer depends on the handle being non-null and on nothing else.
  if (handle == nullptr) {
    LogFatal("os_driver_handle is null", "LockDriverForApplication_USB", kLockLine);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

int32_t UnlockDriverFromApplication_USB(libusb_device_handle* handle) {
  // Mirrors the lock call, with the null test as its one check. The handle stays open, and closing
  // it is left to FreeDriverHandle.
  if (handle == nullptr) {
    LogFatal("os_driver_handle is null", "UnlockDriverFromApplication_USB", kUnlockLine);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

EAL_IF_USB::EAL_IF_USB() { SetName("USB3"); }

EAL_DeviceEnumerator* EAL_IF_USB::Create() {
  // Made with plain new and handed out as a bare pointer, so the receiver owns the enumerator.
  return static_cast<EAL_DeviceEnumerator*>(new EAL_IF_USB());
}

bool EAL_IF_USB::IsSimulator(const EAL_Device* device) {
  if (device == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_USB::IsSimulator device is NULL");
    // Null is answered as not simulated, so a false result alone does not prove that there is a
    // device. OpenDeviceHandler rejects a null device before it asks.
    return false;
  }
  return device->IsUSB3Simulator();
}

// ---------------------------------------------------------------------------
// Enumeration

// Storing a known feature from a text of ours cannot fail; a device the full
// list refuses (logged inside) is left out and the walk closes what it opened.
int32_t EAL_IF_USB::Enumerate() {
  KV_LOG(KV_DL_TRACE, "EAL_IF_USB::Enumerating\n");
  const UsbBackend* usb = GetUsbBackend();
  libusb_context* context = nullptr;
  // This return comes before the lock and the clearing, so the list from the last enumeration
  // stays as it was and there is no context to close.
  if (usb->init(&context) != 0) return GC_ERR_SUCCESS;
  libusb_device** list = nullptr;
  const ssize_t n = usb->get_device_list(context, &list);
  // From here on each return goes through finish, which gives the lock back. A new early exit has
  // to do the same, or the enumerator stays locked and the libusb context stays open.
  Lock();
  ClearEnumeratedDevices();

  auto finish = [&](int32_t result) {
    // The list is freed before the context it came from is closed. The second argument drops one
    // reference on each listed device, so entries of list must not be used after this. A negative
    // n means that no list was delivered.
    if (n >= 0 && list != nullptr) usb->free_device_list(list, 1);
    usb->exit(context);
    Unlock();
    return result;
  };

  // The USB3 share of the simulator count sits in bits 8 to 11. A setting of 0x0302 gives (0x0302
  // >> 8) & 0xF = 3 simulated cameras, and the 2 in the low byte is ignored. The mask limits the
  // count to 15.
  const uint32_t simulators =
      (static_cast<uint32_t>(_number_of_simulators) >> kUsb3SimulatorShift) & kUsb3SimulatorMask;
  // Simulated cameras replace the real ones: with any set, the function returns before the bus is
  // walked. The interface and type texts are stored per device, while the path is the same for
  // each of them.
  if (simulators != 0) {
    for (uint32_t i = 0; i < simulators; ++i) {
      EAL_Device device;
      (void)device.SetFeature(EAL_FEATURE_INSTANCE_PATH, "Camera_Simulator_Path");
      (void)device.SetFeature(EAL_FEATURE_LOCATION_PATH, "Camera_Simulator_Path");
      (void)device.SetFeature(EAL_FEATURE_INTERFACE, "USB3");
      (void)device.SetFeature(EAL_FEATURE_NAME, "Usb3CameraSimulator");
      (void)device.SetFeature(EAL_FEATURE_TYPE, "USB3Sim");
      (void)AddNextEnumeratedDevice(&device);
    }
    return finish(GC_ERR_SUCCESS);
  }

  auto scratch = std::make_unique<DAL_Context>();
  USB_DeviceHandle scratch_record{};
  // If the list call failed, n is negative and the loop does not run, which leaves an empty device
  // list and a success answer.
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor descriptor{};
    if (usb->get_device_descriptor(list[i], &descriptor) != 0) continue;
    if (!EAL_USB_IsCameraId(descriptor.idVendor, descriptor.idProduct)) continue;
    KV_LOG(KV_DL_TRACE, "EAL_IF_USB::Enumerate new device found id:%d\n", static_cast<int>(i));

    char instance[kPathSize];
    // OpenDeviceHandler parses this text again to find the device, so the two formats must stay in
    // step. Bus 3 and address 12 give /dev/bus/usb/003/012.
    std::snprintf(instance, sizeof(instance), "/dev/bus/usb/%03d/%03d",
                  static_cast<int>(usb->get_bus_number(list[i])),
                  static_cast<int>(usb->get_device_address(list[i])));
    std::string location;
    uint8_t ports[kUsbMaxPortNumbers] = {};
    const int port_count = usb->get_port_numbers(list[i], ports, kUsbMaxPortNumbers);
    // The location is built from the bus number and the chain of hub ports, so it names the
    // socket, whereas the device address in the instance path can change when the camera is
    // plugged in again. Bus 1 with ports 2, 4 and 1 gives usb@1:2.4.1. A device without port
    // numbers uses its instance path instead.
    if (port_count > 0) {
      char piece[16];
      std::snprintf(piece, sizeof(piece), "usb@%d:%hhu",
                    static_cast<int>(usb->get_bus_number(list[i])), ports[0]);
      location = piece;
      for (int p = 1; p < port_count; ++p) {
        std::snprintf(piece, sizeof(piece), ".%hhu", ports[p]);
        location += piece;
      }
      if (location.size() > kLocationSize) location.resize(kLocationSize);
    } else {
      location = instance;
    }

    EAL_Device device;
    (void)device.SetFeature(EAL_FEATURE_INSTANCE_PATH, instance);
    libusb_device_handle* handle = nullptr;
    // The camera has to be opened to read its serial number and user id. One that cannot be opened
    // is left out of the list, and there is no handle to close yet.
    if (usb->open(list[i], &handle) != 0 || handle == nullptr) continue;
    (void)device.SetFeature(EAL_FEATURE_LOCATION_PATH, location.c_str());
    (void)device.SetFeature(EAL_FEATURE_INTERFACE_INDEX, std::to_string(i).c_str());

    // A fresh context and record for each camera, so nothing cached from the one before is read as
    // belonging to this one. The record lives on this stack frame and the scratch context just
    // borrows it.
    scratch = std::make_unique<DAL_Context>();
    DAL_USB_Fill_Handlers(scratch.get());
    scratch_record = USB_DeviceHandle{};
    scratch_record.handle = handle;
    scratch_record.descriptor = descriptor;
    scratch->os_driver_handle = &scratch_record;
    const DAL_Handlers& h = scratch->handlers;
    const char* missing = nullptr;
    int missing_line = 0;
    if (h.GetCameraSNE == nullptr) {
      missing = "dal_ctx.handlers.GetCameraSNE null";
      missing_line = kEnumerateSneHandlerLine;
    } else if (h.GetCameraSN == nullptr) {
      missing = "dal_ctx.handlers.GetCameraSN null";
      missing_line = kEnumerateSnHandlerLine;
    } else if (h.GetCameraUserId == nullptr) {
      missing = "dal_ctx.handlers.GetCameraUserId null";
      missing_line = kEnumerateUserIdHandlerLine;
    }
    // A gap in the handler table concerns the table and not this one camera, so the whole walk
    // ends with an error. The handle is closed here because finish knows nothing of it, and
    // cameras added earlier stay in the list.
    if (missing != nullptr) {
      LogFatal(missing, "Enumerate", missing_line);
      usb->close(handle);
      return finish(GC_ERR_INVALID_PARAMETER);
    }

    // A camera whose serial number cannot be read is left out untouched: it
    // may be open in another process, and a reset would break that stream.
    char sne[kSneSize] = {};
    if (h.GetCameraSNE(scratch.get(), sne, sizeof(sne)) != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_FATAL, "EAL_IF_USB::Enumerate error getting camera SN\n");
      usb->close(handle);
      continue;
    }
    sne[sizeof(sne) - 1] = '\0';
    char name[kNameSize] = "USBCamera(undef)";
    std::string serial;
    // The name is first looked up with the full length of the serial text and, if that fails, with
    // a length of 3. When either succeeds, the text itself becomes the serial number feature.
    // Otherwise the numeric serial number below takes its place.
    const bool known =
        GetDeviceNameByEnhancedSerialNumber(sne, name, sizeof(name),
                                            static_cast<uint32_t>(std::strlen(sne))) == 0 ||
        GetDeviceNameByEnhancedSerialNumber(sne, name, sizeof(name), 3) == 0;
    if (known) {
      (void)device.SetFeature(EAL_FEATURE_NAME, name);
      serial = sne;
    } else {
      uint32_t sn = 0;
      uint32_t uid = 0;
      if (h.GetCameraSN(scratch.get(), &sn, &uid) != GC_ERR_SUCCESS) {
        KV_LOG(KV_DL_FATAL, "EAL_IF_USB::Enumerate error getting camera SN\n");
        usb->close(handle);
        continue;
      }
      // If this lookup fails too, the name feature is not set, and the placeholder in name is not
      // stored.
      if (ztGetDeviceNameBySerial(sn, name, static_cast<uint32_t>(sizeof(name))) == 0) {
        (void)device.SetFeature(EAL_FEATURE_NAME, name);
      }
      char text[kSerialSize];
      // Always written as at least eight hexadecimal digits, so the number 0x1A2B is stored as
      // 00001A2B. InitializeContexts later derives the model id from this same text.
      std::snprintf(text, sizeof(text), "%08X", sn);
      serial = text;
    }
    (void)device.SetFeature(EAL_FEATURE_SERIAL_NUMBER, serial.c_str());
    (void)device.SetFeature(EAL_FEATURE_TYPE, "USB3");
    // The buffer starts zeroed and its last byte is set to zero after the call, so the text is
    // terminated even when the camera fills all 4096 bytes. The call's result is not used: a
    // camera without a readable user id is still listed.
    auto user_id = std::make_unique<char[]>(kUserIdSize);
    h.GetCameraUserId(scratch.get(), user_id.get(), kUserIdSize);
    user_id[kUserIdSize - 1] = '\0';
    (void)device.SetFeature(EAL_FEATURE_USER_ID, user_id.get());
    (void)device.SetFeature(EAL_FEATURE_INTERFACE, "USB3");
    (void)device.SetFeature(EAL_FEATURE_DRIVER_VERSION, "0");
    (void)AddNextEnumeratedDevice(&device);
    // Enumeration keeps no camera open. OpenDeviceHandler opens it anew from the stored path.
    usb->close(handle);
  }
  return finish(GC_ERR_SUCCESS);
}

// ---------------------------------------------------------------------------
// Open

int32_t EAL_IF_USB::InitializeContexts(CAL_Context* ctx, EAL_Device* device, CAL_Context** out) {
  // Expects a device that is not null and a context in which the caller has already placed either
  // the USB handle, device record and mutexes or the simulator. Failures return at once without
  // freeing anything, so the caller releases the context. The steps build on each other: fills
  // install the handler tables, and the later Initialize calls run through them.
  KV_LOG(KV_DL_TRACE, "EAL_IF_USB::InitializeContexts started\n");
  const bool simulated = IsSimulator(device);
  char serial[kSerialSize] = "0";
  int32_t r = device->GetFeature(EAL_FEATURE_SERIAL_NUMBER, serial, sizeof(serial));
  if (r != KV_OK) return ExpectInit(r, kSerialLine);

  // Step 2: the group of the model id.
  const uint32_t id = GetModelIDFromAnySn(serial, 1);
  const EAL_USB_ModelGroup* row = EAL_USB_FindModelGroup(id);
  // An unknown model goes on with no group and sensor type 0. It gets the general controller and
  // interface types, no sensor fill from the switch below and a log line, and whether it opens
  // depends on the steps that follow.
  const EAL_USB_Group group = row != nullptr ? row->group : EAL_USB_GROUP_NONE;
  DAL_CameraAttributes attributes{};
  attributes.model_id = id;
  attributes.sensor_type = row != nullptr ? row->sensor_type : 0;
  attributes.digital_lines_type = kDigitalLinesType;
  attributes.interface_type = group == EAL_USB_GROUP_ZW_MIPI ? kInterfaceTypeZw : kInterfaceType;
  attributes.extra = 0;
  attributes.controller_type = group == EAL_USB_GROUP_CX3       ? kControllerTypeCx3
                               : group == EAL_USB_GROUP_ZW_MIPI ? kZwControllerType
                                                                : kControllerType;
  if (row != nullptr) {
    // The pixel format comes from the model table and is stored before the sensor layer is filled
    // and started.
    ctx->SAL_ctx.definition.PixelFormat.value = row->pixel_format;
  } else {
    // The serial number is data from the device: it goes through "%s",
    // never into the format.
    char text[kCriticalTextSize];
    std::snprintf(text, sizeof(text),
                  "EAL_IF_USB Critical Error: Camera model was not recognized from SN:%08X %s. "
                  "Streaming functions might not work. *******\n",
                  0u, serial);
    std::fputs(text, stdout);
    std::fflush(stdout);
    KV_LOG(KV_DL_FATAL, "%s", text);
  }

  // Step 3.
  if (DAL_SetAttributes(&ctx->DAL_ctx, &attributes) == 0) {
    // DAL_SetAttributes answers 0 when it fails, the reverse of the GC_ERR_SUCCESS convention used
    // by the calls around it.
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_USB InitializeContexts Error: Camera model attributes are not set properly\n");
    return GC_ERR_INVALID_ID;
  }
  const uint32_t sensor_type = attributes.sensor_type;

  // Step 4.
  CHF_USB_Fill_Handlers(&ctx->CHF_ctx);
  // Runs after the general camera-feature fill and before the fills that depend on the group. The
  // CX3 and ZW MIPI groups later put CHF_Common_Fill_Handlers on top of that first fill, so its
  // place in the order matters.
  r = CAL_InitContext(ctx);
  if (r != GC_ERR_SUCCESS) return r;

  // Step 5: the sensor layer (ZW MIPI: in step 8).
  switch (group) {
    case EAL_USB_GROUP_ZV:
      SAL_USB_ZV_Fill_Handlers(&ctx->SAL_ctx);
      ScmSensorZV_Fill_Handlers(&ctx->SCM_ctx);
      break;
    case EAL_USB_GROUP_AR1820HS:
      SAL_AR1820HS_Fill_Handlers(&ctx->SAL_ctx);
      break;
    case EAL_USB_GROUP_CX3:
      // The group alone does not settle the sensor here, so the type decides, and a type that is
      // not listed ends the open. Of the four CX3 sensors just the IMX675 also gets a
      // sensor-control fill.
      if (!GroupSensorFill(group, sensor_type, &ctx->SAL_ctx)) return GC_ERR_INVALID_ID;
      if (sensor_type == kSensorIMX675) ScmSensorIMX_Fill_Handlers(&ctx->SCM_ctx);
      CHF_Common_Fill_Handlers(&ctx->CHF_ctx);
      break;
    default:
      break;
  }

  // Step 6: the device access.
  if (simulated) {
    DAL_Simulator_USB3_Fill_Handlers(&ctx->DAL_ctx);
    // Takes the place that the USB handle record has for a real camera. If one of the two
    // allocations fails, the other stays in the context, where ReleaseFailedOpen finds and frees
    // it.
    ctx->DAL_ctx.os_driver_handle = std::calloc(1, kSimulatedDriverBlock);
    ctx->DAL_ctx.device_ctx = NewDeviceRecord();
    if (ctx->DAL_ctx.os_driver_handle == nullptr || ctx->DAL_ctx.device_ctx == nullptr) {
      return KV_MEMORY_ALLOCATION;
    }
  } else if (group == EAL_USB_GROUP_ZV) {
    DAL_USB_ZV_Fill_Handlers(&ctx->DAL_ctx);
  } else if (group == EAL_USB_GROUP_AR1820HS) {
    DAL_USB_ZA_AR1820HS_Fill_Handlers(&ctx->DAL_ctx);
  } else if (group == EAL_USB_GROUP_CX3) {
    DAL_USB_ZA_CX3_Fill_Handlers(&ctx->DAL_ctx);
  }

  // Step 7: user sets and temperatures.
  Ops().usl_fill(&ctx->USL_ctx);
  r = GC_ERR_SUCCESS;
  switch (group) {
    case EAL_USB_GROUP_ZV: r = TAL_USB_ZV_GP_Fill_Handlers(&ctx->TAL_ctx); break;
    case EAL_USB_GROUP_AR1820HS:
      r = TAL_USB_ZA_AR1820HS_Fill_Handlers(&ctx->TAL_ctx);
      break;
    case EAL_USB_GROUP_CX3:
      // The common CX3 fill goes first, and the sensor's own fill is laid over it for the AR2020CS
      // and the IMX556. The IMX675 and IMX568 stay with the common one. Swapping the two calls
      // would let the common fill run over the special one.
      r = TAL_USB_ZA_CX3_Common_Fill_Handlers(&ctx->TAL_ctx);
      if (r != GC_ERR_SUCCESS) break;
      if (sensor_type == kSensorAR2020CS) {
        r = TAL_USB_ZA_AR2020CS_Fill_Handlers(&ctx->TAL_ctx);
      } else if (sensor_type == kSensorIMX556) {
        r = TAL_USB_ZA_CX3_TOF_Fill_Handlers(&ctx->TAL_ctx);
      }
      break;
    default:
      break;
  }
  if (r != GC_ERR_SUCCESS) return r;

  // Step 8: the ZW MIPI cameras.
  if (group == EAL_USB_GROUP_ZW_MIPI) {
    if (!GroupSensorFill(group, sensor_type, &ctx->SAL_ctx)) return GC_ERR_INVALID_ID;
    // A simulated device keeps the simulator's device table: the ZW back end
    // would talk to a USB handle that a simulated device does not have.
    if (!simulated) {
      DAL_USB_ZW_Fill_Handlers(&ctx->DAL_ctx);
      // The device layer is started here because the lens, cooling and sensor starts that follow
      // belong to a camera that is reached through it. Its own code is logged as a failure and
      // answered as GC_ERR_NOT_INITIALIZED.
      r = ctx->DAL_ctx.handlers.Initialize(&ctx->DAL_ctx);
      if (r != GC_ERR_SUCCESS) {
        KV_LOG(KV_DL_FATAL, "EAL_IF_USB::InitializeContexts - Error: DAL Initialize\n");
        return GC_ERR_NOT_INITIALIZED;
      }
    }
    // The value 74 is also that of kSensorIMX927, so within this group the lens layer is filled
    // for that sensor alone. CloseDeviceHandler later checks whether the lens layer is initialized
    // and switches the lens off.
    if (sensor_type == kLensSensorType) {
      LAL_EF_Fill_Handlers(&ctx->LAL_ctx);
      r = ctx->LAL_ctx.handlers.Initialize != nullptr ? ctx->LAL_ctx.handlers.Initialize(&ctx->LAL_ctx)
                                                      : GC_ERR_SUCCESS;
      if (r != GC_ERR_SUCCESS) {
        KV_LOG(KV_DL_FATAL, "EAL_IF_USB::InitializeContexts - Error: LAL Initialize\n");
        return r;
      }
    }
    r = TAL_Default_Fill_Handlers(&ctx->TAL_ctx);
    if (r != GC_ERR_SUCCESS) return r;
    CHF_Common_Fill_Handlers(&ctx->CHF_ctx);
    (void)TimeoutTimer_Start(&ctx->operation_timer, kOperationTimeoutMs);  // start tick kept in the timer
  }

  // Step 9.
  // The cooling is served without its start's success: a cooler that does
  // not answer reports its own failure on use, and the camera opens for
  // everything else.
  if (ctx->TAL_ctx.handlers.Initialize != nullptr) {
    kv_discard(ctx->TAL_ctx.handlers.Initialize(&ctx->TAL_ctx));
  }

  // Step 10: procedure D.
  SAL_Context* sal = &ctx->SAL_ctx;
  // The sensor start has three routes. Simulated cameras and cameras with the sensor start
  // disabled go on whatever Initialize answers. In the normal route a failing or missing
  // Initialize ends the open.
  if (simulated) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_USB::InitializeContexts - Initializing USB3 simulator\n");
    // The simulator's register file does not answer every sensor family's
    // start-up as a camera would; a simulated camera opens for its device
    // table and register file whatever its sensor layer's start answered.
    if (sal->handlers.Initialize != nullptr) kv_discard(sal->handlers.Initialize(sal));
    KV_LOG(KV_DL_FATAL, "EAL_IF_USB::InitializeContexts - Initialize USB3 simulator finished\n");
  } else if (_sensor_init_disabled) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_USB::InitializeContexts - Warning: Sensor initialization is disabled\n");
    CHF_Context* chf = &ctx->CHF_ctx;
    const CHF_Handlers& ch = chf->handlers;
    // Three dependent calls: select unit 2, select register 0x1001 in it, then write 1. Both
    // selectors must be set before the write, or the value would go to whatever was selected
    // earlier. Here a missing handler counts as a failure, so the open does not carry on as if the
    // register had been written.
    r = ch.SetDeviceUnitSelector != nullptr ? ch.SetDeviceUnitSelector(chf, kUnitSensorLayer)
                                            : GC_ERR_NOT_IMPLEMENTED;
    if (r != GC_ERR_SUCCESS) return ExpectInit(r, kUnitSelectorLine);
    r = ch.SetDeviceUnitRegisterSelector != nullptr
            ? ch.SetDeviceUnitRegisterSelector(chf, kUnitRegisterSensorInitDisabled)
            : GC_ERR_NOT_IMPLEMENTED;
    if (r != GC_ERR_SUCCESS) return ExpectInit(r, kUnitRegisterSelectorLine);
    r = ch.SetDeviceUnitRegister != nullptr ? ch.SetDeviceUnitRegister(chf, 1)
                                            : GC_ERR_NOT_IMPLEMENTED;
    if (r != GC_ERR_SUCCESS) return ExpectInit(r, kUnitRegisterLine);
    // With the sensor's start-up off the sensor layer fills its context
    // only: a sensor that was not brought up answers its start with a
    // failure, and the camera opens for its registers.
    if (sal->handlers.Initialize != nullptr) kv_discard(sal->handlers.Initialize(sal));
  } else {
    // A missing Initialize is an error in this route, which is also where a model without a sensor
    // fill ends if nothing else has supplied the handler.
    r = sal->handlers.Initialize != nullptr ? sal->handlers.Initialize(sal)
                                            : GC_ERR_NOT_IMPLEMENTED;
    if (r != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_FATAL, "EAL_IF_USB::InitializeContexts - Error: SAL Initialize\n");
      return GC_ERR_NOT_INITIALIZED;
    }
  }

  // Step 11: memory and file layers.
  if (simulated) {
    KV_LOG(KV_DL_WARNING,
           "EAL_IF_USB::InitializeContexts simulator will not use flash memories\n");
  } else {
    if (group == EAL_USB_GROUP_ZV) {
      // The ZV cameras have two more raw memories, the processor's flash and its EEPROM. They are
      // set up first, so the universal context already holds their cpu2_ctx and eeprom_ctx routes
      // when UsbPartitions initializes it.
      r = ExpectInit(RawMemoryRegion(MAL_ZV_CPUF_Fill_Handlers, &ctx->MAL_ctx_cpu_flash,
                                     &ctx->FAL_ctx_raw_flash2, &ctx->FAL_ctx.cpu2_ctx,
                                     kCpuFlashSector),
                     kCpuFlashLine);
      if (r != GC_ERR_SUCCESS) return r;
      r = ExpectInit(RawMemoryRegion(MAL_ZL377_CPUEE_Fill_Handlers, &ctx->MAL_ctx_cpu_eeprom,
                                     &ctx->FAL_ctx_raw_eeprom, &ctx->FAL_ctx.eeprom_ctx,
                                     kCpuEepromSector),
                     kCpuEepromLine);
      if (r != GC_ERR_SUCCESS) return r;
    }
    if (group == EAL_USB_GROUP_ZW_MIPI) {
      // The ZW cameras use fixed flash geometry set in code. The others read theirs from the
      // camera's partition descriptor inside UsbPartitions.
      r = ExpectInit(ZW_MAL_FAL_Initialize(ctx), kZwMemoryLine);
      if (r != GC_ERR_SUCCESS) return r;
    } else {
      MAL_USB_Fill_Handlers(&ctx->MAL_ctx_fw_flash);
      r = UsbPartitions(ctx);
      if (r != GC_ERR_SUCCESS) return r;
    }
  }

  // Step 12.
  // The camera features are served without their start's success: a unit
  // the start could not reach reports its own failure on use, and the
  // camera opens for everything else.
  if (ctx->CHF_ctx.handlers.Initialize != nullptr) {
    kv_discard(ctx->CHF_ctx.handlers.Initialize(&ctx->CHF_ctx));
  }

  // Step 13: check, hand-out, data stream.
  r = CAL_CheckContext(ctx);
  if (r != GC_ERR_SUCCESS) return ExpectInit(r, kCheckContextLine);
  *out = ctx;
  DS_HANDLE stream = nullptr;
  // Opened once the context check has passed. The stream handle is not kept here, and
  // CloseDeviceHandler closes the stream through the device context. The caller's handle has been
  // written by now, so a failure here returns with it set, and OpenDeviceHandler passes out on to
  // the release helper.
  r = ctx->DAL_ctx.handlers.DevOpenDataStream(&ctx->DAL_ctx, "SensorData", &stream);
  if (r != GC_ERR_SUCCESS) return ExpectInit(r, kOpenStreamLine);

  // Step 14: procedure E.
  ExportFeatures(ctx, device);

  // Step 15: the factory set. Storing a known feature from the user-set
  // layer's own text cannot fail.
  if (simulated) return GC_ERR_SUCCESS;
  // For these cameras the version text is taken as the user-set layer holds it, without loading
  // the defaults. The other real cameras load them first and store the version only if that
  // succeeded.
  if (group == EAL_USB_GROUP_ZW_MIPI) {
    (void)device->SetFeature(EAL_FEATURE_FACTORY_SET_VERSION, ctx->USL_ctx.content_version);
    return GC_ERR_SUCCESS;
  }
  if (ctx->USL_ctx.handlers.DeviceInitToDefaults != nullptr &&
      ctx->USL_ctx.handlers.DeviceInitToDefaults(&ctx->USL_ctx) == GC_ERR_SUCCESS) {
    (void)device->SetFeature(EAL_FEATURE_FACTORY_SET_VERSION, ctx->USL_ctx.content_version);
  } else {
    // Failing to load the defaults is logged and does not fail the open. The factory set version
    // feature is then left unset.
    KV_LOG(KV_DL_TRACE,
           "EAL_IF_USB::InitializeContexts - Warning: UserSet DeviceInitToDefaults failed\n");
  }
  return GC_ERR_SUCCESS;
}

int32_t ZW_MAL_FAL_Initialize(CAL_Context* ctx) {
  // Callable from outside the enumerator, so the context is checked here. Failures return at once
  // and leave what was set up in ctx for the caller to release.
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  MAL_Context* fw = &ctx->MAL_ctx_fw_flash;
  MAL_ZW_Fill_Handlers(fw);
  // The data area is the first 0x2000 bytes, two sectors of 0x1000. The whole flash of 0x800000
  // bytes holds 2048 such sectors. The values are in place before Initialize and the partition
  // layer receive this memory context.
  fw->memory_info.data_area_offset = kZwAreaOffset;
  fw->memory_info.data_area_size = kZwAreaSize;
  fw->memory_info.flash_size_bytes = kZwFlashSize;
  fw->memory_info.sector_size_bytes = kZwSectorSize;

  // Procedure A without the eMMC branch.
  if (fw->handlers.Initialize != nullptr) {
    KV_LOG(KV_DL_TRACE, "EAL_IF_USB::InitializeContexts init fw flash memory\n");
    const int32_t r = fw->handlers.Initialize(fw);
    if (r != GC_ERR_SUCCESS) return r;
  }
  KV_LOG(KV_DL_TRACE, "EAL_IF_USB::InitializeContexts reading flash partition started\n");
  FAL_Context* partitions = ctx->FAL_ctx.partitions_ctx != nullptr ? ctx->FAL_ctx.partitions_ctx
                                                                   : &ctx->FAL_ctx_partitions;
  int32_t r = Expect(FAL_KV_Flash_Files_As_Fixed_Partitions_Init(partitions, fw),
                     "ZW_MAL_FAL_Initialize", kZwPartitionsLine);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->FAL_ctx.partitions_ctx = &ctx->FAL_ctx_partitions;
  KV_LOG(KV_DL_TRACE, "EAL_IF_USB::InitializeContexts reading flash partition done\n");
  KV_LOG(KV_DL_TRACE, "EAL_IF_USB::InitializeContexts GetPartitionInfo started\n");
  KVPAF_PartitionRecord record{};
  // A flash without partition 1001 is accepted: the file system is not initialized, a warning is
  // logged and the remaining layers are still brought up. A partition that exists but whose file
  // system fails to start does end the bring-up.
  if (KVPAF_GetPartitionInfo(&ctx->FAL_ctx_partitions, kFfsPartitionId, &record) != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_WARNING, "FAL_KV_Flash_Files_Univ_Init Warning: FFS partition open failed\n");
  } else {
    KV_LOG(KV_DL_TRACE, "EAL_IF_USB::InitializeContexts GetPartitionInfo finished\n");
    KV_LOG(KV_DL_TRACE, "EAL_IF_USB::InitializeContexts FFS initialization\n");
    // The file system is placed by the partition's own record and not by the data area set above,
    // unlike in EAL_UsbPartitionBringUp.
    r = Expect(FAL_KV_Flash_Files_FFS_Init(&ctx->FAL_ctx_ffs, fw, record.base_offset,
                                           record.maximum_size),
               "ZW_MAL_FAL_Initialize", kZwFfsLine);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Routed in both cases, so after the warning above the universal context points to a file system
  // that was not initialized here.
  ctx->FAL_ctx.ffs_ctx = &ctx->FAL_ctx_ffs;
  KV_LOG(KV_DL_TRACE, "EAL_IF_USB::InitializeContexts universal FFS initialization\n");
  r = Expect(FAL_KV_Flash_Files_Univ_Init(&ctx->FAL_ctx), "ZW_MAL_FAL_Initialize",
             kZwUniversalLine);
  if (r != GC_ERR_SUCCESS) return r;
  if (KVPAF_GetPartitionInfo(&ctx->FAL_ctx_partitions, kUserIdPartitionId, &record) ==
      GC_ERR_SUCCESS) {
    // If the partition is not found, the address keeps its earlier value and the function still
    // succeeds. The narrowing to 32 bits holds any offset inside the 0x800000 byte flash. The
    // version address below follows the same rules.
    ctx->SAL_ctx.user_id_memory_address = static_cast<uint32_t>(record.base_offset);
  }
  if (KVPAF_GetPartitionInfo(&ctx->FAL_ctx_partitions, kVersionPartitionId, &record) ==
      GC_ERR_SUCCESS) {
    ctx->SAL_ctx.version_memory_address = static_cast<uint32_t>(record.base_offset);
  }
  KV_LOG(KV_DL_TRACE, "EAL_IF_USB::InitializeContexts Initialize MAL and FAL finished\n");
  return GC_ERR_SUCCESS;
}

// Releases what a failed open made before it handed the context out.
// Clean-up after a failure already answered; the deinits fail only on a null
// context.
void EAL_IF_USB::ReleaseFailedOpen(CAL_Context* ctx) {
  (void)FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&ctx->FAL_ctx_partitions);
  (void)FAL_KV_Flash_Files_FFS_Deinit(&ctx->FAL_ctx_ffs);
  // Goes before FreeSimulator, because it looks at cam_simulator to decide whether there is a USB
  // handle to close. Each helper here accepts a missing part, so the function serves an open that
  // failed at any stage.
  FreeDriverHandle(ctx);
  // A back end whose Initialize ran keeps state of its own (the CX3 bridge's
  // sensor register cache).
  if (ctx->DAL_ctx.handlers.DeInitialize != nullptr) {
    // Runs while the device record still exists, since the CX3 back end keeps its state in that
    // record, which is freed further down. The driver handle is already gone and its pointer is
    // null at this point.
    ctx->DAL_ctx.handlers.DeInitialize(&ctx->DAL_ctx);
  }
  FreeSimulator(ctx);
  FreeDeviceRecord(ctx);
  FreeTimestamp(ctx);
  CloseMutex(ctx->DAL_ctx.resource_lock);
  CloseMutex(ctx->DAL_ctx.comm_mutex);
  // Has to be last, as the calls above reach their objects through ctx.
  FreeContext(ctx);
}

int32_t EAL_IF_USB::OpenDeviceHandler(EAL_Device* device, void** handle) {
  KV_LOG(KV_DL_TRACE, "EAL_IF_USB::OpenDeviceHandler\n");
  // Checks the caller's pointer before anything is allocated or locked, so a refusal leaves
  // nothing to undo.
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kGenTL,
      {"EAL_IF_USB", "OpenDeviceHandler", kOpenHandleNullLine,
       kOpenHandleInvalidLine});
  if (refused != 0) return refused;
  if (device == nullptr) return GC_ERR_INVALID_PARAMETER;
  auto** out = reinterpret_cast<CAL_Context**>(handle);
  // Held until the function returns, through the whole bring-up, so opens, closes and enumerations
  // of this enumerator do not overlap.
  ScopedLock lock(static_cast<EAL_DeviceEnumerator*>(this));

  CAL_Context* ctx = EAL_CreateCalContext();
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_USB::OpenDeviceHandler - error allocating CAL context\n");
    return KV_MEMORY_ALLOCATION;
  }
  char path[kPathSize] = {};
  int32_t r = device->GetFeature(EAL_FEATURE_INSTANCE_PATH, path, sizeof(path));
  if (r != KV_OK) {
    (void)Expect(r, "OpenDeviceHandler", kOpenPathLine);  // the log line; r is answered below
    // Nothing but the context exists yet, so freeing that alone is enough here. The same goes for
    // the other early failures before the device record is attached.
    FreeContext(ctx);
    return r;
  }
  KV_LOG(KV_DL_TRACE, "EAL_IF_USB::OpenDeviceHandler Device path:-%s-\n", path);

  if (IsSimulator(device)) {
    *out = nullptr;
    auto* simulator = new (std::nothrow) Cam_Simulator_USB3();
    if (simulator == nullptr) {
      FreeContext(ctx);
      return KV_MEMORY_ALLOCATION;
    }
    // Stored in the context before its state is allocated, so that ReleaseFailedOpen finds and
    // frees the simulator if the allocation fails.
    ctx->DAL_ctx.cam_simulator = simulator;
    // A simulator that could not make its state serves no open.
    if (!Cam_Simulator_USB3_Allocate(simulator, ctx)) {
      ReleaseFailedOpen(ctx);
      return KV_MEMORY_ALLOCATION;
    }
    // This route creates no mutexes and no USB record. The driver block and the device record are
    // made in InitializeContexts, and the release copes with those that are still null.
    r = InitializeContexts(ctx, device, out);
    if (r != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_FATAL, "EAL_IF_USB::OpenDeviceHandler - simulator error InitializeContexts %d\n",
             static_cast<int>(r));
      EAL_ReleaseAfterFailedBringUp(*this, ctx, out,
                                    [this](CAL_Context* c) { ReleaseFailedOpen(c); });
    }
    return r;
  }

  auto* record = static_cast<USB_DeviceHandle*>(std::calloc(1, sizeof(USB_DeviceHandle)));
  if (record == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_USB::OpenDeviceHandler ERROR opening driver - Global alloc failed\n");
    FreeContext(ctx);
    return KV_INVALID_HANDLE;
  }
  // Starts as not opened, so a path that does not parse or a failed allocation below is reported
  // as an invalid handle. The null left by calloc would be taken for a device held by someone
  // else.
  record->handle = kZtUsbNoHandle;
  int bus = 0;
  int address = 0;
  if (std::sscanf(path, "/dev/bus/usb/%d/%d", &bus, &address) == 2) {
    auto* opened = static_cast<ZTUSBDEVICE*>(std::calloc(1, sizeof(ZTUSBDEVICE)));
    if (opened != nullptr) {
      opened->usb_handle = kZtUsbNoHandle;
      // Bus and address are packed into one 16-bit number, the bus in the high byte. The path
      // /dev/bus/usb/003/012 gives 3 * 256 + 12 = 780. EAL_USB_IsCameraId is passed as well, so
      // the ids are matched against the same list as in the enumeration.
      if (OpenDeviceUSB(static_cast<uint16_t>(bus * 256 + address), opened, &record->descriptor,
                        nullptr, nullptr, nullptr, kUsbTableUsb30, EAL_USB_IsCameraId, true)) {
        record->handle = opened->usb_handle;
      } else if (opened->usb_handle == nullptr) {
        // After a failed open a null in the temporary record means that the device is already in
        // use. It is carried over so that EAL_CheckOpenedUsbHandle can tell this from an open that
        // just failed.
        record->handle = nullptr;
      }
      // Frees the temporary record only. The libusb handle has been copied out and stays open.
      std::free(opened);
    }
  }
  r = EAL_CheckOpenedUsbHandle(record->handle, "EAL_IF_USB");
  if (r != KV_OK) {
    // The record is not attached to the context yet, so it is freed by hand, and there is no valid
    // handle to close.
    std::free(record);
    FreeContext(ctx);
    return r;
  }

  DAL_COMMON_Device* device_record = NewDeviceRecord();
  if (device_record == nullptr) {
    // The USB handle is open by now but still unknown to the context, so it is closed here before
    // its record is freed.
    CloseUsb(record->handle);
    KV_LOG(KV_DL_FATAL, "EAL_IF_USB::OpenDeviceHandler ERROR opening driver - Global alloc failed\n");
    std::free(record);
    FreeContext(ctx);
    return KV_INVALID_HANDLE;
  }
  // From this point the context owns the record and its open handle, and failures go through
  // ReleaseFailedOpen in place of single frees.
  ctx->DAL_ctx.os_driver_handle = record;
  ctx->DAL_ctx.device_ctx = device_record;
  ctx->DAL_ctx.resource_lock = Ops().create_mutex();
  ctx->DAL_ctx.cx3_open_time_us = new (std::nothrow) uint64_t(MonotonicMicroseconds());
  // The second mutex is tried only if the first was made. One test below then covers both mutexes
  // and the time stamp, and the release skips whichever is null.
  ctx->DAL_ctx.comm_mutex =
      ctx->DAL_ctx.resource_lock != nullptr ? Ops().create_mutex() : nullptr;
  if (ctx->DAL_ctx.resource_lock == nullptr || ctx->DAL_ctx.comm_mutex == nullptr ||
      ctx->DAL_ctx.cx3_open_time_us == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_USB::OpenDeviceHandler couln't create communication sync mutex\n");
    ReleaseFailedOpen(ctx);
    return KV_INVALID_HANDLE;
  }

  *out = nullptr;
  r = InitializeContexts(ctx, device, out);
  if (r == GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_FATAL, "EAL_IF_USB::OpenDeviceHandler - error InitializeContexts %d\n",
         static_cast<int>(r));
  // The same clean-up as in the simulator route: the helper receives the context, the caller's
  // handle and ReleaseFailedOpen as the way to take the context apart.
  EAL_ReleaseAfterFailedBringUp(*this, ctx, out,
                                [this](CAL_Context* c) { ReleaseFailedOpen(c); });
  return r;
}

// ---------------------------------------------------------------------------
// Close

int32_t EAL_IF_USB::CloseDeviceHandler(void* handle) {
  KV_LOG(KV_DL_TRACE, "EAL_IF_USB::CloseDeviceHandler\n");
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kGenTL,
      {"EAL_IF_USB", "CloseDeviceHandler", kCloseHandleNullLine,
       kCloseHandleInvalidLine});
  if (refused != 0) return refused;
  ScopedLock lock(static_cast<EAL_DeviceEnumerator*>(this));
  // The caller's handle is turned back into its context under the lock, so another close through
  // this enumerator cannot free it between the lookup and its use.
  CAL_Context* ctx = EAL_CalContextOfHandle(handle);
  if (ctx == nullptr) return KV_INVALID_HANDLE;
  if (DAL_GetAttrControllerType(&ctx->DAL_ctx) == kZwControllerType) {
    (void)TimeoutTimer_Start(&ctx->operation_timer, kCloseTimeoutMs);  // start tick kept in the timer
  }

  if (ctx->DAL_ctx.cam_simulator != nullptr &&
      Cam_Simulator_GetDescendantFlag(ctx->DAL_ctx.cam_simulator) != 0) {
    // This simulated close skips the lens, flash and sensor steps. The simulator goes first here,
    // so its driver block is freed directly: FreeDriverHandle would now see a null cam_simulator
    // and treat the block as a real USB record.
    FreeSimulator(ctx);
    std::free(ctx->DAL_ctx.os_driver_handle);
    ctx->DAL_ctx.os_driver_handle = nullptr;
    FreeDeviceRecord(ctx);
    FreeContext(ctx);
    return GC_ERR_SUCCESS;
  }

  // A failing step is logged and remembered, and the close carries on: the
  // libusb handle, the event thread's share, the mutexes and the context
  // go whatever the lens or flash said, and the first failure is the answer.
  int32_t failure = GC_ERR_SUCCESS;
  // Logs the step and keeps the code if it is the first failure. With a lens code followed by a
  // flash code, both are logged and the lens code is returned.
  const auto note = [&failure](int32_t r, int line) {
    if (r == GC_ERR_SUCCESS) return;
    (void)Expect(r, "CloseDeviceHandler", line);  // the log line; the failure is kept below
    if (failure == GC_ERR_SUCCESS) failure = r;
  };
  // Keeps the first failure in the same way but writes no log line. It serves the layer calls that
  // have no quoted source line.
  const auto keep = [&failure](int32_t r) {
    if (r != GC_ERR_SUCCESS && failure == GC_ERR_SUCCESS) failure = r;
  };
  if (ctx->LAL_ctx.initialized != 0) {
    KV_LOG(KV_DL_WARNING, "EAL_IF_FGenTL::CloseDeviceHandler Warning: Lens are enabled. Disabling.\n");
    if (ctx->LAL_ctx.handlers.SetLensMode != nullptr) {
      note(ctx->LAL_ctx.handlers.SetLensMode(&ctx->LAL_ctx, 0), kCloseLensLine);
    }
  }
  // The layers are taken down before the driver handle, since they may still need the camera to
  // finish: file layers first, then cooling, sensor, data stream, sensor control and user sets.
  note(FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&ctx->FAL_ctx_partitions),
       kClosePartitionsLine);
  note(FAL_KV_Flash_Files_FFS_Deinit(&ctx->FAL_ctx_ffs), kCloseFfsLine);
  if (ctx->TAL_ctx.handlers.Deinitialize != nullptr) {
    keep(ctx->TAL_ctx.handlers.Deinitialize(&ctx->TAL_ctx));
  }
  if (ctx->SAL_ctx.handlers.DisableSensor != nullptr) {
    keep(ctx->SAL_ctx.handlers.DisableSensor(&ctx->SAL_ctx));
  }
  if (ctx->DAL_ctx.handlers.DataStreamClose != nullptr) {
    // The stream's result is not recorded, so it does not affect the code returned by the close.
    ctx->DAL_ctx.handlers.DataStreamClose(&ctx->DAL_ctx);
  }
  if (ctx->SCM_ctx.handlers.Close != nullptr) keep(ctx->SCM_ctx.handlers.Close(&ctx->SCM_ctx));
  if (ctx->USL_ctx.handlers.Deinitialize != nullptr) {
    keep(ctx->USL_ctx.handlers.Deinitialize(&ctx->USL_ctx));
  }

  if (ctx->DAL_ctx.os_driver_handle != nullptr) {
    KV_LOG(KV_DL_TRACE, "EAL_IF_USB::CloseDeviceHandler driver flag clear\n");
    // From here the camera cannot be reached. A step that talks to it has to stand above this
    // line.
    FreeDriverHandle(ctx);
  }
  if (ctx->DAL_ctx.handlers.DeInitialize != nullptr) {
    // As in ReleaseFailedOpen, this comes after the USB handle is closed and before the device
    // record is freed, because the back end may keep its state in that record.
    ctx->DAL_ctx.handlers.DeInitialize(&ctx->DAL_ctx);
  }
  if (ctx->DAL_ctx.device_ctx != nullptr) {
    KV_LOG(KV_DL_TRACE, "EAL_IF_USB::CloseDeviceHandler driver free USBDev\n");
    FreeDeviceRecord(ctx);
  }
  FreeTimestamp(ctx);
  CloseMutex(ctx->DAL_ctx.resource_lock);
  CloseMutex(ctx->DAL_ctx.comm_mutex);
  FreeContext(ctx);
  // The context is gone even when a failure is returned, so the caller must not use the handle
  // again or repeat the close with it.
  return failure;
}
