// STAND-IN (see the header): no model has cooler settings yet.
#include "legacy/zlCoolerSettings_standin.h"

#include "Include/kvFAPI/kvApiCodes.h"

extern "C" int32_t zl_LoadCoolerSettings(ZTDEVICEHANDLE*, _CAMERA*) { return KV_OK; }
