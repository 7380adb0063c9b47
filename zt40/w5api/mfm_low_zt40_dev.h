// Flash file system instances of legacy cameras: the partition layout comes
// from the flash geometry in the camera's shared context, and the flash is
// reached through the legacy device handle's EEPROM transport slots.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40_volumes.h"

// Status of a failed EEPROM call, answered by all three callbacks.
constexpr uint32_t FFS_W5API_FLASH_FAILED = 0x890E;
// Source file named by the camera-context trace.
inline constexpr const char* MFM_LOW_DEV_SOURCE = "zt40/src/mfm_low_zt40_dev";

// Sets up `instance` for the camera of `handle`: block size, both
// partitions and the three callbacks. Reads the flash geometry first when the
// context has not got it yet (the handle's DetectEEPROMsize); the erase block
// size is the flash sector size when the block-size word is 0. 0; 20 without
// a camera context; 1 when the camera has no usable flash file system
// (family 2, no or failing size detection, a block size that is not a power
// of two, or a partition that is not whole blocks).
[[nodiscard]] uint32_t w5api_mmfsInit(ZTDEVICEHANDLE* handle, FFS_Instance* instance);

// The callbacks (owner = the legacy device handle): the handle's WriteEEPROM,
// ReadEEPROM and EraseEEPROM slots with the address taken as 32 bits; 0, or
// 0x890E when the slot is empty or fails.
[[nodiscard]] uint32_t w5api_FlashWrite(void* owner, uint64_t address, uint32_t length, const uint8_t* source);
[[nodiscard]] uint32_t w5api_FlashRead(void* owner, uint64_t address, uint32_t length, uint8_t* destination);
[[nodiscard]] uint32_t w5api_FlashErase(void* owner, uint64_t address, uint32_t length);

// A new instance for the camera of `handle`, its volumes set up but not
// mounted; null when one cannot be made (nothing is then left allocated).
// Released with mfsClose.
FFS_Instance* mfsCreate(ZTDEVICEHANDLE* handle);
// Fills the default instance for the camera of `handle`: 0, or the first
// failure of w5api_mmfsInit and mmfsInitVolumes (the contexts of a failed
// start are freed).
[[nodiscard]] uint32_t mfsCreateDefault(ZTDEVICEHANDLE* handle);
