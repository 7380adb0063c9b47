/*
 * Drives the CMV20000 sensor behind a table of handler slots: each handler checks its input,
 * writes sensor or camera registers, and then keeps the accepted value in the context's
 * definition. Exposure time and sensor counts are converted into each other with the live FOT
 * register and the device clock, so a change of either shifts the meaning of the counts already in
 * the sensor. The multi-slope state lives in the definition and two per-knee arrays, and one
 * routine turns that state into registers whenever the mode, a knee value, the exposure time or
 * the phase-change trigger mode changes. If that routine fails, its callers switch multi-slope
 * off. The fill must run before Initialize, since Initialize and several handlers reach their
 * partners through the slots.
 */
#include "Layers/SAL/B/SAL_CMV20000_Handlers.h"

#include <cmath>
#include <limits>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_cmv20000_init.gen.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// The generated table is handed on as a pointer and a byte size, so a row gained or lost, or a
// changed row layout, has to stop the build here.
static_assert(sizeof(SAL_CMV20000_InitTable) == SAL_CMV20000_INIT_TABLE_BYTES);
static_assert(sizeof(SAL_CMV20000_InitTable) / sizeof(SAL_CMV20000_InitTable[0]) == 17);

namespace {

// Goes with each failure report, so that a log entry names the source as well as the function and
// the step.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_CMV20000_Handlers"};

// Source lines quoted by the failure forms: one per place, so that a log
// names the step that failed.
constexpr int kLineConvertCounts = 121;
constexpr int kLineConvertClock = 124;
constexpr int kLineFotCtx = 168;
constexpr int kLineFotSettable = 171;
constexpr int kLineFotWrite = 174;
constexpr int kLineGetFotCtx = 181;
constexpr int kLineGetFotValue = 182;
constexpr int kLineGetFotRead = 186;
constexpr int kLineExposureCtx = 198;
constexpr int kLineExposureFot = 201;
constexpr int kLineExposureConvert = 204;
constexpr int kLineExposureWriteLow = 212;
constexpr int kLineExposureWriteHigh = 215;
constexpr int kLineExposureMultiSlope = 220;
constexpr int kLineGetExposureCtx = 241;
constexpr int kLineGetExposureValue = 242;
constexpr int kLineGetExposureRead = 247;
constexpr int kLineGetExposureConvert = 252;
constexpr int kLineExposureModeCtx = 284;
constexpr int kLineExposureModeSource = 301;
constexpr int kLineExposureModeRead = 305;
constexpr int kLineExposureModeWrite = 306;
constexpr int kLineBlackCtx = 314;
constexpr int kLineBlackWriteLow = 323;
constexpr int kLineBlackWriteHigh = 326;
constexpr int kLineGetBlackCtx = 333;
constexpr int kLineGetBlackValue = 334;
constexpr int kLineGetBlackReadLow = 339;
constexpr int kLineGetBlackReadHigh = 342;
constexpr int kLinePgaCtx = 361;
constexpr int kLinePgaWrite = 372;
constexpr int kLineGainSelectorCtx = 379;
constexpr int kLineGainSelectorReadBack = 393;
constexpr int kLineGainCtx = 400;
constexpr int kLineGainAnalog = 405;
constexpr int kLineGainDigitalRead = 409;
constexpr int kLineGainDigitalWrite = 411;
constexpr int kLineGainReadBack = 418;
constexpr int kLineGetGainCtx = 426;
constexpr int kLineGetGainValue = 427;
constexpr int kLineGetGainDigital = 433;
constexpr int kLineGetGainRead = 439;
constexpr int kLineAdcCtx = 447;
constexpr int kLineAdcWrite = 452;
constexpr int kLineGetAdcCtx = 457;
constexpr int kLineGetAdcValue = 458;
constexpr int kLineGetAdcRead = 461;
constexpr int kLineBitDepthCtx = 467;
constexpr int kLineBitDepthSettable = 470;
constexpr int kLineGeneratorCtx = 477;
constexpr int kLineGeneratorCommon = 480;
constexpr int kLinePatternCtx = 487;
constexpr int kLinePatternCommon = 496;
constexpr int kLinePatternWrite = 508;
constexpr int kLineHeightCtx = 517;
constexpr int kLineHeightSettable = 520;
constexpr int kLineHeightUpdate = 526;
constexpr int kLineOffsetYCtx = 536;
constexpr int kLineOffsetYSettable = 539;
constexpr int kLineOffsetYWrite = 545;
constexpr int kLineOffsetYUpdate = 550;
constexpr int kLineSettableCtx = 557;
constexpr int kLineTriggerModeCtx = 574;
constexpr int kLineTriggerModeCommon = 576;
constexpr int kLineMsTriggerCtx = 586;
constexpr int kLineMsTriggerValue = 587;
constexpr int kLineMsTriggerStep = 593;
constexpr int kLineHdrCtx = 607;
constexpr int kLineHdrOff = 614;
constexpr int kLineHdrTrigger = 622;
constexpr int kLineHdrExternal = 628;
constexpr int kLineHdrFot = 637;
constexpr int kLineHdrKnee2 = 645;
constexpr int kLineHdrKnee1 = 655;
constexpr int kLineHdrLevels = 663;
constexpr int kLineHdrEnable = 668;
constexpr int kLineMsModeCtx = 680;
constexpr int kLineMsModeSettable = 682;
constexpr int kLineMsModeCalc = 690;
// Shared by the setters for count, selector, limit and threshold, where the function name in the
// report makes the difference.
constexpr int kLineMsValueCtx = 700;
constexpr int kLineMsValueSettable = 703;
constexpr int kLineMsValueCalc = 712;
constexpr int kLineMsGetCtx = 760;
constexpr int kLineMsGetValue = 761;
constexpr int kLineModeCtx = 780;
constexpr int kLineModeDecimation = 800;
constexpr int kLineModeWindow = 812;
constexpr int kLineInitCtx = 830;
constexpr int kLineInitCommon = 833;
constexpr int kLineInitCfg = 862;
constexpr int kLineInitRegisters = 867;
constexpr int kLineInitEnable = 870;
constexpr int kLineInitFeatures = 886;
constexpr int kLineInitGenerator = 892;
constexpr int kLineInitPattern = 896;
constexpr int kLineInitFrameCount = 899;
constexpr int kLineInitBurstCount = 902;
constexpr int kLineInitMultiSlope = 912;

// The sensor modes: with a mono sensor no binning and the vertical
// decimations 1, 2 and 4 (pattern 1); with a colour sensor the Bayer
// patterns, and the vertical decimations 2 and 4 also as mono rows.
constexpr BinDecEntry kMonoModes[SAL_CMV20000_MONO_MODE_COUNT] = {
    {1, 1, 1, 1, 1, 1},
    {1, 1, 1, 2, 1, 1},
    {1, 1, 1, 4, 1, 1},
};
// Decimation 2 and 4 appear twice each, and the two rows differ only in their last field. The mono
// list is shorter than this one, so the parameter array below, sized for this list, covers both.
constexpr BinDecEntry kColourModes[SAL_CMV20000_COLOUR_MODE_COUNT] = {
    {1, 1, 2, 1, 1, 2}, {1, 1, 2, 2, 1, 2}, {1, 1, 2, 2, 1, 1},
    {1, 1, 2, 4, 1, 2}, {1, 1, 2, 4, 1, 1},
};
// Five i32 per mode, all 0: the init table's mode key is 0 in every mode.
constexpr uint32_t kSensorModeParams[SAL_CMV20000_COLOUR_MODE_COUNT * 5] = {};
// Initialize takes the mono mode list for this value and the colour list for every other one.
constexpr uint32_t kPixelColorFilterMono = 1;

// The PGA: the code's gains (by bits 2 and 3 of register 93) over 1.9, and
// the upper bounds of the codes 0, 4 and 8 (linear).
constexpr double kPgaRatio[4] = {0.8421052694320679, 1.0, 1.1842105388641357,
                                 1.3421052694320679};
// The bounds are exclusive: a scaled gain of 1.75 already belongs to code 4. The last entry is
// also the refusal limit, so 3.0 and above has no code.
constexpr double kPgaBounds[4] = {1.75, 2.025, 2.4, 3.0};
constexpr double kGainMinAnalog = 0.8421052694320679;  // 1.6 / 1.9
constexpr double kGainMaxAnalog = 1.3421052694320679;  // 2.55 / 1.9

// The raw black level: value - 1296 in twelve-bit two's complement.
constexpr SAL_CMV_BlackLevelPair kBlackLevel = {
    SAL_CMV20000_SREG_OFFSET_LOW, SAL_CMV20000_SREG_OFFSET_HIGH, SAL_CMV20000_BLACK_LEVEL_ZERO,
    4096, GC_ERR_INVALID_VALUE};
// The largest level the writer takes is the advertised maximum.
static_assert(SAL_CMV20000_BLACK_LEVEL_MAX - kBlackLevel.zero == kBlackLevel.modulus / 2 - 1);

// Both ends are allowed. SetADCGain refuses 0 and 64 before any register is touched.
constexpr uint32_t kAdcGainMin = 1;
constexpr uint32_t kAdcGainMax = 63;

// Exposure limits and saturation thresholds are whole millionths, so 800000 means 80 %.
constexpr uint32_t kMillionths = 1000000;
// The level for a threshold of 0; higher thresholds count down from here towards 0.
constexpr uint32_t kKneeLevelTop = 63;

constexpr uint32_t kExposureTimed = 1;
// With multi-slope off, this is the one mode for which the calculation sets the exposure source
// register to 1.
constexpr uint32_t kExposureTriggerWidth = 2;

// Binds this source's name to the shared failure report. Callers pass successes through it too and
// return its answer directly, so it may stand at the end of a handler without a check before it.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// A 16-bit value in two sensor registers, low byte first; the first failure
// is answered.
[[nodiscard]] int32_t WriteSensorPair(SAL_Context* ctx, uint32_t low, uint32_t high, uint32_t value) {
  // 0x1234 goes out as 0x34 and then 0x12. Bits above 15 are dropped without an error, so callers
  // must have checked the range. If the second write fails, the sensor already holds the new low
  // byte.
  int32_t r = SAL_Kit_WriteSensorRegister(ctx, low, value & 0xFF);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_WriteSensorRegister(ctx, high, (value >> 8) & 0xFF);
  return r;
}

// The output is assigned only after both reads succeed, so a caller's earlier value survives a
// failure. Words 0x34 and 0x12 give 0x1234.
[[nodiscard]] int32_t ReadSensorPair(SAL_Context* ctx, uint32_t low, uint32_t high, uint32_t* value) {
  uint32_t lo = 0;
  uint32_t hi = 0;
  int32_t r = SAL_Kit_ReadSensorWord(ctx, low, &lo);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_ReadSensorWord(ctx, high, &hi);
  if (r == GC_ERR_SUCCESS) *value = lo | (hi << 8);
  return r;
}

// The 16-bit FOT value of sensor register 82.
[[nodiscard]] int32_t ReadFot(SAL_Context* ctx, uint32_t* fot) {
  // Read into a local first, so that a failed read leaves the caller's value as it was.
  uint32_t value = 0;
  const int32_t r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV20000_SREG_FOT, &value);
  if (r == GC_ERR_SUCCESS) *fot = value & 0xFFFF;
  return r;
}

