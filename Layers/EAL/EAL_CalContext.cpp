// Creation and release of a camera's CAL context.
#include "Layers/EAL/EAL_CalContext.h"

#include <new>

#include "API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL.h"
#include "Layers/SCM/SCM_Context.h"
#include "platform/kv_log.h"

CAL_Context* EAL_CreateCalContext() {
  // The cross-layer features reach the camera's contexts and the feature
  // bridge through this access; installing it again changes nothing.
  FGTL_InstallCalAccess();
  return new (std::nothrow) CAL_Context();
}

CAL_Context* EAL_CalContextOfHandle(void* handle) {
  auto* ctx = static_cast<CAL_Context*>(handle);
  if (ctx->api_magic != CAL_API_MAGIC) {
    KV_LOG(KV_DL_FATAL, "EAL_IF_FGenTL::CloseDeviceHandler wrong magic\n");
    return nullptr;
  }
  return ctx;
}

void EAL_FreeCalContext(CAL_Context* ctx) {
  if (ctx == nullptr) return;
  // the context goes away whatever the correctors answer; the rest is still freed
  (void)SCM_DeleteAllCorrectors(&ctx->SCM_ctx);
  CHF_ReleaseContext(&ctx->CHF_ctx);
  delete ctx;
}
