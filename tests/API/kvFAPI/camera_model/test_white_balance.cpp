// The measuring regions of the auto exposure and white-balance stages,
// auto_wb and the one-shot manual_wb through the device-level set and get
// of a model over the fake port, with the stages a test puts in the
// model's chain; and the processing hooks of the set and get tables.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "fake_feature_port.h"
#include "model_fixture.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"

namespace {

// Reads a parameter straight from the stage, bypassing the model and its cached records. A failed
// read is reported with the parameter's name and returns -1.0, so the caller's comparison with a
// real setting fails too.
double StageValue(ImageProcessor* stage, const char* name) {
  double value = -1.0;
  EXPECT_EQ(KVPR_OK, stage->GetParamDouble(name, &value)) << name;
  return value;
}

// Tests start with no processing stage and add the ones they need, so a missing stage is simply
// one that was not added.
class WhiteBalanceModel : public modeltest::ModelFixture {
 protected:
  // Adds a stage of the given type to the chain and initializes it. If it cannot be added, the
  // failure is recorded and null is returned.
  ImageProcessor* Stage(uint32_t type) {
    ImageProcessor* stage = AddProcessor(type);
    EXPECT_NE(nullptr, stage);
    if (stage != nullptr) {
      EXPECT_EQ(KVPR_OK, stage->Initialize());
    }
    return stage;
  }
  // Builds the text of a refused set: "manual_wb", 2, 0, 1 gives "kvSetParam Error: parameter
  // manual_wb value 2 is out of range (0:1)" and a line end.
  std::string RangeMessage(const char* name, int32_t value, int32_t minimum, int32_t maximum) {
    return "kvSetParam Error: parameter " + std::string(name) + " value " +
           std::to_string(value) + " is out of range (" + std::to_string(minimum) + ":" +
           std::to_string(maximum) + ")\n";
  }
  // The log line of a handler that found no stage. It carries the handler's own name, so a test
  // can tell which one gave up.
  std::string NoProcessor(const char* handler) {
    return "KvApiToGentlParamModel::" + std::string(handler) + " - Error: Couldn't get processor\n";
  }
};

// ---- auto exposure region ----

TEST_F(WhiteBalanceModel, AutoExposureOffsetsAreCheckedAgainstTheirOwnMaximaAndReachTheStage) {
  ImageProcessor* aeag = Stage(KVP_PROC_TYPE_AEAG);
  // A record is written as value, minimum, maximum, increment: here value 0, range 0 to 100, step
  // 1.
  model_->aeag_roi_offset_x = {0, 0, 100, 1};
  // Limits differ from those of x, so a check against the wrong record shows up: 1 is fine for x
  // but below the minimum of 2 here.
  model_->aeag_roi_offset_y = {0, 2, 50, 1};
  // Exactly the maximum: the limits are inclusive, as is the minimum of 2 set for y below.
  EXPECT_EQ(KV_OK, SetInt("aeag_roi_offset_x", 100));
  EXPECT_EQ(100.0, StageValue(aeag, "AEAG_roi_offset_x"));
  EXPECT_EQ(KV_OK, SetInt("aeag_roi_offset_y", 2));
  EXPECT_EQ(2.0, StageValue(aeag, "AEAG_roi_offset_y"));

  // Refused: above the maximum, below the minimum, a negative value read
  // unsigned; the record and the stage keep their values.
  std::string log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("aeag_roi_offset_x", 101)); });
  EXPECT_NE(std::string::npos, log.find(RangeMessage("aeag_roi_offset_x", 101, 0, 100))) << log;
  log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("aeag_roi_offset_y", 1)); });
  EXPECT_NE(std::string::npos, log.find(RangeMessage("aeag_roi_offset_y", 1, 2, 50))) << log;
  // Read unsigned, -1 becomes 4294967295, which is refused as above the maximum of 100.
  EXPECT_EQ(KV_INVALID_ARG, SetInt("aeag_roi_offset_x", -1));
  EXPECT_EQ(100, model_->aeag_roi_offset_x.value);
  EXPECT_EQ(2, model_->aeag_roi_offset_y.value);
  EXPECT_EQ(100.0, StageValue(aeag, "AEAG_roi_offset_x"));
}

