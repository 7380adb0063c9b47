// The bridge between a legacy camera's bad-pixel list and the defect lists of
// the context's bad-pixel processor (type 23, place kComBadPixelProcessor).
//
// Forward, at the third-generation open: the context's list becomes the
// processor's defect-list text, one "[Mode]" section per binning factor and
// per decimation factor the third-generation state offers, each with the
// mode's first active pixel ("AZC"), its full size ("H", "W") and its points,
// columns and rows. The text is kept in the context (owner block 398344,
// freed with the context) and handed to the processor, which then rebuilds
// all of its lists.
//
// Backward, at the defect-list save: the processor's full-resolution list is
// read item by item through its command pair and becomes the context's list
// again, which the family's SaveBadPixelsList entry then stores in the
// camera.
#pragma once

#include <cstdint>

struct ZTDEVICEHANDLE;
struct _CAMERA;

extern "C" {

// Writes the context's list as the processor's defect-list text and hands it
// to the processor: 0 (also without entries and for the ze family), 15 when
// the text cannot be had, 20 without context, or the processor's or the mode
// mapping's error (the text and the processor then stay as far as they got).
[[nodiscard]] int32_t ParseBadPixelsListAndCreateNewFormat(ZTDEVICEHANDLE* handle);

// Replaces the context's list by the processor's full-resolution list and
// saves it (ztSaveBadPixelsList): the save's answer, 20 without context, 31
// when the list cannot grow, or the processor's error (the context's list is
// then left as it was and nothing is saved).
[[nodiscard]] int32_t ParseNewBadPixelsListAndCreateOldFormat(ZTDEVICEHANDLE* handle);

// The same for the zk family: the origin taken away is the first active
// pixel of the mode the forward text used for binning 1 (mode 0 when the
// state names none).
[[nodiscard]] int32_t zk_ParseNewBadPixelsListAndCreateOldFormat(ZTDEVICEHANDLE* handle, _CAMERA* camera);

}  // extern "C"

// The defect-list text last written for the context (null before the first
// conversion); owned by the context.
const char* bpl_DefectListTextOf(_CAMERA* camera);
