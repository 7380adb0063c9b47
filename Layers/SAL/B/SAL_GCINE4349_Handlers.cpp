/*
 * Drives the GCINE4349 image sensor through the camera logic: register access, power and clock
 * sequences, mode programming, link training, exposure, image region and pixel formats.
 * SAL_GCINE4349_Fill_Handlers installs the functions in the context's handler table, and
 * SAL_GCINE4349_Initialize then applies the record's values through those slots. The functions
 * share ctx->definition and ctx->sensor_operating_mode. Changes of test pattern, timing mode or
 * ADC mode lead to SAL_GCINE4349_SetMode, which rewrites the sensor registers and retrains the
 * link, so it needs the power and clock that SAL_GCINE4349_EnableSensor brings up first.
 */
#include "Layers/SAL/B/SAL_GCINE4349_Handlers.h"

#include <iterator>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_gcine4349_modes.gen.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Key, address, wait, enable-only flag and three values make the seven 32-bit words of a row. A
// generated table whose row count and byte size disagree stops the build here.
static_assert(SAL_GCINE4349_MODE_TABLE_ROWS * 7 * sizeof(uint32_t) ==
              SAL_GCINE4349_MODE_TABLE_BYTES);

// Rows: DAC select, DAC address, DAC channel, voltage calculator, volts,
// LDAC, power enable, wait (ms). The rails off, two DAC voltages, then the
// five power stages one after another.
const PowerStageStep SAL_GCINE4349_PowerUp[] = {
    {0, 0, 0, 0, 0.0, 0, 0, 15},  {0, 0, 1, 1, 1.4, 1, 0, 0},  {0, 1, 1, 10, 3.75, 1, 0, 0},
    {0, 0, 0, 0, 0.0, 0, 1, 15},  {0, 0, 0, 0, 0.0, 0, 3, 18}, {0, 0, 0, 0, 0.0, 0, 7, 5},
    {0, 0, 0, 0, 0.0, 0, 15, 10}, {0, 0, 0, 0, 0.0, 0, 31, 10},
};
const PowerStageStep SAL_GCINE4349_PowerDown[] = {{0, 0, 0, 0, 0.0, 0, 0, 50}};
// Eight rows of 40 bytes, so a changed PowerStageStep layout is caught at build time. The
// power-enable column runs 0, 1, 3, 7, 15, 31: every stage keeps the bits already set and adds
// one.
static_assert(sizeof(SAL_GCINE4349_PowerUp) == 320);
static_assert(sizeof(SAL_GCINE4349_PowerDown) == 40);

const SAL_KitProgram& SAL_GCINE4349_ModeProgram() { return SAL_GCINE4349_ModeTable; }

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GCINE4349_Handlers"};
SAL_KIT_CHECKED_STEPS(kFile);

// Source lines quoted by the failure forms, one per place.
constexpr int kLineSetRegCtx = 96;
constexpr int kLineGetRegCtx = 110;
constexpr int kLineGetRegValue = 111;
constexpr int kLineGetRegIdle = 116;
constexpr int kLineGetRegData = 118;
constexpr int kLineGetRegCommand = 120;
constexpr int kLineGetRegDone = 122;
constexpr int kLineGetRegRead = 124;
constexpr int kLineExposureModeCtx = 133;
constexpr int kLineExposureModeRead = 142;
constexpr int kLineExposureModeWrite = 143;
constexpr int kLineExposureCtx = 152;
constexpr int kLineExposureSettable = 153;
constexpr int kLineExposureWrite66 = 158;
constexpr int kLineExposureWrite67 = 161;
constexpr int kLineLinePeriodCtx = 170;
constexpr int kLineWidthCtx = 180;
constexpr int kLineWidthSettable = 185;
constexpr int kLineWidthCrop = 193;
constexpr int kLineWidthUpdate = 197;
constexpr int kLineOffsetXCtx = 205;
constexpr int kLineOffsetXSettable = 210;
constexpr int kLineOffsetXUpdate = 218;
constexpr int kLineHeightCtx = 226;
constexpr int kLineHeightSettable = 227;
constexpr int kLineHeightWrite = 229;
constexpr int kLineHeightUpdate = 231;
constexpr int kLineOffsetYCtx = 235;
constexpr int kLineOffsetYSettable = 236;
constexpr int kLineBitDepthCtx = 242;
constexpr int kLineBitDepthSettable = 243;
constexpr int kLineModeCtx = 260;
constexpr int kLineModeRow = 276;
constexpr int kLineModeClosing = 290;
constexpr int kLineModeTiming = 305;
constexpr int kLineTrainCtx = 320;
constexpr int kLineTrainStep = 345;
constexpr int kLineTrainTemplate = 390;
constexpr int kLineDisableLogicCtx = 410;
constexpr int kLineDisableLogicWrite = 413;
constexpr int kLineEnableCtx = 425;
constexpr int kLineEnableStep = 430;
constexpr int kLineEnablePll = 447;
constexpr int kLineDisableCtx = 460;
constexpr int kLineDisableStep = 464;
constexpr int kLinePatternCtx = 480;
constexpr int kLinePatternCommon = 486;
constexpr int kLinePatternMode = 495;
constexpr int kLineTimingCtx = 505;
constexpr int kLineTimingSettable = 506;
constexpr int kLineTimingMode = 513;
constexpr int kLineDualCtx = 540;
constexpr int kLineDualSettable = 541;
constexpr int kLineDualFormat = 547;
constexpr int kLineDualStep = 556;
constexpr int kLineFormatCtx = 565;
constexpr int kLineFormatConvert = 578;
constexpr int kLineInitCtx = 590;
constexpr int kLineInitCommon = 600;
constexpr int kLineInitStep = 604;

// Register 64 reads non-zero while a sensor access runs. The read tests
// the bound after every read of it, before the value; the bound is the
// operation timer, or the wait's own 5000 ms when the timer is not armed.
constexpr uint32_t kCommandBusyMask = 0xFFFFFFFFu;
constexpr KvPollRule kReadWaitRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_NONE, 0, 1};

