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
#include <vector>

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
[[nodiscard]] inline bool MFM_DLT_IsClaimed(const MFM_LINK* link) { return link == MFM_DLT_CLAIMED(); }
// The first link of the entry's chain; none for an empty or claimed entry.
inline MFM_LINK* MFM_DLT_FirstLink(const MFM_DLT_ENTRY* entry) {
  return MFM_DLT_IsClaimed(entry->head_link) ? nullptr : entry->head_link;
}
// An entry is free when it has neither a chain (nor the claimed marker) nor
// a truncate list.
[[nodiscard]] inline bool MFM_DLT_EntryIsFree(const MFM_DLT_ENTRY* entry) {
  return entry->head_link == nullptr && entry->trunc_link == nullptr;
}
// Truncate and reset links form the truncate list; all other kinds the chain.
[[nodiscard]] constexpr bool MFM_DLT_IsTruncKind(uint8_t flags) {
  return MFM_FragKindOf(flags) == mFRAG_TRUNCATE || MFM_FragKindOf(flags) == mFRAG_RESET;
}

// A zeroed link from the port's heap (none when memory runs out), and its
// release. Every link of the table is made and freed through these.
MFM_LINK* INT_DLT_NewLink();
void INT_DLT_FreeLink(MFM_LINK* link);
// While a reclaim may still give its copy up, the table nodes freed on the
// calling thread (links, commit links, work-in-progress records) go into
// `held` instead of back to the heap, so that the reclaim can put them back
// where they were; the reclaim frees them once its copy is complete.
// nullptr ends it. A node that finds no room in `held` is kept allocated.
void INT_DLT_HoldFrees(std::vector<void*>* held);

// ---- entries and ids ----

// Unless the context's tables are already initialised: under the DLT lock
// empties the table (the first page zeroed, both lists empty) and sets the
// next file id to 1001. 0xFF00 without a context.
[[nodiscard]] uint32_t INT_DLT_Init(MFM_Context* context);
// Frees every link of every chain and truncate list, every extra page, the
// commit links and the work-in-progress records; zeroes the first page and
// clears the state bits of the header scan and the chain builds. No lock.
void INT_DLT_Clear(MFM_Context* context);
// The entry of a dlt_id: 0, or MFM_DLT_NO_PAGE when its page does not exist
// (also for MFM_DLT_NO_ID). 0xFF00 without a context. No lock.
[[nodiscard]] uint32_t INT_DLT_FindDLTId(MFM_Context* context, uint16_t dlt_id, MFM_DLT_ENTRY** entry);
// The first used entry (in index order) of a file id; MFM_DLT_NO_ID and no
// entry when there is none. Returns the dlt_id.
[[nodiscard]] uint16_t INT_DLT_FindFileId(MFM_Context* context, uint32_t file_id, uint16_t* dlt_id,
                            MFM_DLT_ENTRY** entry);
// The first free entry in index order; a zeroed page is appended when every
// page is full. The entry's fields keep what they held. 0x8911 when memory
// runs out, and when every id below MFM_DLT_NO_ID is in use.
[[nodiscard]] uint32_t INT_DLT_FindUnusedDLTId(MFM_Context* context, uint16_t* dlt_id, MFM_DLT_ENTRY** entry);
// Gives back an entry claimed for a create that failed: file_id set, no
// head link. Takes the DLT lock.
void INT_DLT_UndoNewEntry(MFM_Context* context, uint32_t file_id, MFM_DLT_ENTRY* entry);

// ---- links ----

// Fills the link from a header (data and fragment address, sizes, offset,
// edit, slot, type byte) and attaches it to its file's entry, claiming a
// free entry for a file that has none. Takes the DLT lock. On failure the
// link stays the caller's.
[[nodiscard]] uint32_t INT_DLT_AppendLink(MFM_Context* context, MFM_LINK* link, const MFM_FragDesc* header,
                            uint32_t data_addr, uint16_t hdr_index);
// The mount scan's entry point for each header found: applies the mount
// rules (a delete record ends the file; later records of a deleted user file
// are dead; a system file's reset voids its older records), then appends the
// record through a new link or drops it, counting it dead. Takes the DLT
// lock, and the PBT lock around each change of space figures.
[[nodiscard]] uint32_t INT_DLT_AddLink(MFM_Context* context, const MFM_FragDesc* header, uint32_t data_addr,
                         uint16_t hdr_index);
