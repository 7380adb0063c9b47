// IMX4xx base: exposure in its three forms, bit depth, shutter mode,
// parallel ADC and the mode changes of the IMX411 and IMX455. Each ends by
// re-applying what depends on it in the one order the timing needs:
// register program, line period, frame length, exposure, and last the
// link training when the mode index or the bit depth changed.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/kv_log.h"

using namespace sal_imx4xx;

namespace {

// Source lines quoted by the failure forms, one per check.
constexpr int kLineExposureCtx = 1012;
constexpr int kLineExposureInputs = 1030;
constexpr int kLineExposureRegisters = 1085;
constexpr int kLineBitDepthCtx = 1120;
constexpr int kLineBitDepthSteps = 1150;
constexpr int kLineBitDepthTraining = 1172;
constexpr int kLineShutterCtx = 1190;
constexpr int kLineShutterSteps = 1210;
constexpr int kLineParallelCtx = 1240;
constexpr int kLineParallelSteps = 1265;
constexpr int kLineModeCtx = 1290;
constexpr int kLineModeSteps = 1330;
constexpr int kLineModeTraining = 1352;

// Register 64 bits that every exposure write sets or clears.
constexpr uint32_t kExposureControlBits =
    SAL_IMX4XX_CONTROL_EXPOSURE_CLEAR | SAL_IMX4XX_CONTROL_DURATION;
// Register 67 fields.
constexpr uint32_t kStartLineMask = 0x7FFF;
constexpr uint32_t kStartLineShift = 12;
constexpr uint32_t kFramesMask = 0xFFF;
// Register 65 value that applies new exposure and gain settings.
constexpr uint32_t kApplySettings = 2;
// Register 70 counts 4 ns steps.
constexpr float kDurationStepsPerUs = 250.0f;
// The start-line offset is never below 2.
constexpr int64_t kMinimumStartLine = 2;
// Register 64 bits 1 and 2 (mode bit with the exposure clear bit).
constexpr uint32_t kModeControlBits = 0x6;
// Register 64 bits 1 and 3 (global reset release with the exposure clear bit).
constexpr uint32_t kShutterControlBits = 0xA;

[[nodiscard]] bool IsRolling(const SAL_CameraDefinition& d) { return d.SensorShutterMode.value == 1; }

// Black level and SLVS-EC format code of a bit depth; false (with the
// message) for a depth or sensor without one.
struct DepthSetting {
  uint32_t black_level;
  uint32_t format;
};

[[nodiscard]] int32_t DepthSettingOf(uint32_t sensor_type, uint32_t mode_index, uint32_t bit_depth,
                       DepthSetting* setting) {
  switch (bit_depth) {
    case 11:
      if (sensor_type == SAL_IMX4XX_TYPE_IMX455) {
        *setting = mode_index == 1 ? DepthSetting{63, 1} : DepthSetting{255, 2};
        return GC_ERR_SUCCESS;
      }
      if (sensor_type == SAL_IMX4XX_TYPE_IMX411 || sensor_type == SAL_IMX4XX_TYPE_IMX461) {
        *setting = {255, 2};
        return GC_ERR_SUCCESS;
      }
      KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetSensorBitDepth ERROR: unsupported sensor type\n");
      return GC_ERR_INVALID_VALUE;
    case 12: *setting = {255, 2}; return GC_ERR_SUCCESS;
    case 14: *setting = {1023, 3}; return GC_ERR_SUCCESS;
    case 16: *setting = {4095, 4}; return GC_ERR_SUCCESS;
    default:
      KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetSensorBitDepth Error: invalid value:%d\n",
             static_cast<int>(bit_depth));
      return GC_ERR_INVALID_VALUE;
  }
}

// One sensor mode of the IMX411 or IMX455 mode changes.
struct SensorModeRow {
  uint32_t sensor_type;
  uint32_t binning;
  uint32_t mode_index;
  uint32_t parallel_adc_max;
  uint32_t bit_depth_min;
  uint32_t bit_depth_max;
  uint32_t width_max;
  uint32_t height_max;
  uint32_t offset_y_inc;  // 0: unchanged
  uint32_t control_bit2;
};

constexpr SensorModeRow kSensorModes[] = {
#define IMX4XX_MODE_ROW(type, binning, mode, adc, depth_min, depth_max, width, height, offset_inc, \
                        bit2)                                                                     \
  {type, binning, mode, adc, depth_min, depth_max, width, height, offset_inc, bit2},
