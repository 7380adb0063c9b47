// IMX568 sensor file: exposure and frame length in the three ways the
// camera runs (free run, fast trigger, plain triggered operation), the
// exposure minimum, frame rate, gain, black level and test pattern.
//
// Free-running, the exposure is a whole number of lines x: the frame of F
// lines (at least the sensor's minimum for the window, longer for a long
// exposure or a frame-rate limit) starts the shutter S = F - x lines in.
// Triggered, the shutter registers keep the frame but the bridge times the
// exposure: fast trigger from the trigger edge with the sensor's read-out
// wait R lines subtracted, plain triggered in whole lines. The frame length
// and shutter go into the sensor between the two writes of the register
// hold; the bridge's requests follow the hold.
//
// The arithmetic keeps the single and double precision steps of the
// sensor's timing model, so the programmed counts match it bit for bit.
#include <cstdint>
#include <limits>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_IMX568_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "platform/kv_log.h"

using sal_imx568::CheckSettable;
using sal_imx568::Expect;

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX568_FILE;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineExposureCtx = 1121;
constexpr int kLineExposureSettable = 1133;
constexpr int kLineExposureValues = 1136;
constexpr int kLineExposureHold = 1171;
constexpr int kLineExposureFastTime = 1190;
constexpr int kLineExposureFastDelay = 1201;
constexpr int kLineExposureTime = 1212;
constexpr int kLineExposureDelay = 1215;
constexpr int kLineExposureParameterTime = 1217;
constexpr int kLineExposurePeriod = 1219;
constexpr int kLineExposureRunning = 1221;
constexpr int kLineMinimumCtx = 1236;
constexpr int kLineMinimumOut = 1237;
constexpr int kLineMinimumValues = 1245;
constexpr int kLineFrameRateCtx = 1262;
constexpr int kLineFrameRateSettable = 1264;
constexpr int kLineFrameRateExposure = 1267;
constexpr int kLineGainSelectorCtx = 1281;
constexpr int kLineGainSelectorSettable = 1283;
constexpr int kLineGainCtx = 1296;
constexpr int kLineGainSettable = 1298;
constexpr int kLineGainHold = 1304;
constexpr int kLineGetGainCtx = 1318;
constexpr int kLineGetGainOut = 1319;
constexpr int kLineGetGainRead = 1322;
constexpr int kLineBlackLevelCtx = 1339;
constexpr int kLineBlackLevelWrite = 1346;
constexpr int kLinePatternCtx = 1360;
constexpr int kLinePatternSettable = 1368;
constexpr int kLinePatternWrite = 1377;
constexpr int kLinePatternBlackLevel = 1383;
constexpr int kLinePatternPayload = 1405;

constexpr uint32_t kTriggerOn = 1;               // TriggerMode
constexpr uint32_t kTimingFrameRateLimit = 2;    // AcquisitionTimingMode

// Frame length margin over the exposure lines, beyond gmtwt.
constexpr uint32_t kShutterMargin = 4;
// Rounding of the frame-rate floor: a frame just shorter than the period
// takes the next whole line.
constexpr double kFrameRateRoundUp = 0.99;
// Plain triggered: the bridge's read-out time covers gmrwt + gmtwt and
// this many lines.
constexpr uint32_t kTriggeredReadoutMargin = 5;
// Fast trigger: the bridge's exposure time is at least this, in us.
constexpr float kFastExposureFloorUs = 1.0f;
// Fast trigger: lines before the image besides the leader, full vertical
// readout or (mono / colour) vertical binning or decimation.
constexpr uint32_t kFastLeadFull = 11;
constexpr uint32_t kFastLeadReducedMono = 9;
constexpr uint32_t kFastLeadReducedColour = 7;
constexpr uint32_t kLeaderLinesFull = 64;        // embedded lines at horizontal factor 1
// Plain triggered: timing parameter 2 after the exposure (sensor running).
constexpr uint32_t kParameterRunning = 1;

// Register widths and masks.
constexpr uint32_t kFrameLengthBytes = 3;
constexpr uint32_t kFrameLengthMask = 0xFFFFFF;
constexpr uint32_t kShutterBytes = 3;
constexpr uint32_t kShutterMask = 0x0FFFFF;      // 20 bits
constexpr uint32_t kGainBytes = 2;
constexpr uint32_t kGainMask = 0x1FF;            // 9 bits: 0x3514, bit 0 of 0x3515
constexpr uint32_t kBlackLevelBytes = 2;
// Gain codes are tenths of a dB.
constexpr float kGainCodesPerDb = 10.0f;

