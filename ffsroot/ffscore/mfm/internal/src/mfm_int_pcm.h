// System-file link map: system files (ids 0 .. 999) have no name and are
// found by id. The map holds each one's data link table entry and one lock
// bit per id; each of the two structures has its own mutex.
#pragma once

#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"

// Source file named by the map's error-log lines.
inline constexpr const char* MFM_INT_PCM_SOURCE = "ffsroot/ffscore/mfm/internal/src/mfm_int_pcm";

// Creates the two mutexes that do not exist yet (held by the caller while
// the map is set up), then, unless the context's tables are already
// initialised, empties the link table and allocates the cleared bitmap.
// Both mutexes are released on every return after they exist. 0xFF00
// without a context, 0xF014 when a mutex cannot be created, 0x8911 when the
// bitmap cannot be allocated.
[[nodiscard]] uint32_t PCM_Init(MFM_Context* context);
// Frees the bitmap and destroys the link-table mutex, then the bitmap mutex.
void PCM_Clear(MFM_Context* context);

// Store and fetch the entry of system file `id`. An id of 1000 or more has
// no entry: nothing is stored and none is fetched.
void PCM_SetLink(MFM_Context* context, uint32_t id, MFM_DLT_ENTRY* entry);
void PCM_GetLink(MFM_Context* context, uint32_t id, MFM_DLT_ENTRY** entry);

// True when the id was free and is now locked; false when it was already
// locked, for an id of 1000 or more, without a context or without a bitmap.
[[nodiscard]] bool PCM_Lock(MFM_Context* context, uint32_t id);
// Frees the id's lock bit. Without a bitmap: "context check failed." and
// nothing changes.
void PCM_Unlock(MFM_Context* context, uint32_t id);
