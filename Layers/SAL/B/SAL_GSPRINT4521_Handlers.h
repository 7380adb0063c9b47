// The handlers of the PCIe cameras with the Gpixel GSPRINT45xx sensors
// (device sensor types 57, 58 and 73).
//
// Sensor control (SAL_GSPRINT4521_Handlers.cpp): the 16-bit sensor registers
// over the GMAX family's transport (SAL_GMAX.h), the clock-and-logic switch
// and the register sync strobe, power-up and power-down, link training,
// EnableSensor, DisableSensor, Initialize, bit depth, pixel format, the
// sensor's test pattern, the fill and the 18 model selects (generated from
// camera_models/camera_model_selects.csv as
// SAL_GSPRINT4521_<id>_FillSalHandlers).
//
// Timing and gain (SAL_GSPRINT4521_Timing.cpp): the analog gain by table,
// exposure, dummy lines, the line period with the camera logic's dead time,
// the region height, the centred vertical offset and the binning change.
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"

// Sensor types of the file.
inline constexpr uint32_t SAL_GSPRINT4521_SENSOR_TYPE_57 = 57;
inline constexpr uint32_t SAL_GSPRINT4521_SENSOR_TYPE_58 = 58;
inline constexpr uint32_t SAL_GSPRINT4521_SENSOR_TYPE_73 = 73;

// Sensor registers (16-bit).
inline constexpr uint32_t SAL_GSPRINT4521_SREG_LOGIC = 1;         // 1 logic on
inline constexpr uint32_t SAL_GSPRINT4521_SREG_SYNC = 6;          // register sync strobe
inline constexpr uint32_t SAL_GSPRINT4521_SREG_BIN_READOUT = 8;   // 0 at 1x1, 4 at 2x2
inline constexpr uint32_t SAL_GSPRINT4521_SREG_SETUP = 9;         // written 2 at power-up
inline constexpr uint32_t SAL_GSPRINT4521_SREG_HEIGHT = 11;       // Height / 32 (or / 16)
inline constexpr uint32_t SAL_GSPRINT4521_SREG_LINE_LENGTH = 16;  // clocks
inline constexpr uint32_t SAL_GSPRINT4521_SREG_BIN_MODE = 52;     // 2 or 4 at 1x1, 6 at 2x2
inline constexpr uint32_t SAL_GSPRINT4521_SREG_PATTERN = 60;      // 1 pattern, 0 image
inline constexpr uint32_t SAL_GSPRINT4521_SREG_CLOCK = 116;       // 3 clock on
inline constexpr uint32_t SAL_GSPRINT4521_CLOCK_ON = 3;

// Camera (FPGA) registers of the file; 64 to 66 and 81 are the family's.
inline constexpr uint32_t SAL_GSPRINT4521_REG_EXPOSURE = 66;    // 4 ns units
inline constexpr uint32_t SAL_GSPRINT4521_REG_FRAME_REST = 67;  // 4 ns units
inline constexpr uint32_t SAL_GSPRINT4521_REG_VARIANT = 71;     // sensor variant 1, 2, 3
inline constexpr uint32_t SAL_GSPRINT4521_REG_DEAD_TIME = 72;
inline constexpr uint32_t SAL_GSPRINT4521_REG_DEPTH_TIMING = 73;

// Register-64 command bases: address + data bits x 2^17 + base, so that a
// write at 15 bits gives address + 0x310000 and a read at 16 bits address +
// 0x300000.
inline constexpr uint32_t SAL_GSPRINT4521_WRITE_BITS = 15;
inline constexpr uint32_t SAL_GSPRINT4521_READ_BITS = 16;
inline constexpr uint32_t SAL_GSPRINT4521_COMMAND_READ = 0x100000;

// The register window Initialize sets.
inline constexpr uint32_t SAL_GSPRINT4521_ADDRESS_MAX = 127;
inline constexpr uint32_t SAL_GSPRINT4521_VALUE_MAX = 0xFFFF;

// Link training attempts.
inline constexpr uint32_t SAL_GSPRINT4521_TRAINING_ATTEMPTS = 39;

// The PixelFormat tag bits (16-23) of the camera logic: 0x370000 when the
// firmware has feature 8, else 0x350000 at BinningHorizontal 1 and 0x360000
// otherwise.
inline constexpr uint32_t SAL_GSPRINT4521_FORMAT_TAG_FEATURE8 = 0x370000;
inline constexpr uint32_t SAL_GSPRINT4521_FORMAT_TAG_BIN1 = 0x350000;
inline constexpr uint32_t SAL_GSPRINT4521_FORMAT_TAG_BIN2 = 0x360000;
// The PixelFormat tag of the current firmware and BinningHorizontal.
[[nodiscard]] uint32_t SAL_GSPRINT4521_FormatTag(SAL_Context* ctx);

