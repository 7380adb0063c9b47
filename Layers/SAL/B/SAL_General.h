// General sensor functions: the readout resolution modes of sensors that
// offer one mode per binning combination, the conversion between linear
// gain factors and decibels, and the test for a ready simulated camera.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Empties the list of modes: 0; -1009 for a null context.
[[nodiscard]] int32_t SAL_ResetSensorResolutionModes(SAL_Context* ctx);
// Appends a copy of the mode: 0; -1007 when eight are held already (nothing
// changes); -1009 for a null context or mode.
[[nodiscard]] int32_t SAL_AddSensorResolutionMode(SAL_Context* ctx, const SensorResolutionMode* mode);
// The first mode, in the order added, of the current horizontal and vertical
// binning: 0; -1007 when none matches; -1009 for a null context or result.
[[nodiscard]] int32_t SAL_GetCurrentSensorResolutionMode(SAL_Context* ctx, SensorResolutionMode* mode);
// Loads the current mode's limits into the Width and Height ranges and sets
// the OffsetX and OffsetY ranges to 0..0: 0 or the lookup's code; -1009 for
// a null context.
[[nodiscard]] int32_t SAL_SetCurrentSensorResolutionRanges(SAL_Context* ctx);

// 20 log10(x), 0 for x <= 0.
float SAL_LinearToDecibel(double x);
// 10^(x / 20).
float SAL_DecibelToLinear(double x);

// True when the camera is a simulated camera of the register-file kind (its
// simulator's descendant flag set); false for a null context.
[[nodiscard]] bool SAL_IsSimulatorReady(const SAL_Context* ctx);
