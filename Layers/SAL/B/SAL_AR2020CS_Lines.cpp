// The AR2020CS camera's digital lines, user outputs, triggers, the sensor
// pin GPIO0 and metadata sampling (see the header).
//
// The line table's record n keeps the mode and source of line n (n = 0 to
// 3) and, indexed by TriggerSource (0 to 4), the activation, selector and
// mode last used with that trigger source. A trigger source past the table
// keeps its settings in the definition only: nothing is written beyond the
// five records.
#include "Layers/SAL/B/SAL_AR2020CS_Lines.h"

#include <cstdlib>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_AR2020CS.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/kv_log.h"

namespace {

constexpr const SAL_SensorFile& kFile = SAL_AR2020CS_FILE;
// SAL_Kit functions take line numbers for their messages, so this 0 fills every such argument in
// the file.
constexpr int kLine = 0;  // the forms of these handlers quote no line

// Sensor registers of the trigger and of the pin GPIO0.
constexpr uint32_t kRegResetControl = 0x301A;
constexpr uint32_t kRegTrigger = 0x30C0;
constexpr uint32_t kRegPinFunction = 0x30C2;
constexpr uint32_t kRegPinEnable = 0x30C4;
constexpr uint32_t kRegTriggerEnable = 0x3140;
constexpr uint32_t kRegShutterControl = 0x3294;
constexpr uint32_t kRegPinOutput = 0x3240;
constexpr uint32_t kRegTriggerTiming = 0x340E;

constexpr uint32_t kResetControlAtLineStart = 0x0908;
// 0x30C0 bits 7 to 9: triggered (mode 1) or free running.
constexpr uint32_t kTriggerField = 0x380;
// Both states have set bits: 0x180 sets bits 7 and 8 and leaves bit 9 clear, while 0x380 sets all
// three. Free running is therefore not a zero field, and clearing the field alone would select
// neither state.
constexpr uint32_t kTriggerFieldOn = 0x180;
constexpr uint32_t kTriggerFieldOff = 0x380;
constexpr uint32_t kTriggerTiming = 0x618B;
// 0x3294 by trigger state, in the global-reset shutter (2); 0 in the
// rolling shutter (1).
constexpr uint32_t kShutterRolling = 1;
constexpr uint32_t kShutterGlobalReset = 2;
constexpr uint32_t kShutterTriggered = 0x780A;
constexpr uint32_t kShutterFree = 0x7009;
// GPIO0 as the sensor's output.
constexpr uint32_t kPinEnableBits = 0x11;
constexpr uint32_t kPinFunctionBits = 0x70;
constexpr uint32_t kPinOutputOn = 0x4000;

constexpr uint32_t kTriggerModeOn = 1;
constexpr uint32_t kUserOutputFirst = 1;
constexpr uint32_t kUserOutputLast = 4;
// Highest value of 16 bits; it bounds both the user-output values and their mask.
constexpr uint32_t kUserOutputBits = 0xFFFF;
constexpr uint32_t kMetadataPointMax = 4;
// What the initialisation gives each trigger source.
constexpr uint32_t kStartTriggerActivation = 5;

[[nodiscard]] int32_t Expect(int32_t code, const char* function) { return SAL_AR2020CS_Expect(code, function); }

// The slot is a template parameter because the checks and setters are reached through differently
// typed handler members. Going through the context's table, and not straight to a function of this
// file, runs whichever handler is installed there.
template <typename Slot, typename Value>
[[nodiscard]] int32_t CallSlot(Slot slot, SAL_Context* ctx, Value value, const char* function) {
  return Expect(SAL_Kit_CallSlot(slot, ctx, value), function);
}

[[nodiscard]] int32_t CtxZero(const char* function) { return SAL_Kit_CtxZero(kFile, function, kLine); }

// The table's record, or null with the "line_table is zero" form while
// Initialize has not built the table.
AR2020CS_LineRecord* TableOf(SAL_Context* ctx, const char* function, int32_t* code) {
  // Record 0 stands for the whole table: callers index on from this pointer. The context must
  // already be known to be non-null.
  AR2020CS_LineRecord* table = SAL_AR2020CS_LineRecordAt(ctx, 0);
  *code = table != nullptr ? GC_ERR_SUCCESS
                           : SAL_Kit_ArgumentZero(kFile, "line_table", function, kLine);
  return table;
}

// The context and the table of a line or trigger handler.
[[nodiscard]] int32_t GuardTable(SAL_Context* ctx, const char* function) {
  if (ctx == nullptr) return CtxZero(function);
  int32_t r = GC_ERR_SUCCESS;
  // Only the code matters here; the pointer is fetched again by whoever needs a record.
  TableOf(ctx, function, &r);
  return r;
}

[[nodiscard]] bool LineSelected(const SAL_Context* ctx) {
  // Only the upper bound is tested. A selector that passes is 0 to 3, which also keeps it inside
  // the five records and makes it usable as a bit number.
  return ctx->definition.LineSelector.value <= SAL_AR2020CS_LAST_LINE;
}

// The record of the selected line; -10003 with "<function> Error: Invalid
// Line Selector" for a selector above 3.
AR2020CS_LineRecord* SelectedLine(SAL_Context* ctx, const char* function, int32_t* code) {
  AR2020CS_LineRecord* table = TableOf(ctx, function, code);
  // TableOf has already put the error in *code, so a caller that gets null simply returns that
  // code.
  if (table == nullptr) return nullptr;
  if (!LineSelected(ctx)) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid Line Selector\n", function);
    *code = KVGC_ERR_PARAM_NOT_SETTABLE;
    return nullptr;
  }
  return &table[ctx->definition.LineSelector.value];
}

