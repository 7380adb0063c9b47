// Sensor handlers of the generic simulated camera. They keep image size,
// pixel format and exposure in the camera definition, turn the exposure time
// into the generator's frame period, start and stop the generator, compute
// the payload size and answer sensor-register calls without a sensor. The
// simulator is reached through the context's DAL_context->cam_simulator.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Width and height of the single resolution mode, and the settings made by
// SAL_Set_Cam_SimulatorDefaults.
inline constexpr uint16_t SAL_SIMULATOR_WIDTH_MAX = 1024;
inline constexpr uint16_t SAL_SIMULATOR_WIDTH_MIN = 16;
inline constexpr uint16_t SAL_SIMULATOR_HEIGHT_MAX = 512;
inline constexpr uint16_t SAL_SIMULATOR_HEIGHT_MIN = 8;
inline constexpr float SAL_SIMULATOR_DEFAULT_EXPOSURE_US = 1000000.0f;
inline constexpr float SAL_SIMULATOR_EXPOSURE_MAX_US = 3000000.0f;

[[nodiscard]] int32_t SAL_Simulator_SetExposureTime(SAL_Context* ctx, float microseconds);
[[nodiscard]] int32_t SAL_Simulator_SetPixelFormat(SAL_Context* ctx, uint32_t pfnc);
[[nodiscard]] int32_t SAL_Simulator_AcquisitionStart(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_Simulator_AcquisitionStop(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_Simulator_GetPayloadSize(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_Simulator_GetPayloadSize_Max(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_Simulator_IncrementDeviceModeID(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_Simulator_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_Simulator_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);

// Stores the simulator's handlers into their slots (the step of
// SAL_Simulator_Fill_Handlers after the default fill and the definition).
void SAL_Simulator_Set_Handlers(SAL_Context* ctx);

// The settings of an opened simulated camera: one resolution mode of
// 16..1024 x 8..512 at binning 1 x 1, Width 1024, Height 512, exposure
// 1,000,000 us (frame period 1000 ms), Mono12p. Stops at the first failing
// step and answers its code.
[[nodiscard]] int32_t SAL_Set_Cam_SimulatorDefaults(SAL_Context* ctx);
