// STAND-IN: the image sensor board temperature as the temperature layer
// reports it (selector 2 of its device temperature, the selector restored
// afterwards). The temperature layer is not built yet: this answers
// "not implemented" (-1003) and the caller leaves the correctors as they are.
// Replace the source with the real call once the temperature layer exists.
#pragma once

#include <cstdint>

struct SCM_Context;

int32_t SCM_ReadSensorBoardTemperature(SCM_Context* ctx, float* degrees_celsius);