// The selected line's mode or source from its record.
[[nodiscard]] int32_t GetLineSetting(SAL_Context* ctx, uint32_t* value, const char* function,
                       uint8_t AR2020CS_LineRecord::*byte) {
  int32_t r = SAL_Kit_GuardOutput(kFile, ctx, value, function, kLine, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // The answer comes from the table, not from the device, so it is the value the last successful
  // setter stored for this line. The definition holds just one LineMode and one LineSource for all
  // lines, which is why it is not used here.
  const AR2020CS_LineRecord* record = SelectedLine(ctx, function, &r);
  if (record == nullptr) return r;
  *value = record->*byte;
  return GC_ERR_SUCCESS;
}

// A line setter: its settable slot, the line step with the new value in
// place of the stored one; on success the value goes to the record and
// the definition.
struct LineSetting {
  const char* function;
  // The check run before anything is sent. It is a member pointer, so the slot is looked up in the
  // context at the time of the call.
  SAL_IsSettableU32Fn SAL_Handlers::*settable;
  uint8_t AR2020CS_LineRecord::*byte;
  SAL_FeatureEnum SAL_CameraDefinition::*feature;
};
constexpr LineSetting kLineMode = {"SAL_AR2020CS_SetLineMode", &SAL_Handlers::IsLineMode_Settable,
                                   &AR2020CS_LineRecord::line_mode,
                                   &SAL_CameraDefinition::LineMode};
constexpr LineSetting kLineSource = {
    "SAL_AR2020CS_SetLineSource", &SAL_Handlers::IsLineSource_Settable,
    &AR2020CS_LineRecord::line_source, &SAL_CameraDefinition::LineSource};

// Mode and source travel to the device together, but a caller changes one at a time. The new value
// is therefore paired with the other one from the selected line's record, and the stored state
// changes only after the device step succeeded.
[[nodiscard]] int32_t SetLineSetting(SAL_Context* ctx, uint32_t value, const LineSetting& s) {
  int32_t r = GuardTable(ctx, s.function);
  if (r != GC_ERR_SUCCESS) return r;
  // The check sees the full 32-bit value, before it is cut to a byte for the record; 0x100 would
  // otherwise look like 0.
  r = CallSlot(ctx->handlers.*s.settable, ctx, value, s.function);
  if (r != GC_ERR_SUCCESS) return r;
  AR2020CS_LineRecord* record = SelectedLine(ctx, s.function, &r);
  if (record == nullptr) return r;
  AR2020CS_LineRecord wanted = *record;
  wanted.*s.byte = static_cast<uint8_t>(value);
  r = Expect(SAL_AR2020CS_SetLine(ctx, ctx->definition.LineSelector.value, wanted.line_mode,
                                  wanted.line_source),
             s.function);
  if (r != GC_ERR_SUCCESS) return r;
  record->*s.byte = static_cast<uint8_t>(value);
  (ctx->definition.*s.feature).value = value;
  return GC_ERR_SUCCESS;
}

// The record of the current TriggerSource; null past the table.
AR2020CS_LineRecord* TriggerRecord(SAL_Context* ctx) {
  // Indexed by trigger source, unlike SelectedLine, which indexes the same table by line. One
  // record thus holds line settings of line n and trigger settings of source n, two unrelated
  // things.
  return SAL_AR2020CS_LineRecordAt(ctx, ctx->definition.TriggerSource.value);
}

[[nodiscard]] int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function) {
  return SAL_AR2020CS_WriteRegister(ctx, address, value, function);
}

