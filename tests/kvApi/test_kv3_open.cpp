// Third-generation device count, open and close over real libusb (no
// cameras here) and over a fake USB 3.0 camera behind the USB seam.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvApi/kv3Setup.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvSetParam.h"
#include "legacy/BadPixels.h"
#include "legacy/BadPixelsConvert.h"
#include "legacy/comModeRecord.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztHardwareInit.h"
#include "legacy/ztProducts.h"
#include "legacy/ztTransportHooks.h"
#include "tests/legacy/fake_usb_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/support/log_capture.h"

namespace test_kv3_open_test {
namespace {

TEST(Kv3OpenReal, EnumerationFindsNoDeviceAndOpenAnswers56) {
  uint32_t count = 7;
  ASSERT_EQ(KV_OK, kv3API_GetNumberDevices(&count));
  EXPECT_EQ(0u, count);
  ZTDEVICEHANDLE* handle = nullptr;
  EXPECT_EQ(KV_NO_DEVICES_FOUND, kv3API_OpenDevice(0, &handle));
  EXPECT_EQ(kZtInvalidHandle, handle);
  EXPECT_EQ(0u, kv3API_OpenCount);
  EXPECT_EQ(KV_OK, kv3API_CloseDevice(kZtInvalidHandle));
}

TEST(Kv3OpenReal, CountClearsAssignedSerialNumbers) {
  kv3API_DeviceSerialOverride[3] = 0x1234;
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, kv3API_GetNumberDevices(&count));
  EXPECT_EQ(0u, kv3API_DeviceSerialOverride[3]);
}

class Kv3OpenFake : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = scope_.Add(0x00ABCDEF, fake_usb::Scope::kKnownModel);
    uint32_t count = 0;
    ASSERT_EQ(KV_OK, kv3API_GetNumberDevices(&count));
    ASSERT_EQ(1u, count);
  }
  void TearDown() override {
    ztSetInitializeHardwareOverride(nullptr);
    EXPECT_EQ(0u, kv3API_OpenCount);
    EXPECT_FALSE(fake_usb::ShmExists(camera_));
    EXPECT_EQ(0, UsbUsageCount());
    EXPECT_FALSE(UsbEventThreadRunning());
    EXPECT_EQ(0, camera_->live_handles);
  }
  fake_usb::Scope scope_;
  fake_usb::Camera* camera_ = nullptr;
};

TEST_F(Kv3OpenFake, OpenStopsAtHardwareInitialisationAndLeavesNothing) {
  ZTDEVICEHANDLE* handle = nullptr;
  // No product record serves the fake camera: hardware initialisation
  // answers the second product lookup's code (2 for the empty serial text).
  EXPECT_EQ(2, kv3API_OpenDevice(0, &handle));
  EXPECT_EQ(kZtInvalidHandle, handle);
  // The global that is refused while cameras are open can change again.
  const int32_t on = 1;
  EXPECT_EQ(KV_OK, kv3API_SetParam(nullptr, "new_process_chain_enable", &on, 4, 0));
}

// The camera behind the open: the product row that names its model id, and
// a hardware initialisation that gives the context the recording family of
// the given family number and colour (the script prepared by the test), and
// a bad-pixel list of one dark point at (10, 20) with mode 0's first active
// pixel at (4, 2).
struct PreparedCamera {
  uint32_t family = 5;
  uint8_t color = 0;
  int32_t answer = KV_OK;
  kvtest::RecordingFamilyScript script;
};

PreparedCamera& Prepared() {
  static PreparedCamera prepared;
  return prepared;
}

int32_t HardwareWithRecordingFamily(ZTDEVICEHANDLE* handle) {
  _CAMERA* camera = handle->camera;
  kvtest::InstallRecordingFamily(camera);
  kvtest::RecordingFamily() = Prepared().script;
  camera->model_family = Prepared().family;
  ztCameraIdentityOf(camera)->color_mosaic = Prepared().color;
  BADPIXELSTATISTICS* list = ztBadPixelsListOf(camera);
  ztAddBadPixelEntry(0, 0, &list->entry_count, &list->entries, 10, 20, kBplDarkPoint);
  ztAddBadPixelEntry(0, 0, &list->entry_count, &list->entries, 0, 0, kBplEnd);
  comModeRecordOf(camera, 0)->HactvStart = 4;
  comModeRecordOf(camera, 0)->VactvStart = 2;
  return Prepared().answer;
}

