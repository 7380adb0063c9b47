// The open-time initialisation of the parameter model: the camera's ranges,
// the digital-line table, the per-model settings and the bandwidth limit;
// and the scan of the pixel formats a camera accepts, which sets the output
// bit-depth range and the packing capabilities of the parameter model.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <regex>

#include "API/kvFAPI/camera_model/KvApiToGentlParamInitialize.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "kvApi/kv3SupportedParams.h"
#include "platform/kv_log.h"

namespace {

// An exposure limit the camera reports, as the unsigned whole number the
// auto-exposure limit keeps: held within 0 and 2^32 - 1 (0 for not a
// number), where a plain conversion of a value outside is undefined.
[[nodiscard]] uint32_t ExposureLimitOf(float limit) {
  if (!(limit > 0.0f)) return 0;
  if (limit >= 4294967295.0f) return UINT32_MAX;
  return static_cast<uint32_t>(limit);
}

constexpr int kFormatIdLine = 41;
// Starting range, which any accepted format widens.
constexpr int32_t kStartMinimumDepth = 16;
constexpr int32_t kStartMaximumDepth = 8;

}  // namespace

int32_t KvApiToGentlParamModel::UpdateKvApiParamByPixelFormatSettable() {
  if (rescan_pixel_formats == 0) return KV_OK;
  output_bit_depth.minimum = kStartMinimumDepth;
  output_bit_depth.maximum = kStartMaximumDepth;
  output_bit_packing.maximum = 0;
  bool any_format = false;
  bool grouped_packing = false;
  bool pfnc_packing = false;

  const uint32_t count = GetFormatsCount();
  for (uint32_t row = 0; row < count; ++row) {
    uint32_t format = 0;
    const int32_t result = GetFormatForID(row, &format);
    if (result != KVPR_OK) {
      return KvModelInitFail(result, "UpdateKvApiParamByPixelFormatSettable", kFormatIdLine);
    }
    if (gentl_.SetReg(FGenTL_FID_PixelFormat_Settable, format) != KV_OK) continue;
    // The scan walks the pixel-format table itself: every format it gives
    // has a row, so the description cannot be refused.
    pixel_format_info_t info{};
    (void)ImageBuffer::GetPixelInfoFromFormat(format, &info);
    const int32_t bits = info.data_bits;
    any_format = true;
    if (bits < output_bit_depth.minimum) output_bit_depth.minimum = bits;
    if (bits > output_bit_depth.maximum) output_bit_depth.maximum = bits;
    if (info.packed != 0) {
      output_bit_packing.maximum = 1;
      // PFNC formats pack from the least significant bit; the others pack
      // in groups.
      if (info.lsb_packing != 0) {
        pfnc_packing = true;
      } else {
        grouped_packing = true;
      }
    }
  }

  if (!any_format) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::InitializeParameters Error: Camera does not "
           "report any known format - see GetKnownFormatForId\n");
    return KV_NOT_SUPPORTED;
  }
  if (grouped_packing && pfnc_packing) {
    output_bit_packing_type = {1, 0, 1, output_bit_packing_type.increment};
  } else if (grouped_packing) {
    output_bit_packing_type = {0, 0, 0, output_bit_packing_type.increment};
  } else if (pfnc_packing) {
    output_bit_packing_type = {1, 1, 1, output_bit_packing_type.increment};
  }
  return KV_OK;
}

// ---- per-model tables ----

namespace {

// Each shipped list ends with a sentinel row that is not counted, so that a
// list without rows still is an array.
constexpr KvModelGroupRow kShippedGroups[] = {
#define KV_MODEL_GROUP(model_id, group) {model_id, group},
#include "API/kvFAPI/camera_model/KvApiToGentlParamInitialize_models.def"
#undef KV_MODEL_GROUP
    {-1, kKvModelGroupDefault}};
constexpr int32_t kShippedLineModeModels[] = {
#define KV_LINE_MODE_MODEL(model_id) model_id,
#include "API/kvFAPI/camera_model/KvApiToGentlParamInitialize_models.def"
#undef KV_LINE_MODE_MODEL
    -1};
constexpr int32_t kShippedSkipFramesModels[] = {
#define KV_SKIP_FRAMES_MODEL(model_id) model_id,
#include "API/kvFAPI/camera_model/KvApiToGentlParamInitialize_models.def"
#undef KV_SKIP_FRAMES_MODEL
    -1};
constexpr KvNamePatternRow kShippedNamePatterns[] = {
#define KV_NAME_PATTERN(row, pattern) {row, pattern},
#include "API/kvFAPI/camera_model/KvApiToGentlParamInitialize_models.def"
#undef KV_NAME_PATTERN
    {-1, nullptr}};
constexpr KvNameOffsetRow kShippedNameOffsets[] = {
#define KV_NAME_OFFSET(row, input, start, end, readout) {row, input, {start, end, readout}},
#include "API/kvFAPI/camera_model/KvApiToGentlParamInitialize_models.def"
#undef KV_NAME_OFFSET
    {-1, 0, {-1, -1, -1}}};

template <typename T, size_t N>
[[nodiscard]] constexpr size_t RowsBeforeSentinel(const T (&)[N]) {
  return N - 1;
}

const KvInitializeModelTables kShippedTables = {
    kShippedGroups,         RowsBeforeSentinel(kShippedGroups),
    kShippedLineModeModels, RowsBeforeSentinel(kShippedLineModeModels),
    kShippedSkipFramesModels, RowsBeforeSentinel(kShippedSkipFramesModels),
    kShippedNamePatterns,   RowsBeforeSentinel(kShippedNamePatterns),
    kShippedNameOffsets,    RowsBeforeSentinel(kShippedNameOffsets)};

std::atomic<const KvInitializeModelTables*> g_model_tables{nullptr};

const KvInitializeModelTables& ModelTables() {
  const KvInitializeModelTables* installed = g_model_tables.load();
  return installed != nullptr ? *installed : kShippedTables;
}

[[nodiscard]] bool ListHas(const int32_t* models, size_t count, int32_t model_id) {
  for (size_t i = 0; i < count; ++i) {
    if (models[i] == model_id) return true;
  }
  return false;
}

}  // namespace