// The configuration word's fields that every word of this sensor carries.
constexpr int kBitDepthCode = 4;
// SAL_GCINE4349_Train compares the record's channel count with this value to pick the channel
// mode, so SetMode has to store the count before it trains.
constexpr uint32_t kChannelsSingle = 32;
constexpr uint32_t kChannelsDual = 64;
constexpr float kLinePeriodSingleUs = 15.0f;
constexpr float kLinePeriodDualUs = 25.0f;

// The mode table's value columns: the wait, the enable-only flag, then the
// three value columns.
constexpr uint32_t kColumnWait = 0;
constexpr uint32_t kColumnEnableOnly = 1;
constexpr uint32_t kColumnValues = 2;

// The sensor's test pattern that register 26 shows.
constexpr uint32_t kSensorPatternOff = 0;
constexpr uint32_t kSensorPatternOn = 3;
constexpr uint32_t kSensorGenerator = 0;  // TestPatternGeneratorSelector

// The exposure modes the camera logic takes.
constexpr uint32_t kExposureModeFirst = 1;
constexpr uint32_t kExposureModeLast = 2;
constexpr uint32_t kExposureModeShift = 1;
// The field covers bits 1 to 3, mask 0x0E; exposure mode 2 is placed there as 0x04.
constexpr uint32_t kExposureModeMask = 0x7u << kExposureModeShift;

// Training: the attempts and the Height of the word-alignment frame.
constexpr uint32_t kTrainingAttempts = 39;
constexpr uint32_t kAlignHeight = 32;

// The fixed waits, in milliseconds.
constexpr uint32_t kWaitShortMs = 1;
constexpr uint32_t kWaitLongMs = 10;
constexpr uint32_t kWaitPowerMs = 50;

constexpr float kEnableClockMhz = 50.0f;

// Exchanges the two low bytes and drops everything above them: 0x1234 becomes 0x3412, and 0x51234
// gives the same result.
[[nodiscard]] uint16_t SwapBytes(uint32_t value) {
  return static_cast<uint16_t>((value & 0xFFu) << 8 | (value >> 8 & 0xFFu));
}

// Turns a float into whole microseconds without an undefined conversion: 12.9 gives 12, while
// zero, negative values and NaN give 0. As a float the upper constant rounds to 2 to the power 32,
// so the test catches the first value that no longer fits.
[[nodiscard]] uint32_t TruncateMicroseconds(float t) {
  if (!(t > 0.0f)) return 0;
  if (t >= 4294967295.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(t);
}

// Waits until the whole command register reads 0. A sensor read needs this twice: before it
// touches the registers, so that it does not disturb a running access, and after its command, so
// that the data register holds the result.
[[nodiscard]] int32_t WaitIdle(SAL_Context* ctx, const char* function, int line) {
  return SAL_Kit_WaitBitsClear(kFile, ctx, SAL_GMAX_REG_COMMAND, kCommandBusyMask, kReadWaitRule,
                               nullptr, function, line);
}

}  // namespace

// ---------------------------------------------------------------------------
// Sensor registers

int32_t SAL_GCINE4349_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value) {
  static const char* const kFn = "SAL_GCINE4349_SetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetRegCtx);
  // Reads and writes use different widths in this one context field, so each access sets its own
  // before it starts; a width left by the other direction would otherwise apply.
  ctx->sensor_register_value_bits = SAL_GCINE4349_WRITE_BITS;
  // The interface reverses the value's four bytes: the swapped 16-bit value
  // lands in bits 16-31 of register 65 in the sensor's order.
  return SAL_GMAX_SetSensorRegister(ctx, SAL_GCINE4349_WRITE_PAGE | (address & 0xFFu),
                                    SwapBytes(value));
}

// Reads one sensor register in steps: wait for idle, clear the data register, issue the read
// command, wait again, fetch the word. The caller's value is written only when every step
// succeeded; on a failure it keeps its old content.
int32_t SAL_GCINE4349_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  static const char* const kFn = "SAL_GCINE4349_GetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetRegCtx);
  if (value == nullptr) return SAL_Kit_ArgumentZero(kFile, "value", kFn, kLineGetRegValue);
  ctx->sensor_register_value_bits = SAL_GCINE4349_READ_BITS;
  // The limits are those SAL_GCINE4349_Initialize stored. The test has to come before the command
  // is built, because the low-byte mask there would turn address 0x105 into register 5.
  if (address < ctx->sensor_register_addr_min || address > ctx->sensor_register_addr_max) {
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t r = WaitIdle(ctx, kFn, kLineGetRegIdle);
  if (r != GC_ERR_SUCCESS) return r;
  // Clearing the data register first keeps a word from an earlier access from being taken for the
  // answer to this one.
  r = WriteCamera(ctx, SAL_GMAX_REG_DATA, 0, kFn, kLineGetRegData);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(ctx, SAL_GMAX_REG_COMMAND, SAL_GCINE4349_READ_COMMAND + (address & 0xFFu), kFn,
                  kLineGetRegCommand);
  if (r != GC_ERR_SUCCESS) return r;
  r = WaitIdle(ctx, kFn, kLineGetRegDone);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  r = ReadCamera(ctx, SAL_GMAX_REG_DATA, &word, kFn, kLineGetRegRead);
  if (r != GC_ERR_SUCCESS) return r;
  *value = word & 0xFFFFu;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Exposure

int32_t SAL_GCINE4349_SetExposureMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_GCINE4349_SetExposureMode";
  const int32_t guard =
      SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineExposureModeCtx,
                        "SAL_GCINE4349_SetExposureMode ERROR: acquisition is running\n");
  if (guard != GC_ERR_SUCCESS) return guard;
  // Tested before the value is masked to three bits; otherwise mode 9 would pass as mode 1. The
  // record follows further down, once the register has taken the mode.
  if (mode < kExposureModeFirst || mode > kExposureModeLast) {
    KV_LOG(KV_DL_FATAL, "SAL_GCINE4349_SetExposureMode Error: Invalid exposure mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t r = SAL_Kit_ModifyCameraRegister(
      kFile, ctx, SAL_GCINE4349_REG_EXPOSURE_MODE, kExposureModeMask,
      (mode & 0x7u) << kExposureModeShift, kFn, kLineExposureModeRead, kLineExposureModeWrite);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureMode.value = mode;
  return GC_ERR_SUCCESS;
}

