// STAND-IN: the simulated camera's flash operations. The simulated camera's
// device-access back end owns the real ones (a 16 MiB flash kept in the
// file "flash_content.bin"); until it lands, these answer "not implemented"
// (-1003) and hold no data. Remove this header and its source when the real
// functions exist, and include their header instead.
#pragma once

#include <cstdint>

#include "Layers/MAL/MAL_Context.h"

// Fills the simulated flash with 0xFF and loads its file when present.
void Simul_File_Read();
int32_t Simul_File_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* source,
                               uint64_t length);
int32_t Simul_File_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* destination,
                              uint64_t length);
int32_t Simul_File_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address);
