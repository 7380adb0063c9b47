// Processing value pushes of a device over the fake port, on a chain built
// by hand with the auto exposure (27), white-balance (25) and demosaic (32)
// stages: the push of every model value into a stage, in order, with the
// defaults of failing getters and the camera's values while online; the
// auto exposure callbacks (minimum limits, frame-context and skip checks,
// the new exposure and gain written through the model, a parameter call
// holding the device mutex); the white-balance stage's interval.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_GenTL.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_ProcessingPush.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "tests/API/kvFAPI/camera_model/fake_feature_port.h"
#include "tests/API/kvFAPI/camera_model/fake_model_getters.h"
#include "tests/API/kvFAPI/camera_model/model_fixture.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace {

// The limit is read under an id 4 above that of the value itself. The pre-callback test stores 40
// here and finds it again in the stage's ExposureTimeMin.
constexpr uint32_t kExposureMinimum = FGenTL_FID_ExposureTime + 4;
constexpr uint32_t kGainMinimum = FGenTL_FID_Gain + 4;

// Every name the push sets, in its order.
const std::vector<std::string> kPushedNames = {
    "ExposureTime", "Gain", "AEAG_roi_offset_x", "AEAG_roi_offset_y", "AEAG_roi_width",
    "AEAG_roi_height", "WhiteBalanceManual", "WB_roi_offset_x", "WB_roi_offset_y",
    "WB_roi_width", "WB_roi_height", "WhiteBalanceGainRed", "WhiteBalanceGainGreen",
    "WhiteBalanceGainBlue", "OffsetX", "OffsetY", "ReverseX", "ReverseY", "BinningSelector",
    "BinningVerticalMode", "BinningVertical", "BinningVerticalFloat", "BinningHorizontalMode",
    "BinningHorizontal", "BinningHorizontalFloat", "BinningHorizontalPattern",
    "BinningVerticalPattern", "DecimationSelector", "DecimationVertical", "DecimationHorizontal",
    "DecimationHorizontalPattern", "DecimationVerticalPattern", "Exposure_priority",
    "AG_max_limit", "AE_max_limit", "AEAGLevel", "AEAG_skip_frames_count", "CMS_Mode",
    "CMS_Intent", "GammaCorrectionIntensity", "GammaCorrectionColor", "SharpeningStrength",
    "ColorCorrectionMatrix00", "ColorCorrectionMatrix01", "ColorCorrectionMatrix02",
    "ColorCorrectionMatrix03", "ColorCorrectionMatrix10", "ColorCorrectionMatrix11",
    "ColorCorrectionMatrix12", "ColorCorrectionMatrix13", "ColorCorrectionMatrix20",
    "ColorCorrectionMatrix21", "ColorCorrectionMatrix22", "ColorCorrectionMatrix23",
    "ColorCorrectionMatrix30", "ColorCorrectionMatrix31", "ColorCorrectionMatrix32",
    "ColorCorrectionMatrix33", "ColorCorrectionMatrixNorm", "RGBAlpha", "ProcessInputImageFormat",
    "ImageBlackLevel"};

// Names whose value comes from a model getter slot, and the default a
// failing getter leaves.
struct GetterName {
  // The parameter name as the stage knows it, which is not always the model's wording:
  // WhiteBalanceManual comes from the KV_GETTER_MANUAL_WB slot.
  const char* name;
  uint16_t slot;
  // What the stage must show when the getter fails: 1 for the binning and decimation factors and
  // patterns, 0 for offsets, sizes, flips, modes and the black level.
  double fallback;
};
// Together with CachedExpectations this covers the pushed names except the three white-balance
// gains, which have a test of their own because they may come from another stage.
const GetterName kGetterNames[] = {
    {"AEAG_roi_offset_x", KV_GETTER_AEAG_ROI_OFFSET_X, 0},
    {"AEAG_roi_offset_y", KV_GETTER_AEAG_ROI_OFFSET_Y, 0},
    {"AEAG_roi_width", KV_GETTER_AEAG_ROI_WIDTH, 0},
    {"AEAG_roi_height", KV_GETTER_AEAG_ROI_HEIGHT, 0},
    {"WhiteBalanceManual", KV_GETTER_MANUAL_WB, 0},
    {"WB_roi_offset_x", KV_GETTER_WB_ROI_OFFSET_X, 0},
    {"WB_roi_offset_y", KV_GETTER_WB_ROI_OFFSET_Y, 0},
    {"WB_roi_width", KV_GETTER_WB_ROI_WIDTH, 0},
    {"WB_roi_height", KV_GETTER_WB_ROI_HEIGHT, 0},
    {"OffsetX", KV_GETTER_OFFSETX, 0},
    {"OffsetY", KV_GETTER_OFFSETY, 0},
    {"ReverseX", KV_GETTER_HORIZONTAL_FLIP, 0},
    {"ReverseY", KV_GETTER_VERTICAL_FLIP, 0},
    {"BinningVerticalMode", KV_GETTER_BINNING_VERTICAL_MODE, 0},
    {"BinningVertical", KV_GETTER_BINNING_VERTICAL, 1},
    {"BinningHorizontalMode", KV_GETTER_BINNING_HORIZONTAL_MODE, 0},
    {"BinningHorizontal", KV_GETTER_BINNING_HORIZONTAL, 1},
    {"BinningHorizontalPattern", KV_GETTER_BINNING_HORIZONTAL_PATTERN, 1},
    {"BinningVerticalPattern", KV_GETTER_BINNING_VERTICAL_PATTERN, 1},
    {"DecimationVertical", KV_GETTER_DECIMATION_VERTICAL, 1},
    {"DecimationHorizontal", KV_GETTER_DECIMATION_HORIZONTAL, 1},
    {"DecimationHorizontalPattern", KV_GETTER_DECIMATION_HORIZONTAL_PATTERN, 1},
    {"DecimationVerticalPattern", KV_GETTER_DECIMATION_VERTICAL_PATTERN, 1},
    {"ImageBlackLevel", KV_GETTER_IMAGE_BLACK_LEVEL, 0},
};

