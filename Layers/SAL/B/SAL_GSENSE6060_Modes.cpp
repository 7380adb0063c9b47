// The GSENSE6060 sensor file, second half: readout modes and channel
// multiplexing chosen through the DP selectors, gain and exposure with their
// line-based corrections, row and column correction and the image header's
// black level, the sensor information file, timing and low-power modes,
// Initialize and the file's fill. The failure forms name the sensor file as
// the geometry half does.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CHF/CHF_CalibDataStructure.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/FAL/FAL_Context.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "Layers/MAL/MAL_ZL377.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GSENSE6060_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "platform/kv_log.h"

namespace {

// Handed to the SAL_Kit failure helpers together with a function name and one of the constants
// below, so a report can be traced to one check.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GSENSE6060_Handlers"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineRecord = 905;
constexpr int kLineDPUnitCtx = 912;
constexpr int kLineDPProcCtx = 931;
constexpr int kLineDPParamCtx = 950;
constexpr int kLineDPSelectorSlot = 958;
constexpr int kLineDPGetCtx = 966;
constexpr int kLineDPGetOut = 967;
constexpr int kLineSubsampling = 990;
constexpr int kLineDPValueGuard = 1010;
constexpr int kLineDPValueCheck = 1013;
constexpr int kLineDPValueMode = 1071;
constexpr int kLineCMuxGuard = 1090;
constexpr int kLineCMuxWords = 1121;
constexpr int kLineCMuxFormat = 1130;
constexpr int kLineCMuxBlackLevel = 1134;
constexpr int kLineModeGuard = 1190;
constexpr int kLineModeStates = 1193;
constexpr int kLineModeSetter = 1200;
constexpr int kLineModeGain = 1203;
constexpr int kLineModeReapply = 1220;
constexpr int kLineBlackGuard = 1240;
constexpr int kLineBlackUnit = 1246;
constexpr int kLineBlackSlot = 1260;
constexpr int kLineCorrectionCtx = 1275;
constexpr int kLineCorrectionLeader = 1282;
constexpr int kLineCorrectionUnit = 1290;
constexpr int kLineCorrectionOut = 1296;
constexpr int kLineCorrectionBlack = 1305;
constexpr int kLineExposureCtx = 1330;
constexpr int kLineCheck16Leader = 1345;
constexpr int kLineCheck16Period = 1350;
constexpr int kLineGetExposureCtx = 1370;
constexpr int kLineGetExposureOut = 1371;
constexpr int kLineGetExposureLeader = 1376;
constexpr int kLineLinePeriodCtx = 1395;
constexpr int kLineLinePeriodOut = 1396;
constexpr int kLineLinePeriodLeader = 1403;
constexpr int kLineGainCtx = 1420;
constexpr int kLineGainSlot = 1422;
constexpr int kLineGetGainCtx = 1440;
constexpr int kLineGetGainOut = 1441;
constexpr int kLineGetGainLeader = 1445;
constexpr int kLineSensInfoCtx = 1460;
constexpr int kLineDeviceIdCtx = 1490;
constexpr int kLineDeviceIdText = 1491;
constexpr int kLineDeviceIdLength = 1492;
constexpr int kLineDeviceIdBuffer = 1499;
constexpr int kLineDeviceResetCtx = 1515;
constexpr int kLineDeviceReset = 1518;
constexpr int kLineSettableCtx = 1525;
constexpr int kLineSetterSlot = 1540;
constexpr int kLineSetterMode = 1545;
constexpr int kLineLowPowerGuard = 1560;
constexpr int kLineLowPowerLeader = 1575;
constexpr int kLineInitGuard = 1600;
// Shared by the checked steps that Initialize and its helpers take after the guard, so this value
// alone does not tell which step failed.
constexpr int kLineInitStep = 1640;

// DP tree positions.
constexpr uint32_t kReadoutUnit = 0, kReadoutProc = 2, kReadoutParam = 4;
// The unit 1 entry that holds the CMux variant (2 CH12, 3 merged, 4 CMS). ApplyMode picks its
// setter from that choice.
constexpr uint32_t kCMuxUnit = 1, kCMuxProc = 1, kCMuxParam = 1;
// The two channel codes lie in unit 0 at param 5, one under proc 3 and one under proc 4.
// IsDPParamSelector_Settable and ApplyDPRules hard-code or reuse the same positions, so they must
// change together.
constexpr uint32_t kChannelUnit = 0, kChannelParam = 5;
constexpr uint32_t kChannelProcA = 3, kChannelProcB = 4;
// Equals the highest value ApplyDPRules accepts, the four-channel readout 11. InitializeReadout
// puts it into the range of DPParamValue.
constexpr float kDPValueMax = 11.0f;

// Row correction is bit 9 of "FFC_CTR", column correction bit 0.
constexpr uint32_t kRowCorrectionBit = 1u << 9;
// Both corrections share one register word, which is why SetCorrection reads the word and changes
// a single bit before writing it back.
constexpr uint32_t kColumnCorrectionBit = 1u << 0;
constexpr const char* kCorrectionField = "FFC_CTR";
constexpr const char* kBlackLevelField = "FFC_OB";

// Gain maxima by channel codes (both high, both low, both low at 12 bits
// with the unit's flag set).
constexpr float kGainMaxHigh = 10.5f;
// With the 10.6 that SetGain adds for the low/low pair, this maximum reaches the camera as 21.4 +
// 10.6 = 32.0, written as 3200 hundredths.
constexpr float kGainMaxLow = 21.4f;
// Taken instead of 21.4 when the bit depth is 12 and high_low_gain_calibration is non-zero; with
// the offset it amounts to 23.0 at the camera.
constexpr float kGainMaxLowCalibrated = 12.4f;

constexpr uint32_t kBinningVerticalMax = 4;
constexpr uint32_t kDecimationVerticalMax = 4;

// The exposure that lands on exactly 16 lines is moved to 17.5 line periods.
constexpr uint32_t kCriticalLines = 16;
// The count expected back from the camera after the rewrite: 17.5 periods cover 17 whole lines.
// Another answer only leads to a warning.
constexpr uint32_t kRewrittenLines = 17;
// The half line keeps the new exposure clear of both neighbouring line counts. It also matches
// GetExposureTime, which takes n counted lines as n + 0.5 periods.
constexpr double kRewrittenLinePeriods = 17.5;

// The ID buffer is the file's size and this many zeroed bytes.
constexpr uint32_t kIdBufferSlack = 16;

// The mode values are 0 and 2, with no meaning for 1, so a caller must not pass them as a plain
// on/off flag. The leader value is the opposite way round: mode 0 writes 1.
constexpr uint32_t kLowPowerOn = 0;   // SensorLowPowerMode value: leader 25 := 1
constexpr uint32_t kLowPowerOff = 2;  // SensorLowPowerMode value: leader 25 := 0

// Adds the file's failure form to a call's code. The caller still has to test the returned code
// and leave; nothing here stops the sequence.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// Also covers the null context, so it has to come before the first access through ctx. Functions
// that go on to use the family record call GuardRecord after it.
[[nodiscard]] int32_t GuardRegisters(SAL_Context* ctx, const char* function, int line) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function, .line_ctx = line, .needs_registers = true});
}

// The getters' counterpart of GuardRegisters: the output pointer is checked as well, so the caller
// may write through it once this succeeds.
[[nodiscard]] int32_t GuardOutput(SAL_Context* ctx, const void* out, const char* function, int line_ctx,
                    int line_out) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function,
                        .line_ctx = line_ctx,
                        .output_name = "value",
                        .output = out,
                        .line_output = line_out,
                        .needs_registers = true});
}

// The value type is deduced, so literals must be written to suit the slot: 1u for the integer
// factors and 1.0f for the fractional ones.
template <typename Slot, typename Value>
[[nodiscard]] int32_t Call(Slot slot, SAL_Context* ctx, Value value, const char* function, int line) {
  return Expect(SAL_Kit_CallSlot(slot, ctx, value), function, line);
}

[[nodiscard]] int32_t SetLeader(SAL_Context* ctx, uint32_t index, uint32_t value, const char* function,
                  int line) {
  return Expect(SAL_ZLS_SetLeaderRegister(ctx, index, value), function, line);
}

[[nodiscard]] int32_t GetLeader(SAL_Context* ctx, uint32_t index, uint32_t* value, const char* function,
                  int line) {
  return Expect(SAL_ZLS_GetLeaderRegister(ctx, index, value), function, line);
}

