// Multi-slope (HDR) handlers of the parameter model: the mode, the
// knee-point count, and per knee point the exposure limit and saturation
// threshold. The caller speaks percent; the camera keeps percent times
// 10000 as an unsigned integer of the selected knee point.
#include <cstdint>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

namespace {

// A percentage of 50 is written as 500000. The largest percentage that fits the 32-bit register is
// 429496, since 429497 times 10000 is 4294970000 and exceeds 4294967295.
constexpr uint32_t kPercentScale = 10000;
// These offsets are added to a feature's address to reach its minimum and maximum registers; an
// offset of 0 reads the value itself.
constexpr uint32_t kMinimumOffset = 0x4;
constexpr uint32_t kMaximumOffset = 0x8;

// These numbers go to KvModelFail together with the handler's name. They do not follow the
// position of the code in this file, so moving code here is no reason to change them.
constexpr int kSetHdrModeLine = 536;
constexpr int kSetHdrRescanLine = 537;
constexpr int kGetKneePointCountLine = 579;
constexpr int kGetKneePointCountMaxLine = 670;
constexpr int kGetKneePointCountMinLine = 680;
constexpr int kSetKneePointCountLine = 789;

// One percentage parameter: its record, feature, knee point and the
// lines of its setter (selection, write) and of its value, maximum and
// minimum getters (selection, read).
struct SlopeParameter {
  // A pointer to member instead of a plain pointer, so that one constant row serves whichever
  // model is passed in; the helpers resolve it with model->*record.
  KvParamRecord<int32_t> KvApiToGentlParamModel::*record;
  uint32_t feature;
  // Written to the selector register before each access to the feature, because the rows for knee
  // points 1 and 2 share one feature address.
  uint32_t knee_point;
  const char* set_name;
  const char* get_name;
  const char* max_name;
  const char* min_name;
  // In each pair, index 0 is reported when the selection fails and index 1 when the register
  // access after it fails.
  int set_lines[2];
  int get_lines[2];
  int max_lines[2];
  int min_lines[2];
};

// Both time slopes use the same exposure limit feature; the knee point number and the record are
// what keep them apart.
constexpr SlopeParameter kTimeSlope1 = {
    &KvApiToGentlParamModel::hdr_t1, FGenTL_FID_MultiSlopeExposureLimit, 1,
    "SetHDRTimeSlope1", "GetHDRTimeSlope1", "GetHDRTimeSlope1_Max", "GetHDRTimeSlope1_Min",
    {798, 799}, {596, 596}, {691, 691}, {703, 703}};
constexpr SlopeParameter kTimeSlope2 = {
    &KvApiToGentlParamModel::hdr_t2, FGenTL_FID_MultiSlopeExposureLimit, 2,
    "SetHDRTimeSlope2", "GetHDRTimeSlope2", "GetHDRTimeSlope2_Max", "GetHDRTimeSlope2_Min",
    {808, 809}, {613, 615}, {714, 716}, {727, 729}};
// The two knee percentages likewise share the saturation threshold feature and differ by knee
// point and record.
constexpr SlopeParameter kKnee1Percent = {
    &KvApiToGentlParamModel::hdr_kneepoint1, FGenTL_FID_MultiSlopeSaturationThreshold, 1,
    "SetHDRKnee1Percent", "GetHDRKnee1Percent", "GetHDRKnee1Percent_Max",
    "GetHDRKnee1Percent_Min", {818, 819}, {632, 634}, {740, 742}, {753, 755}};
constexpr SlopeParameter kKnee2Percent = {
    &KvApiToGentlParamModel::hdr_kneepoint2, FGenTL_FID_MultiSlopeSaturationThreshold, 2,
    "SetHDRKnee2Percent", "GetHDRKnee2Percent", "GetHDRKnee2Percent_Max",
    "GetHDRKnee2Percent_Min", {828, 829}, {651, 653}, {766, 768}, {779, 781}};

// Selects the knee point and writes the scaled value; the camera is
// written whether or not the model is online.
[[nodiscard]] int32_t SetSlope(KvApiToGentlParamModel* model, const SlopeParameter& p, int32_t value) {
  // A percentage the camera's unsigned register cannot hold is refused
  // rather than wrapped to another one.
  if (value < 0 || static_cast<uint64_t>(value) * kPercentScale > UINT32_MAX) {
    // The refusal comes before the first register write, so the selector, the camera's value and
    // the cached record all stay as they were.
    KV_LOG(KV_DL_ERROR, "KvApiToGentlParamModel::%s - Error: value %d is out of range\n",
           p.set_name, value);
    return KV_INVALID_ARG;
  }
  // The selection has to come first: without it the write below would land on whichever knee point
  // was selected last.
  int32_t result = model->gentl_.SetReg(FGenTL_FID_MultiSlopeKneePointSelector, p.knee_point);
  if (result != KV_OK) return KvModelFail(result, p.set_name, p.set_lines[0]);
  // The range check above guarantees that this product does not wrap; 25 percent becomes 250000.
  const uint32_t scaled = static_cast<uint32_t>(value) * kPercentScale;
  result = model->gentl_.SetReg(p.feature, scaled);
  // The record follows after both writes have succeeded, so a failed write leaves the previous
  // percentage cached.
  if (result != KV_OK) return KvModelFail(result, p.set_name, p.set_lines[1]);
  (model->*p.record).value = value;
  return KV_OK;
}

// The cached field; online the knee point's register at feature + offset
// in percent (the quotient truncated).
[[nodiscard]] int32_t GetSlope(KvApiToGentlParamModel* model, const SlopeParameter& p, int32_t cached,
                 uint32_t offset, const char* name, const int (&lines)[2],
                 int32_t* output) {
  *output = cached;
  // Offline the cached field is the whole answer and the knee point selector is not touched.
  if (model->online == 0) return KV_OK;
  // Selected again for each read, since another slope's getter or setter may have moved the
  // selector in the meantime.
  int32_t result = model->gentl_.SetReg(FGenTL_FID_MultiSlopeKneePointSelector, p.knee_point);
  if (result != KV_OK) return KvModelFail(result, name, lines[0]);
  uint32_t scaled = 0;
  // Read into a local, so a failure leaves the cached percentage in the output. A register value
  // of 505000 is answered as 50, and even the largest register value gives 429496, which fits the
  // signed output.
  result = model->gentl_.GetReg(p.feature + offset, &scaled);
  if (result != KV_OK) return KvModelFail(result, name, lines[1]);
  *output = static_cast<int32_t>(scaled / kPercentScale);
  return KV_OK;
}

// Pairs the record's value with offset 0, so that the offline and online answers describe the same
// quantity; the two getters below do so for the limits.
[[nodiscard]] int32_t GetSlopeValue(KvApiToGentlParamModel* model, const SlopeParameter& p,
                      int32_t* output) {
  return GetSlope(model, p, (model->*p.record).value, 0, p.get_name, p.get_lines, output);
}
[[nodiscard]] int32_t GetSlopeMax(KvApiToGentlParamModel* model, const SlopeParameter& p,
                    int32_t* output) {
  return GetSlope(model, p, (model->*p.record).maximum, kMaximumOffset, p.max_name,
                  p.max_lines, output);
}
[[nodiscard]] int32_t GetSlopeMin(KvApiToGentlParamModel* model, const SlopeParameter& p,
                    int32_t* output) {
  return GetSlope(model, p, (model->*p.record).minimum, kMinimumOffset, p.min_name,
                  p.min_lines, output);
}

// The cached field, replaced online by a register.
[[nodiscard]] int32_t PlainGet(KvApiToGentlParamModel* model, int32_t cached, uint32_t address,
                 const char* name, int line, int32_t* output) {
  *output = cached;
  if (model->online == 0) return KV_OK;
  // Unlike GetSlope, this selects no knee point and applies no percent scale: the register goes
  // straight into the caller's output.
  const int32_t result = model->gentl_.GetReg(address, output);
  if (result != KV_OK) return KvModelFail(result, name, line);
  return KV_OK;
}

}  // namespace

