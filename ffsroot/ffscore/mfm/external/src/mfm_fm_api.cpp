// Flash file manager interface.
#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"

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
