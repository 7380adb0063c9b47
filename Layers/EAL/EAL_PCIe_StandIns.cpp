// Stand-ins of the PCIe open for pieces whose owners are not built; see the
// header.
#include "Layers/EAL/EAL_PCIe_StandIns.h"

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_ModelDefinitions.h"

void EAL_StandIn_Fallback_FillSalHandlers(SAL_Context* ctx) {
  SAL_ModelSelectSteps steps{};
  steps.definition_fill =
      SAL_DefinitionFillForModel(CameraDeviceFallbackDefinition().attributes.model_id);
  steps.common_fill = SAL_Common_Fill_Handlers;
  steps.select = EAL_StandIn_Fallback_FillSalHandlers;
  steps.interface_fill = SAL_PCIe_Common_Fill_Handlers;
  SAL_BuildModelSelect(ctx, steps);
}

const CameraDeviceDefinition& EAL_StandIn_CameraDeviceFallbackDefinition() {
  static const CameraDeviceDefinition row = [] {
    CameraDeviceDefinition r = CameraDeviceFallbackDefinition();
    r.FillSalHandlers = EAL_StandIn_Fallback_FillSalHandlers;
    return r;
  }();
  return row;
}

int32_t SAL_GMAX_SetSensorRegister(SAL_Context*, uint32_t, uint32_t) {
  return GC_ERR_NOT_IMPLEMENTED;
}
int32_t SAL_IMX_Common_GetSensorRegister(SAL_Context*, uint32_t, uint32_t*) {
  return GC_ERR_NOT_IMPLEMENTED;
}
