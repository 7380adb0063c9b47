// Handlers of device units, user sets, versions, identity, sensor features,
// corrections and temperatures: parameters that each map onto one or a few
// camera features with a little logic of their own. The host unit (unit 10)
// of the device-unit family is served here from the image worker's timing
// switch, its statistics and its random delay, and never reaches the camera.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_model_slots.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Acquisition.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "kvApi/kv3SupportedParams.h"
#include "legacy/ztResources.h"
#include "platform/kv_log.h"

using namespace kvfapi_slots;

namespace {

using Model = KvApiToGentlParamModel;

// Source lines of the failed checks of this block: none are fixed.
constexpr int kDeviceSettingsLine = 0;

// Register layout of a feature: minimum, maximum and increment after the
// value.
constexpr uint32_t kMinimumOffset = 0x4;
// The offsets are added to a feature's own id, as in FGenTL_FID_DeviceUnitRegisterSelector + 0x8
// for the maximum. Features with separate ids for their limits, such as the sensor line period, do
// not use them.
constexpr uint32_t kMaximumOffset = 0x8;
constexpr uint32_t kIncrementOffset = 0xC;

// Puts the shared line constant on a failed check, so the operation name is what tells the
// failures of this block apart in the log. The result is handed on by callers that end there; the
// others cast it to void because they answer with a code of their own.
[[nodiscard]] int32_t Fail(int32_t code, const char* operation) {
  return KvModelFail(code, operation, kDeviceSettingsLine);
}

// ---- device units ----

constexpr int32_t kHostUnit = 10;
// Registers of the host unit.
constexpr uint32_t kHostTimingEnabled = 0;
// A command rather than a stored value: a write clears the three statistics whatever value is
// given, and a read answers 0.
constexpr uint32_t kHostClearStatistics = 1;
constexpr uint32_t kHostLastDuration = 2;
constexpr uint32_t kHostTotalDuration = 3;
constexpr uint32_t kHostTimedCount = 4;
// The one host register that can be written but not read: ReadHostRegister has no case for it and
// answers KV_READ_ONLY_PARAM.
constexpr uint32_t kHostRandomDelay = 5;
// The largest register the selector accepts, and the maximum it announces
// (register 5, the worker's test aid, is not announced).
constexpr uint32_t kHostRegisterLast = kHostRandomDelay;
// One below kHostRegisterLast, so a caller that walks from the announced minimum to the maximum
// visits 0 to 4, while a caller that knows of register 5 can still select it.
constexpr int32_t kHostRegisterAnnouncedMax = 4;

// Looks at the cached selector, not at the camera, so the switch to unit 10 takes effect as soon
// as SetDeviceUnitSelector stores it, online or offline. The device-unit handlers below branch on
// this test first.
[[nodiscard]] bool HostUnit(const Model* model) { return model->device_unit_selector.value == kHostUnit; }

// Null both when the model has no top context and when its device has no worker. Callers have to
// test the result: a read then answers 0, a write answers KV_NOT_INITIALIZED.
kvFAPI_ImageWorker* WorkerOf(Model* model) {
  if (model->top_context == nullptr) return nullptr;
  return model->top_context->device.worker_;
}

// The worker reads its switches and updates the statistics on its own
// thread for every buffer; the device mutex the caller holds does not
// order them with it.
using kvfapi_host_unit::LoadShared;
using kvfapi_host_unit::StoreShared;

// Serves the register chosen by SetDeviceUnitRegisterSelector. The values come from the worker and
// from the model's statistics, so the register value cached by SetDeviceUnitRegister plays no part
// here.
[[nodiscard]] int32_t ReadHostRegister(Model* model, int32_t* output) {
  const auto reg = static_cast<uint32_t>(model->device_unit_register_selector.value);
  switch (reg) {
    case kHostTimingEnabled: {
      // Without a worker nothing is timed, so the switch reads as off and the call still succeeds,
      // unlike the write of the same register.
      kvFAPI_ImageWorker* worker = WorkerOf(model);
      *output = worker != nullptr ? LoadShared(worker->timing_enabled) : 0;
      return KV_OK;
    }
    // Answered as a plain success so that reading every announced register, 0 to 4, raises no
    // error.
    case kHostClearStatistics:
      *output = 0;
      return KV_OK;
    case kHostLastDuration:
      *output = static_cast<int32_t>(LoadShared(model->last_processing_time_us));
      return KV_OK;
    case kHostTotalDuration:
      *output = static_cast<int32_t>(LoadShared(model->processing_time_sum_us));
      return KV_OK;
    case kHostTimedCount:
      *output = static_cast<int32_t>(LoadShared(model->processed_image_count));
      return KV_OK;
    // Register 5 ends here, since the selector accepts it but it has no case above. The output is
    // left as the caller passed it.
    default:
      return KV_READ_ONLY_PARAM;
  }
}

// The counterpart of ReadHostRegister. SetDeviceUnitRegister keeps the value in its cache only
// when this answers KV_OK, so a refused write leaves no trace there.
[[nodiscard]] int32_t WriteHostRegister(Model* model, int32_t value) {
  const auto reg = static_cast<uint32_t>(model->device_unit_register_selector.value);
  switch (reg) {
    case kHostTimingEnabled:
    case kHostRandomDelay: {
      // Both switches belong to the image worker; a device without one has
      // nothing to switch.
      kvFAPI_ImageWorker* worker = WorkerOf(model);
      // Reported as an error because the value would have nowhere to go. The statistics below live
      // in the model itself, so they can be cleared without a worker.
      if (worker == nullptr) return KV_NOT_INITIALIZED;
      if (reg == kHostTimingEnabled) {
        // Any value other than 0 is stored as 1, so writing 7 to the register makes a later read
        // answer 1.
        StoreShared<uint8_t>(worker->timing_enabled, value != 0 ? 1 : 0);
      } else {
        StoreShared(worker->random_delay, static_cast<uint32_t>(value));
      }
      return KV_OK;
    }
    // These are the three fields that registers 2, 3 and 4 read. All of them have to be reset
    // together, or the sum and the count would no longer describe the same images.
    case kHostClearStatistics:
      StoreShared(model->last_processing_time_us, 0u);
      StoreShared(model->processing_time_sum_us, 0u);
      StoreShared(model->processed_image_count, 0u);
      return KV_OK;
    // The duration, total and count registers are results of the measurement, so a direct write is
    // refused; register 1 is the way to reset them.
    default:
      return KV_READ_ONLY_PARAM;
  }
}

// A camera unit's feature read into output while online (114 when the read
// fails); unit 10 answers 114; offline output keeps what it holds.
[[nodiscard]] int32_t ReadUnitFeature(Model* model, uint32_t address, int32_t* output) {
  // Tested before the online check, so unit 10 is refused offline as well. These features describe
  // camera registers and have no meaning for the host registers.
  if (HostUnit(model)) return KV_PARAM_NOT_SETTABLE;
  if (model->online == 0) return KV_OK;
  // The camera's own error code is dropped and nothing is logged here: whatever went wrong, the
  // caller sees the one code that says the feature does not apply.
  if (model->gentl_.GetReg(address, output) != KV_OK) return KV_PARAM_NOT_SETTABLE;
  return KV_OK;
}

// The same for a write.
[[nodiscard]] int32_t WriteUnitFeature(Model* model, uint32_t address, int32_t value) {
  // As in the read, the host check comes first. The value goes to the camera alone: no record of
  // the model remembers it, and offline it is accepted and dropped.
  if (HostUnit(model)) return KV_PARAM_NOT_SETTABLE;
  if (model->online == 0) return KV_OK;
  if (model->gentl_.SetReg(address, value) != KV_OK) return KV_PARAM_NOT_SETTABLE;
  return KV_OK;
}

// A camera unit's text feature with the caller's buffer and length.
[[nodiscard]] int32_t ReadUnitText(Model* model, uint32_t address, void* buffer, uint64_t* size) {
  if (HostUnit(model)) return KV_PARAM_NOT_SETTABLE;
  if (model->online == 0) return KV_OK;
  // Checked after the offline exit, so null pointers are refused only when the camera would really
  // be asked. A null buffer is therefore not a way to ask for the length of the text.
  if (buffer == nullptr || size == nullptr) return KV_INVALID_ARG;
  if (model->gentl_.GetReg(address, buffer, size) != KV_OK) return KV_PARAM_NOT_SETTABLE;
  return KV_OK;
}

// ---- user sets and the format parameters ----

// The camera's gain maximum into the gain record (a failure is only
// logged), then the auto gain limit follows it.
void RefreshGainLimit(Model* model, const char* operation, bool read_camera) {
  // Offline callers pass false and the limit is then taken from the maximum already in the gain
  // record.
  if (read_camera) {
    // Read into a local first, so a failed read cannot disturb the maximum that the lines below
    // copy.
    float maximum = 0.0f;
    const int32_t result = model->gentl_.GetReg(FGenTL_FID_Gain_Max, &maximum, sizeof(maximum));
    if (result == KV_OK) {
      model->gain.maximum = maximum;
    } else {
      // Only the message: the gain record keeps its maximum.
      (void)Fail(result, operation);
    }
  }
  // Both the limit's value and its maximum are set, so a lower auto gain limit chosen earlier is
  // raised to the full gain maximum again. With a maximum of 24.0 both fields become 24.0.
  model->ag_max_limit.value = model->gain.maximum;
  model->ag_max_limit.maximum = model->gain.maximum;
}

// The format-dependent parameters after the camera's transport format
// changed to format.
[[nodiscard]] int32_t FollowPixelFormat(Model* model, uint32_t format, const char* operation) {
  // Two steps in a fixed order: the parameters themselves, then which values of them may be set. A
  // failure of the first skips the second and is returned to the caller, which then leaves its own
  // cached value alone.
  int32_t result = model->UpdateKvApiParamByPixelFormat(format);
  if (result != KV_OK) return Fail(result, operation);
  result = model->UpdateKvApiParamByPixelFormatSettable();
  if (result != KV_OK) return Fail(result, operation);
  return KV_OK;
}

// ---- timestamp reset source ----

constexpr int32_t kTsRstOff = 0;
constexpr int32_t kTsRstGpiSourceBase = 28;
// Bounds the sum above, so the highest GPI source that can be written is 28 + 18 = 46.
constexpr int32_t kTsRstLastGpiLine = 18;
// Looked up for values that name no GPI. The lookup has to succeed for those too, so its result
// matters even though the line is then not used.
constexpr int32_t kTsRstDefaultGpi = 1;

// kFixed writes the row's own source, kGpiLine works the source out from the GPI's camera line,
// and kRefused marks values that have a row but are rejected by the setter.
enum class TsSource : uint8_t { kFixed, kGpiLine, kRefused };

// One value of the timestamp reset source: the GPI it names (for every
// value, 1 where it names none), what source it writes and the invert flag.
struct TsRstRow {
  // Both ends are inclusive, so a row for a single value repeats it in first and last.
  int32_t first;
  int32_t last;
  int32_t first_gpi;  // GPI of `first`; the next values count up from it
  TsSource kind;
  // Read for kFixed rows; the other kinds leave it at 0, which is not written for them.
  int32_t source;     // kFixed
  // Written to the camera's invert feature for every accepted row. Values 18, 21 and 23 are the
  // sources 17, 20 and 22 with this flag set.
  int32_t invert;
};

// The rows cover 0 to 37 without gaps or overlaps, so each value in that range finds exactly one
// row. The GPI rows come in pairs of equal length, plain and inverted: 1 to 4 with 5 to 8, 24 and
// 25 with 26 and 27, 28 to 32 with 33 to 37. A new value needs a row of its own or a longer range.
constexpr TsRstRow kTsRstRows[] = {
    {0, 0, kTsRstDefaultGpi, TsSource::kFixed, 0, 0},
    {1, 4, 1, TsSource::kGpiLine, 0, 0},
    {5, 8, 1, TsSource::kGpiLine, 0, 1},
    {9, 16, kTsRstDefaultGpi, TsSource::kRefused, 0, 0},
    {17, 17, kTsRstDefaultGpi, TsSource::kFixed, 17, 0},
    {18, 18, kTsRstDefaultGpi, TsSource::kFixed, 17, 1},
    {19, 19, kTsRstDefaultGpi, TsSource::kFixed, 19, 0},
    {20, 20, kTsRstDefaultGpi, TsSource::kFixed, 20, 0},
    {21, 21, kTsRstDefaultGpi, TsSource::kFixed, 20, 1},
    {22, 22, kTsRstDefaultGpi, TsSource::kFixed, 22, 0},
    {23, 23, kTsRstDefaultGpi, TsSource::kFixed, 22, 1},
    {24, 25, 5, TsSource::kGpiLine, 0, 0},
    {26, 27, 5, TsSource::kGpiLine, 0, 1},
    {28, 32, 7, TsSource::kGpiLine, 0, 0},
    {33, 37, 7, TsSource::kGpiLine, 0, 1},
};

// The result points into the constant table and stays valid for the whole run. Null means a value
// outside 0 to 37, which the callers have to handle.
const TsRstRow* TsRstRowOf(int32_t value) {
  for (const TsRstRow& row : kTsRstRows) {
    if (value >= row.first && value <= row.last) return &row;
  }
  return nullptr;
}

// The GPI whose line a value needs; values that name no GPI still look up
// GPI 1.
[[nodiscard]] int32_t TsRstGpi(const TsRstRow* row, int32_t value) {
  // The null test makes this usable before the caller has checked the row, which the setter relies
  // on: it looks up the line first and refuses unknown values afterwards.
  if (row == nullptr || row->kind != TsSource::kGpiLine) return kTsRstDefaultGpi;
  // Value 30 lies in the row 28 to 32 that starts at GPI 7, so it names GPI 7 + (30 - 28) = 9.
  // Value 27 in the row 26 to 27 gives 5 + 1 = 6, with the invert flag set.
  return row->first_gpi + (value - row->first);
}

// ---- ToF, totals and payload ----

constexpr int32_t kTofReadoutAMinusB = 2;  // KV_TOF_READOUT_MODE_A_MINUS_B

// Lines are rounded up to a multiple of this many pixels before the pixel size is applied, as
// GetImagePayloadSize shows.
constexpr uint32_t kPayloadLineAlignment = 64;

// Bytes per pixel of each image data format; other formats count 1.
struct BytesPerPixelRow {
  int32_t format;
  uint32_t bytes;
};
// Planar formats count the bytes of all their planes, so KV_RGB_PLANAR has 3 like KV_RGB24. A
// format that needs more than one byte has to be listed here, because a missing one silently
// counts as 1.
constexpr BytesPerPixelRow kBytesPerPixel[] = {
    {KV_MONO8, 1},      {KV_MONO16, 2},       {KV_RGB24, 3},    {KV_RGB32, 4},
    {KV_RGB_PLANAR, 3}, {KV_RAW8, 1},         {KV_RAW16, 2},    {KV_RGB48, 6},
    {KV_RGB64, 8},      {KV_RGB16_PLANAR, 6}, {KV_RAW8X2, 2},   {KV_RAW8X4, 4},
    {KV_RAW16X2, 4},    {KV_RAW16X4, 8},      {KV_RAW32, 4},    {KV_RAW32FLOAT, 4},
    {KV_RAW8X3, 3},     {KV_RAW16X3, 6},
};

// An unlisted format is no error and is treated as one byte per pixel. KV_FRM_TRANSPORT_DATA does
// not come here, since its size is the camera's payload size.
[[nodiscard]] uint32_t BytesPerPixel(int32_t format) {
  for (const BytesPerPixelRow& row : kBytesPerPixel) {
    if (row.format == format) return row.bytes;
  }
  return 1;
}

// A total size: the cache, replaced while online by the total feature (or
// the size feature when the camera has no total), divided by the host
// resize factor as the image size is.
struct TotalAxis {
  // The first choice for the size; size_feature is asked only after a read of this one has failed.
  uint32_t total_feature;
  uint32_t size_feature;
  // Pointers to members let GetTotal serve both axes with the same steps; record supplies the size
  // used offline.
  KvParamRecord<int32_t> Model::*record;
  // Has to belong to the same axis as the two features, since a mismatch would divide a width by
  // the vertical factor without any error.
  int32_t (Model::*factor)(uint32_t*);
  const char* operation;
};

constexpr TotalAxis kWidthTotal = {FGenTL_FID_WidthTotal, FGenTL_FID_Width, &Model::width_total,
                                   &Model::GetHorizontalResizeFactor, "GetWidthTotal"};
constexpr TotalAxis kHeightTotal = {FGenTL_FID_HeightTotal, FGenTL_FID_Height,
                                    &Model::height_total, &Model::GetVerticalResizeFactor,
                                    "GetHeightTotal"};

// Works through the caller's output as its scratch value: first the cached size, then the
// camera's, then the result divided by the factor. After a failure the output may hold an
// undivided size and must not be used.
[[nodiscard]] int32_t GetTotal(Model* model, const TotalAxis& axis, int32_t* output) {
  *output = (model->*axis.record).value;
  // The online test comes first, so offline the camera is not touched and the cached size goes
  // straight on to the division.
  if (model->online != 0 && model->gentl_.GetReg(axis.total_feature, output) != KV_OK) {
    // The fallback overwrites whatever the failed read left in output, so its own failure has to
    // end the call: there is no size left to report.
    const int32_t result = model->gentl_.GetReg(axis.size_feature, output);
    if (result != KV_OK) return Fail(result, axis.operation);
  }
  uint32_t factor = 1;
  // Applied to the cached size as well, so offline and online answers are scaled in the same way.
  const int32_t result = (model->*axis.factor)(&factor);
  if (result != KV_OK) return Fail(result, axis.operation);
  // The division is unsigned and drops the remainder: a total of 1023 with factor 2 gives 511. A
  // factor of 0 answers 0 instead of dividing.
  const auto size = static_cast<uint32_t>(*output);
  *output = static_cast<int32_t>(factor == 0 ? 0u : size / factor);
  return KV_OK;
}

// ---- flat-field correction ----

[[nodiscard]] bool HasText(const ImageProcessor* stage, const char* parameter) {
  // A lookup that fails, a null pointer and an empty string all count as no text. Only the first
  // character is looked at, so a path that names no existing file still passes.
  void* text = nullptr;
  if (stage->GetParamPointer(parameter, &text) != KVPR_OK || text == nullptr) return false;
  return static_cast<const char*>(text)[0] != '\0';
}

// ---- identity ----

struct UserIdFamily {
  // Two characters and the terminating zero. GetUserId_Size compares just the two characters with
  // the start of the device name.
  char prefix[3];
  // The limit SetUserId applies to the size the caller passes, and the answer of GetUserId_Size.
  uint32_t longest;
};
// Each prefix occurs once, so the order of the rows does not matter. A device whose name begins
// with none of them has no user id size, and SetUserId fails for it.
constexpr UserIdFamily kUserIdFamilies[] = {
    {"ZN", 48}, {"ZI", 4}, {"ZO", 4}, {"ZL", 4}, {"ZA", 32}, {"ZV", 16},
};

// ---- sensor features ----

constexpr int32_t kSensorFeatureAcquisitionRunning = 3;
constexpr int32_t kSensorFeatureLowPower = 8;
constexpr int32_t kSensorFeatureDividerPosition = 10;
// What the low-power feature takes for an enabled value.
constexpr int32_t kLowPowerModeAuto = 2;

// One row per selector. The range is copied into the sensor_feature_value record when the selector
// is set, and the feature id is looked up again from the selector at each read or write of the
// value.
struct SensorFeatureRow {
  int32_t selector;
  uint32_t feature;  // written and read (selector 3: written by command)
  int32_t minimum;
  int32_t maximum;   // selector 10: the camera's sensor height maximum
};

// The selectors run from 3 to 13. Selector 12 is the one whose range does not start at 0. The
// maximum of 0 in the row of selector 10 is not the range a caller sees, since it is replaced by
// the camera's value on selection.
constexpr SensorFeatureRow kSensorFeatures[] = {
    {kSensorFeatureAcquisitionRunning, FGenTL_FID_AcquisitionStatus, 0, 1},
    {4, FGenTL_FID_SensorTimingMode, 0, 1024},
    {5, FGenTL_FID_ParallelADC, 0, 1024},
    {6, FGenTL_FID_SensorBlackLevelOffsetRaw, 0, 1},
    {7, FGenTL_FID_ShortIntervalShutterMode, 0, 1},
    {kSensorFeatureLowPower, FGenTL_FID_SensorLowPowerMode, 0, 1},
    {9, FGenTL_FID_HighConversionGain, 0, 1},
    {kSensorFeatureDividerPosition, FGenTL_FID_DualTriggerExposureZoneDividerPosition, 0, 0},
    {11, FGenTL_FID_TofVCSELVoltageMV, 0, 5000},
    {12, FGenTL_FID_MultipleADC, 1, 4},
    {13, FGenTL_FID_FastTriggerMode, 0, 1},
};

// Null for a selector without a row, which the three sensor feature handlers turn into
// KV_NOT_IMPLEMENTED.
const SensorFeatureRow* SensorFeatureOf(int32_t selector) {
  for (const SensorFeatureRow& row : kSensorFeatures) {
    if (row.selector == selector) return &row;
  }
  return nullptr;
}

// ---- corrections ----

// Selector values of the camera's image-correction interface: 0 addresses
// a correction by its index, 12 its enable value.
constexpr int32_t kCorrectionSelectIndex = 0;
constexpr int32_t kCorrectionSelectEnable = 12;

// The index is a float because the camera's correction value feature is written as a float,
// whether it carries an index or an enable value. The two names are used for log messages.
struct Correction {
  float index;
  const char* set_name;
  const char* get_name;
};

// The four corrections differ only in their index and their names, so a new one needs a constant
// like these and a pair of forwarding handlers.
constexpr Correction kColumnFpn = {1.0f, "SetColumnFpnCorrection_Handler",
                                   "GetColumnFpnCorrection_Handler"};
constexpr Correction kRowFpn = {3.0f, "SetRowFpnCorrection_Handler",
                                "GetRowFpnCorrection_Handler"};
constexpr Correction kColumnBlackOffset = {6.0f, "SetColumnBlackOffsetCorrection_Handler",
                                           "GetColumnBlackOffsetCorrection_Handler"};
constexpr Correction kRowBlackOffset = {7.0f, "SetRowBlackOffsetCorrection_Handler",
                                        "GetRowBlackOffsetCorrection_Handler"};

// Selects the correction's enable value through its index.
[[nodiscard]] int32_t SelectCorrection(Model* model, const Correction& correction, const char* operation) {
  // The value feature changes its meaning with the selector, so the order of the three writes is
  // fixed. Selector 0 makes the value an index, the next write picks the correction, and selector
  // 12 turns the value into that correction's enable value. For row FPN the writes are 0, then
  // 3.0, then 12.
  int32_t result = model->gentl_.SetReg(FGenTL_FID_ImageCorrectionSelector, kCorrectionSelectIndex);
  if (result != KV_OK) return Fail(result, operation);
  result = model->gentl_.SetReg(FGenTL_FID_ImageCorrectionValue, correction.index);
  // A failure here or below leaves the selector changed. Callers therefore restore the previous
  // one even when this method fails.
  if (result != KV_OK) return Fail(result, operation);
  result = model->gentl_.SetReg(FGenTL_FID_ImageCorrectionSelector, kCorrectionSelectEnable);
  if (result != KV_OK) return Fail(result, operation);
  return KV_OK;
}

// The selector the camera had goes back whether or not the steps between
// succeeded; the first failure is the answer.
[[nodiscard]] int32_t RestoreCorrectionSelector(Model* model, int32_t previous, int32_t result,
                                  const char* operation) {
  const int32_t restored = model->gentl_.SetReg(FGenTL_FID_ImageCorrectionSelector, previous);
  // Only the message: the code is answered below.
  if (restored != KV_OK) (void)Fail(restored, operation);
  // A failed step outweighs a failed restore. When the steps succeeded and the restore did not,
  // the call still fails, because the camera is then left on another selector.
  return result != KV_OK ? result : restored;
}

// Saves the camera's selector, switches to the correction's enable value, writes it and puts the
// selector back, so that a caller who uses the selector directly finds it unchanged after a
// successful call.
[[nodiscard]] int32_t SetCorrection(Model* model, const Correction& correction, int32_t enable) {
  int32_t previous = 0;
  int32_t result = model->gentl_.GetReg(FGenTL_FID_ImageCorrectionSelector, &previous);
  // Returns without a restore, which is right at this point: nothing has been changed yet, and
  // there is no saved selector to write back.
  if (result != KV_OK) return Fail(result, correction.set_name);
  result = SelectCorrection(model, correction, correction.set_name);
  // Skipped when the selection failed. The value feature might then still stand for an index or
  // another setting, and a write would change the wrong thing.
  if (result == KV_OK) {
    result = model->gentl_.SetReg(FGenTL_FID_ImageCorrectionValue, static_cast<float>(enable));
    // Only the message: the code is answered after the selector's restore.
    if (result != KV_OK) (void)Fail(result, correction.set_name);
  }
  return RestoreCorrectionSelector(model, previous, result, correction.set_name);
}

// The same frame as SetCorrection with a read in the middle. Reading a correction also writes to
// the camera, because the selector has to be moved for it.
[[nodiscard]] int32_t GetCorrection(Model* model, const Correction& correction, int32_t* output) {
  int32_t previous = 0;
  int32_t result = model->gentl_.GetReg(FGenTL_FID_ImageCorrectionSelector, &previous);
  if (result != KV_OK) return Fail(result, correction.get_name);
  result = SelectCorrection(model, correction, correction.get_name);
  float enabled = 0.0f;
  if (result == KV_OK) {
    result = model->gentl_.GetReg(FGenTL_FID_ImageCorrectionValue, &enabled, sizeof(enabled));
    // Only the message: the code is answered after the selector's restore.
    if (result != KV_OK) (void)Fail(result, correction.get_name);
  }
  result = RestoreCorrectionSelector(model, previous, result, correction.get_name);
  // The output is written only when the restore succeeded too, so after any failure the caller's
  // value is untouched. Any enable value other than 0.0 is reported as 1.
  if (result == KV_OK) *output = enabled != 0.0f ? 1 : 0;
  return result;
}

// ---- temperatures ----

// The camera's temperature selector value of each kvAPI temp_selector
// value (KV_TEMP_IMAGE_SENSOR_DIE_RAW 0 to KV_TEMP_VCSEL_BOARD_A 8).
constexpr int32_t kCameraTemperatureSelector[] = {4, 5, 2, 8, 1, 3, 6, 7, 9};
// Taken from the array itself, so the range check in SetTemperatureSelector and the search in
// GetTemperatureSelector follow when an entry is added.
constexpr uint32_t kTemperatureSelectorCount =
    sizeof(kCameraTemperatureSelector) / sizeof(kCameraTemperatureSelector[0]);

// Camera selector values of the probes.
constexpr int32_t kProbeFrontHousing = 1;
constexpr int32_t kProbeSensorBoard = 2;
constexpr int32_t kProbeRearHousing = 3;
// The chip temperature: every accepted one of these is selected in turn, so
// the last accepted one stays selected.
constexpr int32_t kChipProbes[] = {0, 5, 4, 2};

// Reads the probe that is selected at that moment, so the caller has to select one first. The size
// is passed because the feature is read as a raw float.
[[nodiscard]] int32_t ReadTemperature(Model* model, float* output, const char* operation) {
  const int32_t result =
      model->gentl_.GetReg(FGenTL_FID_DeviceTemperature, output, sizeof(*output));
  if (result != KV_OK) return Fail(result, operation);
  return KV_OK;
}

// A probe the camera's selector must accept (12 when it refuses), then
// selected and read.
[[nodiscard]] int32_t ReadProbedTemperature(Model* model, KvParamRecord<float> Model::*record, int32_t probe,
                              float* output, const char* operation) {
  *output = (model->*record).value;
  // Offline the cached temperature is the answer and counts as a success, whether or not the
  // camera model has this probe.
  if (model->online == 0) return KV_OK;
  // Writing to the settable feature asks whether the camera knows the probe. A refusal is an
  // ordinary answer for models without it, so it gives KV_NOT_SUPPORTED and no log entry, while a
  // failure of the real selection below is logged.
  if (model->gentl_.SetReg(FGenTL_FID_DeviceTemperatureSelector_Settable, probe) != KV_OK) {
    return KV_NOT_SUPPORTED;
  }
  // The probe stays selected after the read. A later GetTemperatureSelector reports it: after the
  // front housing probe, camera value 1, it answers 4.
  const int32_t result = model->gentl_.SetReg(FGenTL_FID_DeviceTemperatureSelector, probe);
  if (result != KV_OK) return Fail(result, operation);
  return ReadTemperature(model, output, operation);
}

// A float record's value, minimum or maximum, replaced while online by the
// feature register at address.
[[nodiscard]] int32_t ReadFloatOnline(Model* model, float cached, uint32_t address, float* output,
                        const char* operation) {
  *output = cached;
  // The cached number arrives as a plain value, so the same steps serve a record's value, minimum
  // and maximum. A successful read goes to the caller alone and does not refresh the record.
  if (model->online == 0) return KV_OK;
  const int32_t result = model->gentl_.GetReg(address, output, sizeof(*output));
  if (result != KV_OK) return Fail(result, operation);
  return KV_OK;
}

[[nodiscard]] int32_t WriteFloatOnline(Model* model, KvParamRecord<float> Model::*record, uint32_t address,
                         float value, const char* operation) {
  // The camera comes first and the record follows only after it has accepted the value, so online
  // the record does not get ahead of the camera. Offline the record is all there is, and the value
  // is stored at once.
  if (model->online != 0) {
    const int32_t result = model->gentl_.SetReg(address, value);
    if (result != KV_OK) return Fail(result, operation);
  }
  (model->*record).value = value;
  return KV_OK;
}

}  // namespace