// One dimension of the region: the parameter names of size and offset, the stage's name for the
// size, and the two model records. Member pointers let a single test body serve both width and
// height.
struct RegionSizeCase {
  const char* size;
  const char* offset;
  const char* stage_parameter;
  KvParamRecord<int32_t> KvApiToGentlParamModel::*size_record;
  KvParamRecord<int32_t> KvApiToGentlParamModel::*offset_record;
};

// Joins the model fixture with the case parameter, so each case runs on its own fixture object.
class AutoExposureRegionSize : public WhiteBalanceModel,
                               public ::testing::WithParamInterface<RegionSizeCase> {};

// Size and offset share one maximum. A set of the size is checked against the current offset, and
// once accepted it lowers the offset's maximum to what is left.
TEST_P(AutoExposureRegionSize, SizePlusOffsetStaysInsideTheMaximumAndTheOffsetMaximumFollows) {
  const RegionSizeCase& c = GetParam();
  ImageProcessor* aeag = Stage(KVP_PROC_TYPE_AEAG);
  // The range is 8 to 640, but the offset of 40 set on the next line leaves room for 600.
  model_.get()->*c.size_record = {0, 8, 640, 1};
  model_.get()->*c.offset_record = {40, 0, 640, 1};

  // 40 + 601 > 640: refused with the size's own limits in the message.
  const std::string log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt(c.size, 601)); });
  // The message quotes 8 and 640, not the 600 that really applied, so its range alone does not
  // explain the refusal.
  EXPECT_NE(std::string::npos, log.find(RangeMessage(c.size, 601, 8, 640))) << log;
  EXPECT_EQ(KV_INVALID_ARG, SetInt(c.size, 4));  // below the minimum
  EXPECT_EQ(0, (model_.get()->*c.size_record).value);
  // A refused size must not move the offset's limit; it changes only together with an accepted
  // one.
  EXPECT_EQ(640, (model_.get()->*c.offset_record).maximum);

  // 40 + 600 = 640 fits; the offset may now move only inside what is left.
  EXPECT_EQ(KV_OK, SetInt(c.size, 600));
  EXPECT_EQ(600.0, StageValue(aeag, c.stage_parameter));
  int32_t value = 0;
  EXPECT_EQ(KV_OK, GetInt(c.size, &value));
  EXPECT_EQ(600, value);
  // The ":max" suffix asks for the limit instead of the value.
  const std::string offset_max = std::string(c.offset) + ":max";
  EXPECT_EQ(KV_OK, GetInt(offset_max.c_str(), &value));
  // 640 - 600 = 40, which the offset already equals, so the next set of 41 is refused.
  EXPECT_EQ(40, value);
  EXPECT_EQ(KV_INVALID_ARG, SetInt(c.offset, 41));
  // Moving the offset back comes first, because a size of 640 fits only beside an offset of 0.
  EXPECT_EQ(KV_OK, SetInt(c.offset, 0));
  // With the offset at 0 the whole maximum is open to the size again.
  EXPECT_EQ(KV_OK, SetInt(c.size, 640));
  EXPECT_EQ(KV_OK, GetInt(offset_max.c_str(), &value));
  // 640 - 640 leaves no room, so 0 is now the one offset allowed.
  EXPECT_EQ(0, value);
}

// Width is paired with the x offset and height with the y offset, in the names and in the records
// alike.
INSTANTIATE_TEST_SUITE_P(
    WidthAndHeight, AutoExposureRegionSize,
    ::testing::Values(RegionSizeCase{"aeag_roi_width", "aeag_roi_offset_x", "AEAG_roi_width",
                                     &KvApiToGentlParamModel::aeag_roi_width,
                                     &KvApiToGentlParamModel::aeag_roi_offset_x},
                      RegionSizeCase{"aeag_roi_height", "aeag_roi_offset_y", "AEAG_roi_height",
                                     &KvApiToGentlParamModel::aeag_roi_height,
                                     &KvApiToGentlParamModel::aeag_roi_offset_y}));

