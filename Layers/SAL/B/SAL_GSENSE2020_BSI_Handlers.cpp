/*
 * Runs a camera sensor by filling the handler slots of an SAL_Context with functions that program
 * its power stages, clock, line timing and exposure. Initialize sets context defaults, then has
 * the sensor clocked, powered, trained and given its window and timing before the remaining camera
 * registers are written. The functions share the values in ctx->definition: bit depth and timing
 * mode decide the shortest line and the exposure offset, and the line period turns exposure times
 * into line counts. Changes therefore run in that order, with exposure reapplied last. Failures
 * come back as status codes, reported with the function and a number for the check.
 */
#include "Layers/SAL/B/SAL_GSENSE2020_BSI_Handlers.h"

#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GSENSE2020_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_gsense2020_bsi_tables.gen.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

static_assert(std::size(SAL_GSENSE2020BSI_SensorRegisters_rows) ==
                  SAL_GSENSE2020BSI_REGISTER_TABLE_ROWS,
              "the enable writes 16 sensor registers");
// Both timing programs lie in one generated table, so the check covers the sum, 29 + 38 = 67 rows;
// regenerating the table with another size stops the build until the header's counts follow.
static_assert(std::size(SAL_GSENSE2020BSI_Timing_rows) ==
                  SAL_GSENSE2020BSI_TIMING_MODE1_ROWS + SAL_GSENSE2020BSI_TIMING_OTHER_ROWS,
              "the timing programs have 29 and 38 rows");

// ---------------------------------------------------------------------------
// Tables

const SAL_KitProgram* SAL_GSENSE2020BSI_SensorRegisterProgram() {
  return &SAL_GSENSE2020BSI_SensorRegisters;
}

// One program serves both timing variants. The key that InitTimingGenerator passes picks the rows:
// 1 for timing mode 1, 0 for the others.
const SAL_KitProgram* SAL_GSENSE2020BSI_TimingProgram() { return &SAL_GSENSE2020BSI_Timing; }

const BinDecEntry SAL_GSENSE2020BSI_Modes[SAL_GSENSE2020BSI_MODE_COUNT] = {{1, 1, 1, 1, 1, 1}};
// The colour model's binning and decimation patterns are Bayer (2), which
// the mode search compares with the rows.
const BinDecEntry SAL_GSENSE2020BSI_ModesBayer[SAL_GSENSE2020BSI_MODE_COUNT] = {
    {1, 1, 2, 1, 1, 2}};

// Rows: DAC select, address, channel, voltage calculator, volts, LDAC, power
// enable, pause (ms).
const PowerStageStep SAL_GSENSE2020BSI_PowerSupply[] = {
    {0, 0, 0, 0, 0.0, 0, 0, 0}, {1, 0, 1, 1, 2.2, 1, 0, 0}, {1, 0, 2, 2, 2.0, 1, 0, 0},
    {1, 0, 4, 1, 3.7, 1, 0, 0}, {1, 0, 8, 2, 3.5, 1, 0, 0}, {0, 0, 0, 0, 0.0, 0, 3, 0},
};
// Each row here carries power enable 3, the value the last row of the supply table switches to, so
// the supplies stay on while the biases are set. A row added with enable 0 would ask for them to
// be dropped halfway.
const PowerStageStep SAL_GSENSE2020BSI_PowerRun[] = {
    {2, 0, 1, 4, 3.8, 1, 3, 0}, {2, 0, 3, 4, 3.8, 1, 3, 0}, {2, 0, 4, 4, 0.0, 1, 3, 0},
    {2, 0, 5, 4, 3.8, 1, 3, 0}, {2, 0, 6, 4, 0.0, 1, 3, 0}, {2, 0, 7, 4, 0.8, 1, 3, 0},
    {2, 6, 0, 4, 0.0, 1, 3, 0}, {2, 6, 2, 4, 0.0, 1, 3, 0}, {2, 6, 3, 3, 3.5, 1, 3, 0},
    {2, 6, 4, 4, 0.0, 1, 3, 0}, {2, 6, 5, 5, 0.0, 1, 3, 0}, {2, 6, 6, 4, 0.0, 1, 3, 0},
    {2, 6, 7, 4, 0.0, 1, 3, 0},
};
// Goes from enable 3 to 7, which adds one bit to the two already on. PowerUp applies it after the
// bias table, so that bit comes on with the biases already set.
const PowerStageStep SAL_GSENSE2020BSI_PowerOn[] = {
    {0, 0, 0, 0, 0.0, 0, 7, 0},
};

