// Bring-up, power and link control of the IMX927 cameras: Initialize, the
// switch between standby and operation with its link training, the training
// check, EnableSensor and DisableSensor, the power sequences of the
// power-sequence controller (with the TESTER variants), acquisition start,
// stop and abort, and the PRBS31 link test.
//
// The sensor stays in standby except while an acquisition runs: EnableSensor
// ends with one training and a return to standby; AcquisitionStart wakes the
// sensor and trains the link, AcquisitionStop and AcquisitionAbort park it
// again. While the camera's own pattern generator runs (fpga_test_pattern
// 11) the acquisition handlers leave the sensor alone.
//
// The training is the kit's training loop: each attempt runs the wake-up
// sequence around a receiver reset and starts the training on register 64
// bit 13; SAL_IMX927_CheckTrainResult decides; each failed attempt puts the
// sensor back to standby, so every retrain starts from standby.
//
// A failing step logs the file's "Expected GC_ERR_SUCCESS" form and its code
// is returned; nothing already written is undone.
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_IMX4xx_PowerSteps.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_IMX927_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

using sal_imx927::Expect;
using sal_imx927::ReadCamera;
using sal_imx927::ReadSensor;
using sal_imx927::WriteCamera;
using sal_imx927::WriteSensor;

namespace {

constexpr const char* kInitFn = "SAL_IMX927_Initialize";
constexpr const char* kStandbyFn = "SAL_IMX927_SetSensorStandby";
constexpr const char* kCheckFn = "SAL_IMX927_CheckTrainResult";
constexpr const char* kPrbsFn = "SAL_IMX927_EnablePRBS31";
constexpr const char* kEnableFn = "SAL_IMX927_EnableSensor";
constexpr const char* kDisableFn = "SAL_IMX927_DisableSensor";
constexpr const char* kPowerOnFn = "SAL_IMX927_PowerOnSequence";
constexpr const char* kPowerOffFn = "SAL_IMX927_PowerOffSequence";
constexpr const char* kTesterOnFn = "SAL_IMX927_TESTER_PowerOnSequence";
constexpr const char* kTesterOffFn = "SAL_IMX927_TESTER_PowerOffSequence";
constexpr const char* kStartFn = "SAL_IMX927_AcquisitionStart";
constexpr const char* kStopFn = "SAL_IMX927_AcquisitionStop";
constexpr const char* kAbortFn = "SAL_IMX927_AcquisitionAbort";

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInitCtx = 2311;
constexpr int kLineInitFrameBuffer = 2322;
constexpr int kLineInitCommon = 2361;
constexpr int kLineInitStarted = 2371;
constexpr int kLineInitDisable = 2374;
constexpr int kLineInitClock = 2379;
constexpr int kLineInitEnable = 2384;
constexpr int kLineInitGain = 2389;
constexpr int kLineInitReapply = 2395;
constexpr int kLineInitMultiSlope = 2412;
constexpr int kLineInitExposureMode = 2418;
constexpr int kLineInitPixelFormat = 2421;
constexpr int kLineInitBinning = 2431;
constexpr int kLineInitIdentity = 2446;
constexpr int kLineStandbyCtx = 2462;
constexpr int kLineStandbyRead = 2468;
constexpr int kLineStandbyPark = 2477;
constexpr int kLineStandbyTrain = 2489;
constexpr int kLineTrainStart = 2503;
constexpr int kLineTrainFailed = 2531;
constexpr int kLineCheckCtx = 2556;
constexpr int kLineCheckRead = 2571;
constexpr int kLinePrbsCtx = 2601;
constexpr int kLinePrbsStep = 2610;
constexpr int kLineEnableCtx = 2672;
constexpr int kLineEnableStep = 2680;
constexpr int kLineDisableCtx = 2701;
constexpr int kLineDisableStep = 2705;
constexpr int kLinePowerCtx = 2722;
constexpr int kLinePowerStep = 2726;
constexpr int kLinePowerOnProbe = 2741;
constexpr int kLineAcquisitionCtx = 2781;
constexpr int kLineAcquisitionStep = 2790;

// ---- Initialize ----

constexpr uint32_t kInterfaceUsb = 6;
constexpr uint32_t kInterfaceX4G3 = 8;
constexpr uint32_t kInterfacePcie = 9;
// The USB board's frame buffer, enabled through the data-processing unit.
constexpr uint32_t kDpUnitFrameBuffer = 1;
constexpr uint32_t kDpProcFrameBuffer = 5;
constexpr uint32_t kDpParamFrameBuffer = 6;
constexpr float kDpValueFrameBuffer = 10.0f;
constexpr uint32_t kBlackLevelMax = 4095;
// Line period limits in HMAX counts of the free-running sensor.
constexpr uint32_t kLinePeriodMinCounts = 368;
constexpr uint32_t kLinePeriodMaxCounts = 32752;
constexpr uint32_t kLineWidth = 10272;
constexpr uint32_t kGainSelectorAnalogAll = 1;

// After EnableSensor: the stored features the IMX5xx family re-applies
// (bit depth, black level, window, exposure, line period, test pattern,
// flips), then the multi-slope mode; always the exposure mode and pixel
// format; with a reachable sensor, binning and decimation.
constexpr SAL_KitReapplyStep kMultiSlopeStep[] = {SAL_KIT_REAPPLY(MultiSlopeMode)};
constexpr SAL_KitReapplyStep kExposureModeStep[] = {SAL_KIT_REAPPLY(ExposureMode)};
constexpr SAL_KitReapplyStep kPixelFormatStep[] = {SAL_KIT_REAPPLY(PixelFormat)};

// ---- standby, wake-up and training ----

struct SensorStep {
  uint32_t address;
  uint32_t value;
  uint32_t wait_ms;  // after the write
};

// 0x0200 := standby, 0x0210 := parked, 1 ms after each.
constexpr SensorStep kPark[] = {
    {SAL_IMX927_STANDBY, SAL_IMX927_STANDBY_ON, 1},
    {SAL_IMX927_OUTPUT_CONTROL, 0x1F, 1},
};
constexpr uint32_t kOutputRunning = 0x1E;

// Link-speed values of the wake-up, for variant 0 and variant 2: before the
// 7 ms wait and after it.
struct LinkSpeed {
  uint32_t a_before;
  uint32_t a_after;
  uint32_t b_before;
  uint32_t b_after;
};
constexpr LinkSpeed kLinkSpeedVariant0 = {32, 32, 4, 4};
constexpr LinkSpeed kLinkSpeedVariant2 = {34, 42, 4, 5};
constexpr uint32_t kWakeSettleMs = 7;
constexpr uint32_t kWakeSpeedMs = 3;
constexpr uint32_t kLinkPhyWake = 0xC2;
constexpr uint32_t kLinkPhyRun = 0xC0;

constexpr uint32_t kTrainAttempts = 6;
constexpr uint32_t kTrainSettleMs = 6;
constexpr uint32_t kCheckWindowMs = 50;
constexpr KvPollRule kCheckRule = {KV_POLL_READ_FIRST, KV_POLL_PAUSE_YIELD, kCheckWindowMs, 0};

// The training's working words: R (register 80's settings) and S (register
// 64 without the training start; bit 8 once a training has started).
struct TrainState {
  uint32_t link = 0;
  uint32_t control = 0;
};

// ---- PRBS31 ----

constexpr uint32_t kPrbsMode = 0x0A64;
constexpr uint32_t kPrbsModeKeep = 0x0C;
constexpr uint32_t kPrbsLock = 0x0BD7;
constexpr uint32_t kPrbsLockBit = 1u << 4;
constexpr uint32_t kPrbsEnable = 0x0C01;
constexpr uint32_t kPrbsEnableBit = 0x04;
constexpr uint32_t kPrbsSettleMs = 7;
constexpr uint32_t kPrbsReceiverResetMs = 100;
constexpr SensorStep kPrbsOn[] = {
    {0x0C25, 0x06, 0}, {0x0C28, 0x66, 0}, {0x0C29, 0x66, 0}, {0x0C2A, 0x66, 0},
    {0x0C2B, 0x06, 0}, {0x0BC0, 0x00, 0}, {0x0BC1, 0x00, 1}, {0x0D44, 0x0C, 1},
    {0x0C2B, 0x86, 2},
};
constexpr SensorStep kPrbsOff[] = {
    {0x0C2B, 0x00, 1}, {0x0D44, 0x00, 1}, {0x0BC1, 0xFF, 0}, {0x0BC0, 0xFF, 0},
    {0x0C2B, 0x00, 0}, {0x0C2A, 0x00, 0}, {0x0C29, 0x00, 0}, {0x0C28, 0x00, 0},
    {0x0C25, 0x00, 0}, {0x0C01, 0x00, 0}, {0x0A64, 0x00, 0}, {0x0210, 0x1E, 1},
    {SAL_IMX927_STANDBY, SAL_IMX927_STANDBY_ON, 1}, {SAL_IMX927_OUTPUT_CONTROL, 0x1F, 1},
};
// The wait on the lock bit: read, 1 ms, then the operation timer.
constexpr KvPollRule kPrbsLockRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_NONE, 0, 1};