TEST_F(WhiteBalanceModel, AutoExposureRegionWithoutTheStageIsRefusedWith60AndNotCached) {
  // The ranges admit the values set below, so the refusals come from the missing stage and not
  // from the range check.
  model_->aeag_roi_offset_x = {0, 0, 100, 1};
  model_->aeag_roi_width = {0, 0, 100, 1};
  const char* const cases[][2] = {
      {"aeag_roi_offset_x", "SetAutoExposureAutoGainROIoffsetX"},
      {"aeag_roi_offset_y", "SetAutoExposureAutoGainROIoffsetY"},
      {"aeag_roi_width", "SetAutoExposureAutoGainROIWidth"},
      {"aeag_roi_height", "SetAutoExposureAutoGainROIHeight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    // 0 is used for all four parameters, so that the range check lets it pass and the handler gets
    // as far as looking for its stage.
    const std::string log = Logged([&] { EXPECT_EQ(KV_NOT_INITIALIZED, SetInt(c[0], 0)); });
    EXPECT_NE(std::string::npos, log.find(NoProcessor(c[1]))) << log;
  }
  EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("aeag_roi_width", 30));
  // The value is cached only after the stage has taken it, so a refused 30 leaves the record at 0.
  EXPECT_EQ(0, model_->aeag_roi_width.value);
  // An accepted width of 30 would have lowered this to 70; the dependent limit is left alone as
  // well.
  EXPECT_EQ(100, model_->aeag_roi_offset_x.maximum);
}

TEST_F(WhiteBalanceModel, AutoExposureRegionFormsAnswerTheRecord) {
  // Four different numbers, so that each suffix can be matched to its field. There is no stage
  // here: unlike the white-balance region, these getters answer from the record alone.
  model_->aeag_roi_height = {12, 2, 480, 4};
  int32_t value = 0;
  const std::pair<const char*, int32_t> forms[] = {{"aeag_roi_height", 12},
                                                   {"aeag_roi_height:min", 2},
                                                   {"aeag_roi_height:max", 480},
                                                   {"aeag_roi_height:inc", 4}};
  for (const auto& [name, expected] : forms) {
    EXPECT_EQ(KV_OK, GetInt(name, &value)) << name;
    EXPECT_EQ(expected, value) << name;
  }
}

// ---- white-balance region ----

TEST_F(WhiteBalanceModel, WhiteBalanceRegionGoesToEveryStageAndIsCachedEvenWithoutTheStage) {
  // Not a white-balance stage, yet it receives the region, because the setter hands the value to
  // the stages of the chain and does not look for a particular one.
  ImageProcessor* demosaic = Stage(KVP_PROC_TYPE_Demosaic);
  model_->wb_roi_offset_x = {0, 0, 300, 1};
  EXPECT_EQ(KV_OK, SetInt("wb_roi_offset_x", 300));
  // Cached although no white-balance stage was there to take it.
  EXPECT_EQ(300, model_->wb_roi_offset_x.value);
  EXPECT_EQ(300.0, StageValue(demosaic, "WB_roi_offset_x"));
  // The maximum set at open holds until someone asks for the computed one.
  const std::string log =
      Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("wb_roi_offset_x", 301)); });
  EXPECT_NE(std::string::npos, log.find(RangeMessage("wb_roi_offset_x", 301, 0, 300))) << log;
  EXPECT_EQ(300, model_->wb_roi_offset_x.value);
  // Without a white-balance stage the value cannot be read back.
  int32_t value = 0;
  // The getter insists on the white-balance stage and does not fall back on the cached 300.
  EXPECT_EQ(KV_NOT_INITIALIZED, GetInt("wb_roi_offset_x", &value));
}

