// CX3 bridge back end: the transport ring and its commit, the frame-start
// tests per sensor type, the six-state frame assembly in the caller's wait,
// the copy into the caller's buffer with the metadata block in the image,
// start, stop, flush, revoke and the buffer metadata.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "Layers/DAL/DAL_USB_Internal.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "USB30/UsbBackend.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

using QueueLock = usb_stream::DeviceQueueLock;
using usb_stream::Head;
using usb_stream::LoadFlag;
using usb_stream::StoreFlag;
using usb_stream::Read16;
using usb_stream::Read32;
using usb_stream::Read64;

// The stream counters the image thread counts while the application thread
// resets them at a start (here and in the sensor layer's acquisition start).
inline void AddCount(uint32_t& counter, uint32_t n) {
  // The counter is a plain field, so every access that may race goes through an atomic_ref. A
  // plain increment could write back a value read before the other thread's reset and so undo it.
  std::atomic_ref<uint32_t>(counter).fetch_add(n);
}
[[nodiscard]] inline uint32_t LoadCount(uint32_t& counter) { return std::atomic_ref<uint32_t>(counter).load(); }

// Printed in the message's line field, so the text reads Line:0 and the function name is what
// locates the failure.
constexpr int kLineFatal = 0;
// Length of one wait on an entry while a cancel runs its course. The limit below covers the whole
// ring, not each entry.
constexpr uint32_t kCancelStepMs = 100;
constexpr uint32_t kCancelLimitMs = 2000;
// The bridge's metadata timestamp counts 201.6 ticks per microsecond.
constexpr double kMetadataTicksPerUs = 201.6;
// Ticks that one row adds to a metadata timestamp, on top of the block's low word.
constexpr uint32_t kMetadataRowWords = 34;
// Bytes of the metadata block that the parser reads.
constexpr uint32_t kMetadataParsedBytes = 40;

// Logs and nothing more; the caller still has to return the error itself.
void ExpectFailed(const char* function) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/DAL/DAL_USB_ZA_CX3 "
         "%s/Line:%d\n",
         function, kLineFatal);
}

// The stores use memcpy because the metadata offsets need not be aligned to the size of the value:
// the 64-bit timestamp, for example, sits at offset 20.
void Put16(uint8_t* at, uint16_t v) { std::memcpy(at, &v, 2); }
void Put32(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
void Put64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }

// Both words must be zero. An entry whose pending word is cleared while in_completion is still set
// counts as busy, and it is then neither submitted again nor freed.
[[nodiscard]] bool Idle(const USB_SubTransfer& e) {
  return e.pending.load() == 0 && e.in_completion.load() == 0;
}

// The entry's data bytes received, bounded by its size.
[[nodiscard]] uint32_t Received(const USB_CX3_Device* d, uint32_t entry) {
  // The count is the one ReceiveStreamingData stored when the entry was consumed, so tests and
  // copies can ask for it again after the ring has moved on. The bound keeps readers inside the
  // entry's slice of the pool.
  const USB_SubTransfer& e = d->ring[entry];
  return e.received < e.size ? e.received : e.size;
}

// The 32-bit word at byte `at` of the entry, when the entry holds it.
[[nodiscard]] bool EntryWord(const USB_CX3_Device* d, uint32_t entry, uint32_t at, uint32_t* word) {
  // The sum is taken in 64 bits so that a large offset cannot wrap round and pass. A word at byte
  // 136, for example, needs at least 140 received bytes.
  if (static_cast<uint64_t>(at) + 4 > Received(d, entry)) return false;
  *word = Read32(d->ring[entry].data + at);
  return true;
}

// Writes the host time since the device was opened, in nanoseconds: 1,500,000 us after the open
// gives 1,500,000,000. HandleMetadataInImage runs later, at the copy, and replaces this value when
// its block carries a timestamp.
void StampTimestamp(DAL_Context* ctx, ACQ_BUFFER_USB* target) {
  if (ctx->cx3_open_time_us == nullptr || target == nullptr || target->leader == nullptr) return;
  const uint64_t open = std::atomic_ref<uint64_t>(*ctx->cx3_open_time_us).load();
  const uint64_t now = USB_CX3_MonotonicMicroseconds();
  // A clock that reads earlier than the open time gives 0 instead of a huge unsigned difference.
  const uint64_t us = now >= open ? now - open : 0;
  Put64(target->leader + cx3_meta::kTimestamp, us * 1000u);
}

// Cancels the ring's submitted entries and waits, in steps, until their
// completions have run or the limit has passed; answers whether all are idle.
[[nodiscard]] bool CancelRing(USB_CX3_Device* d) {
  // Callers hold the queue lock throughout. The waits below can still end, because the completion
  // callback works on the entry's pending word and event without that lock.
  const UsbBackend* usb = GetUsbBackend();
  for (uint32_t i = 0; i < d->ring_size; ++i) {
    // A libusb cancel is just a request: the transfer stays in flight until its completion has run
    // on the event thread. That is why a second pass waits for each entry.
    if (d->ring[i].pending.load() != 0) usb->cancel_transfer(d->ring[i].transfer);
  }
  // One deadline serves all entries. Once the 2000 ms are used up, the remaining entries are
  // looked at but no longer waited for.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kCancelLimitMs);
  bool idle = true;
  for (uint32_t i = 0; i < d->ring_size; ++i) {
    USB_SubTransfer& e = d->ring[i];
    while (!Idle(e) && std::chrono::steady_clock::now() < deadline) {
      if (e.pending.load() != 0) {
        // A bounded wait: the loop looks at the entry itself.
        (void)WaitForSingleObject(e.event, kCancelStepMs);
      } else {
        // The transfer has ended and its callback is about to return, so there is no event left to
        // wait for and giving up the time slice is enough.
        std::this_thread::yield();
      }
    }
    idle = Idle(e) && idle;
  }
  // False means that libusb may still write into the pool, so the caller must not free the ring.
  return idle;
}

// Also takes a ring that was built only in part: entries start zeroed, so the ones not reached
// have a null transfer and a null event. No transfer may be in flight, since libusb does not allow
// an active transfer to be freed.
void FreeRing(USB_CX3_Device* d) {
  const UsbBackend* usb = GetUsbBackend();
  for (uint32_t i = 0; i < d->ring_size; ++i) {
    if (d->ring[i].transfer != nullptr) usb->free_transfer(d->ring[i].transfer);
    // Closing an event this ring owns cannot fail.
    if (d->ring[i].event != nullptr) (void)CloseHandle(d->ring[i].event);
  }
  delete[] d->ring;
  std::free(d->ring_pool);
  // A null ring is the sign by which the commit, the frame assembly and a waiter that had released
  // the lock learn that the ring is gone.
  d->ring = nullptr;
  d->ring_pool = nullptr;
  d->ring_size = 0;
  d->ring_entry_size = 0;
  d->commit_index = 0;
  d->consume_index = 0;
}

// Takes an entry's commit off the counters.
void Uncommit(DAL_Context* ctx, USB_SubTransfer& e) {
  // The committed mark makes a second call harmless. The totals are unsigned, so they stop at zero
  // instead of wrapping when they were reset in the meantime.
  if (!e.committed) return;
  ctx->committed_bytes = ctx->committed_bytes >= e.size ? ctx->committed_bytes - e.size : 0;
  ctx->committed_count = ctx->committed_count >= 1 ? ctx->committed_count - 1 : 0;
  e.committed = 0;
}

