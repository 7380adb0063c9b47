/*
 * Handles gain, exposure, line timing, region, channel count, bit depth and start-up for the
 * GMAX0505 sensor through the slots of SAL_Context. SAL_GMAX0505_Fill_Handlers must run before
 * SAL_GMAX0505_Initialize, because the functions here call one another through those slots.
 * Setters check the request, write the sensor or FPGA register and then cache the value in
 * ctx->definition. Exposure words depend on bit depth, height and line period, so setters that
 * change one of these apply the exposure again. A channel or bit depth change restarts the sensor,
 * which reads its settings from the context, so the new values go there first and are put back on
 * failure.
 */
#include "Layers/SAL/B/SAL_GMAX0505_Handlers.h"

#include <cmath>
#include <iterator>
#include <limits>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "Layers/SAL/B/sal_gmax0505_init.gen.h"
#include "platform/discard.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Ties the row type to the generated row count and byte size, so a changed row layout stops the
// build instead of shifting the table the start-up loads.
static_assert(sizeof(SAL_GMAX0505_InitTable[0]) * SAL_GMAX0505_INIT_TABLE_ROWS ==
              SAL_GMAX0505_INIT_TABLE_BYTES);
static_assert(sizeof(SAL_GMAX0505_InitTable) <= SAL_GMAX0505_INIT_TABLE_BYTES);

// Rows: DAC select, DAC address, DAC channel, voltage calculator, volts,
// LDAC, power enable, wait (ms).
const PowerStageStep SAL_GMAX0505_PowerUp[] = {
    {0, 0, 0, 0, 0.0, 0, 0, 0}, {0, 0, 1, 1, 1.4, 1, 2, 0}, {3, 0, 0, 6, 3.6, 1, 2, 0},
    {3, 0, 1, 4, 1.3, 1, 2, 0}, {3, 0, 2, 4, 1.3, 1, 2, 0}, {3, 0, 3, 4, 4.1, 1, 2, 0},
    {3, 0, 4, 4, 0.7, 1, 2, 0}, {3, 0, 5, 4, 0.0, 1, 2, 0}, {3, 0, 6, 4, 3.6, 1, 2, 0},
    {3, 0, 7, 2, 1.3, 1, 2, 0}, {0, 0, 0, 0, 0.0, 0, 3, 0},
};
// The table has 11 rows, and 440 bytes make 40 bytes a row. Adding a row or changing the layout of
// PowerStageStep fails here, and Initialize hands the same byte size to the context.
static_assert(std::size(SAL_GMAX0505_PowerUp) == SAL_GMAX0505_POWER_UP_STEPS);
static_assert(sizeof(SAL_GMAX0505_PowerUp) == 440);

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GMAX0505_Handlers"};
SAL_KIT_CHECKED_STEPS(kFile);

// Source lines quoted by the failure forms: one per place, so that a log
// names the step that failed.
constexpr int kLineGainSelectorCtx = 112;
constexpr int kLineGainCtx = 131;
constexpr int kLineGainDigitalRead = 137;
constexpr int kLineGainDigitalWrite = 139;
constexpr int kLineGainWriteA = 150;
constexpr int kLineGainWriteB = 153;
constexpr int kLineGainReadBack = 158;
constexpr int kLineGetGainCtx = 166;
constexpr int kLineGetGainValue = 167;
constexpr int kLineGetGainDigital = 171;
constexpr int kLineGetGainRead = 175;
constexpr int kLineExposureModeCtx = 186;
constexpr int kLineExposureModeRead = 194;
constexpr int kLineExposureModeWrite = 196;
constexpr int kLineGetExposureCtx = 205;
constexpr int kLineGetExposureValue = 206;
constexpr int kLineExposureCtx = 230;
constexpr int kLineExposureMin = 234;
constexpr int kLineExposureMax = 236;
constexpr int kLineExposureWrite66 = 255;
constexpr int kLineExposureWrite67 = 258;
constexpr int kLineGetLineCtx = 270;
constexpr int kLineGetLineValue = 271;
constexpr int kLineGetLineRead = 279;
constexpr int kLineLineCtx = 300;
constexpr int kLineLineWrite = 326;
constexpr int kLineLineReadBack = 330;
constexpr int kLineLineExposure = 332;
constexpr int kLineSettableCtx = 340;
constexpr int kLineHeightCtx = 352;
constexpr int kLineHeightSettable = 354;
constexpr int kLineHeightSensor = 362;
constexpr int kLineHeightLines = 365;
constexpr int kLineHeightExposure = 367;
constexpr int kLineHeightUpdate = 369;
constexpr int kLineOffsetYCtx = 380;
constexpr int kLineOffsetYSettable = 382;
constexpr int kLineOffsetYSensor = 390;
constexpr int kLineOffsetYUpdate = 393;
constexpr int kLineChannelsCtx = 404;
constexpr int kLineChannelsRestart = 423;
constexpr int kLineChannelsExposure = 425;
constexpr int kLineBitDepthCtx = 436;
constexpr int kLineBitDepthSettable = 443;
constexpr int kLineBitDepthStop = 458;
constexpr int kLineBitDepthRestart = 461;
constexpr int kLineBitDepthExposure = 463;
constexpr int kLinePatternCtx = 474;
constexpr int kLinePatternCommon = 477;
constexpr int kLinePatternWrite = 479;
constexpr int kLineInitCtx = 500;
constexpr int kLineInitLinePeriod = 512;
constexpr int kLineInitStop = 526;
constexpr int kLineInitCommon = 529;
constexpr int kLineInitVersion = 532;
constexpr int kLineInitClock = 544;
constexpr int kLineInitSetup = 547;
constexpr int kLineInitPower = 549;
constexpr int kLineInitSensor = 552;
constexpr int kLineInitExposureMode = 556;
constexpr int kLineInitFrameBuffer = 558;

