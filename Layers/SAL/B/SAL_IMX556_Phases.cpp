// The IMX556 time-of-flight phases (count, selector, angle, exposure of one
// phase and of all), the exposure time, the modulation frequency, the
// illumination (VCSEL) voltage, the readout mode and the start-up. See
// SAL_IMX556_Handlers.h.
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/SAL/B/SAL_IMX556_Handlers.h"
#include "Layers/SAL/B/SAL_IMX556_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX556_FILE;
SAL_KIT_CHECKED_STEPS(kFile);

// The pauses around the sensor's start (ms).
constexpr uint32_t kBeforeStartMs = 1;
constexpr uint32_t kStartStepMs = 10;

// The bandwidth limit the start-up and a readout-mode change apply.
constexpr uint64_t kBandwidthCap = SAL_IMX556_BANDWIDTH_CAP;

// The guard of a handler that talks to the bridge or the sensor.
[[nodiscard]] int32_t GuardRegisters(SAL_Context* ctx, const char* function, int line) {
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function, .line_ctx = line, .needs_registers = true});
}

// A phase number the per-phase registers serve.
[[nodiscard]] bool ValidPhase(uint32_t phase) { return phase >= 1 && phase <= SAL_IMX556_MAX_PHASES; }

[[nodiscard]] uint32_t PhaseCount(const SAL_Context* ctx) { return ctx->definition.TofPhasesCount.value; }

// An integration count into the four registers of a phase, least
// significant byte (at the highest address) first.
[[nodiscard]] int32_t WriteIntegration(SAL_Context* ctx, uint32_t phase, uint32_t count, const char* function,
                         int line) {
  const uint32_t first = SAL_IMX556_IntegrationRegister(phase);
  for (uint32_t i = 0; i < 4; ++i) {
    const int32_t r = WriteSensor(ctx, first + 3 - i, (count >> (8 * i)) & 0xFF, function, line);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// The integration count of a phase, read in the same order.
[[nodiscard]] int32_t ReadIntegration(SAL_Context* ctx, uint32_t phase, uint32_t* count, const char* function,
                        int line) {
  const uint32_t first = SAL_IMX556_IntegrationRegister(phase);
  uint32_t assembled = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t byte = 0;
    const int32_t r = ReadSensor(ctx, first + 3 - i, &byte, function, line);
    if (r != GC_ERR_SUCCESS) return r;
    assembled |= (byte & 0xFF) << (8 * i);
  }
  *count = assembled;
  return GC_ERR_SUCCESS;
}

// Runs step(phase) for the phases 1 to `count` with the selector set to
// each in turn through its slot, then puts the selector back as it was.
// The first failure ends the walk (the selector stays where it was then).
template <typename Step>
[[nodiscard]] int32_t ForEachPhase(SAL_Context* ctx, uint32_t count, const char* function, int line,
                     Step&& step) {
  const uint32_t selector = ctx->definition.TofPhaseSelector.value;
  for (uint32_t phase = 1; phase <= count; ++phase) {
    int32_t r = CallSlot(ctx->handlers.SetTofPhaseSelector, ctx, phase, function, line);
    if (r != GC_ERR_SUCCESS) return r;
    r = step(phase);
    if (r != GC_ERR_SUCCESS) return r;
  }
  ctx->definition.TofPhaseSelector.value = selector;
  return GC_ERR_SUCCESS;
}

// The angle register and shift of the selected phase; -1019 with the
// handler's message outside phases 1 to 8.
[[nodiscard]] int32_t SelectedAngleRegister(SAL_Context* ctx, const char* invalid_message, uint32_t* reg,
                              uint32_t* shift) {
  const uint32_t phase = ctx->definition.TofPhaseSelector.value;
  if (!ValidPhase(phase)) {
    KV_LOG(KV_DL_FATAL, "%s", invalid_message);
    return GC_ERR_INVALID_VALUE;
  }
  *reg = SAL_IMX556_AngleRegister(phase);
  *shift = SAL_IMX556_AngleShift(phase);
  return GC_ERR_SUCCESS;
}

// The drive code of a voltage: code x 4840 / 256 mV, at most 2600 mV.
[[nodiscard]] uint32_t VcselCode(uint32_t millivolts) {
  if (millivolts > SAL_IMX556_VCSEL_LIMIT_MV) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX556_SetTofVCSELVoltageMV Info: The value is limited by max: %d mV\n",
           static_cast<int>(SAL_IMX556_VCSEL_LIMIT_MV));
    millivolts = SAL_IMX556_VCSEL_LIMIT_MV;
  }
  const double code = static_cast<double>(millivolts * 256) / SAL_IMX556_VCSEL_FULL_SCALE_MV;
  return code > 255.0 ? 255 : static_cast<uint32_t>(code);
}