// Sensor register 52 at BinningHorizontal 1: 2 on type 58, 4 on the others.
[[nodiscard]] uint32_t SAL_GSPRINT4521_BinModeOneByOne(uint32_t sensor_type);

// The power-up tables (P1 for types 57 and 73, P2 for type 58) and the
// power-down table.
inline constexpr uint32_t SAL_GSPRINT4521_POWER_UP_STEPS = 18;
inline constexpr uint32_t SAL_GSPRINT4521_POWER_DOWN_STEPS = 17;
extern const PowerStageStep SAL_GSPRINT4521_PowerUpP1[SAL_GSPRINT4521_POWER_UP_STEPS];
extern const PowerStageStep SAL_GSPRINT4521_PowerUpP2[SAL_GSPRINT4521_POWER_UP_STEPS];
extern const PowerStageStep SAL_GSPRINT4521_PowerDown[SAL_GSPRINT4521_POWER_DOWN_STEPS];

// ---- sensor control ----

// The SetSensorRegister and GetSensorRegister slots. A write goes at 15
// bits with the two value bytes swapped through SAL_GMAX_SetSensorRegister
// (register 65 gets the value in its upper half, register 64 address +
// 0x310000). A read goes at 16 bits (address + 0x300000) and answers
// register 65 masked to the data width; its waits for register 64 to read
// 0 are bounded by the operation timer (5000 ms when it is disarmed), -1011.
[[nodiscard]] int32_t SAL_GSPRINT4521_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_GSPRINT4521_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);

// Register 6 := 1, 1 ms, register 6 := 0, 1 ms.
[[nodiscard]] int32_t SAL_GSPRINT4521_SyncRegs(SAL_Context* ctx);
// on: register 1 := 1, 1 ms, register 116 := 3, 1 ms; off: register 116 :=
// 0, 1 ms, register 1 := 0, 1 ms.
[[nodiscard]] int32_t SAL_GSPRINT4521_EnableSensorClockAndLogic(SAL_Context* ctx, int on);
// Link training, at most 39 attempts; -1001 when none locks and aligns.
[[nodiscard]] int32_t SAL_GSPRINT4521_Train(SAL_Context* ctx);

