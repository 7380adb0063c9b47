// Auto exposure and white balance on an opened simulated camera whose
// processing chain is built by hand with the auto exposure (27),
// white-balance (25) and demosaic (32) stages: images through the chain
// regulate the camera's exposure (its frame period follows), then pass for
// aeag_skip_frames_count images, and pass over images taken before the
// newest settings; a parameter thread working meanwhile; the region, auto_wb,
// manual_wb and aeag parameters through kvSetParam and kvGetParam.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_ProcessingPush.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "platform/kv_log.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"
#include "tests/API/kvFAPI/simulator_count.h"
#include "tests/support/temp_dir.h"

namespace {

using toptest::SetSimulatorCount;

constexpr uint32_t kImageWidth = 64;
constexpr uint32_t kImageHeight = 16;

double StageValue(ImageProcessor* stage, const char* name) {
  double value = -1.0;
  EXPECT_EQ(KVPR_OK, stage->GetParamDouble(name, &value)) << name;
  return value;
}

// An opened generic simulated camera and the three stages in its chain.
class SimulatedCameraChain : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    saved_flash_ = Simul_File_GetPath();
    Simul_File_SetPath(folder_.Path("flash_content.bin"));
    ASSERT_EQ(KV_OK, SetSimulatorCount(1));
    ASSERT_EQ(KV_OK, kvOpenDevice(0, &handle_));
    ASSERT_NE(nullptr, handle_);
    device_ = &static_cast<kvFAPI_TopContext*>(handle_)->device;
  }
  void TearDown() override {
    if (handle_ != nullptr) kvCloseDevice(handle_);
    SetSimulatorCount(0);
    Simul_File_SetPath(saved_flash_);
    TraceLevel = saved_level_;
  }

  // Builds the chain as the chain creation does: each stage initialised,
  // the model's values pushed into it, the callbacks installed.
  void BuildChain(bool with_white_balance = true) {
    // Only the test's stages: the chain the open built goes.
    ASSERT_EQ(KVPR_OK, chain().RemoveAllProcessors());
    aeag_ = AddStage(KVP_PROC_TYPE_AEAG);
    if (with_white_balance) awb_ = AddStage(KVP_PROC_TYPE_AWB);
    demosaic_ = AddStage(KVP_PROC_TYPE_Demosaic);
    aeag_->SetInPlaceProcessing(true);
    aeag_->pre_process_callback = AEAG_ProcessorPreCallback;
    aeag_->pre_process_user_data = device_;
    aeag_->post_process_callback = AEAG_ProcessorPostCallback;
    aeag_->post_process_user_data = device_;
    if (awb_ != nullptr) {
      awb_->pre_process_callback = AWB_ProcessorPreCallback;
      awb_->pre_process_user_data = device_;
    }
  }
  ImageProcessor* AddStage(uint32_t type) {
    auto* stage = new ImageProcessor();
    EXPECT_EQ(KVPR_OK, stage->SetProcessorType(type));
    EXPECT_EQ(KVPR_OK, stage->Initialize());
    EXPECT_EQ(KVPR_OK, chain().AddProcessor(stage));
    EXPECT_EQ(KV_OK, PushModelParamsToProcessor(device_, stage));
    return stage;
  }
  // Only the auto exposure stage processes the test's images.
  void OnlyAutoExposure() {
    if (awb_ != nullptr) awb_->SetExecutionEnabled(false);
    demosaic_->SetExecutionEnabled(false);
  }

  ImageProcessorsChain& chain() { return device_->processors_chain_; }
  KvApiToGentlParamModel& model() { return device_->model; }
  Cam_Simulator* simulator() {
    return model().gentl_.ctx_->cal_ctx->DAL_ctx.cam_simulator;
  }
  int32_t SetInt(const char* name, int32_t value) {
    return kvSetParam(handle_, name, &value, sizeof(value), kvTypeInteger);
  }
  int32_t SetFloat(const char* name, float value) {
    return kvSetParam(handle_, name, &value, sizeof(value), kvTypeFloat);
  }
  int32_t GetInt(const char* name, int32_t* value) {
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeInteger;
    return kvGetParam(handle_, name, value, &size, &type);
  }
  int32_t GetFloat(const char* name, float* value) {
    uint32_t size = sizeof(*value);
    uint32_t type = kvTypeFloat;
    return kvGetParam(handle_, name, value, &size, &type);
  }
  float CameraExposure() {
    float value = 0.0f;
    EXPECT_EQ(KV_OK, GetFloat("exposure", &value));
    return value;
  }

  // One Mono8 image of a uniform sample value, taken with the camera's
  // newest settings unless frame_context says otherwise, through the chain
  // as image retrieval runs it.
  int32_t ProcessImage(uint8_t sample, uint32_t exposure_us, int64_t frame_context = -1) {
    if (image_ == nullptr) {
      image_ = std::make_unique<ImageBuffer>();
      EXPECT_EQ(KVPR_OK, image_->SetFormat(kMono8));
      EXPECT_EQ(KVPR_OK, image_->SetDimensionsSimple(kImageWidth, kImageHeight, 0));
      EXPECT_EQ(KVPR_OK, image_->Allocate());
    }
    std::memset(image_->data, sample, kImageWidth * kImageHeight);
    image_->frame_code = frame_context >= 0
                             ? static_cast<uint32_t>(frame_context)
                             : std::atomic_ref<uint32_t>(device_->last_mode_id).load();
    SecondaryDataInfo secondary{};
    secondary.DownsamplingX = 1.0f;
    secondary.DownsamplingY = 1.0f;
    secondary.frame_word = exposure_us;
    secondary.value = 0.0;
    secondary.value_valid = 1;
    EXPECT_EQ(KVPR_OK, image_->SetSecondaryDataInfo(&secondary));
    device_->LockAcquisition();
    device_->current_input_buffer_ = image_.get();
    const int32_t result = chain().Process(image_.get(), nullptr);
    device_->current_input_buffer_ = nullptr;
    device_->UnlockAcquisition();
    return result;
  }

  kvtest::TempDir folder_{"kvapi_push_camera"};
  std::string saved_flash_;
  KVHANDLE handle_ = nullptr;
  kvFAPI_Device* device_ = nullptr;
  ImageProcessor* aeag_ = nullptr;
  ImageProcessor* awb_ = nullptr;
  ImageProcessor* demosaic_ = nullptr;
  std::unique_ptr<ImageBuffer> image_;
  uint8_t saved_level_ = 2;
};

