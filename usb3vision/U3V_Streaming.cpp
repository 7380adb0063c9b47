/*
 * Receives camera frames through a ring of asynchronous bulk transfers. Start disables the
 * camera's stream, reads its requirements, works out and writes back the transfer sizes, queues
 * the ring, starts the thread and only then enables the stream. The thread takes one transfer at a
 * time, leader, payload, trailer, hands a finished frame to the callback and queues the next slot.
 * Control calls and the thread meet in stop_request, the pause and delay settings and the
 * counters. The ring may be freed only when the thread has ended and no transfer is pending, an
 * order Close and DeallocateBuffers keep.
 */
#include "usb3vision/U3V_Streaming.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "USB30/UsbBackend.h"
#include "platform/kv_log.h"
#include "usb3vision/U3V_ConsumerRegisterList.h"

namespace {

void LogError(const char* text) { KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"%s\"\n", text); }

void LogCallError(const char* call) {
  KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"Error on function (\" \"%s\" \")\"\n", call);
}

[[nodiscard]] uint32_t StreamError(const char* text) {
  LogError(text);
  return U3V_STAT_STREAM_ERROR;
}

// Works only for an alignment that is a power of two. With 1000 and 16 the sum 1015 is masked to
// 1008; a multiple stays as it is, and 0 stays 0.
[[nodiscard]] uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Each byte is widened before its shift, because a plain int would overflow when the top byte is
// 0x80 or more.
[[nodiscard]] uint32_t Le32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

void DefaultErrorCallback(uint32_t code, void* /*data*/) {
  std::printf("*** Streaming fatal error occoured x%x\n", code);
  std::fflush(stdout);
}

// Spins for the given microseconds, yielding between clock readings.
void SpinMicroseconds(uint32_t microseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

// How long DeallocateBuffers waits for cancelled transfers to come back.
constexpr auto kCancelWait = std::chrono::milliseconds(2000);

}  // namespace

// Both pointers are borrowed and must outlive the stream, since even the destructor may use the
// USB device.
U3V_Streaming::U3V_Streaming(HA_USB_Device* usb_device, U3V_ConsumerRegisterList* register_list)
    : usb_dev(usb_device), genapi(register_list) {}

U3V_Streaming::~U3V_Streaming() {
  // A destructor has no one to answer; Close logs its own failures.
  if (HasThread() || ring != nullptr) (void)Close();
}

// The address is kept twice: endpoint is used for resets and the byte in pipe for the asynchronous
// reads, so the two must change together.
void U3V_Streaming::SetEndpoint(uint32_t endpoint_address) {
  endpoint = endpoint_address;
  pipe.bytes[HA_USB_PIPE_ENDPOINT_BYTE] = static_cast<uint8_t>(endpoint_address);
}

// The top byte of the info register is an exponent: 0x04000000 gives 1 << 4, an alignment of 16
// bytes. The remainder keeps the shift below 32, beyond which it would be undefined. The result is
// a power of two, as AlignUp needs.
uint32_t U3V_Streaming::Alignment() const { return 1u << ((sirm.info >> 24) % 32); }

uint32_t U3V_Streaming::Get_SIRM_Info_From_Camera() {
  KV_LOG(KV_DL_DETAIL, "Get_SIRM_Info_From_Camera...\n");
  uint32_t status = genapi->GetValue32(U3V_SIRM_INFO, &sirm.info);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("genapi->GetValue32(U3V_SIRM_INFO,&sirm.info)");
    return status;
  }
  uint32_t ps = 0;
  status = genapi->GetValue32(U3V_SIRM_REQUIRED_PAYLOAD_SIZE, &ps);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("genapi->GetValue32(U3V_SIRM_REQUIRED_PAYLOAD_SIZE,&ps)");
    return status;
  }
  sirm.required_payload_size = ps;
  KV_LOG(KV_DL_DETAIL, "Get_SIRM_Info_From_Camera size:%d\n", static_cast<int>(ps));
  return U3V_GENCP_STAT_SUCCESS;
}

