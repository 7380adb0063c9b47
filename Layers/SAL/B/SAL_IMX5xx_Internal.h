// Pieces shared by the IMX5xx family source files (SAL_IMX5xx_Common.cpp,
// SAL_IMX5xx_Common_DualADC.cpp and SAL_IMX5xx_Common_Exposure.cpp): the
// file they quote in their failure forms, the HMAX unit, the board and
// sensor-type tests and the checked sensor-register write and
// read-modify-write. The sensor files of the family's boards (IMX53x on
// X4G3, IMX542) share the rest: checked writes that quote the caller's own
// file, the re-apply steps of Initialize, the board's GMRWT values, exposure
// lines and the pixel format of a new sensor mode.
#pragma once

#include <cmath>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/kv_log.h"

namespace sal_imx5xx {

// Both files print the family's one source path.
inline constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX5xx_Common"};

// The interface type of the X4G3 board.
inline constexpr uint32_t kInterfaceX4G3 = 8;

// One HMAX unit of the line period (and of the short-interval gap), 1/75 us.
inline constexpr float kHmaxPeriodUs = 0.013333334f;

// Passes a code through; a failure logs the "Expected GC_ERR_SUCCESS" form.
[[nodiscard]] inline int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// The camera's sensor type; 0 without a device context.
[[nodiscard]] inline uint32_t SensorType(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr ? DAL_GetAttrSensorType(ctx->DAL_context) : 0;
}

[[nodiscard]] inline bool OnX4G3(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr &&
         DAL_GetAttrInterfaceType(ctx->DAL_context) == kInterfaceX4G3;
}

[[nodiscard]] inline bool IsMono(const SAL_Context* ctx) { return ctx->definition.PixelColorFilter.value == 1; }

// Types 52 and 66 to 68, the IMX53x members with the second ADC setting
// pair.
[[nodiscard]] inline bool IsType52Or66To68(uint32_t sensor_type) {
  return sensor_type == 52 || (sensor_type >= 66 && sensor_type <= 68);
}

// One sensor register through the context's mailbox; a failure logs the
// Expected form of file, function and line.
[[nodiscard]] inline int32_t WriteSensor(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t address,
                           uint32_t value, const char* function, int line) {
  return SAL_Kit_Expect(file, SAL_Kit_WriteSensorRegister(ctx, address, value), function, line);
}

// One sensor register with the family file's Expected form.
[[nodiscard]] inline int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value,
                           const char* function, int line) {
  return WriteSensor(kFile, ctx, address, value, function, line);
}

// One camera register through SAL_Common_WriteReg; a failure logs the
// Expected form of file, function and line.
[[nodiscard]] inline int32_t WriteCamera(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t reg,
                           uint32_t value, const char* function, int line) {
  return SAL_Kit_Expect(file, SAL_Common_WriteReg(ctx, reg, value), function, line);
}

