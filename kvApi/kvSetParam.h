// Third-generation set entry: the traced entry, the dispatcher, the global
// parameters, the integer reader and the device-information set.
#pragma once

#include <cstdint>

#include "kvApi/kvApiEntry.h"

struct ZTDEVICEHANDLE;

// The low 16 bits of a handle, as the "KVA(%04x)" log lines show it.
[[nodiscard]] inline unsigned kv3API_LogTag(const ZTDEVICEHANDLE* handle) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle) & 0xFFFF);
}

extern "C" {

[[nodiscard]] int32_t kv3API_SetParam(ZTDEVICEHANDLE* handle, const char* name,
                        const void* value, uint32_t size, uint32_t type);
[[nodiscard]] int32_t kv3API_SetParamDispatch(ZTDEVICEHANDLE* handle, const char* name,
                                const void* value, uint32_t size,
                                uint32_t type);
// 106 when the name is not global.
[[nodiscard]] int32_t kv3API_SetGlobalParam(const char* name, const void* value,
                              uint32_t size, uint32_t type);
// 0, 101 (no number in a text), 103 (type) or 104 (size).
[[nodiscard]] int32_t kv3API_ReadIntParam(const void* value, uint32_t size, uint32_t type,
                            int32_t* out);

// 0, 101 (no number in a text), 103 (type) or 104 (size). An integer is
// taken as unsigned; a text is read in the "C" locale.
[[nodiscard]] int32_t kv3API_ReadFloatParam(const void* value, uint32_t size, uint32_t type,
                              float* out);

// Non-zero while the camera acquires: 1 running, 0 not, 20 when the camera
// context cannot be taken.
[[nodiscard]] int32_t isAcquisitionIsUp(ZTDEVICEHANDLE* handle);

// The camera side of the set: the modifiers, the device and state checks,
// the ":settable" query, then, under the camera's API mutex, the first row
// of the set chain (kvApi/kv3SetChain.h) whose name matches.
[[nodiscard]] int32_t kvSetParam_internal(ZTDEVICEHANDLE* handle, const char* name,
                            const void* value, uint32_t size, uint32_t type);

}  // extern "C"
