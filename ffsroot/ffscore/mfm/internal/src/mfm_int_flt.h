// File lookup table: finds a user file or directory by name without
// reading flash. For every user file and directory of the volume it keeps
// the hash of its name, the id of its directory and its entry in the data
// link table, sorted by hash (ascending, unsigned); only where hashes match
// is the file information read from flash to compare the name itself. The
// table is rebuilt at every mount from the data link table and updated by
// create, rename and delete.
//
// The FLT lock guards the pages and the count; it is taken before the data
// link table's lock. Every operation here takes it itself (it is recursive)
// except INT_FLT_Clear.
#pragma once

#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "zt40/src/mfm_low_zt40.h"

// Source file named by the table's error-log lines.
inline constexpr const char* MFM_INT_FLT_SOURCE = "ffsroot/ffscore/mfm/internal/src/mfm_int_flt";

// ---- name hash ----

// The name's hash. A name is hashed over its bytes up to its NUL, but at
// most 33 bytes (a name field read from flash may lack its NUL). Four bytes
// or more: h = NOT of the first four bytes read big-endian, then for each
// further byte c: h = T[h >> 24] XOR ((h << 8) OR c); the hash is NOT h,
// with T the table below. Shorter names: r = b[0] << 24, then for each
// further byte c: r = (r + c) OR (c << 16); an empty name hashes to 0.
[[nodiscard]] uint32_t flt_name_hash(const char* name);
// The 256 entries of the most-significant-bit-first CRC-32 table of the
// polynomial 0x04C11DB7 (T[1] = 0x04C11DB7), used in its direct,
// non-augmented form: the hash is not the ordinary CRC-32 of the name.
const uint32_t* flt_crc_table();

// ---- entry addressing ----

// Where a run of accesses stands: a page and its number. Moving to an index
// walks forward or backward from there through the page links; a cursor
// without a page starts at the first page.
struct MFM_FLT_CURSOR {
  MFM_FLT_PAGE* page;
  uint16_t number;
};
// The entry at `index`, moving the cursor to its page; none when that page
// does not exist.
MFM_FLT_ENTRY* flt_entry_at(MFM_Context* context, MFM_FLT_CURSOR* cursor, uint32_t index);

// ---- the table ----

// Rebuilds the table from the data link table: every entry of a user file
// or directory with a head link that is not a delete record is added with
// the name and parent read from its file information, then the table is
// sorted (shell sort with the gaps 5, 2, 1, each chain sorted by insertion
// with bisection). Takes the FLT lock, then the DLT lock. A read or append
// error is returned.
[[nodiscard]] uint32_t INT_FLT_Init(FFS_Instance* instance, MFM_Context* context);
// Frees every page but the first, zeroes the first, count 0. No lock.
void INT_FLT_Clear(MFM_Context* context);
// Appends an entry at the end without keeping the order (INT_FLT_Init
// sorts afterwards). A page is added when the last one is full. 0x8911 when
// memory runs out (the table unchanged), 0xEF06 when the table is full.
[[nodiscard]] uint32_t INT_FLT_AppendEntry(MFM_Context* context, const char* name, uint16_t dlt_id,
                             uint32_t parent_id);
// Inserts an entry in hash order, after every entry with an equal hash.
// 0xEF06 when the table holds 0xFFFF entries, 0x8911 when a page cannot be
// added (the table unchanged).
[[nodiscard]] uint32_t INT_FLT_InsertEntry(MFM_Context* context, const char* name, uint16_t dlt_id,
                             uint32_t parent_id);
// Finds `name` in directory `parent_id`: the entries with the name's hash
// are found by bisection, and only those in that directory have their file
// information read from flash (one read each, under the DLT lock) to
// compare the name over at most 33 bytes. 0 with the dlt_id and whether the
// file is a directory (attribute bit 0x0200); 0xEF02 when there is no such
// name; a read error is returned.
[[nodiscard]] uint32_t INT_FLT_GetEntryID(FFS_Instance* instance, MFM_Context* context, uint16_t* dlt_id,
                            uint8_t* is_directory, const char* name, uint32_t parent_id);
// Removes the first entry of that dlt_id; later entries move down, pages
// stay. 0xEF02 when there is none.
[[nodiscard]] uint32_t INT_FLT_DeleteEntryByID(MFM_Context* context, uint16_t dlt_id);
// The first entry (in table order) of the directory `search->dir_id`:
// `dlt_id` (may be null) receives its entry, the record its index as the
// last match and the next index to continue from. 0xEF02 at the end, with
// the record reset to 0 and 1.
[[nodiscard]] uint32_t INT_FLT_GetFirstEntryID(MFM_Context* context, uint16_t* dlt_id, MFM_SearchRecord* search);
// The next entry of the directory, from the record's continue index. 0xEF02
// at the end, with both indices equal to the entry count.
[[nodiscard]] uint32_t INT_FLT_GetNextEntryID(MFM_Context* context, uint16_t* dlt_id, MFM_SearchRecord* search);
