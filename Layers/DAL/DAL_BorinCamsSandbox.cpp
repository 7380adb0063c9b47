/*
 * Exchanges framed commands with the camera's microcontroller through a mailbox, and builds memory
 * reads, a loop-back test and a few unit values on top of it. An exchange takes the resource lock,
 * sends a frame with SL_SetDataMailBox, fetches the reply with SL_GetDataMailBox and releases the
 * lock. The two transfer functions take no lock themselves, so whoever calls them directly has to
 * hold it across both halves, or two threads could mix their frames and answers. Cameras of the ZV
 * interface type go through the USB_ZV calls; the others use four camera registers reached through
 * the context's handler table.
 */
#include "Layers/DAL/DAL_BorinCamsSandbox.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Layers/DAL/DAL_USB_ZV.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"

// The fixed failure form of the mailbox, naming the function and line.
#define SL_EXPECT_FAILED()                                                            \
  KV_LOG(KV_DL_FATAL,                                                                 \
         "kvAPI error: Expected KV_OK in:../Layers/DAL/DAL_BorinCamsSandbox %s/Line:%d\n", \
         __func__, __LINE__)

namespace {

// USB models whose microcontroller keeps the short unit-value layout.
constexpr uint32_t kUnitValueUsbModels[] = {219, 258, 499, 500, 888, 902,
                                            903, 904, 996, 1251, 1353, 1553};

// Neither register helper tests its handler for null; the transfer functions check both handlers
// before the first call.
[[nodiscard]] GC_ERROR SetReg(DAL_Context* ctx, uint32_t reg, uint32_t value) {
  return ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, reg, value);
}
[[nodiscard]] GC_ERROR GetReg(DAL_Context* ctx, uint32_t reg, uint32_t* value) {
  return ctx->handlers.GetReg(ctx, DAL_UNIT_CAMERA_REG, reg, value);
}

// One locked request of an 8-byte header and its answer of length bytes.
[[nodiscard]] GC_ERROR LockedHeaderRequest(DAL_Context* ctx, uint8_t command, uint32_t address,
                             void* destination, uint32_t length, const char* locked_text,
                             const char* send_failed_text) {
  // The request is only a header: its length field tells the device how many bytes to return, so
  // no payload follows and 8 bytes are posted whatever the read size.
  uint8_t frame[SL_MB_FRAME_SIZE] = {};
  SL_BuildMailboxHeader(frame, command, 0, static_cast<uint16_t>(length),
                        static_cast<uint16_t>(address));
  // The lock spans send and receive, because the answer registers carry nothing here that ties a
  // reply to its request.
  if (!SL_LockResourceAccess(ctx)) {
    KV_LOG(KV_DL_ERROR, "%s", locked_text);
    return GC_ERR_BUSY;
  }
  GC_ERROR r = SL_SetDataMailBox(ctx, SL_MB_FLAGS_BOTH, frame, SL_MB_HEADER_SIZE,
                                 SL_MB_HEADER_SIZE);
  if (r != GC_ERR_SUCCESS) {
    // After a failed send no answer is awaited; polling for one would only use up the whole answer
    // timeout.
    KV_LOG(KV_DL_FATAL, "%s", send_failed_text);
  } else {
    r = SL_GetDataMailBox(ctx, SL_MB_FLAGS_BOTH, destination, length);
  }
  (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
  return r;
}

}  // namespace

// Fills the 8 header bytes, with length and address low byte first whatever the host's byte order.
// A 4-byte read at address 18 gives 04 00 12 00 in bytes 4 to 7. The length counts payload bytes
// only, without the header.
void SL_BuildMailboxHeader(uint8_t* frame, uint8_t command, uint8_t flag_byte, uint16_t length,
                           uint16_t address) {
  frame[0] = command;
  frame[1] = 0;
  frame[2] = 0;
  frame[3] = flag_byte;
  frame[4] = static_cast<uint8_t>(length & 0xFF);
  frame[5] = static_cast<uint8_t>(length >> 8);
  frame[6] = static_cast<uint8_t>(address & 0xFF);
  frame[7] = static_cast<uint8_t>(address >> 8);
}

