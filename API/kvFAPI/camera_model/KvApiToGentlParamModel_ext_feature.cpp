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
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "platform/kv_log.h"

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

void LogNoProcessor() {
  KV_LOG(KV_DL_FATAL, "KvApiToGentlParamModel::SetExtendedFeature - Error: Couldn't get processor\n");
}

// A float truncated toward zero into 32 unsigned bits; a negative value
// keeps its two's complement bits, NaN gives 0.
uint32_t TruncateToUnsigned(float value) {
  const double number = static_cast<double>(value);
  if (std::isnan(number)) return 0;
  if (number >= 4294967295.0) return UINT32_MAX;
  if (number <= -2147483648.0) return 0x80000000u;
  if (number < 0.0) return static_cast<uint32_t>(static_cast<int32_t>(number));
  return static_cast<uint32_t>(number);
}

// The simulated camera behind the producer handle; 11 with the failed
// check's message when either is missing.
int32_t FindSimulator(KvApiToGentlParamModel* model, Cam_Simulator** simulator) {
  *simulator = nullptr;
  fgentl_context_t* context = model->gentl_.ctx_;
  if (context == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: variable:gentl_.ctx_ is null  in:../API/kvFAPI/"
           "camera_model/KvApiToGentlParamModel %s/Line:%d\n",
           kSetExtendedFeature, kExtFeatureLine);
    return KV_INVALID_ARG;
  }
  if (context->cal_ctx == nullptr || context->cal_ctx->DAL_ctx.cam_simulator == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: variable:gentl_.ctx_->cal->DAL_ctx.cam_simulator is null  "
           "in:../API/kvFAPI/camera_model/KvApiToGentlParamModel %s/Line:%d\n",
           kSetExtendedFeature, kExtFeatureLine);
    return KV_INVALID_ARG;
  }
  *simulator = context->cal_ctx->DAL_ctx.cam_simulator;
  return KV_OK;
}

int32_t WriteFeature(KvApiToGentlParamModel* model, uint32_t address, uint32_t value) {
  const int32_t result = model->gentl_.SetReg(address, value);
  if (result != KV_OK) return KvModelFail(result, kSetExtendedFeature, kExtFeatureLine);
  return KV_OK;
}

// Selects a temperature element, switches the control to manual and writes
// the element's value as a float; the first failing write ends it.
int32_t WriteTemperatureElement(KvApiToGentlParamModel* model, uint32_t element,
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

int32_t ReadLimit(KvApiToGentlParamModel* model, uint32_t address, const char* operation,
                  uint32_t* output) {
  const int32_t result = model->gentl_.GetReg(address, output);
  if (result != KV_OK) return KvModelFail(result, operation, kExtFeatureLine);
  return KV_OK;
}

// ---- slots ----

template <int32_t (KvApiToGentlParamModel::*Getter)(uint32_t*)>
int32_t UnsignedGetterSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  uint32_t value = 0;
  const int32_t result = (model->*Getter)(&value);
  if (result == KV_OK) std::memcpy(buffer, &value, sizeof(value));
  return result;
}

template <int32_t (KvApiToGentlParamModel::*Getter)(float*)>
int32_t FloatGetterSlot(KvApiToGentlParamModel* model, void* buffer, uint64_t*) {
  float value = 0.0f;
  const int32_t result = (model->*Getter)(&value);
  if (result == KV_OK) std::memcpy(buffer, &value, sizeof(value));
  return result;
}

int32_t SetExtendedFeatureSlot(KvApiToGentlParamModel* model, int32_t integer, float) {
  return model->SetExtendedFeature(static_cast<uint32_t>(integer));
}

int32_t SetExtendedFeatureFloatSlot(KvApiToGentlParamModel* model, float value) {
  return model->SetExtendedFeatureFloat(value);
}

}  // namespace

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
    case kExtFinalDataEnabled: {
      ImageProcessor* final_data = FindProcessor(KVP_PROC_TYPE_ApplyDataFinal);
      if (final_data == nullptr) {
        LogNoProcessor();
        return KV_NOT_INITIALIZED;
      }
      final_data->SetExecutionEnabled((value & 1u) != 0);
      return KV_OK;
    }
    case kExtFanSpeed:
      return WriteTemperatureElement(this, kTemperatureElementFan1, value);
    case kExtDithering: {
      ImageProcessor* crop = FindProcessor(KVP_PROC_TYPE_CropAndShift);
      if (crop == nullptr) {
        LogNoProcessor();
        return KV_NOT_INITIALIZED;
      }
      // The stage keeps whatever it accepts; its answer is not the set's.
      crop->SetParamDouble("Dithering", static_cast<double>(value));
      return KV_OK;
    }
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
      buffer_size_alignment = value;
      return KV_OK;
    case kExtCropMsb: {
      ImageProcessor* resizer = FindProcessor(KVP_PROC_TYPE_Resizer);
      if (resizer == nullptr) {
        LogNoProcessor();
        return KV_NOT_INITIALIZED;
      }
      resizer->SetParamDouble("ProcessOutputCropMSB", static_cast<double>(value));
      return UpdateProcessorsChain(true);
    }
    default:
      LogUnsupportedSelector(selector);
      return KV_NOT_SUPPORTED;
  }
}

