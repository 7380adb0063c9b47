// GSPRINT45xx timing and gain: the analog gain by table (nearest candidate,
// then the register row of the gain index, written with the sensor's clock
// and logic off and followed by link training), the exposure and frame
// words, the dummy lines, the line length with the camera logic's dead
// time, the region height, the centred vertical offset and the binning
// change.
//
// The tables are data: sal_gsprint4521_timing.def (gain candidates, gain
// register rows, minimum line lengths). Register access, training and the
// clock-and-logic switch are the sensor control's
// (SAL_GSPRINT4521_Handlers.cpp).
#include <cmath>
#include <cstdint>
#include <iterator>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX.h"
#include "Layers/SAL/B/SAL_GSPRINT4521_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "platform/kv_log.h"

// Turns requests for gain, exposure, line period, region height and binning into sensor and camera
// register writes, and keeps ctx->definition in step with what was written. The settings build on
// each other: bit depth, pixel format and binning fix the shortest line, the line period and
// height fix the frame length, and the frame length with the exposure fixes camera registers 66
// and 67. So SetSensorLinePeriod applies the exposure again, and UpdateSensorMode sets region,
// binning registers and pixel format before the line period and trains the link after it. The gain
// path stands apart: a table lookup by sensor type, binning and bit depth, then register writes
// and training.
const SAL_GSPRINT4521_GainCandidate SAL_GSPRINT4521_GainCandidates[] = {
#define GSPRINT4521_GAIN_CANDIDATE(type, binning, index, gain) {type, binning, index, gain},
#include "Layers/SAL/B/sal_gsprint4521_timing.def"
};
static_assert(std::size(SAL_GSPRINT4521_GainCandidates) == SAL_GSPRINT4521_GAIN_CANDIDATE_COUNT);

// The same .def is read again with another row macro defined, which makes it yield the register
// rows here instead of the candidates.
const SAL_GSPRINT4521_GainRegisters SAL_GSPRINT4521_GainRows[] = {
#define GSPRINT4521_GAIN_ROW(type, binning, depth, index, r20, r21, r22, r89, r82, r86) \
  {type, binning, depth, index, r20, r21, r22, r89, r82, r86},
#include "Layers/SAL/B/sal_gsprint4521_timing.def"
};
static_assert(std::size(SAL_GSPRINT4521_GainRows) == SAL_GSPRINT4521_GAIN_ROW_COUNT);

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GSPRINT4521_Handlers"};
SAL_KIT_CHECKED_STEPS(kFile);

// Source lines quoted by the failure forms, one per place.
constexpr int kLineSelectorCtx = 1012;
constexpr int kLineGainCtx = 1041;
constexpr int kLineGainDigitalRead = 1047;
constexpr int kLineGainDigitalWrite = 1049;
constexpr int kLineGainRead = 1078;
constexpr int kLineGainClockOff = 1088;
// Shared by the five table writes and the extra write of type 57, so the quoted line alone does
// not tell which register failed.
constexpr int kLineGainWrite = 1091;
constexpr int kLineGainTrain = 1101;
constexpr int kLineGainReadBack = 1106;
constexpr int kLineGetGainCtx = 1115;
constexpr int kLineGetGainValue = 1116;
constexpr int kLineGetGainDigital = 1121;
constexpr int kLineUpdateGainCtx = 1133;
constexpr int kLineUpdateGainStep = 1136;
constexpr int kLineGetExposureCtx = 1150;
constexpr int kLineGetExposureValue = 1151;
constexpr int kLineExposureCtx = 1170;
constexpr int kLineExposureDummy = 1183;
constexpr int kLineExposureWrite66 = 1189;
constexpr int kLineExposureWrite67 = 1192;
constexpr int kLineDummyCtx = 1202;
constexpr int kLineDummyValue = 1203;
constexpr int kLineLineCtx = 1221;
constexpr int kLineLineWrite = 1262;
constexpr int kLineLineDeadTime = 1278;
constexpr int kLineLineExposure = 1281;
constexpr int kLineLineDummy = 1285;
// Quoted for a null context and also for the refusal while acquisition runs.
constexpr int kLineHeightCtx = 1295;
constexpr int kLineHeightSettable = 1297;
constexpr int kLineHeightWrite = 1304;
constexpr int kLineHeightSync = 1306;
constexpr int kLineHeightUpdate = 1308;
constexpr int kLineHeightStream = 1311;
constexpr int kLineHeightHeader = 1313;
constexpr int kLineOffsetYCtx = 1321;
constexpr int kLineGetOffsetYCtx = 1329;
constexpr int kLineGetOffsetYValue = 1330;
constexpr int kLineModeCtx = 1340;
constexpr int kLineModeRanges = 1365;
// Shared by the four region steps: both offsets, the width and the height.
constexpr int kLineModeRegion = 1368;
constexpr int kLineModeClockOff = 1374;
constexpr int kLineModeBinRegisters = 1377;
constexpr int kLineModeFormat = 1386;
constexpr int kLineModeLinePeriod = 1388;
constexpr int kLineModeTrain = 1389;
constexpr int kLineModeBitDepth = 1396;

