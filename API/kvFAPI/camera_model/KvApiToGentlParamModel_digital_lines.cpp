// Digital lines of the parameter model: the table that maps the kvAPI
// numbering of inputs, outputs and LEDs to GenTL lines, and the handlers of
// the trigger, input, output, LED and debounce parameters. Every handler
// that touches a line feature selects its line first, except the debounce
// getters, which read the line selected last.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>

#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "platform/kv_log.h"

namespace {

// Debounce registers hold ten times the kvAPI value: SetDebounce multiplies by this and
// GetDebounce divides by it, so a value of 25 is written as 250 and a register of 257 reads back
// as 25.
constexpr int32_t kDebounceScale = 10;
constexpr int32_t kTriggerSelectorMax = 7;
// Compared with the selector after its translation to GenTL, whereas kTriggerSelectorMultiSlope
// below is compared with the untranslated kvAPI selector. The two constants belong to different
// numberings and must not be tested against the same variable.
constexpr int32_t kTriggerSelectorExposureActive = 1;  // GenTL value
constexpr int32_t kTriggerSelectorMultiSlope = 6;
constexpr int32_t kExposureModeTimed = 1;
constexpr int32_t kExposureModeTriggerWidth = 2;
constexpr int32_t kLineModeInput = 0;
constexpr int32_t kLineModeOutput = 1;
constexpr int32_t kLedModeMax = 9;
constexpr int32_t kLedModeMin = 0;
constexpr int32_t kTriggerSoftwareMax = 1;
// Highest GenTL line id that GetLineSourceFromIndex gives a trigger source of its own.
constexpr int32_t kMaxLineSourceLineId = 18;

// The constants from here to kTriggerModeWriteLine are quoted after "Line:" in failure messages
// and steer no behaviour. They tell apart the steps of one operation in a log, so two steps of the
// same handler should not share a number.
constexpr int kSetTriggerSourceLine = 186;
constexpr int kGetTriggerSourceModeLine = 196;
constexpr int kGetTriggerSourceSourceLine = 200;
constexpr int kGetTriggerSourceActivationLine = 204;
constexpr int kSetTriggerSelectorLine = 256;
constexpr int kGetTriggerSelectorLine = 272;
constexpr int kSetTriggerSoftwareLine = 309;
constexpr int kSetGpiSelectorLine = 371;
constexpr int kSetGpiModeSelectLine = 388;
constexpr int kSetGpiModeTriggerLine = 400;
constexpr int kSetGpiModeLineModeLine = 402;
constexpr int kGetGpiLevelSelectLine = 433;
constexpr int kGetGpiLevelStatusLine = 435;
constexpr int kSetGpoModeSelectLine = 465;
constexpr int kSetGpoModeInverterLine = 542;
constexpr int kSetGpoModeLineModeLine = 543;
constexpr int kGetGpoModeSelectLine = 556;
constexpr int kGetGpoModeLineModeLine = 559;
constexpr int kGetGpoModeSourceLine = 561;
constexpr int kGetGpoModeInverterLine = 563;
constexpr int kSetLedSelectorLine = 646;
constexpr int kSetLedModeSelectLine = 685;
constexpr int kSetLedModeInverterLine = 687;
constexpr int kSetLedModeLineModeLine = 688;
constexpr int kSetLedModeUnknownLine = 712;
constexpr int kGetLedModeSelectLine = 725;
constexpr int kGetLedModeLineModeLine = 728;
constexpr int kGetLedModeSourceLine = 733;
constexpr int kGetLedModeUnknownLine = 752;
constexpr int kGpiLevelFromHeaderLine = 944;
constexpr int kGpiLevelNullLevelLine = 956;
constexpr int kGpiLevelNullTopLine = 958;

// This second group belongs to SetTriggerSourceAndGPIMode, one number for each register access or
// lookup that can fail there.
constexpr int kSelectorReadLine = 56;
constexpr int kSelectorModeOffLine = 61;
constexpr int kSelectorWriteLine = 63;
constexpr int kOffModeReadLine = 72;
constexpr int kOffModeWriteLine = 75;
constexpr int kSoftwareSourceLine = 81;
constexpr int kSoftwareActivationReadLine = 87;
constexpr int kSoftwareActivationWriteLine = 91;
constexpr int kLineInputLine = 114;
constexpr int kLineSourceLine = 117;
constexpr int kLineActivationReadLine = 132;
constexpr int kLineActivationWriteLine = 136;
constexpr int kExposureModeReadLine = 162;
constexpr int kExposureModeWriteLine = 165;
constexpr int kTriggerModeReadLine = 173;
constexpr int kTriggerModeWriteLine = 176;

// One debounce parameter: its record, feature and the lines of its setter
// (selection, write) and getters (value, maximum, minimum).
struct DebounceParameter {
  // A pointer to member rather than to an object, so one constant description serves any model
  // instance; SetDebounce applies it as model->*p.record.
  KvParamRecord<int32_t> KvApiToGentlParamModel::*record;
  uint32_t feature;
  uint32_t feature_max;
  uint32_t feature_min;
  const char* name;
  const char* set_name;
  const char* get_name;
  const char* max_name;
  const char* min_name;
  int set_lines[2];
  int get_line;
  int max_line;
  int min_line;
};

// The falling edge goes with dbnc_t0 and the rising edge with dbnc_t1. The setter reaches the
// record through this entry, but the getters at the end of the file name dbnc_t0 or dbnc_t1
// directly, so a change of record has to be made in both places.
constexpr DebounceParameter kFallingEdge = {
    &KvApiToGentlParamModel::dbnc_t0, FGenTL_FID_LineDebounceTimeFallingEdge,
    FGenTL_FID_LineDebounceTimeFallingEdge_Max, FGenTL_FID_LineDebounceTimeFallingEdge_Min,
    "dbnc_t0", "SetGPIDebounceFallingEdge", "GetGPIDebounceFallingEdge",
    "GetGPIDebounceFallingEdge_Max", "GetGPIDebounceFallingEdge_Min", {812, 815}, 836, 847,
    854};
constexpr DebounceParameter kRisingEdge = {
    &KvApiToGentlParamModel::dbnc_t1, FGenTL_FID_LineDebounceTimeRisingEdge,
    FGenTL_FID_LineDebounceTimeRisingEdge_Max, FGenTL_FID_LineDebounceTimeRisingEdge_Min,
    "dbnc_t1", "SetGPIDebounceRisingEdge", "GetGPIDebounceRisingEdge",
    "GetGPIDebounceRisingEdge_Max", "GetGPIDebounceRisingEdge_Min", {886, 889}, 909, 920,
    927};

// "kvAPI error: Expected KV_OK in:.../kg_model_digital_lines <name>/Line:<n>"
// and the failed access's code.
[[nodiscard]] int32_t LinesFail(int32_t code, const char* operation, int line) {
  // The code is handed back unchanged, which lets a caller log and return in one statement. When
  // handlers are nested, as SetTriggerSource around SetTriggerSourceAndGPIMode, each level adds
  // its own message to the same code.
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: Expected KV_OK in:../API/kvFAPI/camera_model/"
         "kg_model_digital_lines %s/Line:%d\n",
         operation, line);
  return code;
}

