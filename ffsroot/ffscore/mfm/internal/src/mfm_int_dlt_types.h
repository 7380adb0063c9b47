// Records of the data link table. They live in their own header because the
// context holds the table's first entry page by value; the operations on
// them are declared in mfm_int_dlt.h.
#pragma once

#include <cstdint>

// One live piece of a fragment, in a file's chain or truncate list.
struct MFM_LINK {
  MFM_LINK* next;      // next link of the chain or list
  uint32_t data_addr;  // partition address of the first byte this link covers
  uint32_t frag_addr;  // partition address where the fragment's data begins
  uint32_t size;       // bytes covered (0 for placeholder, commit, delete and truncate links)
  uint32_t orig_size;  // the fragment's data size as written
  uint32_t offset;     // internal offset of the first covered byte (truncate, reset: new size)
  uint32_t edit_num;   // edit number of the fragment
  uint16_t hdr_index;  // header slot of the fragment in its block
  uint8_t flags;       // the fragment's type byte (kind and flags, state bits clear)
};

// One file of the volume.
struct MFM_DLT_ENTRY {
  MFM_LINK* head_link;   // first link of the chain, or the claimed marker (MFM_DLT_CLAIMED)
  MFM_LINK* end_link;    // last link of the chain
  MFM_LINK* trunc_link;  // first link of the truncate list (truncate and reset records)
  uint32_t total_size;   // internal size (user size + 48 for user files)
  uint32_t edit_num;     // next edit number (largest seen + 1)
  uint32_t ibc;          // stale bytes of the file still on flash
  uint32_t file_id;
  uint16_t file_info_cnt;  // file-information records on flash (system files: also their
                           // truncate-to-zero records)
};

// Entries are kept in pages of MFM_DLT_PAGE_ENTRIES; entry n (its dlt_id)
// lives in page n / 100 at slot n % 100.
constexpr uint32_t MFM_DLT_PAGE_ENTRIES = 100;

struct MFM_DLT_PAGE {
  MFM_DLT_ENTRY entries[MFM_DLT_PAGE_ENTRIES];
  MFM_DLT_PAGE* next;
};

// A fragment whose commit record lies in another block.
struct MFM_COMMIT_LINK {
  MFM_COMMIT_LINK* next;
  uint32_t id;  // file id
  uint32_t edit_num;
  uint16_t commit_block;  // block that holds (or will hold) the commit record
  uint16_t data_block;    // block that holds the fragment
  uint8_t validated;      // 1 once the commit record is on flash
};

// An edit found uncommitted at mount whose fragments span several blocks:
// its first fragment is held until the others are erased.
struct MFM_PLR_WIP {
  MFM_PLR_WIP* next;
  uint32_t file_id;
  uint32_t edit_num;
  uint32_t size;         // data size of the held first fragment (0: nothing left to free)
  uint16_t block;        // block of the held first fragment
  uint16_t valid_count;  // dropped links of the edit in other blocks still on flash
};