// The header declares these arrays without a size, so other files can learn the length from the
// step constants alone. The checks keep constants and rows equal.
static_assert(std::size(SAL_GSENSE2020BSI_PowerSupply) == SAL_GSENSE2020BSI_POWER_SUPPLY_STEPS);
static_assert(std::size(SAL_GSENSE2020BSI_PowerRun) == SAL_GSENSE2020BSI_POWER_RUN_STEPS);
static_assert(std::size(SAL_GSENSE2020BSI_PowerOn) == SAL_GSENSE2020BSI_POWER_ON_STEPS);

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GSENSE2020_BSI_Handlers"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineTgCtx = 168;
// The values are fixed literals, all different, so a reported number identifies the check that
// failed. A new check needs a value of its own.
constexpr int kLineTgLoad = 179;
constexpr int kLineMinCtx = 188;
constexpr int kLineMinOut = 189;
constexpr int kLinePeriodCtx = 203;
constexpr int kLinePeriodTiming = 231;
constexpr int kLinePeriodExposure = 234;
constexpr int kLineTimingCtx = 243;
constexpr int kLineTimingSettable = 247;
constexpr int kLineTimingMinimum = 256;
constexpr int kLineTimingPeriod = 259;
constexpr int kLineTimingExposure = 262;
constexpr int kLineBitDepthCtx = 270;
constexpr int kLineBitDepthSettable = 274;
constexpr int kLineCountsCtx = 283;
constexpr int kLineCountsOut = 284;
constexpr int kLineTimeCtx = 298;
constexpr int kLineTimeOut = 299;
constexpr int kLineSetExpCtx = 311;
constexpr int kLineSetExpSettable = 322;
constexpr int kLineSetExpCounts = 326;
constexpr int kLineSetExpWrite = 329;
constexpr int kLineGetExpCtx = 337;
constexpr int kLineGetExpOut = 338;
constexpr int kLineGetExpRead = 342;
constexpr int kLineGetExpConvert = 345;
constexpr int kLineGetMinCtx = 352;
constexpr int kLineGetMinOut = 353;
constexpr int kLineGetMinConvert = 357;
constexpr int kLinePowerDown = 371;
constexpr int kLineEnableBitRead = 375;
constexpr int kLineEnableBitWrite = 376;
constexpr int kLineRegisters = 384;
constexpr int kLineRefresh = 388;
constexpr int kLinePowerUp = 393;
constexpr int kLinePulse = 396;
constexpr int kLineEnableCtx = 403;
constexpr int kLineEnableDisable = 407;
constexpr int kLineTrainCtx = 415;
constexpr int kLineTrainPattern = 419;
constexpr int kLineTrainSet = 425;
constexpr int kLineTrainStartRead = 428;
constexpr int kLineTrainStart = 429;
constexpr int kLineTrainStatus = 434;
constexpr int kLineTrainDisable = 440;
constexpr int kLineTrainEnable = 443;
constexpr int kLineTrainClear = 448;
constexpr int kLineClockCtx = 456;
constexpr int kLineClockSettable = 461;
constexpr int kLineClockDisable = 469;
constexpr int kLineClockSet = 474;
constexpr int kLineClockPowerUp = 477;
constexpr int kLineClockTrain = 480;
constexpr int kLineClockMinimum = 485;
constexpr int kLineClockExposure = 488;
constexpr int kLineModeCtx = 495;
constexpr int kLineInitCtx = 503;
constexpr int kLineInitCommon = 528;
constexpr int kLineInitDisable = 531;
constexpr int kLineInitClock = 540;
constexpr int kLineInitEnable = 543;
constexpr int kLineInitTrain = 546;
constexpr int kLineInitWindow = 549;
constexpr int kLineInitTimingMode = 552;
constexpr int kLineInitControlRead = 557;
constexpr int kLineInitControlWrite = 558;
constexpr int kLineInitReadoutRead = 561;
constexpr int kLineInitReadoutWrite = 562;
constexpr int kLineInitFieldRead = 565;
constexpr int kLineInitFieldWrite = 566;
constexpr int kLineInitBinning = 569;
constexpr int kLineInitBinningDecimation = 575;
constexpr int kLineInitFeatures = 579;

// The positions of the timing programs' last row before the line end: left
// out at the shortest line, where the line-end row takes its place.
constexpr uint32_t kMode1LastPosition = 269;
// One below the shortest line of 330 units, as 269 is one below 270. If a minimum in the header
// changes, the matching position must be looked at too.
constexpr uint32_t kOtherLastPosition = 329;

constexpr float kHzPerMhz = 1000000.0f;
// Added when a line count is turned into a time, so that cutting the result to whole microseconds
// rounds to nearest instead of down.
constexpr float kRoundF = 0.5f;

// The sensor's power-up pause; the sensor runs at half the clock rate asked
// of the clock manager.
constexpr uint32_t kPowerUpMs = 15;
constexpr float kSensorClockShare = 0.5f;

// Covers all 16 bits of a sensor register, so a table row replaces the whole word and keeps
// nothing of the old content.
constexpr uint32_t kFullMask = 0xFFFF;
constexpr uint32_t kBayerPattern = 2;
constexpr uint32_t kExposureModeTimed = 1;

// Register 77: the readout bits 0..2 and the line field in bits 3..14;
// register 73: the binning control.
constexpr uint32_t kReadoutBits = 0x7;
constexpr uint32_t kReadoutInitial = 2;
constexpr uint32_t kReadoutLineShift = 3;
constexpr uint32_t kReadoutLineMask = 0xFFFu << kReadoutLineShift;
// Shifted by 3 this gives 0x7F8, inside the field mask 0x7FF8. Together with the initial readout
// bits, 2, the two fields come to 0x7FA.
constexpr uint32_t kReadoutLine = 255;

