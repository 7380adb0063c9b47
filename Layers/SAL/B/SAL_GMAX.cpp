// The GMAX sensor family: sensor registers through camera registers 64 and
// 65, the configuration word on register 81, the start-up with link
// training and word alignment, and the cached settings pushed into a
// started sensor.
#include "Layers/SAL/B/SAL_GMAX.h"

#include <cmath>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_CMV.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Steps.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_GMAX"};
SAL_KIT_CHECKED_STEPS(kFile);

// Source lines quoted by the failure forms, one per check.
constexpr int kLineSetCtx = 129;
constexpr int kLineSetIdle = 134;
constexpr int kLineSetData = 136;
constexpr int kLineSetCommand = 140;
constexpr int kLineGetCtx = 145;
constexpr int kLineGetValue = 146;
constexpr int kLineGetIdle = 148;
constexpr int kLineGetData = 150;
constexpr int kLineGetCommand = 153;
constexpr int kLineGetDone = 155;
constexpr int kLineGetRead = 158;
constexpr int kLineConfigureCtx = 176;
constexpr int kLineConfigureWrite = 180;
constexpr int kLineGainCtx = 188;
constexpr int kLineGainStep = 190;
constexpr int kLineSelectorCtx = 201;
constexpr int kLineSelectorCommon = 209;
constexpr int kLineUpdateCtx = 256;
constexpr int kLineUpdateStep = 263;
constexpr int kLineUpdateWindow = 279;
constexpr int kLineUpdatePattern = 284;
constexpr int kLineInitCtx = 445;
constexpr int kLineInitStep = 350;
constexpr int kLineInitTrain = 464;
constexpr int kLineModeCtx = 488;
constexpr int kLineModeRestart = 504;
constexpr int kLineReverseCtx = 510;
constexpr int kLineReverseStep = 514;

// Register 64 reads non-zero while a sensor access runs; it is read until
// it reads 0, the bound tested only after a busy read, with no pause.
constexpr uint32_t kCommandBusyMask = 0xFFFFFFFFu;
constexpr uint32_t kDataBitsFactor = 1u << 17;

// Feature values the family reads.
constexpr uint32_t kDecimationBayer = 2;  // DecimationVerticalPattern of Bayer sensors
constexpr uint32_t kBitDepth12 = 12;
constexpr uint32_t kSensorGenerator = 0;  // TestPatternGeneratorSelector
constexpr uint32_t kAnalogAllSelector = 1;  // GainSelector

// Sensor register bits.
constexpr uint32_t kControlBayerDecimation = 1u << 1;  // register 1
constexpr uint32_t kOrientationNormalRows = 1u << 6;   // register 223 or 222

// Fixed waits of the start-up, in milliseconds.
constexpr uint32_t kWaitShortMs = 1;
constexpr uint32_t kWaitLongMs = 10;
// Reads of register 66 for the lock, 1 ms after each that shows no
// finished training.
constexpr uint32_t kLockReads = 10;
constexpr uint32_t kTrainingDone = 0x1u;
// The Height of the word-alignment frame.
constexpr uint32_t kAlignHeight = 10;

const char* const kInvalidDecimation =
    "SAL_GMAX_UpdateSensorMode Error: Invalid vertical decimation\n";
const char* const kInvalidSensorType = "SAL_GMAX_Sensor_Initialize Error: Invalid sensor type\n";

[[nodiscard]] bool AddressInWindow(const SAL_Context* ctx, uint32_t address) {
  return address >= ctx->sensor_register_addr_min && address <= ctx->sensor_register_addr_max;
}

[[nodiscard]] int32_t WaitIdle(SAL_Context* ctx, const char* function, int line) {
  return SAL_Kit_WaitBitsClear(kFile, ctx, SAL_GMAX_REG_COMMAND, kCommandBusyMask,
                               SAL_KIT_RULE_BUSY_BIT, nullptr, function, line);
}

[[nodiscard]] int32_t WriteFpga(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function, int line) {
  return Expect(SAL_Common_WriteReg(ctx, reg, value), function, line);
}

// The four bytes of a value in reverse order.
[[nodiscard]] uint32_t ReverseBytes(uint32_t value) {
  return (value & 0xFFu) << 24 | (value & 0xFF00u) << 8 | (value >> 8 & 0xFF00u) | value >> 24;
}

[[nodiscard]] uint32_t CommandWord(const SAL_Context* ctx, uint32_t address, uint32_t base) {
  return address + ctx->sensor_register_value_bits * kDataBitsFactor + base;
}

