// The 150 GP variant of the ZV USB camera family: the fill, the readout
// modes and their leader bits, the data-path value rules, pixel format,
// binning maxima, exposure, gain with the high-gain offset and the absolute
// offsets.
#include "Layers/SAL/B/SAL_USB_ZV150_GP.h"

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Table.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Timing.h"
#include "platform/kv_log.h"

namespace {

// Name handed to the kit with each failure from this file, next to the function name that Expect
// and Guard pass along.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_USB_ZV150_GP"};
// The failure forms of this file quote no source line.
constexpr int kLine = 0;
// The byte loop and the camera write in SetExposureTime both take this length, so the bytes
// changed in the copy are exactly the bytes sent.
constexpr uint16_t kExposureLength = 4;

// One list feeds both the count check below and the slot writes in the fill. A ninth handler needs
// a new row here and a new SAL_USB_ZV150_GP_OVERRIDE_COUNT in the header, or the build stops.
#define SAL_USB_ZV150_GP_OVERRIDES(X)                                       \
  X(SetPixelFormat, SAL_USB_ZV150_GP_SetPixelFormat)                        \
  X(IsPixelFormat_Settable, SAL_USB_ZV150_GP_IsPixelFormat_Settable)        \
  X(SetBinningHorizontal, SAL_USB_ZV150_GP_SetBinningHorizontal)            \
  X(SetBinningVertical, SAL_USB_ZV150_GP_SetBinningVertical)                \
  X(SetDPParamValue, SAL_USB_ZV150_GP_SetDPParamValue)                      \
  X(SetExposureTime, SAL_USB_ZV150_GP_SetExposureTime)                      \
  X(SetGain, SAL_USB_ZV150_GP_SetGain)                                      \
  X(GetGain, SAL_USB_ZV150_GP_GetGain)

// Each row turns into "+1", so the assertion compares 0 followed by eight "+1" terms with the
// header's count.
#define SAL_USB_ZV150_GP_COUNT_SLOT(member, handler) +1
static_assert(0 SAL_USB_ZV150_GP_OVERRIDES(SAL_USB_ZV150_GP_COUNT_SLOT) ==
              SAL_USB_ZV150_GP_OVERRIDE_COUNT);
#undef SAL_USB_ZV150_GP_COUNT_SLOT

[[nodiscard]] int32_t Expect(int32_t code, const char* function) {
  return SAL_Kit_Expect(kFile, code, function, kLine);
}

// Entry check whose code callers return before they touch ctx. Setters leave the output arguments
// out; a getter names its output so that the pointer is checked too.
[[nodiscard]] int32_t Guard(SAL_Context* ctx, const char* function, bool registers,
              const char* output_name = nullptr, const void* output = nullptr) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function,
                        .line_ctx = kLine,
                        .output_name = output_name,
                        .output = output,
                        .line_output = kLine,
                        .needs_registers = registers});
}

// Follows both pointers without a check, so it is used only after a Guard that asked for register
// access.
uint8_t* Leader(SAL_Context* ctx) { return ctx->DAL_context->zv_leader_template; }

// The same byte number picks the camera address and the position in the leader copy, which keeps
// the two in step. The new bytes must already be in the copy when this is called.
[[nodiscard]] int32_t WriteLeader(SAL_Context* ctx, uint32_t byte, uint16_t length, uint8_t flags,
                    const char* function) {
  return Expect(USB_ZV_WriteMcuMemory(ctx->DAL_context, SAL_USB_ZV_LeaderAddress(byte), length,
                                      Leader(ctx) + byte, flags),
                function);
}

// The message goes through "%s", so a percent sign in it would be printed and not read as a
// format. Messages bring their own newline.
[[nodiscard]] int32_t Refuse(const char* message) {
  KV_LOG(KV_DL_ERROR, "%s", message);
  return GC_ERR_INVALID_PARAMETER;
}

