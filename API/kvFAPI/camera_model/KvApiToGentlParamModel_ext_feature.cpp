// The set side and the limits of the extended feature: a numbered list of
// rarely used switches (ext_feature_selector) that go to the camera, to the
// simulated camera or to a processing stage.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_ext_feature_selectors.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_model_slots.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "platform/kv_log.h"

using namespace kvfapi_slots;

namespace {

// Temperature elements and the manual control mode of the fan selectors.
constexpr uint32_t kTemperatureElementFan1 = 31;               // KV_TEMP_ELEM_FAN1
constexpr uint32_t kTemperatureElementFan1ThresholdTemp = 32;  // KV_TEMP_ELEM_FAN1_THRS_TEMP
constexpr uint32_t kTemperatureControlManual = 2;              // KV_TEMP_CTRL_MODE_MANUAL

// Smallest buffer alignment selector 21 takes, and the limits it answers.
constexpr uint32_t kMinimumBufferAlignment = 4096;
constexpr uint32_t kBufferAlignmentMaximum = 0x80000000u;

// Fixed limits of the processing and fan selectors.
constexpr uint32_t kSwitchMaximum = 1;
constexpr uint32_t kFanSpeedMaximum = 100;
constexpr uint32_t kFanThresholdMaximum = 45;
constexpr uint32_t kFanThresholdMinimum = 10;
constexpr float kTargetMinimumMaximum = 100.0f;
constexpr float kTargetMinimumMinimum = -200.0f;

constexpr const char kSetExtendedFeature[] = "SetExtendedFeature";
// Source lines of the failed checks of this block: none are fixed.
constexpr int kExtFeatureLine = 0;

void LogUnsupportedSelector(int32_t selector) {
  KV_LOG(KV_DL_FATAL,
         "SetExtendedFeature_Handler Error: feature selector not supported. Selector:%d\n",
         selector);
}

// Hands the chain's stage of a type to `use` under the chain's lock and
// answers what `use` answers; without the stage, KV_NOT_INITIALIZED (logged).
// The lock is let go on return, so a rebuild after it does not run inside it.
template <typename Use>
[[nodiscard]] int32_t WithStage(KvApiToGentlParamModel* model, uint32_t type, Use&& use) {
  KvChainHold chain(model);
  ImageProcessor* stage = model->FindProcessor(type);
  if (stage == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::SetExtendedFeature - Error: Couldn't get processor\n");
    return KV_NOT_INITIALIZED;
  }
  return use(stage);
}

// The simulated camera for a set; its messages carry no fixed line.
[[nodiscard]] int32_t FindSimulator(KvApiToGentlParamModel* model, Cam_Simulator** simulator) {
  return KvExtFeatureFindSimulator(model, kSetExtendedFeature, kExtFeatureLine, kExtFeatureLine,
                                   simulator);
}

[[nodiscard]] int32_t WriteFeature(KvApiToGentlParamModel* model, uint32_t address, uint32_t value) {
  const int32_t result = model->gentl_.SetReg(address, value);
  if (result != KV_OK) return KvModelFail(result, kSetExtendedFeature, kExtFeatureLine);
  return KV_OK;
}

// Selects a temperature element, switches the control to manual and writes
// the element's value as a float; the first failing write ends it.
[[nodiscard]] int32_t WriteTemperatureElement(KvApiToGentlParamModel* model, uint32_t element,
                                uint32_t value) {
  int32_t result = WriteFeature(model, FGenTL_FID_DeviceTemperatureElementSelector, element);
  if (result != KV_OK) return result;
  result = WriteFeature(model, FGenTL_FID_DeviceTemperatureControlMode, kTemperatureControlManual);
  if (result != KV_OK) return result;
  result = model->gentl_.SetReg(FGenTL_FID_DeviceTemperatureElementValue,
                                static_cast<float>(value));
  if (result != KV_OK) return KvModelFail(result, kSetExtendedFeature, kExtFeatureLine);
  return KV_OK;
}

[[nodiscard]] int32_t ReadLimit(KvApiToGentlParamModel* model, uint32_t address, const char* operation,
                  uint32_t* output) {
  const int32_t result = model->gentl_.GetReg(address, output);
  if (result != KV_OK) return KvModelFail(result, operation, kExtFeatureLine);
  return KV_OK;
}

// How ext_feature:max and :min answer a selector.
enum class LimitSource : uint8_t {
  kCamera,         // the camera's limit features, answered as read
  kFixed,          // fixed limits, kept in the record
  kProbe,          // the maximum probes the camera, the minimum is fixed
  kFixedUncached,  // fixed limits, answered without the record
};

// The limits of a selector: the features of kCamera, else the values.
struct ExtFeatureLimits {
  int32_t selector;
  LimitSource source;
  uint32_t maximum;
  uint32_t minimum;
};

constexpr ExtFeatureLimits kExtFeatureLimits[] = {
    {kExtIntensifierVoltage, LimitSource::kCamera, FGenTL_FID_ImageIntensifierVoltage_Max,
     FGenTL_FID_ImageIntensifierVoltage_Min},
    {kExtOversampling, LimitSource::kProbe, 0, 0},
    {kExtFinalDataEnabled, LimitSource::kFixed, kSwitchMaximum, 0},
    {kExtFanSpeed, LimitSource::kFixed, kFanSpeedMaximum, 0},
    {kExtDithering, LimitSource::kFixed, kSwitchMaximum, 0},
    {kExtFanThresholdTemperature, LimitSource::kFixed, kFanThresholdMaximum,
     kFanThresholdMinimum},
    {kExtExternalPowerVoltage, LimitSource::kCamera, FGenTL_FID_ExternalPowerSourceVoltage_Max,
     FGenTL_FID_ExternalPowerSourceVoltage_Min},
    {kExtBufferSizeAlignment, LimitSource::kFixedUncached, kBufferAlignmentMaximum,
     kMinimumBufferAlignment},
};

// Whether the camera oversamples at all: a settable probe, which the log
// must not report as a failure.
[[nodiscard]] uint32_t ProbeOversampling(KvApiToGentlParamModel* model) {
  kvAPI_LogDisable();
  const int32_t probe = model->gentl_.SetReg(FGenTL_FID_ImageOversampling_Settable, 1u);
  kvAPI_LogEnable();
  return probe == KV_OK ? 1u : 0u;
}

// ext_feature:max or :min of the selected feature. The output holds the
// record's limit until the selector's own limit replaces it.
[[nodiscard]] int32_t GetLimit(KvApiToGentlParamModel* model, bool maximum, uint32_t* output) {
  const char* operation = maximum ? "GetExtendedFeature_Max" : "GetExtendedFeature_Min";
  int32_t& record = maximum ? model->ext_feature.maximum : model->ext_feature.minimum;
  *output = static_cast<uint32_t>(record);
  const int32_t selector = model->ext_feature_selector.value;
  const ExtFeatureLimits* limits = nullptr;
  for (const ExtFeatureLimits& row : kExtFeatureLimits) {
    if (row.selector == selector) {
      limits = &row;
      break;
    }
  }
  if (limits == nullptr) {
    LogUnsupportedSelector(selector);
    return KV_NOT_SUPPORTED;
  }
  uint32_t limit = maximum ? limits->maximum : limits->minimum;
  switch (limits->source) {
    case LimitSource::kCamera:
      return ReadLimit(model, limit, operation, output);
    case LimitSource::kFixedUncached:
      *output = limit;
      return KV_OK;
    case LimitSource::kProbe:
      if (maximum) limit = ProbeOversampling(model);
      break;
    case LimitSource::kFixed:
      break;
  }
  record = static_cast<int32_t>(limit);
  *output = limit;
  return KV_OK;
}

// ---- slots ----

[[nodiscard]] int32_t SetExtendedFeatureFloatSlot(KvApiToGentlParamModel* model, float value) {
  return model->SetExtendedFeatureFloat(value);
}

}  // namespace