// ---- resource lock ----

int32_t SL_LockResourceAccess(DAL_Context* ctx) {
  // Answers 1 when the calling thread now owns the lock and 0 otherwise. A missing context or lock
  // counts as not acquired, which the callers report as GC_ERR_BUSY.
  if (ctx == nullptr || ctx->resource_lock == nullptr) return 0;
  HANDLE lock = ctx->resource_lock;
  // The handle is cut to 32 bits for the log text only; the wait uses the full handle.
  const auto handle_word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lock));
  KV_LOG(KV_DL_DETAIL, "%d: SL_LockResourceAccess enter %08X\n", GetTickCount(), handle_word);
  const DWORD result = WaitForSingleObject(lock, SL_RESOURCE_LOCK_TIMEOUT_MS);
  if (result == 0) {
    KV_LOG(KV_DL_DETAIL, "%d:SL_LockResourceAccess exit %08X\n", GetTickCount(), handle_word);
    return 1;
  }
  // 258 is WAIT_TIMEOUT: another thread kept the lock for the whole SL_RESOURCE_LOCK_TIMEOUT_MS.
  if (result == 258) {
    KV_LOG(KV_DL_ERROR, "KAV Timeout Mutex %08X\n", handle_word);
  } else {
    KV_LOG(KV_DL_DETAIL, "%d: SL_LockResourceAccess %08X  error %d %d\n", GetTickCount(),
           handle_word, static_cast<int>(result), errno);
  }
  return 0;
}

int32_t SL_unLockResourceAccess(DAL_Context* ctx) {
  if (ctx == nullptr) return 1;
  HANDLE lock = ctx->resource_lock;
  const auto handle_word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lock));
  KV_LOG(KV_DL_DETAIL, "%d:SL_unLockResourceAccess enter %08X\n", GetTickCount(), handle_word);
  // Releasing the mutex the caller holds cannot fail.
  if (lock != nullptr) (void)ReleaseMutex(lock);
  KV_LOG(KV_DL_DETAIL, "%d:SL_unLockResourceAccess exit %08X\n", GetTickCount(), handle_word);
  return 1;
}

// ---- the transfer ----