[[nodiscard]] uint32_t Timing(const SAL_Context* ctx, uint32_t proc) {
  return SAL_USB_ZV_GP_GetChannelTiming(ctx, proc);
}
// True only when both channels match, in the order channel 1, channel 2. Without a data-path table
// each timing reads as 0, so a test for timing 7 or 8 fails.
[[nodiscard]] bool Timings(const SAL_Context* ctx, uint32_t channel1, uint32_t channel2) {
  return Timing(ctx, SAL_USB_ZV_DP_PROC_CHANNEL_1) == channel1 &&
         Timing(ctx, SAL_USB_ZV_DP_PROC_CHANNEL_2) == channel2;
}
// Changes the table only; nothing goes to the camera until a mode is applied. With no table the
// call does nothing.
void SetTiming(SAL_Context* ctx, uint32_t proc, uint32_t timing) {
  SAL_USB_ZV_GP_SetDPValue(ctx, SAL_USB_ZV_DP_UNIT_SENSOR, proc, SAL_USB_ZV_DP_PARAM_CHANNEL_TIMING,
                           timing);
}

// The readout bits of a mode and the maxima it allows.
struct ModeBits {
  // Handed to SAL_USB_ZV150_GP_SetLL in this order; the constants below are positional, so
  // reordering these fields would silently change every mode.
  uint32_t cms, merge, timing;
  uint32_t binning_vertical_max, binning_horizontal_max;
};
constexpr ModeBits kMerged = {0, 1, 0, SAL_USB_ZV150_GP_BINNING_VERTICAL_MAX,
                              SAL_USB_ZV150_GP_BINNING_HORIZONTAL_MAX};
constexpr ModeBits kCmsTwoSumming = {1, 0, 0, SAL_USB_ZV150_GP_BINNING_VERTICAL_MAX,
                                     SAL_USB_ZV150_GP_BINNING_HORIZONTAL_MAX};
// Differs from two-value summing in the cms bit, which is 0 here, and in both binning maxima,
// which are 1 because averaging takes no binning.
constexpr ModeBits kCmsTwoAveraging = {0, 0, 0, 1, 1};
// The only mode with a nonzero timing field. There is no averaging twin, since four values a pixel
// are only summed.
constexpr ModeBits kCmsFour = {1, 0, 1, SAL_USB_ZV150_GP_BINNING_VERTICAL_MAX,
                               SAL_USB_ZV150_GP_BINNING_HORIZONTAL_MAX};

// Sends a mode's bits and then narrows or widens the limits the user sees. The limits change only
// after SetLL succeeds, so a failed write does not leave the definition offering the new mode's
// ranges.
[[nodiscard]] int32_t ApplyBits(SAL_Context* ctx, const ModeBits& bits, const char* function) {
  const int32_t r = Expect(SAL_USB_ZV150_GP_SetLL(ctx, bits.cms, bits.merge, bits.timing), function);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.BinningVertical.max = bits.binning_vertical_max;
  d.BinningHorizontal.max = bits.binning_horizontal_max;
  // None of these modes offers decimation, so both maxima go to 1 whatever the binning maxima are.
  d.DecimationHorizontal.max = 1;
  d.DecimationVertical.max = 1;
  return GC_ERR_SUCCESS;
}

// The high-gain offset in dB: outside the merged mode with both channels
// on high-gain timing.
float HighGainOffset(const SAL_Context* ctx) {
  // Both tests are needed: timings 7 and 7 outside the merged mode give 6.0, while 7 and 8 or 8
  // and 8 give 0. SetGain and GetGain pass this same function on, so writing and reading follow
  // one rule.
  if (SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx) ||
      !Timings(ctx, SAL_USB_ZV_CHTIM_HIGH_GAIN, SAL_USB_ZV_CHTIM_HIGH_GAIN)) {
    return 0.0f;
  }
  return SAL_USB_ZV150_GP_HIGH_GAIN_OFFSET;
}

// ---- data-path value rules ----

