// USB3 Vision cameras: enumeration over libusb, the open that wires the
// camera's layer contexts with the USB3 Vision sets and the close that takes
// them apart.
#include "Layers/EAL/EAL_IF_U3V.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Common.h"
#include "Layers/CHF/CHF_U3V.h"
#include "Layers/DAL/DAL_U3V/DAL_U3V.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/EAL/EAL_CalContext.h"
#include "Layers/EAL/EAL_HandleArgument.h"
#include "Layers/EAL/EAL_IF_U3V_Wiring.h"
#include "Layers/EAL/EAL_IF_USB.h"
#include "Layers/FAL/FAL_KV_Flash_FFS.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/MAL/MAL_U3V.h"
#include "Layers/SAL/B/SAL_U3V.h"
#include "Layers/SCM/SCM_sensor_IMX.h"
#include "Layers/TAL/TAL_U3V.h"
#include "USB30/UsbBackend.h"
#include "USB30/UsbDeviceAccess.h"
#include "USB30/ZtUsbDevice.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"
#include "platform/serial_number.h"
#include "usb3vision/U3V_Handlers.h"

namespace {

// Source lines quoted by the failed-check messages.
constexpr int kEnumerateSneHandlerLine = 230;
constexpr int kEnumerateUserIdHandlerLine = 238;
constexpr int kEnumerateModelNameHandlerLine = 247;
constexpr int kOpenHandleNullLine = 307;
constexpr int kOpenHandleInvalidLine = 308;
constexpr int kOpenPathLine = 320;
constexpr int kSerialLine = 434;
constexpr int kFixedPartitionsLine = 552;
constexpr int kFfsLine = 560;
constexpr int kUniversalLine = 561;
constexpr int kCheckContextLine = 567;
constexpr int kOpenStreamLine = 577;
constexpr int kCloseHandleNullLine = 623;
constexpr int kCloseHandleInvalidLine = 624;
constexpr int kLensModeLine = 636;
constexpr int kPartitionsDeinitLine = 639;
constexpr int kFfsDeinitLine = 640;

constexpr size_t kIdentitySize = 4096;
constexpr size_t kPathSize = 4096;
constexpr size_t kLocationSize = 2047;
constexpr size_t kSerialSize = 20;
constexpr size_t kTextSize = 100;
constexpr uint32_t kFirmwareSelectors = 4;

// Attributes of every USB3 Vision camera besides its sensor type.
constexpr uint32_t kDigitalLinesType = 4;
constexpr uint32_t kInterfaceType = 5;
constexpr uint32_t kControllerType = 2;

struct SensorTypeRow {
  uint32_t sensor_id;
  uint32_t sensor_type;
};
constexpr SensorTypeRow kSensorTypes[] = {
    {33, 12}, {40, 19}, {41, 22}, {42, 24}, {43, 25}, {52, 30}, {53, 29},
    {66, 41}, {67, 42}, {68, 43}, {71, 48}, {72, 47}, {73, 46}, {89, 63},
    {90, 64}, {91, 65}, {92, 66}, {93, 67}, {94, 68},
};
constexpr uint32_t kOtherSensorType = 23;

void LogFatal(const char* what, const char* function, int line) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../Layers/EAL/EAL_IF_U3V %s/Line:%d\n", what,
         function, line);
}

[[nodiscard]] int32_t Expect(int32_t result, const char* function, int line) {
  if (result != GC_ERR_SUCCESS) LogFatal("Expected GC_ERR_SUCCESS", function, line);
  return result;
}

// The libusb handle record that an open camera keeps in os_driver_handle.
USB_DeviceHandle* HandleRecord(const CAL_Context* ctx) {
  return static_cast<USB_DeviceHandle*>(ctx->DAL_ctx.os_driver_handle);
}

libusb_device_handle* LibusbHandleOf(const USB_DeviceHandle* record) {
  if (record == nullptr || record->handle == kZtUsbNoHandle) return nullptr;
  return static_cast<libusb_device_handle*>(record->handle);
}