// Programs the exposure as two tick counts, the exposure itself and the remainder of the frame.
// The settable check sees the value as requested, while the registers are computed from whole
// microseconds.
int32_t SAL_GCINE4349_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static const char* const kFn = "SAL_GCINE4349_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineExposureCtx);
  int32_t r = CheckSettable(ctx->handlers.IsExposureTime_Settable, ctx, exposure_us, kFn,
                            kLineExposureSettable);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t us = TruncateMicroseconds(exposure_us);
  r = WriteCamera(ctx, SAL_GCINE4349_REG_EXPOSURE, us * SAL_GCINE4349_TICKS_PER_US, kFn,
                  kLineExposureWrite66);
  if (r != GC_ERR_SUCCESS) return r;
  // The rest of the frame; none once the exposure reaches the limit.
  const uint32_t rest = exposure_us < SAL_GCINE4349_REST_LIMIT_US
                            ? (SAL_GCINE4349_FRAME_US - us) * SAL_GCINE4349_TICKS_PER_US
                            : 0;
  r = WriteCamera(ctx, SAL_GCINE4349_REG_FRAME_REST, rest, kFn, kLineExposureWrite67);
  if (r != GC_ERR_SUCCESS) return r;
  // The record takes the truncated time that was programmed, not the request: 100.7 is stored as
  // 100.
  ctx->definition.ExposureTime.value = static_cast<float>(us);
  return GC_ERR_SUCCESS;
}

// The parameter has no name because it is not used. SAL_GCINE4349_SetMode is what stores
// SensorLinePeriod, 15 us for the single-ADC keys and 25 us for the dual one.
int32_t SAL_GCINE4349_SetSensorLinePeriod(SAL_Context* ctx, float) {
  // The line period follows the readout mode; a value is taken and left.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, "SAL_GCINE4349_SetSensorLinePeriod",
                                             kLineLinePeriodCtx);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Region

namespace {

// The cropper from OffsetX, Width and WidthMax, in units of 8 pixels; the
// dual-ADC mode 2 carries two samples a pixel, so every figure doubles.
[[nodiscard]] int32_t ApplyCropping(SAL_Context* ctx, const char* function, int line) {
  // All inputs come from the record, so a setter has to store its new offset or width there before
  // it calls this function.
  const SAL_CameraDefinition& d = ctx->definition;
  const uint32_t factor = d.DualADCMode.value == SAL_DUAL_ADC_NON_COMBINED ? 2 : 1;
  const uint32_t start = d.OffsetX.value * factor;
  const uint32_t size = d.Width.value * factor;
  const uint32_t limit = d.WidthMax.value * factor;
  // The second argument is the end of the window, not its width. In units of 8, OffsetX 64 and
  // Width 1024 give 8 and 136; in dual-ADC mode 2 they give 16 and 272.
  return Expect(SAL_Common_SetCropping(ctx, start / SAL_GCINE4349_CROP_UNIT,
                                       (start + size) / SAL_GCINE4349_CROP_UNIT,
                                       limit / SAL_GCINE4349_CROP_UNIT),
                function, line);
}

// The entry of the width, offset X and height setters: the context, the
// acquisition (-10013), then the settable slot.
[[nodiscard]] int32_t GuardColumns(SAL_Context* ctx, SAL_IsSettableU32Fn settable, uint32_t value,
                     const char* function, int line_ctx, int line_settable,
                     const char* acquiring_message) {
  // The context has to be tested first, since the next check already reads from it. A running
  // acquisition is refused before the settable slot is asked, so that slot has no say while images
  // are being taken.
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, line_ctx);
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "%s", acquiring_message);
    return KVGC_ERR_CODE_10013;
  }
  return CheckSettable(settable, ctx, value, function, line_settable);
}

}  // namespace