// Binds kFile so that callers give just the code, their name and the check's number. Its result is
// used as the status, success included. Several functions here wrap the results of others that
// already wrap theirs, so one failure can be reported at more than one level.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// The exposure offset of the current depth and timing mode (us).
[[nodiscard]] int32_t ExposureOffsetUs(const SAL_Context* ctx, float* offset_us) {
  // The offset is chosen in units of 12 sensor clocks and then converted, so the same count stands
  // for a different time once the clock changes.
  return SAL_GSENSE2020_ExposureOffsetUs(ctx, SAL_GSENSE2020BSI_ExposureOffset(ctx), offset_us);
}

// The shortest line leaves out the row that the line-end row replaces.
[[nodiscard]] bool Mode1RowRule(uint32_t line_length, uint32_t position, uint32_t*) {
  // False drops the row. With a length of 270, position 269 is left out; with 271 the same row
  // stays, because the line end no longer falls on its place. The unnamed pointer belongs to the
  // callback's signature and is left untouched.
  return !(line_length == SAL_GSENSE2020BSI_LINE_MIN_MODE1 && position == kMode1LastPosition);
}
// The same rule for the other program: length 330 drops position 329, length 331 keeps it. Each
// rule fits the positions of its own program, so rule and key must be chosen together.
[[nodiscard]] bool OtherRowRule(uint32_t line_length, uint32_t position, uint32_t*) {
  return !(line_length == SAL_GSENSE2020BSI_LINE_MIN_OTHER && position == kOtherLastPosition);
}

}  // namespace

// Bit depth is tested first and outranks the timing mode: any depth other than 11 gives 560 units,
// even in timing mode 1. At depth 11 the result is 270 for mode 1 and 330 for the rest.
uint32_t SAL_GSENSE2020BSI_LineMinimum(const SAL_Context* ctx) {
  const SAL_CameraDefinition& d = ctx->definition;
  if (d.SensorBitDepth.value != SAL_GSENSE2020BSI_BIT_DEPTH) {
    return SAL_GSENSE2020BSI_LINE_MIN_DEPTH;
  }
  return d.SensorTimingMode.value == SAL_GSENSE2020BSI_TIMING_MODE1
             ? SAL_GSENSE2020BSI_LINE_MIN_MODE1
             : SAL_GSENSE2020BSI_LINE_MIN_OTHER;
}

// Makes the same tests in the same order as LineMinimum, giving 402, 221 or 231 units. The two
// must stay in step, or exposure would be computed for a different timing than the line length
// allows.
uint32_t SAL_GSENSE2020BSI_ExposureOffset(const SAL_Context* ctx) {
  const SAL_CameraDefinition& d = ctx->definition;
  if (d.SensorBitDepth.value != SAL_GSENSE2020BSI_BIT_DEPTH) {
    return SAL_GSENSE2020BSI_EXPOSURE_OFFSET_DEPTH;
  }
  return d.SensorTimingMode.value == SAL_GSENSE2020BSI_TIMING_MODE1
             ? SAL_GSENSE2020BSI_EXPOSURE_OFFSET_MODE1
             : SAL_GSENSE2020BSI_EXPOSURE_OFFSET_OTHER;
}

// ---------------------------------------------------------------------------
// Timing

int32_t SAL_GSENSE2020BSI_InitTimingGenerator(SAL_Context* ctx, uint32_t line_length) {
  static const char* const kFn = "SAL_GSENSE2020BSI_InitTimingGenerator";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTgCtx);
  // The timing mode alone selects the program; bit depth acts through the line length. At another
  // depth the minimum is 560 units, beyond both shortest lengths, so the row rules then leave
  // nothing out. The length is taken as given here: SetSensorLinePeriod is where it is held to the
  // minimum and where a running acquisition is refused.
  const bool mode1 = ctx->definition.SensorTimingMode.value == SAL_GSENSE2020BSI_TIMING_MODE1;
  return Expect(SAL_GSENSE2020_LoadTimingGenerator(
                    ctx, kFn, line_length, SAL_GSENSE2020BSI_TimingProgram(),
                    mode1 ? SAL_GSENSE2020BSI_TIMING_KEY_MODE1 : SAL_GSENSE2020BSI_TIMING_KEY_OTHER,
                    mode1 ? &Mode1RowRule : &OtherRowRule),
                kFn, kLineTgLoad);
}

// Besides answering the caller, this refreshes the stored minimum. SetSensorTimingMode and
// SetDeviceClockFrequency call it for that effect and ignore the returned number.
int32_t SAL_GSENSE2020BSI_GetSensorLinePeriod_Min(SAL_Context* ctx, float* line_period_us_min) {
  static const char* const kFn = "SAL_GSENSE2020BSI_GetSensorLinePeriod_Min";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineMinCtx);
  if (line_period_us_min == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "line_period_us_min", kFn, kLineMinOut);
  }
  SAL_GSENSE2020_StoreLineMinimum(ctx, SAL_GSENSE2020BSI_LineMinimum(ctx), line_period_us_min);
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSENSE2020BSI_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static const char* const kFn = "SAL_GSENSE2020BSI_SetSensorLinePeriod";
  // One guard covers both a null context and a running acquisition, so ctx may be used freely
  // after it.
  int32_t r =
      SAL_Kit_GuardIdle(kFile, ctx, kFn, kLinePeriodCtx,
                        "SAL_GSENSE2020BSI_SetSensorLinePeriod ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  float period = 0.0f;
  uint32_t t = 0;
  // Yields two results from one request: the period in microseconds, held to the minimum, and t,
  // the rounded whole number of units that the generator can run.
  r = SAL_GSENSE2020_LineLength(ctx, kFn, period_us, &period, &t);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The line period keeps the request; the generator runs the rounded
  // length.
  d.SensorLinePeriod.value = period;

  // The period has to be in the context before the exposure is reapplied below, because the
  // conversion between time and lines reads it from there.
  r = Expect(SAL_GSENSE2020BSI_InitTimingGenerator(ctx, t), kFn, kLinePeriodTiming);
  if (r != GC_ERR_SUCCESS) return r;
  // The exposure register counts lines, so a new line period would change the exposure time if the
  // count stayed. For example, 100 lines last 1000 us at 10 us a line but 2000 us at 20 us.
  // Sending the stored time through the slot again works out a new count.
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, d.ExposureTime.value), kFn,
                kLinePeriodExposure);
}

