// The AR1820HS camera's clocks, frame timing, exposure, trigger and
// acquisition handlers.
#include "Layers/SAL/B/SAL_AR1820HS_Timing.h"

#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Layers/SAL/B/SAL_AR1820HS.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "platform/discard.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// Turns frame rates, exposure times and trigger settings into sensor and FPGA register writes, and
// starts and stops streaming. Handlers check the context, then use small register helpers that
// carry the handler's name for failure reports. The shared state is ctx->definition:
// SetExposureTime picks its timing from the trigger and shutter modes there, so ApplyTriggerMode
// stores them before calling it. CalculateAndSetSensorPLL sets frame length, clocks, line length
// and exposure in that order, since later steps read what earlier ones wrote. Several setters call
// others through ctx->handlers, so replacing a slot changes them too.
const SAL_SensorFile& kFile = SAL_AR1820HS_FILE;
// The failure forms of this file quote no source line.
constexpr int kLine = 0;

// Passed as the width with shift 0, these two make the field helpers below act on a complete
// register, so whole-register access needs no second path.
constexpr uint32_t kWholeSensor = SAL_AR1820HS_WHOLE_SENSOR_REGISTER;
constexpr uint32_t kWholeFpga = SAL_AR1820HS_WHOLE_FPGA_REGISTER;

// ---- arithmetic ----

// a / b on 32-bit words; a division by 0 gives 0.
[[nodiscard]] uint32_t Div(uint32_t a, uint32_t b) { return b != 0 ? a / b : 0; }
// a / b in float or double; a division by 0 gives 0.
float DivF(float a, float b) { return b != 0.0f ? a / b : 0.0f; }
// The double overload serves the rolling strobe, whose product is formed in double; the float one
// serves the rolling exposure word. The result of 0 lets both run with a clock of 0 MHz without a
// branch of their own.
double DivF(double a, double b) { return b != 0.0 ? a / b : 0.0; }

// A float or double as a 32-bit word: the fraction is cut off, NaN and
// negative values give 0, values beyond the range 0xFFFFFFFF.
[[nodiscard]] uint32_t SaturateToU32(double value) {
  // The test is negated so that NaN, which fails every ordering comparison, leaves here together
  // with 0 and the negative values.
  if (!(value > 0.0)) return 0;
  // Casting a floating value that does not fit the word is undefined, so the top is cut off first.
  // Infinity ends here as well: a frame rate of 0 turns into a wanted line length of 0xFFFFFFFF,
  // which the caller then caps.
  if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// ---- guards and register access with the failure forms ----

[[nodiscard]] int32_t Expect(int32_t code, const char* function) {
  return SAL_Kit_Expect(kFile, code, function, kLine);
}

[[nodiscard]] int32_t CtxZero(const char* function) { return SAL_Kit_CtxZero(kFile, function, kLine); }

// The context, then (where named) the output, then register access.
[[nodiscard]] int32_t Guard(SAL_Context* ctx, const char* function, const char* output_name = nullptr,
              const void* output = nullptr) {
  // Getters name their output so that the pointer is checked before a register is read into it;
  // setters leave the name null and have only the context and the register access checked.
  return SAL_Kit_Guard(kFile, ctx,
                       {.function = function,
                        .line_ctx = kLine,
                        .output_name = output_name,
                        .output = output,
                        .line_output = kLine,
                        .needs_registers = true});
}

// The value is given unshifted and bits is a width, not a mask: shift 7, bits 3 and value 2
// address bits 7 to 9 and put 2 there. The function name is the calling handler's, so a failure is
// reported under that handler and not under this helper.
[[nodiscard]] int32_t SetSensor(SAL_Context* ctx, uint32_t address, uint32_t shift, uint32_t bits,
                  uint32_t value, const char* function) {
  return Expect(SAL_AR1820HS_SetSensorRegisterBits(ctx, address, shift, bits, value), function);
}

[[nodiscard]] int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function) {
  return SetSensor(ctx, address, 0, kWholeSensor, value, function);
}

[[nodiscard]] int32_t GetSensor(SAL_Context* ctx, uint32_t address, uint32_t shift, uint32_t bits,
                  uint32_t* value, const char* function) {
  return Expect(SAL_AR1820HS_GetSensorRegisterBits(ctx, address, shift, bits, value), function);
}

[[nodiscard]] int32_t ReadSensor(SAL_Context* ctx, uint32_t address, uint32_t* value, const char* function) {
  return GetSensor(ctx, address, 0, kWholeSensor, value, function);
}

// The same contract as SetSensor for the camera logic: unshifted value, width in bits, the
// handler's name for the failure report.
[[nodiscard]] int32_t SetFpga(SAL_Context* ctx, uint32_t reg, uint32_t shift, uint32_t bits, uint32_t value,
                const char* function) {
  return Expect(SAL_AR1820HS_SetFPGARegisterBits(ctx, reg, shift, bits, value), function);
}

[[nodiscard]] int32_t WriteFpga(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function) {
  return SetFpga(ctx, reg, 0, kWholeFpga, value, function);
}

[[nodiscard]] int32_t GetFpga(SAL_Context* ctx, uint32_t reg, uint32_t shift, uint32_t bits, uint32_t* value,
                const char* function) {
  return Expect(SAL_AR1820HS_GetFPGARegisterBits(ctx, reg, shift, bits, value), function);
}

[[nodiscard]] int32_t ReadFpga(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function) {
  return GetFpga(ctx, reg, 0, kWholeFpga, value, function);
}

// One register step of a fixed sequence: a field of a sensor or camera
// logic register, or the shutter mode that a sequence stores.
enum class Space : uint8_t { kSensor, kFpga, kShutterMode };
// For kShutterMode only the value counts, and it goes to the definition instead of a register.
// Keeping it in the table ties the stored mode to the sequence: it changes only once the steps
// before it have succeeded.
struct Step {
  Space space;
  uint32_t reg;
  uint32_t shift;
  uint32_t bits;
  uint32_t value;
};

constexpr Step S(uint32_t reg, uint32_t shift, uint32_t bits, uint32_t value) {
  return {Space::kSensor, reg, shift, bits, value};
}
constexpr Step SW(uint32_t reg, uint32_t value) {
  return {Space::kSensor, reg, 0, kWholeSensor, value};
}
constexpr Step F(uint32_t reg, uint32_t shift, uint32_t bits, uint32_t value) {
  return {Space::kFpga, reg, shift, bits, value};
}
constexpr Step FW(uint32_t reg, uint32_t value) { return {Space::kFpga, reg, 0, kWholeFpga, value}; }
// Sets a single bit to 1. The tables first write the low 24 bits of the sequence register as one
// field and then add bits with this, so a bit step placed before the field step would be lost.
constexpr Step FBit(uint32_t reg, uint32_t bit) { return F(reg, bit, 1, 1); }

