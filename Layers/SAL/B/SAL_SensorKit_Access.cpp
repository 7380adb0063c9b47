// The sensor kit's access layer: failure forms, entry guard, busy-bit waits,
// the exposure-burst unit, SERDES standby, the line period and stored
// exposure of a new line timing, and the sensor register port.
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "platform/kv_log.h"

namespace {

// Set in the address before it moves up by 8 bits, so it arrives at bit 23 of the port word.
constexpr uint32_t kPortReadMarker = 0x8000;       // standard dialect, in the address
// Added to the finished word. An address up to 0xFFFF with a value up to 0xFF fills bits 0 to 23
// at most, so the sum cannot carry into this bit.
constexpr uint32_t kPortWriteMarker = 0x01000000;  // IMX4xx dialect, bit 24
constexpr uint32_t kPortAddressUnit = 256;         // the address sits above the data byte
constexpr uint32_t kPortDataMask = 0xFF;

// Waits for the port's busy bit; word receives the word that ended the wait.
[[nodiscard]] int32_t WaitPortIdle(const SAL_SensorFile& file, SAL_Context* ctx, const SAL_SensorPort& port,
                     uint32_t* word, const char* function, int line) {
  // The polling rule comes from the port, so each dialect keeps its own order of timer test and
  // busy test in every wait.
  return SAL_Kit_WaitBitsClear(file, ctx, port.reg, SAL_KIT_SENSOR_PORT_BUSY, port.rule, word,
                               function, line);
}

}  // namespace

void SAL_Kit_LogFatal(const SAL_SensorFile& file, const char* words, const char* function,
                      int line) {
  // A null pointer for %s is undefined in C, so a missing path or function name is printed as an
  // empty string.
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:%s %s/Line:%d\n", words,
         file.path != nullptr ? file.path : "", function != nullptr ? function : "", line);
}

int32_t SAL_Kit_CtxZero(const SAL_SensorFile& file, const char* function, int line) {
  SAL_Kit_LogFatal(file, "ctx is zero", function, line);
  return GC_ERR_INVALID_PARAMETER;
}

int32_t SAL_Kit_ArgumentZero(const SAL_SensorFile& file, const char* name, const char* function,
                             int line) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:%s %s/Line:%d\n",
         name != nullptr ? name : "", file.path != nullptr ? file.path : "",
         function != nullptr ? function : "", line);
  return GC_ERR_INVALID_PARAMETER;
}

int32_t SAL_Kit_Expect(const SAL_SensorFile& file, int32_t code, const char* function, int line) {
  // The code is handed back unchanged, so a caller can wrap a call in this and still branch on its
  // result.
  if (code != GC_ERR_SUCCESS) SAL_Kit_LogFatal(file, "Expected GC_ERR_SUCCESS", function, line);
  return code;
}

bool SAL_Kit_HasRegisterAccess(const SAL_Context* ctx) {
  // Both pointers are tested before the handler table is touched, so a null context gives false
  // here and needs no test by the caller.
  if (ctx == nullptr || ctx->DAL_context == nullptr) return false;
  const DAL_Handlers& slots = ctx->DAL_context->handlers;
  return slots.SetReg != nullptr && slots.GetReg != nullptr;
}

