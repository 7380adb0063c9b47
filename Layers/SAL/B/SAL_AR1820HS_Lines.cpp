// The AR1820HS USB camera's lines, user outputs, timestamps, user header
// words and device information.
#include "Layers/SAL/B/SAL_AR1820HS_Lines.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZA_AR1820HS.h"
#include "Layers/MAL/MAL_Context.h"
#include "Layers/SAL/B/SAL_AR1820HS.h"
#include "platform/kv_log.h"

namespace {

// The failure forms of this camera's files quote no source line.
constexpr int kLine = 0;

// Register 26.
constexpr uint32_t kLineSelectorShift = 0;
// The line selector fills bits 0-3 of register 26 and the output selector bits 12-15, so the two
// setters write separate fields.
constexpr uint32_t kLineSelectorBits = 4;
// This comes to 15, the widest value the field can hold, and is larger than kLastLine on purpose:
// selecting a line and using it are checked separately.
constexpr uint32_t kLineSelectorMax = (1u << kLineSelectorBits) - 1;
constexpr uint32_t kOutputSelectorShift = 12;
constexpr uint32_t kOutputSelectorBits = 4;
// Register 27.
constexpr uint32_t kInverterBit = 0;
constexpr uint32_t kModeBit = 1;
constexpr uint32_t kSourceShift = 2;
// Five bits from bit 2 cover bits 2-6 and hold codes 0 to 31, which is just enough for the highest
// code in kLineSources (24 + 7 = 31).
constexpr uint32_t kSourceBits = 5;
constexpr uint32_t kStatusShift = 7;
constexpr uint32_t kStatusBits = 12;
// Register 29.
constexpr uint32_t kOutputValuesShift = 0;
// The mask sits above the values in the same register: output n has its value at bit n and its
// mask at bit 16 + n.
constexpr uint32_t kOutputMaskShift = 16;
constexpr uint32_t kOutputFieldBits = 16;
// A larger number does not fit the 16-bit field. 0x10000 written at shift 0 would reach the lowest
// mask bit.
constexpr uint32_t kOutputFieldMax = 0xFFFF;
// Register 14.
constexpr uint32_t kTimestampLatchBit = 2;
// Register 101.
constexpr uint32_t kResetCodeShift = 0;
constexpr uint32_t kResetCodeBits = 5;
constexpr uint32_t kResetNowBit = 7;
// Inverts the reset source. It lies directly below the mode bit, so a two-bit value written here
// would change the reset mode as well.
constexpr uint32_t kResetInvertBit = 8;
constexpr uint32_t kResetModeBit = 9;
constexpr uint32_t kResetArmedBit = 12;

// The camera's lines 0, 1 and 2.
constexpr uint32_t kLastLine = 2;
constexpr uint32_t kLastLineMode = 1;  // 0 input, 1 output
// User outputs are numbered from 1, and the number itself serves as the bit position in register
// 29: output 1 is bit 1, output 4 is bit 4.
constexpr uint32_t kFirstOutput = 1;
constexpr uint32_t kLastOutput = 4;
constexpr uint32_t kLineFormat = 1;
// The software reset source: resets the counter at once.
constexpr uint32_t kResetSourceSoftware = 19;

// The controller's firmware version word (DAL unit 1).
constexpr uint32_t kControllerVersionAddress = 0xC0;

// The user id in the camera's EEPROM.
constexpr size_t kUserIdSize = 32;

// LineSource values and register codes: runs of `count` values from
// `value` onto codes from `code`.
struct SourceRun {
  // First feature value of the run.
  uint32_t value;
  uint32_t code;
  // Length of the run. A count of 1 maps a single value to a single code.
  uint32_t count;
};
// The runs overlap neither in values nor in codes, so the table can be read in both directions.
// Values 20-31 take codes 12-23 and values 100-107 take codes 24-31; codes 3, 7, 8, 9 and 11
// belong to no source. A new run must keep both sides unique and its codes at or below 31.
constexpr SourceRun kLineSources[] = {
    {0, 0, 1},  {1, 1, 1},   {2, 6, 1},   {4, 4, 1},      {6, 10, 1},
    {11, 2, 1}, {15, 5, 1},  {20, 12, 12}, {100, 24, 8},
};

// Finds the run holding the value and keeps the distance from its start: value 23 is 3 into the
// run from 20, which gives code 12 + 3 = 15. On false, *code is left as it was.
[[nodiscard]] bool LineSourceToCode(uint32_t value, uint32_t* code) {
  for (const SourceRun& run : kLineSources) {
    // The lower bound has to be tested first because the subtraction is unsigned: value 3 against
    // the run from 4 would otherwise wrap to a huge number.
    if (value >= run.value && value - run.value < run.count) {
      *code = run.code + (value - run.value);
      return true;
    }
  }
  return false;
}

// The inverse of LineSourceToCode over the same table: code 26 is 2 into the run from 24, which
// gives value 102. On false, *value is left as it was.
[[nodiscard]] bool LineCodeToSource(uint32_t code, uint32_t* value) {
  for (const SourceRun& run : kLineSources) {
    if (code >= run.code && code - run.code < run.count) {
      *value = run.value + (code - run.code);
      return true;
    }
  }
  return false;
}

// TimestampResetSource values with their code and whether they arm the
// reset (the software source is handled before the table).
struct ResetSource {
  uint32_t value;
  // Goes into bits 0-4 of register 101. It is a numbering of its own: feature value 22 has code
  // 19, while feature value 19 is the software source.
  uint32_t code;
  // Written to bit 12 of register 101 after the code.
  bool armed;
};
// Values 29 and 30 share code 2, so the source cannot be recovered from the register; the context
// value is what tells them apart.
constexpr ResetSource kResetSources[] = {
    {0, 0, false}, {17, 17, true}, {20, 18, true}, {22, 19, true},
    {28, 1, true}, {29, 2, true},  {30, 2, true},
};

// The pointer refers to the constant table and stays valid; nullptr means the value has no row.
const ResetSource* FindResetSource(uint32_t value) {
  for (const ResetSource& s : kResetSources) {
    if (s.value == value) return &s;
  }
  return nullptr;
}

[[nodiscard]] int32_t Expect(int32_t code, const char* function) {
  return SAL_Kit_Expect(SAL_AR1820HS_FILE, code, function, kLine);
}

[[nodiscard]] int32_t CtxZero(const char* function) { return SAL_Kit_CtxZero(SAL_AR1820HS_FILE, function, kLine); }

// Used for null pointers and also for a text size of 0.
[[nodiscard]] int32_t Missing(const char* name, const char* function) {
  return SAL_Kit_ArgumentZero(SAL_AR1820HS_FILE, name, function, kLine);
}

// Callers check the value against the field width before coming here, since a value too wide for
// its field would reach the neighbouring bits.
[[nodiscard]] int32_t SetBits(SAL_Context* ctx, uint32_t reg, uint32_t shift, uint32_t bits, uint32_t value,
                const char* function) {
  return Expect(SAL_AR1820HS_SetFPGARegisterBits(ctx, reg, shift, bits, value), function);
}

[[nodiscard]] int32_t GetBits(SAL_Context* ctx, uint32_t reg, uint32_t shift, uint32_t bits, uint32_t* value,
                const char* function) {
  return Expect(SAL_AR1820HS_GetFPGARegisterBits(ctx, reg, shift, bits, value), function);
}

// The guard of a getter with an output named "value".
[[nodiscard]] int32_t GuardGetter(SAL_Context* ctx, const void* output, const char* function) {
  return SAL_Kit_GuardOutput(SAL_AR1820HS_FILE, ctx, output, function, kLine, kLine);
}

// The guard of a text getter: the context, the destination, its size.
[[nodiscard]] int32_t GuardText(SAL_Context* ctx, const char* val, size_t size, const char* function) {
  // The context is tested before the other arguments, so a call with several bad arguments answers
  // for the context. Refusing size 0 guarantees room for at least the terminator, which
  // GetDeviceID relies on when it writes val[0].
  if (ctx == nullptr) return CtxZero(function);
  if (val == nullptr) return Missing("val", function);
  if (size == 0) return Missing("size", function);
  return GC_ERR_SUCCESS;
}

// -10003 while the selected line is not one of the camera's.
[[nodiscard]] int32_t RefuseForeignLine(const SAL_Context* ctx) {
  // Needed because SetLineSelector accepts 0 to 15: a selection of 3 to 15 is valid in the
  // register but has no line behind it here. The check uses the stored selector and costs no
  // register read.
  return ctx->definition.LineSelector.value > kLastLine ? KVGC_ERR_PARAM_NOT_SETTABLE
                                                        : GC_ERR_SUCCESS;
}

// One bit of register 27 for the selected line, which must be one of the
// camera's: the bit itself, or (per_line) the bit of line 0 plus the line.
[[nodiscard]] int32_t GetSelectedLineBit(SAL_Context* ctx, uint32_t* out, uint32_t bit, bool per_line,
                           const char* function) {
  // The guard runs first because RefuseForeignLine dereferences the context.
  int32_t r = GuardGetter(ctx, out, function);
  if (r == GC_ERR_SUCCESS) r = RefuseForeignLine(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t shift = bit + (per_line ? ctx->definition.LineSelector.value : 0);
  return GetBits(ctx, SAL_AR1820HS_REG_LINE, shift, 1, out, function);
}

// One bit of register 101 after the settable check of its feature. A value
// wider than the bit is refused: written as it is, it would land in the
// fields beside it (the reset mode, the armed bit).
[[nodiscard]] int32_t SetResetField(SAL_Context* ctx, SAL_SetU32Fn settable, uint32_t shift, uint32_t value,
                      const char* function) {
  // The callers pass a null slot when the context is null, so this test has to come before the
  // slot is called.
  if (ctx == nullptr) return CtxZero(function);
  // The feature's own check decides first and its code is returned as it is; the width test below
  // applies to values that the check accepted.
  const int32_t r = Expect(SAL_Kit_CallSlot(settable, ctx, value), function);
  if (r != GC_ERR_SUCCESS) return r;
  if (value > 1) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid value %d\n", function, static_cast<int>(value));
    return GC_ERR_INVALID_PARAMETER;
  }
  return SetBits(ctx, SAL_AR1820HS_REG_TIMESTAMP_RESET, shift, 1, value, function);
}

// A whole FPGA register with a context value that follows it on success.
[[nodiscard]] int32_t WriteAndKeep(SAL_Context* ctx, uint32_t reg, uint32_t value, uint32_t* kept,
                     const char* function) {
  // With a null context the callers pass a null `kept` too. Returning here is what keeps it from
  // being dereferenced.
  if (ctx == nullptr) return CtxZero(function);
  const int32_t r = Expect(SAL_AR1820HS_WriteFPGARegister(ctx, reg, value), function);
  // A failed write leaves the earlier value, so the context does not claim something the register
  // did not take.
  if (r == GC_ERR_SUCCESS) *kept = value;
  return r;
}

// A user output field of register 29 (values or mask), kept in the context.
[[nodiscard]] int32_t SetOutputField(SAL_Context* ctx, uint32_t shift, uint32_t value, uint32_t* kept,
                       const char* function) {
  // As in WriteAndKeep, `kept` is null whenever the context is, and this return comes before its
  // use.
  if (ctx == nullptr) return CtxZero(function);
  if (value > kOutputFieldMax) return GC_ERR_INVALID_PARAMETER;
  const int32_t r =
      SetBits(ctx, SAL_AR1820HS_REG_USER_OUTPUT, shift, kOutputFieldBits, value, function);
  if (r == GC_ERR_SUCCESS) *kept = value;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lines.

int32_t SAL_AR1820HS_SetLineSelector(SAL_Context* ctx, uint32_t line) {
  static const char* const kFn = "SAL_AR1820HS_SetLineSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  // Any line the field holds is taken; a wider one would land in the
  // trigger selection beside it.
  if (line > kLineSelectorMax) {
    KV_LOG(KV_DL_FATAL, "SAL_AR1820HS_SetLineSelector Error: Invalid line %d\n",
           static_cast<int>(line));
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t r = SetBits(ctx, SAL_AR1820HS_REG_SELECTOR, kLineSelectorShift, kLineSelectorBits,
                            line, kFn);
  // The stored line is what the line mode, line status and line format checks consult later, so it
  // must follow the register.
  if (r == GC_ERR_SUCCESS) ctx->definition.LineSelector.value = line;
  return r;
}

// Acts on the line chosen by the last SetLineSelector, so the selector has to be set first. A mode
// above 1 is refused before the line is looked at, and the context follows once the bit is
// written.
int32_t SAL_AR1820HS_SetLineMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_AR1820HS_SetLineMode";
  if (ctx == nullptr) return CtxZero(kFn);
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  if (mode > kLastLineMode) return GC_ERR_INVALID_PARAMETER;
  int32_t r = RefuseForeignLine(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  r = SetBits(ctx, SAL_AR1820HS_REG_LINE, kModeBit, 1, mode, kFn);
  if (r == GC_ERR_SUCCESS) ctx->definition.LineMode.value = mode;
  return r;
}

// Applies the same two rules as SetLineMode, mode first and then the selected line, but logs the
// reason and touches no register.
int32_t SAL_AR1820HS_IsLineMode_Settable(SAL_Context* ctx, uint32_t mode) {
  if (ctx == nullptr) return CtxZero("SAL_AR1820HS_IsLineMode_Settable");
  if (mode > kLastLineMode) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_IsLineMode_Settable Error: Undefined LineMode (%d)\n",
           static_cast<int>(mode));
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t line = ctx->definition.LineSelector.value;
  if (line > kLastLine) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_IsLineMode_Settable Error: Invalid Line Selector (%d)\n",
           static_cast<int>(line));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_GetLineMode(SAL_Context* ctx, uint32_t* mode) {
  return GetSelectedLineBit(ctx, mode, kModeBit, false, "SAL_AR1820HS_GetLineMode");
}

// Works on the line selected in register 26. The value is not kept in the context; GetLineInverter
// reads it back from the camera.
int32_t SAL_AR1820HS_SetLineInverter(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_AR1820HS_SetLineInverter";
  if (ctx == nullptr) return CtxZero(kFn);
  if (value > 1) {
    KV_LOG(KV_DL_FATAL, "SAL_AR1820HS_SetLineInverter Error: Invalid mode selected %d\n",
           static_cast<int>(value));
    return GC_ERR_INVALID_PARAMETER;
  }
  return SetBits(ctx, SAL_AR1820HS_REG_LINE, kInverterBit, 1, value, kFn);
}

int32_t SAL_AR1820HS_GetLineInverter(SAL_Context* ctx, uint32_t* value) {
  static const char* const kFn = "SAL_AR1820HS_GetLineInverter";
  const int32_t r = GuardGetter(ctx, value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return GetBits(ctx, SAL_AR1820HS_REG_LINE, kInverterBit, 1, value, kFn);
}

// The feature value is translated before anything is written: source 20 becomes code 12 in bits
// 2-6. An unknown source therefore leaves the register alone, and nothing is stored in the
// context.
int32_t SAL_AR1820HS_SetLineSource(SAL_Context* ctx, uint32_t source) {
  static const char* const kFn = "SAL_AR1820HS_SetLineSource";
  if (ctx == nullptr) return CtxZero(kFn);
  uint32_t code = 0;
  if (!LineSourceToCode(source, &code)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetLineSource Error: Invalid source selected (%d)\n",
           static_cast<int>(source));
    return GC_ERR_INVALID_PARAMETER;
  }
  return SetBits(ctx, SAL_AR1820HS_REG_LINE, kSourceShift, kSourceBits, code, kFn);
}

int32_t SAL_AR1820HS_GetLineSource(SAL_Context* ctx, uint32_t* source) {
  static const char* const kFn = "SAL_AR1820HS_GetLineSource";
  int32_t r = GuardGetter(ctx, source, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The code is read into a local so that the caller's output changes only when the code has a
  // matching source.
  uint32_t code = 0;
  r = GetBits(ctx, SAL_AR1820HS_REG_LINE, kSourceShift, kSourceBits, &code, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The field can hold codes that the table lacks, such as 3 or 11; these are reported as an error
  // instead of being passed on as a source.
  if (!LineCodeToSource(code, source)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_GetLineSource Error: Invalid source received (%d)\n",
           static_cast<int>(code));
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_GetLineStatus(SAL_Context* ctx, uint32_t* status) {
  return GetSelectedLineBit(ctx, status, kStatusShift, true, "SAL_AR1820HS_GetLineStatus");
}

// Answers all twelve status bits at once, with line n at bit n of the result. The selected line
// plays no part, so it is not checked.
int32_t SAL_AR1820HS_GetLineStatusAll(SAL_Context* ctx, uint32_t* status) {
  static const char* const kFn = "SAL_AR1820HS_GetLineStatusAll";
  const int32_t r = GuardGetter(ctx, status, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return GetBits(ctx, SAL_AR1820HS_REG_LINE, kStatusShift, kStatusBits, status, kFn);
}

int32_t SAL_AR1820HS_GetLineFormat(SAL_Context* ctx, uint32_t* format) {
  const int32_t r = GuardGetter(ctx, format, "SAL_AR1820HS_GetLineFormat");
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->definition.LineSelector.value > kLastLine) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_GetLineFormat Error: Invalid Line Selector\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  *format = kLineFormat;
  return GC_ERR_SUCCESS;
}

// Goes through the handler slots, so whatever handlers the context holds are the ones used. The
// selector must come first because the other three settings apply to the selected line. The first
// failure stops the sequence and leaves that line selected.
int32_t SAL_AR1820HS_InitializeLine(SAL_Context* ctx, uint32_t line, uint32_t mode) {
  static const char* const kFn = "SAL_AR1820HS_InitializeLine";
  if (ctx == nullptr) return CtxZero(kFn);
  SAL_Handlers& h = ctx->handlers;
  int32_t r = Expect(SAL_Kit_CallSlot(h.SetLineSelector, ctx, line), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Kit_CallSlot(h.SetLineMode, ctx, mode), kFn);
  // Source 0 and inverter 0 are the neutral start: code 0 in the source field and the inverter bit
  // cleared.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Kit_CallSlot(h.SetLineSource, ctx, 0u), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Kit_CallSlot(h.SetLineInverter, ctx, 0u), kFn);
  return r;
}

int32_t SAL_AR1820HS_InitializeAllCameraLines(SAL_Context* ctx) {
  static const char* const kFn = "SAL_AR1820HS_InitializeAllCameraLines";
  if (ctx == nullptr) return CtxZero(kFn);
  constexpr uint32_t kInput = 0;
  for (uint32_t line = 0; line <= kLastLine; ++line) {
    const int32_t r = Expect(SAL_AR1820HS_InitializeLine(ctx, line, kInput), kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// User outputs.

int32_t SAL_AR1820HS_SetUserOutputSelector(SAL_Context* ctx, uint32_t output) {
  static const char* const kFn = "SAL_AR1820HS_SetUserOutputSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  // Output 0 is refused as well as anything above 4.
  if (output < kFirstOutput || output > kLastOutput) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetUserOutputSelector Error: Invalid output source\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Output 3 is written as 3 in bits 12-15, leaving the line selector in bits 0-3 to its own
  // setter.
  const int32_t r = SetBits(ctx, SAL_AR1820HS_REG_SELECTOR, kOutputSelectorShift,
                            kOutputSelectorBits, output, kFn);
  if (r == GC_ERR_SUCCESS) ctx->definition.UserOutputSelector.value = output;
  return r;
}

// Reads the selection from the camera and not from the context, so the single-output functions act
// on what the register really holds.
int32_t SAL_AR1820HS_GetUserOutputSelectorLocal(SAL_Context* ctx, uint32_t* output) {
  static const char* const kFn = "SAL_AR1820HS_GetUserOutputSelectorLocal";
  const int32_t r = GuardGetter(ctx, output, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return GetBits(ctx, SAL_AR1820HS_REG_SELECTOR, kOutputSelectorShift, kOutputSelectorBits, output,
                 kFn);
}

// Writes bits 0-15 of register 29. The mask decides which of them take effect, so it should be set
// before the values. The context keeps the full value as requested, including bits the mask holds
// back.
int32_t SAL_AR1820HS_SetUserOutputValueAll(SAL_Context* ctx, uint32_t values) {
  return SetOutputField(ctx, kOutputValuesShift, values,
                        ctx != nullptr ? &ctx->definition.UserOutputValueAll.value : nullptr,
                        "SAL_AR1820HS_SetUserOutputValueAll");
}

// Bit n allows output n to change; the field lies at bits 16-31 of the register.
int32_t SAL_AR1820HS_SetUserOutputValueAllMask(SAL_Context* ctx, uint32_t mask) {
  return SetOutputField(ctx, kOutputMaskShift, mask,
                        ctx != nullptr ? &ctx->definition.UserOutputValueAllMask.value : nullptr,
                        "SAL_AR1820HS_SetUserOutputValueAllMask");
}

// Bit n of the result is the value of output n.
int32_t SAL_AR1820HS_GetUserOutputValueAll(SAL_Context* ctx, uint32_t* values) {
  static const char* const kFn = "SAL_AR1820HS_GetUserOutputValueAll";
  const int32_t r = GuardGetter(ctx, values, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return GetBits(ctx, SAL_AR1820HS_REG_USER_OUTPUT, kOutputValuesShift, kOutputFieldBits, values,
                 kFn);
}

// Changes one output and leaves the rest alone. With output 3 selected and value 1, the mask
// becomes 0x0008, the values field is written as 0x0008, and the old mask is put back. The
// context's UserOutputValueAll and its mask are not touched, since they belong to the setters for
// the whole field.
int32_t SAL_AR1820HS_SetUserOutputValue(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_AR1820HS_SetUserOutputValue";
  if (ctx == nullptr) return CtxZero(kFn);
  if (value > 1) return GC_ERR_INVALID_PARAMETER;
  uint32_t output = 0;
  int32_t r = Expect(SAL_AR1820HS_GetUserOutputSelectorLocal(ctx, &output), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The camera takes only the value bits its mask allows: the output is
  // written alone under a mask of its own bit, then the stored mask returns.
  uint32_t stored_mask = 0;
  // Read from the camera, so the mask that returns at the end is the one really in force, whatever
  // the context holds.
  r = GetBits(ctx, SAL_AR1820HS_REG_USER_OUTPUT, kOutputMaskShift, kOutputFieldBits, &stored_mask,
              kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The selector field has four bits, so the shift is at most 15 and the bit fits the 16-bit mask.
  const uint32_t bit = 1u << output;
  // If this write fails the function ends before any output value is written.
  r = SetBits(ctx, SAL_AR1820HS_REG_USER_OUTPUT, kOutputMaskShift, kOutputFieldBits, bit, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The code is kept aside instead of being returned at once, because the mask still has to be
  // restored.
  const int32_t written = SetBits(ctx, SAL_AR1820HS_REG_USER_OUTPUT, kOutputValuesShift,
                                  kOutputFieldBits, value << output, kFn);
  // The stored mask returns whether or not the value was taken, so that the
  // camera is not left taking this output alone.
  r = SetBits(ctx, SAL_AR1820HS_REG_USER_OUTPUT, kOutputMaskShift, kOutputFieldBits, stored_mask,
              kFn);
  // A failed value write takes precedence over a failed restore; the restore's code is answered
  // when the value itself was taken.
  return written != GC_ERR_SUCCESS ? written : r;
}

int32_t SAL_AR1820HS_GetUserOutputValue(SAL_Context* ctx, uint32_t* value) {
  static const char* const kFn = "SAL_AR1820HS_GetUserOutputValue";
  int32_t r = GuardGetter(ctx, value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t output = 0;
  r = Expect(SAL_AR1820HS_GetUserOutputSelectorLocal(ctx, &output), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The output number is the bit position, so output 4 is read at bit 4.
  return GetBits(ctx, SAL_AR1820HS_REG_USER_OUTPUT, output, 1, value, kFn);
}

// ---------------------------------------------------------------------------
// Timestamps.

int32_t SAL_AR1820HS_SetTimestampResetSource(SAL_Context* ctx, uint32_t source) {
  // Source 20 writes code 18 and then sets the armed bit; source 0 writes code 0 and clears it.
  // The software source touches neither field and just sets the reset bit. The context takes the
  // source after the last write succeeded.
  static const char* const kFn = "SAL_AR1820HS_SetTimestampResetSource";
  if (ctx == nullptr) return CtxZero(kFn);
  // Runs before any register access, so a source refused by the check changes nothing in the
  // camera.
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsTimestampResetSource_Settable, ctx, source),
                     kFn);
  if (r != GC_ERR_SUCCESS) return r;
  constexpr uint32_t kReg = SAL_AR1820HS_REG_TIMESTAMP_RESET;
  // Value 19 has no row in kResetSources, so it must be caught here; the lookup below would refuse
  // it.
  if (source == kResetSourceSoftware) {
    r = SetBits(ctx, kReg, kResetNowBit, 1, 1, kFn);
  } else {
    const ResetSource* s = FindResetSource(source);
    if (s == nullptr) {
      KV_LOG(KV_DL_FATAL,
             "SAL_AR1820HS_SetTimestampResetSource Error: Invalid source selected (%d)\n",
             static_cast<int>(source));
      return GC_ERR_INVALID_PARAMETER;
    }
    // The code is written before the armed bit, so arming from a disarmed state starts with the
    // new source in place. If this write fails, the armed bit stays as it was.
    r = SetBits(ctx, kReg, kResetCodeShift, kResetCodeBits, s->code, kFn);
    if (r == GC_ERR_SUCCESS) r = SetBits(ctx, kReg, kResetArmedBit, 1, s->armed ? 1 : 0, kFn);
  }
  if (r == GC_ERR_SUCCESS) ctx->definition.TimestampResetSource.value = source;
  return r;
}

int32_t SAL_AR1820HS_SetTimestampResetSourceInvert(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_AR1820HS_SetTimestampResetSourceInvert";
  // The slot cannot be read from a null context, so null is passed instead and SetResetField
  // answers for the context before using it.
  const int32_t r = SetResetField(
      ctx, ctx != nullptr ? ctx->handlers.IsTimestampResetSourceInvert_Settable : nullptr,
      kResetInvertBit, value, kFn);
  if (r == GC_ERR_SUCCESS) ctx->definition.TimestampResetSourceInvert.value = value;
  return r;
}

// Two writes: the mode bit, then the armed bit, which is set for mode 0 as well as mode 1. The
// context changes only after both. If arming fails, the mode bit is already in the camera while
// the context keeps the earlier mode.
int32_t SAL_AR1820HS_SetTimestampResetMode(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_AR1820HS_SetTimestampResetMode";
  int32_t r = SetResetField(
      ctx, ctx != nullptr ? ctx->handlers.IsTimestampResetMode_Settable : nullptr, kResetModeBit,
      value, kFn);
  if (r == GC_ERR_SUCCESS) {
    r = SetBits(ctx, SAL_AR1820HS_REG_TIMESTAMP_RESET, kResetArmedBit, 1, 1, kFn);
  }
  if (r == GC_ERR_SUCCESS) ctx->definition.TimestampResetMode.value = value;
  return r;
}

// Sets the same bit as the software source, but without the settable check and without changing
// the stored TimestampResetSource.
int32_t SAL_AR1820HS_TimestampReset(SAL_Context* ctx) {
  static const char* const kFn = "SAL_AR1820HS_TimestampReset";
  if (ctx == nullptr) return CtxZero(kFn);
  return SetBits(ctx, SAL_AR1820HS_REG_TIMESTAMP_RESET, kResetNowBit, 1, 1, kFn);
}

// Setting the latch bit comes first so that both halves belong to one moment. Read without it, a
// carry from the low to the high word between the two reads would give a time that never existed.
// The caller's value is written only when all three accesses succeeded.
int32_t SAL_AR1820HS_GetTimestamp(SAL_Context* ctx, uint64_t* value) {
  static const char* const kFn = "SAL_AR1820HS_GetTimestamp";
  int32_t r = GuardGetter(ctx, value, kFn);
  if (r == GC_ERR_SUCCESS) {
    r = SetBits(ctx, SAL_AR1820HS_REG_TIMESTAMP_LOW, kTimestampLatchBit, 1, 1, kFn);
  }
  uint32_t low = 0;
  uint32_t high = 0;
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_AR1820HS_ReadFPGARegister(ctx, SAL_AR1820HS_REG_TIMESTAMP_LOW, &low), kFn);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_AR1820HS_ReadFPGARegister(ctx, SAL_AR1820HS_REG_TIMESTAMP_HIGH, &high), kFn);
  }
  // The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  if (r == GC_ERR_SUCCESS) *value = (static_cast<uint64_t>(high) << 32) | low;
  return r;
}

// ---------------------------------------------------------------------------
// Image header words.

int32_t SAL_AR1820HS_SetUserHeaderAddr(SAL_Context* ctx, uint32_t address) {
  return WriteAndKeep(ctx, SAL_AR1820HS_REG_USER_HEADER_ADDR, address,
                      ctx != nullptr ? &ctx->definition.UserHeaderAddr.value : nullptr,
                      "SAL_AR1820HS_SetUserHeaderAddr");
}

// The data goes to the word addressed last, so the address has to be written before it.
int32_t SAL_AR1820HS_SetUserHeaderDat(SAL_Context* ctx, uint32_t data) {
  return WriteAndKeep(ctx, SAL_AR1820HS_REG_USER_HEADER_DATA, data,
                      ctx != nullptr ? &ctx->definition.UserHeaderDat.value : nullptr,
                      "SAL_AR1820HS_SetUserHeaderDat");
}

// Addresses the user data word and then fills it. As a side effect UserHeaderAddr and
// UserHeaderDat change in both camera and context, so a caller working on another header word must
// set its address again afterwards.
int32_t SAL_AR1820HS_SetImageUserData(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_AR1820HS_SetImageUserData";
  if (ctx == nullptr) return CtxZero(kFn);
  int32_t r =
      Expect(SAL_AR1820HS_SetUserHeaderAddr(ctx, SAL_AR1820HS_HEADER_WORD_USER_DATA), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR1820HS_SetUserHeaderDat(ctx, value), kFn);
  if (r == GC_ERR_SUCCESS) ctx->definition.ImageUserData.value = value;
  return r;
}

int32_t SAL_AR1820HS_SetHeaderBlackLevelOffset(SAL_Context* ctx, uint32_t) {
  if (ctx == nullptr) return CtxZero("SAL_AR1820HS_SetHeaderBlackLevelOffset");
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Device information.

int32_t SAL_AR1820HS_SetDeviceFirmwareVersionSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_AR1820HS_SetDeviceFirmwareVersionSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  const int32_t r = Expect(
      SAL_Kit_CallSlot(ctx->handlers.IsDeviceFirmwareVersionSelector_Settable, ctx, selector),
      kFn);
  if (r == GC_ERR_SUCCESS) ctx->definition.DeviceFirmwareVersionSelector.value = selector;
  return r;
}

// Selector 0 reads the FPGA's version register and selector 1 the controller's version word. The
// low two bytes are printed as two hex pairs, so 0x01A3 becomes "01.a3" and higher bytes are
// dropped. On failure the destination is left untouched.
int32_t SAL_AR1820HS_GetDeviceFirmwareVersion(SAL_Context* ctx, char* val, size_t size) {
  static const char* const kFn = "SAL_AR1820HS_GetDeviceFirmwareVersion";
  int32_t r = GuardText(ctx, val, size, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t selector = ctx->definition.DeviceFirmwareVersionSelector.value;
  uint32_t word = 0;
  if (selector == 0) {
    r = Expect(SAL_AR1820HS_ReadFPGARegister(ctx, SAL_AR1820HS_REG_VERSION, &word), kFn);
  } else if (selector == 1) {
    // The branch below calls the GetReg handler directly, so the access layer has to be checked
    // here first.
    if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
    DAL_Context* dal = ctx->DAL_context;
    r = Expect(dal->handlers.GetReg(dal, DAL_UNIT_CPU, kControllerVersionAddress, &word), kFn);
  } else {
    KV_LOG(KV_DL_WARNING,
           "SAL_AR1820HS_GetDeviceFirmwareVersion Warning: not implemented "
           "DeviceFirmwareVersionSelector:%d\n",
           static_cast<int>(selector));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Cut to the destination, always terminated.
  std::snprintf(val, size, "%02x.%02x", (word >> 8) & 0xFFu, word & 0xFFu);
  return GC_ERR_SUCCESS;
}

// Fills the value with four flash bytes in the order they are stored, so the number they form
// depends on the host's byte order. The flash handler's code is returned directly;
// GetDeviceVersion wraps it in Expect.
int32_t SAL_AR1820HS_Flash_Read32(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  static const char* const kFn = "SAL_AR1820HS_Flash_Read32";
  if (ctx == nullptr) return CtxZero(kFn);
  MAL_Context* mal = ctx->MAL_context;
  if (mal == nullptr) return Missing("mal", kFn);
  if (mal->handlers.Flash_Read == nullptr) return Missing("mal->Read", kFn);
  if (value == nullptr) return Missing("value", kFn);
  return mal->handlers.Flash_Read(mal, address, reinterpret_cast<uint8_t*>(value),
                                  sizeof(*value));
}

// Copies the whole version record from flash, one 32-bit word at a time, then takes the 16-bit
// version out of it. The text is four lower-case hex digits, so 0x012A becomes "012a"; a
// destination of 3 bytes receives "01" and the terminator.
int32_t SAL_AR1820HS_GetDeviceVersion(SAL_Context* ctx, char* val, size_t size) {
  static const char* const kFn = "SAL_AR1820HS_GetDeviceVersion";
  const int32_t guard = GuardText(ctx, val, size, kFn);
  if (guard != GC_ERR_SUCCESS) return guard;
  uint32_t record[SAL_AR1820HS_VERSION_RECORD_SIZE / sizeof(uint32_t)] = {};
  for (uint32_t i = 0; i < std::size(record); ++i) {
    // The flash address counts bytes, so word i lies 4 * i bytes after the start of the record.
    const uint32_t address =
        SAL_AR1820HS_VERSION_RECORD_ADDRESS + i * static_cast<uint32_t>(sizeof(uint32_t));
    const int32_t r = Expect(SAL_AR1820HS_Flash_Read32(ctx, address, &record[i]), kFn);
    // One unreadable word ends the call before the text is written, so a partly read record is not
    // turned into a version.
    if (r != GC_ERR_SUCCESS) return r;
  }
  uint16_t version = 0;
  // Copying by bytes works for any offset within the record, without the alignment that reading
  // through a uint16_t pointer would need.
  std::memcpy(&version, reinterpret_cast<const uint8_t*>(record) + SAL_AR1820HS_VERSION_WORD_OFFSET,
              sizeof(version));
  std::snprintf(val, size, "%04x", static_cast<unsigned>(version));
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_GetDeviceID(SAL_Context* ctx, char* val, size_t size) {
  const int32_t r = GuardText(ctx, val, size, "SAL_AR1820HS_GetDeviceID");
  if (r != GC_ERR_SUCCESS) return r;
  // The camera keeps no device id: the caller gets an empty text.
  val[0] = '\0';
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_GetDeviceUserID(SAL_Context* ctx, char* val, size_t size) {
  static const char* const kFn = "SAL_AR1820HS_GetDeviceUserID";
  int32_t r = GuardText(ctx, val, size, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // An id of 32 characters fills this buffer and leaves no terminator, so the print below limits
  // itself to the buffer's size.
  char id[kUserIdSize] = {};
  r = Expect(DAL_USB_ZA_AR1820HS_ReadUserId(ctx->DAL_context, id, sizeof(id)), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Cut to the destination, always terminated.
  std::snprintf(val, size, "%.*s", static_cast<int>(sizeof(id)), id);
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_SetDeviceUserID(SAL_Context* ctx, const char* text, size_t length) {
  static const char* const kFn = "SAL_AR1820HS_SetDeviceUserID";
  if (ctx == nullptr) return CtxZero(kFn);
  if (text == nullptr) return Missing("val", kFn);
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // Looks at no more than 33 characters and not past the caller's length. The 33rd is what reveals
  // an id that is too long: a 40-character text gives 33 and is refused, while "cam1" in a 40-byte
  // buffer gives 4.
  const size_t n = strnlen(text, length < kUserIdSize + 1 ? length : kUserIdSize + 1);
  // A longer id is refused outright instead of being shortened.
  if (n > kUserIdSize) return GC_ERR_INVALID_PARAMETER;
  // The id ends at the caller's length even without a terminator there.
  char id[kUserIdSize + 1] = {};
  // The buffer is zeroed and one byte longer than the longest id, so even 32 characters are
  // followed by a terminator. WriteUserId is given no length and needs that end mark.
  std::memcpy(id, text, n);
  return Expect(DAL_USB_ZA_AR1820HS_WriteUserId(ctx->DAL_context, id), kFn);
}
