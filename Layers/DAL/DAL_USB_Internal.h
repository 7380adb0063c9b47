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
[[nodiscard]] inline uint8_t LoadFlag(uint8_t& flag) { return std::atomic_ref<uint8_t>(flag).load(); }
inline void StoreFlag(uint8_t& flag, uint8_t value) {
  std::atomic_ref<uint8_t>(flag).store(value);
}

// Little-endian words of a received block, read without alignment.
[[nodiscard]] inline uint16_t Read16(const uint8_t* at) {
  uint16_t v;
  std::memcpy(&v, at, sizeof(v));
  return v;
}
[[nodiscard]] inline uint32_t Read32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, sizeof(v));
  return v;
}
[[nodiscard]] inline uint64_t Read64(const uint8_t* at) {
  uint64_t v;
  std::memcpy(&v, at, sizeof(v));
  return v;
}

// The buffer at the head of the input queue, or null.
inline ACQ_BUFFER_USB* Head(DAL_Context* ctx) {
  DAL_BufferNode* node = ctx->device_ctx->input_queue.head;
  return node == nullptr ? nullptr : reinterpret_cast<ACQ_BUFFER_USB*>(node->buffer);
}

// How a back end's completion loop reads the sub-transfers of a frame.
struct PollRules {
  uint32_t last;               // index of the frame's last sub-transfer
  bool ignore_magic;           // leader and trailer taken without their magic words
  bool frames_without_leader;  // a payload block at index 0 starts the frame's count
};

// Whether a received block starts with a leader's or a trailer's magic word.
[[nodiscard]] inline bool StartsWithBlockMagic(const uint8_t* data, uint32_t received) {
  if (data == nullptr || received < 4) return false;
  const uint32_t first = Read32(data);
  return first == USB_LEADER_MAGIC || first == USB_TRAILER_MAGIC;
}

// Takes the out-of-step mark the completion loop left (under the queue
// lock): true once after the blocks stopped matching the frame layout.
[[nodiscard]] inline bool TakeOutOfStep(DAL_Context* ctx) {
  DeviceQueueLock lock(ctx);
  const bool out = ctx->stream_out_of_step != 0;
  ctx->stream_out_of_step = 0;
  return out;
}

// After a wait that ran out: when a block of a frame was lost on the way,
// the transfers in flight no longer meet the frame's blocks, so the stream
// starts over at the camera's next frame with the family's `restart` (a
// stop in the meantime ends the stream anyway). True when it started over.
[[nodiscard]] inline bool RestartWhenOutOfStep(DAL_Context* ctx, GC_ERROR (*restart)(DAL_Context*)) {
  if (!TakeOutOfStep(ctx) || LoadFlag(ctx->is_grabbing) == 0) return false;
  return restart(ctx) == GC_ERR_SUCCESS;
}

// The middle of a family's stream restart, between the camera's stop and
// start requests: `stop` asked, every queued buffer's transfers put back in
// flight from the start, `start` asked. A failure after the camera stopped
// asks it to start again (best effort), so that it is not left stopped; when
// that start fails too, the camera's stream stays off and the stream no
// longer counts as grabbing (the waits end instead of running out of time
// for ever).
template <class Stop, class Start>
[[nodiscard]] GC_ERROR RestartBetweenRequests(DAL_Context* ctx, Stop&& stop, Start&& start) {
  GC_ERROR r = stop();
  if (r != GC_ERR_SUCCESS) return r;
  r = USB_RestartStreaming(ctx);
  if (r == GC_ERR_SUCCESS) r = start();
  if (r != GC_ERR_SUCCESS && start() != GC_ERR_SUCCESS) StoreFlag(ctx->is_grabbing, 0);
  return r;
}