// Reads one parameter for use inside an expectation. A refused read is reported with the name and
// answered with -1, and the test goes on to the remaining names.
double StageValue(ImageProcessor* stage, const std::string& name) {
  double value = -1.0;
  EXPECT_EQ(KVPR_OK, stage->GetParamDouble(name.c_str(), &value)) << name;
  return value;
}

// The names a stage was told about, in order.
std::vector<std::string>* g_changed_names = nullptr;
// The hook's signature has no room for user data, so the names go out through a global pointer;
// while that is null, nothing is recorded. It answers KVPR_OK so that the push sees each change as
// accepted.
int32_t RecordChange(ImageProcessor*, const char* name) {
  if (g_changed_names != nullptr) g_changed_names->emplace_back(name);
  return KVPR_OK;
}

// An offline device over the fake port with the three stages in its chain,
// each with the callbacks the chain creation installs.
class ProcessingPush : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    // The context comes first, because the device, the model and the chain used below are all
    // inside it.
    top_ = kvFAPI_AllocateTopContext();
    ASSERT_NE(nullptr, top_);
    // The context is put together by hand here, so the model's link back to it has to be set by
    // hand too.
    model().top_context = top_;
    // The chain holds the stages and the fixture keeps plain pointers to them. A test that empties
    // the chain has to reset these pointers as well.
    aeag_ = Stage(KVP_PROC_TYPE_AEAG);
    awb_ = Stage(KVP_PROC_TYPE_AWB);
    demosaic_ = Stage(KVP_PROC_TYPE_Demosaic);
    ASSERT_NE(nullptr, aeag_);
    // The callbacks get the device as their only argument and find the rest through it. Tests
    // mostly call them directly; the last test goes through the stage to show the wiring.
    aeag_->pre_process_callback = AEAG_ProcessorPreCallback;
    aeag_->pre_process_user_data = device();
    aeag_->post_process_callback = AEAG_ProcessorPostCallback;
    aeag_->post_process_user_data = device();
    awb_->pre_process_callback = AWB_ProcessorPreCallback;
    awb_->pre_process_user_data = device();
  }
  void TearDown() override {
    // Only the mutex test creates this handle. It is stored in the context, so it has to be closed
    // before the context is freed.
    if (top_->mutex_kvfapi_used != nullptr) CloseHandle(top_->mutex_kvfapi_used);
    kvFAPI_FreeTopContext(top_);
    TraceLevel = saved_level_;
  }

  kvFAPI_Device* device() { return &top_->device; }
  KvApiToGentlParamModel& model() { return top_->device.model; }
  ImageProcessorsChain& chain() { return top_->device.processors_chain_; }
  ImageProcessor* Stage(uint32_t type) {
    // A stage that could not be added comes back as null and is not initialized.
    ImageProcessor* stage = modeltest::AddStage(&chain(), type);
    if (stage != nullptr) {
      EXPECT_EQ(KVPR_OK, stage->Initialize());
    }
    return stage;
  }
  // Sets both signs of a live camera, the model's flag and the connection status the port reports.
  // Without this call the fixture is offline, and the cached model values count.
  void GoOnline() {
    model().online = 1;
    port_.Set<int32_t>(modeltest::kConnectionStatus, 1);
  }
  // Distinct values in every cached record the push reads.
  void DistinctModelValues() {
    // The fractions used here are exact in binary, so a float from the model equals the double the
    // stage reports, and the tests can compare without a tolerance.
    KvApiToGentlParamModel& m = model();
    m.exposure.value = 1234.5f;
    m.gain.value = 6.25f;
    m.wb_kr.value = 1.5f;
    m.wb_kg.value = 1.25f;
    m.wb_kb.value = 1.75f;
    m.binning_selector.value = 2;
    m.binning_vertical_float.value = 2.0f;
    m.binning_horizontal_float.value = 4.0f;
    m.decimation_selector.value = 1;
    m.exp_priority.value = 0.25f;
    m.ag_max_limit.value = 12.5f;
    m.ae_max_limit.value = 54321;
    m.aeag_level.value = 42;
    m.aeag_skip_frames_count.value = 3;
    m.cms.value = 2;
    m.cms_intent.value = 3;
    m.gammaY.value = 0.5f;
    m.gammaC.value = 0.75f;
    m.sharpness.value = -1.5f;
    KvParamRecord<float>* cells[] = {&m.ccMTX00, &m.ccMTX01, &m.ccMTX02, &m.ccMTX03,
                                     &m.ccMTX10, &m.ccMTX11, &m.ccMTX12, &m.ccMTX13,
                                     &m.ccMTX20, &m.ccMTX21, &m.ccMTX22, &m.ccMTX23,
                                     &m.ccMTX30, &m.ccMTX31, &m.ccMTX32, &m.ccMTX33};
    // The cells are listed row by row, so cell i belongs to row i / 4 and column i % 4. Cell 6 is
    // ccMTX12 and gets 6.5; a swapped row and column would put 9.5 there.
    for (int i = 0; i < 16; ++i) cells[i]->value = 0.5f + static_cast<float>(i);
    m.ccMTXnorm.value = 1;
    m.imgdataformatrgb32alpha.value = 200;
    m.transport_pixel_format.value = kBayerRG8;
  }
  // The value every cached name must show after DistinctModelValues.
  static std::vector<std::pair<std::string, double>> CachedExpectations() {
    // Values are keyed by the stage's parameter names, while DistinctModelValues fills the model's
    // records. The two lists must be kept in step.
    std::vector<std::pair<std::string, double>> expected = {
        {"ExposureTime", 1234.5},     {"Gain", 6.25},
        {"BinningSelector", 2},       {"BinningVerticalFloat", 2.0},
        {"BinningHorizontalFloat", 4.0}, {"DecimationSelector", 1},
        {"Exposure_priority", 0.25},  {"AG_max_limit", 12.5},
        {"AE_max_limit", 54321},      {"AEAGLevel", 42},
        {"AEAG_skip_frames_count", 3}, {"CMS_Mode", 2},
        {"CMS_Intent", 3},            {"GammaCorrectionIntensity", 0.5},
        {"GammaCorrectionColor", 0.75}, {"SharpeningStrength", -1.5},
        {"ColorCorrectionMatrixNorm", 1}, {"RGBAlpha", 200},
        {"ProcessInputImageFormat", kBayerRG8},
    };
    for (int i = 0; i < 16; ++i) {
      // i = 6 gives row 1 and column 2, so the name ends in 12 and the expected value is 6.5.
      const std::string name = "ColorCorrectionMatrix" + std::to_string(i / 4) +
                               std::to_string(i % 4);
      expected.emplace_back(name, 0.5 + i);
    }
    return expected;
  }
  // A Mono8 image of 64 x 16 samples of one value, made current.
  void CurrentImage(ImageBuffer* image, uint8_t sample, uint32_t frame_context,
                    uint32_t exposure, double gain, bool gain_valid) {
    ASSERT_EQ(KVPR_OK, image->SetFormat(0x01080001));
    ASSERT_EQ(KVPR_OK, image->SetDimensionsSimple(64, 16, 0));
    // Some tests call this again for the same image. Memory is then already there, and only the
    // samples and the description are rewritten.
    if (image->data == nullptr) {
      ASSERT_EQ(KVPR_OK, image->Allocate());
    }
    std::memset(image->data, sample, 64 * 16);
    // The callbacks' notion of when the image was taken: the pre-callback compares it with the
    // device's last_mode_id.
    image->frame_code = frame_context;
    SecondaryDataInfo secondary{};
    secondary.DownsamplingX = 1.0f;
    secondary.DownsamplingY = 1.0f;
    // An exposure of 0 means that the image reports none. Gain needs a separate valid flag,
    // because 0 is a real gain.
    secondary.frame_word = exposure;
    secondary.value = gain;
    secondary.value_valid = gain_valid ? 1 : 0;
    ASSERT_EQ(KVPR_OK, image->SetSecondaryDataInfo(&secondary));
    // The device keeps a plain pointer to an image that is local to the test, so tests set it back
    // to null before that image goes away.
    device()->current_input_buffer_ = image;
  }

  FakeFeaturePort port_;
  kvFAPI_TopContext* top_ = nullptr;
  ImageProcessor* aeag_ = nullptr;
  ImageProcessor* awb_ = nullptr;
  ImageProcessor* demosaic_ = nullptr;
  uint8_t saved_level_ = 2;
};