// Splits the payload into equal transfers and one aligned remainder. With an alignment of 1024, a
// transport buffer of 65536 and a payload of 200000, three transfers carry 196608 bytes and the
// remaining 3392 are rounded up to a final transfer of 4096. The results are used both for the
// camera's registers and for the ring, so the two sides cut a frame in the same places.
uint32_t U3V_Streaming::Prepare_SIRM() {
  const uint64_t payload = sirm.required_payload_size;
  if (payload == 0) return StreamError("Prepare_SIRM - Error zero SIRM_REQUIRED_PAYLOAD_SIZE");
  if (payload > (uint64_t{1} << 32)) {
    return StreamError("Prepare_SIRM - Error SIRM_REQUIRED_PAYLOAD_SIZE too big");
  }
  const uint32_t alignment = Alignment();
  // Rounds 52 bytes up to the alignment: 52 for 1, 64 for 16, 1024 for 1024. The trailer gets the
  // same size.
  const uint32_t leader = (alignment + 51) & ~(alignment - 1);
  sirm.maximum_leader_size = leader;
  // The limits are compared as signed values, before the alignment.
  if (static_cast<int32_t>(transport_buffer_size) <
      static_cast<int32_t>(minimum_transport_buffer_size)) {
    return StreamError("U3V_Streaming::Prepare_SIRM - too small trasnport buffer size");
  }
  if (static_cast<int32_t>(transport_buffer_size) >
      static_cast<int32_t>(maximum_transport_buffer_size)) {
    return StreamError("U3V_Streaming::Prepare_SIRM - too big trasnport buffer size");
  }
  const uint32_t transfer = AlignUp(transport_buffer_size, alignment);
  // A camera alignment beyond the largest transport buffer would round the
  // transfers (and the leader and trailer with them) past every size the
  // stream allows: refused before anything is stored.
  if (transfer > maximum_transport_buffer_size) {
    return StreamError("U3V_Streaming::Prepare_SIRM - too big trasnport buffer size");
  }
  // The rounded size replaces the configured one, so a later start begins from it; rounding it
  // again with the same alignment changes nothing.
  transport_buffer_size = transfer;
  const uint64_t count = payload / transfer;
  if (count > U3V_STREAM_MAX_PAYLOAD_TRANSFERS) {
    return StreamError("U3V_Streaming::Prepare_SIRM - too many payload buffers");
  }
  sirm.payload_transfer_size = transfer;
  sirm.payload_transfer_count = static_cast<uint32_t>(count);
  // A payload that divides evenly leaves 0 here, and AllocAndCommitBuffers then makes no final
  // transfer.
  sirm.payload_ftransfer1_size = AlignUp(static_cast<uint32_t>(payload % transfer), alignment);
  sirm.payload_ftransfer2_size = 0;
  sirm.maximum_trailer_size = leader;
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t U3V_Streaming::Set_SIRM_Info_To_Camera() {
  KV_LOG(KV_DL_TRACE, "SIRM transf_size:%d, count:%d, fin1:%d, fin2:%d, total:%d\n",
         static_cast<int>(sirm.payload_transfer_size),
         static_cast<int>(sirm.payload_transfer_count),
         static_cast<int>(sirm.payload_ftransfer1_size),
         static_cast<int>(sirm.payload_ftransfer2_size),
         static_cast<int>(sirm.payload_ftransfer1_size + sirm.payload_ftransfer2_size +
                          sirm.payload_transfer_size * sirm.payload_transfer_count));
  const struct {
    uint64_t key;
    uint32_t value;
    const char* call;
  } writes[] = {
      {U3V_SIRM_MAXIMUM_LEADER_SIZE, sirm.maximum_leader_size,
       "genapi->SetValue32(U3V_SIRM_MAXIMUM_LEADER_SIZE, sirm.maximum_leader_size)"},
      {U3V_SIRM_PAYLOAD_TRANSFER_SIZE, sirm.payload_transfer_size,
       "genapi->SetValue32(U3V_SIRM_PAYLOAD_TRANSFER_SIZE, sirm.payload_transfer_size)"},
      {U3V_SIRM_PAYLOAD_TRANSFER_COUNT, sirm.payload_transfer_count,
       "genapi->SetValue32(U3V_SIRM_PAYLOAD_TRANSFER_COUNT, sirm.payload_transfer_count)"},
      {U3V_SIRM_PAYLOAD_FTRANSFER1_SIZE, sirm.payload_ftransfer1_size,
       "genapi->SetValue32(U3V_SIRM_PAYLOAD_FTRANSFER1_SIZE, sirm.payload_ftransfer1_size)"},
      {U3V_SIRM_PAYLOAD_FTRANSFER2_SIZE, sirm.payload_ftransfer2_size,
       "genapi->SetValue32(U3V_SIRM_PAYLOAD_FTRANSFER2_SIZE, sirm.payload_ftransfer2_size)"},
      {U3V_SIRM_MAXIMUM_TRAILER_SIZE, sirm.maximum_trailer_size,
       "genapi->SetValue32(U3V_SIRM_MAXIMUM_TRAILER_SIZE, sirm.maximum_trailer_size)"},
  };
  // Stops at the first refused write, so the registers before it already hold the new values.
  for (const auto& write : writes) {
    const uint32_t status = genapi->SetValue32(write.key, write.value);
    if (status != U3V_GENCP_STAT_SUCCESS) {
      LogCallError(write.call);
      return status;
    }
  }
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t U3V_Streaming::SetFlag(uint32_t flag, bool on) {
  if (flag != FLAG_STREAM_ENABLE) return StreamError("U3V_Streaming::SetFlag - unhandled flag");
  // fetch_or and fetch_and answer the old value, so the operation is repeated on it to get the
  // word to write: an old value of 5 becomes 4 when switched off, with the other bits kept. The
  // local copy changes even if the camera then refuses the write.
  const uint32_t control = on ? (sirm.control.fetch_or(1u) | 1u) : (sirm.control.fetch_and(~1u) & ~1u);
  const uint32_t status = genapi->SetValue32(U3V_SIRM_CONTROL, control);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("genapi->SetValue32(U3V_SIRM_CONTROL, sirm.control)");
  }
  return status;
}

// A second call on a running stream changes nothing and succeeds. Otherwise the first failing step
// ends the start and its status is answered.
uint32_t U3V_Streaming::Start() {
  if (started != 0) return U3V_GENCP_STAT_SUCCESS;
  // The camera takes the stream sizes only with its stream disabled: a
  // refused disable ends the start before anything is changed.
  const uint32_t disabled = SetFlag(FLAG_STREAM_ENABLE, false);
  if (disabled != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("SetFlag(FLAG_STREAM_ENABLE, false)");
    return disabled;
  }
  frame_number.store(0);
  submit_number = 0;
  // Every start puts the default error callback back, so one installed earlier is replaced. The
  // frame callback is left alone.
  error_callback = DefaultErrorCallback;
  error_callback_data = nullptr;
  // Each step uses what the one before stored. Open comes last so that transfers are already
  // queued when the camera is enabled and begins to send.
  const struct {
    uint32_t (U3V_Streaming::*step)();
    const char* call;
  } steps[] = {
      {&U3V_Streaming::Get_SIRM_Info_From_Camera, "Get_SIRM_Info_From_Camera()"},
      {&U3V_Streaming::Prepare_SIRM, "Prepare_SIRM()"},
      {&U3V_Streaming::Set_SIRM_Info_To_Camera, "Set_SIRM_Info_To_Camera()"},
      {&U3V_Streaming::Open, "Open()"},
  };
  for (const auto& step : steps) {
    const uint32_t status = (this->*step.step)();
    if (status != U3V_GENCP_STAT_SUCCESS) {
      LogCallError(step.call);
      return status;
    }
  }
  // If the enable fails, started stays 0 while the thread and the ring remain open. Stop, the next
  // Open or the destructor closes them.
  const uint32_t status = SetFlag(FLAG_STREAM_ENABLE, true);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("SetFlag(FLAG_STREAM_ENABLE, true)");
    return status;
  }
  started = 1;
  return U3V_GENCP_STAT_SUCCESS;
}

