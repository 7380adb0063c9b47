// Data system of the flash file manager: takes the volume geometry from the
// partition device, turns a run of file bytes into fragments placed in
// blocks with room, writes their headers and data in the power-safe order,
// writes the records without data (commit, delete, truncate), reads file
// bytes back through a file's link chain, deletes a file's records from the
// tables and grows or shrinks an open file. When no block has room it
// reclaims one and tries again.
//
// Locks: INT_AllocateFlash takes the data lock and the PBT lock itself;
// INT_AllocateFlashHdr and INT_Truncate run with the caller holding the data
// lock; allocate_nor_flash_data is entered with the PBT lock held and
// releases it. The engine-wide order is data, then DLT, then PBT.
#pragma once

#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "zt40/src/mfm_low_zt40.h"

// Source file named by the data system's error-log lines.
inline constexpr const char* MFM_INT_SYSTEM_SOURCE =
    "ffsroot/ffscore/mfm/internal/src/mfm_int_system";

// One fragment header while it is written or scanned (never kept). The data
// system sets every byte to 0xFF before filling it.
struct MFM_FragDesc {
  uint32_t file_id;     // header word 0
  uint32_t edit_num;    // header word 1
  uint8_t type;         // the type byte
  uint32_t size;        // data size (24 bits on flash)
  uint32_t offset;      // header word 3
  const uint8_t* data;  // bytes to write, or none (the data area stays erased)
  uint32_t data_addr;   // partition address of the data area, once placed
  uint16_t block;       // block chosen for the fragment
  uint32_t hole;        // leading bytes of the fragment left unwritten (0xFF)
};

// Bit of the stream mode byte the data system reads: commit after every
// write (existing files opened for writing, information rewrites). Without
// it (streams of newly created files) data is written valid at once.
constexpr uint8_t MFM_MODE_COMMIT_EACH_WRITE = 0x20;

// ---- geometry ----

// Opens the partition of that name and fills the context's geometry from
// the device: block size and count, page size (64 when the device reports
// 0), the shifts, the good block count (all blocks, NOR) and the header
// size and first header offset (16). The device's geometry is checked
// first: block and page sizes powers of two (the page at most 0x8000 and
// within a block), headers of at least 16 bytes, a NOR device, from 2 to
// 0xFFFF whole blocks in the partition, and room for data once the header
// slots and the file-information and commit reservations are taken (a
// positive capacity). Anything else closes the partition again, leaves the
// geometry as it was and answers 0xEF0A. 2 without a context; the device's
// own error when the partition cannot be opened.
[[nodiscard]] uint32_t INT_GeometryInit(FFS_Instance* instance, MFM_Context* context, const char* name);

// ---- writing ----

// Writes the descriptor's header at a partition address in two steps: all
// 16 bytes with both state bits of the type byte set, then, when that
// succeeded, the same bytes with both bits clear (on NOR only those two bits
// change). The descriptor's type ends with its state bits clear. Answers the
// first write's error, else the second write's status.
[[nodiscard]] uint32_t INT_WriteHdr(FFS_Instance* instance, MFM_Context* context, MFM_FragDesc* descriptor,
                      uint32_t address);

// Places one fragment (descriptor block, size, type, data and hole set) in
// its block: its data area goes directly below the block's used area, its
// header into the next slot; both are accounted, then the header and the
// data (less the hole) are written. `slot` (may be null) receives the header
// slot. Entered with the PBT lock held; releases it. 0xFF02 after "Failed to
// setup data fragment header" when the data area would not fit in the
// block. A failed write is answered with the device's error and closes the
// block to further placements until the next mount (INT_PBT_SetWriteFailed);
// a fragment written valid at once (0x0A) then has its valid flag cleared on
// flash, so that the next mount drops it rather than read a cut data area.
// When the device refuses that too, the clearing is kept and done first by
// the next placement on the volume, which fails while it cannot be done.
[[nodiscard]] uint32_t allocate_nor_flash_data(FFS_Instance* instance, MFM_Context* context,
                                 MFM_FragDesc* descriptor, uint16_t* slot);