// The order of the tests matters: the context comes first because the later ones read through it,
// and the first refusal ends the guard.
int32_t SAL_Kit_Guard(const SAL_SensorFile& file, SAL_Context* ctx, const SAL_KitGuard& guard) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, guard.function, guard.line_ctx);
  // The name decides whether there is an output to test. A null output with a null name passes, as
  // for setters.
  if (guard.output_name != nullptr && guard.output == nullptr) {
    return SAL_Kit_ArgumentZero(file, guard.output_name, guard.function, guard.line_output);
  }
  if (guard.refuse_while_acquiring && ctx->acquisition_running != 0) {
    // The message is an argument and not the format, so a percent sign in it is printed as it
    // stands.
    if (guard.acquiring_message != nullptr) KV_LOG(KV_DL_FATAL, "%s", guard.acquiring_message);
    return GC_ERR_ACCESS_DENIED;
  }
  if (guard.needs_registers && !SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Kit_GuardOutput(const SAL_SensorFile& file, SAL_Context* ctx, const void* output,
                            const char* function, int line_ctx, int line_output) {
  // The acquisition and register tests keep their defaults (off), so a getter guarded this way
  // also answers while acquisition runs.
  return SAL_Kit_Guard(file, ctx,
                       {.function = function,
                        .line_ctx = line_ctx,
                        .output_name = "value",
                        .output = output,
                        .line_output = line_output});
}

int32_t SAL_Kit_GuardGetter(const SAL_SensorFile& file, SAL_Context* ctx, const void* output,
                            const SAL_KitGetter& getter) {
  return SAL_Kit_Guard(file, ctx,
                       {.function = getter.function,
                        .line_ctx = getter.line_ctx,
                        .output_name = getter.output_name,
                        .output = output,
                        .line_output = getter.line_output});
}

int32_t SAL_Kit_GuardIdle(const SAL_SensorFile& file, SAL_Context* ctx, const char* function,
                          int line_ctx, const char* acquiring_message) {
  return SAL_Kit_Guard(file, ctx,
                       {.function = function,
                        .line_ctx = line_ctx,
                        .refuse_while_acquiring = true,
                        .acquiring_message = acquiring_message});
}

int32_t SAL_Kit_WriteCameraRegister(SAL_Context* ctx, uint32_t reg, uint32_t value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The context's own member takes precedence, so a context that replaces its register access is
  // honoured here. The busy-bit waits and the sensor port below call the SAL_Common functions
  // directly instead.
  if (ctx->WriteReg != nullptr) return ctx->WriteReg(ctx, reg, value);
  return SAL_Common_WriteReg(ctx, reg, value);
}

int32_t SAL_Kit_ReadCameraRegister(SAL_Context* ctx, uint32_t reg, uint32_t* value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (ctx->ReadReg != nullptr) return ctx->ReadReg(ctx, reg, value);
  return SAL_Common_ReadReg(ctx, reg, value);
}

int32_t SAL_Kit_ModifyCameraRegister(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t reg,
                                     uint32_t mask, uint32_t bits, const char* function,
                                     int line_read, int line_write) {
  uint32_t word = 0;
  const int32_t r = SAL_Kit_ReadCameraRegister(ctx, reg, &word);
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, line_read);
  // Bits outside the mask are dropped from the new value and kept from the register. With word
  // 0xF5, mask 0x0F and bits 0x3A the write is 0xF0 | 0x0A = 0xFA. The read and the write are two
  // separate accesses with no lock taken here, so a change made to the register between them is
  // overwritten.
  return SAL_Kit_Expect(file, SAL_Kit_WriteCameraRegister(ctx, reg, (word & ~mask) | (bits & mask)),
                        function, line_write);
}

int32_t SAL_Kit_WaitBitsClear(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t reg,
                              uint32_t mask, const KvPollRule& rule, uint32_t* last,
                              const char* function, int line) {
  // Needed before the poll, which takes its time bound from the context.
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, line);
  uint32_t word = 0;
  const int32_t r =
      KvHardwareWait_Poll(ctx->op_timer, function, rule, [&](bool* done) -> int32_t {
        // The word lives outside the lambda, so the value that passed the busy test is still there
        // for the caller once the poll ends.
        const int32_t rr = SAL_Common_ReadReg(ctx, reg, &word);
        if (rr != GC_ERR_SUCCESS) return rr;
        *done = (word & mask) == 0;
        return GC_ERR_SUCCESS;
      });
  // On a failure *last is left as it was, so callers must test the code before using it.
  if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, line);
  if (last != nullptr) *last = word;
  return GC_ERR_SUCCESS;
}

int32_t SAL_Kit_WaitBurstUnit(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t count,
                              uint32_t* word, const char* function, int line) {
  // A count of 0 falls on the set-up side too, since the test is for 1 alone.
  const uint32_t busy = count != 1 ? SAL_KIT_BURST_UNIT_BUSY_SET_UP : SAL_KIT_BURST_UNIT_BUSY_END;
  return SAL_Kit_WaitBitsClear(file, ctx, SAL_KIT_REG_BURST_UNIT, busy, SAL_KIT_RULE_BUSY_BIT_1MS,
                               word, function, line);
}

int32_t SAL_Kit_SerdesStandby(const SAL_SensorFile& file, SAL_Context* ctx,
                              const SAL_KitSerdesSensor& sensor, uint32_t on,
                              const char* function, const SAL_KitStandbyLines& lines) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, lines.ctx);
  // Exactly 1 means standby. Another non-zero value, such as 2, sets the sensor running.
  const uint32_t standby = on == 1 ? 1 : 0;
  const int32_t r = SAL_Kit_Expect(
      file, SAL_Kit_WriteSensorRegister(ctx, sensor.standby_address, standby), function,
      lines.write);
  // The reset runs after the sensor has left standby, and is skipped when that write failed.
  // reset_serdes is called without a null test, so every sensor description must supply one.
  if (r != GC_ERR_SUCCESS || standby == 1) return r;
  return SAL_Kit_Expect(file, sensor.reset_serdes(ctx), function, lines.reset);
}

int32_t SAL_Kit_SerdesDisable(const SAL_SensorFile& file, SAL_Context* ctx,
                              const SAL_KitSerdesSensor& sensor, const char* function,
                              const SAL_KitDisableLines& lines) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, lines.ctx);
  const int32_t r = SAL_Kit_Expect(
      file, SAL_Kit_WriteSensorRegister(ctx, sensor.standby_address, 1), function, lines.standby);
  // If the sensor did not go into standby, the control register is left alone and the off bits
  // stay set.
  if (r != GC_ERR_SUCCESS) return r;
  // With bits 0 the masked write clears off_bits and keeps the rest of the control register.
  return SAL_Kit_ModifyCameraRegister(file, ctx, sensor.control_reg, sensor.off_bits, 0, function,
                                      lines.control_read, lines.control_write);
}

