/*
 * Gives the camera memory code its common checks, failure log lines, flash geometry lookup and
 * context setup. The check and log helpers take the source name, function and line from the
 * caller, so a message points at the place that called them. A flash model number is turned into a
 * MAL_MemoryInfo by the lookup, and such a record is what the setup stores in the context. The
 * flash info getter later hands out that stored copy.
 */
#include "Layers/MAL/MAL_Context.h"
#include "Layers/MAL/MAL_Geometry.h"
#include "platform/kv_log.h"

namespace {

// Source lines quoted in the failure lines of this file.
constexpr int kLineSetupNullCtx = 0;
constexpr int kLineSetupNullFill = 0;
constexpr int kLineSetupNullInfo = 0;

struct PcieFlashModel {
  uint32_t model;
  MAL_MemoryInfo info;
};

// Firmware flash of PCIe cameras: the partition-table text sits at 8 MiB.
constexpr PcieFlashModel kPcieFlashModels[] = {
    {1, {0x800000, 0x10000, 0x1000000, 0x10000}},
    {2, {0x800000, 0x10000, 0x2000000, 0x10000}},
    {3, {0x800000, 0x10000, 0x4000000, 0x40000}},
};
// Adding or removing a row stops the build until this count is changed too.
static_assert(sizeof(kPcieFlashModels) / sizeof(kPcieFlashModels[0]) == 3);

}  // namespace

int32_t MAL_Common_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info, const char* source,
                                const char* function, int line) {
  // The context is named first when both pointers are null. A null source or function is printed
  // as empty text.
  if (ctx == nullptr || info == nullptr) {
    KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:../Layers/MAL/%s %s/Line:%d\n",
           ctx == nullptr ? "ctx" : "memory_info", source != nullptr ? source : "",
           function != nullptr ? function : "", line);
    return GC_ERR_INVALID_PARAMETER;
  }
  *info = ctx->memory_info;
  return GC_ERR_SUCCESS;
}

void MAL_Common_LogFatal(const char* source, const char* what, const char* function, int line) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../Layers/MAL/%s %s/Line:%d\n", what, source,
         function, line);
}

int32_t MAL_Common_CheckCamera(MAL_Context* ctx, const char* source, const char* function,
                               int line) {
  if (ctx == nullptr) {
    MAL_Common_LogFatal(source, "ctx is zero", function, line);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->DAL_context == nullptr) {
    MAL_Common_LogFatal(source, "ctx->DAL_context is zero", function, line);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

int32_t MAL_GetPcieFlashGeometry(uint32_t flash_model, MAL_MemoryInfo* out) {
  for (const PcieFlashModel& row : kPcieFlashModels) {
    if (row.model == flash_model) {
      // Tested only after a match, so an unknown model gives the undefined-model error even when
      // out is null.
      if (out == nullptr) return GC_ERR_INVALID_PARAMETER;
      *out = row.info;
      return GC_ERR_SUCCESS;
    }
  }
  KV_LOG(KV_DL_ERROR, "InitializeContexts Error: Camera memory flash model is not defined (%d)\n",
         static_cast<int>(flash_model));
  return MAL_OPEN_ERR_FLASH_MODEL_UNDEFINED;
}

int32_t MAL_SetupMemory(MAL_Context* ctx, MAL_Fill_fn fill, const MAL_MemoryInfo* info) {
  if (ctx == nullptr || fill == nullptr || info == nullptr) {
    const char* what = ctx == nullptr ? "ctx" : (fill == nullptr ? "fill" : "memory_info");
    int line = ctx == nullptr ? kLineSetupNullCtx
                              : (fill == nullptr ? kLineSetupNullFill : kLineSetupNullInfo);
    KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:../Layers/MAL/MAL_Common %s/Line:%d\n",
           what, "MAL_SetupMemory", line);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The order matters: the memory info is written after fill, so it replaces whatever fill put
  // there, and before Initialize, which can then rely on it. The handler is looked up after fill,
  // so one installed by fill is called.
  fill(ctx);
  ctx->memory_info = *info;
  // A context without an Initialize handler counts as set up. Otherwise the handler's result is
  // the result of the setup.
  if (ctx->handlers.Initialize == nullptr) return GC_ERR_SUCCESS;
  return ctx->handlers.Initialize(ctx);
}