// ---- regulation ----

TEST_F(SimulatedCameraChain, AutoExposureRegulatesOnceThenPassesTheSkippedImages) {
  ASSERT_EQ(KV_OK, SetFloat("exposure", 10000.0f));
  ASSERT_EQ(KV_OK, SetInt("aeag_skip_frames_count", 3));
  BuildChain();
  OnlyAutoExposure();
  EXPECT_EQ(3.0, StageValue(aeag_, "AEAG_skip_frames_count"));
  EXPECT_EQ(10000.0, StageValue(aeag_, "ExposureTime"));

  // A dark image (a tenth of the usable range against a target of half):
  // the exposure goes up, the camera takes it and its frame period follows.
  ASSERT_EQ(KVPR_OK, ProcessImage(25, 10000));
  const float regulated = CameraExposure();
  EXPECT_GT(regulated, 10000.0f);
  EXPECT_EQ(regulated, model().exposure.value);
  EXPECT_EQ(static_cast<uint32_t>(regulated / 1000.0f), simulator()->frame_period_ms.load());
  EXPECT_EQ(static_cast<double>(regulated), StageValue(demosaic_, "ExposureTime"));
  EXPECT_EQ(simulator()->device_mode_id.load(), device_->last_mode_id);

  // The next three images pass without regulation, however dark.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(KVPR_OK, ProcessImage(25, static_cast<uint32_t>(regulated)));
    EXPECT_EQ(regulated, CameraExposure());
    EXPECT_EQ(static_cast<double>(regulated), StageValue(aeag_, "ExposureTime"));
  }
  // The fourth regulates again.
  ASSERT_EQ(KVPR_OK, ProcessImage(25, static_cast<uint32_t>(regulated)));
  EXPECT_GT(CameraExposure(), regulated);
}