// Converting a double outside the uint32_t range is undefined in C++, so the ends are cut off
// first. The negated comparison also sends NaN to 0. Examples: 5.9 gives 5, -3.0 gives 0, 1e12
// gives 0xFFFFFFFF.
[[nodiscard]] uint32_t Truncate(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

// ---- the family record ----

[[nodiscard]] bool HasRecord(const SAL_Context* ctx) {
  const SAL_SpecContext& spec = ctx->spec_contexts.spec_context2;
  // The size is compared because Record casts the raw block to SAL_ZLS_SpecContext. Should that
  // structure grow beyond the 288 bytes Initialize allocates, this answers false and the functions
  // behind GuardRecord refuse to work.
  return spec.ptr != nullptr && spec.size >= sizeof(SAL_ZLS_SpecContext);
}

// Casts without a check. Call it only after GuardRecord or HasRecord has succeeded, or after
// AllocateRecord as Initialize does.
SAL_ZLS_SpecContext& Record(SAL_Context* ctx) {
  return *static_cast<SAL_ZLS_SpecContext*>(ctx->spec_contexts.spec_context2.ptr);
}

// -1009 with the "is zero" form when Initialize has not allocated the record.
[[nodiscard]] int32_t GuardRecord(SAL_Context* ctx, const char* function) {
  if (HasRecord(ctx)) return GC_ERR_SUCCESS;
  return SAL_Kit_ArgumentZero(kFile, "spec_context2", function, kLineRecord);
}

// These three answer false while no record exists, so the gain, exposure and black level code can
// ask for the mode without guarding the record itself.
[[nodiscard]] bool InCh12(const SAL_Context* ctx) { return HasRecord(ctx) && SAL_ZLS_IsCMuxCH12(ctx); }
[[nodiscard]] bool InMerged(const SAL_Context* ctx) { return HasRecord(ctx) && SAL_ZLS_IsCMuxMerged(ctx); }
[[nodiscard]] bool InCms(const SAL_Context* ctx) { return HasRecord(ctx) && SAL_ZLS_IsCMuxCMS(ctx); }

// No record check here, unlike the three above: BothChannels tests HasRecord first, and
// SetCMuxMerged has passed GuardCMux before it reads the codes.
[[nodiscard]] uint32_t ChannelA(const SAL_Context* ctx) { return SAL_ZLS_GetChannelCode(ctx, kChannelProcA); }
[[nodiscard]] uint32_t ChannelB(const SAL_Context* ctx) { return SAL_ZLS_GetChannelCode(ctx, kChannelProcB); }

[[nodiscard]] bool BothChannels(const SAL_Context* ctx, uint32_t code) {
  return HasRecord(ctx) && ChannelA(ctx) == code && ChannelB(ctx) == code;
}

// Stores the pair for later use: SetCMuxMerged derives its mode words from these codes, and
// SetGainMaxByChannels the gain maximum.
void SetChannels(SAL_Context* ctx, uint32_t a, uint32_t b) {
  SAL_ZLS_SetDPValue(ctx, kChannelUnit, kChannelProcA, kChannelParam, a);
  SAL_ZLS_SetDPValue(ctx, kChannelUnit, kChannelProcB, kChannelParam, b);
}

// Outside merged mode the low/low channel pair reads the gain with an offset.
[[nodiscard]] bool GainOffsetApplies(const SAL_Context* ctx) {
  // SetGain adds the offset and GetGain subtracts it under this one condition. If the two tested
  // different conditions, a gain read back would be off by 10.6 from the gain set.
  return !InMerged(ctx) && BothChannels(ctx, SAL_GSENSE6060_CHANNEL_LOW);
}

// The selectors in force: the cached unit, its stored proc and that proc's
// stored param. Units, procs and params past the record answer false.
struct DPPosition {
  uint32_t unit, proc, param;
};

[[nodiscard]] bool CurrentPosition(SAL_Context* ctx, DPPosition* at) {
  // Only the unit comes from the definition. Proc and param come from the record, which remembers
  // a position for each unit.
  const uint32_t unit = ctx->definition.DPUnitSelector.value;
  if (unit >= SAL_ZLS_DP_UNITS) return false;
  const SAL_ZLS_SpecContext& record = Record(ctx);
  const uint32_t proc = record.proc_selector[unit];
  if (proc >= SAL_ZLS_DP_PROCS) return false;
  *at = {unit, proc, record.param_selector[unit][proc]};
  // The position is filled in before the param is checked, so on false it may hold an index past
  // the arrays and must not be used.
  return at->param < SAL_ZLS_DP_PARAMS;
}

// A unit or proc beyond the record is skipped without an error, because the definition may hold
// units the record has no room for. The param is stored unchecked; CurrentPosition tests it before
// it serves as an index.
void StoreSelectors(SAL_Context* ctx, uint32_t unit, uint32_t proc, uint32_t param) {
  if (unit >= SAL_ZLS_DP_UNITS || proc >= SAL_ZLS_DP_PROCS) return;
  SAL_ZLS_SpecContext& record = Record(ctx);
  record.proc_selector[unit] = proc;
  record.param_selector[unit][proc] = param;
}

[[nodiscard]] int32_t RefuseDPValue(uint32_t value) {
  KV_LOG(KV_DL_FATAL, "SAL_GSENSE6060_SetDPParamValue wrong value %d \n",
         static_cast<int>(value));
  return GC_ERR_INVALID_PARAMETER;
}

// ---- mode helpers ----

void SetGainMaxByChannels(SAL_Context* ctx) {
  // A mixed pair such as 7/8 matches neither branch and leaves the maximum as it was.
  // SetCMuxMerged, where that pair is normal, does not call this and sets the gain range to 0
  // itself.
  SAL_CameraDefinition& d = ctx->definition;
  if (BothChannels(ctx, SAL_GSENSE6060_CHANNEL_HIGH)) {
    d.Gain.max = kGainMaxHigh;
  } else if (BothChannels(ctx, SAL_GSENSE6060_CHANNEL_LOW)) {
    d.Gain.max = d.SensorBitDepth.value == 12 && ctx->high_low_gain_calibration != 0
                     ? kGainMaxLowCalibrated
                     : kGainMaxLow;
  }
}

// CH12 mode forbids vertical decimation whatever the feature bits say. In the other modes the
// maximum is 4 unless feature bit 19 is set, which makes it 1.
void SetBinningLimits(SAL_Context* ctx, bool ch12) {
  SAL_CameraDefinition& d = ctx->definition;
  d.BinningVertical.min = 1;
  d.BinningVertical.max = kBinningVerticalMax;
  d.DecimationVertical.min = 1;
  const bool no_decimation =
      ch12 || (ctx->fpga_features & SAL_GSENSE6060_FEATURE_DECIMATION_OFF) != 0;
  d.DecimationVertical.max = no_decimation ? 1u : kDecimationVerticalMax;
}

struct ModeWords {
  // As the setters use them, a is 1 only for CMS and b is 1 only for merged, with both 0 for CH12;
  // c selects the variant by readout mode, bit depth, channel pair or timing mode.
  uint32_t a, b, c;
};

[[nodiscard]] int32_t WriteModeWords(SAL_Context* ctx, const ModeWords& w, const char* function) {
  return Expect(SAL_ZLS_SetMode(ctx, w.a, w.b, w.c), function, kLineCMuxWords);
}

[[nodiscard]] int32_t RefuseMode(const char* message) {
  KV_LOG(KV_DL_FATAL, "%s", message);
  return GC_ERR_INVALID_PARAMETER;
}

// What every CMux setter ends with: the pixel format (forced), the binning
// limits of the mode and the black level.
[[nodiscard]] int32_t FinishCMux(SAL_Context* ctx, uint32_t format, bool ch12, bool black_level_on,
                   const char* function) {
  // Forced, because an unforced call accepts only the format already in force, and a mode change
  // that needs another format would end with -10003.
  int32_t r = Expect(SAL_GSENSE6060_SetPixelFormatL(ctx, format, true), function, kLineCMuxFormat);
  if (r != GC_ERR_SUCCESS) return r;
  SetBinningLimits(ctx, ch12);
  return Expect(SAL_GSENSE6060_UpdateBlackLevel(ctx, black_level_on), function,
                kLineCMuxBlackLevel);
}

// The register guard goes first since it also catches a null context, which GuardRecord would
// dereference.
[[nodiscard]] int32_t GuardCMux(SAL_Context* ctx, const char* function) {
  const int32_t r = GuardRegisters(ctx, function, kLineCMuxGuard);
  if (r != GC_ERR_SUCCESS) return r;
  return GuardRecord(ctx, function);
}

// ---- correction helpers ----

enum class Correction { kRow, kColumn };

// Reads "FFC_CTR" of the page in force (synchronised first).
[[nodiscard]] int32_t ReadCorrectionField(SAL_Context* ctx, uint32_t* value, const char* function) {
  CHF_Context* chf = ctx->CHF_context;
  int32_t r = Expect(CDS_CheckPageSync(chf), function, kLineCorrectionUnit);
  if (r != GC_ERR_SUCCESS) return r;
  // The selection stays on this field afterwards. SetCorrection depends on that: it writes the
  // changed word back without selecting the field again.
  r = Expect(CDS_SetDeviceUnitRegisterSelectorName(chf, kCorrectionField), function,
             kLineCorrectionUnit);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(CDS_GetDeviceUnitRegister(chf, value), function, kLineCorrectionUnit);
}

// Decides between the two ways to reach the corrections, leaders 15 and 16 or the "FFC_CTR" word.
// The flag must be known before the first correction call, so Initialize reads the features early.
[[nodiscard]] bool ByLeaders(const SAL_Context* ctx) {
  return (ctx->fpga_features & SAL_GSENSE6060_FEATURE_LEADER_CORRECTIONS) != 0;
}

// The camera is written first and the cached flag follows only on success. The column flag matters
// beyond this function: the CH12 and CMS setters pass it on to choose the header's black level.
[[nodiscard]] int32_t SetCorrection(SAL_Context* ctx, Correction which, uint32_t on, const char* function) {
  const int32_t guard = GuardRegisters(ctx, function, kLineCorrectionCtx);
  if (guard != GC_ERR_SUCCESS) return guard;
  // Without sensor initialisation neither the camera nor the cached flags are touched, yet the
  // caller gets success.
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  const bool row = which == Correction::kRow;
  const bool enable = on != 0;
  int32_t r = GC_ERR_SUCCESS;
  if (ByLeaders(ctx)) {
    // Leader 16 is inverted: 1 switches the column correction off.
    r = row ? SetLeader(ctx, SAL_GSENSE6060_LEADER_ROW_CORRECTION, enable ? 1 : 0, function,
                        kLineCorrectionLeader)
            : SetLeader(ctx, SAL_GSENSE6060_LEADER_COLUMN_CORRECTION, enable ? 0 : 1, function,
                        kLineCorrectionLeader);
  } else {
    uint32_t field = 0;
    r = ReadCorrectionField(ctx, &field, function);
    if (r != GC_ERR_SUCCESS) return r;
    const uint32_t bit = row ? kRowCorrectionBit : kColumnCorrectionBit;
    // Other bits of the word stay as read. With 0x201 in the register, switching the row
    // correction off writes 0x001 and leaves the column correction on.
    field = enable ? (field | bit) : (field & ~bit);
    r = Expect(CDS_SetDeviceUnitRegister(ctx->CHF_context, field), function, kLineCorrectionUnit);
  }
  if (r != GC_ERR_SUCCESS) return r;
  if (row) {
    ctx->row_correction_enabled = enable ? 1 : 0;
    return GC_ERR_SUCCESS;
  }
  ctx->column_correction_enabled = enable ? 1 : 0;
  // The header's black level depends on the column correction, so it is rewritten at each change:
  // switching off writes an offset of 0. The row correction has no such effect and has already
  // returned.
  return Expect(SAL_GSENSE6060_UpdateBlackLevel(ctx, enable), function, kLineCorrectionBlack);
}

[[nodiscard]] int32_t GetCorrection(SAL_Context* ctx, Correction which, uint32_t* on, const char* function) {
  const int32_t guard = SAL_Kit_Guard(kFile, ctx,
                                      {.function = function,
                                       .line_ctx = kLineCorrectionCtx,
                                       .output_name = "value",
                                       .output = on,
                                       .line_output = kLineCorrectionOut,
                                       .needs_registers = true});
  if (guard != GC_ERR_SUCCESS) return guard;
  // The output is left as the caller set it, so callers should start from a defined value, as
  // ApplyMode does with 0.
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  const bool row = which == Correction::kRow;
  uint32_t value = 0;
  if (ByLeaders(ctx)) {
    // The row leader is answered as read. The column leader is inverted and only its lowest bit
    // counts: a leader value of 1 answers 0, a value of 0 answers 1.
    const int32_t r = GetLeader(
        ctx, row ? SAL_GSENSE6060_LEADER_ROW_CORRECTION : SAL_GSENSE6060_LEADER_COLUMN_CORRECTION,
        &value, function, kLineCorrectionLeader);
    if (r != GC_ERR_SUCCESS) return r;
    *on = row ? value : ((value & 1u) != 0 ? 0u : 1u);
    return GC_ERR_SUCCESS;
  }
  const int32_t r = ReadCorrectionField(ctx, &value, function);
  if (r != GC_ERR_SUCCESS) return r;
  *on = (value & (row ? kRowCorrectionBit : kColumnCorrectionBit)) != 0 ? 1u : 0u;
  return GC_ERR_SUCCESS;
}

// The 16-line check as a step of the live exposure change.
[[nodiscard]] int32_t CheckLinesStep(SAL_Context* ctx) { return SAL_GSENSE6060_Check16LinesExp(ctx); }

// A setter's settable check through its slot, then the cache and the mode
// application.
template <typename Feature>
[[nodiscard]] int32_t SetAndApply(SAL_Context* ctx, uint32_t value, SAL_IsSettableU32Fn check,
                    Feature SAL_CameraDefinition::*feature, const char* refusal_while_acquiring,
                    const char* function) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, kLineSettableCtx);
  int32_t r = Call(check, ctx, value, function, kLineSetterSlot);
  if (r != GC_ERR_SUCCESS) return r;
  // Only callers that pass a message are refused during acquisition. The timing mode does so; the
  // bit depth passes null and skips this test.
  if (refusal_while_acquiring != nullptr && ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "%s", refusal_while_acquiring);
    return GC_ERR_ACCESS_DENIED;
  }
  (ctx->definition.*feature).value = value;
  // Runs after the cache is updated because the CMux setters read bit depth and timing mode from
  // the definition, not from an argument.
  return Expect(SAL_GSENSE6060_ApplyMode(ctx), function, kLineSetterMode);
}

}  // namespace

