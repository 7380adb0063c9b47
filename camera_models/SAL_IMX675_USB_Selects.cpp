// The USB entry of the IMX675 cameras; see the header.
#include "camera_models/SAL_IMX675_USB_Selects.h"

#include <cstdint>
#include <iterator>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_IMX675_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_UsbDefinitionRoutes.h"
#include "platform/kv_log.h"

// Lays the IMX675 sensor table down in layers, each over the one before: defaults and definition,
// then the MIPI base, then the sensor's own slots.
void SAL_IMX675_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // Without a device-access context the id is 0, which goes the way of an unlisted id.
  const uint32_t model_id =
      ctx->DAL_context != nullptr ? ctx->DAL_context->attributes.model_id : 0;
  if (!SAL_BuildRouteDefinition(ctx, model_id, SAL_IMX675_USB_DefinitionRoutes,
                                std::size(SAL_IMX675_USB_DefinitionRoutes))) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX675_Fill_Handlers Error: Invalid Device Model Name\n");
  }
  SAL_IMX_MIPI_Common_Fill_Handlers(ctx);
  SAL_IMX675_Install_Handlers(ctx);
}
