// IMX927 sensor file: line period, exposure, multi-slope HDR and its two
// voltages, die temperature, identity, trigger mode with the sensor's
// operating mode, and the feature replay after a mode switch.
//
// Timing runs on two clocks. Free-running, the sensor's HMAX counts the line
// in steps of A0 (1 / 42.926 us); triggered, the camera's line timer
// (register 75) counts it in steps of A1 (1 / 74.25 us) and HMAX follows one
// count below the converted timer count. Exposures are whole multiples of
// the exposure step u (2 or 4 lines): free-running through the shutter
// position S within a frame of F lines, triggered through the camera's
// exposure line count D (register 68).
//
// The arithmetic keeps the single and double precision steps of the
// sensor's timing model, so the programmed counts match it bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/kv_log.h"

using sal_imx927::ApplyExposure;
using sal_imx927::ApplyLinePeriod;
using sal_imx927::CallSlot;
using sal_imx927::CheckSettable;
using sal_imx927::Expect;
using sal_imx927::ReadCamera;
using sal_imx927::ReadSensor;
using sal_imx927::WriteCamera;
using sal_imx927::WriteSensor;

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX927_FILE;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineLinePeriodCtx = 1502;
constexpr int kLineLinePeriodSettable = 1506;
constexpr int kLineLinePeriodHmax = 1511;
constexpr int kLineLinePeriodTimer = 1543;
constexpr int kLineLinePeriodSensor = 1551;
constexpr int kLineLinePeriodLimits = 1558;
constexpr int kLineExposureMinCtx = 1571;
constexpr int kLineExposureMinOut = 1573;
constexpr int kLineExposureMinValues = 1577;
constexpr int kLineExposureCtx = 1598;
constexpr int kLineExposureSettable = 1608;
constexpr int kLineExposureValues = 1612;
constexpr int kLineExposureFrameRate = 1629;
constexpr int kLineExposureShutter = 1671;
constexpr int kLineExposureVmax = 1702;
constexpr int kLineExposureCamera = 1707;
constexpr int kLineExposureUpdateRead = 1708;
constexpr int kLineExposureUpdateWrite = 1709;
constexpr int kLineMultiSlopeCtx = 1725;
constexpr int kLineMultiSlopeSteps = 1731;
constexpr int kLineHdrCtx = 1781;
constexpr int kLineHdrStages = 1796;
constexpr int kLineTemperatureCtx = 1812;
constexpr int kLineTemperatureOut = 1814;
constexpr int kLineTemperatureSteps = 1820;
constexpr int kLineIdentityCtx = 1846;
constexpr int kLineIdentityRead = 1851;
constexpr int kLineModeCtx = 1902;
constexpr int kLineModeControlRead = 1911;
constexpr int kLineModeControlWrite = 1913;
constexpr int kLineModeController = 1918;
constexpr int kLineModeProgram = 1935;
constexpr int kLineTriggerCtx = 1951;
constexpr int kLineTriggerSteps = 1957;
constexpr int kLineReplayCtx = 1985;
constexpr int kLineReplaySteps = 1991;

constexpr uint32_t kTriggerOn = 1;
constexpr uint32_t kTimingFrameRateLimit = 2;  // AcquisitionTimingMode
constexpr uint32_t kMultiSlopeOn = 1;
constexpr uint32_t kColourFilterMono = 1;      // PixelColorFilter

// Lines of the frame kept beyond the exposure, in exposure steps over GMTWT.
constexpr uint32_t kShutterMarginSteps = 2;
// Sensor register written before each shutter update.
constexpr uint32_t kShutterUpdate = 0x0234;

// Multi-slope: the limits are in 1/10000 of the knee range, which is in
// hundredths of the frame.
constexpr double kKneeRangeDivisor = 100.0;
constexpr uint32_t kExposureLimitScale = 10000;
constexpr uint32_t kMultiSlopeControlA = 0x02B8;  // 0x40 on, 0x41 off
constexpr uint32_t kMultiSlopeControlB = 0x0603;  // 1 on, 0 off
constexpr uint32_t kKneeFirst = 1;
constexpr uint32_t kKneeSecond = 2;
// Saturation thresholds in millionths of the 3.3 V reference; the first
// knee's voltage stays within 0 to 1 V, the second's within 1 to 2.5 V.
constexpr double kThresholdScale = 1e6;
constexpr double kReferenceVolts = 3.3;
constexpr float kFirstKneeVoltsMax = 1.0f;
constexpr float kSecondKneeVoltsMin = 1.0f;
constexpr float kSecondKneeVoltsMax = 2.5f;
constexpr uint32_t kFirstThresholdMax = 300000;
constexpr uint32_t kSecondThresholdMax = 760000;