// Test pattern generators (TestPatternGeneratorSelector) and the patterns
// each knows.
constexpr uint32_t kGeneratorSensor = 0;
constexpr uint32_t kGeneratorBridge = 2;
constexpr uint32_t kPatternOff = 0;
constexpr uint32_t kBridgePatternOn = 11;

// The sensor generator's four registers per pattern (0x3520, 0x3540,
// 0x3550, 0x3551); pattern 0 is the image, 3 the sensor's test image.
struct SensorPattern {
  uint32_t pattern;
  uint8_t control;
  uint8_t enable;
  uint8_t mode;
  uint8_t select;
  bool blacks_out;  // the black level registers read 0 while it runs
};
constexpr SensorPattern kSensorPatterns[] = {
    {kPatternOff, 0x10, 1, 2, 0, false},
    {3, 0x1F, 0, 7, 3, true},
};

// A non-negative float to an unsigned count, truncating and saturating;
// negative values and NaN give 0.
[[nodiscard]] uint32_t ToCount(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    return std::numeric_limits<uint32_t>::max();
  }
  return static_cast<uint32_t>(value);
}

// Whole lines of an exposure: (e - 2.47) / LP in single precision, rounded.
[[nodiscard]] uint32_t ExposureLines(float exposure_us, float line_period_us) {
  return ToCount(static_cast<double>((exposure_us - SAL_IMX568_EXPOSURE_OFFSET_US) /
                                     line_period_us) +
                 0.5);
}

// The sensor's specific values through the slot, checked.
[[nodiscard]] int32_t SpecificValues(SAL_Context* ctx, SAL_IMX568_Specific* out, const char* function,
                       int line) {
  SAL_SpecificValuesFn slot = ctx->handlers.GetSensorSpecificValues;
  if (slot == nullptr) return Expect(GC_ERR_NOT_IMPLEMENTED, function, line);
  return Expect(slot(ctx, 0, &out->gmrwt, &out->gmtwt, &out->gsdly), function, line);
}

// The black level registers 0x35B4 (low byte) and 0x35B5.
[[nodiscard]] int32_t WriteBlackLevel(SAL_Context* ctx, uint32_t value, const char* function, int line) {
  return SAL_IMX568_WriteSensorBytes(ctx, SAL_IMX568_REG_BLACK_LEVEL, value, kBlackLevelBytes,
                                     0xFFFF, function, line);
}

// Frame length and shutter between the two writes of the register hold. A
// failing write inside still releases the hold; its code is answered.
[[nodiscard]] int32_t WriteFrame(SAL_Context* ctx, uint32_t frame_lines, uint32_t shutter,
                   const char* function) {
  const int32_t r = SAL_Kit_WithHold(ctx, SAL_IMX568_REG_HOLD, [&] {
    const int32_t w = SAL_Kit_WriteWide(ctx, SAL_IMX568_REG_FRAME_LENGTH,
                                        frame_lines & kFrameLengthMask, kFrameLengthBytes);
    if (w != GC_ERR_SUCCESS) return w;
    return SAL_Kit_WriteWide(ctx, SAL_IMX568_REG_SHUTTER, shutter & kShutterMask, kShutterBytes);
  });
  return Expect(r, function, kLineExposureHold);
}

// Fast trigger: the bridge exposes from the trigger edge for t us after the
// read-out wait, then waits d us before the next frame may start.
[[nodiscard]] int32_t ApplyFastTriggerExposure(SAL_Context* ctx, float exposure_us, uint32_t frame_lines,
                                 const SAL_IMX568_Specific& values, const char* function) {
  SAL_CameraDefinition& d = ctx->definition;
  const float lp = d.SensorLinePeriod.value;
  const float wait_us = static_cast<float>(values.gmrwt) * lp;
  float t = exposure_us - SAL_IMX568_EXPOSURE_OFFSET_FAST_US - wait_us;
  if (t < kFastExposureFloorUs) t = kFastExposureFloorUs;
  int32_t r = SAL_IMX568_BridgeFloat(ctx, SAL_IMX568_REQ_EXPOSURE, t, function,
                                     kLineExposureFastTime);
  if (r != GC_ERR_SUCCESS) return r;
  d.ExposureTime.value = wait_us + t + SAL_IMX568_EXPOSURE_OFFSET_FAST_US;

  const bool full_vertical = d.BinningVertical.value == 1 && d.DecimationVertical.value == 1;
  const uint32_t lead = full_vertical ? kFastLeadFull
                        : SAL_IMX568_IsColour(ctx) ? kFastLeadReducedColour
                                                   : kFastLeadReducedMono;
  const uint32_t spare_lines = frame_lines - d.Height.value - 1 - (values.gmrwt + values.gmtwt) -
                               (kLeaderLinesFull / SAL_IMX568_HorizontalFactor(ctx) + lead);
  const uint32_t delay_us =
      ToCount(static_cast<double>(static_cast<float>(spare_lines) * lp));
  r = SAL_IMX568_BridgeWord(ctx, SAL_IMX568_REQ_TRIGGER_TIME, delay_us, function,
                            kLineExposureFastDelay);
  if (r != GC_ERR_SUCCESS) return r;
  d.LinesPerFrame.value = frame_lines;
  return GC_ERR_SUCCESS;
}

