// Third-generation set entry: the traced entry, the dispatcher, the global
// parameters, the integer reader and the device-information set.
#pragma once

#include <cstdint>

#include "kvApi/kvapi_entry_standin.h"

struct ZTDEVICEHANDLE;

extern "C" {

int32_t kv3API_SetParam(ZTDEVICEHANDLE* handle, const char* name,
                        const void* value, uint32_t size, uint32_t type);
int32_t kv3API_SetParamDispatch(ZTDEVICEHANDLE* handle, const char* name,
                                const void* value, uint32_t size,
                                uint32_t type);
// 106 when the name is not global.
int32_t kv3API_SetGlobalParam(const char* name, const void* value,
                              uint32_t size, uint32_t type);
// 0, 101 (no number in a text), 103 (type) or 104 (size).
int32_t kv3API_ReadIntParam(const void* value, uint32_t size, uint32_t type,
                            int32_t* out);

// The camera side of the set. Until the parameter switches exist it answers
// the device check, the state lookup and the ":settable" query, and
// KV_NOT_IMPLEMENTED for every other request.
int32_t kvSetParam_internal(ZTDEVICEHANDLE* handle, const char* name,
                            const void* value, uint32_t size, uint32_t type);

}  // extern "C"
