// The SPI NOR flash of legacy USB 3.0 cameras behind the FX3: program, read
// and sector erase by firmware generation, the flash status, and the
// exported EEPROM functions with the flash-geometry detection from the
// partition descriptor.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// Flash layout.
constexpr uint32_t kUsb30FlashSector = 0x10000;
constexpr uint32_t kUsb30DescriptorAddress = 0x40000;
constexpr uint32_t kUsb30DescriptorSize = 96;

// Chunks of one program or read request.
constexpr uint32_t kUsb30FlashChunk = 960;
constexpr uint32_t kUsb30FlashChunkUsb2 = 448;
constexpr uint32_t kUsb30FlashChunkSmall = 64;
// Status reads after a page program of firmware before 2.7.
constexpr int kUsb30ProgramBusyReads = 300;
// The sector erase waits for the part at most this long on the clock,
// reading its status every poll interval; then it fails with 3.
constexpr uint32_t kUsb30EraseBusyLimitMs = 5000;
constexpr uint32_t kUsb30EraseBusyPollMs = 10;
constexpr DWORD kUsb30EraseBusyTimeout = 3;

// Flash commands.
constexpr uint8_t kSpiWriteEnable = 0x06;
constexpr uint8_t kSpiWriteDisable = 0x04;
constexpr uint8_t kSpiReadStatus = 0x05;
constexpr uint8_t kSpiPageProgram = 0x02;
constexpr uint8_t kSpiReadData = 0x03;
constexpr uint8_t kSpiSectorErase = 0xD8;

// Unit 0 of WriteMemoryUSB30 and ReadMemoryUSB30 (under the device lock):
// 0 success, else the OR of the failing chunk's request results.
[[nodiscard]] DWORD Usb30FlashProgram(ZTDEVICEHANDLE* handle, uint32_t address, const void* data,
                        uint32_t length);
[[nodiscard]] DWORD Usb30FlashRead(ZTDEVICEHANDLE* handle, uint32_t address, void* out, uint32_t length);

extern "C" {

// 0 success, else non-zero (3 when the part stayed busy for 5000 ms).
[[nodiscard]] DWORD SectorEraseUSB30(ZTDEVICEHANDLE* handle, uint8_t sector);
// The OR of the request results; takes no lock (its callers hold it). The
// byte is written only when it was read.
[[nodiscard]] DWORD ReadFlashStatusUSB30(ZTDEVICEHANDLE* handle, uint8_t* status);

// The exported EEPROM functions (transport slots ReadEEPROM, WriteEEPROM,
// EraseEEPROM, DetectEEPROMsize): 0, or 2 (read, detect) and 3 (write,
// erase); detect answers 20 without a camera context.
[[nodiscard]] DWORD ztReadEEPROMUSB30(ZTDEVICEHANDLE* handle, DWORD address, DWORD count, void* data);
[[nodiscard]] DWORD ztWriteEEPROMUSB30(ZTDEVICEHANDLE* handle, DWORD address, DWORD count, const void* data);
[[nodiscard]] DWORD ztEraseEEPROMUSB30(ZTDEVICEHANDLE* handle, DWORD address, DWORD size);
[[nodiscard]] DWORD ztDetectEEPROMsizeUSB30(ZTDEVICEHANDLE* handle);

}  // extern "C"
