// IMX811 sensor file: exposure, shutter mode, frame rate, black level, gain
// read-back, high conversion gain, MultipleADC and test pattern.
//
// The exposure is programmed in whole multiples of 4 lines. A free-running
// rolling shutter sets the frame length (register 72) and the exposure
// offset in lines (register 73); a triggered rolling shutter and the global
// reset release shutter expose for a duration (register 70, 4 ns units)
// with a fixed offset of lines.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "platform/kv_log.h"

using sal_imx811::ApplyExposure;
using sal_imx811::CheckSettable;
using sal_imx811::Expect;
using sal_imx811::SelectedMode;
using sal_imx811::WriteCamera;
using sal_imx811::WriteSensor;

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX811_FILE;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineExposureMinCtx = 1402;
constexpr int kLineExposureMinOut = 1404;
constexpr int kLineExposureCtx = 1421;
constexpr int kLineExposureInputs = 1438;
constexpr int kLineExposureControlRead = 1466;
constexpr int kLineExposureControlWrite = 1467;
constexpr int kLineExposureRegisters = 1512;
constexpr int kLineShutterCtx = 1540;
constexpr int kLineShutterSettable = 1552;
constexpr int kLineShutterSensor = 1571;
constexpr int kLineShutterControlRead = 1575;
constexpr int kLineShutterControlWrite = 1576;
constexpr int kLineFrameRateCtx = 1590;
constexpr int kLineFrameRateSteps = 1601;
constexpr int kLineBlackCtx = 1622;
constexpr int kLineBlackSteps = 1634;
constexpr int kLineBlackGetCtx = 1645;
constexpr int kLineBlackGetOut = 1647;
constexpr int kLineBlackGetSteps = 1652;
constexpr int kLineGainCtx = 1663;
constexpr int kLineGainOut = 1665;
constexpr int kLineGainSteps = 1675;
constexpr int kLineHcgCtx = 1688;
constexpr int kLineHcgSteps = 1693;
constexpr int kLineAdcCtx = 1704;
constexpr int kLineAdcSteps = 1710;
constexpr int kLinePatternCtx = 1722;
constexpr int kLinePatternSteps = 1736;

// Sensor registers.
constexpr uint32_t kSensorGlobalReset = 0x0018;
constexpr uint32_t kSensorShutterA = 0x906C;
constexpr uint32_t kSensorShutterB = 0x9070;
constexpr uint32_t kSensorBlackLevel = 0x22B3;  // low byte; high byte at 0x22B4
constexpr uint32_t kSensorHighConversionGain = 0x9033;
constexpr uint32_t kSensorTestPattern = 0x2240;

// Register 64 bits that every exposure write clears or sets: bit 1
// (training) and bit 4 (exposure by duration); the shutter mode's: bit 1
// and bit 3 (global reset release).
constexpr uint32_t kExposureControlBits = SAL_IMX811_CONTROL_TRAIN | SAL_IMX811_CONTROL_DURATION;
constexpr uint32_t kShutterControlBits = SAL_IMX811_CONTROL_TRAIN | SAL_IMX811_CONTROL_GLOBAL_RESET;
constexpr uint32_t kApplySettings = 2;             // register 65
constexpr uint32_t kExposureOffsetMask = 0xFFFFF;  // register 73, 20 bits
constexpr float kDurationStepsPerUs = 250.0f;      // register 70 counts 4 ns

constexpr uint32_t kShutterRolling = 1;
constexpr uint32_t kShutterGlobalResetRelease = 2;
constexpr uint32_t kTriggerOn = 1;
constexpr uint32_t kTimingFrameRateLimit = 2;

// Exposures are whole multiples of this many lines; a free-running rolling
// shutter keeps at least this many lines of offset and of frame beyond it.
constexpr uint32_t kLineStep = 4;
constexpr uint32_t kMinimumOffsetLines = 16;
// Lines of offset of a triggered rolling shutter.
constexpr uint32_t kTriggeredOffsetLines = 16;

