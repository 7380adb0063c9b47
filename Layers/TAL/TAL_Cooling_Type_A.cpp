/*
 * Drives a Peltier element (TEC1) through a single camera register that carries the drive voltage,
 * the thermistor readings, the enable bit, a heartbeat and a watchdog state. Each change is
 * therefore a read, a change of some bits and a write, so the other fields survive. The feature
 * setters store the mode, target and drive percentage in the TAL_Context, and the maintenance poll
 * works from them: it reads both thermistors, switches off on trouble, beats the heartbeat and, in
 * auto mode, integrates the cold side's distance from the target into a new drive. Temperature
 * selectors other than the two TEC1 sides are passed to the common handler set.
 */
#include "Layers/TAL/TAL_Cooling_Type_A.h"

#include <cmath>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/TAL/TAL_Common.h"
#include "Layers/TAL/TAL_Default.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"

namespace {

// A macro and not a constant, because it is joined to the neighbouring string literals to form the
// format string.
#define TAL_TYPE_A_SOURCE "../Layers/TAL/TAL_Cooling_Type_A.cpp"

// No line numbers are fixed for these messages.
constexpr int kLine = 0;

void Fatal(const char* words, const char* function) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:" TAL_TYPE_A_SOURCE " %s/Line:%d\n", words,
         function, kLine);
}

// Logs a failed inner step under the outer function's name and hands the code on unchanged, so it
// can wrap a return value directly.
[[nodiscard]] GC_ERROR Expect(GC_ERROR r, const char* function) {
  if (r != GC_ERR_SUCCESS) Fatal("Expected GC_ERR_SUCCESS", function);
  return r;
}

