// Block reclaim of the flash file manager: the parts the data system and
// the link table call.
#pragma once

#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "zt40/src/mfm_low_zt40.h"

// Selection modes of INT_RECL_SelectBlock: room for data (the most dirty
// space), an explicit reclaim (dirty and replaced space), room for a header
// (dirty space and dead headers).
constexpr uint8_t MFM_RECL_SELECT_DATA = 0;
constexpr uint8_t MFM_RECL_SELECT_ANY = 1;
constexpr uint8_t MFM_RECL_SELECT_HEADER = 2;

// Chooses the block a reclaim should empty. 0 with the victim; 0xEF00 when
// no block is worth reclaiming.
// STAND-IN until block reclaim is built: every volume is taken as having
// nothing to reclaim (0xEF00), so allocation on a full volume answers
// volume full (0xBA02).
uint32_t INT_RECL_SelectBlock(MFM_Context* context, uint16_t* victim, uint8_t mode);
// Copies what is live in `victim` into the spare block, re-points the
// tables at the copies and makes the victim the new spare.
// STAND-IN until block reclaim is built: never reached (no block is ever
// selected); answers 0xEF00 and changes nothing.
uint32_t INT_RECL_ReclaimBlock(FFS_Instance* instance, MFM_Context* context, uint16_t victim,
                               uint8_t pass);

// Applies a file's truncation to the links a running reclaim has collected
// for that file: every collected link older than the truncate record is cut
// at its new internal size (links starting at or beyond it are freed).
// STAND-IN until block reclaim is built: no reclaim ever runs, so there is
// nothing collected and nothing to cut.
void INT_RECL_Truncate(MFM_Context* context, MFM_LINK* truncate_link, uint32_t file_id);

// Allocates the reclaim buffers (header bitmap, file-id array, page buffer).
// STAND-IN until block reclaim is built: allocates nothing and answers 0.
uint32_t INT_RECL_Init(MFM_Context* context);
// Frees the reclaim buffers.
// STAND-IN until block reclaim is built: there is nothing to free.
void INT_RECL_Clear(MFM_Context* context);
// Finishes a reclaim cut short by a power loss (`finish`: the block whose
// copy was complete, or MFM_NO_BLOCK).
// STAND-IN until block reclaim is built: answers 0xFF02, so a volume that
// needs recovery does not mount yet.
uint32_t INT_RECL_FinishReclaim(FFS_Instance* instance, MFM_Context* context, uint16_t finish,
                                uint32_t* bitmap);