// Writes the mode whether or not the model is online, then refreshes what depends on the pixel
// format, and caches the mode after both steps have succeeded.
int32_t KvApiToGentlParamModel::SetHDR(int32_t value) {
  int32_t result = gentl_.SetReg(FGenTL_FID_MultiSlopeMode, value);
  if (result != KV_OK) return KvModelFail(result, "SetHDR", kSetHdrModeLine);
  result = UpdateKvApiParamByPixelFormatSettable();
  if (result != KV_OK) return KvModelFail(result, "SetHDR", kSetHdrRescanLine);
  hdr.value = value;
  return KV_OK;
}

// Also read by the open's initialisation and the image worker: the camera
// is asked even offline, and its answer is returned as it came.
int32_t KvApiToGentlParamModel::GetHDR(int32_t* output) {
  *output = hdr.value;
  return gentl_.GetReg(FGenTL_FID_MultiSlopeMode, output);
}

// The count is written as it is, without the percent scale, and cached once the camera has
// accepted it.
int32_t KvApiToGentlParamModel::SetHDR_KNEEPOINT_COUNT(int32_t value) {
  const int32_t result = gentl_.SetReg(FGenTL_FID_MultiSlopeKneePointCount, value);
  if (result != KV_OK) {
    return KvModelFail(result, "SetHDR_KNEEPOINT_COUNT", kSetKneePointCountLine);
  }
  hdr_kneepoint_count.value = value;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetHDR_KNEEPOINT_COUNT(int32_t* output) {
  return PlainGet(this, hdr_kneepoint_count.value, FGenTL_FID_MultiSlopeKneePointCount,
                  "GetHDR_KNEEPOINT_COUNT", kGetKneePointCountLine, output);
}
int32_t KvApiToGentlParamModel::GetHDR_KNEEPOINT_COUNT_Max(int32_t* output) {
  // The cached maximum is the offline answer; online it is replaced by the register at the count's
  // address plus 8.
  return PlainGet(this, hdr_kneepoint_count.maximum,
                  FGenTL_FID_MultiSlopeKneePointCount + kMaximumOffset,
                  "GetHDR_KNEEPOINT_COUNT_Max", kGetKneePointCountMaxLine, output);
}
int32_t KvApiToGentlParamModel::GetHDR_KNEEPOINT_COUNT_Min(int32_t* output) {
  return PlainGet(this, hdr_kneepoint_count.minimum,
                  FGenTL_FID_MultiSlopeKneePointCount + kMinimumOffset,
                  "GetHDR_KNEEPOINT_COUNT_Min", kGetKneePointCountMinLine, output);
}

// The slope setters differ just in the table row they pass; range check, knee point selection and
// scaling are all done in SetSlope.
int32_t KvApiToGentlParamModel::SetHDRTimeSlope1(int32_t value) {
  return SetSlope(this, kTimeSlope1, value);
}
int32_t KvApiToGentlParamModel::SetHDRTimeSlope2(int32_t value) {
  return SetSlope(this, kTimeSlope2, value);
}
int32_t KvApiToGentlParamModel::SetHDRKnee1Percent(int32_t value) {
  return SetSlope(this, kKnee1Percent, value);
}
int32_t KvApiToGentlParamModel::SetHDRKnee2Percent(int32_t value) {
  return SetSlope(this, kKnee2Percent, value);
}

// For the slope getters the row picks feature and knee point, while the helper's suffix picks the
// record field and the register offset.
int32_t KvApiToGentlParamModel::GetHDRTimeSlope1(int32_t* output) {
  return GetSlopeValue(this, kTimeSlope1, output);
}
int32_t KvApiToGentlParamModel::GetHDRTimeSlope1_Max(int32_t* output) {
  return GetSlopeMax(this, kTimeSlope1, output);
}
int32_t KvApiToGentlParamModel::GetHDRTimeSlope1_Min(int32_t* output) {
  return GetSlopeMin(this, kTimeSlope1, output);
}
int32_t KvApiToGentlParamModel::GetHDRTimeSlope2(int32_t* output) {
  return GetSlopeValue(this, kTimeSlope2, output);
}
int32_t KvApiToGentlParamModel::GetHDRTimeSlope2_Max(int32_t* output) {
  return GetSlopeMax(this, kTimeSlope2, output);
}
int32_t KvApiToGentlParamModel::GetHDRTimeSlope2_Min(int32_t* output) {
  return GetSlopeMin(this, kTimeSlope2, output);
}
int32_t KvApiToGentlParamModel::GetHDRKnee1Percent(int32_t* output) {
  return GetSlopeValue(this, kKnee1Percent, output);
}
int32_t KvApiToGentlParamModel::GetHDRKnee1Percent_Max(int32_t* output) {
  return GetSlopeMax(this, kKnee1Percent, output);
}
int32_t KvApiToGentlParamModel::GetHDRKnee1Percent_Min(int32_t* output) {
  return GetSlopeMin(this, kKnee1Percent, output);
}
int32_t KvApiToGentlParamModel::GetHDRKnee2Percent(int32_t* output) {
  return GetSlopeValue(this, kKnee2Percent, output);
}
int32_t KvApiToGentlParamModel::GetHDRKnee2Percent_Max(int32_t* output) {
  return GetSlopeMax(this, kKnee2Percent, output);
}
int32_t KvApiToGentlParamModel::GetHDRKnee2Percent_Min(int32_t* output) {
  return GetSlopeMin(this, kKnee2Percent, output);
}
