// PCIe back end: driver requests, register access, serial numbers,
// capabilities, initialisation, DMA reset, lens-controller transfer and the
// table fill.
#include "Layers/DAL/DAL_PCIe.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Layers/DAL/DAL_Default_Handlers.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "Layers/DAL/DAL_PCIe_Internal.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/serial_number.h"
#include "platform/timeout_timer.h"

namespace {

constexpr int kLineCtxSn = 0;
constexpr int kLineSnOut = 0;
constexpr int kLineUserIdOut = 0;
constexpr int kLineSnRead = 0;
constexpr int kLineCtxSne = 0;
constexpr int kLineSneOut = 0;
constexpr int kLineSneRead = 0;
constexpr int kLineReadData = 0;
constexpr int kLineCapabilities = 0;
constexpr int kLineLcRead = 0;
constexpr int kLineUninitializeCtx = 0;

// These are register numbers, not byte offsets. PCIe_SetReg and PCIe_GetReg multiply by 4, so
// register 69 is reached at byte offset 276.
constexpr uint32_t kRegDmaControl = 0;
constexpr uint32_t kRegInit = 1;
constexpr uint32_t kRegUserId = 9;
constexpr uint32_t kRegSerial = 10;
constexpr uint32_t kRegFirmware = 11;
constexpr uint32_t kRegStreamControl = 23;
constexpr uint32_t kRegInterrupt = 34;
constexpr uint32_t kRegQueue = 41;
constexpr uint32_t kRegDmaReset = 46;
constexpr uint32_t kRegLens = 69;
constexpr uint32_t kRegSerialExt0 = 96;
constexpr uint32_t kRegSerialExt1 = 97;

// Limit of each of the two wait loops in PCIe_DMA_Reset. It is also the highest value that
// function can return.
constexpr int32_t kResetTries = 499;
constexpr uint32_t kLensTimeoutMs = 100;
constexpr uint32_t kSneInvalid = 0xCDCDCDCDu;

[[nodiscard]] uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

}  // namespace

// The descriptor is stored by value in the pointer-sized handle, so it is cast back and not
// dereferenced. The context must not be null.
int PCIe_DriverFd(const DAL_Context* ctx) {
  return static_cast<int>(reinterpret_cast<intptr_t>(ctx->os_driver_handle));
}

// Takes one 4-byte word from the driver's descriptor and throws it away. A read interrupted by a
// signal is repeated; any other failure ends the loop without a report, so callers cannot tell
// whether a word was there.
void PCIe_ConsumeNotification(const DAL_Context* ctx) {
  uint32_t word = 0;
  const DAL_PCIe_Driver* driver = DAL_PCIe_GetDriver();
  while (driver->read(PCIe_DriverFd(ctx), &word, sizeof(word)) < 0 && errno == EINTR) {
  }
}

// ---- the request wrapper ----

int PCIe_Ioctl(int fd, unsigned long request, const void* record, size_t record_size,
               void* user_pointer) {
  // The record's copy followed by the 8-byte user pointer; freed after the
  // call, so nothing the driver writes into it is seen.
  auto* block = static_cast<uint8_t*>(std::malloc(record_size + sizeof(uint64_t)));
  if (block == nullptr) return 0;
  if (record_size != 0) std::memcpy(block, record, record_size);
  // Widened to 64 bits so that the block has the same layout whatever the pointer size of the
  // process.
  const uint64_t pointer = reinterpret_cast<uintptr_t>(user_pointer);
  std::memcpy(block + record_size, &pointer, sizeof(pointer));
  const int result = DAL_PCIe_GetDriver()->ioctl(fd, request, block);
  // free may change errno, and the callers print errno after a failure, so the value of the driver
  // call is kept across it.
  const int saved = errno;
  std::free(block);
  errno = saved;
  return result >= 0 ? 1 : 0;
}

// ---- registers ----

// The driver takes a register's byte offset in 32 bits: a register number
// whose offset would wrap names another register and is refused.
[[nodiscard]] static bool RegisterOffsetFits(uint32_t reg) {
  // The limit is 0x3FFFFFFF, whose offset 0xFFFFFFFC still fits. One more, 0x40000000, would give
  // offset 0 and so reach register 0, the DMA control.
  if (reg <= UINT32_MAX / 4) return true;
  KV_LOG(KV_DL_ERROR, "PCIe register x%x is out of range\n", reg);
  return false;
}