constexpr uint32_t kDigitalSelector = SAL_CMV_DIGITAL_GAIN_SELECTOR;
// The selector Update_Gain switches to while it writes the analog gain again.
constexpr uint32_t kAnalogAllSelector = 1;
// The distance a candidate must beat to be chosen at all.
constexpr double kGainStartDistance = 4.2;

// 250 ticks of 4 ns make 1 us.
constexpr uint32_t kTicksPerUs = 250;  // camera registers 66 and 67: 4 ns units
constexpr double kDeadTimeFactor73 = 1.15;
// A cap on the register word, unrelated to kTicksPerUs although the number is the same.
constexpr uint32_t kDeadTimeMax = 250;
// A fixed figure that SetSensorLinePeriod publishes as PreciseFOT; it does not depend on the line
// period.
constexpr float kPreciseFot = 10.0f;
constexpr uint32_t kHeightUnit = 32;         // sensor register 11, BinningVertical 1
constexpr uint32_t kHeightUnitBinned = 16;   // and in vertical binning
// Used in place of half the sensor height; register 11 then gets 2016 / 16 = 126.
constexpr uint32_t kBinnedHeight57 = 2016;   // rows of type 57 in vertical binning
constexpr uint32_t kBinMode2x2 = 6;          // sensor register 52
constexpr uint32_t kBinReadout2x2 = 4;       // sensor register 8
// UpdateSensorMode clears these bits together with the tag bits before it puts in the ones for the
// new binning.
constexpr uint32_t kPhaseBits = 0xF00;       // the pixel format's colour phase
constexpr uint32_t kTagBits = 0xFF0000;      // and its camera-logic tag
constexpr uint32_t kColourPhase1x1 = 0x200;
constexpr uint32_t kMonoFilter = 1;          // PixelColorFilter
constexpr uint32_t kFallbackBitDepth = 12;

const char* const kAcquiringGain =
    "SAL_GSPRINT4521_SetGain ERROR: acquisition is running. Parameter is not supported while "
    "acquisition is running.\n";

[[nodiscard]] uint32_t SensorType(const SAL_Context* ctx) { return DAL_GetAttrSensorType(ctx->DAL_context); }

