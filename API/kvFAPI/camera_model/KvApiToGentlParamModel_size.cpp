// Image size and offsets of the parameter model: the camera works in sensor
// units, the caller sees the image after host-side resizing.
#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

namespace {

// Register layout of a size feature: value, then minimum, maximum and
// increment.
constexpr uint32_t kMinimumOffset = 0x4;
constexpr uint32_t kMaximumOffset = 0x8;
constexpr uint32_t kIncrementOffset = 0xC;

// Image data formats that the host processes (kvAPI KV_MONO8 to
// KV_RGB_PLANAR and KV_RGB48 to KV_RGB16_PLANAR); of them KV_MONO8 and
// KV_MONO16 are demosaiced only when the sensor has a colour filter.
[[nodiscard]] bool IsHostProcessedFormat(int32_t format) {
  return (format >= 0 && format <= 4) || (format >= 8 && format <= 10);
}
[[nodiscard]] bool IsMonoFormat(int32_t format) { return format == 0 || format == 1; }

// Source lines the failure messages quote, per operation.
struct SizeAxis {
  uint32_t feature;
  int32_t (KvApiToGentlParamModel::*factor)(uint32_t*);
  KvParamRecord<int32_t> KvApiToGentlParamModel::*record;
  uint32_t ImageProcessor::*demosaic_minimum;
  const char* value_name;
  const char* max_name;
  const char* min_name;
  const char* inc_name;
  const char* set_name;
  int value_read_line;
  int value_factor_line;
  int max_read_line;
  int max_factor_line;
  int min_color_line;
  int min_demosaic_read_line;
  int min_read_line;
  int min_factor_line;
  int inc_read_line;
  int set_color_line;
  int set_factor_line;
  int set_write_line;
};

constexpr SizeAxis kWidthAxis = {
    FGenTL_FID_Width, &KvApiToGentlParamModel::GetHorizontalResizeFactor,
    &KvApiToGentlParamModel::width, &ImageProcessor::minimum_width,
    "GetWidth", "GetWidth_Max", "GetWidth_Min", "GetWidth_Inc", "SetWidth",
    1130, 1132, 1143, 1145, 1170, 1176, 1188, 1190, 1200, 1087, 1102, 1108};

constexpr SizeAxis kHeightAxis = {
    FGenTL_FID_Height, &KvApiToGentlParamModel::GetVerticalResizeFactor,
    &KvApiToGentlParamModel::height, &ImageProcessor::minimum_height,
    "GetHeight", "GetHeight_Max", "GetHeight_Min", "GetHeight_Inc", "SetHeight",
    1268, 1270, 1281, 1283, 1308, 1314, 1326, 1328, 1338, 1226, 1240, 1246};

// An offset axis: its feature, factor, record, the bad-pixel stage's
// parameter and the lines of its getters (read, factor, zero factor per
// form) and of its setter.
struct OffsetAxis {
  uint32_t feature;
  int32_t (KvApiToGentlParamModel::*factor)(uint32_t*);
  KvParamRecord<int32_t> KvApiToGentlParamModel::*record;
  const char* processor_parameter;
  bool zero_factor_fails;  // else a factor of 0 answers 0
  const char* value_name;
  const char* max_name;
  const char* min_name;
  const char* inc_name;
  const char* set_name;
  int value_lines[3];
  int max_lines[3];
  int min_lines[3];
  int inc_read_line;
  int set_factor_line;
  int set_write_line;
};

constexpr OffsetAxis kOffsetXAxis = {
    FGenTL_FID_OffsetX, &KvApiToGentlParamModel::GetHorizontalResizeFactor,
    &KvApiToGentlParamModel::offsetX, "OffsetX", true,
    "GetOffsetX", "GetOffsetX_Max", "GetOffsetX_Min", "GetOffsetX_Inc", "SetOffsetX",
    {1397, 1399, 1400}, {1411, 1413, 1414}, {1425, 1427, 1428}, 1438, 1351, 1357};

constexpr OffsetAxis kOffsetYAxis = {
    FGenTL_FID_OffsetY, &KvApiToGentlParamModel::GetVerticalResizeFactor,
    &KvApiToGentlParamModel::offsetY, "OffsetY", false,
    "GetOffsetY", "GetOffsetY_Max", "GetOffsetY_Min", "GetOffsetY_Inc", "SetOffsetY",
    {1497, 1499, 0}, {1510, 1512, 0}, {1523, 1525, 0}, 1535, 1451, 1457};

// The bad-pixel stage's command that rebuilds its current defect lists.
constexpr const char kUpdateCurrentBpls[] = "update_current_bpls\n";

// The cached field, replaced while online by the register at the feature's
// address plus offset.
[[nodiscard]] int32_t ReadCachedOrCamera(KvApiToGentlParamModel* model, int32_t cached,
                           uint32_t address, int32_t* output,
                           const char* operation, int line) {
  *output = cached;
  if (model->online == 0) return KV_OK;
  const int32_t result = model->gentl_.GetReg(address, output);
  if (result != KV_OK) return KvModelFail(result, operation, line);
  return KV_OK;
}

// Divides the output (unsigned) by the axis' resize factor; 0 for a factor
// of 0.
[[nodiscard]] int32_t DivideByFactor(KvApiToGentlParamModel* model,
                       int32_t (KvApiToGentlParamModel::*get_factor)(uint32_t*),
                       int32_t* output, const char* operation, int line) {
  uint32_t factor = 1;
  const int32_t result = (model->*get_factor)(&factor);
  if (result != KV_OK) return KvModelFail(result, operation, line);
  const uint32_t value = static_cast<uint32_t>(*output);
  *output = static_cast<int32_t>(factor == 0 ? 0u : value / factor);
  return KV_OK;
}

[[nodiscard]] int32_t GetSize(KvApiToGentlParamModel* model, const SizeAxis& axis,
                int32_t* output) {
  const int32_t result =
      ReadCachedOrCamera(model, (model->*axis.record).value, axis.feature,
                         output, axis.value_name, axis.value_read_line);
  if (result != KV_OK) return result;
  return DivideByFactor(model, axis.factor, output, axis.value_name,
                        axis.value_factor_line);
}

[[nodiscard]] int32_t GetSizeMax(KvApiToGentlParamModel* model, const SizeAxis& axis,
                   int32_t* output) {
  const int32_t result = ReadCachedOrCamera(
      model, (model->*axis.record).maximum, axis.feature + kMaximumOffset,
      output, axis.max_name, axis.max_read_line);
  if (result != KV_OK) return result;
  return DivideByFactor(model, axis.factor, output, axis.max_name,
                        axis.max_factor_line);
}

// Whether the chain demosaics the image of the current image data format:
// a host-processed format, except a mono format from a sensor without a
// colour filter (offline: any mono format). *needed answers it.
[[nodiscard]] int32_t NeedsDemosaic(KvApiToGentlParamModel* model, const char* operation,
                      int line, bool* needed) {
  *needed = false;
  const int32_t format = model->imgdataformat.value;
  if (!IsHostProcessedFormat(format)) return KV_OK;
  if (model->online != 0) {
    int32_t color = 0;
    const int32_t result = model->GetSensorColor_Handler(&color);
    if (result != KV_OK) return KvModelFail(result, operation, line);
    *needed = !(IsMonoFormat(format) && color == 0);
  } else {
    *needed = !IsMonoFormat(format);
  }
  return KV_OK;
}

// The demosaicing stage's smallest size on an axis; false without the
// stage.
[[nodiscard]] bool DemosaicMinimum(const KvApiToGentlParamModel* model, const SizeAxis& axis,
                     uint32_t* minimum) {
  KvChainHold chain(model);
  const ImageProcessor* demosaic = model->FindProcessor(KVP_PROC_TYPE_Demosaic);
  if (demosaic == nullptr) return false;
  *minimum = demosaic->*axis.demosaic_minimum;
  return true;
}

[[nodiscard]] int32_t GetSizeMin(KvApiToGentlParamModel* model, const SizeAxis& axis,
                   int32_t* output) {
  *output = (model->*axis.record).minimum;
  bool demosaiced = false;
  int32_t result =
      NeedsDemosaic(model, axis.min_name, axis.min_color_line, &demosaiced);
  if (result != KV_OK) return result;
  uint32_t stage_minimum = 0;
  if (demosaiced && DemosaicMinimum(model, axis, &stage_minimum)) {
    // The larger of the camera's minimum and the stage's, undivided.
    uint32_t camera_minimum = 0;
    if (model->online != 0) {
      result = model->gentl_.GetReg(axis.feature + kMinimumOffset, &camera_minimum);
      if (result != KV_OK) {
        return KvModelFail(result, axis.min_name, axis.min_demosaic_read_line);
      }
    }
    *output = static_cast<int32_t>(camera_minimum > stage_minimum ? camera_minimum
                                                                  : stage_minimum);
    return KV_OK;
  }
  if (model->online != 0) {
    result = model->gentl_.GetReg(axis.feature + kMinimumOffset, output);
    if (result != KV_OK) return KvModelFail(result, axis.min_name, axis.min_read_line);
  }
  return DivideByFactor(model, axis.factor, output, axis.min_name,
                        axis.min_factor_line);
}

[[nodiscard]] int32_t GetSizeInc(KvApiToGentlParamModel* model, const SizeAxis& axis,
                   int32_t* output) {
  return ReadCachedOrCamera(model, (model->*axis.record).increment,
                            axis.feature + kIncrementOffset, output,
                            axis.inc_name, axis.inc_read_line);
}

// A size or offset the caller gives in resized pixels, in sensor pixels:
// refused (false) when it is negative or its product with the factor does
// not fit the record, instead of wrapping to another value.
[[nodiscard]] bool ToSensorPixels(int32_t value, uint32_t factor, const char* operation,
                    uint32_t* sensor) {
  const uint64_t product = static_cast<uint64_t>(static_cast<uint32_t>(value)) * factor;
  if (value < 0 || product > static_cast<uint64_t>(INT32_MAX)) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::%s - Error: value %d is out of range\n",
           operation, value);
    return false;
  }
  *sensor = static_cast<uint32_t>(product);
  return true;
}