// Writes one 32-bit register. The unnamed second argument is the unit, which this back end
// ignores. The context must be valid, as the driver handle is taken from it unchecked.
GC_ERROR PCIe_SetReg(DAL_Context* ctx, uint32_t, uint32_t reg, uint32_t value) {
  KV_LOG(KV_DL_DETAIL, "PCIe_SetReg addr:x%x val:x%x\n", reg, value);
  if (!RegisterOffsetFits(reg)) return GC_ERR_INVALID_PARAMETER;
  PCIe_RegisterRequest request;
  std::memset(&request, 0, sizeof(request));  // no byte of the record is left unset
  request.offset = reg * 4;
  request.width = 4;
  request.count = 1;
  request.value = value;
  // Set, get and block read each pass their own record size, and that size decides where the
  // wrapper puts the user pointer. Passing sizeof(request) instead could move the pointer away
  // from where the driver looks for it.
  if (!PCIe_Ioctl(PCIe_DriverFd(ctx), IOCTL_SET_REG, &request, PCIe_REGISTER_REQUEST_WRITE_SIZE,
                  nullptr)) {
    KV_LOG(KV_DL_FATAL, "PCIe_SetReg Error: IOCTL:x%x\n", errno);
    return GC_ERR_IO;
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_GetReg(DAL_Context* ctx, uint32_t, uint32_t reg, uint32_t* value) {
  if (!RegisterOffsetFits(reg)) return GC_ERR_INVALID_PARAMETER;
  PCIe_RegisterRequest request;
  std::memset(&request, 0, sizeof(request));
  request.offset = reg * 4;
  request.width = 4;
  request.count = 1;
  // The register's content arrives through value, passed as the user pointer. The local request is
  // not updated, because the wrapper works on a copy of it.
  if (!PCIe_Ioctl(PCIe_DriverFd(ctx), IOCTL_GET_REG, &request, PCIe_REGISTER_REQUEST_READ_SIZE,
                  value)) {
    KV_LOG(KV_DL_FATAL, "PCIe_GetReg Error: IOCTL:x%x\n", errno);
    return GC_ERR_IO;
  }
  KV_LOG(KV_DL_DETAIL, "PCIe_GetReg addr:x%x val:x%x\n", reg, *value);
  return GC_ERR_SUCCESS;
}

// Fills data from a single register number, either with one driver block request or word by word.
// Neither path advances reg, which suits a data port such as mailbox register 122 and not a run of
// neighbouring registers in the word loop.
GC_ERROR PCIe_ReadData(DAL_Context* ctx, uint32_t unit, uint32_t reg, void* data,
                       uint32_t length) {
  if (length != 0 && !RegisterOffsetFits(reg)) return GC_ERR_INVALID_PARAMETER;
  if (ctx->block_read_enabled) {
    PCIe_RegisterRequest request;
    std::memset(&request, 0, sizeof(request));
    request.offset = reg * 4;
    request.width = 4;
    request.count = length / 4;
    // The destination is given twice, inside the record and as the trailing user pointer.
    request.destination = reinterpret_cast<uintptr_t>(data);
    if (!PCIe_Ioctl(PCIe_DriverFd(ctx), IOCTL_READ_REG_BLOCK, &request,
                    PCIe_REGISTER_REQUEST_BLOCK_SIZE, data)) {
      KV_LOG(KV_DL_FATAL, "PCIe_ReadData Error: IOCTL:x%x\n", errno);
      return GC_ERR_IO;
    }
    return GC_ERR_SUCCESS;
  }
  auto* words = static_cast<uint8_t*>(data);
  // With length 0 no pass runs and the call succeeds. When a read fails part way, the words
  // already copied stay in data.
  for (uint32_t offset = 0; offset < length; offset += 4) {
    uint32_t word = 0;
    const GC_ERROR r = PCIe_GetReg(ctx, unit, reg, &word);
    if (r != GC_ERR_SUCCESS) {
      PCIE_FATAL("PCIe_GetReg failed", kLineReadData);
      return r;
    }
    // The last pass copies only what still fits: for length 6 the first word gives 4 bytes and the
    // second gives 2, so nothing is written past the end of data.
    std::memcpy(words + offset, &word, std::min<uint32_t>(4, length - offset));
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR PCIe_SendCommand(DAL_Context*, uint16_t, const void*, uint32_t, void*, uint32_t,
                          uint32_t*) {
  KV_LOG(KV_DL_FATAL, "PCIe_SendCommand Error: not implemented\n");
  return GC_ERR_NOT_IMPLEMENTED;
}

// ---- serial numbers ----

GC_ERROR PCIe_GetCameraSN(DAL_Context* ctx, uint32_t* camera_sn, uint32_t* camera_user_id) {
  KV_LOG(KV_DL_TRACE, "PCIe_GetCameraSN started\n");
  if (ctx == nullptr) {
    PCIE_FATAL("ctx is NULL", kLineCtxSn);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (camera_sn == nullptr) {
    PCIE_FATAL("camera_sn is NULL", kLineSnOut);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (camera_user_id == nullptr) {
    PCIE_FATAL("camera_user_id is NULL", kLineUserIdOut);
    return GC_ERR_INVALID_PARAMETER;
  }
  GC_ERROR r = PCIe_GetReg(ctx, DAL_UNIT_CAMERA_REG, kRegUserId, camera_user_id);
  if (r == GC_ERR_SUCCESS) r = PCIe_GetReg(ctx, DAL_UNIT_CAMERA_REG, kRegSerial, camera_sn);
  if (r != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineSnRead);
    return r;
  }
  *camera_user_id = Swap32(*camera_user_id);
  *camera_sn = Swap32(*camera_sn);
  return GC_ERR_SUCCESS;
}

// Builds the text form of the extended serial number from two registers. GC_ERR_NO_DATA means that
// the registers were read but hold no usable number, which a caller can tell apart from a failed
// read.
GC_ERROR PCIe_GetCameraSNE(DAL_Context* ctx, char* camera_sne, size_t capacity) {
  if (ctx == nullptr) {
    PCIE_FATAL("ctx is NULL", kLineCtxSne);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (camera_sne == nullptr) {
    PCIE_FATAL("camera_sne is NULL", kLineSneOut);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Checked before any register is read, because SerialNumberToText is given no capacity and could
  // not limit itself.
  if (capacity < kSerialNumberTextSize) return GC_ERR_BUFFER_TOO_SMALL;
  uint32_t words[2] = {0, 0};
  GC_ERROR r = PCIe_GetReg(ctx, DAL_UNIT_CAMERA_REG, kRegSerialExt0, &words[0]);
  if (r == GC_ERR_SUCCESS) r = PCIe_GetReg(ctx, DAL_UNIT_CAMERA_REG, kRegSerialExt1, &words[1]);
  if (r != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineSneRead);
    return r;
  }
  // Both words must hold the pattern. If just one does, the number goes on to the check below.
  if (words[0] == kSneInvalid && words[1] == kSneInvalid) {
    KV_LOG(KV_DL_TRACE, "PCIe_GetCameraSNE Warning: SNE is not valid (CDCD)\n");
    return GC_ERR_NO_DATA;
  }
  uint8_t bytes[8];
  // On a little-endian host, swapping and then copying puts the most significant byte first:
  // 0x41424344 becomes the bytes 41 42 43 44. Word 0 fills bytes 0 to 3 and word 1 bytes 4 to 7.
  for (int w = 0; w < 2; ++w) {
    const uint32_t big = Swap32(words[w]);
    std::memcpy(bytes + 4 * w, &big, 4);
  }
  PackedSerialNumber packed;
  std::memcpy(packed.bytes, bytes, sizeof(packed.bytes));
  if (SerialNumberCheck(packed) != kSerialNumberOk) {
    KV_LOG(KV_DL_TRACE, "PCIe_GetCameraSNE Warning: SNE read not valid\n");
    return GC_ERR_NO_DATA;
  }
  // Both pointers are checked above: the conversion cannot fail.
  (void)SerialNumberToText(packed, camera_sne);
  return GC_ERR_SUCCESS;
}

// ---- capabilities ----

GC_ERROR PCIe_BuildCameraCapabilities(DAL_Context* ctx) {
  // Cleared before the read, so a failed read leaves no capability from an earlier stream behind.
  ctx->capabilities = 0;
  uint32_t version = 0;
  const GC_ERROR r = PCIe_GetReg(ctx, DAL_UNIT_CAMERA_REG, kRegFirmware, &version);
  if (r != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineCapabilities);
    return r;
  }
  const uint32_t major = (version >> 8) & 0xFF;
  const uint32_t minor = version & 0xFF;
  uint32_t flags = 0;
  switch (major) {
    case 0x12:
      KV_LOG(KV_DL_WARNING,
             "PCIe_Initialize Warning: This camera firmware does not support streaming 2015\n");
      // The flags stay 0, yet the function still returns success, so the initialisation is not
      // stopped here.
      break;
    case 0x20:
      flags = 1;
      break;
    case 0x21:
      flags = 1;
      if (minor > 3) flags |= 2;
      if (minor > 0x14) flags |= 4;
      break;
    case 0x22:
      flags = 1 | 2 | 4;
      // The comparison is strict: version 0x2291 gives 7 and 0x2292 gives 15.
      if (minor > 0x91) flags |= 8;
      break;
    // Every major number not listed above gets all four flags, whether it is higher or lower than
    // the listed ones.
    default:
      flags = 1 | 2 | 4 | 8;
      break;
  }
  ctx->capabilities = flags;
  return GC_ERR_SUCCESS;
}

// Answers 1 when at least one bit of the mask is set, not when all are: flags 1 with mask 3 gives
// 1. Before PCIe_BuildCameraCapabilities has run, a zeroed context answers 0.
uint32_t PCIe_HasCapability(DAL_Context* ctx, uint32_t mask) {
  if (ctx == nullptr) return 0;
  return (ctx->capabilities & mask) != 0 ? 1 : 0;
}

// ---- initialisation ----

GC_ERROR PCIe_Initialize(DAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "PCIe_Initialize started\n");
  PCIe_InterruptRequest request;
  std::memset(&request, 0, sizeof(request));
  request.handle = reinterpret_cast<uintptr_t>(ctx->os_driver_handle);
  request.words[0] = 2;
  request.words[1] = 0;
  request.words[2] = 4;
  request.words[3] = 0xFFFFFFFFu;
  request.words[4] = 0;
  // The local request is also the user pointer, so anything the driver writes back lands here and
  // not in the wrapper's temporary copy.
  if (!PCIe_Ioctl(PCIe_DriverFd(ctx), IOCTL_INITIALIZE_INTERRUPT, &request, sizeof(request),
                  &request)) {
    KV_LOG(KV_DL_FATAL, "PCIe_Initialize Error: IOCTL_INITIALIZE_INTERRUPT:x%x\n", errno);
    return GC_ERR_IO;
  }
  // A reset that does not finish leaves the DMA as the last stream left it;
  // the stop of a stream resets it again, so the initialisation goes on.
  if (!ctx->stream_reset_disabled && PCIe_DMA_Reset(ctx) == 0) {
    KV_LOG(KV_DL_WARNING, "PCIe_Initialize Warning: DMA reset did not finish\n");
  }
  // Without the interrupts on and the init bit the stream would open and
  // never deliver: a refused write is reported.
  GC_ERROR r = ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, kRegInterrupt, 0x80);
  if (r == GC_ERR_SUCCESS) r = ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, kRegInit, 1);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "PCIe_Initialize Error: interrupt set-up refused\n");
    (void)ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, kRegInterrupt, 0);  // interrupts off
    return r;
  }
  // Discards the buffers of an earlier stream. The slot is tested because a table may leave it
  // empty, and the result does not affect the initialisation.
  if (ctx->handlers.FlushQueue != nullptr) ctx->handlers.FlushQueue(ctx, ACQ_QUEUE_ALL_DISCARD);
  // Without the firmware's capabilities no buffer could be announced: a
  // refused read of them fails the initialisation as a refused set-up does.
  r = PCIe_BuildCameraCapabilities(ctx);
  if (r != GC_ERR_SUCCESS) {
    (void)ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, kRegInterrupt, 0);  // interrupts off
    return r;
  }
  // These three are set again at every initialisation, so a gain ratio or image count chosen
  // earlier is replaced. They are reached only when all the steps that can fail have passed.
  ctx->concatenated_images_mode = 0;
  ctx->gain_ratio = 19.38;
  ctx->concatenated_images_count = 1;
  // Uses up one notification word, so that the next reader of the descriptor does not get it.
  PCIe_ConsumeNotification(ctx);
  return GC_ERR_SUCCESS;
}

