/*
 * Runs a GMAX3265 sensor through handler functions that work on one SAL_Context, which holds the
 * camera definition, the region list and the slot table. Initialize sets up the context's tables
 * and limits, then powers, clocks and starts the sensor; the setters afterwards write registers
 * and record the new value in the definition. Bit depth selects a timing record, that record turns
 * line ticks into a line period, and the period and the summed region height feed the exposure
 * words, so a change early in this chain needs the later steps repeated. Several setters put the
 * previous state back when a step fails.
 */
#include "Layers/SAL/B/SAL_GMAX3265_Handlers.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "Layers/SAL/B/sal_gmax3265_init.gen.h"
#include "platform/discard.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Ties the row layout to the table size: a full table of SAL_GMAX3265_INIT_TABLE_ROWS rows must
// come to exactly SAL_GMAX3265_INIT_TABLE_BYTES, so a row type that changes size stops the build.
static_assert(sizeof(SAL_GMAX3265_InitTable[0]) * SAL_GMAX3265_INIT_TABLE_ROWS ==
              SAL_GMAX3265_INIT_TABLE_BYTES);
// The table compiled in may hold fewer rows than a full one, hence at most and not equal.
// Initialize passes on its real size with sizeof, not the constant.
static_assert(sizeof(SAL_GMAX3265_InitTable) <= SAL_GMAX3265_INIT_TABLE_BYTES);

// Rows: DAC select, DAC address, DAC channel, voltage calculator, volts,
// LDAC, power enable, wait (ms). Row 0 switches everything off; the rails
// follow, programmed and enabled, without pauses.
#define SAL_GMAX3265_RAILS(first_rail_volts)                                                      \
  {0, 0, 0, 0, 0.0, 0, 0, 0}, {0, 0, 1, 1, first_rail_volts, 1, 1, 0},                          \
      {3, 0, 0, 6, 3.6, 1, 1, 0}, {3, 0, 1, 6, 3.8, 1, 1, 0}, {3, 0, 2, 4, 1.3, 1, 1, 0},        \
      {3, 0, 3, 4, 0.0, 1, 1, 0}, {3, 0, 4, 4, 0.7, 1, 1, 0}, {3, 0, 5, 4, 4.2, 1, 1, 0},        \
      {3, 0, 6, 4, 1.3, 1, 1, 0}, {3, 0, 7, 4, 0.0, 1, 1, 0}
// The supply sequence for models without the higher first rail. Both tables come from one macro,
// so a change to a later rail reaches both and they differ in the first rail's voltage alone.
const PowerStageStep SAL_GMAX3265_PowerUp[] = {SAL_GMAX3265_RAILS(1.5)};
// The same sequence with the first rail at 1.7 V instead of 1.5 V; Initialize picks it when
// HighRailModel answers true.
const PowerStageStep SAL_GMAX3265_PowerUpHighRail[] = {SAL_GMAX3265_RAILS(1.7)};
#undef SAL_GMAX3265_RAILS
static_assert(std::size(SAL_GMAX3265_PowerUp) == SAL_GMAX3265_POWER_UP_STEPS);
static_assert(std::size(SAL_GMAX3265_PowerUpHighRail) == SAL_GMAX3265_POWER_UP_STEPS);
// Ten rows of 40 bytes each. A change to the layout or padding of PowerStageStep shows up here,
// before Initialize stores the byte size in the context.
static_assert(sizeof(SAL_GMAX3265_PowerUp) == 400);

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GMAX3265_Handlers"};
SAL_KIT_CHECKED_STEPS(kFile);

// Source lines quoted by the failure forms: one per place, so that a log
// names the step that failed.
constexpr int kLineGainSelectorCtx = 131;
constexpr int kLineGainCtx = 160;
constexpr int kLineGainDigitalRead = 164;
constexpr int kLineGainDigitalWrite = 166;
// Quoted by both the read and the write of the gain register in WriteAnalogGain, so the number
// alone does not tell which of the two failed.
constexpr int kLineGainWrite = 176;
constexpr int kLineGainReadBack = 183;
constexpr int kLineGetGainCtx = 190;
constexpr int kLineGetGainValue = 191;
constexpr int kLineGetGainDigital = 195;
constexpr int kLineGetGainRead = 199;
constexpr int kLineExposureModeCtx = 212;
constexpr int kLineExposureModeRead = 219;
constexpr int kLineExposureModeWrite = 221;
constexpr int kLineGetExposureCtx = 229;
constexpr int kLineGetExposureValue = 230;
constexpr int kLineExposureCtx = 254;
constexpr int kLineExposureMin = 258;
constexpr int kLineExposureMax = 260;
constexpr int kLineExposureWrite66 = 278;
constexpr int kLineExposureWrite67 = 281;
constexpr int kLineGetLineCtx = 293;
constexpr int kLineGetLineValue = 294;
constexpr int kLineGetLineRead = 302;
constexpr int kLineLineCtx = 325;
constexpr int kLineLineWrite = 348;
constexpr int kLineLineReadBack = 352;
constexpr int kLineLineExposure = 354;
constexpr int kLineSelectorCtx = 370;
// Shared by the getters of the selected region and by GetHeightTotal; the function name in the log
// tells them apart.
constexpr int kLineGetRegionCtx = 384;
constexpr int kLineGetRegionValue = 385;
constexpr int kLineValidCtx = 412;
constexpr int kLineSettableCtx = 438;
constexpr int kLineUpdateCtx = 462;
constexpr int kLineUpdateSlots = 471;
constexpr int kLineUpdateLines = 474;
constexpr int kLineUpdateDimensions = 481;
constexpr int kLineHeightCtx = 497;
constexpr int kLineHeightSettable = 499;
constexpr int kLineHeightValid = 507;
constexpr int kLineHeightUpdate = 510;
constexpr int kLineOffsetYCtx = 516;
constexpr int kLineOffsetYSettable = 518;
constexpr int kLineOffsetYValid = 526;
constexpr int kLineOffsetYUpdate = 529;
constexpr int kLineModeCtx = 535;
constexpr int kLineModeValid = 543;
constexpr int kLineModeUpdate = 556;
// Quoted for a null context as well as for a failed restart.
constexpr int kLineSensorModeRestart = 574;
constexpr int kLineBitDepthCtx = 600;
constexpr int kLineBitDepthSettable = 606;
// This number and the four after it that name the clock, trim, exposure and setup steps are quoted
// by the depth change and again by the restart at the previous depth, so one failed change can log
// the same number twice.
constexpr int kLineBitDepthStop = 615;
constexpr int kLineBitDepthClock = 620;
constexpr int kLineBitDepthRestart = 624;
constexpr int kLineBitDepthTrim = 627;
constexpr int kLineBitDepthExposure = 632;
constexpr int kLineBitDepthSetup = 635;
constexpr int kLinePatternCtx = 645;
constexpr int kLinePatternCommon = 648;
constexpr int kLinePatternRead = 656;
constexpr int kLinePatternWrite = 662;
constexpr int kLineInitCtx = 675;
// Quoted for the lower and the upper bound of the line period alike.
constexpr int kLineInitLinePeriod = 692;
constexpr int kLineInitStop = 706;
constexpr int kLineInitCommon = 710;
constexpr int kLineInitClock = 716;
constexpr int kLineInitPower = 719;
constexpr int kLineInitSensor = 722;
constexpr int kLineInitTrim = 724;
constexpr int kLineInitExposureMode = 729;
constexpr int kLineInitFrameBuffer = 731;
// Quoted for the gain selector as well as for the gain itself.
constexpr int kLineInitGain = 734;

constexpr uint32_t kBitDepth12 = 12;

