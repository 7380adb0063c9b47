// The LUX sensor family: the configuration word on register 64, the
// timing-generator program behind registers 77 and 78, the data-channel
// delays, exposure, line period, region, gain, test pattern and the sensor
// bring-up with its older variant.
#include "Layers/SAL/B/SAL_LUX.h"

#include <cmath>
#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// ---------------------------------------------------------------------------
// Tables

namespace {

// Per sensor type: configuration base word, test-pattern bit, row-wait base
// c, rows per program row b, line period minimum and maximum (clock
// cycles), register-65 field n of the bring-up and of the older bring-up,
// the delay of all channels at bring-up (0: the per-channel table).
constexpr SAL_LUX_SensorConstants kSensors[] = {
    {SAL_LUX_SENSOR_TYPE_13HS, 0x2002, false, 76, 2, 41.5, 291.5, 10, 11, 22},
    {SAL_LUX_SENSOR_TYPE_19HS, 0x20C2, true, 58, 2, 32.5, 282.5, 8, 9, 24},
    {SAL_LUX_SENSOR_TYPE_160, 0x20C2, true, 68, 1, 75.0, 575.0, 7, 7, 0},
};

}  // namespace

// Delay, mask of channels 0-39, mask of channels 40-79.
const SAL_LUX_ChannelDelay SAL_LUX160_ChannelDelays[6] = {
    {22, 0x4000, 0},
    {23, 0x1050, 0x8000000000},
    {24, 0xC00BFF0501, 0x2000000004},
    {25, 0x2FB400AAAE, 0x5000005401},
    {26, 0x40000000, 0x34A000150},
    {27, 0x1000000000, 0xCB5FFAAAA},
};

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_LUX"};
SAL_KIT_CHECKED_STEPS(kFile);

// Source lines quoted by the failure forms, one per check.
constexpr int kLineConfigureCtx = 112;
constexpr int kLineConfigureWrite = 141;
constexpr int kLineConfigurePoll = 146;
constexpr int kLineTimingCtx = 163;
constexpr int kLineTimingWrite = 204;
constexpr int kLineDelayCtx = 231;
constexpr int kLineDelayWrite = 240;
constexpr int kLineExposureModeCtx = 262;
constexpr int kLineExposureModeRead = 266;
constexpr int kLineExposureModeWrite = 268;
constexpr int kLineExposureCtx = 276;
constexpr int kLineExposureMin = 279;
constexpr int kLineExposureMax = 281;
constexpr int kLineExposureWrite = 299;
constexpr int kLineGetExposureCtx = 308;
constexpr int kLineGetExposureValue = 309;
constexpr int kLineLinePeriodCtx = 327;
constexpr int kLineLinePeriodTiming = 345;
constexpr int kLineLinePeriodExposure = 347;
constexpr int kLineGetLinePeriodCtx = 353;
constexpr int kLineGetLinePeriodValue = 354;
constexpr int kLineHeightSettableCtx = 378;
constexpr int kLineHeightCtx = 384;
constexpr int kLineHeightSettable = 386;
constexpr int kLineHeightStep = 396;
constexpr int kLineOffsetSettableCtx = 412;
constexpr int kLineOffsetCtx = 418;
constexpr int kLineOffsetSettable = 420;
constexpr int kLineOffsetHeight = 424;
constexpr int kLineGainSelectorCtx = 431;
constexpr int kLineGetGainCtx = 452;
constexpr int kLineGetGainValue = 453;
constexpr int kLineGetGainDigital = 456;
constexpr int kLineSetGainCtx = 470;
constexpr int kLineSetGainDigitalRead = 476;
constexpr int kLineSetGainDigitalWrite = 477;
constexpr int kLineSetGainReadBack = 481;
constexpr int kLineBitDepthCtx = 488;
constexpr int kLineBitDepthSettable = 490;
constexpr int kLineSelectorCtx = 501;
constexpr int kLineSelectorCommon = 504;
constexpr int kLinePatternCtx = 512;
constexpr int kLinePatternCommon = 517;
constexpr int kLinePatternConfigure = 527;
constexpr int kLineInitCtx = 548;
constexpr int kLineInitStep = 560;
constexpr int kLineLegacyCtx = 640;
constexpr int kLineLegacyStep = 655;

// Configuration word: the thermometer code of the analog gain step in bits
// 2-4, the sensor test pattern in bit 15.
constexpr uint32_t kGainCode2 = 0x4;
// Each doubling of the gain sets one more bit: none at gain 1, bit 2 at 2, bits 2-3 at 4, bits 2-4
// at 8. The base words in kSensors have these three bits clear, so adding a code to them never
// carries.
constexpr uint32_t kGainCode4 = 0xC;
constexpr uint32_t kGainCode8 = 0x1C;
constexpr uint32_t kTestPatternBit = 1u << 15;
constexpr uint32_t kPatternOff = 0;
// Together with kPatternOff, the only value SAL_LUX_SetTestPattern accepts while the generator
// selector is 0.
constexpr uint32_t kPatternSensor = 3;

// The poll of register 64: the bound is tested after each read and before
// the busy bit, a yield between reads.
constexpr KvPollRule kConfigRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_YIELD, 0, 1};

// field := value for a step that builds a program or a word from it; when
// the step fails, field gets the value the camera runs with back and the
// step's code is the answer.
template <typename T, typename Step>
[[nodiscard]] int32_t StoreFor(T& field, T value, Step&& step) {
  const T previous = field;
  // The step takes no argument and reads the field through the context, so the new value has to be
  // in place before it runs.
  field = value;
  const int32_t r = step();
  if (r != GC_ERR_SUCCESS) field = previous;
  return r;
}

// Timing-generator words.
constexpr uint32_t kRowWaitMax = 500;
// The line period limits in kSensors follow from this margin and kRowWaitMax: minimum x b = c + 7
// and maximum x b = c + 7 + 500. For the 19HS, 32.5 x 2 = 65 = 58 + 7 and 282.5 x 2 = 565 = 65 +
// 500. A change on one side needs the same change on the other.
constexpr uint32_t kRowWaitMargin = 7;
constexpr uint32_t kHeaderRows = 6;
constexpr uint32_t kWordsPerRow = 3;
// In this word and the ones below the low 12 bits are zero, because ProgramSensorRow adds the
// sensor row number there. A row of 4096 or more would carry into the code bits.
constexpr uint32_t kWordSelect = 0x3F000;
constexpr uint32_t kWordHeaderA = 0x4D000;
constexpr uint32_t kWordHeaderB = 0x4E000;
constexpr uint32_t kWordBody = 0x40000;
// Body rows alternate between the two additions: 0x45000 for even j, 0x4A000 for odd j.
constexpr uint32_t kWordBodyEven = 0x5000;
constexpr uint32_t kWordBodyOdd = 0xA000;
constexpr uint32_t kWordTail = 0x43000;
// The two tail rows use both additions, 0x47000 and 0x4B000; the parity of the body decides which
// comes first.
constexpr uint32_t kWordTailEven = 0x4000;
constexpr uint32_t kWordTailOdd = 0x8000;
constexpr uint32_t kWordWait = 0xF000;
// The wait count sits above the 0xF000 code. A row wait of 58 gives (58 << 16) + 0xF000 =
// 0x3AF000, before the row number is added.
constexpr uint32_t kRowWaitShift = 16;

// Delay command and strobes.
constexpr uint32_t kDelayLoad = 2;
// The delay starts at bit 3, above the load code 2, so delay 22 becomes 22 x 8 + 2 = 178.
constexpr uint32_t kDelayShift = 3;
constexpr uint32_t kAlignStep = 4;
// The number of the alignment step starts at bit 8, above code 4: the four commands are 0x004,
// 0x104, 0x204 and 0x304.
constexpr uint32_t kAlignStepShift = 8;
constexpr uint32_t kStrobeAll = 0xFFFFFFFFu;
// Delays 0 and SAL_LUX_MAX_DELAY are both valid, hence the one extra. It has to equal the array
// size that SAL_LUX_ChooseDelay takes.
constexpr uint32_t kDelayCount = SAL_LUX_MAX_DELAY + 1;
constexpr uint32_t kAlignSteps = 4;
// Compared with one 4-bit field of register 66 for each strobe group, see Align.
constexpr uint32_t kAlignedCode = 3;

