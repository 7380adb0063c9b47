// Stand-ins for the handler fills of the USB route fills: each fills
// nothing but the AR2020CS start of Initialize.
#include "camera_models/SAL_USB_Handler_StandIns.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"

namespace {

// The AR2020CS sensor: 16-bit registers with their bytes swapped at 108.
int32_t AR2020CS_Initialize_StandIn(SAL_Context* ctx) {
  return SAL_CX3_BridgeInitialize_StandIn(ctx, {1, 108, 2, 2});
}

}  // namespace

int32_t SAL_CX3_BridgeInitialize_StandIn(SAL_Context* ctx, const SAL_CX3_SensorPath& path) {
  DAL_Context* dal = ctx != nullptr ? ctx->DAL_context : nullptr;
  if (dal == nullptr || dal->handlers.Initialize == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  dal->cx3_sensor_byte_swap = path.byte_swap;
  dal->cx3_sensor_device_address = path.i2c_address;
  dal->cx3_sensor_format = path.address_width;
  dal->cx3_sensor_data_width = path.data_width;
  const int32_t r = dal->handlers.Initialize(dal);
  return r != GC_ERR_SUCCESS ? r : GC_ERR_NOT_IMPLEMENTED;
}

void SAL_MIPI_CX3_Fill_Handlers_StandIn(SAL_Context*) {}
void SAL_USB_ZV150_GP_Fill_Handlers_StandIn(SAL_Context*) {}
void SAL_USB_ZV_GPE_Fill_Handlers_StandIn(SAL_Context*) {}
void SAL_AR2020CS_Own_Handlers_StandIn(SAL_Context* ctx) {
  if (ctx != nullptr) ctx->handlers.Initialize = AR2020CS_Initialize_StandIn;
}
void SAL_AR2020CS_DualADC_Setters_StandIn(SAL_Context*) {}
void SAL_AR2020CS_Further_Handlers_StandIn(SAL_Context*) {}