// ---- device units ----

int32_t KvApiToGentlParamModel::SetDeviceUnitSelector(int32_t value) {
  // Unit 10 exists only in this model, so it is not sent. The camera keeps the unit it had, and
  // choosing a camera unit again sends that number.
  if (value != kHostUnit && online != 0) {
    const int32_t result = gentl_.SetReg(FGenTL_FID_DeviceUnitSelector, value);
    if (result != KV_OK) return Fail(result, "SetDeviceUnitSelector");
  }
  // Stored last because HostUnit reads it: after a failed camera write, the other device-unit
  // handlers go on serving the unit selected before.
  device_unit_selector.value = value;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetDeviceUnitSelector(int32_t* output) {
  *output = device_unit_selector.value;
  // For unit 10 the camera would answer with the unit it last had, so the cached number has to be
  // the answer even while online.
  if (HostUnit(this) || online == 0) return KV_OK;
  const int32_t result = gentl_.GetReg(FGenTL_FID_DeviceUnitSelector, output);
  if (result != KV_OK) return Fail(result, "GetDeviceUnitSelector");
  return KV_OK;
}

// Host and camera units keep their register selection apart: the record holds the host's, the
// camera holds its own. Switching to unit 10 and back does not alter the camera's selection.
int32_t KvApiToGentlParamModel::SetDeviceUnitRegisterSelector(int32_t value) {
  if (HostUnit(this)) {
    // The cast turns negative values into large ones, so one comparison refuses both sides: -1
    // becomes 4294967295. Register 5 passes although the announced maximum is 4.
    if (static_cast<uint32_t>(value) > kHostRegisterLast) return KV_PARAM_NOT_SETTABLE;
    device_unit_register_selector.value = value;
    return KV_OK;
  }
  // A camera unit's selection is not remembered offline; the record is reserved for unit 10 and
  // keeps its value.
  if (online == 0) return KV_OK;
  if (gentl_.SetReg(FGenTL_FID_DeviceUnitRegisterSelector, value) != KV_OK) {
    return KV_PARAM_NOT_SETTABLE;
  }
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetDeviceUnitRegisterSelector(int32_t* output) {
  if (HostUnit(this)) {
    *output = device_unit_register_selector.value;
    return KV_OK;
  }
  // Offline there is no cached selection for a camera unit, so the call succeeds and leaves the
  // output as the caller set it. The three limit getters below do the same.
  if (online == 0) return KV_OK;
  if (gentl_.GetReg(FGenTL_FID_DeviceUnitRegisterSelector, output) != KV_OK) {
    return KV_PARAM_NOT_SETTABLE;
  }
  return KV_OK;
}

// The range depends on the selected unit: fixed for the host, asked from the camera for every
// other unit, whose registers may differ from unit to unit.
int32_t KvApiToGentlParamModel::GetDeviceUnitRegisterSelector_Max(int32_t* output) {
  if (HostUnit(this)) {
    *output = kHostRegisterAnnouncedMax;
    return KV_OK;
  }
  if (online == 0) return KV_OK;
  if (gentl_.GetReg(FGenTL_FID_DeviceUnitRegisterSelector + kMaximumOffset, output) != KV_OK) {
    return KV_PARAM_NOT_SETTABLE;
  }
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetDeviceUnitRegisterSelector_Min(int32_t* output) {
  if (HostUnit(this)) {
    *output = 0;
    return KV_OK;
  }
  if (online == 0) return KV_OK;
  if (gentl_.GetReg(FGenTL_FID_DeviceUnitRegisterSelector + kMinimumOffset, output) != KV_OK) {
    return KV_PARAM_NOT_SETTABLE;
  }
  return KV_OK;
}

// Host registers are numbered without gaps, hence the step of 1; together with the minimum of 0
// and the maximum of 4 this describes the announced host registers.
int32_t KvApiToGentlParamModel::GetDeviceUnitRegisterSelector_Inc(int32_t* output) {
  if (HostUnit(this)) {
    *output = 1;
    return KV_OK;
  }
  if (online == 0) return KV_OK;
  if (gentl_.GetReg(FGenTL_FID_DeviceUnitRegisterSelector + kIncrementOffset, output) !=
      KV_OK) {
    return KV_PARAM_NOT_SETTABLE;
  }
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetDeviceUnitRegisterSelectorName(const void* text,
                                                                  uint32_t size) {
  // The registers of the host unit have numbers but no names, so a selection by name is refused
  // for it.
  if (HostUnit(this)) return KV_PARAM_NOT_SETTABLE;
  if (online == 0) return KV_OK;
  if (gentl_.SetReg(FGenTL_FID_DeviceUnitRegisterSelectorName, text,
                    static_cast<uint64_t>(size)) != KV_OK) {
    return KV_PARAM_NOT_SETTABLE;
  }
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetDeviceUnitRegisterSelectorName(void* buffer, uint64_t* size) {
  return ReadUnitText(this, FGenTL_FID_DeviceUnitRegisterSelectorName, buffer, size);
}

int32_t KvApiToGentlParamModel::GetDeviceUnitRegisterSelectorDesc(void* buffer, uint64_t* size) {
  return ReadUnitText(this, FGenTL_FID_DeviceUnitRegisterSelectorDescription, buffer, size);
}

int32_t KvApiToGentlParamModel::SetDeviceUnitRegisterType(int32_t value) {
  return WriteUnitFeature(this, FGenTL_FID_DeviceUnitRegisterType, value);
}

int32_t KvApiToGentlParamModel::GetDeviceUnitRegisterType(int32_t* output) {
  return ReadUnitFeature(this, FGenTL_FID_DeviceUnitRegisterType, output);
}

int32_t KvApiToGentlParamModel::SetDeviceUnitRegister(int32_t value) {
  if (HostUnit(this)) {
    // A refused host write returns before the cache below is touched. The code is passed on
    // without a log entry, since KV_READ_ONLY_PARAM and KV_NOT_INITIALIZED are answers of the host
    // unit itself.
    const int32_t result = WriteHostRegister(this, value);
    if (result != KV_OK) return result;
  } else if (online != 0) {
    const int32_t result = gentl_.SetReg(FGenTL_FID_DeviceUnitRegister, value);
    if (result != KV_OK) return Fail(result, "SetDeviceUnitRegister");
  }
  // One cache for both kinds of unit. It is read back for a camera unit and not for the host,
  // whose registers have their own storage.
  device_unit_register_value.value = value;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetDeviceUnitRegister(int32_t* output) {
  // Leaves before the cached value is copied: after a clear command written as 1, the cache holds
  // 1 while the register must read 0.
  if (HostUnit(this)) return ReadHostRegister(this, output);
  *output = device_unit_register_value.value;
  if (online == 0) return KV_OK;
  const int32_t result = gentl_.GetReg(FGenTL_FID_DeviceUnitRegister, output);
  if (result != KV_OK) return Fail(result, "GetDeviceUnitRegister");
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetDeviceUnitRegisterEnumValueIndex(int32_t value) {
  return WriteUnitFeature(this, FGenTL_FID_DeviceUnitRegisterEnumValueIndex, value);
}

int32_t KvApiToGentlParamModel::GetDeviceUnitRegisterEnumValueIndex(int32_t* output) {
  return ReadUnitFeature(this, FGenTL_FID_DeviceUnitRegisterEnumValueIndex, output);
}

// Read only, like the enum value below: neither has a setter, and the index is the one part of the
// enum group that can be written.
int32_t KvApiToGentlParamModel::GetDeviceUnitRegisterEnumValueCount(int32_t* output) {
  return ReadUnitFeature(this, FGenTL_FID_DeviceUnitRegisterEnumValueCount, output);
}

int32_t KvApiToGentlParamModel::GetDeviceUnitRegisterEnumValue(int32_t* output) {
  return ReadUnitFeature(this, FGenTL_FID_DeviceUnitRegisterEnumValue, output);
}

// ---- user sets ----

int32_t KvApiToGentlParamModel::SetUserSetLoad_Handler(int32_t value) {
  constexpr const char* kOperation = "SetUserSetLoad_Handler";
  // Offline this cached format is used for the steps below, so a load without a camera applies the
  // known format again. Online it is replaced by what the camera reports after the load.
  uint32_t format = transport_pixel_format.value;
  if (online != 0) {
    // The set takes effect in the camera here. If a later step fails, the call returns an error
    // although the camera already uses the new set; user_set_load then keeps its old value.
    int32_t result = gentl_.SetReg(FGenTL_FID_UserSetLoad, value);
    if (result != KV_OK) return Fail(result, kOperation);
    // The loaded set may have changed the camera's transport format.
    result = GetTransportPixelFormat(&format);
    if (result != KV_OK) return Fail(result, kOperation);
  }
  // The transport format setter, then the chain's input format and the
  // cache.
  int32_t result = SetTransportPixelFormat(format);
  if (result != KV_OK) return Fail(result, kOperation);
  result = FollowPixelFormat(this, format, kOperation);
  if (result != KV_OK) return result;
  // A user set can bring another gain range with it, so the maximum is read again after the load.
  // A failed read is only logged and does not fail the load.
  RefreshGainLimit(this, kOperation, online != 0);
  user_set_load.value = value;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetUserSetDefault_Handler(int32_t value) {
  if (online == 0) return KV_OK;
  const int32_t result = gentl_.SetReg(FGenTL_FID_UserSetDefault, value);
  if (result != KV_OK) return Fail(result, "SetUserSetDefault_Handler");
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetUserSetDefault_Handler(int32_t* output) {
  *output = user_set_default.value;
  if (online == 0) return KV_OK;
  const int32_t result = gentl_.GetReg(FGenTL_FID_UserSetDefault, output);
  if (result != KV_OK) return Fail(result, "GetUserSetDefault_Handler");
  return KV_OK;
}

int32_t KvApiToGentlParamModel::IsSettable_UserSetSelector(int32_t value) {
  // The write to the settable feature asks whether the value would be accepted and does not select
  // the user set. Offline nobody can be asked, so every value counts as settable.
  if (online != 0 && gentl_.SetReg(FGenTL_FID_UserSetSelector_Settable, value) != KV_OK) {
    return KV_PARAM_NOT_SETTABLE;
  }
  return KV_OK;
}

int32_t KvApiToGentlParamModel::IsSettable_UserSetDefault(int32_t value) {
  if (online != 0 && gentl_.SetReg(FGenTL_FID_UserSetDefault_Settable, value) != KV_OK) {
    return KV_PARAM_NOT_SETTABLE;
  }
  return KV_OK;
}

// ---- versions, outputs, timestamp reset ----

int32_t KvApiToGentlParamModel::SetVersionSelector(int32_t value) {
  // The range in the record comes first because its message tells the caller which values are
  // allowed.
  if (value < version_selector.minimum || value > version_selector.maximum) {
    KV_LOG(KV_DL_ERROR,
           "kvSetParam Error: parameter version_selector value %d is out of range (%d:%d)\n",
           value, version_selector.minimum, version_selector.maximum);
    return KV_INVALID_ARG;
  }
  // The record's range is data and could be wider than the list of texts. This check keeps the
  // index inside the list, and the cast catches negative numbers as well.
  if (static_cast<uint32_t>(value) >= kKvVersionTextCount) {
    KV_LOG(KV_DL_ERROR, "kvSetParam Error: parameter version_selector value %d invalid\n", value);
    return KV_INVALID_ARG;
  }
  return SelectVersionText(static_cast<uint32_t>(value));
}

int32_t KvApiToGentlParamModel::IsSettable_GPOMode(int32_t value) {
  // Only high impedance depends on the wiring; every other mode goes straight to the check against
  // the device model's supported values.
  if (value == kKvGpoHighImpedance) {
    int32_t output_line = 0;
    int32_t input_line = 0;
    const bool mapped =
        digital_lines.GetGenTlIdFromKvApiId(kGenTlLineOutput, gpo_selector.value,
                                            &output_line) == KV_OK &&
        digital_lines.GetGenTlIdFromKvApiId(kGenTlLineInput, gpo_selector.value,
                                            &input_line) == KV_OK;
    // High impedance turns the output into its input: only where both are
    // the same line.
    if (mapped && output_line != input_line) return KV_PARAM_NOT_SETTABLE;
  }
  return kv3API_IsParamSupported(static_cast<uint32_t>(device_model_id.value), "gpo_mode", value);
}

int32_t KvApiToGentlParamModel::SetTimestampResetSource_Handler(int32_t value) {
  constexpr const char* kOperation = "SetTimestampResetSource_Handler";
  if (value < ts_rst_source.minimum || value > ts_rst_source.maximum) {
    KV_LOG(KV_DL_ERROR,
           "kvSetParam Error: parameter ts_rst_source value %d is out of range (%d:%d)\n", value,
           ts_rst_source.minimum, ts_rst_source.maximum);
    return KV_INVALID_ARG;
  }
  // The row may be null here. TsRstGpi accepts that, and the refusal follows below once the line
  // has been looked up.
  const TsRstRow* row = TsRstRowOf(value);
  const int32_t gpi = TsRstGpi(row, value);
  int32_t line = 0;
  // The lookup runs for every value, so a device without GPI 1 answers KV_INVALID_ARG even for
  // value 0, which uses no line. For a refused value such as 12 this code also comes before
  // GC_ERR_INVALID_PARAMETER.
  if (digital_lines.GetGenTlIdFromKvApiId(kGenTlLineInput, gpi, &line) != KV_OK) {
    KV_LOG(KV_DL_FATAL,
           "SetTimestampResetSource_Handler Error: Invalid gpi_selector id (%d) "
           "TimeStampResetSource (%d) \n",
           gpi, value);
    return KV_INVALID_ARG;
  }
  int32_t source = kTsRstOff;
  // Reached by 9 to 16, which are inside the table but refused, and by values beyond 37 if the
  // record's range allows them. The null test has to come first, as the kind is read through the
  // pointer.
  if (row == nullptr || row->kind == TsSource::kRefused) {
    KV_LOG(KV_DL_FATAL, "SetTimestampResetSource_Handler Error: Invalid source selected (%d)\n",
           value);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (row->kind == TsSource::kGpiLine) {
    if (line > kTsRstLastGpiLine) {
      KV_LOG(KV_DL_FATAL,
             "SetTimestampResetSource_Handler Error: Invalid GPI source selected (%d)\n", line);
      return GC_ERR_INVALID_PARAMETER;
    }
    source = kTsRstGpiSourceBase + line;
  } else {
    source = row->source;
  }
  // The polarity is written before the source, so the new source does not start out with the
  // invert setting of the old one.
  int32_t result = gentl_.SetReg(FGenTL_FID_TimestampResetSourceInvert, row->invert);
  if (result != KV_OK) return Fail(result, kOperation);
  result = gentl_.SetReg(FGenTL_FID_TimestampResetSource, source);
  if (result != KV_OK) return Fail(result, kOperation);
  // Kept only after both writes succeeded. GetTimestampResetSource answers from this value alone
  // and does not translate the camera's source back.
  ts_rst_source.value = value;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetTimestampResetSource(int32_t* output) {
  *output = ts_rst_source.value;
  return KV_OK;
}

// ---- ToF, totals, payload, flat field, data pipe ----

int32_t KvApiToGentlParamModel::SetTofReadoutMode_Handler(int32_t mode) {
  constexpr const char* kOperation = "SetTofReadoutMode_Handler";
  if (online != 0) {
    const int32_t result = gentl_.SetReg(FGenTL_FID_TofReadoutMode, mode);
    if (result != KV_OK) return Fail(result, kOperation);
  }
  // Of the image data formats, this mode accepts KV_RAW16 and KV_MONO16. Any other is changed to
  // KV_RAW16 with a warning instead of refusing the mode, so the caller's format can differ after
  // a successful call.
  if (mode == kTofReadoutAMinusB && imgdataformat.value != KV_RAW16 &&
      imgdataformat.value != KV_MONO16) {
    KV_LOG(KV_DL_WARNING,
           "KvApiToGentlParamModel::SetTofReadoutMode_Handler: Image format %d is not supported "
           "with ToF A minus B, changing format to KV_RAW16.\n",
           imgdataformat.value);
    const int32_t result = SetImageDataFormatF(KV_RAW16, true);
    if (result != KV_OK) return Fail(result, kOperation);
  }
  // Runs for every mode, also when the format was left alone. If it fails, the camera may already
  // have the new mode while the record keeps the old one.
  const int32_t result = UpdateProcessorsChain(true);
  if (result != KV_OK) return Fail(result, kOperation);
  tof_readout_mode.value = mode;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetWidthTotal(int32_t* output) {
  return GetTotal(this, kWidthTotal, output);
}

int32_t KvApiToGentlParamModel::GetHeightTotal(int32_t* output) {
  return GetTotal(this, kHeightTotal, output);
}

int32_t KvApiToGentlParamModel::GetImagePayloadSize(uint32_t* output) {
  // Works out the size of one image buffer in bytes: aligned line length times height times bytes
  // per pixel, with exceptions for 8-bit formats and for raw transport data. The sizes come from
  // the total getters and are thus already divided by the resize factors.
  constexpr const char* kOperation = "GetImagePayloadSize";
  int32_t width = 0;
  int32_t result = GetWidthTotal(&width);
  if (result != KV_OK) return Fail(result, kOperation);
  int32_t height = 0;
  result = GetHeightTotal(&height);
  if (result != KV_OK) return Fail(result, kOperation);
  uint32_t transport = 0;
  result = gentl_.GetReg(FGenTL_FID_PayloadSize, &transport);
  if (result != KV_OK) return Fail(result, kOperation);

  const auto w = static_cast<uint32_t>(width);
  const auto h = static_cast<uint32_t>(height);
  constexpr uint32_t kAlign = kPayloadLineAlignment;
  // Rounds the width up to a multiple of 64: a width of 1000 gives 1063 / 64 = 16 and so 1024.
  // With a height of 500 the size is 512000 pixels, and a width that is already a multiple stays
  // as it is.
  uint32_t size = ((w + kAlign - 1) / kAlign * kAlign) * h;
  // An 8-bit image keeps the transport's longer lines; without lines
  // (height 0) there is nothing to share out.
  const int32_t format = imgdataformat.value;
  // Each condition is needed: the other formats are converted and have their own line length, and
  // a transport payload no larger than the computed size already fits.
  if ((format == KV_MONO8 || format == KV_RAW8) && transport != 0 && size < transport && h != 0) {
    // With a payload of 650000 and a height of 500 a line has 1300 bytes, and (1300 + 64) / 64 *
    // 64 = 1344 gives 672000. Adding the full 64 moves even an exact multiple up one step, which
    // makes up for the remainder dropped by transport / h, so the result does not fall below the
    // payload.
    size = ((transport / h + kAlign) / kAlign * kAlign) * h;
  }
  // The pixel size comes last because the steps before it count pixels: 512000 pixels of KV_RGB24
  // need 1536000 bytes. Transport data is handed out as received, so the camera's own payload size
  // is the answer.
  size = format == KV_FRM_TRANSPORT_DATA ? transport : size * BytesPerPixel(format);
  imgpayloadsize.value = size;
  *output = size;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetFlatFieldCorrection_Handler(int32_t value) {
  const auto unsigned_value = static_cast<uint32_t>(value);
  // Compared as unsigned numbers, so a negative value turns into a very large one and is refused
  // by the maximum as long as that is not negative itself.
  if (unsigned_value < static_cast<uint32_t>(ffc.minimum) ||
      unsigned_value > static_cast<uint32_t>(ffc.maximum)) {
    KV_LOG(KV_DL_ERROR, "kvSetParam Error: parameter ffc value %d is out of range (%d:%d)\n",
           value, ffc.minimum, ffc.maximum);
    return KV_INVALID_ARG;
  }
  // Created before the stage is looked up and alive until the method returns, so every use of the
  // stage pointer lies within its scope. Move the lookup above it and that no longer holds.
  KvChainHold chain(this);
  ImageProcessor* stage = FindProcessor(KVP_PROC_TYPE_FlatFieldCorrection);
  if (stage == nullptr) {
    KV_LOG(KV_DL_FATAL, "KvApiToGentlParamModel::- Error: Couldn't get processor\n");
    return KV_NOT_INITIALIZED;
  }
  // Switching the correction off needs no reference images, so a caller can disable it without
  // having set either path. Switching it on needs both, and each missing one has its own message.
  if (value != 0) {
    if (!HasText(stage, "FlatFieldPath")) {
      KV_LOG(KV_DL_FATAL, "KvApiToGentlParamModel::- Error: FlatFieldPath is not setted\n");
      return KV_NOT_INITIALIZED;
    }
    if (!HasText(stage, "DarkFieldPath")) {
      KV_LOG(KV_DL_FATAL, "KvApiToGentlParamModel::- Error: DarkFieldPath is not setted\n");
      return KV_NOT_INITIALIZED;
    }
  }
  // A stage whose workers do not start corrects nothing: the value is not
  // taken.
  const int32_t switched = stage->SetExecutionEnabled((unsigned_value & 1u) != 0);
  if (switched != KVPR_OK) return switched;
  ffc.value = value;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetDataPipeParamValue_Handler(float value) {
  constexpr const char* kOperation = "SetDataPipeParamValue_Handler";
  if (online != 0) {
    // A data pipe parameter can change the transport format as a side effect, and the camera does
    // not say so in the write. Reading the format on both sides of the write is how the change is
    // noticed.
    uint32_t before = 0;
    int32_t result = GetTransportPixelFormat(&before);
    if (result != KV_OK) return Fail(result, kOperation);
    result = gentl_.SetReg(FGenTL_FID_DPParamValue, value);
    if (result != KV_OK) return Fail(result, kOperation);
    uint32_t after = 0;
    result = GetTransportPixelFormat(&after);
    if (result != KV_OK) return Fail(result, kOperation);
    // An unchanged format skips the update, so the format-dependent parameters keep what the
    // caller had set.
    if (after != before) {
      result = FollowPixelFormat(this, after, kOperation);
      if (result != KV_OK) return result;
    }
    // Done after every online write, changed format or not, as the gain range may depend on the
    // parameter too. It also sets the auto gain limit back to the gain maximum.
    RefreshGainLimit(this, kOperation, true);
  }
  dp_param_value.value = value;
  return KV_OK;
}

// ---- identity ----

int32_t KvApiToGentlParamModel::GetUserId_Size(uint64_t* size) {
  // The family is recognised by the first two letters of the device name, so the name has to be
  // filled in before this is called.
  for (const UserIdFamily& family : kUserIdFamilies) {
    if (std::strncmp(device_name_text, family.prefix, 2) == 0) {
      *size = family.longest;
      return KV_OK;
    }
  }
  return KV_NOT_SUPPORTED;
}

int32_t KvApiToGentlParamModel::SetUserId(const void* text, uint32_t size) {
  constexpr const char* kOperation = "SetUserId";
  uint64_t longest = 0;
  // Also the check for support: on a device of an unknown family the call ends here with
  // KV_NOT_SUPPORTED, before the text is looked at.
  int32_t result = GetUserId_Size(&longest);
  if (result != KV_OK) return Fail(result, kOperation);
  // Bounded by size, so a text without a terminating zero is not read past its end.
  const size_t length = strnlen(static_cast<const char*>(text), size);
  // The length cannot exceed size, so in effect size decides. In a family with a limit of 4, a
  // size of 5 is refused even when the text itself has two characters.
  if (length > longest || size > longest) {
    KV_LOG(KV_DL_ERROR, "KvApiToGentlParamModel::SetUserId ERROR user id string is too long\n");
    return KV_WRONG_PARAM_SIZE;
  }
  result = gentl_.SetReg(FGenTL_FID_DeviceUserID, text, static_cast<uint64_t>(size));
  if (result != KV_OK) return Fail(result, kOperation);
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetUserId(void* buffer, uint64_t* size) {
  const int32_t result = gentl_.GetReg(FGenTL_FID_DeviceUserID, buffer, size);
  if (result != KV_OK) return Fail(result, "GetUserId");
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetDeviceId(void* buffer, uint64_t* size) {
  const int32_t result = gentl_.GetReg(FGenTL_FID_DeviceID, buffer, size);
  if (result != KV_OK) return Fail(result, "GetDeviceId");
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetDeviceSensSN(void* buffer, uint64_t* size) {
  const size_t length = strnlen(device_sens_sn_text, kKvParamTextSize);
  // An empty serial number text means the device has none to report, which is answered as an
  // unsupported parameter and not as an empty string.
  if (length == 0) return KV_NOT_SUPPORTED_PARAM;
  std::strncpy(static_cast<char*>(buffer), device_sens_sn_text, *size);
  *size = length;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetDeviceManifest(void* buffer, uint64_t* size) {
  // The value behind size is read as the capacity of the buffer before it is written, so the
  // caller has to set it. The null buffer is not refused here, because GetDeviceManifest_Size
  // passes one.
  if (size == nullptr) return KV_INVALID_ARG;
  // Starts out empty because the free at the end runs on every path from here on, also after a
  // failed load.
  ManifestResource reader = {nullptr, nullptr, 0, 0};
  int32_t result = ManifestResource_Load(&reader);
  if (result == KV_OK) {
    // Stores the id in a loaded reader: it cannot fail.
    (void)ManifestResource_SetCameraId(&reader, static_cast<uint32_t>(device_model_id.value));
    // The extraction counts in 32 bits. A larger capacity is cut to the highest 32-bit number,
    // since a plain cast would turn 4294967296 into 0.
    uint32_t count = *size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*size);
    result = ManifestResource_Extract(&reader, static_cast<char*>(buffer), &count);
    // A buffer too small learns the size it needs.
    if (result == KV_OK || result == KV_BUFFER_SIZE_TOO_SMALL) *size = count;
  }
  // The single exit after the load, so the reader is released whether loading, extracting or
  // neither failed. A new early return above would skip it.
  ManifestResource_Free(&reader);
  return result;
}

int32_t KvApiToGentlParamModel::GetDeviceManifest_Size(uint64_t* size) {
  // Uses the full read for its size report, so it returns that method's code as it is, which can
  // be KV_BUFFER_SIZE_TOO_SMALL with the needed size filled in.
  return GetDeviceManifest(nullptr, size);
}

// ---- sensor features ----

int32_t KvApiToGentlParamModel::SetSensorFeatureSelector_Handler(int32_t selector) {
  const SensorFeatureRow* row = SensorFeatureOf(selector);
  if (row == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::SetSensorFeatureSelector_Handler - Error: unexpected "
           "selector:%d\n",
           selector);
    return KV_NOT_IMPLEMENTED;
  }
  int32_t maximum = row->maximum;
  // The divider can lie anywhere on the sensor, so its upper limit depends on the camera and is
  // asked each time this selector is chosen.
  if (selector == kSensorFeatureDividerPosition) {
    const int32_t result = gentl_.GetReg(FGenTL_FID_SensorHeight_Max, &maximum);
    if (result != KV_OK) return Fail(result, "SetSensorFeatureSelector_Handler");
  }
  // One value record serves all sensor features, so its range has to change together with the
  // selector. The three fields are set after the last step that can fail, which leaves the old
  // selection whole on an error.
  sensor_feature_value.minimum = row->minimum;
  sensor_feature_value.maximum = maximum;
  sensor_feature_selector.value = selector;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetSensorFeatureValue_Handler(int32_t value) {
  constexpr const char* kOperation = "SetSensorFeatureValue_Handler";
  // The selector decides which feature the value goes to, so it has to be set first; a stored
  // selector without a row is refused like an unknown one.
  const int32_t selector = sensor_feature_selector.value;
  const SensorFeatureRow* row = SensorFeatureOf(selector);
  if (row == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::SetSensorFeatureValue_Handler - Error: unexpected "
           "selector:%d\n",
           selector);
    return KV_NOT_IMPLEMENTED;
  }
  uint32_t feature = row->feature;
  int32_t written = value;
  if (selector == kSensorFeatureAcquisitionRunning) {
    // The status feature can only tell whether the camera runs, so starting and stopping go to two
    // command features. The value picks the command, and each is triggered by writing 1.
    feature = value != 0 ? FGenTL_FID_AcquisitionStart : FGenTL_FID_AcquisitionStop;
    written = 1;
  } else if (selector == kSensorFeatureLowPower) {
    // The caller sees an on and off switch, while the camera takes a mode: 1 becomes 2, and 0
    // stays 0.
    written = value != 0 ? kLowPowerModeAuto : 0;
  }
  const int32_t result = gentl_.SetReg(feature, written);
  if (result != KV_OK) return Fail(result, kOperation);
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetSensorFeatureValue_Handler(int32_t* output) {
  const int32_t selector = sensor_feature_selector.value;
  const SensorFeatureRow* row = SensorFeatureOf(selector);
  if (row == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "KvApiToGentlParamModel::GetSensorFeatureValue_Handler - Error: unexpected "
           "selector:%d\n",
           selector);
    return KV_NOT_IMPLEMENTED;
  }
  // Reads the feature of the row also for selector 3, whose writes go to the start and stop
  // commands. The camera's number is handed over as it is, without undoing the conversions made
  // when writing.
  const int32_t result = gentl_.GetReg(row->feature, output);
  if (result != KV_OK) return Fail(result, "GetSensorFeatureValue_Handler");
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetSensorLinePeriod(float value) {
  return WriteFloatOnline(this, &Model::sensor_line_period, FGenTL_FID_SensorLinePeriod, value,
                          "SetSensorLinePeriod");
}

int32_t KvApiToGentlParamModel::GetSensorLinePeriod(float* output) {
  return ReadFloatOnline(this, sensor_line_period.value, FGenTL_FID_SensorLinePeriod, output,
                         "GetSensorLinePeriod");
}

int32_t KvApiToGentlParamModel::GetSensorLinePeriod_Max(float* output) {
  // The limits have feature ids of their own here. The record's maximum is the offline answer.
  return ReadFloatOnline(this, sensor_line_period.maximum, FGenTL_FID_SensorLinePeriod_Max,
                         output, "GetSensorLinePeriod_Max");
}

int32_t KvApiToGentlParamModel::GetSensorLinePeriod_Min(float* output) {
  return ReadFloatOnline(this, sensor_line_period.minimum, FGenTL_FID_SensorLinePeriod_Min,
                         output, "GetSensorLinePeriod_Min");
}

// ---- corrections ----

int32_t KvApiToGentlParamModel::SetColumnFpnCorrection_Handler(int32_t enable) {
  return SetCorrection(this, kColumnFpn, enable);
}
int32_t KvApiToGentlParamModel::SetRowFpnCorrection_Handler(int32_t enable) {
  return SetCorrection(this, kRowFpn, enable);
}
int32_t KvApiToGentlParamModel::SetColumnBlackOffsetCorrection_Handler(int32_t enable) {
  return SetCorrection(this, kColumnBlackOffset, enable);
}
int32_t KvApiToGentlParamModel::SetRowBlackOffsetCorrection_Handler(int32_t enable) {
  return SetCorrection(this, kRowBlackOffset, enable);
}
int32_t KvApiToGentlParamModel::GetColumnFpnCorrection_Handler(int32_t* output) {
  return GetCorrection(this, kColumnFpn, output);
}
int32_t KvApiToGentlParamModel::GetRowFpnCorrection_Handler(int32_t* output) {
  return GetCorrection(this, kRowFpn, output);
}
int32_t KvApiToGentlParamModel::GetColumnBlackOffsetCorrection_Handler(int32_t* output) {
  return GetCorrection(this, kColumnBlackOffset, output);
}
int32_t KvApiToGentlParamModel::GetRowBlackOffsetCorrection_Handler(int32_t* output) {
  return GetCorrection(this, kRowBlackOffset, output);
}

// ---- temperatures ----

int32_t KvApiToGentlParamModel::SetTemperatureSelector(int32_t value) {
  // The cast refuses negative values as well as those from 9 up, and has to stand before the array
  // is indexed.
  if (static_cast<uint32_t>(value) >= kTemperatureSelectorCount) return KV_NOT_SUPPORTED;
  const int32_t result =
      gentl_.SetReg(FGenTL_FID_DeviceTemperatureSelector, kCameraTemperatureSelector[value]);
  if (result != KV_OK) return Fail(result, "SetTemperatureSelector");
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetTemperatureSelector(int32_t* output) {
  int32_t camera = 0;
  const int32_t result = gentl_.GetReg(FGenTL_FID_DeviceTemperatureSelector, &camera);
  if (result != KV_OK) return Fail(result, "GetTemperatureSelector");
  *output = temp_selector.value;
  // Searches the table backwards, from the camera's number to the kvAPI one: camera value 8 is
  // found at index 3. A number that is not in the table, such as probe 0 from the chip
  // temperature, leaves the cached selector as the answer.
  for (uint32_t kvapi = 0; kvapi < kTemperatureSelectorCount; ++kvapi) {
    if (kCameraTemperatureSelector[kvapi] == camera) {
      *output = static_cast<int32_t>(kvapi);
      break;
    }
  }
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetTemperatureSensor(float* output) {
  constexpr const char* kOperation = "GetTemperatureSensor";
  *output = chip_temp.value;
  if (online == 0) return KV_OK;
  // Tells a camera that accepted no probe from one that accepted some; without it the read below
  // would return the temperature of whatever was selected before.
  bool selected = false;
  for (int32_t probe : kChipProbes) {
    // A refused probe is normal, since camera models differ, so the loop goes on. If 0 and 4 are
    // accepted and 5 and 2 are not, the loop selects 0, then 4, and the temperature is that of
    // probe 4.
    if (gentl_.SetReg(FGenTL_FID_DeviceTemperatureSelector_Settable, probe) != KV_OK) continue;
    const int32_t result = gentl_.SetReg(FGenTL_FID_DeviceTemperatureSelector, probe);
    // A probe the camera had just accepted but then fails to select is a real error and ends the
    // call, even if an earlier probe was selected.
    if (result != KV_OK) return Fail(result, kOperation);
    selected = true;
  }
  if (!selected) return KV_NOT_SUPPORTED;
  return ReadTemperature(this, output, kOperation);
}

int32_t KvApiToGentlParamModel::GetTemperatureHousing(float* output) {
  return ReadProbedTemperature(this, &Model::hous_temp, kProbeFrontHousing, output,
                               "GetTemperatureHousing");
}

int32_t KvApiToGentlParamModel::GetTemperatureHousingBackSide(float* output) {
  return ReadProbedTemperature(this, &Model::hous_back_side_temp, kProbeRearHousing, output,
                               "GetTemperatureHousingBackSide");
}

int32_t KvApiToGentlParamModel::GetTemperatureSensorBoard(float* output) {
  constexpr const char* kOperation = "GetTemperatureSensorBoard";
  *output = sensor_board_temp.value;
  if (online == 0) return KV_OK;
  // Selected without asking first whether the camera knows the probe. A camera without it
  // therefore gives a logged error with the camera's own code, not KV_NOT_SUPPORTED as for the
  // housing probes.
  const int32_t result = gentl_.SetReg(FGenTL_FID_DeviceTemperatureSelector, kProbeSensorBoard);
  if (result != KV_OK) return Fail(result, kOperation);
  return ReadTemperature(this, output, kOperation);
}

int32_t KvApiToGentlParamModel::SetTargetTemperature(float value) {
  return WriteFloatOnline(this, &Model::target_temp, FGenTL_FID_DeviceTemperatureControlTarget,
                          value, "SetTargetTemperature");
}

int32_t KvApiToGentlParamModel::GetTargetTemperature(float* output) {
  return ReadFloatOnline(this, target_temp.value, FGenTL_FID_DeviceTemperatureControlTarget,
                         output, "GetTargetTemperature");
}

int32_t KvApiToGentlParamModel::GetTargetTemperature_Max(float* output) {
  return ReadFloatOnline(this, target_temp.maximum,
                         FGenTL_FID_DeviceTemperatureControlTarget_Max, output,
                         "GetTargetTemperature_Max");
}

int32_t KvApiToGentlParamModel::GetTargetTemperature_Min(float* output) {
  return ReadFloatOnline(this, target_temp.minimum,
                         FGenTL_FID_DeviceTemperatureControlTarget_Min, output,
                         "GetTargetTemperature_Min");
}

// ---- table fills ----

void KvModelGetters_Fill_DeviceSettings(KvModelGetterTable* table) {
  // Each entry is stored under its parameter's index. Entries made from a method run the logic
  // above, which may ask the camera, while the field entries name a member of the parameter's
  // record directly.
  KvModelGetter* g = table->getters;

  g[KV_GETTER_DEVICE_UNIT_SELECTOR] = SeededIntSlot<&Model::GetDeviceUnitSelector>;
  g[KV_GETTER_DEVICE_UNIT_SELECTOR_MAX] = IntField<&Model::device_unit_selector, kMaximum>;
  g[KV_GETTER_DEVICE_UNIT_SELECTOR_MIN] = IntField<&Model::device_unit_selector, kMinimum>;
  g[KV_GETTER_DEVICE_UNIT_SELECTOR_INC] = IntField<&Model::device_unit_selector, kIncrement>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_SELECTOR] = SeededIntSlot<&Model::GetDeviceUnitRegisterSelector>;
  // The limits of the register selector go through methods because they differ between the host
  // unit and the camera units. The limits of the unit selector above come from its record.
  g[KV_GETTER_DEVICE_UNIT_REGISTER_SELECTOR_MAX] =
      SeededIntSlot<&Model::GetDeviceUnitRegisterSelector_Max>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_SELECTOR_MIN] =
      SeededIntSlot<&Model::GetDeviceUnitRegisterSelector_Min>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_SELECTOR_INC] =
      SeededIntSlot<&Model::GetDeviceUnitRegisterSelector_Inc>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_VALUE] = SeededIntSlot<&Model::GetDeviceUnitRegister>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_VALUE_MAX] =
      IntField<&Model::device_unit_register_value, kMaximum>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_VALUE_MIN] =
      IntField<&Model::device_unit_register_value, kMinimum>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_VALUE_INC] =
      IntField<&Model::device_unit_register_value, kIncrement>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_COUNT] =
      SeededIntSlot<&Model::GetDeviceUnitRegisterEnumValueCount>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_COUNT_MAX] =
      IntField<&Model::device_unit_register_enum_value_count, kMaximum>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_COUNT_MIN] =
      IntField<&Model::device_unit_register_enum_value_count, kMinimum>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_COUNT_INC] =
      IntField<&Model::device_unit_register_enum_value_count, kIncrement>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_INDEX] =
      SeededIntSlot<&Model::GetDeviceUnitRegisterEnumValueIndex>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_INDEX_MAX] =
      IntField<&Model::device_unit_register_enum_value_index, kMaximum>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_INDEX_MIN] =
      IntField<&Model::device_unit_register_enum_value_index, kMinimum>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_INDEX_INC] =
      IntField<&Model::device_unit_register_enum_value_index, kIncrement>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE] =
      SeededIntSlot<&Model::GetDeviceUnitRegisterEnumValue>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_MAX] =
      IntField<&Model::device_unit_register_enum_value, kMaximum>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_MIN] =
      IntField<&Model::device_unit_register_enum_value, kMinimum>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_INC] =
      IntField<&Model::device_unit_register_enum_value, kIncrement>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_TYPE] = SeededIntSlot<&Model::GetDeviceUnitRegisterType>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_SELECTOR_NAME] =
      TextSlot<&Model::GetDeviceUnitRegisterSelectorName>;
  g[KV_GETTER_DEVICE_UNIT_REGISTER_SELECTOR_DESC] =
      TextSlot<&Model::GetDeviceUnitRegisterSelectorDesc>;

  g[KV_GETTER_USER_SET_DEFAULT] = SeededIntSlot<&Model::GetUserSetDefault_Handler>;
  g[KV_GETTER_TS_RST_SOURCE] = SeededIntSlot<&Model::GetTimestampResetSource>;

  g[KV_GETTER_WIDTH_TOTAL] = SeededIntSlot<&Model::GetWidthTotal>;
  g[KV_GETTER_WIDTH_TOTAL_MAX] = IntField<&Model::width_total, kMaximum>;
  g[KV_GETTER_WIDTH_TOTAL_MIN] = IntField<&Model::width_total, kMinimum>;
  g[KV_GETTER_WIDTH_TOTAL_INC] = IntField<&Model::width_total, kIncrement>;
  g[KV_GETTER_HEIGHT_TOTAL] = SeededIntSlot<&Model::GetHeightTotal>;
  g[KV_GETTER_HEIGHT_TOTAL_MAX] = IntField<&Model::height_total, kMaximum>;
  g[KV_GETTER_HEIGHT_TOTAL_MIN] = IntField<&Model::height_total, kMinimum>;
  g[KV_GETTER_HEIGHT_TOTAL_INC] = IntField<&Model::height_total, kIncrement>;
  g[KV_GETTER_IMGPAYLOADSIZE] = SeededUIntSlot<&Model::GetImagePayloadSize>;
  // Flat-field correction runs in a processing stage on the host, so the record that
  // SetFlatFieldCorrection_Handler fills is the source here and the camera has no say.
  g[KV_GETTER_FFC] = IntField<&Model::ffc, kValue>;
  g[KV_GETTER_FFC_MAX] = IntField<&Model::ffc, kMaximum>;
  g[KV_GETTER_FFC_MIN] = IntField<&Model::ffc, kMinimum>;
  g[KV_GETTER_FFC_INC] = IntField<&Model::ffc, kIncrement>;

  g[KV_GETTER_DEVICE_USER_ID] = TextSlot<&Model::GetUserId>;
  g[KV_GETTER_DEVICE_USER_ID_SIZE] = SizeSlot<&Model::GetUserId_Size>;
  g[KV_GETTER_DEVICE_ID] = TextSlot<&Model::GetDeviceId>;
  g[KV_GETTER_DEVICE_SENS_SN] = TextSlot<&Model::GetDeviceSensSN>;
  g[KV_GETTER_DEVICE_MANIFEST] = TextSlot<&Model::GetDeviceManifest>;
  g[KV_GETTER_DEVICE_MANIFEST_SIZE] = SizeSlot<&Model::GetDeviceManifest_Size>;
  g[KV_GETTER_DOWNSAMPLING_MAX] = SeededIntSlot<&Model::GetDownsampling_Max>;

  g[KV_GETTER_SENSOR_FEATURE_VALUE] = SeededIntSlot<&Model::GetSensorFeatureValue_Handler>;
  g[KV_GETTER_SENSOR_LINE_PERIOD] = SeededFloatSlot<&Model::GetSensorLinePeriod>;
  g[KV_GETTER_SENSOR_LINE_PERIOD_MAX] = SeededFloatSlot<&Model::GetSensorLinePeriod_Max>;
  g[KV_GETTER_SENSOR_LINE_PERIOD_MIN] = SeededFloatSlot<&Model::GetSensorLinePeriod_Min>;
  // The increment comes from the record, while the value and the two limits around it are asked
  // from the camera when online.
  g[KV_GETTER_SENSOR_LINE_PERIOD_INC] = FloatField<&Model::sensor_line_period, kIncrement>;

  g[KV_GETTER_COLUMN_FPN_CORRECTION] = SeededIntSlot<&Model::GetColumnFpnCorrection_Handler>;
  g[KV_GETTER_ROW_FPN_CORRECTION] = SeededIntSlot<&Model::GetRowFpnCorrection_Handler>;
  g[KV_GETTER_COLUMN_BLACK_OFFSET_CORRECTION] =
      SeededIntSlot<&Model::GetColumnBlackOffsetCorrection_Handler>;
  g[KV_GETTER_ROW_BLACK_OFFSET_CORRECTION] =
      SeededIntSlot<&Model::GetRowBlackOffsetCorrection_Handler>;

  g[KV_GETTER_TEMP_SELECTOR] = SeededIntSlot<&Model::GetTemperatureSelector>;
  g[KV_GETTER_TEMP_SELECTOR_MAX] = IntField<&Model::temp_selector, kMaximum>;
  g[KV_GETTER_TEMP_SELECTOR_MIN] = IntField<&Model::temp_selector, kMinimum>;
  g[KV_GETTER_TEMP_SELECTOR_INC] = IntField<&Model::temp_selector, kIncrement>;
  g[KV_GETTER_CHIP_TEMP] = SeededFloatSlot<&Model::GetTemperatureSensor>;
  g[KV_GETTER_CHIP_TEMP_MAX] = FloatField<&Model::chip_temp, kMaximum>;
  g[KV_GETTER_CHIP_TEMP_MIN] = FloatField<&Model::chip_temp, kMinimum>;
  g[KV_GETTER_CHIP_TEMP_INC] = FloatField<&Model::chip_temp, kIncrement>;
  g[KV_GETTER_HOUS_TEMP] = SeededFloatSlot<&Model::GetTemperatureHousing>;
  g[KV_GETTER_HOUS_TEMP_MAX] = FloatField<&Model::hous_temp, kMaximum>;
  g[KV_GETTER_HOUS_TEMP_MIN] = FloatField<&Model::hous_temp, kMinimum>;
  g[KV_GETTER_HOUS_TEMP_INC] = FloatField<&Model::hous_temp, kIncrement>;
  g[KV_GETTER_HOUS_BACK_SIDE_TEMP] = SeededFloatSlot<&Model::GetTemperatureHousingBackSide>;
  g[KV_GETTER_HOUS_BACK_SIDE_TEMP_MAX] = FloatField<&Model::hous_back_side_temp, kMaximum>;
  g[KV_GETTER_HOUS_BACK_SIDE_TEMP_MIN] = FloatField<&Model::hous_back_side_temp, kMinimum>;
  g[KV_GETTER_HOUS_BACK_SIDE_TEMP_INC] = FloatField<&Model::hous_back_side_temp, kIncrement>;
  g[KV_GETTER_SENSOR_BOARD_TEMP] = SeededFloatSlot<&Model::GetTemperatureSensorBoard>;
  g[KV_GETTER_SENSOR_BOARD_TEMP_MAX] = FloatField<&Model::sensor_board_temp, kMaximum>;
  g[KV_GETTER_SENSOR_BOARD_TEMP_MIN] = FloatField<&Model::sensor_board_temp, kMinimum>;
  g[KV_GETTER_SENSOR_BOARD_TEMP_INC] = FloatField<&Model::sensor_board_temp, kIncrement>;
  g[KV_GETTER_TARGET_TEMP] = SeededFloatSlot<&Model::GetTargetTemperature>;
  // The target is the one temperature that can be set, and its limits are read from the camera
  // when online. The limits of the measured temperatures come from their records.
  g[KV_GETTER_TARGET_TEMP_MAX] = SeededFloatSlot<&Model::GetTargetTemperature_Max>;
  g[KV_GETTER_TARGET_TEMP_MIN] = SeededFloatSlot<&Model::GetTargetTemperature_Min>;
  g[KV_GETTER_TARGET_TEMP_INC] = FloatField<&Model::target_temp, kIncrement>;
}

