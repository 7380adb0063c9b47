#include "Layers/TAL/TAL_U3V.h"

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_U3V/DAL_U3V.h"
#include "Layers/TAL/TAL_Default.h"
#include "platform/kv_log.h"
#include "usb3vision/U3V_ConsumerRegisterList.h"
#include "usb3vision/U3V_Handlers.h"

namespace {

// No source lines are fixed for the messages of this set.
constexpr int kLine = 0;

#define TAL_U3V_SOURCE " in:../Layers/TAL/TAL_U3V.cpp %s/Line:%d\n"
#define TAL_U3V_EXPECTED "kvFGenTL Fatal error: SAL_U3V Expected U3V_GENCP_STAT_SUCCESS: onGEN_API."

// The camera's register list after the common checks; null with *r set
// when a check failed.
U3V_ConsumerRegisterList* RegisterList(TAL_Context* ctx, const char* func, const void* out,
                                       bool has_out, GC_ERROR* r) {
  *r = TAL_CheckDeviceAccess(ctx, func);
  if (*r != GC_ERR_SUCCESS) return nullptr;
  if (ctx->dal_ctx->u3v_handlers == nullptr) {
    KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: u3v_handlers is zero" TAL_U3V_SOURCE, func, kLine);
    *r = GC_ERR_NOT_INITIALIZED;
    return nullptr;
  }
  if (has_out && out == nullptr) {
    KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: value is zero" TAL_U3V_SOURCE, func, kLine);
    *r = GC_ERR_INVALID_PARAMETER;
    return nullptr;
  }
  return &ctx->dal_ctx->u3v_handlers->genapi;
}

// Step 1 of every handler but the temperature read: the register must be in
// the camera's list.
bool Missing(U3V_ConsumerRegisterList* api, uint32_t key) {
  return api->CheckRegisterExists(key) != U3V_GENCP_STAT_SUCCESS;
}

GC_ERROR Failed(uint32_t status, const char* message, const char* func) {
  KV_LOG(KV_DL_FATAL, message, func, kLine);
  return U3V_StatusToGCError(status);
}

GC_ERROR Set32(TAL_Context* ctx, uint32_t key, uint32_t value, const char* func,
               const char* message) {
  GC_ERROR r = GC_ERR_SUCCESS;
  U3V_ConsumerRegisterList* api = RegisterList(ctx, func, nullptr, false, &r);
  if (api == nullptr) return r;
  if (Missing(api, key)) return GC_ERR_INVALID_ADDRESS;
  const uint32_t status = api->SetValue32(key, value);
  return status == U3V_GENCP_STAT_SUCCESS ? GC_ERR_SUCCESS : Failed(status, message, func);
}

GC_ERROR Get32(TAL_Context* ctx, uint32_t key, uint32_t* value, const char* func,
               const char* message) {
  GC_ERROR r = GC_ERR_SUCCESS;
  U3V_ConsumerRegisterList* api = RegisterList(ctx, func, value, true, &r);
  if (api == nullptr) return r;
  if (Missing(api, key)) return GC_ERR_INVALID_ADDRESS;
  const uint32_t status = api->GetValue32(key, value);
  return status == U3V_GENCP_STAT_SUCCESS ? GC_ERR_SUCCESS : Failed(status, message, func);
}

GC_ERROR SetFloat(TAL_Context* ctx, uint32_t key, float value, const char* func,
                  const char* message) {
  GC_ERROR r = GC_ERR_SUCCESS;
  U3V_ConsumerRegisterList* api = RegisterList(ctx, func, nullptr, false, &r);
  if (api == nullptr) return r;
  if (Missing(api, key)) return GC_ERR_INVALID_ADDRESS;
  const uint32_t status = api->SetValueFloat(key, value);
  return status == U3V_GENCP_STAT_SUCCESS ? GC_ERR_SUCCESS : Failed(status, message, func);
}

GC_ERROR GetFloat(TAL_Context* ctx, uint32_t key, float* value, const char* func,
                  const char* message, bool check_exists = true) {
  GC_ERROR r = GC_ERR_SUCCESS;
  U3V_ConsumerRegisterList* api = RegisterList(ctx, func, value, true, &r);
  if (api == nullptr) return r;
  if (check_exists && Missing(api, key)) return GC_ERR_INVALID_ADDRESS;
  const uint32_t status = api->GetValueFloat(key, value);
  return status == U3V_GENCP_STAT_SUCCESS ? GC_ERR_SUCCESS : Failed(status, message, func);
}

}  // namespace

