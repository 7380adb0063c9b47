// File lookup table of the flash file manager.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_flt.h"

#include <array>
#include <cstring>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_system.h"
#include "zt40/src/os_api.h"

namespace {

// Lines named by the table's error-log messages.
constexpr int kLineInitNoContext = 118;
// Each of these numbers goes with one entry point and is passed to LogNoContext on its
// null-context path, so the log tells which call was made without a context.
constexpr int kLineAppendNoContext = 184;
constexpr int kLineInsertNoContext = 215;
constexpr int kLineGetNoContext = 262;
constexpr int kLineDeleteNoContext = 318;
constexpr int kLineFirstNoContext = 347;
constexpr int kLineNextNoContext = 379;

constexpr uint32_t kPolynomial = 0x04C11DB7u;
// Entries the table can count.
constexpr uint32_t kMaxEntries = 0xFFFF;

// Each entry is the remainder of its index byte after eight shift steps, with the polynomial XORed
// in whenever a set top bit falls out. For i = 1, c starts as 0x01000000, reaches 0x80000000 after
// seven shifts, and the eighth drops that bit and leaves the polynomial 0x04C11DB7.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) != 0 ? (c << 1) ^ kPolynomial : c << 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == kPolynomial);

void LogNoContext(int line, const char* call) {
  ffs_log_error(MFM_INT_FLT_SOURCE, line, call, "MFM_Context is NULL.");
}

// Pages after the first are allocated as the table grows; the one that
// index `index` needs is added when it is the first of its page and the
// page before it has no successor yet. 0x8911 when memory runs out.
[[nodiscard]] uint32_t EnsurePage(MFM_Context* context, uint32_t index) {
  // Only the first index of a page can need a new one, and index 0 lies in the page held inside
  // the context. Index 100 is thus the first that can lead to an allocation.
  if (index == 0 || index % MFM_FLT_PAGE_ENTRIES != 0) return MFM_OK;
  MFM_FLT_CURSOR cursor{};
  // The cursor is wanted here, not the entry: looking up index - 1 leaves it on the page that the
  // new one must follow.
  if (flt_entry_at(context, &cursor, index - 1) == nullptr) return MFM_ERR_CONSISTENCY;
  MFM_FLT_PAGE* last = cursor.page;
  // Deleting entries never frees pages. With 101 entries and one deleted, the next append at index
  // 100 finds the second page still linked and uses it again.
  if (last->next != nullptr) return MFM_OK;
  auto* page = static_cast<MFM_FLT_PAGE*>(OS_Malloc(sizeof(MFM_FLT_PAGE)));
  if (page == nullptr) return MFM_ERR_NO_MEMORY;
  // The null next pointer set here is what ends the page walks of flt_entry_at and the freeing
  // loop of INT_FLT_Clear.
  OS_MemSet(page, 0, sizeof(*page));
  page->prev = last;
  last->next = page;
  return MFM_OK;
}

// Shell sort with the gaps 5, 2, 1: each chain s, s + g, s + 2g, ... is
// sorted by insertion, the place of each element found by bisection after
// every element of the sorted part whose hash is not greater.
void SortTable(MFM_Context* context) {
  const uint32_t count = context->flt.entry_count;
  MFM_FLT_CURSOR reader{};
  MFM_FLT_CURSOR writer{};
  // The passes with gaps 5 and 2 only bring entries nearer to their place. The last pass, with gap
  // 1, is a full insertion sort over one chain and alone guarantees the order that the bisection
  // in INT_FLT_GetEntryID relies on.
  for (const uint32_t gap : {5u, 2u, 1u}) {
    for (uint32_t s = 0; s < gap && s < count; ++s) {
      for (uint32_t k = s + gap; k < count; k += gap) {
        // Copied by value, because the shift below overwrites slot k before the item is put in its
        // place.
        const MFM_FLT_ENTRY item = *flt_entry_at(context, &reader, k);
        uint32_t lo = 0;
        // The number of chain elements before k, which are already sorted. With gap 5, s = 1 and k
        // = 11 it is 2, for the slots 1 and 6.
        uint32_t hi = (k - s) / gap;
        while (lo < hi) {
          const uint32_t mid = lo + (hi - lo) / 2;
          if (flt_entry_at(context, &reader, s + mid * gap)->name_hash <= item.name_hash) {
            lo = mid + 1;
          } else {
            hi = mid;
          }
        }
        // Turns the position in the chain back into a table index. In the same example lo = 1
        // gives slot 6, so the entry in 6 moves to 11 and the item goes into 6.
        const uint32_t place = s + lo * gap;
        // Runs from the top down so that every entry is copied before its slot is overwritten.
        // Reader and writer are separate cursors because slots j and j - gap may lie in
        // neighbouring pages; with a shared one, each copy there would walk back and forth.
        for (uint32_t j = k; j > place; j -= gap) {
          *flt_entry_at(context, &writer, j) = *flt_entry_at(context, &reader, j - gap);
        }
        *flt_entry_at(context, &writer, place) = item;
      }
    }
  }
}

// Reads a little-endian value from any alignment. Each byte is widened to unsigned before its
// shift, since a byte of 0x80 or more shifted left by 24 as an int would reach the sign bit.
[[nodiscard]] uint32_t GetU32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

[[nodiscard]] uint16_t GetU16(const uint8_t* in) { return static_cast<uint16_t>(in[0] | in[1] << 8); }

// The directory's entries from index `from` on: the first match, or 0xEF02.
[[nodiscard]] uint32_t FindInDirectory(MFM_Context* context, uint32_t from, uint32_t dir_id, uint32_t* index) {
  MFM_FLT_CURSOR cursor{};
  // The scan is linear because the table is ordered by hash, which scatters the entries of one
  // directory. A start index at or beyond the count skips the loop and gives the not-found result.
  for (uint32_t i = from; i < context->flt.entry_count; ++i) {
    const MFM_FLT_ENTRY* entry = flt_entry_at(context, &cursor, i);
    if (entry == nullptr) break;
    if (entry->parent_id == dir_id) {
      *index = i;
      return MFM_OK;
    }
  }
  return MFM_ERR_NOT_FOUND;
}

}  // namespace