// Plain triggered operation: the bridge exposes whole lines and times the
// read-out itself.
[[nodiscard]] int32_t ApplyTriggeredExposure(SAL_Context* ctx, float exposure_us, uint32_t frame_lines,
                               const SAL_IMX568_Specific& values, const char* function) {
  SAL_CameraDefinition& d = ctx->definition;
  const float lp = d.SensorLinePeriod.value;
  const float t = static_cast<float>(ExposureLines(exposure_us, lp)) * lp;
  int32_t r = SAL_IMX568_BridgeFloat(ctx, SAL_IMX568_REQ_EXPOSURE, t, function, kLineExposureTime);
  if (r != GC_ERR_SUCCESS) return r;
  d.ExposureTime.value = t + SAL_IMX568_EXPOSURE_OFFSET_US;
  r = SAL_IMX568_BridgeWord(ctx, SAL_IMX568_REQ_TRIGGER_TIME, 0, function, kLineExposureDelay);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t readout_us = ToCount(static_cast<double>(
      static_cast<float>(values.gmrwt + values.gmtwt + kTriggeredReadoutMargin) * lp));
  r = SAL_IMX568_SetTimingParameter(ctx, SAL_IMX568_PARAMETER_TIME, readout_us, function,
                                    kLineExposureParameterTime);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_IMX568_BridgeFloat(ctx, SAL_IMX568_REQ_LINE_PERIOD, lp, function, kLineExposurePeriod);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_IMX568_SetTimingParameter(ctx, SAL_IMX568_PARAMETER_RUNNING, kParameterRunning, function,
                                    kLineExposureRunning);
  if (r != GC_ERR_SUCCESS) return r;
  d.LinesPerFrame.value = frame_lines;
  return GC_ERR_SUCCESS;
}

// The sensor's generator: its four registers, then the black level, which
// the test image needs at 0 and the image gets back from the stored value
// (the stored value is not touched by the test image).
[[nodiscard]] int32_t ApplySensorPattern(SAL_Context* ctx, const SensorPattern& p, const char* function) {
  const uint32_t registers[][2] = {{SAL_IMX568_REG_PATTERN_CONTROL, p.control},
                                   {SAL_IMX568_REG_PATTERN_ENABLE, p.enable},
                                   {SAL_IMX568_REG_PATTERN_MODE, p.mode},
                                   {SAL_IMX568_REG_PATTERN_SELECT, p.select}};
  for (const auto& reg : registers) {
    const int32_t r = SAL_IMX568_WriteSensor(ctx, reg[0], reg[1], function, kLinePatternWrite);
    if (r != GC_ERR_SUCCESS) return r;
  }
  if (p.blacks_out) return WriteBlackLevel(ctx, 0, function, kLinePatternBlackLevel);
  return sal_imx568::CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx,
                              ctx->definition.SensorBlackLevelOffsetRaw.value, function,
                              kLinePatternBlackLevel);
}

