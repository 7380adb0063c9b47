// Pieces the microcontroller memory handler sets share.
#pragma once

#include <cstdint>

#include "Layers/MAL/MAL_Context.h"
#include "Layers/MAL/MAL_ZL377.h"

// -1009 with the fatal line "ctx is zero" or "ctx->DAL_context is zero"
// naming the source file and handler.
[[nodiscard]] int32_t MAL_ZL377_CheckCamera(MAL_Context* ctx, const char* source, const char* function);
// Address 0 erases the whole program flash; any other address answers 0.
[[nodiscard]] int32_t MAL_ZL377_CPU_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address);

// One program flash or EEPROM transfer of a handler: the camera check, then
// an address inside the 64 KiB memory (else -1009 without a message), then
// transfer with the camera's device-access context.
template <typename Byte>
[[nodiscard]] int32_t MAL_ZL377_CpuTransfer(MAL_Context* ctx, const char* source, const char* function,
                              uint64_t address, Byte* data, uint64_t count,
                              GC_ERROR (*transfer)(DAL_Context*, uint32_t, Byte*, uint64_t)) {
  const int32_t r = MAL_ZL377_CheckCamera(ctx, source, function);
  if (r != GC_ERR_SUCCESS) return r;
  if (address >= SL_CPU_MEMORY_SIZE) return GC_ERR_INVALID_PARAMETER;
  return transfer(ctx->DAL_context, static_cast<uint32_t>(address), data, count);
}
