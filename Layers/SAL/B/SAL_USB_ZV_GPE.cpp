// The GPE variant of the ZV USB camera family: the data-path handlers, the
// three readout modes and SetMode, multi-slope and sensor timing, gain,
// pixel format and payload, the correction switches and the absolute
// offsets.
#include "Layers/SAL/B/SAL_USB_ZV_GPE.h"


#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CHF/CHF_CalibDataStructure.h"
#include "Layers/CHF/CHF_Context.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_USB_ZV150_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Table.h"
#include "platform/kv_log.h"

namespace {

// Every failure logged through the Expect and Guard wrappers below carries this path, so the mode,
// gain and format code pass only their function name.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_USB_ZV_GPE"};
// The failure forms of this file quote no source line.
constexpr int kLine = 0;

// SetPixelFormat accepts only these three formats. IsPixelFormat_Settable narrows the choice to
// exactly one of them whenever a readout mode is in force.
constexpr uint32_t kMono16 = 0x01100007u;
constexpr uint32_t kPacked12 = 0x8132000Cu;    // channel 1+2, no subsampling
constexpr uint32_t kPacked16 = 0x80310010u;    // channel 1+2, horizontal subsampling only
constexpr uint8_t kMcuWordBlackOffset = 0x41;
constexpr uint16_t kMcuStatusBlackOffsetReady = 0x0001;
// Marks a leader write that a later one completes: in the multi-step sequences below only the last
// write carries SAL_USB_ZV_LEADER_APPLY.
constexpr uint8_t kNoFlags = 0;

// The pixel format of a data format code; `unchanged` for codes without one.
[[nodiscard]] uint32_t FormatOfCode(uint32_t code, uint32_t unchanged) {
  // The cases are generated by including the .def list with the macro defined to emit one case per
  // entry. Two entries with the same code would therefore not compile, and a new format needs only
  // a new entry there.
  switch (code) {
#define SAL_USB_ZV_GPE_FORMAT(format_code, format) \
  case format_code:                                \
    return format;
#include "Layers/SAL/B/sal_usb_zv_gpe_formats.def"
#undef SAL_USB_ZV_GPE_FORMAT
    default: return unchanged;
  }
}

}  // namespace

int32_t SAL_USB_ZV_GPE_Expect(int32_t code, const char* function) {
  return SAL_Kit_Expect(kFile, code, function, kLine);
}

// With registers set, success means the DAL context and its register access can be used, so
// callers touch the leader copy only after this returns success.
int32_t SAL_USB_ZV_GPE_Guard(SAL_Context* ctx, const char* function, bool registers,
                             const char* output_name, const void* output) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function,
                        .line_ctx = kLine,
                        .output_name = output_name,
                        .output = output,
                        .line_output = kLine,
                        .needs_registers = registers});
}

namespace {

[[nodiscard]] bool IsType33or34(const SAL_Context* ctx) {
  return DAL_IsUsbSensorType33or34Model(ctx->DAL_context);
}
[[nodiscard]] bool IsType39(const SAL_Context* ctx) { return DAL_IsUsbSensorType39Model(ctx->DAL_context); }

uint8_t* Leader(SAL_Context* ctx) { return ctx->DAL_context->zv_leader_template; }

// Replaces only the bits under the mask and drops bits outside it. For example byte 0xF0 with mask
// 0x0C and bits 0xFF becomes 0xFC, which is why callers can pass 0xFF to mean "set".
void SetBits(uint8_t& byte, uint8_t mask, uint32_t bits) {
  byte = static_cast<uint8_t>((byte & ~mask) | (bits & mask));
}

// Leader bytes [byte, byte + length) of the copy, sent to their address.
[[nodiscard]] int32_t WriteLeader(SAL_Context* ctx, uint32_t byte, uint16_t length, uint8_t flags,
                    const char* function) {
  // The bytes sent are taken from the cached copy at the same offset, so a caller has to edit the
  // copy first. Offset and length must stay inside the leader, as nothing here checks them.
  return SAL_USB_ZV_GPE_Expect(USB_ZV_WriteMcuMemory(ctx->DAL_context, SAL_USB_ZV_LeaderAddress(byte), length,
                                      Leader(ctx) + byte, flags),
                function);
}

// Stores the low 16 bits in little-endian order and drops the rest: 300 (0x012C) becomes 2C 01.
// Read16 is the inverse.
void Put16(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
}
[[nodiscard]] uint16_t Read16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// A float truncated toward zero into u32, saturating (NaN gives 0).
[[nodiscard]] uint32_t Truncated(float value) {
  // The negated test also catches NaN, for which each comparison is false. Together with the upper
  // bound it keeps the cast within the range of uint32_t, outside which the conversion is
  // undefined. So -3.0 gives 0, 6.7 gives 6 and 5e9 gives 4294967295.
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

// ---- the table ----

[[nodiscard]] uint32_t ChannelTiming(const SAL_Context* ctx, uint32_t proc) {
  return SAL_USB_ZV_GP_GetChannelTiming(ctx, proc);
}
// Writes both channels' timing entries, (0, 3, 5) and (0, 4, 5), in one go. It changes the table
// only; the camera sees the timings when a mode is applied afterwards.
void SetChannelTimings(SAL_Context* ctx, uint32_t channel1, uint32_t channel2) {
  SAL_USB_ZV_GP_SetDPValue(ctx, SAL_USB_ZV_DP_UNIT_SENSOR, SAL_USB_ZV_DP_PROC_CHANNEL_1,
                           SAL_USB_ZV_DP_PARAM_CHANNEL_TIMING, channel1);
  SAL_USB_ZV_GP_SetDPValue(ctx, SAL_USB_ZV_DP_UNIT_SENSOR, SAL_USB_ZV_DP_PROC_CHANNEL_2,
                           SAL_USB_ZV_DP_PARAM_CHANNEL_TIMING, channel2);
}
// Writes the two entries that the mode tests compare: pixel sequence (0, 2, 4) and muxer output
// (1, 1, 1). Setting them together avoids a table that passes through a combination no mode
// matches.
void SetPixSeqAndChMux(SAL_Context* ctx, uint32_t pix_seq, uint32_t ch_mux) {
  SAL_USB_ZV_GP_SetDPValue(ctx, SAL_USB_ZV_DP_UNIT_SENSOR, SAL_USB_ZV_DP_PROC_PIXEL_SEQUENCER,
                           SAL_USB_ZV_DP_PARAM_PIXSEQ_SELECTOR, pix_seq);
  SAL_USB_ZV_GP_SetDPValue(ctx, SAL_USB_ZV_DP_UNIT_FPGA, SAL_USB_ZV_DP_PROC_CHANNEL_MUXER,
                           SAL_USB_ZV_DP_PARAM_CHMUX_CHANNEL_SELECTOR, ch_mux);
}
[[nodiscard]] bool BothTimings(const SAL_Context* ctx, uint32_t timing) {
  return ChannelTiming(ctx, SAL_USB_ZV_DP_PROC_CHANNEL_1) == timing &&
         ChannelTiming(ctx, SAL_USB_ZV_DP_PROC_CHANNEL_2) == timing;
}

// The table of a handler: -1021 without one (Initialize did not allocate
// it). A null context gives the ctx-zero form.
[[nodiscard]] int32_t TableOf(SAL_Context* ctx, const char* function, SAL_USB_ZV_SpecContext** table,
                const char* output_name = nullptr, const void* output = nullptr) {
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, function, false, output_name, output);
  if (r != GC_ERR_SUCCESS) return r;
  *table = SAL_USB_ZV_GP_GetSpecContext(ctx);
  // The GP accessors would quietly answer 0 without a table, but handlers that index the table
  // directly need a real pointer, so its absence ends here with an error.
  if (*table == nullptr) {
    KV_LOG(KV_DL_ERROR, "%s ERROR: the data-path table is not allocated\n", function);
    return GC_ERR_OUT_OF_MEMORY;
  }
  return GC_ERR_SUCCESS;
}

// The current selection, refused (-1009) when it lies outside the table.
struct Selection {
  uint32_t unit, proc, param;
};
Selection CurrentSelection(const SAL_Context* ctx) {
  const SAL_CameraDefinition& d = ctx->definition;
  return {d.DPUnitSelector.value, d.DPProcSelector.value, d.DPParamSelector.value};
}
// A setter passes its new value with 0 for the levels below it, since those are reset to 0 anyway.
// For example unit 1 is checked as (1, 0, 0), and unit 2 is refused before it could index
// proc_selector.
[[nodiscard]] int32_t CheckSelection(const Selection& s, const char* function) {
  if (SAL_USB_ZV_GP_IsDPSelectionValid(s.unit, s.proc, s.param)) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_ERROR,
         "%s ERROR: data-path selection unit %u processor %u parameter %u is not supported\n",
         function, s.unit, s.proc, s.param);
  return GC_ERR_INVALID_PARAMETER;
}

