// The third-generation set of cooling and the temperature selector, HDR,
// image flips, the camera-file names and the names accepted without effect:
// their refusals and the order of them, what reaches the camera, and what
// the state keeps. Last, every name of the set chain on every family: none
// answers "not implemented" where the camera offers what it needs. The
// camera is a legacy context on the fake USB bus with the recording test
// family.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kvApi/kv3ModelGroups.h"
#include "kvApi/kv3Modes.h"
#include "kvApi/kv3SetChain.h"
#include "kvApi/kv3State.h"
#include "kvApi/kvSetParam.h"
#include "legacy/ztApi.h"
#include "legacy/ztGlobalParams.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"
#include "tests/legacy/fake_usb_camera.h"
#include "tests/support/kv3_set_camera.h"
#include "tests/support/legacy_recording_family.h"
#include "tests/support/log_capture.h"

namespace test_kv3_set_files_test {
namespace {

using kvtest::RecordingFamily;

constexpr uint32_t kFamilies[] = {0, 1, 2, 3, 5, 6};

// zk model codes by the groups the flips and the channel count tell apart.
constexpr uint32_t kFlipExtCode = 0x5A4B5231;  // flips once the camera reports them
constexpr uint32_t kFlipCode = 0x5A4B4631;     // flips always
constexpr uint32_t kOtherZkCode = 0x5A4B5A5A;  // in no group

constexpr uint32_t kFlipExt = kKv3ZkRoiExtension | kKv3ZkFlipExtension;
const std::vector<Kv3ZkModelRow> kCompleteRows = {
    {kFlipExtCode, kFlipExt | kKv3ZkChannelCount | kKv3ZkTimingLocked},
    {0x5A4B5232, kFlipExt | kKv3ZkChannelCount | kKv3ZkTimingLocked},
    {0x5A4B5233, kFlipExt | kKv3ZkChannelCount},
    {0x5A4B5234, kFlipExt},
    {0x5A4B5235, kKv3ZkRoiExtension},
    {0x5A4B5236, kKv3ZkRoiExtension},
    {0x5A4B5331, kKv3ZkStep16 | kKv3ZkSensorFeature},
    {0x5A4B5332, kKv3ZkStep16},
    {kFlipCode, kKv3ZkFlip | kKv3ZkFourTrigger},
    {0x5A4B4632, kKv3ZkFlip | kKv3ZkTriggerNoOneFour},
    {0x5A4B4633, kKv3ZkFlip | kKv3ZkTriggerNoOneFour},
};
const Kv3ModelGroups kGroups = {kCompleteRows.data(), kCompleteRows.size(), nullptr, 0};

using Writes = std::vector<std::pair<uint32_t, uint32_t>>;

// A value as the caller hands it.
struct Value {
  uint32_t type;
  std::vector<uint8_t> bytes;
};

Value Int(int32_t number) {
  Value v{kvTypeInteger, std::vector<uint8_t>(4)};
  std::memcpy(v.bytes.data(), &number, 4);
  return v;
}
Value Float(float number) {
  Value v{kvTypeFloat, std::vector<uint8_t>(4)};
  std::memcpy(v.bytes.data(), &number, 4);
  return v;
}
Value Text(const std::string& text) {
  return {kvTypeString, std::vector<uint8_t>(text.begin(), text.end())};
}
// A word of a type no reader of the names here takes.
Value Enum() { return {kvTypeEnum, std::vector<uint8_t>(4)}; }

// One camera serves the suite; each case starts from a zero state block with
// a 640 x 480 region and a fresh script.
class Kv3SetFiles : public kvtest::Kv3SetCameraSuite<0x00C0DE1F> {
 protected:

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TakeCamera());
    kv3API_SetModelGroups(&kGroups);
    new_chain_ = kv3API_NewProcessChainEnable;
    Fresh(1);
  }
  void TearDown() override {
    kv3API_NewProcessChainEnable = new_chain_;
    kv3API_SetModelGroups(nullptr);
    ReleaseCamera();
  }

