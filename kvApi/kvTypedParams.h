// Typed parameter functions over the camera API's kvGetParam and kvSetParam,
// and the typed device-information calls of the third-generation API. Each
// returns the called function's code unchanged.
#pragma once

#include <cstdint>

#include "kvApi/kvapi_entry_standin.h"

extern "C" {

int32_t kvSetParamInt(KVHANDLE handle, const char* name, int32_t value);
int32_t kvSetParamInt64(KVHANDLE handle, const char* name, int64_t value);
int32_t kvSetParamFloat(KVHANDLE handle, const char* name, float value);
int32_t kvSetParamString(KVHANDLE handle, const char* name, const char* text,
                         uint32_t length);
int32_t kvGetParamInt(KVHANDLE handle, const char* name, int32_t* value);
int32_t kvGetParamInt64(KVHANDLE handle, const char* name, int64_t* value);
int32_t kvGetParamFloat(KVHANDLE handle, const char* name, float* value);
int32_t kvGetParamString(KVHANDLE handle, const char* name, char* buffer,
                         uint32_t size);

int32_t kv3API_GetDeviceInfoInt(uint32_t index, const char* name,
                                int32_t* value);
int32_t kv3API_GetDeviceInfoString(uint32_t index, const char* name,
                                   char* buffer, uint32_t size);
int32_t kv3API_SetDeviceInfoString(uint32_t index, const char* name,
                                   const char* text, uint32_t length);

}  // extern "C"