// ---- the push ----

TEST_F(ProcessingPush, EveryNameOfTheTableIsSetInItsOrder) {
  std::vector<std::string> names;
  // The global points at a local vector, so it is cleared right after the push, before the vector
  // can go out of scope.
  g_changed_names = &names;
  aeag_->slots.OnParameterChange = RecordChange;
  EXPECT_EQ(KV_OK, PushModelParamsToProcessor(device(), aeag_));
  g_changed_names = nullptr;
  // Comparing the whole lists catches a missing, extra, repeated or misplaced name at once.
  EXPECT_EQ(kPushedNames, names);
}

TEST_F(ProcessingPush, EveryStageShowsTheCachedValuesAndTheGettersAnswers) {
  FakeModelGetters getters;
  DistinctModelValues();
  // The push doesn't choose by stage type: each of the three stages gets the same full set.
  for (ImageProcessor* stage : {aeag_, awb_, demosaic_}) {
    SCOPED_TRACE(stage->GetProcessorType());
    EXPECT_EQ(KV_OK, PushModelParamsToProcessor(device(), stage));
    for (const auto& [name, value] : CachedExpectations()) {
      EXPECT_EQ(value, StageValue(stage, name)) << name;
    }
    for (const GetterName& getter : kGetterNames) {
      // Marker gives the value the fake getter answers for that slot, so the expectation ties a
      // parameter name to its slot.
      EXPECT_EQ(FakeModelGetters::Marker(getter.slot), StageValue(stage, getter.name))
          << getter.name;
    }
  }
}