// Does not look at started, so it also cleans up after a start that failed halfway. Both steps run
// in every case, and the first failure is the one answered.
uint32_t U3V_Streaming::Stop() {
  uint32_t result = SetFlag(FLAG_STREAM_ENABLE, false);
  if (result != U3V_GENCP_STAT_SUCCESS) LogCallError("SetFlag(FLAG_STREAM_ENABLE, false)");
  // The ring is closed even when the camera did not take the write.
  const uint32_t status = Close();
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("Close()");
    if (result == U3V_GENCP_STAT_SUCCESS) result = status;
  }
  frame_number.store(0);
  submit_number = 0;
  started = 0;
  return result;
}

uint32_t U3V_Streaming::Open() {
  // A ring still open is closed first: one block and one thread at a time.
  // A ring Close could not free is tried again, and answered, by AllocAndCommitBuffers; the
  // endpoint is reset again below.
  if (HasThread() || ring != nullptr) (void)Close();
  if (endpoint == 0) return StreamError("U3V_Streaming::Open - Streaming endpoint is not defined");
  uint32_t status = usb_dev->ResetEndpoint(endpoint);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("usb_dev->ResetEndpoint(ep_streaming_in)");
    return status;
  }
  // Close leaves this flag at 1, so it must be cleared before the thread is created, or the thread
  // would end at once.
  stop_request.store(0);
  transfers_counter = 0;
  frame_payload_bytes = 0;
  // Forgetting the last block id keeps the first frame of a new run from being counted as a gap.
  last_block_id = 0;
  last_block_id_known = false;
  // The thread polls the descriptors as soon as it runs, so they must be complete before it is
  // created.
  status = AllocAndCommitBuffers();
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("AllocAndCommitBuffers()");
    return status;
  }
  thread = CreateThread(nullptr, 0, StreamingThread, this, 0, nullptr);
  if (thread == nullptr) {
    thread = INVALID_THREAD;
    // Clean-up after a failure whose code is answered.
    (void)DeallocateBuffers();
    return StreamError("U3V_Streaming::Open - Couldn't create streaming thread");
  }
  return U3V_GENCP_STAT_SUCCESS;
}

