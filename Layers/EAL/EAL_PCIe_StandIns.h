// Stand-ins of the PCIe open for pieces whose owners are not built yet. Each
// keeps the name of what it stands for (with the prefix EAL_StandIn_ where
// the real name is taken elsewhere) and goes when its owner provides the
// real one:
// - the fallback row of the camera device definition table, whose model
//   select builds the model's definition over the common and PCIe common
//   sensor fills (the model's own sensor file is not built);
// - the Gpixel GMAX sensor-register setter and the IMX common sensor-register
//   getter, which the simulated PCIe camera finds in the sensor table by
//   address: both answer -1003.
#pragma once

#include <cstdint>

#include "Layers/CAL/CAL_Context.h"
#include "camera_models/CameraDeviceDefinitionTable.h"

// The fallback row of the camera device definition table (its attributes,
// lens and flash) with a select of the defaults, the model's definition,
// the common fill and the PCIe common fill.
const CameraDeviceDefinition& EAL_StandIn_CameraDeviceFallbackDefinition();
void EAL_StandIn_Fallback_FillSalHandlers(SAL_Context* ctx);

// The sensor handlers that choose the simulated PCIe camera's Gpixel GMAX
// and IMX sensor-interface variants (found in the sensor table by address):
// both answer -1003.
int32_t SAL_GMAX_SetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t value);
int32_t SAL_IMX_Common_GetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t* value);