constexpr const char* kValueFunction = "SAL_USB_ZV150_GP_SetDPParamValue";

[[nodiscard]] int32_t WrongValue(uint32_t v) {
  KV_LOG(KV_DL_ERROR, "SAL_USB_ZV150_GP_ SAL_USB_ZV_GPESetDPParamValue wrong value %d \n", v);
  return GC_ERR_INVALID_PARAMETER;
}

// Unit 0: pixel sequence (6, 11) and channel timing (7, 8).
[[nodiscard]] int32_t SensorRules(SAL_Context* ctx, uint32_t proc, uint32_t v) {
  // The switch looks at the value alone; proc matters only for the two timing values, which break
  // out to the checks below.
  switch (v) {
    case SAL_USB_ZV_PIXSEQ_TWO_VALUES:
      return GC_ERR_SUCCESS;
    case SAL_USB_ZV_PIXSEQ_FOUR_VALUES:
      // Four values a pixel are summed only.
      if (SAL_USB_ZV_GP_GetChMux(ctx) == SAL_USB_ZV150_GP_CHMUX_CMS_AVERAGING) {
        // With muxer output 12 stored, choosing pixel sequence 11 turns the output into 4.
        // Otherwise SetCMuxCMS would refuse the pair, because it accepts four values with summing
        // only.
        SAL_USB_ZV_GP_SetDPValue(ctx, SAL_USB_ZV_DP_UNIT_FPGA, SAL_USB_ZV_DP_PROC_CHANNEL_MUXER,
                                 SAL_USB_ZV_DP_PARAM_CHMUX_CHANNEL_SELECTOR, SAL_USB_ZV_CHMUX_CMS);
      }
      return GC_ERR_SUCCESS;
    case SAL_USB_ZV_CHTIM_HIGH_GAIN:
    case SAL_USB_ZV_CHTIM_LOW_GAIN:
      break;
    default:
      return WrongValue(v);
  }
  if (SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx)) {
    // The merger's timings are fixed: channel 1 high gain, channel 2 low.
    const bool fixed = (proc == SAL_USB_ZV_DP_PROC_CHANNEL_1 && v == SAL_USB_ZV_CHTIM_HIGH_GAIN) ||
                       (proc == SAL_USB_ZV_DP_PROC_CHANNEL_2 && v == SAL_USB_ZV_CHTIM_LOW_GAIN);
    // Writing the timing a channel already must have passes and changes nothing: channel 1 with 7
    // is accepted, channel 1 with 8 is refused.
    if (fixed) return GC_ERR_SUCCESS;
    return Refuse(
        "SAL_USB_ZV150_GP_SetDPParamValue Merger doesn't support channel timing changing\n");
  }
  // Both channels share one timing: the value stored goes to the selected
  // channel, the other follows here.
  if (proc == SAL_USB_ZV_DP_PROC_CHANNEL_1) {
    // With channel 1 selected and value 8, channel 2 becomes 8 here. Keeping the pair equal
    // matters because SetCMuxCMS and HighGainOffset look for 8 and 8 or 7 and 7 and match no mixed
    // pair.
    SetTiming(ctx, SAL_USB_ZV_DP_PROC_CHANNEL_2, v);
  } else if (proc == SAL_USB_ZV_DP_PROC_CHANNEL_2) {
    SetTiming(ctx, SAL_USB_ZV_DP_PROC_CHANNEL_1, v);
  } else {
    // A timing value has no meaning for another processor such as the pixel sequencer, so it is
    // refused and neither channel changes.
    return Refuse(
        "SAL_USB_ZV150_GP_SetDPParamValue can be updated only if proc channel selected\n");
  }
  return GC_ERR_SUCCESS;
}