// Flushes the queues first and turns the interrupts off afterwards. Neither result is looked at,
// so with a non-null context the function reports success even if the device refused the write.
GC_ERROR PCIe_Uninitialize(DAL_Context* ctx) {
  if (ctx == nullptr) {
    PCIE_FATAL("ctx is zero", kLineUninitializeCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  KV_LOG(KV_DL_TRACE, "PCIe_Uninitialize started\n");
  if (ctx->handlers.FlushQueue != nullptr) ctx->handlers.FlushQueue(ctx, ACQ_QUEUE_ALL_DISCARD);
  ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, kRegInterrupt, 0);
  KV_LOG(KV_DL_TRACE, "PCIe_Uninitialize finished\n");
  return GC_ERR_SUCCESS;
}

// Stops the DMA, waits until it is idle, resets the queue and waits for that too. Returns 0 on
// failure and otherwise the tries left in the second wait: 499 if the first look succeeds, 497 if
// the third does. Callers should test only for 0. A failure part way leaves the earlier register
// writes in effect.
int32_t PCIe_DMA_Reset(DAL_Context* ctx) {
  DAL_Handlers& h = ctx->handlers;
  if (h.SetReg(ctx, DAL_UNIT_CAMERA_REG, kRegDmaControl, 3) != GC_ERR_SUCCESS) return 0;
  // This value lacks bit 0x80, so the interrupts are off after a reset until someone writes that
  // bit again.
  if (h.SetReg(ctx, DAL_UNIT_CAMERA_REG, kRegInterrupt, 0x40) != GC_ERR_SUCCESS) return 0;
  uint32_t control = 0;
  if (h.GetReg(ctx, DAL_UNIT_CAMERA_REG, kRegStreamControl, &control) != GC_ERR_SUCCESS) return 0;
  // Read, changed and written back so that just bit 0 is cleared and the other stream control bits
  // survive.
  if (h.SetReg(ctx, DAL_UNIT_CAMERA_REG, kRegStreamControl, control & ~1u) != GC_ERR_SUCCESS) {
    return 0;
  }
  if (h.SetReg(ctx, DAL_UNIT_CAMERA_REG, kRegDmaReset, 1) != GC_ERR_SUCCESS) return 0;
  bool idle = false;
  for (int32_t tries = kResetTries; tries > 0; --tries) {
    uint32_t status = 0;
    if (h.GetReg(ctx, DAL_UNIT_CAMERA_REG, kRegDmaControl, &status) != GC_ERR_SUCCESS) return 0;
    // Bit 0x400 of the control register marks the DMA as idle. The queue reset below is not
    // attempted until it has been seen.
    if (status & 0x400u) {
      idle = true;
      break;
    }
    Sleep(1);
  }
  if (!idle) return 0;
  if (h.SetReg(ctx, DAL_UNIT_CAMERA_REG, kRegQueue, 0x10000000u) != GC_ERR_SUCCESS) return 0;
  for (int32_t tries = kResetTries; tries > 0; --tries) {
    uint32_t status = 0;
    if (h.GetReg(ctx, DAL_UNIT_CAMERA_REG, kRegQueue, &status) != GC_ERR_SUCCESS) return 0;
    // Here the wait ends when the bit is clear, the opposite of the first loop. tries is at least
    // 1 at this point, so success can never be mistaken for the failure value 0.
    if ((status & 0x2u) == 0) return tries;
    Sleep(1);
  }
  return 0;
}

// Moves the state to bit 7: 1 writes 0x80 and 0 writes 0. Callers should pass 0 or 1, since 2
// would write 0x100 and leave bit 7 clear. The result of the write is not passed on.
GC_ERROR PCIe_SetInterruptEnable(DAL_Context* ctx, uint32_t state) {
  ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, kRegInterrupt, (state & 0xFF) << 7);
  return GC_ERR_SUCCESS;
}

