// Program flash and EEPROM of the camera microcontroller through the data
// mailbox.
#include "Layers/MAL/MAL_ZL377.h"

#include <cstring>

#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/MAL/MAL_ZL377_Common.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"

namespace {

// Source line quoted in the failure lines of this file.
constexpr int kLine = 0;

void Put16(uint8_t* at, uint32_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// Whole range inside the 64 KiB memory; the 16-bit address field must never
// wrap back to the start.
[[nodiscard]] bool InRange(const char* function, uint64_t address, uint64_t count) {
  if (address <= SL_CPU_MEMORY_SIZE && count <= SL_CPU_MEMORY_SIZE - address) return true;
  KV_LOG(KV_DL_ERROR, "%s error: range 0x%llx + %llu passes the 64 KiB memory\n", function,
         static_cast<unsigned long long>(address), static_cast<unsigned long long>(count));
  return false;
}

// One request header: command, length at 4, address at 6.
void Header(uint8_t* frame, uint8_t command, uint32_t length, uint32_t address) {
  std::memset(frame, 0, SL_MB_FRAME_SIZE);
  frame[0] = command;
  Put16(frame + 4, length);
  Put16(frame + 6, address);
}

[[nodiscard]] uint32_t ChunkOf(uint64_t left) {
  return left < SL_CPU_CHUNK ? static_cast<uint32_t>(left) : SL_CPU_CHUNK;
}

// Post a read request and take the chunk's answer; the caller holds the lock.
[[nodiscard]] GC_ERROR ReadChunk(DAL_Context* ctx, uint8_t command, uint32_t address, uint8_t* out,
                   uint32_t length, bool* post_failed) {
  uint8_t frame[SL_MB_FRAME_SIZE];
  Header(frame, command, length, address);
  GC_ERROR r = SL_SetDataMailBox(ctx, SL_MB_FLAGS_BOTH, frame, SL_MB_HEADER_SIZE,
                                 SL_MB_HEADER_SIZE);
  if (r != GC_ERR_SUCCESS) {
    *post_failed = true;
    return r;
  }
  *post_failed = false;
  return SL_GetDataMailBox(ctx, SL_MB_FLAGS_BOTH, out, length);
}

}  // namespace

GC_ERROR SL_WriteC51Flash(DAL_Context* ctx, uint32_t address, const uint8_t* data,
                          uint64_t count) {
  if (count == 0) return GC_ERR_SUCCESS;
  if (ctx == nullptr || data == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (!InRange("SL_WriteC51Flash", address, count)) return GC_ERR_INVALID_PARAMETER;
  uint8_t frame[SL_MB_FRAME_SIZE];
  for (uint64_t done = 0; done < count;) {
    const uint32_t n = ChunkOf(count - done);
    std::memset(frame, 0, sizeof(frame));
    frame[0] = SL_CMD_FLASH_WRITE;
    frame[1] = 0xA5;
    frame[2] = 0xF1;
    frame[3] = 0x01;
    Put16(frame + 4, n);
    Put16(frame + 6, static_cast<uint32_t>(address + done));
    std::memcpy(frame + SL_MB_HEADER_SIZE, data + done, n);
    const GC_ERROR r = SL_WriteDataMailBox(ctx, frame, n + SL_MB_HEADER_SIZE);
    if (r != GC_ERR_SUCCESS) return r;
    done += n;
  }
  return GC_ERR_SUCCESS;
}

GC_ERROR SL_ReadC51Flash(DAL_Context* ctx, uint32_t address, uint8_t* data, uint64_t count) {
  if (ctx == nullptr || (data == nullptr && count != 0)) return GC_ERR_INVALID_PARAMETER;
  if (!InRange("SL_ReadC51Flash", address, count)) return GC_ERR_INVALID_PARAMETER;
  if (!SL_LockResourceAccess(ctx)) {
    KV_LOG(KV_DL_ERROR, "SL_ReadC51Flash  locked\r\n");
    return GC_ERR_BUSY;
  }
  for (uint64_t done = 0; done < count;) {
    const uint32_t n = ChunkOf(count - done);
    const uint32_t at = static_cast<uint32_t>(address + done);
    bool post_failed = false;
    const GC_ERROR r = ReadChunk(ctx, SL_CMD_FLASH_READ, at, data + done, n, &post_failed);
    if (r != GC_ERR_SUCCESS) {
      if (post_failed) {
        KV_LOG(KV_DL_ERROR, "SL_ReadC51Flash error setdatamailbox addr %d\r\n", at);
      } else {
        KV_LOG(KV_DL_ERROR, "SL_ReadC51Flash error getdatamailbox addr %d\r\n", at);
      }
      (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
      return r;
    }
    done += n;
  }
  (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
  return GC_ERR_SUCCESS;
}

GC_ERROR SL_EraseC51Flash(DAL_Context* ctx, uint32_t parameter) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint8_t frame[SL_MB_FRAME_SIZE] = {};
  const uint8_t head[9] = {0xF0, 0xA5, 0xF1, 0x03, 0x03, 0x00, 0x00, 0x00, 0x02};
  std::memcpy(frame, head, sizeof(head));
  frame[9] = static_cast<uint8_t>((parameter >> 8) & 0xFF);
  frame[10] = static_cast<uint8_t>(parameter & 0xFF);
  return SL_WriteDataMailBox(ctx, frame, 11);
}

GC_ERROR SL_ResetDevice(DAL_Context* ctx) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  uint8_t frame[SL_MB_FRAME_SIZE] = {};
  frame[0] = 0xF1;
  frame[1] = 0xA5;
  frame[2] = 0xF1;
  frame[3] = 0x01;
  const GC_ERROR r = SL_SetDataMailBox(ctx, SL_MB_FLAGS_BOTH, frame, SL_MB_HEADER_SIZE,
                                       SL_MB_HEADER_SIZE);
  Sleep(SL_RESET_PAUSE_MS);
  return r;
}

GC_ERROR SL_SendCommandToCPU(DAL_Context* ctx, uint8_t command) {
  uint8_t frame[SL_MB_FRAME_SIZE] = {};
  frame[0] = command;
  const GC_ERROR r = SL_WriteDataMailBox(ctx, frame, SL_MB_HEADER_SIZE);
  if (r != GC_ERR_SUCCESS) KV_LOG(KV_DL_ERROR, "SL_SendCommandToCPU error x%x\n", command);
  return r;
}

GC_ERROR SL_WriteEEPROM(DAL_Context* ctx, uint32_t address, const uint8_t* data,
                        uint64_t count) {
  if (ctx == nullptr || (data == nullptr && count != 0)) return GC_ERR_INVALID_PARAMETER;
  if (!InRange("SL_WriteEEPROM", address, count)) return GC_ERR_INVALID_PARAMETER;
  if (!SL_LockResourceAccess(ctx)) {
    KV_LOG(KV_DL_ERROR, "SL_WriteEEPROM error: resource locked\r\n");
    return GC_ERR_BUSY;
  }
  // Nothing is written to an EEPROM the camera did not open.
  GC_ERROR r = SL_SendCommandToCPU(ctx, SL_CMD_EEPROM_OPEN);
  if (r != GC_ERR_SUCCESS) {
    (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
    return r;
  }
  (void)SleepYieldMs(SL_EEPROM_SETTLE_MS);  // a pause only: it answers 0 always
  uint8_t frame[SL_MB_FRAME_SIZE];
  for (uint64_t done = 0; done < count;) {
    const uint32_t n = ChunkOf(count - done);
    Header(frame, SL_CMD_EEPROM_WRITE, n, static_cast<uint32_t>(address + done));
    std::memcpy(frame + SL_MB_HEADER_SIZE, data + done, n);
    r = SL_WriteDataMailBox(ctx, frame, n + SL_MB_HEADER_SIZE);
    if (r != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_ERROR, "SL_WriteEEPROM error: while writing buffer\r\n");
      break;
    }
    done += n;
  }
  // The close ends the write: it is sent after a failed write too, and a
  // refused one is answered when the writes went through.
  const GC_ERROR closed = SL_SendCommandToCPU(ctx, SL_CMD_EEPROM_CLOSE);
  if (r == GC_ERR_SUCCESS) r = closed;
  (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
  return r;
}

GC_ERROR SL_ReadEEPROM(DAL_Context* ctx, uint32_t address, uint8_t* data, uint64_t count) {
  if (ctx == nullptr || (data == nullptr && count != 0)) return GC_ERR_INVALID_PARAMETER;
  if (!InRange("SL_ReadEEPROM", address, count)) return GC_ERR_INVALID_PARAMETER;
  if (!SL_LockResourceAccess(ctx)) {
    KV_LOG(KV_DL_ERROR, "SL_ReadEEPROM error: resource locked\r\n");
    return GC_ERR_BUSY;
  }
  // An EEPROM the camera did not open gives no bytes to read.
  GC_ERROR r = SL_SendCommandToCPU(ctx, SL_CMD_EEPROM_OPEN);
  if (r != GC_ERR_SUCCESS) {
    (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
    return r;
  }
  (void)SleepYieldMs(SL_EEPROM_SETTLE_MS);  // a pause only: it answers 0 always
  for (uint64_t done = 0; done < count;) {
    const uint32_t n = ChunkOf(count - done);
    bool post_failed = false;
    r = ReadChunk(ctx, SL_CMD_EEPROM_READ, static_cast<uint32_t>(address + done), data + done, n,
                  &post_failed);
    if (r != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_ERROR, post_failed ? "SL_ReadEEPROM error: while SetDataMailbox\r\n"
                                      : "SL_ReadEEPROM error: while GetDataMailbox\r\n");
      break;
    }
    done += n;
  }
  // The bytes are read already: a close the camera refused leaves nothing to undo, and the next
  // open starts afresh.
  (void)SL_SendCommandToCPU(ctx, SL_CMD_EEPROM_CLOSE);
  (void)SL_unLockResourceAccess(ctx);  // releasing the lock this thread holds answers 1 always
  return r;
}

// ---- handler sets ----

int32_t MAL_ZL377_CheckCamera(MAL_Context* ctx, const char* source, const char* function) {
  return MAL_Common_CheckCamera(ctx, source, function, kLine);
}

namespace {

constexpr const char* kSource = "MAL_ZL377";

[[nodiscard]] int32_t AnswerZero(MAL_Context*) { return GC_ERR_SUCCESS; }
[[nodiscard]] int32_t EraseNothing(MAL_Context*, uint64_t) { return GC_ERR_SUCCESS; }

}  // namespace

int32_t MAL_ZL377_CPU_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address) {
  // Only address 0 erases (the whole program); a whole-image write from
  // address 0 relies on the other sectors answering 0 without a message.
  if (address != 0) return GC_ERR_SUCCESS;
  const int32_t r = MAL_ZL377_CheckCamera(ctx, kSource, "MAL_ZL377_CPUF_Flash_Sector_Erase");
  if (r != GC_ERR_SUCCESS) return r;
  return SL_EraseC51Flash(ctx->DAL_context, SL_C51_ERASE_ALL);
}

int32_t MAL_ZL377_CPUF_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address) {
  return MAL_ZL377_CPU_Flash_Sector_Erase(ctx, address);
}

int32_t MAL_ZL377_CPUF_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                                   uint64_t count) {
  return MAL_ZL377_CpuTransfer(ctx, kSource, __func__, address, data, count, SL_WriteC51Flash);
}

