// Auto exposure and white balance of the parameter model: the measuring
// regions of the auto exposure stage and of the white-balance stage,
// auto_wb and the one-shot manual_wb, and the hooks through which the set
// and get tables reach the processing chain. None of them writes a camera
// register; they keep the model's records and hand the values to the
// stages. Stage parameters go through the chain, under its lock, because
// the thread that processes images reads and writes them meanwhile.
#include <cstring>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel_log.h"
#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "API/kvFAPI/camera_model/kvfapi_model_slots.h"
#include "API/kvFAPI/camera_model/kvfapi_set_table.h"
#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "platform/kv_log.h"

using namespace kvfapi_slots;

namespace {

// The stage type that the white-balance code in these functions passes to FindProcessor and to the
// chain's set and get calls. The auto exposure setters use kKvAeagProcessorType instead, so a
// region value reaches a stage only when type and parameter name belong together.
constexpr uint32_t kWhiteBalanceProcessorType = 25;

// Lines of the size reads of the white-balance maxima and of the colour
// check of auto_wb in the failure messages; the model's source gives them
// no fixed line.
constexpr int kWhiteBalanceRoiMaxLine = 0;
// Printed as the line number when the sensor colour cannot be read in SetWhiteBalanceAuto_Handler;
// it has no effect on the result.
constexpr int kWhiteBalanceAutoLine = 0;

using Record = KvParamRecord<int32_t>;

// The record's limits compared unsigned.
[[nodiscard]] bool InRecordRange(uint32_t value, const Record& record) {
  // The casts fold the test for negative input into the upper limit: with limits 0 to 100, a value
  // of -1 becomes 4294967295 and is refused as too large. This orders numbers correctly only while
  // the limits themselves are not negative.
  return value >= static_cast<uint32_t>(record.minimum) &&
         value <= static_cast<uint32_t>(record.maximum);
}

// Prints the value as signed, so an input that was compared as 4294967295 shows up as -1 in the
// message. The callers log before they return KV_INVALID_ARG and before they touch a record or a
// stage.
void LogOutOfRange(const char* name, int32_t value, const Record& record) {
  KV_LOG(KV_DL_ERROR, "kvSetParam Error: parameter %s value %d is out of range (%d:%d)\n", name,
         value, record.minimum, record.maximum);
}

// A stage parameter as an unsigned number: the fraction dropped, below 0
// (and not a number) 0, above the range its largest value.
[[nodiscard]] uint32_t TruncateToUnsigned(double value) {
  // Written as a negated comparison because every ordered comparison with NaN is false; a plain
  // test for value <= 0 would let NaN through to the cast.
  if (!(value > 0.0)) return 0;
  // Converting a double outside the range of the target type is undefined in C++, so large values
  // are clamped before the cast. After both tests 3.9 becomes 3 and 0.5 becomes 0.
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(value);
}

// Sets a parameter of the chain's stage of a type. The answer is not used:
// the callers' answer is the model's record, and a stage that is missing or
// refuses the value logs it and keeps its own.
void SetStageParameter(KvApiToGentlParamModel* model, uint32_t type, const char* name,
                       double value) {
  (void)model->processors_chain->SetProcessorParam(name, type, value);
}

// The severity is chosen by the caller: a missing stage is logged as fatal by the auto exposure
// setters and the manual balance, but only as trace by the white-balance reads and the auto_wb
// handler.
void LogNoProcessor(uint8_t severity, const char* handler) {
  KV_LOG(severity, "KvApiToGentlParamModel::%s - Error: Couldn't get processor\n", handler);
}

// ---- auto exposure region ----

// One offset of the region: its record, its stage parameter and handler.
struct AeagOffset {
  // A pointer to a member, not to an object, so that one constant description serves all model
  // instances; the setter binds it to its model with model->*.
  Record KvApiToGentlParamModel::*record;
  const char* name;
  const char* parameter;
  const char* handler;
};

// One size of the region, with the offset of the same direction.
struct AeagSize {
  Record KvApiToGentlParamModel::*record;
  // SetAeagSize reads this record's value to find the far edge and rewrites its maximum, so it
  // must be the offset along the same axis as the size.
  Record KvApiToGentlParamModel::*offset;
  const char* name;
  const char* parameter;
  const char* handler;
};

// The model's name and the stage's name for the parameter differ in case (aeag and AEAG). The
// first goes into log messages, the second is the key given to the chain, so they cannot be
// swapped.
constexpr AeagOffset kAeagOffsetX = {&KvApiToGentlParamModel::aeag_roi_offset_x,
                                     "aeag_roi_offset_x", "AEAG_roi_offset_x",
                                     "SetAutoExposureAutoGainROIoffsetX"};
constexpr AeagOffset kAeagOffsetY = {&KvApiToGentlParamModel::aeag_roi_offset_y,
                                     "aeag_roi_offset_y", "AEAG_roi_offset_y",
                                     "SetAutoExposureAutoGainROIoffsetY"};
// Pairs the width with the X offset; the height below is paired with the Y offset. Crossing them
// would limit one direction by the other's position.
constexpr AeagSize kAeagWidth = {&KvApiToGentlParamModel::aeag_roi_width,
                                 &KvApiToGentlParamModel::aeag_roi_offset_x, "aeag_roi_width",
                                 "AEAG_roi_width", "SetAutoExposureAutoGainROIWidth"};
constexpr AeagSize kAeagHeight = {&KvApiToGentlParamModel::aeag_roi_height,
                                  &KvApiToGentlParamModel::aeag_roi_offset_y, "aeag_roi_height",
                                  "AEAG_roi_height", "SetAutoExposureAutoGainROIHeight"};

// Checks the offset against its record, whose maximum SetAeagSize lowers as the region grows. That
// is how offset plus size stays within the full extent without this function looking at the size.
// The order is range, then stage, then record, so a refused value or a missing stage leaves the
// record as it was.
[[nodiscard]] int32_t SetAeagOffset(KvApiToGentlParamModel* model, const AeagOffset& offset, int32_t value) {
  Record& record = model->*offset.record;
  if (!InRecordRange(static_cast<uint32_t>(value), record)) {
    LogOutOfRange(offset.name, value, record);
    return KV_INVALID_ARG;
  }
  // Held until the function returns, so the stage found by the check below is still the one
  // addressed when the parameter is set, and the record changes under the same hold.
  KvChainHold chain(model);
  if (model->FindProcessor(kKvAeagProcessorType) == nullptr) {
    LogNoProcessor(KV_DL_FATAL, offset.handler);
    return KV_NOT_INITIALIZED;
  }
  SetStageParameter(model, kKvAeagProcessorType, offset.parameter, static_cast<uint32_t>(value));
  record.value = value;
  return KV_OK;
}

// Accepts a size only if the region still fits at its present offset, then moves the offset's
// upper limit to match. With a maximum of 1280 and an offset of 200, a width of 1000 ends at 1200
// and is accepted, and the offset's maximum becomes 280. A width of 1100 would end at 1300 and is
// refused.
[[nodiscard]] int32_t SetAeagSize(KvApiToGentlParamModel* model, const AeagSize& size, int32_t value) {
  Record& record = model->*size.record;
  Record& offset = model->*size.offset;
  const uint32_t requested = static_cast<uint32_t>(value);
  // Summed in 64 bits because two 32-bit values can wrap: a size of 4294967295 (a passed -1) plus
  // an offset of 200 would come out as 199 and pass the upper check.
  const uint64_t far_edge = uint64_t{requested} + static_cast<uint32_t>(offset.value);
  // The size record's maximum stands for the full extent and is not reduced by the offset. The
  // upper check therefore uses the far edge, and InRecordRange alone would not be enough here.
  if (requested < static_cast<uint32_t>(record.minimum) ||
      far_edge > static_cast<uint32_t>(record.maximum)) {
    LogOutOfRange(size.name, value, record);
    return KV_INVALID_ARG;
  }
  KvChainHold chain(model);
  if (model->FindProcessor(kKvAeagProcessorType) == nullptr) {
    LogNoProcessor(KV_DL_FATAL, size.handler);
    return KV_NOT_INITIALIZED;
  }
  SetStageParameter(model, kKvAeagProcessorType, size.parameter, requested);
  record.value = value;
  // Cannot go below 0, because the far-edge check has already shown that the requested size is no
  // larger than the maximum. It must follow the successful checks: changed earlier, a refused size
  // would still narrow the offsets that SetAeagOffset accepts.
  offset.maximum = static_cast<int32_t>(static_cast<uint32_t>(record.maximum) - requested);
  return KV_OK;
}

// ---- white-balance region ----

// One value of the region: its record, the record of the other value of
// the same direction (for the maximum), the stage parameter and the names
// its messages carry.
struct WhiteBalanceRegionValue {
  Record KvApiToGentlParamModel::*record;
  // For an offset this is the size along the same axis, and for a size it is the offset.
  // GetWhiteBalanceRegionMax subtracts its value from the image dimension.
  Record KvApiToGentlParamModel::*other;
  // Selects the image dimension the maximum is taken from: the width when true, the height when
  // false. It has to agree with the axis of both records.
  bool horizontal;
  const char* name;
  const char* parameter;
  const char* getter;
  const char* maximum_getter;
};

// The two getter names are only text for failure messages; the functions themselves are bound to
// their slots in KvModelGetters_Fill_WhiteBalance.
constexpr WhiteBalanceRegionValue kWbOffsetX = {
    &KvApiToGentlParamModel::wb_roi_offset_x, &KvApiToGentlParamModel::wb_roi_width, true,
    "wb_roi_offset_x", "WB_roi_offset_x", "GetWhiteBalanceROIoffsetX",
    "GetWhiteBalanceROIoffsetX_Max"};
constexpr WhiteBalanceRegionValue kWbOffsetY = {
    &KvApiToGentlParamModel::wb_roi_offset_y, &KvApiToGentlParamModel::wb_roi_height, false,
    "wb_roi_offset_y", "WB_roi_offset_y", "GetWhiteBalanceROIoffsetY",
    "GetWhiteBalanceROIoffsetY_Max"};
// Mirrors kWbOffsetX with record and other exchanged, so the offset limits the width and the width
// limits the offset.
constexpr WhiteBalanceRegionValue kWbWidth = {
    &KvApiToGentlParamModel::wb_roi_width, &KvApiToGentlParamModel::wb_roi_offset_x, true,
    "wb_roi_width", "WB_roi_width", "GetWhiteBalanceROIWidth", "GetWhiteBalanceROIWidth_Max"};
constexpr WhiteBalanceRegionValue kWbHeight = {
    &KvApiToGentlParamModel::wb_roi_height, &KvApiToGentlParamModel::wb_roi_offset_y, false,
    "wb_roi_height", "WB_roi_height", "GetWhiteBalanceROIHeight", "GetWhiteBalanceROIHeight_Max"};

// Unlike the auto exposure setters, this one does not require the stage to exist: the value is
// pushed to whatever stages know the parameter and the record is stored either way. The range
// check uses the maximum last stored in the record, which GetWhiteBalanceRegionMax refreshes.
[[nodiscard]] int32_t SetWhiteBalanceRegion(KvApiToGentlParamModel* model, const WhiteBalanceRegionValue& item,
                              int32_t value) {
  Record& record = model->*item.record;
  if (!InRecordRange(static_cast<uint32_t>(value), record)) {
    LogOutOfRange(item.name, value, record);
    return KV_INVALID_ARG;
  }
  KvApiToGentlParamModel::PushToProcessors(model, item.parameter,
                                           static_cast<uint32_t>(value));
  record.value = value;
  return KV_OK;
}

// The stage is the source of the value here, and the record is brought in line with it. On failure
// neither the record nor the output is written, so a caller must look at the result before using
// the output.
[[nodiscard]] int32_t GetWhiteBalanceRegion(KvApiToGentlParamModel* model, const WhiteBalanceRegionValue& item,
                              uint32_t* output) {
  KvChainHold chain(model);
  if (model->FindProcessor(kWhiteBalanceProcessorType) == nullptr) {
    LogNoProcessor(KV_DL_TRACE, item.getter);
    return KV_NOT_INITIALIZED;
  }
  double value = 0.0;
  // The chain hands parameters over as double, whatever their meaning, hence the local variable
  // and the conversion below.
  if (model->processors_chain->GetProcessorParam(item.parameter, kWhiteBalanceProcessorType,
                                                 &value) != KVPR_OK) {
    KV_LOG(KV_DL_TRACE, "%s ERROR: couldn't set processor parameter\n", item.getter);
    return KV_PROC_PROCESSING_ERROR;
  }
  // The cleaned number goes to both the record and the output, so that the two agree: a stage
  // value of 639.7 gives 639 in each.
  const uint32_t answer = TruncateToUnsigned(value);
  (model->*item.record).value = static_cast<int32_t>(answer);
  *output = answer;
  return KV_OK;
}

// Works out how far this value may go: the image dimension less the other value of the same axis.
// With an image 1920 wide and a region 400 wide, the X offset may reach 1520. Besides answering,
// it stores the result in the record, and SetWhiteBalanceRegion checks later values against it.
[[nodiscard]] int32_t GetWhiteBalanceRegionMax(KvApiToGentlParamModel* model,
                                 const WhiteBalanceRegionValue& item, uint32_t* output) {
  int32_t size = 0;
  const int32_t result = item.horizontal ? model->GetWidth(&size) : model->GetHeight(&size);
  // A failed size read ends the call before the record's maximum is changed, so the previous limit
  // stays in force.
  if (result != KV_OK) return KvModelFail(result, item.maximum_getter, kWhiteBalanceRoiMaxLine);
  const uint32_t maximum =
      static_cast<uint32_t>(size) - static_cast<uint32_t>((model->*item.other).value);
  (model->*item.record).maximum = static_cast<int32_t>(maximum);
  *output = maximum;
  return KV_OK;
}

// ---- table slots ----

// The four slots of a parameter answered from its record.
template <Record KvApiToGentlParamModel::*Member>
void FillRecordSlots(KvModelGetterTable* table, uint16_t value_slot) {
  // The order value, maximum, minimum, increment is a contract with the get dispatcher, which
  // reaches a limit by adding the form's distance to the value slot. It differs from the order of
  // the fields in a record, where the minimum comes first.
  table->getters[value_slot] = IntField<Member, kValue>;
  table->getters[value_slot + 1] = IntField<Member, kMaximum>;
  table->getters[value_slot + 2] = IntField<Member, kMinimum>;
  table->getters[value_slot + 3] = IntField<Member, kIncrement>;
}

// A white-balance region parameter: the stage's value, the computed
// maximum, the record's minimum and increment.
template <Record KvApiToGentlParamModel::*Member,
          int32_t (KvApiToGentlParamModel::*Value)(uint32_t*),
          int32_t (KvApiToGentlParamModel::*Maximum)(uint32_t*)>
void FillWhiteBalanceRegionSlots(KvModelGetterTable* table, uint16_t value_slot) {
  // Value and maximum come from member functions that may fail, while minimum and increment are
  // plain record fields. The four slots keep the same order as in FillRecordSlots.
  table->getters[value_slot] = UIntSlot<Value>;
  table->getters[value_slot + 1] = UIntSlot<Maximum>;
  table->getters[value_slot + 2] = IntField<Member, kMinimum>;
  table->getters[value_slot + 3] = IntField<Member, kIncrement>;
}

}  // namespace