int32_t SAL_GCINE4349_SetWidth(SAL_Context* ctx, uint32_t width) {
  static const char* const kFn = "SAL_GCINE4349_SetWidth";
  // The handler is picked while the arguments are built, before GuardColumns can test the context.
  // The conditional keeps a null context from being dereferenced here and leaves its error to the
  // guard.
  int32_t r = GuardColumns(ctx, ctx != nullptr ? ctx->handlers.IsWidth_Settable : nullptr, width,
                           kFn, kLineWidthCtx, kLineWidthSettable,
                           "SAL_GCINE4349_SetWidth ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // Stored before the cropper is programmed because ApplyCropping reads the width from the record;
  // with the two lines swapped the old width would be programmed.
  ctx->definition.Width.value = width;
  r = ApplyCropping(ctx, kFn, kLineWidthCrop);
  if (r != GC_ERR_SUCCESS) return r;
  // The ranges are renewed first, then the stream's image size, then the header data. Each step
  // runs only if the one before it succeeded, and the single Expect at the end reports whichever
  // failed.
  r = SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  return Expect(r, kFn, kLineWidthUpdate);
}

// Follows the same path as the width, but an offset moves the window without changing the image
// size. So only the maximum ranges and the header data are renewed, and the stream image size is
// left alone.
int32_t SAL_GCINE4349_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  static const char* const kFn = "SAL_GCINE4349_SetOffsetX";
  int32_t r = GuardColumns(ctx, ctx != nullptr ? ctx->handlers.IsOffsetX_Settable : nullptr,
                           offset_x, kFn, kLineOffsetXCtx, kLineOffsetXSettable,
                           "SAL_GCINE4349_SetOffsetX ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // As with the width, the record has to hold the new offset before ApplyCropping computes the
  // window from it.
  ctx->definition.OffsetX.value = offset_x;
  r = ApplyCropping(ctx, kFn, kLineWidthCrop);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Common_UpdateDimensionsMAxRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  return Expect(r, kFn, kLineOffsetXUpdate);
}

// The height is the camera logic's line count; once the logic took it, the
// image is that high: Height, the frame size the logic sends and the image
// header follow it, as the width's do (a height the logic runs with while
// the host still expects the old one would cut or pad every frame). Offset
// Y and bit depth are checked and not applied.
int32_t SAL_GCINE4349_SetHeight(SAL_Context* ctx, uint32_t height) {
  static const char* const kFn = "SAL_GCINE4349_SetHeight";
  int32_t r = GuardColumns(ctx, ctx != nullptr ? ctx->handlers.IsHeight_Settable : nullptr,
                           height, kFn, kLineHeightCtx, kLineHeightSettable,
                           "SAL_GCINE4349_SetHeight ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  if (height == 0) return GC_ERR_INVALID_PARAMETER;  // no line count below one line
  // The register counts from zero: 1080 lines are written as 1079. This is why a height of 0 has
  // to be refused above, as the subtraction would wrap to 0xFFFFFFFF.
  r = WriteCamera(ctx, SAL_GCINE4349_REG_LINES, height - 1, kFn, kLineHeightWrite);
  if (r != GC_ERR_SUCCESS) return r;
  // Unlike the width, the height is passed to the register directly, so the record can wait until
  // the write has succeeded and keeps the old height when it fails.
  ctx->definition.Height.value = height;
  r = SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateStreamImageSize(ctx);
  if (r == GC_ERR_SUCCESS) r = SAL_Common_UpdateAPIHeaderDat(ctx);
  return Expect(r, kFn, kLineHeightUpdate);
}

int32_t SAL_GCINE4349_SetOffsetY(SAL_Context* ctx, uint32_t offset_y) {
  static const char* const kFn = "SAL_GCINE4349_SetOffsetY";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineOffsetYCtx);
  return CheckSettable(ctx->handlers.IsOffsetY_Settable, ctx, offset_y, kFn, kLineOffsetYSettable);
}

int32_t SAL_GCINE4349_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth) {
  static const char* const kFn = "SAL_GCINE4349_SetSensorBitDepth";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBitDepthCtx);
  const int32_t r = CheckSettable(ctx->handlers.IsSensorBitDepth_Settable, ctx, bit_depth, kFn,
                                  kLineBitDepthSettable);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineBitDepthCtx,
                           "SAL_GCINE4349_SetSensorBitDepth ERROR: acquisition is running\n");
}

// ---------------------------------------------------------------------------
// Mode programming

namespace {

// The writes after the table: the sensor's pattern, the readout window
// and the clock and logic brought up, each 1 ms apart.
struct SensorStep {
  // One sensor write with the pause that follows it. A wait of 0 means the next step is written at
  // once.
  uint32_t address;
  uint32_t value;
  uint32_t wait_ms;
};
// The first four writes follow each other without a pause; only the last four wait. Both bring-up
// pairs add one bit at a time, 1 then 3 and 422 then 486 (422 + 64), so their order and pauses
// have to be kept.
constexpr SensorStep kClosingSteps[] = {
    {14, 16, 0},   {15, 1039, 0},  {16, 4, 0},   {17, 379, 0}, {150, 1, kWaitShortMs},
    {150, 3, kWaitShortMs}, {1, 422, kWaitShortMs}, {1, 486, kWaitShortMs},
};
// Clock and logic off.
constexpr SensorStep kLogicOffSteps[] = {
    {SAL_GCINE4349_SREG_CONTROL, 422, kWaitShortMs},
    {SAL_GCINE4349_SREG_CONTROL, 166, kWaitShortMs},
    {SAL_GCINE4349_SREG_CONTROL, 38, kWaitShortMs},
};

// The array reference lets the compiler supply the number of steps, so a table can grow without a
// count to maintain. The first failed write ends the run, and the steps behind it are not written.
template <size_t N>
[[nodiscard]] int32_t RunSteps(SAL_Context* ctx, const SensorStep (&steps)[N], const char* function, int line) {
  for (const SensorStep& step : steps) {
    const int32_t r = WriteSensor(ctx, step.address, step.value, function, line);
    if (r != GC_ERR_SUCCESS) return r;
    if (step.wait_ms != 0) Sleep(step.wait_ms);
  }
  return GC_ERR_SUCCESS;
}

// The table key of a mode: the single-ADC keys follow the timing mode.
[[nodiscard]] uint32_t ModeKey(const SAL_Context* ctx, uint32_t mode) {
  // Both single-ADC keys are accepted because SetMode stores the translated key as the operating
  // mode. After timing mode 1 the next call arrives with SAL_GCINE4349_MODE_TIMING_1, and a
  // SensorTimingMode of 0 has to lead back to SAL_GCINE4349_MODE_SINGLE. Other keys, the dual one
  // among them, pass through unchanged.
  if (mode != SAL_GCINE4349_MODE_SINGLE && mode != SAL_GCINE4349_MODE_TIMING_1) return mode;
  switch (ctx->definition.SensorTimingMode.value) {
    case 0: return SAL_GCINE4349_MODE_SINGLE;
    case 1: return SAL_GCINE4349_MODE_TIMING_1;
    default: return mode;
  }
}

}  // namespace

