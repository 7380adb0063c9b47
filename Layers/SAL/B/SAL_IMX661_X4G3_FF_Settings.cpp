// IMX661 sensor file: analog and digital gain with the gain selector, the
// black level in 14-bit units, the bit depth (standby, register program and
// link training on the X4G3 board, then black level, link format, line
// period and flips), the binning selector, mode and pattern shared by both
// axes, the test pattern and the interface board's PAC1934 read-out.
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

using namespace sal_imx661;

namespace {

// Source lines quoted by the failure forms, one per check.
constexpr int kLineSelectorCtx = 1402;
constexpr int kLineSelectorSettable = 1406;
constexpr int kLineGainCtx = 1431;
constexpr int kLineGainDigital = 1443;
constexpr int kLineSensorGainCtx = 1462;
constexpr int kLineSensorGainSettable = 1465;
constexpr int kLineSensorGainWrite = 1471;
constexpr int kLineGetGainCtx = 1483;
constexpr int kLineGetGainOut = 1484;
constexpr int kLineGetGainStep = 1492;
constexpr int kLineGetSensorGainCtx = 1506;
constexpr int kLineGetSensorGainOut = 1507;
constexpr int kLineGetSensorGainRead = 1515;
constexpr int kLineBlackCtx = 1527;
constexpr int kLineBlackWrite = 1538;
constexpr int kLineGetBlackCtx = 1547;
constexpr int kLineGetBlackOut = 1548;
constexpr int kLineDepthCtx = 1556;
constexpr int kLineDepthSettable = 1566;
constexpr int kLineDepthLinkOff = 1572;
constexpr int kLineDepthStandby = 1577;
constexpr int kLineDepthProgram = 1581;
constexpr int kLineDepthTrain = 1586;
constexpr int kLineDepthLinkRestore = 1589;
constexpr int kLineDepthBlack = 1607;
constexpr int kLineDepthFormat = 1612;
constexpr int kLineDepthLinePeriod = 1615;
constexpr int kLineDepthFlip = 1618;
constexpr int kLineBinSelectorCtx = 1626;
constexpr int kLineBinSelectorSettable = 1629;
constexpr int kLineBinModeCtx = 1637;
constexpr int kLineBinModeUpdate = 1660;
constexpr int kLineBinPatternCtx = 1668;
constexpr int kLineBinPatternUpdate = 1693;
constexpr int kLinePatternCtx = 1701;
constexpr int kLinePatternCommon = 1708;
constexpr int kLinePatternWrite = 1722;
constexpr int kLinePacCtx = 1733;
constexpr int kLinePacWrite = 1740;
constexpr int kLinePacRead = 1743;

// Gain selectors.
constexpr uint32_t kSelectorAll = 0;
constexpr uint32_t kSelectorAnalogAll = 1;
constexpr uint32_t kSelectorDigitalAll = 2;
constexpr uint32_t kSelectorAnalogN = 7;
constexpr uint32_t kSelectorAnalogS = 8;

// The analog gain: 0 to 36 dB in tenths of a dB in register 68.
constexpr float kAnalogGainMaxDb = 36.0f;
constexpr float kGainCodesPerDb = 10.0f;
// The camera's digital multiplier: 2^-19 to 32.
constexpr double kDigitalGainMin = 1.0 / 524288.0;
constexpr double kDigitalGainMax = 32.0;

// The black level registers hold 14-bit units.
constexpr uint32_t kBlackLevelBits = 14;
constexpr uint32_t kBlackHighMask = 0x3F;

// Per bit depth: the black level set with it and the SLVS-EC format code.
struct DepthSettings {
  uint32_t bit_depth;
  uint32_t black_level;
  uint32_t link_format;
};
constexpr DepthSettings kDepthSettings[] = {
    {12, 255, 2},
    {14, 1023, 3},
    {10, 63, 1},
};

// The binning modes a pattern allows: Bayer only the average.
constexpr uint32_t kModesWithBayer[] = {kBinningAverage};
constexpr uint32_t kModesWithMono[] = {kBinningSum, kBinningAverage};

// The sensor's test patterns: 0 off, 3 the grey horizontal ramp.
constexpr uint32_t kTestPatternOff = 0;
constexpr uint32_t kTestPatternRamp = 3;

// The PAC1934 probes in the order they are read: per channel (input, ADJ2,
// ADJ1) its bus voltage (odd code) before its sense current (even code).
constexpr uint32_t kPacProbes[] = {1, 0, 3, 2, 5, 4};
constexpr uint32_t kPacProbeCount = sizeof(kPacProbes) / sizeof(kPacProbes[0]);
constexpr uint32_t kPacProbeShift = 24;
constexpr uint32_t kPacValueMask = 0xFFFF;

[[nodiscard]] bool IsAnalogSelector(uint32_t selector) {
  return selector == kSelectorAll || selector == kSelectorAnalogAll;
}

// The entry of the gain getters: the context, then the output ("gain").
[[nodiscard]] int32_t GuardGainOutput(SAL_Context* ctx, const float* gain_db, const char* function,
                        int line_ctx, int line_output) {
  return SAL_Kit_GuardGetter(kFile, ctx, gain_db, {function, line_ctx, line_output, "gain"});
}

[[nodiscard]] bool OnX4G3(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr &&
         DAL_GetAttrInterfaceType(ctx->DAL_context) == kInterfaceX4G3;
}

// The bit-depth flag of register 68: 12 bits, 10 and 11 bits, any other.
[[nodiscard]] uint32_t GainDepthFlag(uint32_t bit_depth) {
  if (bit_depth == 12) return kGainFlag12Bits;
  if (bit_depth == 10 || bit_depth == 11) return 0;
  return kGainFlagOther;
}

const DepthSettings* SettingsOfDepth(uint32_t bit_depth) {
  for (const DepthSettings& s : kDepthSettings) {
    if (s.bit_depth == bit_depth) return &s;
  }
  return nullptr;
}

// The UpdateSensorMode member; an empty member answers -1003.
[[nodiscard]] int32_t UpdateMode(SAL_Context* ctx, const char* function, int line) {
  const SAL_Handlers& h = ctx->handlers;
  return Expect(h.UpdateSensorMode != nullptr ? h.UpdateSensorMode(ctx) : GC_ERR_NOT_IMPLEMENTED,
                function, line);
}

[[nodiscard]] int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function,
                    int line) {
  return Expect(SAL_Kit_WriteSensorRegister(ctx, address, value), function, line);
}