// The knee time of a timing word sits in bits 5 to 28, below the knee flags
// (bits 29 and 30): at most 2^24 - 1 whole microseconds.
constexpr uint32_t kKneeTimeMax = (SAL_CMV20000_KNEE1_TIMING >> SAL_CMV20000_KNEE_TIME_SHIFT) - 1;
// The largest time must stay below the lower knee flag, or a long time would select the wrong
// knee: 16777215 shifted by 5 is 536870880, just under bit 29 at 536870912. Bit 0 of the timing
// constant is masked out because it lies below the time field.
static_assert((kKneeTimeMax << SAL_CMV20000_KNEE_TIME_SHIFT) <
              (SAL_CMV20000_KNEE1_TIMING & ~1u));

// The whole microseconds of a knee's time from the start of the exposure.
// A knee whose rounded remaining time reaches past the exposure starts with
// it (0); a time beyond the word's field or not a number is refused.
[[nodiscard]] bool KneeTimeOf(double time_us, uint32_t* whole_us) {
  // The comparison is negated so that NaN, for which each comparison is false, is refused as well.
  // 16777215.9 passes, because the cast truncates it to 16777215, which still fits.
  if (!(time_us < static_cast<double>(kKneeTimeMax) + 1.0)) return false;
  *whole_us = time_us > 0.0 ? static_cast<uint32_t>(time_us) : 0;
  return true;
}

// The sensor clock in whole Hz (NaN and negative values 0).
[[nodiscard]] uint32_t WholeHz(float clock_hz) {
  // Written as a negation to catch NaN too. The 0 it yields is then refused by both conversions as
  // a zero frequency, which keeps them from dividing by zero.
  if (!(clock_hz > 0.0f)) return 0;
  // Casting a float beyond the target range is undefined, so large values are capped first. As a
  // float the limit rounds to 2^32, and the next smaller float fits into 32 bits.
  if (clock_hz >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(clock_hz);
}

// Time of the counts at the context's clock and the given FOT.
[[nodiscard]] int32_t TimeOf(SAL_Context* ctx, uint32_t counts, uint32_t fot, double* time_us) {
  // Binds the conversion to the clock in the definition. The FOT stays an argument, so that one
  // register read can serve several conversions.
  return SAL_CMV20000_TimeFromCounts(counts, fot, ctx->definition.DeviceClockFrequency.value,
                                     time_us);
}

// The inverse of TimeOf, with the same clock. Times are rounded to whole counts, so going there
// and back rarely returns the exact time.
[[nodiscard]] int32_t CountsOf(SAL_Context* ctx, double time_us, uint32_t fot, uint32_t* counts) {
  return SAL_CMV20000_CountsFromTime(time_us, fot, ctx->definition.DeviceClockFrequency.value,
                                     counts);
}

// Exposure-line position of the image header: Height + 6 - 2 x the counts
// in registers 32 and 33, at least 0. A failed read leaves it.
void UpdateExposureLinePosition(SAL_Context* ctx) {
  // Reads the counts back from the sensor, so the position follows what the registers hold.
  // Callers must have stored the new Height first.
  uint32_t counts = 0;
  if (ReadSensorPair(ctx, SAL_CMV20000_SREG_EXPOSURE_LOW, SAL_CMV20000_SREG_EXPOSURE_HIGH,
                     &counts) != GC_ERR_SUCCESS) {
    return;
  }
  // Signed 64-bit arithmetic lets a long exposure go negative instead of wrapping. With Height
  // 3840, 100 counts give 3846 - 200 = 3646, and 1923 counts or more give 0.
  const int64_t position =
      static_cast<int64_t>(ctx->definition.Height.value) + 6 - 2 * static_cast<int64_t>(counts);
  ctx->sensor_exposure_line_pos = position < 0 ? 0 : static_cast<uint32_t>(position);
}

[[nodiscard]] bool MultiSlopeOn(const SAL_Context* ctx) { return ctx->definition.MultiSlopeMode.value != 0; }

// After a failed multi-slope change: multi-slope off in the context and, as
// far as the sensor takes it, on the sensor (one slope each way, the plain
// camera word, the exposure source of the exposure mode), so that neither
// half-programmed knees nor a changed exposure source stay behind. The
// change's own failure is the answer.
void LeaveMultiSlopeOff(SAL_Context* ctx) {
  // Must be cleared before the call below: the calculation branches on this value and would
  // otherwise program the knees once more.
  ctx->definition.MultiSlopeMode.value = 0;
  static_cast<void>(SAL_CMV20000_CalculateSetHighDynamicRange(ctx));
}

}  // namespace

// ---------------------------------------------------------------------------
// Conversions

int32_t SAL_CMV20000_TimeFromCounts(uint32_t counts, uint32_t fot, float clock_hz,
                                    double* time_us) {
  // One count is 641 steps of 12 clock periods, except that the first counts as a single step; the
  // FOT adds 47 steps per unit. At 480 MHz a step is 0.025 us, so 6 counts with FOT 20 give 3846 +
  // 940 - 640 = 4146 steps, or 103.65 us.
  static const char* const kFunc = "CMV20000_Exp_Get_TimeUs_from_Counts";
  if (time_us == nullptr) return SAL_Kit_ArgumentZero(kFile, "time", kFunc, kLineConvertCounts);
  // Zero would make the bracket below wrap when the FOT is small, since 640 is subtracted from an
  // unsigned sum. An exposure register pair reading 0 therefore ends in an error, not in a time.
  if (counts == 0) return SAL_Kit_ArgumentZero(kFile, "counts", kFunc, kLineConvertCounts);
  const uint32_t f = WholeHz(clock_hz);
  if (f == 0) return SAL_Kit_ArgumentZero(kFile, "frequency", kFunc, kLineConvertClock);
  // Computed in 32 bits, so it holds for counts up to about 6.7 million (2^32 / 641).
  // ProgramTimedKnee converts first and checks the count afterwards, so a larger count is still
  // refused there.
  const uint32_t bracket = 641u * counts + 47u * fot - 640u;
  *time_us = static_cast<double>(bracket) * (1000000.0 / (static_cast<double>(f) / 12.0));
  return GC_ERR_SUCCESS;
}