// ---- acquisition ----

constexpr uint32_t kCameraPatternRunning = 11;

// ---- shared steps ----

[[nodiscard]] uint32_t InterfaceType(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr ? DAL_GetAttrInterfaceType(ctx->DAL_context) : 0;
}

const LinkSpeed& LinkSpeedOf(const SAL_Context* ctx) {
  return ctx->sensor_interface_variant == SAL_IMX927_VARIANT_2 ? kLinkSpeedVariant2
                                                               : kLinkSpeedVariant0;
}

template <uint32_t N>
[[nodiscard]] int32_t WriteSteps(SAL_Context* ctx, const SensorStep (&steps)[N], const char* function, int line) {
  for (const SensorStep& step : steps) {
    const int32_t r = WriteSensor(ctx, step.address, step.value, function, line);
    if (r != GC_ERR_SUCCESS) return r;
    // A pause: the wait always answers success.
    if (step.wait_ms != 0) (void)SAL_Common_BusyWaitMs(step.wait_ms);
  }
  return GC_ERR_SUCCESS;
}

template <uint32_t N>
[[nodiscard]] int32_t Reapply(SAL_Context* ctx, const SAL_KitReapplyStep (&steps)[N], int line) {
  return SAL_Kit_Reapply(SAL_IMX927_FILE, ctx, steps, N, kInitFn, line);
}

