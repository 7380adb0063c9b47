/*
 * Drives a CMV4000 sensor through a table of handler slots, which the fill function at the end
 * writes into the context. Initialize loads the register and mode tables into the context,
 * programs the sensor and then sends the stored settings back through the setters. Bit depth,
 * output channel count, height and the sensor's FOT register all feed one exposure calculation, so
 * a change of depth also sets the channels and the exposure again. Setters that keep a value in
 * the camera definition do so in a fixed order relative to the hardware writes, and the first
 * failing step ends a handler with its code.
 */
#include "Layers/SAL/B/SAL_CMV4000_Handlers.h"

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
#include "Layers/SAL/B/sal_cmv4000_init.gen.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// The byte count and the row count are checked separately, so a regenerated table that gains or
// loses rows, or whose row type changes size, stops the build until both numbers are adapted.
static_assert(sizeof(SAL_CMV4000_InitTable) == SAL_CMV4000_INIT_TABLE_BYTES);
static_assert(sizeof(SAL_CMV4000_InitTable) / sizeof(SAL_CMV4000_InitTable[0]) == 31);

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_CMV4000_Handlers"};

// Source lines quoted by the failure forms: one per place, so that a log
// names the step that failed.
constexpr int kLineExposureModeCtx = 148;
constexpr int kLineExposureModeRead = 153;
constexpr int kLineExposureModeWrite = 156;
constexpr int kLineChannelsCtx = 170;
constexpr int kLineChannelsRead = 184;
constexpr int kLineChannelsWrite = 187;
constexpr int kLineChannelsInit = 190;
constexpr int kLineChannelsType8 = 194;
constexpr int kLineChannelsEnable = 197;
constexpr int kLineBitDepthCtx = 210;
constexpr int kLineBitDepthSettable = 213;
constexpr int kLineBitDepthInit = 222;
constexpr int kLineBitDepthType8 = 225;
constexpr int kLineBitDepthChannels = 234;
constexpr int kLineBitDepthExposure = 238;
constexpr int kLineBitDepthEnable = 241;
constexpr int kLineExposureCtx = 254;
constexpr int kLineExposureMin = 258;
constexpr int kLineExposureMax = 261;
constexpr int kLineExposureFot = 264;
constexpr int kLineExposureChannels = 281;
constexpr int kLineExposureWrite79 = 296;
constexpr int kLineExposureWrite80 = 299;
// Shared by the three exposure getters, as is the next one; the function name in the log tells
// them apart.
constexpr int kLineGetExposureCtx = 313;
constexpr int kLineGetExposureValue = 314;
constexpr int kLineGainSelectorCtx = 340;
constexpr int kLineGainCtx = 362;
constexpr int kLineGainDigitalRead = 368;
constexpr int kLineGainDigitalWrite = 371;
constexpr int kLineGainWriteLow = 383;
constexpr int kLineGainWriteHigh = 386;
constexpr int kLineGainReadBack = 392;
constexpr int kLineGetGainCtx = 400;
constexpr int kLineGetGainValue = 401;
constexpr int kLineGetGainDigital = 406;
constexpr int kLineGetGainReadHigh = 411;
constexpr int kLineGetGainReadLow = 414;
constexpr int kLineBlackCtx = 428;
constexpr int kLineBlackWriteLow = 437;
constexpr int kLineBlackWriteHigh = 440;
constexpr int kLineGetBlackCtx = 448;
constexpr int kLineGetBlackValue = 449;
constexpr int kLineGetBlackReadLow = 452;
constexpr int kLineGetBlackReadHigh = 455;
constexpr int kLineHeightCtx = 467;
constexpr int kLineHeightSettable = 470;
constexpr int kLineHeightWrite = 474;
constexpr int kLineHeightUpdate = 480;
constexpr int kLineOffsetYCtx = 492;
constexpr int kLineOffsetYSettable = 495;
constexpr int kLineOffsetYWrite = 499;
constexpr int kLineOffsetYUpdate = 505;
// Shared by the height and the vertical offset check, which pass their own function names.
constexpr int kLineSettableCtx = 515;
constexpr int kLineInitCtx = 530;
constexpr int kLineInitCommon = 533;
constexpr int kLineInitCfg = 560;
constexpr int kLineInitRegisters = 564;
constexpr int kLineInitType8 = 567;
constexpr int kLineInitEnable = 570;
constexpr int kLineInitGain = 578;
constexpr int kLineInitBlackLevel = 584;
constexpr int kLineInitWindow = 587;
constexpr int kLineInitBitDepth = 590;
constexpr int kLineInitExposureMode = 593;
constexpr int kLineInitExposureTime = 596;
constexpr int kLineInitPixelFormat = 599;
constexpr int kLineInitFrameCount = 604;
constexpr int kLineInitBurstCount = 607;