#include "Layers/SAL/B/sal_imx4xx_modes.def"
#undef IMX4XX_MODE_ROW
};

const SensorModeRow* SensorModeOf(uint32_t sensor_type, uint32_t binning) {
  for (const SensorModeRow& row : kSensorModes) {
    if (row.sensor_type == sensor_type && row.binning == binning) return &row;
  }
  return nullptr;
}

// The full window of a new sensor mode: Width and Height at their new
// maxima, both offsets 0, the maxima of the window recomputed.
constexpr SAL_KitFullWindowRule kFullWindow = {0, 0, 0, SAL_KIT_UPDATE_MAX_RANGES};

// The mode change of the IMX411 (name "SAL_IMX411_UpdateSensorMode") or
// the IMX455.
[[nodiscard]] int32_t UpdateSensorMode(SAL_Context* ctx, uint32_t sensor_type, const char* function) {
  int32_t r = Entry(ctx, function, kLineModeCtx, true);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  if (d.DecimationHorizontal.value != 1) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid horizontal decimation\n", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (d.DecimationVertical.value != 1) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid vertical decimation\n", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  uint32_t previous = 0;
  r = SelectedMode(ctx, &previous, function, kLineModeSteps);
  if (r != GC_ERR_SUCCESS) return r;
  const SensorModeRow* row = SensorModeOf(sensor_type, d.BinningHorizontal.value);
  if (row == nullptr) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid horizontal binning\n", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (d.BinningVertical.value != d.BinningHorizontal.value) {
    KV_LOG(KV_DL_FATAL, "%s Error: Invalid vertical binning\n", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t mode_index = row->binning == 1 && previous == 2 ? 2 : row->mode_index;
  d.ParallelADC.max = row->parallel_adc_max;
  d.SensorBitDepth.min = row->bit_depth_min;
  d.SensorBitDepth.max = row->bit_depth_max;
  d.WidthMax.value = row->width_max;
  d.WidthMax.max = row->width_max;
  d.HeightMax.value = row->height_max;
  d.HeightMax.max = row->height_max;
  if (row->offset_y_inc != 0) d.OffsetY.inc = row->offset_y_inc;

  r = Expect(SAL_IMX4xx_InitRegisters(ctx, mode_index, d.SensorBitDepth.value), function,
             kLineModeSteps);
  if (r == GC_ERR_SUCCESS) r = ApplyLinePeriod(ctx, function, kLineModeSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_SetXVSPeriod(ctx, mode_index, d.SensorBitDepth.value), function,
               kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = ModifyCamera(ctx, SAL_IMX4XX_REG_CONTROL, kModeControlBits,
                     row->control_bit2 != 0 ? SAL_IMX4XX_CONTROL_MODE_BIT : 0, function,
                     kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_ResetFullWindow(kFile, ctx, &kFullWindow, function, kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, function,
                        kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX_SLVS_EC_UpdatePacketLength(ctx), function, kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS) r = ApplyExposure(ctx, function, kLineModeSteps);
  if (r == GC_ERR_SUCCESS && sensor_type == SAL_IMX4XX_TYPE_IMX455) {
    r = ApplyGainSelector(ctx, function, kLineModeSteps);
  }
  if (r == GC_ERR_SUCCESS && mode_index != previous && !SensorAccessOff(ctx)) {
    r = Expect(SAL_IMX4xx_Train(ctx), function, kLineModeTraining);
  }
  if (r != GC_ERR_SUCCESS && mode_index != previous && !SensorAccessOff(ctx)) {
    // The sensor's mode register decides whether the next change trains the
    // link: it gets the previous mode's program back, so that a retry of
    // this change programs the mode again and trains.
    if (SAL_IMX4xx_InitRegisters(ctx, previous, d.SensorBitDepth.value) != GC_ERR_SUCCESS) {
      // When that program did not get through and the sensor still runs the
      // new mode, its link is trained for it now: a retry finds the mode
      // unchanged and would not train. The failed step's code is returned.
      uint32_t now = previous;
      if (SAL_IMX4xx_GetSelectedSensorMode(ctx, &now) == GC_ERR_SUCCESS && now != previous) {
        (void)Expect(SAL_IMX4xx_Train(ctx), function, kLineModeTraining);
      }
    }
  }
  return r;
}

}  // namespace

// ---- exposure ----

int32_t SAL_IMX4xx_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetExposureTime %f\n", static_cast<double>(exposure_us));
  int32_t r = Entry(ctx, kFn, kLineExposureCtx, false);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  float e = exposure_us;
  if (e > d.ExposureTime.max) {
    // The request is named as a whole number of the float itself: a caller's
    // value may lie far beyond any integer (1e30, infinity).
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX4xx_SetExposureTime Warning: ExposureTime %.0f us was limited by max %.0f us\n",
           std::trunc(static_cast<double>(exposure_us)),
           std::trunc(static_cast<double>(d.ExposureTime.max)));
    e = d.ExposureTime.max;
  }
  // Written so that a request that is not a number takes the minimum too.
  if (!(e >= d.ExposureTime.min)) e = d.ExposureTime.min;

  const uint32_t bit_depth = d.SensorBitDepth.value;
  uint32_t mode_index = 0;
  uint32_t frame_lines = 0;
  uint32_t trigger_mode = 0;
  r = SelectedMode(ctx, &mode_index, kFn, kLineExposureInputs);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_GetMinimalXVSPeriod(ctx, mode_index, bit_depth, &frame_lines), kFn,
               kLineExposureInputs);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_Kit_CallSlot(ctx->handlers.GetTriggerMode, ctx, &trigger_mode), kFn,
               kLineExposureInputs);
  }
  if (r != GC_ERR_SUCCESS) return r;
  const float lp = d.SensorLinePeriod.value;
  const int64_t v = frame_lines;

  // Lines per exposure step: one with parallel ADC or vertical binning by 2,
  // else two; the IMX455's mode 4 always reads two.
  int64_t u = d.ParallelADC.value != 0 ? 1 : (d.BinningVertical.value == 2 ? 1 : 2);
  if (SensorType(ctx) == SAL_IMX4XX_TYPE_IMX455 && mode_index == 4) u = 2;

  int64_t start_line = kMinimumStartLine;
  int64_t frames = 0;
  int64_t extra = 0;
  float exposure = 0.0f;
  if (!IsRolling(d) || trigger_mode == 1) {
    // Exposure by duration: global reset release, or a triggered rolling
    // shutter, in an even number of lines.
    const int64_t lead = IsRolling(d) ? 2 * u + 1 : 4 * u + 1;
    int64_t n = lp > 0.0f ? static_cast<int64_t>(std::floor(e / lp)) : 0;
    if ((n & 1) != 0) ++n;
    r = ModifyCamera(ctx, SAL_IMX4XX_REG_CONTROL, kExposureControlBits,
                     SAL_IMX4XX_CONTROL_DURATION, kFn, kLineExposureRegisters);
    if (r != GC_ERR_SUCCESS) return r;
    const double duration_us = (static_cast<double>(lead + n) - 0.5) * static_cast<double>(lp);
    const uint32_t steps = static_cast<uint32_t>(
        std::floor(static_cast<float>(duration_us) * kDurationStepsPerUs));
    r = WriteCamera(ctx, SAL_IMX4XX_REG_DURATION, steps, kFn, kLineExposureRegisters);
    if (r != GC_ERR_SUCCESS) return r;
    exposure = static_cast<float>(n) * lp;
  } else {
    // Free-running rolling shutter: whole frames and a start-line offset.
    r = ModifyCamera(ctx, SAL_IMX4XX_REG_CONTROL, kExposureControlBits, 0, kFn,
                     kLineExposureRegisters);
    if (r != GC_ERR_SUCCESS) return r;
    const float frame_us = static_cast<float>(frame_lines) * lp;
    const float fps = d.AcquisitionFrameRate.value;
    if (fps != 0.0f && e < 1000000.0f / fps && d.AcquisitionTimingMode.value == 2 &&
        frame_us > 0.0f) {
      extra = static_cast<int64_t>(std::floor((1000000.0f / fps - e) / frame_us));
    }
    r = Expect(SAL_IMX4xx_SetXVSPeriod(ctx, mode_index, bit_depth), kFn, kLineExposureRegisters);
    if (r != GC_ERR_SUCCESS) return r;
    const int64_t whole = frame_us > 0.0f ? static_cast<int64_t>(std::floor(e / frame_us)) : 0;
    frames = extra + whole;
    const float rest = e - static_cast<float>(whole) * frame_us;
    const double step_us = static_cast<double>(u) * static_cast<double>(lp);
    const int64_t fit =
        step_us > 0.0
            ? static_cast<int64_t>(std::floor(
                  static_cast<double>(frame_us - std::floor(rest)) / step_us + 0.5))
            : 0;
    start_line = std::min(fit, (v - 2) / u);
    if (start_line <= 1) start_line = kMinimumStartLine;
    exposure = lp * static_cast<float>(v) * static_cast<float>(whole + 1) -
               static_cast<float>(start_line * u) * lp;
  }
  const uint32_t rolling_word =
      (static_cast<uint32_t>(start_line) & kStartLineMask) << kStartLineShift |
      (static_cast<uint32_t>(frames) & kFramesMask);
  r = WriteCamera(ctx, SAL_IMX4XX_REG_ROLLING, rolling_word, kFn, kLineExposureRegisters);
  if (r == GC_ERR_SUCCESS) {
    r = WriteCamera(ctx, SAL_IMX4XX_REG_EXTRA_FRAMES, static_cast<uint32_t>(extra) & kFramesMask,
                    kFn, kLineExposureRegisters);
  }
  if (r == GC_ERR_SUCCESS) {
    r = WriteCamera(ctx, SAL_IMX4XX_REG_UPDATE, kApplySettings, kFn, kLineExposureRegisters);
  }
  if (r != GC_ERR_SUCCESS) return r;
  d.ExposureTime.value = exposure;
  if (IsRolling(d)) {
    d.LinesPerFrame.value = static_cast<uint32_t>(v * (frames + 1));
  } else {
    const int64_t exposure_lines =
        lp > 0.0f ? static_cast<int64_t>(std::floor(exposure / lp)) : 0;
    d.LinesPerFrame.value = static_cast<uint32_t>(exposure_lines + u + v + 1);
  }
  return GC_ERR_SUCCESS;
}