// A register of the selected line, the value written to it or the place a
// read goes, and the source line its failure message quotes.
struct LineWrite {
  uint32_t feature;
  int32_t value;
  int fail_line;
};
struct LineRead {
  uint32_t feature;
  int32_t* output;
  int fail_line;
};

// Writes the registers in order; the first the camera refuses is reported
// under the operation's name and ends the sequence.
[[nodiscard]] int32_t WriteLineRegisters(KvApiToGentlParamModel* model, const char* operation,
                           std::span<const LineWrite> writes) {
  // Nothing is rolled back: registers written before the refused one keep their new values.
  // Callers that need a line selected must either do so beforehand or put LineSelector first in
  // the list.
  for (const LineWrite& write : writes) {
    const int32_t result = model->gentl_.SetReg(write.feature, write.value);
    if (result != KV_OK) return LinesFail(result, operation, write.fail_line);
  }
  return KV_OK;
}

// Reads the registers in order, as WriteLineRegisters writes them.
[[nodiscard]] int32_t ReadLineRegisters(KvApiToGentlParamModel* model, const char* operation,
                          std::span<const LineRead> reads) {
  // Outputs of the reads before a failing one are already filled. GetGPOMode_Handler therefore
  // reads into locals and touches its caller's output only after the whole sequence has succeeded.
  for (const LineRead& read : reads) {
    const int32_t result = model->gentl_.GetReg(read.feature, read.output);
    if (result != KV_OK) return LinesFail(result, operation, read.fail_line);
  }
  return KV_OK;
}

// Returns a pointer into the table itself, or null for a source the table does not list;
// SetTriggerSourceAndGPIMode turns null into KV_INVALID_ARG before it accesses the camera.
const KvTriggerSourceRow* TriggerSourceRow(int32_t source) {
  for (const KvTriggerSourceRow& row : kKvTriggerSourceRows) {
    if (row.kvapi == source) return &row;
  }
  return nullptr;
}

// Null means the mode has no row, which SetGPOMode_Handler reports as unsupported.
const KvGpoModeRow* GpoModeRow(int32_t mode) {
  for (const KvGpoModeRow& row : kKvGpoModeRows) {
    if (row.kvapi == mode) return &row;
  }
  return nullptr;
}

// Null means the mode has no row. SetLEDMode asks only after it has already set the LED line up as
// an output.
const KvLedModeRow* LedModeRow(int32_t mode) {
  for (const KvLedModeRow& row : kKvLedModeRows) {
    if (row.kvapi == mode) return &row;
  }
  return nullptr;
}

// The first record of the type with that kvAPI id, without a message.
const GenTlLineRecord* FindRecord(const GenTlDigitalLinesModel& lines, int32_t type,
                                  int32_t kvapi_id) {
  // Only the first count records are searched, so sampling data stored at a later index is not
  // taken for a line. An input/output line is found under either type, and with duplicate ids the
  // record added first wins.
  for (int32_t i = 0; i < lines.count; ++i) {
    const GenTlLineRecord& record = lines.lines[i];
    if (GenTlDigitalLinesModel::HasType(record, type) && record.kvapi_id == kvapi_id) {
      return &record;
    }
  }
  return nullptr;
}

// Checks the range, finds the line of the current gpi_selector, selects it and writes the scaled
// value. The limits come from the record, and the _Max and _Min getters overwrite them with what
// the camera reports, so the accepted range follows their latest reading.
[[nodiscard]] int32_t SetDebounce(KvApiToGentlParamModel* model, const DebounceParameter& p,
                    int32_t value) {
  KvParamRecord<int32_t>& record = model->*p.record;
  if (value < record.minimum || value > record.maximum) {
    KV_LOG(KV_DL_ERROR, "kvSetParam Error: parameter %s value %d is out of range (%d:%d)\n",
           p.name, value, record.minimum, record.maximum);
    return KV_INVALID_ARG;
  }
  int32_t line_id = 0;
  if (model->digital_lines.GetGenTlIdFromKvApiId(kGenTlLineInput, model->gpi_selector.value,
                                                 &line_id) != KV_OK) {
    KV_LOG(KV_DL_FATAL, "SetGPIMode_Handler Error: Invalid gpi_selector id (%d)\n",
           model->gpi_selector.value);
    return KV_INVALID_ARG;
  }
  // The debounce register belongs to the line named by LineSelector, so the selection has to come
  // first. It also stays in force afterwards, and the debounce getters, which select nothing, then
  // read this line.
  int32_t result = model->gentl_.SetReg(FGenTL_FID_LineSelector, line_id);
  if (result != KV_OK) return LinesFail(result, p.set_name, p.set_lines[0]);
  // A value of 50 goes out as 500. The cast makes the product unsigned, matching the unsigned raw
  // value that GetDebounce reads.
  result = model->gentl_.SetReg(p.feature, static_cast<uint32_t>(value) * kDebounceScale);
  if (result != KV_OK) return LinesFail(result, p.set_name, p.set_lines[1]);
  // Stored only after the camera has accepted the write, so a failed call leaves the previous
  // value in the model.
  record.value = value;
  return KV_OK;
}

// Reads a debounce register (value, maximum or minimum) of the line
// selected last into the record's field, divided by 10.
[[nodiscard]] int32_t GetDebounce(KvApiToGentlParamModel* model, uint32_t address, int32_t* field,
                    const char* name, int line, int32_t* output) {
  // The register is read as unsigned and the division drops the remainder: a raw 1234 gives 123.
  // The result goes both to the model's field and to the caller; if the read fails, neither is
  // changed.
  uint32_t raw = 0;
  const int32_t result = model->gentl_.GetReg(address, &raw);
  if (result != KV_OK) return LinesFail(result, name, line);
  *field = static_cast<int32_t>(raw / static_cast<uint32_t>(kDebounceScale));
  *output = *field;
  return KV_OK;
}

}  // namespace

