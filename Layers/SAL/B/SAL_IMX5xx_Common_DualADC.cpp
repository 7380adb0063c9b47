// IMX5xx family base, dual-ADC part: the mode change of the IMX53x group,
// the gain ratio between the two ADCs, the combining threshold, the two
// compression regions, the maximum analog gain of the dual-ADC path, the
// 8-bit gradation compression, the registers that depend on the readout
// and dual-ADC mode and the pixel format for the mode.
#include "Layers/SAL/B/SAL_IMX5xx_Common_DualADC.h"

#include <algorithm>
#include <cstdint>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_IMX5xx_Internal.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/kv_log.h"

const IMX5xx_Reg0721Row IMX5xx_Reg0721Table[IMX5XX_REG0721_TABLE_ROWS] = {
#define IMX5XX_REG0721_ROW(type, key, width, v0721, v0722, v0746) \
  {type, key, width, v0721, v0722, v0746},
#include "Layers/SAL/B/sal_imx5xx_reg0721.def"
#undef IMX5XX_REG0721_ROW
};

// The family's file, checks and sensor-register writes.
using namespace sal_imx5xx;

namespace {

#define IMX5XX_REG0721_ROW(...) +1
constexpr uint32_t kReg0721DataRows = 0
#include "Layers/SAL/B/sal_imx5xx_reg0721.def"
    ;
#undef IMX5XX_REG0721_ROW
static_assert(kReg0721DataRows == IMX5XX_REG0721_TABLE_ROWS,
              "sal_imx5xx_reg0721.def must hold the 40 rows of the table");

// Source lines quoted by the failure forms, one per check.
constexpr int kLineBitDepthCtx = 2052;
constexpr int kLineBitDepthSaved = 2057;
constexpr int kLineModeCtx = 2081;
constexpr int kLineModeSettable = 2091;
constexpr int kLineModeStandby = 2099;
constexpr int kLineModeTables = 2108;
constexpr int kLineModeLink = 2141;
constexpr int kLineModeAdCode = 2163;
constexpr int kLineModeReprogram = 2190;
constexpr int kLineModeWindow = 2204;
constexpr int kLineModeCombinedBit = 2215;
constexpr int kLineModeRestore65 = 2221;
constexpr int kLineModeSetCtx = 2232;
constexpr int kLineRatioCtx = 2245;
constexpr int kLineRatioSettable = 2249;
constexpr int kLineRatioRegister = 2268;
constexpr int kLineRatioGain = 2281;
constexpr int kLineRatioRegions = 2302;
constexpr int kLineGetRatioCtx = 2319;
constexpr int kLineGetRatioOut = 2321;
constexpr int kLineThresholdCtx = 2336;
constexpr int kLineThresholdSettable = 2340;
constexpr int kLineThresholdWrite = 2347;
constexpr int kLineGetThresholdCtx = 2361;
constexpr int kLineGetThresholdOut = 2363;
constexpr int kLineSelectorCtx = 2378;
constexpr int kLineSelectorSettable = 2382;
constexpr int kLineSelectorRead = 2386;
constexpr int kLineGetSelectorCtx = 2409;
constexpr int kLineGetSelectorOut = 2411;
constexpr int kLineStartCtx = 2425;
constexpr int kLineStartSettable = 2429;
constexpr int kLineStartRegister = 2465;
constexpr int kLineGetStartCtx = 2481;
constexpr int kLineGetStartOut = 2483;
constexpr int kLineGetStartRead = 2488;
constexpr int kLineGainCtx = 2506;
constexpr int kLineGainSettable = 2510;
constexpr int kLineGainRegister = 2514;
constexpr int kLineGetGainCtx = 2531;
constexpr int kLineGetGainOut = 2533;
constexpr int kLineGetGainRead = 2538;
constexpr int kLineMaxAGainCtx = 2555;
constexpr int kLineMaxAGainWrite = 2560;
constexpr int kLineGradationCtx = 2572;
constexpr int kLineGradationWrite = 2576;
constexpr int kLineReg0721Ctx = 2590;
constexpr int kLineReg0721Write = 2612;
constexpr int kLinePixelFormatCtx = 2625;
constexpr int kLinePixelFormatOut = 2627;
constexpr int kLinePixelFormatInfo = 2631;
constexpr int kLinePixelFormatFormat = 2636;

// Camera registers.
constexpr uint32_t kRegLinkControl = 65;  // bit 0 cleared while the sensor is reprogrammed
constexpr uint32_t kRegPairedWordA = 85;
constexpr uint32_t kRegPairedWordB = 86;
constexpr uint32_t kRegPairedLine = 87;
constexpr uint32_t kPairedWordA = 0xEB00C000u;
constexpr uint32_t kPairedWordB = 0xF600DD00u;
constexpr uint32_t kPairedLineEnable = 0x10000u;

// Sensor registers.
constexpr uint32_t kSensorHold = 0x234;
constexpr uint32_t kSensorAdMode = 0x400;       // bits 0-1 the dual-ADC code
constexpr uint32_t kSensorAdModeMask = 0x3;
constexpr uint32_t kSensorRatio = 0x410;        // bits 0-2 ratio code, bit 6 combined
constexpr uint32_t kSensorRatioMask = 0x7;
constexpr uint32_t kSensorCombinedBit = 0x40;
constexpr uint32_t kSensorThresholdLow = 0x412;
constexpr uint32_t kSensorThresholdHigh = 0x413;
constexpr uint32_t kSensorRegionStarts = 0x414;  // nibbles: region 1 low, region 2 high
constexpr uint32_t kSensorRegionGains = 0x415;   // nibbles: region 1 low, region 2 high
constexpr uint32_t kSensorMaxGainLow = 0x704;
constexpr uint32_t kSensorMaxGainHigh = 0x705;
constexpr uint32_t kSensorGradation[] = {0x7B8, 0x7B9, 0x7BA};
constexpr uint32_t kSensorModeRegisters[] = {0x721, 0x722, 0x746};
constexpr uint32_t kSensorAdcSetting = 0x8E8;
constexpr uint32_t kSensorAdcSettingOn = 9;
constexpr uint32_t kSensorAdcSettingOff = 23;
constexpr uint32_t kSensorAdcPair[] = {0x151E, 0x151F};  // types 52 and 66 to 68
constexpr uint32_t kSensorAdcPairOn = 22;
constexpr uint32_t kSensorAdcPairOff = 2;

// Dual-ADC codes of sensor register 0x400.
constexpr uint32_t kAdCodeOff = 0;
constexpr uint32_t kAdCodeNonCombined = 2;
constexpr uint32_t kAdCodeCombined = 3;

constexpr uint32_t kBitsNotCombined = 10;
constexpr uint32_t kBitsCombined = 12;
constexpr uint32_t kBitDepthIncrement = 2;
constexpr float kRatioStepDb = 6.0f;
constexpr float kRegionGainStepDb = -6.0f;
constexpr float kRegion1StartMax = 25.0f;
constexpr float kRegion2StartMax = 50.0f;
constexpr uint32_t kThresholdFullScale = 4095;

// The handler that held IsSensorBitDepth_Settable before the dual-ADC fill
// ran: one per process. Every model chain runs the default fill first, so
// it is the same handler for every camera.
SAL_IsSettableU32Fn g_saved_is_bit_depth_settable = nullptr;

// Line length L of camera register 87 in the non-combined mode; 0 for a
// type outside the group.
[[nodiscard]] uint32_t PairedLineLength(uint32_t sensor_type, bool x4g3) {
  switch (sensor_type) {
    case 46: case 48: return x4g3 ? 5344 : 5328;
    case 47: return 4512;
    case 52: case 67: return x4g3 ? 2880 : 2856;
    case 66: return 4128;
    case 68: return x4g3 ? 2496 : 2472;
    default: return 0;
  }
}

// A double truncated toward zero into an unsigned code (negative values
// wrap as an unsigned conversion of the integer part does).
[[nodiscard]] uint32_t TruncToCode(double value) {
  return static_cast<uint32_t>(static_cast<int64_t>(value));
}

// g: the gain ratio in whole 6 dB steps.
[[nodiscard]] uint32_t RatioSteps(const SAL_Context* ctx) {
  return TruncToCode(static_cast<double>(ctx->definition.DualADCGainRatio.value) / 6.0);
}

// P(k): the compression start, in percent of full scale, of step k.
float StartOfStep(uint32_t k) {
  const uint32_t steps = k < 30 ? (4u << k) & 0xFFF0u : 0u;
  return 100.0f * static_cast<float>(steps) / 65536.0f;
}

// Step l of a requested start: 13 above 37.5 %, one less for every halving
// below, 1 at the bottom.
[[nodiscard]] uint32_t StartStep(float percent) {
  float bound = 37.5f;
  for (uint32_t l = 13; l > 1; --l) {
    if (percent > bound) return l;
    bound /= 2.0f;
  }
  return 1;
}

// Region 1 is the low nibble of 0x414 and 0x415, any other region the
// high one.
[[nodiscard]] bool IsRegion1(uint32_t region) { return region == 1; }

[[nodiscard]] uint32_t RegionNibble(uint32_t value, uint32_t region) {
  return IsRegion1(region) ? value & 0xFu : (value >> 4) & 0xFu;
}

[[nodiscard]] uint32_t WithRegionNibble(uint32_t value, uint32_t region, uint32_t nibble) {
  const uint32_t shift = IsRegion1(region) ? 0u : 4u;
  return (value & ~(0xFu << shift)) | ((nibble & 0xFu) << shift);
}

// The end of a getter that answers only in some modes: 0 when the mode
// offers the value, else the message and -10010 (the stored value has been
// written all the same).
[[nodiscard]] int32_t OfferedInMode(bool offered, const char* not_available) {
  if (offered) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_WARNING, "%s", not_available);
  return KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE;
}