// Die temperature: a written 1 clears once the sensor took the reading; the
// raw word converts as (r - 51.9) / 1.3 degrees Celsius.
constexpr uint32_t kTemperatureStart = 1;
constexpr double kTemperatureRawOffset = 51.9;
constexpr double kTemperatureRawPerDegree = 1.3;

// Identity: 18 bits in 0x2A20..0x2A22 (the third's bits 0-1), the colour
// filter flag in bit 2 of the third; the id holds the digits 9, 2, 7 in
// three 6-bit fields.
constexpr uint32_t kIdMask = 0x3FFFF;
constexpr uint32_t kIdHighBits = 0x03;
constexpr uint32_t kFilterBit = 0x04;
constexpr uint32_t kIdDigitBits = 6;
constexpr uint32_t kIdDigitMask = 0x3F;

// The power-sequence controller's output port and the words of a restart:
// sensor supplies off, then (free-run / triggered) on and released.
constexpr uint32_t kControllerOutputPort = 1;
constexpr uint32_t kPortOff = 0x04;
constexpr uint32_t kPortOnFreeRun[] = {0x04, 0x05};
constexpr uint32_t kPortOnTriggered[] = {0x06, 0x07};
constexpr uint32_t kModeControlCleared =
    SAL_IMX927_CONTROL_STARTED | SAL_IMX927_CONTROL_TRIGGERED | SAL_IMX927_CONTROL_TRAIN;
// After a trigger-mode switch: the operating mode into 0x0600, 0x0480 := 2.
constexpr uint32_t kTriggerSelectValue = 0x02;

[[nodiscard]] bool Triggered(const SAL_Context* ctx) {
  return ctx->sensor_operating_mode == SAL_IMX927_MODE_TRIGGERED;
}

// A non-negative float to an unsigned count, saturating.
[[nodiscard]] uint32_t ToCount(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// value into `bytes` consecutive sensor registers, low byte first, each
// byte masked to 8 bits.
[[nodiscard]] int32_t WriteBytes(SAL_Context* ctx, uint32_t address, uint64_t value, uint32_t bytes,
                   const char* function, int line) {
  for (uint32_t i = 0; i < bytes; ++i) {
    const int32_t r = WriteSensor(ctx, address + i, (value >> (8 * i)) & 0xFF, function, line);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// A setter's entry: the context, then the feature's settable check.
template <typename Slot, typename Value>
[[nodiscard]] int32_t Enter(SAL_Context* ctx, Slot SAL_Handlers::*settable, Value value, const char* function,
              int line_ctx, int line_settable) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, line_ctx);
  return CheckSettable(ctx->handlers.*settable, ctx, value, function, line_settable);
}

}  // namespace

// ---------------------------------------------------------------------------
// Line period