constexpr double kGainReference = 2.5;  // the linear gain of a code: (1 + 0.5 g) / 2.5
constexpr uint32_t kGainMaskA = 0x1Fu << 2;
constexpr uint32_t kGainMaskB = 0x1Fu << 3;
// The sensor's timing at 12 bits and at 10: the exposure and frame word
// offsets (4 ns units), the frame overhead in clocks and the extra lines.
struct DepthTiming {
  // Stored as the two's complement of a negative number, so the unsigned addition wraps to a
  // subtraction: at 12 bits, 25000 + (2^32 - 2009) gives 22991.
  uint32_t k1;  // added to the exposure word (a negative number, unsigned)
  // Added to the frame length before the exposure word is taken off, which lets the exposure word
  // run past the bare frame by this much before the rest reaches 0.
  uint32_t k2;
  // Counted in clocks of SAL_GMAX0505_ClockUs, so its time depends on the depth: 636 clocks at 12
  // bits are 7.95 us, 742 clocks at 10 bits about 7.73 us.
  float fot_clocks;
  uint32_t extra_lines;
  // Must stay long enough for the exposure word to remain positive after k1: 18 us is 4500 units,
  // less 2009 leaves 2491; 11 us is 2750 units, less 1958 leaves 792.
  float exposure_min_us;
};
constexpr DepthTiming kTiming12 = {static_cast<uint32_t>(-2009), 11695, 636.0f, 17, 18.0f};
constexpr DepthTiming kTiming10 = {static_cast<uint32_t>(-1958), 3223, 742.0f, 25, 11.0f};
// A depth other than 12 gets the 10-bit timing, also one that is not set yet; SetSensorBitDepth
// lets no other depth than 10 and 12 in.
const DepthTiming& TimingOf(uint32_t bit_depth) {
  return bit_depth == 12 ? kTiming12 : kTiming10;
}

// The three sensor modes: no binning, vertical decimation 1, 2 and 4; the
// patterns are filled in by Initialize from the colour filter.
constexpr BinDecEntry kMonoModes[SAL_GMAX0505_SENSOR_MODE_COUNT] = {
    {1, 1, 1, 1, 1, 1}, {1, 1, 1, 2, 1, 1}, {1, 1, 1, 4, 1, 1}};
// The same three modes in the same order as the mono table, with 2 in place of 1 in the third and
// last entries. The rows differ from one another in the fourth entry alone: 1, 2, 4.
constexpr BinDecEntry kBayerModes[SAL_GMAX0505_SENSOR_MODE_COUNT] = {
    {1, 1, 2, 1, 1, 2}, {1, 1, 2, 2, 1, 2}, {1, 1, 2, 4, 1, 2}};
// Five i32 per mode, all 0: every row of the init table has the wildcard
// mode key.
constexpr uint32_t kSensorModeParams[SAL_GMAX0505_SENSOR_MODE_COUNT * 5] = {};

// Runs body with 16-bit sensor transfers, then goes back to 8 bits
// whatever body answered.
template <typename Body>
[[nodiscard]] int32_t WithWideTransfers(SAL_Context* ctx, Body&& body) {
  // The transfer width is state in the context that the register access reads, so it has to change
  // before body runs. The way back sets a fixed 8, not the earlier width: a nested call would
  // leave the rest of the outer body with 8-bit transfers.
  ctx->sensor_register_value_bits = 16;
  const int32_t r = body();
  ctx->sensor_register_value_bits = 8;
  return r;
}

// x truncated to an unsigned word (negative and NaN 0, saturating).
[[nodiscard]] uint32_t TruncateToU32(double x) {
  // Written as a negated comparison so that NaN, for which each comparison is false, also ends
  // here.
  if (!(x > 0.0)) return 0;
  // Converting a double outside the target's range is undefined behaviour in C++, so large values
  // are held before the cast.
  if (x >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(x);
}

}  // namespace

// Gives 1 for 48 channels, 2 for 24 and 3 for 16: fewer channels need proportionally more clocks
// for a tick of the line length. The 0 for other counts means unsupported, and callers must test
// it before dividing by it.
uint32_t SAL_GMAX0505_LineClockFactor(uint32_t channels) {
  switch (channels) {
    case 48: case 24: case 16: return 48 / channels;
    default: return 0;
  }
}

// One clock is 0.0125 us at 12 bits and about 0.0104 us at 10 bits, so the same line length in
// ticks lasts longer at the higher depth.
double SAL_GMAX0505_ClockUs(uint32_t bit_depth) {
  return static_cast<double>(bit_depth) / 960.0;
}

// Turns a period into the line length register's ticks. For 10 us at 12 bits with 16 channels (k =
// 3): 10 / 3 / 0.0125 = 266.67, truncated to 266, then 264 as a multiple of 4. The line that
// results is 9.9 us, which is why the setter reads the period back.
uint32_t SAL_GMAX0505_LineTicks(float period_us, uint32_t k, uint32_t bit_depth) {
  const double clk = SAL_GMAX0505_ClockUs(bit_depth);
  // A zero factor or clock would divide by zero; it gives 0 ticks instead, which the lower bound
  // then raises to the minimum.
  uint32_t ticks = k == 0 || clk <= 0.0 ? 0 : TruncateToU32(period_us / k / clk);
  // Clears the low two bits before the bounds are applied, so the result is a multiple of 4 unless
  // a bound replaces it.
  ticks &= ~3u;
  if (ticks < SAL_GMAX0505_LINE_TICKS_MIN) ticks = SAL_GMAX0505_LINE_TICKS_MIN;
  if (ticks > SAL_GMAX0505_LINE_TICKS_MAX) ticks = SAL_GMAX0505_LINE_TICKS_MAX;
  return ticks;
}

// The inverse of gain = (1 + 0.5 x code) / 2.5: a linear gain of 1.0 gives code 3, 2.0 gives code
// 8 and 0.4 gives code 0. The mask wraps rather than saturates (a gain of 6.8 would be code 32 and
// come out as 0), so callers hold the gain to its range first.
uint32_t SAL_GMAX0505_GainCode(double linear) {
  // A hair above the exact product, so that a gain read back from the
  // decibel limits (which round) gives its own code again.
  return TruncateToU32((linear * kGainReference - 1.0) * 2.0 + 1e-4) & 0x1F;
}

