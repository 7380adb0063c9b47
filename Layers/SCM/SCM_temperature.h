// The image sensor board temperature as the temperature layer reports it,
// for the black-level follow-up of the CMV poll and the "SensorBoardTemp"
// value of the calibration models.
#pragma once

#include <cstdint>

struct TAL_Context;

// Saves the temperature selector, selects the sensor board (2), reads the
// temperature and writes the saved selector back, also when the selection
// or the read failed. -1009 for a null context or output, -1003 when the
// layer lacks one of the three operations; else the first failing code.
[[nodiscard]] int32_t SCM_ReadSensorBoardTemperature(TAL_Context* tal, float* degrees_celsius);