// The entry of a setter: the context, then the member's settable check of
// the value.
template <typename Slot, typename Value>
[[nodiscard]] int32_t EnterSetter(SAL_Context* ctx, Slot SAL_Handlers::*settable, Value value,
                    const char* function, int line_ctx, int line_settable) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, line_ctx);
  return Expect(SAL_Kit_CallSlot(ctx->handlers.*settable, ctx, value), function, line_settable);
}

[[nodiscard]] bool Combined(const SAL_Context* ctx) {
  return ctx->definition.DualADCMode.value == SAL_DUAL_ADC_COMBINED;
}

[[nodiscard]] bool DualAdcOn(const SAL_Context* ctx) {
  return ctx->definition.DualADCMode.value != SAL_DUAL_ADC_OFF;
}

// A getter of a stored value that only some modes offer.
template <typename T, typename Value>
[[nodiscard]] int32_t AnswerInMode(SAL_Context* ctx, T* output, const SAL_KitGetter& getter, Value&& value,
                     bool (*offered)(const SAL_Context*), const char* not_available) {
  const int32_t r = SAL_Kit_Answer(kFile, ctx, output, getter, value);
  if (r != GC_ERR_SUCCESS) return r;
  return OfferedInMode(offered(ctx), not_available);
}

}  // namespace

