// Scoped hold of "kv_SyncMutex", the third-generation API's global lock
// (taken by its enumeration, open and device-information calls).
#pragma once

#include "platform/library_init.h"
#include "platform/os_layer.h"

constexpr DWORD kSyncMutexTimeoutMs = 20000;

class Kv3SyncLock {
 public:
  Kv3SyncLock() {
    LibraryGlobals* globals = GetLibraryGlobals();
    mutex_ = globals != nullptr ? globals->sync_mutex : nullptr;
    held_ = mutex_ != nullptr &&
            WaitForSingleObject(mutex_, kSyncMutexTimeoutMs) == WAIT_OBJECT_0;
  }
  ~Kv3SyncLock() {
    if (held_) (void)ReleaseMutex(mutex_);  // held by this thread: cannot fail
  }
  Kv3SyncLock(const Kv3SyncLock&) = delete;
  Kv3SyncLock& operator=(const Kv3SyncLock&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};
