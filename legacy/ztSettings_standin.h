// Stand-ins for the legacy settings functions that the third-generation get
// side reads, until the legacy settings API exists: each answers
// KV_NOT_IMPLEMENTED and writes nothing.
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;

extern "C" {

int32_t ztGetMinExposure(ZTDEVICEHANDLE* handle, uint32_t* exposure);
int32_t ztGetMaxExposure(ZTDEVICEHANDLE* handle, uint32_t* exposure);
int32_t ztGetGainInfo(ZTDEVICEHANDLE* handle, float* minimum, float* maximum,
                      uint32_t* steps, uint32_t* base);
int32_t ztGetExtentionDouble(ZTDEVICEHANDLE* handle, uint32_t id,
                             double* value);

}  // extern "C"