// ---- table operations ----

bool GenTlDigitalLinesModel::HasType(const GenTlLineRecord& record, int32_t type) {
  // Input and output are separate flags, so a bidirectional line answers to the input type, the
  // output type and the combined type, while the combined type needs both flags. An unknown type
  // matches nothing.
  switch (type) {
    case kGenTlLineInput:
      return record.is_input != 0;
    case kGenTlLineOutput:
      return record.is_output != 0;
    case kGenTlLineInputOutput:
      return record.is_input != 0 && record.is_output != 0;
    case kGenTlLineLed:
      return record.is_led != 0;
    default:
      return false;
  }
}

// Fills the slot at count and then lets AddNewLine advance the count, so searches do not see the
// record until it is complete. Flags are raised but never cleared here, so the slot must start out
// with all of them zero. Sampling entries are left as they are.
void GenTlDigitalLinesModel::AddLine(int32_t type, int32_t kvapi_id, int32_t gentl_line_id) {
  GenTlLineRecord& record = lines[count];
  if (type == kGenTlLineInput || type == kGenTlLineInputOutput) record.is_input = 1;
  if (type == kGenTlLineOutput || type == kGenTlLineInputOutput) record.is_output = 1;
  if (type == kGenTlLineLed) record.is_led = 1;
  record.kvapi_id = kvapi_id;
  record.gentl_line_id = gentl_line_id;
  AddNewLine();
}

// At the limit the count stays put and only a message is logged; AddLine has no result, so its
// caller is not told that the line did not become part of the searched range.
void GenTlDigitalLinesModel::AddNewLine() {
  if (count < kGenTlLineCountMax) {
    ++count;
    return;
  }
  KV_LOG(KV_DL_ERROR, "GenTlDigitalLinesModel:AddNewLine Error: count too high (%d)\n", count);
}

// Never returns null: an index outside the range, negative ones included, logs a message and
// yields record 0. The index is a position in the table and not a kvAPI id, and it is not checked
// against count.
GenTlLineRecord* GenTlDigitalLinesModel::GetLineInfo(int32_t index) {
  if (index >= 0 && index < kGenTlLineCountMax) return &lines[index];
  KV_LOG(KV_DL_ERROR, "GenTlDigitalLinesModel:GetLineInfo Error: index too high (%d)\n", index);
  return &lines[0];
}

// Null stands for an unknown sampling point. A returned entry may still have present at 0, meaning
// that nothing was set for that point, so the caller has to test both.
const GenTlLineSampling* GenTlDigitalLinesModel::GetLineSettings(const GenTlLineRecord* record,
                                                                 int32_t point) {
  if (point < 0 || point >= static_cast<int32_t>(kGenTlSamplingPointCount)) return nullptr;
  return &record->sampling[point];
}

// Arguments out of range are ignored without a message. The index is not compared with count, so
// sampling can be set for a position before AddLine fills it. GetGPILevelFromHeader looks records
// up by GenTL line id, so the data must sit at the position equal to that id.
void GenTlDigitalLinesModel::SetLineSampling(int32_t index, int32_t bit_position,
                                             int32_t point) {
  if (index < 0 || index >= static_cast<int32_t>(kGenTlLineRecordCount)) return;
  if (point < 0 || point >= static_cast<int32_t>(kGenTlSamplingPointCount)) return;
  lines[index].sampling[point].present = 1;
  lines[index].sampling[point].bit_position = bit_position;
}

// A bidirectional line counts once as an input and once as an output, so the sum over the types
// can exceed the number of lines.
int32_t GenTlDigitalLinesModel::GetLineCount(int32_t type) const {
  int32_t found = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (HasType(lines[i], type)) ++found;
  }
  return found;
}

// On failure the output is left untouched and the message is only at trace level; callers add
// their own report at a higher level.
int32_t GenTlDigitalLinesModel::GetGenTlIdFromKvApiId(int32_t type, int32_t kvapi_id,
                                                      int32_t* gentl_line_id) const {
  const GenTlLineRecord* record = FindRecord(*this, type, kvapi_id);
  if (record == nullptr) {
    KV_LOG(KV_DL_TRACE,
           "GenTlDigitalLinesModel::GetGenTlIdFromKvApiId line for kvapi_id:%d type %d not "
           "found\n",
           kvapi_id, type);
    return KV_NOT_SUPPORTED;
  }
  *gentl_line_id = record->gentl_line_id;
  return KV_OK;
}

int32_t GenTlDigitalLinesModel::GetLineSourceFromIndex(int32_t gentl_line_id) {
  if (gentl_line_id >= 1 && gentl_line_id <= kMaxLineSourceLineId) return gentl_line_id + 1;
  return 1;
}

// ---- triggers ----

int32_t KvApiToGentlParamModel::GetGenTlTriggerSelectorFromKvApi(int32_t selector) {
  // A selector without a row gets the fallback instead of an error. SetTriggerSelector_Handler
  // refuses such values before they come this far, so that the fallback is not sent to the camera
  // on its behalf.
  for (const KvTriggerSelectorRow& row : kKvTriggerSelectorRows) {
    if (row.kvapi == selector) return row.gentl;
  }
  KV_LOG(KV_DL_ERROR,
         "GetGenTlTriggerSelectorFromKvApi - Error: trigger_selector not implemented (id:%d)\n",
         selector);
  return kKvTriggerSelectorFallback;
}

