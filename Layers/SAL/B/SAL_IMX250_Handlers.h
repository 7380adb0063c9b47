// The handlers of the cameras with the Sony IMX25x family sensors, sensor
// types 19, 22, 24, 25, 29, 30 and 50. The device table's rows of models
// 159, 160, 164, 165, 175 to 178, 190 to 193, 1320, 1324 (and 1351, which
// shares the select of 191) name selects generated from
// camera_models/camera_model_selects.csv (SAL_IMX250_<model>_FillSalHandlers:
// default fill, definition fill, common fill, the select into FillSalHandlers,
// the PCIe fill, then SAL_IMX250_Fill_Handlers). Types 29 and 30 have no row;
// every handler serves them all the same.
//
// The sensor's 8-bit registers (0x0200 to 0x12FF) are reached through the
// SetSensorRegister and GetSensorRegister slots (the IMX common fill points
// them at the register-66 mailbox); the camera FPGA's registers through the
// context's camera-register members. The file keeps no state of its own:
// everything lives in the context's feature records.
//
// Camera registers:
//   23  bits 1-3 the exposure mode
//   64  control: bit 0 sensor interface running, bits 1-2 data width code
//       (2 8-bit, 0 10-bit, 1 12-bit), bits 3-6 lane code (1 8 channels,
//       9 16, 3 4), bit 7 normal mode (HMAX read from register 75; clear
//       in exposure-burst mode, HMAX from sensor 0x0214/0x0215), bit 8
//       SERDES run, bit 9 fast trigger, bit 10 timed exposure, bit 11
//       exposure counted in line periods (clear: in 4 ns steps)
//   65  bit 0 trigger set-up applied, bit 1 exposure-update strobe
//   67  data mask; 68, 69 receiver words; 70-72, 74 fixed set-up words
//   73  exposure-burst unit
//   75  HMAX (line length in 75 MHz clocks)
//   76  exposure count + 1; 77 frame lines after the exposure
//   78  column pair for 16 channels under horizontal binning or decimation
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code; the first failing step ends it with its code and nothing already
// written is undone.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ---- sensor types ----

inline constexpr uint32_t SAL_IMX250_TYPE_19 = 19;
inline constexpr uint32_t SAL_IMX250_TYPE_22 = 22;
inline constexpr uint32_t SAL_IMX250_TYPE_24 = 24;
inline constexpr uint32_t SAL_IMX250_TYPE_25 = 25;
inline constexpr uint32_t SAL_IMX250_TYPE_29 = 29;
inline constexpr uint32_t SAL_IMX250_TYPE_30 = 30;
inline constexpr uint32_t SAL_IMX250_TYPE_50 = 50;

// ---- camera registers ----

inline constexpr uint32_t SAL_IMX250_REG_EXPOSURE_MODE = 23;
inline constexpr uint32_t SAL_IMX250_REG_CONTROL = 64;
inline constexpr uint32_t SAL_IMX250_REG_STROBES = 65;
inline constexpr uint32_t SAL_IMX250_REG_DATA_MASK = 67;
inline constexpr uint32_t SAL_IMX250_REG_RX_SETUP_A = 68;
inline constexpr uint32_t SAL_IMX250_REG_RX_SETUP_B = 69;
inline constexpr uint32_t SAL_IMX250_REG_SETUP_70 = 70;
inline constexpr uint32_t SAL_IMX250_REG_SETUP_71 = 71;
inline constexpr uint32_t SAL_IMX250_REG_SETUP_72 = 72;
inline constexpr uint32_t SAL_IMX250_REG_BURST = 73;
inline constexpr uint32_t SAL_IMX250_REG_FRAME_SETUP = 74;
inline constexpr uint32_t SAL_IMX250_REG_HMAX = 75;
inline constexpr uint32_t SAL_IMX250_REG_EXPOSURE_COUNT = 76;
inline constexpr uint32_t SAL_IMX250_REG_FRAME_REST = 77;
inline constexpr uint32_t SAL_IMX250_REG_COLUMNS = 78;