// ---- name hash ----

uint32_t flt_name_hash(const char* name) {
  // A missing name hashes like an empty one, to 0.
  if (name == nullptr) return 0;
  // Bytes are taken as unsigned, so characters above 0x7F do not extend their sign into the upper
  // bits.
  const auto* b = reinterpret_cast<const uint8_t*>(name);
  // A name is at most 32 characters: a name area without its NUL (damaged
  // flash) is the 32 characters a listing shows, so that it opens by them.
  const auto n = static_cast<uint16_t>(strnlen(name, MFM_NAME_MAX));
  if (n >= 4) {
    uint32_t h = ~(static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                   static_cast<uint32_t>(b[2]) << 8 | b[3]);
    // The next byte enters at the low end of the register while the byte leaving at the top
    // selects the table entry. With exactly four bytes the loop does not run and the two
    // inversions cancel, so "ABCD" hashes to 0x41424344.
    for (uint16_t i = 4; i < n; ++i) h = kCrcTable[h >> 24] ^ ((h << 8) | b[i]);
    return ~h;
  }
  if (n == 0) return 0;
  // Traced for "AB": r starts as 0x41000000, adding 0x42 gives 0x41000042, and the OR with
  // 0x00420000 gives 0x41420042. A third byte "C" turns that into 0x41430085.
  uint32_t r = static_cast<uint32_t>(b[0]) << 24;
  for (uint16_t i = 1; i < n; ++i) r = (r + b[i]) | (static_cast<uint32_t>(b[i]) << 16);
  return r;
}

const uint32_t* flt_crc_table() { return kCrcTable.data(); }

// ---- entry addressing ----

MFM_FLT_ENTRY* flt_entry_at(MFM_Context* context, MFM_FLT_CURSOR* cursor, uint32_t index) {
  // The index is checked against the existing pages, not against entry_count. Append and insert
  // depend on this, as they address the slot just past the last entry once EnsurePage has made its
  // page exist.
  if (context == nullptr) return nullptr;
  MFM_FLT_CURSOR start{};
  // Without a cursor the walk starts at the first page on every call, which suits a single access;
  // loops pass one to keep their place.
  if (cursor == nullptr) cursor = &start;
  if (cursor->page == nullptr) {
    cursor->page = &context->flt.first_page;
    cursor->number = 0;
  }
  // Index 250, for example, is slot 50 of page 2, reached over two next links from the first page
  // or one prev link from page 3.
  const uint32_t target = index / MFM_FLT_PAGE_ENTRIES;
  MFM_FLT_PAGE* page = cursor->page;
  uint32_t number = cursor->number;
  while (number < target) {
    page = page->next;
    if (page == nullptr) return nullptr;
    ++number;
  }
  while (number > target) {
    page = page->prev;
    if (page == nullptr) return nullptr;
    --number;
  }
  // The cursor is stored only once the walk has succeeded, so a missing page leaves its page and
  // number as a matching pair.
  cursor->page = page;
  cursor->number = static_cast<uint16_t>(number);
  return &page->entries[index % MFM_FLT_PAGE_ENTRIES];
}