// Must not be called from the frame or error callback: both run on the streaming thread, which
// would then wait for its own end. The order is to ask for the stop, wait for the thread, reset
// the endpoint and only then free the ring.
uint32_t U3V_Streaming::Close() {
  stop_request.store(1);
  if (HasThread()) {
    // Each failed attempt costs the poll wait plus 10 ms. After the last one a warning is logged
    // and the wait becomes endless.
    for (uint32_t attempt = 1; attempt <= U3V_STREAM_CLOSE_WAITS; ++attempt) {
      if (WaitForSingleObject(thread, U3V_STREAM_POLL_WAIT_MS) == WAIT_OBJECT_0) break;
      Sleep(10);
      if (attempt == U3V_STREAM_CLOSE_WAITS) {
        KV_LOG(KV_DL_WARNING, "U3V_Streaming::Close - timeout on wait for StreamingThread closed\n");
        // The ring is freed below: the thread must be gone first.
        // The endless wait ends only when the thread has.
        (void)WaitForSingleObject(thread, INFINITE);
      }
    }
    // Closing the thread handle this object owns; nothing follows from it.
    (void)CloseHandle(thread);
    thread = INVALID_THREAD;
  }
  // A failed reset does not skip the release of the buffers; the earlier of the two failures is
  // answered.
  uint32_t result = usb_dev->ResetEndpoint(endpoint);
  if (result != U3V_GENCP_STAT_SUCCESS) LogCallError("usb_dev->ResetEndpoint(ep_streaming_in)");
  const uint32_t status = DeallocateBuffers();
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogCallError("DeallocateBuffers()");
    if (result == U3V_GENCP_STAT_SUCCESS) result = status;
  }
  return result;
}