// Writes `length` bytes of `data` (none: the data areas stay erased) at
// internal `offset` of the entry's file as fragments of kind mFRAG_DATA or
// mFRAG_INFO, all with the file's next edit number, each cut at the end of
// the fragment extent it starts in and at the free room of its block. A
// write beyond the end of the file first covers the gap from the old end,
// left erased. The first fragment of an edit on a stream whose mode byte has
// MFM_MODE_COMMIT_EACH_WRITE (and every file-information record) reserves
// the slot of its commit record (type 0x09 / 0x11 with the slot in its own
// block, 0x0D / 0x15 with it elsewhere, then a commit link); the others are
// written valid (0x0A). `first_link` receives the edit's first link, marked
// pending; `written` the caller's bytes placed. A full volume answers
// 0xBA02 with the bytes placed so far; when only hole bytes were placed the
// edit is removed again. A device error removes the edit (`written` 0): its
// fragments on flash lose their valid flag and its edit number is not given
// out again, so no later commit record can claim them. 0xFF00 without a context, 0xFF01 without a link out
// or an entry, 2 for a range beyond 32-bit offsets or another kind.
// `one_fragment` (a compaction's rewrite of whole extents): the bytes go
// into a single fragment that may reach across extent ends, placed in a
// block with room for all of them (reclaiming for it when none has), or
// nowhere: 0xBA02 with nothing placed. Only a range that starts at an
// extent's start and ends at an extent's end keeps the chain's shape.
[[nodiscard]] uint32_t INT_AllocateFlash(FFS_Instance* instance, MFM_Context* context, MFM_LINK** first_link,
                           uint32_t* written, const uint8_t* data, uint32_t offset, uint32_t length,
                           MFM_DLT_ENTRY* entry, uint8_t mode, uint8_t kind,
                           bool one_fragment = false);

// Writes a record without data for `link` of file `file_id`: a commit record
// (mFRAG_COMMIT) for the edit of `link`, in the slot reserved for it (the
// block of the link's fragment, or the commit link's block for a floating
// one: 0x1C); a delete record (mFRAG_DELETE, a new link appended to the
// file); or the truncate record `link` (mFRAG_TRUNCATE, appended pending as
// 0x29). Delete and truncate records go to the lowest block with a free
// header slot, else into the commit block's reserved slot, else after a
// reclaim. The caller holds the data lock. 0xFF01 after "link_ptr is NULL"
// or "Float link check failed"; 0xFF02 after "Check physical block table"
// (no reserved slot) or "FFS_StatusSuccess not expected" (full volume).
[[nodiscard]] uint32_t INT_AllocateFlashHdr(FFS_Instance* instance, MFM_Context* context, MFM_LINK* link,
                              uint32_t file_id, uint8_t kind);
// Gives up edit `edit` of the file whose fragments are on flash but whose
// commit record did not land: its fragments lose any valid flag on flash
// and leave the chain, and the edit number stays used up, so that no later
// commit record can take them. Under the data lock.
void INT_AbandonEdit(FFS_Instance* instance, MFM_Context* context, MFM_DLT_ENTRY* entry,
                     uint32_t edit);

// Selection modes of INT_ReclaimForSpace: room for data, room for a header.
constexpr uint8_t MFM_RECLAIM_FOR_DATA = 0;
constexpr uint8_t MFM_RECLAIM_FOR_HEADER = 1;

// Gives up the PBT lock and the data lock, reclaims a block (0xBA02 when
// there is nothing to reclaim) and takes both locks back (data, then PBT).
// Called with both held.
[[nodiscard]] uint32_t INT_ReclaimForSpace(FFS_Instance* instance, MFM_Context* context, uint8_t mode);

// ---- reading ----

// Reads `count` bytes at internal `offset` through the file's chain,
// starting at the link `*cursor`, which begins at internal offset
// `*cursor_start`; links of size 0 are passed over. On success the cursor
// is left on the link that holds the last byte read. `read` receives the
// bytes read (also when a device error ends the read). 0xFF02 after
// "Invalid file offset" (offset before the cursor), "Invalid fragment size"
// (offset beyond the cursor's link) or "link_ptr is NULL" (the chain ends).
// The caller holds the DLT lock.
[[nodiscard]] uint32_t INT_ReadData(FFS_Instance* instance, MFM_Context* context, uint8_t* buffer,
                      MFM_LINK** cursor, uint32_t* cursor_start, uint32_t* read, uint32_t count,
                      uint32_t offset);
