// Common sensor handlers: digital lines and their debounce times, user
// outputs, triggers, timestamps, firmware version and device id.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "platform/discard.h"
#include "platform/os_layer.h"

using sal_common::ArgumentZero;
using sal_common::CallSlot;
using sal_common::CtxZero;
using sal_common::Expect;
using sal_common::Modify;
using sal_common::Read;
using sal_common::Write;

namespace {

// Register 26: selectors.
constexpr uint32_t kLineSelectorLowMask = 0xFu;         // selector bits 3..0
// The six-bit line selector is split: selector bits 5..4 land in register bits 17..16, because
// bits 7..4 belong to the trigger selector and bits 15..12 to the user output selector. A change
// to one selector must leave the other two fields of this register as they are.
constexpr uint32_t kLineSelectorHighMask = 0x3u << 16;  // selector bits 5..4
constexpr uint32_t kTriggerSelectorShift = 4;
constexpr uint32_t kTriggerSelectorMask = 0xFu << kTriggerSelectorShift;
constexpr uint32_t kUserOutputSelectorShift = 12;
constexpr uint32_t kUserOutputSelectorMask = 0xFu << kUserOutputSelectorShift;

// Register 27: the selected line.
constexpr uint32_t kLineInverterBit = 1u << 0;
constexpr uint32_t kLineModeBit = 1u << 1;
// The line source code has six bits. Five sit in register bits 6..2 and the sixth sits alone in
// bit 31, since bits 30..7 in between carry the line status.
constexpr uint32_t kLineSourceLowShift = 2;
constexpr uint32_t kLineSourceLowMask = 0x1Fu << kLineSourceLowShift;
constexpr uint32_t kLineSourceHighBit = 1u << 31;
constexpr uint32_t kLineStatusShift = 7;
// This mask is meant for the value after the shift by kLineStatusShift, unlike the other masks of
// this register, which are already in place. It also drops the source's high bit, which the shift
// moves from bit 31 to bit 24.
constexpr uint32_t kLineStatusMask = 0xFFFFFFu;

// Register 29: user outputs.
constexpr uint32_t kUserValueMask = 0xFFFFu;
// The upper half of the register holds the mask of the outputs and the lower half their values, so
// bit n of the value belongs with bit n + 16 of the register.
constexpr uint32_t kUserMaskShift = 16;

// Register 30: trigger.
constexpr uint32_t kTriggerSourceLowMask = 0xFu;
// Activation, mode, overlap and the software trigger lie in bits 4 to 10, between the two parts of
// the trigger source. The setters pass masks that do not overlap, so none of them disturbs
// another's field.
constexpr uint32_t kTriggerActivationShift = 4;
constexpr uint32_t kTriggerActivationMask = 0x7u << kTriggerActivationShift;
constexpr uint32_t kTriggerModeBit = 1u << 7;
constexpr uint32_t kTriggerOverlapShift = 8;
constexpr uint32_t kTriggerOverlapMask = 0x3u << kTriggerOverlapShift;
constexpr uint32_t kTriggerSoftwareBit = 1u << 10;
// Holds the trigger source divided by 16, the part that does not fit into bits 3..0.
constexpr uint32_t kTriggerSourceHighShift = 11;
constexpr uint32_t kTriggerSourceHighMask = 0x3u << kTriggerSourceHighShift;

// Register 62: trigger delay.
constexpr uint32_t kTriggerDelayEnable = 1u << 31;
// The low 29 bits hold the delay in ticks of 4 ns, less a fixed 7 ticks that the getter adds back.
constexpr uint32_t kTriggerDelayTicksMask = 0x1FFFFFFFu;
constexpr float kTriggerDelayMinimumUs = 0.08f;
constexpr uint32_t kTriggerDelayMinimumWord = 0x8000000Du;  // 13 ticks + 7 = 0.08 us

// Register 101: timestamp reset.
constexpr uint32_t kResetSourceMask = 0x3Fu;
constexpr uint32_t kResetNowBit = 1u << 7;
constexpr uint32_t kResetInvertBit = 1u << 8;
constexpr uint32_t kResetModeBit = 1u << 9;
constexpr uint32_t kResetEnableBit = 1u << 12;
// This source value does not select a signal: SAL_Common_SetTimestampResetSource answers it by
// setting kResetNowBit and leaves the source field alone.
constexpr uint32_t kResetSourceImmediate = 19;

// Register 103: debounce of the selected line.
constexpr uint32_t kDebounceTimeMask = 0xFFFFFu;
// One time field serves both edges. This bit tells which edge the field belongs to: set for
// rising, clear for falling.
constexpr uint32_t kDebounceRisingBit = 1u << 23;
// Set in both time write words and left clear when ReadDebounce merely switches the edge, so that
// the zero time bits of that write are not meant as a new time.
constexpr uint32_t kDebounceTimeWriteBit = 1u << 24;
constexpr uint32_t kDebounceLoadedBit = 1u << 25;
// When this bit reads as zero the debounce feature is treated as absent: the getters answer not
// available and the settable checks answer not settable.
constexpr uint32_t kDebouncePresentBit = 1u << 26;
constexpr uint32_t kDebounceRisingWrite = 0x3800000u;   // bits 23, 24, 25
constexpr uint32_t kDebounceFallingWrite = 0x3000000u;  // bits 24, 25
// Ties the literal words to the named bits at compile time, so that neither can be changed alone.
// The two words differ in the edge bit only.
static_assert(kDebounceRisingWrite ==
              (kDebounceRisingBit | kDebounceTimeWriteBit | kDebounceLoadedBit));
static_assert(kDebounceFallingWrite == (kDebounceTimeWriteBit | kDebounceLoadedBit));

// Device id and timestamp latches.
constexpr uint32_t kDeviceIdLatch = 1;
constexpr DWORD kDeviceIdLatchMs = 20;
constexpr uint32_t kTimestampLatch = 4;
// 4 ns per tick is 250 ticks per microsecond, the same scale that the trigger delay functions use.
constexpr uint64_t kNanosecondsPerTick = 4;

// Copies text into the caller's buffer: whole with its terminator when it
// fits, else cut to the buffer's size.
void CopyText(char* buffer, size_t size, const char* text) {
  const size_t length = std::strlen(text);
  // The terminator counts towards the size. A five-character text needs a size of at least 6 to
  // arrive with its terminator; size 0 would copy nothing, but both callers refuse it beforehand.
  std::memcpy(buffer, text, length + 1 <= size ? length + 1 : size);
}

// Decides which set of digital lines applies. The context is dereferenced without a check, so
// callers test it for null first.
[[nodiscard]] uint32_t DigitalLinesType(const SAL_Context* ctx) {
  return DAL_GetAttrDigitalLinesType(ctx->DAL_context);
}

// Register 103 read for a debounce getter: the time of the edge that
// rising selects, selecting that edge first when the register shows the
// other one.
[[nodiscard]] int32_t ReadDebounce(SAL_Context* ctx, bool rising, uint32_t* val, const char* function,
                     const char* missing_message) {
  uint32_t reg = 0;
  int32_t r = sal_common::ReadMember(ctx, SAL_REG_LINE_DEBOUNCE, &reg, function);
  if (r != GC_ERR_SUCCESS) return r;
  // This test comes before the edge is looked at, because the other bits are of no use when the
  // feature is absent. Nothing has been written to the register at this point.
  if ((reg & kDebouncePresentBit) == 0) {
    KV_LOG(KV_DL_FATAL, "%s", missing_message);
    return GC_ERR_NOT_AVAILABLE;
  }
  const bool shows_rising = (reg & kDebounceRisingBit) != 0;
  if (shows_rising != rising) {
    // The word carries the edge bit and the loaded bit as just read, with the write bit clear and
    // the time field zero. The getter therefore changes which edge the register shows, and that
    // selection stays in place after it returns.
    const uint32_t select = (reg & kDebounceLoadedBit) | (rising ? kDebounceRisingBit : 0u);
    r = sal_common::WriteMember(ctx, SAL_REG_LINE_DEBOUNCE, select, function);
    if (r != GC_ERR_SUCCESS) return r;
    // The first read gave the other edge's time, so the register is read again. The field counts
    // tenths of a microsecond: a field of 1000 comes back as 100 us, and the division drops any
    // remainder.
    r = sal_common::ReadMember(ctx, SAL_REG_LINE_DEBOUNCE, &reg, function);
    if (r != GC_ERR_SUCCESS) return r;
  }
  *val = (reg & kDebounceTimeMask) / 10;
  return GC_ERR_SUCCESS;
}

// The texts that differ between the rising and falling edge checks, so that DebounceSettable can
// serve both and still log under the name of the public function.
struct DebounceNames {
  const char* function;
  const char* not_available;
  // Used directly as the format string with three int arguments, in the order time, minimum,
  // maximum. A text put here must have exactly these three %d fields; the other messages are
  // printed through %s.
  const char* out_of_range;
  const char* missing;  // null: no message
};

// Runs the checks from cheap to costly: the feature's range in the definition first, then the
// register, then the line's direction. A failed check gives KVGC_ERR_PARAM_NOT_SETTABLE, while a
// failed register read passes on its own error. The register is read but not written, so the
// selected edge stays as it was.
[[nodiscard]] int32_t DebounceSettable(SAL_Context* ctx, const SAL_FeatureRangeU32& range, uint32_t time_us,
                         const DebounceNames& names) {
  if (range.available == 0) {
    KV_LOG(KV_DL_TRACE, "%s", names.not_available);
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  // Both ends of the range are allowed values.
  if (time_us < range.min || time_us > range.max) {
    KV_LOG(KV_DL_TRACE, names.out_of_range, static_cast<int>(time_us),
           static_cast<int>(range.min), static_cast<int>(range.max));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  uint32_t reg = 0;
  const int32_t r = sal_common::ReadMember(ctx, SAL_REG_LINE_DEBOUNCE, &reg, names.function);
  if (r != GC_ERR_SUCCESS) return r;
  if ((reg & kDebouncePresentBit) == 0) {
    if (names.missing != nullptr) KV_LOG(KV_DL_TRACE, "%s", names.missing);
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  // The selected line must be able to be an input.
  const SAL_IsSettableU32Fn line_mode = ctx->handlers.IsLineMode_Settable;
  // An empty slot counts as a refusal, and whatever error the handler gives is turned into not
  // settable.
  if (line_mode == nullptr || line_mode(ctx, 0) != GC_ERR_SUCCESS) {
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  return GC_ERR_SUCCESS;
}

// The debounce register word of a time write.
[[nodiscard]] uint32_t DebounceWord(uint32_t time_us, bool rising) {
  // Builds time times 10 as (time * 5) * 2. For 100 us that is 500 * 2 = 1000 = 0x3E8, so the
  // rising word is 0x38003E8 and the falling one 0x30003E8. Masking to 19 bits before doubling
  // keeps the time within bits 19..0, so the addition cannot carry into the flag bits. Times up to
  // 104857 us fit without loss; the caller's range check comes before this.
  return ((time_us * 5u) & 0x7FFFFu) * 2u + (rising ? kDebounceRisingWrite : kDebounceFallingWrite);
}

// A getter of a field of one register: the null checks, the read, then
// *out = field(register); `out_name` names a missing output in the log.
template <typename Field>
[[nodiscard]] int32_t ReadField(SAL_Context* ctx, uint32_t address, uint32_t* out, const char* out_name,
                  const char* function, Field field) {
  // The context is checked before the output pointer, so a call with both null reports the
  // context.
  if (ctx == nullptr) return CtxZero(function);
  if (out == nullptr) return ArgumentZero(out_name, function);
  uint32_t reg = 0;
  const int32_t r = Read(ctx, address, &reg, function);
  // On a failed read the caller's output is left untouched.
  if (r != GC_ERR_SUCCESS) return r;
  *out = field(reg);
  return GC_ERR_SUCCESS;
}

// Modify, then, once the register holds the bits, keeps `value` as the
// feature's value in the definition.
[[nodiscard]] int32_t ModifyAndKeep(SAL_Context* ctx, uint32_t address, uint32_t mask, uint32_t bits,
                      uint32_t* kept, uint32_t value, const char* function) {
  const int32_t r = Modify(ctx, address, mask, bits, function);
  // `kept` points into the definition of the same context, so callers must have ruled out a null
  // context before they form that address. After a failed write the old value stays, and the
  // definition does not claim a setting that the register may lack.
  if (r == GC_ERR_SUCCESS) *kept = value;
  return r;
}

}  // namespace

// ---- digital lines ----

int32_t SAL_Common_SetLineSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_Common_SetLineSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  // Splits the selector over the two fields. Selector 18 is binary 01 0010: the low part is 2, the
  // high part 1, which gives 0x10002.
  const uint32_t bits = (selector & 0xFu) | (((selector >> 4) & 0x3u) << 16);
  const int32_t r =
      Modify(ctx, SAL_REG_SELECTORS, kLineSelectorLowMask | kLineSelectorHighMask, bits, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The line status, line format and line mode checks take the selected line from here and not
  // from the register, so this must follow a successful write and keep the selector in its unsplit
  // form.
  ctx->definition.LineSelector.value = selector;
  return GC_ERR_SUCCESS;
}

// Checks the mode's range alone. Whether the selected line can work in that direction is answered
// by SAL_Common_IsLineMode_Settable, which this setter does not call.
int32_t SAL_Common_SetLineMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_Common_SetLineMode";
  if (ctx == nullptr) return CtxZero(kFn);
  if (mode >= 2) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetLineMode Error: Invalid line selected\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  return Modify(ctx, SAL_REG_LINE, kLineModeBit, mode != 0 ? kLineModeBit : 0u, kFn);
}

int32_t SAL_Common_GetLineMode(SAL_Context* ctx, uint32_t* line_mode) {
  return ReadField(ctx, SAL_REG_LINE, line_mode, "line_mode", "SAL_Common_GetLineMode",
                   [](uint32_t reg) { return (reg & kLineModeBit) != 0 ? 1u : 0u; });
}

// Looks up the selected line in the table for the device's digital line type and asks whether it
// may be an input (mode 0) or an output (mode 1). It uses the selector kept by
// SAL_Common_SetLineSelector and touches no register. The debounce checks reach a handler of this
// kind through the handler table with mode 0.
int32_t SAL_Common_IsLineMode_Settable(SAL_Context* ctx, uint32_t mode) {
  if (ctx == nullptr) return CtxZero("SAL_Common_IsLineMode_Settable");
  const uint32_t type = DigitalLinesType(ctx);
  if (!SAL_Common_IsDigitalLinesTypeDefined(type)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_IsLineMode_Settable Error: Undefined digital io type (%d)\n",
           static_cast<int>(type));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (mode >= 2) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_IsLineMode_Settable Error: Undefined LineMode (%d)\n",
           static_cast<int>(mode));
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t selector = ctx->definition.LineSelector.value;
  SAL_DigitalLine line{};
  const bool found = SAL_Common_FindDigitalLine(type, selector, &line);
  // A line missing from the table and a line that does not allow the direction give the same
  // answer, not settable. An unknown line type or mode is an invalid parameter instead.
  const bool allowed = found && (mode == 0 ? line.input_allowed : line.output_allowed);
  if (!allowed) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_IsLineMode_Settable Error: Invalid Line Selector (%d)\n",
           static_cast<int>(selector));
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_SetLineInverter(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_Common_SetLineInverter";
  if (ctx == nullptr) return CtxZero(kFn);
  // The inverter is bit 0 of the register, so the value goes in unshifted below; this test keeps
  // it from reaching the neighbouring bits.
  if (value >= 2) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetLineInverter Error: Invalid mode selected %d\n",
           static_cast<int>(value));
    return GC_ERR_INVALID_PARAMETER;
  }
  return Modify(ctx, SAL_REG_LINE, kLineInverterBit, value, kFn);
}

