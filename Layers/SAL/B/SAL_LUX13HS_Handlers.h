// The sensor file of the PCIe cameras with the Luxima LUX13HS sensor
// (sensor type 14): Initialize and the fill of the camera's slots. The
// handlers themselves are the LUX family's (SAL_LUX.h); the power-stage
// table, mode list and Initialize frame are shared with the LUX160 and
// LUX19HS files (SAL_LUX_SensorFiles.h).
//
// The two model selects are generated from camera_models/
// camera_model_selects.csv (SAL_LUX13HS_<id>_FillSalHandlers).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Register 74 word that starts a kind-1 frame buffer.
inline constexpr uint32_t SAL_LUX13HS_FRAME_BUFFER_ENABLE = 0x238E39u;
// Register 87 at the end of Initialize.
inline constexpr uint32_t SAL_LUX13HS_FINAL_REGISTER_VALUE = 35;

// The context values, the common start-up, the sensor bring-up (unless
// sensor initialisation is disabled), the horizontal window, exposure mode
// and frame counts re-applied, the frame buffer and register 87.
[[nodiscard]] int32_t SAL_LUX13HS_Initialize(SAL_Context* ctx);

// Initialize and the family handlers; the test pattern and its generator
// selector stay the common ones.
void SAL_LUX13HS_Fill_Handlers(SAL_Context* ctx);
