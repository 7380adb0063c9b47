// The third-generation open of a legacy zk camera of the kit (USB 3.0) with
// the recording test family, driven through the camera API's public entry
// points: the open, parameter sets read back, the ":settable" query from
// supported-parameter rows, the close, and the open by a device-information
// text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvTypedParams.h"
#include "Layers/EAL/EAL_kv3OpenBy.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztGlobalParams.h"
#include "platform/kv_log.h"
#include "tests/support/kv3_kit_camera.h"
#include "tests/support/legacy_recording_family.h"

namespace test_kv3_open_kit_test {
namespace {

using kvtest::RecordingFamily;
using kvtest::RecordingMode;

constexpr uint32_t kZkCode = 0x4B4F4B31;  // "KOK1"
// The zk family's camera-profile read: counted.
int g_profile_reads = 0;
int32_t CountProfileRead(ZTDEVICEHANDLE*, const char*) {
  ++g_profile_reads;
  return KV_OK;
}

class Kv3OpenKit : public ::testing::Test {
 protected:
  void SetUp() override {
    kit_ = std::make_unique<kvtest::Kv3KitCamera>(
        kZkCode, std::vector<ZtModeDescriptor>{RecordingMode(64, 32), RecordingMode(32, 16), RecordingMode(64, 32),
                                                RecordingMode(32, 16)});
    kit_->harness().family().ParseProfileNFFS = CountProfileRead;
    g_profile_reads = 0;
  }
  void TearDown() override { kit_.reset(); }

  // The kit camera's place in the device list and its serial text.
  bool Find(uint32_t* index, std::string* serial) {
    if (!kvtest::Kv3KitCamera::Find(index)) return false;
    char text[4096] = {};
    if (kvGetDeviceInfoString(*index, "device_sn", text, sizeof(text)) != KV_OK) return false;
    *serial = text;
    return true;
  }

  std::unique_ptr<kvtest::Kv3KitCamera> kit_;
};

TEST_F(Kv3OpenKit, OpenSetsReadBackAndCloses) {
  kit_->harness().AddSupportedParam("exposure", 0);
  uint32_t index = 0;
  std::string serial;
  ASSERT_TRUE(Find(&index, &serial));
  KVHANDLE handle = nullptr;
  ASSERT_EQ(KV_OK, kvOpenDevice(index, &handle));
  // The open's first mode: mode 0, its whole region (set by the bandwidth
  // limit and again by the open's own mode set).
  ASSERT_FALSE(RecordingFamily().set_modes.empty());
  EXPECT_EQ(0u, RecordingFamily().set_modes.back().mode);
  EXPECT_EQ(64u, RecordingFamily().set_modes.back().width);
  EXPECT_EQ(32u, RecordingFamily().set_modes.back().height);
  // The timing profile was parsed once, by the one hardware initialisation,
  // and the camera profile applied once.
  EXPECT_EQ(1, kvtest::LegacyParseRecord().calls);
  EXPECT_EQ(1, g_profile_reads);
  // A second open of the open camera applies nothing again.
  KVHANDLE second = nullptr;
  ASSERT_EQ(KV_OK, kvOpenDevice(index, &second));
  EXPECT_EQ(1, g_profile_reads);
  EXPECT_EQ(KV_OK, kvCloseDevice(second));

  // A monochrome zk camera: 8-bit output, 10 bits for the 16-bit formats.
  int32_t value = 0;
  ASSERT_EQ(KV_OK, kvGetParamInt(handle, "output_bit_depth", &value));
  EXPECT_EQ(8, value);

  struct IntCase {
    const char* name;
    int32_t value;
  } ints[] = {{"exposure", 5000}, {"width", 32}, {"height", 16},
              {"imgdataformat", KV_MONO16}, {"limit_bandwidth", 1000}};
  for (const IntCase& c : ints) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KV_OK, kvSetParamInt(handle, c.name, c.value));
    int32_t back = -1;
    EXPECT_EQ(KV_OK, kvGetParamInt(handle, c.name, &back));
    EXPECT_EQ(c.value, back);
  }
  // The exposure reached the camera.
  ASSERT_FALSE(RecordingFamily().exposure_sets.empty());
  EXPECT_EQ(5000u, RecordingFamily().exposure_sets.back());
  EXPECT_EQ(KV_OK, kvSetParamFloat(handle, "gain", 0.0f));
  float gain = -1;
  EXPECT_EQ(KV_OK, kvGetParamFloat(handle, "gain", &gain));
  EXPECT_FLOAT_EQ(0.0f, gain);