// ---- the table ----

uint32_t INT_FLT_Init(FFS_Instance* instance, MFM_Context* context) {
  if (context == nullptr) {
    LogNoContext(kLineInitNoContext, "INT_FLT_Init");
    return MFM_ERR_NO_CONTEXT;
  }
  // Both locks are held before the table is cleared, since INT_FLT_Clear takes none.
  // INT_FLT_AppendEntry takes the FLT lock again inside the loop, which works because that lock is
  // recursive.
  MFM_LockHold flt(&context->flt_lock);
  if (!flt.held()) return flt.status();
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  INT_FLT_Clear(context);

  // The first id without an entry ends the scan, so ids are taken to run from 0 without gaps.
  // Unused entries among them are passed over by the tests below.
  for (uint32_t id = 0; id < MFM_DLT_NO_ID; ++id) {
    MFM_DLT_ENTRY* entry = nullptr;
    if (INT_DLT_FindDLTId(context, static_cast<uint16_t>(id), &entry) != MFM_OK) break;
    // File ids below 1000 stay out of the table; the root directory's own id, 1000, passes this
    // test.
    if (entry->file_id < MFM_ROOT_DIR_ID) continue;
    const MFM_LINK* head = MFM_DLT_FirstLink(entry);
    if (head == nullptr || MFM_FragKindOf(head->flags) == mFRAG_DELETE) continue;
    uint8_t info[MFM_FILE_INFO_SIZE];
    uint32_t status = INT_ReadInfo(instance, context, info, entry, 0, MFM_FILE_INFO_SIZE);
    if (status != MFM_OK) return status;
    // The name field is hashed within the record, NUL or not.
    status = INT_FLT_AppendEntry(context, reinterpret_cast<const char*>(info + MFM_FI_NAME),
                                 static_cast<uint16_t>(id), GetU32(info + MFM_FI_PARENT_ID));
    if (status != MFM_OK) return status;
  }
  // Appending followed the order of the data link table, so the hash order exists only from here
  // on.
  SortTable(context);
  return MFM_OK;
}

void INT_FLT_Clear(MFM_Context* context) {
  if (context == nullptr) return;
  MFM_FLT_PAGE* page = context->flt.first_page.next;
  // The successor is read before the page is freed, as the link is part of that page.
  while (page != nullptr) {
    MFM_FLT_PAGE* next = page->next;
    OS_MemFree(page);
    page = next;
  }
  // The first page belongs to the context and is zeroed instead of freed. This also clears its
  // next pointer, which would otherwise lead to freed memory.
  OS_MemSet(&context->flt.first_page, 0, sizeof(context->flt.first_page));
  context->flt.entry_count = 0;
}

uint32_t INT_FLT_AppendEntry(MFM_Context* context, const char* name, uint16_t dlt_id,
                             uint32_t parent_id) {
  if (context == nullptr) {
    LogNoContext(kLineAppendNoContext, "INT_FLT_AppendEntry");
    return MFM_ERR_NO_CONTEXT;
  }
  MFM_LockHold flt(&context->flt_lock);
  if (!flt.held()) return flt.status();
  const uint32_t count = context->flt.entry_count;
  // The count is stored in 16 bits. Stopping at 0xFFFF entries keeps count + 1 from wrapping to 0
  // in the cast below.
  if (count >= kMaxEntries) return MFM_ERR_TABLE_FULL;
  const uint32_t status = EnsurePage(context, count);
  if (status != MFM_OK) return status;
  *flt_entry_at(context, nullptr, count) = {flt_name_hash(name), parent_id, dlt_id};
  // Raised last, after the page and the entry are in place, so each earlier return leaves the
  // table as it was.
  context->flt.entry_count = static_cast<uint16_t>(count + 1);
  return MFM_OK;
}

