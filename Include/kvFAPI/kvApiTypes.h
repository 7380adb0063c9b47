// Handle and parameter value types of the camera API.
#pragma once

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

// An opened camera, as the open calls hand it out.
typedef void* KVHANDLE;

// Value types of kvSetParam and kvGetParam. Enum, boolean and command values
// are held as 32-bit integers; a string's size is its length or the capacity
// of the caller's buffer.
#ifdef __cplusplus
enum : uint32_t {
#else
enum {
#endif
  kvTypeInteger = 0,    // 32-bit signed
  kvTypeFloat = 1,      // 32-bit float
  kvTypeString = 2,
  kvTypeEnum = 3,
  kvTypeBoolean = 4,
  kvTypeCommand = 5,
  kvTypeInteger64 = 6,  // 64-bit
};