// ---- the fill ----

void SAL_IMX53x_DualADC_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& h = ctx->handlers;
  // A second run on the same table must not make the restriction call
  // itself.
  if (h.IsSensorBitDepth_Settable != SAL_IMX53x_IsSensorBitDepth_Settable) {
    g_saved_is_bit_depth_settable = h.IsSensorBitDepth_Settable;
  }
  h.IsSensorBitDepth_Settable = SAL_IMX53x_IsSensorBitDepth_Settable;
  h.SetDualADCMode = SAL_IMX53x_SetDualADCMode;
  h.SetDualADCGainRatio = SAL_IMX53x_SetDualADCGainRatio;
  h.GetDualADCGainRatio = SAL_IMX53x_GetDualADCGainRatio;
  h.SetDualADCThreshold = SAL_IMX53x_SetDualADCThreshold;
  h.GetDualADCThreshold = SAL_IMX53x_GetDualADCThreshold;
  h.SetCompressionRegionSelector = SAL_IMX53x_SetCompressionRegionSelector;
  h.GetCompressionRegionSelector = SAL_IMX53x_GetCompressionRegionSelector;
  h.SetCompressionRegionStart = SAL_IMX53x_SetCompressionRegionStart;
  h.GetCompressionRegionStart = SAL_IMX53x_GetCompressionRegionStart;
  h.SetCompressionRegionGain = SAL_IMX53x_SetCompressionRegionGain;
  h.GetCompressionRegionGain = SAL_IMX53x_GetCompressionRegionGain;
}

// ---- bit-depth restriction ----

int32_t SAL_IMX53x_IsSensorBitDepth_Settable(SAL_Context* ctx, uint32_t bits) {
  static constexpr const char* kFn = "SAL_IMX53x_IsSensorBitDepth_Settable";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_IsSensorBitDepth_Settable\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBitDepthCtx);
  const int32_t r =
      Expect(SAL_Kit_CallSlot(g_saved_is_bit_depth_settable, ctx, bits), kFn, kLineBitDepthSaved);
  if (r != GC_ERR_SUCCESS) return r;
  if (Combined(ctx) && bits == kBitsNotCombined) {
    KV_LOG(KV_DL_WARNING,
           "Sensor bit depth 10-bit is not available when DualADCMode is "
           "KV_DUAL_ADC_MODE_COMBINED.\n");
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  return GC_ERR_SUCCESS;
}

// ---- mode change ----

namespace {

// Step 5 of the mode change: the sensor's ADC settings, the binning and
// decimation maxima and table of the mode; answers the mode's AD code.
[[nodiscard]] int32_t ApplyModeTables(SAL_Context* ctx, uint32_t mode, uint32_t* ad_code, const char* function) {
  SAL_CameraDefinition& d = ctx->definition;
  const bool on = mode == SAL_DUAL_ADC_COMBINED || mode == SAL_DUAL_ADC_NON_COMBINED;
  const bool mono = IsMono(ctx);
  int32_t r = WriteSensor(ctx, kSensorAdcSetting, on ? kSensorAdcSettingOn : kSensorAdcSettingOff,
                          function, kLineModeTables);
  if (r != GC_ERR_SUCCESS) return r;
  if (on) {
    d.BinningHorizontal.max = 1;
    d.BinningVertical.max = 1;
    d.DecimationHorizontal.max = 1;
    d.DecimationVertical.max = 1;
    ctx->sensor_mode_table = mono ? IMX5xx_BinDecMonoDualADC : IMX5xx_BinDecColourDualADC;
    ctx->sensor_mode_count = 1;
  } else {
    d.DecimationHorizontal.max = 2;
    d.DecimationVertical.max = 2;
    d.BinningHorizontal.max = mono ? 2 : 1;
    d.BinningVertical.max = mono ? 2 : 1;
    ctx->sensor_mode_table = mono ? IMX5xx_BinDecMono : IMX5xx_BinDecColour;
    ctx->sensor_mode_count = mono ? IMX5xx_BIN_DEC_MONO_ROWS : IMX5xx_BIN_DEC_COLOUR_ROWS;
  }
  // Types 52 and 66 to 68 have the second ADC setting pair.
  if (IsType52Or66To68(SensorType(ctx))) {
    for (uint32_t address : kSensorAdcPair) {
      r = WriteSensor(ctx, address, on ? kSensorAdcPairOn : kSensorAdcPairOff, function,
                      kLineModeTables);
      if (r != GC_ERR_SUCCESS) return r;
    }
  }
  if (!on) {
    *ad_code = kAdCodeOff;
  } else {
    *ad_code = mode == SAL_DUAL_ADC_COMBINED ? kAdCodeCombined : kAdCodeNonCombined;
  }
  return GC_ERR_SUCCESS;
}

// Step 6: the camera's receiver words for the paired (non-combined) output.
[[nodiscard]] int32_t ApplyLinkWords(SAL_Context* ctx, uint32_t mode, const char* function) {
  const bool x4g3 = OnX4G3(ctx);
  const bool paired = mode == SAL_DUAL_ADC_NON_COMBINED;
  if (!x4g3) {
    int32_t r = Expect(
        SAL_Kit_WriteCameraRegister(ctx, kRegPairedWordA, paired ? kPairedWordA : 0), function,
        kLineModeLink);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_Kit_WriteCameraRegister(ctx, kRegPairedWordB, paired ? kPairedWordB : 0),
               function, kLineModeLink);
    if (r != GC_ERR_SUCCESS) return r;
  }
  uint32_t line_word = 0;
  if (paired) {
    const uint32_t sensor_type = SensorType(ctx);
    const uint32_t length = PairedLineLength(sensor_type, x4g3);
    if (length == 0) {
      KV_LOG(KV_DL_FATAL, "SAL_IMX53x_SetDualADC Error: invalid sensor_type:%d\n",
             static_cast<int>(sensor_type));
    }
    // L / 8 − 1 or L / 32 − 1 in unsigned arithmetic, as the receiver takes it.
    line_word = kPairedLineEnable | (length / (x4g3 ? 32u : 8u) - 1u);
  }
  return Expect(SAL_Kit_WriteCameraRegister(ctx, kRegPairedLine, line_word), function,
                kLineModeLink);
}

