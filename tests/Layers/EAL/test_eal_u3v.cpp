// The USB3 Vision enumerator on the kit's USB bus: which devices it lists
// and with what identity, the open that wires every layer with the USB3
// Vision sets and brings up the camera's flash partitions, the features it
// exports, the refusals, and the close that gives everything back.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/CHF/CHF_U3V.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/EAL/EAL_IF_U3V.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/LAL/LAL_Context.h"
#include "Layers/SAL/B/SAL_U3V.h"
#include "Layers/TAL/TAL_U3V.h"
#include "USB30/UsbDeviceAccess.h"
#include "legacy/ztProducts.h"
#include "tests/Layers/EAL/test_eal_u3v_rig.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "usb3vision/U3V_Handlers.h"

namespace {

using u3venum::Camera;

// Product rows: a legacy serial-number code whose sensor id is 71, and an
// enhanced serial-number prefix whose sensor id is 33.
constexpr uint32_t kLegacyCode = 0x10023;
const ZTPRODUCTINFO kProducts[] = {
    {kLegacyCode, "", 3001, "U3V-LEGACY", 71, 0, 0, "", 0},
    {0, "HJKMP", 3002, "U3V-ENHANCED", 33, 0, 0, "", 0},
};
const ZtProductTables kTables = {kProducts, std::size(kProducts), nullptr, 0};

class U3vEnumerator : public ::testing::Test {
 protected:
  void SetUp() override { previous_tables_ = ztSetProductTables(&kTables); }
  void TearDown() override {
    for (CAL_Context* ctx : open_) enumerator_.CloseDeviceHandler(ctx);
    ztSetProductTables(previous_tables_);
  }

  Camera& AddCamera(uint8_t bus, uint8_t address,
                    uint16_t product = fakehw::U3vUsbCamera::kEnumeratorProductId) {
    cameras_.push_back(std::make_unique<Camera>(&bus_, bus, address, product));
    return *cameras_.back();
  }
  std::string Feature(uint32_t index, uint32_t id) {
    EAL_Device* device = enumerator_.GetEnumeratedDevice(index);
    if (device == nullptr) return "<no device>";
    char text[4096] = {};
    device->GetFeature(id, text, sizeof(text));
    return text;
  }
  // Enumerates, then opens the device at the index; the test's close runs
  // at tear-down unless the test closes it.
  int32_t Open(uint32_t index, CAL_Context** ctx) {
    *ctx = nullptr;
    EAL_Device* device = enumerator_.GetEnumeratedDevice(index);
    if (device == nullptr) return -1;
    const int32_t r = enumerator_.OpenDeviceHandler(device, reinterpret_cast<void**>(ctx));
    if (*ctx != nullptr) open_.push_back(*ctx);
    return r;
  }
  int32_t Close(CAL_Context* ctx) {
    std::erase(open_, ctx);
    return enumerator_.CloseDeviceHandler(ctx);
  }