TEST_F(WhiteBalanceModel, WhiteBalanceRegionReadsTheStageAndCachesWhatItAnswers) {
  ImageProcessor* awb = Stage(KVP_PROC_TYPE_AWB);
  const char* const names[][2] = {{"wb_roi_offset_x", "WB_roi_offset_x"},
                                  {"wb_roi_offset_y", "WB_roi_offset_y"},
                                  {"wb_roi_width", "WB_roi_width"},
                                  {"wb_roi_height", "WB_roi_height"}};
  // The fraction tells truncation from rounding: 11.9 has to be read as 11, not 12.
  double stage_value = 11.9;
  for (const auto& name : names) {
    // Written directly to the stage, so the model's records are out of date until a getter runs.
    // The four stages of the loop give 11.9, 21.9, 31.9 and 41.9.
    ASSERT_EQ(KVPR_OK, awb->SetParamDouble(name[1], stage_value));
    stage_value += 10.0;
  }
  int32_t value = 0;
  EXPECT_EQ(KV_OK, GetInt("wb_roi_offset_x", &value));
  EXPECT_EQ(11, value);
  EXPECT_EQ(KV_OK, GetInt("wb_roi_offset_y", &value));
  EXPECT_EQ(21, value);
  EXPECT_EQ(KV_OK, GetInt("wb_roi_width", &value));
  EXPECT_EQ(31, value);
  EXPECT_EQ(KV_OK, GetInt("wb_roi_height", &value));
  EXPECT_EQ(41, value);
  // The getter stores the truncated value in the record, so a read changes the model's state.
  EXPECT_EQ(11, model_->wb_roi_offset_x.value);
  EXPECT_EQ(41, model_->wb_roi_height.value);
}

// Each maximum is the image size minus the other value of the same axis, worked out when it is
// asked for and then stored in the record.
TEST_F(WhiteBalanceModel, WhiteBalanceRegionMaximaAreTheImageSizeLessTheOtherValue) {
  GoOnline();
  port_.Set<int32_t>(FGenTL_FID_Width, 640);
  port_.Set<int32_t>(FGenTL_FID_Height, 480);
  // 10000 is a placeholder limit, larger than the image, so a computed maximum is easy to tell
  // from a stale one.
  model_->wb_roi_offset_x = {0, 0, 10000, 1};
  model_->wb_roi_offset_y = {30, 0, 10000, 1};
  model_->wb_roi_width = {100, 0, 10000, 1};
  model_->wb_roi_height = {80, 0, 10000, 1};
  int32_t value = 0;
  EXPECT_EQ(KV_OK, GetInt("wb_roi_offset_x:max", &value));
  // 640 wide less the region width of 100.
  EXPECT_EQ(540, value);
  EXPECT_EQ(KV_OK, GetInt("wb_roi_offset_y:max", &value));
  // 480 high less the region height of 80.
  EXPECT_EQ(400, value);
  EXPECT_EQ(KV_OK, GetInt("wb_roi_width:max", &value));
  // 640 less an x offset of 0.
  EXPECT_EQ(640, value);
  EXPECT_EQ(KV_OK, GetInt("wb_roi_height:max", &value));
  // 480 less the y offset of 30.
  EXPECT_EQ(450, value);
  // The computed maximum is kept and checks the next set.
  EXPECT_EQ(540, model_->wb_roi_offset_x.maximum);
  EXPECT_EQ(KV_INVALID_ARG, SetInt("wb_roi_offset_x", 541));
  EXPECT_EQ(KV_OK, SetInt("wb_roi_offset_x", 540));
  // Unsigned: a region wider than the image leaves a wrapped maximum.
  model_->wb_roi_width.value = 700;
  // Read through an unsigned variable, because 640 - 700 wraps to 4294967236 instead of becoming
  // negative or being held at 0.
  uint32_t wrapped = 0;
  EXPECT_EQ(KV_OK, Get("wb_roi_offset_x:max", &wrapped, kvTypeInteger));
  EXPECT_EQ(static_cast<uint32_t>(640 - 700), wrapped);
  // Minimum and increment stay the record's.
  EXPECT_EQ(KV_OK, GetInt("wb_roi_offset_y:inc", &value));
  EXPECT_EQ(1, value);
}