using kvtest::RecordingMode;

// Opens of a camera whose product row gives model id 49 (modes from the
// camera's descriptors; extension 1101 at 0: the fixed four modes).
class Kv3OpenSetUp : public Kv3OpenFake {
 protected:
  static constexpr uint32_t kSerial = 0x00ABCDEF;
  void SetUp() override {
    Kv3OpenFake::SetUp();
    product_.legacy_code = kSerial & kLegacySerialMask;
    product_.model_id = 49;
    product_.model_name = "SetUpModel";
    product_.life_cycle = "active";
    tables_ = ZtProductTables{&product_, 1, nullptr, 0};
    previous_tables_ = ztSetProductTables(&tables_);
    auto_bandwidth_ = kv3API_AutoBandwidthCalculation;
    new_chain_ = kv3API_NewProcessChainEnable;
    kv3API_AutoBandwidthCalculation = 0;
    kv3API_NewProcessChainEnable = 0;
    Prepared() = PreparedCamera{};
    Prepared().script.descriptors = {RecordingMode(640, 480), RecordingMode(320, 240),
                                     RecordingMode(640, 480), RecordingMode(320, 240)};
    ztSetInitializeHardwareOverride(HardwareWithRecordingFamily);
    defect_texts_.clear();
  }
  void TearDown() override {
    kv3API_AutoBandwidthCalculation = auto_bandwidth_;
    kv3API_NewProcessChainEnable = new_chain_;
    ztSetProductTables(previous_tables_);
    Kv3OpenFake::TearDown();
  }
  // Opens, hands the state to check and closes.
  void OpenAndCheck(const std::function<void(kv3API_State*)>& check) {
    ZTDEVICEHANDLE* handle = nullptr;
    ASSERT_EQ(KV_OK, kv3API_OpenDevice(0, &handle));
    kv3API_State* state = kv3API_GetState(handle);
    ASSERT_NE(nullptr, state);
    check(state);
    // The processor's defect-list text the open wrote ("" for none); the
    // list goes before the close.
    const char* text = bpl_DefectListTextOf(handle->camera);
    defect_texts_.push_back(text != nullptr ? text : "");
    ztReleaseBadPixelsList(handle, ztBadPixelsListOf(handle->camera));
    EXPECT_EQ(KV_OK, kv3API_CloseDevice(handle));
  }

  ZTPRODUCTINFO product_{};
  ZtProductTables tables_{};
  const ZtProductTables* previous_tables_ = nullptr;
  int32_t auto_bandwidth_ = 0;
  int32_t new_chain_ = 0;
  std::vector<std::string> defect_texts_;
};