template <size_t N>
[[nodiscard]] int32_t RunSteps(SAL_Context* ctx, const Step (&steps)[N], const char* function) {
  // Steps run strictly in table order, and some tables write one field twice, so the order is part
  // of the setup. The first failure ends the run and leaves the earlier steps in the camera;
  // undoing them is left to SetTriggerMode, which applies the previous mode again.
  for (const Step& s : steps) {
    int32_t r = GC_ERR_SUCCESS;
    switch (s.space) {
      case Space::kSensor: r = SetSensor(ctx, s.reg, s.shift, s.bits, s.value, function); break;
      case Space::kFpga: r = SetFpga(ctx, s.reg, s.shift, s.bits, s.value, function); break;
      // This writes through ctx without a check, so the context must have been checked by the
      // handler that started the sequence.
      case Space::kShutterMode: ctx->definition.SensorShutterMode.value = s.value; break;
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---- fixed values ----

// The clock tree: register and value, written and read back in this order.
struct ClockSetting {
  // Order matters twice: it is the write order, and the position of an entry is its ClockIndex.
  uint32_t address;
  uint32_t value;
};
constexpr ClockSetting kClockTree[] = {
    {SAL_AR1820HS_SREG_PLL_MULTIPLIER, 100}, {SAL_AR1820HS_SREG_PRE_PLL_CLK_DIV, 4},
    {SAL_AR1820HS_SREG_VT_SYS_CLK_DIV, 1},   {SAL_AR1820HS_SREG_VT_PIX_CLK_DIV, 5},
    {SAL_AR1820HS_SREG_OP_SYS_CLK_DIV, 1},   {SAL_AR1820HS_SREG_OP_PIX_CLK_DIV, 12},
};
// These names index the values read back from kClockTree, so they must follow the order of that
// table. The assertion below catches a differing count but not two swapped entries.
enum ClockIndex { kM, kP, kVS, kVP, kOS, kOP, kClockCount };
static_assert(std::size(kClockTree) == kClockCount);

constexpr uint32_t kVideoClockWarning = 533000000;
// The references are in kHz so that the products stay within 32 bits: 100 * 104000 is 10400000,
// while the same product in Hz would be 10400000000 and overflow. The result is multiplied by 1000
// after the division.
constexpr uint32_t kVideoClockKhz = 104000;  // the reference clock in kHz, video branch
constexpr uint32_t kOutputClockKhz = 26000;  // the same for the output branch
constexpr uint32_t kClockBit = 6;            // 0x3064: video clock divisor select
constexpr uint32_t kOutputSelectShift = 8;   // 0x3016 bits 8-10
constexpr uint32_t kOutputSelectBits = 3;
constexpr uint32_t kRowIncrementBits = 6;    // 0x3040 bits 0-5
constexpr uint32_t kColumnIncrementShift = 6;  // 0x3040 bits 6-8
constexpr uint32_t kColumnIncrementBits = 3;
constexpr uint32_t kFrameBlankingUpdateBit = 3;  // 0x301A
constexpr uint32_t kBlankingSubsampled = 49;
constexpr uint32_t kBlankingFull = 61;
// The largest row count used for the exposure range: ExposureTime.max is the time of this many
// lines.
constexpr uint32_t kMaxIntegrationRows = 65535;

// Ticks per second for the frame period: 20 frames per second give a period of 5200000.
constexpr double kTicksPerSecond = 104000000.0;  // register 61's clock
constexpr float kSlowestFrameRate = 0.1f;

constexpr float kLongExposureUs = 100000.0f;
constexpr uint32_t kLongExposureBit = 14;  // 0x3180

// FPGA 67-69 while not triggered.
constexpr uint32_t kFreeRunExposureWord = 1000;
constexpr uint32_t kFreeRunTimingWord = 10;

// The factor that turns microseconds into units of the timing registers. The trigger setups write
// bits 0-23 of this register and leave this field out, so SetExposureTime can read it after any of
// them.
constexpr uint32_t kClockFactorShift = 24;  // FPGA 66 bits 24-31
constexpr uint32_t kClockFactorBits = 8;
// The strobe length and the strobe mode share one register. SetExposureTime writes the low 28 bits
// and the trigger setups write the two bits above, so neither touches the other's field.
constexpr uint32_t kStrobeBits = 28;        // FPGA 70 bits 0-27
constexpr uint32_t kStrobeModeShift = 28;   // FPGA 70 bits 28-29
constexpr uint32_t kRollingRows = 34;       // rows of the rolling exposure start
constexpr double kRollingStrobeLines = 41.2;
constexpr uint32_t kRollingStrobeTicks = 10;
constexpr uint32_t kGlobalResetUnit = 512;
constexpr uint32_t kGlobalExtraRows = 34;   // 0x3012 = output height + 34
constexpr uint32_t kGlobalReadoutRows = 44;
constexpr uint32_t kShortLineLength = 10240;

constexpr uint32_t kTriggerModeBit = 7;  // FPGA 30
constexpr uint32_t kTriggerSourceBits = 4;
constexpr uint32_t kTriggerActivationShift = 4;
constexpr uint32_t kTriggerActivationBits = 3;
constexpr uint32_t kTriggerOverlapShift = 8;
constexpr uint32_t kTriggerOverlapBits = 2;
constexpr uint32_t kTriggerSoftwareBit = 10;
constexpr uint32_t kTriggerSelectShift = 4;  // FPGA 26 bits 4-7
constexpr uint32_t kTriggerSelectBits = 4;
// The three limits are exclusive and tighter than the register fields: sources 0 to 3 are taken
// although four bits could hold 15, and activations 0 to 5 although three bits could hold 7.
constexpr uint32_t kSourceLimit = 4;
constexpr uint32_t kActivationLimit = 6;
constexpr uint32_t kOverlapLimit = 4;
// This must stay below kActivationLimit, since SetTriggerSource passes it through the activation
// setter, which would otherwise refuse it and so block every change of source.
constexpr uint32_t kActivationWhileSwitching = 5;
constexpr uint32_t kExposureModeTriggerWidth = 2;

// Layout of the delay word: bit 31 switches the delay on and bits 0-28 hold ticks. The ticks are
// the delay times 104 less 7, and the getter adds the 7 back: 1 us is stored as 97 ticks, the word
// 0x80000061, and reads back as (97 + 7) / 104 = 1.
constexpr uint32_t kDelayEnable = 0x80000000u;
constexpr uint32_t kDelayMinimumWord = 0x80000001u;
constexpr uint32_t kDelayTickMask = 0x1FFFFFFFu;
constexpr float kDelayMinimumUs = 0.08f;
constexpr float kDelayTicksPerUs = 104.0f;
constexpr float kDelayOffsetTicks = 7.0f;

constexpr uint32_t kAcquisitionModeContinuous = 2;
constexpr uint32_t kStreamEnableBit = 3;   // FPGA 2
constexpr uint32_t kStreamAbortBits = 0xAu;  // FPGA 2 bits 1 and 3
constexpr uint32_t kSensorStreamingBit = 2;  // 0x301A
constexpr uint32_t kSensorGateBit = 4;       // 0x30B4
constexpr uint32_t kStopDoneBit = 13;        // FPGA 66
// With a sleep of 1 ms before each read, one wait lasts at least 101 ms when the status does not
// come; a stop makes two such waits one after the other.
constexpr uint32_t kStopPolls = 101;
constexpr uint32_t kPackerBusyShift = 4;  // FPGA 113 bits 4-7
constexpr uint32_t kPackerBusyBits = 4;
constexpr uint32_t kStreamerIdleBit = 14;  // FPGA 7

// ---- the three trigger set-ups ----

constexpr Step kFreeRun[] = {
    S(SAL_AR1820HS_SREG_RESET, 8, 1, 0),
    S(SAL_AR1820HS_SREG_PIN_SELECT, 7, 3, 7),
    S(SAL_AR1820HS_SREG_PIN_SELECT, 13, 3, 7),
    F(SAL_AR1820HS_REG_SEQUENCE, 0, 24, 0x10000),
    FBit(SAL_AR1820HS_REG_SEQUENCE, 3),
    FBit(SAL_AR1820HS_REG_SEQUENCE, 5),
    F(SAL_AR1820HS_REG_TIMING_STROBE, kStrobeModeShift, 2, 0),
    {Space::kShutterMode, 0, 0, 0, 1},
};

// The low 24 bits of the sequence register end as 0x9001A: 0x10000 first, then bits 1, 4, 3 and
// 19. In the pin register the field at bit 7 passes through 2 and ends at 7, while the field at
// bit 13 goes from 7 to 2. Release and readout are set to 10 here because the rolling branch of
// SetExposureTime writes only the exposure and strobe words.
constexpr Step kTriggeredRolling[] = {
    S(SAL_AR1820HS_SREG_RESET, 8, 1, 1),
    S(SAL_AR1820HS_SREG_PIN_SELECT, 7, 3, 2),
    S(SAL_AR1820HS_SREG_PIN_SELECT, 7, 3, 7),
    S(SAL_AR1820HS_SREG_PIN_SELECT, 13, 3, 7),
    F(SAL_AR1820HS_REG_SEQUENCE, 0, 24, 0x10000),
    FBit(SAL_AR1820HS_REG_SEQUENCE, 1),
    FBit(SAL_AR1820HS_REG_SEQUENCE, 4),
    FBit(SAL_AR1820HS_REG_SEQUENCE, 3),
    FBit(SAL_AR1820HS_REG_SEQUENCE, 19),
    FW(SAL_AR1820HS_REG_TIMING_RELEASE, 10),
    FW(SAL_AR1820HS_REG_TIMING_READOUT, 10),
    F(SAL_AR1820HS_REG_TIMING_STROBE, kStrobeModeShift, 2, 2),
    S(SAL_AR1820HS_SREG_RESET, 8, 1, 1),
    S(SAL_AR1820HS_SREG_RESET, 11, 1, 1),
    S(SAL_AR1820HS_SREG_PIN_SELECT, 13, 3, 2),
    SW(SAL_AR1820HS_SREG_GLOBAL_SEQUENCE, 0x0800),
    SW(SAL_AR1820HS_SREG_GLOBAL_RESET, 0x9000),
    SW(SAL_AR1820HS_SREG_GLOBAL_A, 236),
    SW(SAL_AR1820HS_SREG_GLOBAL_B, 791),
    SW(SAL_AR1820HS_SREG_GLOBAL_C, 807),
};

// The low 24 bits of the sequence register end as 0x8001F: cleared first, then bits 0 to 4 and 19.
// The pin field at bit 7 ends at 2 as the very last step. The readout word 8192 is provisional,
// since SetExposureTime replaces it, and the values 9, 10 and 12 are read back there to work out
// the release time.
constexpr Step kTriggeredGlobalReset[] = {
    S(SAL_AR1820HS_SREG_RESET, 8, 1, 1),
    S(SAL_AR1820HS_SREG_PIN_SELECT, 7, 3, 2),
    S(SAL_AR1820HS_SREG_PIN_SELECT, 7, 3, 7),
    S(SAL_AR1820HS_SREG_PIN_SELECT, 13, 3, 7),
    F(SAL_AR1820HS_REG_SEQUENCE, 0, 24, 0),
    FBit(SAL_AR1820HS_REG_SEQUENCE, 0),
    FBit(SAL_AR1820HS_REG_SEQUENCE, 1),
    FBit(SAL_AR1820HS_REG_SEQUENCE, 2),
    FBit(SAL_AR1820HS_REG_SEQUENCE, 3),
    FBit(SAL_AR1820HS_REG_SEQUENCE, 19),
    FBit(SAL_AR1820HS_REG_SEQUENCE, 4),
    FW(SAL_AR1820HS_REG_TIMING_READOUT, 8192),
    F(SAL_AR1820HS_REG_TIMING_STROBE, kStrobeModeShift, 2, 0),
    S(SAL_AR1820HS_SREG_GLOBAL_CONTROL, 15, 1, 1),
    S(SAL_AR1820HS_SREG_GLOBAL_CONTROL, 12, 1, 1),
    SW(SAL_AR1820HS_SREG_GLOBAL_SEQUENCE, 0x6C00),
    SW(SAL_AR1820HS_SREG_GLOBAL_RESET, 0x9000),
    SW(SAL_AR1820HS_SREG_GLOBAL_A, 9),
    SW(SAL_AR1820HS_SREG_GLOBAL_B, 10),
    SW(SAL_AR1820HS_SREG_GLOBAL_C, 12),
    S(SAL_AR1820HS_SREG_PIN_SELECT, 7, 3, 2),
};

// ApplyTriggerMode and SetExposureTime both treat a triggered mode other than rolling as global
// reset, so a new shutter mode needs a branch in each of them.
constexpr uint32_t kShutterRolling = 1;
constexpr uint32_t kShutterGlobalReset = 2;
constexpr uint32_t kTriggerSelectorForcingGlobal = 1;

// Trigger selector and the code of FPGA 26 bits 4-7.
struct SelectorCode {
  uint32_t selector;
  uint32_t code;
};
// Selectors missing from this table are refused. The codes are not in selector order: selector 4
// is written as 0, selector 0 as 1.
constexpr SelectorCode kSelectorCodes[] = {{0, 1}, {2, 2}, {4, 0}};

// The storage bits of one pixel of the current format; 0 when unknown.
[[nodiscard]] uint32_t StorageBits(const SAL_Context* ctx) {
  // An unknown format yields 0 bits, which makes the computed data rate 0, so
  // CalculateAndSetSensorPLL then applies no data-rate bound.
  pixel_format_info_t info{};
  if (ImageBuffer::GetPixelInfoFromFormat(ctx->definition.PixelFormat.value, &info) != 0) return 0;
  return info.storage_bits;
}

// Reads a camera register up to 101 times, 1 ms before each read, until
// done(word); answers whether it came, or the read's failure.
template <typename Done>
[[nodiscard]] int32_t PollStatus(SAL_Context* ctx, uint32_t reg, Done done, bool* came, const char* function) {
  *came = false;
  // Running out of polls is no failure: the answer is success with *came false, and the caller
  // decides what a missing status means. A failed read ends the wait at once with its code.
  for (uint32_t i = 0; i < kStopPolls; ++i) {
    Sleep(1);
    uint32_t word = 0;
    const int32_t r = ReadFpga(ctx, reg, &word, function);
    if (r != GC_ERR_SUCCESS) return r;
    if (done(word)) {
      *came = true;
      return GC_ERR_SUCCESS;
    }
  }
  return GC_ERR_SUCCESS;
}

// Steps that all run, one failing or not: `first` keeps the first failure.
void Keep(int32_t* first, int32_t r) {
  // The step is an argument and has therefore run before this function is entered; only its code
  // may be dropped here. Writing the step behind a test of *first instead would skip it after a
  // failure.
  if (*first == GC_ERR_SUCCESS) *first = r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clocks and frame timing

GC_ERROR SAL_AR1820HS_Calculate_VT_OP_PIXEL_CLOCK(SAL_Context* ctx, uint32_t* vt_pixel_clock,
                                                  uint32_t* op_pixel_clock) {
  // Writes the clock tree, works out both pixel clocks from what the sensor then holds, and
  // refreshes the exposure range in the definition. With sensor initialisation disabled it answers
  // success and leaves the outputs and the range as they were, so callers must set their clock
  // variables to 0 beforehand. Either output may be null.
  static constexpr const char* kFn = "SAL_AR1820HS_Calculate_VT_OP_PIXEL_CLOCK";
  if (ctx == nullptr) return CtxZero(kFn);
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t clock[kClockCount] = {};
  for (size_t i = 0; i < kClockCount; ++i) {
    r = WriteSensor(ctx, kClockTree[i].address, kClockTree[i].value, kFn);
    // The clocks are computed from the value read back, not from the table, so they follow what
    // the sensor actually took.
    if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, kClockTree[i].address, &clock[i], kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  uint32_t b = 0;
  uint32_t op_select = 0;
  r = GetSensor(ctx, SAL_AR1820HS_SREG_CLOCK_SELECT, kClockBit, 1, &b, kFn);
  if (r == GC_ERR_SUCCESS) {
    r = GetSensor(ctx, SAL_AR1820HS_SREG_OP_CLOCK_SELECT, kOutputSelectShift, kOutputSelectBits,
                  &op_select, kFn);
  }
  if (r != GC_ERR_SUCCESS) return r;

  // A clear select bit doubles the divisor. With M = 100 and dividers 4, 1 and 5, the bit set
  // gives 10400000 / 20 = 520000 kHz, so 520 MHz; the bit clear gives 10400000 / 40, so 260 MHz.
  // The field is one bit wide, so the shift is 0 or 1.
  const uint32_t video_divisor = (clock[kP] * clock[kVS] * clock[kVP]) << (1 - b);
  const uint32_t vt = Div(clock[kM] * kVideoClockKhz, video_divisor) * 1000;
  // With select 1 the divisor is 12 * 1 * 4 * 1 = 48 and the clock 2600000 / 48 = 54166 kHz; the
  // fraction is cut before the step to Hz. A select of 0 makes the divisor 0 and the clock 0.
  const uint32_t op =
      Div(clock[kM] * kOutputClockKhz, clock[kOP] * op_select * clock[kP] * clock[kOS]) * 1000;
  // This only logs; the clock is used and handed out all the same.
  if (vt > kVideoClockWarning) {
    KV_LOG(KV_DL_FATAL, "SAL_AR1820HS_Calculate_VT_PIXEL_CLOCK vt_pixel_clock is too high\n");
  }

  uint32_t line_length = 0;
  r = ReadSensor(ctx, SAL_AR1820HS_SREG_LINE_LENGTH, &line_length, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Clock cycles per microsecond, so a line length in cycles divided by it is the line time in
  // microseconds. At 520 MHz a line of 5200 cycles gives a minimum of 10 us and a maximum of 5200
  // * 65535 / 520 = 655350 us. The range depends on the line length register and must be worked
  // out again after that register changes.
  const uint32_t mhz = vt / 1000000;
  d.ExposureTime.min = static_cast<float>(Div(line_length, mhz));
  d.ExposureTime.max = static_cast<float>(Div(line_length * kMaxIntegrationRows, mhz));
  // Triggered rolling shutter with vertical binning exposes over more rows.
  if (d.TriggerMode.value == 1 && d.SensorShutterMode.value == kShutterRolling &&
      d.BinningVertical.value == 2) {
    // Decimation values other than 1 and 2 leave the minimum at one line time. The factor applies
    // to the freshly computed minimum, so repeated calls do not pile it up.
    if (d.DecimationVertical.value == 1) d.ExposureTime.min *= 6;
    if (d.DecimationVertical.value == 2) d.ExposureTime.min *= 8;
  }
  if (vt_pixel_clock != nullptr) *vt_pixel_clock = vt;
  if (op_pixel_clock != nullptr) *op_pixel_clock = op;
  return GC_ERR_SUCCESS;
}

GC_ERROR SAL_AR1820HS_CalculateAndSetSensorFrameLengthLines(SAL_Context* ctx) {
  // Derives the frame length from the row window, the row increment and a blanking chosen by that
  // increment. The window and the read mode must be in the sensor before this runs, since all of
  // its inputs are read from registers.
  static constexpr const char* kFn = "SAL_AR1820HS_CalculateAndSetSensorFrameLengthLines";
  if (ctx == nullptr) return CtxZero(kFn);
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t row_increment = 0;
  r = GetSensor(ctx, SAL_AR1820HS_SREG_READ_MODE, 0, kRowIncrementBits, &row_increment, kFn);
  // The blanking register is written with bit 3 of the reset register cleared, and the bit is set
  // again afterwards. If clearing it fails, nothing else is written.
  if (r == GC_ERR_SUCCESS) r = SetSensor(ctx, SAL_AR1820HS_SREG_RESET, kFrameBlankingUpdateBit, 1, 0, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Bit 3 is set again also when the blanking write fails; that write's
  // code wins then.
  r = WriteSensor(ctx, SAL_AR1820HS_SREG_FRAME_BLANKING,
                  row_increment > 1 ? kBlankingSubsampled : kBlankingFull, kFn);
  Keep(&r, SetSensor(ctx, SAL_AR1820HS_SREG_RESET, kFrameBlankingUpdateBit, 1, 1, kFn));
  uint32_t blanking = 0;
  uint32_t first_row = 0;
  uint32_t last_row = 0;
  if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_FRAME_BLANKING, &blanking, kFn);
  if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_Y_START, &first_row, kFn);
  if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_Y_END, &last_row, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The window is inclusive, hence the + 1. Rows 8 to 3687 are 3680 rows: increment 1 divides by 1
  // and gives 3680 + 61 = 3741 lines, increment 3 divides by 2 and gives 1840 + 49 = 1889. An
  // increment of 0 makes the divisor 0, and the length is then the blanking alone.
  const uint32_t rows = Div(last_row + 1 - first_row, (row_increment + 1) / 2);
  return WriteSensor(ctx, SAL_AR1820HS_SREG_FRAME_LENGTH, rows + blanking, kFn);
}

GC_ERROR SAL_AR1820HS_CalculateAndSetSensorPLL(SAL_Context* ctx, float fps) {
  // Finds the line length that gives the wanted frame rate, bounds it by what the output, the
  // column window, the sensor and the data rate allow, and writes it. A rate that cannot be
  // reached is not refused: the line length is moved to the bound with a warning in the log.
  static constexpr const char* kFn = "SAL_AR1820HS_CalculateAndSetSensorPLL";
  if (ctx == nullptr) return CtxZero(kFn);
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  r = Expect(SAL_AR1820HS_CalculateAndSetSensorFrameLengthLines(ctx), kFn);
  uint32_t frame_length = 0;
  if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_FRAME_LENGTH, &frame_length, kFn);
  uint32_t vt = 0;
  uint32_t opc = 0;
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_AR1820HS_Calculate_VT_OP_PIXEL_CLOCK(ctx, &vt, &opc), kFn);
  uint32_t lmax = 0, blanking = 0, first_column = 0, last_column = 0, width = 0, ci = 0;
  if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_LINE_LENGTH_MAX, &lmax, kFn);
  if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_LINE_BLANKING_MIN, &blanking, kFn);
  if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_X_START, &first_column, kFn);
  if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_X_END, &last_column, kFn);
  if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_OUTPUT_WIDTH, &width, kFn);
  if (r == GC_ERR_SUCCESS) {
    r = GetSensor(ctx, SAL_AR1820HS_SREG_READ_MODE, kColumnIncrementShift, kColumnIncrementBits,
                  &ci, kFn);
  }
  if (r != GC_ERR_SUCCESS) return r;

  // The wanted line length; a rate of 0 wants an unbounded one.
  const float vt_f = static_cast<float>(vt);
  // At 520 MHz, 3741 lines and 20 frames per second the quotient is 6950.01; with the 1 added and
  // the fraction cut the line length is 6951. Adding 1 errs towards a longer line, so the frame
  // rate does not come out above the one asked for.
  const uint32_t wanted =
      SaturateToU32(vt_f / (static_cast<float>(frame_length) * fps) + 1.0f);
  // The shortest line: the output's transfer time, or the row window.
  const uint32_t by_output = SaturateToU32(static_cast<float>((width / 8 + 41) * 4) *
                                           (vt_f / (4.0f * static_cast<float>(opc))));
  // Columns actually read plus the least blanking: increment 1 keeps the full window, increment 3
  // halves it.
  const uint32_t by_window =
      Div(last_column + 1 - first_column, (ci + 1) / 2) + blanking;
  uint32_t shortest = by_output > by_window ? by_output : by_window;
  if (shortest < SAL_AR1820HS_LINE_LENGTH_FLOOR) shortest = SAL_AR1820HS_LINE_LENGTH_FLOOR;

  uint32_t line_length = wanted;
  if (line_length < shortest) {
    KV_LOG(KV_DL_WARNING, "SAL_AR1820HS_CalculateAndSetSensorPLL line_lenght_pck is too short\n");
    line_length = shortest;
  }
  // The upper bound is applied after the lower one, so lmax wins where the two conflict.
  if (line_length > lmax) {
    KV_LOG(KV_DL_WARNING, "SAL_AR1820HS_CalculateAndSetSensorPLL line_lenght_pck is too long\n");
    line_length = lmax;
  }
  // One line's bytes at the pixel clock may not pass the data-rate bound,
  // even above the largest line length.
  const float line_rate = static_cast<float>(width) * static_cast<float>(StorageBits(ctx)) *
                          0.125f * vt_f;
  // Bytes per line times lines per second: 4912 pixels of 8 bits at 520 MHz and 6951 cycles come
  // to about 367 million bytes per second. Above the limit, the line is stretched until the rate
  // meets it.
  if (line_rate / static_cast<float>(line_length) > SAL_AR1820HS_DATA_RATE_LIMIT) {
    line_length = SaturateToU32(line_rate / SAL_AR1820HS_DATA_RATE_LIMIT + 1.0);
    KV_LOG(KV_DL_WARNING, "SAL_AR1820HS_CalculateAndSetSensorPLL line_lenght_pck is too short\n");
  }
  r = WriteSensor(ctx, SAL_AR1820HS_SREG_LINE_LENGTH, line_length, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The new line length changes both the exposure range and the time of one row, so the stored
  // exposure has to be applied again. SetExposureTime runs the clock calculation once more and
  // thereby refreshes the range from the register just written.
  return Expect(SAL_AR1820HS_SetExposureTime(ctx, ctx->definition.ExposureTime.value), kFn);
}

