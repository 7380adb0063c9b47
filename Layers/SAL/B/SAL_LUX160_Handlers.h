// The sensor file of the PCIe cameras with the Luxima LUX160 sensor (sensor
// type 16): Initialize and the fill of the camera's slots. The handlers
// themselves are the LUX family's (SAL_LUX.h), whose bring-up loads the
// LUX160's per-channel delays; the power-stage table, mode list and
// Initialize frame are shared with the LUX13HS and LUX19HS files
// (SAL_LUX_SensorFiles.h).
//
// The two model selects are generated from camera_models/
// camera_model_selects.csv (SAL_LUX160_<id>_FillSalHandlers).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Register 74 word that starts a kind-1 frame buffer.
inline constexpr uint32_t SAL_LUX160_FRAME_BUFFER_ENABLE = 0x2C71C7u;
// Register 87 at the end of Initialize.
inline constexpr uint32_t SAL_LUX160_FINAL_REGISTER_VALUE = 17;

// The context values (mode index, binning and decimation selectors and the
// raw black-level offset 0 too), the line-period range (a failing getter
// ends it), the common start-up, the image window from the origin, the
// sensor bring-up (unless sensor initialisation is disabled), the frame
// buffer, the exposure mode re-applied and register 87.
[[nodiscard]] int32_t SAL_LUX160_Initialize(SAL_Context* ctx);

// Initialize and the family handlers with the test pattern and its
// generator selector.
void SAL_LUX160_Fill_Handlers(SAL_Context* ctx);
