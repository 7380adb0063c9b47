/*
 * Drives a CMV12000 image sensor through the handler slots of the sensor-layer context: exposure,
 * gain, bit depth, sensor mode, line window and test patterns. Fill_Handlers installs the
 * functions; Initialize then sets the context's tables and register window, enables the sensor and
 * writes the stored settings through the same setters. Setters turn a camera value into sensor
 * registers and keep it in the context's definition, while the exposure and gain getters turn
 * registers back into camera values. Clock, bit depth, sensor mode and gain base are shared state,
 * so a bit-depth or mode change programs the register table before the exposure that depends on
 * it.
 */
#include "Layers/SAL/B/SAL_CMV12000_Handlers.h"

#include <cmath>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_cmv12000_init.gen.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// The data gives the table in part; its size is that of the rows given, and
// a complete table is 127 rows of 36 bytes.
static_assert(sizeof(SAL_CMV12000_InitTable[0]) * SAL_CMV12000_INIT_TABLE_ROWS ==
              SAL_CMV12000_INIT_TABLE_BYTES);
// Initialize stores sizeof of this array as the context's table size, so the array may be shorter
// than the stated byte count but not longer.
static_assert(sizeof(SAL_CMV12000_InitTable) <= SAL_CMV12000_INIT_TABLE_BYTES);

// The sixteen sensor modes (patterns: 1 mono, 2 Bayer).
const BinDecEntry SAL_CMV12000_SensorModes[SAL_CMV12000_SENSOR_MODE_COUNT] = {
    {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 2}, {1, 1, 2, 1, 1, 1}, {1, 1, 2, 1, 1, 2},
    {1, 1, 1, 2, 1, 1}, {1, 1, 1, 2, 1, 2}, {1, 1, 2, 2, 1, 1}, {1, 1, 2, 2, 1, 2},
    {1, 1, 1, 2, 2, 1}, {1, 1, 1, 2, 2, 2}, {1, 1, 2, 2, 2, 1}, {1, 1, 2, 2, 2, 2},
    {2, 2, 1, 1, 1, 1}, {2, 2, 1, 1, 1, 2}, {2, 2, 2, 1, 1, 1}, {2, 2, 2, 1, 1, 2},
};

// Per mode: readout mode, registers 66, 67, 68, the init table's mode key.
const uint32_t SAL_CMV12000_SensorModeParams[SAL_CMV12000_SENSOR_MODE_COUNT *
                                             SAL_CMV12000_MODE_FIELDS] = {
    0, 0, 1, 9,  0,  0, 0, 1, 9,  0,  0, 0, 1, 9,  0,  0, 0, 1, 9,  0,
    1, 1, 2, 9,  0,  1, 0, 2, 0,  0,  1, 1, 2, 9,  0,  1, 0, 2, 0,  0,
    2, 1, 2, 11, 1,  3, 0, 2, 2,  1,  2, 1, 2, 11, 1,  3, 0, 2, 2,  1,
    4, 0, 1, 13, 2,  4, 0, 1, 13, 2,  5, 1, 1, 4,  2,  5, 1, 1, 4,  2,
};

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_CMV12000_Handlers"};

// Source lines quoted by the failure forms: one per place, so that a log
// names the step that failed.
constexpr int kLineExposureCtx = 212;
// These numbers are only passed on to the failure forms and nothing is computed from them, so
// moving code does not call for changing them.
constexpr int kLineExposureTiming = 218;
constexpr int kLineExposureWriteLow = 223;
constexpr int kLineExposureWriteHigh = 226;
constexpr int kLineExposureLine = 231;
constexpr int kLineGetExposureCtx = 246;
constexpr int kLineGetExposureValue = 247;
constexpr int kLineGetExposureRead = 253;
constexpr int kLineExposureModeCtx = 281;
constexpr int kLineExposureModeSensor = 297;
constexpr int kLineExposureModeRead = 301;
constexpr int kLineExposureModeWrite = 304;
constexpr int kLineGainSelectorCtx = 317;
constexpr int kLineGainCtx = 342;
constexpr int kLineGainDigitalRead = 349;
constexpr int kLineGainDigitalWrite = 352;
constexpr int kLineGainWrite = 361;
constexpr int kLineGainReadBack = 368;
constexpr int kLineGetGainCtx = 376;
constexpr int kLineGetGainValue = 377;
constexpr int kLineGetGainDigital = 383;
constexpr int kLineGetGainRead = 389;
constexpr int kLineBitDepthCtx = 402;
constexpr int kLineBitDepthSettable = 405;
constexpr int kLineBitDepthEnable = 431;
constexpr int kLineModeCtx = 441;
constexpr int kLineModeParams = 444;
constexpr int kLineModeReadout = 455;
constexpr int kLineModeWindow = 470;
constexpr int kLineModeSlots = 473;
constexpr int kLineHeightCtx = 488;
constexpr int kLineHeightSettable = 491;
constexpr int kLineHeightWrite = 499;
constexpr int kLineHeightUpdate = 504;
constexpr int kLineOffsetYCtx = 515;
constexpr int kLineOffsetYSettable = 518;
constexpr int kLineOffsetYWrite = 524;
constexpr int kLineOffsetYUpdate = 528;
// Shared by IsHeight_Settable and IsOffsetY_Settable; the function name in the log tells the two
// apart.
constexpr int kLineSettableCtx = 537;
constexpr int kLineGeneratorCtx = 556;
constexpr int kLineGeneratorCommon = 561;
constexpr int kLinePatternCtx = 570;
constexpr int kLinePatternCommon = 578;
constexpr int kLinePatternWrite = 590;
constexpr int kLineInitCtx = 640;
constexpr int kLineInitCommon = 644;
constexpr int kLineInitCfg = 668;
constexpr int kLineInitRegisters = 671;
constexpr int kLineInitEnable = 674;
constexpr int kLineInitBufferRead = 680;
// Quoted by both writes in StartFrameBuffer, the one that switches the buffer on and the one that
// switches it off.
constexpr int kLineInitBufferWrite = 685;
constexpr int kLineInitBufferWait = 688;
constexpr int kLineInitBufferCommon = 692;
constexpr int kLineInitPixelFormat = 701;
constexpr int kLineInitWindow = 727;
constexpr int kLineInitGenerator = 731;
constexpr int kLineInitPattern = 734;
constexpr int kLineInitFrameCount = 737;
constexpr int kLineInitBurstCount = 740;

