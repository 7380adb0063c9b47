// Keeping the processing chain's stages in step with the parameter model:
// the push of every model value a stage may need, and the callbacks that
// run around the auto exposure and gain stage and the white-balance stage
// while images are processed.
//
// The callbacks run on the thread that processes images (the caller of
// kvGetImage), which holds the acquisition lock and the chain's lock. The
// parameter entry points hold the device mutex and then take the chain's
// lock (and, to rebuild the chain, the acquisition lock), so the callbacks
// must never wait for the device mutex: they try it, and while a parameter
// call holds it they pass over regulation for that image.
#include "API/kvFAPI/interfaces/02_mid/kvfapi_ProcessingPush.h"

#include <atomic>
#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// The white-balance stage runs at most once in this many milliseconds.
constexpr uint32_t kWhiteBalanceIntervalMs = 500;

// A feature's minimum lies 4 bytes after its value.
constexpr uint32_t kFeatureMinimumOffset = 4;

// Lines of the generated accessors and of image retrieval that the failure
// messages carry; none is fixed.
constexpr int kGetExposureTimeLine = 0;
constexpr int kGetGainLine = 0;
constexpr int kGetTransportPixelFormatLine = 0;
constexpr int kGetExposureTimeMinLine = 0;
constexpr int kGetGainMinLine = 0;
constexpr int kSetExposureTimeLine = 0;
constexpr int kSetGainLine = 0;
constexpr int kPostCallbackExposureReadLine = 0;
constexpr int kPostCallbackSetExposureLine = 0;
constexpr int kPostCallbackSetGainLine = 0;

void LogImageFailure(const char* function, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/kvfapi_Image "
         "%s/Line:%d\n",
         function, line);
}

// A 4-byte float feature of the camera; the code of the read.
[[nodiscard]] int32_t ReadFloat(KvApiToGentlParamModel& model, uint32_t address, float* value) {
  float read = 0.0f;
  uint64_t size = sizeof(read);
  const int32_t result = model.gentl_.GetReg(address, &read, &size);
  if (result == KV_OK) *value = read;
  return result;
}

// The model value of a push row: the cached value, replaced while online
// by the camera's feature. A refused read other than 119 is logged with
// the accessor's name; the cached value stays.
template <typename T>
T CachedOrCamera(KvApiToGentlParamModel& model, T cached, uint32_t address, const char* accessor,
                 int line) {
  if (model.online == 0) return cached;
  T read{};
  uint64_t size = sizeof(read);
  const int32_t result = model.gentl_.GetReg(address, &read, &size);
  if (result == KV_OK) return read;
  // Only the message: the cached value is answered.
  if (result != KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) (void)KvModelHeaderFail(result, accessor, line);
  return cached;
}

// A 4-byte value of a model getter slot; the default when the getter
// fails.
template <typename T>
double FromGetter(KvApiToGentlParamModel& model, uint16_t slot, double fallback) {
  T value{};
  uint64_t size = sizeof(value);
  if (KvModelGetters().getters[slot](&model, &value, &size) != KV_OK) return fallback;
  return static_cast<double>(value);
}

// The colour-correction matrix, row by row.
struct MatrixCell {
  const char* name;
  KvParamRecord<float> KvApiToGentlParamModel::*record;
};
constexpr MatrixCell kColorCorrectionMatrix[] = {
    {"ColorCorrectionMatrix00", &KvApiToGentlParamModel::ccMTX00},
    {"ColorCorrectionMatrix01", &KvApiToGentlParamModel::ccMTX01},
    {"ColorCorrectionMatrix02", &KvApiToGentlParamModel::ccMTX02},
    {"ColorCorrectionMatrix03", &KvApiToGentlParamModel::ccMTX03},
    {"ColorCorrectionMatrix10", &KvApiToGentlParamModel::ccMTX10},
    {"ColorCorrectionMatrix11", &KvApiToGentlParamModel::ccMTX11},
    {"ColorCorrectionMatrix12", &KvApiToGentlParamModel::ccMTX12},
    {"ColorCorrectionMatrix13", &KvApiToGentlParamModel::ccMTX13},
    {"ColorCorrectionMatrix20", &KvApiToGentlParamModel::ccMTX20},
    {"ColorCorrectionMatrix21", &KvApiToGentlParamModel::ccMTX21},
    {"ColorCorrectionMatrix22", &KvApiToGentlParamModel::ccMTX22},
    {"ColorCorrectionMatrix23", &KvApiToGentlParamModel::ccMTX23},
    {"ColorCorrectionMatrix30", &KvApiToGentlParamModel::ccMTX30},
    {"ColorCorrectionMatrix31", &KvApiToGentlParamModel::ccMTX31},
    {"ColorCorrectionMatrix32", &KvApiToGentlParamModel::ccMTX32},
    {"ColorCorrectionMatrix33", &KvApiToGentlParamModel::ccMTX33},
};

