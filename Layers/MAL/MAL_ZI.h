// Firmware flash of PCIe cameras: an SPI NOR flash that the camera's FPGA
// drives. The host writes command words and data into three FPGA registers
// of unit 4 and polls a busy bit:
//   31  command word (operation in bits 24-31, address bits 0-23) / bit 31
//       reads 1 while the SPI engine is busy;
//   32  data word of a one-word program, one data byte per write during a
//       bulk program / result of the last read or status command;
//   95  address bits 24-31 before a one-word operation (high addressing), or
//       the page count word before a bulk program / bits 0-10 the bulk FIFO
//       level, bits 30-31 the capability bits.
// Words through register 32 carry the caller's first byte in bits 24-31.
#pragma once

#include <cstdint>

#include "Layers/MAL/MAL_Context.h"

constexpr uint32_t MAL_ZI_UNIT = 4;
constexpr uint32_t MAL_ZI_REG_COMMAND = 31;
constexpr uint32_t MAL_ZI_REG_DATA = 32;
constexpr uint32_t MAL_ZI_REG_BULK = 95;

constexpr uint32_t MAL_ZI_CMD_ERASE = 0xD8000000u;
constexpr uint32_t MAL_ZI_CMD_PROGRAM = 0x02000000u;
constexpr uint32_t MAL_ZI_CMD_READ = 0x03000000u;
// Alone: read the flash status; plus a page address: start a bulk program.
constexpr uint32_t MAL_ZI_CMD_STATUS = 0x05000000u;

constexpr uint32_t MAL_ZI_SPI_BUSY = 0x80000000u;
constexpr uint32_t MAL_ZI_CAPABILITY_BITS = 0xC0000000u;
constexpr uint32_t MAL_ZI_FIFO_LEVEL_MASK = 0x7FFu;

constexpr uint32_t MAL_ZI_CAP_BULK = 1u << 0;
constexpr uint32_t MAL_ZI_CAP_HIGH_ADDRESS = 1u << 2;

constexpr uint32_t FLPAGE_BYTES = 256;
constexpr uint32_t MAL_ZI_FIFO_BYTES = 1000;

// Bounds of the waits.
constexpr uint32_t MAL_ZI_SPI_READY_READS = 2000;
constexpr uint32_t MAL_ZI_SPI_READY_READS_BEFORE_YIELD = 50;
constexpr uint32_t MAL_ZI_FIFO_DRAIN_MS = 3000;

// Writes all five slots.
void MAL_ZI_Fill_Handlers(MAL_Context* ctx);

[[nodiscard]] int32_t MAL_Initialize(MAL_Context* ctx);
[[nodiscard]] int32_t MAL_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data, uint64_t count);
[[nodiscard]] int32_t MAL_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t count);
[[nodiscard]] int32_t MAL_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address);
[[nodiscard]] int32_t MAL_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info);

// Whole pages through the bulk FIFO: address and count multiples of
// FLPAGE_BYTES, count at least one page.
[[nodiscard]] int32_t MAL_Flash_WriteBulk(MAL_Context* ctx, uint32_t address, const uint8_t* data,
                            uint32_t count);
