#include "Layers/SCM/correctors/SCMC_black_level.h"

#include <cmath>
#include <exception>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/correctors/SCMC_common.h"
#include "platform/kv_log.h"
#include "platform/discard.h"

namespace {

constexpr const char* kSource = "SCMC_black_level";

// Gain selectors: the analog gain of all taps and the digital gain of all
// taps.
constexpr uint32_t kGainSelectorAnalogAll = 1;
constexpr uint32_t kGainSelectorDigitalAll = 2;

// Gains at or above this linear factor put the 10- and 8-bit dark-signal
// models of sensor type 7 on their saturated branch.
constexpr float kHighAnalogGain = 3.5f;

float LinearGain(float gain_db) {
  return static_cast<float>(std::pow(10.0, static_cast<double>(gain_db) / 20.0));
}

}  // namespace

int32_t SCM_ConvertBitDepth(SAL_Context* sal, uint32_t bits, uint32_t* value) {
  if (sal == nullptr || value == nullptr) {
    scmc::LogIsZero(kSource, sal == nullptr ? "sal" : "value", "SCM_ConvertBitDepth");
    return GC_ERR_INVALID_PARAMETER;
  }
  pixel_format_info_t info{};
  if (ImageBuffer::GetPixelInfoFromFormat(sal->definition.PixelFormat.value, &info) != KVPR_OK) {
    KV_LOG(KV_DL_FATAL, "ScmCorrectorBlackLevel::CalculateAndSet - Error: GetPixelInfoFromFormat\n");
    return GC_ERR_ERROR;
  }
  const int64_t shift = static_cast<int64_t>(bits) - static_cast<int64_t>(info.data_bits);
  if (shift <= 0) {
    // A level too large for 32 bits at the wider depth saturates rather than
    // losing its top bits (a calibration level or a camera bit depth may be
    // anything).
    const uint64_t up = static_cast<uint64_t>(-shift);
    if (*value == 0) {
      // zero stays zero at any depth
    } else if (up >= 32 || *value > (0xFFFFFFFFu >> up)) {
      *value = 0xFFFFFFFFu;
    } else {
      *value <<= up;
    }
  } else {
    *value = shift >= 32 ? 0u : *value >> shift;
  }
  return GC_ERR_SUCCESS;
}

ScmCorrectorBlackLevel::ScmCorrectorBlackLevel() {
  type_id = SCM_CORRECTOR_BLACK_LEVEL;
  SetName("ScmCorrectorBlackLevel");
}

int32_t ScmCorrectorBlackLevel::Update(uint32_t feature_address) {
  if (sal_ == nullptr) {
    scmc::LogIsZero(kSource, "sal_", "Update");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!enabled) return GC_ERR_SUCCESS;
  if (model_enabled && (model.IsGenTLFeatureUsed(feature_address) || !model.is_compiled)) {
    BuildModel();
  }
  return CalculateAndSet();
}

void ScmCorrectorBlackLevel::BuildModel() {
  try {
    model.Reset();
    if (GetMathModelForCurrentMode(SCM_BLACK_LEVEL_MODEL_NAME, &model) != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_TRACE,
             "ScmCorrectorBlackLevel::Update() calibration file does not contain black level "
             "model \n");
      model_enabled = 0;
    } else {
      model.Compile();
    }
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_FATAL, "ScmCorrectorBlackLevel::Update %s \n", error.what());
    model_enabled = 0;
  }
}

int32_t ScmCorrectorBlackLevel::SetValue(uint32_t value_type, double value) {
  switch (value_type) {
    case SCM_VALUE_ENABLE:
      return ScmCorrector::SetValue(value_type, value);
    case SCM_BLACK_LEVEL_TEMPERATURE: temperature = value; break;
    case SCM_BLACK_LEVEL_ROW_GAIN: row_gain = value; break;
    case SCM_BLACK_LEVEL_ROW_OFFSET: row_offset = value; break;
    case SCM_BLACK_LEVEL_COLUMN_GAIN: column_gain = value; break;
    case SCM_BLACK_LEVEL_COLUMN_OFFSET: column_offset = value; break;
    case SCM_BLACK_LEVEL_MODEL_ENABLE:
      model_enabled = value != 0 ? 1 : 0;
      return GC_ERR_SUCCESS;
    default:
      KV_LOG(KV_DL_WARNING, "ScmCorrectorBlackLevel::SetValue - Warning: Value type %d not implemented\n",
             static_cast<int>(value_type));
      return GC_ERR_SUCCESS;
  }
  // The header follows even while the corrector is disabled; the value is
  // kept when it cannot.
  return CalculateAndSet();
}