int32_t KvApiToGentlParamModel::SetExtendedFeatureFloat(float value) {
  if (ext_feature_selector.value != kExtTemperatureTargetMinimum) {
    return SetExtendedFeature(TruncateToUnsigned(value));
  }
  const int32_t result = gentl_.SetReg(FGenTL_FID_DeviceTemperatureControlTargetMinimum, value);
  if (result != KV_OK) return KvModelFail(result, kSetExtendedFeature, kExtFeatureLine);
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetExtendedFeature_Max(uint32_t* output) {
  constexpr const char* kOperation = "GetExtendedFeature_Max";
  *output = static_cast<uint32_t>(ext_feature.maximum);
  const int32_t selector = ext_feature_selector.value;
  uint32_t maximum = 0;
  switch (selector) {
    case kExtIntensifierVoltage:
      return ReadLimit(this, FGenTL_FID_ImageIntensifierVoltage_Max, kOperation, output);
    case kExtOversampling: {
      // Whether the camera oversamples at all: a settable probe, which the
      // log must not report as a failure.
      kvAPI_LogDisable();
      const int32_t probe = gentl_.SetReg(FGenTL_FID_ImageOversampling_Settable, 1u);
      kvAPI_LogEnable();
      maximum = probe == KV_OK ? 1u : 0u;
      break;
    }
    case kExtFinalDataEnabled:
    case kExtDithering:
      maximum = kSwitchMaximum;
      break;
    case kExtFanSpeed:
      maximum = kFanSpeedMaximum;
      break;
    case kExtFanThresholdTemperature:
      maximum = kFanThresholdMaximum;
      break;
    case kExtExternalPowerVoltage:
      return ReadLimit(this, FGenTL_FID_ExternalPowerSourceVoltage_Max, kOperation, output);
    case kExtBufferSizeAlignment:
      *output = kBufferAlignmentMaximum;
      return KV_OK;
    default:
      LogUnsupportedSelector(selector);
      return KV_NOT_SUPPORTED;
  }
  ext_feature.maximum = static_cast<int32_t>(maximum);
  *output = maximum;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetExtendedFeature_Min(uint32_t* output) {
  constexpr const char* kOperation = "GetExtendedFeature_Min";
  *output = static_cast<uint32_t>(ext_feature.minimum);
  const int32_t selector = ext_feature_selector.value;
  uint32_t minimum = 0;
  switch (selector) {
    case kExtIntensifierVoltage:
      return ReadLimit(this, FGenTL_FID_ImageIntensifierVoltage_Min, kOperation, output);
    case kExtOversampling:
    case kExtFinalDataEnabled:
    case kExtFanSpeed:
    case kExtDithering:
      minimum = 0;
      break;
    case kExtFanThresholdTemperature:
      minimum = kFanThresholdMinimum;
      break;
    case kExtExternalPowerVoltage:
      return ReadLimit(this, FGenTL_FID_ExternalPowerSourceVoltage_Min, kOperation, output);
    case kExtBufferSizeAlignment:
      *output = kMinimumBufferAlignment;
      return KV_OK;
    default:
      LogUnsupportedSelector(selector);
      return KV_NOT_SUPPORTED;
  }
  ext_feature.minimum = static_cast<int32_t>(minimum);
  *output = minimum;
  return KV_OK;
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
  table->getters[KV_GETTER_EXT_FEATURE_MAX] = UnsignedGetterSlot<&Model::GetExtendedFeature_Max>;
  table->getters[KV_GETTER_EXT_FEATURE_MIN] = UnsignedGetterSlot<&Model::GetExtendedFeature_Min>;
  table->getters[KV_GETTER_EXT_FEATURE_INC] = UnsignedGetterSlot<&Model::GetExtendedFeature_Inc>;
  table->getters[KV_GETTER_EXT_FEATURE_FLOAT_MAX] =
      FloatGetterSlot<&Model::GetExtendedFeatureFloat_Max>;
  table->getters[KV_GETTER_EXT_FEATURE_FLOAT_MIN] =
      FloatGetterSlot<&Model::GetExtendedFeatureFloat_Min>;
}

void KvModelSetters_Fill_ExtendedFeature(KvModelSetterTable* table) {
  table->setters[KV_SETTER_EXT_FEATURE] = SetExtendedFeatureSlot;
  table->ext_feature_float = SetExtendedFeatureFloatSlot;
}