[[nodiscard]] uint32_t SensorType(const SAL_Context* ctx) { return DAL_GetAttrSensorType(ctx->DAL_context); }

[[nodiscard]] uint32_t BitDepthCode(const SAL_Context* ctx) {
  return ctx->definition.SensorBitDepth.value == kBitDepth12 ? 2 : 1;
}

}  // namespace

uint32_t SAL_GMAX_ConfigWordValue(const SAL_GMAX_ConfigWord& w) {
  // Each field is added at its position, not masked into it.
  return static_cast<uint32_t>(w.enable) + (static_cast<uint32_t>(w.start) << 1) +
         (static_cast<uint32_t>(w.train) << 2) + (static_cast<uint32_t>(w.trained) << 3) +
         (static_cast<uint32_t>(w.bit_depth_code) << 4) + (static_cast<uint32_t>(w.run) << 7) +
         (static_cast<uint32_t>(w.align) << 8) + (static_cast<uint32_t>(w.channel_mode) << 10) +
         (static_cast<uint32_t>(w.bit13) << 13) + (static_cast<uint32_t>(w.bit14) << 14) +
         (static_cast<uint32_t>(w.reverse_y) << 15);
}

uint32_t SAL_GMAX_ReadBackLineTicks(double ticks, uint32_t min, uint32_t max) {
  if (!(ticks >= min)) return min;
  if (ticks >= max) return max;
  return static_cast<uint32_t>(std::lround(ticks));
}

// ---------------------------------------------------------------------------
// One sensor register

int32_t SAL_GMAX_SetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t value) {
  static const char* const kFn = "SAL_GMAX_SetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetCtx);
  if (!AddressInWindow(ctx, reg) || value < ctx->sensor_register_value_min ||
      value > ctx->sensor_register_value_max) {
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t r = WaitIdle(ctx, kFn, kLineSetIdle);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteFpga(ctx, SAL_GMAX_REG_DATA, ReverseBytes(value), kFn, kLineSetData);
  if (r != GC_ERR_SUCCESS) return r;
  // Completion is not awaited: the next access waits for it first.
  return WriteFpga(ctx, SAL_GMAX_REG_COMMAND, CommandWord(ctx, reg, SAL_GMAX_COMMAND_WRITE), kFn,
                   kLineSetCommand);
}

int32_t SAL_GMAX_GetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t* value) {
  static const char* const kFn = "SAL_GMAX_GetSensorRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetCtx);
  if (value == nullptr) return SAL_Kit_ArgumentZero(kFile, "value", kFn, kLineGetValue);
  if (!AddressInWindow(ctx, reg)) return GC_ERR_INVALID_PARAMETER;
  int32_t r = WaitIdle(ctx, kFn, kLineGetIdle);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteFpga(ctx, SAL_GMAX_REG_DATA, 0, kFn, kLineGetData);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteFpga(ctx, SAL_GMAX_REG_COMMAND, CommandWord(ctx, reg, SAL_GMAX_COMMAND_READ), kFn,
                kLineGetCommand);
  if (r != GC_ERR_SUCCESS) return r;
  r = WaitIdle(ctx, kFn, kLineGetDone);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t word = 0;
  r = Expect(SAL_Common_ReadReg(ctx, SAL_GMAX_REG_DATA, &word), kFn, kLineGetRead);
  if (r != GC_ERR_SUCCESS) return r;
  // The low bytes of the data word, the lowest byte most significant.
  uint32_t bytes = ctx->sensor_register_value_bits / 8;
  if (bytes > 4) bytes = 4;
  uint32_t result = 0;
  for (uint32_t i = 0; i < bytes; ++i) result = result << 8 | (word >> (8 * i) & 0xFFu);
  *value = result;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Configuration word

int32_t SAL_GMAX_SensorConfigure(SAL_Context* ctx, int enable, int start, int train, int trained,
                                 int bit_depth_code, int run, int align, int channel_mode,
                                 int bit13, int bit14, int reverse_y) {
  static const char* const kFn = "SAL_GMAX_SensorConfigure";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineConfigureCtx);
  const SAL_GMAX_ConfigWord word = {enable, start,        train, trained, bit_depth_code, run,
                                    align,  channel_mode, bit13, bit14,   reverse_y};
  return WriteFpga(ctx, SAL_GMAX_REG_CONFIG, SAL_GMAX_ConfigWordValue(word), kFn,
                   kLineConfigureWrite);
}

// ---------------------------------------------------------------------------
// Cached gain and the generator selector

