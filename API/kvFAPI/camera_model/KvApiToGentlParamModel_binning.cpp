// Binning, decimation, downsampling and flip: the parameters that shrink or
// mirror the image. Binning and decimation are done by the camera (its
// sensor or its FPGA) or on the host by the resizer stage, as the group's
// selector says; whatever does the work, the cache, the resizer and the
// bad-pixel stage learn the current geometry.
#include <cstdint>
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_model_slots.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "kvApi/kv3SupportedParams.h"
#include "platform/kv_log.h"

using namespace kvfapi_slots;

namespace {

using Model = KvApiToGentlParamModel;
using IntRecord = KvParamRecord<int32_t> Model::*;
using FloatRecord = KvParamRecord<float> Model::*;

// Selector values (KV_BIN_SELECT_* and KV_DEC_SELECT_*).
constexpr int32_t kSelectDeviceFpga = 1;
constexpr int32_t kSelectHostCpu = 2;
// Patterns (KV_BIN_MONO / KV_DEC_MONO, KV_BIN_BAYER / KV_DEC_BAYER).
constexpr int32_t kPatternMono = 1;
constexpr int32_t kPatternBayer = 2;
// downsampling_type KV_SKIPPING (KV_BINNING is 0).
constexpr int32_t kDownsamplingSkipping = 1;

// Register layout of a feature: minimum and maximum after the value.
constexpr uint32_t kMinimumOffset = 0x4;
constexpr uint32_t kMaximumOffset = 0x8;
static_assert(FGenTL_FID_BinningHorizontal + kMaximumOffset == FGenTL_FID_BinningHorizontal_Max);
static_assert(FGenTL_FID_BinningVertical + kMaximumOffset == FGenTL_FID_BinningVertical_Max);
static_assert(FGenTL_FID_DecimationHorizontal + kMaximumOffset ==
              FGenTL_FID_DecimationHorizontal_Max);
static_assert(FGenTL_FID_DecimationVertical + kMaximumOffset == FGenTL_FID_DecimationVertical_Max);

// Source lines of the failed checks of this block: none are fixed.
constexpr int kBinningHandlerLine = 0;

// The bad-pixel stage's command that rebuilds its current defect lists.
constexpr const char kUpdateCurrentBpls[] = "update_current_bpls\n";

enum class Family : uint8_t { kFactor, kPattern, kMode };

// One binning or decimation parameter of the factor, pattern or mode
// families: its feature, record, processor parameter, the name of the
// supported-parameter table and the names its messages carry.
struct Axis {
  Family family;
  bool binning;  // else decimation
  uint32_t feature;
  uint32_t settable;
  IntRecord record;
  // The factor a host-side set checks against the resizer: the record
  // itself for a factor, the binning factor of the same direction for a
  // mode; unused for a pattern.
  IntRecord factor;
  const char* parameter;
  const char* max_parameter;  // the resizer's bound (factors)
  const char* table_name;
  const char* get_name;
  const char* max_name;
  const char* min_name;
  const char* set_name;
};

constexpr Axis kBinningVertical = {
    Family::kFactor, true, FGenTL_FID_BinningVertical, FGenTL_FID_BinningVertical_Settable,
    &Model::binning_vertical, &Model::binning_vertical, "BinningVertical", "BinningVerticalMax",
    "binning_vertical", "GetBinningVertical", "GetBinningVertical_Max", "GetBinningVertical_Min",
    "SetBinningVertical"};
constexpr Axis kBinningHorizontal = {
    Family::kFactor, true, FGenTL_FID_BinningHorizontal, FGenTL_FID_BinningHorizontal_Settable,
    &Model::binning_horizontal, &Model::binning_horizontal, "BinningHorizontal",
    "BinningHorizontalMax", "binning_horizontal", "GetBinningHorizontal",
    "GetBinningHorizontal_Max", "GetBinningHorizontal_Min", "SetBinningHorizontal"};
constexpr Axis kDecimationVertical = {
    Family::kFactor, false, FGenTL_FID_DecimationVertical, FGenTL_FID_DecimationVertical_Settable,
    &Model::decimation_vertical, &Model::decimation_vertical, "DecimationVertical",
    "DecimationVerticalMax", "decimation_vertical", "GetDecimationVertical",
    "GetDecimationVertical_Max", "GetDecimationVertical_Min", "SetDecimationVertical"};
constexpr Axis kDecimationHorizontal = {
    Family::kFactor, false, FGenTL_FID_DecimationHorizontal,
    FGenTL_FID_DecimationHorizontal_Settable, &Model::decimation_horizontal,
    &Model::decimation_horizontal, "DecimationHorizontal", "DecimationHorizontalMax",
    "decimation_horizontal", "GetDecimationHorizontal", "GetDecimationHorizontal_Max",
    "GetDecimationHorizontal_Min", "SetDecimationHorizontal"};

constexpr Axis kBinningVerticalPattern = {
    Family::kPattern, true, FGenTL_FID_BinningVerticalPattern,
    FGenTL_FID_BinningVerticalPattern_Settable, &Model::binning_vertical_pattern, nullptr,
    "BinningVerticalPattern", "", "binning_vertical_pattern", "GetBinningVerticalPattern",
    "GetBinningVerticalPattern_Max", "GetBinningVerticalPattern_Min",
    "SetBinningVerticalPattern"};
constexpr Axis kBinningHorizontalPattern = {
    Family::kPattern, true, FGenTL_FID_BinningHorizontalPattern,
    FGenTL_FID_BinningHorizontalPattern_Settable, &Model::binning_horizontal_pattern, nullptr,
    "BinningHorizontalPattern", "", "binning_horizontal_pattern", "GetBinningHorizontalPattern",
    "GetBinningHorizontalPattern_Max", "GetBinningHorizontalPattern_Min",
    "SetBinningHorizontalPattern"};
constexpr Axis kDecimationVerticalPattern = {
    Family::kPattern, false, FGenTL_FID_DecimationVerticalPattern,
    FGenTL_FID_DecimationVerticalPattern_Settable, &Model::decimation_vertical_pattern, nullptr,
    "DecimationVerticalPattern", "", "decimation_vertical_pattern",
    "GetDecimationVerticalPattern", "GetDecimationVerticalPattern_Max",
    "GetDecimationVerticalPattern_Min", "SetDecimationVerticalPattern"};
constexpr Axis kDecimationHorizontalPattern = {
    Family::kPattern, false, FGenTL_FID_DecimationHorizontalPattern,
    FGenTL_FID_DecimationHorizontalPattern_Settable, &Model::decimation_horizontal_pattern,
    nullptr, "DecimationHorizontalPattern", "", "decimation_horizontal_pattern",
    "GetDecimationHorizontalPattern", "GetDecimationHorizontalPattern_Max",
    "GetDecimationHorizontalPattern_Min", "SetDecimationHorizontalPattern"};

constexpr Axis kBinningVerticalMode = {
    Family::kMode, true, FGenTL_FID_BinningVerticalMode, FGenTL_FID_BinningVerticalMode_Settable,
    &Model::binning_vertical_mode, &Model::binning_vertical, "BinningVerticalMode", "",
    "binning_vertical_mode", "GetBinningVerticalMode", "", "", "SetBinningVerticalMode"};
constexpr Axis kBinningHorizontalMode = {
    Family::kMode, true, FGenTL_FID_BinningHorizontalMode,
    FGenTL_FID_BinningHorizontalMode_Settable, &Model::binning_horizontal_mode,
    &Model::binning_horizontal, "BinningHorizontalMode", "", "binning_horizontal_mode",
    "GetBinningHorizontalMode", "", "", "SetBinningHorizontalMode"};

// A float binning factor (the camera only).
struct FloatAxis {
  uint32_t feature;
  FloatRecord record;
  int32_t (Model::*read)(float*);
  const char* max_name;
  const char* min_name;
  const char* set_name;
};

constexpr FloatAxis kBinningVerticalFloat = {
    FGenTL_FID_BinningVerticalFloat, &Model::binning_vertical_float,
    &Model::GetBinningVerticalFloat, "GetBinningVerticalFloat_Max",
    "GetBinningVerticalFloat_Min", "SetBinningVerticalFloat"};
constexpr FloatAxis kBinningHorizontalFloat = {
    FGenTL_FID_BinningHorizontalFloat, &Model::binning_horizontal_float,
    &Model::GetBinningHorizontalFloat, "GetBinningHorizontalFloat_Max",
    "GetBinningHorizontalFloat_Min", "SetBinningHorizontalFloat"};

// A flip: the camera's reverse feature, the image flip stage's and the
// bad-pixel stage's parameters and the messages of its setter.
struct FlipAxis {
  uint32_t feature;
  uint32_t settable;
  IntRecord record;
  const char* stage_parameter;      // the image flip stage's
  const char* bad_pixel_parameter;  // the bad-pixel stage's mirror flag
  const char* get_name;
  const char* no_flip_stage;
  const char* flip_stage_refused;
  const char* flip_stage_kept_nothing;
  const char* no_bad_pixel_stage;
  const char* bad_pixel_refused;
  const char* bad_pixel_not_updated;
};

constexpr FlipAxis kHorizontalFlip = {
    FGenTL_FID_ReverseX, FGenTL_FID_ReverseX_Settable, &Model::horizontal_flip, "ReverseXinApi",
    "ReverseX", "GetHorizontalFlip",
    "KvApiToGentlParamModel::SetHorizontalFlip: couldn't get processor ImageFlip\n",
    "KvApiToGentlParamModel::SetHorizontalFlip: couldn't set processor ImageFlip parameter "
    "ReverseXinApi\n",
    "KvApiToGentlParamModel::SetHorizontalFlip: - Error: Failed to set ReverseXinApi\n",
    "KvApiToGentlParamModel::SetHorizontalFlip - Error: Couldn't get processor "
    "BadPixelsCorrection\n",
    "KvApiToGentlParamModel::SetHorizontalFlip - Error: couldn't set processor "
    "BadPixelsCorrection parameter ReverseX\n",
    "KvApiToGentlParamModel::SetHorizontalFlip - Error: couldn't update BadPixelsCorrection "
    "processor\n"};
constexpr FlipAxis kVerticalFlip = {
    FGenTL_FID_ReverseY, FGenTL_FID_ReverseY_Settable, &Model::vertical_flip, "ReverseYinApi",
    "ReverseY", "GetVerticalFlip",
    "KvApiToGentlParamModel::SetVerticalFlip: couldn't get processor ImageFlip\n",
    "KvApiToGentlParamModel::SetVerticalFlip: couldn't set processor ImageFlip parameter "
    "ReverseYinApi\n",
    "KvApiToGentlParamModel::SetVerticalFlip: - Error: Failed to set ReverseYinApi\n",
    "KvApiToGentlParamModel::SetVerticalFlip - Error: Couldn't get processor "
    "BadPixelsCorrection\n",
    "KvApiToGentlParamModel::SetVerticalFlip - ERROR: couldn't set processor "
    "BadPixelsCorrection parameter ReverseY\n",
    "KvApiToGentlParamModel::SetVerticalFlip - ERROR: couldn't update processor "
    "BadPixelsCorrection\n"};

[[nodiscard]] bool OnHost(const Model* model, const Axis& axis) {
  const IntRecord selector = axis.binning ? &Model::binning_selector : &Model::decimation_selector;
  return (model->*selector).value == kSelectHostCpu;
}

// Modes, decimation factors and decimation patterns read quietly when the
// camera answers 12 or 119.
[[nodiscard]] bool ReadsQuietly(const Axis& axis) { return axis.family == Family::kMode || !axis.binning; }

[[nodiscard]] bool IsUnavailable(int32_t code) {
  return code == KV_NOT_SUPPORTED || code == KV_PARAM_CONDITIONALLY_NOT_AVAILABLE;
}

[[nodiscard]] int32_t ReadFail(int32_t code, const Axis& axis, const char* operation) {
  if (ReadsQuietly(axis) && IsUnavailable(code)) return code;
  return KvModelFail(code, operation, kBinningHandlerLine);
}

void LogNoProcessor(const char* operation) {
  KV_LOG(KV_DL_FATAL, "KvApiToGentlParamModel::%s - Error: Couldn't get processor\n", operation);
}

[[nodiscard]] int32_t ToInt(double value) { return static_cast<int32_t>(value); }

// ---- getters ----

[[nodiscard]] int32_t GetValue(Model* model, const Axis& axis, int32_t* output) {
  *output = (model->*axis.record).value;
  if (OnHost(model, axis)) {
    KvChainHold chain(model);
    ImageProcessor* bad_pixels = model->FindProcessor(KVP_PROC_TYPE_BadPixelsCorrection);
    if (bad_pixels == nullptr) {
      LogNoProcessor(axis.get_name);
      return KV_NOT_INITIALIZED;
    }
    double value = 0.0;
    const int32_t result = bad_pixels->GetParamDouble(axis.parameter, &value);
    if (result != KVPR_OK) return result;
    *output = ToInt(value);
  } else if (model->online != 0) {
    const int32_t result = model->gentl_.GetReg(axis.feature, output);
    if (result != KV_OK) return ReadFail(result, axis, axis.get_name);
    if (axis.family == Family::kFactor && *output == 0) *output = 1;
  }
  (model->*axis.record).value = *output;
  return KV_OK;
}

[[nodiscard]] int32_t GetFactorMax(Model* model, const Axis& axis, int32_t* output) {
  *output = (model->*axis.record).maximum;
  if (OnHost(model, axis)) {
    double bound = 0.0;
    KvChainHold chain(model);
    ImageProcessor* resizer = model->FindProcessor(KVP_PROC_TYPE_Resizer);
    if (resizer == nullptr) {
      LogNoProcessor(axis.max_name);
      return KV_NOT_INITIALIZED;
    }
    // A bound that cannot be read is no bound of 0.
    const int32_t result = resizer->GetParamDouble(axis.max_parameter, &bound);
    if (result != KVPR_OK) return result;
    *output = ToInt(bound);
  } else if (model->online != 0) {
    const int32_t result = model->gentl_.GetReg(axis.feature + kMaximumOffset, output);
    if (result != KV_OK) return ReadFail(result, axis, axis.max_name);
  }
  (model->*axis.record).maximum = *output;
  return KV_OK;
}

[[nodiscard]] int32_t GetFactorMin(Model* model, const Axis& axis, int32_t* output) {
  *output = (model->*axis.record).minimum;
  if (OnHost(model, axis)) {
    *output = 1;
  } else if (model->online != 0) {
    const int32_t result = model->gentl_.GetReg(axis.feature + kMinimumOffset, output);
    if (result != KV_OK) return ReadFail(result, axis, axis.min_name);
  }
  (model->*axis.record).minimum = *output;
  return KV_OK;
}

// ---- settable checks ----

[[nodiscard]] int32_t SupportedByModel(const Model* model, const Axis& axis, int32_t value) {
  return kv3API_IsParamSupported(static_cast<uint32_t>(model->device_model_id.value),
                                 axis.table_name, value);
}

[[nodiscard]] int32_t IsSettable(Model* model, const Axis& axis, int32_t value) {
  const bool host = OnHost(model, axis);
  switch (axis.family) {
    case Family::kFactor:
      if (host) {
        const bool power = value == 1 || value == 2 || value == 4 || value == 8 || value == 16;
        return power ? KV_OK : KV_PARAM_NOT_SETTABLE;
      }
      return SupportedByModel(model, axis, value);
    case Family::kPattern:
      if (host) {
        return value == kPatternMono || value == kPatternBayer ? KV_OK : KV_PARAM_NOT_SETTABLE;
      }
      if (axis.binning && model->binning_selector.value == kSelectDeviceFpga) {
        if (model->online == 0) return KV_OK;
        return model->gentl_.SetReg(axis.settable, value);
      }
      return SupportedByModel(model, axis, value);
    case Family::kMode:
      if (host) return KV_OK;
      if (model->online != 0) return model->gentl_.SetReg(axis.settable, value);
      return SupportedByModel(model, axis, value);
  }
  return KV_PARAM_NOT_SETTABLE;
}

// :max probes both patterns upwards, :min downwards; each accepted one
// becomes the stored limit.
[[nodiscard]] int32_t GetPatternMax(Model* model, const Axis& axis, int32_t* output) {
  KvParamRecord<int32_t>& record = model->*axis.record;
  if (IsSettable(model, axis, kPatternMono) == KV_OK) record.maximum = kPatternMono;
  if (IsSettable(model, axis, kPatternBayer) == KV_OK) record.maximum = kPatternBayer;
  *output = record.maximum;
  return KV_OK;
}

[[nodiscard]] int32_t GetPatternMin(Model* model, const Axis& axis, int32_t* output) {
  KvParamRecord<int32_t>& record = model->*axis.record;
  if (IsSettable(model, axis, kPatternBayer) == KV_OK) record.minimum = kPatternBayer;
  if (IsSettable(model, axis, kPatternMono) == KV_OK) record.minimum = kPatternMono;
  *output = record.minimum;
  return KV_OK;
}

// ---- setters ----

// The end of every successful set: the geometry goes to the resizer (not
// for the float factors) and to the bad-pixel stage, whose defect lists
// follow it.
[[nodiscard]] int32_t CommonTail(Model* model, const char* setter, bool resizer) {
  int32_t result = KV_OK;
  if (resizer) {
    result = model->SetBPCprocessor(KVP_PROC_TYPE_Resizer);
    if (result != KV_OK) return KvModelFail(result, setter, kBinningHandlerLine);
  }
  result = model->SetBPCprocessor(KVP_PROC_TYPE_BadPixelsCorrection);
  if (result != KV_OK) return KvModelFail(result, setter, kBinningHandlerLine);
  result = model->UpdateBPCprocessor();
  if (result != KV_OK) return KvModelFail(result, setter, kBinningHandlerLine);
  return KV_OK;
}

// The chain takes the old value back and is rebuilt for it; the first
// failure of the two, or 0.
[[nodiscard]] int32_t RestoreOnHost(Model* model, const Axis& axis, double old_value) {
  int32_t result = model->processors_chain->SetProcessorsParam(axis.parameter, old_value);
  const int32_t rebuild = model->UpdateProcessorsChain(true);
  if (result == KVPR_OK) result = rebuild;
  return result;
}

[[nodiscard]] int32_t SetOnHost(Model* model, const Axis& axis, int32_t value) {
  double old_value = 0.0;
  int32_t result = model->GetIPValue(KVP_PROC_TYPE_Resizer, axis.parameter, &old_value);
  if (result != KV_OK) return result;
  result = model->processors_chain->SetProcessorsParam(axis.parameter, static_cast<double>(value));
  if (result != KVPR_OK) return result;
  result = model->UpdateProcessorsChain(old_value != static_cast<double>(value));
  if (result != KV_OK) {
    // The rebuild failed: the chain goes back to the old value.
    const int32_t restored = RestoreOnHost(model, axis, old_value);
    return restored != KV_OK ? restored : result;
  }
  const int32_t previous = (model->*axis.record).value;
  (model->*axis.record).value = value;
  if (axis.family == Family::kPattern) return KV_OK;
  // The resizer does host binning and decimation; while it is switched off
  // the chain cannot shrink the image. The refused value goes from the
  // chain and from the cache alike.
  const int32_t factor = (model->*axis.factor).value;
  bool resizer_off = false;
  {
    KvChainHold chain(model);
    const ImageProcessor* resizer = model->FindProcessor(KVP_PROC_TYPE_Resizer);
    resizer_off = resizer != nullptr && resizer->execution_enabled == 0;
  }
  if (factor > 1 && resizer_off) {
    // Clean-up after a refusal whose code is answered below; a failed
    // restore has been logged by the chain.
    (void)RestoreOnHost(model, axis, old_value);
    (model->*axis.record).value = previous;
    return KV_NOT_IMPLEMENTED;
  }
  return KV_OK;
}

// A camera-side change that alters the transport pixel format re-derives
// the settings that depend on it. format_before is read while online.
[[nodiscard]] int32_t FollowPixelFormat(Model* model, const char* setter, uint32_t format_before) {
  uint32_t format_after = format_before;
  int32_t result = model->GetTransportPixelFormat(&format_after);
  if (result != KV_OK) return result;
  if (format_after == format_before) return KV_OK;
  result = model->UpdateKvApiParamByPixelFormat(format_after);
  if (result != KV_OK) return KvModelFail(result, setter, kBinningHandlerLine);
  result = model->UpdateKvApiParamByPixelFormatSettable();
  if (result != KV_OK) return KvModelFail(result, setter, kBinningHandlerLine);
  return KV_OK;
}

[[nodiscard]] int32_t SetFactorOnCamera(Model* model, const Axis& axis, int32_t value) {
  if (model->online == 0) {
    (model->*axis.record).value = value;
  } else {
    uint32_t format_before = 0;
    int32_t result = model->GetTransportPixelFormat(&format_before);
    if (result != KV_OK) return result;
    result = model->gentl_.SetReg(axis.feature, value);
    if (result != KV_OK) return KvModelFail(result, axis.set_name, kBinningHandlerLine);
    result = FollowPixelFormat(model, axis.set_name, format_before);
    if (result != KV_OK) return result;
  }
  // A cache refresh: it answers KV_OK always.
  (void)model->UpdateBinningDecimationValues();
  return KV_OK;
}

[[nodiscard]] int32_t SetPatternOrModeOnCamera(Model* model, const Axis& axis, int32_t value) {
  if (model->online == 0) {
    (model->*axis.record).value = value;
  } else {
    const int32_t result = model->gentl_.SetReg(axis.feature, value);
    if (result != KV_OK) {
      if (axis.family == Family::kMode && IsUnavailable(result)) return result;
      return KvModelFail(result, axis.set_name, kBinningHandlerLine);
    }
  }
  // A cache refresh: it answers KV_OK always.
  (void)model->UpdateBinningDecimationValues();
  return KV_OK;
}

// A factor outside the range its :min and :max answer (on the host 1 to the
// resizer's bound, on the camera the feature's own range) is refused before
// the chain or the camera sees it: the resizer takes a factor of 0 and fails
// every image after, and a factor below 1 read back as 0 shrinks the size to
// nothing. A range that cannot be read leaves the value to the setter.
[[nodiscard]] int32_t RefuseFactorOutsideRange(Model* model, const Axis& axis, int32_t value) {
  int32_t minimum = 0;
  int32_t maximum = 0;
  if (GetFactorMin(model, axis, &minimum) != KV_OK || GetFactorMax(model, axis, &maximum) != KV_OK) {
    return KV_OK;
  }
  if (value >= minimum && value <= maximum) return KV_OK;
  KV_LOG(KV_DL_ERROR, "KvApiToGentlParamModel::%s - Error: %d is out of range (%d:%d)\n",
         axis.set_name, value, minimum, maximum);
  return KV_INVALID_ARG;
}

[[nodiscard]] int32_t SetAxis(Model* model, const Axis& axis, int32_t value) {
  int32_t result = KV_OK;
  if (axis.family == Family::kFactor) {
    result = RefuseFactorOutsideRange(model, axis, value);
    if (result != KV_OK) return result;
  }
  // A pattern is mono or Bayer; any other value is refused before the camera
  // or the chain sees it. The camera's mode search would read 0 as "any
  // pattern" and answer 0 for a set that changed nothing. Which of the two
  // the camera takes stays the camera's answer.
  if (axis.family == Family::kPattern && value != kPatternMono && value != kPatternBayer) {
    KV_LOG(KV_DL_ERROR, "KvApiToGentlParamModel::%s - Error: %d is no pattern\n", axis.set_name, value);
    return KV_INVALID_ARG;
  }
  if (OnHost(model, axis)) {
    result = SetOnHost(model, axis, value);
  } else if (axis.family == Family::kFactor) {
    result = SetFactorOnCamera(model, axis, value);
  } else {
    result = SetPatternOrModeOnCamera(model, axis, value);
  }
  if (result != KV_OK) return result;
  return CommonTail(model, axis.set_name, true);
}

// ---- float factors ----

[[nodiscard]] int32_t GetFloatValue(Model* model, const FloatAxis& axis, float* output) {
  *output = (model->*axis.record).value;
  if (model->processing_only != 0) return KV_OK;
  return (model->*axis.read)(output);
}

[[nodiscard]] int32_t GetFloatLimit(Model* model, const FloatAxis& axis, bool maximum, float* output) {
  KvParamRecord<float>& record = model->*axis.record;
  if (model->binning_selector.value == kSelectHostCpu) return KV_NOT_SUPPORTED;
  *output = maximum ? record.maximum : record.minimum;
  if (model->online != 0) {
    uint64_t size = sizeof(*output);
    const uint32_t address = axis.feature + (maximum ? kMaximumOffset : kMinimumOffset);
    const int32_t result = model->gentl_.GetReg(address, output, &size);
    if (result != KV_OK) {
      return KvModelFail(result, maximum ? axis.max_name : axis.min_name, kBinningHandlerLine);
    }
  }
  (maximum ? record.maximum : record.minimum) = *output;
  return KV_OK;
}

[[nodiscard]] int32_t SetFloat(Model* model, const FloatAxis& axis, float value) {
  if (model->binning_selector.value == kSelectHostCpu) return KV_NOT_SUPPORTED;
  if (model->online == 0) {
    (model->*axis.record).value = value;
  } else {
    uint32_t format_before = 0;
    int32_t result = model->GetTransportPixelFormat(&format_before);
    if (result != KV_OK) return result;
    result = model->gentl_.SetReg(axis.feature, value);
    if (result != KV_OK) return KvModelFail(result, axis.set_name, kBinningHandlerLine);
    result = FollowPixelFormat(model, axis.set_name, format_before);
    if (result != KV_OK) return result;
  }
  // A cache refresh: it answers KV_OK always.
  (void)model->UpdateBinningDecimationValues();
  return CommonTail(model, axis.set_name, false);
}

// ---- selectors ----

[[nodiscard]] int32_t SetSelector(Model* model, uint32_t feature, const char* setter, int32_t value) {
  if (value != kSelectHostCpu && model->online != 0) {
    const int32_t result = model->gentl_.SetReg(feature, value);
    if (result != KV_OK) return KvModelFail(result, setter, kBinningHandlerLine);
  }
  // Still under the old selector: the cache keeps what was in force. A
  // cache refresh answers KV_OK always.
  (void)model->UpdateBinningDecimationValues();
  int32_t result = model->SetBPCprocessor(KVP_PROC_TYPE_Resizer);
  if (result != KV_OK) return result;
  result = model->SetBPCprocessor(KVP_PROC_TYPE_BadPixelsCorrection);
  if (result != KV_OK) return result;
  return KV_OK;
}

[[nodiscard]] int32_t IsSettableSelector(Model* model, uint32_t settable, int32_t value) {
  if (value == kSelectHostCpu || model->online == 0) return KV_OK;
  return model->gentl_.SetReg(settable, value);
}

// ---- downsampling ----

// One factor with its full setter. A set the camera (or the chain) refuses
// while the factor already reads the value changed nothing it was asked to
// change, and counts as taken: a camera whose decimation is fixed at 1
// refuses every write of it, the 1 of a reset included.
[[nodiscard]] int32_t SetFactor(Model* model, const Axis& axis, int32_t value) {
  const int32_t result = SetAxis(model, axis, value);
  if (result == KV_OK) return KV_OK;
  int32_t now = 0;
  if (GetValue(model, axis, &now) == KV_OK && now == value) return KV_OK;
  return result;
}

// Sets the factors in order and stops at the first refusal; a factor whose
// set is skipped is marked false.
struct FactorSet {
  const Axis* axis;
  int32_t value;
  bool wanted;
};

[[nodiscard]] int32_t SetFactors(Model* model, const FactorSet* sets, size_t count) {
  for (size_t index = 0; index < count; ++index) {
    if (!sets[index].wanted) continue;
    const int32_t result = SetFactor(model, *sets[index].axis, sets[index].value);
    if (result != KV_OK) return result;
  }
  return KV_OK;
}

// All four factors back to 1, as far as the camera takes them. It runs after
// a refused downsampling whose code the caller answers, or before one that
// sets all four factors again; each setter logs its own refusal. True when
// all four read 1 afterwards (the image is 1x1 again).
[[nodiscard]] bool ResetFactors(Model* model) {
  const bool binning_vertical = SetFactor(model, kBinningVertical, 1) == KV_OK;
  const bool binning_horizontal = SetFactor(model, kBinningHorizontal, 1) == KV_OK;
  const bool decimation_vertical = SetFactor(model, kDecimationVertical, 1) == KV_OK;
  const bool decimation_horizontal = SetFactor(model, kDecimationHorizontal, 1) == KV_OK;
  return binning_vertical && binning_horizontal && decimation_vertical && decimation_horizontal;
}

// The largest factor of one direction that its selector's place takes now:
// the resizer's bound on the host, else the camera's maximum (read whether or
// not the model is online).
[[nodiscard]] int32_t FactorMaximum(Model* model, const Axis& axis, int32_t* output) {
  if (OnHost(model, axis)) return GetFactorMax(model, axis, output);
  *output = 1;
  return model->gentl_.GetReg(axis.feature + kMaximumOffset, output);
}

// The largest downsampling the model takes now for the type: the smaller of
// the two binning maxima, or of the two decimation maxima for skipping, each
// of the place its selector names (what downsampling:max answers for the
// type in force).
[[nodiscard]] int32_t DownsamplingMaximum(Model* model, int32_t type, int32_t* output) {
  const bool skipping = type == kDownsamplingSkipping;
  int32_t horizontal = 1;
  int32_t vertical = 1;
  int32_t result =
      FactorMaximum(model, skipping ? kDecimationHorizontal : kBinningHorizontal, &horizontal);
  if (result != KV_OK) return result;
  result = FactorMaximum(model, skipping ? kDecimationVertical : kBinningVertical, &vertical);
  if (result != KV_OK) return result;
  *output = horizontal < vertical ? horizontal : vertical;
  return KV_OK;
}

// True for a downsampling d the model cannot take with the type: below 1,
// above the largest it takes now, or, where the host does the factors, one
// the resizer does not run (1, 2, 4, 8 and 16 only). Such a factor is refused
// before any factor changes; a maximum that cannot be read leaves the
// decision to the factor sets.
[[nodiscard]] bool DownsamplingRefused(Model* model, int32_t type, int32_t d) {
  if (d < 1) return true;
  const Axis& axis = type == kDownsamplingSkipping ? kDecimationVertical : kBinningVertical;
  if (OnHost(model, axis) && IsSettable(model, axis, d) != KV_OK) return true;
  int32_t largest = 0;
  return DownsamplingMaximum(model, type, &largest) == KV_OK && d > largest;
}

// The factors for downsampling d by the type: skipping decimates, binning
// bins (a decimation reset only where the camera has decimation).
[[nodiscard]] int32_t ApplyDownsampling(Model* model, int32_t type, int32_t d, bool decimation_vertical,
                          bool decimation_horizontal) {
  if (type == kDownsamplingSkipping) {
    const FactorSet sets[] = {{&kBinningVertical, 1, true},
                              {&kBinningHorizontal, 1, true},
                              {&kDecimationVertical, d, true},
                              {&kDecimationHorizontal, d, true}};
    return SetFactors(model, sets, 4);
  }
  const FactorSet sets[] = {{&kDecimationVertical, 1, decimation_vertical},
                            {&kDecimationHorizontal, 1, decimation_horizontal},
                            {&kBinningVertical, d, true},
                            {&kBinningHorizontal, d, true}};
  return SetFactors(model, sets, 4);
}

// ---- flips ----

[[nodiscard]] int32_t GetFlip(Model* model, const FlipAxis& axis, int32_t* output) {
  *output = (model->*axis.record).value;
  if (model->online == 0) return KV_OK;
  const int32_t result = model->gentl_.GetReg(axis.feature, output);
  if (result != KV_OK && !IsUnavailable(result)) {
    // Only the message: the code is answered below.
    (void)KvModelFail(result, axis.get_name, kBinningHandlerLine);
  }
  // A camera that does not flip reads 0 while the image flip stage does the
  // flip: the image is mirrored all the same, and the bad-pixel stage, which
  // the chain builds from this answer, must keep its mirror flag.
  if (result == KV_OK && *output == 0) {
    KvChainHold chain(model);
    ImageProcessor* flip = model->FindProcessor(KVP_PROC_TYPE_ImageFlip);
    double on_host = 0.0;
    if (flip != nullptr && flip->GetParamDouble(axis.stage_parameter, &on_host) == KVPR_OK &&
        on_host != 0.0) {
      *output = 1;
    }
  }
  return result;
}

// A flip the camera does not do itself goes to the image flip stage, once
// the camera's settable check allows it.
[[nodiscard]] int32_t FlipOnHost(Model* model, const FlipAxis& axis, int32_t value) {
  int32_t result = model->gentl_.SetReg(axis.settable, value);
  if (result != KV_OK) return result;
  {
    // Released before the rebuild, which takes the acquisition lock.
    KvChainHold chain(model);
    ImageProcessor* flip = model->FindProcessor(KVP_PROC_TYPE_ImageFlip);
    if (flip == nullptr) {
      KV_LOG(KV_DL_WARNING, "%s", axis.no_flip_stage);
      return KVPR_PROCESSOR_NOT_INITIALIZED;
    }
    result = flip->SetParamDouble(axis.stage_parameter, static_cast<double>(value));
    if (result != KVPR_OK) {
      KV_LOG(KV_DL_WARNING, "%s", axis.flip_stage_refused);
      return result;
    }
  }
  result = model->UpdateProcessorsChain(true);
  if (result != KV_OK) return result;
  if (value != 0) {
    KvChainHold chain(model);
    ImageProcessor* flip = model->FindProcessor(KVP_PROC_TYPE_ImageFlip);
    double kept = 0.0;
    // The flip stage knows its own parameter; a failed read leaves 0.0,
    // which is reported as a flip kept nothing.
    if (flip != nullptr) (void)flip->GetParamDouble(axis.stage_parameter, &kept);
    if (kept == 0.0) KV_LOG(KV_DL_ERROR, "%s", axis.flip_stage_kept_nothing);
  }
  return KV_OK;
}

// Whether the camera's answer to a flip says it has no flip of its own (the
// host flips instead), rather than that an access to it failed.
[[nodiscard]] bool CameraHasNoFlip(int32_t gentl_code) {
  return gentl_code == GC_ERR_NOT_AVAILABLE || gentl_code == GC_ERR_NOT_IMPLEMENTED ||
         gentl_code == KVGC_ERR_PARAM_NOT_SETTABLE ||
         gentl_code == KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE;
}

[[nodiscard]] int32_t SetFlip(Model* model, const FlipAxis& axis, int32_t value) {
  bool by_camera = false;
  if (model->online != 0) {
    const int32_t code = model->gentl_.SetRegGenTLCode(axis.feature, value);
    by_camera = code == GC_ERR_SUCCESS;
    // A camera that flips but failed on the way answers its failure: the
    // host does not take over a flip the camera may have half applied.
    if (!by_camera && !CameraHasNoFlip(code)) return GenTLCodeToKvApi(code);
  }
  if (!by_camera) {
    const int32_t result = FlipOnHost(model, axis, value);
    if (result != KV_OK) return result;
  }
  KvChainHold chain(model);
  ImageProcessor* bad_pixels = model->FindProcessor(KVP_PROC_TYPE_BadPixelsCorrection);
  if (bad_pixels == nullptr) {
    KV_LOG(KV_DL_FATAL, "%s", axis.no_bad_pixel_stage);
    return KV_NOT_INITIALIZED;
  }
  double mirrored = 0.0;
  if (bad_pixels->GetParamDouble(axis.bad_pixel_parameter, &mirrored) == KVPR_OK &&
      mirrored == static_cast<double>(value)) {
    (model->*axis.record).value = value;
    return KV_OK;
  }
  if (bad_pixels->SetParamDouble(axis.bad_pixel_parameter, static_cast<double>(value)) !=
      KVPR_OK) {
    KV_LOG(KV_DL_TRACE, "%s", axis.bad_pixel_refused);
    return KV_PROC_PROCESSING_ERROR;
  }
  if (bad_pixels->SetParamPointer("BadPixelsCorrection", kUpdateCurrentBpls) != KVPR_OK) {
    KV_LOG(KV_DL_TRACE, "%s", axis.bad_pixel_not_updated);
    return KV_PROC_PROCESSING_ERROR;
  }
  (model->*axis.record).value = value;
  return KV_OK;
}

// ---- slots ----

template <const FloatAxis& Axis>
[[nodiscard]] int32_t FloatValueSlot(Model* model, void* buffer, uint64_t*) {
  float value = 0.0f;
  const int32_t result = GetFloatValue(model, Axis, &value);
  if (result == KV_OK) std::memcpy(buffer, &value, sizeof(value));
  return result;
}

template <const FloatAxis& Axis, bool Maximum>
[[nodiscard]] int32_t FloatLimitSlot(Model* model, void* buffer, uint64_t*) {
  float value = 0.0f;
  const int32_t result = GetFloatLimit(model, Axis, Maximum, &value);
  if (result == KV_OK) std::memcpy(buffer, &value, sizeof(value));
  return result;
}

}  // namespace

