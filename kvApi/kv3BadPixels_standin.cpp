// Stand-in bad-pixel list conversion of the processing chain (see the header).
#include "kvApi/kv3BadPixels_standin.h"

#include <atomic>

#include "Include/kvFAPI/kvApiCodes.h"

namespace {

// Routes the two bad-pixel list conversions through replaceable function pointers, one per
// direction. Each setter swaps its pointer atomically and returns the previous one, so a caller
// can put it back later. A null selects the default, which keeps the pointer callable without a
// check when an entry point loads it and passes on its answer.
int32_t StandInConvert(ZTDEVICEHANDLE*) { return 0; }

std::atomic<Kv3ParseBadPixelsNewFormatFn> g_convert{StandInConvert};

int32_t StandInConvertBack(ZTDEVICEHANDLE*) { return KV_NOT_IMPLEMENTED; }

std::atomic<Kv3ParseBadPixelsOldFormatFn> g_convert_back{StandInConvertBack};

}  // namespace

Kv3ParseBadPixelsNewFormatFn kv3API_SetParseBadPixelsNewFormatStandIn(
    Kv3ParseBadPixelsNewFormatFn fn) {
  return g_convert.exchange(fn != nullptr ? fn : StandInConvert);
}

int32_t ParseBadPixelsListAndCreateNewFormat(ZTDEVICEHANDLE* handle) {
  return g_convert.load()(handle);
}

Kv3ParseBadPixelsOldFormatFn kv3API_SetParseBadPixelsOldFormatStandIn(
    Kv3ParseBadPixelsOldFormatFn fn) {
  return g_convert_back.exchange(fn != nullptr ? fn : StandInConvertBack);
}

int32_t ParseNewBadPixelsListAndCreateOldFormat(ZTDEVICEHANDLE* handle) {
  return g_convert_back.load()(handle);
}
