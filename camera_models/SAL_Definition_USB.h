// The definitions of the USB cameras that the USB route fills choose by
// model id: the ZV family (5120 x 2968 and 2048 x 2048 sensors) and the
// AR1820HS and AR2020CS cameras of the ZA family.
//
// The definitions are project data (camera_models/usb_camera_definitions.csv,
// one table with a column per group of models), composed and checked by
// tools/gen_usb_camera_definitions.py and expanded in SAL_Definition_USB.cpp
// into one straight-line fill per definition, SAL_FillCameraDefinition_<n>
// (n = the lowest model id it serves). These cameras have no row in the
// camera device definition table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "Layers/SAL/B/SAL_Context.h"
#include "camera_models/sal_usb_camera_definition_list.gen.h"

// The definition fills.
#define SAL_DECLARE_USB_DEFINITION_FILL(n, column, members) \
  void SAL_FillCameraDefinition_##n(SAL_Context* ctx);
KV_USB_DEFINITIONS(SAL_DECLARE_USB_DEFINITION_FILL)
#undef SAL_DECLARE_USB_DEFINITION_FILL

// A model id that one of these definitions serves.
struct SAL_UsbCameraDefinitionRoute {
  uint32_t model_id;
  uint32_t definition_id;  // the n of the fill
  char column;             // column of the definition table: 'a' to 'g'
  SAL_FillFn fill;
};

// Every served model id, column by column.
inline constexpr SAL_UsbCameraDefinitionRoute SAL_UsbCameraDefinitionRoutes[] = {
#define SAL_USB_CAMERA_DEFINITION_ROUTE(model_id, n, column) \
  {model_id, n, #column[0], &SAL_FillCameraDefinition_##n},
    KV_USB_DEFINITION_ROUTES(SAL_USB_CAMERA_DEFINITION_ROUTE)
#undef SAL_USB_CAMERA_DEFINITION_ROUTE
};
static_assert(std::size(SAL_UsbCameraDefinitionRoutes) == KV_USB_DEFINITION_ROUTE_COUNT);

// The route of a model id among the given columns of the table, or null.
constexpr const SAL_UsbCameraDefinitionRoute* SAL_FindUsbCameraDefinitionRoute(
    uint32_t model_id, std::string_view columns) {
  for (const SAL_UsbCameraDefinitionRoute& route : SAL_UsbCameraDefinitionRoutes) {
    if (route.model_id == model_id && columns.find(route.column) != std::string_view::npos) {
      return &route;
    }
  }
  return nullptr;
}

// The column of the table whose definition serves a model id, or 0.
[[nodiscard]] constexpr char SAL_UsbCameraDefinitionColumn(uint32_t model_id) {
  for (const SAL_UsbCameraDefinitionRoute& route : SAL_UsbCameraDefinitionRoutes) {
    if (route.model_id == model_id) return route.column;
  }
  return 0;
}