// x truncated toward zero to an unsigned word (negative and NaN 0,
// saturating above).
[[nodiscard]] uint32_t Truncate(double x) {
  // The negated comparison also catches NaN, for which x <= 0.0 would be false and the cast below
  // undefined.
  if (!(x > 0.0)) return 0;
  // A double beyond the range of the target type makes the cast undefined, so the limit is tested
  // first.
  if (x >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(x);
}

// The line clock in MHz and the line divider A = 2 x BinningVertical.
double LineClockMhz(const SAL_Context* ctx) {
  const uint32_t depth = ctx->definition.SensorBitDepth.value;
  // 12 bits give 100 MHz, 10 bits 120 MHz and 8 bits 150 MHz. A bit depth of 0 gives clock 0,
  // which ClocksToUs turns into a period of 0 instead of dividing by it.
  return depth != 0 ? SAL_GSPRINT4521_LINE_CLOCK_MHZ_BITS / depth : 0.0;
}
double LineDivider(const SAL_Context* ctx) {
  return 2.0 * ctx->definition.BinningVertical.value;
}
// n clocks in us; 0 when the clock or the divider is 0.
double ClocksToUs(const SAL_Context* ctx, double clocks) {
  // At 12 bits and BinningVertical 1 this is 100 x 2 = 200 clocks per us, so 4080 clocks last 20.4
  // us; at BinningVertical 2 the same clocks last 10.2 us.
  const double per_us = LineClockMhz(ctx) * LineDivider(ctx);
  return per_us > 0.0 ? clocks / per_us : 0.0;
}

// The largest candidate of the type at the binning (1, or any other as 2),
// in dB; false for a type without candidates.
[[nodiscard]] bool AnalogGainMaxDb(uint32_t sensor_type, uint32_t binning, float* max_db) {
  const uint32_t row_binning = binning == 1 ? 1 : 2;
  double largest = 0.0;
  bool found = false;
  for (const SAL_GSPRINT4521_GainCandidate& c : SAL_GSPRINT4521_GainCandidates) {
    if (c.sensor_type == sensor_type && c.binning == row_binning && c.gain > largest) {
      largest = c.gain;
      found = true;
    }
  }
  // max_db is left untouched when no row matches, so the caller's starting value stands.
  if (found) *max_db = SAL_LinearToDecibel(largest);
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables

SAL_GSPRINT4521_GainChoice SAL_GSPRINT4521_ChooseGain(uint32_t sensor_type, uint32_t binning,
                                                      double linear) {
  SAL_GSPRINT4521_GainChoice choice{0, 0.0};
  double best = kGainStartDistance;
  for (const SAL_GSPRINT4521_GainCandidate& c : SAL_GSPRINT4521_GainCandidates) {
    if (c.sensor_type != sensor_type || c.binning != binning) continue;
    const double distance = std::fabs(c.gain - linear);
    // The comparison is strict and works on linear gain, not dB. With candidates 1.0 and 2.0 in
    // that order, a request of 1.5 is 0.5 away from both and keeps 1.0.
    if (distance < best) {
      best = distance;
      choice = {c.index, c.gain};
    }
  }
  return choice;
}

// Searches the whole table without stopping, so a later row with the same key replaces an earlier
// one. On a miss the sensor_type field is 0 as well, which tells a miss from a matching row whose
// register values happen to be 0.
SAL_GSPRINT4521_GainRegisters SAL_GSPRINT4521_GainRegistersOf(uint32_t sensor_type,
                                                              uint32_t binning,
                                                              uint32_t bit_depth,
                                                              uint32_t index) {
  SAL_GSPRINT4521_GainRegisters found{};
  for (const SAL_GSPRINT4521_GainRegisters& row : SAL_GSPRINT4521_GainRows) {
    if (row.sensor_type == sensor_type && row.binning == binning && row.bit_depth == bit_depth &&
        row.index == index) {
      found = row;
    }
  }
  return found;
}

// Works in two stages: the switch picks the pixel path's minimum for the sensor type, then the
// table rows for the type and bit depth can only raise it. It reads no context, so the caller must
// pass the bit depth, storage bits and vertical binning that will be in force.
uint32_t SAL_GSPRINT4521_MinimumLineClocks(uint32_t sensor_type, uint32_t bit_depth,
                                           uint32_t storage_bits, uint32_t binning_vertical) {
  const bool same_bits = storage_bits == bit_depth;
  // 10-bit samples stored in 8 bits have their own minimum on types 57 and 73; type 58 only asks
  // whether the storage equals the bit depth.
  const bool ten_in_eight = bit_depth == 10 && storage_bits == 8;
  uint32_t o = 0;
  switch (sensor_type) {
    case SAL_GSPRINT4521_SENSOR_TYPE_58:
      o = same_bits ? 86 : 72;
      break;
    case SAL_GSPRINT4521_SENSOR_TYPE_57:
      o = same_bits ? 214 : ten_in_eight ? 171 : 168;
      break;
    case SAL_GSPRINT4521_SENSOR_TYPE_73: {
      constexpr uint32_t kFloor = 152;
      const uint32_t u = same_bits ? 193 : ten_in_eight ? 154 : 0;
      // A minimum that scales with the line clock, the 0.99 rounding nearly any fraction up: 132
      // clocks at 12 bits, 159 at 10 bits (158.4 rounded up) and 198 at 8 bits.
      const uint32_t k =
          bit_depth != 0 ? Truncate(SAL_GSPRINT4521_LINE_CLOCK_MHZ_BITS / bit_depth * 1.32 + 0.99)
                         : 0;
      // k counts in vertical binning only, and only when it is the larger. For 8 bits stored in 8
      // bits, u is 193 and k 198, so the path needs 198 clocks; at 12 bits stored in 12, k is 132
      // and u stays 193.
      const uint32_t path = binning_vertical == 2 && k > u ? k : u;
      // A format that sets no u and is not vertically binned has a path of 0 and ends at this
      // floor of 152.
      o = path > kFloor ? path : kFloor;
      break;
    }
    default:
      // An unknown type is logged but still gets a usable minimum, so the caller sees no error
      // code.
      KV_LOG(KV_DL_ERROR, "SAL_GSPRINT4521_UpdateLinePeriod Error: invalid sensor_type:%d\n",
             static_cast<int>(sensor_type));
      o = 168;
      break;
  }
  uint32_t v = o;
// Each table row expands to an if statement inside this function. The macro uses the names
// sensor_type, bit_depth and v directly, so renaming any of them means changing it too.
#define GSPRINT4521_LINE_MIN_ROW(type, depth, t, u)   \
  if (sensor_type == (type) && bit_depth == (depth)) { \
    if ((t) > v) v = (t);                              \
    if ((u) > v) v = (u);                              \
  }
#include "Layers/SAL/B/sal_gsprint4521_timing.def"
  return v;
}

// ---------------------------------------------------------------------------
// Gain

int32_t SAL_GSPRINT4521_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_GSPRINT4521_SetGainSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSelectorCtx);
  SAL_CameraDefinition& d = ctx->definition;
  if (SAL_CMV_IsAnalogGainSelector(selector)) {
    const uint32_t type = SensorType(ctx);
    float max_db = 0.0f;
    // The range is computed for the horizontal binning of this moment and stored in Gain;
    // WriteAnalogGain later clamps to the stored range and does not compute it again.
    if (!AnalogGainMaxDb(type, d.BinningHorizontal.value, &max_db)) {
      // A type without candidates is only logged: the range becomes 0 to 0 dB and the selector is
      // still accepted.
      KV_LOG(KV_DL_ERROR, "SAL_GSPRINT4521_SetGainSelector Error: invalid sensor_type:%d\n",
             static_cast<int>(type));
    }
    d.Gain.min = 0.0f;
    d.Gain.max = max_db;
  } else if (selector == kDigitalSelector) {
    SAL_CMV_SetDigitalGainLimits(ctx);
  } else {
    // Leaves before GainSelector is stored, so the previous selector and its range stay in force.
    return GC_ERR_NOT_IMPLEMENTED;
  }
  d.GainSelector.value = selector;
  return GC_ERR_SUCCESS;
}