  fakehw::UsbBus bus_;
  std::vector<std::unique_ptr<Camera>> cameras_;
  EAL_IF_U3V enumerator_;
  std::vector<CAL_Context*> open_;
  const ZtProductTables* previous_tables_ = nullptr;
};

// ------------------------------------------------------------- enumeration

TEST_F(U3vEnumerator, ListsItsCamerasWithTheirIdentityAndPaths) {
  Camera& a = AddCamera(3, 5);
  a.usb()->ports = {1, 4, 2};
  a.usb_camera().SetIdentity("1A010023", "KV-U3V-A", "left camera");
  Camera& b = AddCamera(4, 12);
  b.usb_camera().SetIdentity("HJKMP0731F2C", "KV-U3V-B", "");
  ASSERT_EQ(0, enumerator_.Enumerate());
  ASSERT_EQ(2u, enumerator_.GetNumberOfEnumeratedDevices());

  EXPECT_EQ("1A010023", Feature(0, EAL_FEATURE_SERIAL_NUMBER));
  EXPECT_EQ("left camera", Feature(0, EAL_FEATURE_USER_ID));
  EXPECT_EQ("KV-U3V-A", Feature(0, EAL_FEATURE_NAME));
  EXPECT_EQ("U3V", Feature(0, EAL_FEATURE_TYPE));
  EXPECT_EQ("U3V", Feature(0, EAL_FEATURE_INTERFACE));
  EXPECT_EQ("0", Feature(0, EAL_FEATURE_DRIVER_VERSION));
  EXPECT_EQ("/dev/bus/usb/003/005", Feature(0, EAL_FEATURE_INSTANCE_PATH));
  EXPECT_EQ("usb@3:1.4.2", Feature(0, EAL_FEATURE_LOCATION_PATH));
  EXPECT_EQ("0", Feature(0, EAL_FEATURE_INTERFACE_INDEX));
  // Without port numbers the location is the instance path.
  EXPECT_EQ("/dev/bus/usb/004/012", Feature(1, EAL_FEATURE_LOCATION_PATH));
  EXPECT_EQ("/dev/bus/usb/004/012", Feature(1, EAL_FEATURE_INSTANCE_PATH));
  EXPECT_EQ("1", Feature(1, EAL_FEATURE_INTERFACE_INDEX));
  EXPECT_EQ("HJKMP0731F2C", Feature(1, EAL_FEATURE_SERIAL_NUMBER));
  // Every handle the listing opened is closed again.
  EXPECT_EQ(0, bus_.counts().live_handles);
}

TEST_F(U3vEnumerator, OtherProductsOfTheVendorAreNotListed) {
  AddCamera(1, 2, 0x3003);
  AddCamera(1, 3, fakehw::U3vUsbCamera::kProductId);
  Camera& mine = AddCamera(1, 4);
  mine.usb_camera().SetIdentity("SN-MINE", "KV-U3V", "");
  ASSERT_EQ(0, enumerator_.Enumerate());
  ASSERT_EQ(1u, enumerator_.GetNumberOfEnumeratedDevices());
  EXPECT_EQ("SN-MINE", Feature(0, EAL_FEATURE_SERIAL_NUMBER));
  // The index is the position in the whole device list.
  EXPECT_EQ("2", Feature(0, EAL_FEATURE_INTERFACE_INDEX));
}

TEST_F(U3vEnumerator, ACameraWhoseIdentityCannotBeReadIsDroppedAndNotReset) {
  Camera& unreadable = AddCamera(2, 7);
  unreadable.usb_camera().MakeModelNameUnreadable();
  Camera& good = AddCamera(2, 8);
  good.usb_camera().SetIdentity("SN-GOOD", "KV-U3V", "");
  int32_t r = -1;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = enumerator_.Enumerate(); });
  ASSERT_EQ(0, r);
  ASSERT_EQ(1u, enumerator_.GetNumberOfEnumeratedDevices());
  EXPECT_EQ("SN-GOOD", Feature(0, EAL_FEATURE_SERIAL_NUMBER));
  EXPECT_NE(std::string::npos,
            log.find("EAL_IF_U3V::Enumerate error getting camera model name\n"));
  // It may be another process's camera at work: never reset.
  EXPECT_EQ(0, unreadable.usb()->resets);
  EXPECT_EQ(0, good.usb()->resets);
  EXPECT_EQ(0, bus_.counts().live_handles);
}

TEST_F(U3vEnumerator, ADeviceThatCannotBeOpenedIsLeftOut) {
  Camera& gone = AddCamera(2, 9);
  bus_.Remove(gone.usb());
  ASSERT_EQ(0, enumerator_.Enumerate());
  EXPECT_EQ(0u, enumerator_.GetNumberOfEnumeratedDevices());
}

// Without the kit on the seam the enumerator asks the real libusb, which on
// a machine without such a camera lists nothing (or cannot start at all).
TEST(U3vEnumeratorLibusb, RealLibusbListsNothingAndReturnsZero) {
  EAL_IF_U3V enumerator;
  EXPECT_EQ(0, enumerator.Enumerate());
  EXPECT_EQ(0u, enumerator.GetNumberOfEnumeratedDevices());
}

// ------------------------------------------------------------------ tables

TEST(U3vEnumeratorTables, SensorIdGivesTheSensorType) {
  const struct {
    uint32_t id, type;
  } cases[] = {{33, 12}, {40, 19}, {41, 22}, {42, 24}, {43, 25}, {52, 30}, {53, 29},
               {66, 41}, {67, 42}, {68, 43}, {71, 48}, {72, 47}, {73, 46}, {89, 63},
               {90, 64}, {91, 65}, {92, 66}, {93, 67}, {94, 68}, {0, 23},  {70, 23},
               {95, 23}, {34, 23}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.type, EAL_U3V_SensorTypeFromSensorId(c.id)) << c.id;
  }
}

