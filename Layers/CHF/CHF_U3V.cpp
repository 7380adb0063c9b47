#include "Layers/CHF/CHF_U3V.h"

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_U3V/DAL_U3V.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "platform/kv_log.h"
#include "usb3vision/U3V_ConsumerRegisterList.h"
#include "usb3vision/U3V_Handlers.h"

namespace {

// No source lines are fixed for the messages of this set.
constexpr int kLine = 0;

#define CHF_U3V_FATAL(words, func)                                                      \
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: " words " in:../Layers/CHF/CHF_U3V %s/Line:%d\n", \
         func, kLine)

// A failed register-list call: logs its text and answers the converted
// status.
GC_ERROR CallFailed(const char* call, const char* func, uint32_t status) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: SAL_U3V Expected U3V_GENCP_STAT_SUCCESS: ondalctx->u3v_handlers"
         "->genapi.%s in:../Layers/CHF/CHF_U3V %s/Line:%d\n",
         call, func, kLine);
  return U3V_StatusToGCError(status);
}

// The checks every handler makes before it touches the camera. On success
// *api is the camera's register list (null for handlers that only need the
// checks) and *dal its device-access context.
GC_ERROR Reach(CHF_Context* ctx, const char* func, U3V_ConsumerRegisterList** api,
               DAL_Context** dal_out = nullptr) {
  if (ctx == nullptr) {
    CHF_U3V_FATAL("ctx is zero", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_Context* sal = CHF_SensorContextOf(ctx);
  if (sal == nullptr) {
    CHF_U3V_FATAL("sal is zero", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  DAL_Context* dal = sal->DAL_context != nullptr ? sal->DAL_context : CHF_DeviceContextOf(ctx);
  if (dal == nullptr) {
    CHF_U3V_FATAL("dalctx is zero", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (dal->handlers.SetReg == nullptr || dal->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  if (api != nullptr) {
    if (dal->u3v_handlers == nullptr) {
      // The device object exists only once the sensor layer started.
      CHF_U3V_FATAL("dalctx->u3v_handlers is zero", func);
      return GC_ERR_NOT_INITIALIZED;
    }
    *api = &dal->u3v_handlers->genapi;
  }
  if (dal_out != nullptr) *dal_out = dal;
  return GC_ERR_SUCCESS;
}

template <typename T>
GC_ERROR ReachOut(CHF_Context* ctx, const char* func, T* value, U3V_ConsumerRegisterList** api) {
  const GC_ERROR r = Reach(ctx, func, api);
  if (r != GC_ERR_SUCCESS) return r;
  if (value == nullptr) {
    CHF_U3V_FATAL("value is zero", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

GC_ERROR CHF_U3V_SetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_U3V_SetDeviceLinkThroughputLimitMode";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = Reach(ctx, kFunc, &api);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t status = api->SetValue32(GenAPI_FID_DeviceLinkThroughputLimitMode, value);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("SetValue32(GenAPI_FID_DeviceLinkThroughputLimitMode, value)",
                               kFunc, status);
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_IsDeviceLinkThroughputLimitMode_Settable(CHF_Context* ctx, uint32_t*) {
  return Reach(ctx, "CHF_U3V_IsDeviceLinkThroughputLimitMode_Settable", nullptr);
}

GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimitMode_Capab(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r =
      ReachOut(ctx, "CHF_U3V_GetDeviceLinkThroughputLimitMode_Capab", value, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  *value = 1;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_U3V_GetDeviceLinkThroughputLimitMode";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = ReachOut(ctx, kFunc, value, &api);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t status = api->GetValue32(GenAPI_FID_DeviceLinkThroughputLimitMode, value);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("GetValue32(GenAPI_FID_DeviceLinkThroughputLimitMode, value)",
                               kFunc, status);
  }
  ctx->link_throughput_limit_mode = *value != 0 ? 1 : 0;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_SetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t value) {
  static const char* const kFunc = "CHF_U3V_SetDeviceLinkThroughputLimit";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = Reach(ctx, kFunc, &api);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t status = api->SetValueInt(GenAPI_FID_DeviceLinkThroughputLimit, value);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed(
        "SetValueInt(GenAPI_FID_DeviceLinkThroughputLimit, (uint64_t)value)", kFunc, status);
  }
  ctx->link_throughput_limit = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t* value) {
  static const char* const kFunc = "CHF_U3V_GetDeviceLinkThroughputLimit";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = ReachOut(ctx, kFunc, value, &api);
  if (r != GC_ERR_SUCCESS) return r;
  uint64_t read = 0;
  const uint32_t status = api->GetValueInt(GenAPI_FID_DeviceLinkThroughputLimit, &read);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("GetValueInt(GenAPI_FID_DeviceLinkThroughputLimit, value)",
                               kFunc, status);
  }
  *value = read;
  ctx->link_throughput_limit = read;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimit_Min(CHF_Context* ctx, uint64_t* value) {
  static const char* const kFunc = "CHF_U3V_GetDeviceLinkThroughputLimit_Min";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = ReachOut(ctx, kFunc, value, &api);
  if (r != GC_ERR_SUCCESS) return r;
  uint64_t min = 0;
  const uint32_t status = api->GetMinUint64(GenAPI_FID_DeviceLinkThroughputLimit, &min);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("GetMinUint64(GenAPI_FID_DeviceLinkThroughputLimit, &min)", kFunc,
                               status);
  }
  *value = min;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimit_Max(CHF_Context* ctx, uint64_t* value) {
  static const char* const kFunc = "CHF_U3V_GetDeviceLinkThroughputLimit_Max";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = ReachOut(ctx, kFunc, value, &api);
  if (r != GC_ERR_SUCCESS) return r;
  uint64_t max = 0;
  const uint32_t status = api->GetMaxUint64(GenAPI_FID_DeviceLinkThroughputLimit, &max);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("GetMaxUint64(GenAPI_FID_DeviceLinkThroughputLimit, &max)", kFunc,
                               status);
  }
  *value = max;
  KV_LOG(KV_DL_TRACE, "CHF_U3V_GetDeviceLinkThroughputLimit_Max: %02f MegaBytes/sec.\n",
         static_cast<double>(max) / 1000000.0);
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetDeviceLinkThroughputLimit_Inc(CHF_Context* ctx, uint64_t* value) {
  const GC_ERROR r = ReachOut(ctx, "CHF_U3V_GetDeviceLinkThroughputLimit_Inc", value, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  *value = 1;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_SetDeviceUnitSelector(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_U3V_SetDeviceUnitSelector";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = Reach(ctx, kFunc, &api);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SetDeviceUnitSelector Value:%d \n", static_cast<int>(value));
  const uint32_t status = api->SetValue32(GenAPI_FID_DeviceUnitSelector, value);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("SetValue32(GenAPI_FID_DeviceUnitSelector, value)", kFunc,
                               status);
  }
  ctx->unit_selector = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetDeviceUnitSelector(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_U3V_GetDeviceUnitSelector";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = ReachOut(ctx, kFunc, value, &api);
  if (r != GC_ERR_SUCCESS) return r;
  // The stored value stands until the camera's replaces it.
  *value = ctx->unit_selector;
  uint32_t read = 0;
  const uint32_t status = api->GetValue32(GenAPI_FID_DeviceUnitSelector, &read);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("GetValue32(GenAPI_FID_DeviceUnitSelector, value)", kFunc,
                               status);
  }
  *value = read;
  KV_LOG(KV_DL_TRACE, "GetDeviceUnitSelector Value:%d \n", static_cast<int>(read));
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_SetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_U3V_SetDeviceUnitRegisterSelector";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = Reach(ctx, kFunc, &api);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SetDeviceUnitRegisterSelector Value:%d \n", static_cast<int>(value));
  const uint32_t status = api->SetValue32(GenAPI_FID_DeviceUnitRegisterSelector, value);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("SetValue32(GenAPI_FID_DeviceUnitRegisterSelector, value)", kFunc,
                               status);
  }
  ctx->unit_register_selector = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_U3V_GetDeviceUnitRegisterSelector";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = ReachOut(ctx, kFunc, value, &api);
  if (r != GC_ERR_SUCCESS) return r;
  *value = ctx->unit_register_selector;
  uint32_t read = 0;
  const uint32_t status = api->GetValue32(GenAPI_FID_DeviceUnitRegisterSelector, &read);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("GetValue32(GenAPI_FID_DeviceUnitRegisterSelector, value)", kFunc,
                               status);
  }
  *value = read;
  KV_LOG(KV_DL_TRACE, "GetDeviceUnitRegisterSelector Value:%d \n", static_cast<int>(read));
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_SetDeviceUnitRegister(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_U3V_SetDeviceUnitRegister";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = Reach(ctx, kFunc, &api);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SetDeviceUnitRegister Value:%d \n", static_cast<int>(value));
  const uint32_t status = api->SetValue32(GenAPI_FID_DeviceUnitRegister, value);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("SetValue32(GenAPI_FID_DeviceUnitRegister, value)", kFunc, status);
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetDeviceUnitRegister(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_U3V_GetDeviceUnitRegister";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = ReachOut(ctx, kFunc, value, &api);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t status = api->GetValue32(GenAPI_FID_DeviceUnitRegister, value);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("GetValue32(GenAPI_FID_DeviceUnitRegister, value)", kFunc, status);
  }
  KV_LOG(KV_DL_TRACE, "GetDeviceUnitRegister Value:%d \n", static_cast<int>(*value));
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetDeviceUnitRegister_Min(CHF_Context* ctx, int32_t* value) {
  static const char* const kFunc = "CHF_U3V_GetDeviceUnitRegister_Min";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = ReachOut(ctx, kFunc, value, &api);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t min = 0;
  const uint32_t status = api->GetMinUint32(GenAPI_FID_DeviceUnitRegister, &min);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("GetMinUint32(GenAPI_FID_DeviceUnitRegister, &min)", kFunc,
                               status);
  }
  *value = static_cast<int32_t>(min);
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetDeviceUnitRegister_Max(CHF_Context* ctx, int32_t* value) {
  static const char* const kFunc = "CHF_U3V_GetDeviceUnitRegister_Max";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = ReachOut(ctx, kFunc, value, &api);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t max = 0;
  const uint32_t status = api->GetMaxUint32(GenAPI_FID_DeviceUnitRegister, &max);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("GetMaxUint32(GenAPI_FID_DeviceUnitRegister, &max)", kFunc,
                               status);
  }
  *value = static_cast<int32_t>(max);
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetDeviceUnitRegister_Inc(CHF_Context* ctx, int32_t* value) {
  const GC_ERROR r = ReachOut(ctx, "CHF_U3V_GetDeviceUnitRegister_Inc", value, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  *value = 1;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_SetTransportDataTarget(CHF_Context* ctx, uint32_t value) {
  static const char* const kFunc = "CHF_U3V_SetTransportDataTarget";
  DAL_Context* dal = nullptr;
  GC_ERROR r = Reach(ctx, kFunc, nullptr, &dal);
  if (r != GC_ERR_SUCCESS) return r;
  if (dal->handlers.SetTransportDataTarget == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  r = dal->handlers.SetTransportDataTarget(dal, static_cast<int32_t>(value));
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/CHF/CHF_U3V %s/Line:%d\n",
           kFunc, kLine);
    return r;
  }
  ctx->transport_data_target = value;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetTransportDataTarget(CHF_Context* ctx, uint32_t* value) {
  const GC_ERROR r = ReachOut(ctx, "CHF_U3V_GetTransportDataTarget", value, nullptr);
  if (r != GC_ERR_SUCCESS) return r;
  *value = ctx->transport_data_target;
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetImageAbsoluteOffsetX(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_U3V_GetImageAbsoluteOffsetX";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = ReachOut(ctx, kFunc, value, &api);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t status = api->GetValue32(GenAPI_FID_ImageAbsoluteOffsetX, value);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("GetValue32(GenAPI_FID_ImageAbsoluteOffsetX, value)", kFunc,
                               status);
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR CHF_U3V_GetImageAbsoluteOffsetY(CHF_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "CHF_U3V_GetImageAbsoluteOffsetY";
  U3V_ConsumerRegisterList* api = nullptr;
  const GC_ERROR r = ReachOut(ctx, kFunc, value, &api);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t status = api->GetValue32(GenAPI_FID_ImageAbsoluteOffsetY, value);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    return CallFailed("GetValue32(GenAPI_FID_ImageAbsoluteOffsetY, value)", kFunc,
                               status);
  }
  return GC_ERR_SUCCESS;
}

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
  h.GetDeviceUnitRegister_Min = CHF_U3V_GetDeviceUnitRegister_Min;
  h.GetDeviceUnitRegister_Max = CHF_U3V_GetDeviceUnitRegister_Max;
  h.GetDeviceUnitRegister_Inc = CHF_U3V_GetDeviceUnitRegister_Inc;
  h.SetTransportDataTarget = CHF_U3V_SetTransportDataTarget;
  h.GetTransportDataTarget = CHF_U3V_GetTransportDataTarget;
  h.GetImageAbsoluteOffsetX = CHF_U3V_GetImageAbsoluteOffsetX;
  h.GetImageAbsoluteOffsetY = CHF_U3V_GetImageAbsoluteOffsetY;
}
