// USB3 Vision frame path: the stream layout negotiated with the camera, the
// announce that cuts a buffer into the transfers of one frame, frame
// completion inside the client's event wait, stall recovery, the discard of
// outstanding transfers and the stream information.
//
// Buffers are the generic USB back end's records (ACQ_BUFFER_USB); queueing,
// submission within the commit limits, revoke and restart are that back
// end's. The commit counters, the cursors and the input queue change only
// under the device record's queue lock, which the queue calls share; the
// lock is never held over the wait on a completion event.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include "API/kvGenTL/common/BufferCopy.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Layers/DAL/DAL_U3V/DAL_U3V.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_Internal.h"
#include "USB30/UsbBackend.h"
#include "platform/kv_log.h"
#include "usb3vision/U3V_Handlers.h"

namespace {

using QueueLock = usb_stream::DeviceQueueLock;
using usb_stream::Head;
using usb_stream::LoadFlag;
using usb_stream::Read16;
using usb_stream::Read32;
using usb_stream::Read64;

constexpr int kLineInfoCtx = 760;
constexpr int kLineInfoType = 764;
constexpr int kLineInfoSize = 768;
constexpr int kLineAnnounceNegotiate = 540;
constexpr int kLineAnnounceRanges = 640;
constexpr int kLineRestart = 712;

// A trailer's bytes up to the end of its 16-bit status word.
constexpr uint32_t kTrailerMinimumBytes = U3V_TRAILER_STATUS_OFFSET + 2;

// How long a framing resynchronisation waits for the cancelled transfers of
// the head buffer (real time).
constexpr auto kResyncCancelLimit = std::chrono::milliseconds(2000);

#define U3V_FRAME_FATAL(words, name, line)                                                 \
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: " words " in:../Layers/DAL/DAL_U3V %s/Line:%d\n", \
         name, line)

[[nodiscard]] bool Idle(const USB_SubTransfer& sub) {
  return sub.pending.load() == 0 && sub.in_completion.load() == 0;
}

// Frees what an announce allocated.
void ReleaseRecord(ACQ_BUFFER_USB* b, uint32_t count) {
  if (b == nullptr) return;
  const UsbBackend* usb = GetUsbBackend();
  if (b->sub_transfers != nullptr) {
    for (uint32_t i = 0; i < count; ++i) {
      if (b->sub_transfers[i].transfer != nullptr) usb->free_transfer(b->sub_transfers[i].transfer);
      // Closing an event this record owns cannot fail.
      if (b->sub_transfers[i].event != nullptr) (void)CloseHandle(b->sub_transfers[i].event);
    }
  }
  delete[] b->sub_transfers;
  std::free(b->leader);
  std::free(b->trailer);
  std::free(b);
}

// Puts a head buffer whose frame broke back into step with the camera: its
// outstanding transfers are cancelled (waiting a bounded time for their
// completions), it is counted lost and queued again at the end of the input
// queue from its first sub-buffer, so that the next buffer's leader meets
// the next frame's leader. Called with the queue lock held.
void Resynchronise(DAL_Context* ctx, ACQ_BUFFER_USB* b) {
  const UsbBackend* usb = GetUsbBackend();
  for (uint32_t i = 0; i < b->sub_transfer_count; ++i) {
    if (b->sub_transfers[i].pending.load() != 0) usb->cancel_transfer(b->sub_transfers[i].transfer);
  }
  const auto deadline = std::chrono::steady_clock::now() + kResyncCancelLimit;
  bool idle = true;
  for (uint32_t i = 0; i < b->sub_transfer_count; ++i) {
    USB_SubTransfer& sub = b->sub_transfers[i];
    while (!Idle(sub) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    idle = idle && Idle(sub);
    if (sub.committed != 0) {
      ctx->committed_bytes -= sub.size;
      ctx->committed_count -= 1;
      sub.committed = 0;
    }
  }
  ctx->frames_incomplete += 1;
  // The head of the input queue, under the lock held here: the remove finds it.
  (void)DAL_COMMON_Device_InputQueueRemove(ctx->device_ctx, &b->common);
  b->common.queued = 0;
  if (ctx->resume_buffer == b) ctx->resume_buffer = nullptr;
  if (!idle) {
    // A transfer still owned by libusb cannot be submitted again; the
    // buffer stays out of the queue until a flush or revoke.
    KV_LOG(KV_DL_ERROR, "Data_Input_Poll_Task: a cancelled transfer is still pending\n");
    return;
  }
  // A buffer that cannot be queued again stays out of the queue until a flush or revoke, as one
  // with a pending transfer does; the caller answers the broken frame.
  (void)USB_QueueBuffer(ctx, b);
}

// Logs the leader fields that lie inside the received bytes and the block.
void TraceLeader(const uint8_t* leader, uint32_t received, uint32_t block) {
  const uint32_t valid = received < block ? received : block;
  if (valid >= 62) {
    KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task Leader exp %08X gpi %08X\n",
           static_cast<unsigned>(Read32(leader + 52)), static_cast<unsigned>(Read16(leader + 60)));
  }
  if (valid >= 12) {
    KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task Leader found Bid %08X\n",
           static_cast<unsigned>(Read32(leader + 8)));
  }
  if (valid >= 40) {
    KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task Leader pix format:x%08X dim:%dx%d\n",
           static_cast<unsigned>(Read32(leader + 28)), static_cast<int>(Read32(leader + 32)),
           static_cast<int>(Read32(leader + 36)));
  }
}