namespace {

// The analog gain is the one last written.
[[nodiscard]] int32_t ReadAnalogGain(SAL_Context* ctx, float* gain_db) {
  *gain_db = ctx->analog_gain_db;
  return GC_ERR_SUCCESS;
}

[[nodiscard]] int32_t ReadSensorWord(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  return Expect(SAL_Kit_ReadSensorWord(ctx, address, value), "SAL_GSPRINT4521_SetGain",
                kLineGainRead);
}

// The nearest candidate's register row into the sensor, with clock and
// logic off, then the link trained again.
[[nodiscard]] int32_t WriteAnalogGain(SAL_Context* ctx, float gain_db) {
  static const char* const kFn = "SAL_GSPRINT4521_SetGain";
  // Tested before any register access, because the steps below switch off the sensor's clock and
  // logic and retrain the link.
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "%s", kAcquiringGain);
    return KVGC_ERR_CODE_10013;
  }
  const SAL_CameraDefinition& d = ctx->definition;
  // Out-of-range requests are clamped without a message. The limits are those of the selector last
  // set, so the analog selector must be in force for them to be the analog range.
  float held = gain_db;
  if (held < d.Gain.min) held = d.Gain.min;
  if (held > d.Gain.max) held = d.Gain.max;
  const uint32_t type = SensorType(ctx);
  const uint32_t binning = d.BinningHorizontal.value;
  // The candidates are linear, so the dB request is converted first: 3 dB is about 1.41, which
  // lies nearer to a candidate of 1.0 than to one of 2.0.
  const SAL_GSPRINT4521_GainChoice choice =
      SAL_GSPRINT4521_ChooseGain(type, binning, SAL_DecibelToLinear(held));
  // The row depends on the bit depth as well as the gain index, so the same gain needs other
  // register values after a bit depth change; Update_Gain writes them.
  const SAL_GSPRINT4521_GainRegisters row =
      SAL_GSPRINT4521_GainRegistersOf(type, binning, d.SensorBitDepth.value, choice.index);

  uint32_t r89 = 0;
  uint32_t r82 = 0;
  uint32_t r86 = 0;
  // Registers 89, 82 and 86 share their words with bits that are not gain, so they are read first
  // and merged. Reading before the clock goes off means a failed read returns with the sensor
  // still unchanged.
  int32_t r = ReadSensorWord(ctx, SAL_GSPRINT4521_SREG_GAIN_89, &r89);
  if (r == GC_ERR_SUCCESS) r = ReadSensorWord(ctx, SAL_GSPRINT4521_SREG_GAIN_82, &r82);
  if (r == GC_ERR_SUCCESS) r = ReadSensorWord(ctx, SAL_GSPRINT4521_SREG_GAIN_86, &r86);
  if (r != GC_ERR_SUCCESS) return r;
  // Only the low 6 bits are replaced: a register reading 0x1C5 with a row value of 0x12 becomes
  // 0x1C0 | 0x12 = 0x1D2.
  r89 = (r89 & ~SAL_GSPRINT4521_GAIN_LOW_MASK) | (row.r89 & SAL_GSPRINT4521_GAIN_LOW_MASK);
  r82 = (r82 & ~SAL_GSPRINT4521_GAIN_LOW_MASK) | (row.r82 & SAL_GSPRINT4521_GAIN_LOW_MASK);
  // The table holds the field unshifted. A row value of 0x05 becomes 0x140, and a register reading
  // 0x1ABC turns into 0x103C | 0x140 = 0x117C.
  r86 = (r86 & ~SAL_GSPRINT4521_GAIN_86_MASK) |
        ((row.r86 << SAL_GSPRINT4521_GAIN_86_SHIFT) & SAL_GSPRINT4521_GAIN_86_MASK);

  // Clock and logic stay off through all the gain writes; this function does not switch them on
  // itself before it calls Train.
  r = Expect(SAL_GSPRINT4521_EnableSensorClockAndLogic(ctx, 0), kFn, kLineGainClockOff);
  if (r != GC_ERR_SUCCESS) return r;
  const struct {
    uint32_t address;
    uint32_t value;
  } writes[] = {{SAL_GSPRINT4521_SREG_GAIN_A, row.r20},  {SAL_GSPRINT4521_SREG_GAIN_B, row.r21},
                {SAL_GSPRINT4521_SREG_GAIN_C, row.r22},  {SAL_GSPRINT4521_SREG_GAIN_89, r89},
                {SAL_GSPRINT4521_SREG_GAIN_82, r82}};
  for (const auto& w : writes) {
    r = WriteSensor(ctx, w.address, w.value, kFn, kLineGainWrite);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Register 86 is read and merged for all types but written on this one alone.
  if (type == SAL_GSPRINT4521_SENSOR_TYPE_57) {
    r = WriteSensor(ctx, SAL_GSPRINT4521_SREG_GAIN_86, r86, kFn, kLineGainWrite);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_GSPRINT4521_Train(ctx), kFn, kLineGainTrain);
  if (r != GC_ERR_SUCCESS) return r;
  // Stores the gain of the chosen candidate, not the requested one, so a request of 3 dB that
  // picked candidate 1.0 reads back as 0 dB. It is stored last, so a failed write or training
  // leaves the previous value.
  ctx->analog_gain_db = SAL_LinearToDecibel(choice.gain);
  return GC_ERR_SUCCESS;
}

