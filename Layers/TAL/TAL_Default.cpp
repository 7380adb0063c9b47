/*
 * Supplies the baseline of the handler table: the fill function points the slots at default
 * handlers, and a camera type then replaces those it supports. The defaults either refuse with a
 * logged error, accept without doing anything, or read and write fields of the context, so they
 * need no register access. Initialization is the exception: it first checks that the device layer
 * can be reached, then sets the target bounds and applies the model's configuration. Slot lookup
 * by number and a replaceable set of operations from other layers serve the rest of the code.
 */
#include "Layers/TAL/TAL_Default.h"

#include <iterator>

#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "Layers/TAL/TAL_Log.h"
#include "Layers/TAL/TAL_ModelConfig.h"

// ---- the table by slot number ----

const char* TAL_Handlers_SlotName(uint32_t slot) {
  // A name's index is its position in the .def list, as slot_number is ignored here. Entries must
  // therefore stand in slot order, or the names shift against TAL_Handlers_IsSet, which does use
  // the number.
  static const char* const kNames[] = {
#define TAL_HANDLER(slot_number, name, type) #name,
#include "Layers/TAL/TAL_Handlers.def"
#undef TAL_HANDLER
  };
  // Catches an entry added or removed without updating the count; it does not check the order.
  static_assert(std::size(kNames) == TAL_HANDLER_COUNT);
  // A slot past the end gives an empty string rather than null, so the result can be printed
  // directly.
  return slot < TAL_HANDLER_COUNT ? kNames[slot] : "";
}

// Maps a run-time slot number to a named member. The members have different function pointer
// types, so a generated switch is used instead of indexing the struct; two entries with the same
// number would fail to compile as duplicate cases.
bool TAL_Handlers_IsSet(const TAL_Handlers* handlers, uint32_t slot) {
  if (handlers == nullptr) return false;
  switch (slot) {
#define TAL_HANDLER(slot_number, name, type) \
  case slot_number:                          \
    return handlers->name != nullptr;
#include "Layers/TAL/TAL_Handlers.def"
#undef TAL_HANDLER
    default:
      return false;
  }
}

// Tells whether a table is complete: TAL_HANDLER_COUNT means no gap, anything lower is the first
// gap. With slots 0 to 4 set and 5 empty it returns 5. A null table gives 0, the same as a table
// whose first slot is empty.
uint32_t TAL_FirstEmptySlot(const TAL_Handlers* handlers) {
  if (handlers == nullptr) return 0;
  for (uint32_t slot = 0; slot < TAL_HANDLER_COUNT; ++slot) {
    if (!TAL_Handlers_IsSet(handlers, slot)) return slot;
  }
  return TAL_HANDLER_COUNT;
}

// ---- operations of other layers ----

namespace {

// The microcontroller value comes from the data mailbox; the scientific
// cameras' command and status registers are the sensor layer's.
constexpr TAL_ExternalOps kNoOps = {SL_GetUnitValue, SAL_ZLS_SetCmdRegister,
                                    SAL_ZLS_GetCamStatusRegister};
// Never null, so users of TAL_GetExternalOps need not check the pointer itself.
const TAL_ExternalOps* g_ops = &kNoOps;

}  // namespace

// Only the pointer is kept, so the caller's struct must outlive its use here. Passing null
// restores the built-in operations.
void TAL_SetExternalOps(const TAL_ExternalOps* ops) { g_ops = ops != nullptr ? ops : &kNoOps; }

const TAL_ExternalOps* TAL_GetExternalOps() { return g_ops; }

// ---- guard ----