// ---- bit depth ----

int32_t SAL_IMX4xx_SetSensorBitDepth(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetSensorBitDepth";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetSensorBitDepth %d\n", static_cast<int>(value));
  int32_t r = Entry(ctx, kFn, kLineBitDepthCtx, true);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  if (SensorAccessOff(ctx)) {
    d.SensorBitDepth.value = value;
    return GC_ERR_SUCCESS;
  }
  r = CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, value, kFn, kLineBitDepthCtx);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t previous = d.SensorBitDepth.value;
  uint32_t mode_index = 0;
  r = SelectedMode(ctx, &mode_index, kFn, kLineBitDepthSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_InitRegisters(ctx, mode_index, value), kFn, kLineBitDepthSteps);
  }
  if (r != GC_ERR_SUCCESS) return r;
  DepthSetting setting{};
  r = DepthSettingOf(SensorType(ctx), mode_index, value, &setting);
  if (r != GC_ERR_SUCCESS) return r;

  // Until the link has trained for the new depth, a failure puts the old
  // depth back, so that a retry sees the change again and trains.
  const uint32_t previous_black_max = d.SensorBlackLevelOffsetRaw.max;
  d.SensorBitDepth.value = value;
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx,
                              setting.black_level),
             kFn, kLineBitDepthSteps);
  if (r == GC_ERR_SUCCESS) {
    d.SensorBlackLevelOffsetRaw.min = 0;
    d.SensorBlackLevelOffsetRaw.max = (1u << value) - 1;
    r = ApplyLinePeriod(ctx, kFn, kLineBitDepthSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_SetXVSPeriod(ctx, mode_index, value), kFn, kLineBitDepthSteps);
  }
  if (r == GC_ERR_SUCCESS) r = ApplyExposure(ctx, kFn, kLineBitDepthSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX_SLVS_EC_SetFormat(ctx, setting.format), kFn, kLineBitDepthSteps);
  }
  if (r == GC_ERR_SUCCESS && value != previous) {
    r = Expect(SAL_IMX4xx_Train(ctx), kFn, kLineBitDepthTraining);
  }
  if (r != GC_ERR_SUCCESS) {
    d.SensorBitDepth.value = previous;
    d.SensorBlackLevelOffsetRaw.max = previous_black_max;
    return r;
  }
  r = Expect(SAL_IMX4xx_UpdateBinningRanges(ctx), kFn, kLineBitDepthSteps);
  if (r == GC_ERR_SUCCESS && OnX4G3(ctx)) {
    r = Expect(SAL_Common_SetFPGABinModule(ctx), kFn, kLineBitDepthSteps);
  }
  return r;
}

