// eMMC memory of PCIe cameras behind FPGA registers.
#include "Layers/MAL/MAL_eMMC.h"

#include <cstring>
#include <memory>
#include <new>

#include "Layers/DAL/DAL_Context.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"

namespace {

// Source line quoted in the failure lines of this file.
constexpr int kLine = 0;

// 511, held in 64 bits so that ~kBlockMask keeps the upper half of an address when rounding down.
// A value ANDed with it gives the offset inside its block, and 0 means block-aligned.
constexpr uint64_t kBlockMask = MAL_EMMC_BLOCK_BYTES - 1;
// Bounds only accesses that go through a bounce buffer; whole-block accesses return before this
// limit is tested.
constexpr uint64_t kLargestPartialAccess = 0xFFFFFFFFull;

void LogFatal(const char* what, const char* function) {
  MAL_Common_LogFatal("MAL_eMMC", what, function, kLine);
}

void LogFailedCall(const char* function) { LogFatal("Expected GC_ERR_SUCCESS", function); }

[[nodiscard]] int32_t CheckCamera(MAL_Context* ctx, const char* function) {
  return MAL_Common_CheckCamera(ctx, "MAL_eMMC", function, kLine);
}

// Needs a ctx that has passed CheckCamera, since DAL_context is dereferenced unchecked. Reading
// the data register takes the next word out of the read FIFO, so such a call must not be repeated
// or added for logging.
[[nodiscard]] int32_t GetReg(MAL_Context* ctx, uint32_t reg, uint32_t* value) {
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.GetReg == nullptr) {
    LogFatal("ctx->DAL_context->handlers.GetReg is zero", "GetReg");
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t r = dal->handlers.GetReg(dal, MAL_EMMC_UNIT, reg, value);
  if (r != GC_ERR_SUCCESS) LogFailedCall("GetReg");
  return r;
}

// The same preconditions as GetReg. Depending on the register, the write starts a controller
// command or supplies a data word or erase argument, so the order of calls is part of the
// protocol.
[[nodiscard]] int32_t SetReg(MAL_Context* ctx, uint32_t reg, uint32_t value) {
  DAL_Context* dal = ctx->DAL_context;
  if (dal->handlers.SetReg == nullptr) {
    LogFatal("ctx->DAL_context->handlers.SetReg is zero", "SetReg");
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t r = dal->handlers.SetReg(dal, MAL_EMMC_UNIT, reg, value);
  if (r != GC_ERR_SUCCESS) LogFailedCall("SetReg");
  return r;
}

// Addresses here count from the start of the card, not of the partition, which is why the offset
// is added to the size.
[[nodiscard]] uint64_t PartitionEnd(const MAL_Context* ctx) {
  return ctx->memory_info.data_area_offset + ctx->memory_info.flash_size_bytes;
}

// address + length inside the partition, without wrapping.
[[nodiscard]] bool InsidePartition(const MAL_Context* ctx, uint64_t address, uint64_t length) {
  // Comparing length with the space left avoids forming address + length, which could wrap for
  // huge values. With the end at 0x1000, address 0xE00 leaves 0x200, so a length of 0x400 is
  // refused. Address equal to the end passes with length 0.
  const uint64_t end = PartitionEnd(ctx);
  return address <= end && length <= end - address;
}

// The controller counts in 512-byte blocks: byte address 0x100000 is block 0x800.
[[nodiscard]] uint32_t BlockOf(uint64_t address) {
  return static_cast<uint32_t>(address / MAL_EMMC_BLOCK_BYTES);
}

// Up to 2000 status reads, 1 ms apart, until the controller is idle and not
// busy.
[[nodiscard]] int32_t WaitForEmmcInitialized(MAL_Context* ctx) {
  for (uint32_t read = 0; read < MAL_EMMC_INIT_READS; ++read) {
    uint32_t status = 0;
    const int32_t r = GetReg(ctx, MAL_EMMC_REG_CONTROL, &status);
    if (r != GC_ERR_SUCCESS) return r;
    // Both conditions are needed: the idle bit alone does not end the wait while either busy flag
    // is still set.
    if ((status & MAL_EMMC_STATUS_IDLE) != 0 && (status & MAL_EMMC_STATUS_BUSY) == 0) {
      return GC_ERR_SUCCESS;
    }
    Sleep(1);
  }
  KV_LOG(KV_DL_FATAL, "WaitForEmmcInitialized timeout!\n");
  return GC_ERR_TIMEOUT;
}

// Status reads until the condition holds, for at most MAL_EMMC_DONE_MS.
template <typename Ready>
[[nodiscard]] int32_t WaitForStatus(MAL_Context* ctx, const char* function, Ready ready) {
  TimeoutTimer bound;
  (void)TimeoutTimer_Start(&bound, MAL_EMMC_DONE_MS);  // the start tick is kept in the timer itself
  // The condition is tested only after a successful read. Without that, a failed read would leave
  // status at 0, which the write-done condition would take for an empty FIFO and no busy flag.
  const int32_t r = KvHardwareWait_Until(&bound, function, [&](bool* done) -> int32_t {
    uint32_t status = 0;
    const int32_t rr = GetReg(ctx, MAL_EMMC_REG_CONTROL, &status);
    *done = rr == GC_ERR_SUCCESS && ready(status);
    return rr;
  });
  // The text is fixed for all users of this helper, so a block read that times out in its closing
  // wait logs this line too.
  if (r == GC_ERR_TIMEOUT) KV_LOG(KV_DL_FATAL, "WaitForEmmcWriteDone timeout!\n");
  return r;
}

// The write FIFO empty and neither busy flag set.
[[nodiscard]] int32_t WaitForEmmcWriteDone(MAL_Context* ctx) {
  // Also serves the erase steps, which send no FIFO data and so wait in effect for the busy flags
  // to clear.
  return WaitForStatus(ctx, "WaitForEmmcWriteDone", [](uint32_t status) {
    return (status & MAL_EMMC_STATUS_COUNT_MASK) == 0 && (status & MAL_EMMC_STATUS_BUSY) == 0;
  });
}

// First byte in the top bits, then inverted: 01 02 03 04 becomes 0x01020304 and goes out as
// 0xFEFDFCFB. It reads four bytes every time, which is why a block write insists on whole blocks.
[[nodiscard]] uint32_t PackWord(const uint8_t* bytes) {
  const uint32_t word = (static_cast<uint32_t>(bytes[0]) << 24) |
                        (static_cast<uint32_t>(bytes[1]) << 16) |
                        (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
  return ~word;
}

// The byte order is the reverse of PackWord's: 0xFBFCFDFE inverts to 0x04030201 and yields 01 02
// 03 04. The count is at most 4 and is smaller for a last word that is only partly wanted, so
// nothing is stored past the caller's buffer.
void UnpackWord(uint32_t word, uint8_t* bytes, uint64_t count) {
  word = ~word;
  for (uint64_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(word >> (8 * i));
}

// A bounce buffer of n bytes.
std::unique_ptr<uint8_t[]> Blocks(uint64_t n) {
  // The nothrow form answers null when memory runs out, and both callers test for it. The contents
  // start uninitialized, so a buffer must be filled from the card before its bytes are used.
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]);
}

}  // namespace

void MAL_eMMC_Fill_Handlers(MAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.Initialize = MAL_eMMC_Initialize;
  ctx->handlers.Flash_Write = MAL_eMMC_Write;
  ctx->handlers.Flash_Read = MAL_eMMC_Read;
  ctx->handlers.Flash_Sector_Erase = MAL_eMMC_Sector_Erase;
  ctx->handlers.GetFlashInfo = MAL_eMMC_GetFlashInfo;
}

int32_t MAL_eMMC_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info) {
  return MAL_Common_GetFlashInfo(ctx, info, "MAL_eMMC", "MAL_eMMC_GetFlashInfo", kLine);
}