// Works in units of 4 ns, 250 to the microsecond. At 12 bits with 1000 lines of 10 us, 100 us of
// exposure gives 25000 - 2009 = 22991; the frame is 2500000, so the rest is 2500000 + 11695 -
// 22991 = 2488704. The exposure must not be below the depth's minimum, since an exposure shorter
// than k1 would wrap to a huge word.
SAL_GMAX0505_ExposureWords SAL_GMAX0505_ComputeExposure(float exposure_us, uint32_t bit_depth,
                                                        uint32_t height, float line_us) {
  const DepthTiming& timing = TimingOf(bit_depth);
  const uint32_t frame = TruncateToU32(static_cast<double>(height) * line_us * 1000 * 0.25);
  SAL_GMAX0505_ExposureWords words{};
  words.exposure = TruncateToU32(static_cast<double>(exposure_us) * 1000 * 0.25) + timing.k1;
  // Summed in 64 bits because a saturated frame plus k2 would overflow 32 bits.
  const uint64_t limit = static_cast<uint64_t>(frame) + timing.k2;
  // An exposure longer than the frame leaves no rest; 0 is used because the unsigned difference
  // would wrap.
  words.frame_rest = limit >= words.exposure ? static_cast<uint32_t>(limit - words.exposure) : 0;
  return words;
}

// ---------------------------------------------------------------------------
// Gain

int32_t SAL_GMAX0505_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFunc = "SAL_GMAX0505_SetGainSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGainSelectorCtx);
  SAL_FeatureRangeF32& gain = ctx->definition.Gain;
  if (SAL_CMV_IsAnalogGainSelector(selector)) {
    // At 10 bits the analog range shrinks to the single point 0 dB, a linear gain of 1.0, so
    // WriteAnalogGain arrives at code 3 whatever gain is asked for.
    if (ctx->definition.SensorBitDepth.value == 10) {
      gain.min = 0.0f;
      gain.max = 0.0f;
    } else {
      // The limits are the gains of codes 0 and 8: (1 + 0) / 2.5 = 0.4 and (1 + 4) / 2.5 = 2.0.
      gain.min = SAL_LinearToDecibel(0.4);
      gain.max = SAL_LinearToDecibel(5.0 / kGainReference);
    }
  } else if (selector == SAL_CMV_DIGITAL_GAIN_SELECTOR) {
    SAL_CMV_SetDigitalGainLimits(ctx);
  } else {
    // Leaves before anything was changed, so the earlier selector and its limits stay in force
    // together.
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // Stored after the limits, so the Gain range in the definition belongs to the selector held
  // here.
  ctx->definition.GainSelector.value = selector;
  return GC_ERR_SUCCESS;
}

namespace {

// The analog code from bits 2-6 of register 221; the gain it stands for is
// also kept as the cached analog gain.
[[nodiscard]] int32_t ReadAnalogGain(SAL_Context* ctx, float* gain_db) {
  uint32_t word = 0;
  const int32_t r = ReadSensor(ctx, SAL_GMAX0505_SREG_GAIN_A, &word, "SAL_GMAX0505_GetGain",
                               kLineGetGainRead);
  if (r != GC_ERR_SUCCESS) return r;
  // A word of 0x20 holds code 8, which stands for (4 + 1) / 2.5 = 2.0 linear. The other bits of
  // the register are masked out.
  const uint32_t code = (word & kGainMaskA) >> 2;
  *gain_db = SAL_LinearToDecibel((0.5 * code + 1.0) / kGainReference);
  // Replaces the cached gain with the one the code really gives. This is the value a restarted
  // sensor gets back, so it is left alone when the read fails.
  ctx->analog_gain_db = *gain_db;
  return GC_ERR_SUCCESS;
}

// The analog code of the gain held to the Gain range into bits 2-6 of
// register 221 and bits 3-7 of register 219; the held gain is cached.
[[nodiscard]] int32_t WriteAnalogGain(SAL_Context* ctx, float gain_db) {
  static const char* const kFunc = "SAL_GMAX0505_SetGain";
  const SAL_FeatureRangeF32& range = ctx->definition.Gain;
  // Out-of-range gains are moved to the nearer limit without an error. The limits are those the
  // gain selector set, so the analog selector has to be in force for them to fit the code.
  float held = gain_db;
  if (held < range.min) held = range.min;
  if (held > range.max) held = range.max;
  const uint32_t code = SAL_GMAX0505_GainCode(SAL_DecibelToLinear(held));
  uint32_t word_a = 0;
  int32_t r = ReadSensor(ctx, SAL_GMAX0505_SREG_GAIN_A, &word_a, kFunc, kLineGainWriteA);
  if (r != GC_ERR_SUCCESS) return r;
  // Read, change and write back, since the register has other bits that must survive. Code 8 goes
  // in as 0x20 here and as 0x40 in the second register, whose field sits one bit higher.
  r = WriteSensor(ctx, SAL_GMAX0505_SREG_GAIN_A, (word_a & ~kGainMaskA) | (code << 2), kFunc,
                  kLineGainWriteA);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word_b = 0;
  r = ReadSensor(ctx, SAL_GMAX0505_SREG_GAIN_B, &word_b, kFunc, kLineGainWriteB);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, SAL_GMAX0505_SREG_GAIN_B, (word_b & ~kGainMaskB) | (code << 3), kFunc,
                    kLineGainWriteB);
  }
  if (r != GC_ERR_SUCCESS) {
    // Register 219 kept its code: 221 (which the gain is read from) gets its
    // word back, so both hold the gain the sensor had (whatever that
    // answers); the failed step's code is the answer.
    (void)SAL_Kit_WriteSensorRegister(ctx, SAL_GMAX0505_SREG_GAIN_A, word_a);
    return r;
  }
  // Caches the held gain, not the gain of the truncated code: 1.1 linear is written as code 3,
  // which ReadAnalogGain later turns into 1.0.
  ctx->analog_gain_db = held;
  return GC_ERR_SUCCESS;
}

// Gives the shared SAL_CMV gain code this sensor's analog routines along with the names and lines
// to log. Designated initialisers must follow the order in which SAL_CMV_Gain declares its fields.
constexpr SAL_CMV_Gain kGain = {
    .read_analog = &ReadAnalogGain,
    .write_analog = &WriteAnalogGain,
    .get_gain = &SAL_GMAX0505_GetGain,
    .get_function = "SAL_GMAX0505_GetGain",
    .line_get_ctx = kLineGetGainCtx,
    .line_get_value = kLineGetGainValue,
    .line_get_digital = kLineGetGainDigital,
    .set_function = "SAL_GMAX0505_SetGain",
    .line_set_ctx = kLineGainCtx,
    .line_digital_read = kLineGainDigitalRead,
    .line_digital_write = kLineGainDigitalWrite,
    .line_read_back = kLineGainReadBack,
};

}  // namespace

