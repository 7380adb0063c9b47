// The handlers of the PCIe cameras with the CMV20000 sensor (5120 x 3840
// pixels, 8-bit sensor registers behind the CMV serial interface): the
// exposure counted in sensor clocks with the frame overhead time (FOT)
// register, a PGA of four fixed steps referred to 1.9, the raw black level
// held in twelve bits around 1296, the vertical decimation of the sensor
// modes, and the multi-slope mode with up to two knee points, timed from the
// exposure (knee counts in the sensor, timing words in the camera logic) or
// switched by an external trigger; the fill and Initialize.
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code. Sensor registers are reached through the SetSensorRegister and
// GetSensorRegister slots (the CMV serial access of SAL_CMV.h), camera
// registers through the context's register-write and register-read members.
// The four model selects are generated from camera_models/
// camera_model_selects.csv (SAL_CMV20000_<id>_FillSalHandlers).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Sensor registers.
inline constexpr uint32_t SAL_CMV20000_SREG_SLOPES_EXTERNAL = 15;  // K + 1, 1 when off
inline constexpr uint32_t SAL_CMV20000_SREG_FIRST_LINE_LOW = 24;   // OffsetY x DecimationVertical
inline constexpr uint32_t SAL_CMV20000_SREG_FIRST_LINE_HIGH = 25;
inline constexpr uint32_t SAL_CMV20000_SREG_LINES_LOW = 26;        // Height
inline constexpr uint32_t SAL_CMV20000_SREG_LINES_HIGH = 27;
inline constexpr uint32_t SAL_CMV20000_SREG_DECIMATION_A = 28;     // 29 written 0
inline constexpr uint32_t SAL_CMV20000_SREG_DECIMATION_B = 30;     // 31 written 0
inline constexpr uint32_t SAL_CMV20000_SREG_EXPOSURE_LOW = 32;     // exposure counts
inline constexpr uint32_t SAL_CMV20000_SREG_EXPOSURE_HIGH = 33;
inline constexpr uint32_t SAL_CMV20000_SREG_SLOPES_TIMED = 37;     // K + 1, 1 when off
inline constexpr uint32_t SAL_CMV20000_SREG_KNEE1_LOW = 39;        // knee 1 counts
inline constexpr uint32_t SAL_CMV20000_SREG_KNEE1_HIGH = 40;
inline constexpr uint32_t SAL_CMV20000_SREG_KNEE2_LOW = 42;        // knee 2 counts
inline constexpr uint32_t SAL_CMV20000_SREG_KNEE2_HIGH = 43;
inline constexpr uint32_t SAL_CMV20000_SREG_EXPOSURE_SOURCE = 81;  // 0 internal, 1 external
inline constexpr uint32_t SAL_CMV20000_SREG_FOT = 82;
inline constexpr uint32_t SAL_CMV20000_SREG_TEST_PATTERN = 83;     // 0 off, 1 ramp
inline constexpr uint32_t SAL_CMV20000_SREG_OFFSET_LOW = 88;       // black level, low byte
inline constexpr uint32_t SAL_CMV20000_SREG_OFFSET_HIGH = 89;      // black level, high nibble
inline constexpr uint32_t SAL_CMV20000_SREG_PGA = 93;              // code in bits 2 and 3
inline constexpr uint32_t SAL_CMV20000_SREG_KNEE1_LEVEL_EXTERNAL = 112;
inline constexpr uint32_t SAL_CMV20000_SREG_KNEE2_LEVEL_EXTERNAL = 113;
inline constexpr uint32_t SAL_CMV20000_SREG_KNEE1_LEVEL_TIMED = 114;
inline constexpr uint32_t SAL_CMV20000_SREG_KNEE2_LEVEL_TIMED = 115;
inline constexpr uint32_t SAL_CMV20000_SREG_ADC_GAIN = 126;        // 1 to 63

// Camera registers.
inline constexpr uint32_t SAL_CMV20000_REG_EXPOSURE_MODE = 23;  // bits 1 to 3
inline constexpr uint32_t SAL_CMV20000_REG_MULTI_SLOPE = 75;

// Camera-register 75 words: (K + 2) << 2 with bit 0 for slopes timed by the
// camera logic, bit 1 for externally switched slopes; a knee's timing word
// adds its remaining time in whole microseconds shifted left by 5.
inline constexpr uint32_t SAL_CMV20000_MULTI_SLOPE_TIMED = 0x1;
inline constexpr uint32_t SAL_CMV20000_MULTI_SLOPE_EXTERNAL = 0x2;
inline constexpr uint32_t SAL_CMV20000_KNEE1_TIMING = 0x20000001u;
inline constexpr uint32_t SAL_CMV20000_KNEE2_TIMING = 0x40000001u;
inline constexpr uint32_t SAL_CMV20000_KNEE_TIME_SHIFT = 5;
// Knee levels of the sensor: ORed with this where the knee is in use.
inline constexpr uint32_t SAL_CMV20000_KNEE_LEVEL_ENABLE = 0x40;

// The TriggerSelector value of the multi-slope phase change.
inline constexpr uint32_t SAL_CMV20000_TRIGGER_MULTI_SLOPE = 6;

// Raw black level: value v is written as v - 1296 in twelve-bit two's
// complement.
inline constexpr uint32_t SAL_CMV20000_BLACK_LEVEL_ZERO = 1296;
inline constexpr uint32_t SAL_CMV20000_BLACK_LEVEL_MAX = 3343;

// The PGA steps are referred to this gain (0 dB).
inline constexpr double SAL_CMV20000_PGA_REFERENCE = 1.9;