int32_t SAL_Common_GetLineInverter(SAL_Context* ctx, uint32_t* line_inverter) {
  return ReadField(ctx, SAL_REG_LINE, line_inverter, "line_inverter", "SAL_Common_GetLineInverter",
                   [](uint32_t reg) { return reg & kLineInverterBit; });
}

int32_t SAL_Common_SetLineSource(SAL_Context* ctx, uint32_t source) {
  static const char* const kFn = "SAL_Common_SetLineSource";
  if (ctx == nullptr) return CtxZero(kFn);
  uint32_t code = 0;
  // The public source numbers differ from the register's codes, so the table lookup both
  // translates and validates. An unknown source stops here, before the register is touched.
  if (!SAL_Common_LineSourceToCode(source, &code)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetLineSource Error: Invalid source selected (%d)\n",
           static_cast<int>(source));
    return GC_ERR_INVALID_PARAMETER;
  }
  // Code 0x23, for example, has low bits 3 and the sixth bit set: 3 << 2 is 0xC, and with bit 31
  // the result is 0x8000000C. SAL_Common_GetLineSource puts the two parts together in the reverse
  // way.
  const uint32_t bits = ((code & 0x1Fu) << kLineSourceLowShift) |
                        ((code & 0x20u) != 0 ? kLineSourceHighBit : 0u);
  return Modify(ctx, SAL_REG_LINE, kLineSourceLowMask | kLineSourceHighBit, bits, kFn);
}

