// Stand-in legacy settings reads (see the header).
#include "legacy/ztSettings_standin.h"

#include "kvApi/kvapi_entry_standin.h"

extern "C" {

// Fails each settings read with one fixed code; the parameters are not read, so a caller's output
// variables keep their earlier values and must not be used.
int32_t ztGetMinExposure(ZTDEVICEHANDLE*, uint32_t*) { return KV_NOT_IMPLEMENTED; }
int32_t ztGetMaxExposure(ZTDEVICEHANDLE*, uint32_t*) { return KV_NOT_IMPLEMENTED; }
int32_t ztGetGainInfo(ZTDEVICEHANDLE*, float*, float*, uint32_t*, uint32_t*) {
  return KV_NOT_IMPLEMENTED;
}
int32_t ztGetExtentionDouble(ZTDEVICEHANDLE*, uint32_t, double*) {
  return KV_NOT_IMPLEMENTED;
}

}  // extern "C"