// The start of a data-path setter: its table, then the settable slot with
// the value.
template <typename Slot, typename Value>
[[nodiscard]] int32_t BeginSetter(SAL_Context* ctx, const char* function, Slot SAL_Handlers::*slot,
                    Value value, SAL_USB_ZV_SpecContext** table) {
  // The slot arrives as a pointer to member, so ctx->handlers is read only after TableOf has ruled
  // out a null context. The settable check comes second and can refuse the value before the caller
  // has changed anything.
  const int32_t r = TableOf(ctx, function, table);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_CallSlot(ctx->handlers.*slot, ctx, value);
}

// ---- modes ----

// Muxer output 0 or 1 (one channel) with the leader bit set; without
// register access the bit is not consulted and a single channel counts.
[[nodiscard]] bool SingleChannelWithBit(const SAL_Context* ctx, uint32_t byte, uint8_t bit) {
  // A single-channel output does not say by itself whether the sensor is merging or in CMS. The
  // answer comes from the bit the last mode write left in the leader copy, so choosing channel 1
  // while merged stays merged.
  const uint32_t mux = SAL_USB_ZV_GP_GetChMux(ctx);
  if (mux != SAL_USB_ZV_CHMUX_CHANNEL_1 && mux != SAL_USB_ZV_CHMUX_CHANNEL_2) return false;
  if (!SAL_Kit_HasRegisterAccess(ctx)) return true;
  return (ctx->DAL_context->zv_leader_template[byte] & bit) != 0;
}

// The channel select code of the merged and CMS modes.
[[nodiscard]] uint32_t ChannelSelectCode(const SAL_Context* ctx) {
  // Muxer outputs 0 and 1 become codes 1 and 2; other outputs, such as merged (3) or CMS (4),
  // become 0. SetLL shifts the code into its place in byte 17.
  switch (SAL_USB_ZV_GP_GetChMux(ctx)) {
    case SAL_USB_ZV_CHMUX_CHANNEL_1: return 1;
    case SAL_USB_ZV_CHMUX_CHANNEL_2: return 2;
    default: return 0;
  }
}

// Gain.max by the channel timings: both low gain, both high gain; mixed
// timings keep the maximum.
void SetGainMaximum(SAL_Context* ctx, float both_low, float both_high) {
  if (BothTimings(ctx, SAL_USB_ZV_CHTIM_LOW_GAIN)) {
    ctx->definition.Gain.max = both_low;
  } else if (BothTimings(ctx, SAL_USB_ZV_CHTIM_HIGH_GAIN)) {
    ctx->definition.Gain.max = both_high;
  }
}

// The high-gain offset in dB: outside the merged mode with both channels
// on high-gain timing.
float HighGainOffset(const SAL_Context* ctx) {
  // The merge state comes partly from the leader copy and the timings from the table. The offset
  // is therefore right only once the mode has been written, which is why ApplyMode sends the gain
  // last.
  if (SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx) || !BothTimings(ctx, SAL_USB_ZV_CHTIM_HIGH_GAIN)) {
    return 0.0f;
  }
  return IsType33or34(ctx) ? SAL_USB_ZV_GPE_HIGH_GAIN_OFFSET_TYPE33_34
                           : SAL_USB_ZV_GPE_HIGH_GAIN_OFFSET;
}

// The copy's readout bits as the mode writes them: CMS, merge, timing and
// the channel select of byte 17.
[[nodiscard]] uint32_t ReadoutBitsOf(const uint8_t* leader) {
  // Each masked byte gets its own eight bits of the result, so two snapshots differ exactly when
  // one of the four fields changed. ApplyMode relies on this to tell whether a failed mode change
  // reached the copy.
  return (uint32_t{leader[SAL_USB_ZV_GPE_CMS_BYTE]} & SAL_USB_ZV_GPE_CMS_BIT) |
         (uint32_t{leader[SAL_USB_ZV_GPE_MERGE_BYTE]} & SAL_USB_ZV_GPE_MERGE_BIT) << 8 |
         (uint32_t{leader[SAL_USB_ZV_LEADER_FORMAT_BYTE]} & SAL_USB_ZV_GPE_TIMING_MASK) << 16 |
         (uint32_t{leader[SAL_USB_ZV_GPE_CHANNEL_SELECT_BYTE]} & SAL_USB_ZV_GPE_CHANNEL_SELECT_MASK)
             << 24;
}

// ---- data-path value rules ----

void LogWrongValue(uint32_t v) {
  KV_LOG(KV_DL_ERROR, "SAL_USB_ZV_GPE SAL_USB_ZV_GPESetDPParamValue wrong value %d \n", v);
}
[[nodiscard]] int32_t RefuseValue(const char* message) {
  KV_LOG(KV_DL_ERROR, "%s", message);
  return GC_ERR_INVALID_PARAMETER;
}

// Unit 0: pixel sequence (5, 6) and channel timing (7, 8).
[[nodiscard]] int32_t SensorValueRules(SAL_Context* ctx, uint32_t proc, uint32_t v) {
  // Accepts 5 to 8 only, so four values (11) is refused here although the GP table has a test for
  // it. Values 5 and 6 pass whatever the processor and the present mode; the caller stores them in
  // the selected entry.
  if (v < SAL_USB_ZV_PIXSEQ_ONE_VALUE || v > SAL_USB_ZV_CHTIM_LOW_GAIN) {
    LogWrongValue(v);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (v == SAL_USB_ZV_PIXSEQ_ONE_VALUE || v == SAL_USB_ZV_PIXSEQ_TWO_VALUES) {
    return GC_ERR_SUCCESS;
  }
  if (SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx)) {
    // On other sensor types a merged mode lets the two timings differ, because only the selected
    // entry is changed. SetCMuxMerged later maps the pair to a timing code on types 33 and 34 and
    // refuses 8 with 7.
    if (!IsType39(ctx)) return GC_ERR_SUCCESS;
    // The merger's timings are fixed: channel 1 high gain, channel 2 low.
    const bool fixed =
        (proc == SAL_USB_ZV_DP_PROC_CHANNEL_1 && v == SAL_USB_ZV_CHTIM_HIGH_GAIN) ||
        (proc == SAL_USB_ZV_DP_PROC_CHANNEL_2 && v == SAL_USB_ZV_CHTIM_LOW_GAIN);
    if (fixed) return GC_ERR_SUCCESS;
    return RefuseValue(
        "SAL_USB_ZV_GPE SAL_USB_ZV_GPESetDPParamValue Merger doesn't support channel timing "
        "changing\n");
  }
  // Both channels always share one timing.
  if (proc == SAL_USB_ZV_DP_PROC_CHANNEL_1 || proc == SAL_USB_ZV_DP_PROC_CHANNEL_2) {
    // The caller stores the value in the selected entry as well, so this call is what carries it
    // to the other channel. Timing 7 set on channel 1 leaves the pair at 7 and 7.
    SetChannelTimings(ctx, v, v);
    return GC_ERR_SUCCESS;
  }
  return RefuseValue(
      "SAL_USB_ZV_GPE SAL_USB_ZV_GPESetDPParamValue can be updated only if proc channel "
      "selected\n");
}