// Gives the device back to the open-device table that holds it.
void CloseUsb(USB_DeviceHandle* record) {
  if (record == nullptr || record->handle == nullptr || record->handle == kZtUsbNoHandle) return;
  auto* table_record = static_cast<ZTUSBDEVICE*>(std::calloc(1, sizeof(ZTUSBDEVICE)));
  if (table_record == nullptr) return;
  table_record->usb_handle = record->handle;
  CloseDeviceUSB(table_record, nullptr, kUsbTableUsb30);
  std::free(table_record);
  record->handle = kZtUsbNoHandle;
}

// Procedure F step 5 and step 6.
void FreeContext(CAL_Context* ctx) {
  EAL_FreeSensorLayerBuffers(ctx);
  EAL_FreeCalContext(ctx);
}

// What an open made before it handed the context out. Clean-up after a
// failure already answered; the deinits fail only on a null context.
void ReleaseFailedOpen(CAL_Context* ctx) {
  (void)FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&ctx->FAL_ctx_partitions);
  (void)FAL_KV_Flash_Files_FFS_Deinit(&ctx->FAL_ctx_ffs);
  USB_DeviceHandle* record = HandleRecord(ctx);
  if (record != nullptr) {
    CloseUsb(record);
    std::free(record);
    ctx->DAL_ctx.os_driver_handle = nullptr;
  }
  U3V_Handlers* u3v = ctx->DAL_ctx.u3v_handlers;
  if (u3v != nullptr) {
    u3v->U3V_Handlers_Destroy();
    delete u3v;
    ctx->DAL_ctx.u3v_handlers = nullptr;
  }
  EAL_FreeDeviceRecord(ctx);
  FreeContext(ctx);
}

}  // namespace

bool EAL_U3V_IsU3vCamera(uint16_t vendor_id, uint16_t product_id) {
  return vendor_id == kCameraVendorId && product_id == kU3vCameraProductId;
}

uint32_t EAL_U3V_SensorTypeFromSensorId(uint32_t sensor_id) {
  for (const SensorTypeRow& row : kSensorTypes) {
    if (row.sensor_id == sensor_id) return row.sensor_type;
  }
  return kOtherSensorType;
}

uint32_t EAL_U3V_SensorIdFromSerial(const char* serial) {
  if (serial == nullptr) return 0;
  PackedSerialNumber packed{};
  // A text that does not decode whole is no enhanced serial number, even
  // when the part that did decode passes the check.
  const int decoded = SerialNumberFromText(serial, packed);
  if (decoded != kSerialNumberOk || SerialNumberCheck(packed) != 0) {
    // Not an enhanced serial number: a legacy one in hexadecimal.
    unsigned int word = 0;
    std::sscanf(serial, "%X", &word);
    return GetSensorIDFromSn(static_cast<uint32_t>(word));
  }
  return GetSensorIDFromAnySn(serial, 1);
}

EAL_IF_U3V::EAL_IF_U3V() { SetName("U3V"); }

EAL_DeviceEnumerator* EAL_IF_U3V::Create() {
  return static_cast<EAL_DeviceEnumerator*>(new EAL_IF_U3V());
}

// ---------------------------------------------------------------------------
// Enumeration