template <uint32_t N>
[[nodiscard]] int32_t RunSteps(SAL_Context* ctx, const SAL_IMX4xxPowerStep (&steps)[N], const char* function,
                 int line) {
  return SAL_IMX4xx_RunPowerSteps(SAL_IMX927_FILE, ctx, steps, function, line);
}

[[nodiscard]] int32_t ModifyCamera(SAL_Context* ctx, uint32_t reg, uint32_t mask, uint32_t bits,
                     const char* function, int line) {
  return SAL_Kit_ModifyCameraRegister(SAL_IMX927_FILE, ctx, reg, mask, bits, function, line, line);
}

// The wake-up register sequence: the link's physical layer held, the link
// speed of the variant, operation, then the final link speed and the
// physical layer released.
[[nodiscard]] int32_t WakeSensor(SAL_Context* ctx, const char* function, int line) {
  const LinkSpeed& speed = LinkSpeedOf(ctx);
  const SensorStep steps[] = {
      {SAL_IMX927_LINK_PHY, kLinkPhyWake, 0},
      {SAL_IMX927_LINK_SPEED_A, speed.a_before, 0},
      {SAL_IMX927_LINK_SPEED_B, speed.b_before, 0},
      {SAL_IMX927_STANDBY, SAL_IMX927_STANDBY_OFF, kWakeSettleMs},
      {SAL_IMX927_LINK_SPEED_A, speed.a_after, 0},
      {SAL_IMX927_LINK_SPEED_B, speed.b_after, kWakeSpeedMs},
      {SAL_IMX927_LINK_PHY, kLinkPhyRun, 1},
  };
  return WriteSteps(ctx, steps, function, line);
}

// Register 80 := R bits 0-5, with the receiver held in reset or released.
[[nodiscard]] int32_t WriteReceiver(SAL_Context* ctx, uint32_t link, bool reset, const char* function,
                      int line) {
  const uint32_t word = (link & SAL_IMX927_LINK_SETTINGS) | (reset ? SAL_IMX927_LINK_RESET : 0);
  return WriteCamera(ctx, SAL_IMX927_REG_LINK, word, function, line);
}

// ---- training steps (the kit's training loop) ----

// Receiver in reset, the wake-up sequence, receiver released, the training
// started on register 64 bit 13.
[[nodiscard]] int32_t StartTraining(SAL_Context* ctx, void* user, uint32_t) {
  TrainState* state = static_cast<TrainState*>(user);
  int32_t r = WriteReceiver(ctx, state->link, true, kStandbyFn, kLineTrainStart);
  if (r == GC_ERR_SUCCESS) r = WakeSensor(ctx, kStandbyFn, kLineTrainStart);
  if (r == GC_ERR_SUCCESS) r = WriteReceiver(ctx, state->link, false, kStandbyFn, kLineTrainStart);
  if (r == GC_ERR_SUCCESS) {
    r = WriteCamera(ctx, SAL_IMX927_REG_CONTROL, state->control | SAL_IMX927_CONTROL_TRAIN,
                    kStandbyFn, kLineTrainStart);
  }
  state->control |= SAL_IMX927_CONTROL_TRAINED;
  return r;
}

// The training check's -1011 is a failed attempt, any other failure ends
// the training.
[[nodiscard]] int32_t CheckAttempt(SAL_Context* ctx, void*, uint32_t) {
  const int32_t r = SAL_IMX927_CheckTrainResult(ctx);
  if (r == GC_ERR_TIMEOUT) return SAL_KIT_CHECK_NOT_TRAINED;
  return r == GC_ERR_SUCCESS ? SAL_KIT_CHECK_TRAINED : r;
}

// Each failed attempt: the message, then the sensor back to standby with the
// training start cleared.
[[nodiscard]] int32_t BackToStandby(SAL_Context* ctx, void* user, uint32_t attempt) {
  const TrainState* state = static_cast<const TrainState*>(user);
  KV_LOG(KV_DL_FATAL, "SAL_IMX927_SetSensorStandby: Retrain %d started\n",
         static_cast<int>(attempt + 1));
  int32_t r = WriteSensor(ctx, SAL_IMX927_OUTPUT_CONTROL, kOutputRunning, kStandbyFn,
                          kLineTrainFailed);
  if (r == GC_ERR_SUCCESS) {
    r = WriteCamera(ctx, SAL_IMX927_REG_CONTROL, state->control, kStandbyFn, kLineTrainFailed);
  }
  if (r != GC_ERR_SUCCESS) return r;
  (void)SAL_Common_BusyWaitMs(1);  // A pause: the wait always answers success
  return WriteSteps(ctx, kPark, kStandbyFn, kLineTrainFailed);
}

[[nodiscard]] int32_t NoteSuccess(SAL_Context*, void*, uint32_t attempt) {
  if (attempt > 0) {
    KV_LOG(KV_DL_WARNING, "SAL_IMX927_SetSensorStandby: Retrain successful after %d attempts\n",
           static_cast<int>(attempt));
  }
  return GC_ERR_SUCCESS;
}