// Unit 1: the muxer output and the timings it needs.
[[nodiscard]] int32_t FpgaRules(SAL_Context* ctx, uint32_t v) {
  // Holds the only timing that differs between the modes below; channel 2 is put on low gain for
  // all of them.
  uint32_t channel1 = 0;
  switch (v) {
    // The single-channel outputs need neither the pixel-sequence check nor new timings, so they
    // leave before both.
    case SAL_USB_ZV_CHMUX_CHANNEL_1:
    case SAL_USB_ZV_CHMUX_CHANNEL_2:
      return GC_ERR_SUCCESS;
    case SAL_USB_ZV_CHMUX_MERGED:
      // SetCMuxMerged refuses any timings but 7 and 8, so choosing the merger has to bring them in
      // first.
      channel1 = SAL_USB_ZV_CHTIM_HIGH_GAIN;
      break;
    case SAL_USB_ZV_CHMUX_CMS:
    case SAL_USB_ZV150_GP_CHMUX_CMS_AVERAGING:
      // Both CMS outputs start with low gain on both channels; high gain can be chosen afterwards
      // through the channel timing values.
      channel1 = SAL_USB_ZV_CHTIM_LOW_GAIN;
      break;
    default:
      return WrongValue(v);
  }
  // Checked before the timings are touched, so a refused output leaves the table's timings as they
  // were.
  if (SAL_USB_ZV_GP_IsPixSeqOneValue(ctx)) {
    return Refuse(
        "SAL_USB_ZV150_GP_ SAL_USB_ZV_GPESetDPParamValue sensor pix seq should not be one "
        "value\n");
  }
  SetTiming(ctx, SAL_USB_ZV_DP_PROC_CHANNEL_1, channel1);
  SetTiming(ctx, SAL_USB_ZV_DP_PROC_CHANNEL_2, SAL_USB_ZV_CHTIM_LOW_GAIN);
  return GC_ERR_SUCCESS;
}

// Handed to the GPE value handler as its rule set. A unit other than the sensor or the FPGA passes
// with no check here.
[[nodiscard]] int32_t ValueRules(SAL_Context* ctx, uint32_t unit, uint32_t proc, uint32_t v) {
  if (unit == SAL_USB_ZV_DP_UNIT_SENSOR) return SensorRules(ctx, proc, v);
  if (unit == SAL_USB_ZV_DP_UNIT_FPGA) return FpgaRules(ctx, v);
  return GC_ERR_SUCCESS;
}

// ---- binning maxima ----

// The vertical maxima after a change to BinningVertical with the
// decimation as it is; other combinations leave them.
struct VerticalMaxima {
  bool binning_above_1, decimation_above_1;
  uint32_t binning_max, decimation_max;
};
// There is no row for both factors above 1: with binning 2 and decimation 2 the loop finds nothing
// and the maxima stay.
constexpr VerticalMaxima kVerticalMaxima[] = {
    {false, false, SAL_USB_ZV150_GP_BINNING_VERTICAL_MAX, 1},
    {false, true, 1, 1},
    {true, false, SAL_USB_ZV150_GP_BINNING_VERTICAL_MAX, 1},
};

void SetVerticalMaxima(SAL_Context* ctx, uint32_t binning) {
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t decimation = d.DecimationVertical.value;
  // A factor of 0 would count as "not above 1" in the comparisons below and pick a row as if it
  // were 1, so it is turned away first.
  if (binning == 0 || decimation == 0) return;
  for (const VerticalMaxima& m : kVerticalMaxima) {
    // Binning 4 with decimation 1 matches the third row and gives maxima 8 and 1. Binning 1 with
    // decimation 2 matches the second and holds both at 1.
    if (m.binning_above_1 == (binning > 1) && m.decimation_above_1 == (decimation > 1)) {
      d.BinningVertical.max = m.binning_max;
      d.DecimationVertical.max = m.decimation_max;
      return;
    }
  }
}