// Waits for the entry's completion (the lock released meanwhile): its
// received bytes, or -1 when nothing came in time (or it was cancelled). A
// completion of 0 bytes is a received entry of 0 bytes, so that the ring
// moves past it.
[[nodiscard]] int64_t ReceiveStreamingData(DAL_Context* ctx, QueueLock& lock, uint32_t entry,
                             uint32_t timeout_ms) {
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  USB_SubTransfer& e = d->ring[entry];
  // The handle is read while the lock is held. After the unlock the ring may be released, so the
  // entry must not be touched again until d->ring has been checked.
  HANDLE event = e.event;
  lock.Unlock();
  const DWORD w = WaitForSingleObject(event, timeout_ms);
  lock.Lock();
  if (d->ring == nullptr) return -1;  // revoked meanwhile
  if (w != WAIT_OBJECT_0) {
    // Running out of time with the transfer still in flight is ordinary and stays silent. Only a
    // transfer that has ended with a status other than completed or cancelled is logged.
    if (e.committed && Idle(e) && e.transfer->status != LIBUSB_TRANSFER_COMPLETED &&
        e.transfer->status != LIBUSB_TRANSFER_CANCELLED) {
      KV_LOG(KV_DL_ERROR, "USB_CX3_ReceiveStreamingData: transfer failed with status %d\n",
             static_cast<int>(e.transfer->status));
    }
    // The entry stays committed and consume_index does not move, so the next call waits for the
    // same entry and the order of the stream is kept.
    return -1;
  }
  const bool cancelled =
      e.pending.load() == 0 && e.transfer->status == LIBUSB_TRANSFER_CANCELLED;
  // actual_length counts only once the transfer has ended. A signalled event with the pending word
  // still set is therefore taken as 0 bytes.
  const uint32_t received =
      e.pending.load() != 0 ? 0u : static_cast<uint32_t>(e.transfer->actual_length);
  (void)ResetEvent(event);  // resetting the entry's own event cannot fail
  // Done before the cancelled case returns, because a cancelled transfer is no longer in flight
  // either and must leave the totals.
  Uncommit(ctx, e);
  if (cancelled) return -1;
  KV_LOG(KV_DL_TRACE, "USB_CX3_ReceiveStreamingData: received %d\n", static_cast<int>(received));
  e.received = received;
  return received;
}

void Advance(DAL_Context* ctx) {
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  // The entry is given up before the commit runs, so the room it freed in the totals can be used
  // at once to keep transfers waiting at the endpoint.
  d->consume_index = (d->consume_index + 1) % d->ring_size;
  // An entry whose submission failed is submitted by the next commit: the commit index stays on it.
  (void)USB_CX3_CommitBuffers(ctx);
}

// Counts the frames a wrapping counter skipped.
void CountGap(DAL_Context* ctx, uint32_t c, uint32_t wrap_add) {
  const uint32_t last = ctx->cx3_last_frame_counter;
  AddCount(ctx->frames_incomplete, c < last ? c - last + wrap_add : c - last);
}

// The IMX556 footer block of the frame ending in this entry, in `block`.
[[nodiscard]] bool Imx556Footer(DAL_Context* ctx, uint32_t entry, std::vector<uint8_t>* block) {
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  const uint32_t footer = d->footer_bytes;
  // Without a footer there is nothing to recognize, and the caller falls back to the test pattern.
  if (footer == 0) return false;
  const uint32_t received = Received(d, entry);
  const uint8_t* data = d->ring[entry].data;
  // Exactly footer bytes received takes the path below, with 0 bytes from the previous entry.
  if (received > footer) {
    block->assign(data + received - footer, data + received);
    return true;
  }
  // The block began in the previous entry, which must be full.
  const uint32_t previous = (entry + d->ring_size - 1) % d->ring_size;
  const USB_SubTransfer& p = d->ring[previous];
  // A previous entry that is not full would leave a gap between its last received byte and this
  // entry, and the joined block would not be contiguous.
  if (Received(d, previous) != p.size) return false;
  // With a footer of 1000 bytes and 300 received here, the last 700 bytes of the previous entry
  // come first and the 300 follow. A footer that would reach back over more than one entry is
  // refused.
  const uint32_t from_previous = footer - received;
  if (from_previous > p.size) return false;
  block->assign(p.data + p.size - from_previous, p.data + p.size);
  block->insert(block->end(), data, data + received);
  return true;
}

// Logs a failed bridge request under the name of the start function and hands the same code back,
// so callers can return it directly.
[[nodiscard]] GC_ERROR PostFailedRequest(GC_ERROR r) {
  if (r != GC_ERR_SUCCESS) ExpectFailed("DAL_USB_ZA_CX3_DataStreamStartAcquisition");
  return r;
}

