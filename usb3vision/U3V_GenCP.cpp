/*
 * Runs register and memory transactions as request and acknowledge packets over the send and
 * receive functions stored in a context. A read or write takes the request mutex, builds its
 * packet in the context's transmit buffer, sends it in pieces, then feeds received transfers to
 * GenCP_ProcessReceived until the matching acknowledge clears awaiting_ack. Results come back
 * through context fields such as ack_status, received_data_length and continuation_remaining,
 * which is why the mutex is held for the whole transaction. The same packet parser also serves the
 * device role, handing commands of the peer to handlers. GenCP_InitConsumerContext has to run
 * before the other calls.
 */
#include "usb3vision/U3V_GenCP.h"

#include <algorithm>
#include <cstring>

#include "platform/kv_log.h"

namespace {

// The first call counts too, so a piece that keeps failing costs at most 98 sleeps of 10 ms, about
// a second, plus the time spent in the send function.
constexpr uint32_t kMaxSendCalls = 99;
constexpr DWORD kSendRetrySleepMs = 10;
// Serves both as the limit below which a receive pass counts as quick and as the sleep and charge
// such a pass gets.
constexpr uint32_t kQuickPassMs = 100;
constexpr uint32_t kContinuationReceiveMs = 100;
constexpr DWORD kContinuationSleepMs = 10;
// Counts passes in a row without progress; a pass that brings data starts the count again.
constexpr uint32_t kContinuationMaxIdlePasses = 100;
// Low address (4), high address (4), a zero field (2) and the byte count (2).
constexpr uint32_t kReadCommandDataLength = 12;

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void PutU16(u3v_data8* at, uint16_t value) {
  at[0] = static_cast<u3v_data8>(value);
  at[1] = static_cast<u3v_data8>(value >> 8);
}

void PutU32(u3v_data8* at, uint32_t value) {
  PutU16(at, static_cast<uint16_t>(value));
  PutU16(at + 2, static_cast<uint16_t>(value >> 16));
}

[[nodiscard]] uint16_t GetU16(const u3v_data8* at) {
  // The bytes are promoted to int before the shift, so the high byte is not lost; the result is at
  // most 0xFFFF.
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

[[nodiscard]] uint32_t GetU32(const u3v_data8* at) {
  return static_cast<uint32_t>(GetU16(at)) | (static_cast<uint32_t>(GetU16(at + 2)) << 16);
}

// Fills twelve bytes at fixed offsets, which GenCP_ProcessReceived reads back in the same places.
// Offset 4 holds the flags in a command and the status in an acknowledge.
void PutHeader(u3v_data8* at, uint32_t prefix, uint16_t flags_or_status, uint16_t command,
               uint16_t length, uint16_t request_id) {
  PutU32(at, prefix);
  PutU16(at + 4, flags_or_status);
  PutU16(at + 6, command);
  PutU16(at + 8, length);
  PutU16(at + 10, request_id);
}

// The size of the pieces a packet goes out in; 0 when none is configured.
[[nodiscard]] uint32_t TransferSize(const u3v_gencp_ctx* ctx) {
  uint32_t size = ctx->max_transfer_size;
  // The lower limit can only shrink the size: zero means no limit, and a value at or above
  // max_transfer_size has no effect.
  if (ctx->lower_transfer_limit != 0 && ctx->lower_transfer_limit < size) {
    size = ctx->lower_transfer_limit;
  }
  return size;
}

// Sends a built packet in pieces of the transfer size. A short send is
// repeated after 10 ms while the device answers, up to 99 calls per piece;
// a lost command shows later as a missing acknowledge.
void SendPieces(u3v_gencp_ctx* ctx, const u3v_data8* packet, uint32_t count,
                uint32_t transfer_size) {
  // transfer_size must not be zero, or offset would stand still and the loop would not end; both
  // callers check this first. With 1000 bytes and a size of 512 the pieces are 512 and 488.
  uint32_t offset = 0;
  while (offset < count) {
    const uint32_t piece = std::min(transfer_size, count - offset);
    for (uint32_t call = 1;; ++call) {
      // A retry sends the whole piece again from its start, not just the part that was missing. A
      // null send function counts as zero bytes sent.
      const uint32_t sent = ctx->send != nullptr ? ctx->send(ctx, packet + offset, piece) : 0;
      if (sent == piece) break;
      if (call >= kMaxSendCalls || !ctx->device_answering) break;
      Sleep(kSendRetrySleepMs);
    }
    offset += piece;
  }
}

// Builds and sends one command: header, the command-specific data given, and
// (for a write) the data bytes, or bytes of the write-data source when the
// data pointer is null.
[[nodiscard]] uint32_t SendCommand(u3v_gencp_ctx* ctx, uint16_t command, const u3v_data8* specific,
                     uint32_t specific_length, const u3v_data8* data, uint32_t data_length) {
  const uint32_t transfer_size = TransferSize(ctx);
  // Each part is compared with the room left before anything is added, so
  // that no length near 4 GiB wraps the sum past the packet limit.
  constexpr uint32_t kRoom = U3V_GENCP_MAX_COMMAND_PACKET - U3V_GENCP_HEADER_SIZE;
  // The order of the tests matters: specific_length is known to fit before it is subtracted from
  // kRoom, so the subtraction cannot wrap.
  if (transfer_size == 0 || specific_length > kRoom || data_length > kRoom - specific_length) {
    return U3V_GENCP_STAT_GENERIC_ERROR;
  }
  const uint32_t length = specific_length + data_length;
  u3v_data8* packet = ctx->transmit_buffer;
  PutHeader(packet, U3V_GENCP_PREFIX_CONTROL, U3V_GENCP_FLAG_REQUEST_ACK, command,
            static_cast<uint16_t>(length), ctx->request_id);
  std::memcpy(packet + U3V_GENCP_HEADER_SIZE, specific, specific_length);
  u3v_data8* tail = packet + U3V_GENCP_HEADER_SIZE + specific_length;
  if (data != nullptr) {
    if (data_length != 0) std::memcpy(tail, data, data_length);
  } else if (data_length != 0) {
    // The size test also ensures that chunk_capacity below is above zero; without it the
    // subtraction could wrap or the loop could ask for nothing.
    if (ctx->write_data_source == nullptr ||
        transfer_size <= U3V_GENCP_HEADER_SIZE + specific_length) {
      return U3V_GENCP_STAT_INVALID_PARAMETER;
    }
    const uint32_t chunk_capacity = transfer_size - U3V_GENCP_HEADER_SIZE;
    uint32_t filled = 0;
    while (filled < data_length) {
      const uint32_t asked = std::min(chunk_capacity, data_length - filled);
      const uint32_t got =
          ctx->write_data_source(ctx, tail + filled, asked, ctx->write_source_offset);
      // A source that runs dry ends the command before anything is sent, but write_source_offset
      // keeps the bytes already taken.
      if (got == 0) return 0x8003;
      // Capping at the amount asked for keeps filled from passing data_length if the source
      // reports more than it was asked for.
      const uint32_t taken = std::min(got, asked);
      filled += taken;
      ctx->write_source_offset += taken;
    }
  }
  // Leftover continuation state must be gone before the acknowledge arrives, since
  // GenCP_ProcessReceived would otherwise take its header for payload. awaiting_ack is set before
  // the send because an acknowledge is refused while it is zero.
  ctx->continuation_remaining = 0;
  ctx->continuation_offset = 0;
  ctx->received_data_length = 0;
  ctx->awaiting_ack = 1;
  SendPieces(ctx, packet, U3V_GENCP_HEADER_SIZE + length, transfer_size);
  return U3V_GENCP_STAT_SUCCESS;
}

// Device role: answers the command being served with the last result as status.
void SendAcknowledge(u3v_gencp_ctx* ctx, uint16_t command, bool ends_command) {
  u3v_data8 packet[U3V_GENCP_HEADER_SIZE];
  // The data length is zero, so the acknowledge is a bare header. It carries the peer's request
  // id, which lets the peer match it to its command.
  PutHeader(packet, U3V_GENCP_PREFIX_CONTROL, static_cast<uint16_t>(ctx->last_result), command,
            0, ctx->incoming_request_id);
  const uint32_t transfer_size = TransferSize(ctx);
  if (transfer_size != 0) SendPieces(ctx, packet, sizeof packet, transfer_size);
  // The command counts as finished even when no transfer size is configured and nothing was sent.
  if (ends_command) ctx->command_in_progress = 0;
}

// Waits for the acknowledge of the command just sent. A pending acknowledge
// adds its time-out to the remaining time; packets that are not the awaited
// acknowledge leave the wait running. The request id advances whatever the
// outcome, so the late answer of a command that timed out is stale for the
// next command.
[[nodiscard]] bool WaitForAcknowledge(u3v_gencp_ctx* ctx) {
  bool acknowledged = false;
  const uint32_t configured =
      ctx->ack_timeout_ms == 0 ? U3V_GENCP_DEFAULT_ACK_TIMEOUT_MS : ctx->ack_timeout_ms;
  // Signed and wider than the tick count, so taking off more than is left gives a negative value
  // that ends the loop instead of wrapping to a huge wait.
  int64_t remaining = static_cast<int32_t>(configured);
  u3v_data8 buffer[U3V_GENCP_BUFFER_SIZE];
  while (remaining > 0) {
    const DWORD start = GetTickCount();
    const uint32_t received =
        ctx->receive != nullptr
            ? ctx->receive(ctx, buffer, sizeof buffer, static_cast<uint32_t>(remaining))
            : 0;
    if (received != 0) {
      // The outcome is kept in ctx->last_result and awaiting_ack, read below.
      (void)GenCP_ProcessReceived(ctx, buffer, std::min<uint32_t>(received, sizeof buffer));
      // With 300 ms left and a pending time-out of 1000, the wait goes on with 1300 ms less the
      // time of this pass. The field is cleared so that a later packet cannot add the same
      // extension twice.
      if (ctx->last_result == U3V_GENCP_STAT_PENDING && ctx->pending_timeout != 0) {
        remaining += ctx->pending_timeout;
        ctx->pending_timeout = 0;
      }
      if (!ctx->awaiting_ack) {
        acknowledged = true;
        break;
      }
    }
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32 ms.
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed > kQuickPassMs) {
      remaining -= elapsed;
    } else {
      // Keeps a receive that returns at once from spinning, and makes such passes use up the wait.
      // With 250 ms left, quick passes leave 150, 50 and -50, so the loop ends after three.
      Sleep(kQuickPassMs);
      remaining -= kQuickPassMs;
    }
    // A device that stopped answering gets one receive per request; a pass
    // that brought a transfer (a stale acknowledge, say) shows it answers.
    if (!ctx->device_answering && received == 0) break;
  }
  if (acknowledged) {
    // Gives later commands their send retries and full wait back after an earlier time-out had
    // reduced them.
    ctx->device_answering = 1;
  } else {
    // The success path does these first two steps inside GenCP_ProcessReceived, so the id moves on
    // once per command either way. Clearing device_answering cuts the next command to one send
    // call per piece and, if nothing arrives, one receive.
    ctx->awaiting_ack = 0;
    ++ctx->request_id;
    ctx->device_answering = 0;
  }
  return acknowledged;
}

// Holds the request mutex for one transaction. status() is 0 once taken.
class RequestLock {
 public:
  explicit RequestLock(u3v_gencp_ctx* ctx) : mutex_(ctx->request_mutex) {
    // A context without a mutex runs without locking, and status() then reports success.
    if (mutex_ == nullptr) return;
    wait_result_ = WaitForSingleObject(mutex_, U3V_GENCP_MUTEX_TIMEOUT_MS);
    taken_ = wait_result_ == WAIT_OBJECT_0;
  }
  ~RequestLock() {
    if (taken_) (void)ReleaseMutex(mutex_);  // Releasing a mutex this thread holds cannot fail
  }
  // A copy would release the same mutex a second time.
  RequestLock(const RequestLock&) = delete;
  RequestLock& operator=(const RequestLock&) = delete;

