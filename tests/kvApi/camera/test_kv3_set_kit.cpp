// Trigger, output, LED and queue settings of a legacy zk camera of the kit
// (USB 3.0) with the recording test family, through the camera API's public
// entry points: the open's default input, output and LED sets reach the
// camera and succeed, sets read back, and the software trigger reaches the
// family's software-trigger entries.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "kvApi/kv3ModelGroups.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztGlobalParams.h"
#include "platform/kv_log.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/support/log_capture.h"

namespace test_kv3_set_kit_test {
namespace {

using kvtest::LegacyCameraHarness;
using kvtest::RecordingFamily;

constexpr uint32_t kZkCode = 0x4B4F4B32;  // "KOK2"
constexpr uint32_t kModelId = 49;
// The camera's model takes trigger selectors 0 to 3.
const Kv3ZkModelRow kRows[] = {{kZkCode, kKv3ZkRoiExtension}};
const Kv3ModelGroups kGroups = {kRows, 1, nullptr, 0};

ZtModeDescriptor Mode(uint32_t width, uint32_t height) {
  ZtModeDescriptor descriptor{};
  descriptor.width = width;
  descriptor.height = height;
  descriptor.bin_x = 1;
  return descriptor;
}

class Kv3SetKit : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    auto_bandwidth_ = kv3API_AutoBandwidthCalculation;
    kv3API_AutoBandwidthCalculation = 0;
    kv3API_SetModelGroups(&kGroups);
    harness_ = std::make_unique<LegacyCameraHarness>(kvtest::LegacyHarnessCamera::kKitUsb3,
                                                     kZkCode, true, /*color=*/0);
    harness_->SetModelId(kModelId);
    harness_->SetModelRows(
        {{{kZkCode, 0, 0}, "zk_CHIP.TM", 127, zk_InitFtbl, 5, kZtModelChoiceNone}});
    harness_->AddFile("zk_CHIP.TM", "-Name=kit\r\n");
    harness_->UseRecordingFamily();
    kvtest::InstallRecordingIo(harness_->family());
    RecordingFamily().descriptors = {Mode(64, 32), Mode(32, 16)};
    RecordingFamily().exposure_minimum = 10;
    RecordingFamily().exposure_maximum = 1000000;
  }
  void TearDown() override {
    harness_.reset();
    kv3API_SetModelGroups(nullptr);
    kv3API_AutoBandwidthCalculation = auto_bandwidth_;
    TraceLevel = saved_level_;
  }

  // Opens the kit camera (the only USB 3.0 device of the list).
  KVHANDLE Open() {
    uint32_t count = 0;
    if (kvGetNumberDevices(&count) != KV_OK) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      char text[4096] = {};
      if (kvGetDeviceInfoString(i, "device_type", text, sizeof(text)) != KV_OK) continue;
      if (std::string(text) != "USB3.0") continue;
      KVHANDLE handle = nullptr;
      return kvOpenDevice(i, &handle) == KV_OK ? handle : nullptr;
    }
    return nullptr;
  }

  std::string LastIoCall() {
    const std::vector<std::string>& calls = RecordingFamily().io_calls;
    return calls.empty() ? std::string() : calls.back();
  }

  std::unique_ptr<LegacyCameraHarness> harness_;
  uint8_t saved_level_ = 0;
  int32_t auto_bandwidth_ = 0;
};

TEST_F(Kv3SetKit, SignalSettingsReachTheCameraAndReadBack) {
  KVHANDLE handle = nullptr;
  const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] { handle = Open(); });
  ASSERT_NE(nullptr, handle);
  // The open's defaults: input and output 1 off, the three LEDs showing
  // acquisition, on and on; none of the sets failed.
  const std::vector<std::string> defaults = {"gpio 1 8", "gpio 1 0", "led 1 4", "led 2 8",
                                             "led 3 8"};
  EXPECT_EQ(defaults, RecordingFamily().io_calls);
  for (const char* name : {"gpi_mode", "gpo_mode", "led_selector", "led_mode"}) {
    EXPECT_EQ(std::string::npos,
              log.find(std::string("kvSetParam (") + name + ") Finished with ERROR"))
        << name << "\n" << log;
  }
  int32_t value = -1;
  ASSERT_EQ(KV_OK, kvGetParamInt(handle, "led_mode", &value));
  EXPECT_EQ(8, value);

  struct IntCase {
    const char* name;
    int32_t value;
    const char* io_call;  // the last signal call afterwards
  } cases[] = {
      {"trigger_source", 3, "led 3 8"},
      {"gpo_mode", 9, "gpio 1 12"},
      {"led_selector", 2, "gpio 1 12"},
      {"led_mode", 5, "led 2 5"},
      {"buffers_queue_size", 5, "led 2 5"},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KV_OK, kvSetParamInt(handle, c.name, c.value));
    int32_t back = -1;
    EXPECT_EQ(KV_OK, kvGetParamInt(handle, c.name, &back));
    EXPECT_EQ(c.value, back);
    EXPECT_EQ(c.io_call, LastIoCall());
  }

  // A software trigger with a value for the selectors that take one, else a
  // ping.
  ASSERT_EQ(KV_OK, kvSetParamInt(handle, "trigger_selector", 1));
  EXPECT_EQ(KV_OK, kvSetParamInt(handle, "trigger_software", 7));
  EXPECT_EQ("sw_trigger 7", LastIoCall());
  ASSERT_EQ(KV_OK, kvSetParamInt(handle, "trigger_source", 1));
  EXPECT_EQ(KV_OK, kvSetParamInt(handle, "trigger_software", 7));
  EXPECT_EQ("ping", LastIoCall());
  // The camera's model refuses selector 4.
  EXPECT_EQ(KV_NOT_SUPPORTED, kvSetParamInt(handle, "trigger_selector", 4));

  EXPECT_EQ(KV_OK, kvCloseDevice(handle));
}

}  // namespace
}  // namespace test_kv3_set_kit_test
