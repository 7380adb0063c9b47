// The handlers of the PCIe cameras with the CMV50000 sensor (7920 x 6004
// pixels, 8-bit sensor registers in four banks behind the CMV serial
// interface): banked register access, exposure timed by the camera FPGA in
// 1/250 us (camera registers 79, 80 and the second exposure group's offset
// in 84), the programmable line period, the three analog gain steps, the
// interline exposure, twenty sensor modes, the line window, training
// checked with the sensor's ramp compared in the FPGA, the fill and
// Initialize.
//
// Every sensor register is named by a banked word: bits 0-7 register, 8-11
// bank (0 to 3), 12-15 length in registers (1 to 4); a multi-byte value is
// little endian over consecutive registers. Every handler takes the
// sensor-layer context first and answers a GenTL code. The model selects
// are generated from camera_models/camera_model_selects.csv
// (SAL_CMV50000_<id>_FillSalHandlers).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"

// The banked word of length registers from bank:reg.
[[nodiscard]] constexpr uint32_t SAL_CMV50000_Word(uint32_t bank, uint32_t reg, uint32_t length = 1) {
  return (length << 12) | (bank << 8) | reg;
}

// Sensor registers.
inline constexpr uint32_t SAL_CMV50000_SREG_SEQUENCER = SAL_CMV50000_Word(0, 3);
inline constexpr uint32_t SAL_CMV50000_SREG_PATTERN_FLAG = SAL_CMV50000_Word(0, 4);
inline constexpr uint32_t SAL_CMV50000_SREG_INTERLINE = SAL_CMV50000_Word(0, 15);
inline constexpr uint32_t SAL_CMV50000_SREG_LINE_PERIOD = SAL_CMV50000_Word(0, 22, 2);
inline constexpr uint32_t SAL_CMV50000_SREG_HDEC_FLAG = SAL_CMV50000_Word(0, 24);
inline constexpr uint32_t SAL_CMV50000_SREG_BINNING_FLAG = SAL_CMV50000_Word(0, 25);
inline constexpr uint32_t SAL_CMV50000_SREG_ROWS = SAL_CMV50000_Word(0, 32, 4);
inline constexpr uint32_t SAL_CMV50000_SREG_GAIN_COMPANION = SAL_CMV50000_Word(0, 78);
inline constexpr uint32_t SAL_CMV50000_SREG_TEST_PATTERN = SAL_CMV50000_Word(0, 81);  // 0 off, 2 ramp
inline constexpr uint32_t SAL_CMV50000_SREG_PLL_STATUS = SAL_CMV50000_Word(0, 115);   // 3 locked
inline constexpr uint32_t SAL_CMV50000_SREG_PATTERN_FLAG_2 = SAL_CMV50000_Word(0, 118);
inline constexpr uint32_t SAL_CMV50000_SREG_GAIN = SAL_CMV50000_Word(1, 38, 2);
inline constexpr uint32_t SAL_CMV50000_SREG_LINE_COMPANION = SAL_CMV50000_Word(1, 110, 2);
inline constexpr uint32_t SAL_CMV50000_SREG_START_HOLD = SAL_CMV50000_Word(3, 49);

// Camera registers.
inline constexpr uint32_t SAL_CMV50000_REG_EXPOSURE_CONTROL = 23;  // bits 1-3 mode, 6 interline
inline constexpr uint32_t SAL_CMV50000_INTERLINE_BIT = 0x40;
inline constexpr uint32_t SAL_CMV50000_REG_PATTERN_CHECK = 70;     // bit 1 busy, bit 0 mismatch
inline constexpr uint32_t SAL_CMV50000_REG_READOUT_MODE = 73;      // 2 or 4
inline constexpr uint32_t SAL_CMV50000_REG_EXPOSURE = 79;          // 1/250 us
inline constexpr uint32_t SAL_CMV50000_REG_FRAME_DELAY = 80;       // 1/250 us
inline constexpr uint32_t SAL_CMV50000_REG_GROUP_OFFSET = 84;      // 1/250 us

