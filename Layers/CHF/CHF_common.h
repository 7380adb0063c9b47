// How the cross-layer features read and write features of the other layers:
// straight through the feature bridge of the camera's CAL context. They run
// inside a handler that already holds the CAL transaction lock and take no
// lock themselves.
#pragma once

#include <cstdint>

#include "Layers/CHF/CHF_Context.h"

// Reads the 4-byte feature at the address.
[[nodiscard]] GC_ERROR CHF2FGenTL_GetParamInt(CHF_Context* ctx, uint32_t address, uint32_t* value);
// Writes the 4-byte feature at the address.
[[nodiscard]] GC_ERROR CHF2FGenTL_SetParamInt(CHF_Context* ctx, uint32_t address, uint32_t value);
// Writes the 4-byte float feature at the address.
[[nodiscard]] GC_ERROR CHF2FGenTL_SetParamFloat(CHF_Context* ctx, uint32_t address, float value);
