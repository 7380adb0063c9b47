// The CX3-bridge cameras' temperature set: the board temperature, no
// control; and what it shares with the AR1820HS set.
#include <cstdio>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/TAL/TAL_ModelConfig.h"
#include "Layers/TAL/TAL_USB.h"
#include "Layers/TAL/TAL_USB_Internal.h"
#include "platform/kv_log.h"

namespace {

#define CX3_FILE "TAL_USB_ZA_CX3_Common"

// The file name is a run-time argument because the helpers below serve several sets, and each
// message has to name the set that called.
void Fatal(const char* file, const char* words, const char* func) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../Layers/TAL/%s.cpp %s/Line:%d\n", words,
         file, func, 0);
}

// The mode is only remembered in the context; no command goes to the camera, so success does not
// mean that any cooling started.
[[nodiscard]] GC_ERROR StoreMode(TAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  ctx->control_mode = value;
  return GC_ERR_SUCCESS;
}
[[nodiscard]] GC_ERROR StoreElementSelector(TAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  ctx->element_selector = value;
  return GC_ERR_SUCCESS;
}
// Writing an element value succeeds without effect, whatever element is selected.
[[nodiscard]] GC_ERROR IgnoreElementValue(TAL_Context*, float) { return GC_ERR_SUCCESS; }
// Succeeds without touching the output, so the caller's variable keeps what it held before the
// call.
[[nodiscard]] GC_ERROR NoElementValue(TAL_Context*, float*) { return GC_ERR_SUCCESS; }

}  // namespace