// Unit 1: the muxer output and the pixel sequence and timings it needs.
[[nodiscard]] int32_t FpgaValueRules(SAL_Context* ctx, uint32_t v) {
  static constexpr const char* kOneValueNeeded =
      "SAL_USB_ZV_GPE SAL_USB_ZV_GPESetDPParamValue sensor pix seq should be one value\n";
  static constexpr const char* kOneValueRefused =
      "SAL_USB_ZV_GPE SAL_USB_ZV_GPESetDPParamValue sensor pix seq should not be one value\n";
  // The rule reads the pixel sequence already in the table, so a user has to set it before the
  // muxer. From sequence 5, muxer output 3 is refused; after setting sequence 6 it is accepted and
  // the timings become 7 and 8.
  const bool one_value = SAL_USB_ZV_GP_IsPixSeqOneValue(ctx);
  switch (v) {
    case SAL_USB_ZV_CHMUX_CHANNEL_1:
    // A single channel leaves the timings alone and is accepted with any pixel sequence. Whether a
    // mode then applies is decided by the leader bits in SingleChannelWithBit.
    case SAL_USB_ZV_CHMUX_CHANNEL_2:
      return GC_ERR_SUCCESS;
    case SAL_USB_ZV_CHMUX_CHANNEL_1_2:
      if (!one_value) return RefuseValue(kOneValueNeeded);
      SetChannelTimings(ctx, SAL_USB_ZV_CHTIM_LOW_GAIN, SAL_USB_ZV_CHTIM_LOW_GAIN);
      return GC_ERR_SUCCESS;
    case SAL_USB_ZV_CHMUX_MERGED:
      if (one_value) return RefuseValue(kOneValueRefused);
      SetChannelTimings(ctx, SAL_USB_ZV_CHTIM_HIGH_GAIN, SAL_USB_ZV_CHTIM_LOW_GAIN);
      return GC_ERR_SUCCESS;
    case SAL_USB_ZV_CHMUX_CMS:
      if (one_value) return RefuseValue(kOneValueRefused);
      SetChannelTimings(ctx, SAL_USB_ZV_CHTIM_LOW_GAIN, SAL_USB_ZV_CHTIM_LOW_GAIN);
      return GC_ERR_SUCCESS;
    default:
      LogWrongValue(v);
      return GC_ERR_INVALID_PARAMETER;
  }
}

// The mode of the data-path table: channel 1+2, merged, CMS, or none.
[[nodiscard]] int32_t ApplyTableMode(SAL_Context* ctx, bool* mode_taken) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetMode";
  // At most one branch runs, and the order matters for a single-channel muxer output, where the
  // merged test is asked before the CMS test. The first test needs pixel sequence 5 and the other
  // two need 6, so it cannot overlap them.
  if (SAL_USB_ZV_GPE_IsCMuxCH12Mode(ctx)) {
    return SAL_USB_ZV_GPE_ApplyMode(ctx, SAL_USB_ZV_GPE_SetCMuxCH12, 0, 0, kName, mode_taken);
  }
  if (SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx)) {
    return SAL_USB_ZV_GPE_ApplyMode(ctx, SAL_USB_ZV_GPE_SetCMuxMerged, 0, 1, kName, mode_taken);
  }
  if (SAL_USB_ZV_GPE_IsCMuxCMSMode(ctx)) {
    return SAL_USB_ZV_GPE_ApplyMode(ctx, SAL_USB_ZV_GPE_SetCMuxCMS, 1, 0, kName, mode_taken);
  }
  // Reached for example with pixel sequence 5 and muxer output 0. Reporting the mode as taken
  // together with success tells the caller's Settle that the table edit stands, so a user can pass
  // through such a state on the way to a complete mode.
  KV_LOG(KV_DL_WARNING, "SAL_USB_ZV_GPE_SetMode: mode was not selected\n");
  *mode_taken = true;  // nothing to carry to the camera
  return GC_ERR_SUCCESS;
}

// Any unit other than the sensor goes to the FPGA rules. That is sound because CheckSelection has
// already limited the unit to 0 or 1.
[[nodiscard]] int32_t GpeValueRules(SAL_Context* ctx, uint32_t unit, uint32_t proc, uint32_t v) {
  if (unit == SAL_USB_ZV_DP_UNIT_SENSOR) return SensorValueRules(ctx, proc, v);
  return FpgaValueRules(ctx, v);
}

}  // namespace

// ---------------------------------------------------------------------------
// Readout modes.