// Removes one link. `unlink_slot` (the previous link's next or the entry's
// head_link), when given, receives the link's next. A data or information
// link whose fragment has another link lives on as that one; otherwise the
// fragment is counted dead in its block, after taking back `block`'s
// replaced space when `release_replaced` is set and removing a validated
// floating commit link. Stale data bytes go to the entry's ibc unless a
// reclaim runs (`reclaim_block` other than MFM_NO_BLOCK). The link is freed
// on every path past the address check. Takes the PBT lock.
[[nodiscard]] uint32_t INT_DLT_DeleteLink(MFM_Context* context, MFM_LINK* link, MFM_LINK** unlink_slot,
                            MFM_DLT_ENTRY* entry, uint16_t block, bool release_replaced,
                            uint16_t reclaim_block);
// Counts a truncate or reset record's header dead and frees its link (the
// caller has taken it out of its list). Takes the PBT lock.
[[nodiscard]] uint32_t INT_DLT_DeleteTruncateLink(MFM_Context* context, MFM_LINK* link);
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
[[nodiscard]] uint32_t INT_DLT_CalcMaxWriteSize(MFM_Context* context, uint32_t length, uint32_t offset,
                                  MFM_DLT_ENTRY* entry, uint32_t* status = nullptr);

// ---- commit links ----

// Inserts in (id, edit_num) order, before the first element that is not
// smaller. Takes the DLT lock.
[[nodiscard]] uint32_t INT_DLT_AddCommitLink(MFM_Context* context, MFM_COMMIT_LINK* commit_link);
// Marks the commit link of (file_id, edit_num) validated ("curr_ptr is NULL"
// when there is none).
void INT_DLT_ValidateFloatingCommitLink(MFM_Context* context, uint32_t file_id, uint32_t edit_num);
// Removes the commit link of (file_id, edit_num) when its fragment dies:
// the data block's replaced space gives back the header, the commit record
// counts dead. Runs inside a caller holding the DLT and PBT locks. 0, 0xFF02
// after a failed check, 0xEF02 when there is no such link.
[[nodiscard]] uint32_t INT_DLT_RemoveCommitLink(MFM_Context* context, uint32_t file_id, uint32_t edit_num);
// After reclaim copied `old_block` into the spare block: commit links of the
// old block name the spare instead, and each validated one whose data now
// lies in the spare charges its pending commit record there again. Takes the
// DLT lock.
void INT_DLT_CommitLinks_MoveBlock(MFM_Context* context, uint16_t old_block);

// ---- power-loss work in progress ----

// Inserts in (file_id, edit_num) order, before the first element that is
// not smaller. Takes the DLT lock.
[[nodiscard]] uint32_t INT_DLT_PlrWipList_Insert(MFM_Context* context, MFM_PLR_WIP* record);
// Tells reclaim how to treat a fragment of an uncommitted edit it meets:
// 1 = go on as usual, 0 = drop the fragment. Takes the DLT lock.
[[nodiscard]] uint32_t INT_DLT_PlrWipList_ReclFrag(MFM_Context* context, uint32_t file_id, uint32_t edit_num,
                                     uint8_t frag_flags, uint16_t block);
// Removes every record of a deleted file, counting each held fragment dead.
// Takes the DLT lock.
void INT_DLT_PlrWipList_RemoveFile(MFM_Context* context, uint32_t file_id);
// Records of `old_block` get `new_block`. Takes the DLT lock.
void INT_DLT_PlrWipList_MoveBlock(MFM_Context* context, uint16_t old_block, uint16_t new_block);

// ---- link chain building ----
//
// A file's chain in file order: each byte of the file covered by exactly one
// link of non-zero size, the newest edit winning wherever edits overlap.
// The bases tile the file: the first starts at 0 and each next one where the
// previous one's extent [fragment start, fragment start + orig_size) ends; a
// base whose front is superseded stays as a placeholder of size 0. Every
// other link is an overlay inside one base's extent. While links are cut the
// builder keeps the entry's ibc and the block ledger exact:
//   - ibc grows by every data byte that stops being part of the file while
//     its fragment stays on flash (never during a reclaim);
//   - the superseded bytes of a fragment that still has live pieces count as
//     replaced space of the block of the base whose extent holds it;
//   - a fragment that loses its last link gives that back and is counted
//     dead in its own block;
//   - when a fragment's orig_size shrinks, the whole pages of its data area
//     it no longer needs go dirty, else the block is marked partial_dirty.
// Callers hold the DLT lock (the builder takes it again); changes of space
// figures take the PBT lock inside it.