// The sensor's timing at 12 bits and at 10: the clock period, the clocks
// per line-length tick, the exposure and frame word offsets (4 ns units),
// the extra lines of a frame, the shortest exposure and the clocks of the
// camera logic (MHz).
struct DepthTiming {
  // 0.0125 us is an 80 MHz clock at 12 bits, 0.011111111 us a 90 MHz clock at 10 bits.
  double clock_us;
  // At 12 bits one tick of the line-length register lasts two clocks, 0.025 us; at 10 bits it
  // lasts one, about 0.0111 us. The same register value therefore means a different period after a
  // depth change.
  uint32_t line_factor;
  // 7979 units of 4 ns are 31.916 us and 2993 are 11.972 us. The shortest exposures, 42 us and 17
  // us, lie above these, which keeps the exposure word positive.
  int64_t exposure_offset;  // subtracted from the exposure word
  int64_t frame_offset;     // added to the frame word
  // Added to the image height for LinesPerFrame: 1000 lines at 12 bits are recorded as 1029, at 10
  // bits as 1024.
  uint32_t extra_lines;
  float exposure_min_us;
  // In the order in which SAL_Common_SetClock takes its three arguments.
  float clocks_mhz[3];
  uint32_t sensor_setup;  // camera register 77 after a bit-depth change
};
constexpr DepthTiming kTiming12 = {0.0125, 2, 7979, 11082, 29, 42.0f, {60.0f, 200.0f, 60.0f},
                                   SAL_GMAX3265_SENSOR_SETUP_12};
constexpr DepthTiming kTiming10 = {0.011111111, 1, 2993, 4980, 24, 17.0f, {50.0f, 200.0f, 50.0f},
                                   SAL_GMAX3265_SENSOR_SETUP_10};
// Any depth other than 12 gets the 10-bit record, so a caller has to refuse unsupported depths
// first, as SetSensorBitDepth does.
const DepthTiming& TimingOf(uint32_t bit_depth) {
  return bit_depth == kBitDepth12 ? kTiming12 : kTiming10;
}

// The three sensor modes: no binning, vertical decimation 1, 2 and 4; both
// patterns mono (1) on a monochrome sensor, Bayer (2) otherwise.
constexpr BinDecEntry kMonoModes[SAL_GMAX3265_SENSOR_MODE_COUNT] = {
    {1, 1, 1, 1, 1, 1}, {1, 1, 1, 2, 1, 1}, {1, 1, 1, 4, 1, 1}};
// The third and sixth columns hold the colour pattern and the fourth the vertical decimation; the
// rows must keep the same order as in kMonoModes, because both lists share one count and one
// parameter array.
constexpr BinDecEntry kBayerModes[SAL_GMAX3265_SENSOR_MODE_COUNT] = {
    {1, 1, 2, 1, 1, 2}, {1, 1, 2, 2, 1, 2}, {1, 1, 2, 4, 1, 2}};
// Five i32 per mode, all 0: every row of the init table has the wildcard
// mode key.
constexpr uint32_t kSensorModeParams[SAL_GMAX3265_SENSOR_MODE_COUNT * 5] = {};

// The clocks of Initialize (MHz), whatever the bit depth.
constexpr float kInitClocksMhz[3] = {60.0f, 200.0f, 60.0f};

// One sensor register written (read) with 16-bit transfers; the transfers
// are 8 bits wide again afterwards, whatever the access answered.
[[nodiscard]] int32_t WriteWideRegister(SAL_Context* ctx, uint32_t reg, uint32_t value) {
  // The transfer width is state in the context that other sensor accesses use too. Leaving it at
  // 16 would make the next 8-bit register access run at the wrong width, so it goes back to 8
  // before the result is looked at.
  ctx->sensor_register_value_bits = 16;
  const int32_t r = SAL_Kit_WriteSensorRegister(ctx, reg, value);
  ctx->sensor_register_value_bits = 8;
  return r;
}
[[nodiscard]] int32_t ReadWideRegister(SAL_Context* ctx, uint32_t reg, uint32_t* value) {
  ctx->sensor_register_value_bits = 16;
  const int32_t r = SAL_Kit_ReadSensorWord(ctx, reg, value);
  ctx->sensor_register_value_bits = 8;
  return r;
}

// Without a device context the model counts as 0, so the callers below treat the camera as one
// with the normal first rail unless a high-rail identifier is itself 0.
[[nodiscard]] uint32_t ModelId(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr ? ctx->DAL_context->attributes.model_id : 0;
}

// Decides two things that belong together: the power-up table with the 1.7 V first rail and the
// extra write of TrimSupply after a sensor start.
[[nodiscard]] bool HighRailModel(const SAL_Context* ctx) {
  const uint32_t model = ModelId(ctx);
  return model == SAL_GMAX3265_MODEL_HIGH_RAIL_A || model == SAL_GMAX3265_MODEL_HIGH_RAIL_B;
}

// The all-zero configuration word stops the sensor.
[[nodiscard]] int32_t StopSensor(SAL_Context* ctx, const char* function, int line) {
  return Expect(SAL_GMAX_SensorConfigure(ctx, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), function, line);
}

[[nodiscard]] int32_t SetClocks(SAL_Context* ctx, const float (&mhz)[3], const char* function, int line) {
  // SAL_Common_SetClock is given addresses, so it works on a local copy and the shared constant
  // timing records stay out of its reach.
  float clocks[3] = {mhz[0], mhz[1], mhz[2]};
  return Expect(SAL_Common_SetClock(ctx, &clocks[0], &clocks[1], &clocks[2]), function, line);
}

// Models 1987 and 1988 set register 236 after every start of the sensor.
[[nodiscard]] int32_t TrimSupply(SAL_Context* ctx, const char* function, int line) {
  // Other models answer success without any register access, which lets the start sequences call
  // this step unconditionally.
  if (!HighRailModel(ctx)) return GC_ERR_SUCCESS;
  return WriteSensor(ctx, SAL_GMAX3265_SREG_SUPPLY_TRIM, SAL_GMAX3265_SUPPLY_TRIM_WORD, function,
                     line);
}

}  // namespace

double SAL_GMAX3265_ClockUs(uint32_t bit_depth) { return TimingOf(bit_depth).clock_us; }

uint32_t SAL_GMAX3265_LineTicks(float period_us, uint32_t bit_depth) {
  const DepthTiming& timing = TimingOf(bit_depth);
  const double exact = static_cast<double>(period_us) / timing.line_factor / timing.clock_us;
  uint32_t ticks = 0;
  // The upper limit is tested on the floating-point value, before the conversion, because
  // converting a double too large for uint32_t is undefined. A NaN fails both tests, stays 0 and
  // ends at the minimum.
  if (exact >= SAL_GMAX3265_LINE_TICKS_MAX) {
    ticks = SAL_GMAX3265_LINE_TICKS_MAX;
  } else if (exact > 0.0) {
    // Clearing the two low bits rounds down to a multiple of 4, so the sensor may run a slightly
    // shorter line than asked for; the setter reads the register back to learn the real period.
    ticks = static_cast<uint32_t>(exact) & ~3u;
  }
  return ticks < SAL_GMAX3265_LINE_TICKS_MIN ? SAL_GMAX3265_LINE_TICKS_MIN : ticks;
}

// Codes step the linear gain by 0.2 from 0.6 to 6.8, so the code is the gain in fifths less 3. A
// gain of 1.0 gives round(5.0) - 3 = 2, and GainOfCode(2) gives 1.0 again.
uint32_t SAL_GMAX3265_GainCode(double linear) {
  // std::round takes halves away from zero.
  const double q = std::round(linear * 5.0);
  // Written as a negated comparison so that NaN also lands on code 0, along with gains that round
  // to 0.6 or less.
  if (!(q > 3.0)) return 0;
  // 34 fifths are 6.8, the gain of code 31. Limiting before the conversion keeps the code within 5
  // bits and the cast defined for huge or infinite gains.
  return q >= 34.0 ? 31 : static_cast<uint32_t>(q) - 3;
}