// The power stage of the sensor supply: DAC 0, address 0, channel 1,
// calculator 1, 2.2 V, programmed and enabled, no pause.
constexpr PowerStageStep kPowerStage[] = {{0, 0, 1, 1, 2.2, 1, 1, 0}};

// The gain reference of 2x binning, and the least analog gain.
constexpr float kThird = 1.0f / 3.0f;
// This is the float kThird widened to double, so the lower limit is the same 1/3 that the binned
// gain base uses.
constexpr double kAnalogGainMin = 0.3333333432674408;

// PGA code of 1, 2, 3, 4 and the linear gain of code bits 0 to 2.
constexpr uint32_t kPgaCodeOf[5] = {0, 0, 1, 3, 7};
// The inverse of kPgaCodeOf: codes 0, 1, 3 and 7 give 1, 2, 3 and 4. The 0.0 entries stand at
// codes 2, 4, 5 and 6, which PgaCode does not produce. Change both tables together.
constexpr float kPgaGainOf[8] = {1.0f, 2.0f, 0.0f, 3.0f, 0.0f, 0.0f, 0.0f, 4.0f};
// Bit 3 of the code divides the gain by three: code 1 is a gain of 2, code 9 is 2/3.
constexpr uint32_t kPgaThirds = 8;

// The sensor's words of Off and the ramp in register 122.
constexpr uint32_t kPatternOffWord = 32;
constexpr uint32_t kPatternRampWord = 35;

// The ADC set-up of Initialize.
constexpr uint32_t kAdcGain = 200;
constexpr uint32_t kAdcGainMultiplier = 1;
constexpr uint32_t kBlackLevel = 1900;
constexpr uint32_t kBlackLevelMax = 4094;

// The frame buffer's wait for ready: read first, 10 ms between reads,
// bounded by the operation timer (5000 ms when it is disarmed).
constexpr KvPollRule kFrameBufferRule = {KV_POLL_READ_FIRST, KV_POLL_PAUSE_10MS, 0, 1};

// Initialize stores this mode first and ReapplyExposureAndModes writes it later;
// SAL_CMV_ExposureSource turns it into sensor source 0.
constexpr uint32_t kExposureModeTimed = 1;

// Binds this file's name to SAL_Kit_Expect, so that a call site gives only the code, the function
// and the step's number.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// The five-word record of the current sensor mode; null without one.
const uint32_t* ModeParams(const SAL_Context* ctx) {
  if (ctx->sensor_mode_params == nullptr || ctx->sensor_mode_index >= ctx->sensor_mode_count) {
    return nullptr;
  }
  // The table is flat, five words to a mode: mode 12 starts at word 60 and reads 4, 0, 1, 13, 2.
  return ctx->sensor_mode_params + ctx->sensor_mode_index * SAL_CMV12000_MODE_FIELDS;
}

// The readout mode (field 0) of the current sensor mode; a value beyond the
// six modes without one.
constexpr uint32_t kNoReadoutMode = 0xFFFFFFFFu;
[[nodiscard]] uint32_t ReadoutMode(const SAL_Context* ctx) {
  const uint32_t* params = ModeParams(ctx);
  // The substitute value is above 5, so SetHeight and SetOffsetY, which test for at most 5, skip
  // their sensor writes when there is no mode record.
  return params != nullptr ? params[0] : kNoReadoutMode;
}

// The two timing values of the conversions: the low byte of register 82
// and register 85, read from the sensor.
struct Timing {
  uint32_t r82;
  uint32_t r85;
};

[[nodiscard]] int32_t ReadTiming(SAL_Context* ctx, Timing* timing) {
  uint32_t r82 = 0;
  uint32_t r85 = 0;
  int32_t r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV12000_SREG_TIMING_A, &r82);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV12000_SREG_TIMING_B, &r85);
  if (r != GC_ERR_SUCCESS) return r;
  // The formula takes only the low byte of register 82. Masking it here gives both conversion
  // directions the same value, and the output is filled only after both reads succeeded.
  timing->r82 = r82 & 0xFF;
  timing->r85 = r85;
  return GC_ERR_SUCCESS;
}

// The time of counts with the sensor's timing read now.
[[nodiscard]] int32_t TimeOfCounts(SAL_Context* ctx, uint32_t counts, float* time_us) {
  Timing timing{};
  const int32_t r = ReadTiming(ctx, &timing);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = ctx->definition;
  // The clock and the bit depth come from the stored definition, not from the sensor. They must
  // therefore describe what the sensor really runs with, or the time is wrong by the same ratio.
  return SAL_CMV12000_TimeFromCounts(counts, d.DeviceClockFrequency.value, d.SensorBitDepth.value,
                                     timing.r82, timing.r85, time_us);
}

// The counts in registers 71 and 72.
[[nodiscard]] int32_t ReadCounts(SAL_Context* ctx, uint32_t* counts) {
  uint32_t low = 0;
  uint32_t high = 0;
  // The count is spread over two registers, the low 16 bits and the bits above. The caller's
  // variable is written only when both reads succeeded.
  int32_t r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV12000_SREG_EXPOSURE_LOW, &low);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV12000_SREG_EXPOSURE_HIGH, &high);
  if (r != GC_ERR_SUCCESS) return r;
  *counts = low | (high << 16);
  return GC_ERR_SUCCESS;
}

// The image line at which exposure ends, from the counts in the sensor:
// Height - 2 counts + 6, at least 6.
[[nodiscard]] int32_t UpdateExposureLinePosition(SAL_Context* ctx) {
  uint32_t counts = 0;
  const int32_t r = ReadCounts(ctx, &counts);
  if (r != GC_ERR_SUCCESS) return r;
  // Signed 64-bit arithmetic, because twice the count can exceed the height. Height 3072 with 100
  // counts gives 3072 - 200 + 6 = 2878; with 2000 counts it gives -922, which unsigned arithmetic
  // would wrap to a huge line number.
  const int64_t position = static_cast<int64_t>(ctx->definition.Height.value) -
                           2 * static_cast<int64_t>(counts) + SAL_CMV12000_EXPOSURE_LINE_MIN;
  // The clamp comes before the cast to unsigned, so a negative position ends as the minimum line.
  ctx->sensor_exposure_line_pos = position < SAL_CMV12000_EXPOSURE_LINE_MIN
                                      ? SAL_CMV12000_EXPOSURE_LINE_MIN
                                      : static_cast<uint32_t>(position);
  return GC_ERR_SUCCESS;
}

