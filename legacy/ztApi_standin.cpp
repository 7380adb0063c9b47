// Stand-in extension read (see the header).
#include "legacy/ztApi_standin.h"

#include <atomic>

#include "kvApi/kvapi_entry_standin.h"

namespace {
// Forwards each extension read through one atomic function pointer, which the setter swaps.
std::atomic<ZtGetExtentionFn> g_get_extention{nullptr};
}  // namespace

ZtGetExtentionFn ztSetGetExtentionStandIn(ZtGetExtentionFn function) {
  return g_get_extention.exchange(function);
}

extern "C" int32_t ztGetExtention(ZTDEVICEHANDLE* handle, uint32_t id,
                                  uint32_t* value) {
  // Loaded once, so a swap to null cannot fall between the test and the call.
  ZtGetExtentionFn function = g_get_extention.load();
  if (function == nullptr) return KV_NOT_IMPLEMENTED;
  return function(handle, id, value);
}
