// SPI flash of ZW-family USB cameras through one combined request.
#include "Layers/MAL/MAL_ZW.h"

#include <cstring>
#include <vector>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/MAL/MAL_USB.h"
#include "platform/kv_log.h"

namespace {

// Source line quoted in the failure lines of this file.
constexpr int kLine = 0;

// Takes the name as plain text instead of __func__, so the line can name a step that has no
// function of its own, like the chunk read inside ReadSPI. It only logs; the caller still has to
// return the error code.
#define ZW_EXPECT_FAILED(function)                                                        \
  KV_LOG(KV_DL_FATAL, "kvAPI error: Expected KV_OK in:../Layers/MAL/MAL_ZW %s/Line:%d\n", \
         function, kLine)

// The write, read and erase handlers call this first because the helpers below dereference ctx
// without looking. They hand the code 11 on unchanged, so a result is compared with 0 and not with
// one particular error code.
[[nodiscard]] int32_t CheckCamera(MAL_Context* ctx, const char* function) {
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL, "kvAPI error: variable:ctx is null in:../Layers/MAL/MAL_ZW %s/Line:%d\n",
           function, kLine);
    return 11;
  }
  if (ctx->DAL_context == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "kvAPI error: variable:ctx->DAL_context is null in:../Layers/MAL/MAL_ZW %s/Line:%d\n",
           function, kLine);
    return 11;
  }
  return 0;
}

// Sends `count` bytes and reads `read_back` bytes after them.
[[nodiscard]] int32_t Transfer(MAL_Context* ctx, const uint8_t* bytes, uint32_t count, uint8_t* answer,
                 uint16_t read_back) {
  // The read-back size goes in twice: as the request's value, which tells the camera how many
  // bytes to return, and as the room in answer. With 0 the request only sends, and no received
  // count is asked for.
  uint32_t received = 0;
  const int32_t r = USB_SendCommand(ctx->DAL_context, MAL_ZW_SPI_REQUEST, read_back, 0, bytes,
                                    count, answer, read_back, read_back != 0 ? &received : nullptr);
  return r;
}

// High byte first, as SPI flash expects after the opcode: 0x012345 becomes 01 23 45. Bits 24 and
// up are not sent.
void PutAddress(uint8_t* out, uint32_t address) {
  out[0] = static_cast<uint8_t>(address >> 16);
  out[1] = static_cast<uint8_t>(address >> 8);
  out[2] = static_cast<uint8_t>(address);
}

// Cuts at page boundaries, because SPI flash wraps a program that runs past its page back to the
// start of that page. 300 bytes at 0x1F0 become 16 at 0x1F0, 256 at 0x200 and 28 at 0x300. The
// range must be erased beforehand, since programming only clears bits.
[[nodiscard]] int32_t WriteSPI(MAL_Context* ctx, uint32_t address, const uint8_t* data, uint64_t count) {
  while (count > 0) {
    const uint32_t room = MAL_ZW_PAGE_BYTES - address % MAL_ZW_PAGE_BYTES;
    const uint32_t piece = static_cast<uint32_t>(count < room ? count : room);
    const int32_t r = MAL_ZW_SPI_PageProgram(ctx, address, data, piece);
    // Pieces before this one stay programmed; the logged address is where the failing piece
    // starts.
    if (r != 0) {
      KV_LOG(KV_DL_FATAL, "MAL_ZW_WriteSPI: error writing to SPI flash at address 0x%08X\n",
             address);
      return r;
    }
    address += piece;
    data += piece;
    count -= piece;
  }
  return 0;
}