constexpr uint32_t kPatternOff = 0;
constexpr uint32_t kPatternRamp = 3;

constexpr uint32_t kSelectorAll = 0;
constexpr uint32_t kSelectorAnalogAll = 1;
constexpr uint32_t kSelectorDigitalAll = 2;

// A setter refused while acquisition runs, with "<function> ERROR:
// acquisition is running".
[[nodiscard]] int32_t GuardIdle(SAL_Context* ctx, const char* function, int line, const char* message) {
  return SAL_Kit_GuardIdle(kFile, ctx, function, line, message);
}

// Lines of offset of the global reset release shutter: 2 in the binned
// Bayer mode, 8 in the binned mono mode, else 4.
[[nodiscard]] uint32_t GlobalResetOffsetLines(uint32_t mode) {
  if (mode == SAL_IMX811_MODE_BAYER_BINNED) return 2;
  if (mode == SAL_IMX811_MODE_MONO_BINNED) return 8;
  return 4;
}

// Lines to a whole multiple of 4: remainders 0 and 1 round down, 2 and 3 up.
[[nodiscard]] uint32_t ToLineStep(uint32_t lines) {
  const uint32_t rest = lines % kLineStep;
  return rest < kLineStep / 2 ? lines - rest : lines + (kLineStep - rest);
}

