// The sensor file of the Sony IMX420, IMX421, IMX425 and IMX426 global-
// shutter sensors (sensor types 53, 54, 55 and 56) on the PCIe cameras of
// interface type 7: the file's fill, the line period (HMAX) with its minimum
// table, the exposure in lines, the GTWAIT and GSDLY timing values, the
// IMX425's registers that follow HMAX, bit depth, sensor mode (binning and
// decimation), the register initialisation program, enable and disable,
// the identity check and Initialize.
//
// The rest comes from the IMX common fill, the IMX5xx family base (sensor
// register mailbox on camera register 66, standby, test pattern) and the
// IMX542 file (width and offset X). Sensor registers go through the
// context's SetSensorRegister and GetSensorRegister members, camera
// registers through SAL_Common_WriteReg and SAL_Common_ReadReg. Every
// handler answers 0 or a GenTL code; the first failing step ends it and
// nothing already written is rolled back (a sensor put into standby stays
// there until the next bit-depth, mode or enable sequence ends).
//
// The eight model selects (1378, 1384, 1407, 1411, 1415, 1419, 1423, 1427)
// are generated from camera_models/camera_model_selects.csv; they differ
// only in their definition fill and all end with SAL_IMX42x_Fill_Handlers.
//
// Camera registers used by the file:
//   64  sensor interface control: bit 0 running, bits 1-2 the bit-depth
//       code, bit 7 normal operation, bit 8 cleared while stopped;
//       0xC82 after EnableSensor
//   65  bit 0 set by the sensor start-up, bit 1 after every exposure update
//   67  the top 8, 10 or 12 bits of a 16-bit word (0xFF00, 0xFFC0, 0xFFF0)
//   68, 69  fixed words 0xAB008000 and 0xB6009D00
//   70  0xFFFF0000 plus the frame-end line count
//   75  HMAX; 76 exposure lines + 1; 77 exposure start offset
//   88  (GTWAIT << 8) | 4
#pragma once

#include <bit>
#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

// The source path the file quotes in its failure forms.
inline constexpr SAL_SensorFile SAL_IMX42x_FILE = {"../Layers/SAL/B/SAL_IMX42x_Handlers"};

// ---- sensor types ----

inline constexpr uint32_t SAL_IMX42x_TYPE_IMX420 = 53;
inline constexpr uint32_t SAL_IMX42x_TYPE_IMX421 = 54;
inline constexpr uint32_t SAL_IMX42x_TYPE_IMX425 = 55;
inline constexpr uint32_t SAL_IMX42x_TYPE_IMX426 = 56;

// ---- camera registers ----

inline constexpr uint32_t SAL_IMX42x_REG_CONTROL = 64;
inline constexpr uint32_t SAL_IMX42x_REG_UPDATE = 65;
inline constexpr uint32_t SAL_IMX42x_REG_DATA_MASK = 67;
inline constexpr uint32_t SAL_IMX42x_REG_WORD_68 = 68;
inline constexpr uint32_t SAL_IMX42x_REG_WORD_69 = 69;
inline constexpr uint32_t SAL_IMX42x_REG_FRAME_END = 70;
inline constexpr uint32_t SAL_IMX42x_REG_HMAX = 75;
inline constexpr uint32_t SAL_IMX42x_REG_EXPOSURE_LINES = 76;
inline constexpr uint32_t SAL_IMX42x_REG_EXPOSURE_START = 77;
inline constexpr uint32_t SAL_IMX42x_REG_GTWAIT = 88;

// Bits of register 64.
inline constexpr uint32_t SAL_IMX42x_CONTROL_RUNNING = 1u << 0;
inline constexpr uint32_t SAL_IMX42x_CONTROL_NORMAL = 1u << 7;
inline constexpr uint32_t SAL_IMX42x_CONTROL_BIT8 = 1u << 8;
// The bits a bit-depth change rewrites (its code goes to bits 1-2).
inline constexpr uint32_t SAL_IMX42x_CONTROL_DEPTH_MASK = 0x2006;
// Bits of register 65.
inline constexpr uint32_t SAL_IMX42x_UPDATE_SENSOR = 1u << 0;
inline constexpr uint32_t SAL_IMX42x_UPDATE_EXPOSURE = 1u << 1;
// Register 70: the high half of every word written.
inline constexpr uint32_t SAL_IMX42x_FRAME_END_BASE = 0xFFFF0000;

