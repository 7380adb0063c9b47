// The image worker of a device: one thread per acquiring device that waits
// for the producer's new-buffer events, reads each filled buffer's metadata
// into the ring's head buffer, applies the drop policy, hands transport
// buffers back in ring order and publishes the filled buffers.
#pragma once

#include <atomic>
#include <cstdint>

#include "API/kvGenTL/common/GenTL_types.h"
#include "platform/os_layer.h"

class kvFAPI_Device;
class kvFAPI_GenTL;

// The data of one new-buffer event: the GenTL buffer handle and the user
// pointer given at announce (the ring's ImageBuffer).
struct kvFAPI_NewBufferEventData {
  BUFFER_HANDLE buffer;
  void* user_pointer;
};
static_assert(sizeof(kvFAPI_NewBufferEventData) == 16, "a new-buffer event carries 16 bytes");

// The host unit's switches (timing, random delay) and its statistics are
// written and read by the caller's thread through the parameter model while
// the worker reads and updates them for every buffer: both sides go through
// atomic references, each value read once per use.
namespace kvfapi_host_unit {
template <typename T>
T LoadShared(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <typename T>
void StoreShared(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
template <typename T>
void AddShared(T& field, T value) {
  std::atomic_ref<T>(field).fetch_add(value, std::memory_order_relaxed);
}
}  // namespace kvfapi_host_unit

class kvFAPI_ImageWorker {
 public:
  // State 0 stopped, extended information on, everything else zero.
  kvFAPI_ImageWorker(kvFAPI_Device* device, kvFAPI_GenTL* gentl);
  kvFAPI_ImageWorker(const kvFAPI_ImageWorker&) = delete;
  kvFAPI_ImageWorker& operator=(const kvFAPI_ImageWorker&) = delete;

  // Decides whether frames carry several exposures, starts the thread and
  // waits until it runs (10 after about 5 s; the thread handle stays set).
  [[nodiscard]] int32_t Start();
  // Asks the thread to stop and waits until it has ended (10 after about
  // 25 s, the stop request still set).
  [[nodiscard]] int32_t Stop();
  // After a Stop that timed out, a start whose thread never reported
  // running, or a thread that ended by itself: asks the thread to stop,
  // waits for its end (it leaves within one event wait) and releases it.
  // Nothing to do without a thread.
  void ReleaseThread();
  // The thread's loop; answers the code it ended with.
  [[nodiscard]] int32_t Thread();
  // The thread's body around Thread: state 1 while it runs.
  void ThreadEntry();
  // One filled buffer, called with the ring's lock held once: drop policy,
  // metadata into the head buffer, re-queue and publish. 38 when the event
  // does not carry the ring's head buffer (the ring is left untouched).
  [[nodiscard]] int32_t NewBufferReceived(const kvFAPI_NewBufferEventData* data);
  // Hands the buffer at the next queue index to the transport and moves
  // the index on, wrapping at the ring's size.
  [[nodiscard]] int32_t QueueNextBufferFromChain();
  // With the ring's lock held: hands the transport the ring's free slots
  // after those it already has, up to its queue limit. A slot holding an
  // image not yet taken, or the one being read, is never handed back, so
  // the transport cannot write into it.
  [[nodiscard]] int32_t QueueFreeBuffers();
  void ResetQueueIndex();

  // 0 stopped, 1 running: written by the thread (1 on entry, 0 on exit)
  // and by Stop.
  std::atomic<uint32_t> state{0};
  std::atomic<uint8_t> stop_request{0};
  kvFAPI_Device* device;
  kvFAPI_GenTL* gentl_;
  DWORD thread_id = 0;
  HANDLE thread = nullptr;
  uint32_t next_queue_index = 0;
  // Slots handed to the transport and not yet published (from the ring's
  // head on), and how many the transport takes at most.
  uint32_t slots_in_transport = 0;
  uint32_t transport_queue_limit = 0;
  // Events that carried a buffer since the worker was created, and the
  // value it had at the last rate-limited warning.
  uint32_t received_count = 0;
  uint32_t last_warning_count = 0;
  // Frames carry several exposures (trigger, multi-slope or burst).
  uint8_t sub_exposure = 0;
  // The image queue's size as the acquisition start gave it, taken before
  // the thread begins: a caller's set of the model's queue size (taken
  // while no acquisition runs) never races with the worker.
  int32_t queue_limit = 0;
  // Absolute offsets of the image, read at acquisition start while the
  // thread already runs.
  std::atomic<uint32_t> absolute_offset_x{0};
  std::atomic<uint32_t> absolute_offset_y{0};
  // 1 while the producer answers the gain ratio of its buffers.
  uint8_t extended_information = 1;
  // Measure the time spent per buffer.
  uint8_t timing_enabled = 0;
  // Sleep rand() modulo this many ms before every wait (0 = never).
  uint32_t random_delay = 0;
  // Low 32 bits of the monotonic time in µs when the current event came.
  int32_t event_time = 0;
  EVENT_HANDLE event_handle_new_buffer_ = nullptr;
  // Polls of 5 ms Stop makes before it gives up (about 25 s).
  uint32_t stop_poll_limit = kStopPolls;

  static constexpr uint32_t kStopPolls = 4999;
};
