// Block reclaim of the flash file manager.
//
// A reclaim walks the victim's headers once. Each live record is copied
// into the spare block (or merged with the following small fragments of the
// same file) and every link of the file that pointed into the record is
// re-pointed at the copy at once, so the chains never need rebuilding: the
// offsets, sizes and order of the links stay as they were, only the
// addresses (and for a merge the fragment the links belong to) change.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_reclaim.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_ost.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pbt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_scan.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_system.h"
#include "zt40/src/os_api.h"

namespace {

// Lines named by the reclaim's error-log messages.
constexpr int kLineInitNoContext = 101;
constexpr int kLineBuffersMissing = 160;
constexpr int kLineVictimRange = 165;
constexpr int kLineSlotRange = 212;
constexpr int kLineInvalidEntry = 318;
constexpr int kLineLinkNull = 341;
constexpr int kLineDeleteFailed = 346;
constexpr int kLineFragOffset = 402;
constexpr int kLineBlockSize = 411;
constexpr int kLineAddress = 419;
constexpr int kLineSpareAddress = 480;
constexpr int kLineArrayFull = 520;
constexpr int kLineArrayMatch = 531;
constexpr int kLineReservedSpace = 610;
constexpr int kLineContextCheck = 618;
constexpr int kLineFileBlock = 690;
constexpr int kLineCommitBlock = 694;
constexpr int kLineIbcNoContext = 740;
constexpr int kLineIbcNoEntry = 745;
constexpr int kLineIbcCount = 750;
constexpr int kLineTruncNoContext = 780;
constexpr int kLineTruncNoLink = 785;
constexpr int kLineFinishNoContext = 820;

constexpr const char* kCallInit = "INT_RECL_Init";
constexpr const char* kCallReclaim = "INT_RECL_ReclaimBlock";
constexpr const char* kCallData = "reclaim_data_frag";
constexpr const char* kCallMerge = "merge_copy";
constexpr const char* kCallCopy = "non_merge_copy";
constexpr const char* kCallInsert = "dlt_id_array_insert";
constexpr const char* kCallIbc = "ibc_decrement";
constexpr const char* kCallTruncate = "INT_RECL_Truncate";
constexpr const char* kCallFinish = "INT_RECL_FinishReclaim";

void LogError(int line, const char* call, const char* message) {
  ffs_log_error(MFM_INT_RECLAIM_SOURCE, line, call, message);
}

// Per-volume reclaim conditions kept between reclaims, cleared by a mount
// (INT_RECL_Init) and an unmount (INT_RECL_Clear):
// - refused: the spare holds the partial copy of a failed reclaim; no
//   further reclaim may write into it before a mount has erased it;
// - no gain: the last reclaim gave the volume no room (the victim's bytes
//   were all still needed). Allocation then does not reclaim again for
//   replaced bytes alone, which would copy the same bytes back and forth
//   without end; dirty space, or an explicit reclaim, still does. Cleared
//   as well as soon as bytes go dead or are replaced (a later overwrite,
//   truncation or delete): a reclaim may gain them.
constexpr uint8_t kRefused = 0x01;
constexpr uint8_t kNoGain = 0x02;
// - spare to erase: a reclaim gave its copy up (a write or read failed
//   before the copy was complete on flash); the tables were put back as
//   they were, but the spare still holds the partial copy and the next
//   reclaim erases it first;
// - release pending: the copy was complete and the tables switched, but
//   the emptied block (now the spare) is still to be erased and the copy's
//   block header marked in service; the next reclaim does it first, as a
//   mount would.
constexpr uint8_t kSpareToErase = 0x08;
constexpr uint8_t kReleasePending = 0x10;
// - compacting: a compaction's own write is running; the room it asks for
//   comes from reclaims only, never from a compaction inside it.
constexpr uint8_t kCompacting = 0x04;
std::mutex g_conditions_lock;
std::map<const MFM_Context*, uint8_t> g_conditions;

[[nodiscard]] bool HasCondition(const MFM_Context* context, uint8_t condition) {
  std::lock_guard<std::mutex> hold(g_conditions_lock);
  const auto it = g_conditions.find(context);
  return it != g_conditions.end() && (it->second & condition) != 0;
}
void SetCondition(const MFM_Context* context, uint8_t condition, bool on) {
  std::lock_guard<std::mutex> hold(g_conditions_lock);
  uint8_t& bits = g_conditions[context];
  bits = static_cast<uint8_t>(on ? bits | condition : bits & ~condition);
  if (bits == 0) g_conditions.erase(context);
}
// Per volume, the file whose write asked for the running reclaim: its
// write was cut to the extents as they were, so they must stay.
// A compaction's write nests inside the write that asked for room: both
// files are kept.
std::map<const MFM_Context*, std::vector<uint32_t>> g_writing;

[[nodiscard]] bool Writing(const MFM_Context* context, uint32_t file_id) {
  std::lock_guard<std::mutex> hold(g_conditions_lock);
  const auto it = g_writing.find(context);
  return it != g_writing.end() &&
         std::find(it->second.begin(), it->second.end(), file_id) != it->second.end();
}

[[nodiscard]] bool Refused(const MFM_Context* context) { return HasCondition(context, kRefused); }
void SetRefused(const MFM_Context* context, bool refused) {
  SetCondition(context, kRefused, refused);
}

[[nodiscard]] uint32_t Align(const MFM_Context* context, uint32_t x) {
  return MFM_Align(x, context->geometry.page_size);
}
[[nodiscard]] uint32_t BlockStart(const MFM_Context* context, uint16_t block) {
  return mMFM_BLOCK_ADDRESS(context, block);
}
[[nodiscard]] uint16_t BlockOf(const MFM_Context* context, uint32_t address) {
  return mMFM_BLOCK_OF(context, address);
}
[[nodiscard]] uint8_t KindOf(const MFM_LINK* link) { return MFM_FragKindOf(link->flags); }
[[nodiscard]] bool IsPiece(const MFM_LINK* link) {
  return KindOf(link) == mFRAG_DATA || KindOf(link) == mFRAG_INFO;
}
[[nodiscard]] bool IsCommitted(uint8_t flags) {
  return (flags & (mFRAG_COMMIT_REQ | mFRAG_VALID)) == (mFRAG_COMMIT_REQ | mFRAG_VALID);
}
[[nodiscard]] uint32_t FragStart(const MFM_LINK* link) { return link->offset - (link->data_addr - link->frag_addr); }
[[nodiscard]] uint64_t FragEnd(const MFM_LINK* link) { return uint64_t{FragStart(link)} + link->orig_size; }
[[nodiscard]] uint64_t LinkEnd(const MFM_LINK* link) { return uint64_t{link->offset} + link->size; }

MFM_FragDesc Descriptor(uint32_t file_id, uint32_t edit_num, uint8_t type, uint32_t size,
                        uint32_t offset) {
  MFM_FragDesc d;
  std::memset(&d, 0xFF, sizeof d);
  d.file_id = file_id;
  d.edit_num = edit_num;
  d.type = type;
  d.size = size;
  d.offset = offset;
  d.data = nullptr;
  d.hole = 0;
  return d;
}

// ---- header bitmap ----

[[nodiscard]] uint32_t SlotInRange(const MFM_Context* context, uint32_t slot) {
  if (context->reclaim.header_bitmap == nullptr ||
      slot >= MFM_RECL_BitmapWords(context) * 32u) {
    LogError(kLineSlotRange, kCallData, "Invalid header index");
    return MFM_ERR_CONSISTENCY;
  }
  return MFM_OK;
}
[[nodiscard]] bool Consumed(const MFM_Context* context, uint32_t slot) {
  return (context->reclaim.header_bitmap[slot / 32u] >> (slot % 32u) & 1u) != 0;
}
void MarkConsumed(MFM_Context* context, uint32_t slot) {
  context->reclaim.header_bitmap[slot / 32u] |= 1u << (slot % 32u);
}

// ---- the file-id array ----

MFM_RECL_FILE_ID* ArrayEntry(MFM_Context* context, uint32_t file_id) {
  MFM_RECL_FILE_ID* ids = context->reclaim.file_ids;
  if (ids == nullptr) return nullptr;
  for (uint16_t i = 0; i < context->reclaim.file_id_count; ++i) {
    if (ids[i].file_id == file_id) return &ids[i];
  }
  return nullptr;
}

void FreeArray(MFM_Context* context) {
  MFM_RECL_FILE_ID* ids = context->reclaim.file_ids;
  if (ids != nullptr) {
    for (uint16_t i = 0; i < context->reclaim.file_id_count; ++i) {
      MFM_LINK* link = ids[i].links;
      while (link != nullptr) {
        MFM_LINK* next = link->next;
        INT_DLT_FreeLink(link);
        link = next;
      }
      ids[i].links = nullptr;
    }
  }
  context->reclaim.file_id_count = 0;
}

// A link for a record just placed in the spare (at Spare_Blk_Data_Addr and
// the spare header slot), kept in its file's list sorted by (offset, edit).
[[nodiscard]] uint32_t dlt_id_array_insert(MFM_Context* context, const MFM_FragDesc* record) {
  MFM_ReclaimState& r = context->reclaim;
  MFM_RECL_FILE_ID* entry = ArrayEntry(context, record->file_id);
  if (entry == nullptr) {
    if (r.file_ids == nullptr || r.file_id_count >= MFM_RECL_FileIdCapacity(context)) {
      LogError(kLineArrayFull, kCallInsert, "file id array is full");
      return MFM_ERR_CONSISTENCY;
    }
    entry = &r.file_ids[r.file_id_count++];
    entry->links = nullptr;
    entry->file_id = record->file_id;
  }
  MFM_LINK** slot = &entry->links;
  while (*slot != nullptr &&
         ((*slot)->offset < record->offset ||
          ((*slot)->offset == record->offset && (*slot)->edit_num < record->edit_num))) {
    slot = &(*slot)->next;
  }
  const MFM_LINK* at = *slot;
  if (at != nullptr && at->offset == record->offset && at->edit_num == record->edit_num &&
      at->size == record->size && at->orig_size == record->size) {
    LogError(kLineArrayMatch, kCallInsert, "Matching link not found");
    return MFM_ERR_CONSISTENCY;
  }
  MFM_LINK* link = INT_DLT_NewLink();
  if (link == nullptr) return MFM_ERR_NO_MEMORY;
  link->data_addr = r.Spare_Blk_Data_Addr;
  link->frag_addr = r.Spare_Blk_Data_Addr;
  link->hdr_index = r.spare_header_slot;
  link->offset = record->offset;
  link->edit_num = record->edit_num;
  link->flags = record->type;
  link->size = record->size;
  link->orig_size = record->size;
  link->next = *slot;
  *slot = link;
  return MFM_OK;
}

// Records written into the spare earlier in this reclaim that `record`
// supersedes (starting at or after it, no newer, ending within it) are dead
// space of the spare.
void dlt_id_array_prune(MFM_Context* context, const MFM_FragDesc* record, const MFM_LINK* keep) {
  MFM_RECL_FILE_ID* entry = ArrayEntry(context, record->file_id);
  if (entry == nullptr) return;
  const uint64_t end = uint64_t{record->offset} + record->size;
  MFM_LINK** slot = &entry->links;
  while (*slot != nullptr) {
    MFM_LINK* link = *slot;
    if (link != keep && link->offset >= record->offset && link->edit_num <= record->edit_num &&
        uint64_t{link->offset} + link->orig_size <= end) {
      *slot = link->next;
      {
        MFM_LockHold pbt(&context->pbt_lock);
        INT_PBT_UpdateDirtySpace(context, link->orig_size, context->reclaim.spare_block);
      }
      INT_DLT_FreeLink(link);
      continue;
    }
    slot = &link->next;
  }
}

// ---- the file's stale byte count ----

void ibc_decrement(MFM_Context* context, MFM_DLT_ENTRY* entry, uint32_t bytes) {
  if (context == nullptr) {
    LogError(kLineIbcNoContext, kCallIbc, "MFM_Context is NULL.");
    return;
  }
  if (entry == nullptr) {
    LogError(kLineIbcNoEntry, kCallIbc, "dlt_entry_ptr is NULL");
    return;
  }
  if (bytes > entry->ibc) {
    LogError(kLineIbcCount, kCallIbc, "Invalid byte count");
    return;
  }
  entry->ibc -= bytes;
  MFM_LINK* trunc = entry->trunc_link;
  if (trunc == nullptr || (trunc->flags & mFRAG_VALID) == 0) return;
  bool going;
  if (entry->ibc == 0) {
    const bool system = entry->file_id < MFM_SYSTEM_FILE_COUNT;
    going = !(system && trunc->offset == 0 && entry->total_size == 0 &&
              !(MFM_FragKindOf(trunc->flags) == mFRAG_RESET && entry->file_info_cnt == 0));
  } else {
    going = MFM_DLT_FirstLink(entry) == nullptr && trunc->offset != 0;
  }
  if (!going) return;
  entry->trunc_link = trunc->next;
  // A truncate-list link of a mounted volume is always of the truncate kind
  // and the PBT lock is there: this cannot fail, and the link is off the list.
  (void)INT_DLT_DeleteTruncateLink(context, trunc);
}

// ---- replaced space ----

// The replaced bytes each block is charged with by the chains: the bytes of
// a fragment that are no longer part of its file, charged to the block of
// the base whose extent holds the fragment. Added into `charges`.
void AddCharges(const MFM_Context* context, const MFM_DLT_ENTRY* entry,
                std::vector<uint64_t>* charges) {
  struct Fragment {
    uint16_t block;
    uint64_t live;
    uint32_t orig;
  };
  std::map<uint32_t, Fragment> fragments;
  uint64_t extent_end = 0;
  uint16_t base_block = MFM_NO_BLOCK;
  for (const MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
    if (!IsPiece(link)) continue;
    if (link->offset == extent_end && link->orig_size != 0) {
      base_block = BlockOf(context, link->frag_addr);
      extent_end = FragEnd(link);
    }
    auto [it, fresh] = fragments.try_emplace(link->frag_addr, Fragment{base_block, 0, 0});
    it->second.live += link->size;
    it->second.orig = link->orig_size;
  }
  for (const auto& [addr, f] : fragments) {
    if (f.block < charges->size() && f.live < f.orig) (*charges)[f.block] += f.orig - f.live;
  }
}

std::vector<uint64_t> Charges(MFM_Context* context) {
  std::vector<uint64_t> charges(context->geometry.MFM_BlockCount, 0);
  for (MFM_DLT_PAGE* page = &context->dlt.first_page; page != nullptr; page = page->next) {
    for (const MFM_DLT_ENTRY& entry : page->entries) {
      if (MFM_DLT_EntryIsFree(&entry)) continue;
      AddCharges(context, &entry, &charges);
    }
  }
  return charges;
}

// ---- giving a copy up ----

// What a reclaim's copy pass may change in the tables before its copy is
// complete on flash (links re-pointed, merged or dropped, the files' stale
// and information counts, commit links, work in progress, the block
// table), taken before the pass and put back in place when the copy is
// given up: the tables then describe the flash as it was, the victim
// holding everything. The nodes the pass frees are held meanwhile, so that
// the chains and the open streams that point at them stay valid.
class TableUndo {
 public:
  TableUndo() = default;
  TableUndo(const TableUndo&) = delete;
  TableUndo& operator=(const TableUndo&) = delete;
  ~TableUndo() { Keep(); }