const KvInitializeModelTables& KvInitialize_ShippedModelTables() { return kShippedTables; }

const KvInitializeModelTables* KvInitialize_SetModelTables(
    const KvInitializeModelTables* tables) {
  return g_model_tables.exchange(tables);
}

KvModelGroup KvInitialize_ModelGroup(int32_t device_model_id) {
  const KvInitializeModelTables& tables = ModelTables();
  for (size_t i = 0; i < tables.group_count; ++i) {
    if (tables.groups[i].device_model_id == device_model_id) return tables.groups[i].group;
  }
  return kKvModelGroupDefault;
}

bool KvApiToGentlParamModel::MatchModelName(const char* pattern) const {
  const std::regex expression(pattern, std::regex::ECMAScript);
  return std::regex_match(device_name_text, expression);
}

// ---- the initialisation ----

namespace {

using Model = KvApiToGentlParamModel;

constexpr const char* kInit = "InitializeParameters";

// Failure lines of the steps.
constexpr int kPixelFormatScanLine = 122;
constexpr int kPixelFormatReadLine = 125;
constexpr int kBidirectionalLineModeLine = 192;
constexpr int kLineModeLine = 224;
constexpr int kWidthMinLine = 255;
constexpr int kWidthMaxLine = 256;
constexpr int kWidthIncLine = 257;
constexpr int kHeightMinLine = 259;
constexpr int kHeightMaxLine = 260;
constexpr int kHeightIncLine = 261;
constexpr int kOffsetXMaxLine = 263;
constexpr int kOffsetXIncLine = 264;
constexpr int kOffsetYMaxLine = 265;
constexpr int kOffsetYIncLine = 266;
constexpr int kExposureMinLine = 306;
constexpr int kExposureMaxLine = 307;
constexpr int kGainMinLine = 309;
constexpr int kGainMaxLine = 310;
constexpr int kBurstMaxLine = 313;
constexpr int kBurstMinLine = 314;
constexpr int kShutterModeLine = 338;
constexpr int kSensorDepthMinLine = 348;
constexpr int kSensorDepthMaxLine = 349;
constexpr int kImageDataFormatLine = 582;
constexpr int kBandwidthLimitMaxLine = 643;
constexpr int kBandwidthLimitModeLine = 650;

constexpr int32_t kSensorFeatureSelectorAtOpen = 3;
constexpr uint32_t kProcThreadsMax = 8;
constexpr int32_t kImageDataDepthAtOpen = 8;
constexpr int32_t kBayerPattern = 2;  // KV_BIN_BAYER, KV_DEC_BAYER
constexpr int32_t kMonoPattern = 1;   // KV_BIN_MONO, KV_DEC_MONO
constexpr int32_t kBayerSensorModels[] = {40, 45, 49};
constexpr int32_t kGentlLineIndexCount = 20;
constexpr uint32_t kLineFormatBidirectional = 1;
constexpr uint32_t kLineFormatLed = 2;
constexpr uint32_t kLineFormatUnsupported = 4;
constexpr uint32_t kLineModeOutput = 1;
constexpr int32_t kRegionIncrement = 2;
constexpr float kGainIncrement = 0.1f;
constexpr uint32_t kFeatureMinOffset = 4;
constexpr uint32_t kFeatureMaxOffset = 8;
constexpr int32_t kShutterModeUnsupported = 119;
constexpr int32_t kSensorDepthFallback = 10;
constexpr int32_t kExtFeatureSelectorAtOpen = 10;
constexpr int32_t kLimitedExposureLimit = 1000;
constexpr uint32_t kTestPatternForBandwidth = 11;
constexpr int32_t kSkipFramesCount = 2;
constexpr uint64_t kDeviceVersionLength = 100;
constexpr int32_t kDownsamplingLargest = 15;
constexpr float kBandwidthSafeShare = 0.8f;
constexpr uint32_t kBitsPerByte = 8;

// Buffer size (bytes) and queue images of a group, and its other settings.
struct GroupSettings {
  int32_t buffer_size;
  int32_t queue_images;
};

constexpr int32_t k128MiB = 0x08000000;
constexpr int32_t k256MiB = 0x10000000;
constexpr int32_t k512MiB = 0x20000000;
constexpr int32_t k1GiB = 0x40000000;
constexpr int32_t k1_5GiB = 0x60000000;
constexpr int32_t kQueueImages = 3;

GroupSettings BufferSettings(KvModelGroup group) {
  switch (group) {
    case kKvModelGroupCooledMultiSlope1:
    case kKvModelGroupCooledMultiSlope2:
    case kKvModelGroupCooledMultiSlope3:
    case kKvModelGroup256MiB:
      return {k256MiB, kQueueImages};
    case kKvModelGroupLargeBuffer:
      return {k1_5GiB, kQueueImages};
    case kKvModelGroupLimitedExposure:
      return {k128MiB, 24};
    case kKvModelGroupThreeChannel:
      return {k256MiB, 33};
    case kKvModelGroup1GiB:
      return {k1GiB, kQueueImages};
    default:
      return {k512MiB, kQueueImages};
  }
}

constexpr int32_t kRaw16 = 6;    // KV_RAW16
constexpr int32_t kRaw8x3 = 17;  // KV_RAW8X3
constexpr int32_t kExtFeatureSelectorProcessingHeavy = 7;
constexpr int32_t kTransportIncrement = 1024;

template <typename T>
void SetAll(KvParamRecord<T>& record, T value) {
  record.value = value;
  record.minimum = value;
  record.maximum = value;
}

[[nodiscard]] int32_t ReadFloat(Model* model, uint32_t address, float* output) {
  uint64_t size = sizeof(float);
  return model->gentl_.GetReg(address, output, &size);
}

// One GenTL line into the table by its line mode: mode 1 an output, any
// other an input.
void AddLineByMode(Model* model, uint32_t mode, int32_t index, int32_t* outputs,
                   int32_t* inputs) {
  if (mode == kLineModeOutput) {
    model->digital_lines.AddLine(kGenTlLineOutput, (*outputs)++, index);
  } else {
    model->digital_lines.AddLine(kGenTlLineInput, (*inputs)++, index);
  }
}

[[nodiscard]] int32_t MapDigitalLines(Model* model, bool line_mode_model) {
  int32_t outputs = 1;
  int32_t inputs = 1;
  int32_t leds = 1;
  for (int32_t index = 0; index < kGentlLineIndexCount; ++index) {
    if (model->gentl_.SetReg(FGenTL_FID_LineSelector_Settable, index) != KV_OK) continue;
    if (model->gentl_.SetReg(FGenTL_FID_LineSelector, index) != KV_OK) break;
    uint32_t format = 0;
    if (model->gentl_.GetReg(FGenTL_FID_LineFormat, &format) != KV_OK) {
      KV_LOG(KV_DL_WARNING,
             "KvApiToGentlParamModel::InitializeParameters - Warning: Camera does not support "
             "LineFormat feature. Digital IO will not be mapped\n");
      break;
    }
    if (format >= kLineFormatUnsupported) {
      KV_LOG(KV_DL_WARNING, "KvApiToGentlParamModel::InitializeParameters - unsupported LineFormat:%d\n",
             static_cast<int32_t>(format));
      continue;
    }
    if (format == kLineFormatBidirectional && line_mode_model) {
      uint32_t mode = 0;
      const int32_t result = model->gentl_.GetReg(FGenTL_FID_LineMode, &mode);
      if (result != KV_OK) return KvModelInitFail(result, kInit, kBidirectionalLineModeLine);
      const bool both_modes =
          model->gentl_.SetReg(FGenTL_FID_LineMode_Settable, 0u) == KV_OK &&
          model->gentl_.SetReg(FGenTL_FID_LineMode_Settable, 1u) == KV_OK;
      if (both_modes) {
        model->digital_lines.AddLine(kGenTlLineInputOutput, std::max(outputs, inputs), index);
        ++outputs;
        ++inputs;
      } else {
        AddLineByMode(model, mode, index, &outputs, &inputs);
      }
    } else if (format == kLineFormatBidirectional) {
      model->digital_lines.AddLine(kGenTlLineOutput, outputs++, index);
      model->digital_lines.AddLine(kGenTlLineInput, inputs++, index);
    } else if (format == kLineFormatLed) {
      model->digital_lines.AddLine(kGenTlLineLed, leds++, index);
    } else {
      uint32_t mode = 0;
      const int32_t result = model->gentl_.GetReg(FGenTL_FID_LineMode, &mode);
      if (result != KV_OK) return KvModelInitFail(result, kInit, kLineModeLine);
      AddLineByMode(model, mode, index, &outputs, &inputs);
    }
  }
  KV_LOG(KV_DL_TRACE,
         "KvApiToGentlParamModel::InitializeParameters - Mapping digital lines sampling offsets\n");
  return KV_OK;
}

void MapSamplingOffsets(Model* model) {
  const KvInitializeModelTables& tables = ModelTables();
  for (size_t p = 0; p < tables.name_pattern_count; ++p) {
    const KvNamePatternRow& pattern = tables.name_patterns[p];
    if (!model->MatchModelName(pattern.pattern)) continue;
    for (size_t o = 0; o < tables.name_offset_count; ++o) {
      const KvNameOffsetRow& offset = tables.name_offsets[o];
      if (offset.pattern_row != pattern.row) continue;
      int32_t gentl_line_id = 0;
      if (model->digital_lines.GetGenTlIdFromKvApiId(kGenTlLineInput, offset.input,
                                                     &gentl_line_id) != KV_OK) {
        continue;
      }
      for (int32_t point = 0; point < static_cast<int32_t>(kGenTlSamplingPointCount); ++point) {
        if (offset.bit_positions[point] < 0) continue;
        model->digital_lines.SetLineSampling(gentl_line_id, offset.bit_positions[point], point);
      }
    }
    return;
  }
  KV_LOG(KV_DL_WARNING,
         "KvApiToGentlParamModel::InitializeParameters - Warning: Digital lines have no sampling "
         "offsets defined\n");
}

// A record field from an int32 getter; the failure line on error.
[[nodiscard]] int32_t ReadRange(Model* model, int32_t (Model::*getter)(int32_t*), int32_t* field, int line) {
  int32_t value = 0;
  const int32_t result = (model->*getter)(&value);
  if (result != KV_OK) return KvModelInitFail(result, kInit, line);
  *field = value;
  return KV_OK;
}

[[nodiscard]] int32_t ReadImageRanges(Model* model) {
  int32_t result = ReadRange(model, &Model::GetWidth_Min, &model->width.minimum, kWidthMinLine);
  if (result == KV_OK) {
    result = ReadRange(model, &Model::GetWidth_Max, &model->width.maximum, kWidthMaxLine);
  }
  if (result == KV_OK) {
    result = ReadRange(model, &Model::GetWidth_Inc, &model->width.increment, kWidthIncLine);
  }
  if (result != KV_OK) return result;
  model->width.value = model->width.maximum;

  result = ReadRange(model, &Model::GetHeight_Min, &model->height.minimum, kHeightMinLine);
  if (result == KV_OK) {
    result = ReadRange(model, &Model::GetHeight_Max, &model->height.maximum, kHeightMaxLine);
  }
  if (result == KV_OK) {
    result = ReadRange(model, &Model::GetHeight_Inc, &model->height.increment, kHeightIncLine);
  }
  if (result != KV_OK) return result;
  model->height.value = model->height.maximum;

  result = ReadRange(model, &Model::GetOffsetX_Max, &model->offsetX.maximum, kOffsetXMaxLine);
  if (result == KV_OK) {
    result = ReadRange(model, &Model::GetOffsetX_Inc, &model->offsetX.increment, kOffsetXIncLine);
  }
  if (result == KV_OK) {
    result = ReadRange(model, &Model::GetOffsetY_Max, &model->offsetY.maximum, kOffsetYMaxLine);
  }
  if (result == KV_OK) {
    result = ReadRange(model, &Model::GetOffsetY_Inc, &model->offsetY.increment, kOffsetYIncLine);
  }
  return result;
}

void ReadExposureAndGainRanges(Model* model, int32_t* failure) {
  *failure = KV_OK;
  if (model->online == 0) {
    model->gain.increment = kGainIncrement;
    return;
  }
  float value = 0.0f;
  int32_t result = ReadFloat(model, FGenTL_FID_ExposureTime + kFeatureMinOffset, &value);
  if (result != KV_OK) {
    *failure = KvModelInitFail(result, kInit, kExposureMinLine);
    return;
  }
  model->exposure.minimum = value;
  result = ReadFloat(model, FGenTL_FID_ExposureTime + kFeatureMaxOffset, &value);
  if (result != KV_OK) {
    *failure = KvModelInitFail(result, kInit, kExposureMaxLine);
    return;
  }
  model->exposure.maximum = value;
  result = ReadFloat(model, FGenTL_FID_Gain + kFeatureMinOffset, &value);
  // The gain and burst ranges are optional: a failed read keeps the
  // model's own range and is only logged.
  if (result == KV_OK) {
    model->gain.minimum = value;
  } else {
    (void)KvModelInitFail(result, kInit, kGainMinLine);
  }
  result = ReadFloat(model, FGenTL_FID_Gain + kFeatureMaxOffset, &value);
  if (result == KV_OK) {
    model->gain.maximum = value;
  } else {
    (void)KvModelInitFail(result, kInit, kGainMaxLine);
  }
  model->gain.increment = kGainIncrement;
  int32_t burst = 0;
  result = model->gentl_.GetReg(FGenTL_FID_AcquisitionBurstFrameCount + kFeatureMaxOffset, &burst);
  if (result == KV_OK) {
    model->acq_frame_burst_count.maximum = burst;
  } else {
    (void)KvModelInitFail(result, kInit, kBurstMaxLine);
  }
  result = model->gentl_.GetReg(FGenTL_FID_AcquisitionBurstFrameCount + kFeatureMinOffset, &burst);
  if (result == KV_OK) {
    model->acq_frame_burst_count.minimum = burst;
  } else {
    (void)KvModelInitFail(result, kInit, kBurstMinLine);
  }
}

// The settings of a model group besides the buffer and queue sizes; a
// failing multi-slope read answers its code.
[[nodiscard]] int32_t ApplyGroupSettings(Model* model, KvModelGroup group) {
  switch (group) {
    case kKvModelGroupRaw16:
      model->imgdataformat.value = kRaw16;
      return KV_OK;
    case kKvModelGroupProcessingHeavy:
      model->rescan_pixel_formats = 1;
      model->binning_selector.value = 1;
      model->iscooled = {1, 1, 1, 1};
      model->imgdataformat.value = kRaw16;
      model->ext_feature_selector.value = kExtFeatureSelectorProcessingHeavy;
      SetAll(model->auto_bandwidth_calculation, 0);
      return KV_OK;
    case kKvModelGroupCooledMultiSlope1:
    case kKvModelGroupCooledMultiSlope2:
    case kKvModelGroupCooledMultiSlope3: {
      if (group == kKvModelGroupCooledMultiSlope1) model->shutter_type.value = 1;
      if (group != kKvModelGroupCooledMultiSlope3) {
        // The cached multi-slope mode follows the camera's.
        const int32_t result = model->GetHDR(&model->hdr.value);
        if (result != KV_OK) return result;
        model->hdr.maximum = 1;
      }
      model->rescan_pixel_formats = 1;
      model->acq_transport_buffer_size.increment = kTransportIncrement;
      model->imgdataformat.value = kRaw16;
      model->binning_selector.value = 1;
      model->iscooled = {1, 1, 1, 1};
      model->cooling = {0, 0, 1, 1};
      model->auto_bandwidth_calculation.value = 1;
      model->auto_bandwidth_calculation.minimum = 0;
      model->auto_bandwidth_calculation.maximum = 1;
      float temperature = 0.0f;
      if (model->GetTargetTemperature(&temperature) == KV_OK) {
        model->target_temp.value = temperature;
      }
      if (model->GetTargetTemperature_Min(&temperature) == KV_OK) {
        model->target_temp.minimum = temperature;
      }
      if (model->GetTargetTemperature_Max(&temperature) == KV_OK) {
        model->target_temp.maximum = temperature;
      }
      return KV_OK;
    }
    case kKvModelGroupPriority:
      model->exp_priority.minimum = 1.0f;
      return KV_OK;
    case kKvModelGroupRescan:
      model->rescan_pixel_formats = 1;
      return KV_OK;
    case kKvModelGroupLimitedExposure:
      model->ae_max_limit.value = kLimitedExposureLimit;
      model->ae_max_limit.maximum = kLimitedExposureLimit;
      if (model->ae_max_limit.minimum <= kLimitedExposureLimit) {
        Model::PushToProcessors(model, "AE_max_limit", kLimitedExposureLimit);
        model->ae_max_limit.value = kLimitedExposureLimit;
      } else {
        KV_LOG(KV_DL_ERROR, "kvSetParam Error: parameter ae_max_limit value %d is out of range (%d:%d)\n",
               kLimitedExposureLimit, model->ae_max_limit.minimum, kLimitedExposureLimit);
      }
      return KV_OK;
    case kKvModelGroupThreeChannel:
      model->imgdataformat.value = kRaw8x3;
      return KV_OK;
    default:
      return KV_OK;
  }
}

void MeasureBandwidth(Model* model, int32_t* failure) {
  *failure = KV_OK;
  KV_LOG(KV_DL_TRACE, "KvApiToGentlParamModel Auto bandwidth calculation started\n");
  uint32_t measured = 0;
  if (model->GetBandwidthAvailable(&measured) != KV_OK) {
    KV_LOG(KV_DL_ERROR, "KvApiToGentlParamModel Auto bandwidth calculation Error: finished unexpectedly\n");
    return;
  }
  uint32_t maximum = 0;
  const int32_t result = model->GetBandwidthLimit_Max(&maximum);
  if (result != KV_OK) {
    *failure = KvModelInitFail(result, kInit, kBandwidthLimitMaxLine);
    return;
  }
  uint32_t limit = static_cast<uint32_t>(static_cast<float>(measured) * kBandwidthSafeShare);
  if (maximum < limit) {
    KV_LOG(KV_DL_WARNING, "KvApiToGentlParamModel Warning: Auto bandwidth measurement limited by max_bandwidth %dMBps\n",
           static_cast<int32_t>(maximum / kBitsPerByte));
    limit = maximum;
  }
  KV_LOG(KV_DL_WARNING,
         "KvApiToGentlParamModel Auto bandwidth measurement finished (%dMBps). Safe limit set to: %dMBps\n",
         static_cast<int32_t>(measured / kBitsPerByte), static_cast<int32_t>(limit / kBitsPerByte));
  // A limit the camera refuses is not switched on: the link would run at
  // whatever limit it had. Like a measurement that ends early, it is logged
  // and the open goes on.
  const int32_t limit_result = model->SetBandwidthLimit(static_cast<int32_t>(limit));
  if (limit_result != KV_OK) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel Auto bandwidth calculation Error: the limit was refused\n");
    return;
  }
  if (model->online == 0) return;
  const int32_t mode_result = model->gentl_.SetReg(FGenTL_FID_DeviceLinkThroughputLimitMode, 1u);
  if (mode_result != KV_OK) {
    // Only the message: the mode stays off and the open goes on.
    (void)KvModelHeaderFail(mode_result, "SetBandwidthLimitMode", kBandwidthLimitModeLine);
  } else {
    model->limit_bandwidth_mode.value = 1;
  }
}

}  // namespace