// ---- lens controller ----

GC_ERROR PCIe_LC_SPI_Transfer(DAL_Context* ctx, uint32_t data, uint32_t* out, uint32_t flag9,
                              uint32_t flag10, uint32_t flag11, uint32_t flag12, uint32_t upper) {
  KV_LOG(KV_DL_DETAIL, "PCIe_LC_SPI_Transfer\n");
  // The fields are added, not masked into place, so data must stay below 0x100 and each flag must
  // be 0 or 1, or they carry into the next field. With data 0x5A, flag9 and flag11 set and upper
  // 2, the sum is 0x5A + 0x100 + 0x200 + 0x800 + 0x4000 = 0x4B5A.
  const uint32_t command = data + 0x100 + ((flag9 & 0xFF) << 9) + ((flag10 & 0xFF) << 10) +
                           ((flag11 & 0xFF) << 11) + ((flag12 & 0xFF) << 12) + (upper << 13);
  GC_ERROR r = ctx->handlers.SetReg(ctx, DAL_UNIT_CAMERA_REG, kRegLens, command);
  if (r != GC_ERR_SUCCESS) return r;
  TimeoutTimer timer{};
  (void)TimeoutTimer_Start(&timer, kLensTimeoutMs);  // the start tick is kept in the timer itself
  for (;;) {
    uint32_t status = 0;
    r = ctx->handlers.GetReg(ctx, DAL_UNIT_CAMERA_REG, kRegLens, &status);
    if (r != GC_ERR_SUCCESS) {
      PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineLcRead);
      return r;
    }
    // This is the 0x100 added to the command above; the transfer counts as finished once it reads
    // back as 0. It is tested before the timer, so a transfer that is complete at this read
    // succeeds even when the time is already up.
    if ((status & 0x100u) == 0) break;
    if (TimeoutTimer_IsExpired(&timer)) {
      KV_LOG(KV_DL_DETAIL, "PCIe_LC_SPI_Transfer Error: timeout\n");
      return GC_ERR_TIMEOUT;
    }
    // Gives up the processor between polls without adding a fixed delay to a short transfer.
    Sleep(0);
  }
  uint32_t value = 0;
  // The answer is taken from a new read made after the busy bit was seen clear, not from the
  // status word of the loop.
  r = ctx->handlers.GetReg(ctx, DAL_UNIT_CAMERA_REG, kRegLens, &value);
  if (r != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineLcRead);
    return r;
  }
  // A null out is allowed: the transfer is carried out and its answer dropped.
  if (out != nullptr) *out = value & 0xFFFFu;
  return GC_ERR_SUCCESS;
}