// Switches the timing program and then brings everything that depends on it up to date: the
// minimum, the line period with its generator load, and the exposure. The request is checked
// before anything is stored, so a refused mode leaves the context as it was.
int32_t SAL_GSENSE2020BSI_SetSensorTimingMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_GSENSE2020BSI_SetSensorTimingMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTimingCtx);
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE2020BSI_SetSensorTimingMode %d\n", static_cast<int>(mode));
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsSensorTimingMode_Settable, ctx, mode);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineTimingSettable);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_GSENSE2020BSI_SetSensorTimingMode ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  SAL_CameraDefinition& d = ctx->definition;
  // Stored before the calls below, since the minimum, the exposure offset and the choice of
  // program all read the mode from the context.
  d.SensorTimingMode.value = mode;
  float minimum = 0.0f;
  r = SAL_GSENSE2020BSI_GetSensorLinePeriod_Min(ctx, &minimum);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineTimingMinimum);
  // Applies the stored period again under the new mode. At depth 11, a line of 270 units from mode
  // 1 is raised to 330 when another mode is chosen; going back, the period stays at 330, because a
  // minimum only raises a value.
  r = SAL_GSENSE2020BSI_SetSensorLinePeriod(ctx, d.SensorLinePeriod.value);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineTimingPeriod);
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, d.ExposureTime.value), kFn,
                kLineTimingExposure);
}

int32_t SAL_GSENSE2020BSI_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits) {
  static const char* const kFn = "SAL_GSENSE2020BSI_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBitDepthCtx);
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE2020BSI_SetSensorBitDepth %d\n", static_cast<int>(bits));
  const int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, bits);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineBitDepthSettable);
  // Only the context changes here and no register is written. LineMinimum and ExposureOffset read
  // the new depth the next time they are called.
  ctx->definition.SensorBitDepth.value = bits;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_GSENSE2020BSI_Exp_Get_Counts_from_TimeUs(SAL_Context* ctx, uint32_t time_us,
                                                     uint32_t* lines) {
  static const char* const kFn = "SAL_GSENSE2020BSI_Exp_Get_Counts_from_TimeUs";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCountsCtx);
  if (lines == nullptr) return SAL_Kit_ArgumentZero(kFile, "lines", kFn, kLineCountsOut);
  float offset = 0.0f;
  const int32_t r = ExposureOffsetUs(ctx, &offset);
  if (r != GC_ERR_SUCCESS) return r;
  // Reverses Exp_Get_TimeUs_from_Counts apart from rounding: the offset comes off first, then the
  // rest is divided into lines. With a 10 us line and a 5 us offset, 1005 us gives 100 lines, and
  // times below the offset give 0.
  return SAL_GSENSE2020_ExposureLines(ctx, time_us, offset, lines);
}

int32_t SAL_GSENSE2020BSI_Exp_Get_TimeUs_from_Counts(SAL_Context* ctx, uint32_t lines,
                                                     float* time_us) {
  static const char* const kFn = "SAL_GSENSE2020BSI_Exp_Get_TimeUs_from_Counts";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTimeCtx);
  if (time_us == nullptr) return SAL_Kit_ArgumentZero(kFile, "time_us", kFn, kLineTimeOut);
  float offset = 0.0f;
  // Uses the offset and line period that hold now, so a count read earlier must not be converted
  // after the timing has changed. With a 10 us line and a 5 us offset, 100 lines give 1000 + 5 +
  // 0.5 = 1005.5 us.
  const int32_t r = ExposureOffsetUs(ctx, &offset);
  if (r != GC_ERR_SUCCESS) return r;
  *time_us =
      static_cast<float>(lines) * ctx->definition.SensorLinePeriod.value + offset + kRoundF;
  return GC_ERR_SUCCESS;
}