int32_t SAL_GMAX0505_GetGain(SAL_Context* ctx, float* gain_db) {
  return SAL_CMV_GetGain(kFile, ctx, gain_db, kGain);
}

int32_t SAL_GMAX0505_SetGain(SAL_Context* ctx, float gain_db) {
  return SAL_CMV_SetGain(kFile, ctx, gain_db, kGain);
}

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_GMAX0505_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_GMAX0505_SetExposureMode";
  const int32_t r =
      SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineExposureModeCtx,
                        "SAL_GMAX0505_SetExposureMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // Refused before a register is touched. Initialize relies on mode 1 being valid, as it caches
  // that mode first and sends it through this slot at its end.
  if (mode != 1 && mode != 2) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX0505_SetExposureMode Error: Invalid exposure mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  return SAL_CMV_WriteExposureMode(kFile, ctx, mode, kFunc, kLineExposureModeRead,
                                   kLineExposureModeWrite);
}

namespace {

// Shared by the three exposure getters, so a null context or pointer is logged under the same name
// and lines for each of them.
constexpr SAL_KitGetter kExposureGetter = {"SAL_GMAX0505_GetExposureTime", kLineGetExposureCtx,
                                           kLineGetExposureValue};

}  // namespace

int32_t SAL_GMAX0505_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  return SAL_Kit_Answer(kFile, ctx, exposure_us, kExposureGetter,
                        [](const SAL_Context& c) { return c.definition.ExposureTime.value; });
}

// Answers the stored maximum as it is, while the minimum getter works its value out from the bit
// depth.
int32_t SAL_GMAX0505_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us) {
  return SAL_Kit_Answer(kFile, ctx, exposure_us, kExposureGetter,
                        [](const SAL_Context& c) { return c.definition.ExposureTime.max; });
}

int32_t SAL_GMAX0505_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  const int32_t r = SAL_Kit_GuardGetter(kFile, ctx, exposure_us, kExposureGetter);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRangeF32& exposure = ctx->definition.ExposureTime;
  // Also refreshes the stored minimum, because it changes with the depth: 18 us at 12 bits, 11 us
  // otherwise. SetExposureTime asks through the slot on each call and so picks up a depth change.
  exposure.min = TimingOf(ctx->definition.SensorBitDepth.value).exposure_min_us;
  *exposure_us = exposure.min;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GMAX0505_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static const char* const kFunc = "SAL_GMAX0505_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineExposureCtx);
  SAL_CameraDefinition& d = ctx->definition;
  float minimum = 0.0f;
  float maximum = 0.0f;
  // Both limits come through the slots, not from the cached range, so a replaced handler is
  // respected and the limits belong to the current depth.
  int32_t r = CallSlot(ctx->handlers.GetExposureTime_Min, ctx, &minimum, kFunc, kLineExposureMin);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.GetExposureTime_Max, ctx, &maximum, kFunc, kLineExposureMax);
  if (r != GC_ERR_SUCCESS) return r;
  float t = exposure_us;
  // Too short is raised to the minimum with a warning, while too long is refused below. The raised
  // value is what gets written and cached.
  if (t < minimum) {
    KV_LOG(KV_DL_WARNING,
           "SAL_GMAX0505_SetExposureTime Warning: Exposure time is limited by min (%.2f)\n",
           static_cast<double>(minimum));
    if (minimum > maximum) return GC_ERR_INVALID_VALUE;
    t = minimum;
  }
  // The negated comparison also refuses NaN, which passes the check against the minimum.
  if (!(t <= maximum)) return GC_ERR_INVALID_VALUE;

  // Height and line period enter the frame word, so the two registers fit only the region and line
  // timing in force now. That is why SetHeight and SetSensorLinePeriod apply the exposure again
  // after their change.
  const SAL_GMAX0505_ExposureWords words = SAL_GMAX0505_ComputeExposure(
      t, d.SensorBitDepth.value, d.Height.value, d.SensorLinePeriod.value);
  r = WriteCamera(ctx, SAL_GMAX0505_REG_EXPOSURE, words.exposure, kFunc, kLineExposureWrite66);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(ctx, SAL_GMAX0505_REG_FRAME_REST, words.frame_rest, kFunc,
                  kLineExposureWrite67);
  if (r != GC_ERR_SUCCESS) {
    // Register 67 kept the frame of the exposure in force: 66 gets that
    // exposure's word back (whatever that answers), so the camera does not
    // expose for a time the caller was told failed.
    const SAL_GMAX0505_ExposureWords kept = SAL_GMAX0505_ComputeExposure(
        d.ExposureTime.value, d.SensorBitDepth.value, d.Height.value, d.SensorLinePeriod.value);
    (void)SAL_Kit_WriteCameraRegister(ctx, SAL_GMAX0505_REG_EXPOSURE, kept.exposure);
    return r;
  }
  // Cached once both registers took their words; until then the old value is needed to rebuild the
  // old exposure word on failure.
  d.ExposureTime.value = t;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Line period