// Bits 1-4 of the code count coarse steps and bit 0 adds a half step. Code 5 has coarse 2 and the
// half step: (1.0 + 0.25 + 0.75) / 1.25 = 1.6.
double SAL_GMAX3265_GainOfCode(uint32_t code) {
  const uint32_t coarse = code >> 1;
  const uint32_t half = code & 1u;
  return (0.5 * coarse + 0.25 * half + 0.75) / 1.25;
}

// At 12 bits, 1000 us with 100 lines of 10 us gives a = 250000 and f = 250000. The exposure word
// is 250000 - 7979 = 242021 and the frame rest 250000 + 11082 - 242021 = 19061.
SAL_GMAX3265_ExposureWords SAL_GMAX3265_ComputeExposure(float exposure_us, uint32_t bit_depth,
                                                        uint32_t height, float line_us) {
  const DepthTiming& timing = TimingOf(bit_depth);
  // Both terms truncated, negative and NaN as 0, held far above any
  // register word so that the conversions stay defined.
  const auto truncated = [](double x) {
    // The limit of 1e15 leaves room for the multiplication by 1000 that follows: 1e18 still fits
    // in an int64_t.
    return x > 0.0 ? static_cast<int64_t>(std::min(x, 1e15)) : int64_t{0};
  };
  // The exposure is cut to whole microseconds before it is scaled, so 42.9 us is programmed as 42
  // us, which is 10500 units.
  const int64_t a = truncated(static_cast<double>(exposure_us)) * 1000 / 4;
  const int64_t f =
      truncated(static_cast<double>(height) * static_cast<double>(line_us) * 1000 * 0.25);
  const int64_t e = a - timing.exposure_offset;
  // What remains of the frame once the exposure is over. It turns negative when the exposure is
  // longer than the frame, and the rest is then written as 0.
  const int64_t x = f + timing.frame_offset - e;
  SAL_GMAX3265_ExposureWords words{};
  // The caller must hold the exposure to the depth's minimum: a negative e would wrap to a huge
  // word here. At 12 bits 42 us leaves 10500 - 7979 = 2521.
  words.exposure = static_cast<uint32_t>(e);
  words.frame_rest = x >= 0 ? static_cast<uint32_t>(x) : 0;
  return words;
}

// ---------------------------------------------------------------------------
// Gain

int32_t SAL_GMAX3265_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  // Selecting a gain also rewrites the limits in definition.Gain, since the analog and the digital
  // gain share that one range. The selector is stored last, so an unsupported one leaves both the
  // range and the selection as they were.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_GMAX3265_SetGainSelector",
                                             kLineGainSelectorCtx);
  SAL_FeatureRangeF32& gain = ctx->definition.Gain;
  if (SAL_CMV_IsAnalogGainSelector(selector)) {
    // At 10 bits the analog gain is pinned to 0 dB by an empty range: WriteAnalogGain then holds
    // every ordinary request to linear 1.0, which is code 2. The range belongs to the depth in
    // force at the time of this call.
    const bool fixed = ctx->definition.SensorBitDepth.value == 10;
    gain.min = fixed ? 0.0f : SAL_LinearToDecibel(SAL_GMAX3265_GainOfCode(0));
    gain.max = fixed ? 0.0f : SAL_LinearToDecibel(SAL_GMAX3265_GainOfCode(31));
  } else if (selector == SAL_CMV_DIGITAL_GAIN_SELECTOR) {
    SAL_CMV_SetDigitalGainLimits(ctx);
  } else {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  ctx->definition.GainSelector.value = selector;
  return GC_ERR_SUCCESS;
}

namespace {

// The code n of register 181: coarse steps in bits 0-3, the half step in
// bit 5.
[[nodiscard]] uint32_t GainCodeOfWord(uint32_t word) {
  // Undoes the packing of WriteAnalogGain. A word with coarse bits 2 and the half bit set gives 2
  // x 2 + 1 = 5.
  return (word & SAL_GMAX3265_GAIN_COARSE_MASK) << 1 | ((word & SAL_GMAX3265_GAIN_HALF_BIT) ? 1 : 0);
}

// The gain of register 181's code; also kept as the cached analog gain.
[[nodiscard]] int32_t ReadAnalogGain(SAL_Context* ctx, float* gain_db) {
  uint32_t word = 0;
  const int32_t r =
      ReadSensor(ctx, SAL_GMAX3265_SREG_GAIN, &word, "SAL_GMAX3265_GetGain", kLineGetGainRead);
  if (r != GC_ERR_SUCCESS) return r;
  *gain_db = SAL_LinearToDecibel(SAL_GMAX3265_GainOfCode(GainCodeOfWord(word)));
  // The cache now holds the gain the register really stands for, replacing the unrounded value
  // WriteAnalogGain left there.
  ctx->analog_gain_db = *gain_db;
  return GC_ERR_SUCCESS;
}

// The code of the gain held to the Gain range into register 181 (its other
// bits kept); the held gain is cached.
[[nodiscard]] int32_t WriteAnalogGain(SAL_Context* ctx, float gain_db) {
  static const char* const kFunc = "SAL_GMAX3265_SetGain";
  const SAL_FeatureRangeF32& range = ctx->definition.Gain;
  // Out-of-range requests are held to the limits without an error. The range must therefore match
  // the selected gain, which SetGainSelector sees to.
  float held = gain_db;
  if (held < range.min) held = range.min;
  if (held > range.max) held = range.max;
  const uint32_t code = SAL_GMAX3265_GainCode(SAL_DecibelToLinear(held));
  uint32_t word = 0;
  // The register is read first because it carries bits besides the gain. Without the read, the
  // write below would clear them.
  int32_t r = ReadSensor(ctx, SAL_GMAX3265_SREG_GAIN, &word, kFunc, kLineGainWrite);
  if (r != GC_ERR_SUCCESS) return r;
  word &= ~(SAL_GMAX3265_GAIN_COARSE_MASK | SAL_GMAX3265_GAIN_HALF_BIT);
  // Code 5 becomes coarse 2 with the half bit set. The half step is not next to the coarse bits in
  // the register, so the code cannot be written as it is.
  word |= (code >> 1) | ((code & 1u) != 0 ? SAL_GMAX3265_GAIN_HALF_BIT : 0);
  r = WriteSensor(ctx, SAL_GMAX3265_SREG_GAIN, word, kFunc, kLineGainWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // Cached only after the write succeeded. This is the requested gain within its limits, not the
  // nearest step the code can express.
  ctx->analog_gain_db = held;
  return GC_ERR_SUCCESS;
}

// Hands the two register functions above, with the names and line numbers for the log, to the
// shared gain routines, which the public GetGain and SetGain below do nothing but call.
constexpr SAL_CMV_Gain kGain = {
    .read_analog = &ReadAnalogGain,
    .write_analog = &WriteAnalogGain,
    .get_gain = &SAL_GMAX3265_GetGain,
    .get_function = "SAL_GMAX3265_GetGain",
    .line_get_ctx = kLineGetGainCtx,
    .line_get_value = kLineGetGainValue,
    .line_get_digital = kLineGetGainDigital,
    .set_function = "SAL_GMAX3265_SetGain",
    .line_set_ctx = kLineGainCtx,
    .line_digital_read = kLineGainDigitalRead,
    .line_digital_write = kLineGainDigitalWrite,
    .line_read_back = kLineGainReadBack,
};

}  // namespace

int32_t SAL_GMAX3265_GetGain(SAL_Context* ctx, float* gain_db) {
  return SAL_CMV_GetGain(kFile, ctx, gain_db, kGain);
}

int32_t SAL_GMAX3265_SetGain(SAL_Context* ctx, float gain_db) {
  return SAL_CMV_SetGain(kFile, ctx, gain_db, kGain);
}

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_GMAX3265_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_GMAX3265_SetExposureMode";
  const int32_t r =
      SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineExposureModeCtx,
                        "SAL_GMAX3265_SetExposureMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // The check for a running acquisition comes first, so a bad mode during acquisition is reported
  // as that state and not as a bad parameter.
  if (mode != 1 && mode != 2) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX3265_SetExposureMode Error: Invalid exposure mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  return SAL_CMV_WriteExposureMode(kFile, ctx, mode, kFunc, kLineExposureModeRead,
                                   kLineExposureModeWrite);
}