// ---- factors ----

int32_t KvApiToGentlParamModel::GetBinningVertical(int32_t* output) {
  return GetValue(this, kBinningVertical, output);
}
int32_t KvApiToGentlParamModel::GetBinningVertical_Max(int32_t* output) {
  return GetFactorMax(this, kBinningVertical, output);
}
int32_t KvApiToGentlParamModel::GetBinningVertical_Min(int32_t* output) {
  return GetFactorMin(this, kBinningVertical, output);
}
int32_t KvApiToGentlParamModel::GetBinningHorizontal(int32_t* output) {
  return GetValue(this, kBinningHorizontal, output);
}
int32_t KvApiToGentlParamModel::GetBinningHorizontal_Max(int32_t* output) {
  return GetFactorMax(this, kBinningHorizontal, output);
}
int32_t KvApiToGentlParamModel::GetBinningHorizontal_Min(int32_t* output) {
  return GetFactorMin(this, kBinningHorizontal, output);
}
int32_t KvApiToGentlParamModel::GetDecimationVertical(int32_t* output) {
  return GetValue(this, kDecimationVertical, output);
}
int32_t KvApiToGentlParamModel::GetDecimationVertical_Max(int32_t* output) {
  return GetFactorMax(this, kDecimationVertical, output);
}
int32_t KvApiToGentlParamModel::GetDecimationVertical_Min(int32_t* output) {
  return GetFactorMin(this, kDecimationVertical, output);
}
int32_t KvApiToGentlParamModel::GetDecimationHorizontal(int32_t* output) {
  return GetValue(this, kDecimationHorizontal, output);
}
int32_t KvApiToGentlParamModel::GetDecimationHorizontal_Max(int32_t* output) {
  return GetFactorMax(this, kDecimationHorizontal, output);
}
int32_t KvApiToGentlParamModel::GetDecimationHorizontal_Min(int32_t* output) {
  return GetFactorMin(this, kDecimationHorizontal, output);
}
int32_t KvApiToGentlParamModel::SetBinningVertical(int32_t value) {
  return SetAxis(this, kBinningVertical, value);
}
int32_t KvApiToGentlParamModel::SetBinningHorizontal(int32_t value) {
  return SetAxis(this, kBinningHorizontal, value);
}
int32_t KvApiToGentlParamModel::SetDecimationVertical(int32_t value) {
  return SetAxis(this, kDecimationVertical, value);
}
int32_t KvApiToGentlParamModel::SetDecimationHorizontal(int32_t value) {
  return SetAxis(this, kDecimationHorizontal, value);
}
int32_t KvApiToGentlParamModel::IsSettable_BinningVertical(int32_t value) {
  return IsSettable(this, kBinningVertical, value);
}
int32_t KvApiToGentlParamModel::IsSettable_BinningHorizontal(int32_t value) {
  return IsSettable(this, kBinningHorizontal, value);
}
int32_t KvApiToGentlParamModel::IsSettable_DecimationVertical(int32_t value) {
  return IsSettable(this, kDecimationVertical, value);
}
int32_t KvApiToGentlParamModel::IsSettable_DecimationHorizontal(int32_t value) {
  return IsSettable(this, kDecimationHorizontal, value);
}