int32_t SAL_AR1820HS_SetAcquisitionFrameRate(SAL_Context* ctx, float fps) {
  // Sets the FPGA frame period; the sensor's line and frame length are not touched here. In timing
  // mode 0 the period is written as 0 and the rate is merely kept in the definition, from where
  // SetAcquisitionTimingMode applies it when the mode changes.
  static constexpr const char* kFn = "SAL_AR1820HS_SetAcquisitionFrameRate";
  if (ctx == nullptr) return CtxZero(kFn);
  SAL_CameraDefinition& d = ctx->definition;
  // A new rate lies within the range the camera reports in either timing
  // mode: free run does not run at it, but keeps and answers it.
  const int32_t range = sal_common::RefuseNewFrameRateOutsideRange(ctx, fps, kFn);
  if (range != GC_ERR_SUCCESS) return range;
  uint32_t period = 0;
  if (d.AcquisitionTimingMode.value != 0) {
    const int32_t check = SAL_Kit_CallSlot(ctx->handlers.IsAcquisitionFrameRate_Settable, ctx, fps);
    if (check != GC_ERR_SUCCESS) return check;
    // Rates below 0.1 are raised to it and take the fixed longest period instead of a computed
    // one. Other rates divide the tick clock: 20 frames per second give 104000000 / 20 = 5200000.
    if (fps < kSlowestFrameRate) {
      fps = kSlowestFrameRate;
      period = SAL_AR1820HS_SLOWEST_PERIOD;
    } else {
      period = SaturateToU32(kTicksPerSecond / static_cast<double>(fps));
    }
  }
  int32_t r = WriteFpga(ctx, SAL_AR1820HS_REG_FRAME_PERIOD, period, kFn);
  uint32_t read_back = 0;
  if (r == GC_ERR_SUCCESS) r = ReadFpga(ctx, SAL_AR1820HS_REG_FRAME_PERIOD, &read_back, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored after the write and the read back have both succeeded, so a failed call leaves the
  // previous rate in the definition. For a rate below the slowest one, the raised value is what is
  // stored.
  d.AcquisitionFrameRate.value = fps;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_SetAcquisitionTimingMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_AR1820HS_SetAcquisitionTimingMode";
  if (ctx == nullptr) return CtxZero(kFn);
  // Only modes 0 and 2 exist here. Another value is refused before the definition changes.
  if (mode != 0 && mode != 2) {
    KV_LOG(KV_DL_FATAL, "SAL_AR1820HS_SetAcquisitionTimingMode ERROR: invalid timing mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The rate in force is applied again under the new mode; the mode is in
  // force only once the camera took that rate.
  const uint32_t previous = ctx->definition.AcquisitionTimingMode.value;
  // The mode has to be stored before the call, because the frame rate handler reads it from the
  // definition to choose between a period of 0 and a computed one.
  ctx->definition.AcquisitionTimingMode.value = mode;
  const int32_t r = SAL_Kit_CallSlot(ctx->handlers.SetAcquisitionFrameRate, ctx,
                                     ctx->definition.AcquisitionFrameRate.value);
  if (r != GC_ERR_SUCCESS) ctx->definition.AcquisitionTimingMode.value = previous;
  return r;
}

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_AR1820HS_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  // Clamps the exposure to the current range, writes it as a number of sensor rows and then sets
  // the FPGA timing for the trigger and shutter modes in the definition. Those modes must be
  // stored before the call, and in a triggered mode the setup sequence must have run, since its
  // global values are read back here.
  static constexpr const char* kFn = "SAL_AR1820HS_SetExposureTime";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;

  uint32_t vt = 0;
  // Also refreshes ExposureTime.min and max, so it has to come before the clamping below. With the
  // sensor disabled, vt stays 0 and the stored range is used unchanged.
  r = Expect(SAL_AR1820HS_Calculate_VT_OP_PIXEL_CLOCK(ctx, &vt, nullptr), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  float t = exposure_us;
  // The minimum is applied before the maximum, so the maximum wins if they cross. A clamped value
  // goes into the definition at once and stays there even if a later register write fails.
  if (t < d.ExposureTime.min) {
    t = d.ExposureTime.min;
    d.ExposureTime.value = t;
  }
  if (t > d.ExposureTime.max) {
    t = d.ExposureTime.max;
    d.ExposureTime.value = t;
  }
  // Exactly 100000 us still counts as short; the bit is set only above that and cleared again for
  // shorter exposures.
  r = SetSensor(ctx, SAL_AR1820HS_SREG_LONG_EXPOSURE, kLongExposureBit, 1,
                t > kLongExposureUs ? 1 : 0, kFn);
  uint32_t line_length = 0;
  if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_LINE_LENGTH, &line_length, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // Integration rows; a camera without the sensor gets none, and so does a
  // line length of 0.
  const uint32_t t_us = SaturateToU32(t);
  uint32_t mhz = 0;
  uint32_t rows = 0;
  if (ctx->sensor_init_disabled == 0) {
    mhz = vt / 1000000;
    // Whole rows only: 10000 us at 520 MHz are 5200000 cycles, and with 6951 cycles per line that
    // is 748 rows. The remainder is dropped, so the real exposure can be shorter than asked for by
    // up to one line.
    rows = Div(t_us * mhz, line_length);
  }
  r = WriteSensor(ctx, SAL_AR1820HS_SREG_INTEGRATION_ROWS, rows, kFn);
  if (r != GC_ERR_SUCCESS) return r;

  // Without a trigger the exposure rests on the integration rows alone, and the three FPGA words
  // get fixed values that do not depend on the exposure time.
  if (d.TriggerMode.value != 1) {
    r = WriteFpga(ctx, SAL_AR1820HS_REG_TIMING_EXPOSURE, kFreeRunExposureWord, kFn);
    if (r == GC_ERR_SUCCESS) r = WriteFpga(ctx, SAL_AR1820HS_REG_TIMING_RELEASE, kFreeRunTimingWord, kFn);
    if (r == GC_ERR_SUCCESS) r = WriteFpga(ctx, SAL_AR1820HS_REG_TIMING_READOUT, kFreeRunTimingWord, kFn);
  } else {
    uint32_t a = 0, b = 0, c = 0, k = 0;
    r = ReadSensor(ctx, SAL_AR1820HS_SREG_GLOBAL_A, &a, kFn);
    if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_GLOBAL_B, &b, kFn);
    if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_GLOBAL_C, &c, kFn);
    if (r == GC_ERR_SUCCESS) {
      r = GetFpga(ctx, SAL_AR1820HS_REG_SEQUENCE, kClockFactorShift, kClockFactorBits, &k, kFn);
    }
    if (r != GC_ERR_SUCCESS) return r;
    // Without the clock (M = 0) every quotient by M is 0.
    const float kf = static_cast<float>(k);
    const float lf = static_cast<float>(line_length);
    const float mf = static_cast<float>(mhz);
    if (d.SensorShutterMode.value == kShutterRolling) {
      // Exposure rows plus 34 rows for the rolling start, in microseconds times the factor k. With
      // k = 2, 748 rows, 6951 cycles and 520 MHz this is 19997.5 + 909.0, written as 20906.
      const float exposure = DivF(kf * static_cast<float>(rows) * lf, mf) +
                             DivF(static_cast<float>(kRollingRows) * lf * kf, mf);
      r = WriteFpga(ctx, SAL_AR1820HS_REG_TIMING_EXPOSURE, SaturateToU32(exposure), kFn);
      // The same units for 41.2 lines plus 10 us: with k = 2, 6951 cycles and 520 MHz it is 1101 +
      // 20 = 1121. Starting the product in double keeps it from wrapping in 32 bits.
      const uint32_t strobe =
          SaturateToU32(DivF(static_cast<double>(line_length) * k * kRollingStrobeLines, mhz)) +
          kRollingStrobeTicks * k;
      if (r == GC_ERR_SUCCESS) {
        r = SetFpga(ctx, SAL_AR1820HS_REG_TIMING_STROBE, 0, kStrobeBits, strobe, kFn);
      }
    } else {
      // With the setup's values 9, 10 and 12 the middle term is 7 * 512 / 520, cut to 6 us. An
      // exposure of 10000 us with k = 2 gives 10006 * 2 - 1000 = 19012. The 1000 taken off equals
      // the exposure word written next.
      const uint32_t release = (t_us + Div((a + b - c) * kGlobalResetUnit, mhz)) * k - 1000;
      r = WriteFpga(ctx, SAL_AR1820HS_REG_TIMING_RELEASE, release, kFn);
      if (r == GC_ERR_SUCCESS) r = WriteFpga(ctx, SAL_AR1820HS_REG_TIMING_EXPOSURE, kFreeRunExposureWord, kFn);
      uint32_t height = 0;
      if (r == GC_ERR_SUCCESS) r = ReadSensor(ctx, SAL_AR1820HS_SREG_OUTPUT_HEIGHT, &height, kFn);
      if (r == GC_ERR_SUCCESS) {
        // Replaces the row count written above: in global reset the exposure is set by the release
        // word, and the integration rows follow the output height instead.
        r = WriteSensor(ctx, SAL_AR1820HS_SREG_INTEGRATION_ROWS, height + kGlobalExtraRows, kFn);
      }
      // Up to 10240 cycles the word follows the line length alone: 6951 gives 9383. Longer lines
      // use the time of the output rows plus 44: 12000 cycles, 3680 rows and 520 MHz give 85938
      // us, times k.
      const uint32_t readout = line_length <= kShortLineLength
                                   ? line_length * 27 / 20
                                   : Div(line_length * (height + kGlobalReadoutRows), mhz) * k;
      if (r == GC_ERR_SUCCESS) r = WriteFpga(ctx, SAL_AR1820HS_REG_TIMING_READOUT, readout, kFn);
    }
  }
  if (r != GC_ERR_SUCCESS) return r;
  // The clamped value is stored with its fraction; only the register calculation works in whole
  // microseconds.
  d.ExposureTime.value = t;
  return GC_ERR_SUCCESS;
}

namespace {

// The sensor's trigger setup, the FPGA's trigger bit and the exposure timing
// of the mode.
[[nodiscard]] int32_t ApplyTriggerMode(SAL_Context* ctx, uint32_t mode, const char* kFn) {
  // Runs the complete setup of a mode without undoing anything on failure, which is why
  // SetTriggerMode can use it both for the change and for the way back.
  SAL_CameraDefinition& d = ctx->definition;
  // Starts every setup from a cleared global control. The global reset sequence sets bits 15 and
  // 12 in it afterwards; the other two rely on it staying 0.
  int32_t r = WriteSensor(ctx, SAL_AR1820HS_SREG_GLOBAL_CONTROL, 0, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (mode == 0) {
    r = RunSteps(ctx, kFreeRun, kFn);
  } else {
    if (d.TriggerSelector.value == kTriggerSelectorForcingGlobal) {
      d.SensorShutterMode.value = kShutterGlobalReset;
    }
    // The sequence is picked by the shutter mode in the definition, so a caller that wants another
    // shutter mode stores it there first, as SetSensorShutterMode does.
    r = d.SensorShutterMode.value == kShutterRolling ? RunSteps(ctx, kTriggeredRolling, kFn)
                                                      : RunSteps(ctx, kTriggeredGlobalReset, kFn);
  }
  if (r == GC_ERR_SUCCESS) r = SetFpga(ctx, SAL_AR1820HS_REG_TRIGGER, kTriggerModeBit, 1, mode, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Must be stored before the exposure is applied, since SetExposureTime chooses between free-run
  // and triggered timing by this value.
  d.TriggerMode.value = mode;
  return Expect(SAL_AR1820HS_SetExposureTime(ctx, d.ExposureTime.value), kFn);
}

}  // namespace

int32_t SAL_AR1820HS_SetTriggerMode(SAL_Context* ctx, uint32_t mode) {
  // Applies a trigger mode as a whole or goes back to the one before. The mode may equal the
  // current one: SetSensorShutterMode uses that to run the setup again with another shutter mode.
  static constexpr const char* kFn = "SAL_AR1820HS_SetTriggerMode";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (mode != 0 && mode != 1) {
    // The global control is cleared before the mode is looked at.
    r = WriteSensor(ctx, SAL_AR1820HS_SREG_GLOBAL_CONTROL, 0, kFn);
    return r != GC_ERR_SUCCESS ? r : GC_ERR_INVALID_PARAMETER;
  }
  SAL_CameraDefinition& d = ctx->definition;
  // A mode the camera did not take whole goes back to the one it ran, so
  // that the trigger bit read back names the exposure timing in force and a
  // retry is not taken for done.
  const uint32_t previous = d.TriggerMode.value;
  // Saved separately because a setup can change the shutter mode itself: the free-run sequence
  // stores rolling.
  const uint32_t previous_shutter = d.SensorShutterMode.value;
  r = ApplyTriggerMode(ctx, mode, kFn);
  // When the mode did not change there is no earlier trigger mode to return to, so the failure
  // goes straight back and the caller restores what it changed.
  if (r == GC_ERR_SUCCESS || previous == mode) return r;
  KV_LOG(KV_DL_ERROR, "%s: trigger mode %u not taken, back to %u\n", kFn, mode, previous);
  // Has to be restored before the previous setup runs, because that setup picks its sequence by
  // the shutter mode.
  d.SensorShutterMode.value = previous_shutter;
  // Best effort: the first failure is the answer whatever this does.
  kv_discard(ApplyTriggerMode(ctx, previous, kFn));
  return r;
}

int32_t SAL_AR1820HS_GetTriggerMode(SAL_Context* ctx, uint32_t* mode) {
  static constexpr const char* kFn = "SAL_AR1820HS_GetTriggerMode";
  const int32_t r = Guard(ctx, kFn, "value", mode);
  if (r != GC_ERR_SUCCESS) return r;
  // Answers from the trigger bit in the camera, not from the definition.
  return GetFpga(ctx, SAL_AR1820HS_REG_TRIGGER, kTriggerModeBit, 1, mode, kFn);
}

int32_t SAL_AR1820HS_SetSensorShutterMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_AR1820HS_SetSensorShutterMode";
  if (ctx == nullptr) return CtxZero(kFn);
  const int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsSensorShutterMode_Settable, ctx, mode);
  if (r != GC_ERR_SUCCESS) return r;
  // The trigger setup reads the shutter mode from the definition; a setup
  // that fails gives the mode it ran with back.
  const uint32_t previous = ctx->definition.SensorShutterMode.value;
  // With trigger mode 0 the free-run sequence stores rolling again, which agrees with the settable
  // check: that one lets global reset through only in a triggered mode.
  ctx->definition.SensorShutterMode.value = mode;
  const int32_t applied = SAL_AR1820HS_SetTriggerMode(ctx, ctx->definition.TriggerMode.value);
  if (applied != GC_ERR_SUCCESS) ctx->definition.SensorShutterMode.value = previous;
  return applied;
}

int32_t SAL_AR1820HS_IsSensorShutterMode_Settable(SAL_Context* ctx, uint32_t mode) {
  if (ctx == nullptr) return CtxZero("SAL_AR1820HS_IsSensorShutterMode_Settable");
  if (mode == kShutterRolling) return GC_ERR_SUCCESS;
  // Global reset depends on the trigger sequence, so it can be chosen only after the trigger mode
  // has been switched on.
  if (mode == kShutterGlobalReset && ctx->definition.TriggerMode.value != 0) return GC_ERR_SUCCESS;
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_AR1820HS_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  if (ctx == nullptr) return CtxZero("SAL_AR1820HS_SetExposureMode");
  // The check in the slot decides alone. While the slot holds this file's IsExposureMode_Settable,
  // which refuses whatever it is asked, the stored mode does not change here.
  const int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsExposureMode_Settable, ctx, mode);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_IsExposureMode_Settable(SAL_Context* ctx, uint32_t) {
  if (ctx == nullptr) return CtxZero("SAL_AR1820HS_IsExposureMode_Settable");
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

int32_t SAL_AR1820HS_GetExposureMode_Capab(SAL_Context* ctx, uint32_t* capability) {
  return SAL_Kit_Answer(kFile, ctx, capability,
                        {"SAL_AR1820HS_GetExposureMode_Capab", kLine, kLine},
                        [](const SAL_Context&) { return 0u; });
}

int32_t SAL_AR1820HS_GetExposureMode(SAL_Context* ctx, uint32_t* mode) {
  return SAL_Kit_Answer(kFile, ctx, mode, {"SAL_AR1820HS_GetExposureMode", kLine, kLine},
                        [](const SAL_Context& c) { return c.definition.ExposureMode.value; });
}

// ---------------------------------------------------------------------------
// Trigger

int32_t SAL_AR1820HS_SetTriggerSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr const char* kFn = "SAL_AR1820HS_SetTriggerSelector";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  for (const SelectorCode& s : kSelectorCodes) {
    if (s.selector != selector) continue;
    // The register comes first and the definition second, so a failed write leaves the old
    // selector stored. An unknown selector changes neither.
    r = SetFpga(ctx, SAL_AR1820HS_REG_TRIGGER_SELECT, kTriggerSelectShift, kTriggerSelectBits,
                s.code, kFn);
    if (r != GC_ERR_SUCCESS) return r;
    ctx->definition.TriggerSelector.value = selector;
    return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_FATAL, "SAL_AR1820HS_SetTriggerSelector Error: Invalid trigger selector\n");
  return GC_ERR_INVALID_PARAMETER;
}

int32_t SAL_AR1820HS_SetTriggerSource(SAL_Context* ctx, uint32_t source) {
  static constexpr const char* kFn = "SAL_AR1820HS_SetTriggerSource";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (source >= kSourceLimit) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTriggerSource Error: Invalid trigger source\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The source switches with the input's activation set aside; the
  // activation comes back also when the switch fails (the switch's code
  // wins then).
  SAL_Handlers& h = ctx->handlers;
  // The activation is read before anything is changed, so a failed read can return directly with
  // nothing to restore.
  uint32_t activation = 0;
  r = Expect(SAL_Kit_CallSlot(h.GetTriggerActivation, ctx, &activation), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(h.SetTriggerActivation, ctx, kActivationWhileSwitching), kFn);
  if (r == GC_ERR_SUCCESS) r = SetFpga(ctx, SAL_AR1820HS_REG_TRIGGER, 0, kTriggerSourceBits, source, kFn);
  // Runs after a failure too, so the input is not left with the temporary activation 5. Both
  // setter calls go through the slot, so its range check applies to the restored value as well.
  Keep(&r, Expect(SAL_Kit_CallSlot(h.SetTriggerActivation, ctx, activation), kFn));
  return r;
}

int32_t SAL_AR1820HS_GetTriggerSource(SAL_Context* ctx, uint32_t* source) {
  static constexpr const char* kFn = "SAL_AR1820HS_GetTriggerSource";
  const int32_t r = Guard(ctx, kFn, "value", source);
  if (r != GC_ERR_SUCCESS) return r;
  return GetFpga(ctx, SAL_AR1820HS_REG_TRIGGER, 0, kTriggerSourceBits, source, kFn);
}

int32_t SAL_AR1820HS_SetTriggerActivation(SAL_Context* ctx, uint32_t activation) {
  static constexpr const char* kFn = "SAL_AR1820HS_SetTriggerActivation";
  const int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (activation >= kActivationLimit) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTriggerActivation Error: Invalid trigger activation\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  return SetFpga(ctx, SAL_AR1820HS_REG_TRIGGER, kTriggerActivationShift, kTriggerActivationBits,
                 activation, kFn);
}

int32_t SAL_AR1820HS_GetTriggerActivation(SAL_Context* ctx, uint32_t* activation) {
  static constexpr const char* kFn = "SAL_AR1820HS_GetTriggerActivation";
  const int32_t r = Guard(ctx, kFn, "value", activation);
  if (r != GC_ERR_SUCCESS) return r;
  return GetFpga(ctx, SAL_AR1820HS_REG_TRIGGER, kTriggerActivationShift, kTriggerActivationBits,
                 activation, kFn);
}

int32_t SAL_AR1820HS_SetTriggerOverlap(SAL_Context* ctx, uint32_t overlap) {
  static constexpr const char* kFn = "SAL_AR1820HS_SetTriggerOverlap";
  const int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (overlap >= kOverlapLimit) {
    KV_LOG(KV_DL_FATAL, "SAL_Common_SetTriggerOverlap Error: Invalid trigger overlap\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  return SetFpga(ctx, SAL_AR1820HS_REG_TRIGGER, kTriggerOverlapShift, kTriggerOverlapBits, overlap,
                 kFn);
}

int32_t SAL_AR1820HS_GetTriggerOverlap(SAL_Context* ctx, uint32_t* overlap) {
  static constexpr const char* kFn = "SAL_AR1820HS_GetTriggerOverlap";
  const int32_t r = Guard(ctx, kFn, "value", overlap);
  if (r != GC_ERR_SUCCESS) return r;
  return GetFpga(ctx, SAL_AR1820HS_REG_TRIGGER, kTriggerOverlapShift, kTriggerOverlapBits, overlap,
                 kFn);
}

int32_t SAL_AR1820HS_TriggerSoftware(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_AR1820HS_TriggerSoftware";
  const int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Trigger width takes the exposure from the length of the trigger signal, which a single
  // software pulse cannot give.
  if (ctx->definition.ExposureMode.value == kExposureModeTriggerWidth) {
    KV_LOG(KV_DL_ERROR,
           "SAL_Common_TriggerSoftware Error: not implemented for ExposureMode==TriggerWidth\n");
    return GC_ERR_NOT_IMPLEMENTED;
  }
  // Writes a 1 to bit 10 and nothing here writes it back to 0.
  return SetFpga(ctx, SAL_AR1820HS_REG_TRIGGER, kTriggerSoftwareBit, 1, 1, kFn);
}

int32_t SAL_AR1820HS_SetTriggerDelay(SAL_Context* ctx, float delay_us) {
  static constexpr const char* kFn = "SAL_AR1820HS_SetTriggerDelay";
  // Refused while an acquisition runs; the settable check and the register access come after that.
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLine,
                                "SAL_Common_SetTriggerDelay ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_CallSlot(ctx->handlers.IsTriggerDelay_Settable, ctx, delay_us);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  r = ReadFpga(ctx, SAL_AR1820HS_REG_TRIGGER_DELAY, &word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Zero is tested first, as it would otherwise fall under the minimum and switch the delay on.
  // Only bit 31 is cleared, which is why the current word is read beforehand.
  if (delay_us == 0.0f) {
    word &= ~kDelayEnable;  // off; the tick count stays
  } else if (delay_us < kDelayMinimumUs) {
    KV_LOG(KV_DL_WARNING,
           "SAL_Common_SetTriggerDelay Warning: Trigger delay value: %f us was limited by min: %f\n",
           static_cast<double>(delay_us), static_cast<double>(kDelayMinimumUs));
    // Enable plus one tick, the same word that the formula gives at the minimum itself: 0.08 * 104
    // - 7 is 1.32, cut to 1. A request of 0.05 us therefore reads back as 8 / 104, about 0.077 us.
    word = kDelayMinimumWord;
  } else {
    // The fused multiply-add rounds once instead of twice. A delay of 1 us gives 97 ticks, which
    // with the enable bit is 0x80000061.
    word = SaturateToU32(std::fmaf(delay_us, kDelayTicksPerUs, -kDelayOffsetTicks)) | kDelayEnable;
  }
  return WriteFpga(ctx, SAL_AR1820HS_REG_TRIGGER_DELAY, word, kFn);
}

int32_t SAL_AR1820HS_GetTriggerDelay(SAL_Context* ctx, float* delay_us) {
  static constexpr const char* kFn = "SAL_AR1820HS_GetTriggerDelay";
  int32_t r = Guard(ctx, kFn, "value", delay_us);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  r = ReadFpga(ctx, SAL_AR1820HS_REG_TRIGGER_DELAY, &word, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  *delay_us = (word & kDelayEnable) != 0
                  ? (static_cast<float>(word & kDelayTickMask) + kDelayOffsetTicks) / kDelayTicksPerUs
                  : 0.0f;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_InitializeTrigger(SAL_Context* ctx, uint32_t selector) {
  static constexpr const char* kFn = "SAL_AR1820HS_InitializeTrigger";
  if (ctx == nullptr) return CtxZero(kFn);
  SAL_Handlers& h = ctx->handlers;
  // Brings one trigger to its defaults through the slots: free run, source 0, activation 0,
  // overlap 2, delay off. The first failure ends the chain, and the settings already made stay.
  // The source comes before the activation, since changing the source sets and restores the
  // activation itself.
  int32_t r = Expect(SAL_Kit_CallSlot(h.SetTriggerSelector, ctx, selector), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Kit_CallSlot(h.SetTriggerMode, ctx, 0u), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Kit_CallSlot(h.SetTriggerSource, ctx, 0u), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Kit_CallSlot(h.SetTriggerActivation, ctx, 0u), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Kit_CallSlot(h.SetTriggerOverlap, ctx, 2u), kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_Kit_CallSlot(h.SetTriggerDelay, ctx, 0.0f), kFn);
  return r;
}

// ---------------------------------------------------------------------------
// Acquisition

int32_t SAL_AR1820HS_SetAcquisitionFrameCount(SAL_Context* ctx, uint32_t count) {
  static constexpr const char* kFn = "SAL_AR1820HS_SetAcquisitionFrameCount";
  if (ctx == nullptr) return CtxZero(kFn);
  // A count of 0 is written like any other; only the burst count refuses it.
  const int32_t r = WriteFpga(ctx, SAL_AR1820HS_REG_FRAME_COUNT, count, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.AcquisitionFrameCount.value = count;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_SetAcquisitionBurstFrameCount(SAL_Context* ctx, uint32_t count) {
  static constexpr const char* kFn = "SAL_AR1820HS_SetAcquisitionBurstFrameCount";
  if (ctx == nullptr) return CtxZero(kFn);
  if (count == 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_AR1820HS_SetAcquisitionBurstFrameCount ERROR: burst count can't be zero\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // The bounds come from the camera's own minimum and maximum getters. Zero has been refused above
  // with its own message, whatever those getters report.
  int32_t r = sal_common::RefuseOutsideRange(ctx, count, ctx->handlers.GetAcquisitionBurstFrameCount_Min,
                                             ctx->handlers.GetAcquisitionBurstFrameCount_Max, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteFpga(ctx, SAL_AR1820HS_REG_BURST_FRAME_COUNT, count, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.AcquisitionBurstFrameCount.value = count;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_SetAcquisitionMode(SAL_Context* ctx, uint32_t mode) {
  if (ctx == nullptr) return CtxZero("SAL_AR1820HS_SetAcquisitionMode");
  // Continuous is the only mode taken, and no register is involved: the value is just stored.
  if (mode != kAcquisitionModeContinuous) {
    KV_LOG(KV_DL_FATAL, "SAL_AR1820HS_SetAcquisitionMode ERROR: mode not implemented\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->definition.AcquisitionMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_SetAcquisitionStatusSelector(SAL_Context* ctx, uint32_t selector) {
  if (ctx == nullptr) return CtxZero("SAL_AR1820HS_SetAcquisitionStatusSelector");
  if (selector != 0) {
    KV_LOG(KV_DL_FATAL, "SAL_AR1820HS_SetAcquisitionStatusSelector Error: Invalid range\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->definition.AcquisitionStatusSelector.value = selector;
  return GC_ERR_SUCCESS;
}

int32_t SAL_AR1820HS_GetAcquisitionStatus(SAL_Context* ctx, uint32_t* status) {
  // Answers the flag kept in the context and asks the camera nothing. Stop, abort and a failed
  // start clear that flag.
  return SAL_Kit_Answer(kFile, ctx, status, {"SAL_AR1820HS_GetAcquisitionStatus", kLine, kLine},
                        [](const SAL_Context& c) { return uint32_t{c.acquisition_running}; });
}

int32_t SAL_AR1820HS_AcquisitionStart(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_AR1820HS_AcquisitionStart";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t stream = 0;
  // The word is kept for the whole call: it provides the other bits for the enabling write and
  // again for the undoing one.
  r = ReadFpga(ctx, SAL_AR1820HS_REG_STREAM_CONTROL, &stream, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteFpga(ctx, SAL_AR1820HS_REG_STREAM_CONTROL, stream | 1u << kStreamEnableBit, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // From here on parts of the path are open, so later failures go through the undo block instead
  // of returning. The order is sensor streaming, sensor gate, FPGA gate and then the USB side; the
  // undo closes the FPGA gate first and the stream enable last.
  r = SetSensor(ctx, SAL_AR1820HS_SREG_RESET, kSensorStreamingBit, 1, 1, kFn);
  if (r == GC_ERR_SUCCESS) r = SetSensor(ctx, SAL_AR1820HS_SREG_STREAM_GATE, kSensorGateBit, 1, 1, kFn);
  if (r == GC_ERR_SUCCESS) r = SetFpga(ctx, SAL_AR1820HS_REG_ACQUISITION_GATE, 0, 1, 1, kFn);
  if (r == GC_ERR_SUCCESS) r = Expect(SAL_USB_AcquisitionStart(ctx), kFn);
  if (r != GC_ERR_SUCCESS) {
    // A start that fails half way takes back the gates it opened, each one
    // whatever the others answer, so the camera does not stream for an
    // acquisition that never started.
    ctx->acquisition_running = 0;
    (void)SetFpga(ctx, SAL_AR1820HS_REG_ACQUISITION_GATE, 0, 1, 0, kFn);
    (void)SetSensor(ctx, SAL_AR1820HS_SREG_STREAM_GATE, kSensorGateBit, 1, 0, kFn);
    (void)SetSensor(ctx, SAL_AR1820HS_SREG_RESET, kSensorStreamingBit, 1, 0, kFn);
    (void)WriteFpga(ctx, SAL_AR1820HS_REG_STREAM_CONTROL, stream & ~(1u << kStreamEnableBit), kFn);
  }
  return r;
}

// Stop and abort carry on through every step when one fails, so that the
// camera stops streaming as far as it can; the first failure is the answer.
int32_t SAL_AR1820HS_AcquisitionStop(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_AR1820HS_AcquisitionStop";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Cleared before the first register access, so the status reads as stopped even when the steps
  // below fail.
  ctx->acquisition_running = 0;
  Keep(&r, SetFpga(ctx, SAL_AR1820HS_REG_ACQUISITION_GATE, 0, 1, 0, kFn));
  uint32_t stream = 0;
  const int32_t read = ReadFpga(ctx, SAL_AR1820HS_REG_STREAM_CONTROL, &stream, kFn);
  Keep(&r, read);
  // Without the read there is no word to write back: writing the initial 0 would clear the other
  // bits of the register as well.
  if (read == GC_ERR_SUCCESS) {
    Keep(&r, WriteFpga(ctx, SAL_AR1820HS_REG_STREAM_CONTROL, stream & ~(1u << kStreamEnableBit),
                       kFn));
  }

  // The packer, then the streamer, may still be busy; the stop goes on
  // either way.
  bool came = false;
  // Works out as 0xF0. The packer counts as done when all four of these bits are 0, whereas the
  // streamer below counts as done when its bit 14 is 1.
  constexpr uint32_t kPackerMask = ((1u << kPackerBusyBits) - 1) << kPackerBusyShift;
  int32_t polled = PollStatus(ctx, SAL_AR1820HS_REG_PACK_STATUS,
                              [](uint32_t w) { return (w & kPackerMask) == 0; }, &came, kFn);
  Keep(&r, polled);
  // A wait that runs out is logged but does not become the answer; only a failed read does.
  if (polled == GC_ERR_SUCCESS && !came) {
    KV_LOG(KV_DL_FATAL, "SAL_AR1820HS_AcquisitionStop: AR1820HS_FPGA_GATE_PACK_STATUS\n");
  }
  polled = PollStatus(ctx, SAL_AR1820HS_REG_STREAMER_STATUS,
                      [](uint32_t w) { return (w & 1u << kStreamerIdleBit) != 0; }, &came, kFn);
  Keep(&r, polled);
  if (polled == GC_ERR_SUCCESS && !came) {
    KV_LOG(KV_DL_FATAL, "SAL_AR1820HS_AcquisitionStop: AR1820HS_FPGA_GATE_STREAMER_STATUS\n");
  }

  // The sensor is switched off only after the two waits, so that data on its way through packer
  // and streamer can drain first. An abort does not wait and closes the sensor at once.
  Keep(&r, SetSensor(ctx, SAL_AR1820HS_SREG_STREAM_GATE, kSensorGateBit, 1, 0, kFn));
  Keep(&r, SetSensor(ctx, SAL_AR1820HS_SREG_RESET, kSensorStreamingBit, 1, 0, kFn));
  // This bit lies within the low 24 bits that each trigger setup writes as one field, so the next
  // setup clears it.
  Keep(&r, SetFpga(ctx, SAL_AR1820HS_REG_SEQUENCE, kStopDoneBit, 1, 1, kFn));
  return r;
}

int32_t SAL_AR1820HS_AcquisitionAbort(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_AR1820HS_AcquisitionAbort";
  int32_t r = Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->acquisition_running = 0;
  Keep(&r, SetFpga(ctx, SAL_AR1820HS_REG_ACQUISITION_GATE, 0, 1, 0, kFn));
  Keep(&r, SetSensor(ctx, SAL_AR1820HS_SREG_STREAM_GATE, kSensorGateBit, 1, 0, kFn));
  Keep(&r, SetSensor(ctx, SAL_AR1820HS_SREG_RESET, kSensorStreamingBit, 1, 0, kFn));
  // Two writes from the one read (none when the read fails).
  uint32_t stream = 0;
  const int32_t read = ReadFpga(ctx, SAL_AR1820HS_REG_STREAM_CONTROL, &stream, kFn);
  Keep(&r, read);
  if (read == GC_ERR_SUCCESS) {
    // The first write clears bits 1 and 3, the second clears bit 3 alone and so puts bit 1 back as
    // it was read: a word of 0xB is written as 0x1 and then as 0x3. The second write is made even
    // if the first one fails.
    Keep(&r, WriteFpga(ctx, SAL_AR1820HS_REG_STREAM_CONTROL, stream & ~kStreamAbortBits, kFn));
    Keep(&r, WriteFpga(ctx, SAL_AR1820HS_REG_STREAM_CONTROL, stream & ~(1u << kStreamEnableBit),
                       kFn));
  }
  return r;
}