int32_t MAL_ZL377_CPUF_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data,
                                  uint64_t count) {
  return MAL_ZL377_CpuTransfer(ctx, kSource, __func__, address, data, count, SL_ReadC51Flash);
}

int32_t MAL_ZL377_CPUF_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info) {
  return MAL_Common_GetFlashInfo(ctx, info, kSource, __func__, kLine);
}

int32_t MAL_ZL377_CPUEE_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                                    uint64_t count) {
  return MAL_ZL377_CpuTransfer(ctx, kSource, __func__, address, data, count, SL_WriteEEPROM);
}

int32_t MAL_ZL377_CPUEE_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data,
                                   uint64_t count) {
  return MAL_ZL377_CpuTransfer(ctx, kSource, __func__, address, data, count, SL_ReadEEPROM);
}

int32_t MAL_ZL377_CPUEE_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info) {
  return MAL_Common_GetFlashInfo(ctx, info, kSource, __func__, kLine);
}

void MAL_ZL377_CPUF_Fill_Handlers(MAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.Initialize = AnswerZero;
  ctx->handlers.Flash_Write = MAL_ZL377_CPUF_Flash_Write;
  ctx->handlers.Flash_Read = MAL_ZL377_CPUF_Flash_Read;
  ctx->handlers.Flash_Sector_Erase = MAL_ZL377_CPUF_Flash_Sector_Erase;
  ctx->handlers.GetFlashInfo = MAL_ZL377_CPUF_GetFlashInfo;
}

void MAL_ZL377_CPUEE_Fill_Handlers(MAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.Initialize = AnswerZero;
  ctx->handlers.Flash_Write = MAL_ZL377_CPUEE_Flash_Write;
  ctx->handlers.Flash_Read = MAL_ZL377_CPUEE_Flash_Read;
  ctx->handlers.Flash_Sector_Erase = EraseNothing;
  ctx->handlers.GetFlashInfo = MAL_ZL377_CPUEE_GetFlashInfo;
}
