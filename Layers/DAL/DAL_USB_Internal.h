// What the two halves of the generic USB back end share and nobody else
// uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "Layers/DAL/DAL_USB.h"
#include "platform/kv_log.h"

// The fixed failure form of the back end, with the line number it quotes.
#define USB_FATAL(words, line)                     \
  KV_LOG(KV_DL_FATAL,                              \
         "kvFGenTL Fatal error: " words            \
         " in:../Layers/DAL/DAL_USB %s/Line:%d\n", \
         __func__, line)

// The USB_DeviceHandle of the context, or null.
USB_DeviceHandle* USB_Device(const DAL_Context* ctx);

// ---- helpers of the USB stream paths (generic, USB3 Vision, CX3) ----
namespace usb_stream {

// Holds the device record's queue lock (recursive; shared with the common
// queue handlers) for one scope; may be let go and taken again inside it.
class DeviceQueueLock {
 public:
  explicit DeviceQueueLock(DAL_Context* ctx) : dev_(ctx->device_ctx) {
    held_ = DAL_COMMON_Device_Lock(dev_);
  }
  ~DeviceQueueLock() { Unlock(); }
  void Unlock() {
    if (held_) DAL_COMMON_Device_Unlock(dev_);
    held_ = false;
  }
  void Lock() {
    if (!held_) held_ = DAL_COMMON_Device_Lock(dev_);
  }
  DeviceQueueLock(const DeviceQueueLock&) = delete;
  DeviceQueueLock& operator=(const DeviceQueueLock&) = delete;

 private:
  DAL_COMMON_Device* dev_;
  bool held_;
};

// Flags one thread writes while another polls them.
inline uint8_t LoadFlag(uint8_t& flag) { return std::atomic_ref<uint8_t>(flag).load(); }
inline void StoreFlag(uint8_t& flag, uint8_t value) {
  std::atomic_ref<uint8_t>(flag).store(value);
}

// Little-endian words of a received block, read without alignment.
inline uint16_t Read16(const uint8_t* at) {
  uint16_t v;
  std::memcpy(&v, at, sizeof(v));
  return v;
}
inline uint32_t Read32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, sizeof(v));
  return v;
}
inline uint64_t Read64(const uint8_t* at) {
  uint64_t v;
  std::memcpy(&v, at, sizeof(v));
  return v;
}

}  // namespace usb_stream
