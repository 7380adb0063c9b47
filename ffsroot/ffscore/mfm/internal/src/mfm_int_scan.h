// Header cursor of the flash file manager: walks the fragment headers of
// the volume's blocks, one header per call, for the mount scan and for the
// reclaim of one block.
#pragma once

#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_system.h"
#include "zt40/src/mfm_low_zt40.h"

// Source file named by the header cursor's error-log lines.
inline constexpr const char* MFM_INT_SCAN_SOURCE = "ffsroot/ffscore/mfm/internal/src/mfm_int_scan";

// No further header: the scan has passed the last valid block.
constexpr uint32_t MFM_ERR_END_OF_SCAN = 0xEF07;
// The header slot was being written when power was lost: a dead header
// without a data area.
constexpr uint32_t MFM_ERR_INCOMPLETE_HEADER = 0x891F;

// Cursor owned by the caller of INT_ReadHdr.
struct MFM_ScanCursor {
  uint64_t header_address;       // the header just read
  uint64_t data_end;             // lowest data address used so far in the block
  uint64_t next_header_address;  // where the next call reads
  uint64_t next_data_end;        // data end carried to the next call
  uint8_t start_of_block;        // 1: begin at the first header slot of `block`
  uint8_t include_spare;         // 1: do not skip the spare block
};

// Reads the next fragment header into `descriptor` (file id, edit number,
// type with its state bits clear, size, offset; data_addr and block of the
// record). A header whose type byte has one state bit left is completed on
// flash first. A block's header list ends at an erased slot, at the end of
// the block or where the slots would reach the data area; the scan then
// goes on with the next block. 0: a complete header whose data lies at
// cursor->data_end; 0x891F: an incomplete header (size 0, the data end
// unchanged); 0xEF07: past the last valid block; 0xEF05 for a record whose
// data area would leave its block or overlap the header list; a device
// error. 0xFF00 without a context ("MFM_Context is NULL").
[[nodiscard]] uint32_t INT_ReadHdr(FFS_Instance* instance, MFM_Context* context, MFM_FragDesc* descriptor,
                     uint16_t* block, MFM_ScanCursor* cursor);
