// The handlers of the PCIe cameras with the Gpixel GCINE4349 sensor (sensor
// type 72) on the GMAX-style sensor interface of the camera logic (sensor
// registers through camera registers 64 and 65, the configuration word in
// register 81; SAL_GMAX.h):
//  - the sensor's own addressing: a write goes to 0x7F00 | (address & 0xFF)
//    at width 23 with the value's two bytes swapped; a read to 0x400000 +
//    (address & 0xFF) at width 16, both waits of the read bounded by the
//    operation timer (or 5000 ms when it is not armed), the timer tested
//    before the busy value;
//  - the table-driven mode programming that follows the readout mode
//    (single ADC, dual ADC, single ADC in timing mode 1), with the link
//    training after it;
//  - the sensor enable with its power-up, clock and PLL check, and the
//    disable;
//  - exposure in 4 ns ticks, the region through the camera's cropper in
//    units of 8 pixels, the dual-ADC pixel formats, the test pattern, the
//    fill and Initialize.
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code. The two model selects are generated from
// camera_models/camera_model_selects.csv (SAL_GCINE4349_<id>_FillSalHandlers).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"

inline constexpr uint32_t SAL_GCINE4349_SENSOR_TYPE = 72;

// The sensor register window and the transfer widths.
inline constexpr uint32_t SAL_GCINE4349_ADDRESS_MAX = 0x7FFF;
inline constexpr uint32_t SAL_GCINE4349_VALUE_MAX = 0xFFFF;
inline constexpr uint32_t SAL_GCINE4349_WRITE_BITS = 23;
inline constexpr uint32_t SAL_GCINE4349_READ_BITS = 16;
// The address forms: a write's address, a read's command word (register 64).
inline constexpr uint32_t SAL_GCINE4349_WRITE_PAGE = 0x7F00;
inline constexpr uint32_t SAL_GCINE4349_READ_COMMAND = 0x400000;

// Sensor registers the handlers write besides the mode table.
inline constexpr uint32_t SAL_GCINE4349_SREG_CONTROL = 1;       // clock and logic
inline constexpr uint32_t SAL_GCINE4349_SREG_TEST_PATTERN = 26; // 1: the sensor's pattern
inline constexpr uint32_t SAL_GCINE4349_SREG_PLL_LOCK = 91;     // 0: the PLL did not lock

// Camera registers.
inline constexpr uint32_t SAL_GCINE4349_REG_EXPOSURE_MODE = 23;  // bits 1-3
inline constexpr uint32_t SAL_GCINE4349_REG_EXPOSURE = 66;       // 4 ns ticks
inline constexpr uint32_t SAL_GCINE4349_REG_FRAME_REST = 67;     // 4 ns ticks
inline constexpr uint32_t SAL_GCINE4349_REG_LINES = 70;          // height - 1
inline constexpr uint32_t SAL_GCINE4349_REG_READOUT_TIMING = 72;

// The readout modes (sensor_operating_mode) and the mode table's keys.
inline constexpr uint32_t SAL_GCINE4349_MODE_SINGLE = 0;
inline constexpr uint32_t SAL_GCINE4349_MODE_DUAL = 1;
inline constexpr uint32_t SAL_GCINE4349_MODE_TIMING_1 = 2;

// The readout timing word and line period of the single-ADC modes (32
// output channels) and of the dual-ADC mode (64).
inline constexpr uint32_t SAL_GCINE4349_TIMING_WORD_SINGLE = 67785;
inline constexpr uint32_t SAL_GCINE4349_TIMING_WORD_DUAL = 69285;

// The frame the exposure fits in, in us; an exposure from 16600 us on
// leaves no rest.
inline constexpr uint32_t SAL_GCINE4349_FRAME_US = 16666;
inline constexpr float SAL_GCINE4349_REST_LIMIT_US = 16600.0f;
inline constexpr uint32_t SAL_GCINE4349_TICKS_PER_US = 250;

// The cropper's unit in pixels.
inline constexpr uint32_t SAL_GCINE4349_CROP_UNIT = 8;

// The mode table: 528 rows of seven words {mode key, wait in ms,
// enable-only flag, address, three value columns}, 176 per key (data in
// sal_gcine4349_modes.csv, given in part).
inline constexpr uint32_t SAL_GCINE4349_MODE_TABLE_ROWS = 528;
inline constexpr uint32_t SAL_GCINE4349_MODE_TABLE_BYTES = 14784;
inline constexpr uint32_t SAL_GCINE4349_MODE_TABLE_COLUMNS = 3;
const SAL_KitProgram& SAL_GCINE4349_ModeProgram();

// The power-up (8 rows) and power-down (1 row) tables.
extern const PowerStageStep SAL_GCINE4349_PowerUp[8];
extern const PowerStageStep SAL_GCINE4349_PowerDown[1];

// Internal operations.
// Programs the rows of mode key `mode` (0 and 2 follow SensorTimingMode:
// 0 gives key 0, 1 gives key 2) with the values of `column`, the rows only
// the enable applies when `enable` is 1; then the closing writes, the
// channel count, line period and readout timing word of the key, and the
// link training.
[[nodiscard]] int32_t SAL_GCINE4349_SetMode(SAL_Context* ctx, uint32_t mode, uint32_t column, uint32_t enable);
// Up to 39 attempts of link training and word alignment; -1001 when none
// succeeds.
[[nodiscard]] int32_t SAL_GCINE4349_Train(SAL_Context* ctx);
// flag 1: the sensor's clock and logic off (register 1 := 422, 166, 38);
// flag 0: nothing.
[[nodiscard]] int32_t SAL_GCINE4349_DisableSensorClockAndLogic(SAL_Context* ctx, uint32_t flag);

// The handlers of the slots.
[[nodiscard]] int32_t SAL_GCINE4349_Initialize(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GCINE4349_EnableSensor(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GCINE4349_DisableSensor(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GCINE4349_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_GCINE4349_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);
[[nodiscard]] int32_t SAL_GCINE4349_SetExposureMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_GCINE4349_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_GCINE4349_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
[[nodiscard]] int32_t SAL_GCINE4349_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_GCINE4349_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_GCINE4349_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_GCINE4349_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GCINE4349_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
[[nodiscard]] int32_t SAL_GCINE4349_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_GCINE4349_SetTestPattern(SAL_Context* ctx, uint32_t pattern);
[[nodiscard]] int32_t SAL_GCINE4349_SetSensorTimingMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_GCINE4349_SetDualADCMode(SAL_Context* ctx, uint32_t mode);

// Writes the PCIe common handlers, then the GCINE4349 slots.
void SAL_GCINE4349_Fill_Handlers(SAL_Context* ctx);