// ---- shutter mode ----

int32_t SAL_IMX4xx_SetSensorShutterMode(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetSensorShutterMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetSensorShutterMode %d\n", static_cast<int>(value));
  int32_t r = Entry(ctx, kFn, kLineShutterCtx, true);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsSensorShutterMode_Settable, ctx, value, kFn,
                    kLineShutterSteps);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t shutter = 0;
  r = ReadSensor(ctx, SAL_IMX4XX_SENSOR_SHUTTER, &shutter, kFn, kLineShutterSteps);
  if (r != GC_ERR_SUCCESS) return r;
  if (value == 1) {
    shutter &= ~1u;
  } else if (value == 2) {
    shutter |= 1u;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetSensorShutterMode Error: invalid sensor_shutter_mode:%d\n",
           static_cast<int>(value));
    return GC_ERR_INVALID_VALUE;
  }
  r = WriteSensor(ctx, SAL_IMX4XX_SENSOR_SHUTTER, shutter, kFn, kLineShutterSteps);
  if (r == GC_ERR_SUCCESS) {
    r = ModifyCamera(ctx, SAL_IMX4XX_REG_CONTROL, kShutterControlBits,
                     value == 2 ? SAL_IMX4XX_CONTROL_GRR : 0, kFn, kLineShutterSteps);
  }
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.SensorShutterMode.value = value;
  r = RefreshExposureMinimum(ctx, kFn, kLineShutterSteps);
  if (r == GC_ERR_SUCCESS) r = ApplyExposure(ctx, kFn, kLineShutterSteps);
  if (r == GC_ERR_SUCCESS) r = ApplyGainSelector(ctx, kFn, kLineShutterSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_UpdateBinningRanges(ctx), kFn, kLineShutterSteps);
  }
  return r;
}

