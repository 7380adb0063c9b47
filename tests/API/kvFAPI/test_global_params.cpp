// Global parameters set with a null handle.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/01_top/kvfapi_GlobalParams.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "kvApi/kvGetParam.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/fake_enumerators.h"

namespace {

// Checks parameters that are set by name without a camera handle. Each set goes through
// SetParamWithZeroHandle, and its effect is looked up in the trace level, the extended-feature
// globals, or the fake tree and the two variables that the fixture installs as global targets.
// Where the third-generation API has its own copy, kv3API_GetParam with a null handle reads it
// back for comparison. All this state outlives a single test, so the fixture saves or resets it
// around each one.
class GlobalParams : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_trace_ = GetTraceLevel();
    targets_ = {tree_.root, &auto_bandwidth_, &proc_threads_};
    // targets_ holds addresses of fixture members, so the previous targets must be back in place
    // before the fixture is destroyed.
    previous_targets_ = kvFAPI_SetGlobalTargets(&targets_);
    global_ext_feature_selector = 1;
    call_log_enabled = false;
  }
  void TearDown() override {
    kvFAPI_SetGlobalTargets(previous_targets_);
    SetTraceLevel(saved_trace_);
    global_ext_feature_selector = 1;
    call_log_enabled = false;
    // Restore the third-generation API's copies.
    Set("proc_num_threads", 8);
    // These sets run after the targets were switched back, so they no longer go through the
    // fixture's tree and variables.
    Set("cam_sensor_init_disabled", 0);
    Set("auto_bandwidth_calculation", 1);
  }
  static int32_t Set(const char* name, int32_t value) {
    return SetParamWithZeroHandle(name, &value, sizeof(value), kvTypeInteger);
  }
  static int32_t GlobalValue(const char* name) {
    // Starts at -1, which no test here expects, so a read that leaves it untouched cannot pass for
    // a stored 0.
    int32_t value = -1;
    uint32_t size = sizeof(value);
    uint32_t type = kvTypeInteger;
    EXPECT_EQ(KV_OK, kv3API_GetParam(nullptr, name, &value, &size, &type)) << name;
    return value;
  }
  uint8_t saved_trace_ = 2;
  fake_eal::Tree tree_;
  bool auto_bandwidth_ = true;
  int32_t proc_threads_ = 4;
  kvFAPI_GlobalTargets targets_{};
  const kvFAPI_GlobalTargets* previous_targets_ = nullptr;
};

TEST_F(GlobalParams, DebugLevelSetsTheLowByteOfTheTraceLevel) {
  ASSERT_EQ(KV_OK, Set("debug_level", 3));
  EXPECT_EQ(3, GetTraceLevel());
  // 300 is 0x12C; its low byte 0x2C is 44, and the call still succeeds.
  ASSERT_EQ(KV_OK, Set("debug_level", 300));
  EXPECT_EQ(44, GetTraceLevel());
  // Any value type that converts to an integer.
  const float level = 4.7f;
  // The fraction is cut off, not rounded: 4.7 gives 4.
  ASSERT_EQ(KV_OK, SetParamWithZeroHandle("debug_level", &level, 4, kvTypeFloat));
  EXPECT_EQ(4, GetTraceLevel());
  // The size of 1 counts the digit without its terminating zero.
  ASSERT_EQ(KV_OK, SetParamWithZeroHandle("debug_level", "2", 1, kvTypeString));
  EXPECT_EQ(2, GetTraceLevel());
  // The third-generation API reads the same level.
  EXPECT_EQ(2, GlobalValue("debug_level"));
}

TEST_F(GlobalParams, ExtendedSelectorsAndTheCallLogSwitch) {
  // Nothing selected yet (selector 1).
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, Set("ext_feature", 1));
  EXPECT_FALSE(call_log_enabled);

  ASSERT_EQ(KV_OK, Set("ext_feature_selector", 23));
  ASSERT_EQ(KV_OK, Set("ext_feature", 1));
  EXPECT_TRUE(call_log_enabled);
  // An unsupported selector leaves the previous one in force.
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, Set("ext_feature_selector", 14));
  EXPECT_EQ(23, global_ext_feature_selector);
  // Switching the log off through ext_feature works only because selector 23 survived the refused
  // 14.
  ASSERT_EQ(KV_OK, Set("ext_feature", 0));
  EXPECT_FALSE(call_log_enabled);

  // ext_feature acts on whatever was selected last, so each selector has to precede its value. The
  // 5 shows that values other than 0 and 1 are accepted here.
  ASSERT_EQ(KV_OK, Set("ext_feature_selector", 13));
  ASSERT_EQ(KV_OK, Set("ext_feature", 0));
  ASSERT_EQ(KV_OK, Set("ext_feature_selector", 15));
  ASSERT_EQ(KV_OK, Set("ext_feature", 5));
  ASSERT_EQ(KV_OK, Set("ext_feature_selector", 16));
  ASSERT_EQ(KV_OK, Set("ext_feature", 1));
  for (int i = 0; i < fake_eal::Tree::kCount; ++i) {
    EXPECT_FALSE(tree_.all(i)->pcie_ioctl_lock()) << i;
    EXPECT_TRUE(tree_.all(i)->tolerate_checksum()) << i;
    EXPECT_TRUE(tree_.all(i)->tolerate_frame_buffer()) << i;
  }
  // The nonzero values written under the other selectors did not reach the call log.
  EXPECT_FALSE(call_log_enabled);
}

