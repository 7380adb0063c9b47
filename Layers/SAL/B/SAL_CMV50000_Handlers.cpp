/*
 * Drives an image sensor through a table of handler slots: banked registers, line period,
 * exposure, gain, line window, test pattern, training, sensor mode and start-up.
 * SAL_CMV50000_Fill_Handlers installs the handlers in the context; after that they reach the
 * registers, and often each other, through those slots, so a replaced slot also changes its
 * callers. They share the context's definition and the current row of the mode table, which
 * decides binning, decimation and training length. Initialize sets that state before it trains the
 * sensor. A new line period or sensor mode ends by setting the exposure again, because the
 * exposure words are derived from both.
 */
#include "Layers/SAL/B/SAL_CMV50000_Handlers.h"

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_cmv50000_init.gen.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// The data gives the table in part; its size is that of the rows given, and
// a complete table is 183 rows of 36 bytes.
static_assert(sizeof(SAL_CMV50000_InitTable[0]) * SAL_CMV50000_INIT_TABLE_ROWS ==
              SAL_CMV50000_INIT_TABLE_BYTES);
// A table with fewer rows than the full size passes here, a longer one stops the build. The row
// width itself is held by the assertion above, so a changed row struct is caught even while the
// table is partial.
static_assert(sizeof(SAL_CMV50000_InitTable) <= SAL_CMV50000_INIT_TABLE_BYTES);

// The twenty sensor modes: binning V x H with pattern, decimation V x H with
// pattern (patterns: 1 mono, 2 Bayer). Each group of four runs the pattern
// pairs 1/1, 1/2, 2/1, 2/2.
const BinDecEntry SAL_CMV50000_SensorModes[SAL_CMV50000_SENSOR_MODE_COUNT] = {
    {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 2}, {1, 1, 2, 1, 1, 1}, {1, 1, 2, 1, 1, 2},
    {1, 1, 1, 2, 1, 1}, {1, 1, 1, 2, 1, 2}, {1, 1, 2, 2, 1, 1}, {1, 1, 2, 2, 1, 2},
    {1, 1, 1, 1, 2, 1}, {1, 1, 1, 1, 2, 2}, {1, 1, 2, 1, 2, 1}, {1, 1, 2, 1, 2, 2},
    {2, 2, 1, 1, 1, 1}, {2, 2, 1, 1, 1, 2}, {2, 2, 2, 1, 1, 1}, {2, 2, 2, 1, 1, 2},
    {1, 1, 1, 2, 2, 1}, {1, 1, 1, 2, 2, 2}, {1, 1, 2, 2, 2, 1}, {1, 1, 2, 2, 2, 2},
};

// Per mode: 0, binning flag, colour-pattern flag, horizontal- and
// vertical-decimation flags, full width and height, SensorHeight increment,
// training length.
const uint32_t SAL_CMV50000_SensorModeParams[SAL_CMV50000_SENSOR_MODE_COUNT *
                                             SAL_CMV50000_MODE_FIELDS] = {
    0, 0, 0, 0, 0, 7920, 6004, 2, 360,  // 0
    0, 0, 0, 0, 0, 7920, 6004, 2, 360,  // 1
    0, 0, 0, 0, 0, 7920, 6004, 2, 360,  // 2
    0, 0, 1, 0, 0, 7920, 6004, 2, 360,  // 3
    0, 0, 0, 0, 1, 7920, 3002, 2, 360,  // 4
    0, 0, 1, 0, 1, 7920, 3002, 2, 360,  // 5
    0, 0, 0, 0, 1, 7920, 3002, 2, 360,  // 6
    0, 0, 1, 0, 1, 7920, 3002, 2, 360,  // 7
    0, 0, 0, 1, 0, 3960, 6004, 4, 180,  // 8
    0, 0, 1, 1, 0, 3960, 6004, 4, 180,  // 9
    0, 0, 0, 1, 0, 3960, 6004, 4, 180,  // 10
    0, 0, 1, 1, 0, 3960, 6004, 4, 180,  // 11
    0, 1, 0, 0, 0, 3960, 3000, 4, 180,  // 12
    0, 1, 0, 0, 0, 3960, 3000, 4, 180,  // 13
    0, 1, 1, 0, 0, 3960, 3000, 4, 180,  // 14
    0, 1, 1, 0, 0, 3960, 3000, 4, 180,  // 15
    0, 0, 0, 1, 1, 3960, 3000, 4, 180,  // 16
    0, 0, 1, 1, 1, 3960, 3000, 4, 180,  // 17
    0, 0, 0, 1, 1, 3960, 3000, 4, 180,  // 18
    0, 0, 1, 1, 1, 3960, 3000, 4, 180,  // 19
};

// The sensor supplies: DAC select, address, channel, voltage calculator,
// volts, LDAC, power enable, pause (ms).
const PowerStageStep SAL_CMV50000_PowerStage[SAL_CMV50000_POWER_STAGE_STEPS] = {
    {0, 0, 0, 0, 0.0, 0, 0, 0},  {1, 0, 1, 1, 1.4, 1, 0, 0}, {1, 0, 2, 2, 1.23, 1, 0, 0},
    {1, 0, 4, 1, 2.9, 1, 0, 0},  {1, 0, 8, 2, 2.7, 1, 0, 0}, {0, 0, 0, 0, 0.0, 0, 1, 0},
    {0, 0, 0, 0, 0.0, 0, 3, 0},
};