// Bits of register 64.
inline constexpr uint32_t SAL_IMX250_CONTROL_RUN = 1u << 0;
inline constexpr uint32_t SAL_IMX250_CONTROL_WIDTH_MASK = 3u << 1;
inline constexpr uint32_t SAL_IMX250_CONTROL_WIDTH_SHIFT = 1;
inline constexpr uint32_t SAL_IMX250_CONTROL_LANE_MASK = 0xFu << 3;
inline constexpr uint32_t SAL_IMX250_CONTROL_LANE_SHIFT = 3;
inline constexpr uint32_t SAL_IMX250_CONTROL_NORMAL = 1u << 7;
inline constexpr uint32_t SAL_IMX250_CONTROL_SERDES = 1u << 8;
inline constexpr uint32_t SAL_IMX250_CONTROL_FAST_TRIGGER = 1u << 9;
inline constexpr uint32_t SAL_IMX250_CONTROL_TIMED = 1u << 10;
inline constexpr uint32_t SAL_IMX250_CONTROL_LINE_COUNT = 1u << 11;
// Bits of register 65.
inline constexpr uint32_t SAL_IMX250_STROBE_TRIGGER = 1u << 0;
inline constexpr uint32_t SAL_IMX250_STROBE_EXPOSURE = 1u << 1;

// Receiver words of registers 68 and 69 (every data width).
inline constexpr uint32_t SAL_IMX250_RX_SETUP_A = 0xAB008000u;
inline constexpr uint32_t SAL_IMX250_RX_SETUP_B = 0xB6009D00u;
// Register 78 without the 16-channel binning columns.
inline constexpr uint32_t SAL_IMX250_COLUMNS_DEFAULT = 0x00010001u;

// ---- sensor registers ----

inline constexpr uint32_t SAL_IMX250_SREG_STANDBY = 0x0200;
inline constexpr uint32_t SAL_IMX250_SREG_CHANNELS = 0x0205;
inline constexpr uint32_t SAL_IMX250_SREG_HOLD = 0x0208;
inline constexpr uint32_t SAL_IMX250_SREG_TRIGGER_A = 0x020A;
inline constexpr uint32_t SAL_IMX250_SREG_TRIGGER_B = 0x020B;
inline constexpr uint32_t SAL_IMX250_SREG_WIDTH_A = 0x020C;
inline constexpr uint32_t SAL_IMX250_SREG_READOUT_MODE = 0x020D;
inline constexpr uint32_t SAL_IMX250_SREG_VMAX_0 = 0x0210;
inline constexpr uint32_t SAL_IMX250_SREG_VMAX_1 = 0x0211;
inline constexpr uint32_t SAL_IMX250_SREG_VMAX_2 = 0x0212;
inline constexpr uint32_t SAL_IMX250_SREG_HMAX_LOW = 0x0214;
inline constexpr uint32_t SAL_IMX250_SREG_HMAX_HIGH = 0x0215;
inline constexpr uint32_t SAL_IMX250_SREG_WIDTH_B = 0x0216;
inline constexpr uint32_t SAL_IMX250_SREG_COLOUR = 0x0217;
inline constexpr uint32_t SAL_IMX250_SREG_021B = 0x021B;
inline constexpr uint32_t SAL_IMX250_SREG_OUTPUT = 0x021C;
inline constexpr uint32_t SAL_IMX250_SREG_TEMP_LATCH = 0x021D;
inline constexpr uint32_t SAL_IMX250_SREG_TEMP_LOW = 0x021E;
inline constexpr uint32_t SAL_IMX250_SREG_TEMP_HIGH = 0x021F;
inline constexpr uint32_t SAL_IMX250_SREG_BURST_MODE = 0x0236;
inline constexpr uint32_t SAL_IMX250_SREG_INCK_0 = 0x0289;
inline constexpr uint32_t SAL_IMX250_SREG_INCK_1 = 0x028A;
inline constexpr uint32_t SAL_IMX250_SREG_INCK_2 = 0x028B;
inline constexpr uint32_t SAL_IMX250_SREG_INCK_3 = 0x028C;
inline constexpr uint32_t SAL_IMX250_SREG_BURST_CTRL = 0x02A3;
inline constexpr uint32_t SAL_IMX250_SREG_BURST_LOW = 0x02A6;
inline constexpr uint32_t SAL_IMX250_SREG_BURST_HIGH = 0x02A7;
inline constexpr uint32_t SAL_IMX250_SREG_FAST_TRIGGER = 0x02AE;
inline constexpr uint32_t SAL_IMX250_SREG_US_LIMIT_LOW = 0x03CA;
inline constexpr uint32_t SAL_IMX250_SREG_US_LIMIT_HIGH = 0x03CB;
inline constexpr uint32_t SAL_IMX250_SREG_US_COUNT_LOW = 0x03D2;
inline constexpr uint32_t SAL_IMX250_SREG_US_COUNT_HIGH = 0x03D3;
inline constexpr uint32_t SAL_IMX250_SREG_TRIGGER_C = 0x0412;