TEST(U3vEnumeratorTables, SerialsThatAreNotEnhancedAreReadAsHexadecimal) {
  const ZtProductTables* previous = ztSetProductTables(&kTables);
  // Each masks to the legacy code 0x10023 only when read as hexadecimal.
  for (const char* serial : {"0B010023", "1A010023", "8C010023", "9D010023"}) {
    EXPECT_EQ(71u, EAL_U3V_SensorIdFromSerial(serial)) << serial;
  }
  // An enhanced serial number goes through its prefix.
  EXPECT_EQ(33u, EAL_U3V_SensorIdFromSerial("HJKMP0731F2C"));
  // One that decodes only in part is not taken as enhanced, however well
  // the decoded part checks: its prefix gives it no sensor id.
  for (const char* serial : {"HJKMP0731F2!", "HJKMP0731F2", "HJKMP07"}) {
    EXPECT_EQ(0u, EAL_U3V_SensorIdFromSerial(serial)) << serial;
  }
  // Unknown either way: sensor id 0, which gives sensor type 23.
  EXPECT_EQ(0u, EAL_U3V_SensorIdFromSerial("1A010024"));
  ztSetProductTables(previous);
}

// -------------------------------------------------------------------- open

TEST_F(U3vEnumerator, OpenWiresEveryLayerWithTheUsb3VisionSets) {
  Camera& cam = AddCamera(3, 5);
  cam.usb_camera().SetIdentity("1A010023", "KV-U3V-A", "left");
  ASSERT_EQ(0, enumerator_.Enumerate());
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(0, Open(0, &ctx));
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ(CAL_API_MAGIC, ctx->api_magic);

  const DAL_CameraAttributes& a = ctx->DAL_ctx.attributes;
  EXPECT_EQ(0u, a.model_id);
  EXPECT_EQ(48u, a.sensor_type);  // sensor id 71
  EXPECT_EQ(4u, a.digital_lines_type);
  EXPECT_EQ(5u, a.interface_type);
  EXPECT_EQ(0u, a.extra);
  EXPECT_EQ(2u, a.controller_type);

  EXPECT_EQ(&SAL_U3V_AcquisitionStart, ctx->SAL_ctx.handlers.AcquisitionStart);
  EXPECT_EQ(&TAL_U3V_GetDeviceTemperature, ctx->TAL_ctx.handlers.GetDeviceTemperature);
  EXPECT_EQ(&CHF_U3V_SetDeviceUnitSelector, ctx->CHF_ctx.handlers.SetDeviceUnitSelector);
  // The U3V set is installed alone.
  EXPECT_EQ(nullptr, ctx->CHF_ctx.handlers.EventParameterUpdated);
  EXPECT_EQ(nullptr, ctx->CHF_ctx.handlers.Initialize);
  ASSERT_NE(nullptr, ctx->DAL_ctx.u3v_handlers);
  EXPECT_NE(nullptr, ctx->SCM_ctx.handlers.UpdatedParameterEvent);

  // The camera's features go to its registers.
  uint32_t width = 0;
  ASSERT_EQ(0, ctx->DAL_ctx.handlers.GetReg(&ctx->DAL_ctx, 0, u3venum::kWidth, &width));
  EXPECT_EQ(1280u, width);
  EXPECT_EQ(0, ctx->DAL_ctx.handlers.SetReg(&ctx->DAL_ctx, 0, u3venum::kWidth, 640));
  EXPECT_EQ(640u, cam.regs().ReadU32(u3venum::kWidth));
}

TEST_F(U3vEnumerator, OpenBringsUpTheFlashPartitionsFromTheDescriptor) {
  Camera& cam = AddCamera(3, 5);
  ASSERT_EQ(0, enumerator_.Enumerate());
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(0, Open(0, &ctx));
  const MAL_MemoryInfo& fw = ctx->MAL_ctx_fw_flash.memory_info;
  EXPECT_EQ(cam.layout().data, fw.data_area_offset);
  EXPECT_EQ(cam.layout().data_size, fw.data_area_size);
  EXPECT_EQ(&ctx->FAL_ctx_partitions, ctx->FAL_ctx.partitions_ctx);
  EXPECT_EQ(&ctx->FAL_ctx_ffs, ctx->FAL_ctx.ffs_ctx);
  EXPECT_EQ(&ctx->FAL_ctx_partitions, ctx->FAL_ctx.cpu1_ctx);
  EXPECT_EQ(1, ctx->FAL_ctx.u3v_manifest_enabled);
  KVPAF_PartitionRecord cpu{};
  ASSERT_EQ(0, KVPAF_GetPartitionInfo(&ctx->FAL_ctx_partitions, 101, &cpu));
  EXPECT_EQ(cam.layout().cpu, cpu.base_offset);
  EXPECT_EQ(cam.layout().cpu_size, cpu.maximum_size);
  EXPECT_EQ(cam.layout().data, ctx->FAL_ctx_ffs.ffs_partition_base);
}