int32_t SAL_CMV20000_CountsFromTime(double time_us, uint32_t fot, float clock_hz,
                                    uint32_t* counts) {
  // Solves the equation of TimeFromCounts for the counts. At 480 MHz with FOT 20, 100 us are 4000
  // steps: (4000 - 1 - 940) / 641 + 1 = 5.77, which becomes 6 counts. Success does not mean the
  // count is usable, so callers still have to check its range.
  static const char* const kFunc = "CMV20000_Exp_Get_Counts_from_TimeUs";
  if (counts == nullptr) return SAL_Kit_ArgumentZero(kFile, "counts", kFunc, kLineConvertCounts);
  const uint32_t f = WholeHz(clock_hz);
  if (f == 0) return SAL_Kit_ArgumentZero(kFile, "frequency", kFunc, kLineConvertClock);
  const float p = static_cast<float>(1000000.0 / (static_cast<double>(f) / 12.0));
  const double x = (time_us / p - 1.0 - 47.0 * fot) / 641.0 + 1.0;
  // Times shorter than the fixed FOT part land here and become the least count, 1. NaN fails this
  // test and yields 0, and huge times yield the 32-bit maximum. Adding 0.499 before the cast
  // rounds to the nearest count, with an exact half going down: 1.5 gives 1 and 1.51 gives 2.
  if (x < 0.51) {
    *counts = 1;
  } else if (!(x == x)) {
    *counts = 0;
  } else if (x + 0.499 >= 4294967295.0) {
    *counts = std::numeric_limits<uint32_t>::max();
  } else {
    *counts = static_cast<uint32_t>(x + 0.499);
  }
  return GC_ERR_SUCCESS;
}

// Scales the linear gain by the reference and takes the first step whose bound lies above it; -1
// means no step fits. The code is the step times 4, which places it in bits 2 and 3: a scaled gain
// of 1.9 is under 2.025, answers 4, and reads back as ratio 1.0.
int32_t SAL_CMV20000_PgaCode(float gain_db) {
  const double b = static_cast<double>(SAL_DecibelToLinear(gain_db)) * SAL_CMV20000_PGA_REFERENCE;
  // Refuses NaN, which would otherwise fail all the bound checks one by one, and negative
  // products.
  if (!(b >= 0.0)) return -1;
  for (int32_t step = 0; step < 4; ++step) {
    if (b < kPgaBounds[step]) return step * 4;
  }
  return -1;
}

// Maps a threshold in millionths to a falling six-bit level. 600000 gives 600000 x 63 / 1000000 =
// 37 after truncation, so level 26; 0 gives 63 and 1000000 gives 0. The multiplication has to come
// first, because dividing first would lose everything below a full million. Thresholds must stay
// within 0 to 1000000, as the subtraction is unsigned.
uint32_t SAL_CMV20000_KneeLevel(uint32_t threshold) {
  return kKneeLevelTop - threshold * kKneeLevelTop / kMillionths;
}

// ---------------------------------------------------------------------------
// FOT and exposure

int32_t SAL_CMV20000_SetFOT(SAL_Context* ctx, uint32_t fot) {
  // Writes the sensor register and nothing else: neither the definition's FOT value nor the
  // exposure counts change here. Each FOT unit adds 47 steps to the exposure, so to keep a given
  // time after a change the exposure has to be set again.
  static const char* const kFunc = "SAL_CMV20000_SetFOT";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineFotCtx);
  // The range check belongs to the slot and must come before the write, since the mask below would
  // quietly shorten a value above 65535.
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsFOT_Settable, ctx, fot);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineFotSettable);
  return Expect(SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_FOT, fot & 0xFFFF), kFunc,
                kLineFotWrite);
}

// Answers what the sensor holds now and not a stored value, so it needs a reachable sensor.
int32_t SAL_CMV20000_GetFOT(SAL_Context* ctx, uint32_t* fot) {
  static const char* const kFunc = "SAL_CMV20000_GetFOT";
  const int32_t r = SAL_Kit_GuardOutput(kFile, ctx, fot, kFunc, kLineGetFotCtx, kLineGetFotValue);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(ReadFot(ctx, fot), kFunc, kLineGetFotRead);
}

// Reads the FOT, converts the time, writes the counts, then updates what depends on them: the
// stored time, the header's line position and the knees. The FOT comes from the sensor each time
// because the same time needs fewer counts when the FOT is longer.
int32_t SAL_CMV20000_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static const char* const kFunc = "SAL_CMV20000_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineExposureCtx);
  uint32_t fot = 0;
  int32_t r = ReadFot(ctx, &fot);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureFot);
  uint32_t counts = 0;
  r = CountsOf(ctx, exposure_us, fot, &counts);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureConvert);
  // This is where the special results of the conversion are caught: 0 from a NaN time and the
  // capped maximum from a far too long one. Nothing has been written at this point.
  if (counts < 1 || counts > SAL_CMV20000_EXPOSURE_COUNTS_MAX) {
    KV_LOG(KV_DL_FATAL, "SetExposure_us - out of range count result (%d)\n",
           static_cast<int>(counts));
    return GC_ERR_INVALID_VALUE;
  }
  // A failed write is answered: the sensor would keep its old exposure.
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_EXPOSURE_LOW, counts & 0xFF);
  // If the next write fails, the sensor has the new low byte but the context still has the old
  // exposure time; setting the exposure again repairs both.
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureWriteLow);
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_EXPOSURE_HIGH, counts >> 8);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureWriteHigh);
  // Keeps the requested time, not the rounded one: a request for 100 us stays 100 here even if the
  // counts amount to 103.65. It has to be stored before the multi-slope calculation, which takes
  // the exposure from here.
  ctx->definition.ExposureTime.value = exposure_us;
  // The header's line position follows the counts the sensor now holds.
  UpdateExposureLinePosition(ctx);
  // The knees sit at fractions of the exposure, so a new exposure time moves them.
  if (MultiSlopeOn(ctx)) {
    r = SAL_CMV20000_CalculateSetHighDynamicRange(ctx);
    if (r != GC_ERR_SUCCESS) {
      // The new exposure stays in force; only multi-slope is given up, and the caller gets the
      // error of the calculation.
      LeaveMultiSlopeOff(ctx);
      return Expect(r, kFunc, kLineExposureMultiSlope);
    }
  }
  return GC_ERR_SUCCESS;
}

namespace {

// The exposure time of a count at the present FOT.
[[nodiscard]] int32_t ExposureOfCounts(SAL_Context* ctx, uint32_t counts, float* exposure_us,
                         const char* function) {
  // Common end of the three exposure getters, which differ in the counts they pass in: the
  // sensor's own, 1, or the maximum. The function name is passed along so that a failure is
  // reported under the getter that was called.
  int32_t r = SAL_Kit_GuardOutput(kFile, ctx, exposure_us, function, kLineGetExposureCtx,
                                  kLineGetExposureValue);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t fot = 0;
  r = ReadFot(ctx, &fot);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineGetExposureRead);
  double t = 0.0;
  r = TimeOf(ctx, counts, fot, &t);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineGetExposureConvert);
  *exposure_us = static_cast<float>(t);
  return GC_ERR_SUCCESS;
}

}  // namespace

// Guards its arguments before the register read, so a null output costs no sensor access; the
// shared helper then guards them again. A successful answer is the time of whole counts and can
// differ from the time that was set.
int32_t SAL_CMV20000_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFunc = "SAL_CMV20000_GetExposureTime";
  int32_t r = SAL_Kit_GuardOutput(kFile, ctx, exposure_us, kFunc, kLineGetExposureCtx,
                                  kLineGetExposureValue);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t counts = 0;
  r = ReadSensorPair(ctx, SAL_CMV20000_SREG_EXPOSURE_LOW, SAL_CMV20000_SREG_EXPOSURE_HIGH,
                     &counts);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineGetExposureRead);
  return ExposureOfCounts(ctx, counts, exposure_us, kFunc);
}

// One count still includes the FOT part, 1 + 47 x FOT steps, so the minimum is not fixed: with FOT
// 20 at 480 MHz it is 941 x 0.025 = 23.5 us.
int32_t SAL_CMV20000_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  return ExposureOfCounts(ctx, 1, exposure_us, "SAL_CMV20000_GetExposureTime_Min");
}

// Moves with the FOT and the clock in the same way as the minimum, so an answer kept from before
// such a change is stale.
int32_t SAL_CMV20000_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us) {
  return ExposureOfCounts(ctx, SAL_CMV20000_EXPOSURE_COUNTS_MAX, exposure_us,
                          "SAL_CMV20000_GetExposureTime_Max");
}

// Refused while acquisition runs. It ends in the same exposure source register that the
// multi-slope calculation writes, and this shared register is why the two have to be kept apart.
int32_t SAL_CMV20000_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_CMV20000_SetExposureMode";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineExposureModeCtx,
                                "SAL_CMV20000_SetExposureMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // Looks at the selected trigger, not at whether it is enabled: selecting the phase-change
  // trigger is enough for the refusal.
  if (ctx->definition.TriggerSelector.value == SAL_CMV20000_TRIGGER_MULTI_SLOPE) {
    KV_LOG(KV_DL_FATAL,
           "SAL_CMV20000_SetExposureMode ERROR: Exposure Mode is not supported if "
           "MultiSlopeExposurePhaseChange Trigger is enabled\n");
    return GC_ERR_INVALID_VALUE;
  }
  uint32_t source = 0;
  // Translates the mode into the value for the source register. A mode without a translation is
  // refused before anything is written.
  if (!SAL_CMV_ExposureSource(mode, &source)) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV20000_SetExposureMode Error: Invalid exposure mode\n");
    return GC_ERR_INVALID_VALUE;
  }
  return SAL_CMV_WriteExposureSourceAndMode(
      kFile, ctx, mode, SAL_CMV20000_SREG_EXPOSURE_SOURCE, source, kFunc, kLineExposureModeSource,
      kLineExposureModeRead, kLineExposureModeWrite);
}

