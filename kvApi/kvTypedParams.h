// Typed parameter functions over the camera API's kvGetParam and kvSetParam
// (declared in the public Include/kvFAPI/kvTypedParams.h), and the typed
// device-information calls of the third-generation API. Each returns the
// called function's code unchanged.
#pragma once

#include <cstdint>

#include "Include/kvFAPI/kvTypedParams.h"
#include "kvApi/kvApiEntry.h"

extern "C" {

[[nodiscard]] int32_t kv3API_GetDeviceInfoInt(uint32_t index, const char* name,
                                int32_t* value);
[[nodiscard]] int32_t kv3API_GetDeviceInfoString(uint32_t index, const char* name,
                                   char* buffer, uint32_t size);
[[nodiscard]] int32_t kv3API_SetDeviceInfoString(uint32_t index, const char* name,
                                   const char* text, uint32_t length);

}  // extern "C"