  [[nodiscard]] uint32_t status() const {
    if (mutex_ == nullptr || taken_) return U3V_GENCP_STAT_SUCCESS;
    return wait_result_ == WAIT_TIMEOUT ? U3V_STAT_MUTEX_TIMEOUT : U3V_STAT_DEVICE_ERROR;
  }
  // The raw wait code, kept for log lines; status() folds it into the driver's own codes.
  [[nodiscard]] DWORD wait_result() const { return wait_result_; }

 private:
  HANDLE mutex_;
  DWORD wait_result_ = WAIT_OBJECT_0;
  bool taken_ = false;
};

void IgnoreSpare(u3v_gencp_ctx*) {}
// Lets an event command be accepted with success and its data dropped until the owner installs a
// handler.
void IgnoreEvent(u3v_gencp_ctx*, const u3v_data8*, uint32_t) {}

}  // namespace

// Returns false only when the mutex cannot be created. A context already in use must go through
// GenCP_DestroyContext first, because clearing the structure overwrites its mutex handle.
bool GenCP_InitConsumerContext(u3v_gencp_ctx* ctx, U3V_GenCP_SendFn send,
                               U3V_GenCP_ReceiveFn receive, void* owner) {
  // The zeros carry meaning: no lower transfer limit, the default acknowledge time-out, no
  // continuation under way, and null for the handlers not set below.
  std::memset(ctx, 0, sizeof *ctx);
  ctx->send = send;
  ctx->receive = receive;
  ctx->read_ack_data_handler = GenCP_StoreReadAckData;
  ctx->spare_handler = IgnoreSpare;
  ctx->event_handler = IgnoreEvent;
  ctx->max_transfer_size = U3V_GENCP_MAX_TRANSFER_SIZE;
  // Starts as answering, so that the first command already gets send retries and a full wait.
  ctx->device_answering = 1;
  ctx->owner = owner;
  ctx->request_mutex = CreateMutex(nullptr, FALSE, nullptr);
  return ctx->request_mutex != nullptr;
}