// ---------------------------------------------------------------------------
// Raw black level

int32_t SAL_CMV20000_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value) {
  // The level is shifted by 1296 and wrapped at 4096: level 0 means -1296 and is stored as 2800,
  // level 1296 is stored as 0, and the highest level, 3343, is stored as 2047. One more would turn
  // into a negative number in twelve bits.
  static const char* const kFunc = "SAL_CMV20000_SetBlackLevelOffset";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineBlackCtx);
  return SAL_CMV_WriteBlackLevel(kFile, ctx, kBlackLevel, value, kFunc, kLineBlackWriteLow,
                                 kLineBlackWriteHigh);
}

int32_t SAL_CMV20000_GetBlackLevelOffset(SAL_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "SAL_CMV20000_GetBlackLevelOffset";
  // Reads the same register pair with the same constants as the setter, so changing the offset or
  // the modulus in kBlackLevel changes both directions together.
  const int32_t r =
      SAL_Kit_GuardOutput(kFile, ctx, value, kFunc, kLineGetBlackCtx, kLineGetBlackValue);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_CMV_ReadBlackLevel(kFile, ctx, kBlackLevel, value, kFunc, kLineGetBlackReadLow,
                                kLineGetBlackReadHigh);
}

// ---------------------------------------------------------------------------
// Gain

int32_t SAL_CMV20000_SetPGAGain(SAL_Context* ctx, float gain_db) {
  // Picks the nearest allowed step by the bounds table and writes its code. The gain in force
  // afterwards is the step's nominal gain, which is why the shared gain code is given a read-back
  // through GetGain.
  static const char* const kFunc = "SAL_CMV20000_SetPGAGain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLinePgaCtx);
  const int32_t code = SAL_CMV20000_PgaCode(gain_db);
  // Recomputes the scaled gain for the log alone; the register keeps its former step.
  if (code < 0) {
    const double b =
        static_cast<double>(SAL_DecibelToLinear(gain_db)) * SAL_CMV20000_PGA_REFERENCE;
    KV_LOG(KV_DL_ERROR, "SAL_CMV20000_SetPGAGain error: out of range (0:3) gain:%.2fdB\n", b);
    return GC_ERR_INVALID_VALUE;
  }
  // A failed write is answered: the sensor would keep its old step.
  return Expect(
      SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_PGA, static_cast<uint32_t>(code)), kFunc,
      kLinePgaWrite);
}

namespace {

// The PGA step in bits 2 and 3 of the sensor's PGA register.
[[nodiscard]] int32_t ReadAnalogGain(SAL_Context* ctx, float* gain_db) {
  // Answers the nominal ratio of the step in dB. The mask keeps the table index within 0 to 3
  // whatever the other bits hold: code 4 selects entry 1, ratio 1.0, which is 0 dB.
  uint32_t code = 0;
  const int32_t r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV20000_SREG_PGA, &code);
  if (r != GC_ERR_SUCCESS) return Expect(r, "SAL_CMV20000_GetGain", kLineGetGainRead);
  *gain_db = SAL_LinearToDecibel(kPgaRatio[(code >> 2) & 3]);
  return GC_ERR_SUCCESS;
}

// Adapts SetPGAGain to the callback form and reports its failure as a failure of SetGain, the
// handler that was called.
[[nodiscard]] int32_t WriteAnalogGain(SAL_Context* ctx, float gain_db) {
  return Expect(SAL_CMV20000_SetPGAGain(ctx, gain_db), "SAL_CMV20000_SetGain", kLineGainAnalog);
}

// Ties the sensor's analog gain into the gain code shared by the CMV sensors, which receives this
// record for both reading and setting. The designated initialisers have to keep the order in which
// the struct declares its fields.
constexpr SAL_CMV_Gain kGain = {
    .read_analog = &ReadAnalogGain,
    .write_analog = &WriteAnalogGain,
    .get_gain = &SAL_CMV20000_GetGain,
    .get_function = "SAL_CMV20000_GetGain",
    .line_get_ctx = kLineGetGainCtx,
    .line_get_value = kLineGetGainValue,
    .line_get_digital = kLineGetGainDigital,
    .set_function = "SAL_CMV20000_SetGain",
    .line_set_ctx = kLineGainCtx,
    .line_digital_read = kLineGainDigitalRead,
    .line_digital_write = kLineGainDigitalWrite,
    .line_read_back = kLineGainReadBack,
};

}  // namespace

int32_t SAL_CMV20000_GetGain(SAL_Context* ctx, float* gain_db) {
  return SAL_CMV_GetGain(kFile, ctx, gain_db, kGain);
}

// Puts the limits of the chosen gain into the definition, then the selector, then reads the gain
// back. The selector has to be stored before the read-back, so that GetGain works with the new
// one.
int32_t SAL_CMV20000_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFunc = "SAL_CMV20000_SetGainSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGainSelectorCtx);
  SAL_CameraDefinition& d = ctx->definition;
  if (SAL_CMV_IsAnalogGainSelector(selector)) {
    d.Gain.min = SAL_LinearToDecibel(kGainMinAnalog);
    d.Gain.max = SAL_LinearToDecibel(kGainMaxAnalog);
  } else if (selector == SAL_CMV_DIGITAL_GAIN_SELECTOR) {
    SAL_CMV_SetDigitalGainLimits(ctx);
  } else {
    // Leaves before the selector is stored, so an unknown selector changes neither the limits nor
    // the selection.
    return GC_ERR_NOT_IMPLEMENTED;
  }
  d.GainSelector.value = selector;
  return SAL_CMV_ReadBackGain(kFile, ctx, &SAL_CMV20000_GetGain, kFunc, kLineGainSelectorReadBack);
}

int32_t SAL_CMV20000_SetGain(SAL_Context* ctx, float gain_db) {
  return SAL_CMV_SetGain(kFile, ctx, gain_db, kGain);
}

// Checks against fixed limits and not through a slot, and stores nothing in the definition; the
// register is the one place that holds this gain.
int32_t SAL_CMV20000_SetADCGain(SAL_Context* ctx, uint32_t gain) {
  static const char* const kFunc = "SAL_CMV20000_SetADCGain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineAdcCtx);
  if (gain < kAdcGainMin || gain > kAdcGainMax) return GC_ERR_INVALID_VALUE;
  return Expect(SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_ADC_GAIN, gain), kFunc,
                kLineAdcWrite);
}

// Hands out the register word as read, without a range check, so a value written by other means
// shows up unchanged.
int32_t SAL_CMV20000_GetADCGain(SAL_Context* ctx, uint32_t* gain) {
  static const char* const kFunc = "SAL_CMV20000_GetADCGain";
  const int32_t r = SAL_Kit_GuardOutput(kFile, ctx, gain, kFunc, kLineGetAdcCtx, kLineGetAdcValue);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Kit_ReadSensorWord(ctx, SAL_CMV20000_SREG_ADC_GAIN, gain), kFunc,
                kLineGetAdcRead);
}

// Changes the context alone. No sensor register is written here, so success says that the depth is
// allowed and noted.
int32_t SAL_CMV20000_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static const char* const kFunc = "SAL_CMV20000_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineBitDepthCtx);
  const int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineBitDepthSettable);
  ctx->definition.SensorBitDepth.value = bit_depth;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Test pattern

int32_t SAL_CMV20000_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector) {
  // Selector 0 stands for the sensor's own pattern and bypasses the common handler; SetTestPattern
  // later branches on the value stored here.
  static const char* const kFunc = "SAL_CMV20000_SetTestPatternGeneratorSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGeneratorCtx);
  if (selector != 0) {
    const int32_t r = SAL_Common_SetTestPatternGeneratorSelector(ctx, selector);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineGeneratorCommon);
  }
  ctx->definition.TestPatternGeneratorSelector.value = selector;
  return GC_ERR_SUCCESS;
}

// The stored generator selector decides who produces the pattern: 0 means the sensor's register,
// any other value the common handler. The selector therefore has to be set first.
int32_t SAL_CMV20000_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static const char* const kFunc = "SAL_CMV20000_SetTestPattern";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLinePatternCtx,
                                "SAL_CMV20000_SetTestPattern ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->definition.TestPatternGeneratorSelector.value != 0) {
    r = SAL_Common_SetTestPattern(ctx, pattern);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLinePatternCommon);
  } else {
    uint32_t sensor_value = 0;
    // The sensor branch knows two patterns: 0 switches it off and 3 is written as 1. Other numbers
    // are refused, and the stored pattern stays as it was.
    if (pattern == 0) {
      sensor_value = 0;
    } else if (pattern == 3) {
      sensor_value = 1;
    } else {
      KV_LOG(KV_DL_FATAL, "SAL_CMV20000_SetTestPattern - ERROR: unsupported test pattern %d\n",
             static_cast<int>(pattern));
      return GC_ERR_NOT_IMPLEMENTED;
    }
    r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_TEST_PATTERN, sensor_value);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLinePatternWrite);
  }
  // Reached only when the chosen generator took the pattern, so the definition does not show a
  // refused one.
  ctx->definition.TestPattern.value = pattern;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Line window