uint32_t KvExtFeatureTruncate(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  if (value <= -2147483648.0) return 0x80000000u;
  if (value < 0.0) return static_cast<uint32_t>(static_cast<int32_t>(value));
  return static_cast<uint32_t>(value);
}

int32_t KvExtFeatureFindSimulator(KvApiToGentlParamModel* model, const char* operation,
                                  int context_line, int simulator_line,
                                  Cam_Simulator** simulator) {
  *simulator = nullptr;
  fgentl_context_t* context = model->gentl_.ctx_;
  if (context == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: variable:gentl_.ctx_ is null  in:../API/kvFAPI/"
           "camera_model/KvApiToGentlParamModel %s/Line:%d\n",
           operation, context_line);
    return KV_INVALID_ARG;
  }
  if (context->cal_ctx == nullptr || context->cal_ctx->DAL_ctx.cam_simulator == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: variable:gentl_.ctx_->cal->DAL_ctx.cam_simulator is null  "
           "in:../API/kvFAPI/camera_model/KvApiToGentlParamModel %s/Line:%d\n",
           operation, simulator_line);
    return KV_INVALID_ARG;
  }
  *simulator = context->cal_ctx->DAL_ctx.cam_simulator;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetExtendedFeature(uint32_t value) {
  ext_feature.value = static_cast<int32_t>(value);
  const int32_t selector = ext_feature_selector.value;
  Cam_Simulator* simulator = nullptr;
  int32_t result = KV_OK;
  switch (selector) {
    case kExtLostFramePeriod:
      result = FindSimulator(this, &simulator);
      if (result == KV_OK) simulator->SetLostFramePeriod(value);
      return result;
    case kExtLostFrameSpread:
      result = FindSimulator(this, &simulator);
      if (result == KV_OK) simulator->SetLostFrameSpread(value);
      return result;
    case kExtSimulatorPixelFormat:
      result = FindSimulator(this, &simulator);
      if (result != KV_OK) return result;
      return WriteFeature(this, FGenTL_FID_PixelFormat, value);
    case kExtStoredValue:
      ext_feature_values = static_cast<float>(value);
      ext_feature_value_set = 1;
      return KV_OK;
    case kExtIntensifierVoltage:
      return WriteFeature(this, FGenTL_FID_ImageIntensifierVoltage, value);
    case kExtOversampling:
      return WriteFeature(this, FGenTL_FID_ImageOversampling, value);
    case kExtFinalDataEnabled:
      return WithStage(this, KVP_PROC_TYPE_ApplyDataFinal, [value](ImageProcessor* final_data) {
        // A stage whose workers do not start is not switched on.
        return final_data->SetExecutionEnabled((value & 1u) != 0);
      });
    case kExtFanSpeed:
      return WriteTemperatureElement(this, kTemperatureElementFan1, value);
    case kExtDithering:
      // The stage keeps whatever it accepts; its answer is not the set's.
      return WithStage(this, KVP_PROC_TYPE_CropAndShift, [value](ImageProcessor* crop) {
        (void)crop->SetParamDouble("Dithering", static_cast<double>(value));
        return int32_t{KV_OK};
      });
    case kExtFanThresholdTemperature:
      return WriteTemperatureElement(this, kTemperatureElementFan1ThresholdTemp, value);
    case kExtTransparentResults:
      return WriteFeature(this, FGenTL_FID_U3VTransparentResults, value);
    case kExtPrintCameraStatus:
      return WriteFeature(this, FGenTL_FID_PrintCameraStatus, value);
    case kExtBufferHeaderCheck:
      return WriteFeature(this, FGenTL_FID_BufferHeaderCheckEnabled, value);
    case kExtBufferSizeAlignment:
      if (value < kMinimumBufferAlignment) {
        KV_LOG(KV_DL_FATAL,
               "SetExtendedFeature_Handler Error: "
               "KV_EXT_FEATURE_SEL_TRANSPORT_IMAGE_BUFFER_SIZE_ALIGNMENT_BYTES minimum value "
               "is %d\n",
               static_cast<int>(kMinimumBufferAlignment));
        return KV_INVALID_ARG;
      }
      // Beyond the maximum this selector advertises, the buffer size
      // rounded to the alignment no longer fits its 32 bits.
      if (value > kBufferAlignmentMaximum) {
        KV_LOG(KV_DL_FATAL,
               "SetExtendedFeature_Handler Error: "
               "KV_EXT_FEATURE_SEL_TRANSPORT_IMAGE_BUFFER_SIZE_ALIGNMENT_BYTES maximum value "
               "is %u\n",
               kBufferAlignmentMaximum);
        return KV_INVALID_ARG;
      }
      buffer_size_alignment = value;
      return KV_OK;
    case kExtCropMsb:
      // The chain is let go before the rebuild, which takes the acquisition
      // lock.
      // A value the resizer refuses is the set's answer; the chain is not
      // rebuilt for it.
      result = WithStage(this, KVP_PROC_TYPE_Resizer, [value](ImageProcessor* resizer) {
        return resizer->SetParamDouble("ProcessOutputCropMSB", static_cast<double>(value));
      });
      if (result != KV_OK) return result;
      return UpdateProcessorsChain(true);
    default:
      LogUnsupportedSelector(selector);
      return KV_NOT_SUPPORTED;
  }
}