TEST_F(ProcessingPush, AFailingGetterLeavesItsDefault) {
  FakeModelGetters getters;
  for (uint16_t slot = 0; slot < KV_GETTER_SLOT_COUNT; ++slot) {
    getters.FailSlot(slot, KV_NOT_SUPPORTED);
  }
  for (const GetterName& getter : kGetterNames) {
    // The 77 is there to be overwritten. Without it, a parameter that already held 0 or 1 would
    // pass even if the push had left it out.
    ASSERT_EQ(KVPR_OK, demosaic_->SetParamDouble(getter.name, 77.0));
  }
  // Failing getters don't make the push fail; it still answers KV_OK and fills in the defaults.
  EXPECT_EQ(KV_OK, PushModelParamsToProcessor(device(), demosaic_));
  for (const GetterName& getter : kGetterNames) {
    EXPECT_EQ(getter.fallback, StageValue(demosaic_, getter.name)) << getter.name;
  }
}

TEST_F(ProcessingPush, WhiteBalanceGainsComeFromTheDemosaicStageOrElseTheModel) {
  DistinctModelValues();
  // These three gains differ from the model's 1.5, 1.25 and 1.75, so the values found in the auto
  // exposure stage show which source was used.
  ASSERT_EQ(KVPR_OK, demosaic_->SetParamDouble("WhiteBalanceGainRed", 2.0));
  ASSERT_EQ(KVPR_OK, demosaic_->SetParamDouble("WhiteBalanceGainGreen", 2.5));
  ASSERT_EQ(KVPR_OK, demosaic_->SetParamDouble("WhiteBalanceGainBlue", 3.0));
  EXPECT_EQ(KV_OK, PushModelParamsToProcessor(device(), aeag_));
  EXPECT_EQ(2.0, StageValue(aeag_, "WhiteBalanceGainRed"));
  EXPECT_EQ(2.5, StageValue(aeag_, "WhiteBalanceGainGreen"));
  EXPECT_EQ(3.0, StageValue(aeag_, "WhiteBalanceGainBlue"));

  // A chain without a demosaic stage: the cached gains.
  chain().RemoveAllProcessors();
  // A fresh stage in the emptied chain. The old pointers are stale from the removal on, which is
  // why they are cleared at the end of the test.
  ImageProcessor* alone = Stage(KVP_PROC_TYPE_AEAG);
  EXPECT_EQ(KV_OK, PushModelParamsToProcessor(device(), alone));
  EXPECT_EQ(1.5, StageValue(alone, "WhiteBalanceGainRed"));
  EXPECT_EQ(1.25, StageValue(alone, "WhiteBalanceGainGreen"));
  EXPECT_EQ(1.75, StageValue(alone, "WhiteBalanceGainBlue"));
  aeag_ = awb_ = demosaic_ = nullptr;
}