// The three exposure getters share this guard and its two line numbers; the function name passed
// in tells which of them failed.
[[nodiscard]] int32_t GuardExposureGetter(SAL_Context* ctx, const float* exposure_us, const char* function) {
  return SAL_Kit_GuardOutput(kFile, ctx, exposure_us, function, kLineGetExposureCtx,
                             kLineGetExposureValue);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_CMV12000_TimeFromCounts(uint32_t counts, double clock_hz, uint32_t bit_depth,
                                    uint32_t r82, uint32_t r85, float* time_us) {
  // Both refusals return before the output is written, so the caller's variable keeps its old
  // value.
  if (time_us == nullptr) return GC_ERR_INVALID_PARAMETER;
  if (counts < SAL_CMV12000_EXPOSURE_COUNTS_MIN || counts > SAL_CMV12000_EXPOSURE_COUNTS_MAX) {
    return GC_ERR_INVALID_PARAMETER;
  }
  const double period_us = 1000000.0 / clock_hz;
  // One count lasts r85 + 1 clocks, on top of a fixed part of 1 + 34 x r82 clocks. With 11 counts,
  // r85 = 99 and r82 = 2 that is 10 x 100 + 1 + 68 = 1069 clocks. At 100 MHz and 10 bits each
  // lasts 0.1 us, so the answer is 106.9 + 0.499 = 107.399 us.
  const double clocks = (static_cast<double>(counts) - 1.0) * (static_cast<double>(r85) + 1.0) +
                        1.0 + 34.0 * static_cast<double>(r82);
  *time_us = static_cast<float>(clocks * period_us * static_cast<double>(bit_depth) + 0.499);
  return GC_ERR_SUCCESS;
}

// Solves the formula of TimeFromCounts for the count and drops the fraction. With r85 = 99, r82 =
// 2, 100 MHz and 10 bits, 110 us is 1100 clocks; (1100 - 1 - 68) / 100 + 1 = 11.31, so 11 counts.
// A time outside the range is not refused but takes the nearest limit. A change to one formula
// needs the matching change in the other.
uint32_t SAL_CMV12000_CountsFromTime(double time_us, double clock_hz, uint32_t bit_depth,
                                     uint32_t r82, uint32_t r85) {
  const double period_us = 1000000.0 / clock_hz;
  const double x = (time_us / (period_us * static_cast<double>(bit_depth)) - 1.0 -
                    34.0 * static_cast<double>(r82)) /
                       (static_cast<double>(r85) + 1.0) +
                   1.0;
  // Written so that NaN (no clock, no depth) gives the least count.
  if (!(x > SAL_CMV12000_EXPOSURE_COUNTS_MIN)) return SAL_CMV12000_EXPOSURE_COUNTS_MIN;
  // Tested before the cast, because converting a double too large for uint32_t is undefined in
  // C++. An infinite result ends here too.
  if (x >= SAL_CMV12000_EXPOSURE_COUNTS_MAX) return SAL_CMV12000_EXPOSURE_COUNTS_MAX;
  return static_cast<uint32_t>(x);
}

// Converts the time with the timing registers as they stand now, writes the count and then moves
// the exposure line. It must run again after a change of clock, bit depth or timing registers,
// because the sensor holds counts and not a time; SetSensorBitDepth and UpdateSensorMode do so.
int32_t SAL_CMV12000_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static const char* const kFunc = "SAL_CMV12000_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineExposureCtx);
  SAL_CameraDefinition& d = ctx->definition;
  Timing timing{};
  int32_t r = ReadTiming(ctx, &timing);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureTiming);
  const uint32_t counts = SAL_CMV12000_CountsFromTime(
      exposure_us, d.DeviceClockFrequency.value, d.SensorBitDepth.value, timing.r82, timing.r85);
  // The count goes out as 16 low bits and then 8 high bits: 0x186A0 is written as 0x86A0 and 0x01.
  // ReadCounts joins them in the same way.
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV12000_SREG_EXPOSURE_LOW, counts & 0xFFFF);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureWriteLow);
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV12000_SREG_EXPOSURE_HIGH, (counts >> 16) & 0xFF);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureWriteHigh);
  // Keeps the requested time, not the one rounded to whole counts. Bit-depth and mode changes pass
  // this value in again, so repeated changes do not add up rounding losses. It is stored only
  // after both writes succeeded.
  d.ExposureTime.value = exposure_us;
  // Reads the count back from the sensor, so the registers must be written before this step.
  return Expect(UpdateExposureLinePosition(ctx), kFunc, kLineExposureLine);
}

// Computes the time from the count in the sensor rather than returning the stored ExposureTime, so
// the answer shows the rounding to whole counts. A count outside the permitted range is answered
// as an invalid parameter, with the output left as it was.
int32_t SAL_CMV12000_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFunc = "SAL_CMV12000_GetExposureTime";
  int32_t r = GuardExposureGetter(ctx, exposure_us, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t counts = 0;
  r = ReadCounts(ctx, &counts);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineGetExposureRead);
  return TimeOfCounts(ctx, counts, exposure_us);
}

// The limit is fixed in counts, not in time. It shifts with the clock, the bit depth and the
// sensor's timing registers, so it is computed anew on every call and should not be cached across
// such changes.
int32_t SAL_CMV12000_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFunc = "SAL_CMV12000_GetExposureTime_Min";
  const int32_t r = GuardExposureGetter(ctx, exposure_us, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  return TimeOfCounts(ctx, SAL_CMV12000_EXPOSURE_COUNTS_MIN, exposure_us);
}

// As with the minimum, the count is fixed and the time is derived at each call, which costs two
// sensor register reads.
int32_t SAL_CMV12000_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFunc = "SAL_CMV12000_GetExposureTime_Max";
  const int32_t r = GuardExposureGetter(ctx, exposure_us, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  return TimeOfCounts(ctx, SAL_CMV12000_EXPOSURE_COUNTS_MAX, exposure_us);
}