// What a mode change stores before its register program (the program's own
// steps read the new mode); put back when a step fails, so that the stored
// mode never claims a program that did not finish and a retry runs it all.
struct ModeState {
  explicit ModeState(const SAL_Context* ctx)
      : mode(ctx->definition.DualADCMode),
        bits(ctx->definition.SensorBitDepth),
        binning_h(ctx->definition.BinningHorizontal),
        binning_v(ctx->definition.BinningVertical),
        decimation_h(ctx->definition.DecimationHorizontal),
        decimation_v(ctx->definition.DecimationVertical),
        mode_table(ctx->sensor_mode_table),
        mode_count(ctx->sensor_mode_count) {}
  void Restore(SAL_Context* ctx) const {
    SAL_CameraDefinition& d = ctx->definition;
    d.DualADCMode = mode;
    d.SensorBitDepth = bits;
    d.BinningHorizontal = binning_h;
    d.BinningVertical = binning_v;
    d.DecimationHorizontal = decimation_h;
    d.DecimationVertical = decimation_v;
    ctx->sensor_mode_table = mode_table;
    ctx->sensor_mode_count = mode_count;
  }

  decltype(SAL_CameraDefinition::DualADCMode) mode;
  decltype(SAL_CameraDefinition::SensorBitDepth) bits;
  decltype(SAL_CameraDefinition::BinningHorizontal) binning_h;
  decltype(SAL_CameraDefinition::BinningVertical) binning_v;
  decltype(SAL_CameraDefinition::DecimationHorizontal) decimation_h;
  decltype(SAL_CameraDefinition::DecimationVertical) decimation_v;
  decltype(SAL_Context::sensor_mode_table) mode_table;
  decltype(SAL_Context::sensor_mode_count) mode_count;
};

// Steps 4 to 12 of the mode change; *opened tells whether the standby
// bracket was opened (register 65 as it was in *saved65).
[[nodiscard]] int32_t ChangeDualADCMode(SAL_Context* ctx, uint32_t mode, uint32_t* saved65_out, bool* opened) {
  static constexpr const char* kFn = "SAL_IMX53x_SetDualADCModeInternal";
  SAL_CameraDefinition& d = ctx->definition;
  SAL_Handlers& h = ctx->handlers;
  d.DualADCMode.value = mode;
  d.SensorBitDepth.inc = kBitDepthIncrement;
  const bool combined = mode == SAL_DUAL_ADC_COMBINED;
  // 4. The bit-depth step below closes the bracket; register 65 is put
  // back at the end.
  uint32_t& saved65 = *saved65_out;
  int32_t r = Expect(SAL_IMX5xx_OpenStandbyBracket(ctx, &saved65), kFn, kLineModeStandby);
  if (r != GC_ERR_SUCCESS) return r;
  *opened = true;
  // 5, 6, 7.
  uint32_t ad_code = kAdCodeOff;
  r = ApplyModeTables(ctx, mode, &ad_code, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = ApplyLinkWords(ctx, mode, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = ModifySensorRegister(ctx, kSensorAdMode, kSensorAdModeMask, ad_code, kFn, kLineModeAdCode);
  if (r != GC_ERR_SUCCESS) return r;
  // 8. The window is restored only when it was not binned or decimated.
  const bool binned = d.DecimationHorizontal.value == 2 || d.DecimationVertical.value == 2 ||
                      d.BinningHorizontal.value == 2 || d.BinningVertical.value == 2;
  if (combined && d.SensorBitDepth.value == kBitsNotCombined) {
    d.SensorBitDepth.value = kBitsCombined;
  }
  const uint32_t saved_width = d.Width.value;
  const uint32_t saved_offset_x = d.OffsetX.value;
  SAL_RegionRow saved_regions[SAL_REGIONS_IN_USE];
  std::copy_n(ctx->regions, SAL_REGIONS_IN_USE, saved_regions);
  d.BinningHorizontal.value = 1;
  d.BinningVertical.value = 1;
  d.DecimationHorizontal.value = 1;
  d.DecimationVertical.value = 1;
  // 9.
  // DecimationVertical holds 1 now: its setter runs the board's sensor-mode
  // update; the bit-depth setter closes the standby bracket.
  static constexpr SAL_KitReapplyStep kReprogram[] = {SAL_KIT_REAPPLY(DecimationVertical),
                                                      SAL_KIT_REAPPLY(SensorBitDepth),
                                                      SAL_KIT_REAPPLY(DualADCGainRatio)};
  r = SAL_Kit_Reapply(kFile, ctx, kReprogram, 3, kFn, kLineModeReprogram);
  if (r != GC_ERR_SUCCESS) return r;
  // 10.
  if (!binned) {
    r = Expect(SAL_Kit_CallSlot(h.SetWidth, ctx, saved_width), kFn, kLineModeWindow);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_Kit_CallSlot(h.SetOffsetX, ctx, saved_offset_x), kFn, kLineModeWindow);
    if (r != GC_ERR_SUCCESS) return r;
    std::copy_n(saved_regions, SAL_REGIONS_IN_USE, ctx->regions);
    r = Expect(SAL_IMX_Common_UpdateROIs(ctx), kFn, kLineModeWindow);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // 11.
  r = ModifySensorRegister(ctx, kSensorRatio, kSensorCombinedBit,
                           combined ? kSensorCombinedBit : 0, kFn, kLineModeCombinedBit);
  if (r != GC_ERR_SUCCESS) return r;
  // 12.
  if (OnX4G3(ctx)) {
    r = Expect(SAL_Kit_WriteCameraRegister(ctx, kRegLinkControl, saved65), kFn,
               kLineModeRestore65);
  }
  return r;
}

}  // namespace

int32_t SAL_IMX53x_SetDualADCModeInternal(SAL_Context* ctx, uint32_t mode, uint8_t force) {
  static constexpr const char* kFn = "SAL_IMX53x_SetDualADCModeInternal";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_SetDualADCMode %d\n", static_cast<int>(mode));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineModeCtx);
  // 1. Nothing to do.
  if (force == 0 && mode == ctx->definition.DualADCMode.value) {
    KV_LOG(KV_DL_TRACE, "SAL_IMX53x_SetDualADCMode: The mode %d is already set\n",
           static_cast<int>(mode));
    return GC_ERR_SUCCESS;
  }
  // 2, 3.
  const int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsDualADCMode_Settable, ctx, mode), kFn,
                           kLineModeSettable);
  if (r != GC_ERR_SUCCESS) return r;
  const ModeState before(ctx);
  uint32_t saved65 = 0;
  bool opened = false;
  const int32_t changed = ChangeDualADCMode(ctx, mode, &saved65, &opened);
  if (changed != GC_ERR_SUCCESS) {
    before.Restore(ctx);
    // The sensor leaves standby and the link gets its bit back after a
    // failed step too; the failed step's code is the answer.
    if (opened) (void)SAL_IMX5xx_CloseStandbyBracket(ctx, saved65);
  }
  return changed;
}

