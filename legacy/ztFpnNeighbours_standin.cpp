// Stand-ins for the flash file read and the active mode's FPN geometry (see
// the header).
#include "legacy/ztFpnNeighbours_standin.h"

#include <atomic>

#include "Include/kvFAPI/kvApiCodes.h"

namespace {

int32_t ReadFileFFSStandIn(ZTDEVICEHANDLE*, const char*, char*, uint32_t*) {
  return KV_INVALID_FFS;
}

ZtFpnModeGeometry FpnModeGeometryStandIn(const _CAMERA*) { return ZtFpnModeGeometry{}; }

std::atomic<KvReadFileFFSFn> g_read_file{ReadFileFFSStandIn};
std::atomic<ZtFpnModeGeometryFn> g_geometry{FpnModeGeometryStandIn};

}  // namespace

int32_t kvReadFileFFS(ZTDEVICEHANDLE* handle, const char* file_name, char* buffer,
                      uint32_t* size) {
  return g_read_file.load()(handle, file_name, buffer, size);
}

KvReadFileFFSFn kvSetReadFileFFSSource(KvReadFileFFSFn source) {
  return g_read_file.exchange(source != nullptr ? source : ReadFileFFSStandIn);
}

ZtFpnModeGeometry ztGetActiveModeFpnGeometry(const _CAMERA* camera) {
  return g_geometry.load()(camera);
}

ZtFpnModeGeometryFn ztSetActiveModeFpnGeometrySource(ZtFpnModeGeometryFn source) {
  return g_geometry.exchange(source != nullptr ? source : FpnModeGeometryStandIn);
}