// ---- patterns ----

int32_t KvApiToGentlParamModel::GetBinningVerticalPattern(int32_t* output) {
  return GetValue(this, kBinningVerticalPattern, output);
}
int32_t KvApiToGentlParamModel::GetBinningVerticalPattern_Max(int32_t* output) {
  return GetPatternMax(this, kBinningVerticalPattern, output);
}
int32_t KvApiToGentlParamModel::GetBinningVerticalPattern_Min(int32_t* output) {
  return GetPatternMin(this, kBinningVerticalPattern, output);
}
int32_t KvApiToGentlParamModel::GetBinningHorizontalPattern(int32_t* output) {
  return GetValue(this, kBinningHorizontalPattern, output);
}
int32_t KvApiToGentlParamModel::GetBinningHorizontalPattern_Max(int32_t* output) {
  return GetPatternMax(this, kBinningHorizontalPattern, output);
}
int32_t KvApiToGentlParamModel::GetBinningHorizontalPattern_Min(int32_t* output) {
  return GetPatternMin(this, kBinningHorizontalPattern, output);
}
int32_t KvApiToGentlParamModel::GetDecimationVerticalPattern(int32_t* output) {
  return GetValue(this, kDecimationVerticalPattern, output);
}
int32_t KvApiToGentlParamModel::GetDecimationVerticalPattern_Max(int32_t* output) {
  return GetPatternMax(this, kDecimationVerticalPattern, output);
}
int32_t KvApiToGentlParamModel::GetDecimationVerticalPattern_Min(int32_t* output) {
  return GetPatternMin(this, kDecimationVerticalPattern, output);
}
int32_t KvApiToGentlParamModel::GetDecimationHorizontalPattern(int32_t* output) {
  return GetValue(this, kDecimationHorizontalPattern, output);
}
int32_t KvApiToGentlParamModel::GetDecimationHorizontalPattern_Max(int32_t* output) {
  return GetPatternMax(this, kDecimationHorizontalPattern, output);
}
int32_t KvApiToGentlParamModel::GetDecimationHorizontalPattern_Min(int32_t* output) {
  return GetPatternMin(this, kDecimationHorizontalPattern, output);
}
int32_t KvApiToGentlParamModel::SetBinningVerticalPattern(int32_t value) {
  return SetAxis(this, kBinningVerticalPattern, value);
}
int32_t KvApiToGentlParamModel::SetBinningHorizontalPattern(int32_t value) {
  return SetAxis(this, kBinningHorizontalPattern, value);
}
int32_t KvApiToGentlParamModel::SetDecimationVerticalPattern(int32_t value) {
  return SetAxis(this, kDecimationVerticalPattern, value);
}
int32_t KvApiToGentlParamModel::SetDecimationHorizontalPattern(int32_t value) {
  return SetAxis(this, kDecimationHorizontalPattern, value);
}
int32_t KvApiToGentlParamModel::IsSettable_BinningVerticalPattern(int32_t value) {
  return IsSettable(this, kBinningVerticalPattern, value);
}
int32_t KvApiToGentlParamModel::IsSettable_BinningHorizontalPattern(int32_t value) {
  return IsSettable(this, kBinningHorizontalPattern, value);
}
int32_t KvApiToGentlParamModel::IsSettable_DecimationVerticalPattern(int32_t value) {
  return IsSettable(this, kDecimationVerticalPattern, value);
}
int32_t KvApiToGentlParamModel::IsSettable_DecimationHorizontalPattern(int32_t value) {
  return IsSettable(this, kDecimationHorizontalPattern, value);
}

