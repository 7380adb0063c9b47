// Stand-ins of the AR2020CS handlers not yet written (see the header).
#include "Layers/SAL/B/SAL_AR2020CS_StandIns.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_AR2020CS.h"

// Both macro bodies leave their parameters unnamed and unread, so a null context gives the same
// answer, and a getter's output keeps what it held.
#define SAL_AR2020CS_DEFINE_SETTER(name) \
  int32_t SAL_AR2020CS_##name##_StandIn(SAL_Context*, uint32_t) { return GC_ERR_NOT_IMPLEMENTED; }
#define SAL_AR2020CS_DEFINE_GETTER(name) \
  int32_t SAL_AR2020CS_##name##_StandIn(SAL_Context*, uint32_t*) { return GC_ERR_NOT_IMPLEMENTED; }

// A name added to the header's lists gets its declaration there and its definition here, so the
// two cannot drift apart.
SAL_AR2020CS_STAND_IN_SETTERS(SAL_AR2020CS_DEFINE_SETTER)
SAL_AR2020CS_STAND_IN_GETTERS(SAL_AR2020CS_DEFINE_GETTER)

int32_t SAL_AR2020CS_SetDualADCGainRatio_StandIn(SAL_Context*, float) {
  return GC_ERR_NOT_IMPLEMENTED;
}
int32_t SAL_AR2020CS_SetGain_StandIn(SAL_Context*, float) { return GC_ERR_NOT_IMPLEMENTED; }
int32_t SAL_AR2020CS_GetTriggerDelay_StandIn(SAL_Context*, float*) {
  return GC_ERR_NOT_IMPLEMENTED;
}

int32_t SAL_AR2020CS_Initialize_StandIn(SAL_Context* ctx) {
  DAL_Context* dal = ctx != nullptr ? ctx->DAL_context : nullptr;
  // A missing context or an empty slot answers here, before a field of the device-access context
  // is changed.
  if (dal == nullptr || dal->handlers.Initialize == nullptr) return GC_ERR_NOT_IMPLEMENTED;
  // The four path fields are set ahead of the Initialize call below, which receives the same
  // context.
  dal->cx3_sensor_byte_swap = SAL_AR2020CS_I2C_BYTE_SWAP;
  dal->cx3_sensor_device_address = SAL_AR2020CS_I2C_DEVICE;
  dal->cx3_sensor_format = SAL_AR2020CS_I2C_ADDRESS_WIDTH;
  dal->cx3_sensor_data_width = SAL_AR2020CS_I2C_DATA_WIDTH;
  const int32_t r = dal->handlers.Initialize(dal);
  return r != GC_ERR_SUCCESS ? r : GC_ERR_NOT_IMPLEMENTED;
}
