/*
 * Keeps the correctors of a correction context in a growing array of owned pointers, with at most
 * one corrector per type id, and gives the base corrector its enable flag. Adding a corrector
 * hands its ownership to the list, which holds it until all are deleted together. Lookups by type
 * scan the array, and an update by type reaches the corrector's Update only while its enable flag
 * is set. Nothing is locked here, so calls on one context must not overlap with adding or
 * deleting.
 */
#include <cstdlib>
#include <cstring>

#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_corrector.h"
#include "platform/kv_log.h"

namespace {

// No source line is recorded for the lines of this file.
constexpr int kLineInterface = 0;

void LogIsZero(const char* what, const char* function) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:../Layers/SCM/SCM_interface %s/Line:%d\n",
         what, function, kLineInterface);
}

// The context must not be null, which the callers check first. The returned pointer is borrowed:
// the list keeps ownership.
ScmCorrector* Find(const SCM_Context* ctx, int32_t type_id) {
  for (uint32_t i = 0; i < ctx->corrector_count; ++i) {
    if (ctx->correctors[i]->type_id == type_id) return ctx->correctors[i];
  }
  return nullptr;
}

}  // namespace

// ---- corrector base ----

int32_t ScmCorrectorBase::Update(uint32_t) { return GC_ERR_NOT_IMPLEMENTED; }

int32_t ScmCorrectorBase::SetValue(uint32_t value_type, double value) {
  if (value_type != SCM_VALUE_ENABLE) return GC_ERR_NOT_IMPLEMENTED;
  // NaN compares false and so switches off, as zero and negative values do.
  enabled = value > 0 ? 1 : 0;
  return GC_ERR_SUCCESS;
}

int32_t ScmCorrectorBase::GetValue(uint32_t value_type, double* value) {
  if (value_type != SCM_VALUE_ENABLE || value == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  *value = enabled ? 1.0 : 0.0;
  return GC_ERR_SUCCESS;
}

void ScmCorrectorBase::SetName(const char* text) {
  // Clearing the whole array and copying at most 49 characters keeps the last byte zero, so a
  // longer name is cut but stays terminated. A null text leaves an empty name.
  std::memset(name, 0, sizeof(name));
  if (text != nullptr) std::strncpy(name, text, sizeof(name) - 1);
}

// ---- list ----

int32_t SCM_AddCorrector(SCM_Context* ctx, ScmCorrector* corrector) {
  if (ctx == nullptr || corrector == nullptr) {
    LogIsZero(ctx == nullptr ? "ctx" : "corrector", "SCM_AddCorrector");
    return GC_ERR_INVALID_PARAMETER;
  }
  // A second corrector of the same type is refused. After this or another failure the caller still
  // owns the corrector.
  if (Find(ctx, corrector->type_id) != nullptr) return GC_ERR_ERROR;
  if (ctx->corrector_count == ctx->corrector_capacity) {
    // Capacity runs 0, 8, 16, 32. The grown block goes to a local first because a failed realloc
    // leaves the old block valid, and the list must still point to it.
    uint32_t capacity = ctx->corrector_capacity == 0 ? 8 : ctx->corrector_capacity * 2;
    void* grown = std::realloc(ctx->correctors, capacity * sizeof(ScmCorrector*));
    if (grown == nullptr) return GC_ERR_OUT_OF_MEMORY;
    ctx->correctors = static_cast<ScmCorrector**>(grown);
    ctx->corrector_capacity = capacity;
  }
  ctx->correctors[ctx->corrector_count++] = corrector;
  return GC_ERR_SUCCESS;
}

int32_t SCM_GetCorrectorByType(SCM_Context* ctx, int32_t type_id, ScmCorrector** out) {
  if (ctx == nullptr || out == nullptr) {
    LogIsZero(ctx == nullptr ? "ctx" : "corrector", "SCM_GetCorrectorByType");
    return GC_ERR_INVALID_PARAMETER;
  }
  ScmCorrector* found = Find(ctx, type_id);
  if (found == nullptr) return GC_ERR_ERROR;
  *out = found;
  return GC_ERR_SUCCESS;
}

int32_t SCM_UpdateCorrectorByType(SCM_Context* ctx, int32_t type_id, uint32_t feature_address) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "SCM_UpdateCorrectorByType");
    return GC_ERR_INVALID_PARAMETER;
  }
  ScmCorrector* corrector = Find(ctx, type_id);
  if (corrector == nullptr) {
    KV_LOG(KV_DL_TRACE, "SCM_UpdateCorrectorByType: corrector with type_id:%d is not in list\n",
           type_id);
    return GC_ERR_ERROR;
  }
  double enabled = 0;
  (void)corrector->GetValue(SCM_VALUE_ENABLE, &enabled);  // every corrector answers its enable flag
  // A disabled corrector counts as up to date and answers success without an Update.
  if (enabled == 0) return GC_ERR_SUCCESS;
  const int32_t updated = corrector->Update(feature_address);
  if (updated != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_WARNING, "SCM_UpdateCorrectorByType corrector id %d can not be updated\n", type_id);
    // A failed device access is told apart from a corrector that cannot
    // follow: the camera may hold half of the update.
    return GC_IsDeviceAccessFailure(updated) ? updated : GC_ERR_ERROR;
  }
  return GC_ERR_SUCCESS;
}

int32_t SCM_DeleteAllCorrectors(SCM_Context* ctx) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "SCM_DeleteAllCorrectors");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Deletion follows the order of adding, so a corrector's destructor must not use one that was
  // added before it.
  for (uint32_t i = 0; i < ctx->corrector_count; ++i) delete ctx->correctors[i];
  std::free(ctx->correctors);
  ctx->correctors = nullptr;
  ctx->corrector_count = 0;
  ctx->corrector_capacity = 0;
  return GC_ERR_SUCCESS;
}

int32_t SCM_DeviceInitToDefaults(SCM_Context* ctx) {
  if (ctx == nullptr) {
    LogIsZero("ctx", "SCM_DeviceInitToDefaults");
    return GC_ERR_INVALID_PARAMETER;
  }
  // With this flag cleared the next SCM_PollIsDue answers true whatever the time.
  ctx->poll_started = 0;
  ctx->image_correction_selector = 0;
  ctx->correction_type = 0;
  return GC_ERR_SUCCESS;
}