TEST_F(WhiteBalanceModel, AFailedImageSizeReadIsReturnedByTheMaximumNamingIt) {
  GoOnline();
  port_.Fail(FGenTL_FID_Width, GC_ERR_IO);
  // An unusual maximum, so that it can be recognised after the failed query.
  model_->wb_roi_offset_x = {0, 0, 77, 1};
  int32_t value = 0;
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = GetInt("wb_roi_offset_x:max", &value); });
  // The port's error is translated to the API's own code before it is returned.
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_NE(std::string::npos,
            log.find(modeltest::ModelLine("GetWhiteBalanceROIoffsetX_Max/Line:0")))
      << log;
  // The record is written only after a successful read, so the earlier limit survives.
  EXPECT_EQ(77, model_->wb_roi_offset_x.maximum);
}

// ---- auto_wb and manual_wb ----

TEST_F(WhiteBalanceModel, AutoWhiteBalanceOnAColourCameraSwitchesAndSetsUpTheStage) {
  GoOnline();
  // A Bayer format is what makes the camera count as a colour one; with Mono8 the same set is
  // refused.
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kBayerRG8);
  ImageProcessor* awb = Stage(KVP_PROC_TYPE_AWB);
  // Starts disabled, so that the enabled state checked below must come from the set.
  awb->SetExecutionEnabled(false);
  // The stage gets its full image size from these cached records, so they are filled before
  // auto_wb is set.
  model_->width.value = 1024;
  model_->height.value = 768;
  EXPECT_EQ(KV_OK, SetInt("auto_wb", 1));
  EXPECT_EQ(1, awb->execution_enabled);
  EXPECT_EQ(1024.0, StageValue(awb, "ImageWidthFull"));
  EXPECT_EQ(768.0, StageValue(awb, "ImageHeightFull"));
  // Switching the stage on is not all: its own balance parameter follows the value, to 1 here and
  // back to 0 further down.
  EXPECT_EQ(1.0, StageValue(awb, "DebayerWhiteBalanceEnabled"));
  int32_t value = 0;
  EXPECT_EQ(KV_OK, GetInt("auto_wb", &value));
  EXPECT_EQ(1, value);

  EXPECT_EQ(KV_OK, SetInt("auto_wb", 0));
  EXPECT_EQ(0, awb->execution_enabled);
  EXPECT_EQ(0.0, StageValue(awb, "DebayerWhiteBalanceEnabled"));
  EXPECT_EQ(KV_OK, GetInt("auto_wb", &value));
  EXPECT_EQ(0, value);
}

TEST_F(WhiteBalanceModel, AutoWhiteBalanceOnAMonochromeOrOfflineCameraIsRefusedAndSwitchesOff) {
  // The stage is present, so the refusals below are due to the colour check and not to a missing
  // stage.
  ImageProcessor* awb = Stage(KVP_PROC_TYPE_AWB);
  // Offline the camera counts as monochrome.
  EXPECT_EQ(KV_INVALID_ARG, SetInt("auto_wb", 1));
  // A refusal is not neutral: asking to enable on a monochrome camera leaves the stage switched
  // off.
  EXPECT_EQ(0, awb->execution_enabled);
  EXPECT_EQ(0, model_->auto_wb.value);

  GoOnline();
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
  // Switched on again first; otherwise the stage would still be off from the offline attempt and
  // the next check would prove nothing.
  awb->SetExecutionEnabled(true);
  EXPECT_EQ(KV_INVALID_ARG, SetInt("auto_wb", 1));
  EXPECT_EQ(0, awb->execution_enabled);
  EXPECT_EQ(0, model_->auto_wb.value);
  // Out of the record's range: refused before the stage is touched.
  awb->SetExecutionEnabled(true);
  EXPECT_EQ(KV_INVALID_ARG, SetInt("auto_wb", 2));
  // A refusal by the range check happens earlier and leaves the stage running, unlike a refusal by
  // the colour check.
  EXPECT_EQ(1, awb->execution_enabled);
}

