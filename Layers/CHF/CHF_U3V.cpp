/*
 * Carries the link throughput, device-unit, transport target and image offset features to a USB3
 * Vision camera. CHF_U3V_Fill_Handlers puts the functions into the context's handler table. A call
 * first passes Reach, which walks from the context to the device-access context and, where needed,
 * its register list; register features then go through Write or Read, which run the transfer that
 * a RegisterSlot describes and convert a failing status to a GenTL code. The transport data target
 * goes to a device-access handler instead, and a few answers are constants. Values copied into the
 * context are stored only after the call succeeded.
 */
#include "Layers/CHF/CHF_U3V.h"

#include <type_traits>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_U3V/DAL_U3V.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "platform/kv_log.h"
#include "usb3vision/U3V_ConsumerRegisterList.h"
#include "usb3vision/U3V_Handlers.h"

namespace {

// No source lines are fixed for the messages of this set.
constexpr int kLine = 0;

// The words argument is pasted between string literals, so it must be a literal itself, and a
// percent sign in it would be read as a format specifier.
#define CHF_U3V_FATAL(words, func)                                                      \
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: " words " in:../Layers/CHF/CHF_U3V %s/Line:%d\n", \
         func, kLine)

// A failed register-list call: logs its text and answers the converted
// status.
[[nodiscard]] GC_ERROR CallFailed(const char* call, const char* func, uint32_t status) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: SAL_U3V Expected U3V_GENCP_STAT_SUCCESS: ondalctx->u3v_handlers"
         "->genapi.%s in:../Layers/CHF/CHF_U3V %s/Line:%d\n",
         call, func, kLine);
  // The raw status ends here: callers of Write and Read see GenTL codes only.
  return U3V_StatusToGCError(status);
}