int32_t SAL_USB_ZV_GPE_RefreshBlackOffset(SAL_Context* ctx, const char* function,
                                         bool mark_valid) {
  // Fills dal->mcu_word_41 from one of two sources. If the status word has the ready bit, the
  // microcontroller supplies it, or it becomes 0 while the column correction is off. Otherwise it
  // is read from the T_OFFS unit register. A failed read returns early and leaves the stored
  // offset as it was.
  DAL_Context* dal = ctx->DAL_context;
  uint16_t status = 0;
  int32_t r = SAL_USB_ZV_GPE_Expect(USB_ZV_ReadMcuStatusWord(dal, &status), function);
  if (r != GC_ERR_SUCCESS) return r;
  if ((status & kMcuStatusBlackOffsetReady) != 0) {
    uint32_t column_on = 0;
    // Reads the cached leader; it fails only for a null argument, and neither is null here.
    (void)USB_ZV_GetColumnCorrection(dal, &column_on);
    // This branch leaves black_offset_invalid untouched even when mark_valid is true. After
    // SetModeReporting, which raises the flag first, it therefore stays raised while the column
    // correction is off.
    if (column_on == 0) {
      dal->mcu_word_41 = 0;
      return GC_ERR_SUCCESS;
    }
    uint16_t word = 0;
    r = SAL_USB_ZV_GPE_Expect(USB_ZV_ReadMcuWord(dal, kMcuWordBlackOffset, &word), function);
    if (r != GC_ERR_SUCCESS) return r;
    dal->mcu_word_41 = word;
    if (mark_valid) dal->black_offset_invalid = 0;
    return GC_ERR_SUCCESS;
  }
  CHF_Context* chf = ctx->CHF_context;
  // The three CDS calls depend on each other: unit access first, then the register selected by
  // name, then the read that returns the value of the selected register.
  r = SAL_USB_ZV_GPE_Expect(CDS_InitUnitAccess(chf), function);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_USB_ZV_GPE_Expect(CDS_SetDeviceUnitRegisterSelectorName(chf, "T_OFFS"), function);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t offset = 0;
  r = SAL_USB_ZV_GPE_Expect(CDS_GetDeviceUnitRegister(chf, &offset), function);
  if (r != GC_ERR_SUCCESS) return r;
  dal->mcu_word_41 = offset;
  if (mark_valid) dal->black_offset_invalid = 0;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_ApplyMode(SAL_Context* ctx, int32_t (*set)(SAL_Context*),
                                 uint32_t oversampling, uint32_t multi_slope,
                                 const char* function, bool* mode_taken) {
  // The snapshot must be taken before set runs, since set edits the same copy. A setter that
  // refuses the table's values before writing leaves it equal, and the mode is then reported as
  // not taken.
  const uint32_t readout = ReadoutBitsOf(Leader(ctx));
  int32_t r = SAL_USB_ZV_GPE_Expect(set(ctx), function);
  if (r != GC_ERR_SUCCESS) {
    // The copy holds what the camera took: readout bits that changed went
    // out before the step that failed, and the camera runs them.
    *mode_taken = ReadoutBitsOf(Leader(ctx)) != readout;
    return r;
  }
  *mode_taken = true;
  ctx->definition.ImageOversampling.value = oversampling;
  ctx->definition.MultiSlopeMode.value = multi_slope;
  // The mode setters have just replaced Gain.value, with 0 for merged or the mode gain for the
  // others, so the camera has to be given it again. If this fails the error is returned, but
  // mode_taken stays true because the readout bits are already in force.
  return SAL_USB_ZV_GPE_Expect(SAL_Kit_CallSlot(ctx->handlers.SetGain, ctx, ctx->definition.Gain.value),
                function);
}


// Needs pixel sequence 5 and muxer output 2. The three mode tests answer false for a null context,
// so they can be asked before any guard.
bool SAL_USB_ZV_GPE_IsCMuxCH12Mode(const SAL_Context* ctx) {
  return ctx != nullptr && SAL_USB_ZV_GP_IsPixSeqOneValue(ctx) &&
         SAL_USB_ZV_GP_GetChMux(ctx) == SAL_USB_ZV_CHMUX_CHANNEL_1_2;
}

bool SAL_USB_ZV_GPE_IsCMuxMergedMode(const SAL_Context* ctx) {
  return ctx != nullptr && SAL_USB_ZV_GP_IsPixSeqTwoValues(ctx) &&
         (SAL_USB_ZV_GP_GetChMux(ctx) == SAL_USB_ZV_CHMUX_MERGED ||
          SingleChannelWithBit(ctx, SAL_USB_ZV_GPE_MERGE_BYTE, SAL_USB_ZV_GPE_MERGE_BIT));
}

bool SAL_USB_ZV_GPE_IsCMuxCMSMode(const SAL_Context* ctx) {
  return ctx != nullptr && SAL_USB_ZV_GP_IsPixSeqTwoValues(ctx) &&
         (SAL_USB_ZV_GP_GetChMux(ctx) == SAL_USB_ZV_CHMUX_CMS ||
          SingleChannelWithBit(ctx, SAL_USB_ZV_GPE_CMS_BYTE, SAL_USB_ZV_GPE_CMS_BIT));
}

// Reads both correction switches from the copy, runs the mode change, then writes the switches
// back. The reads have to come first because the mode change rewrites the bytes they are read
// from.
int32_t SAL_USB_ZV_GPE_KeepingCorrections(SAL_Context* ctx, SAL_USB_ZV_GPE_ModeApply apply,
                                          const char* function, bool* mode_taken) {
  DAL_Context* dal = ctx->DAL_context;
  uint32_t column_on = 0;
  uint32_t row_on = 0;
  // Reads the cached leader; it fails only for a null argument, and neither is null here.
  (void)USB_ZV_GetColumnCorrection(dal, &column_on);
  (void)USB_ZV_GetRowCorrection(dal, &row_on);
  int32_t r = apply(ctx, mode_taken);
  if (r != GC_ERR_SUCCESS) return r;
  // The mode writes clear byte 16 bit 4 and may change byte 17: put the
  // corrections back as they were.
  r = SAL_USB_ZV_GPE_Expect(USB_ZV_SetColumnCorrection(dal, column_on), function);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_USB_ZV_GPE_Expect(USB_ZV_SetRowCorrection(dal, row_on), function);
}

int32_t SAL_USB_ZV_GPE_SetMode(SAL_Context* ctx) {
  bool mode_taken = false;
  return SAL_USB_ZV_GPE_SetModeReporting(ctx, &mode_taken);
}

int32_t SAL_USB_ZV_GPE_SetModeReporting(SAL_Context* ctx, bool* mode_taken) {
  // The steps run in a fixed order: the mode with its gain, the corrections, the black offset,
  // then the exposure. An error from a later step can come back with mode_taken true, so callers
  // must look at both results before deciding what to keep.
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetMode";
  *mode_taken = false;
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  // Sensor type 26 has its own mode logic and leaves here; none of the steps below run for it.
  if (DAL_IsUsbSensorType26Model(dal)) return SAL_USB_ZV150_GP_SetModeReporting(ctx, mode_taken);

  r = SAL_USB_ZV_GPE_KeepingCorrections(ctx, ApplyTableMode, kName, mode_taken);
  if (r != GC_ERR_SUCCESS) return r;

  // Raised before the refresh, so a failed or skipped refresh leaves the old offset marked as
  // invalid. It is skipped for sensor types 33 and 34 and when sensor_init_disabled is set.
  dal->black_offset_invalid = 1;
  if (ctx->sensor_init_disabled == 0 && !IsType33or34(ctx)) {
    r = SAL_USB_ZV_GPE_RefreshBlackOffset(ctx, kName, true);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The exposure and line period follow the new mode.
  return SAL_Kit_CallSlot(ctx->handlers.GetExposureTime, ctx, static_cast<float*>(nullptr));
}

int32_t SAL_USB_ZV_GPE_SetLL(SAL_Context* ctx, uint32_t cms, uint32_t merge,
                             uint32_t channel_select, uint32_t timing) {
  // The mask limits the byte 17 change to the channel select field, so the other bits of that byte
  // pass through as the copy holds them.
  return SAL_USB_ZV_GPE_WriteReadoutBits(
      ctx, {cms, merge, timing, SAL_USB_ZV_GPE_CHANNEL_SELECT_MASK,
            static_cast<uint8_t>(channel_select << SAL_USB_ZV_GPE_CHANNEL_SELECT_SHIFT)},
      "SAL_USB_ZV_GPE_SetLL");
}

int32_t SAL_USB_ZV_GPE_WriteReadoutBits(SAL_Context* ctx, const SAL_USB_ZV_GPE_ReadoutBits& bits,
                                        const char* function) {
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, function, true);
  if (r != GC_ERR_SUCCESS) return r;
  uint8_t* leader = Leader(ctx);
  // The edit object covers the changes to the copy until Taken is called, which happens only when
  // both writes have succeeded. Again separates the two steps: once the control block has gone
  // out, a failure of the second write concerns only byte 17.
  SAL_USB_ZV_LeaderEdit edit(ctx);
  SetBits(leader[SAL_USB_ZV_GPE_CMS_BYTE], SAL_USB_ZV_GPE_CMS_BIT, bits.cms ? 0xFF : 0);
  SetBits(leader[SAL_USB_ZV_GPE_MERGE_BYTE], SAL_USB_ZV_GPE_MERGE_BIT, bits.merge ? 0xFF : 0);
  SetBits(leader[SAL_USB_ZV_LEADER_FORMAT_BYTE], SAL_USB_ZV_GPE_TIMING_MASK,
          bits.timing << SAL_USB_ZV_GPE_TIMING_SHIFT);
  // The control block carries the CMS, merge and timing bits and goes out without the apply flag.
  // The second write, with the channel select byte, has the flag and so closes the pair; keep this
  // order.
  r = WriteLeader(ctx, SAL_USB_ZV_LEADER_CONTROL, SAL_USB_ZV_LEADER_CONTROL_LENGTH, kNoFlags,
                  function);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Again();
  SetBits(leader[SAL_USB_ZV_GPE_CHANNEL_SELECT_BYTE], bits.byte17_mask, bits.byte17_bits);
  r = WriteLeader(ctx, SAL_USB_ZV_GPE_LEADER_CORRECTION, SAL_USB_ZV_GPE_LEADER_CORRECTION_LENGTH,
                  SAL_USB_ZV_LEADER_APPLY, function);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  ctx->definition.MultiSlopeMode.value = bits.merge;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SetCMuxCH12(SAL_Context* ctx) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetCMuxCH12";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  // Checked before anything is written, so a refusal leaves the camera and the copy unchanged. The
  // merged and CMS setters make the opposite check in the same place.
  if (!SAL_USB_ZV_GP_IsPixSeqOneValue(ctx)) {
    return RefuseValue("SAL_USB_ZV_GPE SetCMuxCH2 wrong sensor settings \n");
  }
  r = SAL_USB_ZV_GPE_Expect(SAL_USB_ZV_GPE_SetLL(ctx, 0, 0, 0, 0), kName);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.Gain.min = 0.0f;
  d.ImageOversampling.value = 0;
  const bool type33or34 = IsType33or34(ctx);
  // The muxer rule for channel 1+2 sets both timings to 8, giving a maximum of 12.1, or 18.1 on
  // types 33 and 34. If the user then picks timing 7, both channels follow and the maximum becomes
  // 10.0 or 19.8.
  SetGainMaximum(ctx, type33or34 ? 18.1f : 12.1f, type33or34 ? 19.8f : 10.0f);
  d.Gain.value = SAL_USB_ZV_GPE_MODE_GAIN;
  // The format is refreshed from the camera: a failed read keeps the stored
  // Format, and the setting above is done either way.
  (void)SAL_USB_ZV_GPE_UpdatePixelFormat(ctx);
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SetCMuxMerged(SAL_Context* ctx) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetCMuxMerged";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  if (SAL_USB_ZV_GP_IsPixSeqOneValue(ctx)) {
    return RefuseValue("SAL_USB_ZV_GPE SetCMuxMerged wrong sensor settings \n");
  }
  // The timing code has a different source for each sensor: type 39 takes SensorTimingMode, types
  // 33 and 34 derive it from the channel pair, and others use 0. The pairs 8/8, 7/7 and 7/8 give
  // 0, 1 and 2, while any other pair is refused before a write.
  uint32_t timing = 0;
  if (IsType39(ctx)) {
    timing = ctx->definition.SensorTimingMode.value;
  } else if (IsType33or34(ctx)) {
    const uint32_t t1 = ChannelTiming(ctx, SAL_USB_ZV_DP_PROC_CHANNEL_1);
    const uint32_t t2 = ChannelTiming(ctx, SAL_USB_ZV_DP_PROC_CHANNEL_2);
    if (t1 == SAL_USB_ZV_CHTIM_LOW_GAIN && t2 == SAL_USB_ZV_CHTIM_LOW_GAIN) {
      timing = 0;
    } else if (t1 == SAL_USB_ZV_CHTIM_HIGH_GAIN && t2 == SAL_USB_ZV_CHTIM_HIGH_GAIN) {
      timing = 1;
    } else if (t1 == SAL_USB_ZV_CHTIM_HIGH_GAIN && t2 == SAL_USB_ZV_CHTIM_LOW_GAIN) {
      timing = 2;
    } else {
      return RefuseValue("SAL_USB_ZV_GPE_SetCMuxMerged not supported format\n");
    }
  }
  r = SAL_USB_ZV_GPE_Expect(SAL_USB_ZV_GPE_SetLL(ctx, 0, 1, ChannelSelectCode(ctx), timing), kName);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_USB_ZV_GPE_FinishMergedMode(ctx);
}

