// System-file link map of the flash file manager.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pcm.h"

#include "zt40/src/os_api.h"
#include "platform/discard.h"

namespace {

// Lines named by the map's error-log messages.
constexpr int kLineInitNoContext = 47;
constexpr int kLineClearNoContext = 96;
constexpr int kLineSetLinkNoContext = 113;
constexpr int kLineGetLinkNoContext = 131;
constexpr int kLineLockNoContext = 152;
constexpr int kLineLockNoBitmap = 157;
constexpr int kLineUnlockNoContext = 176;
constexpr int kLineUnlockNoBitmap = 181;

constexpr uint32_t kBitmapWords = MFM_PCM_BITMAP_BITS / 32;
constexpr uint32_t kBitmapBytes = kBitmapWords * sizeof(uint32_t);
static_assert(kBitmapBytes == 128);
static_assert(MFM_SYSTEM_FILE_COUNT <= MFM_PCM_BITMAP_BITS);

void LogError(int line, const char* call, const char* message) {
  ffs_log_error(MFM_INT_PCM_SOURCE, line, call, message);
}

[[nodiscard]] bool ValidId(uint32_t id) { return id < MFM_SYSTEM_FILE_COUNT; }

[[nodiscard]] uint32_t BitOf(uint32_t id) { return 1u << (id % 32); }

// Makes sure the slot has a mutex held by this thread: a new one is created
// held, an existing one is taken, so that the release at the end of
// PCM_Init gives back exactly what was taken.
[[nodiscard]] bool CreateHeld(HANDLE* slot) {
  if (*slot == nullptr) return g_OS_Hooks.mutex_create(slot, 1, nullptr) == OS_HOOK_SUCCESS;
  return MFM_Lock(slot) == MFM_OK;
}

}  // namespace

uint32_t PCM_Init(MFM_Context* context) {
  if (context == nullptr) {
    LogError(kLineInitNoContext, "PCM_Init", "MFM_Context is NULL.");
    return MFM_ERR_NO_CONTEXT;
  }
  MFM_PcmTable& pcm = context->pcm;
  if (!CreateHeld(&pcm.link_lock)) return MFM_ERR_MUTEX;
  if (!CreateHeld(&pcm.bitmap_lock)) {
    // Releasing the link lock this call holds cannot fail.
    (void)MFM_Unlock(&pcm.link_lock);
    return MFM_ERR_MUTEX;
  }
  uint32_t status = MFM_OK;
  if ((context->state & MFM_STATE_READY) == 0) {
    for (MFM_DLT_ENTRY*& link : pcm.links) link = nullptr;
    if (pcm.lock_bitmap != nullptr) OS_MemFree(pcm.lock_bitmap);
    pcm.lock_bitmap = static_cast<uint32_t*>(OS_Malloc(kBitmapBytes));
    if (pcm.lock_bitmap == nullptr) {
      status = MFM_ERR_NO_MEMORY;
    } else {
      OS_MemSet(pcm.lock_bitmap, 0, kBitmapBytes);
    }
  }
  // Releasing the two locks this call holds cannot fail.
  (void)MFM_Unlock(&pcm.bitmap_lock);
  (void)MFM_Unlock(&pcm.link_lock);
  return status;
}

void PCM_Clear(MFM_Context* context) {
  if (context == nullptr) {
    LogError(kLineClearNoContext, "PCM_Clear", "MFM_Context is NULL.");
    return;
  }
  MFM_PcmTable& pcm = context->pcm;
  if (pcm.lock_bitmap != nullptr) OS_MemFree(pcm.lock_bitmap);
  pcm.lock_bitmap = nullptr;
  // The table is being torn down: a lock the OS cannot destroy is lost with
  // it, and nothing uses it afterwards.
  if (pcm.link_lock != nullptr) kv_discard(g_OS_Hooks.mutex_destroy(&pcm.link_lock));
  if (pcm.bitmap_lock != nullptr) kv_discard(g_OS_Hooks.mutex_destroy(&pcm.bitmap_lock));
}

void PCM_SetLink(MFM_Context* context, uint32_t id, MFM_DLT_ENTRY* entry) {
  if (context == nullptr) {
    LogError(kLineSetLinkNoContext, "PCM_SetLink", "MFM_Context is NULL.");
    return;
  }
  if (!ValidId(id)) return;
  MFM_LockHold hold(&context->pcm.link_lock);
  if (!hold.held()) return;
  context->pcm.links[id] = entry;
}

void PCM_GetLink(MFM_Context* context, uint32_t id, MFM_DLT_ENTRY** entry) {
  if (entry == nullptr) return;
  *entry = nullptr;
  if (context == nullptr) {
    LogError(kLineGetLinkNoContext, "PCM_GetLink", "MFM_Context is NULL.");
    return;
  }
  if (!ValidId(id)) return;
  MFM_LockHold hold(&context->pcm.link_lock);
  if (!hold.held()) return;
  *entry = context->pcm.links[id];
}

bool PCM_Lock(MFM_Context* context, uint32_t id) {
  if (context == nullptr) {
    LogError(kLineLockNoContext, "PCM_Lock", "MFM_Context is NULL.");
    return false;
  }
  if (context->pcm.lock_bitmap == nullptr) {
    LogError(kLineLockNoBitmap, "PCM_Lock", "context check failed.");
    return false;
  }
  if (!ValidId(id)) return false;
  MFM_LockHold hold(&context->pcm.bitmap_lock);
  if (!hold.held()) return false;
  uint32_t* bitmap = context->pcm.lock_bitmap;
  if ((bitmap[id / 32] & BitOf(id)) != 0) return false;
  bitmap[id / 32] |= BitOf(id);
  return true;
}

void PCM_Unlock(MFM_Context* context, uint32_t id) {
  if (context == nullptr) {
    LogError(kLineUnlockNoContext, "PCM_Unlock", "MFM_Context is NULL.");
    return;
  }
  if (context->pcm.lock_bitmap == nullptr) {
    LogError(kLineUnlockNoBitmap, "PCM_Unlock", "context check failed.");
    return;
  }
  if (!ValidId(id)) return;
  MFM_LockHold hold(&context->pcm.bitmap_lock);
  if (!hold.held()) return;
  context->pcm.lock_bitmap[id / 32] &= ~BitOf(id);
}