namespace {

// The file name that goes with each failure report; it is handed to the shared helpers together
// with the function name and one of the kLine constants.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_CMV50000_Handlers"};

// Source lines quoted by the failure forms: one per place, so that a log
// names the step that failed.
constexpr int kLineSetRegCtx = 131;
constexpr int kLineGetRegCtx = 152;
constexpr int kLineGetRegValue = 153;
constexpr int kLineLinePeriodCtx = 190;
constexpr int kLineLinePeriodWrite = 222;
constexpr int kLineLinePeriodCompanion = 226;
constexpr int kLineLinePeriodExposure = 231;
constexpr int kLineLinePeriodGetCtx = 240;
constexpr int kLineLinePeriodGetValue = 241;
constexpr int kLineExposureCtx = 262;
constexpr int kLineExposureRange = 266;
constexpr int kLineExposureRead = 284;
constexpr int kLineExposureWrite = 297;
constexpr int kLineExposureOffset = 301;
constexpr int kLineGetExposureCtx = 316;
constexpr int kLineGetExposureValue = 317;
constexpr int kLineSelectorCtx = 340;
constexpr int kLineInterlineCtx = 352;
constexpr int kLineInterlineRead = 358;
constexpr int kLineInterlineSensor = 364;
constexpr int kLineInterlineWrite = 369;
constexpr int kLineExposureModeCtx = 377;
constexpr int kLineExposureModeRead = 382;
constexpr int kLineExposureModeWrite = 383;
constexpr int kLineBitDepthCtx = 390;
constexpr int kLineBitDepthSettable = 393;
constexpr int kLineGainSelectorCtx = 402;
constexpr int kLineGainCtx = 431;
constexpr int kLineGainDigitalRead = 437;
constexpr int kLineGainDigitalWrite = 440;
constexpr int kLineGainWrite = 452;
constexpr int kLineGainCompanion = 455;
constexpr int kLineGainReadBack = 460;
constexpr int kLineGetGainCtx = 468;
constexpr int kLineGetGainValue = 469;
constexpr int kLineGetGainDigital = 475;
constexpr int kLineGetGainRead = 480;
constexpr int kLineHeightCtx = 505;
constexpr int kLineHeightSettable = 508;
constexpr int kLineHeightWrite = 519;
constexpr int kLineHeightUpdate = 524;
constexpr int kLineOffsetYCtx = 536;
constexpr int kLineOffsetYSettable = 539;
constexpr int kLineOffsetYHeight = 543;
constexpr int kLineSettableCtx = 550;
constexpr int kLineGeneratorCtx = 566;
constexpr int kLineGeneratorCommon = 571;
constexpr int kLinePatternCtx = 580;
constexpr int kLinePatternCommon = 588;
constexpr int kLinePatternWrite = 600;
constexpr int kLineTrainCtx = 615;
constexpr int kLineTrainParams = 618;
constexpr int kLineTrainPrepare = 624;
constexpr int kLineTrainCompare = 652;
constexpr int kLineTrainSequencer = 660;
constexpr int kLineTrainWait = 671;
constexpr int kLineTrainRestore = 690;
constexpr int kLineTrainRun = 710;
constexpr int kLineModeCtx = 722;
constexpr int kLineModeParams = 725;
constexpr int kLineModeWindow = 740;
constexpr int kLineModeFlags = 746;
constexpr int kLineModeTrain = 757;
constexpr int kLineModeReadout = 761;
constexpr int kLineModeCfg = 764;
constexpr int kLineModeGain = 767;
constexpr int kLineModeExposure = 771;
constexpr int kLineInitCtx = 790;
constexpr int kLineInitCommon = 812;
constexpr int kLineInitIdle = 818;
constexpr int kLineInitPower = 821;
constexpr int kLineInitClock = 824;
constexpr int kLineInitRun = 828;
constexpr int kLineInitHold = 832;
constexpr int kLineInitRegisters = 835;
constexpr int kLineInitPll = 840;
constexpr int kLineInitSequence = 856;
constexpr int kLineInitTrain = 861;
constexpr int kLineInitReadout = 864;
constexpr int kLineInitExposureMode = 867;
constexpr int kLineInitInterline = 870;
constexpr int kLineInitTrained = 873;
constexpr int kLineInitModes = 877;
constexpr int kLineInitWindow = 882;
constexpr int kLineInitGenerator = 887;
constexpr int kLineInitPattern = 891;

// Banked words: bank 0 to 3, length 1 to 4.
constexpr uint32_t kBankMax = 3;
// The length field of a word is four bits wide and could hold 0 to 15, but a register value is a
// uint32_t, so four bytes is the most one access can carry.
constexpr uint32_t kLengthMax = 4;
// Written before each banked access with the bank as its value, so no caller may rely on the bank
// left by an earlier access.
constexpr uint32_t kBankRegister = 0;

// The line period: one count is 12/830 us; the companion register 1:110
// takes v + 1173 - (1174 mod v).
constexpr float kLineCountUs = 12.0f;
// Counts are t / 12 * 830, about 69.17 per microsecond: 12 us is 830 counts, and 10 us is 691.67,
// cut to 691.
constexpr float kLineCountPer = 830.0f;
// With the modulo below, the companion is the first multiple of v above 1174, less one. For v =
// 830 it is 830 + 1173 - 344 = 1659, which is 2 * 830 - 1; for v = 400 it is 400 + 1173 - 374 =
// 1199, which is 3 * 400 - 1.
constexpr uint32_t kLineCompanionAdd = 1173;
constexpr uint32_t kLineCompanionMod = 1174;

// Exposure words: 250 counts per us; the frame adds 15 lines to Height.
constexpr float kCountsPerUs = 250.0f;
// Whole microseconds taken off the exposure before it is turned into counts.
constexpr uint32_t kExposureOverhead = 96;
// Enters the frame time that the exposure is compared with. It is separate from the two
// LinesPerFrame extras below, which only feed the reported line count.
constexpr uint32_t kFrameExtraLines = 15;
constexpr uint32_t kLinesPerFrameExtra12Bit = 17;
constexpr uint32_t kLinesPerFrameExtra = 25;
constexpr uint32_t kExposureSelectorCount = 3;
// Selectors 0 and 1 both set the common exposure; only 2 takes the branch that programs an offset.
constexpr uint32_t kSecondGroupSelector = 2;

// The first sensor row of the window register 0:32 and its fields.
constexpr uint32_t kFirstRowBase = 22;
// The row count occupies the bits below 13, so it must stay under 8192 or it would spill into the
// first row. The largest count from the mode table is 6004.
constexpr uint32_t kFirstRowShift = 13;
// The vertical decimation flag goes in from bit 26, above the thirteen bits left for the first
// row.
constexpr uint32_t kModeKeyShift = 26;

// Analog gain steps and the gain companion value of register 0:78 (without
// and with 2x binning).
constexpr double kGainX1 = 1.0;
constexpr double kGainX2 = 2.0;
constexpr double kGainX4 = 4.0;
// Limits between the steps in linear gain: below 1.5 gives x1, from 1.5 to below 3.0 gives x2, and
// 3.0 or more gives x4.
constexpr float kGainStep2 = 1.5f;
constexpr float kGainStep4 = 3.0f;
constexpr uint32_t kCompanionX1 = 255;
constexpr uint32_t kCompanionX2 = 243;
constexpr uint32_t kCompanionX4 = 241;
// With binning the three companions 255, 243 and 241 become 223, 211 and 209.
constexpr uint32_t kCompanionBinningLess = 32;

// The sensor's words of Off and the ramp in register 0:81.
constexpr uint32_t kPatternOffValue = 0;
constexpr uint32_t kPatternRampValue = 2;

// Training: attempts, the sequencer commands after the compare is armed
// (1 ms after each), the compare's reads (1 ms apart) and its bits.
constexpr uint32_t kTrainAttempts = 19;
// Sent in this order, one write each; with the pause after each write the run takes at least 4 ms
// before the compare is first read.
constexpr uint32_t kSequencerCommands[] = {3, 1, 5, 1};
// A limit of its own beside the operation timer: reaching it counts as a failed attempt that can
// be repeated, not as an error of the wait.
constexpr uint32_t kCompareReads = 999;
constexpr uint32_t kCompareBusy = 0x2;
constexpr uint32_t kCompareMismatch = 0x1;
// The compare's wait: read first, 1 ms between reads, bounded by the
// operation timer (5000 ms when it is disarmed).
constexpr KvPollRule kCompareRule = {KV_POLL_READ_FIRST, KV_POLL_PAUSE_1MS, 0, 1};

// Readout modes of camera register 73.
constexpr uint32_t kReadoutFull = 2;
// Used when the mode bins or decimates horizontally, the modes whose width is 3960. Vertical
// decimation alone keeps the full readout.
constexpr uint32_t kReadoutReduced = 4;

// Initialize: clocks (MHz), PLL lock, exposure defaults.
constexpr float kClockIn = 200.0f;
constexpr float kClockOut = 200.0f;
constexpr float kClockSensor = 20.0f;
constexpr uint32_t kPllReads = 99;
// A total, not a run: reads with another status in between do not reset the count.
constexpr uint32_t kPllLockedReads = 11;
constexpr uint32_t kPllLocked = 3;
constexpr float kExposureDefault = 10000.0f;
constexpr uint32_t kExposureModeTimed = 1;

// Ties the shared failure report to this file's name. Callers wrap whole calls in it and test the
// answer afterwards, so a success code has to come through unchanged.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// The nine-word record of the current sensor mode; null without one.
const uint32_t* ModeParams(const SAL_Context* ctx) {
  // The index is checked against the count on each call, so a stale index gives null instead of a
  // pointer past the table. Callers that cannot work without a mode must test for null.
  if (ctx->sensor_mode_params == nullptr || ctx->sensor_mode_index >= ctx->sensor_mode_count) {
    return nullptr;
  }
  // Each mode takes nine entries: mode 12 starts at entry 108, and its training length of 180 is
  // entry 116.
  return ctx->sensor_mode_params + ctx->sensor_mode_index * SAL_CMV50000_MODE_FIELDS;
}

// One field of the current mode; 0 without a mode.
[[nodiscard]] uint32_t ModeField(const SAL_Context* ctx, uint32_t field) {
  const uint32_t* params = ModeParams(ctx);
  // The 0 makes a context without a mode behave as unbinned and undecimated. That suits the line
  // period, exposure and height code, while training and the mode update ask ModeParams themselves
  // and fail.
  return params != nullptr ? params[field] : 0;
}

// These indices must match the column order of SAL_CMV50000_SensorModeParams. Column 0 has no name
// because nothing here reads it.
constexpr uint32_t kFieldBinning = 1;
constexpr uint32_t kFieldPattern = 2;
constexpr uint32_t kFieldHorizontalDecimation = 3;
constexpr uint32_t kFieldVerticalDecimation = 4;
constexpr uint32_t kFieldWidth = 5;
constexpr uint32_t kFieldHeight = 6;
constexpr uint32_t kFieldHeightIncrement = 7;
constexpr uint32_t kFieldTrainLength = 8;

}  // namespace