[[nodiscard]] int32_t SetSize(KvApiToGentlParamModel* model, const SizeAxis& axis,
                int32_t size) {
  bool demosaiced = false;
  int32_t result =
      NeedsDemosaic(model, axis.set_name, axis.set_color_line, &demosaiced);
  if (result != KV_OK) return result;
  uint32_t stage_minimum = 0;
  if (demosaiced && DemosaicMinimum(model, axis, &stage_minimum) &&
      static_cast<uint32_t>(size) < stage_minimum) {
    if (axis.record == &KvApiToGentlParamModel::width) {
      KV_LOG(KV_DL_FATAL, "KvApiToGentlParamModel::SetWidth - Error: value is too small\n");
    } else {
      KV_LOG(KV_DL_FATAL, "KvApiToGentlParamModel::SetHeight - Error: value is too small\n");
    }
    return KV_WRONG_PARAM_VALUE;
  }
  uint32_t factor = 1;
  result = (model->*axis.factor)(&factor);
  if (result != KV_OK) return KvModelFail(result, axis.set_name, axis.set_factor_line);
  uint32_t sensor_size = 0;
  if (!ToSensorPixels(size, factor, axis.set_name, &sensor_size)) {
    return KV_WRONG_PARAM_VALUE;
  }
  if (model->online != 0) {
    result = model->gentl_.SetReg(axis.feature, sensor_size);
    if (result != KV_OK) return KvModelFail(result, axis.set_name, axis.set_write_line);
  }
  (model->*axis.record).value = static_cast<int32_t>(sensor_size);
  return KV_OK;
}