int32_t KvApiToGentlParamModel::SetExtendedFeatureFloat(float value) {
  if (ext_feature_selector.value != kExtTemperatureTargetMinimum) {
    return SetExtendedFeature(KvExtFeatureTruncate(value));
  }
  const int32_t result = gentl_.SetReg(FGenTL_FID_DeviceTemperatureControlTargetMinimum, value);
  if (result != KV_OK) return KvModelFail(result, kSetExtendedFeature, kExtFeatureLine);
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetExtendedFeature_Max(uint32_t* output) {
  return GetLimit(this, true, output);
}

int32_t KvApiToGentlParamModel::GetExtendedFeature_Min(uint32_t* output) {
  return GetLimit(this, false, output);
}

int32_t KvApiToGentlParamModel::GetExtendedFeature_Inc(uint32_t* output) {
  *output = static_cast<uint32_t>(ext_feature.increment);
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetExtendedFeatureFloat_Max(float* output) {
  if (ext_feature_selector.value == kExtTemperatureTargetMinimum) {
    *output = kTargetMinimumMaximum;
    return KV_OK;
  }
  uint32_t maximum = 0;
  const int32_t result = GetExtendedFeature_Max(&maximum);
  *output = static_cast<float>(maximum);
  return result;
}

int32_t KvApiToGentlParamModel::GetExtendedFeatureFloat_Min(float* output) {
  if (ext_feature_selector.value == kExtTemperatureTargetMinimum) {
    *output = kTargetMinimumMinimum;
    return KV_OK;
  }
  uint32_t minimum = 0;
  const int32_t result = GetExtendedFeature_Min(&minimum);
  *output = static_cast<float>(minimum);
  return result;
}

void KvModelGetters_Fill_ExtendedFeature(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->getters[KV_GETTER_EXT_FEATURE_MAX] = UIntSlot<&Model::GetExtendedFeature_Max>;
  table->getters[KV_GETTER_EXT_FEATURE_MIN] = UIntSlot<&Model::GetExtendedFeature_Min>;
  table->getters[KV_GETTER_EXT_FEATURE_INC] = UIntSlot<&Model::GetExtendedFeature_Inc>;
  table->getters[KV_GETTER_EXT_FEATURE_FLOAT_MAX] =
      FloatSlot<&Model::GetExtendedFeatureFloat_Max>;
  table->getters[KV_GETTER_EXT_FEATURE_FLOAT_MIN] =
      FloatSlot<&Model::GetExtendedFeatureFloat_Min>;
}

void KvModelSetters_Fill_ExtendedFeature(KvModelSetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->setters[KV_SETTER_EXT_FEATURE] = UIntSetterSlot<&Model::SetExtendedFeature>;
  table->ext_feature_float = SetExtendedFeatureFloatSlot;
}