// Plugs the analog read and write of this sensor into the gain code shared with the CMV handlers.
// SetGain and GetGain both pass this one table, so their failure names and lines are set here.
constexpr SAL_CMV_Gain kGain = {
    .read_analog = &ReadAnalogGain,
    .write_analog = &WriteAnalogGain,
    .get_gain = &SAL_GSPRINT4521_GetGain,
    .get_function = "SAL_GSPRINT4521_GetGain",
    .line_get_ctx = kLineGetGainCtx,
    .line_get_value = kLineGetGainValue,
    .line_get_digital = kLineGetGainDigital,
    .set_function = "SAL_GSPRINT4521_SetGain",
    .line_set_ctx = kLineGainCtx,
    .line_digital_read = kLineGainDigitalRead,
    .line_digital_write = kLineGainDigitalWrite,
    .line_read_back = kLineGainReadBack,
};

}  // namespace

int32_t SAL_GSPRINT4521_SetGain(SAL_Context* ctx, float gain_db) {
  return SAL_CMV_SetGain(kFile, ctx, gain_db, kGain);
}

int32_t SAL_GSPRINT4521_GetGain(SAL_Context* ctx, float* gain_db) {
  return SAL_CMV_GetGain(kFile, ctx, gain_db, kGain);
}

// Selecting the analog gain first reloads the analog range, which WriteAnalogGain clamps to. The
// stored gain is a candidate's own value, so with unchanged binning the same candidate is found
// again and its row for the current bit depth is written.
int32_t SAL_GSPRINT4521_Update_Gain(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSPRINT4521_Update_Gain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineUpdateGainCtx);
  // Goes through the handler slots instead of calling the functions above directly, so a replaced
  // slot is respected.
  const SAL_Handlers& h = ctx->handlers;
  return SAL_GMAX_SetUnderSelector(kFile, ctx, h.GetGainSelector, h.SetGainSelector,
                                   kAnalogAllSelector, h.SetGain, ctx->analog_gain_db, kFn,
                                   kLineUpdateGainStep);
}

// ---------------------------------------------------------------------------
// Exposure and dummy lines

namespace {

// Shared by the value, minimum and maximum getters, so a failure in any of them is reported under
// the name GetExposureTime.
constexpr SAL_KitGetter kExposureGetter = {"SAL_GSPRINT4521_GetExposureTime", kLineGetExposureCtx,
                                           kLineGetExposureValue};
constexpr SAL_KitGetter kDummyGetter = {"SAL_GSPRINT4521_GetDummyLines", kLineDummyCtx,
                                        kLineDummyValue};

// The count depends on the horizontal binning and the bit depth; a depth other than 12 or 10 takes
// the last figure of its row. SetExposureTime adds it to Height for the frame length and
// SetSensorLinePeriod for LinesPerFrame, so a change here moves both.
[[nodiscard]] uint32_t DummyLines(const SAL_Context& ctx) {
  const uint32_t depth = ctx.definition.SensorBitDepth.value;
  if (ctx.definition.BinningHorizontal.value == 2) {
    return depth == 12 ? 88 : depth == 10 ? 120 : 168;
  }
  return depth == 12 ? 36 : depth == 10 ? 52 : 76;
}

}  // namespace

// Answers the value kept by SetExposureTime, without reading the camera.
int32_t SAL_GSPRINT4521_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  return SAL_Kit_Answer(kFile, ctx, exposure_us, kExposureGetter,
                        [](const SAL_Context& c) { return c.definition.ExposureTime.value; });
}

int32_t SAL_GSPRINT4521_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  return SAL_Kit_Answer(kFile, ctx, exposure_us, kExposureGetter,
                        [](const SAL_Context& c) { return c.definition.ExposureTime.min; });
}

int32_t SAL_GSPRINT4521_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us) {
  return SAL_Kit_Answer(kFile, ctx, exposure_us, kExposureGetter,
                        [](const SAL_Context& c) { return c.definition.ExposureTime.max; });
}

int32_t SAL_GSPRINT4521_GetDummyLines(SAL_Context* ctx, uint32_t* lines) {
  return SAL_Kit_Answer(kFile, ctx, lines, kDummyGetter, DummyLines);
}