// ---- DP selectors ----

int32_t SAL_GSENSE6060_IsDPProcSelector_Settable(SAL_Context* ctx, uint32_t proc) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_GSENSE6060_IsDPProcSelector_Settable", kLineDPProcCtx);
  }
  // Unit 0 has procs 0, 2, 3 and 4, with 1 left out; unit 1 has procs 0 and 1. For other units any
  // proc is accepted here.
  switch (ctx->definition.DPUnitSelector.value) {
    case 0:
      return proc == 0 || proc == 2 || proc == 3 || proc == 4 ? GC_ERR_SUCCESS
                                                              : KVGC_ERR_PARAM_NOT_SETTABLE;
    case 1:
      return proc <= 1 ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    default:
      return GC_ERR_SUCCESS;
  }
}

int32_t SAL_GSENSE6060_IsDPParamSelector_Settable(SAL_Context* ctx, uint32_t param) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_GSENSE6060_IsDPParamSelector_Settable", kLineDPParamCtx);
  }
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t proc = d.DPProcSelector.value;
  // The proc is checked again because the answer depends on the unit and proc held in the
  // definition. The selectors therefore have to be set in the order unit, proc, param.
  const int32_t r = SAL_GSENSE6060_IsDPProcSelector_Settable(ctx, proc);
  if (r != GC_ERR_SUCCESS) return r;
  switch (d.DPUnitSelector.value) {
    case 0:
      // Param 4 of proc 2 is the entry InitializeReadout fills with the readout mode.
      if (proc == 2 && (param == 0 || param == 4)) return GC_ERR_SUCCESS;
      // The channel procs have a single valid param. Proc 0 of unit 0 has none, so it falls
      // through to the refusal below.
      if ((proc == 3 || proc == 4) && param == 5) return GC_ERR_SUCCESS;
      return KVGC_ERR_PARAM_NOT_SETTABLE;
    case 1:
      // The refusal code differs from unit 0: invalid parameter here, not settable there.
      return param <= 1 ? GC_ERR_SUCCESS : GC_ERR_INVALID_PARAMETER;
    default:
      return GC_ERR_SUCCESS;
  }
}