// The four sensor modes: no binning or decimation, the binning and
// decimation patterns 1/1, 1/2, 2/1 and 2/2.
constexpr BinDecEntry kSensorModes[SAL_CMV4000_SENSOR_MODE_COUNT] = {
    {1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 2},
    {1, 1, 2, 1, 1, 1},
    {1, 1, 2, 1, 1, 2},
};
// Five i32 per mode, all 0: the init table's mode key is 0 in every mode.
constexpr uint32_t kSensorModeParams[SAL_CMV4000_SENSOR_MODE_COUNT * 5] = {};

// The linear gain of each analog step.
constexpr float kGainOfStep[8] = {1.0f, 1.2f, 1.4f, 1.6f, 2.0f, 2.4f, 2.8f, 3.2f};
// Upper bounds of the steps 0 to 6 (linear, referred to the gain base).
constexpr float kGainStepBounds[7] = {1.1f, 1.3f, 1.5f, 1.8f, 2.2f, 2.6f, 3.0f};

// The raw black level: value - 70 in fourteen-bit two's complement.
constexpr SAL_CMV_BlackLevelPair kBlackLevel = {
    SAL_CMV4000_SREG_OFFSET_LOW, SAL_CMV4000_SREG_OFFSET_HIGH, SAL_CMV4000_BLACK_LEVEL_ZERO, 16384,
    GC_ERR_INVALID_PARAMETER};
// The largest level the writer takes is the advertised maximum.
static_assert(SAL_CMV4000_BLACK_LEVEL_MAX - kBlackLevel.zero == kBlackLevel.modulus / 2 - 1);

// Binds this file's name to the common failure form. The callers test or return the result as the
// step's own code, so wrapping a call in it keeps their control flow.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// Sensor register 86 := 14 on the cameras of sensor type 8.
[[nodiscard]] int32_t SetupType8(SAL_Context* ctx) {
  // Other sensor types succeed without a write, so callers can run this step unconditionally after
  // programming the register table.
  if (DAL_GetAttrSensorType(ctx->DAL_context) != SAL_CMV4000_SENSOR_TYPE_8) {
    return GC_ERR_SUCCESS;
  }
  return SAL_Kit_WriteSensorRegister(ctx, SAL_CMV4000_SREG_TYPE8_SETUP,
                                     SAL_CMV4000_TYPE8_SETUP_VALUE);
}