  // Takes the tables (the DLT and PBT locks held); 0x8911 when memory for
  // it is refused, nothing held then.
  [[nodiscard]] uint32_t Take(MFM_Context* context);
  // Puts the tables back as taken and frees the held nodes they did not
  // hold (the reclaim's own links).
  void Restore(MFM_Context* context);
  // The copy is complete: the held nodes are freed.
  void Keep();

 private:
  template <typename Node>
  void TakeList(Node* head, std::vector<std::pair<Node*, Node>>* nodes) {
    for (Node* n = head; n != nullptr; n = n->next) nodes->emplace_back(n, *n);
  }

  std::vector<std::pair<MFM_DLT_ENTRY*, MFM_DLT_ENTRY>> entries_;
  std::vector<std::pair<MFM_LINK*, MFM_LINK>> links_;
  MFM_COMMIT_LINK* commit_head_ = nullptr;
  std::vector<std::pair<MFM_COMMIT_LINK*, MFM_COMMIT_LINK>> commits_;
  MFM_PLR_WIP* wip_head_ = nullptr;
  std::vector<std::pair<MFM_PLR_WIP*, MFM_PLR_WIP>> wips_;
  std::vector<MFM_PBT_ENTRY> blocks_;
  std::vector<MFM_PBT_NOR_ENTRY> nor_blocks_;
  std::vector<void*> held_;
  bool holding_ = false;
};

uint32_t TableUndo::Take(MFM_Context* context) {
  try {
    for (MFM_DLT_PAGE* page = &context->dlt.first_page; page != nullptr; page = page->next) {
      for (MFM_DLT_ENTRY& entry : page->entries) {
        entries_.emplace_back(&entry, entry);
        TakeList(MFM_DLT_FirstLink(&entry), &links_);
        TakeList(entry.trunc_link, &links_);
      }
    }
    commit_head_ = context->dlt.commit_links;
    TakeList(commit_head_, &commits_);
    wip_head_ = context->dlt.wip_list;
    TakeList(wip_head_, &wips_);
    const uint32_t count = std::max<uint32_t>(context->geometry.MFM_BlockCount, 1);
    blocks_.assign(context->pbt.blocks, context->pbt.blocks + count);
    nor_blocks_.assign(context->pbt.nor_blocks, context->pbt.nor_blocks + count);
    // Room for every node the pass can free: those of the tables and the
    // reclaim's own links (at most one per header slot of the victim).
    held_.reserve(links_.size() + commits_.size() + wips_.size() +
                  MFM_RECL_BitmapWords(context) * 32u);
  } catch (const std::bad_alloc&) {
    return MFM_ERR_NO_MEMORY;
  }
  INT_DLT_HoldFrees(&held_);
  holding_ = true;
  return MFM_OK;
}

void TableUndo::Restore(MFM_Context* context) {
  INT_DLT_HoldFrees(nullptr);
  holding_ = false;
  for (const auto& [node, value] : entries_) *node = value;
  for (const auto& [node, value] : links_) *node = value;
  context->dlt.commit_links = commit_head_;
  for (const auto& [node, value] : commits_) *node = value;
  context->dlt.wip_list = wip_head_;
  for (const auto& [node, value] : wips_) *node = value;
  std::copy(blocks_.begin(), blocks_.end(), context->pbt.blocks);
  std::copy(nor_blocks_.begin(), nor_blocks_.end(), context->pbt.nor_blocks);
  std::set<const void*> taken;
  for (const auto& [node, value] : links_) taken.insert(node);
  for (const auto& [node, value] : commits_) taken.insert(node);
  for (const auto& [node, value] : wips_) taken.insert(node);
  for (void* node : held_) {
    if (taken.count(node) == 0) OS_MemFree(node);
  }
  held_.clear();
}

void TableUndo::Keep() {
  if (!holding_) return;
  INT_DLT_HoldFrees(nullptr);
  holding_ = false;
  for (void* node : held_) OS_MemFree(node);
  held_.clear();
}

// Erases the spare after a copy was given up: 0, or the device's status
// (the spare is then left to the next reclaim to erase).
[[nodiscard]] uint32_t EraseGivenUpCopy(FFS_Instance* instance, MFM_Context* context) {
  const uint32_t status = INT_RECL_FinishReclaim(instance, context, MFM_NO_BLOCK, nullptr);
  SetCondition(context, kSpareToErase, status != MFM_OK);
  return status;
}

// Whether the block header at `block` reads as a complete copy (a mount
// would finish that reclaim).
[[nodiscard]] bool ReadsAsCopyComplete(FFS_Instance* instance, const MFM_Context* context, uint16_t block) {
  uint8_t bytes[MFM_BLOCK_HEADER_SIZE];
  if (FlashDevRead(instance, context->geometry.partition, bytes, mMFM_BLOCK_ADDRESS(context, block),
                   MFM_BLOCK_HEADER_SIZE) != FLASH_DEV_OK) {
    return false;
  }
  MFM_BlockHeader header;
  MFM_DecodeBlockHeader(bytes, &header);
  return MFM_ClassifyBlockHeader(&header) == MFM_BLOCK_COPY_COMPLETE;
}

// ---- one reclaim ----

// A range [start, end) of a file that one record copied by the reclaim holds.
struct Group {
  uint32_t start;
  uint32_t end;
};

struct Reclaimer {
  Reclaimer(FFS_Instance* instance, MFM_Context* context)
      : instance_(instance), context_(context), r_(context->reclaim), g_(context->geometry) {}

  [[nodiscard]] uint32_t CopyPass();
  [[nodiscard]] uint32_t SwitchTables(const std::vector<uint64_t>& charges_before);

  [[nodiscard]] uint32_t WriteBlockHeader(uint16_t block, uint16_t number, uint8_t a, uint8_t b, uint8_t c);
  [[nodiscard]] uint32_t PlaceData(uint32_t size, const char* call);
  [[nodiscard]] uint32_t WriteSpareHeader(MFM_FragDesc* record, const char* call);
  [[nodiscard]] uint32_t DataRecord(const MFM_FragDesc& record);
  [[nodiscard]] uint32_t NoLiveByte(const MFM_FragDesc& record, MFM_DLT_ENTRY* entry);
  [[nodiscard]] uint32_t CopyUnchanged(const MFM_FragDesc& record, MFM_DLT_ENTRY* entry, uint8_t type,
                         bool committed);
  [[nodiscard]] uint32_t Merge(const MFM_FragDesc& record, MFM_DLT_ENTRY* entry,
                 const std::set<uint32_t>& fragments, uint32_t start, uint64_t end,
                 uint32_t edit);
  [[nodiscard]] bool RunHolds(const MFM_DLT_ENTRY* entry, const std::set<uint32_t>& fragments, uint32_t start,
                uint64_t end, uint32_t edit) const;
  [[nodiscard]] uint32_t Shed(const MFM_FragDesc& record, MFM_DLT_ENTRY* entry, uint32_t frag_addr,
                const std::vector<Group>& groups);
  [[nodiscard]] bool SheddingPays(const MFM_DLT_ENTRY* entry, const MFM_LINK* link, uint32_t size,
                    std::vector<Group>* groups) const;
  [[nodiscard]] uint32_t CommitRecord(const MFM_FragDesc& record);
  [[nodiscard]] uint32_t DeleteRecord(const MFM_FragDesc& record);
  [[nodiscard]] uint32_t TruncateRecord(const MFM_FragDesc& record);
  [[nodiscard]] uint32_t Assemble(uint32_t base, const std::vector<MFM_LINK*>& pieces, uint32_t start);