constexpr SAL_KitTrainPlan kTrainPlan = {
    .attempts = kTrainAttempts,
    .start = &StartTraining,
    .settle_ms = kTrainSettleMs,
    .windows = nullptr,
    .window_count = 0,
    .window_rule = SAL_KIT_WINDOWS_POLL_ALL,
    .after_failure = &BackToStandby,
    .between = nullptr,
    .restore = &NoteSuccess,
    .restore_when_exhausted = 0,
    .exhausted_text = "SAL_IMX927_SetSensorStandby Error: Retrain failed after 6 attempts\n",
    .exhausted_level = KV_DL_FATAL,
    .check = &CheckAttempt,
};

// One window of the training check on its own 50 ms timer: *seen when the
// bit read 1 in time; a failed read answers its code.
[[nodiscard]] int32_t WatchBit(SAL_Context* ctx, uint32_t reg, uint32_t mask, const char* timeout_text,
                 bool* seen) {
  int32_t read = GC_ERR_SUCCESS;
  const int32_t r = KvHardwareWait_Poll(ctx->op_timer, kCheckFn, kCheckRule, [&](bool* done) {
    uint32_t word = 0;
    read = SAL_Kit_ReadCameraRegister(ctx, reg, &word);
    *done = read == GC_ERR_SUCCESS && (word & mask) != 0;
    return read;
  });
  if (read != GC_ERR_SUCCESS) return Expect(read, kCheckFn, kLineCheckRead);
  *seen = r == GC_ERR_SUCCESS;
  if (!*seen) KV_LOG(KV_DL_WARNING, "%s", timeout_text);
  return GC_ERR_SUCCESS;
}

// ---- EnableSensor, DisableSensor ----

[[nodiscard]] int32_t ApplyPowerStages(SAL_Context* ctx) {
  const bool table_a = ctx->DAL_context != nullptr &&
                       DAL_GetAttrControllerType(ctx->DAL_context) ==
                           SAL_IMX927_CONTROLLER_TYPE_A;
  return table_a ? SAL_IMX927_PowerStageTable(ctx, SAL_IMX927_PowerStagesA)
                 : SAL_IMX927_PowerStageTable(ctx, SAL_IMX927_PowerStagesB);
}

[[nodiscard]] int32_t PowerStagesOff(SAL_Context* ctx) {
  return SAL_IMX927_PowerStageTable(ctx, SAL_IMX927_PowerOff);
}

[[nodiscard]] int32_t WakeAndTrain(SAL_Context* ctx) {
  return SAL_IMX927_SetSensorStandby(ctx, SAL_IMX927_STANDBY_OFF);
}

[[nodiscard]] int32_t EnterStandby(SAL_Context* ctx) {
  return SAL_IMX927_SetSensorStandby(ctx, SAL_IMX927_STANDBY_ON);
}

[[nodiscard]] int32_t OutputRunning(SAL_Context* ctx) {
  return SAL_Kit_WriteSensorRegister(ctx, SAL_IMX927_OUTPUT_CONTROL, kOutputRunning);
}

[[nodiscard]] int32_t EightLanes(SAL_Context* ctx) {
  constexpr uint32_t kLaneCode8 = 3;
  return SAL_IMX_SLVS_EC_SetNumLanes(ctx, kLaneCode8);
}

// Register 65 bit 0 (the triggered run) cleared when it is set.
[[nodiscard]] int32_t StopTriggeredRun(SAL_Context* ctx) {
  uint32_t word = 0;
  const int32_t r = SAL_Kit_ReadCameraRegister(ctx, SAL_IMX927_REG_UPDATE, &word);
  if (r != GC_ERR_SUCCESS || (word & SAL_IMX927_UPDATE_TRIGGER_RUN) == 0) return r;
  const int32_t w =
      SAL_Kit_WriteCameraRegister(ctx, SAL_IMX927_REG_UPDATE, word & ~SAL_IMX927_UPDATE_TRIGGER_RUN);
  // A pause: the wait always answers success.
  if (w == GC_ERR_SUCCESS) (void)SAL_Common_BusyWaitMs(1);
  return w;
}

// One HDR voltage DAC (SAL_CMV_PowerStageSet).
constexpr SAL_IMX4xxPowerStep HdrDac(uint32_t address, double volts) {
  return SAL_PowerStepStage({SAL_IMX927_HDR_DAC_SELECT, address, SAL_IMX927_HDR_DAC_CHANNEL,
                             SAL_IMX927_HDR_DAC_CALCULATOR, volts, SAL_IMX927_HDR_DAC_LDAC,
                             SAL_IMX927_HDR_DAC_POWER_ENABLE, 0});
}

// The sensor board off, the power stages of the controller type, the HDR
// DACs at their start values, the supplies, the sensor interface on, the
// register program, one training and back to standby, eight lanes.
constexpr SAL_IMX4xxPowerStep kEnableSteps[] = {
    SAL_PowerStepRegister(SAL_IMX927_REG_CONTROL, SAL_IMX927_CONTROL_OFF),
    SAL_PowerStepWait(1),
    SAL_PowerStepCall(&ApplyPowerStages),
    SAL_PowerStepWait(40),
    HdrDac(SAL_IMX927_HDR_DAC_A, 0.9),
    HdrDac(SAL_IMX927_HDR_DAC_B, 1.2),
    SAL_PowerStepSlot(&SAL_Handlers::ExecutePowerOnSequence),
    SAL_PowerStepRegister(SAL_IMX927_REG_CONTROL, SAL_IMX927_CONTROL_ON),
    SAL_PowerStepWait(1),
    SAL_PowerStepCall(&SAL_IMX927_InitSensorRegisters),
    SAL_PowerStepCall(&WakeAndTrain),
    SAL_PowerStepCall(&OutputRunning),
    SAL_PowerStepCall(&EnterStandby),
    SAL_PowerStepCall(&EightLanes),
};