// Programs a complete readout mode: the table rows of the key, the test pattern, the closing
// steps, the readout timing word, then the link training. The column picks one of the value sets
// of a row, and enable set to 1 adds the rows reserved for bringing the sensor up. An error ends
// the sequence at the step that failed.
int32_t SAL_GCINE4349_SetMode(SAL_Context* ctx, uint32_t mode, uint32_t column, uint32_t enable) {
  static const char* const kFn = "SAL_GCINE4349_SetMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineModeCtx);
  // The column is added to the index of the first value word, so column 0 reads word 2 of a row.
  // The bound keeps the index inside the row.
  if (column >= SAL_GCINE4349_MODE_TABLE_COLUMNS) return GC_ERR_INVALID_PARAMETER;
  const uint32_t key = ModeKey(ctx, mode);
  const SAL_KitProgram& table = SAL_GCINE4349_ModeProgram();
  // The whole table is scanned and matching rows are written in table order. A key that no row
  // carries writes nothing here, and the closing steps still follow.
  for (uint32_t row = 0; row < table.row_count; ++row) {
    if (table.rows[row].key != key) continue;
    // A flagged row is skipped unless enable is 1, which SAL_GCINE4349_EnableSensor passes; the
    // test pattern, timing and dual-ADC setters pass 0.
    if (SAL_Kit_ProgramWord(&table, row, kColumnEnableOnly) != 0 && enable != 1) continue;
    const int32_t r =
        WriteSensor(ctx, table.rows[row].address,
                    SAL_Kit_ProgramWord(&table, row, kColumnValues + column), kFn, kLineModeRow);
    if (r != GC_ERR_SUCCESS) return r;
    // The pause belongs after the row's own write, before the next matching row is sent.
    const uint32_t wait_ms = SAL_Kit_ProgramWord(&table, row, kColumnWait);
    // A pause: the wait always answers success.
    if (wait_ms != 0) (void)SAL_Common_BusyWaitMs(wait_ms);
  }
  // The context keeps the pattern number and the register takes a switch: pattern 3 is written as
  // 1, anything else as 0. Writing it on each mode change keeps a chosen pattern alive.
  int32_t r = WriteSensor(ctx, SAL_GCINE4349_SREG_TEST_PATTERN,
                          ctx->sensor_test_pattern == kSensorPatternOn ? 1 : 0, kFn,
                          kLineModeClosing);
  if (r != GC_ERR_SUCCESS) return r;
  r = RunSteps(ctx, kClosingSteps, kFn, kLineModeClosing);
  if (r != GC_ERR_SUCCESS) return r;

  SAL_CameraDefinition& d = ctx->definition;
  // The channel count has to be in the record before the training at the end, which derives its
  // channel mode from it. A key that matches neither branch leaves count, line period and timing
  // word as they are.
  if (key == SAL_GCINE4349_MODE_SINGLE || key == SAL_GCINE4349_MODE_TIMING_1) {
    d.SensorOutputChannelCount.value = kChannelsSingle;
    d.SensorLinePeriod.value = kLinePeriodSingleUs;
    r = WriteCamera(ctx, SAL_GCINE4349_REG_READOUT_TIMING, SAL_GCINE4349_TIMING_WORD_SINGLE, kFn,
                    kLineModeTiming);
  } else if (key == SAL_GCINE4349_MODE_DUAL) {
    d.SensorOutputChannelCount.value = kChannelsDual;
    d.SensorLinePeriod.value = kLinePeriodDualUs;
    r = WriteCamera(ctx, SAL_GCINE4349_REG_READOUT_TIMING, SAL_GCINE4349_TIMING_WORD_DUAL, kFn,
                    kLineModeTiming);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Stores the translated key, not the argument. This happens after all writes succeeded but
  // before training, so a failed training still leaves the programmed mode on record.
  ctx->sensor_operating_mode = key;
  return SAL_GCINE4349_Train(ctx);
}

// ---------------------------------------------------------------------------
// Link training

namespace {

// Every configuration word of the training carries bit-depth code 4 and the
// channel mode (1 at 32 output channels, else 0).
constexpr SAL_GMAX_StepBits kStart = {1, 1, 0, 0, 0, 0};
constexpr SAL_GMAX_StepBits kRun = {1, 0, 0, 0, 1, 0};

// State of one training run, handed through the callbacks as their user pointer. The channel mode
// stays fixed for the run, and the failure count lets SAL_GCINE4349_Train tell used-up attempts
// from a timeout inside a single step.
struct Training {
  int channel_mode;
  uint32_t failed_attempts;
};

// Sends one configuration word, combining the step's bits with the fixed bit-depth code and the
// run's channel mode. SAL_GMAX_LockAndAlign receives this function as a callback, so its words are
// built the same way.
[[nodiscard]] int32_t Configure(SAL_Context* ctx, void* user, const SAL_GMAX_StepBits& s) {
  const Training& t = *static_cast<const Training*>(user);
  return Expect(SAL_GMAX_SensorConfigure(ctx, s.enable, s.start, s.train, s.trained, kBitDepthCode,
                                         s.run, s.align, t.channel_mode, 0, 0, 0),
                "SAL_GCINE4349_Train", kLineTrainStep);
}

// Opens an attempt with the start word. The 10 ms pause follows only a successful write, so an
// error is returned without delay.
[[nodiscard]] int32_t StartAttempt(SAL_Context* ctx, void* user, uint32_t) {
  const int32_t r = Configure(ctx, user, kStart);
  if (r == GC_ERR_SUCCESS) Sleep(kWaitLongMs);
  return r;
}

// The lock, then the word-alignment frame at a height of 32 lines.
[[nodiscard]] int32_t CheckAttempt(SAL_Context* ctx, void* user, uint32_t) {
  return SAL_GMAX_LockAndAlign(kFile, ctx, Configure, user, kAlignHeight, "SAL_GCINE4349_Train",
                               kLineTrainStep);
}

// The running word once the words are aligned: run without trained.
[[nodiscard]] int32_t Run(SAL_Context* ctx, void* user, uint32_t) {
  const int32_t r = Configure(ctx, user, kRun);
  if (r == GC_ERR_SUCCESS) Sleep(kWaitLongMs);
  return r;
}

// The retry trace with the attempts left, counting down from 39.
[[nodiscard]] int32_t AttemptFailed(SAL_Context*, void* user, uint32_t attempt) {
  // Counted here because the training's result code alone does not say whether all 39 attempts
  // were used.
  ++static_cast<Training*>(user)->failed_attempts;
  KV_LOG(KV_DL_TRACE, "SAL_GCINE4349_Train training retry %d\n",
         static_cast<int>(kTrainingAttempts - attempt));
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_GCINE4349_Train(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GCINE4349_Train";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTrainCtx);
  Training t{};
  // A count of 32 gives channel mode 1 and a count of 64 gives 0. SetMode has stored the count by
  // the time it calls this function; a direct call uses whatever the record holds.
  t.channel_mode = ctx->definition.SensorOutputChannelCount.value == kChannelsSingle ? 1 : 0;
  // The plan carries only the callbacks and limits, while the run's state travels beside it as the
  // address of t. Both live on this stack frame, which is enough because the training finishes
  // within the call.
  SAL_KitTrainPlan plan{};
  plan.attempts = kTrainingAttempts;
  plan.start = StartAttempt;
  plan.check = CheckAttempt;
  plan.after_failure = AttemptFailed;
  plan.restore = Run;
  plan.restore_when_exhausted = 0;
  plan.exhausted_text = "SAL_GCINE4349_Train ERROR: Channels not trained correctly\n";
  plan.exhausted_level = KV_DL_ERROR;
  const int32_t r = SAL_Kit_Train(kFile, ctx, &plan, &t, kFn, kLineTrainTemplate);
  // The template answers -1011 when every attempt failed; training that
  // never succeeds is answered -1001 (a step's own -1011 stays).
  if (r == GC_ERR_TIMEOUT && t.failed_attempts == kTrainingAttempts) return GC_ERR_ERROR;
  return r;
}

// ---------------------------------------------------------------------------
// Enable and disable

int32_t SAL_GCINE4349_DisableSensorClockAndLogic(SAL_Context* ctx, uint32_t flag) {
  static const char* const kFn = "SAL_GCINE4349_DisableSensorClockAndLogic";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDisableLogicCtx);
  // Any flag other than 1 is a successful no-op: no register is written.
  if (flag != 1) return GC_ERR_SUCCESS;
  // The control values 422, 166 and 38 clear bit 256 and then bit 128, with 1 ms after each write,
  // so the parts go off one at a time. RunSteps stops at the first refused write.
  return RunSteps(ctx, kLogicOffSteps, kFn, kLineDisableLogicWrite);
}

namespace {

// Sends a configuration word with every field at zero. Enabling uses it to begin from a known
// state before power comes up, and disabling uses it before the power goes down.
[[nodiscard]] int32_t StopSensor(SAL_Context* ctx, const char* function, int line) {
  return Expect(SAL_GMAX_SensorConfigure(ctx, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), function, line);
}

}  // namespace

// Brings the sensor up in a fixed order: configuration cleared, power stages, enable bit, clock,
// mode program with training, then the PLL check. Each stage relies on the one before it, and the
// pauses between them are part of the sequence. An early return leaves power and clock as the last
// step set them; nothing here switches them off again.
int32_t SAL_GCINE4349_EnableSensor(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GCINE4349_EnableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineEnableCtx);
  int32_t r = StopSensor(ctx, kFn, kLineEnableStep);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kWaitLongMs);
  r = Expect(SAL_CMV_PowerStageTable(ctx, SAL_GCINE4349_PowerUp), kFn, kLineEnableStep);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kWaitLongMs);
  r = Expect(SAL_GMAX_SensorConfigure(ctx, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), kFn,
             kLineEnableStep);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kWaitLongMs);
  // Only the first of the three clocks is requested, at 50 MHz; the other two are passed as 0.
  float clock_0 = kEnableClockMhz;
  float clock_1 = 0.0f;
  float clock_2 = 0.0f;
  r = Expect(SAL_Common_SetClock(ctx, &clock_0, &clock_1, &clock_2), kFn, kLineEnableStep);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kWaitPowerMs);
  // Uses the operating mode already held in the context, with value column 0. The final 1 admits
  // the enable-only rows, which are needed here because the sensor has just been powered.
  r = Expect(SAL_GCINE4349_SetMode(ctx, ctx->sensor_operating_mode, 0, 1), kFn, kLineEnableStep);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t lock = 0;
  r = Expect(SAL_Kit_ReadSensorWord(ctx, SAL_GCINE4349_SREG_PLL_LOCK, &lock), kFn,
             kLineEnablePll);
  if (r != GC_ERR_SUCCESS) return r;
  // The lock is read only now because the mode program has to be in place first. A value of 0
  // makes the whole enable fail, even though programming and training went through.
  if (lock == 0) {
    KV_LOG(KV_DL_TRACE, "SAL_GCINE4349_EnableSensor - Error: Sensor PLL Lock = 0\n");
    return GC_ERR_ACCESS_DENIED;
  }
  return GC_ERR_SUCCESS;
}