// Programs the camera's trigger in a fixed order: trigger selector, source and activation,
// exposure mode, and TriggerMode on at the very end. A failure returns at once and leaves the
// registers written so far as they are; trigger_source is updated only when all steps have passed.
// The selector argument is not stored, which is left to SetTriggerSelector_Handler.
int32_t KvApiToGentlParamModel::SetTriggerSourceAndGPIMode(int32_t source, int32_t selector) {
  static const char* const kName = "SetTriggerSourceAndGPIMode";
  const KvTriggerSourceRow* row = TriggerSourceRow(source);
  if (row == nullptr) {
    KV_LOG(KV_DL_ERROR, "SetTriggerSourceAndGPIMode - Error: unsupported trigger mode:%d\n",
           source);
    return KV_INVALID_ARG;
  }
  // The write to ExposureMode_Settable is a probe: a refusal is no error but means that the
  // exposure mode must be left alone. It stands first in the condition, so it is also carried out
  // for the multi-slope selector, which keeps the mode whatever the answer.
  const bool keep_exposure_mode =
      gentl_.SetReg(FGenTL_FID_ExposureMode_Settable, static_cast<uint32_t>(kExposureModeTimed)) !=
          KV_OK ||
      selector == kTriggerSelectorMultiSlope;

  const int32_t gentl_selector = GetGenTlTriggerSelectorFromKvApi(selector);
  int32_t current = 0;
  int32_t result = gentl_.GetReg(FGenTL_FID_TriggerSelector, &current);
  if (result != KV_OK) return LinesFail(result, kName, kSelectorReadLine);
  // TriggerMode applies to the trigger named by TriggerSelector. The old trigger is switched off
  // while it is still selected; after the selector write it could no longer be reached and might
  // stay armed beside the new one. With an unchanged selector the trigger is not interrupted here.
  if (current != gentl_selector) {
    result = gentl_.SetReg(FGenTL_FID_TriggerMode, 0);
    if (result != KV_OK) return LinesFail(result, kName, kSelectorModeOffLine);
    result = gentl_.SetReg(FGenTL_FID_TriggerSelector, gentl_selector);
    if (result != KV_OK) return LinesFail(result, kName, kSelectorWriteLine);
  }

  // With trigger width the exposure lasts as long as the trigger signal is active, which suits the
  // exposure-active selector; other selectors keep a timed exposure. The choice is applied further
  // down, and only when a trigger is switched on.
  const int32_t triggered_exposure_mode = gentl_selector == kTriggerSelectorExposureActive
                                              ? kExposureModeTriggerWidth
                                              : kExposureModeTimed;
  int32_t exposure_mode = kExposureModeTimed;
  // A source that means "off" needs only TriggerMode 0. The register is read first and written
  // only if it is 1, and the exposure mode stays at the timed default set above.
  if (row->trigger_on == 0) {
    int32_t mode = 0;
    result = gentl_.GetReg(FGenTL_FID_TriggerMode, &mode);
    if (result != KV_OK) return LinesFail(result, kName, kOffModeReadLine);
    if (mode == 1) {
      result = gentl_.SetReg(FGenTL_FID_TriggerMode, 0);
      if (result != KV_OK) return LinesFail(result, kName, kOffModeWriteLine);
    }
  } else if (row->uses_line == 0) {
    // A trigger without a line is the software trigger, source 0. The activation is compared with
    // the row's value first, so an unchanged setting causes no write.
    result = gentl_.SetReg(FGenTL_FID_TriggerSource, 0);
    if (result != KV_OK) return LinesFail(result, kName, kSoftwareSourceLine);
    int32_t activation = 0;
    result = gentl_.GetReg(FGenTL_FID_TriggerActivation, &activation);
    if (result != KV_OK) return LinesFail(result, kName, kSoftwareActivationReadLine);
    if (activation != row->activation) {
      result = gentl_.SetReg(FGenTL_FID_TriggerActivation, row->activation);
      if (result != KV_OK) return LinesFail(result, kName, kSoftwareActivationWriteLine);
    }
    exposure_mode = triggered_exposure_mode;
  } else {
    // The trigger input is the first one whose mode is 1; the index is also its kvAPI id. Modes of
    // 0 and 1 for inputs 0 and 1 pick input 1. SetGPIMode_Handler clears the other entries when it
    // sets a 1, so it leaves at most one candidate.
    int32_t input = -1;
    for (int32_t i = 0; i < static_cast<int32_t>(kKvGpiInputCount); ++i) {
      if (gpi_mode_by_input[i] == 1) {
        input = i;
        break;
      }
    }
    // Without an input in mode 1 there is nothing to connect the trigger to. The selector step has
    // already run by now, so the camera may be left on the new selector with TriggerMode off.
    if (input < 0) {
      KV_LOG(KV_DL_ERROR,
             "SetTriggerSourceAndGPIMode - Error: no digital input line (GPI was selected as "
             "trigger.\n");
      return KV_NOT_INITIALIZED;
    }
    int32_t line_id = 0;
    result = digital_lines.GetGenTlIdFromKvApiId(kGenTlLineInput, input, &line_id);
    if (result != KV_OK) return LinesFail(result, kName, kLineInputLine);
    result = gentl_.SetReg(FGenTL_FID_TriggerSource,
                           GenTlDigitalLinesModel::GetLineSourceFromIndex(line_id));
    if (result != KV_OK) return LinesFail(result, kName, kLineSourceLine);
    int32_t activation = 0;
    result = gentl_.GetReg(FGenTL_FID_TriggerActivation, &activation);
    if (result != KV_OK) return LinesFail(result, kName, kLineActivationReadLine);
    if (activation != row->activation) {
      result = gentl_.SetReg(FGenTL_FID_TriggerActivation, row->activation);
      if (result != KV_OK) return LinesFail(result, kName, kLineActivationWriteLine);
    }
    exposure_mode = triggered_exposure_mode;
  }

  // Reached by all three branches, so switching the trigger off also returns a trigger-width
  // camera to timed exposure, unless the probe or the multi-slope selector forbids it.
  if (!keep_exposure_mode) {
    int32_t current_mode = 0;
    result = gentl_.GetReg(FGenTL_FID_ExposureMode, &current_mode);
    if (result != KV_OK) return LinesFail(result, kName, kExposureModeReadLine);
    if (current_mode != exposure_mode) {
      result = gentl_.SetReg(FGenTL_FID_ExposureMode, exposure_mode);
      if (result != KV_OK) return LinesFail(result, kName, kExposureModeWriteLine);
    }
  }

  // The trigger was already switched off above, so return before the step that would switch it on.
  if (row->trigger_on == 0) {
    trigger_source.value = 0;
    return KV_OK;
  }
  // TriggerMode goes on last, so that the trigger is not enabled by this step until its source,
  // activation and exposure mode are in place.
  int32_t mode = 0;
  result = gentl_.GetReg(FGenTL_FID_TriggerMode, &mode);
  if (result != KV_OK) return LinesFail(result, kName, kTriggerModeReadLine);
  if (mode == 0) {
    result = gentl_.SetReg(FGenTL_FID_TriggerMode, 1);
    if (result != KV_OK) return LinesFail(result, kName, kTriggerModeWriteLine);
  }
  trigger_source.value = source;
  return KV_OK;
}

// Combines the new source with the stored selector, as SetTriggerSelector_Handler combines a new
// selector with the stored source; both go through the same routine so that the pair is programmed
// together.
int32_t KvApiToGentlParamModel::SetTriggerSource(int32_t value) {
  const int32_t result = SetTriggerSourceAndGPIMode(value, trigger_selector.value);
  if (result != KV_OK) return LinesFail(result, "SetTriggerSource", kSetTriggerSourceLine);
  trigger_source.value = value;
  return KV_OK;
}