// A float or double as an unsigned 32-bit word: NaN and negative values give
// 0, values beyond the range 0xFFFFFFFF; the fraction is cut off.
[[nodiscard]] uint32_t SaturateToU32(double value) {
  // Written as a negated comparison because each ordered comparison with NaN is false; NaN
  // therefore leaves here with 0 and never reaches the cast.
  if (!(value > 0.0)) return 0;
  // Converting a floating value outside the target range is undefined in C++, so the limit has to
  // be tested ahead of the cast. Infinity ends here too.
  if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// A float as an int for the log lines (saturating, NaN 0).
[[nodiscard]] int LogInt(float value) {
  // Only NaN differs from itself.
  if (!(value == value)) return 0;
  // As a float this bound rounds up to 2147483648; the next smaller float, 2147483520, fits an
  // int, so the cast below stays in range.
  if (value >= 2147483647.0f) return std::numeric_limits<int>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

// The sensor clock in MHz: DeviceClockFrequency / SensorBitDepth / 1e6; 0
// when the bit depth is 0.
float SensorClockMHz(float clock_hz, uint32_t bit_depth) {
  // The 0 stands for a stopped clock: PerClock and PerClockDouble turn it into endless times
  // instead of dividing by it.
  if (bit_depth == 0) return 0.0f;
  // For example, 480 MHz at 10 bits gives 48, so dividing a number of clocks by the result yields
  // microseconds.
  return clock_hz / static_cast<float>(bit_depth) / 1000000.0f;
}

// x / clk for a positive clock, else positive infinity (a stopped clock
// makes every time endless).
float PerClock(float x, float clk) {
  // The negated test also sends a NaN clock to infinity.
  if (!(clk > 0.0f)) return std::numeric_limits<float>::infinity();
  return x / clk;
}

// The same rule as PerClock in double precision, for the exposure overhead, which is narrowed to
// float only after the division.
double PerClockDouble(double x, float clk) {
  if (!(clk > 0.0f)) return std::numeric_limits<double>::infinity();
  return x / clk;
}

}  // namespace

// The code goes up by one each time the channel count halves, from 64 to 4. Any other count, 0
// included, gets 5, so range checking is left to the caller. The caller also shifts the code into
// place: 16 channels give 2, written as 0x20.
uint32_t SAL_CMV4000_ChannelCode(uint32_t channels) {
  switch (channels) {
    case 64: return 0;
    case 32: return 1;
    case 16: return 2;
    case 8: return 3;
    case 4: return 4;
    default: return 5;
  }
}

// Picks the step whose gain is nearest, since each bound lies midway between two neighbouring
// entries of kGainOfStep: 1.8 separates 1.6 and 2.0. The comparison is strict, so a value equal to
// a bound takes the higher step. Values from 3.0 upwards, and NaN, fall through to 7.
uint32_t SAL_CMV4000_GainStep(float linear) {
  for (uint32_t step = 0; step < 7; ++step) {
    if (linear < kGainStepBounds[step]) return step;
  }
  return 7;
}

// Turns a time into the two camera words, both counted in units of 4 ns. With 480 MHz, 10 bits, 16
// channels, h = 0, 2048 lines and 1000 us: clk is 48, line_us 2.6875, fot_us 5.375 and the
// exposure word 250000. The frame takes 5509.375 us or 1377343 units, which leaves a frame delay
// of 1127343.
SAL_CMV4000_ExposureWords SAL_CMV4000_ComputeExposure(float exposure_us, float clock_hz,
                                                      uint32_t bit_depth, uint32_t channels,
                                                      uint32_t h, uint32_t height) {
  SAL_CMV4000_ExposureWords words{};
  const float clk = SensorClockMHz(clock_hz, bit_depth);
  // Integer division: 16 channels give 1, 8 give 2 and 4 give 4, so fewer channels make a line
  // longer. The test keeps 0 channels from dividing by zero.
  const uint32_t n = channels == 0 ? 0 : 16 / channels;
  words.fot_us = PerClock(static_cast<float>((h + 2 * n) * 129), clk);
  words.line_us = PerClock(static_cast<float>(n * 129), clk);
  // The part of the exposure that does not come from the exposure word; it grows with the FOT
  // register value h and is taken off the requested time.
  const float overhead = static_cast<float>(PerClockDouble(h * 0.43 * 129, clk));
  // Microseconds x 1000 x 0.25 gives units of 4 ns. A request shorter than the overhead turns
  // negative, saturates to 0 and is lifted to the smallest word below; a stopped clock ends the
  // same way, its overhead being infinite.
  const uint32_t e = SaturateToU32((exposure_us - overhead) * 1000 * 0.25);
  words.exposure = e < SAL_CMV4000_EXPOSURE_WORD_MIN ? SAL_CMV4000_EXPOSURE_WORD_MIN : e;
  const uint32_t f =
      SaturateToU32((words.line_us * static_cast<float>(height) + words.fot_us) * 1000 * 0.25);
  // The delay fills up whatever the exposure leaves of the frame time. Both words are unsigned, so
  // an exposure longer than the frame must give 0 here; a plain subtraction would wrap to a huge
  // delay.
  words.frame_delay = f < words.exposure ? 0 : f - words.exposure;
  return words;
}

// Refused while acquisition runs. The register access itself is shared with the other CMV sensors;
// the two line numbers name its read and its write in the log.
int32_t SAL_CMV4000_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_CMV4000_SetExposureMode";
  const int32_t r =
      SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineExposureModeCtx,
                        "SAL_CMV4000_SetExposureMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_CMV_WriteExposureMode(kFile, ctx, mode, kFunc, kLineExposureModeRead,
                                   kLineExposureModeWrite);
}

// Changes the channel count on the camera first and then programs the sensor again to match:
// register table, type 8 register, enable. It needs an idle camera. The accepted range is the one
// in the definition, which SAL_CMV4000_SetSensorBitDepth narrows to a single count for 10 and 12
// bits.
int32_t SAL_CMV4000_SetSensorOutputChannelCount(SAL_Context* ctx, uint32_t channels) {
  static const char* const kFunc = "SAL_CMV4000_SetSensorOutputChannelCount";
  int32_t r =
      SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineChannelsCtx,
                        "SAL_CMV4000_SetSensorOutputChannelCount ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRange<uint32_t>& feature = ctx->definition.SensorOutputChannelCount;
  if (channels < feature.min || channels > feature.max) {
    KV_LOG(KV_DL_FATAL,
           "SAL_CMV4000_SetSensorOutputChannelCount ERROR: unsupported sensor output channel "
           "count:%d\n",
           static_cast<int>(channels));
    return GC_ERR_INVALID_VALUE;
  }
  // The count is kept once the camera took its channel code; the rows that
  // follow are written for the count in force.
  r = SAL_Kit_ModifyCameraRegister(
      kFile, ctx, SAL_CMV4000_REG_CHANNELS, SAL_CMV4000_CHANNEL_CODE_MASK,
      SAL_CMV4000_ChannelCode(channels) << 4, kFunc, kLineChannelsRead, kLineChannelsWrite);
  // A failure up to here leaves the stored count as it was; later failures return with the new
  // count already stored.
  if (r != GC_ERR_SUCCESS) return r;
  feature.value = channels;
  r = Expect(SAL_CMV_InitRegisters(ctx), kFunc, kLineChannelsInit);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SetupType8(ctx), kFunc, kLineChannelsType8);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_CMV_Enable(ctx), kFunc, kLineChannelsEnable);
}