// The mode of the data-path table: merged, CMS, or none.
[[nodiscard]] int32_t ApplyTableMode(SAL_Context* ctx, bool* mode_taken) {
  static constexpr const char* kName = "SAL_USB_ZV150_GP_SetMode";
  // The merged test comes first and CMS is tried only when it fails; each branch hands its own
  // mode setter to the GPE helper.
  if (SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx)) {
    return SAL_USB_ZV_GPE_ApplyMode(ctx, SAL_USB_ZV150_GP_SetCMuxMerged, 0, 1, kName, mode_taken);
  }
  if (SAL_USB_ZV150_GP_IsCMuxCMSMode(ctx)) {
    return SAL_USB_ZV_GPE_ApplyMode(ctx, SAL_USB_ZV150_GP_SetCMuxCMS, 1, 0, kName, mode_taken);
  }
  // With neither mode selected this still counts as success, so SetModeReporting goes on to the
  // black offset refresh.
  KV_LOG(KV_DL_WARNING, "SAL_USB_ZV150_GP_SetMode: mode was not selected\n");
  *mode_taken = true;  // nothing to carry to the camera
  return GC_ERR_SUCCESS;
}

// A float truncated toward zero into u32, saturating (NaN gives 0).
[[nodiscard]] uint32_t Truncated(float value) {
  // Written as a negated comparison so that NaN ends here along with zero and negatives. "value <=
  // 0" would let NaN through to the cast, which is undefined for it.
  if (!(value > 0.0f)) return 0;
  // The bound is 2^32, which a float holds exactly. Casting a value at or above it to u32 is
  // undefined, hence the saturation; 12.9 simply becomes 12.
  if (value >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// The fill.

void SAL_USB_ZV150_GP_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The order decides which handler stays in a slot, because a later fill overwrites an earlier
  // one. SetGain first gets the GP handler and ends with this file's handler, so the overrides
  // must be written last.
  SAL_USB_ZV_GP_Fill_Handlers(ctx);
  SAL_USB_ZV_GPE_Fill_Handlers(ctx);
#define SAL_USB_ZV150_GP_WRITE_SLOT(member, handler) ctx->handlers.member = handler;
  SAL_USB_ZV150_GP_OVERRIDES(SAL_USB_ZV150_GP_WRITE_SLOT)
#undef SAL_USB_ZV150_GP_WRITE_SLOT
}

// ---------------------------------------------------------------------------
// Readout modes.

bool SAL_USB_ZV150_GP_IsCMuxCMSMode(const SAL_Context* ctx) {
  if (ctx == nullptr) return false;
  const uint32_t mux = SAL_USB_ZV_GP_GetChMux(ctx);
  // Needs both a pixel sequence of 6 or 11 and a CMS output. It also says yes to 11 with
  // averaging, a pair that SetCMuxCMS then refuses. Without a table the sequence tests fail and
  // the answer is false.
  return (SAL_USB_ZV_GP_IsPixSeqTwoValues(ctx) || SAL_USB_ZV_GP_IsPixSeqFourValues(ctx)) &&
         (mux == SAL_USB_ZV_CHMUX_CMS || mux == SAL_USB_ZV150_GP_CHMUX_CMS_AVERAGING);
}

// For callers that do not care whether the mode reached the camera; the flag is dropped.
int32_t SAL_USB_ZV150_GP_SetMode(SAL_Context* ctx) {
  bool mode_taken = false;
  return SAL_USB_ZV150_GP_SetModeReporting(ctx, &mode_taken);
}

// mode_taken must not be null: it is written before the guard runs, so a refused call leaves it
// false.
int32_t SAL_USB_ZV150_GP_SetModeReporting(SAL_Context* ctx, bool* mode_taken) {
  static constexpr const char* kName = "SAL_USB_ZV150_GP_SetMode";
  *mode_taken = false;
  int32_t r = Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  // ApplyTableMode is passed as a callback so that the GPE helper can keep the corrections around
  // the mode change.
  r = SAL_USB_ZV_GPE_KeepingCorrections(ctx, ApplyTableMode, kName, mode_taken);
  if (r != GC_ERR_SUCCESS) return r;
  // With this flag set the mode step has already done what it can, and the black offset refresh is
  // skipped with success.
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  return SAL_USB_ZV_GPE_RefreshBlackOffset(ctx, kName, false);
}

// Adds the byte 17 mask to the caller's three fields. Mask 0x37 covers bits 0 to 2 and 4 to 5, so
// a byte of 0xFF would be left as 0xC8.
int32_t SAL_USB_ZV150_GP_SetLL(SAL_Context* ctx, uint32_t cms, uint32_t merge, uint32_t timing) {
  return SAL_USB_ZV_GPE_WriteReadoutBits(
      ctx, {cms, merge, timing, SAL_USB_ZV150_GP_CORRECTION_CLEARED, 0}, "SAL_USB_ZV150_GP_SetLL");
}

// Checks the table and corrects nothing in it: the pixel sequence and timings must be right
// beforehand, as FpgaRules makes them. Both refusals come before the first camera write.
int32_t SAL_USB_ZV150_GP_SetCMuxMerged(SAL_Context* ctx) {
  static constexpr const char* kName = "SAL_USB_ZV150_GP_SetCMuxMerged";
  int32_t r = Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  if (SAL_USB_ZV_GP_IsPixSeqOneValue(ctx)) {
    return Refuse("SAL_USB_ZV150_GP SetCMuxMerged wrong sensor settings \n");
  }
  if (!Timings(ctx, SAL_USB_ZV_CHTIM_HIGH_GAIN, SAL_USB_ZV_CHTIM_LOW_GAIN)) {
    return Refuse("SAL_USB_ZV150_GP_SetCMuxMerged not supported format\n");
  }
  r = ApplyBits(ctx, kMerged, kName);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_USB_ZV_GPE_FinishMergedMode(ctx);
}

// Sets up summing or averaging from the table's pixel sequence and muxer output, then adapts the
// gain range to the channel timings and refreshes the pixel format.
int32_t SAL_USB_ZV150_GP_SetCMuxCMS(SAL_Context* ctx) {
  static constexpr const char* kName = "SAL_USB_ZV150_GP_SetCMuxCMS";
  static constexpr const char* kWrongSettings =
      "SAL_USB_ZV150_GP SetCMuxCMS wrong sensor settings \n";
  int32_t r = Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  if (SAL_USB_ZV_GP_IsPixSeqOneValue(ctx)) return Refuse(kWrongSettings);
  const bool averaging = SAL_USB_ZV_GP_GetChMux(ctx) == SAL_USB_ZV150_GP_CHMUX_CMS_AVERAGING;
  if (SAL_USB_ZV_GP_IsPixSeqTwoValues(ctx)) {
    // Any product above 1 counts: horizontal binning 2 with the other factors at 1 gives 2. The
    // reset has to come before ApplyBits lowers both maxima to 1, and a failed reset ends the call
    // before the mode is written.
    if (averaging && SAL_USB_ZV_GP_GetSubsamplingProduct(ctx) > 1) {
      // Averaging takes no binning: back to 1 first.
      r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetBinningVertical, ctx, 1u), kName);
      if (r != GC_ERR_SUCCESS) return r;
      r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetBinningHorizontal, ctx, 1u), kName);
      if (r != GC_ERR_SUCCESS) return r;
    }
    r = ApplyBits(ctx, averaging ? kCmsTwoAveraging : kCmsTwoSumming, kName);
  } else if (SAL_USB_ZV_GP_IsPixSeqFourValues(ctx)) {
    if (SAL_USB_ZV_GP_GetChMux(ctx) != SAL_USB_ZV_CHMUX_CMS) return Refuse(kWrongSettings);
    r = ApplyBits(ctx, kCmsFour, kName);
  }
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Low timings on both channels give 5.9, high timings on both give 19.0. A mixed pair matches
  // neither test and keeps the maximum it had.
  if (Timings(ctx, SAL_USB_ZV_CHTIM_LOW_GAIN, SAL_USB_ZV_CHTIM_LOW_GAIN)) {
    d.Gain.max = SAL_USB_ZV150_GP_CMS_GAIN_MAX_LOW;
  } else if (Timings(ctx, SAL_USB_ZV_CHTIM_HIGH_GAIN, SAL_USB_ZV_CHTIM_HIGH_GAIN)) {
    d.Gain.max = SAL_USB_ZV150_GP_CMS_GAIN_MAX_HIGH;
  }
  // The maximum may just have dropped, so an old value such as 15 could lie above 5.9. Only the
  // stored value is reset on this line.
  d.Gain.value = 0.0f;
  // The format is refreshed from the camera: a failed read keeps the stored
  // Format, and the setting above is done either way.
  (void)SAL_USB_ZV_GPE_UpdatePixelFormat(ctx);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Data path, pixel format, binning.

