// Geometry of the memories that cameras carry, and the set-up of one memory
// context at camera open: fill, geometry, then the optional Initialize.
#pragma once

#include <cstdint>

#include "Layers/MAL/MAL_Context.h"

// Camera-open result for a PCIe flash model that no geometry exists for.
constexpr int32_t MAL_OPEN_ERR_FLASH_MODEL_UNDEFINED = 38;

// Sector size of the USB and USB3 Vision firmware flash whose other fields
// come from the partition descriptor in the flash.
constexpr uint64_t MAL_DESCRIPTOR_FLASH_SECTOR_SIZE = 0x10000;

// Fixed geometries.
constexpr MAL_MemoryInfo MAL_GEOMETRY_CPU_FLASH = {0, 0, 0x10000, 512};
constexpr MAL_MemoryInfo MAL_GEOMETRY_CPU_EEPROM = {0, 0, 0x10000, 256};
constexpr MAL_MemoryInfo MAL_GEOMETRY_ZW_FLASH = {0, 8192, 0x800000, 4096};

// Geometry of a PCIe camera's firmware flash by the flash model of its model
// definition row (1, 2 or 3). Any other model answers
// MAL_OPEN_ERR_FLASH_MODEL_UNDEFINED with the line
// "InitializeContexts Error: Camera memory flash model is not defined (%d)\n"
// and leaves the output as it was.
[[nodiscard]] int32_t MAL_GetPcieFlashGeometry(uint32_t flash_model, MAL_MemoryInfo* out);

// Writes a memory context's slots; writes only the slots of its set.
typedef void (*MAL_Fill_fn)(MAL_Context* ctx);

// The opener's steps for one memory: runs the fill, writes the geometry and
// calls Initialize when the slot is set. Answers Initialize's code (0 when
// there is none); -1009 for a null context, fill or geometry.
[[nodiscard]] int32_t MAL_SetupMemory(MAL_Context* ctx, MAL_Fill_fn fill, const MAL_MemoryInfo* info);
