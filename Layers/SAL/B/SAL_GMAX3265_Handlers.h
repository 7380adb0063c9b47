// The handlers of the PCIe cameras with the Gpixel GMAX3265 sensor (sensor
// type 38): up to 16 stacked readout regions (the Height and OffsetY
// features address the region that RegionSelector chooses; active regions
// lie top to bottom in index order and are packed into the sensor's region
// slots), the analog gain code in sensor register 181, the exposure and
// frame words of the camera logic (4 ns units, whole microseconds), the
// line length in sensor clocks (180 to 1020), the bit depth with the
// sensor's clocks, the sensor's test pattern, the fill and Initialize.
//
// Sensor register access, the start-up with link training, reverse Y, the
// generator selector and the vertical decimation change are the GMAX
// family's (SAL_GMAX.h). Every handler takes the sensor-layer context first
// and answers a GenTL code. The two model selects are generated from
// camera_models/camera_model_selects.csv (SAL_GMAX3265_<id>_FillSalHandlers;
// models 1987 and 1988 share the selects of 858 and 859).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"

// Sensor registers.
inline constexpr uint32_t SAL_GMAX3265_SREG_CONTROL = 1;        // bit 0: horizontal ramp
inline constexpr uint32_t SAL_GMAX3265_SREG_SLOT_START = 19;    // + 4k, 16-bit
inline constexpr uint32_t SAL_GMAX3265_SREG_SLOT_HEIGHT = 21;   // + 4k, 16-bit
inline constexpr uint32_t SAL_GMAX3265_SLOT_STRIDE = 4;
inline constexpr uint32_t SAL_GMAX3265_SREG_LINE_LENGTH = 160;  // 16-bit, clocks
inline constexpr uint32_t SAL_GMAX3265_SREG_GAIN = 181;         // bits 0-3 coarse, bit 5 half
inline constexpr uint32_t SAL_GMAX3265_SREG_SUPPLY_TRIM = 236;  // models 1987 and 1988
inline constexpr uint32_t SAL_GMAX3265_SUPPLY_TRIM_WORD = 208;
inline constexpr uint32_t SAL_GMAX3265_GAIN_COARSE_MASK = 0xF;
inline constexpr uint32_t SAL_GMAX3265_GAIN_HALF_BIT = 1u << 5;

// Camera registers.
inline constexpr uint32_t SAL_GMAX3265_REG_EXPOSURE = 66;    // 4 ns units
inline constexpr uint32_t SAL_GMAX3265_REG_FRAME_REST = 67;  // 4 ns units
inline constexpr uint32_t SAL_GMAX3265_REG_LINES = 70;       // active lines + 14
inline constexpr uint32_t SAL_GMAX3265_LINES_EXTRA = 14;
inline constexpr uint32_t SAL_GMAX3265_REG_SENSOR_SETUP = 77;  // after a bit-depth change
inline constexpr uint32_t SAL_GMAX3265_SENSOR_SETUP_12 = 141;
inline constexpr uint32_t SAL_GMAX3265_SENSOR_SETUP_10 = 124;

// Line length in sensor clocks: a multiple of 4 from 180 to 1020.
inline constexpr uint32_t SAL_GMAX3265_LINE_TICKS_MIN = 180;
inline constexpr uint32_t SAL_GMAX3265_LINE_TICKS_MAX = 1020;

// The models that power the sensor's first rail at 1.7 V and set register
// 236 after every start.
inline constexpr uint32_t SAL_GMAX3265_MODEL_HIGH_RAIL_A = 1987;
inline constexpr uint32_t SAL_GMAX3265_MODEL_HIGH_RAIL_B = 1988;

// The frame buffer size word of Initialize.
inline constexpr uint32_t SAL_GMAX3265_FRAME_BUFFER_SIZE = 32768000;

// Sizes of the register initialisation table (512 rows; data in
// sal_gmax3265_init.csv, given in part), of the sensor mode list and of the
// power-up tables (the 1.5 V one is the context's; models 1987 and 1988 run
// the 1.7 V one).
inline constexpr uint32_t SAL_GMAX3265_INIT_TABLE_ROWS = 512;
inline constexpr uint32_t SAL_GMAX3265_INIT_TABLE_BYTES = 18432;
inline constexpr uint32_t SAL_GMAX3265_SENSOR_MODE_COUNT = 3;
inline constexpr uint32_t SAL_GMAX3265_POWER_UP_STEPS = 10;
extern const PowerStageStep SAL_GMAX3265_PowerUp[SAL_GMAX3265_POWER_UP_STEPS];
extern const PowerStageStep SAL_GMAX3265_PowerUpHighRail[SAL_GMAX3265_POWER_UP_STEPS];

