// Image width and height getters of the parameter model: the camera works
// in sensor units, the caller sees the image after host-side resizing.
#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

namespace {

// Register layout of a size feature: value, then minimum, maximum and
// increment.
constexpr uint32_t kMinimumOffset = 0x4;
constexpr uint32_t kMaximumOffset = 0x8;
constexpr uint32_t kIncrementOffset = 0xC;

// Source lines the failure messages quote, per operation: the register
// read, then the resize factor.
struct SizeAxis {
  uint32_t feature;
  int32_t (KvApiToGentlParamModel::*factor)(uint32_t*);
  KvParamRecord<int32_t> KvApiToGentlParamModel::*record;
  const char* value_name;
  const char* max_name;
  const char* min_name;
  const char* inc_name;
  int value_read_line;
  int value_factor_line;
  int max_read_line;
  int max_factor_line;
  int min_read_line;
  int min_factor_line;
  int inc_read_line;
};

constexpr SizeAxis kWidthAxis = {
    FGenTL_FID_Width, &KvApiToGentlParamModel::GetHorizontalResizeFactor,
    &KvApiToGentlParamModel::width, "GetWidth", "GetWidth_Max",
    "GetWidth_Min", "GetWidth_Inc", 1130, 1132, 1143, 1145, 1188, 1190, 1200};

constexpr SizeAxis kHeightAxis = {
    FGenTL_FID_Height, &KvApiToGentlParamModel::GetVerticalResizeFactor,
    &KvApiToGentlParamModel::height, "GetHeight", "GetHeight_Max",
    "GetHeight_Min", "GetHeight_Inc", 1268, 1270, 1281, 1283, 1326, 1328, 1338};

int32_t Fail(int32_t code, const char* operation, int line) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
         "KvApiToGentlParamModel %s/Line:%d\n",
         operation, line);
  return code;
}

// The cached field, replaced while online by the register at the feature's
// address plus offset.
int32_t ReadCachedOrCamera(KvApiToGentlParamModel* model, int32_t cached,
                           uint32_t address, int32_t* output,
                           const char* operation, int line) {
  *output = cached;
  if (model->online == 0) return KV_OK;
  const int32_t result = model->gentl_.GetReg(address, output);
  if (result != KV_OK) return Fail(result, operation, line);
  return KV_OK;
}

// Divides the output (unsigned) by the axis' resize factor; 0 for a factor
// of 0.
int32_t DivideByFactor(KvApiToGentlParamModel* model, const SizeAxis& axis,
                       int32_t* output, const char* operation, int line) {
  uint32_t factor = 1;
  const int32_t result = (model->*axis.factor)(&factor);
  if (result != KV_OK) return Fail(result, operation, line);
  const uint32_t value = static_cast<uint32_t>(*output);
  *output = static_cast<int32_t>(factor == 0 ? 0u : value / factor);
  return KV_OK;
}

int32_t GetSize(KvApiToGentlParamModel* model, const SizeAxis& axis,
                int32_t* output) {
  const int32_t result =
      ReadCachedOrCamera(model, (model->*axis.record).value, axis.feature,
                         output, axis.value_name, axis.value_read_line);
  if (result != KV_OK) return result;
  return DivideByFactor(model, axis, output, axis.value_name,
                        axis.value_factor_line);
}

int32_t GetSizeMax(KvApiToGentlParamModel* model, const SizeAxis& axis,
                   int32_t* output) {
  const int32_t result = ReadCachedOrCamera(
      model, (model->*axis.record).maximum, axis.feature + kMaximumOffset,
      output, axis.max_name, axis.max_read_line);
  if (result != KV_OK) return result;
  return DivideByFactor(model, axis, output, axis.max_name, axis.max_factor_line);
}

// The minimum. A demosaiced image would also be bounded by the demosaicing
// stage's own minimum; without a processing chain there is no such stage,
// so the camera's (or the cached) minimum is the answer for every format.
int32_t GetSizeMin(KvApiToGentlParamModel* model, const SizeAxis& axis,
                   int32_t* output) {
  const int32_t result = ReadCachedOrCamera(
      model, (model->*axis.record).minimum, axis.feature + kMinimumOffset,
      output, axis.min_name, axis.min_read_line);
  if (result != KV_OK) return result;
  return DivideByFactor(model, axis, output, axis.min_name, axis.min_factor_line);
}

int32_t GetSizeInc(KvApiToGentlParamModel* model, const SizeAxis& axis,
                   int32_t* output) {
  return ReadCachedOrCamera(model, (model->*axis.record).increment,
                            axis.feature + kIncrementOffset, output,
                            axis.inc_name, axis.inc_read_line);
}

}  // namespace

int32_t KvApiToGentlParamModel::GetHorizontalResizeFactor(uint32_t* factor) {
  *factor = 1;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetVerticalResizeFactor(uint32_t* factor) {
  *factor = 1;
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
