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