int32_t SAL_IMX927_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static constexpr const char* kFn = "SAL_IMX927_SetSensorLinePeriod";
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetSensorLinePeriod: %f\n", static_cast<double>(period_us));
  int32_t r = Enter(ctx, &SAL_Handlers::IsSensorLinePeriod_Settable, period_us, kFn,
                    kLineLinePeriodCtx, kLineLinePeriodSettable);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  uint32_t hmax_table = 0;
  r = Expect(SAL_IMX927_GetHMAX(ctx, &hmax_table), kFn, kLineLinePeriodHmax);
  if (r != GC_ERR_SUCCESS) return r;

  // The minimal count and its step: free-running the table's HMAX in A0;
  // triggered the line timer's count of HMAX + 1 sensor clocks in A1.
  const bool triggered = Triggered(ctx);
  const double step = triggered ? SAL_IMX927_A1 : SAL_IMX927_A0;
  uint32_t count = hmax_table;
  if (triggered) {
    count = ToCount(std::ceil((static_cast<double>(hmax_table) + 1.0) /
                              SAL_IMX927_SENSOR_CLOCK_MHZ * SAL_IMX927_LINE_TIMER_MHZ));
  }
  const float minimum = static_cast<float>(static_cast<double>(count) * step);
  d.SensorLinePeriod.min = minimum;
  // The period in force given again (a trigger mode change applies it in
  // the new mode's units) is rounded from the period asked for, so that
  // going to and fro between the modes does not add a step each way.
  const bool again = period_us == d.SensorLinePeriod.value &&
                     ctx->line_period_request_us > 0.0f &&
                     d.SensorLinePeriod.value == ctx->line_period_request_gave_us;
  const float asked = again ? ctx->line_period_request_us : period_us;
  float period = minimum;
  if (asked > minimum) {
    count = ToCount(std::ceil(static_cast<float>(static_cast<double>(asked) / step)));
    period = static_cast<float>(count) * static_cast<float>(step);
  }
  uint32_t hmax = count;
  if (triggered) {
    r = WriteCamera(ctx, SAL_IMX927_REG_LINE_TIMER, count, kFn, kLineLinePeriodTimer);
    if (r != GC_ERR_SUCCESS) return r;
    const double clocks = std::ceil(static_cast<double>(count) * SAL_IMX927_SENSOR_CLOCK_MHZ /
                                    SAL_IMX927_LINE_TIMER_MHZ);
    hmax = ToCount(clocks - 1.0);
  }
  r = WriteBytes(ctx, SAL_IMX927_HMAX, hmax, 2, kFn, kLineLinePeriodSensor);
  if (r != GC_ERR_SUCCESS) return r;
  d.SensorLinePeriod.value = period;
  ctx->line_period_request_us = asked;
  ctx->line_period_request_gave_us = period;

  // The exposure bounds of the new period, then the exposure again.
  SAL_Handlers& h = ctx->handlers;
  r = CallSlot(h.GetExposureTime_Min, ctx, &d.ExposureTime.min, kFn, kLineLinePeriodLimits);
  if (r == GC_ERR_SUCCESS) {
    r = CallSlot(h.GetExposureTime_Max, ctx, &d.ExposureTime.max, kFn, kLineLinePeriodLimits);
  }
  if (r != GC_ERR_SUCCESS) return r;
  return ApplyExposure(ctx, kFn, kLineLinePeriodLimits);
}

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_IMX927_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us_min) {
  static constexpr const char* kFn = "SAL_IMX927_GetExposureTime_Min";
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_GetExposureTime_Min\n");
  int32_t r = SAL_Kit_GuardGetter(
      kFile, ctx, exposure_us_min,
      {kFn, kLineExposureMinCtx, kLineExposureMinOut, "exposure_us_min"});
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t gmrwt = 0;
  uint32_t gmtwt = 0;
  uint32_t gsdly = 0;
  r = Expect(SAL_IMX927_GetGMRWT_Values(ctx, &gmrwt, &gmtwt, &gsdly), kFn,
             kLineExposureMinValues);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const float period = d.SensorLinePeriod.value;
  const float u = static_cast<float>(SAL_IMX927_ExposureStep(ctx));
  double minimum = 0.0;
  if (Triggered(ctx)) {
    const float lines = period * u * static_cast<float>(gmrwt + 1);
    minimum = static_cast<double>(lines) + SAL_IMX927_EXPOSURE_OFFSET_TRIGGERED;
  } else {
    const float lines = period * (2.0f * u);
    minimum = static_cast<double>(lines) + SAL_IMX927_EXPOSURE_OFFSET_FREE_RUN;
  }
  d.ExposureTime.min = static_cast<float>(minimum);
  *exposure_us_min = d.ExposureTime.min;
  return GC_ERR_SUCCESS;
}