// Sets the depth together with everything derived from it: the register table, the channel count
// and the exposure words. The new depth is stored early and is not taken back when a later step
// fails, so after an error the caller must not assume the old depth is still in force.
int32_t SAL_CMV4000_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static const char* const kFunc = "SAL_CMV4000_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineBitDepthCtx);
  // The check goes through the slot, so a camera that installs its own rule for permitted depths
  // is respected.
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineBitDepthSettable);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV4000_SetSensorBitDepth ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  // Must come before the steps below: they receive only the context, and the exposure calculation
  // divides the device clock by this stored value.
  ctx->definition.SensorBitDepth.value = bit_depth;
  r = Expect(SAL_CMV_InitRegisters(ctx), kFunc, kLineBitDepthInit);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SetupType8(ctx), kFunc, kLineBitDepthType8);
  if (r != GC_ERR_SUCCESS) return r;
  // The output channel count that the depth needs.
  uint32_t channels = 0;
  // Other depths leave channels at 0 and so keep the present count and its range.
  if (bit_depth == 12) channels = 4;
  if (bit_depth == 10) channels = 16;
  if (channels != 0) {
    // The range has to move before the call, because the channel setter refuses counts outside it:
    // coming from 10 bits the range is 16 to 16, and the 4 channels of 12 bits would be turned
    // down.
    ctx->definition.SensorOutputChannelCount.min = channels;
    ctx->definition.SensorOutputChannelCount.max = channels;
    r = Expect(SAL_CMV4000_SetSensorOutputChannelCount(ctx, channels), kFunc,
               kLineBitDepthChannels);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The stored time is sent again because clock per bit and channel count may both have changed,
  // and with them the camera words. If the minimum has risen above the stored time, the setter
  // raises it.
  r = Expect(
      SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, ctx->definition.ExposureTime.value),
      kFunc, kLineBitDepthExposure);
  if (r != GC_ERR_SUCCESS) return r;
  // For 10 and 12 bits the channel setter has already enabled the sensor; for other depths this is
  // the only enable after the register table was written.
  return Expect(SAL_CMV_Enable(ctx), kFunc, kLineBitDepthEnable);
}

namespace {

// The entry checks of the exposure getters: the context and the output.
[[nodiscard]] int32_t GuardExposureGetter(SAL_Context* ctx, const float* exposure_us, const char* function) {
  return SAL_Kit_GuardOutput(kFile, ctx, exposure_us, function, kLineGetExposureCtx,
                             kLineGetExposureValue);
}

}  // namespace

// Answers from the definition without touching the camera. The value is the time last accepted by
// SAL_CMV4000_SetExposureTime, after any raising to the minimum.
int32_t SAL_CMV4000_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFunc = "SAL_CMV4000_GetExposureTime";
  const int32_t r = GuardExposureGetter(ctx, exposure_us, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  *exposure_us = ctx->definition.ExposureTime.value;
  return GC_ERR_SUCCESS;
}

// The minimum follows the sensor clock, so it changes with the bit depth: at 48 MHz it is 1109.4 /
// 48 + 1, about 24.1 us. A bit depth or clock of 0 makes it infinite, which causes
// SAL_CMV4000_SetExposureTime to refuse every request.
int32_t SAL_CMV4000_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFunc = "SAL_CMV4000_GetExposureTime_Min";
  const int32_t r = GuardExposureGetter(ctx, exposure_us, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  const float clk = SensorClockMHz(ctx->definition.DeviceClockFrequency.value,
                                   ctx->definition.SensorBitDepth.value);
  *exposure_us = PerClock(1109.4f, clk) + 1.0f;
  return GC_ERR_SUCCESS;
}

// A fixed limit, independent of clock, depth and height.
int32_t SAL_CMV4000_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFunc = "SAL_CMV4000_GetExposureTime_Max";
  const int32_t r = GuardExposureGetter(ctx, exposure_us, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  *exposure_us = SAL_CMV4000_EXPOSURE_MAX_US;
  return GC_ERR_SUCCESS;
}