void GenCP_DestroyContext(u3v_gencp_ctx* ctx) {
  // Closing the context's own mutex; nothing follows from it.
  if (ctx->request_mutex != nullptr) (void)CloseHandle(ctx->request_mutex);
  // Makes a second call harmless. No transaction may be running or start afterwards, since a null
  // mutex means no locking.
  ctx->request_mutex = nullptr;
}

void GenCP_StoreReadAckData(u3v_gencp_ctx* ctx, const u3v_data8* data, uint32_t count) {
  // Clears the whole buffer so that a short acknowledge leaves no bytes of an earlier read behind
  // it.
  std::memset(ctx->receive_data_buffer, 0, sizeof ctx->receive_data_buffer);
  const uint32_t stored = std::min<uint32_t>(count, sizeof ctx->receive_data_buffer);
  if (stored != 0) std::memcpy(ctx->receive_data_buffer, data, stored);
  ctx->received_data_length = stored;
}

void GenCP_SetLowerTransferLimit(u3v_gencp_ctx* ctx, uint16_t size) {
  // Zero lifts the limit again; see TransferSize.
  ctx->lower_transfer_limit = size;
}

// Takes one received transfer and returns the outcome, which is also left in last_result. Callers
// waiting for an acknowledge watch awaiting_ack, because success is also returned for continuation
// data and for commands of the peer.
uint32_t GenCP_ProcessReceived(u3v_gencp_ctx* ctx, const u3v_data8* bytes, uint32_t count) {
  // Has to come before any header check: the later transfers of a long acknowledge are bare
  // payload, and their first bytes could look like anything. The subtraction is capped, so 512
  // bytes arriving with 300 outstanding leave 0.
  if (ctx->continuation_remaining != 0) {
    ctx->continuation_remaining -= std::min(count, ctx->continuation_remaining);
    if (ctx->continuation_handler != nullptr) {
      ctx->continuation_handler(ctx, ctx->continuation_offset, bytes, count,
                                ctx->continuation_remaining);
    }
    ctx->continuation_offset += count;
    return ctx->last_result = U3V_GENCP_STAT_SUCCESS;
  }
  if (count < 4) return ctx->last_result = U3V_GENCP_STAT_INVALID_HEADER;
  const uint32_t prefix = GetU32(bytes);
  if (prefix != U3V_GENCP_PREFIX_CONTROL && prefix != U3V_GENCP_PREFIX_EVENT) {
    return ctx->last_result = U3V_GENCP_STAT_INVALID_HEADER;
  }
  if (count < U3V_GENCP_HEADER_SIZE) return ctx->last_result = U3V_GENCP_STAT_GENERIC_ERROR;
  const uint16_t status = GetU16(bytes + 4);
  const uint16_t command = GetU16(bytes + 6);
  const uint16_t length = GetU16(bytes + 8);
  const uint16_t request_id = GetU16(bytes + 10);
  const uint32_t arrived = count - U3V_GENCP_HEADER_SIZE;
  const u3v_data8* data = bytes + U3V_GENCP_HEADER_SIZE;

  switch (command) {
    case U3V_GENCP_CMD_READMEM_ACK:
    case U3V_GENCP_CMD_WRITEMEM_ACK:
    case U3V_GENCP_CMD_EVENT_ACK: {
      // A stale or unexpected acknowledge is refused with awaiting_ack untouched, so a running
      // wait carries on for the right one.
      if (prefix != U3V_GENCP_PREFIX_CONTROL || !ctx->awaiting_ack ||
          request_id != ctx->request_id) {
        return ctx->last_result = U3V_GENCP_STAT_GENERIC_ERROR;
      }
      ctx->awaiting_ack = 0;
      ++ctx->request_id;
      ctx->announced_length = length;
      ctx->received_length = arrived;
      ctx->ack_status = status;
      // Bytes beyond the announced length are ignored. If 1000 bytes are announced and 500
      // arrived, 500 are taken, and continuation starts with 500 remaining at offset 500.
      const uint32_t taken = std::min<uint32_t>(arrived, length);
      if (command == U3V_GENCP_CMD_READMEM_ACK && ctx->read_ack_data_handler != nullptr) {
        ctx->read_ack_data_handler(ctx, data, taken);
      }
      if (taken < length) {
        ctx->continuation_remaining = length - taken;
        ctx->continuation_offset = taken;
      }
      return ctx->last_result = U3V_GENCP_STAT_SUCCESS;
    }
    case U3V_GENCP_CMD_PENDING_ACK:
      if (arrived < 4) return ctx->last_result = U3V_GENCP_STAT_GENERIC_ERROR;
      // The time-out is the second 16-bit field of the data. awaiting_ack stays set, because the
      // real acknowledge is still to come.
      ctx->pending_timeout = GetU16(bytes + 14);
      if (ctx->pending_handler != nullptr) ctx->pending_handler(ctx, ctx->pending_timeout);
      return ctx->last_result = U3V_GENCP_STAT_PENDING;
    default:
      break;
  }

  // Device role: a command of the peer.
  ctx->incoming_request_id = request_id;
  const uint32_t taken = std::min<uint32_t>(arrived, length);
  if (ctx->command_in_progress && !ctx->allow_overlapping) {
    // Set before the call because SendAcknowledge sends last_result as the status. Passing false
    // leaves command_in_progress set for the command still being served.
    ctx->last_result = U3V_GENCP_STAT_BUSY;
    SendAcknowledge(ctx,
                    command == U3V_GENCP_CMD_WRITEMEM_CMD ? U3V_GENCP_CMD_WRITEMEM_ACK
                                                          : U3V_GENCP_CMD_READMEM_ACK,
                    false);
    return ctx->last_result;
  }
  ctx->last_result = U3V_GENCP_STAT_SUCCESS;
  if (command == U3V_GENCP_CMD_EVENT_CMD) {
    if (ctx->event_handler != nullptr) ctx->event_handler(ctx, data, taken);
  } else if (command == U3V_GENCP_CMD_READMEM_CMD && taken >= kReadCommandDataLength) {
    if (ctx->read_cmd_handler != nullptr) {
      ctx->command_in_progress = 1;
      // The packet holds the low address first, while the handler takes the high part first.
      ctx->last_result = ctx->read_cmd_handler(ctx, GetU32(data + 4), GetU32(data),
                                               GetU16(data + 10));
    }
  } else if (command == U3V_GENCP_CMD_WRITEMEM_CMD && taken >= 8) {
    if (ctx->write_cmd_handler != nullptr) {
      // Set before the handler runs, so a command arriving while this one is served is answered as
      // busy unless overlapping is allowed.
      ctx->command_in_progress = 1;
      ctx->last_result =
          ctx->write_cmd_handler(ctx, GetU32(data + 4), GetU32(data), data + 8, taken - 8);
    }
  } else {
    // Reached by unknown commands and by reads or writes too short to hold their fixed fields.
    ctx->last_result = U3V_GENCP_STAT_GENERIC_ERROR;
  }
  return ctx->last_result;
}

