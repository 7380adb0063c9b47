// Block reclaim of the flash file manager: choosing the block with the most
// reclaimable room, copying what is still live in it into the spare block
// (small fragments of one file merged into larger ones), re-pointing the
// tables at the copies, releasing the emptied block as the new spare, and
// finishing at mount a reclaim that a power loss cut short.
//
// Locks: a reclaim holds the reclaim lock throughout, the data lock while it
// reads the victim and switches the tables, the DLT lock inside it, and the
// PBT lock inside that while it copies (and briefly while it switches).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt_types.h"
#include "zt40/src/mfm_low_zt40.h"

// Source file named by the reclaim's error-log lines.
inline constexpr const char* MFM_INT_RECLAIM_SOURCE =
    "ffsroot/ffscore/mfm/internal/src/mfm_int_reclaim";

// Selection modes of INT_RECL_SelectBlock: room for data (the most dirty
// space), an explicit reclaim (dirty and replaced space), room for a header
// (dirty space and dead headers).
constexpr uint8_t MFM_RECL_SELECT_DATA = 0;
constexpr uint8_t MFM_RECL_SELECT_ANY = 1;
constexpr uint8_t MFM_RECL_SELECT_HEADER = 2;

// One file of the reclaim's file-id array: the records written into the
// spare block for that file during the running reclaim, sorted by
// (offset, edit number).
struct MFM_RECL_FILE_ID {
  MFM_LINK* links;
  uint32_t file_id;
};

// Words of the header bitmap: one bit per header slot of a block, plus one
// word. Computed in full from the geometry (never cut to the 16-bit byte
// count the state keeps).
[[nodiscard]] size_t MFM_RECL_BitmapWords(const MFM_Context* context);
// Entries the file-id array has room for: one per page of a block.
[[nodiscard]] size_t MFM_RECL_FileIdCapacity(const MFM_Context* context);

// Allocates the reclaim buffers (header bitmap, page buffer, file-id array)
// and clears the refusal a failed reclaim left. 0xFF00 without a context
// ("MFM_Context is NULL"); 0x8911 when any allocation fails (none is kept).
[[nodiscard]] uint32_t INT_RECL_Init(MFM_Context* context);
// Frees the reclaim buffers (and any links left in the file-id array).
void INT_RECL_Clear(MFM_Context* context);

// Chooses the block a reclaim should empty, skipping the spare and bad
// blocks. Mode 0 and 2: the first block with the most dirty space (mode 2
// adds the dead header count). Mode 1, or no dirty space: the first block
// with the most dirty plus replaced space, else the last partly dirty block.
// 0 with the victim; 0xEF00 when no block is worth reclaiming, or after a
// reclaim stopped by a consistency failure (until the next mount); 2
// without a context.
[[nodiscard]] uint32_t INT_RECL_SelectBlock(MFM_Context* context, uint16_t* victim, uint8_t mode);

// Copies what is live in `victim` into the spare block, re-points the
// tables at the copies and makes the victim the new spare, writing the
// block headers in the power-safe order. 0 also when there is nothing to do
// (the victim is the spare, or has no reclaimable room: nothing is
// written). 2 without a context; 0xEF00 after a reclaim stopped by a
// consistency failure; 0xFF02 after a consistency failure; a device error.
// Any failure before the copy is complete on flash gives the copy up: the
// tables are put back as they were and the spare is erased (by the next
// reclaim, first, when that erase fails too). A device error while the
// emptied block is released leaves the release to the next reclaim, first.
// A consistency failure refuses further reclaims until the volume is
// mounted again.
[[nodiscard]] uint32_t INT_RECL_ReclaimBlock(FFS_Instance* instance, MFM_Context* context, uint16_t victim,
                               uint8_t pass);

// Finishes on flash what an earlier reclaim left to do: the erase of the
// spare after a copy was given up, the release of the block a complete copy
// emptied (erased as the new spare, the copy's header marked in service).
// 0 when nothing is left; the device's status otherwise (it stays to do).
// Every reclaim starts with it; an explicit reclaim that finds no block to
// empty still runs it.
[[nodiscard]] uint32_t INT_RECL_FinishPending(FFS_Instance* instance, MFM_Context* context);

// Names the file whose write asks for the reclaims that follow (writing
// true), until it is done (false): the reclaim keeps that file's extents
// as they are, since the write was cut to them. Names nest (a compaction's
// write inside the write that asked for room): false drops the latest, and
// false with file id 0 drops them all.
void INT_RECL_SetWriter(const MFM_Context* context, uint32_t file_id, bool writing);

// Reclaimable space grew (bytes went dead or were replaced): a reclaim
// that found nothing to gain earlier may gain now, so allocation may ask
// for one again.
void INT_RECL_StaleSpaceGrew(const MFM_Context* context);

// Applies a file's truncation to the records a running reclaim has written
// into the spare for that file: every one older than the truncate record is
// cut at its new internal size (ones starting at or beyond it are freed).
void INT_RECL_Truncate(MFM_Context* context, MFM_LINK* truncate_link, uint32_t file_id);

// Compaction: when a reclaim can gain nothing more, the space that small
// fragments waste (a header and a partly used page each) comes back by
// rewriting a run of a closed file's fragments as one overwrite of the same
// bytes through the ordinary write path, committed like any write. The old
// fragments become replaced space the next reclaim frees. A run lies inside
// one extent, or is made of whole neighbouring extents (from an extent's
// start to an extent's end): then it is written as one fragment that
// reaches across the extent ends and becomes their base, placed whole or
// not at all (when no block takes it whole, the best run inside one extent
// is rewritten instead). The run is the one that gains the most room while
// it fits the largest free area of a block; never one of `writer` (whose
// write asks for room), of a file with an open stream or an edit in
// progress, nor of a system file. A cut at any point leaves the file
// reading the same bytes, old or rewritten.
// Entered with the data lock and the PBT lock held (like
// INT_ReclaimForSpace); gives both up and takes them back. 0 when a run was
// rewritten; 0xBA02 (volume full) when no run gains room, or inside a
// compaction; a device or consistency error otherwise.
[[nodiscard]] uint32_t INT_RECL_Compact(FFS_Instance* instance, MFM_Context* context, uint32_t writer,
                          uint32_t least_gain);

// Finishes at mount a reclaim cut short by a power loss: the spare block is
// neutralised, erased and given the magic; `finish` (the block whose copy
// was complete, or MFM_NO_BLOCK) is put in service. The bitmap is not used
// on NOR. 0xFF00 without a context; the device's status otherwise.
[[nodiscard]] uint32_t INT_RECL_FinishReclaim(FFS_Instance* instance, MFM_Context* context, uint16_t finish,
                                uint32_t* bitmap);