// ---------------------------------------------------------------------------
// Banked sensor registers

namespace {

// A register word taken apart: the first register, its bank, and the number of consecutive
// one-byte registers that hold the value.
struct BankedWord {
  uint32_t first;
  uint32_t bank;
  uint32_t length;
};

// The low byte is the register, bits 8 to 11 the bank and bits 12 to 15 the length. The word
// 0x314A is register 74 (0x4A) in bank 1 with three bytes. Higher bits are ignored.
BankedWord SplitWord(uint32_t word) {
  return {word & 0xFFu, (word >> 8) & 0xFu, (word >> 12) & 0xFu};
}

// The bank check, register 0 := bank, then the length check (a bad length
// comes after the bank write).
[[nodiscard]] int32_t SelectBank(SAL_Context* ctx, const BankedWord& w, const char* bank_message,
                   const char* length_message) {
  // The bank field can hold up to 15. A bad bank is refused before anything is written, so the
  // sensor keeps the bank it had.
  if (w.bank > kBankMax) {
    KV_LOG(KV_DL_FATAL, bank_message, static_cast<int>(w.bank));
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t r = SAL_CMV_SetSensorRegister(ctx, kBankRegister, w.bank);
  if (r != GC_ERR_SUCCESS) return r;
  // A length of 0 would otherwise make the byte loops of the callers succeed without touching a
  // register.
  if (w.length < 1 || w.length > kLengthMax) {
    KV_LOG(KV_DL_FATAL, length_message, static_cast<int>(w.length));
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// Splits the value into bytes, lowest byte in the lowest register. Word 0x314A with 0xFFFFF writes
// 0xFF, 0xFF and 0x0F to registers 74, 75 and 76 of bank 1. Value bits beyond the length are
// dropped. A failure in the middle leaves the lower bytes written, so the register group can then
// hold a mix of old and new.
int32_t SAL_CMV50000_SetSensorRegister(SAL_Context* ctx, uint32_t word, uint32_t value) {
  static const char* const kFunc = "SAL_CMV50000_SetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineSetRegCtx);
  const BankedWord w = SplitWord(word);
  int32_t r = SelectBank(ctx, w, "SAL_CMV50000_SetSensorRegister ERROR: Invalid Bank:%d \n",
                         "SAL_CMV50000_SetSensorRegister ERROR: Invalid Length:%d \n");
  if (r != GC_ERR_SUCCESS) return r;
  for (uint32_t k = 0; k < w.length; ++k) {
    r = SAL_CMV_SetSensorRegister(ctx, w.first + k, (value >> (8 * k)) & 0xFFu);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// Mirror of the write: selects the bank, then puts the bytes together with the lowest register as
// the lowest byte. Bytes 0x34 and 0x12 from two registers give 0x1234.
int32_t SAL_CMV50000_GetSensorRegister(SAL_Context* ctx, uint32_t word, uint32_t* value) {
  static const char* const kFunc = "SAL_CMV50000_GetSensorRegister";
  int32_t r = SAL_Kit_GuardOutput(kFile, ctx, value, kFunc, kLineGetRegCtx, kLineGetRegValue);
  if (r != GC_ERR_SUCCESS) return r;
  const BankedWord w = SplitWord(word);
  r = SelectBank(ctx, w, "SAL_CMV_GetSensorRegister ERROR: Invalid Bank:%d \n",
                 "SAL_CMV_GetSensorRegister ERROR: Invalid Length:%d \n");
  if (r != GC_ERR_SUCCESS) return r;
  // Collected in a local so that the caller's value is assigned only when every byte was read.
  uint32_t out = 0;
  for (uint32_t k = 0; k < w.length; ++k) {
    uint32_t byte = 0;
    r = SAL_CMV_GetSensorRegister(ctx, w.first + k, &byte);
    if (r != GC_ERR_SUCCESS) return r;
    out |= byte << (8 * k);
  }
  *value = out;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Line period

int32_t SAL_CMV50000_SetSensorLinePeriod(SAL_Context* ctx, float period_us) {
  static const char* const kFunc = "SAL_CMV50000_SetSensorLinePeriod";
  // The period may not change during acquisition. The guard also covers a null context, so ctx can
  // be used freely below.
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineLinePeriodCtx,
                                "SAL_CMV50000_SetSensorLinePeriod ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  float t = period_us;
  // A period that is too short is raised with a warning, while one that is too long is refused.
  // Callers can therefore ask for 0 to get the shortest period.
  if (t < d.SensorLinePeriod.min) {
    t = d.SensorLinePeriod.min;
    KV_LOG(KV_DL_WARNING,
           "SAL_CMV50000_SetSensorLinePeriod Warning: Line period %fus was limited by min: %fus \n",
           static_cast<double>(period_us), static_cast<double>(t));
  }
  // Up to 1 us above the maximum is let through, which absorbs rounding in the caller; the clamp
  // of the counts below then brings it back into range.
  if (t > d.SensorLinePeriod.max + 1.0f) {
    KV_LOG(KV_DL_FATAL,
           "SAL_CMV50000_SetSensorLinePeriod ERROR: Line period %fus is out of range (%fus, %fus)\n",
           static_cast<double>(t), static_cast<double>(d.SensorLinePeriod.min),
           static_cast<double>(d.SensorLinePeriod.max));
    return GC_ERR_INVALID_VALUE;
  }
  // The cast cuts down to a whole count, so the period set is at most the one asked for, before
  // the count limits apply.
  uint32_t v = static_cast<uint32_t>(t / kLineCountUs * kLineCountPer);
  if (v < SAL_CMV50000_LINE_COUNTS_MIN) v = SAL_CMV50000_LINE_COUNTS_MIN;
  if (v > SAL_CMV50000_LINE_COUNTS_MAX) v = SAL_CMV50000_LINE_COUNTS_MAX;
  // With binning the sensor gets half the counts: 691 becomes 345. SetExposureTime doubles the
  // period again when it works out the frame time, so the two places must change together. The
  // lower count limit has to stay at 2 or more, because v is a divisor in the companion below.
  if (ModeField(ctx, kFieldBinning) == 1) v >>= 1;

  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV50000_SREG_LINE_PERIOD, v);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineLinePeriodWrite);
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV50000_SREG_LINE_COMPANION,
                                  v + kLineCompanionAdd - (kLineCompanionMod % v));
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineLinePeriodCompanion);
  // Stores the period really set, not the one asked for: 10 us gives 691 counts and is kept as
  // about 9.990 us, or about 4.988 us when binning halves the counts.
  d.SensorLinePeriod.value = static_cast<float>(v) * kLineCountUs / kLineCountPer;
  // The exposure words depend on both the companion and the stored period, so the exposure is set
  // again, and only after both have been updated. The period stays changed even if this last step
  // fails.
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, d.ExposureTime.value), kFunc,
                kLineLinePeriodExposure);
}

namespace {

// The line-period getters: one field of SensorLinePeriod.
[[nodiscard]] int32_t AnswerLinePeriod(SAL_Context* ctx, float* period_us, const char* function,
                         float SAL_FeatureRangeF32::*field) {
  return SAL_Kit_Answer(kFile, ctx, period_us,
                        {function, kLineLinePeriodGetCtx, kLineLinePeriodGetValue},
                        [field](const SAL_Context& c) {
                          // The pointer to member picks value, min or max, so the three getters
                          // share one guard and differ only in name and field.
                          return c.definition.SensorLinePeriod.*field;
                        });
}

}  // namespace

int32_t SAL_CMV50000_GetSensorLinePeriod(SAL_Context* ctx, float* period_us) {
  return AnswerLinePeriod(ctx, period_us, "SAL_CMV50000_GetSensorLinePeriod",
                          &SAL_FeatureRangeF32::value);
}

int32_t SAL_CMV50000_GetSensorLinePeriod_Min(SAL_Context* ctx, float* period_us) {
  return AnswerLinePeriod(ctx, period_us, "SAL_CMV50000_GetSensorLinePeriod_Min",
                          &SAL_FeatureRangeF32::min);
}

int32_t SAL_CMV50000_GetSensorLinePeriod_Max(SAL_Context* ctx, float* period_us) {
  return AnswerLinePeriod(ctx, period_us, "SAL_CMV50000_GetSensorLinePeriod_Max",
                          &SAL_FeatureRangeF32::max);
}

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_CMV50000_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static const char* const kFunc = "SAL_CMV50000_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineExposureCtx);
  SAL_CameraDefinition& d = ctx->definition;
  float minimum = 0.0f;
  float maximum = 0.0f;
  // The limits come from the slots, not from this file's constants, so a model that replaces the
  // getters also moves the range accepted here.
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.GetExposureTime_Min, ctx, &minimum);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(ctx->handlers.GetExposureTime_Max, ctx, &maximum);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureRange);

  float t = exposure_us;
  // With selector 2 the argument is the second group's exposure, measured against the common one
  // already stored; with 0 or 1 it is the common exposure itself.
  const bool second_group = d.ExposureTimeSelector.value == kSecondGroupSelector;
  float group_offset = 0.0f;
  if (second_group) {
    // The second group starts later by the difference; the common exposure
    // stays.
    if (t > d.ExposureTime.value - 1.0f || t < minimum) return GC_ERR_INVALID_PARAMETER;
    // The offset is the difference in counts: a common exposure of 10000 us and a second one of
    // 4000 us give 6000 * 250 = 1500000. Setting t back to the common value then makes the rest of
    // the method program the common exposure as before.
    group_offset = (d.ExposureTime.value - t) * kCountsPerUs;
    t = d.ExposureTime.value;
  }
  // Written as a negated range test so that NaN, for which each comparison is false, is refused as
  // well.
  if (!(t >= minimum && t <= maximum)) return GC_ERR_INVALID_PARAMETER;

  // Read back from the sensor rather than computed again, so the exposure follows the companion
  // that is really in force. This is why the line period has to be written before the exposure.
  uint32_t companion = 0;
  r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV50000_SREG_LINE_COMPANION, &companion);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureRead);
  uint32_t exposure =
      ((12 * companion + 48) >> 1) / 415 + static_cast<uint32_t>(t) - kExposureOverhead;
  // Companion 1659 and t = 10000 give (12 * 1659 + 48) / 2 = 9978, divided by 415 is 24, so 24 +
  // 10000 - 96 = 9928 us and 2482000 counts. Fractions of t are cut. The arithmetic is unsigned 32
  // bit: the sum before the subtraction must reach 96, and the result in microseconds may not
  // exceed 17179869, or the value wraps.
  exposure *= static_cast<uint32_t>(kCountsPerUs);
  const bool binning = ModeField(ctx, kFieldBinning) != 0;
  // Frame time in counts. Height 6004 with a 12 us period and no binning is 6019 * 12 * 250 =
  // 18057000. The factor 2 for binning makes up for the halved period that SetSensorLinePeriod
  // stores.
  const float lines = static_cast<float>(d.Height.value + kFrameExtraLines);
  const uint32_t frame = static_cast<uint32_t>(lines * d.SensorLinePeriod.value *
                                               (binning ? 2.0f : 1.0f) * kCountsPerUs);

  r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV50000_REG_EXPOSURE, exposure);
  // The second word is what remains of the frame after the exposure: 18057000 - 2482000 =
  // 15575000. An exposure longer than the frame gets 0, since the unsigned difference would wrap
  // to a huge delay.
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV50000_REG_FRAME_DELAY,
                                    exposure > frame ? 0 : frame - exposure);
  }
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureWrite);
  if (second_group) {
    r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV50000_REG_GROUP_OFFSET,
                                    static_cast<uint32_t>(group_offset));
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineExposureOffset);
  }

  // The stored values change only after the register writes succeeded, so a failed call leaves the
  // previous exposure in the definition. In a second-group call t is the common exposure again, so
  // that value is not overwritten by the shorter one.
  d.PreciseFOT.value = SAL_CMV50000_PRECISE_FOT;
  d.ExposureTime.value = t;
  uint32_t lines_per_frame =
      d.Height.value +
      (d.SensorBitDepth.value == 12 ? kLinesPerFrameExtra12Bit : kLinesPerFrameExtra);
  // Each binned output line stands for two sensor lines: Height 3000 at 12 bits gives (3000 + 17)
  // * 2 = 6034, while Height 6004 unbinned at 12 bits gives 6021.
  if (ModeField(ctx, kFieldBinning) == 1) lines_per_frame *= 2;
  d.LinesPerFrame.value = lines_per_frame;
  return GC_ERR_SUCCESS;
}