int32_t KvApiToGentlParamModel::InitializeParameters() {
  const KvInitializeModelTables& tables = ModelTables();
  const int32_t model_id = device_model_id.value;
  const uint32_t model_id_unsigned = static_cast<uint32_t>(model_id);

  // 1. Starting values.
  std::memset(gpi_mode_by_input, 0, sizeof(gpi_mode_by_input));
  sensor_feature_selector.value = kSensorFeatureSelectorAtOpen;
  proc_num_threads.maximum = static_cast<int32_t>(kProcThreadsMax);
  proc_num_threads.value = static_cast<int32_t>(
      std::min(static_cast<uint32_t>(proc_num_threads.value), kProcThreadsMax));
  acq_buffer_size.increment = 1;
  SetAll(image_data_bit_depth, kImageDataDepthAtOpen);

  // 2. The pixel formats the camera accepts.
  rescan_pixel_formats = 1;
  int32_t result = UpdateKvApiParamByPixelFormatSettable();
  if (result != KV_OK) return KvModelInitFail(result, kInit, kPixelFormatScanLine);
  rescan_pixel_formats = 0;

  // 3. The current pixel format.
  uint32_t format = 0;
  result = gentl_.GetReg(FGenTL_FID_PixelFormat, &format);
  if (result != KV_OK) return KvModelInitFail(result, kInit, kPixelFormatReadLine);
  // A format the table does not know has no depth: the model cannot
  // describe the camera's output.
  pixel_format_info_t info{};
  result = ImageBuffer::GetPixelInfoFromFormat(format, &info);
  if (result != KVPR_OK) return KvModelInitFail(result, kInit, kPixelFormatReadLine);
  output_bit_depth.value = info.data_bits;
  output_bit_packing.value = info.packed;
  if (info.packed != 0) output_bit_packing_type.value = info.lsb_packing != 0 ? 1 : 0;
  SetAll(iscooled, 0);
  SetAll(cooling, 0);

  // 4. Binning and decimation patterns.
  const bool bayer_sensor = std::find(std::begin(kBayerSensorModels), std::end(kBayerSensorModels),
                                      sensor_model_id.value) != std::end(kBayerSensorModels);
  const int32_t pattern = (bayer_sensor || info.cfa_type != KV_PF_CFA_NONE) ? kBayerPattern : kMonoPattern;
  binning_vertical_pattern.value = pattern;
  binning_horizontal_pattern.value = pattern;
  decimation_vertical_pattern.value = pattern;
  decimation_horizontal_pattern.value = pattern;

  // 5. to 7. Digital lines and their sampling offsets.
  result = MapDigitalLines(this, ListHas(tables.line_mode_models, tables.line_mode_count, model_id));
  if (result != KV_OK) return result;
  MapSamplingOffsets(this);
  gpi_selector.maximum = digital_lines.GetLineCount(kGenTlLineInput);
  gpo_selector.maximum = digital_lines.GetLineCount(kGenTlLineOutput);

  // 8. Image size ranges.
  result = ReadImageRanges(this);
  if (result != KV_OK) return result;

  // 9. Binning and decimation selectors.
  for (int32_t selector = 0; selector <= 2; ++selector) {
    if (IsSettable_BinningSelector(selector) == KV_OK || selector == 2) {
      binning_selector.value = selector;
      break;
    }
  }
  for (int32_t selector = 0; selector <= 2; ++selector) {
    if (IsSettable_DecimationSelector(selector) == KV_OK || selector == 2) {
      decimation_selector.value = selector;
      break;
    }
  }

  // 10. White-balance region.
  wb_roi_offset_x.minimum = 0;
  wb_roi_offset_x.maximum = width.maximum;
  wb_roi_width.maximum = width.maximum;
  wb_roi_offset_y.minimum = 0;
  wb_roi_offset_y.maximum = height.maximum;
  wb_roi_height.maximum = height.maximum;
  wb_roi_width.minimum = 0;
  wb_roi_height.minimum = 0;
  wb_roi_offset_x.increment = kRegionIncrement;
  wb_roi_offset_y.increment = kRegionIncrement;
  wb_roi_width.increment = kRegionIncrement;
  wb_roi_height.increment = kRegionIncrement;
  SetAll(hdr, 0);

  // 11. Exposure, gain and burst ranges.
  ReadExposureAndGainRanges(this, &result);
  if (result != KV_OK) return result;

  // 12. Auto exposure and gain of the model.
  if (kv3API_IsParamSupported(model_id_unsigned, "aeag", 1) != 0) aeag.maximum = 0;

  // 13. Limits from the ranges.
  ae_max_limit.minimum = static_cast<int32_t>(ExposureLimitOf(exposure.minimum));
  ae_max_limit.maximum = static_cast<int32_t>(ExposureLimitOf(exposure.maximum));
  // The auto-exposure ceiling lies inside the exposure range it limits: a
  // default beyond the camera's range would read back a value its own
  // setter refuses.
  if (ae_max_limit.minimum <= ae_max_limit.maximum) {
    const int32_t ceiling =
        std::clamp(ae_max_limit.value, ae_max_limit.minimum, ae_max_limit.maximum);
    if (ceiling != ae_max_limit.value) {
      PushToProcessors(this, "AE_max_limit", ceiling);
      ae_max_limit.value = ceiling;
    }
  }
  ag_max_limit.value = gain.maximum;
  ag_max_limit.maximum = gain.maximum;
  if (exp_priority.minimum <= 1.0f && 1.0f <= exp_priority.maximum) {
    PushToProcessors(this, "Exposure_priority", 1.0);
    exp_priority.value = 1.0f;
  } else {
    KV_LOG(KV_DL_ERROR, "kvSetParam Error: parameter exp_priority value %.2f is out of range (%.2f:%.2f)\n",
           1.0, static_cast<double>(exp_priority.minimum), static_cast<double>(exp_priority.maximum));
  }

  // 14. Auto exposure and gain region; the shutter type.
  aeag_roi_offset_x.increment = kRegionIncrement;
  aeag_roi_offset_y.increment = kRegionIncrement;
  aeag_roi_width.increment = kRegionIncrement;
  aeag_roi_height.increment = kRegionIncrement;
  aeag_roi_width.value = width.maximum;
  aeag_roi_width.maximum = width.maximum;
  aeag_roi_height.value = height.maximum;
  aeag_roi_height.maximum = height.maximum;
  aeag_roi_offset_x.maximum = offsetX.maximum;
  aeag_roi_offset_y.maximum = offsetY.maximum;
  if (online != 0) {
    int32_t shutter = 0;
    result = gentl_.GetReg(FGenTL_FID_SensorShutterMode, &shutter);
    if (result == KV_OK) {
      shutter_type.value = shutter;
    } else if (result != kShutterModeUnsupported) {
      // Only the message: the shutter type keeps the model's value.
      (void)KvModelInitFail(result, kInit, kShutterModeLine);
    }
  }

  // 15. Sensor bit depth.
  int32_t sensor_depth = 0;
  if (GetSensorDataBitDepth(&sensor_depth) != KV_OK) {
    SetAll(sensor_bit_depth, kSensorDepthFallback);
  } else {
    sensor_bit_depth.value = sensor_depth;
    uint32_t limit = 0;
    result = GetSensorDataBitDepth_Min(&limit);
    if (result != KV_OK) return KvModelInitFail(result, kInit, kSensorDepthMinLine);
    sensor_bit_depth.minimum = static_cast<int32_t>(limit);
    result = GetSensorDataBitDepth_Max(&limit);
    if (result != KV_OK) return KvModelInitFail(result, kInit, kSensorDepthMaxLine);
    sensor_bit_depth.maximum = static_cast<int32_t>(limit);
    // The increment is the model's own record.
  }

  // 16. LEDs and taps.
  led_selector.maximum = digital_lines.GetLineCount(kGenTlLineLed);
  sensor_taps.maximum = 1;

  // 17. Debounce maxima, read without messages of this thread.
  {
    KvLogQuietScope quiet;
    int32_t debounce = 0;
    // The getters store the maxima in their records; a camera without
    // debounce fails the read and keeps the model's maxima.
    (void)GetGPIDebounceFallingEdge_Max(&debounce);
    (void)GetGPIDebounceRisingEdge_Max(&debounce);
  }

  // 18.
  ext_feature_selector.value = kExtFeatureSelectorAtOpen;

  // 19. The USB3 Vision settings or the model group.
  GroupSettings buffers{};
  if (is_u3v_device != 0) {
    buffers = {k256MiB, kQueueImages};
    acq_transport_buffer_size.increment = kTransportIncrement;
    if (gentl_.SetReg(FGenTL_FID_TestPattern_Settable, kTestPatternForBandwidth) != KV_OK) {
      SetAll(auto_bandwidth_calculation, 0);
    }
  } else {
    const KvModelGroup group = KvInitialize_ModelGroup(model_id);
    buffers = BufferSettings(group);
    result = ApplyGroupSettings(this, group);
    if (result != KV_OK) return result;
  }

  // 20. Acquisition buffers and the image data depth range.
  // Starting sizes: a size the setter refuses (logged by it) keeps the
  // model's own, which the queue size check holds in range again at every
  // acquisition start. A queue maximum that cannot be read gives no count
  // to set.
  (void)SetAcquisitionBufferSizeBytes(std::max(buffers.buffer_size, acq_buffer_size.minimum));
  int32_t queue_maximum = 0;
  if (GetAcquisitionQueueImagesCount_Max(&queue_maximum) == KV_OK) {
    (void)SetAcquisitionQueueImagesCount(std::min(queue_maximum, buffers.queue_images));
  }
  // It only rewrites the range record and answers KV_OK always.
  (void)UpdateImageDataBitDepthRange(imgdataformat.value);

  // 21.
  if (ListHas(tables.skip_frames_models, tables.skip_frames_count, model_id)) {
    aeag_skip_frames_count.value = kSkipFramesCount;
  }

  // 22. No acquisition runs on the camera. Best effort: nothing of this
  // process streams yet, and a camera that refuses the stop is left as it is.
  (void)gentl_.SetReg(FGenTL_FID_AcquisitionStop, 1u);

  // 23. Hardware revision.
  char version[kDeviceVersionLength + 1] = {};
  // Only shown: a failed read leaves the zeroed text, an empty revision.
  (void)gentl_.GetReg(FGenTL_FID_DeviceVersion, version, kDeviceVersionLength);
  version[kDeviceVersionLength] = '\0';
  KvModelSetText(hw_revision_text, version);

  // 24. The output format, with the transport format and the chain for it.
  result = SetImageDataFormatF(imgdataformat.value, true);
  if (result != KV_OK) return KvModelInitFail(result, kInit, kImageDataFormatLine);
  // Every stage of the new chain learns where binning and decimation are
  // done, as a selector set tells it: the host's resizer bins and decimates
  // only while its selector is the host's, so without this a host-side
  // downsampling would answer 0 and leave the image as it was.
  if (processors_chain != nullptr) {
    result = processors_chain->SetProcessorsParam("BinningSelector",
                                                  static_cast<double>(binning_selector.value));
    if (result != KVPR_OK) return KvModelInitFail(result, kInit, kImageDataFormatLine);
    result = processors_chain->SetProcessorsParam("DecimationSelector",
                                                  static_cast<double>(decimation_selector.value));
    if (result != KVPR_OK) return KvModelInitFail(result, kInit, kImageDataFormatLine);
  }

  // 25. Downsampling ranges of the model.
  for (int32_t factor = 1; factor <= kDownsamplingLargest; ++factor) {
    if (kv3API_IsParamSupported(model_id_unsigned, "downsampling", factor) == 0) {
      downsampling.maximum = factor;
    }
  }
  const bool type0 = kv3API_IsParamSupported(model_id_unsigned, "downsampling_type", 0) == 0;
  const bool type1 = kv3API_IsParamSupported(model_id_unsigned, "downsampling_type", 1) == 0;
  if (!type0 && type1) {
    SetAll(downsampling_type, 1);
  } else if (type0 && type1) {
    downsampling_type.value = 0;
    downsampling_type.minimum = 0;
    downsampling_type.maximum = 1;
  }

  // 26. Automatic bandwidth limit.
  if (auto_bandwidth_calculation.value != 0) {
    MeasureBandwidth(this, &result);
    if (result != KV_OK) return result;
  }

  // 27. Sensor-defect lists: in-camera, user list 0, factory.
  const bool in_camera_loaded = LoadSensorDefectFile(2, 302, false, true, false) == KV_OK;
  const bool user_loaded = LoadSensorDefectFile(1, 2005, false, !in_camera_loaded, false) == KV_OK;
  // The factory list is optional like the others: a camera without it
  // corrects with what is loaded, and the loader logs why.
  (void)LoadSensorDefectFile(0, 2002, user_loaded, false, true);

  return KV_OK;
}