// Checks the time against the limits, computes the camera words from the settings in force and
// stores the result once the camera has taken both words. A time that is too short is raised with
// a warning, while one that is too long is an error. Call it after changes to depth, channels or
// height, since the words depend on all three.
int32_t SAL_CMV4000_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static const char* const kFunc = "SAL_CMV4000_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineExposureCtx);
  SAL_CameraDefinition& d = ctx->definition;
  float minimum = 0.0f;
  float maximum = 0.0f;
  // Both limits are asked for through their slots, so replaced getters also govern this setter.
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.GetExposureTime_Min, ctx, &minimum);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureMin);
  r = SAL_Kit_CallSlot(ctx->handlers.GetExposureTime_Max, ctx, &maximum);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureMax);
  uint32_t h = 0;
  // Read from the sensor rather than from a stored copy, so the calculation uses the value the
  // sensor really holds.
  r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV4000_SREG_FOT, &h);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureFot);

  float t = exposure_us;
  if (t < minimum) {
    t = minimum;
    KV_LOG(KV_DL_WARNING, "SAL_CMV4000_SetExposureTime Warning: Exposure time is limited by min %dus\n",
           LogInt(minimum));
  }
  // Tested after the raise, so an empty range is refused as well: with an infinite minimum, t has
  // become infinite and exceeds the maximum. LogInt keeps such limits printable.
  if (t > maximum || maximum < minimum) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV4000_SetExposureTime ERROR: out of range (%dus, %dus)\n",
           LogInt(minimum), LogInt(maximum));
    return GC_ERR_INVALID_PARAMETER;
  }

  if (d.SensorOutputChannelCount.value == 0) {
    // 16 / 0 channels has no line period: nothing is written.
    return Expect(GC_ERR_INVALID_PARAMETER, kFunc, kLineExposureChannels);
  }
  const SAL_CMV4000_ExposureWords words =
      SAL_CMV4000_ComputeExposure(t, d.DeviceClockFrequency.value, d.SensorBitDepth.value,
                                  d.SensorOutputChannelCount.value, h, d.Height.value);
  r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV4000_REG_EXPOSURE, words.exposure);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureWrite79);
  r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV4000_REG_FRAME_DELAY, words.frame_delay);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureWrite80);

  // These fields are updated together only after both writes succeeded, so the stored time, FOT,
  // line period and line count describe the same programmed exposure. The time kept is t, not the
  // caller's value.
  d.CamCalcHighFpsCorrectionRatio.value = 0.75f;
  d.ExposureTime.value = t;
  d.PreciseFOT.value = words.fot_us;
  d.LinesPerFrame.value = d.Height.value;
  d.CamCalcHighFpsCorrectionBoundary.value = 10000.0f;
  d.PreciseLinePeriod.value = words.line_us;
  return GC_ERR_SUCCESS;
}

// Besides storing the selector, this swaps the limits of Gain, which are held once and apply to
// whichever selector is in force. It therefore has to run before SetGain whenever the other kind
// of gain is meant.
int32_t SAL_CMV4000_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFunc = "SAL_CMV4000_SetGainSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGainSelectorCtx);
  SAL_FeatureRangeF32& gain = ctx->definition.Gain;
  if (SAL_CMV_IsAnalogGainSelector(selector)) {
    // Set first because the upper limit below divides by it; gains in dB are relative to this
    // base, and the largest analog step is 3.2.
    ctx->analog_gain_base = SAL_CMV4000_ANALOG_GAIN_BASE;
    gain.min = SAL_LinearToDecibel(0.8333333134651184);
    gain.max = SAL_LinearToDecibel(3.2 / ctx->analog_gain_base);
  } else if (selector == SAL_CMV_DIGITAL_GAIN_SELECTOR) {
    SAL_CMV_SetDigitalGainLimits(ctx);
  } else {
    // An unknown selector leaves the limits and the stored selector untouched.
    return GC_ERR_NOT_IMPLEMENTED;
  }
  ctx->definition.GainSelector.value = selector;
  return GC_ERR_SUCCESS;
}

namespace {

// The analog step in the high and low gain registers.
[[nodiscard]] int32_t ReadAnalogGain(SAL_Context* ctx, float* gain_db) {
  // Reverses WriteAnalogGain. The answer is the gain of the step in the sensor, so it can differ
  // from the dB value once requested.
  static const char* const kFunc = "SAL_CMV4000_GetGain";
  uint32_t high = 0;
  uint32_t low = 0;
  int32_t r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV4000_SREG_GAIN_HIGH, &high);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineGetGainReadHigh);
  r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV4000_SREG_GAIN_LOW, &low);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineGetGainReadLow);
  // The masks drop unrelated bits and keep the index within the eight entries: high 1 and low 2
  // give step 6, a linear gain of 2.8.
  const uint32_t step = ((high & 1) << 2) | (low & 3);
  *gain_db = SAL_LinearToDecibel(kGainOfStep[step] / ctx->analog_gain_base);
  return GC_ERR_SUCCESS;
}