// The handler checks in a fixed order: colour first, then the presence of the stage, then whether
// the stage can be enabled. Each part of the test clears one obstacle to reach the next.
TEST_F(WhiteBalanceModel, AutoWhiteBalanceFailures) {
  GoOnline();
  // The colour check fails: its code, before the stage is looked for.
  port_.Fail(FGenTL_FID_PixelFormat, GC_ERR_IO);
  int32_t result = KV_OK;
  std::string log = Logged([&] { result = SetInt("auto_wb", 1); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_NE(std::string::npos, log.find(modeltest::ModelLine("SetWhiteBalanceAuto_Handler/Line:0")))
      << log;
  // The format must be readable again and name a colour camera, or the search for the stage would
  // not be reached.
  port_.ClearFailures();
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kBayerRG8);
  // No white-balance stage.
  log = Logged([&] { result = SetInt("auto_wb", 1); });
  EXPECT_EQ(KV_NOT_INITIALIZED, result);
  EXPECT_NE(std::string::npos, log.find(NoProcessor("SetWhiteBalanceAuto_Handler"))) << log;
  // A stage that cannot balance an image this large refuses to enable.
  Stage(KVP_PROC_TYPE_AWB);
  // Image size is handed to the stage before it is enabled, and with 40000 by 100 it declines.
  model_->width.value = 40000;
  model_->height.value = 100;
  log = Logged([&] { result = SetInt("auto_wb", 1); });
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_NE(std::string::npos,
            log.find("SetWhiteBalanceAuto_Handler Error: Processor is not capable to enable\n"))
      << log;
  // The record keeps 0 after the failures, so a later read does not claim that balancing is on.
  EXPECT_EQ(0, model_->auto_wb.value);
}

// No colour check stands in the way here: the model is offline, where auto_wb would be refused,
// and manual_wb still works.
TEST_F(WhiteBalanceModel, ManualWhiteBalanceIsAOneShotThatReadsBackZero) {
  ImageProcessor* awb = Stage(KVP_PROC_TYPE_AWB);
  awb->SetExecutionEnabled(false);
  EXPECT_EQ(KV_OK, SetInt("manual_wb", 1));
  EXPECT_EQ(1.0, StageValue(awb, "WhiteBalanceManual"));
  // The request also switches the stage on, since it was disabled just above.
  EXPECT_EQ(1, awb->execution_enabled);
  int32_t value = -1;
  EXPECT_EQ(KV_OK, GetInt("manual_wb", &value));
  // The stage holds 1 at this point, but the getter answers 0, so a caller cannot use it to see
  // whether the request is pending.
  EXPECT_EQ(0, value);
  EXPECT_EQ(0, model_->manual_wb.value);
  EXPECT_EQ(KV_OK, GetInt("manual_wb:max", &value));
  EXPECT_EQ(1, value);
  // Setting 0 is more than a no-op: it withdraws the request from the stage and switches the stage
  // off.
  EXPECT_EQ(KV_OK, SetInt("manual_wb", 0));
  EXPECT_EQ(0.0, StageValue(awb, "WhiteBalanceManual"));
  EXPECT_EQ(0, awb->execution_enabled);
  // Out of range: nothing reaches the stage.
  const std::string log = Logged([&] { EXPECT_EQ(KV_INVALID_ARG, SetInt("manual_wb", 2)); });
  EXPECT_NE(std::string::npos, log.find(RangeMessage("manual_wb", 2, 0, 1))) << log;
  EXPECT_EQ(0.0, StageValue(awb, "WhiteBalanceManual"));
  // The settable query is always answered 0.
  EXPECT_EQ(KV_OK, SetInt("manual_wb:settable", 7));
}

TEST_F(WhiteBalanceModel, WithoutAWhiteBalanceStageEveryHandlerButTheRegionSettersAnswers60) {
  // A demosaic stage has gains of its own but does not count as the white-balance stage for these
  // handlers.
  Stage(KVP_PROC_TYPE_Demosaic);
  GoOnline();
  // A colour format lets auto_wb pass its colour check, so that the missing stage is what it
  // reports.
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kBayerRG8);
  // Room for the value 7 that the loop sets in each of the four region records.
  model_->wb_roi_offset_x = {0, 0, 10, 1};
  model_->wb_roi_offset_y = {0, 0, 10, 1};
  model_->wb_roi_width = {0, 0, 10, 1};
  model_->wb_roi_height = {0, 0, 10, 1};
  std::string log = Logged([&] { EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("manual_wb", 1)); });
  EXPECT_NE(std::string::npos, log.find(NoProcessor("SetWhiteBalanceManualNow"))) << log;
  EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("auto_wb", 1));
  // A region parameter with the handler name expected in the log and the record its setter fills.
  struct Region {
    const char* name;
    const char* getter;
    KvParamRecord<int32_t> KvApiToGentlParamModel::*record;
  };
  const Region regions[] = {
      {"wb_roi_offset_x", "GetWhiteBalanceROIoffsetX", &KvApiToGentlParamModel::wb_roi_offset_x},
      {"wb_roi_offset_y", "GetWhiteBalanceROIoffsetY", &KvApiToGentlParamModel::wb_roi_offset_y},
      {"wb_roi_width", "GetWhiteBalanceROIWidth", &KvApiToGentlParamModel::wb_roi_width},
      {"wb_roi_height", "GetWhiteBalanceROIHeight", &KvApiToGentlParamModel::wb_roi_height}};
  for (const Region& region : regions) {
    SCOPED_TRACE(region.name);
    int32_t value = 0;
    log = Logged([&] { EXPECT_EQ(KV_NOT_INITIALIZED, GetInt(region.name, &value)); });
    EXPECT_NE(std::string::npos, log.find(NoProcessor(region.getter))) << log;
    // The setter succeeds right after the getter failed, because it needs no white-balance stage
    // and caches the value anyway.
    EXPECT_EQ(KV_OK, SetInt(region.name, 7));
    EXPECT_EQ(7, (model_.get()->*region.record).value);
  }
}