// Takes the sensor down in roughly the reverse order of SAL_GCINE4349_EnableSensor: logic off
// while the clock still runs, then the clock, the configuration word, a 50 ms pause and the power.
int32_t SAL_GCINE4349_DisableSensor(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GCINE4349_DisableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDisableCtx);
  // A refused step does not leave the sensor powered: every step is still
  // taken, and the first failure is the answer.
  SAL_Kit_FirstFailure first;
  // Each failure is kept in first.code, which this function answers.
  (void)first.Note(Expect(SAL_GCINE4349_DisableSensorClockAndLogic(ctx, 1), kFn, kLineDisableStep));
  // All three clocks are set to 0, which is the request to switch them off.
  float off_0 = 0.0f;
  float off_1 = 0.0f;
  float off_2 = 0.0f;
  (void)first.Note(Expect(SAL_Common_SetClock(ctx, &off_0, &off_1, &off_2), kFn, kLineDisableStep));
  (void)first.Note(StopSensor(ctx, kFn, kLineDisableStep));
  Sleep(kWaitPowerMs);
  (void)first.Note(
      Expect(SAL_CMV_PowerDownTable(ctx, SAL_GCINE4349_PowerDown), kFn, kLineDisableStep));
  return first.code;
}

// ---------------------------------------------------------------------------
// Test pattern and timing mode