int32_t SAL_Common_GetLineSource(SAL_Context* ctx, uint32_t* line_source) {
  static const char* const kFn = "SAL_Common_GetLineSource";
  if (ctx == nullptr) return CtxZero(kFn);
  if (line_source == nullptr) return ArgumentZero("line_source", kFn);
  uint32_t reg = 0;
  const int32_t r = Read(ctx, SAL_REG_LINE, &reg, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t code = ((reg & kLineSourceLowMask) >> kLineSourceLowShift) |
                        ((reg & kLineSourceHighBit) != 0 ? 0x20u : 0u);
  // The register may hold a code without a public source number. That is reported as an error
  // rather than handed out as a raw code.
  if (!SAL_Common_LineSourceFromCode(code, line_source)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_GetLineSource Error: Invalid source received (%d)\n",
           static_cast<int>(code));
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_GetLineStatus(SAL_Context* ctx, uint32_t* line_status) {
  static const char* const kFn = "SAL_Common_GetLineStatus";
  if (ctx == nullptr) return CtxZero(kFn);
  if (line_status == nullptr) return ArgumentZero("line_status", kFn);
  uint32_t reg = 0;
  const int32_t r = Read(ctx, SAL_REG_LINE, &reg, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The mask keeps the shift below 32, where C++ defines it. With selector 2 the result is
  // register bit 9, that is 7 + 2. The status field has 24 bits, so positions 24 to 31 read as 0.
  const uint32_t selector = ctx->definition.LineSelector.value & 31u;
  *line_status = (((reg >> kLineStatusShift) & kLineStatusMask) >> selector) & 1u;
  return GC_ERR_SUCCESS;
}

// Returns the states of the lines as one word, with the line of selector n in bit n. It does not
// depend on the selected line.
int32_t SAL_Common_GetLineStatusAll(SAL_Context* ctx, uint32_t* line_status_all) {
  return ReadField(ctx, SAL_REG_LINE, line_status_all, "line_status_all",
                   "SAL_Common_GetLineStatusAll",
                   [](uint32_t reg) { return (reg >> kLineStatusShift) & kLineStatusMask; });
}

// The format is a property of the selected line in the table for the device's line type, so no
// register is read. The selection comes from the definition.
int32_t SAL_Common_GetLineFormat(SAL_Context* ctx, uint32_t* line_format) {
  static const char* const kFn = "SAL_Common_GetLineFormat";
  if (ctx == nullptr) return CtxZero(kFn);
  if (line_format == nullptr) return ArgumentZero("line_format", kFn);
  const uint32_t type = DigitalLinesType(ctx);
  if (!SAL_Common_IsDigitalLinesTypeDefined(type)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_GetLineFormat Error: Undefined digital io type\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t selector = ctx->definition.LineSelector.value;
  SAL_DigitalLine line{};
  // A negative format in the table marks a line that has none, and it is refused like an unknown
  // line. This also makes the cast to unsigned below harmless.
  if (!SAL_Common_FindDigitalLine(type, selector, &line) || line.line_format < 0) {
    // The line type changes the log text only; both branches end in the same error.
    if (type == 3 || type == 9) {
      KV_LOG(KV_DL_FATAL, "SAL_Common_GetLineFormat Error: Invalid Line Selector\n");
    } else {
      KV_LOG(KV_DL_FATAL, "SAL_Common_GetLineFormat Error: Invalid Line Selector (%d)\n",
             static_cast<int>(selector));
    }
    return GC_ERR_INVALID_PARAMETER;
  }
  *line_format = static_cast<uint32_t>(line.line_format);
  return GC_ERR_SUCCESS;
}

// ---- debounce ----

int32_t SAL_Common_IsLineDebounceTimeRisingEdge_Settable(SAL_Context* ctx, uint32_t time_us) {
  if (ctx == nullptr) return CtxZero("SAL_Common_IsLineDebounceTimeRisingEdge_Settable");
  KV_LOG(KV_DL_TRACE, "SAL_Common_IsLineDebounceTimeRisingEdge_Settable: %d\n",
         static_cast<int>(time_us));
  static const DebounceNames kNames = {
      "SAL_Common_IsLineDebounceTimeRisingEdge_Settable",
      "SAL_Common_IsLineDebounceTimeRisingEdge_Settable error: not available\n",
      "SAL_Common_IsLineDebounceTimeRisingEdge_Settable error: out of range %d (%d,%d)\n",
      "SAL_Common_IsLineDebounceTimeRisingEdge_Settable warning: FPGA FW does not contain this "
      "feature\n"};
  // The check uses the range that the definition holds for this edge; the falling edge has a range
  // of its own.
  return DebounceSettable(ctx, ctx->definition.LineDebounceTimeRisingEdge, time_us, kNames);
}

int32_t SAL_Common_IsLineDebounceTimeFallingEdge_Settable(SAL_Context* ctx, uint32_t time_us) {
  if (ctx == nullptr) return CtxZero("SAL_Common_IsLineDebounceTimeFallingEdge_Settable");
  KV_LOG(KV_DL_TRACE, "SAL_Common_IsLineDebounceTimeFallingEdge_Settable: %d\n",
         static_cast<int>(time_us));
  // The last entry is null, so for the falling edge an absent feature is refused without a log
  // message, unlike for the rising edge.
  static const DebounceNames kNames = {
      "SAL_Common_IsLineDebounceTimeFallingEdge_Settable",
      "SAL_Common_IsLineDebounceTimeFallingEdge_Settable error: not available\n",
      "SAL_Common_IsLineDebounceTimeFallingEdge_Settable error: out of range %d (%d,%d)\n",
      nullptr};
  return DebounceSettable(ctx, ctx->definition.LineDebounceTimeFallingEdge, time_us, kNames);
}

int32_t SAL_Common_SetLineDebounceTimeRisingEdge(SAL_Context* ctx, uint32_t time_us) {
  static const char* const kFn = "SAL_Common_SetLineDebounceTimeRisingEdge";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetLineDebounceTimeRisingEdge: %d\n", static_cast<int>(time_us));
  // The check calls the common function directly, not through the handler table. It must come
  // before DebounceWord, which cuts off times too long for the field.
  int32_t r = SAL_Common_IsLineDebounceTimeRisingEdge_Settable(ctx, time_us);
  if (r != GC_ERR_SUCCESS) return r;
  // Writes the whole word instead of modifying bits. The word itself names the edge, so no earlier
  // selection is needed, and the register shows the rising edge afterwards.
  r = sal_common::WriteMember(ctx, SAL_REG_LINE_DEBOUNCE, DebounceWord(time_us, true), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.LineDebounceTimeRisingEdge.value = time_us;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_SetLineDebounceTimeFallingEdge(SAL_Context* ctx, uint32_t time_us) {
  static const char* const kFn = "SAL_Common_SetLineDebounceTimeFallingEdge";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetLineDebounceTimeFallingEdge: %d\n",
         static_cast<int>(time_us));
  int32_t r = SAL_Common_IsLineDebounceTimeFallingEdge_Settable(ctx, time_us);
  if (r != GC_ERR_SUCCESS) return r;
  r = sal_common::WriteMember(ctx, SAL_REG_LINE_DEBOUNCE, DebounceWord(time_us, false), kFn);
  // The value is kept in the definition after a successful write only, so a failure leaves the
  // last accepted time there.
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.LineDebounceTimeFallingEdge.value = time_us;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_GetLineDebounceTimeRisingEdge(SAL_Context* ctx, uint32_t* val) {
  static const char* const kFn = "SAL_Common_GetLineDebounceTimeRisingEdge";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_GetLineDebounceTimeRisingEdge\n");
  if (val == nullptr) return ArgumentZero("val", kFn);
  // The result comes from the register, not from the value kept by the setter. Reading can switch
  // the register to the rising edge.
  return ReadDebounce(ctx, true, val, kFn,
                      "SAL_Common_GetLineDebounceTimeRisingEdge error: FPGA FW does not contain "
                      "this feature\n");
}

int32_t SAL_Common_GetLineDebounceTimeFallingEdge(SAL_Context* ctx, uint32_t* val) {
  static const char* const kFn = "SAL_Common_GetLineDebounceTimeFallingEdge";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_GetLineDebounceTimeFallingEdge\n");
  if (val == nullptr) return ArgumentZero("val", kFn);
  return ReadDebounce(ctx, false, val, kFn,
                      "SAL_Common_GetLineDebounceTimeFallingEdge error: FPGA FW does not contain "
                      "this feature\n");
}

// ---- user outputs ----

int32_t SAL_Common_SetUserOutputSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_Common_SetUserOutputSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  // Selectors count from 1 while the register counts from 0. Refusing 0 here also keeps the
  // subtraction below from wrapping around. Selector 3 is stored as code 2, that is 0x2000.
  if (selector < 1 || selector > 4) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetUserOutputSelector Error: Invalid output source\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The definition keeps the selector as the caller gave it, counted from 1, not the register
  // code.
  return ModifyAndKeep(ctx, SAL_REG_SELECTORS, kUserOutputSelectorMask,
                       (selector - 1) << kUserOutputSelectorShift,
                       &ctx->definition.UserOutputSelector.value, selector, kFn);
}

// Gives the register's code, which counts from 0, so it is one less than the selector passed to
// SAL_Common_SetUserOutputSelector. The functions for a single output use it directly as a bit
// position.
int32_t SAL_Common_GetUserOutputSelectorLocal(SAL_Context* ctx, uint32_t* user_output_selector) {
  return ReadField(ctx, SAL_REG_SELECTORS, user_output_selector, "user_output_selector",
                   "SAL_Common_GetUserOutputSelectorLocal", [](uint32_t reg) {
                     return (reg & kUserOutputSelectorMask) >> kUserOutputSelectorShift;
                   });
}

// Sets one output by narrowing the mask to that output, writing the value, and then bringing the
// former mask back. With code 2 and value 1, both the temporary mask and the value are 0x4. The
// steps are separate register accesses, so another caller changing the mask in between would
// disturb them.
int32_t SAL_Common_SetUserOutputValue(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_Common_SetUserOutputValue";
  if (ctx == nullptr) return CtxZero(kFn);
  if (value >= 2) return GC_ERR_INVALID_PARAMETER;
  uint32_t code = 0;
  int32_t r = Expect(SAL_Common_GetUserOutputSelectorLocal(ctx, &code), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Must be saved before the next call, because SAL_Common_SetUserOutputValueAllMask overwrites
  // this field when it succeeds.
  const uint32_t saved_mask = ctx->definition.UserOutputValueAllMask.value;
  // The code comes from a four-bit field, so the bit is at most 1 << 15 and passes the 16-bit
  // range check of the mask setter. If this write fails the definition still holds the former
  // mask, and there is nothing to bring back.
  r = Expect(SAL_Common_SetUserOutputValueAllMask(ctx, 1u << code), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_SetUserOutputValueAll(ctx, value << code), kFn);
  // The mask in force goes back also when the value was not written. When
  // that write fails the mask stays the one to bring back, so that the next
  // write of an output restores it.
  const int32_t back = Expect(SAL_Common_SetUserOutputValueAllMask(ctx, saved_mask), kFn);
  if (back != GC_ERR_SUCCESS) ctx->definition.UserOutputValueAllMask.value = saved_mask;
  // The failure of the value write comes first; an error from restoring the mask is reported only
  // when the value itself was written.
  return r != GC_ERR_SUCCESS ? r : back;
}

int32_t SAL_Common_GetUserOutputValue(SAL_Context* ctx, uint32_t* user_output_value) {
  static const char* const kFn = "SAL_Common_GetUserOutputValue";
  if (ctx == nullptr) return CtxZero(kFn);
  if (user_output_value == nullptr) return ArgumentZero("user_output_value", kFn);
  uint32_t code = 0;
  // Takes the output from the register, not from the selector in the definition, so it follows
  // what the device has selected.
  int32_t r = Expect(SAL_Common_GetUserOutputSelectorLocal(ctx, &code), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t reg = 0;
  r = Read(ctx, SAL_REG_USER_OUTPUTS, &reg, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *user_output_value = ((reg & kUserValueMask) >> code) & 1u;
  return GC_ERR_SUCCESS;
}

// Changes the lower half of the register and passes a mask that leaves the output mask in the
// upper half alone.
int32_t SAL_Common_SetUserOutputValueAll(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_Common_SetUserOutputValueAll";
  if (ctx == nullptr) return CtxZero(kFn);
  if (value > kUserValueMask) return GC_ERR_INVALID_PARAMETER;
  return ModifyAndKeep(ctx, SAL_REG_USER_OUTPUTS, kUserValueMask, value,
                       &ctx->definition.UserOutputValueAll.value, value, kFn);
}

int32_t SAL_Common_SetUserOutputValueAllMask(SAL_Context* ctx, uint32_t mask) {
  static const char* const kFn = "SAL_Common_SetUserOutputValueAllMask";
  if (ctx == nullptr) return CtxZero(kFn);
  // Limits the mask to 16 bits so that the shift into the upper half loses nothing.
  if (mask > kUserValueMask) return GC_ERR_INVALID_PARAMETER;
  return ModifyAndKeep(ctx, SAL_REG_USER_OUTPUTS, kUserValueMask << kUserMaskShift,
                       mask << kUserMaskShift, &ctx->definition.UserOutputValueAllMask.value,
                       mask, kFn);
}

int32_t SAL_Common_GetUserOutputValueAll(SAL_Context* ctx, uint32_t* user_output_value_all) {
  return ReadField(ctx, SAL_REG_USER_OUTPUTS, user_output_value_all, "user_output_value_all",
                   "SAL_Common_GetUserOutputValueAll",
                   [](uint32_t reg) { return reg & kUserValueMask; });
}

// ---- triggers ----

int32_t SAL_Common_SetTriggerSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_Common_SetTriggerSelector";
  if (ctx == nullptr) return CtxZero(kFn);
  uint32_t code = 0;
  // The lookup translates the public selector to the register's code and refuses unknown ones. The
  // definition later keeps the selector, not the code.
  if (!SAL_Common_TriggerSelectorToCode(selector, &code)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTriggerSelector Error: Invalid trigger selector\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  return ModifyAndKeep(ctx, SAL_REG_SELECTORS, kTriggerSelectorMask,
                       code << kTriggerSelectorShift, &ctx->definition.TriggerSelector.value,
                       selector, kFn);
}

int32_t SAL_Common_SetTriggerMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_Common_SetTriggerMode";
  if (ctx == nullptr) return CtxZero(kFn);
  // Tested before the mode's range, so during acquisition even an invalid mode is answered with
  // access denied.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTriggerMode ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  if (mode >= 2) return GC_ERR_INVALID_PARAMETER;
  return Modify(ctx, SAL_REG_TRIGGER, kTriggerModeBit, mode != 0 ? kTriggerModeBit : 0u, kFn);
}

// Sets the trigger mode and then lets `follow` adjust whatever depends on it. If `follow` fails,
// the former mode is set again and `follow` is called for it, so the mode and its dependants do
// not stay apart. The caller gets the error from `follow`, even when the way back succeeds.
// Without a `follow` this is a plain mode change.
int32_t SAL_Common_SetTriggerModeAndFollow(SAL_Context* ctx, uint32_t mode,
                                           SAL_TriggerModeFollow follow) {
  static const char* const kFn = "SAL_Common_SetTriggerModeAndFollow";
  if (ctx == nullptr) return CtxZero(kFn);
  uint32_t previous = 0;
  // The former mode is read before the change, since the register no longer shows it afterwards.
  // If it cannot be read, nothing is changed.
  int32_t r = SAL_Common_GetTriggerMode(ctx, &previous);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Common_SetTriggerMode(ctx, mode);
  if (r != GC_ERR_SUCCESS || follow == nullptr) return r;
  r = follow(ctx, mode);
  // When the mode was already the wanted one there is no earlier state to return to.
  if (r == GC_ERR_SUCCESS || previous == mode) return r;
  KV_LOG(KV_DL_ERROR, "%s: trigger mode %u not followed, back to %u\n", kFn, mode, previous);
  // Best effort: the first failure is the answer whatever these do.
  if (SAL_Common_SetTriggerMode(ctx, previous) == GC_ERR_SUCCESS) kv_discard(follow(ctx, previous));
  return r;
}

int32_t SAL_Common_GetTriggerMode(SAL_Context* ctx, uint32_t* trigger_mode) {
  return ReadField(ctx, SAL_REG_TRIGGER, trigger_mode, "trigger_mode", "SAL_Common_GetTriggerMode",
                   [](uint32_t reg) { return (reg & kTriggerModeBit) != 0 ? 1u : 0u; });
}

// Reads the present activation, parks it, writes the source and puts the activation back. Both
// activation steps go through the handler table, so a sensor with its own activation handlers is
// served by them.
int32_t SAL_Common_SetTriggerSource(SAL_Context* ctx, uint32_t source) {
  static const char* const kFn = "SAL_Common_SetTriggerSource";
  if (ctx == nullptr) return CtxZero(kFn);
  if (source >= 20) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTriggerSource Error: Invalid trigger source\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The source changes with the activation parked at 5, so that the change
  // itself raises no trigger.
  uint32_t activation = 0;
  int32_t r = CallSlot(ctx->handlers.GetTriggerActivation, kFn, ctx, &activation);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.SetTriggerActivation, kFn, ctx, 5u);
  if (r != GC_ERR_SUCCESS) return r;
  // Source 18 gives low part 2 and high part 1, that is 0x2 | 0x800 = 0x802. The activation, mode
  // and overlap bits between the two parts stay outside the mask.
  const uint32_t bits = (source & kTriggerSourceLowMask) |
                        (((source / 16) << kTriggerSourceHighShift) & kTriggerSourceHighMask);
  r = Modify(ctx, SAL_REG_TRIGGER, kTriggerSourceLowMask | kTriggerSourceHighMask, bits, kFn);
  // The parked activation goes back also when the source was not written,
  // so that a retry does not take the parked one for the camera's own.
  const int32_t back = CallSlot(ctx->handlers.SetTriggerActivation, kFn, ctx, activation);
  // The source write's error wins over the error of putting the activation back.
  return r != GC_ERR_SUCCESS ? r : back;
}

int32_t SAL_Common_GetTriggerSource(SAL_Context* ctx, uint32_t* trigger_source) {
  return ReadField(ctx, SAL_REG_TRIGGER, trigger_source, "trigger_source",
                   "SAL_Common_GetTriggerSource", [](uint32_t reg) {
                     return ((reg & kTriggerSourceHighMask) >> kTriggerSourceHighShift) * 16u +
                            (reg & kTriggerSourceLowMask);
                   });
}

int32_t SAL_Common_SetTriggerActivation(SAL_Context* ctx, uint32_t activation) {
  static const char* const kFn = "SAL_Common_SetTriggerActivation";
  if (ctx == nullptr) return CtxZero(kFn);
  // The field could hold up to 7, but 5 is the highest accepted value. It has to stay accepted
  // here, because SAL_Common_SetTriggerSource parks the activation at 5.
  if (activation > 5) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTriggerActivation Error: Invalid trigger activation\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  return Modify(ctx, SAL_REG_TRIGGER, kTriggerActivationMask,
                activation << kTriggerActivationShift, kFn);
}

int32_t SAL_Common_GetTriggerActivation(SAL_Context* ctx, uint32_t* trigger_activation) {
  return ReadField(ctx, SAL_REG_TRIGGER, trigger_activation, "trigger_activation",
                   "SAL_Common_GetTriggerActivation", [](uint32_t reg) {
                     return (reg & kTriggerActivationMask) >> kTriggerActivationShift;
                   });
}

int32_t SAL_Common_SetTriggerOverlap(SAL_Context* ctx, uint32_t overlap) {
  static const char* const kFn = "SAL_Common_SetTriggerOverlap";
  if (ctx == nullptr) return CtxZero(kFn);
  // Values 0 to 3 fill the two-bit field completely, so this check is what keeps the shift from
  // reaching the software trigger bit.
  if (overlap > 3) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTriggerOverlap Error: Invalid trigger overlap\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  return Modify(ctx, SAL_REG_TRIGGER, kTriggerOverlapMask, overlap << kTriggerOverlapShift, kFn);
}

int32_t SAL_Common_GetTriggerOverlap(SAL_Context* ctx, uint32_t* trigger_overlap) {
  return ReadField(
      ctx, SAL_REG_TRIGGER, trigger_overlap, "trigger_overlap", "SAL_Common_GetTriggerOverlap",
      [](uint32_t reg) { return (reg & kTriggerOverlapMask) >> kTriggerOverlapShift; });
}

// Turns a delay in microseconds into the register word. Zero switches the delay off, a value below
// 0.08 us is raised to that minimum with a warning, and anything longer is converted to ticks. The
// sensor's own settable check runs before these cases and may refuse the value altogether.
int32_t SAL_Common_SetTriggerDelay(SAL_Context* ctx, float delay_us) {
  static const char* const kFn = "SAL_Common_SetTriggerDelay";
  if (ctx == nullptr) return CtxZero(kFn);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTriggerDelay ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  int32_t r = CallSlot(ctx->handlers.IsTriggerDelay_Settable, kFn, ctx, delay_us);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t reg = 0;
  r = Read(ctx, SAL_REG_TRIGGER_DELAY, &reg, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  // Clears the enable bit and keeps the old ticks in the register. This case needs the value read
  // above; the other two build the word anew.
  if (delay_us == 0.0f) {
    word = reg & ~kTriggerDelayEnable;
  } else if (delay_us < kTriggerDelayMinimumUs) {
    KV_LOG(KV_DL_WARNING,
           "SAL_Common_SetTriggerDelay Warning: Trigger delay value: %f us was limited by min: "
           "%f\n",
           static_cast<double>(delay_us), static_cast<double>(kTriggerDelayMinimumUs));
    word = kTriggerDelayMinimumWord;
  } else {
    // 250 ticks make one microsecond, and 7 ticks are taken off because the getter adds them back.
    // For 1 us: 250 - 7 = 243, so the word is 0x800000F3, and the getter returns (243 + 7) / 250 =
    // 1. fmaf rounds once for the whole expression. The delay is at least 0.08 us here, so the
    // result is not negative.
    const float ticks = std::fmaf(delay_us, 250.0f, -7.0f);
    // Converting a float beyond the range of uint32_t is undefined in C++, so large values are
    // capped before the cast. The cast itself drops the fraction of a tick.
    const uint32_t whole =
        ticks >= 4294967295.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
    word = whole | kTriggerDelayEnable;
  }
  return Write(ctx, SAL_REG_TRIGGER_DELAY, word, kFn);
}

int32_t SAL_Common_GetTriggerDelay(SAL_Context* ctx, float* trigger_delay_us) {
  static const char* const kFn = "SAL_Common_GetTriggerDelay";
  if (ctx == nullptr) return CtxZero(kFn);
  if (trigger_delay_us == nullptr) return ArgumentZero("trigger_delay_us", kFn);
  uint32_t reg = 0;
  // With the enable bit clear the answer is 0, even if old ticks are still in the register. The
  // minimum word reads back as (13 + 7) / 250 = 0.08 us.
  const int32_t r = Read(ctx, SAL_REG_TRIGGER_DELAY, &reg, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *trigger_delay_us =
      (reg & kTriggerDelayEnable) != 0
          ? static_cast<float>((reg & kTriggerDelayTicksMask) + 7u) / 250.0f
          : 0.0f;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Common_TriggerSoftware(SAL_Context* ctx) {
  static const char* const kFn = "SAL_Common_TriggerSoftware";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_TriggerSoftware\n");
  // Refused before the register is touched, because this exposure mode is not supported with a
  // software trigger. The mode is taken from the definition.
  if (ctx->definition.ExposureMode.value == 2) {
    KV_LOG(KV_DL_ERROR,
           "SAL_Common_TriggerSoftware Error: not implemented for ExposureMode==TriggerWidth\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return Modify(ctx, SAL_REG_TRIGGER, kTriggerSoftwareBit, kTriggerSoftwareBit, kFn);
}

// ---- timestamps ----

int32_t SAL_Common_GetTimestamp(SAL_Context* ctx, uint64_t* val) {
  static const char* const kFn = "SAL_Common_GetTimestamp";
  if (ctx == nullptr) return CtxZero(kFn);
  if (val == nullptr) return ArgumentZero("val", kFn);
  // Writing the latch value comes first, so that both halves belong to the same count. Without it
  // the low half could wrap between the two reads and the result would be off by 2^32 ticks.
  int32_t r = Write(ctx, SAL_REG_TIMESTAMP_LOW, kTimestampLatch, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t low = 0;
  uint32_t high = 0;
  r = Read(ctx, SAL_REG_TIMESTAMP_LOW, &low, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The high half is widened to 64 bits before it is shifted, as a 32-bit shift by 32 is
  // undefined. With high 1 and low 0 the result is 4294967296 ticks * 4 = 17179869184 ns.
  r = Read(ctx, SAL_REG_TIMESTAMP_HIGH, &high, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *val = ((static_cast<uint64_t>(high) << 32) + low) * kNanosecondsPerTick;
  return GC_ERR_SUCCESS;
}

// Handles three cases: the immediate source triggers a reset at once, source 0 clears the enable
// bit, and other known sources are written with the enable bit set. The sensor's settable check
// comes first in all of them.
int32_t SAL_Common_SetTimestampResetSource(SAL_Context* ctx, uint32_t source) {
  static const char* const kFn = "SAL_Common_SetTimestampResetSource";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetTimestampResetSource: %d\n", static_cast<int>(source));
  int32_t r = CallSlot(ctx->handlers.IsTimestampResetSource_Settable, kFn, ctx, source);
  if (r != GC_ERR_SUCCESS) return r;
  // Must come before the table lookup. Only the reset bit is in the mask, so the source and enable
  // bits already in the register stay, while the definition records the immediate source.
  if (source == kResetSourceImmediate) {
    return ModifyAndKeep(ctx, SAL_REG_TIMESTAMP_RESET, kResetNowBit, kResetNowBit,
                         &ctx->definition.TimestampResetSource.value, source, kFn);
  }
  uint32_t code = 0;
  if (!SAL_Common_TimestampResetSourceToCode(source, &code)) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTimestampResetSource Error: Invalid source selected (%d)\n",
           static_cast<int>(source));
    return GC_ERR_INVALID_PARAMETER;
  }
  // The code goes in unshifted because the source field starts at bit 0. Putting the enable bit in
  // the mask in both cases lets source 0 switch it off.
  const uint32_t bits = code | (source != 0 ? kResetEnableBit : 0u);
  return ModifyAndKeep(ctx, SAL_REG_TIMESTAMP_RESET, kResetSourceMask | kResetEnableBit, bits,
                       &ctx->definition.TimestampResetSource.value, source, kFn);
}

int32_t SAL_Common_SetTimestampResetSourceInvert(SAL_Context* ctx, uint32_t invert) {
  static const char* const kFn = "SAL_Common_SetTimestampResetSourceInvert";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetTimestampResetSourceInvert: %d\n", static_cast<int>(invert));
  int32_t r = CallSlot(ctx->handlers.IsTimestampResetSourceInvert_Settable, kFn, ctx, invert);
  if (r != GC_ERR_SUCCESS) return r;
  // The lowest bit of the argument decides the register bit, while the definition keeps the
  // argument as passed. Its range is left to the settable handler above.
  return ModifyAndKeep(ctx, SAL_REG_TIMESTAMP_RESET, kResetInvertBit,
                       (invert & 1u) != 0 ? kResetInvertBit : 0u,
                       &ctx->definition.TimestampResetSourceInvert.value, invert, kFn);
}

int32_t SAL_Common_SetTimestampResetMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_Common_SetTimestampResetMode";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_SetTimestampResetMode: %d\n", static_cast<int>(mode));
  int32_t r = CallSlot(ctx->handlers.IsTimestampResetMode_Settable, kFn, ctx, mode);
  if (r != GC_ERR_SUCCESS) return r;
  // The enable bit is set together with the mode, whichever mode is chosen.
  const uint32_t bits = ((mode & 1u) != 0 ? kResetModeBit : 0u) | kResetEnableBit;
  return ModifyAndKeep(ctx, SAL_REG_TIMESTAMP_RESET, kResetModeBit | kResetEnableBit, bits,
                       &ctx->definition.TimestampResetMode.value, mode, kFn);
}

// Sets the same bit as the immediate source does, but without a settable check and without
// changing the source kept in the definition.
int32_t SAL_Common_TimestampReset(SAL_Context* ctx) {
  static const char* const kFn = "SAL_Common_TimestampReset";
  if (ctx == nullptr) return CtxZero(kFn);
  KV_LOG(KV_DL_TRACE, "SAL_Common_TimestampReset\n");
  return Modify(ctx, SAL_REG_TIMESTAMP_RESET, kResetNowBit, kResetNowBit, kFn);
}

// ---- firmware version and device id ----

int32_t SAL_Common_GetDeviceFirmwareVersion(SAL_Context* ctx, char* val, size_t size) {
  static const char* const kFn = "SAL_Common_GetDeviceFirmwareVersion";
  if (ctx == nullptr) return CtxZero(kFn);
  if (val == nullptr) return ArgumentZero("val", kFn);
  // A size of zero is reported like a null argument, so the copy below has room for at least one
  // character.
  if (size == 0) return ArgumentZero("size", kFn);
  uint32_t reg = 0;
  const int32_t r = Read(ctx, SAL_REG_FIRMWARE_VERSION, &reg, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  char text[16];
  std::snprintf(text, sizeof(text), "%02x.%02x", static_cast<unsigned>((reg >> 8) & 0xFFu),
                static_cast<unsigned>(reg & 0xFFu));
  CopyText(val, size, text);
  return GC_ERR_SUCCESS;
}

// Latches the id, waits, reads its two halves and writes them as 16 upper-case hexadecimal digits,
// the high half first. The whole text with its terminator needs a buffer of 17 bytes.
int32_t SAL_Common_GetDeviceID(SAL_Context* ctx, char* val, size_t size) {
  static const char* const kFn = "SAL_Common_GetDeviceID";
  if (ctx == nullptr) return CtxZero(kFn);
  if (val == nullptr) return ArgumentZero("val", kFn);
  if (size == 0) return ArgumentZero("size", kFn);
  // This register serves two purposes: the write starts the latch, and a later read returns the
  // low half of the id. The order of write, wait and read therefore matters.
  int32_t r = Write(ctx, SAL_REG_DEVICE_ID_LOW, kDeviceIdLatch, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Gives the device time to provide the id before it is read. The calling thread is blocked for
  // at least about 20 ms, so this is not a call for a time-critical path.
  Sleep(kDeviceIdLatchMs);
  uint32_t low = 0;
  uint32_t high = 0;
  r = Read(ctx, SAL_REG_DEVICE_ID_LOW, &low, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Read(ctx, SAL_REG_DEVICE_ID_HIGH, &high, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  char text[24];
  // Padding both halves to eight digits keeps the length fixed. With high 0x12 and low 0xAB the
  // text is "00000012000000AB"; without the padding different ids could give the same text.
  std::snprintf(text, sizeof(text), "%08X%08X", static_cast<unsigned>(high),
                static_cast<unsigned>(low));
  CopyText(val, size, text);
  return GC_ERR_SUCCESS;
}