// One white-balance gain: the demosaic stage's value, else the cached one.
struct WhiteBalanceGain {
  const char* name;
  KvParamRecord<float> KvApiToGentlParamModel::*record;
};
constexpr WhiteBalanceGain kWhiteBalanceGains[] = {
    {"WhiteBalanceGainRed", &KvApiToGentlParamModel::wb_kr},
    {"WhiteBalanceGainGreen", &KvApiToGentlParamModel::wb_kg},
    {"WhiteBalanceGainBlue", &KvApiToGentlParamModel::wb_kb},
};

// The device mutex of the parameter entry points, tried without waiting
// and held for one scope. A device without the mutex (processing only)
// has no parameter calls to race with: it counts as held.
class DeviceMutexTry {
 public:
  explicit DeviceMutexTry(kvFAPI_Device* device) {
    kvFAPI_TopContext* top = device->model.top_context;
    HANDLE mutex = top != nullptr ? top->mutex_kvfapi_used : nullptr;
    if (mutex == nullptr) return;
    if (WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0) {
      mutex_ = mutex;
    } else {
      held_ = false;
    }
  }
  ~DeviceMutexTry() {
    // Releasing the mutex this thread took in the constructor cannot fail.
    if (mutex_ != nullptr) (void)ReleaseMutex(mutex_);
  }
  DeviceMutexTry(const DeviceMutexTry&) = delete;
  DeviceMutexTry& operator=(const DeviceMutexTry&) = delete;

  [[nodiscard]] bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = true;
};

// The chain's lock for one scope. Image processing holds it already (it is
// recursive); a callback called otherwise gets the same protection of the
// stages' parameters against the parameter calls.
class ChainHold {
 public:
  explicit ChainHold(ImageProcessorsChain& chain) : chain_(chain) { chain_.Lock(); }
  ~ChainHold() { chain_.Unlock(); }
  ChainHold(const ChainHold&) = delete;
  ChainHold& operator=(const ChainHold&) = delete;

 private:
  ImageProcessorsChain& chain_;
};

double StageParameter(ImageProcessor* stage, const char* name) {
  // The names are the stage's own parameters; an unknown one would read 0.
  double value = 0.0;
  (void)stage->GetParamDouble(name, &value);
  return value;
}

// What the camera took the current image with.
struct FrameSettings {
  float exposure = 0.0f;
  float gain = 0.0f;
  bool gain_valid = false;
};

FrameSettings SettingsOfCurrentImage(const kvFAPI_Device* device) {
  FrameSettings settings;
  const ImageBuffer* input = device->current_input_buffer_;
  if (input == nullptr) return settings;
  SecondaryDataInfo secondary{};
  (void)input->GetSecondaryDataInfo(&secondary);  // a copy into a local: cannot fail
  settings.exposure = static_cast<float>(secondary.frame_word);
  settings.gain = static_cast<float>(secondary.value);
  settings.gain_valid = secondary.value_valid != 0;
  return settings;
}

}  // namespace