GC_ERROR TAL_CheckDeviceAccess(TAL_Context* ctx, const char* func) {
  // Must come first, as the next check dereferences both pointers.
  if (ctx == nullptr || ctx->dal_ctx == nullptr) {
    TAL_LOG_CTX_ZERO(func);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Both directions are required: a device layer that can only read or only write registers is
  // reported as not implemented, not as a bad parameter.
  if (ctx->dal_ctx->handlers.SetReg == nullptr || ctx->dal_ctx->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  return GC_ERR_SUCCESS;
}

// ---- defaults ----

namespace {

[[nodiscard]] GC_ERROR TAL_Default_SetDeviceTemperatureSelector(TAL_Context*, uint32_t) {
  KV_LOG(KV_DL_ERROR, "Error TAL_Default_SetDeviceTemperatureSelector Not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}
// The output is left unwritten, so callers must look at the result before using the temperature.
[[nodiscard]] GC_ERROR TAL_Default_GetDeviceTemperature(TAL_Context*, float*) {
  KV_LOG(KV_DL_ERROR, "Error TAL_Default_GetDeviceTemperature Not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}
[[nodiscard]] GC_ERROR TAL_Default_SetDeviceTemperatureControlMode(TAL_Context*, uint32_t) {
  KV_LOG(KV_DL_ERROR, "Error TAL_Default_SetDeviceTemperatureControlMode Not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}
// Refuses like the mode setter's default, whereas the other settable checks filled in by default
// accept or compare with limits.
[[nodiscard]] GC_ERROR TAL_Default_IsDeviceTemperatureControlMode_Settable(TAL_Context*, uint32_t) {
  KV_LOG(KV_DL_ERROR,
         "Error TAL_Default_IsDeviceTemperatureControlMode_Settable Not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}
[[nodiscard]] GC_ERROR TAL_Default_SetDeviceTemperatureControlTarget(TAL_Context*, float) {
  KV_LOG(KV_DL_ERROR, "Error TAL_Default_SetDeviceTemperatureControlTarget Not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}
[[nodiscard]] GC_ERROR TAL_Default_SetDeviceTemperatureElementSelector(TAL_Context*, uint32_t) {
  KV_LOG(KV_DL_ERROR,
         "Error TAL_Default_SetDeviceTemperatureElementSelector Not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}
[[nodiscard]] GC_ERROR TAL_Default_SetDeviceTemperatureElementValue(TAL_Context*, float) {
  KV_LOG(KV_DL_ERROR, "Error TAL_Default_SetDeviceTemperatureElementValue Not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

// The accepting stubs differ only in signature, because each slot has its own function type. They
// ignore the context, so even a null one succeeds.
[[nodiscard]] GC_ERROR TAL_Default_Success(TAL_Context*) { return GC_ERR_SUCCESS; }
[[nodiscard]] GC_ERROR TAL_Default_AcceptU32(TAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
[[nodiscard]] GC_ERROR TAL_Default_AcceptF32(TAL_Context*, float) { return GC_ERR_SUCCESS; }
[[nodiscard]] GC_ERROR TAL_Default_Poll(TAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }

[[nodiscard]] GC_ERROR TAL_Default_Capab(TAL_Context* ctx, uint32_t* value) {
  if (ctx == nullptr || value == nullptr) return GC_ERR_INVALID_PARAMETER;
  *value = 0;
  return GC_ERR_SUCCESS;
}

// Getters of a context field or a constant.
#define TAL_FIELD_GETTER(name, type, expr)                  \
  GC_ERROR TAL_Default_##name(TAL_Context* ctx, type* value) { \
    if (ctx == nullptr || value == nullptr) {               \
      return GC_ERR_INVALID_PARAMETER;                      \
    }                                                       \
    *value = (expr);                                        \
    return GC_ERR_SUCCESS;                                  \
  }

// These return what the context holds and do not ask the device. The macro's expression refers to
// the parameter ctx by name, so that name must stay. The two constant limits, 0 and 100, still
// require a valid context.
TAL_FIELD_GETTER(GetDeviceTemperatureSelector, uint32_t, ctx->temperature_selector)
TAL_FIELD_GETTER(GetDeviceTemperatureControlMode, uint32_t, ctx->control_mode)
TAL_FIELD_GETTER(GetDeviceTemperatureControlTarget, float, ctx->control_target)
TAL_FIELD_GETTER(GetDeviceTemperatureControlTarget_Max, float, ctx->control_target_max_bound)
TAL_FIELD_GETTER(GetDeviceTemperatureControlTarget_Min, float, ctx->control_target_min_bound)
TAL_FIELD_GETTER(GetDeviceTemperatureElementSelector, uint32_t, ctx->element_selector)
TAL_FIELD_GETTER(GetDeviceTemperatureElementValue, float, ctx->element_value)
TAL_FIELD_GETTER(GetDeviceTemperatureElementValue_Max, float, 100.0f)
TAL_FIELD_GETTER(GetDeviceTemperatureElementValue_Min, float, 0.0f)
TAL_FIELD_GETTER(GetDeviceTemperatureControlTargetMinimum, float, ctx->target_minimum)
#undef TAL_FIELD_GETTER

[[nodiscard]] GC_ERROR TAL_Default_SetDeviceTemperatureControlTargetMinimum(TAL_Context* ctx, float value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Both fields change together so that the reported target minimum and the lower bound of the
  // target agree: after setting -5, both getters return -5. The range is not tested here but in
  // the matching settable check.
  ctx->target_minimum = value;
  ctx->control_target_min_bound = value;
  return GC_ERR_SUCCESS;
}

}  // namespace

// Both limits are inclusive: with limits of -10 and 20, the value 20 passes and 20.5 is refused.
GC_ERROR TAL_Default_IsDeviceTemperatureControlTargetMinimum_Settable(TAL_Context* ctx,
                                                                      float value) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Written so that a value that is not a number is refused.
  if (ctx->target_minimum_lower_limit <= value && value <= ctx->target_minimum_upper_limit) {
    return GC_ERR_SUCCESS;
  }
  // Values are logged to one decimal, so a refused 20.04 against a maximum of 20 appears as 20.0
  // for both.
  KV_LOG(KV_DL_ERROR,
         "TAL_Default_IsDeviceTemperatureControlTargetMinimum_Settable: Min target temperature "
         "is out of range  min:%0.1f max:%0.1f val:%0.1f\n",
         ctx->target_minimum_lower_limit, ctx->target_minimum_upper_limit, value);
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

GC_ERROR TAL_Default_Initialize(TAL_Context* ctx) {
  const GC_ERROR r = TAL_CheckDeviceAccess(ctx, "TAL_Default_Initialize");
  if (r != GC_ERR_SUCCESS) return r;
  // The general bounds go in before the model step, so whatever that step writes to the context
  // stands. Initializing again also overwrites a lower bound set through the target minimum.
  ctx->control_target_min_bound = TAL_DEFAULT_TARGET_MIN_BOUND;
  ctx->control_target_max_bound = TAL_DEFAULT_TARGET_MAX_BOUND;
  TAL_ConfigureForModel(ctx);
  return GC_ERR_SUCCESS;
}

// Overwrites the slots unconditionally, so it must run before a camera type installs its own
// handlers; run afterwards, it would undo them. A null context is left alone and counts as
// success.
GC_ERROR TAL_Default_Fill_Handlers(TAL_Context* ctx) {
  if (ctx == nullptr) return GC_ERR_SUCCESS;
  TAL_Handlers& h = ctx->handlers;
  h.Initialize = TAL_Default_Initialize;
  h.Deinitialize = TAL_Default_Success;
  h.DeviceInitToDefaults = TAL_Default_Success;
  h.SetDeviceTemperatureSelector = TAL_Default_SetDeviceTemperatureSelector;
  h.IsDeviceTemperatureSelector_Settable = TAL_Default_AcceptU32;
  h.GetDeviceTemperatureSelector_Capab = TAL_Default_Capab;
  h.GetDeviceTemperatureSelector = TAL_Default_GetDeviceTemperatureSelector;
  h.GetDeviceTemperature = TAL_Default_GetDeviceTemperature;
  h.SetDeviceTemperatureControlMode = TAL_Default_SetDeviceTemperatureControlMode;
  h.IsDeviceTemperatureControlMode_Settable = TAL_Default_IsDeviceTemperatureControlMode_Settable;
  h.GetDeviceTemperatureControlMode_Capab = TAL_Default_Capab;
  h.GetDeviceTemperatureControlMode = TAL_Default_GetDeviceTemperatureControlMode;
  h.SetDeviceTemperatureControlTarget = TAL_Default_SetDeviceTemperatureControlTarget;
  h.IsDeviceTemperatureControlTarget_Settable = TAL_Default_AcceptF32;
  h.GetDeviceTemperatureControlTarget_Capab = TAL_Default_Capab;
  h.GetDeviceTemperatureControlTarget = TAL_Default_GetDeviceTemperatureControlTarget;
  h.GetDeviceTemperatureControlTarget_Max = TAL_Default_GetDeviceTemperatureControlTarget_Max;
  h.GetDeviceTemperatureControlTarget_Min = TAL_Default_GetDeviceTemperatureControlTarget_Min;
  h.SetDeviceTemperatureElementSelector = TAL_Default_SetDeviceTemperatureElementSelector;
  h.IsDeviceTemperatureElementSelector_Settable = TAL_Default_AcceptU32;
  h.GetDeviceTemperatureElementSelector_Capab = TAL_Default_Capab;
  h.GetDeviceTemperatureElementSelector = TAL_Default_GetDeviceTemperatureElementSelector;
  h.SetDeviceTemperatureElementValue = TAL_Default_SetDeviceTemperatureElementValue;
  // Accepts any number: the 0 to 100 range is only reported by the Max and Min getters, not
  // enforced by this default.
  h.IsDeviceTemperatureElementValue_Settable = TAL_Default_AcceptF32;
  h.GetDeviceTemperatureElementValue_Capab = TAL_Default_Capab;
  h.GetDeviceTemperatureElementValue = TAL_Default_GetDeviceTemperatureElementValue;
  h.GetDeviceTemperatureElementValue_Max = TAL_Default_GetDeviceTemperatureElementValue_Max;
  h.GetDeviceTemperatureElementValue_Min = TAL_Default_GetDeviceTemperatureElementValue_Min;
  h.GetDeviceTemperatureControlTargetMinimum = TAL_Default_GetDeviceTemperatureControlTargetMinimum;
  h.SetDeviceTemperatureControlTargetMinimum = TAL_Default_SetDeviceTemperatureControlTargetMinimum;
  h.IsDeviceTemperatureControlTargetMinimum_Settable =
      TAL_Default_IsDeviceTemperatureControlTargetMinimum_Settable;
  // Does nothing and succeeds, so polling a camera that keeps this default is harmless.
  h.DeviceTemperatureControlPoll = TAL_Default_Poll;
  return GC_ERR_SUCCESS;
}
