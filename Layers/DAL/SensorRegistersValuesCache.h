// Cache of the last value written to each sensor register, so that a write
// repeating the value already in the sensor can be skipped.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"

enum : uint32_t {
  SRVC_MODE_OFF = 0,
  SRVC_MODE_SAMPLING = 1,  // record every write; every write is needed
  SRVC_MODE_ACTIVE = 2,    // record, and skip repeats of the cached value
};

// Zeroed, the cache is not initialised and its mode is off.
struct SensorRegistersValuesCache {
  uint8_t is_initialized;
  uint32_t mode;  // any value other than 1 and 2 behaves as off
  uint32_t size;  // registers 0 .. size - 1
  uint8_t* array_values_cached;
  uint32_t* array_values;
};

[[nodiscard]] GC_ERROR SRVC_Initialize(SensorRegistersValuesCache* ctx, uint32_t size);
[[nodiscard]] GC_ERROR SRVC_DeInitialize(SensorRegistersValuesCache* ctx);
[[nodiscard]] GC_ERROR SRVC_SetMode(SensorRegistersValuesCache* ctx, uint32_t mode);
// set_is_needed becomes 0 only in active mode when the value is the cached
// one.
[[nodiscard]] GC_ERROR SRVC_NewRegisterValueUpdate(SensorRegistersValuesCache* ctx,
                                     uint32_t address, uint32_t value,
                                     uint8_t* set_is_needed);
[[nodiscard]] GC_ERROR SRVC_GetRegisterValueFromCache(SensorRegistersValuesCache* ctx,
                                        uint32_t address, uint32_t* value,
                                        uint8_t* value_is_cached);
// Not implemented: -1003 on an initialised cache.
[[nodiscard]] GC_ERROR SRVC_CleanCache(SensorRegistersValuesCache* ctx);
// Forgets the value of one register, after a write that did not reach the
// sensor: the next write of any value is needed. 0; -1001 on a null or not
// initialised cache or an invalid address.
[[nodiscard]] GC_ERROR SRVC_ForgetRegisterValue(SensorRegistersValuesCache* ctx, uint32_t address);