// ---- modes ----

int32_t KvApiToGentlParamModel::GetBinningVerticalMode(int32_t* output) {
  return GetValue(this, kBinningVerticalMode, output);
}
int32_t KvApiToGentlParamModel::GetBinningHorizontalMode(int32_t* output) {
  return GetValue(this, kBinningHorizontalMode, output);
}
int32_t KvApiToGentlParamModel::SetBinningVerticalMode(int32_t value) {
  return SetAxis(this, kBinningVerticalMode, value);
}
int32_t KvApiToGentlParamModel::SetBinningHorizontalMode(int32_t value) {
  return SetAxis(this, kBinningHorizontalMode, value);
}
int32_t KvApiToGentlParamModel::IsSettable_BinningVerticalMode(int32_t value) {
  return IsSettable(this, kBinningVerticalMode, value);
}
int32_t KvApiToGentlParamModel::IsSettable_BinningHorizontalMode(int32_t value) {
  return IsSettable(this, kBinningHorizontalMode, value);
}

// ---- float factors ----

int32_t KvApiToGentlParamModel::SetBinningVerticalFloat(float value) {
  return SetFloat(this, kBinningVerticalFloat, value);
}
int32_t KvApiToGentlParamModel::SetBinningHorizontalFloat(float value) {
  return SetFloat(this, kBinningHorizontalFloat, value);
}
int32_t KvApiToGentlParamModel::GetBinningVerticalFloat_Max(float* output) {
  return GetFloatLimit(this, kBinningVerticalFloat, true, output);
}
int32_t KvApiToGentlParamModel::GetBinningVerticalFloat_Min(float* output) {
  return GetFloatLimit(this, kBinningVerticalFloat, false, output);
}
int32_t KvApiToGentlParamModel::GetBinningHorizontalFloat_Max(float* output) {
  return GetFloatLimit(this, kBinningHorizontalFloat, true, output);
}
int32_t KvApiToGentlParamModel::GetBinningHorizontalFloat_Min(float* output) {
  return GetFloatLimit(this, kBinningHorizontalFloat, false, output);
}