// Register 65: W = (n << 12) + (n << 7) plus a low code.
constexpr uint32_t kInterfaceProbe = 4;
// Written in this order by StartInterface; the last one stays in register 65 until kInterfaceRun
// replaces it at the end of the bring-up.
constexpr uint32_t kInterfaceCodes[] = {4, 7, 3};
constexpr uint32_t kInterfaceRun = 51;
constexpr uint32_t kInterfaceShiftHigh = 12;
// The lowest set bit of W is bit 7 or higher, so the low codes, the largest being 51, fit in bits
// 0-6 without a carry.
constexpr uint32_t kInterfaceShiftLow = 7;

// Test image (register 86).
constexpr uint32_t kTestImageArm = 1;
constexpr uint32_t kTestImageCapture = 3;
constexpr uint32_t kTestImageOff = 0;
constexpr uint32_t kTestImageBusy = 0x1;
constexpr uint32_t kPixelMask = 0x3FF;
constexpr uint32_t kPixel0Shift = 2;
constexpr uint32_t kPixel1Shift = 12;
constexpr uint32_t kPixel0Good = 0;
constexpr uint32_t kPixel1Good = 1023;
constexpr uint32_t kTestImageReads19HS = 1000;
// This sensor pauses after each busy read, so 100 reads wait roughly 100 ms or longer; the 1000
// reads of the 19HS follow each other directly.
constexpr uint32_t kTestImageReads160 = 100;
constexpr uint32_t kCaptureRegisters = 4;

constexpr uint32_t kPauseMs = 1;
// A factor of one thousand. Dividing by it twice turns Hz into MHz, and multiplying by it once
// turns microseconds into nanoseconds.
constexpr float kMega = 1000.0f;
constexpr double kTicksPerUs = 1000.0 * 0.25;  // 4 ns ticks
constexpr float kLinePeriodOver = 1.0f;

const char* const kTestImageError = "SAL_LUX_InitializeSensor: Error - test image acquire\n";

// Gives up the time slice without any minimum wait. Where the hardware needs real time to pass,
// Pause is the one to use.
void Yield() { Sleep(0); }
void Pause() { (void)SAL_Common_BusyWaitMs(kPauseMs); }  // A pause: the wait always answers success

[[nodiscard]] uint32_t SensorType(const SAL_Context* ctx) { return DAL_GetAttrSensorType(ctx->DAL_context); }

// Answers a pointer into the constant table: it stays valid for the whole run and must not be
// freed. A type that is not in the table gives null, without a message.
const SAL_LUX_SensorConstants* ConstantsOf(uint32_t sensor_type) {
  for (const SAL_LUX_SensorConstants& s : kSensors) {
    if (s.sensor_type == sensor_type) return &s;
  }
  return nullptr;
}

// The constants of the context's sensor, or null after "<function> Error:
// Invalid sensor type".
const SAL_LUX_SensorConstants* ConstantsOrLog(SAL_Context* ctx, const char* function) {
  const SAL_LUX_SensorConstants* s = ConstantsOf(SensorType(ctx));
  if (s == nullptr) KV_LOG(KV_DL_ERROR, "%s Error: Invalid sensor type\n", function);
  return s;
}

// The entry of a handler refused while acquisition runs (-1005, message
// logged as given) that needs the sensor's constants (-1009 for a type
// outside the family).
[[nodiscard]] int32_t EnterIdle(SAL_Context* ctx, const char* function, int line, const char* acquiring_message,
                  const SAL_LUX_SensorConstants** constants) {
  // The guard has to come first, because the sensor type is read through ctx. When it refuses,
  // *constants is left as the caller set it.
  const int32_t r = SAL_Kit_GuardIdle(kFile, ctx, function, line, acquiring_message);
  if (r != GC_ERR_SUCCESS) return r;
  *constants = ConstantsOrLog(ctx, function);
  return *constants != nullptr ? GC_ERR_SUCCESS : GC_ERR_INVALID_PARAMETER;
}

[[nodiscard]] int32_t Write(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function, int line) {
  // The function name and line only feed the failure message; the code of the register access is
  // what the caller gets.
  return Expect(SAL_Common_WriteReg(ctx, reg, value), function, line);
}

[[nodiscard]] int32_t Read(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function, int line) {
  return Expect(SAL_Common_ReadReg(ctx, reg, value), function, line);
}

