// The common handlers of the Luxima LUX sensor files (LUX13HS, LUX19HS,
// LUX160):
//  - the sensor configuration word in camera register 64 (analog gain code,
//    sensor test pattern) with its busy poll;
//  - the FPGA timing-generator program behind registers 77 (address) and 78
//    (data) that sequences the sensor rows;
//  - the data-channel delay loading (registers 81 to 85);
//  - exposure time and mode, line period with its sensor-specific range,
//    height and vertical offset, gain (analog steps or the common digital
//    gain), bit depth, test pattern and two sensor-register stubs;
//  - the sensor bring-up and its older variant for firmware whose register 65
//    does not read back (delay scan, alignment, test-image check).
//
// The sensor is told apart by the device's sensor type: 14 the LUX13HS, 15
// the LUX19HS, 16 the LUX160; another type answers -1009. Every operation
// takes the sensor-layer context first and answers a GenTL code.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Sensor types of the family.
inline constexpr uint32_t SAL_LUX_SENSOR_TYPE_13HS = 14;
inline constexpr uint32_t SAL_LUX_SENSOR_TYPE_19HS = 15;
inline constexpr uint32_t SAL_LUX_SENSOR_TYPE_160 = 16;

// Camera FPGA registers of the family.
inline constexpr uint32_t SAL_LUX_REG_EXPOSURE_MODE = 23;   // bits 1-3 exposure mode
inline constexpr uint32_t SAL_LUX_REG_CONFIG = 64;          // configuration word; bit 31 busy
inline constexpr uint32_t SAL_LUX_REG_INTERFACE = 65;       // sensor interface control
inline constexpr uint32_t SAL_LUX_REG_TRAINING = 66;        // training status word
inline constexpr uint32_t SAL_LUX_REG_CAPTURE_FIRST = 70;   // capture words 70-73 (trace only)
inline constexpr uint32_t SAL_LUX_REG_TG_ADDRESS = 77;      // timing-generator program address
inline constexpr uint32_t SAL_LUX_REG_TG_DATA = 78;         // timing-generator program data
inline constexpr uint32_t SAL_LUX_REG_EXPOSURE = 79;        // exposure, 4 ns ticks
inline constexpr uint32_t SAL_LUX_REG_FRAME_REST = 80;      // rest of the frame, 4 ns ticks
inline constexpr uint32_t SAL_LUX_REG_DELAY_COMMAND = 81;   // delay load / alignment step
inline constexpr uint32_t SAL_LUX_REG_STROBE_HIGH_LO = 82;  // channels 40-70 at bits 1-31
inline constexpr uint32_t SAL_LUX_REG_STROBE_HIGH_HI = 83;  // channels 71-79 at bits 0-8
inline constexpr uint32_t SAL_LUX_REG_STROBE_LOW_LO = 84;   // channels 0-30 at bits 1-31
inline constexpr uint32_t SAL_LUX_REG_STROBE_LOW_HI = 85;   // channels 31-39 at bits 0-8
inline constexpr uint32_t SAL_LUX_REG_TEST_IMAGE = 86;      // test-image capture

// Register 64 on read: the sensor is still taking the word.
inline constexpr uint32_t SAL_LUX_CONFIG_BUSY = 0x80000000u;
// The bound of the configuration-word poll.
inline constexpr uint32_t SAL_LUX_CONFIG_TIMEOUT_MS = 5000;

// The timing-generator program area: rows 0 to 11263.
inline constexpr uint32_t SAL_LUX_TG_ROWS = 11264;
// The program's height in program rows (Height / rows per program row) lies
// in 2..3752: six header rows, three per body row, six tail rows.
inline constexpr uint32_t SAL_LUX_TG_MIN_PROGRAM_ROWS = 2;
inline constexpr uint32_t SAL_LUX_TG_MAX_PROGRAM_ROWS = 3752;

// The largest data-channel delay.
inline constexpr uint32_t SAL_LUX_MAX_DELAY = 31;
// Attempts of the older bring-up.
inline constexpr uint32_t SAL_LUX_LEGACY_ATTEMPTS = 100;
// Register 66 after the delay scan of a good delay.
inline constexpr uint32_t SAL_LUX_TRAINING_GOOD = 0x66;

