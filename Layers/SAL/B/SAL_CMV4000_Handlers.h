// The handlers of the PCIe cameras with the CMV4000 sensor (8-bit sensor
// registers behind the CMV serial interface, 2 to 16 output channels): the
// exposure timed by the camera logic from the sensor clock, the channel
// count and the sensor's FOT register; the output channel count tied to the
// bit depth; eight analog gain steps; the fourteen-bit raw black level
// around 70; the sensor's line window; the fill and Initialize.
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code. Sensor registers are reached through the SetSensorRegister and
// GetSensorRegister slots (the CMV serial access of SAL_CMV.h), camera
// registers through the context's register-write and register-read members.
// The six model selects are generated from camera_models/
// camera_model_selects.csv (SAL_CMV4000_<id>_FillSalHandlers).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Sensor registers.
inline constexpr uint32_t SAL_CMV4000_SREG_LINES_LOW = 1;    // Height, low byte
inline constexpr uint32_t SAL_CMV4000_SREG_LINES_HIGH = 2;
inline constexpr uint32_t SAL_CMV4000_SREG_FIRST_LINE_LOW = 3;  // OffsetY, low byte
inline constexpr uint32_t SAL_CMV4000_SREG_FIRST_LINE_HIGH = 4;
inline constexpr uint32_t SAL_CMV4000_SREG_FOT = 73;          // h of the exposure timing
inline constexpr uint32_t SAL_CMV4000_SREG_TYPE8_SETUP = 86;  // 14 on sensor type 8
inline constexpr uint32_t SAL_CMV4000_TYPE8_SETUP_VALUE = 14;
inline constexpr uint32_t SAL_CMV4000_SREG_OFFSET_LOW = 100;   // black level, low byte
inline constexpr uint32_t SAL_CMV4000_SREG_OFFSET_HIGH = 101;  // black level, high bits
inline constexpr uint32_t SAL_CMV4000_SREG_GAIN_LOW = 102;     // gain step bits 0, 1
inline constexpr uint32_t SAL_CMV4000_SREG_GAIN_HIGH = 121;    // gain step bit 2 (in bit 0)

// Camera registers.
inline constexpr uint32_t SAL_CMV4000_REG_EXPOSURE_MODE = 23;   // bits 1 to 3
inline constexpr uint32_t SAL_CMV4000_REG_CHANNELS = 73;        // bits 4 to 6 channel code
inline constexpr uint32_t SAL_CMV4000_CHANNEL_CODE_MASK = 0x70;
inline constexpr uint32_t SAL_CMV4000_REG_EXPOSURE = 79;        // 1/250 us
inline constexpr uint32_t SAL_CMV4000_REG_FRAME_DELAY = 80;     // 1/250 us

// The device sensor type whose cameras get sensor register 86 := 14.
inline constexpr uint32_t SAL_CMV4000_SENSOR_TYPE_8 = 8;

// Raw black level: value v is written as v - 70 in fourteen-bit two's
// complement.
inline constexpr uint32_t SAL_CMV4000_BLACK_LEVEL_ZERO = 70;
inline constexpr uint32_t SAL_CMV4000_BLACK_LEVEL_DEFAULT = 20;
inline constexpr uint32_t SAL_CMV4000_BLACK_LEVEL_MAX = 8261;

inline constexpr float SAL_CMV4000_EXPOSURE_MAX_US = 17000000.0f;
inline constexpr uint32_t SAL_CMV4000_EXPOSURE_WORD_MIN = 255;
inline constexpr float SAL_CMV4000_ANALOG_GAIN_BASE = 1.2f;

// Sizes of the register initialisation table (31 rows; data in
// sal_cmv4000_init.csv) and of the sensor mode list that Initialize puts in
// the context.
inline constexpr uint32_t SAL_CMV4000_INIT_TABLE_BYTES = 1116;
inline constexpr uint32_t SAL_CMV4000_SENSOR_MODE_COUNT = 4;

// Camera-register 73 code of an output channel count: 64 -> 0, 32 -> 1,
// 16 -> 2, 8 -> 3, 4 -> 4, any other -> 5.
[[nodiscard]] uint32_t SAL_CMV4000_ChannelCode(uint32_t channels);
// Analog gain step of a linear gain (referred to the gain base): 0 below
// 1.1, then 1.3, 1.5, 1.8, 2.2, 2.6, 3.0; 7 from 3.0 on.
[[nodiscard]] uint32_t SAL_CMV4000_GainStep(float linear);
// The camera-register 79 and 80 words of an exposure (see
// SAL_CMV4000_SetExposureTime); the conversions saturate (NaN and negative
// values give 0, values beyond 32 bits 0xFFFFFFFF) before the exposure
// word is raised to at least 255.
struct SAL_CMV4000_ExposureWords {
  uint32_t exposure;     // E, register 79
  uint32_t frame_delay;  // F - E, or 0 when F < E; register 80
  float fot_us;          // frame overhead time
  float line_us;         // line period
};
SAL_CMV4000_ExposureWords SAL_CMV4000_ComputeExposure(float exposure_us, float clock_hz,
                                                      uint32_t bit_depth, uint32_t channels,
                                                      uint32_t h, uint32_t height);

// The handlers of the slots.
[[nodiscard]] int32_t SAL_CMV4000_Initialize(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_CMV4000_SetExposureMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_CMV4000_SetSensorOutputChannelCount(SAL_Context* ctx, uint32_t channels);
[[nodiscard]] int32_t SAL_CMV4000_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
[[nodiscard]] int32_t SAL_CMV4000_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_CMV4000_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_CMV4000_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_CMV4000_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_CMV4000_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_CMV4000_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_CMV4000_GetGain(SAL_Context* ctx, float* gain_db);
[[nodiscard]] int32_t SAL_CMV4000_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_CMV4000_GetBlackLevelOffset(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_CMV4000_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_CMV4000_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_CMV4000_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_CMV4000_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);

// Writes the CMV4000 slots over the default, common and PCIe fills.
void SAL_CMV4000_Fill_Handlers(SAL_Context* ctx);
