// Flash file manager interface.
#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_flt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_ost.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pbt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pcm.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_reclaim.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_system.h"
#include "zt40/src/mfm_low_zt40.h"
#include "zt40/src/os_api.h"
#include "platform/discard.h"

uint32_t MFM_Lock(HANDLE* lock) {
  // The port reports a missing or empty slot and answers failure; the call
  // that wanted the lock then ends instead of running unlocked.
  return g_OS_Hooks.mutex_pend(lock, OS_WAIT_FOREVER) == OS_HOOK_SUCCESS ? MFM_OK
                                                                         : MFM_ERR_NOT_MOUNTED;
}

uint32_t MFM_Unlock(HANDLE* lock) {
  if (lock == nullptr || *lock == nullptr) {
    // Nothing is held through a missing lock: the release only mirrors the
    // pend's hook, and the answer is already "not mounted".
    kv_discard(g_OS_Hooks.mutex_release(lock));
    return MFM_ERR_NOT_MOUNTED;
  }
  return g_OS_Hooks.mutex_release(lock) == OS_HOOK_SUCCESS ? MFM_OK : MFM_ERR_CONSISTENCY;
}

// ---- volume operations ----

namespace {

// A reclaim pass that must run again to finish its block.
constexpr uint32_t MFM_ERR_RECLAIM_AGAIN = 0xEF09;

constexpr int kLineInitNoContext = 120;
constexpr int kLineFormatNoContext = 121;
constexpr int kLineTerminateNoContext = 122;
constexpr int kLineReclaimNoContext = 123;
constexpr int kLineStatisticsNoContext = 124;
constexpr int kLineMoreUsedThanDirty = 125;
constexpr int kLineVolumeTooBig = 126;

[[nodiscard]] uint32_t NoContext(int line, const char* call) {
  ffs_log_error(MFM_FM_API_SOURCE, line, call, "MFM_Context is NULL.");
  return MFM_ERR_NO_CONTEXT;
}

// The six volume mutexes in the order they are created and destroyed.
HANDLE* const* VolumeLocks(MFM_Context* context, HANDLE* slots[6]) {
  slots[0] = &context->pbt_lock;
  slots[1] = &context->dlt_lock;
  slots[2] = &context->ost_lock;
  slots[3] = &context->flt_lock;
  slots[4] = &context->data_lock;
  slots[5] = &context->reclaim_lock;
  return slots;
}

void DestroyVolumeLocks(MFM_Context* context) {
  HANDLE* slots[6];
  for (HANDLE* slot : std::span<HANDLE* const>(VolumeLocks(context, slots), 6)) {
    // Only filled slots are destroyed, and destroying a filled slot cannot fail.
    if (*slot != nullptr) (void)OS_Mutex_Destroy(slot);
  }
}

// What a mount has set up so far, cleared again when it fails.
struct MountProgress {
  bool partition = false;
  bool reclaim = false;
  bool dlt = false;
  bool pcm = false;
  bool pbt = false;
  uint32_t* bitmap = nullptr;
  bool flt = false;
  bool ost = false;
};

// A consistency failure while the tables are built from the flash means
// the flash contradicts itself: the volume is damaged.
[[nodiscard]] uint32_t FromFlash(uint32_t status) {
  return status == MFM_ERR_CONSISTENCY ? MFM_ERR_DAMAGED : status;
}

[[nodiscard]] uint32_t FailMount(FFS_Instance* instance, MFM_Context* context, MountProgress* done,
                   uint32_t status) {
  if (done->ost) INT_OST_Clear(instance, context);
  if (done->flt) INT_FLT_Clear(context);
  if (done->bitmap != nullptr) OS_MemFree(done->bitmap);
  if (done->pbt) INT_PBT_Clear(context);
  if (done->pcm) PCM_Clear(context);
  if (done->dlt) INT_DLT_Clear(context);
  if (done->reclaim) INT_RECL_Clear(context);
  // Closing the partition this mount opened cannot fail (only a number out of
  // range does), and the mount's own failure is what is answered.
  if (done->partition) (void)FlashDevClose(instance, context->geometry.partition);
  context->mounting = 0;
  return status;
}

}  // namespace

uint32_t MFM_Init(FFS_Instance* instance, MFM_Context* context, const MFM_MountRecord* record) {
  if (context == nullptr) return NoContext(kLineInitNoContext, "MFM_Init");
  if (context->state & MFM_STATE_MOUNTED) {
    context->state |= MFM_STATE_READY;
    return MFM_OK;
  }
  if (record == nullptr || record->params == nullptr || record->params->max_open_files == 0) {
    return MFM_ERR_ARGUMENT;
  }
  context->max_streams = record->params->max_open_files;
  context->option = record->params->option;
  HANDLE* slots[6];
  for (HANDLE* slot : std::span<HANDLE* const>(VolumeLocks(context, slots), 6)) {
    if (*slot == nullptr && OS_Mutex_Create(slot, 0, nullptr) != OS_HOOK_SUCCESS) {
      return MFM_ERR_MUTEX;
    }
  }
  context->mounting = 1;
  MountProgress done;
  uint32_t status = INT_GeometryInit(instance, context, record->volume_name);
  if (status != MFM_OK) return FailMount(instance, context, &done, status);
  done.partition = true;

  done.reclaim = true;
  status = INT_RECL_Init(context);
  if (status != MFM_OK) return FailMount(instance, context, &done, status);
  done.dlt = true;
  status = INT_DLT_Init(context);
  if (status != MFM_OK) return FailMount(instance, context, &done, status);
  done.pcm = true;
  status = PCM_Init(context);
  if (status != MFM_OK) return FailMount(instance, context, &done, status);
  done.pbt = true;
  status = INT_PBT_Init(context);
  if (status != MFM_OK) return FailMount(instance, context, &done, status);

  uint16_t finish = MFM_NO_BLOCK;
  bool recover = false;
  if (context->state == 0) {
    const uint32_t words = context->geometry.MFM_BlockCount / 32u + 1u;
    done.bitmap = static_cast<uint32_t*>(OS_Malloc(words * sizeof(uint32_t)));
    if (done.bitmap == nullptr) return FailMount(instance, context, &done, MFM_ERR_NO_MEMORY);
    std::memset(done.bitmap, 0, words * sizeof(uint32_t));
    status = FromFlash(INT_BlockInit(instance, context, done.bitmap, &finish));
    if (status == MFM_ERR_FINISH_RECLAIM) {
      recover = true;
    } else if (status != MFM_OK) {
      return FailMount(instance, context, &done, status);
    }
  }

  status = FromFlash(INT_DataInit(instance, context, 0));
  if (status != MFM_OK) return FailMount(instance, context, &done, status);
  done.flt = true;
  status = FromFlash(INT_FLT_Init(instance, context));
  if (status != MFM_OK) return FailMount(instance, context, &done, status);
  done.ost = true;
  status = INT_OST_Init(context, context->max_streams);
  if (status != MFM_OK) return FailMount(instance, context, &done, status);

  if (recover) {
    status = FromFlash(INT_RECL_FinishReclaim(instance, context, finish, done.bitmap));
    if (status != MFM_OK) return FailMount(instance, context, &done, status);
  }
  if (done.bitmap != nullptr) {
    OS_MemFree(done.bitmap);
    done.bitmap = nullptr;
  }
  INT_PBT_CalcAllBlocks(context);
  INT_PBT_SetResrvdFileInfoCommitBlock(context);
  context->state |= MFM_STATE_READY | MFM_STATE_MOUNTED;
  context->mounting = 0;
  return MFM_OK;
}

uint32_t MFM_Format(FFS_Instance* instance, MFM_Context* context, const char* name) {
  if (context == nullptr) return NoContext(kLineFormatNoContext, "MFM_Format");
  if (context->state != 0) return MFM_ERR_FORMAT_REFUSED;
  return INT_FormatVolume(instance, context, name);
}