namespace {

// The timing values one exposure is computed from.
struct ExposureInputs {
  uint32_t vmax = 0;
  uint32_t gmrwt = 0;
  uint32_t gmtwt = 0;
  uint32_t gsdly = 0;
  uint32_t u = 2;
  float period = 0.0f;
};

// What the exposure programs: frame length F, camera exposure lines D and
// shutter position S.
struct ExposureLines {
  int64_t frame = 0;
  uint32_t exposure = 0;
  int64_t shutter = 0;
};

// F from VMAX and the window, with the multi-slope delay and the
// frame-rate limit.
[[nodiscard]] int32_t FrameLength(SAL_Context* ctx, const ExposureInputs& in, int64_t* frame) {
  static constexpr const char* kFn = "SAL_IMX927_SetExposureTime";
  const SAL_CameraDefinition& d = ctx->definition;
  int64_t f = static_cast<int64_t>(in.vmax) + d.Height.value - d.HeightMax.value;
  f = std::max<int64_t>(f, 0);
  if (d.MultiSlopeMode.value == kMultiSlopeOn) f += 2 * in.u * in.gsdly;
  if (d.AcquisitionTimingMode.value == kTimingFrameRateLimit) {
    float fps = 0.0f;
    const int32_t r = CallSlot(ctx->handlers.GetAcquisitionFrameRate, ctx, &fps, kFn,
                               kLineExposureFrameRate);
    if (r != GC_ERR_SUCCESS) return r;
    if (fps > 0.0f && in.period > 0.0f) {
      const float lines = std::ceil(1000000.0f / fps / in.period);
      f = std::max<int64_t>(f, ToCount(lines));
    }
  }
  *frame = f;
  return GC_ERR_SUCCESS;
}

// Free-running: D lines of exposure end the frame; S counts the rest in
// exposure steps, less two. A long exposure extends the frame.
ExposureLines FreeRunLines(float exposure_us, const ExposureInputs& in, int64_t frame) {
  ExposureLines out;
  const float lines = static_cast<float>(static_cast<double>(exposure_us) -
                                         SAL_IMX927_EXPOSURE_OFFSET_FREE_RUN) /
                      in.period;
  out.exposure = ToCount(static_cast<double>(lines) + 0.5);
  const int64_t reserve = static_cast<int64_t>(in.u) * (in.gmtwt + kShutterMarginSteps);
  if (static_cast<int64_t>(out.exposure) > frame - reserve) frame = out.exposure + reserve;
  out.frame = frame;
  out.shutter = (frame - out.exposure) / in.u - kShutterMarginSteps;
  return out;
}

// Triggered: D is a whole number of exposure steps after GMRWT steps; the
// shutter plays no part.
ExposureLines TriggeredLines(float exposure_us, const ExposureInputs& in, int64_t frame) {
  ExposureLines out;
  out.frame = frame;
  const float u = static_cast<float>(in.u);
  const float lines = static_cast<float>(static_cast<double>(exposure_us) -
                                         SAL_IMX927_EXPOSURE_OFFSET_TRIGGERED) /
                      in.period;
  const long steps = std::lroundf((lines - u * static_cast<float>(in.gmrwt)) / u);
  out.exposure = in.u * ToCount(static_cast<double>(steps));
  out.shutter = 0;
  return out;
}

// One shutter word: bytes 0 to 2, bit 0 cleared.
[[nodiscard]] int32_t WriteShutter(SAL_Context* ctx, uint32_t address, int64_t shutter) {
  const uint64_t word = static_cast<uint64_t>(std::max<int64_t>(shutter, 0)) & ~uint64_t{1};
  return WriteBytes(ctx, address, word, 3, "SAL_IMX927_SetExposureTime", kLineExposureShutter);
}

// The three multi-slope shutters: the knee points sit at their exposure
// limits (1/10000 of the frame's range beyond the main shutter), each
// rounded to the exposure step.
[[nodiscard]] int32_t WriteMultiSlopeShutters(SAL_Context* ctx, const ExposureInputs& in,
                                const ExposureLines& lines) {
  const int64_t s = lines.shutter;
  const auto range =
      static_cast<int64_t>(std::trunc(static_cast<double>(lines.frame - in.gmtwt - s) /
                                      kKneeRangeDivisor));
  const int64_t s2 = s + range * (ctx->multislope_exposure_limit[kKneeFirst] / kExposureLimitScale);
  const int64_t s3 =
      s + range * (ctx->multislope_exposure_limit[kKneeSecond] / kExposureLimitScale);
  const float u = static_cast<float>(in.u);
  const int64_t j = std::lroundf(static_cast<float>(s) / u);
  const int64_t l2 = std::lroundf(static_cast<float>(s2) / u);
  const int64_t m = std::lroundf(static_cast<float>(s3) / u);
  int32_t r = WriteShutter(ctx, SAL_IMX927_SHUTTER, in.u * m);
  if (r == GC_ERR_SUCCESS) r = WriteShutter(ctx, SAL_IMX927_SHUTTER_2, in.u * l2);
  if (r == GC_ERR_SUCCESS) r = WriteShutter(ctx, SAL_IMX927_SHUTTER_3, in.u * j);
  return r;
}

}  // namespace

