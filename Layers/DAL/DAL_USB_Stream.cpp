// Generic USB back end: frame streaming (payload layout, announce with
// sub-transfers, commit limits, submission and completion, frame assembly
// in the caller's WaitForEvent, restart, cancel, flush, revoke, transfer
// memory, buffer and stream information) and the fill of the device table.
#include <errno.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "API/kvGenTL/common/BufferCopy.h"
#include "Layers/DAL/DAL_Default_Handlers.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_Internal.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "USB30/UsbBackend.h"

namespace {

using StreamLock = usb_stream::DeviceQueueLock;
using usb_stream::Head;
using usb_stream::LoadFlag;
using usb_stream::StoreFlag;
using usb_stream::Read16;
using usb_stream::Read32;
using usb_stream::Read64;

constexpr int kLineOpenCtx = 0;
constexpr int kLineOpenId = 0;
constexpr int kLineOpenHandle = 0;
constexpr int kLineQueue = 0;
constexpr int kLineInfoCtx = 0;
constexpr int kLineInfoBuffer = 0;
constexpr int kLineInfoType = 0;
constexpr int kLineInfoSize = 0;
constexpr int kLineStreamInfoRead = 0;
constexpr int kLineCommitCtx = 0;
constexpr int kLineCommitValue = 0;
// Alignment of the heap block USB_MemAlloc falls back to when it gets no zero-copy memory from the
// device.
constexpr uint32_t kMemAlignment = 4096;
// Slept at the end of a flush, after the stream lock has been released, so other threads can use
// the stream meanwhile.
constexpr uint32_t kFlushSettleMs = 200;
// Slept between the endpoint reset and the resubmission of a restart. The stream lock stays held
// here, so queueing and waiting threads stand still for this time.
constexpr uint32_t kRestartSettleMs = 10;

// Walks the input queue from its head to find the follower of b. Null means either that b is last
// or that it is not queued at all. The cast back from the common part relies on that part being
// the first member of ACQ_BUFFER_USB. Call it with the stream lock held, since it follows live
// queue links.
ACQ_BUFFER_USB* NextQueued(DAL_Context* ctx, const ACQ_BUFFER_USB* b) {
  for (DAL_BufferNode* n = ctx->device_ctx->input_queue.head; n != nullptr; n = n->next) {
    if (n->buffer == &b->common) {
      return n->next == nullptr ? nullptr : reinterpret_cast<ACQ_BUFFER_USB*>(n->next->buffer);
    }
  }
  return nullptr;
}

// commit_cursor is the index of the next sub-transfer to submit, so a buffer is done once it
// equals the count. With 7 sub-transfers, cursor 6 still leaves the last one to submit.
[[nodiscard]] bool FullySubmitted(const ACQ_BUFFER_USB* b) { return b->commit_cursor >= b->sub_transfer_count; }

// Neither libusb nor the completion callback holds the record any more.
[[nodiscard]] bool Idle(const USB_SubTransfer& sub) {
  // The order of the two reads matters. The callback raises in_completion before it clears
  // pending, so whoever sees pending at 0 also sees in_completion at 1 until the callback has
  // finished with the record.
  if (sub.pending.load() != 0) return false;
  return sub.in_completion.load() == 0;
}

// Cancels the submitted transfers of a table and waits, in steps, until
// their completions have run or the limit (for the whole table) has passed;
// answers whether all are idle. A completion that ends in an error leaves
// the event unsignalled: the step then ends by its time-out.
// The limit is real time, as the waits on the events are.
using CancelDeadline = std::chrono::steady_clock::time_point;
// Taken once per operation and passed down, so that several tables can share one limit instead of
// each starting a new one.
CancelDeadline CancelDeadlineFromNow() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(USB_CANCEL_LIMIT_MS);
}
[[nodiscard]] bool CancelAndWait(USB_SubTransfer* subs, uint32_t count, CancelDeadline deadline) {
  const UsbBackend* usb = GetUsbBackend();
  // Every transfer is cancelled before the first wait, so the completions overlap and the time
  // needed does not add up per transfer. This pass runs even when the deadline has already passed.
  // The result of a cancel is ignored, because a transfer may complete between the test and the
  // call.
  for (uint32_t i = 0; i < count; ++i) {
    if (subs[i].pending.load() != 0) usb->cancel_transfer(subs[i].transfer);
  }
  bool idle = true;
  for (uint32_t i = 0; i < count; ++i) {
    while (!Idle(subs[i]) && std::chrono::steady_clock::now() < deadline) {
      // The event is worth waiting on only while the transfer is pending. Once pending is 0 the
      // callback is between its two stores and needs just a moment.
      if (subs[i].pending.load() != 0) {
        // A bounded wait: the loop looks at the transfer itself.
        (void)WaitForSingleObject(subs[i].event, USB_CANCEL_STEP_MS);
      } else {
        std::this_thread::yield();  // the callback is finishing
      }
    }
    // Looked at again after the loop, because the loop may have ended by the deadline. One busy
    // transfer makes the whole answer false, yet the remaining ones are still waited for.
    idle = Idle(subs[i]) && idle;
  }
  return idle;
}

// What a revoke could not free because a completion was still outstanding.
struct KeptBuffer {
  // The table was allocated with new[] and the two blocks with calloc. FreeSubTransfers releases
  // each in the matching way, so ownership passes on as one set.
  USB_SubTransfer* subs;
  uint32_t count;
  uint8_t* leader;
  uint8_t* trailer;
};
// Guards g_kept. It is not recursive: SweepKept takes it itself, so callers must sweep before they
// lock.
std::mutex g_kept_lock;
// Never destroyed: a record libusb may still complete outlives the process's
// static destruction.
std::vector<KeptBuffer>& g_kept = *new std::vector<KeptBuffer>();

// Every transfer in the table must be idle, as libusb must not have a transfer freed while it is
// active. Null transfers, events and blocks are accepted, which lets a half-built announce clean
// up through here. The caller's pointers dangle afterwards and have to be cleared or dropped with
// their owner.
void FreeSubTransfers(USB_SubTransfer* subs, uint32_t count, uint8_t* leader, uint8_t* trailer) {
  const UsbBackend* usb = GetUsbBackend();
  for (uint32_t i = 0; i < count; ++i) {
    if (subs[i].transfer != nullptr) usb->free_transfer(subs[i].transfer);
    // Closing an event this record owns cannot fail.
    if (subs[i].event != nullptr) (void)CloseHandle(subs[i].event);
  }
  delete[] subs;
  std::free(leader);
  std::free(trailer);
}

// Frees the kept records whose completions have run meanwhile.
void SweepKept() {
  std::lock_guard<std::mutex> guard(g_kept_lock);
  for (auto it = g_kept.begin(); it != g_kept.end();) {
    bool idle = true;
    // Stops at the first busy transfer, since one is enough to keep the whole set. A set found
    // idle stays idle: its buffer has given up the pointers, so nothing submits these transfers
    // again.
    for (uint32_t i = 0; i < it->count && idle; ++i) idle = Idle(it->subs[i]);
    if (idle) {
      FreeSubTransfers(it->subs, it->count, it->leader, it->trailer);
      // erase answers the iterator to the following element, so the loop advances itself only in
      // the other branch.
      it = g_kept.erase(it);
    } else {
      ++it;
    }
  }
}

// Atomic because USB_SetKernelReleaseSource may swap the function while another thread is in
// USB_MemAlloc.
std::atomic<USB_KernelReleaseFn> g_kernel_release{KvReadKernelRelease};
// One flag for the whole process: the message about exhausted zero-copy memory appears once,
// whichever device runs out first.
std::atomic<bool> g_zero_copy_exhausted_logged{false};

// Waits for the completions of the head buffer in order; called with the
// stream lock held once, releases it around each wait.
[[nodiscard]] bool PollLocked(DAL_Context* ctx, StreamLock& lock, uint32_t timeout_ms) {
  return usb_stream::PollHeadBuffer(ctx, lock, timeout_ms, [](const ACQ_BUFFER_USB* b) {
    // Index of the trailer in the sub-transfer table when a leader sits at index 0. With 4 payload
    // transfers and one final transfer, the payload is at 1 to 4 and the final one at 5, so the
    // trailer is at 4 + 1 + 0 + 1 = 6. The sizes come from the buffer, not the context, because
    // the context may have been laid out anew since the announce.
    const uint32_t trailer_place = b->payload_transfer_count +
                                   (b->payload_ftransfer1_size ? 1 : 0) +
                                   (b->payload_ftransfer2_size ? 1 : 0) + 1;
    return usb_stream::PollRules{trailer_place, false, false};
  });
}

