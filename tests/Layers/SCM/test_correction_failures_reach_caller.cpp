// Failures of the sensor correction that were once lost on the way up: the
// black level that could not be computed or written, and the CMV set's
// parameter event and temperature poll that answered success over it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_corrector.h"
#include "Layers/SCM/SCM_sensor_CMV.h"
#include "Layers/SCM/correctors/SCMC_black_level.h"
#include "tests/Layers/SCM/scm_recording_sensor.h"
#include "tests/Layers/SCM/scm_test_support.h"
#include "tests/support/log_capture.h"

namespace test_correction_failures_reach_caller_test {
namespace {

// A document whose black level model is e + 1, e the exposure time read
// through the feature bridge.
std::string ExposureModelDocument() {
  return scmtest::Doc(scmtest::Mode(
      "", scmtest::Value("black_level_model",
                         "<type>MathModel</type><parser_version>1</parser_version>"
                         "<expression_string>e + 1</expression_string><elements>"
                         "<element><name>ExposureTime</name><symbol>e</symbol>"
                         "<type>variable_gentl_feat</type><gentl_fid>" +
                             std::to_string(SCM_FID_ExposureTime) +
                             "</gentl_fid><gentl_type>float</gentl_type></element>"
                             "</elements>")));
}

// ---- the black level ----

// Each case fails one step of the level's computation: the call answers the
// step's code and no level reaches the image header.
TEST(DroppedResultsBlackLevel, AFailedComputationIsAnsweredAndWritesNoLevel) {
  const struct {
    const char* name;
    bool modeled;           // following the exposure model (read once before)
    const char* failing;    // sensor operation refused
    bool input_unreadable;  // the model's exposure time cannot be read
    bool by_update;         // Update, else the temperature value
  } kCases[] = {
      {"update, analog gain refused", false, "GetGain:1", false, true},
      {"temperature value, analog gain refused", false, "GetGain:1", false, false},
      {"update, model input unreadable", true, "", true, true},
      {"temperature value, model input unreadable", true, "", true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    scmrec::SensorLayer layer(99);
    scmtest::Bridge bridge;
    bridge.SetFloat(SCM_FID_ExposureTime, 10.0f);
    ScmCorrectorBlackLevel corrector;
    corrector.sal_ = layer.sal();
    corrector.cal_ = bridge.cal();
    ASSERT_EQ(corrector.SetValue(SCM_VALUE_ENABLE, 1.0), GC_ERR_SUCCESS);
    if (c.modeled) {
      const std::string document = ExposureModelDocument();
      ASSERT_EQ(corrector.ParseConfigurationData(document.data(),
                                                 static_cast<uint32_t>(document.size())),
                GC_ERR_SUCCESS);
      ASSERT_EQ(corrector.SetValue(SCM_BLACK_LEVEL_MODEL_ENABLE, 1.0), GC_ERR_SUCCESS);
      ASSERT_EQ(corrector.Update(0), GC_ERR_SUCCESS);
      ASSERT_EQ(layer.rec.header_levels, std::vector<uint32_t>{11u});
    }
    layer.rec.header_levels.clear();
    if (c.failing[0] != '\0') layer.rec.fail[c.failing] = GC_ERR_IO;
    if (c.input_unreadable) bridge.bridge.fail_read[SCM_FID_ExposureTime] = GC_ERR_IO;
    int32_t result = GC_ERR_SUCCESS;
    kvtest::LoggedAt(0, [&] {
      result = c.by_update ? corrector.Update(SCM_FID_Gain)
                           : corrector.SetValue(SCM_BLACK_LEVEL_TEMPERATURE, 40.0);
    });
    EXPECT_EQ(result, GC_ERR_IO);
    EXPECT_TRUE(layer.rec.header_levels.empty()) << "a level of stale inputs was written";
    if (c.modeled) EXPECT_EQ(corrector.model_enabled, 1) << "the model stays on";
  }
}

// ---- the CMV set ----

// A corrector whose update answers a set code; its updates are journaled.
class ScriptedCorrector : public ScmCorrector {
 public:
  ScriptedCorrector(int32_t type, int32_t result, std::vector<int32_t>* journal)
      : result_(result), journal_(journal) {
    type_id = type;
    enabled = 1;
    SetName("ScriptedCorrector");
  }
  int32_t Update(uint32_t) override {
    journal_->push_back(type_id);
    return result_;
  }

 private:
  int32_t result_;
  std::vector<int32_t>* journal_;
};

class CmvSet : public ::testing::Test {
 protected:
  CmvSet() {
    std::memset(static_cast<void*>(&ctx_), 0, sizeof(ctx_));
    ScmSensorCMV_Fill_Handlers(&ctx_);
  }
  ~CmvSet() override { (void)SCM_DeleteAllCorrectors(&ctx_); }
  SCM_Context ctx_;
};

// The binning event updates types 2, 3, 4 and then 1.
TEST_F(CmvSet, ParameterEventAnswersTheFirstFailedUpdateAfterRunningThemAll) {
  const struct {
    const char* name;
    std::vector<std::pair<int32_t, int32_t>> correctors;  // type, update result
    int32_t expected;
    std::vector<int32_t> updated;
  } kCases[] = {
      {"one fails", {{1, GC_ERR_SUCCESS}, {2, GC_ERR_IO}, {3, GC_ERR_SUCCESS}, {4, GC_ERR_SUCCESS}},
       GC_ERR_IO, {2, 3, 4, 1}},
      {"the last fails", {{1, GC_ERR_TIMEOUT}, {2, GC_ERR_SUCCESS}, {3, GC_ERR_SUCCESS}},
       GC_ERR_TIMEOUT, {2, 3, 1}},
      {"one cannot follow", {{1, GC_ERR_SUCCESS}, {2, GC_ERR_NOT_AVAILABLE}, {3, GC_ERR_IO}},
       GC_ERR_ERROR, {2, 3, 1}},
      {"one missing, none fails", {{1, GC_ERR_SUCCESS}, {3, GC_ERR_SUCCESS}, {4, GC_ERR_SUCCESS}},
       GC_ERR_SUCCESS, {3, 4, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    (void)SCM_DeleteAllCorrectors(&ctx_);
    std::vector<int32_t> journal;
    for (const auto& [type, result] : c.correctors) {
      ASSERT_EQ(SCM_AddCorrector(&ctx_, new ScriptedCorrector(type, result, &journal)),
                GC_ERR_SUCCESS);
    }
    int32_t answered = GC_ERR_SUCCESS;
    kvtest::LoggedAt(0, [&] {
      answered = ctx_.handlers.UpdatedParameterEvent(&ctx_, SCM_FID_BinningHorizontal);
    });
    EXPECT_EQ(answered, c.expected);
    EXPECT_EQ(journal, c.updated);
  }
}

TEST_F(CmvSet, PollAnswersABlackLevelThatCouldNotFollowTheTemperature) {
  scmtest::TemperatureLayer temperature;
  scmrec::SensorLayer layer(99);
  ctx_.tal = temperature.tal();
  auto* level = new ScmCorrectorBlackLevel();
  level->sal_ = layer.sal();
  ASSERT_EQ(SCM_AddCorrector(&ctx_, level), GC_ERR_SUCCESS);
  ASSERT_EQ(level->SetValue(SCM_VALUE_ENABLE, 1.0), GC_ERR_SUCCESS);
  layer.rec.header_levels.clear();
  layer.rec.fail["GetGain:1"] = GC_ERR_IO;
  int32_t answered = GC_ERR_SUCCESS;
  kvtest::LoggedAt(0, [&] { answered = ctx_.handlers.NotificationPoll(&ctx_, 0); });
  EXPECT_EQ(answered, GC_ERR_IO);
  EXPECT_EQ(level->temperature, 41.5) << "the temperature is kept all the same";
  EXPECT_TRUE(layer.rec.header_levels.empty());
}

}  // namespace
}  // namespace test_correction_failures_reach_caller_test