// What a binning mode or pattern change touches before the sensor is
// programmed: the mode lists and values, the row of the binning table and
// what that row sets. A change whose program fails brings it all back, so
// the camera keeps telling what the sensor runs and a retry programs again.
class BinningChange {
 public:
  explicit BinningChange(SAL_Context* ctx)
      : ctx_(ctx),
        d_(ctx->definition),
        row_(ctx->sensor_mode_index),
        binning_vertical_(d_.BinningVertical),
        binning_horizontal_(d_.BinningHorizontal),
        binning_horizontal_pattern_(d_.BinningHorizontalPattern),
        binning_vertical_pattern_(d_.BinningVerticalPattern),
        decimation_vertical_(d_.DecimationVertical),
        decimation_horizontal_(d_.DecimationHorizontal),
        decimation_horizontal_pattern_(d_.DecimationHorizontalPattern),
        decimation_vertical_pattern_(d_.DecimationVerticalPattern),
        binning_selector_(d_.BinningSelector),
        decimation_selector_(d_.DecimationSelector),
        binning_horizontal_mode_(d_.BinningHorizontalMode),
        binning_vertical_mode_(d_.BinningVerticalMode) {}

  // Passes r through; a failure puts the saved values back.
  [[nodiscard]] int32_t Settle(int32_t r) {
    if (r != GC_ERR_SUCCESS) Restore();
    return r;
  }

 private:
  void Restore() {
    ctx_->sensor_mode_index = row_;
    d_.BinningVertical = binning_vertical_;
    d_.BinningHorizontal = binning_horizontal_;
    d_.BinningHorizontalPattern = binning_horizontal_pattern_;
    d_.BinningVerticalPattern = binning_vertical_pattern_;
    d_.DecimationVertical = decimation_vertical_;
    d_.DecimationHorizontal = decimation_horizontal_;
    d_.DecimationHorizontalPattern = decimation_horizontal_pattern_;
    d_.DecimationVerticalPattern = decimation_vertical_pattern_;
    d_.BinningSelector = binning_selector_;
    d_.DecimationSelector = decimation_selector_;
    d_.BinningHorizontalMode = binning_horizontal_mode_;
    d_.BinningVerticalMode = binning_vertical_mode_;
  }

