/*
 * Carries messages between the host and a device's MCU over USB requests, and builds register
 * access and leader template reads on top of that. USB_ZV_SendCommand splits one message into at
 * most two blocks. USB_ZV_TxRx sends a command frame and then collects the answer piece by piece,
 * holding the resource lock throughout so that another exchange taking the same lock cannot get in
 * between. USB_ZV_TxRxWhole adds the rule that the answer must fill the buffer, and the MCU
 * register and leader reads rely on it. The mailbox calls and the other register paths do not go
 * through USB_ZV_TxRx.
 */
#include "Layers/DAL/DAL_USB_ZV.h"

#include <cstring>
#include <vector>

#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_USB.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// A macro rather than a function, so that __func__ and __LINE__ name the place of the failure. It
// only logs; the caller still has to return the error.
#define ZV_EXPECT_FAILED()                                                                \
  KV_LOG(KV_DL_FATAL,                                                                     \
         "kvAPI error: Expected KV_OK in:../Layers/DAL/DAL_USB_ZV %s/Line:%d\n", __func__, \
         __LINE__)

namespace {

// Writes three 16-bit fields, low byte first, into bytes 0 to 5 of the block. A length of 0x0140
// becomes 40 01 in bytes 4 and 5.
void PutBlockHeader(uint8_t* block, uint16_t direction, uint16_t part, uint16_t length) {
  block[0] = static_cast<uint8_t>(direction & 0xFF);
  block[1] = static_cast<uint8_t>(direction >> 8);
  block[2] = static_cast<uint8_t>(part & 0xFF);
  block[3] = static_cast<uint8_t>(part >> 8);
  block[4] = static_cast<uint8_t>(length & 0xFF);
  block[5] = static_cast<uint8_t>(length >> 8);
}

// One block: a write carries its data, a read asks for `length` bytes into
// answer and adds the count received to *received.
[[nodiscard]] GC_ERROR SendBlock(DAL_Context* ctx, uint32_t direction, uint16_t part, const uint8_t* data,
                   uint32_t length, uint8_t* answer, uint32_t* received) {
  // The header and the data have to go out in one request, hence the joint buffer. For a write,
  // length must not exceed USB_ZV_BLOCK_SUPERSPEED, since nothing here checks it before the copy.
  uint8_t block[USB_ZV_BLOCK_HEADER + USB_ZV_BLOCK_SUPERSPEED] = {};
  if (direction == USB_ZV_DIR_TO_MCU) {
    PutBlockHeader(block, USB_ZV_DIR_TO_MCU, part, static_cast<uint16_t>(length));
    if (length != 0) std::memcpy(block + USB_ZV_BLOCK_HEADER, data, length);
    return USB_SendRequest(ctx, USB_ZV_MAILBOX_REQUEST, block, USB_ZV_BLOCK_HEADER + length,
                           nullptr, 0, nullptr);
  }
  PutBlockHeader(block, USB_ZV_DIR_FROM_MCU, part, static_cast<uint16_t>(length));
  uint32_t got = 0;
  const GC_ERROR r = USB_SendRequest(ctx, USB_ZV_MAILBOX_REQUEST, block, USB_ZV_BLOCK_HEADER,
                                     answer, length, &got);
  // Added even when the request failed, so a count is only meaningful together with the result.
  if (received != nullptr) *received += got;
  return r;
}

// Up to retries + 1 attempts of one message; a failure other than a
// time-out asks whether the device is still there.
enum class Attempt { kDone, kGone, kTimedOut };
[[nodiscard]] Attempt SendWithRetries(DAL_Context* ctx, uint32_t direction, const void* data, uint32_t length,
                        void* answer, uint32_t capacity, uint32_t* received, uint32_t retries) {
  for (uint32_t attempt = 0; attempt <= retries; ++attempt) {
    // Starts at zero for each attempt because USB_ZV_SendCommand adds to the count. Bytes left
    // over from a failed attempt would otherwise shift where the next one stores its second block.
    uint32_t got = 0;
    const GC_ERROR r = USB_ZV_SendCommand(ctx, direction, data, length, answer, capacity, &got);
    if (r == GC_ERR_SUCCESS) {
      if (received != nullptr) *received = got;
      return Attempt::kDone;
    }
    // A time-out is simply tried again. Any other failure is retried only if the device reports
    // itself connected; without a GetDeviceConnectionStatus handler the status is
    // GC_ERR_NOT_IMPLEMENTED, and the first such failure gives up as kGone.
    if (r != GC_ERR_TIMEOUT) {
      int32_t connected = 0;
      const GC_ERROR status =
          ctx->handlers.GetDeviceConnectionStatus != nullptr
              ? ctx->handlers.GetDeviceConnectionStatus(ctx, &connected)
              : GC_ERR_NOT_IMPLEMENTED;
      if (status != GC_ERR_SUCCESS || connected == 0) {
        KV_LOG(KV_DL_ERROR, "USB_ZV_TxRx  device doesn't response\r\n");
        return Attempt::kGone;
      }
    }
    if (attempt < retries) Sleep(1);
  }
  // Also reached when the last failure was not a time-out but the device was still connected.
  return Attempt::kTimedOut;
}

// Simpler than SendWithRetries: it never asks for the connection state, treats every failure alike
// and reports GC_ERR_TIMEOUT once the attempts run out, even for a rejected parameter. The count
// received is dropped, so a caller cannot see from the result how much a read brought.
[[nodiscard]] GC_ERROR Retry(DAL_Context* ctx, uint32_t direction, const void* data, uint32_t length,
               void* answer, uint32_t capacity, uint32_t retries) {
  for (uint32_t attempt = 0; attempt <= retries; ++attempt) {
    uint32_t got = 0;
    if (USB_ZV_SendCommand(ctx, direction, data, length, answer, capacity, &got) ==
        GC_ERR_SUCCESS) {
      return GC_ERR_SUCCESS;
    }
    if (attempt < retries) Sleep(1);
  }
  return GC_ERR_TIMEOUT;
}

}  // namespace