TEST_F(ProcessingPush, OnlineTheCameraGivesExposureGainAndPixelFormat) {
  DistinctModelValues();
  GoOnline();
  // Each camera value differs from the cached one, 555.5 against 1234.5 for the exposure, so the
  // stage shows which of them was pushed.
  port_.Set<float>(FGenTL_FID_ExposureTime, 555.5f);
  port_.Set<float>(FGenTL_FID_Gain, 7.5f);
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, 0x01100003u);
  EXPECT_EQ(KV_OK, PushModelParamsToProcessor(device(), aeag_));
  EXPECT_EQ(555.5, StageValue(aeag_, "ExposureTime"));
  EXPECT_EQ(7.5, StageValue(aeag_, "Gain"));
  EXPECT_EQ(0x01100003u, StageValue(aeag_, "ProcessInputImageFormat"));

  // Refused reads keep the cached values; only those other than 119 are
  // logged, with the accessor's name.
  port_.Fail(FGenTL_FID_ExposureTime, GC_ERR_IO);
  port_.Fail(FGenTL_FID_Gain, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE);
  port_.Fail(FGenTL_FID_PixelFormat, GC_ERR_IO);
  int32_t result = -1;
  const std::string log =
      kvtest::LoggedAt(0, [&] { result = PushModelParamsToProcessor(device(), aeag_); });
  EXPECT_EQ(KV_OK, result);
  // The stage still held 555.5 from the first push. Seeing 1234.5 proves that the cached value was
  // written again, not that the parameter was merely left alone.
  EXPECT_EQ(1234.5, StageValue(aeag_, "ExposureTime"));
  EXPECT_EQ(6.25, StageValue(aeag_, "Gain"));
  EXPECT_EQ(kBayerRG8, StageValue(aeag_, "ProcessInputImageFormat"));
  EXPECT_NE(std::string::npos, log.find(modeltest::HeaderLine("GetExposureTime/Line:0"))) << log;
  EXPECT_NE(std::string::npos, log.find(modeltest::HeaderLine("GetTransportPixelFormat/Line:0")))
      << log;
  // The gain was refused with the conditionally-not-available code, the one that must stay out of
  // the log even at this level.
  EXPECT_EQ(std::string::npos, log.find(modeltest::HeaderLine("GetGain/Line:0"))) << log;
}

// ---- auto exposure callbacks ----

TEST_F(ProcessingPush, WithoutTheAutoExposureStageTheCallbacksAnswer1002) {
  chain().RemoveAllProcessors();
  aeag_ = awb_ = demosaic_ = nullptr;
  // The stage is looked up in the device's chain on each call, so a valid device alone is not
  // enough.
  EXPECT_EQ(KVPR_NOT_IMPLEMENTED, AEAG_ProcessorPreCallback(device()));
  EXPECT_EQ(KVPR_NOT_IMPLEMENTED, AEAG_ProcessorPostCallback(device()));
}

TEST_F(ProcessingPush, FrameContextIdIsTheCurrentImagesOrZero) {
  // No image is current yet, and that is answered with 0 instead of a failure.
  EXPECT_EQ(0u, GetCurrentFrameContextId(device()));
  ImageBuffer image;
  CurrentImage(&image, 10, 17, 0, 0.0, false);
  EXPECT_EQ(17u, GetCurrentFrameContextId(device()));
  device()->current_input_buffer_ = nullptr;
}

TEST_F(ProcessingPush, PreCallbackHandsTheStageTheLowerLimits) {
  // Offline, the lower limits come from the minimum fields of the cached records, not from their
  // values.
  model().exposure.minimum = 300.0f;
  model().gain.minimum = 1.5f;
  EXPECT_EQ(KVPR_OK, AEAG_ProcessorPreCallback(device()));
  EXPECT_EQ(300.0, StageValue(aeag_, "ExposureTimeMin"));
  EXPECT_EQ(1.5, StageValue(aeag_, "GainMin"));

  GoOnline();
  port_.Set<float>(kExposureMinimum, 40.0f);
  port_.Set<float>(kGainMinimum, 0.5f);
  EXPECT_EQ(KVPR_OK, AEAG_ProcessorPreCallback(device()));
  EXPECT_EQ(40.0, StageValue(aeag_, "ExposureTimeMin"));
  EXPECT_EQ(0.5, StageValue(aeag_, "GainMin"));

  // A refused read leaves 0, logged with the limit's accessor.
  port_.Fail(kGainMinimum, GC_ERR_IO);
  int32_t result = -1;
  const std::string log =
      kvtest::LoggedAt(0, [&] { result = AEAG_ProcessorPreCallback(device()); });
  EXPECT_EQ(KVPR_OK, result);
  // Neither the 0.5 of the call before nor the model's 1.5 survives the refused read, and the
  // callback still answers KVPR_OK.
  EXPECT_EQ(0.0, StageValue(aeag_, "GainMin"));
  EXPECT_NE(std::string::npos, log.find(modeltest::HeaderLine("GetGain_Min/Line:0"))) << log;
}