int32_t SAL_USB_ZV_GPE_SetCMuxCMS(SAL_Context* ctx) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetCMuxCMS";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  if (SAL_USB_ZV_GP_IsPixSeqOneValue(ctx)) {
    return RefuseValue("SAL_USB_ZV_GPE SetCMuxCMS wrong sensor settings \n");
  }
  const bool type33or34 = IsType33or34(ctx);
  // In CMS it is types 33 and 34 that take the timing from SensorTimingMode; other sensors use 0.
  // The value must therefore be in the definition before the mode is applied, as
  // SetSensorTimingMode does.
  const uint32_t timing = type33or34 ? ctx->definition.SensorTimingMode.value : 0;
  r = SAL_USB_ZV_GPE_Expect(SAL_USB_ZV_GPE_SetLL(ctx, 1, 0, ChannelSelectCode(ctx), timing), kName);
  if (r != GC_ERR_SUCCESS) return r;
  // For example, leaving merged through SetMultiSlopeMode(0) turns timings 7/8 into 7/7, so the
  // maximum here becomes 25.8. Mixed timings would keep the limit of the previous mode.
  SetGainMaximum(ctx, type33or34 ? 18.1f : 12.1f, type33or34 ? 19.8f : 25.8f);
  ctx->definition.Gain.value = SAL_USB_ZV_GPE_MODE_GAIN;
  // The format is refreshed from the camera: a failed read keeps the stored
  // Format, and the setting above is done either way.
  (void)SAL_USB_ZV_GPE_UpdatePixelFormat(ctx);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Data path.