// The analog gain codes of register 1:38 (x1, x2, x4).
inline constexpr uint32_t SAL_CMV50000_GAIN_X1 = 32920;
inline constexpr uint32_t SAL_CMV50000_GAIN_X2 = 33083;
inline constexpr uint32_t SAL_CMV50000_GAIN_X4 = 33418;

// The line period: counts of 12/830 us, 370 to 16383; in the binning modes
// the counts are halved and the bounds doubled.
inline constexpr uint32_t SAL_CMV50000_LINE_COUNTS_MIN = 370;
inline constexpr uint32_t SAL_CMV50000_LINE_COUNTS_MAX = 16383;
inline constexpr float SAL_CMV50000_LINE_PERIOD_MIN = 5.349397659301758f;
inline constexpr float SAL_CMV50000_LINE_PERIOD_MAX = 236.86265563964844f;
inline constexpr float SAL_CMV50000_BINNED_LINE_PERIOD_MIN = 10.698795318603516f;
inline constexpr float SAL_CMV50000_BINNED_LINE_PERIOD_MAX = 473.7253112792969f;

// The exposure range (us) and the frame overhead time the exposure reports.
inline constexpr float SAL_CMV50000_EXPOSURE_MIN = 100.0f;
inline constexpr float SAL_CMV50000_EXPOSURE_MAX = 17000000.0f;
inline constexpr float SAL_CMV50000_PRECISE_FOT = 149.6385498046875f;

// Sizes of the register initialisation table when complete (183 rows; data
// in sal_cmv50000_init.csv, which gives it in part), of the sensor mode
// list and of the power stage.
inline constexpr uint32_t SAL_CMV50000_INIT_TABLE_ROWS = 183;
inline constexpr uint32_t SAL_CMV50000_INIT_TABLE_BYTES = 6588;
inline constexpr uint32_t SAL_CMV50000_SENSOR_MODE_COUNT = 20;
inline constexpr uint32_t SAL_CMV50000_POWER_STAGE_STEPS = 7;
// Nine words per sensor mode: 0 (always 0), binning flag, colour-pattern
// flag, horizontal-decimation flag, vertical-decimation flag (also the init
// table's mode key), full width, full height, SensorHeight increment, the
// training length.
inline constexpr uint32_t SAL_CMV50000_MODE_FIELDS = 9;

// The sensor mode list, its parameters and the power stage.
extern const BinDecEntry SAL_CMV50000_SensorModes[];
extern const uint32_t SAL_CMV50000_SensorModeParams[];
extern const PowerStageStep SAL_CMV50000_PowerStage[];

// The handlers of the slots.
[[nodiscard]] int32_t SAL_CMV50000_Initialize(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_CMV50000_UpdateSensorMode(SAL_Context* ctx);
// One training: the sensor's ramp on, up to 19 attempts of channel
// training and pattern compare, the pattern restored.
[[nodiscard]] int32_t SAL_CMV50000_Train(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_CMV50000_SetSensorRegister(SAL_Context* ctx, uint32_t word, uint32_t value);
[[nodiscard]] int32_t SAL_CMV50000_GetSensorRegister(SAL_Context* ctx, uint32_t word, uint32_t* value);
[[nodiscard]] int32_t SAL_CMV50000_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_CMV50000_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_CMV50000_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_CMV50000_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_CMV50000_SetExposureTimeSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_CMV50000_SetInterlineExposureMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_CMV50000_SetExposureMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_CMV50000_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
[[nodiscard]] int32_t SAL_CMV50000_GetSensorLinePeriod(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_CMV50000_GetSensorLinePeriod_Min(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_CMV50000_GetSensorLinePeriod_Max(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_CMV50000_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
[[nodiscard]] int32_t SAL_CMV50000_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_CMV50000_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_CMV50000_GetGain(SAL_Context* ctx, float* gain_db);
[[nodiscard]] int32_t SAL_CMV50000_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_CMV50000_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_CMV50000_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_CMV50000_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_CMV50000_SetTestPattern(SAL_Context* ctx, uint32_t pattern);
[[nodiscard]] int32_t SAL_CMV50000_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector);

// Writes the CMV50000 slots over the default, common and PCIe fills.
void SAL_CMV50000_Fill_Handlers(SAL_Context* ctx);