// Raises the request to the stored minimum, converts it to lines and writes the count. The other
// setters here that change timing or clock call it through its slot to keep the exposure time
// steady.
int32_t SAL_GSENSE2020BSI_SetExposureTime(SAL_Context* ctx, float time_us) {
  static const char* const kFn = "SAL_GSENSE2020BSI_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetExpCtx);
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE2020BSI_SetExposureTime %.3f us\n", static_cast<double>(time_us));
  SAL_CameraDefinition& d = ctx->definition;
  float time = time_us;
  if (time < d.ExposureTime.min) {
    time = d.ExposureTime.min;
    KV_LOG(KV_DL_WARNING,
           "SAL_GSENSE2020BSI_SetExposureTime Warning: Exposure time is limited by min (%.2f)\n",
           static_cast<double>(time));
  }
  // Comes after the raise to the minimum, so a request that is too short is judged by the value
  // that will really be used.
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsExposureTime_Settable, ctx, time);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineSetExpSettable);
  uint32_t lines = 0;
  r = Expect(SAL_GSENSE2020BSI_Exp_Get_Counts_from_TimeUs(
                 ctx, SAL_GSENSE2020_WholeMicroseconds(time), &lines),
             kFn, kLineSetExpCounts);
  if (r != GC_ERR_SUCCESS) return r;
  // The register holds one more than the line count, so 0 lines are written as 1 and 100 as 101.
  // GetExposureTime takes the one off again; the two must change together.
  r = Expect(SAL_Kit_WriteCameraRegister(ctx, SAL_GSENSE2020_REG_EXPOSURE, lines + 1), kFn,
             kLineSetExpWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored last, so a failed conversion or write leaves the old value in place. It keeps the time
  // asked for, after the raise to the minimum, and not the time of the rounded line count, so
  // repeated reapplying does not drift.
  d.ExposureTime.value = time;
  return GC_ERR_SUCCESS;
}

// Reads the count back from the camera and does not use the stored value. The answer is therefore
// a whole number of lines plus offset and half a microsecond, and can differ slightly from the
// time that was set.
int32_t SAL_GSENSE2020BSI_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFn = "SAL_GSENSE2020BSI_GetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetExpCtx);
  if (exposure_us == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "exposure_us", kFn, kLineGetExpOut);
  }
  uint32_t lines = 0;
  int32_t r = Expect(SAL_Kit_ReadCameraRegister(ctx, SAL_GSENSE2020_REG_EXPOSURE, &lines), kFn,
                     kLineGetExpRead);
  if (r != GC_ERR_SUCCESS) return r;
  // Removes the one that SetExposureTime adds. A register still at 0 is left alone, since
  // subtracting would wrap to 4294967295 lines; 0 and 1 both read as no lines.
  if (lines != 0) --lines;
  return Expect(SAL_GSENSE2020BSI_Exp_Get_TimeUs_from_Counts(ctx, lines, exposure_us), kFn,
                kLineGetExpConvert);
}

// With 0 lines the line period drops out, which leaves the offset plus 0.5 us. The result is also
// stored as the limit to which SetExposureTime raises short requests.
int32_t SAL_GSENSE2020BSI_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  static const char* const kFn = "SAL_GSENSE2020BSI_GetExposureTime_Min";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetMinCtx);
  if (exposure_us == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "exposure_us", kFn, kLineGetMinOut);
  }
  float minimum = 0.0f;
  const int32_t r = Expect(SAL_GSENSE2020BSI_Exp_Get_TimeUs_from_Counts(ctx, 0, &minimum), kFn,
                           kLineGetMinConvert);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureTime.min = minimum;
  *exposure_us = minimum;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Sensor power

namespace {

// Powers the sensor down and up again: supplies off and on, enabled, (the
// 16 registers written,) a register-0 write that waits for the interface,
// the biases and the enable applied, the reset pulsed. function names the
// caller in the failure forms.
[[nodiscard]] int32_t PowerUp(SAL_Context* ctx, bool write_registers, const char* function) {
  // The GSENSE2020 off table serves this sensor as it is.
  int32_t r = SAL_CMV_PowerStageInit(
      ctx, SAL_GSENSE2020_PowerOff,
      static_cast<uint32_t>(SAL_GSENSE2020_POWER_OFF_STEPS * sizeof(PowerStageStep)));
  // Runs only if the off table succeeded, so the supplies are not raised after a failed
  // power-down. Both steps share one failure number.
  if (r == GC_ERR_SUCCESS) r = SAL_CMV_PowerStageTable(ctx, SAL_GSENSE2020BSI_PowerSupply);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLinePowerDown);
  // Gives the supplies 15 ms before the enable bit is set and the sensor is addressed.
  Sleep(kPowerUpMs);
  // Changes the enable bit alone and keeps the rest of the control register. The two numbers tell
  // a failed read from a failed write.
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_GSENSE2020_REG_CONTROL,
                                   SAL_GSENSE2020_CONTROL_ENABLE, SAL_GSENSE2020_CONTROL_ENABLE,
                                   function, kLineEnableBitRead, kLineEnableBitWrite);
  if (r != GC_ERR_SUCCESS) return r;
  if (write_registers) {
    const SAL_KitProgram* table = SAL_GSENSE2020BSI_SensorRegisterProgram();
    // Rows go out in table order without waiting, as the second argument is 0. The first failure
    // ends the power-up with the later steps undone.
    for (uint32_t row = 0; row < table->row_count; ++row) {
      r = SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 0, kFullMask, table->rows[row].address,
                                                   SAL_Kit_ProgramWord(table, row, 0));
      if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineRegisters);
    }
  }
  // The mask is 0, so the write selects no bits to change; what matters is the wait asked for by
  // the second argument, which comes before the biases are applied.
  r = SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 1, 0, 0, 0);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineRefresh);
  // Biases first, then the last enable bit, and the bit is skipped if a bias step failed.
  r = SAL_CMV_PowerStageTable(ctx, SAL_GSENSE2020BSI_PowerRun);
  if (r == GC_ERR_SUCCESS) r = SAL_CMV_PowerStageTable(ctx, SAL_GSENSE2020BSI_PowerOn);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLinePowerUp);
  // Last, so that the pulse reaches a sensor with supplies, biases and registers in place.
  return Expect(SAL_GSENSE2020_SensorResetPulse(ctx), function, kLinePulse);
}

}  // namespace