  FFS_Instance* instance_;
  MFM_Context* context_;
  MFM_ReclaimState& r_;
  const MFM_Geometry& g_;
  std::vector<uint32_t> shed_;  // files whose fragments were copied in part
};

uint32_t Reclaimer::WriteBlockHeader(uint16_t block, uint16_t number, uint8_t a, uint8_t b,
                                     uint8_t c) {
  const MFM_BlockHeader header = MFM_MakeBlockHeader(number, a, b, c);
  uint8_t bytes[MFM_BLOCK_HEADER_SIZE];
  MFM_EncodeBlockHeader(&header, bytes);
  return FlashDevWrite(instance_, g_.partition, bytes, BlockStart(context_, block),
                       MFM_BLOCK_HEADER_SIZE);
}

// Takes a data area of align(size) bytes below the spare's last one; the
// header list (with the slot that ends it) must stay above it.
uint32_t Reclaimer::PlaceData(uint32_t size, const char* call) {
  const uint64_t start = BlockStart(context_, r_.spare_block);
  const uint64_t area = Align(context_, size);
  const uint64_t headers_end =
      start + g_.first_header_offset + (uint64_t{r_.spare_header_slot} + 2u) * g_.header_size;
  if (area > r_.Spare_Blk_Data_Addr || r_.Spare_Blk_Data_Addr - area < headers_end) {
    LogError(kLineBlockSize, call, "Invalid block size");
    return MFM_ERR_CONSISTENCY;
  }
  r_.Spare_Blk_Data_Addr -= static_cast<uint32_t>(area);
  return MFM_OK;
}

uint32_t Reclaimer::WriteSpareHeader(MFM_FragDesc* record, const char* call) {
  const uint64_t start = BlockStart(context_, r_.spare_block);
  const uint64_t address =
      start + g_.first_header_offset + uint64_t{r_.spare_header_slot} * g_.header_size;
  if (r_.Spare_Blk_Data_Addr < start || r_.Spare_Blk_Data_Addr > start + g_.MFM_BlockSize ||
      address + 2u * g_.header_size > r_.Spare_Blk_Data_Addr) {
    LogError(kLineSpareAddress, call, "Invalid mMFM_BLOCK_ADDRESS");
    return MFM_ERR_CONSISTENCY;
  }
  const uint32_t status = INT_WriteHdr(instance_, context_, record, static_cast<uint32_t>(address));
  if (status != MFM_OK) return status;
  r_.spare_header_slot += 1;
  return MFM_OK;
}

[[nodiscard]] uint32_t StartCopy(Reclaimer& rc, uint16_t spare, uint16_t victim) {
  const uint8_t S = MFM_BLOCK_STATE_SET, C = MFM_BLOCK_STATE_CLEAR;
  uint32_t status = rc.WriteBlockHeader(spare, MFM_NO_BLOCK, C, S, C);
  if (status == MFM_OK) status = rc.WriteBlockHeader(spare, victim, C, S, C);
  return status;
}

[[nodiscard]] uint32_t ReleaseVictim(Reclaimer& rc, uint16_t spare, uint16_t victim) {
  const uint8_t S = MFM_BLOCK_STATE_SET;
  uint8_t zeros[MFM_BLOCK_HEADER_SIZE] = {};
  const uint32_t partition = rc.g_.partition;
  uint32_t status = FlashDevWrite(rc.instance_, partition, zeros, BlockStart(rc.context_, victim),
                                  MFM_BLOCK_HEADER_SIZE);
  if (status == MFM_OK) {
    status = FlashDevEraseBlock(rc.instance_, partition, BlockStart(rc.context_, victim));
  }
  if (status == MFM_OK) {
    const uint8_t magic[2] = {MFM_BLOCK_MAGIC & 0xFF, MFM_BLOCK_MAGIC >> 8};
    status = FlashDevWrite(rc.instance_, partition, magic, BlockStart(rc.context_, victim), 2);
  }
  if (status == MFM_OK) status = rc.WriteBlockHeader(spare, victim, S, S, S);
  return status;
}

// Copies the live pieces of a merged record into its data area at `base`
// (the record starting at internal offset `start`): whole pages of a piece
// go flash to flash, a partial page is assembled in the page buffer from the
// pieces that follow, and the last piece's bytes go flash to flash when it
// starts on a page of its own. Each byte of the area is written at most
// once; bytes no piece supplies stay erased.
uint32_t Reclaimer::Assemble(uint32_t base, const std::vector<MFM_LINK*>& pieces, uint32_t start) {
  const uint32_t page = g_.page_size;
  uint8_t* buffer = r_.page_buffer;
  bool buffered = false;
  uint32_t buffer_at = 0;  // offset in the area of the buffered page
  uint32_t filled = 0;     // bytes of the buffered page up to the last assembled one
  auto flush = [&]() -> uint32_t {
    if (!buffered) return MFM_OK;
    buffered = false;
    if (buffer_at > g_.MFM_BlockSize) {
      LogError(kLineAddress, kCallMerge, "Invalid write address");
      return MFM_ERR_CONSISTENCY;
    }
    return FlashDevWrite(instance_, g_.partition, buffer, uint64_t{base} + buffer_at, filled);
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    const MFM_LINK* link = pieces[i];
    if (link->offset < start) {
      LogError(kLineFragOffset, kCallMerge, "Invalid offset");
      return MFM_ERR_CONSISTENCY;
    }
    uint32_t at = link->offset - start;  // where the piece goes in the area
    uint32_t source = link->data_addr;
    uint32_t left = link->size;
    const bool last = i + 1 == pieces.size();
    while (left > 0) {
      if (buffered && at >= buffer_at + page) {
        const uint32_t status = flush();
        if (status != MFM_OK) return status;
      }
      if (!buffered) {
        if (at % page == 0) {
          const uint32_t straight = last ? left : left / page * page;
          if (straight > 0) {
            const uint32_t status = FLASH_Copy(instance_, g_.partition, uint64_t{base} + at,
                                               source, straight, buffer, page);
            if (status != MFM_OK) return status;
            at += straight;
            source += straight;
            left -= straight;
            continue;
          }
        }
        std::memset(buffer, 0xFF, page);
        buffered = true;
        buffer_at = at / page * page;
        filled = 0;
      }
      const uint32_t within = at - buffer_at;
      const uint32_t n = std::min(left, page - within);
      const uint32_t status = FlashDevRead(instance_, g_.partition, buffer + within, source, n);
      if (status != MFM_OK) return status;
      filled = std::max(filled, within + n);
      at += n;
      source += n;
      left -= n;
      if (within + n == page) {
        const uint32_t flushed = flush();
        if (flushed != MFM_OK) return flushed;
      }
    }
  }
  return flush();
}

// A merged record may replace the fragments of the run only when the file
// reads the same afterwards, now and after a mount rebuilds it from flash,
// and the chain keeps its shape (bases that tile the file, overlays inside
// one base's extent): no piece of those fragments lies before the record,
// every other link it overlaps is newer than the record's edit, and either
// it lies inside one extent without replacing that extent's base, or it
// starts and ends with extents whose bases are all among its fragments.
bool Reclaimer::RunHolds(const MFM_DLT_ENTRY* entry, const std::set<uint32_t>& fragments,
                         uint32_t start, uint64_t end, uint32_t edit) const {
  struct Extent {
    uint64_t start, end;
    uint32_t base;  // fragment address of the extent's base
  };
  std::vector<Extent> extents;
  uint64_t extent_end = 0;
  for (const MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
    if (!IsPiece(link)) continue;
    if (link->offset == extent_end && link->orig_size != 0) {
      extents.push_back({FragStart(link), FragEnd(link), link->frag_addr});
      extent_end = FragEnd(link);
    }
    if (fragments.count(link->frag_addr) != 0) {
      if (link->offset < start || LinkEnd(link) > end) return false;
    } else if (link->size != 0 && link->offset < end && LinkEnd(link) > start &&
               link->edit_num <= edit) {
      return false;
    }
  }
  if (end <= start) return false;
  const Extent* first = nullptr;
  const Extent* last = nullptr;
  for (const Extent& e : extents) {
    if (e.start <= start && start < e.end) first = &e;
    if (e.start <= end - 1 && end - 1 < e.end) last = &e;
  }
  if (first == nullptr || last == nullptr) return false;
  if (first == last) {
    return fragments.count(first->base) != 0 || start != first->start || end < first->end;
  }
  if (first->start != start || last->end != end) return false;
  for (const Extent* e = first; e <= last; ++e) {
    if (fragments.count(e->base) == 0) return false;
  }
  return true;
}

uint32_t Reclaimer::CopyUnchanged(const MFM_FragDesc& record, MFM_DLT_ENTRY* entry, uint8_t type,
                                  bool committed) {
  const uint32_t from = r_.victim_data_addr;
  uint32_t status = PlaceData(record.size, kCallCopy);
  if (status != MFM_OK) return status;
  MFM_FragDesc copy = Descriptor(record.file_id, record.edit_num, type, record.size, record.offset);
  status = dlt_id_array_insert(context_, &copy);
  if (status != MFM_OK) return status;
  const uint32_t to = r_.Spare_Blk_Data_Addr;
  status = FLASH_Copy(instance_, g_.partition, to, from, record.size, r_.page_buffer,
                      g_.page_size);
  if (status != MFM_OK) return status;
  const uint16_t slot = r_.spare_header_slot;
  status = WriteSpareHeader(&copy, kCallCopy);
  if (status != MFM_OK) return status;
  for (MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
    if (!IsPiece(link) || link->frag_addr != from) continue;
    link->data_addr = to + (link->data_addr - from);
    link->frag_addr = to;
    link->hdr_index = slot;
    if (committed) link->flags = static_cast<uint8_t>(MFM_FragKindOf(link->flags) | mFRAG_VALID);
  }
  return MFM_OK;
}

// Merges the fragments of a run into one valid record in the spare: its
// data area spans [start, end) of the file, its edit is the newest of the
// run, and every link of those fragments is re-pointed into it.
uint32_t Reclaimer::Merge(const MFM_FragDesc& record, MFM_DLT_ENTRY* entry,
                          const std::set<uint32_t>& fragments, uint32_t start, uint64_t end,
                          uint32_t edit) {
  if (start > end) {
    LogError(kLineFragOffset, kCallData, "Invalid frag offset");
    return MFM_ERR_CONSISTENCY;
  }
  const uint32_t size = static_cast<uint32_t>(end - start);
  entry->ibc += size;
  ibc_decrement(context_, entry, record.size);
  uint32_t status = PlaceData(size, kCallMerge);
  if (status != MFM_OK) return status;
  MFM_FragDesc merged =
      Descriptor(record.file_id, edit, static_cast<uint8_t>(mFRAG_DATA | mFRAG_VALID), size, start);
  status = dlt_id_array_insert(context_, &merged);
  if (status != MFM_OK) return status;
  const uint32_t base = r_.Spare_Blk_Data_Addr;
  if (BlockOf(context_, base) != r_.spare_block) {
    LogError(kLineAddress, kCallMerge, "Invalid address");
    return MFM_ERR_CONSISTENCY;
  }
  std::vector<MFM_LINK*> pieces;
  for (MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
    if (!IsPiece(link) || fragments.count(link->frag_addr) == 0) continue;
    pieces.push_back(link);
    status = SlotInRange(context_, link->hdr_index);
    if (status != MFM_OK) return status;
    MarkConsumed(context_, link->hdr_index);
    // A merged fragment committed by a record in another block: the merged
    // record is valid on its own, so that commit link goes (as for the
    // run's first record), else it would charge its record again wherever
    // the merged data goes.
    if (IsCommitted(link->flags) && (link->flags & mFRAG_FLOAT) != 0) {
      {
        MFM_LockHold pbt(&context_->pbt_lock);
        status = INT_DLT_RemoveCommitLink(context_, record.file_id, link->edit_num);
      }
      if (status != MFM_OK && status != MFM_ERR_NOT_FOUND) return status;
      const uint32_t frag = link->frag_addr;
      for (MFM_LINK* l = MFM_DLT_FirstLink(entry); l != nullptr; l = l->next) {
        if (IsPiece(l) && l->frag_addr == frag) l->flags = static_cast<uint8_t>(l->flags & ~mFRAG_FLOAT);
      }
    }
  }
  std::vector<MFM_LINK*> live;
  for (MFM_LINK* link : pieces) {
    if (link->size != 0) live.push_back(link);
  }
  status = Assemble(base, live, start);
  if (status != MFM_OK) return status;
  const uint16_t slot = r_.spare_header_slot;
  status = WriteSpareHeader(&merged, kCallMerge);
  if (status != MFM_OK) return status;
  for (MFM_LINK* link : pieces) {
    link->frag_addr = base;
    link->data_addr = base + (link->offset - start);
    link->orig_size = size;
    link->edit_num = edit;
    link->hdr_index = slot;
    link->flags = static_cast<uint8_t>(mFRAG_DATA | mFRAG_VALID);
  }
  // Pieces of the new fragment that now follow each other become one link.
  for (MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
    while (link->frag_addr == base && link->next != nullptr && link->next->frag_addr == base &&
           IsPiece(link->next) && LinkEnd(link) == link->next->offset) {
      MFM_LINK* joined = link->next;
      link->size += joined->size;
      link->next = joined->next;
      if (entry->end_link == joined) entry->end_link = link;
      INT_DLT_FreeLink(joined);
    }
  }
  MFM_RECL_FILE_ID* listed = ArrayEntry(context_, record.file_id);
  const MFM_LINK* own = nullptr;
  for (const MFM_LINK* l = listed != nullptr ? listed->links : nullptr; l != nullptr; l = l->next) {
    if (l->frag_addr == base) own = l;
  }
  dlt_id_array_prune(context_, &merged, own);
  return MFM_OK;
}

// A record of the victim whose bytes no link holds any more.
uint32_t Reclaimer::NoLiveByte(const MFM_FragDesc& record, MFM_DLT_ENTRY* entry) {
  if (entry == nullptr) return MFM_OK;
  if (entry->head_link == nullptr && entry->trunc_link == nullptr) {
    LogError(kLineInvalidEntry, kCallData, "Invalid entry");
    return MFM_ERR_CONSISTENCY;
  }
  MFM_LINK* first = MFM_DLT_FirstLink(entry);
  const bool deleted = first != nullptr && KindOf(first) == mFRAG_DELETE;
  bool placeholder = false;
  if (!deleted && INT_DLT_PlrWipList_ReclFrag(context_, record.file_id, record.edit_num,
                                               record.type, r_.victim_block) == 0) {
    // An edit still on the work-in-progress list keeps its header.
    MFM_FragDesc held = Descriptor(record.file_id, record.edit_num, record.type, 0, record.offset);
    const uint32_t status = WriteSpareHeader(&held, kCallData);
    if (status != MFM_OK) return status;
    placeholder = true;
  }
  if (MFM_FragKindOf(record.type) == mFRAG_INFO) {
    // A placeholder carries the record on: the count keeps it.
    if (entry->file_info_cnt != 0 && !placeholder) entry->file_info_cnt -= 1;
    if (entry->file_info_cnt == 0) {
      // The file's last information record is gone: so is the file.
      if (first == nullptr) {
        LogError(kLineLinkNull, kCallData, "link_ptr is NULL");
        return MFM_ERR_CONSISTENCY;
      }
      if (!deleted) {
        LogError(kLineDeleteFailed, kCallData, "mFRAG_DELETE failed");
        return MFM_ERR_CONSISTENCY;
      }
      const uint16_t block = BlockOf(context_, first->frag_addr);
      if (block != r_.victim_block) {
        MFM_LockHold pbt(&context_->pbt_lock);
        INT_PBT_UpdateDirtySpace(context_, first->orig_size, block);
      }
      for (MFM_LINK* link = entry->trunc_link; link != nullptr;) {
        MFM_LINK* next = link->next;
        // A truncate-list link is always of the truncate kind and the PBT
        // lock is there: this cannot fail.
        (void)INT_DLT_DeleteTruncateLink(context_, link);
        link = next;
      }
      INT_DLT_FreeLink(first);
      std::memset(entry, 0, sizeof *entry);
    }
  } else if (!deleted) {
    ibc_decrement(context_, entry, placeholder ? 0 : record.size);
  }
  return MFM_OK;
}

// ---- shedding the bytes a fragment no longer holds ----

// A fragment of the victim of which the file reads only some pieces (newer
// records hide the rest) is copied as the ranges its pieces lie in, not as
// a whole: one record per group of pieces, none when no piece is left. The
// edit stays the fragment's, so every byte reads the same; the records that
// hide the bytes left out become the bases there.

// The fragment's live pieces, grouped while the gap between two pieces is
// under a page (a record of its own would cost more than the gap).
std::vector<Group> LiveGroups(const MFM_DLT_ENTRY* entry, uint32_t frag_addr, uint32_t page) {
  std::vector<Group> groups;
  for (const MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
    if (!IsPiece(link) || link->frag_addr != frag_addr || link->size == 0) continue;
    const uint32_t end = link->offset + link->size;
    if (!groups.empty() && link->offset >= groups.back().end &&
        link->offset - groups.back().end < page) {
      groups.back().end = end;
    } else if (!groups.empty() && link->offset < groups.back().end) {
      groups.back().end = std::max(groups.back().end, end);
    } else {
      groups.push_back({link->offset, end});
    }
  }
  return groups;
}

// Whether the chain, with the fragment at `frag_addr` replaced by `groups`,
// keeps the shape a mount rebuilds from flash: bases that tile the file
// (each starting at its fragment start), every other fragment inside the
// extent of the base before it and never taking a base's place; and no edit
// of the file in progress (its records were cut to the extents as they are).
[[nodiscard]] bool ShapeHoldsWith(const MFM_DLT_ENTRY* entry, uint32_t frag_addr,
                    const std::vector<Group>& groups) {
  uint64_t extent_end = 0;
  uint64_t base_start = 0;
  uint64_t base_size = 0;
  bool based = false;
  for (const MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
    if (!IsPiece(link)) continue;
    if ((link->flags & mFRAG_VALID) == 0) return false;
    uint64_t start = FragStart(link);
    uint64_t end = FragEnd(link);
    uint64_t orig = link->orig_size;
    if (link->frag_addr == frag_addr) {
      if (link->size == 0) continue;
      const Group* g = nullptr;
      for (const Group& group : groups) {
        if (group.start <= link->offset && LinkEnd(link) <= group.end) g = &group;
      }
      if (g == nullptr) return false;
      start = g->start;
      end = g->end;
      orig = end - start;
    }
    if (orig == 0) continue;
    if (link->offset > extent_end) return false;
    if (link->offset == extent_end) {
      if (start != link->offset) return false;
      base_start = start;
      base_size = orig;
      extent_end = end;
      based = true;
      continue;
    }
    if (link->size == 0) continue;
    if (!based || start < base_start || end > extent_end) return false;
    if (link->offset == base_start && orig >= base_size) return false;
  }
  return true;
}

// Copies the fragment at `frag_addr` as `groups` and drops what is left of
// it. The file's streams follow at the switch: its links are gone or
// re-pointed.
uint32_t Reclaimer::Shed(const MFM_FragDesc& record, MFM_DLT_ENTRY* entry, uint32_t frag_addr,
                         const std::vector<Group>& groups) {
  if (MFM_DLT_IsClaimed(entry->head_link)) return MFM_ERR_CONSISTENCY;
  for (const Group& g : groups) {
    const uint32_t size = g.end - g.start;
    entry->ibc += size;
    uint32_t status = PlaceData(size, kCallMerge);
    if (status != MFM_OK) return status;
    MFM_FragDesc copy = Descriptor(record.file_id, record.edit_num,
                                   static_cast<uint8_t>(mFRAG_DATA | mFRAG_VALID), size, g.start);
    status = dlt_id_array_insert(context_, &copy);
    if (status != MFM_OK) return status;
    const uint32_t base = r_.Spare_Blk_Data_Addr;
    std::vector<MFM_LINK*> pieces;
    for (MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
      if (IsPiece(link) && link->frag_addr == frag_addr && link->size != 0 &&
          link->offset >= g.start && LinkEnd(link) <= g.end) {
        pieces.push_back(link);
      }
    }
    status = Assemble(base, pieces, g.start);
    if (status != MFM_OK) return status;
    const uint16_t slot = r_.spare_header_slot;
    status = WriteSpareHeader(&copy, kCallMerge);
    if (status != MFM_OK) return status;
    for (MFM_LINK* link : pieces) {
      link->frag_addr = base;
      link->data_addr = base + (link->offset - g.start);
      link->orig_size = size;
      link->hdr_index = slot;
      link->flags = static_cast<uint8_t>(mFRAG_DATA | mFRAG_VALID);
    }
  }
  // What is left of the fragment holds no byte: its links go.
  MFM_LINK* last = nullptr;
  for (MFM_LINK** slot = &entry->head_link; *slot != nullptr;) {
    MFM_LINK* link = *slot;
    if (IsPiece(link) && link->frag_addr == frag_addr) {
      *slot = link->next;
      INT_DLT_FreeLink(link);
      continue;
    }
    last = link;
    slot = &link->next;
  }
  entry->end_link = last;
  shed_.push_back(record.file_id);
  ibc_decrement(context_, entry, record.size);
  return MFM_OK;
}

// Whether a truncate record that left the file's list (a newer cut came)
// still cuts records on flash a mount applies it to: those older than it
// that reach beyond its offset, while the file has stale bytes on flash and
// no newer cut in its list lies at or below its offset. Without it a mount
// would give such a record its bytes up to the next cut back.
[[nodiscard]] bool StillCuts(const MFM_DLT_ENTRY* entry, const MFM_FragDesc& record) {
  if (record.file_id < MFM_SYSTEM_FILE_COUNT || MFM_FragKindOf(record.type) != mFRAG_TRUNCATE ||
      entry->ibc == 0 || entry->trunc_link == nullptr) {
    return false;
  }
  const MFM_LINK* first = MFM_DLT_FirstLink(entry);
  if (first == nullptr || KindOf(first) == mFRAG_DELETE) return false;
  for (const MFM_LINK* t = entry->trunc_link; t != nullptr; t = t->next) {
    if (t->edit_num <= record.edit_num || t->offset <= record.offset) return false;
  }
  return true;
}

// Whether the fragment at `frag_addr` (`size` bytes on flash) may be copied
// as the pieces the file reads of it. A fragment that is the base of an
// extent may not while the file holds stale bytes on flash other than its
// own: older records at its offset may be among them, and with a narrower
// copy, or none, the widest of them would stand as the base there to a
// mount.
[[nodiscard]] bool MayShed(const MFM_DLT_ENTRY* entry, uint32_t frag_addr, uint32_t size) {
  uint64_t extent_end = 0;
  uint64_t live = 0;
  bool base = false;
  for (const MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
    if (!IsPiece(link)) continue;
    if (link->frag_addr == frag_addr) live += link->size;
    if (link->offset != extent_end || link->orig_size == 0) continue;
    if (link->frag_addr == frag_addr) base = true;
    extent_end = FragEnd(link);
  }
  return !base || uint64_t{entry->ibc} + live <= size;
}

// The groups to copy a data fragment of the victim as, when that takes
// less room than the whole fragment (`size` bytes on flash: a copy as it
// is takes them all, also where a truncation cut the fragment shorter) and
// the chain keeps its shape; none (and false) when it is copied as before.
bool Reclaimer::SheddingPays(const MFM_DLT_ENTRY* entry, const MFM_LINK* link, uint32_t size,
                             std::vector<Group>* groups) const {
  if ((link->flags & mFRAG_VALID) == 0 || KindOf(link) != mFRAG_DATA) return false;
  *groups = LiveGroups(entry, link->frag_addr, g_.page_size);
  uint64_t cost = 0;
  for (const Group& g : *groups) cost += Align(context_, g.end - g.start) + g_.header_size;
  if (cost >= uint64_t{Align(context_, size)} + g_.header_size) return false;
  return ShapeHoldsWith(entry, link->frag_addr, *groups);
}

// A data or information record of the victim (reclaim_data_frag).
uint32_t Reclaimer::DataRecord(const MFM_FragDesc& record) {
  const uint32_t f = record.file_id;
  const uint32_t z = record.size;
  const uint32_t A = r_.victim_data_addr;
  uint16_t dlt_id = MFM_DLT_NO_ID;
  MFM_DLT_ENTRY* entry = nullptr;
  // The id is also stored in dlt_id; a miss leaves entry null, checked next.
  (void)INT_DLT_FindFileId(context_, f, &dlt_id, &entry);
  MFM_LINK* first = entry != nullptr ? MFM_DLT_FirstLink(entry) : nullptr;
  const bool dead_file = entry == nullptr || z == 0 ||
                         (first != nullptr && KindOf(first) == mFRAG_DELETE) ||
                         (entry->head_link == nullptr && entry->trunc_link == nullptr);

  uint32_t status = SlotInRange(context_, r_.victim_header_index);
  if (status != MFM_OK) return status;
  if (Consumed(context_, r_.victim_header_index)) {
    if (!dead_file) ibc_decrement(context_, entry, z);
    return MFM_OK;
  }

  MFM_LINK* L = nullptr;
  for (MFM_LINK* link = first; link != nullptr && z != 0; link = link->next) {
    if (IsPiece(link) && link->frag_addr >= A && uint64_t{link->frag_addr} < uint64_t{A} + z) {
      L = link;
      break;
    }
  }
  if (L == nullptr) return NoLiveByte(record, entry);

  const uint8_t kind = MFM_FragKindOf(record.type);
  const bool committed = IsCommitted(L->flags);
  if (committed && (L->flags & mFRAG_FLOAT) != 0) {
    // The copy is valid on its own: its commit record elsewhere is not
    // needed any more.
    {
      MFM_LockHold pbt(&context_->pbt_lock);
      status = INT_DLT_RemoveCommitLink(context_, f, L->edit_num);
    }
    if (status != MFM_OK && status != MFM_ERR_NOT_FOUND) return status;
    for (MFM_LINK* link = first; link != nullptr; link = link->next) {
      if (IsPiece(link) && link->frag_addr == L->frag_addr) {
        link->flags = static_cast<uint8_t>(link->flags & ~mFRAG_FLOAT);
      }
    }
  }
  if (kind == mFRAG_DATA && entry->total_size != 0 && !Writing(context_, f) &&
      MayShed(entry, L->frag_addr, z)) {
    std::vector<Group> groups;
    if (SheddingPays(entry, L, z, &groups)) return Shed(record, entry, L->frag_addr, groups);
  }
  const uint8_t type =
      committed ? static_cast<uint8_t>(kind | mFRAG_VALID) : record.type;

  if (kind == mFRAG_INFO || entry->total_size == 0 || (L->flags & mFRAG_VALID) == 0) {
    return CopyUnchanged(record, entry, type, committed);
  }

  // The run: L and the links that continue it without a gap, in this
  // block, not yet processed and valid.
  std::vector<MFM_LINK*> run = {L};
  std::set<uint32_t> fragments = {L->frag_addr};
  const uint32_t start = FragStart(L);
  uint64_t end = FragEnd(L);
  uint32_t edit = L->edit_num;
  for (MFM_LINK* next = L->next; next != nullptr; next = next->next) {
    const MFM_LINK* prev = run.back();
    if (!IsPiece(next) || KindOf(next) != mFRAG_DATA || next->size == 0 ||
        uint64_t{next->offset} != LinkEnd(prev) ||
        BlockOf(context_, next->frag_addr) != r_.victim_block ||
        next->hdr_index < r_.victim_header_index || (next->flags & mFRAG_VALID) == 0) {
      break;
    }
    if (SlotInRange(context_, next->hdr_index) != MFM_OK) return MFM_ERR_CONSISTENCY;
    if (Consumed(context_, next->hdr_index)) break;
    std::set<uint32_t> with = fragments;
    with.insert(next->frag_addr);
    const uint64_t new_end = std::max(end, FragEnd(next));
    const uint32_t new_edit = std::max(edit, next->edit_num);
    if (!RunHolds(entry, with, start, new_end, new_edit)) break;
    run.push_back(next);
    fragments = std::move(with);
    end = new_end;
    edit = new_edit;
  }
  const bool whole = L->frag_addr == A && L->data_addr == L->frag_addr && L->size == L->orig_size;
  if ((whole && run.size() == 1) || !RunHolds(entry, fragments, start, end, edit)) {
    return CopyUnchanged(record, entry, type, committed);
  }
  return Merge(record, entry, fragments, start, end, edit);
}

uint32_t Reclaimer::CommitRecord(const MFM_FragDesc& record) {
  for (const MFM_COMMIT_LINK* c = context_->dlt.commit_links; c != nullptr; c = c->next) {
    if (c->id > record.file_id || (c->id == record.file_id && c->edit_num > record.edit_num)) {
      break;
    }
    if (c->id == record.file_id && c->edit_num == record.edit_num) {
      MFM_FragDesc copy = Descriptor(record.file_id, record.edit_num, record.type, 0, record.offset);
      return WriteSpareHeader(&copy, kCallReclaim);
    }
  }
  return MFM_OK;
}

uint32_t Reclaimer::DeleteRecord(const MFM_FragDesc& record) {
  uint16_t dlt_id = MFM_DLT_NO_ID;
  MFM_DLT_ENTRY* entry = nullptr;
  // The id is also stored in dlt_id; a miss leaves entry null, checked next.
  (void)INT_DLT_FindFileId(context_, record.file_id, &dlt_id, &entry);
  if (entry == nullptr || entry->head_link == nullptr || entry->file_info_cnt == 0) {
    return MFM_OK;
  }
  MFM_LINK* link = MFM_DLT_FirstLink(entry);
  while (link != nullptr && KindOf(link) != mFRAG_DELETE) link = link->next;
  if (link == nullptr) return MFM_OK;
  const uint16_t slot = r_.spare_header_slot;
  MFM_FragDesc copy = Descriptor(record.file_id, record.edit_num, record.type, 0, record.offset);
  const uint32_t status = WriteSpareHeader(&copy, kCallReclaim);
  if (status != MFM_OK) return status;
  link->data_addr = link->frag_addr = BlockStart(context_, r_.spare_block);
  link->hdr_index = slot;
  return MFM_OK;
}

uint32_t Reclaimer::TruncateRecord(const MFM_FragDesc& record) {
  uint16_t dlt_id = MFM_DLT_NO_ID;
  MFM_DLT_ENTRY* entry = nullptr;
  // The id is also stored in dlt_id; a miss leaves entry null, checked next.
  (void)INT_DLT_FindFileId(context_, record.file_id, &dlt_id, &entry);
  if (entry == nullptr) return MFM_OK;
  MFM_LINK** slot = &entry->trunc_link;
  while (*slot != nullptr && (*slot)->edit_num != record.edit_num) slot = &(*slot)->next;
  MFM_LINK* link = *slot;
  const bool system = record.file_id < MFM_SYSTEM_FILE_COUNT;
  const bool reset = MFM_FragKindOf(record.type) == mFRAG_RESET;
  const bool keep = link != nullptr && (entry->ibc != 0 || (entry->total_size == 0 && system) ||
                                        (reset && entry->file_info_cnt != 0));
  if (!keep && link == nullptr && StillCuts(entry, record)) {
    // Its header was counted dead when a newer cut came, but a mount still
    // applies it to the older records on flash: it goes on, dead as before.
    MFM_FragDesc copy = Descriptor(record.file_id, record.edit_num, record.type, 0, record.offset);
    const uint32_t status = WriteSpareHeader(&copy, kCallReclaim);
    if (status != MFM_OK) return status;
    MFM_LockHold pbt(&context_->pbt_lock);
    INT_PBT_UpdateDirtySpace(context_, 0, r_.spare_block);
    return MFM_OK;
  }
  if (keep) {
    const uint16_t header_slot = r_.spare_header_slot;
    MFM_FragDesc copy = Descriptor(record.file_id, record.edit_num, record.type, 0, record.offset);
    const uint32_t status = WriteSpareHeader(&copy, kCallReclaim);
    if (status != MFM_OK) return status;
    link->data_addr = link->frag_addr = BlockStart(context_, r_.spare_block);
    link->hdr_index = header_slot;
    return MFM_OK;
  }
  // Dropped: its link (if still listed) leaves with the record.
  if (link != nullptr) {
    *slot = link->next;
    INT_DLT_FreeLink(link);
  }
  if (record.offset == 0 && system && !reset) {
    if (entry->file_info_cnt != 0) entry->file_info_cnt -= 1;
    if (entry->file_info_cnt == 0) INT_DLT_DropStaleTruncLink(context_, entry);
  }
  return MFM_OK;
}

uint32_t Reclaimer::CopyPass() {
  MFM_ScanCursor cursor{};
  cursor.start_of_block = 1;
  cursor.include_spare = 1;
  uint16_t block = r_.victim_block;
  r_.victim_header_index = 0;
  for (;;) {
    MFM_FragDesc record;
    const uint32_t status = INT_ReadHdr(instance_, context_, &record, &block, &cursor);
    if (status == MFM_ERR_END_OF_SCAN || block != r_.victim_block) return MFM_OK;
    if (status != MFM_OK && status != MFM_ERR_INCOMPLETE_HEADER) return status;
    uint32_t result = MFM_OK;
    if (status == MFM_OK) {
      switch (MFM_FragKindOf(record.type)) {
        case mFRAG_DATA:
        case mFRAG_INFO:
          r_.victim_data_addr = record.data_addr;
          result = DataRecord(record);
          break;
        case mFRAG_COMMIT:
          result = CommitRecord(record);
          break;
        case mFRAG_DELETE:
          result = DeleteRecord(record);
          break;
        case mFRAG_TRUNCATE:
        case mFRAG_RESET:
          result = TruncateRecord(record);
          break;
        default:
          break;  // a kind this system does not write: not carried over
      }
    }
    if (result != MFM_OK) return result;
    r_.victim_header_index += 1;
  }
}

uint32_t Reclaimer::SwitchTables(const std::vector<uint64_t>& charges_before) {
  const uint16_t S = r_.spare_block;
  const uint16_t V = r_.victim_block;
  {
    MFM_LockHold pbt(&context_->pbt_lock);
    if (!pbt.held()) return pbt.status();
    MFM_PBT_ENTRY& s = context_->pbt.blocks[S];
    MFM_PBT_ENTRY& v = context_->pbt.blocks[V];
    const uint32_t within = r_.Spare_Blk_Data_Addr % g_.MFM_BlockSize;
    s.used_space = g_.MFM_BlockSize - (within == 0 ? g_.MFM_BlockSize : within);
    if (s.reserved_space != 0) {
      LogError(kLineReservedSpace, kCallReclaim, "check reserved space.");
      return MFM_ERR_CONSISTENCY;
    }
    s.reserved_space = v.reserved_space;
    s.hdr_count = r_.spare_header_slot;
    context_->pbt.nor_blocks[S].reserved_hdr_count = context_->pbt.nor_blocks[V].reserved_hdr_count;
    // The bases that moved take their replaced bytes with them.
    const std::vector<uint64_t> after = Charges(context_);
    for (uint32_t b = 0; b < after.size(); ++b) {
      if (b == V) continue;
      MFM_PBT_ENTRY& e = context_->pbt.blocks[b];
      const int64_t changed = static_cast<int64_t>(e.replaced_data_space) +
                              static_cast<int64_t>(after[b]) -
                              static_cast<int64_t>(charges_before[b]);
      e.replaced_data_space = static_cast<uint32_t>(std::max<int64_t>(changed, 0));
    }
    if (s.hdr_count == 0 && s.replaced_data_space != 0) {
      LogError(kLineContextCheck, kCallReclaim, "context check failed.");
      return MFM_ERR_CONSISTENCY;
    }
    INT_PBT_SetFreeSpace(context_, S, 1);
    INT_PBT_NOR_SetDirtySpace(context_, S);
  }
  INT_DLT_CommitLinks_MoveBlock(context_, V);
  INT_DLT_PlrWipList_MoveBlock(context_, V, S);

  // Open streams of the files that moved follow their links.
  for (uint16_t i = 0; i < r_.file_id_count; ++i) {
    uint16_t dlt_id = MFM_DLT_NO_ID;
    MFM_DLT_ENTRY* entry = nullptr;
    // The id is also stored in dlt_id; a miss leaves entry null, checked next.
    (void)INT_DLT_FindFileId(context_, r_.file_ids[i].file_id, &dlt_id, &entry);
    if (entry != nullptr) INT_OST_ResyncStreams(context_, dlt_id, entry);
  }
  for (uint32_t file_id : shed_) {
    uint16_t dlt_id = MFM_DLT_NO_ID;
    MFM_DLT_ENTRY* entry = nullptr;
    // The id is also stored in dlt_id; a miss leaves entry null, checked next.
    (void)INT_DLT_FindFileId(context_, file_id, &dlt_id, &entry);
    if (entry != nullptr) INT_OST_ResyncStreams(context_, dlt_id, entry);
  }
  FreeArray(context_);

  MFM_LockHold pbt(&context_->pbt_lock);
  if (!pbt.held()) return pbt.status();
  context_->pbt.blocks[V] = MFM_PBT_ENTRY{};
  context_->pbt.nor_blocks[V] = MFM_PBT_NOR_ENTRY{};
  context_->spare_block = V;
  if (context_->reserved_file_info_block == V) context_->reserved_file_info_block = S;
  if (context_->commit_block == V) context_->commit_block = S;
  if (context_->reserved_file_info_block == MFM_NO_BLOCK || context_->commit_block == MFM_NO_BLOCK) {
    INT_PBT_SetResrvdFileInfoCommitBlock(context_);
  }
  if (context_->spare_block == context_->reserved_file_info_block) {
    LogError(kLineFileBlock, kCallReclaim, "File block count");
    return MFM_ERR_CONSISTENCY;
  }
  if (context_->commit_block == context_->spare_block) {
    LogError(kLineCommitBlock, kCallReclaim, "Commit block count");
    return MFM_ERR_CONSISTENCY;
  }
  return MFM_OK;
}

// ---- compaction ----

// A run of a file's data links to rewrite as one fragment: internal offsets
// [start, start + length), and the room the rewrite gives back. `across`:
// the run is made of whole extents, more than one.
struct CompactRun {
  MFM_DLT_ENTRY* entry = nullptr;
  uint16_t dlt_id = MFM_DLT_NO_ID;
  uint32_t start = 0;
  uint32_t length = 0;
  int64_t gain = 0;
  bool across = false;
};

// The largest data area one block still offers.
[[nodiscard]] uint32_t LargestFreeArea(MFM_Context* context) {
  uint32_t largest = 0;
  const uint32_t last = std::min<uint32_t>(context->last_valid_block,
                                           context->geometry.MFM_BlockCount - 1u);
  for (uint32_t b = 0; b <= last; ++b) {
    const MFM_PBT_ENTRY& e = context->pbt.blocks[b];
    if (b == context->spare_block || e.bad != 0 || e.write_failed != 0) continue;
    largest = std::max(largest, e.free_space);
  }
  return largest;
}

// The file's run that gains the most when rewritten as one fragment of at
// most `room` bytes (gain 0 when none gains). A fragment is freed by the
// rewrite only when every live piece of it lies inside the run; the
// rewrite costs its own pages, its header and its commit record.
//
// A run either lies inside one extent (an overwrite there is an overlay of
// the extent's base, the way the write path cuts one), or it is made of
// whole extents: it starts at an extent's start and ends at an extent's
// end, and its one fragment, at least as wide as the first extent's base
// and newer than every record of those extents, becomes the base of them
// all (at run time and for a mount alike), the old records inside it
// overlays it hides. A run that crossed an extent end and stopped inside
// the next extent would leave no base tiling there.
void BestRunOf(const MFM_Context* context, MFM_DLT_ENTRY* entry, uint16_t dlt_id, uint32_t room,
               bool allow_across, CompactRun* best) {
  const uint32_t header = context->geometry.header_size;
  // extents[k] and extent_ends[k]: the extent of links[k].
  std::vector<const MFM_LINK*> links;
  std::vector<uint64_t> extents;
  std::vector<uint64_t> extent_ends;
  uint64_t extent_end = 0;
  uint64_t extent = 0;
  for (const MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
    if (!IsPiece(link)) continue;
    // An edit in progress (not yet valid) keeps the file as it is.
    if ((link->flags & mFRAG_VALID) == 0) return;
    if (link->offset == extent_end && link->orig_size != 0) {
      extent = link->offset;
      extent_end = FragEnd(link);
    }
    if (KindOf(link) != mFRAG_DATA || link->size == 0) continue;
    links.push_back(link);
    extents.push_back(extent);
    extent_ends.push_back(extent_end);
  }
  if (links.size() < 2) return;
  // For each link, the first and last link of its fragment.
  std::vector<size_t> first_of(links.size()), last_of(links.size());
  {
    std::map<uint32_t, std::pair<size_t, size_t>> spans;
    for (size_t k = 0; k < links.size(); ++k) {
      auto [it, fresh] = spans.try_emplace(links[k]->frag_addr, k, k);
      it->second.second = k;
    }
    if (spans.size() < 2) return;
    for (size_t k = 0; k < links.size(); ++k) {
      const auto& span = spans.at(links[k]->frag_addr);
      first_of[k] = span.first;
      last_of[k] = span.second;
    }
  }
  for (size_t i = 0; i < links.size(); ++i) {
    const bool at_extent_start = links[i]->offset == extents[i];
    int64_t freed = 0;
    uint32_t fragments = 0;
    for (size_t j = i; j < links.size(); ++j) {
      if (j > i && links[j]->offset != LinkEnd(links[j - 1])) break;
      const bool across = extents[j] != extents[i];
      if (across && (!allow_across || !at_extent_start)) break;
      const uint64_t length = LinkEnd(links[j]) - links[i]->offset;
      if (Align(context, static_cast<uint32_t>(std::min<uint64_t>(length, MFM_FRAG_SIZE_MASK))) >
              room ||
          length > MFM_FRAG_SIZE_MASK) {
        break;
      }
      if (last_of[j] == j && first_of[j] >= i) {
        freed += Align(context, links[j]->orig_size) + header;
        fragments += 1;
      }
      if (across && LinkEnd(links[j]) != extent_ends[j]) continue;
      const int64_t gain =
          freed - static_cast<int64_t>(Align(context, static_cast<uint32_t>(length)) + 2u * header);
      if (fragments >= 2 && gain > best->gain) {
        *best = CompactRun{entry,  dlt_id, links[i]->offset, static_cast<uint32_t>(length),
                           gain,   across};
      }
    }
  }
}

// The run that gains the most over every closed user file but `writer`.
// The caller holds the DLT lock.
CompactRun ChooseRun(MFM_Context* context, uint32_t writer, const std::set<uint16_t>& open,
                     uint32_t room, bool allow_across) {
  CompactRun best;
  uint16_t dlt_id = 0;
  for (MFM_DLT_PAGE* page = &context->dlt.first_page; page != nullptr; page = page->next) {
    for (MFM_DLT_ENTRY& entry : page->entries) {
      const uint16_t id = dlt_id++;
      if (MFM_DLT_EntryIsFree(&entry) || MFM_DLT_IsClaimed(entry.head_link)) continue;
      if (entry.file_id < MFM_SYSTEM_FILE_COUNT || entry.file_id == writer ||
          open.count(id) != 0 || entry.head_link == nullptr) {
        continue;
      }
      const MFM_LINK* first = MFM_DLT_FirstLink(&entry);
      if (first == nullptr || KindOf(first) == mFRAG_DELETE) continue;
      BestRunOf(context, &entry, id, room, allow_across, &best);
    }
  }
  return best;
}

// Whether [start, end) still begins and ends at extent ends of the file,
// the records of `edit` (the rewrite, not yet committed) left out: a
// reclaim that ran for the rewrite's room may have merged extents.
[[nodiscard]] bool WholeExtents(const MFM_DLT_ENTRY* entry, uint32_t start, uint64_t end, uint32_t edit) {
  bool starts = false;
  uint64_t extent_end = 0;
  for (const MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
    if (!IsPiece(link) || link->edit_num == edit) continue;
    if (link->offset != extent_end || link->orig_size == 0) continue;
    if (extent_end == start) starts = true;
    extent_end = FragEnd(link);
    if (extent_end == end) return starts;
    if (extent_end > end) return false;
  }
  return false;
}

// Takes back a rewrite placed but never to be committed: its fragment dies
// (a mount drops it as well, without its commit record), the commit slot
// reserved for it is free again and its commit link (not yet validated,
// nothing charged for it) goes.
void DropRewrite(MFM_Context* context, MFM_DLT_ENTRY* entry, const MFM_LINK* first,
                 uint32_t file_id) {
  const uint32_t edit = first->edit_num;
  uint16_t slot_block = BlockOf(context, first->frag_addr);
  if ((first->flags & mFRAG_FLOAT) != 0) {
    slot_block = MFM_NO_BLOCK;
    MFM_LockHold dlt(&context->dlt_lock);
    if (dlt.held()) {
      for (MFM_COMMIT_LINK** at = &context->dlt.commit_links; *at != nullptr; at = &(*at)->next) {
        MFM_COMMIT_LINK* node = *at;
        if (node->id != file_id || node->edit_num != edit || node->validated != 0) continue;
        slot_block = node->commit_block;
        *at = node->next;
        OS_MemFree(node);
        break;
      }
    }
  }
  INT_DLT_RemoveEdit(context, edit, entry);
  if (slot_block == MFM_NO_BLOCK || slot_block >= context->geometry.MFM_BlockCount) return;
  MFM_LockHold pbt(&context->pbt_lock);
  if (!pbt.held() || context->pbt.nor_blocks[slot_block].reserved_hdr_count == 0) return;
  context->pbt.nor_blocks[slot_block].reserved_hdr_count -= 1;
  INT_PBT_NOR_SetDirtySpace(context, slot_block);
  INT_PBT_SetFreeSpace(context, slot_block, 1);
}

// Rewrites the run through the write path and commits it as a write of an
// existing file does. 0 when some of it was rewritten. A run across extents
// is placed whole or not at all.
[[nodiscard]] uint32_t RewriteRun(FFS_Instance* instance, MFM_Context* context, const CompactRun& run) {
  std::vector<uint8_t> bytes(run.length);
  uint32_t file_id = 0;
  uint32_t total = 0;
  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    MFM_DLT_ENTRY* entry = run.entry;
    file_id = entry->file_id;
    total = entry->total_size;
    uint64_t at = 0;
    MFM_LINK* link = MFM_DLT_FirstLink(entry);
    while (link != nullptr && run.start >= at + link->size) {
      at += link->size;
      link = link->next;
    }
    uint32_t cursor_start = static_cast<uint32_t>(at);
    uint32_t got = 0;
    const uint32_t status = INT_ReadData(instance, context, bytes.data(), &link, &cursor_start,
                                         &got, run.length, run.start);
    if (status != MFM_OK) return status;
    if (got != run.length) return MFM_ERR_CONSISTENCY;
  }
  MFM_LINK* first = nullptr;
  uint32_t n = 0;
  const uint32_t status =
      INT_AllocateFlash(instance, context, &first, &n, bytes.data(), run.start, run.length,
                        run.entry, static_cast<uint8_t>(MFM_STREAM_WRITE | MFM_STREAM_EXISTING),
                        mFRAG_DATA, run.across);
  if ((status != MFM_OK && status != MFM_ERR_VOLUME_FULL) || first == nullptr) {
    return status == MFM_OK ? MFM_ERR_VOLUME_FULL : status;
  }
  if (run.across) {
    // Uncommitted, the fragment is dropped again (on flash a mount drops it
    // too) unless it holds the whole run and the run still is whole extents.
    bool holds = false;
    {
      MFM_LockHold dlt(&context->dlt_lock);
      if (!dlt.held()) return dlt.status();
      holds = status == MFM_OK && n == run.length &&
              WholeExtents(run.entry, run.start, uint64_t{run.start} + run.length,
                           first->edit_num);
    }
    if (!holds) {
      DropRewrite(context, run.entry, first, file_id);
      return MFM_ERR_VOLUME_FULL;
    }
  }
  // Even a part of the run, once committed, reads the bytes it replaces.
  MFM_LockHold data(&context->data_lock);
  if (!data.held()) return data.status();
  const uint32_t committed = INT_AllocateFlashHdr(instance, context, first, file_id, mFRAG_COMMIT);
  if (committed != MFM_OK && committed != MFM_ERR_VOLUME_FULL) {
    // Uncommitted, the rewrite is given up (as the next mount finds it):
    // the file reads its old fragments.
    INT_AbandonEdit(instance, context, run.entry, first->edit_num);
    return committed;
  }
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  const bool floating = (first->flags & mFRAG_FLOAT) != 0;
  first->flags |= mFRAG_COMMIT_REQ | mFRAG_VALID;
  if (floating) INT_DLT_ValidateFloatingCommitLink(context, file_id, first->edit_num);
  INT_PBT_CommitSpace(context, BlockOf(context, first->data_addr), first->flags);
  const uint32_t built = INT_DLT_BuildLinks(instance, context, run.entry, MFM_NO_BLOCK, 0);
  if (built != MFM_OK) return built;
  run.entry->total_size = std::max(run.start + n, total);
  INT_OST_ResyncStreams(context, run.dlt_id, run.entry);
  return MFM_OK;
}

}  // namespace

