// The definitions of the USB-attached camera models, as route lists for the
// USB entries of their sensor files.
//
// A USB camera has no row in the camera device definition table: the USB
// enumeration builds its device attributes in code and calls the sensor
// file's USB entry, which chooses the model's definition by the device model
// id. Each list below holds the model ids that one entry serves, in the order
// the entry tests them, each with the definition fill that serves it; an
// entry hands its list to SAL_BuildRouteDefinition (the MIPI-bridge entries
// of the IMX675, IMX568 and IMX556) or runs the listed fill from the model's
// select (the IMX174, IMX811 and IMX927 entries).
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_ModelDefinitions.h"

namespace sal_detail {
constexpr SAL_DefinitionRoute UsbRoute(uint32_t model_id) {
  return SAL_DefinitionRoute{model_id, SAL_DefinitionFillForModel(model_id)};
}
}  // namespace sal_detail

// SAL_IMX675_Fill_Handlers: the mono model 1579 and the colour model 1580.
inline constexpr SAL_DefinitionRoute SAL_IMX675_USB_DefinitionRoutes[] = {
    sal_detail::UsbRoute(1579), sal_detail::UsbRoute(1580)};
// SAL_IMX568_Fill_Handlers, in its order: the mono models 1590 and 1984,
// then the colour model 1589.
inline constexpr SAL_DefinitionRoute SAL_IMX568_USB_DefinitionRoutes[] = {
    sal_detail::UsbRoute(1590), sal_detail::UsbRoute(1984), sal_detail::UsbRoute(1589)};
// SAL_IMX556_Fill_Handlers runs the definition of 1591 whatever the id; the
// USB enumeration routes 1591, 1659 and 1859 to it.
inline constexpr SAL_DefinitionRoute SAL_IMX556_USB_DefinitionRoutes[] = {
    sal_detail::UsbRoute(1591), sal_detail::UsbRoute(1659), sal_detail::UsbRoute(1859)};
// SAL_IMX174_USB_Fill_Handlers: the USB IMX174 model 1982.
inline constexpr SAL_DefinitionRoute SAL_IMX174_USB_DefinitionRoutes[] = {
    sal_detail::UsbRoute(1982)};
// SAL_IMX811_USB_Fill_Handlers: the colour model 2048 and the mono model 2049.
inline constexpr SAL_DefinitionRoute SAL_IMX811_USB_DefinitionRoutes[] = {
    sal_detail::UsbRoute(2048), sal_detail::UsbRoute(2049)};
// SAL_IMX927_USB_Fill_Handlers: the mono model 2040 and the colour model 2041.
inline constexpr SAL_DefinitionRoute SAL_IMX927_USB_DefinitionRoutes[] = {
    sal_detail::UsbRoute(2040), sal_detail::UsbRoute(2041)};

// A definition built here serves every id of every list.
namespace sal_detail {
template <size_t N>
[[nodiscard]] constexpr bool EveryRouteHasAFill(const SAL_DefinitionRoute (&routes)[N]) {
  for (const SAL_DefinitionRoute& route : routes) {
    if (SAL_DefinitionIdForModel(route.model_id) == 0) return false;
  }
  return true;
}
static_assert(EveryRouteHasAFill(SAL_IMX675_USB_DefinitionRoutes));
static_assert(EveryRouteHasAFill(SAL_IMX568_USB_DefinitionRoutes));
static_assert(EveryRouteHasAFill(SAL_IMX556_USB_DefinitionRoutes));
static_assert(EveryRouteHasAFill(SAL_IMX174_USB_DefinitionRoutes));
static_assert(EveryRouteHasAFill(SAL_IMX811_USB_DefinitionRoutes));
static_assert(EveryRouteHasAFill(SAL_IMX927_USB_DefinitionRoutes));
}  // namespace sal_detail