// Waits for the completions of the head buffer's sub-transfers in order,
// from its completion cursor on, within timeout_ms in all. Called with the
// queue lock held through `lock` (anything with Unlock() and Lock()), which
// is let go around each wait. `rules_of(b)` gives the rules for the head
// buffer b. True once the frame's last sub-transfer is in and is a trailer
// (any block when magic words are ignored). When the blocks no longer match
// the layout (a leader or trailer without its magic word, a leader or
// trailer in a payload place, the trailer not at its place) the frame is cut:
// ctx->stream_out_of_step is set, and every later block of the transfers in
// flight is out of step too until the stream restarts.
template <class QueueLock, class RulesOf>
[[nodiscard]] bool PollHeadBuffer(DAL_Context* ctx, QueueLock& lock, uint32_t timeout_ms, RulesOf&& rules_of) {
  ACQ_BUFFER_USB* b = Head(ctx);
  if (b == nullptr) {
    KV_LOG(KV_DL_ERROR, "USB_Data_Input_Poll_Task: Error: input queue is empty\n");
    return false;
  }
  uint32_t index = b->completion_cursor;
  if (b->sub_transfers == nullptr || index >= b->sub_transfer_count ||
      b->sub_transfers[index].event == nullptr) {
    KV_LOG(KV_DL_TRACE, "USB_Data_Input_Poll_Task exited because some condition is NULL\n");
    return false;
  }
  const PollRules rules = rules_of(b);
  DWORD start = GetTickCount();
  uint32_t remaining = timeout_ms;
  for (;;) {
    USB_SubTransfer* sub = &b->sub_transfers[index];
    HANDLE event = sub->event;
    lock.Unlock();
    const DWORD w = WaitForSingleObject(event, remaining);
    lock.Lock();
    if (w != WAIT_OBJECT_0 || LoadFlag(ctx->is_grabbing) == 0) return false;
    // The queue may have been flushed or restarted during the wait.
    if (Head(ctx) != b || b->completion_cursor != index || sub->committed == 0) return false;
    // A cancelled transfer is no data: the flush or restart that cancelled
    // it puts the buffer right.
    if (sub->pending.load() == 0 && sub->transfer->status != LIBUSB_TRANSFER_COMPLETED) {
      return false;
    }
    const uint32_t received =
        sub->pending.load() != 0 ? 0u : static_cast<uint32_t>(sub->transfer->actual_length);
    KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task received data %d\n", static_cast<int>(received));
    (void)ResetEvent(event);  // resetting the transfer's own event cannot fail
    ctx->committed_bytes -= sub->size;
    ctx->committed_count -= 1;
    sub->committed = 0;
    bool recognised = true;
    switch (sub->kind) {
      case USB_ST_LEADER:
        if (rules.ignore_magic || (received >= 4 && Read32(b->leader) == USB_LEADER_MAGIC)) {
          KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task Leader found\n");
          sub->received = received;
          b->received_payload = 0;
        } else {
          recognised = false;
        }
        break;
      case USB_ST_TRAILER:
        if (rules.ignore_magic || (received >= 4 && Read32(b->trailer) == USB_TRAILER_MAGIC)) {
          KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task Trailer found size_y:%d\n",
                 static_cast<int>(Read32(b->trailer + usb_block::kTrailerSizeY)));
          sub->received = received;
        } else {
          recognised = false;
        }
        break;
      case USB_ST_PAYLOAD:
      case USB_ST_FINAL1:
      case USB_ST_FINAL2:
        // A payload piece lost on the way moves the trailer (or the next
        // frame's leader) up into a payload place.
        if (!rules.ignore_magic && StartsWithBlockMagic(sub->data, received)) {
          recognised = false;
          break;
        }
        if (rules.frames_without_leader && index == 0) b->received_payload = 0;
        sub->received = received;
        b->received_payload += received;
        KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task data\n");
        break;
      default:
        recognised = false;
        break;
    }
    // A submission that fails is taken up again from resume_buffer by the next commit; the frame in
    // hand goes on.
    (void)USB_CommitBuffers(ctx, b);
    if (!recognised) {
      KV_LOG(KV_DL_FATAL, "!!!Data_Input_Poll_Task Unrecognized data\n");
      ctx->stream_out_of_step = 1;
      return false;
    }
    KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task\n");
    if (index == rules.last) {
      b->completion_cursor = 0;
      if (sub->kind == USB_ST_TRAILER || rules.ignore_magic) return true;
      KV_LOG(KV_DL_FATAL, "!!!Data_Input_Poll_Task Improper sub buffer\n");
      ctx->stream_out_of_step = 1;
      return false;
    }
    ++index;
    b->completion_cursor = index;
    if (index >= b->sub_transfer_count) {
      KV_LOG(KV_DL_FATAL, "!!!Data_Input_Poll_Task Out of sub buffers\n");
      b->completion_cursor = 0;
      ctx->stream_out_of_step = 1;
      return false;
    }
    const DWORD now = GetTickCount();
    const DWORD spent = now - start;
    start = now;
    remaining = spent >= remaining ? 0 : remaining - spent;
  }
}

// Appends an announced buffer that is not queued yet to the device's input
// queue and marks it queued; the caller holds the queue lock. Any other
// buffer is refused (logged) with GC_ERR_INVALID_BUFFER.
[[nodiscard]] inline GC_ERROR AppendToInputQueue(DAL_COMMON_Device* dev, ACQ_BUFFER_USB* b) {
  if (b == nullptr || !DAL_BufferList_Contains(&dev->announced, &b->common)) {
    KV_LOG(KV_DL_FATAL, "USB_QueueBuffer - ERROR: Buffer not found\n");
    return GC_ERR_INVALID_BUFFER;
  }
  if (DAL_BufferList_Contains(&dev->input_queue, &b->common)) {
    KV_LOG(KV_DL_FATAL, "USB_QueueBuffer - ERROR: Buffer already queued\n");
    return GC_ERR_INVALID_BUFFER;
  }
  const GC_ERROR appended = DAL_COMMON_Device_InputQueueAppend(dev, &b->common);
  if (appended != GC_ERR_SUCCESS) return appended;
  b->common.queued = 1;
  return GC_ERR_SUCCESS;
}

}  // namespace usb_stream