int32_t SAL_CMV20000_SetHeight(SAL_Context* ctx, uint32_t height) {
  // Runs from check to sensor to context to derived sizes, each step using the result of the one
  // before. A failure up to the sensor write leaves the stored height unchanged, while a later one
  // leaves the new height in place with derived values that may be stale.
  static const char* const kFunc = "SAL_CMV20000_SetHeight";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineHeightCtx);
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsHeight_Settable, ctx, height);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHeightSettable);
  // The height is kept once the sensor took its line count; a refused
  // count is the answer.
  r = WriteSensorPair(ctx, SAL_CMV20000_SREG_LINES_LOW, SAL_CMV20000_SREG_LINES_HIGH, height);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHeightUpdate);
  ctx->definition.Height.value = height;
  // Ranges, stream size and header are derived from the stored height, so they come after it has
  // been assigned.
  r = SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  // The image header follows the new height; a failed write is the answer
  // (the same height again writes it anew).
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHeightUpdate);
  // The line position starts from Height, so even with unchanged counts it has to be computed
  // again: 100 lines less move it down by 100, as far as 0.
  UpdateExposureLinePosition(ctx);
  return GC_ERR_SUCCESS;
}

int32_t SAL_CMV20000_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static const char* const kFunc = "SAL_CMV20000_SetOffsetY";
  // Works like SetHeight, but the offset counts output lines while the sensor counts its physical
  // lines.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineOffsetYCtx);
  SAL_CameraDefinition& d = ctx->definition;
  // A first line the window check refuses is refused: past the sensor's
  // lines it would leave the height's maximum wrapped below zero.
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsOffsetY_Settable, ctx, offset_y);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineOffsetYSettable);
  // The offset is kept once the sensor took its first line.
  const uint32_t first_line = offset_y * d.DecimationVertical.value;
  r = WriteSensorPair(ctx, SAL_CMV20000_SREG_FIRST_LINE_LOW, SAL_CMV20000_SREG_FIRST_LINE_HIGH,
                      first_line);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineOffsetYWrite);
  d.OffsetY.value = offset_y;
  // The greatest height depends on where the window starts, so a new offset needs the maxima
  // updated before the stream size and the header are.
  r = SAL_Common_UpdateDimensionsMAxRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineOffsetYUpdate);
  return GC_ERR_SUCCESS;
}

// Supplies this sensor's name for failure reports and leaves the check itself to the CMV code.
// SetHeight reaches it through the slot, so a replaced slot changes the check there too.
int32_t SAL_CMV20000_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  return SAL_CMV_IsHeight_Settable(kFile, ctx, height, "SAL_CMV20000_IsHeight_Settable",
                                   kLineSettableCtx);
}

// The counterpart for the first line, also reached through its slot, from SetOffsetY.
int32_t SAL_CMV20000_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  return SAL_CMV_IsOffsetY_Settable(kFile, ctx, offset_y, "SAL_CMV20000_IsOffsetY_Settable",
                                    kLineSettableCtx);
}

// ---------------------------------------------------------------------------
// Trigger and multi-slope

int32_t SAL_CMV20000_SetTriggerMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_CMV20000_SetTriggerMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineTriggerModeCtx);
  // The common handler has to go first: the multi-slope calculation reads the trigger mode back
  // and would otherwise program for the old one.
  const int32_t r = SAL_Common_SetTriggerMode(ctx, mode);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineTriggerModeCommon);
  const SAL_CameraDefinition& d = ctx->definition;
  // Both conditions are needed. Another selected trigger does not affect the knees, and with
  // multi-slope off there is nothing to program.
  if (d.TriggerSelector.value == SAL_CMV20000_TRIGGER_MULTI_SLOPE && d.MultiSlopeMode.value == 1) {
    // The multi-slope registers follow the phase-change trigger's new mode.
    // Their answer is not the trigger mode's: the common initialisation sets
    // the trigger modes before the sensor can be reached, and a failure has
    // already turned multi-slope off.
    static_cast<void>(SAL_Kit_CallSlot(ctx->handlers.SetMultiSlopeMode, ctx, 1u));
  }
  return GC_ERR_SUCCESS;
}

// The trigger mode can be read only for the selected trigger, so this selects the phase-change
// trigger, reads, and selects the former one again. The selector changes for a moment in the
// shared context, which callers must allow for. The output is written only if all the steps
// succeed.
int32_t SAL_CMV20000_GetMultiSlopeTriggerMode(SAL_Context* ctx, uint32_t* mode) {
  static const char* const kFunc = "SAL_CMV20000_GetMultiSlopeTriggerMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineMsTriggerCtx);
  if (mode == nullptr) return SAL_Kit_ArgumentZero(kFile, "mode", kFunc, kLineMsTriggerValue);
  SAL_Handlers& s = ctx->handlers;
  // These two slots are called directly and so need their own null check; the selector's setter
  // goes through the slot helper.
  if (s.GetTriggerSelector == nullptr || s.GetTriggerMode == nullptr) {
    return Expect(GC_ERR_NOT_IMPLEMENTED, kFunc, kLineMsTriggerStep);
  }
  uint32_t saved = 0;
  int32_t r = s.GetTriggerSelector(ctx, &saved);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineMsTriggerStep);
  r = SAL_Kit_CallSlot(s.SetTriggerSelector, ctx, SAL_CMV20000_TRIGGER_MULTI_SLOPE);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineMsTriggerStep);
  uint32_t value = 0;
  r = s.GetTriggerMode(ctx, &value);
  // Runs even when the read above failed, because the caller's trigger selection must not stay
  // changed. A failed read keeps priority over a failed restore in the answer.
  const int32_t restored = SAL_Kit_CallSlot(s.SetTriggerSelector, ctx, saved);
  if (r == GC_ERR_SUCCESS) r = restored;
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineMsTriggerStep);
  *mode = value;
  return GC_ERR_SUCCESS;
}

namespace {

// One knee of the timed multi-slope: its remaining time d (us), its counts in
// the two sensor registers and its timing word in camera register 75.
[[nodiscard]] int32_t ProgramTimedKnee(SAL_Context* ctx, double d, uint32_t fot, uint32_t low, uint32_t high,
                         uint32_t timing, const char* function, int line) {
  // Turns the remaining time into counts and the counts back into a time, so that the camera is
  // told the knee the sensor can really make. Exposure 1000 us with 200 us remaining, FOT 20 and
  // 480 MHz: 12 counts, which last 199.8 us, so the knee starts at 800.2 and is sent as 800.
  const SAL_CameraDefinition& dfn = ctx->definition;
  uint32_t counts = 0;
  int32_t r = CountsOf(ctx, d, fot, &counts);
  double t = 0.0;
  if (r == GC_ERR_SUCCESS) r = TimeOf(ctx, counts, fot, &t);
  // A NaN time ends here: it gives 0 counts, and the conversion back refuses those.
  if (r != GC_ERR_SUCCESS) return Expect(r, function, line);
  const uint32_t k = dfn.MultiSlopeKneePointCount.value;
  const double e = dfn.ExposureTime.value;
  uint32_t knee_us = 0;
  // Both limits are tested before the first write, so a knee that is out of range leaves its
  // registers alone.
  if (counts > SAL_CMV20000_EXPOSURE_COUNTS_MAX || !KneeTimeOf(e - t, &knee_us)) {
    KV_LOG(KV_DL_FATAL, "%s error: knee point out of range (exposure %.1fus, knee %.1fus)\n",
           function, e, t);
    return GC_ERR_INVALID_VALUE;
  }
  r = WriteSensorPair(ctx, low, high, counts);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, line);
  // Three fields share the word: the timing constant that says which knee is meant, the knee count
  // plus 2 from bit 2 upwards, and the start time from bit 5. With 2 knees and 800 us, the last
  // two are 16 and 25600.
  const uint32_t word = timing | ((k + 2) << 2) | (knee_us << SAL_CMV20000_KNEE_TIME_SHIFT);
  return Expect(SAL_Kit_WriteCameraRegister(ctx, SAL_CMV20000_REG_MULTI_SLOPE, word), function,
                line);
}

}  // namespace

