// The USB IMX927 selects and their entry; see the header.
#include "camera_models/SAL_IMX927_USB_Selects.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_UsbDefinitionRoutes.h"
#include "platform/kv_log.h"

namespace {

constexpr uint32_t kMonoModel = 2040;
constexpr uint32_t kColourModel = 2041;

// The index of a model id in the route list (whose every entry has a fill).
[[nodiscard]] constexpr size_t RouteOf(uint32_t model_id) {
  size_t i = 0;
  while (i < std::size(SAL_IMX927_USB_DefinitionRoutes) &&
         SAL_IMX927_USB_DefinitionRoutes[i].model_id != model_id) {
    ++i;
  }
  return i;
}
static_assert(RouteOf(kMonoModel) < std::size(SAL_IMX927_USB_DefinitionRoutes) &&
              RouteOf(kColourModel) < std::size(SAL_IMX927_USB_DefinitionRoutes));

SAL_FillFn DefinitionOf(uint32_t model_id) {
  return SAL_IMX927_USB_DefinitionRoutes[RouteOf(model_id)].definition_fill;
}

// What the USB models add after the sensor fill.
void UsbTail(SAL_Context* ctx) {
  SAL_USB_Fill_Handlers(ctx);
  SAL_arch_ZW_Fill_Handlers(ctx);
}

void RunSelect(SAL_Context* ctx, uint32_t model_id, SAL_FillFn self) {
  SAL_BuildModelSelect(ctx, {.definition_fill = DefinitionOf(model_id),
                             .common_fill = &SAL_Common_Fill_Handlers,
                             .select = self,
                             .interface_fill = &SAL_PCIe_Common_Fill_Handlers,
                             .sensor_fill = &SAL_IMX927_Fill_Handlers,
                             .overrides = &UsbTail});
}

}  // namespace

void SAL_IMX927_2040_FillSalHandlers(SAL_Context* ctx) {
  RunSelect(ctx, kMonoModel, &SAL_IMX927_2040_FillSalHandlers);
}

void SAL_IMX927_2041_FillSalHandlers(SAL_Context* ctx) {
  RunSelect(ctx, kColourModel, &SAL_IMX927_2041_FillSalHandlers);
}

void SAL_IMX927_USB_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  const uint32_t model_id =
      ctx->DAL_context != nullptr ? ctx->DAL_context->attributes.model_id : 0;
  if (model_id == kMonoModel) {
    SAL_IMX927_2040_FillSalHandlers(ctx);
  } else if (model_id == kColourModel) {
    SAL_IMX927_2041_FillSalHandlers(ctx);
  } else {
    // A table of null slots would fail every operation: the defaults answer.
    SAL_Default_Fill_Handlers(ctx);
    KV_LOG(KV_DL_FATAL, "SAL_IMX927_USB_Fill_Handlers Error: Invalid Device Model Name\n");
  }
}