// Standby, the sensor board off, the triggered run stopped, the supplies
// off, the HDR DACs at 0 V, the power stages off.
constexpr SAL_IMX4xxPowerStep kDisableSteps[] = {
    SAL_PowerStepCall(&EnterStandby),
    SAL_PowerStepRegister(SAL_IMX927_REG_CONTROL, SAL_IMX927_CONTROL_OFF),
    SAL_PowerStepWait(1),
    SAL_PowerStepCall(&StopTriggeredRun),
    SAL_PowerStepSlot(&SAL_Handlers::ExecutePowerOffSequence),
    HdrDac(SAL_IMX927_HDR_DAC_B, 0.0),
    HdrDac(SAL_IMX927_HDR_DAC_A, 0.0),
    SAL_PowerStepWait(1),
    SAL_PowerStepCall(&PowerStagesOff),
};

// ---- power sequences ----

// Controller register 1 (the output port) and 3 (the direction register).
constexpr uint32_t kPsOutput = 1;
constexpr uint32_t kPsDirection = 3;
constexpr uint32_t kTesterStepMs = 2;
// Probe selectors of the supply read-back.
constexpr uint32_t kProbeCurrent = 0;
constexpr uint32_t kProbeVoltage = 1;

// The sensor supply's current and voltage through the probe slots, the
// probe selector put back.
[[nodiscard]] int32_t ReadBackSupply(SAL_Context* ctx) {
  SAL_Handlers& h = ctx->handlers;
  const uint32_t selector = ctx->definition.ProbeSelector.value;
  float current = 0.0f;
  float voltage = 0.0f;
  int32_t r = SAL_Kit_CallSlot(h.SetProbeSelector, ctx, kProbeCurrent);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(h.GetProbeValue, ctx, &current);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(h.SetProbeSelector, ctx, kProbeVoltage);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(h.GetProbeValue, ctx, &voltage);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(h.SetProbeSelector, ctx, selector);
  if (r != GC_ERR_SUCCESS) return Expect(r, kPowerOnFn, kLinePowerOnProbe);
  KV_LOG(KV_DL_WARNING, "SAL_IMX927_PowerOnSequence Read values: %0.2fV %0.2fA\n",
         static_cast<double>(voltage), static_cast<double>(current));
  return GC_ERR_SUCCESS;
}

constexpr SAL_IMX4xxPowerStep kPowerOnSteps[] = {
    SAL_PowerStepControllerWrite(kPsOutput, 0x00), SAL_PowerStepControllerWrite(kPsDirection, 0x00),
    SAL_PowerStepWait(1),
    SAL_PowerStepControllerWrite(kPsOutput, 0x04), SAL_PowerStepWait(1),
    SAL_PowerStepControllerWrite(kPsOutput, 0x05), SAL_PowerStepWait(1),
    SAL_PowerStepCall(&ReadBackSupply),
};
constexpr SAL_IMX4xxPowerStep kPowerOffSteps[] = {
    SAL_PowerStepControllerWrite(kPsOutput, 0x04), SAL_PowerStepWait(1),
    SAL_PowerStepControllerWrite(kPsOutput, 0x00), SAL_PowerStepWait(2),
};
constexpr SAL_IMX4xxPowerStep kTesterPowerOnSteps[] = {
    SAL_PowerStepControllerWrite(kPsOutput, 0x00), SAL_PowerStepControllerWrite(kPsDirection, 0x00),
    SAL_PowerStepControllerWrite(kPsOutput, 0x04), SAL_PowerStepWait(kTesterStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x84), SAL_PowerStepWait(kTesterStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x86), SAL_PowerStepWait(kTesterStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x87), SAL_PowerStepWait(kTesterStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0xC7), SAL_PowerStepWait(kTesterStepMs),
};
constexpr SAL_IMX4xxPowerStep kTesterPowerOffSteps[] = {
    SAL_PowerStepControllerWrite(kPsOutput, 0x87), SAL_PowerStepWait(kTesterStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x86), SAL_PowerStepWait(kTesterStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x84), SAL_PowerStepWait(kTesterStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x04), SAL_PowerStepWait(kTesterStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x00), SAL_PowerStepWait(kTesterStepMs),
};

// One power sequence: the trace line with the sequence's name, then its
// steps.
template <uint32_t N>
[[nodiscard]] int32_t RunSequence(SAL_Context* ctx, const SAL_IMX4xxPowerStep (&steps)[N],
                    const char* function) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX927_FILE, function, kLinePowerCtx);
  KV_LOG(KV_DL_TRACE, "%s\n", function);
  return RunSteps(ctx, steps, function, kLinePowerStep);
}

// ---- acquisition ----

[[nodiscard]] bool CameraPatternRunning(const SAL_Context* ctx) {
  return ctx->fpga_test_pattern == kCameraPatternRunning;
}
[[nodiscard]] bool Triggered(const SAL_Context* ctx) {
  return ctx->sensor_operating_mode == SAL_IMX927_MODE_TRIGGERED;
}