// address := (address & ~clear) | set.
[[nodiscard]] int32_t ModifySensor(SAL_Context* ctx, uint32_t address, uint32_t clear, uint32_t set,
                     const char* function) {
  uint32_t value = 0;
  const int32_t r = SAL_AR2020CS_ReadRegister(ctx, address, &value, function);
  // Without the old value the other bits of the register are unknown, so a failed read must not be
  // followed by a write.
  if (r != GC_ERR_SUCCESS) return r;
  // Bits in both masks end up set, since the OR comes last. For example 0x0075 with clear 0x70 and
  // set 0 becomes 0x0005.
  return WriteSensor(ctx, address, (value & ~clear) | set, function);
}

// A 4-byte record to the bridge.
[[nodiscard]] int32_t SendRecord(SAL_Context* ctx, uint32_t address, uint32_t a, uint32_t b, uint32_t c,
                   uint32_t d, const char* function) {
  // Each value is cut to its low 8 bits, and the order of the arguments is the order of the bytes
  // sent. Range checks belong to the callers.
  const uint8_t record[4] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b),
                             static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
  return SAL_AR2020CS_WriteController(ctx, address, record, sizeof(record), function);
}

[[nodiscard]] int32_t SendLine(SAL_Context* ctx, uint32_t line, uint32_t mode, uint32_t source,
                 const char* function) {
  return SendRecord(ctx, SAL_AR2020CS_CTRL_LINE, line, mode, source, 0, function);
}

// A getter of a value the handler does not keep: 0.
template <typename T>
[[nodiscard]] int32_t AnswerZero(SAL_Context* ctx, T* output, const char* function) {
  // The type comes from the output pointer, so the same body serves the 32-bit getters and the
  // float of the trigger delay.
  return SAL_Kit_Answer(kFile, ctx, output, {function, kLine, kLine},
                        [](const SAL_Context&) { return T{0}; });
}

// A getter of a definition value.
template <typename Feature>
[[nodiscard]] int32_t AnswerFeature(SAL_Context* ctx, uint32_t* output, const char* function,
                      Feature SAL_CameraDefinition::*feature) {
  return SAL_Kit_Answer(kFile, ctx, output, {function, kLine, kLine},
                        [feature](const SAL_Context& c) { return (c.definition.*feature).value; });
}

// A user-output value of up to 16 bits into the definition.
using UserOutputFeature = decltype(SAL_CameraDefinition::UserOutputValueAll) SAL_CameraDefinition::*;
[[nodiscard]] int32_t StoreUserOutputBits(SAL_Context* ctx, uint32_t value, const char* function,
                            UserOutputFeature feature) {
  if (ctx == nullptr) return CtxZero(function);
  // Refused before the store, so the old value stays: 0xFFFF is taken, 0x10000 is not.
  if (value > kUserOutputBits) return GC_ERR_INVALID_PARAMETER;
  (ctx->definition.*feature).value = value;
  return GC_ERR_SUCCESS;
}