int32_t SAL_GSENSE6060_SetDPUnitSelector(SAL_Context* ctx, uint32_t unit) {
  static const char* const kFn = "SAL_GSENSE6060_SetDPUnitSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDPUnitCtx);
  int32_t r = Call(ctx->handlers.IsDPUnitSelector_Settable, ctx, unit, kFn, kLineDPSelectorSlot);
  if (r != GC_ERR_SUCCESS) return r;
  r = GuardRecord(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Choosing unit 0 or 1 restarts at proc 0, param 0, and the store below overwrites the position
  // remembered for that unit. Higher units take over the proc and param in force.
  if (unit <= 1) {
    d.DPProcSelector.value = 0;
    d.DPParamSelector.value = 0;
  }
  d.DPUnitSelector.value = unit;
  StoreSelectors(ctx, unit, d.DPProcSelector.value, d.DPParamSelector.value);
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE6060_SetDPProcSelector(SAL_Context* ctx, uint32_t proc) {
  static const char* const kFn = "SAL_GSENSE6060_SetDPProcSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDPProcCtx);
  int32_t r = Expect(SAL_GSENSE6060_IsDPProcSelector_Settable(ctx, proc), kFn, kLineDPSelectorSlot);
  if (r != GC_ERR_SUCCESS) return r;
  r = GuardRecord(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // A new proc restarts at param 0. For procs 3 and 4 of unit 0 that param is not settable, so
  // SetDPParamValue refuses until param 5 has been selected.
  if (d.DPUnitSelector.value <= 1) d.DPParamSelector.value = 0;
  d.DPProcSelector.value = proc;
  StoreSelectors(ctx, d.DPUnitSelector.value, proc, d.DPParamSelector.value);
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE6060_SetDPParamSelector(SAL_Context* ctx, uint32_t param) {
  static const char* const kFn = "SAL_GSENSE6060_SetDPParamSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDPParamCtx);
  int32_t r =
      Expect(SAL_GSENSE6060_IsDPParamSelector_Settable(ctx, param), kFn, kLineDPSelectorSlot);
  if (r != GC_ERR_SUCCESS) return r;
  r = GuardRecord(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.DPParamSelector.value = param;
  // Keeps the record in step with the definition. The getters and SetDPParamValue take the param
  // from the record, so an update of the definition alone would not reach them.
  StoreSelectors(ctx, d.DPUnitSelector.value, d.DPProcSelector.value, param);
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE6060_GetDPUnitSelector(SAL_Context* ctx, uint32_t* unit) {
  return SAL_Kit_Answer(kFile, ctx, unit,
                        {"SAL_GSENSE6060_GetDPUnitSelector", kLineDPGetCtx, kLineDPGetOut},
                        [](const SAL_Context& c) { return c.definition.DPUnitSelector.value; });
}

int32_t SAL_GSENSE6060_GetDPProcSelector(SAL_Context* ctx, uint32_t* proc) {
  static const char* const kFn = "SAL_GSENSE6060_GetDPProcSelector";
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, proc, {kFn, kLineDPGetCtx, kLineDPGetOut});
  if (r == GC_ERR_SUCCESS) r = GuardRecord(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t unit = ctx->definition.DPUnitSelector.value;
  // The unit indexes an array of the record, so one beyond its end is answered as an invalid
  // parameter.
  if (unit >= SAL_ZLS_DP_UNITS) return GC_ERR_INVALID_PARAMETER;
  *proc = Record(ctx).proc_selector[unit];
  return GC_ERR_SUCCESS;
}

namespace {

// The guard of a getter at the selectors in force.
[[nodiscard]] int32_t GuardPosition(SAL_Context* ctx, const void* out, const char* function, DPPosition* at) {
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, out, {function, kLineDPGetCtx, kLineDPGetOut});
  if (r == GC_ERR_SUCCESS) r = GuardRecord(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  return CurrentPosition(ctx, at) ? GC_ERR_SUCCESS : GC_ERR_INVALID_PARAMETER;
}

}  // namespace

int32_t SAL_GSENSE6060_GetDPParamSelector(SAL_Context* ctx, uint32_t* param) {
  DPPosition at{};
  const int32_t r = GuardPosition(ctx, param, "SAL_GSENSE6060_GetDPParamSelector", &at);
  if (r != GC_ERR_SUCCESS) return r;
  *param = at.param;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE6060_GetDPParamValue(SAL_Context* ctx, float* value) {
  DPPosition at{};
  const int32_t r = GuardPosition(ctx, value, "SAL_GSENSE6060_GetDPParamValue", &at);
  if (r != GC_ERR_SUCCESS) return r;
  *value = Record(ctx).param_value[at.unit][at.proc][at.param];
  return GC_ERR_SUCCESS;
}

// ---- DP value ----

namespace {

// Binning and decimation go back to 1 before a readout mode changes; a
// selector that cannot be set skips its step.
[[nodiscard]] int32_t ResetSubsampling(SAL_Context* ctx, const char* function) {
  SAL_CameraDefinition& d = ctx->definition;
  SAL_Handlers& h = ctx->handlers;
  // Selector 1 is handled first and 0 last, so 0 is the one left selected when the camera has
  // both.
  for (const uint32_t selector : {1u, 0u}) {
    // Calls the slot without Expect, because a refused selector is a normal case here and should
    // not be reported as a failure.
    if (SAL_Kit_CallSlot(h.SetBinningSelector, ctx, selector) != GC_ERR_SUCCESS) continue;
    int32_t r = GC_ERR_SUCCESS;
    if (d.BinningHorizontal.value >= 2) {
      r = Call(h.SetBinningHorizontal, ctx, 1u, function, kLineSubsampling);
    }
    // The fractional factor is reset in the selector 0 pass only, and before the integer vertical
    // factor.
    if (r == GC_ERR_SUCCESS && selector == 0 && d.BinningVerticalFloat.value > 1.0f) {
      r = Call(h.SetBinningVerticalFloat, ctx, 1.0f, function, kLineSubsampling);
    }
    if (r == GC_ERR_SUCCESS && d.BinningVertical.value >= 2) {
      r = Call(h.SetBinningVertical, ctx, 1u, function, kLineSubsampling);
    }
    // A factor that cannot be taken back stops the mode change. SetDPParamValue has not altered
    // the record yet at this point, so there is nothing to restore.
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Same pattern as for binning. The decimation selector is separate, so it has to be walked on
  // its own.
  for (const uint32_t selector : {1u, 0u}) {
    if (SAL_Kit_CallSlot(h.SetDecimationSelector, ctx, selector) != GC_ERR_SUCCESS) continue;
    int32_t r = GC_ERR_SUCCESS;
    if (d.DecimationHorizontal.value > 1) {
      r = Call(h.SetDecimationHorizontal, ctx, 1u, function, kLineSubsampling);
    }
    if (r == GC_ERR_SUCCESS && d.DecimationVertical.value > 1) {
      r = Call(h.SetDecimationVertical, ctx, 1u, function, kLineSubsampling);
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// What a new value of the readout unit (0) or the CMux unit (1) changes
// besides its own entry; a refusal answers -1009. Without apply only the
// refusals are looked for and nothing is changed.
[[nodiscard]] int32_t ApplyDPRules(SAL_Context* ctx, const DPPosition& at, uint32_t value, bool apply) {
  // Taken from the CMux value stored so far, so the rules for channel codes and readout 11 follow
  // the mode in force before this change.
  const bool merged = SAL_ZLS_IsCMuxMerged(ctx);
  if (at.unit == 0) {
    switch (value) {
      // Readout modes 5 and 6 have no side effects on other entries. Whether they suit the CMux
      // variant is tested later by the CMux setter.
      case 5:
      case 6:
        return GC_ERR_SUCCESS;
      case SAL_GSENSE6060_CHANNEL_LOW:
      case SAL_GSENSE6060_CHANNEL_HIGH:
        if (merged) {
          // In merged mode the pairs 7/8, 7/7 and 8/8 are usable but 8/7 is not, so raising proc 3
          // to 8 raises proc 4 too. Setting proc 4 to 7 while proc 3 is 8 changes nothing here;
          // SetCMuxMerged refuses it and SetDPParamValue rolls back.
          if (apply && at.proc == kChannelProcA && value == SAL_GSENSE6060_CHANNEL_HIGH) {
            SAL_ZLS_SetDPValue(ctx, kChannelUnit, kChannelProcB, kChannelParam, value);
          }
          return GC_ERR_SUCCESS;
        }
        // Outside merged mode both channels carry the same code.
        if (at.proc == kChannelProcA) {
          if (apply) SAL_ZLS_SetDPValue(ctx, kChannelUnit, kChannelProcB, kChannelParam, value);
        } else if (at.proc == kChannelProcB) {
          if (apply) SAL_ZLS_SetDPValue(ctx, kChannelUnit, kChannelProcA, kChannelParam, value);
        } else {
          KV_LOG(KV_DL_FATAL,
                 "SAL_GSENSE6060_SetDPParamValue can be updated only if proc channel "
                 "selected\n");
          return GC_ERR_INVALID_PARAMETER;
        }
        return GC_ERR_SUCCESS;
      case SAL_GSENSE6060_READOUT_FOUR_CHANNEL:
        // Four-channel readout in merged mode needs the pair 7/8, since SetCMuxMerged refuses
        // equal codes with readout 11. Outside merged mode the codes stay.
        if (apply && merged) {
          SetChannels(ctx, SAL_GSENSE6060_CHANNEL_LOW, SAL_GSENSE6060_CHANNEL_HIGH);
        }
        return GC_ERR_SUCCESS;
      default:
        return RefuseDPValue(value);
    }
  }
  if (at.unit == 1) {
    // Values 0 and 1 pass as well. They match no CMux setter, leave the channel codes alone, and
    // make ApplyMode log that no mode was selected.
    if (value > SAL_GSENSE6060_CMUX_CMS) return RefuseDPValue(value);
    if (!apply) return GC_ERR_SUCCESS;
    // CH12 and CMS start with both channels high, merged with low/high. The codes are set before
    // ApplyMode runs, because the setters derive gain limits or mode words from them.
    if (value == SAL_GSENSE6060_CMUX_CH12 || value == SAL_GSENSE6060_CMUX_CMS) {
      SetChannels(ctx, SAL_GSENSE6060_CHANNEL_HIGH, SAL_GSENSE6060_CHANNEL_HIGH);
    } else if (value == SAL_GSENSE6060_CMUX_MERGED) {
      SetChannels(ctx, SAL_GSENSE6060_CHANNEL_LOW, SAL_GSENSE6060_CHANNEL_HIGH);
    }
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_GSENSE6060_SetDPParamValue(SAL_Context* ctx, float value) {
  static const char* const kFn = "SAL_GSENSE6060_SetDPParamValue";
  int32_t r = GuardRegisters(ctx, kFn, kLineDPValueGuard);
  if (r == GC_ERR_SUCCESS) r = GuardRecord(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Call(ctx->handlers.IsDPParamValue_Settable, ctx, value, kFn, kLineDPValueCheck);
  if (r != GC_ERR_SUCCESS) return r;
  DPPosition at{};
  if (!CurrentPosition(ctx, &at)) return GC_ERR_INVALID_PARAMETER;
  // CurrentPosition only proves the indexes fit the arrays. This check also refuses entries the
  // camera does not offer, such as param 0 of the channel procs.
  r = Expect(SAL_GSENSE6060_IsDPParamSelector_Settable(ctx, at.param), kFn, kLineDPValueCheck);
  if (r != GC_ERR_SUCCESS) return r;
  // A value the rules refuse is refused before binning and decimation are
  // given up for it.
  const uint32_t u = Truncate(value);
  // The rules cover the readout mode, the two channel codes and the CMux variant, whose proc and
  // param are both non-zero. Entries at proc 0 or param 0 are stored without side effects.
  const bool ruled = at.proc != 0 && at.param != 0;
  if (ruled) {
    // A dry run that changes nothing. It must precede ResetSubsampling, which does change the
    // camera.
    r = ApplyDPRules(ctx, at, u, false);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = ResetSubsampling(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The readout entries and the value as they were, for a mode the camera
  // does not take.
  const SAL_ZLS_SpecContext before = Record(ctx);
  // The record is copied whole rather than just the one entry, because the rules may also alter
  // the channel codes of other procs.
  const float value_before = ctx->definition.DPParamValue.value;
  // The answer can be dropped: the dry run above took the same position and value.
  if (ruled) static_cast<void>(ApplyDPRules(ctx, at, u, true));
  ctx->definition.DPParamValue.value = value;
  // Written before ApplyMode, which chooses the CMux setter from the record. The entry holds the
  // truncated number, so 6.8 is stored as 6.
  Record(ctx).param_value[at.unit][at.proc][at.param] = static_cast<float>(u);
  r = Expect(SAL_GSENSE6060_ApplyMode(ctx), kFn, kLineDPValueMode);
  if (r != GC_ERR_SUCCESS) {
    // The mode in force stays the stored one: the entries come back and the
    // camera gets that mode again (its answer is not looked at; the failure
    // of the new mode is the answer).
    Record(ctx) = before;
    ctx->definition.DPParamValue.value = value_before;
    static_cast<void>(SAL_GSENSE6060_ApplyMode(ctx));
  }
  return r;
}

// ---- CMux setters ----

int32_t SAL_GSENSE6060_SetCMuxCH12(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE6060_SetCMuxCH12";
  int32_t r = GuardCMux(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // CH12 works only with readout 5, while the merged and CMS setters refuse it. Changing from
  // merged to CH12 thus takes the readout entry and the CMux entry together; a pair that does not
  // fit is refused here.
  if (!SAL_ZLS_IsReadoutMode5(ctx)) {
    return RefuseMode("SAL_GSENSE6060 SetCMuxCH2 wrong sensor settings \n");
  }
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t depth = d.SensorBitDepth.value;
  // Depth 12 writes the words 0, 0, 0 and depth 14 writes 0, 0, 1. Another depth writes no words
  // but still gets the gain limits and format below.
  if (depth == 12 || depth == 14) {
    r = WriteModeWords(ctx, {0, 0, depth == 14 ? 1u : 0u}, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  d.Gain.min = 0.0f;
  d.ImageOversampling.value = 0;
  SetGainMaxByChannels(ctx);
  // The gain starts at 0 in the new mode, since its maximum may have changed with the channel
  // pair. ApplyMode sends this value to the camera afterwards.
  d.Gain.value = 0.0f;
  // The packed format is limited to 12 bits without binning or decimation. A product above 1 or a
  // depth of 14 needs the 16-bit format.
  const uint32_t format = SAL_ZLS_GetSubsamplingProduct(ctx) > 1 || depth == 14
                              ? SAL_GSENSE6060_FORMAT_16
                              : SAL_GSENSE6060_FORMAT_12_PACKED;
  return FinishCMux(ctx, format, true, ctx->column_correction_enabled != 0, kFn);
}

int32_t SAL_GSENSE6060_SetCMuxMerged(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE6060_SetCMuxMerged";
  int32_t r = GuardCMux(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (SAL_ZLS_IsReadoutMode5(ctx)) {
    return RefuseMode("SAL_GSENSE6060 SetCMuxMerged wrong sensor settings \n");
  }
  SAL_CameraDefinition& d = ctx->definition;
  const bool depth14 = d.SensorBitDepth.value == 14;
  const bool mode11 = SAL_ZLS_IsReadoutMode11(ctx);
  const uint32_t a = ChannelA(ctx), b = ChannelB(ctx);
  // The low/high pair is the regular merged case: readout 6 writes 0, 1, 2 and four-channel
  // readout 11 writes 0, 1, 3.
  if (a == SAL_GSENSE6060_CHANNEL_LOW && b == SAL_GSENSE6060_CHANNEL_HIGH) {
    if (SAL_ZLS_IsReadoutMode6(ctx)) {
      r = WriteModeWords(ctx, {0, 1, 2}, kFn);
    } else if (mode11) {
      r = WriteModeWords(ctx, {0, 1, 3}, kFn);
    }
  } else if (a == b && (a == SAL_GSENSE6060_CHANNEL_LOW || a == SAL_GSENSE6060_CHANNEL_HIGH)) {
    if (mode11) return RefuseMode("SAL_GSENSE6060 SetCMuxMerged can't set four channel mode\n");
    const bool high = a == SAL_GSENSE6060_CHANNEL_HIGH;
    // With equal codes the last word carries channel and depth: high gives 0, or 4 at 14 bits; low
    // gives 1, or 5 at 14 bits.
    const uint32_t word = high ? (depth14 ? 4u : 0u) : (depth14 ? 5u : 1u);
    r = WriteModeWords(ctx, {0, 1, word}, kFn);
  } else {
    return RefuseMode("SAL_GSENSE6060 SetCMuxMerged not supported format\n");
  }
  if (r != GC_ERR_SUCCESS) return r;
  // The range shrinks to the single value 0, so merged mode has no adjustable gain.
  d.Gain.value = d.Gain.min = d.Gain.max = 0.0f;
  d.ImageOversampling.value = 0;
  // Merged mode passes false for the black level, so the header offset becomes 0 whatever the
  // column correction is.
  return FinishCMux(ctx, SAL_GSENSE6060_FORMAT_MONO16, false, false, kFn);
}

int32_t SAL_GSENSE6060_SetCMuxCMS(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE6060_SetCMuxCMS";
  int32_t r = GuardCMux(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (SAL_ZLS_IsReadoutMode5(ctx)) {
    return RefuseMode("SAL_GSENSE6060 SetCMuxCMS wrong sensor settings \n");
  }
  SAL_CameraDefinition& d = ctx->definition;
  const bool mode6 = SAL_ZLS_IsReadoutMode6(ctx);
  const bool mode11 = SAL_ZLS_IsReadoutMode11(ctx);
  const uint32_t depth = d.SensorBitDepth.value;
  // At 12 bits the last word is 0 for readout 6 and 2 for readout 11. At 14 bits it is 1 for
  // readout 6, or 5 with a non-zero timing mode, and 3 for readout 11. Other combinations write no
  // words.
  if (depth == 12 && (mode6 || mode11)) {
    r = WriteModeWords(ctx, {1, 0, mode6 ? 0u : 2u}, kFn);
  } else if (depth == 14 && mode6) {
    r = WriteModeWords(ctx, {1, 0, d.SensorTimingMode.value != 0 ? 5u : 1u}, kFn);
  } else if (depth == 14 && mode11) {
    r = WriteModeWords(ctx, {1, 0, 3}, kFn);
  }
  if (r != GC_ERR_SUCCESS) return r;
  d.Gain.min = 0.0f;
  // Oversampling is the mark of CMS in the definition. The CH12 and merged setters clear it again.
  d.ImageOversampling.value = 1;
  SetGainMaxByChannels(ctx);
  d.Gain.value = 0.0f;
  return FinishCMux(ctx, SAL_GSENSE6060_FORMAT_MONO16, false,
                    ctx->column_correction_enabled != 0, kFn);
}

// ---- mode application ----

int32_t SAL_GSENSE6060_ApplyMode(SAL_Context* ctx) {
  // Failure messages carry this name rather than the function's own, so look for it when searching
  // a log for mode changes.
  static const char* const kFn = "SAL_ZLS_SetMode";
  int32_t r = GuardRegisters(ctx, kFn, kLineModeGuard);
  if (r == GC_ERR_SUCCESS) r = GuardRecord(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The states are read before the mode changes and written back after it, so a mode change keeps
  // the user's corrections. With sensor initialisation disabled the getters leave these zeros and
  // the setters do nothing.
  uint32_t row = 0, column = 0;
  r = Expect(SAL_GSENSE6060_GetRowCorrection(ctx, &row), kFn, kLineModeStates);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_GSENSE6060_GetColumnCorrection(ctx, &column), kFn, kLineModeStates);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  int32_t (*setter)(SAL_Context*) = nullptr;
  uint32_t oversampling = 0, multislope = 0;
  if (SAL_ZLS_IsCMuxCH12(ctx)) {
    setter = SAL_GSENSE6060_SetCMuxCH12;
  } else if (SAL_ZLS_IsCMuxMerged(ctx)) {
    setter = SAL_GSENSE6060_SetCMuxMerged;
    multislope = 1;
  } else if (SAL_ZLS_IsCMuxCMS(ctx)) {
    setter = SAL_GSENSE6060_SetCMuxCMS;
    oversampling = 1;
  }
  if (setter != nullptr) {
    // A refusal leaves here before corrections, sizes and stream data are touched. SetDPParamValue
    // then restores the record and runs this function once more with the old mode.
    r = Expect(setter(ctx), kFn, kLineModeSetter);
    if (r != GC_ERR_SUCCESS) return r;
    d.ImageOversampling.value = oversampling;
    d.MultiSlopeMode.value = multislope;
    // The setter has put the cached gain to 0 but has not written the gain leader; this call does.
    // For the low/low pair outside merged mode the camera receives 0 + 10.6, that is 1060.
    r = Call(ctx->handlers.SetGain, ctx, d.Gain.value, kFn, kLineModeGain);
    if (r != GC_ERR_SUCCESS) return r;
  } else {
    // Not an error: without a matching CMux value the mode words stay as they are and the steps
    // below still run.
    KV_LOG(KV_DL_WARNING, "SAL_ZLS_SetMode: mode was not selected\n");
  }
  r = Expect(SAL_GSENSE6060_SetRowCorrection(ctx, row), kFn, kLineModeReapply);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_GSENSE6060_SetColumnCorrection(ctx, column), kFn, kLineModeReapply);
  if (r != GC_ERR_SUCCESS) return r;
  // Each mode change returns the image to the full frame, so a region chosen earlier has to be set
  // again afterwards.
  r = Expect(SAL_GSENSE6060_SetMaxHeight(ctx), kFn, kLineModeReapply);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_GSENSE6060_SetMaxWidth(ctx), kFn, kLineModeReapply);
  if (r != GC_ERR_SUCCESS) return r;
  // Follows the size resets, because the stream size and the header data must describe the frame
  // the camera will now deliver.
  r = Expect(SAL_Common_UpdateStreamImageSize(ctx), kFn, kLineModeReapply);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, kLineModeReapply);
  if (r != GC_ERR_SUCCESS) return r;
  // Comes last: the new mode can change the line timing, so an exposure that was fine before may
  // now fall on 16 lines.
  return Expect(SAL_GSENSE6060_Check16LinesExp(ctx), kFn, kLineModeReapply);
}

// ---- black level ----

int32_t SAL_GSENSE6060_UpdateBlackLevel(SAL_Context* ctx, bool on) {
  static const char* const kFn = "UpdateBlackLevel";
  int32_t r = GuardRegisters(ctx, kFn, kLineBlackGuard);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  uint32_t offset = 0;
  // With feature bit 16 set the register is not read and the offset stays 0.
  if ((ctx->fpga_features & SAL_GSENSE6060_FEATURE_FIXED_BLACK_LEVEL) == 0) {
    CHF_Context* chf = ctx->CHF_context;
    r = Expect(CDS_CheckPageSync(chf), kFn, kLineBlackUnit);
    if (r == GC_ERR_SUCCESS) {
      r = Expect(CDS_SetDeviceUnitRegisterSelectorName(chf, kBlackLevelField), kFn,
                 kLineBlackUnit);
    }
    if (r == GC_ERR_SUCCESS) r = Expect(CDS_GetDeviceUnitRegister(chf, &offset), kFn, kLineBlackUnit);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The order decides. Off wins over any mode; CH12 at 12 bits divides by 16, so 1600 becomes 100;
  // CMS with readout 11 doubles, so 100 becomes 200; merged gives 0. Anything else keeps the value
  // as read.
  if (!on) {
    offset = 0;
  } else if (InCh12(ctx) && ctx->definition.SensorBitDepth.value == 12) {
    offset >>= 4;
  } else if (InCms(ctx) && SAL_ZLS_IsReadoutMode11(ctx)) {
    offset <<= 1;
  } else if (InMerged(ctx)) {
    offset = 0;
  }
  // Called for a zero offset too, so that an offset left from an earlier mode is overwritten.
  return Call(ctx->handlers.SetHeaderBlackLevelOffset, ctx, offset, kFn, kLineBlackSlot);
}

// ---- corrections ----

int32_t SAL_GSENSE6060_SetRowCorrection(SAL_Context* ctx, uint32_t on) {
  return SetCorrection(ctx, Correction::kRow, on, "SAL_GSENSE6060_SetRowCorrection");
}

int32_t SAL_GSENSE6060_GetRowCorrection(SAL_Context* ctx, uint32_t* on) {
  return GetCorrection(ctx, Correction::kRow, on, "SAL_GSENSE6060_GetRowCorrection");
}

int32_t SAL_GSENSE6060_SetColumnCorrection(SAL_Context* ctx, uint32_t on) {
  return SetCorrection(ctx, Correction::kColumn, on, "SAL_GSENSE6060_SetColumnCorrection");
}

int32_t SAL_GSENSE6060_GetColumnCorrection(SAL_Context* ctx, uint32_t* on) {
  return GetCorrection(ctx, Correction::kColumn, on, "SAL_GSENSE6060_GetColumnCorrection");
}

int32_t SAL_GSENSE6060_SetDefectsCorrection(SAL_Context*, uint32_t) {
  return KVGC_ERR_NOT_SUPPORTED;
}

int32_t SAL_GSENSE6060_GetDefectsCorrection(SAL_Context* ctx, uint32_t* on) {
  const int32_t r = GuardOutput(ctx, on, "SAL_GSENSE6060_GetDefectsCorrection",
                                kLineCorrectionCtx, kLineCorrectionOut);
  if (r != GC_ERR_SUCCESS) return r;
  *on = 0;
  return GC_ERR_SUCCESS;
}

// ---- exposure ----

int32_t SAL_GSENSE6060_Check16LinesExp(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE6060_Check16LinesExp";
  // In CH12 mode the leader counts two for each line. The integer division takes both 32 and 33 as
  // 16 lines there.
  const uint32_t divisor = InCh12(ctx) ? 2u : 1u;
  uint32_t lines = 0;
  int32_t r = GetLeader(ctx, SAL_GSENSE6060_LEADER_EXPOSURE_LINES, &lines, kFn, kLineCheck16Leader);
  // Returns a read failure or, for any other line count, success. The rest of the function runs
  // only for exactly 16 lines.
  if (r != GC_ERR_SUCCESS || lines / divisor != kCriticalLines) return r;
  float period = 0.0f;
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.GetSensorLinePeriod, ctx, &period), kFn,
             kLineCheck16Period);
  if (r != GC_ERR_SUCCESS) return r;
  // The leader takes whole microseconds, so the fraction is dropped. With a line period of 10 us
  // the new exposure is 175 us.
  const uint32_t exposure = Truncate(static_cast<double>(period) * kRewrittenLinePeriods);
  r = SetLeader(ctx, SAL_ZLS_LEADER_EXPOSURE_US, exposure, kFn, kLineCheck16Leader);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE6060_Check16LinesExp: New exposure is %d us\n",
         static_cast<int>(exposure));
  // Read back because rounding to microseconds or the camera's own rounding may miss the 17 lines.
  // That gives a warning only; the written exposure stays.
  r = GetLeader(ctx, SAL_GSENSE6060_LEADER_EXPOSURE_LINES, &lines, kFn, kLineCheck16Leader);
  if (r != GC_ERR_SUCCESS) return r;
  if (lines / divisor != kRewrittenLines) {
    KV_LOG(KV_DL_WARNING, "SAL_GSENSE6060_Check16LinesExp Warning: The exposure is %d lines\n",
           static_cast<int>(lines / divisor));
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE6060_SetExposureTime(SAL_Context* ctx, float microseconds) {
  static const char* const kFn = "SAL_GSENSE6060_SetExposureTime";
  int32_t r = GuardRegisters(ctx, kFn, kLineExposureCtx);
  if (r != GC_ERR_SUCCESS) return r;
  // Passes the 16-line check along as a step of the change. Fractions are dropped: 99.9 writes 99,
  // and a negative value or NaN writes 0.
  r = SAL_ZLS_ChangeLeaderAroundAcquisition(ctx, SAL_ZLS_LEADER_EXPOSURE_US,
                                            Truncate(microseconds), CheckLinesStep, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Caches the requested time, not the one the camera ended up with. GetExposureTime works out the
  // effective time from the camera's line count.
  ctx->definition.ExposureTime.value = microseconds;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE6060_GetExposureTime(SAL_Context* ctx, float* microseconds) {
  static const char* const kFn = "SAL_GSENSE6060_GetExposureTime";
  int32_t r = GuardOutput(ctx, microseconds, kFn, kLineGetExposureCtx, kLineGetExposureOut);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t exposure = 0, clock_khz = 0, line_clocks = 0, lines = 0;
  // The exposure stands first in the table so that the output already holds a usable value if a
  // later read fails or the clock is 0.
  const struct {
    uint32_t index;
    uint32_t* out;
  } reads[] = {{SAL_ZLS_LEADER_EXPOSURE_US, &exposure},
               {SAL_GSENSE6060_LEADER_SENSOR_CLOCK_KHZ, &clock_khz},
               {SAL_GSENSE6060_LEADER_LINE_CLOCKS, &line_clocks},
               {SAL_GSENSE6060_LEADER_EXPOSURE_LINES, &lines}};
  for (const auto& read : reads) {
    r = GetLeader(ctx, read.index, read.out, kFn, kLineGetExposureLeader);
    if (r != GC_ERR_SUCCESS) return r;
    // The written value stands until the line timing is known.
    if (read.out == &exposure) *microseconds = static_cast<float>(exposure);
  }
  // Without a clock the line time cannot be computed, and the division below would be by zero. The
  // written exposure remains the answer.
  if (clock_khz == 0) return GC_ERR_SUCCESS;
  // Clocks divided by kHz give milliseconds, hence the factor 1000. With 17 lines of 500 clocks at
  // 50000 kHz the result is 17.5 x 500 x 1000 / 50000 = 175 us.
  float value = static_cast<float>((static_cast<double>(lines) + 0.5) * line_clocks * 1000.0 /
                                   clock_khz);
  // CH12 counts two for each line, as in Check16LinesExp, so the time is halved.
  if (InCh12(ctx)) value /= 2.0f;
  *microseconds = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE6060_GetSensorLinePeriod(SAL_Context* ctx, float* microseconds) {
  static const char* const kFn = "SAL_GSENSE6060_GetSensorLinePeriod";
  int32_t r = GuardOutput(ctx, microseconds, kFn, kLineLinePeriodCtx, kLineLinePeriodOut);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRangeF32& period = ctx->definition.SensorLinePeriod;
  if (period.available == 0) {
    KV_LOG(KV_DL_TRACE,
           "SAL_GSENSE6060_GetSensorLinePeriod - error: feature not available on this camera\n");
    return GC_ERR_NOT_AVAILABLE;
  }
  uint32_t clock_khz = 0, line_clocks = 0;
  r = GetLeader(ctx, SAL_GSENSE6060_LEADER_SENSOR_CLOCK_KHZ, &clock_khz, kFn,
                kLineLinePeriodLeader);
  if (r == GC_ERR_SUCCESS) {
    r = GetLeader(ctx, SAL_GSENSE6060_LEADER_LINE_CLOCKS, &line_clocks, kFn,
                  kLineLinePeriodLeader);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // With a clock of 0 the last cached period is answered. Otherwise 500 line clocks at 50000 kHz
  // give 10 us, which is cached as well.
  if (clock_khz != 0) {
    period.value = static_cast<float>(static_cast<double>(line_clocks) * 1000.0 / clock_khz);
  }
  *microseconds = period.value;
  return GC_ERR_SUCCESS;
}

// ---- gain ----

int32_t SAL_GSENSE6060_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_GSENSE6060_SetGainSelector", kLineGainCtx);
  // Selectors 0 and 1 are both accepted, but SetGain and GetGain use the same gain leader for
  // either.
  if (selector > 1) {
    KV_LOG(KV_DL_FATAL, "SAL_GSENSE6060_SetGainSelector ERROR: unsupported gain selector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  ctx->definition.GainSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE6060_SetGain(SAL_Context* ctx, float gain) {
  static const char* const kFn = "SAL_GSENSE6060_SetGain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGainCtx);
  int32_t r = Call(ctx->handlers.IsGain_Settable, ctx, gain, kFn, kLineGainSlot);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->definition.GainSelector.value > 1) return GC_ERR_NOT_IMPLEMENTED;
  // Missing register access is answered as not implemented here, not with the code of
  // GuardRegisters, which callers comparing codes have to allow for.
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  double camera_gain = gain;
  if (GainOffsetApplies(ctx)) camera_gain += SAL_GSENSE6060_GAIN_OFFSET_LOW_LOW;
  // The leader holds hundredths. For the low/low pair a gain of 5.0 is written as (5.0 + 10.6) x
  // 100 = 1560; otherwise it is written as 500.
  r = SAL_ZLS_ChangeLeaderAroundAcquisition(ctx, SAL_ZLS_LEADER_GAIN, Truncate(camera_gain * 100.0),
                                            nullptr, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The cache keeps the user's value without the offset, so it stays comparable with Gain.min and
  // Gain.max.
  ctx->definition.Gain.value = gain;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE6060_GetGain(SAL_Context* ctx, float* gain) {
  static const char* const kFn = "SAL_GSENSE6060_GetGain";
  int32_t r = GuardOutput(ctx, gain, kFn, kLineGetGainCtx, kLineGetGainOut);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->definition.GainSelector.value > 1) return GC_ERR_NOT_IMPLEMENTED;
  uint32_t hundredths = 0;
  r = GetLeader(ctx, SAL_ZLS_LEADER_GAIN, &hundredths, kFn, kLineGetGainLeader);
  if (r != GC_ERR_SUCCESS) return r;
  // Reverses SetGain: 1560 becomes 15.6, and with the low/low offset taken off 5.0 is answered.
  double value = hundredths / 100.0;
  if (GainOffsetApplies(ctx)) value -= SAL_GSENSE6060_GAIN_OFFSET_LOW_LOW;
  *gain = static_cast<float>(value);
  return GC_ERR_SUCCESS;
}

// ---- sensor information file ----

int32_t SAL_GSENSE6060_ReadFileSensInfo(SAL_Context* ctx, char* buffer, uint32_t* size) {
  static const char* const kFn = "SAL_GSENSE6060_ReadFileSensInfo";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSensInfoCtx);
  if (size == nullptr) return SAL_Kit_ArgumentZero(kFile, "size", kFn, kLineSensInfoCtx);
  const int file = static_cast<int>(SAL_GSENSE6060_SENSOR_INFO_FILE);
  FAL_Context* fal = ctx->FAL_context;
  // A missing file layer or an empty slot takes the same path as an absent file, so the caller
  // sees "no data" in each case.
  int32_t r = fal == nullptr || fal->handlers.SetFileSelector == nullptr
                  ? GC_ERR_NOT_IMPLEMENTED
                  : fal->handlers.SetFileSelector(fal, SAL_GSENSE6060_SENSOR_INFO_FILE);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_WARNING, "SAL_GSENSE6060_ReadFileSensInfo Warning: Info file not found (%d)\n",
           file);
    return GC_ERR_NO_DATA;
  }
  uint32_t bytes = 0;
  // Meant to be called twice: first with a null buffer to learn the size, then with a buffer of at
  // least that size. An empty file counts as a failure in the first call.
  if (buffer == nullptr) {
    r = FAL_ReadSelectedFileToBuffer(fal, nullptr, nullptr, &bytes);
    if (r != GC_ERR_SUCCESS || bytes == 0) {
      KV_LOG(KV_DL_WARNING,
             "SAL_GSENSE6060_ReadFileSensInfo Warning: Couldn't get file size (%d)\n", file);
      return GC_ERR_NO_DATA;
    }
    *size = bytes;
    return GC_ERR_SUCCESS;
  }
  // On entry size holds the caller's value, and on success it is replaced by the number of bytes
  // read. On failure the caller gets "no data" and must not use the buffer.
  r = FAL_ReadSelectedFileToBuffer(fal, reinterpret_cast<uint8_t*>(buffer), size, &bytes);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_WARNING,
           "SAL_GSENSE6060_ReadFileSensInfo Warning: file selector not found (%d)\n", file);
    return GC_ERR_NO_DATA;
  }
  *size = bytes;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE6060_GetDeviceID(SAL_Context* ctx, char* text, size_t length) {
  static const char* const kFn = "SAL_GSENSE6060_GetDeviceID";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDeviceIdCtx);
  if (text == nullptr) return SAL_Kit_ArgumentZero(kFile, "val", kFn, kLineDeviceIdText);
  if (length == 0) return SAL_Kit_ArgumentZero(kFile, "size", kFn, kLineDeviceIdLength);
  uint32_t size = 0;
  int32_t r = SAL_GSENSE6060_ReadFileSensInfo(ctx, nullptr, &size);
  if (r != GC_ERR_SUCCESS) return r;
  // The size comes from the camera's flash: one whose buffer with its slack
  // would not fit 32 bits is a damaged file, refused before anything is
  // allocated or read.
  if (size > UINT32_MAX - kIdBufferSlack) {
    KV_LOG(KV_DL_WARNING, "SAL_GSENSE6060_GetDeviceID Warning: Info file size %u is damaged (%d)\n",
           size, static_cast<int>(SAL_GSENSE6060_SENSOR_INFO_FILE));
    return GC_ERR_NO_DATA;
  }
  // The added zero bytes end the text even when the file has no terminator, so the scan below
  // stops inside the buffer. The sum is formed in size_t after the check above.
  char* info = static_cast<char*>(std::calloc(size_t{size} + kIdBufferSlack, 1));
  if (info == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "info_file_buffer_", kFn, kLineDeviceIdBuffer);
  }
  r = SAL_GSENSE6060_ReadFileSensInfo(ctx, info, &size);
  if (r == GC_ERR_SUCCESS) {
    // The first word, cut to the caller's length with room for the
    // terminator.
    size_t n = 0;
    // One place is kept for the terminator. From "ABC 123" a length of 8 gives "ABC" and a length
    // of 3 gives "AB"; a length of 1 gives an empty string.
    while (n + 1 < length && info[n] != '\0' && info[n] != ' ') {
      text[n] = info[n];
      ++n;
    }
    text[n] = '\0';
  }
  // Reached on success and on a failed read alike. After a failed read the caller's text has not
  // been written.
  std::free(info);
  return r;
}

// ---- reset, depth, timing, low power ----

int32_t SAL_GSENSE6060_DeviceReset(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE6060_DeviceReset";
  const int32_t r = GuardRegisters(ctx, kFn, kLineDeviceResetCtx);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SL_ResetDevice(ctx->DAL_context), kFn, kLineDeviceReset);
}

int32_t SAL_GSENSE6060_IsSensorBitDepth_Settable(SAL_Context* ctx, uint32_t depth) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_GSENSE6060_IsSensorBitDepth_Settable", kLineSettableCtx);
  }
  const SAL_FeatureRangeU32& f = ctx->definition.SensorBitDepth;
  if (f.available == 0) return KVGC_ERR_PARAM_NOT_SETTABLE;
  // Must come before the increment check: once depth is known to be at least min, the unsigned
  // subtraction there cannot wrap.
  if (depth < f.min || depth > f.max) {
    KV_LOG(KV_DL_FATAL, "SAL_DefH_IsSensorBitDepth_Settable error: out of range %d (%d,%d)\n",
           static_cast<int>(depth), static_cast<int>(f.min), static_cast<int>(f.max));
    return GC_ERR_INVALID_VALUE;
  }
  // An increment of 0 turns the step check off and avoids a modulo by zero. With min 12 and inc 2,
  // depth 14 passes and 13 is refused.
  if (f.inc != 0 && (depth - f.min) % f.inc != 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_DefH_IsSensorBitDepth_Settable error: out of increment val:%d (min:%d,inc:%d)\n",
           static_cast<int>(depth), static_cast<int>(f.min), static_cast<int>(f.inc));
    return GC_ERR_INVALID_VALUE;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE6060_SetSensorBitDepth(SAL_Context* ctx, uint32_t depth) {
  // The argument is evaluated before SetAndApply can test ctx, so the null test is needed here as
  // well. The timing mode setter does the same.
  return SetAndApply(ctx, depth, ctx != nullptr ? ctx->handlers.IsSensorBitDepth_Settable : nullptr,
                     &SAL_CameraDefinition::SensorBitDepth, nullptr,
                     "SAL_GSENSE6060_SetSensorBitDepth");
}

int32_t SAL_GSENSE6060_SetSensorTimingMode(SAL_Context* ctx, uint32_t mode) {
  return SetAndApply(ctx, mode, ctx != nullptr ? ctx->handlers.IsSensorTimingMode_Settable : nullptr,
                     &SAL_CameraDefinition::SensorTimingMode,
                     "SAL_GSENSE6060_SetSensorTimingMode ERROR: acquisition is running\n",
                     "SAL_GSENSE6060_SetSensorTimingMode");
}

int32_t SAL_GSENSE6060_SensorLowPowerMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_GSENSE6060_SensorLowPowerMode";
  int32_t r = GuardRegisters(ctx, kFn, kLineLowPowerGuard);
  if (r != GC_ERR_SUCCESS) return r;
  // Only the two modes the camera knows; checked before the definition's
  // list so that any other value is refused as a wrong value.
  if (mode != kLowPowerOn && mode != kLowPowerOff) {
    KV_LOG(KV_DL_FATAL, "SAL_GSENSE6060_SensorLowPowerMode Error: Sensor Low Power Mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  r = Call(ctx->handlers.IsSensorLowPowerMode_Settable, ctx, mode, kFn, kLineLowPowerGuard);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  // Waits for the camera's leader: a camera that does not answer refuses the write below, whose
  // code is answered.
  (void)SL_ReadLeaderMagic(dal, nullptr);
  // Translates the mode to the leader's sense: mode 0 writes 1 for low power, mode 2 writes 0 for
  // normal operation.
  r = SetLeader(ctx, SAL_GSENSE6060_LEADER_LOW_POWER, mode == kLowPowerOn ? 1u : 0u, kFn,
                kLineLowPowerLeader);
  if (r != GC_ERR_SUCCESS) return r;
  // Waits for the camera to settle after the switch: the mode is written, so it is stored whatever
  // the wait saw.
  (void)SL_ReadLeaderMagic(dal, nullptr);
  ctx->definition.SensorLowPowerMode.value = mode;
  return GC_ERR_SUCCESS;
}

// ---- Initialize ----

namespace {

// Step 2: a fresh zeroed family record.
[[nodiscard]] int32_t AllocateRecord(SAL_Context* ctx) {
  SAL_SpecContext& spec = ctx->spec_contexts.spec_context2;
  // A second Initialize would otherwise leak the earlier record. Stored readout modes, channel
  // codes and selector positions are lost with it; InitializeReadout fills them anew.
  std::free(spec.ptr);
  spec.ptr = std::calloc(1, SAL_GSENSE6060_SPEC_CONTEXT_SIZE);
  if (spec.ptr == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "SAL_GSENSE6060 SAL_GSENSE6060_Initialize Couldn't allocate memory for spec SAL "
           "context \n");
    // Pointer and size must agree, since HasRecord judges by both.
    spec.size = 0;
    return GC_ERR_OUT_OF_MEMORY;
  }
  spec.size = SAL_GSENSE6060_SPEC_CONTEXT_SIZE;
  return GC_ERR_SUCCESS;
}

// Step 4: the camera CPU's flags (upper half of command 3's answer, unless
// it is 0 or the leader magic) and the FPGA's feature word.
[[nodiscard]] int32_t ReadFeatureFlags(SAL_Context* ctx, const char* function) {
  uint32_t flags = 0;
  int32_t r = Expect(SAL_ZLS_GetCmdRegister(ctx, SAL_GSENSE6060_CMD_FEATURE_FLAGS, &flags),
                     function, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  // Only the upper 16 bits are taken from the command's answer: 0x05000010 adds 0x05000000, which
  // sets bits 24 and 26. The FPGA word below is taken in full.
  if (flags != 0 && flags != SAL_GSENSE6060_LEADER_MAGIC) ctx->fpga_features |= flags & 0xFFFF0000u;
  uint32_t fpga = 0;
  r = Expect(SAL_Kit_ReadCameraRegister(ctx, SAL_GSENSE6060_REG_FPGA_FEATURES, &fpga), function,
             kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->fpga_features |= fpga;
  return GC_ERR_SUCCESS;
}

// Steps 6 to 8: binning, decimation and image area at their defaults.
[[nodiscard]] int32_t InitializeGeometry(SAL_Context* ctx, const char* function) {
  SAL_CameraDefinition& d = ctx->definition;
  SAL_Handlers& h = ctx->handlers;
  // The limits are set before the first factor is written, so the setters called below work with
  // this sensor's ranges. FinishCMux later narrows them to the mode.
  d.BinningVertical.max = kBinningVerticalMax;
  d.DecimationVertical.max =
      (ctx->fpga_features & SAL_GSENSE6060_FEATURE_DECIMATION_OFF) != 0 ? 1u
                                                                        : kDecimationVerticalMax;
  d.ImageOversampling.max = 1;
  int32_t r = Call(h.SetBinningSelector, ctx, 1u, function, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  // Cameras without fractional binning get no such write. Their maximum of 1.0 leaves the neutral
  // factor as the upper end.
  if ((ctx->fpga_features & SAL_GSENSE6060_FEATURE_FLOAT_BINNING) != 0) {
    r = Call(h.SetBinningHorizontalFloat, ctx, 1.0f, function, kLineInitStep);
    if (r == GC_ERR_SUCCESS) r = Call(h.SetBinningVerticalFloat, ctx, 1.0f, function, kLineInitStep);
    if (r != GC_ERR_SUCCESS) return r;
  } else {
    d.BinningHorizontalFloat.max = 1.0f;
    d.BinningVerticalFloat.max = 1.0f;
  }
  r = Call(h.SetBinningHorizontal, ctx, 1u, function, kLineInitStep);
  if (r == GC_ERR_SUCCESS) r = Call(h.SetBinningVertical, ctx, 1u, function, kLineInitStep);
  if (r == GC_ERR_SUCCESS) r = Call(h.SetImageArea, ctx, d.ImageArea.value, function, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  // The sensor is enabled only once binning and image area have been accepted; a failure above
  // returns before this write.
  return SetLeader(ctx, SAL_GSENSE6060_LEADER_SENSOR_ENABLE, 1, function, kLineInitStep);
}

// Step 9: merged readout with channel codes 7 and 8, the DP selectors on
// the readout mode and the value range.
[[nodiscard]] int32_t InitializeReadout(SAL_Context* ctx, const char* function) {
  // The record is filled before SetCMuxMerged, which reads it back: readout 6 with the pair 7/8
  // passes its checks and selects the mode words 0, 1, 2. In a freshly zeroed record the pair
  // would be 0/0 and be refused.
  SAL_ZLS_SetDPValue(ctx, kReadoutUnit, kReadoutProc, kReadoutParam,
                     SAL_GSENSE6060_READOUT_MERGED);
  SAL_ZLS_SetDPValue(ctx, kCMuxUnit, kCMuxProc, kCMuxParam, SAL_GSENSE6060_CMUX_MERGED);
  SetChannels(ctx, SAL_GSENSE6060_CHANNEL_LOW, SAL_GSENSE6060_CHANNEL_HIGH);
  // Calls the setter directly and not through ApplyMode, so the gain write, the full-size reset
  // and the 16-line check do not run at this point. Initialize does the corrections and exposure
  // itself afterwards.
  const int32_t r = Expect(SAL_GSENSE6060_SetCMuxMerged(ctx), function, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.DPUnitSelector.value = kReadoutUnit;
  d.DPProcSelector.value = kReadoutProc;
  d.DPParamSelector.value = kReadoutParam;
  // Both units get a starting position in the record, although only the readout unit is selected
  // in the definition.
  StoreSelectors(ctx, kReadoutUnit, kReadoutProc, kReadoutParam);
  StoreSelectors(ctx, kCMuxUnit, kCMuxProc, kCMuxParam);
  d.DPParamValue.min = 0.0f;
  d.DPParamValue.max = kDPValueMax;
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_GSENSE6060_Initialize(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE6060_Initialize";
  int32_t r = GuardRegisters(ctx, kFn, kLineInitGuard);
  if (r != GC_ERR_SUCCESS) return r;
  // Comes ahead of the other steps because the mode queries and InitializeReadout need the record.
  // Until it exists the DP setters answer -1009.
  r = AllocateRecord(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_Initialize(ctx), kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  // Has to precede the steps below: the feature bits decide on fractional binning, the decimation
  // limit, the black level source and the way to the corrections.
  r = ReadFeatureFlags(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Written before the first correction call, which uses leaders 15 and 16 when this bit is set.
  if ((ctx->fpga_features & SAL_GSENSE6060_FEATURE_LEADER_CORRECTIONS) != 0) {
    r = SetLeader(ctx, SAL_GSENSE6060_LEADER_CORRECTIONS_BY_LEADER, 1, kFn, kLineInitStep);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = InitializeGeometry(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = InitializeReadout(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Both corrections start switched off, which also brings the cached flags in line with the
  // camera. The column call sets the header's black level offset to 0 too.
  r = Expect(SAL_GSENSE6060_SetRowCorrection(ctx, 0), kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_GSENSE6060_SetColumnCorrection(ctx, 0), kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->high_low_gain_calibration = 0;
  SAL_Handlers& h = ctx->handlers;
  r = Call(h.SetSensorLowPowerMode, ctx, kLowPowerOff, kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Saved now because the cache is about to be overwritten with the camera's own exposure. The
  // saved default is applied last.
  const float exposure = d.ExposureTime.value;
  float refreshed = 0.0f;
  r = Expect(SAL_Kit_CallSlot(h.GetExposureTime, ctx, &refreshed), kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  // If the final write fails, the cache then holds the exposure the camera really has, not a
  // default it did not take.
  d.ExposureTime.value = refreshed;
  return Call(h.SetExposureTime, ctx, exposure, kFn, kLineInitStep);
}

// ---- fill ----

void SAL_GSENSE6060_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The order matters: the family's handlers come first, then the geometry and readout handlers
  // replace the slots this sensor treats differently. Run the other way round, the family fill
  // could overwrite them.
  SAL_ZLS_Fill_Handlers(ctx);
  SAL_GSENSE6060_Fill_GeometryHandlers(ctx);
  SAL_Handlers& h = ctx->handlers;
  h.GetDeviceID = SAL_GSENSE6060_GetDeviceID;
  h.DeviceReset = SAL_GSENSE6060_DeviceReset;
  h.SetSensorTimingMode = SAL_GSENSE6060_SetSensorTimingMode;
  // The slot and the function are named differently here; Initialize reaches the function through
  // this slot.
  h.SetSensorLowPowerMode = SAL_GSENSE6060_SensorLowPowerMode;
  h.SetSensorBitDepth = SAL_GSENSE6060_SetSensorBitDepth;
  h.IsSensorBitDepth_Settable = SAL_GSENSE6060_IsSensorBitDepth_Settable;
  h.SetDPUnitSelector = SAL_GSENSE6060_SetDPUnitSelector;
  h.GetDPUnitSelector = SAL_GSENSE6060_GetDPUnitSelector;
  h.SetDPProcSelector = SAL_GSENSE6060_SetDPProcSelector;
  h.IsDPProcSelector_Settable = SAL_GSENSE6060_IsDPProcSelector_Settable;
  h.GetDPProcSelector = SAL_GSENSE6060_GetDPProcSelector;
  h.SetDPParamSelector = SAL_GSENSE6060_SetDPParamSelector;
  h.IsDPParamSelector_Settable = SAL_GSENSE6060_IsDPParamSelector_Settable;
  h.GetDPParamSelector = SAL_GSENSE6060_GetDPParamSelector;
  h.SetDPParamValue = SAL_GSENSE6060_SetDPParamValue;
  h.GetDPParamValue = SAL_GSENSE6060_GetDPParamValue;
  h.SetExposureTime = SAL_GSENSE6060_SetExposureTime;
  h.GetExposureTime = SAL_GSENSE6060_GetExposureTime;
  h.GetSensorLinePeriod = SAL_GSENSE6060_GetSensorLinePeriod;
  h.SetGainSelector = SAL_GSENSE6060_SetGainSelector;
  h.SetGain = SAL_GSENSE6060_SetGain;
  h.GetGain = SAL_GSENSE6060_GetGain;
  h.Initialize = SAL_GSENSE6060_Initialize;
}
