// The device lock of a USB 3.0 transport operation that holds it for its
// whole run, and the requests such an operation sends with the lock flag
// clear.
#pragma once

#include <cstdint>

#include "USB30/transport/Usb30Transport.h"
#include "legacy/w5api.h"
#include "platform/kv_log.h"

// Holds the device lock from construction to destruction (the mutex is
// recursive); a lock that cannot be taken is logged and not held.
class Usb30DeviceLock {
 public:
  explicit Usb30DeviceLock(ZTDEVICEHANDLE* handle) : handle_(handle) {
    held_ = LockResourceAccess(handle) != 0;
    if (!held_) KV_LOG(KV_DL_ERROR, "hRWMutex failed\r\n");
  }
  ~Usb30DeviceLock() {
    // Releasing the lock this thread took: the unlock always answers 1.
    if (held_) (void)unLockResourceAccess(handle_);
  }
  Usb30DeviceLock(const Usb30DeviceLock&) = delete;
  Usb30DeviceLock& operator=(const Usb30DeviceLock&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  ZTDEVICEHANDLE* handle_;
  bool held_ = false;
};

// A vendor request out and in, inside an operation that holds the lock.
[[nodiscard]] inline DWORD Usb30LockedOut(ZTDEVICEHANDLE* handle, uint8_t request, const void* data,
                            uint32_t length) {
  return VrReqUSB30(handle, request, 0, 0, const_cast<void*>(data), length, 1, 0);
}
[[nodiscard]] inline DWORD Usb30LockedIn(ZTDEVICEHANDLE* handle, uint8_t request, void* data,
                           uint32_t length) {
  return VrReqUSB30(handle, request, 0, 0, data, length, 0, 0);
}
