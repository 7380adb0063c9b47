// Stand-ins of the USB enumerator's layer fills; see the header.
#include "Layers/EAL/EAL_USB_StandIns.h"

#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_USB_Handler_StandIns.h"
#include "camera_models/SAL_UsbDefinitionRoutes.h"
#include "platform/kv_log.h"

namespace {

uint32_t DeviceModelId(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr ? ctx->DAL_context->attributes.model_id : 0;
}

// The defaults and the definition of the device model id among the routes
// (an unknown id logs an error and keeps the defaults), then the common and
// the USB common handlers.
template <size_t N>
void SensorFill(SAL_Context* ctx, const char* name, const SAL_DefinitionRoute (&routes)[N]) {
  if (ctx == nullptr) return;
  const uint32_t model_id = DeviceModelId(ctx);
  if (!SAL_BuildRouteDefinition(ctx, model_id, routes, N)) {
    KV_LOG(KV_DL_ERROR, "%s Error: unknown model id %u\n", name, static_cast<unsigned>(model_id));
  }
  SAL_Common_Fill_Handlers(ctx);
  SAL_USB_Fill_Handlers(ctx);
}

// The start of the sensor file's Initialize: the sensor's I2C path (one
// data byte at 16-bit register addresses) and the bridge's back end.
int32_t IMX556_Initialize(SAL_Context* ctx) {
  return SAL_CX3_BridgeInitialize_StandIn(ctx, {0, 174, 2, 1});
}

void Cx3Fill(SAL_Context* ctx, SAL_CommandFn initialize) {
  if (ctx == nullptr) return;
  SAL_MIPI_CX3_Fill_Handlers_StandIn(ctx);
  ctx->handlers.Initialize = initialize;
}

}  // namespace

void EAL_USB_StandIn_SAL_IMX556_Fill_Handlers(SAL_Context* ctx) {
  SensorFill(ctx, "SAL_IMX556_Fill_Handlers", SAL_IMX556_USB_DefinitionRoutes);
  Cx3Fill(ctx, IMX556_Initialize);
}