// An offset form: the cached field, replaced online by the register,
// divided by the factor; lines are {read, factor, zero factor}.
[[nodiscard]] int32_t GetOffsetForm(KvApiToGentlParamModel* model, const OffsetAxis& axis,
                      int32_t cached, uint32_t address, const char* operation,
                      const int (&lines)[3], int32_t* output) {
  int32_t result =
      ReadCachedOrCamera(model, cached, address, output, operation, lines[0]);
  if (result != KV_OK) return result;
  uint32_t factor = 1;
  result = (model->*axis.factor)(&factor);
  if (result != KV_OK) return KvModelFail(result, operation, lines[1]);
  if (factor == 0) {
    if (axis.zero_factor_fails) {
      KV_LOG(KV_DL_ERROR,
             "kvAPI error: Subsampling is zero in:../API/kvFAPI/camera_model/"
             "KvApiToGentlParamModel %s/Line:%d\n",
             operation, lines[2]);
      return KV_INVALID_ARG;
    }
    *output = 0;
    return KV_OK;
  }
  *output = static_cast<int32_t>(static_cast<uint32_t>(*output) / factor);
  return KV_OK;
}

[[nodiscard]] int32_t GetOffset(KvApiToGentlParamModel* model, const OffsetAxis& axis,
                  int32_t* output) {
  return GetOffsetForm(model, axis, (model->*axis.record).value, axis.feature,
                       axis.value_name, axis.value_lines, output);
}
[[nodiscard]] int32_t GetOffsetMax(KvApiToGentlParamModel* model, const OffsetAxis& axis,
                     int32_t* output) {
  return GetOffsetForm(model, axis, (model->*axis.record).maximum,
                       axis.feature + kMaximumOffset, axis.max_name,
                       axis.max_lines, output);
}
[[nodiscard]] int32_t GetOffsetMin(KvApiToGentlParamModel* model, const OffsetAxis& axis,
                     int32_t* output) {
  return GetOffsetForm(model, axis, (model->*axis.record).minimum,
                       axis.feature + kMinimumOffset, axis.min_name,
                       axis.min_lines, output);
}
[[nodiscard]] int32_t GetOffsetInc(KvApiToGentlParamModel* model, const OffsetAxis& axis,
                     int32_t* output) {
  return ReadCachedOrCamera(model, (model->*axis.record).increment,
                            axis.feature + kIncrementOffset, output,
                            axis.inc_name, axis.inc_read_line);
}