// Storing a known feature from a text of ours cannot fail; a device the full
// list refuses (logged inside) is left out and the walk closes what it opened.
int32_t EAL_IF_U3V::Enumerate() {
  KV_LOG(KV_DL_TRACE, "EAL_IF_U3V::Enumerating\n");
  const UsbBackend* usb = GetUsbBackend();
  libusb_context* context = nullptr;
  if (usb->init(&context) != 0) return KV_OK;
  libusb_device** list = nullptr;
  const ssize_t n = usb->get_device_list(context, &list);
  Lock();
  ClearEnumeratedDevices();

  int32_t result = KV_OK;
  auto device = std::make_unique<EAL_Device>();
  auto identity = std::make_unique<char[]>(kIdentitySize);
  auto user_id = std::make_unique<char[]>(kIdentitySize);
  auto model_name = std::make_unique<char[]>(kIdentitySize);
  for (ssize_t i = 0; i < n && result == KV_OK; ++i) {
    libusb_device_descriptor descriptor{};
    if (usb->get_device_descriptor(list[i], &descriptor) != 0) continue;
    if (!EAL_U3V_IsU3vCamera(descriptor.idVendor, descriptor.idProduct)) continue;
    KV_LOG(KV_DL_TRACE, "EAL_IF_U3V::Enumerate new device found id:%d\n", static_cast<int>(i));

    *device = EAL_Device();
    const int bus = usb->get_bus_number(list[i]);
    const int address = usb->get_device_address(list[i]);
    char instance[kPathSize];
    std::snprintf(instance, sizeof(instance), "/dev/bus/usb/%03d/%03d", bus, address);
    char location[kLocationSize + 1];
    uint8_t ports[kUsbMaxPortNumbers] = {};
    const int port_count = usb->get_port_numbers(list[i], ports, kUsbMaxPortNumbers);
    if (port_count > 0) {
      int at = std::snprintf(location, sizeof(location), "usb@%d:%hhu", bus, ports[0]);
      for (int p = 1; p < port_count && at >= 0 && static_cast<size_t>(at) < kLocationSize; ++p) {
        at += std::snprintf(location + at, sizeof(location) - static_cast<size_t>(at), ".%hhu",
                            ports[p]);
      }
    } else {
      // The instance path is far shorter than the location field.
      std::memcpy(location, instance, std::strlen(instance) + 1);
    }
    (void)device->SetFeature(EAL_FEATURE_INSTANCE_PATH, instance);

    libusb_device_handle* handle = nullptr;
    if (usb->open(list[i], &handle) != 0) continue;
    (void)device->SetFeature(EAL_FEATURE_LOCATION_PATH, location);
    char index[16];
    std::snprintf(index, sizeof(index), "%d", static_cast<int>(i));
    (void)device->SetFeature(EAL_FEATURE_INTERFACE_INDEX, index);

    // The identity comes from the USB descriptors through a scratch
    // device-access context; no device object is made.
    auto scratch = std::make_unique<DAL_Context>();
    DAL_U3V_Fill_Handlers(scratch.get());
    USB_DeviceHandle record{};
    record.handle = handle;
    record.descriptor = descriptor;
    scratch->os_driver_handle = &record;
    const DAL_Handlers& h = scratch->handlers;
    if (h.GetCameraSNE == nullptr || h.GetCameraUserId == nullptr ||
        h.GetCameraModelName == nullptr) {
      if (h.GetCameraSNE == nullptr) {
        LogFatal("dal_ctx.handlers.GetCameraSNE null", "Enumerate", kEnumerateSneHandlerLine);
      } else if (h.GetCameraUserId == nullptr) {
        LogFatal("dal_ctx.handlers.GetCameraUserId null", "Enumerate",
                 kEnumerateUserIdHandlerLine);
      } else {
        LogFatal("dal_ctx.handlers.GetCameraModelName null", "Enumerate",
                 kEnumerateModelNameHandlerLine);
      }
      result = GC_ERR_INVALID_PARAMETER;
      usb->close(handle);
      break;
    }
    std::memset(identity.get(), 0, kIdentitySize);
    std::memset(user_id.get(), 0, kIdentitySize);
    std::memset(model_name.get(), 0, kIdentitySize);
    bool readable = true;
    if (h.GetCameraSNE(scratch.get(), identity.get(), kIdentitySize) != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_FATAL, "EAL_IF_U3V::Enumerate error getting camera SN\n");
      readable = false;
    } else if (h.GetCameraUserId(scratch.get(), user_id.get(), kIdentitySize) !=
               GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_FATAL, "EAL_IF_U3V::Enumerate error getting camera user ID\n");
      readable = false;
    } else if (h.GetCameraModelName(scratch.get(), model_name.get(), kIdentitySize) !=
               GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_FATAL, "EAL_IF_U3V::Enumerate error getting camera model name\n");
      readable = false;
    }
    // A device whose identity cannot be read may be another process's
    // camera in the middle of its work: it is dropped, never reset.
    if (readable) {
      (void)device->SetFeature(EAL_FEATURE_TYPE, "U3V");
      (void)device->SetFeature(EAL_FEATURE_SERIAL_NUMBER, identity.get());
      (void)device->SetFeature(EAL_FEATURE_USER_ID, user_id.get());
      (void)device->SetFeature(EAL_FEATURE_NAME, model_name.get());
      (void)device->SetFeature(EAL_FEATURE_INTERFACE, "U3V");
      (void)device->SetFeature(EAL_FEATURE_DRIVER_VERSION, "0");
      (void)AddNextEnumeratedDevice(device.get());
    }
    usb->close(handle);
  }

  if (n >= 0) usb->free_device_list(list, 1);
  usb->exit(context);
  Unlock();
  return result;
}

