/*
 * Drives cameras that control their cooling themselves: mode and target are sent as commands, and
 * temperatures are fetched on request from status words, a sensor handler or a camera register,
 * depending on the selector. The context holds the chosen selector, the selector table, the target
 * and its bounds. Initialisation has to load the model's configuration before it selects a source
 * and sends the target, since both steps check against that configuration. Most handlers start
 * with Guard, and failed camera calls pass through Expect, which logs them and keeps their code.
 */
#include "Layers/TAL/TAL_Scientific_on_PCIe.h"

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/TAL/TAL_Common.h"
#include "Layers/TAL/TAL_Default.h"
#include "platform/kv_log.h"

namespace {

#define TAL_SCIENTIFIC_SOURCE "../Layers/TAL/TAL_Scientific_on_PCIe.cpp"

// No line numbers are fixed for these messages.
constexpr int kLine = 0;

// The camera's cooling commands.
constexpr uint32_t kCmdCooling = 0;
// Status index of selectors 0 to 3.
constexpr uint32_t kStatusIndex[] = {3, 1, 0, 2};
// Auxiliary flags: the cooling runs when both bits are set.
constexpr uint32_t kAuxCoolingRunning = 0xCu;

void Fatal(const char* words, const char* function) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:" TAL_SCIENTIFIC_SOURCE " %s/Line:%d\n",
         words, function, kLine);
}

// Returns the code unchanged, so a caller can log and return in one statement.
[[nodiscard]] GC_ERROR Expect(GC_ERROR r, const char* function) {
  if (r != GC_ERR_SUCCESS) Fatal("Expected GC_ERR_SUCCESS", function);
  return r;
}