// Reads up to length bytes into destination. Success does not promise the full length: a device
// may acknowledge with fewer bytes, so callers compare *result_size with what they asked for.
// Every error after the first check leaves it at 0, even if part of destination was already
// written.
uint32_t GenCP_Read_Mem_Wait(u3v_gencp_ctx* ctx, uint32_t address_high, uint32_t address,
                             u3v_data8* destination, int32_t length, uint64_t* result_size) {
  if (result_size == nullptr) {
    KV_LOG(KV_DL_ERROR, "GenCP_ReadMemWait error: result size register is NULL\n");
    return U3V_GENCP_STAT_INVALID_PARAMETER;
  }
  *result_size = 0;
  // The command carries the byte count in 16 bits, so a length above 0xFFFF would be cut off.
  if (destination == nullptr || length < 0 || length > 0xFFFF) {
    return U3V_GENCP_STAT_INVALID_PARAMETER;
  }
  RequestLock lock(ctx);
  if (lock.status() == U3V_STAT_MUTEX_TIMEOUT) {
    KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"GenCP_Read_Mem_Wait Timeout Mutex\"\n");
    return lock.status();
  }
  if (lock.status() != U3V_GENCP_STAT_SUCCESS) {
    KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"GenCP_Read_Mem_Wait Mutex unknown error code\"\n");
    return lock.status();
  }
  KV_LOG(KV_DL_TRACE, "GenCP_Read_Mem_Wait addr:x%x\n", address);

  u3v_data8 specific[kReadCommandDataLength];
  // For address 0x00010000 and 64 bytes the layout is 00 00 01 00, the high address, 00 00, then
  // 40 00.
  PutU32(specific, address);
  PutU32(specific + 4, address_high);
  PutU16(specific + 8, 0);
  PutU16(specific + 10, static_cast<uint16_t>(length));
  const uint32_t sent = SendCommand(ctx, U3V_GENCP_CMD_READMEM_CMD, specific, sizeof specific,
                                    nullptr, 0);
  if (sent != U3V_GENCP_STAT_SUCCESS) {
    KV_LOG(KV_DL_ERROR, "GenCP_ReadMemWait error: send command fails code:x%x\n", sent);
    return sent;
  }
  if (!WaitForAcknowledge(ctx)) {
    KV_LOG(KV_DL_ERROR,
           "GenCP_ReadMemWait error: Timeout waiting for respond on U3V_GENCP_CMD_READMEM_CMD\n");
    return U3V_GENCP_STAT_MSG_TIMEOUT;
  }
  if (ctx->ack_status != U3V_GENCP_STAT_SUCCESS) {
    KV_LOG(KV_DL_ERROR, "GenCP_ReadMemWait error: returned status error x%x\n", ctx->ack_status);
    // The rest of a failed acknowledge is not collected; without this reset the next packet would
    // be taken as its payload.
    ctx->continuation_remaining = 0;
    return ctx->ack_status;
  }
  const uint32_t wanted = static_cast<uint32_t>(length);
  // Must precede the copy below, which would otherwise write past the end of destination.
  if (ctx->received_data_length > wanted) {
    KV_LOG(KV_DL_ERROR,
           "GenCP_ReadMemWait error: returned data size is bigger (%d) than expected (%d)\n",
           static_cast<int>(ctx->received_data_length), static_cast<int>(length));
    ctx->received_data_length = 0;
    ctx->continuation_remaining = 0;
    return U3V_GENCP_STAT_BAD_ALIGNMENT;
  }
  const uint32_t copied = ctx->received_data_length;
  if (copied != 0) std::memcpy(destination, ctx->receive_data_buffer, copied);
  ctx->received_data_length = 0;

  // The rest of an acknowledge longer than one transfer lands behind the
  // bytes already copied, as far as the destination reaches.
  uint32_t continued = 0;
  uint32_t idle_passes = 0;
  u3v_data8 buffer[U3V_GENCP_BUFFER_SIZE];
  while (ctx->continuation_remaining != 0) {
    // Progress is measured by how far continuation_remaining falls, so surplus bytes in the last
    // transfer are not counted. With 1000 wanted and 500 copied, a 512-byte transfer stores 500
    // and adds 500.
    const uint32_t before = ctx->continuation_remaining;
    const uint32_t received =
        ctx->receive != nullptr ? ctx->receive(ctx, buffer, sizeof buffer, kContinuationReceiveMs)
                                : 0;
    if (received != 0) {
      const uint32_t count = std::min<uint32_t>(received, sizeof buffer);
      // Computed before continued is updated, since it is the position where this transfer begins.
      const uint32_t at = copied + continued;
      if (at < wanted) std::memcpy(destination + at, buffer, std::min(count, wanted - at));
      // A continuation packet always answers success; progress is read from continuation_remaining.
      (void)GenCP_ProcessReceived(ctx, buffer, count);
      continued += before - ctx->continuation_remaining;
    }
    Sleep(kContinuationSleepMs);
    // The read gives up on the 101st pass in a row without progress.
    if (ctx->continuation_remaining < before) {
      idle_passes = 0;
    } else if (++idle_passes > kContinuationMaxIdlePasses) {
      KV_LOG(KV_DL_ERROR,
             "GenCP_ReadMemWait error: Timeout waiting for next data on "
             "U3V_GENCP_CMD_READMEM_CMD\n");
      ctx->continuation_remaining = 0;
      return U3V_GENCP_STAT_MSG_TIMEOUT;
    }
  }
  *result_size = static_cast<uint64_t>(copied) + continued;
  return U3V_GENCP_STAT_SUCCESS;
}

