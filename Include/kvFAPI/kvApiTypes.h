// Handle and parameter value types of the camera API.
#pragma once

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

// A call whose answer reports success or failure: the compiler warns where a
// caller drops it.
#ifndef KV_NODISCARD
#if defined(__cplusplus)
#define KV_NODISCARD [[nodiscard]]
#elif defined(__GNUC__)
#define KV_NODISCARD __attribute__((warn_unused_result))
#else
#define KV_NODISCARD
#endif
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
