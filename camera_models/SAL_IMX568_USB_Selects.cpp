// The USB entry of the IMX568 cameras; see the header.
#include "camera_models/SAL_IMX568_USB_Selects.h"

#include <cstdint>
#include <iterator>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_IMX568_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_UsbDefinitionRoutes.h"

void SAL_IMX568_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  const uint32_t model_id =
      ctx->DAL_context != nullptr ? ctx->DAL_context->attributes.model_id : 0;
  // The defaults, then the definition of a listed id; an unlisted id keeps
  // the defaults without a word.
  (void)SAL_BuildRouteDefinition(ctx, model_id, SAL_IMX568_USB_DefinitionRoutes,
                                 std::size(SAL_IMX568_USB_DefinitionRoutes));
  SAL_IMX_MIPI_Common_Fill_Handlers(ctx);
  SAL_IMX568_Install_Handlers(ctx);
}