int32_t PushModelParamsToProcessor(kvFAPI_Device* device, ImageProcessor* processor) {
  if (device == nullptr || processor == nullptr) return KV_OK;
  KvApiToGentlParamModel& model = device->model;
  // The model's values go to a new stage as far as it takes them: a value
  // the stage refuses leaves its own, and the stage logs why.
  auto set = [processor](const char* name, double value) {
    (void)processor->SetParamDouble(name, value);
  };

  set("ExposureTime", CachedOrCamera<float>(model, model.exposure.value, FGenTL_FID_ExposureTime,
                                            "GetExposureTime", kGetExposureTimeLine));
  set("Gain", CachedOrCamera<float>(model, model.gain.value, FGenTL_FID_Gain, "GetGain",
                                    kGetGainLine));
  set("AEAG_roi_offset_x", FromGetter<int32_t>(model, KV_GETTER_AEAG_ROI_OFFSET_X, 0.0));
  set("AEAG_roi_offset_y", FromGetter<int32_t>(model, KV_GETTER_AEAG_ROI_OFFSET_Y, 0.0));
  set("AEAG_roi_width", FromGetter<int32_t>(model, KV_GETTER_AEAG_ROI_WIDTH, 0.0));
  set("AEAG_roi_height", FromGetter<int32_t>(model, KV_GETTER_AEAG_ROI_HEIGHT, 0.0));
  set("WhiteBalanceManual", FromGetter<int32_t>(model, KV_GETTER_MANUAL_WB, 0.0));
  set("WB_roi_offset_x", FromGetter<uint32_t>(model, KV_GETTER_WB_ROI_OFFSET_X, 0.0));
  set("WB_roi_offset_y", FromGetter<uint32_t>(model, KV_GETTER_WB_ROI_OFFSET_Y, 0.0));
  set("WB_roi_width", FromGetter<uint32_t>(model, KV_GETTER_WB_ROI_WIDTH, 0.0));
  set("WB_roi_height", FromGetter<uint32_t>(model, KV_GETTER_WB_ROI_HEIGHT, 0.0));
  for (const WhiteBalanceGain& gain : kWhiteBalanceGains) {
    double value = 0.0;
    if (device->processors_chain_.GetProcessorParam(gain.name, kKvDemosaicProcessorType,
                                                    &value) != KVPR_OK) {
      value = (model.*gain.record).value;
    }
    set(gain.name, value);
  }
  set("OffsetX", FromGetter<int32_t>(model, KV_GETTER_OFFSETX, 0.0));
  set("OffsetY", FromGetter<int32_t>(model, KV_GETTER_OFFSETY, 0.0));
  set("ReverseX", FromGetter<int32_t>(model, KV_GETTER_HORIZONTAL_FLIP, 0.0));
  set("ReverseY", FromGetter<int32_t>(model, KV_GETTER_VERTICAL_FLIP, 0.0));
  set("BinningSelector", model.binning_selector.value);
  set("BinningVerticalMode", FromGetter<int32_t>(model, KV_GETTER_BINNING_VERTICAL_MODE, 0.0));
  set("BinningVertical", FromGetter<int32_t>(model, KV_GETTER_BINNING_VERTICAL, 1.0));
  set("BinningVerticalFloat", model.binning_vertical_float.value);
  set("BinningHorizontalMode",
      FromGetter<int32_t>(model, KV_GETTER_BINNING_HORIZONTAL_MODE, 0.0));
  set("BinningHorizontal", FromGetter<int32_t>(model, KV_GETTER_BINNING_HORIZONTAL, 1.0));
  set("BinningHorizontalFloat", model.binning_horizontal_float.value);
  set("BinningHorizontalPattern",
      FromGetter<int32_t>(model, KV_GETTER_BINNING_HORIZONTAL_PATTERN, 1.0));
  set("BinningVerticalPattern",
      FromGetter<int32_t>(model, KV_GETTER_BINNING_VERTICAL_PATTERN, 1.0));
  set("DecimationSelector", model.decimation_selector.value);
  set("DecimationVertical", FromGetter<int32_t>(model, KV_GETTER_DECIMATION_VERTICAL, 1.0));
  set("DecimationHorizontal", FromGetter<int32_t>(model, KV_GETTER_DECIMATION_HORIZONTAL, 1.0));
  set("DecimationHorizontalPattern",
      FromGetter<int32_t>(model, KV_GETTER_DECIMATION_HORIZONTAL_PATTERN, 1.0));
  set("DecimationVerticalPattern",
      FromGetter<int32_t>(model, KV_GETTER_DECIMATION_VERTICAL_PATTERN, 1.0));
  set("Exposure_priority", model.exp_priority.value);
  set("AG_max_limit", model.ag_max_limit.value);
  set("AE_max_limit", model.ae_max_limit.value);
  set("AEAGLevel", model.aeag_level.value);
  set("AEAG_skip_frames_count", model.aeag_skip_frames_count.value);
  set("CMS_Mode", model.cms.value);
  set("CMS_Intent", model.cms_intent.value);
  set("GammaCorrectionIntensity", model.gammaY.value);
  set("GammaCorrectionColor", model.gammaC.value);
  set("SharpeningStrength", model.sharpness.value);
  for (const MatrixCell& cell : kColorCorrectionMatrix) set(cell.name, (model.*cell.record).value);
  set("ColorCorrectionMatrixNorm", model.ccMTXnorm.value);
  set("RGBAlpha", model.imgdataformatrgb32alpha.value);
  set("ProcessInputImageFormat",
      CachedOrCamera<uint32_t>(model, model.transport_pixel_format.value, FGenTL_FID_PixelFormat,
                               "GetTransportPixelFormat", kGetTransportPixelFormatLine));
  set("ImageBlackLevel", FromGetter<int32_t>(model, KV_GETTER_IMAGE_BLACK_LEVEL, 0.0));
  return KV_OK;
}