// Reads may cross pages, so pieces are cut by size alone: 150 bytes take 64, 64 and 22. Every
// piece repeats the opcode and its own address, as no read state is carried between requests.
[[nodiscard]] int32_t ReadSPI(MAL_Context* ctx, uint32_t address, uint8_t* data, uint64_t count) {
  while (count > 0) {
    const uint32_t piece =
        static_cast<uint32_t>(count < MAL_ZW_READ_PIECE ? count : MAL_ZW_READ_PIECE);
    uint8_t command[4] = {MAL_SPI_READ, 0, 0, 0};
    PutAddress(command + 1, address);
    const int32_t r = Transfer(ctx, command, sizeof(command), data, static_cast<uint16_t>(piece));
    if (r != 0) {
      ZW_EXPECT_FAILED("MAL_ZW_SPI_ReadChunk");
      KV_LOG(KV_DL_FATAL, "MAL_ZW_ReadSPI: error reading from SPI flash at address 0x%08X\n",
             address);
      return r;
    }
    address += piece;
    data += piece;
    count -= piece;
  }
  return 0;
}

// Takes a sector index, not an address; the sector size in memory_info turns it into one, so index
// 5 with 4096-byte sectors erases at 0x5000.
[[nodiscard]] int32_t SectorEraseCmd(MAL_Context* ctx, uint32_t sector) {
  const uint32_t address = static_cast<uint32_t>(sector * ctx->memory_info.sector_size_bytes);
  // The flash ignores an erase unless write enable came before it as a separate transaction, and
  // it drops the enable when the erase ends. It therefore has to be sent for every sector.
  const uint8_t enable = MAL_SPI_WRITE_ENABLE;
  int32_t r = Transfer(ctx, &enable, 1, nullptr, 0);
  if (r == 0) {
    uint8_t command[4] = {MAL_SPI_SECTOR_ERASE_4K, 0, 0, 0};
    PutAddress(command + 1, address);
    r = Transfer(ctx, command, sizeof(command), nullptr, 0);
  }
  // The erase goes on inside the flash after the command was accepted, and a program or erase sent
  // meanwhile would be ignored, so the function returns only once the busy bit has cleared.
  if (r == 0) {
    r = MAL_ZW_SPI_WaitWhileBusy(ctx);
    if (r == GC_ERR_TIMEOUT) {
      KV_LOG(KV_DL_FATAL,
             "MAL_ZW_SPI_SectorEraseCmd: timeout waiting for sector erase to complete at address "
             "0x%08X\n",
             address);
    }
  }
  if (r != 0) KV_LOG(KV_DL_FATAL, "MAL_ZW_SectorEraseSPI: error on sector %u\n", sector);
  return r;
}

}  // namespace

int32_t MAL_ZW_SPI_WaitWhileBusy(MAL_Context* ctx) {
  const uint8_t command = MAL_SPI_READ_STATUS;
  // The bound counts status reads and not time, so the real limit depends on how long each USB
  // request takes. A failed read ends the wait at once with the transfer's own code.
  for (uint32_t i = 0; i < MAL_ZW_BUSY_READS; ++i) {
    // Starts with all bits set, so an answer byte that was never filled in counts as busy and not
    // as finished.
    uint8_t status = 0xFF;
    const int32_t r = Transfer(ctx, &command, 1, &status, 1);
    if (r != 0) {
      ZW_EXPECT_FAILED("MAL_ZW_SPI_WaitWhileBusy");
      return r;
    }
    if ((status & MAL_SPI_STATUS_BUSY) == 0) return 0;
  }
  KV_LOG(KV_DL_FATAL, "MAL_ZW_SPI_WaitWhileBusy: timeout waiting for SPI status flag\n");
  return GC_ERR_TIMEOUT;
}