int32_t SAL_USB_ZV150_GP_SetDPParamValue(SAL_Context* ctx, float value) {
  // The GPE handler does the common work and calls ValueRules for what this sensor accepts; a rule
  // may also adjust other table entries that the new value depends on.
  return SAL_USB_ZV_GPE_SetDPParamValueByRules(ctx, value, kValueFunction, ValueRules);
}

int32_t SAL_USB_ZV150_GP_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  const int32_t r = Guard(ctx, "SAL_USB_ZV150_GP_IsPixelFormat_Settable", false);
  if (r != GC_ERR_SUCCESS) return r;
  // Outside both modes this stays 0 and any format passes here; SetPixelFormat still limits the
  // choice to two.
  uint32_t only = 0;  // 0: every format
  if (SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx)) {
    only = SAL_PFNC_Mono16;
  } else if (SAL_USB_ZV150_GP_IsCMuxCMSMode(ctx)) {
    const uint32_t mux = SAL_USB_ZV_GP_GetChMux(ctx);
    if (mux == SAL_USB_ZV_CHMUX_CMS) only = SAL_PFNC_Mono16;
    if (mux == SAL_USB_ZV150_GP_CHMUX_CMS_AVERAGING) only = SAL_PFNC_Mono12p;
  }
  // With averaging selected, Mono12p passes and Mono16 gets the not-settable code. Nothing is
  // logged, since this only answers a question.
  return only == 0 || format == only ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_USB_ZV150_GP_SetPixelFormat(SAL_Context* ctx, uint32_t format) {
  static constexpr const char* kName = "SAL_USB_ZV150_GP_SetPixelFormat";
  int32_t r = Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  // Asked through the slot, so a replaced check is respected. Its code is returned as it is,
  // without Expect.
  r = SAL_Kit_CallSlot(ctx->handlers.IsPixelFormat_Settable, ctx, format);
  if (r != GC_ERR_SUCCESS) return r;
  if (format != SAL_PFNC_Mono12p && format != SAL_PFNC_Mono16) {
    KV_LOG(KV_DL_FATAL,
           "SAL_USB_ZV150_GP_SetPixelFormat ERROR: unsupported packed pixel format: %x\n", format);
    return GC_ERR_INVALID_VALUE;
  }
  DAL_Context* dal = ctx->DAL_context;
  // Comes before the format is stored, so a failure here leaves the old PixelFormat. The two steps
  // after the store can still fail with the new format in place.
  r = Expect(USB_ZV_UpdatePayloadSize(dal), kName);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.PixelFormat.value = format;
  r = Expect(SAL_USB_ZV_GPE_UpdatePayloadSizeRange(ctx), kName);
  if (r != GC_ERR_SUCCESS) return r;
  // SAL_USB_ZV_SetBandwidth also calls the SetExposureTime slot with the stored exposure, so a
  // format change sends the exposure again too.
  return Expect(SAL_USB_ZV_SetBandwidth(ctx, dal->mcu_bandwidth), kName);
}