// Checks the context and that acquisition is idle, then the mode, and only then touches registers.
// The shared helper keeps the sensor's exposure source and camera register 23 in step.
int32_t SAL_CMV12000_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_CMV12000_SetExposureMode";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineExposureModeCtx,
                                "SAL_CMV12000_SetExposureMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t source = 0;
  // Timed gives source 0 and TriggerWidth gives source 1. Another mode is refused here, before a
  // register is read or written.
  if (!SAL_CMV_ExposureSource(mode, &source)) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV12000_SetExposureMode Error: Invalid exposure mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  return SAL_CMV_WriteExposureSourceAndMode(
      kFile, ctx, mode, SAL_CMV12000_SREG_EXPOSURE_SOURCE, source, kFunc, kLineExposureModeSensor,
      kLineExposureModeRead, kLineExposureModeWrite);
}

// ---------------------------------------------------------------------------
// Gain

uint32_t SAL_CMV12000_PgaCode(double linear) {
  // Starts from a gain of 1, which is code 0. A NaN input makes the comparisons below false and so
  // keeps this start value.
  uint32_t best_numerator = 1;
  bool best_thirds = false;
  double best_distance = std::fabs(linear - 1.0);
  // Looks for the nearest of 1, 2, 3, 4 and 1/3, 2/3, 3/3, 4/3 by linear distance, not by
  // decibels. The strict comparison keeps the earlier candidate on a tie, so a gain of exactly 1
  // stays code 0 and is not replaced by 3/3.
  for (uint32_t i = 1; i <= 4; ++i) {
    const double whole = static_cast<double>(i);
    const double third = whole / 3.0;
    if (std::fabs(linear - whole) < best_distance) {
      best_distance = std::fabs(linear - whole);
      best_numerator = i;
      best_thirds = false;
    }
    if (std::fabs(linear - third) < best_distance) {
      best_distance = std::fabs(linear - third);
      best_numerator = i;
      best_thirds = true;
    }
  }
  // A gain of 1.3 is nearest to 4/3 (distance 0.033 against 0.3 for 1), which gives 7 + 8 = code
  // 15.
  return kPgaCodeOf[best_numerator] + (best_thirds ? kPgaThirds : 0);
}

// Undoes PgaCode: code 15 has the low bits 7, a gain of 4, and bit 3 set, so it gives 4/3. Bits
// above bit 3 are ignored.
float SAL_CMV12000_PgaGain(uint32_t code) {
  const float whole = kPgaGainOf[code & 7];
  return (code & kPgaThirds) != 0 ? whole / 3.0f : whole;
}

// Sets the Gain range, and for the analog gain also the base, that a following SetGain is clamped
// to and scaled by. Call it before SetGain, and again after a change of binning, since the analog
// range depends on it. It does not write the gain itself.
int32_t SAL_CMV12000_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFunc = "SAL_CMV12000_SetGainSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGainSelectorCtx);
  SAL_CameraDefinition& d = ctx->definition;
  if (SAL_CMV_IsAnalogGainSelector(selector)) {
    if (d.BinningHorizontal.value == 2 || d.BinningVertical.value == 2) {
      // 2x binning: the PGA stays at 1/3, which reads as 0 dB.
      ctx->analog_gain_base = kThird;
      d.Gain.min = SAL_LinearToDecibel(1.0);
      // Base and numerator are both 1/3, so the upper limit equals the lower one, 0 dB. Whatever
      // gain is asked for, the clamp then leads to a linear 1 x 1/3, which is PGA code 8.
      d.Gain.max = SAL_LinearToDecibel(kThird / ctx->analog_gain_base);
    } else {
      ctx->analog_gain_base = 1.0f;
      // Without binning the base is 1 and the range runs from 1/3 to 4, the smallest and largest
      // gains PgaCode can choose.
      d.Gain.min = SAL_LinearToDecibel(kAnalogGainMin);
      d.Gain.max = SAL_LinearToDecibel(4.0 / ctx->analog_gain_base);
    }
  } else if (selector == SAL_CMV_DIGITAL_GAIN_SELECTOR) {
    SAL_CMV_SetDigitalGainLimits(ctx);
  } else {
    // An unknown selector leaves the range, the base and the stored selector unchanged.
    return GC_ERR_NOT_IMPLEMENTED;
  }
  d.GainSelector.value = selector;
  return GC_ERR_SUCCESS;
}

namespace {

// The PGA code of the sensor, referred to the gain base.
[[nodiscard]] int32_t ReadAnalogGain(SAL_Context* ctx, float* gain_db) {
  uint32_t code = 0;
  const int32_t r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV12000_SREG_PGA, &code);
  // Quotes GetGain as the failing function, because this helper is reached through the gain table
  // that serves it.
  if (r != GC_ERR_SUCCESS) return Expect(r, "SAL_CMV12000_GetGain", kLineGetGainRead);
  *gain_db = SAL_LinearToDecibel(SAL_CMV12000_PgaGain(code) / ctx->analog_gain_base);
  return GC_ERR_SUCCESS;
}

// Clamps the request to the current Gain range, multiplies it by the gain base and writes the
// nearest PGA code. The range and the base come from SetGainSelector, which must have run for the
// present binning.
[[nodiscard]] int32_t WriteAnalogGain(SAL_Context* ctx, float gain_db) {
  const uint32_t code = SAL_CMV12000_PgaCode(SAL_CMV_ClampedAnalogGain(ctx, gain_db));
  return Expect(SAL_Kit_WriteSensorRegister(ctx, SAL_CMV12000_SREG_PGA, code),
                "SAL_CMV12000_SetGain", kLineGainWrite);
}

// Connects the shared gain logic to this sensor. The shared code picks the digital gain or the two
// analog functions by GainSelector. The get_gain entry points back to the public getter, so the
// value read after a write goes through the same selection.
constexpr SAL_CMV_Gain kGain = {
    .read_analog = &ReadAnalogGain,
    .write_analog = &WriteAnalogGain,
    .get_gain = &SAL_CMV12000_GetGain,
    .get_function = "SAL_CMV12000_GetGain",
    .line_get_ctx = kLineGetGainCtx,
    .line_get_value = kLineGetGainValue,
    .line_get_digital = kLineGetGainDigital,
    .set_function = "SAL_CMV12000_SetGain",
    .line_set_ctx = kLineGainCtx,
    .line_digital_read = kLineGainDigitalRead,
    .line_digital_write = kLineGainDigitalWrite,
    .line_read_back = kLineGainReadBack,
};

}  // namespace