// Sends one message without retrying. When received is given, the caller must set *received to 0
// first, because the blocks add to it and the second block of a read is placed by it.
GC_ERROR USB_ZV_SendCommand(DAL_Context* ctx, uint32_t direction, const void* data,
                            uint32_t length, void* answer, uint32_t capacity, uint32_t* received) {
  KV_LOG(KV_DL_DETAIL, "DAL_USB_ZV: USB_ZV_SendCommand cmd:x%x\n", direction);
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (length > USB_ZV_MAX_MESSAGE) return GC_ERR_INVALID_PARAMETER;
  const uint32_t block = ctx->link_not_superspeed ? USB_ZV_BLOCK_SLOW : USB_ZV_BLOCK_SUPERSPEED;
  const auto* bytes = static_cast<const uint8_t*>(data);
  auto* out = static_cast<uint8_t*>(answer);
  uint32_t local = 0;
  uint32_t* count = received != nullptr ? received : &local;
  const bool write = direction == USB_ZV_DIR_TO_MCU;
  // A message that fits goes out as a single block marked whole; a larger one becomes a first
  // block of full size and a second with the rest. With a block size of 64, a write of 100 bytes
  // is sent as 64 and 36.
  if (length <= block && capacity <= block) {
    return write ? SendBlock(ctx, direction, USB_ZV_PART_WHOLE, bytes, length, nullptr, nullptr)
                 : SendBlock(ctx, direction, USB_ZV_PART_WHOLE, nullptr, capacity, out, count);
  }
  if (write) {
    const GC_ERROR r = SendBlock(ctx, direction, USB_ZV_PART_FIRST, bytes, block, nullptr, nullptr);
    if (r != GC_ERR_SUCCESS) return r;
    return SendBlock(ctx, direction, USB_ZV_PART_SECOND, bytes + block, length - block, nullptr,
                     nullptr);
  }
  const GC_ERROR r = SendBlock(ctx, direction, USB_ZV_PART_FIRST, nullptr, block, out, count);
  if (r != GC_ERR_SUCCESS) return r;
  // The second block lands after what the first brought, within the capacity.
  const uint32_t at = *count < capacity ? *count : capacity;
  uint32_t second = capacity - block;
  // With blocks of 64 and a capacity of 100, a first block that brings 64 leaves second at 36. The
  // limit takes effect only if the count has passed the block size: at 80, only 20 bytes are asked
  // for.
  if (second > capacity - at) second = capacity - at;
  return SendBlock(ctx, direction, USB_ZV_PART_SECOND, nullptr, second, out + at, count);
}

