// The handlers of the PCIe cameras with the back-side illuminated GSENSE2020
// sensor (sensor type 39).
//
// The camera logic is that of the GSENSE2020 cameras (camera registers 64 to
// 78, see SAL_GSENSE2020_Handlers.h); this file reuses their sensor register
// access, disable, reset pulse, training poll, window and exposure-mode
// handlers. It differs in that the sensor runs in rolling shutter mode only
// and without binning, the line timing is chosen by SensorTimingMode (1 or
// any other value), the sensor is powered up and its 16 registers written in
// EnableSensor, the channels train on the pattern 0xFFFF with sensor
// register 1 bit 3 set, the exposure offsets and shortest lines are its own,
// and the sensor clock can be changed.
//
// Line lengths and exposure offsets count units of 12 sensor clocks.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

struct BinDecEntry;
struct PowerStageStep;
struct SAL_KitProgram;

// ---- tables ----

// The registers EnableSensor writes (16 rows, data in
// sal_gsense2020_bsi_registers.csv): one key 0, address = register, one
// value column, in the order written.
inline constexpr uint32_t SAL_GSENSE2020BSI_REGISTER_TABLE_ROWS = 16;
// The timing programs (data in sal_gsense2020_bsi_timing.csv): key 1 for
// timing mode 1 (29 rows), key 0 for every other timing mode (38 rows);
// address = position, value = data word.
inline constexpr uint32_t SAL_GSENSE2020BSI_TIMING_KEY_MODE1 = 1;
inline constexpr uint32_t SAL_GSENSE2020BSI_TIMING_KEY_OTHER = 0;
inline constexpr uint32_t SAL_GSENSE2020BSI_TIMING_MODE1_ROWS = 29;
inline constexpr uint32_t SAL_GSENSE2020BSI_TIMING_OTHER_ROWS = 38;
// Generated tables; never null.
const SAL_KitProgram* SAL_GSENSE2020BSI_SensorRegisterProgram();
const SAL_KitProgram* SAL_GSENSE2020BSI_TimingProgram();

// The one sensor mode: binning and decimation 1 x 1, patterns 1; and its
// twin with the Bayer pattern for the colour model.
inline constexpr uint32_t SAL_GSENSE2020BSI_MODE_COUNT = 1;
extern const BinDecEntry SAL_GSENSE2020BSI_Modes[];
extern const BinDecEntry SAL_GSENSE2020BSI_ModesBayer[];

// The power stage tables of SAL_CMV_PowerStageInit besides the GSENSE2020
// off table (SAL_GSENSE2020_PowerOff): the supplies, the sensor biases and
// the enable.
inline constexpr uint32_t SAL_GSENSE2020BSI_POWER_SUPPLY_STEPS = 6;
inline constexpr uint32_t SAL_GSENSE2020BSI_POWER_RUN_STEPS = 13;
inline constexpr uint32_t SAL_GSENSE2020BSI_POWER_ON_STEPS = 1;
extern const PowerStageStep SAL_GSENSE2020BSI_PowerSupply[];
extern const PowerStageStep SAL_GSENSE2020BSI_PowerRun[];
extern const PowerStageStep SAL_GSENSE2020BSI_PowerOn[];

// ---- timing in units of 12 clock periods ----

inline constexpr uint32_t SAL_GSENSE2020BSI_BIT_DEPTH = 11;  // the depth of the short lines
inline constexpr uint32_t SAL_GSENSE2020BSI_TIMING_MODE1 = 1;
inline constexpr uint32_t SAL_GSENSE2020BSI_LINE_MIN_MODE1 = 270;
inline constexpr uint32_t SAL_GSENSE2020BSI_LINE_MIN_OTHER = 330;
inline constexpr uint32_t SAL_GSENSE2020BSI_LINE_MIN_DEPTH = 560;  // another bit depth
inline constexpr uint32_t SAL_GSENSE2020BSI_LINE_MAX = 4080;
inline constexpr uint32_t SAL_GSENSE2020BSI_EXPOSURE_OFFSET_MODE1 = 221;
inline constexpr uint32_t SAL_GSENSE2020BSI_EXPOSURE_OFFSET_OTHER = 231;
inline constexpr uint32_t SAL_GSENSE2020BSI_EXPOSURE_OFFSET_DEPTH = 402;