uint32_t MFM_Terminate(FFS_Instance* instance, MFM_Context* context) {
  if (context == nullptr) return NoContext(kLineTerminateNoContext, "MFM_Terminate");
  if ((context->state & MFM_STATE_MOUNTED) == 0) {
    // A failed mount keeps its mutexes for a retry; shutting the volume
    // down gives them back.
    DestroyVolumeLocks(context);
    return MFM_OK;
  }
  {
    MFM_LockHold flt(&context->flt_lock);
    MFM_LockHold ost(&context->ost_lock);
    MFM_LockHold reclaim(&context->reclaim_lock);
    MFM_LockHold data(&context->data_lock);
    MFM_LockHold dlt(&context->dlt_lock);
    MFM_LockHold pbt(&context->pbt_lock);
    INT_OST_Clear(instance, context);
    INT_FLT_Clear(context);
    INT_PBT_Clear(context);
    PCM_Clear(context);
    INT_DLT_Clear(context);
    INT_RECL_Clear(context);
    pbt.Release();
    dlt.Release();
    data.Release();
    reclaim.Release();
    ost.Release();
    flt.Release();
  }
  // Closing the partition the mount opened cannot fail: only a partition
  // number out of range does.
  (void)FlashDevClose(instance, context->geometry.partition);
  context->state = 0;
  DestroyVolumeLocks(context);
  return MFM_OK;
}

uint32_t MFM_Reclaim(FFS_Instance* instance, MFM_Context* context) {
  if (context == nullptr) return NoContext(kLineReclaimNoContext, "MFM_Reclaim");
  if ((context->state & MFM_STATE_MOUNTED) == 0) return MFM_ERR_NOT_MOUNTED;
  uint16_t block = MFM_NO_BLOCK;
  if (INT_RECL_SelectBlock(context, &block, MFM_RECL_SELECT_ANY) != MFM_OK) {
    // No block to empty; what an earlier reclaim left on flash is finished.
    return INT_RECL_FinishPending(instance, context);
  }
  uint32_t status;
  do {
    status = INT_RECL_ReclaimBlock(instance, context, block, 0);
  } while (status == MFM_ERR_RECLAIM_AGAIN);
  return status;
}

uint32_t MFM_Statistics(MFM_Context* context, uint64_t* free_bytes, uint64_t* dirty_bytes,
                        uint64_t* used_bytes) {
  if (context == nullptr) return NoContext(kLineStatisticsNoContext, "MFM_Statistics");
  if (free_bytes == nullptr || dirty_bytes == nullptr || used_bytes == nullptr) {
    return MFM_ERR_ARGUMENT;
  }
  *free_bytes = *dirty_bytes = *used_bytes = 0;
  if ((context->state & MFM_STATE_MOUNTED) == 0) return MFM_ERR_NOT_MOUNTED;
  const MFM_Geometry& g = context->geometry;
  const uint64_t P = g.page_size;
  const uint64_t H = g.header_size;
  const uint64_t U = g.MFM_BlockSize - MFM_Align(g.first_header_offset + 2u * g.header_size, g.page_size);

  MFM_LockHold pbt(&context->pbt_lock);
  if (!pbt.held()) return pbt.status();
  uint64_t free_sum = 0;
  uint64_t dirty = 0;
  uint64_t used = 0;
  for (uint32_t b = 0; context->last_valid_block != MFM_NO_BLOCK && b <= context->last_valid_block;
       ++b) {
    if (b == context->spare_block) continue;
    const MFM_PBT_ENTRY& e = context->pbt.blocks[b];
    free_sum += e.free_space;
    dirty += uint64_t{e.dirty_space} + e.replaced_data_space;
    used += U - std::min<uint64_t>(U, e.free_space);
  }
  for (const MFM_COMMIT_LINK* c = context->dlt.commit_links; c != nullptr; c = c->next) {
    if (c->validated == 1) dirty -= std::min(dirty, H);
  }
  if (used < dirty) {
    ffs_log_error(MFM_FM_API_SOURCE, kLineMoreUsedThanDirty, "MFM_Statistics",
                  "More used bytes than dirty");
    return MFM_ERR_CONSISTENCY;
  }
  const uint64_t R = P + MFM_Align(MFM_FILE_INFO_SIZE, g.page_size);
  struct Reservation {
    uint64_t size;
    uint16_t block;
  };
  Reservation reservations[2];
  int count = 0;
  if (context->reserved_file_info_block == context->commit_block) {
    reservations[count++] = {R + P, context->commit_block};
  } else {
    reservations[count++] = {R, context->reserved_file_info_block};
    reservations[count++] = {P, context->commit_block};
  }
  for (int i = 0; i < count; ++i) {
    const Reservation& r = reservations[i];
    if (r.block != MFM_NO_BLOCK) {
      used -= std::min(r.size, used);
      dirty = std::min(dirty, used);
    } else {
      dirty -= std::min(dirty, r.size);
      used -= std::min(r.size, used);
    }
  }
  const uint64_t capacity = (uint64_t{g.MFM_BlockCount} - 1) * U - R - P;
  if (capacity < used + free_sum) {
    if (capacity < used) {
      ffs_log_error(MFM_FM_API_SOURCE, kLineVolumeTooBig, "MFM_Statistics",
                    "Volume size is bigger than used.");
      return MFM_ERR_CONSISTENCY;
    }
    free_sum = capacity - used;
  }
  *free_bytes = free_sum;
  *dirty_bytes = dirty;
  *used_bytes = used;
  return MFM_OK;
}

// ---- open streams ----

