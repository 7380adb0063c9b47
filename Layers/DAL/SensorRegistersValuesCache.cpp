/*
 * Remembers the last value meant for each sensor register in two parallel arrays, one of values
 * and one of flags telling which values are real. After SRVC_Initialize and SRVC_SetMode, the
 * caller asks SRVC_NewRegisterValueUpdate before a sensor write and may skip the write when told
 * so. The value is recorded at that moment, before the sensor has it, so a write that then fails
 * must be followed by SRVC_ForgetRegisterValue. Nothing here takes a lock; callers on several
 * threads have to serialise their calls.
 */
#include "Layers/DAL/SensorRegistersValuesCache.h"

#include <cstdlib>

#include "platform/kv_log.h"

namespace {

// Line numbers quoted by the failure messages of this file.
constexpr int kLineCtxNull = 0;
constexpr int kLineNotInitialized = 0;
constexpr int kLineSetIsNeededNull = 0;
constexpr int kLineValueIsCachedNull = 0;
constexpr int kLineValueNull = 0;
constexpr int kLineAddressInvalid = 0;

// The words argument must be a string literal, because it is joined to its neighbours at compile
// time.
#define SRVC_ERROR(words, function, line)                                   \
  KV_LOG(KV_DL_ERROR,                                                       \
         "SRVC_error: " words                                               \
         " in:../Layers/DAL/SensorRegistersValuesCache %s/Line:%d\n",      \
         function, line)

// The checks every operation starts with: a cache that exists and is
// initialised.
[[nodiscard]] bool CacheUsable(const SensorRegistersValuesCache* ctx, const char* function) {
  // The null test comes first because the next one reads the struct. The caller passes its own
  // name so that the log shows the operation that failed.
  if (ctx == nullptr) {
    SRVC_ERROR("variable:ctx is null ", function, kLineCtxNull);
    return false;
  }
  if (!ctx->is_initialized) {
    SRVC_ERROR("variable:ctx->is_initialized is null ", function,
               kLineNotInitialized);
    return false;
  }
  return true;
}

[[nodiscard]] bool IsAddressValid(const SensorRegistersValuesCache* ctx, uint32_t address,
                    const char* function) {
  // With size 256, address 255 passes and 256 fails; with size 0 no address passes. The first
  // message below names SRVC_GetRegisterValueFromCache whichever operation asked, and the second
  // carries the actual name.
  if (address < ctx->size) return true;
  KV_LOG(KV_DL_FATAL,
         "SRVC_GetRegisterValueFromCache/CheckAddress error - register "
         "address (%d) behind cache size (%d)\n",
         static_cast<int>(address), static_cast<int>(ctx->size));
  SRVC_ERROR("Expected GC_ERR_SUCCESS atIsAddressValid(ctx,address)", function,
             kLineAddressInvalid);
  return false;
}

// Leaves size and is_initialized to the caller, which must reset them along with the arrays. Null
// arrays, as in a cache of size 0, are fine for free.
void FreeArrays(SensorRegistersValuesCache* ctx) {
  free(ctx->array_values);
  free(ctx->array_values_cached);
  ctx->array_values = nullptr;
  ctx->array_values_cached = nullptr;
}

}  // namespace

GC_ERROR SRVC_Initialize(SensorRegistersValuesCache* ctx, uint32_t size) {
  if (ctx == nullptr) {
    SRVC_ERROR("variable:ctx is null ", __func__, kLineCtxNull);
    return GC_ERR_ERROR;
  }
  uint32_t* values = nullptr;
  uint8_t* cached = nullptr;
  // Size 0 gives an initialised cache without arrays, in which each address is then refused.
  if (size > 0) {
    // Zeroed memory means that no register counts as cached at the start. Both arrays are
    // allocated before the old ones are released, so running out of memory leaves an existing
    // cache as it was.
    values = static_cast<uint32_t*>(calloc(size, sizeof(uint32_t)));
    if (values == nullptr) {
      KV_LOG(KV_DL_FATAL, "SRVC_Initialize allocation of array_values error\n");
      return GC_ERR_OUT_OF_MEMORY;
    }
    cached = static_cast<uint8_t*>(calloc(size, sizeof(uint8_t)));
    if (cached == nullptr) {
      free(values);
      KV_LOG(KV_DL_FATAL,
             "SRVC_Initialize allocation of array_values_cached error\n");
      return GC_ERR_OUT_OF_MEMORY;
    }
  }
  // A second initialisation starts afresh without leaking the old arrays.
  if (ctx->is_initialized) FreeArrays(ctx);
  ctx->size = size;
  ctx->array_values = values;
  ctx->array_values_cached = cached;
  // The mode is not touched here or in SRVC_DeInitialize, so it carries over when the cache is set
  // up again.
  ctx->is_initialized = 1;
  return GC_ERR_SUCCESS;
}