int32_t SAL_IMX927_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kFn = "SAL_IMX927_SetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetExposureTime %.3f\n", static_cast<double>(exposure_us));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineExposureCtx);
  SAL_CameraDefinition& d = ctx->definition;
  float t = exposure_us;
  if (t < d.ExposureTime.min) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX927_SetExposureTime Warning: Exposure time is limited by min (%.2f)\n",
           static_cast<double>(d.ExposureTime.min));
    t = d.ExposureTime.min;
  }
  int32_t r = CheckSettable(ctx->handlers.IsExposureTime_Settable, ctx, t, kFn,
                            kLineExposureSettable);
  if (r != GC_ERR_SUCCESS) return r;
  ExposureInputs in;
  r = Expect(SAL_IMX927_GetVMAX(ctx, &in.vmax), kFn, kLineExposureValues);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX927_GetGMRWT_Values(ctx, &in.gmrwt, &in.gmtwt, &in.gsdly), kFn,
               kLineExposureValues);
  }
  if (r != GC_ERR_SUCCESS) return r;
  in.u = SAL_IMX927_ExposureStep(ctx);
  in.period = d.SensorLinePeriod.value;

  int64_t frame = 0;
  r = FrameLength(ctx, in, &frame);
  if (r != GC_ERR_SUCCESS) return r;
  const bool triggered = Triggered(ctx);
  ExposureLines lines = triggered ? TriggeredLines(t, in, frame) : FreeRunLines(t, in, frame);
  lines.shutter = std::max<int64_t>(lines.shutter, in.gmtwt);

  r = WriteSensor(ctx, kShutterUpdate, 1, kFn, kLineExposureShutter);
  if (r != GC_ERR_SUCCESS) return r;
  if (d.MultiSlopeMode.value == kMultiSlopeOn) {
    r = WriteMultiSlopeShutters(ctx, in, lines);
  } else {
    r = WriteBytes(ctx, SAL_IMX927_SHUTTER, static_cast<uint64_t>(lines.shutter), 3, kFn,
                   kLineExposureShutter);
  }
  if (r == GC_ERR_SUCCESS) {
    r = WriteBytes(ctx, SAL_IMX927_VMAX, static_cast<uint64_t>(lines.frame), 3, kFn,
                   kLineExposureVmax);
  }
  if (r == GC_ERR_SUCCESS) {
    r = WriteCamera(ctx, SAL_IMX927_REG_EXPOSURE, lines.exposure, kFn, kLineExposureCamera);
  }
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX927_REG_UPDATE,
                                     SAL_IMX927_UPDATE_EXPOSURE, SAL_IMX927_UPDATE_EXPOSURE, kFn,
                                     kLineExposureUpdateRead, kLineExposureUpdateWrite);
  }
  if (r != GC_ERR_SUCCESS) return r;

  // What the sensor exposes with these counts.
  float exposed_lines = 0.0f;
  double offset = 0.0;
  if (triggered) {
    exposed_lines = static_cast<float>(lines.exposure + in.u * in.gmrwt);
    offset = SAL_IMX927_EXPOSURE_OFFSET_TRIGGERED;
  } else {
    exposed_lines =
        static_cast<float>(lines.frame - static_cast<int64_t>(in.u) * (lines.shutter + 2));
    offset = SAL_IMX927_EXPOSURE_OFFSET_FREE_RUN;
  }
  d.ExposureTime.value = static_cast<float>(static_cast<double>(exposed_lines * in.period) + offset);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Multi-slope HDR

int32_t SAL_IMX927_SetMultiSlopeMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_IMX927_SetMultiSlopeMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetMultiSlopeMode %d\n", static_cast<int>(mode));
  int32_t r = Enter(ctx, &SAL_Handlers::IsMultiSlopeMode_Settable, mode, kFn, kLineMultiSlopeCtx,
                    kLineMultiSlopeSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const bool on = mode == kMultiSlopeOn;
  r = WriteSensor(ctx, kMultiSlopeControlA, on ? 0x40 : 0x41, kFn, kLineMultiSlopeSteps);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, kMultiSlopeControlB, on ? 0x01 : 0x00, kFn, kLineMultiSlopeSteps);
  }
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.MultiSlopeMode.value = mode;
  r = ApplyExposure(ctx, kFn, kLineMultiSlopeSteps);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX927_UpdateHDRVoltages(ctx), kFn, kLineMultiSlopeSteps);
}

int32_t SAL_IMX927_SetMultiSlopeKneePointCount(SAL_Context* ctx, uint32_t count) {
  static constexpr const char* kFn = "SAL_IMX927_SetMultiSlopeKneePointCount";
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetMultiSlopeKneePointCount %d\n", static_cast<int>(count));
  const int32_t r = Enter(ctx, &SAL_Handlers::IsMultiSlopeKneePointCount_Settable, count, kFn,
                          kLineMultiSlopeCtx, kLineMultiSlopeSteps);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.MultiSlopeKneePointCount.value = count;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX927_SetMultiSlopeKneePointSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr const char* kFn = "SAL_IMX927_SetMultiSlopeKneePointSelector";
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetMultiSlopeKneePointSelector %d\n",
         static_cast<int>(selector));
  const int32_t r = Enter(ctx, &SAL_Handlers::IsMultiSlopeKneePointSelector_Settable, selector,
                          kFn, kLineMultiSlopeCtx, kLineMultiSlopeSteps);
  if (r != GC_ERR_SUCCESS) return r;
  // The knee arrays hold SAL_MULTISLOPE_KNEE_POINTS entries.
  if (selector >= SAL_MULTISLOPE_KNEE_POINTS) return GC_ERR_INVALID_VALUE;
  SAL_CameraDefinition& d = ctx->definition;
  d.MultiSlopeKneePointSelector.value = selector;
  d.MultiSlopeExposureLimit.value = ctx->multislope_exposure_limit[selector];
  d.MultiSlopeSaturationThreshold.value = ctx->multislope_saturation_threshold[selector];
  const bool first = selector == kKneeFirst;
  d.MultiSlopeSaturationThreshold.min = first ? 0 : kFirstThresholdMax;
  d.MultiSlopeSaturationThreshold.max = first ? kFirstThresholdMax : kSecondThresholdMax;
  return GC_ERR_SUCCESS;
}