TEST_F(GlobalParams, TreeAndRootSettings) {
  // 0x123 needs more than one byte, so a count cut down to 0x23 would be noticed.
  ASSERT_EQ(KV_OK, Set("cam_simulators_count", 0x123));
  ASSERT_EQ(KV_OK, Set("cam_sensor_init_disabled", 1));
  for (int i = 0; i < fake_eal::Tree::kCount; ++i) {
    EXPECT_EQ(0x123, tree_.all(i)->simulators()) << i;
    EXPECT_TRUE(tree_.all(i)->sensor_init_disabled()) << i;
  }
  EXPECT_EQ(1, GlobalValue("cam_sensor_init_disabled"));

  ASSERT_EQ(KV_OK, Set("auto_bandwidth_calculation", 0));
  EXPECT_FALSE(auto_bandwidth_);
  EXPECT_EQ(0, GlobalValue("auto_bandwidth_calculation"));

  ASSERT_EQ(KV_OK, Set("proc_num_threads", 3));
  EXPECT_EQ(3, proc_threads_);
  EXPECT_EQ(3, GlobalValue("proc_num_threads"));

  EXPECT_EQ(KV_OK, Set("proc_engine", 5));
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, Set("new_process_chain_enable", 2));
  EXPECT_EQ(KV_WRONG_PARAM_VALUE, Set("cam_enum_golden_enabled", 2));
}

TEST_F(GlobalParams, AValueTheThirdGenerationApiRefusesIsNotKeptByTheTopLayer) {
  // 3 and 0 differ from the fixture's initial 4 and true, so a fall back to those would show up in
  // the checks below.
  ASSERT_EQ(KV_OK, Set("proc_num_threads", 3));
  ASSERT_EQ(KV_OK, Set("auto_bandwidth_calculation", 0));
  ASSERT_EQ(KV_OK, Set("cam_sensor_init_disabled", 0));
  const struct {
    const char* name;
    int32_t value;
    int32_t result;
  } rows[] = {
      {"proc_num_threads", 12, KV_WRONG_PARAM_VALUE},
      {"proc_num_threads", 0, KV_INVALID_ARG},
      {"auto_bandwidth_calculation", 2, KV_WRONG_PARAM_VALUE},
      {"cam_sensor_init_disabled", 2, KV_WRONG_PARAM_VALUE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + std::to_string(row.value));
    // Nothing is reset between rows, and every row checks all three settings, so a refused value
    // that leaks into another setting is caught too.
    EXPECT_EQ(row.result, Set(row.name, row.value));
    // Both copies keep what they had: the next camera opens with the
    // setting the failed call did not change.
    EXPECT_EQ(3, proc_threads_);
    EXPECT_EQ(3, GlobalValue("proc_num_threads"));
    EXPECT_FALSE(auto_bandwidth_);
    EXPECT_EQ(0, GlobalValue("auto_bandwidth_calculation"));
    for (int i = 0; i < fake_eal::Tree::kCount; ++i) {
      EXPECT_FALSE(tree_.all(i)->sensor_init_disabled()) << i;
    }
    EXPECT_EQ(0, GlobalValue("cam_sensor_init_disabled"));
  }
}

TEST_F(GlobalParams, UnknownNamesAndBadArguments) {
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, Set("exposure", 1));
  // A suffix on a known name makes it unknown.
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, Set("debug_level:min", 1));
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, Set("", 1));
  const int32_t one = 1;
  EXPECT_EQ(KV_INVALID_ARG, SetParamWithZeroHandle(nullptr, &one, 4, kvTypeInteger));
  EXPECT_EQ(KV_INVALID_ARG, SetParamWithZeroHandle("debug_level", nullptr, 4, kvTypeInteger));
  // The value must convert to an integer first.
  const uint8_t level = GetTraceLevel();
  // Two bytes are too few for an int32_t; the next call has the right size but a refused type.
  EXPECT_EQ(KV_WRONG_PARAM_SIZE, SetParamWithZeroHandle("debug_level", &one, 2, kvTypeInteger));
  EXPECT_EQ(KV_WRONG_PARAM_TYPE, SetParamWithZeroHandle("debug_level", &one, 4, kvTypeBoolean));
  EXPECT_EQ(level, GetTraceLevel());
}

// With null targets the sets still return KV_OK. There is no fixture here, so the test restores
// the selector and targets itself; EXPECT, unlike ASSERT, lets it reach those lines after a
// failure.
TEST(GlobalParamsWithoutRoot, SettingsStillAnswer) {
  const kvFAPI_GlobalTargets* previous = kvFAPI_SetGlobalTargets(nullptr);
  int32_t count = 2;
  EXPECT_EQ(KV_OK, SetParamWithZeroHandle("cam_simulators_count", &count, 4, kvTypeInteger));
  global_ext_feature_selector = 13;
  EXPECT_EQ(KV_OK, HandleGlobalExtendedFeatureValue(1));
  global_ext_feature_selector = 1;
  kvFAPI_SetGlobalTargets(previous);
}

}  // namespace
