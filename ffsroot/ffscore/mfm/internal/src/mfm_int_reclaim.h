// Block reclaim of the flash file manager: the parts the link table calls
// while a reclaim may be collecting links.
#pragma once

#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"

// Applies a file's truncation to the links a running reclaim has collected
// for that file: every collected link older than the truncate record is cut
// at its new internal size (links starting at or beyond it are freed).
// STAND-IN until block reclaim is built: no reclaim ever runs, so there is
// nothing collected and nothing to cut.
void INT_RECL_Truncate(MFM_Context* context, MFM_LINK* truncate_link, uint32_t file_id);
