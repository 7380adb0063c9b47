// Stand-in for the bad-pixel list parser (see the header).
#include "legacy/ztBadPixelsList_standin.h"

#include <atomic>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"

namespace {

// Routes parse and release calls through two atomic function pointers, which start at the default
// functions here and can be exchanged at run time.
int32_t ParseStandIn(ZTDEVICEHANDLE*, const char*, ZtBadPixelsList*, uint32_t) {
  return KV_NOT_IMPLEMENTED;
}

void ReleaseStandIn(ZTDEVICEHANDLE*, ZtBadPixelsList* list) {
  if (list != nullptr) std::memset(list, 0, sizeof(*list));
}

std::atomic<ZtParseBadPixelsListFn> g_parse{ParseStandIn};
std::atomic<ZtReleaseBadPixelsListFn> g_release{ReleaseStandIn};

}  // namespace

ZtParseBadPixelsListFn ztSetParseBadPixelsListStandIn(ZtParseBadPixelsListFn fn) {
  // Null becomes the default function before the exchange, so the pointer is never null and
  // ztParseBadPixelsList calls it unchecked. The release setter follows the same rule.
  return g_parse.exchange(fn != nullptr ? fn : ParseStandIn);
}

ZtReleaseBadPixelsListFn ztSetReleaseBadPixelsListStandIn(ZtReleaseBadPixelsListFn fn) {
  return g_release.exchange(fn != nullptr ? fn : ReleaseStandIn);
}

extern "C" {

int32_t ztParseBadPixelsList(ZTDEVICEHANDLE* handle, const char* text, ZtBadPixelsList* list,
                             uint32_t color) {
  return g_parse.load()(handle, text, list, color);
}

void ztReleaseBadPixelsList(ZTDEVICEHANDLE* handle, ZtBadPixelsList* list) {
  g_release.load()(handle, list);
}

}  // extern "C"
