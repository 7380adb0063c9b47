// Data link table: the in-memory map from every file of a volume to the
// fragments that hold its bytes, rebuilt at mount from the fragment headers
// and kept current by every write, truncate, delete and reclaim. One entry
// per file (its chain of links in file order, its truncate list, its size,
// next edit number and stale-byte count), the volume's commit links (for
// fragments whose commit record lies in another block) and the power-loss
// work-in-progress list.
//
// The DLT lock guards the pages, every chain and list and the next file id.
// Operations that change space figures take the PBT lock inside it, never
// the other way round. Operations that take the DLT lock themselves say so;
// the others run inside a caller that holds it.
#pragma once

#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt_types.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_system.h"

// Source file named by the table's error-log lines.
inline constexpr const char* MFM_INT_DLT_SOURCE = "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt";

// The dlt_id that names no entry; the table never hands it out.
constexpr uint16_t MFM_DLT_NO_ID = 0xFFFF;
// Statuses of the table besides the engine's: the page of an id does not exist.
constexpr uint32_t MFM_DLT_NO_PAGE = 2;

// The head_link of an entry claimed for a file being created or deleted
// that has no link yet. It is a marker, not a link: nothing dereferences or
// frees it. Use MFM_DLT_FirstLink to walk a chain.
inline MFM_LINK* MFM_DLT_CLAIMED() {
  return reinterpret_cast<MFM_LINK*>(static_cast<uintptr_t>(0xFFFFFFFFu));
}
inline bool MFM_DLT_IsClaimed(const MFM_LINK* link) { return link == MFM_DLT_CLAIMED(); }
// The first link of the entry's chain; none for an empty or claimed entry.
inline MFM_LINK* MFM_DLT_FirstLink(const MFM_DLT_ENTRY* entry) {
  return MFM_DLT_IsClaimed(entry->head_link) ? nullptr : entry->head_link;
}
// An entry is free when it has neither a chain (nor the claimed marker) nor
// a truncate list.
inline bool MFM_DLT_EntryIsFree(const MFM_DLT_ENTRY* entry) {
  return entry->head_link == nullptr && entry->trunc_link == nullptr;
}
// Truncate and reset links form the truncate list; all other kinds the chain.
constexpr bool MFM_DLT_IsTruncKind(uint8_t flags) {
  return MFM_FragKindOf(flags) == mFRAG_TRUNCATE || MFM_FragKindOf(flags) == mFRAG_RESET;
}

// A zeroed link from the port's heap (none when memory runs out), and its
// release. Every link of the table is made and freed through these.
MFM_LINK* INT_DLT_NewLink();
void INT_DLT_FreeLink(MFM_LINK* link);

// ---- entries and ids ----

// Unless the context's tables are already initialised: under the DLT lock
// empties the table (the first page zeroed, both lists empty) and sets the
// next file id to 1001. 0xFF00 without a context.
uint32_t INT_DLT_Init(MFM_Context* context);
// Frees every link of every chain and truncate list, every extra page, the
// commit links and the work-in-progress records; zeroes the first page and
// clears the state bits of the header scan and the chain builds. No lock.
void INT_DLT_Clear(MFM_Context* context);
// The entry of a dlt_id: 0, or MFM_DLT_NO_PAGE when its page does not exist
// (also for MFM_DLT_NO_ID). 0xFF00 without a context. No lock.
uint32_t INT_DLT_FindDLTId(MFM_Context* context, uint16_t dlt_id, MFM_DLT_ENTRY** entry);
// The first used entry (in index order) of a file id; MFM_DLT_NO_ID and no
// entry when there is none. Returns the dlt_id.
uint16_t INT_DLT_FindFileId(MFM_Context* context, uint32_t file_id, uint16_t* dlt_id,
                            MFM_DLT_ENTRY** entry);
// The first free entry in index order; a zeroed page is appended when every
// page is full. The entry's fields keep what they held. 0x8911 when memory
// runs out, and when every id below MFM_DLT_NO_ID is in use.
uint32_t INT_DLT_FindUnusedDLTId(MFM_Context* context, uint16_t* dlt_id, MFM_DLT_ENTRY** entry);
// Gives back an entry claimed for a create that failed: file_id set, no
// head link. Takes the DLT lock.
void INT_DLT_UndoNewEntry(MFM_Context* context, uint32_t file_id, MFM_DLT_ENTRY* entry);

// ---- links ----

// Fills the link from a header (data and fragment address, sizes, offset,
// edit, slot, type byte) and attaches it to its file's entry, claiming a
// free entry for a file that has none. Takes the DLT lock. On failure the
// link stays the caller's.
uint32_t INT_DLT_AppendLink(MFM_Context* context, MFM_LINK* link, const MFM_FragDesc* header,
                            uint32_t data_addr, uint16_t hdr_index);