// ---- selectors ----

int32_t KvApiToGentlParamModel::SetBinningSelector_Handler(int32_t value) {
  return SetSelector(this, FGenTL_FID_BinningSelector, "SetBinningSelector_Handler", value);
}
int32_t KvApiToGentlParamModel::SetDecimationSelector_Handler(int32_t value) {
  return SetSelector(this, FGenTL_FID_DecimationSelector, "SetDecimationSelector_Handler",
                     value);
}
int32_t KvApiToGentlParamModel::IsSettable_BinningSelector(int32_t value) {
  return IsSettableSelector(this, FGenTL_FID_BinningSelector_Settable, value);
}
int32_t KvApiToGentlParamModel::IsSettable_DecimationSelector(int32_t value) {
  return IsSettableSelector(this, FGenTL_FID_DecimationSelector_Settable, value);
}

// ---- downsampling ----

int32_t KvApiToGentlParamModel::SetDownsampling(int32_t value) {
  int32_t answer = KV_OK;
  if (online != 0 && DownsamplingRefused(this, downsampling_type.value, value)) {
    // Refused before the factors change: the camera keeps its image.
    KV_LOG(KV_DL_ERROR, "KvApiToGentlParamModel::SetDownsampling ERROR setting value %d\n", value);
    return KV_NOT_SUPPORTED;
  }
  if (online != 0) {
    int32_t scratch = 0;
    const bool decimation_vertical = GetDecimationVertical(&scratch) == KV_OK;
    const bool decimation_horizontal = GetDecimationHorizontal(&scratch) == KV_OK;
    if (ApplyDownsampling(this, downsampling_type.value, value, decimation_vertical,
                          decimation_horizontal) != KV_OK) {
      KV_LOG(KV_DL_ERROR, "KvApiToGentlParamModel::SetDownsampling ERROR setting value %d\n",
             value);
      // The downsampling reads 1 only when the factors are 1x1 again (a
      // camera that refuses every factor, as while acquiring, keeps them).
      if (ResetFactors(this)) downsampling.value = 1;
      answer = KV_NOT_SUPPORTED;
    }
  }
  // A cache refresh: it answers KV_OK always.
  (void)UpdateBinningDecimationValues();
  const int32_t result = CommonTail(this, "SetDownsampling", true);
  if (result != KV_OK) return result;
  if (answer == KV_OK) downsampling.value = value;
  return answer;
}