// The context is used without a test, so it must not be null. The stored period's value is read
// but not changed; its minimum is replaced. With a minimal count of 100 and 0.5 us per count the
// minimum becomes 50 us; a stored 75.25 us then gives 150.5, cut to 150 counts, while a stored 40
// us gives 100.
uint32_t SAL_Kit_LinePeriodCount(SAL_Context* ctx, uint32_t minimal_count, float count_us) {
  SAL_FeatureRangeF32& period = ctx->definition.SensorLinePeriod;
  period.min = static_cast<float>(minimal_count) * count_us;
  // Written as a negated "less than" so that a NaN on either side also gives the minimal count.
  if (!(period.min < period.value)) return minimal_count;
  const double counts = static_cast<double>(period.value / count_us);
  // Catches zero, negative and NaN quotients, which must not reach the cast below.
  if (!(counts > 0.0)) return 0;
  // Converting a double beyond the range of uint32_t is undefined, so large or infinite quotients
  // stop at the highest count.
  if (counts >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(counts);
}

int32_t SAL_Kit_LimitStoredExposure(const SAL_SensorFile& file, SAL_Context* ctx,
                                    const SAL_KitExposureLimits& limits, const char* function) {
  // The limits carry no separate line for the context, so this form quotes the line of the
  // minimum.
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, limits.line_min);
  float minimum = 0.0f;
  int32_t r = SAL_Kit_Expect(file, SAL_Kit_CallSlot(limits.get_min, ctx, &minimum), function,
                             limits.line_min);
  if (r != GC_ERR_SUCCESS) return r;
  float maximum = 0.0f;
  r = SAL_Kit_Expect(file, SAL_Kit_CallSlot(limits.get_max, ctx, &maximum), function,
                     limits.line_max);
  // Both bounds are fetched before the exposure is touched, so a failing getter leaves the stored
  // value unchanged.
  if (r != GC_ERR_SUCCESS) return r;
  float& exposure = ctx->definition.ExposureTime.value;
  if (exposure < minimum) {
    // Called before the assignment, so the warning shows the old exposure next to the bound.
    limits.warn(false, exposure, minimum);
    exposure = minimum;
  }
  // Tested on the value after the raise, so the maximum wins if the bounds cross. An exposure of 5
  // with minimum 10 and maximum 8 goes to 10, then to 8, with two warnings.
  if (exposure > maximum) {
    limits.warn(true, exposure, maximum);
    exposure = maximum;
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_Kit_SensorPortWrite(const SAL_SensorFile& file, SAL_Context* ctx,
                                const SAL_SensorPort& port, uint32_t address, uint32_t value,
                                const char* function, int line) {
  int32_t r =
      SAL_Kit_Guard(file, ctx, {.function = function, .line_ctx = line, .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  // A word written while the port is busy could disturb the transfer in progress, so the idle wait
  // comes first.
  r = WaitPortIdle(file, ctx, port, nullptr, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  // Address 0x3008 with value 0x12 gives 0x00300812, or 0x01300812 in the IMX4xx dialect. A value
  // above 255 would carry into the address.
  uint32_t word = address * kPortAddressUnit + value;
  if (port.dialect == SAL_SENSOR_PORT_IMX4XX) word += kPortWriteMarker;
  // Success means the word was handed to the port. The transfer's end is not awaited here; the
  // next port access waits for it.
  return SAL_Kit_Expect(file, SAL_Common_WriteReg(ctx, port.reg, word), function, line);
}

int32_t SAL_Kit_SensorPortRead(const SAL_SensorFile& file, SAL_Context* ctx,
                               const SAL_SensorPort& port, uint32_t address, uint32_t* value,
                               const char* function, int line) {
  int32_t r = SAL_Kit_Guard(file, ctx,
                            {.function = function,
                             .line_ctx = line,
                             .output_name = "value",
                             .output = value,
                             .line_output = line,
                             .needs_registers = true});
  if (r != GC_ERR_SUCCESS) return r;
  // The port must be idle before the read request goes out, or the request would meet an earlier
  // transfer.
  r = WaitPortIdle(file, ctx, port, nullptr, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  // Address 0x3008 becomes 0xB008 and the request 0x00B00800. In the IMX4xx dialect the request is
  // 0x00300800, told from a write by bit 24 being clear.
  const uint32_t marked =
      port.dialect == SAL_SENSOR_PORT_STANDARD ? (address | kPortReadMarker) : address;
  r = SAL_Kit_Expect(file, SAL_Common_WriteReg(ctx, port.reg, marked * kPortAddressUnit),
                     function, line);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  // The data is taken from the same word that showed the busy bit clear, so no further register
  // read is needed. If this wait fails, *value keeps its old content.
  r = WaitPortIdle(file, ctx, port, &word, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  *value = word & kPortDataMask;
  return GC_ERR_SUCCESS;
}