uint32_t GetCurrentFrameContextId(kvFAPI_Device* device) {
  const ImageBuffer* input = device->current_input_buffer_;
  return input != nullptr ? input->frame_code : 0;
}

int32_t AEAG_ProcessorPreCallback(void* context) {
  auto* device = static_cast<kvFAPI_Device*>(context);
  ImageProcessor* stage = device->processors_chain_.GetProcessorByType(kKvAeagProcessorType);
  if (stage == nullptr) return KVPR_NOT_IMPLEMENTED;
  ChainHold chain(device->processors_chain_);
  DeviceMutexTry device_mutex(device);
  if (!device_mutex.held()) return KVPR_PROCESSOR_EXECUTION_DISABLED;
  KvApiToGentlParamModel& model = device->model;

  float gain_min = model.gain.minimum;
  float exposure_min = model.exposure.minimum;
  if (model.online != 0) {
    gain_min = 0.0f;
    int32_t result = ReadFloat(model, FGenTL_FID_Gain + kFeatureMinimumOffset, &gain_min);
    // Only the messages: a minimum not read stays 0, which limits the
    // stage in nothing; the camera holds every set within its range.
    if (result != KV_OK) (void)KvModelHeaderFail(result, "GetGain_Min", kGetGainMinLine);
    exposure_min = 0.0f;
    result = ReadFloat(model, FGenTL_FID_ExposureTime + kFeatureMinimumOffset, &exposure_min);
    if (result != KV_OK) {
      (void)KvModelHeaderFail(result, "GetExposureTime_Min", kGetExposureTimeMinLine);
    }
  }
  // Limits for the stage's next step; one it refuses leaves its previous
  // limit, and the camera holds every set it is sent within its range.
  (void)stage->SetParamDouble("GainMin", gain_min);
  (void)stage->SetParamDouble("ExposureTimeMin", exposure_min);

  // An image taken before the newest exposure and gain reached the camera.
  if (GetCurrentFrameContextId(device) < std::atomic_ref<uint32_t>(device->last_mode_id).load()) {
    return KVPR_PROCESSOR_EXECUTION_DISABLED;
  }
  if (model.aeag_skip_counter != 0) {
    --model.aeag_skip_counter;
    return KVPR_PROCESSOR_EXECUTION_DISABLED;
  }
  return KVPR_OK;
}