// The same value into each register, in the order given.
template <size_t N>
[[nodiscard]] int32_t WriteEach(SAL_Context* ctx, const uint32_t (&regs)[N], uint32_t value,
                  const char* function, int line) {
  // Stops at the first failure, so the registers before the failing one already hold the new
  // value. The order of the array is the order on the hardware.
  for (uint32_t reg : regs) {
    const int32_t r = Write(ctx, reg, value, function, line);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// The HIGH pair strobes channels 40-79 and the LOW pair channels 0-39; LO and HI are the two words
// of each 40-channel mask.
constexpr uint32_t kStrobesHigh[] = {SAL_LUX_REG_STROBE_HIGH_LO, SAL_LUX_REG_STROBE_HIGH_HI};
constexpr uint32_t kStrobesLow[] = {SAL_LUX_REG_STROBE_LOW_LO, SAL_LUX_REG_STROBE_LOW_HI};
constexpr uint32_t kStrobesHighFirst[] = {SAL_LUX_REG_STROBE_HIGH_LO, SAL_LUX_REG_STROBE_HIGH_HI,
                                          SAL_LUX_REG_STROBE_LOW_LO, SAL_LUX_REG_STROBE_LOW_HI};
// SetDataChannelsDelay pairs this array with its mask words by index, so the order here must match
// the order of words[] there.
constexpr uint32_t kStrobesLowFirst[] = {SAL_LUX_REG_STROBE_LOW_LO, SAL_LUX_REG_STROBE_LOW_HI,
                                         SAL_LUX_REG_STROBE_HIGH_LO, SAL_LUX_REG_STROBE_HIGH_HI};

// Strobes the registers: all ones, then zero.
template <size_t N>
[[nodiscard]] int32_t Strobe(SAL_Context* ctx, const uint32_t (&regs)[N], const char* function, int line,
               bool yield_between) {
  // The registers are raised together and then dropped together: every one gets all ones before
  // the first goes back to zero.
  int32_t r = WriteEach(ctx, regs, kStrobeAll, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  if (yield_between) Yield();
  return WriteEach(ctx, regs, 0, function, line);
}

[[nodiscard]] uint32_t DelayWord(uint32_t delay) { return (delay << kDelayShift) + kDelayLoad; }

[[nodiscard]] uint32_t InterfaceBase(uint32_t n) {
  // For n = 8 this is 0x8000 + 0x400 = 0x8400, for n = 7 it is 0x7000 + 0x380 = 0x7380.
  return (n << kInterfaceShiftHigh) + (n << kInterfaceShiftLow);
}

// A float as an unsigned count, toward zero; negative and NaN give 0.
[[nodiscard]] uint32_t ToCount(double value) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends
  // here.
  if (!(value > 0.0)) return 0;
  // Converting a double beyond the range of uint32_t is undefined in C++, so large values are
  // clamped before the cast.
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

[[nodiscard]] bool ProgramRowsFit(const SAL_LUX_SensorConstants& s, uint32_t height) {
  // The division drops a remainder: with two rows per program row, heights 1080 and 1081 both
  // count as 540 program rows.
  const uint32_t rows = height / s.rows_per_program_row;
  return rows >= SAL_LUX_TG_MIN_PROGRAM_ROWS && rows <= SAL_LUX_TG_MAX_PROGRAM_ROWS;
}

void LogProgramRange(const char* function, uint32_t height, const SAL_LUX_SensorConstants& s) {
  // The upper figure is the largest height whose quotient still equals the maximum. With b = 2 and
  // a limit of 540 it would be 541 x 2 - 1 = 1081.
  KV_LOG(KV_DL_ERROR, "%s ERROR: height %u is out of the timing generator's range (%u, %u)\n",
         function, height, SAL_LUX_TG_MIN_PROGRAM_ROWS * s.rows_per_program_row,
         (SAL_LUX_TG_MAX_PROGRAM_ROWS + 1) * s.rows_per_program_row - 1);
}

}  // namespace

// The quiet lookup: null means either no context or a sensor outside the family, and nothing is
// logged for either.
const SAL_LUX_SensorConstants* SAL_LUX_Constants(SAL_Context* ctx) {
  if (ctx == nullptr) return nullptr;
  return ConstantsOf(SensorType(ctx));
}

// ---------------------------------------------------------------------------
// Configuration word

uint32_t SAL_LUX_ConfigurationWord(const SAL_LUX_SensorConstants& s, float gain_step,
                                   uint32_t test_pattern) {
  // Worked example for the 19HS: base 0x20C2 with gain 4 gives 0x20CE, and with the sensor pattern
  // also on 0xA0CE.
  uint32_t word = s.config_base;
  // The exact float comparison works because WriteAnalogGain stores exactly 1, 2, 4 or 8. Any
  // other value leaves the base word, which is the code for gain 1.
  if (gain_step == 2.0f) {
    word += kGainCode2;
  } else if (gain_step == 4.0f) {
    word += kGainCode4;
  } else if (gain_step == 8.0f) {
    word += kGainCode8;
  }
  // The 13HS has no pattern bit in its constants, so for it pattern 3 leaves the word unchanged.
  if (s.test_pattern_bit && test_pattern == kPatternSensor) word |= kTestPatternBit;
  return word;
}

// Builds the word from the stored gain step and test pattern, writes it and polls the same
// register until the busy bit clears. Callers change the stored value first and take it back when
// this fails; StoreFor does both.
int32_t SAL_LUX_ConfigureSensor(SAL_Context* ctx) {
  static const char* const kFn = "SAL_LUX_ConfigureSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineConfigureCtx);
  const SAL_LUX_SensorConstants* s = ConstantsOrLog(ctx, kFn);
  if (s == nullptr) return GC_ERR_INVALID_PARAMETER;
  const uint32_t word = SAL_LUX_ConfigurationWord(*s, ctx->lux_analog_gain_step,
                                                  ctx->definition.TestPattern.value);
  const int32_t r = Write(ctx, SAL_LUX_REG_CONFIG, word, kFn, kLineConfigureWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // Gives the sensor a millisecond with the new word before the first status read.
  Pause();
  // The timer is tested before the busy bit: once it has run out the call
  // times out even when the sensor took the word.
  return Expect(KvHardwareWait_Poll(ctx->op_timer, kFn, kConfigRule,
                                    [ctx](bool* done) {
                                      uint32_t v = 0;
                                      // Only the busy bit decides; the word read back is not
                                      // compared with the word written.
                                      const int32_t rr =
                                          SAL_Common_ReadReg(ctx, SAL_LUX_REG_CONFIG, &v);
                                      *done = (v & SAL_LUX_CONFIG_BUSY) == 0;
                                      return rr;
                                    }),
                kFn, kLineConfigurePoll);
}

// ---------------------------------------------------------------------------
// Timing generator

uint32_t SAL_LUX_RowWait(const SAL_LUX_SensorConstants& s, float line_period_us, float clock_hz) {
  const float c = static_cast<float>(s.row_wait_base);
  // b rows times the line period in microseconds times the clock in Hz, divided by a million, is
  // the number of clock cycles one program row lasts.
  const float cycles =
      static_cast<float>(s.rows_per_program_row) * line_period_us * clock_hz / kMega / kMega;
  // Between the limits the result is simply the cycles less 7. For the 19HS at 100 MHz and a 1 us
  // line: 2 x 1 x 100 = 200 cycles, term 200 - 65 = 135, answer 58 + 135 = 193.
  const float term = cycles - (c + static_cast<float>(kRowWaitMargin));
  uint32_t extra = 0;
  // The clamp is done on the float, so a huge term never reaches the integer cast. A negative or
  // NaN term fails both tests and leaves extra at 0.
  if (term >= static_cast<float>(kRowWaitMax)) {
    extra = kRowWaitMax;
  } else if (term > 0.0f) {
    extra = static_cast<uint32_t>(term);
  }
  return s.row_wait_base + extra;
}

namespace {

// One program row: address to 77, data to 78.
[[nodiscard]] int32_t ProgramRow(SAL_Context* ctx, uint32_t address, uint32_t data, const char* function) {
  // The address has to be written first: it selects the program row that the data word goes into.
  const int32_t r = Write(ctx, SAL_LUX_REG_TG_ADDRESS, address, function, kLineTimingWrite);
  if (r != GC_ERR_SUCCESS) return r;
  return Write(ctx, SAL_LUX_REG_TG_DATA, data, function, kLineTimingWrite);
}

// The three words of one sensor row at address t.
[[nodiscard]] int32_t ProgramSensorRow(SAL_Context* ctx, uint32_t t, uint32_t row, uint32_t action,
                         uint32_t wait, const char* function) {
  // The three words are select, action and wait, in consecutive program rows, each with the same
  // sensor row number added.
  int32_t r = ProgramRow(ctx, t, kWordSelect + row, function);
  if (r == GC_ERR_SUCCESS) r = ProgramRow(ctx, t + 1, action + row, function);
  if (r == GC_ERR_SUCCESS) r = ProgramRow(ctx, t + 2, wait + row, function);
  return r;
}

}  // namespace

// Writes the complete row program from the stored Height, OffsetY, SensorLinePeriod and
// DeviceClockFrequency. It takes no values of its own, so a setter has to store the new one before
// the call and restore it on failure.
int32_t SAL_LUX_TimingGenerator(SAL_Context* ctx) {
  static const char* const kFn = "SAL_LUX_TimingGenerator";
  const SAL_LUX_SensorConstants* s = nullptr;
  int32_t r = EnterIdle(ctx, kFn, kLineTimingCtx,
                        "SAL_LUX_TimingGenerator ERROR: acquisition is running\n", &s);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t b = s->rows_per_program_row;
  // The program area holds 6 + 3 x (Height / b - 2) + 6 rows.
  if (!ProgramRowsFit(*s, d.Height.value)) {
    LogProgramRange(kFn, d.Height.value, *s);
    return GC_ERR_INVALID_VALUE;
  }

  // The whole area is cleared first, so that a program shorter than the one before it leaves no
  // old rows behind its end.
  for (uint32_t address = 0; address < SAL_LUX_TG_ROWS; ++address) {
    r = ProgramRow(ctx, address, 0, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }

  const uint32_t row_wait =
      SAL_LUX_RowWait(*s, d.SensorLinePeriod.value, d.DeviceClockFrequency.value);
  KV_LOG(KV_DL_TRACE, "\n\nRow Wait set to:%i\n", static_cast<int>(row_wait));
  const uint32_t wait = (row_wait << kRowWaitShift) + kWordWait;
  // The offset counts in program rows, rounded down: with b = 2 an offset of 100 or 101 gives f =
  // 50.
  const uint32_t f = d.OffsetY.value / b;

  // Two header rows fill addresses 0-5 and select rows f and f + 1; the body carries on at address
  // 6 with row f + 2.
  r = ProgramSensorRow(ctx, 0, f, kWordHeaderA, wait, kFn);
  if (r == GC_ERR_SUCCESS) r = ProgramSensorRow(ctx, 3, f + 1, kWordHeaderB, wait, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // For the 19HS with Height 1080 and OffsetY 0: 1080 / 2 - 2 = 538 body rows, at addresses 6 to
  // 1619, selecting rows 2 to 539.
  const uint32_t body_rows = d.Height.value / b - SAL_LUX_TG_MIN_PROGRAM_ROWS;
  for (uint32_t j = 0; j < body_rows; ++j) {
    const uint32_t action = kWordBody + ((j % 2 == 0) ? kWordBodyEven : kWordBodyOdd);
    r = ProgramSensorRow(ctx, kHeaderRows + kWordsPerRow * j, f + 2 + j, action, wait, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // The same row as the last body row, 0 + 1 + 538 = 539 in the example; both tail rows use it.
  const uint32_t u = f + 1 + body_rows;
  // The first address after the body: 6 + 3 x 538 = 1620 in the example. The tail takes six more
  // rows, so the program ends at 1625.
  const uint32_t t = kHeaderRows + kWordsPerRow * body_rows;
  const bool even = body_rows % 2 == 0;
  // Continues the alternation of the body. After an even number of body rows the last one was odd,
  // so the tail begins with the even code and ends with the odd one.
  const uint32_t p = even ? kWordTailEven : kWordTailOdd;
  const uint32_t q = even ? kWordTailOdd : kWordTailEven;
  r = ProgramSensorRow(ctx, t, u, kWordTail + p, wait, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  return ProgramSensorRow(ctx, t + kWordsPerRow, u, kWordTail + q, wait, kFn);
}

// ---------------------------------------------------------------------------
// Data-channel delays

int32_t SAL_LUX_SetDataChannelsDelay(SAL_Context* ctx, uint32_t delay, uint64_t low_mask,
                                     uint64_t high_mask) {
  static const char* const kFn = "SAL_LUX_SetDataChannelsDelay";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDelayCtx);
  // Without the limit a larger delay would run into higher bits of the command word. The request
  // is lowered with a warning and not refused.
  if (delay > SAL_LUX_MAX_DELAY) {
    KV_LOG(KV_DL_WARNING, "SAL_LUX_SetDataChannelsDelay: %d is limited by max: %d\n",
           static_cast<int>(delay), static_cast<int>(SAL_LUX_MAX_DELAY));
    delay = SAL_LUX_MAX_DELAY;
  }
  // The command only announces the delay. The strobe masks below then decide which channels take
  // it, so it must be written before them.
  int32_t r = Write(ctx, SAL_LUX_REG_DELAY_COMMAND, DelayWord(delay), kFn, kLineDelayWrite);
  if (r != GC_ERR_SUCCESS) return r;
  Pause();
  // Channel 0 is bit 1 of register 84: each mask goes in shifted by one.
  const uint32_t words[] = {static_cast<uint32_t>(low_mask << 1),
                            static_cast<uint32_t>(low_mask >> 31),
                            static_cast<uint32_t>(high_mask << 1),
                            static_cast<uint32_t>(high_mask >> 31)};
  for (size_t i = 0; i < std::size(kStrobesLowFirst); ++i) {
    r = Write(ctx, kStrobesLowFirst[i], words[i], kFn, kLineDelayWrite);
    if (r != GC_ERR_SUCCESS) return r;
  }
  Pause();
  // Drops all four strobes again, so that the next delay command reaches only the channels strobed
  // for it.
  return WriteEach(ctx, kStrobesLowFirst, 0, kFn, kLineDelayWrite);
}

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_LUX_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_LUX_SetExposureMode";
  const int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineExposureModeCtx,
                                      "SAL_LUX_SetExposureMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_CMV_WriteExposureMode(kFile, ctx, mode, kFn, kLineExposureModeRead,
                                   kLineExposureModeWrite);
}

namespace {

// Registers 79 and 80 of an exposure: its ticks and the rest of the frame.
struct ExposureWords {
  uint32_t exposure;
  uint32_t rest;
};

ExposureWords ExposureWordsOf(const SAL_CameraDefinition& d, float exposure_us) {
  // One microsecond less than asked, in 4 ns ticks.
  const double exposure_ticks = static_cast<double>((exposure_us - 1.0f) * kMega) * 0.25;
  // An exposure below 1 us gives negative ticks, which count as 0. For 1000 us: 999 x 1000 x 0.25
  // = 249750.
  const uint32_t e = ToCount(exposure_ticks);
  // The frame of Height + 4 lines.
  const double frame_ticks = static_cast<double>(static_cast<float>(d.Height.value + 4) *
                                                 d.SensorLinePeriod.value * kMega) *
                             0.25;
  // With Height 1080 and a 1 us line the frame is 1084 x 250 = 271000 ticks, so an exposure of
  // 1000 us leaves a rest of 21250.
  const uint32_t frame = ToCount(frame_ticks);
  // An exposure longer than the frame has a rest of 0. The test also keeps the unsigned
  // subtraction from wrapping.
  return {e, exposure_ticks > static_cast<double>(frame) ? 0 : frame - e};
}

}  // namespace

int32_t SAL_LUX_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static const char* const kFn = "SAL_LUX_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineExposureCtx);
  float min = 0.0f;
  float max = 0.0f;
  // The limits are asked through the handler slots and not read from the definition, so a sensor
  // that installs other limit handlers is checked against those.
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.GetExposureTime_Min, ctx, &min), kFn,
                     kLineExposureMin);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.GetExposureTime_Max, ctx, &max), kFn,
             kLineExposureMax);
  if (r != GC_ERR_SUCCESS) return r;
  // A request that is not a number is outside the range too.
  if (!(exposure_us >= min && exposure_us <= max)) {
    KV_LOG(KV_DL_ERROR, "SAL_LUX_SetExposureTime ERROR: exposure time is out of range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_CameraDefinition& d = ctx->definition;
  // Both words are worked out from the stored height and line period before the first write, so
  // they belong to the same frame.
  const ExposureWords words = ExposureWordsOf(d, exposure_us);
  r = Write(ctx, SAL_LUX_REG_EXPOSURE, words.exposure, kFn, kLineExposureWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = Write(ctx, SAL_LUX_REG_FRAME_REST, words.rest, kFn, kLineExposureWrite);
  if (r != GC_ERR_SUCCESS) {
    // Register 80 kept the rest of the exposure in force: 79 gets that
    // exposure's ticks back (whatever that answers), so the camera does not
    // expose for a time the caller was told failed.
    (void)SAL_Common_WriteReg(ctx, SAL_LUX_REG_EXPOSURE,
                              ExposureWordsOf(d, d.ExposureTime.value).exposure);
    return r;
  }
  // Stored only after both registers took their words; until then the old value is needed to put
  // register 79 back.
  d.ExposureTime.value = exposure_us;
  return GC_ERR_SUCCESS;
}

namespace {

constexpr SAL_KitGetter kExposureGetter = {"SAL_LUX_GetExposureTime", kLineGetExposureCtx,
                                           kLineGetExposureValue};
constexpr SAL_KitGetter kLinePeriodGetter = {"SAL_LUX_GetSensorLinePeriod",
                                             kLineGetLinePeriodCtx, kLineGetLinePeriodValue};

}  // namespace

// The three getters answer the stored definition, value, min or max, and read no register. They
// share one kExposureGetter, so their failure messages carry the same function name.
int32_t SAL_LUX_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  return SAL_Kit_Answer(kFile, ctx, exposure_us, kExposureGetter,
                        [](const SAL_Context& c) { return c.definition.ExposureTime.value; });
}

int32_t SAL_LUX_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us) {
  return SAL_Kit_Answer(kFile, ctx, exposure_us, kExposureGetter,
                        [](const SAL_Context& c) { return c.definition.ExposureTime.min; });
}

int32_t SAL_LUX_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us) {
  return SAL_Kit_Answer(kFile, ctx, exposure_us, kExposureGetter,
                        [](const SAL_Context& c) { return c.definition.ExposureTime.max; });
}