// Two bytes to a register of the illumination board (I2C device 0x90).
[[nodiscard]] int32_t VcselTransfer(SAL_Context* ctx, uint16_t reg, uint8_t high, uint8_t low) {
  const uint8_t data[2] = {high, low};
  return USB_SendCommand(ctx->DAL_context, SAL_IMX556_VCSEL_REQUEST, SAL_IMX556_VCSEL_VALUE, reg,
                         data, sizeof(data), nullptr, 0, nullptr);
}

}  // namespace

// ---- phase exposure ----

int32_t SAL_IMX556_SetTofPhaseExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kFn = "SAL_IMX556_SetTofPhaseExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetTofPhaseExposureTime - exp: %f\n", exposure_us);
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t phase = d.TofPhaseSelector.value;
  if (!ValidPhase(phase)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_SetTofPhaseExposureTime Error - invalid phase\n");
    return GC_ERR_INVALID_VALUE;
  }

  float e = exposure_us;
  if (e < d.TofPhaseExposureTime.min) e = d.TofPhaseExposureTime.min;
  if (e > d.TofPhaseExposureTime.max) e = d.TofPhaseExposureTime.max;
  int32_t r = CheckSettable(ctx->handlers.IsTofPhaseExposureTime_Settable, ctx, e, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t count = 0;
  r = Expect(SAL_IMX556_CalculateIntg(ctx, &count, e), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteIntegration(ctx, phase, count, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  d.TofPhaseExposureTime.value = SAL_IMX556_CalculateExposureFromIntg(ctx, count);
  if (SAL_IMX556_PhaseEntry* entry = SAL_IMX556_PhaseEntryAt(ctx, phase - 1)) {
    entry->exposure_us = static_cast<float>(count) * SAL_IMX556_COUNT_US;
  }
  if (phase == 1) d.ExposureTime.value = d.TofPhaseExposureTime.value;
  // The frame rate and request 88 follow; the timing registers stay.
  return Expect(SAL_IMX556_UpdateSensorTimings(ctx, d.TofReadoutMode.value, 0), kFn, __LINE__);
}

int32_t SAL_IMX556_GetTofPhaseExposureTime(SAL_Context* ctx, float* exp_time_us) {
  static constexpr const char* kFn = "SAL_IMX556_GetTofPhaseExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_GetTofPhaseExposureTime - exp: %f\n",
         exp_time_us != nullptr ? *exp_time_us : 0.0f);
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, exp_time_us,
                                  {kFn, __LINE__, __LINE__, "exp_time_us"});
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t phase = d.TofPhaseSelector.value;
  if (!ValidPhase(phase)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_GetTofPhaseExposureTime Error - invalid phase\n");
    return GC_ERR_INVALID_VALUE;
  }
  uint32_t count = 0;
  r = ReadIntegration(ctx, phase, &count, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  d.TofPhaseExposureTime.value = SAL_IMX556_CalculateExposureFromIntg(ctx, count);
  *exp_time_us = d.TofPhaseExposureTime.value;
  if (SAL_IMX556_PhaseEntry* entry = SAL_IMX556_PhaseEntryAt(ctx, phase - 1)) {
    entry->exposure_us = static_cast<float>(count) * SAL_IMX556_COUNT_US;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX556_UpdateTofPhaseExposureTimeAll(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX556_UpdateTofPhaseExposureTimeAll";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_UpdateTofPhaseExposureTimeAll");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  SAL_Handlers& h = ctx->handlers;
  // Each phase's exposure read back and set again: re-quantised to the
  // current line period.
  return ForEachPhase(ctx, PhaseCount(ctx), kFn, __LINE__, [&](uint32_t) {
    float exposure = 0.0f;
    const int32_t r = CallSlot(h.GetTofPhaseExposureTime, ctx, &exposure, kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
    return CallSlot(h.SetTofPhaseExposureTime, ctx, exposure, kFn, __LINE__);
  });
}

int32_t SAL_IMX556_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kFn = "SAL_IMX556_SetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetExposureTime %.3f\n", exposure_us);
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  const SAL_CameraDefinition& d = ctx->definition;
  float e = exposure_us;
  if (e < d.ExposureTime.min) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX556_SetExposureTime Warning: Exposure time is limited by min (%.2f)\n",
           d.ExposureTime.min);
    e = d.ExposureTime.min;
  }
  if (e > d.ExposureTime.max) e = d.ExposureTime.max;
  const int32_t r = CheckSettable(ctx->handlers.IsExposureTime_Settable, ctx, e, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // ExposureTime itself follows phase 1 through the phase handler.
  return ForEachPhase(ctx, PhaseCount(ctx), kFn, __LINE__, [&](uint32_t) {
    return CallSlot(ctx->handlers.SetTofPhaseExposureTime, ctx, e, kFn, __LINE__);
  });
}