  void Fresh(uint32_t family) {
    kvtest::InstallRecordingFamily(camera_);
    kvtest::InstallRecordingSettings(camera_);
    kvtest::InstallRecordingIo(camera_);
    kvtest::InstallRecordingBuffers(camera_);
    kvtest::InstallRecordingTemperature(camera_);
    ZeroStateWithMode(640, 480);
    state_->Family = family;
    state_->Exposure = 1000;
  }

  int32_t Set(const char* name, const Value& value) {
    return kvSetParam_internal(handle_, name, value.bytes.data(),
                               static_cast<uint32_t>(value.bytes.size()), value.type);
  }

  // The extension writes of the set (without the direct-update switch-off
  // every set starts with).
  static Writes ExtensionWrites() {
    Writes writes;
    for (const auto& write : RecordingFamily().extension_writes) {
      if (write != std::pair<uint32_t, uint32_t>{1100, 0}) writes.push_back(write);
    }
    return writes;
  }

  int32_t new_chain_ = 1;
};

// ---------------------------------------------------------------------------
// Cooling and temperature.

TEST_F(Kv3SetFiles, CoolingTakesTheKeptTargetAndKeepsWhatTheCameraTook) {
  struct Case {
    const char* name;
    uint32_t family;
    Value value;
    int32_t camera_answer;
    int32_t code;
    std::vector<std::pair<int32_t, float>> sets;  // (on, target) reaching the camera
    uint32_t cooling;                              // kept afterwards
    float target;
  } cases[] = {
      // Families without a cooler refuse before the value is read.
      {"cooling", 0, Text("x"), 0, KV_NOT_SUPPORTED_PARAM, {}, 0, 12.5f},
      {"cooling", 2, Int(1), 0, KV_NOT_SUPPORTED_PARAM, {}, 0, 12.5f},
      {"target_temp", 3, Text("x"), 0, KV_NOT_SUPPORTED_PARAM, {}, 0, 12.5f},
      {"device_temperature_ctrl_mode", 5, Int(1), 0, KV_NOT_SUPPORTED_PARAM, {}, 0, 12.5f},
      // Above 1 as unsigned: -1 too.
      {"cooling", 1, Int(2), 0, KV_WRONG_PARAM_VALUE, {}, 0, 12.5f},
      {"cooling", 6, Int(-1), 0, KV_WRONG_PARAM_VALUE, {}, 0, 12.5f},
      {"cooling", 1, Int(1), 0, KV_OK, {{1, 12.5f}}, 1, 12.5f},
      {"device_temperature_ctrl_mode", 6, Int(1), 0, KV_OK, {{1, 12.5f}}, 1, 12.5f},
      {"cooling", 1, Int(1), 40, 40, {{1, 12.5f}}, 0, 12.5f},
      {"target_temp", 6, Float(-5.25f), 0, KV_OK, {{0, -5.25f}}, 0, -5.25f},
      {"target_temp", 1, Text("7.5"), 40, 40, {{0, 7.5f}}, 0, 12.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " family " + std::to_string(c.family));
    Fresh(c.family);
    state_->TargetTemperature = 12.5f;
    RecordingFamily().cooling_answer = c.camera_answer;
    EXPECT_EQ(c.code, Set(c.name, c.value));
    EXPECT_EQ(c.sets, RecordingFamily().cooling_sets);
    EXPECT_EQ(c.cooling, state_->Cooling);
    EXPECT_EQ(c.target, state_->TargetTemperature);
  }
  // The target goes out with the cooling kept on.
  Fresh(1);
  state_->Cooling = 1;
  EXPECT_EQ(KV_OK, Set("target_temp", Float(3)));
  EXPECT_EQ((std::vector<std::pair<int32_t, float>>{{1, 3.0f}}), RecordingFamily().cooling_sets);
}