// Common entry check of the commit-limit calls. The value is tested for null but not read. On
// success the ranges have just been recomputed from the current layout, so callers compare against
// or report fresh numbers.
[[nodiscard]] GC_ERROR CommitLimitArgs(DAL_Context* ctx, const void* value) {
  if (ctx == nullptr || ctx->device_ctx == nullptr) {
    USB_FATAL("ctx is zero", kLineCommitCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (value == nullptr) {
    USB_FATAL("value is zero", kLineCommitValue);
    return GC_ERR_INVALID_PARAMETER;
  }
  return USB_UpdateTransportCommitRanges(ctx);
}

[[nodiscard]] GC_ERROR Placeholder_WriteData(DAL_Context*, uint32_t, uint32_t address, const void*, uint32_t) {
  KV_LOG(KV_DL_DETAIL, "USB_SetReg addr:x%x val:x%x\n", address, 0u);
  return GC_ERR_SUCCESS;
}
[[nodiscard]] GC_ERROR Placeholder_ReadData(DAL_Context*, uint32_t, uint32_t address, void*, uint32_t) {
  KV_LOG(KV_DL_DETAIL, "USB_GetReg addr:x%x\n", address);
  return GC_ERR_SUCCESS;
}
[[nodiscard]] GC_ERROR Placeholder_SetReg(DAL_Context*, uint32_t, uint32_t address, uint32_t value) {
  KV_LOG(KV_DL_DETAIL, "USB_SetReg addr:x%x val:x%x\n", address, value);
  return GC_ERR_SUCCESS;
}
[[nodiscard]] GC_ERROR Placeholder_GetReg(DAL_Context*, uint32_t, uint32_t address, uint32_t*) {
  KV_LOG(KV_DL_DETAIL, "USB_GetReg addr:x%x\n", address);
  return GC_ERR_SUCCESS;
}
[[nodiscard]] GC_ERROR USB_GetDriverVersion(DAL_Context*, uint32_t*, char*) { return GC_ERR_SUCCESS; }

}  // namespace

// ---- layout ----

USB_PayloadLayout USB_LayoutOf(const DAL_Context* ctx) {
  // The initialisers are positional and must follow the member order of USB_PayloadLayout. The
  // result is a copy, so a caller computes with one consistent set of sizes.
  return {ctx->required_payload_size,  ctx->maximum_leader_size,     ctx->payload_transfer_size,
          ctx->payload_transfer_count, ctx->payload_ftransfer1_size, ctx->payload_ftransfer2_size,
          ctx->maximum_trailer_size};
}

// A part of size 0 gets no sub-transfer. The count must agree with the sequence in
// USB_AnnounceBuffer, which allocates its table by it; a part counted here but not added there, or
// the reverse, breaks the table. Four payload transfers, a leader, a trailer and one final
// transfer make 4 + 1 + 1 + 1 + 0 = 7.
uint32_t USB_SubTransfersPerFrame(const USB_PayloadLayout& l) {
  return l.payload_transfer_count + (l.maximum_leader_size ? 1 : 0) +
         (l.maximum_trailer_size ? 1 : 0) + (l.payload_ftransfer1_size ? 1 : 0) +
         (l.payload_ftransfer2_size ? 1 : 0);
}

// Bytes requested from the bus for one frame, leader and trailer included. Both products and sums
// are widened to 64 bits first, so a large payload does not wrap.
uint64_t USB_TransferBytesPerFrame(const USB_PayloadLayout& l) {
  return static_cast<uint64_t>(l.maximum_leader_size) + l.maximum_trailer_size +
         l.payload_ftransfer1_size + l.payload_ftransfer2_size +
         static_cast<uint64_t>(l.payload_transfer_count) * l.payload_transfer_size;
}

// Derives the transfer layout from the payload size and stores it in the context. It runs again at
// every announce. Buffers announced earlier keep their own copy of the sizes, so a new result
// applies to later buffers only.
GC_ERROR USB_CalculatePayloadParams(DAL_Context* ctx) {
  if (DAL_GetAttrControllerType(ctx) != USB_ZW_CONTROLLER) {
    ctx->maximum_leader_size = USB_BLOCK_AREA;
    ctx->maximum_trailer_size = USB_BLOCK_AREA;
    ctx->payload_transfer_size = ctx->configured_transfer_size;
  } else {
    // A size set by the user survives; otherwise the value is refreshed on each call, so a changed
    // image size is picked up at the next announce.
    if (!ctx->custom_payload_size) ctx->payload_size = ctx->usb_image_size;
    if (!ctx->custom_leader_size) ctx->leader_size = USB_ZW_BLOCK_SIZE;
    if (!ctx->custom_trailer_size) ctx->trailer_size = USB_ZW_BLOCK_SIZE;
    // The size only decides whether there is a transfer: a leader or trailer size of 0 drops it
    // from the frame, and any other value requests the full block area.
    ctx->maximum_leader_size = ctx->leader_size != 0 ? USB_BLOCK_AREA : 0;
    ctx->maximum_trailer_size = ctx->trailer_size != 0 ? USB_BLOCK_AREA : 0;
    ctx->configured_transfer_size = USB_DEFAULT_TRANSFER_SIZE;
    ctx->payload_transfer_size = USB_DEFAULT_TRANSFER_SIZE;
  }
  // Rounds up to a multiple of 1024, in 64 bits so that the addition cannot wrap. A payload of
  // 1000000 becomes 1000448, which is 977 times 1024.
  ctx->required_payload_size = (static_cast<uint64_t>(ctx->payload_size) + 1023u) & ~1023ull;
  const uint32_t size = ctx->payload_transfer_size;
  // Equal transfers come first and the remainder goes into one final transfer. For 1000448 bytes
  // and a transfer size of 262144, the count is 3 and the remainder 1000448 - 786432 = 214016. A
  // transfer size of 0 would divide by zero, so the count is then 0 and the remainder is the whole
  // payload.
  ctx->payload_transfer_count =
      size == 0 ? 0 : static_cast<uint32_t>(ctx->required_payload_size / size);
  ctx->payload_ftransfer1_size = static_cast<uint32_t>(
      ctx->required_payload_size - static_cast<uint64_t>(ctx->payload_transfer_count) * size);
  // The remainder always fits into the first final transfer, so this layout never uses the second
  // one.
  ctx->payload_ftransfer2_size = 0;
  // The family ZW back end writes the layout to its camera here; its fill
  // replaces the announce when it has that step.
  KV_LOG(KV_DL_TRACE, "payload_transfer_size %d\n", static_cast<int>(ctx->payload_transfer_size));
  KV_LOG(KV_DL_TRACE, "payload_transfer_count %d\n",
         static_cast<int>(ctx->payload_transfer_count));
  KV_LOG(KV_DL_TRACE, "payload_ftransfer1_size %d\n",
         static_cast<int>(ctx->payload_ftransfer1_size));
  KV_LOG(KV_DL_TRACE, "payload_ftransfer2_size %d\n",
         static_cast<int>(ctx->payload_ftransfer2_size));
  return GC_ERR_SUCCESS;
}

// Recomputes the allowed range of both commit limits from the current layout, then clamps a limit
// the user set or stores the default. It takes the stream lock itself and is also called with that
// lock held, so the lock has to be re-entrant.
GC_ERROR USB_UpdateTransportCommitRanges(DAL_Context* ctx) {
  const bool zw = DAL_GetAttrControllerType(ctx) == USB_ZW_CONTROLLER;
  const int32_t buffer_default = zw ? USB_BUFFER_COMMIT_DEFAULT_ZW : USB_BUFFER_COMMIT_DEFAULT;
  const int64_t data_default = zw ? USB_DATA_COMMIT_ZW : USB_DATA_COMMIT_DEFAULT;
  const int64_t data_floor = zw ? USB_DATA_COMMIT_ZW : USB_DATA_COMMIT_FLOOR;
  // The limits are read by the commits of other threads.
  StreamLock lock(ctx);
  // The number that stream information command 1003 reports. It is as old as the last call of this
  // function, while command 3 reads the live count.
  ctx->announced_snapshot = static_cast<uint32_t>(ctx->device_ctx->announced.count);
  const USB_PayloadLayout layout = USB_LayoutOf(ctx);
  const int32_t per_frame = static_cast<int32_t>(USB_SubTransfersPerFrame(layout));
  // The minimum is one whole frame of sub-transfers. The maximum is raised to the same number when
  // a frame needs more than the ceiling, so the range never turns inside out.
  ctx->buffer_commit_min = per_frame;
  ctx->buffer_commit_max = std::max(per_frame, USB_BUFFER_COMMIT_CEILING);
  if (ctx->buffer_commit_user) {
    // A user value set under an earlier layout may lie outside the new range and is pulled back
    // in. The default in the other branch is stored as it is.
    ctx->buffer_commit_limit = std::min(ctx->buffer_commit_limit, ctx->buffer_commit_max);
    ctx->buffer_commit_limit = std::max(ctx->buffer_commit_limit, ctx->buffer_commit_min);
  } else {
    ctx->buffer_commit_limit = buffer_default;
  }
  const int64_t frame_bytes = static_cast<int64_t>(USB_TransferBytesPerFrame(layout));
  // The minimum is one frame or the default, whichever is smaller, so a huge frame does not push
  // it past the default. The maximum is then at least the minimum. For the ZW controller default
  // and floor are the same constant, so the maximum always equals that constant.
  const int64_t data_min = std::min(frame_bytes, data_default);
  const int64_t data_max = std::max(data_min, data_floor);
  ctx->data_commit_min = static_cast<int32_t>(data_min);
  // Held to INT32_MAX because the field has 32 bits while the calculation has 64.
  ctx->data_commit_max = static_cast<int32_t>(std::min<int64_t>(data_max, INT32_MAX));
  if (ctx->data_commit_user) {
    ctx->data_commit_limit = std::min(ctx->data_commit_limit, ctx->data_commit_max);
    ctx->data_commit_limit = std::max(ctx->data_commit_limit, ctx->data_commit_min);
  } else {
    ctx->data_commit_limit = static_cast<int32_t>(data_default);
  }
  // Without user settings both limits equal their defaults, so the warning can come up only after
  // a limit was set by the user.
  if (ctx->buffer_commit_limit > buffer_default ||
      (ctx->data_commit_user && ctx->data_commit_limit > data_default)) {
    KV_LOG(KV_DL_WARNING,
           "Committed too many buffers to driver. Acquisition may not work on some USB 3.0 "
           "controllers\n");
    KV_LOG(KV_DL_WARNING, "Known issue of Fresco Logic USB 3.0 controllers\n");
  }
  return GC_ERR_SUCCESS;
}

// Swaps the source of the kernel release text and answers the previous one, so that a caller can
// put it back. Null selects the built-in reader again. A device whose zero_copy_state is already
// decided is not asked anew.
USB_KernelReleaseFn USB_SetKernelReleaseSource(USB_KernelReleaseFn source) {
  return g_kernel_release.exchange(source != nullptr ? source : KvReadKernelRelease);
}

// Tries zero-copy memory of the device first and falls back to the heap. The decision is kept per
// device in zero_copy_state: 0 is not yet tried, 1 has worked at least once, -1 is ruled out for
// good. The caller must keep the zero_copy answer and the size, since USB_MemFree needs both.
void* USB_MemAlloc(DAL_Context* ctx, size_t size, uint8_t* zero_copy) {
  USB_DeviceHandle* dev = USB_Device(ctx);
  // Cleared before any return, so the flag is valid on failure and on the heap path too.
  if (zero_copy != nullptr) *zero_copy = 0;
  if (dev == nullptr || size == 0) return nullptr;
  // The kernel is asked only while nothing is decided. A release that cannot be read counts the
  // same as one that does not allow zero-copy.
  if (dev->zero_copy_state == 0) {
    char release[256] = {};
    if (!g_kernel_release.load()(release, sizeof(release)) || !USB_KernelAllowsZeroCopy(release)) {
      dev->zero_copy_state = -1;
      KV_LOG(KV_DL_WARNING, "USB_MemAlloc: zerocopy not functional\n");
    }
  }
  if (dev->zero_copy_state != -1) {
    unsigned char* memory = GetUsbBackend()->dev_mem_alloc(dev->handle, size);
    if (memory != nullptr) {
      dev->zero_copy_state = 1;
      if (zero_copy != nullptr) *zero_copy = 1;
      return memory;
    }
    // A failure on the very first try rules zero-copy out for this device. After an earlier
    // success the memory has merely run out, so the state stays 1 and the next allocation tries
    // again.
    if (dev->zero_copy_state == 0) {
      dev->zero_copy_state = -1;
      KV_LOG(KV_DL_WARNING, "USB_MemAlloc: zerocopy not available\n");
    } else if (!g_zero_copy_exhausted_logged.exchange(true)) {
      KV_LOG(KV_DL_WARNING, "USB_MemAlloc: ran out of zerocopy memory\n");
    }
  }
  // USB_MemFree releases this block with std::free, so AlignedAlloc has to return memory that
  // std::free accepts.
  return AlignedAlloc(size, kMemAlignment);
}

// zero_copy must be the value USB_MemAlloc answered for this block, because device memory and heap
// memory go back through different calls.
void USB_MemFree(DAL_Context* ctx, void* memory, size_t size, uint8_t zero_copy) {
  if (memory == nullptr) return;
  USB_DeviceHandle* dev = USB_Device(ctx);
  if (zero_copy != 0 && dev != nullptr) {
    GetUsbBackend()->dev_mem_free(dev->handle, static_cast<unsigned char*>(memory), size);
  } else {
    std::free(memory);
  }
}

// ---- submission and completion ----

GC_ERROR USB_SubmitTransfer(DAL_Context* ctx, uint8_t endpoint, uint8_t* data, uint32_t size,
                            USB_SubTransfer* sub) {
  USB_DeviceHandle* dev = USB_Device(ctx);
  if (dev == nullptr || sub == nullptr || sub->transfer == nullptr) return GC_ERR_ERROR;
  // The record travels as user_data, which is how the callback finds it. The last argument is a
  // time-out of 0, meaning none: an idle stream leaves the transfer waiting until data arrives or
  // it is cancelled.
  libusb_fill_bulk_transfer(sub->transfer, dev->handle, endpoint, data, static_cast<int>(size),
                            USB_TransferCompleted, sub, 0);
  // Set before the submission, since the callback may run on another thread before submit_transfer
  // returns. Set afterwards, it could overwrite the callback's 0 and the transfer would look
  // pending forever.
  sub->pending.store(1);
  // Cleared so that an ENOMEM seen below stems from this submission and not from an earlier call.
  errno = 0;
  const int r = GetUsbBackend()->submit_transfer(sub->transfer);
  if (r != 0) {
    // Saved before logging, which may change errno.
    const int error = errno;
    // A refused transfer gets no callback, so the mark has to be taken back here or a later cancel
    // would wait for nothing.
    sub->pending.store(0);
    KV_LOG(KV_DL_FATAL, "BeginDataXfer30 error %d\n", r);
    if (error == ENOMEM || r == LIBUSB_ERROR_NO_MEM) {
      // No pause here: the caller holds the client's buffering lock.
      KV_LOG(KV_DL_FATAL,
             "Check that /sys/module/usbcore/parameters/usbfs_memory_mb is set to 0.\n");
      KV_LOG(KV_DL_FATAL,
             "See the camera documentation on the USB memory limit of the Linux kernel.\n");
    }
    return GC_ERR_ERROR;
  }
  return GC_ERR_SUCCESS;
}

// Called by libusb when a transfer ends for whatever reason. It takes no stream lock, which allows
// CancelAndWait to wait for completions while its caller holds that lock.
void USB_TransferCompleted(libusb_transfer* transfer) {
  auto* sub = static_cast<USB_SubTransfer*>(transfer->user_data);
  // Raised before pending falls, so that Idle has no moment in which both are 0 while the record
  // is still in use below.
  sub->in_completion.store(1);
  sub->pending.store(0);
  // A cancelled transfer signals as well, so a thread in CancelAndWait wakes at once and need not
  // sit out its step.
  if (transfer->status == LIBUSB_TRANSFER_COMPLETED ||
      transfer->status == LIBUSB_TRANSFER_CANCELLED) {
    (void)SetEvent(sub->event);  // signalling the transfer's own event cannot fail
  } else {
    KV_LOG(KV_DL_FATAL, "USB transfer type %d endpt %d length %d (out of %d) failed with status %d!\n",
           static_cast<int>(transfer->type), static_cast<int>(transfer->endpoint),
           transfer->actual_length, transfer->length, static_cast<int>(transfer->status));
  }
  // Must stay the last access to the record: from here on another thread may see it idle and free
  // it.
  sub->in_completion.store(0);
}

// Submits as many sub-transfers of the queued buffers as the two commit limits allow. Work starts
// at resume_buffer if there is one, otherwise at the given buffer, and follows the queue. Stopping
// at a limit is a success; resume_buffer and the buffer's commit_cursor then tell a later call
// where to go on.
GC_ERROR USB_CommitBuffers(DAL_Context* ctx, ACQ_BUFFER_USB* buffer) {
  StreamLock lock(ctx);
  // The two tests differ at equality. With a count limit of 64, a count of 64 still goes on and 65
  // stops, whereas bytes equal to their limit already stop.
  if (static_cast<int64_t>(ctx->committed_count) > ctx->buffer_commit_limit ||
      static_cast<int64_t>(ctx->committed_bytes) >= ctx->data_commit_limit) {
    return GC_ERR_SUCCESS;
  }
  // An earlier buffer with unsubmitted transfers goes before the one passed in. The device fills
  // transfers in the order of submission, so skipping ahead would put one frame's data into
  // another frame's buffer.
  auto* b = static_cast<ACQ_BUFFER_USB*>(ctx->resume_buffer);
  if (b == nullptr) b = buffer;
  while (b != nullptr && FullySubmitted(b)) b = NextQueued(ctx, b);
  if (b == nullptr) {
    ctx->resume_buffer = nullptr;
    return GC_ERR_SUCCESS;
  }
  const int64_t data_limit = ctx->data_commit_limit;
  const int64_t count_limit = ctx->buffer_commit_limit;
  // Frames are submitted whole if the data limit holds at least three of them. With a limit of
  // 8000000 bytes, a frame of 2000000 gives 4 and goes whole; a frame of 3000000 gives 2 and is
  // submitted piece by piece. The choice is made from the first buffer and holds for the whole
  // walk.
  const bool whole_frame =
      b->total_transfer_bytes != 0 && data_limit / b->total_transfer_bytes > 2;
  const uint8_t endpoint = ctx->usb_streaming_endpoint;
  while (b != nullptr) {
    // Checked before the first transfer of the buffer, so in this mode a limit never splits a
    // frame. With 7 transfers per buffer and a count limit of 16, the third buffer stays back
    // because 14 + 7 exceeds 16.
    if (whole_frame &&
        (static_cast<int64_t>(ctx->committed_bytes) + b->total_transfer_bytes > data_limit ||
         static_cast<int64_t>(ctx->committed_count) + b->sub_transfer_count > count_limit)) {
      ctx->resume_buffer = b;
      return GC_ERR_SUCCESS;
    }
    bool data_stop = false;
    uint32_t i = b->commit_cursor;
    for (; i < b->sub_transfer_count; ++i) {
      USB_SubTransfer* sub = &b->sub_transfers[i];
      // In piecewise mode the byte limit may stop in the middle of a buffer. The count limit is
      // looked at only after the buffer.
      if (!whole_frame && static_cast<int64_t>(ctx->committed_bytes) + sub->size > data_limit) {
        data_stop = true;
        break;
      }
      const GC_ERROR r = USB_SubmitTransfer(ctx, endpoint, sub->data, sub->size, sub);
      if (r != GC_ERR_SUCCESS) {
        KV_LOG(KV_DL_FATAL, "Details: USB_QueueBuffer returs error %d\n", static_cast<int>(r));
        // The cursor stays on the refused transfer, so the next call tries that one again. The
        // transfers before it remain submitted and counted.
        b->commit_cursor = i;
        ctx->resume_buffer = b;
        return GC_ERR_ACCESS_DENIED;
      }
      // Records that this transfer is part of the two totals, so that USB_RestartStreaming
      // subtracts exactly what was added.
      sub->committed = 1;
      ctx->committed_count += 1;
      ctx->committed_bytes += sub->size;
    }
    b->commit_cursor = i;
    ACQ_BUFFER_USB* next = NextQueued(ctx, b);
    // The buffer itself is the place to resume if it was cut short; otherwise it is the next one,
    // provided that has transfers left. Null means that nothing is left over from this step.
    if (!FullySubmitted(b)) {
      ctx->resume_buffer = b;
    } else {
      ctx->resume_buffer = (next != nullptr && !FullySubmitted(next)) ? next : nullptr;
    }
    // The count may overshoot here: with 7 transfers per buffer and a limit of 16, the totals run
    // 7, 14, 21, and the walk ends after the third buffer.
    if (!whole_frame &&
        (data_stop || static_cast<int64_t>(ctx->committed_count) > count_limit)) {
      return GC_ERR_SUCCESS;
    }
    b = next;
  }
  return GC_ERR_SUCCESS;
}

// Polls the head buffer without taking it off the input queue; USB_WaitForEvent does the same poll
// and then delivers the buffer.
bool Data_Input_Poll_Task(DAL_Context* ctx, uint32_t timeout_ms) {
  StreamLock lock(ctx);
  return PollLocked(ctx, lock, timeout_ms);
}

// Cancels what the queued buffers have in flight and leaves the buffers queued. Cursors and
// committed totals are not touched, so a restart or a new queueing has to put them right.
void USB_CancelAllTransfers(DAL_Context* ctx) {
  if (ctx == nullptr || ctx->device_ctx == nullptr) return;
  StreamLock lock(ctx);
  // One deadline for the whole queue, so the lock is not held for a full limit per buffer. Buffers
  // reached after it has passed still get their cancels but no wait.
  const CancelDeadline deadline = CancelDeadlineFromNow();
  for (DAL_BufferNode* n = ctx->device_ctx->input_queue.head; n != nullptr; n = n->next) {
    auto* b = reinterpret_cast<ACQ_BUFFER_USB*>(n->buffer);
    if (!CancelAndWait(b->sub_transfers, b->sub_transfer_count, deadline)) {
      KV_LOG(KV_DL_ERROR, "USB_CancelAllTransfers: a transfer of buffer %d is still pending\n",
             static_cast<int>(b->buffer_id));
    }
    for (uint32_t i = 0; i < b->sub_transfer_count; ++i) {
      // Resetting an idle transfer's own event cannot fail.
      if (Idle(b->sub_transfers[i])) (void)ResetEvent(b->sub_transfers[i].event);
    }
  }
}

GC_ERROR USB_RestartStreaming(DAL_Context* ctx) {
  if (ctx == nullptr || ctx->device_ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Held from the cancel to the last submission: a buffer queued by another
  // thread in between would have its fresh transfers taken for cancelled
  // ones and submitted a second time.
  StreamLock lock(ctx);
  // The endpoint abort and reset are best effort: a stuck endpoint shows at the next transfer.
  (void)AbortEndpoint(ctx, ctx->usb_streaming_endpoint);
  (void)Resetendpoint(ctx, ctx->usb_streaming_endpoint);
  Sleep(kRestartSettleMs);
  // Every queued buffer starts over before the first is queued again: a
  // buffer still waiting its turn must not be resumed from its old cursor
  // ahead of the buffers queued before it.
  for (DAL_BufferNode* n = ctx->device_ctx->input_queue.head; n != nullptr; n = n->next) {
    auto* b = reinterpret_cast<ACQ_BUFFER_USB*>(n->buffer);
    for (uint32_t i = 0; i < b->sub_transfer_count; ++i) {
      USB_SubTransfer* sub = &b->sub_transfers[i];
      // Only transfers still counted are taken off, otherwise the totals would fall below what is
      // really committed.
      if (!sub->committed) continue;
      ctx->committed_bytes -= sub->size;
      ctx->committed_count -= 1;
      sub->committed = 0;
    }
    b->commit_cursor = 0;
    b->completion_cursor = 0;
  }
  // The old place to resume no longer means anything once all cursors are back at 0, and would
  // make the first commit below start at the wrong buffer.
  ctx->resume_buffer = nullptr;
  // The transfers start over at the camera's next frame.
  ctx->stream_out_of_step = 0;
  // Every buffer is queued again even after one is refused; the first
  // refusal is answered.
  GC_ERROR result = GC_ERR_SUCCESS;
  // Read before the loop, as USB_QueueBuffer appends to the same queue and a loop until empty
  // would not end. One full round keeps the order: A B C becomes B C A, then C A B, then A B C.
  const int32_t count = ctx->device_ctx->input_queue.count;
  for (int32_t k = 0; k < count; ++k) {
    ACQ_BUFFER_USB* b = Head(ctx);
    if (b == nullptr) break;
    DAL_COMMON_Device_InputQueueTakeFirst(ctx->device_ctx);
    // Kept in step with the removal from the queue, before USB_QueueBuffer appends the buffer
    // again.
    b->common.queued = 0;
    const GC_ERROR queued = USB_QueueBuffer(ctx, b);
    if (result == GC_ERR_SUCCESS) result = queued;
  }
  return result;
}

// ---- buffers ----

GC_ERROR USB_AnnounceBuffer(DAL_Context* ctx, void* pBuffer, size_t iSize, void* pPrivate,
                            BUFFER_HANDLE* phBuffer) {
  KV_LOG(KV_DL_TRACE, "USB_AnnounceBuffer started\n");
  if (ctx == nullptr || ctx->device_ctx == nullptr || pBuffer == nullptr || phBuffer == nullptr) {
    return GC_ERR_INVALID_PARAMETER;
  }
  // Held to the end, so that the layout, the buffer built from it and the commit ranges computed
  // last belong together.
  StreamLock lock(ctx);
  const GC_ERROR calculated = USB_CalculatePayloadParams(ctx);
  if (calculated != GC_ERR_SUCCESS) return calculated;
  const USB_PayloadLayout l = USB_LayoutOf(ctx);
  // This is the payload rounded up to 1024, not the raw size: a payload of 1000000 needs a buffer
  // of 1000448 bytes, because the transfers write into the caller's memory up to that length.
  const uint64_t needed = static_cast<uint64_t>(l.payload_ftransfer1_size) +
                          l.payload_ftransfer2_size +
                          static_cast<uint64_t>(l.payload_transfer_size) * l.payload_transfer_count;
  if (iSize < needed) {
    KV_LOG(KV_DL_FATAL, "USB_AnnounceBuffer: Error: Buffer size is too small\n");
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  auto* b = static_cast<ACQ_BUFFER_USB*>(std::calloc(1, sizeof(ACQ_BUFFER_USB)));
  if (b == nullptr) {
    KV_LOG(KV_DL_FATAL, "U3V_AnnounceBuffer: Error: Couldn't allocate buffer\n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  // The buffer keeps its own copy of the layout, since the next announce may change the one in the
  // context.
  b->payload_transfer_size = l.payload_transfer_size;
  b->payload_transfer_count = l.payload_transfer_count;
  b->payload_ftransfer1_size = l.payload_ftransfer1_size;
  b->payload_ftransfer2_size = l.payload_ftransfer2_size;
  const uint32_t count = USB_SubTransfersPerFrame(l);
  // The trailing parentheses zero the table. FreeSubTransfers depends on that when it meets
  // entries without a transfer or an event.
  b->sub_transfers = new (std::nothrow) USB_SubTransfer[count]();
  if (l.maximum_leader_size != 0) {
    b->leader = static_cast<uint8_t*>(std::calloc(1, l.maximum_leader_size));
  }
  if (l.maximum_trailer_size != 0) {
    b->trailer = static_cast<uint8_t*>(std::calloc(1, l.maximum_trailer_size));
  }
  if (b->sub_transfers == nullptr || (l.maximum_leader_size != 0 && b->leader == nullptr) ||
      (l.maximum_trailer_size != 0 && b->trailer == nullptr)) {
    KV_LOG(KV_DL_FATAL, "USB_AnnounceBuffer: Error: Couldn't allocate memory\n");
    delete[] b->sub_transfers;
    std::free(b->leader);
    std::free(b->trailer);
    std::free(b);
    return GC_ERR_OUT_OF_MEMORY;
  }
  auto* memory = static_cast<uint8_t*>(pBuffer);
  uint32_t at = 0;
  uint32_t total = 0;
  // Appends one entry to the table. The order of the calls is the order of submission and so must
  // be the order in which the camera sends: leader, payload, final transfers, trailer.
  auto add = [&](uint8_t* data, uint32_t size, uint32_t kind) {
    USB_SubTransfer& s = b->sub_transfers[at++];
    s.data = data;
    s.size = size;
    s.kind = kind;
    // A manual-reset event, initially unsignalled. It stays signalled after a completion until
    // ResetEvent, so a completion that comes before the wait is not lost. A failed creation is
    // noticed further down.
    s.event = CreateEvent(nullptr, 1, 0, nullptr);
    total += size;
  };
  if (l.maximum_leader_size != 0) add(b->leader, l.maximum_leader_size, USB_ST_LEADER);
  for (uint32_t j = 0; j < l.payload_transfer_count; ++j) {
    add(memory + static_cast<size_t>(j) * l.payload_transfer_size, l.payload_transfer_size,
        USB_ST_PAYLOAD);
  }
  // Offset of the first byte behind the equal transfers, where the final ones continue. With 3
  // transfers of 262144 bytes it is 786432.
  const size_t finals = static_cast<size_t>(l.payload_transfer_count) * l.payload_transfer_size;
  if (l.payload_ftransfer1_size != 0) {
    add(memory + finals, l.payload_ftransfer1_size, USB_ST_FINAL1);
  }
  if (l.payload_ftransfer2_size != 0) {
    add(memory + finals + l.payload_ftransfer1_size, l.payload_ftransfer2_size, USB_ST_FINAL2);
  }
  if (l.maximum_trailer_size != 0) add(b->trailer, l.maximum_trailer_size, USB_ST_TRAILER);
  b->sub_transfer_count = count;
  b->total_transfer_bytes = total;

  const UsbBackend* usb = GetUsbBackend();
  bool events_ok = true;
  for (uint32_t i = 0; i < count; ++i) {
    // Stays false once an event is missing, so one branch handles both kinds of failure and frees
    // the whole table, including entries not yet reached.
    events_ok = events_ok && b->sub_transfers[i].event != nullptr;
    b->sub_transfers[i].transfer = usb->alloc_transfer(0);
    if (b->sub_transfers[i].transfer == nullptr || !events_ok) {
      KV_LOG(KV_DL_FATAL, "USB_AnnounceBuffer can't allocate libusb_transfer\n");
      FreeSubTransfers(b->sub_transfers, count, b->leader, b->trailer);
      std::free(b);
      return GC_ERR_OUT_OF_MEMORY;
    }
  }
  // Assumes memory owned by the caller, which a revoke leaves alone. USB_AllocAndAnnounceBuffer
  // changes this mark afterwards.
  b->user_memory = 1;
  b->common.memory = pBuffer;
  b->common.user_pointer = pPrivate;
  b->size = static_cast<uint32_t>(std::min<size_t>(iSize, UINT32_MAX));
  const GC_ERROR added = DAL_COMMON_Device_AddAnnounced(ctx->device_ctx, &b->common);
  if (added != GC_ERR_SUCCESS) {
    // The list did not take the buffer, so everything built here is released; the caller's payload
    // memory is not.
    FreeSubTransfers(b->sub_transfers, count, b->leader, b->trailer);
    std::free(b);
    return added;
  }
  // The index is read only after the buffer was added to the announced list.
  b->buffer_id = b->common.index;
  *phBuffer = b;
  // Runs after the buffer is in the list, so that the announced count it records includes this
  // one.
  return USB_UpdateTransportCommitRanges(ctx);
}

// Allocates the payload memory and announces it like memory of the caller, then marks it as owned
// here so that USB_RevokeBuffer frees it. A size of 0 yields no memory and ends as out of memory.
GC_ERROR USB_AllocAndAnnounceBuffer(DAL_Context* ctx, size_t iSize, void* pPrivate,
                                    BUFFER_HANDLE* phBuffer) {
  KV_LOG(KV_DL_TRACE, "USB_AllocAndAnnounceBuffer started\n");
  if (ctx == nullptr || phBuffer == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint8_t zero_copy = 0;
  void* memory = USB_MemAlloc(ctx, iSize, &zero_copy);
  if (memory == nullptr) {
    KV_LOG(KV_DL_FATAL, "AllocAndAnnounceBuffer allocation error\n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  std::memset(memory, 0, iSize);
  BUFFER_HANDLE handle = nullptr;
  // Goes through the handler table, so a back end that replaces the announce gets its own version
  // called here too.
  const GC_ERROR r = ctx->handlers.AnnounceBuffer(ctx, memory, iSize, pPrivate, &handle);
  if (r != GC_ERR_SUCCESS || handle == nullptr) {
    USB_MemFree(ctx, memory, iSize, zero_copy);
    // The reason of the announce is not passed on: a buffer that is too small shows up here as an
    // invalid value.
    return GC_ERR_INVALID_VALUE;
  }
  auto* b = static_cast<ACQ_BUFFER_USB*>(handle);
  // Set only after the announce, which stores 1. zero_copy goes along because it decides how the
  // memory is given back.
  b->user_memory = 0;
  b->zero_copy = zero_copy;
  *phBuffer = handle;
  return GC_ERR_SUCCESS;
}

// Appends the buffer to the input queue, resets its progress and submits what the limits allow.
// Success does not mean that its transfers are submitted: at a limit they wait for a later commit.
GC_ERROR USB_QueueBuffer(DAL_Context* ctx, BUFFER_HANDLE hBuffer) {
  KV_LOG(KV_DL_TRACE, "USB_QueueBuffer started\n");
  if (ctx == nullptr || ctx->device_ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  auto* b = static_cast<ACQ_BUFFER_USB*>(hBuffer);
  StreamLock lock(ctx);
  DAL_COMMON_Device* dev = ctx->device_ctx;
  const GC_ERROR appended = usb_stream::AppendToInputQueue(dev, b);
  if (appended != GC_ERR_SUCCESS) return appended;
  // The buffer is alone in the queue, so no other queued buffer accounts for committed transfers.
  // The totals start from 0 instead of carrying over a remainder.
  if (dev->input_queue.count == 1) {
    ctx->committed_bytes = 0;
    ctx->committed_count = 0;
    ctx->resume_buffer = nullptr;
  }
  // A sub-transfer left from a flush or restart starts over unsignalled.
  for (uint32_t i = 0; i < b->sub_transfer_count; ++i) {
    USB_SubTransfer& s = b->sub_transfers[i];
    // A transfer that libusb still holds keeps its event and its mark, because its completion is
    // yet to come.
    if (s.pending.load() == 0) {
      (void)ResetEvent(s.event);  // resetting the transfer's own event cannot fail
      s.committed = 0;
    }
  }
  b->commit_cursor = 0;
  b->completion_cursor = 0;
  b->received_payload = 0;
  // May submit transfers of an earlier buffer first if one is waiting to be resumed. When a
  // submission is refused, the buffer stays in the input queue and resume_buffer points at the
  // place of the refusal.
  const GC_ERROR r = USB_CommitBuffers(ctx, b);
  if (r != GC_ERR_SUCCESS) USB_FATAL("Expected GC_ERR_SUCCESS", kLineQueue);
  return r;
}

// Cancels the buffer's transfers and releases its table, leader and trailer, and the payload
// memory if it was allocated here. The ACQ_BUFFER_USB record itself is not freed in this function.
GC_ERROR USB_RevokeBuffer(DAL_Context* ctx, DAL_COMMON_Buffer* buffer) {
  KV_LOG(KV_DL_TRACE, "USB_RevokeBuffer started\n");
  if (buffer == nullptr) return GC_ERR_INVALID_PARAMETER;
  auto* b = reinterpret_cast<ACQ_BUFFER_USB*>(buffer);
  for (uint32_t i = 0; i < b->sub_transfer_count; ++i) b->sub_transfers[i].committed = 0;
  const bool idle =
      CancelAndWait(b->sub_transfers, b->sub_transfer_count, CancelDeadlineFromNow());
  // Each revoke also clears up after earlier ones. It has to come before the guard below, as
  // SweepKept locks the same mutex.
  SweepKept();
  if (idle) {
    FreeSubTransfers(b->sub_transfers, b->sub_transfer_count, b->leader, b->trailer);
  } else {
    // libusb may still complete a transfer: keep its records (and the
    // memory it writes to) rather than free them under it.
    KV_LOG(KV_DL_ERROR, "USB_RevokeBuffer: a transfer is still pending; its records are kept\n");
    std::lock_guard<std::mutex> guard(g_kept_lock);
    g_kept.push_back({b->sub_transfers, b->sub_transfer_count, b->leader, b->trailer});
  }
  // The table and blocks now belong to nobody or to g_kept, so the buffer must not reach them any
  // more.
  b->sub_transfers = nullptr;
  b->leader = nullptr;
  b->trailer = nullptr;
  // Memory of the caller is never freed. Memory allocated here is left in place while a transfer
  // is outstanding, because that transfer may still write to it.
  if (b->user_memory == 0 && idle) USB_MemFree(ctx, b->common.memory, b->size, b->zero_copy);
  return GC_ERR_SUCCESS;
}

// Answers how many sub-transfers are still kept after a sweep. A kept table counts in full,
// including those of its transfers that are already idle.
size_t USB_KeptTransferCount() {
  SweepKept();
  std::lock_guard<std::mutex> guard(g_kept_lock);
  size_t count = 0;
  for (const KeptBuffer& k : g_kept) count += k.count;
  return count;
}

GC_ERROR USB_FlushQueue_AcqQueueAllDiscard(DAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "USB_FlushQueue_AcqQueueAllDiscard started\n");
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The endpoint abort and reset are best effort: a stuck endpoint shows at the next transfer.
  (void)AbortEndpoint(ctx, ctx->usb_streaming_endpoint);
  (void)Resetendpoint(ctx, ctx->usb_streaming_endpoint);
  {
    // The scope ends the lock before the pause. The buffers' own cursors and marks are not reset
    // here; USB_QueueBuffer does that when a buffer comes back.
    StreamLock lock(ctx);
    ctx->committed_bytes = 0;
    ctx->committed_count = 0;
    ctx->resume_buffer = nullptr;
    ctx->stream_out_of_step = 0;
  }
  Sleep(kFlushSettleMs);
  return GC_ERR_SUCCESS;
}

// ---- stream ----

GC_ERROR USB_DataStreamStartAcquisition(DAL_Context* ctx, uint32_t, uint64_t) {
  KV_LOG(KV_DL_DETAIL, "U3V_DataStreamStartAcquisition\n");
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Only opens the gate for USB_WaitForEvent. Transfers are submitted as buffers are queued, not
  // here.
  StoreFlag(ctx->is_grabbing, 1);
  return GC_ERR_SUCCESS;
}

GC_ERROR USB_DataStreamStopAcquisition(DAL_Context* ctx, uint32_t) {
  KV_LOG(KV_DL_DETAIL, "U3V_DataStreamStopAcquisition\n");
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Makes later calls of USB_WaitForEvent answer at once that nothing is initialised. Transfers in
  // flight are not cancelled by this.
  StoreFlag(ctx->is_grabbing, 0);
  return GC_ERR_SUCCESS;
}

// Assembles a frame in the calling thread: polls the head buffer until it is complete or the time
// is up, takes it off the input queue and posts it as an event.
GC_ERROR USB_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "USB_WaitForEvent started\n");
  if (ctx == nullptr || ctx->device_ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (LoadFlag(ctx->is_grabbing) == 0) return GC_ERR_NOT_INITIALIZED;
  StreamLock lock(ctx);
  if (!PollLocked(ctx, lock, timeout_ms)) return GC_ERR_TIMEOUT;
  // Fetched after the poll, because the lock was released during the waits and another thread may
  // have emptied the queue.
  ACQ_BUFFER_USB* b = Head(ctx);
  if (b == nullptr) {
    KV_LOG(KV_DL_ERROR, "USB_WaitForEvent: Error: input queue is empty\n");
    return GC_ERR_INVALID_BUFFER;
  }
  // Off the input queue before it is posted, so that whoever takes it from
  // the output queue may queue it again at once.
  // the head of the input queue, under the lock held here: the remove finds it
  (void)DAL_COMMON_Device_InputQueueRemove(ctx->device_ctx, &b->common);
  b->common.queued = 0;
  // A buffer that has left the queue must not be the place to resume, or a later commit would
  // submit transfers for it.
  if (ctx->resume_buffer == b) ctx->resume_buffer = nullptr;
  ctx->frames_delivered += 1;
  // Compared with the real payload size, not the rounded one. With a payload of 1000000, a frame
  // of 999424 bytes is posted as event 2 with a last argument of 1, and a frame without data with
  // 0. Incomplete frames count as delivered too.
  if (b->received_payload < ctx->payload_size) {
    ctx->frames_incomplete += 1;
    return DAL_COMMON_Device_NewBufferEventComes(ctx, 2, &b->common,
                                                 static_cast<int32_t>(b->received_payload != 0));
  }
  return DAL_COMMON_Device_NewBufferEventComes(ctx, 1, &b->common, 1);
}

// The stream handle is the context itself, so there is one stream per device. An open while the
// stream is already open changes nothing and still answers success.
GC_ERROR USB_DevOpenDataStream(DAL_Context* ctx, const char* sDataStreamID,
                               DS_HANDLE* phDataStream) {
  KV_LOG(KV_DL_TRACE, "USB_DevOpenDataStream started\n");
  if (ctx == nullptr) {
    USB_FATAL("ctx is zero", kLineOpenCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (sDataStreamID == nullptr) {
    USB_FATAL("sDataStreamID is zero", kLineOpenId);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (phDataStream == nullptr) {
    USB_FATAL("phDataStream is zero", kLineOpenHandle);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (LoadFlag(ctx->stream_open) == 0) {
    *phDataStream = ctx;
    StoreFlag(ctx->stream_open, 1);
    KV_LOG(KV_DL_TRACE, "USB_DevOpenDataStream finished\n");
  } else {
    KV_LOG(KV_DL_TRACE, "USB_DevOpenDataStream stream is already open - ignored\n");
  }
  return GC_ERR_SUCCESS;
}

// Clears the open flags and nothing else: buffers stay announced, and a second close is a success
// without effect.
GC_ERROR USB_DataStreamClose(DAL_Context* ctx) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (LoadFlag(ctx->stream_open) != 0) {
    StoreFlag(ctx->stream_open, 0);
    StoreFlag(ctx->stream_open_2, 0);
    KV_LOG(KV_DL_TRACE, "USB_DataStreamClose finished\n");
  } else {
    KV_LOG(KV_DL_TRACE, "USB_DataStreamClose stream is not open - ignored\n");
  }
  return GC_ERR_SUCCESS;
}

// Checks the target without storing it. The values 0, 2 and 3 are accepted, everything else is
// refused.
GC_ERROR USB_SetTransportDataTarget(DAL_Context*, int32_t target) {
  if (target == 0 || target == 2 || target == 3) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_ERROR, "USB_SetTransportDataTarget Error: GPU-RAM is not supported\n");
  return GC_ERR_INVALID_PARAMETER;
}

GC_ERROR USB_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                               void* pBuffer, size_t* piSize) {
  if (ctx == nullptr || piType == nullptr || piSize == nullptr || ctx->device_ctx == nullptr) {
    return GC_ERR_INVALID_PARAMETER;
  }
  // Collects the value together with its type; CopyValue at the end writes the answer for all
  // commands that get that far.
  BufferCopy v;
  auto read = [ctx](uint32_t address, uint32_t* value) {
    const GC_ERROR r = ctx->handlers.ReadData(ctx, DAL_UNIT_CPU, address, value, 4);
    if (r != GC_ERR_SUCCESS) USB_FATAL("Expected GC_ERR_SUCCESS", kLineStreamInfoRead);
    return r;
  };
  switch (iInfoCmd) {
    case 1: {
      // The counters are changed by USB_WaitForEvent under this lock, so they are read under it as
      // well.
      StreamLock lock(ctx);
      v.SetInteger(ctx->frames_delivered, INFO_DATATYPE_UINT64);
      break;
    }
    case 2: {
      StreamLock lock(ctx);
      v.SetInteger(ctx->frames_underrun, INFO_DATATYPE_UINT64);
      break;
    }
    case 3: {
      StreamLock lock(ctx);
      v.SetInteger(ctx->device_ctx->announced.count, INFO_DATATYPE_SIZET);
      break;
    }
    case 5: {
      StreamLock lock(ctx);
      v.SetInteger(ctx->device_ctx->output_queue.count, INFO_DATATYPE_SIZET);
      break;
    }
    case 8: v.SetBool8(LoadFlag(ctx->is_grabbing)); break;
    case 9: v.SetBool8(0); break;
    case 13: v.SetInteger(USB_BLOCK_AREA, INFO_DATATYPE_SIZET); break;
    case 1001: v.SetInteger(USB_MAX_BUFFERS, INFO_DATATYPE_UINT32); break;
    case 1002: {
      StreamLock lock(ctx);
      v.SetInteger(ctx->frames_incomplete, INFO_DATATYPE_UINT32);
      break;
    }
    case 1003: {
      StreamLock lock(ctx);
      v.SetInteger(ctx->announced_snapshot, INFO_DATATYPE_UINT32);
      break;
    }
    case 1004: v.SetInteger(1, INFO_DATATYPE_UINT32); break;
    case 1005:
    case 1008: {
      // Starts at 0 because a ReadData handler may answer success without writing the value, as
      // the one in this device table does.
      uint32_t value = 0;
      const GC_ERROR r = read(iInfoCmd == 1005 ? 87 : 104, &value);
      if (r != GC_ERR_SUCCESS) return r;
      v.SetInteger(value, INFO_DATATYPE_UINT32);
      break;
    }
    default:
      KV_LOG(KV_DL_WARNING, "USB_DataStreamGetInfo Warning: not implemented infoCmd:%d\n",
             static_cast<int>(iInfoCmd));
      // Returned before CopyValue, so the caller's type, size and buffer stay as they were.
      return GC_ERR_NOT_IMPLEMENTED;
  }
  return v.CopyValue(piType, pBuffer, piSize);
}

GC_ERROR USB_GetBufferInfo(DAL_Context* ctx, BUFFER_HANDLE hBuffer, uint32_t iInfoCmd,
                           int32_t* piType, void* pBuffer, size_t* piSize) {
  if (ctx == nullptr) {
    USB_FATAL("ctx is NULL", kLineInfoCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (hBuffer == nullptr) {
    USB_FATAL("hBuffer is null", kLineInfoBuffer);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (piType == nullptr) {
    USB_FATAL("piType is null", kLineInfoType);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (piSize == nullptr) {
    USB_FATAL("piSize is null", kLineInfoSize);
    return GC_ERR_INVALID_PARAMETER;
  }
  auto* b = static_cast<ACQ_BUFFER_USB*>(hBuffer);
  // Takes the place of a leader or trailer the layout leaves out. Reads then give 0 instead of
  // following a null pointer, and the fallbacks below come into play.
  static const uint8_t kZeroBlock[USB_BLOCK_AREA] = {};
  const uint8_t* leader = b->leader != nullptr ? b->leader : kZeroBlock;
  const uint8_t* trailer = b->trailer != nullptr ? b->trailer : kZeroBlock;
  namespace k = usb_block;
  // A size or format of 0 means that no leader has supplied one, for example before the first
  // frame, when the block is still zeroed. The context's value is reported then.
  auto or_fallback = [](uint32_t value, uint32_t fallback) { return value != 0 ? value : fallback; };
  BufferCopy v;
  switch (iInfoCmd) {
    case 0: v.SetPointer(b->common.memory); break;
    case 1: case 27: v.SetInteger(b->size, INFO_DATATYPE_SIZET); break;
    case 3: case 28: v.SetInteger(static_cast<int64_t>(Read64(leader + k::kLeaderTimestamp)),
                                  INFO_DATATYPE_UINT64); break;
    case 4: v.SetBool8(b->common.new_data); break;
    case 5: {
      // The search walks the live queue and needs the lock. It is held for this case alone.
      StreamLock lock(ctx);
      v.SetBool8(DAL_BufferList_Contains(&ctx->device_ctx->input_queue, &b->common) ? 1 : 0);
      break;
    }
    case 7: v.SetBool8(b->common.incomplete); break;
    case 9: v.SetInteger(static_cast<int64_t>(Read64(trailer + k::kTrailerValidPayload)),
                         INFO_DATATYPE_SIZET); break;
    case 10: v.SetInteger(or_fallback(Read32(leader + k::kLeaderSizeX), ctx->fallback_width),
                          INFO_DATATYPE_SIZET); break;
    case 11: case 22:
      v.SetInteger(or_fallback(Read32(leader + k::kLeaderSizeY), ctx->fallback_height),
                   INFO_DATATYPE_SIZET);
      break;
    case 12: v.SetInteger(Read32(leader + k::kLeaderOffsetX), INFO_DATATYPE_SIZET); break;
    case 13: v.SetInteger(Read32(leader + k::kLeaderOffsetY), INFO_DATATYPE_SIZET); break;
    case 14: case 15: case 18: v.SetInteger(0, INFO_DATATYPE_SIZET); break;
    case 16: v.SetInteger(static_cast<int64_t>(Read64(trailer + k::kTrailerBlockId)),
                          INFO_DATATYPE_UINT64); break;
    case 17: v.SetBool8(1); break;
    case 19: v.SetInteger(1, INFO_DATATYPE_SIZET); break;
    case 20:
      v.SetInteger(or_fallback(Read32(leader + k::kLeaderPixelFormat), ctx->fallback_pixel_format),
                   INFO_DATATYPE_UINT64);
      break;
    case 21: v.SetInteger(1, INFO_DATATYPE_UINT64); break;
    case 26: v.SetInteger(1, INFO_DATATYPE_INT32); break;
    case 29: case 30: v.SetBool8(0); break;
    case 1001: v.SetInteger(Read32(leader + k::kLeader1001), INFO_DATATYPE_UINT32); break;
    case 1002: v.SetInteger(Read32(leader + k::kLeader1002), INFO_DATATYPE_UINT32); break;
    case 1006: v.SetInteger(Read32(leader + k::kLeader1006), INFO_DATATYPE_UINT32); break;
    case 1003: {
      // A 48-bit duration in two parts. The upper 16 bits are widened before the shift, which
      // would otherwise exceed 32 bits. A low part of 0 and a high part of 1 give 4294967296,
      // reported as 4294967 after the division.
      const uint64_t ns = Read32(leader + k::kLeaderDurationLow) |
                          (static_cast<uint64_t>(Read16(leader + k::kLeaderDurationHigh)) << 32);
      v.SetInteger(static_cast<int64_t>(ns / 1000), INFO_DATATYPE_UINT32);
      break;
    }
    case 1030: case 1031: case 1032: case 1033: case 1034:
      // Five consecutive 32-bit words: command 1032 reads 8 bytes behind the one for 1030.
      v.SetInteger(Read32(leader + k::kLeader1030 + 4 * (iInfoCmd - 1030)), INFO_DATATYPE_UINT32);
      break;
    case 1036:
      // The first half goes into the upper 16 bits: 0x0001 and 0x0002 give 0x00010002. The cast
      // keeps the shift unsigned.
      v.SetInteger((static_cast<uint32_t>(Read16(leader + k::kLeaderCustomA)) << 16) |
                       Read16(leader + k::kLeaderCustomB),
                   INFO_DATATYPE_UINT32);
      break;
    // This value and those down to 1055 come from the context, not from the buffer, so they are
    // the same for every buffer asked at that moment.
    case 1004: v.SetFloat(ctx->gain_ratio); break;
    case 1041: v.SetFloat(ctx->lg_black); break;
    case 1042: v.SetFloat(ctx->hg_black); break;
    case 1043: v.SetFloat(ctx->hg_range); break;
    case 1044: v.SetFloat(ctx->lg_range); break;
    case 1005: v.SetInteger(ctx->frame_value_1005, INFO_DATATYPE_UINT32); break;
    case 1050: v.SetInteger(ctx->frame_value_1050, INFO_DATATYPE_UINT32); break;
    case 1051: v.SetInteger(ctx->frame_value_1051, INFO_DATATYPE_UINT32); break;
    case 1052: v.SetInteger(ctx->frame_value_1052, INFO_DATATYPE_UINT32); break;
    case 1055: v.SetInteger(ctx->frame_value_1055, INFO_DATATYPE_UINT32); break;
    case 1045: return GC_ERR_NOT_IMPLEMENTED;
    // Hands out the block itself, or null if there is none, and never the zero block. The pointer
    // is good until the buffer is revoked.
    case 1060: v.SetPointer(b->leader); break;
    case 1061: v.SetPointer(b->trailer); break;
    default:
      return DEF_GetBufferInfo(ctx, hBuffer, iInfoCmd, piType, pBuffer, piSize);
  }
  return v.CopyValue(piType, pBuffer, piSize);
}

// ---- commit limits ----

namespace {

// The fields of one of the two commit limits: the buffer count and the
// data bytes a stream may hold committed.
struct CommitFields {
  // Pointers to members let the same three functions serve both limits; the table passed in
  // decides which fields are used.
  int32_t DAL_Context::*limit;
  uint8_t DAL_Context::*user;
  int32_t DAL_Context::*min;
  int32_t DAL_Context::*max;
};
constexpr CommitFields kBufferCommit = {&DAL_Context::buffer_commit_limit,
                                        &DAL_Context::buffer_commit_user,
                                        &DAL_Context::buffer_commit_min,
                                        &DAL_Context::buffer_commit_max};
constexpr CommitFields kDataCommit = {&DAL_Context::data_commit_limit,
                                      &DAL_Context::data_commit_user,
                                      &DAL_Context::data_commit_min,
                                      &DAL_Context::data_commit_max};

// Refreshes the ranges, then tests the value against them; both ends are allowed. Nothing is
// stored. Between the test and a later set the range may change unless the caller holds the stream
// lock.
[[nodiscard]] GC_ERROR CommitSettable(DAL_Context* ctx, int32_t value, const CommitFields& fields) {
  const GC_ERROR r = CommitLimitArgs(ctx, &value);
  if (r != GC_ERR_SUCCESS) return r;
  StreamLock lock(ctx);
  if (value > ctx->*fields.max || value < ctx->*fields.min) return GC_ERR_INVALID_VALUE;
  return GC_ERR_SUCCESS;
}

// A limit the user sets stays until the user sets it again.
[[nodiscard]] GC_ERROR SetCommit(DAL_Context* ctx, int32_t value, const CommitFields& fields) {
  // Tested before the lock, which needs a valid context. CommitLimitArgs is called here for its
  // message and error code.
  if (ctx == nullptr || ctx->device_ctx == nullptr) return CommitLimitArgs(ctx, &value);
  // Held over test and store, so no announce can move the range in between. The calls below take
  // the same lock again.
  StreamLock lock(ctx);
  const GC_ERROR r = CommitSettable(ctx, value, fields);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->*fields.limit = value;
  // Must be set before the update, which would otherwise overwrite the new limit with the default.
  ctx->*fields.user = 1;
  return USB_UpdateTransportCommitRanges(ctx);
}

[[nodiscard]] GC_ERROR ReadCommitField(DAL_Context* ctx, int32_t* value, int32_t DAL_Context::*field) {
  // The refresh comes first, so the reported number fits the current layout, and a user limit may
  // come back clamped.
  const GC_ERROR r = CommitLimitArgs(ctx, value);
  if (r == GC_ERR_SUCCESS) {
    StreamLock lock(ctx);
    *value = ctx->*field;
  }
  return r;
}

}  // namespace

// A trial run of the setter: it answers whether the value would be accepted and leaves the limit
// as it is.
GC_ERROR USB_SetAcquisitionTransportBufferCommit_Settable(DAL_Context* ctx, int32_t value) {
  return CommitSettable(ctx, value, kBufferCommit);
}

GC_ERROR USB_SetAcquisitionTransportBufferCommit(DAL_Context* ctx, int32_t value) {
  return SetCommit(ctx, value, kBufferCommit);
}

GC_ERROR USB_GetAcquisitionTransportBufferCommit(DAL_Context* ctx, int32_t* value) {
  return ReadCommitField(ctx, value, kBufferCommit.limit);
}

// One frame's worth of sub-transfers, for example 7 for a leader, 4 payload transfers, one final
// transfer and a trailer.
GC_ERROR USB_GetAcquisitionTransportBufferCommit_Min(DAL_Context* ctx, int32_t* value) {
  return ReadCommitField(ctx, value, kBufferCommit.min);
}

GC_ERROR USB_GetAcquisitionTransportBufferCommit_Max(DAL_Context* ctx, int32_t* value) {
  return ReadCommitField(ctx, value, kBufferCommit.max);
}

// From here on the same calls for the data limit, which is counted in bytes instead of
// sub-transfers.
GC_ERROR USB_SetAcquisitionTransportDataCommit_Settable(DAL_Context* ctx, int32_t value) {
  return CommitSettable(ctx, value, kDataCommit);
}

GC_ERROR USB_SetAcquisitionTransportDataCommit(DAL_Context* ctx, int32_t value) {
  return SetCommit(ctx, value, kDataCommit);
}

GC_ERROR USB_GetAcquisitionTransportDataCommit(DAL_Context* ctx, int32_t* value) {
  return ReadCommitField(ctx, value, kDataCommit.limit);
}

GC_ERROR USB_GetAcquisitionTransportDataCommit_Min(DAL_Context* ctx, int32_t* value) {
  return ReadCommitField(ctx, value, kDataCommit.min);
}

GC_ERROR USB_GetAcquisitionTransportDataCommit_Max(DAL_Context* ctx, int32_t* value) {
  return ReadCommitField(ctx, value, kDataCommit.max);
}

// ---- the fill ----

void DAL_USB_Fill_Handlers(DAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The general fills run first and the USB entries are written over them. In the opposite order
  // they could replace entries set below.
  DAL_Default_Fill_Handlers(ctx);
  DAL_Simulator_Fill_Handlers(ctx);
  DAL_COMMON_Fill_Handlers(ctx);
  DAL_Handlers& h = ctx->handlers;
  h.DevOpenDataStream = USB_DevOpenDataStream;
  h.SendCommand = USB_SendRequest;
  h.WriteData = Placeholder_WriteData;
  // USB_DataStreamGetInfo reads through this entry for commands 1005 and 1008, so replacing it
  // changes their answers.
  h.ReadData = Placeholder_ReadData;
  h.SetReg = Placeholder_SetReg;
  h.GetReg = Placeholder_GetReg;
  h.GetCameraSN = USB_GetCameraSN;
  h.GetCameraSNE = USB_GetCameraSNE;
  h.GetCameraUserId = USB_GetCameraUserId;
  // USB_AllocAndAnnounceBuffer calls this entry as well, so a replacement takes effect for both
  // ways to announce a buffer.
  h.AnnounceBuffer = USB_AnnounceBuffer;
  h.AllocAndAnnounceBuffer = USB_AllocAndAnnounceBuffer;
  h.QueueBuffer = USB_QueueBuffer;
  h.GetBufferInfo = USB_GetBufferInfo;
  h.DataStreamGetInfo = USB_DataStreamGetInfo;
  h.DataStreamClose = USB_DataStreamClose;
  h.DataStreamStartAcquisition = USB_DataStreamStartAcquisition;
  h.DataStreamStopAcquisition = USB_DataStreamStopAcquisition;
  h.WaitForEvent = USB_WaitForEvent;
  h.GetDeviceConnectionStatus = USB_GetDeviceConnectionStatus;
  h.GetDriverVersion = USB_GetDriverVersion;
  h.SetTransportDataTarget = USB_SetTransportDataTarget;
  h.SetAcquisitionTransportBufferCommit = USB_SetAcquisitionTransportBufferCommit;
  h.SetAcquisitionTransportBufferCommit_Settable = USB_SetAcquisitionTransportBufferCommit_Settable;
  h.GetAcquisitionTransportBufferCommit = USB_GetAcquisitionTransportBufferCommit;
  h.GetAcquisitionTransportBufferCommit_Min = USB_GetAcquisitionTransportBufferCommit_Min;
  h.GetAcquisitionTransportBufferCommit_Max = USB_GetAcquisitionTransportBufferCommit_Max;
  h.SetAcquisitionTransportDataCommit = USB_SetAcquisitionTransportDataCommit;
  h.SetAcquisitionTransportDataCommit_Settable = USB_SetAcquisitionTransportDataCommit_Settable;
  h.GetAcquisitionTransportDataCommit = USB_GetAcquisitionTransportDataCommit;
  h.GetAcquisitionTransportDataCommit_Min = USB_GetAcquisitionTransportDataCommit_Min;
  h.GetAcquisitionTransportDataCommit_Max = USB_GetAcquisitionTransportDataCommit_Max;
  h.Low_RevokeBuffer = USB_RevokeBuffer;
  h.Low_FlushQueue_AcqQueueAllDiscard = USB_FlushQueue_AcqQueueAllDiscard;
}
