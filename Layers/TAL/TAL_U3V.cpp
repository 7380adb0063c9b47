/*
 * Forwards temperature requests to registers of a USB3 Vision camera, one register for each
 * quantity. The public handlers only pair a register with a value and hand both to the Write or
 * Read template, which checks the context, finds the camera's register list, makes the typed call
 * and turns its status into a GC_ERROR. No value is kept in the context, so each get asks the
 * register list again. The fill function installs the handlers over the default set.
 */
#include "Layers/TAL/TAL_U3V.h"

#include <type_traits>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_U3V/DAL_U3V.h"
#include "Layers/TAL/TAL_Default.h"
#include "platform/kv_log.h"
#include "usb3vision/U3V_ConsumerRegisterList.h"
#include "usb3vision/U3V_Handlers.h"

namespace {

// No source lines are fixed for the messages of this set.
constexpr int kLine = 0;

// Joined to the end of a format string, so func and kLine must be the last two arguments of each
// message that uses it.
#define TAL_U3V_SOURCE " in:../Layers/TAL/TAL_U3V.cpp %s/Line:%d\n"
#define TAL_U3V_EXPECTED "kvFGenTL Fatal error: SAL_U3V Expected U3V_GENCP_STAT_SUCCESS: onGEN_API."

// The camera's register list after the common checks; null with *r set
// when a check failed.
U3V_ConsumerRegisterList* RegisterList(TAL_Context* ctx, const char* func, const void* out,
                                       bool has_out, GC_ERROR* r) {
  *r = TAL_CheckDeviceAccess(ctx, func);
  if (*r != GC_ERR_SUCCESS) return nullptr;
  // Tested before the output pointer, so a camera without these handlers answers
  // GC_ERR_NOT_INITIALIZED even when the output pointer is null as well.
  if (ctx->dal_ctx->u3v_handlers == nullptr) {
    KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: u3v_handlers is zero" TAL_U3V_SOURCE, func, kLine);
    *r = GC_ERR_NOT_INITIALIZED;
    return nullptr;
  }
  // has_out tells a write, which has no output and passes null, from a read that was given a null
  // pointer by its caller.
  if (has_out && out == nullptr) {
    KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: value is zero" TAL_U3V_SOURCE, func, kLine);
    *r = GC_ERR_INVALID_PARAMETER;
    return nullptr;
  }
  // Points into the handlers object of the device-access context; the caller must not free it.
  return &ctx->dal_ctx->u3v_handlers->genapi;
}

// Step 1 of every handler but the temperature read: the register must be in
// the camera's list.
[[nodiscard]] bool Missing(U3V_ConsumerRegisterList* api, uint32_t key) {
  // Any status other than success counts as missing, so a failed lookup is also reported as an
  // absent register.
  return api->CheckRegisterExists(key) != U3V_GENCP_STAT_SUCCESS;
}

// The temperature registers: the register key and its name as the failure
// lines quote it (FGenTL_FID_<name>).
struct TemperatureRegister {
  // Key and name are kept side by side so that a log line cannot quote a different register from
  // the one accessed.
  uint32_t key;
  const char* name;
};

constexpr TemperatureRegister kSelector{TAL_U3V_FID_DeviceTemperatureSelector,
                                        "DeviceTemperatureSelector"};
constexpr TemperatureRegister kSelectorSettable{TAL_U3V_FID_DeviceTemperatureSelector_Settable,
                                                "DeviceTemperatureSelector_Settable"};
constexpr TemperatureRegister kTemperature{TAL_U3V_FID_DeviceTemperature, "DeviceTemperature"};
constexpr TemperatureRegister kControlMode{TAL_U3V_FID_DeviceTemperatureControlMode,
                                           "DeviceTemperatureControlMode"};
constexpr TemperatureRegister kControlTarget{TAL_U3V_FID_DeviceTemperatureControlTarget,
                                             "DeviceTemperatureControlTarget"};
constexpr TemperatureRegister kControlTargetMax{TAL_U3V_FID_DeviceTemperatureControlTarget_Max,
                                                "DeviceTemperatureControlTarget_Max"};
constexpr TemperatureRegister kControlTargetMin{TAL_U3V_FID_DeviceTemperatureControlTarget_Min,
                                                "DeviceTemperatureControlTarget_Min"};
constexpr TemperatureRegister kElementSelector{TAL_U3V_FID_DeviceTemperatureElementSelector,
                                               "DeviceTemperatureElementSelector"};
constexpr TemperatureRegister kElementValue{TAL_U3V_FID_DeviceTemperatureElementValue,
                                            "DeviceTemperatureElementValue"};
constexpr TemperatureRegister kElementValueMax{TAL_U3V_FID_DeviceTemperatureElementValue_Max,
                                               "DeviceTemperatureElementValue_Max"};
constexpr TemperatureRegister kElementValueMin{TAL_U3V_FID_DeviceTemperatureElementValue_Min,
                                               "DeviceTemperatureElementValue_Min"};

// The register-list call of a transfer, as the failure line names it.
template <typename T>
const char* CallName(bool write) {
  // Picks by the same type test as Write and Read, so the logged name agrees with the call made. A
  // uint32_t read gives GetValue32.
  if constexpr (std::is_same_v<T, float>) {
    return write ? "SetValueFloat" : "GetValueFloat";
  } else {
    return write ? "SetValue32" : "GetValue32";
  }
}

[[nodiscard]] GC_ERROR Finish(uint32_t status, const char* call, const TemperatureRegister& reg,
                const char* func) {
  if (status == U3V_GENCP_STAT_SUCCESS) return GC_ERR_SUCCESS;
  // For a failed temperature read the middle of the line becomes
  // GetValueFloat(FGenTL_FID_DeviceTemperature, value).
  KV_LOG(KV_DL_FATAL, TAL_U3V_EXPECTED "%s(FGenTL_FID_%s, value)" TAL_U3V_SOURCE, call, reg.name,
         func, kLine);
  return U3V_StatusToGCError(status);
}

// Writes value (32-bit or float) to the register.
template <typename T>
[[nodiscard]] GC_ERROR Write(TAL_Context* ctx, const TemperatureRegister& reg, T value, const char* func) {
  GC_ERROR r = GC_ERR_SUCCESS;
  U3V_ConsumerRegisterList* api = RegisterList(ctx, func, nullptr, false, &r);
  if (api == nullptr) return r;
  // Returns without a log line in this function, and the register is not touched.
  if (Missing(api, reg.key)) return GC_ERR_INVALID_ADDRESS;
  uint32_t status = 0;
  // Decided while compiling, from the type of the handler's argument: a float goes to the float
  // call, and the other handlers' uint32_t to the 32-bit call, with no conversion between them.
  if constexpr (std::is_same_v<T, float>) {
    status = api->SetValueFloat(reg.key, value);
  } else {
    status = api->SetValue32(reg.key, value);
  }
  return Finish(status, CallName<T>(true), reg, func);
}

// Reads the register (32-bit or float) into *value; check_exists false
// leaves a missing register to the register list.
template <typename T>
[[nodiscard]] GC_ERROR Read(TAL_Context* ctx, const TemperatureRegister& reg, T* value, const char* func,
              bool check_exists = true) {
  GC_ERROR r = GC_ERR_SUCCESS;
  // Passes value along for the null check, so the calls below are reached only with a usable
  // pointer.
  U3V_ConsumerRegisterList* api = RegisterList(ctx, func, value, true, &r);
  if (api == nullptr) return r;
  // With check_exists false, an absent register shows up as a failed status of the read itself,
  // which Finish logs and converts, rather than as GC_ERR_INVALID_ADDRESS.
  if (check_exists && Missing(api, reg.key)) return GC_ERR_INVALID_ADDRESS;
  uint32_t status = 0;
  if constexpr (std::is_same_v<T, float>) {
    status = api->GetValueFloat(reg.key, value);
  } else {
    status = api->GetValue32(reg.key, value);
  }
  return Finish(status, CallName<T>(false), reg, func);
}

}  // namespace

