// The handlers of the PCIe time-of-flight cameras with the HYDRA3D sensor
// (sensor type 71):
//  - the sensor's serial interface of the camera logic: data on camera
//    register 65, the access word on 66 (0x5810000 + address writes the
//    value of 65 bits 16-31, 0x5410000 + address reads into 65 bits 0-15,
//    command << 16 sends a sensor command), 66 reading non-zero while busy;
//  - the sensor enable: clocks, power, start-up registers, the status and
//    link waits, the register table, the link training on register 64 and
//    the run; the disable;
//  - CDS and OB settings, exposure in 4/195 us counts, line period in
//    2/195 us counts, the burst length scaled by the frame grouping, the
//    region (the camera's cropper for the columns, sensor row registers for
//    the rows), vertical decimation, the VCSEL supply, Initialize and the
//    fill.
//
// Every wait (interface, status, link, training) reads, then tests the
// bound, then looks at the value: the operation timer when armed, else
// 5000 ms of its own; a passed bound answers -1011 even after a read that
// found the hardware ready.
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code. The three model selects are generated from
// camera_models/camera_model_selects.csv (SAL_HYDRA_3DP_<id>_FillSalHandlers).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"

inline constexpr uint32_t SAL_HYDRA3DP_SENSOR_TYPE = 71;

// Camera registers.
inline constexpr uint32_t SAL_HYDRA3DP_REG_BURST = 25;    // frames of a burst
inline constexpr uint32_t SAL_HYDRA3DP_REG_CONTROL = 64;  // sensor control and training
inline constexpr uint32_t SAL_HYDRA3DP_REG_DATA = 65;     // sensor access data
inline constexpr uint32_t SAL_HYDRA3DP_REG_ACCESS = 66;   // sensor access word, busy
inline constexpr uint32_t SAL_HYDRA3DP_REG_STATUS = 67;   // bit 5: link up

// Words of register 64.
inline constexpr uint32_t SAL_HYDRA3DP_CONTROL_OFF = 0;
inline constexpr uint32_t SAL_HYDRA3DP_CONTROL_ON = 1;
inline constexpr uint32_t SAL_HYDRA3DP_CONTROL_TRAIN = 3;
inline constexpr uint32_t SAL_HYDRA3DP_CONTROL_RUN = 9;
// Read back: training finished, and its 14-bit result (every lane good:
// all ones).
inline constexpr uint32_t SAL_HYDRA3DP_TRAINING_DONE = 1u << 16;
inline constexpr uint32_t SAL_HYDRA3DP_TRAINING_SHIFT = 17;
inline constexpr uint32_t SAL_HYDRA3DP_TRAINING_MASK = 0x3FFF;
inline constexpr uint32_t SAL_HYDRA3DP_TRAINING_ATTEMPTS = 10;
// Register 67: the link is up.
inline constexpr uint32_t SAL_HYDRA3DP_STATUS_LINK = 1u << 5;

// Access words of register 66.
inline constexpr uint32_t SAL_HYDRA3DP_ACCESS_WRITE = 0x5810000;
inline constexpr uint32_t SAL_HYDRA3DP_ACCESS_READ = 0x5410000;
inline constexpr uint32_t SAL_HYDRA3DP_COMMAND_SHIFT = 16;

// The sensor commands the interface takes; 17 brings the link up, 33
// applies geometry, line period and OB settings.
inline constexpr uint32_t SAL_HYDRA3DP_COMMAND_3 = 3;
inline constexpr uint32_t SAL_HYDRA3DP_COMMAND_9 = 9;
inline constexpr uint32_t SAL_HYDRA3DP_COMMAND_LINK = 17;
inline constexpr uint32_t SAL_HYDRA3DP_COMMAND_APPLY = 33;

// Sensor registers the handlers name.
inline constexpr uint32_t SAL_HYDRA3DP_SREG_STATUS = 0;   // bits 5 and 6: ready
inline constexpr uint32_t SAL_HYDRA3DP_STATUS_READY = 0x60;
inline constexpr uint32_t SAL_HYDRA3DP_SREG_CDS = 16;     // bit 8: CDS mode
inline constexpr uint32_t SAL_HYDRA3DP_SREG_LINE_PERIOD = 33;
inline constexpr uint32_t SAL_HYDRA3DP_SREG_ROW_START = 468;   // and 489
inline constexpr uint32_t SAL_HYDRA3DP_SREG_ROW_START_B = 489;
inline constexpr uint32_t SAL_HYDRA3DP_SREG_ROW_END = 469;     // and 490
inline constexpr uint32_t SAL_HYDRA3DP_SREG_ROW_END_B = 490;
inline constexpr uint32_t SAL_HYDRA3DP_SREG_DECIMATION = 476;  // and 497
inline constexpr uint32_t SAL_HYDRA3DP_SREG_DECIMATION_B = 497;
inline constexpr uint32_t SAL_HYDRA3DP_SREG_EXPOSURE_LOW = 4116;
inline constexpr uint32_t SAL_HYDRA3DP_SREG_EXPOSURE_HIGH = 4117;

// The sensor's register window: 16-bit addresses and values.
inline constexpr uint32_t SAL_HYDRA3DP_REGISTER_MAX = 0xFFFF;