// Clamps the request, writes the exposure word and then the rest of the frame. It uses the current
// Height, dummy lines and SensorLinePeriod, so it has to run again when one of them changes.
int32_t SAL_GSPRINT4521_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static const char* const kFn = "SAL_GSPRINT4521_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineExposureCtx);
  SAL_CameraDefinition& d = ctx->definition;
  float t = exposure_us;
  if (t > d.ExposureTime.max) {
    KV_LOG(KV_DL_WARNING,
           "SAL_GSPRINT4521_SetExposureTime Warning: ExposureTime %f us was limited by max %f "
           "us\n",
           static_cast<double>(t), static_cast<double>(d.ExposureTime.max));
    t = d.ExposureTime.max;
  }
  // Applied after the maximum, so the minimum wins if the two limits cross; unlike the maximum it
  // logs nothing.
  if (t < d.ExposureTime.min) t = d.ExposureTime.min;
  uint32_t dummy = 0;
  int32_t r = Expect(SAL_GSPRINT4521_GetDummyLines(ctx, &dummy), kFn, kLineExposureDummy);
  if (r != GC_ERR_SUCCESS) return r;
  // The fraction of a microsecond is dropped before scaling: 100.7 us becomes 100 x 250 = 25000
  // ticks. The product fits 32 bits up to 17179869 us.
  const uint32_t e = Truncate(t) * kTicksPerUs;
  // The frame length in ticks, truncated only at the end: 1000 lines plus 36 dummy lines at 5 us
  // give 1036 x 5 x 250 = 1295000.
  const uint32_t f = Truncate(static_cast<double>(d.Height.value + dummy) *
                              d.SensorLinePeriod.value * kTicksPerUs);
  r = WriteCamera(ctx, SAL_GSPRINT4521_REG_EXPOSURE, e, kFn, kLineExposureWrite66);
  if (r != GC_ERR_SUCCESS) return r;
  // Register 67 takes what is left of the frame after the exposure, here 1295000 - 25000 =
  // 1270000. An exposure longer than the frame gives 0, since the unsigned difference would wrap.
  r = WriteCamera(ctx, SAL_GSPRINT4521_REG_FRAME_REST, e <= f ? f - e : 0, kFn,
                  kLineExposureWrite67);
  if (r != GC_ERR_SUCCESS) return r;
  // Keeps the exposure really written, so the 100.7 us request reads back as 100 us.
  d.ExposureTime.value = static_cast<float>(e) / kTicksPerUs;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Line period

namespace {

// The bits one pixel of the current format takes; 0 for a format the image
// buffer does not know.
[[nodiscard]] uint32_t StorageBits(const SAL_Context* ctx) {
  pixel_format_info_t info{};
  // The 0 equals no real bit depth, so MinimumLineClocks treats an unknown format as one whose
  // storage differs from the bit depth.
  if (ImageBuffer::GetPixelInfoFromFormat(ctx->definition.PixelFormat.value, &info) != 0) return 0;
  return info.storage_bits;
}

// The camera logic's dead time word for a line period in us: twice the
// quarter-nanoseconds left after the pixel transfer, 0 when fewer than 2
// are left, at most 250.
[[nodiscard]] uint32_t DeadTimeWord(const SAL_Context* ctx, double period_us) {
  const SAL_CameraDefinition& d = ctx->definition;
  // 4 ns for each 32 pixels of WidthMax, by integer division: 4096 pixels take 128 x 4 = 512 ns.
  // The region's Width plays no part, so narrowing the region leaves the dead time as it is.
  double transfer_ns = 4.0 * (d.WidthMax.value / 32);
  if (SensorType(ctx) == SAL_GSPRINT4521_SENSOR_TYPE_73 && d.BinningVertical.value == 2) {
    transfer_ns *= kDeadTimeFactor73;
  }
  const double dead_ns = period_us * 1000.0 - transfer_ns;
  // Counts the remaining time in units of 4 ns. A period of 0.75 us with a 512 ns transfer leaves
  // 238 ns, which is 59 whole units and a word of 118.
  const uint32_t quarters = Truncate(dead_ns / 4.0);
  if (dead_ns < 0.0 || quarters < 2) return 0;
  const uint32_t word = 2 * quarters;
  // The cap takes effect from 125 units, that is 500 ns of dead time.
  return word < kDeadTimeMax ? word : kDeadTimeMax;
}

}  // namespace

