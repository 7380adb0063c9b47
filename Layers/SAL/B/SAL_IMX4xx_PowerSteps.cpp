// The power-step runner of the IMX4xx-family boards.

#include "Layers/SAL/B/SAL_IMX4xx_PowerSteps.h"

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "platform/os_layer.h"

namespace {

// Turns each entry of a power-step table into one register access, supply setting, wait or call,
// and plays whole tables in order. Both public runners check their arguments, then pass the steps
// one at a time to this dispatcher, which hands back the step's code without logging it. The
// runners log a failure with the caller's function and line. They part ways after that: one stops
// at once, while the power-down one plays the remaining steps and answers with the first failure.
[[nodiscard]] int32_t RunStep(SAL_Context* ctx, const SAL_IMX4xxPowerStep& step) {
  switch (step.kind) {
    case SAL_POWER_STEP_CONTROLLER_WRITE:
      return SAL_IMX4xx_PowerSequenceSendData(ctx, step.address, step.value);
    case SAL_POWER_STEP_CONTROLLER_MASK: {
      uint32_t current = 0;
      const int32_t r = SAL_IMX4xx_PowerSequenceReadData(ctx, step.address, &current);
      if (r != GC_ERR_SUCCESS) return r;
      // The value holds the bits to keep, so this step can clear bits but not set them: a register
      // at 0x3F with value 0x1F is written back as 0x1F.
      return SAL_IMX4xx_PowerSequenceSendData(ctx, step.address, current & step.value);
    }
    case SAL_POWER_STEP_DAC:
      return SAL_IMX455_PowerSeqDACSet(ctx, step.record.dac_select, step.record.dac_addr,
                                       step.record.dac_channel, step.record.voltage_calculator,
                                       step.record.ldac, step.record.power_enable,
                                       step.record.voltage);
    case SAL_POWER_STEP_STAGE:
      return SAL_CMV_PowerStageSet(ctx, step.record.dac_select, step.record.dac_addr,
                                   step.record.dac_channel, step.record.voltage_calculator,
                                   step.record.ldac, step.record.power_enable,
                                   step.record.voltage);
    case SAL_POWER_STEP_REGISTER: {
      uint32_t word = step.value;
      // An all-ones mask replaces the whole word, so the old value is not needed and the read is
      // skipped.
      if (step.mask != 0xFFFFFFFFu) {
        uint32_t current = 0;
        const int32_t r = SAL_Kit_ReadCameraRegister(ctx, step.address, &current);
        if (r != GC_ERR_SUCCESS) return r;
        // Value bits outside the mask are dropped: old 0xF5, value 0x0A and mask 0x0F give 0xF0 |
        // 0x0A = 0xFA.
        word = (current & ~step.mask) | (step.value & step.mask);
      }
      return SAL_Kit_WriteCameraRegister(ctx, step.address, word);
    }
    case SAL_POWER_STEP_WAIT:
      Sleep(step.value);
      return GC_ERR_SUCCESS;
    case SAL_POWER_STEP_SLOT: {
      // The step names a member of the handler table, looked up in this context when the step is
      // played. A constant table therefore follows whatever handler is installed at that moment.
      const SAL_CommandFn handler = step.slot != nullptr ? ctx->handlers.*(step.slot) : nullptr;
      return handler != nullptr ? handler(ctx) : GC_ERR_NOT_IMPLEMENTED;
    }
    case SAL_POWER_STEP_CALL:
      return step.call != nullptr ? step.call(ctx) : GC_ERR_NOT_IMPLEMENTED;
  }
  // Reached when kind holds none of the enumerators.
  return GC_ERR_INVALID_PARAMETER;
}

}  // namespace

int32_t SAL_IMX4xx_RunPowerSteps(const SAL_SensorFile& file, SAL_Context* ctx,
                                 const SAL_IMX4xxPowerStep* steps, uint32_t count,
                                 const char* function, int line) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, line);
  // A null table with a count of 0 is accepted as an empty sequence and succeeds.
  if (steps == nullptr && count != 0) return SAL_Kit_ArgumentZero(file, "steps", function, line);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t r = RunStep(ctx, steps[i]);
    if (r != GC_ERR_SUCCESS) return SAL_Kit_Expect(file, r, function, line);
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX4xx_RunPowerDownSteps(const SAL_SensorFile& file, SAL_Context* ctx,
                                     const SAL_IMX4xxPowerStep* steps, uint32_t count,
                                     const char* function, int line) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, line);
  if (steps == nullptr && count != 0) return SAL_Kit_ArgumentZero(file, "steps", function, line);
  int32_t first = GC_ERR_SUCCESS;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t r = RunStep(ctx, steps[i]);
    if (r == GC_ERR_SUCCESS) continue;
    // Logs the failure; its code is kept in first below.
    (void)SAL_Kit_Expect(file, r, function, line);
    // Later failures do not replace the first: step results 0, -1011, 0, -1003 log two failures
    // and return -1011.
    if (first == GC_ERR_SUCCESS) first = r;
  }
  return first;
}