uint32_t U3V_Streaming::AllocAndCommitBuffers() {
  // A ring whose transfers are still pending is kept, not replaced: its
  // descriptors cannot be queued again.
  if (ring != nullptr) {
    const uint32_t freed = DeallocateBuffers();
    if (freed != U3V_GENCP_STAT_SUCCESS) return freed;
  }
  const uint32_t leader = sirm.maximum_leader_size;
  const uint32_t trailer = sirm.maximum_trailer_size;
  const uint32_t final1 = sirm.payload_ftransfer1_size;
  const uint32_t final2 = sirm.payload_ftransfer2_size;
  const uint32_t transfer = sirm.payload_transfer_size;
  const uint32_t count = sirm.payload_transfer_count;
  // Computed in 64 bits so that the product cannot wrap before the limit is checked. Sizes of 1024
  // for leader and trailer, 4096 for the final transfer and three times 65536 make a frame of
  // 202752 bytes.
  const uint64_t frame = uint64_t{leader} + trailer + final1 + final2 + uint64_t{transfer} * count;
  const uint64_t block = frame * U3V_STREAM_SLOTS;
  if (frame == 0 || block > U3V_STREAM_MAX_RING_BYTES) {
    return StreamError("U3V_Streaming::AllocAndCommitBuffers Error allocating buffer");
  }
  ring = static_cast<uint8_t*>(std::malloc(block));
  if (ring == nullptr) {
    return StreamError("U3V_Streaming::AllocAndCommitBuffers Error allocating buffer");
  }
  ring_bytes = block;
  transfers_counter = 0;
  // Descriptors beyond the new frame's transfer count must not keep pointers into an earlier ring;
  // the poll treats a null buffer as unusable.
  for (auto& slot : all_buffers) {
    for (U3V_TransferDescriptor& descriptor : slot) descriptor.buffer = nullptr;
  }
  // Limits the bytes queued at once, counted in whole frames: a budget of 5.5 frames queues 5. The
  // remaining slots are prepared but not queued.
  frames_in_flight = static_cast<uint32_t>(
      std::min<uint64_t>(U3V_STREAM_BYTES_IN_FLIGHT / frame, U3V_STREAM_SLOTS));
  // The 2 stands for leader and trailer, so three payload transfers and one final make 6.
  transfers_per_frame = 2 + count + (final1 != 0 ? 1 : 0) + (final2 != 0 ? 1 : 0);
  // A transfer that cannot be queued ends the set-up: the transfers queued
  // so far are cancelled and the ring freed, and the failure is the answer.
  uint32_t status = U3V_GENCP_STAT_SUCCESS;
  for (uint32_t slot = 0; slot < U3V_STREAM_SLOTS && status == U3V_GENCP_STAT_SUCCESS; ++slot) {
    uint8_t* cursor = ring + frame * slot;
    const bool queue = slot < frames_in_flight;
    uint32_t index = 0;
    // After a failure the cursor still advances but nothing more is committed, and the outer loop
    // ends with this slot.
    auto commit = [&](uint32_t type, uint32_t size) {
      if (status == U3V_GENCP_STAT_SUCCESS) {
        status = CommitBuffer(cursor, slot, index++, type, size, queue);
      }
      cursor += size;
    };
    // The order is that in which the parts of a frame are received. Data_Input_Poll_Task relies on
    // it: index 0 is the leader and index 1 the first payload buffer. The buffers lie back to
    // back, so one pointer covers the whole payload.
    commit(U3V_TRANSFER_LEADER, leader);
    for (uint32_t i = 0; i < count; ++i) commit(U3V_TRANSFER_PAYLOAD, transfer);
    if (final1 != 0) commit(U3V_TRANSFER_FINAL1, final1);
    if (final2 != 0) commit(U3V_TRANSFER_FINAL2, final2);
    commit(U3V_TRANSFER_TRAILER, trailer);
  }
  if (status != U3V_GENCP_STAT_SUCCESS) {
    // Clean-up after a failure whose code is answered; a ring it cannot free
    // is kept and freed by the next close.
    (void)DeallocateBuffers();
    return status;
  }
  // Names the next slot to queue. With 4 frames in flight slots 0 to 3 are queued, and the first
  // finished frame makes the thread queue slot 4.
  submit_number = frames_in_flight;
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t U3V_Streaming::CommitBuffer(uint8_t* buffer, uint32_t slot, uint32_t index, uint32_t type,
                                     uint32_t size, bool queue) {
  if (slot >= U3V_STREAM_SLOTS || index >= U3V_STREAM_TRANSFERS_PER_SLOT) {
    return StreamError("CommitBuffer: Maximum allowed buffers allocated.");
  }
  if (size > U3V_STREAM_MAX_TRANSFER_SIZE) {
    KV_LOG(KV_DL_ERROR, "U3V_Streaming::CommitBuffer too big buffer type:%d size:%d\n",
           static_cast<int>(type), static_cast<int>(size));
    return StreamError("CommitBuffer: Too big buffer to be allocated");
  }
  U3V_TransferDescriptor& descriptor = all_buffers[slot][index];
  descriptor.buffer = buffer;
  descriptor.type = type;
  descriptor.length = size;
  // Closing an event this descriptor owns; nothing follows from it.
  if (descriptor.overlapped.hDataEvent != nullptr)
    (void)CloseHandle(descriptor.overlapped.hDataEvent);
  // A manual-reset event, initially not signalled; it stays set after completion until
  // Data_Input_Poll_Task resets it.
  descriptor.overlapped.hDataEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // The engine owns the libusb transfer of each descriptor.
  if (descriptor.overlapped.transfer == nullptr) {
    descriptor.overlapped.transfer = GetUsbBackend()->alloc_transfer(0);
  }
  // A slot outside the first batch still gets its event and transfer, so QueueSlot only has to
  // submit it later.
  if (!queue) return U3V_GENCP_STAT_SUCCESS;
  uint32_t result = 0;
  const uint32_t status =
      usb_dev->Data_Read_Bulk_Async(&pipe, buffer, size, &descriptor.overlapped, &result);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    LogError("Cannot add next bulk buffer. Probably maximum URB reached.");
    return status;
  }
  return U3V_GENCP_STAT_SUCCESS;
}

