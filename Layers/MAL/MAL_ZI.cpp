// SPI NOR firmware flash of PCIe cameras behind FPGA registers.
#include "Layers/MAL/MAL_ZI.h"

#include <cstring>

#include "Layers/DAL/DAL_Context.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"

namespace {

// Source line quoted in the failure lines of this file.
constexpr int kLine = 0;

constexpr uint64_t kLowAddressLimit = 0x1000000;  // what 24 address bits reach
// A flash of at most 2 GiB keeps each in-range address and count within 32 bits, which the casts
// in MAL_Flash_Write and MAL_Flash_Read count on.
constexpr uint64_t kLargestFlash = 0x80000000;
// The address bits that share the command word with the operation code in bits 24-31.
constexpr uint32_t kLowAddressMask = 0xFFFFFF;
constexpr uint32_t kSlowReadMs = 2000;

void LogFatal(const char* what, const char* function) {
  MAL_Common_LogFatal("MAL_ZI", what, function, kLine);
}

// Callers log again under their own name while an error travels up, so one failed register read
// can leave a GetReg line followed by a MAL_Flash_Read32 line.
void LogFailedCall(const char* function) { LogFatal("Expected GC_ERR_SUCCESS", function); }

// GetReg and SetReg dereference ctx->DAL_context straight after a success, so this has to come
// first.
[[nodiscard]] int32_t CheckCamera(MAL_Context* ctx, const char* function) {
  return MAL_Common_CheckCamera(ctx, "MAL_ZI", function, kLine);
}

// The camera check runs again on each register access, so a long transfer ends at the first access
// for which it fails.
[[nodiscard]] int32_t GetReg(MAL_Context* ctx, uint32_t reg, uint32_t* value) {
  int32_t r = CheckCamera(ctx, "GetReg");
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.GetReg == nullptr) {
    LogFatal("ctx->DAL_context->handlers.GetReg is zero", "GetReg");
    return GC_ERR_INVALID_PARAMETER;
  }
  r = dal->handlers.GetReg(dal, MAL_ZI_UNIT, reg, value);
  if (r != GC_ERR_SUCCESS) LogFailedCall("GetReg");
  return r;
}

[[nodiscard]] int32_t SetReg(MAL_Context* ctx, uint32_t reg, uint32_t value) {
  int32_t r = CheckCamera(ctx, "SetReg");
  if (r != GC_ERR_SUCCESS) return r;
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.SetReg == nullptr) {
    LogFatal("ctx->DAL_context->handlers.SetReg is zero", "SetReg");
    return GC_ERR_INVALID_PARAMETER;
  }
  r = dal->handlers.SetReg(dal, MAL_ZI_UNIT, reg, value);
  if (r != GC_ERR_SUCCESS) LogFailedCall("SetReg");
  return r;
}

// Reads register 31 until the SPI engine is idle: at most 2000 reads, the
// reads after the 50th each preceded by a yield.
[[nodiscard]] int32_t WaitForSpiReady(MAL_Context* ctx) {
  // Declared outside the loop so that the timeout line can show the last value read.
  uint32_t status = 0;
  // The bound counts reads, not time: the longest wait depends on how long one register access
  // takes.
  for (uint32_t read = 1; read <= MAL_ZI_SPI_READY_READS; ++read) {
    // Sleep(0) gives up the rest of the time slice; a command that finishes within the first 50
    // reads never pays for that.
    if (read > MAL_ZI_SPI_READY_READS_BEFORE_YIELD) Sleep(0);
    const int32_t r = GetReg(ctx, MAL_ZI_REG_COMMAND, &status);
    if (r != GC_ERR_SUCCESS) return r;
    if ((status & MAL_ZI_SPI_BUSY) == 0) return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_FATAL, "WaitForSpiReady timeout stat:x%x\n", status);
  return GC_ERR_TIMEOUT;
}