// Triggered mode only: register 65 bit 0 and register 64 bit 10 set (run)
// or cleared (stop); the training start bit 13 cleared either way.
[[nodiscard]] int32_t SetTriggeredRun(SAL_Context* ctx, bool run, const char* function) {
  if (!Triggered(ctx)) return GC_ERR_SUCCESS;
  const int32_t r = ModifyCamera(ctx, SAL_IMX927_REG_UPDATE, SAL_IMX927_UPDATE_TRIGGER_RUN,
                                 run ? SAL_IMX927_UPDATE_TRIGGER_RUN : 0, function,
                                 kLineAcquisitionStep);
  if (r != GC_ERR_SUCCESS) return r;
  return ModifyCamera(ctx, SAL_IMX927_REG_CONTROL,
                      SAL_IMX927_CONTROL_TRIGGER_RUN | SAL_IMX927_CONTROL_TRAIN,
                      run ? SAL_IMX927_CONTROL_TRIGGER_RUN : 0, function, kLineAcquisitionStep);
}

// The common stop or abort, the sensor back to standby, the triggered run
// stopped.
[[nodiscard]] int32_t EndAcquisition(SAL_Context* ctx, int32_t (*common)(SAL_Context*), const char* function) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX927_FILE, function, kLineAcquisitionCtx);
  KV_LOG(KV_DL_TRACE, "%s\n", function);
  int32_t r = Expect(common(ctx), function, kLineAcquisitionStep);
  if (r == GC_ERR_SUCCESS && !CameraPatternRunning(ctx)) {
    r = Expect(SAL_IMX927_SetSensorStandby(ctx, SAL_IMX927_STANDBY_ON), function,
               kLineAcquisitionStep);
  }
  if (r != GC_ERR_SUCCESS) return r;
  return SetTriggeredRun(ctx, false, function);
}

}  // namespace

// ---------------------------------------------------------------------------
// Initialize