int32_t SAL_IMX53x_SetDualADCMode(SAL_Context* ctx, uint32_t mode) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_IMX53x_SetDualADCMode", kLineModeSetCtx);
  return SAL_IMX53x_SetDualADCModeInternal(ctx, mode, 0);
}

// ---- gain ratio ----

namespace {

// The start of a region as the context's members give it; 0 when the
// region cannot be selected or its start cannot be read.
float RegionStartOf(SAL_Context* ctx, uint32_t region) {
  float start = 0.0f;
  if (SAL_Kit_CallSlot(ctx->handlers.SetCompressionRegionSelector, ctx, region) != GC_ERR_SUCCESS) {
    return 0.0f;
  }
  if (ctx->handlers.GetCompressionRegionStart != nullptr &&
      ctx->handlers.GetCompressionRegionStart(ctx, &start) != GC_ERR_SUCCESS) {
    return 0.0f;
  }
  return start;
}

// Selects the region and sets its start to start, or to the region's
// lowest start when that is higher.
[[nodiscard]] int32_t ReapplyRegionStart(SAL_Context* ctx, uint32_t region, float start, const char* function) {
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetCompressionRegionSelector, ctx, region),
                     function, kLineRatioRegions);
  if (r != GC_ERR_SUCCESS) return r;
  const float lowest = ctx->definition.CompressionRegionStart.min;
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetCompressionRegionStart, ctx,
                                 std::max(start, lowest)),
                function, kLineRatioRegions);
}

// Re-programs the analog gain under the range of the new ratio: a gain
// above the new maximum becomes 0.
[[nodiscard]] int32_t ReapplyAnalogGain(SAL_Context* ctx, const char* function) {
  SAL_Handlers& h = ctx->handlers;
  const uint32_t selector = ctx->definition.GainSelector.value;
  int32_t r = Expect(SAL_Kit_CallSlot(h.SetGainSelector, ctx, 1u), function, kLineRatioGain);
  if (r != GC_ERR_SUCCESS) return r;
  float gain = 0.0f;
  float gain_max = 0.0f;
  r = Expect(SAL_Kit_CallSlot(h.GetGain, ctx, &gain), function, kLineRatioGain);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(h.GetGain_Max, ctx, &gain_max), function, kLineRatioGain);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(h.SetGain, ctx, gain > gain_max ? 0.0f : gain), function,
             kLineRatioGain);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Kit_CallSlot(h.SetGainSelector, ctx, selector), function, kLineRatioGain);
}

}  // namespace

