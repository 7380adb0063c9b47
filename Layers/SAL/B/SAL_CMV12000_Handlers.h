// The handlers of the PCIe cameras with the CMV12000 sensor (4096 x 3072
// pixels, 16-bit sensor registers behind the CMV serial interface, up to 64
// output channels): exposure in sensor clock counts (registers 71 and 72)
// converted with the sensor's timing registers 82 and 85, the PGA gain with
// its fixed steps, sixteen sensor modes with their readout modes, the line
// window doubled in the binned and decimated readouts, the sensor's test
// pattern, the frame buffer of the 64-output cameras, the fill and
// Initialize.
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code. Sensor registers are reached through the SetSensorRegister and
// GetSensorRegister slots (the CMV serial access of SAL_CMV.h), camera
// registers through the context's register-write and register-read members.
// The ten model selects are generated from camera_models/
// camera_model_selects.csv (SAL_CMV12000_<id>_FillSalHandlers).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Sensor registers.
inline constexpr uint32_t SAL_CMV12000_SREG_LINES = 1;          // Height (x2 in modes 4, 5)
inline constexpr uint32_t SAL_CMV12000_SREG_FIRST_LINE = 2;     // OffsetY (x2 in modes 1 to 5)
inline constexpr uint32_t SAL_CMV12000_SREG_LINES_AGAIN = 34;   // the value of register 1
inline constexpr uint32_t SAL_CMV12000_SREG_MODE_FIRST = 66;    // 66 to 68: mode fields 1 to 3
inline constexpr uint32_t SAL_CMV12000_SREG_EXPOSURE_SOURCE = 70;  // 0 timed, 1 trigger width
inline constexpr uint32_t SAL_CMV12000_SREG_EXPOSURE_LOW = 71;     // counts, bits 0 to 15
inline constexpr uint32_t SAL_CMV12000_SREG_EXPOSURE_HIGH = 72;    // counts, bits 16 to 23
inline constexpr uint32_t SAL_CMV12000_SREG_TIMING_A = 82;  // low byte read by the conversion
inline constexpr uint32_t SAL_CMV12000_SREG_TIMING_B = 85;
inline constexpr uint32_t SAL_CMV12000_SREG_BLACK_BOTTOM = 87;
inline constexpr uint32_t SAL_CMV12000_SREG_BLACK_TOP = 88;
inline constexpr uint32_t SAL_CMV12000_SREG_ADC_RANGE = 100;    // range multiplier, second part
inline constexpr uint32_t SAL_CMV12000_SREG_PGA = 115;          // PGA gain code
inline constexpr uint32_t SAL_CMV12000_SREG_ADC_GAIN = 116;     // bits 0-7 gain, 8-9 range
inline constexpr uint32_t SAL_CMV12000_SREG_TEST_PATTERN = 122; // 32 off, 35 ramp

// Camera registers.
inline constexpr uint32_t SAL_CMV12000_REG_EXPOSURE_MODE = 23;  // bits 1 to 3
inline constexpr uint32_t SAL_CMV12000_REG_READOUT_MODE = 73;   // readout mode << 1
inline constexpr uint32_t SAL_CMV12000_REG_FRAME_BUFFER = 74;   // kind in bits 29 to 31

// Frame buffer (camera register 74) of the 64-output cameras.
inline constexpr uint32_t SAL_CMV12000_FRAME_BUFFER_KIND_SHIFT = 29;
inline constexpr uint32_t SAL_CMV12000_FRAME_BUFFER_ON = 0x2EAAAB;   // kind 1: start
inline constexpr uint32_t SAL_CMV12000_FRAME_BUFFER_OFF = 0x2EAAAA;  // other kinds
inline constexpr uint32_t SAL_CMV12000_FRAME_BUFFER_READY = 0x3;     // bits 0 and 1
inline constexpr uint32_t SAL_CMV12000_FRAME_BUFFER_OUTPUTS = 64;

