// The handlers of the PCIe camera with the GLT5009BSI sensor (sensor type
// 51): its 8-bit sensor registers 0..451 behind the camera FPGA, the power
// stage tables that power the sensor up and down, the 904-row register
// table loaded by the CMV table loader, and the start of the sensor by bit 0
// of sensor registers 382 and 0.
//
// Camera registers (unit 4, SAL_Common_WriteReg and SAL_Common_ReadReg):
//   64  sensor access command and status: address (bits 0..15) + data width
//       in bits x 131072 + 0x200000, plus 0x10000 for a write; reads 0 when
//       the interface is idle;
//   65  sensor access data: a write's value with its four bytes reversed;
//       after a read, the data;
//   81  sensor configuration word: 0 before power-up, 1 after.
//
// Every wait for register 64 reads it, then tests the bound (the context's
// op_timer when armed, else a window of its own of 5000 ms), then the
// value: a passed bound answers -1011 even when that read found it idle.
// Between two reads the wait yields once.
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code. The model select is generated from camera_models/
// camera_model_selects.csv (SAL_GLT5009BSI_1344_FillSalHandlers).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"

// Camera registers.
inline constexpr uint32_t SAL_GLT5009BSI_REG_COMMAND = 64;
inline constexpr uint32_t SAL_GLT5009BSI_REG_DATA = 65;
inline constexpr uint32_t SAL_GLT5009BSI_REG_CONFIG = 81;

// The command word of register 64.
inline constexpr uint32_t SAL_GLT5009BSI_COMMAND_READ = 0x200000u;
inline constexpr uint32_t SAL_GLT5009BSI_COMMAND_WRITE = 0x210000u;
inline constexpr uint32_t SAL_GLT5009BSI_COMMAND_PER_BIT = 131072u;

// The sensor register window and data width that Initialize sets.
inline constexpr uint32_t SAL_GLT5009BSI_SREG_LAST = 451;
inline constexpr uint32_t SAL_GLT5009BSI_DATA_BITS = 8;

// Sensor registers whose bit 0 starts the sensor.
inline constexpr uint32_t SAL_GLT5009BSI_SREG_START_A = 382;
inline constexpr uint32_t SAL_GLT5009BSI_SREG_START_B = 0;
inline constexpr uint32_t SAL_GLT5009BSI_START_BIT = 0x1u;

// The context values of Initialize: 10-bit operation, and an output channel
// count that makes the table loader take the last value column.
inline constexpr uint32_t SAL_GLT5009BSI_BIT_DEPTH = 10;
inline constexpr uint32_t SAL_GLT5009BSI_OUTPUT_CHANNELS = 86;
inline constexpr float SAL_GLT5009BSI_CLOCK_MHZ = 54.0f;

// The register table when complete (904 rows: mode 1, then mode 2, each
// setting registers 0..451 once; data in sal_glt5009bsi_init.csv, which
// gives it in part).
inline constexpr uint32_t SAL_GLT5009BSI_INIT_TABLE_ROWS = 904;

// The sensor mode records: five, zero-filled (mode key 0 for every one).
inline constexpr uint32_t SAL_GLT5009BSI_SENSOR_MODE_COUNT = 5;
inline constexpr uint32_t SAL_GLT5009BSI_MODE_FIELDS = 5;
extern const BinDecEntry SAL_GLT5009BSI_SensorModes[SAL_GLT5009BSI_SENSOR_MODE_COUNT];
extern const uint32_t
    SAL_GLT5009BSI_SensorModeParams[SAL_GLT5009BSI_SENSOR_MODE_COUNT * SAL_GLT5009BSI_MODE_FIELDS];

// The power stage tables of SAL_CMV_PowerStageInit.
inline constexpr uint32_t SAL_GLT5009BSI_POWER_UP_STEPS = 19;
inline constexpr uint32_t SAL_GLT5009BSI_POWER_DOWN_STEPS = 17;
extern const PowerStageStep SAL_GLT5009BSI_PowerUp[SAL_GLT5009BSI_POWER_UP_STEPS];
extern const PowerStageStep SAL_GLT5009BSI_PowerDown[SAL_GLT5009BSI_POWER_DOWN_STEPS];

// The register table as the loader walks it, and its size in bytes.
const SAL_RegisterInitRow* SAL_GLT5009BSI_InitTableRows();
[[nodiscard]] uint32_t SAL_GLT5009BSI_InitTableBytes();

// Sensor register access. An address outside the context's window, or a
// value outside its value range, answers -1009 without a message.
[[nodiscard]] int32_t SAL_GLT5009BSI_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_GLT5009BSI_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);

// The DisableSensor slot: the power-down table.
[[nodiscard]] int32_t SAL_GLT5009BSI_SensorDisable(SAL_Context* ctx);
// Refused while acquiring; the pixel format follows the new orientation.
[[nodiscard]] int32_t SAL_GLT5009BSI_SetReverseY(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_GLT5009BSI_Initialize(SAL_Context* ctx);

// Height, vertical offset, bit depth and exposure time are accepted and
// ignored: 0, nothing stored or written.
[[nodiscard]] int32_t SAL_GLT5009BSI_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_GLT5009BSI_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GLT5009BSI_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits);
[[nodiscard]] int32_t SAL_GLT5009BSI_SetExposureTime(SAL_Context* ctx, float exposure_us);

// Writes the nine GLT5009BSI slots over the default, common and PCIe fills.
void SAL_GLT5009BSI_Fill_Handlers(SAL_Context* ctx);