// Brings the sensor and the camera into line with the stored multi-slope state, along one of three
// paths: off, knees switched by the trigger, or knees timed from the exposure. It changes no
// stored multi-slope value and undoes nothing: after a failure part of the registers may be new,
// and the callers clean up with LeaveMultiSlopeOff.
int32_t SAL_CMV20000_CalculateSetHighDynamicRange(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_CMV20000_CalculateSetHighDynamicRange";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineHdrCtx);
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t k = d.MultiSlopeKneePointCount.value;
  // Sent on all three paths, also when off. One knee gives 3 shifted by 2, which is 12; two knees
  // give 16.
  const uint32_t slopes_word = (k + 2) << 2;
  const uint32_t* limits = ctx->multislope_exposure_limit;
  const uint32_t* thresholds = ctx->multislope_saturation_threshold;
  int32_t r = GC_ERR_SUCCESS;

  if (!MultiSlopeOn(ctx)) {
    // A slope count of 1 is the plain exposure, and both the timed and the external register get
    // it because either may have been in use before.
    r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_SLOPES_TIMED, 1);
    if (r == GC_ERR_SUCCESS) {
      r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_SLOPES_EXTERNAL, 1);
    }
    if (r == GC_ERR_SUCCESS) {
      r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV20000_REG_MULTI_SLOPE, slopes_word);
    }
    if (r == GC_ERR_SUCCESS) {
      // The knee paths overwrite the exposure source, so leaving them has to put back the value
      // that fits the exposure mode.
      r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_EXPOSURE_SOURCE,
                                      d.ExposureMode.value == kExposureTriggerWidth ? 1 : 0);
    }
    return Expect(r, kFunc, kLineHdrOff);
  }

  uint32_t trigger_mode = 0;
  // Called only with multi-slope on, so the brief change of the trigger selector does not happen
  // on the off path.
  r = SAL_CMV20000_GetMultiSlopeTriggerMode(ctx, &trigger_mode);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHdrTrigger);
  if (trigger_mode != 0) {
    // Knees switched by the external trigger.
    r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_EXPOSURE_SOURCE, 1);
    if (r == GC_ERR_SUCCESS) {
      // The arrays are indexed by knee number, so entries 1 and 2 are used and entry 0 is not.
      r = SAL_Kit_WriteSensorRegister(
          ctx, SAL_CMV20000_SREG_KNEE1_LEVEL_EXTERNAL,
          SAL_CMV20000_KneeLevel(thresholds[1]) | SAL_CMV20000_KNEE_LEVEL_ENABLE);
    }
    if (r == GC_ERR_SUCCESS) {
      r = SAL_Kit_WriteSensorRegister(
          ctx, SAL_CMV20000_SREG_KNEE2_LEVEL_EXTERNAL,
          SAL_CMV20000_KneeLevel(thresholds[2]) | SAL_CMV20000_KNEE_LEVEL_ENABLE);
    }
    if (r == GC_ERR_SUCCESS) {
      // The slope count follows the levels, so the sensor does not begin with several slopes while
      // it still holds old levels. The camera word comes last.
      r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_SLOPES_EXTERNAL, k + 1);
    }
    if (r == GC_ERR_SUCCESS) {
      r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV20000_REG_MULTI_SLOPE,
                                      slopes_word | SAL_CMV20000_MULTI_SLOPE_EXTERNAL);
    }
    return Expect(r, kFunc, kLineHdrExternal);
  }

  // Knees timed from the exposure.
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_EXPOSURE_SOURCE, 0);
  // Read once and used for both knees, so that they are computed from the same FOT.
  uint32_t fot = 0;
  if (r == GC_ERR_SUCCESS) r = ReadFot(ctx, &fot);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHdrFot);
  const double e = d.ExposureTime.value;
  // The limit is the share of the exposure that passes before the knee, and the sensor wants what
  // remains: 800000 at 1000 us leaves 200 us.
  double d2 = (1.0 - static_cast<double>(limits[2]) / kMillionths) * e;
  // A limit of 100 % would leave nothing, so at least 1 us is asked for, which the conversion
  // raises to one count if it is shorter than the FOT part.
  if (d2 < 1.0) d2 = 1.0;
  r = ProgramTimedKnee(ctx, d2, fot, SAL_CMV20000_SREG_KNEE2_LOW, SAL_CMV20000_SREG_KNEE2_HIGH,
                       SAL_CMV20000_KNEE2_TIMING, kFunc, kLineHdrKnee2);
  if (r != GC_ERR_SUCCESS) return r;
  // A limit of 0 makes the whole exposure the remaining time. Rounding can then carry it a little
  // past the exposure, and KneeTimeOf turns that into a start at 0.
  const double d1 = (1.0 - static_cast<double>(limits[1]) / kMillionths) * e;
  r = ProgramTimedKnee(ctx, d1, fot, SAL_CMV20000_SREG_KNEE1_LOW, SAL_CMV20000_SREG_KNEE1_HIGH,
                       SAL_CMV20000_KNEE1_TIMING, kFunc, kLineHdrKnee1);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_WriteSensorRegister(
      ctx, SAL_CMV20000_SREG_KNEE1_LEVEL_TIMED,
      SAL_CMV20000_KneeLevel(thresholds[1]) | SAL_CMV20000_KNEE_LEVEL_ENABLE);
  if (r == GC_ERR_SUCCESS) {
    // Knee 2 gets its times and its level even when one knee is in use, but the enable flag only
    // with two, so a single-knee setup leaves it inactive.
    const uint32_t level2 = SAL_CMV20000_KneeLevel(thresholds[2]) |
                            (k == 2 ? SAL_CMV20000_KNEE_LEVEL_ENABLE : 0);
    r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_KNEE2_LEVEL_TIMED, level2);
  }
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHdrLevels);
  // Switching on comes after all knee times and levels are in place. This camera word goes to the
  // same register as the two timing words and has to be the last of the three.
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_SLOPES_TIMED, k + 1);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV20000_REG_MULTI_SLOPE,
                                    slopes_word | SAL_CMV20000_MULTI_SLOPE_TIMED);
  }
  return Expect(r, kFunc, kLineHdrEnable);
}

int32_t SAL_CMV20000_SetMultiSlopeMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_CMV20000_SetMultiSlopeMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineMsModeCtx);
  // Off and on are the only modes, whatever list the definition holds.
  if (mode > 1) return GC_ERR_INVALID_VALUE;
  // Mode 0 or 1 can still be refused by the slot, and then neither the context nor the sensor has
  // changed.
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsMultiSlopeMode_Settable, ctx, mode);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineMsModeSettable);
  // Stored first because the calculation reads it from here. Setting the mode already in force is
  // not skipped but programs everything again, which SetTriggerMode relies on.
  ctx->definition.MultiSlopeMode.value = mode;
  r = SAL_CMV20000_CalculateSetHighDynamicRange(ctx);
  if (r != GC_ERR_SUCCESS) {
    LeaveMultiSlopeOff(ctx);
    return Expect(r, kFunc, kLineMsModeCalc);
  }
  return GC_ERR_SUCCESS;
}

namespace {

// A multi-slope value: the settable check, the stored feature value (and its
// knee array entry at the present selector), the calculation; a failed
// calculation restores both and turns multi-slope off.
[[nodiscard]] int32_t SetMultiSlopeValue(SAL_Context* ctx, uint32_t value, SAL_IsSettableU32Fn settable,
                           uint32_t* feature, uint32_t* knee_array, const char* function) {
  // The common path of the four knee setters. It stores the value, applies it, and takes it back
  // if that fails. With multi-slope off the calculation still runs and writes the off state, so
  // these setters need a working sensor in either case.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, kLineMsValueCtx);
  int32_t r = SAL_Kit_CallSlot(settable, ctx, value);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineMsValueSettable);
  uint32_t* entry = nullptr;
  if (knee_array != nullptr) {
    // The selector is used as an index into a fixed array, so it is checked here again, before
    // either value is stored.
    const uint32_t selector = ctx->definition.MultiSlopeKneePointSelector.value;
    if (selector >= SAL_MULTISLOPE_KNEE_POINTS) return GC_ERR_INVALID_VALUE;
    entry = &knee_array[selector];
  }
  // Both old values are saved separately, because the feature value may belong to another knee
  // than the array entry at the present selector.
  const uint32_t old_feature = *feature;
  const uint32_t old_entry = entry != nullptr ? *entry : 0;
  *feature = value;
  if (entry != nullptr) *entry = value;
  r = SAL_CMV20000_CalculateSetHighDynamicRange(ctx);
  // The old values go back before multi-slope is switched off, because the off state's camera word
  // contains the knee count.
  if (r != GC_ERR_SUCCESS) {
    *feature = old_feature;
    if (entry != nullptr) *entry = old_entry;
    LeaveMultiSlopeOff(ctx);
    return Expect(r, function, kLineMsValueCalc);
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// The null check is needed here as well as in the helper, since the arguments of the call already
// read through ctx. The same holds for the three setters that follow.
int32_t SAL_CMV20000_SetMultiSlopeKneePointCount(SAL_Context* ctx, uint32_t count) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_CMV20000_SetMultiSlopeKneePointCount", kLineMsValueCtx);
  }
  return SetMultiSlopeValue(ctx, count, ctx->handlers.IsMultiSlopeKneePointCount_Settable,
                            &ctx->definition.MultiSlopeKneePointCount.value, nullptr,
                            "SAL_CMV20000_SetMultiSlopeKneePointCount");
}

// Changes which knee the limit and threshold handlers act on. The stored limit and threshold
// features are not reloaded for the new knee; their getters read the arrays instead.
int32_t SAL_CMV20000_SetMultiSlopeKneePointSelector(SAL_Context* ctx, uint32_t selector) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_CMV20000_SetMultiSlopeKneePointSelector",
                           kLineMsValueCtx);
  }
  return SetMultiSlopeValue(ctx, selector, ctx->handlers.IsMultiSlopeKneePointSelector_Settable,
                            &ctx->definition.MultiSlopeKneePointSelector.value, nullptr,
                            "SAL_CMV20000_SetMultiSlopeKneePointSelector");
}