int32_t SAL_GCINE4349_SetTestPattern(SAL_Context* ctx, uint32_t pattern) {
  static const char* const kFn = "SAL_GCINE4349_SetTestPattern";
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLinePatternCtx,
                                "SAL_GCINE4349_SetTestPattern ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // The selector decides who draws the pattern. Any selector but 0 hands the number on to the
  // common code, while the sensor itself accepts only 0 (off) and 3 (on), so pattern 1 is refused
  // in that case.
  if (ctx->definition.TestPatternGeneratorSelector.value != kSensorGenerator) {
    r = Expect(SAL_Common_SetTestPattern(ctx, pattern), kFn, kLinePatternCommon);
  } else if (pattern != kSensorPatternOff && pattern != kSensorPatternOn) {
    KV_LOG(KV_DL_FATAL, "SAL_GCINE4349_SetTestPattern - ERROR: unsupported test pattern %d\n",
           static_cast<int>(pattern));
    return GC_ERR_NOT_IMPLEMENTED;
  } else {
    // Has to be stored before SetMode, which reads it when it writes the pattern register.
    // Switching the sensor's pattern therefore rewrites the whole mode and trains the link again.
    ctx->sensor_test_pattern = pattern;
    r = Expect(SAL_GCINE4349_SetMode(ctx, ctx->sensor_operating_mode, 0, 0), kFn,
               kLinePatternMode);
  }
  if (r != GC_ERR_SUCCESS) return r;
  // Reached only when the chosen generator took the pattern, so after a failure the record still
  // names the previous one.
  ctx->definition.TestPattern.value = pattern;
  return GC_ERR_SUCCESS;
}

// Applies a timing mode by running the mode program again. The settable check comes first and the
// idle guard second, so a value that is not settable is reported as such even during an
// acquisition.
int32_t SAL_GCINE4349_SetSensorTimingMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_GCINE4349_SetSensorTimingMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTimingCtx);
  int32_t r = CheckSettable(ctx->handlers.IsSensorTimingMode_Settable, ctx, mode, kFn,
                            kLineTimingSettable);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineTimingCtx,
                        "SAL_GCINE4349_SetSensorTimingMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  // ModeKey reads this value inside SetMode, so it has to be stored first. In single-ADC operation
  // 0 and 1 select different table keys; in dual operation the key stays the same and the same
  // rows are written again.
  ctx->definition.SensorTimingMode.value = mode;
  return Expect(SAL_GCINE4349_SetMode(ctx, ctx->sensor_operating_mode, 0, 0), kFn,
                kLineTimingMode);
}

// ---------------------------------------------------------------------------
// Dual ADC and the pixel formats

namespace {

// The format of the same pixels in the readout of `dual_adc_mode`: two
// samples a pixel in mode 2, one otherwise. A format that already has that
// form stays as it is; another is looked up from its changed description.
[[nodiscard]] int32_t FormatForReadout(uint32_t format, uint32_t dual_adc_mode, uint32_t* out) {
  pixel_format_info_t info{};
  int32_t r = ImageBuffer::GetPixelInfoFromFormat(format, &info);
  if (r != 0) return r;
  // Remembered before the description is changed: comparing it afterwards shows whether the
  // readout needs a different format at all.
  const uint8_t paired = info.multi_component;
  SAL_IMX53x_PairPixelInfo(&info, dual_adc_mode);
  if (info.multi_component == paired) {
    *out = format;
    return GC_ERR_SUCCESS;
  }
  return ImageBuffer::GetFormatFromPixelInfo(info, out);
}

}  // namespace

// Switches between one and two samples a pixel. Sensor mode, pixel format and cropper all depend
// on the choice, so each is renewed in turn: the sensor is programmed and trained first, then the
// format and the width are set through their slots.
int32_t SAL_GCINE4349_SetDualADCMode(SAL_Context* ctx, uint32_t mode) {
  static const char* const kFn = "SAL_GCINE4349_SetDualADCMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDualCtx);
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = CheckSettable(ctx->handlers.IsDualADCMode_Settable, ctx, mode, kFn,
                            kLineDualSettable);
  if (r != GC_ERR_SUCCESS) return r;
  // Stored early because the width setter at the end computes its cropping from DualADCMode.
  d.DualADCMode.value = mode;
  // Every mode except the non-combined one uses the single-ADC key; SetMode may still turn that
  // into SAL_GCINE4349_MODE_TIMING_1, depending on the timing mode.
  ctx->sensor_operating_mode =
      mode == SAL_DUAL_ADC_NON_COMBINED ? SAL_GCINE4349_MODE_DUAL : SAL_GCINE4349_MODE_SINGLE;
  uint32_t format = 0;
  // The matching format is looked up before the sensor is programmed, so a format without a
  // counterpart ends the call before any register write.
  r = Expect(FormatForReadout(d.PixelFormat.value, mode, &format), kFn, kLineDualFormat);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_GCINE4349_SetMode(ctx, ctx->sensor_operating_mode, 0, 0), kFn, kLineDualStep);
  if (r != GC_ERR_SUCCESS) return r;
  // The format can only follow once sensor_operating_mode names the new mode, since
  // SAL_GCINE4349_IsPixelFormat_Settable judges formats by it.
  r = CallSlot(ctx->handlers.SetPixelFormat, ctx, format, kFn, kLineDualStep);
  if (r != GC_ERR_SUCCESS) return r;
  // The width value does not change, but the cropper counts samples: at Width 1024 the window
  // spans 128 units with one sample a pixel and 256 with two. Setting the same width again
  // recomputes it.
  return CallSlot(ctx->handlers.SetWidth, ctx, d.Width.value, kFn, kLineDualStep);
}