uint32_t INT_FLT_InsertEntry(MFM_Context* context, const char* name, uint16_t dlt_id,
                             uint32_t parent_id) {
  if (context == nullptr) {
    LogNoContext(kLineInsertNoContext, "INT_FLT_InsertEntry");
    return MFM_ERR_NO_CONTEXT;
  }
  MFM_LockHold flt(&context->flt_lock);
  if (!flt.held()) return flt.status();
  const MFM_FLT_ENTRY item = {flt_name_hash(name), parent_id, dlt_id};
  const uint32_t count = context->flt.entry_count;
  // The first entry needs neither a page nor a search, because the first page is always there in
  // the context.
  if (count == 0) {
    context->flt.first_page.entries[0] = item;
    context->flt.entry_count = 1;
    return MFM_OK;
  }
  if (count >= kMaxEntries) return MFM_ERR_TABLE_FULL;
  const uint32_t status = EnsurePage(context, count);
  if (status != MFM_OK) return status;
  // Larger hashes move up one slot; the new entry goes after every equal one.
  MFM_FLT_CURSOR reader{};
  MFM_FLT_CURSOR writer{};
  uint32_t slot = count;
  // With the hashes 10, 20, 20, 30 and a new 20, slot starts at 4: the 30 moves from slot 3 to 4,
  // the 20 in slot 2 stops the loop, and the new entry goes into slot 3. If no hash is smaller or
  // equal, slot runs down to 0.
  while (slot > 0) {
    const MFM_FLT_ENTRY* before = flt_entry_at(context, &reader, slot - 1);
    if (before->name_hash <= item.name_hash) break;
    *flt_entry_at(context, &writer, slot) = *before;
    --slot;
  }
  *flt_entry_at(context, &writer, slot) = item;
  context->flt.entry_count = static_cast<uint16_t>(count + 1);
  return MFM_OK;
}

