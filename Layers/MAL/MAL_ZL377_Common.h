// Pieces the microcontroller memory handler sets share.
#pragma once

#include <cstdint>

#include "Layers/MAL/MAL_Context.h"

// -1009 with the fatal line "ctx is zero" or "ctx->DAL_context is zero"
// naming the source file and handler.
int32_t MAL_ZL377_CheckCamera(MAL_Context* ctx, const char* source, const char* function);
// Address 0 erases the whole program flash; any other address answers 0.
int32_t MAL_ZL377_CPU_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address);