// ---- processing hooks ----

TEST_F(WhiteBalanceModel, ChainHooksReachTheStagesAndAreHarmlessWithoutThem) {
  // The tables start zeroed, so a hook that is not null afterwards was put there by the fill
  // function.
  KvModelSetterTable setters{};
  KvModelSetters_Fill_Defaults(&setters);
  KvModelGetterTable getters{};
  KvModelGetters_Fill_Defaults(&getters);
  // Fatal checks, because the test calls straight through these pointers.
  ASSERT_NE(nullptr, setters.push);
  ASSERT_NE(nullptr, setters.processor_switch);
  ASSERT_NE(nullptr, getters.chain_parameter);

  // Without stages: nothing to push to, nothing to switch or read.
  double value = 0.0;
  // The hook returns nothing, so with an empty chain the check is only that the call comes back.
  setters.push(model_.get(), "Gain", 3.0);
  // False means that no stage of this type was found to switch, so the caller can report the
  // missing stage.
  EXPECT_FALSE(setters.processor_switch(model_.get(), KVP_PROC_TYPE_AEAG, true));
  EXPECT_EQ(KV_NOT_INITIALIZED, getters.chain_parameter(model_.get(), KVP_PROC_TYPE_Demosaic,
                                                        "WhiteBalanceGainRed", &value));
  // Nor without a chain at all.
  model_->processors_chain = nullptr;
  setters.push(model_.get(), "Gain", 3.0);
  EXPECT_FALSE(setters.processor_switch(model_.get(), KVP_PROC_TYPE_AEAG, true));
  EXPECT_EQ(KV_NOT_INITIALIZED, getters.chain_parameter(model_.get(), KVP_PROC_TYPE_Demosaic,
                                                        "WhiteBalanceGainRed", &value));
  // Put back before stages are added, so that the hooks can reach them through the model.
  model_->processors_chain = &chain_;

  ImageProcessor* aeag = Stage(KVP_PROC_TYPE_AEAG);
  ImageProcessor* demosaic = Stage(KVP_PROC_TYPE_Demosaic);
  setters.push(model_.get(), "Gain", 3.0);
  // A push is not aimed at one type: both stages receive the same value.
  EXPECT_EQ(3.0, StageValue(aeag, "Gain"));
  EXPECT_EQ(3.0, StageValue(demosaic, "Gain"));
  EXPECT_TRUE(setters.processor_switch(model_.get(), KVP_PROC_TYPE_AEAG, false));
  // The hook returned true although it switched off: its result says that the stage was found, not
  // which state it is in.
  EXPECT_EQ(0, aeag->execution_enabled);
  EXPECT_TRUE(setters.processor_switch(model_.get(), KVP_PROC_TYPE_AEAG, true));
  EXPECT_EQ(1, aeag->execution_enabled);
  // 1.625 has an exact binary form, so the exact comparison after the read holds.
  ASSERT_EQ(KVPR_OK, demosaic->SetParamDouble("WhiteBalanceGainBlue", 1.625));
  EXPECT_EQ(KV_OK, getters.chain_parameter(model_.get(), KVP_PROC_TYPE_Demosaic, "WhiteBalanceGainBlue",
                                           &value));
  EXPECT_EQ(1.625, value);
  // An unknown parameter on an existing stage gives a processing error, which keeps it apart from
  // the KV_NOT_INITIALIZED of a missing stage.
  EXPECT_EQ(KV_PROC_PROCESSING_ERROR,
            getters.chain_parameter(model_.get(), KVP_PROC_TYPE_Demosaic, "NoSuchParameter", &value));
}