int32_t SAL_CMV12000_GetGain(SAL_Context* ctx, float* gain_db) {
  return SAL_CMV_GetGain(kFile, ctx, gain_db, kGain);
}

// After the write, Gain.value takes what GetGain reads back, not the request. An analog request
// for a linear gain of 1.3 is therefore kept as the decibel value of 4/3.
int32_t SAL_CMV12000_SetGain(SAL_Context* ctx, float gain_db) {
  return SAL_CMV_SetGain(kFile, ctx, gain_db, kGain);
}

namespace {

// The ADC settings of Initialize.

// Gain 1 to 255 in the low byte of register 116, its high byte kept.
[[nodiscard]] int32_t SetAdcGain(SAL_Context* ctx, uint32_t gain) {
  // Zero is refused along with values above 255; a larger value would spill into the multiplier
  // bits of the same register.
  if (gain < 1 || gain > 255) return GC_ERR_INVALID_PARAMETER;
  uint32_t word = 0;
  int32_t r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV12000_SREG_ADC_GAIN, &word);
  if (r != GC_ERR_SUCCESS) return r;
  // The high byte holds the multiplier bits, so it is kept: 0x0300 with gain 200 becomes 0x03C8.
  return SAL_Kit_WriteSensorRegister(ctx, SAL_CMV12000_SREG_ADC_GAIN, (word & 0xFF00u) | gain);
}

// The range multiplier: bits 8 and 9 of register 116 and register 100.
[[nodiscard]] int32_t SetAdcGainMultiplier(SAL_Context* ctx, uint32_t multiplier) {
  uint32_t bits = 0;
  uint32_t second = 0;
  // Multipliers up to 4 are expressed in register 116 alone. 8 and 16 keep both of its bits set
  // and add 1 or 3 in register 100. An unsupported multiplier is refused before the sensor is
  // touched.
  switch (multiplier) {
    case 1: bits = 0; second = 0; break;
    case 2: bits = 1; second = 0; break;
    case 4: bits = 3; second = 0; break;
    case 8: bits = 3; second = 1; break;
    case 16: bits = 3; second = 3; break;
    default: return GC_ERR_INVALID_PARAMETER;
  }
  uint32_t word = 0;
  int32_t r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV12000_SREG_ADC_GAIN, &word);
  if (r != GC_ERR_SUCCESS) return r;
  // Only bits 8 and 9 change, so the gain in the low byte survives: 0x00C8 with multiplier 4
  // becomes 0x03C8.
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV12000_SREG_ADC_GAIN, (word & ~0x300u) | (bits << 8));
  if (r != GC_ERR_SUCCESS) return r;
  // Written for the small multipliers as well, with 0, so that a value left from 8 or 16 does not
  // stay in force.
  return SAL_Kit_WriteSensorRegister(ctx, SAL_CMV12000_SREG_ADC_RANGE, second);
}

// Black level of the top (register 88) and bottom (87) halves.
[[nodiscard]] int32_t SetBlackLevel(SAL_Context* ctx, uint32_t top, uint32_t bottom) {
  // Both halves are checked before the first write, so a bad value for one does not leave the
  // other changed.
  if (top > kBlackLevelMax || bottom > kBlackLevelMax) return GC_ERR_INVALID_PARAMETER;
  const int32_t r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV12000_SREG_BLACK_TOP, top);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_WriteSensorRegister(ctx, SAL_CMV12000_SREG_BLACK_BOTTOM, bottom);
}

}  // namespace

// ---------------------------------------------------------------------------
// Bit depth and sensor mode

int32_t SAL_CMV12000_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static const char* const kFunc = "SAL_CMV12000_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineBitDepthCtx);
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineBitDepthSettable);

  float maximum = SAL_CMV12000_CLOCK_MAX;
  if (bit_depth == 8) {
    // Only 8 bits has a clock limit that depends on the interface; other depths keep the general
    // maximum and do not ask for the interface type.
    switch (DAL_GetAttrInterfaceType(ctx->DAL_context)) {
      case 1:
      case 4: maximum = SAL_CMV12000_CLOCK_MAX_8BIT_SLOW; break;
      case 2: maximum = SAL_CMV12000_CLOCK_MAX; break;
      default:
        KV_LOG(KV_DL_FATAL, "SAL_CMV12000_SetSensorBitDepth ERROR: invalid interface type\n");
        return GC_ERR_INVALID_PARAMETER;
    }
  }
  // A refused change leaves the clock alone: the running sensor keeps the
  // clock it was started with, which the exposure conversions rely on.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV12000_SetSensorBitDepth ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  d.DeviceClockFrequency.max = maximum;
  // The clock is only ever lowered here. Returning to a depth with a higher limit raises the
  // maximum but leaves the value, so a caller who wants the faster clock must set it.
  if (d.DeviceClockFrequency.value > maximum) d.DeviceClockFrequency.value = maximum;
  // Stored before the steps below because they work from it: the table rows are matched against
  // the depth, and the exposure count scales with it. The clock limit is applied earlier for the
  // same reason, since the enable programs the clock.
  d.SensorBitDepth.value = bit_depth;
  // The register table and the exposure do not stop the change when they
  // fail (the sensor is still enabled and trained), but the first such
  // failure is the answer.
  SAL_Kit_FirstFailure first;
  // Each failure is kept in first.code, which this function answers.
  (void)first.Note(SAL_CMV_InitRegisters(ctx));
  (void)first.Note(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, d.ExposureTime.value));
  (void)first.Note(Expect(SAL_CMV_Enable(ctx), kFunc, kLineBitDepthEnable));
  return first.code;
}