// Builds the entry's chain. reclaim_block: the block a running reclaim
// empties, or MFM_NO_BLOCK. plr 0 (run time): sorts and merges. plr 1
// (mount): first matches commit records with their edits, drops edits that
// never got theirs (holding the first fragment of one that spans several
// blocks in a work-in-progress record), applies the newest truncate record,
// realigns fragments that straddle a newer base, then merges and sets
// total_size. 0; MFM_ERR_NOT_FOUND when nothing of the file remains or the
// file was broken and deleted at mount; a failure status otherwise (a gap or
// an offset range beyond 32 bits is 0xFF02 at run time and deletes the file
// at mount).
[[nodiscard]] uint32_t INT_DLT_BuildLinks(FFS_Instance* instance, MFM_Context* context, MFM_DLT_ENTRY* entry,
                            uint16_t reclaim_block, uint8_t plr);
// A newer `link` starting at the same offset as `base`, at least as large,
// replaces it as base: every older link inside its range is removed, and an
// older fragment that reaches beyond the range is cut at its front to start
// where the new base ends. Both links are in the entry's chain, `link`
// after `base`.
[[nodiscard]] uint32_t INT_DLT_BuildLinks_Merge(MFM_Context* context, MFM_DLT_ENTRY* entry, MFM_LINK* base,
                                  MFM_LINK* link, uint8_t plr, uint16_t reclaim_block);
// Applies the entry's newest truncate record: the older records go, the
// newest one becomes valid, every older link is cut at its offset (the new
// internal size) and total_size takes it. 0xFF01 ("MFM_LINK truncate link is
// NULL") without a truncate record.
[[nodiscard]] uint32_t INT_DLT_Truncate(MFM_Context* context, MFM_DLT_ENTRY* entry, uint8_t plr);
// Cuts every valid link with an edit number below `edit_num` at internal
// offset `cut`, walking from `first` (whose predecessor is `prev`, none for
// the head) up to the first link whose fragment starts at or beyond `limit`:
// links at or beyond the cut are removed, fragments that cross it shrink, a
// placeholder base is replaced by the newer fragment that covers its extent
// up to the cut. `end_link` receives the chain's last link.
[[nodiscard]] uint32_t INT_DLT_ShrinkOrigLinks(MFM_Context* context, MFM_DLT_ENTRY* entry, MFM_LINK* prev,
                                 MFM_LINK* first, MFM_LINK** end_link, uint32_t cut,
                                 uint32_t limit, uint32_t edit_num, uint8_t plr);
// Mount only: fragments that start inside `base`'s link and reach beyond it
// are realigned: an older one is cut at its front to start where the base
// ends, a newer one ends the base's extent where it starts. Repeats until
// no following link needs it. `changed` (may be null) tells whether any link
// changed.
[[nodiscard]] uint32_t INT_DLT_RealignLink(MFM_Context* context, MFM_DLT_ENTRY* entry, MFM_LINK* base,
                             bool* changed = nullptr);

// Orders the entry's chain stably, by edit number or by (offset, edit
// number); by offset, the links of the newest edit that has a link not yet
// valid go to the end in their order. Runs of at most 255 links are sorted
// and then merged. 0xFF01 ("MFM_LINK is NULL") without an entry.
[[nodiscard]] uint32_t link_list_sort(MFM_DLT_ENTRY* entry, bool by_edit);
// A copy of `link` for a later part of the same fragment: data_addr moves
// with the offset, size is the new one, every other field is copied, next is
// none. None when memory runs out.
MFM_LINK* link_copy_range(const MFM_LINK* link, uint32_t offset, uint32_t size);
// Inserts `link` after `after`, then moves it past every following valid,
// non-delete link that sorts before it by (offset, edit number); equal keys
// keep the new link first.
void link_list_insert(MFM_LINK* link, MFM_LINK* after);