int32_t KvApiToGentlParamModel::SetDownsamplingType_Handler(int32_t value) {
  int32_t answer = KV_OK;
  if (online != 0 && downsampling.value > 1 && DownsamplingRefused(this, value, downsampling.value)) {
    // The downsampling in force is none the type takes: refused before the
    // factors change.
    KV_LOG(KV_DL_ERROR, "KvApiToGentlParamModel::SetDownsamplingType ERROR setting value %d\n", value);
    return KV_NOT_SUPPORTED;
  }
  if (online != 0) {
    // The factors are set again below; a reset the camera refuses shows there.
    if (downsampling.value > 1) (void)ResetFactors(this);
    if (ApplyDownsampling(this, value, downsampling.value, true, true) != KV_OK) {
      KV_LOG(KV_DL_ERROR,
             "KvApiToGentlParamModel::SetDownsamplingType ERROR setting value %d. Reset to 1x1\n",
             value);
      if (ResetFactors(this)) downsampling.value = 1;
      answer = KV_NOT_SUPPORTED;
    }
  }
  // A cache refresh: it answers KV_OK always.
  (void)UpdateBinningDecimationValues();
  const int32_t result = CommonTail(this, "SetDownsamplingType", true);
  if (result != KV_OK) return result;
  if (answer == KV_OK) downsampling_type.value = value;
  return answer;
}

