// SPI flash of USB3 Vision cameras over vendor bulk commands.
#include "Layers/MAL/MAL_U3V.h"

#include <atomic>
#include <cstring>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/MAL/MAL_USB.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "usb3vision/U3V_Handlers.h"

namespace {

// Source line quoted in the failure lines of this file.
constexpr int kLine = 0;

// One counter serves the whole process. It is atomic because each request mutex belongs to one
// camera and does not order threads that talk to different cameras. After 65535 the id wraps to 0.
std::atomic<uint16_t> g_request_id{0};

void LogFatal(const char* what, const char* function) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../Layers/MAL/MAL_U3V %s/Line:%d\n", what,
         function, kLine);
}

// The tests run in this order because each one dereferences the pointer that the test before it
// proved non-null. The u3v_handlers test is what this check adds to MAL_Common_CheckCamera.
[[nodiscard]] int32_t CheckCamera(MAL_Context* ctx, const char* function) {
  if (ctx == nullptr) {
    LogFatal("ctx is zero", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->DAL_context == nullptr) {
    LogFatal("ctx->DAL_context is zero", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->DAL_context->u3v_handlers == nullptr) {
    LogFatal("ctx->DAL_context->u3v_handlers is zero", function);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// Acknowledge fields arrive low byte first: the bytes 0x88 0x00 give 136.
[[nodiscard]] uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Outcome of the acknowledge reads.
enum class Ack { kNone, kSuccess, kPending, kFailed };

// Adapts the bulk command to MAL_USB_Request_fn, so that the SPI sequences of the USB back end run
// unchanged over USB3 Vision. Value and index stay 0 for these requests.
[[nodiscard]] int32_t Relay(MAL_Context* ctx, uint16_t request, uint8_t* data, uint32_t length, bool out) {
  return MAL_U3V_VrReqBulk(ctx, request, 0, 0, data, length, out);
}

}  // namespace

// A snapshot only: another thread's request may take this id before the caller acts on it.
uint16_t MAL_U3V_NextRequestId() { return g_request_id.load(); }

int32_t MAL_U3V_VrReqBulk(MAL_Context* ctx, uint16_t request, uint16_t value, uint16_t index,
                          uint8_t* data, uint32_t length, bool out) {
  if (CheckCamera(ctx, "MAL_U3V_VrReqBulk") != GC_ERR_SUCCESS) return 1;
  // The limit keeps the copy below inside the packet array and both 16-bit length fields in range,
  // since 1014 + 10 is 1024. A null buffer is accepted only together with a zero length.
  if (length > MAL_U3V_MAX_DATA || (length != 0 && data == nullptr)) {
    KV_LOG(KV_DL_ERROR, "MAL_U3V_VrReqBulk data length %u refused\n", length);
    return 1;
  }
  U3V_Handlers* u3v = ctx->DAL_context->u3v_handlers;

  uint8_t packet[sizeof(MAL_U3V_CommandHeader) + MAL_U3V_MAX_DATA] = {};
  MAL_U3V_CommandHeader header = {};
  header.prefix = MAL_U3V_PREFIX;
  header.command = MAL_U3V_COMMAND;
  // The 10 counts the five 16-bit fields from direction to data_length. A 4-byte SPI command
  // therefore carries 14 here and makes a packet of 26 bytes.
  header.length = static_cast<uint16_t>(length + 10);
  header.direction = out ? 0 : 1;
  header.request = request;
  header.value = value;
  header.index = index;
  header.data_length = static_cast<uint16_t>(length);
  // A read leaves this area zero, yet its length still counts in the bytes written below: a
  // 256-byte read sends 278 bytes.
  if (out && length != 0) std::memcpy(packet + sizeof(header), data, length);

  // The request mutex is shared with the register access: a request that
  // cannot take it is not sent, so that packets never interleave.
  HANDLE mutex = u3v->u3v_gencp_ctx.request_mutex;
  if (mutex != nullptr && WaitForSingleObject(mutex, MAL_U3V_MUTEX_TIMEOUT_MS) != WAIT_OBJECT_0) {
    KV_LOG(KV_DL_ERROR, "MAL_U3V_VrReqBulk couldn't write command timeout\n");
    return 1;
  }
  // Every request taken on takes the next id, whatever its outcome; two
  // cameras never share one.
  header.request_id = g_request_id.fetch_add(1);
  // The header is copied only now because its request id was not known before the mutex was held.
  std::memcpy(packet, &header, sizeof(header));

  Ack outcome = Ack::kNone;
  // A failed write does not return here. It skips the acknowledge loop through the outcome, so
  // that the mutex release below still runs.
  if (u3v->usb_dev.Data_Write_Bulk(u3v->ep_control_out, packet,
                                   static_cast<uint32_t>(sizeof(header) + length)) != 0) {
    KV_LOG(KV_DL_ERROR, "MAL_U3V_VrReqBulk couldn't write command\n");
    outcome = Ack::kFailed;
  }
  uint8_t ack[MAL_U3V_ACK_BUFFER];
  // Failed reads and pending answers each use up one of the nine reads, and the loop then tries
  // again. An empty read, a bad header or a final status ends it at once.
  for (uint32_t read = 0; outcome != Ack::kFailed && read < MAL_U3V_ACK_READS; ++read) {
    uint32_t got = 0;
    if (u3v->usb_dev.Data_Read_Bulk(u3v->ep_control_in, ack, sizeof(ack), MAL_U3V_ACK_TIMEOUT_MS,
                                    &got) != 0) {
      KV_LOG(KV_DL_ERROR, "MAL_U3V_VrReqBulk coudn't read ack\n");
      outcome = Ack::kNone;
      continue;
    }
    if (got == 0) {
      KV_LOG(KV_DL_ERROR, "u3VrReqBulk u3VrReq timeout\n");
      outcome = Ack::kFailed;
      break;
    }
    // An answer shorter than the 12-byte header leaves these fields zero, so the prefix test below
    // refuses it and leftover buffer bytes are never interpreted.
    uint32_t prefix = 0;
    uint16_t status = 0, command = 0, ack_length = 0, ack_id = 0;
    if (got >= sizeof(MAL_U3V_AckHeader)) {
      std::memcpy(&prefix, ack, 4);
      status = Get16(ack + offsetof(MAL_U3V_AckHeader, status));
      command = Get16(ack + offsetof(MAL_U3V_AckHeader, command));
      ack_length = Get16(ack + offsetof(MAL_U3V_AckHeader, length));
      ack_id = Get16(ack + offsetof(MAL_U3V_AckHeader, request_id));
    }
    if (prefix != MAL_U3V_PREFIX || ack_id != header.request_id || command != MAL_U3V_COMMAND) {
      KV_LOG(KV_DL_ERROR, "KAV MAL_U3V_VrReqBulk bad ack %d!=%d %d!=%d %d!=%d\n",
             static_cast<int>(prefix), static_cast<int>(MAL_U3V_PREFIX), static_cast<int>(ack_id),
             static_cast<int>(header.request_id), static_cast<int>(command),
             static_cast<int>(MAL_U3V_COMMAND));
      outcome = Ack::kFailed;
      break;
    }
    // In a pending answer the length field is a time in milliseconds, so it must not be used as a
    // byte count.
    if (!out && status != MAL_U3V_ACK_PENDING && ack_length != 0) {
      // Never beyond the caller's buffer, the acknowledge buffer or what
      // actually arrived.
      uint32_t copy = ack_length;
      if (copy > length) copy = length;
      if (copy > MAL_U3V_ACK_MAX_DATA) copy = MAL_U3V_ACK_MAX_DATA;
      // The subtraction cannot wrap, because the prefix test has already refused answers below 12
      // bytes. If 100 bytes arrived, at most 88 are copied.
      if (copy > got - sizeof(MAL_U3V_AckHeader)) copy = got - sizeof(MAL_U3V_AckHeader);
      if (copy < ack_length) {
        KV_LOG(KV_DL_WARNING, "MAL_U3V_VrReqBulk ack data %u bytes, %u copied\n",
               static_cast<unsigned>(ack_length), copy);
      }
      std::memcpy(data, ack + sizeof(MAL_U3V_AckHeader), copy);
    }
    if (status == MAL_U3V_ACK_PENDING) {
      KV_LOG(KV_DL_ERROR, "MAL_U3V_VrReqBulk received pending %dms\n",
             static_cast<int>(ack_length));
      outcome = Ack::kPending;
      continue;
    }
    // Of the final statuses only 138 counts as a failure; any other value ends the request as a
    // success.
    outcome = status == MAL_U3V_ACK_FAILED ? Ack::kFailed : Ack::kSuccess;
    break;
  }
  // Releasing the request mutex this thread holds cannot fail.
  if (mutex != nullptr) (void)ReleaseMutex(mutex);
  // Pending answers that never became a final one are no success.
  return outcome == Ack::kSuccess ? 0 : 1;
}

void MAL_U3V_Fill_Handlers(MAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The null is written explicitly so that memory set-up finds no Initialize to call, whatever the
  // slot held before.
  ctx->handlers.Initialize = nullptr;
  ctx->handlers.Flash_Write = MAL_U3V_Flash_Write;
  ctx->handlers.Flash_Read = MAL_U3V_Flash_Read;
  ctx->handlers.Flash_Sector_Erase = MAL_U3V_Flash_Sector_Erase;
  ctx->handlers.GetFlashInfo = MAL_U3V_GetFlashInfo;
}

int32_t MAL_U3V_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                            uint64_t count) {
  KV_LOG(KV_DL_TRACE, "MAL_U3V_Flash_Write Addr: %X Len: %u\n", static_cast<unsigned>(address),
         static_cast<unsigned>(count));
  // Checking here lets a missing camera answer -1009. Inside the sequence the same fault would be
  // one failed request and come back as the general error.
  const int32_t r = CheckCamera(ctx, "MAL_U3V_Flash_Write");
  if (r != GC_ERR_SUCCESS) return r;
  return MAL_USB_SPI_Write(ctx, Relay, address, data, count);
}

int32_t MAL_U3V_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t count) {
  KV_LOG(KV_DL_TRACE, "MAL_U3V_Flash_Read Addr: %X Len: %u\n", static_cast<unsigned>(address),
         static_cast<unsigned>(count));
  const int32_t r = CheckCamera(ctx, "MAL_U3V_Flash_Read");
  if (r != GC_ERR_SUCCESS) return r;
  // The sequence asks for at most 256 bytes per request, well below what one acknowledge can
  // carry.
  return MAL_USB_SPI_Read(ctx, Relay, address, data, count);
}

int32_t MAL_U3V_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address) {
  KV_LOG(KV_DL_TRACE, "MAL_U3V_Flash_Sector_Erase Addr: %X\n", static_cast<unsigned>(address));
  const int32_t r = CheckCamera(ctx, "MAL_U3V_Flash_Sector_Erase");
  if (r != GC_ERR_SUCCESS) return r;
  // Any address inside the sector will do; the sequence rounds it down with the sector size in the
  // context's geometry.
  return MAL_USB_SPI_Erase(ctx, Relay, address);
}

int32_t MAL_U3V_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info) {
  // Copies the stored geometry without a request to the camera, so u3v_handlers is not needed
  // here.
  return MAL_Common_GetFlashInfo(ctx, info, "MAL_U3V", "MAL_U3V_GetFlashInfo", kLine);
}