// Each block message gets its own retries + 1 attempts, not the exchange as a whole. *answered
// grows after every piece, so after a failure midway it tells how many bytes had arrived.
GC_ERROR USB_ZV_TxRx(DAL_Context* ctx, const void* frame, void* answer, uint32_t frame_length,
                     uint32_t capacity, uint32_t retries, uint32_t* answered) {
  if (answered != nullptr) *answered = 0;
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (!SL_LockResourceAccess(ctx)) {
    KV_LOG(KV_DL_ERROR, "USB_ZV_TxRx  locked\r\n");
    return GC_ERR_BUSY;
  }
  Attempt a = SendWithRetries(ctx, USB_ZV_DIR_TO_MCU, frame, frame_length, nullptr, 0, nullptr,
                              retries);
  if (a != Attempt::kDone) {
    (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
    return a == Attempt::kGone ? GC_ERR_NOT_AVAILABLE : GC_ERR_TIMEOUT;
  }
  auto* out = static_cast<uint8_t*>(answer);
  uint32_t position = 0;
  // A piece shorter than USB_ZV_PIECE ends the answer. With pieces of 4 and a capacity of 10, the
  // requests are for 4, 4 and 2 bytes, and the third ends the loop whatever it brings. With a
  // capacity of 0, one read of zero bytes is still made.
  for (;;) {
    const uint32_t room = capacity - position;
    const uint32_t ask = room < USB_ZV_PIECE ? room : USB_ZV_PIECE;
    uint32_t got = 0;
    a = SendWithRetries(ctx, USB_ZV_DIR_FROM_MCU, nullptr, 0, out + position, ask, &got, retries);
    if (a != Attempt::kDone) {
      (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
      return a == Attempt::kGone ? GC_ERR_NOT_AVAILABLE : GC_ERR_TIMEOUT;
    }
    // Keeps position from passing capacity; otherwise room would wrap around to a huge value on
    // the next pass.
    if (got > ask) got = ask;
    position += got;
    if (answered != nullptr) *answered = position;
    if (got < USB_ZV_PIECE) break;
    if (position >= capacity) {
      // A full piece says more follows, and there is no room left for it.
      KV_LOG(KV_DL_ERROR, "USB_ZV_TxRx answer longer than %u bytes\n", capacity);
      (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
      return GC_ERR_BUFFER_TOO_SMALL;
    }
  }
  (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
  return GC_ERR_SUCCESS;
}

GC_ERROR USB_ZV_TxRxWhole(DAL_Context* ctx, const void* frame, void* answer,
                          uint32_t frame_length, uint32_t capacity, uint32_t retries) {
  // The answer lands in a scratch copy first, so that a short one leaves the
  // caller's buffer untouched.
  std::vector<uint8_t> scratch(capacity);
  uint32_t answered = 0;
  const GC_ERROR r =
      USB_ZV_TxRx(ctx, frame, scratch.data(), frame_length, capacity, retries, &answered);
  if (r != GC_ERR_SUCCESS) return r;
  // USB_ZV_TxRx accepts a short answer as success, so completeness has to be checked here.
  if (answered < capacity) {
    KV_LOG(KV_DL_ERROR, "USB_ZV_TxRx answer of %u bytes, %u expected\n", answered, capacity);
    return GC_ERR_IO;
  }
  if (capacity != 0) std::memcpy(answer, scratch.data(), capacity);
  return GC_ERR_SUCCESS;
}

// Sends the message alone: no answer is read back and the resource lock is not taken.
GC_ERROR USB_ZV_MailboxWrite(DAL_Context* ctx, const void* data, uint32_t length,
                             uint32_t retries) {
  return Retry(ctx, USB_ZV_DIR_TO_MCU, data, length, nullptr, 0, retries);
}

GC_ERROR USB_ZV_MailboxRead(DAL_Context* ctx, void* data, uint32_t capacity, uint32_t retries) {
  return Retry(ctx, USB_ZV_DIR_FROM_MCU, nullptr, 0, data, capacity, retries);
}

// ---- FPGA and CPU registers ----

namespace {

// Reads a 16-bit value that arrives low byte first: 34 12 gives 0x1234. *value is changed only on
// success.
[[nodiscard]] GC_ERROR ReadMcu16(DAL_Context* ctx, uint8_t command, uint16_t address, uint32_t* value,
                   uint32_t retries) {
  uint8_t frame[SL_MB_HEADER_SIZE] = {};
  SL_BuildMailboxHeader(frame, command, 0, 2, address);
  uint8_t answer[2] = {};
  const GC_ERROR r =
      USB_ZV_TxRxWhole(ctx, frame, answer, sizeof(frame), sizeof(answer), retries);
  if (r == GC_ERR_SUCCESS) {
    *value = static_cast<uint32_t>(answer[0]) | (static_cast<uint32_t>(answer[1]) << 8);
  }
  return r;
}

}  // namespace

// Only DAL_UNIT_CAMERA_REG leads to a request; for any other unit nothing is sent and the result
// is still success.
GC_ERROR USB_ZV_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t value) {
  KV_LOG(KV_DL_DETAIL, "USB_ZV_SetReg addr:x%x val:x%x\n", reg, value);
  if (unit != DAL_UNIT_CAMERA_REG) return GC_ERR_SUCCESS;
  // The register goes first with bit 7 set, then the value with its high byte first, the reverse
  // of the read path. Register 0x12 with value 0x3456 is sent as 92 34 56; value bits above 16 are
  // dropped.
  const uint8_t data[3] = {static_cast<uint8_t>(reg | 0x80),
                           static_cast<uint8_t>((value >> 8) & 0xFF),
                           static_cast<uint8_t>(value & 0xFF)};
  return USB_SendRequest(ctx, USB_ZV_FPGA_WRITE_REQUEST, data, sizeof(data), nullptr, 0, nullptr);
}

GC_ERROR USB_ZV_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t* value) {
  KV_LOG(KV_DL_DETAIL, "USB_ZV_GetReg addr:x%x\n", reg);
  if (value == nullptr) return GC_ERR_INVALID_PARAMETER;
  switch (unit) {
    case DAL_UNIT_CPU: {
      uint8_t answer[2] = {};
      // For this unit the register number itself serves as the USB request number, cut to 16 bits.
      const GC_ERROR r = USB_SendRequest(ctx, static_cast<uint16_t>(reg), nullptr, 0, answer,
                                         sizeof(answer), nullptr);
      if (r == GC_ERR_SUCCESS) {
        *value = static_cast<uint32_t>(answer[0]) | (static_cast<uint32_t>(answer[1]) << 8);
      }
      return r;
    }
    case DAL_UNIT_MCU:
      return ReadMcu16(ctx, 0xF2, static_cast<uint16_t>(reg), value, 1000);
    case DAL_UNIT_MCU_2:
      return ReadMcu16(ctx, 0xE0, static_cast<uint16_t>(reg), value, 1000);
    case DAL_UNIT_CAMERA_REG: {
      // A read takes two requests, one to select the register and one to fetch it, and the fetch
      // does not name the register. The lock keeps another locked exchange from coming between
      // them.
      if (!SL_LockResourceAccess(ctx)) {
        KV_LOG(KV_DL_ERROR, "USB_ZV_GetReg  locked\r\n");
        return GC_ERR_BUSY;
      }
      uint8_t select[8] = {};
      // Both words are sent low byte first, so register 0x12 gives 00 00 00 12 08 00 00 00. The
      // shift by 24 keeps only the low 8 bits of reg.
      const uint32_t words[2] = {reg << 24, 8};
      for (uint32_t w = 0; w < 2; ++w) {
        for (uint32_t b = 0; b < 4; ++b) {
          select[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
        }
      }
      GC_ERROR r = USB_SendRequest(ctx, USB_ZV_FPGA_SELECT_REQUEST, select, sizeof(select),
                                   nullptr, 0, nullptr);
      if (r == GC_ERR_SUCCESS) {
        uint8_t answer[2] = {};
        r = USB_SendRequest(ctx, USB_ZV_FPGA_READ_REQUEST, nullptr, 0, answer, sizeof(answer),
                            nullptr);
        if (r == GC_ERR_SUCCESS) {
          *value = static_cast<uint32_t>(answer[0]) | (static_cast<uint32_t>(answer[1]) << 8);
        }
      }
      (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
      return r;
    }
    default:
      KV_LOG(KV_DL_WARNING, "USB_ZV_GetReg Warning: not implemented DAL_data_unit_e:%d\n",
             static_cast<int>(unit));
      return GC_ERR_NOT_IMPLEMENTED;
  }
}

// ---- leader template ----

bool USB_ZV_LeadersAgree(const uint8_t* a, const uint8_t* b) {
  for (uint32_t i = 0; i < SL_LEADER_SIZE; ++i) {
    if (a[i] == b[i]) continue;
    if (i == 8) {
      // The loop's own increment turns 15 into 16.
      i = 15;  // go on at byte 16
      continue;
    }
    return false;
  }
  return true;
}

namespace {

[[nodiscard]] GC_ERROR ReadTemplateOnce(DAL_Context* ctx, uint8_t* destination) {
  uint8_t frame[SL_MB_HEADER_SIZE] = {};
  SL_BuildMailboxHeader(frame, SL_CMD_LEADER_READ, 0, SL_LEADER_SIZE, 0);
  return USB_ZV_TxRxWhole(ctx, frame, destination, sizeof(frame), SL_LEADER_SIZE, 500);
}

}  // namespace

// Accepts a template only when two successive reads agree and carry the magic. The destination is
// written on that success alone; with sensor_init_disabled set, the call succeeds and leaves it
// untouched. A failed read ends the call at once, while reads that never agree end in
// GC_ERR_TIMEOUT.
GC_ERROR USB_ZV_ReadLDR(DAL_Context* ctx, void* destination) {
  if (ctx == nullptr || destination == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (ctx->sensor_init_disabled) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_DETAIL, "DAL_USB_ZV: GetLeader\n");
  uint8_t reads[2][SL_LEADER_SIZE] = {};
  GC_ERROR r = ReadTemplateOnce(ctx, reads[0]);
  if (r != GC_ERR_SUCCESS) {
    ZV_EXPECT_FAILED();
    return r;
  }
  uint32_t previous = 0;
  for (uint32_t attempt = 0; attempt < SL_LEADER_MAGIC_TRIES; ++attempt) {
    // The two buffers take turns, so each new read is compared with the one just before it: read 2
    // with read 1, then read 3 with read 2. That allows up to SL_LEADER_MAGIC_TRIES + 1 reads.
    const uint32_t current = 1 - previous;
    std::memset(reads[current], 0, SL_LEADER_SIZE);
    r = ReadTemplateOnce(ctx, reads[current]);
    if (r != GC_ERR_SUCCESS) {
      ZV_EXPECT_FAILED();
      return r;
    }
    if (USB_ZV_LeadersAgree(reads[previous], reads[current]) &&
        std::memcmp(reads[current], "U3VL", 4) == 0) {
      std::memcpy(destination, reads[current], SL_LEADER_SIZE);
      return GC_ERR_SUCCESS;
    }
    previous = current;
  }
  return GC_ERR_TIMEOUT;
}

// Takes a single read as it comes, without the second read or the magic check of USB_ZV_ReadLDR.
GC_ERROR USB_ZV_GP_ReadLDR(DAL_Context* ctx, void* destination) {
  if (ctx == nullptr || destination == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (ctx->sensor_init_disabled) return GC_ERR_SUCCESS;
  return ReadTemplateOnce(ctx, static_cast<uint8_t*>(destination));
}