// ---- sensor registers with fixed roles ----

inline constexpr uint32_t SAL_IMX42x_SREG_VERTICAL_MODE = 0x023C;  // bits 0-3, bit 4 h. decimation
inline constexpr uint32_t SAL_IMX42x_SREG_HMAX_LOW = 0x02D8;
inline constexpr uint32_t SAL_IMX42x_SREG_HMAX_HIGH = 0x02D9;
inline constexpr uint32_t SAL_IMX42x_SREG_GTWAIT = 0x02E2;
inline constexpr uint32_t SAL_IMX42x_SREG_GSDLY = 0x02E3;
inline constexpr uint32_t SAL_IMX42x_SREG_DEPTH = 0x0400;  // bits 5-6 depth, bit 3 h. binning
inline constexpr uint32_t SAL_IMX42x_SREG_MODE_A = 0x0430;
inline constexpr uint32_t SAL_IMX42x_SREG_MODE_B = 0x0431;
inline constexpr uint32_t SAL_IMX42x_SREG_START = 0x063C;
inline constexpr uint32_t SAL_IMX42x_SREG_ID_LOW = 0x0A16;
inline constexpr uint32_t SAL_IMX42x_SREG_ID_HIGH = 0x0A17;
// The IMX425's registers that follow HMAX.
inline constexpr uint32_t SAL_IMX42x_SREG_HMAX_A10 = 0x0802;
inline constexpr uint32_t SAL_IMX42x_SREG_HMAX_A12 = 0x082A;
inline constexpr uint32_t SAL_IMX42x_SREG_HMAX_A8 = 0x0852;
inline constexpr uint32_t SAL_IMX42x_SREG_HMAX_B8 = 0x0866;

// ---- timing constants ----

// One HMAX count, 1/75 us in single precision.
inline constexpr float SAL_IMX42x_HMAX_COUNT_US = 0.013333334f;
// The sensor's fixed exposure offset, 4.997 us.
inline constexpr float SAL_IMX42x_EXPOSURE_ERROR_US = std::bit_cast<float>(0x409FE76Du);
// The line period Initialize starts from (9.546667 us) and its maximum
// (873.6 us).
inline constexpr float SAL_IMX42x_LINE_PERIOD_START_US = std::bit_cast<float>(0x4118BF26u);
inline constexpr float SAL_IMX42x_LINE_PERIOD_MAX_US = std::bit_cast<float>(0x445A6667u);
// A GTWAIT above this is logged (and written all the same).
inline constexpr uint32_t SAL_IMX42x_GTWAIT_LIMIT = 120;

// ---- binning and decimation rows ----

// Types 53 and 54: monochrome 1x1, binning 2x2, decimation 2x2; colour 1x1
// and decimation 2x2. Types 55 and 56: one row, no reduction.
inline constexpr uint32_t SAL_IMX42x_BIN_DEC_MONO_ROWS = 3;
inline constexpr uint32_t SAL_IMX42x_BIN_DEC_COLOUR_ROWS = 2;
extern const BinDecEntry SAL_IMX42x_BinDecMono[SAL_IMX42x_BIN_DEC_MONO_ROWS];
extern const BinDecEntry SAL_IMX42x_BinDecColour[SAL_IMX42x_BIN_DEC_COLOUR_ROWS];
extern const BinDecEntry SAL_IMX42x_BinDecMonoSingle[1];
extern const BinDecEntry SAL_IMX42x_BinDecColourSingle[1];

// ---- the fill ----

// SAL_IMX_Common_Fill_Handlers, then: EnableSensor, DisableSensor, the
// IMX5xx sensor register access and test pattern, the IMX542 file's width
// and offset X, the common exposure mode, Initialize, SetSensorBitDepth,
// SetExposureTime, SetSensorLinePeriod and UpdateSensorMode of this file.
void SAL_IMX42x_Fill_Handlers(SAL_Context* ctx);

// ---- slot handlers ----