// Writes both the feature and the entry of the selected knee, so the selector has to be set first.
// The value is in millionths of the exposure time.
int32_t SAL_CMV20000_SetMultiSlopeExposureLimit(SAL_Context* ctx, uint32_t limit) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_CMV20000_SetMultiSlopeExposureLimit", kLineMsValueCtx);
  }
  return SetMultiSlopeValue(ctx, limit, ctx->handlers.IsMultiSlopeExposureLimit_Settable,
                            &ctx->definition.MultiSlopeExposureLimit.value,
                            ctx->multislope_exposure_limit,
                            "SAL_CMV20000_SetMultiSlopeExposureLimit");
}

// Works on the selected knee in the same way. The threshold turns into a sensor level that falls
// as it rises, by way of KneeLevel.
int32_t SAL_CMV20000_SetMultiSlopeSaturationThreshold(SAL_Context* ctx, uint32_t threshold) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_CMV20000_SetMultiSlopeSaturationThreshold",
                           kLineMsValueCtx);
  }
  return SetMultiSlopeValue(ctx, threshold,
                            ctx->handlers.IsMultiSlopeSaturationThreshold_Settable,
                            &ctx->definition.MultiSlopeSaturationThreshold.value,
                            ctx->multislope_saturation_threshold,
                            "SAL_CMV20000_SetMultiSlopeSaturationThreshold");
}

namespace {

// Reads the array at the present selector and not the feature value, so the answer is right
// straight after a change of selector. A selector outside the array is refused and the output left
// alone.
[[nodiscard]] int32_t GetKneeEntry(SAL_Context* ctx, uint32_t* out, const uint32_t* array,
                     const char* function) {
  const int32_t r = SAL_Kit_GuardOutput(kFile, ctx, out, function, kLineMsGetCtx, kLineMsGetValue);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t selector = ctx->definition.MultiSlopeKneePointSelector.value;
  if (selector >= SAL_MULTISLOPE_KNEE_POINTS) return GC_ERR_INVALID_VALUE;
  *out = array[selector];
  return GC_ERR_SUCCESS;
}

}  // namespace

// ctx is checked before the helper is called, because naming the array already goes through it.
int32_t SAL_CMV20000_GetMultiSlopeExposureLimit(SAL_Context* ctx, uint32_t* limit) {
  static const char* const kFunc = "SAL_CMV20000_GetMultiSlopeExposureLimit";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineMsGetCtx);
  return GetKneeEntry(ctx, limit, ctx->multislope_exposure_limit, kFunc);
}

int32_t SAL_CMV20000_GetMultiSlopeSaturationThreshold(SAL_Context* ctx, uint32_t* threshold) {
  static const char* const kFunc = "SAL_CMV20000_GetMultiSlopeSaturationThreshold";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineMsGetCtx);
  return GetKneeEntry(ctx, threshold, ctx->multislope_saturation_threshold, kFunc);
}

// ---------------------------------------------------------------------------
// Sensor mode

int32_t SAL_CMV20000_UpdateSensorMode(SAL_Context* ctx) {
  // Rewrites the init rows, sets the decimation, resets the window to the full frame of the new
  // mode and applies it through the slots. Any window set before is lost; gain and exposure are
  // applied again at the end.
  static const char* const kFunc = "SAL_CMV20000_UpdateSensorMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineModeCtx);
  SAL_CameraDefinition& d = ctx->definition;
  // The rows again; a failure here does not stop the mode change.
  static_cast<void>(SAL_CMV_InitRegisters(ctx));
  // The maxima may still be those of an earlier decimated mode, so they return to the full sensor
  // before the new height is derived from them.
  d.Width.max = SAL_CMV20000_WIDTH_MAX;
  d.Height.max = SAL_CMV20000_HEIGHT_MAX;

  const uint32_t decimation = d.DecimationVertical.value;
  const bool bayer = d.DecimationVerticalPattern.value == 2;
  uint32_t a = 0;
  uint32_t b = 0;
  // Mono rows put the decimation less 1 into both registers: 1 and 1 for 2, 3 and 3 for 4. The
  // Bayer pattern puts 0 into the first and twice that into the second, 2 or 6. Without decimation
  // both are 0.
  switch (decimation) {
    case 1: a = 0; b = 0; break;
    case 2: a = bayer ? 0 : 1; b = bayer ? 2 : 1; break;
    case 4: a = bayer ? 0 : 3; b = bayer ? 6 : 3; break;
    default:
      KV_LOG(KV_DL_FATAL, "SAL_CMV20000_UpdateSensorMode Error: Invalid vertical decimation\n");
      // The init rows and the maxima have already been changed by now, but the decimation
      // registers and the window values have not.
      return GC_ERR_INVALID_VALUE;
  }
  // Written after the init rows, so that a row for one of these registers cannot undo the choice.
  // The register next to each is set to 0, as the values fit into the low one.
  int32_t r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_DECIMATION_A, a);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_DECIMATION_A + 1, 0);
  }
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_DECIMATION_B, b);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV20000_SREG_DECIMATION_B + 1, 0);
  }
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeDecimation);

  d.Width.value = d.Width.max;
  d.WidthMax.value = d.Width.max;
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  // A full height of 3840 at decimation 4 leaves 960 lines. Value and maxima all get the result,
  // so the later offset and height checks work in output lines.
  const uint32_t h = d.Height.max / decimation;
  d.Height.value = h;
  d.Height.max = h;
  d.HeightMax.value = h;

  // The window values have to be in the definition by now, because the steps apply what is stored
  // there.
  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFunc,
                      kLineModeWindow);
  if (r != GC_ERR_SUCCESS) return r;
  // Gain and exposure at the new mode, as far as they go.
  static_cast<void>(SAL_Kit_CallSlot(ctx->handlers.SetGainSelector, ctx, 1u));
  // The gain is read from the definition after the selector call above, so it is the value left
  // there by that call.
  static_cast<void>(SAL_Kit_CallSlot(ctx->handlers.SetGain, ctx, d.Gain.value));
  // Also programs the knees anew if multi-slope is on, and switches it off if they no longer fit,
  // without failing the mode change.
  static_cast<void>(SAL_CMV20000_SetExposureTime(ctx, d.ExposureTime.value));
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Initialize