namespace {

// k of the current channel count, or false for a count the sensor has no
// mode for.
[[nodiscard]] bool CurrentLineFactor(const SAL_Context* ctx, uint32_t* k) {
  *k = SAL_GMAX0505_LineClockFactor(ctx->definition.SensorOutputChannelCount.value);
  return *k != 0;
}

// k x ticks clocks in us at the current bit depth.
float LinePeriodOf(const SAL_Context* ctx, uint32_t k, uint32_t ticks) {
  // Multiplies back what SAL_GMAX0505_LineTicks divided: 264 ticks with k = 3 at 12 bits are 792
  // clocks x 0.0125 = 9.9 us.
  return static_cast<float>(static_cast<double>(k * ticks) *
                            SAL_GMAX0505_ClockUs(ctx->definition.SensorBitDepth.value));
}

constexpr SAL_KitGetter kLineGetter = {"SAL_GMAX0505_GetSensorLinePeriod", kLineGetLineCtx,
                                       kLineGetLineValue};

// The line period of a fixed line length; the bound is kept in the
// feature's range too.
[[nodiscard]] int32_t LinePeriodBound(SAL_Context* ctx, float* period_us, uint32_t ticks, float* bound) {
  const int32_t r = SAL_Kit_GuardGetter(kFile, ctx, period_us, kLineGetter);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t k = 0;
  // An unsupported channel count leaves both the caller's value and the stored bound as they were.
  if (!CurrentLineFactor(ctx, &k)) return GC_ERR_INVALID_PARAMETER;
  *period_us = LinePeriodOf(ctx, k, ticks);
  *bound = *period_us;
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_GMAX0505_GetSensorLinePeriod_Min(SAL_Context* ctx, float* period_us) {
  float ignored = 0.0f;
  return LinePeriodBound(ctx, period_us, SAL_GMAX0505_LINE_TICKS_MIN,
                         ctx != nullptr ? &ctx->definition.SensorLinePeriod.min : &ignored);
}

int32_t SAL_GMAX0505_GetSensorLinePeriod_Max(SAL_Context* ctx, float* period_us) {
  float ignored = 0.0f;
  return LinePeriodBound(ctx, period_us, SAL_GMAX0505_LINE_TICKS_MAX,
                         ctx != nullptr ? &ctx->definition.SensorLinePeriod.max : &ignored);
}

int32_t SAL_GMAX0505_GetSensorLinePeriod(SAL_Context* ctx, float* period_us) {
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, period_us, kLineGetter);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t k = 0;
  // Checked before the transfer, so an unsupported channel count causes no sensor access.
  if (!CurrentLineFactor(ctx, &k)) return GC_ERR_INVALID_PARAMETER;
  uint32_t ticks = 0;
  // The line length does not fit an 8-bit transfer, so the read runs with the wide setting. A
  // failure is wrapped afterwards, when the width is back at 8.
  r = WithWideTransfers(ctx, [&] {
    return SAL_Kit_ReadSensorWord(ctx, SAL_GMAX0505_SREG_LINE_LENGTH, &ticks);
  });
  if (r != GC_ERR_SUCCESS) return Expect(r, kLineGetter.function, kLineGetLineRead);
  *period_us = LinePeriodOf(ctx, k, ticks);
  return GC_ERR_SUCCESS;
}

int32_t SAL_GMAX0505_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static const char* const kFunc = "SAL_GMAX0505_SetSensorLinePeriod";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineLineCtx,
                                "SAL_GMAX0505_SetSensorLinePeriod ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  float p = period_us;
  // As with the exposure, too short is raised to the minimum with a warning and too long is an
  // error. The stored bounds are used here, so they must have been filled through the Min and Max
  // getters, as Initialize does.
  if (p < d.SensorLinePeriod.min) {
    KV_LOG(KV_DL_WARNING,
           "SAL_GMAX0505_SetSensorLinePeriod Warning: Line period %fus was limited by min: %fus \n",
           static_cast<double>(p), static_cast<double>(d.SensorLinePeriod.min));
    p = d.SensorLinePeriod.min;
  }
  // Lets a request exceed the maximum by up to 1 us; SAL_GMAX0505_LineTicks then holds the line at
  // its longest length. NaN fails the comparison and is refused.
  if (!(p <= d.SensorLinePeriod.max + 1.0f)) {
    KV_LOG(KV_DL_FATAL,
           "SAL_GMAX0505_SetSensorLinePeriod ERROR: Line period %fus is out of range (%fus, "
           "%fus)\n",
           static_cast<double>(p), static_cast<double>(d.SensorLinePeriod.min),
           static_cast<double>(d.SensorLinePeriod.max));
    return GC_ERR_INVALID_VALUE;
  }
  uint32_t k = 0;
  if (!CurrentLineFactor(ctx, &k)) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX0505_SetSensorLinePeriod ERROR: Channel count not supported");
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t depth = d.SensorBitDepth.value;
  const uint32_t ticks = SAL_GMAX0505_LineTicks(p, k, depth);
  const DepthTiming& timing = TimingOf(depth);
  d.PreciseFOT.value =
      static_cast<float>(SAL_GMAX0505_ClockUs(depth) * static_cast<double>(timing.fot_clocks));
  // A height of 1000 gives 1017 lines at 12 bits and 1025 at 10 bits.
  d.LinesPerFrame.value = d.Height.value + timing.extra_lines;
  r = WithWideTransfers(ctx, [&] {
    return SAL_Kit_WriteSensorRegister(ctx, SAL_GMAX0505_SREG_LINE_LENGTH, ticks);
  });
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineLineWrite);
  // Stores what the sensor runs instead of what was asked, as the ticks were cut to a multiple of
  // 4. The exposure step below needs this true period for its frame word.
  r = CallSlot(ctx->handlers.GetSensorLinePeriod, ctx, &d.SensorLinePeriod.value, kFunc,
               kLineLineReadBack);
  // The old length is rounded to the nearest tick and not passed through SAL_GMAX0505_LineTicks: a
  // float period that works out at 263.99 ticks would be cut to 260 there.
  if (r != GC_ERR_SUCCESS) {
    // The period was not read back, so it is not the one stored: the line
    // length of the stored period goes back to the sensor (whatever that
    // answers), and the exposure words keep fitting the line it runs.
    const uint32_t kept = SAL_GMAX_ReadBackLineTicks(
        static_cast<double>(d.SensorLinePeriod.value) / (k * SAL_GMAX0505_ClockUs(depth)),
        SAL_GMAX0505_LINE_TICKS_MIN, SAL_GMAX0505_LINE_TICKS_MAX);
    (void)WithWideTransfers(
        ctx, [&] { return SAL_Kit_WriteSensorRegister(ctx, SAL_GMAX0505_SREG_LINE_LENGTH, kept); });
    return r;
  }
  // The frame word is height times line period, so it is stale until the exposure is written
  // again.
  return ApplyExposure(ctx, kFunc, kLineLineExposure);
}

// ---------------------------------------------------------------------------
// Region

