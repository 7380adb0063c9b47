// The simulated camera's definition and the build of its sensor-layer
// context.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Model and family name of the simulated camera.
inline constexpr char SAL_SIMULATOR_MODEL_NAME[] = "CAL_Simulator";
// Number of features that the simulated camera's definition writes.
inline constexpr uint32_t SAL_SIMULATOR_DEFINED_FEATURES = 145;

// Writes the simulated camera's definition into the context's record.
void SAL_FillCameraDefinition_Simulator(SAL_Context* ctx);

// Builds the sensor table of a generic simulated camera: the default
// handlers, the simulated definition (whatever the model id) and the
// simulator's own handlers. Neither the common fill nor an interface fill
// runs, and the FillSalHandlers slot keeps its default, so the definition is
// applied once per open. SAL_Set_Cam_SimulatorDefaults follows once the
// device side is filled.
void SAL_Simulator_Fill_Handlers(SAL_Context* ctx);