// reg := (reg AND NOT mask) OR (bits AND mask) on a sensor register; the
// read and the write carry the same Expected form.
[[nodiscard]] inline int32_t ModifySensorRegister(SAL_Context* ctx, uint32_t address, uint32_t mask,
                                    uint32_t bits, const char* function, int line) {
  uint32_t value = 0;
  const int32_t r = Expect(SAL_Kit_ReadSensorRegister(ctx, address, &value), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteSensor(ctx, address, (value & ~mask) | (bits & mask), function, line);
}

// The source lines a board's Initialize quotes for the steps of
// InitializeReapply, one per step (the selector and the gain share one).
struct InitLines {
  int enable = 0;
  int gain = 0;
  int reapply = 0;
  int exposure_mode = 0;
  int pixel_format = 0;
  int modes = 0;
};

// The gain selector Initialize re-applies the 0 dB gain under (analog all).
inline constexpr uint32_t kInitGainSelectorAnalogAll = 1;

// What Initialize re-applies whether or not the sensor steps run.
inline constexpr SAL_KitReapplyStep kInitAlways[] = {
    SAL_KIT_REAPPLY(ExposureMode),
    SAL_KIT_REAPPLY(PixelFormat),
};

// The middle of a board's Initialize, once its clocks are set. With the
// sensor steps on: the EnableSensor member, the analog-all gain selector at
// 0 dB and the family's re-apply list. Always: the exposure mode, then the
// pixel format. With the sensor steps on: the binning. A failure logs the
// Expected form of the caller's file, function and the step's line.
[[nodiscard]] inline int32_t InitializeReapply(const SAL_SensorFile& file, SAL_Context* ctx, bool sensor_steps,
                                 const char* function, const InitLines& lines) {
  SAL_Handlers& h = ctx->handlers;
  int32_t r = GC_ERR_SUCCESS;
  if (sensor_steps) {
    r = SAL_Kit_Expect(file,
                       h.EnableSensor != nullptr ? h.EnableSensor(ctx) : GC_ERR_NOT_IMPLEMENTED,
                       function, lines.enable);
    if (r != GC_ERR_SUCCESS) return r;
    r = SAL_Kit_Expect(file, SAL_Kit_CallSlot(h.SetGainSelector, ctx, kInitGainSelectorAnalogAll),
                       function, lines.gain);
    if (r != GC_ERR_SUCCESS) return r;
    r = SAL_Kit_Expect(file, SAL_Kit_CallSlot(h.SetGain, ctx, SAL_LinearToDecibel(1.0)), function,
                       lines.gain);
    if (r != GC_ERR_SUCCESS) return r;
    r = SAL_Kit_Reapply(file, ctx, IMX5xx_INIT_REAPPLY_STEPS, IMX5xx_INIT_REAPPLY_STEP_COUNT,
                        function, lines.reapply);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = SAL_Kit_Reapply(file, ctx, kInitAlways, 1, function, lines.exposure_mode);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_Reapply(file, ctx, kInitAlways + 1, 1, function, lines.pixel_format);
  if (r != GC_ERR_SUCCESS || !sensor_steps) return r;
  return SAL_Kit_Reapply(file, ctx, SAL_KIT_BINNING_STEPS, SAL_KIT_BINNING_STEP_COUNT, function,
                         lines.modes);
}

// The GMRWT, GMTWT and GSDLY of the current mode from the context's
// GetSensorSpecificValues member (selector 0); -1003 without it.
struct Timing {
  uint32_t gmrwt = 0;
  uint32_t gmtwt = 0;
  uint32_t gsdly = 0;
};
[[nodiscard]] inline int32_t ReadTiming(SAL_Context* ctx, Timing* t) {
  if (ctx->handlers.GetSensorSpecificValues == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return ctx->handlers.GetSensorSpecificValues(ctx, 0, &t->gmrwt, &t->gmtwt, &t->gsdly);
}

// What an exposure is counted from: the sensor's exposure offset, then the
// board's values above. A failure logs the Expected form of file, function
// and line.
[[nodiscard]] inline int32_t ReadExposureTiming(const SAL_SensorFile& file, SAL_Context* ctx,
                                  const char* function, int line, float* error_us, Timing* t) {
  const int32_t r = SAL_Kit_Expect(file, SAL_IMX5xx_GetExpTimeError(ctx, error_us), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_Expect(file, ReadTiming(ctx, t), function, line);
}

// The GMRWT values of a new sensor mode: the board's values above into the
// sensor's registers. A failure logs the Expected form of file, function
// and line.
[[nodiscard]] inline int32_t ApplyModeTiming(const SAL_SensorFile& file, SAL_Context* ctx,
                               const char* function, int line) {
  Timing t{};
  const int32_t r = SAL_Kit_Expect(file, ReadTiming(ctx, &t), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_Expect(file, SAL_IMX5xx_SetGMRWT_Values(ctx, t.gmrwt, t.gmtwt, t.gsdly),
                        function, line);
}

// Lines of an exposure: max(1, floor((t - e) / LP + 0.5)) of the exposure
// less the sensor's offset, the difference and the quotient in single
// precision, the rounding in double; 0xFFFFFFFF at the most.
[[nodiscard]] inline uint32_t ExposureLines(float exposure_us, float error_us, float line_us) {
  const float quotient = (exposure_us - error_us) / line_us;
  const double lines = std::floor(static_cast<double>(quotient) + 0.5);
  if (!(lines >= 1.0)) return 1;  // also NaN
  if (lines >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(lines);
}

// The exposure time of the ExposureTimeSelector: zone 1's or zone 2's
// stored time (kept as the ExposureTime value as well) or the ExposureTime
// value; -1003 and "<function> ExposureTimeSelector not implemented:<n>"
// for another selector.
[[nodiscard]] inline int32_t SelectedExposureTime(SAL_Context* ctx, const char* function, float* exposure_us) {
  SAL_CameraDefinition& d = ctx->definition;
  switch (d.ExposureTimeSelector.value) {
    case IMX5XX_EXPOSURE_TIME_SELECTOR_COMMON:
      break;
    case IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_1:
      d.ExposureTime.value = ctx->zone_exposure_time[0];
      break;
    case IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_2:
      d.ExposureTime.value = ctx->zone_exposure_time[1];
      break;
    default:
      KV_LOG(KV_DL_FATAL, "%s ExposureTimeSelector not implemented:%d\n", function,
             static_cast<int>(d.ExposureTimeSelector.value));
      return GC_ERR_NOT_IMPLEMENTED;
  }
  *exposure_us = d.ExposureTime.value;
  return GC_ERR_SUCCESS;
}

// The pixel format a new sensor mode produces, first part: on a colour
// sensor the formats of the colour phase under horizontal decimation, then
// the new format as the PixelFormat value; nothing on a monochrome one. A
// failure logs the Expected form of file, function and line.
[[nodiscard]] inline int32_t UpdateModeColourFormat(const SAL_SensorFile& file, SAL_Context* ctx,
                                      const char* function, int line) {
  if (IsMono(ctx)) return GC_ERR_SUCCESS;
  int32_t r = SAL_Kit_Expect(file, SAL_IMX5xx_UpdateSupportedPixelFormatsForColorDecimation(ctx),
                             function, line);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t format = 0;
  r = SAL_Kit_Expect(file, SAL_Common_GetNewPixelFormat(ctx, &format), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.PixelFormat.value = format;
  return GC_ERR_SUCCESS;
}

// Second part, on the IMX53x sensors: the dual-ADC form of the format
// through the SetPixelFormat member, with the same Expected form.
[[nodiscard]] inline int32_t SetModeDualAdcFormat(const SAL_SensorFile& file, SAL_Context* ctx,
                                    const char* function, int line) {
  uint32_t format = 0;
  const int32_t r =
      SAL_Kit_Expect(file, SAL_IMX53x_GetNewPixelFormatForDualADC(ctx, &format), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_Expect(file, SAL_Kit_CallSlot(ctx->handlers.SetPixelFormat, ctx, format),
                        function, line);
}

}  // namespace sal_imx5xx