// Refreshes the period's limits, writes the clamped line length, then updates what hangs on it:
// dead time, exposure and frame words, and the published line figures. Bit depth, pixel format and
// vertical binning are read from the definition, so they must already hold their new values.
int32_t SAL_GSPRINT4521_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static const char* const kFn = "SAL_GSPRINT4521_SetSensorLinePeriod";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineLineCtx);
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t clocks_min = SAL_GSPRINT4521_MinimumLineClocks(
      SensorType(ctx), d.SensorBitDepth.value, StorageBits(ctx), d.BinningVertical.value);
  d.SensorLinePeriod.min = static_cast<float>(ClocksToUs(ctx, clocks_min));
  d.SensorLinePeriod.max = static_cast<float>(ClocksToUs(ctx, SAL_GSPRINT4521_LINE_CLOCKS_MAX));

  // Adding 0.99 rounds up so the line is not cut short. At 200 clocks per us, 1.003 us is 200.6
  // clocks, which becomes 201.
  uint32_t ticks = Truncate(LineClockMhz(ctx) * (LineDivider(ctx) * period_us) + 0.99);
  if (ticks < clocks_min) ticks = clocks_min;
  // Tested last, so the sensor's limit wins over the minimum.
  if (ticks > SAL_GSPRINT4521_LINE_CLOCKS_MAX) ticks = SAL_GSPRINT4521_LINE_CLOCKS_MAX;
  int32_t r = WriteSensor(ctx, SAL_GSPRINT4521_SREG_LINE_LENGTH, ticks, kFn, kLineLineWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // The period is worked back from the clocks written, so 201 clocks are reported as 1.005 us. The
  // dead time and the frame length use this figure, not the request.
  const double period = ClocksToUs(ctx, ticks);
  d.SensorLinePeriod.value = static_cast<float>(period);

  r = WriteCamera(ctx, SAL_GSPRINT4521_REG_DEAD_TIME, DeadTimeWord(ctx, period), kFn,
                  kLineLineDeadTime);
  if (r != GC_ERR_SUCCESS) return r;
  // The frame word in register 67 is counted in line periods, so the exposure is applied only
  // after SensorLinePeriod.value holds the new period.
  r = ApplyExposure(ctx, kFn, kLineLineExposure);
  if (r != GC_ERR_SUCCESS) return r;
  d.PreciseFOT.value = kPreciseFot;
  d.PreciseLinePeriod.value = d.SensorLinePeriod.value;
  uint32_t dummy = 0;
  r = Expect(SAL_GSPRINT4521_GetDummyLines(ctx, &dummy), kFn, kLineLineDummy);
  if (r != GC_ERR_SUCCESS) return r;
  // With Height 1000 at 12 bits and no binning this is 1000 + 36 = 1036.
  d.LinesPerFrame.value = d.Height.value + dummy;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Height and the centred vertical offset

int32_t SAL_GSPRINT4521_SetHeight(SAL_Context* ctx, uint32_t height) {
  static const char* const kFn = "SAL_GSPRINT4521_SetHeight";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineHeightCtx);
  // The slot's check and the idle guard both come before the register write, so a refused height
  // changes neither sensor nor definition.
  int32_t r =
      CheckSettable(ctx->handlers.IsHeight_Settable, ctx, height, kFn, kLineHeightSettable);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineHeightCtx,
                        "SAL_GSPRINT4521_SetHeight ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The register counts sensor rows in both modes: 1024 binned rows give 1024 / 16 = 64, the same
  // as 2048 unbinned rows / 32. The division drops a remainder, so the height should be a multiple
  // of the unit.
  const uint32_t unit = d.BinningVertical.value == 1 ? kHeightUnit : kHeightUnitBinned;
  r = WriteSensor(ctx, SAL_GSPRINT4521_SREG_HEIGHT, height / unit, kFn, kLineHeightWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // The sensor holds the new height only once register 11 took it.
  d.Height.value = height;
  // The strobe follows the write to register 11; Height is already stored by then and stays so if
  // the strobe fails.
  r = Expect(SAL_GSPRINT4521_SyncRegs(ctx), kFn, kLineHeightSync);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn, kLineHeightUpdate);
  if (r != GC_ERR_SUCCESS) return r;
  // Set after the shared range update, so that the offset range ends at 0 whatever that update put
  // there.
  d.OffsetY.max = 0;
  r = Expect(SAL_Common_UpdateStreamImageSize(ctx), kFn, kLineHeightStream);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, kLineHeightHeader);
}

// Accepts any offset and answers success, but stores 0.
int32_t SAL_GSPRINT4521_SetOffsetY(SAL_Context* ctx, uint32_t) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_GSPRINT4521_SetOffsetY", kLineOffsetYCtx);
  ctx->definition.OffsetY.value = 0;
  return GC_ERR_SUCCESS;
}

int32_t SAL_GSPRINT4521_GetOffsetY(SAL_Context* ctx, uint32_t* offset_y) {
  static const SAL_KitGetter kGetter = {"SAL_GSPRINT4521_GetOffsetY", kLineGetOffsetYCtx,
                                        kLineGetOffsetYValue};
  return SAL_Kit_Answer(kFile, ctx, offset_y, kGetter, [](const SAL_Context& c) {
    // With HeightMax 4096 and Height 1024 the answer is 3072 / 2 = 1536, while the stored
    // OffsetY.value remains 0.
    const int32_t rows = static_cast<int32_t>(c.definition.HeightMax.value) -
                         static_cast<int32_t>(c.definition.Height.value);
    return static_cast<uint32_t>(rows >> 1);
  });
}

// ---------------------------------------------------------------------------
// Binning change