namespace {

// The bounds of ExposureTime and the lines of its getters' guard.
constexpr SAL_CMV_ExposureBounds kExposureBounds = {
    SAL_CMV50000_EXPOSURE_MIN, SAL_CMV50000_EXPOSURE_MAX, kLineGetExposureCtx,
    kLineGetExposureValue};

}  // namespace

int32_t SAL_CMV50000_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  return SAL_CMV_GetExposureTime(kFile, ctx, exposure_us, "SAL_CMV50000_GetExposureTime",
                                 kExposureBounds, SAL_CMV_EXPOSURE_VALUE);
}

int32_t SAL_CMV50000_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  return SAL_CMV_GetExposureTime(kFile, ctx, exposure_us, "SAL_CMV50000_GetExposureTime_Min",
                                 kExposureBounds, SAL_CMV_EXPOSURE_MIN);
}

int32_t SAL_CMV50000_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us) {
  return SAL_CMV_GetExposureTime(kFile, ctx, exposure_us, "SAL_CMV50000_GetExposureTime_Max",
                                 kExposureBounds, SAL_CMV_EXPOSURE_MAX);
}

// Only stores the choice and writes no register; it decides how the next SetExposureTime reads its
// argument.
int32_t SAL_CMV50000_SetExposureTimeSelector(SAL_Context* ctx, uint32_t selector) {
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_CMV50000_SetExposureTimeSelector", kLineSelectorCtx);
  }
  if (selector >= kExposureSelectorCount) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV50000_SetExposureTimeSelector not implemented mode:%d\n",
           static_cast<int>(selector));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  ctx->definition.ExposureTimeSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_CMV50000_SetInterlineExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_CMV50000_SetInterlineExposureMode";
  int32_t r =
      SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineInterlineCtx,
                        "SAL_CMV50000_SetInterlineExposureMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // Interline exposure is off (0) or on (1); the sensor has no other mode.
  if (mode > 1) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV50000_SetInterlineExposureMode ERROR: invalid mode (%u)\n", mode);
    return GC_ERR_INVALID_PARAMETER;
  }
  uint32_t control = 0;
  r = SAL_Kit_ReadCameraRegister(ctx, SAL_CMV50000_REG_EXPOSURE_CONTROL, &control);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInterlineRead);
  // The bit is cleared in the value read and set again only for mode 1, so the other bits of the
  // shared control register go back as they were.
  control &= ~SAL_CMV50000_INTERLINE_BIT;
  // The sensor is switched before the camera register. If this write fails, the camera register
  // and the stored mode both keep the old setting.
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV50000_SREG_INTERLINE, mode);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInterlineSensor);
  if (mode == 1) control |= SAL_CMV50000_INTERLINE_BIT;
  r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV50000_REG_EXPOSURE_CONTROL, control);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInterlineWrite);
  ctx->definition.InterlineExposureMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_CMV50000_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFunc = "SAL_CMV50000_SetExposureMode";
  const int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineExposureModeCtx,
                                      "SAL_CMV50000_SetExposureMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // The read and write of the mode bits are shared with the other CMV sensors; this handler adds
  // only the idle check and its own function name and log places.
  return SAL_CMV_WriteExposureMode(kFile, ctx, mode, kFunc, kLineExposureModeRead,
                                   kLineExposureModeWrite);
}