int32_t SAL_USB_ZV_GPE_SetDPUnitSelector(SAL_Context* ctx, uint32_t unit) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetDPUnitSelector";
  SAL_USB_ZV_SpecContext* table = nullptr;
  int32_t r = BeginSetter(ctx, kName, &SAL_Handlers::IsDPUnitSelector_Settable, unit, &table);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSelection({unit, 0, 0}, kName);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // A new unit starts with processor 0 and parameter 0, in the definition and in the table, so the
  // two agree. The values stored for the unit are kept, and no mode is applied because a selector
  // alone changes no readout setting.
  d.DPProcSelector.value = 0;
  d.DPParamSelector.value = 0;
  d.DPUnitSelector.value = unit;
  table->proc_selector[unit] = 0;
  table->param_selector[unit][0] = 0;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_GetDPUnitSelector(SAL_Context* ctx, uint32_t* unit) {
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, "SAL_USB_ZV_GPE_GetDPUnitSelector", false, "value", unit);
  if (r != GC_ERR_SUCCESS) return r;
  *unit = ctx->definition.DPUnitSelector.value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SetDPProcSelector(SAL_Context* ctx, uint32_t proc) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetDPProcSelector";
  SAL_USB_ZV_SpecContext* table = nullptr;
  int32_t r = BeginSetter(ctx, kName, &SAL_Handlers::IsDPProcSelector_Settable, proc, &table);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t unit = ctx->definition.DPUnitSelector.value;
  r = CheckSelection({unit, proc, 0}, kName);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Choosing a processor resets its parameter to 0, so a value written straight afterwards cannot
  // land in a parameter picked earlier for another processor.
  d.DPParamSelector.value = 0;
  d.DPProcSelector.value = proc;
  table->proc_selector[unit] = proc;
  table->param_selector[unit][proc] = 0;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_GetDPProcSelector(SAL_Context* ctx, uint32_t* proc) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_GetDPProcSelector";
  SAL_USB_ZV_SpecContext* table = nullptr;
  int32_t r = TableOf(ctx, kName, &table, "value", proc);
  if (r != GC_ERR_SUCCESS) return r;
  // The answer is the table's entry for the current unit. Only the unit is used as an index here,
  // so the processor and parameter are checked as 0.
  const uint32_t unit = ctx->definition.DPUnitSelector.value;
  r = CheckSelection({unit, 0, 0}, kName);
  if (r != GC_ERR_SUCCESS) return r;
  *proc = table->proc_selector[unit];
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SetDPParamSelector(SAL_Context* ctx, uint32_t param) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetDPParamSelector";
  SAL_USB_ZV_SpecContext* table = nullptr;
  int32_t r = BeginSetter(ctx, kName, &SAL_Handlers::IsDPParamSelector_Settable, param, &table);
  if (r != GC_ERR_SUCCESS) return r;
  Selection s = CurrentSelection(ctx);
  s.param = param;
  r = CheckSelection(s, kName);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.DPParamSelector.value = param;
  table->param_selector[s.unit][s.proc] = param;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_GetDPParamSelector(SAL_Context* ctx, uint32_t* param) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_GetDPParamSelector";
  SAL_USB_ZV_SpecContext* table = nullptr;
  int32_t r = TableOf(ctx, kName, &table, "value", param);
  if (r != GC_ERR_SUCCESS) return r;
  Selection s = CurrentSelection(ctx);
  // The parameter is the output here, not an index, so it is zeroed for the check and a stored
  // parameter value cannot cause a refusal.
  s.param = 0;
  r = CheckSelection(s, kName);
  if (r != GC_ERR_SUCCESS) return r;
  *param = table->param_selector[s.unit][s.proc];
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SetDPParamValue(SAL_Context* ctx, float value) {
  return SAL_USB_ZV_GPE_SetDPParamValueByRules(ctx, value, "SAL_USB_ZV_GPE_SetDPParamValue",
                                               GpeValueRules);
}

int32_t SAL_USB_ZV_GPE_SetDPParamValueByRules(SAL_Context* ctx, float value, const char* function,
                                              SAL_USB_ZV_GPE_DPValueRules rules) {
  SAL_USB_ZV_SpecContext* table = nullptr;
  int32_t r = BeginSetter(ctx, function, &SAL_Handlers::IsDPParamValue_Settable, value, &table);
  if (r != GC_ERR_SUCCESS) return r;
  // Besides the value, the current parameter must also be settable. Both checks run before the
  // change object exists, so a refusal here has nothing to undo.
  r = SAL_Kit_CallSlot(ctx->handlers.IsDPParamSelector_Settable, ctx,
                       ctx->definition.DPParamSelector.value);
  if (r != GC_ERR_SUCCESS) return r;
  const Selection s = CurrentSelection(ctx);
  r = CheckSelection(s, function);
  if (r != GC_ERR_SUCCESS) return r;

  // The rules and the table work on the whole number: 6.7 is judged and stored as 6, and a
  // negative value as 0. DPParamValue in the definition keeps the float as it was given.
  const uint32_t v = Truncated(value);
  // Must be created before the rules run, since they may already rewrite the channel timings in
  // the table. It is given the table and the definition value, the two things this method changes.
  SAL_USB_ZV_GPE_TableChange change(table, &ctx->definition.DPParamValue.value);
  // With processor 0 or parameter 0 the value is stored without rules. The GPE mode tests do not
  // read those entries, so such a value cannot select a mode.
  if (s.proc != SAL_USB_ZV_DP_PROC_NONE && s.param != 0) {
    r = rules(ctx, s.unit, s.proc, v);
    if (r != GC_ERR_SUCCESS) return r;
  }
  ctx->definition.DPParamValue.value = value;
  SAL_USB_ZV_GP_SetDPValue(ctx, s.unit, s.proc, s.param, v);
  bool mode_taken = false;
  // The mode is derived from the table, so the new value has to be stored first. Settle then gets
  // the answer together with whether the camera took the mode, because an error alone does not
  // mean the old mode is still running.
  const int32_t answer = SAL_USB_ZV_GPE_SetModeReporting(ctx, &mode_taken);
  return change.Settle(answer, mode_taken);
}

int32_t SAL_USB_ZV_GPE_GetDPParamValue(SAL_Context* ctx, float* value) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_GetDPParamValue";
  SAL_USB_ZV_SpecContext* table = nullptr;
  int32_t r = TableOf(ctx, kName, &table, "value", value);
  if (r != GC_ERR_SUCCESS) return r;
  const Selection s = CurrentSelection(ctx);
  r = CheckSelection(s, kName);
  if (r != GC_ERR_SUCCESS) return r;
  *value = table->value[s.unit][s.proc][s.param];
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SetMultiSlopeMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetMultiSlopeMode";
  SAL_USB_ZV_SpecContext* table = nullptr;
  int32_t r = TableOf(ctx, kName, &table);
  if (r != GC_ERR_SUCCESS) return r;
  // Types 33 and 34 are refused before the table is touched. On the others, mode 1 selects merged
  // (timings 7 and 8, sequence 6, muxer 3) and mode 0 selects CMS (sequence 6, muxer 4).
  if (IsType33or34(ctx)) {
    KV_LOG(KV_DL_ERROR, "SAL_USB_ZV_GPE_SetMultiSlopeMode Value:%d \n", mode);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  SAL_USB_ZV_GPE_TableChange change(table, &ctx->definition.MultiSlopeMode.value);
  if (mode == 1) {
    SetChannelTimings(ctx, SAL_USB_ZV_CHTIM_HIGH_GAIN, SAL_USB_ZV_CHTIM_LOW_GAIN);
    SetPixSeqAndChMux(ctx, SAL_USB_ZV_PIXSEQ_TWO_VALUES, SAL_USB_ZV_CHMUX_MERGED);
  } else if (mode == 0) {
    // CMS needs one timing for both channels, and channel 1's is used: 7/8 from merged becomes
    // 7/7. If channel 1 holds neither 7 nor 8, as in a freshly zeroed table, the timings are left
    // alone.
    const uint32_t t1 = ChannelTiming(ctx, SAL_USB_ZV_DP_PROC_CHANNEL_1);
    if (t1 == SAL_USB_ZV_CHTIM_HIGH_GAIN || t1 == SAL_USB_ZV_CHTIM_LOW_GAIN) {
      SetChannelTimings(ctx, t1, t1);
    }
    SetPixSeqAndChMux(ctx, SAL_USB_ZV_PIXSEQ_TWO_VALUES, SAL_USB_ZV_CHMUX_CMS);
  } else {
    KV_LOG(KV_DL_ERROR, "SAL_USB_ZV_GPE_SetMultiSlopeMode Value:%d \n", mode);
    return GC_ERR_INVALID_PARAMETER;
  }
  bool mode_taken = false;
  r = SAL_USB_ZV_GPE_SetModeReporting(ctx, &mode_taken);
  r = change.Settle(r, mode_taken);
  if (r == GC_ERR_SUCCESS) ctx->definition.MultiSlopeMode.value = mode;
  return r;
}