// Writes length bytes, or, when data is null and length is not zero, takes them from the context's
// write_data_source. Success means the device acknowledged the write with a success status.
uint32_t GenCP_Write_Mem_Wait(u3v_gencp_ctx* ctx, uint32_t address_high, uint32_t address,
                              const void* data, uint32_t length) {
  RequestLock lock(ctx);
  if (lock.status() == U3V_STAT_MUTEX_TIMEOUT) {
    KV_LOG(KV_DL_ERROR, "GenCP_Write_Mem_Wait Timeout Mutex addrL:x%x\n", address);
    KV_LOG(KV_DL_ERROR, "U3V_Consumer Error:\"GenCP_Write_Mem_Wait Timeout Mutex\"\n");
    return lock.status();
  }
  if (lock.status() != U3V_GENCP_STAT_SUCCESS) {
    KV_LOG(KV_DL_ERROR, "GenCP_Write_Mem_Wait Mutex unknown error code:x%x addrL:x%x\n",
           lock.wait_result(), address);
    KV_LOG(KV_DL_ERROR,
           "U3V_Consumer Error:\"GenCP_Write_Mem_Wait Mutex unknown error code\"\n");
    return lock.status();
  }
  const auto* bytes = static_cast<const u3v_data8*>(data);
  if (TraceLevel <= KV_DL_TRACE) {
    uint32_t first = 0;
    // The value is for the trace line only; shorter or source-fed writes log 0 instead of reading
    // past the data.
    if (bytes != nullptr && length >= 4) std::memcpy(&first, bytes, sizeof first);
    kvAPI_Log("GenCP_Write_Mem_Wait addr:x%x val:%d\n", address, static_cast<int>(first));
  }
  u3v_data8 specific[8];
  PutU32(specific, address);
  PutU32(specific + 4, address_high);
  const uint32_t sent =
      SendCommand(ctx, U3V_GENCP_CMD_WRITEMEM_CMD, specific, sizeof specific, bytes, length);
  if (sent != U3V_GENCP_STAT_SUCCESS) return sent;
  if (!WaitForAcknowledge(ctx)) {
    KV_LOG(KV_DL_ERROR,
           "GenCP_Write_Mem_Wait error: Timeout waiting for respond on "
           "U3V_GENCP_CMD_WRITEMEM_CMD addrL: x%x\n",
           address);
    return U3V_GENCP_STAT_MSG_TIMEOUT;
  }
  // A write acknowledge carries no data the consumer needs.
  ctx->continuation_remaining = 0;
  if (ctx->ack_status != U3V_GENCP_STAT_SUCCESS) {
    KV_LOG(KV_DL_ERROR,
           "GenCP_Write_Mem_Wait error: Producer respond with error status: x%x addrL: x%x\n",
           ctx->ack_status, address);
    return ctx->ack_status;
  }
  return U3V_GENCP_STAT_SUCCESS;
}