int32_t SAL_GMAX0505_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  return SAL_CMV_IsHeight_Settable(kFile, ctx, height, "SAL_GMAX0505_IsHeight_Settable",
                                   kLineSettableCtx);
}

int32_t SAL_GMAX0505_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  return SAL_CMV_IsOffsetY_Settable(kFile, ctx, offset_y, "SAL_GMAX0505_IsOffsetY_Settable",
                                    kLineSettableCtx);
}

namespace {

// The dimension, stream size and header updates after a region change.
[[nodiscard]] int32_t UpdateRegion(SAL_Context* ctx, const char* function, int line) {
  // Each step runs only if the one before it succeeded, and the first failure is logged with the
  // setter's own function and line.
  int32_t r = SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  return Expect(r, function, line);
}

// The entry of the region setters: the context, the settable slot with the
// value, then the acquisition.
[[nodiscard]] int32_t GuardRegion(SAL_Context* ctx, SAL_IsSettableU32Fn settable, uint32_t value,
                    const char* function, int line_ctx, int line_settable,
                    const char* acquiring_message) {
  // Must come first: for a null context the callers pass a null settable slot, which is not to be
  // called.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, line_ctx);
  // Comes before the acquisition check, so a value that cannot be set gets that answer even while
  // acquisition runs.
  int32_t r = CheckSettable(settable, ctx, value, function, line_settable);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_GuardIdle(kFile, ctx, function, line_ctx, acquiring_message);
}

}  // namespace

int32_t SAL_GMAX0505_SetHeight(SAL_Context* ctx, uint32_t height) {
  static const char* const kFunc = "SAL_GMAX0505_SetHeight";
  // The arguments are evaluated before GuardRegion can test the context, hence the null test at
  // the call.
  int32_t r = GuardRegion(ctx, ctx != nullptr ? ctx->handlers.IsHeight_Settable : nullptr, height,
                          kFunc, kLineHeightCtx, kLineHeightSettable,
                          "SAL_GMAX0505_SetHeight ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // The height is kept once the sensor took it.
  r = WithWideTransfers(
      ctx, [&] { return SAL_Kit_WriteSensorRegister(ctx, SAL_GMAX0505_SREG_HEIGHT, height); });
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHeightSensor);
  // Has to be stored before the next steps, because the exposure's frame word is computed from it.
  // If one of them fails the new height stays, in agreement with the sensor.
  ctx->definition.Height.value = height;
  // The camera's line count is the height plus 14, so 1024 rows are set as 1038.
  r = WriteCamera(ctx, SAL_GMAX0505_REG_LINES, height + 14, kFunc, kLineHeightLines);
  if (r != GC_ERR_SUCCESS) return r;
  r = ApplyExposure(ctx, kFunc, kLineHeightExposure);
  if (r != GC_ERR_SUCCESS) return r;
  return UpdateRegion(ctx, kFunc, kLineHeightUpdate);
}

int32_t SAL_GMAX0505_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static const char* const kFunc = "SAL_GMAX0505_SetOffsetY";
  int32_t r = GuardRegion(ctx, ctx != nullptr ? ctx->handlers.IsOffsetY_Settable : nullptr,
                          offset_y, kFunc, kLineOffsetYCtx, kLineOffsetYSettable,
                          "SAL_GMAX0505_SetOffsetY ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // The offset is kept once the sensor took it.
  const uint32_t first_line = offset_y * (ctx->definition.DecimationVertical.value & 0xFFFF) + 4;
  r = WithWideTransfers(ctx, [&] {
    return SAL_Kit_WriteSensorRegister(ctx, SAL_GMAX0505_SREG_FIRST_LINE, first_line);
  });
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineOffsetYSensor);
  ctx->definition.OffsetY.value = offset_y;
  // No exposure step is needed here, unlike in SetHeight, since the exposure words do not depend
  // on the offset.
  return UpdateRegion(ctx, kFunc, kLineOffsetYUpdate);
}

// ---------------------------------------------------------------------------
// Output channels and bit depth

namespace {

[[nodiscard]] bool HasChannelModes(const SAL_Context* ctx) {
  // The flag is set in Initialize from the FPGA version, so before that point the camera counts as
  // one with fixed channel counts.
  return (ctx->fpga_features & SAL_GMAX0505_FEATURE_CHANNEL_MODES) != 0;
}

// After a restart: the exposure minimum refreshed and the exposure applied
// again.
[[nodiscard]] int32_t RefreshAndReapply(SAL_Context* ctx, const char* function, int line_exposure) {
  // The minimum depends on the depth the sensor was just started with. An exposure that was valid
  // at 10 bits, such as 12 us, lies under the 18 us minimum at 12 bits, and SetExposureTime raises
  // it when it is applied again.
  float minimum = 0.0f;
  int32_t r = CallSlot(ctx->handlers.GetExposureTime_Min, ctx, &minimum, function, line_exposure);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureTime.min = minimum;
  return ApplyExposure(ctx, function, line_exposure);
}

}  // namespace