int32_t SAL_CMV50000_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static const char* const kFunc = "SAL_CMV50000_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineBitDepthCtx);
  const int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineBitDepthSettable);
  // No register is written here. The depth takes effect when other handlers read it, for example
  // SetExposureTime, which picks 17 or 25 extra lines for LinesPerFrame, so that count changes
  // with the next exposure.
  ctx->definition.SensorBitDepth.value = bit_depth;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Gain

int32_t SAL_CMV50000_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFunc = "SAL_CMV50000_SetGainSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGainSelectorCtx);
  SAL_CameraDefinition& d = ctx->definition;
  // The selector swaps the limits in Gain.min and Gain.max. WriteAnalogGain clamps against them,
  // so the selector has to be set before the gain. An unknown selector returns before the selector
  // or the limits change.
  if (SAL_CMV_IsAnalogGainSelector(selector)) {
    d.Gain.min = SAL_LinearToDecibel(kGainX1);
    d.Gain.max = SAL_LinearToDecibel(kGainX4);
  } else if (selector == SAL_CMV_DIGITAL_GAIN_SELECTOR) {
    SAL_CMV_SetDigitalGainLimits(ctx);
  } else {
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // The stored Gain value is not touched; only its range and the selector change.
  d.GainSelector.value = selector;
  return GC_ERR_SUCCESS;
}

namespace {

// Register 1:38: x1 and x2 by their codes, any other code x4.
[[nodiscard]] int32_t ReadAnalogGain(SAL_Context* ctx, float* gain_db) {
  uint32_t code = 0;
  const int32_t r = SAL_Kit_ReadSensorWord(ctx, SAL_CMV50000_SREG_GAIN, &code);
  if (r != GC_ERR_SUCCESS) return Expect(r, "SAL_CMV50000_GetGain", kLineGetGainRead);
  // Starts at x4 so that a code other than the two tested below still yields a gain, never an
  // unset value.
  double linear = kGainX4;
  if (code == SAL_CMV50000_GAIN_X1) {
    linear = kGainX1;
  } else if (code == SAL_CMV50000_GAIN_X2) {
    linear = kGainX2;
  }
  *gain_db = SAL_LinearToDecibel(linear);
  return GC_ERR_SUCCESS;
}

// The step of the clamped gain: the code of 1:38, then the companion value
// of 0:78 (32 less with 2x binning).
[[nodiscard]] int32_t WriteAnalogGain(SAL_Context* ctx, float gain_db) {
  static const char* const kFunc = "SAL_CMV50000_SetGain";
  const SAL_CameraDefinition& d = ctx->definition;
  float x = gain_db;
  // A gain outside the range is clamped, not refused. The limits are those of the selector last
  // chosen.
  if (x < d.Gain.min) x = d.Gain.min;
  if (x > d.Gain.max) x = d.Gain.max;
  const float g = SAL_DecibelToLinear(x);
  uint32_t code = SAL_CMV50000_GAIN_X4;
  uint32_t companion = kCompanionX4;
  // Picks the nearest lower or higher of the three steps by fixed limits: a linear gain of 1.4
  // becomes x1, 2.9 becomes x2 and 3.0 becomes x4.
  if (g < kGainStep2) {
    code = SAL_CMV50000_GAIN_X1;
    companion = kCompanionX1;
  } else if (g < kGainStep4) {
    code = SAL_CMV50000_GAIN_X2;
    companion = kCompanionX2;
  }
  // Binning in either direction is enough. The companion therefore depends on the mode as well as
  // the gain, which is why UpdateSensorMode sets the gain again.
  if (d.BinningHorizontal.value == 2 || d.BinningVertical.value == 2) {
    companion -= kCompanionBinningLess;
  }
  // Code and companion belong together. If the second write fails, the sensor holds the new code
  // with the old companion, and the error tells the caller so.
  int32_t r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV50000_SREG_GAIN, code);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineGainWrite);
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV50000_SREG_GAIN_COMPANION, companion);
  return Expect(r, kFunc, kLineGainCompanion);
}

// Gives the shared CMV gain code this sensor's two register functions, its names and its log
// places; GetGain and SetGain below pass it on, so the analog steps live only in the two functions
// above.
constexpr SAL_CMV_Gain kGain = {
    .read_analog = &ReadAnalogGain,
    .write_analog = &WriteAnalogGain,
    .get_gain = &SAL_CMV50000_GetGain,
    .get_function = "SAL_CMV50000_GetGain",
    .line_get_ctx = kLineGetGainCtx,
    .line_get_value = kLineGetGainValue,
    .line_get_digital = kLineGetGainDigital,
    .set_function = "SAL_CMV50000_SetGain",
    .line_set_ctx = kLineGainCtx,
    .line_digital_read = kLineGainDigitalRead,
    .line_digital_write = kLineGainDigitalWrite,
    .line_read_back = kLineGainReadBack,
};

}  // namespace

int32_t SAL_CMV50000_GetGain(SAL_Context* ctx, float* gain_db) {
  return SAL_CMV_GetGain(kFile, ctx, gain_db, kGain);
}

int32_t SAL_CMV50000_SetGain(SAL_Context* ctx, float gain_db) {
  return SAL_CMV_SetGain(kFile, ctx, gain_db, kGain);
}

// ---------------------------------------------------------------------------
// Line window

int32_t SAL_CMV50000_SetHeight(SAL_Context* ctx, uint32_t height) {
  static const char* const kFunc = "SAL_CMV50000_SetHeight";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineHeightCtx);
  // The slot checks the range first, then the running state is tested, so a bad height during
  // acquisition reports the range error.
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsHeight_Settable, ctx, height);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHeightSettable);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_CMV50000_SetHeight ERROR: acquisition is running\n");
    return GC_ERR_ACCESS_DENIED;
  }
  SAL_CameraDefinition& d = ctx->definition;
  // The height is kept once the sensor took it.
  const uint32_t rows = ModeField(ctx, kFieldBinning) == 1 ? 2 * height : height;
  // Height 6004 at offset 0 without decimation gives (22 << 13) + 6004 = 186228. A binned height
  // of 3000 is written as 6000 sensor rows; a vertically decimated height goes in undoubled, with
  // the flag in bit 26 set instead.
  const uint32_t word = (ModeField(ctx, kFieldVerticalDecimation) << kModeKeyShift) +
                        ((d.OffsetY.value + kFirstRowBase) << kFirstRowShift) + rows;
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV50000_SREG_ROWS, word);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineHeightWrite);
  d.Height.value = height;
  // Ranges, image size and header data are derived from the new height, in this order, and the
  // first failure skips the rest. The height stays stored, because the sensor already has it.
  r = SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  return Expect(r, kFunc, kLineHeightUpdate);
}

int32_t SAL_CMV50000_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static const char* const kFunc = "SAL_CMV50000_SetOffsetY";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineOffsetYCtx);
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsOffsetY_Settable, ctx, offset_y);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineOffsetYSettable);
  // The row window takes the offset through the height; a refused window
  // gives the offset back.
  const uint32_t previous = ctx->definition.OffsetY.value;
  // SetHeight builds the row window from the stored offset, so the new offset has to be in the
  // definition before the slot is called.
  ctx->definition.OffsetY.value = offset_y;
  r = SAL_Kit_CallSlot(ctx->handlers.SetHeight, ctx, ctx->definition.Height.value);
  if (r != GC_ERR_SUCCESS) ctx->definition.OffsetY.value = previous;
  return Expect(r, kFunc, kLineOffsetYHeight);
}

int32_t SAL_CMV50000_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  return SAL_CMV_IsHeight_Settable(kFile, ctx, height, "SAL_CMV50000_IsHeight_Settable",
                                   kLineSettableCtx);
}

int32_t SAL_CMV50000_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  return SAL_CMV_IsOffsetY_Settable(kFile, ctx, offset_y, "SAL_CMV50000_IsOffsetY_Settable",
                                    kLineSettableCtx);
}

// ---------------------------------------------------------------------------
// Test pattern