int32_t SAL_USB_ZV150_GP_SetBinningHorizontal(SAL_Context* ctx, uint32_t factor) {
  return SAL_USB_ZV_GPE_SetBinningSteps(ctx, factor, false,
                                        "SAL_USB_ZV150_GP_SetBinningHorizontal");
}

int32_t SAL_USB_ZV150_GP_SetBinningVertical(SAL_Context* ctx, uint32_t factor) {
  // Unlike the horizontal setter, this one passes SetVerticalMaxima along, because the vertical
  // limits depend on both the binning and the decimation.
  return SAL_USB_ZV_GPE_SetBinningSteps(ctx, factor, true, "SAL_USB_ZV150_GP_SetBinningVertical",
                                        SetVerticalMaxima);
}

// ---------------------------------------------------------------------------
// Exposure and gain.

int32_t SAL_USB_ZV150_GP_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kName = "SAL_USB_ZV150_GP_SetExposureTime";
  int32_t r = Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  // The check sees the exposure as given, fraction included; the truncation follows it.
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsExposureTime_Settable, ctx, exposure_us), kName);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t whole_us = Truncated(exposure_us);
  // Guards the copy while it differs from the camera: unless Taken is called, the changed bytes
  // are put back.
  SAL_USB_ZV_LeaderEdit edit(ctx);
  uint8_t* field = Leader(ctx) + SAL_USB_ZV_GPE_LEADER_EXPOSURE;
  // Lowest byte first: 10000 is 0x2710 and is stored as 10 27 00 00.
  for (uint16_t i = 0; i < kExposureLength; ++i) {
    field[i] = static_cast<uint8_t>(whole_us >> (8 * i));
  }
  r = WriteLeader(ctx, SAL_USB_ZV_GPE_LEADER_EXPOSURE, kExposureLength, SAL_USB_ZV_LEADER_APPLY,
                  kName);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  // Reads the exposure back so that the stored value follows the camera. The null output says that
  // only this refresh is wanted.
  return Expect(SAL_Kit_CallSlot(ctx->handlers.GetExposureTime, ctx, static_cast<float*>(nullptr)),
                kName);
}