  SAL_Context* ctx_;
  SAL_CameraDefinition& d_;
  uint32_t row_;
  decltype(SAL_CameraDefinition::BinningVertical) binning_vertical_;
  decltype(SAL_CameraDefinition::BinningHorizontal) binning_horizontal_;
  decltype(SAL_CameraDefinition::BinningHorizontalPattern) binning_horizontal_pattern_;
  decltype(SAL_CameraDefinition::BinningVerticalPattern) binning_vertical_pattern_;
  decltype(SAL_CameraDefinition::DecimationVertical) decimation_vertical_;
  decltype(SAL_CameraDefinition::DecimationHorizontal) decimation_horizontal_;
  decltype(SAL_CameraDefinition::DecimationHorizontalPattern) decimation_horizontal_pattern_;
  decltype(SAL_CameraDefinition::DecimationVerticalPattern) decimation_vertical_pattern_;
  decltype(SAL_CameraDefinition::BinningSelector) binning_selector_;
  decltype(SAL_CameraDefinition::DecimationSelector) decimation_selector_;
  decltype(SAL_CameraDefinition::BinningHorizontalMode) binning_horizontal_mode_;
  decltype(SAL_CameraDefinition::BinningVerticalMode) binning_vertical_mode_;
};

}  // namespace

// ---- gain ----

int32_t SAL_IMX661_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr const char* kFn = "SAL_IMX661_SetGainSelector";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_SetGainSelector\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSelectorCtx);
  const int32_t r = CheckSettable(ctx->handlers.IsGainSelector_Settable, ctx, selector, kFn,
                                  kLineSelectorSettable);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.GainSelector.value = selector;
  if (IsAnalogSelector(selector)) {
    d.Gain.min = 0.0f;
    d.Gain.max = kAnalogGainMaxDb;
    return GC_ERR_SUCCESS;
  }
  if (selector == kSelectorDigitalAll) {
    d.Gain.min = SAL_LinearToDecibel(kDigitalGainMin);
    d.Gain.max = SAL_LinearToDecibel(kDigitalGainMax);
    return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_FATAL, "SAL_IMX5xx_SetGainSelector ERROR: unsupported gain selector\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

int32_t SAL_IMX661_SetGain(SAL_Context* ctx, float gain_db) {
  static constexpr const char* kFn = "SAL_IMX661_SetGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetGain %f\n", static_cast<double>(gain_db));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGainCtx);
  const uint32_t selector = ctx->definition.GainSelector.value;
  if (IsAnalogSelector(selector)) return SAL_IMX661_SetSensorGain(ctx, gain_db);
  if (selector != kSelectorDigitalAll) return GC_ERR_NOT_IMPLEMENTED;
  // The digital gain word reaches below the gain the camera reports (a gain
  // under its smallest step writes the word 0, a black image the getter
  // answers as 0 dB) and above it: a gain outside the reported range is
  // refused, as the analog gain's settable check refuses it.
  int32_t r = sal_common::RefuseOutsideRange(ctx, gain_db, ctx->handlers.GetGain_Min,
                                             ctx->handlers.GetGain_Max, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
  uint32_t offset = 0;
  r = Expect(SAL_Common_Get_Digital_Gain_Offset(ctx, nullptr, &offset, bit_depth), kFn,
             kLineGainDigital);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_Common_Set_Digital_Gain_Offset(ctx, offset, bit_depth, gain_db), kFn,
               kLineGainDigital);
  }
  if (r == GC_ERR_SUCCESS) ctx->definition.Gain.value = gain_db;
  return r;
}