  // ":settable" answers from the supported-parameter rows of the model.
  EXPECT_EQ(KV_OK, kvSetParamInt(handle, "exposure:settable", 1000));
  EXPECT_NE(KV_OK, kvSetParamInt(handle, "trigger_delay:settable", 0));

  EXPECT_EQ(KV_OK, kvCloseDevice(handle));
}

TEST_F(Kv3OpenKit, OpenByDeviceInformationText) {
  uint32_t index = 0;
  std::string serial;
  ASSERT_TRUE(Find(&index, &serial));
  char text[4096] = {};
  struct Case {
    uint32_t selector;
    const char* name;
  } cases[] = {{0, "device_inst_path"}, {1, "device_sn"}, {2, "device_user_id"},
               {3, "device_loc_path"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(KV_OK, kvGetDeviceInfoString(index, c.name, text, sizeof(text)));
    KVHANDLE handle = nullptr;
    ASSERT_EQ(KV_OK, kv3API_OpenDeviceBy(c.selector, text, &handle));
    EXPECT_NE(nullptr, handle);
    EXPECT_EQ(KV_OK, kvCloseDevice(handle));
  }
  KVHANDLE handle = nullptr;
  EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, kv3API_OpenDeviceBy(4, serial.c_str(), &handle));
  EXPECT_EQ(KV_INVALID_HANDLE, kv3API_OpenDeviceBy(1, "no such serial", &handle));
  EXPECT_EQ(KV_INVALID_ARG, kv3API_OpenDeviceBy(1, nullptr, &handle));
}

// The status polls of a family that polls its camera: counted.
std::atomic<int> g_status_polls{0};
int32_t CountStatusPoll(ZTDEVICEHANDLE*, _CAMERA*) {
  g_status_polls.fetch_add(1);
  return KV_OK;
}

// The zk family with a status poll, as the families that poll their camera
// (the zt line) have.
int32_t ZkWithStatusPoll(ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  const int32_t result = zk_InitFtbl(handle, camera);
  camera->camera_ftbl.PollStatus = CountStatusPoll;
  return result;
}

// A family that polls its camera's status gets the status thread at the
// hardware initialisation, and the thread holds a handle of its own on the
// camera. The close of the API's last handle still frees what the API's
// opens made (its two mutexes, the bitmap memory), and the close of a
// handle before it frees nothing the other handle uses.
TEST_F(Kv3OpenKit, CloseWithTheStatusThreadRunningFreesWhatTheOpenMade) {
  kit_->harness().SetModelRows({{{kZkCode, 0, 0}, "zk_CHIP.TM", 127, ZkWithStatusPoll,
                                 kvtest::Kv3KitCamera::kFamily, kZtModelChoiceNone}});
  g_status_polls = 0;
  uint32_t index = 0;
  std::string serial;
  ASSERT_TRUE(Find(&index, &serial));
#if defined(__SANITIZE_ADDRESS__)
  ASSERT_EQ(0, __lsan_do_recoverable_leak_check()) << "leaks before the test";
#endif
  KVHANDLE handle = nullptr;
  ASSERT_EQ(KV_OK, kvOpenDevice(index, &handle));
  KVHANDLE second = nullptr;
  ASSERT_EQ(KV_OK, kvOpenDevice(index, &second));
  // The thread polls every 100 ms of the real clock.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (g_status_polls.load() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(g_status_polls.load(), 0) << "the status thread never polled";

  EXPECT_EQ(KV_OK, kvCloseDevice(second));
  // The first handle's sets still take the API's mutex.
  EXPECT_EQ(KV_OK, kvSetParamInt(handle, "height", 16));
  EXPECT_EQ(KV_OK, kvCloseDevice(handle));
#if defined(__SANITIZE_ADDRESS__)
  // What the opens made is freed (the leak checker of AddressSanitizer sees
  // it; other builds run the opens and closes alone).
  EXPECT_EQ(0, __lsan_do_recoverable_leak_check());
#endif
}

}  // namespace
}  // namespace test_kv3_open_kit_test