namespace {

constexpr int kLineOpenNoContext = 140;
constexpr int kLineCloseNoContext = 141;
constexpr int kLineReadNoContext = 142;
constexpr int kLineWriteNoContext = 143;
constexpr int kLineSeekNoContext = 144;
constexpr int kLineTellNoContext = 145;
constexpr int kLineFileStatNoContext = 146;
constexpr int kLineTruncateNoContext = 147;
constexpr int kLineOpenNoHeadLink = 150;
constexpr int kLineOpenEntryNotEmpty = 151;

// Internal offsets are 32 bits; the user's byte 0 is internal offset 48.
constexpr uint64_t kLastOffset = 0xFFFFFFFFull;
constexpr uint32_t kInfo = MFM_FILE_INFO_SIZE;

// What an open does, by kind.
enum class OpenKind : uint8_t {
  kRead,
  kWrite,
  kUpdate,
  kAppend,
  kAppendUpdate,
  kCreate,
  kCreateUpdate,
  kTruncate,
  kTruncateUpdate,
  kCreateTruncate,
  kCreateTruncateUpdate,
  kDirectory,
};

struct OpenRules {
  OpenKind kind;
  bool creates;      // a missing name is created
  bool truncates;    // an existing file is emptied
  bool appends;      // the position starts at the end
  uint8_t existing;  // stream mode for a file that exists
  uint8_t created;   // stream mode for a file this open creates
};

constexpr OpenRules kOpenRules[] = {
    {OpenKind::kRead, false, false, false, 0x08, 0},
    {OpenKind::kWrite, false, false, false, 0x30, 0},
    {OpenKind::kUpdate, false, false, false, 0x38, 0},
    {OpenKind::kAppend, false, false, true, 0x30, 0},
    {OpenKind::kAppendUpdate, false, false, true, 0x38, 0},
    {OpenKind::kCreate, true, false, false, 0x30, 0x50},
    {OpenKind::kCreateUpdate, true, false, false, 0x38, 0x58},
    {OpenKind::kTruncate, false, true, false, 0x30, 0},
    {OpenKind::kTruncateUpdate, false, true, false, 0x38, 0},
    {OpenKind::kCreateTruncate, true, true, false, 0x30, 0x50},
    {OpenKind::kCreateTruncateUpdate, true, true, false, 0x38, 0x58},
    {OpenKind::kDirectory, true, false, false, 0, 0},
};

// The accepted open flags and the kind each selects; every other value is
// refused.
struct OpenFlags {
  uint32_t flags;
  OpenKind kind;
};
constexpr OpenFlags kOpenFlags[] = {
    {0x01, OpenKind::kRead},
    {0x02, OpenKind::kWrite},
    {0x04, OpenKind::kUpdate},
    {0x0A, OpenKind::kAppend},
    {0x0C, OpenKind::kAppendUpdate},
    {0x12, OpenKind::kCreate},
    {0x1A, OpenKind::kCreate},
    {0x32, OpenKind::kCreate},
    {0x3A, OpenKind::kCreate},
    {0x14, OpenKind::kCreateUpdate},
    {0x1C, OpenKind::kCreateUpdate},
    {0x34, OpenKind::kCreateUpdate},
    {0x3C, OpenKind::kCreateUpdate},
    {0x42, OpenKind::kTruncate},
    {0x4A, OpenKind::kTruncate},
    {0x44, OpenKind::kTruncateUpdate},
    {0x4C, OpenKind::kTruncateUpdate},
    {0x52, OpenKind::kCreateTruncate},
    {0x5A, OpenKind::kCreateTruncate},
    {0x72, OpenKind::kCreateTruncate},
    {0x7A, OpenKind::kCreateTruncate},
    {0x54, OpenKind::kCreateTruncateUpdate},
    {0x5C, OpenKind::kCreateTruncateUpdate},
    {0x74, OpenKind::kCreateTruncateUpdate},
    {0x7C, OpenKind::kCreateTruncateUpdate},
    {MFM_OPEN_DIRECTORY, OpenKind::kDirectory},
};
constexpr uint32_t kOpenCreate = 0x10;
constexpr uint32_t kOpenExclusive = 0x20;

const OpenRules* RulesOf(uint32_t flags) {
  for (const OpenFlags& f : kOpenFlags) {
    if (f.flags != flags) continue;
    for (const OpenRules& r : kOpenRules) {
      if (r.kind == f.kind) return &r;
    }
  }
  return nullptr;
}

[[nodiscard]] bool Mounted(const MFM_Context* context) {
  return (context->state & MFM_STATE_MOUNTED) != 0 && context->ost != nullptr;
}

// 0 when the stream number can name a record of a mounted volume.
[[nodiscard]] uint32_t CheckStream(const MFM_Context* context, uint16_t stream) {
  if (!Mounted(context)) return MFM_ERR_NOT_MOUNTED;
  if (stream == 0 || stream > context->max_streams) return MFM_ERR_BAD_STREAM;
  return MFM_OK;
}

// A record that counts as open (not free, reserved or busy).
[[nodiscard]] bool IsOpenMode(uint8_t mode) { return mode > MFM_STREAM_RESERVED && (mode & MFM_STREAM_BUSY) == 0; }

// Whether a stream other than `except` has the file open. The caller holds
// no OST lock.
[[nodiscard]] bool FileIsOpen(MFM_Context* context, uint16_t dlt_id, bool writers_only, int except = -1) {
  MFM_LockHold ost(&context->ost_lock);
  for (uint16_t i = 0; i < context->max_streams; ++i) {
    const MFM_OST_ENTRY& r = context->ost[i];
    if (static_cast<int>(i) == except || r.dlt_id != dlt_id || !IsOpenMode(r.mode)) continue;
    if (!writers_only || (r.mode & MFM_STREAM_WRITE) != 0) return true;
  }
  return false;
}

// The link that holds internal offset `position`, walking the chain from
// its head, and that link's start; none (and the sum of the link sizes)
// beyond the last link.
void LocateFromHead(const MFM_DLT_ENTRY* entry, uint32_t position, MFM_LINK** link,
                    uint32_t* start) {
  uint64_t at = 0;
  MFM_LINK* l = MFM_DLT_FirstLink(entry);
  while (l != nullptr && position >= at + l->size) {
    at += l->size;
    l = l->next;
  }
  *link = l;
  *start = static_cast<uint32_t>(at);
}

// A pending link's commit record is on flash: the link is valid and
// committed, a floating commit link validated, the block's pending commit
// room charged. The caller holds the DLT lock.
void MarkCommitted(MFM_Context* context, MFM_LINK* link, uint32_t file_id) {
  const bool floating = (link->flags & mFRAG_FLOAT) != 0;
  link->flags |= mFRAG_COMMIT_REQ | mFRAG_VALID;
  if (floating) INT_DLT_ValidateFloatingCommitLink(context, file_id, link->edit_num);
  INT_PBT_CommitSpace(context, mMFM_BLOCK_OF(context, link->data_addr), link->flags);
}

// Fits an edit of `n` bytes written at `p` into the chain (a build unless it
// appended at the old end `total`), sets the size and resynchronises the
// file's streams. The caller holds the DLT lock.
[[nodiscard]] uint32_t PlaceEdit(FFS_Instance* instance, MFM_Context* context, uint16_t dlt_id,
                   MFM_DLT_ENTRY* entry, uint32_t p, uint32_t total, uint32_t n) {
  if (p == total) {
    entry->total_size = p + n;
  } else {
    const uint32_t status = INT_DLT_BuildLinks(instance, context, entry, MFM_NO_BLOCK, 0);
    if (status != MFM_OK) return status;
    entry->total_size = std::max(p + n, total);
  }
  INT_OST_ResyncStreams(context, dlt_id, entry);
  return MFM_OK;
}

// Lets a file's table entry go (the records it left on flash are dead space
// for reclaim). The caller holds the FLT lock.
void DropEntry(FFS_Instance* instance, MFM_Context* context, uint16_t dlt_id) {
  MFM_DLT_ENTRY* entry = nullptr;
  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held() || INT_DLT_FindDLTId(context, dlt_id, &entry) != MFM_OK) return;
  }
  // Best effort: an entry that cannot be let go now stays until the next
  // mount, which never finds the uncommitted file anyway.
  (void)INT_DeAllocateFlash(instance, context, entry, MFM_DEALLOC_TABLES_ONLY);
}

// A new file whose commit record did not land at its close: the next mount
// will not find it, so the mounted volume lets it go now: its name at once,
// its table entry too unless other streams still read it; those are marked,
// and the last of them to close drops the entry.
void DropUncommittedFile(FFS_Instance* instance, MFM_Context* context, uint16_t stream) {
  MFM_LockHold flt(&context->flt_lock);
  if (!flt.held()) return;
  const uint16_t dlt_id = context->ost[stream - 1].dlt_id;
  // The close already answers the failed commit; a name that cannot be taken
  // out now is gone at the next mount, which finds no committed file.
  (void)INT_FLT_DeleteEntryByID(context, dlt_id);
  bool read_elsewhere = false;
  {
    MFM_LockHold ost(&context->ost_lock);
    for (uint16_t i = 0; i < context->max_streams; ++i) {
      MFM_OST_ENTRY& r = context->ost[i];
      if (i == stream - 1 || r.dlt_id != dlt_id || !IsOpenMode(r.mode)) continue;
      r.orphaned = 1;
      read_elsewhere = true;
    }
  }
  if (!read_elsewhere) DropEntry(instance, context, dlt_id);
}

// Closes a stream of a file that lost its name: the last such stream drops
// the file's table entry.
[[nodiscard]] uint32_t CloseOrphaned(FFS_Instance* instance, MFM_Context* context, uint16_t stream) {
  MFM_OST_ENTRY* record = &context->ost[stream - 1];
  MFM_LockHold flt(&context->flt_lock);
  const uint16_t dlt_id = record->dlt_id;
  {
    MFM_LockHold ost(&context->ost_lock);
    record->mode = 0;
    record->orphaned = 0;
  }
  // Without the FLT lock the entry stays until the next mount.
  if (!flt.held()) return flt.status();
  if (!FileIsOpen(context, dlt_id, false)) DropEntry(instance, context, dlt_id);
  return MFM_OK;
}

[[nodiscard]] uint32_t Clock(uint32_t* seconds) {
  *seconds = 0;
  return g_OS_Hooks.get_time != nullptr && g_OS_Hooks.get_time(seconds) == OS_HOOK_SUCCESS
             ? MFM_OK
             : 4;
}

}  // namespace