// Picks only the wording of the refusal messages; the register traffic does not depend on it.
enum class Operation { kErase, kWrite, kRead };

// The high address byte of a one-word operation: through register 95 when
// the FPGA takes it, else an address above 16 MiB is refused.
[[nodiscard]] int32_t SelectHighByte(MAL_Context* ctx, uint32_t address, Operation operation) {
  // Register 95 is written even when the high byte is 0, because it may still hold the byte of an
  // earlier operation or the page count of a bulk program. Example: for 0x01234567 it gets 0x01
  // and the command word carries 0x234567.
  if ((ctx->flash_caps & MAL_ZI_CAP_HIGH_ADDRESS) != 0) {
    return SetReg(ctx, MAL_ZI_REG_BULK, address >> 24);
  }
  // Without this refusal the 24-bit mask in the callers would fold a high address back to the
  // start: 0xFFFFFF still passes, while 0x1000000 would turn into address 0.
  if (address <= kLowAddressMask) return GC_ERR_SUCCESS;
  const int addr = static_cast<int>(address);
  switch (operation) {
    case Operation::kErase:
      KV_LOG(KV_DL_FATAL,
             "MAL_Flash_Sector_Erase Error: erase above 16M is not supported by current "
             "firmware. addr:%d\n",
             addr);
      break;
    case Operation::kWrite:
      KV_LOG(KV_DL_FATAL,
             "MAL_Flash_Write Error: write above 16M is not supported by current firmware. "
             "addr:%d\n",
             addr);
      break;
    case Operation::kRead:
      KV_LOG(KV_DL_FATAL,
             "MAL_Flash_Read Error: read above 16M is not supported by current firmware. "
             "addr:%d\n",
             addr);
      break;
  }
  return GC_ERR_INVALID_PARAMETER;
}

void LogOutsideFlash(Operation operation, uint64_t address) {
  const uint32_t addr = static_cast<uint32_t>(address);
  switch (operation) {
    case Operation::kErase:
      KV_LOG(KV_DL_FATAL, "MAL_Flash_Sector_Erase Error: attempt to erase outside of flash addr:x%x\n",
             addr);
      break;
    case Operation::kWrite:
      KV_LOG(KV_DL_FATAL, "MAL_Flash_Write32 Error: attempt to write outside of flash addr:x%x\n",
             addr);
      break;
    case Operation::kRead:
      KV_LOG(KV_DL_FATAL, "MAL_Flash_Read32 Error: attempt to read outside of flash addr:x%x\n",
             addr);
      break;
  }
}