TEST_F(SimulatedCameraChain, ImagesTakenBeforeTheNewestSettingsArePassedOver) {
  ASSERT_EQ(KV_OK, SetFloat("exposure", 10000.0f));
  ASSERT_EQ(KV_OK, SetInt("aeag_skip_frames_count", 0));
  BuildChain();
  OnlyAutoExposure();
  const uint32_t newest = device_->last_mode_id;
  ASSERT_GT(newest, 0u);
  ASSERT_EQ(KVPR_OK, ProcessImage(25, 10000, newest - 1));
  EXPECT_EQ(10000.0f, CameraExposure());
  EXPECT_EQ(newest, device_->last_mode_id);
  ASSERT_EQ(KVPR_OK, ProcessImage(25, 10000, newest));
  EXPECT_GT(CameraExposure(), 10000.0f);
  EXPECT_GT(device_->last_mode_id, newest);
}

TEST_F(SimulatedCameraChain, RegulationAndAParameterThreadRunSideBySide) {
  ASSERT_EQ(KV_OK, SetFloat("exposure", 10000.0f));
  ASSERT_EQ(KV_OK, SetInt("aeag_skip_frames_count", 0));
  BuildChain();
  OnlyAutoExposure();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread parameters([&] {
    int i = 0;
    while (!stop.load()) {
      const float exposure = (i++ % 2) != 0 ? 5000.0f : 20000.0f;
      if (SetFloat("exposure", exposure) != KV_OK) ++failures;
      float gain = 0.0f;
      if (GetFloat("gain", &gain) != KV_OK) ++failures;
      int32_t width = 0;
      if (SetInt("aeag_level", 40 + i % 20) != KV_OK) ++failures;
      if (GetInt("wb_roi_width:max", &width) != KV_OK) ++failures;
    }
  });
  for (int i = 0; i < 200; ++i) {
    // Alternately dark and bright, always with the newest settings and
    // without an exposure of their own: every image regulates from the
    // model's exposure unless the parameter thread holds the device.
    ASSERT_EQ(KVPR_OK, ProcessImage(i % 2 != 0 ? 20 : 230, 0, UINT32_MAX)) << i;
  }
  stop.store(true);
  parameters.join();
  EXPECT_EQ(0, failures.load());
  // Camera and model agree at the end, and regulation goes on.
  const float exposure = CameraExposure();
  EXPECT_EQ(model().exposure.value, exposure);
  ASSERT_EQ(KVPR_OK, ProcessImage(exposure > 100000.0f ? 250 : 20, 0, UINT32_MAX));
  EXPECT_NE(exposure, CameraExposure());
  EXPECT_EQ(model().exposure.value, CameraExposure());
}

// ---- parameters of the regions and of white balance ----

TEST_F(SimulatedCameraChain, AutoExposureRegionStaysInsideItsMaximum) {
  BuildChain();
  model().aeag_roi_width.maximum = 640;
  model().aeag_roi_offset_x.maximum = 640;
  EXPECT_EQ(KV_OK, SetInt("aeag_roi_offset_x", 100));
  EXPECT_EQ(KV_INVALID_ARG, SetInt("aeag_roi_width", 541));
  EXPECT_EQ(KV_OK, SetInt("aeag_roi_width", 540));
  int32_t value = 0;
  EXPECT_EQ(KV_OK, GetInt("aeag_roi_width", &value));
  EXPECT_EQ(540, value);
  EXPECT_EQ(KV_OK, GetInt("aeag_roi_offset_x:max", &value));
  EXPECT_EQ(100, value);
  EXPECT_EQ(KV_INVALID_ARG, SetInt("aeag_roi_offset_x", 101));
  EXPECT_EQ(100.0, StageValue(aeag_, "AEAG_roi_offset_x"));
  EXPECT_EQ(540.0, StageValue(aeag_, "AEAG_roi_width"));
}

