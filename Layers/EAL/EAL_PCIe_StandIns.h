// Stand-ins of the PCIe open for pieces whose owners are not built yet. Each
// keeps the name of what it stands for and goes when its owner provides the
// real one: the Gpixel GMAX sensor-register setter and the IMX common
// sensor-register getter, which the simulated PCIe camera finds in the
// sensor table by address: both answer -1003.
#pragma once

#include <cstdint>

#include "Layers/CAL/CAL_Context.h"

// The sensor handlers that choose the simulated PCIe camera's Gpixel GMAX
// and IMX sensor-interface variants (found in the sensor table by address):
// both answer -1003.
int32_t SAL_GMAX_SetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t value);
int32_t SAL_IMX_Common_GetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t* value);