int32_t SAL_GMAX0505_SetSensorOutputChannelCount(SAL_Context* ctx, uint32_t channels) {
  static const char* const kFunc = "SAL_GMAX0505_SetSensorOutputChannelCount";
  const int32_t r = SAL_Kit_GuardIdle(
      kFile, ctx, kFunc, kLineChannelsCtx,
      "SAL_GMAX0505_SetSensorOutputChannelCount ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRange<uint32_t>& feature = ctx->definition.SensorOutputChannelCount;
  const uint32_t depth = ctx->definition.SensorBitDepth.value;
  bool supported = false;
  // The range follows the bit depth, as SetSensorBitDepth narrows it to 16 at 12 bits. Within it,
  // an FPGA with channel modes takes 16, 24 or 48; without them each depth has a single count.
  if (channels >= feature.min && channels <= feature.max) {
    if (HasChannelModes(ctx)) {
      supported = SAL_GMAX0505_LineClockFactor(channels) != 0;
    } else {
      supported = (depth == 12 && channels == 16) || (depth == 10 && channels == 48);
    }
  }
  if (!supported) {
    KV_LOG(KV_DL_FATAL,
           "SAL_GMAX0505_SetSensorOutputChannelCount ERROR: unsupported sensor output channel "
           "count:%d\n",
           static_cast<int>(channels));
    return GC_ERR_INVALID_VALUE;
  }
  // The start reads the count from the context; a sensor that did not start
  // with it gives the count it ran with back.
  const uint32_t previous = feature.value;
  feature.value = channels;
  // The 0 keeps the count just stored; with 1 the start-up would replace it by the default for the
  // bit depth.
  const int32_t restart = Expect(SAL_GMAX_Sensor_Initialize(ctx, 0), kFunc, kLineChannelsRestart);
  if (restart != GC_ERR_SUCCESS) {
    feature.value = previous;
    return restart;
  }
  return RefreshAndReapply(ctx, kFunc, kLineChannelsExposure);
}

int32_t SAL_GMAX0505_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static const char* const kFunc = "SAL_GMAX0505_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineBitDepthCtx);
  if (bit_depth != 10 && bit_depth != 12) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX0505_SetSensorBitDepth Error: Invalid sensor bitdepth\n");
    return GC_ERR_INVALID_VALUE;
  }
  int32_t r = CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth, kFunc,
                            kLineBitDepthSettable);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineBitDepthCtx,
                        "SAL_GMAX0505_SetSensorBitDepth ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The start reads the depth and the channels from the context; until the
  // sensor started with them, what it ran with is kept aside and given back
  // when a step fails.
  const uint32_t previous_depth = d.SensorBitDepth.value;
  // The whole range is copied, not just the count, because min and max are changed below as well.
  const SAL_FeatureRange<uint32_t> previous_channels = d.SensorOutputChannelCount;
  d.SensorBitDepth.value = bit_depth;
  // Puts the range in line with the new depth before the restart picks the channel count: 16 alone
  // at 12 bits, and at 10 bits 48 alone or 16 to 48 with channel modes.
  if (bit_depth == 12) {
    d.SensorOutputChannelCount.min = 16;
    d.SensorOutputChannelCount.max = 16;
  } else {
    d.SensorOutputChannelCount.min = HasChannelModes(ctx) ? 16 : 48;
    d.SensorOutputChannelCount.max = 48;
  }
  // The sensor stops before its data width changes.
  if (ctx->sensor_init_disabled == 0) {
    r = Expect(SAL_GMAX_SensorConfigure(ctx, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), kFunc,
               kLineBitDepthStop);
  }
  if (r == GC_ERR_SUCCESS) {
    // The 1 asks for the default channel count of the new depth, since the old count may not be
    // allowed there: 48 channels at 10 bits are outside the range at 12.
    r = Expect(SAL_GMAX_Sensor_Initialize(ctx, 1), kFunc, kLineBitDepthRestart);
  }
  if (r != GC_ERR_SUCCESS) {
    // Restored before the recovery start below, which reads depth and channels from the context
    // and is called with 0 so that it keeps the restored count.
    d.SensorBitDepth.value = previous_depth;
    d.SensorOutputChannelCount = previous_channels;
    // The sensor was stopped (and perhaps half started) for the new depth:
    // it starts again with the depth and channels it ran, so that it runs
    // its settings (the gain among them) and not the start-up table's.
    // Best effort: the first failure is the answer whatever this does.
    if (ctx->sensor_init_disabled == 0 &&
        SAL_GMAX_Sensor_Initialize(ctx, 0) == GC_ERR_SUCCESS) {
      kv_discard(RefreshAndReapply(ctx, kFunc, kLineBitDepthExposure));
    }
    return r;
  }
  return RefreshAndReapply(ctx, kFunc, kLineBitDepthExposure);
}

// ---------------------------------------------------------------------------
// Test pattern

namespace {

// The sensor has one pattern register with an off word and a ramp word. The generator and the
// pattern entries share their context and common lines, so a log tells them apart by function
// name.
constexpr SAL_CMV_SensorPattern kPattern = {
    .sensor_register = SAL_GMAX0505_SREG_PATTERN,
    .off_word = SAL_GMAX0505_PATTERN_OFF_WORD,
    .ramp_word = SAL_GMAX0505_PATTERN_RAMP_WORD,
    .generator_function = "SAL_GMAX_SetTestPatternGeneratorSelector",
    .line_generator_ctx = kLinePatternCtx,
    .line_generator_common = kLinePatternCommon,
    .pattern_function = "SAL_GMAX0505_SetTestPattern",
    .acquiring_message = "SAL_GMAX0505_SetTestPattern ERROR: acquisition is running\n",
    .line_pattern_ctx = kLinePatternCtx,
    .line_pattern_common = kLinePatternCommon,
    .line_pattern_write = kLinePatternWrite,
};

}  // namespace

int32_t SAL_GMAX0505_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  return SAL_CMV_SetTestPattern(kFile, ctx, pattern, kPattern);
}

// ---------------------------------------------------------------------------
// Initialize and the fill