// Fills three parts of the table: the numeric setters, the checks whether a value may be set, and
// the text setters. A parameter with a getter above but no entry here, such as a measured
// temperature, gets no setter from this method.
void KvModelSetters_Fill_DeviceSettings(KvModelSetterTable* table) {
  KvModelSetter* s = table->setters;
  s[KV_SETTER_DEVICE_UNIT_SELECTOR] = IntSetterSlot<&Model::SetDeviceUnitSelector>;
  s[KV_SETTER_DEVICE_UNIT_REGISTER_SELECTOR] =
      IntSetterSlot<&Model::SetDeviceUnitRegisterSelector>;
  s[KV_SETTER_DEVICE_UNIT_REGISTER_TYPE] = IntSetterSlot<&Model::SetDeviceUnitRegisterType>;
  s[KV_SETTER_DEVICE_UNIT_REGISTER_VALUE] = IntSetterSlot<&Model::SetDeviceUnitRegister>;
  s[KV_SETTER_DEVICE_UNIT_REGISTER_ENUM_VALUE_INDEX] =
      IntSetterSlot<&Model::SetDeviceUnitRegisterEnumValueIndex>;

  s[KV_SETTER_USER_SET_LOAD] = IntSetterSlot<&Model::SetUserSetLoad_Handler>;
  s[KV_SETTER_USER_SET_DEFAULT] = IntSetterSlot<&Model::SetUserSetDefault_Handler>;
  s[KV_SETTER_VERSION_SELECTOR] = IntSetterSlot<&Model::SetVersionSelector>;
  s[KV_SETTER_TS_RST_SOURCE] = IntSetterSlot<&Model::SetTimestampResetSource_Handler>;
  s[KV_SETTER_TOF_READOUT_MODE] = IntSetterSlot<&Model::SetTofReadoutMode_Handler>;
  s[KV_SETTER_FFC] = IntSetterSlot<&Model::SetFlatFieldCorrection_Handler>;
  s[KV_SETTER_DP_PARAM_VALUE] = FloatSetterSlot<&Model::SetDataPipeParamValue_Handler>;

  s[KV_SETTER_SENSOR_FEATURE_SELECTOR] = IntSetterSlot<&Model::SetSensorFeatureSelector_Handler>;
  s[KV_SETTER_SENSOR_FEATURE_VALUE] = IntSetterSlot<&Model::SetSensorFeatureValue_Handler>;
  s[KV_SETTER_SENSOR_LINE_PERIOD] = FloatSetterSlot<&Model::SetSensorLinePeriod>;
  s[KV_SETTER_COLUMN_FPN_CORRECTION] = IntSetterSlot<&Model::SetColumnFpnCorrection_Handler>;
  s[KV_SETTER_ROW_FPN_CORRECTION] = IntSetterSlot<&Model::SetRowFpnCorrection_Handler>;
  s[KV_SETTER_COLUMN_BLACK_OFFSET_CORRECTION] =
      IntSetterSlot<&Model::SetColumnBlackOffsetCorrection_Handler>;
  s[KV_SETTER_ROW_BLACK_OFFSET_CORRECTION] =
      IntSetterSlot<&Model::SetRowBlackOffsetCorrection_Handler>;
  s[KV_SETTER_TEMP_SELECTOR] = IntSetterSlot<&Model::SetTemperatureSelector>;
  s[KV_SETTER_TARGET_TEMP] = FloatSetterSlot<&Model::SetTargetTemperature>;

  // These answer whether a value would be accepted without applying it, so the setters above do
  // not depend on them having been called.
  KvSettableCheck* c = table->settable_checks;
  c[KV_SETTABLE_GPO_MODE] = CheckSlot<&Model::IsSettable_GPOMode>;
  c[KV_SETTABLE_USER_SET_SELECTOR] = CheckSlot<&Model::IsSettable_UserSetSelector>;
  c[KV_SETTABLE_USER_SET_DEFAULT] = CheckSlot<&Model::IsSettable_UserSetDefault>;

  // Text setters are registered by parameter name instead of by index, so the spelling of these
  // names has to match the parameter names exactly.
  KvModelSetters_FillStrings(table, {
      {"device_user_id", StringSetterSlot<&Model::SetUserId>},
      {"device_unit_register_selector_name",
       StringSetterSlot<&Model::SetDeviceUnitRegisterSelectorName>},
  });
}
