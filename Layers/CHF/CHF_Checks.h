// The argument checks and failure lines the CHF handler sets share. file is
// the source-file name their fatal lines quote (see CHF_Log.h).
#pragma once

#include "Layers/CHF/CHF_Context.h"
#include "Layers/CHF/CHF_Log.h"

// "kvFGenTL Fatal error: <what> is zero in:../Layers/CHF/<file> <func>/Line:0"
inline void CHF_LogIsZero(const char* file, const char* what, const char* func) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:../Layers/CHF/%s %s/Line:%d\n", what,
         file, func, CHF_SOURCE_LINE);
}

// A call into another layer: a failure logs "Expected GC_ERR_SUCCESS" and is
// passed on.
[[nodiscard]] inline GC_ERROR CHF_Expected(const char* file, GC_ERROR r, const char* func) {
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/CHF/%s %s/Line:%d\n",
           file, func, CHF_SOURCE_LINE);
  }
  return r;
}

// A null context: -1009 with "ctx is zero".
[[nodiscard]] inline GC_ERROR CHF_CheckCtx(const char* file, CHF_Context* ctx, const char* func) {
  if (ctx == nullptr) {
    CHF_LogIsZero(file, "ctx", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// The context, then the output: a null output is -1009 with "value is zero".
[[nodiscard]] inline GC_ERROR CHF_CheckCtxOut(const char* file, CHF_Context* ctx, const void* out,
                                const char* func) {
  GC_ERROR r = CHF_CheckCtx(file, ctx, func);
  if (r == GC_ERR_SUCCESS && out == nullptr) {
    CHF_LogIsZero(file, "value", func);
    r = GC_ERR_INVALID_PARAMETER;
  }
  return r;
}

// A slot that answers a fixed value once the checks pass.
template <typename T>
[[nodiscard]] GC_ERROR CHF_AnswerFixed(const char* file, CHF_Context* ctx, T* value, T fixed,
                         const char* func) {
  const GC_ERROR r = CHF_CheckCtxOut(file, ctx, value, func);
  if (r == GC_ERR_SUCCESS) *value = fixed;
  return r;
}