// The head buffer is put back in step and counted lost; the transfers of the
// buffers behind it may have taken blocks of the next frame out of step
// already (a lost trailer leaves the next leader in the trailer's place), so
// the wait restarts the camera's stream too.
[[nodiscard]] GC_ERROR Unrecognised(DAL_Context* ctx, ACQ_BUFFER_USB* b, const char* line) {
  KV_LOG(KV_DL_FATAL, "%s", line);
  Resynchronise(ctx, b);
  ctx->stream_out_of_step = 1;
  return GC_ERR_INVALID_BUFFER;
}

// The camera's acquisition aborted and its stream switched off (which drops
// what it had not sent), every queued buffer's transfers in flight again
// from the start, the stream and the acquisition started again; the frame
// the restart cuts counts as incomplete when count_lost is set.
[[nodiscard]] GC_ERROR RestartCameraStream(DAL_Context* ctx, bool count_lost) {
  if (U3V_SetReg(ctx, 0, FGenTL_FID_AcquisitionAbort, 1) != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "U3V_CheckTimeout: Couldn't abort acquisition\n");
    return GC_ERR_SUCCESS;
  }
  U3V_Streaming& s = ctx->u3v_handlers->stream;
  if (s.SetFlag(FLAG_STREAM_ENABLE, false) != 0) {
    KV_LOG(KV_DL_FATAL, "U3V_CheckTimeout: Couldn't stop streaming\n");
  } else {
    const GC_ERROR r = USB_RestartStreaming(ctx);
    if (r != GC_ERR_SUCCESS) {
      U3V_FRAME_FATAL("Expected GC_ERR_SUCCESS", "U3V_CheckTimeout", kLineRestart);
      return r;
    }
    if (s.SetFlag(FLAG_STREAM_ENABLE, true) != 0) {
      KV_LOG(KV_DL_FATAL, "U3V_CheckTimeout: Couldn't start streaming\n");
    }
  }
  if (U3V_SetReg(ctx, 0, FGenTL_FID_AcquisitionStart, 1) != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "U3V_CheckTimeout: Couldn't start acquisition\n");
  }
  if (count_lost) {
    QueueLock lock(ctx);
    ctx->frames_incomplete += 1;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

GC_ERROR U3V_UpdatePayloadSize(DAL_Context* ctx) {
  try {
    U3V_Streaming& s = ctx->u3v_handlers->stream;
    uint32_t status = s.Get_SIRM_Info_From_Camera();
    if (status != 0) {
      KV_LOG(KV_DL_ERROR, "Error on ctx->u3v_handlers->stream.Get_SIRM_Info_From_Camera()");
      return U3V_StatusToGCError(status);
    }
    KV_LOG(KV_DL_TRACE, "U3V_UpdatePayloadSize data read from camera...\n");
    KV_LOG(KV_DL_TRACE, "required_payload_size %d\n", static_cast<int>(s.sirm.required_payload_size));
    KV_LOG(KV_DL_TRACE, "U3V_UpdatePayloadSize Prepare_SIRM ...\n");
    status = s.Prepare_SIRM();
    if (status != 0) {
      KV_LOG(KV_DL_ERROR, "Error on ctx->u3v_handlers->stream.Prepare_SIRM()");
      return U3V_StatusToGCError(status);
    }
    KV_LOG(KV_DL_TRACE, "U3V_UpdatePayloadSize calculated values ...\n");
    KV_LOG(KV_DL_TRACE, "payload_transfer_size %d\n", static_cast<int>(s.sirm.payload_transfer_size));
    KV_LOG(KV_DL_TRACE, "payload_transfer_count %d\n",
           static_cast<int>(s.sirm.payload_transfer_count));
    KV_LOG(KV_DL_TRACE, "payload_ftransfer1_size %d\n",
           static_cast<int>(s.sirm.payload_ftransfer1_size));
    KV_LOG(KV_DL_TRACE, "payload_ftransfer2_size %d\n",
           static_cast<int>(s.sirm.payload_ftransfer2_size));
    status = s.Set_SIRM_Info_To_Camera();
    if (status != 0) {
      KV_LOG(KV_DL_ERROR, "Error on ctx->u3v_handlers->stream.Set_SIRM_Info_To_Camera()");
      return U3V_StatusToGCError(status);
    }
    // The layout record takes the layout once the camera holds it: after a
    // refused write the record still differs from the camera's payload
    // size, so the next announce negotiates again.
    QueueLock lock(ctx);
    ctx->required_payload_size = s.sirm.required_payload_size;
    ctx->maximum_leader_size = s.sirm.maximum_leader_size;
    ctx->payload_transfer_size = s.sirm.payload_transfer_size;
    ctx->payload_transfer_count = s.sirm.payload_transfer_count;
    ctx->payload_ftransfer1_size = s.sirm.payload_ftransfer1_size;
    ctx->payload_ftransfer2_size = s.sirm.payload_ftransfer2_size;
    ctx->maximum_trailer_size = s.sirm.maximum_trailer_size;
  } catch (const std::exception& e) {
    KV_LOG(KV_DL_ERROR, "U3V_UpdatePayloadSize error:%s\n", e.what());
    return GC_ERR_ERROR;
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR U3V_AnnounceBuffer(DAL_Context* ctx, void* pBuffer, size_t iSize, void* pPrivate,
                            BUFFER_HANDLE* phBuffer) {
  KV_LOG(KV_DL_TRACE, "U3V_AnnounceBuffer started size:%d\n", static_cast<int>(iSize));
  U3V_Handlers* u3v = ctx->u3v_handlers;
  U3V_Streaming& s = u3v->stream;
  int32_t announced = 0;
  {
    QueueLock lock(ctx);
    announced = ctx->device_ctx->announced.count;
  }
  bool negotiate = announced == 0;
  if (!negotiate) {
    // A layout that cannot be read is negotiated anew: the negotiation reads
    // it again and answers a refusal.
    const uint32_t read = s.Get_SIRM_Info_From_Camera();
    QueueLock lock(ctx);
    negotiate = read != 0 || s.sirm.required_payload_size != ctx->required_payload_size;
  }
  if (negotiate) {
    const GC_ERROR r = U3V_UpdatePayloadSize(ctx);
    if (r != GC_ERR_SUCCESS) {
      U3V_FRAME_FATAL("Expected GC_ERR_SUCCESS", "U3V_AnnounceBuffer", kLineAnnounceNegotiate);
      return r;
    }
  }
  USB_PayloadLayout l;
  {
    QueueLock lock(ctx);
    l = USB_LayoutOf(ctx);
  }
  const uint64_t needed = static_cast<uint64_t>(l.payload_transfer_count) * l.payload_transfer_size +
                          l.payload_ftransfer1_size + l.payload_ftransfer2_size;
  if (iSize < needed) {
    KV_LOG(KV_DL_FATAL, "U3V_AnnounceBuffer: Error: Buffer size is too small\n");
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  auto* b = static_cast<ACQ_BUFFER_USB*>(std::calloc(1, sizeof(ACQ_BUFFER_USB)));
  if (b == nullptr) {
    KV_LOG(KV_DL_FATAL, "U3V_AnnounceBuffer: Error: Couldn't allocate buffer\n");
    return GC_ERR_OUT_OF_MEMORY;
  }
  const uint32_t count = l.payload_transfer_count + 2 + (l.payload_ftransfer1_size ? 1 : 0) +
                         (l.payload_ftransfer2_size ? 1 : 0);
  b->sub_transfers = new (std::nothrow) USB_SubTransfer[count]();
  // The transfers fill only the camera's leader and trailer sizes, but the
  // buffer information reads the back end's whole block layout (words up to
  // byte 151), so the storage is never smaller than that block; bytes the
  // camera did not send read as 0.
  b->leader = static_cast<uint8_t*>(
      std::calloc(1, std::max<size_t>(l.maximum_leader_size, USB_BLOCK_AREA)));
  b->trailer = static_cast<uint8_t*>(
      std::calloc(1, std::max<size_t>(l.maximum_trailer_size, USB_BLOCK_AREA)));
  if (b->sub_transfers == nullptr || b->leader == nullptr || b->trailer == nullptr) {
    KV_LOG(KV_DL_FATAL, "U3V_AnnounceBuffer: Error: Couldn't allocate memory\n");
    ReleaseRecord(b, 0);
    return GC_ERR_OUT_OF_MEMORY;
  }
  KV_LOG(KV_DL_TRACE, "U3V_AnnounceBuffer: Buff:%05d SubBuff:%d\n", static_cast<int>(announced), 0);
  auto* memory = static_cast<uint8_t*>(pBuffer);
  uint32_t at = 0;
  uint32_t total = 0;
  bool events_ok = true;
  auto add = [&](uint8_t* data, uint32_t size, uint32_t kind) {
    USB_SubTransfer& sub = b->sub_transfers[at++];
    sub.data = data;
    sub.size = size;
    sub.kind = kind;
    sub.event = CreateEvent(nullptr, 1, 0, nullptr);
    events_ok = events_ok && sub.event != nullptr;
    total += size;
  };
  add(b->leader, l.maximum_leader_size, USB_ST_LEADER);
  for (uint32_t k = 0; k < l.payload_transfer_count; ++k) {
    add(memory + static_cast<size_t>(k) * l.payload_transfer_size, l.payload_transfer_size,
        USB_ST_PAYLOAD);
  }
  const size_t finals = static_cast<size_t>(l.payload_transfer_count) * l.payload_transfer_size;
  if (l.payload_ftransfer1_size != 0) add(memory + finals, l.payload_ftransfer1_size, USB_ST_FINAL1);
  if (l.payload_ftransfer2_size != 0) {
    add(memory + finals + l.payload_ftransfer1_size, l.payload_ftransfer2_size, USB_ST_FINAL2);
  }
  add(b->trailer, l.maximum_trailer_size, USB_ST_TRAILER);
  b->sub_transfer_count = count;
  b->total_transfer_bytes = total;
  if (!events_ok) {
    KV_LOG(KV_DL_FATAL, "U3V_AnnounceBuffer: Error: Couldn't allocate memory\n");
    ReleaseRecord(b, count);
    return GC_ERR_OUT_OF_MEMORY;
  }
  const UsbBackend* usb = GetUsbBackend();
  for (uint32_t i = 0; i < count; ++i) {
    b->sub_transfers[i].transfer = usb->alloc_transfer(0);
    if (b->sub_transfers[i].transfer == nullptr) {
      KV_LOG(KV_DL_FATAL, "U3V_AnnounceBuffer can't allocate libusb_transfer\n");
      ReleaseRecord(b, count);
      return GC_ERR_OUT_OF_MEMORY;
    }
  }
  b->user_memory = 1;
  b->common.memory = pBuffer;
  b->common.user_pointer = pPrivate;
  b->payload_transfer_size = l.payload_transfer_size;
  b->payload_transfer_count = l.payload_transfer_count;
  b->payload_ftransfer1_size = l.payload_ftransfer1_size;
  b->payload_ftransfer2_size = l.payload_ftransfer2_size;
  b->size = static_cast<uint32_t>(iSize < UINT32_MAX ? iSize : UINT32_MAX);
  {
    QueueLock lock(ctx);
    if (ctx->usb_streaming_endpoint == 0) {
      ctx->usb_streaming_endpoint = static_cast<uint8_t>(s.Get_Endpoint());
    }
    const GC_ERROR added = DAL_COMMON_Device_AddAnnounced(ctx->device_ctx, &b->common);
    if (added != GC_ERR_SUCCESS) {
      lock.Unlock();
      ReleaseRecord(b, count);
      return added;
    }
    b->buffer_id = b->common.index;
  }
  *phBuffer = b;
  const GC_ERROR r = USB_UpdateTransportCommitRanges(ctx);
  if (r != GC_ERR_SUCCESS) {
    U3V_FRAME_FATAL("Expected GC_ERR_SUCCESS", "U3V_AnnounceBuffer", kLineAnnounceRanges);
    return r;
  }
  KV_LOG(KV_DL_TRACE, "U3V_AnnounceBuffer finished OK\n");
  return GC_ERR_SUCCESS;
}

GC_ERROR U3V_Data_Input_Poll_Task(DAL_Context* ctx, uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task started\n");
  QueueLock lock(ctx);
  ACQ_BUFFER_USB* b = Head(ctx);
  if (b == nullptr) {
    KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task exited because some condition is NULL\n");
    return GC_ERR_NOT_AVAILABLE;
  }
  KV_LOG(KV_DL_TRACE, "U3V_Data_Input_Poll_Task %08X\n",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(b)));
  uint32_t index = b->completion_cursor;
  if (index >= b->sub_transfer_count || b->sub_transfers[index].event == nullptr) {
    KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task exited because some condition is NULL\n");
    return GC_ERR_NOT_INITIALIZED;
  }
  DWORD start = GetTickCount();
  uint32_t remaining = timeout_ms;
  const uint32_t trailer_place = b->payload_transfer_count + 1 +
                                 (b->payload_ftransfer1_size ? 1 : 0) +
                                 (b->payload_ftransfer2_size ? 1 : 0);
  for (;;) {
    USB_SubTransfer* sub = &b->sub_transfers[index];
    KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task wait for event. Frame:%05d SubBuf:%d\n",
           static_cast<int>(b->common.index), static_cast<int>(index));
    HANDLE event = sub->event;
    lock.Unlock();
    const DWORD w = WaitForSingleObject(event, remaining);
    lock.Lock();
    if (w != WAIT_OBJECT_0) {
      KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task hEvent timeout\n");
      return GC_ERR_TIMEOUT;
    }
    KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task hEvent\n");
    if (LoadFlag(ctx->is_grabbing) == 0) return GC_ERR_NOT_INITIALIZED;
    // A flush or restart during the wait put the queue right already.
    if (Head(ctx) != b || b->completion_cursor != index || sub->committed == 0 ||
        sub->pending.load() != 0 || sub->transfer->status == LIBUSB_TRANSFER_CANCELLED) {
      return GC_ERR_TIMEOUT;
    }
    const int32_t n = sub->transfer->actual_length;
    KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task rx %d trans %d fr %d\n", static_cast<int>(n),
           static_cast<int>(index), static_cast<int>(b->common.index));
    (void)ResetEvent(event);  // resetting the transfer's own event cannot fail
    ctx->committed_bytes -= sub->size;
    ctx->committed_count -= 1;
    sub->committed = 0;
    const uint32_t received = n > 0 ? static_cast<uint32_t>(n) : 0u;
    const uint32_t first = received >= 4 ? Read32(sub->data) : 0u;
    bool recognised = received >= 4;
    if (recognised) {
      switch (sub->kind) {
        case USB_ST_LEADER:
          recognised = first == USB_LEADER_MAGIC;
          if (recognised) {
            sub->received = received;
            b->received_payload = 0;
            TraceLeader(b->leader, received, sub->size);
          }
          break;
        case USB_ST_TRAILER:
          // A trailer must reach its status word: the block past the bytes
          // received still holds an earlier frame's trailer.
          recognised = first == USB_TRAILER_MAGIC && received >= kTrailerMinimumBytes;
          if (recognised) {
            sub->received = received;
            if (received >= 32 && sub->size >= 32) {
              KV_LOG(KV_DL_TRACE,
                     "Data_Input_Poll_Task Trailer found status %04X vd %08X Y %08X BID:%08d\n",
                     static_cast<unsigned>(Read16(b->trailer + 16)),
                     static_cast<unsigned>(Read32(b->trailer + 20)),
                     static_cast<unsigned>(Read32(b->trailer + 28)),
                     static_cast<int>(Read64(b->trailer + 8)));
            }
          }
          break;
        case USB_ST_PAYLOAD:
        case USB_ST_FINAL1:
        case USB_ST_FINAL2:
          recognised = first != USB_LEADER_MAGIC && first != USB_TRAILER_MAGIC;
          if (recognised) {
            sub->received = received;
            b->received_payload += received;
          }
          break;
        default:
          recognised = false;
          break;
      }
    } else if (n > 0 && sub->kind != USB_ST_LEADER && sub->kind != USB_ST_TRAILER) {
      // A payload piece of fewer than four bytes holds no magic word.
      recognised = true;
      sub->received = received;
      b->received_payload += received;
    }
    if (!recognised) {
      return Unrecognised(ctx, b, "!!!Data_Input_Poll_Task Unrecognized data\n");
    }
    // A submission that fails is taken up again from resume_buffer by the next commit; the frame in
    // hand goes on.
    (void)USB_CommitBuffers(ctx, b);
    KV_LOG(KV_DL_TRACE, "Data_Input_Poll_Task\n");
    if (index == trailer_place) {
      b->completion_cursor = 0;
      if (sub->kind == USB_ST_TRAILER) return GC_ERR_SUCCESS;
      return Unrecognised(ctx, b, "!!!Data_Input_Poll_Task Improper sub buffer\n");
    }
    ++index;
    b->completion_cursor = index;
    if (index >= b->sub_transfer_count) {
      b->completion_cursor = 0;
      return Unrecognised(ctx, b, "!!!Data_Input_Poll_Task Out of sub buffers\n");
    }
    if (b->sub_transfers[index].event == nullptr) {
      KV_LOG(KV_DL_FATAL, "!!!Data_Input_Poll_Task error null events\n");
      return GC_ERR_NOT_INITIALIZED;
    }
    const DWORD now = GetTickCount();
    const DWORD spent = now - start;
    start = now;
    remaining = spent >= remaining ? 0 : remaining - spent;
  }
}

GC_ERROR U3V_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms) {
  KV_LOG(KV_DL_TRACE, "U3V_WaitForEvent started\n");
  if (!ctx->u3v_handlers->stream.IsStreamEnabled()) return GC_ERR_NOT_INITIALIZED;
  const GC_ERROR r = U3V_Data_Input_Poll_Task(ctx, timeout_ms);
  if (r != GC_ERR_SUCCESS) {
    // The cut frame counted lost already; the stream starts over at the
    // camera's next frame (a stop in the meantime ends it anyway).
    if (usb_stream::TakeOutOfStep(ctx) && ctx->u3v_handlers->stream.IsStreamEnabled()) {
      // The wait's own failure is answered; a restart that fails leaves the stream for the next
      // wait to find out of step.
      (void)RestartCameraStream(ctx, false);
    }
    return r;
  }
  QueueLock lock(ctx);
  ACQ_BUFFER_USB* b = Head(ctx);
  if (b == nullptr) {
    KV_LOG(KV_DL_ERROR, "U3V_WaitForEvent: Error: input queue is empty\n");
    return GC_ERR_INVALID_BUFFER;
  }
  // Off the input queue before it is posted, so that whoever takes it from
  // the output queue may queue it again at once.
  // the head of the input queue, under the lock held here: the remove finds it
  (void)DAL_COMMON_Device_InputQueueRemove(ctx->device_ctx, &b->common);
  b->common.queued = 0;
  if (ctx->resume_buffer == b) ctx->resume_buffer = nullptr;
  const uint16_t status = Read16(b->trailer + U3V_TRAILER_STATUS_OFFSET);
  const bool incomplete = status == 0xA100 || status == 0xA101;
  ctx->frames_delivered += 1;
  if (incomplete) ctx->frames_incomplete += 1;
  const uint32_t frame = b->common.index;
  lock.Unlock();
  const GC_ERROR posted = DAL_COMMON_Device_NewBufferEventComes(
      ctx, incomplete ? 2 : 1, &b->common,
      incomplete ? static_cast<int32_t>(b->received_payload != 0) : 1);
  if (posted != GC_ERR_SUCCESS) return posted;
  KV_LOG(KV_DL_TRACE, "U3V_WaitForEvent moving frame number to %d\n", static_cast<int>(frame));
  return GC_ERR_SUCCESS;
}