namespace {

// The knee entry of the current selector; null (and -1019) outside the
// arrays.
uint32_t* KneeEntry(SAL_Context* ctx, uint32_t* array) {
  const uint32_t selector = ctx->definition.MultiSlopeKneePointSelector.value;
  return selector < SAL_MULTISLOPE_KNEE_POINTS ? &array[selector] : nullptr;
}

}  // namespace

int32_t SAL_IMX927_SetMultiSlopeExposureLimit(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX927_SetMultiSlopeExposureLimit";
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetMultiSlopeExposureLimit %d\n", static_cast<int>(value));
  const int32_t r = Enter(ctx, &SAL_Handlers::IsMultiSlopeExposureLimit_Settable, value, kFn,
                          kLineMultiSlopeCtx, kLineMultiSlopeSteps);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t* entry = KneeEntry(ctx, ctx->multislope_exposure_limit);
  if (entry == nullptr) return GC_ERR_INVALID_VALUE;
  *entry = value;
  ctx->definition.MultiSlopeExposureLimit.value = value;
  return ApplyExposure(ctx, kFn, kLineMultiSlopeSteps);
}

int32_t SAL_IMX927_SetMultiSlopeSaturationThreshold(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX927_SetMultiSlopeSaturationThreshold";
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetMultiSlopeSaturationThreshold %d\n",
         static_cast<int>(value));
  const int32_t r = Enter(ctx, &SAL_Handlers::IsMultiSlopeSaturationThreshold_Settable, value,
                          kFn, kLineMultiSlopeCtx, kLineMultiSlopeSteps);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t* entry = KneeEntry(ctx, ctx->multislope_saturation_threshold);
  if (entry == nullptr) return GC_ERR_INVALID_VALUE;
  // The voltages are set from the new threshold; when that fails, the
  // threshold in force is put back.
  const uint32_t in_force = *entry;
  const uint32_t answered = ctx->definition.MultiSlopeSaturationThreshold.value;
  *entry = value;
  ctx->definition.MultiSlopeSaturationThreshold.value = value;
  const int32_t applied = Expect(SAL_IMX927_UpdateHDRVoltages(ctx), kFn, kLineMultiSlopeSteps);
  if (applied != GC_ERR_SUCCESS) {
    *entry = in_force;
    ctx->definition.MultiSlopeSaturationThreshold.value = answered;
  }
  return applied;
}

void SAL_IMX927_SeedKneeThresholds(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The second knee's range begins where the first one's ends; a threshold
  // below it (the context starts at 0) reads as the range's first value,
  // which drives the knee's voltage as 0 did.
  uint32_t& second = ctx->multislope_saturation_threshold[kKneeSecond];
  if (second < kFirstThresholdMax) second = kFirstThresholdMax;
}

int32_t SAL_IMX927_UpdateHDRVoltages(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX927_UpdateHDRVoltages";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineHdrCtx);
  if (ctx->definition.MultiSlopeMode.value != kMultiSlopeOn) return GC_ERR_SUCCESS;
  const auto volts = [ctx](uint32_t knee) {
    return static_cast<float>(ctx->multislope_saturation_threshold[knee] / kThresholdScale *
                              kReferenceVolts);
  };
  const float first = std::clamp(volts(kKneeFirst), 0.0f, kFirstKneeVoltsMax);
  const float second = std::clamp(volts(kKneeSecond), kSecondKneeVoltsMin, kSecondKneeVoltsMax);
  const auto set = [ctx](uint32_t dac_address, float voltage) {
    return Expect(SAL_CMV_PowerStageSet(ctx, SAL_IMX927_HDR_DAC_SELECT, dac_address,
                                        SAL_IMX927_HDR_DAC_CHANNEL, SAL_IMX927_HDR_DAC_CALCULATOR,
                                        SAL_IMX927_HDR_DAC_LDAC, SAL_IMX927_HDR_DAC_POWER_ENABLE,
                                        voltage),
                  kFn, kLineHdrStages);
  };
  const int32_t r = set(SAL_IMX927_HDR_DAC_A, first);
  if (r != GC_ERR_SUCCESS) return r;
  return set(SAL_IMX927_HDR_DAC_B, second);
}

// ---------------------------------------------------------------------------
// Die temperature and identity

