// Typed parameter functions (see the header).
#include "kvApi/kvTypedParams.h"

extern "C" {

// Wraps the untyped set, get and device-information calls so that a caller passes a plain number
// or text instead of a pointer, a size and a type code. The number setters pass the address of
// their own by-value parameter, which lives only until the call returns, and the size comes from
// the C++ type, so size and type code agree. The getters need locals because the called functions
// take size and type by pointer.
int32_t kvSetParamInt(KVHANDLE handle, const char* name, int32_t value) {
  return kvSetParam(handle, name, &value, sizeof(value), kvTypeInteger);
}

int32_t kvSetParamInt64(KVHANDLE handle, const char* name, int64_t value) {
  return kvSetParam(handle, name, &value, sizeof(value), kvTypeInteger64);
}

int32_t kvSetParamFloat(KVHANDLE handle, const char* name, float value) {
  return kvSetParam(handle, name, &value, sizeof(value), kvTypeFloat);
}

// The length goes on as given. The text is not measured here, so the caller decides whether a
// terminator is counted.
int32_t kvSetParamString(KVHANDLE handle, const char* name, const char* text,
                         uint32_t length) {
  return kvSetParam(handle, name, text, length, kvTypeString);
}

// The getters pass size and type in locals; what comes back in them is
// dropped.
int32_t kvGetParamInt(KVHANDLE handle, const char* name, int32_t* value) {
  uint32_t size = sizeof(*value);
  uint32_t type = kvTypeInteger;
  return kvGetParam(handle, name, value, &size, &type);
}

int32_t kvGetParamInt64(KVHANDLE handle, const char* name, int64_t* value) {
  uint32_t size = sizeof(*value);
  uint32_t type = kvTypeInteger64;
  return kvGetParam(handle, name, value, &size, &type);
}

int32_t kvGetParamFloat(KVHANDLE handle, const char* name, float* value) {
  uint32_t size = sizeof(*value);
  uint32_t type = kvTypeFloat;
  return kvGetParam(handle, name, value, &size, &type);
}

// The size comes by value, so the caller learns neither the text's length nor a needed size, only
// the return code.
int32_t kvGetParamString(KVHANDLE handle, const char* name, char* buffer,
                         uint32_t size) {
  uint32_t local_size = size;
  uint32_t type = kvTypeString;
  return kvGetParam(handle, name, buffer, &local_size, &type);
}

int32_t kv3API_GetDeviceInfoInt(uint32_t index, const char* name,
                                int32_t* value) {
  uint32_t size = sizeof(*value);
  uint32_t type = kvTypeInteger;
  return kv3API_GetDeviceInfo(index, name, value, &size, &type);
}

int32_t kv3API_GetDeviceInfoString(uint32_t index, const char* name,
                                   char* buffer, uint32_t size) {
  uint32_t local_size = size;
  uint32_t type = kvTypeString;
  return kv3API_GetDeviceInfo(index, name, buffer, &local_size, &type);
}

int32_t kv3API_SetDeviceInfoString(uint32_t index, const char* name,
                                   const char* text, uint32_t length) {
  return kv3API_SetDeviceInfo(index, name, text, length, kvTypeString);
}

}  // extern "C"