GC_ERROR U3V_CheckTimeout(DAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "U3V_CheckTimeout started\n");
  uint32_t status = 0;
  if (U3V_GetReg(ctx, 0, FGenTL_FID_DeviceStatus, &status) != GC_ERR_SUCCESS) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_TRACE, "U3V_CheckTimeout Device status %08X\n", static_cast<unsigned>(status));
  uint32_t committed = 0;
  {
    QueueLock lock(ctx);
    committed = ctx->committed_count;
  }
  if ((status & 0x200u) == 0 || committed == 0) return GC_ERR_SUCCESS;
  const GC_ERROR r = RestartCameraStream(ctx, true);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_FATAL, "U3V_CheckTimeout: Streaming endpoint has been reset\n");
  return GC_ERR_SUCCESS;
}

GC_ERROR U3V_FlushQueue_AcqQueueAllDiscard(DAL_Context* ctx) {
  USB_CancelAllTransfers(ctx);
  // Best effort: a stuck endpoint shows at the next transfer.
  (void)ctx->u3v_handlers->usb_dev.ResetEndpoint(ctx->u3v_handlers->stream.Get_Endpoint());
  int32_t announced = 0;
  {
    QueueLock lock(ctx);
    for (DAL_BufferNode* n = ctx->device_ctx->input_queue.head; n != nullptr; n = n->next) {
      auto* b = reinterpret_cast<ACQ_BUFFER_USB*>(n->buffer);
      for (uint32_t i = 0; i < b->sub_transfer_count; ++i) b->sub_transfers[i].committed = 0;
    }
    ctx->committed_bytes = 0;
    ctx->committed_count = 0;
    ctx->resume_buffer = nullptr;
    ctx->stream_out_of_step = 0;
    announced = ctx->device_ctx->announced.count;
  }
  Sleep(static_cast<DWORD>(announced / 10));
  return GC_ERR_SUCCESS;
}