// Reads `count` bytes at `offset` of the file information (the data of the
// entry's head link). The device's status; 0xFF01 without an entry or head
// link. The caller holds the DLT lock.
[[nodiscard]] uint32_t INT_ReadInfo(FFS_Instance* instance, MFM_Context* context, uint8_t* buffer,
                      MFM_DLT_ENTRY* entry, uint16_t offset, uint16_t count);

// ---- deleting, truncating, resizing ----

// Mode of INT_DeAllocateFlash: write the delete record first, or change the
// tables only (the link builder's deletion of a file found broken at mount).
constexpr uint8_t MFM_DEALLOC_WRITE_DELETE = 0;
constexpr uint8_t MFM_DEALLOC_TABLES_ONLY = 1;

// Deletes a file: (mode 0) writes its delete record, then releases every
// link of its chain (counted dead; at run time an overlay gives back the
// replaced bytes it held in its base's block), its truncate records and its
// work-in-progress records. The entry is cleared, or keeps the delete record
// as its only link while information records of the file are still on
// flash. Takes the DLT lock (the link builder calls it under its own). At
// run time a truncate list of more than one record logs "Failed to check
// truncate link" and answers 0xFF02.
[[nodiscard]] uint32_t INT_DeAllocateFlash(FFS_Instance* instance, MFM_Context* context, MFM_DLT_ENTRY* entry,
                             uint8_t mode);

// Writes a truncate record cutting the entry's file to internal size
// `new_size`, with the file's next edit number, and appends it to the
// file's truncate list. The caller holds the data lock and applies the cut
// with INT_DLT_Truncate. 0xFF01 after "dlt_entry_ptr is NULL".
[[nodiscard]] uint32_t INT_Truncate(FFS_Instance* instance, MFM_Context* context, MFM_DLT_ENTRY* entry,
                      uint32_t new_size, uint8_t kind);

// Sets the user size of the file open in stream record `stream` (its
// index): a smaller size writes a truncate record and cuts the chain; a
// larger one appends fragments whose data areas stay erased (read as 0xFF),
// valid at once or committed, as the mode byte says. Open streams of the
// file are resynchronised. 0xF00B for a stream record that does not exist.
[[nodiscard]] uint32_t INT_ResizeFile(FFS_Instance* instance, MFM_Context* context, uint16_t stream,
                        uint32_t new_size, uint8_t mode);

// ---- mount ----

// Statuses of the block scan.
constexpr uint32_t MFM_ERR_LAST_VALID_BLOCK = 0xBA00;
constexpr uint32_t MFM_ERR_FINISH_RECLAIM = 0xBA01;  // mounted, but a reclaim must be finished
constexpr uint32_t MFM_ERR_TWO_SPARES = 0xBA03;
constexpr uint32_t MFM_ERR_NO_SPARE = 0xEF03;
// A second spare or foreign block, or a block whose headers contradict its
// layout (a data area outside its block or across the header list).
constexpr uint32_t MFM_ERR_SECOND_SPARE = 0xEF05;
constexpr uint32_t MFM_ERR_NOT_FORMATTED = 0xF026;
// What a mount reports when the tables built from the flash contradict
// themselves (a consistency failure of the scan, the table build or the
// recovery): the volume is damaged, and is refused as corrupted.
constexpr uint32_t MFM_ERR_DAMAGED = 0xEF04;

// Reads every block header: sets spare_block and the last valid block and
// closes the spare to allocation. 0; 0xBA01 when a reclaim was cut short
// (`finish` receives the block whose copy was complete, or MFM_NO_BLOCK);
// 0xF026 for a partition without a formatted block; 0xEF05 for a second
// spare or foreign block (or a copy naming a source beyond the volume);
// 0xBA03 when two blocks claim to be the spare; 0xEF03 without a spare;
// 0xBA00 when the last valid block cannot be set; 0xFF02 without good
// blocks; a device error. The bitmap is passed through to recovery.
[[nodiscard]] uint32_t INT_BlockInit(FFS_Instance* instance, MFM_Context* context, uint32_t* bitmap,
                       uint16_t* finish);

// Scans the fragment headers of every block but the spare into the block
// ledger and the link table (raising next_file_id past every file id seen),
// then builds the chain of every file, system and user files each once,
// registering system files in the system-file map. A no-op once both chain
// builds are done. Statuses of the header cursor and the chain builder.
[[nodiscard]] uint32_t INT_DataInit(FFS_Instance* instance, MFM_Context* context, uint8_t mode);
