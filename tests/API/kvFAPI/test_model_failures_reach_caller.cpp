// Failures of the parameter model, the device layer and the global settings
// that reach the caller: a stage that refuses a setting (a set, a defect
// list's geometry or slot, the camera's format at acquisition start), a
// producer or camera that refuses a step of the acquisition stop or of the
// bandwidth measurement's stop and release, a pixel format at open that the
// format table does not know, and an enumerator that cannot pass a global
// setting on. The steps after a failing one still run.
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/01_top/kvfapi_GlobalParams.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFAPI/kvApiTypes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/acquisition_fixture.h"
#include "tests/API/kvFAPI/camera_model/model_fixture.h"
#include "tests/API/kvFAPI/fake_enumerators.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"

namespace test_model_failures_reach_caller_test {
namespace {

// A stage that refuses one parameter by its name, as a stage refuses a value
// it cannot take; for a text parameter, only a text that starts with
// `text`. Every other change goes to the stage's own handling. One at a
// time.
class RefusedParameter {
 public:
  static constexpr int32_t kRefusal = KVPR_INVALID_ARG;

  RefusedParameter(ImageProcessor* stage, const char* name, const char* text = "")
      : stage_(stage), name_(name), text_(text), original_(stage->slots.OnParameterChange) {
    current_ = this;
    stage_->slots.OnParameterChange = &RefusedParameter::Changed;
  }
  ~RefusedParameter() {
    stage_->slots.OnParameterChange = original_;
    current_ = nullptr;
  }
  RefusedParameter(const RefusedParameter&) = delete;
  RefusedParameter& operator=(const RefusedParameter&) = delete;

  int refusals() const { return refusals_; }

 private:
  static int32_t Changed(ImageProcessor* stage, const char* name) {
    RefusedParameter* self = current_;
    if (self == nullptr) return KVPR_OK;
    if (name != nullptr && self->name_ == name && HasText(stage, name, self->text_)) {
      ++self->refusals_;
      return kRefusal;
    }
    return self->original_ != nullptr ? self->original_(stage, name) : KVPR_OK;
  }

  static bool HasText(ImageProcessor* stage, const char* name, const std::string& text) {
    if (text.empty()) return true;
    void* value = nullptr;
    return stage->GetParamPointer(name, &value) == KVPR_OK && value != nullptr &&
           std::string(static_cast<const char*>(value)).rfind(text, 0) == 0;
  }

