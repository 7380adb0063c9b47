// Data system of the flash file manager: places fragments in blocks and
// writes their headers and data in the power-safe order.
#pragma once

#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "zt40/src/mfm_low_zt40.h"

// Source file named by the data system's error-log lines.
inline constexpr const char* MFM_INT_SYSTEM_SOURCE =
    "ffsroot/ffscore/mfm/internal/src/mfm_int_system";

// One fragment header while it is written or scanned (never kept).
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

// Writes the descriptor's header at a partition address in two steps: all
// 16 bytes with both state bits of the type byte set, then, when that
// succeeded, the same bytes with both bits clear (on NOR only those two bits
// change). The descriptor's type ends with its state bits clear. Answers the
// first write's error, else the second write's status.
uint32_t INT_WriteHdr(FFS_Instance* instance, MFM_Context* context, MFM_FragDesc* descriptor,
                      uint32_t address);

// Mode of INT_DeAllocateFlash: write the delete record first, or change the
// tables only (the link builder's deletion of a file found broken at mount).
constexpr uint8_t MFM_DEALLOC_WRITE_DELETE = 0;
constexpr uint8_t MFM_DEALLOC_TABLES_ONLY = 1;

// Deletes a file's records from the tables: its links are released (counted
// dead), its truncate records and work-in-progress records go, and the entry
// is cleared or left holding the delete record. Runs under the DLT lock of
// its caller when called from the link builder.
// STAND-IN until the data system is built: answers MFM_ERR_CONSISTENCY and
// changes nothing.
uint32_t INT_DeAllocateFlash(FFS_Instance* instance, MFM_Context* context, MFM_DLT_ENTRY* entry,
                             uint8_t mode);
