// Stand-ins of the PCIe open for pieces whose owners are not built yet. Each
// keeps the name of what it stands for and goes when its owner provides the
// real one: the Gpixel GMAX sensor-register setter, which the simulated PCIe
// camera finds in the sensor table by address, answers -1003.
#pragma once

#include <cstdint>

#include "Layers/CAL/CAL_Context.h"

// The sensor handler that chooses the simulated PCIe camera's Gpixel GMAX
// sensor-interface variant (found in the sensor table by address): -1003.
int32_t SAL_GMAX_SetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t value);
