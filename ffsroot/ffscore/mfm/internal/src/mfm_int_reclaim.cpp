// Block reclaim of the flash file manager.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_reclaim.h"

// STAND-IN: block reclaim is not built yet; no reclaim collects links, so a
// truncation has nothing to apply here.
void INT_RECL_Truncate(MFM_Context* /*context*/, MFM_LINK* /*truncate_link*/,
                       uint32_t /*file_id*/) {}