int32_t SAL_IMX927_Initialize(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX927_FILE, kInitFn, kLineInitCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_Initialize\n");
  SAL_CameraDefinition& d = ctx->definition;
  SAL_Handlers& h = ctx->handlers;
  const uint32_t interface_type = InterfaceType(ctx);
  int32_t r = GC_ERR_SUCCESS;
  if (interface_type == kInterfaceUsb) {
    KV_LOG(KV_DL_WARNING, "Enabling frame buffer\n");
    r = SAL_Kit_CallSlot(h.SetDPUnitSelector, ctx, kDpUnitFrameBuffer);
    if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(h.SetDPProcSelector, ctx, kDpProcFrameBuffer);
    if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(h.SetDPParamSelector, ctx, kDpParamFrameBuffer);
    if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(h.SetDPParamValue, ctx, kDpValueFrameBuffer);
    r = Expect(r, kInitFn, kLineInitFrameBuffer);
    if (r != GC_ERR_SUCCESS) return r;
  }

  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.max = kBlackLevelMax;
  const float period_min = static_cast<float>(kLinePeriodMinCounts * SAL_IMX927_A0);
  d.SensorLinePeriod.value = period_min;
  d.SensorLinePeriod.min = period_min;
  d.SensorLinePeriod.max = static_cast<float>(kLinePeriodMaxCounts * SAL_IMX927_A0);
  ctx->sensor_mode_table = SAL_IMX927_BinDec;
  ctx->sensor_mode_count = SAL_IMX927_BIN_DEC_ROWS;
  ctx->slvs_ec_line_length = kLineWidth;

  if (interface_type == kInterfaceUsb || interface_type == kInterfaceX4G3) {
    ctx->sensor_interface_variant = SAL_IMX927_VARIANT_0;
  } else if (interface_type == kInterfacePcie) {
    ctx->sensor_interface_variant = SAL_IMX927_VARIANT_2;
  } else {
    KV_LOG(KV_DL_FATAL, "SAL_IMX927_Initialize Error: Invalid Interface Type\n");
  }

  d.SensorOutputChannelCount.value = SAL_IMX927_LANES;
  r = Expect(SAL_Common_Initialize(ctx), kInitFn, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;
  d.BinningHorizontalPattern.value = 1;
  d.BinningVerticalPattern.value = 1;

  const bool sensor_steps = ctx->sensor_init_disabled == 0;
  if (sensor_steps) {
    uint32_t control = 0;
    r = ReadCamera(ctx, SAL_IMX927_REG_CONTROL, &control, kInitFn, kLineInitStarted);
    if (r != GC_ERR_SUCCESS) return r;
    if ((control & SAL_IMX927_CONTROL_STARTED) != 0) {
      r = Expect(h.DisableSensor != nullptr ? h.DisableSensor(ctx) : GC_ERR_NOT_IMPLEMENTED,
                 kInitFn, kLineInitDisable);
      if (r != GC_ERR_SUCCESS) return r;
    }
    float clocks[3] = {0.0f, 0.0f, 0.0f};
    r = Expect(SAL_Common_SetClock(ctx, &clocks[0], &clocks[1], &clocks[2]), kInitFn,
               kLineInitClock);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(h.EnableSensor != nullptr ? h.EnableSensor(ctx) : GC_ERR_NOT_IMPLEMENTED, kInitFn,
               kLineInitEnable);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_Kit_CallSlot(h.SetGainSelector, ctx, kGainSelectorAnalogAll), kInitFn,
               kLineInitGain);
    if (r == GC_ERR_SUCCESS) {
      r = Expect(SAL_Kit_CallSlot(h.SetGain, ctx, SAL_LinearToDecibel(1.0)), kInitFn,
                 kLineInitGain);
    }
    if (r == GC_ERR_SUCCESS) {
      r = SAL_Kit_Reapply(SAL_IMX927_FILE, ctx, IMX5xx_INIT_REAPPLY_STEPS,
                          IMX5xx_INIT_REAPPLY_STEP_COUNT, kInitFn, kLineInitReapply);
    }
    if (r == GC_ERR_SUCCESS) {
      SAL_IMX927_SeedKneeThresholds(ctx);
      r = Reapply(ctx, kMultiSlopeStep, kLineInitMultiSlope);
    }
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Reapply(ctx, kExposureModeStep, kLineInitExposureMode);
  if (r == GC_ERR_SUCCESS) r = Reapply(ctx, kPixelFormatStep, kLineInitPixelFormat);
  if (r != GC_ERR_SUCCESS) return r;
  if (sensor_steps) {
    r = SAL_Kit_Reapply(SAL_IMX927_FILE, ctx, SAL_KIT_BINNING_STEPS, SAL_KIT_BINNING_STEP_COUNT,
                        kInitFn, kLineInitBinning);
    if (r == GC_ERR_SUCCESS) r = Expect(SAL_IMX927_CheckSensorType(ctx), kInitFn, kLineInitIdentity);
    if (r != GC_ERR_SUCCESS) return r;
  }
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Standby, operation and the training check

int32_t SAL_IMX927_SetSensorStandby(SAL_Context* ctx, uint32_t mode) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX927_FILE, kStandbyFn, kLineStandbyCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_SetSensorStandby: %d\n", static_cast<int>(mode));
  uint32_t link = 0;
  uint32_t control = 0;
  int32_t r = ReadCamera(ctx, SAL_IMX927_REG_LINK, &link, kStandbyFn, kLineStandbyRead);
  if (r == GC_ERR_SUCCESS) {
    r = ReadCamera(ctx, SAL_IMX927_REG_CONTROL, &control, kStandbyFn, kLineStandbyRead);
  }
  if (r != GC_ERR_SUCCESS) return r;

  if (mode == SAL_IMX927_STANDBY_ON) {
    const uint32_t parked = control & ~(SAL_IMX927_CONTROL_TRAINED | SAL_IMX927_CONTROL_TRAIN);
    r = WriteCamera(ctx, SAL_IMX927_REG_CONTROL, parked, kStandbyFn, kLineStandbyPark);
    if (r != GC_ERR_SUCCESS) return r;
    (void)SAL_Common_BusyWaitMs(1);  // A pause: the wait always answers success
    return WriteSteps(ctx, kPark, kStandbyFn, kLineStandbyPark);
  }

  TrainState state{link, control & ~SAL_IMX927_CONTROL_TRAIN};
  return SAL_Kit_Train(SAL_IMX927_FILE, ctx, &kTrainPlan, &state, kStandbyFn, kLineStandbyTrain);
}

int32_t SAL_IMX927_CheckTrainResult(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX927_FILE, kCheckFn, kLineCheckCtx);
  if (ctx->sensor_init_disabled != 0) {
    KV_LOG(KV_DL_TRACE, "SAL_IMX927_CheckTrainResult: Sensor is disabled\n");
    return GC_ERR_SUCCESS;
  }
  bool trained = false;
  bool ready = false;
  int32_t r = WatchBit(ctx, SAL_IMX927_REG_CONTROL, SAL_IMX927_CONTROL_TRAIN,
                       "SAL_IMX927_CheckTrainResult Warning: Training timeout\n", &trained);
  if (r == GC_ERR_SUCCESS) {
    r = WatchBit(ctx, SAL_IMX927_REG_LINK, SAL_IMX927_LINK_RESET,
                 "SAL_IMX927_CheckTrainResult Warning: GTP ready timeout\n", &ready);
  }
  if (r != GC_ERR_SUCCESS) return r;
  if (trained && ready) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_FATAL, "SAL_IMX927_CheckTrainResult Warning: Train timeout\n");
  return GC_ERR_TIMEOUT;
}

// ---------------------------------------------------------------------------
// PRBS31 link test