TEST_F(SimulatedCameraChain, WhiteBalanceRegionMaximaFollowTheCamerasImageSize) {
  BuildChain();
  ASSERT_EQ(KV_OK, SetInt("width", 256));
  ASSERT_EQ(KV_OK, SetInt("height", 64));
  model().wb_roi_width.maximum = 1000;
  ASSERT_EQ(KV_OK, SetInt("wb_roi_width", 56));
  int32_t value = 0;
  EXPECT_EQ(KV_OK, GetInt("wb_roi_offset_x:max", &value));
  EXPECT_EQ(200, value);
  EXPECT_EQ(KV_INVALID_ARG, SetInt("wb_roi_offset_x", 201));
  EXPECT_EQ(KV_OK, SetInt("wb_roi_offset_x", 200));
  // Every stage has it; the white-balance stage answers the get.
  EXPECT_EQ(200.0, StageValue(demosaic_, "WB_roi_offset_x"));
  EXPECT_EQ(KV_OK, GetInt("wb_roi_offset_x", &value));
  EXPECT_EQ(200, value);
  EXPECT_EQ(KV_OK, GetInt("wb_roi_width:max", &value));
  EXPECT_EQ(56, value);
}

TEST_F(SimulatedCameraChain, AutoWhiteBalanceOnTheMonochromeSimulatorIsRefused) {
  BuildChain();
  int32_t colour = -1;
  ASSERT_EQ(KV_OK, GetInt("iscolor", &colour));
  ASSERT_EQ(0, colour);
  ASSERT_EQ(1, awb_->execution_enabled);
  EXPECT_EQ(KV_INVALID_ARG, SetInt("auto_wb", 1));
  EXPECT_EQ(0, awb_->execution_enabled);
  int32_t value = -1;
  EXPECT_EQ(KV_OK, GetInt("auto_wb", &value));
  EXPECT_EQ(0, value);
}

TEST_F(SimulatedCameraChain, ManualWhiteBalanceIsAOneShotThatReadsZero) {
  BuildChain();
  EXPECT_EQ(KV_OK, SetInt("manual_wb", 1));
  EXPECT_EQ(1.0, StageValue(awb_, "WhiteBalanceManual"));
  EXPECT_EQ(1, awb_->execution_enabled);
  int32_t value = -1;
  EXPECT_EQ(KV_OK, GetInt("manual_wb", &value));
  EXPECT_EQ(0, value);
}

TEST_F(SimulatedCameraChain, WithoutAWhiteBalanceStageTheWhiteBalanceParametersAnswer60) {
  BuildChain(false);
  model().wb_roi_offset_x.maximum = 100;
  int32_t value = 0;
  EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("auto_wb", 1));
  EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("manual_wb", 1));
  for (const char* name : {"wb_roi_offset_x", "wb_roi_offset_y", "wb_roi_width", "wb_roi_height"}) {
    EXPECT_EQ(KV_NOT_INITIALIZED, GetInt(name, &value)) << name;
  }
  // The region setters still cache (and reach the other stages).
  EXPECT_EQ(KV_OK, SetInt("wb_roi_offset_x", 30));
  EXPECT_EQ(30, model().wb_roi_offset_x.value);
  EXPECT_EQ(30.0, StageValue(demosaic_, "WB_roi_offset_x"));
}

TEST_F(SimulatedCameraChain, AeagSwitchesTheAutoExposureStageAndGainsComeFromDemosaicing) {
  int32_t value = 0;
  ASSERT_EQ(KVPR_OK, chain().RemoveAllProcessors());  // no stages yet
  EXPECT_EQ(KV_NOT_INITIALIZED, SetInt("aeag", 1));
  BuildChain();
  aeag_->SetExecutionEnabled(false);
  EXPECT_EQ(KV_OK, SetInt("aeag", 1));
  EXPECT_EQ(1, aeag_->execution_enabled);
  EXPECT_EQ(KV_OK, GetInt("aeag", &value));
  EXPECT_EQ(1, value);
  EXPECT_EQ(KV_OK, SetInt("aeag", 0));
  EXPECT_EQ(0, aeag_->execution_enabled);

  ASSERT_EQ(KVPR_OK, demosaic_->SetParamDouble("WhiteBalanceGainRed", 1.75));
  ASSERT_EQ(KVPR_OK, demosaic_->SetParamDouble("WhiteBalanceGainGreen", 1.0));
  float gain = 0.0f;
  EXPECT_EQ(KV_OK, GetFloat("wb_kr", &gain));
  EXPECT_EQ(1.75f, gain);
  EXPECT_EQ(KV_OK, GetFloat("wb_kg", &gain));
  EXPECT_EQ(1.0f, gain);
}

}  // namespace