TEST_F(Kv3SetFiles, TheTemperatureSelectorSamplesItsSource) {
  struct Case {
    int32_t selector;
    int32_t answer;
    int32_t code;
    uint32_t kept_selector;
    float kept_reading;
  } cases[] = {
      {0, 0, KV_OK, 0, 31.0f},  // the sensor's raw reading
      {1, 0, KV_OK, 1, 32.0f},  // the sensor temperature
      {2, 0, KV_OK, 2, 34.0f},  // the second value of the extended read
      {5, 0, KV_NOT_SUPPORTED, 9, -1.0f},
      {-1, 0, KV_NOT_SUPPORTED, 9, -1.0f},
      {1, 40, 40, 9, -1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    Fresh(6);
    RecordingFamily().sensor_temperature_raw = 31;
    RecordingFamily().sensor_temperature = 32;
    RecordingFamily().temperature_ex[0] = 33;
    RecordingFamily().temperature_ex[1] = 34;
    RecordingFamily().temperature_answer = c.answer;
    state_->TemperatureSelector = 9;
    state_->LastTemperature = -1;
    EXPECT_EQ(c.code, Set("temp_selector", Int(c.selector)));
    EXPECT_EQ(c.kept_selector, state_->TemperatureSelector);
    EXPECT_EQ(c.kept_reading, state_->LastTemperature);
  }
  Fresh(0);
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    EXPECT_EQ(KV_NOT_SUPPORTED, Set("temp_selector", Int(3)));
  });
  EXPECT_NE(std::string::npos, log.find("kvGetParam unsupported temperature selector")) << log;
}

// ---------------------------------------------------------------------------
// HDR.

TEST_F(Kv3SetFiles, HdrNamesNeedHdrBeforeTheValueIsRead) {
  for (const char* name : {"hdr", "hdr_kneepoint_count", "hdr_t1", "hdr_t2", "hdr_kneepoint1",
                           "hdr_kneepoint2"}) {
    SCOPED_TRACE(name);
    Fresh(5);
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Set(name, Enum()));
    EXPECT_EQ(KV_NOT_SUPPORTED_PARAM, Set(name, Int(0)));
    EXPECT_TRUE(ExtensionWrites().empty());
    EXPECT_TRUE(RecordingFamily().set_modes.empty());
  }
}

TEST_F(Kv3SetFiles, HdrValuesStayInsideTheirPairAndSetTheModeAgain) {
  struct Case {
    const char* name;
    int32_t value;
    uint32_t kneepoints;  // extension 1076
    uint32_t lower;       // the pair's first value (1071 or 1074)
    uint32_t upper;       // the pair's second value (1072 or 1075)
    int32_t code;
    Writes writes;
  } cases[] = {
      {"hdr", 1, 2, 0, 0, KV_OK, {{1070, 1}}},
      {"hdr", 2, 2, 0, 0, KV_WRONG_PARAM_VALUE, {}},
      {"hdr", -1, 2, 0, 0, KV_WRONG_PARAM_VALUE, {}},
      // One kneepoint: the first values must be 0.
      {"hdr_t1", 10, 1, 0, 80, KV_WRONG_PARAM_VALUE, {}},
      {"hdr_t1", 0, 1, 0, 80, KV_OK, {{1071, 0}}},
      {"hdr_kneepoint1", 5, 1, 0, 60, KV_WRONG_PARAM_VALUE, {}},
      // Two kneepoints: between 0 and the second value.
      {"hdr_t1", 10, 2, 0, 80, KV_OK, {{1071, 10}}},
      {"hdr_t1", 80, 2, 0, 80, KV_OK, {{1071, 80}}},
      {"hdr_t1", 81, 2, 0, 80, KV_WRONG_PARAM_VALUE, {}},
      {"hdr_t1", -1, 2, 0, 80, KV_WRONG_PARAM_VALUE, {}},
      {"hdr_kneepoint1", 60, 2, 0, 60, KV_OK, {{1074, 60}}},
      {"hdr_kneepoint1", 61, 2, 0, 60, KV_WRONG_PARAM_VALUE, {}},
      // The second values: between the first and 100.
      {"hdr_t2", 30, 2, 30, 0, KV_OK, {{1072, 30}}},
      {"hdr_t2", 29, 2, 30, 0, KV_WRONG_PARAM_VALUE, {}},
      {"hdr_t2", 100, 2, 30, 0, KV_OK, {{1072, 100}}},
      {"hdr_t2", 101, 2, 30, 0, KV_WRONG_PARAM_VALUE, {}},
      {"hdr_kneepoint2", 40, 1, 40, 0, KV_OK, {{1075, 40}}},
      {"hdr_kneepoint2", 39, 1, 40, 0, KV_WRONG_PARAM_VALUE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value) + " with " +
                 std::to_string(c.kneepoints) + " kneepoints");
    Fresh(5);
    state_->HdrSupported = 1;
    state_->HdrMaxKneepoints = 2;
    const bool thresholds = std::strstr(c.name, "_t") != nullptr;
    RecordingFamily().extensions = {{1076, c.kneepoints},
                                    {thresholds ? 1071u : 1074u, c.lower},
                                    {thresholds ? 1072u : 1075u, c.upper}};
    // The exposure the camera reports after a mode set.
    ztSettingsStateOf(camera_)->exposure = 1234;
    EXPECT_EQ(c.code, Set(c.name, Int(c.value)));
    EXPECT_EQ(c.writes, ExtensionWrites());
    // Each change sets the mode again and takes its exposure.
    EXPECT_EQ(c.code == KV_OK ? 1u : 0u, RecordingFamily().set_modes.size());
    EXPECT_EQ(c.code == KV_OK ? 1234u : 1000u, state_->Exposure);
  }
}