// The four auto exposure setters differ only in the description they pass. The offsets go through
// SetAeagOffset and the sizes through SetAeagSize, because only a size changes the limit of
// another record.
int32_t KvApiToGentlParamModel::SetAutoExposureAutoGainROIoffsetX(int32_t value) {
  return SetAeagOffset(this, kAeagOffsetX, value);
}
int32_t KvApiToGentlParamModel::SetAutoExposureAutoGainROIoffsetY(int32_t value) {
  return SetAeagOffset(this, kAeagOffsetY, value);
}
int32_t KvApiToGentlParamModel::SetAutoExposureAutoGainROIWidth(int32_t value) {
  return SetAeagSize(this, kAeagWidth, value);
}
int32_t KvApiToGentlParamModel::SetAutoExposureAutoGainROIHeight(int32_t value) {
  return SetAeagSize(this, kAeagHeight, value);
}

// Answers from the record, without the chain or its lock. The record holds the last value accepted
// by the setter, so this also works when the stage is missing.
int32_t KvApiToGentlParamModel::GetAEAGROIOffsetX(int32_t* output) {
  *output = aeag_roi_offset_x.value;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetAEAGROIOffsetY(int32_t* output) {
  *output = aeag_roi_offset_y.value;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetAEAGROIWidth(int32_t* output) {
  *output = aeag_roi_width.value;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetAEAGROIHeight(int32_t* output) {
  *output = aeag_roi_height.value;
  return KV_OK;
}

// A white-balance region value is checked only against its own record. Setting a width does not
// adjust the offset's maximum; that happens when the offset's maximum is read.
int32_t KvApiToGentlParamModel::SetWhiteBalanceROIoffsetX(int32_t value) {
  return SetWhiteBalanceRegion(this, kWbOffsetX, value);
}
int32_t KvApiToGentlParamModel::SetWhiteBalanceROIoffsetY(int32_t value) {
  return SetWhiteBalanceRegion(this, kWbOffsetY, value);
}
int32_t KvApiToGentlParamModel::SetWhiteBalanceROIWidth(int32_t value) {
  return SetWhiteBalanceRegion(this, kWbWidth, value);
}
int32_t KvApiToGentlParamModel::SetWhiteBalanceROIHeight(int32_t value) {
  return SetWhiteBalanceRegion(this, kWbHeight, value);
}

// Unlike the auto exposure getters, these ask the stage and fail with KV_NOT_INITIALIZED when
// there is none.
int32_t KvApiToGentlParamModel::GetWhiteBalanceROIoffsetX(uint32_t* output) {
  return GetWhiteBalanceRegion(this, kWbOffsetX, output);
}
int32_t KvApiToGentlParamModel::GetWhiteBalanceROIoffsetY(uint32_t* output) {
  return GetWhiteBalanceRegion(this, kWbOffsetY, output);
}
int32_t KvApiToGentlParamModel::GetWhiteBalanceROIWidth(uint32_t* output) {
  return GetWhiteBalanceRegion(this, kWbWidth, output);
}
int32_t KvApiToGentlParamModel::GetWhiteBalanceROIHeight(uint32_t* output) {
  return GetWhiteBalanceRegion(this, kWbHeight, output);
}

// These can fail with the result of the image size read, and each call renews the limit its
// matching setter enforces.
int32_t KvApiToGentlParamModel::GetWhiteBalanceROIoffsetX_Max(uint32_t* output) {
  return GetWhiteBalanceRegionMax(this, kWbOffsetX, output);
}
int32_t KvApiToGentlParamModel::GetWhiteBalanceROIoffsetY_Max(uint32_t* output) {
  return GetWhiteBalanceRegionMax(this, kWbOffsetY, output);
}
int32_t KvApiToGentlParamModel::GetWhiteBalanceROIWidth_Max(uint32_t* output) {
  return GetWhiteBalanceRegionMax(this, kWbWidth, output);
}
int32_t KvApiToGentlParamModel::GetWhiteBalanceROIHeight_Max(uint32_t* output) {
  return GetWhiteBalanceRegionMax(this, kWbHeight, output);
}

// Switches the white-balance stage on or off and tells it the image size and the mode. The lowest
// bit of the value decides whether the stage runs, while the whole value goes to the stage as its
// parameter: 3 runs it and passes 3, 2 stops it and passes 2. No record is written here.
int32_t KvApiToGentlParamModel::SetWhiteBalanceAuto_Handler(int32_t value) {
  int32_t colour = 0;
  // The colour is asked for only online, and before the chain is held. Offline it stays 0, so the
  // call takes the branch for colour 0 further down.
  if (online != 0) {
    const int32_t result = GetSensorColor_Handler(&colour);
    if (result != KV_OK) {
      return KvModelFail(result, "SetWhiteBalanceAuto_Handler", kWhiteBalanceAutoLine);
    }
  }
  KvChainHold chain(this);
  ImageProcessor* stage = FindProcessor(kWhiteBalanceProcessorType);
  if (stage == nullptr) {
    LogNoProcessor(KV_DL_TRACE, "SetWhiteBalanceAuto_Handler");
    return KV_NOT_INITIALIZED;
  }
  // Colour 0 switches the stage off whatever value was requested, and the caller gets
  // KV_INVALID_ARG. The stage lookup comes first, so a missing stage is reported as
  // KV_NOT_INITIALIZED instead.
  if (colour == 0) {
    (void)stage->SetExecutionEnabled(false);  // switching off cannot fail
    return KV_INVALID_ARG;
  }
  // A stage whose workers do not start is not switched on.
  const int32_t switched = stage->SetExecutionEnabled((value & 1) != 0);
  // The stage's own code is returned unchanged, and the image size and mode are not sent.
  if (switched != KVPR_OK) return switched;
  // The full image size comes from the model's width and height records, not from the region, and
  // is handed over again on each call that gets this far.
  SetStageParameter(this, kWhiteBalanceProcessorType, "ImageWidthFull",
                    static_cast<uint32_t>(width.value));
  SetStageParameter(this, kWhiteBalanceProcessorType, "ImageHeightFull",
                    static_cast<uint32_t>(height.value));
  // This answer is checked, unlike those of the two size parameters, because it carries the mode
  // the caller asked for.
  if (processors_chain->SetProcessorParam("DebayerWhiteBalanceEnabled", kWhiteBalanceProcessorType,
                                          static_cast<uint32_t>(value)) != KVPR_OK) {
    KV_LOG(KV_DL_FATAL, "SetWhiteBalanceAuto_Handler Error: Processor is not capable to enable\n");
    return KV_INVALID_ARG;
  }
  return KV_OK;
}

// Triggers a single balance: the value goes to the stage as WhiteBalanceManual and its lowest bit
// decides whether the stage runs. The range check comes first, so a refused value reaches neither.
int32_t KvApiToGentlParamModel::SetWhiteBalanceManualNow(int32_t value) {
  if (!InRecordRange(static_cast<uint32_t>(value), manual_wb)) {
    LogOutOfRange("manual_wb", value, manual_wb);
    return KV_INVALID_ARG;
  }
  KvChainHold chain(this);
  ImageProcessor* stage = FindProcessor(kWhiteBalanceProcessorType);
  if (stage == nullptr) {
    LogNoProcessor(KV_DL_FATAL, "SetWhiteBalanceManualNow");
    return KV_NOT_INITIALIZED;
  }
  // Set before the stage is switched on, and under the same hold, so the request is already in
  // place when execution is enabled.
  SetStageParameter(this, kWhiteBalanceProcessorType, "WhiteBalanceManual",
                    static_cast<uint32_t>(value));
  // A stage whose workers do not start does not balance.
  const int32_t switched = stage->SetExecutionEnabled((value & 1) != 0);
  // Leaves with the stage's code before the record is reset; the parameter still reads as 0, since
  // GetManualWhiteBalance does not consult the record.
  if (switched != KVPR_OK) return switched;
  // A command: whatever was set, the parameter reads back 0.
  manual_wb.value = 0;
  return KV_OK;
}

// A constant answer that needs no stage and cannot fail. It replaces the record's value slot in
// the getter table.
int32_t KvApiToGentlParamModel::GetManualWhiteBalance(int32_t* output) {
  *output = 0;
  return KV_OK;
}

// Offers a value to the chain without naming a stage type. The double parameter holds any 32-bit
// unsigned number exactly, so region values lose nothing on the way.
void KvApiToGentlParamModel::PushToProcessors(KvApiToGentlParamModel* model,
                                              const char* parameter, double value) {
  // Without a chain the push is silently dropped, and SetWhiteBalanceRegion still stores the value
  // in its record.
  if (model->processors_chain == nullptr) return;
  // A push to the stages that know the parameter: the caller's answer is
  // the model's record, and a stage's refusal is its own message.
  (void)model->processors_chain->SetProcessorsParam(parameter, value);
}

// Reports success only when the stage exists and accepted the switch, so a caller can tie storing
// its value to the result. Lookup and switch share one hold, so the stage pointer is not used
// outside it.
bool KvApiToGentlParamModel::SwitchProcessor(KvApiToGentlParamModel* model, uint32_t type,
                                             bool enabled) {
  KvChainHold chain(model);
  ImageProcessor* stage = model->FindProcessor(type);
  if (stage == nullptr) return false;
  // A stage whose workers do not start is not switched: the value is not
  // stored.
  return stage->SetExecutionEnabled(enabled) == KVPR_OK;
}

// Tells two failures apart: KV_NOT_INITIALIZED for a missing stage and KV_PROC_PROCESSING_ERROR
// for a refused read. The demosaic route of the get dispatcher treats both alike and falls back to
// the record.
int32_t KvApiToGentlParamModel::GetProcessorParameter(KvApiToGentlParamModel* model,
                                                      uint32_t type, const char* parameter,
                                                      double* value) {
  KvChainHold chain(model);
  if (model->FindProcessor(type) == nullptr) return KV_NOT_INITIALIZED;
  if (model->processors_chain->GetProcessorParam(parameter, type, value) != KVPR_OK) {
    return KV_PROC_PROCESSING_ERROR;
  }
  return KV_OK;
}

// The calls that fill four slots must come before the single assignments, which replace the value
// slot. In the reverse order the record versions would overwrite the specific getters.
void KvModelGetters_Fill_WhiteBalance(KvModelGetterTable* table) {
  using Model = KvApiToGentlParamModel;
  FillRecordSlots<&Model::aeag_roi_offset_x>(table, KV_GETTER_AEAG_ROI_OFFSET_X);
  FillRecordSlots<&Model::aeag_roi_offset_y>(table, KV_GETTER_AEAG_ROI_OFFSET_Y);
  FillRecordSlots<&Model::aeag_roi_width>(table, KV_GETTER_AEAG_ROI_WIDTH);
  FillRecordSlots<&Model::aeag_roi_height>(table, KV_GETTER_AEAG_ROI_HEIGHT);
  table->getters[KV_GETTER_AEAG_ROI_OFFSET_X] = IntSlot<&Model::GetAEAGROIOffsetX>;
  table->getters[KV_GETTER_AEAG_ROI_OFFSET_Y] = IntSlot<&Model::GetAEAGROIOffsetY>;
  table->getters[KV_GETTER_AEAG_ROI_WIDTH] = IntSlot<&Model::GetAEAGROIWidth>;
  table->getters[KV_GETTER_AEAG_ROI_HEIGHT] = IntSlot<&Model::GetAEAGROIHeight>;

  FillWhiteBalanceRegionSlots<&Model::wb_roi_offset_x, &Model::GetWhiteBalanceROIoffsetX,
                              &Model::GetWhiteBalanceROIoffsetX_Max>(table,
                                                                     KV_GETTER_WB_ROI_OFFSET_X);
  FillWhiteBalanceRegionSlots<&Model::wb_roi_offset_y, &Model::GetWhiteBalanceROIoffsetY,
                              &Model::GetWhiteBalanceROIoffsetY_Max>(table,
                                                                     KV_GETTER_WB_ROI_OFFSET_Y);
  FillWhiteBalanceRegionSlots<&Model::wb_roi_width, &Model::GetWhiteBalanceROIWidth,
                              &Model::GetWhiteBalanceROIWidth_Max>(table, KV_GETTER_WB_ROI_WIDTH);
  FillWhiteBalanceRegionSlots<&Model::wb_roi_height, &Model::GetWhiteBalanceROIHeight,
                              &Model::GetWhiteBalanceROIHeight_Max>(table,
                                                                    KV_GETTER_WB_ROI_HEIGHT);

  FillRecordSlots<&Model::manual_wb>(table, KV_GETTER_MANUAL_WB);
  // Only the value is replaced, by the constant 0; the limits and the increment still come from
  // the manual_wb record.
  table->getters[KV_GETTER_MANUAL_WB] = IntSlot<&Model::GetManualWhiteBalance>;

  // Gives the dispatcher its way to read a stage parameter; its chain route calls this pointer
  // without checking it for null.
  table->chain_parameter = &Model::GetProcessorParameter;
}

// A parameter has one setter slot, without the companions for limits that the getter table
// carries. Each setter does its own range check or validation.
void KvModelSetters_Fill_WhiteBalance(KvModelSetterTable* table) {
  using Model = KvApiToGentlParamModel;
  table->setters[KV_SETTER_AEAG_ROI_OFFSET_X] =
      IntSetterSlot<&Model::SetAutoExposureAutoGainROIoffsetX>;
  table->setters[KV_SETTER_AEAG_ROI_OFFSET_Y] =
      IntSetterSlot<&Model::SetAutoExposureAutoGainROIoffsetY>;
  table->setters[KV_SETTER_AEAG_ROI_WIDTH] = IntSetterSlot<&Model::SetAutoExposureAutoGainROIWidth>;
  table->setters[KV_SETTER_AEAG_ROI_HEIGHT] =
      IntSetterSlot<&Model::SetAutoExposureAutoGainROIHeight>;
  table->setters[KV_SETTER_WB_ROI_OFFSET_X] = IntSetterSlot<&Model::SetWhiteBalanceROIoffsetX>;
  table->setters[KV_SETTER_WB_ROI_OFFSET_Y] = IntSetterSlot<&Model::SetWhiteBalanceROIoffsetY>;
  table->setters[KV_SETTER_WB_ROI_WIDTH] = IntSetterSlot<&Model::SetWhiteBalanceROIWidth>;
  table->setters[KV_SETTER_WB_ROI_HEIGHT] = IntSetterSlot<&Model::SetWhiteBalanceROIHeight>;
  table->setters[KV_SETTER_AUTO_WB] = IntSetterSlot<&Model::SetWhiteBalanceAuto_Handler>;
  table->setters[KV_SETTER_MANUAL_WB] = IntSetterSlot<&Model::SetWhiteBalanceManualNow>;

  // Hooks without a parameter slot of their own: push hands a value to the stages, and
  // processor_switch turns one stage on or off and reports whether that worked.
  table->push = &Model::PushToProcessors;
  table->processor_switch = &Model::SwitchProcessor;
}
