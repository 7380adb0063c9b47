// Typed parameter access through the public camera interface, for test
// programs that reach the product only through libkvapi.so.
#pragma once

#include <cstdint>

#include "Include/kvFAPI/kvApi.h"

namespace kvtest {

inline int32_t GetInt(KVHANDLE h, const char* name, int32_t* value) {
  uint32_t size = sizeof(*value);
  uint32_t type = kvTypeInteger;
  return kvGetParam(h, name, value, &size, &type);
}

inline int32_t SetInt(KVHANDLE h, const char* name, int32_t value) {
  return kvSetParam(h, name, &value, sizeof(value), kvTypeInteger);
}

inline int32_t GetFloat(KVHANDLE h, const char* name, float* value) {
  uint32_t size = sizeof(*value);
  uint32_t type = kvTypeFloat;
  return kvGetParam(h, name, value, &size, &type);
}

inline int32_t SetFloat(KVHANDLE h, const char* name, float value) {
  return kvSetParam(h, name, &value, sizeof(value), kvTypeFloat);
}

}  // namespace kvtest