// ---------------------------------------------------------------------------
// Open

int32_t EAL_IF_U3V::InitializeContexts(CAL_Context* ctx, EAL_Device* device, CAL_Context** out) {
  static const char* const kFunc = "InitializeContexts";
  char serial[kSerialSize] = "0";
  int32_t r = device->GetFeature(EAL_FEATURE_SERIAL_NUMBER, serial, sizeof(serial));
  if (r != KV_OK) return Expect(r, kFunc, kSerialLine);

  const uint32_t sensor_id = EAL_U3V_SensorIdFromSerial(serial);
  const DAL_CameraAttributes attributes = {0, EAL_U3V_SensorTypeFromSensorId(sensor_id),
                                           kDigitalLinesType, kInterfaceType, 0, kControllerType};
  if (DAL_SetAttributes(&ctx->DAL_ctx, &attributes) == 0) {
    KV_LOG(KV_DL_FATAL,
           "EAL_IF_U3V InitializeContexts Error: Camera model attributes are not set properly\n");
    return GC_ERR_INVALID_ID;
  }

  SAL_U3V_FillSalHandlers(&ctx->SAL_ctx);
  r = TAL_U3V_Fill_Handlers(&ctx->TAL_ctx);
  if (r != GC_ERR_SUCCESS) return r;
  ScmSensorIMX_Fill_Handlers(&ctx->SCM_ctx);
  CHF_U3V_Fill_Handlers(&ctx->CHF_ctx);
  DAL_U3V_Fill_Handlers(&ctx->DAL_ctx);
  r = CAL_InitContext(ctx);
  if (r != GC_ERR_SUCCESS) return r;

  // The sensor layer's start opens the device object and builds the
  // register list from the camera's device description.
  r = ctx->SAL_ctx.handlers.Initialize(&ctx->SAL_ctx);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_U3V::InitializeContexts - Error: SAL Initialize\n");
    return GC_ERR_NOT_INITIALIZED;
  }

  MAL_U3V_Fill_Handlers(&ctx->MAL_ctx_fw_flash);
  EAL_UsbPartitionStep step = EAL_USB_PARTITIONS_OK;
  r = EAL_UsbPartitionBringUp(ctx, &step);
  if (r != GC_ERR_SUCCESS) {
    const int line = step == EAL_USB_PARTITIONS_FIXED ? kFixedPartitionsLine
                     : step == EAL_USB_PARTITIONS_FFS ? kFfsLine
                                                      : kUniversalLine;
    return Expect(r, kFunc, line);
  }
  // File 800, the camera's manifest, is served through the id-101 route.
  ctx->FAL_ctx.u3v_manifest_enabled = 1;

  r = CAL_CheckContext(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kCheckContextLine);

  // Hand-out: from here on the caller owns the context.
  *out = ctx;
  DS_HANDLE stream = nullptr;
  r = ctx->DAL_ctx.handlers.DevOpenDataStream(&ctx->DAL_ctx, "SensorData", &stream);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kOpenStreamLine);

  // The version texts the camera answers, and the sensor serial number (empty
  // when the camera does not answer it): storing a known feature from a text
  // of ours cannot fail.
  SAL_Context* sal = &ctx->SAL_ctx;
  const SAL_Handlers& h = sal->handlers;
  char text[kTextSize];
  for (uint32_t v = 0; v < kFirmwareSelectors; ++v) {
    std::memset(text, 0, sizeof(text));
    if (h.SetDeviceFirmwareVersionSelector(sal, v) != 0) continue;
    if (h.GetDeviceFirmwareVersion(sal, text, sizeof(text)) != 0) continue;
    text[sizeof(text) - 1] = '\0';
    (void)device->SetFeature(EAL_FEATURE_FPGA1_VERSION + v, text);
  }
  std::memset(text, 0, sizeof(text));
  const U3V_Handlers* u3v = ctx->DAL_ctx.u3v_handlers;
  if (u3v != nullptr) {
    std::snprintf(text, sizeof(text), "%02d.%02d.%02d",
                  static_cast<int>(u3v->manifest_file_version_major),
                  static_cast<int>(u3v->manifest_file_version_minor),
                  static_cast<int>(u3v->manifest_file_version_subminor));
  }
  (void)device->SetFeature(EAL_FEATURE_MANIFEST_VERSION, text);
  std::memset(text, 0, sizeof(text));
  if (h.GetDeviceID(sal, text, sizeof(text)) != 0) {
    std::memset(text, 0, sizeof(text));  // nothing the camera did not answer
  }
  text[sizeof(text) - 1] = '\0';
  (void)device->SetFeature(EAL_FEATURE_SENSOR_SN, text);
  return GC_ERR_SUCCESS;
}