int32_t SAL_IMX53x_SetDualADCGainRatio(SAL_Context* ctx, float ratio_db) {
  static constexpr const char* kFn = "SAL_IMX53x_SetDualADCGainRatio";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_SetDualADCGainRatio %f\n", static_cast<double>(ratio_db));
  int32_t r = EnterSetter(ctx, &SAL_Handlers::IsDualADCGainRatio_Settable, ratio_db, kFn,
                          kLineRatioCtx, kLineRatioSettable);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t selector = d.CompressionRegionSelector.value;
  // The starts as they are, to keep them across the new ratio.
  const float start1 = RegionStartOf(ctx, 1);
  const float start2 = RegionStartOf(ctx, 2);
  const uint32_t code = TruncToCode(static_cast<double>(ratio_db) / 6.0 + 0.5);
  r = ModifySensorRegister(ctx, kSensorRatio, kSensorRatioMask, code, kFn, kLineRatioRegister);
  if (r == GC_ERR_SUCCESS) {
    d.DualADCGainRatio.value = static_cast<float>(code) * kRatioStepDb;
    r = ReapplyAnalogGain(ctx, kFn);
  }
  if (r == GC_ERR_SUCCESS && Combined(ctx)) {
    r = ReapplyRegionStart(ctx, 1, start1, kFn);
    if (r == GC_ERR_SUCCESS) r = ReapplyRegionStart(ctx, 2, start2, kFn);
  }
  // The caller's region selector (the reads of the starts selected each
  // region) comes back also after a failed step, so that a retry keeps the
  // caller's and not the one the failed step left selected; the first
  // failure is the answer.
  const int32_t back =
      Expect(SAL_Kit_CallSlot(ctx->handlers.SetCompressionRegionSelector, ctx, selector), kFn,
             kLineRatioRegions);
  return r != GC_ERR_SUCCESS ? r : back;
}

int32_t SAL_IMX53x_GetDualADCGainRatio(SAL_Context* ctx, float* ratio_db) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_GetDualADCGainRatio\n");
  return AnswerInMode(
      ctx, ratio_db, {"SAL_IMX53x_GetDualADCGainRatio", kLineGetRatioCtx, kLineGetRatioOut},
      [](const SAL_Context& c) { return c.definition.DualADCGainRatio.value; }, DualAdcOn,
      "DualADCGainRatio is not available when DualADCMode is KV_DUAL_ADC_MODE_OFF.\n");
}

// ---- threshold ----

int32_t SAL_IMX53x_SetDualADCThreshold(SAL_Context* ctx, uint32_t percent) {
  static constexpr const char* kFn = "SAL_IMX53x_SetDualADCThreshold";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_SetDualADCThreshold %d\n", static_cast<int>(percent));
  int32_t r = EnterSetter(ctx, &SAL_Handlers::IsDualADCThreshold_Settable, percent, kFn,
                          kLineThresholdCtx, kLineThresholdSettable);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t code = percent * kThresholdFullScale / 100u;
  r = SAL_Kit_WithHold(ctx, kSensorHold, [&]() -> int32_t {
    const int32_t low = SAL_Kit_WriteSensorRegister(ctx, kSensorThresholdLow, code & 0xFFu);
    if (low != GC_ERR_SUCCESS) return low;
    return SAL_Kit_WriteSensorRegister(ctx, kSensorThresholdHigh, (code >> 8) & 0x1Fu);
  });
  r = Expect(r, kFn, kLineThresholdWrite);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.DualADCThreshold.value = percent;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX53x_GetDualADCThreshold(SAL_Context* ctx, uint32_t* percent) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_GetDualADCThreshold\n");
  return AnswerInMode(
      ctx, percent, {"SAL_IMX53x_GetDualADCThreshold", kLineGetThresholdCtx, kLineGetThresholdOut},
      [](const SAL_Context& c) { return c.definition.DualADCThreshold.value; }, Combined,
      "DualADCThreshold is available only if DualADCMode is KV_DUAL_ADC_MODE_COMBINED.\n");
}

// ---- compression regions ----

int32_t SAL_IMX53x_SetCompressionRegionSelector(SAL_Context* ctx, uint32_t region) {
  static constexpr const char* kFn = "SAL_IMX53x_SetCompressionRegionSelector";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_SetCompressionRegionSelector %d\n", static_cast<int>(region));
  int32_t r = EnterSetter(ctx, &SAL_Handlers::IsCompressionRegionSelector_Settable, region, kFn,
                          kLineSelectorCtx, kLineSelectorSettable);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t starts = 0;
  r = Expect(SAL_Kit_ReadSensorRegister(ctx, kSensorRegionStarts, &starts), kFn,
             kLineSelectorRead);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRangeF32& start = ctx->definition.CompressionRegionStart;
  if (IsRegion1(region)) {
    start.max = kRegion1StartMax;
    start.min = 0.0f;
  } else {
    // Region 2 starts at the lowest step above region 1's start.
    const uint32_t region1 = starts & 0xFu;
    start.max = kRegion2StartMax;
    start.min = region1 == 0 ? 0.0f : StartOfStep(region1 + 5u - RatioSteps(ctx));
  }
  ctx->definition.CompressionRegionSelector.value = region;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX53x_GetCompressionRegionSelector(SAL_Context* ctx, uint32_t* region) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_GetCompressionRegionSelector\n");
  return AnswerInMode(
      ctx, region,
      {"SAL_IMX53x_GetCompressionRegionSelector", kLineGetSelectorCtx, kLineGetSelectorOut},
      [](const SAL_Context& c) { return c.definition.CompressionRegionSelector.value; }, Combined,
      "CompressionRegionSelector is available only if DualADCMode is "
      "KV_DUAL_ADC_MODE_COMBINED.\n");
}

