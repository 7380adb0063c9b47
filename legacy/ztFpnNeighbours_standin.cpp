// Stand-in for the active mode's FPN geometry (see the header).
#include "legacy/ztFpnNeighbours_standin.h"

#include <atomic>

namespace {

ZtFpnModeGeometry FpnModeGeometryStandIn(const _CAMERA*) { return ZtFpnModeGeometry{}; }

std::atomic<ZtFpnModeGeometryFn> g_geometry{FpnModeGeometryStandIn};

}  // namespace

ZtFpnModeGeometry ztGetActiveModeFpnGeometry(const _CAMERA* camera) {
  return g_geometry.load()(camera);
}

ZtFpnModeGeometryFn ztSetActiveModeFpnGeometrySource(ZtFpnModeGeometryFn source) {
  return g_geometry.exchange(source != nullptr ? source : FpnModeGeometryStandIn);
}