int32_t EAL_IF_U3V::OpenDeviceHandler(EAL_Device* device, void** handle) {
  static const char* const kFunc = "OpenDeviceHandler";
  KV_LOG(KV_DL_TRACE, "EAL_IF_U3V::OpenDeviceHandler\n");
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kGenTL,
      {"EAL_IF_U3V", kFunc, kOpenHandleNullLine, kOpenHandleInvalidLine});
  if (refused != 0) return refused;
  if (device == nullptr) return GC_ERR_INVALID_PARAMETER;
  auto** out = reinterpret_cast<CAL_Context**>(handle);

  CAL_Context* ctx = EAL_CreateCalContext();
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_U3V::OpenDeviceHandler - error allocating CAL context\n");
    return KV_MEMORY_ALLOCATION;
  }
  char path[kPathSize] = {};
  int32_t r = device->GetFeature(EAL_FEATURE_INSTANCE_PATH, path, sizeof(path));
  if (r != KV_OK) {
    (void)Expect(r, kFunc, kOpenPathLine);  // the log line; r is answered below
    FreeContext(ctx);
    return r;
  }
  KV_LOG(KV_DL_TRACE, "EAL_IF_U3V::OpenDeviceHandler Device path:-%s-\n", path);

  auto* record = static_cast<USB_DeviceHandle*>(std::calloc(1, sizeof(USB_DeviceHandle)));
  if (record == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_U3V::OpenDeviceHandler ERROR opening driver - Global alloc failed\n");
    FreeContext(ctx);
    return KV_INVALID_HANDLE;
  }
  record->handle = kZtUsbNoHandle;
  int bus = 0;
  int address = 0;
  if (std::sscanf(path, "/dev/bus/usb/%d/%d", &bus, &address) == 2) {
    // The open-device table's record of the device; the handle moves into
    // the camera's own record.
    auto* table_record = static_cast<ZTUSBDEVICE*>(std::calloc(1, sizeof(ZTUSBDEVICE)));
    if (table_record != nullptr) {
      table_record->usb_handle = kZtUsbNoHandle;
      // A refused open leaves no handle in the record, which the check below answers.
      (void)OpenDeviceUSB(static_cast<uint16_t>(bus * 256 + address), table_record,
                    &record->descriptor, nullptr, nullptr, nullptr, kUsbTableUsb30,
                    EAL_U3V_IsU3vCamera, true);
      record->handle = table_record->usb_handle;
      std::free(table_record);
    }
  }
  r = EAL_CheckOpenedUsbHandle(record->handle, "EAL_IF_U3V");
  if (r != KV_OK) {
    std::free(record);
    FreeContext(ctx);
    return r;
  }
  auto* device_record =
      static_cast<DAL_COMMON_Device*>(std::calloc(1, sizeof(DAL_COMMON_Device)));
  if (device_record == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_U3V::OpenDeviceHandler ERROR opening driver - Global alloc failed\n");
    CloseUsb(record);
    std::free(record);
    FreeContext(ctx);
    return KV_MEMORY_ALLOCATION;
  }
  ctx->DAL_ctx.os_driver_handle = record;
  ctx->DAL_ctx.device_ctx = device_record;
  // the handle was checked above: the flag fails only on a null handle
  (void)LockDriverForApplication_USB(LibusbHandleOf(record));

  *out = nullptr;
  r = InitializeContexts(ctx, device, out);
  if (r == GC_ERR_SUCCESS) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_FATAL, "EAL_IF_U3V::OpenDeviceHandler - error InitializeContexts %d\n",
         static_cast<int>(r));
  // clean-up after the failure answered below; fails only on a null handle
  (void)UnlockDriverFromApplication_USB(LibusbHandleOf(record));
  EAL_ReleaseAfterFailedBringUp(*this, ctx, out, ReleaseFailedOpen);
  return r;
}