int32_t SAL_USB_ZV_GPE_SetSensorTimingMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetSensorTimingMode";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kName, false);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_CallSlot(ctx->handlers.IsSensorTimingMode_Settable, ctx, mode);
  if (r != GC_ERR_SUCCESS) return r;
  // The timing mode changes the readout bits, so it is refused while images are being acquired.
  // This check comes before the value is stored.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GPE_SetSensorTimingMode ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  // Without a table the mode is not applied; the value is stored as before.
  SAL_USB_ZV_SpecContext* table = SAL_USB_ZV_GP_GetSpecContext(ctx);
  if (table == nullptr) {
    ctx->definition.SensorTimingMode.value = mode;
    return SAL_USB_ZV_GPE_SetMode(ctx);
  }
  SAL_USB_ZV_GPE_TableChange change(table, &ctx->definition.SensorTimingMode.value);
  // Stored before the mode is applied because SetCMuxMerged and SetCMuxCMS read the timing from
  // the definition, not from an argument.
  ctx->definition.SensorTimingMode.value = mode;
  bool mode_taken = false;
  const int32_t answer = SAL_USB_ZV_GPE_SetModeReporting(ctx, &mode_taken);
  return change.Settle(answer, mode_taken);
}

// ---------------------------------------------------------------------------
// Gain.

int32_t SAL_USB_ZV_GPE_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, "SAL_USB_ZV_GPE_SetGainSelector", false);
  if (r != GC_ERR_SUCCESS) return r;
  if (selector >= 2) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX_Common_SetGainSelector ERROR: unsupported gain selector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  ctx->definition.GainSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SetGain(SAL_Context* ctx, float gain_db) {
  return SAL_USB_ZV_GPE_WriteGain(ctx, gain_db, "SAL_USB_ZV_GPE_SetGain", HighGainOffset);
}

int32_t SAL_USB_ZV_GPE_GetGain(SAL_Context* ctx, float* gain_db) {
  return SAL_USB_ZV_GPE_ReadGain(ctx, gain_db, "SAL_USB_ZV_GPE_GetGain", HighGainOffset);
}

// Adds the mode's offset, converts to hundredths of a dB and sends the 16-bit field. With no
// offset, 2.5 dB becomes 250 and is sent as FA 00. A negative sum becomes 0. Gain.value is not
// updated here, so storing it is left to the caller.
int32_t SAL_USB_ZV_GPE_WriteGain(SAL_Context* ctx, float gain_db, const char* function,
                                 float (*offset_db)(const SAL_Context*)) {
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, function, true);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_CallSlot(ctx->handlers.IsGain_Settable, ctx, gain_db);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->definition.GainSelector.value >= 2) return GC_ERR_NOT_IMPLEMENTED;
  // The offset callback is asked at each write, so the same requested gain can give a different
  // field value after a mode or timing change. ReadGain must be given the same callback to return
  // what was requested.
  const uint32_t hundredths = Truncated((gain_db + offset_db(ctx)) * 100.0f);
  SAL_USB_ZV_LeaderEdit edit(ctx);
  Put16(Leader(ctx) + SAL_USB_ZV_GPE_LEADER_GAIN, hundredths & 0xFFFFu);
  r = WriteLeader(ctx, SAL_USB_ZV_GPE_LEADER_GAIN, 2, SAL_USB_ZV_LEADER_APPLY, function);
  if (r == GC_ERR_SUCCESS) edit.Taken();
  return r;
}

int32_t SAL_USB_ZV_GPE_ReadGain(SAL_Context* ctx, float* gain_db, const char* function,
                                float (*offset_db)(const SAL_Context*)) {
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, function, true, "value", gain_db);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->definition.GainSelector.value >= 2) {
    *gain_db = 0.0f;
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // Answers from the cached copy without asking the camera. A field of 250 gives 2.5 dB less the
  // offset, so steps finer than 0.01 dB are lost between a write and a read.
  const uint16_t hundredths = Read16(Leader(ctx) + SAL_USB_ZV_GPE_LEADER_GAIN);
  *gain_db = static_cast<float>(hundredths) / 100.0f - offset_db(ctx);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Pixel format and payload.

int32_t SAL_USB_ZV_GPE_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, "SAL_USB_ZV_GPE_IsPixelFormat_Settable", false);
  if (r != GC_ERR_SUCCESS) return r;
  // In channel 1+2 mode the format depends on subsampling. A product of 1 gives the packed 12
  // format; horizontal binning of 2 alone gives packed 16; vertical binning of 2, alone or with
  // horizontal, gives Mono16. Outside the three modes the check accepts any format and
  // SetPixelFormat does the refusing.
  uint32_t only = 0;  // 0: every format
  if (SAL_USB_ZV_GPE_IsCMuxCH12Mode(ctx)) {
    if (SAL_USB_ZV_GP_GetSubsamplingProduct(ctx) <= 1) {
      only = kPacked12;
    } else if (SAL_USB_ZV_GP_GetHorizontalSubsampling(ctx) > 1 &&
               SAL_USB_ZV_GP_GetVerticalSubsampling(ctx) == 1) {
      only = kPacked16;
    } else {
      only = kMono16;
    }
  } else if (SAL_USB_ZV_GPE_IsCMuxMergedMode(ctx) || SAL_USB_ZV_GPE_IsCMuxCMSMode(ctx)) {
    only = kMono16;
  }
  return only == 0 || format == only ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_USB_ZV_GPE_SetPixelFormat(SAL_Context* ctx, uint32_t format) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetPixelFormat";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_CallSlot(ctx->handlers.IsPixelFormat_Settable, ctx, format);
  if (r != GC_ERR_SUCCESS) return r;
  uint8_t* leader = Leader(ctx);
  SAL_USB_ZV_LeaderEdit edit(ctx);
  if (format == kPacked16 || format == kPacked12) {
    // Both packed formats clear the timing bits, while Mono16 leaves the byte as it is. An
    // unsupported format returns before the write, so neither the camera nor PixelFormat changes.
    SetBits(leader[SAL_USB_ZV_LEADER_FORMAT_BYTE], SAL_USB_ZV_GPE_TIMING_MASK, 0);
  } else if (format != kMono16) {
    KV_LOG(KV_DL_FATAL, "SAL_USB_ZV_GPE_SetPixelFormat ERROR: unsupported packed pixel format: %x\n",
           format);
    return GC_ERR_INVALID_VALUE;
  }
  r = WriteLeader(ctx, SAL_USB_ZV_LEADER_CONTROL, SAL_USB_ZV_LEADER_CONTROL_LENGTH,
                  SAL_USB_ZV_LEADER_APPLY, kName);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  ctx->definition.PixelFormat.value = format;  // the camera took the control word
  DAL_Context* dal = ctx->DAL_context;
  // The payload size, its range and the bandwidth depend on the new format and follow in that
  // order. SetBandwidth resends the present bandwidth and applies the exposure again. If one of
  // these steps fails the error is returned, but the new format stays stored.
  r = SAL_USB_ZV_GPE_Expect(USB_ZV_UpdatePayloadSize(dal), kName);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_USB_ZV_GPE_Expect(SAL_USB_ZV_GPE_UpdatePayloadSizeRange(ctx), kName);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_USB_ZV_GPE_Expect(SAL_USB_ZV_SetBandwidth(ctx, dal->mcu_bandwidth), kName);
}