// Brings the sensor and the camera definition to the mode in sensor_mode_index, which the caller
// sets beforehand. The order is register table, mode registers, readout mode, full window, then
// gain and exposure. Gain comes late because its range depends on the binning, and exposure last
// because it reads the sensor's timing registers again.
int32_t SAL_CMV12000_UpdateSensorMode(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_CMV12000_UpdateSensorMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineModeCtx);
  const uint32_t* params = ModeParams(ctx);
  if (params == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "sensor_mode_params", kFunc, kLineModeParams);
  }
  SAL_CameraDefinition& d = ctx->definition;

  // The register table and the mode's sensor fields do not stop the mode
  // change when they fail, but the first such failure is the answer.
  SAL_Kit_FirstFailure first;
  // Each failure is kept in first.code, which this function answers.
  (void)first.Note(SAL_CMV_InitRegisters(ctx));
  // Words 1 to 3 of the mode record go to three consecutive sensor registers, 66 to 68. Mode 8,
  // for example, writes 1, 2 and 11.
  for (uint32_t k = 0; k < 3; ++k) {
    (void)first.Note(
        SAL_Kit_WriteSensorRegister(ctx, SAL_CMV12000_SREG_MODE_FIRST + k, params[1 + k]));
  }
  // The readout mode sits from bit 1 up, so mode 5 is written as 10. Unlike the steps above, a
  // failure here ends the change, before the image dimensions are touched.
  int32_t r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV12000_REG_READOUT_MODE, params[0] << 1);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeReadout);

  // The readout mode's full image, with zero offsets.
  uint32_t width = d.Width.max;
  uint32_t height = d.Height.max;
  // The size belongs to the readout mode, not to the sensor mode: sensor modes 8 and 9 have
  // different readout modes, 2 and 3, and both give 2048 x 1536. An unlisted readout mode keeps
  // the present maxima.
  switch (params[0]) {
    case 0: width = 4096; height = 3072; break;
    case 1: width = 4096; height = 1536; break;
    case 2:
    case 3:
    case 4:
    case 5: width = 2048; height = 1536; break;
    default: break;
  }
  d.WidthMax.value = width;
  d.HeightMax.value = height;
  static constexpr SAL_KitFullWindowRule kFullWindow = {0, 1, 0, SAL_KIT_UPDATE_NONE};
  r = SAL_Kit_ResetFullWindow(kFile, ctx, &kFullWindow, kFunc, kLineModeWindow);
  if (r != GC_ERR_SUCCESS) return r;
  // Once the definition holds the full window, the window steps are run again; a failure here
  // returns before gain and exposure are redone.
  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFunc,
                      kLineModeSlots);
  if (r != GC_ERR_SUCCESS) return r;

  // The gain and the exposure follow the new mode; each runs whatever the
  // one before did, and a failure is the answer like the others.
  (void)first.Note(SAL_Kit_CallSlot(ctx->handlers.SetGainSelector, ctx, 1u));
  (void)first.Note(SAL_Kit_CallSlot(ctx->handlers.SetGain, ctx, d.Gain.value));
  (void)first.Note(SAL_CMV12000_SetExposureTime(ctx, d.ExposureTime.value));
  return first.code;
}

// ---------------------------------------------------------------------------
// Line window

int32_t SAL_CMV12000_SetHeight(SAL_Context* ctx, uint32_t height) {
  static const char* const kFunc = "SAL_CMV12000_SetHeight";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineHeightCtx);
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsHeight_Settable, ctx, height);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHeightSettable);
  // The height is kept once the sensor took it.
  const uint32_t readout = ReadoutMode(ctx);
  // Without a valid sensor mode the register writes are skipped, but the height is still stored
  // and the dependent values updated.
  if (readout <= 5) {
    // Readout modes 4 and 5 need two sensor lines for one image line: a height of 1536 is written
    // as 3072. Modes 0 to 3 take the height as it is. SetOffsetY doubles from mode 1 on, so the
    // two thresholds must not be merged.
    const uint32_t lines = readout >= 4 ? 2 * height : height;
    // The same line count goes into two registers; the second is written only if the first write
    // succeeded.
    r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV12000_SREG_LINES, lines);
    if (r == GC_ERR_SUCCESS) {
      r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV12000_SREG_LINES_AGAIN, lines);
    }
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHeightWrite);
  }
  // Must precede the updates below: the exposure line, for one, is computed from the stored
  // Height.
  ctx->definition.Height.value = height;
  r = SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  // The image header and the exposure line follow the new height; a failed
  // step is the answer (the same height again writes them anew).
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  // The exposure line moves with the height even though the exposure count is unchanged: at 100
  // counts, going from 3072 to 1536 lines moves it from 2878 to 1342.
  if (r == GC_ERR_SUCCESS) r = UpdateExposureLinePosition(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHeightUpdate);
  return GC_ERR_SUCCESS;
}

// Follows the same path as SetHeight: check, sensor write, stored value, dependent values. The
// exposure line is not recomputed, because it depends on the height and the count and not on the
// offset.
int32_t SAL_CMV12000_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static const char* const kFunc = "SAL_CMV12000_SetOffsetY";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineOffsetYCtx);
  // A first line the window check refuses is refused: past the sensor's
  // lines it would leave the height's maximum wrapped below zero.
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsOffsetY_Settable, ctx, offset_y);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineOffsetYSettable);
  // The offset is kept once the sensor took it.
  const uint32_t readout = ReadoutMode(ctx);
  if (readout <= 5) {
    // The first line counts in full sensor lines. From readout mode 1 on, an image offset of 100
    // is written as 200; only mode 0 takes it unchanged.
    const uint32_t first = readout >= 1 ? 2 * offset_y : offset_y;
    r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV12000_SREG_FIRST_LINE, first);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineOffsetYWrite);
  }
  ctx->definition.OffsetY.value = offset_y;
  r = SAL_Common_UpdateDimensionsMAxRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineOffsetYUpdate);
  return GC_ERR_SUCCESS;
}

// SetHeight calls this through its slot before its first register write, so a refused height
// leaves both the sensor and the stored value alone.
int32_t SAL_CMV12000_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  return SAL_CMV_IsHeight_Settable(kFile, ctx, height, "SAL_CMV12000_IsHeight_Settable",
                                   kLineSettableCtx);
}

// The counterpart for SetOffsetY, which asks through the slot before it writes the first line.
int32_t SAL_CMV12000_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  return SAL_CMV_IsOffsetY_Settable(kFile, ctx, offset_y, "SAL_CMV12000_IsOffsetY_Settable",
                                    kLineSettableCtx);
}

// ---------------------------------------------------------------------------
// Test pattern