int32_t SAL_GSPRINT4521_UpdateSensorMode(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GSPRINT4521_UpdateSensorMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineModeCtx);
  // The new binning must already be in the definition; this function reads it from there and
  // brings everything else into line.
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t bh = d.BinningHorizontal.value;
  const uint32_t bv = d.BinningVertical.value;
  // Both factors are checked before anything is changed. They are checked separately: below,
  // width, registers 52 and 8 and the colour phase follow the horizontal factor, height and the
  // bit depth check the vertical one.
  if (bh != 1 && bh != 2) {
    KV_LOG(KV_DL_ERROR, "SAL_GSPRINT4521_UpdateSensorMode Error: Invalid horizontal binning\n");
    return GC_ERR_INVALID_VALUE;
  }
  if (bv != 1 && bv != 2) {
    KV_LOG(KV_DL_ERROR, "SAL_GSPRINT4521_UpdateSensorMode Error: Invalid vertical binning\n");
    return GC_ERR_INVALID_VALUE;
  }
  const uint32_t type = SensorType(ctx);

  // The whole (binned) sensor.
  const uint32_t width = d.SensorWidth.value / bh;
  uint32_t height = d.SensorHeight.value;
  if (bv == 2) height = type == SAL_GSPRINT4521_SENSOR_TYPE_57 ? kBinnedHeight57 : height / 2;
  // Value, minimum and maximum are all set to the full binned size, and the region is reset to it,
  // so an earlier smaller region does not survive a binning change.
  d.WidthMax.value = d.WidthMax.min = d.WidthMax.max = width;
  d.HeightMax.value = d.HeightMax.min = d.HeightMax.max = height;
  d.Width.value = width;
  d.Height.value = height;
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  int32_t r = Expect(SAL_Common_UpdateDimensionsMAxRanges(ctx), kFn, kLineModeRanges);
  if (r != GC_ERR_SUCCESS) return r;
  // The offsets go to 0 before the full width and height are requested, so no step asks for a
  // region reaching past the sensor. SetHeight also rewrites register 11 in the unit of the new
  // vertical binning.
  r = CallSlot(ctx->handlers.SetOffsetX, ctx, 0u, kFn, kLineModeRegion);
  if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.SetOffsetY, ctx, 0u, kFn, kLineModeRegion);
  if (r == GC_ERR_SUCCESS) r = CallSlot(ctx->handlers.SetWidth, ctx, width, kFn, kLineModeRegion);
  if (r == GC_ERR_SUCCESS) {
    r = CallSlot(ctx->handlers.SetHeight, ctx, height, kFn, kLineModeRegion);
  }
  if (r != GC_ERR_SUCCESS) return r;

  // The sensor's binning readout.
  r = Expect(SAL_GSPRINT4521_EnableSensorClockAndLogic(ctx, 0), kFn, kLineModeClockOff);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_GSPRINT4521_SREG_BIN_MODE,
                  bh == 1 ? SAL_GSPRINT4521_BinModeOneByOne(type) : kBinMode2x2, kFn,
                  kLineModeBinRegisters);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensor(ctx, SAL_GSPRINT4521_SREG_BIN_READOUT, bh == 1 ? 0 : kBinReadout2x2, kFn,
                  kLineModeBinRegisters);
  if (r != GC_ERR_SUCCESS) return r;

  // The camera logic's tag and colour phase of the binning.
  const uint32_t phase =
      bh == 1 && d.PixelColorFilter.value != kMonoFilter ? kColourPhase1x1 : 0;
  // Only the tag and phase bits are exchanged. With tag 0x350000 and a colour sensor at 1x1,
  // 0x01360005 becomes 0x01000005 | 0x350000 | 0x200 = 0x01350205.
  const uint32_t format =
      (d.PixelFormat.value & ~(kTagBits | kPhaseBits)) | SAL_GSPRINT4521_FormatTag(ctx) | phase;
  r = CallSlot(ctx->handlers.SetPixelFormat, ctx, format, kFn, kLineModeFormat);
  if (r != GC_ERR_SUCCESS) return r;
  // Comes after the height and pixel format, because the shortest line depends on the storage bits
  // and the frame length on the height.
  r = ApplyLinePeriod(ctx, kFn, kLineModeLinePeriod);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_GSPRINT4521_Train(ctx), kFn, kLineModeTrain);
  if (r != GC_ERR_SUCCESS) return r;

  // A bit depth the binning does not offer gives way to 12 bits.
  if (bv == 2 && ctx->handlers.IsSensorBitDepth_Settable != nullptr &&
      ctx->handlers.IsSensorBitDepth_Settable(ctx, d.SensorBitDepth.value) ==
          KVGC_ERR_PARAM_NOT_SETTABLE) {
    // Reached only when the check answers not settable; with an empty slot or any other answer the
    // bit depth stays and the function reports success.
    d.SensorBitDepth.value = kFallbackBitDepth;
    return CallSlot(ctx->handlers.SetSensorBitDepth, ctx, kFallbackBitDepth, kFn,
                    kLineModeBitDepth);
  }
  return GC_ERR_SUCCESS;
}