// ---- per-sensor values (SAL_IMX250_GetIMX25xSpecificValue) ----

enum SAL_IMX250_ValueType : uint32_t {
  SAL_IMX250_VALUE_WIDTH = 0,            // sensor width (WidthMax)
  SAL_IMX250_VALUE_HEIGHT = 1,           // sensor height (HeightMax)
  SAL_IMX250_VALUE_VMAX = 2,             // frame lines, full resolution
  SAL_IMX250_VALUE_VMAX_HALF = 3,        // frame lines, vertical 2
  SAL_IMX250_VALUE_READOUT_MODE = 4,     // initial 0x020D
  SAL_IMX250_VALUE_INPUT_CLOCK = 5,      // 0x0289-0x028C at 75 MHz
  SAL_IMX250_VALUE_OUTPUT = 6,           // byte 0 0x0205, byte 1 0x021C
  SAL_IMX250_VALUE_029E = 7,
  SAL_IMX250_VALUE_02A0 = 8,
};
inline constexpr uint32_t SAL_IMX250_VALUE_TYPES = 9;
inline constexpr uint32_t SAL_IMX250_VALUE_ENTRIES = 63;

// ---- register tables (SAL_IMX250_InitRegisters) ----

// Group 0: written once at start-up; group 1: by data width, column 0
// 8-bit, 1 10-bit, 2 12-bit.
inline constexpr uint32_t SAL_IMX250_GROUP_START = 0;
inline constexpr uint32_t SAL_IMX250_GROUP_WIDTH = 1;
inline constexpr uint32_t SAL_IMX250_COLUMN_8BIT = 0;
inline constexpr uint32_t SAL_IMX250_COLUMN_10BIT = 1;
inline constexpr uint32_t SAL_IMX250_COLUMN_12BIT = 2;

// InitSensor's own sensor writes: the burst-mode byte 0x0236 before the
// register tables, and the start-up list after them (sal_imx250_start.def,
// 0x0210 to the last 0x0200 := 0).
inline constexpr uint32_t SAL_IMX250_START_LIST_WRITES = 44;
inline constexpr uint32_t SAL_IMX250_INIT_SENSOR_WRITES = 1 + SAL_IMX250_START_LIST_WRITES;

// ---- binning and decimation tables (chosen by Initialize) ----

inline constexpr uint32_t SAL_IMX250_MONO6_ROWS = 6;
inline constexpr uint32_t SAL_IMX250_MONO9_ROWS = 9;
inline constexpr uint32_t SAL_IMX250_COLOUR_ROWS = 4;
inline constexpr uint32_t SAL_IMX250_MONO50_ROWS = 4;
inline constexpr uint32_t SAL_IMX250_TYPE29_ROWS = 4;
extern const BinDecEntry SAL_IMX250_Mono6Modes[SAL_IMX250_MONO6_ROWS];
extern const BinDecEntry SAL_IMX250_Mono9Modes[SAL_IMX250_MONO9_ROWS];
extern const BinDecEntry SAL_IMX250_ColourModes[SAL_IMX250_COLOUR_ROWS];
extern const BinDecEntry SAL_IMX250_Mono50Modes[SAL_IMX250_MONO50_ROWS];
extern const BinDecEntry SAL_IMX250_Type29Modes[SAL_IMX250_TYPE29_ROWS];

// ---- start-up, standby, clock, temperature (SAL_IMX250_Handlers.cpp) ----