namespace {

// One record serves the getters of the value, the minimum and the maximum, so a failure in any of
// the three is logged under GetExposureTime.
constexpr SAL_KitGetter kExposureGetter = {"SAL_GMAX3265_GetExposureTime", kLineGetExposureCtx,
                                           kLineGetExposureValue};

}  // namespace

int32_t SAL_GMAX3265_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  return SAL_Kit_Answer(kFile, ctx, exposure_us, kExposureGetter,
                        [](const SAL_Context& c) { return c.definition.ExposureTime.value; });
}

int32_t SAL_GMAX3265_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us) {
  return SAL_Kit_Answer(kFile, ctx, exposure_us, kExposureGetter,
                        [](const SAL_Context& c) { return c.definition.ExposureTime.max; });
}

// Unlike the maximum, which is only looked up, the minimum is derived from the current bit depth
// and written back to the range, so a call also refreshes ExposureTime.min.
int32_t SAL_GMAX3265_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  const int32_t r = SAL_Kit_GuardGetter(kFile, ctx, exposure_us, kExposureGetter);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRangeF32& exposure = ctx->definition.ExposureTime;
  exposure.min = TimingOf(ctx->definition.SensorBitDepth.value).exposure_min_us;
  *exposure_us = exposure.min;
  return GC_ERR_SUCCESS;
}

// A time below the minimum is raised to it with a warning, while one above the maximum is refused.
// Height and SensorLinePeriod must already be up to date, because the frame word is computed from
// them; code that changes the line period has to apply the exposure again.
int32_t SAL_GMAX3265_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static const char* const kFunc = "SAL_GMAX3265_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineExposureCtx);
  SAL_CameraDefinition& d = ctx->definition;
  float minimum = 0.0f;
  float maximum = 0.0f;
  // Asked through the slots and not by direct calls, so a handler that replaced one of them
  // decides the limits.
  int32_t r = CallSlot(ctx->handlers.GetExposureTime_Min, ctx, &minimum, kFunc, kLineExposureMin);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.GetExposureTime_Max, ctx, &maximum, kFunc, kLineExposureMax);
  if (r != GC_ERR_SUCCESS) return r;
  float t = exposure_us;
  if (t < minimum) {
    KV_LOG(KV_DL_WARNING,
           "SAL_GMAX3265_SetExposureTime Warning: Exposure time is limited by min (%.2f)\n",
           static_cast<double>(minimum));
    t = minimum;
  }
  // The negated comparison also refuses NaN, which passes the lower-limit test above unchanged.
  if (!(t <= maximum) || t < minimum) return GC_ERR_INVALID_VALUE;

  const uint32_t depth = d.SensorBitDepth.value;
  const SAL_GMAX3265_ExposureWords words =
      SAL_GMAX3265_ComputeExposure(t, depth, d.Height.value, d.SensorLinePeriod.value);
  r = WriteCamera(ctx, SAL_GMAX3265_REG_EXPOSURE, words.exposure, kFunc, kLineExposureWrite66);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(ctx, SAL_GMAX3265_REG_FRAME_REST, words.frame_rest, kFunc,
                  kLineExposureWrite67);
  if (r != GC_ERR_SUCCESS) {
    // Register 67 kept the frame of the exposure in force: 66 gets that
    // exposure's word back (whatever that answers), so the camera does not
    // expose for a time the caller was told failed.
    const SAL_GMAX3265_ExposureWords kept = SAL_GMAX3265_ComputeExposure(
        d.ExposureTime.value, d.SensorBitDepth.value, d.Height.value, d.SensorLinePeriod.value);
    (void)SAL_Kit_WriteCameraRegister(ctx, SAL_GMAX3265_REG_EXPOSURE, kept.exposure);
    return r;
  }
  // Recorded only after both registers were written. The recovery above relies on this: until here
  // ExposureTime.value still describes the exposure in force.
  d.ExposureTime.value = t;
  d.LinesPerFrame.value = d.Height.value + TimingOf(depth).extra_lines;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Line period