[[nodiscard]] int32_t UnsupportedPattern(uint32_t pattern) {
  KV_LOG(KV_DL_FATAL, "SAL_IMX568_SetTestPattern - ERROR: unsupported test pattern %d\n",
         static_cast<int>(pattern));
  return GC_ERR_NOT_IMPLEMENTED;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_IMX568_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr char kFn[] = "SAL_IMX568_SetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetExposureTime %.3f\n", static_cast<double>(exposure_us));
  int32_t r = SAL_Kit_Guard(
      kFile, ctx, {.function = kFn, .line_ctx = kLineExposureCtx, .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;

  float e = exposure_us;
  if (e < d.ExposureTime.min) {
    e = d.ExposureTime.min;
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX568_SetExposureTime Warning: Exposure time is limited by min (%.2f)\n",
           static_cast<double>(e));
  }
  if (e > d.ExposureTime.max) {
    e = d.ExposureTime.max;
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX568_SetExposureTime Warning: Exposure time is limited by max (%.2f)\n",
           static_cast<double>(e));
  }
  r = CheckSettable(ctx->handlers.IsExposureTime_Settable, ctx, e, kFn, kLineExposureSettable);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_IMX568_Specific values{};
  r = SpecificValues(ctx, &values, kFn, kLineExposureValues);
  if (r != GC_ERR_SUCCESS) return r;

  const float lp = d.SensorLinePeriod.value;
  const bool triggered = d.TriggerMode.value == kTriggerOn;
  const uint32_t x = triggered ? 0 : ExposureLines(e, lp);
  const uint32_t margin = values.gmtwt + kShutterMargin;

  // The frame: the window's minimum, stretched for a long free-running
  // exposure, then to the frame-rate limit.
  uint32_t frame_lines = SAL_IMX568_MinLinesPerFrame(ctx) + d.Height.value - d.HeightMax.max;
  if (!triggered && x > frame_lines - margin) frame_lines = x + margin;
  if (d.AcquisitionTimingMode.value == kTimingFrameRateLimit) {
    const float frame_period_lines = 1000000.0f / (d.AcquisitionFrameRate.value * lp);
    uint32_t limit = ToCount(static_cast<double>(frame_period_lines) + kFrameRateRoundUp);
    // The sensor exposes the frame minus the shutter, and the shutter field
    // holds 20 bits: a longer frame would expose far longer than asked.
    const uint64_t reachable = static_cast<uint64_t>(x) + kShutterMask;
    if (limit > reachable) {
      limit = static_cast<uint32_t>(reachable);
      KV_LOG(KV_DL_WARNING,
             "SAL_IMX568_SetExposureTime Warning: Frame length is limited by the shutter range "
             "(%u lines)\n",
             limit);
    }
    if (limit > frame_lines) frame_lines = limit;
  }
  uint32_t shutter = frame_lines >= x ? frame_lines - x : 0;
  if (shutter < margin) shutter = margin;

  r = WriteFrame(ctx, frame_lines, shutter, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  if (!triggered) {
    d.ExposureTime.value = static_cast<float>(x) * lp + SAL_IMX568_EXPOSURE_OFFSET_US;
    d.LinesPerFrame.value = frame_lines;
    return GC_ERR_SUCCESS;
  }
  if (SAL_IMX568_IsPlainTriggered(ctx)) {
    return ApplyTriggeredExposure(ctx, e, frame_lines, values, kFn);
  }
  return ApplyFastTriggerExposure(ctx, e, frame_lines, values, kFn);
}

int32_t SAL_IMX568_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  static constexpr char kFn[] = "SAL_IMX568_GetExposureTime_Min";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_GetExposureTime_Min\n");
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, exposure_us,
                                  {kFn, kLineMinimumCtx, kLineMinimumOut, "exposure_us"});
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const float lp = d.SensorLinePeriod.value;
  float minimum = lp + SAL_IMX568_EXPOSURE_OFFSET_US;
  if (d.TriggerMode.value != 0 && !SAL_IMX568_IsPlainTriggered(ctx)) {
    // Fast trigger: the read-out wait, the bridge's shortest exposure and
    // its offset.
    SAL_IMX568_Specific values{};
    r = SpecificValues(ctx, &values, kFn, kLineMinimumValues);
    if (r != GC_ERR_SUCCESS) return r;
    minimum = static_cast<float>(values.gmrwt) * lp + kFastExposureFloorUs +
              SAL_IMX568_EXPOSURE_OFFSET_FAST_US;
  }
  d.ExposureTime.min = minimum;
  *exposure_us = minimum;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Frame rate

int32_t SAL_IMX568_SetAcquisitionFrameRate(SAL_Context* ctx, float fps) {
  static constexpr char kFn[] = "SAL_IMX568_SetAcquisitionFrameRate";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineFrameRateCtx);
  const int32_t r = CheckSettable(ctx->handlers.IsAcquisitionFrameRate_Settable, ctx, fps, kFn,
                                  kLineFrameRateSettable);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.AcquisitionFrameRate.value = fps;
  // The frame rate acts through the exposure's frame length.
  return SAL_IMX568_ApplyExposure(ctx, kFn, kLineFrameRateExposure);
}

// ---------------------------------------------------------------------------
// Gain

int32_t SAL_IMX568_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr char kFn[] = "SAL_IMX568_SetGainSelector";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetGainSelector: %d\n", static_cast<int>(selector));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGainSelectorCtx);
  const int32_t r = CheckSettable(ctx->handlers.IsGainSelector_Settable, ctx, selector, kFn,
                                  kLineGainSelectorSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // Every selector reaches the one analog gain.
  ctx->definition.GainSelector.value = selector;
  return GC_ERR_SUCCESS;
}