// ---------------------------------------------------------------------------
// Line period

int32_t SAL_LUX_SetSensorLinePeriod(SAL_Context* ctx, float line_period_us) {
  static const char* const kFn = "SAL_LUX_SetSensorLinePeriod";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineLinePeriodCtx,
                                "SAL_LUX_SetSensorLinePeriod ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_FeatureRangeF32& period = ctx->definition.SensorLinePeriod;
  float p = line_period_us;
  // A period that is too short is raised with a warning, while one that is too long is refused
  // further down.
  if (p < period.min) {
    KV_LOG(KV_DL_WARNING,
           "SAL_LUX_SetSensorLinePeriod Warning: Line period %fus was limited by min: %fus \n",
           static_cast<double>(p), static_cast<double>(period.min));
    p = period.min;
  }
  // Up to a microsecond over the maximum is taken as it is; a request that
  // is not a number is out of range.
  if (!(p <= period.max + kLinePeriodOver)) {
    KV_LOG(KV_DL_ERROR,
           "SAL_LUX_SetSensorLinePeriod ERROR: Line period %fus is out of range (%fus, %fus)\n",
           static_cast<double>(p), static_cast<double>(period.min),
           static_cast<double>(period.max));
    return GC_ERR_INVALID_VALUE;
  }
  // The program is built from the stored period.
  r = StoreFor(period.value, p,
               [&] { return Expect(SAL_LUX_TimingGenerator(ctx), kFn, kLineLinePeriodTiming); });
  if (r != GC_ERR_SUCCESS) return r;
  // Register 80 holds the rest of the frame, which depends on the line period, so the exposure has
  // to be written again after a change.
  return ApplyExposure(ctx, kFn, kLineLinePeriodExposure);
}

int32_t SAL_LUX_GetSensorLinePeriod(SAL_Context* ctx, float* line_period_us) {
  return SAL_Kit_Answer(kFile, ctx, line_period_us, kLinePeriodGetter,
                        [](const SAL_Context& c) { return c.definition.SensorLinePeriod.value; });
}