// Disables the sensor through its slot and then does the full power-up including the 16 registers.
// It does not train the channels: Initialize calls Train afterwards, and a new caller must do the
// same.
int32_t SAL_GSENSE2020BSI_EnableSensor(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE2020BSI_EnableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineEnableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE2020BSI_EnableSensor\n");
  const int32_t r = SAL_GSENSE2020_CallCommand(ctx->handlers.DisableSensor, ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineEnableDisable);
  return PowerUp(ctx, true, kFn);
}

// ---------------------------------------------------------------------------
// Training

int32_t SAL_GSENSE2020BSI_Train(SAL_Context* ctx) {
  // Writes the pattern once, then repeats set bit, start, and poll until the channels train or the
  // attempts run out. A failed attempt is followed by a full power cycle through the slots. The
  // training bit in the sensor is cleared on the way out.
  static const char* const kFn = "SAL_GSENSE2020BSI_Train";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTrainCtx);
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE2020BSI_Train\n");
  int32_t r = Expect(
      SAL_Kit_WriteCameraRegister(ctx, SAL_GSENSE2020_REG_TRAINING, SAL_GSENSE2020BSI_PATTERN),
      kFn, kLineTrainPattern);
  if (r != GC_ERR_SUCCESS) return r;

  // Holds the training outcome apart from r, which carries the status of the individual steps.
  // Exhausted attempts leave r at success, and the failure is then found only here.
  int32_t finished = GC_ERR_ERROR;
  bool bit_set = false;  // sensor register 1 bit 3 may be set
  for (uint32_t attempt = 0; attempt < SAL_GSENSE2020_TRAINING_ATTEMPTS; ++attempt) {
    // Set anew in each attempt, because the power cycle after a failed one takes the sensor down
    // and rewrites its registers.
    r = SAL_GSENSE2020_SetSensorRegisterInternal(ctx, 1, SAL_GSENSE2020BSI_TRAIN_BIT,
                                                 SAL_GSENSE2020BSI_SREG_TRAIN,
                                                 SAL_GSENSE2020BSI_TRAIN_BIT);
    if (r != GC_ERR_SUCCESS) {
      r = Expect(r, kFn, kLineTrainSet);
      break;
    }
    bit_set = true;
    r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_GSENSE2020_REG_CONTROL,
                                     SAL_GSENSE2020_CONTROL_TRAIN, SAL_GSENSE2020_CONTROL_TRAIN,
                                     kFn, kLineTrainStartRead, kLineTrainStart);
    if (r != GC_ERR_SUCCESS) break;
    finished = SAL_GSENSE2020_TrainingFinished(ctx);
    if (finished == GC_ERR_SUCCESS) break;
    uint32_t channels = 0;
    // The register that took the pattern is read back here for the channel state shown in the
    // warning. The read is not just for the log: if it fails, training stops with that code.
    r = Expect(SAL_Kit_ReadCameraRegister(ctx, SAL_GSENSE2020_REG_TRAINING, &channels), kFn,
               kLineTrainStatus);
    if (r != GC_ERR_SUCCESS) break;
    KV_LOG(KV_DL_WARNING,
           "SAL_GSENSE2020BSI_Train Warning: Retrain:%i Training failed. Channels: %8x\n",
           static_cast<int>(attempt), channels);
    // Follows each failed attempt, the tenth included, so even when training fails for good the
    // sensor has been powered up once more. Going through the slots means the 16 registers are
    // written here, also when a clock change started the training.
    r = SAL_GSENSE2020_CallCommand(ctx->handlers.DisableSensor, ctx);
    if (r != GC_ERR_SUCCESS) {
      r = Expect(r, kFn, kLineTrainDisable);
      break;
    }
    r = SAL_GSENSE2020_CallCommand(ctx->handlers.EnableSensor, ctx);
    if (r != GC_ERR_SUCCESS) {
      r = Expect(r, kFn, kLineTrainEnable);
      break;
    }
  }
  // A failed first set changed nothing. Otherwise the training bit is
  // cleared on every exit, and a failed step's code is the answer then.
  if (r != GC_ERR_SUCCESS && !bit_set) return r;
  // Runs after success, after exhausted attempts and after a failed step. The order of the answers
  // is fixed: a failed step's code first, then a failed clear, then the training outcome, so a
  // failed clear is returned even if the channels trained.
  const int32_t cleared = SAL_GSENSE2020_SetSensorRegisterInternal(
      ctx, 1, SAL_GSENSE2020BSI_TRAIN_BIT, SAL_GSENSE2020BSI_SREG_TRAIN, 0);
  if (r != GC_ERR_SUCCESS) return r;
  if (cleared != GC_ERR_SUCCESS) return Expect(cleared, kFn, kLineTrainClear);
  return finished;
}