namespace {

// The features re-applied through their slots after the sensor is enabled.
constexpr SAL_KitReapplyStep kFeatureSteps[] = {
    SAL_KIT_REAPPLY(OffsetX), SAL_KIT_REAPPLY(OffsetY),      SAL_KIT_REAPPLY(Width),
    SAL_KIT_REAPPLY(Height),  SAL_KIT_REAPPLY(ExposureTime), SAL_KIT_REAPPLY(PixelFormat)};

// The gains at 0 dB (digital, then analog, the analog selector left in
// force), the ADC gain and the black level; statuses are not looked at.
void ResetAnalogChain(SAL_Context* ctx) {
  // Gains go through the slots, so a replaced handler is respected, while the ADC gain is set
  // directly. The limits and the value of the black level must already stand in the definition.
  SAL_Handlers& s = ctx->handlers;
  static_cast<void>(SAL_CMV20000_SetADCGain(ctx, SAL_CMV20000_ADC_GAIN_DEFAULT));
  static_cast<void>(SAL_Kit_CallSlot(s.SetGainSelector, ctx, SAL_CMV_DIGITAL_GAIN_SELECTOR));
  static_cast<void>(SAL_Kit_CallSlot(s.SetGain, ctx, 0.0f));
  static_cast<void>(SAL_Kit_CallSlot(s.SetGainSelector, ctx, 1u));
  static_cast<void>(SAL_Kit_CallSlot(s.SetGain, ctx, 0.0f));
  static_cast<void>(SAL_Kit_CallSlot(s.SetSensorBlackLevelOffsetRaw, ctx,
                                     ctx->definition.SensorBlackLevelOffsetRaw.value));
}

// The multi-slope start state: off, one knee; knee 1 with no limit and no
// threshold, knee 2 at 80 % of the exposure and 60 % of the full scale.
[[nodiscard]] int32_t ResetMultiSlope(SAL_Context* ctx) {
  // The order carries the result: the mode goes off first, so that each later setter writes only
  // the off state, and a selector comes before the limit and threshold it applies to. Knee 2 is
  // left selected.
  SAL_Handlers& s = ctx->handlers;
  struct Step {
    SAL_SetU32Fn slot;
    uint32_t value;
  };
  const Step steps[] = {
      {s.SetMultiSlopeMode, 0},
      {s.SetMultiSlopeKneePointCount, 1},
      {s.SetMultiSlopeKneePointSelector, 1},
      {s.SetMultiSlopeExposureLimit, 0},
      {s.SetMultiSlopeSaturationThreshold, 0},
      {s.SetMultiSlopeKneePointSelector, 2},
      {s.SetMultiSlopeExposureLimit, 800000},
      {s.SetMultiSlopeSaturationThreshold, 600000},
  };
  // Stops at the first failure, so the knees after it keep the zeros that Initialize gave them.
  for (const Step& step : steps) {
    const int32_t r = SAL_Kit_CallSlot(step.slot, ctx, step.value);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// Runs in a fixed order: common setup, this sensor's tables and limits, the sensor interface and
// its rows, then the features that need a responding sensor. Most failures end it at once; the
// calls cast to void are allowed to fail.
int32_t SAL_CMV20000_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_CMV20000_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);
  int32_t r = Expect(SAL_Common_Initialize(ctx), kFunc, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;

  SAL_CameraDefinition& d = ctx->definition;
  // The row writer is called further down with nothing but the context, so the table and its size
  // have to be set before that.
  ctx->sensor_register_init_table = SAL_CMV20000_InitTable;
  ctx->sensor_register_init_table_size = sizeof(SAL_CMV20000_InitTable);
  SAL_CMV_SetRegisterWindow(ctx, 8);
  // Chosen by the colour filter in the definition, which must be known by this point. Entry 0 is
  // the mode without decimation in both lists, so the mode index 0 set below suits either.
  if (d.PixelColorFilter.value == kPixelColorFilterMono) {
    ctx->sensor_mode_table = kMonoModes;
    ctx->sensor_mode_count = SAL_CMV20000_MONO_MODE_COUNT;
  } else {
    ctx->sensor_mode_table = kColourModes;
    ctx->sensor_mode_count = SAL_CMV20000_COLOUR_MODE_COUNT;
  }
  ctx->sensor_mode_params = kSensorModeParams;
  d.SensorBlackLevelOffsetRaw.max = SAL_CMV20000_BLACK_LEVEL_MAX;
  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.value = 0;
  d.FOT.min = SAL_CMV20000_FOT_MIN;
  d.FOT.max = SAL_CMV20000_FOT_MAX;
  // Needed before the first exposure call, because both conversions refuse a clock of 0.
  d.DeviceClockFrequency.value = SAL_CMV20000_CLOCK_HZ;
  d.BinningSelector.value = 0;
  d.DecimationSelector.value = 0;
  d.ExposureMode.value = kExposureTimed;
  ctx->sensor_mode_index = 0;

  // The sensor interface runs and the rows are written even while sensor
  // initialisation is disabled; the enable leaves the sensor alone then.
  r = Expect(SAL_CMV_CFG(ctx, 0, 0, 0), kFunc, kLineInitCfg);
  if (r != GC_ERR_SUCCESS) return r;
  // The two interface steps and their pauses come before the first register write; swapping or
  // shortening them would touch a sensor that may not be ready to take its rows.
  Sleep(10);
  r = Expect(SAL_CMV_CFG(ctx, 1, 0, 0), kFunc, kLineInitCfg);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);
  r = Expect(SAL_CMV_InitRegisters(ctx), kFunc, kLineInitRegisters);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_CMV_Enable(ctx), kFunc, kLineInitEnable);
  if (r != GC_ERR_SUCCESS) return r;

  // With sensor initialisation disabled the gains and the black level stay as they are, but the
  // exposure, window and pattern steps below still run.
  if (ctx->sensor_init_disabled == 0) ResetAnalogChain(ctx);

  // The results of these two calls are dropped, yet the exposure time is applied once more in the
  // feature steps, where a failure ends the initialisation.
  static_cast<void>(SAL_CMV20000_SetExposureMode(ctx, d.ExposureMode.value));
  static_cast<void>(SAL_CMV20000_SetExposureTime(ctx, d.ExposureTime.value));
  r = SAL_Kit_Reapply(kFile, ctx, kFeatureSteps, sizeof(kFeatureSteps) / sizeof(kFeatureSteps[0]),
                      kFunc, kLineInitFeatures);
  if (r != GC_ERR_SUCCESS) return r;

  static_cast<void>(SAL_CMV20000_SetFOT(ctx, SAL_CMV20000_FOT_DEFAULT));
  // The stored generator is applied first and then set back to 0, so that the pattern call below
  // takes the sensor branch and clears the sensor's own pattern register.
  r = SAL_CMV20000_SetTestPatternGeneratorSelector(ctx, d.TestPatternGeneratorSelector.value);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInitGenerator);
  d.TestPattern.value = 0;
  d.TestPatternGeneratorSelector.value = 0;
  r = SAL_CMV20000_SetTestPattern(ctx, 0);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInitPattern);
  r = SAL_CMV_ResetFrameCounts(kFile, ctx, kFunc, kLineInitFrameCount, kLineInitBurstCount);
  if (r != GC_ERR_SUCCESS) return r;

  // Clears all entries, including those the start state does not set, so no knee values of an
  // earlier initialisation survive.
  for (uint32_t i = 0; i < SAL_MULTISLOPE_KNEE_POINTS; ++i) {
    ctx->multislope_exposure_limit[i] = 0;
    ctx->multislope_saturation_threshold[i] = 0;
  }
  // Success without the multi-slope start state: the arrays stay at 0 and no knee register is
  // written.
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  return Expect(ResetMultiSlope(ctx), kFunc, kLineInitMultiSlope);
}

// ---------------------------------------------------------------------------
// Fill

void SAL_CMV20000_Fill_Handlers(SAL_Context* ctx) {
  // Does nothing without a context. It sets only part of the slots: checks such as IsFOT_Settable,
  // and the trigger selector handlers, are called above but not assigned here, so another fill has
  // to provide them.
  if (ctx == nullptr) return;
  SAL_Handlers& s = ctx->handlers;
  s.Initialize = &SAL_CMV20000_Initialize;
  s.UpdateSensorMode = &SAL_CMV20000_UpdateSensorMode;
  s.SetDeviceClockFrequency = &SAL_CMV_SetDeviceClockFrequency;
  s.SetExposureTime = &SAL_CMV20000_SetExposureTime;
  s.GetExposureTime = &SAL_CMV20000_GetExposureTime;
  s.GetExposureTime_Min = &SAL_CMV20000_GetExposureTime_Min;
  s.GetExposureTime_Max = &SAL_CMV20000_GetExposureTime_Max;
  s.SetExposureMode = &SAL_CMV20000_SetExposureMode;
  s.SetFOT = &SAL_CMV20000_SetFOT;
  s.GetFOT = &SAL_CMV20000_GetFOT;
  s.SetSensorBlackLevelOffsetRaw = &SAL_CMV20000_SetBlackLevelOffset;
  s.GetSensorBlackLevelOffsetRaw = &SAL_CMV20000_GetBlackLevelOffset;
  s.SetGainSelector = &SAL_CMV20000_SetGainSelector;
  s.SetGain = &SAL_CMV20000_SetGain;
  s.GetGain = &SAL_CMV20000_GetGain;
  s.SetSensorBitDepth = &SAL_CMV20000_SetSensorBitDepth;
  s.SetTestPatternGeneratorSelector = &SAL_CMV20000_SetTestPatternGeneratorSelector;
  s.SetTestPattern = &SAL_CMV20000_SetTestPattern;
  s.SetHeight = &SAL_CMV20000_SetHeight;
  // SetHeight and SetOffsetY call these checks through the slots and depend on them to keep the
  // window inside the sensor.
  s.IsHeight_Settable = &SAL_CMV20000_IsHeight_Settable;
  s.SetOffsetY = &SAL_CMV20000_SetOffsetY;
  s.IsOffsetY_Settable = &SAL_CMV20000_IsOffsetY_Settable;
  s.SetTriggerMode = &SAL_CMV20000_SetTriggerMode;
  s.SetMultiSlopeMode = &SAL_CMV20000_SetMultiSlopeMode;
  s.SetMultiSlopeKneePointCount = &SAL_CMV20000_SetMultiSlopeKneePointCount;
  s.SetMultiSlopeKneePointSelector = &SAL_CMV20000_SetMultiSlopeKneePointSelector;
  s.SetMultiSlopeExposureLimit = &SAL_CMV20000_SetMultiSlopeExposureLimit;
  s.SetMultiSlopeSaturationThreshold = &SAL_CMV20000_SetMultiSlopeSaturationThreshold;
  s.GetMultiSlopeExposureLimit = &SAL_CMV20000_GetMultiSlopeExposureLimit;
  s.GetMultiSlopeSaturationThreshold = &SAL_CMV20000_GetMultiSlopeSaturationThreshold;
  // Comes before the binning mode slots, so that the assignments below have the last word on
  // those.
  SAL_Common_Fill_BinningDecimation(ctx);
  s.SetBinningHorizontalMode = &SAL_Common_SetBinningHorizontalMode;
  s.SetBinningVerticalMode = &SAL_Common_SetBinningVerticalMode;
  s.GetBinningHorizontalMode = &SAL_GetBinningHorizontalMode;
  s.GetBinningVerticalMode = &SAL_GetBinningVerticalMode;
  // Register access by way of the CMV serial interface.
  s.SetSensorRegister = &SAL_CMV_SetSensorRegister;
  s.GetSensorRegister = &SAL_CMV_GetSensorRegister;
}
