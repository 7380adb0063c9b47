/*
 * Adds one temperature source, read from a camera register, to the common temperature handlers.
 * The read handler looks at the selector stored in the context: TAL_SELECTOR_VCSEL_BOARD_A goes to
 * the register, and the other selectors go on to the common read. The fill function installs it
 * last, because a later fill overwrites the slots of an earlier one.
 */
#include "Layers/TAL/TAL_PCIE_ZL_TOF.h"

#include "Layers/DAL/DAL_Context.h"
#include "Layers/TAL/TAL_Common.h"
#include "Layers/TAL/TAL_Default.h"
#include "platform/kv_log.h"

namespace {

#define TAL_TOF_SOURCE "../Layers/TAL/TAL_PCIE_ZL_TOF.cpp"

// No line numbers are fixed for these messages.
constexpr int kLine = 0;

void Fatal(const char* words, const char* function) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:" TAL_TOF_SOURCE " %s/Line:%d\n", words,
         function, kLine);
}

}  // namespace

GC_ERROR TAL_PCIE_ZL_TOF_GetDeviceTemperature(TAL_Context* ctx, float* celsius) {
  static const char* const kFunc = "TAL_PCIE_ZL_TOF_GetDeviceTemperature";
  if (ctx == nullptr) {
    Fatal("ctx is zero", kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (celsius == nullptr) {
    Fatal("val is zero", kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The common read gets the selector and the output pointer unchanged, and its error code is
  // returned as it came.
  if (ctx->temperature_selector != TAL_SELECTOR_VCSEL_BOARD_A) {
    const GC_ERROR r =
        TAL_Common_GetDeviceTemperatureForSelector(ctx, ctx->temperature_selector, celsius);
    if (r != GC_ERR_SUCCESS) Fatal("Expected GC_ERR_SUCCESS", kFunc);
    return r;
  }
  GC_ERROR r = TAL_CheckDeviceAccess(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->dal_ctx;
  uint32_t raw = 0;
  // The raw word is converted only after a successful read, so a failure here leaves *celsius
  // untouched.
  r = dal->handlers.GetReg(dal, DAL_UNIT_CAMERA_REG, TAL_REG_VCSEL_TEMPERATURE, &raw);
  if (r != GC_ERR_SUCCESS) {
    Fatal("Expected GC_ERR_SUCCESS", kFunc);
    return r;
  }
  *celsius = TAL_TwelveBitToCelsius(raw);
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_PCIE_ZL_TOF_Fill_Handlers(TAL_Context* ctx) {
  // Each table fill answers its own failure; the rest builds on it.
  GC_ERROR filled = TAL_Default_Fill_Handlers(ctx);
  if (filled == GC_ERR_SUCCESS) filled = TAL_Common_Fill_Handlers(ctx);
  if (filled != GC_ERR_SUCCESS) return filled;
  if (ctx == nullptr) return GC_ERR_SUCCESS;
  ctx->handlers.GetDeviceTemperature = TAL_PCIE_ZL_TOF_GetDeviceTemperature;
  return GC_ERR_SUCCESS;
}