int32_t AEAG_ProcessorPostCallback(void* context) {
  auto* device = static_cast<kvFAPI_Device*>(context);
  ImageProcessor* stage = device->processors_chain_.GetProcessorByType(kKvAeagProcessorType);
  if (stage == nullptr) return KVPR_NOT_IMPLEMENTED;
  ChainHold chain(device->processors_chain_);
  const FrameSettings frame = SettingsOfCurrentImage(device);
  DeviceMutexTry device_mutex(device);
  if (!device_mutex.held()) {
    // A parameter call is running: the stage's new values are not applied.
    // It starts the next image again from what the camera took this one
    // with, where the image says.
    // Best effort: a value the stage refuses leaves its own for the next
    // image, whose settings are offered again.
    if (frame.exposure != 0.0f) (void)stage->SetParamDouble("ExposureTime", frame.exposure);
    if (frame.gain_valid) (void)stage->SetParamDouble("Gain", frame.gain);
    return KVPR_PROCESSOR_EXECUTION_DISABLED;
  }
  KvApiToGentlParamModel& model = device->model;
  const auto skip_frames = static_cast<uint32_t>(StageParameter(stage, "AEAG_skip_frames_count"));

  float exposure = frame.exposure;
  if (exposure == 0.0f) {
    exposure = model.exposure.value;
    if (model.online != 0) {
      const int32_t result = ReadFloat(model, FGenTL_FID_ExposureTime, &exposure);
      if (result != KV_OK) {
        if (result != KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) {
          // Only the message: the code is answered below.
          (void)KvModelHeaderFail(result, "GetExposureTime", kGetExposureTimeLine);
        }
        LogImageFailure("AEAG_ProcessorPostCallback", kPostCallbackExposureReadLine);
        return result;
      }
    }
  }
  const auto target_exposure = static_cast<float>(StageParameter(stage, "ExposureTime"));
  if (target_exposure != exposure) {
    const int32_t result = model.SetExposureTime_Handler(target_exposure);
    if (result != KV_OK) {
      (void)KvModelHeaderFail(result, "SetExposureTime", kSetExposureTimeLine);  // only the message
      LogImageFailure("AEAG_ProcessorPostCallback", kPostCallbackSetExposureLine);
      return result;
    }
    // The camera has taken the value, which is what this callback answers
    // for; a stage that refuses it is told again from the next image's
    // settings.
    (void)device->processors_chain_.SetProcessorsParam("ExposureTime", target_exposure);
    model.exposure.value = target_exposure;
    model.aeag_skip_counter = skip_frames;
  }

  float gain = frame.gain;
  if (!frame.gain_valid) {
    gain = model.gain.value;
    if (model.online != 0) {
      const int32_t result = ReadFloat(model, FGenTL_FID_Gain, &gain);
      if (result != KV_OK && result != KV_PARAM_CONDITIONALLY_NOT_AVAILABLE) {
        // Only the message: the model's gain is used.
        (void)KvModelHeaderFail(result, "GetGain", kGetGainLine);
      }
    }
  }
  const auto target_gain = static_cast<float>(StageParameter(stage, "Gain"));
  if (target_gain != gain) {
    const int32_t result = model.SetGain_Handler(target_gain);
    if (result != KV_OK) {
      (void)KvModelHeaderFail(result, "SetGain", kSetGainLine);  // only the message
      LogImageFailure("AEAG_ProcessorPostCallback", kPostCallbackSetGainLine);
      return result;
    }
    // As for the exposure above.
    (void)device->processors_chain_.SetProcessorsParam("Gain", target_gain);
    model.gain.value = target_gain;
    model.aeag_skip_counter = skip_frames;
  }
  return KVPR_OK;
}

int32_t AWB_ProcessorPreCallback(void* context) {
  auto* device = static_cast<kvFAPI_Device*>(context);
  const uint32_t now = GetTickCount();
  const uint32_t last = device->last_wb_run_time_ms;
  if (now > last && now - last < kWhiteBalanceIntervalMs) {
    return KVPR_PROCESSOR_EXECUTION_DISABLED;
  }
  device->last_wb_run_time_ms = now;
  return KVPR_OK;
}
