// The handlers of the PCIe cameras with the Gpixel GMAX0505 sensor (sensor
// type 37): the analog gain code in two sensor registers, the exposure and
// frame words of the camera logic (4 ns units), the sensor's line length in
// clocks of 960 / bit depth MHz, the region's height and first line, the
// output channel count (16, 24 or 48; the 24- and 16-channel modes at 10
// bits only with a camera logic that has them), the bit depth, the sensor's
// test pattern, the fill and Initialize.
//
// Sensor register access, the start-up with link training, reverse Y, the
// generator selector and the vertical decimation change are the GMAX
// family's (SAL_GMAX.h). Every handler takes the sensor-layer context first
// and answers a GenTL code. The three model selects are generated from
// camera_models/camera_model_selects.csv (SAL_GMAX0505_<id>_FillSalHandlers).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"

// Sensor registers.
inline constexpr uint32_t SAL_GMAX0505_SREG_PATTERN = 0;       // 3 off, 131 ramp
inline constexpr uint32_t SAL_GMAX0505_SREG_FIRST_LINE = 19;   // 16-bit
inline constexpr uint32_t SAL_GMAX0505_SREG_HEIGHT = 21;       // 16-bit
inline constexpr uint32_t SAL_GMAX0505_SREG_LINE_LENGTH = 160; // 16-bit, clocks
inline constexpr uint32_t SAL_GMAX0505_SREG_GAIN_B = 219;      // gain code in bits 3-7
inline constexpr uint32_t SAL_GMAX0505_SREG_GAIN_A = 221;      // gain code in bits 2-6
inline constexpr uint32_t SAL_GMAX0505_PATTERN_OFF_WORD = 3;
inline constexpr uint32_t SAL_GMAX0505_PATTERN_RAMP_WORD = 131;

// Camera registers.
inline constexpr uint32_t SAL_GMAX0505_REG_VERSION = 11;     // the camera logic's version
inline constexpr uint32_t SAL_GMAX0505_REG_EXPOSURE = 66;    // 4 ns units
inline constexpr uint32_t SAL_GMAX0505_REG_FRAME_REST = 67;  // 4 ns units
inline constexpr uint32_t SAL_GMAX0505_REG_LINES = 70;       // lines per frame
inline constexpr uint32_t SAL_GMAX0505_REG_SENSOR_SETUP = 77;
inline constexpr uint32_t SAL_GMAX0505_SENSOR_SETUP_WORD = 148;

// A camera logic whose version (register 11) is above this one has the 24-
// and 16-channel modes at 10 bits; Initialize records that in bit 24 of
// fpga_features.
inline constexpr uint32_t SAL_GMAX0505_VERSION_WITH_CHANNEL_MODES = 8737;
inline constexpr uint32_t SAL_GMAX0505_FEATURE_CHANNEL_MODES = 1u << 24;

// Line length in sensor clocks: a multiple of 4 from 124 to 1020.
inline constexpr uint32_t SAL_GMAX0505_LINE_TICKS_MIN = 124;
inline constexpr uint32_t SAL_GMAX0505_LINE_TICKS_MAX = 1020;

// The frame buffer size word of Initialize.
inline constexpr uint32_t SAL_GMAX0505_FRAME_BUFFER_SIZE = 32768000;

// Sizes of the register initialisation table (512 rows; data in
// sal_gmax0505_init.csv, given in part), of the sensor mode list and of the
// power-up table.
inline constexpr uint32_t SAL_GMAX0505_INIT_TABLE_ROWS = 512;
inline constexpr uint32_t SAL_GMAX0505_INIT_TABLE_BYTES = 18432;
inline constexpr uint32_t SAL_GMAX0505_SENSOR_MODE_COUNT = 3;
inline constexpr uint32_t SAL_GMAX0505_POWER_UP_STEPS = 11;
extern const PowerStageStep SAL_GMAX0505_PowerUp[SAL_GMAX0505_POWER_UP_STEPS];

// k = 48 / channels for the sensor's channel modes (48, 24, 16 give 1, 2,
// 3); 0 for any other count.
[[nodiscard]] uint32_t SAL_GMAX0505_LineClockFactor(uint32_t channels);
// One sensor clock in us: bit depth / 960.
double SAL_GMAX0505_ClockUs(uint32_t bit_depth);
// The line length in clocks of a line period: p / k / clk truncated, down
// to a multiple of 4, held to 124..1020. k must not be 0.
[[nodiscard]] uint32_t SAL_GMAX0505_LineTicks(float period_us, uint32_t k, uint32_t bit_depth);
// The analog gain code (5 bits) of a linear gain: (linear x 2.5 - 1) x 2,
// truncated.
[[nodiscard]] uint32_t SAL_GMAX0505_GainCode(double linear);

// The camera-register 66 and 67 words of an exposure time at a bit depth,
// for a frame of `height` lines of `line_us`.
struct SAL_GMAX0505_ExposureWords {
  uint32_t exposure;    // E, register 66
  uint32_t frame_rest;  // F + K2 - E, or 0 when that is negative; register 67
};
SAL_GMAX0505_ExposureWords SAL_GMAX0505_ComputeExposure(float exposure_us, uint32_t bit_depth,
                                                        uint32_t height, float line_us);

// The handlers of the slots.
[[nodiscard]] int32_t SAL_GMAX0505_Initialize(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GMAX0505_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_GMAX0505_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_GMAX0505_GetGain(SAL_Context* ctx, float* gain_db);
[[nodiscard]] int32_t SAL_GMAX0505_SetExposureMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_GMAX0505_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_GMAX0505_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_GMAX0505_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_GMAX0505_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_GMAX0505_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
[[nodiscard]] int32_t SAL_GMAX0505_GetSensorLinePeriod(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_GMAX0505_GetSensorLinePeriod_Min(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_GMAX0505_GetSensorLinePeriod_Max(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_GMAX0505_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_GMAX0505_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_GMAX0505_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GMAX0505_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GMAX0505_SetSensorOutputChannelCount(SAL_Context* ctx, uint32_t channels);
[[nodiscard]] int32_t SAL_GMAX0505_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
[[nodiscard]] int32_t SAL_GMAX0505_SetTestPattern(SAL_Context* ctx, uint32_t pattern);

// Writes the GMAX0505 slots over the default, common and PCIe fills.
void SAL_GMAX0505_Fill_Handlers(SAL_Context* ctx);