// The camera takes the offset first; the bad-pixel stage then follows it,
// so a missing or refusing stage leaves the camera at the new offset and
// the cache at the old one.
[[nodiscard]] int32_t SetOffset(KvApiToGentlParamModel* model, const OffsetAxis& axis,
                  int32_t offset) {
  uint32_t factor = 1;
  int32_t result = (model->*axis.factor)(&factor);
  if (result != KV_OK) return KvModelFail(result, axis.set_name, axis.set_factor_line);
  uint32_t sensor_offset = 0;
  if (!ToSensorPixels(offset, factor, axis.set_name, &sensor_offset)) {
    return KV_WRONG_PARAM_VALUE;
  }
  if (model->online != 0) {
    result = model->gentl_.SetReg(axis.feature, sensor_offset);
    if (result != KV_OK) return KvModelFail(result, axis.set_name, axis.set_write_line);
  }
  KvChainHold chain(model);
  ImageProcessor* bad_pixels = model->FindProcessor(KVP_PROC_TYPE_BadPixelsCorrection);
  if (bad_pixels == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "KvApiToGentlParamModel::SetBPCprocessor - Error: Couldn't get processor\n");
    return KV_NOT_INITIALIZED;
  }
  double current = 0.0;
  const bool known = bad_pixels->GetParamDouble(axis.processor_parameter, &current) == KVPR_OK;
  if (known && current == static_cast<double>(sensor_offset)) {
    (model->*axis.record).value = static_cast<int32_t>(sensor_offset);
    return KV_OK;
  }
  const bool taken = bad_pixels->SetParamDouble(axis.processor_parameter,
                                                static_cast<double>(sensor_offset)) == KVPR_OK;
  if (!taken || bad_pixels->SetParamPointer("BadPixelsCorrection", kUpdateCurrentBpls) != KVPR_OK) {
    // An offset the stage took without rebuilding its lists goes back, so
    // that the same set again rebuilds them instead of finding the offset
    // already in place.
    // A rollback after a failure whose code is answered below.
    if (taken && known) (void)bad_pixels->SetParamDouble(axis.processor_parameter, current);
    KV_LOG(KV_DL_TRACE, "SetBPCprocessor ERROR: couldn't set processor parameter\n");
    return KV_PROC_PROCESSING_ERROR;
  }
  (model->*axis.record).value = static_cast<int32_t>(sensor_offset);
  return KV_OK;
}

