// STAND-IN until the temperature layer exists; see the header.
#include "Layers/SCM/SCM_TemperatureStandIn.h"

#include "Include/kvFGenTL/GenTL_codes.h"

int32_t SCM_ReadSensorBoardTemperature(SCM_Context*, float*) { return GC_ERR_NOT_IMPLEMENTED; }