TEST_F(Kv3SetFiles, HdrCameraFailuresAreAnswered) {
  // The kneepoint count is read before the value: its failure comes first.
  Fresh(5);
  state_->HdrSupported = 1;
  RecordingFamily().failing_reads = {1076};
  EXPECT_EQ(12, Set("hdr_t1", Enum()));
  Fresh(5);
  state_->HdrSupported = 1;
  RecordingFamily().extensions[1076] = 1;
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, Set("hdr_kneepoint1", Enum()));
  // The pair's other value.
  Fresh(5);
  state_->HdrSupported = 1;
  RecordingFamily().failing_reads = {1074};
  EXPECT_EQ(12, Set("hdr_kneepoint2", Int(50)));
  // A mode set that fails.
  Fresh(5);
  state_->HdrSupported = 1;
  RecordingFamily().set_mode_answer = 40;
  EXPECT_EQ(40, Set("hdr", Int(1)));
  EXPECT_EQ((Writes{{1070, 1}}), ExtensionWrites());
}

TEST_F(Kv3SetFiles, TheKneepointCountWritesItsDefaults) {
  // A model of one kneepoint and one of two.
  uint32_t two_kneepoints = 0;
  for (uint32_t id = 1; id < 1000 && two_kneepoints == 0; ++id) {
    if (id != 51 && id != 52 && kv3API_IsGroupG(id)) two_kneepoints = id;
  }
  ASSERT_NE(0u, two_kneepoints);
  struct Case {
    uint32_t model_id;
    uint8_t maximum;
    int32_t value;
    int32_t code;
    Writes writes;
  } cases[] = {
      {51, 1, 0, KV_WRONG_PARAM_VALUE, {}},
      {51, 1, 2, KV_WRONG_PARAM_VALUE, {}},
      {51, 1, 1, KV_OK, {{1076, 1}, {1076, 1}, {1074, 0}, {1075, 60}, {1071, 0}, {1072, 80}}},
      {two_kneepoints, 2, 3, KV_WRONG_PARAM_VALUE, {}},
      {two_kneepoints, 2, 2, KV_OK, {{1076, 2}, {1076, 2}, {1074, 40}, {1075, 60}, {1071, 60},
                                     {1072, 80}}},
      // The defaults row follows the count asked for, not the model.
      {two_kneepoints, 2, 1, KV_OK, {{1076, 1}, {1076, 1}, {1074, 0}, {1075, 60}, {1071, 0},
                                     {1072, 80}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.model_id) + " count " + std::to_string(c.value));
    Fresh(5);
    state_->ModelId = c.model_id;
    state_->HdrSupported = 1;
    state_->HdrMaxKneepoints = c.maximum;
    EXPECT_EQ(c.code, Set("hdr_kneepoint_count", Int(c.value)));
    EXPECT_EQ(c.writes, ExtensionWrites());
    EXPECT_EQ(c.code == KV_OK ? 1u : 0u, RecordingFamily().set_modes.size());
  }
}