// ---------------------------------------------------------------------------
// Clock

int32_t SAL_GSENSE2020BSI_SetDeviceClockFrequency(SAL_Context* ctx, float frequency_hz) {
  // Range and idle checks come first, so a refused request leaves the sensor running as before.
  // After them the sensor is disabled, and a later failure returns at once without restoring the
  // old clock.
  static const char* const kFn = "SAL_GSENSE2020BSI_SetDeviceClockFrequency";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineClockCtx);
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE2020BSI_SetDeviceClockFrequency %03.2fMHz\n",
         static_cast<double>(frequency_hz / kHzPerMhz));
  SAL_Handlers& s = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = SAL_Kit_CallSlot(s.IsDeviceClockFrequency_Settable, ctx, frequency_hz);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineClockSettable);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_GSENSE2020BSI_SetDeviceClockFrequency ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }

  r = SAL_GSENSE2020_CallCommand(s.DisableSensor, ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineClockDisable);
  // Converts Hz to MHz and halves it: 50000000 Hz becomes 50, and 25 goes to the clock manager.
  // Initialize uses the same expression; the two must agree.
  r = SAL_GSENSE2020_SetClocks(ctx, frequency_hz / kHzPerMhz * kSensorClockShare);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineClockSet);
  r = PowerUp(ctx, false, kFn);
  // PowerUp has already reported its own failing step under this function's name; this adds the
  // number of the calling step.
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineClockPowerUp);
  r = SAL_GSENSE2020BSI_Train(ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineClockTrain);

  // Stored only once the channels have trained at the new clock, and before the minimum and the
  // exposure are worked out. Both rest on counts of 12 sensor clocks: a line of 330 units is 3960
  // clocks, which take half as long at twice the rate.
  d.DeviceClockFrequency.value = frequency_hz;
  float minimum = 0.0f;
  r = SAL_GSENSE2020BSI_GetSensorLinePeriod_Min(ctx, &minimum);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineClockMinimum);
  // The exposure offset is a count of clocks too, so the line count for the same time has to be
  // computed again.
  return Expect(SAL_Kit_CallSlot(s.SetExposureTime, ctx, d.ExposureTime.value), kFn,
                kLineClockExposure);
}

// ---------------------------------------------------------------------------
// Binning

int32_t SAL_GSENSE2020BSI_UpdateSensorMode(SAL_Context* ctx) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_GSENSE2020BSI_UpdateSensorMode", kLineModeCtx);
  }
  // With a single 1 x 1 mode there is nothing to send to the sensor, so a valid context is enough
  // for success.
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Initialize

namespace {

// After the binning and decimation steps (when Initialize reaches the
// sensor), always the exposure mode, format and exposure.
constexpr SAL_KitReapplyStep kFeatureSteps[] = {
    SAL_KIT_REAPPLY(ExposureMode),
    SAL_KIT_REAPPLY(PixelFormat),
    SAL_KIT_REAPPLY(ExposureTime),
};

// Fills in the context values that the later steps of Initialize read, without touching hardware
// or checking for null; the caller has done that check.
void SetContext(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  d.SensorBlackLevelOffsetRaw.value = 0;
  d.ExposureMode.value = kExposureModeTimed;
  ctx->sensor_mode_index = 0;
  // The horizontal pattern in the definition must be set before this point, since it alone decides
  // between the two tables. With the wrong table the mode search would compare against patterns
  // that do not match.
  ctx->sensor_mode_table = d.BinningHorizontalPattern.value == kBayerPattern
                               ? SAL_GSENSE2020BSI_ModesBayer
                               : SAL_GSENSE2020BSI_Modes;
  ctx->sensor_mode_count = SAL_GSENSE2020BSI_MODE_COUNT;
  // Value and minimum both start at 330 units, whatever the timing mode or bit depth. When the
  // sensor is reached, the SetSensorTimingMode step in Initialize replaces the minimum with the
  // one that fits.
  d.SensorLinePeriod.value = d.SensorLinePeriod.min =
      SAL_GSENSE2020_LineUnitsUs(ctx, SAL_GSENSE2020BSI_LINE_MIN_OTHER);
  d.SensorLinePeriod.max = SAL_GSENSE2020_LineUnitsUs(ctx, SAL_GSENSE2020BSI_LINE_MAX);
}

}  // namespace

