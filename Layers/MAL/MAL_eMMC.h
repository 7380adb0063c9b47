// eMMC memory of PCIe cameras behind FPGA registers: the data partition of
// cameras that keep their flash file system on an eMMC card. The host
// drives the FPGA's eMMC controller through two registers of unit 4:
//   92  a data word of a block write, or an erase command's argument / a
//       data word of a block read;
//   93  a controller command / status: bits 0-8 a FIFO count, bit 15 idle,
//       bits 16 and 17 busy.
// Data bytes travel inverted; written words carry the first byte in bits
// 24-31, read words in bits 0-7. Addresses are card addresses; the
// partition ends at data_area_offset + flash_size_bytes.
#pragma once

#include <cstdint>

#include "Layers/MAL/MAL_Context.h"

constexpr uint32_t MAL_EMMC_UNIT = 4;
constexpr uint32_t MAL_EMMC_REG_DATA = 92;
constexpr uint32_t MAL_EMMC_REG_CONTROL = 93;

constexpr uint32_t MAL_EMMC_CMD_RESET = 0;
constexpr uint32_t MAL_EMMC_CMD_IDLE = 0x10000000u;
constexpr uint32_t MAL_EMMC_CMD_WRITE_BLOCKS = 0x20000000u;  // + block
constexpr uint32_t MAL_EMMC_CMD_READ_BLOCKS = 0x30000000u;   // + block
constexpr uint32_t MAL_EMMC_CMD_ERASE_GROUP_START = 0x60000023u;  // eMMC command 35
constexpr uint32_t MAL_EMMC_CMD_ERASE_GROUP_END = 0x60000024u;    // eMMC command 36
constexpr uint32_t MAL_EMMC_CMD_ERASE = 0x60000026u;              // eMMC command 38

constexpr uint32_t MAL_EMMC_STATUS_COUNT_MASK = 0x1FFu;
constexpr uint32_t MAL_EMMC_STATUS_IDLE = 1u << 15;
constexpr uint32_t MAL_EMMC_STATUS_BUSY = (1u << 16) | (1u << 17);

constexpr uint32_t MAL_EMMC_BLOCK_BYTES = 512;
constexpr uint32_t MAL_EMMC_WRITE_FIFO_WORDS = 500;
// A block read ends once the controller has streamed more than this many
// words of the next block into its FIFO.
constexpr uint32_t MAL_EMMC_READ_CLOSE_WORDS = 383;
constexpr uint64_t MAL_EMMC_ERASE_CHUNK_BYTES = 0x80000;

constexpr uint32_t MAL_EMMC_INIT_READS = 2000;
constexpr uint32_t MAL_EMMC_DONE_MS = 2000;

// Writes all five slots.
void MAL_eMMC_Fill_Handlers(MAL_Context* ctx);

[[nodiscard]] int32_t MAL_eMMC_Initialize(MAL_Context* ctx);
[[nodiscard]] int32_t MAL_eMMC_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data, uint64_t length);
[[nodiscard]] int32_t MAL_eMMC_Read(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t length);
[[nodiscard]] int32_t MAL_eMMC_Sector_Erase(MAL_Context* ctx, uint64_t address);
[[nodiscard]] int32_t MAL_eMMC_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info);

// Whole blocks at a block-aligned card address.
[[nodiscard]] int32_t MAL_eMMC_Write_Blocks(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                              uint64_t length);
[[nodiscard]] int32_t MAL_eMMC_Read_Blocks(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t length);
