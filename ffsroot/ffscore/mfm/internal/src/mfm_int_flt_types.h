// Records of the file lookup table. They live in their own header because
// the context holds the table's first page by value; the operations on them
// are declared in mfm_int_flt.h.
#pragma once

#include <cstdint>

// One user file or directory: the hash of its name, its directory and its
// entry in the data link table.
struct MFM_FLT_ENTRY {
  uint32_t name_hash;
  uint32_t parent_id;  // file id of the parent directory (the root is 1000)
  uint16_t dlt_id;
};

// Entries are kept in pages of MFM_FLT_PAGE_ENTRIES; entry i lives in page
// i / 100 at slot i % 100. Pages are linked both ways.
constexpr uint32_t MFM_FLT_PAGE_ENTRIES = 100;

struct MFM_FLT_PAGE {
  MFM_FLT_ENTRY entries[MFM_FLT_PAGE_ENTRIES];
  MFM_FLT_PAGE* prev;
  MFM_FLT_PAGE* next;
};