GC_ERROR TAL_USB_ZA_Guard(TAL_Context* ctx, const char* file, const char* func) {
  // Both pointers are tested before the handler table is read through them.
  if (ctx == nullptr || ctx->dal_ctx == nullptr) {
    Fatal(file, "ctx is zero", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  const DAL_Handlers& h = ctx->dal_ctx->handlers;
  // Both register functions are required, even for callers that only read. This refusal is not
  // logged, unlike the one above.
  if (h.SetReg == nullptr || h.GetReg == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_USB_ZA_GuardOut(TAL_Context* ctx, const void* out, const char* file,
                             const char* func) {
  const GC_ERROR r = TAL_USB_ZA_Guard(ctx, file, func);
  // The output is looked at only once the guard has passed, so a missing context or register
  // function decides the code even when the output is null too.
  if (r == GC_ERR_SUCCESS && out == nullptr) {
    Fatal(file, "val is zero", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return r;
}

GC_ERROR TAL_USB_ZA_Initialize(TAL_Context* ctx, const char* file, const char* func) {
  GC_ERROR r = TAL_USB_ZA_Guard(ctx, file, func);
  if (r != GC_ERR_SUCCESS) return r;
  r = TAL_Default_Initialize(ctx);
  if (r != GC_ERR_SUCCESS) {
    Fatal(file, "Expected GC_ERR_SUCCESS", func);
    return r;
  }
  // The order matters: the form goes over the defaults, and the two bounds are cleared last, so
  // nothing that the defaults or the form put into them survives.
  TAL_ApplyTemperatureForm(ctx, TAL_FindTemperatureFormByName('A'));
  ctx->control_target_min_bound = 0.0f;
  ctx->control_target_max_bound = 0.0f;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_USB_ZA_KeepTarget(TAL_Context* ctx, float value, const char* file,
                               const char* func) {
  GC_ERROR r = TAL_USB_ZA_Guard(ctx, file, func);
  if (r != GC_ERR_SUCCESS) return r;
  // The check is called through the table, so a set that replaces the slot has its own rule
  // applied. An empty slot answers -1003.
  const TAL_SetF32Fn settable = ctx->handlers.IsDeviceTemperatureControlTarget_Settable;
  r = settable != nullptr ? settable(ctx, value) : GC_ERR_NOT_IMPLEMENTED;
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "%s Value:%f \n", func, value);
  // Reached only after the check has passed; a refused target leaves the previous one in place.
  ctx->control_target = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_USB_ZA_BoardTemperature(TAL_Context* ctx, float* value, const char* file,
                                     const char* func) {
  // Callers must have passed GuardOut first, because the context, the device context, GetReg and
  // the output are all used unchecked here.
  DAL_Context* dal = ctx->dal_ctx;
  uint32_t raw = 0;
  // The low four bits of the reading are dropped and the rest counts sixteenths of a degree: 6400
  // >> 4 is 400, and 400 x 0.0625 is 25.0. A failed read leaves the output unwritten.
  const GC_ERROR r = dal->handlers.GetReg(dal, TAL_USB_BOARD_TEMPERATURE_UNIT, 0, &raw);
  if (r != GC_ERR_SUCCESS) {
    Fatal(file, "Expected GC_ERR_SUCCESS", func);
    return r;
  }
  *value = static_cast<float>((raw >> 4) * 0.0625);
  return GC_ERR_SUCCESS;
}

void TAL_USB_ZA_FillShared(TAL_Context* ctx) {
  // The context is not checked, so each fill returns on a null one before calling this.
  TAL_Handlers& h = ctx->handlers;
  h.SetDeviceTemperatureControlMode = StoreMode;
  h.SetDeviceTemperatureElementSelector = StoreElementSelector;
  h.SetDeviceTemperatureElementValue = IgnoreElementValue;
  h.GetDeviceTemperatureElementValue = NoElementValue;
}

// ---- the CX3 set ----

GC_ERROR TAL_USB_ZA_CX3_Common_Initialize(TAL_Context* ctx) {
  return TAL_USB_ZA_Initialize(ctx, CX3_FILE, "TAL_USB_ZA_CX3_Common_Initialize");
}

GC_ERROR TAL_USB_ZA_CX3_Common_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) {
    Fatal(CX3_FILE, "ctx is zero", "TAL_USB_ZA_CX3_Common_SetDeviceTemperatureSelector");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Stored without a check of its value; GetDeviceTemperature decides which selectors are
  // supported.
  ctx->temperature_selector = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_USB_ZA_CX3_Common_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float value) {
  return TAL_USB_ZA_KeepTarget(ctx, value, CX3_FILE,
                               "TAL_USB_ZA_CX3_Common_SetDeviceTemperatureControlTarget");
}

GC_ERROR TAL_USB_ZA_CX3_Common_GetDeviceTemperature(TAL_Context* ctx, float* value) {
  static const char* const kFunc = "TAL_USB_ZA_CX3_Common_GetDeviceTemperature";
  const GC_ERROR r = TAL_USB_ZA_GuardOut(ctx, value, CX3_FILE, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // The AR2020CS and time-of-flight handlers pass on every selector they do not serve themselves,
  // so this test also refuses unknown selectors for them, under this set's name in the log.
  if (ctx->temperature_selector != TAL_SELECTOR_SENSOR_BOARD) {
    KV_LOG(KV_DL_FATAL,
           "TAL_USB_ZA_CX3_Common_GetDeviceTemperature - ERROR: invalid sensor selector\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return TAL_USB_ZA_BoardTemperature(ctx, value, CX3_FILE, kFunc);
}

GC_ERROR TAL_USB_ZA_CX3_Common_Fill_Handlers(TAL_Context* ctx) {
  // The AR2020CS and time-of-flight fills call this function and then replace
  // GetDeviceTemperature. They must do so afterwards, since this call rewrites the whole set.
  const GC_ERROR filled = TAL_Default_Fill_Handlers(ctx);
  if (filled != GC_ERR_SUCCESS) return filled;
  // The default fill can succeed without a context, so this stops the writes below.
  if (ctx == nullptr) return GC_ERR_SUCCESS;
  TAL_USB_ZA_FillShared(ctx);
  TAL_Handlers& h = ctx->handlers;
  h.Initialize = TAL_USB_ZA_CX3_Common_Initialize;
  h.SetDeviceTemperatureSelector = TAL_USB_ZA_CX3_Common_SetDeviceTemperatureSelector;
  h.GetDeviceTemperature = TAL_USB_ZA_CX3_Common_GetDeviceTemperature;
  h.SetDeviceTemperatureControlTarget = TAL_USB_ZA_CX3_Common_SetDeviceTemperatureControlTarget;
  return GC_ERR_SUCCESS;
}
