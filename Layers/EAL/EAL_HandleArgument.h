// The check every enumerator makes of the handle argument of its open and
// close: a null handle and one with all bits set are refused and logged
// with the enumerator's source file, the function and a source line.
#pragma once

#include <cstdint>

// How an enumerator reports a refused handle argument.
enum class EAL_HandleReport {
  // "kvAPI error: ..." at error level; KV_INVALID_ARG for a null handle,
  // KV_INVALID_HANDLE for an invalid one.
  kKvApi,
  // "kvFGenTL Fatal error: ..." at fatal level; GC_ERR_INVALID_PARAMETER
  // for a null handle, GC_ERR_INVALID_HANDLE for an invalid one.
  kGenTL,
};

// Where a refusal is reported from: the source file's name below
// Layers/EAL (no extension), the function, and the lines quoted for a null
// and for an invalid handle.
struct EAL_HandleCheckSite {
  const char* source;
  const char* function;
  int null_line;
  int invalid_line;
};

// True for a pointer with all bits set, the value of an invalid handle.
[[nodiscard]] bool EAL_IsAllOnes(const void* pointer);

// 0 when handle is usable; else logs the refusal and answers its code.
[[nodiscard]] int32_t EAL_CheckHandleArgument(const void* handle, EAL_HandleReport report,
                                const EAL_HandleCheckSite& site);