// -1009 for a missing context, -1003 without SetReg or GetReg.
[[nodiscard]] GC_ERROR Guard(TAL_Context* ctx, const char* function) {
  // The context is tested before its device-access pointer is followed, and both cases share one
  // message and one code.
  if (ctx == nullptr || ctx->dal_ctx == nullptr) {
    Fatal("ctx is zero", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  const DAL_Handlers& h = ctx->dal_ctx->handlers;
  // Returns without a log line, unlike the missing context above.
  if (h.SetReg == nullptr || h.GetReg == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  return GC_ERR_SUCCESS;
}

// Shared by the selectors that have no source at all and those whose source this camera lacks, so
// a caller sees the same code for both. The text names the PerSelector read whichever handler was
// called first.
[[nodiscard]] GC_ERROR InvalidSelector(uint32_t selector) {
  KV_LOG(KV_DL_FATAL,
         "TAL_Scientific_PCIe_GetDeviceTemperatureForSelector - ERROR: invalid sensor selector "
         "%d\n",
         static_cast<int>(selector));
  return GC_ERR_NOT_IMPLEMENTED;
}

[[nodiscard]] bool HasInterfaceBoardSource(const DAL_Context* dal) {
  // Both conditions must hold: a listed sensor type on another interface type has no such source.
  if (DAL_GetAttrInterfaceType(dal) != 8) return false;
  switch (DAL_GetAttrSensorType(dal)) {
    case 40: case 45: case 46: case 47: case 48: case 49: case 69: case 70:
      return true;
    default:
      return false;
  }
}

}  // namespace

GC_ERROR TAL_Scientific_PCIe_Initialize(TAL_Context* ctx) {
  static const char* const kFunc = "TAL_Scientific_PCIe_Initialize";
  GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Sets the target bounds and the model's selector table, which the two calls below depend on.
  r = TAL_Default_Initialize(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  // Fails when the configured table does not contain this selector; initialisation then stops
  // before a target is sent.
  r = TAL_Scientific_PCIe_SetDeviceTemperatureSelector(ctx, TAL_SELECTOR_SENSOR_BOARD);
  if (r != GC_ERR_SUCCESS) return r;
  // Sends the target already held in the context, so the camera and the context start with the
  // same value.
  return TAL_Scientific_PCIe_SetDeviceTemperatureControlTarget(ctx, ctx->control_target);
}

GC_ERROR TAL_Scientific_PCIe_Deinitialize(TAL_Context* ctx) {
  static const char* const kFunc = "TAL_Scientific_PCIe_Deinitialize";
  const GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Sends 0 through the same command that the mode handler uses; the selector and target in the
  // context stay as they are.
  return Expect(TAL_GetExternalOps()->SAL_ZLS_SetCmdRegister(ctx->sal_ctx, kCmdCooling, 0), kFunc);
}

GC_ERROR TAL_Scientific_PCIe_IsDeviceTemperatureSelector_Settable(TAL_Context* ctx,
                                                                  uint32_t selector) {
  const GC_ERROR r = Guard(ctx, "TAL_Scientific_PCIe_IsDeviceTemperatureSelector_Settable");
  if (r != GC_ERR_SUCCESS) return r;
  // Without a table no selector can be chosen, whatever its value.
  if (ctx->selector_table == nullptr) return KVGC_ERR_PARAM_NOT_SETTABLE;
  for (uint32_t i = 0; i < ctx->selector_count; ++i) {
    // The table is signed and the selector is not, so negative entries are skipped before the
    // cast. Otherwise an entry of -1 would become 4294967295 and match a selector of that value.
    if (ctx->selector_table[i] >= 0 && static_cast<uint32_t>(ctx->selector_table[i]) == selector) {
      return GC_ERR_SUCCESS;
    }
  }
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

GC_ERROR TAL_Scientific_PCIe_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t selector) {
  KV_LOG(KV_DL_TRACE, "TAL_Scientific_PCIe_SetDeviceTemperatureSelector\n");
  const GC_ERROR r = TAL_Scientific_PCIe_IsDeviceTemperatureSelector_Settable(ctx, selector);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL,
           "TAL_Scientific_PCIe_SetDeviceTemperatureSelector - ERROR: invalid sensor selector %d\n",
           static_cast<int>(selector));
    return r;
  }
  // Reached only after the check, so a refused selector leaves the previous one active. Nothing is
  // sent to the camera; the value takes effect at the next temperature read.
  ctx->temperature_selector = selector;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_Scientific_PCIe_GetDeviceTemperature(TAL_Context* ctx, float* celsius) {
  if (ctx == nullptr) {
    Fatal("ctx is zero", "TAL_Scientific_PCIe_GetDeviceTemperature");
    return GC_ERR_INVALID_PARAMETER;
  }
  return TAL_Scientific_PCIe_GetDeviceTemperatureForSelector(ctx, ctx->temperature_selector,
                                                             celsius);
}

GC_ERROR TAL_Scientific_PCIe_GetDeviceTemperatureForSelector(TAL_Context* ctx, uint32_t selector,
                                                             float* celsius) {
  static const char* const kFunc = "TAL_Scientific_PCIe_GetDeviceTemperatureForSelector";
  if (ctx == nullptr) {
    Fatal("ctx is zero", kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (celsius == nullptr) {
    Fatal("temperature is zero", kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The context is known to be present by now; this call adds the checks of the device-access
  // context and its register functions, for all selectors alike.
  GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->dal_ctx;
  SAL_Context* sal = ctx->sal_ctx;
  uint32_t raw = 0;
  switch (selector) {
    case TAL_SELECTOR_SCIENTIFIC_INTERNAL:
    case TAL_SELECTOR_FRONT_HOUSING:
    case TAL_SELECTOR_SENSOR_BOARD:
    case TAL_SELECTOR_REAR_HOUSING:
      // The selector is the array index, so these four cases must keep the values 0 to 3. Selector
      // 0 reads status word 3, selector 1 word 1, selector 2 word 0 and selector 3 word 2.
      r = TAL_GetExternalOps()->SAL_ZLS_GetCamStatusRegister(sal, kStatusIndex[selector], &raw);
      if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
      *celsius = TAL_StatusWordToCelsius(raw);
      return GC_ERR_SUCCESS;
    case TAL_SELECTOR_SENSOR_DIE_RAW: {
      // A camera whose sensor layer offers no die temperature is treated like one without this
      // selector.
      if (sal == nullptr || sal->handlers.GetTemperatureImageSensorDieRaw == nullptr) {
        return InvalidSelector(selector);
      }
      // Read into a local first, so the caller's value changes only on success.
      float die = 0.0f;
      r = sal->handlers.GetTemperatureImageSensorDieRaw(sal, &die);
      if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
      *celsius = die;
      return GC_ERR_SUCCESS;
    }
    case TAL_SELECTOR_INTERFACE_BOARD:
      if (!HasInterfaceBoardSource(dal)) return InvalidSelector(selector);
      // The request is written to the same register that is read next, so the order of the two
      // calls matters; if the write fails, the read is not tried.
      r = dal->handlers.SetReg(dal, DAL_UNIT_CAMERA_REG, TAL_REG_INTERFACE_TEMPERATURE,
                               TAL_INTERFACE_TEMPERATURE_REQUEST);
      if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
      r = dal->handlers.GetReg(dal, DAL_UNIT_CAMERA_REG, TAL_REG_INTERFACE_TEMPERATURE, &raw);
      if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
      *celsius = TAL_TwelveBitToCelsius(raw);
      return GC_ERR_SUCCESS;
    default:  // 5, 6, 7 and above 8: no source on these cameras
      return InvalidSelector(selector);
  }
}

GC_ERROR TAL_Scientific_PCIe_SetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "TAL_Scientific_PCIe_SetDeviceTemperatureControlMode";
  const GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Other modes are refused before anything is sent, so the camera keeps its current one.
  if (mode != TAL_CTRL_MODE_OFF && mode != TAL_CTRL_MODE_AUTO) {
    KV_LOG(KV_DL_FATAL,
           "TAL_Scientific_PCIe_SetDeviceTemperatureControlMode - ERROR: mode not implemented "
           "(%d)\n",
           static_cast<int>(mode));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // The camera keeps the mode; the getter reads it back.
  return Expect(TAL_GetExternalOps()->SAL_ZLS_SetCmdRegister(ctx->sal_ctx, kCmdCooling, mode),
                kFunc);
}

GC_ERROR TAL_Scientific_PCIe_GetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t* mode) {
  static const char* const kFunc = "TAL_Scientific_PCIe_GetDeviceTemperatureControlMode";
  const GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  if (mode == nullptr) {
    Fatal("temperature is zero", kFunc);
    return GC_ERR_INVALID_PARAMETER;
  }
  *mode = ctx->control_mode;
  // At this point *mode already holds the context's value, which is what the caller is left with
  // if the flags cannot be read.
  uint32_t flags = 0;
  const GC_ERROR read =
      TAL_GetExternalOps()->SL_GetUnitValue(ctx->dal_ctx, TAL_UNIT_AUX_FLAGS, &flags);
  // Both bits of the mask must be set to report 1: flags 0xE give 0xE & 0xC = 0xC and so 1, while
  // flags 0x8 give 0x8 and so 0.
  if (read != GC_ERR_SUCCESS) return Expect(read, kFunc);
  *mode = (flags & kAuxCoolingRunning) == kAuxCoolingRunning ? 1 : 0;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_Scientific_PCIe_IsDeviceTemperatureControlTarget_Settable(TAL_Context* ctx,
                                                                       float target) {
  if (ctx == nullptr) {
    Fatal("ctx is zero", "TAL_Scientific_PCIe_IsDeviceTemperatureControlTarget_Settable");
    return GC_ERR_INVALID_PARAMETER;
  }
  return TAL_CheckControlTargetRange(ctx, target, __func__);
}

GC_ERROR TAL_Scientific_PCIe_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float target) {
  static const char* const kFunc = "TAL_Scientific_PCIe_SetDeviceTemperatureControlTarget";
  GC_ERROR r = Guard(ctx, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // Asks the installed check first, so a context whose slot was replaced is held to its own rule;
  // the local check serves when the slot is empty.
  const TAL_SetF32Fn settable =
      ctx->handlers.IsDeviceTemperatureControlTarget_Settable != nullptr
          ? ctx->handlers.IsDeviceTemperatureControlTarget_Settable
          : TAL_Scientific_PCIe_IsDeviceTemperatureControlTarget_Settable;
  r = settable(ctx, target);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "TAL_Scientific_PCIe_SetDeviceTemperatureControlTarget Value:%f \n",
         static_cast<double>(target));
  r = TAL_SendCoolingTarget(ctx, target);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc);
  // Stored only after the send succeeded, so a refused or failed target leaves the last accepted
  // one in the context.
  ctx->control_target = target;
  return GC_ERR_SUCCESS;
}

GC_ERROR TAL_Scientific_PCIe_Fill_Handlers(TAL_Context* ctx) {
  // The default fill comes first because it writes every slot and would undo the assignments
  // below. Slots not named here, such as the target getter, keep their defaults.
  const GC_ERROR filled = TAL_Default_Fill_Handlers(ctx);
  if (filled != GC_ERR_SUCCESS) return filled;
  if (ctx == nullptr) return GC_ERR_SUCCESS;
  TAL_Handlers& h = ctx->handlers;
  h.Initialize = TAL_Scientific_PCIe_Initialize;
  h.Deinitialize = TAL_Scientific_PCIe_Deinitialize;
  h.SetDeviceTemperatureSelector = TAL_Scientific_PCIe_SetDeviceTemperatureSelector;
  h.IsDeviceTemperatureSelector_Settable = TAL_Scientific_PCIe_IsDeviceTemperatureSelector_Settable;
  h.GetDeviceTemperature = TAL_Scientific_PCIe_GetDeviceTemperature;
  h.SetDeviceTemperatureControlMode = TAL_Scientific_PCIe_SetDeviceTemperatureControlMode;
  h.GetDeviceTemperatureControlMode = TAL_Scientific_PCIe_GetDeviceTemperatureControlMode;
  h.SetDeviceTemperatureControlTarget = TAL_Scientific_PCIe_SetDeviceTemperatureControlTarget;
  h.IsDeviceTemperatureControlTarget_Settable =
      TAL_Scientific_PCIe_IsDeviceTemperatureControlTarget_Settable;
  return GC_ERR_SUCCESS;
}
