// Data link table of the flash file manager.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"

#include <algorithm>
#include <new>
#include <utility>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pbt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_reclaim.h"
#include "zt40/src/os_api.h"

namespace {

// Lines named by the table's error-log messages.
constexpr int kLineInitNoContext = 72;
constexpr int kLineFindNoContext = 163;
constexpr int kLineAppendNoEnd = 268;
constexpr int kLineAddNoContext = 341;
constexpr int kLineDeleteNoContext = 465;
constexpr int kLineDeleteAddress = 470;
constexpr int kLineDeleteReplaced = 512;
constexpr int kLineTruncNoContext = 540;
constexpr int kLineTruncNoLink = 545;
constexpr int kLineTruncKind = 550;
constexpr int kLineRemoveEditNoContext = 601;
constexpr int kLineRemoveEditNoEntry = 606;
constexpr int kLineMaxWriteNoContext = 649;
constexpr int kLineMaxWriteNextFrag = 673;
constexpr int kLineValidateNone = 715;
constexpr int kLineCommitId = 735;
constexpr int kLineCommitEdit = 740;
constexpr int kLinePreCommit = 747;
constexpr int kLineWipValidCount = 822;
constexpr int kLineWipNoEntry = 832;
constexpr int kLineWipNotValid = 845;
constexpr int kLineBlockRange = 880;

void LogError(int line, const char* call, const char* message) {
  ffs_log_error(MFM_INT_DLT_SOURCE, line, call, message);
}

[[nodiscard]] uint8_t KindOf(const MFM_LINK* link) { return MFM_FragKindOf(link->flags); }

[[nodiscard]] bool IsDataOrInfo(uint8_t kind) { return kind == mFRAG_DATA || kind == mFRAG_INFO; }

[[nodiscard]] bool IsSystemFile(uint32_t file_id) { return file_id < MFM_SYSTEM_FILE_COUNT; }

[[nodiscard]] uint16_t BlockOf(const MFM_Context* context, uint32_t address) {
  return mMFM_BLOCK_OF(context, address);
}

// The block record of the physical block table, or none after "context
// check failed." for a block outside the table.
MFM_PBT_ENTRY* BlockRecord(MFM_Context* context, uint16_t block, const char* call) {
  if (context->pbt.blocks == nullptr || block >= context->geometry.MFM_BlockCount) {
    LogError(kLineBlockRange, call, "context check failed.");
    return nullptr;
  }
  return &context->pbt.blocks[block];
}

// The offset at which the link's fragment begins in its file.
[[nodiscard]] uint32_t FragmentStart(const MFM_LINK* link) {
  return link->offset - (link->data_addr - link->frag_addr);
}

void FreeChain(MFM_LINK* link) {
  while (link != nullptr) {
    MFM_LINK* next = link->next;
    INT_DLT_FreeLink(link);
    link = next;
  }
}

// Frees every page, link and list of the table and leaves it empty.
void FreeTable(MFM_Context* context) {
  MFM_DltTable& dlt = context->dlt;
  for (MFM_DLT_PAGE* page = &dlt.first_page; page != nullptr; page = page->next) {
    for (MFM_DLT_ENTRY& entry : page->entries) {
      FreeChain(MFM_DLT_FirstLink(&entry));
      FreeChain(entry.trunc_link);
    }
  }
  MFM_DLT_PAGE* extra = dlt.first_page.next;
  while (extra != nullptr) {
    MFM_DLT_PAGE* next = extra->next;
    OS_MemFree(extra);
    extra = next;
  }
  while (dlt.commit_links != nullptr) {
    MFM_COMMIT_LINK* next = dlt.commit_links->next;
    OS_MemFree(dlt.commit_links);
    dlt.commit_links = next;
  }
  while (dlt.wip_list != nullptr) {
    MFM_PLR_WIP* next = dlt.wip_list->next;
    OS_MemFree(dlt.wip_list);
    dlt.wip_list = next;
  }
  OS_MemSet(&dlt.first_page, 0, sizeof(dlt.first_page));
}

// The last link of a chain that starts at `link` (none for none).
MFM_LINK* LastOf(MFM_LINK* link) {
  while (link != nullptr && link->next != nullptr) link = link->next;
  return link;
}

void FillLink(MFM_LINK* link, const MFM_FragDesc* header, uint32_t data_addr, uint16_t hdr_index) {
  link->data_addr = data_addr;
  link->frag_addr = data_addr;
  link->size = header->size;
  link->orig_size = header->size;
  link->offset = header->offset;
  link->edit_num = header->edit_num;
  link->hdr_index = hdr_index;
  link->flags = header->type;
  link->next = nullptr;
}

// Attaches a filled link to an entry of its file (a free entry becomes the
// file's). Under the DLT lock.
[[nodiscard]] uint32_t AttachLink(MFM_DLT_ENTRY* entry, MFM_LINK* link, uint32_t file_id, bool new_entry) {
  const bool trunc_kind = MFM_DLT_IsTruncKind(link->flags);
  if (new_entry) {
    entry->end_link = nullptr;
    if (trunc_kind) {
      entry->trunc_link = link;
    } else {
      entry->head_link = link;
    }
    entry->file_id = file_id;
  } else if (trunc_kind) {
    if (entry->trunc_link == nullptr) {
      entry->trunc_link = link;
    } else {
      LastOf(entry->trunc_link)->next = link;
    }
  } else if (MFM_DLT_IsClaimed(entry->head_link)) {
    entry->head_link = link;
  } else if (entry->end_link != nullptr) {
    entry->end_link->next = link;
  } else if (entry->trunc_link != nullptr) {
    entry->head_link = link;
  } else {
    LogError(kLineAppendNoEnd, "INT_DLT_AppendLink",
             "dlt_entry_ptr->end_link dlt_entry_ptr->trunc_link is NULL");
    return MFM_ERR_CONSISTENCY;
  }

  const uint8_t kind = KindOf(link);
  if (kind == mFRAG_INFO) entry->file_info_cnt += 1;
  if (kind == mFRAG_TRUNCATE && link->offset == 0 && IsSystemFile(entry->file_id)) {
    entry->file_info_cnt += 1;
  }
  // The next edit number lies above every record's. Only a delete record
  // carries the highest number; any other record with it (damaged flash)
  // leaves the file no newer edit number, and writes to it are refused.
  if (link->edit_num != MFM_EDIT_NUM_DELETE) {
    entry->edit_num = std::max(entry->edit_num, link->edit_num + 1);
  } else if (kind != mFRAG_DELETE) {
    entry->edit_num = MFM_EDIT_NUM_DELETE;
  }
  if (!trunc_kind) entry->end_link = link;
  return MFM_OK;
}

// Appends a link made from a header to `entry`, or to its file's entry when
// none is given, or to a newly claimed one. Under the DLT lock.
[[nodiscard]] uint32_t AppendLocked(MFM_Context* context, MFM_DLT_ENTRY* entry, MFM_LINK* link,
                      const MFM_FragDesc* header, uint32_t data_addr, uint16_t hdr_index) {
  FillLink(link, header, data_addr, hdr_index);
  if (entry == nullptr) {
    uint16_t dlt_id;
    // The id is also stored in dlt_id; a miss leaves entry null, checked next.
    (void)INT_DLT_FindFileId(context, header->file_id, &dlt_id, &entry);
  }
  bool new_entry = false;
  if (entry == nullptr) {
    uint16_t dlt_id;
    const uint32_t status = INT_DLT_FindUnusedDLTId(context, &dlt_id, &entry);
    if (status != MFM_OK) return status;
    new_entry = true;
  }
  return AttachLink(entry, link, header->file_id, new_entry);
}

// Counts a fragment dead in its block (its page-aligned data and its
// header). Under the PBT lock.
void CountDead(MFM_Context* context, uint32_t size, uint32_t address) {
  INT_PBT_UpdateDirtySpace(context, size, BlockOf(context, address));
}

// A delete record met at mount: every earlier link of the file is freed and
// counted dead, and the entry is left claimed for the delete record.
[[nodiscard]] uint32_t EndFile(MFM_Context* context, MFM_DLT_ENTRY* entry) {
  {
    MFM_LockHold pbt(&context->pbt_lock);
    if (!pbt.held()) return pbt.status();
    MFM_LINK* link = MFM_DLT_FirstLink(entry);
    while (link != nullptr) {
      MFM_LINK* next = link->next;
      CountDead(context, link->orig_size, link->frag_addr);
      INT_DLT_FreeLink(link);
      link = next;
    }
  }
  entry->head_link = MFM_DLT_CLAIMED();
  entry->end_link = nullptr;
  MFM_LINK* trunc = entry->trunc_link;
  entry->trunc_link = nullptr;
  while (trunc != nullptr) {
    MFM_LINK* next = trunc->next;
    // A truncate-list link of a mounted volume is always of the truncate kind
    // and the PBT lock is there: this cannot fail, and the link is off the list.
    (void)INT_DLT_DeleteTruncateLink(context, trunc);
    trunc = next;
  }
  return MFM_OK;
}

// A reset with edit number `edit` voids every older record of a system file.
[[nodiscard]] uint32_t ApplyReset(MFM_Context* context, MFM_DLT_ENTRY* entry, uint32_t edit) {
  {
    MFM_LockHold pbt(&context->pbt_lock);
    if (!pbt.held()) return pbt.status();
    MFM_LINK** slot = MFM_DLT_IsClaimed(entry->head_link) ? nullptr : &entry->head_link;
    MFM_LINK* last = nullptr;
    while (slot != nullptr && *slot != nullptr) {
      MFM_LINK* link = *slot;
      if (link->edit_num < edit) {
        *slot = link->next;
        if (KindOf(link) == mFRAG_DATA) entry->ibc += link->size;
        CountDead(context, link->orig_size, link->frag_addr);
        INT_DLT_FreeLink(link);
      } else {
        last = link;
        slot = &link->next;
      }
    }
    if (!MFM_DLT_IsClaimed(entry->head_link)) entry->end_link = last;
  }
  MFM_LINK** slot = &entry->trunc_link;
  while (*slot != nullptr) {
    MFM_LINK* link = *slot;
    if (link->edit_num < edit) {
      *slot = link->next;
      // A truncate-list link of a mounted volume is always of the truncate kind
      // and the PBT lock is there: this cannot fail, and the link is off the list.
      (void)INT_DLT_DeleteTruncateLink(context, link);
    } else {
      slot = &link->next;
    }
  }
  return MFM_OK;
}

// A record of a system file older than its newest reset: dead on arrival.
[[nodiscard]] uint32_t DropObsolete(MFM_Context* context, MFM_DLT_ENTRY* entry, const MFM_FragDesc* header,
                      uint32_t data_addr) {
  MFM_LockHold pbt(&context->pbt_lock);
  if (!pbt.held()) return pbt.status();
  const uint8_t kind = MFM_FragKindOf(header->type);
  if (kind == mFRAG_DATA) {
    CountDead(context, header->size, data_addr);
    entry->ibc += header->size;
  } else {
    CountDead(context, 0, data_addr);
    if (kind == mFRAG_TRUNCATE && header->offset == 0) entry->file_info_cnt += 1;
  }
  return MFM_OK;
}

// Largest edit number of the reset records in a truncate list (0: none).
[[nodiscard]] uint32_t NewestReset(const MFM_DLT_ENTRY* entry) {
  uint32_t newest = 0;
  for (const MFM_LINK* link = entry->trunc_link; link != nullptr; link = link->next) {
    if (KindOf(link) == mFRAG_RESET) newest = std::max(newest, link->edit_num);
  }
  return newest;
}

template <typename Node>
Node* AllocateNode() {
  void* memory = OS_Malloc(sizeof(Node));
  if (memory != nullptr) OS_MemSet(memory, 0, sizeof(Node));
  return static_cast<Node*>(memory);
}

thread_local std::vector<void*>* t_held_frees = nullptr;

// Frees a node of the tables, or keeps it while a reclaim holds frees.
void ReleaseNode(void* node) {
  if (node == nullptr) return;
  if (t_held_frees != nullptr) {
    try {
      t_held_frees->push_back(node);
    } catch (const std::bad_alloc&) {
      // Kept allocated: the reclaim may still put it back.
    }
    return;
  }
  OS_MemFree(node);
}

}  // namespace