// The resizer's factor of one axis: binning times decimation. Transport data
// passes the chain by and is delivered as the camera sends it, whatever the
// resizer holds: its size is the camera's.
[[nodiscard]] uint32_t ResizeFactor(const KvApiToGentlParamModel* model, bool horizontal) {
  if (model->imgdataformat.value == KV_FRM_TRANSPORT_DATA) return 1;
  KvChainHold chain(model);
  const ImageProcessor* resizer = model->FindProcessor(KVP_PROC_TYPE_Resizer);
  if (resizer == nullptr) return 1;
  const ImageProcessorParams& p = resizer->params;
  return horizontal ? 1u * p.BinningHorizontal * p.DecimationHorizontal
                    : 1u * p.BinningVertical * p.DecimationVertical;
}

}  // namespace

int32_t KvApiToGentlParamModel::GetHorizontalResizeFactor(uint32_t* factor) {
  *factor = ResizeFactor(this, true);
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetVerticalResizeFactor(uint32_t* factor) {
  *factor = ResizeFactor(this, false);
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetWidth(int32_t* output) {
  return GetSize(this, kWidthAxis, output);
}
int32_t KvApiToGentlParamModel::GetWidth_Max(int32_t* output) {
  return GetSizeMax(this, kWidthAxis, output);
}
int32_t KvApiToGentlParamModel::GetWidth_Min(int32_t* output) {
  return GetSizeMin(this, kWidthAxis, output);
}
int32_t KvApiToGentlParamModel::GetWidth_Inc(int32_t* output) {
  return GetSizeInc(this, kWidthAxis, output);
}
int32_t KvApiToGentlParamModel::GetHeight(int32_t* output) {
  return GetSize(this, kHeightAxis, output);
}
int32_t KvApiToGentlParamModel::GetHeight_Max(int32_t* output) {
  return GetSizeMax(this, kHeightAxis, output);
}
int32_t KvApiToGentlParamModel::GetHeight_Min(int32_t* output) {
  return GetSizeMin(this, kHeightAxis, output);
}
int32_t KvApiToGentlParamModel::GetHeight_Inc(int32_t* output) {
  return GetSizeInc(this, kHeightAxis, output);
}
int32_t KvApiToGentlParamModel::SetWidth(int32_t value) {
  return SetSize(this, kWidthAxis, value);
}
int32_t KvApiToGentlParamModel::SetHeight(int32_t value) {
  return SetSize(this, kHeightAxis, value);
}

void KvApiToGentlParamModel::SetWidthCache(int32_t size) {
  width.value = size;
  width.minimum = size;
  width.maximum = size;
}

void KvApiToGentlParamModel::SetHeightCache(int32_t size) {
  height.value = size;
  height.minimum = size;
  height.maximum = size;
}

int32_t KvApiToGentlParamModel::GetOffsetX(int32_t* output) {
  return GetOffset(this, kOffsetXAxis, output);
}
int32_t KvApiToGentlParamModel::GetOffsetX_Max(int32_t* output) {
  return GetOffsetMax(this, kOffsetXAxis, output);
}
int32_t KvApiToGentlParamModel::GetOffsetX_Min(int32_t* output) {
  return GetOffsetMin(this, kOffsetXAxis, output);
}
int32_t KvApiToGentlParamModel::GetOffsetX_Inc(int32_t* output) {
  return GetOffsetInc(this, kOffsetXAxis, output);
}
int32_t KvApiToGentlParamModel::GetOffsetY(int32_t* output) {
  return GetOffset(this, kOffsetYAxis, output);
}
int32_t KvApiToGentlParamModel::GetOffsetY_Max(int32_t* output) {
  return GetOffsetMax(this, kOffsetYAxis, output);
}
int32_t KvApiToGentlParamModel::GetOffsetY_Min(int32_t* output) {
  return GetOffsetMin(this, kOffsetYAxis, output);
}
int32_t KvApiToGentlParamModel::GetOffsetY_Inc(int32_t* output) {
  return GetOffsetInc(this, kOffsetYAxis, output);
}
int32_t KvApiToGentlParamModel::SetOffsetX(int32_t value) {
  return SetOffset(this, kOffsetXAxis, value);
}
int32_t KvApiToGentlParamModel::SetOffsetY(int32_t value) {
  return SetOffset(this, kOffsetYAxis, value);
}