// Only the length is checked here; the caller keeps address + length inside one page, as WriteSPI
// does.
int32_t MAL_ZW_SPI_PageProgram(MAL_Context* ctx, uint32_t address, const uint8_t* data,
                               uint32_t length) {
  // Leaves before write enable is sent, so an empty write causes no traffic and still counts as
  // success.
  if (length == 0) {
    KV_LOG(KV_DL_WARNING, "MAL_ZW_SPI_PageProgram: zero-length write at address 0x%08X\n", address);
    return 0;
  }
  if (length > MAL_ZW_PAGE_BYTES) {
    KV_LOG(KV_DL_FATAL,
           "MAL_ZW_SPI_PageProgram: write length %u exceeds page size %u at address 0x%08X\n",
           length, MAL_ZW_PAGE_BYTES, address);
    return GC_ERR_INVALID_PARAMETER;
  }
  const uint8_t enable = MAL_SPI_WRITE_ENABLE;
  int32_t r = Transfer(ctx, &enable, 1, nullptr, 0);
  if (r != 0) return r;
  // Opcode, address and data have to reach the flash in one transaction, so they are joined in one
  // buffer: a full page makes 260 bytes.
  std::vector<uint8_t> command(length + 4);
  command[0] = MAL_SPI_PAGE_PROGRAM;
  PutAddress(command.data() + 1, address);
  std::memcpy(command.data() + 4, data, length);
  r = Transfer(ctx, command.data(), length + 4, nullptr, 0);
  if (r != 0) return r;
  r = MAL_ZW_SPI_WaitWhileBusy(ctx);
  if (r == GC_ERR_TIMEOUT) {
    KV_LOG(KV_DL_FATAL,
           "MAL_ZW_SPI_PageProgram: timeout waiting for page program to complete at address "
           "0x%08X\n",
           address);
  }
  return r;
}

void MAL_ZW_Fill_Handlers(MAL_Context* ctx) {
  if (ctx == nullptr) return;
  // Cleared explicitly, so a handler set earlier does not stay in the slot.
  ctx->handlers.Initialize = nullptr;
  ctx->handlers.Flash_Write = MAL_ZW_Flash_Write;
  ctx->handlers.Flash_Read = MAL_ZW_Flash_Read;
  ctx->handlers.Flash_Sector_Erase = MAL_ZW_Flash_Sector_Erase;
  ctx->handlers.GetFlashInfo = MAL_ZW_GetFlashInfo;
}

// A failure in the helpers is reported as GC_ERR_ERROR whatever its code was; a timeout can be
// told apart only by the log lines written below this level.
int32_t MAL_ZW_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                           uint64_t count) {
  const int32_t r = CheckCamera(ctx, "MAL_ZW_Flash_Write");
  if (r != 0) return r;
  if (WriteSPI(ctx, static_cast<uint32_t>(address), data, count) != 0) {
    KV_LOG(KV_DL_FATAL, "MAL_ZW_Flash_Write: error on address 0x%08X\n",
           static_cast<unsigned>(address));
    return GC_ERR_ERROR;
  }
  return GC_ERR_SUCCESS;
}

// On failure, data may already hold the pieces read before the failing one.
int32_t MAL_ZW_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t count) {
  const int32_t r = CheckCamera(ctx, "MAL_ZW_Flash_Read");
  if (r != 0) return r;
  if (ReadSPI(ctx, static_cast<uint32_t>(address), data, count) != 0) {
    KV_LOG(KV_DL_FATAL, "MAL_ZW_Flash_Read: error on address 0x%08X\n",
           static_cast<unsigned>(address));
    return GC_ERR_ERROR;
  }
  return GC_ERR_SUCCESS;
}

int32_t MAL_ZW_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address) {
  const int32_t r = CheckCamera(ctx, "MAL_ZW_Flash_Sector_Erase");
  if (r != 0) return r;
  const uint64_t size = ctx->memory_info.sector_size_bytes;
  // Rounds down to the sector holding the address: 0x5123 with 4096-byte sectors gives index 5, so
  // the erase starts at 0x5000.
  const uint32_t sector = static_cast<uint32_t>(size == 0 ? 0 : address / size);
  if (SectorEraseCmd(ctx, sector) != 0) {
    KV_LOG(KV_DL_FATAL, "MAL_ZW_Flash_Sector_Erase: error on address 0x%08X\n",
           static_cast<unsigned>(address));
    return GC_ERR_ERROR;
  }
  return GC_ERR_SUCCESS;
}

int32_t MAL_ZW_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info) {
  return MAL_Common_GetFlashInfo(ctx, info, "MAL_ZW", "MAL_ZW_GetFlashInfo", kLine);
}