namespace {

// f x ticks clocks in us at the current bit depth.
float LinePeriodOf(const SAL_Context* ctx, uint32_t ticks) {
  // 400 ticks at 12 bits are 800 clocks of 0.0125 us, which is 10 us; at 10 bits 900 ticks give
  // about the same period.
  const DepthTiming& timing = TimingOf(ctx->definition.SensorBitDepth.value);
  return static_cast<float>(static_cast<double>(timing.line_factor * ticks) * timing.clock_us);
}

constexpr SAL_KitGetter kLineGetter = {"SAL_GMAX3265_GetSensorLinePeriod", kLineGetLineCtx,
                                       kLineGetLineValue};

// The line period of a fixed line length; the bound is kept in the
// feature's range too.
[[nodiscard]] int32_t LinePeriodBound(SAL_Context* ctx, float* period_us, uint32_t ticks, bool maximum) {
  // The guard runs before period_us is written. Initialize passes the address of the range field
  // itself, which is harmless, since the same value is then stored twice.
  const int32_t r = SAL_Kit_GuardGetter(kFile, ctx, period_us, kLineGetter);
  if (r != GC_ERR_SUCCESS) return r;
  *period_us = LinePeriodOf(ctx, ticks);
  SAL_FeatureRangeF32& period = ctx->definition.SensorLinePeriod;
  (maximum ? period.max : period.min) = *period_us;
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_GMAX3265_GetSensorLinePeriod_Min(SAL_Context* ctx, float* period_us) {
  return LinePeriodBound(ctx, period_us, SAL_GMAX3265_LINE_TICKS_MIN, false);
}

int32_t SAL_GMAX3265_GetSensorLinePeriod_Max(SAL_Context* ctx, float* period_us) {
  return LinePeriodBound(ctx, period_us, SAL_GMAX3265_LINE_TICKS_MAX, true);
}

// Reads the sensor and does not use the stored value. The result goes to the caller's variable
// alone; SetSensorLinePeriod passes the address of the stored value to update it.
int32_t SAL_GMAX3265_GetSensorLinePeriod(SAL_Context* ctx, float* period_us) {
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, period_us, kLineGetter);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t ticks = 0;
  r = ReadWideRegister(ctx, SAL_GMAX3265_SREG_LINE_LENGTH, &ticks);
  if (r != GC_ERR_SUCCESS) return Expect(r, kLineGetter.function, kLineGetLineRead);
  *period_us = LinePeriodOf(ctx, ticks);
  return GC_ERR_SUCCESS;
}

// Writes the line length, reads back what the sensor now runs and then applies the exposure again,
// because the frame word depends on the line period.
int32_t SAL_GMAX3265_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static const char* const kFunc = "SAL_GMAX3265_SetSensorLinePeriod";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineLineCtx,
                                "SAL_GMAX3265_SetSensorLinePeriod ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  float p = period_us;
  if (p < d.SensorLinePeriod.min) {
    KV_LOG(KV_DL_WARNING,
           "SAL_GMAX3265_SetSensorLinePeriod Warning: Line period %fus was limited by min: %fus \n",
           static_cast<double>(p), static_cast<double>(d.SensorLinePeriod.min));
    p = d.SensorLinePeriod.min;
  }
  // Up to 1 us above the maximum is accepted, and LineTicks then holds the result to the largest
  // line length. A NaN fails this comparison and is refused.
  if (!(p <= d.SensorLinePeriod.max + 1.0f)) {
    KV_LOG(KV_DL_FATAL,
           "SAL_GMAX3265_SetSensorLinePeriod ERROR: Line period %fus is out of range (%fus, "
           "%fus)\n",
           static_cast<double>(p), static_cast<double>(d.SensorLinePeriod.min),
           static_cast<double>(d.SensorLinePeriod.max));
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t depth = d.SensorBitDepth.value;
  const uint32_t ticks = SAL_GMAX3265_LineTicks(p, depth);
  r = WriteWideRegister(ctx, SAL_GMAX3265_SREG_LINE_LENGTH, ticks);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineLineWrite);
  // The stored period comes from the rounded register value, so it can be a little shorter than
  // the one requested.
  r = CallSlot(ctx->handlers.GetSensorLinePeriod, ctx, &d.SensorLinePeriod.value, kFunc,
               kLineLineReadBack);
  if (r != GC_ERR_SUCCESS) {
    // The period was not read back, so it is not the one stored: the line
    // length of the stored period goes back to the sensor (whatever that
    // answers), and the exposure words keep fitting the line it runs.
    const DepthTiming& timing = TimingOf(depth);
    const uint32_t kept = SAL_GMAX_ReadBackLineTicks(
        static_cast<double>(d.SensorLinePeriod.value) / timing.line_factor / timing.clock_us,
        SAL_GMAX3265_LINE_TICKS_MIN, SAL_GMAX3265_LINE_TICKS_MAX);
    (void)WriteWideRegister(ctx, SAL_GMAX3265_SREG_LINE_LENGTH, kept);
    return r;
  }
  // Past this point the new line period is in force and recorded; when the exposure step fails, it
  // stays so and the caller gets the error.
  r = ApplyExposure(ctx, kFunc, kLineLineExposure);
  if (r != GC_ERR_SUCCESS) return r;
  // Six times the tick count in clocks. At 12 bits 400 ticks give 30 us, three line periods,
  // because a tick lasts two clocks there; at 10 bits it comes to six line periods.
  d.PreciseFOT.value = static_cast<float>(SAL_GMAX3265_ClockUs(depth) * 6.0 * ticks);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Regions

namespace {

// The region RegionSelector chooses; null past the sixteenth.
SAL_RegionRow* SelectedRegion(SAL_Context* ctx) {
  // The selector indexes the region list directly, so callers must test for null before they use
  // the result.
  const uint32_t selector = ctx->definition.RegionSelector.value;
  return selector < SAL_REGION_COUNT ? &ctx->regions[selector] : nullptr;
}

// A getter of the selected region: guard, region, then its field.
template <typename Field>
[[nodiscard]] int32_t AnswerRegion(SAL_Context* ctx, uint32_t* out, const char* function, Field field) {
  // The region getters share this path and differ in the lambda that picks the field. The guard
  // must come first, because SelectedRegion reads the context without a check.
  const SAL_KitGetter getter = {function, kLineGetRegionCtx, kLineGetRegionValue};
  const int32_t r = SAL_Kit_GuardGetter(kFile, ctx, out, getter);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_RegionRow* region = SelectedRegion(ctx);
  if (region == nullptr) return GC_ERR_INVALID_VALUE;
  *out = field(*region);
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_GMAX3265_SetRegionSelector(SAL_Context* ctx, uint32_t region) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_GMAX3265_SetRegionSelector", kLineSelectorCtx);
  }
  // Refused here so that a bad index is not stored; the selector decides which region the height,
  // offset and mode handlers work on.
  if (region >= SAL_REGION_COUNT) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX3265_SetRegionSelector Error: Invalid region selected\n");
    return GC_ERR_INVALID_VALUE;
  }
  ctx->definition.RegionSelector.value = region;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GMAX3265_GetHeight(SAL_Context* ctx, uint32_t* height) {
  return AnswerRegion(ctx, height, "SAL_GMAX3265_GetHeight",
                      [](const SAL_RegionRow& r) { return r.height; });
}

int32_t SAL_GMAX3265_GetOffsetY(SAL_Context* ctx, uint32_t* offset_y) {
  return AnswerRegion(ctx, offset_y, "SAL_GMAX3265_GetOffsetY",
                      [](const SAL_RegionRow& r) { return r.offset_y; });
}

int32_t SAL_GMAX3265_GetRegionMode(SAL_Context* ctx, uint32_t* active) {
  return AnswerRegion(ctx, active, "SAL_GMAX3265_GetRegionMode",
                      [](const SAL_RegionRow& r) { return static_cast<uint32_t>(r.mode); });
}

int32_t SAL_GMAX3265_GetHeightTotal(SAL_Context* ctx, uint32_t* height) {
  const SAL_KitGetter getter = {"SAL_GMAX3265_GetHeightTotal", kLineGetRegionCtx,
                                kLineGetRegionValue};
  return SAL_Kit_Answer(kFile, ctx, height, getter, [](const SAL_Context& c) {
    uint32_t sum = 0;
    // Inactive regions keep their stored height but add nothing, the same rule by which UpdateROIs
    // computes Height.
    for (const SAL_RegionRow& region : c.regions) sum += region.mode != 0 ? region.height : 0;
    return sum;
  });
}

int32_t SAL_GMAX3265_AreMultipleROIs_Valid(SAL_Context* ctx, uint32_t current, uint32_t height,
                                           uint32_t offset_y, uint32_t active) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_GMAX3265_AreMultipleROIs_Valid", kLineValidCtx);
  }
  // A region that is switched off may overlap others; SetRegionMode repeats the check with the
  // flag set when it is switched on.
  if (active == 0) return GC_ERR_SUCCESS;
  // A region above the candidate (lower index) must end at or before its
  // start; one below must start at or after its end.
  const uint64_t top = offset_y;
  // Computed in 64 bits, so a large offset plus height cannot wrap around and pass for a small end
  // line.
  const uint64_t bottom = top + height;
  for (uint32_t i = 0; i < SAL_REGION_COUNT; ++i) {
    const SAL_RegionRow& other = ctx->regions[i];
    // The candidate's own list entry still holds its old values, so comparing against it would
    // reject most small moves.
    if (i == current || other.mode == 0) continue;
    const uint64_t other_top = other.offset_y;
    const bool clear = i < current ? top >= other_top + other.height : bottom <= other_top;
    if (clear) continue;
    KV_LOG(KV_DL_FATAL,
           "SAL_GMAX3265_AreMultipleROIs_Valid ERROR: current region %d overlaps with region %d\n",
           static_cast<int>(current), static_cast<int>(i));
    return GC_ERR_ACCESS_DENIED;
  }
  return GC_ERR_SUCCESS;
}

namespace {

// The image window with the selected region's height (or first line)
// replaced by the proposed value.
[[nodiscard]] int32_t SelectedRegionFits(SAL_Context* ctx, uint32_t value, bool height, const char* function) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, kLineSettableCtx);
  const SAL_RegionRow* region = SelectedRegion(ctx);
  if (region == nullptr) return GC_ERR_INVALID_VALUE;
  const SAL_CameraDefinition& d = ctx->definition;
  // The selected region alone is tested against the image window here; its position relative to
  // the other regions is checked separately when the value is set.
  return SAL_Common_IsROIValid(ctx, d.Width.value, height ? value : region->height,
                               d.OffsetX.value, height ? region->offset_y : value,
                               d.PixelFormat.value);
}

}  // namespace

int32_t SAL_GMAX3265_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  return SelectedRegionFits(ctx, height, true, "SAL_GMAX3265_IsHeight_Settable");
}

int32_t SAL_GMAX3265_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  return SelectedRegionFits(ctx, offset_y, false, "SAL_GMAX3265_IsOffsetY_Settable");
}

