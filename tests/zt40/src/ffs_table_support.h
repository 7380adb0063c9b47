// Helpers of the flash file manager's table tests: a context with the
// volume geometry and locks a mount would give it, fragments placed in the
// space ledger the way the data system places them, the ledger audit that
// every table test runs after each step, and the check that no volume lock
// is left held.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pbt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pcm.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_system.h"
#include "zt40/src/os_api.h"

namespace kvtest {

// The table tests' volumes have 64 KiB blocks; their user file has the id
// 1001; a written fragment carries its kind and the valid flag.
constexpr uint32_t kSize = 0x10000;
constexpr uint16_t kNone = MFM_NO_BLOCK;
constexpr uint32_t kUser = 1001;
constexpr uint8_t kInfo = mFRAG_INFO | mFRAG_VALID;
constexpr uint8_t kData = mFRAG_DATA | mFRAG_VALID;

inline uint8_t Log2(uint32_t value) {
  uint8_t shift = 0;
  while ((1u << shift) < value) ++shift;
  return shift;
}

// Every lock slot of a volume, the PCM's two included.
inline std::vector<HANDLE*> VolumeLocks(MFM_Context* context) {
  return {&context->data_lock,     &context->dlt_lock,       &context->flt_lock,
          &context->ost_lock,      &context->pbt_lock,       &context->reclaim_lock,
          &context->pcm.link_lock, &context->pcm.bitmap_lock};
}

// Another thread takes every existing lock of the volume with a zero
// time-out (and gives it back): a lock that the calling thread still holds
// makes this fail.
inline ::testing::AssertionResult NoLockHeld(MFM_Context* context) {
  std::vector<std::string> held;
  std::thread other([&] {
    const char* names[] = {"data", "dlt", "flt", "ost", "pbt", "reclaim", "pcm link", "pcm bitmap"};
    size_t i = 0;
    for (HANDLE* slot : VolumeLocks(context)) {
      if (*slot != nullptr) {
        if (WaitForSingleObject(*slot, 0) == WAIT_OBJECT_0) {
          ReleaseMutex(*slot);
        } else {
          held.push_back(names[i]);
        }
      }
      ++i;
    }
  });
  other.join();
  if (held.empty()) return ::testing::AssertionSuccess();
  std::string list;
  for (const std::string& name : held) list += " " + name;
  return ::testing::AssertionFailure() << "locks still held:" << list;
}

// Per block, while the block has free space: free + used + reserved + the
// pages of header room = block size, and the free header count is what is
// left of the block in header slots; always: dead data within the used
// bytes (dead data and dead headers unchecked on the spare), and no figure
// that went below zero (wrapped past the block size). Replaced bytes are
// charged to the block of the base whose extent holds them, also when an
// overlay stored in another block supersedes them, so a block's replaced
// bytes may exceed its own used bytes: they are checked for the volume
// (all replaced bytes are stored somewhere: in data areas, or headers of
// pending commit records) and for wrapping past it.
inline ::testing::AssertionResult LedgerHolds(const MFM_Context* context) {
  const MFM_Geometry& g = context->geometry;
  if (context->pbt.blocks == nullptr || context->pbt.nor_blocks == nullptr) {
    return ::testing::AssertionFailure() << "no block table";
  }
  const uint64_t size = g.MFM_BlockSize;
  const uint32_t slots = g.MFM_BlockSize / g.header_size;
  std::ostringstream faults;
  uint64_t stored = 0;
  uint64_t replaced = 0;
  for (uint32_t b = 0; b < g.MFM_BlockCount; ++b) {
    const MFM_PBT_ENTRY& e = context->pbt.blocks[b];
    if (e.bad != 0) continue;
    stored += e.used_space + uint64_t{e.hdr_count} * g.header_size;
    replaced += e.replaced_data_space;
  }
  if (replaced > stored) {
    faults << "replaced bytes " << replaced << " exceed the " << stored << " bytes stored\n";
  }
  for (uint32_t b = 0; b < g.MFM_BlockCount; ++b) {
    const MFM_PBT_ENTRY& e = context->pbt.blocks[b];
    const MFM_PBT_NOR_ENTRY& n = context->pbt.nor_blocks[b];
    if (e.bad != 0) continue;
    const bool spare = b == context->spare_block;
    std::ostringstream figures;
    figures << " [free " << e.free_space << " dirty " << e.dirty_space << " used " << e.used_space
            << " replaced " << e.replaced_data_space << " reserved " << e.reserved_space << " hdr "
            << e.hdr_count << " dirty_data " << n.dirty_data_space << " free_hdr "
            << n.free_hdr_count << " dirty_hdr " << n.dirty_hdr_count << " reserved_hdr "
            << n.reserved_hdr_count << "]\n";
    auto fault = [&](const char* what) {
      faults << "block " << b << ": " << what << figures.str();
    };
    for (uint64_t bytes : {uint64_t{e.free_space}, uint64_t{e.dirty_space}, uint64_t{e.used_space},
                           uint64_t{e.reserved_space}, uint64_t{n.dirty_data_space}}) {
      if (bytes > size) fault("a byte figure went below zero or beyond the block");
    }
    if (e.replaced_data_space > stored) fault("replaced bytes went below zero");
    for (uint32_t count : {uint32_t{e.hdr_count}, uint32_t{n.free_hdr_count},
                           uint32_t{n.dirty_hdr_count}, uint32_t{n.reserved_hdr_count}}) {
      if (count > slots) fault("a header count went below zero or beyond the block");
    }
    if (!spare && n.dirty_data_space > e.used_space) fault("dead data exceeds used");
    if (!spare && n.dirty_hdr_count > e.hdr_count) fault("dead headers exceed headers");
    if (e.free_space != 0) {
      const uint32_t h =
          g.first_header_offset / g.header_size + e.hdr_count + n.reserved_hdr_count + 1;
      const uint64_t header_room = MFM_Align((h + 1) * g.header_size, g.page_size);
      if (uint64_t{e.free_space} + e.used_space + e.reserved_space + header_room != size) {
        fault("free + used + reserved + header pages differ from the block size");
      }
      if (n.free_hdr_count != (size - e.used_space - e.reserved_space) / g.header_size - h) {
        fault("free header count differs from the room left");
      }
    }
  }
  if (faults.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << faults.str();
}

// A volume's context as a mount leaves it for the tables: NOR geometry of
// `count` blocks of `block_size` bytes (pages of 256, headers of 16), the
// six volume locks, an initialised block table with every block computed
// (the spare, when given, with no room) and an empty link table. With
// `mounting` set it is left as the header pass finds it instead: the
// context mounting, no block computed yet (FinishMount computes them).
class TableContext {
 public:
  TableContext(uint32_t block_size, uint16_t count, uint16_t spare, bool mounting = false)
      : context_(std::make_unique<MFM_Context>()) {
    MFM_Context* c = context_.get();
    c->geometry.partition = 0;
    c->geometry.MFM_BlockSize = block_size;
    c->geometry.MFM_BlockCount = count;
    c->geometry.MFM_GoodBlockCount = count;
    c->geometry.page_size = MFM_PAGE_SIZE;
    c->geometry.header_size = MFM_HEADER_SIZE;
    c->geometry.first_header_offset = MFM_FIRST_HEADER_OFFSET;
    c->geometry.page_shift = Log2(MFM_PAGE_SIZE);
    c->geometry.block_shift = Log2(block_size);
    for (HANDLE* slot : {&c->pbt_lock, &c->dlt_lock, &c->ost_lock, &c->flt_lock, &c->data_lock,
                         &c->reclaim_lock}) {
      OS_Mutex_Create(slot, 0, nullptr);
    }
    c->mounting = 1;
    INT_PBT_Init(c);
    INT_DLT_Init(c);
    if (count != 0) INT_PBT_SetLastValidBlock(c);
    c->spare_block = spare;
    if (!mounting) FinishMount();
  }
  // The end of a mount's table work: every block computed, mounting over.
  void FinishMount() {
    INT_PBT_CalcAllBlocks(context_.get());
    context_->mounting = 0;
  }
  ~TableContext() {
    MFM_Context* c = context_.get();
    INT_DLT_Clear(c);
    INT_PBT_Clear(c);
    PCM_Clear(c);
    for (HANDLE* slot : {&c->pbt_lock, &c->dlt_lock, &c->ost_lock, &c->flt_lock, &c->data_lock,
                         &c->reclaim_lock}) {
      OS_Mutex_Destroy(slot);
    }
  }
  TableContext(const TableContext&) = delete;
  TableContext& operator=(const TableContext&) = delete;

  MFM_Context* get() const { return context_.get(); }
  MFM_Context* operator->() const { return context_.get(); }
  MFM_PBT_ENTRY& block(uint16_t b) const { return context_->pbt.blocks[b]; }
  MFM_PBT_NOR_ENTRY& nor(uint16_t b) const { return context_->pbt.nor_blocks[b]; }

 private:
  std::unique_ptr<MFM_Context> context_;
};

// Where a record went: its data address (the block's first address for a
// record without data) and its header slot.
struct Placed {
  uint32_t address;
  uint16_t slot;
};

// Data and information links in the files' chains whose edit was neither
// committed nor given up. With no stream open there are none: every edit
// has been committed, or given up when its write or commit record failed.
inline size_t PendingLinks(const MFM_Context* context) {
  size_t pending = 0;
  for (const MFM_DLT_PAGE* page = &context->dlt.first_page; page != nullptr; page = page->next) {
    for (const MFM_DLT_ENTRY& entry : page->entries) {
      for (const MFM_LINK* l = MFM_DLT_FirstLink(&entry); l != nullptr; l = l->next) {
        const uint8_t kind = MFM_FragKindOf(l->flags);
        if ((kind == mFRAG_DATA || kind == mFRAG_INFO) && (l->flags & mFRAG_VALID) == 0) {
          pending += 1;
        }
      }
    }
  }
  return pending;
}

// Accounts a record in a block as the data system does (its data area
// placed below the block's used area, its header in the next slot) and
// tells where it went.
inline Placed PlaceRecord(MFM_Context* context, uint16_t block, uint32_t size) {
  const uint32_t block_address = mMFM_BLOCK_ADDRESS(context, block);
  const uint32_t end = block_address + context->geometry.MFM_BlockSize;
  const Placed placed = {
      size == 0 ? block_address
                : end - context->pbt.blocks[block].used_space - MFM_Align(size, MFM_PAGE_SIZE),
      context->pbt.blocks[block].hdr_count};
  INT_PBT_AddHeader(context, size, block, true);
  return placed;
}

inline MFM_FragDesc Header(uint32_t file_id, uint32_t edit, uint8_t type, uint32_t size,
                           uint32_t offset) {
  MFM_FragDesc d{};
  d.file_id = file_id;
  d.edit_num = edit;
  d.type = type;
  d.size = size;
  d.offset = offset;
  return d;
}

// Places a record in a block and appends its link at run time; the link is
// returned (none when the append failed).
inline MFM_LINK* WriteRecord(MFM_Context* context, uint16_t block, const MFM_FragDesc& d) {
  const Placed placed = PlaceRecord(context, block, d.size);
  MFM_LINK* link = INT_DLT_NewLink();
  if (INT_DLT_AppendLink(context, link, &d, placed.address, placed.slot) != MFM_OK) {
    INT_DLT_FreeLink(link);
    return nullptr;
  }
  return link;
}

// Places a record in a block and hands it to the mount's link rules, as the
// header pass does.
inline uint32_t ScanRecord(MFM_Context* context, uint16_t block, const MFM_FragDesc& d) {
  const Placed placed = PlaceRecord(context, block, d.size);
  return INT_DLT_AddLink(context, &d, placed.address, placed.slot);
}

// The links of an entry's chain (or truncate list) in order.
inline std::vector<MFM_LINK*> Links(MFM_LINK* first) {
  std::vector<MFM_LINK*> links;
  for (MFM_LINK* link = MFM_DLT_IsClaimed(first) ? nullptr : first; link != nullptr;
       link = link->next) {
    links.push_back(link);
  }
  return links;
}

// The entry of a file id (none when the file has none).
inline MFM_DLT_ENTRY* EntryOf(MFM_Context* context, uint32_t file_id) {
  uint16_t id;
  MFM_DLT_ENTRY* entry = nullptr;
  INT_DLT_FindFileId(context, file_id, &id, &entry);
  return entry;
}

// What ffs_log_error wrote while `run` ran.
template <typename Run>
std::string FfsLogOf(Run run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

// True when `log` is exactly one engine error line ("ffs: source|Line
// n|Call call| ERROR: message") with any line number.
inline ::testing::AssertionResult IsErrorLine(const std::string& log, const char* source,
                                              const char* call, const char* message) {
  const std::string prefix = std::string("ffs: ") + source + "|Line ";
  const std::string suffix = std::string("|Call ") + call + "| ERROR: " + message;
  bool ok = log.size() > prefix.size() + suffix.size() &&
            log.compare(0, prefix.size(), prefix) == 0 &&
            log.compare(log.size() - suffix.size(), suffix.size(), suffix) == 0;
  if (ok) {
    const std::string line = log.substr(prefix.size(), log.size() - prefix.size() - suffix.size());
    ok = line.find_first_not_of("0123456789") == std::string::npos;
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "log was \"" << log << "\", expected " << prefix << "<n>" << suffix;
}

}  // namespace kvtest
