// Stand-ins of the USB enumerator's layer fills; see the header.
#include "Layers/EAL/EAL_USB_StandIns.h"

#include <cstddef>
#include <cstdint>

#include "Layers/DAL/DAL_USB.h"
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

}  // namespace

void EAL_USB_StandIn_SAL_IMX675_Fill_Handlers(SAL_Context* ctx) {
  SensorFill(ctx, "SAL_IMX675_Fill_Handlers", SAL_IMX675_USB_DefinitionRoutes);
  if (ctx != nullptr) SAL_MIPI_CX3_Fill_Handlers_StandIn(ctx);
}
void EAL_USB_StandIn_SAL_IMX568_Fill_Handlers(SAL_Context* ctx) {
  SensorFill(ctx, "SAL_IMX568_Fill_Handlers", SAL_IMX568_USB_DefinitionRoutes);
  if (ctx != nullptr) SAL_MIPI_CX3_Fill_Handlers_StandIn(ctx);
}
void EAL_USB_StandIn_SAL_IMX556_Fill_Handlers(SAL_Context* ctx) {
  SensorFill(ctx, "SAL_IMX556_Fill_Handlers", SAL_IMX556_USB_DefinitionRoutes);
  if (ctx != nullptr) SAL_MIPI_CX3_Fill_Handlers_StandIn(ctx);
}
void EAL_USB_StandIn_SAL_IMX927_USB_Fill_Handlers(SAL_Context* ctx) {
  SensorFill(ctx, "SAL_IMX927_USB_Fill_Handlers", SAL_IMX927_USB_DefinitionRoutes);
  if (ctx != nullptr) SAL_arch_ZW_Fill_Handlers(ctx);
}

void EAL_USB_StandIn_DAL_USB_ZA_CX3_Fill_Handlers(DAL_Context* ctx) {
  DAL_USB_Fill_Handlers(ctx);
  // The bridge's command and stream endpoints, which its own Initialize
  // would record, so that requests (the firmware flash among them) reach
  // the camera.
  auto* record = ctx != nullptr ? static_cast<USB_DeviceHandle*>(ctx->os_driver_handle) : nullptr;
  if (record != nullptr && ctx->cam_simulator == nullptr) {
    record->command_out_endpoint = 0x02;
    record->command_in_endpoint = 0x82;
    record->streaming_in_endpoint = 0x81;
  }
}