int32_t SAL_GMAX_Update_Gain(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GMAX_Update_Gain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGainCtx);
  const SAL_Handlers& h = ctx->handlers;
  return SAL_GMAX_SetUnderSelector(kFile, ctx, h.GetGainSelector, h.SetGainSelector,
                                   kAnalogAllSelector, h.SetGain, ctx->analog_gain_db, kFn,
                                   kLineGainStep);
}

int32_t SAL_GMAX_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFn = "SAL_GMAX_SetTestPatternGeneratorSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSelectorCtx);
  SAL_CameraDefinition& d = ctx->definition;
  if (selector == kSensorGenerator) {
    d.TestPattern.value = ctx->sensor_test_pattern;
    d.TestPatternGeneratorSelector.value = selector;
    return GC_ERR_SUCCESS;
  }
  return Expect(SAL_Common_SetTestPatternGeneratorSelector(ctx, selector), kFn,
                kLineSelectorCommon);
}

// ---------------------------------------------------------------------------
// Cached settings into a started sensor

namespace {

// The vertical decimation code of register 18: 1 gives 0; 2 and 4 give
// DecimationVertical - 1, doubled for the Bayer pattern. false for any
// other factor.
[[nodiscard]] bool DecimationCode(const SAL_Context* ctx, uint32_t* code) {
  const uint32_t factor = ctx->definition.DecimationVertical.value;
  if (factor == 1) {
    *code = 0;
    return true;
  }
  if (factor != 2 && factor != 4) return false;
  *code = factor - 1;
  if (ctx->definition.DecimationVerticalPattern.value == kDecimationBayer) *code *= 2;
  return true;
}

// The orientation register of the sensor type; false for a type outside
// the family.
[[nodiscard]] bool OrientationRegister(const SAL_Context* ctx, uint32_t* reg) {
  switch (SensorType(ctx)) {
    case SAL_GMAX_SENSOR_TYPE_0505: *reg = SAL_GMAX_SREG_ORIENTATION_0505; return true;
    case SAL_GMAX_SENSOR_TYPE_3265: *reg = SAL_GMAX_SREG_ORIENTATION_3265; return true;
    default: return false;
  }
}

// reg := (reg & ~bits) | (set ? bits : 0) through the register slots.
[[nodiscard]] int32_t ModifySensor(SAL_Context* ctx, uint32_t reg, uint32_t bits, bool set, const char* function,
                     int line) {
  uint32_t value = 0;
  const int32_t r = ReadSensor(ctx, reg, &value, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  value = set ? (value | bits) : (value & ~bits);
  return WriteSensor(ctx, reg, value, function, line);
}

}  // namespace

int32_t SAL_GMAX_UpdateSensorRegisters(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GMAX_UpdateSensorRegisters";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineUpdateCtx);
  const SAL_CameraDefinition& d = ctx->definition;
  uint32_t code = 0;
  if (!DecimationCode(ctx, &code)) {
    KV_LOG(KV_DL_ERROR, "%s", kInvalidDecimation);
    return GC_ERR_INVALID_VALUE;
  }
  int32_t r = WriteSensor(ctx, SAL_GMAX_SREG_DECIMATION, code, kFn, kLineUpdateStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = ModifySensor(ctx, SAL_GMAX_SREG_CONTROL, kControlBayerDecimation,
                   d.DecimationVerticalPattern.value == kDecimationBayer, kFn, kLineUpdateStep);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t orientation = 0;
  if (!OrientationRegister(ctx, &orientation)) {
    KV_LOG(KV_DL_ERROR, "%s", kInvalidSensorType);
    return GC_ERR_INVALID_PARAMETER;
  }
  r = ModifySensor(ctx, orientation, kOrientationNormalRows, d.ReverseY.value == 0, kFn,
                   kLineUpdateStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_GMAX_Update_Gain(ctx), kFn, kLineUpdateStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_Reapply(kFile, ctx, SAL_KIT_WINDOW_STEPS, SAL_KIT_WINDOW_STEP_COUNT, kFn,
                      kLineUpdateWindow);
  if (r != GC_ERR_SUCCESS) return r;
  // The sensor's own pattern, under the sensor's generator; then the
  // generator that was selected.
  const SAL_Handlers& h = ctx->handlers;
  return SAL_GMAX_SetUnderSelector(kFile, ctx, h.GetTestPatternGeneratorSelector,
                                   h.SetTestPatternGeneratorSelector, kSensorGenerator,
                                   h.SetTestPattern, ctx->sensor_test_pattern, kFn,
                                   kLineUpdatePattern);
}

// ---------------------------------------------------------------------------
// Start-up with link training

namespace {

// The fields every configuration word of one start-up carries; the steps
// add their own bits.
struct StartUp {
  int bit_depth_code;
  int channel_mode;
  int bit13;
  int bit14;
  int reverse_y;
  uint32_t failed_attempts;
};

[[nodiscard]] int32_t Configure(SAL_Context* ctx, const StartUp& s, const SAL_GMAX_StepBits& step) {
  return SAL_GMAX_SensorConfigure(ctx, step.enable, step.start, step.train, step.trained,
                                  s.bit_depth_code, step.run, step.align, s.channel_mode, s.bit13,
                                  s.bit14, s.reverse_y);
}

// The configure step of the lock and alignment, with the start-up's fields.
[[nodiscard]] int32_t ConfigureStep(SAL_Context* ctx, void* user, const SAL_GMAX_StepBits& step) {
  return Configure(ctx, *static_cast<const StartUp*>(user), step);
}

constexpr SAL_GMAX_StepBits kReset = {0, 0, 0, 0, 0, 0};
constexpr SAL_GMAX_StepBits kEnable = {1, 0, 0, 0, 0, 0};
constexpr SAL_GMAX_StepBits kStart = {1, 1, 0, 0, 0, 0};
constexpr SAL_GMAX_StepBits kRunning = {1, 0, 0, 1, 1, 0};

// Reset pulse, register table, start.
[[nodiscard]] int32_t StartAttempt(SAL_Context* ctx, void* user, uint32_t) {
  static const char* const kFn = "SAL_GMAX_Sensor_Initialize";
  const StartUp& s = *static_cast<const StartUp*>(user);
  int32_t r = Configure(ctx, s, kReset);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kWaitShortMs);
  r = Configure(ctx, s, kEnable);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kWaitShortMs);
  ctx->sensor_register_value_bits = 8;
  r = SAL_CMV_InitRegisters(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  if (SensorType(ctx) == SAL_GMAX_SENSOR_TYPE_3265) {
    Sleep(kWaitShortMs);
    r = WriteSensor(ctx, SAL_GMAX_SREG_3265_RESET, 0, kFn, kLineInitStep);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Configure(ctx, s, kStart);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kWaitLongMs);
  return GC_ERR_SUCCESS;
}

// Training until every channel locks, then the word-alignment frame at a
// height of 10 lines; trained when the words are aligned.
[[nodiscard]] int32_t CheckAttempt(SAL_Context* ctx, void* user, uint32_t) {
  return SAL_GMAX_LockAndAlign(kFile, ctx, ConfigureStep, user, kAlignHeight,
                               "SAL_GMAX_Sensor_Initialize", kLineInitStep);
}

// The retry trace with the attempts left, counting down from 39.
[[nodiscard]] int32_t AttemptFailed(SAL_Context*, void* user, uint32_t attempt) {
  StartUp& s = *static_cast<StartUp*>(user);
  ++s.failed_attempts;
  KV_LOG(KV_DL_TRACE, "SAL_GMAX training retry %d\n",
         static_cast<int>(SAL_GMAX_TRAINING_ATTEMPTS - attempt));
  return GC_ERR_SUCCESS;
}

SAL_KitTrainPlan TrainingPlan() {
  SAL_KitTrainPlan plan{};
  plan.attempts = SAL_GMAX_TRAINING_ATTEMPTS;
  plan.start = StartAttempt;
  plan.check = CheckAttempt;
  plan.after_failure = AttemptFailed;
  plan.exhausted_text = "SAL_GMAX_Sensor_Initialize ERROR: Channels not trained correctly\n";
  plan.exhausted_level = KV_DL_ERROR;
  return plan;
}

// The output channels and channel mode of the sensor type; false for a
// type outside the family.
[[nodiscard]] bool ChooseChannels(SAL_Context* ctx, int choose_default_channels, int* channel_mode) {
  SAL_FeatureRangeU32& channels = ctx->definition.SensorOutputChannelCount;
  const bool depth12 = ctx->definition.SensorBitDepth.value == kBitDepth12;
  switch (SensorType(ctx)) {
    case SAL_GMAX_SENSOR_TYPE_0505:
      if (depth12) {
        channels.value = 16;
      } else if (choose_default_channels != 0) {
        channels.value = 48;
      }
      *channel_mode = channels.value == 48 ? 0 : channels.value == 24 ? 1 : 2;
      return true;
    case SAL_GMAX_SENSOR_TYPE_3265:
      channels.value = depth12 ? 28 : 56;
      *channel_mode = depth12 ? 1 : 0;
      return true;
    default:
      return false;
  }
}

}  // namespace

int32_t SAL_GMAX_Sensor_Initialize(SAL_Context* ctx, int choose_default_channels) {
  static const char* const kFn = "SAL_GMAX_Sensor_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitCtx);
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  const SAL_CameraDefinition& d = ctx->definition;
  StartUp s{};
  s.bit_depth_code = static_cast<int>(BitDepthCode(ctx));
  if (!ChooseChannels(ctx, choose_default_channels, &s.channel_mode)) {
    KV_LOG(KV_DL_ERROR, "%s", kInvalidSensorType);
    return GC_ERR_INVALID_PARAMETER;
  }
  s.bit13 = (d.DecimationVerticalPattern.value == kDecimationBayer ||
             d.DecimationVertical.value == 1)
                ? 1
                : 0;
  s.bit14 = 1;
  s.reverse_y = d.ReverseY.value == 1 ? 1 : 0;

  int32_t r = GC_ERR_SUCCESS;
  if (!SAL_IsSimulatorReady(ctx)) {
    const SAL_KitTrainPlan plan = TrainingPlan();
    r = SAL_Kit_Train(kFile, ctx, &plan, &s, kFn, kLineInitTrain);
    // The template answers -1011 when every attempt failed; the family
    // answers that with -1001 (a step's own -1011 stays).
    if (r == GC_ERR_TIMEOUT && s.failed_attempts == SAL_GMAX_TRAINING_ATTEMPTS) {
      return GC_ERR_ERROR;
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(Configure(ctx, s, kRunning), kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kWaitLongMs);
  SAL_FeatureRangeF32& period = ctx->definition.SensorLinePeriod;
  r = CallSlot(ctx->handlers.GetSensorLinePeriod_Min, ctx, &period.min, kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = CallSlot(ctx->handlers.GetSensorLinePeriod_Max, ctx, &period.max, kFn, kLineInitStep);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_GMAX_UpdateSensorRegisters(ctx);
}

// ---------------------------------------------------------------------------
// Feature handlers

int32_t SAL_GMAX_UpdateSensorMode(SAL_Context* ctx) {
  static const char* const kFn = "SAL_GMAX_UpdateSensorMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineModeCtx);
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t factor = d.DecimationVertical.value;
  if (factor != 1 && factor != 2 && factor != 4) {
    KV_LOG(KV_DL_ERROR, "%s", kInvalidDecimation);
    return GC_ERR_INVALID_VALUE;
  }
  // The restart pushes the whole sensor area into the sensor, so it is
  // stored first; the area in force comes back when the restart fails, so
  // the stored geometry is the one the sensor was last started with.
  const SAL_FeatureRangeU32 offset_x = d.OffsetX;
  const SAL_FeatureRangeU32 offset_y = d.OffsetY;
  const SAL_FeatureRangeU32 width = d.Width;
  const SAL_FeatureRangeU32 width_max = d.WidthMax;
  const SAL_FeatureRangeU32 height_in_force = d.Height;
  const SAL_FeatureRangeU32 height_max = d.HeightMax;
  d.OffsetX.value = 0;
  d.OffsetY.value = 0;
  d.Width.value = d.SensorWidth.value;
  d.Width.max = d.SensorWidth.value;
  d.WidthMax.value = d.SensorWidth.value;
  const uint32_t height = d.SensorHeight.value / factor;
  d.Height.value = height;
  d.Height.max = height;
  d.HeightMax.value = height;
  const int32_t r = Expect(SAL_GMAX_Sensor_Initialize(ctx, 0), kFn, kLineModeRestart);
  if (r != GC_ERR_SUCCESS) {
    d.OffsetX = offset_x;
    d.OffsetY = offset_y;
    d.Width = width;
    d.WidthMax = width_max;
    d.Height = height_in_force;
    d.HeightMax = height_max;
  }
  return r;
}

int32_t SAL_GMAX_SetReverseY(SAL_Context* ctx, uint32_t value) {
  static const char* const kFn = "SAL_GMAX_SetReverseY";
  const int32_t guard =
      SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineReverseCtx,
                        "SAL_GMAX0505_SetReverseY ERROR: acquisition is running\n");
  if (guard != GC_ERR_SUCCESS) return guard;
  // The start reads the orientation from the context; a sensor that did not
  // start with it gives the orientation it ran with back (the pixel format
  // still fits that one). The failed start may have got as far as the
  // sensor's orientation register or the running word with the new
  // orientation, so the sensor is started again with the one in force.
  const uint32_t previous = ctx->definition.ReverseY.value;
  ctx->definition.ReverseY.value = value;
  int32_t r = Expect(SAL_GMAX_Sensor_Initialize(ctx, 0), kFn, kLineReverseStep);
  if (r != GC_ERR_SUCCESS) {
    ctx->definition.ReverseY.value = previous;
    (void)Expect(SAL_GMAX_Sensor_Initialize(ctx, 0), kFn, kLineReverseStep);
    return r;
  }
  uint32_t format = 0;
  r = Expect(SAL_Common_GetNewPixelFormat(ctx, &format), kFn, kLineReverseStep);
  if (r != GC_ERR_SUCCESS) return r;
  return CallSlot(ctx->handlers.SetPixelFormat, ctx, format, kFn, kLineReverseStep);
}

// ---------------------------------------------------------------------------
// The lock-and-align half of a training attempt

int32_t SAL_GMAX_LockAndAlign(const SAL_SensorFile& file, SAL_Context* ctx,
                              SAL_GMAX_ConfigureStepFn configure, void* user,
                              uint32_t align_height, const char* function, int line) {
  constexpr SAL_GMAX_StepBits kTrainBits = {1, 0, 1, 0, 0, 0};
  constexpr SAL_GMAX_StepBits kTrainedBits = {1, 0, 0, 1, 0, 0};
  constexpr SAL_GMAX_StepBits kAlignBits = {1, 0, 0, 0, 0, 1};
  constexpr SAL_GMAX_StepBits kEnableBits = {1, 0, 0, 0, 0, 0};
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, line);
  int32_t r = configure(ctx, user, kTrainBits);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t status = 0;
  for (uint32_t read = 0; read < kLockReads; ++read) {
    r = SAL_Kit_Expect(file, SAL_Kit_ReadCameraRegister(ctx, SAL_GMAX_REG_TRAINING, &status),
                       function, line);
    if (r != GC_ERR_SUCCESS) return r;
    if ((status & kTrainingDone) != 0) break;
    Sleep(kWaitShortMs);
  }
  if ((status & SAL_GMAX_TRAINING_LOCKED) != SAL_GMAX_TRAINING_LOCKED) {
    return SAL_KIT_CHECK_NOT_TRAINED;
  }
  r = configure(ctx, user, kTrainedBits);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kWaitShortMs);
  uint32_t height = 0;
  r = SAL_Kit_Expect(file, SAL_Kit_CallSlot(ctx->handlers.GetHeight, ctx, &height), function,
                     line);
  if (r != GC_ERR_SUCCESS) return r;
  // A give-back that failed before left the borrowed height in place: the
  // height to give back is still the one it replaced, not the frame's.
  if (ctx->align_height_owed != 0 && height == align_height) height = ctx->align_height_owed;
  ctx->align_height_owed = 0;
  // The alignment frame borrows Height; it is given back on every exit, so
  // that no later training saves the frame's height as the camera's (the
  // step's code wins over the restore's).
  r = SAL_Kit_Expect(file, SAL_Kit_CallSlot(ctx->handlers.SetHeight, ctx, align_height), function,
                     line);
  if (r == GC_ERR_SUCCESS) {
    r = configure(ctx, user, kAlignBits);
    if (r == GC_ERR_SUCCESS) {
      Sleep(kWaitLongMs);
      r = configure(ctx, user, kEnableBits);
      if (r == GC_ERR_SUCCESS) Sleep(kWaitLongMs);
    }
  }
  const int32_t restored = SAL_Kit_Expect(
      file, SAL_Kit_CallSlot(ctx->handlers.SetHeight, ctx, height), function, line);
  if (restored != GC_ERR_SUCCESS) ctx->align_height_owed = height;
  if (r == GC_ERR_SUCCESS) r = restored;
  if (r == GC_ERR_SUCCESS) {
    r = SAL_Kit_Expect(file, SAL_Kit_ReadCameraRegister(ctx, SAL_GMAX_REG_TRAINING, &status),
                       function, line);
  }
  if (r != GC_ERR_SUCCESS) return r;
  return (status & SAL_GMAX_TRAINING_ALIGNED) != 0 ? SAL_KIT_CHECK_TRAINED
                                                    : SAL_KIT_CHECK_NOT_TRAINED;
}