int32_t SAL_GMAX0505_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_GMAX0505_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);
  SAL_CameraDefinition& d = ctx->definition;

  // Cached here and sent to the camera near the end through the SetExposureMode slot, once the
  // hardware is up.
  d.ExposureMode.value = 1;
  ctx->sensor_mode_table = d.PixelColorFilter.value == 1 ? kMonoModes : kBayerModes;
  ctx->sensor_mode_count = SAL_GMAX0505_SENSOR_MODE_COUNT;
  ctx->sensor_mode_params = kSensorModeParams;
  // Has to precede the line period bounds below: they answer -1009 or another parameter error for
  // a count without a clock factor. The bounds also use SensorBitDepth, which this function does
  // not set itself.
  d.SensorOutputChannelCount.value = 16;
  ctx->sensor_register_init_table = SAL_GMAX0505_InitTable;
  // Both table sizes handed to the context are in bytes, not rows.
  ctx->sensor_register_init_table_size = sizeof(SAL_GMAX0505_InitTable);
  ctx->power_stage_table = SAL_GMAX0505_PowerUp;
  ctx->power_stage_table_size = sizeof(SAL_GMAX0505_PowerUp);

  int32_t r = CallSlot(ctx->handlers.GetSensorLinePeriod_Min, ctx, &d.SensorLinePeriod.min, kFunc,
                       kLineInitLinePeriod);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.GetSensorLinePeriod_Max, ctx, &d.SensorLinePeriod.max, kFunc,
               kLineInitLinePeriod);
  if (r != GC_ERR_SUCCESS) return r;
  // Starts with the shortest line; the minimum was just computed for 16 channels.
  d.SensorLinePeriod.value = d.SensorLinePeriod.min;

  d.GainSelector.value = 1;
  d.Gain.min = 0.0f;
  d.Gain.max = SAL_LinearToDecibel(5.0);

  // These windows are checked on each sensor register access, so they must be in place before the
  // sensor is started below. The width of 8 is the resting state that WithWideTransfers returns
  // to.
  ctx->sensor_register_addr_min = 0;
  ctx->sensor_register_addr_max = 256;
  ctx->sensor_register_value_min = 0;
  ctx->sensor_register_value_max = 0xFFFFFFFFu;
  ctx->sensor_register_value_bits = 8;

  // The all-zero configuration word stops the sensor before clocks and power are set up, with 10
  // ms to settle.
  if (ctx->sensor_init_disabled == 0) {
    r = Expect(SAL_GMAX_SensorConfigure(ctx, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), kFunc,
               kLineInitStop);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(10);
  }
  r = Expect(SAL_Common_Initialize(ctx), kFunc, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t version = 0;
  r = ReadCamera(ctx, SAL_GMAX0505_REG_VERSION, &version, kFunc, kLineInitVersion);
  if (r != GC_ERR_SUCCESS) return r;
  // The comparison is strict: a version equal to the constant does not have the channel modes.
  if (version > SAL_GMAX0505_VERSION_WITH_CHANNEL_MODES) {
    ctx->fpga_features |= SAL_GMAX0505_FEATURE_CHANNEL_MODES;
  }

  // Gives up before the clocks, the power stages and the sensor start are touched.
  if (ctx->user_id_memory_address == 0) {
    KV_LOG(KV_DL_ERROR,
           "SAL_Common_SetDeviceUserID Error: memory address zero (probably invalid partition "
           "table)\n");
    return GC_ERR_ERROR;
  }

  // The order is clocks, setup word, power stages and then the sensor start, with 10 ms after the
  // clocks and after the power. The first failure ends it, so the sensor is not trained on a clock
  // or supply that was not set.
  if (ctx->sensor_init_disabled == 0) {
    float clock_0 = 80.0f;
    float clock_1 = 200.0f;
    float clock_2 = 80.0f;
    r = Expect(SAL_Common_SetClock(ctx, &clock_0, &clock_1, &clock_2), kFunc, kLineInitClock);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(10);
    r = WriteCamera(ctx, SAL_GMAX0505_REG_SENSOR_SETUP, SAL_GMAX0505_SENSOR_SETUP_WORD, kFunc,
                    kLineInitSetup);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_CMV_PowerStageTable(ctx, SAL_GMAX0505_PowerUp), kFunc, kLineInitPower);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(10);
    r = Expect(SAL_GMAX_Sensor_Initialize(ctx, 1), kFunc, kLineInitSensor);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // This and the frame buffer step run even when sensor initialisation is disabled.
  r = CallSlot(ctx->handlers.SetExposureMode, ctx, d.ExposureMode.value, kFunc,
               kLineInitExposureMode);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_FrameBufferControl(ctx, 1, SAL_GMAX0505_FRAME_BUFFER_SIZE), kFunc,
             kLineInitFrameBuffer);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_GMAX0505_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

// Only fills in pointers and touches no hardware. It has to run before Initialize, which already
// calls the line period and exposure mode slots; a null context is ignored without an error.
void SAL_GMAX0505_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& s = ctx->handlers;
  s.SetSensorOutputChannelCount = &SAL_GMAX0505_SetSensorOutputChannelCount;
  s.SetHeight = &SAL_GMAX0505_SetHeight;
  s.IsHeight_Settable = &SAL_GMAX0505_IsHeight_Settable;
  s.SetOffsetY = &SAL_GMAX0505_SetOffsetY;
  s.IsOffsetY_Settable = &SAL_GMAX0505_IsOffsetY_Settable;
  // Sits among the assignments, so a slot set after it holds this sensor's handler even if the
  // common fill sets the same one.
  SAL_Common_Fill_BinningDecimation(ctx);
  s.SetTestPattern = &SAL_GMAX0505_SetTestPattern;
  s.SetSensorBitDepth = &SAL_GMAX0505_SetSensorBitDepth;
  s.SetTestPatternGeneratorSelector = &SAL_GMAX_SetTestPatternGeneratorSelector;
  s.SetReverseY = &SAL_GMAX_SetReverseY;
  s.SetExposureMode = &SAL_GMAX0505_SetExposureMode;
  s.SetExposureTime = &SAL_GMAX0505_SetExposureTime;
  s.GetExposureTime = &SAL_GMAX0505_GetExposureTime;
  s.GetExposureTime_Min = &SAL_GMAX0505_GetExposureTime_Min;
  s.GetExposureTime_Max = &SAL_GMAX0505_GetExposureTime_Max;
  s.SetSensorLinePeriod = &SAL_GMAX0505_SetSensorLinePeriod;
  s.GetSensorLinePeriod = &SAL_GMAX0505_GetSensorLinePeriod;
  s.GetSensorLinePeriod_Min = &SAL_GMAX0505_GetSensorLinePeriod_Min;
  s.GetSensorLinePeriod_Max = &SAL_GMAX0505_GetSensorLinePeriod_Max;
  s.SetGainSelector = &SAL_GMAX0505_SetGainSelector;
  s.SetGain = &SAL_GMAX0505_SetGain;
  s.GetGain = &SAL_GMAX0505_GetGain;
  s.Initialize = &SAL_GMAX0505_Initialize;
  // The register access, reverse Y, sensor mode and pattern generator slots take the family's
  // shared functions; the restarts they do use the tables Initialize put into the context.
  s.SetSensorRegister = &SAL_GMAX_SetSensorRegister;
  s.GetSensorRegister = &SAL_GMAX_GetSensorRegister;
  s.UpdateSensorMode = &SAL_GMAX_UpdateSensorMode;
}