int32_t KvApiToGentlParamModel::GetDownsampling_Max(int32_t* output) {
  int32_t largest = 1;
  const int32_t result = DownsamplingMaximum(this, downsampling_type.value, &largest);
  if (result != KV_OK) return KvModelFail(result, "GetDownsampling_Max", kBinningHandlerLine);
  downsampling.maximum = largest;
  *output = largest;
  return KV_OK;
}

// ---- flips ----

int32_t KvApiToGentlParamModel::GetHorizontalFlip(int32_t* output) {
  return GetFlip(this, kHorizontalFlip, output);
}
int32_t KvApiToGentlParamModel::GetVerticalFlip(int32_t* output) {
  return GetFlip(this, kVerticalFlip, output);
}
int32_t KvApiToGentlParamModel::SetHorizontalFlip(int32_t value) {
  return SetFlip(this, kHorizontalFlip, value);
}
int32_t KvApiToGentlParamModel::SetVerticalFlip(int32_t value) {
  return SetFlip(this, kVerticalFlip, value);
}

// ---- cache refresh ----

int32_t KvApiToGentlParamModel::UpdateBinningDecimationValues() {
  // Each getter stores what it reads in its own record; the values are not
  // used here. A read that fails keeps the cached value and has been logged
  // by the getter, and the next refresh reads it again.
  if (processing_only == 0) {
    float real = binning_vertical_float.value;
    (void)GetBinningVerticalFloat(&real);
    real = binning_horizontal_float.value;
    (void)GetBinningHorizontalFloat(&real);
  }
  int32_t value = 0;
  (void)GetBinningVertical(&value);
  (void)GetBinningHorizontal(&value);
  (void)GetBinningVerticalPattern(&value);
  (void)GetBinningHorizontalPattern(&value);
  (void)GetDecimationVertical(&value);
  (void)GetDecimationHorizontal(&value);
  (void)GetDecimationVerticalPattern(&value);
  (void)GetDecimationHorizontalPattern(&value);
  uint32_t order = 0;
  (void)GetSubsamplingVerticalOrder(&order);
  (void)GetSubsamplingHorizontalOrder(&order);
  return KV_OK;
}

// ---- slot fills ----

void KvModelGetters_Fill_Binning(KvModelGetterTable* table) {
  KvModelGetter* g = table->getters;
  g[KV_GETTER_BINNING_VERTICAL] = IntSlot<&Model::GetBinningVertical>;
  g[KV_GETTER_BINNING_VERTICAL_MAX] = IntSlot<&Model::GetBinningVertical_Max>;
  g[KV_GETTER_BINNING_VERTICAL_MIN] = IntSlot<&Model::GetBinningVertical_Min>;
  g[KV_GETTER_BINNING_VERTICAL_INC] = IntField<&Model::binning_vertical, kIncrement>;
  g[KV_GETTER_BINNING_HORIZONTAL] = IntSlot<&Model::GetBinningHorizontal>;
  g[KV_GETTER_BINNING_HORIZONTAL_MAX] = IntSlot<&Model::GetBinningHorizontal_Max>;
  g[KV_GETTER_BINNING_HORIZONTAL_MIN] = IntSlot<&Model::GetBinningHorizontal_Min>;
  g[KV_GETTER_BINNING_HORIZONTAL_INC] = IntField<&Model::binning_horizontal, kIncrement>;
  g[KV_GETTER_DECIMATION_VERTICAL] = IntSlot<&Model::GetDecimationVertical>;
  g[KV_GETTER_DECIMATION_VERTICAL_MAX] = IntSlot<&Model::GetDecimationVertical_Max>;
  g[KV_GETTER_DECIMATION_VERTICAL_MIN] = IntSlot<&Model::GetDecimationVertical_Min>;
  g[KV_GETTER_DECIMATION_VERTICAL_INC] = IntField<&Model::decimation_vertical, kIncrement>;
  g[KV_GETTER_DECIMATION_HORIZONTAL] = IntSlot<&Model::GetDecimationHorizontal>;
  g[KV_GETTER_DECIMATION_HORIZONTAL_MAX] = IntSlot<&Model::GetDecimationHorizontal_Max>;
  g[KV_GETTER_DECIMATION_HORIZONTAL_MIN] = IntSlot<&Model::GetDecimationHorizontal_Min>;
  g[KV_GETTER_DECIMATION_HORIZONTAL_INC] = IntField<&Model::decimation_horizontal, kIncrement>;

  g[KV_GETTER_BINNING_VERTICAL_PATTERN] = IntSlot<&Model::GetBinningVerticalPattern>;
  g[KV_GETTER_BINNING_VERTICAL_PATTERN_MAX] = IntSlot<&Model::GetBinningVerticalPattern_Max>;
  g[KV_GETTER_BINNING_VERTICAL_PATTERN_MIN] = IntSlot<&Model::GetBinningVerticalPattern_Min>;
  g[KV_GETTER_BINNING_VERTICAL_PATTERN_INC] =
      IntField<&Model::binning_vertical_pattern, kIncrement>;
  g[KV_GETTER_BINNING_HORIZONTAL_PATTERN] = IntSlot<&Model::GetBinningHorizontalPattern>;
  g[KV_GETTER_BINNING_HORIZONTAL_PATTERN_MAX] =
      IntSlot<&Model::GetBinningHorizontalPattern_Max>;
  g[KV_GETTER_BINNING_HORIZONTAL_PATTERN_MIN] =
      IntSlot<&Model::GetBinningHorizontalPattern_Min>;
  g[KV_GETTER_BINNING_HORIZONTAL_PATTERN_INC] =
      IntField<&Model::binning_horizontal_pattern, kIncrement>;
  g[KV_GETTER_DECIMATION_VERTICAL_PATTERN] = IntSlot<&Model::GetDecimationVerticalPattern>;
  g[KV_GETTER_DECIMATION_VERTICAL_PATTERN_MAX] =
      IntSlot<&Model::GetDecimationVerticalPattern_Max>;
  g[KV_GETTER_DECIMATION_VERTICAL_PATTERN_MIN] =
      IntSlot<&Model::GetDecimationVerticalPattern_Min>;
  g[KV_GETTER_DECIMATION_VERTICAL_PATTERN_INC] =
      IntField<&Model::decimation_vertical_pattern, kIncrement>;
  g[KV_GETTER_DECIMATION_HORIZONTAL_PATTERN] = IntSlot<&Model::GetDecimationHorizontalPattern>;
  g[KV_GETTER_DECIMATION_HORIZONTAL_PATTERN_MAX] =
      IntSlot<&Model::GetDecimationHorizontalPattern_Max>;
  g[KV_GETTER_DECIMATION_HORIZONTAL_PATTERN_MIN] =
      IntSlot<&Model::GetDecimationHorizontalPattern_Min>;
  g[KV_GETTER_DECIMATION_HORIZONTAL_PATTERN_INC] =
      IntField<&Model::decimation_horizontal_pattern, kIncrement>;

  g[KV_GETTER_BINNING_VERTICAL_MODE] = IntSlot<&Model::GetBinningVerticalMode>;
  g[KV_GETTER_BINNING_VERTICAL_MODE_MAX] = IntField<&Model::binning_vertical_mode, kMaximum>;
  g[KV_GETTER_BINNING_VERTICAL_MODE_MIN] = IntField<&Model::binning_vertical_mode, kMinimum>;
  g[KV_GETTER_BINNING_VERTICAL_MODE_INC] = IntField<&Model::binning_vertical_mode, kIncrement>;
  g[KV_GETTER_BINNING_HORIZONTAL_MODE] = IntSlot<&Model::GetBinningHorizontalMode>;
  g[KV_GETTER_BINNING_HORIZONTAL_MODE_MAX] = IntField<&Model::binning_horizontal_mode, kMaximum>;
  g[KV_GETTER_BINNING_HORIZONTAL_MODE_MIN] = IntField<&Model::binning_horizontal_mode, kMinimum>;
  g[KV_GETTER_BINNING_HORIZONTAL_MODE_INC] =
      IntField<&Model::binning_horizontal_mode, kIncrement>;

  g[KV_GETTER_BINNING_VERTICAL_FLOAT] = FloatValueSlot<kBinningVerticalFloat>;
  g[KV_GETTER_BINNING_VERTICAL_FLOAT_MAX] = FloatLimitSlot<kBinningVerticalFloat, true>;
  g[KV_GETTER_BINNING_VERTICAL_FLOAT_MIN] = FloatLimitSlot<kBinningVerticalFloat, false>;
  g[KV_GETTER_BINNING_VERTICAL_FLOAT_INC] =
      FloatField<&Model::binning_vertical_float, kIncrement>;
  g[KV_GETTER_BINNING_HORIZONTAL_FLOAT] = FloatValueSlot<kBinningHorizontalFloat>;
  g[KV_GETTER_BINNING_HORIZONTAL_FLOAT_MAX] = FloatLimitSlot<kBinningHorizontalFloat, true>;
  g[KV_GETTER_BINNING_HORIZONTAL_FLOAT_MIN] = FloatLimitSlot<kBinningHorizontalFloat, false>;
  g[KV_GETTER_BINNING_HORIZONTAL_FLOAT_INC] =
      FloatField<&Model::binning_horizontal_float, kIncrement>;

  g[KV_GETTER_HORIZONTAL_FLIP] = IntSlot<&Model::GetHorizontalFlip>;
  g[KV_GETTER_HORIZONTAL_FLIP_MAX] = IntField<&Model::horizontal_flip, kMaximum>;
  g[KV_GETTER_HORIZONTAL_FLIP_MIN] = IntField<&Model::horizontal_flip, kMinimum>;
  g[KV_GETTER_HORIZONTAL_FLIP_INC] = IntField<&Model::horizontal_flip, kIncrement>;
  g[KV_GETTER_VERTICAL_FLIP] = IntSlot<&Model::GetVerticalFlip>;
  g[KV_GETTER_VERTICAL_FLIP_MAX] = IntField<&Model::vertical_flip, kMaximum>;
  g[KV_GETTER_VERTICAL_FLIP_MIN] = IntField<&Model::vertical_flip, kMinimum>;
  g[KV_GETTER_VERTICAL_FLIP_INC] = IntField<&Model::vertical_flip, kIncrement>;

  // downsampling:max belongs to the device settings and keeps its own slot.
  g[KV_GETTER_DOWNSAMPLING] = IntField<&Model::downsampling, kValue>;
  g[KV_GETTER_DOWNSAMPLING_MIN] = IntField<&Model::downsampling, kMinimum>;
  g[KV_GETTER_DOWNSAMPLING_INC] = IntField<&Model::downsampling, kIncrement>;
}

