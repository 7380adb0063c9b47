// A NOR flash chip behind a memory-layer context: the four flash slots of
// the context's handler table. A sector erase takes any address inside the
// sector, as the chip's erase command does. Refused operations answer
// GC_ERR_IO.
#pragma once

#include <cstdint>

#include "Layers/MAL/MAL_Context.h"
#include "tests/support/fake_hw/nor_flash.h"

namespace kvtest {

struct NorMalContext : MAL_Context {
  NorFlash* flash = nullptr;
};

inline NorFlash* NorOf(MAL_Context* ctx) { return static_cast<NorMalContext*>(ctx)->flash; }

inline int32_t NorMalWrite(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                           uint64_t length) {
  return NorOf(ctx)->Program(address, data, length) ? GC_ERR_SUCCESS : GC_ERR_IO;
}

inline int32_t NorMalRead(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t length) {
  return NorOf(ctx)->Read(address, data, length) ? GC_ERR_SUCCESS : GC_ERR_IO;
}

inline int32_t NorMalErase(MAL_Context* ctx, uint64_t address) {
  NorFlash* flash = NorOf(ctx);
  const uint64_t sector = flash->block_size();
  return flash->Erase(address - address % sector, sector) ? GC_ERR_SUCCESS : GC_ERR_IO;
}

inline int32_t NorMalInfo(MAL_Context* ctx, MAL_MemoryInfo* info) {
  return MAL_Common_GetFlashInfo(ctx, info, "MAL_NOR", "Info", 0);
}

// Fills the context's flash slots and geometry for the chip (the data area
// as given).
inline void AttachNorFlash(NorMalContext* ctx, NorFlash* flash, uint64_t data_area_offset = 0,
                           uint64_t data_area_size = 0) {
  ctx->flash = flash;
  ctx->memory_info = {data_area_offset, data_area_size, flash->size(), flash->block_size()};
  ctx->handlers.Flash_Write = NorMalWrite;
  ctx->handlers.Flash_Read = NorMalRead;
  ctx->handlers.Flash_Sector_Erase = NorMalErase;
  ctx->handlers.GetFlashInfo = NorMalInfo;
}

}  // namespace kvtest