uint16_t MFM_Open(FFS_Instance* instance, MFM_Context* context, const char* path, uint32_t flags,
                  uint16_t mode) {
  if (context == nullptr) {
    // The log line is all there is to do: without a context there is no
    // last status to carry the code, and 0 means no stream.
    (void)NoContext(kLineOpenNoContext, "MFM_Open");
    return 0;
  }
  auto fail = [context](uint32_t status) -> uint16_t {
    context->last_status = status;
    return 0;
  };
  if (!Mounted(context)) return fail(MFM_ERR_NOT_MOUNTED);
  const char* name = MFM_PathName(path);
  uint32_t status = check_file_name(name);
  if (status != MFM_OK) return fail(status);
  const OpenRules* rules = RulesOf(flags);
  if (rules == nullptr) return fail(MFM_ERR_ARGUMENT);
  const bool directory = rules->kind == OpenKind::kDirectory;

  int slot = -1;
  if (!directory) {
    MFM_LockHold ost(&context->ost_lock);
    if (!ost.held()) return fail(ost.status());
    for (uint16_t i = 0; i < context->max_streams && slot < 0; ++i) {
      if (context->ost[i].mode == 0) {
        context->ost[i].mode = MFM_STREAM_RESERVED;
        context->ost[i].orphaned = 0;
        slot = i;
      }
    }
    if (slot < 0) return fail(MFM_ERR_NO_STREAM);
  }
  // Every failure from here gives the reserved record back.
  auto give_back = [context, &slot](uint32_t status) -> uint16_t {
    if (slot >= 0) {
      MFM_LockHold ost(&context->ost_lock);
      context->ost[slot].mode = 0;
    }
    context->last_status = status;
    return 0;
  };
  MFM_OST_ENTRY* record = slot >= 0 ? &context->ost[slot] : nullptr;

  MFM_LockHold flt(&context->flt_lock);
  if (!flt.held()) return give_back(flt.status());
  uint32_t parent = MFM_ROOT_DIR_ID;
  if (walk_to_parent(instance, context, path, &parent) != MFM_OK) {
    return give_back(MFM_ERR_NOT_FOUND);
  }
  uint16_t dlt_id = MFM_DLT_NO_ID;
  uint8_t is_directory = 0;
  status = INT_FLT_GetEntryID(instance, context, &dlt_id, &is_directory, name, parent);
  MFM_DLT_ENTRY* entry = nullptr;

  if (status == MFM_OK) {
    if (is_directory != 0 || directory ||
        ((flags & kOpenCreate) != 0 && (flags & kOpenExclusive) != 0)) {
      return give_back(MFM_ERR_EXISTS);
    }
    if (rules->kind != OpenKind::kRead && FileIsOpen(context, dlt_id, true, slot)) {
      return give_back(MFM_ERR_FILE_OPEN);
    }
    {
      MFM_LockHold dlt(&context->dlt_lock);
      if (!dlt.held()) return give_back(dlt.status());
      status = INT_DLT_FindDLTId(context, dlt_id, &entry);
      if (status != MFM_OK) return give_back(status);
      uint8_t info[kInfo];
      status = INT_ReadInfo(instance, context, info, entry, 0, kInfo);
      if (status != MFM_OK) return give_back(status);
      if (rules->appends) {
        record->curr_link = nullptr;
        record->position = record->curr_link_offset = entry->total_size;
      } else {
        MFM_LINK* head = MFM_DLT_FirstLink(entry);
        if (head == nullptr) {
          ffs_log_error(MFM_FM_API_SOURCE, kLineOpenNoHeadLink, "MFM_Open",
                        "dlt_entry_ptr->head_link should not be NULL");
          return give_back(MFM_ERR_CONSISTENCY);
        }
        record->position = kInfo;
        record->curr_link_offset = 0;
        record->curr_link = head;
      }
      std::memcpy(record->file_info, info, kInfo);
      record->dlt_id = dlt_id;
    }
    {
      MFM_LockHold ost(&context->ost_lock);
      if (!ost.held()) return give_back(ost.status());
      record->mode = rules->existing;
    }
    flt.Release();
  } else if (status == MFM_ERR_NOT_FOUND) {
    if (!rules->creates) return give_back(MFM_ERR_NOT_FOUND);
    // The time stamp is read before anything changes: without a clock the
    // file is not created.
    uint32_t now = 0;
    status = Clock(&now);
    if (status != MFM_OK) return give_back(status);
    uint32_t old_file_id = 0;
    uint32_t file_id = 0;
    {
      MFM_LockHold dlt(&context->dlt_lock);
      if (!dlt.held()) return give_back(dlt.status());
      if (INT_DLT_FindUnusedDLTId(context, &dlt_id, &entry) != MFM_OK) {
        return give_back(MFM_ERR_NO_MEMORY);
      }
      if (entry->total_size != 0) {
        ffs_log_error(MFM_FM_API_SOURCE, kLineOpenEntryNotEmpty, "MFM_Open",
                      "dlt_entry_ptr->total_size should not be zero");
        return give_back(MFM_ERR_CONSISTENCY);
      }
      old_file_id = entry->file_id;
      entry->head_link = MFM_DLT_CLAIMED();
      entry->ibc = 0;
      entry->file_info_cnt = 0;
      file_id = entry->file_id = context->next_file_id++;
    }
    const uint16_t attributes = directory ? static_cast<uint16_t>(mode | MFM_ATTR_DIRECTORY)
                                          : static_cast<uint16_t>(mode & ~MFM_ATTR_DIRECTORY);
    MFM_FileInfo fi;
    // Cannot fail: check_file_name measured the name above.
    (void)MFM_MakeFileInfo(&fi, now, parent, attributes, name);
    uint8_t info[kInfo];
    MFM_EncodeFileInfo(&fi, info);
    MFM_LINK* link = nullptr;
    uint32_t n = 0;
    status = INT_AllocateFlash(instance, context, &link, &n, info, 0, kInfo, entry,
                               MFM_STREAM_NEW, mFRAG_INFO);
    if (n != kInfo || link == nullptr) {
      INT_DLT_UndoNewEntry(context, old_file_id, entry);
      return give_back(status != MFM_OK ? status : MFM_ERR_CONSISTENCY);
    }
    if (directory) {
      // The name goes into the lookup table before the commit record, so
      // that no committed directory lacks its name. A directory that does
      // not come about leaves its record uncommitted, as the next mount will
      // find it, and gives its entry back.
      MFM_LockHold data(&context->data_lock);
      if (!data.held()) return give_back(data.status());
      const uint32_t named = INT_FLT_InsertEntry(context, name, dlt_id, parent);
      status = named == MFM_OK
                   ? INT_AllocateFlashHdr(instance, context, link, file_id, mFRAG_COMMIT)
                   : named;
      if (status != MFM_OK) {
        // Clean-up after a failure that is answered below; a name left over
        // would name an entry that is given back, and the FLT lock is held.
        if (named == MFM_OK) (void)INT_FLT_DeleteEntryByID(context, dlt_id);
        INT_AbandonEdit(instance, context, entry, link->edit_num);
        INT_DLT_UndoNewEntry(context, old_file_id, entry);
        return give_back(status);
      }
      MFM_LockHold dlt(&context->dlt_lock);
      if (!dlt.held()) return give_back(dlt.status());
      MarkCommitted(context, link, file_id);
      entry->total_size = kInfo;
      return 1;
    }
    std::memcpy(record->file_info, info, kInfo);
    {
      MFM_LockHold dlt(&context->dlt_lock);
      if (!dlt.held()) return give_back(dlt.status());
      record->dlt_id = dlt_id;
      record->position = kInfo;
      record->curr_link_offset = 0;
      link->flags = static_cast<uint8_t>((link->flags & ~0x03) | mFRAG_VALID);
      record->curr_link = link;
      entry->total_size = kInfo;
      MFM_LockHold ost(&context->ost_lock);
      if (!ost.held()) return give_back(ost.status());
      record->mode = rules->created;
    }
    status = INT_FLT_InsertEntry(context, name, dlt_id, parent);
    if (status != MFM_OK) {
      // Without its name the new file is given up: its entry goes (its
      // record on flash was never committed).
      // Clean-up after the failure answered here: an entry that cannot be let
      // go now is dropped at the next mount, which finds no committed file.
      (void)INT_DeAllocateFlash(instance, context, entry, MFM_DEALLOC_TABLES_ONLY);
      return give_back(status);
    }
    flt.Release();
  } else {
    return give_back(status);
  }

  if (rules->truncates) {
    MFM_LockHold data(&context->data_lock);
    if (!data.held()) return give_back(data.status());
    uint32_t total;
    {
      MFM_LockHold dlt(&context->dlt_lock);
      if (!dlt.held()) return give_back(dlt.status());
      total = entry->total_size;
    }
    if (total != kInfo) {
      status = INT_Truncate(instance, context, entry, kInfo, mFRAG_TRUNCATE);
      if (status != MFM_OK) return give_back(status);
      MFM_LockHold dlt(&context->dlt_lock);
      if (!dlt.held()) return give_back(dlt.status());
      status = INT_DLT_Truncate(context, entry, 0);
      INT_OST_ResyncStreams(context, dlt_id, entry);
      if (status != MFM_OK) return give_back(status);
    }
  }
  return static_cast<uint16_t>(slot + 1);
}