// The sensor's clock period in us at a bit depth (12 bits: 0.0125, else
// 0.011111111).
double SAL_GMAX3265_ClockUs(uint32_t bit_depth);
// The line length in clocks of a line period: p / f / clk truncated, down
// to a multiple of 4, held to 180..1020.
[[nodiscard]] uint32_t SAL_GMAX3265_LineTicks(float period_us, uint32_t bit_depth);

// The gain register's code n (0..31: coarse = n >> 1, half step = n & 1) of
// a linear gain: q = linear x 5 rounded half away from zero, n = q - 3; the
// linear gain of a code is (n + 3) / 5.
[[nodiscard]] uint32_t SAL_GMAX3265_GainCode(double linear);
double SAL_GMAX3265_GainOfCode(uint32_t code);

// The camera-register 66 and 67 words of an exposure time at a bit depth,
// for a frame of `height` lines of `line_us`; the time counts in whole us.
struct SAL_GMAX3265_ExposureWords {
  uint32_t exposure;    // E, register 66
  uint32_t frame_rest;  // X, register 67; 0 when X would be negative
};
SAL_GMAX3265_ExposureWords SAL_GMAX3265_ComputeExposure(float exposure_us, uint32_t bit_depth,
                                                        uint32_t height, float line_us);

// The handlers of the slots.
[[nodiscard]] int32_t SAL_GMAX3265_Initialize(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GMAX3265_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GMAX3265_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_GMAX3265_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_GMAX3265_GetGain(SAL_Context* ctx, float* gain_db);
[[nodiscard]] int32_t SAL_GMAX3265_SetExposureMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_GMAX3265_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_GMAX3265_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_GMAX3265_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_GMAX3265_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_GMAX3265_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
[[nodiscard]] int32_t SAL_GMAX3265_GetSensorLinePeriod(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_GMAX3265_GetSensorLinePeriod_Min(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_GMAX3265_GetSensorLinePeriod_Max(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_GMAX3265_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
[[nodiscard]] int32_t SAL_GMAX3265_SetTestPattern(SAL_Context* ctx, uint32_t pattern);

// Regions. Height and OffsetY (and their settable checks) act on the
// selected region; GetHeightTotal sums the active heights.
[[nodiscard]] int32_t SAL_GMAX3265_SetRegionSelector(SAL_Context* ctx, uint32_t region);
[[nodiscard]] int32_t SAL_GMAX3265_SetRegionMode(SAL_Context* ctx, uint32_t active);
[[nodiscard]] int32_t SAL_GMAX3265_GetRegionMode(SAL_Context* ctx, uint32_t* active);
[[nodiscard]] int32_t SAL_GMAX3265_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_GMAX3265_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_GMAX3265_GetHeight(SAL_Context* ctx, uint32_t* height);
[[nodiscard]] int32_t SAL_GMAX3265_GetHeightTotal(SAL_Context* ctx, uint32_t* height);
[[nodiscard]] int32_t SAL_GMAX3265_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GMAX3265_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GMAX3265_GetOffsetY(SAL_Context* ctx, uint32_t* offset_y);
// 0 when region `current` with this height, offset and active flag keeps
// the active regions stacked top to bottom in index order (an inactive
// candidate is not checked); -1005 with the overlap message naming both
// regions on the first overlap.
[[nodiscard]] int32_t SAL_GMAX3265_AreMultipleROIs_Valid(SAL_Context* ctx, uint32_t current, uint32_t height,
                                           uint32_t offset_y, uint32_t active);
// Clears the 16 region slots of the sensor, packs the active regions into
// slots 0, 1, ... in index order, writes the line count to the camera
// logic and updates Height (the sum), OffsetY (region 0's) and the image
// dimensions; answers the region check of the result.
[[nodiscard]] int32_t SAL_GMAX3265_UpdateROIs(SAL_Context* ctx);

// Writes the GMAX3265 slots over the default, common and PCIe fills.
void SAL_GMAX3265_Fill_Handlers(SAL_Context* ctx);