// The analog step: its low two bits, then the high bit.
[[nodiscard]] int32_t WriteAnalogGain(SAL_Context* ctx, float gain_db) {
  static const char* const kFunc = "SAL_CMV4000_SetGain";
  // The step table works on linear gain, so the dB value is clamped and converted first. Step 5 is
  // then split into 1 for the low register and 1 for the high one.
  const uint32_t step = SAL_CMV4000_GainStep(SAL_CMV_ClampedAnalogGain(ctx, gain_db));
  int32_t r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV4000_SREG_GAIN_LOW, step & 3);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineGainWriteLow);
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV4000_SREG_GAIN_HIGH, step >> 2);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineGainWriteHigh);
  return GC_ERR_SUCCESS;
}

// Hands this sensor's analog access to the gain code shared by the CMV sensors, along with the
// names and line numbers it quotes on failure. A step added to the shared code needs its line here
// too.
constexpr SAL_CMV_Gain kGain = {
    .read_analog = &ReadAnalogGain,
    .write_analog = &WriteAnalogGain,
    .get_gain = &SAL_CMV4000_GetGain,
    .get_function = "SAL_CMV4000_GetGain",
    .line_get_ctx = kLineGetGainCtx,
    .line_get_value = kLineGetGainValue,
    .line_get_digital = kLineGetGainDigital,
    .set_function = "SAL_CMV4000_SetGain",
    .line_set_ctx = kLineGainCtx,
    .line_digital_read = kLineGainDigitalRead,
    .line_digital_write = kLineGainDigitalWrite,
    .line_read_back = kLineGainReadBack,
};

}  // namespace

int32_t SAL_CMV4000_GetGain(SAL_Context* ctx, float* gain_db) {
  return SAL_CMV_GetGain(kFile, ctx, gain_db, kGain);
}

int32_t SAL_CMV4000_SetGain(SAL_Context* ctx, float gain_db) {
  return SAL_CMV_SetGain(kFile, ctx, gain_db, kGain);
}

// Level 0 becomes -70, that is 16384 - 70 = 16314 or 0x3FBA, written as 0xBA in the low and 0x3F
// in the high register. With the zero at 70 the highest level is 8261, which maps to 8191, the
// largest positive fourteen-bit value.
int32_t SAL_CMV4000_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value) {
  static const char* const kFunc = "SAL_CMV4000_SetBlackLevelOffset";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineBlackCtx);
  return SAL_CMV_WriteBlackLevel(kFile, ctx, kBlackLevel, value, kFunc, kLineBlackWriteLow,
                                 kLineBlackWriteHigh);
}

// Reads the level back from the two sensor registers with the same pair description as the setter,
// so both directions use one zero point and one modulus.
int32_t SAL_CMV4000_GetBlackLevelOffset(SAL_Context* ctx, uint32_t* value) {
  static const char* const kFunc = "SAL_CMV4000_GetBlackLevelOffset";
  const int32_t r =
      SAL_Kit_GuardOutput(kFile, ctx, value, kFunc, kLineGetBlackCtx, kLineGetBlackValue);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_CMV_ReadBlackLevel(kFile, ctx, kBlackLevel, value, kFunc, kLineGetBlackReadLow,
                                kLineGetBlackReadHigh);
}

int32_t SAL_CMV4000_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  return SAL_CMV_IsHeight_Settable(kFile, ctx, height, "SAL_CMV4000_IsHeight_Settable",
                                   kLineSettableCtx);
}

int32_t SAL_CMV4000_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  return SAL_CMV_IsOffsetY_Settable(kFile, ctx, offset_y, "SAL_CMV4000_IsOffsetY_Settable",
                                    kLineSettableCtx);
}

namespace {

// The settable check through its slot, the stored value, the two line
// registers (low and high byte) and the common updates.
[[nodiscard]] int32_t SetLineWindowValue(SAL_Context* ctx, uint32_t value, SAL_IsSettableU32Fn settable,
                           uint32_t* stored, uint32_t low_register, uint32_t high_register,
                           int32_t (*update)(SAL_Context*), const char* function,
                           int line_settable, int line_write, int line_update) {
  // Asked before any write, so a refused value changes neither the sensor nor the definition.
  int32_t r = SAL_Kit_CallSlot(settable, ctx, value);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, line_settable);
  // The value is kept once the sensor took both bytes; a refused byte is
  // the answer and the old value stands.
  r = SAL_Kit_WriteSensorRegister(ctx, low_register, value & 0xFF);
  // The high byte goes out only if the low one was accepted. A value of 1088 (0x440) is sent as
  // 0x40 and then 0x04.
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_WriteSensorRegister(ctx, high_register, (value >> 8) & 0xFF);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, line_write);
  *stored = value;
  // The dependent ranges come first, then the stream image size, then the API header, each only if
  // the step before succeeded. They receive just the context, so the new value must already be
  // stored; it stays stored if one of them fails.
  r = update(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  return Expect(r, function, line_update);
}

}  // namespace