  static inline RefusedParameter* current_ = nullptr;
  ImageProcessor* stage_;
  std::string name_;
  std::string text_;
  int32_t (*original_)(ImageProcessor*, const char*);
  int refusals_ = 0;
};

// A stage of the type added to the chain (which owns it) and initialised
// without workers, so that it hears of its parameters' changes; null when
// the chain or the stage refuses.
ImageProcessor* InitialisedStage(ImageProcessorsChain* chain, uint32_t type) {
  ImageProcessor* stage = modeltest::AddStage(chain, type);
  if (stage == nullptr || stage->SetThreadsCount(0) != KVPR_OK ||
      stage->Initialize() != KVPR_OK) {
    return nullptr;
  }
  return stage;
}

// ---- the parameter model ------------------------------------------------

constexpr int32_t kExtCropMsb = 22;
constexpr int32_t kTransportData = 7;
// No row of the pixel-format table has this id.
constexpr uint32_t kFormatUnknownToTheTable = 0x7F7F0001;

class ModelResults : public modeltest::ModelFixture {
 protected:
  ModelResults() {
    // Transport data: a model without a device rebuilds no chain.
    model_->imgdataformat.value = kTransportData;
    model_->output_bit_depth.value = 8;
    AcceptPixelFormats({kMono8});
  }
};

TEST_F(ModelResults, ASettingTheStageRefusesIsTheSetsAnswer) {
  const struct {
    const char* what;
    uint32_t stage_type;
    const char* parameter;
    std::function<int32_t()> set;
  } rows[] = {
      {"crop MSB through ext_feature", KVP_PROC_TYPE_Resizer, "ProcessOutputCropMSB",
       [this] {
         model_->ext_feature_selector.value = kExtCropMsb;
         return SetInt("ext_feature", 4);
       }},
      {"alpha of the 32-bit RGB output", KVP_PROC_TYPE_Demosaic, "RGBAlpha",
       [this] { return model_->SetImageDataFormatRGB32Alpha_Handler(255); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(KVPR_OK, chain_.RemoveAllProcessors());
    ImageProcessor* stage = InitialisedStage(&chain_, row.stage_type);
    ASSERT_NE(nullptr, stage);
    {
      RefusedParameter refusal(stage, row.parameter);
      EXPECT_NE(KV_OK, row.set());
      EXPECT_EQ(1, refusal.refusals());
    }
    // The same set goes through once the stage takes the value.
    EXPECT_EQ(KV_OK, row.set());
  }
}

TEST_F(ModelResults, TheMeasurementReleaseAnswersAFlushTheProducerRefuses) {
  port_.FailOperation("FlushQueue", GC_ERR_IO);
  EXPECT_EQ(modeltest::KvCode(GC_ERR_IO), model_->BandwidthMeasurementDealocateBuffers());
  port_.ClearOperationFailure("FlushQueue");
  EXPECT_EQ(KV_OK, model_->BandwidthMeasurementDealocateBuffers());
}

TEST_F(ModelResults, AnOpenOnAPixelFormatTheTableDoesNotKnowFails) {
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kFormatUnknownToTheTable);
  model_->output_bit_depth.value = 12;
  EXPECT_EQ(KVPR_UNKNOWN_DATA_FORMAT, model_->InitializeParameters());
  // No depth of a zeroed description was taken.
  EXPECT_EQ(12, model_->output_bit_depth.value);
}

// A mono camera that opens: the ranges the initialisation reads, no digital
// lines, no flash files, and a producer for the bandwidth measurement that
// streams a frame of 1,250,000 bytes every 10 ms (1000 Mbit/s) once asked.
constexpr int32_t kSimulatedModel = 142;
constexpr uint64_t kFirstStamp = 5'000'000'000ull;  // ns
constexpr uint64_t kTenMs = 10'000'000ull;
constexpr uint32_t kFramePayload = 1250000;
constexpr uint64_t kBytesPerSecondPerMbit = 125000;

class InitResults : public ModelResults {
 protected:
  InitResults() {
    model_->device_model_id.value = kSimulatedModel;
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
    SetRange(FGenTL_FID_Width, 1024, 16, 1024, 16);
    SetRange(FGenTL_FID_Height, 512, 8, 512, 8);
    SetRange(FGenTL_FID_OffsetX, 0, 0, 0, 16);
    SetRange(FGenTL_FID_OffsetY, 0, 0, 0, 8);
    port_.Set<float>(FGenTL_FID_ExposureTime + 4, 30.0f);
    port_.Set<float>(FGenTL_FID_ExposureTime + 8, 2000000.0f);
    port_.Set<float>(FGenTL_FID_Gain + 4, 0.0f);
    port_.Set<float>(FGenTL_FID_Gain + 8, 24.0f);
    SetRange(FGenTL_FID_AcquisitionBurstFrameCount, 1, 1, 100, 1);
    port_.Set<int32_t>(FGenTL_FID_SensorShutterMode, 0);
    SetRange(FGenTL_FID_SensorBitDepth, 12, 8, 12, 2);
    port_.Set<uint32_t>(FGenTL_FID_DeviceLinkThroughputLimitMode, 0);
    port_.Set<uint64_t>(FGenTL_FID_DeviceLinkThroughputLimit_Max, 1000 * kBytesPerSecondPerMbit);
    port_.AnswerWrites(FGenTL_FID_LineSelector_Settable,
                       [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
    port_.Set<uint32_t>(FGenTL_FID_PayloadSize, kFramePayload);
    port_.SetStreamInfo(modeltest::kStreamInfoAlignment, 0);
    port_.SetStreamInfo(modeltest::kStreamInfoAnnounceLimit, 8);
    port_.SetStreamInfo(modeltest::kStreamInfoQueueMax, 8);
    port_.AnswerWrites(FGenTL_FID_TestPatternGeneratorSelector_Settable, [](uint32_t generator) {
      return generator == 1 ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
    for (uint32_t check : {FGenTL_FID_DPUnitSelector_Settable, FGenTL_FID_DPProcSelector_Settable,
                           FGenTL_FID_DPParamSelector_Settable}) {
      port_.AnswerWrites(check, [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
    }
    model_->ext_feature_values = 0.0f;
    model_->auto_bandwidth_calculation.value = 0;
    model_->limit_bandwidth_mode.value = 0;
  }
  void SetRange(uint32_t feature, uint32_t value, uint32_t minimum, uint32_t maximum,
                uint32_t increment) {
    port_.Set<uint32_t>(feature, value);
    port_.Set<uint32_t>(feature + 4, minimum);
    port_.Set<uint32_t>(feature + 8, maximum);
    port_.Set<uint32_t>(feature + 0xC, increment);
  }

  FakeCameraFiles files_{port_};
};

TEST_F(InitResults, AnOpenFailsWhenTheChainRefusesTheBinningOrDecimationSelector) {
  for (const char* parameter : {"BinningSelector", "DecimationSelector"}) {
    SCOPED_TRACE(parameter);
    ASSERT_EQ(KVPR_OK, chain_.RemoveAllProcessors());
    ImageProcessor* stage = InitialisedStage(&chain_, KVP_PROC_TYPE_Resizer);
    ASSERT_NE(nullptr, stage);
    {
      RefusedParameter refusal(stage, parameter);
      EXPECT_NE(KV_OK, model_->InitializeParameters());
      EXPECT_EQ(1, refusal.refusals());
    }
    EXPECT_EQ(KV_OK, model_->InitializeParameters());
  }
}

TEST_F(InitResults, ALimitTheCameraRefusesIsNotSwitchedOn) {
  GoOnline();
  model_->auto_bandwidth_calculation.value = 1;
  port_.StreamQueuedBuffers(
      modeltest::kBufferInfoTimestamp,
      [](uint64_t frame) { return kFirstStamp + frame * kTenMs; }, 0);
  port_.Fail(FGenTL_FID_DeviceLinkThroughputLimit, GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(KV_OK, model_->InitializeParameters());
  EXPECT_EQ(0, model_->limit_bandwidth_mode.value);
  for (uint32_t mode : WritesTo(FGenTL_FID_DeviceLinkThroughputLimitMode)) {
    EXPECT_EQ(0u, mode);  // the measurement's own
  }
}

// A camera ready for the bandwidth measurement: the FPGA makes the test
// pattern, there is no frame buffer, and every queued buffer comes back
// with a frame every 10 ms by the timestamps.
constexpr uint32_t kTriggerSelector = 0x200360;
constexpr uint32_t kTriggerMode = 0x200370;
constexpr uint32_t kTimingMode = 0x201230;
constexpr uint32_t kAcquisitionAbort = 0x201370;
constexpr uint32_t kGenerator = 0x201770;
constexpr uint32_t kGeneratorSettable = 0x20177E;
constexpr uint32_t kTestPattern = 0x201820;
constexpr uint32_t kSavedTimingMode = 2;
constexpr uint32_t kFpgaGenerator = 1;
constexpr uint32_t kMiB = 1024 * 1024;

class MeasurementResults : public ModelResults {
 protected:
  MeasurementResults() {
    GoOnline();
    port_.Set<uint32_t>(FGenTL_FID_Width_Max, 2048);
    port_.Set<uint32_t>(FGenTL_FID_Height_Max, 1024);
    port_.Set<uint32_t>(FGenTL_FID_PayloadSize, 4 * kMiB);
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
    port_.Set<uint32_t>(kTimingMode, kSavedTimingMode);
    port_.Set<uint32_t>(kGenerator, 0);
    port_.Set<uint32_t>(kTestPattern, 0);
    port_.Set<uint32_t>(kTriggerSelector, 3);
    port_.Set<uint32_t>(kTriggerMode, 1);
    port_.AnswerWrites(kGeneratorSettable, [](uint32_t generator) {
      return generator == kFpgaGenerator ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
    for (uint32_t check : {FGenTL_FID_DPUnitSelector_Settable, FGenTL_FID_DPProcSelector_Settable,
                           FGenTL_FID_DPParamSelector_Settable}) {
      port_.AnswerWrites(check, [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
    }
    port_.SetStreamInfo(modeltest::kStreamInfoAlignment, 0);
    port_.SetStreamInfo(modeltest::kStreamInfoAnnounceLimit, 64);
    port_.SetStreamInfo(modeltest::kStreamInfoQueueMax, 8);
    model_->acq_buffer_size.value = static_cast<int32_t>(32 * kMiB);
    model_->acq_buffer_size_unit.value = 1;
    // No time after the warm-up: the first rate ends the measurement.
    model_->ext_feature_values = 0.0f;
    model_->ext_feature_value_set = 0;
    port_.StreamQueuedBuffers(
        modeltest::kBufferInfoTimestamp,
        [](uint64_t frame) { return kFirstStamp + frame * kTenMs; }, 0);
  }
};

TEST_F(MeasurementResults, AMeasurementAnswersAStopOrReleaseStepThatFails) {
  const struct {
    const char* what;
    std::function<void(FakeFeaturePort&)> fail;
  } rows[] = {
      {"acquisition abort", [](FakeFeaturePort& port) { port.Fail(kAcquisitionAbort, GC_ERR_IO); }},
      {"stream stop",
       [](FakeFeaturePort& port) { port.FailOperation("DSStopAcquisition", GC_ERR_IO); }},
      // (The queue is flushed before the stream starts as well: the release's
      // flush has its own case above.)
      {"buffer revoke", [](FakeFeaturePort& port) { port.FailOperation("RevokeBuffer", GC_ERR_IO); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    uint32_t rate = 0;
    ASSERT_EQ(KV_OK, model_->GetBandwidthAvailable(&rate));
    row.fail(port_);
    const uint32_t unregistrations = port_.unregistrations();
    EXPECT_EQ(modeltest::KvCode(GC_ERR_IO), model_->GetBandwidthAvailable(&rate));
    // Everything else was still given back.
    EXPECT_EQ(unregistrations + 1, port_.unregistrations());
    EXPECT_EQ(0u, WritesTo(kTestPattern).back());
    EXPECT_EQ(kSavedTimingMode, WritesTo(kTimingMode).back());
    EXPECT_EQ(nullptr, model_->bandwidth_measurement.buffers);
    port_.ClearAllFailures();
  }
}

// A user defect list in the camera's files and a bad-pixel stage to take it.
constexpr uint32_t kBadPixelsType = 23;
constexpr uint32_t kSensorWidth = 0x200170;
constexpr uint32_t kSensorHeight = 0x200180;
constexpr uint32_t kUserFile = 2005;
constexpr const char* kTwoPoints = "DP=3,4\nDP=10,12\n";

class DefectListResults : public modeltest::ModelFixture {
 protected:
  void SetUp() override {
    KvModelSetters_Install(nullptr);
    KvModelGetters_Install(nullptr);
    top_ = kvFAPI_AllocateTopContext();
    ASSERT_NE(nullptr, top_);
    model_->top_context = top_;
    port_.Set<uint32_t>(kSensorWidth, 1024);
    port_.Set<uint32_t>(kSensorHeight, 512);
    GoOnline();
    files_.Add(kUserFile, std::vector<uint8_t>(kTwoPoints, kTwoPoints + std::strlen(kTwoPoints)));
  }
  void TearDown() override {
    model_->FreeResources();
    model_->top_context = nullptr;
    kvFAPI_FreeTopContext(top_);
  }
  int32_t LoadUserList() { return model_->LoadSensorDefectFile(1, kUserFile, false, false, false); }

  kvFAPI_TopContext* top_ = nullptr;
  FakeCameraFiles files_{port_};
};

TEST_F(DefectListResults, ALoadFailsWhenTheStageRefusesTheGeometryOrTheSlot) {
  const struct {
    const char* what;
    const char* parameter;
    const char* text;
  } rows[] = {
      {"sensor width", "BadPixelsCorrection", "W="},
      {"sensor height", "BadPixelsCorrection", "H="},
      {"list selector", "image_correction_selector", ""},
      {"list slot", "image_correction_value", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(KVPR_OK, chain_.RemoveAllProcessors());
    model_->FreeResources();
    ImageProcessor* stage = InitialisedStage(&chain_, kBadPixelsType);
    ASSERT_NE(nullptr, stage);
    {
      RefusedParameter refusal(stage, row.parameter, row.text);
      EXPECT_NE(KV_OK, LoadUserList());
      EXPECT_EQ(1, refusal.refusals());
    }
    EXPECT_EQ(KV_OK, LoadUserList());
  }
}

// The last image's format tells the stage the colour mosaic of a list; a
// format the table does not know tells none, and 0 would make a colour
// list monochrome.
TEST_F(DefectListResults, ACorrectionOnAnImageOfAnUnknownFormatFails) {
  ASSERT_NE(nullptr, InitialisedStage(&chain_, kBadPixelsType));
  ASSERT_EQ(KV_OK, SetInt("bpc_list_selector", 2));
  KV_IMG& image = top_->device.image_context_cache_;
  image.format = kFormatUnknownToTheTable;
  EXPECT_EQ(KVPR_UNKNOWN_DATA_FORMAT, SetInt("bpc", 1));
  image.format = kMono8;
  EXPECT_EQ(KV_OK, SetInt("bpc", 1));
}

// ---- the device's acquisition ----------------------------------------------

class DeviceResults : public acqtest::AcquisitionFixture {
 protected:
  static constexpr uint32_t kBuffers = 6;
  void SetUp() override {
    Camera(4096, 0, 1000, 2);
    Budget(kBuffers * 4096);
  }
};

TEST_F(DeviceResults, AStopAnswersTheFirstFailingStepAndStillRunsTheOthers) {
  const struct {
    const char* what;
    std::function<void(FakeFeaturePort&)> fail;
    int32_t result;
    uint32_t buffers_left;
  } rows[] = {
      // The abort stops a camera that refuses the stop: no failure.
      {"camera refuses the stop only",
       [](FakeFeaturePort& port) { port.Fail(acqtest::kAcquisitionStopFeature, GC_ERR_IO); },
       KV_OK, 0},
      {"camera refuses the stop and the abort",
       [](FakeFeaturePort& port) {
         port.Fail(acqtest::kAcquisitionStopFeature, GC_ERR_IO);
         port.Fail(FGenTL_FID_AcquisitionAbort, GC_ERR_IO);
       },
       KV_IO_WRONG, 0},
      {"stream stop", [](FakeFeaturePort& port) { port.FailOperation("DSStopAcquisition", GC_ERR_IO); },
       KV_IO_WRONG, 0},
      {"queue flush", [](FakeFeaturePort& port) { port.FailOperation("FlushQueue", GC_ERR_IO); },
       KV_IO_WRONG, 0},
      // The last buffer cannot be revoked: the ring keeps them all for a
      // later release.
      {"buffer revoke", [](FakeFeaturePort& port) { port.FailOperation("RevokeBuffer", GC_ERR_IO); },
       KV_IO_WRONG, kBuffers},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(KV_OK, device_->AcquisitionStart());
    const uint32_t unregistrations = port_.unregistrations();
    row.fail(port_);
    EXPECT_EQ(row.result, device_->AcquisitionStop());
    EXPECT_EQ(0, model().acquisition_running);
    EXPECT_EQ(nullptr, worker().thread);
    EXPECT_EQ(row.buffers_left, ring().GetTotalBuffersCount());
    EXPECT_EQ(unregistrations + 1, port_.unregistrations());
    port_.ClearAllFailures();
    EXPECT_EQ(KV_OK, device_->DeAllocateBuffers());
  }
}

TEST_F(DeviceResults, AStartFailsWhenTheChainRefusesTheCamerasFormat) {
  ImageProcessor* stage = InitialisedStage(&device_->processors_chain_, KVP_PROC_TYPE_Resizer);
  ASSERT_NE(nullptr, stage);
  {
    RefusedParameter refusal(stage, "ProcessInputImageFormat");
    EXPECT_NE(KV_OK, device_->AcquisitionStart());
    EXPECT_EQ(1, refusal.refusals());
    EXPECT_EQ(0, model().acquisition_running);
    EXPECT_EQ(0u, ring().GetTotalBuffersCount());
    EXPECT_EQ(port_.announced().size(), port_.revoked().size());
  }
  ASSERT_EQ(KV_OK, device_->AcquisitionStart());
  EXPECT_EQ(KV_OK, device_->AcquisitionStop());
}

// ---- global settings -------------------------------------------------------

// A root whose first sub-enumerator slot is empty: no setting reaches all
// of its sub-enumerators.
class RootWithEmptySlot : public fake_eal::Enumerator {
 public:
  RootWithEmptySlot() : Enumerator("VFAPI", true) { _sub_enumerators_count = 1; }
};

class GlobalResults : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    targets_ = {&root_, &auto_bandwidth_, &proc_threads_};
    previous_targets_ = kvFAPI_SetGlobalTargets(&targets_);
    global_ext_feature_selector = 1;
  }
  void TearDown() override {
    kvFAPI_SetGlobalTargets(previous_targets_);
    global_ext_feature_selector = 1;
    // The third-generation API's copy goes back to its start.
    EXPECT_EQ(KV_OK, Set("cam_sensor_init_disabled", 0));
    TraceLevel = saved_level_;
  }
  static int32_t Set(const char* name, int32_t value) {
    return SetParamWithZeroHandle(name, &value, sizeof(value), kvTypeInteger);
  }
  static int32_t Extended(int32_t selector, int32_t value) {
    global_ext_feature_selector = selector;
    return HandleGlobalExtendedFeatureValue(value);
  }

  RootWithEmptySlot root_;
  bool auto_bandwidth_ = true;
  int32_t proc_threads_ = 4;
  kvFAPI_GlobalTargets targets_{};
  const kvFAPI_GlobalTargets* previous_targets_ = nullptr;
  uint8_t saved_level_ = 2;
};

TEST_F(GlobalResults, ASettingTheEnumeratorsCannotAllTakeIsRefused) {
  const struct {
    const char* what;
    std::function<int32_t()> set;
  } rows[] = {
      {"PCIe ioctl lock", [] { return Extended(13, 1); }},
      {"tolerate a sensor board id checksum", [] { return Extended(15, 1); }},
      {"tolerate a frame buffer init error", [] { return Extended(16, 1); }},
      {"number of simulators", [] { return Set("cam_simulators_count", 2); }},
      {"sensor initialisation off", [] { return Set("cam_sensor_init_disabled", 1); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(KV_INVALID_ARG, row.set());
  }
}

}  // namespace
}  // namespace test_model_failures_reach_caller_test