int32_t SAL_IMX927_GetTemperatureImageSensorDieRaw(SAL_Context* ctx, float* sensor_temperature) {
  static constexpr const char* kFn = "SAL_IMX927_GetTemperatureImageSensorDieRaw";
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_GetTemperatureImageSensorDieRaw\n");
  int32_t r = SAL_Kit_GuardGetter(
      kFile, ctx, sensor_temperature,
      {kFn, kLineTemperatureCtx, kLineTemperatureOut, "sensor_temperature"});
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_IMX927_TEMPERATURE_START, kTemperatureStart, kFn,
                  kLineTemperatureSteps);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SAL_Common_BusyWaitMs(1);  // A pause: the wait always answers success
  uint32_t start = 0;
  r = ReadSensor(ctx, SAL_IMX927_TEMPERATURE_START, &start, kFn, kLineTemperatureSteps);
  if (r != GC_ERR_SUCCESS) return r;
  if (start == kTemperatureStart) {
    KV_LOG(KV_DL_TRACE,
           "SAL_IMX927_GetTemperatureImageSensorDieRaw: sensor is in standby mode - the "
           "temperature is not available\n");
    return GC_ERR_NOT_AVAILABLE;
  }
  uint32_t raw = 0;
  r = ReadSensor(ctx, SAL_IMX927_TEMPERATURE, &raw, kFn, kLineTemperatureSteps);
  if (r != GC_ERR_SUCCESS) return r;
  *sensor_temperature =
      static_cast<float>((static_cast<double>(raw) - kTemperatureRawOffset) /
                         kTemperatureRawPerDegree);
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX927_CheckSensorType(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX927_CheckSensorType";
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_CheckSensorType\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineIdentityCtx);
  uint32_t bytes[3] = {0, 0, 0};
  for (uint32_t i = 0; i < 3; ++i) {
    const int32_t r = ReadSensor(ctx, SAL_IMX927_ID_0 + i, &bytes[i], kFn, kLineIdentityRead);
    if (r != GC_ERR_SUCCESS) return r;
  }
  const uint32_t id = ((bytes[2] & kIdHighBits) << 16 | (bytes[1] & 0xFF) << 8 | (bytes[0] & 0xFF));
  const uint32_t filter = (bytes[2] & kFilterBit) != 0 ? 1 : 0;
  if (id == 0 || id == kIdMask) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX927_CheckSensorType Error: Sensor doesn't respond\n");
    return GC_ERR_INVALID_VALUE;
  }
  if (DAL_GetAttrSensorType(ctx->DAL_context) != SAL_IMX927_SENSOR_TYPE) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX927_CheckSensorType Error: Sensor is not defined\n");
    return GC_ERR_INVALID_VALUE;
  }
  int32_t result = GC_ERR_SUCCESS;
  if (id != SAL_IMX927_ID) {
    const auto digit = [](uint32_t value, uint32_t field) {
      return static_cast<unsigned>((value >> (kIdDigitBits * field)) & kIdDigitMask);
    };
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX927_CheckSensorType Error: Sensor Type register value is not correct (0x%x "
           "!= 0x%x). It should be %x%x%x but the sensor reports %x%x%x\n",
           static_cast<unsigned>(SAL_IMX927_ID), static_cast<unsigned>(id),
           digit(SAL_IMX927_ID, 2), digit(SAL_IMX927_ID, 1), digit(SAL_IMX927_ID, 0),
           static_cast<unsigned>(id >> (2 * kIdDigitBits)), digit(id, 1), digit(id, 0));
    result = GC_ERR_INVALID_VALUE;
  }
  const uint32_t expected = ctx->definition.PixelColorFilter.value == kColourFilterMono ? 1 : 0;
  if (expected != filter) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX927_CheckSensorType Error: Sensor Color register value is not correct. It "
           "should be %d but sensor reports %d\n",
           static_cast<int>(expected), static_cast<int>(filter));
    return GC_ERR_INVALID_VALUE;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Operating mode, trigger mode and feature replay

int32_t SAL_IMX927_InitSensorMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_IMX927_InitSensorMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_InitSensorMode %d\n", static_cast<int>(mode));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineModeCtx);
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  const bool triggered = mode == SAL_IMX927_MODE_TRIGGERED;

  // The sensor held, its supplies cycled into the mode's port words, then
  // released.
  uint32_t control = 0;
  int32_t r = ReadCamera(ctx, SAL_IMX927_REG_CONTROL, &control, kFn, kLineModeControlRead);
  if (r != GC_ERR_SUCCESS) return r;
  control &= ~kModeControlCleared;
  r = WriteCamera(ctx, SAL_IMX927_REG_CONTROL, control, kFn, kLineModeControlWrite);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t* on = triggered ? kPortOnTriggered : kPortOnFreeRun;
  for (const uint32_t port : {kPortOff, on[0], on[1]}) {
    r = Expect(SAL_IMX4xx_PowerSequenceSendData(ctx, kControllerOutputPort, port), kFn,
               kLineModeController);
    if (r != GC_ERR_SUCCESS) return r;
    (void)SAL_Common_BusyWaitMs(1);  // A pause: the wait always answers success
  }
  control |= SAL_IMX927_CONTROL_STARTED;
  if (triggered) control |= SAL_IMX927_CONTROL_TRIGGERED;
  r = WriteCamera(ctx, SAL_IMX927_REG_CONTROL, control, kFn, kLineModeControlWrite);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SAL_Common_BusyWaitMs(1);  // A pause: the wait always answers success

  r = Expect(SAL_IMX927_InitSensorRegisters(ctx), kFn, kLineModeProgram);
  if (r == GC_ERR_SUCCESS) r = ApplyLinePeriod(ctx, kFn, kLineModeProgram);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->sensor_operating_mode = mode;
  return GC_ERR_SUCCESS;
}