// The mount scan's entry point for each header found: applies the mount
// rules (a delete record ends the file; later records of a deleted user file
// are dead; a system file's reset voids its older records), then appends the
// record through a new link or drops it, counting it dead. Takes the DLT
// lock, and the PBT lock around each change of space figures.
uint32_t INT_DLT_AddLink(MFM_Context* context, const MFM_FragDesc* header, uint32_t data_addr,
                         uint16_t hdr_index);
// Removes one link. `unlink_slot` (the previous link's next or the entry's
// head_link), when given, receives the link's next. A data or information
// link whose fragment has another link lives on as that one; otherwise the
// fragment is counted dead in its block, after taking back `block`'s
// replaced space when `release_replaced` is set and removing a validated
// floating commit link. Stale data bytes go to the entry's ibc unless a
// reclaim runs (`reclaim_block` other than MFM_NO_BLOCK). The link is freed
// on every path past the address check. Takes the PBT lock.
uint32_t INT_DLT_DeleteLink(MFM_Context* context, MFM_LINK* link, MFM_LINK** unlink_slot,
                            MFM_DLT_ENTRY* entry, uint16_t block, bool release_replaced,
                            uint16_t reclaim_block);
// Counts a truncate or reset record's header dead and frees its link (the
// caller has taken it out of its list). Takes the PBT lock.
uint32_t INT_DLT_DeleteTruncateLink(MFM_Context* context, MFM_LINK* link);
// Drops the first record of the entry's truncate list when it is no longer
// needed.
void INT_DLT_DropStaleTruncLink(MFM_Context* context, MFM_DLT_ENTRY* entry);
// Removes every chain link of one edit (a failed write), counting each dead
// and its bytes as stale. Takes the DLT lock, then the PBT lock.
void INT_DLT_RemoveEdit(MFM_Context* context, uint32_t edit_num, MFM_DLT_ENTRY* entry);
// How many of `length` bytes written at internal `offset` may go into one
// fragment: all of them for an append, else up to the end of the fragment
// extent the write starts in. On a failed check the answer is 0xFF02 after
// "start_of_next_frag check failed.". Since 0xFF02 is also a byte count, the
// outcome is told apart by `status` (when given): 0, or the failure. Takes
// the DLT lock.
uint32_t INT_DLT_CalcMaxWriteSize(MFM_Context* context, uint32_t length, uint32_t offset,
                                  MFM_DLT_ENTRY* entry, uint32_t* status = nullptr);

// ---- commit links ----

// Inserts in (id, edit_num) order, before the first element that is not
// smaller. Takes the DLT lock.
uint32_t INT_DLT_AddCommitLink(MFM_Context* context, MFM_COMMIT_LINK* commit_link);
// Marks the commit link of (file_id, edit_num) validated ("curr_ptr is NULL"
// when there is none).
void INT_DLT_ValidateFloatingCommitLink(MFM_Context* context, uint32_t file_id, uint32_t edit_num);
// Removes the commit link of (file_id, edit_num) when its fragment dies:
// the data block's replaced space gives back the header, the commit record
// counts dead. Runs inside a caller holding the DLT and PBT locks. 0, 0xFF02
// after a failed check, 0xEF02 when there is no such link.
uint32_t INT_DLT_RemoveCommitLink(MFM_Context* context, uint32_t file_id, uint32_t edit_num);
// After reclaim copied `old_block` into the spare block: commit links of the
// old block name the spare instead, and each validated one whose data now
// lies in the spare charges its pending commit record there again. Takes the
// DLT lock.
void INT_DLT_CommitLinks_MoveBlock(MFM_Context* context, uint16_t old_block);

// ---- power-loss work in progress ----

// Inserts in (file_id, edit_num) order, before the first element that is
// not smaller. Takes the DLT lock.
uint32_t INT_DLT_PlrWipList_Insert(MFM_Context* context, MFM_PLR_WIP* record);
// Tells reclaim how to treat a fragment of an uncommitted edit it meets:
// 1 = go on as usual, 0 = drop the fragment. Takes the DLT lock.
uint32_t INT_DLT_PlrWipList_ReclFrag(MFM_Context* context, uint32_t file_id, uint32_t edit_num,
                                     uint8_t frag_flags, uint16_t block);
// Removes every record of a deleted file, counting each held fragment dead.
// Takes the DLT lock.
void INT_DLT_PlrWipList_RemoveFile(MFM_Context* context, uint32_t file_id);
// Records of `old_block` get `new_block`. Takes the DLT lock.
void INT_DLT_PlrWipList_MoveBlock(MFM_Context* context, uint16_t old_block, uint16_t new_block);