int32_t SAL_IMX661_SetSensorGain(SAL_Context* ctx, float gain_db) {
  static constexpr const char* kFn = "SAL_IMX661_SetSensorGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetSensorGain %f\n", static_cast<double>(gain_db));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSensorGainCtx);
  int32_t r = CheckSettable(ctx->handlers.IsGain_Settable, ctx, gain_db, kFn,
                            kLineSensorGainSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // Tenths of a dB, toward zero, kept as a 16-bit value.
  const uint16_t code = static_cast<uint16_t>(static_cast<int32_t>(gain_db * kGainCodesPerDb));
  const uint32_t word =
      (code & kGainCodeMask) | GainDepthFlag(ctx->definition.SensorBitDepth.value);
  r = Expect(SAL_Kit_WriteCameraRegister(ctx, kRegGain, word), kFn, kLineSensorGainWrite);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.Gain.value = static_cast<float>(code) / kGainCodesPerDb;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX661_GetGain(SAL_Context* ctx, float* gain_db) {
  static constexpr const char* kFn = "SAL_IMX661_GetGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_GetGain\n");
  int32_t r = GuardGainOutput(ctx, gain_db, kFn, kLineGetGainCtx, kLineGetGainOut);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t selector = ctx->definition.GainSelector.value;
  if (IsAnalogSelector(selector) || selector == kSelectorAnalogN ||
      selector == kSelectorAnalogS) {
    r = Expect(SAL_IMX661_GetSensorGain(ctx, gain_db), kFn, kLineGetGainStep);
  } else if (selector == kSelectorDigitalAll) {
    r = Expect(SAL_Common_Get_Digital_Gain_Offset(ctx, gain_db, nullptr,
                                                  ctx->definition.SensorBitDepth.value),
               kFn, kLineGetGainStep);
  } else {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  if (r == GC_ERR_SUCCESS) ctx->definition.Gain.value = *gain_db;
  return r;
}

int32_t SAL_IMX661_GetSensorGain(SAL_Context* ctx, float* gain_db) {
  static constexpr const char* kFn = "SAL_IMX661_GetSensorGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_GetSensorGain\n");
  int32_t r = GuardGainOutput(ctx, gain_db, kFn, kLineGetSensorGainCtx, kLineGetSensorGainOut);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->definition.GainSelector.value > kSelectorAnalogAll) {
    KV_LOG(KV_DL_TRACE, "SAL_IMX661_GetSensorGain ERROR: Selector not implemented\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  uint32_t word = 0;
  r = Expect(SAL_Kit_ReadCameraRegister(ctx, kRegGain, &word), kFn, kLineGetSensorGainRead);
  if (r != GC_ERR_SUCCESS) return r;
  *gain_db = static_cast<float>(word & kGainCodeMask) / kGainCodesPerDb;
  return GC_ERR_SUCCESS;
}

// ---- black level ----

int32_t SAL_IMX661_SetBlackLevelOffsetRaw(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX661_SetBlackLevelOffsetRaw";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetBlackLevelOffsetRaw %u\n", value);
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBlackCtx);
  SAL_FeatureRangeU32& black = ctx->definition.SensorBlackLevelOffsetRaw;
  if (value < black.min || value > black.max) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX661_SetBlackLevelOffsetRaw ERROR: BlackLevelOffset - out of range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The level in 14-bit units, the bits below the depth filled with ones. A
  // depth above 14 bits (never allowed on this sensor) is taken as it is.
  const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
  const uint32_t shift = bit_depth < kBlackLevelBits ? kBlackLevelBits - bit_depth : 0;
  const uint32_t level = value << shift | ((1u << shift) - 1);
  int32_t r = WriteSensor(ctx, kSensorBlackLow, level & 0xFF, kFn, kLineBlackWrite);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, kSensorBlackHigh, (level >> 8) & kBlackHighMask, kFn, kLineBlackWrite);
  }
  if (r != GC_ERR_SUCCESS) return r;
  black.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX661_GetBlackLevelOffsetRaw(SAL_Context* ctx, uint32_t* value) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_GetBlackLevelOffsetRaw\n");
  return SAL_Kit_Answer(kFile, ctx, value,
                        {"SAL_IMX661_GetBlackLevelOffsetRaw", kLineGetBlackCtx, kLineGetBlackOut},
                        [](const SAL_Context& c) {
                          return c.definition.SensorBlackLevelOffsetRaw.value;
                        });
}

// ---- bit depth ----