// The sensor takes the gain in tenths of a dB (truncated); the stored Gain
// is the programmed value, so a replay of it programs the same code.
int32_t SAL_IMX568_SetGain(SAL_Context* ctx, float gain_db) {
  static constexpr char kFn[] = "SAL_IMX568_SetGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetGain: %f\n", static_cast<double>(gain_db));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGainCtx);
  int32_t r = CheckSettable(ctx->handlers.IsGain_Settable, ctx, gain_db, kFn, kLineGainSettable);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t code = ToCount(static_cast<double>(gain_db * kGainCodesPerDb));
  r = Expect(SAL_Kit_WithHold(ctx, SAL_IMX568_REG_HOLD,
                              [&] {
                                return SAL_Kit_WriteWide(ctx, SAL_IMX568_REG_GAIN,
                                                         code & kGainMask, kGainBytes);
                              }),
             kFn, kLineGainHold);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.Gain.value = static_cast<float>(code & kGainMask) / kGainCodesPerDb;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX568_GetGain(SAL_Context* ctx, float* gain_db) {
  static constexpr char kFn[] = "SAL_IMX568_GetGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_GetGain\n");
  int32_t r = SAL_Kit_GuardOutput(kFile, ctx, gain_db, kFn, kLineGetGainCtx, kLineGetGainOut);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t code = 0;
  r = Expect(SAL_Kit_ReadWide(ctx, SAL_IMX568_REG_GAIN, kGainBytes, &code), kFn, kLineGetGainRead);
  if (r != GC_ERR_SUCCESS) return r;
  *gain_db = static_cast<float>(code & kGainMask) / kGainCodesPerDb;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Black level

int32_t SAL_IMX568_SetSensorBlackLevelOffsetRaw(SAL_Context* ctx, uint32_t value) {
  static constexpr char kFn[] = "SAL_IMX568_SetSensorBlackLevelOffsetRaw";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetSensorBlackLevelOffsetRaw %d\n", static_cast<int>(value));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBlackLevelCtx);
  if (value > SAL_IMX568_BLACK_LEVEL_MAX) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX568_SetSensorBlackLevelOffsetRaw ERROR: BlackLevelOffset - out of range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t r = WriteBlackLevel(ctx, value, kFn, kLineBlackLevelWrite);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.SensorBlackLevelOffsetRaw.value = value;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Test pattern

int32_t SAL_IMX568_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static constexpr char kFn[] = "SAL_IMX568_SetTestPattern";
  KV_LOG(KV_DL_TRACE, "SAL_IMX568_SetTestPattern\n");
  int32_t r = SAL_Kit_Guard(
      kFile, ctx,
      {.function = kFn,
       .line_ctx = kLinePatternCtx,
       .refuse_while_acquiring = true,
       .acquiring_message = "SAL_IMX568_SetTestPattern ERROR: acquisition is running\n",
       .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsTestPattern_Settable, ctx, pattern, kFn,
                    kLinePatternSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // The pattern is checked against the selected generator before anything
  // changes: a refused one leaves the running pattern as it is.
  const uint32_t generator = ctx->definition.TestPatternGeneratorSelector.value;
  const SensorPattern* chosen = nullptr;
  if (generator == kGeneratorSensor) {
    for (const SensorPattern& p : kSensorPatterns) {
      if (p.pattern == pattern) chosen = &p;
    }
    if (chosen == nullptr) return UnsupportedPattern(pattern);
  } else if (generator == kGeneratorBridge) {
    if (pattern != kBridgePatternOn && pattern != kPatternOff) return UnsupportedPattern(pattern);
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX568_SetTestPattern - ERROR: invalid selector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }

  // The bridge's image stops for every pattern but its own; it comes back
  // when a later step fails, as TestPattern keeps the old pattern then.
  DAL_Context* dal = ctx->DAL_context;
  const uint8_t bridge_before = dal->cx3_test_pattern_on.load();
  dal->cx3_test_pattern_on = 0;
  if (chosen != nullptr) {
    r = ApplySensorPattern(ctx, *chosen, kFn);
    if (r == GC_ERR_SUCCESS) ctx->sensor_test_pattern = pattern;
  } else if (pattern == kBridgePatternOn) {
    dal->cx3_test_pattern_on = 1;
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX_MIPI_UpdatePayloadSize(ctx), kFn, kLinePatternPayload);
  if (r != GC_ERR_SUCCESS) {
    dal->cx3_test_pattern_on = bridge_before;
    return r;
  }
  ctx->definition.TestPattern.value = pattern;
  return GC_ERR_SUCCESS;
}
