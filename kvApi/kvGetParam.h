// Third-generation parameter names and the get side: the name splitter, the
// global parameters read without a camera, the camera parameters and the
// device information of enumerated devices.
#pragma once

#include <cstdint>

#include "kvApi/kvApiEntry.h"

struct ZTDEVICEHANDLE;

constexpr uint32_t kV3ParamNameSize = 4096;

extern "C" {

// Both outputs hold kV3ParamNameSize characters. The modifier keeps its
// colon; ":value" when the name has none.
void kvSplitParamModifier(const char* full_name, char* modifier, char* name);

[[nodiscard]] int32_t kv3API_GetParam(ZTDEVICEHANDLE* handle, const char* name, void* value,
                        uint32_t* size, uint32_t* type);
[[nodiscard]] int32_t kvGetParam_internal(ZTDEVICEHANDLE* handle, const char* name,
                            void* value, uint32_t* size, uint32_t* type);

}  // extern "C"

// The global answer: 106 when the name is not global.
[[nodiscard]] int32_t kv3API_GetGlobalParam(const char* name, const char* modifier,
                              void* value, uint32_t* size, uint32_t* type);