size_t MFM_RECL_BitmapWords(const MFM_Context* context) {
  const MFM_Geometry& g = context->geometry;
  const size_t slots = g.header_size != 0 ? g.MFM_BlockSize / g.header_size : 0;
  return slots / 32u + 1u;
}

size_t MFM_RECL_FileIdCapacity(const MFM_Context* context) {
  const MFM_Geometry& g = context->geometry;
  return g.page_size != 0 ? g.MFM_BlockSize / g.page_size : 0;
}

uint32_t INT_RECL_Init(MFM_Context* context) {
  if (context == nullptr) {
    LogError(kLineInitNoContext, kCallInit, "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  INT_RECL_Clear(context);
  MFM_ReclaimState& r = context->reclaim;
  const size_t bitmap_bytes = MFM_RECL_BitmapWords(context) * sizeof(uint32_t);
  const size_t capacity = MFM_RECL_FileIdCapacity(context);
  r.header_bitmap = static_cast<uint32_t*>(OS_Malloc(static_cast<uint32_t>(bitmap_bytes)));
  r.page_buffer = static_cast<uint8_t*>(OS_Malloc(context->geometry.page_size));
  r.file_ids = static_cast<MFM_RECL_FILE_ID*>(
      OS_Malloc(static_cast<uint32_t>(capacity * sizeof(MFM_RECL_FILE_ID))));
  if (r.header_bitmap == nullptr || r.page_buffer == nullptr || r.file_ids == nullptr ||
      capacity == 0) {
    INT_RECL_Clear(context);
    return MFM_ERR_NO_MEMORY;
  }
  std::memset(r.header_bitmap, 0, bitmap_bytes);
  std::memset(r.file_ids, 0, capacity * sizeof(MFM_RECL_FILE_ID));
  r.header_bitmap_size = static_cast<uint16_t>(std::min<size_t>(bitmap_bytes, 0xFFFF));
  r.file_id_count = 0;
  r.spare_block = MFM_NO_BLOCK;
  r.victim_block = MFM_NO_BLOCK;
  return MFM_OK;
}

void INT_RECL_Clear(MFM_Context* context) {
  if (context == nullptr) return;
  MFM_ReclaimState& r = context->reclaim;
  FreeArray(context);
  if (r.header_bitmap != nullptr) OS_MemFree(r.header_bitmap);
  if (r.page_buffer != nullptr) OS_MemFree(r.page_buffer);
  if (r.file_ids != nullptr) OS_MemFree(r.file_ids);
  r.header_bitmap = nullptr;
  r.page_buffer = nullptr;
  r.file_ids = nullptr;
  r.header_bitmap_size = 0;
  SetCondition(context, kRefused | kNoGain | kCompacting | kSpareToErase | kReleasePending, false);
  INT_RECL_SetWriter(context, 0, false);
}

uint32_t INT_RECL_SelectBlock(MFM_Context* context, uint16_t* victim, uint8_t mode) {
  if (context == nullptr) return MFM_ERR_ARGUMENT;
  if (victim != nullptr) *victim = MFM_NO_BLOCK;
  if (Refused(context)) return MFM_ERR_NO_RECLAIM;
  MFM_LockHold pbt(&context->pbt_lock);
  if (!pbt.held()) return pbt.status();
  if (context->pbt.blocks == nullptr || context->pbt.nor_blocks == nullptr ||
      context->last_valid_block == MFM_NO_BLOCK) {
    return MFM_ERR_NO_RECLAIM;
  }
  uint16_t bd = MFM_NO_BLOCK, bt = MFM_NO_BLOCK, bp = MFM_NO_BLOCK;
  uint64_t dmax = 0, tmax = 0;
  const uint32_t last = std::min<uint32_t>(context->last_valid_block,
                                           context->geometry.MFM_BlockCount - 1u);
  for (uint32_t b = 0; b <= last; ++b) {
    if (b == context->spare_block) continue;
    const MFM_PBT_ENTRY& e = context->pbt.blocks[b];
    if (e.bad != 0) continue;
    uint64_t d = e.dirty_space;
    if (mode == MFM_RECL_SELECT_HEADER) d += context->pbt.nor_blocks[b].dirty_hdr_count;
    const uint64_t t = d + e.replaced_data_space;
    if (d > dmax) {
      dmax = d;
      bd = static_cast<uint16_t>(b);
    }
    if (t > tmax) {
      tmax = t;
      bt = static_cast<uint16_t>(b);
    }
    if (e.partial_dirty == 1) bp = static_cast<uint16_t>(b);
  }
  if (dmax == 0 && tmax == 0 && bp == MFM_NO_BLOCK) return MFM_ERR_NO_RECLAIM;
  uint16_t chosen;
  if (mode != MFM_RECL_SELECT_ANY && dmax > 0) {
    chosen = bd;
  } else if (mode != MFM_RECL_SELECT_ANY && HasCondition(context, kNoGain)) {
    return MFM_ERR_NO_RECLAIM;
  } else {
    chosen = tmax > 0 ? bt : bp;
  }
  if (victim != nullptr) *victim = chosen;
  return MFM_OK;
}

uint32_t INT_RECL_ReclaimBlock(FFS_Instance* instance, MFM_Context* context, uint16_t victim,
                               uint8_t /*pass*/) {
  if (context == nullptr) return MFM_ERR_ARGUMENT;
  if (Refused(context)) return MFM_ERR_NO_RECLAIM;
  MFM_LockHold reclaim(&context->reclaim_lock);
  if (!reclaim.held()) return reclaim.status();
  MFM_ReclaimState& r = context->reclaim;
  const MFM_Geometry& g = context->geometry;
  if (r.header_bitmap == nullptr || r.page_buffer == nullptr || r.file_ids == nullptr) {
    LogError(kLineBuffersMissing, kCallReclaim, "reclaim buffers are missing");
    return MFM_ERR_CONSISTENCY;
  }
  // What an earlier reclaim left to do on flash comes first.
  if (const uint32_t status = INT_RECL_FinishPending(instance, context); status != MFM_OK) {
    return status;
  }
  const uint16_t S = context->spare_block;
  uint32_t room_before = 0;
  uint16_t slots_before = 0;
  {
    MFM_LockHold pbt(&context->pbt_lock);
    if (!pbt.held()) return pbt.status();
    if (context->pbt.blocks == nullptr || victim >= g.MFM_BlockCount ||
        S >= g.MFM_BlockCount || context->last_valid_block == MFM_NO_BLOCK ||
        victim > context->last_valid_block) {
      LogError(kLineVictimRange, kCallReclaim, "Invalid block number");
      return MFM_ERR_CONSISTENCY;
    }
    r.victim_block = victim;
    r.spare_block = S;
    MFM_PBT_ENTRY& v = context->pbt.blocks[victim];
    const uint64_t reclaimable = uint64_t{context->pbt.nor_blocks[victim].dirty_hdr_count} +
                                 v.partial_dirty + v.dirty_space + v.replaced_data_space;
    if (victim == S || reclaimable == 0) return MFM_OK;
    room_before = v.free_space;
    slots_before = context->pbt.nor_blocks[victim].free_hdr_count;
  }

  Reclaimer rc(instance, context);
  // Until the copy is complete on flash, a failure gives the copy up: the
  // tables are put back and the spare is erased (the victim still holds
  // everything, as a mount would find it). A consistency failure means the
  // tables cannot be trusted: no further reclaim runs before a mount
  // rebuilds them.
  auto give_up = [&](uint32_t status) {
    FreeArray(context);
    // A spare that cannot be erased now is kept as the spare-to-erase
    // condition for the next reclaim; the failure answered is the copy's.
    (void)EraseGivenUpCopy(instance, context);
    if (status == MFM_ERR_CONSISTENCY) SetRefused(context, true);
    return status;
  };
  // After the switch only a consistency failure can stop it: the tables no
  // longer match the flash, and only a mount rebuilds them.
  auto fail = [&](uint32_t status) {
    FreeArray(context);
    SetRefused(context, true);
    return status;
  };
  uint32_t status = StartCopy(rc, S, victim);
  if (status != MFM_OK) return give_up(status);

  {
    MFM_LockHold data(&context->data_lock);
    if (!data.held()) return give_up(data.status());
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return give_up(dlt.status());
    // The block table is held through the copy pass, so that putting it
    // back cannot undo another caller's change.
    MFM_LockHold pbt(&context->pbt_lock);
    if (!pbt.held()) return give_up(pbt.status());
    TableUndo undo;
    status = undo.Take(context);
    if (status != MFM_OK) return give_up(status);
    context->pbt.blocks[victim].partial_dirty = 0;
    r.Spare_Blk_Data_Addr = mMFM_BLOCK_ADDRESS(context, S) + g.MFM_BlockSize;
    r.spare_header_slot = 0;
    FreeArray(context);
    std::memset(r.header_bitmap, 0, MFM_RECL_BitmapWords(context) * sizeof(uint32_t));
    const std::vector<uint64_t> charges_before = Charges(context);

    status = rc.CopyPass();
    if (status == MFM_OK) {
      // The copy is complete on flash.
      const MFM_BlockHeader done = MFM_MakeBlockHeader(victim, MFM_BLOCK_STATE_CLEAR,
                                                       MFM_BLOCK_STATE_SET, MFM_BLOCK_STATE_SET);
      uint8_t bytes[MFM_BLOCK_HEADER_SIZE];
      MFM_EncodeBlockHeader(&done, bytes);
      status = FlashDevWrite(instance, g.partition, bytes, mMFM_BLOCK_ADDRESS(context, S),
                             MFM_BLOCK_HEADER_SIZE);
      // A failed write that still reads as a complete copy is one: a mount
      // would finish this reclaim.
      if (status != MFM_OK && ReadsAsCopyComplete(instance, context, S)) status = MFM_OK;
    }
    if (status != MFM_OK) {
      FreeArray(context);
      undo.Restore(context);
      pbt.Release();
      return give_up(status);
    }
    undo.Keep();
    pbt.Release();
    status = rc.SwitchTables(charges_before);
    if (status != MFM_OK) return fail(status);
    MFM_LockHold stats(&context->pbt_lock);
    const bool gained = context->pbt.blocks[S].free_space > room_before ||
                        context->pbt.nor_blocks[S].free_hdr_count > slots_before;
    SetCondition(context, kNoGain, !gained);
  }

  status = ReleaseVictim(rc, S, victim);
  if (status != MFM_OK) {
    // The tables have switched and the copy is safe on flash: the release
    // is done again by the next reclaim (or a mount).
    SetCondition(context, kReleasePending, true);
    return status;
  }
  r.spare_block = MFM_NO_BLOCK;
  r.victim_block = MFM_NO_BLOCK;
  return MFM_OK;
}

uint32_t INT_RECL_FinishPending(FFS_Instance* instance, MFM_Context* context) {
  if (context == nullptr) return MFM_ERR_ARGUMENT;
  MFM_LockHold reclaim(&context->reclaim_lock);
  if (!reclaim.held()) return reclaim.status();
  MFM_ReclaimState& r = context->reclaim;
  if (HasCondition(context, kReleasePending)) {
    const uint32_t status = INT_RECL_FinishReclaim(instance, context, r.spare_block, nullptr);
    if (status != MFM_OK) return status;
    SetCondition(context, kReleasePending, false);
    r.spare_block = MFM_NO_BLOCK;
    r.victim_block = MFM_NO_BLOCK;
  }
  if (HasCondition(context, kSpareToErase)) return EraseGivenUpCopy(instance, context);
  return MFM_OK;
}

void INT_RECL_SetWriter(const MFM_Context* context, uint32_t file_id, bool writing) {
  std::lock_guard<std::mutex> hold(g_conditions_lock);
  if (writing) {
    g_writing[context].push_back(file_id);
    return;
  }
  const auto it = g_writing.find(context);
  if (it == g_writing.end()) return;
  if (file_id == 0 || it->second.size() <= 1) {
    g_writing.erase(it);
  } else {
    it->second.pop_back();
  }
}

void INT_RECL_StaleSpaceGrew(const MFM_Context* context) {
  if (context == nullptr || !HasCondition(context, kNoGain)) return;
  SetCondition(context, kNoGain, false);
}

void INT_RECL_Truncate(MFM_Context* context, MFM_LINK* truncate_link, uint32_t file_id) {
  if (context == nullptr) {
    LogError(kLineTruncNoContext, kCallTruncate, "MFM_Context is NULL");
    return;
  }
  if (truncate_link == nullptr) {
    LogError(kLineTruncNoLink, kCallTruncate, "link_ptr is NULL");
    return;
  }
  MFM_RECL_FILE_ID* entry = ArrayEntry(context, file_id);
  if (entry == nullptr) return;
  const uint32_t cut = truncate_link->offset;
  MFM_LINK** slot = &entry->links;
  while (*slot != nullptr) {
    MFM_LINK* link = *slot;
    if (link->edit_num < truncate_link->edit_num) {
      if (link->offset >= cut) {
        *slot = link->next;
        INT_DLT_FreeLink(link);
        continue;
      }
      if (uint64_t{link->offset} + link->size > cut) {
        link->size = cut - link->offset;
        link->orig_size = link->size;
      }
    }
    slot = &link->next;
  }
}

uint32_t INT_RECL_FinishReclaim(FFS_Instance* instance, MFM_Context* context, uint16_t finish,
                                uint32_t* /*bitmap*/) {
  if (context == nullptr) {
    LogError(kLineFinishNoContext, kCallFinish, "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  const MFM_Geometry& g = context->geometry;
  const uint16_t spare = context->spare_block;
  if (spare >= g.MFM_BlockCount) return MFM_ERR_CONSISTENCY;
  const uint32_t at = mMFM_BLOCK_ADDRESS(context, spare);
  // Only the magic is cleared before the erase: a cut that tears this
  // program leaves the state bytes as they were (a torn clear of the whole
  // header could leave the magic whole and state A partly cleared, and the
  // block would read as in service: no spare left, the volume unmountable).
  const uint8_t zeros[2] = {};
  // The erase that follows clears the block whether or not this landed; its
  // result is answered.
  (void)FlashDevWrite(instance, g.partition, zeros, at, sizeof zeros);
  uint32_t status = FlashDevEraseBlock(instance, g.partition, at);
  if (status != MFM_OK) return status;
  const uint8_t magic[2] = {MFM_BLOCK_MAGIC & 0xFF, MFM_BLOCK_MAGIC >> 8};
  status = FlashDevWrite(instance, g.partition, magic, at, 2);
  if (status != MFM_OK) return status;
  if (finish == MFM_NO_BLOCK) return MFM_OK;
  if (finish >= g.MFM_BlockCount) return MFM_ERR_CONSISTENCY;
  const uint8_t in_service = MFM_BLOCK_STATE_SET;
  return FlashDevWrite(instance, g.partition, &in_service,
                       uint64_t{mMFM_BLOCK_ADDRESS(context, finish)} + MFM_BH_STATE_A, 1);
}

uint32_t INT_RECL_Compact(FFS_Instance* instance, MFM_Context* context, uint32_t writer,
                          uint32_t least_gain) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  if (Refused(context) || HasCondition(context, kCompacting)) return MFM_ERR_VOLUME_FULL;
  // Releasing the two locks the calling writer holds cannot fail.
  (void)MFM_Unlock(&context->pbt_lock);
  (void)MFM_Unlock(&context->data_lock);
  uint32_t status = MFM_ERR_VOLUME_FULL;
  std::set<uint16_t> open;
  {
    MFM_LockHold ost(&context->ost_lock);
    if (ost.held()) {
      for (uint16_t i = 0; i < context->max_streams; ++i) {
        const MFM_OST_ENTRY& r = context->ost[i];
        if (r.mode != 0) open.insert(r.dlt_id);
      }
    }
  }
  // The run that gains at least `least_gain` (and a byte), under the DLT
  // lock; none when no run does.
  auto choose = [&](bool across) {
    CompactRun chosen;
    MFM_LockHold dlt(&context->dlt_lock);
    MFM_LockHold pbt(&context->pbt_lock);
    if (dlt.held() && pbt.held() && context->pbt.blocks != nullptr &&
        context->last_valid_block != MFM_NO_BLOCK) {
      const uint32_t room = LargestFreeArea(context);
      pbt.Release();
      chosen = ChooseRun(context, writer, open, room, across);
      if (chosen.gain < static_cast<int64_t>(std::max<uint32_t>(least_gain, 1))) {
        chosen.entry = nullptr;
      }
    }
    return chosen;
  };
  CompactRun run = choose(true);
  // A run across extents that found no block to take it whole gives way to
  // the best run inside one extent.
  for (bool across_allowed = true; run.entry != nullptr;) {
    INT_RECL_SetWriter(context, writer, true);
    SetCondition(context, kCompacting, true);
    status = RewriteRun(instance, context, run);
    SetCondition(context, kCompacting, false);
    INT_RECL_SetWriter(context, writer, false);
    if (status != MFM_ERR_VOLUME_FULL || !run.across || !across_allowed) break;
    across_allowed = false;
    run = choose(false);
  }
  const uint32_t data = MFM_Lock(&context->data_lock);
  const uint32_t pbt = MFM_Lock(&context->pbt_lock);
  if (status != MFM_OK) return status;
  return data != MFM_OK ? data : pbt;
}