// Register 70 for an exposure of `lines` after an offset of `offset` lines:
// (lines + offset + 1 - 0.5) line periods, computed in double and rounded
// to float, in 4 ns steps.
[[nodiscard]] uint32_t DurationSteps(uint32_t lines, uint32_t offset, float line_period) {
  const double duration_us =
      (static_cast<double>(lines) + static_cast<double>(offset) + 0.5) *
      static_cast<double>(line_period);
  return static_cast<uint32_t>(std::trunc(static_cast<float>(duration_us) * kDurationStepsPerUs));
}

}  // namespace

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_IMX811_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us_min) {
  static constexpr const char* kFn = "SAL_IMX811_GetExposureTime_Min";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_GetExposureTime_Min\n");
  const int32_t r = SAL_Kit_GuardGetter(
      kFile, ctx, exposure_us_min,
      {kFn, kLineExposureMinCtx, kLineExposureMinOut, "exposure_us_min"});
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const bool rolling = d.SensorShutterMode.value == kShutterRolling;
  d.ExposureTime.min = d.SensorLinePeriod.value * (rolling ? 16.0f : 4.0f);
  *exposure_us_min = d.ExposureTime.min;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX811_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kFn = "SAL_IMX811_SetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_SetExposureTime %f\n", static_cast<double>(exposure_us));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineExposureCtx);
  SAL_CameraDefinition& d = ctx->definition;
  float t = exposure_us;
  if (t > d.ExposureTime.max) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX811_SetExposureTime Warning: ExposureTime %f us was limited by max %f us\n",
           static_cast<double>(exposure_us), static_cast<double>(d.ExposureTime.max));
    t = d.ExposureTime.max;
  }
  // Written so that a request that is not a number takes the minimum too.
  if (!(t >= d.ExposureTime.min)) t = d.ExposureTime.min;

  uint32_t trigger_mode = 0;
  uint32_t mode = 0;
  uint32_t frame_lines = 0;
  int32_t r =
      Expect(SAL_Kit_CallSlot(ctx->handlers.GetTriggerMode, ctx, &trigger_mode), kFn,
             kLineExposureInputs);
  if (r == GC_ERR_SUCCESS) {
    r = SelectedMode(ctx, &mode, kFn, kLineExposureInputs);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_GetMinimalXVSPeriod(ctx, mode, d.SensorBitDepth.value, &frame_lines),
               kFn, kLineExposureInputs);
  }
  if (r != GC_ERR_SUCCESS) return r;

  const float line_period = d.SensorLinePeriod.value;
  const float nearest = line_period > 0.0f ? std::trunc(t / line_period + 0.5f) : 0.0f;
  const uint32_t lines = ToLineStep(static_cast<uint32_t>(std::max(nearest, 0.0f)));
  const bool rolling = d.SensorShutterMode.value == kShutterRolling;

  uint32_t offset = 0;
  if (rolling && trigger_mode != kTriggerOn) {
    // Free run: the frame length follows the exposure (and the frame-rate
    // limit), the exposure starts `offset` lines into the frame.
    r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX811_REG_CONTROL, kExposureControlBits, 0,
                                     kFn, kLineExposureControlRead, kLineExposureControlWrite);
    if (r != GC_ERR_SUCCESS) return r;
    if (d.AcquisitionTimingMode.value == kTimingFrameRateLimit) {
      float fps = 0.0f;
      r = Expect(SAL_Kit_CallSlot(ctx->handlers.GetAcquisitionFrameRate, ctx, &fps), kFn,
                 kLineExposureInputs);
      if (r != GC_ERR_SUCCESS) return r;
      if (fps != 0.0f && line_period > 0.0f) {
        const float limit_lines = std::trunc(1000000.0f / fps / line_period) + 1.0f;
        if (limit_lines > static_cast<float>(frame_lines)) {
          frame_lines = static_cast<uint32_t>(std::min(limit_lines, 4294967040.0f));
        }
      }
    }
    if (lines + kMinimumOffsetLines > frame_lines) frame_lines = lines + kMinimumOffsetLines;
    r = WriteCamera(ctx, SAL_IMX811_REG_FRAME_LENGTH, frame_lines - 1, kFn,
                    kLineExposureRegisters);
    if (r != GC_ERR_SUCCESS) return r;
    const uint32_t step = mode == SAL_IMX811_MODE_BAYER_BINNED ? 2 : 4;
    offset = std::min(frame_lines - lines, frame_lines - kMinimumOffsetLines);
    if (offset < kMinimumOffsetLines) {
      offset = kMinimumOffsetLines;
    } else {
      offset = (offset + step - 1) / step * step;
    }
  } else {
    // Exposure by duration: a triggered rolling shutter after 16 lines, the
    // global reset release shutter after the mode's lines.
    offset = rolling ? kTriggeredOffsetLines : GlobalResetOffsetLines(mode);
    r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX811_REG_CONTROL, kExposureControlBits,
                                     SAL_IMX811_CONTROL_DURATION, kFn, kLineExposureControlRead,
                                     kLineExposureControlWrite);
    if (r == GC_ERR_SUCCESS) {
      r = WriteCamera(ctx, SAL_IMX811_REG_EXPOSURE_DURATION,
                      DurationSteps(lines, offset, line_period), kFn, kLineExposureRegisters);
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = WriteCamera(ctx, SAL_IMX811_REG_EXPOSURE_67, 0, kFn, kLineExposureRegisters);
  if (r == GC_ERR_SUCCESS) {
    r = WriteCamera(ctx, SAL_IMX811_REG_EXPOSURE_OFFSET, offset & kExposureOffsetMask, kFn,
                    kLineExposureRegisters);
  }
  if (r == GC_ERR_SUCCESS) {
    r = WriteCamera(ctx, SAL_IMX811_REG_UPDATE, kApplySettings, kFn, kLineExposureRegisters);
  }
  if (r != GC_ERR_SUCCESS) return r;

  d.ExposureTime.value = static_cast<float>(lines) * line_period;
  if (rolling) {
    d.LinesPerFrame.value = frame_lines;
  } else {
    const float exposure_lines =
        line_period > 0.0f ? std::trunc(d.ExposureTime.value / line_period) : 0.0f;
    d.LinesPerFrame.value = static_cast<uint32_t>(exposure_lines) + frame_lines + 2;
  }
  d.PreciseLinePeriod.value = line_period;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Shutter mode and frame rate

int32_t SAL_IMX811_SetSensorShutterMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_IMX811_SetSensorShutterMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineShutterCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_SetSensorShutterMode val:%d\n", static_cast<int>(mode));
  int32_t r = GuardIdle(ctx, kFn, kLineShutterCtx,
                        "SAL_IMX811_SetSensorShutterMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsSensorShutterMode_Settable, ctx, mode, kFn,
                    kLineShutterSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // The sensor's global reset flag and its two shutter settings.
  struct ShutterSetting {
    uint32_t global_reset;
    uint32_t a;
    uint32_t b;
  };
  ShutterSetting s{};
  if (mode == kShutterRolling) {
    s = {0, 0x40, 2};
  } else if (mode == kShutterGlobalResetRelease) {
    s = {1, 0, 0};
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX811_SetSensorShutterMode Error: invalid sensor_shutter_mode:%d\n",
           static_cast<int>(mode));
    return GC_ERR_INVALID_VALUE;
  }
  r = WriteSensor(ctx, kSensorGlobalReset, s.global_reset, kFn, kLineShutterSensor);
  if (r == GC_ERR_SUCCESS) r = WriteSensor(ctx, kSensorShutterA, s.a, kFn, kLineShutterSensor);
  if (r == GC_ERR_SUCCESS) r = WriteSensor(ctx, kSensorShutterB, s.b, kFn, kLineShutterSensor);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX811_REG_CONTROL, kShutterControlBits,
                                     s.global_reset != 0 ? SAL_IMX811_CONTROL_GLOBAL_RESET : 0,
                                     kFn, kLineShutterControlRead, kLineShutterControlWrite);
  }
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.SensorShutterMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX811_SetAcquisitionFrameRate(SAL_Context* ctx, float frame_rate) {
  static constexpr const char* kFn = "SAL_IMX811_SetAcquisitionFrameRate";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_SetAcquisitionFrameRate %f\n", static_cast<double>(frame_rate));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineFrameRateCtx);
  int32_t r = CheckSettable(ctx->handlers.IsAcquisitionFrameRate_Settable, ctx, frame_rate, kFn,
                            kLineFrameRateSteps);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.AcquisitionFrameRate.value = frame_rate;
  uint32_t trigger_mode = 0;
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.GetTriggerMode, ctx, &trigger_mode), kFn,
             kLineFrameRateSteps);
  if (r != GC_ERR_SUCCESS) return r;
  if (d.SensorShutterMode.value != kShutterRolling || trigger_mode == kTriggerOn) {
    return Expect(SAL_Common_SetAcquisitionFrameRate(ctx, frame_rate), kFn, kLineFrameRateSteps);
  }
  // A free-running rolling shutter: the frame length comes with the
  // exposure; the camera's own frame period stays unlimited.
  if (ctx->sensor_init_disabled == 0) {
    r = ApplyExposure(ctx, kFn, kLineFrameRateSteps);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return WriteCamera(ctx, SAL_IMX811_REG_FRAME_RATE, 0, kFn, kLineFrameRateSteps);
}

