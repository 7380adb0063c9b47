// Firmware flash of the ZW family's USB cameras: every SPI transaction is one
// combined request 23 through USB_SendCommand (value = bytes to read back
// after the bytes sent).
#pragma once

#include <cstdint>

#include "Layers/MAL/MAL_Context.h"

constexpr uint16_t MAL_ZW_SPI_REQUEST = 23;
constexpr uint32_t MAL_ZW_PAGE_BYTES = 256;
constexpr uint32_t MAL_ZW_READ_PIECE = 64;
constexpr uint32_t MAL_ZW_BUSY_READS = 10000;

void MAL_ZW_Fill_Handlers(MAL_Context* ctx);

[[nodiscard]] int32_t MAL_ZW_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data, uint64_t count);
[[nodiscard]] int32_t MAL_ZW_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t count);
[[nodiscard]] int32_t MAL_ZW_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address);
[[nodiscard]] int32_t MAL_ZW_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info);

// The steps, reachable for tests.
[[nodiscard]] int32_t MAL_ZW_SPI_WaitWhileBusy(MAL_Context* ctx);
[[nodiscard]] int32_t MAL_ZW_SPI_PageProgram(MAL_Context* ctx, uint32_t address, const uint8_t* data,
                               uint32_t length);