// ---------------------------------------------------------------------------
// Flips.

TEST_F(Kv3SetFiles, FlipsActOnlyOnTheZkModelsThatHaveThem) {
  struct Case {
    const char* name;
    uint32_t family;
    uint32_t model;
    bool new_chain;
    bool supported;  // extension 1403
    Value value;
    int32_t code;
    Writes writes;
  } cases[] = {
      {"horizontal_flip", 5, kFlipExtCode, true, true, Int(1), KV_OK, {{1014, 1}}},
      {"vertical_flip", 5, kFlipExtCode, true, true, Int(1), KV_OK, {{1013, 1}}},
      {"vertical_flip", 5, kFlipCode, true, false, Int(0), KV_OK, {{1013, 0}}},
      // The four models that need the camera's word for it.
      {"horizontal_flip", 5, kFlipExtCode, true, false, Int(1), KV_NOT_IMPLEMENTED, {}},
      {"horizontal_flip", 5, kOtherZkCode, true, true, Int(1), KV_NOT_SUPPORTED_PARAM, {}},
      {"horizontal_flip", 5, kFlipCode, false, true, Int(1), KV_NOT_SUPPORTED_PARAM, {}},
      {"vertical_flip", 6, kFlipCode, true, true, Int(1), KV_NOT_SUPPORTED_PARAM, {}},
      {"vertical_flip", 0, kFlipCode, true, true, Int(1), KV_NOT_SUPPORTED_PARAM, {}},
      // Integers of type 0 only, also where flips do not act.
      {"horizontal_flip", 5, kFlipCode, true, true, Float(1), KV_WRONG_PARAM_TYPE, {}},
      {"vertical_flip", 0, kFlipCode, true, true, Text("1"), KV_WRONG_PARAM_TYPE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " family " + std::to_string(c.family) + " model " +
                 std::to_string(c.model));
    Fresh(c.family);
    state_->ModelCode = c.model;
    kv3API_NewProcessChainEnable = c.new_chain ? 1 : 0;
    if (c.supported) RecordingFamily().extensions[1403] = 1;
    EXPECT_EQ(c.code, Set(c.name, c.value));
    EXPECT_EQ(c.writes, ExtensionWrites());
    EXPECT_EQ(c.code == KV_OK ? 1u : 0u, RecordingFamily().set_modes.size());
  }
}

// ---------------------------------------------------------------------------
// Camera files: the refusals that come before the flash is touched.

TEST_F(Kv3SetFiles, CameraFileNamesRefuseInTheirOrder) {
  struct Case {
    const char* name;
    uint32_t family;
    const char* kept;  // the camera-file name before the set
    Value value;
    int32_t code;
  } cases[] = {
      // The type first, then the kept name, then the family.
      {"write_file_ffs", 0, "", Int(1), KV_WRONG_PARAM_TYPE},
      {"write_file_ffs", 0, "", Text("data"), KV_INVALID_FFS_FILE_NAME},
      {"write_file_ffs", 5, "", Text("data"), KV_INVALID_FFS_FILE_NAME},
      {"write_file_ffs", 3, "a.bin", Text("data"), KV_NOT_SUPPORTED_PARAM},
      {"ffs_file_name", 0, "", Int(1), KV_WRONG_PARAM_TYPE},
      {"ffs_file_name", 2, "", Text("a.bin"), KV_NOT_SUPPORTED_PARAM},
      {"ffs_file_name", 6, "a.bin", Text(std::string(4097, 'n')), KV_WRONG_PARAM_SIZE},
      {"ffs_file_id", 0, "", Int(0), KV_NOT_SUPPORTED_PARAM},
      {"ffs_file_id", 3, "", Text("zero"), KV_WRONG_PARAM_VALUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " family " + std::to_string(c.family));
    Fresh(c.family);
    std::strcpy(state_->FileBuffer, c.kept);
    EXPECT_EQ(c.code, Set(c.name, c.value));
    EXPECT_STREQ(c.kept, state_->FileBuffer);
  }
}