int32_t MAL_eMMC_Initialize(MAL_Context* ctx) {
  constexpr const char* kFunction = "MAL_eMMC_Initialize";
  int32_t r = CheckCamera(ctx, kFunction);
  if (r != GC_ERR_SUCCESS) return r;
  // The order matters: reset, a pause of 1 ms, then the idle command, and only then polling until
  // the controller reports idle and not busy. A failed step skips the ones after it and its code
  // is returned.
  r = SetReg(ctx, MAL_EMMC_REG_CONTROL, MAL_EMMC_CMD_RESET);
  if (r == GC_ERR_SUCCESS) {
    Sleep(1);
    r = SetReg(ctx, MAL_EMMC_REG_CONTROL, MAL_EMMC_CMD_IDLE);
  }
  if (r == GC_ERR_SUCCESS) r = WaitForEmmcInitialized(ctx);
  if (r != GC_ERR_SUCCESS) LogFailedCall(kFunction);
  return r;
}

// Sends the write command, feeds the FIFO as space appears, waits until it has drained, then
// returns the controller to idle. All argument checks come before the first register access, so a
// refused call leaves the card untouched. MAL_eMMC_Write uses it both directly and for its
// widened, block-aligned range.
int32_t MAL_eMMC_Write_Blocks(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                              uint64_t length) {
  constexpr const char* kFunction = "MAL_eMMC_Write_Blocks";
  int32_t r = CheckCamera(ctx, kFunction);
  if (r != GC_ERR_SUCCESS) return r;
  if ((address & kBlockMask) != 0) {
    KV_LOG(KV_DL_FATAL, "MAL_eMMC_Write Error: attempt to write to non-aligned address:x%x\n",
           static_cast<uint32_t>(address));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!InsidePartition(ctx, address, length)) {
    KV_LOG(KV_DL_FATAL, "MAL_eMMC_Write Error: attempt to write outside of flash addr:x%x\n",
           static_cast<uint32_t>(address));
    return GC_ERR_INVALID_PARAMETER;
  }
  if ((length & kBlockMask) != 0) {
    KV_LOG(KV_DL_FATAL, "MAL_eMMC_Write Error: attempt to write to non-aligned length:x%x\n",
           static_cast<uint32_t>(length));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (data == nullptr && length != 0) {
    LogFatal("data is zero", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Command and block number share one word: address 0x100000 is block 0x800 and gives 0x20000800.
  r = SetReg(ctx, MAL_EMMC_REG_CONTROL, MAL_EMMC_CMD_WRITE_BLOCKS + BlockOf(address));
  if (r != GC_ERR_SUCCESS) return r;

  // One status read, then as many words as the FIFO has room for. A FIFO
  // that stays full ends the write after the hardware wait's bound; every
  // batch sent starts the bound again.
  const uint64_t words = length / 4;
  uint64_t sent = 0;
  KvHardwareWait wait;
  KvHardwareWait_Begin(&wait, nullptr, kFunction);
  while (sent < words) {
    uint32_t status = 0;
    r = GetReg(ctx, MAL_EMMC_REG_CONTROL, &status);
    if (r != GC_ERR_SUCCESS) return r;
    const uint32_t count = status & MAL_EMMC_STATUS_COUNT_MASK;
    // The count field can hold up to 511, above the 500 words used as the limit, so the comparison
    // keeps the unsigned subtraction from wrapping. A count of 480 leaves room for 20 words.
    uint64_t room = count >= MAL_EMMC_WRITE_FIFO_WORDS ? 0 : MAL_EMMC_WRITE_FIFO_WORDS - count;
    if (room > words - sent) room = words - sent;
    // Only a full FIFO gets here, as the loop condition guarantees that words remain. The wait
    // helper either lets the loop read the status again or ends the write with its error.
    if (room == 0) {
      r = KvHardwareWait_Next(&wait);
      if (r != GC_ERR_SUCCESS) return r;
      continue;
    }
    for (uint64_t i = 0; i < room; ++i) {
      r = SetReg(ctx, MAL_EMMC_REG_DATA, PackWord(data + 4 * (sent + i)));
      if (r != GC_ERR_SUCCESS) return r;
    }
    sent += room;
    KvHardwareWait_Begin(&wait, nullptr, kFunction);
  }
  // The loop ends when the last word is in the FIFO, not when it is on the card. The idle command
  // must wait until the FIFO is empty and the busy flags are clear, or it could cut off the tail.
  r = WaitForEmmcWriteDone(ctx);
  if (r != GC_ERR_SUCCESS) {
    LogFailedCall(kFunction);
    return r;
  }
  r = SetReg(ctx, MAL_EMMC_REG_CONTROL, MAL_EMMC_CMD_IDLE);
  if (r != GC_ERR_SUCCESS) return r;
  return WaitForEmmcInitialized(ctx);
}

// Mirrors the block write, but the length need not be a multiple of 512: only the start has to be
// aligned. MAL_eMMC_Read relies on this to fetch just the words it needs.
int32_t MAL_eMMC_Read_Blocks(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t length) {
  constexpr const char* kFunction = "MAL_eMMC_Read_Blocks";
  int32_t r = CheckCamera(ctx, kFunction);
  if (r != GC_ERR_SUCCESS) return r;
  if ((address & kBlockMask) != 0) {
    KV_LOG(KV_DL_FATAL, "MAL_eMMC_Read Error: attempt to read from non-aligned address:x%x\n",
           static_cast<uint32_t>(address));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!InsidePartition(ctx, address, length)) {
    KV_LOG(KV_DL_FATAL, "MAL_eMMC_Read Error: attempt to read from outside of flash addr:x%x\n",
           static_cast<uint32_t>(address));
    return GC_ERR_INVALID_PARAMETER;
  }
  if (data == nullptr && length != 0) {
    LogFatal("data is zero", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  r = SetReg(ctx, MAL_EMMC_REG_CONTROL, MAL_EMMC_CMD_READ_BLOCKS + BlockOf(address));
  if (r != GC_ERR_SUCCESS) return r;

  // One status read, then as many words as the FIFO holds.
  const uint64_t words = (length + 3) / 4;
  uint64_t taken = 0;
  KvHardwareWait wait;
  KvHardwareWait_Begin(&wait, nullptr, kFunction);
  while (taken < words) {
    uint32_t status = 0;
    r = GetReg(ctx, MAL_EMMC_REG_CONTROL, &status);
    if (r != GC_ERR_SUCCESS) return r;
    // The FIFO may hold more than is wanted because the controller keeps streaming; the cap stops
    // the loop at the last requested word.
    uint64_t available = status & MAL_EMMC_STATUS_COUNT_MASK;
    if (available > words - taken) available = words - taken;
    if (available == 0) {
      r = KvHardwareWait_Next(&wait);
      if (r != GC_ERR_SUCCESS) return r;
      continue;
    }
    for (uint64_t i = 0; i < available; ++i) {
      uint32_t word = 0;
      r = GetReg(ctx, MAL_EMMC_REG_DATA, &word);
      if (r != GC_ERR_SUCCESS) return r;
      const uint64_t at = 4 * (taken + i);
      // With length 6 two words are read: the first stores 4 bytes and the second, at offset 4,
      // only the remaining 2.
      UnpackWord(word, data + at, length - at < 4 ? length - at : 4);
    }
    taken += available;
    KvHardwareWait_Begin(&wait, nullptr, kFunction);
  }
  // The controller streams on into the next block; once it has taken in
  // most of it the transfer is settled and can be stopped.
  r = WaitForStatus(ctx, kFunction, [](uint32_t status) {
    return (status & MAL_EMMC_STATUS_COUNT_MASK) > MAL_EMMC_READ_CLOSE_WORDS &&
           (status & MAL_EMMC_STATUS_BUSY) == 0;
  });
  if (r != GC_ERR_SUCCESS) return r;
  // Sent only after the closing wait succeeded; the final poll then makes sure the controller is
  // ready for the next command before the caller goes on.
  r = SetReg(ctx, MAL_EMMC_REG_CONTROL, MAL_EMMC_CMD_IDLE);
  if (r != GC_ERR_SUCCESS) return r;
  return WaitForEmmcInitialized(ctx);
}

namespace {

// What a byte-granular access starts with: the camera and buffer checks, the
// whole-block path and the size bound of the partial path. Returns true when
// *result is final (an error, or the whole-block access done); false when the
// caller goes on with the partial access.
template <typename Byte, typename WholeBlocks>
[[nodiscard]] bool StartByteAccess(MAL_Context* ctx, uint64_t address, Byte* data, uint64_t length,
                     const char* function, WholeBlocks whole_blocks, int32_t* result) {
  *result = CheckCamera(ctx, function);
  if (*result != GC_ERR_SUCCESS) return true;
  // A null buffer is refused here even for length 0, unlike in the block functions, which accept
  // null when nothing is to be moved.
  if (data == nullptr) {
    LogFatal("data is zero", function);
    *result = GC_ERR_INVALID_PARAMETER;
    return true;
  }
  // Both address and length must be multiples of 512 to go straight to the card without a copy.
  // The partition check for this path is made in the block function; on the partial path the
  // caller makes it. Length 0 at an aligned address also goes this way.
  if ((address & kBlockMask) == 0 && (length & kBlockMask) == 0) {
    *result = whole_blocks(ctx, address, data, length);
    return true;
  }
  // The partial path allocates and copies with sizes that are 32 bits wide on 32-bit systems,
  // where a larger length would be cut short.
  if (length > kLargestPartialAccess) {
    KV_LOG(KV_DL_FATAL,
           "%s Error: write length above 4GiB is not supported on 32bit systems\n", function);
    *result = GC_ERR_INVALID_VALUE;
    return true;
  }
  return false;
}

}  // namespace

int32_t MAL_eMMC_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data, uint64_t length) {
  constexpr const char* kFunction = "MAL_eMMC_Write";
  int32_t r = GC_ERR_SUCCESS;
  if (StartByteAccess(ctx, address, data, length, kFunction, MAL_eMMC_Write_Blocks, &r)) return r;
  // Checked before the range is widened, so the sum in the span calculation below cannot wrap.
  if (!InsidePartition(ctx, address, length)) {
    KV_LOG(KV_DL_FATAL, "MAL_eMMC_Write Error: attempt to write outside of flash addr:x%x\n",
           static_cast<uint32_t>(address));
    return GC_ERR_INVALID_PARAMETER;
  }
  // Read-modify-write of the blocks the bytes touch.
  const uint64_t aligned = address & ~kBlockMask;
  // Rounds the end up to a block boundary. For 0x20 bytes at 0x3F0, aligned is 0x200 and span is
  // 0x400, so two blocks are rewritten and the new bytes land at offset 0x1F0.
  const uint64_t span = (address + length - aligned + kBlockMask) & ~kBlockMask;
  std::unique_ptr<uint8_t[]> blocks = Blocks(span);
  if (blocks == nullptr) {
    LogFatal("blocks is zero", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The old contents must be loaded first, as the write puts back every byte of these blocks,
  // including the neighbours of the caller's range. If the read fails, nothing has been written.
  r = MAL_eMMC_Read_Blocks(ctx, aligned, blocks.get(), span);
  if (r != GC_ERR_SUCCESS) return r;
  std::memcpy(blocks.get() + (address - aligned), data, length);
  r = MAL_eMMC_Write_Blocks(ctx, aligned, blocks.get(), span);
  // Logged whether or not the write succeeded; r carries the outcome.
  KV_LOG(KV_DL_TRACE, "%d MAL_eMMC_Write Addr: %llx Len: %d Addr_bl: %llx Len_bl: %d\n",
         static_cast<int>(GetTickCount()), static_cast<unsigned long long>(address),
         static_cast<int>(length), static_cast<unsigned long long>(aligned),
         static_cast<int>(span));
  return r;
}

int32_t MAL_eMMC_Read(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t length) {
  constexpr const char* kFunction = "MAL_eMMC_Read";
  int32_t r = GC_ERR_SUCCESS;
  if (StartByteAccess(ctx, address, data, length, kFunction, MAL_eMMC_Read_Blocks, &r)) return r;
  // Whole words from the block start through the last byte asked for.
  const uint64_t offset = address & kBlockMask;
  // Five bytes at 0x3FD have offset 509, so n is 516: the read starts at 0x200 and the copy takes
  // bytes 509 to 513. Rounding to words rather than blocks keeps short reads short.
  const uint64_t n = (length + offset + 3) & ~uint64_t{3};
  std::unique_ptr<uint8_t[]> blocks = Blocks(n);
  if (blocks == nullptr) {
    LogFatal("blocks is zero", kFunction);
    return GC_ERR_INVALID_PARAMETER;
  }
  r = MAL_eMMC_Read_Blocks(ctx, address - offset, blocks.get(), n);
  if (r != GC_ERR_SUCCESS) return r;
  // Reached only after the whole read succeeded, so on this path a failure leaves the caller's
  // buffer unchanged.
  std::memcpy(data, blocks.get() + offset, length);
  return GC_ERR_SUCCESS;
}

// Erases one sector's length starting at the given address, which is not rounded down to a sector
// start. Every chunk runs three commands: group start, group end and the erase itself.
int32_t MAL_eMMC_Sector_Erase(MAL_Context* ctx, uint64_t address) {
  constexpr const char* kFunction = "MAL_eMMC_Sector_Erase";
  int32_t r = CheckCamera(ctx, kFunction);
  if (r != GC_ERR_SUCCESS) return r;
  // The whole sector must lie inside the partition: an erase is refused
  // before any command rather than wiping what lies beyond its end.
  uint64_t remaining = ctx->memory_info.sector_size_bytes;
  // The first test also refuses an address exactly at the end when the sector size is 0, which
  // InsidePartition alone would accept.
  if (address >= PartitionEnd(ctx) || !InsidePartition(ctx, address, remaining)) {
    KV_LOG(KV_DL_FATAL, "MAL_eMMC_Sector_Erase Error: attempt to erase outside of flash addr:%llx\n",
           static_cast<unsigned long long>(address));
    return GC_ERR_INVALID_PARAMETER;
  }
  while (remaining != 0) {
    // A sector larger than 0x80000 bytes is erased in several rounds: 0xC0000 takes one of 0x80000
    // and one of 0x40000.
    const uint64_t chunk =
        remaining < MAL_EMMC_ERASE_CHUNK_BYTES ? remaining : MAL_EMMC_ERASE_CHUNK_BYTES;
    const uint32_t start = BlockOf(address);
    const uint32_t end = start + BlockOf(chunk);
    // The argument goes into the data register before its command, and each command must finish
    // before the next argument is written. Every step runs only if the one before succeeded, so
    // the erase command is never sent after a failed group start or end.
    r = SetReg(ctx, MAL_EMMC_REG_DATA, start);
    if (r == GC_ERR_SUCCESS) r = SetReg(ctx, MAL_EMMC_REG_CONTROL, MAL_EMMC_CMD_ERASE_GROUP_START);
    if (r == GC_ERR_SUCCESS) r = WaitForEmmcWriteDone(ctx);
    if (r == GC_ERR_SUCCESS) r = SetReg(ctx, MAL_EMMC_REG_DATA, end);
    if (r == GC_ERR_SUCCESS) r = SetReg(ctx, MAL_EMMC_REG_CONTROL, MAL_EMMC_CMD_ERASE_GROUP_END);
    if (r == GC_ERR_SUCCESS) r = WaitForEmmcWriteDone(ctx);
    if (r == GC_ERR_SUCCESS) r = SetReg(ctx, MAL_EMMC_REG_DATA, 0);
    if (r == GC_ERR_SUCCESS) r = SetReg(ctx, MAL_EMMC_REG_CONTROL, MAL_EMMC_CMD_ERASE);
    if (r == GC_ERR_SUCCESS) r = WaitForEmmcWriteDone(ctx);
    // Chunks finished in earlier rounds stay erased, so after an error the sector may be partly
    // cleared.
    if (r != GC_ERR_SUCCESS) {
      LogFailedCall(kFunction);
      return r;
    }
    remaining -= chunk;
    address += chunk;
  }
  return GC_ERR_SUCCESS;
}
