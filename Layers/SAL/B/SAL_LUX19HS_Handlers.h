// The sensor file of the PCIe cameras with the Luxima LUX19HS sensor
// (sensor type 15): Initialize and the fill of the camera's slots. The
// handlers themselves are the LUX family's (SAL_LUX.h); the power-stage
// table, mode list and Initialize frame are shared with the LUX13HS and
// LUX160 files (SAL_LUX_SensorFiles.h).
//
// The two model selects are generated from camera_models/
// camera_model_selects.csv (SAL_LUX19HS_<id>_FillSalHandlers).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Register 74 word that starts a kind-1 frame buffer.
inline constexpr uint32_t SAL_LUX19HS_FRAME_BUFFER_ENABLE = 0x355555u;
// Register 87 at the end of Initialize.
inline constexpr uint32_t SAL_LUX19HS_FINAL_REGISTER_VALUE = 47;

// The context values (binning and decimation selectors 0 too), the common
// start-up, the sensor bring-up (unless sensor initialisation is disabled),
// the horizontal window and frame counts re-applied, the frame buffer and
// register 87.
[[nodiscard]] int32_t SAL_LUX19HS_Initialize(SAL_Context* ctx);

// Initialize and the family handlers with the test pattern and its
// generator selector.
void SAL_LUX19HS_Fill_Handlers(SAL_Context* ctx);