namespace {

// The sensor's operating mode (programmed anew when it changes) and the
// exposure follow the trigger mode.
[[nodiscard]] int32_t FollowTriggerMode(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX927_SetTriggerMode";
  const uint32_t wanted =
      value == kTriggerOn ? SAL_IMX927_MODE_TRIGGERED : SAL_IMX927_MODE_FREE_RUN;
  if (wanted == ctx->sensor_operating_mode) return GC_ERR_SUCCESS;
  int32_t r = Expect(SAL_IMX927_InitSensorMode(ctx, wanted), kFn, kLineTriggerSteps);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX927_SetFeaturesDefault(ctx), kFn, kLineTriggerSteps);
  if (r == GC_ERR_SUCCESS) r = WriteSensor(ctx, SAL_IMX927_OPERATING_MODE, wanted, kFn, kLineTriggerSteps);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, SAL_IMX927_TRIGGER_SELECT, kTriggerSelectValue, kFn, kLineTriggerSteps);
  }
  if (r != GC_ERR_SUCCESS) return r;
  return ApplyExposure(ctx, kFn, kLineTriggerSteps);
}

}  // namespace

int32_t SAL_IMX927_SetTriggerMode(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX927_SetTriggerMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetTriggerMode %d\n", static_cast<int>(value));
  int32_t r = Enter(ctx, &SAL_Handlers::IsTriggerMode_Settable, value, kFn, kLineTriggerCtx,
                    kLineTriggerSteps);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_SetTriggerModeAndFollow(ctx, value, FollowTriggerMode), kFn,
               kLineTriggerSteps);
}

namespace {

// The stored features a re-initialised sensor gets back, in order.
constexpr SAL_KitReapplyStep kReplaySteps[] = {
    SAL_KIT_REAPPLY(ExposureTime),
    SAL_KIT_REAPPLY(SensorLinePeriod),
    SAL_KIT_REAPPLY(SensorBitDepth),
    SAL_KIT_REAPPLY(OffsetX),
    SAL_KIT_REAPPLY(OffsetY),
    SAL_KIT_REAPPLY(TestPattern),
    SAL_KIT_REAPPLY(Gain),
    SAL_KIT_REAPPLY(ReverseX),
    SAL_KIT_REAPPLY(ReverseY),
    SAL_KIT_REAPPLY(BinningSelector),
    SAL_KIT_REAPPLY(BinningHorizontalPattern),
    SAL_KIT_REAPPLY(BinningVerticalPattern),
    SAL_KIT_REAPPLY(BinningVertical),
    SAL_KIT_REAPPLY(BinningHorizontal),
    SAL_KIT_REAPPLY(DecimationSelector),
    SAL_KIT_REAPPLY(DecimationVertical),
    SAL_KIT_REAPPLY(DecimationHorizontal),
};
// The window as it was before the replay, which the binning steps reset.
constexpr SAL_KitReapplyStep kWindowSteps[] = {
    SAL_KIT_REAPPLY(Width),
    SAL_KIT_REAPPLY(Height),
    SAL_KIT_REAPPLY(OffsetX),
    SAL_KIT_REAPPLY(OffsetY),
};

template <uint32_t N>
[[nodiscard]] int32_t Replay(SAL_Context* ctx, const SAL_KitReapplyStep (&steps)[N]) {
  return SAL_Kit_Reapply(kFile, ctx, steps, N, "SAL_IMX927_SetFeaturesDefault", kLineReplaySteps);
}

}  // namespace

int32_t SAL_IMX927_SetFeaturesDefault(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetFeaturesDefault\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_IMX927_SetFeaturesDefault", kLineReplayCtx);
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t width = d.Width.value;
  const uint32_t height = d.Height.value;
  const uint32_t offset_x = d.OffsetX.value;
  const uint32_t offset_y = d.OffsetY.value;
  const int32_t r = Replay(ctx, kReplaySteps);
  if (r != GC_ERR_SUCCESS) return r;
  d.Width.value = width;
  d.Height.value = height;
  d.OffsetX.value = offset_x;
  d.OffsetY.value = offset_y;
  return Replay(ctx, kWindowSteps);
}