int32_t SAL_IMX661_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static constexpr const char* kFn = "SAL_IMX661_SetSensorBitDepth";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetSensorBitDepth %u\n", bit_depth);
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineDepthCtx,
                                "SAL_IMX661_SetSensorBitDepth ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  if (ctx->sensor_init_disabled != 0) {
    d.SensorBitDepth.value = bit_depth;
    return GC_ERR_SUCCESS;
  }
  r = CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth, kFn,
                    kLineDepthSettable);
  if (r != GC_ERR_SUCCESS) return r;

  // On the X4G3 board the link stays off (register 65 bit 0) while the
  // sensor is reprogrammed and retrained.
  const bool x4g3 = OnX4G3(ctx);
  uint32_t saved_update = 0;
  if (x4g3) {
    r = Expect(SAL_Kit_ReadCameraRegister(ctx, kRegUpdate, &saved_update), kFn,
               kLineDepthLinkOff);
    if (r == GC_ERR_SUCCESS) {
      r = Expect(SAL_Kit_WriteCameraRegister(ctx, kRegUpdate, saved_update & ~kUpdateLink), kFn,
                 kLineDepthLinkOff);
    }
    if (r != GC_ERR_SUCCESS) return r;
    // A trained link carries its bit: a word read while an earlier change
    // that failed had left the link off is not what the camera runs with.
    saved_update |= kUpdateLink;
    Sleep(1);
  }
  const uint32_t previous_depth = d.SensorBitDepth.value;
  r = Expect(SAL_IMX661_SetSensorStandby(ctx, 1), kFn, kLineDepthStandby);
  if (r == GC_ERR_SUCCESS) {
    d.SensorBitDepth.value = bit_depth;
    uint32_t mode = 0;
    r = CurrentMode(ctx, &mode, kFn, kLineDepthProgram);
    if (r == GC_ERR_SUCCESS) {
      r = Expect(SAL_IMX661_InitRegisters(ctx, mode, bit_depth), kFn, kLineDepthProgram);
    }
  }
  if (r != GC_ERR_SUCCESS) {
    // The sensor did not take the new depth: the old one is put back and the
    // sensor leaves standby. On the X4G3 board the training does that and
    // the link gets its bit back once it trains again (a failed training
    // leaves it off). The failed step's code is the answer.
    d.SensorBitDepth.value = previous_depth;
    if (!x4g3) {
      (void)SAL_IMX661_SetSensorStandby(ctx, 0);
    } else if (SAL_IMX661_Train(ctx, 0) == GC_ERR_SUCCESS) {
      (void)SAL_Kit_WriteCameraRegister(ctx, kRegUpdate, saved_update);
    }
    return r;
  }
  if (x4g3) {
    r = Expect(SAL_IMX661_Train(ctx, 0), kFn, kLineDepthTrain);
    if (r != GC_ERR_SUCCESS) {
      // Without a trained link the change did not reach the camera: the old
      // depth stays stored and the link stays off.
      d.SensorBitDepth.value = previous_depth;
      return r;
    }
    r = Expect(SAL_Kit_WriteCameraRegister(ctx, kRegUpdate, saved_update), kFn,
               kLineDepthLinkRestore);
    if (r != GC_ERR_SUCCESS) return r;
  }

  const DepthSettings* settings = SettingsOfDepth(bit_depth);
  if (settings == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX661_SetSensorBitDepth Error: invalid SensorBitDepth:%d\n",
           static_cast<int>(bit_depth));
    return GC_ERR_INVALID_VALUE;
  }
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx,
                              settings->black_level),
             kFn, kLineDepthBlack);
  if (r != GC_ERR_SUCCESS) return r;
  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.max = (1u << bit_depth) - 1;
  r = Expect(SAL_IMX_SLVS_EC_SetFormat(ctx, settings->link_format), kFn, kLineDepthFormat);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorLinePeriod, ctx, d.SensorLinePeriod.value),
             kFn, kLineDepthLinePeriod);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX661_SetSensorFlip(ctx, d.ReverseX.value, d.ReverseY.value), kFn,
                kLineDepthFlip);
}

// ---- binning ----

int32_t SAL_IMX661_SetBinningSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr const char* kFn = "SAL_IMX661_SetBinningSelector";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetBinningSelector %u\n", selector);
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBinSelectorCtx);
  const int32_t r = CheckSettable(ctx->handlers.IsBinningSelector_Settable, ctx, selector, kFn,
                                  kLineBinSelectorSettable);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.BinningSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX661_SetBinningMode(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX661_SetBinningMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetBinningMode %u\n", value);
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBinModeCtx);
  const SAL_Handlers& h = ctx->handlers;
  // Only a refusal of the value counts; other answers of the checks pass.
  const bool refused =
      (h.IsBinningHorizontalMode_Settable != nullptr &&
       h.IsBinningHorizontalMode_Settable(ctx, value) == KVGC_ERR_PARAM_NOT_SETTABLE) ||
      (h.IsBinningVerticalMode_Settable != nullptr &&
       h.IsBinningVerticalMode_Settable(ctx, value) == KVGC_ERR_PARAM_NOT_SETTABLE);
  if (refused) {
    KV_LOG(KV_DL_ERROR, "SAL_IMX661_SetBinningMode Error: unsupported mode\n");
    return GC_ERR_INVALID_VALUE;
  }
  SAL_CameraDefinition& d = ctx->definition;
  if (d.BinningSelector.value != kBinningSelectorSensor) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX661_SetBinningMode Error: Invalid binning selector\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // A Bayer pattern cannot be summed.
  if (d.BinningHorizontalPattern.value == kPatternBayer && value == kBinningSum) {
    return GC_ERR_INVALID_PARAMETER;
  }
  BinningChange change(ctx);
  d.BinningHorizontalMode.value = value;
  d.BinningVerticalMode.value = value;
  return change.Settle(UpdateMode(ctx, kFn, kLineBinModeUpdate));
}