GC_ERROR SL_SetDataMailBox(DAL_Context* ctx, uint32_t flags, const void* frame, uint32_t length,
                           uint32_t posted) {
  if (ctx == nullptr || frame == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The ZV path hands over the whole frame and ignores flags and posted, which only steer the
  // register sequence below.
  if (ctx->attributes.interface_type == SL_INTERFACE_TYPE_ZV) {
    const GC_ERROR r = USB_ZV_MailboxWrite(ctx, frame, length, SL_MB_ZV_RETRIES);
    if (r != GC_ERR_SUCCESS) SL_EXPECT_FAILED();
    return r;
  }
  if (ctx->handlers.SetReg == nullptr || ctx->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  uint32_t control = 0;
  GC_ERROR r = GetReg(ctx, SL_MB_REG_REQUEST, &control);
  if (r != GC_ERR_SUCCESS) {
    SL_EXPECT_FAILED();
    return r;
  }
  // A set pending flag means the device has not yet consumed the previous request. The test comes
  // before the pointer and data writes so that this request is not overwritten.
  if ((control & SL_MB_PENDING) != 0) {
    KV_LOG(KV_DL_FATAL, "SL_SetDataMailBox: Error - Mailbox busy\n");
    return GC_ERR_BUSY;
  }
  if ((flags & SL_MB_FLAG_POINTER) != 0) {
    // Requests start at position 0 of the data window and answers at 256. The position is set once
    // and every word then goes to the same data register, so the transfer relies on the device
    // advancing it.
    r = SetReg(ctx, SL_MB_REG_POINTER, 0);
    if (r != GC_ERR_SUCCESS) {
      SL_EXPECT_FAILED();
      return r;
    }
  }
  const auto* bytes = static_cast<const uint8_t*>(frame);
  const uint32_t whole = length / 4;
  for (uint32_t i = 0; i < whole; ++i) {
    const uint8_t* b = bytes + i * 4;
    // Words are assembled low byte first, so 01 02 03 04 is written as 0x04030201 on any host.
    const uint32_t word = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                          (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    r = SetReg(ctx, SL_MB_REG_DATA, word);
    if (r != GC_ERR_SUCCESS) {
      SL_EXPECT_FAILED();
      return r;
    }
  }
  // The last 1 to 3 bytes go out in one zero-padded word. With length 10, two whole words are
  // sent, then bytes 8 and 9 fill the low half of a third.
  const uint32_t rest = length % 4;
  if (rest != 0) {
    uint32_t word = 0;
    for (uint32_t i = 0; i < rest; ++i) {
      word |= static_cast<uint32_t>(bytes[whole * 4 + i]) << (8 * i);
    }
    r = SetReg(ctx, SL_MB_REG_DATA, word);
    if (r != GC_ERR_SUCCESS) {
      SL_EXPECT_FAILED();
      return r;
    }
  }
  if ((flags & SL_MB_FLAG_CONTROL) != 0) {
    // Length and pending flag go out in a single write, after all the data, since this write hands
    // the frame to the device. Posting earlier would let it read a half-written frame.
    r = SetReg(ctx, SL_MB_REG_REQUEST, posted | SL_MB_PENDING);
    if (r != GC_ERR_SUCCESS) {
      SL_EXPECT_FAILED();
      return r;
    }
  }
  // The device clears the flag once it has taken the request. If it stays set through all polls,
  // the next call is also refused as busy until it clears.
  for (uint32_t poll = 0; poll < SL_MB_REQUEST_POLLS; ++poll) {
    r = GetReg(ctx, SL_MB_REG_REQUEST, &control);
    if (r != GC_ERR_SUCCESS) {
      SL_EXPECT_FAILED();
      return r;
    }
    if ((control & SL_MB_PENDING) == 0) return GC_ERR_SUCCESS;
    Sleep(SL_MB_REQUEST_POLL_MS);
  }
  KV_LOG(KV_DL_FATAL, "SL_SetDataMailBox: Error - MDATA is not cleared\n");
  return GC_ERR_BUSY;
}

GC_ERROR SL_GetDataMailBox(DAL_Context* ctx, uint32_t flags, void* destination,
                           uint32_t capacity) {
  // A null destination is accepted with capacity 0: on the register path the answer is then
  // awaited and acknowledged, but no data is read.
  if (ctx == nullptr || (destination == nullptr && capacity != 0)) {
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->attributes.interface_type == SL_INTERFACE_TYPE_ZV) {
    const GC_ERROR r = USB_ZV_MailboxRead(ctx, destination, capacity, SL_MB_ZV_RETRIES);
    if (r != GC_ERR_SUCCESS) SL_EXPECT_FAILED();
    return r;
  }
  if (ctx->handlers.SetReg == nullptr || ctx->handlers.GetReg == nullptr) {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  uint32_t status = 0;
  bool ready = false;
  GC_ERROR r = GC_ERR_SUCCESS;
  // The flag has the opposite sense here: on the answer register the device sets it when a reply
  // is ready, and the host clears it after reading.
  for (uint32_t poll = 0; poll < SL_MB_ANSWER_POLLS; ++poll) {
    r = GetReg(ctx, SL_MB_REG_ANSWER, &status);
    if (r != GC_ERR_SUCCESS) {
      SL_EXPECT_FAILED();
      return r;
    }
    if ((status & SL_MB_PENDING) != 0) {
      ready = true;
      break;
    }
    Sleep(1);
  }
  if (!ready) {
    KV_LOG(KV_DL_FATAL, "SL_GetDataMailBox: Error - Mailbox is not ready\n");
    return GC_ERR_BUSY;
  }
  if ((flags & SL_MB_FLAG_POINTER) != 0) {
    r = SetReg(ctx, SL_MB_REG_POINTER, 256);
    if (r != GC_ERR_SUCCESS) {
      SL_EXPECT_FAILED();
      return r;
    }
  }
  (void)SleepYieldMs(3);  // a pause only: it answers 0 always
  // The low bits of the status give the answer's length, cut to the caller's capacity. A shorter
  // answer leaves the rest of the destination unchanged, and the byte count is not reported.
  uint32_t n = status & SL_MB_LENGTH_MASK;
  if (n > capacity) n = capacity;
  auto* out = static_cast<uint8_t*>(destination);
  for (uint32_t i = 0; i < n / 4; ++i) {
    uint32_t word = 0;
    r = GetReg(ctx, SL_MB_REG_DATA, &word);
    if (r != GC_ERR_SUCCESS) {
      SL_EXPECT_FAILED();
      return r;
    }
    for (uint32_t b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  if (n % 4 != 0) {
    uint32_t word = 0;
    r = GetReg(ctx, SL_MB_REG_DATA, &word);
    if (r != GC_ERR_SUCCESS) {
      SL_EXPECT_FAILED();
      return r;
    }
    // With n = 6 the loop above stores bytes 0 to 3; base is 4, and the low two bytes of the next
    // word go to out[4] and out[5]. The destination is never written past n.
    const uint32_t base = (n / 4) * 4;
    for (uint32_t b = 0; b < n % 4; ++b) out[base + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  if ((flags & SL_MB_FLAG_CONTROL) != 0) {
    // Writing 0 clears the pending flag and gives the answer area back. It must follow the data
    // reads, or the device could replace the answer while it is being read.
    r = SetReg(ctx, SL_MB_REG_ANSWER, 0);
    if (r != GC_ERR_SUCCESS) {
      SL_EXPECT_FAILED();
      return r;
    }
  }
  return GC_ERR_SUCCESS;
}

// Posts the full frame length but takes no lock and fetches no answer; both remain with the
// caller.
GC_ERROR SL_SetDataMailBox_Data(DAL_Context* ctx, const void* frame, uint32_t length) {
  return SL_SetDataMailBox(ctx, SL_MB_FLAGS_BOTH, frame, length, length);
}

GC_ERROR SL_WriteDataMailBox(DAL_Context* ctx, const void* frame, uint32_t length) {
  if (!SL_LockResourceAccess(ctx)) {
    KV_LOG(KV_DL_ERROR, "SL_WriteDataMailBox  locked\r\n");
    return GC_ERR_BUSY;
  }
  GC_ERROR r = SL_SetDataMailBox(ctx, SL_MB_FLAGS_BOTH, frame, length, length);
  if (r == GC_ERR_SUCCESS) {
    // The answer's content is dropped, but it still has to be read: on the register path that
    // clears its pending flag, which the next exchange would otherwise take for its own reply.
    uint8_t answer[SL_MB_FRAME_SIZE];
    r = SL_GetDataMailBox(ctx, SL_MB_FLAGS_BOTH, answer, sizeof(answer));
  }
  (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
  return r;
}

// ---- reads ----

GC_ERROR SL_ReadRAM(DAL_Context* ctx, uint32_t address, void* destination, uint32_t length) {
  return LockedHeaderRequest(ctx, SL_CMD_RAM_READ, address, destination, length,
                             "SL_ReadRAM  locked\r\n", "SL_ReadRAM: SL_SetDataMailBox - Error\n");
}

GC_ERROR SL_ReadXRAM(DAL_Context* ctx, uint32_t address, void* destination, uint32_t length) {
  return LockedHeaderRequest(ctx, SL_CMD_XRAM_READ, address, destination, length,
                             "SL_ReadXRAM  locked\r\n",
                             "SL_ReadXRAM: SL_SetDataMailBox - Error\n");
}

GC_ERROR SL_ReadLeader(DAL_Context* ctx, uint32_t address, void* destination, uint32_t length) {
  return LockedHeaderRequest(ctx, SL_CMD_LEADER_READ, address, destination, length,
                             "SL_ReadLeader  locked\r\n",
                             "SL_ReadLeader: SL_SetDataMailBox - Error\n");
}

// Rereads the leader until it starts with "U3VL", the USB3 Vision leader magic, or the tries run
// out. Success and GC_ERR_BUSY both lead to another try; other errors return at once and leave
// destination untouched. The last block read is copied out whether or not the magic matched, and
// the result is that of the last read.
GC_ERROR SL_ReadLeaderMagic(DAL_Context* ctx, void* destination) {
  uint8_t leader[SL_LEADER_SIZE] = {};
  GC_ERROR r = GC_ERR_SUCCESS;
  for (uint32_t attempt = 0; attempt < SL_LEADER_MAGIC_TRIES; ++attempt) {
    // Cleared on each try so that a busy or short read cannot leave bytes of an earlier attempt to
    // be compared.
    std::memset(leader, 0, sizeof(leader));
    r = SL_ReadLeader(ctx, 0, leader, SL_LEADER_SIZE);
    if (r != GC_ERR_SUCCESS && r != GC_ERR_BUSY) return r;
    Sleep(SL_LEADER_MAGIC_SLEEP_MS);
    if (std::memcmp(leader, "U3VL", 4) == 0) break;
  }
  if (destination != nullptr) std::memcpy(destination, leader, SL_LEADER_SIZE);
  return r;
}

// ---- loop-back and unit values ----

GC_ERROR USB_MailBoxTest(DAL_Context* ctx, const void* source, void* destination, uint32_t n) {
  // The range check must precede the copy into the fixed frame and the 16-bit cast of n.
  if (n < 1 || n > SL_MB_MAX_DATA) {
    KV_LOG(KV_DL_ERROR, "Buffer is too long\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  uint8_t frame[SL_MB_FRAME_SIZE] = {};
  SL_BuildMailboxHeader(frame, SL_CMD_LOOPBACK, 0, static_cast<uint16_t>(n), 0);
  std::memcpy(frame + SL_MB_HEADER_SIZE, source, n);
  if (!SL_LockResourceAccess(ctx)) {
    KV_LOG(KV_DL_ERROR, "USB_MailBoxTest  locked\r\n");
    return GC_ERR_BUSY;
  }
  // The posted length includes the header, unlike the header's own length field: n = 5 posts 13
  // bytes, sent as three words and a one-byte tail.
  GC_ERROR r = SL_SetDataMailBox(ctx, SL_MB_FLAGS_BOTH, frame, n + SL_MB_HEADER_SIZE,
                                 n + SL_MB_HEADER_SIZE);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "USB_MailBoxTest: SL_SetDataMailBox - Error\n");
  } else {
    r = SL_GetDataMailBox(ctx, SL_MB_FLAGS_BOTH, destination, n);
  }
  (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
  return r;
}

bool SL_IsUnitValueUsbModel(const DAL_Context* ctx) {
  if (ctx == nullptr) return false;
  for (uint32_t model : kUnitValueUsbModels) {
    if (ctx->attributes.model_id == model) return true;
  }
  return false;
}

// Setting the self-test unit stores nothing; it runs one loop-back with random data. Another unit
// gives GC_ERR_INVALID_ADDRESS, an unsupported model GC_ERR_INVALID_PARAMETER and a wrong echo
// GC_ERR_INVALID_VALUE, while transfer errors pass through.
GC_ERROR SL_SetUnitValue(DAL_Context* ctx, uint32_t unit) {
  if (unit != SL_UNIT_SELF_TEST) {
    KV_LOG(KV_DL_ERROR, "SL_SetUnitValue: Error: unsupported register\n");
    return GC_ERR_INVALID_ADDRESS;
  }
  if (!DAL_IsScientificPCIeModel(ctx) && !SL_IsUnitValueUsbModel(ctx)) {
    KV_LOG(KV_DL_ERROR, "SL_SetUnitValue: Error: reg not supported\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // n runs from 2 to 759, so SL_MB_MAX_DATA, which sizes both buffers, must not drop below 759.
  const uint32_t n = static_cast<uint32_t>(std::rand() % 758) + 2;
  uint8_t request[SL_MB_MAX_DATA] = {};
  uint8_t answer[SL_MB_MAX_DATA] = {};
  for (uint32_t i = 0; i < n; ++i) request[i] = static_cast<uint8_t>(std::rand() % 254);
  const GC_ERROR r = USB_MailBoxTest(ctx, request, answer, n);
  if (r != GC_ERR_SUCCESS) return r;
  for (uint32_t i = 0; i < n; ++i) {
    // The device is expected to return each byte plus one, which tells a real answer from a mere
    // copy of the request. Request bytes stop at 253, so the sum reaches at most 254 and does not
    // wrap.
    if (answer[i] != static_cast<uint8_t>(request[i] + 1)) return GC_ERR_INVALID_VALUE;
  }
  return GC_ERR_SUCCESS;
}

// The unit picks the address and memory kind, then the camera model picks the address column and
// read size. An unknown unit is rejected before any transfer.
GC_ERROR SL_GetUnitValue(DAL_Context* ctx, uint32_t unit, uint32_t* value) {
  if (ctx == nullptr || value == nullptr) return GC_ERR_INVALID_PARAMETER;
  const char* name = nullptr;
  uint32_t pcie_address = 0;
  uint32_t usb_address = 0;
  bool xram = true;
  switch (unit) {
    case SL_XR_TEC_TP:
      name = "SL_XR_TEC_TP";
      pcie_address = 0;
      usb_address = 0;
      break;
    case SL_XR_FAN_TP:
      name = "SL_XR_FAN_TP";
      pcie_address = 8;
      usb_address = 8;
      break;
    // The only unit here whose address differs between the two layouts: 18 on PCIe models, 16 on
    // USB models.
    case SL_XR_FAN_OVH:
      name = "SL_XR_FAN_OVH";
      pcie_address = 18;
      usb_address = 16;
      break;
    case SL_R_AuxFLG:
      name = "SL_R_AuxFLG";
      pcie_address = 33;
      usb_address = 33;
      xram = false;
      break;
    default:
      KV_LOG(KV_DL_ERROR, "SL_GetUnitValue: Error: unsupported register (%d)\n",
             static_cast<int>(unit));
      return GC_ERR_INVALID_ADDRESS;
  }
  if (DAL_IsScientificPCIeModel(ctx)) {
    uint8_t bytes[4] = {};
    // PCIe models read four bytes and keep the low 16 bits for XRAM or the low 8 for RAM: 34 12 78
    // 56 from XRAM gives 0x1234. The value is stored even when the read fails, so callers must
    // check the result first.
    const GC_ERROR r = xram ? SL_ReadXRAM(ctx, pcie_address, bytes, 4)
                            : SL_ReadRAM(ctx, pcie_address, bytes, 4);
    const uint32_t word = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                          (static_cast<uint32_t>(bytes[2]) << 16) |
                          (static_cast<uint32_t>(bytes[3]) << 24);
    *value = xram ? (word & 0xFFFF) : (word & 0xFF);
    return r;
  }
  if (SL_IsUnitValueUsbModel(ctx)) {
    // Only the bytes read change; the caller passes a zeroed variable.
    uint8_t bytes[4];
    // USB models return only two bytes, or one for RAM, so the upper bytes of the result come from
    // the caller's variable. Starting from 0, the bytes 34 12 give 0x1234.
    std::memcpy(bytes, value, 4);
    const GC_ERROR r = xram ? SL_ReadXRAM(ctx, usb_address, bytes, 2)
                            : SL_ReadRAM(ctx, usb_address, bytes, 1);
    uint32_t word = 0;
    for (uint32_t b = 0; b < 4; ++b) word |= static_cast<uint32_t>(bytes[b]) << (8 * b);
    *value = word;
    return r;
  }
  KV_LOG(KV_DL_ERROR, "SL_GetUnitValue: Error: reg not supported %s\n", name);
  return GC_ERR_INVALID_PARAMETER;
}