namespace {

// Describes the sensor's pattern register to the shared CMV code: word 0 switches the pattern off
// and word 2 selects the ramp that training compares against.
constexpr SAL_CMV_SensorPattern kSensorPattern = {
    .sensor_register = SAL_CMV50000_SREG_TEST_PATTERN,
    .off_word = kPatternOffValue,
    .ramp_word = kPatternRampValue,
    .generator_function = "SAL_CMV50000_SetTestPatternGeneratorSelector",
    .line_generator_ctx = kLineGeneratorCtx,
    .line_generator_common = kLineGeneratorCommon,
    .pattern_function = "SAL_CMV50000_SetTestPattern",
    .acquiring_message = "SAL_CMV50000_SetTestPattern ERROR: acquisition is running\n",
    .line_pattern_ctx = kLinePatternCtx,
    .line_pattern_common = kLinePatternCommon,
    .line_pattern_write = kLinePatternWrite,
};

}  // namespace

int32_t SAL_CMV50000_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector) {
  return SAL_CMV_SetTestPatternGeneratorSelector(kFile, ctx, selector, kSensorPattern);
}

int32_t SAL_CMV50000_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  return SAL_CMV_SetTestPattern(kFile, ctx, pattern, kSensorPattern);
}

// ---------------------------------------------------------------------------
// Training

namespace {

// Passed as the user pointer through every attempt and the restore, so it has to outlive the
// SAL_Kit_Train call; it lives on the stack of SAL_CMV50000_Train.
struct TrainState {
  uint32_t length;         // L, the training length of the mode
  uint32_t saved_pattern;  // the TestPattern before the ramp
  bool step_failed;        // a step ended the training with its code
};

// The FPGA's compare of the sensor's ramp: armed with 2L - 2 and 2L - 1, the
// sequencer run, then up to kCompareReads reads 1 ms apart while busy, one
// more read for the result and the compare ended. Answers trained when the
// wait ended in time and the result shows no mismatch.
[[nodiscard]] int32_t CheckPattern(SAL_Context* ctx, TrainState* state, uint32_t attempt) {
  static const char* const kFunc = "SAL_CMV50000_Train";
  // The two arming words differ only in bit 0: for length 360 they are 718 and 719, for length 180
  // they are 358 and 359.
  int32_t r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV50000_REG_PATTERN_CHECK, 2 * state->length - 2);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineTrainCompare);
  Sleep(1);
  r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV50000_REG_PATTERN_CHECK, 2 * state->length - 1);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineTrainCompare);
  for (uint32_t command : kSequencerCommands) {
    r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV50000_SREG_SEQUENCER, command);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineTrainSequencer);
    Sleep(1);
  }

  uint32_t reads = 0;
  // Kept apart from the poll's own result: a compare that is still busy after 999 reads ends the
  // poll as done, so it leads to another attempt instead of ending the training with an error.
  bool ran_out = false;
  r = KvHardwareWait_Poll(ctx->op_timer, kFunc, kCompareRule, [&](bool* done) {
    uint32_t status = 0;
    const int32_t read = SAL_Kit_ReadCameraRegister(ctx, SAL_CMV50000_REG_PATTERN_CHECK, &status);
    ++reads;
    ran_out = (status & kCompareBusy) != 0 && reads >= kCompareReads;
    *done = (status & kCompareBusy) == 0 || ran_out;
    return read;
  });
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineTrainWait);
  uint32_t result = 0;
  // Read again after the wait so the mismatch bit comes from a finished compare. The 0 written
  // next ends the compare, also when the wait ran out, so the next attempt can arm it afresh.
  r = SAL_Kit_ReadCameraRegister(ctx, SAL_CMV50000_REG_PATTERN_CHECK, &result);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV50000_REG_PATTERN_CHECK, 0);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineTrainWait);

  // Both conditions are needed: a compare that never finished may show no mismatch bit, yet says
  // nothing about the pattern.
  if (!ran_out && (result & kCompareMismatch) == 0) return SAL_KIT_CHECK_TRAINED;
  KV_LOG(KV_DL_FATAL, "SAL_CMV50000_Train ERROR: Testpattern does not match - num retires left: %i\n",
         static_cast<int>(kTrainAttempts - 1 - attempt));
  // The count in the log is 19 - 1 - attempt, so attempt 0 reports 18 left and attempt 18 reports
  // 0.
  return SAL_KIT_CHECK_NOT_TRAINED;
}

// One attempt: channel training (a failure only fails the attempt), then
// the pattern compare.
[[nodiscard]] int32_t CheckAttempt(SAL_Context* ctx, void* user, uint32_t attempt) {
  auto* state = static_cast<TrainState*>(user);
  // The pattern is compared only when channel training succeeded. Its error code is dropped on
  // purpose of the retry: the attempt merely counts as failed.
  if (SAL_CMV_ChannelTrain(ctx) != GC_ERR_SUCCESS) return SAL_KIT_CHECK_NOT_TRAINED;
  const int32_t r = CheckPattern(ctx, state, attempt);
  // Error codes are negative, so this separates a broken register access from an answer of trained
  // or not trained. SAL_CMV50000_Train uses the flag to tell the two kinds of timeout apart.
  if (r < 0) state->step_failed = true;
  return r;
}

// The generator and the pattern as they were before the ramp.
[[nodiscard]] int32_t RestorePattern(SAL_Context* ctx, void* user, uint32_t) {
  auto* state = static_cast<TrainState*>(user);
  // The generator is chosen before the pattern, the same order in which the ramp was set up.
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.SetTestPatternGeneratorSelector, ctx,
                               SAL_CMV_SENSOR_GENERATOR);
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_CallSlot(ctx->handlers.SetTestPattern, ctx, state->saved_pattern);
  }
  if (r != GC_ERR_SUCCESS) {
    state->step_failed = true;
    // The camera may still run the ramp; the pattern to give back stays the
    // one before it, so that the next training (a retry) restores that one
    // rather than reading the ramp as the camera's own.
    ctx->sensor_test_pattern = state->saved_pattern;
    ctx->definition.TestPattern.value = state->saved_pattern;
    return Expect(r, "SAL_CMV50000_Train", kLineTrainRestore);
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_CMV50000_Train(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_CMV50000_Train";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineTrainCtx);
  // The training length comes from the current mode, so the mode table and index must be set
  // first. Initialize does this in SetContext before the sensor is started.
  const uint32_t* params = ModeParams(ctx);
  if (params == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "sensor_mode_params", kFunc, kLineTrainParams);
  }
  TrainState state{params[kFieldTrainLength], 0, false};
  SAL_Handlers& s = ctx->handlers;
  int32_t r = SAL_Kit_CallSlot(s.SetTestPatternGeneratorSelector, ctx, SAL_CMV_SENSOR_GENERATOR);
  // The pattern in use has to be read before the ramp replaces it, because the restore has no
  // other source for it.
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(s.GetTestPattern, ctx, &state.saved_pattern);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(s.SetTestPattern, ctx, SAL_CMV_PATTERN_RAMP);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineTrainPrepare);

  SAL_KitTrainPlan plan{};
  plan.attempts = kTrainAttempts;
  plan.check = CheckAttempt;
  plan.restore = RestorePattern;
  // The pattern is also restored when all 19 attempts failed, so the camera is not left sending
  // the ramp.
  plan.restore_when_exhausted = 1;
  plan.exhausted_text = "SAL_CMV50000_Initialize ERROR: Sensor training timeout\n";
  plan.exhausted_level = KV_DL_FATAL;
  // Every end of the training gives the pattern back (a step that ended the
  // attempts early too), so the next training keeps the camera's pattern,
  // not the ramp.
  r = SAL_Kit_Train(kFile, ctx, &plan, &state, kFunc, kLineTrainRun);
  // Every attempt failed: the training itself failed.
  if (r == GC_ERR_TIMEOUT && !state.step_failed) return GC_ERR_ERROR;
  // A timeout with step_failed set came from a step, such as a register access or the wait, and
  // keeps its own code here.
  return r;
}

// ---------------------------------------------------------------------------
// Sensor mode