TEST_F(Kv3SetFiles, TheCameraFileNameIsKeptTerminatedWithinItsField) {
  Fresh(5);
  std::memset(state_->FileBuffer, 'z', sizeof(state_->FileBuffer));
  state_->FileIndex = 7;
  // A text of the field's full size keeps room for its terminator.
  std::string full(kV3NameSize, 'q');
  EXPECT_EQ(KV_OK, Set("ffs_file_name", Text(full)));
  EXPECT_EQ(kV3NameSize - 1, strnlen(state_->FileBuffer, kV3NameSize));
  // A shorter name clears what the longer left; the id stays where no file
  // of the name exists.
  EXPECT_EQ(KV_OK, Set("ffs_file_name", Text("b.txt")));
  EXPECT_STREQ("b.txt", state_->FileBuffer);
  for (size_t i = 5; i < kV3NameSize; ++i) ASSERT_EQ('\0', state_->FileBuffer[i]) << i;
  EXPECT_EQ(7u, state_->FileIndex);
}

// ---------------------------------------------------------------------------
// Names accepted without effect, and the name no set knows.

TEST_F(Kv3SetFiles, InertNamesAnswerWithoutTouchingTheCamera) {
  struct Case {
    const char* name;
    uint32_t family;
    uint32_t model;
    Value value;
    int32_t code;
  } cases[] = {
      {"image_black_level", 0, 0, Enum(), KV_OK},
      {"image_black_level", 5, 0, Text("anything"), KV_OK},
      {"acquisition_status_selector", 3, 0, Int(0), KV_OK},
      {"acquisition_status_selector", 3, 0, Int(1), KV_WRONG_PARAM_VALUE},
      {"acquisition_status_selector", 3, 0, Int(-1), KV_OK},
      {"acquisition_status_selector", 3, 0, Float(0), KV_WRONG_PARAM_TYPE},
      {"sensor_output_channel_count", 5, kFlipExtCode, Enum(), KV_OK},
      {"sensor_output_channel_count", 5, kFlipCode, Int(1), KV_NOT_SUPPORTED_PARAM},
      {"sensor_output_channel_count", 6, kFlipExtCode, Int(1), KV_NOT_SUPPORTED_PARAM},
      {"ffs_access_key", 5, 0, Int(1), KV_UNKNOWN_PARAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " family " + std::to_string(c.family));
    Fresh(c.family);
    state_->ModelCode = c.model;
    EXPECT_EQ(c.code, Set(c.name, c.value));
    EXPECT_TRUE(ExtensionWrites().empty());
    EXPECT_TRUE(RecordingFamily().set_modes.empty());
  }
  EXPECT_EQ(nullptr, kv3API_FindSetRow("ffs_access_key"));
}

// ---------------------------------------------------------------------------
// Every name of the chain on every family: with the camera reporting the
// extensions the look-up table (1345) and the flips (1403) need, no name
// answers "not implemented", whatever the value's type.

TEST_F(Kv3SetFiles, EveryNameAnswersThroughItsOwnRow) {
  size_t count = 0;
  const Kv3SetRow* chain = kv3API_SetChain(&count);
  ASSERT_GT(count, 0u);
  const Value values[] = {Int(0), Float(0), Text("0")};
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    for (size_t i = 0; i < count; ++i) {
      const char* name = chain[i].name;
      if (chain[i].effect == Kv3Effect::kHandler) {
        ASSERT_NE(nullptr, chain[i].handler) << name;
      }
      for (uint32_t family : kFamilies) {
        for (const Value& value : values) {
          Fresh(family);
          state_->ModelCode = family == 5 ? kFlipExtCode : 0;
          state_->HdrSupported = 1;
          state_->HdrMaxKneepoints = 2;
          RecordingFamily().extensions = {{1345, 1}, {1403, 1}};
          EXPECT_NE(KV_NOT_IMPLEMENTED, Set(name, value))
              << name << " family " << family << " type " << value.type;
        }
      }
    }
  });
}

}  // namespace
}  // namespace test_kv3_set_files_test
