// Stand-ins of the PCIe open for pieces whose owners are not built; see the
// header.
#include "Layers/EAL/EAL_PCIe_StandIns.h"

#include "Include/kvFGenTL/GenTL_codes.h"

int32_t SAL_GMAX_SetSensorRegister(SAL_Context*, uint32_t, uint32_t) {
  return GC_ERR_NOT_IMPLEMENTED;
}