uint32_t INT_FLT_GetEntryID(FFS_Instance* instance, MFM_Context* context, uint16_t* dlt_id,
                            uint8_t* is_directory, const char* name, uint32_t parent_id) {
  if (context == nullptr) {
    LogNoContext(kLineGetNoContext, "INT_FLT_GetEntryID");
    return MFM_ERR_NO_CONTEXT;
  }
  if (name == nullptr) return MFM_ERR_ARGUMENT;
  MFM_LockHold flt(&context->flt_lock);
  if (!flt.held()) return flt.status();
  const uint32_t count = context->flt.entry_count;
  if (count == 0) return MFM_ERR_NOT_FOUND;
  const uint32_t hash = flt_name_hash(name);

  // Any entry with the hash, then the whole run of them.
  MFM_FLT_CURSOR cursor{};
  // Signed 64-bit bounds let hi become -1 when the hash is smaller than the first one in the
  // table; an unsigned bound would wrap around. The value -1 also serves as "nothing found".
  int64_t lo = 0;
  int64_t hi = static_cast<int64_t>(count) - 1;
  int64_t found = -1;
  while (lo <= hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    const uint32_t h = flt_entry_at(context, &cursor, static_cast<uint32_t>(mid))->name_hash;
    if (h == hash) {
      found = mid;
      break;
    }
    if (h < hash) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (found < 0) return MFM_ERR_NOT_FOUND;
  // Bisection may land anywhere in a run of equal hashes, so the run is widened both ways.
  // Different names can share a hash, and the same name can exist in several directories.
  auto first = static_cast<uint32_t>(found);
  while (first > 0 && flt_entry_at(context, &cursor, first - 1)->name_hash == hash) --first;
  auto last = static_cast<uint32_t>(found);
  while (last + 1 < count && flt_entry_at(context, &cursor, last + 1)->name_hash == hash) ++last;

  // Only candidates in the directory are read from flash.
  for (uint32_t i = first; i <= last; ++i) {
    const MFM_FLT_ENTRY candidate = *flt_entry_at(context, &cursor, i);
    // Testing the directory first spares the flash read for same-hash entries that lie elsewhere.
    if (candidate.parent_id != parent_id) continue;
    // Taken while the FLT lock is already held, in the same order as in INT_FLT_Init; the opposite
    // order could deadlock against these two.
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    MFM_DLT_ENTRY* entry = nullptr;
    uint32_t status = INT_DLT_FindDLTId(context, candidate.dlt_id, &entry);
    if (status != MFM_OK) return status;
    uint8_t info[MFM_FILE_INFO_SIZE];
    status = INT_ReadInfo(instance, context, info, entry, 0, MFM_FILE_INFO_SIZE);
    if (status != MFM_OK) return status;
    // A stored name without its NUL (damaged flash) matches its 33 bytes, and
    // also the 32 characters a listing gives.
    const char* stored = reinterpret_cast<const char*>(info + MFM_FI_NAME);
    // True only when none of the 33 bytes is a NUL. The second comparison then accepts a name of
    // exactly 32 characters; the length test keeps a longer name from matching by its first 32.
    // The hash covers at most 32 characters too, so both forms reach this point.
    const bool cut = strnlen(stored, MFM_FI_NAME_SIZE) > MFM_NAME_MAX;
    if (OS_StrNCmp(stored, name, MFM_FI_NAME_SIZE) == 0 ||
        (cut && OS_StrNCmp(stored, name, MFM_NAME_MAX) == 0 &&
         strnlen(name, MFM_FI_NAME_SIZE) == MFM_NAME_MAX)) {
      // Both outputs are optional, and they are written only on a match.
      if (dlt_id != nullptr) *dlt_id = candidate.dlt_id;
      if (is_directory != nullptr) {
        *is_directory = (GetU16(info + MFM_FI_ATTRIBUTES) & MFM_ATTR_DIRECTORY) != 0 ? 1 : 0;
      }
      return MFM_OK;
    }
  }
  return MFM_ERR_NOT_FOUND;
}

uint32_t INT_FLT_DeleteEntryByID(MFM_Context* context, uint16_t dlt_id) {
  if (context == nullptr) {
    LogNoContext(kLineDeleteNoContext, "INT_FLT_DeleteEntryByID");
    return MFM_ERR_NO_CONTEXT;
  }
  MFM_LockHold flt(&context->flt_lock);
  if (!flt.held()) return flt.status();
  const uint32_t count = context->flt.entry_count;
  MFM_FLT_CURSOR reader{};
  MFM_FLT_CURSOR writer{};
  // The table is sorted by hash, not by dlt_id, so the entry has to be searched for from the
  // start.
  uint32_t index = 0;
  while (index < count && flt_entry_at(context, &reader, index)->dlt_id != dlt_id) ++index;
  if (index >= count) return MFM_ERR_NOT_FOUND;
  // Moving the later entries down by one keeps the hash order without a new sort. The old last
  // slot keeps its content but lies beyond the lowered count.
  for (uint32_t i = index; i + 1 < count; ++i) {
    *flt_entry_at(context, &writer, i) = *flt_entry_at(context, &reader, i + 1);
  }
  context->flt.entry_count = static_cast<uint16_t>(count - 1);
  return MFM_OK;
}

uint32_t INT_FLT_GetFirstEntryID(MFM_Context* context, uint16_t* dlt_id, MFM_SearchRecord* search) {
  if (context == nullptr) {
    LogNoContext(kLineFirstNoContext, "INT_FLT_GetFirstEntryID");
    return MFM_ERR_NO_CONTEXT;
  }
  if (search == nullptr) return MFM_ERR_ARGUMENT;
  MFM_LockHold flt(&context->flt_lock);
  if (!flt.held()) return flt.status();
  // Set before the search so that a directory without entries leaves the record at 0 and 1.
  search->last_index = 0;
  search->next_index = 1;
  uint32_t index = 0;
  if (FindInDirectory(context, 0, search->dir_id, &index) != MFM_OK) return MFM_ERR_NOT_FOUND;
  if (dlt_id != nullptr) *dlt_id = flt_entry_at(context, nullptr, index)->dlt_id;
  search->last_index = static_cast<uint16_t>(index);
  search->next_index = static_cast<uint16_t>(index + 1);
  return MFM_OK;
}

uint32_t INT_FLT_GetNextEntryID(MFM_Context* context, uint16_t* dlt_id, MFM_SearchRecord* search) {
  if (context == nullptr) {
    LogNoContext(kLineNextNoContext, "INT_FLT_GetNextEntryID");
    return MFM_ERR_NO_CONTEXT;
  }
  if (search == nullptr) return MFM_ERR_ARGUMENT;
  MFM_LockHold flt(&context->flt_lock);
  if (!flt.held()) return flt.status();
  uint32_t index = 0;
  // The search resumes just past the last match. If that was index 7, next_index is 8 and the
  // entries from 8 on are examined.
  if (FindInDirectory(context, search->next_index, search->dir_id, &index) != MFM_OK) {
    // With both indices at the count, a repeated call on an unchanged table starts past the last
    // entry and reports the end again.
    search->last_index = context->flt.entry_count;
    search->next_index = context->flt.entry_count;
    return MFM_ERR_NOT_FOUND;
  }
  if (dlt_id != nullptr) *dlt_id = flt_entry_at(context, nullptr, index)->dlt_id;
  search->last_index = static_cast<uint16_t>(index);
  search->next_index = static_cast<uint16_t>(index + 1);
  return MFM_OK;
}