// ---------------------------------------------------------------------------
// Close

int32_t EAL_IF_U3V::CloseDeviceHandler(void* handle) {
  static const char* const kFunc = "CloseDeviceHandler";
  KV_LOG(KV_DL_TRACE, "EAL_IF_U3V::CloseDeviceHandler\n");
  const int32_t refused = EAL_CheckHandleArgument(
      handle, EAL_HandleReport::kGenTL,
      {"EAL_IF_U3V", kFunc, kCloseHandleNullLine, kCloseHandleInvalidLine});
  if (refused != 0) return refused;
  Lock();
  CAL_Context* ctx = EAL_CalContextOfHandle(handle);
  if (ctx == nullptr) {
    Unlock();
    return KV_INVALID_HANDLE;
  }
  // A failing step is logged and remembered, and the close carries on:
  // the camera is released whatever its lens or flash said, and the first
  // failure is the answer.
  int32_t failure = GC_ERR_SUCCESS;
  const auto note = [&failure](int32_t r, int line) {
    if (r == GC_ERR_SUCCESS) return;
    (void)Expect(r, kFunc, line);  // the log line; the failure is kept below
    if (failure == GC_ERR_SUCCESS) failure = r;
  };
  const auto keep = [&failure](int32_t r) {
    if (r != GC_ERR_SUCCESS && failure == GC_ERR_SUCCESS) failure = r;
  };
  if (ctx->LAL_ctx.initialized != 0) {
    KV_LOG(KV_DL_WARNING,
           "EAL_IF_FGenTL::CloseDeviceHandler Warning: Lens are enabled. Disabling.\n");
    if (ctx->LAL_ctx.handlers.SetLensMode != nullptr) {
      note(ctx->LAL_ctx.handlers.SetLensMode(&ctx->LAL_ctx, 0), kLensModeLine);
    }
  }
  note(FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&ctx->FAL_ctx_partitions),
       kPartitionsDeinitLine);
  note(FAL_KV_Flash_Files_FFS_Deinit(&ctx->FAL_ctx_ffs), kFfsDeinitLine);

  if (ctx->SAL_ctx.handlers.DisableSensor != nullptr) {
    keep(ctx->SAL_ctx.handlers.DisableSensor(&ctx->SAL_ctx));
  }
  if (ctx->DAL_ctx.handlers.DataStreamClose != nullptr) {
    ctx->DAL_ctx.handlers.DataStreamClose(&ctx->DAL_ctx);
  }
  if (ctx->SCM_ctx.handlers.Close != nullptr) keep(ctx->SCM_ctx.handlers.Close(&ctx->SCM_ctx));

  USB_DeviceHandle* record = HandleRecord(ctx);
  if (record != nullptr) {
    KV_LOG(KV_DL_TRACE, "EAL_IF_U3V::CloseDeviceHandler driver flag clear\n");
    // fails only on a null handle; the handle is closed right after either way
    (void)UnlockDriverFromApplication_USB(LibusbHandleOf(record));
    CloseUsb(record);
    std::free(record);
    ctx->DAL_ctx.os_driver_handle = nullptr;
  }
  if (ctx->DAL_ctx.device_ctx != nullptr) {
    KV_LOG(KV_DL_TRACE, "EAL_IF_U3V::CloseDeviceHandler driver free U3VDev\n");
    EAL_FreeDeviceRecord(ctx);
  }
  U3V_Handlers* u3v = ctx->DAL_ctx.u3v_handlers;
  if (u3v != nullptr) {
    u3v->U3V_Handlers_Destroy();
    delete u3v;
    ctx->DAL_ctx.u3v_handlers = nullptr;
  }
  Unlock();
  // Unlike what was once done here, the sensor layer's four buffers go too.
  FreeContext(ctx);
  return failure;
}