int32_t SAL_GSENSE2020BSI_Initialize(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSENSE2020BSI_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitCtx);
  KV_LOG(KV_DL_TRACE, "SAL_GSENSE2020BSI_Initialize started\n");
  // Precedes SAL_Common_Initialize, so the mode table and the line limits are in place when the
  // common part runs.
  SetContext(ctx);
  SAL_Handlers& s = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;

  int32_t r = Expect(SAL_Common_Initialize(ctx), kFn, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_GSENSE2020_CallCommand(s.DisableSensor, ctx);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineInitDisable);

  // A nonzero flag skips the clock, power, training, window, timing and binning steps. The camera
  // register writes and the final feature steps still take place.
  const bool reach_sensor = ctx->sensor_init_disabled == 0;
  if (reach_sensor) {
    // The clock is set while the sensor is disabled and before it is powered, as in
    // SetDeviceClockFrequency, so power-up and training happen at the final rate.
    r = SAL_GSENSE2020_SetClocks(ctx, d.DeviceClockFrequency.value / kHzPerMhz * kSensorClockShare);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineInitClock);
    r = SAL_GSENSE2020_CallCommand(s.EnableSensor, ctx);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineInitEnable);
    r = SAL_GSENSE2020BSI_Train(ctx);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineInitTrain);
    r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFn,
                        kLineInitWindow);
    if (r != GC_ERR_SUCCESS) return r;
    // Applies the stored mode again, which also loads the timing generator and sets the exposure.
    // It needs a trained sensor and an idle camera, since the handler refuses while acquisition is
    // running.
    r = SAL_Kit_CallSlot(s.SetSensorTimingMode, ctx, d.SensorTimingMode.value);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineInitTimingMode);
  }

  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_GSENSE2020_REG_CONTROL,
                                   SAL_GSENSE2020_CONTROL_BIT6, SAL_GSENSE2020_CONTROL_BIT6, kFn,
                                   kLineInitControlRead, kLineInitControlWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // This and the next call change separate fields of one register, bits 0 to 2 and bits 3 to 14,
  // and each keeps what the other wrote.
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_GSENSE2020_REG_READOUT, kReadoutBits,
                                   kReadoutInitial, kFn, kLineInitReadoutRead,
                                   kLineInitReadoutWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_GSENSE2020_REG_READOUT, kReadoutLineMask,
                                   kReadoutLine << kReadoutLineShift, kFn, kLineInitFieldRead,
                                   kLineInitFieldWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_WriteCameraRegister(ctx, SAL_GSENSE2020_REG_BINNING, 0);
  // The 1 is written only after the 0 has gone through, so on success the register ends at 1.
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_WriteCameraRegister(ctx, SAL_GSENSE2020_REG_BINNING, 1);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFn, kLineInitBinning);

  if (reach_sensor) {
    r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_BINNING_STEPS, SAL_KIT_BINNING_STEP_COUNT, kFn,
                        kLineInitBinningDecimation);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Comes last because the exposure step turns a time into lines and needs the line period settled
  // by the steps above.
  return SAL_Kit_Reapply(kFile, ctx, kFeatureSteps, std::size(kFeatureSteps), kFn,
                         kLineInitFeatures);
}

// ---------------------------------------------------------------------------
// Fill

void SAL_GSENSE2020BSI_Fill_Handlers(SAL_Context* ctx) {
  // A null context is passed over silently, as there is no status to return. Slots not assigned
  // below keep what the earlier fills put there, so this has to run after them.
  if (ctx == nullptr) return;
  SAL_Handlers& s = ctx->handlers;
  s.SetDeviceClockFrequency = &SAL_GSENSE2020BSI_SetDeviceClockFrequency;
  s.SetSensorTimingMode = &SAL_GSENSE2020BSI_SetSensorTimingMode;
  s.SetWidth = &SAL_GSENSE2020_SetWidth;
  s.SetHeight = &SAL_GSENSE2020_SetHeight;
  s.IsHeight_Settable = &SAL_GSENSE2020_IsHeight_Settable;
  s.SetOffsetX = &SAL_GSENSE2020_SetOffsetX;
  s.SetOffsetY = &SAL_GSENSE2020_SetOffsetY;
  s.IsOffsetY_Settable = &SAL_GSENSE2020_IsOffsetY_Settable;
  // Called ahead of the two binning mode slots below, so those assignments stand whatever this
  // fill wrote.
  SAL_Common_Fill_BinningDecimation(ctx);
  s.SetBinningHorizontalMode = &SAL_Common_SetBinningHorizontalMode;
  s.SetBinningVerticalMode = &SAL_Common_SetBinningVerticalMode;
  s.SetSensorBitDepth = &SAL_GSENSE2020BSI_SetSensorBitDepth;
  s.SetExposureMode = &SAL_GSENSE2020_SetExposureMode;
  s.SetExposureTime = &SAL_GSENSE2020BSI_SetExposureTime;
  s.GetExposureTime = &SAL_GSENSE2020BSI_GetExposureTime;
  s.GetExposureTime_Min = &SAL_GSENSE2020BSI_GetExposureTime_Min;
  s.SetSensorLinePeriod = &SAL_GSENSE2020BSI_SetSensorLinePeriod;
  s.Initialize = &SAL_GSENSE2020BSI_Initialize;
  // Initialize and Train reach these two through the slots and not by name, so putting another
  // handler here also changes start-up and the power cycle between training attempts.
  s.EnableSensor = &SAL_GSENSE2020BSI_EnableSensor;
  s.DisableSensor = &SAL_GSENSE2020_DisableSensor;
  s.SetSensorRegister = &SAL_GSENSE2020_SetSensorRegister;
  s.GetSensorRegister = &SAL_GSENSE2020_GetSensorRegister;
  s.UpdateSensorMode = &SAL_GSENSE2020BSI_UpdateSensorMode;
}