int32_t SAL_IMX927_EnablePRBS31(SAL_Context* ctx, uint32_t on) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX927_FILE, kPrbsFn, kLinePrbsCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_EnablePRBS31: %d\n", static_cast<int>(on));
  uint32_t link = 0;
  int32_t r = ReadCamera(ctx, SAL_IMX927_REG_LINK, &link, kPrbsFn, kLinePrbsStep);
  if (r != GC_ERR_SUCCESS) return r;
  if (on != 1) return WriteSteps(ctx, kPrbsOff, kPrbsFn, kLinePrbsStep);

  uint32_t mode = 0;
  r = ReadSensor(ctx, kPrbsMode, &mode, kPrbsFn, kLinePrbsStep);
  if (r == GC_ERR_SUCCESS) r = WriteSensor(ctx, kPrbsMode, mode & kPrbsModeKeep, kPrbsFn, kLinePrbsStep);
  if (r == GC_ERR_SUCCESS) r = WakeSensor(ctx, kPrbsFn, kLinePrbsStep);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SAL_Common_BusyWaitMs(kPrbsSettleMs);  // A pause: the wait always answers success

  r = KvHardwareWait_Poll(ctx->op_timer, kPrbsFn, kPrbsLockRule, [ctx](bool* done) {
    uint32_t lock = 0;
    const int32_t read = SAL_Kit_ReadSensorRegister(ctx, kPrbsLock, &lock);
    (void)SAL_Common_BusyWaitMs(1);  // A pause: the wait always answers success
    *done = (lock & kPrbsLockBit) != 0;
    return read;
  });
  if (r != GC_ERR_SUCCESS) return Expect(r, kPrbsFn, kLinePrbsStep);

  uint32_t enable = 0;
  r = ReadSensor(ctx, kPrbsEnable, &enable, kPrbsFn, kLinePrbsStep);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, kPrbsEnable, enable | kPrbsEnableBit, kPrbsFn, kLinePrbsStep);
  }
  if (r == GC_ERR_SUCCESS) r = WriteSteps(ctx, kPrbsOn, kPrbsFn, kLinePrbsStep);
  if (r == GC_ERR_SUCCESS) r = WriteReceiver(ctx, link, true, kPrbsFn, kLinePrbsStep);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kPrbsReceiverResetMs);
  return WriteReceiver(ctx, link, false, kPrbsFn, kLinePrbsStep);
}

// ---------------------------------------------------------------------------
// EnableSensor and DisableSensor

int32_t SAL_IMX927_EnableSensor(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX927_FILE, kEnableFn, kLineEnableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_EnableSensor\n");
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  return RunSteps(ctx, kEnableSteps, kEnableFn, kLineEnableStep);
}

int32_t SAL_IMX927_DisableSensor(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX927_FILE, kDisableFn, kLineDisableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_DisableSensor\n");
  // Powering down goes on past a failed step, so that the supplies still
  // go off; the first failure's code is the answer.
  return SAL_IMX4xx_RunPowerDownSteps(SAL_IMX927_FILE, ctx, kDisableSteps, kDisableFn, kLineDisableStep);
}

// ---------------------------------------------------------------------------
// Power sequences

int32_t SAL_IMX927_PowerOnSequence(SAL_Context* ctx) {
  return RunSequence(ctx, kPowerOnSteps, kPowerOnFn);
}

int32_t SAL_IMX927_PowerOffSequence(SAL_Context* ctx) {
  return RunSequence(ctx, kPowerOffSteps, kPowerOffFn);
}

int32_t SAL_IMX927_TESTER_PowerOnSequence(SAL_Context* ctx) {
  return RunSequence(ctx, kTesterPowerOnSteps, kTesterOnFn);
}

int32_t SAL_IMX927_TESTER_PowerOffSequence(SAL_Context* ctx) {
  return RunSequence(ctx, kTesterPowerOffSteps, kTesterOffFn);
}

// ---------------------------------------------------------------------------
// Acquisition

int32_t SAL_IMX927_AcquisitionStart(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX927_FILE, kStartFn, kLineAcquisitionCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX927_AcquisitionStart\n");
  const bool sensor_steps = !CameraPatternRunning(ctx);
  int32_t r = GC_ERR_SUCCESS;
  if (sensor_steps) {
    r = Expect(SAL_IMX927_SetSensorStandby(ctx, SAL_IMX927_STANDBY_OFF), kStartFn,
               kLineAcquisitionStep);
  }
  bool started = false;
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_Common_AcquisitionStart(ctx), kStartFn, kLineAcquisitionStep);
    started = r == GC_ERR_SUCCESS;
  }
  if (r == GC_ERR_SUCCESS && sensor_steps) {
    r = WriteSensor(ctx, SAL_IMX927_OUTPUT_CONTROL, kOutputRunning, kStartFn, kLineAcquisitionStep);
    // A pause: the wait always answers success.
    if (r == GC_ERR_SUCCESS) (void)SAL_Common_BusyWaitMs(1);
  }
  bool run_set = false;
  if (r == GC_ERR_SUCCESS) {
    run_set = true;
    r = SetTriggeredRun(ctx, true, kStartFn);
  }
  if (r == GC_ERR_SUCCESS) return GC_ERR_SUCCESS;
  // A start that failed leaves no acquisition behind: the stream and the
  // acquisition enable are aborted, the sensor parked and the triggered run
  // stopped again, each as far as it goes; the first failure is the answer.
  if (started) (void)SAL_Common_AcquisitionAbort(ctx);
  ctx->acquisition_running = 0;
  if (sensor_steps) (void)SAL_IMX927_SetSensorStandby(ctx, SAL_IMX927_STANDBY_ON);
  if (run_set) (void)SetTriggeredRun(ctx, false, kStartFn);
  return r;
}

int32_t SAL_IMX927_AcquisitionStop(SAL_Context* ctx) {
  return EndAcquisition(ctx, &SAL_Common_AcquisitionStop, kStopFn);
}

int32_t SAL_IMX927_AcquisitionAbort(SAL_Context* ctx) {
  return EndAcquisition(ctx, &SAL_Common_AcquisitionAbort, kAbortFn);
}