// Exposure counts: 1 to 2^24 - 1.
inline constexpr uint32_t SAL_CMV12000_EXPOSURE_COUNTS_MIN = 1;
inline constexpr uint32_t SAL_CMV12000_EXPOSURE_COUNTS_MAX = 16777215;
// The least exposure line position.
inline constexpr uint32_t SAL_CMV12000_EXPOSURE_LINE_MIN = 6;

// Maxima of DeviceClockFrequency (Hz): 8 bits on interface types 1 and 4,
// and every other case.
inline constexpr float SAL_CMV12000_CLOCK_MAX_8BIT_SLOW = 480000000.0f;
inline constexpr float SAL_CMV12000_CLOCK_MAX = 600000000.0f;

// Sizes of the register initialisation table when complete (127 rows; data
// in sal_cmv12000_init.csv, which gives it in part) and of the sensor mode
// list.
inline constexpr uint32_t SAL_CMV12000_INIT_TABLE_ROWS = 127;
inline constexpr uint32_t SAL_CMV12000_INIT_TABLE_BYTES = 4572;
inline constexpr uint32_t SAL_CMV12000_SENSOR_MODE_COUNT = 16;
// Five words per sensor mode: readout mode, the values of registers 66 to
// 68, the init table's mode key.
inline constexpr uint32_t SAL_CMV12000_MODE_FIELDS = 5;

// The sensor mode list and its parameters (SAL_CMV12000_SENSOR_MODE_COUNT
// entries, SAL_CMV12000_MODE_FIELDS words each).
extern const BinDecEntry SAL_CMV12000_SensorModes[];
extern const uint32_t SAL_CMV12000_SensorModeParams[];

// The conversions between exposure counts and microseconds at clock f (Hz)
// and bit depth B, with r82 the low byte of sensor register 82 and r85
// register 85 (both as read):
//   t = ((counts - 1)(r85 + 1) + 1 + 34 r82) (1e6 / f) B + 0.499
//   counts = (t / ((1e6 / f) B) - 1 - 34 r82) / (r85 + 1) + 1, limited to
//            1 .. 16777215 and truncated.
// Counts outside 1 .. 16777215 give -1009.
[[nodiscard]] int32_t SAL_CMV12000_TimeFromCounts(uint32_t counts, double clock_hz, uint32_t bit_depth,
                                    uint32_t r82, uint32_t r85, float* time_us);
[[nodiscard]] uint32_t SAL_CMV12000_CountsFromTime(double time_us, double clock_hz, uint32_t bit_depth,
                                     uint32_t r82, uint32_t r85);
// The PGA code of a linear gain: the nearest of 1, 2, 3, 4 (codes 0, 1, 3,
// 7) and 1/3, 2/3, 4/3 (the code of the numerator plus 8); a tie keeps the
// value found first, in the order 1, 1/3, 2, 2/3, 3, 1, 4, 4/3.
[[nodiscard]] uint32_t SAL_CMV12000_PgaCode(double linear);
// The linear gain of a PGA code.
float SAL_CMV12000_PgaGain(uint32_t code);

// The handlers of the slots.
[[nodiscard]] int32_t SAL_CMV12000_Initialize(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_CMV12000_SetExposureMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_CMV12000_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_CMV12000_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_CMV12000_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_CMV12000_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_CMV12000_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_CMV12000_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_CMV12000_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_CMV12000_GetGain(SAL_Context* ctx, float* gain_db);
[[nodiscard]] int32_t SAL_CMV12000_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
[[nodiscard]] int32_t SAL_CMV12000_SetTestPattern(SAL_Context* ctx, uint32_t pattern);
[[nodiscard]] int32_t SAL_CMV12000_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_CMV12000_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_CMV12000_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_CMV12000_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_CMV12000_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);

// Writes the CMV12000 slots over the default, common and PCIe fills.
void SAL_CMV12000_Fill_Handlers(SAL_Context* ctx);