TEST_F(Kv3OpenSetUp, FirstOpenBringsCameraAndBlockToTheirDefaults) {
  kv3API_NewProcessChainEnable = 1;
  OpenAndCheck([](kv3API_State* state) {
    const kvtest::RecordingFamilyScript& camera = kvtest::RecordingFamily();
    EXPECT_EQ(5u, state->Family);
    EXPECT_EQ(49u, state->ModelId);
    EXPECT_EQ(fake_usb::Scope::kKnownModel, state->ModelCode);
    EXPECT_EQ(1u, state->Taps);
    EXPECT_EQ(1u, state->Downsampling);
    EXPECT_EQ(2u, state->DownsamplingMax);
    EXPECT_EQ(static_cast<uint32_t>(KV_MONO8), state->ImageFormat);
    // The first mode: factor 1 of the any-tap binning row, its full region.
    // (the bandwidth limit's own set comes before it)
    ASSERT_FALSE(camera.set_modes.empty());
    const kvtest::RecordedSetMode& set = camera.set_modes.back();
    EXPECT_EQ(0u, set.mode);
    EXPECT_EQ(0u, set.offset_x);
    EXPECT_EQ(0u, set.offset_y);
    EXPECT_EQ(640u, set.width);
    EXPECT_EQ(480u, set.height);
    EXPECT_EQ(640u, state->AeRoiWidth);
    EXPECT_EQ(480u, state->AeRoiHeight);
    EXPECT_EQ(640u, state->ModeDescriptor[0]);
    // The defaults that the I/O, processing and trigger steps leave.
    EXPECT_EQ(1u, state->GpiSelector);
    EXPECT_EQ(1u, state->GpoSelector);
    EXPECT_EQ((std::vector<uint32_t>{0, 4, 8, 8}),
              std::vector<uint32_t>(state->LedModes, state->LedModes + 4));
    EXPECT_DOUBLE_EQ(0.47, state->Filter.gamma_y);
    EXPECT_DOUBLE_EQ(0.8, state->Filter.gamma_c);
    const double matrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(matrix[i], state->Filter.color_matrix[i]) << i;
    EXPECT_FLOAT_EQ(0.8f, state->ExposurePriority);
    EXPECT_EQ(100000u, state->AeMaxExposure);
    EXPECT_EQ(40u, state->AeAgLevel);
    EXPECT_EQ(1u, state->DeviceUnitSelector);
    EXPECT_EQ(1u, state->FrameBurstCount);
    EXPECT_FLOAT_EQ(20.0f, state->TargetTemperature);
    EXPECT_NE(nullptr, kv3API_GetAcquisitionMutex(state));
    // The camera's output depth follows the block's.
    bool depth_written = false;
    for (const auto& write : camera.extension_writes) {
      if (write.first == 1005) depth_written = write.second == state->OutputBitDepth;
    }
    EXPECT_TRUE(depth_written);
    // The API mutex is free again.
    EXPECT_EQ(1, kv3API_BlockIt(1, state));
    kv3API_UnblockIt(1, state);
  });
  // The context's list became the processor's text: one section per
  // binning factor of the camera's modes, at the zk mode's first active pixel.
  ASSERT_EQ(1u, defect_texts_.size());
  const std::string& text = defect_texts_[0];
  EXPECT_EQ(0u, text.find("[Mode]\nBinHor=1\nBinVer=1\nAZC=4,2\n")) << text;
  EXPECT_NE(std::string::npos, text.find("[Points]\nDP=14,22\n[Mode]\nBinHor=2\n")) << text;
}

// Family defaults: bit depths, bandwidths and selectors by family, model id
// and colour.
TEST_F(Kv3OpenSetUp, FamilyDefaults) {
  struct Case {
    uint32_t family;
    uint32_t model_id;
    uint8_t color;
    uint8_t sensor, output, output16, output_min, output_max;
    uint32_t bandwidth_limit, bandwidth_min, bandwidth_max;
    uint32_t temperature_selector, feature_selector;
  } cases[] = {
      {0, 49, 1, 14, 12, 12, 8, 14, 400, 400, 400, 2, 4},
      {2, 49, 1, 12, 12, 12, 8, 14, 372, 150, 392, 2, 0},
      {3, 49, 0, 10, 8, 12, 8, 14, 800, 800, 800, 0, 0},
      {5, 49, 0, 10, 8, 10, 8, 12, 3240, 80, 3600, 2, 0},
      {5, 49, 1, 10, 10, 10, 8, 12, 3240, 80, 3600, 2, 0},
      {5, 51, 1, 12, 12, 12, 8, 12, 3240, 1032, 3600, 2, 0},
      {6, 49, 1, 14, 12, 12, 10, 14, 3240, 200, 3600, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "family " << c.family << " model " << c.model_id
                                      << " color " << int(c.color));
    Prepared().family = c.family;
    Prepared().color = c.color;
    product_.model_id = c.model_id;
    OpenAndCheck([&](kv3API_State* state) {
      EXPECT_EQ(c.sensor, state->SensorBitDepth[0]);
      EXPECT_EQ(c.output, state->OutputBitDepth);
      EXPECT_EQ(c.output16, state->OutputBitDepth16);
      EXPECT_EQ(c.output_min, state->OutputBitDepthMin);
      EXPECT_EQ(c.output_max, state->OutputBitDepthMax);
      EXPECT_EQ(c.bandwidth_limit, state->BandwidthLimit);
      EXPECT_EQ(c.bandwidth_min, state->BandwidthMin);
      EXPECT_EQ(c.bandwidth_max, state->BandwidthMax);
      EXPECT_EQ(c.temperature_selector, state->TemperatureSelector);
      EXPECT_EQ(c.feature_selector, state->SensorFeatureSelector);
      EXPECT_EQ(c.color, state->IsColor);
      EXPECT_EQ(8u, state->ImageDataBitDepth[0]);
      // Only families 5 and 6 have LED defaults.
      EXPECT_EQ(c.family >= 5 ? 4u : 0u, state->LedModes[1]);
    });
  }
  // The new processing chain is off: no bad-pixel conversion.
  EXPECT_EQ(std::vector<std::string>(std::size(cases), ""), defect_texts_);
}