GC_ERROR TAL_U3V_SetDeviceTemperatureSelector(TAL_Context* ctx, uint32_t value) {
  // __func__ is expanded here and not inside Write, so the log names this handler.
  return Write(ctx, kSelector, value, __func__);
}

GC_ERROR TAL_U3V_isSetDeviceTemperatureSelectorSettable(TAL_Context* ctx, uint32_t value) {
  // The question is put to the camera as a write: the candidate value goes to a separate register,
  // and the resulting status is the answer. The selector register itself is not written.
  return Write(ctx, kSelectorSettable, value, __func__);
}

GC_ERROR TAL_U3V_GetDeviceTemperature(TAL_Context* ctx, float* value) {
  // The only read that skips the existence lookup, which saves that step each time the temperature
  // is polled.
  return Read(ctx, kTemperature, value, __func__, false);
}

GC_ERROR TAL_U3V_SetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t value) {
  return Write(ctx, kControlMode, value, __func__);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureControlMode(TAL_Context* ctx, uint32_t* value) {
  return Read(ctx, kControlMode, value, __func__);
}

GC_ERROR TAL_U3V_SetDeviceTemperatureControlTarget(TAL_Context* ctx, float value) {
  // No range check is made here; the value goes to the register as given.
  return Write(ctx, kControlTarget, value, __func__);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureControlTarget(TAL_Context* ctx, float* value) {
  return Read(ctx, kControlTarget, value, __func__);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureControlTarget_Max(TAL_Context* ctx, float* value) {
  // The limits come from registers of the camera, not from the bounds held in the context.
  return Read(ctx, kControlTargetMax, value, __func__);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureControlTarget_Min(TAL_Context* ctx, float* value) {
  return Read(ctx, kControlTargetMin, value, __func__);
}

GC_ERROR TAL_U3V_SetDeviceTemperatureElementSelector(TAL_Context* ctx, uint32_t value) {
  return Write(ctx, kElementSelector, value, __func__);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureElementSelector(TAL_Context* ctx, uint32_t* value) {
  return Read(ctx, kElementSelector, value, __func__);
}

GC_ERROR TAL_U3V_SetDeviceTemperatureElementValue(TAL_Context* ctx, float value) {
  // Carries no element number; the element selector has a register of its own, written by a
  // separate handler.
  return Write(ctx, kElementValue, value, __func__);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureElementValue(TAL_Context* ctx, float* value) {
  return Read(ctx, kElementValue, value, __func__);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureElementValue_Max(TAL_Context* ctx, float* value) {
  return Read(ctx, kElementValueMax, value, __func__);
}

GC_ERROR TAL_U3V_GetDeviceTemperatureElementValue_Min(TAL_Context* ctx, float* value) {
  return Read(ctx, kElementValueMin, value, __func__);
}

GC_ERROR TAL_U3V_Fill_Handlers(TAL_Context* ctx) {
  // Has to run before the assignments below, since it writes every slot. Initialize and
  // Deinitialize are not replaced here and stay as this call leaves them.
  const GC_ERROR filled = TAL_Default_Fill_Handlers(ctx);
  if (filled != GC_ERR_SUCCESS) return filled;
  // The default fill reports success for a null context, so this test is needed before the handler
  // table is reached.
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