// Passes on the same offset function as GetGain. If only one of them used it, a gain written with
// both channels on high-gain timing would read back 6 dB off.
int32_t SAL_USB_ZV150_GP_SetGain(SAL_Context* ctx, float gain_db) {
  return SAL_USB_ZV_GPE_WriteGain(ctx, gain_db, "SAL_USB_ZV150_GP_SetGain", HighGainOffset);
}

int32_t SAL_USB_ZV150_GP_GetGain(SAL_Context* ctx, float* gain_db) {
  return SAL_USB_ZV_GPE_ReadGain(ctx, gain_db, "SAL_USB_ZV150_GP_GetGain", HighGainOffset);
}

// ---------------------------------------------------------------------------
// Offsets.

GC_ERROR SAL_USB_ZV150_GP_GetAbsoluteOffsets(SAL_Context* ctx, int32_t* offset_x,
                                             int32_t* offset_y) {
  static constexpr const char* kName = "SAL_USB_ZV150_GP_GetAbsoluteOffsets";
  // Both outputs are checked before either is written, so a call refused for offset_y leaves
  // offset_x untouched as well.
  int32_t r = Guard(ctx, kName, false, "offset_x", offset_x);
  if (r != GC_ERR_SUCCESS) return r;
  r = Guard(ctx, kName, false, "offset_y", offset_y);
  if (r != GC_ERR_SUCCESS) return r;
  const bool masked_area = ctx->definition.ImageArea.value == 1;
  *offset_x = masked_area ? 0 : SAL_USB_ZV150_GP_ABSOLUTE_OFFSET_X;
  *offset_y = masked_area ? 0 : SAL_USB_ZV150_GP_ABSOLUTE_OFFSET_Y;
  return GC_ERR_SUCCESS;
}
