// The IMX990 camera's handler set: Initialize refuses.
#include "Layers/SAL/B/SAL_IMX990_Handlers.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/kv_log.h"

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_IMX990_Handlers"};

// Source line quoted by the failure form.
constexpr int kLineInitializeCtx = 27;

}  // namespace

int32_t SAL_IMX990_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_IMX990_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitializeCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX990_Initialize\n");
  return GC_ERR_ERROR;
}

void SAL_IMX990_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.Initialize = &SAL_IMX990_Initialize;
}