uint32_t MFM_Close(FFS_Instance* instance, MFM_Context* context, uint16_t stream) {
  if (context == nullptr) return NoContext(kLineCloseNoContext, "MFM_Close");
  uint32_t status = CheckStream(context, stream);
  if (status != MFM_OK) return status;
  MFM_OST_ENTRY* record = &context->ost[stream - 1];
  bool orphaned = false;
  {
    MFM_LockHold ost(&context->ost_lock);
    if (!ost.held()) return ost.status();
    if (record->mode == 0) return MFM_ERR_BAD_STREAM;
    if ((record->mode & MFM_STREAM_NEW) == 0) {
      if (record->orphaned == 0) {
        record->mode = 0;
        return MFM_OK;
      }
      orphaned = true;
    }
  }
  if (orphaned) return CloseOrphaned(instance, context, stream);
  // A new file: its single commit, for the head link (the file
  // information written at create).
  {
    MFM_LockHold data(&context->data_lock);
    status = data.status();
    if (data.held()) {
      MFM_DLT_ENTRY* entry = nullptr;
      MFM_LINK* head = nullptr;
      uint32_t file_id = 0;
      {
        MFM_LockHold dlt(&context->dlt_lock);
        status = dlt.status();
        if (dlt.held()) status = INT_DLT_FindDLTId(context, record->dlt_id, &entry);
        if (status == MFM_OK) {
          head = MFM_DLT_FirstLink(entry);
          file_id = entry->file_id;
        }
      }
      if (status == MFM_OK) {
        status = INT_AllocateFlashHdr(instance, context, head, file_id, mFRAG_COMMIT);
      }
      if (status == MFM_OK) {
        MFM_LockHold dlt(&context->dlt_lock);
        status = dlt.status();
        if (dlt.held()) MarkCommitted(context, head, file_id);
      }
    }
  }
  if (status != MFM_OK) DropUncommittedFile(instance, context, stream);
  MFM_LockHold ost(&context->ost_lock);
  record->mode = 0;
  return status;
}

uint32_t MFM_Read(FFS_Instance* instance, MFM_Context* context, uint8_t* buffer, uint32_t* count,
                  uint32_t length, uint16_t stream) {
  if (context == nullptr) return NoContext(kLineReadNoContext, "MFM_Read");
  if (count != nullptr) *count = 0;
  if (buffer == nullptr || count == nullptr) return MFM_ERR_ARGUMENT;
  uint32_t status = CheckStream(context, stream);
  if (status != MFM_OK) return status;
  MFM_OST_ENTRY* record = &context->ost[stream - 1];
  {
    MFM_LockHold ost(&context->ost_lock);
    if (!ost.held()) return ost.status();
    if ((record->mode & (MFM_STREAM_READ | MFM_STREAM_BUSY)) != MFM_STREAM_READ) {
      return MFM_ERR_BAD_STREAM;
    }
  }
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  const uint32_t p = record->position;
  MFM_DLT_ENTRY* entry = nullptr;
  status = INT_DLT_FindDLTId(context, record->dlt_id, &entry);
  if (status != MFM_OK) return status;
  const uint32_t total = entry->total_size;
  if (p >= total || length == 0) return MFM_OK;
  const uint32_t n = std::min(total - p, length);
  MFM_LINK* link = record->curr_link;
  uint32_t start = record->curr_link_offset;
  if (link == nullptr || start > p) LocateFromHead(entry, p, &link, &start);
  uint32_t got = 0;
  status = INT_ReadData(instance, context, buffer, &link, &start, &got, n, p);
  if (got > 0) {
    record->curr_link = link;
    record->curr_link_offset = start;
    record->position = p + got;
  }
  *count = got;
  return status;
}

uint32_t MFM_Write(FFS_Instance* instance, MFM_Context* context, const uint8_t* buffer,
                   uint32_t* written, uint32_t length, uint16_t stream) {
  if (context == nullptr) return NoContext(kLineWriteNoContext, "MFM_Write");
  uint32_t unused = 0;
  if (written == nullptr) written = &unused;
  *written = 0;
  if (buffer == nullptr) return MFM_ERR_ARGUMENT;
  uint32_t status = CheckStream(context, stream);
  if (status != MFM_OK) return status;
  MFM_OST_ENTRY* record = &context->ost[stream - 1];
  uint8_t mode;
  {
    MFM_LockHold ost(&context->ost_lock);
    if (!ost.held()) return ost.status();
    mode = record->mode;
  }
  if ((mode & (MFM_STREAM_WRITE | MFM_STREAM_BUSY)) != MFM_STREAM_WRITE) {
    return MFM_ERR_BAD_STREAM;
  }
  if (length == 0) return MFM_OK;
  uint32_t p;
  uint32_t total;
  uint32_t file_id;
  uint16_t dlt_id;
  MFM_DLT_ENTRY* entry = nullptr;
  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    p = record->position;
    dlt_id = record->dlt_id;
    status = INT_DLT_FindDLTId(context, dlt_id, &entry);
    if (status != MFM_OK) return status;
    total = entry->total_size;
    file_id = entry->file_id;
  }
  // The end of the write must stay within the 32-bit internal offsets.
  if (uint64_t{p} + length > kLastOffset) return MFM_ERR_ARGUMENT;

  MFM_LINK* link = nullptr;
  uint32_t n = 0;
  status = INT_AllocateFlash(instance, context, &link, &n, buffer, p, length, entry, mode,
                             mFRAG_DATA);
  if ((status != MFM_OK && status != MFM_ERR_VOLUME_FULL) || link == nullptr) return status;

  if ((mode & MFM_STREAM_EXISTING) != 0) {
    MFM_LockHold data(&context->data_lock);
    if (!data.held()) return data.status();
    const uint32_t committed =
        INT_AllocateFlashHdr(instance, context, link, file_id, mFRAG_COMMIT);
    if (committed != MFM_OK && committed != MFM_ERR_VOLUME_FULL) {
      // The edit stays uncommitted, as the next mount will find it: its
      // bytes go dead and the file keeps what it held.
      INT_AbandonEdit(instance, context, entry, link->edit_num);
      return committed;
    }
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    record->position = p + n;
    MarkCommitted(context, link, file_id);
    const uint32_t placed = PlaceEdit(instance, context, dlt_id, entry, p, total, n);
    if (placed != MFM_OK) return placed;
    *written = n;
    // A volume that filled during the data is reported as well as one that
    // filled at the commit.
    return committed != MFM_OK ? committed : status;
  }
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  record->position = p + n;
  link->flags = static_cast<uint8_t>((link->flags & ~0x03) | mFRAG_VALID);
  const uint32_t placed = PlaceEdit(instance, context, dlt_id, entry, p, total, n);
  if (placed != MFM_OK) return placed;
  *written = n;
  return status;
}

int32_t MFM_Seek(MFM_Context* context, uint16_t stream, int32_t offset, uint32_t whence) {
  if (context == nullptr) {
    // Logged only: without a context there is no last status; -1 is the failure.
    (void)NoContext(kLineSeekNoContext, "MFM_Seek");
    return -1;
  }
  auto fail = [context](uint32_t status) {
    context->last_status = status;
    return -1;
  };
  uint32_t status = CheckStream(context, stream);
  if (status != MFM_OK) return fail(status);
  MFM_OST_ENTRY* record = &context->ost[stream - 1];
  uint8_t mode;
  {
    MFM_LockHold ost(&context->ost_lock);
    if (!ost.held()) return fail(ost.status());
    mode = record->mode;
    if (!IsOpenMode(mode)) return fail(MFM_ERR_BAD_STREAM);
  }
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return fail(dlt.status());
  const uint32_t p = record->position;
  MFM_DLT_ENTRY* entry = nullptr;
  status = INT_DLT_FindDLTId(context, record->dlt_id, &entry);
  if (status != MFM_OK) return fail(status);
  int64_t t;
  switch (whence) {
    case 0:
      t = int64_t{offset} + kInfo;
      break;
    case 1:
      if (offset == 0) return static_cast<int32_t>(p - kInfo);
      t = int64_t{p} + offset;
      break;
    case 2:
      t = int64_t{offset} + entry->total_size;
      break;
    default:
      return fail(MFM_ERR_ARGUMENT);
  }
  // Before the first user byte, or beyond the internal offsets (a position
  // that would wrap).
  if (t < static_cast<int64_t>(kInfo) || t > static_cast<int64_t>(kLastOffset)) {
    return fail(MFM_ERR_ARGUMENT);
  }
  const auto target = static_cast<uint32_t>(t);
  const uint32_t total = entry->total_size;
  MFM_LINK* link = record->curr_link;
  uint64_t at = record->curr_link_offset;
  if (target >= total) {
    link = nullptr;
    at = total;
  } else {
    // Every open stream's cursor is kept current when the chain changes,
    // so the walk starts there unless the target lies before it.
    if (link == nullptr || at > target) {
      MFM_LINK* head = MFM_DLT_FirstLink(entry);
      link = head != nullptr ? head->next : nullptr;
      at = kInfo;
    }
    while (link != nullptr && target >= at + link->size) {
      at += link->size;
      link = link->next;
    }
  }
  record->position = target;
  record->curr_link = link;
  record->curr_link_offset = static_cast<uint32_t>(at);
  return static_cast<int32_t>(target - kInfo);
}