namespace {

// The start of a code of 0x414 under gain-ratio steps g.
float StartOfCode(uint32_t code, uint32_t g) {
  return StartOfStep(code < 2 ? code : code + 4u - g);
}

// A getter of a region's start or gain.
struct RegionGetter {
  const char* function;
  int line_ctx;
  const char* output_name;
  int line_output;
  int line_read;
  uint32_t address;  // the register of both regions' nibbles
  SAL_FeatureRangeF32 SAL_CameraDefinition::*feature;
  float (*value_of)(const SAL_Context* ctx, uint32_t nibble);
  const char* not_available;
};

// In the combined mode the selected region's nibble is read and stored as
// the feature's value; the stored value is answered in every mode.
[[nodiscard]] int32_t GetRegionValue(SAL_Context* ctx, float* output, const RegionGetter& g) {
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = g.function,
                             .line_ctx = g.line_ctx,
                             .output_name = g.output_name,
                             .output = output,
                             .line_output = g.line_output});
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRangeF32& feature = ctx->definition.*g.feature;
  if (Combined(ctx)) {
    uint32_t v = 0;
    r = Expect(SAL_Kit_ReadSensorRegister(ctx, g.address, &v), g.function, g.line_read);
    if (r != GC_ERR_SUCCESS) return r;
    feature.value =
        g.value_of(ctx, RegionNibble(v, ctx->definition.CompressionRegionSelector.value));
  }
  *output = feature.value;
  return OfferedInMode(Combined(ctx), g.not_available);
}

}  // namespace

int32_t SAL_IMX53x_SetCompressionRegionStart(SAL_Context* ctx, float percent) {
  static constexpr const char* kFn = "SAL_IMX53x_SetCompressionRegionStart";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_SetCompressionRegionStart %f\n", static_cast<double>(percent));
  int32_t r = EnterSetter(ctx, &SAL_Handlers::IsCompressionRegionStart_Settable, percent, kFn,
                          kLineStartCtx, kLineStartSettable);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t l = StartStep(percent);
  const uint32_t g = RatioSteps(ctx);
  // Starts below the ratio's lowest step clamp to code 1 (0 %).
  const uint32_t code = 4u - g < l ? l + g - 4u : 1u;
  uint32_t v = 0;
  r = Expect(SAL_Kit_ReadSensorRegister(ctx, kSensorRegionStarts, &v), kFn, kLineStartRegister);
  if (r != GC_ERR_SUCCESS) return r;
  if (IsRegion1(ctx->definition.CompressionRegionSelector.value)) {
    // Region 2 must start above region 1: it moves up just above it.
    const uint32_t region2 = (v >> 4) & 0xFu;
    v = region2 > code ? code | (region2 << 4) : code | ((code + 1u) << 4);
  } else {
    v = WithRegionNibble(v, 2, code);
  }
  r = WriteSensor(ctx, kSensorRegionStarts, v & 0xFFu, kFn, kLineStartRegister);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.CompressionRegionStart.value = StartOfCode(code, g);
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX53x_GetCompressionRegionStart(SAL_Context* ctx, float* percent) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_GetCompressionRegionStart\n");
  static constexpr RegionGetter kGetter = {
      "SAL_IMX53x_GetCompressionRegionStart", kLineGetStartCtx, "region_start", kLineGetStartOut,
      kLineGetStartRead, kSensorRegionStarts, &SAL_CameraDefinition::CompressionRegionStart,
      [](const SAL_Context* c, uint32_t code) { return StartOfCode(code, RatioSteps(c)); },
      "CompressionRegionStart is available only if DualADCMode is "
      "KV_DUAL_ADC_MODE_COMBINED.\n"};
  return GetRegionValue(ctx, percent, kGetter);
}

int32_t SAL_IMX53x_SetCompressionRegionGain(SAL_Context* ctx, float gain_db) {
  static constexpr const char* kFn = "SAL_IMX53x_SetCompressionRegionGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_SetCompressionRegionGain %f\n", static_cast<double>(gain_db));
  int32_t r = EnterSetter(ctx, &SAL_Handlers::IsCompressionRegionGain_Settable, gain_db, kFn,
                          kLineGainCtx, kLineGainSettable);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t v = 0;
  r = Expect(SAL_Kit_ReadSensorRegister(ctx, kSensorRegionGains, &v), kFn, kLineGainRegister);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t steps = TruncToCode(static_cast<double>(gain_db) / -6.0 + 0.5);
  v = WithRegionNibble(v, ctx->definition.CompressionRegionSelector.value, steps);
  r = WriteSensor(ctx, kSensorRegionGains, v, kFn, kLineGainRegister);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.CompressionRegionGain.value = static_cast<float>(steps) * kRegionGainStepDb;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX53x_GetCompressionRegionGain(SAL_Context* ctx, float* gain_db) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_GetCompressionRegionGain\n");
  static constexpr RegionGetter kGetter = {
      "SAL_IMX53x_GetCompressionRegionGain", kLineGetGainCtx, "region_gain", kLineGetGainOut,
      kLineGetGainRead, kSensorRegionGains, &SAL_CameraDefinition::CompressionRegionGain,
      [](const SAL_Context*, uint32_t steps) {
        return static_cast<float>(steps) * kRegionGainStepDb;
      },
      "CompressionRegionGain is available only if DualADCMode is "
      "KV_DUAL_ADC_MODE_COMBINED.\n"};
  return GetRegionValue(ctx, gain_db, kGetter);
}

// ---- analog gain limit and 8-bit compression ----

int32_t SAL_IMX53x_SetDualADCMaxAGain(SAL_Context* ctx, uint32_t gain_db) {
  static constexpr const char* kFn = "SAL_IMX53x_SetDualADCMaxAGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_SetDualADCMaxAGain %d\n", static_cast<int>(gain_db));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineMaxAGainCtx);
  const uint32_t tenths = gain_db * 10u;
  const int32_t r = WriteSensor(ctx, kSensorMaxGainLow, tenths & 0xFFu, kFn, kLineMaxAGainWrite);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteSensor(ctx, kSensorMaxGainHigh, (tenths >> 8) & 1u, kFn, kLineMaxAGainWrite);
}

