// Power sequences of the IMX4xx-family boards (IMX411, IMX455, IMX461,
// IMX661, IMX811, IMX927) as step tables and the one runner that plays
// them. A step is one of: a write of a power-sequence controller register,
// a read-mask-write of one, a supply-DAC channel (SAL_IMX455_PowerSeqDACSet),
// a power-stage record (SAL_CMV_PowerStageSet on camera register 76), a
// camera register write (whole or by mask), a wait, or a call of a handler
// slot that takes the context alone.
//
// The runner plays the steps in order. The first failing step ends the run
// with its code and the caller's "Expected GC_ERR_SUCCESS" form; later steps
// are not played and nothing already written is undone, so a sequence
// stopped half-way leaves the rails as far as it got.
// A step may also call a handler function directly (the sequences that name
// the function rather than the slot).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

enum SAL_IMX4xxPowerStepKind : uint8_t {
  SAL_POWER_STEP_CONTROLLER_WRITE = 0,  // controller register address := value
  SAL_POWER_STEP_CONTROLLER_MASK = 1,   // controller register address &= value
  SAL_POWER_STEP_DAC = 2,               // SAL_IMX455_PowerSeqDACSet with the record
  SAL_POWER_STEP_STAGE = 3,             // SAL_CMV_PowerStageSet with the record
  SAL_POWER_STEP_REGISTER = 4,          // camera register address := (old & ~mask) | value
  SAL_POWER_STEP_WAIT = 5,              // Sleep(value) milliseconds
  SAL_POWER_STEP_SLOT = 6,              // the handler slot `slot`
  SAL_POWER_STEP_CALL = 7,              // the function `call`
};

struct SAL_IMX4xxPowerStep {
  SAL_IMX4xxPowerStepKind kind;
  uint32_t address;  // controller or camera register
  uint32_t value;    // value, mask or milliseconds
  uint32_t mask;     // camera register bits replaced; all ones: a plain write
  // DAC and power-stage steps: select, address, channel, calculator, volts,
  // LDAC and power enable as SAL_IMX455_PowerSeqDACSet or
  // SAL_CMV_PowerStageSet take them; delay_ms is not used (waits are steps).
  PowerStageStep record;
  SAL_CommandFn SAL_Handlers::*slot;
  SAL_CommandFn call;
};

// ---- step makers ----

constexpr SAL_IMX4xxPowerStep SAL_PowerStepControllerWrite(uint32_t reg, uint32_t value) {
  return {SAL_POWER_STEP_CONTROLLER_WRITE, reg, value, 0, {}, nullptr, nullptr};
}
constexpr SAL_IMX4xxPowerStep SAL_PowerStepControllerMask(uint32_t reg, uint32_t mask) {
  return {SAL_POWER_STEP_CONTROLLER_MASK, reg, mask, 0, {}, nullptr, nullptr};
}
// A DAC call of any form.
constexpr SAL_IMX4xxPowerStep SAL_PowerStepDacRecord(const PowerStageStep& record) {
  return {SAL_POWER_STEP_DAC, 0, 0, 0, record, nullptr, nullptr};
}
// The DAC call of the X4G3 board: select 1, address 0, calculator 4, LDAC 1,
// power enable 0; channel 1, 2, 4 or 8.
constexpr SAL_IMX4xxPowerStep SAL_PowerStepDac(uint32_t channel, double volts) {
  return SAL_PowerStepDacRecord({1, 0, channel, 4, volts, 1, 0, 0});
}
constexpr SAL_IMX4xxPowerStep SAL_PowerStepStage(const PowerStageStep& record) {
  return {SAL_POWER_STEP_STAGE, 0, 0, 0, record, nullptr, nullptr};
}
constexpr SAL_IMX4xxPowerStep SAL_PowerStepRegister(uint32_t reg, uint32_t value,
                                                    uint32_t mask = 0xFFFFFFFFu) {
  return {SAL_POWER_STEP_REGISTER, reg, value, mask, {}, nullptr, nullptr};
}
constexpr SAL_IMX4xxPowerStep SAL_PowerStepWait(uint32_t ms) {
  return {SAL_POWER_STEP_WAIT, 0, ms, 0, {}, nullptr, nullptr};
}
constexpr SAL_IMX4xxPowerStep SAL_PowerStepSlot(SAL_CommandFn SAL_Handlers::*slot) {
  return {SAL_POWER_STEP_SLOT, 0, 0, 0, {}, slot, nullptr};
}

constexpr SAL_IMX4xxPowerStep SAL_PowerStepCall(SAL_CommandFn call) {
  return {SAL_POWER_STEP_CALL, 0, 0, 0, {}, nullptr, call};
}

// ---- the runner ----

// Plays count steps in order. A null context gives the file's "ctx is zero"
// form and -1009; a null step list with a count -1009. A failing step (a
// controller or DAC that stays busy answers -1011 at op_timer, an empty slot
// or a null function -1003, an unknown kind -1009) logs the Expected form with function and
// line and ends the run with its code.
[[nodiscard]] int32_t SAL_IMX4xx_RunPowerSteps(const SAL_SensorFile& file, SAL_Context* ctx,
                                 const SAL_IMX4xxPowerStep* steps, uint32_t count,
                                 const char* function, int line);

template <uint32_t N>
[[nodiscard]] int32_t SAL_IMX4xx_RunPowerSteps(const SAL_SensorFile& file, SAL_Context* ctx,
                                 const SAL_IMX4xxPowerStep (&steps)[N], const char* function,
                                 int line) {
  return SAL_IMX4xx_RunPowerSteps(file, ctx, steps, N, function, line);
}

// Plays every step of a power-down in order, also after one failed: the
// supplies still go off. Each failure logs as above; the first failure's
// code is the answer.
[[nodiscard]] int32_t SAL_IMX4xx_RunPowerDownSteps(const SAL_SensorFile& file, SAL_Context* ctx,
                                     const SAL_IMX4xxPowerStep* steps, uint32_t count,
                                     const char* function, int line);

template <uint32_t N>
[[nodiscard]] int32_t SAL_IMX4xx_RunPowerDownSteps(const SAL_SensorFile& file, SAL_Context* ctx,
                                     const SAL_IMX4xxPowerStep (&steps)[N], const char* function,
                                     int line) {
  return SAL_IMX4xx_RunPowerDownSteps(file, ctx, steps, N, function, line);
}