// One run of the state machine on the head buffer, until a frame is
// complete (true) or the time is used up or grabbing stops (false).
[[nodiscard]] bool PollTask(DAL_Context* ctx, QueueLock& lock, uint32_t timeout_ms) {
  // State 0 searches for a frame's start, 1 collects, 2 copies and finishes, 3 and 4 check the
  // footer after a frame ended well or badly, and 5 searches for a footer once sync is lost. The
  // state lives in the device record, so a frame cut by a timeout goes on in the next call.
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  ACQ_BUFFER_USB* target = Head(ctx);
  if (target == nullptr) {
    KV_LOG(KV_DL_ERROR, "USB_CX3_Data_Input_Poll_Task: Error: input queue is empty\n");
    return false;
  }
  if (d->ring == nullptr || d->frame_start == nullptr) return false;
  const DWORD start = GetTickCount();
  for (;;) {
    // Looked at again in each round, because stop and revoke can get in while the wait on an entry
    // has the lock released.
    if (LoadFlag(ctx->is_grabbing) == 0 || d->ring == nullptr) return false;
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives 32
    // ms.
    const DWORD spent = GetTickCount() - start;
    // Equality is let through with 0 ms remaining, so a call with timeout 0 still takes the
    // entries that have already completed. The receiving states return once such a poll finds
    // nothing.
    if (spent > timeout_ms) return false;
    const uint32_t remaining = timeout_ms - spent;
    // Read again in each round, since a stop can reset the index during a wait.
    const uint32_t entry = d->consume_index;
    switch (d->state) {
      case 0: {
        const int64_t r = ReceiveStreamingData(ctx, lock, entry, remaining);
        if (r < 0) {
          if (remaining == 0) return false;
          break;
        }
        // An entry that does not pass the test is dropped by the Advance below. That is how the
        // search passes over the rest of a broken frame.
        if (d->frame_start(ctx, entry, target)) {
          // The state stays 0 for a dropped frame, so its remaining entries go through the same
          // search. The frame gets no number and no timestamp.
          if (ctx->cx3_frames_to_drop > 0) {
            --ctx->cx3_frames_to_drop;
          } else {
            // Must be set before the completeness check, which compares it with the expected size
            // and clears it when the frame has ended wrongly.
            d->collected = static_cast<uint64_t>(r);
            d->frame_first_index = entry;
            // Counted at the start of the frame, so a frame that then ends early still uses up one
            // number of the block id that USB_CX3_WaitForEvent writes.
            AddCount(ctx->frames_delivered, 1);
            StampTimestamp(ctx, target);
            d->state = USB_CX3_NextState(
                ctx, USB_CX3_CheckFrameIsComplete(ctx, entry, static_cast<uint32_t>(r)), 1);
            d->remembered_entry = static_cast<int32_t>(entry);
          }
        }
        Advance(ctx);
        break;
      }
      case 1: {
        const int64_t r = ReceiveStreamingData(ctx, lock, entry, remaining);
        if (r < 0) {
          if (remaining == 0) return false;
          break;
        }
        // Nothing collected yet means this entry opens the frame. This is the case when assembly
        // starts in state 1, or returns to it from state 4 or 5, without passing through state 0.
        if (d->collected == 0) {
          d->frame_first_index = entry;
          StampTimestamp(ctx, target);
        }
        d->collected += static_cast<uint64_t>(r);
        d->state = USB_CX3_NextState(
            ctx, USB_CX3_CheckFrameIsComplete(ctx, entry, static_cast<uint32_t>(r)), 1);
        // Noted before Advance moves on, because states 3 and 4 test the footer in the frame's
        // last entry, not in the one awaited next.
        d->remembered_entry = static_cast<int32_t>(entry);
        Advance(ctx);
        break;
      }
      case 2: {
        // Advance has already run for the last entry, so the awaited index is one past the frame,
        // which is the end the copy expects.
        USB_CX3_CopyReceivedData(ctx, entry, target);
        if (target->leader != nullptr) {
          // Published by the sensor layer on another thread.
          const float exposure_us = std::atomic_ref<float>(ctx->cx3_exposure_time_us).load();
          // The time is split into 48 bits: 5,000,000 us is 5,000,000,000 ns, stored as 0x2A05F200
          // in the low word and 1 in the high 16 bits.
          const uint64_t ns = static_cast<uint64_t>(static_cast<double>(exposure_us) * 1000.0);
          Put32(target->leader + cx3_meta::kExposureLow, static_cast<uint32_t>(ns));
          Put16(target->leader + cx3_meta::kExposureHigh, static_cast<uint16_t>(ns >> 32));
          Put32(target->leader + cx3_meta::kDeviceModeId,
                std::atomic_ref<uint32_t>(ctx->device_mode_id).load());
        }
        const uint64_t frame_extra = static_cast<uint64_t>(d->header_bytes) + d->footer_bytes;
        // The image bytes alone, which USB_CX3_WaitForEvent compares with the payload size. A
        // frame smaller than header and footer together gives 0 rather than wrapping.
        d->received_payload = static_cast<uint32_t>(
            d->collected > frame_extra ? d->collected - frame_extra : 0);
        d->collected = 0;
        d->state = d->state_init;
        d->remembered_entry = -1;
        return true;
      }
      case 3:
      case 4: {
        // Receives nothing: it repeats the start test on the frame's last entry, which for the
        // IMX556 looks for the footer at the entry's end.
        const bool accepted = d->remembered_entry >= 0 &&
                              d->frame_start(ctx, static_cast<uint32_t>(d->remembered_entry),
                                             target);
        if (d->state == 3) {
          if (accepted) {
            // A frame that began in state 1 has not been counted yet, so it gets its number here,
            // once the footer has confirmed it.
            AddCount(ctx->frames_delivered, 1);
            d->state = 2;
          } else {
            d->collected = 0;
            // Where footers are used this is state 4, which finds the same entry wanting and
            // passes on to state 5.
            d->state = d->state_incomplete;
          }
        } else {
          // A valid footer in the last entry means that the next entry opens a new frame, even
          // though this one had the wrong size. Otherwise the boundary is unknown and has to be
          // searched for.
          d->state = accepted ? 1 : 5;
        }
        break;
      }
      case 5: {
        const int64_t r = ReceiveStreamingData(ctx, lock, entry, remaining);
        if (r < 0) {
          if (remaining == 0) return false;
          break;
        }
        // The entry that carries the footer closes a frame, so it is dropped as well, and
        // collecting begins with the entry after it. The byte count is already 0 at this point.
        if (d->frame_start(ctx, entry, target)) d->state = 1;
        Advance(ctx);
        break;
      }
      default:
        d->state = d->state_init;
        break;
    }
  }
}

}  // namespace

USB_CX3_Device* USB_CX3_DeviceOf(DAL_Context* ctx) {
  // The cast relies on `common` staying the first member of USB_CX3_Device, so that both records
  // share one address.
  return ctx == nullptr ? nullptr : reinterpret_cast<USB_CX3_Device*>(ctx->device_ctx);
}

// ---- layout and ring ----

GC_ERROR USB_CX3_CalculatePayloadParams(DAL_Context* ctx) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  ctx->maximum_leader_size = CX3_METADATA_AREA;
  ctx->maximum_trailer_size = CX3_METADATA_AREA;
  ctx->required_payload_size = ctx->payload_size;
  ctx->payload_transfer_size = ctx->configured_transfer_size;
  // One transfer more than the whole ones: 4,000,000 bytes in transfers of 1,032,192 give 3 + 1 =
  // 4. An exact multiple gets the extra one too, as 2,064,384 gives 3. A transfer size of zero
  // gives 0 instead of a division by zero.
  ctx->payload_transfer_count =
      ctx->payload_transfer_size == 0 ? 0 : ctx->payload_size / ctx->payload_transfer_size + 1;
  ctx->payload_ftransfer1_size = 0;
  ctx->payload_ftransfer2_size = 0;
  KV_LOG(KV_DL_TRACE, "payload_transfer_size %d\n", static_cast<int>(ctx->payload_transfer_size));
  KV_LOG(KV_DL_TRACE, "payload_transfer_count %d\n",
         static_cast<int>(ctx->payload_transfer_count));
  return GC_ERR_SUCCESS;
}