TEST_F(ProcessingPush, PreCallbackPassesOverOlderImagesAndCountsTheSkipsDown) {
  ImageBuffer image;
  // The newest settings took effect at frame context 5, so the image with 4 was still exposed with
  // the old ones.
  device()->last_mode_id = 5;
  CurrentImage(&image, 10, 4, 0, 0.0, false);
  model().aeag_skip_counter = 2;
  // Taken before the newest settings: passed over, the count untouched.
  EXPECT_EQ(KVPR_PROCESSOR_EXECUTION_DISABLED, AEAG_ProcessorPreCallback(device()));
  EXPECT_EQ(2u, model().aeag_skip_counter);
  image.frame_code = 5;
  // With context 5 the image is new enough, and now the skips count. The counter goes from 2 to 1
  // and then to 0, both calls being passed over; the third call lets the stage run.
  EXPECT_EQ(KVPR_PROCESSOR_EXECUTION_DISABLED, AEAG_ProcessorPreCallback(device()));
  EXPECT_EQ(KVPR_PROCESSOR_EXECUTION_DISABLED, AEAG_ProcessorPreCallback(device()));
  EXPECT_EQ(0u, model().aeag_skip_counter);
  EXPECT_EQ(KVPR_OK, AEAG_ProcessorPreCallback(device()));
  // A context beyond last_mode_id is accepted too, not just an equal one.
  image.frame_code = 6;
  EXPECT_EQ(KVPR_OK, AEAG_ProcessorPreCallback(device()));
  device()->current_input_buffer_ = nullptr;
}

TEST_F(ProcessingPush, PostCallbackAppliesTheStagesExposureAndGainToModelAndChain) {
  ImageBuffer image;
  model().exposure.value = 1000.0f;
  model().gain.value = 1.0f;
  // Set in the whole chain. After a change the post-callback loads this number into
  // aeag_skip_counter, and the pre-callback then counts it down while images with the old settings
  // still arrive.
  ASSERT_EQ(KVPR_OK, chain().SetProcessorsParam("AEAG_skip_frames_count", 4));
  // The image reports neither exposure nor gain: the cached ones count.
  CurrentImage(&image, 10, 0, 0, 0.0, false);
  // Only the exposure moves, from the cached 1000 to 2500. The gain equals the cached 1.0, so one
  // change alone must be enough to start the skipping.
  ASSERT_EQ(KVPR_OK, aeag_->SetParamDouble("ExposureTime", 2500.0));
  ASSERT_EQ(KVPR_OK, aeag_->SetParamDouble("Gain", 1.0));
  EXPECT_EQ(KVPR_OK, AEAG_ProcessorPostCallback(device()));
  EXPECT_EQ(2500.0f, model().exposure.value);
  EXPECT_EQ(1.0f, model().gain.value);
  EXPECT_EQ(4u, model().aeag_skip_counter);
  // The new exposure also reaches the other stages, which would otherwise go on working with the
  // old one.
  EXPECT_EQ(2500.0, StageValue(demosaic_, "ExposureTime"));
  EXPECT_EQ(2500.0, StageValue(awb_, "ExposureTime"));

  // The image's own values count where it has them.
  model().aeag_skip_counter = 0;
  CurrentImage(&image, 10, 0, 2500, 3.0, true);
  ASSERT_EQ(KVPR_OK, aeag_->SetParamDouble("Gain", 3.0));
  EXPECT_EQ(KVPR_OK, AEAG_ProcessorPostCallback(device()));
  // The model still says 1.0 although the stage wants 3.0. The stage's wish is compared with the
  // image's gain, and there is no difference to write.
  EXPECT_EQ(1.0f, model().gain.value);  // the stage agrees with the image
  EXPECT_EQ(0u, model().aeag_skip_counter);
  // 4.5 differs from the image's 3.0, so this time the gain is written and the skipping starts
  // again.
  ASSERT_EQ(KVPR_OK, aeag_->SetParamDouble("Gain", 4.5));
  EXPECT_EQ(KVPR_OK, AEAG_ProcessorPostCallback(device()));
  EXPECT_EQ(4.5f, model().gain.value);
  EXPECT_EQ(4.5, StageValue(demosaic_, "Gain"));
  EXPECT_EQ(4u, model().aeag_skip_counter);
  device()->current_input_buffer_ = nullptr;
}