int32_t ScmCorrectorBlackLevel::ReadGainUnder(uint32_t selector, const char* function,
                                              float* gain_db) {
  const SAL_Handlers& h = sal_->handlers;
  if (h.SetGainSelector == nullptr || h.GetGain == nullptr) {
    scmc::LogExpectedSuccess(kSource, function);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  const uint32_t saved = sal_->definition.GainSelector.value;
  int32_t result = h.SetGainSelector(sal_, selector);
  if (result == GC_ERR_SUCCESS) result = h.GetGain(sal_, gain_db);
  if (result != GC_ERR_SUCCESS) scmc::LogExpectedSuccess(kSource, function);
  // Given back on every path: a refused selection may have acted all the same.
  const int32_t restored = h.SetGainSelector(sal_, saved);
  if (restored != GC_ERR_SUCCESS) scmc::LogExpectedSuccess(kSource, function);
  return result != GC_ERR_SUCCESS ? result : restored;
}

int32_t ScmCorrectorBlackLevel::CalculateAndSet() {
  constexpr const char* kFunction = "CalculateAndSet";
  if (sal_ == nullptr) {
    scmc::LogIsZero(kSource, "sal_", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  uint32_t bits = 12;
  double level = 0;
  bool modeled = false;
  // Asked before the first update (a temperature poll, an FPN value): the
  // model is built now rather than taken for a failed one.
  if (model_enabled && !model.is_compiled) BuildModel();
  if (model_enabled) {
    try {
      // A model variable that cannot be read would give a level of stale
      // inputs: nothing is set.
      const int32_t read = UpdateMathModelVariables(&model);
      if (read != GC_ERR_SUCCESS) return read;
      level = model.GetModeledValue();
      bits = sal_->definition.SensorBitDepth.value;
      modeled = true;
    } catch (const std::exception&) {
      model_enabled = 0;  // the built-in rules from now on
    }
  }
  if (!modeled) {
    const int32_t result = GetDefaultBlackLevel(&bits, &level);
    if (result != GC_ERR_SUCCESS) {
      scmc::LogExpectedSuccess(kSource, kFunction);
      return result;
    }
  }
  float digital_db = 0;
  const int32_t gain_result = ReadGainUnder(kGainSelectorDigitalAll, kFunction, &digital_db);
  if (gain_result != GC_ERR_SUCCESS) return gain_result;
  const float digital = LinearGain(digital_db);

  const double corrected =
      (row_gain * (column_gain * level + column_offset) + row_offset) * static_cast<double>(digital);
  uint32_t header_level = scmc::TruncateToU32(corrected);
  const int32_t converted = SCM_ConvertBitDepth(sal_, bits, &header_level);
  if (converted != GC_ERR_SUCCESS) {
    scmc::LogExpectedSuccess(kSource, kFunction);
    return converted;
  }
  if (sal_->handlers.SetHeaderBlackLevelOffset != nullptr) {
    // The images carry the level in their header: a word that did not reach
    // the camera is answered, and the next update writes it again.
    const int32_t written = sal_->handlers.SetHeaderBlackLevelOffset(sal_, header_level);
    if (written != GC_ERR_SUCCESS) {
      scmc::LogExpectedSuccess(kSource, kFunction);
      return written;
    }
  }
  return GC_ERR_SUCCESS;
}

int32_t ScmCorrectorBlackLevel::GetDefaultBlackLevel(uint32_t* bits, double* value) {
  constexpr const char* kFunction = "GetDefaultBlackLevel";
  if (sal_ == nullptr || bits == nullptr || value == nullptr) {
    scmc::LogIsZero(kSource, sal_ == nullptr ? "sal_" : bits == nullptr ? "bits" : "value", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  float analog_db = 0;
  const int32_t gain_result = ReadGainUnder(kGainSelectorAnalogAll, kFunction, &analog_db);
  if (gain_result != GC_ERR_SUCCESS) return gain_result;
  const float a = LinearGain(analog_db);
  const double h = a;

  const uint32_t depth = sal_->definition.SensorBitDepth.value;
  switch (DAL_GetAttrSensorType(sal_->DAL_context)) {
    case 5:
      *bits = depth;
      *value = 128;
      break;
    case 6:
      *value = 30;
      break;
    case 7: {
      double k0 = 0;
      switch (DAL_GetAttrInterfaceType(sal_->DAL_context)) {
        case 1: k0 = 50; break;
        case 2: k0 = 100; break;
        default:
          KV_LOG(KV_DL_FATAL, "ScmCorrectorBlackLevel::CalculateAndSet ERROR: invalid interface type\n");
          return GC_ERR_INVALID_PARAMETER;
      }
      const double t = temperature;
      const double e = sal_->definition.ExposureTime.value;
      const double a_minus_1 = a - 1.0f;  // in float, as the model was fitted
      double o = 0;
      if (depth == 10) {
        o = a >= kHighAnalogGain ? 521.6 - 1.52 * t
                                 : a_minus_1 * 164.67 - (0.2885 * h + 1.026) * t + 49.4 + k0;
      } else if (depth == 12) {
        o = a_minus_1 * 173.7421 + k0;
      } else if (depth == 8) {
        o = a >= kHighAnalogGain ? 567.87 - 1.1611 * t
                                 : (0.3965 * h - 2.296) * t + a_minus_1 * 150.69 + 78.05565 + k0;
      } else {
        KV_LOG(KV_DL_FATAL, "ScmCorrectorBlackLevel::CalculateAndSet - Warning: Unexpected sensor bitdepth value %d\n",
               static_cast<int>(depth));
      }
      *value = (h - 0.07553) * 4.06741e-5 * e * std::exp((t - 34) * 0.135468) + o;
      *bits = 12;
      break;
    }
    case 14:
      *bits = 10;
      *value = 22;
      break;
    case 16:
      *bits = 10;
      *value = 47;
      break;
    case 37:
    case 38:
      *bits = 12;
      *value = 64;
      break;
    case 57:
    case 58:
    case 73:
      if (depth == 10) {
        *bits = 10;
        *value = 32;
      } else if (depth == 12) {
        *bits = 12;
        *value = 128;
      } else if (depth == 8) {
        *bits = 8;
        *value = 8;
      } else {
        *value = 0;
        KV_LOG(KV_DL_FATAL, "ScmCorrectorBlackLevel::CalculateAndSet - Warning: Unexpected sensor bitdepth value %d\n",
               static_cast<int>(depth));
      }
      break;
    default:
      *bits = 12;
      *value = 0;
      break;
  }
  return GC_ERR_SUCCESS;
}