namespace {

// The sensor's own part of the test pattern logic: the register and the two words it can take. A
// further sensor pattern needs more than an entry here, because the shared handler knows only Off
// and the ramp.
constexpr SAL_CMV_SensorPattern kSensorPattern = {
    .sensor_register = SAL_CMV12000_SREG_TEST_PATTERN,
    .off_word = kPatternOffWord,
    .ramp_word = kPatternRampWord,
    .generator_function = "SAL_CMV12000_SetTestPatternGeneratorSelector",
    .line_generator_ctx = kLineGeneratorCtx,
    .line_generator_common = kLineGeneratorCommon,
    .pattern_function = "SAL_CMV12000_SetTestPattern",
    .acquiring_message = "SAL_CMV12000_SetTestPattern ERROR: acquisition is running\n",
    .line_pattern_ctx = kLinePatternCtx,
    .line_pattern_common = kLinePatternCommon,
    .line_pattern_write = kLinePatternWrite,
};

}  // namespace

int32_t SAL_CMV12000_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector) {
  return SAL_CMV_SetTestPatternGeneratorSelector(kFile, ctx, selector, kSensorPattern);
}

// Where the pattern goes depends on the stored generator selector, so the selector has to be set
// first.
int32_t SAL_CMV12000_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  return SAL_CMV_SetTestPattern(kFile, ctx, pattern, kSensorPattern);
}

// ---------------------------------------------------------------------------
// Initialize

namespace {

constexpr SAL_KitReapplyStep kPixelFormatStep[] = {SAL_KIT_REAPPLY(PixelFormat)};

// The frame buffer of a 64-output camera, by its kind (register 74 bits 29
// to 31): kind 1 is started and waited for, kind 2 goes through the common
// handshake, any other is switched off.
[[nodiscard]] int32_t StartFrameBuffer(SAL_Context* ctx, const char* function) {
  uint32_t word = 0;
  int32_t r = SAL_Kit_ReadCameraRegister(ctx, SAL_CMV12000_REG_FRAME_BUFFER, &word);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitBufferRead);
  // The kind is the top three bits: 0x20000000 is kind 1 and 0x40000000 is kind 2. It is read
  // before the writes below, which go to the same register.
  const uint32_t kind = word >> SAL_CMV12000_FRAME_BUFFER_KIND_SHIFT;
  if (kind == 1) {
    r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV12000_REG_FRAME_BUFFER,
                                    SAL_CMV12000_FRAME_BUFFER_ON);
    if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitBufferWrite);
    // Ready means that every bit of the ready mask is set, not just one of them. The code of each
    // read goes back to the poll along with the flag.
    r = KvHardwareWait_Poll(ctx->op_timer, function, kFrameBufferRule, [&](bool* done) {
      uint32_t status = 0;
      const int32_t read = SAL_Kit_ReadCameraRegister(ctx, SAL_CMV12000_REG_FRAME_BUFFER, &status);
      *done = (status & SAL_CMV12000_FRAME_BUFFER_READY) == SAL_CMV12000_FRAME_BUFFER_READY;
      return read;
    });
    return Expect(r, function, kLineInitBufferWait);
  }
  if (kind == 2) {
    return Expect(SAL_Common_SetFrameBufferEnabled(ctx, 1), function, kLineInitBufferCommon);
  }
  KV_LOG(KV_DL_WARNING, "SAL_CMV12000_Initialize Warning: frame buffer is disabled\n");
  // Switching the buffer off is not an error in itself: the warning is logged, and the answer is
  // that of this write.
  r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV12000_REG_FRAME_BUFFER,
                                  SAL_CMV12000_FRAME_BUFFER_OFF);
  return Expect(r, function, kLineInitBufferWrite);
}

// The ADC, both gains at 0 dB (the analog selector left in force) and the
// black level; the statuses are not looked at.
void SetUpSensorAnalog(SAL_Context* ctx) {
  // The ADC multiplier and gain share register 116, and each setter keeps the other's bits. Each
  // selector comes before its SetGain, since that acts on the stored selector; the digital gain
  // goes first so that the analog selector is the one left in force.
  SAL_Handlers& s = ctx->handlers;
  (void)SetAdcGainMultiplier(ctx, kAdcGainMultiplier);
  (void)SetAdcGain(ctx, kAdcGain);
  (void)SAL_Kit_CallSlot(s.SetGainSelector, ctx, SAL_CMV_DIGITAL_GAIN_SELECTOR);
  (void)SAL_Kit_CallSlot(s.SetGain, ctx, 0.0f);
  (void)SAL_Kit_CallSlot(s.SetGainSelector, ctx, 1u);
  (void)SAL_Kit_CallSlot(s.SetGain, ctx, 0.0f);
  (void)SetBlackLevel(ctx, kBlackLevel, kBlackLevel);
}

// Exposure, exposure mode, the binning and decimation selectors, patterns
// and factors with their stored values; the statuses are not looked at.
void ReapplyExposureAndModes(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  (void)SAL_CMV12000_SetExposureTime(ctx, d.ExposureTime.value);
  (void)SAL_CMV12000_SetExposureMode(ctx, d.ExposureMode.value);
  (void)SAL_SetBinningSelector(ctx, d.BinningSelector.value);
  (void)SAL_SetDecimationSelector(ctx, d.DecimationSelector.value);
  (void)SAL_SetBinningHorizontalPattern(ctx, d.BinningHorizontalPattern.value);
  (void)SAL_SetBinningVerticalPattern(ctx, d.BinningVerticalPattern.value);
  // The decimation patterns are not restored from their own stored values but take those of
  // binning, and only after the binning setters have run.
  d.DecimationHorizontalPattern.value = d.BinningHorizontalPattern.value;
  d.DecimationVerticalPattern.value = d.BinningVerticalPattern.value;
  (void)SAL_SetDecimationHorizontalPattern(ctx, d.DecimationHorizontalPattern.value);
  (void)SAL_SetDecimationVerticalPattern(ctx, d.DecimationVerticalPattern.value);
  (void)SAL_SetBinningVertical(ctx, d.BinningVertical.value);
  (void)SAL_SetBinningHorizontal(ctx, d.BinningHorizontal.value);
  (void)SAL_SetDecimationVertical(ctx, d.DecimationVertical.value);
  (void)SAL_SetDecimationHorizontal(ctx, d.DecimationHorizontal.value);
}

}  // namespace