// The value of a value type for the camera's sensor type: the first entry
// of the table that matches; -1009 when none does.
[[nodiscard]] int32_t SAL_IMX250_GetIMX25xSpecificValue(SAL_Context* ctx, uint32_t value_type, uint32_t* value);
// Writes the rows of one group of the sensor type's register table with
// the column's values (colour types 24 and 25 first 0x0217 := 0; type 50
// adds its supplement). Another sensor type -1019.
[[nodiscard]] int32_t SAL_IMX250_InitRegisters(SAL_Context* ctx, uint32_t group, uint32_t column);
// Register 64 bit 8 low, 1 ms, high again.
[[nodiscard]] int32_t SAL_IMX250_ResetSerdes(SAL_Context* ctx);
// on 1: sensor 0x0200 := 1. Anything else: 0x0200 := 0, then the SERDES
// reset.
[[nodiscard]] int32_t SAL_IMX250_SetSensorStandby(SAL_Context* ctx, uint32_t on);
// The start-up program: mode 1 normal, 0 exposure burst.
[[nodiscard]] int32_t SAL_IMX250_InitSensor(SAL_Context* ctx, uint32_t mode);
// The fixed FPGA words, register 64 with the lane code of the
// SensorOutputChannelCount maximum (8, 16 or 4; another -1019 before
// register 64), then InitSensor(1).
[[nodiscard]] int32_t SAL_IMX250_EnableSensor(SAL_Context* ctx);
// Sensor standby, then register 64 bits 0 and 8 cleared.
[[nodiscard]] int32_t SAL_IMX250_DisableSensor(SAL_Context* ctx);
// selection 0: 37.5 MHz, 1: 54 MHz, 2: 75 MHz (another -1019 before any
// step): disable, clock outputs, enable, the sensor's input-clock word.
[[nodiscard]] int32_t SAL_IMX250_SetSensorInputClock(SAL_Context* ctx, uint32_t selection);
// Degrees Celsius: 246.312 - 0.304 x raw, less die_temperature_offset.
[[nodiscard]] int32_t SAL_IMX250_GetSensorDieTemperature(SAL_Context* ctx, float* sensor_temperature);
[[nodiscard]] int32_t SAL_IMX250_Initialize(SAL_Context* ctx);

// The IMX common fill, then the 28 slots of this file.
void SAL_IMX250_Fill_Handlers(SAL_Context* ctx);

// ---- readout and exposure (SAL_IMX250_Exposure.cpp) ----

// Refused with -1005 while acquisition runs; an unsupported count is
// refused before standby is entered.
[[nodiscard]] int32_t SAL_IMX250_SetSensorOutputChannelCount(SAL_Context* ctx, uint32_t channels);
// Refused with -1005 while acquisition runs; an unsupported depth is
// refused before standby is entered and before it is stored.
[[nodiscard]] int32_t SAL_IMX250_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits);
[[nodiscard]] int32_t SAL_IMX250_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX250_UpdateSensorHmaxRegister(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX250_GetHPeriod(SAL_Context* ctx, float* h_period_us);
[[nodiscard]] int32_t SAL_IMX250_GetSensorLinePeriod(SAL_Context* ctx, float* period_us);
// A period above the SensorLinePeriod maximum is refused with -1019.
[[nodiscard]] int32_t SAL_IMX250_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
[[nodiscard]] int32_t SAL_IMX25x_GetExpTimeError(SAL_Context* ctx, float* exp_time_error);
[[nodiscard]] int32_t SAL_IMX25x_GetUSExpTimeError(SAL_Context* ctx, float* exp_time_error);
[[nodiscard]] int32_t SAL_IMX25x_GetExpTimeErrorMin(SAL_Context* ctx, float* exp_time_error);
[[nodiscard]] int32_t SAL_IMX250_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_IMX250_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_IMX250_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_IMX250_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_IMX250_SetUltraShortExposureTime(SAL_Context* ctx, uint32_t group, float error_us,
                                             float exposure_us);
// mode 1 timed, 2 trigger width.
[[nodiscard]] int32_t SAL_IMX250_SetExposureMode(SAL_Context* ctx, uint32_t mode);

// ---- trigger and bursts (SAL_IMX250_Trigger.cpp) ----

[[nodiscard]] int32_t SAL_IMX250_SetFastTrigger(SAL_Context* ctx, uint32_t on);
[[nodiscard]] int32_t SAL_IMX250_SetTriggerMode(SAL_Context* ctx, uint32_t mode);
// mode 1 normal, 0 exposure burst: reruns the start-up program and
// re-applies the settings.
[[nodiscard]] int32_t SAL_IMX250_SetExposureBurstCountSwitchMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX250_SetExposureBurstCount(SAL_Context* ctx, uint32_t count);
[[nodiscard]] int32_t SAL_IMX250_AcquisitionStop(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX250_AcquisitionAbort(SAL_Context* ctx);
