// The handlers of the PCIe cameras with the GSENSE2020 sensor (sensor type
// 4), also used by the back-side illuminated variant.
//
// The sensor's 16-bit registers 0..15 (and the temperature at 255) are
// reached through the sensor access interface of the camera FPGA: camera
// register 65 (command and status) and 66 (data). The FPGA's line timing
// generator is loaded through camera registers 78 (control) and 71 (data
// word). Line period and exposure count units of 12 sensor clock periods;
// the exposure is held in camera register 72 in lines. The LVDS channels
// are trained through camera registers 64 (control) and 67 (pattern and
// channel status).
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code. Camera registers are reached through SAL_Common_WriteReg and
// SAL_Common_ReadReg (unit 4). Every busy poll reads, then tests the bound
// (the context's op_timer when armed, else a window of its own of 5000 ms),
// then the bit: a passed bound answers -1011 even when the read found the
// bit changed.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

struct SAL_KitProgram;

// ---- camera registers ----

inline constexpr uint32_t SAL_GSENSE2020_REG_CONTROL = 64;
inline constexpr uint32_t SAL_GSENSE2020_REG_ACCESS = 65;
inline constexpr uint32_t SAL_GSENSE2020_REG_DATA = 66;
inline constexpr uint32_t SAL_GSENSE2020_REG_TRAINING = 67;
inline constexpr uint32_t SAL_GSENSE2020_REG_TG_DATA = 71;
inline constexpr uint32_t SAL_GSENSE2020_REG_EXPOSURE = 72;
inline constexpr uint32_t SAL_GSENSE2020_REG_TG_CONTROL = 78;

// Register 64.
inline constexpr uint32_t SAL_GSENSE2020_CONTROL_ENABLE = 0x1u;
inline constexpr uint32_t SAL_GSENSE2020_CONTROL_RESET = 0x2u;  // pulsed low
inline constexpr uint32_t SAL_GSENSE2020_CONTROL_GLOBAL = 0x4u;
inline constexpr uint32_t SAL_GSENSE2020_CONTROL_SHUTTER_BITS = 0xCu;
inline constexpr uint32_t SAL_GSENSE2020_CONTROL_TRAIN = 0x10u;
inline constexpr uint32_t SAL_GSENSE2020_CONTROL_TRAINED = 0x20u;
inline constexpr uint32_t SAL_GSENSE2020_CONTROL_BIT6 = 0x40u;

// Register 65: commands (plus the address in bits 0..7) and status.
inline constexpr uint32_t SAL_GSENSE2020_ACCESS_WRITE = 0x1000000u;
inline constexpr uint32_t SAL_GSENSE2020_ACCESS_WAIT = 0x2000000u;
inline constexpr uint32_t SAL_GSENSE2020_ACCESS_READ = 0x4000000u;
inline constexpr uint32_t SAL_GSENSE2020_ACCESS_REFRESH = 0x8000000u;
inline constexpr uint32_t SAL_GSENSE2020_ACCESS_BUSY = 0x80000000u;
inline constexpr uint32_t SAL_GSENSE2020_ACCESS_STALE = 0x40000000u;  // a refresh is due

// Register 66: bit 31 busy after a write, bit 30 busy during a read.
inline constexpr uint32_t SAL_GSENSE2020_DATA_WRITE_BUSY = 0x80000000u;
inline constexpr uint32_t SAL_GSENSE2020_DATA_READ_BUSY = 0x40000000u;

// Register 78.
inline constexpr uint32_t SAL_GSENSE2020_TG_ENTER = 0x20000000u;  // bit 29 answers
inline constexpr uint32_t SAL_GSENSE2020_TG_LENGTH = 0x60000000u; // + line length - 4
inline constexpr uint32_t SAL_GSENSE2020_TG_ENTRY = 0xA0000000u;  // + index * 4096 + position
inline constexpr uint32_t SAL_GSENSE2020_TG_LEAVE = 0u;
inline constexpr uint32_t SAL_GSENSE2020_TG_DATA_VALID = 0x80000000u;  // on register 71