int32_t SAL_IMX661_SetBinningPattern(SAL_Context* ctx, uint32_t pattern) {
  static constexpr const char* kFn = "SAL_IMX661_SetBinningPattern";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetBinningPattern %u\n", pattern);
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBinPatternCtx);
  SAL_CameraDefinition& d = ctx->definition;
  if (d.BinningSelector.value != kBinningSelectorSensor) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX661_SetBinningPattern Error: Invalid binning selector\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  BinningChange change(ctx);
  if (pattern == kPatternBayer) {
    d.BinningHorizontalMode.list = kModesWithBayer;
    d.BinningHorizontalMode.count = 1;
    if (d.BinningHorizontalMode.value != kBinningAverage) {
      d.BinningHorizontalMode.value = kBinningAverage;
      d.BinningVerticalMode.value = kBinningAverage;
    }
  } else if (pattern == kPatternMono) {
    d.BinningHorizontalMode.list = kModesWithMono;
    d.BinningHorizontalMode.count = 2;
  }
  if (SAL_Common_SetSensorMode(ctx, SAL_BINDEC_BINNING_PATTERN, pattern) != GC_ERR_SUCCESS) {
    return change.Settle(GC_ERR_ERROR);
  }
  return change.Settle(UpdateMode(ctx, kFn, kLineBinPatternUpdate));
}

// ---- test pattern ----

int32_t SAL_IMX661_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static constexpr const char* kFn = "SAL_IMX661_SetTestPattern";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_SetTestPattern %u\n", pattern);
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLinePatternCtx,
                                "SAL_IMX661_SetTestPattern ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  if (d.TestPatternGeneratorSelector.value != 0) {
    r = Expect(SAL_Common_SetTestPattern(ctx, pattern), kFn, kLinePatternCommon);
  } else if (pattern == kTestPatternOff || pattern == kTestPatternRamp) {
    r = WriteSensor(ctx, kSensorTestPattern, pattern == kTestPatternRamp ? 1 : 0, kFn,
                    kLinePatternWrite);
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX661_SetTestPattern - ERROR: unsupported test pattern %d\n",
           static_cast<int>(pattern));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  if (r != GC_ERR_SUCCESS) return r;
  d.TestPattern.value = pattern;
  ctx->sensor_test_pattern = pattern;
  return GC_ERR_SUCCESS;
}

// ---- interface board monitor ----

int32_t SAL_IMX661_X4G3_ReadAll_PAC1934VoltagesCurrents(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX661_X4G3_ReadAll_PAC1934VoltagesCurrents";
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_X4G3_ReadAll_PAC1934VoltagesCurrents\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLinePacCtx);
  // Volts of the odd probes, amperes of the even ones, in read order.
  float values[kPacProbeCount] = {};
  for (uint32_t i = 0; i < kPacProbeCount; ++i) {
    const uint32_t probe = kPacProbes[i];
    int32_t r = Expect(SAL_Kit_WriteCameraRegister(ctx, kRegPac1934, probe << kPacProbeShift),
                       kFn, kLinePacWrite);
    if (r != GC_ERR_SUCCESS) return r;
    uint32_t word = 0;
    r = Expect(SAL_Kit_ReadCameraRegister(ctx, kRegPac1934, &word), kFn, kLinePacRead);
    if (r != GC_ERR_SUCCESS) return r;
    const uint32_t raw = word & kPacValueMask;
    values[i] = (probe & 1u) != 0 ? SAL_IMX4xx_X4G3_BusVolts(raw)
                                  : SAL_IMX4xx_X4G3_SenseAmperes(raw);
  }
  KV_LOG(KV_DL_FATAL,
         "ZL-X4G3 Read all interface board Voltages, Currents: VCC_in= %0.2f ,I_in= %0.3f "
         ",Vadj2= %0.5f ,Iadj2= %0.5f ,Vadj1= %0.5f ,Iadj1= %0.5f \n",
         values[0], values[1], values[2], values[3], values[4], values[5]);
  return GC_ERR_SUCCESS;
}