// -1009 for a missing context, -1003 without SetReg or GetReg.
[[nodiscard]] GC_ERROR Guard(TAL_Context* ctx, const char* function) {
  if (ctx == nullptr || ctx->dal_ctx == nullptr) {
    Fatal("ctx is zero", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  const DAL_Handlers& h = ctx->dal_ctx->handlers;
  // Testing both functions here lets the register helpers below call them without a test of their
  // own.
  if (h.SetReg == nullptr || h.GetReg == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return GC_ERR_SUCCESS;
}

// Uses the context and its handlers unchecked, so Guard must have succeeded first. The same holds
// for WritePeltier.
[[nodiscard]] GC_ERROR ReadPeltier(TAL_Context* ctx, uint32_t* value) {
  DAL_Context* dal = ctx->dal_ctx;
  return dal->handlers.GetReg(dal, DAL_UNIT_CAMERA_REG, TAL_TYPE_A_REG_PELTIER, value);
}

[[nodiscard]] GC_ERROR WritePeltier(TAL_Context* ctx, uint32_t value) {
  DAL_Context* dal = ctx->dal_ctx;
  return dal->handlers.SetReg(dal, DAL_UNIT_CAMERA_REG, TAL_TYPE_A_REG_PELTIER, value);
}

// The operation timer of the feature access in progress.
const TimeoutTimer* OperationTimer(const TAL_Context* ctx) {
  // Without a sensor layer there is no operation timer, and null makes the wait fall back on its
  // own bound. ctx itself must not be null; the callers test it.
  return ctx->sal_ctx != nullptr ? ctx->sal_ctx->op_timer : nullptr;
}

// The set-voltage request and its busy wait, bounded by the given timer
// when it is armed, else by the wait's own bound. The poll passes no timer:
// the feature bridge arms the operation timer only for feature accesses, so
// on the maintenance thread it says nothing about the poll's own time.
[[nodiscard]] GC_ERROR SetVoltage(TAL_Context* ctx, float volts, const TimeoutTimer* bound) {
  static const char* const kFunc = "TAL_Type_A_SetPLTRVoltage";
  KV_LOG(KV_DL_TRACE, "TAL_Type_A_SetPLTRVoltage\n");
  GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Written so that a value that is not a number is refused.
  if (!(volts >= 0.0f && volts <= 2.5f)) {
    KV_LOG(KV_DL_FATAL,
           "TAL_Type_A_SetPLTRVoltage ERROR: Voltage value %fV is out of range (%fV, %fV)\n",
           static_cast<double>(volts), 0.0, 2.5);
    return GC_ERR_INVALID_VALUE;
  }
  uint32_t w = 0;
  r = ReadPeltier(ctx, &w);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  // Only the data field is cleared before the new code goes in. The enable bit, channel and
  // heartbeat return as they were read, so setting a voltage does not switch the drive on or off.
  w = (w & ~TAL_TYPE_A_DATA_MASK) | TAL_TYPE_A_SET_VOLTAGE | TAL_Type_A_VoltsToDacCode(volts);
  r = WritePeltier(ctx, w);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);

  KvHardwareWait wait;
  // The wait begins after the request has been written, so the register accesses before it do not
  // count against the bound.
  KvHardwareWait_Begin(&wait, bound, kFunc);
  for (;;) {
    uint32_t status = 0;
    r = ReadPeltier(ctx, &status);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
    // The bound is tested before the busy bit.
    if (KvHardwareWait_Expired(&wait) != 0) {
      // Since the bound is tested first, a status word that arrives too late counts as a timeout
      // even if its busy bit is already clear.
      KV_LOG(KV_DL_FATAL, "kvFGenTL Error Timeout after %dms in fn:%s\n",
             static_cast<int>(KvHardwareWait_ElapsedMs(&wait)), kFunc);
      return Expect(GC_ERR_TIMEOUT, kFunc);
    }
    if ((status & TAL_TYPE_A_BUSY) == 0) return GC_ERR_SUCCESS;
    r = KvHardwareWait_Next(&wait);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  }
}

[[nodiscard]] GC_ERROR SetPerformance(TAL_Context* ctx, float percent, const TimeoutTimer* bound) {
  KV_LOG(KV_DL_TRACE, "TAL_Type_A_SetTEC1Performance\n");
  // Full drive is 0.6 V, far below the 2.5 V that SetVoltage accepts: 100 percent gives 0.6 V and
  // 50 percent gives 0.3 V.
  const double volts = static_cast<double>(percent) * 0.01 * 0.6;
  return SetVoltage(ctx, static_cast<float>(volts), bound);
}

[[nodiscard]] GC_ERROR SetElementValue(TAL_Context* ctx, uint32_t element, float percent,
                         const TimeoutTimer* bound) {
  KV_LOG(KV_DL_TRACE, "TAL_Type_A_SetDeviceTemperatureElementValueForSelector\n");
  // The element is checked before the register is touched, so asking for another element leaves
  // the drive alone.
  if (element != TAL_ELEM_TEC1) {
    KV_LOG(KV_DL_ERROR,
           "TAL_Type_A_SetDeviceTemperatureElementValue: Error - not implemented selector %d\n",
           static_cast<int>(element));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  const GC_ERROR r = SetPerformance(ctx, percent, bound);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored only after the camera has taken the voltage. The poll uses this value as the base of
  // its next step, so it has to be the last drive that was really applied.
  ctx->element_value = percent;
  return GC_ERR_SUCCESS;
}

// One thermistor: its temperature, and whether the reading can be trusted
// (read, and below 3.3 V: at 3.3 V or more the thermistor is open).
struct SideReading {
  // Means something only while valid is true: it stays 0 after a failed read, and for an open
  // thermistor it holds a conversion result that must not be used.
  float celsius = 0.0f;
  bool valid = false;
};

[[nodiscard]] GC_ERROR ReadAdc(TAL_Context* ctx, uint32_t channel, uint32_t* reading) {
  static const char* const kFunc = "TAL_Type_A_GetPLTRVoltage";
  KV_LOG(KV_DL_TRACE, "TAL_Type_A_GetPLTRVoltage\n");
  GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t w = 0;
  r = ReadPeltier(ctx, &w);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  // The mask after the shift keeps a channel number that is too large from spilling into the
  // neighbouring bits of the register.
  w = (w & ~TAL_TYPE_A_CHANNEL_MASK) | ((channel << TAL_TYPE_A_CHANNEL_SHIFT) & TAL_TYPE_A_CHANNEL_MASK);
  r = WritePeltier(ctx, w);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  // The first read only supplied the bits to preserve. The measurement has to come from a new
  // read, after the channel has been selected.
  r = ReadPeltier(ctx, &w);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  *reading = w & TAL_TYPE_A_DATA_MASK;
  return GC_ERR_SUCCESS;
}

// Turns a read error and an open thermistor into the same answer, valid = false, so the poll needs
// one test for both. The error code itself is dropped.
SideReading ReadSide(TAL_Context* ctx, uint32_t channel) {
  SideReading side;
  uint32_t reading = 0;
  if (ReadAdc(ctx, channel, &reading) != GC_ERR_SUCCESS) return side;
  side.celsius = TAL_Type_A_ThermistorToCelsius(TAL_Type_A_AdcToVolts(reading));
  // Compares the raw count and not the temperature, because the conversion divides by 3.3 minus
  // the voltage and has no usable result near or above that point.
  side.valid = reading < TAL_TYPE_A_OPEN_THERMISTOR_READING;
  return side;
}

// The path for feature reads: unlike ReadSide it returns the error code to the caller, and it
// leaves the caller's variable alone when the read fails.
[[nodiscard]] GC_ERROR SideTemperature(TAL_Context* ctx, uint32_t channel, float* celsius, const char* function) {
  if (ctx == nullptr) {
    Fatal("ctx is zero", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (celsius == nullptr) {
    Fatal("temperature is zero", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  float volts = 0.0f;
  const GC_ERROR r = TAL_Type_A_GetPLTRVoltage(ctx, channel, &volts);
  if (r != GC_ERR_SUCCESS) return r;
  *celsius = TAL_Type_A_ThermistorToCelsius(volts);
  return GC_ERR_SUCCESS;
}

// True for the modes in which the enable bit is set, the ones the poll has to switch off when
// something goes wrong.
[[nodiscard]] bool Driven(uint32_t mode) { return mode == TAL_CTRL_MODE_AUTO || mode == TAL_CTRL_MODE_MANUAL; }

}  // namespace

// ---- conversions ----

float TAL_Type_A_AdcToVolts(uint32_t reading) {
  // One count is 4.096 / 32768 = 0.000125 V, so a reading of 8000 is 1.0 V and the 3.3 V limit
  // lies at 26400 counts.
  return static_cast<float>(static_cast<double>(reading & TAL_TYPE_A_DATA_MASK) * 4.096 / 32768.0);
}

float TAL_Type_A_ThermistorToCelsius(float volts) {
  // The quotient has the form of a voltage divider with 2700 ohms to 3.3 V, and the resistance is
  // then mapped linearly to degrees. At 1.0 V it is 2700 / 2.3 = 1173.9, and (1173.9 - 1000.2) /
  // 3.8621 gives about 45.0 degrees. A higher voltage below 3.3 V means a warmer side.
  const float product = volts * 2700.0f;
  const double celsius =
      (static_cast<double>(product) / (3.3 - static_cast<double>(volts)) - 1000.2) / 3.8621;
  return static_cast<float>(celsius);
}

uint32_t TAL_Type_A_VoltsToDacCode(float volts) {
  const float scaled = volts * 16383.0f;
  // A 14-bit code for 0 to 2.5 V, multiplied by 4 before the truncation, so the two low bits can
  // be set as well. 0.6 V gives 9829.8 / 2.5 * 4 = 15727.68 and thus 15727; 2.5 V gives 65532
  // before the limit below.
  const double code = std::trunc(static_cast<double>(scaled) / 2.5 * 4.0);
  // The negated comparison also catches a value that is not a number, which must not reach the
  // cast to an integer.
  if (!(code >= 0.0)) return 0;
  return code > static_cast<double>(TAL_TYPE_A_DATA_MASK) ? TAL_TYPE_A_DATA_MASK
                                                          : static_cast<uint32_t>(code);
}

// ---- register operations ----

GC_ERROR TAL_Type_A_GetPLTRVoltage(TAL_Context* ctx, uint32_t channel, float* volts) {
  if (volts == nullptr) {
    Fatal("value is zero", "TAL_Type_A_GetPLTRVoltage");
    return GC_ERR_INVALID_PARAMETER;
  }
  uint32_t reading = 0;
  const GC_ERROR r = ReadAdc(ctx, channel, &reading);
  if (r != GC_ERR_SUCCESS) return r;
  *volts = TAL_Type_A_AdcToVolts(reading);
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_Type_A_SetPLTRVoltage(TAL_Context* ctx, float volts) {
  // ctx is tested here only because OperationTimer reads it. A null context still goes on to
  // SetVoltage, whose guard logs it and answers the error.
  return SetVoltage(ctx, volts, ctx != nullptr ? OperationTimer(ctx) : nullptr);
}

GC_ERROR TAL_Type_A_ControlPLTRVoltage(TAL_Context* ctx, uint32_t on) {
  static const char* const kFunc = "TAL_Type_A_ControlPLTRVoltage";
  KV_LOG(KV_DL_TRACE, "TAL_Type_A_ControlPLTRVoltage\n");
  GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t w = 0;
  r = ReadPeltier(ctx, &w);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  // Changes the enable bit alone. The voltage request is a separate operation, so the drive can be
  // set to a level before it is switched on.
  w = on != 0 ? (w | TAL_TYPE_A_ENABLE) : (w & ~TAL_TYPE_A_ENABLE);
  return Expect(WritePeltier(ctx, w), kFunc);
}

GC_ERROR TAL_Type_A_GetTEC1TemperatureHotSide(TAL_Context* ctx, float* celsius) {
  // The trace texts number the sides: 1 is the hot side, 2 is the cold side.
  KV_LOG(KV_DL_TRACE, "TAL_Type_A_GetTEC1Temperature1\n");
  return SideTemperature(ctx, TAL_TYPE_A_CHANNEL_HOT, celsius,
                         "TAL_Type_A_GetTEC1TemperatureHotSide");
}

GC_ERROR TAL_Type_A_GetTEC1TemperatureColdSide(TAL_Context* ctx, float* celsius) {
  KV_LOG(KV_DL_TRACE, "TAL_Type_A_GetTEC1Temperature2\n");
  return SideTemperature(ctx, TAL_TYPE_A_CHANNEL_COLD, celsius,
                         "TAL_Type_A_GetTEC1TemperatureColdSide");
}

GC_ERROR TAL_Type_A_SetTEC1Performance(TAL_Context* ctx, float percent) {
  return SetPerformance(ctx, percent, ctx != nullptr ? OperationTimer(ctx) : nullptr);
}

GC_ERROR TAL_Type_A_SetDeviceTemperatureElementValueForSelector(TAL_Context* ctx,
                                                                uint32_t element, float percent) {
  if (ctx == nullptr) {
    Fatal("ctx is zero", "TAL_Type_A_SetDeviceTemperatureElementValueForSelector");
    return GC_ERR_INVALID_PARAMETER;
  }
  return SetElementValue(ctx, element, percent, OperationTimer(ctx));
}

GC_ERROR TAL_Type_A_GetDeviceTemperatureForSelector(TAL_Context* ctx, uint32_t selector,
                                                    float* celsius) {
  KV_LOG(KV_DL_TRACE, "TAL_Type_A_GetDeviceTemperatureForSelector\n");
  switch (selector) {
    // The two TEC1 sides must be caught here, since the common function answers not implemented
    // for selectors 6 and 7.
    case TAL_SELECTOR_TEC1_COLD:
      return TAL_Type_A_GetTEC1TemperatureColdSide(ctx, celsius);
    case TAL_SELECTOR_TEC1_HOT:
      return TAL_Type_A_GetTEC1TemperatureHotSide(ctx, celsius);
    default:
      return TAL_Common_GetDeviceTemperatureForSelector(ctx, selector, celsius);
  }
}

// ---- handlers of the slots ----

GC_ERROR TAL_Type_A_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t selector) {
  if (ctx == nullptr) {
    Fatal("ctx is zero", "TAL_Type_A_SetDeviceTemperatureSelector");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The TEC1 sides are accepted without consulting the model's selector table. Every other
  // selector must pass the common check, and a refusal leaves the previous selection in place.
  if (selector != TAL_SELECTOR_TEC1_COLD && selector != TAL_SELECTOR_TEC1_HOT) {
    const GC_ERROR r = TAL_Common_SetDeviceTemperatureSelector(ctx, selector);
    if (r != GC_ERR_SUCCESS) return r;
  }
  ctx->temperature_selector = selector;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_Type_A_GetDeviceTemperature(TAL_Context* ctx, float* celsius) {
  if (ctx == nullptr) {
    Fatal("ctx is zero", "TAL_Type_A_GetDeviceTemperature");
    return GC_ERR_INVALID_PARAMETER;
  }
  return TAL_Type_A_GetDeviceTemperatureForSelector(ctx, ctx->temperature_selector, celsius);
}

GC_ERROR TAL_Type_A_IsDeviceTemperatureControlMode_Settable(TAL_Context*, uint32_t mode) {
  // Accepts 0 to 2, that is off, auto and manual. This check refuses with
  // KVGC_ERR_PARAM_NOT_SETTABLE, while the setter below answers GC_ERR_INVALID_VALUE for the same
  // modes.
  if (mode < 3) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_ERROR,
         "TAL_Type_A_IsDeviceTemperatureControlMode_Settable: Error - unsupported mode %d\n",
         static_cast<int>(mode));
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

GC_ERROR TAL_Type_A_SetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t mode) {
  if (ctx == nullptr) {
    Fatal("ctx is zero", "TAL_Type_A_SetDeviceTemperatureControlMode");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (mode > TAL_CTRL_MODE_MANUAL) {
    KV_LOG(KV_DL_ERROR,
           "TAL_Type_A_SetDeviceTemperatureControlMode: Error - unsupported mode %d\n",
           static_cast<int>(mode));
    return GC_ERR_INVALID_VALUE;
  }
  // Auto and manual both enable the drive; they differ only in who sets the level, the poll or the
  // user.
  const GC_ERROR r = TAL_Type_A_ControlPLTRVoltage(ctx, mode == TAL_CTRL_MODE_OFF ? 0 : 1);
  if (r != GC_ERR_SUCCESS) return r;
  // The mode changes only after the register write has succeeded. If switching off fails, the
  // stored mode remains a driven one and the next poll still sees a drive it has to watch.
  ctx->control_mode = mode;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_Type_A_IsDeviceTemperatureControlTarget_Settable(TAL_Context* ctx, float) {
  if (ctx == nullptr) {
    Fatal("ctx is zero", "TAL_Type_A_IsDeviceTemperatureControlTarget_Settable");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The target belongs to the cold side, so it can be set only while that side is the selected
  // temperature. The value plays no part here; the setter tests it for being finite.
  if (ctx->temperature_selector == TAL_SELECTOR_TEC1_COLD) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_ERROR,
         "TAL_Type_A_IsDeviceTemperatureControlTarget_Settable: Error - unsupported "
         "DeviceTemperatureSelector %d\n",
         static_cast<int>(ctx->temperature_selector));
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

GC_ERROR TAL_Type_A_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float target) {
  if (ctx == nullptr) {
    Fatal("ctx is zero", "TAL_Type_A_SetDeviceTemperatureControlTarget");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The poll integrates the distance to the target: a target that is not a
  // finite number would drive the Peltier to its limit.
  if (!std::isfinite(target)) {
    KV_LOG(KV_DL_ERROR,
           "TAL_Type_A_SetDeviceTemperatureControlTarget: Error - target %f is not a finite "
           "number\n",
           static_cast<double>(target));
    return GC_ERR_INVALID_VALUE;
  }
  const TAL_SetF32Fn settable = ctx->handlers.IsDeviceTemperatureControlTarget_Settable != nullptr
                                    ? ctx->handlers.IsDeviceTemperatureControlTarget_Settable
                                    : TAL_Type_A_IsDeviceTemperatureControlTarget_Settable;
  const GC_ERROR r = settable(ctx, target);
  if (r != GC_ERR_SUCCESS) return r;
  // Nothing is sent to the camera. The poll picks the new target up on its next run in auto mode.
  ctx->control_target = target;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_Type_A_SetDeviceTemperatureElementSelector(TAL_Context* ctx, uint32_t element) {
  if (ctx == nullptr) {
    Fatal("ctx is zero", "TAL_Type_A_SetDeviceTemperatureElementSelector");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Accepting TEC1 alone keeps the stored selector within what the element value getter and setter
  // can serve.
  if (element != TAL_ELEM_TEC1) {
    KV_LOG(KV_DL_ERROR,
           "TAL_Type_A_SetDeviceTemperatureElementSelector: Error - unsupported selector %d\n",
           static_cast<int>(element));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  ctx->element_selector = element;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_Type_A_IsDeviceTemperatureElementValue_Settable(TAL_Context*, float percent) {
  // Written so that a value that is not a number is refused.
  if (percent >= 0.0f && percent <= 100.0f) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_ERROR,
         "TAL_Type_A_IsDeviceTemperatureElementValue_Settable: Error - value %.1f out of range "
         "(%.1f,%.1f)\n",
         static_cast<double>(percent), 0.0, 100.0);
  return GC_ERR_INVALID_VALUE;
}

GC_ERROR TAL_Type_A_SetDeviceTemperatureElementValue(TAL_Context* ctx, float percent) {
  if (ctx == nullptr) {
    Fatal("ctx is zero", "TAL_Type_A_SetDeviceTemperatureElementValue");
    return GC_ERR_INVALID_PARAMETER;
  }
  const TAL_SetF32Fn settable = ctx->handlers.IsDeviceTemperatureElementValue_Settable != nullptr
                                    ? ctx->handlers.IsDeviceTemperatureElementValue_Settable
                                    : TAL_Type_A_IsDeviceTemperatureElementValue_Settable;
  const GC_ERROR r = settable(ctx, percent);
  if (r != GC_ERR_SUCCESS) return r;
  // In auto mode the poll owns the drive and would overwrite a manual value on its next run. In
  // off mode the value is accepted, and the enable bit stays as it is.
  if (ctx->control_mode == TAL_CTRL_MODE_AUTO) {
    KV_LOG(KV_DL_ERROR,
           "TAL_Type_A_SetDeviceTemperatureElementValue: Error - not available for selected "
           "DeviceTemperatureControlMode: %d\n",
           static_cast<int>(ctx->control_mode));
    return GC_ERR_ACCESS_DENIED;
  }
  return TAL_Type_A_SetDeviceTemperatureElementValueForSelector(ctx, ctx->element_selector,
                                                                percent);
}

GC_ERROR TAL_Type_A_GetDeviceTemperatureElementValue(TAL_Context* ctx, float* percent) {
  if (ctx == nullptr) {
    Fatal("ctx is zero", "TAL_Type_A_GetDeviceTemperatureElementValue");
    return GC_ERR_INVALID_PARAMETER;
  }
  if (percent == nullptr) {
    Fatal("value is zero", "TAL_Type_A_GetDeviceTemperatureElementValue");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The answer comes from the context and not from the register: it is the percentage last
  // applied, whether by the user or by the poll.
  if (ctx->element_selector != TAL_ELEM_TEC1) {
    KV_LOG(KV_DL_ERROR,
           "TAL_Type_A_GetDeviceTemperatureElementValue: Error - unsupported selector %d\n",
           static_cast<int>(ctx->element_selector));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  *percent = ctx->element_value;
  return GC_ERR_SUCCESS;
}

// ---- start ----

GC_ERROR TAL_Type_A_Initialize(TAL_Context* ctx) {
  static const char* const kFunc = "TAL_Type_A_Initialize";
  GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  r = TAL_Default_Initialize(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  r = TAL_Common_SetDeviceTemperatureSelector(ctx, TAL_SELECTOR_SENSOR_BOARD);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  // These fields are set before the setters run because the setters depend on them: the element
  // value is refused in auto mode and needs TEC1 as the selected element.
  ctx->control_mode = TAL_CTRL_MODE_OFF;
  ctx->element_selector = TAL_ELEM_TEC1;
  ctx->control_target = 35.0f;
  ctx->element_value = 0.0f;
  // The drive level is brought to 0 before the mode is written, so no earlier voltage is waiting
  // when the element is enabled later.
  r = TAL_Type_A_SetDeviceTemperatureElementValue(ctx, 0.0f);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  r = TAL_Type_A_SetDeviceTemperatureControlMode(ctx, TAL_CTRL_MODE_OFF);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  // The cold side is selected only for the next step, because the target check refuses any other
  // selection. The sensor board is selected again afterwards.
  r = TAL_Type_A_SetDeviceTemperatureSelector(ctx, TAL_SELECTOR_TEC1_COLD);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  r = TAL_Type_A_SetDeviceTemperatureControlTarget(ctx, 35.0f);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  r = TAL_Type_A_SetDeviceTemperatureSelector(ctx, TAL_SELECTOR_SENSOR_BOARD);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  // The heartbeat's first beat and the watchdog's restart; not examined.
  // Without the register's value there is nothing to write back: a word
  // built on 0 would clear the drive and the bits the camera keeps.
  uint32_t w = 0;
  if (ReadPeltier(ctx, &w) == GC_ERR_SUCCESS) {
    // A refused beat is harmless here: the maintenance poll beats again.
    (void)WritePeltier(ctx, (w ^ TAL_TYPE_A_HEARTBEAT) | TAL_TYPE_A_WATCHDOG_RESTART);
  }
  return GC_ERR_SUCCESS;
}

// ---- maintenance poll ----

GC_ERROR TAL_Type_A_DeviceTemperatureControlPoll(TAL_Context* ctx, uint32_t now_ms) {
  const GC_ERROR guard = Guard(ctx, "TAL_Type_A_DeviceTemperatureControlPoll");
  if (guard != GC_ERR_SUCCESS) return guard;
  // Taken before anything else so that the regulation step further down can measure the time since
  // the last completed poll.
  const uint32_t previous = ctx->last_poll_time;
  // Every step of the poll runs whatever an earlier one answered (the
  // heartbeat above all); the poll answers the first step that failed.
  GC_ERROR first = GC_ERR_SUCCESS;
  // Keeps the first failure and ignores later ones, so a consequence of an error cannot hide its
  // cause.
  auto note = [&first](GC_ERROR r) {
    if (first == GC_ERR_SUCCESS) first = r;
  };

  // Both sides are read before any decision. A failed read does not go into the poll's answer; it
  // shows only through the valid flag.
  const SideReading hot = ReadSide(ctx, TAL_TYPE_A_CHANNEL_HOT);
  const SideReading cold = ReadSide(ctx, TAL_TYPE_A_CHANNEL_COLD);

  // Protection first, in every mode.
  if (hot.valid && hot.celsius > TAL_TYPE_A_HOT_SIDE_LIMIT) {
    // A temperature exactly at the limit is still allowed. This also runs when the mode is already
    // off, which clears the enable bit once more.
    note(TAL_Type_A_SetDeviceTemperatureControlMode(ctx, TAL_CTRL_MODE_OFF));
    KV_LOG(KV_DL_ERROR,
           "TAL_Type_A_DeviceTemperatureControlPoll Error: The hot side of TEC1 is overheating "
           "T = %.2f C\nDeviceTemperatureControlMode is automatically set to Off state\n",
           static_cast<double>(hot.celsius));
  } else if (!hot.valid && Driven(ctx->control_mode)) {
    // Without a hot-side reading an overheat cannot be seen.
    note(TAL_Type_A_SetDeviceTemperatureControlMode(ctx, TAL_CTRL_MODE_OFF));
    KV_LOG(KV_DL_ERROR,
           "TAL_Type_A_DeviceTemperatureControlPoll Error: The hot side of TEC1 cannot be read "
           "(thermistor open or not answering)\nDeviceTemperatureControlMode is automatically "
           "set to Off state\n");
  }

  // The heartbeat: the register as read with bit 26 inverted. When the read
  // fails this poll writes nothing (a word built on 0 would switch the
  // drive off behind the mode and clear the bits the camera keeps); the
  // next poll beats again.
  uint32_t v = 0;
  if (ReadPeltier(ctx, &v) == GC_ERR_SUCCESS) {
    // The register has to be read after the protection above. A word read earlier could still
    // carry the enable bit, and writing it back would switch the drive on again.
    uint32_t w = v ^ TAL_TYPE_A_HEARTBEAT;
    // A tripped watchdog matters only while the element is driven; in off mode there is nothing to
    // switch off.
    if (Driven(ctx->control_mode) && (v & TAL_TYPE_A_WATCHDOG_TRIPPED) != 0) {
      note(TAL_Type_A_SetDeviceTemperatureControlMode(ctx, TAL_CTRL_MODE_OFF));
      KV_LOG(KV_DL_ERROR,
             "TAL_Type_A_DeviceTemperatureControlPoll Error: Camera WatchDog was not updated for "
             "more than 10s\nDeviceTemperatureControlMode is automatically set to Off state\n");
      // The word was read before the mode was set to off, so its enable bit may still be set and
      // must be cleared here, or the write below would undo the switch-off.
      w = (w | TAL_TYPE_A_WATCHDOG_RESTART) & ~TAL_TYPE_A_ENABLE;
    }
    note(WritePeltier(ctx, w));
  }

  // The mode is looked at again at this point, so a switch-off made earlier in this same poll also
  // ends the regulation.
  if (ctx->control_mode == TAL_CTRL_MODE_AUTO) {
    if (cold.valid) {
      // Unsigned subtraction stays correct when the millisecond counter wraps: from 4294967196 to
      // 400 it gives 500 ms. With 0.5 s, a cold side at 37 degrees and a target of 35, the drive
      // rises by 2 * 0.5 * 2 = 2 points, from 40 to 42 percent for instance.
      const float seconds = static_cast<float>(now_ms - previous) / 1000.0f;
      float percent =
          ctx->element_value + 2.0f * seconds * (cold.celsius - ctx->control_target);
      // The limits apply before the value is stored, so the sum cannot run on beyond 0 or 100
      // percent and delay the response when the temperature crosses the target. The negated upper
      // test also turns a value that is not a number into 100.
      if (percent < 0.0f) percent = 0.0f;
      if (!(percent <= 100.0f)) percent = 100.0f;
      note(SetElementValue(ctx, TAL_ELEM_TEC1, percent, nullptr));
    } else {
      KV_LOG(KV_DL_ERROR,
             "TAL_Type_A_DeviceTemperatureControlPoll Error: The cold side of TEC1 cannot be "
             "read (thermistor open or not answering); the drive is kept at %.1f %%\n",
             static_cast<double>(ctx->element_value));
    }
  }
  // Updated in every mode, so the first step after a change to auto covers one poll interval and
  // not the whole time spent in another mode.
  ctx->last_poll_time = now_ms;
  return first;
}

// ---- fill ----

GC_ERROR TAL_Type_A_Fill_Handlers(TAL_Context* ctx) {
  // Each table fill answers its own failure; the rest builds on it.
  GC_ERROR filled = TAL_Default_Fill_Handlers(ctx);
  // The common set comes after the default one and before the entries below, because each stage
  // overwrites the one before it.
  if (filled == GC_ERR_SUCCESS) filled = TAL_Common_Fill_Handlers(ctx);
  if (filled != GC_ERR_SUCCESS) return filled;
  if (ctx == nullptr) return GC_ERR_SUCCESS;
  TAL_Handlers& h = ctx->handlers;
  // Slots not assigned here keep the common functions, among them Deinitialize and
  // GetDeviceTemperatureControlMode.
  h.Initialize = TAL_Type_A_Initialize;
  h.SetDeviceTemperatureSelector = TAL_Type_A_SetDeviceTemperatureSelector;
  h.GetDeviceTemperature = TAL_Type_A_GetDeviceTemperature;
  h.SetDeviceTemperatureControlMode = TAL_Type_A_SetDeviceTemperatureControlMode;
  h.IsDeviceTemperatureControlMode_Settable = TAL_Type_A_IsDeviceTemperatureControlMode_Settable;
  h.SetDeviceTemperatureControlTarget = TAL_Type_A_SetDeviceTemperatureControlTarget;
  h.IsDeviceTemperatureControlTarget_Settable = TAL_Type_A_IsDeviceTemperatureControlTarget_Settable;
  h.SetDeviceTemperatureElementSelector = TAL_Type_A_SetDeviceTemperatureElementSelector;
  h.SetDeviceTemperatureElementValue = TAL_Type_A_SetDeviceTemperatureElementValue;
  h.IsDeviceTemperatureElementValue_Settable = TAL_Type_A_IsDeviceTemperatureElementValue_Settable;
  h.GetDeviceTemperatureElementValue = TAL_Type_A_GetDeviceTemperatureElementValue;
  h.DeviceTemperatureControlPoll = TAL_Type_A_DeviceTemperatureControlPoll;
  return GC_ERR_SUCCESS;
}