// Training patterns of register 67.
inline constexpr uint32_t SAL_GSENSE2020_PATTERN_GLOBAL = 0xFFFFFFFFu;
inline constexpr uint32_t SAL_GSENSE2020_PATTERN_ROLLING = 0x22222222u;

// ---- sensor registers ----

inline constexpr uint32_t SAL_GSENSE2020_SREG_LAST = 15;
inline constexpr uint32_t SAL_GSENSE2020_SREG_TEMPERATURE = 255;

// The sensor register table (16 rows, data in sal_gsense2020_registers.csv):
// one key 0, address = register, the value columns below.
inline constexpr uint32_t SAL_GSENSE2020_REGISTER_TABLE_ROWS = 16;
inline constexpr uint32_t SAL_GSENSE2020_COLUMN_ROLLING = 0;
inline constexpr uint32_t SAL_GSENSE2020_COLUMN_GLOBAL = 1;

// The timing table (120 rows, data in sal_gsense2020_timing.csv): key =
// timing mode, address = position, value = data word.
inline constexpr uint32_t SAL_GSENSE2020_TIMING_TABLE_ROWS = 120;
inline constexpr uint32_t SAL_GSENSE2020_TIMING_ROLLING = 0;
inline constexpr uint32_t SAL_GSENSE2020_TIMING_GLOBAL = 1;
inline constexpr uint32_t SAL_GSENSE2020_TIMING_BINNED = 2;  // rolling with binning 2

// ---- timing in units of 12 clock periods ----

inline constexpr uint32_t SAL_GSENSE2020_CLOCKS_PER_UNIT = 12;
inline constexpr uint32_t SAL_GSENSE2020_LINE_MIN_GLOBAL = 130;
inline constexpr uint32_t SAL_GSENSE2020_LINE_MIN_ROLLING = 534;
inline constexpr uint32_t SAL_GSENSE2020_LINE_MIN_BINNED = 574;
inline constexpr uint32_t SAL_GSENSE2020_LINE_MAX = 4080;
inline constexpr uint32_t SAL_GSENSE2020_EXPOSURE_OFFSET_GLOBAL = 127;
inline constexpr uint32_t SAL_GSENSE2020_EXPOSURE_OFFSET_ROLLING = 385;
inline constexpr uint32_t SAL_GSENSE2020_EXPOSURE_OFFSET_BINNED = 270;

inline constexpr uint32_t SAL_GSENSE2020_TRAINING_ATTEMPTS = 10;
inline constexpr uint32_t SAL_GSENSE2020_TRAINING_READS = 10;

// ---- tables ----

// The generated tables; never null.
const SAL_KitProgram* SAL_GSENSE2020_SensorRegisterProgram();
const SAL_KitProgram* SAL_GSENSE2020_TimingProgram();
// The value of sensor register `address` in the table column of the
// shutter mode (0 global, 1 rolling). Another mode -1019; an address the
// table lacks -1009; a null value -1009.
[[nodiscard]] int32_t SAL_GSENSE2020_SensorTableValue(uint32_t shutter_mode, uint32_t address,
                                        uint32_t* value);
// The timing mode of the context's SensorShutterMode and binning (0, 1 or
// 2); another shutter mode -1019 (nothing logged).
[[nodiscard]] int32_t SAL_GSENSE2020_TimingMode(const SAL_Context* ctx, uint32_t* mode);

// ---- sensor access ----

// Masked write of sensor register 0..15: 66 := mask << 16 | value, 65 :=
// write command (+ wait), then the busy polls. Address above 15: -1009.
[[nodiscard]] int32_t SAL_GSENSE2020_SetSensorRegisterInternal(SAL_Context* ctx, uint32_t wait, uint32_t mask,
                                                 uint32_t address, uint32_t value);
// The SetSensorRegister slot: wait 1, mask 0xFFFF.
[[nodiscard]] int32_t SAL_GSENSE2020_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
// Read of sensor register 0..15 or 255; a refresh command first when
// refresh is 1 or register 65 shows bit 30. Other addresses -1009.
[[nodiscard]] int32_t SAL_GSENSE2020_GetSensorRegisterInternal(SAL_Context* ctx, uint32_t refresh,
                                                 uint32_t address, uint32_t* value);
