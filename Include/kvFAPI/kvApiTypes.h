// Handle and parameter value types of the camera API.
#pragma once

#include <cstdint>

// An opened camera, as the open calls hand it out.
typedef void* KVHANDLE;

// Value types of kvSetParam and kvGetParam. Enum, boolean and command values
// are held as 32-bit integers; a string's size is its length or the capacity
// of the caller's buffer.
enum : uint32_t {
  kvTypeInteger = 0,    // 32-bit signed
  kvTypeFloat = 1,      // 32-bit float
  kvTypeString = 2,
  kvTypeEnum = 3,
  kvTypeBoolean = 4,
  kvTypeCommand = 5,
  kvTypeInteger64 = 6,  // 64-bit
};