int32_t SAL_CMV50000_UpdateSensorMode(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_CMV50000_UpdateSensorMode";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFunc, kLineModeCtx,
                                "SAL_CMV50000_UpdateSensorMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t* params = ModeParams(ctx);
  if (params == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "sensor_mode_params", kFunc, kLineModeParams);
  }
  SAL_CameraDefinition& d = ctx->definition;
  // A mode change drops any smaller window: size, maximum and sensor maximum are all set to the
  // mode's full frame, and both offsets return to 0. Mode 4, for example, gives 7920 x 3002.
  d.Width.value = d.Width.max = d.WidthMax.value = params[kFieldWidth];
  d.Height.value = d.Height.max = d.HeightMax.value = params[kFieldHeight];
  d.SensorHeight.inc = params[kFieldHeightIncrement];
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFunc,
                      kLineModeWindow);
  if (r != GC_ERR_SUCCESS) return r;

  const struct {
    uint32_t word;
    uint32_t value;
  } flags[] = {{SAL_CMV50000_SREG_BINNING_FLAG, params[kFieldBinning]},
               {SAL_CMV50000_SREG_PATTERN_FLAG, params[kFieldPattern]},
               {SAL_CMV50000_SREG_PATTERN_FLAG_2, params[kFieldPattern]},
               {SAL_CMV50000_SREG_HDEC_FLAG, params[kFieldHorizontalDecimation]}};
  // The colour-pattern flag goes to two registers. Vertical decimation has no entry here because
  // SetHeight carries it in the row window word.
  for (const auto& flag : flags) {
    r = SAL_Kit_WriteSensorRegister(ctx, flag.word, flag.value);
    if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeFlags);
  }
  const bool binning = params[kFieldBinning] != 0;
  // Only the limits change here; the stored line period keeps its value until the line period is
  // set again.
  d.SensorLinePeriod.min = binning ? SAL_CMV50000_BINNED_LINE_PERIOD_MIN : SAL_CMV50000_LINE_PERIOD_MIN;
  d.SensorLinePeriod.max = binning ? SAL_CMV50000_BINNED_LINE_PERIOD_MAX : SAL_CMV50000_LINE_PERIOD_MAX;

  // Runs after the mode flags are in the sensor, because the compare uses the length of the new
  // mode: 360 at full width, 180 at half width.
  r = Expect(SAL_CMV50000_Train(ctx), kFunc, kLineModeTrain);
  if (r != GC_ERR_SUCCESS) return r;
  // Modes 0 to 7 get 2. Modes 8 to 19 each set the binning or the horizontal decimation flag and
  // get 4.
  const uint32_t readout =
      params[kFieldBinning] != 1 && params[kFieldHorizontalDecimation] != 1 ? kReadoutFull
                                                                            : kReadoutReduced;
  r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV50000_REG_READOUT_MODE, readout);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeReadout);
  // The last argument is 1 only in the calls made after training; during start-up it stays 0 until
  // the sensor is trained.
  r = Expect(SAL_CMV_CFG(ctx, 1, 0, 1), kFunc, kLineModeCfg);
  if (r != GC_ERR_SUCCESS) return r;
  // The gain is set again because its companion value depends on binning. Selector 1 is chosen
  // first so that the matching limits apply, and it remains the selected one after a mode change.
  r = SAL_Kit_CallSlot(ctx->handlers.SetGainSelector, ctx, 1u);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(ctx->handlers.SetGain, ctx, d.Gain.value);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineModeGain);
  // Comes last because the frame delay depends on the height and binning of the new mode.
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, d.ExposureTime.value), kFunc,
                kLineModeExposure);
}

// ---------------------------------------------------------------------------
// Initialize

namespace {

// One step of the sensor start-up sequence: a banked write, then a pause.
struct StartStep {
  // A banked word as SplitWord reads it. A pause_ms of 0 goes straight on to the next write.
  uint32_t word;
  uint32_t value;
  uint32_t pause_ms;
};

// Shortens the table below; the length defaults to one byte, so only values spread over several
// registers name it.
[[nodiscard]] constexpr uint32_t W(uint32_t bank, uint32_t reg, uint32_t length = 1) {
  return SAL_CMV50000_Word(bank, reg, length);
}

// The sequence after the PLLs have locked.
constexpr StartStep kStartSequence[] = {
    {W(0, 3), 1, 100},   {W(3, 49), 0, 0},   {W(3, 14), 31, 0},  {W(3, 7), 63, 0},
    {W(3, 4), 63, 0},    {W(3, 5), 42, 10},  {W(3, 6), 21, 10},  {W(1, 60), 4, 1},
    {W(1, 74, 3), 0xFFFFF, 1},               {W(1, 65), 127, 1}, {W(1, 60), 15, 0},
    {W(1, 59), 5, 0},    {W(1, 116), 1, 0},  {W(3, 48), 1, 0},   {W(3, 21), 1, 0},
    {W(3, 22), 1, 0},    {W(3, 35), 255, 0}, {W(3, 36), 255, 0}, {W(3, 37), 255, 0},
    {W(3, 38), 255, 0},  {W(3, 39), 255, 0}, {W(3, 40), 255, 0}, {W(3, 41), 255, 0},
    {W(3, 42), 255, 0},  {W(3, 43), 3, 0},   {W(3, 44), 3, 0},   {W(3, 23), 255, 0},
    {W(3, 24), 255, 0},  {W(3, 25), 255, 0}, {W(3, 26), 255, 0}, {W(3, 27), 255, 0},
    {W(3, 28), 255, 0},  {W(3, 29), 255, 0}, {W(3, 30), 255, 0}, {W(3, 31), 3, 0},
    {W(3, 32), 3, 1},    {W(0, 78), 255, 0}, {W(1, 38, 2), SAL_CMV50000_GAIN_X1, 0},
    {W(0, 79, 2), 1, 0}, {W(0, 81), 0, 0},
};

// The binning and decimation features with their stored values, patterns
// first.
constexpr SAL_KitReapplyStep kModeSteps[] = {
    SAL_KIT_REAPPLY(BinningHorizontalPattern),    SAL_KIT_REAPPLY(BinningVerticalPattern),
    SAL_KIT_REAPPLY(DecimationHorizontalPattern), SAL_KIT_REAPPLY(DecimationVerticalPattern),
    SAL_KIT_REAPPLY(BinningVertical),             SAL_KIT_REAPPLY(BinningHorizontal),
    SAL_KIT_REAPPLY(DecimationVertical),          SAL_KIT_REAPPLY(DecimationHorizontal)};

// The window, exposure and pixel format with their stored values.
constexpr SAL_KitReapplyStep kWindowSteps[] = {
    SAL_KIT_REAPPLY(OffsetX),      SAL_KIT_REAPPLY(OffsetY),     SAL_KIT_REAPPLY(Width),
    SAL_KIT_REAPPLY(Height),       SAL_KIT_REAPPLY(ExposureTime), SAL_KIT_REAPPLY(PixelFormat)};

// The context's values of Initialize.
void SetContext(SAL_Context* ctx) {
  // These values have to be in place before the rest of Initialize, which trains with the mode
  // table and sends the stored exposure and modes to the hardware.
  SAL_CameraDefinition& d = ctx->definition;
  d.SensorLinePeriod.value = SAL_CMV50000_LINE_PERIOD_MIN;
  d.SensorLinePeriod.min = SAL_CMV50000_LINE_PERIOD_MIN;
  d.SensorLinePeriod.max = SAL_CMV50000_LINE_PERIOD_MAX;
  ctx->sensor_mode_table = SAL_CMV50000_SensorModes;
  ctx->sensor_mode_count = SAL_CMV50000_SENSOR_MODE_COUNT;
  ctx->sensor_mode_params = SAL_CMV50000_SensorModeParams;
  d.SensorBlackLevelOffsetRaw.value = 0;
  d.BinningSelector.value = 0;
  d.DecimationSelector.value = 0;
  d.ExposureMode.value = kExposureModeTimed;
  d.ExposureTime.value = kExposureDefault;
  d.InterlineExposureMode.value = 0;
  // Starts in mode 0: full frame, no binning or decimation, training length 360.
  ctx->sensor_mode_index = 0;
  SAL_CMV_SetRegisterWindow(ctx, 8);
  ctx->sensor_register_init_table = SAL_CMV50000_InitTable;
  // Taken from the table itself, so the size follows the rows really present and no reader runs
  // past a shorter table.
  ctx->sensor_register_init_table_size = sizeof(SAL_CMV50000_InitTable);
}

// 3 read from 0:115 eleven times within 99 reads, a yield before each.
[[nodiscard]] int32_t WaitPllLock(SAL_Context* ctx, const char* function) {
  uint32_t locked = 0;
  // Stops as soon as eleven reads have shown 3. With 88 other reads first, the last eleven can
  // still succeed; with 89 the limit of 99 is reached at ten hits and the wait fails. There is no
  // fixed time limit, as the duration depends on the register access.
  for (uint32_t read = 0; read < kPllReads && locked < kPllLockedReads; ++read) {
    Sleep(0);
    uint32_t status = 0;
    const int32_t r = SAL_Kit_ReadSensorRegister(ctx, SAL_CMV50000_SREG_PLL_STATUS, &status);
    if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitPll);
    if (status == kPllLocked) ++locked;
  }
  if (locked >= kPllLockedReads) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_FATAL, "SAL_CMV50000_Initialize ERROR: Sensor PLLs not locked correctly\n");
  return GC_ERR_ERROR;
}