// The GetSensorRegister slot: refresh 1.
[[nodiscard]] int32_t SAL_GSENSE2020_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);
// The GetTemperatureImageSensorDieRaw slot: (register 255 - 1209.2) /
// 3.9327.
[[nodiscard]] int32_t SAL_GSENSE2020_GetSensorTemperatureRaw(SAL_Context* ctx, float* sensor_temperature);

// ---- enable, disable, reset ----

[[nodiscard]] int32_t SAL_GSENSE2020_EnableSensor(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GSENSE2020_DisableSensor(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GSENSE2020_SensorResetPulse(SAL_Context* ctx);

// ---- timing ----

// Loads the timing generator with the current mode's rows for a line of
// line_length units.
[[nodiscard]] int32_t SAL_GSENSE2020_InitTimingGenerator(SAL_Context* ctx, uint32_t line_length);
// A row rule of a timing load: false leaves the row out; it may change the
// row's data word. line_length is the line being loaded.
using SAL_GSENSE2020_TimingRowRule = bool (*)(uint32_t line_length, uint32_t position,
                                              uint32_t* data);
// One load of the timing generator for a line of line_length units: enter
// programming (waiting for bit 29 of register 78), the line length, the
// rows of `key` in `table` in table order through `rule` (may be null),
// positions 4090..4095 counted from the line end, two empty closing
// entries, leave. function names the caller in the failure forms and the
// time-out message.
[[nodiscard]] int32_t SAL_GSENSE2020_LoadTimingGenerator(SAL_Context* ctx, const char* function,
                                           uint32_t line_length, const SAL_KitProgram* table,
                                           uint32_t key, SAL_GSENSE2020_TimingRowRule rule);
// The minimum line period of the current mode in us; also stored in
// SensorLinePeriod.min.
[[nodiscard]] int32_t SAL_GSENSE2020_GetSensorLinePeriod_Min(SAL_Context* ctx, float* line_period_us_min);
// The SetSensorLinePeriod slot: refused while acquiring, held to the
// minimum, loads the timing generator and re-applies the exposure.
[[nodiscard]] int32_t SAL_GSENSE2020_SetSensorLinePeriod(SAL_Context* ctx, float period_us);

// ---- exposure ----

[[nodiscard]] int32_t SAL_GSENSE2020_Exp_Get_Counts_from_TimeUs(SAL_Context* ctx, uint32_t time_us,
                                                  uint32_t* lines);
[[nodiscard]] int32_t SAL_GSENSE2020_Exp_Get_TimeUs_from_Counts(SAL_Context* ctx, uint32_t lines,
                                                  uint32_t* time_us);
// The exposure slots: register 72 holds lines + 1.
[[nodiscard]] int32_t SAL_GSENSE2020_SetExposureTime(SAL_Context* ctx, float time_us);
[[nodiscard]] int32_t SAL_GSENSE2020_GetExposureTime(SAL_Context* ctx, float* exposure_us);

// ---- training ----

// Trains the LVDS channels (up to 10 attempts, disable and enable through
// the slots between two); sensor registers 9 and 10 are restored after.
[[nodiscard]] int32_t SAL_GSENSE2020_Train(SAL_Context* ctx);
// Reads register 64 up to 10 times, 1 ms apart, for the training-done bit:
// 0 or -1001.
[[nodiscard]] int32_t SAL_GSENSE2020_TrainingFinished(SAL_Context* ctx);

// ---- pieces every GSENSE2020 family sensor file uses ----

// A command slot (EnableSensor, DisableSensor): -1003 when empty.
[[nodiscard]] int32_t SAL_GSENSE2020_CallCommand(SAL_CommandFn slot, SAL_Context* ctx);
// A value truncated after rounding, held to 0..UINT32_MAX (a negative one
// gives 0).
[[nodiscard]] uint32_t SAL_GSENSE2020_Truncated(double value);
// A time in us truncated to whole microseconds, held to 0..UINT32_MAX.
[[nodiscard]] uint32_t SAL_GSENSE2020_WholeMicroseconds(float time_us);
// `units` 12-clock units in us at the context's clock.
float SAL_GSENSE2020_LineUnitsUs(const SAL_Context* ctx, uint32_t units);
// The minimum line period of `units` units: stored as the line period's
// minimum and answered in *line_period_us_min.
void SAL_GSENSE2020_StoreLineMinimum(SAL_Context* ctx, uint32_t units, float* line_period_us_min);
// A line period request held to the line period's range: below the minimum
// it is raised to it (a warning), above the maximum + 1 us it is refused
// (GC_ERR_INVALID_VALUE); *period is the period applied and *line_length
// its length in units, rounded. `function` heads the log lines.
[[nodiscard]] int32_t SAL_GSENSE2020_LineLength(SAL_Context* ctx, const char* function, float period_us,
                                  float* period, uint32_t* line_length);
// The exposure offset of `offset_units` units in us: u x K with u rounded to
// float from double; GC_ERR_INVALID_VALUE without a clock.
[[nodiscard]] int32_t SAL_GSENSE2020_ExposureOffsetUs(const SAL_Context* ctx, uint32_t offset_units,
                                        float* offset_us);
// The exposure lines of time_us past offset_us at the line period,
// rounded; GC_ERR_INVALID_VALUE without a line period.
[[nodiscard]] int32_t SAL_GSENSE2020_ExposureLines(const SAL_Context* ctx, uint32_t time_us, float offset_us,
                                     uint32_t* lines);
// The clock manager's outputs: the sensor clock (MHz) and the second
// output at 200 MHz.
[[nodiscard]] int32_t SAL_GSENSE2020_SetClocks(SAL_Context* ctx, float sensor_clock_mhz);

// ===========================================================================
// Feature handlers, shutter mode, binning, Initialize, fill and selects
// (SAL_GSENSE2020_Handlers.cpp) follow below.
// ===========================================================================

struct BinDecEntry;
struct PowerStageStep;

// Camera registers of the image format and readout.
inline constexpr uint32_t SAL_GSENSE2020_REG_EXPOSURE_MODE = 23;  // bits 1..3
inline constexpr uint32_t SAL_GSENSE2020_REG_BINNING = 73;  // bits 0..2 vertical, bit 3 horizontal
inline constexpr uint32_t SAL_GSENSE2020_REG_HEIGHT = 74;
inline constexpr uint32_t SAL_GSENSE2020_REG_OFFSET_Y = 75;
inline constexpr uint32_t SAL_GSENSE2020_REG_READOUT = 77;  // bits 0..2, line field in 3..14

// The full sensor and the formats the shutter modes start with.
inline constexpr uint32_t SAL_GSENSE2020_FULL_SIZE = 2048;
inline constexpr uint32_t SAL_GSENSE2020_FORMAT_GLOBAL = 0x8051000Au;
inline constexpr uint32_t SAL_GSENSE2020_FORMAT_GLOBAL_CFA = 0x8051020Au;
inline constexpr uint32_t SAL_GSENSE2020_FORMAT_ROLLING = 0x8041000Cu;
inline constexpr uint32_t SAL_GSENSE2020_FORMAT_ROLLING_CFA = 0x8041020Cu;
inline constexpr uint32_t SAL_GSENSE2020_FORMAT_INITIAL = 0x8141000Cu;

// The binning tables of the shutter modes: rolling 1x1, 1x2, 2x1, 2x2
// (vertical x horizontal); global 1x1 only.
inline constexpr uint32_t SAL_GSENSE2020_ROLLING_MODE_COUNT = 4;
inline constexpr uint32_t SAL_GSENSE2020_GLOBAL_MODE_COUNT = 1;
extern const BinDecEntry SAL_GSENSE2020_RollingModes[];
extern const BinDecEntry SAL_GSENSE2020_GlobalModes[];
// The same modes with the Bayer pattern (2), for the colour model.
extern const BinDecEntry SAL_GSENSE2020_RollingModesBayer[];
extern const BinDecEntry SAL_GSENSE2020_GlobalModesBayer[];
inline constexpr uint32_t SAL_GSENSE2020_PATTERN_BAYER = 2;
// The bit that makes a pixel format the colour-filter twin of a mono one.
inline constexpr uint32_t SAL_GSENSE2020_FORMAT_COLOUR_FILTER = 0x200;
// sensor_mode_table and sensor_mode_count of a shutter mode: the rolling or
// the global modes, with the Bayer pattern when the camera's binning pattern
// is Bayer.
void SAL_GSENSE2020_SetModeTable(SAL_Context* ctx, uint32_t shutter_mode);

// The power stage tables of SAL_CMV_PowerStageInit: all supplies off, the
// supplies on, the sensor biases of the rolling and global modes, the
// extra biases with binning 2 and with vertical binning 2, and the enable.
inline constexpr uint32_t SAL_GSENSE2020_POWER_OFF_STEPS = 14;
inline constexpr uint32_t SAL_GSENSE2020_POWER_SUPPLY_STEPS = 6;
inline constexpr uint32_t SAL_GSENSE2020_POWER_ROLLING_STEPS = 13;
inline constexpr uint32_t SAL_GSENSE2020_POWER_GLOBAL_STEPS = 13;
inline constexpr uint32_t SAL_GSENSE2020_POWER_BINNED_STEPS = 5;
inline constexpr uint32_t SAL_GSENSE2020_POWER_VERTICAL_BINNED_STEPS = 1;
inline constexpr uint32_t SAL_GSENSE2020_POWER_ON_STEPS = 1;
extern const PowerStageStep SAL_GSENSE2020_PowerOff[];
extern const PowerStageStep SAL_GSENSE2020_PowerSupply[];
extern const PowerStageStep SAL_GSENSE2020_PowerRolling[];
extern const PowerStageStep SAL_GSENSE2020_PowerGlobal[];
extern const PowerStageStep SAL_GSENSE2020_PowerBinned[];
extern const PowerStageStep SAL_GSENSE2020_PowerVerticalBinned[];
extern const PowerStageStep SAL_GSENSE2020_PowerOn[];

// True for a format the width and horizontal offset handlers crop.
[[nodiscard]] bool SAL_GSENSE2020_IsCroppingFormat(uint32_t format);

// The handlers of the slots.
[[nodiscard]] int32_t SAL_GSENSE2020_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits);
[[nodiscard]] int32_t SAL_GSENSE2020_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_GSENSE2020_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_GSENSE2020_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GSENSE2020_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_GSENSE2020_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
// Width and horizontal offset through the camera logic's cropper (units of
// 4 pixels): refused while acquiring and for formats it cannot crop.
[[nodiscard]] int32_t SAL_GSENSE2020_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_GSENSE2020_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_GSENSE2020_SetExposureMode(SAL_Context* ctx, uint32_t mode);
// The shutter-mode switch: the sensor powered down and up, its registers
// rewritten for the mode, the window and binning reset, retrained.
[[nodiscard]] int32_t SAL_GSENSE2020_SetSensorShutterMode(SAL_Context* ctx, uint32_t mode);
// The binning of the sensor mode row the common binning handlers picked.
[[nodiscard]] int32_t SAL_GSENSE2020_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GSENSE2020_Initialize(SAL_Context* ctx);
// The sensor's input clock (MHz): sensor disabled, clock set, enabled.
[[nodiscard]] int32_t SAL_GSENSE2020_SetSensorInputClock(SAL_Context* ctx, float clock_mhz);
// The clock (Hz): range checked, refused while acquiring; the line period,
// training and exposure follow the new clock.
[[nodiscard]] int32_t SAL_GSENSE2020_SetDeviceClockFrequency(SAL_Context* ctx, float frequency_hz);

// Writes the GSENSE2020 slots over the default, common and PCIe fills.
void SAL_GSENSE2020_Fill_Handlers(SAL_Context* ctx);
