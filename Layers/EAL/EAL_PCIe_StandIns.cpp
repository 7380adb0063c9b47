// Stand-ins of the PCIe open's layer fills and initialisations; see the
// header.
#include "Layers/EAL/EAL_PCIe_StandIns.h"

#include "Layers/CHF/CHF_ZL377.h"
#include "Layers/LAL/LAL_EF.h"
#include "Layers/MAL/MAL_ZI.h"
#include "Layers/MAL/MAL_ZL377.h"
#include "Layers/MAL/MAL_eMMC.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SCM/SCM_sensor_GPIXEL.h"
#include "Layers/SCM/SCM_sensor_IMX.h"
#include "Layers/TAL/TAL_Cooling_Type_A.h"
#include "Layers/TAL/TAL_PCIE_ZL_TOF.h"
#include "Layers/TAL/TAL_Scientific_on_PCIe.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/kv_log.h"

void EAL_StandIn_SAL_Common_Fill_Handlers(SAL_Context* ctx) { SAL_Common_Fill_Handlers(ctx); }

void EAL_StandIn_SAL_PCIe_Common_Fill_Handlers(SAL_Context* ctx) {
  SAL_PCIe_Common_Fill_Handlers(ctx);
}

void EAL_StandIn_Fallback_FillSalHandlers(SAL_Context* ctx) {
  SAL_ModelSelectSteps steps{};
  steps.definition_fill =
      SAL_DefinitionFillForModel(CameraDeviceFallbackDefinition().attributes.model_id);
  steps.common_fill = EAL_StandIn_SAL_Common_Fill_Handlers;
  steps.select = EAL_StandIn_Fallback_FillSalHandlers;
  steps.interface_fill = EAL_StandIn_SAL_PCIe_Common_Fill_Handlers;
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

void EAL_StandIn_ScmSensorGPIXEL_Fill_Handlers(SCM_Context* ctx) { ScmSensorGPIXEL_Fill_Handlers(ctx); }
void EAL_StandIn_ScmSensorIMX_Fill_Handlers(SCM_Context* ctx) { ScmSensorIMX_Fill_Handlers(ctx); }

GC_ERROR EAL_StandIn_TAL_Type_A_Fill_Handlers(TAL_Context* ctx) {
  return TAL_Type_A_Fill_Handlers(ctx);
}
GC_ERROR EAL_StandIn_TAL_Scientific_PCIe_Fill_Handlers(TAL_Context* ctx) {
  return TAL_Scientific_PCIe_Fill_Handlers(ctx);
}
GC_ERROR EAL_StandIn_TAL_PCIE_ZL_TOF_Fill_Handlers(TAL_Context* ctx) {
  return TAL_PCIE_ZL_TOF_Fill_Handlers(ctx);
}

void EAL_StandIn_LAL_EF_Fill_Handlers(LAL_Context* ctx) { LAL_EF_Fill_Handlers(ctx); }
GC_ERROR EAL_StandIn_LAL_Initialize(LAL_Context* ctx) { return LAL_EF_Initialize(ctx); }

void EAL_StandIn_USL_Fill_Handlers(USL_Context* ctx) { USL_Fill_Handlers(ctx); }

void EAL_StandIn_CHF_ZL377_Fill_Handlers(CHF_Context* ctx) { CHF_ZL377_Fill_Handlers(ctx); }
void EAL_StandIn_MAL_ZL377_CPUF_Fill_Handlers(MAL_Context* ctx) {
  MAL_ZL377_CPUF_Fill_Handlers(ctx);
}
void EAL_StandIn_MAL_ZL377_CPUEE_Fill_Handlers(MAL_Context* ctx) {
  MAL_ZL377_CPUEE_Fill_Handlers(ctx);
}
void EAL_StandIn_MAL_ZI_Fill_Handlers(MAL_Context* ctx) { MAL_ZI_Fill_Handlers(ctx); }
void EAL_StandIn_MAL_eMMC_Fill_Handlers(MAL_Context* ctx) { MAL_eMMC_Fill_Handlers(ctx); }

int32_t EAL_StandIn_FAL_KV_Flash_File_As_Raw_Init(FAL_Context*, MAL_Context*) {
  return GC_ERR_SUCCESS;
}
int32_t EAL_StandIn_FAL_KV_Flash_Files_FFS_Init(FAL_Context*, MAL_Context*, uint64_t, uint64_t) {
  return GC_ERR_SUCCESS;
}
int32_t EAL_StandIn_FAL_KV_Flash_Files_FFS_Deinit(FAL_Context*) { return GC_ERR_SUCCESS; }

int32_t SAL_GMAX_SetSensorRegister(SAL_Context*, uint32_t, uint32_t) {
  return GC_ERR_NOT_IMPLEMENTED;
}
int32_t SAL_IMX_Common_GetSensorRegister(SAL_Context*, uint32_t, uint32_t*) {
  return GC_ERR_NOT_IMPLEMENTED;
}