int32_t SAL_IMX5xx_SetGradationCompressionTo8BitsForDualADC(SAL_Context* ctx, uint32_t on) {
  static constexpr const char* kFn = "SAL_IMX5xx_SetGradationCompressionTo8BitsForDualADC";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_SetGradationCompressionTo8BitsForDualADC\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGradationCtx);
  const uint32_t enabled = on == 1 ? 1u : 0u;
  const uint32_t values[] = {enabled, enabled, 4u * enabled};
  for (uint32_t i = 0; i < 3; ++i) {
    const int32_t r = WriteSensor(ctx, kSensorGradation[i], values[i], kFn, kLineGradationWrite);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---- registers of the readout and dual-ADC mode ----

int32_t SAL_IMX5xx_UpdateSensorRegs0x0721(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX5xx_UpdateSensorRegs0x0721";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_UpdateSensorRegs0x0721\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineReg0721Ctx);
  const SAL_CameraDefinition& d = ctx->definition;
  int32_t key = 0;  // no row for another mode: all three registers 0
  switch (d.DualADCMode.value) {
    case SAL_DUAL_ADC_OFF:
      key = d.BinningHorizontal.value == 1 && d.DecimationHorizontal.value == 1
                ? IMX5XX_REG0721_KEY_FULL
                : IMX5XX_REG0721_KEY_BINNED;
      break;
    case SAL_DUAL_ADC_COMBINED:
      key = IMX5XX_REG0721_KEY_COMBINED;
      break;
    case SAL_DUAL_ADC_NON_COMBINED:
      key = IMX5XX_REG0721_KEY_NON_COMBINED;
      break;
    default:
      break;
  }
  const int32_t sensor_type = static_cast<int32_t>(SensorType(ctx));
  uint32_t values[3] = {0, 0, 0};
  uint32_t row = 0;
  const int32_t found = SAL_Kit_FindRow(
      IMX5xx_Reg0721Table, IMX5XX_REG0721_TABLE_ROWS, SAL_KIT_LAST_MATCH,
      [&](const IMX5xx_Reg0721Row& r) { return r.sensor_type == sensor_type && r.key == key; },
      SAL_KitNoMatch{GC_ERR_NO_DATA, 0, nullptr, KV_DL_TRACE}, &row);
  if (found == GC_ERR_SUCCESS) {
    const IMX5xx_Reg0721Row& match = IMX5xx_Reg0721Table[row];
    values[0] = static_cast<uint32_t>(match.value_0721);
    values[1] = static_cast<uint32_t>(match.value_0722);
    values[2] = static_cast<uint32_t>(match.value_0746);
  }
  for (uint32_t i = 0; i < 3; ++i) {
    const int32_t r = WriteSensor(ctx, kSensorModeRegisters[i], values[i], kFn, kLineReg0721Write);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---- pixel format for the mode ----

int32_t SAL_IMX53x_GetNewPixelFormatForDualADC(SAL_Context* ctx, uint32_t* format) {
  static constexpr const char* kFn = "SAL_IMX53x_GetNewPixelFormatForDualADC";
  int32_t r = SAL_Kit_Guard(kFile, ctx,
                            {.function = kFn,
                             .line_ctx = kLinePixelFormatCtx,
                             .output_name = "format",
                             .output = format,
                             .line_output = kLinePixelFormatOut});
  if (r != GC_ERR_SUCCESS) return r;
  pixel_format_info_t info{};
  r = Expect(ImageBuffer::GetPixelInfoFromFormat(ctx->definition.PixelFormat.value, &info), kFn,
             kLinePixelFormatInfo);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_IMX53x_PairPixelInfo(&info, ctx->definition.DualADCMode.value);
  return Expect(ImageBuffer::GetFormatFromPixelInfo(info, format), kFn, kLinePixelFormatFormat);
}

// ---- Initialize ----

int32_t SAL_IMX53x_InitializeDualADC(const SAL_SensorFile& file, SAL_Context* ctx,
                                     const char* function, int line) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, line);
  constexpr uint32_t kMaxAnalogGainDb = 24;
  constexpr uint32_t kRegions = 2;
  static constexpr SAL_KitReapplyStep kStored[] = {
      SAL_KIT_REAPPLY(DualADCGainRatio),
      SAL_KIT_REAPPLY(DualADCThreshold),
  };
  SAL_Handlers& h = ctx->handlers;
  const SAL_CameraDefinition& d = ctx->definition;
  const auto step = [&](int32_t code) { return SAL_Kit_Expect(file, code, function, line); };
  int32_t r = step(SAL_IMX53x_SetDualADCModeInternal(ctx, d.DualADCMode.value, 1));
  if (r != GC_ERR_SUCCESS) return r;
  r = step(SAL_IMX53x_SetDualADCMaxAGain(ctx, kMaxAnalogGainDb));
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_Reapply(file, ctx, kStored, 2, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  for (uint32_t region = 1; region <= kRegions; ++region) {
    r = step(SAL_Kit_CallSlot(h.SetCompressionRegionSelector, ctx, region));
    if (r != GC_ERR_SUCCESS) return r;
    r = step(SAL_Kit_CallSlot(h.SetCompressionRegionStart, ctx, d.CompressionRegionStart.min));
    if (r != GC_ERR_SUCCESS) return r;
    r = step(SAL_Kit_CallSlot(h.SetCompressionRegionGain, ctx, d.CompressionRegionGain.max));
    if (r != GC_ERR_SUCCESS) return r;
  }
  return step(SAL_Kit_CallSlot(h.SetCompressionRegionSelector, ctx, 1u));
}
