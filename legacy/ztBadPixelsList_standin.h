// Stand-in for the bad-pixel list parser of the legacy family drivers,
// which is not part of this library yet: `ztParseBadPixelsList` answers
// KV_NOT_IMPLEMENTED (26) and leaves the record as it is, so a camera whose
// flash holds "bad_pixel_list.txt" gets KV_INVALID_BPL from the profile
// apply; `ztReleaseBadPixelsList` frees nothing (the stand-in parser keeps
// nothing) and clears the record. Both can be replaced for tests.
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;

// A camera's bad-pixel list: the lists the parser keeps (its own layout)
// and the total of pixels that the list corrects.
struct ZtBadPixelsList {
  uint32_t total_corrected;
  uint8_t lists[548];
};
static_assert(sizeof(ZtBadPixelsList) == 552);

typedef int32_t (*ZtParseBadPixelsListFn)(ZTDEVICEHANDLE* handle, const char* text,
                                          ZtBadPixelsList* list, uint32_t color);
typedef void (*ZtReleaseBadPixelsListFn)(ZTDEVICEHANDLE* handle, ZtBadPixelsList* list);

// Replace the parser or the release (null restores the stand-in) and answer
// the previous one.
ZtParseBadPixelsListFn ztSetParseBadPixelsListStandIn(ZtParseBadPixelsListFn fn);
ZtReleaseBadPixelsListFn ztSetReleaseBadPixelsListStandIn(ZtReleaseBadPixelsListFn fn);

extern "C" {

// Parses the list text into `list` (color: the camera's colour flag): 0, 30
// for a line the list grammar does not allow, 20 without a camera context.
int32_t ztParseBadPixelsList(ZTDEVICEHANDLE* handle, const char* text, ZtBadPixelsList* list,
                             uint32_t color);
// Frees what `list` holds.
void ztReleaseBadPixelsList(ZTDEVICEHANDLE* handle, ZtBadPixelsList* list);

}  // extern "C"