MFM_LINK* INT_DLT_NewLink() { return AllocateNode<MFM_LINK>(); }

void INT_DLT_FreeLink(MFM_LINK* link) {
  if (link != nullptr && !MFM_DLT_IsClaimed(link)) ReleaseNode(link);
}

void INT_DLT_HoldFrees(std::vector<void*>* held) { t_held_frees = held; }

// ---- entries and ids ----

uint32_t INT_DLT_Init(MFM_Context* context) {
  if (context == nullptr) {
    LogError(kLineInitNoContext, "INT_DLT_Init", "dlt_entry_ptr->MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if ((context->state & MFM_STATE_READY) != 0) return MFM_OK;
  MFM_LockHold hold(&context->dlt_lock);
  if (!hold.held()) return hold.status();
  FreeTable(context);
  context->next_file_id = MFM_FIRST_USER_FILE_ID;
  return MFM_OK;
}

void INT_DLT_Clear(MFM_Context* context) {
  if (context == nullptr) return;
  FreeTable(context);
  context->state = static_cast<uint16_t>(
      context->state &
      ~(MFM_STATE_HEADERS_SCANNED | MFM_STATE_USER_LINKS_BUILT | MFM_STATE_SYSTEM_LINKS_BUILT));
}

uint32_t INT_DLT_FindDLTId(MFM_Context* context, uint16_t dlt_id, MFM_DLT_ENTRY** entry) {
  if (entry != nullptr) *entry = nullptr;
  if (context == nullptr) {
    LogError(kLineFindNoContext, "INT_DLT_FindDLTId", "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if (entry == nullptr) return MFM_ERR_MISSING;
  if (dlt_id == MFM_DLT_NO_ID) return MFM_DLT_NO_PAGE;
  MFM_DLT_PAGE* page = &context->dlt.first_page;
  for (uint32_t p = dlt_id / MFM_DLT_PAGE_ENTRIES; p > 0 && page != nullptr; --p) {
    page = page->next;
  }
  if (page == nullptr) return MFM_DLT_NO_PAGE;
  *entry = &page->entries[dlt_id % MFM_DLT_PAGE_ENTRIES];
  return MFM_OK;
}

uint16_t INT_DLT_FindFileId(MFM_Context* context, uint32_t file_id, uint16_t* dlt_id,
                            MFM_DLT_ENTRY** entry) {
  if (dlt_id != nullptr) *dlt_id = MFM_DLT_NO_ID;
  if (entry != nullptr) *entry = nullptr;
  if (context == nullptr) return MFM_DLT_NO_ID;
  uint32_t index = 0;
  for (MFM_DLT_PAGE* page = &context->dlt.first_page; page != nullptr; page = page->next) {
    for (MFM_DLT_ENTRY& candidate : page->entries) {
      if (index >= MFM_DLT_NO_ID) return MFM_DLT_NO_ID;
      if (!MFM_DLT_EntryIsFree(&candidate) && candidate.file_id == file_id) {
        if (dlt_id != nullptr) *dlt_id = static_cast<uint16_t>(index);
        if (entry != nullptr) *entry = &candidate;
        return static_cast<uint16_t>(index);
      }
      ++index;
    }
  }
  return MFM_DLT_NO_ID;
}

uint32_t INT_DLT_FindUnusedDLTId(MFM_Context* context, uint16_t* dlt_id, MFM_DLT_ENTRY** entry) {
  if (dlt_id != nullptr) *dlt_id = MFM_DLT_NO_ID;
  if (entry != nullptr) *entry = nullptr;
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  if (dlt_id == nullptr || entry == nullptr) return MFM_ERR_MISSING;
  uint32_t index = 0;
  MFM_DLT_PAGE* last = nullptr;
  for (MFM_DLT_PAGE* page = &context->dlt.first_page; page != nullptr; page = page->next) {
    for (MFM_DLT_ENTRY& candidate : page->entries) {
      // dlt_ids are 16 bits and MFM_DLT_NO_ID means none: a volume that
      // needs more entries is out of memory rather than wrapping.
      if (index >= MFM_DLT_NO_ID) return MFM_ERR_NO_MEMORY;
      if (MFM_DLT_EntryIsFree(&candidate)) {
        *dlt_id = static_cast<uint16_t>(index);
        *entry = &candidate;
        return MFM_OK;
      }
      ++index;
    }
    last = page;
  }
  if (index >= MFM_DLT_NO_ID) return MFM_ERR_NO_MEMORY;
  MFM_DLT_PAGE* page = AllocateNode<MFM_DLT_PAGE>();
  if (page == nullptr) return MFM_ERR_NO_MEMORY;
  last->next = page;
  *dlt_id = static_cast<uint16_t>(index);
  *entry = &page->entries[0];
  return MFM_OK;
}

void INT_DLT_UndoNewEntry(MFM_Context* context, uint32_t file_id, MFM_DLT_ENTRY* entry) {
  if (context == nullptr || entry == nullptr) return;
  MFM_LockHold hold(&context->dlt_lock);
  if (!hold.held()) return;
  entry->file_id = file_id;
  entry->head_link = nullptr;
}

// ---- links ----

uint32_t INT_DLT_AppendLink(MFM_Context* context, MFM_LINK* link, const MFM_FragDesc* header,
                            uint32_t data_addr, uint16_t hdr_index) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  if (link == nullptr || header == nullptr) return MFM_ERR_MISSING;
  MFM_LockHold hold(&context->dlt_lock);
  if (!hold.held()) return hold.status();
  return AppendLocked(context, nullptr, link, header, data_addr, hdr_index);
}

uint32_t INT_DLT_AddLink(MFM_Context* context, const MFM_FragDesc* header, uint32_t data_addr,
                         uint16_t hdr_index) {
  if (context == nullptr) {
    LogError(kLineAddNoContext, "INT_DLT_AddLink", "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if (header == nullptr) return MFM_ERR_MISSING;
  MFM_LockHold hold(&context->dlt_lock);
  if (!hold.held()) return hold.status();

  uint16_t dlt_id;
  MFM_DLT_ENTRY* entry = nullptr;
  // The id is also stored in dlt_id; a miss leaves entry null, checked next.
  (void)INT_DLT_FindFileId(context, header->file_id, &dlt_id, &entry);
  const uint8_t kind = MFM_FragKindOf(header->type);
  if (entry != nullptr) {
    const MFM_LINK* head = MFM_DLT_FirstLink(entry);
    uint32_t status = MFM_OK;
    if (kind == mFRAG_DELETE) {
      status = EndFile(context, entry);
    } else if (!IsSystemFile(header->file_id) && head != nullptr && KindOf(head) == mFRAG_DELETE) {
      // A record of a user file deleted earlier in the scan.
      MFM_LockHold pbt(&context->pbt_lock);
      if (!pbt.held()) return pbt.status();
      CountDead(context, header->size, data_addr);
      if (kind == mFRAG_INFO) entry->file_info_cnt += 1;
      return MFM_OK;
    } else if (IsSystemFile(header->file_id)) {
      if (entry->trunc_link != nullptr) {
        const uint32_t newest_reset = NewestReset(entry);
        if (kind == mFRAG_RESET && header->edit_num > newest_reset) {
          status = ApplyReset(context, entry, header->edit_num);
        } else if (header->edit_num < newest_reset) {
          return DropObsolete(context, entry, header, data_addr);
        }
      } else if (kind == mFRAG_RESET && header->edit_num > 0) {
        status = ApplyReset(context, entry, header->edit_num);
      }
    }
    if (status != MFM_OK) return status;
  }

  MFM_LINK* link = INT_DLT_NewLink();
  if (link == nullptr) return MFM_ERR_NO_MEMORY;
  // The record goes to the entry found above even when a reset left it
  // without links for a moment, so the file keeps its counters.
  const uint32_t status = AppendLocked(context, entry, link, header, data_addr, hdr_index);
  if (status != MFM_OK) INT_DLT_FreeLink(link);
  return status;
}

uint32_t INT_DLT_DeleteLink(MFM_Context* context, MFM_LINK* link, MFM_LINK** unlink_slot,
                            MFM_DLT_ENTRY* entry, uint16_t block, bool release_replaced,
                            uint16_t reclaim_block) {
  if (context == nullptr) {
    LogError(kLineDeleteNoContext, "INT_DLT_DeleteLink", "MFM_Context is NULL.");
    return MFM_ERR_NO_CONTEXT;
  }
  if (link == nullptr || MFM_DLT_IsClaimed(link) || entry == nullptr) return MFM_ERR_MISSING;
  if (link->data_addr < link->frag_addr) {
    LogError(kLineDeleteAddress, "INT_DLT_DeleteLink", "Address check failed.");
    return MFM_ERR_CONSISTENCY;
  }
  if (unlink_slot != nullptr) *unlink_slot = link->next;
  // The entry never keeps a freed link as its end.
  if (entry->end_link == link) {
    entry->end_link = unlink_slot != nullptr ? LastOf(MFM_DLT_FirstLink(entry)) : nullptr;
  }

  const uint8_t kind = KindOf(link);
  const bool stale_bytes = reclaim_block == MFM_NO_BLOCK && kind == mFRAG_DATA;
  if (IsDataOrInfo(kind)) {
    // Another piece of the same fragment keeps it alive. (Offsets and sizes
    // come from flash: the end is computed without wrapping.)
    const uint64_t fragment_end = uint64_t{FragmentStart(link)} + link->orig_size;
    const MFM_LINK* other =
        link->data_addr != link->frag_addr ? MFM_DLT_FirstLink(entry) : link->next;
    for (; other != nullptr && other->offset < fragment_end; other = other->next) {
      if (other != link && other->frag_addr == link->frag_addr && IsDataOrInfo(KindOf(other))) {
        if (stale_bytes) entry->ibc += link->size;
        INT_DLT_FreeLink(link);
        return MFM_OK;
      }
    }
  }

  // The fragment dies with this link.
  if (stale_bytes) entry->ibc += link->size;
  uint32_t status = MFM_OK;
  {
    MFM_LockHold pbt(&context->pbt_lock);
    if (!pbt.held()) {
      status = pbt.status();
    } else {
      MFM_PBT_ENTRY* record =
          release_replaced ? BlockRecord(context, block, "INT_DLT_DeleteLink") : nullptr;
      if (release_replaced && record == nullptr) {
        status = MFM_ERR_CONSISTENCY;
      } else if (record != nullptr && record->replaced_data_space < link->orig_size) {
        LogError(kLineDeleteReplaced, "INT_DLT_DeleteLink", "replaced space check failed.");
        status = MFM_ERR_CONSISTENCY;
      } else {
        if (record != nullptr) record->replaced_data_space -= link->orig_size;
        constexpr uint8_t kFloatingValid = mFRAG_COMMIT_REQ | mFRAG_VALID | mFRAG_FLOAT;
        if ((link->flags & kFloatingValid) == kFloatingValid) {
          // A floating commit record not in the list (or one the list
          // contradicts) is logged there; the link itself goes either way.
          (void)INT_DLT_RemoveCommitLink(context, entry->file_id, link->edit_num);
        }
        CountDead(context, link->orig_size, link->frag_addr);
      }
    }
  }
  INT_DLT_FreeLink(link);
  return status;
}

uint32_t INT_DLT_DeleteTruncateLink(MFM_Context* context, MFM_LINK* link) {
  if (context == nullptr) {
    LogError(kLineTruncNoContext, "INT_DLT_DeleteTruncateLink", "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if (link == nullptr) {
    LogError(kLineTruncNoLink, "INT_DLT_DeleteTruncateLink", "MFM_LINK is NULL");
    return MFM_ERR_MISSING;
  }
  if (!MFM_DLT_IsTruncKind(link->flags)) {
    LogError(kLineTruncKind, "INT_DLT_DeleteTruncateLink", "mFRAG_TRUNCATE failed.");
    return MFM_ERR_CONSISTENCY;
  }
  {
    MFM_LockHold pbt(&context->pbt_lock);
    if (!pbt.held()) return pbt.status();
    CountDead(context, 0, link->frag_addr);
  }
  INT_DLT_FreeLink(link);
  return MFM_OK;
}

void INT_DLT_DropStaleTruncLink(MFM_Context* context, MFM_DLT_ENTRY* entry) {
  if (context == nullptr || entry == nullptr) return;
  MFM_LINK* first = entry->trunc_link;
  if (first == nullptr) return;
  bool may_drop;
  if (entry->ibc != 0) {
    // Stale bytes are still on flash: the record must stay unless nothing of
    // the file is left to cut.
    may_drop = MFM_DLT_FirstLink(entry) == nullptr && first->offset != 0;
  } else if (KindOf(first) == mFRAG_RESET && entry->file_info_cnt == 0) {
    may_drop = true;
  } else if (!IsSystemFile(entry->file_id)) {
    may_drop = true;
  } else {
    may_drop = first->offset != 0 || entry->total_size != 0;
  }
  if (!may_drop || (first->flags & mFRAG_VALID) == 0) return;
  entry->trunc_link = first->next;
  // A truncate-list link of a mounted volume is always of the truncate kind
  // and the PBT lock is there: this cannot fail, and the link is off the list.
  (void)INT_DLT_DeleteTruncateLink(context, first);
}

void INT_DLT_RemoveEdit(MFM_Context* context, uint32_t edit_num, MFM_DLT_ENTRY* entry) {
  if (context == nullptr) {
    LogError(kLineRemoveEditNoContext, "INT_DLT_RemoveEdit", "MFM_Context is NULL");
    return;
  }
  if (entry == nullptr) {
    LogError(kLineRemoveEditNoEntry, "INT_DLT_RemoveEdit", "dlt_entry_ptr is NULL");
    return;
  }
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return;
  MFM_LockHold pbt(&context->pbt_lock);
  if (!pbt.held()) return;
  if (MFM_DLT_IsClaimed(entry->head_link)) return;
  MFM_LINK** slot = &entry->head_link;
  MFM_LINK* last = nullptr;
  while (*slot != nullptr) {
    MFM_LINK* link = *slot;
    if (link->edit_num != edit_num) {
      last = link;
      slot = &link->next;
      continue;
    }
    *slot = link->next;
    CountDead(context, link->orig_size, link->data_addr);
    // Stale data bytes; a file-information record stays in the file's
    // information count until a reclaim meets it.
    if (KindOf(link) == mFRAG_DATA) entry->ibc += link->size;
    INT_DLT_FreeLink(link);
  }
  entry->end_link = last;
}

uint32_t INT_DLT_CalcMaxWriteSize(MFM_Context* context, uint32_t length, uint32_t offset,
                                  MFM_DLT_ENTRY* entry, uint32_t* status) {
  if (status != nullptr) *status = MFM_OK;
  if (context == nullptr) {
    LogError(kLineMaxWriteNoContext, "INT_DLT_CalcMaxWriteSize", "MFM_Context is NULL");
    if (status != nullptr) *status = MFM_ERR_NO_CONTEXT;
    return 0;
  }
  if (entry == nullptr) {
    if (status != nullptr) *status = MFM_ERR_MISSING;
    return 0;
  }
  MFM_LockHold hold(&context->dlt_lock);
  if (!hold.held()) {
    if (status != nullptr) *status = hold.status();
    return 0;
  }
  if (offset == entry->total_size) return length;  // an append
  // Sum the extents of the bases (links that start where the previous
  // extent ended) up to the one the write starts in.
  uint64_t extent_end = 0;
  for (const MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr && extent_end <= offset;
       link = link->next) {
    if (link->offset == extent_end) extent_end += link->orig_size;
  }
  if (extent_end < offset) {
    LogError(kLineMaxWriteNextFrag, "INT_DLT_CalcMaxWriteSize", "start_of_next_frag check failed.");
    if (status != nullptr) *status = MFM_ERR_CONSISTENCY;
    return MFM_ERR_CONSISTENCY;
  }
  if (extent_end == offset) return length;
  return static_cast<uint32_t>(std::min<uint64_t>(length, extent_end - offset));
}

// ---- commit links ----

namespace {

// Puts `record` into a list kept in (file, edit) order, before the records
// of the same key.
template <typename Record, typename Key>
void InsertInEditOrder(Record** head, Record* record, Key key) {
  Record** slot = head;
  while (*slot != nullptr && key(**slot) < key(*record)) slot = &(*slot)->next;
  record->next = *slot;
  *slot = record;
}

}  // namespace

uint32_t INT_DLT_AddCommitLink(MFM_Context* context, MFM_COMMIT_LINK* commit_link) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  if (commit_link == nullptr) return MFM_ERR_MISSING;
  MFM_LockHold hold(&context->dlt_lock);
  if (!hold.held()) return hold.status();
  InsertInEditOrder(&context->dlt.commit_links, commit_link,
                    [](const MFM_COMMIT_LINK& l) { return std::pair(l.id, l.edit_num); });
  return MFM_OK;
}

void INT_DLT_ValidateFloatingCommitLink(MFM_Context* context, uint32_t file_id, uint32_t edit_num) {
  if (context == nullptr) return;
  for (MFM_COMMIT_LINK* link = context->dlt.commit_links; link != nullptr; link = link->next) {
    if (link->id == file_id && link->edit_num == edit_num) {
      link->validated = 1;
      return;
    }
  }
  LogError(kLineValidateNone, "INT_DLT_ValidateFloatingCommitLink", "curr_ptr is NULL");
}

uint32_t INT_DLT_RemoveCommitLink(MFM_Context* context, uint32_t file_id, uint32_t edit_num) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  MFM_COMMIT_LINK** slot = &context->dlt.commit_links;
  for (; *slot != nullptr; slot = &(*slot)->next) {
    MFM_COMMIT_LINK* link = *slot;
    if (link->id > file_id) {
      LogError(kLineCommitId, "INT_DLT_RemoveCommitLink", "curr_ptr->id does not equal file_id");
      return MFM_ERR_CONSISTENCY;
    }
    if (link->id < file_id) continue;
    if (link->edit_num > edit_num) {
      LogError(kLineCommitEdit, "INT_DLT_RemoveCommitLink",
               "curr_ptr->edit_num does not equal edit_num");
      return MFM_ERR_CONSISTENCY;
    }
    if (link->edit_num < edit_num) continue;
    MFM_PBT_ENTRY* data = BlockRecord(context, link->data_block, "INT_DLT_RemoveCommitLink");
    if (data == nullptr) return MFM_ERR_CONSISTENCY;
    if (data->replaced_data_space < context->geometry.header_size) {
      LogError(kLinePreCommit, "INT_DLT_RemoveCommitLink", "Pre-commit check failed");
      return MFM_ERR_CONSISTENCY;
    }
    *slot = link->next;
    data->replaced_data_space -= context->geometry.header_size;
    INT_PBT_UpdateDirtySpace(context, 0, link->commit_block);
    ReleaseNode(link);
    return MFM_OK;
  }
  return MFM_ERR_NOT_FOUND;
}

void INT_DLT_CommitLinks_MoveBlock(MFM_Context* context, uint16_t old_block) {
  if (context == nullptr) return;
  MFM_LockHold hold(&context->dlt_lock);
  if (!hold.held()) return;
  const uint16_t spare = context->spare_block;
  for (MFM_COMMIT_LINK* link = context->dlt.commit_links; link != nullptr; link = link->next) {
    if (link->commit_block == old_block) link->commit_block = spare;
    if (link->data_block == old_block) link->data_block = spare;
    if (link->data_block == spare && link->validated != 0) {
      INT_PBT_CommitSpace(context, spare, mFRAG_FLOAT);
    }
  }
}

// ---- power-loss work in progress ----

uint32_t INT_DLT_PlrWipList_Insert(MFM_Context* context, MFM_PLR_WIP* record) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  if (record == nullptr) return MFM_ERR_MISSING;
  MFM_LockHold hold(&context->dlt_lock);
  if (!hold.held()) return hold.status();
  InsertInEditOrder(&context->dlt.wip_list, record,
                    [](const MFM_PLR_WIP& r) { return std::pair(r.file_id, r.edit_num); });
  return MFM_OK;
}

uint32_t INT_DLT_PlrWipList_ReclFrag(MFM_Context* context, uint32_t file_id, uint32_t edit_num,
                                     uint8_t frag_flags, uint16_t block) {
  if (context == nullptr) return 0;
  MFM_LockHold hold(&context->dlt_lock);
  if (!hold.held()) return 0;
  MFM_PLR_WIP** slot = &context->dlt.wip_list;
  while (*slot != nullptr && !((*slot)->file_id == file_id && (*slot)->edit_num == edit_num)) {
    slot = &(*slot)->next;
  }
  MFM_PLR_WIP* record = *slot;
  if (record == nullptr) return 1;
  if ((frag_flags & mFRAG_COMMIT_REQ) != 0) {
    // The held first fragment itself: it goes with this reclaim.
    record->size = 0;
    return 0;
  }
  if ((frag_flags & mFRAG_VALID) == 0) {
    LogError(kLineWipNotValid, "INT_DLT_PlrWipList_ReclFrag", "mFRAG_VALID check failed.");
    return 0;
  }
  if (block == record->block) return 1;
  if (record->valid_count == 0) {
    LogError(kLineWipValidCount, "INT_DLT_PlrWipList_ReclFrag", "valid_count is zero.");
    return 0;
  }
  record->valid_count -= 1;
  if (record->valid_count != 0) return 1;
  uint16_t dlt_id;
  MFM_DLT_ENTRY* entry = nullptr;
  // The id is also stored in dlt_id; a miss leaves entry null, checked next.
  (void)INT_DLT_FindFileId(context, file_id, &dlt_id, &entry);
  if (entry == nullptr) {
    LogError(kLineWipNoEntry, "INT_DLT_PlrWipList_ReclFrag", "dlt_entry_ptr is NULL.");
    return 0;
  }
  // The edit's last other fragment is gone: the held one is stale now.
  entry->ibc += record->size;
  {
    MFM_LockHold pbt(&context->pbt_lock);
    if (pbt.held() && record->size != 0)
      CountDead(context, record->size, mMFM_BLOCK_ADDRESS(context, record->block));
  }
  *slot = record->next;
  ReleaseNode(record);
  return 1;
}

void INT_DLT_PlrWipList_RemoveFile(MFM_Context* context, uint32_t file_id) {
  if (context == nullptr) return;
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return;
  MFM_LockHold pbt(&context->pbt_lock);
  if (!pbt.held()) return;
  MFM_PLR_WIP** slot = &context->dlt.wip_list;
  while (*slot != nullptr) {
    MFM_PLR_WIP* record = *slot;
    if (record->file_id != file_id) {
      slot = &record->next;
      continue;
    }
    if (record->size != 0) {
      CountDead(context, record->size, mMFM_BLOCK_ADDRESS(context, record->block));
    }
    *slot = record->next;
    OS_MemFree(record);
  }
}

void INT_DLT_PlrWipList_MoveBlock(MFM_Context* context, uint16_t old_block, uint16_t new_block) {
  if (context == nullptr) return;
  MFM_LockHold hold(&context->dlt_lock);
  if (!hold.held()) return;
  for (MFM_PLR_WIP* record = context->dlt.wip_list; record != nullptr; record = record->next) {
    if (record->block == old_block) record->block = new_block;
  }
}

// ---- link chain building ----

namespace {

// Lines named by the chain builder's error-log messages.
constexpr int kLineSortNoEntry = 912;
constexpr int kLineBuildNoContext = 1104;
constexpr int kLineBuildNoEntry = 1109;
constexpr int kLineBuildEmpty = 1115;
constexpr int kLineFileInfoCnt = 1213;
constexpr int kLineGap = 1302;
constexpr int kLineFragmentCheck = 1318;
constexpr int kLineInvalidOffset = 1367;
constexpr int kLineInvalidLink = 1376;
constexpr int kLineInvalidEditLink = 1391;
constexpr int kLineInvalidNextLink = 1404;
constexpr int kLineMergeNoContext = 1431;
constexpr int kLineMergeReplaced = 1468;
constexpr int kLineMergePrev = 1452;
constexpr int kLineTruncateNoContext = 1520;
constexpr int kLineTruncNoEntry = 1525;
constexpr int kLineTruncNoRecord = 1530;
constexpr int kLineShrinkNoContext = 1571;
constexpr int kLineShrinkNoEntry = 1576;
constexpr int kLineShrinkNoEnd = 1581;
constexpr int kLineShrinkSizeZero = 1637;
constexpr int kLineShrinkNextZero = 1646;
constexpr int kLineShrinkLinkPtr = 1690;
constexpr int kLineShrinkTransfer = 1679;
constexpr int kLineShrinkAmount = 1722;
constexpr int kLineShrinkReplaced = 1736;
constexpr int kLineRealignNoContext = 1783;
constexpr int kLineRealignNoLink = 1788;
constexpr int kLineRealignNoNext = 1793;
constexpr int kLineRealignOrig = 1835;
constexpr int kLineRealignSize = 1840;

constexpr const char* kCallSort = "link_list_sort";
constexpr const char* kCallBuild = "INT_DLT_BuildLinks";
constexpr const char* kCallPlrScan = "link_list_plr_scan";
constexpr const char* kCallMerge = "INT_DLT_BuildLinks_Merge";
constexpr const char* kCallTruncate = "INT_DLT_Truncate";
constexpr const char* kCallShrink = "INT_DLT_ShrinkOrigLinks";
constexpr const char* kCallShrinkZero = "shrink_size_zero_link";
constexpr const char* kCallShrinkLink = "shrink_link";
constexpr const char* kCallRealign = "INT_DLT_RealignLink";

// Sorting works on runs of this many links, which are then merged.
constexpr uint32_t kSortRun = 255;
// The highest end a file range may reach: internal sizes are 32 bits.
constexpr uint64_t kOffsetEnd = 0xFFFFFFFFull;

[[nodiscard]] bool IsValid(const MFM_LINK* link) { return (link->flags & mFRAG_VALID) != 0; }
// The merge and the ordered inserts stop at the first link that is not
// valid (an edit still waiting for its commit record) or is a delete record.
[[nodiscard]] bool Mergeable(const MFM_LINK* link) { return IsValid(link) && KindOf(link) != mFRAG_DELETE; }
[[nodiscard]] bool IsPiece(const MFM_LINK* link) { return IsDataOrInfo(KindOf(link)); }

[[nodiscard]] uint64_t LinkEnd(const MFM_LINK* link) { return uint64_t{link->offset} + link->size; }
[[nodiscard]] uint64_t FragmentEnd(const MFM_LINK* link) {
  return uint64_t{FragmentStart(link)} + link->orig_size;
}

// A data or information link whose ranges come out of 32-bit file offsets
// or lie outside its fragment: the file is broken and is treated like one
// with a gap (never as a wrapped range).
[[nodiscard]] bool RangeBroken(const MFM_LINK* link) {
  if (!IsPiece(link)) return false;
  if (link->data_addr < link->frag_addr) return true;
  const uint64_t delta = link->data_addr - link->frag_addr;
  if (delta > link->offset) return true;
  const uint64_t start = link->offset - delta;
  return start + link->orig_size > kOffsetEnd || delta + link->size > link->orig_size;
}

[[nodiscard]] bool ChainBroken(const MFM_DLT_ENTRY* entry) {
  for (const MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
    if (RangeBroken(link)) return true;
  }
  return false;
}

[[nodiscard]] uint32_t AlignUp(const MFM_Context* context, uint64_t x) {
  return MFM_Align(static_cast<uint32_t>(x), context->geometry.page_size);
}
[[nodiscard]] uint32_t AlignDown(const MFM_Context* context, uint32_t x) {
  return x / context->geometry.page_size * context->geometry.page_size;
}

// ---- sorting ----

[[nodiscard]] bool SortsBefore(const MFM_LINK* a, const MFM_LINK* b, bool by_edit) {
  if (by_edit || a->offset == b->offset) return a->edit_num < b->edit_num;
  return a->offset < b->offset;
}

// Sorts the first run of at most kSortRun links of *list stably (an
// insertion that appends at once while the input is already in order) and
// leaves the rest of the list behind it.
void SortFirstRun(MFM_LINK** list, bool by_edit) {
  MFM_LINK* rest = *list;
  MFM_LINK* sorted = nullptr;
  MFM_LINK* tail = nullptr;
  for (uint32_t n = 0; n < kSortRun && rest != nullptr; ++n) {
    MFM_LINK* link = rest;
    rest = rest->next;
    link->next = nullptr;
    if (tail == nullptr) {
      sorted = tail = link;
    } else if (!SortsBefore(link, tail, by_edit)) {
      tail->next = link;
      tail = link;
    } else {
      MFM_LINK** slot = &sorted;
      while (!SortsBefore(link, *slot, by_edit)) slot = &(*slot)->next;
      link->next = *slot;
      *slot = link;
    }
  }
  if (tail != nullptr) tail->next = rest;
  *list = sorted;
}

// Stable sort of a list: runs of kSortRun sorted in place, then merged
// pairwise with doubling run lengths (no memory is taken).
void SortList(MFM_LINK** list, bool by_edit) {
  if (*list == nullptr) return;
  for (MFM_LINK** run = list; *run != nullptr;) {
    SortFirstRun(run, by_edit);
    for (uint32_t n = 0; n < kSortRun && *run != nullptr; ++n) run = &(*run)->next;
  }
  for (uint64_t width = kSortRun;; width *= 2) {
    MFM_LINK* p = *list;
    MFM_LINK* head = nullptr;
    MFM_LINK* tail = nullptr;
    uint32_t merges = 0;
    while (p != nullptr) {
      ++merges;
      MFM_LINK* q = p;
      uint64_t p_size = 0;
      while (p_size < width && q != nullptr) {
        ++p_size;
        q = q->next;
      }
      uint64_t q_size = width;
      while (p_size > 0 || (q_size > 0 && q != nullptr)) {
        MFM_LINK* e;
        if (p_size == 0) {
          e = q;
          q = q->next;
          --q_size;
        } else if (q_size == 0 || q == nullptr || !SortsBefore(q, p, by_edit)) {
          e = p;  // equal keys keep their order
          p = p->next;
          --p_size;
        } else {
          e = q;
          q = q->next;
          --q_size;
        }
        if (tail == nullptr) {
          head = e;
        } else {
          tail->next = e;
        }
        tail = e;
      }
      p = q;
    }
    tail->next = nullptr;
    *list = head;
    if (merges <= 1) return;
  }
}

// ---- ledger moves ----

// The block's two records, under the PBT lock held by the caller; none
// after "context check failed." for a block outside the table.
[[nodiscard]] bool LedgerRecords(MFM_Context* context, uint16_t block, const char* call, MFM_PBT_ENTRY** entry,
                   MFM_PBT_NOR_ENTRY** nor) {
  *entry = BlockRecord(context, block, call);
  if (*entry == nullptr) return false;
  if (context->pbt.nor_blocks == nullptr) {
    LogError(kLineBlockRange, call, "context check failed.");
    return false;
  }
  *nor = &context->pbt.nor_blocks[block];
  return true;
}

[[nodiscard]] uint32_t AddReplaced(MFM_Context* context, uint16_t block, uint64_t bytes, const char* call) {
  if (bytes == 0) return MFM_OK;
  MFM_LockHold pbt(&context->pbt_lock);
  if (!pbt.held()) return pbt.status();
  MFM_PBT_ENTRY* record = BlockRecord(context, block, call);
  if (record == nullptr) return MFM_ERR_CONSISTENCY;
  record->replaced_data_space += static_cast<uint32_t>(bytes);
  INT_RECL_StaleSpaceGrew(context);
  return MFM_OK;
}

[[nodiscard]] uint32_t TakeReplaced(MFM_Context* context, uint16_t block, uint64_t bytes, int line,
                      const char* call, const char* message) {
  if (bytes == 0) return MFM_OK;
  MFM_LockHold pbt(&context->pbt_lock);
  if (!pbt.held()) return pbt.status();
  MFM_PBT_ENTRY* record = BlockRecord(context, block, call);
  if (record == nullptr) return MFM_ERR_CONSISTENCY;
  if (record->replaced_data_space < bytes) {
    LogError(line, call, message);
    return MFM_ERR_CONSISTENCY;
  }
  record->replaced_data_space -= static_cast<uint32_t>(bytes);
  return MFM_OK;
}

// Whole pages a fragment no longer needs go dirty (no dead header); when
// none is freed the block is marked partly dirty.
[[nodiscard]] uint32_t FreePages(MFM_Context* context, uint16_t block, uint32_t freed, const char* call) {
  MFM_LockHold pbt(&context->pbt_lock);
  if (!pbt.held()) return pbt.status();
  MFM_PBT_ENTRY* record;
  MFM_PBT_NOR_ENTRY* nor;
  if (!LedgerRecords(context, block, call, &record, &nor)) return MFM_ERR_CONSISTENCY;
  if (freed == 0) {
    record->partial_dirty = 1;
    return MFM_OK;
  }
  nor->dirty_data_space += freed;
  if (context->mounting == 0) INT_PBT_NOR_SetDirtySpace(context, block);
  return MFM_OK;
}

// The fragment start moved from old_addr to new_addr: the pages wholly
// before the new start are free.
[[nodiscard]] uint32_t FreeFrontPages(MFM_Context* context, uint32_t old_addr, uint32_t new_addr,
                        const char* call) {
  return FreePages(context, BlockOf(context, old_addr),
                   AlignDown(context, new_addr) - AlignDown(context, old_addr), call);
}

// Bytes of a live link that stop being part of the file: stale bytes of the
// file (data only, not during a reclaim) and replaced space of the block of
// the base whose extent holds them.
[[nodiscard]] uint32_t CutBytes(MFM_Context* context, MFM_DLT_ENTRY* entry, const MFM_LINK* link, uint64_t bytes,
                  uint16_t base_block, uint16_t reclaim_block, const char* call) {
  if (KindOf(link) == mFRAG_DATA && reclaim_block == MFM_NO_BLOCK) {
    entry->ibc += static_cast<uint32_t>(bytes);
  }
  return AddReplaced(context, base_block, bytes, call);
}

// Removes a whole link: its bytes are cut as above, and when it was the
// fragment's last link, INT_DLT_DeleteLink takes the fragment's replaced
// bytes back from the same block and counts it dead.
[[nodiscard]] uint32_t RemoveLink(MFM_Context* context, MFM_DLT_ENTRY* entry, MFM_LINK* link, MFM_LINK** slot,
                    uint16_t base_block, uint16_t reclaim_block, const char* call) {
  const uint32_t status = AddReplaced(context, base_block, link->size, call);
  if (status != MFM_OK) return status;
  return INT_DLT_DeleteLink(context, link, slot, entry, base_block, true, reclaim_block);
}

[[nodiscard]] bool HasOtherPiece(const MFM_DLT_ENTRY* entry, const MFM_LINK* link) {
  for (const MFM_LINK* other = MFM_DLT_FirstLink(entry); other != nullptr; other = other->next) {
    if (other != link && IsPiece(other) && other->frag_addr == link->frag_addr) return true;
  }
  return false;
}

// Bytes of the fragment that are not part of the file (orig_size less its
// live pieces): what it adds to the replaced space of its base's block.
[[nodiscard]] uint64_t ReplacedOf(const MFM_DLT_ENTRY* entry, const MFM_LINK* link) {
  uint64_t live = 0;
  for (const MFM_LINK* other = MFM_DLT_FirstLink(entry); other != nullptr; other = other->next) {
    if (IsPiece(other) && other->frag_addr == link->frag_addr) live += other->size;
  }
  return live < link->orig_size ? link->orig_size - live : 0;
}

// The slot that holds `link`: `hint`'s next when it does, else found from
// the head. None when the link is not in the chain.
MFM_LINK** SlotOf(MFM_DLT_ENTRY* entry, const MFM_LINK* link, MFM_LINK* hint) {
  if (hint != nullptr && hint->next == link) return &hint->next;
  if (MFM_DLT_IsClaimed(entry->head_link)) return nullptr;
  for (MFM_LINK** slot = &entry->head_link; *slot != nullptr; slot = &(*slot)->next) {
    if (*slot == link) return slot;
  }
  return nullptr;
}

MFM_LINK* PrevOf(MFM_DLT_ENTRY* entry, const MFM_LINK* link) {
  MFM_LINK* prev = nullptr;
  for (MFM_LINK* l = MFM_DLT_FirstLink(entry); l != nullptr && l != link; l = l->next) prev = l;
  return prev;
}

// Cuts a fragment that crosses `cut` (any of its links given) at the cut:
// the piece reaching beyond it loses its tail, every piece takes the new
// orig_size, and the pages the fragment no longer needs go dirty.
[[nodiscard]] uint32_t shrink_link(MFM_Context* context, MFM_DLT_ENTRY* entry, MFM_LINK* link,
                    uint16_t base_block, uint32_t cut) {
  const uint64_t start = FragmentStart(link);
  const uint32_t old_size = link->orig_size;
  if (cut <= start || cut >= start + old_size) {
    LogError(kLineShrinkAmount, kCallShrinkLink, "shrink_amount is zero.");
    return MFM_ERR_CONSISTENCY;
  }
  const auto new_size = static_cast<uint32_t>(cut - start);
  uint64_t cut_bytes = 0;
  for (const MFM_LINK* piece = MFM_DLT_FirstLink(entry); piece != nullptr; piece = piece->next) {
    if (IsPiece(piece) && piece->frag_addr == link->frag_addr && LinkEnd(piece) > cut) {
      cut_bytes += LinkEnd(piece) - std::max<uint64_t>(piece->offset, cut);
    }
  }
  {
    MFM_LockHold pbt(&context->pbt_lock);
    if (!pbt.held()) return pbt.status();
    MFM_PBT_ENTRY* record = BlockRecord(context, base_block, kCallShrinkLink);
    if (record == nullptr) return MFM_ERR_CONSISTENCY;
    if (uint64_t{record->replaced_data_space} + cut_bytes < old_size - new_size) {
      LogError(kLineShrinkReplaced, kCallShrinkLink, "replaced_data_space check failed.");
      return MFM_ERR_CONSISTENCY;
    }
    record->replaced_data_space = static_cast<uint32_t>(record->replaced_data_space + cut_bytes -
                                                        (old_size - new_size));
    if (cut_bytes != 0) INT_RECL_StaleSpaceGrew(context);
  }
  const uint32_t frag_addr = link->frag_addr;
  for (MFM_LINK* piece = MFM_DLT_FirstLink(entry); piece != nullptr; piece = piece->next) {
    if (!IsPiece(piece) || piece->frag_addr != frag_addr) continue;
    if (LinkEnd(piece) > cut) {
      const auto bytes = static_cast<uint32_t>(LinkEnd(piece) - std::max<uint64_t>(piece->offset, cut));
      piece->size -= bytes;
      if (KindOf(piece) == mFRAG_DATA) entry->ibc += bytes;
    }
    piece->orig_size = new_size;
  }
  return FreePages(context, BlockOf(context, frag_addr),
                   AlignUp(context, old_size) - AlignUp(context, new_size), kCallShrinkLink);
}

// A placeholder base at s whose fragment crosses the cut: the newer
// fragment that starts at s and reaches the cut (found among the later links
// that start before it) takes its place as base (itself, or a zero-size copy
// at its fragment start), the replaced bytes of the extent move to that
// fragment's block; without one the placeholder's fragment is cut.
// `replacement` receives the base that now stands at the placeholder's slot.
[[nodiscard]] uint32_t shrink_size_zero_link(MFM_Context* context, MFM_DLT_ENTRY* entry, MFM_LINK* placeholder,
                            MFM_LINK* prev, uint16_t* base_block, uint32_t cut,
                            MFM_LINK** replacement) {
  *replacement = placeholder;
  if (placeholder->next == nullptr) {
    LogError(kLineShrinkNextZero, kCallShrinkZero, "MFM_LINK next link ptr is zero.");
    return MFM_ERR_CONSISTENCY;
  }
  const uint32_t start = placeholder->offset;
  MFM_LINK* found = nullptr;
  for (MFM_LINK* link = placeholder->next; link != nullptr && link->offset < cut;
       link = link->next) {
    if (!IsPiece(link) || !IsValid(link) || link->frag_addr == placeholder->frag_addr) continue;
    if (FragmentStart(link) != start || FragmentEnd(link) < cut) continue;
    if (found == nullptr || link->frag_addr != found->frag_addr) found = link;
  }
  if (found == nullptr) return shrink_link(context, entry, placeholder, *base_block, cut);

  MFM_LINK* base = found;
  if (found->offset != start) {
    base = link_copy_range(found, start, 0);
    if (base == nullptr) return MFM_ERR_NO_MEMORY;
  }
  // What the fragments of the extent before the cut add to the replaced
  // space moves from the placeholder's block to the new base's.
  uint64_t moved = 0;
  for (const MFM_LINK* link = placeholder->next; link != nullptr && link->offset < cut;
       link = link->next) {
    if (!IsPiece(link) || link->frag_addr == placeholder->frag_addr) continue;
    bool first_of_fragment = true;
    for (const MFM_LINK* seen = placeholder->next; seen != link; seen = seen->next) {
      if (IsPiece(seen) && seen->frag_addr == link->frag_addr) first_of_fragment = false;
    }
    if (first_of_fragment) moved += ReplacedOf(entry, link);
  }
  MFM_LINK** slot = SlotOf(entry, placeholder, prev);
  uint32_t status = slot == nullptr ? MFM_ERR_CONSISTENCY
                                    : RemoveLink(context, entry, placeholder, slot, *base_block,
                                                 MFM_NO_BLOCK, kCallShrink);
  if (status == MFM_OK) {
    status = TakeReplaced(context, *base_block, moved, kLineShrinkTransfer, kCallShrink,
                          "replaced_data_space check failed.");
  }
  if (status != MFM_OK) {
    if (base != found) INT_DLT_FreeLink(base);
    return status;
  }
  const uint16_t new_block = BlockOf(context, base->frag_addr);
  status = AddReplaced(context, new_block, moved, kCallShrink);
  if (base != found) {
    if (prev != nullptr) {
      link_list_insert(base, prev);
    } else {
      base->next = entry->head_link;
      entry->head_link = base;
    }
  }
  if (*(prev != nullptr ? &prev->next : &entry->head_link) != base) {
    LogError(kLineShrinkLinkPtr, kCallShrink, "link ptr check failed.");
    return MFM_ERR_CONSISTENCY;
  }
  *base_block = new_block;
  *replacement = base;
  return status;
}

// ---- the merge ----

struct Build {
  FFS_Instance* instance;
  MFM_Context* context;
  MFM_DLT_ENTRY* entry;
  uint16_t reclaim_block;
  uint8_t plr;
};

// A file found broken (a gap between bases, or ranges beyond 32 bits): at
// run time a consistency failure, at mount the file is deleted.
[[nodiscard]] uint32_t BrokenFile(const Build& b) {
  if (b.plr == 0) {
    LogError(kLineGap, kCallBuild, "plr_check is FALSE");
    return MFM_ERR_CONSISTENCY;
  }
  const uint32_t status = INT_DeAllocateFlash(b.instance, b.context, b.entry, b.plr);
  return status != MFM_OK ? status : MFM_ERR_NOT_FOUND;
}

[[nodiscard]] uint32_t FragmentCheckFailed() {
  LogError(kLineFragmentCheck, kCallBuild, "Fragment check failed");
  return MFM_ERR_CONSISTENCY;
}

// One pass over the sorted chain from its first link while links are valid
// and not delete records. `base` is the base of the current extent and
// `extent_end` its end; `last` is the last link of non-zero size passed (the
// processed links never overlap one another, so it is the only one a new
// link can overlap), `last_prev` its predecessor. Each step moves past the
// current link, removes it or moves it to a strictly larger offset.
[[nodiscard]] uint32_t MergeChain(const Build& b, bool* broken) {
  MFM_Context* context = b.context;
  MFM_DLT_ENTRY* entry = b.entry;
  *broken = false;
  MFM_LINK* prev = nullptr;
  MFM_LINK* cur = MFM_DLT_FirstLink(entry);
  MFM_LINK* base = nullptr;
  uint64_t extent_end = 0;
  MFM_LINK* last = nullptr;
  MFM_LINK* last_prev = nullptr;
  auto advance = [&] {
    if (cur->size != 0) {
      last = cur;
      last_prev = prev;
    }
    prev = cur;
    cur = cur->next;
  };

  while (cur != nullptr && Mergeable(cur)) {
    if (!IsPiece(cur) || cur->orig_size == 0) {
      prev = cur;
      cur = cur->next;
      continue;
    }
    if (RangeBroken(cur) || cur->offset > extent_end) {
      *broken = true;
      return MFM_OK;
    }
    if (cur->offset == extent_end) {
      // A new extent begins: a link still reaching into it means a newer
      // edit covers the base's front across an extent end.
      if (last != nullptr && LinkEnd(last) > extent_end) return FragmentCheckFailed();
      if (FragmentStart(cur) != cur->offset) {
        *broken = true;
        return MFM_OK;
      }
      if (b.plr != 0 && cur->next != nullptr) {
        const uint32_t status = INT_DLT_RealignLink(context, entry, cur);
        if (status != MFM_OK) return status;
      }
      base = cur;
      extent_end = FragmentEnd(cur);
      advance();
      continue;
    }
    if (cur->size == 0 || base == nullptr) {
      prev = cur;
      cur = cur->next;
      continue;
    }
    const uint16_t base_block = BlockOf(context, base->frag_addr);
    const bool newer_than_base = cur->edit_num > base->edit_num;
    if (cur->offset == base->offset) {
      if (b.reclaim_block != MFM_NO_BLOCK && newer_than_base &&
          BlockOf(context, cur->frag_addr) == b.reclaim_block) {
        return FragmentCheckFailed();
      }
      if (cur->orig_size >= base->orig_size) {
        uint32_t status =
            INT_DLT_BuildLinks_Merge(context, entry, base, cur, b.plr, b.reclaim_block);
        // At mount the new base's larger extent may hold newer fragments
        // that reach beyond it.
        if (status == MFM_OK && b.plr != 0 && cur->next != nullptr) {
          status = INT_DLT_RealignLink(context, entry, cur);
        }
        if (status != MFM_OK) return status;
        base = cur;
        extent_end = FragmentEnd(cur);
        prev = PrevOf(entry, cur);
        advance();
        continue;
      }
      if (b.reclaim_block != MFM_NO_BLOCK && newer_than_base && base->size != 0 &&
          base_block == b.reclaim_block && LinkEnd(cur) >= LinkEnd(base)) {
        return FragmentCheckFailed();
      }
    }
    // An overlay lies inside its base's extent.
    if (FragmentStart(cur) < base->offset || FragmentEnd(cur) > extent_end) {
      return FragmentCheckFailed();
    }
    if (last == nullptr || LinkEnd(last) <= cur->offset) {
      advance();
      continue;
    }

    MFM_LINK* older = last;
    const uint64_t cur_end = LinkEnd(cur);
    const uint64_t older_end = LinkEnd(older);
    uint32_t status = MFM_OK;
    if (cur->edit_num >= older->edit_num) {
      // The current link wins over the bytes of the last one it covers.
      if (cur->offset == older->offset && cur_end >= older_end) {
        if (older == base) {
          // Covered entirely: the base stays as a placeholder, its extent
          // still holds bytes after the newer link.
          status = CutBytes(context, entry, older, older->size, base_block, b.reclaim_block,
                            kCallBuild);
          older->size = 0;
        } else {
          MFM_LINK** slot = SlotOf(entry, older, last_prev);
          if (slot == nullptr) return FragmentCheckFailed();
          if (prev == older) prev = last_prev;
          status =
              RemoveLink(context, entry, older, slot, base_block, b.reclaim_block, kCallBuild);
        }
      } else if (cur->offset == older->offset) {
        const uint64_t k = cur_end - older->offset;  // covered at its front
        if (older == base) {
          const uint64_t rest = older_end - cur_end;
          if (rest == 0 || cur_end - FragmentStart(older) + rest > older->orig_size) {
            LogError(kLineInvalidLink, kCallBuild, "Invalid link");
            return MFM_ERR_CONSISTENCY;
          }
          MFM_LINK* copy =
              link_copy_range(older, static_cast<uint32_t>(cur_end), static_cast<uint32_t>(rest));
          if (copy == nullptr) return MFM_ERR_NO_MEMORY;
          status = CutBytes(context, entry, older, k, base_block, b.reclaim_block, kCallBuild);
          older->size = 0;
          link_list_insert(copy, cur);
        } else {
          if (k >= older->size) {
            LogError(kLineInvalidOffset, kCallBuild, "Invalid link offset");
            return MFM_ERR_CONSISTENCY;
          }
          MFM_LINK** slot = SlotOf(entry, older, last_prev);
          if (slot == nullptr) return FragmentCheckFailed();
          status = CutBytes(context, entry, older, k, base_block, b.reclaim_block, kCallBuild);
          older->offset += static_cast<uint32_t>(k);
          older->data_addr += static_cast<uint32_t>(k);
          older->size -= static_cast<uint32_t>(k);
          *slot = older->next;
          if (prev == older) prev = last_prev;
          link_list_insert(older, cur);
        }
      } else if (cur_end >= older_end) {
        const uint64_t k = older_end - cur->offset;  // covered at its end
        if (k >= older->size) {
          LogError(kLineInvalidNextLink, kCallBuild, "Invalid next link");
          return MFM_ERR_CONSISTENCY;
        }
        status = CutBytes(context, entry, older, k, base_block, b.reclaim_block, kCallBuild);
        older->size -= static_cast<uint32_t>(k);
      } else {
        // Covered in the middle: the part after the newer link is a copy.
        MFM_LINK* copy = link_copy_range(older, static_cast<uint32_t>(cur_end),
                                         static_cast<uint32_t>(older_end - cur_end));
        if (copy == nullptr) return MFM_ERR_NO_MEMORY;
        status =
            CutBytes(context, entry, older, cur->size, base_block, b.reclaim_block, kCallBuild);
        older->size = cur->offset - older->offset;
        link_list_insert(copy, cur);
      }
      if (status != MFM_OK) return status;
      last = nullptr;
      advance();
      continue;
    }

    // The current link is the older one.
    if (cur_end <= older_end) {
      MFM_LINK** slot = prev != nullptr ? &prev->next : &entry->head_link;
      status = RemoveLink(context, entry, cur, slot, base_block, b.reclaim_block, kCallBuild);
      if (status != MFM_OK) return status;
      cur = *slot;
      continue;
    }
    const uint64_t k = older_end - cur->offset;  // covered at its front
    if (k >= cur->size || prev == nullptr) {
      LogError(kLineInvalidEditLink, kCallBuild, "Invalid edit link");
      return MFM_ERR_CONSISTENCY;
    }
    status = CutBytes(context, entry, cur, k, base_block, b.reclaim_block, kCallBuild);
    if (status != MFM_OK) return status;
    cur->offset += static_cast<uint32_t>(k);
    cur->data_addr += static_cast<uint32_t>(k);
    cur->size -= static_cast<uint32_t>(k);
    prev->next = cur->next;
    link_list_insert(cur, prev);
    cur = prev->next;
  }
  return MFM_OK;
}

// ---- mount: commit records and uncommitted edits ----

void AppendList(MFM_DLT_ENTRY* entry, MFM_LINK* list) {
  if (list == nullptr) return;
  MFM_LINK* last = LastOf(MFM_DLT_FirstLink(entry));
  if (last == nullptr) {
    entry->head_link = list;
  } else {
    last->next = list;
  }
}

// Step 3: commit records matched with the edits they commit. Commit records
// without a fragment left are dead.
[[nodiscard]] uint32_t MatchCommits(MFM_Context* context, MFM_DLT_ENTRY* entry, MFM_LINK* commits) {
  SortList(&entry->head_link, true);
  SortList(&commits, true);
  MFM_LockHold pbt(&context->pbt_lock);
  if (!pbt.held()) {
    FreeChain(commits);
    return pbt.status();
  }
  auto dead = [&](MFM_LINK* commit) {
    CountDead(context, commit->size, commit->frag_addr);
    INT_DLT_FreeLink(commit);
  };
  uint32_t status = MFM_OK;
  for (MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr && status == MFM_OK;
       link = link->next) {
    if (IsValid(link)) continue;
    while (commits != nullptr && commits->edit_num < link->edit_num) {
      MFM_LINK* next = commits->next;
      dead(commits);
      commits = next;
    }
    if (commits == nullptr || commits->edit_num != link->edit_num) continue;
    MFM_LINK* commit = commits;
    commits = commits->next;
    link->flags |= mFRAG_VALID;
    uint16_t charged = BlockOf(context, commit->frag_addr);
    if ((link->flags & mFRAG_FLOAT) != 0) {
      auto* node = static_cast<MFM_COMMIT_LINK*>(OS_Malloc(sizeof(MFM_COMMIT_LINK)));
      if (node == nullptr) {
        INT_DLT_FreeLink(commit);
        status = MFM_ERR_NO_MEMORY;
        break;
      }
      OS_MemSet(node, 0, sizeof(*node));
      node->id = entry->file_id;
      node->edit_num = link->edit_num;
      node->validated = 1;
      node->data_block = BlockOf(context, link->frag_addr);
      node->commit_block = charged;
      // Cannot fail: the node is there and this mount holds the DLT lock.
      (void)INT_DLT_AddCommitLink(context, node);
      charged = node->data_block;
    }
    INT_PBT_CommitSpace(context, charged, commit->flags);
    INT_DLT_FreeLink(commit);
  }
  while (commits != nullptr) {
    MFM_LINK* next = commits->next;
    if (status == MFM_OK) {
      dead(commits);
    } else {
      INT_DLT_FreeLink(commits);
    }
    commits = next;
  }
  return status;
}

// Step 4: edits that never got their commit record are dropped. The first
// fragment of one whose other fragments lie in other blocks is held in a
// work-in-progress record until reclaim has erased them.
[[nodiscard]] uint32_t DropUncommitted(MFM_Context* context, MFM_DLT_ENTRY* entry) {
  // Sorting a present entry cannot fail.
  (void)link_list_sort(entry, false);
  bool resort = false;
  MFM_LINK* prev = nullptr;
  MFM_LINK* link = MFM_DLT_FirstLink(entry);
  while (link != nullptr) {
    if (IsValid(link)) {
      prev = link;
      link = link->next;
      continue;
    }
    MFM_LINK* first = link;
    const uint32_t edit = first->edit_num;
    const uint16_t block = BlockOf(context, first->frag_addr);
    uint32_t others = 0;
    bool alone = false;
    if ((first->flags & mFRAG_FLOAT) != 0) {
      for (const MFM_LINK* other = MFM_DLT_FirstLink(entry); other != nullptr;
           other = other->next) {
        if (other != first && IsValid(other) && other->edit_num >= edit &&
            uint64_t{other->offset} < FragmentEnd(first) &&
            LinkEnd(other) > FragmentStart(first)) {
          alone = true;
          break;
        }
      }
    }
    if (alone) {
      resort = true;
    } else {
      MFM_LINK** slot = &first->next;
      while (*slot != nullptr) {
        MFM_LINK* later = *slot;
        if (later->edit_num != edit) {
          slot = &later->next;
          continue;
        }
        if (BlockOf(context, later->frag_addr) != block) ++others;
        const uint32_t status =
            INT_DLT_DeleteLink(context, later, slot, entry, block, false, MFM_NO_BLOCK);
        if (status != MFM_OK) return status;
      }
    }
    // An uncommitted information record stays on flash until a reclaim
    // meets it, and the reclaim takes it off the count then: counting it
    // out here as well would lose the file's last committed one.
    if (KindOf(first) == mFRAG_INFO && entry->file_info_cnt == 0) {
      LogError(kLineFileInfoCnt, kCallPlrScan, "file_info_cnt check failed.");
      return MFM_ERR_CONSISTENCY;
    }
    MFM_LINK** slot = prev != nullptr ? &prev->next : &entry->head_link;
    if (others == 0) {
      const uint32_t status =
          INT_DLT_DeleteLink(context, first, slot, entry, block, false, MFM_NO_BLOCK);
      if (status != MFM_OK) return status;
    } else {
      auto* record = static_cast<MFM_PLR_WIP*>(OS_Malloc(sizeof(MFM_PLR_WIP)));
      if (record == nullptr) return MFM_ERR_NO_MEMORY;
      OS_MemSet(record, 0, sizeof(*record));
      record->file_id = entry->file_id;
      record->edit_num = edit;
      record->size = first->orig_size;
      record->block = block;
      record->valid_count = static_cast<uint16_t>(others);
      *slot = first->next;
      if (entry->end_link == first) entry->end_link = nullptr;
      INT_DLT_FreeLink(first);
      // Cannot fail: the record is there and this mount holds the DLT lock.
      (void)INT_DLT_PlrWipList_Insert(context, record);
    }
    link = *slot;
  }
  // Sorting a present entry cannot fail.
  if (resort) (void)link_list_sort(entry, false);
  entry->end_link = LastOf(MFM_DLT_FirstLink(entry));
  return MFM_OK;
}

// Keeps only the newest record of the entry's truncate list (the first of
// equals); the others are dead headers. Returns it.
MFM_LINK* link_list_truncate_scan(MFM_Context* context, MFM_DLT_ENTRY* entry) {
  MFM_LINK* newest = entry->trunc_link;
  for (MFM_LINK* t = entry->trunc_link; t != nullptr; t = t->next) {
    if (t->edit_num > newest->edit_num) newest = t;
  }
  MFM_LINK* t = entry->trunc_link;
  entry->trunc_link = newest;
  while (t != nullptr) {
    MFM_LINK* next = t->next;
    // A truncate-list link of a mounted volume is always of the truncate kind
    // and the PBT lock is there: this cannot fail, and the link is off the list.
    if (t != newest) (void)INT_DLT_DeleteTruncateLink(context, t);
    t = next;
  }
  newest->next = nullptr;
  return newest;
}

// Mount: every truncate record but the newest cuts the links older than
// itself at its offset, oldest first (the newest is left to
// INT_DLT_Truncate). Records of equal edit number apply once.
[[nodiscard]] uint32_t ApplyOlderCuts(MFM_Context* context, MFM_DLT_ENTRY* entry) {
  uint32_t newest = 0;
  for (const MFM_LINK* t = entry->trunc_link; t != nullptr; t = t->next) {
    newest = std::max(newest, t->edit_num);
  }
  uint32_t done = 0;
  bool any_done = false;
  for (;;) {
    const MFM_LINK* next = nullptr;
    for (const MFM_LINK* t = entry->trunc_link; t != nullptr; t = t->next) {
      if (KindOf(t) != mFRAG_TRUNCATE || t->edit_num >= newest) continue;
      if (any_done && t->edit_num <= done) continue;
      if (next == nullptr || t->edit_num < next->edit_num) next = t;
    }
    if (next == nullptr) return MFM_OK;
    done = next->edit_num;
    any_done = true;
    // Sorting a present entry cannot fail.
    (void)link_list_sort(entry, false);
    const uint32_t status =
        INT_DLT_ShrinkOrigLinks(context, entry, nullptr, MFM_DLT_FirstLink(entry),
                                &entry->end_link, next->offset, 0xFFFFFFFFu, next->edit_num, 1);
    if (status != MFM_OK) return status;
  }
}

// The mount's part of the build before the merge. Answers kContinue when the
// merge is to follow.
constexpr uint32_t kContinue = 0xFFFFFFFFu;

[[nodiscard]] uint32_t link_list_plr_scan(const Build& b) {
  MFM_Context* context = b.context;
  MFM_DLT_ENTRY* entry = b.entry;
  // 1. The commit records leave the chain, in their order.
  MFM_LINK* commits = nullptr;
  MFM_LINK** commit_tail = &commits;
  bool deleted = false;
  if (!MFM_DLT_IsClaimed(entry->head_link)) {
    MFM_LINK** slot = &entry->head_link;
    while (*slot != nullptr) {
      MFM_LINK* link = *slot;
      if (KindOf(link) == mFRAG_DELETE) deleted = true;
      if (KindOf(link) != mFRAG_COMMIT) {
        slot = &link->next;
        continue;
      }
      *slot = link->next;
      link->next = nullptr;
      *commit_tail = link;
      commit_tail = &link->next;
    }
  }
  entry->end_link = LastOf(MFM_DLT_FirstLink(entry));
  auto delete_file = [&] {
    AppendList(entry, commits);
    entry->end_link = LastOf(MFM_DLT_FirstLink(entry));
    const uint32_t status = INT_DeAllocateFlash(b.instance, context, entry, b.plr);
    return status != MFM_OK ? status : MFM_ERR_NOT_FOUND;
  };
  if (deleted) return delete_file();

  // 2. Nothing but commit records, or cut to a size with nothing left.
  const bool empty = MFM_DLT_FirstLink(entry) == nullptr;
  if (empty && entry->trunc_link == nullptr) return delete_file();
  if (empty) {
    const MFM_LINK* newest = entry->trunc_link;
    for (const MFM_LINK* t = entry->trunc_link; t != nullptr; t = t->next) {
      if (t->edit_num > newest->edit_num) newest = t;
    }
    if (newest->offset != 0) return delete_file();
  }
  if (ChainBroken(entry)) return delete_file();

  // 3. Commit records matched with their edits (they are used up here).
  uint32_t status = MatchCommits(context, entry, commits);
  commits = nullptr;
  if (status != MFM_OK) return status;
  // 4. Edits without a commit record dropped.
  const bool had_links = MFM_DLT_FirstLink(entry) != nullptr;
  status = DropUncommitted(context, entry);
  if (status != MFM_OK) return status;
  // A new file whose single commit never came loses its information record
  // with its other edits; a truncate record it wrote while open then has no
  // chain to apply to. The file never existed: it goes whole.
  if (had_links && entry->trunc_link != nullptr) {
    const MFM_LINK* first = MFM_DLT_FirstLink(entry);
    if (first == nullptr || first->offset != 0) return delete_file();
  }
  // 5. The truncate records applied as the run time applied them: each cuts
  // the records older than itself, oldest cut first, so that a fragment
  // cut short and then passed by a later, longer cut keeps the shorter
  // extent. The newest record then stays as the file's.
  if (entry->trunc_link != nullptr) {
    status = ApplyOlderCuts(context, entry);
    if (status != MFM_OK) return status;
    status = INT_DLT_Truncate(context, entry, 1);
    if (status != MFM_OK) return status;
    // Sorting a present entry cannot fail.
    (void)link_list_sort(entry, false);
  } else if (MFM_DLT_FirstLink(entry) == nullptr) {
    entry->end_link = nullptr;
    return MFM_ERR_NOT_FOUND;
  }
  return kContinue;
}

}  // namespace

uint32_t link_list_sort(MFM_DLT_ENTRY* entry, bool by_edit) {
  if (entry == nullptr) {
    LogError(kLineSortNoEntry, kCallSort, "MFM_LINK is NULL");
    return MFM_ERR_MISSING;
  }
  if (MFM_DLT_FirstLink(entry) == nullptr) return MFM_OK;
  SortList(&entry->head_link, by_edit);
  if (!by_edit) {
    // The newest edit still waiting for its commit record goes to the end,
    // out of the merge's way.
    const MFM_LINK* waiting = nullptr;
    for (const MFM_LINK* link = entry->head_link; link != nullptr; link = link->next) {
      if (!IsValid(link)) waiting = link;
    }
    if (waiting != nullptr) {
      const uint32_t edit = waiting->edit_num;
      MFM_LINK* moved = nullptr;
      MFM_LINK** moved_tail = &moved;
      MFM_LINK** slot = &entry->head_link;
      while (*slot != nullptr) {
        MFM_LINK* link = *slot;
        if (link->edit_num != edit) {
          slot = &link->next;
          continue;
        }
        *slot = link->next;
        link->next = nullptr;
        *moved_tail = link;
        moved_tail = &link->next;
      }
      *slot = moved;
    }
  }
  entry->end_link = LastOf(entry->head_link);
  return MFM_OK;
}

MFM_LINK* link_copy_range(const MFM_LINK* link, uint32_t offset, uint32_t size) {
  if (link == nullptr) return nullptr;
  MFM_LINK* copy = INT_DLT_NewLink();
  if (copy == nullptr) return nullptr;
  *copy = *link;
  copy->data_addr = link->data_addr - link->offset + offset;
  copy->offset = offset;
  copy->size = size;
  copy->next = nullptr;
  return copy;
}

void link_list_insert(MFM_LINK* link, MFM_LINK* after) {
  if (link == nullptr || after == nullptr) return;
  MFM_LINK* prev = after;
  while (prev->next != nullptr && Mergeable(prev->next) && SortsBefore(prev->next, link, false)) {
    prev = prev->next;
  }
  link->next = prev->next;
  prev->next = link;
}

uint32_t INT_DLT_BuildLinks(FFS_Instance* instance, MFM_Context* context, MFM_DLT_ENTRY* entry,
                            uint16_t reclaim_block, uint8_t plr) {
  if (context == nullptr) {
    LogError(kLineBuildNoContext, kCallBuild, "MFM_Context is NULL.");
    return MFM_ERR_NO_CONTEXT;
  }
  if (entry == nullptr) {
    LogError(kLineBuildNoEntry, kCallBuild, "dlt_entry_ptr is NULL");
    return MFM_ERR_MISSING;
  }
  if (entry->head_link == nullptr && entry->trunc_link == nullptr) {
    LogError(kLineBuildEmpty, kCallBuild,
             "dlt_entry_ptr->head_link or dlt_entry_ptr->trunc_link is NULL");
    return MFM_ERR_MISSING;
  }
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  const Build b = {instance, context, entry, reclaim_block, plr};

  if (plr != 0) {
    const uint32_t status = link_list_plr_scan(b);
    if (status != kContinue) return status;
  } else {
    // Sorting a present entry cannot fail.
    (void)link_list_sort(entry, false);
    if (ChainBroken(entry)) return BrokenFile(b);
  }
  bool broken = false;
  const uint32_t status = MergeChain(b, &broken);
  entry->end_link = LastOf(MFM_DLT_FirstLink(entry));
  if (status != MFM_OK) return status;
  if (broken) return BrokenFile(b);

  if (plr != 0) {
    uint64_t total = 0;
    for (const MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
      total += link->size;
    }
    entry->total_size = static_cast<uint32_t>(total);
    INT_DLT_DropStaleTruncLink(context, entry);
  }
  if (MFM_DLT_FirstLink(entry) == nullptr && entry->trunc_link == nullptr) {
    entry->end_link = nullptr;
    return MFM_ERR_NOT_FOUND;
  }
  return MFM_OK;
}

uint32_t INT_DLT_BuildLinks_Merge(MFM_Context* context, MFM_DLT_ENTRY* entry, MFM_LINK* base,
                                  MFM_LINK* link, uint8_t plr, uint16_t reclaim_block) {
  if (context == nullptr) {
    LogError(kLineMergeNoContext, kCallMerge, "MFM_Context is NULL.");
    return MFM_ERR_NO_CONTEXT;
  }
  if (entry == nullptr || base == nullptr || link == nullptr) return MFM_ERR_MISSING;
  if (link->edit_num < base->edit_num || link->offset != base->offset ||
      FragmentStart(link) != link->offset ||
      (reclaim_block != MFM_NO_BLOCK && BlockOf(context, link->frag_addr) == reclaim_block)) {
    return FragmentCheckFailed();
  }
  const uint64_t start = link->offset;
  const uint64_t end = FragmentEnd(link);

  // At run time the chain must reach the end of the new base's range (a
  // write never reaches beyond the extent it starts in; at mount a merged
  // fragment may, and then becomes the last extent). An older fragment
  // reaching beyond the range must be a single link at its fragment start:
  // it is cut at its front to begin where the new base ends.
  uint64_t reach = FragmentEnd(base);
  for (const MFM_LINK* l = base->next; l != nullptr && Mergeable(l); l = l->next) {
    if (l == link || !IsPiece(l)) continue;
    reach = std::max(reach, LinkEnd(l));
    if (l->offset < end && l->edit_num < link->edit_num && FragmentEnd(l) > end &&
        (l->offset != FragmentStart(l) || HasOtherPiece(entry, l))) {
      LogError(kLineInvalidNextLink, kCallMerge, "Invalid next link");
      return MFM_ERR_CONSISTENCY;
    }
  }
  if (plr == 0 && reach < end) {
    LogError(kLineMergePrev, kCallMerge, "prev_ptr checks failed.");
    return MFM_ERR_CONSISTENCY;
  }

  uint16_t charged = BlockOf(context, base->frag_addr);
  uint64_t extent_end = FragmentEnd(base);
  MFM_LINK* prev = nullptr;
  MFM_LINK* l = MFM_DLT_FirstLink(entry);
  while (l != nullptr && Mergeable(l) && l->offset < end) {
    if (l->offset < start || l == link || !IsPiece(l)) {
      prev = l;
      l = l->next;
      continue;
    }
    if (l->offset == extent_end && l->orig_size != 0) {
      charged = BlockOf(context, l->frag_addr);  // a later extent inside the range
      extent_end = FragmentEnd(l);
    }
    if (l->edit_num >= link->edit_num) {
      prev = l;
      l = l->next;
      continue;
    }
    MFM_LINK** slot = prev != nullptr ? &prev->next : &entry->head_link;
    if (LinkEnd(l) <= end) {
      if (!HasOtherPiece(entry, l)) {
        MFM_LockHold pbt(&context->pbt_lock);
        if (!pbt.held()) return pbt.status();
        MFM_PBT_ENTRY* record = BlockRecord(context, charged, kCallMerge);
        if (record == nullptr) return MFM_ERR_CONSISTENCY;
        if (uint64_t{record->replaced_data_space} + l->size < l->orig_size) {
          LogError(kLineMergeReplaced, kCallMerge, "Relaced data space check failed");
          return MFM_ERR_CONSISTENCY;
        }
      }
      const uint32_t status =
          RemoveLink(context, entry, l, slot, charged, reclaim_block, kCallMerge);
      if (status != MFM_OK) return status;
      l = *slot;
      continue;
    }
    // An older fragment reaching beyond the new base: its front goes.
    const auto h = static_cast<uint32_t>(end - l->offset);
    const uint32_t old_addr = l->frag_addr;
    if (KindOf(l) == mFRAG_DATA && reclaim_block == MFM_NO_BLOCK) entry->ibc += h;
    l->frag_addr += h;
    l->data_addr += h;
    l->offset += h;
    l->size -= h;
    l->orig_size -= h;
    const uint32_t status = FreeFrontPages(context, old_addr, l->frag_addr, kCallMerge);
    if (status != MFM_OK) return status;
    *slot = l->next;
    link_list_insert(l, link);
    l = *slot;
  }
  return MFM_OK;
}

uint32_t INT_DLT_Truncate(MFM_Context* context, MFM_DLT_ENTRY* entry, uint8_t plr) {
  if (context == nullptr) {
    LogError(kLineTruncateNoContext, kCallTruncate, "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if (entry == nullptr) {
    LogError(kLineTruncNoEntry, kCallTruncate, "dlt_entry_ptr is NULL");
    return MFM_ERR_MISSING;
  }
  if (entry->trunc_link == nullptr) {
    LogError(kLineTruncNoRecord, kCallTruncate, "MFM_LINK truncate link is NULL");
    return MFM_ERR_MISSING;
  }
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  MFM_LINK* newest = link_list_truncate_scan(context, entry);
  newest->flags |= mFRAG_VALID;

  const uint32_t status =
      INT_DLT_ShrinkOrigLinks(context, entry, nullptr, MFM_DLT_FirstLink(entry), &entry->end_link,
                              newest->offset, 0xFFFFFFFFu, newest->edit_num, plr);
  INT_RECL_Truncate(context, newest, entry->file_id);
  entry->total_size = newest->offset;
  return status;
}

uint32_t INT_DLT_ShrinkOrigLinks(MFM_Context* context, MFM_DLT_ENTRY* entry, MFM_LINK* prev,
                                 MFM_LINK* first, MFM_LINK** end_link, uint32_t cut,
                                 uint32_t limit, uint32_t edit_num, uint8_t /*plr*/) {
  if (context == nullptr) {
    LogError(kLineShrinkNoContext, kCallShrink, "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if (entry == nullptr) {
    LogError(kLineShrinkNoEntry, kCallShrink, "dlt_entry_ptr is NULL");
    return MFM_ERR_MISSING;
  }
  if (end_link == nullptr) {
    LogError(kLineShrinkNoEnd, kCallShrink, "end_ptr is NULL");
    return MFM_ERR_MISSING;
  }
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  if (first == nullptr || MFM_DLT_FirstLink(entry) == nullptr) {
    *end_link = LastOf(MFM_DLT_FirstLink(entry));
    return MFM_OK;
  }
  if (ChainBroken(entry)) {
    LogError(kLineInvalidOffset, kCallShrink, "Invalid link offset");
    return MFM_ERR_CONSISTENCY;
  }
  // Extents are tracked from the head, so the walk starts there; `first`
  // (whose predecessor is `prev`) marks where cutting starts.
  if (prev != nullptr && prev->next != first) {
    LogError(kLineShrinkLinkPtr, kCallShrink, "link ptr check failed.");
    return MFM_ERR_CONSISTENCY;
  }
  const MFM_LINK* first_link = first;

  // Extents are tracked from the head: a link that starts where the
  // current extent ends is the next base and names the block the bytes of
  // its extent are charged to.
  struct Extents {
    uint64_t end = 0;
    uint16_t block = MFM_NO_BLOCK;
  };
  auto older = [&](const MFM_LINK* link) {
    return IsPiece(link) && IsValid(link) && link->edit_num < edit_num;
  };

  // Pass 1: older links at or beyond the cut go.
  {
    Extents ext;
    bool active = false;
    MFM_LINK* p = nullptr;
    MFM_LINK* link = MFM_DLT_FirstLink(entry);
    while (link != nullptr) {
      if (link == first_link) active = true;
      if (!IsPiece(link) || !IsValid(link)) {
        p = link;
        link = link->next;
        continue;
      }
      if (active && FragmentStart(link) >= limit) break;
      if (link->offset == ext.end && link->orig_size != 0) {
        ext.block = BlockOf(context, link->frag_addr);
        ext.end = FragmentEnd(link);
      }
      if (active && older(link) && link->offset >= cut) {
        MFM_LINK** slot = p != nullptr ? &p->next : &entry->head_link;
        if (link == first_link) first_link = link->next;
        const uint32_t status =
            RemoveLink(context, entry, link, slot, ext.block, MFM_NO_BLOCK, kCallShrink);
        if (status != MFM_OK) return status;
        link = *slot;
        continue;
      }
      p = link;
      link = link->next;
    }
  }

  // Pass 2: older fragments that cross the cut shrink; a placeholder base
  // gives way to the newer fragment covering its extent up to the cut.
  Extents ext;
  bool active = first_link == nullptr;
  MFM_LINK* p = nullptr;
  MFM_LINK* link = MFM_DLT_FirstLink(entry);
  uint32_t replacements = 0;
  while (link != nullptr) {
    if (link == first_link) active = true;
    if (!IsPiece(link) || !IsValid(link)) {
      p = link;
      link = link->next;
      continue;
    }
    if (active && FragmentStart(link) >= limit) break;
    const bool is_base = link->offset == ext.end && link->orig_size != 0;
    if (is_base) ext.block = BlockOf(context, link->frag_addr);
    if (active && older(link) && FragmentStart(link) < cut && FragmentEnd(link) > cut) {
      if (is_base && link->size == 0) {
        // Each replacement removes a placeholder; the new base never gives
        // way in turn, so this cannot repeat more often than links exist.
        if (++replacements > 2) {
          LogError(kLineShrinkLinkPtr, kCallShrink, "link ptr check failed.");
          return MFM_ERR_CONSISTENCY;
        }
        MFM_LINK* replacement = nullptr;
        const uint32_t status =
            shrink_size_zero_link(context, entry, link, p, &ext.block, cut, &replacement);
        if (status != MFM_OK) return status;
        if (replacement != link) {
          link = replacement;
          continue;  // the new base is looked at again
        }
      } else if (link->size == 0) {
        LogError(kLineShrinkSizeZero, kCallShrinkZero, "MFM_LINK size is zero.");
        return MFM_ERR_CONSISTENCY;
      } else {
        const uint32_t status = shrink_link(context, entry, link, ext.block, cut);
        if (status != MFM_OK) return status;
      }
    }
    if (is_base) {
      ext.end = FragmentEnd(link);
      replacements = 0;
    }
    p = link;
    link = link->next;
  }
  *end_link = LastOf(MFM_DLT_FirstLink(entry));
  return MFM_OK;
}

uint32_t INT_DLT_RealignLink(MFM_Context* context, MFM_DLT_ENTRY* entry, MFM_LINK* base,
                             bool* changed) {
  if (changed != nullptr) *changed = false;
  if (context == nullptr) {
    LogError(kLineRealignNoContext, kCallRealign, "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if (base == nullptr || entry == nullptr) {
    LogError(kLineRealignNoLink, kCallRealign, "MFM_LINK is NULL");
    return MFM_ERR_MISSING;
  }
  if (base->next == nullptr) {
    LogError(kLineRealignNoNext, kCallRealign, "MFM_LINK check failed");
    return MFM_ERR_CONSISTENCY;
  }
  // Each round either cuts an older fragment's front to the base's end (it
  // then starts at or after that end, which never grows) or shortens the
  // base (its end only falls): at most two rounds per following link.
  uint32_t rounds = 2;
  for (const MFM_LINK* l = base->next; l != nullptr; l = l->next) rounds += 2;
  for (uint32_t round = 0;; ++round) {
    if (round > rounds) {
      LogError(kLineRealignNoNext, kCallRealign, "MFM_LINK check failed");
      return MFM_ERR_CONSISTENCY;
    }
    const uint64_t end = LinkEnd(base);
    MFM_LINK* prev = base;
    MFM_LINK* link = base->next;
    while (link != nullptr && Mergeable(link)) {
      const uint64_t start = FragmentStart(link);
      if (IsPiece(link) && link->offset != base->offset && start < end &&
          FragmentEnd(link) > end) {
        break;
      }
      prev = link;
      link = link->next;
    }
    if (link == nullptr || !Mergeable(link)) return MFM_OK;

    const uint64_t start = FragmentStart(link);
    if (link->edit_num < base->edit_num) {
      // Older: its front up to the base's end goes.
      const auto h = static_cast<uint32_t>(end - start);
      const uint64_t new_offset = std::max<uint64_t>(link->offset, end);
      const auto live = static_cast<uint32_t>(new_offset - link->offset);
      const uint32_t old_addr = link->frag_addr;
      if (KindOf(link) == mFRAG_DATA) entry->ibc += live;
      link->frag_addr += h;
      link->data_addr += live;
      link->offset = static_cast<uint32_t>(new_offset);
      link->size -= std::min(link->size, live);
      link->orig_size -= h;
      const uint32_t status = FreeFrontPages(context, old_addr, link->frag_addr, kCallRealign);
      if (status != MFM_OK) return status;
      prev->next = link->next;
      link_list_insert(link, base);
    } else {
      // Newer: the base's extent ends where it starts.
      const uint64_t h = FragmentEnd(base) - start;
      if (h > base->orig_size) {
        LogError(kLineRealignOrig, kCallRealign, "orig_size check failed.");
        return MFM_ERR_CONSISTENCY;
      }
      if (h > base->size) {
        LogError(kLineRealignSize, kCallRealign, "size check failed.");
        return MFM_ERR_CONSISTENCY;
      }
      const uint32_t old_size = base->orig_size;
      base->size -= static_cast<uint32_t>(h);
      base->orig_size = static_cast<uint32_t>(start - FragmentStart(base));
      if (KindOf(base) == mFRAG_DATA) entry->ibc += static_cast<uint32_t>(h);
      const uint32_t status =
          FreePages(context, BlockOf(context, base->frag_addr),
                    AlignUp(context, old_size) - AlignUp(context, base->orig_size), kCallRealign);
      if (status != MFM_OK) return status;
    }
    if (changed != nullptr) *changed = true;
  }
}