int32_t MFM_Tell(MFM_Context* context, uint16_t stream) {
  if (context == nullptr) {
    // Logged only: without a context there is no last status; -1 is the failure.
    (void)NoContext(kLineTellNoContext, "MFM_Tell");
    return -1;
  }
  uint32_t status = CheckStream(context, stream);
  if (status == MFM_OK) {
    MFM_LockHold ost(&context->ost_lock);
    status = ost.status();
    const MFM_OST_ENTRY& r = context->ost[stream - 1];
    if (ost.held() && (r.mode < MFM_STREAM_BUSY || (r.mode & MFM_STREAM_BUSY) != 0)) {
      status = MFM_ERR_BAD_STREAM;
    }
    if (status == MFM_OK) return static_cast<int32_t>(r.position - kInfo);
  }
  context->last_status = status;
  return -1;
}

uint32_t MFM_FileStat(MFM_Context* context, uint16_t stream, MFM_FileStatus* out) {
  if (context == nullptr) return NoContext(kLineFileStatNoContext, "MFM_FileStat");
  if (out == nullptr) return MFM_ERR_ARGUMENT;
  uint32_t status = CheckStream(context, stream);
  if (status != MFM_OK) return status;
  const MFM_OST_ENTRY& r = context->ost[stream - 1];
  uint16_t dlt_id;
  {
    MFM_LockHold ost(&context->ost_lock);
    if (!ost.held()) return ost.status();
    if (r.mode < MFM_STREAM_BUSY || (r.mode & MFM_STREAM_BUSY) != 0) return MFM_ERR_BAD_STREAM;
    MFM_FileInfo fi;
    MFM_DecodeFileInfo(r.file_info, &fi);
    out->time = fi.time;
    out->parent_id = fi.parent_id;
    out->attributes = fi.attributes;
    out->info_byte = fi.info_byte;
    dlt_id = r.dlt_id;
  }
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  MFM_DLT_ENTRY* entry = nullptr;
  status = INT_DLT_FindDLTId(context, dlt_id, &entry);
  if (status != MFM_OK) return status;
  out->size = entry->total_size - kInfo;
  return MFM_OK;
}

uint32_t MFM_Truncate(FFS_Instance* instance, MFM_Context* context, uint16_t stream,
                      uint32_t length) {
  if (context == nullptr) return NoContext(kLineTruncateNoContext, "MFM_Truncate");
  uint32_t status = CheckStream(context, stream);
  if (status != MFM_OK) return status;
  uint8_t mode;
  {
    MFM_LockHold ost(&context->ost_lock);
    if (!ost.held()) return ost.status();
    mode = context->ost[stream - 1].mode;
  }
  if ((mode & (MFM_STREAM_WRITE | MFM_STREAM_BUSY)) != MFM_STREAM_WRITE) {
    return MFM_ERR_BAD_STREAM;
  }
  return INT_ResizeFile(instance, context, static_cast<uint16_t>(stream - 1), length, mode);
}

// ---- names and directories ----

namespace {

constexpr int kLineStatNoContext = 160;
constexpr int kLineUpdateNoContext = 161;
constexpr int kLineDeleteNoContext = 162;
constexpr int kLineMoveNoContext = 163;
constexpr int kLineFindFirstNoContext = 164;
constexpr int kLineFindNextNoContext = 165;
constexpr int kLineMoveNoEntry = 170;

// A name field of a file information, NUL-terminated (a 33-byte field may
// lack its terminator).
struct NameField {
  char text[MFM_FI_NAME_SIZE + 1];
  explicit NameField(const uint8_t* info) {
    std::memcpy(text, info + MFM_FI_NAME, MFM_FI_NAME_SIZE);
    text[MFM_FI_NAME_SIZE] = '\0';
  }
};

// The entry of a dlt_id, under the DLT lock.
[[nodiscard]] uint32_t EntryOf(MFM_Context* context, uint16_t dlt_id, MFM_DLT_ENTRY** entry) {
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  return INT_DLT_FindDLTId(context, dlt_id, entry);
}

// The lookup table entry of a file whose new file information is on flash:
// its old entry goes and the new name's comes. The delete leaves the pages
// as they are, so the insert that follows finds room. The caller holds the
// FLT lock.
[[nodiscard]] uint32_t Rename(MFM_Context* context, uint16_t dlt_id, const char* name, uint32_t parent) {
  const uint32_t status = INT_FLT_DeleteEntryByID(context, dlt_id);
  if (status != MFM_OK) return status;
  return INT_FLT_InsertEntry(context, name, dlt_id, parent);
}

// Removes a file or directory: its delete record first, then its lookup
// table entry. A delete record that did not land leaves the file where it
// was, in the table as on flash. The caller holds the FLT lock.
[[nodiscard]] uint32_t Remove(FFS_Instance* instance, MFM_Context* context, uint16_t dlt_id,
                MFM_DLT_ENTRY* entry) {
  uint32_t file_id;
  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    file_id = entry->file_id;
  }
  uint32_t status = INT_DeAllocateFlash(instance, context, entry, MFM_DEALLOC_WRITE_DELETE);
  bool deleted = status == MFM_OK;
  if (!deleted) {
    // A failure after the delete record landed: the file is gone on flash.
    MFM_LockHold dlt(&context->dlt_lock);
    deleted = entry->file_id != file_id || MFM_DLT_IsClaimed(entry->head_link);
    for (const MFM_LINK* l = MFM_DLT_FirstLink(entry); l != nullptr && !deleted; l = l->next) {
      deleted = MFM_FragKindOf(l->flags) == mFRAG_DELETE;
    }
  }
  if (deleted) {
    // The name goes with the file: a name that cannot be taken out is
    // answered, as it still names the deleted file.
    const uint32_t unnamed = INT_FLT_DeleteEntryByID(context, dlt_id);
    if (status == MFM_OK) status = unnamed;
  }
  return status;
}

// Whether the directory of that file id holds anything. The caller holds
// the FLT lock.
[[nodiscard]] bool DirectoryHasChildren(MFM_Context* context, uint32_t directory_id) {
  MFM_SearchRecord search{};
  search.dir_id = directory_id;
  search.pattern[0] = '*';
  return INT_FLT_GetFirstEntryID(context, nullptr, &search) != MFM_ERR_NOT_FOUND;
}

// Whether directory `directory_id` is the directory with file id `ancestor`
// or lies below it, following each directory's parent id up to the root.
// The caller holds the FLT lock.
[[nodiscard]] uint32_t IsWithin(FFS_Instance* instance, MFM_Context* context, uint32_t directory_id,
                  uint32_t ancestor, bool* within) {
  *within = false;
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  uint32_t d = directory_id;
  // A chain of parents is never longer than the number of files.
  for (uint32_t steps = 0; steps <= 0xFFFFu && d != MFM_ROOT_DIR_ID; ++steps) {
    if (d == ancestor) {
      *within = true;
      return MFM_OK;
    }
    uint16_t dlt_id = MFM_DLT_NO_ID;
    MFM_DLT_ENTRY* entry = nullptr;
    // The id is the one stored in dlt_id; a miss leaves entry null, answered next.
    (void)INT_DLT_FindFileId(context, d, &dlt_id, &entry);
    if (entry == nullptr) return MFM_ERR_NOT_FOUND;
    uint8_t info[kInfo];
    const uint32_t status = INT_ReadInfo(instance, context, info, entry, 0, kInfo);
    if (status != MFM_OK) return status;
    MFM_FileInfo fi;
    MFM_DecodeFileInfo(info, &fi);
    d = fi.parent_id;
  }
  return MFM_OK;
}

// Reads the candidates of a listing, from `status` (the result of the
// first or next lookup, naming `dlt_id`) on, until one matches the pattern.
// Entered with the FLT lock taken, which is given up while a candidate's
// information is compared and taken again for the next lookup; returns
// with it released.
[[nodiscard]] uint32_t ListFrom(FFS_Instance* instance, MFM_Context* context, uint32_t status, uint16_t dlt_id,
                  uint8_t* information, MFM_SearchRecord* search, uint32_t* size) {
  char pattern[MFM_FI_NAME_SIZE + 1];
  std::memcpy(pattern, search->pattern, MFM_FI_NAME_SIZE);
  pattern[MFM_FI_NAME_SIZE] = '\0';
  while (status == MFM_OK) {
    MFM_DLT_ENTRY* entry = nullptr;
    {
      MFM_LockHold dlt(&context->dlt_lock);
      status = dlt.status();
      if (status == MFM_OK) status = INT_DLT_FindDLTId(context, dlt_id, &entry);
      if (status == MFM_OK) status = INT_ReadInfo(instance, context, information, entry, 0, kInfo);
    }
    // Releasing the FLT lock this thread took cannot fail.
    (void)MFM_Unlock(&context->flt_lock);
    if (status != MFM_OK) return status;
    if (match_pattern(NameField(information).text, pattern) == 1) {
      MFM_LockHold dlt(&context->dlt_lock);
      if (!dlt.held()) return dlt.status();
      *size = entry->total_size - kInfo;
      return MFM_OK;
    }
    status = MFM_Lock(&context->flt_lock);
    if (status != MFM_OK) return status;
    status = INT_FLT_GetNextEntryID(context, &dlt_id, search);
  }
  // Releasing the FLT lock this thread took cannot fail.
  (void)MFM_Unlock(&context->flt_lock);
  return status;
}

}  // namespace

