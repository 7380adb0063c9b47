// Stand-in for the conversion of a legacy camera's bad-pixel list into the
// defect list of the processing chain's bad-pixel processor, which the open
// runs when the new processing chain is on. The processor's list format is
// not part of this library yet: the stand-in converts nothing and answers 0
// (the open ignores the answer anyway). Replaceable for tests.
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;

typedef int32_t (*Kv3ParseBadPixelsNewFormatFn)(ZTDEVICEHANDLE* handle);

// Replaces the conversion (null restores the stand-in); answers the previous.
Kv3ParseBadPixelsNewFormatFn kv3API_SetParseBadPixelsNewFormatStandIn(
    Kv3ParseBadPixelsNewFormatFn fn);

int32_t ParseBadPixelsListAndCreateNewFormat(ZTDEVICEHANDLE* handle);

// Stand-in for the conversion of the processing chain's defect list back
// into a legacy camera's bad-pixel list and its save, which the image
// correction's defect-list save runs on the families without a flash defect
// file. Not part of this library yet: answers KV_NOT_IMPLEMENTED (26).
// Replaceable for tests (null restores the stand-in; answers the previous).
typedef int32_t (*Kv3ParseBadPixelsOldFormatFn)(ZTDEVICEHANDLE* handle);
Kv3ParseBadPixelsOldFormatFn kv3API_SetParseBadPixelsOldFormatStandIn(
    Kv3ParseBadPixelsOldFormatFn fn);

int32_t ParseNewBadPixelsListAndCreateOldFormat(ZTDEVICEHANDLE* handle);