namespace {

// Every region slot of the sensor cleared (height first), then the active
// regions packed into slots 0, 1, ... in index order; sum: their heights.
[[nodiscard]] int32_t WriteRegionSlots(SAL_Context* ctx, uint32_t* sum) {
  // Clearing every slot first removes entries that a longer list left behind. With regions 0 and 2
  // active, slots 0 and 1 are filled below and the rest stay at 0. The caller must have set 16-bit
  // transfers.
  for (uint32_t k = 0; k < SAL_REGION_COUNT; ++k) {
    const uint32_t base = SAL_GMAX3265_SLOT_STRIDE * k;
    int32_t r = SAL_Kit_WriteSensorRegister(ctx, SAL_GMAX3265_SREG_SLOT_HEIGHT + base, 0);
    if (r == GC_ERR_SUCCESS) {
      r = SAL_Kit_WriteSensorRegister(ctx, SAL_GMAX3265_SREG_SLOT_START + base, 0);
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  const uint32_t decimation = ctx->definition.DecimationVertical.value & 0xFFFF;
  uint32_t slot = 0;
  *sum = 0;
  for (const SAL_RegionRow& region : ctx->regions) {
    if (region.mode == 0) continue;
    const uint32_t base = SAL_GMAX3265_SLOT_STRIDE * slot;
    int32_t r =
        SAL_Kit_WriteSensorRegister(ctx, SAL_GMAX3265_SREG_SLOT_HEIGHT + base, region.height);
    if (r == GC_ERR_SUCCESS) {
      // The offset counts lines after decimation and the sensor wants its own lines, so it is
      // scaled: offset 50 at decimation 2 starts at 2 x 50 + 4 = 104. The height is written
      // unscaled.
      r = SAL_Kit_WriteSensorRegister(ctx, SAL_GMAX3265_SREG_SLOT_START + base,
                                      decimation * region.offset_y + 4);
    }
    if (r != GC_ERR_SUCCESS) return r;
    *sum += region.height;
    // Advances for active regions only, which is what closes the gaps between slots.
    ++slot;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// Carries the region list to the sensor, the line count to the camera logic and the sum to the
// definition. It does not check for overlaps, so callers validate a region before they store it in
// the list.
int32_t SAL_GMAX3265_UpdateROIs(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_GMAX3265_UpdateROIs";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineUpdateCtx);
  uint32_t sum = 0;
  ctx->sensor_register_value_bits = 16;
  int32_t r = WriteRegionSlots(ctx, &sum);
  // Back to 8 bits before the result is tested, so a failed slot write does not leave the wide
  // transfers switched on.
  ctx->sensor_register_value_bits = 8;
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineUpdateSlots);
  r = WriteCamera(ctx, SAL_GMAX3265_REG_LINES, sum + SAL_GMAX3265_LINES_EXTRA, kFunc,
                  kLineUpdateLines);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Height and OffsetY are set before the calls below, which work on the context; in the other
  // order they would see the sizes of the previous region list. OffsetY is that of region 0, which
  // SetRegionMode keeps active.
  d.Height.value = sum;
  d.OffsetY.value = ctx->regions[0].offset_y;
  r = SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Common_IsROIValid(ctx, d.Width.value, d.Height.value, d.OffsetX.value,
                              d.OffsetY.value, d.PixelFormat.value);
  }
  return Expect(r, kFunc, kLineUpdateDimensions);
}

namespace {

// After regions the sensor did not take: the region is given back and the
// regions in force are written again (whatever that answers), so the list,
// the sensor's slots, the line count and Height agree again.
void GiveRegionBack(SAL_Context* ctx, SAL_RegionRow* region, const SAL_RegionRow& before) {
  *region = before;
  (void)SAL_GMAX3265_UpdateROIs(ctx);
}

// One of the two setters of the selected region: its field, settable slot,
// name, lines and acquisition message.
struct RegionSetter {
  // Chooses the settable slot and also which of the two region fields takes the new value; the
  // other field keeps its stored one.
  bool height;  // the height, else the first line
  const char* function;
  int line_ctx;
  int line_settable;
  int line_valid;
  int line_update;
  const char* acquiring_message;
};

// The context, the settable slot with the value, the acquisition, the
// selected region; the overlap check with the region's own active flag;
// then the value stored and the regions written.
[[nodiscard]] int32_t SetRegionField(SAL_Context* ctx, uint32_t value, const RegionSetter& setter) {
  // Nothing is stored until all checks have passed. From then on a failure restores the saved row
  // and writes the earlier list again, so the caller sees either the complete change or an error
  // with the old region back in the list.
  const char* const function = setter.function;
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, setter.line_ctx);
  const SAL_Handlers& s = ctx->handlers;
  int32_t r = CheckSettable(setter.height ? s.IsHeight_Settable : s.IsOffsetY_Settable, ctx, value,
                            function, setter.line_settable);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_GuardIdle(kFile, ctx, function, setter.line_ctx, setter.acquiring_message);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_RegionRow* region = SelectedRegion(ctx);
  if (region == nullptr) return GC_ERR_INVALID_VALUE;
  const uint32_t height = setter.height ? value : region->height;
  const uint32_t offset_y = setter.height ? region->offset_y : value;
  // The region's own flag goes in, so a region that is off can be moved freely before it is
  // switched on.
  r = Expect(SAL_GMAX3265_AreMultipleROIs_Valid(ctx, ctx->definition.RegionSelector.value, height,
                                                offset_y, region->mode),
             function, setter.line_valid);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_RegionRow before = *region;
  region->height = height;
  region->offset_y = offset_y;
  r = Expect(SAL_GMAX3265_UpdateROIs(ctx), function, setter.line_update);
  if (r != GC_ERR_SUCCESS) GiveRegionBack(ctx, region, before);
  return r;
}

constexpr RegionSetter kHeightSetter = {
    true, "SAL_GMAX3265_SetHeight", kLineHeightCtx, kLineHeightSettable, kLineHeightValid,
    kLineHeightUpdate, "SAL_GMAX3265_SetHeight ERROR: acquisition is running\n"};
constexpr RegionSetter kOffsetYSetter = {
    false, "SAL_GMAX3265_SetOffsetY", kLineOffsetYCtx, kLineOffsetYSettable, kLineOffsetYValid,
    kLineOffsetYUpdate, "SAL_GMAX3265_SetOffsetY ERROR: acquisition is running\n"};

}  // namespace

int32_t SAL_GMAX3265_SetHeight(SAL_Context* ctx, uint32_t height) {
  return SetRegionField(ctx, height, kHeightSetter);
}

int32_t SAL_GMAX3265_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  return SetRegionField(ctx, offset_y, kOffsetYSetter);
}

int32_t SAL_GMAX3265_SetRegionMode(SAL_Context* ctx, uint32_t active) {
  static const char* const kFunc = "SAL_GMAX3265_SetRegionMode";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineModeCtx,
                                "SAL_GMAX3265_SetRegionMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_RegionRow* region = SelectedRegion(ctx);
  if (region == nullptr) return GC_ERR_INVALID_VALUE;
  const uint32_t selector = ctx->definition.RegionSelector.value;
  const SAL_RegionRow before = *region;
  // Switching on needs the overlap check, because height and offset may have been set while the
  // region was off. Switching off cannot create an overlap and skips it.
  if (active != 0) {
    r = Expect(SAL_GMAX3265_AreMultipleROIs_Valid(ctx, selector, region->height,
                                                  region->offset_y, 1),
               kFunc, kLineModeValid);
    if (r != GC_ERR_SUCCESS) return r;
    region->mode = 1;
  } else if (selector == 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_GMAX3265_SetRegionMode ERROR: unable to disable region 0. It has to be always "
           "active.\n");
    return GC_ERR_ACCESS_DENIED;
  } else {
    region->mode = 0;
  }
  r = Expect(SAL_GMAX3265_UpdateROIs(ctx), kFunc, kLineModeUpdate);
  if (r != GC_ERR_SUCCESS) GiveRegionBack(ctx, region, before);
  return r;
}