[[nodiscard]] int32_t SAL_GSPRINT4521_EnableSensor(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GSPRINT4521_DisableSensor(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GSPRINT4521_Initialize(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_GSPRINT4521_IsSensorBitDepth_Settable(SAL_Context* ctx, uint32_t bit_depth);
[[nodiscard]] int32_t SAL_GSPRINT4521_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
[[nodiscard]] int32_t SAL_GSPRINT45xx_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_GSPRINT4521_SetPixelFormat(SAL_Context* ctx, uint32_t format);
[[nodiscard]] int32_t SAL_GSPRINT4521_SetTestPattern(SAL_Context* ctx, uint32_t pattern);

// Writes the file's slots over the default, common and PCIe fills.
void SAL_GSPRINT4521_Fill_Handlers(SAL_Context* ctx);

// ---- timing and gain ----

// Line clock: 1200 / SensorBitDepth MHz; a line of n clocks lasts n / clock
// / (2 x BinningVertical) us. The sensor takes at most 4080 clocks a line.
inline constexpr double SAL_GSPRINT4521_LINE_CLOCK_MHZ_BITS = 1200.0;
inline constexpr uint32_t SAL_GSPRINT4521_LINE_CLOCKS_MAX = 4080;

// Sensor registers of the analog gain: 20, 21 and 22 whole, the low 6 bits
// of 89 and 82, bits 6 to 11 of 86 (sensor type 57 only).
inline constexpr uint32_t SAL_GSPRINT4521_SREG_GAIN_A = 20;
inline constexpr uint32_t SAL_GSPRINT4521_SREG_GAIN_B = 21;
inline constexpr uint32_t SAL_GSPRINT4521_SREG_GAIN_C = 22;
inline constexpr uint32_t SAL_GSPRINT4521_SREG_GAIN_89 = 89;
inline constexpr uint32_t SAL_GSPRINT4521_SREG_GAIN_82 = 82;
inline constexpr uint32_t SAL_GSPRINT4521_SREG_GAIN_86 = 86;
inline constexpr uint32_t SAL_GSPRINT4521_GAIN_LOW_MASK = 0x3F;     // 89 and 82
inline constexpr uint32_t SAL_GSPRINT4521_GAIN_86_SHIFT = 6;
inline constexpr uint32_t SAL_GSPRINT4521_GAIN_86_MASK = 0x3Fu << 6;

// The analog gains a sensor type offers at a horizontal binning (indices 0
// to 3), and what each index writes at a bit depth. Data in
// sal_gsprint4521_timing.def.
struct SAL_GSPRINT4521_GainCandidate {
  uint32_t sensor_type;
  uint32_t binning;
  uint32_t index;
  double gain;  // linear
};
struct SAL_GSPRINT4521_GainRegisters {
  uint32_t sensor_type;
  uint32_t binning;
  uint32_t bit_depth;
  uint32_t index;
  uint32_t r20;
  uint32_t r21;
  uint32_t r22;
  uint32_t r89;  // low 6 bits of register 89
  uint32_t r82;  // low 6 bits of register 82
  uint32_t r86;  // bits 6 to 11 of register 86
};
inline constexpr uint32_t SAL_GSPRINT4521_GAIN_CANDIDATE_COUNT = 24;
inline constexpr uint32_t SAL_GSPRINT4521_GAIN_ROW_COUNT = 72;
extern const SAL_GSPRINT4521_GainCandidate
    SAL_GSPRINT4521_GainCandidates[SAL_GSPRINT4521_GAIN_CANDIDATE_COUNT];
extern const SAL_GSPRINT4521_GainRegisters
    SAL_GSPRINT4521_GainRows[SAL_GSPRINT4521_GAIN_ROW_COUNT];

// The candidate of the sensor type and binning nearest to a linear gain:
// a row counts only when nearer than the best so far (4.2 to begin with),
// so on a tie the earlier row stays. No row: index 0 and gain 0.
struct SAL_GSPRINT4521_GainChoice {
  uint32_t index;
  double gain;
};
SAL_GSPRINT4521_GainChoice SAL_GSPRINT4521_ChooseGain(uint32_t sensor_type, uint32_t binning,
                                                      double linear);
// The last register row of the key; all zeros when there is none.
SAL_GSPRINT4521_GainRegisters SAL_GSPRINT4521_GainRegistersOf(uint32_t sensor_type,
                                                              uint32_t binning,
                                                              uint32_t bit_depth,
                                                              uint32_t index);

// The shortest line in clocks: the largest of the pixel path's minimum
// (from the storage bits of the pixel format and the bit depth) and the
// two minimum line lengths of the sensor type at the bit depth.
[[nodiscard]] uint32_t SAL_GSPRINT4521_MinimumLineClocks(uint32_t sensor_type, uint32_t bit_depth,
                                           uint32_t storage_bits, uint32_t binning_vertical);

// Selectors 0 and 1: the analog gain, 0 dB to the sensor's largest
// candidate; 2: the digital gain; others -1003.
[[nodiscard]] int32_t SAL_GSPRINT4521_SetGainSelector(SAL_Context* ctx, uint32_t selector);
// The analog gain takes the nearest candidate, writes its register row with
// the sensor's clock and logic off and retrains the link; refused with
// -10013 while acquisition runs. The digital gain goes to the camera logic.
[[nodiscard]] int32_t SAL_GSPRINT4521_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_GSPRINT4521_GetGain(SAL_Context* ctx, float* gain_db);
// Re-writes analog_gain_db under the analog selector, restoring the
// selector in force (retrains the link).
[[nodiscard]] int32_t SAL_GSPRINT4521_Update_Gain(SAL_Context* ctx);
// Exposure and frame words (4 ns units) into camera registers 66 and 67.
[[nodiscard]] int32_t SAL_GSPRINT4521_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_GSPRINT4521_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_GSPRINT4521_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_GSPRINT4521_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us);
// Lines the sensor reads beyond Height in a frame.
[[nodiscard]] int32_t SAL_GSPRINT4521_GetDummyLines(SAL_Context* ctx, uint32_t* lines);
// The line length (sensor register 16) and the camera logic's dead time
// (camera register 72).
[[nodiscard]] int32_t SAL_GSPRINT4521_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
// Sensor register 11 := Height / 32 (/ 16 in vertical binning).
[[nodiscard]] int32_t SAL_GSPRINT4521_SetHeight(SAL_Context* ctx, uint32_t height);
// The sensor reads a vertically centred window: OffsetY stays 0 and reads
// as (HeightMax - Height) / 2.
[[nodiscard]] int32_t SAL_GSPRINT4521_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_GSPRINT4521_GetOffsetY(SAL_Context* ctx, uint32_t* offset_y);
// The binning change (1x1 or 2x2): full region, sensor registers 52 and 8,
// the binning's pixel format, the line period, retraining, and 12 bits
// when the vertical binning refuses the bit depth.
[[nodiscard]] int32_t SAL_GSPRINT4521_UpdateSensorMode(SAL_Context* ctx);
