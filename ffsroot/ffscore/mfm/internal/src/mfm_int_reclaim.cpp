// Block reclaim of the flash file manager.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_reclaim.h"

// STAND-IN: block reclaim is not built yet; no block is offered.
uint32_t INT_RECL_SelectBlock(MFM_Context* /*context*/, uint16_t* victim, uint8_t /*mode*/) {
  if (victim != nullptr) *victim = MFM_NO_BLOCK;
  return MFM_ERR_NO_RECLAIM;
}

// STAND-IN: block reclaim is not built yet; nothing is copied or erased.
uint32_t INT_RECL_ReclaimBlock(FFS_Instance* /*instance*/, MFM_Context* /*context*/,
                               uint16_t /*victim*/, uint8_t /*pass*/) {
  return MFM_ERR_NO_RECLAIM;
}

// STAND-IN: block reclaim is not built yet; no reclaim collects links, so a
// truncation has nothing to apply here.
void INT_RECL_Truncate(MFM_Context* /*context*/, MFM_LINK* /*truncate_link*/,
                       uint32_t /*file_id*/) {}