namespace {

// cycles / DeviceClockFrequency in microseconds.
[[nodiscard]] int32_t LinePeriodBound(SAL_Context* ctx, float* line_period_us, const char* function,
                        bool maximum) {
  // Checks the context and the output pointer before either is used; *line_period_us is written
  // only on success.
  const int32_t r = SAL_Kit_GuardGetter(kFile, ctx, line_period_us,
                                        {function, kLineGetLinePeriodCtx,
                                         kLineGetLinePeriodValue});
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_LUX_SensorConstants* s = ConstantsOrLog(ctx, function);
  if (s == nullptr) return GC_ERR_INVALID_PARAMETER;
  // For the 19HS at 100 MHz: 32.5 cycles give 0.325 us and 282.5 cycles give 2.825 us. The limits
  // move with the clock frequency, so they are computed on each call.
  const double cycles = maximum ? s->line_period_max_cycles : s->line_period_min_cycles;
  *line_period_us = static_cast<float>(
      cycles / static_cast<double>(ctx->definition.DeviceClockFrequency.value) * 1000.0 * 1000.0);
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_LUX_GetSensorLinePeriod_Min(SAL_Context* ctx, float* line_period_us) {
  return LinePeriodBound(ctx, line_period_us, "SAL_LUX_GetSensorLinePeriod_Min", false);
}

int32_t SAL_LUX_GetSensorLinePeriod_Max(SAL_Context* ctx, float* line_period_us) {
  return LinePeriodBound(ctx, line_period_us, "SAL_LUX_GetSensorLinePeriod_Max", true);
}

// ---------------------------------------------------------------------------
// Height and vertical offset

int32_t SAL_LUX_IsHeight_Settable(SAL_Context* ctx, uint32_t height) {
  return SAL_CMV_IsHeight_Settable(kFile, ctx, height, "SAL_LUX_IsHeight_Settable",
                                   kLineHeightSettableCtx);
}

namespace {

// The height and the program built from it, then what follows the program
// (exposure, ranges, stream size, header). *programmed: the timing generator
// took the program, so the height (and the offset it carries) are what the
// sensor runs with, whatever a later step answers.
[[nodiscard]] int32_t SetHeightProgram(SAL_Context* ctx, uint32_t height, bool* programmed) {
  static const char* const kFn = "SAL_LUX_SetHeight";
  *programmed = false;
  // Asked through the slot, so the check in force for this camera decides. It reads ctx->handlers,
  // so ctx must already be known not to be null; both callers test it.
  int32_t r = CheckSettable(ctx->handlers.IsHeight_Settable, ctx, height, kFn,
                            kLineHeightSettable);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_LUX_SensorConstants* s = nullptr;
  r = EnterIdle(ctx, kFn, kLineHeightCtx, "SAL_LUX_SetHeight ERROR: acquisition is running\n", &s);
  if (r != GC_ERR_SUCCESS) return r;
  // A height the timing generator cannot hold is refused before it is kept.
  if (!ProgramRowsFit(*s, height)) {
    LogProgramRange(kFn, height, *s);
    return GC_ERR_INVALID_VALUE;
  }
  // The program is built from the stored height.
  r = StoreFor(ctx->definition.Height.value, height,
               [&] { return Expect(SAL_LUX_TimingGenerator(ctx), kFn, kLineHeightStep); });
  if (r != GC_ERR_SUCCESS) return r;
  *programmed = true;
  // The frame length is Height + 4 lines, so the rest in register 80 is out of date as soon as the
  // height changes.
  r = ApplyExposure(ctx, kFn, kLineHeightStep);
  if (r == GC_ERR_SUCCESS) {
    // Runs after the new height is stored. From here on each step runs only if the one before
    // succeeded, and a failure no longer takes the height back.
    r = Expect(SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx), kFn, kLineHeightStep);
  }
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_UpdateStreamImageSize(ctx), kFn, kLineHeightStep);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Common_UpdateAPIHeaderDat(ctx), kFn, kLineHeightStep);
  return r;
}

}  // namespace

int32_t SAL_LUX_SetHeight(SAL_Context* ctx, uint32_t height) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_LUX_SetHeight", kLineHeightCtx);
  bool programmed = false;
  // The flag matters only to SAL_LUX_SetOffsetY; here the code alone is the answer.
  return SetHeightProgram(ctx, height, &programmed);
}

int32_t SAL_LUX_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y) {
  return SAL_CMV_IsOffsetY_Settable(kFile, ctx, offset_y, "SAL_LUX_IsOffsetY_Settable",
                                    kLineOffsetSettableCtx);
}

int32_t SAL_LUX_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static const char* const kFn = "SAL_LUX_SetOffsetY";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineOffsetCtx);
  // The check sees the new offset while the old one is still stored, so a refusal needs no
  // undoing.
  const int32_t r = CheckSettable(ctx->handlers.IsOffsetY_Settable, ctx, offset_y, kFn,
                                  kLineOffsetSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // The program takes the offset through the height. A height whose program
  // the timing generator refused gives the offset back; once it took the
  // program, the offset is what the sensor runs with and is kept, whatever a
  // later step answers.
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t previous = d.OffsetY.value;
  d.OffsetY.value = offset_y;
  bool programmed = false;
  int32_t step = GC_ERR_SUCCESS;
  // With the family's own SetHeight in the slot, the inner function is called directly, because
  // only it tells whether the program was taken.
  if (ctx->handlers.SetHeight == &SAL_LUX_SetHeight) {
    step = Expect(SetHeightProgram(ctx, d.Height.value, &programmed), kFn, kLineOffsetHeight);
  } else {
    // Another SetHeight handler gives no such answer: programmed stays false, and any failure puts
    // the previous offset back.
    step = CallSlot(ctx->handlers.SetHeight, ctx, d.Height.value, kFn, kLineOffsetHeight);
  }
  // Example: the program is taken but the stream size update fails. The caller gets that error and
  // the new offset stays, because the sensor already runs with it.
  if (step != GC_ERR_SUCCESS && !programmed) d.OffsetY.value = previous;
  return step;
}

// ---------------------------------------------------------------------------
// Gain

int32_t SAL_LUX_SetGainSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_LUX_SetGainSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGainSelectorCtx);
  SAL_CameraDefinition& d = ctx->definition;
  // The selector also sets the limits of Gain, and WriteAnalogGain clamps against them. The analog
  // range is linear 1 to 8, expressed in decibels.
  if (SAL_CMV_IsAnalogGainSelector(selector)) {
    d.Gain.min = SAL_LinearToDecibel(1.0);
    d.Gain.max = SAL_LinearToDecibel(8.0);
  } else if (selector == SAL_CMV_DIGITAL_GAIN_SELECTOR) {
    SAL_CMV_SetDigitalGainLimits(ctx);
  } else {
    // An unknown selector leaves both the stored selector and the gain limits as they were.
    return GC_ERR_NOT_IMPLEMENTED;
  }
  d.GainSelector.value = selector;
  return GC_ERR_SUCCESS;
}

namespace {

// The analog gain: the step of the linear gain (1, 2, 4 or 8).
[[nodiscard]] int32_t ReadAnalogGain(SAL_Context* ctx, float* gain_db) {
  *gain_db = SAL_LinearToDecibel(ctx->lux_analog_gain_step);
  return GC_ERR_SUCCESS;
}

[[nodiscard]] int32_t WriteAnalogGain(SAL_Context* ctx, float gain_db) {
  const SAL_FeatureRangeF32& range = ctx->definition.Gain;
  // A request that is not a number is raised to the minimum like a low one.
  float x = gain_db;
  if (!(x >= range.min)) x = range.min;
  if (x > range.max) x = range.max;
  const float g = SAL_DecibelToLinear(x);
  float step = 8.0f;
  // The thresholds lie halfway between neighbouring steps: 1.5, 3 and 6. A linear gain of 2.9
  // gives step 2, while 3.0 already gives 4.
  if (g < 1.5f) {
    step = 1.0f;
  } else if (g < 3.0f) {
    step = 2.0f;
  } else if (g < 6.0f) {
    step = 4.0f;
  }
  // The word is built from the stored step.
  return StoreFor(ctx->lux_analog_gain_step, step, [&] { return SAL_LUX_ConfigureSensor(ctx); });
}

// Plugs the two analog functions of this family into the shared gain code of SAL_CMV, along with
// the names and lines for its messages. The entries go by position, so their order must follow
// SAL_CMV_Gain.
constexpr SAL_CMV_Gain kGain = {
    ReadAnalogGain,      WriteAnalogGain,         SAL_LUX_GetGain,          "SAL_LUX_GetGain",
    kLineGetGainCtx,     kLineGetGainValue,       kLineGetGainDigital,      "SAL_LUX_SetGain",
    kLineSetGainCtx,     kLineSetGainDigitalRead, kLineSetGainDigitalWrite, kLineSetGainReadBack,
};

}  // namespace

