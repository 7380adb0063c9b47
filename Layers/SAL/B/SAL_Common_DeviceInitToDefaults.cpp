// Rebuild and re-initialisation of a sensor-layer context.
#include "Layers/SAL/B/SAL_Common_DeviceInitToDefaults.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "platform/kv_log.h"

int32_t SAL_Common_DeviceInitToDefaults(SAL_Context* ctx) {
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_Common %s/Line:%d\n",
           "SAL_Common_DeviceInitToDefaults", SAL_COMMON_DEVICE_INIT_TO_DEFAULTS_LINE_CTX_ZERO);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The build answers nothing; a rebuild may replace the Initialize slot,
  // so it is read only afterwards.
  const SAL_FillFn rebuild = ctx->handlers.FillSalHandlers;
  if (rebuild != nullptr) {
    rebuild(ctx);
  }
  const SAL_CommandFn initialize = ctx->handlers.Initialize;
  return initialize != nullptr ? initialize(ctx) : GC_ERR_NOT_IMPLEMENTED;
}