// Counts: exposure in 4/195 us (48.75 MHz), line period in 2/195 us
// (97.5 MHz).
inline constexpr double SAL_HYDRA3DP_EXPOSURE_COUNT_US = 0.020512820512820513;
inline constexpr double SAL_HYDRA3DP_LINE_COUNT_US = 0.010256410256410256;
// The shortest exposure written to the sensor.
inline constexpr float SAL_HYDRA3DP_EXPOSURE_FLOOR_US = 1.0f;

// Values Initialize sets: the longest exposure (21-bit count), the line
// period range (16-bit count).
inline constexpr float SAL_HYDRA3DP_EXPOSURE_MAX_US = 43018.48046875f;
inline constexpr float SAL_HYDRA3DP_LINE_PERIOD_MIN_US = 4.0f;
inline constexpr float SAL_HYDRA3DP_LINE_PERIOD_MAX_US = 672.0f;

// The frame grouping the enable sets in the device-access context:
// (buffer_info_value_a, buffer_info_value_b = frames per image group,
// buffer_info_value_c). Exposure is only stored while the frames per group
// exceed 2.
inline constexpr uint32_t SAL_HYDRA3DP_GROUP_A = 1;
inline constexpr uint32_t SAL_HYDRA3DP_GROUP_FRAMES = 10;
inline constexpr uint32_t SAL_HYDRA3DP_GROUP_C = 4;
inline constexpr uint32_t SAL_HYDRA3DP_GROUP_EXPOSURE_LIMIT = 2;

// The VCSEL supply: DAC select 4 (8 bits over 4.84 V), capped there.
inline constexpr uint32_t SAL_HYDRA3DP_VCSEL_DAC_SELECT = 4;
inline constexpr uint32_t SAL_HYDRA3DP_VCSEL_CALCULATOR = 4;
inline constexpr uint32_t SAL_HYDRA3DP_VCSEL_MAX_MV = 4840;

// The cropper: three components per pixel, in units of 8.
inline constexpr uint32_t SAL_HYDRA3DP_CROP_COMPONENTS = 3;
inline constexpr uint32_t SAL_HYDRA3DP_CROP_UNIT = 8;

// The sensor register table: 4978 rows {kind, address, value}, walked kind
// by kind (0: 626 set-up rows, 1: 256, 2: 4096); data in
// sal_hydra3dp_registers.csv, given in part.
inline constexpr uint32_t SAL_HYDRA3DP_TABLE_ROWS = 4978;
inline constexpr uint32_t SAL_HYDRA3DP_TABLE_KINDS = 3;
const SAL_KitProgram& SAL_HYDRA3DP_RegisterProgram();

// The pixel formats whose columns the cropper can cut.
inline constexpr uint32_t SAL_HYDRA3DP_CROP_FORMATS[] = {
    0x80710008, 0x8071000A, 0x8071000C, 0x80710010, 0x8171000A, 0x8171000C,
};

// The four sensor modes: no binning, vertical decimation 1, 2, 4 and 8.
inline constexpr uint32_t SAL_HYDRA3DP_SENSOR_MODE_COUNT = 4;

// Internal operations.
// Sends a sensor command (3, 9, 17 or 33; another -1019 without an access).
[[nodiscard]] int32_t SAL_HYDRA3DP_SendCommand(SAL_Context* ctx, uint32_t command);
// CDS mode 0 or 1 (else -1019): register 16 bit 8 and the CDS registers.
[[nodiscard]] int32_t SAL_HYDRA3DP_SetCDSMode(SAL_Context* ctx, uint32_t mode);
// OB mode 0, 1 or 2 (else -1019): the five OB registers, then command 33.
[[nodiscard]] int32_t SAL_HYDRA3DP_SetOBMode(SAL_Context* ctx, uint32_t mode);

// The handlers of the slots.
[[nodiscard]] int32_t SAL_HYDRA3DP_Initialize(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_HYDRA3DP_EnableSensor(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_HYDRA3DP_DisableSensor(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_HYDRA3DP_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_HYDRA3DP_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);
[[nodiscard]] int32_t SAL_HYDRA3DP_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_HYDRA3DP_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_HYDRA3DP_SetAcquisitionBurstFrameCount(SAL_Context* ctx, uint32_t count);
[[nodiscard]] int32_t SAL_HYDRA3DP_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
[[nodiscard]] int32_t SAL_HYDRA3DP_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
[[nodiscard]] int32_t SAL_HYDRA3DP_SetTofVCSELVoltageMV(SAL_Context* ctx, uint32_t millivolts);
[[nodiscard]] int32_t SAL_HYDRA3DP_SetWidth(SAL_Context* ctx, uint32_t width);
[[nodiscard]] int32_t SAL_HYDRA3DP_SetOffsetX(SAL_Context* ctx, uint32_t offset_x);
[[nodiscard]] int32_t SAL_HYDRA3DP_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_HYDRA3DP_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_HYDRA3DP_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_HYDRA3DP_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
// 0 for 1, 2, 4 and 8; the camera API's "not settable" (114) otherwise.
[[nodiscard]] int32_t SAL_HYDRA3DP_IsDecimationVertical_Settable(SAL_Context* ctx, uint32_t factor);

// Writes the PCIe common handlers, then the HYDRA3D slots and the common
// binning and decimation handlers.
void SAL_HYDRA3DP_Fill_Handlers(SAL_Context* ctx);