// ---- phases ----

int32_t SAL_IMX556_SetTofPhasesCount(SAL_Context* ctx, uint32_t count) {
  static constexpr const char* kFn = "SAL_IMX556_SetTofPhasesCount";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetTofPhasesCount: Number of phases: %d\n",
         static_cast<int>(count));
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  r = CheckSettable(h.IsTofPhasesCount_Settable, ctx, count, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_IMX556_REG_PHASE_COUNT, count, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  d.TofPhasesCount.value = count;

  // Two, four or eight phases get evenly spread angles: 90 degrees apart,
  // 45 with eight. Other counts keep the angles programmed.
  if (count == 2 || count == 4 || count == 8) {
    r = ForEachPhase(ctx, count, kFn, __LINE__, [&](uint32_t phase) {
      const uint32_t angle = 90 * (phase - 1) / (count / 8 + 1);
      return CallSlot(h.SetTofPhaseAngle, ctx, static_cast<float>(angle), kFn, __LINE__);
    });
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_IMX556_BridgeWord(ctx, SAL_IMX556_REQ_PHASES, d.TofPhasesCount.value), kFn,
             __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The whole mode and timing set-up again, every phase's exposure with it.
  r = CallSlot(h.SetTofReadoutMode, ctx, d.TofReadoutMode.value, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // Reported with every buffer.
  ctx->DAL_context->frame_value_1050 = count;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX556_SetTofPhaseSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr const char* kFn = "SAL_IMX556_SetTofPhaseSelector";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetTofPhaseSelector Phase selector: %d\n",
         static_cast<int>(selector));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  const int32_t r =
      CheckSettable(ctx->handlers.IsTofPhaseSelector_Settable, ctx, selector, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.TofPhaseSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX556_SetTofPhaseAngle(SAL_Context* ctx, float angle_deg) {
  static constexpr const char* kFn = "SAL_IMX556_SetTofPhaseAngle";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetTofPhaseAngle: Angle %f\n", angle_deg);
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t phase = d.TofPhaseSelector.value;
  int32_t r = CheckSettable(ctx->handlers.IsTofPhaseAngle_Settable, ctx, angle_deg, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t reg = 0;
  uint32_t shift = 0;
  r = SelectedAngleRegister(ctx, "SAL_IMX556_SetTofPhaseAngle Error - invalid phase\n", &reg,
                            &shift);
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t old = 0;
  r = ReadSensor(ctx, reg, &old, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The nearest multiple of 45 degrees; the register holds three bits.
  const float steps = angle_deg / SAL_IMX556_ANGLE_STEP_DEG;
  const uint32_t code = static_cast<uint32_t>(static_cast<double>(steps) + 0.5);
  r = WriteSensor(ctx, reg, (old & ~(7u << shift)) | ((code & 7u) << shift), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  const float angle = static_cast<float>(code) * SAL_IMX556_ANGLE_STEP_DEG;
  d.TofPhaseAngle.value = angle;
  if (SAL_IMX556_PhaseEntry* entry = SAL_IMX556_PhaseEntryAt(ctx, phase - 1)) {
    entry->angle = angle;
    entry->angle_valid = 1;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX556_GetTofPhaseAngle(SAL_Context* ctx, float* angle_deg) {
  static constexpr const char* kFn = "SAL_IMX556_GetTofPhaseAngle";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_GetTofPhaseAngle");
  int32_t r = SAL_Kit_GuardOutput(kFile, ctx, angle_deg, kFn, __LINE__, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t reg = 0;
  uint32_t shift = 0;
  r = SelectedAngleRegister(ctx, "SAL_IMX556_GetTofPhaseAngle Error - invalid phase\n", &reg,
                            &shift);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_IMX556_PhaseEntry* entry =
      SAL_IMX556_PhaseEntryAt(ctx, ctx->definition.TofPhaseSelector.value - 1);
  if (entry != nullptr && entry->angle_valid != 0) {
    *angle_deg = entry->angle;
    return GC_ERR_SUCCESS;
  }
  uint32_t value = 0;
  r = ReadSensor(ctx, reg, &value, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  const float angle = static_cast<float>((value >> shift) & 7u) * SAL_IMX556_ANGLE_STEP_DEG;
  ctx->definition.TofPhaseAngle.value = angle;
  *angle_deg = angle;
  if (entry != nullptr) {
    entry->angle = angle;
    entry->angle_valid = 1;
  }
  return GC_ERR_SUCCESS;
}

// ---- modulation frequency ----

int32_t SAL_IMX556_SetTofModulationFrequency(SAL_Context* ctx, float frequency_mhz) {
  static constexpr const char* kFn = "SAL_IMX556_SetTofModulationFrequency";
  return Expect(SAL_IMX556_SetTofModulationFrequencyInit(ctx, 0, frequency_mhz), kFn, __LINE__);
}

int32_t SAL_IMX556_SetTofModulationFrequencyInit(SAL_Context* ctx, uint8_t force,
                                                 float frequency_mhz) {
  static constexpr const char* kFn = "SAL_IMX556_SetTofModulationFrequencyInit";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetTofModulationFrequency: %f\n", frequency_mhz);
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r =
      CheckSettable(h.IsTofModulationFrequency_Settable, ctx, frequency_mhz, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // Whole MHz; a frequency without a row counts as a row of zeros.
  const uint32_t new_mhz = static_cast<uint32_t>(frequency_mhz + 0.5);
  const uint32_t old_mhz = static_cast<uint32_t>(d.TofModulationFrequency.value);
  const SAL_IMX556_ModulationRow none{};
  const SAL_IMX556_ModulationRow* found = SAL_IMX556_ModulationRowFor(new_mhz);
  const SAL_IMX556_ModulationRow& next = found != nullptr ? *found : none;
  const SAL_IMX556_ModulationRow* was = SAL_IMX556_ModulationRowFor(old_mhz);
  const SAL_IMX556_ModulationRow& prev = was != nullptr ? *was : none;

  // Only the registers whose value changes, unless forced.
  const struct {
    uint32_t reg;
    uint8_t next;
    uint8_t prev;
  } settings[] = {
      {SAL_IMX556_REG_MOD_A, next.a, prev.a},
      {SAL_IMX556_REG_MOD_B, next.b, prev.b},
      {SAL_IMX556_REG_MOD_C, next.c, prev.c},
      {SAL_IMX556_REG_MOD_D, next.d, prev.d},
  };
  r = Expect(SAL_Kit_WithHold(ctx, SAL_IMX556_REG_HOLD,
                              [&] {
                                for (const auto& s : settings) {
                                  if (force == 0 && s.next == s.prev) continue;
                                  const int32_t w =
                                      SAL_Kit_WriteSensorRegister(ctx, s.reg, s.next);
                                  if (w != GC_ERR_SUCCESS) return w;
                                }
                                return static_cast<int32_t>(GC_ERR_SUCCESS);
                              }),
             kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  const float minimum = static_cast<float>(next.min_count) * SAL_IMX556_COUNT_US;
  d.TofPhaseExposureTime.min = minimum;
  d.TofModulationFrequency.value = static_cast<float>(new_mhz);

  // Every phase whose exposure lies below the new minimum is set again; the
  // phase handler's clamp raises it.
  return ForEachPhase(ctx, PhaseCount(ctx), kFn, __LINE__, [&](uint32_t) {
    float exposure = 0.0f;
    const int32_t g = CallSlot(h.GetTofPhaseExposureTime, ctx, &exposure, kFn, __LINE__);
    if (g != GC_ERR_SUCCESS || !(minimum > exposure)) return g;
    return CallSlot(h.SetTofPhaseExposureTime, ctx, exposure, kFn, __LINE__);
  });
}

// ---- illumination ----

int32_t SAL_IMX556_SetTofVCSELVoltageMV(SAL_Context* ctx, uint32_t millivolts) {
  static constexpr const char* kFn = "SAL_IMX556_SetTofVCSELVoltageMV";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetTofVCSELVoltageMV: %d\n", static_cast<int>(millivolts));
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = CheckSettable(ctx->handlers.IsTofVCSELVoltageMV_Settable, ctx, millivolts, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t code = VcselCode(millivolts);
  r = VcselTransfer(ctx, SAL_IMX556_VCSEL_REG_VOLTAGE, static_cast<uint8_t>(code >> 4),
                    static_cast<uint8_t>((code & 0x0F) << 4));
  SAL_CameraDefinition& d = ctx->definition;
  if (r != GC_ERR_SUCCESS) {
    // The board did not take the voltage: nothing is known to drive it.
    d.TofVCSELVoltageMV.value = 0;
    return Expect(r, kFn, __LINE__);
  }
  // The voltage actually applied.
  d.TofVCSELVoltageMV.value =
      static_cast<uint32_t>(code * SAL_IMX556_VCSEL_FULL_SCALE_MV / 256);
  return GC_ERR_SUCCESS;
}

// ---- readout mode ----

int32_t SAL_IMX556_SetTofReadoutMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_IMX556_SetTofReadoutMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_SetReadOutMode: mode %d\n", static_cast<int>(mode));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, __LINE__);
  const SAL_IMX556_ReadoutModeRow* row = SAL_IMX556_ReadoutModeFor(mode);
  if (row == nullptr) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_SetReadOutMode Error - invalid mode\n");
    return GC_ERR_INVALID_VALUE;
  }
  SAL_CameraDefinition& d = ctx->definition;
  // Mode 4 carries two values per pixel: the line size changes with it.
  const bool resize = (mode == SAL_IMX556_READOUT_A_AND_B) !=
                      (d.TofReadoutMode.value == SAL_IMX556_READOUT_A_AND_B);

  int32_t r = WriteSensor(ctx, SAL_IMX556_REG_READOUT_MODE, row->register_code, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.SetPixelFormat, ctx, row->pixel_format, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The limits of the new size; the mode is stored only afterwards, so the
  // alpha constant and the HMAX threshold are still those of the old mode.
  if (resize) {
    r = Expect(SAL_MIPI_CX3_FindImageResolution(ctx, d.Width.value, d.Height.value,
                                                SAL_IMX556_EMBEDDED_LINES, 0),
               kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
    (void)SAL_IMX556_CalculateMaxHMAX(ctx);
    (void)SAL_IMX556_CalculateMinHMAX(ctx, kBandwidthCap);
    d.SensorLinePeriod.value = d.SensorLinePeriod.min;
  }
  r = Expect(SAL_IMX556_UpdateSensorTimings(ctx, mode, 1), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX556_UpdateTofPhaseExposureTimeAll(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  d.TofReadoutMode.value = mode;
  r = Expect(SAL_IMX556_UpdateMIPIconfiguration(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX556_SetWidthAndHeight(ctx), kFn, __LINE__);
}

// ---- start-up ----

namespace {

// The illumination board at start-up: the drive to 0 mV, the board's
// configuration word, and the stored voltage again (0 after the first
// step). A board that does not answer only warns: the camera works
// without its light source.
void StartIllumination(SAL_Context* ctx) {
  static constexpr const char* kWarning =
      "SAL_IMX556_Initialize Warining: The VCSEL board is not communicate properly\n";
  SAL_Handlers& h = ctx->handlers;
  bool answered = SAL_Kit_CallSlot(h.SetTofVCSELVoltageMV, ctx, 0u) == GC_ERR_SUCCESS;
  answered = VcselTransfer(ctx, SAL_IMX556_VCSEL_REG_CONFIG, SAL_IMX556_VCSEL_CONFIG_HIGH,
                           SAL_IMX556_VCSEL_CONFIG_LOW) == GC_ERR_SUCCESS &&
             answered;
  answered = SAL_Kit_CallSlot(h.SetTofVCSELVoltageMV, ctx,
                              ctx->definition.TofVCSELVoltageMV.value) == GC_ERR_SUCCESS &&
             answered;
  if (!answered) KV_LOG(KV_DL_WARNING, "%s", kWarning);
}

// Steps 7 to 16 of Initialize: the sensor's program and every feature
// again with its stored value.
[[nodiscard]] int32_t ProgramSensor(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX556_Initialize";
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;

  Sleep(kBeforeStartMs);
  int32_t r = WriteSensor(ctx, SAL_IMX556_REG_STREAMING, 0, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kStartStepMs);
  r = WriteSensor(ctx, SAL_IMX556_REG_START, 1, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kStartStepMs);
  r = Expect(SAL_Kit_RunProgram(ctx, SAL_IMX556_InitProgram(), 0, 0), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  // The free-run values of the trigger registers.
  r = WriteSensor(ctx, SAL_IMX556_REG_TRIGGER_2020, 1, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_IMX556_REG_TRIGGER_2100, 8, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(h.SetReverseX, ctx, d.ReverseX.value, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(h.SetReverseY, ctx, d.ReverseY.value, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  (void)SAL_IMX556_CalculateMaxHMAX(ctx);
  (void)SAL_IMX556_CalculateMinHMAX(ctx, kBandwidthCap);
  d.SensorLinePeriod.value = d.SensorLinePeriod.min;
  // The camera always starts reading A only, whatever the definition says.
  r = Expect(SAL_IMX556_SetTofReadoutMode(ctx, SAL_IMX556_READOUT_A_ONLY), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(h.SetHighConversionGain, ctx, 0u, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_IMX556_REG_21D5, 0, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_IMX556_REG_21D4, 0, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX556_SetTofModulationFrequencyInit(ctx, 1, d.TofModulationFrequency.value),
             kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  // The phases with the stored exposure each; the selector stays at the
  // last phase.
  r = CallSlot(h.SetTofPhasesCount, ctx, d.TofPhasesCount.value, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  for (uint32_t phase = 1; phase <= d.TofPhasesCount.value; ++phase) {
    r = CallSlot(h.SetTofPhaseSelector, ctx, phase, kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
    r = CallSlot(h.SetTofPhaseExposureTime, ctx, d.TofPhaseExposureTime.value, kFn, __LINE__);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // Each value is read when its turn comes: earlier steps shape later
  // ones (a binning change resets the area).
  const auto step = [&](auto slot, auto value, int line) {
    if (r == GC_ERR_SUCCESS) r = CallSlot(slot, ctx, value, kFn, line);
  };
  step(h.SetOffsetX, d.OffsetX.value, __LINE__);
  step(h.SetOffsetY, d.OffsetY.value, __LINE__);
  step(h.SetWidth, d.Width.value, __LINE__);
  step(h.SetHeight, d.Height.value, __LINE__);
  step(h.SetTestPattern, d.TestPattern.value, __LINE__);
  step(h.SetBinningSelector, d.BinningSelector.value, __LINE__);
  step(h.SetBinningHorizontalPattern, d.BinningHorizontalPattern.value, __LINE__);
  step(h.SetBinningVerticalPattern, d.BinningVerticalPattern.value, __LINE__);
  step(h.SetBinningVertical, d.BinningVertical.value, __LINE__);
  step(h.SetBinningHorizontal, d.BinningHorizontal.value, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  StartIllumination(ctx);
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_IMX556_Initialize(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX556_Initialize";
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_Initialize\n");
  int32_t r = GuardRegisters(ctx, kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_Handlers& h = ctx->handlers;
  DAL_Context* dal = ctx->DAL_context;

  // No angle known: a rerun reuses the cache it allocated before, zeroed.
  if (!SAL_IMX556_ZeroedBlock(ctx->spec_contexts.spec_context3, SAL_IMX556_PHASE_CACHE_BYTES)) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX556_Initialize Error: Mempory allocation\n");
    return GC_ERR_OUT_OF_MEMORY;
  }

  // The sensor's I2C path, the binning rows, then the bridge's back end.
  dal->cx3_sensor_byte_swap = SAL_IMX556_I2C_BYTE_SWAP;
  dal->cx3_sensor_device_address = SAL_IMX556_I2C_DEVICE;
  dal->cx3_sensor_format = SAL_IMX556_I2C_ADDRESS_WIDTH;
  dal->cx3_sensor_data_width = SAL_IMX556_I2C_DATA_WIDTH;
  ctx->sensor_mode_table = SAL_IMX556_BinDec;
  ctx->sensor_mode_count = SAL_IMX556_BIN_DEC_ROWS;
  if (dal->handlers.Initialize == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  r = Expect(dal->handlers.Initialize(dal), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_MIPI_CX3_InitializeCommon(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(h.AcquisitionStop != nullptr ? h.AcquisitionStop(ctx) : GC_ERR_NOT_IMPLEMENTED, kFn,
             __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  if (dal->handlers.DataStreamStopAcquisition == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  r = Expect(dal->handlers.DataStreamStopAcquisition(dal, 0), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;

  if (ctx->sensor_init_disabled == 0) {
    r = ProgramSensor(ctx);
    if (r != GC_ERR_SUCCESS) return r;
  }

  r = Expect(SAL_IMX556_InitializeAllCameraLines(ctx), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX_MIPI_Common_InitializeTrigger(ctx, 0), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX_MIPI_Common_InitializeTrigger(ctx, 2), kFn, __LINE__);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_IMX556_Initialize finished\n");
  return GC_ERR_SUCCESS;
}