// Family 3 sets no bandwidth limit: the only mode set is the open's own.
TEST_F(Kv3OpenSetUp, ModeThatNeverCompletesIsLoggedAndTheOpenGoesOn) {
  Prepared().family = 3;
  Prepared().script.incomplete_polls = -1;
  fakehw::VirtualClock clock;
  std::string log;
  ZTDEVICEHANDLE* handle = nullptr;
  log = kvtest::LoggedAt(2, [&] { ASSERT_EQ(KV_OK, kv3API_OpenDevice(0, &handle)); });
  EXPECT_NE(std::string::npos, log.find("kvOpenDevice Warning: sensor mode not complete\n"))
      << log;
  EXPECT_EQ(1001u, kvtest::RecordingFamily().polls);
  EXPECT_GE(clock.slept_ms(), 1000u);  // on the virtual clock
  EXPECT_EQ(KV_OK, kv3API_CloseDevice(handle));

  // A mode that completes at the third poll: no warning.
  Prepared().script.incomplete_polls = 2;
  log = kvtest::LoggedAt(0, [&] { ASSERT_EQ(KV_OK, kv3API_OpenDevice(0, &handle)); });
  EXPECT_EQ(std::string::npos, log.find("sensor mode not complete")) << log;
  EXPECT_EQ(3u, kvtest::RecordingFamily().polls);
  EXPECT_EQ(KV_OK, kv3API_CloseDevice(handle));
}

// Answers of hardware initialisation and the first mode set: 52 from either
// is success; another code of the mode set fails the open, which leaves no
// handle, no count and a released API mutex (the fixture checks that the
// context went with the close).
TEST_F(Kv3OpenSetUp, PrivilegeAnswersGoOnAndModeSetFailureIsUndone) {
  struct Case {
    int32_t hardware;
    int32_t set_mode;
    int32_t expected;
  } cases[] = {
      {KV_NOT_ENOUGH_PRIVILEGES, KV_OK, KV_OK},
      {KV_OK, KV_NOT_ENOUGH_PRIVILEGES, KV_OK},
      {KV_OK, 12, 12},
  };
  Prepared().family = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.hardware << " " << c.set_mode);
    Prepared().answer = c.hardware;
    Prepared().script.set_mode_answer = c.set_mode;
    ZTDEVICEHANDLE* handle = nullptr;
    EXPECT_EQ(c.expected, kv3API_OpenDevice(0, &handle));
    if (c.expected != KV_OK) {
      EXPECT_EQ(kZtInvalidHandle, handle);
      EXPECT_EQ(0u, kv3API_OpenCount);
      continue;
    }
    EXPECT_EQ(1u, kvtest::RecordingFamily().polls);  // the wait ran
    EXPECT_EQ(KV_OK, kv3API_CloseDevice(handle));
  }
}