// The height also determines the increments and ranges of the other dimensions, hence a wider
// update function than the one used for the vertical offset.
int32_t SAL_CMV4000_SetHeight(SAL_Context* ctx, uint32_t height) {
  static const char* const kFunc = "SAL_CMV4000_SetHeight";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineHeightCtx);
  return SetLineWindowValue(ctx, height, ctx->handlers.IsHeight_Settable,
                            &ctx->definition.Height.value, SAL_CMV4000_SREG_LINES_LOW,
                            SAL_CMV4000_SREG_LINES_HIGH,
                            &SAL_Common_UpdateDimensionsIncrementsAndRanges, kFunc,
                            kLineHeightSettable, kLineHeightWrite, kLineHeightUpdate);
}

// Moving the window only shifts how much room is left, so the update handed over here is the one
// for the maximum ranges.
int32_t SAL_CMV4000_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static const char* const kFunc = "SAL_CMV4000_SetOffsetY";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineOffsetYCtx);
  return SetLineWindowValue(ctx, offset_y, ctx->handlers.IsOffsetY_Settable,
                            &ctx->definition.OffsetY.value, SAL_CMV4000_SREG_FIRST_LINE_LOW,
                            SAL_CMV4000_SREG_FIRST_LINE_HIGH, &SAL_Common_UpdateDimensionsMAxRanges,
                            kFunc, kLineOffsetYSettable, kLineOffsetYWrite, kLineOffsetYUpdate);
}

namespace {

// The pixel format, re-applied through its slot with the stored value.
constexpr SAL_KitReapplyStep kPixelFormatStep[] = {SAL_KIT_REAPPLY(PixelFormat)};

// The analog and digital gains at 0 dB, the analog selector left in force.
[[nodiscard]] int32_t ResetGains(SAL_Context* ctx) {
  // SetGain acts on the selector in force, so each selector call must precede its gain call.
  // Digital goes first so that selector 1, an analog one, remains at the end; a failure partway
  // can leave the digital selector active.
  SAL_Handlers& s = ctx->handlers;
  int32_t r = SAL_Kit_CallSlot(s.SetGainSelector, ctx, SAL_CMV_DIGITAL_GAIN_SELECTOR);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(s.SetGain, ctx, 0.0f);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(s.SetGainSelector, ctx, 1u);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(s.SetGain, ctx, 0.0f);
  return r;
}

}  // namespace