// Powers the sensor, runs the common initialisation, fills the context, then starts the interface
// and writes the stored settings. It works largely through the handler slots, so Fill_Handlers
// must have run before. The steps up to the enable, the window and the test pattern end it on
// failure; the power stage, the analog set-up and the exposure and binning settings do not.
int32_t SAL_CMV12000_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_CMV12000_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);
  (void)SAL_CMV_PowerStageTable(ctx, kPowerStage);
  int32_t r = Expect(SAL_Common_Initialize(ctx), kFunc, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;

  SAL_CameraDefinition& d = ctx->definition;
  // The tables, the mode index and the register window must be in place before
  // SAL_CMV_InitRegisters below, which picks its rows by sensor mode and writes them through the
  // SetSensorRegister slot.
  ctx->sensor_register_init_table = SAL_CMV12000_InitTable;
  ctx->sensor_register_init_table_size = sizeof(SAL_CMV12000_InitTable);
  ctx->sensor_mode_table = SAL_CMV12000_SensorModes;
  ctx->sensor_mode_count = SAL_CMV12000_SENSOR_MODE_COUNT;
  ctx->sensor_mode_params = SAL_CMV12000_SensorModeParams;
  d.SensorBlackLevelOffsetRaw.value = 0;
  d.BinningSelector.value = 0;
  d.DecimationSelector.value = 0;
  // Only stored here; ReapplyExposureAndModes writes it to the sensor and the camera register once
  // the sensor is enabled.
  d.ExposureMode.value = kExposureModeTimed;
  ctx->sensor_mode_index = 0;
  SAL_CMV_SetRegisterWindow(ctx, 16);

  // The sensor interface runs and the registers are programmed even while
  // sensor initialisation is disabled; the enable leaves the sensor alone
  // then.
  r = Expect(SAL_CMV_CFG(ctx, 1, 0, 0), kFunc, kLineInitCfg);
  if (r != GC_ERR_SUCCESS) return r;
  // Pauses between the interface configuration and the first register writes. The configuration
  // word is 1 + 4 x the depth code, so 5 at 10 bits.
  Sleep(1);
  r = Expect(SAL_CMV_InitRegisters(ctx), kFunc, kLineInitRegisters);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_CMV_Enable(ctx), kFunc, kLineInitEnable);
  if (r != GC_ERR_SUCCESS) return r;

  // The buffer is started only for the 64-output configuration, and not while sensor
  // initialisation is disabled. Otherwise a failed start would end Initialize.
  if (d.SensorOutputChannelCount.value == SAL_CMV12000_FRAME_BUFFER_OUTPUTS &&
      ctx->sensor_init_disabled == 0) {
    r = StartFrameBuffer(ctx, kFunc);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = SAL_Kit_Reapply(kFile, ctx, kPixelFormatStep, 1, kFunc, kLineInitPixelFormat);
  if (r != GC_ERR_SUCCESS) return r;
  // Skipped while sensor initialisation is disabled, whereas the exposure and binning settings
  // after it are applied in either case.
  if (ctx->sensor_init_disabled == 0) SetUpSensorAnalog(ctx);
  ReapplyExposureAndModes(ctx);
  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFunc,
                      kLineInitWindow);
  if (r != GC_ERR_SUCCESS) return r;

  // The generator is chosen before the pattern, because SetTestPattern sends the pattern to
  // whichever generator is stored.
  d.TestPatternGeneratorSelector.value = SAL_CMV_SENSOR_GENERATOR;
  r = Expect(SAL_CMV12000_SetTestPatternGeneratorSelector(ctx, SAL_CMV_SENSOR_GENERATOR), kFunc,
             kLineInitGenerator);
  if (r != GC_ERR_SUCCESS) return r;
  d.TestPattern.value = SAL_CMV_PATTERN_OFF;
  // With the sensor's generator selected, Off is written to the sensor's pattern register as the
  // word 32.
  r = Expect(SAL_CMV12000_SetTestPattern(ctx, SAL_CMV_PATTERN_OFF), kFunc, kLineInitPattern);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_CMV_ResetFrameCounts(kFile, ctx, kFunc, kLineInitFrameCount, kLineInitBurstCount);
}

// Fills the context's slots with this sensor's functions and touches no hardware; a null context
// is ignored. It has to run before Initialize and the other setters, which call one another
// through these slots.
void SAL_CMV12000_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& s = ctx->handlers;
  s.SetDeviceClockFrequency = &SAL_CMV_SetDeviceClockFrequency;
  s.Initialize = &SAL_CMV12000_Initialize;
  s.SetExposureMode = &SAL_CMV12000_SetExposureMode;
  s.UpdateSensorMode = &SAL_CMV12000_UpdateSensorMode;
  s.SetExposureTime = &SAL_CMV12000_SetExposureTime;
  s.GetExposureTime = &SAL_CMV12000_GetExposureTime;
  s.GetExposureTime_Min = &SAL_CMV12000_GetExposureTime_Min;
  s.GetExposureTime_Max = &SAL_CMV12000_GetExposureTime_Max;
  s.SetGainSelector = &SAL_CMV12000_SetGainSelector;
  s.SetGain = &SAL_CMV12000_SetGain;
  s.GetGain = &SAL_CMV12000_GetGain;
  s.SetSensorBitDepth = &SAL_CMV12000_SetSensorBitDepth;
  s.SetTestPattern = &SAL_CMV12000_SetTestPattern;
  s.SetTestPatternGeneratorSelector = &SAL_CMV12000_SetTestPatternGeneratorSelector;
  s.SetHeight = &SAL_CMV12000_SetHeight;
  s.IsHeight_Settable = &SAL_CMV12000_IsHeight_Settable;
  s.SetOffsetY = &SAL_CMV12000_SetOffsetY;
  s.IsOffsetY_Settable = &SAL_CMV12000_IsOffsetY_Settable;
  SAL_Common_Fill_BinningDecimation(ctx);
  // The two register slots carry sensor register access, including the register table that
  // SAL_CMV_InitRegisters writes, so they are needed as early as Initialize.
  s.SetSensorRegister = &SAL_CMV_SetSensorRegister;
  s.GetSensorRegister = &SAL_CMV_GetSensorRegister;
}
