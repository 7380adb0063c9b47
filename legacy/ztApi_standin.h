// Stand-in for the legacy settings API's extension read until that API
// exists. ztGetExtention answers KV_NOT_IMPLEMENTED unless a replacement has
// been installed (tests install one to drive its callers).
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;

typedef int32_t (*ZtGetExtentionFn)(ZTDEVICEHANDLE* handle, uint32_t id,
                                    uint32_t* value);

// Installs a replacement (null restores the stand-in answer) and answers the
// previous one.
ZtGetExtentionFn ztSetGetExtentionStandIn(ZtGetExtentionFn function);

extern "C" {

// Reads an integer extension value of the camera.
int32_t ztGetExtention(ZTDEVICEHANDLE* handle, uint32_t id, uint32_t* value);

}  // extern "C"
