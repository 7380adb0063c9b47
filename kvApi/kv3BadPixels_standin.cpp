// Stand-in bad-pixel list conversion of the processing chain (see the header).
#include "kvApi/kv3BadPixels_standin.h"

#include <atomic>

namespace {

int32_t StandInConvert(ZTDEVICEHANDLE*) { return 0; }

std::atomic<Kv3ParseBadPixelsNewFormatFn> g_convert{StandInConvert};

}  // namespace

Kv3ParseBadPixelsNewFormatFn kv3API_SetParseBadPixelsNewFormatStandIn(
    Kv3ParseBadPixelsNewFormatFn fn) {
  return g_convert.exchange(fn != nullptr ? fn : StandInConvert);
}

int32_t ParseBadPixelsListAndCreateNewFormat(ZTDEVICEHANDLE* handle) {
  return g_convert.load()(handle);
}
