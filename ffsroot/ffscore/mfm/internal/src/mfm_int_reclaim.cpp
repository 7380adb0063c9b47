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

// STAND-IN: block reclaim is not built yet; its buffers are not needed.
uint32_t INT_RECL_Init(MFM_Context* /*context*/) { return MFM_OK; }

// STAND-IN: block reclaim is not built yet; INT_RECL_Init allocated nothing.
void INT_RECL_Clear(MFM_Context* /*context*/) {}

// STAND-IN: power-loss recovery is not built yet; a volume that needs it is
// refused as inconsistent.
uint32_t INT_RECL_FinishReclaim(FFS_Instance* /*instance*/, MFM_Context* /*context*/,
                                uint16_t /*finish*/, uint32_t* /*bitmap*/) {
  return MFM_ERR_CONSISTENCY;
}