// Returns the full 32-bit lens register, busy bit included, and does not wait.
// PCIe_LC_SPI_Transfer, in contrast, waits and cuts the value to 16 bits.
GC_ERROR PCIe_LC_Read_Status(DAL_Context* ctx, uint32_t* out) {
  KV_LOG(KV_DL_DETAIL, "PCIe_LC_Read_Status\n");
  uint32_t value = 0;
  const GC_ERROR r = ctx->handlers.GetReg(ctx, DAL_UNIT_CAMERA_REG, kRegLens, &value);
  if (r != GC_ERR_SUCCESS) {
    PCIE_FATAL("Expected GC_ERR_SUCCESS", kLineLcRead);
    return r;
  }
  if (out != nullptr) *out = value;
  return GC_ERR_SUCCESS;
}

// ---- the table ----

namespace {

// Lets the table's Initialize call succeed without touching the device; the real set-up is
// PCIe_Initialize.
[[nodiscard]] GC_ERROR PCIe_InitializeSlot(DAL_Context*) { return GC_ERR_SUCCESS; }
// Reports success without writing the status, so the caller's variable keeps the value it had
// before the call. PCIe_GetDriverVersion treats its two outputs the same way.
[[nodiscard]] GC_ERROR PCIe_GetDeviceConnectionStatus(DAL_Context*, int32_t*) { return GC_ERR_SUCCESS; }
[[nodiscard]] GC_ERROR PCIe_GetDriverVersion(DAL_Context*, uint32_t*, char*) { return GC_ERR_SUCCESS; }
// The transport data commit and transport buffer size are not offered.
[[nodiscard]] GC_ERROR PCIe_NotOffered(DAL_Context*, int32_t) { return GC_ERR_NOT_IMPLEMENTED; }
// Leaves the output unwritten, so callers must look at the return code before using the number.
[[nodiscard]] GC_ERROR PCIe_NotOfferedGet(DAL_Context*, int32_t*) { return GC_ERR_NOT_IMPLEMENTED; }

}  // namespace