// The constants of one sensor type.
struct SAL_LUX_SensorConstants {
  uint32_t sensor_type;
  uint32_t config_base;        // configuration word before the gain code
  bool test_pattern_bit;       // bit 15 of the word carries the sensor test pattern
  uint32_t row_wait_base;      // c: the timing generator's row-wait base
  uint32_t rows_per_program_row;  // b
  double line_period_min_cycles;
  double line_period_max_cycles;
  uint32_t interface_n;         // the register-65 field of the bring-up
  uint32_t interface_n_legacy;  // the register-65 field of the older bring-up
  uint32_t bring_up_delay;      // one delay for all channels; 0 when a table applies
};

// The constants of the device's sensor type, or null for a type outside the
// family.
const SAL_LUX_SensorConstants* SAL_LUX_Constants(SAL_Context* ctx);

// One row of a per-channel delay table: the delay and the channels it
// applies to (bit i of low_mask is channel i, bit i of high_mask channel
// 40 + i).
struct SAL_LUX_ChannelDelay {
  uint32_t delay;
  uint64_t low_mask;
  uint64_t high_mask;
};
// The LUX160's per-channel delays, applied in this order at bring-up.
extern const SAL_LUX_ChannelDelay SAL_LUX160_ChannelDelays[6];

// The configuration word of the context's sensor type, analog gain step and
// sensor test pattern (not written).
[[nodiscard]] uint32_t SAL_LUX_ConfigurationWord(const SAL_LUX_SensorConstants& constants, float gain_step,
                                   uint32_t test_pattern);

// The timing generator's row wait R for a line period (us) and clock (Hz):
// c + clamp(trunc(b * period * clock / 1e6 - (c + 7)), 0, 500), in single
// precision.
[[nodiscard]] uint32_t SAL_LUX_RowWait(const SAL_LUX_SensorConstants& constants, float line_period_us,
                         float clock_hz);

// The longest run of equal training words of a delay scan (the first one
// wins) and the delay in its middle: start + (length >> 1).
[[nodiscard]] uint32_t SAL_LUX_ChooseDelay(const uint32_t (&scan)[SAL_LUX_MAX_DELAY + 1]);

// Writes the configuration word to register 64 and waits for the sensor to
// take it (bounded by the operation timer, at most 5000 ms, -1011).
[[nodiscard]] int32_t SAL_LUX_ConfigureSensor(SAL_Context* ctx);

// Clears the timing-generator program area and writes the program of the
// current line period, clock, height and vertical offset. A height whose
// Height / b lies outside 2..3752 answers -1019 with nothing written.
[[nodiscard]] int32_t SAL_LUX_TimingGenerator(SAL_Context* ctx);

// Loads one delay (above 31: 31, with a warning) into the data channels of
// the two masks.
[[nodiscard]] int32_t SAL_LUX_SetDataChannelsDelay(SAL_Context* ctx, uint32_t delay, uint64_t low_mask,
                                     uint64_t high_mask);

// Handler slots installed by the LUX13HS, LUX19HS and LUX160 selects.
[[nodiscard]] int32_t SAL_LUX_SetExposureMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_LUX_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_LUX_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_LUX_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_LUX_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_LUX_SetSensorLinePeriod(SAL_Context* ctx, float line_period_us);
[[nodiscard]] int32_t SAL_LUX_GetSensorLinePeriod(SAL_Context* ctx, float* line_period_us);
[[nodiscard]] int32_t SAL_LUX_GetSensorLinePeriod_Min(SAL_Context* ctx, float* line_period_us);
[[nodiscard]] int32_t SAL_LUX_GetSensorLinePeriod_Max(SAL_Context* ctx, float* line_period_us);
[[nodiscard]] int32_t SAL_LUX_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_LUX_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_LUX_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_LUX_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_LUX_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_LUX_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_LUX_GetGain(SAL_Context* ctx, float* gain_db);
[[nodiscard]] int32_t SAL_LUX_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
// LUX19HS and LUX160 only.
[[nodiscard]] int32_t SAL_LUX_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_LUX_SetTestPattern(SAL_Context* ctx, uint32_t pattern);
// Stubs: answer 0 and do nothing.
[[nodiscard]] int32_t SAL_LUX_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_LUX_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);

// The sensor bring-up, called by the sensor files' Initialize: probes
// register 65 and runs the older bring-up on firmware that does not read it
// back; otherwise powers the sensor, sets the clock, the interface, the
// delays and one alignment step, writes the timing generator and the
// configuration word.
[[nodiscard]] int32_t SAL_LUX_InitializeSensor(SAL_Context* ctx);

// The older bring-up: up to 100 attempts of the delay scan, the 0x66 check,
// four alignment steps, the timing generator and the test-image check of
// the sensor type.
[[nodiscard]] int32_t SAL_LUX_InitializeSensor_leg(SAL_Context* ctx);
