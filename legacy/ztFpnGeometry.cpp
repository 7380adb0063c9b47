// The active sensor mode's FPN geometry (see the header).
#include "legacy/ztFpnGeometry.h"

#include <atomic>

#include "legacy/w5api.h"
#include "legacy/ztProfile.h"
#include "legacy/ztSalBridge.h"

namespace {

// Atomic, so a source can be swapped while another thread asks for a geometry; the setter turns
// null into the context reader, so the pointer loaded here can be called without a test.
std::atomic<ZtFpnModeGeometryFn> g_geometry{ztContextFpnGeometry};

}  // namespace

ZtFpnModeGeometry ztContextFpnGeometry(const _CAMERA* camera) {
  if (camera == nullptr || camera->model_family != kZtFamilyZk) return ZtFpnModeGeometry{};
  const DeviceSalState* state = ztSalStateOf(const_cast<_CAMERA*>(camera));
  const DeviceSalRegion& first = state->regions[0];
  // The sensor window is x, width, y, height.
  const uint32_t* window = state->current.sensor_window;
  // Start and extent come from different records: a window starting at (16, 8) and a region 0 of
  // 2048 by 1088 give {16, 2048, 8, 1088}, whatever the window's own size.
  return ZtFpnModeGeometry{window[0], first.width, window[2], first.height};
}

ZtFpnModeGeometry ztGetActiveModeFpnGeometry(const _CAMERA* camera) {
  return g_geometry.load()(camera);
}

ZtFpnModeGeometryFn ztSetActiveModeFpnGeometrySource(ZtFpnModeGeometryFn source) {
  return g_geometry.exchange(source != nullptr ? source : ztContextFpnGeometry);
}