GC_ERROR TAL_U3V_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t value) {
  return Set32(ctx, TAL_U3V_FID_DeviceTemperatureSelector, value,
               "TAL_U3V_SetDeviceTemperatureSelector",
               TAL_U3V_EXPECTED "SetValue32(FGenTL_FID_DeviceTemperatureSelector, value)"
                                TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_isSetDeviceTemperatureSelectorSettable(TAL_Context* ctx, uint32_t value) {
  return Set32(ctx, TAL_U3V_FID_DeviceTemperatureSelector_Settable, value,
               "TAL_U3V_isSetDeviceTemperatureSelectorSettable",
               TAL_U3V_EXPECTED "SetValue32(FGenTL_FID_DeviceTemperatureSelector_Settable, value)"
                                TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_GetDeviceTemperature(TAL_Context* ctx, float* value) {
  return GetFloat(ctx, TAL_U3V_FID_DeviceTemperature, value, "TAL_U3V_GetDeviceTemperature",
                  TAL_U3V_EXPECTED "GetValueFloat(FGenTL_FID_DeviceTemperature, value)"
                                   TAL_U3V_SOURCE,
                  false);
}

GC_ERROR TAL_U3V_SetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t value) {
  return Set32(ctx, TAL_U3V_FID_DeviceTemperatureControlMode, value,
               "TAL_U3V_SetDeviceTemperatureControlMode",
               TAL_U3V_EXPECTED "SetValue32(FGenTL_FID_DeviceTemperatureControlMode, value)"
                                TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t* value) {
  return Get32(ctx, TAL_U3V_FID_DeviceTemperatureControlMode, value,
               "TAL_U3V_GetDeviceTemperatureControlMode",
               TAL_U3V_EXPECTED "GetValue32(FGenTL_FID_DeviceTemperatureControlMode, value)"
                                TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float value) {
  return SetFloat(ctx, TAL_U3V_FID_DeviceTemperatureControlTarget, value,
                  "TAL_U3V_SetDeviceTemperatureControlTarget",
                  TAL_U3V_EXPECTED "SetValueFloat(FGenTL_FID_DeviceTemperatureControlTarget, value)"
                                   TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureControlTarget(TAL_Context* ctx, float* value) {
  return GetFloat(ctx, TAL_U3V_FID_DeviceTemperatureControlTarget, value,
                  "TAL_U3V_GetDeviceTemperatureControlTarget",
                  TAL_U3V_EXPECTED "GetValueFloat(FGenTL_FID_DeviceTemperatureControlTarget, value)"
                                   TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureControlTarget_Max(TAL_Context* ctx, float* value) {
  return GetFloat(ctx, TAL_U3V_FID_DeviceTemperatureControlTarget_Max, value,
                  "TAL_U3V_GetDeviceTemperatureControlTarget_Max",
                  TAL_U3V_EXPECTED
                  "GetValueFloat(FGenTL_FID_DeviceTemperatureControlTarget_Max, value)"
                  TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureControlTarget_Min(TAL_Context* ctx, float* value) {
  return GetFloat(ctx, TAL_U3V_FID_DeviceTemperatureControlTarget_Min, value,
                  "TAL_U3V_GetDeviceTemperatureControlTarget_Min",
                  TAL_U3V_EXPECTED
                  "GetValueFloat(FGenTL_FID_DeviceTemperatureControlTarget_Min, value)"
                  TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_SetDeviceTemperatureElementSelector(TAL_Context* ctx, uint32_t value) {
  return Set32(ctx, TAL_U3V_FID_DeviceTemperatureElementSelector, value,
               "TAL_U3V_SetDeviceTemperatureElementSelector",
               TAL_U3V_EXPECTED "SetValue32(FGenTL_FID_DeviceTemperatureElementSelector, value)"
                                TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureElementSelector(TAL_Context* ctx, uint32_t* value) {
  return Get32(ctx, TAL_U3V_FID_DeviceTemperatureElementSelector, value,
               "TAL_U3V_GetDeviceTemperatureElementSelector",
               TAL_U3V_EXPECTED "GetValue32(FGenTL_FID_DeviceTemperatureElementSelector, value)"
                                TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_SetDeviceTemperatureElementValue(TAL_Context* ctx, float value) {
  return SetFloat(ctx, TAL_U3V_FID_DeviceTemperatureElementValue, value,
                  "TAL_U3V_SetDeviceTemperatureElementValue",
                  TAL_U3V_EXPECTED "SetValueFloat(FGenTL_FID_DeviceTemperatureElementValue, value)"
                                   TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureElementValue(TAL_Context* ctx, float* value) {
  return GetFloat(ctx, TAL_U3V_FID_DeviceTemperatureElementValue, value,
                  "TAL_U3V_GetDeviceTemperatureElementValue",
                  TAL_U3V_EXPECTED "GetValueFloat(FGenTL_FID_DeviceTemperatureElementValue, value)"
                                   TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureElementValue_Max(TAL_Context* ctx, float* value) {
  return GetFloat(ctx, TAL_U3V_FID_DeviceTemperatureElementValue_Max, value,
                  "TAL_U3V_GetDeviceTemperatureElementValue_Max",
                  TAL_U3V_EXPECTED
                  "GetValueFloat(FGenTL_FID_DeviceTemperatureElementValue_Max, value)"
                  TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureElementValue_Min(TAL_Context* ctx, float* value) {
  return GetFloat(ctx, TAL_U3V_FID_DeviceTemperatureElementValue_Min, value,
                  "TAL_U3V_GetDeviceTemperatureElementValue_Min",
                  TAL_U3V_EXPECTED
                  "GetValueFloat(FGenTL_FID_DeviceTemperatureElementValue_Min, value)"
                  TAL_U3V_SOURCE);
}

GC_ERROR TAL_U3V_Fill_Handlers(TAL_Context* ctx) {
  TAL_Default_Fill_Handlers(ctx);
  if (ctx == nullptr) return GC_ERR_SUCCESS;
  TAL_Handlers& h = ctx->handlers;
  h.SetDeviceTemperatureSelector = TAL_U3V_SetDeviceTemperatureSelector;
  h.IsDeviceTemperatureSelector_Settable = TAL_U3V_isSetDeviceTemperatureSelectorSettable;
  h.GetDeviceTemperature = TAL_U3V_GetDeviceTemperature;
  h.SetDeviceTemperatureControlMode = TAL_U3V_SetDeviceTemperatureControlMode;
  h.GetDeviceTemperatureControlMode = TAL_U3V_GetDeviceTemperatureControlMode;
  h.SetDeviceTemperatureControlTarget = TAL_U3V_SetDeviceTemperatureControlTarget;
  h.GetDeviceTemperatureControlTarget = TAL_U3V_GetDeviceTemperatureControlTarget;
  h.GetDeviceTemperatureControlTarget_Max = TAL_U3V_GetDeviceTemperatureControlTarget_Max;
  h.GetDeviceTemperatureControlTarget_Min = TAL_U3V_GetDeviceTemperatureControlTarget_Min;
  h.SetDeviceTemperatureElementSelector = TAL_U3V_SetDeviceTemperatureElementSelector;
  h.GetDeviceTemperatureElementSelector = TAL_U3V_GetDeviceTemperatureElementSelector;
  h.SetDeviceTemperatureElementValue = TAL_U3V_SetDeviceTemperatureElementValue;
  h.GetDeviceTemperatureElementValue = TAL_U3V_GetDeviceTemperatureElementValue;
  h.GetDeviceTemperatureElementValue_Max = TAL_U3V_GetDeviceTemperatureElementValue_Max;
  h.GetDeviceTemperatureElementValue_Min = TAL_U3V_GetDeviceTemperatureElementValue_Min;
  return GC_ERR_SUCCESS;
}