// Supplies, clocks, the init rows, the PLLs, the start-up sequence and the
// training (the sensor is started).
[[nodiscard]] int32_t StartSensor(SAL_Context* ctx, const char* function) {
  // The order matters: the configuration is cleared before the supplies come up, the supplies
  // before the clocks, and the clocks before the first sensor register is written. The pauses let
  // each stage settle.
  int32_t r = Expect(SAL_CMV_CFG(ctx, 0, 0, 0), function, kLineInitIdle);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(10);
  r = SAL_CMV_PowerStageTable(ctx, SAL_CMV50000_PowerStage);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitPower);
  // SAL_Common_SetClock takes its frequencies by address, so the constants are copied into locals.
  float clock_in = kClockIn;
  float clock_out = kClockOut;
  float clock_sensor = kClockSensor;
  r = SAL_Common_SetClock(ctx, &clock_in, &clock_out, &clock_sensor);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitClock);
  Sleep(10);
  r = Expect(SAL_CMV_CFG(ctx, 1, 0, 0), function, kLineInitRun);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(100);

  // Written before the init rows; the start-up sequence follows only once the PLL status has been
  // confirmed.
  r = SAL_Kit_WriteSensorRegister(ctx, SAL_CMV50000_SREG_START_HOLD, 1);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitHold);
  r = Expect(SAL_CMV_InitRegisters(ctx), function, kLineInitRegisters);
  if (r != GC_ERR_SUCCESS) return r;
  r = WaitPllLock(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  for (const StartStep& step : kStartSequence) {
    // Stops at the first failed write, so a sensor that does not answer is not driven through the
    // rest of the sequence.
    r = SAL_Kit_WriteSensorRegister(ctx, step.word, step.value);
    if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitSequence);
    if (step.pause_ms != 0) Sleep(step.pause_ms);
  }

  SAL_CameraDefinition& d = ctx->definition;
  // Training comes after the complete start-up sequence, and the configuration with a last
  // argument of 1 follows only when it succeeded.
  r = Expect(SAL_CMV50000_Train(ctx), function, kLineInitTrain);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_WriteCameraRegister(ctx, SAL_CMV50000_REG_READOUT_MODE, kReadoutFull);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitReadout);
  r = Expect(SAL_CMV50000_SetExposureMode(ctx, d.ExposureMode.value), function,
             kLineInitExposureMode);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_CallSlot(ctx->handlers.SetInterlineExposureMode, ctx, d.InterlineExposureMode.value);
  if (r != GC_ERR_SUCCESS) return Expect(r, function, kLineInitInterline);
  r = Expect(SAL_CMV_CFG(ctx, 1, 0, 1), function, kLineInitTrained);
  if (r != GC_ERR_SUCCESS) return r;
  // Sends the stored binning and decimation to the now running sensor. It sits inside StartSensor,
  // so it is skipped together with the start when sensor initialisation is disabled.
  return SAL_Kit_Reapply(kFile, ctx, kModeSteps, sizeof(kModeSteps) / sizeof(kModeSteps[0]),
                         function, kLineInitModes);
}

}  // namespace

int32_t SAL_CMV50000_Initialize(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_CMV50000_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineInitCtx);
  // Runs before the common part so that the defaults and table pointers exist even when a later
  // step fails.
  SetContext(ctx);
  int32_t r = Expect(SAL_Common_Initialize(ctx), kFunc, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;
  // With sensor_init_disabled set, power, clocks, init rows and training are left out, but the
  // window, exposure, pixel format and test pattern below are still applied.
  if (ctx->sensor_init_disabled == 0) {
    r = StartSensor(ctx, kFunc);
    if (r != GC_ERR_SUCCESS) return r;
  }

  r = SAL_Kit_Reapply(kFile, ctx, kWindowSteps, sizeof(kWindowSteps) / sizeof(kWindowSteps[0]),
                      kFunc, kLineInitWindow);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The stored selector and pattern are set before their slots run, so the definition holds the
  // start values even if a slot fails.
  d.TestPatternGeneratorSelector.value = SAL_CMV_SENSOR_GENERATOR;
  r = SAL_Kit_CallSlot(ctx->handlers.SetTestPatternGeneratorSelector, ctx,
                       SAL_CMV_SENSOR_GENERATOR);
  if (r != GC_ERR_SUCCESS) return Expect(r, kFunc, kLineInitGenerator);
  d.TestPattern.value = SAL_CMV_PATTERN_OFF;
  r = SAL_Kit_CallSlot(ctx->handlers.SetTestPattern, ctx, SAL_CMV_PATTERN_OFF);
  return Expect(r, kFunc, kLineInitPattern);
}

// Replaces only the slots listed and leaves the rest as an earlier fill set them. The handlers
// here also call slots that are not assigned below, such as GetTestPattern and
// IsSensorBitDepth_Settable, so the general fills have to run first. A null context is ignored.
void SAL_CMV50000_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& s = ctx->handlers;
  s.UpdateSensorMode = &SAL_CMV50000_UpdateSensorMode;
  s.Initialize = &SAL_CMV50000_Initialize;
  s.GetExposureTime = &SAL_CMV50000_GetExposureTime;
  s.GetExposureTime_Min = &SAL_CMV50000_GetExposureTime_Min;
  s.GetExposureTime_Max = &SAL_CMV50000_GetExposureTime_Max;
  s.SetExposureTime = &SAL_CMV50000_SetExposureTime;
  s.SetExposureTimeSelector = &SAL_CMV50000_SetExposureTimeSelector;
  s.SetInterlineExposureMode = &SAL_CMV50000_SetInterlineExposureMode;
  s.SetExposureMode = &SAL_CMV50000_SetExposureMode;
  s.SetSensorLinePeriod = &SAL_CMV50000_SetSensorLinePeriod;
  s.GetSensorLinePeriod = &SAL_CMV50000_GetSensorLinePeriod;
  s.GetSensorLinePeriod_Min = &SAL_CMV50000_GetSensorLinePeriod_Min;
  s.GetSensorLinePeriod_Max = &SAL_CMV50000_GetSensorLinePeriod_Max;
  s.SetSensorBitDepth = &SAL_CMV50000_SetSensorBitDepth;
  s.SetGainSelector = &SAL_CMV50000_SetGainSelector;
  s.SetGain = &SAL_CMV50000_SetGain;
  s.GetGain = &SAL_CMV50000_GetGain;
  s.SetHeight = &SAL_CMV50000_SetHeight;
  s.IsHeight_Settable = &SAL_CMV50000_IsHeight_Settable;
  s.SetOffsetY = &SAL_CMV50000_SetOffsetY;
  s.IsOffsetY_Settable = &SAL_CMV50000_IsOffsetY_Settable;
  s.SetTestPattern = &SAL_CMV50000_SetTestPattern;
  s.SetTestPatternGeneratorSelector = &SAL_CMV50000_SetTestPatternGeneratorSelector;
  SAL_Common_Fill_BinningDecimation(ctx);
  // From here on, sensor register access through the slots uses the banked word format, so callers
  // must pass bank and length as well as the register.
  s.SetSensorRegister = &SAL_CMV50000_SetSensorRegister;
  s.GetSensorRegister = &SAL_CMV50000_GetSensorRegister;
}