const char* MFM_PathName(const char* path) {
  if (path == nullptr) return nullptr;
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

uint32_t check_file_name(const char* name) {
  if (name == nullptr) return MFM_ERR_ARGUMENT;
  if (name[0] == '\0') return MFM_ERR_BAD_NAME;
  const size_t length = strnlen(name, MFM_NAME_MAX + 1);
  if (length > MFM_NAME_MAX) return MFM_ERR_NAME_TOO_LONG;
  if (std::strpbrk(name, "?*/") != nullptr) return MFM_ERR_BAD_NAME;
  return MFM_OK;
}

uint32_t walk_to_parent(FFS_Instance* instance, MFM_Context* context, const char* path,
                        uint32_t* directory_id) {
  if (context == nullptr || path == nullptr || directory_id == nullptr) return MFM_ERR_ARGUMENT;
  // Every component is measured first: a long one fails wherever it stands.
  for (const char* p = path; *p != '\0';) {
    const char* end = std::strchr(p, '/');
    const size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    if (length > MFM_NAME_MAX) return MFM_ERR_COMPONENT_TOO_LONG;
    if (end == nullptr) break;
    p = end + 1;
  }
  uint32_t d = MFM_ROOT_DIR_ID;
  for (const char* p = path; *p != '\0';) {
    if (*p == '/') {
      ++p;
      continue;
    }
    const char* end = std::strchr(p, '/');
    if (end == nullptr) break;  // the last component is the caller's
    char component[MFM_NAME_MAX + 1];
    const auto length = static_cast<size_t>(end - p);
    std::memcpy(component, p, length);
    component[length] = '\0';
    uint16_t dlt_id = MFM_DLT_NO_ID;
    uint8_t is_directory = 0;
    uint32_t status = INT_FLT_GetEntryID(instance, context, &dlt_id, &is_directory, component, d);
    if (status != MFM_OK) return status;
    if (is_directory == 0) return MFM_ERR_NOT_FOUND;
    MFM_DLT_ENTRY* entry = nullptr;
    status = EntryOf(context, dlt_id, &entry);
    if (status != MFM_OK) return status;
    d = entry->file_id;
    p = end;
  }
  *directory_id = d;
  return MFM_OK;
}

int match_pattern(const char* name, const char* pattern) {
  if (name == nullptr || pattern == nullptr) return 0;
  const char* star = nullptr;  // pattern after the last '*' met
  const char* resume = nullptr;  // name position that '*' has covered up to
  while (*name != '\0') {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      star = pattern;
      resume = name;
    } else if (*pattern != '\0' && (*pattern == '?' || *pattern == *name)) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star;
      name = ++resume;
    } else {
      return 0;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0' ? 1 : 0;
}

uint32_t write_file_info(FFS_Instance* instance, MFM_Context* context, const uint8_t* information,
                         MFM_DLT_ENTRY* entry) {
  MFM_LINK* link = nullptr;
  uint32_t n = 0;
  uint32_t status = INT_AllocateFlash(instance, context, &link, &n, information, 0, kInfo, entry,
                                      MFM_STREAM_EXISTING, mFRAG_INFO);
  if (status != MFM_OK) return status;
  if (link == nullptr) return MFM_ERR_MISSING;
  MFM_LockHold data(&context->data_lock);
  if (!data.held()) return data.status();
  uint32_t file_id;
  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    file_id = entry->file_id;
  }
  status = INT_AllocateFlashHdr(instance, context, link, file_id, mFRAG_COMMIT);
  if (status != MFM_OK) {
    // The record stays uncommitted, as the next mount will find it: the
    // file keeps its information as it was.
    INT_AbandonEdit(instance, context, entry, link->edit_num);
    return status;
  }
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  MarkCommitted(context, link, file_id);
  return INT_DLT_BuildLinks(instance, context, entry, MFM_NO_BLOCK, 0);
}

uint32_t MFM_Stat(FFS_Instance* instance, MFM_Context* context, const char* path,
                  MFM_FileStatus* out) {
  if (context == nullptr) return NoContext(kLineStatNoContext, "MFM_Stat");
  if (!Mounted(context)) return MFM_ERR_NOT_MOUNTED;
  if (out == nullptr) return MFM_ERR_ARGUMENT;
  const char* name = MFM_PathName(path);
  uint32_t status = check_file_name(name);
  if (status != MFM_OK) return status;
  uint16_t dlt_id = MFM_DLT_NO_ID;
  {
    MFM_LockHold flt(&context->flt_lock);
    if (!flt.held()) return flt.status();
    uint32_t parent = MFM_ROOT_DIR_ID;
    if (walk_to_parent(instance, context, path, &parent) != MFM_OK) return MFM_ERR_ARGUMENT;
    uint8_t is_directory = 0;
    if (INT_FLT_GetEntryID(instance, context, &dlt_id, &is_directory, name, parent) != MFM_OK) {
      return MFM_ERR_NOT_FOUND;
    }
  }
  uint8_t info[kInfo];
  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    MFM_DLT_ENTRY* entry = nullptr;
    status = INT_DLT_FindDLTId(context, dlt_id, &entry);
    if (status != MFM_OK) return status;
    status = INT_ReadInfo(instance, context, info, entry, 0, kInfo);
    if (status != MFM_OK) return status;
    out->size = entry->total_size - kInfo;
  }
  MFM_FileInfo fi;
  MFM_DecodeFileInfo(info, &fi);
  out->time = fi.time;
  out->parent_id = fi.parent_id;
  out->attributes = fi.attributes;
  out->info_byte = fi.info_byte;
  return MFM_OK;
}

uint32_t MFM_UpdateInfo(FFS_Instance* instance, MFM_Context* context, const char* path,
                        const uint8_t* information) {
  if (context == nullptr) return NoContext(kLineUpdateNoContext, "MFM_UpdateInfo");
  if (!Mounted(context)) return MFM_ERR_NOT_MOUNTED;
  if (information == nullptr) return MFM_ERR_ARGUMENT;
  const char* name = MFM_PathName(path);
  uint32_t status = check_file_name(name);
  if (status != MFM_OK) return status;
  MFM_LockHold flt(&context->flt_lock);
  if (!flt.held()) return flt.status();
  uint32_t parent = MFM_ROOT_DIR_ID;
  if (walk_to_parent(instance, context, path, &parent) != MFM_OK) return MFM_ERR_NO_DIRECTORY;
  const NameField new_name(information);
  const bool renaming = std::strcmp(new_name.text, name) != 0;
  uint16_t dlt_id = MFM_DLT_NO_ID;
  uint8_t is_directory = 0;
  if (renaming &&
      INT_FLT_GetEntryID(instance, context, &dlt_id, &is_directory, new_name.text, parent) !=
          MFM_ERR_NOT_FOUND) {
    return MFM_ERR_EXISTS;
  }
  if (INT_FLT_GetEntryID(instance, context, &dlt_id, &is_directory, name, parent) != MFM_OK) {
    return MFM_ERR_NOT_FOUND;
  }
  if (FileIsOpen(context, dlt_id, false)) return MFM_ERR_FILE_OPEN;
  if (renaming) {
    status = check_file_name(new_name.text);
    if (status != MFM_OK) return status;
  }
  MFM_FileInfo fi;
  MFM_DecodeFileInfo(information, &fi);
  fi.parent_id = parent;
  fi.attributes = is_directory != 0 ? static_cast<uint16_t>(fi.attributes | MFM_ATTR_DIRECTORY)
                                    : static_cast<uint16_t>(fi.attributes & ~MFM_ATTR_DIRECTORY);
  uint8_t info[kInfo];
  MFM_EncodeFileInfo(&fi, info);
  MFM_DLT_ENTRY* entry = nullptr;
  status = EntryOf(context, dlt_id, &entry);
  if (status != MFM_OK) return status;
  // The lookup table follows the flash: a record that did not land leaves
  // the file under its old name.
  status = write_file_info(instance, context, info, entry);
  if (status != MFM_OK || !renaming) return status;
  return Rename(context, dlt_id, new_name.text, parent);
}

