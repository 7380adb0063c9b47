// Data link table of the flash file manager.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"

#include <algorithm>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pbt.h"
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

uint8_t KindOf(const MFM_LINK* link) { return MFM_FragKindOf(link->flags); }

bool IsDataOrInfo(uint8_t kind) { return kind == mFRAG_DATA || kind == mFRAG_INFO; }

bool IsSystemFile(uint32_t file_id) { return file_id < MFM_SYSTEM_FILE_COUNT; }

uint16_t BlockOf(const MFM_Context* context, uint32_t address) {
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
uint32_t FragmentStart(const MFM_LINK* link) {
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
uint32_t AttachLink(MFM_DLT_ENTRY* entry, MFM_LINK* link, uint32_t file_id, bool new_entry) {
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
  entry->edit_num = std::max(entry->edit_num, link->edit_num + 1);
  if (!trunc_kind) entry->end_link = link;
  return MFM_OK;
}

// Appends a link made from a header to `entry`, or to its file's entry when
// none is given, or to a newly claimed one. Under the DLT lock.
uint32_t AppendLocked(MFM_Context* context, MFM_DLT_ENTRY* entry, MFM_LINK* link,
                      const MFM_FragDesc* header, uint32_t data_addr, uint16_t hdr_index) {
  FillLink(link, header, data_addr, hdr_index);
  if (entry == nullptr) {
    uint16_t dlt_id;
    INT_DLT_FindFileId(context, header->file_id, &dlt_id, &entry);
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
uint32_t EndFile(MFM_Context* context, MFM_DLT_ENTRY* entry) {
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
    INT_DLT_DeleteTruncateLink(context, trunc);
    trunc = next;
  }
  return MFM_OK;
}

// A reset with edit number `edit` voids every older record of a system file.
uint32_t ApplyReset(MFM_Context* context, MFM_DLT_ENTRY* entry, uint32_t edit) {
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
      INT_DLT_DeleteTruncateLink(context, link);
    } else {
      slot = &link->next;
    }
  }
  return MFM_OK;
}

// A record of a system file older than its newest reset: dead on arrival.
uint32_t DropObsolete(MFM_Context* context, MFM_DLT_ENTRY* entry, const MFM_FragDesc* header,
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
uint32_t NewestReset(const MFM_DLT_ENTRY* entry) {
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

}  // namespace

MFM_LINK* INT_DLT_NewLink() { return AllocateNode<MFM_LINK>(); }

void INT_DLT_FreeLink(MFM_LINK* link) {
  if (link != nullptr && !MFM_DLT_IsClaimed(link)) OS_MemFree(link);
}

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
  INT_DLT_FindFileId(context, header->file_id, &dlt_id, &entry);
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
    // Another piece of the same fragment keeps it alive.
    const uint32_t fragment_end = FragmentStart(link) + link->orig_size;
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
          INT_DLT_RemoveCommitLink(context, entry->file_id, link->edit_num);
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
  INT_DLT_DeleteTruncateLink(context, first);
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
    entry->ibc += link->size;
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

uint32_t INT_DLT_AddCommitLink(MFM_Context* context, MFM_COMMIT_LINK* commit_link) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  if (commit_link == nullptr) return MFM_ERR_MISSING;
  MFM_LockHold hold(&context->dlt_lock);
  if (!hold.held()) return hold.status();
  MFM_COMMIT_LINK** slot = &context->dlt.commit_links;
  while (*slot != nullptr &&
         ((*slot)->id < commit_link->id ||
          ((*slot)->id == commit_link->id && (*slot)->edit_num < commit_link->edit_num))) {
    slot = &(*slot)->next;
  }
  commit_link->next = *slot;
  *slot = commit_link;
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
    OS_MemFree(link);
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
  MFM_PLR_WIP** slot = &context->dlt.wip_list;
  while (*slot != nullptr &&
         ((*slot)->file_id < record->file_id ||
          ((*slot)->file_id == record->file_id && (*slot)->edit_num < record->edit_num))) {
    slot = &(*slot)->next;
  }
  record->next = *slot;
  *slot = record;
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
  INT_DLT_FindFileId(context, file_id, &dlt_id, &entry);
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
  OS_MemFree(record);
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