// Builds the table in three layers, each overwriting the one before: defaults, common operations,
// then the PCIe functions. Calling either of the first two fills later would replace entries set
// here. A slot not assigned below, such as WriteData, keeps what those fills left in it.
void DAL_PCIe_Fill_Handlers(DAL_Context* ctx) {
  if (ctx == nullptr) return;
  DAL_Default_Fill_Handlers(ctx);
  DAL_COMMON_Fill_Handlers(ctx);
  DAL_Handlers& h = ctx->handlers;
  h.DevOpenDataStream = PCIe_DevOpenDataStream;
  h.Initialize = PCIe_InitializeSlot;
  h.SendCommand = PCIe_SendCommand;
  h.ReadData = PCIe_ReadData;
  h.SetReg = PCIe_SetReg;
  h.GetReg = PCIe_GetReg;
  h.GetCameraSN = PCIe_GetCameraSN;
  h.GetCameraSNE = PCIe_GetCameraSNE;
  h.AnnounceBuffer = PCIe_AnnounceBuffer;
  h.AllocAndAnnounceBuffer = PCIe_AllocAndAnnounceBuffer;
  h.QueueBuffer = PCIe_QueueBuffer;
  h.GetBufferInfo = PCIe_GetBufferInfo;
  h.DataStreamGetInfo = PCIe_DataStreamGetInfo;
  h.DataStreamClose = PCIe_DataStreamClose;
  h.WaitForEvent = PCIe_WaitForEvent;
  h.LC_SPI_Transfer = PCIe_LC_SPI_Transfer;
  h.LC_Read_Status = PCIe_LC_Read_Status;
  h.HasCapability = PCIe_HasCapability;
  h.GetDeviceConnectionStatus = PCIe_GetDeviceConnectionStatus;
  h.GetDriverVersion = PCIe_GetDriverVersion;
  h.SetTransportDataTarget = PCIe_SetTransportDataTarget;
  h.SetAcquisitionTransportBufferCommit = PCIe_SetAcquisitionTransportBufferCommit;
  h.SetAcquisitionTransportBufferCommit_Settable =
      PCIe_SetAcquisitionTransportBufferCommit_Settable;
  h.GetAcquisitionTransportBufferCommit = PCIe_GetAcquisitionTransportBufferCommit;
  h.GetAcquisitionTransportBufferCommit_Min = PCIe_GetAcquisitionTransportBufferCommit_Min;
  h.GetAcquisitionTransportBufferCommit_Max = PCIe_GetAcquisitionTransportBufferCommit_Max;
  // Without these entries the slots would keep the functions of the earlier fills. The setters and
  // their Settable tests share one function, as do the getters with their Min and Max, because the
  // signatures match.
  h.SetAcquisitionTransportDataCommit = PCIe_NotOffered;
  h.SetAcquisitionTransportDataCommit_Settable = PCIe_NotOffered;
  h.GetAcquisitionTransportDataCommit = PCIe_NotOfferedGet;
  h.GetAcquisitionTransportDataCommit_Min = PCIe_NotOfferedGet;
  h.GetAcquisitionTransportDataCommit_Max = PCIe_NotOfferedGet;
  h.SetAcquisitionTransportBufferSize = PCIe_NotOffered;
  h.SetAcquisitionTransportBufferSize_Settable = PCIe_NotOffered;
  h.GetAcquisitionTransportBufferSize = PCIe_NotOfferedGet;
  h.GetAcquisitionTransportBufferSize_Min = PCIe_NotOfferedGet;
  h.GetAcquisitionTransportBufferSize_Max = PCIe_NotOfferedGet;
  h.SetBufferInfoContextValue = PCIe_SetBufferInfoContextValue;
  h.SetConcatenatedImagesCount = PCIe_SetConcatenatedImagesCount;
  h.SetConcatenatedImagesCount_Settable = PCIe_SetConcatenatedImagesCount_Settable;
  h.GetConcatenatedImagesCount = PCIe_GetConcatenatedImagesCount;
  h.GetConcatenatedImagesCount_Min = PCIe_GetConcatenatedImagesCount_Min;
  h.GetConcatenatedImagesCount_Max = PCIe_GetConcatenatedImagesCount_Max;
  h.SetConcatenatedImagesMode = PCIe_SetConcatenatedImagesMode;
  h.GetConcatenatedImagesMode = PCIe_GetConcatenatedImagesMode;
  h.GetConcatenatedImagesTransportImgOffset = PCIe_GetConcatenatedImagesTransportImgOffset;
  h.Low_RegisterEvent = PCIe_RegisterEvent;
  h.Low_UnRegisterEvent = PCIe_UnRegisterEvent;
  h.Low_RevokeBuffer = PCIe_RevokeBuffer;
  h.Low_FlushQueue_AcqQueueAllDiscard = PCIe_FlushQueue_AcqQueueAllDiscard;
  h.Low_Device_NewBufferEventComes = PCIe_Device_NewBufferEventComes;
  // For this back end the announce state is the interrupt switch, so changing it writes register
  // 34.
  h.SetAnnounceState = PCIe_SetInterruptEnable;
}