int32_t SAL_GCINE4349_IsPixelFormat_Settable(SAL_Context* ctx, uint32_t format) {
  static const char* const kFn = "SAL_GCINE4349_IsPixelFormat_Settable";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineFormatCtx);
  const SAL_FeatureEnum& pixel_format = ctx->definition.PixelFormat;
  if (pixel_format.available == 0) {
    KV_LOG(KV_DL_WARNING,
           "SAL_GCINE4349_IsPixelFormat_Settable - Error: feature not available on this camera\n");
    return KVGC_ERR_PARAM_NOT_SETTABLE;
  }
  const bool dual = ctx->sensor_operating_mode == SAL_GCINE4349_MODE_DUAL;
  // A missing list counts as empty, so the loop does not run and the format is answered as not
  // settable.
  const uint32_t count = pixel_format.list != nullptr ? pixel_format.count : 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t candidate = pixel_format.list[i];
    // In dual operation each list entry is compared in its two-sample form, so a one-sample format
    // from the list is not accepted as it stands. An entry that cannot be converted ends the check
    // with the conversion's error.
    if (dual) {
      const int32_t r = Expect(FormatForReadout(pixel_format.list[i], SAL_DUAL_ADC_NON_COMBINED,
                                                &candidate),
                               kFn, kLineFormatConvert);
      if (r != GC_ERR_SUCCESS) return r;
    }
    if (candidate == format) return GC_ERR_SUCCESS;
  }
  return KVGC_ERR_PARAM_NOT_SETTABLE;
}

// ---------------------------------------------------------------------------
// Initialize and the fill

int32_t SAL_GCINE4349_Initialize(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GCINE4349_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitCtx);
  SAL_CameraDefinition& d = ctx->definition;
  // The mode table is this file's own (its rows carry waits and the
  // enable-only flag), walked by SAL_GCINE4349_SetMode; the context's
  // init-row table stays empty.
  ctx->sensor_register_init_table = nullptr;
  ctx->sensor_register_init_table_size = 0;
  // SAL_GCINE4349_GetSensorRegister tests addresses against these limits, so they have to be in
  // place before anything reads the sensor.
  ctx->sensor_register_addr_min = 0;
  ctx->sensor_register_addr_max = SAL_GCINE4349_ADDRESS_MAX;
  ctx->sensor_register_value_min = 0;
  ctx->sensor_register_value_max = SAL_GCINE4349_VALUE_MAX;
  ctx->sensor_register_value_bits = SAL_GCINE4349_READ_BITS;

  int32_t r = Expect(SAL_Common_Initialize(ctx), kFn, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_Handlers& h = ctx->handlers;
  // The record's own values are applied through the handler slots, so a slot that was replaced
  // after the fill is respected. Offset and width go first and bring the cropper in line with the
  // record.
  r = CallSlot(h.SetOffsetX, ctx, d.OffsetX.value, kFn, kLineInitStep);
  if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetWidth, ctx, d.Width.value, kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  // A non-zero sensor_init_disabled skips enabling, test pattern and ADC mode; offset, width and
  // exposure mode are applied either way.
  if (ctx->sensor_init_disabled == 0) {
    // The slot is tested here because it takes nothing but the context. A missing one is an error,
    // since the steps behind it need a powered sensor.
    r = h.EnableSensor != nullptr ? Expect(h.EnableSensor(ctx), kFn, kLineInitStep)
                                  : GC_ERR_NOT_IMPLEMENTED;
    if (r == GC_ERR_SUCCESS) {
      // The generator has to be selected before the pattern, because SAL_GCINE4349_SetTestPattern
      // branches on the selector.
      r = CallSlot(h.SetTestPatternGeneratorSelector, ctx, d.TestPatternGeneratorSelector.value,
                   kFn, kLineInitStep);
    }
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetTestPattern, ctx, d.TestPattern.value, kFn,
                                          kLineInitStep);
    // Comes last in this group because it settles the operating mode and then renews pixel format
    // and width. It programs and trains the sensor once more after SAL_GCINE4349_EnableSensor has
    // done so.
    if (r == GC_ERR_SUCCESS) r = CallSlot(h.SetDualADCMode, ctx, d.DualADCMode.value, kFn,
                                          kLineInitStep);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return CallSlot(h.SetExposureMode, ctx, d.ExposureMode.value, kFn, kLineInitStep);
}

// Installs this sensor's functions in the context's handler table. It only fills slots and touches
// no hardware; a null context is ignored without an error.
void SAL_GCINE4349_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The common fill has to run first. The assignments below replace some of its slots, and in the
  // opposite order it could overwrite them. Slots not named here, such as SetPixelFormat, are left
  // as they stand after that call.
  SAL_PCIe_Common_Fill_Handlers(ctx);
  SAL_Handlers& s = ctx->handlers;
  s.Initialize = &SAL_GCINE4349_Initialize;
  s.EnableSensor = &SAL_GCINE4349_EnableSensor;
  s.DisableSensor = &SAL_GCINE4349_DisableSensor;
  s.SetSensorRegister = &SAL_GCINE4349_SetSensorRegister;
  s.GetSensorRegister = &SAL_GCINE4349_GetSensorRegister;
  s.SetExposureMode = &SAL_GCINE4349_SetExposureMode;
  s.SetExposureTime = &SAL_GCINE4349_SetExposureTime;
  s.SetSensorLinePeriod = &SAL_GCINE4349_SetSensorLinePeriod;
  s.SetWidth = &SAL_GCINE4349_SetWidth;
  s.SetOffsetX = &SAL_GCINE4349_SetOffsetX;
  s.SetHeight = &SAL_GCINE4349_SetHeight;
  s.SetOffsetY = &SAL_GCINE4349_SetOffsetY;
  s.SetSensorBitDepth = &SAL_GCINE4349_SetSensorBitDepth;
  s.IsPixelFormat_Settable = &SAL_GCINE4349_IsPixelFormat_Settable;
  s.SetTestPattern = &SAL_GCINE4349_SetTestPattern;
  s.SetTestPatternGeneratorSelector = &SAL_GMAX_SetTestPatternGeneratorSelector;
  s.SetSensorTimingMode = &SAL_GCINE4349_SetSensorTimingMode;
  s.SetDualADCMode = &SAL_GCINE4349_SetDualADCMode;
}
