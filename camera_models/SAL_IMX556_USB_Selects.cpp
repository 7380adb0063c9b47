// The USB entry of the IMX556 cameras; see the header.
#include "camera_models/SAL_IMX556_USB_Selects.h"

#include <cstdint>
#include <iterator>

#include "Layers/SAL/B/SAL_IMX556_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "camera_models/SAL_UsbDefinitionRoutes.h"

namespace {

// The models of the list share one definition.
[[nodiscard]] constexpr bool OneDefinition() {
  const uint32_t first = SAL_DefinitionIdForModel(SAL_IMX556_USB_DefinitionRoutes[0].model_id);
  for (const SAL_DefinitionRoute& route : SAL_IMX556_USB_DefinitionRoutes) {
    if (SAL_DefinitionIdForModel(route.model_id) != first) return false;
  }
  return true;
}
static_assert(OneDefinition());

}  // namespace

void SAL_IMX556_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // Every id of the list shares one definition: the first route's.
  const SAL_DefinitionRoute& route = SAL_IMX556_USB_DefinitionRoutes[0];
  (void)SAL_BuildRouteDefinition(ctx, route.model_id, SAL_IMX556_USB_DefinitionRoutes,
                                 std::size(SAL_IMX556_USB_DefinitionRoutes));
  SAL_IMX_MIPI_Common_Fill_Handlers(ctx);
  SAL_IMX556_Install_Handlers(ctx);
}