// A range of a write or read, checked before the camera is touched: it must
// lie inside the flash (summed in 64 bits), and without high addressing
// below 16 MiB, so that no operation stops half-way at a word it refuses.
[[nodiscard]] int32_t CheckRange(const MAL_Context* ctx, uint64_t address, uint64_t count, Operation operation) {
  const uint64_t size = ctx->memory_info.flash_size_bytes;
  // The first test guarantees size - address cannot go below zero, and comparing count with that
  // remainder avoids a sum that could overflow. Example: size 0x1000000, address 0xFFFF00 and
  // count 0x200 leave room for 0x100 bytes, so the range is refused.
  if (address >= size || count > size - address) {
    // Reports the first address outside: the start itself, or the flash size when the range begins
    // inside and runs over the end.
    LogOutsideFlash(operation, address >= size ? address : size);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The sum cannot wrap here, since the range is already known to lie inside the flash. A range
  // ending exactly at 16 MiB passes: 0xFFFFF0 + 0x10 equals the limit and does not exceed it.
  if ((ctx->flash_caps & MAL_ZI_CAP_HIGH_ADDRESS) == 0 && address + count > kLowAddressLimit) {
    const uint32_t first = static_cast<uint32_t>(address > kLowAddressLimit ? address
                                                                            : kLowAddressLimit);
    // Only writes and reads come through here; an erase has a single address and relies on its own
    // size test and SelectHighByte.
    if (operation == Operation::kWrite) {
      KV_LOG(KV_DL_FATAL,
             "MAL_Flash_Write Error: write above 16M is not supported by current firmware. "
             "addr:%d\n",
             static_cast<int>(first));
    } else {
      KV_LOG(KV_DL_FATAL,
             "MAL_Flash_Read Error: read above 16M is not supported by current firmware. "
             "addr:%d\n",
             static_cast<int>(first));
    }
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

// The flash's own busy state after a program or erase: status reads until
// the status is 0, bounded by the shared hardware wait.
[[nodiscard]] int32_t WaitForFlashIdle(MAL_Context* ctx, bool erase, const char* function) {
  // Two busy states are involved: the SPI engine's, seen in register 31, and the flash chip's,
  // which has to be asked for with a status command. Each round sends that command afresh.
  return KvHardwareWait_Until(nullptr, function, [&](bool* done) -> int32_t {
    // An erase yields before each poll, while a program polls without giving up the processor.
    if (erase) Sleep(0);
    // The program or erase command must have left the engine before the command register is
    // written again.
    int32_t r = WaitForSpiReady(ctx);
    if (r == GC_ERR_SUCCESS) r = SetReg(ctx, MAL_ZI_REG_COMMAND, MAL_ZI_CMD_STATUS);
    // The status arrives in register 32 only once the engine is idle again; reading earlier could
    // return an old value.
    if (r == GC_ERR_SUCCESS) r = WaitForSpiReady(ctx);
    uint32_t status = 0;
    if (r == GC_ERR_SUCCESS) r = GetReg(ctx, MAL_ZI_REG_DATA, &status);
    *done = status == 0;
    return r;
  });
}

// Builds the word by shifts, so the result does not depend on the host's byte order: 12 34 56 78
// becomes 0x12345678. The casts come before the shifts because a byte of 0x80 or more shifted by
// 24 would not fit a signed int.
[[nodiscard]] uint32_t PackWord(const uint8_t bytes[4]) {
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

// Inverse of PackWord: 0x12345678 gives back 12 34 56 78.
void UnpackWord(uint32_t word, uint8_t bytes[4]) {
  bytes[0] = static_cast<uint8_t>(word >> 24);
  bytes[1] = static_cast<uint8_t>(word >> 16);
  bytes[2] = static_cast<uint8_t>(word >> 8);
  bytes[3] = static_cast<uint8_t>(word);
}

// Uses ctx without checking it, so the caller must have passed CheckCamera already.
[[nodiscard]] int32_t MAL_Flash_Write32(MAL_Context* ctx, uint32_t address, const uint8_t bytes[4]) {
  if (address >= ctx->memory_info.flash_size_bytes) {
    LogOutsideFlash(Operation::kWrite, address);
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t r = WaitForSpiReady(ctx);
  // Order matters: data word and high address byte are set up first, because writing the command
  // register starts the program.
  if (r == GC_ERR_SUCCESS) r = SetReg(ctx, MAL_ZI_REG_DATA, PackWord(bytes));
  if (r == GC_ERR_SUCCESS) r = SelectHighByte(ctx, address, Operation::kWrite);
  if (r == GC_ERR_SUCCESS) {
    r = SetReg(ctx, MAL_ZI_REG_COMMAND, MAL_ZI_CMD_PROGRAM + (address & kLowAddressMask));
  }
  // Returning only after the flash is idle lets the caller send the next word at once.
  if (r == GC_ERR_SUCCESS) r = WaitForFlashIdle(ctx, false, "MAL_Flash_Write32");
  if (r != GC_ERR_SUCCESS) LogFailedCall("MAL_Flash_Write32");
  return r;
}

// Needs a ctx that has passed CheckCamera. A read leaves the flash with nothing to finish, so
// waiting for the SPI engine is enough. On failure the output bytes stay untouched.
[[nodiscard]] int32_t MAL_Flash_Read32(MAL_Context* ctx, uint32_t address, uint8_t bytes[4]) {
  if (address >= ctx->memory_info.flash_size_bytes) {
    LogOutsideFlash(Operation::kRead, address);
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t r = WaitForSpiReady(ctx);
  if (r == GC_ERR_SUCCESS) r = SelectHighByte(ctx, address, Operation::kRead);
  if (r == GC_ERR_SUCCESS) {
    r = SetReg(ctx, MAL_ZI_REG_COMMAND, MAL_ZI_CMD_READ + (address & kLowAddressMask));
  }
  if (r == GC_ERR_SUCCESS) r = WaitForSpiReady(ctx);
  uint32_t word = 0;
  if (r == GC_ERR_SUCCESS) r = GetReg(ctx, MAL_ZI_REG_DATA, &word);
  if (r != GC_ERR_SUCCESS) {
    LogFailedCall("MAL_Flash_Read32");
    return r;
  }
  UnpackWord(word, bytes);
  return GC_ERR_SUCCESS;
}

// Whole words from address; the last 1 to 4 bytes go as one word padded
// with 0xFF (which leaves the cells it lands on as they are).
[[nodiscard]] int32_t WriteWords(MAL_Context* ctx, uint32_t address, const uint8_t* data, uint32_t count) {
  // The test is > 4 rather than >= 4, so the final word goes through the padded copy below even
  // when it is full. Example: 10 bytes go out as 4, 4 and 2 plus two bytes of 0xFF; 8 bytes as 4
  // and 4.
  while (count > 4) {
    const int32_t r = MAL_Flash_Write32(ctx, address, data);
    if (r != GC_ERR_SUCCESS) return r;
    address += 4;
    data += 4;
    count -= 4;
  }
  // Reached with 0 only when the caller passed 0, as MAL_Flash_Write does when the bulk pages
  // covered everything; the loop itself always leaves 1 to 4 bytes.
  if (count == 0) return GC_ERR_SUCCESS;
  uint8_t last[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(last, data, count);
  return MAL_Flash_Write32(ctx, address, last);
}

}  // namespace

// MAL_Flash_WriteBulk gets no slot: MAL_Flash_Write decides when to use it.
void MAL_ZI_Fill_Handlers(MAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.Initialize = MAL_Initialize;
  ctx->handlers.Flash_Write = MAL_Flash_Write;
  ctx->handlers.Flash_Read = MAL_Flash_Read;
  ctx->handlers.Flash_Sector_Erase = MAL_Flash_Sector_Erase;
  ctx->handlers.GetFlashInfo = MAL_GetFlashInfo;
}

// Has to run before writes can use the bulk path or addresses above 16 MiB, unless the context
// already carries those flags. GetReg checks the camera, so ctx may be used after it succeeds.
int32_t MAL_Initialize(MAL_Context* ctx) {
  uint32_t value = 0;
  const int32_t r = GetReg(ctx, MAL_ZI_REG_BULK, &value);
  if (r != GC_ERR_SUCCESS) {
    LogFailedCall("MAL_Initialize");
    return r;
  }
  // Either of the two bits is enough to turn on both capabilities; flags already in the context
  // are kept.
  if ((value & MAL_ZI_CAPABILITY_BITS) != 0) {
    ctx->flash_caps |= MAL_ZI_CAP_BULK | MAL_ZI_CAP_HIGH_ADDRESS;
  }
  if (ctx->memory_info.flash_size_bytes > kLargestFlash) {
    KV_LOG(KV_DL_FATAL, "MAL_ZI_Initialize Error: Memory size not supported. Too big.\n");
    return GC_ERR_INVALID_VALUE;
  }
  return GC_ERR_SUCCESS;
}

int32_t MAL_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info) {
  return MAL_Common_GetFlashInfo(ctx, info, "MAL_ZI", "MAL_GetFlashInfo", kLine);
}

// The address goes to the flash as given, without rounding to a sector start, and the call blocks
// until the flash reports the erase finished.
int32_t MAL_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address) {
  KV_LOG(KV_DL_TRACE, "MAL_Flash_Sector_Erase addr:x%x\n", static_cast<uint32_t>(address));
  int32_t r = CheckCamera(ctx, "MAL_Flash_Sector_Erase");
  if (r != GC_ERR_SUCCESS) return r;
  if (address >= ctx->memory_info.flash_size_bytes) {
    LogOutsideFlash(Operation::kErase, address);
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint32_t addr = static_cast<uint32_t>(address);
  r = WaitForSpiReady(ctx);
  // Refuses an unreachable address before the erase command is sent, so a refusal leaves the flash
  // unchanged.
  if (r == GC_ERR_SUCCESS) r = SelectHighByte(ctx, addr, Operation::kErase);
  if (r == GC_ERR_SUCCESS) {
    r = SetReg(ctx, MAL_ZI_REG_COMMAND, MAL_ZI_CMD_ERASE + (addr & kLowAddressMask));
  }
  if (r == GC_ERR_SUCCESS) r = WaitForFlashIdle(ctx, true, "MAL_Flash_Sector_Erase");
  if (r != GC_ERR_SUCCESS) LogFailedCall("MAL_Flash_Sector_Erase");
  return r;
}

// Runs in four stages: start word and page count, feeding the FIFO one byte per register write,
// draining it, then waiting for the flash itself. It repeats the camera, range and data checks
// because it can be called without going through MAL_Flash_Write.
int32_t MAL_Flash_WriteBulk(MAL_Context* ctx, uint32_t address, const uint8_t* data,
                            uint32_t count) {
  constexpr const char* kFunction = "MAL_Flash_WriteBulk";
  KV_LOG(KV_DL_TRACE, "MAL_Flash_WriteBulk addr:x%x count:%d\n", address, static_cast<int>(count));
  int32_t r = CheckCamera(ctx, kFunction);
  if (r != GC_ERR_SUCCESS) return r;
  // Widened to 64 bits so that an address and count near the top of 32 bits cannot wrap and pass.
  if (static_cast<uint64_t>(address) + count > ctx->memory_info.flash_size_bytes) {
    KV_LOG(KV_DL_FATAL,
           "MAL_Flash_WriteBulk Error: attempt to write outside of flash addr:x%x size:x%x\n",
           address, count);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The last test catches a count of 0, which is a multiple of the page size too.
  if (address % FLPAGE_BYTES != 0 || count % FLPAGE_BYTES != 0 || count < FLPAGE_BYTES) {
    KV_LOG(KV_DL_FATAL,
           "MAL_Flash_WriteBulk Error: address/size not alligned to FLPAGE_BYTES addr:x%x "
           "size:x%x\n",
           address, count);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (data == nullptr) {
    LogFatal("data is zero", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The camera takes the whole address in the start word; the page count
  // word repeats its high byte.
  r = WaitForSpiReady(ctx);
  if (r == GC_ERR_SUCCESS) r = SetReg(ctx, MAL_ZI_REG_COMMAND, MAL_ZI_CMD_STATUS + address);
  if (r == GC_ERR_SUCCESS) r = WaitForSpiReady(ctx);
  if (r == GC_ERR_SUCCESS) {
    // A count in whole pages has a zero low byte, which leaves room for the high address byte:
    // count 0x300 at address 0x01000000 gives 0x301.
    r = SetReg(ctx, MAL_ZI_REG_BULK, (count & 0xFFFFFF00u) + (address >> 24));
  }
  if (r != GC_ERR_SUCCESS) {
    LogFailedCall(kFunction);
    return r;
  }

  // Feed: one fill-level read, then as many bytes as the FIFO has room for.
  // A FIFO that stays full ends the write after the hardware wait's bound;
  // every batch written starts the bound again.
  KvHardwareWait wait;
  KvHardwareWait_Begin(&wait, nullptr, kFunction);
  uint32_t done = 0;
  while (done < count) {
    uint32_t level = 0;
    r = GetReg(ctx, MAL_ZI_REG_BULK, &level);
    if (r != GC_ERR_SUCCESS) break;
    level &= MAL_ZI_FIFO_LEVEL_MASK;
    // The level field can read up to 2047, so a value above 1000 counts as full instead of
    // wrapping the subtraction into a huge room. Example: level 600 leaves room for 400 bytes.
    uint32_t room = level > MAL_ZI_FIFO_BYTES ? 0 : MAL_ZI_FIFO_BYTES - level;
    if (room > count - done) room = count - done;
    // Means a full FIFO, since the loop condition guarantees that bytes are left to send.
    if (room == 0) {
      r = KvHardwareWait_Next(&wait);
      if (r != GC_ERR_SUCCESS) break;
      continue;
    }
    // One level read covers the whole batch: this loop is what fills the FIFO, so the room found
    // cannot shrink while the batch is sent.
    for (uint32_t i = 0; i < room && r == GC_ERR_SUCCESS; ++i) {
      r = SetReg(ctx, MAL_ZI_REG_DATA, data[done + i]);
    }
    if (r != GC_ERR_SUCCESS) break;
    done += room;
    KvHardwareWait_Begin(&wait, nullptr, kFunction);
  }
  if (r != GC_ERR_SUCCESS) {
    LogFailedCall(kFunction);
    return r;
  }

  // Drain: the FIFO must empty within its own time.
  TimeoutTimer drain;
  // The start tick is kept in the timer itself.
  (void)TimeoutTimer_Start(&drain, MAL_ZI_FIFO_DRAIN_MS);
  // Up to 1000 bytes may still sit in the FIFO after the last batch. They must be gone before
  // WaitForFlashIdle puts its status command into the same command register.
  KvHardwareWait_Begin(&wait, &drain, kFunction);
  for (;;) {
    uint32_t level = 0;
    r = GetReg(ctx, MAL_ZI_REG_BULK, &level);
    if (r != GC_ERR_SUCCESS) {
      LogFailedCall(kFunction);
      return r;
    }
    level &= MAL_ZI_FIFO_LEVEL_MASK;
    if (level == 0) break;
    // Whatever code ends the wait, the caller gets GC_ERR_TIMEOUT; the logged level tells how many
    // bytes were stuck.
    if (KvHardwareWait_Next(&wait) != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_FATAL,
             "MAL_Flash_WriteBulk Error: timeout waiting on fifo empty. FIFO count:%d\n",
             static_cast<int>(level));
      return GC_ERR_TIMEOUT;
    }
  }
  r = WaitForFlashIdle(ctx, false, kFunction);
  if (r != GC_ERR_SUCCESS) LogFailedCall(kFunction);
  return r;
}

// With the bulk capability the range is split into words up to a page boundary, whole pages
// through the FIFO, and words for the rest. Example: 0x250 bytes at 0x1F0 become 0x10 bytes of
// words, 0x200 bytes of pages from 0x200 and 0x40 bytes of words from 0x400. Nothing is erased
// here, and a failure part-way leaves the earlier parts written.
int32_t MAL_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data, uint64_t count) {
  constexpr const char* kFunction = "MAL_Flash_Write";
  KV_LOG(KV_DL_TRACE, "MAL_Flash_Write addr:x%x count:%d\n", static_cast<uint32_t>(address),
         static_cast<int>(count));
  // A failed check or word write is answered with the general GC_ERR_ERROR, while range and bulk
  // failures keep their own codes.
  if (CheckCamera(ctx, kFunction) != GC_ERR_SUCCESS) return GC_ERR_ERROR;
  // Tested before data, so an empty write succeeds even with a null pointer.
  if (count == 0) return GC_ERR_SUCCESS;
  if (data == nullptr) {
    LogFatal("data is zero", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t r = CheckRange(ctx, address, count, Operation::kWrite);
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t addr = static_cast<uint32_t>(address);
  uint32_t left = static_cast<uint32_t>(count);  // the flash is at most 2 GiB
  if (left >= FLPAGE_BYTES && (ctx->flash_caps & MAL_ZI_CAP_BULK) != 0) {
    // The outer remainder turns 256 into 0 for an aligned address: 0x200 gives 0, 0x1F0 gives 16.
    // The head is at most 255 and left at least 256, so the subtraction below cannot wrap.
    const uint32_t head = (FLPAGE_BYTES - addr % FLPAGE_BYTES) % FLPAGE_BYTES;
    if (head != 0) {
      if (WriteWords(ctx, addr, data, head) != GC_ERR_SUCCESS) return GC_ERR_ERROR;
      addr += head;
      data += head;
      left -= head;
    }
    // Rounds down to whole pages, and can be 0 once the head is gone: 300 bytes at 0x201 have a
    // head of 255, leaving 45 for the word path.
    const uint32_t pages = left & ~(FLPAGE_BYTES - 1);
    if (pages != 0) {
      r = MAL_Flash_WriteBulk(ctx, addr, data, pages);
      if (r != GC_ERR_SUCCESS) {
        LogFailedCall(kFunction);
        return r;
      }
      addr += pages;
      data += pages;
      left -= pages;
    }
  }
  KV_LOG(KV_DL_TRACE, "MAL_Flash_Write addr:x%x count:%d\n", addr, static_cast<int>(left));
  if (WriteWords(ctx, addr, data, left) != GC_ERR_SUCCESS) return GC_ERR_ERROR;
  return GC_ERR_SUCCESS;
}

// Reads one word per command; there is no bulk path for reads. A failure part-way leaves the words
// read so far in the caller's buffer.
int32_t MAL_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t count) {
  constexpr const char* kFunction = "MAL_Flash_Read";
  if (CheckCamera(ctx, kFunction) != GC_ERR_SUCCESS) return GC_ERR_ERROR;
  if (count == 0) return GC_ERR_SUCCESS;
  if (data == nullptr) {
    LogFatal("data is zero", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t r = CheckRange(ctx, address, count, Operation::kRead);
  if (r != GC_ERR_SUCCESS) return r;

  const DWORD start = GetTickCount();
  uint32_t addr = static_cast<uint32_t>(address);
  uint64_t left = count;
  uint8_t word[4];
  // While more than 4 bytes are left a full word fits the caller's buffer and is stored there
  // directly.
  while (left > 4) {
    if (MAL_Flash_Read32(ctx, addr, data) != GC_ERR_SUCCESS) return GC_ERR_ERROR;
    addr += 4;
    data += 4;
    left -= 4;
  }
  // The last 1 to 4 bytes go through a local word, because storing 4 bytes directly could run past
  // the end of the caller's buffer.
  if (MAL_Flash_Read32(ctx, addr, word) != GC_ERR_SUCCESS) return GC_ERR_ERROR;
  std::memcpy(data, word, left);

  // Unsigned subtraction gives the right difference even when the tick counter wraps between the
  // two readings.
  const DWORD elapsed = GetTickCount() - start;
  // Besides keeping short reads out of the log, this makes sure the rate is never divided by zero.
  // Example: 3,000,000 bytes in 2500 ms are reported as 1200 kB/s.
  if (elapsed > kSlowReadMs) {
    const double seconds = elapsed / 1000.0;
    KV_LOG(KV_DL_TRACE, "MAL_Flash_Read finished (ctx:%08x, total bytes:%d, %.0fkB/s)\n",
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx->DAL_context)),
           static_cast<int>(count), static_cast<double>(count) / 1000.0 / seconds);
  }
  return GC_ERR_SUCCESS;
}
