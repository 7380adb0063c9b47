/*
 * Gives the cross-layer features typed entry points that read or write one 4-byte feature through
 * the CAL access table, all passing through one helper that checks the context, its CAL context
 * and the value pointer in that order, logs a failed access and hands the CAL error code back
 * unchanged.
 */
#include "Layers/CHF/CHF_common.h"

#include "Layers/CHF/CHF_Log.h"

namespace {

// Checks the context and passes one 4-byte value through the bridge.
[[nodiscard]] GC_ERROR Bridge(CHF_Context* ctx, const char* func, bool write, uint32_t address,
                void* value) {
  if (ctx == nullptr) {
    CHF_LOG_IS_ZERO(CHF_FILE_COMMON, "ctx", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->cal_ctx == nullptr) {
    CHF_LOG_IS_ZERO(CHF_FILE_COMMON, "cal_ctx", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (value == nullptr) {
    CHF_LOG_IS_ZERO(CHF_FILE_COMMON, "value", func);
    return GC_ERR_INVALID_PARAMETER;
  }
  const CHF_CalAccess* cal = CHF_GetCalAccess();
  // Both value types passed in, uint32_t and float, are 4 bytes wide, so one size serves the read
  // and write wrappers.
  size_t size = 4;
  const GC_ERROR r = write ? cal->set_param(ctx->cal_ctx, address, value, &size)
                           : cal->get_param(ctx->cal_ctx, address, value, &size);
  if (r != GC_ERR_SUCCESS) {
    CHF_LOG_EXPECTED(CHF_FILE_COMMON, func);
  }
  return r;
}

}  // namespace

GC_ERROR CHF2FGenTL_GetParamInt(CHF_Context* ctx, uint32_t address, uint32_t* value) {
  return Bridge(ctx, "CHF2FGenTL_GetParamInt", false, address, value);
}

GC_ERROR CHF2FGenTL_SetParamInt(CHF_Context* ctx, uint32_t address, uint32_t value) {
  return Bridge(ctx, "CHF2FGenTL_SetParamInt", true, address, &value);
}

GC_ERROR CHF2FGenTL_SetParamFloat(CHF_Context* ctx, uint32_t address, float value) {
  return Bridge(ctx, "CHF2FGenTL_SetParamFloat", true, address, &value);
}