void KvModelSetters_Fill_Binning(KvModelSetterTable* table) {
  KvModelSetter* s = table->setters;
  s[KV_SETTER_BINNING_SELECTOR] = IntSetterSlot<&Model::SetBinningSelector_Handler>;
  s[KV_SETTER_DECIMATION_SELECTOR] = IntSetterSlot<&Model::SetDecimationSelector_Handler>;
  s[KV_SETTER_BINNING_VERTICAL] = IntSetterSlot<&Model::SetBinningVertical>;
  s[KV_SETTER_BINNING_HORIZONTAL] = IntSetterSlot<&Model::SetBinningHorizontal>;
  s[KV_SETTER_DECIMATION_VERTICAL] = IntSetterSlot<&Model::SetDecimationVertical>;
  s[KV_SETTER_DECIMATION_HORIZONTAL] = IntSetterSlot<&Model::SetDecimationHorizontal>;
  s[KV_SETTER_BINNING_VERTICAL_PATTERN] = IntSetterSlot<&Model::SetBinningVerticalPattern>;
  s[KV_SETTER_BINNING_HORIZONTAL_PATTERN] = IntSetterSlot<&Model::SetBinningHorizontalPattern>;
  s[KV_SETTER_DECIMATION_VERTICAL_PATTERN] = IntSetterSlot<&Model::SetDecimationVerticalPattern>;
  s[KV_SETTER_DECIMATION_HORIZONTAL_PATTERN] =
      IntSetterSlot<&Model::SetDecimationHorizontalPattern>;
  s[KV_SETTER_BINNING_VERTICAL_MODE] = IntSetterSlot<&Model::SetBinningVerticalMode>;
  s[KV_SETTER_BINNING_HORIZONTAL_MODE] = IntSetterSlot<&Model::SetBinningHorizontalMode>;
  s[KV_SETTER_BINNING_VERTICAL_FLOAT] = FloatSetterSlot<&Model::SetBinningVerticalFloat>;
  s[KV_SETTER_BINNING_HORIZONTAL_FLOAT] = FloatSetterSlot<&Model::SetBinningHorizontalFloat>;
  s[KV_SETTER_DOWNSAMPLING] = IntSetterSlot<&Model::SetDownsampling>;
  s[KV_SETTER_DOWNSAMPLING_TYPE] = IntSetterSlot<&Model::SetDownsamplingType_Handler>;
  s[KV_SETTER_HORIZONTAL_FLIP] = IntSetterSlot<&Model::SetHorizontalFlip>;
  s[KV_SETTER_VERTICAL_FLIP] = IntSetterSlot<&Model::SetVerticalFlip>;

  KvSettableCheck* c = table->settable_checks;
  c[KV_SETTABLE_BINNING_SELECTOR] = CheckSlot<&Model::IsSettable_BinningSelector>;
  c[KV_SETTABLE_DECIMATION_SELECTOR] = CheckSlot<&Model::IsSettable_DecimationSelector>;
  c[KV_SETTABLE_BINNING_VERTICAL] = CheckSlot<&Model::IsSettable_BinningVertical>;
  c[KV_SETTABLE_BINNING_HORIZONTAL] = CheckSlot<&Model::IsSettable_BinningHorizontal>;
  c[KV_SETTABLE_DECIMATION_VERTICAL] = CheckSlot<&Model::IsSettable_DecimationVertical>;
  c[KV_SETTABLE_DECIMATION_HORIZONTAL] = CheckSlot<&Model::IsSettable_DecimationHorizontal>;
  c[KV_SETTABLE_BINNING_VERTICAL_PATTERN] = CheckSlot<&Model::IsSettable_BinningVerticalPattern>;
  c[KV_SETTABLE_BINNING_HORIZONTAL_PATTERN] =
      CheckSlot<&Model::IsSettable_BinningHorizontalPattern>;
  c[KV_SETTABLE_DECIMATION_VERTICAL_PATTERN] =
      CheckSlot<&Model::IsSettable_DecimationVerticalPattern>;
  c[KV_SETTABLE_DECIMATION_HORIZONTAL_PATTERN] =
      CheckSlot<&Model::IsSettable_DecimationHorizontalPattern>;
  c[KV_SETTABLE_BINNING_VERTICAL_MODE] = CheckSlot<&Model::IsSettable_BinningVerticalMode>;
  c[KV_SETTABLE_BINNING_HORIZONTAL_MODE] = CheckSlot<&Model::IsSettable_BinningHorizontalMode>;
}