TEST_F(WhiteBalanceModel, AeagSwitchAndWhiteBalanceGainsGoThroughTheBuiltInHooks) {
  // Opens the range 0 to 1, so that the next set fails for want of a stage and not on its value.
  model_->aeag = {0, 0, 1, 1};
  EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("aeag", 1));
  ImageProcessor* aeag = Stage(KVP_PROC_TYPE_AEAG);
  // Off first and then on, so that both directions are seen to change the stage.
  EXPECT_EQ(KV_OK, SetInt("aeag", 0));
  EXPECT_EQ(0, aeag->execution_enabled);
  EXPECT_EQ(KV_OK, SetInt("aeag", 1));
  EXPECT_EQ(1, aeag->execution_enabled);

  // wb_kb reads the demosaic stage's gain once there is one.
  float gain = 0.0f;
  // Unlike aeag, the gain can be set without a demosaic stage; the value is kept and the get below
  // answers it.
  EXPECT_EQ(KV_OK, SetFloat("wb_kb", 2.5f));
  EXPECT_EQ(KV_OK, GetFloat("wb_kb", &gain));
  EXPECT_EQ(2.5f, gain);
  ImageProcessor* demosaic = Stage(KVP_PROC_TYPE_Demosaic);
  // The stage is given a gain other than the 2.5 kept by the model, so the read shows which source
  // wins.
  ASSERT_EQ(KVPR_OK, demosaic->SetParamDouble("WhiteBalanceGainBlue", 1.25));
  EXPECT_EQ(KV_OK, GetFloat("wb_kb", &gain));
  EXPECT_EQ(1.25f, gain);
  // A set pushes the gain to every stage.
  EXPECT_EQ(KV_OK, SetFloat("wb_kb", 3.0f));
  EXPECT_EQ(3.0, StageValue(demosaic, "WhiteBalanceGainBlue"));
  // The exposure stage gets the blue gain as well, since the push does not pick stages by type.
  EXPECT_EQ(3.0, StageValue(aeag, "WhiteBalanceGainBlue"));
}

}  // namespace