TEST_F(U3vEnumerator, OpenExportsTheManifestVersionTheFourFirmwareTextsAndTheSensorSerial) {
  Camera& cam = AddCamera(3, 5);
  cam.SetManifestVersion(1, 10, 3);
  cam.regs().WriteString(u3venum::kDeviceID, "SENSOR-0042", u3venum::kTextLength);
  // The camera shows the version text of the selected firmware. (This
  // camera does not stream, so the write hook may be the test's alone.)
  fakehw::U3vDevice& regs = cam.regs();
  regs.OnWrite([&regs](uint64_t address, const std::vector<uint8_t>& data) {
    if (address != u3venum::kDeviceFirmwareVersionSelector || data.empty()) return;
    regs.WriteString(u3venum::kDeviceFirmwareVersion, "FW-" + std::to_string(data[0]),
                     u3venum::kTextLength);
  });
  ASSERT_EQ(0, enumerator_.Enumerate());
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(0, Open(0, &ctx));
  EXPECT_EQ("01.10.03", Feature(0, EAL_FEATURE_MANIFEST_VERSION));
  EXPECT_EQ("FW-0", Feature(0, EAL_FEATURE_FPGA1_VERSION));
  EXPECT_EQ("FW-1", Feature(0, EAL_FEATURE_MCU1_VERSION));
  EXPECT_EQ("FW-2", Feature(0, EAL_FEATURE_MCU2_VERSION));
  EXPECT_EQ("FW-3", Feature(0, EAL_FEATURE_MCU3_VERSION));
  EXPECT_EQ("SENSOR-0042", Feature(0, EAL_FEATURE_SENSOR_SN));
  // No factory set version on these cameras.
  EXPECT_EQ("", Feature(0, EAL_FEATURE_FACTORY_SET_VERSION));
}

TEST_F(U3vEnumerator, ASecondOpenOfAnOpenCameraIsRefusedWith57) {
  AddCamera(3, 5);
  ASSERT_EQ(0, enumerator_.Enumerate());
  CAL_Context* first = nullptr;
  ASSERT_EQ(0, Open(0, &first));
  CAL_Context* second = nullptr;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = Open(0, &second); });
  EXPECT_EQ(KV_RESOURCE_OR_FUNCTION_LOCKED, r);
  EXPECT_EQ(nullptr, second);
  EXPECT_NE(std::string::npos,
            log.find("EAL_IF_U3V::OpenDeviceHandler ERROR opening driver - Flag set - device "
                     "already opened\n"));
  // The first stays usable.
  uint32_t width = 0;
  EXPECT_EQ(0, first->DAL_ctx.handlers.GetReg(&first->DAL_ctx, 0, u3venum::kWidth, &width));
  EXPECT_EQ(1280u, width);
}

TEST_F(U3vEnumerator, CloseGivesBackTheDeviceAndEveryThread) {
  AddCamera(3, 5);
  ASSERT_EQ(0, enumerator_.Enumerate());
  const int usage_before = UsbUsageCount();
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(0, Open(0, &ctx));
  EXPECT_EQ(usage_before + 1, UsbUsageCount());
  EXPECT_EQ(0, Close(ctx));
  EXPECT_EQ(usage_before, UsbUsageCount());
  EXPECT_EQ(0, bus_.counts().live_handles);
  if (usage_before == 0) {
    EXPECT_FALSE(UsbEventThreadRunning());
  }
  // Opened again after the close.
  ASSERT_EQ(0, Open(0, &ctx));
}

// A lens that refuses its switch-off at close.
int g_lens_switch_offs = 0;
GC_ERROR RefusedLensMode(LAL_Context*, uint32_t mode) {
  if (mode == 0) ++g_lens_switch_offs;
  return GC_ERR_IO;
}

TEST_F(U3vEnumerator, ACloseWhoseLensSwitchOffFailsStillGivesEverythingBack) {
  AddCamera(3, 5);
  ASSERT_EQ(0, enumerator_.Enumerate());
  const int usage_before = UsbUsageCount();
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(0, Open(0, &ctx));
  ctx->LAL_ctx.initialized = 1;
  ctx->LAL_ctx.handlers.SetLensMode = RefusedLensMode;
  g_lens_switch_offs = 0;
  int32_t r = 0;
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] { r = Close(ctx); });
  // The failure is the answer, and the close went on to its end.
  EXPECT_EQ(GC_ERR_IO, r);
  EXPECT_EQ(1, g_lens_switch_offs);
  EXPECT_NE(std::string::npos, log.find("CloseDeviceHandler")) << log;
  EXPECT_EQ(usage_before, UsbUsageCount());
  EXPECT_EQ(0, bus_.counts().live_handles);
  if (usage_before == 0) {
    EXPECT_FALSE(UsbEventThreadRunning());
  }
  // The camera is free again: no 57.
  ASSERT_EQ(0, Open(0, &ctx));
}