int32_t SAL_LUX_SetGain(SAL_Context* ctx, float gain_db) {
  return SAL_CMV_SetGain(kFile, ctx, gain_db, kGain);
}

int32_t SAL_LUX_GetGain(SAL_Context* ctx, float* gain_db) {
  return SAL_CMV_GetGain(kFile, ctx, gain_db, kGain);
}

// ---------------------------------------------------------------------------
// Bit depth, test pattern and the sensor-register stubs

int32_t SAL_LUX_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static const char* const kFn = "SAL_LUX_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBitDepthCtx);
  int32_t r = CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth, kFn,
                            kLineBitDepthSettable);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineBitDepthCtx,
                        "SAL_LUX_SetSensorBitDepth ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // The depth is only stored; this handler writes no register.
  ctx->definition.SensorBitDepth.value = bit_depth;
  return GC_ERR_SUCCESS;
}

int32_t SAL_LUX_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_LUX_SetTestPatternGeneratorSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSelectorCtx);
  // Selector 0 stands for the sensor's own pattern, which SAL_LUX_SetTestPattern switches through
  // the configuration word, so the common handler is not involved.
  if (selector != 0) {
    const int32_t r = Expect(SAL_Common_SetTestPatternGeneratorSelector(ctx, selector), kFn,
                             kLineSelectorCommon);
    if (r != GC_ERR_SUCCESS) return r;
  }
  ctx->definition.TestPatternGeneratorSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_LUX_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static const char* const kFn = "SAL_LUX_SetTestPattern";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLinePatternCtx,
                                "SAL_LUX_SetTestPattern ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // A selector other than 0 sends the pattern to the common generator, and the sensor's
  // configuration word is left alone.
  if (d.TestPatternGeneratorSelector.value != 0) {
    r = Expect(SAL_Common_SetTestPattern(ctx, pattern), kFn, kLinePatternCommon);
    if (r != GC_ERR_SUCCESS) return r;
  } else {
    if (pattern != kPatternOff && pattern != kPatternSensor) {
      KV_LOG(KV_DL_ERROR, "SAL_LUX_SetTestPattern - ERROR: unsupported test pattern %d\n",
             static_cast<int>(pattern));
      return GC_ERR_NOT_IMPLEMENTED;
    }
    // The word is built from the stored pattern.
    r = StoreFor(d.TestPattern.value, pattern,
                 [&] { return Expect(SAL_LUX_ConfigureSensor(ctx), kFn, kLinePatternConfigure); });
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Needed for the branch through the common handler; on the sensor branch StoreFor has already
  // stored the same value.
  d.TestPattern.value = pattern;
  return GC_ERR_SUCCESS;
}

int32_t SAL_LUX_SetSensorRegister(SAL_Context*, uint32_t, uint32_t) { return GC_ERR_SUCCESS; }

// Answers success without touching the output, so the caller's variable keeps whatever it held.
int32_t SAL_LUX_GetSensorRegister(SAL_Context*, uint32_t, uint32_t*) { return GC_ERR_SUCCESS; }

// ---------------------------------------------------------------------------
// Bring-up

uint32_t SAL_LUX_ChooseDelay(const uint32_t (&scan)[SAL_LUX_MAX_DELAY + 1]) {
  uint32_t previous = 0;
  uint32_t run_start = 0;
  uint32_t run_length = 0;
  uint32_t best_start = 0;
  uint32_t best_length = 0;
  for (uint32_t d = 0; d < kDelayCount; ++d) {
    // The length counts the entries after the first of a run. If one value fills delays 5 to 11,
    // the start is 5, the length 6 and the answer 5 + 3 = 8. The last delay always ends the run,
    // otherwise a run reaching the end would never be compared.
    if (scan[d] == previous && d != SAL_LUX_MAX_DELAY) {
      ++run_length;
      continue;
    }
    // The run ends; the first longest one is kept.
    if (run_length > best_length) {
      best_length = run_length;
      best_start = run_start;
    }
    run_start = d;
    run_length = 0;
    previous = scan[d];
  }
  // If no two neighbouring entries are equal and the first is not 0, both values are still 0 and
  // the answer is delay 0.
  return best_start + (best_length >> 1);
}

namespace {

// Register 65 := W + 4, W + 7, W + 3, then register 81 := 1, 0; a yield
// after each write.
[[nodiscard]] int32_t StartInterface(SAL_Context* ctx, uint32_t w, const char* function, int line) {
  // For the 19HS in the normal bring-up, W = 0x8400 and the writes are 0x8404, 0x8407 and 0x8403.
  for (uint32_t code : kInterfaceCodes) {
    const int32_t r = Write(ctx, SAL_LUX_REG_INTERFACE, w + code, function, line);
    if (r != GC_ERR_SUCCESS) return r;
    Yield();
  }
  for (uint32_t command : {1u, 0u}) {
    const int32_t r = Write(ctx, SAL_LUX_REG_DELAY_COMMAND, command, function, line);
    if (r != GC_ERR_SUCCESS) return r;
    Yield();
  }
  return GC_ERR_SUCCESS;
}

// Clock 0 and 2 as given (0: off), clock 1 the sensor clock in MHz.
[[nodiscard]] int32_t SetClocks(SAL_Context* ctx, float clock_0, float clock_2, const char* function,
                  int line) {
  // Local copies, because SAL_Common_SetClock takes pointers; the stored frequency is in Hz and is
  // converted to MHz here.
  float c0 = clock_0;
  float c1 = ctx->definition.DeviceClockFrequency.value / kMega / kMega;
  float c2 = clock_2;
  return Expect(SAL_Common_SetClock(ctx, &c0, &c1, &c2), function, line);
}

[[nodiscard]] int32_t PowerUp(SAL_Context* ctx, const char* function, int line) {
  return Expect(SAL_CMV_PowerStageInit(ctx, static_cast<const PowerStageStep*>(
                                                ctx->power_stage_table),
                                       ctx->power_stage_table_size),
                function, line);
}

}  // namespace

