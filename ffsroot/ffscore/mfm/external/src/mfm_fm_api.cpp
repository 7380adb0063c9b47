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

uint32_t MFM_Lock(HANDLE* lock) {
  // The port reports a missing or empty slot and answers failure; the call
  // that wanted the lock then ends instead of running unlocked.
  return g_OS_Hooks.mutex_pend(lock, OS_WAIT_FOREVER) == OS_HOOK_SUCCESS ? MFM_OK
                                                                         : MFM_ERR_NOT_MOUNTED;
}

uint32_t MFM_Unlock(HANDLE* lock) {
  if (lock == nullptr || *lock == nullptr) {
    g_OS_Hooks.mutex_release(lock);
    return MFM_ERR_NOT_MOUNTED;
  }
  return g_OS_Hooks.mutex_release(lock) == OS_HOOK_SUCCESS ? MFM_OK : MFM_ERR_CONSISTENCY;
}

// STAND-IN: the stream interface is not built yet, so no stream can have
// been opened for writing; a close has nothing to commit.
uint32_t MFM_Close(FFS_Instance* /*instance*/, MFM_Context* /*context*/, uint16_t /*stream*/) {
  return MFM_ERR_BAD_STREAM;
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

uint32_t NoContext(int line, const char* call) {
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
    if (*slot != nullptr) OS_Mutex_Destroy(slot);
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

uint32_t FailMount(FFS_Instance* instance, MFM_Context* context, MountProgress* done,
                   uint32_t status) {
  if (done->ost) INT_OST_Clear(instance, context);
  if (done->flt) INT_FLT_Clear(context);
  if (done->bitmap != nullptr) OS_MemFree(done->bitmap);
  if (done->pbt) INT_PBT_Clear(context);
  if (done->pcm) PCM_Clear(context);
  if (done->dlt) INT_DLT_Clear(context);
  if (done->reclaim) INT_RECL_Clear(context);
  if (done->partition) FlashDevClose(instance, context->geometry.partition);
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
    status = INT_BlockInit(instance, context, done.bitmap, &finish);
    if (status == MFM_ERR_FINISH_RECLAIM) {
      recover = true;
    } else if (status != MFM_OK) {
      return FailMount(instance, context, &done, status);
    }
  }

  status = INT_DataInit(instance, context, 0);
  if (status != MFM_OK) return FailMount(instance, context, &done, status);
  done.flt = true;
  status = INT_FLT_Init(instance, context);
  if (status != MFM_OK) return FailMount(instance, context, &done, status);
  done.ost = true;
  status = INT_OST_Init(context, context->max_streams);
  if (status != MFM_OK) return FailMount(instance, context, &done, status);

  if (recover) {
    status = INT_RECL_FinishReclaim(instance, context, finish, done.bitmap);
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
  FlashDevClose(instance, context->geometry.partition);
  context->state = 0;
  DestroyVolumeLocks(context);
  return MFM_OK;
}

uint32_t MFM_Reclaim(FFS_Instance* instance, MFM_Context* context) {
  if (context == nullptr) return NoContext(kLineReclaimNoContext, "MFM_Reclaim");
  if ((context->state & MFM_STATE_MOUNTED) == 0) return MFM_ERR_NOT_MOUNTED;
  uint16_t block = MFM_NO_BLOCK;
  if (INT_RECL_SelectBlock(context, &block, MFM_RECL_SELECT_ANY) != MFM_OK) return MFM_OK;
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