// ---------------------------------------------------------------------------
// Black level

namespace {

// The shift from the bit depth's units to the sensor's 16-bit ones.
[[nodiscard]] uint32_t BlackLevelShift(const SAL_Context* ctx) {
  const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
  return bit_depth < 16 ? 16 - bit_depth : 0;
}

}  // namespace

int32_t SAL_IMX811_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX811_SetBlackLevelOffset";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_SetBlackLevelOffset %d\n", static_cast<int>(value));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBlackCtx);
  // In 16-bit units, the bits below the depth's filled with ones.
  const uint32_t shift = BlackLevelShift(ctx);
  const uint64_t word = static_cast<uint64_t>(value) << shift | ((uint64_t{1} << shift) - 1);
  if (word > 0xFFFF) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX811_SetBlackLevelOffset ERROR: BlackLevelOffset - out of range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t r = Expect(SAL_Kit_WriteWide(ctx, kSensorBlackLevel, static_cast<uint32_t>(word), 2),
                           kFn, kLineBlackSteps);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.SensorBlackLevelOffsetRaw.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX811_GetBlackLevelOffset(SAL_Context* ctx, uint32_t* value) {
  static constexpr const char* kFn = "SAL_IMX811_GetBlackLevelOffset";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_GetBlackLevelOffset\n");
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, value,
                                  {kFn, kLineBlackGetCtx, kLineBlackGetOut, "offset"});
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  r = Expect(SAL_Kit_ReadWide(ctx, kSensorBlackLevel, 2, &word), kFn, kLineBlackGetSteps);
  if (r != GC_ERR_SUCCESS) return r;
  *value = word >> BlackLevelShift(ctx);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Gain, conversion gain, ADCs