GC_ERROR U3V_DataStreamGetInfo(DAL_Context* ctx, uint32_t iInfoCmd, int32_t* piType,
                               void* pBuffer, size_t* piSize) {
  if (ctx == nullptr) {
    U3V_FRAME_FATAL("ctx is NULL", "U3V_DataStreamGetInfo", kLineInfoCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "U3V_DataStreamGetInfo id:%d\n", static_cast<int>(iInfoCmd));
  if (piType == nullptr) {
    U3V_FRAME_FATAL("piType is null", "U3V_DataStreamGetInfo", kLineInfoType);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (piSize == nullptr) {
    U3V_FRAME_FATAL("piSize is null", "U3V_DataStreamGetInfo", kLineInfoSize);
    return GC_ERR_INVALID_PARAMETER;
  }
  BufferCopy v;
  QueueLock lock(ctx);
  switch (iInfoCmd) {
    case 1: v.SetInteger(ctx->frames_delivered, INFO_DATATYPE_UINT64); break;
    case 2: v.SetInteger(ctx->frames_underrun, INFO_DATATYPE_UINT64); break;
    case 3: v.SetInteger(ctx->device_ctx->announced.count, INFO_DATATYPE_SIZET); break;
    case 8: v.SetBool8(LoadFlag(ctx->is_grabbing)); break;
    case 9: v.SetBool8(0); break;
    case 13:
      v.SetInteger(int64_t{1} << ((ctx->u3v_handlers->stream.sirm.info >> 24) % 32),
                   INFO_DATATYPE_SIZET);
      break;
    case 1001: v.SetInteger(USB_MAX_BUFFERS, INFO_DATATYPE_UINT32); break;
    case 1002: v.SetInteger(ctx->frames_incomplete, INFO_DATATYPE_UINT32); break;
    case 1003: v.SetInteger(ctx->announced_snapshot, INFO_DATATYPE_UINT32); break;
    case 1004: v.SetInteger(1, INFO_DATATYPE_UINT32); break;
    default:
      KV_LOG(KV_DL_WARNING, "U3V_DataStreamGetInfo Warning: not implemented infoCmd:%d\n",
             static_cast<int>(iInfoCmd));
      return GC_ERR_NOT_IMPLEMENTED;
  }
  return v.CopyValue(piType, pBuffer, piSize);
}
