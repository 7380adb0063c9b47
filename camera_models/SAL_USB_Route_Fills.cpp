// The route fills of the ZV, AR1820HS and AR2020CS USB cameras and the
// select of the USB IMX174 camera.
#include "camera_models/SAL_USB_Route_Fills.h"

#include <string_view>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_AR1820HS.h"
#include "Layers/SAL/B/SAL_AR2020CS.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX174_Handlers.h"
#include "Layers/SAL/B/SAL_MIPI_CX3.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "Layers/SAL/B/SAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_USB_ZV150_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Table.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_Definition_USB.h"
#include "camera_models/SAL_UsbDefinitionRoutes.h"

namespace {

// Columns of the USB definition table that each route fill chooses from.
constexpr std::string_view kZvColumns = "abcd";
constexpr std::string_view kZv150GpColumns = "a";  // the 5120 x 2968 cameras
constexpr std::string_view kAR1820HSColumns = "e";
constexpr std::string_view kAR2020CSColumns = "fg";

// The AR1820HS definition, applied whatever the model id.
constexpr uint32_t kAR1820HSDefinitionModel = 257;
static_assert(kAR1820HSColumns.find(SAL_UsbCameraDefinitionColumn(kAR1820HSDefinitionModel)) !=
              std::string_view::npos);
static_assert(kAR2020CSColumns.find(SAL_UsbCameraDefinitionColumn(
                  SAL_AR2020CS_MODEL_WITHOUT_DUAL_ADC)) != std::string_view::npos);

// The model id that the USB enumeration recorded in the device attributes
// of the context's device-access context; 0 (no model) without one.
[[nodiscard]] uint32_t RecordedModelId(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr ? ctx->DAL_context->attributes.model_id : 0;
}

// The default handlers, then the definition of the model id among the
// given columns, if it has one there. Answers the route taken, or null.
const SAL_UsbCameraDefinitionRoute* DefaultsAndDefinition(SAL_Context* ctx, uint32_t model_id,
                                                          std::string_view columns) {
  const SAL_UsbCameraDefinitionRoute* route = SAL_FindUsbCameraDefinitionRoute(model_id, columns);
  const SAL_DefinitionRoute chosen{model_id, route != nullptr ? route->fill : nullptr};
  // Whether a definition was filled is whether a route was found, which is answered.
  (void)SAL_BuildRouteDefinition(ctx, model_id, &chosen, 1);
  return route;
}

}  // namespace

void SAL_USB_ZV_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  const SAL_UsbCameraDefinitionRoute* route =
      DefaultsAndDefinition(ctx, RecordedModelId(ctx), kZvColumns);
  SAL_USB_Fill_Handlers(ctx);
  SAL_USB_ZV_Own_Fill_Handlers(ctx);
  if (route == nullptr) return;
  if (kZv150GpColumns.find(route->column) != std::string_view::npos) {
    SAL_USB_ZV150_GP_Fill_Handlers(ctx);
  } else {
    SAL_USB_ZV_GPE_Fill_Handlers(ctx);
  }
}

void SAL_AR1820HS_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  DefaultsAndDefinition(ctx, kAR1820HSDefinitionModel, kAR1820HSColumns);
  SAL_USB_Fill_Handlers(ctx);
  SAL_AR1820HS_Own_Fill_Handlers(ctx);
}

void SAL_AR2020CS_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  const uint32_t model_id = RecordedModelId(ctx);
  DefaultsAndDefinition(ctx, model_id, kAR2020CSColumns);
  SAL_USB_Fill_Handlers(ctx);
  SAL_MIPI_CX3_Fill_Handlers(ctx);
  SAL_AR2020CS_Own_Fill_Handlers(ctx);
  if (model_id == SAL_AR2020CS_MODEL_WITHOUT_DUAL_ADC) {
    ctx->definition.DualADCMode.available = 0;
    ctx->definition.DualADCGainRatio.available = 0;
  } else {
    SAL_AR2020CS_DualADC_Fill_Handlers(ctx);
  }
  SAL_AR2020CS_Last_Fill_Handlers(ctx);
}

void SAL_IMX174_USB_Fill_Handlers(SAL_Context* ctx) {
  SAL_BuildModelSelect(ctx, {.definition_fill = SAL_IMX174_USB_DefinitionRoutes[0].definition_fill,
                             .common_fill = &SAL_Common_Fill_Handlers,
                             .select = &SAL_IMX174_USB_Fill_Handlers,
                             .interface_fill = &SAL_PCIe_Common_Fill_Handlers,
                             .sensor_fill = &SAL_IMX174_Fill_Handlers,
                             .overrides = &SAL_USB_Fill_Handlers});
}