inline constexpr uint32_t SAL_CMV20000_FOT_MIN = 8;
inline constexpr uint32_t SAL_CMV20000_FOT_MAX = 240;
inline constexpr uint32_t SAL_CMV20000_FOT_DEFAULT = 80;
inline constexpr float SAL_CMV20000_CLOCK_HZ = 120000000.0f;
inline constexpr uint32_t SAL_CMV20000_ADC_GAIN_DEFAULT = 40;
inline constexpr uint32_t SAL_CMV20000_EXPOSURE_COUNTS_MAX = 65535;
inline constexpr uint32_t SAL_CMV20000_WIDTH_MAX = 5120;
inline constexpr uint32_t SAL_CMV20000_HEIGHT_MAX = 3840;

// Sizes of the register initialisation table (17 rows; data in
// sal_cmv20000_init.csv) and of the two sensor mode lists.
inline constexpr uint32_t SAL_CMV20000_INIT_TABLE_BYTES = 612;
inline constexpr uint32_t SAL_CMV20000_MONO_MODE_COUNT = 3;
inline constexpr uint32_t SAL_CMV20000_COLOUR_MODE_COUNT = 5;

// The exposure conversions of the sensor clock f (DeviceClockFrequency cut
// to whole Hz) and the FOT register value fot:
//   time   = (641 counts + 47 fot - 640) x 1e6 / (f / 12), the bracket in
//            unsigned 32-bit arithmetic;
//   counts = 1 below x = 0.51, else x rounded (x + 0.499 cut), where
//            x = (t / p - 1 - 47 fot) / 641 + 1, p = 1e6 / (f / 12) as a
//            float. A NaN x gives 0 counts; counts beyond 32 bits
//            0xFFFFFFFF.
// Counts or a clock of 0 give the "is zero" form and -1009.
[[nodiscard]] int32_t SAL_CMV20000_TimeFromCounts(uint32_t counts, uint32_t fot, float clock_hz,
                                    double* time_us);
[[nodiscard]] int32_t SAL_CMV20000_CountsFromTime(double time_us, uint32_t fot, float clock_hz,
                                    uint32_t* counts);
// The PGA code (0, 4, 8, 12) of a gain in dB referred to 1.9; -1 when the
// linear gain b = 1.9 x 10^(dB/20) is 3 or more, or not a number.
[[nodiscard]] int32_t SAL_CMV20000_PgaCode(float gain_db);
// A knee level: 63 - threshold x 63 / 1000000 in unsigned arithmetic.
[[nodiscard]] uint32_t SAL_CMV20000_KneeLevel(uint32_t threshold);

// The handlers of the slots.
[[nodiscard]] int32_t SAL_CMV20000_Initialize(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_CMV20000_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_CMV20000_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_CMV20000_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_CMV20000_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_CMV20000_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_CMV20000_SetExposureMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_CMV20000_SetFOT(SAL_Context* ctx, uint32_t fot);
[[nodiscard]] int32_t SAL_CMV20000_GetFOT(SAL_Context* ctx, uint32_t* fot);
[[nodiscard]] int32_t SAL_CMV20000_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_CMV20000_GetBlackLevelOffset(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_CMV20000_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_CMV20000_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_CMV20000_GetGain(SAL_Context* ctx, float* gain_db);
// The analog gain of the analog selectors: register 93 := the PGA code; no
// clamping to the Gain range.
[[nodiscard]] int32_t SAL_CMV20000_SetPGAGain(SAL_Context* ctx, float gain_db);
// The ADC gain of Initialize: 1 to 63 in register 126 (else -1019).
[[nodiscard]] int32_t SAL_CMV20000_SetADCGain(SAL_Context* ctx, uint32_t gain);
[[nodiscard]] int32_t SAL_CMV20000_GetADCGain(SAL_Context* ctx, uint32_t* gain);
[[nodiscard]] int32_t SAL_CMV20000_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
[[nodiscard]] int32_t SAL_CMV20000_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_CMV20000_SetTestPattern(SAL_Context* ctx, uint32_t pattern);
[[nodiscard]] int32_t SAL_CMV20000_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_CMV20000_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_CMV20000_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_CMV20000_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_CMV20000_SetTriggerMode(SAL_Context* ctx, uint32_t mode);

// The multi-slope mode.
// TriggerMode under TriggerSelector 6 (the selector is restored after).
[[nodiscard]] int32_t SAL_CMV20000_GetMultiSlopeTriggerMode(SAL_Context* ctx, uint32_t* mode);
// Programs the sensor and camera registers of the multi-slope state: off,
// switched externally (trigger mode on under selector 6) or timed from the
// exposure. The first failing access ends it with its code.
[[nodiscard]] int32_t SAL_CMV20000_CalculateSetHighDynamicRange(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_CMV20000_SetMultiSlopeMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_CMV20000_SetMultiSlopeKneePointCount(SAL_Context* ctx, uint32_t count);
[[nodiscard]] int32_t SAL_CMV20000_SetMultiSlopeKneePointSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_CMV20000_SetMultiSlopeExposureLimit(SAL_Context* ctx, uint32_t limit);
[[nodiscard]] int32_t SAL_CMV20000_SetMultiSlopeSaturationThreshold(SAL_Context* ctx, uint32_t threshold);
[[nodiscard]] int32_t SAL_CMV20000_GetMultiSlopeExposureLimit(SAL_Context* ctx, uint32_t* limit);
[[nodiscard]] int32_t SAL_CMV20000_GetMultiSlopeSaturationThreshold(SAL_Context* ctx, uint32_t* threshold);

// Writes the CMV20000 slots over the default, common and PCIe fills.
void SAL_CMV20000_Fill_Handlers(SAL_Context* ctx);