uint32_t MFM_Delete(FFS_Instance* instance, MFM_Context* context, const char* path,
                    uint8_t directory) {
  if (context == nullptr) return NoContext(kLineDeleteNoContext, "MFM_Delete");
  if (!Mounted(context)) return MFM_ERR_NOT_MOUNTED;
  const char* name = MFM_PathName(path);
  uint32_t status = check_file_name(name);
  if (status != MFM_OK) return status;
  MFM_DLT_ENTRY* entry = nullptr;
  {
    MFM_LockHold flt(&context->flt_lock);
    if (!flt.held()) return flt.status();
    uint32_t parent = MFM_ROOT_DIR_ID;
    if (walk_to_parent(instance, context, path, &parent) != MFM_OK) return MFM_ERR_ARGUMENT;
    uint16_t dlt_id = MFM_DLT_NO_ID;
    uint8_t is_directory = 0;
    if (INT_FLT_GetEntryID(instance, context, &dlt_id, &is_directory, name, parent) != MFM_OK ||
        (is_directory != 0) != (directory != 0)) {
      return MFM_ERR_NOT_FOUND;
    }
    status = EntryOf(context, dlt_id, &entry);
    if (status != MFM_OK) return status;
    if (is_directory != 0 && DirectoryHasChildren(context, entry->file_id)) {
      return MFM_ERR_DIR_NOT_EMPTY;
    }
    if (FileIsOpen(context, dlt_id, false)) return MFM_ERR_FILE_OPEN;
    return Remove(instance, context, dlt_id, entry);
  }
}

uint32_t MFM_Move(FFS_Instance* instance, MFM_Context* context, const char* old_path,
                  const char* new_path) {
  if (context == nullptr) return NoContext(kLineMoveNoContext, "MFM_Move");
  if (!Mounted(context)) return MFM_ERR_NOT_MOUNTED;
  const char* new_name = MFM_PathName(new_path);
  uint32_t status = check_file_name(new_name);
  if (status != MFM_OK) return status;
  const char* old_name = MFM_PathName(old_path);
  if (old_name == nullptr) return MFM_ERR_ARGUMENT;
  MFM_LockHold flt(&context->flt_lock);
  if (!flt.held()) return flt.status();
  uint32_t old_parent = MFM_ROOT_DIR_ID;
  status = walk_to_parent(instance, context, old_path, &old_parent);
  if (status != MFM_OK) return status;
  if (std::strcmp(old_path, new_path) == 0) return MFM_OK;
  const size_t old_length = std::strlen(old_path);
  if (std::strncmp(new_path, old_path, old_length) == 0 && new_path[old_length] == '/') {
    return MFM_ERR_ARGUMENT;
  }
  uint32_t new_parent = MFM_ROOT_DIR_ID;
  status = walk_to_parent(instance, context, new_path, &new_parent);
  if (status != MFM_OK) return status;
  uint16_t old_id = MFM_DLT_NO_ID;
  uint8_t old_is_directory = 0;
  if (INT_FLT_GetEntryID(instance, context, &old_id, &old_is_directory, old_name, old_parent) !=
      MFM_OK) {
    return MFM_ERR_NOT_FOUND;
  }
  if (FileIsOpen(context, old_id, false)) return MFM_ERR_FILE_OPEN;
  MFM_DLT_ENTRY* entry = nullptr;
  status = EntryOf(context, old_id, &entry);
  if (status != MFM_OK) return status;
  if (old_is_directory != 0) {
    // Decided by directory ids, not by the path texts: a directory never
    // becomes its own ancestor, however the paths are spelt.
    bool within = false;
    status = IsWithin(instance, context, new_parent, entry->file_id, &within);
    if (status != MFM_OK) return status;
    if (within) return MFM_ERR_ARGUMENT;
  }

  // The new time stamp is read before anything changes: without a clock
  // the move is refused with the volume as it was.
  uint32_t now = 0;
  status = Clock(&now);
  if (status != MFM_OK) return status;

  uint16_t target_id = MFM_DLT_NO_ID;
  uint8_t target_is_directory = 0;
  status =
      INT_FLT_GetEntryID(instance, context, &target_id, &target_is_directory, new_name, new_parent);
  if (status == MFM_OK) {
    // The same file spelt another way: nothing to move.
    if (target_id == old_id) return MFM_OK;
    if ((target_is_directory != 0) != (old_is_directory != 0)) return MFM_ERR_KIND_MISMATCH;
    if (target_is_directory == 0) return MFM_ERR_EXISTS;
    MFM_DLT_ENTRY* target = nullptr;
    status = EntryOf(context, target_id, &target);
    if (status != MFM_OK) return status;
    if (DirectoryHasChildren(context, target->file_id)) return MFM_ERR_EXISTS;
    status = Remove(instance, context, target_id, target);
    if (status != MFM_OK) return status;
  } else if (status != MFM_ERR_NOT_FOUND) {
    return status;
  }

  uint8_t old_info[kInfo];
  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    entry = nullptr;
    // A miss leaves entry null, which is answered next.
    (void)INT_DLT_FindDLTId(context, old_id, &entry);
    if (entry == nullptr) {
      ffs_log_error(MFM_FM_API_SOURCE, kLineMoveNoEntry, "MFM_Move", "dlt_entry_ptr is NULL");
      return MFM_ERR_CONSISTENCY;
    }
    status = INT_ReadInfo(instance, context, old_info, entry, 0, kInfo);
    if (status != MFM_OK) return status;
  }
  MFM_FileInfo old_fi;
  MFM_DecodeFileInfo(old_info, &old_fi);
  MFM_FileInfo fi;
  // Cannot fail: check_file_name measured the new name above.
  (void)MFM_MakeFileInfo(&fi, now, new_parent, old_fi.attributes, new_name);
  fi.info_byte = old_fi.info_byte;
  uint8_t info[kInfo];
  MFM_EncodeFileInfo(&fi, info);
  // The lookup table follows the flash: a record that did not land leaves
  // the file under its old name.
  status = write_file_info(instance, context, info, entry);
  if (status != MFM_OK) return status;
  return Rename(context, old_id, new_name, new_parent);
}

uint32_t MFM_FindFirst(FFS_Instance* instance, MFM_Context* context, const char* path,
                       uint8_t* information, MFM_SearchRecord* search, uint32_t* size) {
  if (context == nullptr) return NoContext(kLineFindFirstNoContext, "MFM_FindFirst");
  if (!Mounted(context)) return MFM_ERR_NOT_MOUNTED;
  if (path == nullptr || path[0] == '\0' || information == nullptr || search == nullptr ||
      size == nullptr) {
    return MFM_ERR_ARGUMENT;
  }
  const char* pattern = MFM_PathName(path);
  const size_t length = strnlen(pattern, MFM_NAME_MAX + 1);
  if (length > MFM_NAME_MAX) return MFM_ERR_NAME_TOO_LONG;
  std::memset(search->pattern, 0, sizeof(search->pattern));
  std::memcpy(search->pattern, pattern, length);
  uint32_t status = MFM_Lock(&context->flt_lock);
  if (status != MFM_OK) return status;
  status = walk_to_parent(instance, context, path, &search->dir_id);
  if (status != MFM_OK) {
    // Releasing the FLT lock this thread took cannot fail.
    (void)MFM_Unlock(&context->flt_lock);
    return status;
  }
  uint16_t dlt_id = MFM_DLT_NO_ID;
  status = INT_FLT_GetFirstEntryID(context, &dlt_id, search);
  return ListFrom(instance, context, status, dlt_id, information, search, size);
}

uint32_t MFM_FindNext(FFS_Instance* instance, MFM_Context* context, uint8_t* information,
                      MFM_SearchRecord* search, uint32_t* size) {
  if (context == nullptr) return NoContext(kLineFindNextNoContext, "MFM_FindNext");
  if (!Mounted(context)) return MFM_ERR_NOT_MOUNTED;
  if (information == nullptr || search == nullptr || size == nullptr) return MFM_ERR_ARGUMENT;
  uint32_t status = MFM_Lock(&context->flt_lock);
  if (status != MFM_OK) return status;
  uint16_t dlt_id = MFM_DLT_NO_ID;
  status = INT_FLT_GetNextEntryID(context, &dlt_id, search);
  return ListFrom(instance, context, status, dlt_id, information, search, size);
}