int32_t SAL_IMX811_GetGain(SAL_Context* ctx, float* gain_db) {
  static constexpr const char* kFn = "SAL_IMX811_GetGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_GetGain\n");
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, gain_db, {kFn, kLineGainCtx, kLineGainOut, "gain"});
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t selector = d.GainSelector.value;
  if (selector == kSelectorAll || selector == kSelectorAnalogAll) {
    // The analog gain as the IMX4xx gain handlers last programmed it.
    *gain_db = ctx->analog_gain_db;
  } else if (selector == kSelectorDigitalAll) {
    r = Expect(SAL_Common_Get_Digital_Gain_Offset(ctx, gain_db, nullptr, d.SensorBitDepth.value),
               kFn, kLineGainSteps);
    if (r != GC_ERR_SUCCESS) return r;
  } else {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  d.Gain.value = *gain_db;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX811_SetHighConversionGain(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX811_SetHighConversionGain";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_SetHighConversionGain %d\n", static_cast<int>(value));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineHcgCtx);
  int32_t r =
      CheckSettable(ctx->handlers.IsHighConversionGain_Settable, ctx, value, kFn, kLineHcgSteps);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, kSensorHighConversionGain, value != 0 ? 0x10 : 0, kFn, kLineHcgSteps);
  }
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.HighConversionGain.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX811_SetMultipleADC(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX811_SetMultipleADC";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_SetMultipleADC %d\n", static_cast<int>(value));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineAdcCtx);
  int32_t r = CheckSettable(ctx->handlers.IsMultipleADC_Settable, ctx, value, kFn, kLineAdcSteps);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.MultipleADC.value = value;
  r = Expect(SAL_IMX4xx_UpdateBinningRanges(ctx), kFn, kLineAdcSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CommandFn update = ctx->handlers.UpdateSensorMode;
  return Expect(update != nullptr ? update(ctx) : GC_ERR_NOT_IMPLEMENTED, kFn, kLineAdcSteps);
}

// ---------------------------------------------------------------------------
// Test pattern

int32_t SAL_IMX811_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static constexpr const char* kFn = "SAL_IMX811_SetTestPattern";
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_SetTestPattern %d\n", static_cast<int>(pattern));
  int32_t r = GuardIdle(ctx, kFn, kLinePatternCtx,
                        "SAL_IMX811_SetTestPattern ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  if (d.TestPatternGeneratorSelector.value != 0) {
    r = Expect(SAL_Common_SetTestPattern(ctx, pattern), kFn, kLinePatternSteps);
    if (r == GC_ERR_SUCCESS) d.TestPattern.value = pattern;
    return r;
  }
  if (pattern != kPatternOff && pattern != kPatternRamp) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX811_SetTestPattern - ERROR: unsupported test pattern %d\n",
           static_cast<int>(pattern));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  r = WriteSensor(ctx, kSensorTestPattern, pattern == kPatternRamp ? 1 : 0, kFn,
                  kLinePatternSteps);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->sensor_test_pattern = pattern;
  d.TestPattern.value = pattern;
  return GC_ERR_SUCCESS;
}