// ---- parallel ADC ----

int32_t SAL_IMX4xx_SetParallelADC(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetParallelADC";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetParallelADC %d\n", static_cast<int>(value));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineParallelCtx);
  int32_t r =
      CheckSettable(ctx->handlers.IsParallelADC_Settable, ctx, value, kFn, kLineParallelSteps);
  if (r != GC_ERR_SUCCESS) return r;
  r = Entry(ctx, kFn, kLineParallelCtx, true);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t mode_number = 0;
  r = Expect(SAL_IMX4xx_GetSensorModeRegister(ctx, &mode_number), kFn, kLineParallelSteps);
  if (r != GC_ERR_SUCCESS) return r;
  if (mode_number > 1) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetParallelADC ERROR: unsupported sensor mode\n");
    return GC_ERR_INVALID_VALUE;
  }
  SAL_CameraDefinition& d = ctx->definition;
  d.ParallelADC.value = value;
  const uint32_t type = SensorType(ctx);
  if (type != SAL_IMX4XX_TYPE_IMX411 && type != SAL_IMX4XX_TYPE_IMX455 &&
      type != SAL_IMX4XX_TYPE_IMX461) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_SetParallelADC ERROR: unsupported sensor type\n");
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t mode_index = value != 0 ? 2 : 1;
  r = Expect(SAL_IMX4xx_InitRegisters(ctx, mode_index, d.SensorBitDepth.value), kFn,
             kLineParallelSteps);
  if (r == GC_ERR_SUCCESS) r = ApplyLinePeriod(ctx, kFn, kLineParallelSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_SetXVSPeriod(ctx, mode_index, d.SensorBitDepth.value), kFn,
               kLineParallelSteps);
  }
  if (r == GC_ERR_SUCCESS) {
    r = ModifyCamera(ctx, SAL_IMX4XX_REG_CONTROL, kModeControlBits,
                     mode_index == 1 ? SAL_IMX4XX_CONTROL_MODE_BIT : 0, kFn, kLineParallelSteps);
  }
  float minimum = 0.0f;
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_GetExposureTime_Min(ctx, &minimum), kFn, kLineParallelSteps);
  }
  if (r == GC_ERR_SUCCESS) r = ApplyExposure(ctx, kFn, kLineParallelSteps);
  if (r == GC_ERR_SUCCESS) r = ApplyGainSelector(ctx, kFn, kLineParallelSteps);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_UpdateBinningRanges(ctx), kFn, kLineParallelSteps);
  }
  return r;
}

// ---- mode changes ----

int32_t SAL_IMX411_UpdateSensorMode(SAL_Context* ctx) {
  return UpdateSensorMode(ctx, SAL_IMX4XX_TYPE_IMX411, "SAL_IMX411_UpdateSensorMode");
}

int32_t SAL_IMX455_UpdateSensorMode(SAL_Context* ctx) {
  return UpdateSensorMode(ctx, SAL_IMX4XX_TYPE_IMX455, "SAL_IMX455_UpdateSensorMode");
}