// One trigger setting: the trigger step with the value in the place of
// `feature`; after it took, the value goes to the definition and, for the
// settings kept per source, to the current source's record.
using TriggerFeature = SAL_FeatureEnum SAL_CameraDefinition::*;
[[nodiscard]] int32_t SetTriggerValue(SAL_Context* ctx, uint32_t value, TriggerFeature feature,
                        uint8_t AR2020CS_LineRecord::*byte, const char* function) {
  // The context is used at once without a test; the four trigger setters run GuardTable first for
  // this reason.
  SAL_CameraDefinition& d = ctx->definition;
  // Compares member pointers to swap in the new value for one feature and take the other three
  // from the definition. With selector 0, source 2 and activation 5 stored, setting the mode to 1
  // passes 0, 2, 5 and 1 to the trigger step.
  const auto pick = [&](TriggerFeature f) { return f == feature ? value : (d.*f).value; };
  const int32_t r = Expect(
      SAL_AR2020CS_SetTriggerActivationLocal(ctx, pick(&SAL_CameraDefinition::TriggerSelector),
                                             pick(&SAL_CameraDefinition::TriggerSource),
                                             pick(&SAL_CameraDefinition::TriggerActivation),
                                             pick(&SAL_CameraDefinition::TriggerMode)),
      function);
  if (r != GC_ERR_SUCCESS) return r;
  // A null byte marks a setting that is not kept per source, which is the source itself.
  if (byte != nullptr) {
    // The record is chosen by the source in the definition, which this call has not changed when a
    // byte is given. For a source of 5 or more there is no record and the value goes to the
    // definition alone.
    if (AR2020CS_LineRecord* record = TriggerRecord(ctx)) record->*byte = static_cast<uint8_t>(value);
  }
  (d.*feature).value = value;
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- line getters ----

int32_t SAL_AR2020CS_GetLineStatus(SAL_Context* ctx, uint32_t* value) {
  static constexpr char kFn[] = "SAL_AR2020CS_GetLineStatus";
  int32_t r = SAL_Kit_GuardOutput(kFile, ctx, value, kFn, kLine, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // The status needs no line table, so the selector is checked directly. It has to pass before the
  // shift below uses it.
  if (!LineSelected(ctx)) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_GetLineStatus Error: Invalid Line Selector\n");
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  uint32_t word = 0;
  r = SAL_AR2020CS_ReadController(ctx, SAL_AR2020CS_CTRL_LINE_STATUS, &word, sizeof(word), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *value = (word >> ctx->definition.LineSelector.value) & 1u;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_GetLineMode(SAL_Context* ctx, uint32_t* value) {
  return GetLineSetting(ctx, value, "SAL_AR2020CS_GetLineMode", &AR2020CS_LineRecord::line_mode);
}

int32_t SAL_AR2020CS_GetLineSource(SAL_Context* ctx, uint32_t* value) {
  return GetLineSetting(ctx, value, "SAL_AR2020CS_GetLineSource",
                        &AR2020CS_LineRecord::line_source);
}

int32_t SAL_AR2020CS_GetLineInverter(SAL_Context* ctx, uint32_t* value) {
  return AnswerZero(ctx, value, "SAL_AR2020CS_GetLineInverter");
}

int32_t SAL_AR2020CS_GetLineFormat(SAL_Context* ctx, uint32_t* value) {
  static constexpr char kFn[] = "SAL_AR2020CS_GetLineFormat";
  const int32_t r = SAL_Kit_GuardOutput(kFile, ctx, value, kFn, kLine, kLine);
  if (r != GC_ERR_SUCCESS) return r;
  // The format is the same for each line, but the selector still has to name one. Note the code:
  // GC_ERR_INVALID_PARAMETER here, where the status and mode getters return
  // KVGC_ERR_PARAM_NOT_SETTABLE.
  if (!LineSelected(ctx)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_GetLineFormat Error: Invalid Line Selector\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  *value = 1;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_GetLineStatusAll(SAL_Context* ctx, uint32_t* value) {
  return AnswerZero(ctx, value, "SAL_AR2020CS_GetLineStatusAll");
}

// ---- line checks and setters ----

int32_t SAL_AR2020CS_IsLineMode_Settable(SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return CtxZero("SAL_AR2020CS_IsLineMode_Settable");
  // The selector is tested before the value because a mode only has a meaning for an existing
  // line.
  if (!LineSelected(ctx)) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_IsLineMode_Settable Error: Invalid Line Selector (%d)\n",
           static_cast<int>(ctx->definition.LineSelector.value));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  if (value > SAL_AR2020CS_LINE_OUTPUT) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_IsLineMode_Settable Error: Invalid Line Mode (%d)\n",
           static_cast<int>(value));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_IsLineSource_Settable(SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return CtxZero("SAL_AR2020CS_IsLineSource_Settable");
  if (!LineSelected(ctx)) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_IsLineSource_Settable Error: Invalid Line Selector\n");
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  const bool line0 = ctx->definition.LineSelector.value == 0;
  switch (value) {
    case SAL_AR2020CS_LINE_SOURCE_OFF:
    case SAL_AR2020CS_LINE_SOURCE_USER_OUTPUT:
    case SAL_AR2020CS_LINE_SOURCE_OTHER:
      return GC_ERR_SUCCESS;
    case SAL_AR2020CS_LINE_SOURCE_SENSOR_PIN:
      if (line0) return GC_ERR_SUCCESS;
      break;
    default:
      break;
  }
  KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_IsLineSource_Settable Error: Invalid source selected (%d)\n",
         static_cast<int>(value));
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_AR2020CS_SetLineMode(SAL_Context* ctx, uint32_t value) {
  return SetLineSetting(ctx, value, kLineMode);
}

int32_t SAL_AR2020CS_SetLineSource(SAL_Context* ctx, uint32_t value) {
  return SetLineSetting(ctx, value, kLineSource);
}

int32_t SAL_AR2020CS_SetLine(SAL_Context* ctx, uint32_t line, uint32_t mode, uint32_t source) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetLine";
  if (ctx == nullptr) return CtxZero(kFn);
  if (line > SAL_AR2020CS_LAST_LINE) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetLine ERROR: unsupported line: %d\n",
           static_cast<int>(line));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (line != 0) return SendLine(ctx, line, mode, source, kFn);
  // Both conditions are needed. From INPUT with USER_OUTPUT, setting the mode to OUTPUT still
  // takes the path further down, and only the following change of the source to SENSOR_PIN comes
  // in here.
  if (mode == SAL_AR2020CS_LINE_OUTPUT && source == SAL_AR2020CS_LINE_SOURCE_SENSOR_PIN) {
    // The sensor drives line 0; the bridge lets go of it.
    const int32_t r = Expect(SAL_AR2020CS_ConfigureSensorPinGPIO0(ctx, source), kFn);
    if (r != GC_ERR_SUCCESS) return r;
    // The bridge is told mode 0 and source 0, while SetLineSetting goes on to record OUTPUT and
    // SENSOR_PIN. The table holds what was asked for, not what the bridge was sent.
    return SendLine(ctx, 0, 0, 0, kFn);
  }
  // Leaving the sensor pin: the metadata sampling that needs it stops first.
  int32_t r = GC_ERR_SUCCESS;
  if (SAL_MIPI_CX3_IsMetadataSamplingModeValid(ctx->definition.MetadataSamplingMode.value)) {
    r = CallSlot(ctx->handlers.SetMetadataSamplingMode, ctx, 0u, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_AR2020CS_DisableSensorPinGPIO0(ctx), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return SendLine(ctx, 0, mode, source, kFn);
}

// ---- sensor pin GPIO0 ----

int32_t SAL_AR2020CS_ConfigureSensorPinGPIO0(SAL_Context* ctx, uint32_t source) {
  static constexpr char kFn[] = "SAL_AR2020CS_ConfigureSensorPinGPIO0";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_AR2020CS_ConfigureSensorPinGPIO0\n");
  if (source != SAL_AR2020CS_LINE_SOURCE_SENSOR_PIN) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_ConfigureSensorPinGPIO0 ERROR: unsupported line source: %d\n",
           static_cast<int>(source));
    return GC_ERR_INVALID_PARAMETER;
  }
  // Sets bits 0 and 4 and leaves the rest, so 0x0100 becomes 0x0111. The output register is
  // written last, and a failure at one step skips those after it.
  int32_t r = ModifySensor(ctx, kRegPinEnable, 0, kPinEnableBits, kFn);
  if (r == GC_ERR_SUCCESS) r = ModifySensor(ctx, kRegPinFunction, kPinFunctionBits, 0, kFn);
  if (r == GC_ERR_SUCCESS) r = WriteSensor(ctx, kRegPinOutput, kPinOutputOn, kFn);
  return r;
}

int32_t SAL_AR2020CS_DisableSensorPinGPIO0(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_DisableSensorPinGPIO0";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_AR2020CS_DisableSensorPinGPIO0\n");
  // The reverse order of the configuration: the output goes off first, then the enable bits are
  // cleared. The function bits stay cleared, as the pin is disabled without them.
  const int32_t r = WriteSensor(ctx, kRegPinOutput, 0, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return ModifySensor(ctx, kRegPinEnable, kPinEnableBits, 0, kFn);
}

// ---- user outputs ----

int32_t SAL_AR2020CS_SetUserOutputSelector(SAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return CtxZero("SAL_AR2020CS_SetUserOutputSelector");
  // Outputs are numbered from 1, so 0 is refused as well as 5.
  if (value < kUserOutputFirst || value > kUserOutputLast) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetUserOutputSelector Error: Invalid output source\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->definition.UserOutputSelector.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_SetUserOutputValue(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetUserOutputValue";
  if (ctx == nullptr) return CtxZero(kFn);
  if (value > 1) return GC_ERR_INVALID_PARAMETER;
  SAL_CameraDefinition& d = ctx->definition;
  if (d.UserOutputValueAllMask.value > kUserOutputBits) {
    // A mask no output register could hold: set back to the first output.
    d.UserOutputValueAllMask.value = 1;
    return Expect(GC_ERR_INVALID_PARAMETER, kFn);
  }
  // Only the definition changes; nothing is sent to the device here. The value shares its field
  // with SetUserOutputValueAll, so 0 or 1 replaces the whole stored word.
  d.UserOutputValueAll.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR2020CS_GetUserOutputValue(SAL_Context* ctx, uint32_t* value) {
  return AnswerFeature(ctx, value, "SAL_AR2020CS_GetUserOutputValue",
                       &SAL_CameraDefinition::UserOutputValueAll);
}

int32_t SAL_AR2020CS_SetUserOutputValueAll(SAL_Context* ctx, uint32_t value) {
  return StoreUserOutputBits(ctx, value, "SAL_AR2020CS_SetUserOutputValueAll",
                             &SAL_CameraDefinition::UserOutputValueAll);
}

int32_t SAL_AR2020CS_GetUserOutputValueAll(SAL_Context* ctx, uint32_t* value) {
  return AnswerFeature(ctx, value, "SAL_AR2020CS_GetUserOutputValueAll",
                       &SAL_CameraDefinition::UserOutputValueAll);
}

int32_t SAL_AR2020CS_SetUserOutputValueAllMask(SAL_Context* ctx, uint32_t value) {
  return StoreUserOutputBits(ctx, value, "SAL_AR2020CS_SetUserOutputValueAllMask",
                             &SAL_CameraDefinition::UserOutputValueAllMask);
}

// ---- triggers ----

int32_t SAL_AR2020CS_SetTriggerActivationLocal(SAL_Context* ctx, uint32_t selector,
                                               uint32_t source, uint32_t activation,
                                               uint32_t mode) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetTriggerActivationLocal";
  if (ctx == nullptr) return CtxZero(kFn);
  // Runs for every trigger change, not only for a new activation. The stored activation must
  // therefore stay acceptable to this check, or a change of mode, source or selector fails too.
  int32_t r = CallSlot(ctx->handlers.IsTriggerActivation_Settable, ctx, activation, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t trigger = 0;
  // Read before the source is looked at, so a failing read stops the step for sources past the
  // table as well.
  r = SAL_AR2020CS_ReadRegister(ctx, kRegTrigger, &trigger, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Sources 0 to 4 get the trigger field and the bridge record. A source of 5 or more skips both,
  // yet the timing, enable and shutter writes below still follow.
  if (source < AR2020CS_LINE_RECORDS) {
    const uint32_t field = mode == kTriggerModeOn ? kTriggerFieldOn : kTriggerFieldOff;
    // Only bits 7 to 9 change. A register of 0x0201 becomes 0x0181 when triggered and 0x0381 when
    // free running.
    r = WriteSensor(ctx, kRegTrigger, (trigger & ~kTriggerField) | field, kFn);
    if (r == GC_ERR_SUCCESS) {
      r = SendRecord(ctx, SAL_AR2020CS_CTRL_TRIGGER, source, activation, selector, mode, kFn);
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  const bool on = mode == kTriggerModeOn;
  if (on) {
    // Written before the enable register so that the timing is in place when triggering starts.
    // Switching off leaves this register as it is.
    r = WriteSensor(ctx, kRegTriggerTiming, kTriggerTiming, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = WriteSensor(ctx, kRegTriggerEnable, on ? 1u : 0u, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The shutter register depends on both the shutter mode and the trigger state, so it is
  // rewritten with each trigger change. In mode 2 it gets 0x780A when triggered and 0x7009 when
  // free; in mode 1 it gets 0 either way.
  const uint32_t shutter = ctx->definition.SensorShutterMode.value;
  if (shutter == kShutterRolling) return WriteSensor(ctx, kRegShutterControl, 0, kFn);
  if (shutter == kShutterGlobalReset) {
    return WriteSensor(ctx, kRegShutterControl, on ? kShutterTriggered : kShutterFree, kFn);
  }
  // Since all four trigger setters go through this function, each of them fails while the shutter
  // mode is neither 1 nor 2. The mode has to be set before the triggers, and so before the line
  // initialisation when its slots lead here.
  KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_SetTriggerActivationLocal Error: Invalid shutter mode (%d)\n",
         static_cast<int>(shutter));
  return GC_ERR_INVALID_VALUE;
}

int32_t SAL_AR2020CS_SetTriggerSelector(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetTriggerSelector";
  int32_t r = GuardTable(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The selector is checked here because the trigger step checks nothing but the activation.
  r = CallSlot(ctx->handlers.IsTriggerSelector_Settable, ctx, value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return SetTriggerValue(ctx, value, &SAL_CameraDefinition::TriggerSelector,
                         &AR2020CS_LineRecord::trigger_selector, kFn);
}

int32_t SAL_AR2020CS_SetTriggerMode(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetTriggerMode";
  // The mode has no settable check of its own. Only the value 1 counts as triggered in the trigger
  // step; others take the free-running branch.
  const int32_t r = GuardTable(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return SetTriggerValue(ctx, value, &SAL_CameraDefinition::TriggerMode,
                         &AR2020CS_LineRecord::trigger_mode, kFn);
}

int32_t SAL_AR2020CS_SetTriggerSource(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetTriggerSource";
  int32_t r = GuardTable(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.IsTriggerSource_Settable, ctx, value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // No record byte, as the source is the index into the table. The current selector, activation
  // and mode are sent along with the new source; what its own record holds is not loaded.
  return SetTriggerValue(ctx, value, &SAL_CameraDefinition::TriggerSource, nullptr, kFn);
}

int32_t SAL_AR2020CS_SetTriggerActivation(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetTriggerActivation";
  const int32_t r = GuardTable(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The trigger step checks every activation.
  return SetTriggerValue(ctx, value, &SAL_CameraDefinition::TriggerActivation,
                         &AR2020CS_LineRecord::trigger_activation, kFn);
}

int32_t SAL_AR2020CS_GetTriggerMode(SAL_Context* ctx, uint32_t* value) {
  return AnswerFeature(ctx, value, "SAL_AR2020CS_GetTriggerMode",
                       &SAL_CameraDefinition::TriggerMode);
}

int32_t SAL_AR2020CS_GetTriggerSource(SAL_Context* ctx, uint32_t* value) {
  return AnswerFeature(ctx, value, "SAL_AR2020CS_GetTriggerSource",
                       &SAL_CameraDefinition::TriggerSource);
}

int32_t SAL_AR2020CS_GetTriggerActivation(SAL_Context* ctx, uint32_t* value) {
  return AnswerFeature(ctx, value, "SAL_AR2020CS_GetTriggerActivation",
                       &SAL_CameraDefinition::TriggerActivation);
}

int32_t SAL_AR2020CS_GetTriggerOverlap(SAL_Context* ctx, uint32_t* value) {
  return AnswerZero(ctx, value, "SAL_AR2020CS_GetTriggerOverlap");
}

int32_t SAL_AR2020CS_GetTriggerDelay(SAL_Context* ctx, float* value) {
  return AnswerZero(ctx, value, "SAL_AR2020CS_GetTriggerDelay");
}

// ---- line initialisation ----

int32_t SAL_AR2020CS_InitializeAllCameraLines(SAL_Context* ctx) {
  static constexpr char kFn[] = "SAL_AR2020CS_InitializeAllCameraLines";
  if (ctx == nullptr) return CtxZero(kFn);
  // A new table each time: the settings of an earlier initialisation go
  // with the old one.
  SAL_SpecContext& block = ctx->spec_contexts.spec_context4;
  // Freeing null on the first call does nothing. On later calls every record pointer taken earlier
  // becomes invalid.
  std::free(block.ptr);
  // Zeroed memory matters because the loop does not fill everything: record 4 gets no line
  // settings and record 0 no trigger settings. The size stays 0 until the allocation is known to
  // have worked.
  block = {std::calloc(1, AR2020CS_LINE_TABLE_BYTES), 0};
  if (block.ptr == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_AR2020CS_InitializeAllCameraLines Error: Mempory allocation\n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  block.size = AR2020CS_LINE_TABLE_BYTES;

  // The table has to exist by now, since the line and trigger setters below refuse to work without
  // it. The register is written whole, without keeping old bits.
  int32_t r = WriteSensor(ctx, kRegResetControl, kResetControlAtLineStart, kFn);
  const SAL_Handlers& h = ctx->handlers;
  // The first failure ends the loop and becomes the result; lines set up before it keep their
  // settings.
  for (uint32_t line = 0; r == GC_ERR_SUCCESS && line <= SAL_AR2020CS_LAST_LINE; ++line) {
    const uint32_t trigger_source = line + 1;
    // Not tested for null: the table was just allocated and the line is at most 3.
    AR2020CS_LineRecord* record = SAL_AR2020CS_LineRecordAt(ctx, line);
    record->line_number = static_cast<uint8_t>(line);
    record->trigger_source = static_cast<uint8_t>(trigger_source);
    const uint32_t source =
        line == 0 ? SAL_AR2020CS_LINE_SOURCE_USER_OUTPUT : SAL_AR2020CS_LINE_SOURCE_OFF;
    // The selector comes first because the mode and source setters act on the selected line, not
    // on a line passed to them.
    r = CallSlot(h.SetLineSelector, ctx, line, kFn);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineMode, ctx, SAL_AR2020CS_LINE_INPUT, kFn);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineSource, ctx, source, kFn);
    // The trigger source comes before the other trigger settings, as they are stored in the record
    // of the current source. Swapped, they would overwrite the record of the previous pass.
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTriggerSource, ctx, trigger_source, kFn);
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTriggerSelector, ctx, 0u, kFn);
    if (r == GC_ERR_SUCCESS) {
      r = CallSlot(h.SetTriggerActivation, ctx, kStartTriggerActivation, kFn);
    }
    // Mode 0 leaves each source free running, so triggering has to be switched on explicitly
    // afterwards.
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTriggerMode, ctx, 0u, kFn);
  }
  return r;
}

// ---- metadata sampling ----

int32_t SAL_AR2020CS_SetupMetadataSamplingPin(SAL_Context* ctx, uint32_t pin, bool on) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetupMetadataSamplingPin";
  if (ctx == nullptr) return CtxZero(kFn);
  if (pin != SAL_AR2020CS_METADATA_PIN) return GC_ERR_INVALID_PARAMETER;
  const SAL_Handlers& h = ctx->handlers;
  int32_t r = CallSlot(h.SetLineSelector, ctx, 0u, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Input mode is enough to release the pin: SetLine then no longer sees the output and sensor-pin
  // pair and disables GPIO0.
  if (!on) return CallSlot(h.SetLineMode, ctx, SAL_AR2020CS_LINE_INPUT, kFn);
  // Line 0 as the sensor pin's output, then the bridge samples on it.
  r = CallSlot(h.SetLineMode, ctx, SAL_AR2020CS_LINE_OUTPUT, kFn);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetLineSource, ctx, SAL_AR2020CS_LINE_SOURCE_SENSOR_PIN, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The pin number goes out as the raw 4 bytes of the 32-bit value.
  return SAL_AR2020CS_WriteController(ctx, SAL_AR2020CS_CTRL_METADATA_PIN, &pin, sizeof(pin),
                                      kFn);
}

int32_t SAL_AR2020CS_SetMetadataSamplingMode(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_AR2020CS_SetMetadataSamplingMode";
  if (ctx == nullptr) return CtxZero(kFn);
  // Points 0 to 4 pass; which of them count as active sampling is left to
  // SAL_MIPI_CX3_IsMetadataSamplingModeValid.
  if (value > kMetadataPointMax) {
    KV_LOG(KV_DL_FATAL,
           "SAL_AR2020CS_SetMetadataSamplingMode Error: Invalid metadata sampling point (%d)\n",
           static_cast<int>(value));
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t r = GC_ERR_SUCCESS;
  if (SAL_MIPI_CX3_IsMetadataSamplingModeValid(value)) {
    // Switching on prepares the pin first, so the bridge starts sampling on a line that the sensor
    // already drives.
    r = Expect(SAL_AR2020CS_SetupMetadataSamplingPin(ctx, SAL_AR2020CS_METADATA_PIN, true), kFn);
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_MIPI_CX3_SetMetadataSamplingMode(ctx, value), kFn);
  } else {
    // Taken before the bridge call, because that call may change the stored mode and the test
    // below needs the earlier one.
    const uint32_t was = ctx->definition.MetadataSamplingMode.value;
    r = Expect(SAL_MIPI_CX3_SetMetadataSamplingMode(ctx, value), kFn);
    if (r == GC_ERR_SUCCESS && SAL_MIPI_CX3_IsMetadataSamplingModeValid(was)) {
      r = Expect(SAL_AR2020CS_SetupMetadataSamplingPin(ctx, SAL_AR2020CS_METADATA_PIN, false),
                 kFn);
    }
  }
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_AR2020CS_SetMetadataSamplingMode finished\n");
  return GC_ERR_SUCCESS;
}