// Reads one register whose address fits in 32 bits. The bytes land in *value as they arrive, so
// the number is right only on a little-endian host, and a short read can leave it partly
// overwritten; use it only on success.
uint32_t GetCP_Register_Value32(u3v_gencp_ctx* ctx, uint32_t address, uint32_t* value) {
  uint64_t read_count = 0;
  const uint32_t status = GenCP_Read_Mem_Wait(ctx, 0, address, reinterpret_cast<u3v_data8*>(value),
                                              sizeof *value, &read_count);
  if (status != U3V_GENCP_STAT_SUCCESS) {
    KV_LOG(KV_DL_ERROR, "GetCP_Register_Value32 - Error reading register x%x err: x%x\n", address,
           status);
    return status;
  }
  // A short acknowledge still counts as success in GenCP_Read_Mem_Wait, so the size has to be
  // checked here.
  if (read_count != sizeof *value) {
    KV_LOG(KV_DL_ERROR, "GetCP_Register_Value32 - Error reading register x%x read_count %d\n",
           address, static_cast<int>(read_count));
    return U3V_GENCP_STAT_BAD_ALIGNMENT;
  }
  return U3V_GENCP_STAT_SUCCESS;
}

uint32_t GenCP_Write_Value32(u3v_gencp_ctx* ctx, uint32_t address, uint32_t value) {
  u3v_data8 bytes[4];
  // Encodes the value low byte first, independent of the host's byte order.
  PutU32(bytes, value);
  return GenCP_Write_Mem_Wait(ctx, 0, address, bytes, sizeof bytes);
}