// Can be called with no ring, and again after a failure: a ring kept because of pending transfers
// can be freed by a later call.
uint32_t U3V_Streaming::DeallocateBuffers() {
  const UsbBackend* usb = GetUsbBackend();
  // Transfers still queued are cancelled and waited for: neither libusb nor
  // the completion callback may touch a record once it is released.
  for (auto& slot : all_buffers) {
    for (U3V_TransferDescriptor& descriptor : slot) {
      if (descriptor.overlapped.transfer != nullptr && descriptor.overlapped.pending.load() != 0) {
        usb->cancel_transfer(descriptor.overlapped.transfer);
      }
    }
  }
  // Cancelling only requests the end of a transfer; its completion arrives later, hence the wait,
  // with one common limit of 2 seconds for all descriptors.
  const auto deadline = std::chrono::steady_clock::now() + kCancelWait;
  bool idle = false;
  while (!idle) {
    idle = true;
    for (auto& slot : all_buffers) {
      for (U3V_TransferDescriptor& descriptor : slot) {
        if (!HA_USB_OverlapIdle(descriptor.overlapped)) idle = false;
      }
    }
    if (idle || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!idle) {
    // Better a leak than a transfer landing in freed memory.
    LogError("U3V_Streaming::DeallocateBuffers - transfers still pending, ring kept");
    return U3V_STAT_STREAM_ERROR;
  }
  for (auto& slot : all_buffers) {
    for (U3V_TransferDescriptor& descriptor : slot) {
      if (descriptor.overlapped.hDataEvent != nullptr) {
        // Wakes a waiter before the event goes; both act on events this descriptor owns.
        (void)SetEvent(descriptor.overlapped.hDataEvent);
        (void)CloseHandle(descriptor.overlapped.hDataEvent);
        descriptor.overlapped.hDataEvent = nullptr;
      }
      if (descriptor.overlapped.transfer != nullptr) {
        usb->free_transfer(descriptor.overlapped.transfer);
        descriptor.overlapped.transfer = nullptr;
      }
      descriptor.buffer = nullptr;
    }
  }
  std::free(ring);
  ring = nullptr;
  ring_bytes = 0;
  return U3V_GENCP_STAT_SUCCESS;
}

void* U3V_Streaming::StreamingThread(void* argument) {
  const uint32_t result = static_cast<U3V_Streaming*>(argument)->RunStreaming();
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

// Submits a slot's transfers in index order, since arriving data fills them in the order they were
// queued. A stop request in between leaves the slot partly queued; the caller does not advance
// submit_number and its loop ends.
uint32_t U3V_Streaming::QueueSlot(uint32_t slot) {
  for (uint32_t index = 0; index < transfers_per_frame; ++index) {
    if (stop_request.load() != 0) return U3V_STAT_NO_DATA_YET;
    U3V_TransferDescriptor& descriptor = all_buffers[slot][index];
    uint32_t result = 0;
    if (usb_dev->Data_Read_Bulk_Async(&pipe, descriptor.buffer, descriptor.length,
                                      &descriptor.overlapped, &result) != U3V_GENCP_STAT_SUCCESS) {
      return StreamError("Data_Input_Poll_Task: Data_Read_Bulk_Async result with fail");
    }
  }
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t U3V_Streaming::RunStreaming() {
  const int noted = GetThreadPriority(nullptr);
  // Best effort: a thread left at its priority still streams.
  (void)SetThreadPriority(nullptr, THREAD_PRIORITY_HIGHEST);
  try {
    while (stop_request.load() == 0) {
      while (pause.load() != 0 && stop_request.load() == 0) SpinMicroseconds(10);
      // Read anew in each round, so a change takes effect at the next poll. Up to 30000
      // microseconds are spun for precision; longer delays sleep in whole milliseconds, so 45500
      // becomes 45.
      const uint32_t delay = poll_delay_us.load();
      if (delay != 0) {
        if (delay <= 30000) {
          SpinMicroseconds(delay);
        } else {
          Sleep(delay / 1000);
        }
      }
      const uint32_t poll_result = Data_Input_Poll_Task();
      // This answer also follows each accepted leader or payload transfer, not just a time-out.
      // Success comes only with the trailer of a complete frame.
      if (poll_result == U3V_STAT_NO_DATA_YET) continue;
      if (poll_result != U3V_GENCP_STAT_SUCCESS) {
        LogCallError("poll_result");
        return poll_result;
      }
      // Runs after the frame callback has returned. Both numbers advance only once the slot is
      // queued, so submit_number stays ahead of frame_number by the frames in flight: from 4 and 0
      // they go to 5 and 1.
      const uint32_t queued = QueueSlot(submit_number % U3V_STREAM_SLOTS);
      if (queued == U3V_STAT_NO_DATA_YET) continue;
      if (queued != U3V_GENCP_STAT_SUCCESS) return U3V_STAT_STREAM_ERROR;
      ++submit_number;
      frame_number.fetch_add(1);
    }
  } catch (...) {
    // An exception from a callback ends up here; leaving the thread function, it would end the
    // process.
    std::printf("Streaming fatal error\n");
    std::fflush(stdout);
  }
  // Best effort: the thread ends right after.
  if (noted != THREAD_PRIORITY_ERROR_RETURN) (void)SetThreadPriority(nullptr, noted);
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t U3V_Streaming::Data_Input_Poll_Task() {
  // The frame number picks the slot and transfers_counter the transfer within it, so completions
  // are taken strictly in queue order, one per call.
  const uint32_t slot = frame_number.load() % U3V_STREAM_SLOTS;
  U3V_TransferDescriptor& descriptor = all_buffers[slot][transfers_counter];
  int32_t bytes = 0;
  bool valid = false;
  uint32_t result = U3V_STAT_NO_DATA_YET;
  if (descriptor.overlapped.hDataEvent != nullptr && descriptor.buffer != nullptr) {
    // A time-out is normal while the camera sends nothing; it returns to the loop so that stop and
    // pause are looked at again.
    if (WaitForSingleObject(descriptor.overlapped.hDataEvent, U3V_STREAM_POLL_WAIT_MS) !=
        WAIT_OBJECT_0) {
      return U3V_STAT_NO_DATA_YET;
    }
    const uint32_t status = usb_dev->Get_Overlay_Result(&descriptor.overlapped, &bytes);
    if (status != U3V_GENCP_STAT_SUCCESS) {
      LogCallError(
          "usb_dev->Get_Overlay_Result((unsigned char*)&all_buffers[frame_number][transfers_"
          "counter].hDataEvent, &bytes_done)");
      return status;
    }
    if (stop_request.load() != 0) return U3V_STAT_NO_DATA_YET;
    if (bytes > 0) total_bytes.fetch_add(static_cast<uint64_t>(bytes));
    // Resetting an event this descriptor owns cannot fail.
    (void)ResetEvent(descriptor.overlapped.hDataEvent);
    const uint8_t* data = descriptor.buffer;
    // Fewer than 4 bytes give 0 in place of stale buffer contents.
    const uint32_t magic = bytes >= 4 ? Le32(data) : 0;
    switch (descriptor.type) {
      case U3V_TRANSFER_LEADER:
        // The block id at byte 8 must have arrived with the magic word.
        valid = bytes >= static_cast<int32_t>(U3V_LEADER_BLOCK_ID_OFFSET + 8) &&
                magic == U3V_LEADER_MAGIC;
        if (valid) {
          frame_payload_bytes = 0;
          ++transfers_counter;
        }
        break;
      case U3V_TRANSFER_PAYLOAD:
      case U3V_TRANSFER_FINAL1:
      case U3V_TRANSFER_FINAL2:
        // A leader or trailer word here means the transfers no longer match the frame's layout. An
        // empty transfer is accepted.
        valid = bytes >= 0 && magic != U3V_LEADER_MAGIC && magic != U3V_TRAILER_MAGIC;
        if (valid) {
          // Adds the bytes that arrived, not the buffer sizes, so padding the camera did not send
          // is left out.
          frame_payload_bytes += static_cast<uint32_t>(bytes);
          ++transfers_counter;
        }
        break;
      case U3V_TRANSFER_TRAILER: {
        valid = bytes >= static_cast<int32_t>(U3V_TRAILER_STATUS_OFFSET + 2) &&
                magic == U3V_TRAILER_MAGIC;
        if (!valid) break;
        const uint16_t trailer_status = static_cast<uint16_t>(
            data[U3V_TRAILER_STATUS_OFFSET] | data[U3V_TRAILER_STATUS_OFFSET + 1] << 8);
        // A nonzero status only keeps the frame out of this count; it is still handed to the
        // callback.
        if (trailer_status == 0) good_frames.fetch_add(1);
        const uint8_t* leader = all_buffers[slot][0].buffer;
        const uint64_t block_id = Le32(leader + U3V_LEADER_BLOCK_ID_OFFSET);
        // After block 7, block 10 adds 2 lost frames. An id that repeats or goes back adds none,
        // which also keeps the unsigned subtraction from wrapping.
        if (last_block_id_known && block_id > last_block_id + 1) {
          lost_frames.fetch_add(block_id - last_block_id - 1);
        }
        last_block_id = block_id;
        last_block_id_known = true;
        if (frame_callback != nullptr) {
          // The record lives on the stack and its pointers lead into the ring, so a callback that
          // needs the data later must copy it before returning.
          U3V_FrameRecord frame = {all_buffers[slot][1].buffer, frame_payload_bytes,
                                   all_buffers[slot][0].buffer, descriptor.buffer, nullptr};
          frame_callback(&frame, frame_callback_data);
        }
        transfers_counter = 0;
        result = U3V_GENCP_STAT_SUCCESS;
        break;
      }
      default:
        break;
    }
  }
  // For a leader or payload the result is still the no-data code, which makes the loop poll the
  // next transfer.
  if (valid) return result;
  std::printf("!!!Data_Input_Poll_Task Unrecogniged data rx %d trans %d fr %d\n", bytes,
              transfers_counter, slot);
  std::fflush(stdout);
  // Unrecognised data ends the stream through the stop flag and not through an error status. The
  // error callback gets code 0 on this thread, and the ring stays until Close.
  stop_request.store(1);
  if (error_callback != nullptr) error_callback(0, error_callback_data);
  return U3V_STAT_NO_DATA_YET;
}
