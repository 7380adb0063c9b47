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
#include "tests/support/kv3_kit_camera.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/support/log_capture.h"

namespace test_kv3_set_kit_test {
namespace {

using kvtest::RecordingFamily;
using kvtest::RecordingMode;

constexpr uint32_t kZkCode = 0x4B4F4B32;  // "KOK2"
// The camera's model takes trigger selectors 0 to 3.
const Kv3ZkModelRow kRows[] = {{kZkCode, kKv3ZkRoiExtension}};
const Kv3ModelGroups kGroups = {kRows, 1, nullptr, 0};

class Kv3SetKit : public ::testing::Test {
 protected:
  void SetUp() override {
    kv3API_SetModelGroups(&kGroups);
    kit_ = std::make_unique<kvtest::Kv3KitCamera>(
        kZkCode, std::vector<ZtModeDescriptor>{RecordingMode(64, 32), RecordingMode(32, 16)});
    kvtest::InstallRecordingIo(kit_->harness().family());
  }
  void TearDown() override {
    kit_.reset();
    kv3API_SetModelGroups(nullptr);
  }

  static KVHANDLE Open() { return kvtest::Kv3KitCamera::Open(); }

  std::string LastIoCall() {
    const std::vector<std::string>& calls = RecordingFamily().io_calls;
    return calls.empty() ? std::string() : calls.back();
  }

  std::unique_ptr<kvtest::Kv3KitCamera> kit_;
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