// Training: the pattern of register 67 and sensor register 1 bit 3, set
// while the channels train.
inline constexpr uint32_t SAL_GSENSE2020BSI_PATTERN = 0xFFFFu;
inline constexpr uint32_t SAL_GSENSE2020BSI_SREG_TRAIN = 1;
inline constexpr uint32_t SAL_GSENSE2020BSI_TRAIN_BIT = 0x08u;

// The shortest line and the exposure offset (units) of the context's bit
// depth and timing mode.
[[nodiscard]] uint32_t SAL_GSENSE2020BSI_LineMinimum(const SAL_Context* ctx);
[[nodiscard]] uint32_t SAL_GSENSE2020BSI_ExposureOffset(const SAL_Context* ctx);

// ---- timing and exposure ----

// Loads the timing generator with the program of the current timing mode for
// a line of line_length units.
[[nodiscard]] int32_t SAL_GSENSE2020BSI_InitTimingGenerator(SAL_Context* ctx, uint32_t line_length);
// The shortest line of the current bit depth and timing mode in us; also
// stored in SensorLinePeriod.min.
[[nodiscard]] int32_t SAL_GSENSE2020BSI_GetSensorLinePeriod_Min(SAL_Context* ctx, float* line_period_us_min);
// The SetSensorLinePeriod slot: refused while acquiring, held to the
// minimum, the generator loaded with the rounded length; SensorLinePeriod
// keeps the (held) request.
[[nodiscard]] int32_t SAL_GSENSE2020BSI_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
[[nodiscard]] int32_t SAL_GSENSE2020BSI_SetSensorTimingMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_GSENSE2020BSI_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits);

// Lines of a time in whole us (rounded, 0 below the offset) and the time
// (us, float, + 0.5) of a count of lines.
[[nodiscard]] int32_t SAL_GSENSE2020BSI_Exp_Get_Counts_from_TimeUs(SAL_Context* ctx, uint32_t time_us,
                                                     uint32_t* lines);
[[nodiscard]] int32_t SAL_GSENSE2020BSI_Exp_Get_TimeUs_from_Counts(SAL_Context* ctx, uint32_t lines,
                                                     float* time_us);
// The exposure slots: register 72 holds lines + 1; a request below
// ExposureTime.min is raised to it. The minimum getter answers the time of
// 0 lines and stores it in ExposureTime.min.
[[nodiscard]] int32_t SAL_GSENSE2020BSI_SetExposureTime(SAL_Context* ctx, float time_us);
[[nodiscard]] int32_t SAL_GSENSE2020BSI_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_GSENSE2020BSI_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);

// ---- sensor power, training, clock ----

// The EnableSensor slot: disabled, powered down and up, enabled, the 16
// registers written, the biases applied, the reset pulsed.
[[nodiscard]] int32_t SAL_GSENSE2020BSI_EnableSensor(SAL_Context* ctx);
// Trains the LVDS channels (up to 10 attempts, a full power-up through the
// DisableSensor and EnableSensor slots between two): 0 or -1001.
[[nodiscard]] int32_t SAL_GSENSE2020BSI_Train(SAL_Context* ctx);
// The clock (Hz): range checked, refused while acquiring; the sensor is
// powered up again at the new clock (half the rate in MHz at the clock
// manager) and retrained.
[[nodiscard]] int32_t SAL_GSENSE2020BSI_SetDeviceClockFrequency(SAL_Context* ctx, float frequency_hz);
// Binning requests change only the context: 0.
[[nodiscard]] int32_t SAL_GSENSE2020BSI_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GSENSE2020BSI_Initialize(SAL_Context* ctx);

// Writes the BSI slots over the default, common and PCIe fills.
void SAL_GSENSE2020BSI_Fill_Handlers(SAL_Context* ctx);