// A new decimation factor invalidates the region layout, so the list is reset to one full region:
// a sensor height of 1000 at factor 4 gives region 0 a height of 250, and the others are switched
// off.
int32_t SAL_GMAX3265_UpdateSensorMode(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_GMAX3265_UpdateSensorMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineSensorModeRestart);
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t factor = d.DecimationVertical.value;
  // The family refuses a factor other than 1, 2 and 4 before it changes
  // anything; the region list stays as it is then. The restart pushes the
  // reset list into the sensor; when it fails, the list and the selector in
  // force come back with the rest of the area.
  const uint32_t selector = d.RegionSelector.value;
  SAL_RegionRow regions[SAL_REGION_COUNT];
  std::copy(std::begin(ctx->regions), std::end(ctx->regions), std::begin(regions));
  if (factor == 1 || factor == 2 || factor == 4) {
    d.RegionSelector.value = 0;
    // Height, first line and active flag. The height counts decimated lines, hence the division by
    // the factor.
    ctx->regions[0] = {d.SensorHeight.value / factor, 0, 1};
    for (uint32_t k = 1; k < SAL_REGION_COUNT; ++k) ctx->regions[k] = {d.Height.min, 0, 0};
  }
  const int32_t r = Expect(SAL_GMAX_UpdateSensorMode(ctx), kFunc, kLineSensorModeRestart);
  if (r != GC_ERR_SUCCESS) {
    d.RegionSelector.value = selector;
    std::copy(std::begin(regions), std::end(regions), std::begin(ctx->regions));
  }
  return r;
}

// ---------------------------------------------------------------------------
// Bit depth

namespace {

// The exposure minimum of the new depth, then the exposure applied again.
[[nodiscard]] int32_t RefreshExposure(SAL_Context* ctx, const char* function, int line) {
  float minimum = 0.0f;
  const int32_t r = CallSlot(ctx->handlers.GetExposureTime_Min, ctx, &minimum, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureTime.min = minimum;
  return ApplyExposure(ctx, function, line);
}

}  // namespace

// Stops, reclocks and restarts the sensor for the new width, then applies what depends on the
// depth: supply trim, exposure and camera register 77. The depth already in force is not treated
// specially and goes through the same restart.
int32_t SAL_GMAX3265_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static const char* const kFunc = "SAL_GMAX3265_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineBitDepthCtx);
  if (bit_depth != 10 && bit_depth != kBitDepth12) {
    KV_LOG(KV_DL_FATAL, "SAL_GMAX3265_SetSensorBitDepth Error: Invalid sensor bitdepth\n");
    return GC_ERR_INVALID_VALUE;
  }
  int32_t r = CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth, kFunc,
                            kLineBitDepthSettable);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineBitDepthCtx,
                        "SAL_GMAX3265_SetSensorBitDepth ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The start reads the depth from the context; until the sensor started
  // with it, the depth and channel count it ran with are kept aside and
  // given back when a step fails.
  const uint32_t previous_depth = d.SensorBitDepth.value;
  const uint32_t previous_channels = d.SensorOutputChannelCount.value;
  // Set before the start because the start reads it, and so before success is known; the failure
  // branch below depends on the two saved values.
  d.SensorBitDepth.value = bit_depth;
  const DepthTiming& timing = TimingOf(bit_depth);
  // The sensor stops and is clocked for its new data width; with sensor
  // initialisation disabled it is left alone.
  const bool sensor_on = ctx->sensor_init_disabled == 0;
  if (sensor_on) {
    r = StopSensor(ctx, kFunc, kLineBitDepthStop);
    if (r == GC_ERR_SUCCESS) {
      // The pauses of 10 ms separate the stop, the clock change and the start, and the restart at
      // the previous depth uses the same ones.
      Sleep(10);
      r = SetClocks(ctx, timing.clocks_mhz, kFunc, kLineBitDepthClock);
    }
    if (r == GC_ERR_SUCCESS) Sleep(10);
  }
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_GMAX_Sensor_Initialize(ctx, 1), kFunc, kLineBitDepthRestart);
  }
  if (r != GC_ERR_SUCCESS) {
    d.SensorBitDepth.value = previous_depth;
    d.SensorOutputChannelCount.value = previous_channels;
    // The sensor was stopped (and perhaps half started) for the new depth:
    // it starts again clocked for the depth it ran, so that it runs its
    // settings (the gain among them) and not the start-up table's. Best
    // effort: the first failure is the answer whatever this does.
    if (sensor_on) {
      // The previous depth's own record is needed for the way back, since the clocks and the setup
      // word differ between the depths.
      const DepthTiming& before = TimingOf(previous_depth);
      int32_t back = StopSensor(ctx, kFunc, kLineBitDepthStop);
      if (back == GC_ERR_SUCCESS) {
        Sleep(10);
        back = SetClocks(ctx, before.clocks_mhz, kFunc, kLineBitDepthClock);
      }
      if (back == GC_ERR_SUCCESS) {
        Sleep(10);
        back = SAL_GMAX_Sensor_Initialize(ctx, 1);
      }
      // The steps run in the same order as in the forward path, and each runs only if the one
      // before it succeeded.
      if (back == GC_ERR_SUCCESS) back = TrimSupply(ctx, kFunc, kLineBitDepthTrim);
      if (back == GC_ERR_SUCCESS) back = RefreshExposure(ctx, kFunc, kLineBitDepthExposure);
      if (back == GC_ERR_SUCCESS) {
        // The result is dropped on purpose: the caller is told of the failure that started the
        // recovery.
        kv_discard(WriteCamera(ctx, SAL_GMAX3265_REG_SENSOR_SETUP, before.sensor_setup, kFunc,
                               kLineBitDepthSetup));
      }
    }
    return r;
  }
  // The sensor now runs at the new depth, so a failure from here on is returned without going
  // back, and the context keeps the new depth.
  if (sensor_on) {
    r = TrimSupply(ctx, kFunc, kLineBitDepthTrim);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = RefreshExposure(ctx, kFunc, kLineBitDepthExposure);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteCamera(ctx, SAL_GMAX3265_REG_SENSOR_SETUP, timing.sensor_setup, kFunc,
                     kLineBitDepthSetup);
}

// ---------------------------------------------------------------------------
// Test pattern

int32_t SAL_GMAX3265_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static const char* const kFunc = "SAL_GMAX3265_SetTestPattern";
  // The two pattern words start at 0 and are filled in below for a sensor pattern; they cannot be
  // constants, because they depend on the register's other bits.
  SAL_CMV_SensorPattern words = {
      .sensor_register = SAL_GMAX3265_SREG_CONTROL,
      .off_word = 0,
      .ramp_word = 0,
      .generator_function = "SAL_GMAX_SetTestPatternGeneratorSelector",
      .line_generator_ctx = kLinePatternCtx,
      .line_generator_common = kLinePatternCommon,
      .pattern_function = kFunc,
      .acquiring_message = "SAL_GMAX3265_SetTestPattern ERROR: acquisition is running\n",
      .line_pattern_ctx = kLinePatternCtx,
      .line_pattern_common = kLinePatternCommon,
      .line_pattern_write = kLinePatternWrite,
  };
  // The sensor's pattern is bit 0 of its control register: the words of Off
  // and the ramp are that register with the bit clear or set.
  const bool sensor_pattern =
      ctx != nullptr && ctx->acquisition_running == 0 &&
      ctx->definition.TestPatternGeneratorSelector.value == SAL_CMV_SENSOR_GENERATOR &&
      (pattern == SAL_CMV_PATTERN_OFF || pattern == SAL_CMV_PATTERN_RAMP);
  // The register is read only when the sensor pattern is really going to change. The null test
  // comes first in the condition and protects the reads after it; the remaining cases are left to
  // the shared setter.
  if (sensor_pattern) {
    uint32_t control = 0;
    const int32_t r =
        ReadSensor(ctx, SAL_GMAX3265_SREG_CONTROL, &control, kFunc, kLinePatternRead);
    if (r != GC_ERR_SUCCESS) return r;
    // A control value of 6 gives 6 for off and 7 for the ramp, so the other control bits survive
    // the write.
    words.off_word = control & ~1u;
    words.ramp_word = control | 1u;
  }
  return SAL_CMV_SetTestPattern(kFile, ctx, pattern, words);
}