GC_ERROR USB_CX3_AllocateCommonAcquisitionBuffers(DAL_Context* ctx) {
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  if (d == nullptr) return GC_ERR_INVALID_PARAMETER;
  d->commit_index = 0;
  d->consume_index = 0;
  const uint32_t size = ctx->payload_transfer_size;
  // The default transfer size gives 134,217,728 / 1,032,192 = 130 entries, with the rest of the
  // pool budget left unused. A size larger than the pool gives 0 entries and is refused like a
  // failed allocation.
  const uint32_t entries = size == 0 ? 0 : static_cast<uint32_t>(CX3_RING_POOL_BYTES / size);
  if (entries == 0) {
    KV_LOG(KV_DL_FATAL,
           "USB_CX3_AllocateCommonAcquisitionBuffers: Error: Couldn't allocate memory\n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  d->ring_pool = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(entries) * size));
  // The empty parentheses zero every entry, which FreeRing relies on when a later step fails. With
  // nothrow a failure is a null pointer, so the pool can still be released below.
  d->ring = new (std::nothrow) USB_SubTransfer[entries]();
  if (d->ring_pool == nullptr || d->ring == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "USB_CX3_AllocateCommonAcquisitionBuffers: Error: Couldn't allocate memory\n");
    std::free(d->ring_pool);
    delete[] d->ring;
    d->ring_pool = nullptr;
    d->ring = nullptr;
    return GC_ERR_OUT_OF_MEMORY;
  }
  d->ring_size = entries;
  d->ring_entry_size = size;
  const UsbBackend* usb = GetUsbBackend();
  for (uint32_t i = 0; i < entries; ++i) {
    USB_SubTransfer& e = d->ring[i];
    e.data = d->ring_pool + static_cast<size_t>(i) * size;
    e.size = size;
    e.kind = USB_ST_PAYLOAD;
    // A manual-reset event that starts unsignalled. A completion that arrives before anyone waits
    // is thus not lost; the event stays set until the entry is consumed, flushed or submitted
    // again.
    e.event = CreateEvent(nullptr, 1, 0, nullptr);
    if (e.event == nullptr) {
      KV_LOG(KV_DL_FATAL, "USB_CX3_AllocateCommonAcquisitionBuffers can't allocate CreateEvent\n");
      FreeRing(d);
      return GC_ERR_OUT_OF_MEMORY;
    }
    // The argument is the number of isochronous packets, which is 0 for bulk transfers.
    e.transfer = usb->alloc_transfer(0);
    if (e.transfer == nullptr) {
      KV_LOG(KV_DL_FATAL,
             "USB_CX3_AllocateCommonAcquisitionBuffers can't allocate libusb_transfer\n");
      FreeRing(d);
      return GC_ERR_OUT_OF_MEMORY;
    }
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR USB_CX3_CommitBuffers(DAL_Context* ctx) {
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  if (d == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Taken again by callers that already hold it, such as the frame assembly and
  // USB_CX3_QueueBuffer, so this lock has to stay re-entrant.
  QueueLock lock(ctx);
  if (d->ring == nullptr) return GC_ERR_SUCCESS;
  // Only a count above the limit stops the commit, so a limit of 3 lets a fourth entry in. The
  // byte limit in the loop is tested with the new entry included and is not passed.
  if (static_cast<int64_t>(ctx->committed_count) > ctx->buffer_commit_limit) {
    return GC_ERR_SUCCESS;
  }
  for (;;) {
    USB_SubTransfer& e = d->ring[d->commit_index];
    // The ring has come round to an entry still in flight.
    if (e.committed || !Idle(e)) break;
    if (static_cast<int64_t>(ctx->committed_bytes) + e.size > ctx->data_commit_limit) break;
    (void)ResetEvent(e.event);  // resetting the entry's own event cannot fail
    const GC_ERROR r = USB_SubmitTransfer(ctx, ctx->usb_streaming_endpoint, e.data, e.size, &e);
    if (r != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_FATAL, "Details: USB_QueueBuffer returs error %d\n", static_cast<int>(r));
      // The caller sees this one code whatever the submission answered; the real one is in the
      // log. Entries submitted earlier in the loop stay in flight and counted.
      return GC_ERR_ACCESS_DENIED;
    }
    // Marked and counted only after the submission went through, so a failed one leaves the totals
    // and the commit index as they were.
    e.committed = 1;
    ctx->committed_bytes += e.size;
    ctx->committed_count += 1;
    d->commit_index = (d->commit_index + 1) % d->ring_size;
    if (static_cast<int64_t>(ctx->committed_count) > ctx->buffer_commit_limit) break;
  }
  return GC_ERR_SUCCESS;
}

// ---- buffers ----

GC_ERROR USB_CX3_AnnounceBuffer(DAL_Context* ctx, void* pBuffer, size_t iSize, void* pPrivate,
                                BUFFER_HANDLE* phBuffer) {
  KV_LOG(KV_DL_TRACE, "USB_CX3_AnnounceBuffer started\n");
  if (ctx == nullptr || ctx->device_ctx == nullptr || pBuffer == nullptr || phBuffer == nullptr) {
    return GC_ERR_INVALID_PARAMETER;
  }
  QueueLock lock(ctx);
  const GC_ERROR calculated = USB_CX3_CalculatePayloadParams(ctx);
  if (calculated != GC_ERR_SUCCESS) return calculated;
  // The payload size alone is asked for, because the copy leaves out the sensor's header and
  // footer.
  if (iSize < ctx->payload_size) {
    KV_LOG(KV_DL_FATAL, "USB_CX3_AnnounceBuffer: Error: Buffer size is too small\n");
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  // The ring is shared by all buffers and is made with the first one. It is also made anew when a
  // revoke had to give up the old one.
  if (ctx->device_ctx->announced.count == 0 || d->ring == nullptr) {
    const GC_ERROR r = USB_CX3_AllocateCommonAcquisitionBuffers(ctx);
    if (r != GC_ERR_SUCCESS) return r;
  }
  auto* b = static_cast<ACQ_BUFFER_USB*>(std::calloc(1, sizeof(ACQ_BUFFER_USB)));
  if (b == nullptr) {
    KV_LOG(KV_DL_FATAL, "U3V_AnnounceBuffer: Error: Couldn't allocate buffer\n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  // Zero-filled, so a metadata field that nothing has written yet reads as 0.
  b->leader = static_cast<uint8_t*>(std::calloc(1, CX3_METADATA_AREA));
  b->trailer = static_cast<uint8_t*>(std::calloc(1, CX3_METADATA_AREA));
  if (b->leader == nullptr || b->trailer == nullptr) {
    KV_LOG(KV_DL_FATAL, "USB_CX3_AnnounceBuffer: Error: Couldn't allocate memory\n");
    std::free(b->leader);
    std::free(b->trailer);
    std::free(b);
    return GC_ERR_OUT_OF_MEMORY;
  }
  b->payload_transfer_size = ctx->payload_transfer_size;
  b->payload_transfer_count = ctx->payload_transfer_count;
  // Marks the memory as the caller's, which keeps USB_CX3_RevokeBuffer from releasing it.
  b->user_memory = 1;
  b->common.memory = pBuffer;
  b->common.user_pointer = pPrivate;
  // A buffer larger than 32 bits can express is recorded as UINT32_MAX. The copy is bounded by
  // this value, so the cut can shorten an image but not overrun the memory.
  b->size = static_cast<uint32_t>(std::min<size_t>(iSize, UINT32_MAX));
  const GC_ERROR added = DAL_COMMON_Device_AddAnnounced(ctx->device_ctx, &b->common);
  if (added != GC_ERR_SUCCESS) {
    std::free(b->leader);
    std::free(b->trailer);
    std::free(b);
    return added;
  }
  b->buffer_id = b->common.index;
  *phBuffer = b;
  return USB_UpdateTransportCommitRanges(ctx);
}

GC_ERROR USB_CX3_QueueBuffer(DAL_Context* ctx, BUFFER_HANDLE hBuffer) {
  KV_LOG(KV_DL_TRACE, "USB_CX3_QueueBuffer started\n");
  if (ctx == nullptr || ctx->device_ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  auto* b = static_cast<ACQ_BUFFER_USB*>(hBuffer);
  QueueLock lock(ctx);
  DAL_COMMON_Device* dev = ctx->device_ctx;
  const GC_ERROR appended = usb_stream::AppendToInputQueue(dev, b);
  if (appended != GC_ERR_SUCCESS) return appended;
  if (dev->input_queue.count == 1) {
    // The ring runs whether buffers are queued or not: the counters start
    // over from what is really in flight, never from zero under it.
    USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
    // With five entries of 1,032,192 bytes in flight, the loop ends at a count of 5 and 5,160,960
    // bytes.
    ctx->committed_bytes = 0;
    ctx->committed_count = 0;
    for (uint32_t i = 0; d->ring != nullptr && i < d->ring_size; ++i) {
      if (!d->ring[i].committed) continue;
      ctx->committed_bytes += d->ring[i].size;
      ctx->committed_count += 1;
    }
  }
  b->commit_cursor = 0;
  b->completion_cursor = 0;
  b->received_payload = 0;
  // Does not depend on grabbing, so transfers can already be waiting when the bridge starts to
  // stream.
  const GC_ERROR r = USB_CX3_CommitBuffers(ctx);
  KV_LOG(KV_DL_TRACE, "USB_CX3_QueueBuffer finished\n");
  return r;
}

GC_ERROR USB_CX3_RevokeBuffer(DAL_Context* ctx, DAL_COMMON_Buffer* buffer) {
  KV_LOG(KV_DL_TRACE, "USB_RevokeBuffer started\n");
  if (ctx == nullptr || ctx->device_ctx == nullptr || buffer == nullptr) {
    return GC_ERR_INVALID_PARAMETER;
  }
  auto* b = reinterpret_cast<ACQ_BUFFER_USB*>(buffer);
  QueueLock lock(ctx);
  // Releases the two metadata areas and clears their pointers; the buffer record itself is not
  // freed here.
  std::free(b->leader);
  std::free(b->trailer);
  b->leader = nullptr;
  b->trailer = nullptr;
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  // Still in the announced list: the last one releases the ring.
  if (ctx->device_ctx->announced.count <= 1 && d->ring != nullptr) {
    // The order matters: the pool and the transfers may go only after every completion has run.
    if (CancelRing(d)) {
      FreeRing(d);
    } else {
      // libusb may still complete an entry: its memory stays allocated.
      KV_LOG(KV_DL_ERROR, "USB_CX3_RevokeBuffer: a ring transfer is still pending; ring kept\n");
      // Forgetting the pointers stops the frame assembly from using this ring and makes the next
      // announce allocate a new one.
      d->ring = nullptr;
      d->ring_pool = nullptr;
      d->ring_size = 0;
      d->commit_index = 0;
      d->consume_index = 0;
    }
    ctx->committed_bytes = 0;
    ctx->committed_count = 0;
  }
  if (b->user_memory == 0) USB_MemFree(ctx, b->common.memory, b->size, b->zero_copy);
  return GC_ERR_SUCCESS;
}

GC_ERROR USB_CX3_FlushQueue_AcqQueueAllDiscard(DAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "USB_CX3_FlushQueue_AcqQueueAllDiscard started\n");
  if (ctx == nullptr || ctx->device_ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The endpoint abort and reset are best effort: a stuck endpoint shows at the next transfer.
  (void)AbortEndpoint(ctx, ctx->usb_streaming_endpoint);
  (void)Resetendpoint(ctx, ctx->usb_streaming_endpoint);
  {
    QueueLock lock(ctx);
    USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
    if (d->ring != nullptr) {
      if (!CancelRing(d)) {
        KV_LOG(KV_DL_ERROR, "USB_CX3_FlushQueue_AcqQueueAllDiscard: a transfer is still pending\n");
      }
      for (uint32_t i = 0; i < d->ring_size; ++i) {
        // The mark is cleared even on an entry that is still pending. The Idle test in
        // USB_CX3_CommitBuffers then keeps that entry from being submitted a second time.
        d->ring[i].committed = 0;
        // Resetting an idle entry's own event cannot fail.
        if (Idle(d->ring[i])) (void)ResetEvent(d->ring[i].event);
      }
      // The next submission starts where the assembly waits.
      d->commit_index = d->consume_index;
    }
    // A frame collected in part cannot be finished, as the transfers with its remaining bytes were
    // cancelled. Assembly therefore starts over.
    d->collected = 0;
    d->state = d->state_init;
    d->remembered_entry = -1;
    ctx->committed_bytes = 0;
    ctx->committed_count = 0;
    ctx->resume_buffer = nullptr;
  }
  // Outside the block above, so the queue lock is free during these 200 ms.
  Sleep(CX3_FLUSH_SETTLE_MS);
  return GC_ERR_SUCCESS;
}

GC_ERROR USB_CX3_UpdateAcqBufferMetadata(DAL_Context* ctx, uint32_t width, uint32_t height,
                                         uint32_t pixel_format, uint32_t frame_counter_offset,
                                         uint32_t value_1002) {
  if (ctx == nullptr || ctx->device_ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  ctx->fallback_width = width;
  ctx->fallback_height = height;
  ctx->fallback_pixel_format = pixel_format;
  // Where the AR2020 start test finds the frame counter, as a byte offset into the frame's first
  // entry.
  ctx->cx3_frame_counter_offset = frame_counter_offset;
  QueueLock lock(ctx);
  // Reaches the buffers announced by now. USB_CX3_AnnounceBuffer hands out zeroed areas and does
  // not fill in these fields.
  for (DAL_BufferNode* n = ctx->device_ctx->announced.head; n != nullptr; n = n->next) {
    auto* b = reinterpret_cast<ACQ_BUFFER_USB*>(n->buffer);
    if (b == nullptr) {
      KV_LOG(KV_DL_FATAL, "USB_CX3_UpdateAcqBufferMetadata ACQ_BUFFER_USB is NULL\n");
      return GC_ERR_NO_DATA;
    }
    if (b->leader == nullptr) continue;
    Put32(b->leader + cx3_meta::kWidth, width);
    Put32(b->leader + cx3_meta::kHeight, height);
    Put32(b->leader + cx3_meta::kPixelFormat, pixel_format);
    Put32(b->leader + cx3_meta::kValue1002, value_1002);
  }
  return GC_ERR_SUCCESS;
}

// ---- frame-start tests ----

bool USB_CX3_CheckFrameTestPattern(DAL_Context* ctx, uint32_t entry, ACQ_BUFFER_USB* target) {
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  uint32_t word = 0;
  if (!EntryWord(d, entry, 0, &word) || word != 0x55CCBBAAu) return false;
  // The counter takes bytes 8 to 11 and the time bytes 12 to 19, hence the 20. A shorter entry
  // still counts as a start, but leaves counter and timestamp alone.
  if (Received(d, entry) >= 20) {
    ctx->cx3_last_frame_counter = Read32(d->ring[entry].data + 8);
    if (target != nullptr && target->leader != nullptr) {
      // The pattern's time is scaled by 1000 for the nanosecond field. In states 0 and 1
      // StampTimestamp may run after this test and put the host time over it.
      Put64(target->leader + cx3_meta::kTimestamp, Read64(d->ring[entry].data + 12) * 1000u);
    }
  }
  return true;
}

bool USB_CX3_CheckFrameEmbeddedDataAR2020(DAL_Context* ctx, uint32_t entry,
                                          ACQ_BUFFER_USB* target) {
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  uint32_t word = 0;
  if (!EntryWord(d, entry, 0, &word) || (word != 0xA500AA0Au && word != 0x0055AA0Au)) {
    return USB_CX3_CheckFrameTestPattern(ctx, entry, target);
  }
  const uint8_t* data = d->ring[entry].data;
  const uint32_t received = Received(d, entry);
  KV_LOG(KV_DL_TRACE, "CheckFrameStart embedded data. Frame: %d %d %d\n",
         received > 8 ? data[8] : 0, received > 10 ? data[10] : 0, received > 12 ? data[12] : 0);
  const uint32_t offset = ctx->cx3_frame_counter_offset;
  // The signature alone makes this a frame start. If the entry does not reach the counter, the
  // last counter is kept and no loss is counted.
  if (offset >= received) return true;
  const uint32_t c = data[offset];
  const uint32_t last = ctx->cx3_last_frame_counter;
  // Yields 0 only after a counter of 254, and that case is handled apart below: there a counter of
  // 1 adds no loss, and another value adds itself.
  const uint32_t e = (last + 1) % 255;
  if (e != 0 && c != e) CountGap(ctx, c, 254);
  if (e == 0) {
    ctx->cx3_last_frame_counter = 0;
    if (c != 1) AddCount(ctx->frames_incomplete, c);
  }
  ctx->cx3_last_frame_counter = c;
  return true;
}

bool USB_CX3_CheckFrameEmbeddedDataIMX675(DAL_Context* ctx, uint32_t entry,
                                          ACQ_BUFFER_USB* target) {
  // No frame counter is read from this sensor's data, so the test itself counts no lost frames.
  // For this sensor they show up only through the size check of the assembly.
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  static constexpr uint32_t kStarts[] = {0x00000400u, 0x00200400u, 0x00550400u,
                                         0x07075507u, 0x20550400u, 0x55070755u};
  uint32_t word = 0;
  if (EntryWord(d, entry, 0, &word) &&
      std::find(std::begin(kStarts), std::end(kStarts), word) != std::end(kStarts)) {
    return true;
  }
  // A second chance for frames whose first word is not in the list: the sensor layer sets where
  // the embedded-line word lies. An entry too short to hold it simply fails this step.
  if (EntryWord(d, entry, d->imx675_embedded_offset, &word) &&
      (word == 0x08550400u || word == 0x28550400u)) {
    return true;
  }
  return USB_CX3_CheckFrameTestPattern(ctx, entry, target);
}

bool USB_CX3_CheckFrameEmbeddedDataIMX568(DAL_Context* ctx, uint32_t entry,
                                          ACQ_BUFFER_USB* target) {
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  uint32_t word = 0;
  if (EntryWord(d, entry, 0, &word) && (word == 0x80558000u || word == 0xC8808000u)) return true;
  // The second signature lies at a fixed offset and needs an entry of at least 140 bytes.
  if (EntryWord(d, entry, 136, &word) && (word == 0x07070707u || word == 0x07075507u)) {
    return true;
  }
  return USB_CX3_CheckFrameTestPattern(ctx, entry, target);
}

bool USB_CX3_CheckFrameEmbeddedDataIMX556(DAL_Context* ctx, uint32_t entry,
                                          ACQ_BUFFER_USB* target) {
  // Unlike the other tests, this one recognizes the end of a frame: it is true when the footer
  // block closes with this entry. States 3 to 5 of the assembly exist for that reason.
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  std::vector<uint8_t> block;
  const uint32_t footer = d->footer_bytes;
  // Both positions lie in the second half of the footer: 1000 bytes put them at 635 and 644. The
  // size test on the later one covers both, and it needs a footer of at least 289 bytes.
  const uint32_t counter_at = footer / 2 + 135;
  const uint32_t value_1051_at = footer / 2 + 144;
  if (Imx556Footer(ctx, entry, &block) && block.size() > 87 && block.size() > value_1051_at &&
      block[0] == '\n' && block[2] == 'U' && block[5] == 'U') {
    // Kept in the context until USB_CX3_CopyReceivedData writes it into the leader of the buffer
    // that receives the frame.
    ctx->cx3_imx556_value_1006 = block[87];
    const uint32_t c = block[counter_at];
    // The counter wraps after 255. The start sets the last value to 255, so a first frame numbered
    // 0 counts no loss.
    if (c != (ctx->cx3_last_frame_counter + 1) % 256) CountGap(ctx, c, 255);
    ctx->cx3_last_frame_counter = c;
    ctx->frame_value_1051 = static_cast<uint32_t>(block[value_1051_at]) + 1;
    return true;
  }
  return USB_CX3_CheckFrameTestPattern(ctx, entry, target);
}

// A null answer makes the start fail before anything is sent to the bridge to configure or start
// it.
USB_CX3_FrameStartFn USB_CX3_FrameStartTestFor(uint32_t sensor_type) {
  switch (sensor_type) {
    case CX3_SENSOR_AR2020CS: return USB_CX3_CheckFrameEmbeddedDataAR2020;
    case CX3_SENSOR_IMX675: return USB_CX3_CheckFrameEmbeddedDataIMX675;
    case CX3_SENSOR_IMX568: return USB_CX3_CheckFrameEmbeddedDataIMX568;
    case CX3_SENSOR_IMX556: return USB_CX3_CheckFrameEmbeddedDataIMX556;
    default: return nullptr;
  }
}

// ---- frame assembly ----

uint32_t USB_CX3_CheckFrameIsComplete(DAL_Context* ctx, uint32_t entry, uint32_t received) {
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  const uint64_t expected =
      static_cast<uint64_t>(d->header_bytes) + ctx->payload_size + d->footer_bytes;
  // A transfer that is not full marks the end of a frame, so the total must match now.
  if (received < d->ring[entry].size) {
    // This sensor may fall short by exactly half the line adjustment: with 4,000,000 expected and
    // an adjustment of 200, a total of 3,999,900 passes. The total is then raised to the expected
    // size, so that the frame is not reported as short later.
    if (DAL_GetAttrSensorType(ctx) == CX3_SENSOR_IMX675 &&
        d->collected + ctx->cx3_imx675_line_adjustment / 2 == expected) {
      d->collected = expected;
      return 2;
    }
    if (d->collected == expected) return 2;
    d->collected = 0;
    AddCount(ctx->frames_incomplete, 1);  // ended too early
    return 3;
  }
  // Equality goes on collecting, because a full entry does not end a frame. When 2,064,384 bytes
  // are expected, two full entries still answer 1, and the 0-byte completion after them answers 2.
  if (d->collected <= expected) return 1;
  KV_LOG(KV_DL_TRACE, "USB_CX3_Data_Input_Poll_Task_State got data is too big , sync lost\n");
  d->collected = 0;
  AddCount(ctx->frames_incomplete, 1);  // too long
  return 4;
}

uint32_t USB_CX3_NextState(DAL_Context* ctx, uint32_t answer, uint32_t state) {
  // The two target states are chosen at the start: 2 and 0 in general, 3 and 4 for an IMX556 with
  // a footer. Another answer keeps the state the caller passed in.
  const USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  switch (answer) {
    case 2: return d->state_complete;
    case 3:
    case 4: return d->state_incomplete;
    default: return state;
  }
}

uint32_t USB_CX3_GetPoolStateInit(DAL_Context* ctx) {
  // The three sensors listed announce a frame at its start, so assembly begins by searching for
  // it. Otherwise it collects from the first entry on.
  const uint32_t type = DAL_GetAttrSensorType(ctx);
  return type == CX3_SENSOR_AR2020CS || type == CX3_SENSOR_IMX675 || type == CX3_SENSOR_IMX568
             ? 0
             : 1;
}

void USB_CX3_CopyReceivedData(DAL_Context* ctx, uint32_t current, ACQ_BUFFER_USB* buffer) {
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  const uint32_t n = d->ring_size;
  // Adding the ring size before the modulo handles a frame that runs over the ring's end: with 130
  // entries, first 128 and current 2, the count is 4, for entries 128, 129, 0 and 1.
  const uint32_t count = (current + n - d->frame_first_index) % n;
  uint64_t total = 0;
  for (uint32_t k = 0; k < count; ++k) total += Received(d, (d->frame_first_index + k) % n);
  // Header and footer are cut to what really came, so the subtractions cannot wrap on a very short
  // frame.
  const uint64_t header = std::min<uint64_t>(d->header_bytes, total);
  const uint64_t footer = std::min<uint64_t>(d->footer_bytes, total - header);
  const uint64_t image = total - header - footer;
  // Never past the caller's buffer, whatever the frame brought.
  const uint64_t capacity = buffer->common.memory == nullptr ? 0 : buffer->size;
  const uint64_t copy_end = std::min(image, capacity);
  auto* dest = static_cast<uint8_t*>(buffer->common.memory);
  uint64_t position = 0;  // in the frame's bytes
  uint64_t written = 0;   // in the image
  for (uint32_t k = 0; k < count && written < copy_end; ++k) {
    const uint32_t entry = (d->frame_first_index + k) % n;
    const uint32_t len = Received(d, entry);
    const uint64_t begin = position;
    const uint64_t end = position + len;
    position = end;
    // Positions count from the frame's first byte, and the header is taken off for the
    // destination. With a header of 1000 bytes, the first entry is copied from its byte 1000 to
    // image byte 0, and the second, starting at 1,032,192, goes to 1,031,192.
    const uint64_t from = std::max(begin, header);
    const uint64_t to = std::min(end, header + copy_end);
    // The entry lies wholly inside the header or the footer.
    if (from >= to) continue;
    std::memcpy(dest + (from - header), d->ring[entry].data + (from - begin), to - from);
    written = to - header;
  }
  // Set before the metadata is read, because HandleMetadataInImage turns frame offsets into image
  // offsets with it.
  ctx->skipped_header_bytes = static_cast<uint32_t>(header);
  if (ctx->metadata_in_image && !ctx->cx3_test_pattern_on) {
    // Passes the bytes actually copied, not the frame's image size, so the search stays within
    // what the buffer received.
    HandleMetadataInImage(ctx, buffer, copy_end);
  }
  if (DAL_GetAttrSensorType(ctx) == CX3_SENSOR_IMX556 && buffer->leader != nullptr) {
    Put32(buffer->leader + cx3_meta::kValue1006, ctx->cx3_imx556_value_1006);
  }
}

void HandleMetadataInImage(DAL_Context* ctx, ACQ_BUFFER_USB* buffer, uint64_t image_bytes) {
  if (buffer == nullptr || buffer->common.memory == nullptr || buffer->leader == nullptr) return;
  const uint64_t skipped = ctx->skipped_header_bytes;
  const uint64_t length = ctx->metadata_length;
  // Only a block, and a source, wholly inside the delivered image.
  if (ctx->metadata_offset < skipped) return;
  // The configured offset counts from the start of the frame, header included: offset 5000 with a
  // header of 1000 is image byte 4000.
  const uint64_t at = ctx->metadata_offset - skipped;
  // At least 40 bytes are asked for even when the configured length is smaller, because the parser
  // reads up to byte 39 of the block.
  if (at + std::max<uint64_t>(length, kMetadataParsedBytes) > image_bytes) {
    KV_LOG(KV_DL_WARNING, "DAL HandleMetadataInImage block outside the image: x%x\n",
           static_cast<unsigned>(at));
    return;
  }
  auto* image = static_cast<uint8_t*>(buffer->common.memory);
  const uint8_t* block = image + at;
  const uint16_t magic = Read16(block);
  if (magic != CX3_METADATA_MAGIC) {
    KV_LOG(KV_DL_WARNING, "DAL HandleMetadataInImage unexpected magic: x%04x\n",
           static_cast<unsigned>(magic));
    return;
  }
  uint8_t* meta = buffer->leader;
  // Each bit says which value the block carries. For the fields at kValue1006, kValue72 and the
  // timestamp, a clear bit leaves what the leader already holds.
  const uint32_t flags = Read32(block + 8);
  if (flags & (1u << 5)) Put32(meta + cx3_meta::kValue1006, Read32(block + 32));
  if (flags & (1u << 0)) Put64(meta + cx3_meta::kValue72, Read32(block + 12));
  auto ticks_to_ns = [](uint32_t low, uint32_t rows) {
    // A low word of 316 and 50 rows give 316 + 34 * 50 = 2016 ticks, which is 10,000 ns at 201.6
    // ticks per microsecond.
    const uint32_t ticks = low + kMetadataRowWords * rows;
    return static_cast<uint64_t>(static_cast<double>(ticks) * 1000.0 / kMetadataTicksPerUs);
  };
  // Bit 2 takes precedence: the second pair of words is used only without it. Either one replaces
  // the host time stamped at the frame's start.
  if (flags & (1u << 2)) {
    Put64(meta + cx3_meta::kTimestamp, ticks_to_ns(Read32(block + 20), Read32(block + 16)));
  } else if (flags & ((1u << 3) | (1u << 4))) {
    Put64(meta + cx3_meta::kTimestamp, ticks_to_ns(Read32(block + 28), Read32(block + 24)));
  }
  // Each value is put together from two bytes with a bit of their own: 0x12 and 0x34 give 0x1234,
  // and a byte whose bit is clear counts as 0. Both are written in any case, so a reused buffer
  // keeps no values of an earlier frame.
  uint16_t first = 0;
  uint16_t second = 0;
  if (flags & (1u << 6)) first = static_cast<uint16_t>(first | (block[36] << 8));
  if (flags & (1u << 7)) first = static_cast<uint16_t>(first | block[37]);
  if (flags & (1u << 8)) second = static_cast<uint16_t>(second | (block[38] << 8));
  if (flags & (1u << 9)) second = static_cast<uint16_t>(second | block[39]);
  Put16(meta + cx3_meta::kValue1036A, first);
  Put16(meta + cx3_meta::kValue1036B, second);
  // Also counted from the start of the frame; 0 means that the block stays in the picture.
  const uint64_t replacement = ctx->metadata_replacement_offset;
  if (replacement != 0 && replacement >= skipped && replacement - skipped + length <= image_bytes) {
    // Covers the block with other image bytes. It has to come last, since `block` points into the
    // same memory, and it uses memmove because the two ranges may overlap.
    std::memmove(image + at, image + (replacement - skipped), length);
  }
}

// ---- wait ----

GC_ERROR USB_CX3_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "USB_CX3_WaitForEvent started\n");
  if (ctx == nullptr || ctx->device_ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (LoadFlag(ctx->is_grabbing) == 0) return GC_ERR_NOT_INITIALIZED;
  QueueLock lock(ctx);
  // False covers more than the time running out: an empty input queue, a stop and a released ring
  // are answered as a timeout too.
  if (!PollTask(ctx, lock, timeout_ms)) return GC_ERR_TIMEOUT;
  // Fetched again, because the lock was released during the waits and the queue may have changed
  // since.
  ACQ_BUFFER_USB* b = Head(ctx);
  if (b == nullptr) {
    KV_LOG(KV_DL_ERROR, "USB_WaitForEvent: Error: input queue is empty\n");
    return GC_ERR_INVALID_BUFFER;
  }
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  const uint32_t received = d->received_payload;
  KV_LOG(KV_DL_TRACE, "USB_CX3_WaitForEvent plr %d img %d diff %d\n", static_cast<int>(received),
         static_cast<int>(ctx->payload_size),
         static_cast<int>(ctx->payload_size) - static_cast<int>(received));
  // Zero first, so that a short frame reports no valid payload. The real size is written below,
  // once the frame has proved complete.
  Put64(b->trailer + usb_block::kTrailerValidPayload, 0);
  Put64(b->trailer + usb_block::kTrailerBlockId, LoadCount(ctx->frames_delivered));
  // Off the input queue before it is posted, so that whoever takes it from
  // the output queue may queue it again at once.
  // the head of the input queue, under the lock held here: the remove finds it
  (void)DAL_COMMON_Device_InputQueueRemove(ctx->device_ctx, &b->common);
  b->common.queued = 0;
  d->received_payload = 0;
  // A short frame is counted as incomplete but still posted, so its buffer goes back to the
  // application instead of being held here.
  if (received < ctx->payload_size) {
    AddCount(ctx->frames_incomplete, 1);
    return DAL_COMMON_Device_NewBufferEventComes(ctx, 2, &b->common, received != 0 ? 1 : 0);
  }
  Put64(b->trailer + usb_block::kTrailerValidPayload, received);
  return DAL_COMMON_Device_NewBufferEventComes(ctx, 1, &b->common, 1);
}

// ---- start and stop ----

GC_ERROR DAL_USB_ZA_CX3_DataStreamStartAcquisition(DAL_Context* ctx, uint32_t, uint64_t) {
  if (ctx == nullptr || ctx->device_ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  KV_LOG(KV_DL_DETAIL, "USB_ZA_CX3_DataStreamStartAcquisition\n");
  uint32_t status = 0;
  GC_ERROR r = ctx->handlers.ReadData(ctx, DAL_UNIT_CPU, CX3_REQUEST_STATUS, &status, 4);
  if (r != GC_ERR_SUCCESS) return PostFailedRequest(r);
  // Asked before anything is changed, so a refused start leaves the assembly state and the
  // bridge's transfer settings as they were.
  if (status & CX3_STATUS_GPIO_FAILED) {
    KV_LOG(KV_DL_ERROR,
           "DAL_USB_ZA_CX3_DataStreamStartAcquisition: Firmware initialization of GPIO failed. "
           "Acquisition stream can't be started.\n");
    return GC_ERR_NOT_AVAILABLE;
  }
  USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
  const uint32_t type = DAL_GetAttrSensorType(ctx);
  const USB_CX3_FrameStartFn test = USB_CX3_FrameStartTestFor(type);
  if (test == nullptr) {
    KV_LOG(KV_DL_ERROR, "USB_CX3_Data_Input_Poll_Task: Unknown sensor type\n");
    return GC_ERR_NOT_AVAILABLE;
  }
  {
    // The assembly is reset under the lock in one go, so that a waiter cannot see a new test
    // function with an old state.
    QueueLock lock(ctx);
    ctx->cx3_last_frame_counter = 0;
    d->state_incomplete = 0;
    d->state_complete = 2;
    if (type == CX3_SENSOR_IMX556) {
      // A footer lets the IMX556 confirm each frame: a complete one goes through state 3 before it
      // is copied, and a broken one through state 4 to find the boundary again. Without a footer
      // it uses the same states as the others.
      if (d->footer_bytes != 0) {
        d->state_incomplete = 4;
        d->state_complete = 3;
      }
      ctx->cx3_last_frame_counter = 255;
    }
    d->frame_start = test;
    d->state_init = USB_CX3_GetPoolStateInit(ctx);
    d->state = d->state_init;
    d->remembered_entry = -1;
    d->collected = 0;
    r = USB_CX3_CalculatePayloadParams(ctx);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Size and count come from the computation above and are sent before the start request, so the
  // bridge has them when it begins to stream.
  const uint32_t size = ctx->payload_transfer_size;
  r = ctx->handlers.WriteData(ctx, DAL_UNIT_CPU, CX3_REQUEST_PAYLOAD_TRANSFER_SIZE, &size, 4);
  if (r != GC_ERR_SUCCESS) return PostFailedRequest(r);
  const uint16_t count = static_cast<uint16_t>(ctx->payload_transfer_count);
  r = ctx->handlers.WriteData(ctx, DAL_UNIT_CPU, CX3_REQUEST_PAYLOAD_TRANSFER_COUNT, &count, 2);
  if (r != GC_ERR_SUCCESS) return PostFailedRequest(r);
  r = ctx->handlers.WriteData(
      ctx, DAL_UNIT_CPU,
      ctx->cx3_test_pattern_on ? CX3_REQUEST_START_TEST_PATTERN : CX3_REQUEST_START, nullptr, 0);
  if (r != GC_ERR_SUCCESS) return PostFailedRequest(r);
  // Block ids start over with this: the first frame that is counted gets 1.
  std::atomic_ref<uint32_t>(ctx->frames_delivered).store(0);
  ctx->cx3_frames_to_drop = ctx->cx3_drop_count;
  Sleep(CX3_START_SETTLE_MS);
  // Set last, after the bridge has had its settle time. Until then USB_CX3_WaitForEvent answers
  // that the stream is not initialized.
  StoreFlag(ctx->is_grabbing, 1);
  return GC_ERR_SUCCESS;
}

GC_ERROR DAL_USB_ZA_CX3_DataStreamStopAcquisition(DAL_Context* ctx, uint32_t) {
  KV_LOG(KV_DL_DETAIL, "USB_ZA_CX3_DataStreamStopAcquisition\n");
  if (ctx == nullptr || ctx->device_ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Cleared before the lock is taken, so the frame assembly returns at its next look at the flag.
  // A waiter blocked on an entry gets there when its event or its timeout comes.
  StoreFlag(ctx->is_grabbing, 0);
  {
    QueueLock lock(ctx);
    USB_CX3_Device* d = USB_CX3_DeviceOf(ctx);
    d->commit_index = 0;
    d->consume_index = 0;
  }
  // The stop request has to match the start request, so cx3_test_pattern_on must keep its value
  // from start to stop.
  return ctx->handlers.WriteData(
      ctx, DAL_UNIT_CPU,
      ctx->cx3_test_pattern_on ? CX3_REQUEST_STOP_TEST_PATTERN : CX3_REQUEST_STOP, nullptr, 0);
}
