// Physical block table: the in-memory space ledger of a volume, one record
// per erase block in each of two arrays, rebuilt at every mount. It tells how
// many bytes of a block are free, dirty (reclaimable), used, replaced
// (superseded inside fragments that still live, or held for a pending commit
// record) and reserved, and how many fragment-header slots are used, dead,
// free and reserved. It also keeps the block numbers of the file-information
// and commit reservations, the spare block and the last usable block.
//
// Operations whose comment ends with "Locks." take the context's PBT lock
// themselves; every other one expects its caller to hold it.
#pragma once

#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"

// Source file named by the table's error-log lines.
inline constexpr const char* MFM_INT_PBT_SOURCE = "ffsroot/ffscore/mfm/internal/src/mfm_int_pbt";

struct MFM_PBT_ENTRY {
  uint32_t free_space;           // bytes left for new fragment data, after header room
  uint32_t dirty_space;          // reclaimable bytes: dead data plus whole pages of dead headers
  uint32_t used_space;           // data area written (page-aligned sizes)
  uint32_t replaced_data_space;  // superseded bytes of live fragments, pending commit records
  uint32_t reserved_space;       // data area reserved for a file-information fragment
  uint16_t hdr_count;            // fragment headers written
  uint8_t bad;                   // 1: block retired
  uint8_t partial_dirty;         // 1: some data died without freeing a whole page
  uint8_t write_failed;          // 1: a header or data write into the block failed at run
                                 // time; no room is offered in it until the next mount
};

struct MFM_PBT_NOR_ENTRY {
  uint32_t dirty_data_space;    // dead data (page-aligned sizes)
  uint16_t free_hdr_count;      // header slots the block can still take
  uint16_t dirty_hdr_count;     // headers of dead fragments
  uint16_t reserved_hdr_count;  // slots reserved for a file-information or commit record
};

// Allocation flags of INT_PBT_FindAllocBlocks.
constexpr uint8_t MFM_ALLOC_COMMIT_ELSEWHERE = 0x01;  // the commit record may lie in another block
constexpr uint8_t MFM_ALLOC_DATA = 0x02;              // a data fragment
constexpr uint8_t MFM_ALLOC_FILE_INFO = 0x04;         // a file-information fragment
constexpr uint8_t MFM_ALLOC_FIRST_FIT = 0x08;         // plain first fit, no commit record

// Header slots that the searches ask of a block: a file-information fragment
// (its data area in header units plus its header; 17), any other data
// fragment (a page plus its header; 17), and a commit record (1).
[[nodiscard]] inline uint32_t MFM_PBT_FileInfoNeed(const MFM_Context* context) {
  return MFM_Align(MFM_FILE_INFO_SIZE, context->geometry.page_size) /
             context->geometry.header_size +
         1;
}
[[nodiscard]] inline uint32_t MFM_PBT_DataNeed(const MFM_Context* context) {
  return context->geometry.page_size / context->geometry.header_size + 1u;
}
constexpr uint32_t MFM_PBT_COMMIT_NEED = 1;

// Creates both arrays zeroed and sets the file-information, commit and last
// valid block to none. Does nothing when the context's tables are already
// initialised (state bit 0). 0xFF00 without a context ("MFM_Context is
// NULL"), 0x8911 when an array cannot be allocated (what was made stays for
// INT_PBT_Clear). Locks.
[[nodiscard]] uint32_t INT_PBT_Init(MFM_Context* context);
// Frees both arrays and clears their pointers.
void INT_PBT_Clear(MFM_Context* context);
// last_valid_block = block count - 1; "MFM_BlockCount is zero." and 0xFF02
// for a volume without blocks. Locks.
[[nodiscard]] uint32_t INT_PBT_SetLastValidBlock(MFM_Context* context);
// Retires a block: free, dirty and used space 0, bad 1. Locks.
void INT_PBT_SetBadBlock(MFM_Context* context, uint16_t block);
// Recomputes free_space and free_hdr_count of a block for a caller about to
// add `headers` headers (every caller passes 1). The count of header slots
// in use includes the block header's slot and one slot kept free, which ends
// the header list on flash. A block whose write failed keeps no room.
void INT_PBT_SetFreeSpace(MFM_Context* context, uint16_t block, uint32_t headers);
// Recomputes dirty_space: dead data plus dead headers in whole pages, the
// first dead header not counted.
void INT_PBT_NOR_SetDirtySpace(MFM_Context* context, uint16_t block);
// Counts one more dead header and `size` bytes (page-aligned) of dead data.
void INT_PBT_UpdateDirtySpace(MFM_Context* context, uint32_t size, uint16_t block);
// Accounts a fragment header just found or written; an invalid one (an
// incomplete header) counts as a dead header without data. Locks.
void INT_PBT_AddHeader(MFM_Context* context, uint32_t size, uint16_t block, bool valid);
// Recomputes free and dirty space of every block but the spare and bad ones
// (mount only: refused unless the context is mounting).
void INT_PBT_CalcAllBlocks(MFM_Context* context);
// Places the file-information and commit reservations: both move into one
// block that can take both, searching from the last valid block down;
// otherwise a missing one goes to the highest block with room. Locks.
void INT_PBT_SetResrvdFileInfoCommitBlock(MFM_Context* context);
// Hands out the reserved file-information block and releases its
// reservation; MFM_BlockCount when there is none.
[[nodiscard]] uint16_t INT_PBT_GetReservedFileInfo(MFM_Context* context);
// Hands out the commit block (MFM_BlockCount when none); its reserved slot
// stays for the commit record.
[[nodiscard]] uint16_t INT_PBT_GetCommitBlock(MFM_Context* context);
// Chooses the block for a new fragment (data_block) and, unless flags is
// MFM_ALLOC_FIRST_FIT, the block for its commit record (commit_block),
// reserving the commit slot. 0xFFFF for what was not found. free_bytes (may
// be null) receives the data block's free space. The type is not consulted.
// `least_free` (not for MFM_ALLOC_FIRST_FIT): only a data block that still
// offers that many bytes once the commit slot is reserved is chosen.
void INT_PBT_FindAllocBlocks(MFM_Context* context, uint32_t* free_bytes, uint16_t* data_block,
                             uint16_t* commit_block, uint8_t flags, uint8_t type,
                             uint32_t least_free = 0);
// First block with a free header slot, else last_valid_block + 1.
void INT_PBT_FindHeaderBlock(MFM_Context* context, uint16_t* block);
// After a header or data write into a block failed at run time: the slot
// may be left incomplete (which a mount gives no data area) or erased
// (which ends the block's header list for a mount), so nothing more may be
// placed in the block before the next mount rebuilds the table from what is
// on flash. Its room becomes 0 for good, and the file-information and
// commit reservations held in it move to other blocks. Slots reserved there
// earlier for commit records of fragments already written stay theirs (a
// record without data moves no data area). Locks.
void INT_PBT_SetWriteFailed(MFM_Context* context, uint16_t block);
// Accounts a commit record just written: a floating one (mFRAG_FLOAT in the
// link flags) keeps its header counted as replaced in the data's block, any
// other is a dead header at once. Locks.
void INT_PBT_CommitSpace(MFM_Context* context, uint16_t block, uint8_t link_flags);