GC_ERROR SRVC_DeInitialize(SensorRegistersValuesCache* ctx) {
  if (ctx == nullptr) {
    SRVC_ERROR("variable:ctx is null ", __func__, kLineCtxNull);
    return GC_ERR_ERROR;
  }
  // A second call in a row is an error, not a harmless repeat.
  if (!ctx->is_initialized) {
    KV_LOG(KV_DL_FATAL, "SRVC_DeInitialize error - not initialized\n");
    return GC_ERR_ERROR;
  }
  FreeArrays(ctx);
  ctx->size = 0;
  ctx->is_initialized = 0;
  return GC_ERR_SUCCESS;
}

GC_ERROR SRVC_SetMode(SensorRegistersValuesCache* ctx, uint32_t mode) {
  if (!CacheUsable(ctx, __func__)) return GC_ERR_ERROR;
  // Any number is accepted, and values already recorded stay in the arrays across the change.
  ctx->mode = mode;
  return GC_ERR_SUCCESS;
}

GC_ERROR SRVC_NewRegisterValueUpdate(SensorRegistersValuesCache* ctx,
                                     uint32_t address, uint32_t value,
                                     uint8_t* set_is_needed) {
  if (!CacheUsable(ctx, __func__)) return GC_ERR_ERROR;
  if (set_is_needed == nullptr) {
    SRVC_ERROR("variable:set_is_needed is null ", __func__,
               kLineSetIsNeededNull);
    return GC_ERR_ERROR;
  }
  *set_is_needed = 1;
  // The answer is set to 1 beforehand, so the error and off paths also tell the caller to write.
  switch (ctx->mode) {
    case SRVC_MODE_SAMPLING:
      if (!IsAddressValid(ctx, address, __func__)) return GC_ERR_ERROR;
      break;
    case SRVC_MODE_ACTIVE:
      if (!IsAddressValid(ctx, address, __func__)) return GC_ERR_ERROR;
      // The flag is needed because an unrecorded register holds 0 and would otherwise match a
      // first write of 0. If register 5 is cached as 7, another 7 gives 0, while 8 leaves the
      // answer at 1 and is recorded below.
      if (ctx->array_values_cached[address] &&
          ctx->array_values[address] == value) {
        *set_is_needed = 0;
      }
      break;
    default:
      return GC_ERR_SUCCESS;  // off: nothing checked or recorded
  }
  // Both recording modes end up here; for a skipped repeat this stores the same value again.
  ctx->array_values[address] = value;
  ctx->array_values_cached[address] = 1;
  return GC_ERR_SUCCESS;
}

GC_ERROR SRVC_GetRegisterValueFromCache(SensorRegistersValuesCache* ctx,
                                        uint32_t address, uint32_t* value,
                                        uint8_t* value_is_cached) {
  if (ctx == nullptr) {
    SRVC_ERROR("variable:ctx is null ", __func__, kLineCtxNull);
    return GC_ERR_ERROR;
  }
  if (value_is_cached == nullptr) {
    SRVC_ERROR("variable:value_is_cached is null ", __func__,
               kLineValueIsCachedNull);
    return GC_ERR_ERROR;
  }
  if (value == nullptr) {
    SRVC_ERROR("variable:value is null ", __func__, kLineValueNull);
    return GC_ERR_ERROR;
  }
  if (!ctx->is_initialized) {
    SRVC_ERROR("variable:ctx->is_initialized is null ", __func__,
               kLineNotInitialized);
    return GC_ERR_ERROR;
  }
  // On an error neither output is written. On success an uncached register is still reported as
  // GC_ERR_SUCCESS, with value 0 and flag 0, so the caller has to look at the flag.
  if (!IsAddressValid(ctx, address, __func__)) return GC_ERR_ERROR;
  *value = ctx->array_values[address];
  *value_is_cached = ctx->array_values_cached[address];
  return GC_ERR_SUCCESS;
}

GC_ERROR SRVC_CleanCache(SensorRegistersValuesCache* ctx) {
  if (!CacheUsable(ctx, __func__)) return GC_ERR_ERROR;
  return GC_ERR_NOT_IMPLEMENTED;
}

GC_ERROR SRVC_ForgetRegisterValue(SensorRegistersValuesCache* ctx, uint32_t address) {
  if (!CacheUsable(ctx, __func__)) return GC_ERR_ERROR;
  if (!IsAddressValid(ctx, address, __func__)) return GC_ERR_ERROR;
  // Clearing the flag is what makes the next write needed. This works in any mode, and the zeroed
  // value matches what a register that was not recorded reads as.
  ctx->array_values_cached[address] = 0;
  ctx->array_values[address] = 0;
  return GC_ERR_SUCCESS;
}