TEST_F(U3vEnumerator, CloseFreesTheSensorLayerBuffers) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the leak checker of AddressSanitizer";
#else
  AddCamera(3, 5);
  ASSERT_EQ(0, enumerator_.Enumerate());
  ASSERT_EQ(0, __lsan_do_recoverable_leak_check()) << "leaks before the test";
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(0, Open(0, &ctx));
  SAL_SpecContexts& spec = ctx->SAL_ctx.spec_contexts;
  for (SAL_SpecContext* block : {&spec.spec_context1, &spec.spec_context2, &spec.spec_context3,
                                 &spec.spec_context4}) {
    if (block->ptr == nullptr) {
      block->ptr = std::malloc(64);
      block->size = 64;
    }
  }
  ASSERT_EQ(0, Close(ctx));
  EXPECT_EQ(0, __lsan_do_recoverable_leak_check());
#endif
}

TEST_F(U3vEnumerator, ACameraThatDoesNotStartIsReleasedWithMinus1002) {
  Camera& cam = AddCamera(3, 5);
  // No manifest entry: the device description cannot be read.
  fakehw::U3vDevice::ManifestEntry none;
  cam.regs().WriteManifest(fakehw::U3vDevice::kManifestTable, 0, none);
  ASSERT_EQ(0, enumerator_.Enumerate());
  const int usage_before = UsbUsageCount();
  CAL_Context* ctx = nullptr;
  EXPECT_EQ(GC_ERR_NOT_INITIALIZED, Open(0, &ctx));
  EXPECT_EQ(nullptr, ctx);
  EXPECT_EQ(usage_before, UsbUsageCount());
  EXPECT_EQ(0, bus_.counts().live_handles);
}

TEST_F(U3vEnumerator, ArgumentsAndPathsAreRefused) {
  AddCamera(3, 5);
  ASSERT_EQ(0, enumerator_.Enumerate());
  EAL_Device* device = enumerator_.GetEnumeratedDevice(0);
  ASSERT_NE(nullptr, device);
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, enumerator_.OpenDeviceHandler(device, nullptr));
  EXPECT_EQ(GC_ERR_INVALID_HANDLE,
            enumerator_.OpenDeviceHandler(device, reinterpret_cast<void**>(UINTPTR_MAX)));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, enumerator_.CloseDeviceHandler(nullptr));
  EXPECT_EQ(GC_ERR_INVALID_HANDLE,
            enumerator_.CloseDeviceHandler(reinterpret_cast<void*>(UINTPTR_MAX)));

  // A path that does not parse, and one of a device that is not there.
  for (const char* path : {"/dev/kavri0", "/dev/bus/usb/009/009"}) {
    EAL_Device other;
    other.SetFeature(EAL_FEATURE_INSTANCE_PATH, path);
    CAL_Context* ctx = nullptr;
    EXPECT_EQ(KV_INVALID_HANDLE, enumerator_.OpenDeviceHandler(&other, reinterpret_cast<void**>(&ctx)))
        << path;
    EXPECT_EQ(nullptr, ctx);
  }
}

TEST_F(U3vEnumerator, CloseOfAContextWithoutMagicChangesNothing) {
  auto ctx = std::make_unique<CAL_Context>();
  int marker = 0;
  ctx->DAL_ctx.os_driver_handle = &marker;
  EXPECT_EQ(KV_INVALID_HANDLE, enumerator_.CloseDeviceHandler(ctx.get()));
  EXPECT_EQ(&marker, ctx->DAL_ctx.os_driver_handle);
}

}  // namespace

// ------------------------------------------------- through the camera API

// The program lists, opens, reads, writes and closes the kit's camera
// through the public interface of the shared camera library.
TEST(U3vCameraApiProgram, ListsOpensReadsWritesAndClosesTheCamera) {
  kvtest::TempDir folder;
  const std::string command = std::string("cd '") + folder.path().string() + "' && '" +
                              KV_U3V_KVAPI_PROGRAM + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, pipe);
  std::string output;
  char chunk[512];
  while (std::fgets(chunk, sizeof(chunk), pipe) != nullptr) output += chunk;
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(0, WEXITSTATUS(status)) << output;
}