// ---------------------------------------------------------------------------
// Initialize and the fill

int32_t SAL_GMAX3265_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_GMAX3265_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);
  SAL_CameraDefinition& d = ctx->definition;

  d.ExposureMode.value = 1;
  // Filter value 1 selects the monochrome list, any other value the Bayer list.
  ctx->sensor_mode_table = d.PixelColorFilter.value == 1 ? kMonoModes : kBayerModes;
  ctx->sensor_mode_count = SAL_GMAX3265_SENSOR_MODE_COUNT;
  ctx->sensor_mode_params = kSensorModeParams;
  ctx->sensor_register_init_table = SAL_GMAX3265_InitTable;
  ctx->sensor_register_init_table_size = sizeof(SAL_GMAX3265_InitTable);
  ctx->power_stage_table = SAL_GMAX3265_PowerUp;
  ctx->power_stage_table_size = sizeof(SAL_GMAX3265_PowerUp);
  // Region 0 takes over the height and offset already in the definition and is active from the
  // start, the state SetRegionMode later preserves.
  ctx->regions[0] = {d.Height.value, d.OffsetY.value, 1};
  d.SensorOutputChannelCount.value = 28;
  d.RegionSelector.value = 0;
  // Only the height is set here; the first line and the active flag of these regions keep what the
  // context holds.
  for (uint32_t k = 1; k < SAL_REGION_COUNT; ++k) ctx->regions[k].height = d.Height.min;

  // Both bounds must be in place before a line period is set, because SetSensorLinePeriod checks
  // requests against the stored range. They are computed for the bit depth now in the definition.
  int32_t r = CallSlot(ctx->handlers.GetSensorLinePeriod_Min, ctx, &d.SensorLinePeriod.min, kFunc,
                       kLineInitLinePeriod);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.GetSensorLinePeriod_Max, ctx, &d.SensorLinePeriod.max, kFunc,
               kLineInitLinePeriod);
  if (r != GC_ERR_SUCCESS) return r;
  // Starts with the shortest line, which is the fastest readout.
  d.SensorLinePeriod.value = d.SensorLinePeriod.min;

  ctx->sensor_register_addr_min = 0;
  ctx->sensor_register_addr_max = 256;
  ctx->sensor_register_value_min = 0;
  ctx->sensor_register_value_max = 0xFFFFFFFFu;
  // The resting width, to which the 16-bit accesses return.
  ctx->sensor_register_value_bits = 8;
  // Linear 0.6 to 6.8. The gain selector call near the end replaces this range with the one that
  // fits the selector and the bit depth.
  d.Gain.min = SAL_LinearToDecibel(SAL_GMAX3265_GainOfCode(0));
  d.Gain.max = SAL_LinearToDecibel(SAL_GMAX3265_GainOfCode(31));

  const bool sensor_on = ctx->sensor_init_disabled == 0;
  // With sensor initialisation disabled, this block and the one after the common part are skipped,
  // while the camera registers, frame buffer and gain are still set up.
  if (sensor_on) {
    r = StopSensor(ctx, kFunc, kLineInitStop);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(10);
  }
  r = Expect(SAL_Common_Initialize(ctx), kFunc, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;

  if (sensor_on) {
    // Clocks come before power and power before the start, each with 10 ms to settle. The rows of
    // the power table contain no waits of their own.
    r = SetClocks(ctx, kInitClocksMhz, kFunc, kLineInitClock);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(10);
    // The tables are passed as arrays in separate calls, and the model decides which one runs.
    r = Expect(HighRailModel(ctx) ? SAL_CMV_PowerStageTable(ctx, SAL_GMAX3265_PowerUpHighRail)
                                  : SAL_CMV_PowerStageTable(ctx, SAL_GMAX3265_PowerUp),
               kFunc, kLineInitPower);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(10);
    r = Expect(SAL_GMAX_Sensor_Initialize(ctx, 1), kFunc, kLineInitSensor);
    if (r != GC_ERR_SUCCESS) return r;
    r = TrimSupply(ctx, kFunc, kLineInitTrim);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // Goes through the slot, so a replaced handler is the one that gets called.
  r = CallSlot(ctx->handlers.SetExposureMode, ctx, d.ExposureMode.value, kFunc,
               kLineInitExposureMode);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_FrameBufferControl(ctx, 1, SAL_GMAX3265_FRAME_BUFFER_SIZE), kFunc,
             kLineInitFrameBuffer);
  if (r != GC_ERR_SUCCESS) return r;
  // The selector comes before the gain because it writes the range that the gain is held to.
  r = Expect(SAL_GMAX3265_SetGainSelector(ctx, 1), kFunc, kLineInitGain);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_GMAX3265_SetGain(ctx, 0.0f), kFunc, kLineInitGain);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_GMAX3265_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

// Writes this sensor's functions over slots filled earlier, so it has to run after the more
// general fills. Slots not named here keep their previous handlers, and a null context is ignored.
void SAL_GMAX3265_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& s = ctx->handlers;
  s.SetHeight = &SAL_GMAX3265_SetHeight;
  s.IsHeight_Settable = &SAL_GMAX3265_IsHeight_Settable;
  s.GetHeight = &SAL_GMAX3265_GetHeight;
  s.GetHeightTotal = &SAL_GMAX3265_GetHeightTotal;
  s.SetOffsetY = &SAL_GMAX3265_SetOffsetY;
  s.IsOffsetY_Settable = &SAL_GMAX3265_IsOffsetY_Settable;
  s.GetOffsetY = &SAL_GMAX3265_GetOffsetY;
  s.SetRegionSelector = &SAL_GMAX3265_SetRegionSelector;
  s.SetRegionMode = &SAL_GMAX3265_SetRegionMode;
  s.GetRegionMode = &SAL_GMAX3265_GetRegionMode;
  // A fill of its own in the middle of the list: where it and this function write the same slot,
  // the assignments after it win, so moving it to the end could replace handlers set here.
  SAL_Common_Fill_BinningDecimation(ctx);
  s.SetTestPattern = &SAL_GMAX3265_SetTestPattern;
  s.SetSensorBitDepth = &SAL_GMAX3265_SetSensorBitDepth;
  s.SetTestPatternGeneratorSelector = &SAL_GMAX_SetTestPatternGeneratorSelector;
  s.SetReverseY = &SAL_GMAX_SetReverseY;
  s.SetExposureMode = &SAL_GMAX3265_SetExposureMode;
  s.SetExposureTime = &SAL_GMAX3265_SetExposureTime;
  s.GetExposureTime = &SAL_GMAX3265_GetExposureTime;
  s.GetExposureTime_Min = &SAL_GMAX3265_GetExposureTime_Min;
  s.GetExposureTime_Max = &SAL_GMAX3265_GetExposureTime_Max;
  s.SetSensorLinePeriod = &SAL_GMAX3265_SetSensorLinePeriod;
  s.GetSensorLinePeriod = &SAL_GMAX3265_GetSensorLinePeriod;
  s.GetSensorLinePeriod_Min = &SAL_GMAX3265_GetSensorLinePeriod_Min;
  s.GetSensorLinePeriod_Max = &SAL_GMAX3265_GetSensorLinePeriod_Max;
  s.SetGainSelector = &SAL_GMAX3265_SetGainSelector;
  s.SetGain = &SAL_GMAX3265_SetGain;
  s.GetGain = &SAL_GMAX3265_GetGain;
  s.Initialize = &SAL_GMAX3265_Initialize;
  // Installs the version that resets the region list before it calls the family's restart, so a
  // decimation change does not leave regions laid out for the old factor.
  s.UpdateSensorMode = &SAL_GMAX3265_UpdateSensorMode;
  s.SetSensorRegister = &SAL_GMAX_SetSensorRegister;
  s.GetSensorRegister = &SAL_GMAX_GetSensorRegister;
}