TEST_F(ProcessingPush, PostCallbackWritesTheCameraAndPassesItsFailuresOn) {
  GoOnline();
  ImageBuffer image;
  port_.Set<float>(FGenTL_FID_ExposureTime, 1000.0f);
  port_.Set<float>(FGenTL_FID_Gain, 0.0f);
  // The mode id the camera reports. After a successful write the device takes it over as
  // last_mode_id.
  port_.Set<uint32_t>(FGenTL_FID_DeviceModeID, 8);
  CurrentImage(&image, 10, 0, 1000, 0.0, true);
  // The image was taken with 1000, so 1800 forces a write. The gain stays equal to the image's 0.
  ASSERT_EQ(KVPR_OK, aeag_->SetParamDouble("ExposureTime", 1800.0));
  ASSERT_EQ(KVPR_OK, aeag_->SetParamDouble("Gain", 0.0));
  EXPECT_EQ(KVPR_OK, AEAG_ProcessorPostCallback(device()));
  EXPECT_EQ(1800.0f, model().exposure.value);
  // The camera took it and the model recorded the new frame context.
  float camera = 0.0f;
  // The register read takes the buffer size by pointer, so a variable is needed.
  uint64_t size = sizeof(camera);
  ASSERT_EQ(KV_OK, model().gentl_.GetReg(FGenTL_FID_ExposureTime, &camera, &size));
  EXPECT_EQ(1800.0f, camera);
  // From now on images with a frame context below 8 count as older, which is why the images below
  // carry 8.
  EXPECT_EQ(8u, device()->last_mode_id);

  // The camera refuses the next exposure: its code, both failure lines,
  // nothing cached.
  port_.Fail(FGenTL_FID_ExposureTime, GC_ERR_IO);
  CurrentImage(&image, 10, 8, 1800, 0.0, true);
  ASSERT_EQ(KVPR_OK, aeag_->SetParamDouble("ExposureTime", 3000.0));
  int32_t result = KV_OK;
  std::string log = kvtest::LoggedAt(0, [&] { result = AEAG_ProcessorPostCallback(device()); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  // The model is updated only after the camera has taken the value, so a refused write of 3000
  // leaves 1800.
  EXPECT_EQ(1800.0f, model().exposure.value);
  EXPECT_NE(std::string::npos, log.find(modeltest::HeaderLine("SetExposureTime/Line:0"))) << log;
  const std::string image_line =
      "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/kvfapi_Image "
      "AEAG_ProcessorPostCallback/Line:0\n";
  EXPECT_NE(std::string::npos, log.find(image_line)) << log;

  // An image without an exposure and a camera that cannot be read: the
  // read's code, 119 without the accessor's line.
  port_.ClearFailures();
  port_.Fail(FGenTL_FID_ExposureTime, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE);
  // An exposure of 0 in the image makes the callback ask the camera for it, and the camera
  // refuses.
  CurrentImage(&image, 10, 8, 0, 0.0, true);
  log = kvtest::LoggedAt(0, [&] { result = AEAG_ProcessorPostCallback(device()); });
  EXPECT_EQ(KV_PARAM_CONDITIONALLY_NOT_AVAILABLE, result);
  EXPECT_EQ(std::string::npos, log.find(modeltest::HeaderLine("GetExposureTime/Line:0"))) << log;
  // The accessor keeps quiet about this code, but the callback still logs its own failure line.
  EXPECT_NE(std::string::npos, log.find(image_line)) << log;
  device()->current_input_buffer_ = nullptr;
}

TEST_F(ProcessingPush, WhileAParameterCallHoldsTheDeviceMutexRegulationIsPassedOver) {
  GoOnline();
  // Created without an owner, so the helper thread can take it. TearDown closes it.
  top_->mutex_kvfapi_used = CreateMutex(nullptr, FALSE, nullptr);
  port_.Set<float>(FGenTL_FID_ExposureTime, 1000.0f);
  port_.Set<float>(FGenTL_FID_Gain, 0.0f);
  ImageBuffer image;
  // The image's values, 1000 and 2.0, differ from the 4000 and 6.0 the stage will ask for, so a
  // reset of the stage to them is visible.
  CurrentImage(&image, 10, 0, 1000, 2.0, true);
  model().exposure.value = 1000.0f;

  // Another thread holds the mutex, as kvSetParam does.
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  // A separate thread is needed because a mutex of this kind can be taken again by the thread that
  // owns it; held by the test thread, it would not stop the callbacks.
  std::thread holder([&] {
    WaitForSingleObject(top_->mutex_kvfapi_used, INFINITE);
    {
      // The inner block lets go of the helper lock before the device mutex is released, which must
      // happen in the thread that took it.
      std::unique_lock<std::mutex> guard(lock);
      held = true;
      changed.notify_all();
      // Waiting gives up the helper lock, so the test thread can go on. The condition guards
      // against a wakeup without a release.
      changed.wait(guard, [&] { return release; });
    }
    ReleaseMutex(top_->mutex_kvfapi_used);
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    // The callbacks are called only once the device mutex is known to be held; otherwise they
    // might find it free.
    changed.wait(guard, [&] { return held; });
  }
  const size_t writes_before = port_.writes().size();
  ASSERT_EQ(KVPR_OK, aeag_->SetParamDouble("ExposureTime", 4000.0));
  ASSERT_EQ(KVPR_OK, aeag_->SetParamDouble("Gain", 6.0));
  // The callbacks must turn away at once instead of waiting. The mutex is released only further
  // down, so an endless wait would hang the test here.
  EXPECT_EQ(KVPR_PROCESSOR_EXECUTION_DISABLED, AEAG_ProcessorPreCallback(device()));
  EXPECT_EQ(KVPR_PROCESSOR_EXECUTION_DISABLED, AEAG_ProcessorPostCallback(device()));
  // Nothing reached the camera or the model; the stage starts again from
  // what the image was taken with.
  EXPECT_EQ(writes_before, port_.writes().size());
  EXPECT_EQ(1000.0f, model().exposure.value);
  // The rejected 4000 has been replaced by the image's own exposure, so the next regulation
  // doesn't build on a value the camera never got.
  EXPECT_EQ(1000.0, StageValue(aeag_, "ExposureTime"));
  EXPECT_EQ(2.0, StageValue(aeag_, "Gain"));
  {
    std::lock_guard<std::mutex> guard(lock);
    release = true;
    changed.notify_all();
  }
  // Joining makes sure that the mutex is free before the callback is tried again, and that the
  // thread no longer uses the locals of this test.
  holder.join();

  // The exposure has to be asked for again, because the stage was set back to 1000. Its gain is
  // 2.0 like the image's, so only the exposure changes.
  ASSERT_EQ(KVPR_OK, aeag_->SetParamDouble("ExposureTime", 4000.0));
  EXPECT_EQ(KVPR_OK, AEAG_ProcessorPostCallback(device()));
  EXPECT_EQ(4000.0f, model().exposure.value);
  device()->current_input_buffer_ = nullptr;
}

// ---- white-balance interval ----

// One call of the white-balance callback with the last run `ago`
// milliseconds before now (retried while the clock moved too much during
// the call to tell the cases apart).
struct WhiteBalanceCall {
  int32_t result;
  uint32_t now;          // the clock just before the call
  uint32_t last_before;  // the last run time the call found
  uint32_t last_after;   // the last run time it left
};

// ago is signed: a negative value puts the last run ahead of the clock, as after a wraparound.
WhiteBalanceCall WhiteBalanceAfter(kvFAPI_Device* device, int64_t ago) {
  for (int attempt = 0;; ++attempt) {
    WhiteBalanceCall call{};
    call.now = GetTickCount();
    // The subtraction is done in 64 bits and then cut to the tick counter's 32. With now = 100 and
    // ago = 300 the result is 4294967096, and the unsigned distance from there to now is again
    // 300.
    call.last_before = static_cast<uint32_t>(call.now - ago);
    device->last_wb_run_time_ms = call.last_before;
    call.result = AWB_ProcessorPreCallback(device);
    call.last_after = device->last_wb_run_time_ms;
    // With less than 100 ms spent, a last run 300 ms ago is still under 400 ms old and so clearly
    // inside the 500 ms interval. After 21 tries the last result is returned whatever the clock
    // did.
    if (GetTickCount() - call.now < 100 || attempt == 20) return call;
  }
}

TEST_F(ProcessingPush, WhiteBalanceRunsAtMostOnceIn500Milliseconds) {
  // The first image after construction (last run time 0) runs.
  ASSERT_EQ(0u, device()->last_wb_run_time_ms);
  const uint32_t first = GetTickCount();
  EXPECT_EQ(KVPR_OK, AWB_ProcessorPreCallback(device()));
  // Less or equal, since the counter may not have moved between the two readings.
  EXPECT_LE(first, device()->last_wb_run_time_ms);

  // 300 ms after a run: skipped, the run time kept.
  WhiteBalanceCall call = WhiteBalanceAfter(device(), 300);
  EXPECT_EQ(KVPR_PROCESSOR_EXECUTION_DISABLED, call.result);
  // If a skipped image moved the run time, images arriving faster than the interval would put off
  // the next run without end.
  EXPECT_EQ(call.last_before, call.last_after);
  // 600 ms after a run: runs and records the time of this image.
  call = WhiteBalanceAfter(device(), 600);
  EXPECT_EQ(KVPR_OK, call.result);
  EXPECT_LE(call.now, call.last_after);
  // A clock behind the last run (it wrapped): runs.
  call = WhiteBalanceAfter(device(), -1000);
  EXPECT_EQ(KVPR_OK, call.result);
  EXPECT_LE(call.now, call.last_after);
  // The stored time moves backwards, from 1000 ms ahead to the present, so the following intervals
  // are measured from a real time again.
  EXPECT_GT(call.last_before, call.last_after);
  // Through the stage: the skip ends the stage's work on the image.
  device()->last_wb_run_time_ms = GetTickCount() - 100;
  // 100 ms is well inside the interval. The pre-callback's refusal becomes the result of
  // ProcessImage, so the stage has not been given an image here.
  EXPECT_EQ(KVPR_PROCESSOR_EXECUTION_DISABLED, awb_->ProcessImage());
}

}  // namespace
