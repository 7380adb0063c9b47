// Stand-in camera set-up of the third-generation open (see the header).
#include "kvApi/kv3Setup_standin.h"

#include <atomic>

#include "kvApi/kvapi_entry_standin.h"

namespace {

int32_t StandInSetUp(ZTDEVICEHANDLE*, kv3API_State*, int32_t) {
  return KV_NOT_IMPLEMENTED;
}

// Atomic, so an open that runs while the function is being replaced calls either the old or the
// new one. It never holds null, since the setter puts StandInSetUp in its place.
std::atomic<Kv3SetUpCameraFn> g_set_up{StandInSetUp};

}  // namespace

Kv3SetUpCameraFn kv3API_SetSetUpCameraStandIn(Kv3SetUpCameraFn fn) {
  return g_set_up.exchange(fn != nullptr ? fn : StandInSetUp);
}

int32_t kv3API_SetUpCamera(ZTDEVICEHANDLE* handle, kv3API_State* state,
                           int32_t hardware_result) {
  return g_set_up.load()(handle, state, hardware_result);
}