// Derives the source from the camera's registers and not from trigger_source, which it does not
// update either. The answer holds for the trigger that TriggerSelector names at that moment.
int32_t KvApiToGentlParamModel::GetTriggerSource(int32_t* output) {
  static const char* const kName = "GetTriggerSource";
  int32_t mode = 0;
  int32_t result = gentl_.GetReg(FGenTL_FID_TriggerMode, &mode);
  if (result != KV_OK) return LinesFail(result, kName, kGetTriggerSourceModeLine);
  if (mode == 0) {
    *output = 0;
    return KV_OK;
  }
  int32_t source = 0;
  result = gentl_.GetReg(FGenTL_FID_TriggerSource, &source);
  if (result != KV_OK) return LinesFail(result, kName, kGetTriggerSourceSourceLine);
  // An enabled trigger on source 0 is the software trigger, reported as kvAPI source 3 without
  // looking at the activation.
  if (source == 0) {
    *output = 3;
    return KV_OK;
  }
  int32_t activation = 0;
  result = gentl_.GetReg(FGenTL_FID_TriggerActivation, &activation);
  if (result != KV_OK) return LinesFail(result, kName, kGetTriggerSourceActivationLine);
  *output = 0;
  // Only line rows count, since the software row also carries an activation. The loop does not
  // stop at a match, so the last matching row decides; an activation found in no line row leaves
  // 0, the same answer as a disabled trigger.
  for (const KvTriggerSourceRow& row : kKvTriggerSourceRows) {
    if (row.uses_line != 0 && row.activation == activation) *output = row.kvapi;
  }
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetTriggerSource_Max(int32_t* output) {
  *output = kKvTriggerSourceMax;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetTriggerSource_Min(int32_t* output) {
  *output = 0;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetTriggerSource_Inc(int32_t* output) {
  *output = 1;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetTriggerSelector_Handler(int32_t value) {
  // A selector without a GenTL counterpart (4, multiple exposures) is
  // refused like one past the range: sent as the fallback it would switch
  // the camera to acquisition-start triggering and read back as 7.
  const bool mapped = std::any_of(std::begin(kKvTriggerSelectorRows),
                                  std::end(kKvTriggerSelectorRows),
                                  [value](const KvTriggerSelectorRow& row) { return row.kvapi == value; });
  // The unsigned cast also catches negative values: -1 turns into 4294967295, far above 7.
  if (static_cast<uint32_t>(value) > static_cast<uint32_t>(kTriggerSelectorMax) || !mapped) {
    KV_LOG(KV_DL_ERROR, "SetTriggerSelector_Handler - Error: unsupported trigger selector:%d\n",
           value);
    return KV_INVALID_ARG;
  }
  // The candidate is passed as an argument while trigger_selector still holds the old value, which
  // therefore survives a failure. The selector is programmed even when the stored source is 0 and
  // the trigger stays off.
  const int32_t result = SetTriggerSourceAndGPIMode(trigger_source.value, value);
  if (result != KV_OK) {
    return LinesFail(result, "SetTriggerSelector_Handler", kSetTriggerSelectorLine);
  }
  trigger_selector.value = value;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetTriggerSelector_Handler(int32_t* output) {
  int32_t gentl = 0;
  const int32_t result = gentl_.GetReg(FGenTL_FID_TriggerSelector, &gentl);
  if (result != KV_OK) {
    return LinesFail(result, "GetTriggerSelector_Handler", kGetTriggerSelectorLine);
  }
  // Translates back through the table used for setting. If several kvAPI selectors share a GenTL
  // value, the first row is reported, which need not be the one that was set. Without a match the
  // output is not written.
  for (const KvTriggerSelectorRow& row : kKvTriggerSelectorRows) {
    if (row.gentl == gentl) {
      *output = row.kvapi;
      return KV_OK;
    }
  }
  KV_LOG(KV_DL_ERROR,
         "GetTriggerSelector_Handler - Error: unsupported trigger selector GenICam value:%d\n",
         gentl);
  return KV_INVALID_ARG;
}

// The value does not influence the camera: the register receives 1 whatever is passed, and the
// value is merely kept for GetTriggerSoftware to return.
int32_t KvApiToGentlParamModel::SetTriggerSoftware(int32_t value) {
  const int32_t result = gentl_.SetReg(FGenTL_FID_TriggerSoftware, 1);
  if (result != KV_OK) return LinesFail(result, "SetTriggerSoftware", kSetTriggerSoftwareLine);
  trigger_software.value = value;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetTriggerSoftware(int32_t* output) {
  *output = trigger_software.value;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetTriggerSoftware_Max(int32_t* output) {
  *output = kTriggerSoftwareMax;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetTriggerSoftware_Min(int32_t* output) {
  *output = 0;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetTriggerSoftware_Inc(int32_t* output) {
  *output = 1;
  return KV_OK;
}

// ---- inputs ----

int32_t KvApiToGentlParamModel::SetGPISelector_Handler(int32_t value) {
  // Two checks, because the range alone does not prove that a line exists: a number between the
  // limits may have no input record in the table, which the lookup below finds out.
  if (value < gpi_selector.minimum || value > gpi_selector.maximum) {
    KV_LOG(KV_DL_ERROR,
           "SetGPISelector_Handler Error: parameter gpi_selector value %d is out of range "
           "(%d:%d)\n",
           value, gpi_selector.minimum, gpi_selector.maximum);
    return KV_INVALID_ARG;
  }
  const GenTlLineRecord* input = FindRecord(digital_lines, kGenTlLineInput, value);
  if (input == nullptr) {
    KV_LOG(KV_DL_FATAL, "SetGPISelector_Handler Error: Invalid gpi_selector id (%d)\n", value);
    return KV_INVALID_ARG;
  }
  // Selecting the line on the camera right away matters for the debounce getters, which read
  // whichever line is selected and do not look at gpi_selector.
  const int32_t result = gentl_.SetReg(FGenTL_FID_LineSelector, input->gentl_line_id);
  if (result != KV_OK) return LinesFail(result, "SetGPISelector_Handler", kSetGpiSelectorLine);
  gpi_selector.value = value;
  return KV_OK;
}

// Sets the mode of the input chosen by gpi_selector. Mode 1 makes it the trigger input and
// reprograms the trigger; other modes only change the model and the line direction. Taking an
// input out of mode 1 does not reprogram the trigger by itself.
int32_t KvApiToGentlParamModel::SetGPIMode_Handler(int32_t mode) {
  static const char* const kName = "SetGPIMode_Handler";
  const int32_t selector = gpi_selector.value;
  const GenTlLineRecord* input = FindRecord(digital_lines, kGenTlLineInput, selector);
  // The table lookup is not enough here, because the selector is also used as an index into
  // gpi_mode_by_input and must lie within that array.
  if (input == nullptr || selector < 0 || selector >= static_cast<int32_t>(kKvGpiInputCount)) {
    KV_LOG(KV_DL_FATAL, "SetGPIMode_Handler Error: Invalid gpi_selector id (%d)\n", selector);
    return KV_INVALID_ARG;
  }
  int32_t result = gentl_.SetReg(FGenTL_FID_LineSelector, input->gentl_line_id);
  if (result != KV_OK) return LinesFail(result, kName, kSetGpiModeSelectLine);
  // The trigger programming finds its input through the modes, so they are
  // set first; a step that fails gives the old modes back, and the input
  // that was the trigger stays the one the model reports.
  const int32_t old_mode = gpi_mode.value;
  int32_t old_modes[sizeof(gpi_mode_by_input) / sizeof(gpi_mode_by_input[0])];
  std::memcpy(old_modes, gpi_mode_by_input, sizeof(old_modes));
  // Restores only the model. Registers that the trigger programming has already written keep their
  // new values.
  const auto fail = [&](int32_t code, int line) {
    gpi_mode.value = old_mode;
    std::memcpy(gpi_mode_by_input, old_modes, sizeof(old_modes));
    return LinesFail(code, kName, line);
  };
  gpi_mode.value = mode;
  gpi_mode_by_input[selector] = mode;
  // Only one input can be the trigger, so all entries are cleared before this one is set: modes 1
  // and 0 with input 1 selected become 0 and 1. The trigger is then programmed with the stored
  // source and selector; if that source is 0, the trigger is off and the input is merely
  // remembered.
  if (mode == 1) {
    for (int32_t& entry : gpi_mode_by_input) entry = 0;
    gpi_mode_by_input[selector] = 1;
    result = SetTriggerSourceAndGPIMode(trigger_source.value, trigger_selector.value);
    if (result != KV_OK) return fail(result, kSetGpiModeTriggerLine);
  }
  // Still acts on the line selected at the top, since the trigger programming in between does not
  // write LineSelector.
  result = gentl_.SetReg(FGenTL_FID_LineMode, kLineModeInput);
  if (result != KV_OK) return fail(result, kSetGpiModeLineModeLine);
  return KV_OK;
}

// Answers from the model without camera access, since the trigger role of an input is kept there
// and LineMode shows only the direction.
int32_t KvApiToGentlParamModel::GetGPIMode_Handler(int32_t* output) {
  const int32_t selector = gpi_selector.value;
  if (selector < 0 || selector >= static_cast<int32_t>(kKvGpiInputCount)) {
    KV_LOG(KV_DL_FATAL, "GetGPIMode_Handler Error: Invalid gpi_selector id (%d)\n", selector);
    return KV_INVALID_ARG;
  }
  *output = gpi_mode_by_input[selector];
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetGPILevel_Handler(int32_t) {
  KV_LOG(KV_DL_FATAL, "SetGPILevel_Handler Warning: This is read only parameter\n");
  return KV_READ_ONLY_PARAM;
}

// Reads the present level from the camera, unlike GetGPILevelFromHeader, which takes the level
// stored with an image. The line is selected first because LineStatus refers to the selected line,
// and it stays selected.
int32_t KvApiToGentlParamModel::GetGPILevel_Handler(int32_t* output) {
  const GenTlLineRecord* input = FindRecord(digital_lines, kGenTlLineInput, gpi_selector.value);
  if (input == nullptr) {
    KV_LOG(KV_DL_FATAL, "GetGPILevel Error: Invalid gpi_selector id (%d)\n", gpi_selector.value);
    return KV_INVALID_ARG;
  }
  int32_t result = gentl_.SetReg(FGenTL_FID_LineSelector, input->gentl_line_id);
  if (result != KV_OK) return LinesFail(result, "GetGPILevel_Handler", kGetGpiLevelSelectLine);
  result = gentl_.GetReg(FGenTL_FID_LineStatus, output);
  if (result != KV_OK) return LinesFail(result, "GetGPILevel_Handler", kGetGpiLevelStatusLine);
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetGPILevelFromHeader(int32_t point, int32_t* level) {
  static const char* const kName = "GetGPILevelFromHeader";
  int32_t line_id = 0;
  const int32_t result =
      digital_lines.GetGenTlIdFromKvApiId(kGenTlLineInput, gpi_selector.value, &line_id);
  if (result != KV_OK) return LinesFail(result, kName, kGpiLevelFromHeaderLine);
  // The GenTL line id serves directly as the table index here, so the sampling data must have been
  // stored at that position by SetLineSampling.
  const GenTlLineSampling* setting =
      GenTlDigitalLinesModel::GetLineSettings(digital_lines.GetLineInfo(line_id), point);
  if (setting == nullptr || setting->present == 0) {
    KV_LOG(KV_DL_ERROR,
           "GetGPILevelFromHeader Error: sampling type (%d) is not supported on this camera\n",
           point);
    return KV_NOT_SUPPORTED;
  }
  if (level == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: variable:level is null  in:../API/kvFAPI/camera_model/"
           "kg_model_digital_lines %s/Line:%d\n",
           kName, kGpiLevelNullLevelLine);
    return KV_INVALID_ARG;
  }
  if (top_context == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: variable:kvfapi_top_context_ is null  in:../API/kvFAPI/camera_model/"
           "kg_model_digital_lines %s/Line:%d\n",
           kName, kGpiLevelNullTopLine);
    return KV_INVALID_ARG;
  }
  // One word carries the levels of the inputs, one bit for each sampled line and point. It comes
  // from the device's cached image context, so no register is read.
  const uint32_t word = top_context->device.image_context_cache_.input_levels;
  // The remainder keeps the shift below 32, as a larger one would be undefined: position 35 uses
  // bit 3. With a word of 8, bit 3 gives level 1 and bit 2 gives level 0.
  const uint32_t bit = static_cast<uint32_t>(setting->bit_position) % 32u;
  *level = static_cast<int32_t>((word >> bit) & 1u);
  return KV_OK;
}

// This getter and the two after it differ only in the sampling point; a point the camera has no
// entry for is answered with KV_NOT_SUPPORTED.
int32_t KvApiToGentlParamModel::GetGPILevelAtImageExpStart(int32_t* output) {
  return GetGPILevelFromHeader(kGenTlSamplingExposureStart, output);
}
int32_t KvApiToGentlParamModel::GetGPILevelAtImageExpEnd(int32_t* output) {
  return GetGPILevelFromHeader(kGenTlSamplingExposureEnd, output);
}
int32_t KvApiToGentlParamModel::GetGPILevelAtImageReadoutEnd(int32_t* output) {
  return GetGPILevelFromHeader(kGenTlSamplingReadoutEnd, output);
}

// ---- outputs ----

int32_t KvApiToGentlParamModel::SetGPOMode_Handler(int32_t mode) {
  static const char* const kName = "SetGPOMode_Handler";
  const GenTlLineRecord* output = FindRecord(digital_lines, kGenTlLineOutput, gpo_selector.value);
  if (output == nullptr) {
    KV_LOG(KV_DL_FATAL, "SetGPOMode Error: Invalid gpo_selector id (%d)\n", gpo_selector.value);
    return KV_INVALID_ARG;
  }
  // High impedance makes the line an input: only where the same-numbered
  // input is this very line.
  const GenTlLineRecord* input = FindRecord(digital_lines, kGenTlLineInput, gpo_selector.value);
  if (mode == kKvGpoHighImpedance &&
      (input == nullptr || input->gentl_line_id != output->gentl_line_id)) {
    return KV_INVALID_ARG;
  }
  int32_t result = gentl_.SetReg(FGenTL_FID_LineSelector, output->gentl_line_id);
  if (result != KV_OK) return LinesFail(result, kName, kSetGpoModeSelectLine);
  // The mode is looked up after the line has been selected, so an unsupported mode returns an
  // error but leaves LineSelector on this output.
  const KvGpoModeRow* row = GpoModeRow(mode);
  if (row == nullptr) {
    KV_LOG(KV_DL_FATAL, "SetGPOMode Error: Unsupported gpo_mode (%d)\n", mode);
    return KV_INVALID_ARG;
  }
  // The direction comes last: a line that was an input starts to drive only when its source and
  // polarity are set. The failure number of the source write comes from the row, so the message
  // also tells which mode was asked for.
  const LineWrite setup[] = {
      {FGenTL_FID_LineSource, row->line_source, row->fail_line},
      {FGenTL_FID_LineInverter, row->line_inverter, kSetGpoModeInverterLine},
      {FGenTL_FID_LineMode, row->line_mode, kSetGpoModeLineModeLine},
  };
  // A mode without a line source (high impedance) leaves the source alone.
  const std::span<const LineWrite> writes =
      row->line_source >= 0 ? std::span(setup) : std::span(setup).subspan(1);
  result = WriteLineRegisters(this, kName, writes);
  if (result != KV_OK) return result;
  // Only a completely written mode is remembered; after a failure gpo_mode keeps the old value
  // although some registers may have changed.
  gpo_mode.value = mode;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetGPOMode_Handler(int32_t* output) {
  static const char* const kName = "GetGPOMode_Handler";
  const GenTlLineRecord* line = FindRecord(digital_lines, kGenTlLineOutput, gpo_selector.value);
  if (line == nullptr) return KV_INVALID_ARG;
  int32_t result = gentl_.SetReg(FGenTL_FID_LineSelector, line->gentl_line_id);
  if (result != KV_OK) return LinesFail(result, kName, kGetGpoModeSelectLine);
  int32_t line_mode = 0;
  int32_t source = 0;
  int32_t inverter = 0;
  // All three registers belong to the line selected just above. They go into locals, so that the
  // caller's output stays unchanged if one of the reads fails.
  const LineRead reads[] = {
      {FGenTL_FID_LineMode, &line_mode, kGetGpoModeLineModeLine},
      {FGenTL_FID_LineSource, &source, kGetGpoModeSourceLine},
      {FGenTL_FID_LineInverter, &inverter, kGetGpoModeInverterLine},
  };
  result = ReadLineRegisters(this, kName, reads);
  if (result != KV_OK) return result;
  // An output line switched to input is in high impedance whatever its source and inverter say, so
  // this is decided before the table search.
  if (line_mode == kLineModeInput) {
    *output = kKvGpoHighImpedance;
    return KV_OK;
  }
  // Source and inverter must both match, since rows with the same source can only be told apart by
  // polarity. A combination set by other means that fits no row ends in the error below, which
  // names just the source.
  for (const KvGpoModeRow& row : kKvGpoModeRows) {
    if (row.line_source == source && row.line_inverter == inverter) {
      *output = row.kvapi;
      return KV_OK;
    }
  }
  KV_LOG(KV_DL_FATAL, "GetGPOMode Error: Unsupported LineSource (%d)\n", source);
  return KV_INVALID_ARG;
}

// ---- LEDs ----

int32_t KvApiToGentlParamModel::SetLEDSelector(int32_t value) {
  // The LED table alone decides whether the number is valid; the record's limits are not
  // consulted. An unknown LED is refused without a message.
  const GenTlLineRecord* led = FindRecord(digital_lines, kGenTlLineLed, value);
  if (led == nullptr) return KV_INVALID_ARG;
  const int32_t result = gentl_.SetReg(FGenTL_FID_LineSelector, led->gentl_line_id);
  if (result != KV_OK) return LinesFail(result, "SetLEDSelector", kSetLedSelectorLine);
  led_selector.value = value;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetLEDSelector(int32_t* output) {
  *output = led_selector.value;
  return KV_OK;
}
// The maximum is the number of LED lines and the minimum is 1, which presumes that LEDs are
// numbered from 1 without gaps: three LEDs give the range 1 to 3.
int32_t KvApiToGentlParamModel::GetLEDSelector_Max(int32_t* output) {
  *output = digital_lines.GetLineCount(kGenTlLineLed);
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetLEDSelector_Min(int32_t* output) {
  *output = 1;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetLEDSelector_Inc(int32_t* output) {
  *output = 1;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::SetLEDMode(int32_t mode) {
  static const char* const kName = "SetLEDMode";
  const GenTlLineRecord* led = FindRecord(digital_lines, kGenTlLineLed, led_selector.value);
  if (led == nullptr) return KV_INVALID_ARG;
  // LineSelector has to be the first entry, because the two writes after it act on the selected
  // line. The inverter is cleared so that the source alone determines what the LED shows, which is
  // also why GetLEDMode does not read it.
  const LineWrite output_setup[] = {
      {FGenTL_FID_LineSelector, led->gentl_line_id, kSetLedModeSelectLine},
      {FGenTL_FID_LineInverter, 0, kSetLedModeInverterLine},
      {FGenTL_FID_LineMode, kLineModeOutput, kSetLedModeLineModeLine},
  };
  int32_t result = WriteLineRegisters(this, kName, output_setup);
  if (result != KV_OK) return result;
  // An unknown mode is noticed only after the setup, so the line is by then a non-inverted output
  // that still has its previous source, and led_mode is unchanged.
  const KvLedModeRow* row = LedModeRow(mode);
  if (row == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: LED mode not realized in:../API/kvFAPI/camera_model/"
           "kg_model_digital_lines %s/Line:%d\n",
           kName, kSetLedModeUnknownLine);
    return KV_INVALID_ARG;
  }
  result = gentl_.SetReg(FGenTL_FID_LineSource, row->line_source);
  if (result != KV_OK) return LinesFail(result, kName, row->fail_line);
  led_mode.value = mode;
  return KV_OK;
}

int32_t KvApiToGentlParamModel::GetLEDMode(int32_t* output) {
  static const char* const kName = "GetLEDMode";
  const GenTlLineRecord* led = FindRecord(digital_lines, kGenTlLineLed, led_selector.value);
  if (led == nullptr) return KV_INVALID_ARG;
  int32_t result = gentl_.SetReg(FGenTL_FID_LineSelector, led->gentl_line_id);
  if (result != KV_OK) return LinesFail(result, kName, kGetLedModeSelectLine);
  int32_t line_mode = 0;
  result = gentl_.GetReg(FGenTL_FID_LineMode, &line_mode);
  if (result != KV_OK) return LinesFail(result, kName, kGetLedModeLineModeLine);
  // An LED line set as input shows no mode, so its source would be meaningless. SetLEDMode makes
  // it an output; until then the answer is KV_NOT_INITIALIZED.
  if (line_mode == kLineModeInput) {
    KV_LOG(KV_DL_ERROR, "GetLEDMode - Error: Selected Line configured as input (id:%d)\n",
           led->gentl_line_id);
    return KV_NOT_INITIALIZED;
  }
  int32_t source = 0;
  result = gentl_.GetReg(FGenTL_FID_LineSource, &source);
  if (result != KV_OK) return LinesFail(result, kName, kGetLedModeSourceLine);
  // The source alone identifies the mode, and the first row that has it is reported. The result
  // comes from the camera, and led_mode is neither used nor updated.
  for (const KvLedModeRow& row : kKvLedModeRows) {
    if (row.line_source == source) {
      *output = row.kvapi;
      return KV_OK;
    }
  }
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: LED mode GenTL != kvAPi in:../API/kvFAPI/camera_model/"
         "kg_model_digital_lines %s/Line:%d\n",
         kName, kGetLedModeUnknownLine);
  return KV_INVALID_ARG;
}

int32_t KvApiToGentlParamModel::GetLEDMode_Max(int32_t* output) {
  *output = kLedModeMax;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetLEDMode_Min(int32_t* output) {
  *output = kLedModeMin;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::GetLEDMode_Inc(int32_t* output) {
  *output = 1;
  return KV_OK;
}

// ---- debounce ----

int32_t KvApiToGentlParamModel::SetGPIDebounceFallingEdge(int32_t value) {
  // Range check, line selection, scaling and storing all happen in SetDebounce; the description
  // passed in decides which edge is affected.
  return SetDebounce(this, kFallingEdge, value);
}
int32_t KvApiToGentlParamModel::GetGPIDebounceFallingEdge(int32_t* output) {
  // Besides answering the caller this refreshes dbnc_t0.value. Select the wanted input with
  // SetGPISelector_Handler first if another handler has moved LineSelector since, for instance to
  // an output or LED.
  return GetDebounce(this, kFallingEdge.feature, &dbnc_t0.value, kFallingEdge.get_name,
                     kFallingEdge.get_line, output);
}
int32_t KvApiToGentlParamModel::GetGPIDebounceFallingEdge_Max(int32_t* output) {
  // Overwrites the record's maximum, so this call changes what SetGPIDebounceFallingEdge accepts
  // from then on: a register of 10000 sets the limit to 1000.
  return GetDebounce(this, kFallingEdge.feature_max, &dbnc_t0.maximum, kFallingEdge.max_name,
                     kFallingEdge.max_line, output);
}
int32_t KvApiToGentlParamModel::GetGPIDebounceFallingEdge_Min(int32_t* output) {
  // Refreshes the lower limit in the same way. The limits are those of the line selected at the
  // time, while the setter later applies them to the input in gpi_selector.
  return GetDebounce(this, kFallingEdge.feature_min, &dbnc_t0.minimum, kFallingEdge.min_name,
                     kFallingEdge.min_line, output);
}
// The increment comes from the model and is not read from the camera; SetDebounce does not check
// values against it.
int32_t KvApiToGentlParamModel::GetGPIDebounceFallingEdge_Inc(int32_t* output) {
  *output = dbnc_t0.increment;
  return KV_OK;
}
int32_t KvApiToGentlParamModel::SetGPIDebounceRisingEdge(int32_t value) {
  return SetDebounce(this, kRisingEdge, value);
}
int32_t KvApiToGentlParamModel::GetGPIDebounceRisingEdge(int32_t* output) {
  return GetDebounce(this, kRisingEdge.feature, &dbnc_t1.value, kRisingEdge.get_name,
                     kRisingEdge.get_line, output);
}
int32_t KvApiToGentlParamModel::GetGPIDebounceRisingEdge_Max(int32_t* output) {
  // As for the falling edge, the reading becomes the upper limit for the setter. Each edge has its
  // own record, so the limits of one do not affect the other.
  return GetDebounce(this, kRisingEdge.feature_max, &dbnc_t1.maximum, kRisingEdge.max_name,
                     kRisingEdge.max_line, output);
}
int32_t KvApiToGentlParamModel::GetGPIDebounceRisingEdge_Min(int32_t* output) {
  return GetDebounce(this, kRisingEdge.feature_min, &dbnc_t1.minimum, kRisingEdge.min_name,
                     kRisingEdge.min_line, output);
}
int32_t KvApiToGentlParamModel::GetGPIDebounceRisingEdge_Inc(int32_t* output) {
  *output = dbnc_t1.increment;
  return KV_OK;
}
