// Program flash and EEPROM of the camera microcontroller, reached through its
// data mailbox, and the memory handler sets that put them behind the CPU
// flash and CPU EEPROM contexts.
//
// Both memories are 64 KiB with 16-bit addresses; an access whose address and
// count pass the end is refused before any message is sent. Transfers go in
// chunks of at most 512 data bytes, each chunk 512 bytes further on.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/MAL/MAL_Context.h"

struct DAL_Context;

constexpr uint32_t SL_CPU_MEMORY_SIZE = 0x10000;
constexpr uint32_t SL_CPU_CHUNK = 512;
constexpr uint8_t SL_CMD_EEPROM_OPEN = 0x90;
constexpr uint8_t SL_CMD_EEPROM_CLOSE = 0x91;
constexpr uint8_t SL_CMD_EEPROM_READ = 0xE0;
constexpr uint8_t SL_CMD_EEPROM_WRITE = 0xE1;
constexpr uint8_t SL_CMD_FLASH_WRITE = 0xF1;
constexpr uint8_t SL_CMD_FLASH_READ = 0xF2;
constexpr uint8_t SL_CMD_FLASH_ERASE = 0xF0;
constexpr uint32_t SL_EEPROM_SETTLE_MS = 10;
constexpr uint32_t SL_RESET_PAUSE_MS = 1000;
// The parameter the CPU flash erase slot sends for address 0.
constexpr uint32_t SL_C51_ERASE_ALL = 0x40000;

[[nodiscard]] GC_ERROR SL_WriteC51Flash(DAL_Context* ctx, uint32_t address, const uint8_t* data, uint64_t count);
[[nodiscard]] GC_ERROR SL_ReadC51Flash(DAL_Context* ctx, uint32_t address, uint8_t* data, uint64_t count);
[[nodiscard]] GC_ERROR SL_EraseC51Flash(DAL_Context* ctx, uint32_t parameter);
// Posts the reset message without the resource lock and without reading an
// answer, then pauses 1000 ms; answers the post's code.
[[nodiscard]] GC_ERROR SL_ResetDevice(DAL_Context* ctx);
[[nodiscard]] GC_ERROR SL_SendCommandToCPU(DAL_Context* ctx, uint8_t command);
// Hold the resource lock for the whole access, between the commands 0x90
// (followed by a 10 ms pause) and 0x91; 0x91 is sent whatever happened.
// -1022 when the lock is not obtained.
[[nodiscard]] GC_ERROR SL_WriteEEPROM(DAL_Context* ctx, uint32_t address, const uint8_t* data, uint64_t count);
[[nodiscard]] GC_ERROR SL_ReadEEPROM(DAL_Context* ctx, uint32_t address, uint8_t* data, uint64_t count);

// Handler sets: Initialize, Flash_Write, Flash_Read, Flash_Sector_Erase and
// GetFlashInfo.
void MAL_ZL377_CPUF_Fill_Handlers(MAL_Context* ctx);
void MAL_ZL377_CPUEE_Fill_Handlers(MAL_Context* ctx);
void MAL_ZV_CPUF_Fill_Handlers(MAL_Context* ctx);

[[nodiscard]] int32_t MAL_ZL377_CPUF_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                                   uint64_t count);
[[nodiscard]] int32_t MAL_ZL377_CPUF_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data,
                                  uint64_t count);
[[nodiscard]] int32_t MAL_ZL377_CPUF_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address);
[[nodiscard]] int32_t MAL_ZL377_CPUF_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info);
[[nodiscard]] int32_t MAL_ZL377_CPUEE_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                                    uint64_t count);
[[nodiscard]] int32_t MAL_ZL377_CPUEE_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data,
                                   uint64_t count);
[[nodiscard]] int32_t MAL_ZL377_CPUEE_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info);
[[nodiscard]] int32_t MAL_ZV_CPUF_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                                uint64_t count);
[[nodiscard]] int32_t MAL_ZV_CPUF_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t count);
[[nodiscard]] int32_t MAL_ZV_CPUF_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info);