TEST_F(Kv3OpenSetUp, UnknownModelIdIsRefusedWith21) {
  ztSetProductTables(nullptr);  // no row: model id 0
  ZTDEVICEHANDLE* handle = nullptr;
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, kv3API_OpenDevice(0, &handle));
  EXPECT_EQ(kZtInvalidHandle, handle);
  EXPECT_EQ(0u, kv3API_OpenCount);
  ztSetProductTables(&tables_);
}

TEST_F(Kv3OpenSetUp, SecondOpenSharesTheStateAndCloseCountsDown) {
  Prepared().family = 3;
  ZTDEVICEHANDLE* first = nullptr;
  ASSERT_EQ(KV_OK, kv3API_OpenDevice(0, &first));
  EXPECT_TRUE(fake_usb::ShmExists(camera_));
  kv3API_State* state = kv3API_GetState(first);
  ASSERT_NE(nullptr, state);
  EXPECT_EQ(1u, state->OpenCount);
  EXPECT_EQ(kSerial, state->SerialNumber);
  EXPECT_NE(nullptr, kv3API_GetApiMutex(state));
  const uint8_t* bitmap = state->Bitmap;
  for (uint32_t offset : {8u, 12u, 16u, 32u}) {
    uint32_t word = 0;
    std::memcpy(&word, bitmap + offset, 4);
    EXPECT_EQ(1u, word) << offset;
  }
  // 51 while a camera is open.
  const int32_t off = 0;
  EXPECT_EQ(KV_CHANGE_REFUSED_WHILE_OPEN,
            kv3API_SetParam(nullptr, "new_process_chain_enable", &off, 4, 0));

  state->Exposure = 1234;
  ZTDEVICEHANDLE* second = nullptr;
  ASSERT_EQ(KV_OK, kv3API_OpenDevice(0, &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(2u, state->OpenCount);
  EXPECT_EQ(1234u, state->Exposure);
  EXPECT_EQ(1u, kvtest::RecordingFamily().set_modes.size());  // set up once
  EXPECT_EQ(2u, kv3API_OpenCount);

  EXPECT_EQ(KV_OK, kv3API_CloseDevice(second));
  EXPECT_EQ(1u, state->OpenCount);
  EXPECT_NE(nullptr, kv3API_GetApiMutex(state));
  EXPECT_EQ(KV_OK, kv3API_CloseDevice(first));
}

TEST(Kv3SetUp, FieldBuffersByFamily) {
  struct Case {
    uint32_t family;
    uint32_t packet_size;
    uint32_t width, height;  // region and mode descriptor
    uint8_t output_depth;
    uint32_t count, stored, transfer, acq;
  } cases[] = {
      // family 1: four buffers, sizes from the packet size.
      {1, 512, 640, 480, 8, 4, 4, 51200, 512000},
      // family 2: 33554432 / ((6291456 / 131072 + 1) * 131072) = 5 -> 4.
      {2, 512, 2048, 1536, 12, 4, 4, 131072, 33554432},
      // family 5: 132120576 / ((50000000 / 1048576 + 1) * 1048576) = 2.
      {5, 1024, 5000, 5000, 12, 2, 2, 1048576, 132120576},
      // no packet size: zero divisor, count 0.
      {6, 0, 640, 480, 8, 0, 0, 0, 0},
      // other families keep their count and the default buffer size.
      {0, 512, 640, 480, 8, 7, 7, 0, 53248000},
      // A packet size whose products pass 32 bits: the sizes are held at
      // the largest 32-bit value, not wrapped.
      {5, 65536, 5000, 5000, 12, 4, 4, 67108864, 0xFFFFFFFFu},
      {1, 0x01000000, 640, 480, 8, 4, 4, 1677721600, 0xFFFFFFFFu},
      // A frame of 2^32 bytes fits none of the 33554432 buffer bytes.
      {2, 512, 65536, 32768, 12, 0, 0, 131072, 33554432},
      {6, 1024, 0xFFFFFFFFu, 0xFFFFFFFFu, 12, 0, 0, 1048576, 132120576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    auto state = std::make_unique<kv3API_State>();
    std::memset(state.get(), 0, sizeof(*state));
    state->Family = c.family;
    state->Width = state->ModeDescriptor[0] = c.width;
    state->Height = state->ModeDescriptor[1] = c.height;
    state->OutputBitDepth = c.output_depth;
    state->FieldBufferCount = 7;
    EXPECT_EQ(c.count, kv3API_DefaultFieldBuffers(state.get(), c.packet_size));
    EXPECT_EQ(c.stored, state->FieldBufferCount);
    EXPECT_EQ(c.transfer, state->TransferSize);
    EXPECT_EQ(c.acq, state->AcqBufferSize);
  }
}

TEST_F(Kv3OpenSetUp, HdrDefaultsByModelId) {
  struct Case {
    uint32_t model_id;
    uint32_t supported;
    uint8_t kneepoints;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
  } cases[] = {
      {51, 1, 1, {{1076, 1}, {1074, 0}, {1075, 60}, {1071, 0}, {1072, 80}, {1070, 0}}},
      {73, 1, 2, {{1076, 2}, {1074, 40}, {1075, 60}, {1071, 60}, {1072, 80}, {1070, 0}}},
      {49, 0, 0, {}},
  };
  ZTDEVICEHANDLE* handle = nullptr;
  ASSERT_EQ(KV_OK, kv3API_OpenDevice(0, &handle));
  kv3API_State* state = kv3API_GetState(handle);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model_id);
    kvtest::RecordingFamily().extension_writes.clear();
    state->ModelId = c.model_id;
    state->HdrSupported = 7;
    state->HdrMaxKneepoints = 7;
    kv3API_SetUpHdrDefaults(handle, state);
    EXPECT_EQ(c.supported, state->HdrSupported);
    EXPECT_EQ(c.kneepoints, state->HdrMaxKneepoints);
    EXPECT_EQ(c.writes, kvtest::RecordingFamily().extension_writes);
  }
  EXPECT_EQ(KV_OK, kv3API_CloseDevice(handle));
}

TEST(Kv3State, TypeNamesAndOutputRules) {
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {{0, "1394"}, {1, "1394"}, {2, "USB2.0"}, {3, "TORRIVA"},
               {4, "unknown"}, {5, "USB3.0"}, {6, "USB3.0"}, {99, "unknown"}};
  for (const Case& c : cases) {
    char text[16] = {};
    uint32_t size = sizeof(text);
    uint32_t type = kvTypeString;
    ASSERT_EQ(KV_OK, kv3API_GetDeviceTypeName(c.code, text, &size, &type));
    EXPECT_STREQ(c.text, text);
  }
  uint32_t size = 0;
  uint32_t type = kvTypeInteger;
  EXPECT_EQ(KV_OK, kv3API_GetDeviceTypeName(2, nullptr, &size, &type));
  EXPECT_EQ(4096u, size);

  auto state = std::make_unique<kv3API_State>();
  std::memset(state.get(), 0, sizeof(*state));
  state->OutputBitDepth = 8;
  EXPECT_EQ(1u, kv3API_BytesPerPixel(state.get()));
  state->OutputBitDepth = 9;
  EXPECT_EQ(2u, kv3API_BytesPerPixel(state.get()));
  state->ImageFormat = KV_MONO8;
  EXPECT_FALSE(kv3API_IsRgbOutput(state.get()));
  state->IsColor = 1;
  EXPECT_TRUE(kv3API_IsRgbOutput(state.get()));
  state->ImageFormat = KV_RAW16;
  EXPECT_FALSE(kv3API_IsRgbOutput(state.get()));
  state->ImageFormat = KV_RGB16_PLANAR;
  EXPECT_TRUE(kv3API_IsRgbOutput(state.get()));
  EXPECT_EQ(1, kv3API_BlockIt(0, state.get()));
  EXPECT_EQ(0, kv3API_BlockIt(1, state.get()));  // no mutex
}

}  // namespace
}  // namespace test_kv3_open_test