// The feature values, the binning rows of the type and colour, the common
// Initialize; unless sensor_init_disabled: sensor off, clock, sensor on and
// every stored feature re-applied through the slots; the exposure mode and
// the pixel format; then (sensor steps only) the binning and the identity
// check, whose failure fails Initialize with -1019. A type outside 53 to 56
// -1019 before any step.
[[nodiscard]] int32_t SAL_IMX42x_Initialize(SAL_Context* ctx);
// Camera registers 70, 67, 68, 69 and 64 := their start words, then
// SAL_IMX42x_InitSensor.
[[nodiscard]] int32_t SAL_IMX42x_EnableSensor(SAL_Context* ctx);
// Standby, then bits 0 and 8 of register 64 cleared.
[[nodiscard]] int32_t SAL_IMX42x_DisableSensor(SAL_Context* ctx);
// The line period: the minimum of the type, horizontal mode and bit depth
// (in whole HMAX counts) into the SensorLinePeriod minimum, a longer request
// truncated to whole counts; HMAX into sensor registers 0x2D8/0x2D9 (and the
// IMX425's dependent registers) and camera register 75; then the exposure
// limits and the exposure again.
[[nodiscard]] int32_t SAL_IMX42x_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
// The exposure in whole lines of the line period (at least one) after the
// sensor's offset: registers 77 (start), 76 (lines + 1), 65 bit 1; the
// achieved time becomes the ExposureTime value. A request below the
// minimum is raised to it. Types 55 and 56 with vertical binning or
// decimation -1009.
[[nodiscard]] int32_t SAL_IMX42x_SetExposureTime(SAL_Context* ctx, float exposure_us);
// 8, 10 or 12 bits (another depth -1019 before anything changes): inside
// standby the camera words, the depth codes, the depth's register rows,
// GTWAIT and GSDLY and the black level; then the line period again.
[[nodiscard]] int32_t SAL_IMX42x_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits);
// After a binning or decimation change (factors 1 or 2, else -1009): the
// maxima of the image, inside standby the mode registers, GTWAIT and GSDLY,
// register 70, a full-size window re-applied through the slots and the line
// period.
[[nodiscard]] int32_t SAL_IMX42x_UpdateSensorMode(SAL_Context* ctx);

// ---- steps of the file ----

// Register 64 bits 7 and 0, the start byte, the register program (keys 0,
// 1, the type's program key and bit-depth key, all in the 12-bit column),
// the fixed start-up registers, the line period, register 65 bit 0, standby
// off. mode is 1 for normal operation (the only one these sensors have).
[[nodiscard]] int32_t SAL_IMX42x_InitSensor(SAL_Context* ctx, uint32_t mode);
// Writes every row of the key of IMX42x_Init_Table in table order with the
// value of the column (0 8 bits, 1 10 bits, 2 12 bits).
[[nodiscard]] int32_t SAL_IMX42x_InitRegisters(SAL_Context* ctx, uint32_t key, uint32_t column);
// The id (sensor registers 0xA16, 0xA17) must be the type's (420, 421, 425,
// 426) and the monochrome bit must match PixelColorFilter; else -1019.
[[nodiscard]] int32_t SAL_IMX42x_CheckSensorType(SAL_Context* ctx);
// *exp_time_error := the sensor's exposure offset.
[[nodiscard]] int32_t SAL_IMX42x_GetExpTimeError(SAL_Context* ctx, float* exp_time_error);
// GTWAIT and GSDLY of the type, horizontal mode and bit depth; -1003 (no
// message) without a row. The selector is not used.
[[nodiscard]] int32_t SAL_IMX42x_GetGTWAIT_Values(SAL_Context* ctx, uint32_t selector, uint32_t* gtwait_value,
                                    uint32_t* gsdly_value);
// Sensor registers 0x2E2 and 0x2E3 and camera register 88.
[[nodiscard]] int32_t SAL_IMX42x_SetGTWAIT_Values(SAL_Context* ctx, uint32_t gtwait, uint32_t gsdly);
// The IMX425's registers 0x802, 0x82A, 0x852 and 0x866 for a line length
// at the current bit depth.
[[nodiscard]] int32_t SAL_IMX42x_UpdateRegistersDependingOnHMAXValue(SAL_Context* ctx, uint32_t hmax);