// The checks every handler makes before it touches the camera. On success
// *api is the camera's register list (null for handlers that only need the
// checks) and *dal its device-access context.
[[nodiscard]] GC_ERROR Reach(CHF_Context* ctx, const char* func, U3V_ConsumerRegisterList** api,
               DAL_Context** dal_out = nullptr) {
  // The checks run from the outside in, since each step follows a pointer that the step before
  // proved non-null. The first one that fails decides the answer.
  if (ctx == nullptr) {
    CHF_U3V_FATAL("ctx is zero", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_Context* sal = CHF_SensorContextOf(ctx);
  if (sal == nullptr) {
    CHF_U3V_FATAL("sal is zero", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The sensor context's own link wins; the CAL link is asked only when that one is null.
  DAL_Context* dal = sal->DAL_context != nullptr ? sal->DAL_context : CHF_DeviceContextOf(ctx);
  if (dal == nullptr) {
    CHF_U3V_FATAL("dalctx is zero", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Both register functions must be set, even for a handler that only reads or answers a constant.
  // Unlike the null checks around it, this one answers without a log line.
  if (dal->handlers.SetReg == nullptr || dal->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // Handlers that pass a null api skip this check, so constants and the transport data target do
  // not depend on the device object.
  if (api != nullptr) {
    if (dal->u3v_handlers == nullptr) {
      // The device object exists only once the sensor layer started.
      CHF_U3V_FATAL("dalctx->u3v_handlers is zero", func);
      return GC_ERR_NOT_INITIALIZED;
    }
    *api = &dal->u3v_handlers->genapi;
  }
  // Written last, so a caller's pointer stays untouched when a check fails.
  if (dal_out != nullptr) *dal_out = dal;
  return GC_ERR_SUCCESS;
}

// Adds the output check to Reach. The camera's links are checked first, so with both a null
// context and a null value the log names the context.
template <typename T>
[[nodiscard]] GC_ERROR ReachOut(CHF_Context* ctx, const char* func, T* value, U3V_ConsumerRegisterList** api) {
  const GC_ERROR r = Reach(ctx, func, api);
  if (r != GC_ERR_SUCCESS) return r;
  if (value == nullptr) {
    CHF_U3V_FATAL("value is zero", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// The feature registers as the handlers reach them: the register, what the
// handler does with it (its value, or the minimum or maximum linked to it),
// the call as a failure line quotes it, and the trace line a selector or
// unit-register transfer writes (its value as %d). The width of a transfer
// is that of the handler's value: 32 or 64 bits.
enum class Access { kValue, kMin, kMax };

struct RegisterSlot {
  // Register address handed to the register list; value, minimum and maximum of one feature share
  // it.
  uint32_t key;
  Access access;
  // Text for the failure line only. It is not executed, so it has to be kept in step with key and
  // access by hand.
  const char* call;
  // Serves as the format string itself, so it must take exactly one int. Null means no trace line.
  const char* trace;
};

// Setter and getter have separate slots, although key and access are equal, because the failure
// line quotes a different call for each.
constexpr RegisterSlot kSetThroughputLimitMode{
    GenAPI_FID_DeviceLinkThroughputLimitMode, Access::kValue,
    "SetValue32(GenAPI_FID_DeviceLinkThroughputLimitMode, value)", nullptr};
constexpr RegisterSlot kGetThroughputLimitMode{
    GenAPI_FID_DeviceLinkThroughputLimitMode, Access::kValue,
    "GetValue32(GenAPI_FID_DeviceLinkThroughputLimitMode, value)", nullptr};
constexpr RegisterSlot kSetThroughputLimit{
    GenAPI_FID_DeviceLinkThroughputLimit, Access::kValue,
    "SetValueInt(GenAPI_FID_DeviceLinkThroughputLimit, (uint64_t)value)", nullptr};
constexpr RegisterSlot kGetThroughputLimit{
    GenAPI_FID_DeviceLinkThroughputLimit, Access::kValue,
    "GetValueInt(GenAPI_FID_DeviceLinkThroughputLimit, value)", nullptr};
// Same key as the limit itself; only the access sends Fetch to the linked minimum instead of the
// value.
constexpr RegisterSlot kThroughputLimitMin{
    GenAPI_FID_DeviceLinkThroughputLimit, Access::kMin,
    "GetMinUint64(GenAPI_FID_DeviceLinkThroughputLimit, &min)", nullptr};
constexpr RegisterSlot kThroughputLimitMax{
    GenAPI_FID_DeviceLinkThroughputLimit, Access::kMax,
    "GetMaxUint64(GenAPI_FID_DeviceLinkThroughputLimit, &max)", nullptr};
// Selector and unit-register values are traced on both write and read, while limits and throughput
// transfers carry no trace text.
constexpr RegisterSlot kSetUnitSelector{GenAPI_FID_DeviceUnitSelector, Access::kValue,
                                        "SetValue32(GenAPI_FID_DeviceUnitSelector, value)",
                                        "SetDeviceUnitSelector Value:%d \n"};
constexpr RegisterSlot kGetUnitSelector{GenAPI_FID_DeviceUnitSelector, Access::kValue,
                                        "GetValue32(GenAPI_FID_DeviceUnitSelector, value)",
                                        "GetDeviceUnitSelector Value:%d \n"};
constexpr RegisterSlot kSetUnitRegisterSelector{
    GenAPI_FID_DeviceUnitRegisterSelector, Access::kValue,
    "SetValue32(GenAPI_FID_DeviceUnitRegisterSelector, value)",
    "SetDeviceUnitRegisterSelector Value:%d \n"};
constexpr RegisterSlot kGetUnitRegisterSelector{
    GenAPI_FID_DeviceUnitRegisterSelector, Access::kValue,
    "GetValue32(GenAPI_FID_DeviceUnitRegisterSelector, value)",
    "GetDeviceUnitRegisterSelector Value:%d \n"};
constexpr RegisterSlot kSetUnitRegister{GenAPI_FID_DeviceUnitRegister, Access::kValue,
                                        "SetValue32(GenAPI_FID_DeviceUnitRegister, value)",
                                        "SetDeviceUnitRegister Value:%d \n"};
constexpr RegisterSlot kGetUnitRegister{GenAPI_FID_DeviceUnitRegister, Access::kValue,
                                        "GetValue32(GenAPI_FID_DeviceUnitRegister, value)",
                                        "GetDeviceUnitRegister Value:%d \n"};
// The register list delivers the limits unsigned, while the handlers that use this slot and the
// next answer int32_t; Read converts between them.
constexpr RegisterSlot kUnitRegisterMin{GenAPI_FID_DeviceUnitRegister, Access::kMin,
                                        "GetMinUint32(GenAPI_FID_DeviceUnitRegister, &min)",
                                        nullptr};
constexpr RegisterSlot kUnitRegisterMax{GenAPI_FID_DeviceUnitRegister, Access::kMax,
                                        "GetMaxUint32(GenAPI_FID_DeviceUnitRegister, &max)",
                                        nullptr};
constexpr RegisterSlot kImageAbsoluteOffsetX{
    GenAPI_FID_ImageAbsoluteOffsetX, Access::kValue,
    "GetValue32(GenAPI_FID_ImageAbsoluteOffsetX, value)", nullptr};
constexpr RegisterSlot kImageAbsoluteOffsetY{
    GenAPI_FID_ImageAbsoluteOffsetY, Access::kValue,
    "GetValue32(GenAPI_FID_ImageAbsoluteOffsetY, value)", nullptr};

// The pointer type of into picks this 32-bit overload or the 64-bit one below, so the caller's
// value type alone decides the transfer width. Plain values leave the switch and use the last
// return.
[[nodiscard]] uint32_t Fetch(U3V_ConsumerRegisterList* api, const RegisterSlot& slot, uint32_t* into) {
  switch (slot.access) {
    case Access::kMin:
      return api->GetMinUint32(slot.key, into);
    case Access::kMax:
      return api->GetMaxUint32(slot.key, into);
    case Access::kValue:
      break;
  }
  return api->GetValue32(slot.key, into);
}

// The 64-bit counterpart, used by the throughput limit and its bounds. GetValueInt takes the place
// of GetValue32 for plain values.
[[nodiscard]] uint32_t Fetch(U3V_ConsumerRegisterList* api, const RegisterSlot& slot, uint64_t* into) {
  switch (slot.access) {
    case Access::kMin:
      return api->GetMinUint64(slot.key, into);
    case Access::kMax:
      return api->GetMaxUint64(slot.key, into);
    case Access::kValue:
      break;
  }
  return api->GetValueInt(slot.key, into);
}

// Writes value (32 or 64 bits wide) to the slot's register; the trace line
// goes out before the write.
template <typename T>
[[nodiscard]] GC_ERROR Write(CHF_Context* ctx, const char* func, const RegisterSlot& slot, T value) {
  // Nothing is traced or sent unless the register list was reached.
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = Reach(ctx, func, &api);
  if (r != GC_ERR_SUCCESS) return r;
  // The value is printed as a signed int, so 4294967295 shows as -1. The slots written with 64
  // bits have no trace text, so no upper half is lost here.
  if (slot.trace != nullptr) KV_LOG(KV_DL_TRACE, slot.trace, static_cast<int>(value));
  uint32_t status = 0;
  // Decided at compile time from the value's type, so a handler changes its transfer width simply
  // by passing another type.
  if constexpr (sizeof(T) == sizeof(uint64_t)) {
    status = api->SetValueInt(slot.key, value);
  } else {
    status = api->SetValue32(slot.key, value);
  }
  if (status != U3V_GENCP_STAT_SUCCESS) return CallFailed(slot.call, func, status);
  return GC_ERR_SUCCESS;
}

// Reads the slot's register into *value. A plain 32-bit value is read
// straight into *value; limits, 64-bit values and reads with a stored field
// go through a local, so a failed read leaves *value as it was (or, with
// stored, holding that field of the context). The trace line goes out after a read.
template <typename T>
[[nodiscard]] GC_ERROR Read(CHF_Context* ctx, const char* func, const RegisterSlot& slot, T* value,
              T CHF_Context::*stored = nullptr) {
  using Wire = std::conditional_t<sizeof(T) == sizeof(uint64_t), uint64_t, uint32_t>;
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = ReachOut(ctx, func, value, &api);
  if (r != GC_ERR_SUCCESS) return r;
  // Done before the camera is asked, so the caller holds the context's value even when the read
  // fails; the answer is still the error.
  if (stored != nullptr) *value = ctx->*stored;
  Wire read = 0;
  Wire* into = &read;
  // Only uint32_t may bypass the local: an int32_t pointer does not fit the uint32_t pointer that
  // Fetch takes, and the compile-time test keeps the assignment out of the other instantiations.
  if constexpr (std::is_same_v<T, uint32_t>) {
    if (slot.access == Access::kValue && stored == nullptr) into = value;
  }
  const uint32_t status = Fetch(api, slot, into);
  if (status != U3V_GENCP_STAT_SUCCESS) return CallFailed(slot.call, func, status);
  // Skipped when Fetch already wrote into the caller's variable. For int32_t the cast turns the
  // unsigned register bits into the signed number.
  if (into == &read) *value = static_cast<T>(read);
  if (slot.trace != nullptr) KV_LOG(KV_DL_TRACE, slot.trace, static_cast<int>(*value));
  return GC_ERR_SUCCESS;
}

}  // namespace

GC_ERROR CHF_U3V_SetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t value) {
  // __func__ is evaluated here, so log lines name this handler and not the shared Write template.
  return Write(ctx, __func__, kSetThroughputLimitMode, value);
}

// The code alone is the answer: success means the checks passed. The output parameter is neither
// checked nor written, so null is accepted.
GC_ERROR CHF_U3V_IsDeviceLinkThroughputLimitMode_Settable(CHF_Context* ctx, uint32_t*) {
  return Reach(ctx, "CHF_U3V_IsDeviceLinkThroughputLimitMode_Settable", nullptr);
}

// Answers the constant 1 once the checks pass; no register is read.
GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimitMode_Capab(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r =
      ReachOut(ctx, "CHF_U3V_GetDeviceLinkThroughputLimitMode_Capab", value, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  *value = 1;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = Read(ctx, __func__, kGetThroughputLimitMode, value);
  // The context field is only off or on, so anything but zero is stored as 1. A register value of
  // 2 gives the caller 2 and the context 1.
  if (r == GC_ERR_SUCCESS) ctx->link_throughput_limit_mode = *value != 0 ? 1 : 0;
  return r;
}

GC_ERROR CHF_U3V_SetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t value) {
  const GC_ERROR r = Write(ctx, __func__, kSetThroughputLimit, value);
  // A refused write leaves the former limit in the context.
  if (r == GC_ERR_SUCCESS) ctx->link_throughput_limit = value;
  return r;
}

GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t* value) {
  const GC_ERROR r = Read(ctx, __func__, kGetThroughputLimit, value);
  // Reading refreshes the context as well, so a limit that differs on the camera replaces the
  // stored one.
  if (r == GC_ERR_SUCCESS) ctx->link_throughput_limit = *value;
  return r;
}

// The bounds are asked anew on each call and leave the context's stored limit alone.
GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimit_Min(CHF_Context* ctx, uint64_t* value) {
  return Read(ctx, __func__, kThroughputLimitMin, value);
}

GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimit_Max(CHF_Context* ctx, uint64_t* value) {
  const GC_ERROR r = Read(ctx, __func__, kThroughputLimitMax, value);
  if (r == GC_ERR_SUCCESS) {
    // Decimal megabytes: a maximum of 380000000 is logged as 380.000000. The caller still gets
    // plain bytes per second.
    KV_LOG(KV_DL_TRACE, "CHF_U3V_GetDeviceLinkThroughputLimit_Max: %02f MegaBytes/sec.\n",
           static_cast<double>(*value) / 1000000.0);
  }
  return r;
}

// The step is a constant 1, so no register list is needed.
GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimit_Inc(CHF_Context* ctx, uint64_t* value) {
  const GC_ERROR r = ReachOut(ctx, "CHF_U3V_GetDeviceLinkThroughputLimit_Inc", value, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  *value = 1;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_SetDeviceUnitSelector(CHF_Context* ctx, uint32_t value) {
  const GC_ERROR r = Write(ctx, __func__, kSetUnitSelector, value);
  // Stored only after the write succeeded, so a refused selector never becomes the value that the
  // getter falls back on.
  if (r == GC_ERR_SUCCESS) ctx->unit_selector = value;
  return r;
}

// Unlike the throughput getters, this one does not refresh the context: the camera's answer goes
// to the caller only.
GC_ERROR CHF_U3V_GetDeviceUnitSelector(CHF_Context* ctx, uint32_t* value) {
  // The stored value stands until the camera's replaces it.
  return Read(ctx, __func__, kGetUnitSelector, value, &CHF_Context::unit_selector);
}

GC_ERROR CHF_U3V_SetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t value) {
  const GC_ERROR r = Write(ctx, __func__, kSetUnitRegisterSelector, value);
  // Same rule as for the unit selector: the context follows only an accepted write.
  if (r == GC_ERR_SUCCESS) ctx->unit_register_selector = value;
  return r;
}

// With 5 stored in the context and a failing read, the caller finds 5 in its variable together
// with the error code.
GC_ERROR CHF_U3V_GetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t* value) {
  return Read(ctx, __func__, kGetUnitRegisterSelector, value, &CHF_Context::unit_register_selector);
}

// No copy is kept in the context, so reading the register back needs a transfer.
GC_ERROR CHF_U3V_SetDeviceUnitRegister(CHF_Context* ctx, uint32_t value) {
  return Write(ctx, __func__, kSetUnitRegister, value);
}

// The register list writes straight into the caller's variable here, so after an error its content
// should not be relied on.
GC_ERROR CHF_U3V_GetDeviceUnitRegister(CHF_Context* ctx, uint32_t* value) {
  return Read(ctx, __func__, kGetUnitRegister, value);
}

// The int32_t output makes Read use its unsigned local and cast: register bits 0xFFFFFF00 arrive
// as -256.
GC_ERROR CHF_U3V_GetDeviceUnitRegister_Min(CHF_Context* ctx, int32_t* value) {
  return Read(ctx, __func__, kUnitRegisterMin, value);
}

GC_ERROR CHF_U3V_GetDeviceUnitRegister_Max(CHF_Context* ctx, int32_t* value) {
  return Read(ctx, __func__, kUnitRegisterMax, value);
}

// Fixed step of 1, signed like the two bounds so that the three share one handler form.
GC_ERROR CHF_U3V_GetDeviceUnitRegister_Inc(CHF_Context* ctx, int32_t* value) {
  const GC_ERROR r = ReachOut(ctx, "CHF_U3V_GetDeviceUnitRegister_Inc", value, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  *value = 1;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_SetTransportDataTarget(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_U3V_SetTransportDataTarget";
  DAL_Context* dal = nullptr;
  // Asks for the device-access context and passes no register list, because the target is set
  // through a handler and not through a feature register.
  GC_ERROR r = Reach(ctx, kFunc, nullptr, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  // Reach tests only SetReg and GetReg, so this slot needs its own test before the call.
  if (dal->handlers.SetTransportDataTarget == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // The handler takes a signed number; the context later keeps the caller's unsigned value.
  r = dal->handlers.SetTransportDataTarget(dal, static_cast<int32_t>(value));
  // The device access layer already answers GenTL codes, so the result is passed on without
  // conversion.
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/CHF/CHF_U3V %s/Line:%d\n",
           kFunc, kLine);
    return r;
  }
  // Reached only after the target was accepted, so a refused one leaves the old target for the
  // getter.
  ctx->transport_data_target = value;
  return GC_ERR_SUCCESS;
}

// Answers from the context without asking the camera, yet the checks must still pass: a stored
// target is not given out when the device-access context cannot be reached.
GC_ERROR CHF_U3V_GetTransportDataTarget(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = ReachOut(ctx, "CHF_U3V_GetTransportDataTarget", value, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  *value = ctx->transport_data_target;
  return GC_ERR_SUCCESS;
}

// Read-only in this set; the offset goes straight to the caller and is not stored in the context.
GC_ERROR CHF_U3V_GetImageAbsoluteOffsetX(CHF_Context* ctx, uint32_t* value) {
  return Read(ctx, __func__, kImageAbsoluteOffsetX, value);
}

GC_ERROR CHF_U3V_GetImageAbsoluteOffsetY(CHF_Context* ctx, uint32_t* value) {
  return Read(ctx, __func__, kImageAbsoluteOffsetY, value);
}

// Sets only the slots named below and leaves the others as they were. When several sets are filled
// into one table, the last fill wins for a slot they share.
void CHF_U3V_Fill_Handlers(CHF_Context* ctx) {
  if (ctx == nullptr) return;
  CHF_Handlers& h = ctx->handlers;
  h.SetDeviceLinkThroughputLimitMode = CHF_U3V_SetDeviceLinkThroughputLimitMode;
  h.IsDeviceLinkThroughputLimitMode_Settable = CHF_U3V_IsDeviceLinkThroughputLimitMode_Settable;
  h.GetDeviceLinkThroughputLimitMode_Capab = CHF_U3V_GetDeviceLinkThroughputLimitMode_Capab;
  h.GetDeviceLinkThroughputLimitMode = CHF_U3V_GetDeviceLinkThroughputLimitMode;
  h.SetDeviceLinkThroughputLimit = CHF_U3V_SetDeviceLinkThroughputLimit;
  h.GetDeviceLinkThroughputLimit = CHF_U3V_GetDeviceLinkThroughputLimit;
  h.GetDeviceLinkThroughputLimit_Min = CHF_U3V_GetDeviceLinkThroughputLimit_Min;
  h.GetDeviceLinkThroughputLimit_Max = CHF_U3V_GetDeviceLinkThroughputLimit_Max;
  h.GetDeviceLinkThroughputLimit_Inc = CHF_U3V_GetDeviceLinkThroughputLimit_Inc;
  h.SetDeviceUnitSelector = CHF_U3V_SetDeviceUnitSelector;
  h.GetDeviceUnitSelector = CHF_U3V_GetDeviceUnitSelector;
  h.SetDeviceUnitRegisterSelector = CHF_U3V_SetDeviceUnitRegisterSelector;
  h.GetDeviceUnitRegisterSelector = CHF_U3V_GetDeviceUnitRegisterSelector;
  h.SetDeviceUnitRegister = CHF_U3V_SetDeviceUnitRegister;
  h.GetDeviceUnitRegister = CHF_U3V_GetDeviceUnitRegister;
  // The compiler checks only the handler form. Minimum, maximum and increment have the same one,
  // so swapped assignments would still build.
  h.GetDeviceUnitRegister_Min = CHF_U3V_GetDeviceUnitRegister_Min;
  h.GetDeviceUnitRegister_Max = CHF_U3V_GetDeviceUnitRegister_Max;
  h.GetDeviceUnitRegister_Inc = CHF_U3V_GetDeviceUnitRegister_Inc;
  h.SetTransportDataTarget = CHF_U3V_SetTransportDataTarget;
  h.GetTransportDataTarget = CHF_U3V_GetTransportDataTarget;
  h.GetImageAbsoluteOffsetX = CHF_U3V_GetImageAbsoluteOffsetX;
  h.GetImageAbsoluteOffsetY = CHF_U3V_GetImageAbsoluteOffsetY;
}