// Brings the sensor from the common defaults to a running state in a fixed order: tables and
// defaults into the context, interface and registers, then the individual settings. Any failure
// ends it at once with the steps before it still applied.
int32_t SAL_CMV4000_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_CMV4000_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);
  int32_t r = Expect(SAL_Common_Initialize(ctx), kFunc, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;

  SAL_CameraDefinition& d = ctx->definition;
  // These follow the common initialisation so that its values do not replace them, and precede the
  // register programming, which is given nothing but the context to work from.
  ctx->sensor_register_init_table = SAL_CMV4000_InitTable;
  ctx->sensor_register_init_table_size = sizeof(SAL_CMV4000_InitTable);
  ctx->sensor_mode_table = kSensorModes;
  ctx->sensor_mode_count = SAL_CMV4000_SENSOR_MODE_COUNT;
  ctx->sensor_mode_params = kSensorModeParams;
  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.max = SAL_CMV4000_BLACK_LEVEL_MAX;
  d.SensorBlackLevelOffsetRaw.value = SAL_CMV4000_BLACK_LEVEL_DEFAULT;
  d.BinningSelector.value = 0;
  d.DecimationSelector.value = 0;
  // Only stored here; the sensor part below programs it through SAL_CMV4000_SetExposureMode.
  d.ExposureMode.value = 1;
  ctx->sensor_mode_index = 0;
  SAL_CMV_SetRegisterWindow(ctx, 8);

  // The sensor interface runs and the registers are programmed even while
  // sensor initialisation is disabled; the enable leaves the sensor alone
  // then.
  r = Expect(SAL_CMV_CFG(ctx, 1, 0, 0), kFunc, kLineInitCfg);
  if (r != GC_ERR_SUCCESS) return r;
  // A short pause between starting the sensor interface and the first register writes.
  Sleep(1);
  r = Expect(SAL_CMV_InitRegisters(ctx), kFunc, kLineInitRegisters);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SetupType8(ctx), kFunc, kLineInitType8);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_CMV_Enable(ctx), kFunc, kLineInitEnable);
  if (r != GC_ERR_SUCCESS) return r;

  // With sensor initialisation disabled, the gains, black level, window, depth, exposure and pixel
  // format are not sent, although their defaults are already in the definition.
  if (ctx->sensor_init_disabled == 0) {
    r = Expect(ResetGains(ctx), kFunc, kLineInitGain);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorBlackLevelOffsetRaw, ctx,
                                SAL_CMV4000_BLACK_LEVEL_DEFAULT),
               kFunc, kLineInitBlackLevel);
    if (r != GC_ERR_SUCCESS) return r;
    // The window is applied ahead of depth and exposure because the frame delay is computed from
    // the stored height.
    r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFunc,
                        kLineInitWindow);
    if (r != GC_ERR_SUCCESS) return r;
    // Also sets the matching channel count and an exposure, so it has to precede the explicit
    // exposure call below.
    r = Expect(SAL_CMV4000_SetSensorBitDepth(ctx, d.SensorBitDepth.value), kFunc,
               kLineInitBitDepth);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_CMV4000_SetExposureMode(ctx, d.ExposureMode.value), kFunc,
               kLineInitExposureMode);
    if (r != GC_ERR_SUCCESS) return r;
    // Comes after window, depth and channel count, as its camera words are derived from all of
    // them.
    r = Expect(SAL_CMV4000_SetExposureTime(ctx, d.ExposureTime.value), kFunc,
               kLineInitExposureTime);
    if (r != GC_ERR_SUCCESS) return r;
    r = SAL_Kit_Reapply(kFile, ctx, kPixelFormatStep, 1, kFunc, kLineInitPixelFormat);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // Runs even when sensor initialisation is disabled, and its code becomes the answer of the whole
  // initialisation.
  return SAL_CMV_ResetFrameCounts(kFile, ctx, kFunc, kLineInitFrameCount, kLineInitBurstCount);
}

// Only assigns pointers; no hardware is touched until a slot is called. Slots not named here keep
// what earlier fills put there, so this must run after the general ones, or they would replace the
// sensor's own handlers.
void SAL_CMV4000_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& s = ctx->handlers;
  s.Initialize = &SAL_CMV4000_Initialize;
  s.SetDeviceClockFrequency = &SAL_CMV_SetDeviceClockFrequency;
  s.SetExposureMode = &SAL_CMV4000_SetExposureMode;
  s.SetSensorOutputChannelCount = &SAL_CMV4000_SetSensorOutputChannelCount;
  s.SetSensorBitDepth = &SAL_CMV4000_SetSensorBitDepth;
  s.SetExposureTime = &SAL_CMV4000_SetExposureTime;
  s.GetExposureTime = &SAL_CMV4000_GetExposureTime;
  s.GetExposureTime_Min = &SAL_CMV4000_GetExposureTime_Min;
  s.GetExposureTime_Max = &SAL_CMV4000_GetExposureTime_Max;
  s.SetGainSelector = &SAL_CMV4000_SetGainSelector;
  s.SetGain = &SAL_CMV4000_SetGain;
  s.GetGain = &SAL_CMV4000_GetGain;
  s.SetSensorBlackLevelOffsetRaw = &SAL_CMV4000_SetBlackLevelOffset;
  s.GetSensorBlackLevelOffsetRaw = &SAL_CMV4000_GetBlackLevelOffset;
  s.SetHeight = &SAL_CMV4000_SetHeight;
  s.IsHeight_Settable = &SAL_CMV4000_IsHeight_Settable;
  s.SetOffsetY = &SAL_CMV4000_SetOffsetY;
  s.IsOffsetY_Settable = &SAL_CMV4000_IsOffsetY_Settable;
  s.SetTestPatternGeneratorSelector = &SAL_Common_SetTestPatternGeneratorSelector;
  s.SetTestPattern = &SAL_Common_SetTestPattern;
  // The four mode slots are assigned after this shared fill, so the entries below win wherever
  // both set the same slot.
  SAL_Common_Fill_BinningDecimation(ctx);
  s.SetBinningHorizontalMode = &SAL_Common_SetBinningHorizontalMode;
  s.SetBinningVerticalMode = &SAL_Common_SetBinningVerticalMode;
  s.GetBinningHorizontalMode = &SAL_GetBinningHorizontalMode;
  s.GetBinningVerticalMode = &SAL_GetBinningVerticalMode;
  // The register access of the CMV family; register reads and writes that go through these two
  // slots depend on them being set before Initialize runs.
  s.SetSensorRegister = &SAL_CMV_SetSensorRegister;
  s.GetSensorRegister = &SAL_CMV_GetSensorRegister;
}
