// Open stream table of the flash file manager: one record per file opened
// through the interface, created at mount and freed at unmount (a stream
// number handed to callers is the record's index + 1); and the volume
// format routine.
#pragma once

#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "zt40/src/mfm_low_zt40.h"

// Source file named by the table's error-log lines.
inline constexpr const char* MFM_INT_OST_SOURCE = "ffsroot/ffscore/mfm/internal/src/mfm_int_ost";

// Bits of a record's mode byte (0: free). The stream interface sets them.
constexpr uint8_t MFM_STREAM_BUSY = 0x02;      // counts as not open (nothing sets it)
constexpr uint8_t MFM_STREAM_RESERVED = 0x04;  // an open in progress
constexpr uint8_t MFM_STREAM_READ = 0x08;
constexpr uint8_t MFM_STREAM_WRITE = 0x10;     // needs MFM_Close
constexpr uint8_t MFM_STREAM_EXISTING = 0x20;  // commit after each write
constexpr uint8_t MFM_STREAM_NEW = 0x40;       // commit at close

struct MFM_OST_ENTRY {
  uint8_t file_info[MFM_FILE_INFO_SIZE];  // the file information as read at open
  MFM_LINK* curr_link;                    // link of the chain that holds position, or none
  uint32_t position;                      // internal offset (user offset + 48)
  uint32_t curr_link_offset;              // internal offset at which curr_link starts
  uint16_t dlt_id;                        // the file's entry in the data link table
  uint8_t mode;                           // MFM_STREAM_* bits
  // The file lost its name while this stream read it (a new file whose
  // commit was refused at its close): the last such stream to close drops
  // the file's table entry.
  uint8_t orphaned;
};

// Under the OST lock, creates `count` zeroed records (a table left from
// before is freed). 0x8911 when memory runs out; 0xFF00 after "MFM_Context
// is NULL." without a context.
[[nodiscard]] uint32_t INT_OST_Init(MFM_Context* context, uint16_t count);
// Closes (MFM_Close) every stream still open for writing, so that pending
// commits are written, and frees the table. A busy record logs
// "MFM_OpenStreamTable call failed." and ends the operation with the table
// left allocated. Close failures are not examined.
void INT_OST_Clear(FFS_Instance* instance, MFM_Context* context);
// After the chain or size of the file in entry `dlt_id` changed: every
// record open for reading or writing that file gets the link holding its
// position and that link's start again (no link and the total size at or
// beyond the end of file); the position itself is kept. The OST lock is
// given up while a record is recomputed; the caller holds the DLT lock.
void INT_OST_ResyncStreams(MFM_Context* context, uint16_t dlt_id, MFM_DLT_ENTRY* entry);

// Formats the volume of that name: reads its geometry, writes 16 bytes of
// 0x00 over every block's header (so that a format cut short is never
// mounted with the old blocks beside new ones: a block in service that no
// copy names as its source goes first), then erases every block; blocks 0
// to N - 2 get the header {0xB4B4, sequence number, 0x00 x 3, 0xFF x 9},
// block N - 1 the magic only (the spare). The partition is closed at the
// end. The geometry's and the device's errors are returned unchanged;
// 0xEF0A when fewer blocks than needed could be prepared.
[[nodiscard]] uint32_t INT_FormatVolume(FFS_Instance* instance, MFM_Context* context, const char* name);