// Probes the interface, powers the sensor up, then sets clocks, interface, fixed delays, one
// alignment step, timing program and configuration, and switches to the run code last. Unlike the
// older bring-up it measures nothing: the delays come from the constants. The first failing step
// ends it with that step's code.
int32_t SAL_LUX_InitializeSensor(SAL_Context* ctx) {
  static const char* const kFn = "SAL_LUX_InitializeSensor";
  const SAL_LUX_SensorConstants* s = nullptr;
  int32_t r = EnterIdle(ctx, kFn, kLineInitCtx,
                        "SAL_LUX_InitializeSensor ERROR: acquisition is running\n", &s);
  if (r != GC_ERR_SUCCESS) return r;

  // Firmware that does not read register 65 back takes the older bring-up.
  r = Write(ctx, SAL_LUX_REG_INTERFACE, kInterfaceProbe, kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  Yield();
  uint32_t probe = 0;
  // The value is kept until after the power-up, which both bring-ups need, and only then decides
  // between them.
  r = Read(ctx, SAL_LUX_REG_INTERFACE, &probe, kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = PowerUp(ctx, kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  Yield();
  // The older bring-up does no power-up of its own and relies on the one just done.
  if (probe == 0) return SAL_LUX_InitializeSensor_leg(ctx);

  const float clock_mhz = ctx->definition.DeviceClockFrequency.value / kMega / kMega;
  r = SetClocks(ctx, clock_mhz, 0.0f, kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  Yield();

  const uint32_t w = InterfaceBase(s->interface_n);
  r = StartInterface(ctx, w, kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;

  // Only the 160 has 0 here. Its channels need different delays, so each table row loads one delay
  // into the channels named by its masks.
  if (s->bring_up_delay == 0) {
    for (const SAL_LUX_ChannelDelay& row : SAL_LUX160_ChannelDelays) {
      r = Expect(SAL_LUX_SetDataChannelsDelay(ctx, row.delay, row.low_mask, row.high_mask), kFn,
                 kLineInitStep);
      if (r != GC_ERR_SUCCESS) return r;
    }
  } else {
    // One delay for all channels: 22 gives command 178 on the 13HS, 24 gives 194 on the 19HS.
    r = Write(ctx, SAL_LUX_REG_DELAY_COMMAND, DelayWord(s->bring_up_delay), kFn, kLineInitStep);
    if (r != GC_ERR_SUCCESS) return r;
    Pause();
    Yield();
    // All strobes stay high through a full pause before they drop, which is why this is not a call
    // to Strobe, whose only gap is an optional yield.
    r = WriteEach(ctx, kStrobesHighFirst, kStrobeAll, kFn, kLineInitStep);
    if (r != GC_ERR_SUCCESS) return r;
    Pause();
    Yield();
    r = WriteEach(ctx, kStrobesHighFirst, 0, kFn, kLineInitStep);
    if (r != GC_ERR_SUCCESS) return r;
    Yield();
  }

  // Alignment step 0.
  r = Write(ctx, SAL_LUX_REG_DELAY_COMMAND, kAlignStep, kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  Pause();
  Yield();
  r = Strobe(ctx, kStrobesLowFirst, kFn, kLineInitStep, true);
  if (r != GC_ERR_SUCCESS) return r;

  // Height, offset and line period must already be stored in the definition, because the program
  // is built from them.
  r = Expect(SAL_LUX_TimingGenerator(ctx), kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_LUX_ConfigureSensor(ctx), kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  Pause();
  // The run code comes last, after program and configuration are in place: 0x8400 + 51 = 0x8433
  // for the 19HS.
  return Write(ctx, SAL_LUX_REG_INTERFACE, w + kInterfaceRun, kFn, kLineInitStep);
}

namespace {

// How one attempt of the older bring-up ended.
enum class Attempt { kPassed, kNoTraining, kBadImage };

// Reads register 86 until its busy bit clears: up to reads reads, with
// pause_ms after each busy read. -1001 with the test-image message when it
// stays busy.
[[nodiscard]] int32_t WaitTestImage(SAL_Context* ctx, uint32_t reads, bool pause, uint32_t* word,
                      const char* function) {
  for (uint32_t i = 0; i < reads; ++i) {
    // *word keeps the last value read. On success that is the finished word, whose pixel fields
    // TestImageGood then examines.
    const int32_t r = Read(ctx, SAL_LUX_REG_TEST_IMAGE, word, function, kLineLegacyStep);
    if (r != GC_ERR_SUCCESS) return r;
    if ((*word & kTestImageBusy) == 0) return GC_ERR_SUCCESS;
    if (pause) Pause();
  }
  KV_LOG(KV_DL_ERROR, "%s", kTestImageError);
  return GC_ERR_ERROR;
}

// Two 10-bit pixels sit in bits 2-11 and 12-21; the first must be 0 and the second 1023. A word of
// 0x3FF000 passes, and the bits outside the two fields are ignored.
[[nodiscard]] bool TestImageGood(uint32_t word) {
  return ((word >> kPixel0Shift) & kPixelMask) == kPixel0Good &&
         ((word >> kPixel1Shift) & kPixelMask) == kPixel1Good;
}

// Loads one delay into every channel: register 81, then all four strobes.
[[nodiscard]] int32_t LoadDelayAll(SAL_Context* ctx, uint32_t delay, const char* function) {
  // The scan yields between these writes; this shorter form has no yield or pause of its own.
  const int32_t r = Write(ctx, SAL_LUX_REG_DELAY_COMMAND, DelayWord(delay), function,
                          kLineLegacyStep);
  if (r != GC_ERR_SUCCESS) return r;
  return Strobe(ctx, kStrobesHighFirst, function, kLineLegacyStep, false);
}

[[nodiscard]] int32_t SelectSensorPattern(SAL_Context* ctx, const char* function) {
  // Selector 0 has to come first: with any other selector SAL_LUX_SetTestPattern would go to the
  // common generator and not to the sensor.
  int32_t r = CallSlot(ctx->handlers.SetTestPatternGeneratorSelector, ctx, 0u, function,
                       kLineLegacyStep);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_LUX_SetTestPattern(ctx, kPatternSensor), function,
                                      kLineLegacyStep);
  if (r == GC_ERR_SUCCESS) r = Write(ctx, SAL_LUX_REG_TEST_IMAGE, kTestImageArm, function,
                                     kLineLegacyStep);
  return r;
}

// After a check that failed on the way: the capture and the sensor's
// pattern are switched off again (whatever these answer), so the images
// after a failed bring-up do not carry the pattern. The check's code is
// the answer.
[[nodiscard]] int32_t CloseTestImage(SAL_Context* ctx, int32_t r, const char* function) {
  // On success the caller has already switched both off and checked the answers, so nothing is
  // left to do.
  if (r == GC_ERR_SUCCESS) return r;
  (void)Write(ctx, SAL_LUX_REG_TEST_IMAGE, kTestImageOff, function, kLineLegacyStep);
  (void)SAL_LUX_SetTestPattern(ctx, kPatternOff);
  return r;
}

// Captures the test image and answers its word in *word; the sensor's
// pattern is switched off again afterwards.
[[nodiscard]] int32_t CheckTestImage19HS(SAL_Context* ctx, uint32_t* word, const char* function) {
  // Once a step has failed, the ones after it are skipped and r reaches CloseTestImage with the
  // first error. After a pass the stored test pattern is off, whatever it was before.
  int32_t r = SelectSensorPattern(ctx, function);
  if (r == GC_ERR_SUCCESS) r = Write(ctx, SAL_LUX_REG_TEST_IMAGE, kTestImageCapture, function,
                                     kLineLegacyStep);
  if (r == GC_ERR_SUCCESS) r = WaitTestImage(ctx, kTestImageReads19HS, false, word, function);
  if (r == GC_ERR_SUCCESS) r = Write(ctx, SAL_LUX_REG_TEST_IMAGE, kTestImageOff, function,
                                     kLineLegacyStep);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_LUX_SetTestPattern(ctx, kPatternOff), function,
                                      kLineLegacyStep);
  return CloseTestImage(ctx, r, function);
}

[[nodiscard]] int32_t CaptureTestImage160(SAL_Context* ctx, uint32_t* word, const char* function) {
  const int32_t r = Write(ctx, SAL_LUX_REG_TEST_IMAGE, kTestImageCapture, function,
                          kLineLegacyStep);
  // Each capture needs its own trigger, so this runs once per delay of the sweep and once more for
  // the delay that counts.
  if (r != GC_ERR_SUCCESS) return r;
  return WaitTestImage(ctx, kTestImageReads160, true, word, function);
}

// A diagnostic sweep over every delay (the capture words traced), then the
// test image at the chosen delay.
[[nodiscard]] int32_t CheckTestImage160(SAL_Context* ctx, uint32_t delay, uint32_t* word, const char* function) {
  // The sweep only feeds the trace: the captures overwrite *word each time, and the last one, at
  // the chosen delay, is the one the caller judges. A failed access during the sweep still ends
  // the check.
  int32_t r = SelectSensorPattern(ctx, function);
  if (r != GC_ERR_SUCCESS) return CloseTestImage(ctx, r, function);
  for (uint32_t d = 0; d < kDelayCount; ++d) {
    r = LoadDelayAll(ctx, d, function);
    if (r == GC_ERR_SUCCESS) r = CaptureTestImage160(ctx, word, function);
    if (r != GC_ERR_SUCCESS) return CloseTestImage(ctx, r, function);
    uint32_t capture[kCaptureRegisters] = {};
    for (uint32_t i = 0; i < kCaptureRegisters; ++i) {
      r = Read(ctx, SAL_LUX_REG_CAPTURE_FIRST + i, &capture[i], function, kLineLegacyStep);
      if (r != GC_ERR_SUCCESS) return CloseTestImage(ctx, r, function);
    }
    KV_LOG(KV_DL_TRACE, "%i\t%x\t%x\t%x\t%x\n", static_cast<int>(d), capture[0], capture[1],
           capture[2], capture[3]);
  }
  // The sweep leaves the largest delay loaded in every channel, so the chosen one has to be loaded
  // again before the deciding capture.
  r = LoadDelayAll(ctx, delay, function);
  if (r == GC_ERR_SUCCESS) r = CaptureTestImage160(ctx, word, function);
  if (r == GC_ERR_SUCCESS) r = Write(ctx, SAL_LUX_REG_TEST_IMAGE, kTestImageOff, function,
                                     kLineLegacyStep);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_LUX_SetTestPattern(ctx, kPatternOff), function,
                                      kLineLegacyStep);
  return CloseTestImage(ctx, r, function);
}

// The delay scan: every delay into every channel, register 66 read after
// each.
[[nodiscard]] int32_t ScanDelays(SAL_Context* ctx, uint32_t (&scan)[kDelayCount], const char* function) {
  for (uint32_t d = 0; d < kDelayCount; ++d) {
    // Each entry is the training status with the same delay in all channels, so scan[d] belongs to
    // delay d. SAL_LUX_ChooseDelay relies on that index.
    int32_t r = Write(ctx, SAL_LUX_REG_DELAY_COMMAND, DelayWord(d), function, kLineLegacyStep);
    if (r != GC_ERR_SUCCESS) return r;
    Yield();
    r = Strobe(ctx, kStrobesHighFirst, function, kLineLegacyStep, true);
    if (r != GC_ERR_SUCCESS) return r;
    Yield();
    r = Read(ctx, SAL_LUX_REG_TRAINING, &scan[d], function, kLineLegacyStep);
    if (r != GC_ERR_SUCCESS) return r;
    KV_LOG(KV_DL_TRACE, "%i\t%x\n", static_cast<int>(d), scan[d]);
  }
  return GC_ERR_SUCCESS;
}

// The chosen delay into channels 40-79, then into channels 0-39.
[[nodiscard]] int32_t ApplyDelay(SAL_Context* ctx, uint32_t delay, const char* function) {
  // Both groups are arrays of two registers and so have the same type, which lets one loop run
  // over pointers to them.
  for (const auto* group : {&kStrobesHigh, &kStrobesLow}) {
    // The command is written again for the second group, so each group is strobed straight after
    // its own load command.
    int32_t r = Write(ctx, SAL_LUX_REG_DELAY_COMMAND, DelayWord(delay), function,
                      kLineLegacyStep);
    if (r != GC_ERR_SUCCESS) return r;
    Yield();
    r = WriteEach(ctx, *group, kStrobeAll, function, kLineLegacyStep);
    if (r != GC_ERR_SUCCESS) return r;
    Yield();
    r = WriteEach(ctx, *group, 0, function, kLineLegacyStep);
    if (r != GC_ERR_SUCCESS) return r;
    if (group == &kStrobesHigh) Yield();
  }
  return GC_ERR_SUCCESS;
}

// Four alignment steps; a group that reads aligned is strobed no more.
[[nodiscard]] int32_t Align(SAL_Context* ctx, const char* function) {
  bool high_aligned = false;
  bool low_aligned = false;
  for (uint32_t k = 0; k < kAlignSteps; ++k) {
    int32_t r = Write(ctx, SAL_LUX_REG_DELAY_COMMAND, kAlignStep + (k << kAlignStepShift),
                      function, kLineLegacyStep);
    if (r != GC_ERR_SUCCESS) return r;
    Yield();
    // Two passes, all ones and then zero. The aligned flags do not change between them, so a group
    // that was raised is always dropped again.
    for (uint32_t value : {kStrobeAll, 0u}) {
      if (!high_aligned) r = WriteEach(ctx, kStrobesHigh, value, function, kLineLegacyStep);
      if (r == GC_ERR_SUCCESS && !low_aligned) {
        r = WriteEach(ctx, kStrobesLow, value, function, kLineLegacyStep);
      }
      if (r != GC_ERR_SUCCESS) return r;
    }
    uint32_t status = 0;
    r = Read(ctx, SAL_LUX_REG_TRAINING, &status, function, kLineLegacyStep);
    if (r != GC_ERR_SUCCESS) return r;
    // Bits 0-3 of the status belong to channels 40-79 and bits 4-7 to channels 0-39. A status of
    // 0x33 means both are aligned, 0x03 only the high group.
    if ((status & 0xF) == kAlignedCode) high_aligned = true;
    if (((status >> 4) & 0xF) == kAlignedCode) low_aligned = true;
  }
  return GC_ERR_SUCCESS;
}

// One attempt: interface start, delay scan and choice, alignment, timing
// generator and the test image of the sensor type.
[[nodiscard]] int32_t LegacyAttempt(SAL_Context* ctx, const SAL_LUX_SensorConstants& s, uint32_t w,
                      Attempt* outcome, const char* function) {
  // A failed register access comes back as a code, whereas a bad training or image comes back as
  // success with *outcome set. Only the second kind is tried again.
  int32_t r = StartInterface(ctx, w, function, kLineLegacyStep);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t scan[kDelayCount] = {};
  r = ScanDelays(ctx, scan, function);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t delay = SAL_LUX_ChooseDelay(scan);
  // The longest run may consist of a bad value, so the entry at the chosen delay is compared with
  // the good pattern before anything is built on it.
  if (scan[delay] != SAL_LUX_TRAINING_GOOD) {
    *outcome = Attempt::kNoTraining;
    return GC_ERR_SUCCESS;
  }
  r = ApplyDelay(ctx, delay, function);
  if (r == GC_ERR_SUCCESS) r = Align(ctx, function);
  // Each attempt writes the program anew, ahead of the test image. This is also where a running
  // acquisition or an unusable height stops the bring-up.
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_LUX_TimingGenerator(ctx), function, kLineLegacyStep);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  bool checked = true;
  if (s.sensor_type == SAL_LUX_SENSOR_TYPE_19HS) {
    r = CheckTestImage19HS(ctx, &word, function);
  } else if (s.sensor_type == SAL_LUX_SENSOR_TYPE_160) {
    r = CheckTestImage160(ctx, delay, &word, function);
  } else {
    // The 13HS has no image check: it passes once its delay is found and the steps after that
    // succeed.
    checked = false;
  }
  if (r != GC_ERR_SUCCESS) return r;
  *outcome = !checked || TestImageGood(word) ? Attempt::kPassed : Attempt::kBadImage;
  return GC_ERR_SUCCESS;
}

}  // namespace

// Finds the channel delay by measurement, trying the whole sequence several times, and then
// configures the sensor and switches to the run code. It expects the sensor to be powered, which
// SAL_LUX_InitializeSensor does before handing over.
int32_t SAL_LUX_InitializeSensor_leg(SAL_Context* ctx) {
  static const char* const kFn = "SAL_LUX_InitializeSensor_leg";
  KV_LOG(KV_DL_WARNING, "SAL_LUX_InitializeSensor Warning: Legacy InitializeSensor\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineLegacyCtx);
  const SAL_LUX_SensorConstants* s = ConstantsOrLog(ctx, kFn);
  if (s == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Clocks 0 and 2 are off here, while the normal bring-up runs clock 0 at the sensor clock.
  int32_t r = SetClocks(ctx, 0.0f, 0.0f, kFn, kLineLegacyStep);
  if (r != GC_ERR_SUCCESS) return r;
  Yield();
  // The older bring-up has its own field value: 9 instead of 8 for the 19HS, so W = 0x9000 + 0x480
  // = 0x9480.
  const uint32_t w = InterfaceBase(s->interface_n_legacy);

  Attempt outcome = Attempt::kNoTraining;
  for (uint32_t attempt = 0; attempt < SAL_LUX_LEGACY_ATTEMPTS; ++attempt) {
    r = LegacyAttempt(ctx, *s, w, &outcome, kFn);
    // A failed access ends the bring-up at once; the remaining attempts are for training and image
    // results only.
    if (r != GC_ERR_SUCCESS) return r;
    if (outcome == Attempt::kPassed) break;
  }
  // The outcome is that of the last attempt. If the first found no delay and the last a bad image,
  // the image is what gets reported.
  if (outcome == Attempt::kNoTraining) {
    KV_LOG(KV_DL_ERROR, "SAL_LUX_InitializeSensor_leg: Error - channel training\n");
    return GC_ERR_ERROR;
  }
  if (outcome == Attempt::kBadImage) {
    if (s->sensor_type == SAL_LUX_SENSOR_TYPE_19HS) {
      KV_LOG(KV_DL_ERROR, "SAL_LUX_InitializeSensor: Error - LUX19HS Line Alignment\n");
    }
    return GC_ERR_ERROR;
  }
  // For the 13HS this is the first configuration write of this bring-up; the other two already had
  // theirs when the test pattern was switched.
  r = Expect(SAL_LUX_ConfigureSensor(ctx), kFn, kLineLegacyStep);
  if (r != GC_ERR_SUCCESS) return r;
  return Write(ctx, SAL_LUX_REG_INTERFACE, w + kInterfaceRun, kFn, kLineLegacyStep);
}