int32_t SAL_USB_ZV_GPE_FinishMergedMode(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  // Minimum and maximum are both 0, so the merged mode has no adjustable gain. ApplyMode then
  // sends the 0 stored here.
  d.Gain.min = 0.0f;
  d.Gain.max = 0.0f;
  d.Gain.value = 0.0f;
  d.ImageOversampling.value = 0;
  // The format is refreshed from the camera: a failed read keeps the stored
  // Format, and the setting above is done either way.
  (void)SAL_USB_ZV_GPE_UpdatePixelFormat(ctx);
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_UpdatePixelFormat(SAL_Context* ctx) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_UpdatePixelFormat";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  // Reads the leader into the cached copy, replacing what it held. Edits to the copy that were not
  // yet sent would be lost, so callers finish their writes first.
  r = SAL_USB_ZV_GPE_Expect(USB_ZV_GP_ReadLDR(dal, dal->zv_leader_template), kName);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureEnum& format = ctx->definition.PixelFormat;
  // A code without an entry in the format list keeps the stored format, but the payload size and
  // range are still recalculated.
  format.value = FormatOfCode(Leader(ctx)[SAL_USB_ZV_LEADER_FORMAT_BYTE] & SAL_USB_ZV_GPE_FORMAT_MASK,
                              format.value);
  r = SAL_USB_ZV_GPE_Expect(USB_ZV_UpdatePayloadSize(dal), kName);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_USB_ZV_GPE_Expect(SAL_USB_ZV_GPE_UpdatePayloadSizeRange(ctx), kName);
}

// ---------------------------------------------------------------------------
// Corrections and offsets.

int32_t SAL_USB_ZV_GPE_SetRowCorrection(SAL_Context* ctx, uint32_t on) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetRowCorrection";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_USB_ZV_GPE_Expect(USB_ZV_SetRowCorrection(ctx->DAL_context, on), kName);
  // For other sensor types the switch is the whole job. On type 39 a failure in the later steps
  // returns an error with the correction already switched.
  if (r != GC_ERR_SUCCESS || !IsType39(ctx)) return r;
  // The absolute X offset follows the row correction: the full image moves.
  r = SAL_USB_ZV_GPE_Expect(SAL_USB_ZV_GPE_FullResolutionUpdateParameters(ctx), kName);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_USB_ZV_GPE_Expect(SAL_USB_ZV_GPE_UpdatePixelFormat(ctx), kName);
}

int32_t SAL_USB_ZV_GPE_SetColumnCorrection(SAL_Context* ctx, uint32_t on) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_SetColumnCorrection";
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_USB_ZV_GPE_Expect(USB_ZV_SetColumnCorrection(ctx->DAL_context, on), kName);
}

int32_t SAL_USB_ZV_GPE_GetAbsoluteOffsets(SAL_Context* ctx, int32_t* offset_x, int32_t* offset_y) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_GetAbsoluteOffsets";
  // The two guards differ so that a null output is reported under its own name. The second also
  // requires register access, which reading the row correction from the leader needs.
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kName, false, "offset_x", offset_x);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_USB_ZV_GPE_Guard(ctx, kName, true, "offset_y", offset_y);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t row_on = 0;
  // Reads the cached leader; it fails only for a null argument, and neither is null here.
  (void)USB_ZV_GetRowCorrection(ctx->DAL_context, &row_on);
  // The X shift applies only while the row correction is on and ImageArea is not 1; in the other
  // cases both offsets are 0.
  const bool masked_area = ctx->definition.ImageArea.value == 1;
  *offset_x = row_on != 0 && !masked_area ? SAL_USB_ZV_GPE_ROW_CORRECTION_OFFSET_X : 0;
  *offset_y = 0;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_FullResolutionUpdateParameters(SAL_Context* ctx) {
  static constexpr const char* kName = "SAL_USB_ZV_GPE_FullResolutionUpdateParameters";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kName, true);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  uint8_t* leader = Leader(ctx);
  // With the sensor initialisation disabled nothing is sent to the camera, and the dimensions
  // below come from the copy as it stands.
  if (dal->sensor_init_disabled == 0) {
    CHF_Context* chf = ctx->CHF_context;
    if (chf == nullptr) return SAL_Kit_ArgumentZero(kFile, "CHF_context", kName, kLine);
    // Both handlers are checked before either is called or a field is written, so a missing one
    // cannot leave only half of the offsets updated.
    if (chf->handlers.GetImageAbsoluteOffsetX == nullptr ||
        chf->handlers.GetImageAbsoluteOffsetY == nullptr) {
      return SAL_USB_ZV_GPE_Expect(GC_ERR_NOT_IMPLEMENTED, kName);
    }
    uint32_t x = 0;
    uint32_t y = 0;
    r = SAL_USB_ZV_GPE_Expect(chf->handlers.GetImageAbsoluteOffsetX(chf, &x), kName);
    if (r != GC_ERR_SUCCESS) return r;
    r = SAL_USB_ZV_GPE_Expect(chf->handlers.GetImageAbsoluteOffsetY(chf, &y), kName);
    if (r != GC_ERR_SUCCESS) return r;
    struct FieldWrite {
      uint32_t byte;
      uint32_t value;
      uint8_t flags;
    };
    // Only the last entry carries the apply flag, so the six fields form one change and OffsetY
    // must stay last. A new field belongs before it.
    const FieldWrite writes[] = {
        {SAL_USB_ZV_GPE_LEADER_ABSOLUTE_X, x, kNoFlags},
        {SAL_USB_ZV_GPE_LEADER_ABSOLUTE_Y, y, kNoFlags},
        {SAL_USB_ZV_LEADER_WIDTH, SAL_USB_ZV_GPE_FULL_SIZE_REQUEST, kNoFlags},
        {SAL_USB_ZV_LEADER_HEIGHT, SAL_USB_ZV_GPE_FULL_SIZE_REQUEST, kNoFlags},
        {SAL_USB_ZV_LEADER_OFFSET_X, 0, kNoFlags},
        {SAL_USB_ZV_LEADER_OFFSET_Y, 0, SAL_USB_ZV_LEADER_APPLY},
    };
    for (const FieldWrite& w : writes) {
      // Each field has its own edit, so if a write fails, the earlier fields are already marked as
      // taken and only the failed one is not.
      SAL_USB_ZV_LeaderEdit edit(ctx);
      Put16(leader + w.byte, w.value);
      r = WriteLeader(ctx, w.byte, SAL_USB_ZV_LEADER_FIELD_LENGTH, w.flags, kName);
      if (r != GC_ERR_SUCCESS) return r;
      edit.Taken();
    }
    // Width and height in the copy still hold the full-size request at this point. Reading the
    // leader back replaces them with the camera's own values, which the definition then takes.
    r = SAL_USB_ZV_GPE_Expect(USB_ZV_GP_ReadLDR(dal, leader), kName);
    if (r != GC_ERR_SUCCESS) return r;
  }
  SAL_CameraDefinition& d = ctx->definition;
  d.OffsetY.value = Read16(leader + SAL_USB_ZV_LEADER_OFFSET_Y);
  d.Height.value = Read16(leader + SAL_USB_ZV_LEADER_HEIGHT);
  // The full-image size just read also becomes the maximum. The maxima must be stored before the
  // last call, which updates the dimension ranges.
  d.HeightMax.value = d.Height.value;
  d.OffsetX.value = Read16(leader + SAL_USB_ZV_LEADER_OFFSET_X);
  d.Width.value = Read16(leader + SAL_USB_ZV_LEADER_WIDTH);
  d.WidthMax.value = d.Width.value;
  return SAL_USB_ZV_GPE_Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kName);
}
