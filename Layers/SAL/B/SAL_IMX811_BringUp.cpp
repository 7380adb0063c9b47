// Bring-up, power and link training of the IMX811 cameras: Initialize,
// EnableSensor, DisableSensor, the power-sequence controller steps of the
// X4G3 board and the USB models, and the SLVS-EC training.
//
// Initialize sets the board's window and frame buffer and hands power-up to
// the IMX4xx bring-up (SAL_IMX4xx_Initialize), which finds supplies left on,
// takes them down and runs the EnableSensor slot. EnableSensor applies the
// board's power-stage table, starts the sensor on register 64 (bit 0 polled
// until op_timer expires) and loads the register program around the
// sensor's standby release. The power sequences and DisableSensor are step
// tables of the IMX4xx power-step runner.
//
// A failing step logs the file's "Expected GC_ERR_SUCCESS" form and its code
// is returned; nothing already written is undone.
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers_Internal.h"
#include "Layers/SAL/B/SAL_IMX4xx_PowerSteps.h"
#include "Layers/SAL/B/SAL_IMX811_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"

using sal_imx811::Expect;
using sal_imx811::ReadCamera;
using sal_imx811::ReadSensor;
using sal_imx811::WriteCamera;
using sal_imx811::WriteSensor;

namespace {

constexpr const char* kInitFn = "SAL_IMX811_Initialize";
constexpr const char* kEnableFn = "SAL_IMX811_EnableSensor";
constexpr const char* kDisableFn = "SAL_IMX811_DisableSensor";
constexpr const char* kPowerOnFn = "SAL_IMX811_X4G3_PowerOnSequence";
constexpr const char* kPowerOffFn = "SAL_IMX811_X4G3_PowerOffSequence";
constexpr const char* kTrainFn = "SAL_IMX811_Train";

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInitCtx = 212;
constexpr int kLineInitFrameBufferDp = 236;
constexpr int kLineInitBase = 246;
constexpr int kLineInitFrameBuffer = 252;
constexpr int kLineInitImageArea = 261;
constexpr int kLineInitGain = 266;
constexpr int kLineInitBinning = 274;
constexpr int kLineEnableCtx = 291;
constexpr int kLineEnableControl = 295;
constexpr int kLineEnablePowerStage = 302;
constexpr int kLineEnableCompensation = 308;
constexpr int kLineEnablePowerOn = 312;
constexpr int kLineEnableStart = 318;
constexpr int kLineEnableStarted = 327;
constexpr int kLineEnableOutput = 336;
constexpr int kLineEnableProgram = 344;
constexpr int kLineEnableRegisters = 353;
constexpr int kLineEnableGradation = 357;
constexpr int kLineEnableTiming = 362;
constexpr int kLineEnableLanes = 368;
constexpr int kLineDisableCtx = 381;
constexpr int kLineDisableStep = 384;
constexpr int kLinePowerOnCtx = 391;
constexpr int kLinePowerOnStep = 398;
constexpr int kLinePowerOffCtx = 409;
constexpr int kLinePowerOffStep = 412;
constexpr int kLineTrainCtx = 421;
constexpr int kLineTrainSetup = 426;
constexpr int kLineTrainSvr = 436;
constexpr int kLineTrainLoop = 452;
constexpr int kLineTrainRequest = 471;
constexpr int kLineTrainRetry = 489;
constexpr int kLineTrainRestore = 508;

// ---- Initialize ----

constexpr uint32_t kOutputChannels = 2;
constexpr uint32_t kBlackLevelMax = 0xFFFF;
// The QRL board reads out the full sensor with its masked rows.
constexpr uint32_t kQrlWidth = 19776;
constexpr uint32_t kQrlHeight = 13120;
constexpr uint32_t kImageAreaActiveAndMasked = 1;
// The USB models' frame buffer, enabled through the data-processing unit.
constexpr uint32_t kDpUnitFrameBuffer = 1;
constexpr uint32_t kDpProcFrameBuffer = 5;
constexpr uint32_t kDpParamFrameBuffer = 6;
constexpr float kDpValueFrameBuffer = 10.0f;
// The QRL board's frame buffer.
constexpr uint32_t kFrameBufferEnable = 1;
constexpr uint32_t kFrameBufferQrlSize = 0xA0000;
constexpr uint32_t kBitDepthMin = 10;
constexpr uint32_t kLineWidthDivisor = 4;

// The gain replay, and the binning replay of a sensor that is reached.
constexpr SAL_KitReapplyStep kGainSteps[] = {SAL_KIT_REAPPLY(GainSelector),
                                             SAL_KIT_REAPPLY(Gain)};
constexpr SAL_KitReapplyStep kBinningSteps[] = {
    SAL_KIT_REAPPLY(BinningSelector), SAL_KIT_REAPPLY(BinningHorizontalPattern),
    SAL_KIT_REAPPLY(BinningVerticalPattern), SAL_KIT_REAPPLY(BinningVertical),
    SAL_KIT_REAPPLY(BinningHorizontal)};

// ---- EnableSensor ----

constexpr uint32_t kPowerSettleMs = 40;
constexpr uint32_t kStartSettleMs = 1;
constexpr uint32_t kStandbyReleaseMs = 10;
// Register 64 bit 0 is read again at once until it reads 1, bounded by
// op_timer.
constexpr KvPollRule kStartedRule = {KV_POLL_READ_FIRST, KV_POLL_PAUSE_NONE, 0, 1};
// Sensor registers of the start.
constexpr uint32_t kSensorStandby = 0x00F0;
// Sensor 0x2071 and 0x8E1E: 1 on the X4G3 board and the USB models, 2 on
// the QRL board.
constexpr uint8_t kOutputX4G3 = 1;
constexpr uint8_t kOutputQrl = 2;
constexpr uint32_t kProgramCommonFirst = 0;
constexpr uint32_t kProgramCommonSecond = 1;
// The fixed start registers, after the program.
constexpr SAL_IMX811_SensorWrite kStartRegisters[] = {
    {0x0300, 0x00}, {0x0302, 0x01}, {0x0321, 0x10}, {0x0324, 0x04}, {0x0327, 0x04},
    {0x0330, 0x04}, {0x0364, 0x10}, {0x0367, 0x10}, {0x0370, 0x10}, {0x1818, 0x10},
    {0x1A01, 0x04}, {0x1A04, 0x04}, {0x1A0D, 0x04}, {0x1A1C, 0x10}, {0x1A1F, 0x10},
    {0x2014, 0xE0}, {0x2015, 0x01}, {0x2016, 0xDD}, {0x2017, 0x02}, {0x2018, 0xD5},
    {0x2019, 0x02}, {0x906C, 0x00}, {0x03A7, 0x03}, {0x205B, 0x00}, {0x4013, 0x00},
    {0x2805, 0x22}, {0x0019, 0x01}, {0x205A, 0x00},
};
static_assert(sizeof(kStartRegisters) / sizeof(kStartRegisters[0]) == 28);
// The timing of the full-resolution mode, one SLVS-EC lane.
constexpr uint32_t kTimingMode = SAL_IMX811_FIRST_MODE;
constexpr uint32_t kOneLane = 1;

// ---- power sequences and DisableSensor ----

// Controller output register 1 (PS(1, x)).
constexpr uint32_t kPsOutput = 1;
constexpr uint32_t kPsStepMs = 2;
constexpr uint32_t kUsbStageMs = 10;
constexpr uint32_t kStandbySettleMs = 25;
constexpr uint32_t kControlPauseMs = 1;

[[nodiscard]] int32_t EnterStandby(SAL_Context* ctx) {
  return SAL_Kit_WriteSensorRegister(ctx, kSensorStandby, 1);
}

[[nodiscard]] int32_t PowerStagesOff(SAL_Context* ctx) {
  return SAL_IMX811_PowerStageTable(ctx, SAL_IMX811_PowerOff);
}

// Switch-on order of the supplies, shared by every board; the USB models
// put the power-enable-3 stage between it and the last supply.
constexpr SAL_IMX4xxPowerStep kPowerOnFirst[] = {
    SAL_PowerStepControllerWrite(kPsOutput, 0x01), SAL_PowerStepWait(kPsStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x03), SAL_PowerStepWait(kPsStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x07), SAL_PowerStepWait(kPsStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x0F), SAL_PowerStepWait(kPsStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x2F), SAL_PowerStepWait(kPsStepMs),
};
constexpr SAL_IMX4xxPowerStep kPowerOnUsbStage[] = {
    SAL_PowerStepStage({0, 0, 0, 0, 0.0, 0, 3, 0}),
    SAL_PowerStepWait(kUsbStageMs),
};
// The last supply, then the main voltage, whose code is the sequence's.
constexpr SAL_IMX4xxPowerStep kPowerOnLast[] = {
    SAL_PowerStepControllerWrite(kPsOutput, 0x6F),
    SAL_PowerStepWait(kPsStepMs),
    SAL_PowerStepSlot(&SAL_Handlers::ReadMainVoltage),
};
constexpr SAL_IMX4xxPowerStep kPowerOffSteps[] = {
    SAL_PowerStepControllerWrite(kPsOutput, 0x2F), SAL_PowerStepWait(kPsStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x0F), SAL_PowerStepWait(kPsStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x07), SAL_PowerStepWait(kPsStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x03), SAL_PowerStepWait(kPsStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x01), SAL_PowerStepWait(kPsStepMs),
    SAL_PowerStepControllerWrite(kPsOutput, 0x00), SAL_PowerStepWait(kPsStepMs),
};
// Standby, the sensor board stopped, the line timing stopped, the supplies
// off in order, the power stages off.
constexpr SAL_IMX4xxPowerStep kDisableSteps[] = {
    SAL_PowerStepCall(&EnterStandby),
    SAL_PowerStepWait(kStandbySettleMs),
    SAL_PowerStepRegister(SAL_IMX811_REG_CONTROL, SAL_IMX811_CONTROL_OFF),
    SAL_PowerStepWait(kControlPauseMs),
    SAL_PowerStepRegister(SAL_IMX811_REG_STOP, 0),
    SAL_PowerStepWait(kControlPauseMs),
    SAL_PowerStepSlot(&SAL_Handlers::ExecutePowerOffSequence),
    SAL_PowerStepCall(&PowerStagesOff),
};

// ---- training ----

constexpr uint32_t kTrainAttempts = 6;
constexpr uint32_t kTrainRequestMs = 1;
constexpr uint32_t kTrainSettleMs = 7;
constexpr uint32_t kTrainLockWindowMs = 80;
constexpr uint32_t kTrainReadyWindowMs = 50;
constexpr uint32_t kRetryModeMs = 50;
constexpr uint32_t kTrainingBit = 1;  // register 64
constexpr uint32_t kReadyBit = 6;     // register 80
static_assert(1u << kTrainingBit == SAL_IMX811_CONTROL_TRAIN);
// The sensor's training set-up; 0x0018 (global reset release) and 0x1805
// are put back when the training ends.
constexpr SAL_IMX811_SensorWrite kTrainSetup[] = {
    {0x2803, 0x04}, {0x2802, 0x65}, {0x2801, 0x00}, {0x0018, 0x00}, {0x1805, 0x01}};
constexpr uint32_t kSensorGlobalReset = 0x0018;
constexpr uint32_t kSensorTrainingMode = 0x1805;
// The SVR setting, off while the link trains.
constexpr uint32_t kSvrRegisters[] = {0x0012, 0x0013};
constexpr uint32_t kShutterGlobalResetRelease = 2;

struct TrainState {
  uint32_t svr[2] = {0, 0};
  bool svr_cleared = false;
  uint32_t mode = 0;      // 0x0300 as the first retry read it
  uint32_t mode_bit = 0;  // 0x0302
  bool mode_read = false;
};

// ---- shared steps ----

[[nodiscard]] bool OnQrl(const SAL_Context* ctx) {
  return sal_imx4xx::InterfaceType(ctx) == SAL_IMX4XX_INTERFACE_QRL;
}
[[nodiscard]] bool OnUsb(const SAL_Context* ctx) {
  return sal_imx4xx::InterfaceType(ctx) == SAL_IMX4XX_INTERFACE_USB;
}

template <uint32_t N>
[[nodiscard]] int32_t Reapply(SAL_Context* ctx, const SAL_KitReapplyStep (&steps)[N], int line) {
  return SAL_Kit_Reapply(SAL_IMX811_FILE, ctx, steps, N, kInitFn, line);
}

template <uint32_t N>
[[nodiscard]] int32_t RunSteps(SAL_Context* ctx, const SAL_IMX4xxPowerStep (&steps)[N], const char* function,
                 int line) {
  return SAL_IMX4xx_RunPowerSteps(SAL_IMX811_FILE, ctx, steps, function, line);
}

[[nodiscard]] int32_t RunSlot(SAL_CommandFn slot, SAL_Context* ctx, const char* function, int line) {
  return Expect(slot != nullptr ? slot(ctx) : GC_ERR_NOT_IMPLEMENTED, function, line);
}

// ---- Initialize's steps ----

void SetBoardWindow(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  d.SensorOutputChannelCount.value = kOutputChannels;
  d.SensorOutputChannelCount.min = kOutputChannels;
  d.SensorOutputChannelCount.max = kOutputChannels;
  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.max = kBlackLevelMax;
  if (!OnQrl(ctx)) return;
  d.SensorHeight.value = d.SensorHeight.max = kQrlHeight;
  d.Height.value = d.Height.max = kQrlHeight;
  d.HeightMax.value = d.HeightMax.max = kQrlHeight;
  d.SensorWidth.value = d.SensorWidth.max = kQrlWidth;
  d.Width.value = d.Width.max = kQrlWidth;
  d.WidthMax.value = d.WidthMax.max = kQrlWidth;
  d.ImageArea.value = kImageAreaActiveAndMasked;
}

// The USB models' frame buffer through the data-processing slots.
[[nodiscard]] int32_t EnableUsbFrameBuffer(SAL_Context* ctx) {
  KV_LOG(KV_DL_WARNING, "Enabling frame buffer\n");
  SAL_Handlers& h = ctx->handlers;
  int32_t r = SAL_Kit_CallSlot(h.SetDPUnitSelector, ctx, kDpUnitFrameBuffer);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(h.SetDPProcSelector, ctx, kDpProcFrameBuffer);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(h.SetDPParamSelector, ctx, kDpParamFrameBuffer);
  if (r == GC_ERR_SUCCESS) r = SAL_Kit_CallSlot(h.SetDPParamValue, ctx, kDpValueFrameBuffer);
  return Expect(r, kInitFn, kLineInitFrameBufferDp);
}

// ---- EnableSensor's steps ----

// Register 64 := 0x2001, the sensor's start; bit 0 reads 1 once it is up.
[[nodiscard]] int32_t StartSensor(SAL_Context* ctx) {
  int32_t r = WriteCamera(ctx, SAL_IMX811_REG_CONTROL, SAL_IMX811_CONTROL_START, kEnableFn,
                          kLineEnableStart);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SAL_Common_BusyWaitMs(kStartSettleMs);  // A pause: the wait always answers success
  r = KvHardwareWait_Poll(ctx->op_timer, kEnableFn, kStartedRule, [ctx](bool* done) {
    uint32_t control = 0;
    const int32_t read = SAL_Kit_ReadCameraRegister(ctx, SAL_IMX811_REG_CONTROL, &control);
    *done = (control & SAL_IMX811_CONTROL_UP) != 0;
    return read;
  });
  r = Expect(r, kEnableFn, kLineEnableStarted);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteCamera(ctx, SAL_IMX811_REG_CONTROL, SAL_IMX811_CONTROL_START, kEnableFn,
                     kLineEnableStart);
}

// The output set-up by board, the two common program parts around the
// standby release, the fixed start registers.
[[nodiscard]] int32_t ProgramSensor(SAL_Context* ctx) {
  const uint8_t output = OnQrl(ctx) ? kOutputQrl : kOutputX4G3;
  const SAL_IMX811_SensorWrite output_writes[] = {{0x0111, 0}, {0x2071, output}, {0x8E1E, output}};
  int32_t r = SAL_IMX811_WriteSensorList(SAL_IMX811_FILE, ctx, output_writes, kEnableFn,
                                         kLineEnableOutput);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
  r = Expect(SAL_IMX8xx_InitRegisters(ctx, kProgramCommonFirst, bit_depth), kEnableFn,
             kLineEnableProgram);
  if (r == GC_ERR_SUCCESS) r = WriteSensor(ctx, kSensorStandby, 0, kEnableFn, kLineEnableProgram);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SAL_Common_BusyWaitMs(kStandbyReleaseMs);  // A pause: the wait always answers success
  r = Expect(SAL_IMX8xx_InitRegisters(ctx, kProgramCommonSecond, bit_depth), kEnableFn,
             kLineEnableProgram);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_IMX811_WriteSensorList(SAL_IMX811_FILE, ctx, kStartRegisters, kEnableFn,
                                    kLineEnableRegisters);
}

// ---- training steps ----

[[nodiscard]] int32_t WriteControl(SAL_Context* ctx, uint32_t value, int line) {
  return WriteCamera(ctx, SAL_IMX811_REG_CONTROL, value, kTrainFn, line);
}

// Register 64 bit 1 cleared, 1 ms, set again: one training request.
[[nodiscard]] int32_t RequestTraining(SAL_Context* ctx, int line) {
  uint32_t control = 0;
  int32_t r = ReadCamera(ctx, SAL_IMX811_REG_CONTROL, &control, kTrainFn, line);
  if (r == GC_ERR_SUCCESS) r = WriteControl(ctx, control & ~SAL_IMX811_CONTROL_TRAIN, line);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SAL_Common_BusyWaitMs(kTrainRequestMs);  // A pause: the wait always answers success
  return WriteControl(ctx, control | SAL_IMX811_CONTROL_TRAIN, line);
}

[[nodiscard]] int32_t StartAttempt(SAL_Context* ctx, void*, uint32_t) {
  return RequestTraining(ctx, kLineTrainRequest);
}

[[nodiscard]] int32_t NoteFailedAttempt(SAL_Context* ctx, void*, uint32_t attempt) {
  KV_LOG(KV_DL_FATAL, "SAL_IMX811_Train Error: Retrain %d bit depth %d\n",
         static_cast<int>(attempt), static_cast<int>(ctx->definition.SensorBitDepth.value));
  return GC_ERR_SUCCESS;
}

// Before the next attempt: the sensor's mode register switched to another
// mode while a training runs, then put back.
[[nodiscard]] int32_t RetryWithOtherMode(SAL_Context* ctx, void* user, uint32_t) {
  TrainState* state = static_cast<TrainState*>(user);
  int32_t r = GC_ERR_SUCCESS;
  if (!state->mode_read) {
    r = ReadSensor(ctx, SAL_IMX811_SENSOR_MODE_REG, &state->mode, kTrainFn, kLineTrainRetry);
    if (r == GC_ERR_SUCCESS) {
      r = ReadSensor(ctx, SAL_IMX811_SENSOR_DEPTH_REG, &state->mode_bit, kTrainFn,
                     kLineTrainRetry);
    }
    if (r != GC_ERR_SUCCESS) return r;
    state->mode_read = true;
  }
  KV_LOG(KV_DL_FATAL, "SAL_IMX811_Train Retrain: Mode = %d Mode_Bit = %d\n",
         static_cast<int>(state->mode), static_cast<int>(state->mode_bit));
  const uint32_t other_mode = state->mode == 0 ? 1u : 0u;
  r = WriteSensor(ctx, SAL_IMX811_SENSOR_MODE_REG, other_mode, kTrainFn, kLineTrainRetry);
  if (r == GC_ERR_SUCCESS) r = RequestTraining(ctx, kLineTrainRetry);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SAL_Common_BusyWaitMs(kRetryModeMs);  // A pause: the wait always answers success
  return WriteSensor(ctx, SAL_IMX811_SENSOR_MODE_REG, state->mode, kTrainFn, kLineTrainRetry);
}

// The shutter's global reset release and the training mode back, the SVR
// setting as it was.
[[nodiscard]] int32_t RestoreAfterTraining(SAL_Context* ctx, void* user, uint32_t) {
  const TrainState* state = static_cast<const TrainState*>(user);
  const uint32_t global_reset =
      ctx->definition.SensorShutterMode.value == kShutterGlobalResetRelease ? 1u : 0u;
  int32_t r = WriteSensor(ctx, kSensorGlobalReset, global_reset, kTrainFn, kLineTrainRestore);
  if (r == GC_ERR_SUCCESS) {
    r = WriteSensor(ctx, kSensorTrainingMode, 0, kTrainFn, kLineTrainRestore);
  }
  if (r != GC_ERR_SUCCESS || !state->svr_cleared) return r;
  for (uint32_t i = 0; i < 2; ++i) {
    r = WriteSensor(ctx, kSvrRegisters[i], state->svr[i], kTrainFn, kLineTrainRestore);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// A non-zero SVR setting is cleared for the training.
[[nodiscard]] int32_t ClearSvr(SAL_Context* ctx, TrainState* state) {
  for (uint32_t i = 0; i < 2; ++i) {
    const int32_t r = ReadSensor(ctx, kSvrRegisters[i], &state->svr[i], kTrainFn, kLineTrainSvr);
    if (r != GC_ERR_SUCCESS) return r;
  }
  if (state->svr[0] == 0 && state->svr[1] == 0) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_Train - SVR setting was changed for training purposes only\n");
  // Marked before the writes: a failed second write still gets both back.
  state->svr_cleared = true;
  for (uint32_t address : kSvrRegisters) {
    const int32_t r = WriteSensor(ctx, address, 0, kTrainFn, kLineTrainSvr);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

constexpr SAL_KitTrainWindow kTrainWindows[] = {
    {SAL_IMX811_REG_CONTROL, kTrainingBit, kTrainLockWindowMs,
     "SAL_IMX811_Train Error: Training timeout\n", KV_DL_FATAL},
    {SAL_IMX811_REG_LINK_STATUS, kReadyBit, kTrainReadyWindowMs,
     "SAL_IMX811_Train Error: GTP ready timeout\n", KV_DL_FATAL},
};

constexpr SAL_KitTrainPlan kTrainPlan = {
    .attempts = kTrainAttempts,
    .start = &StartAttempt,
    .settle_ms = kTrainSettleMs,
    .windows = kTrainWindows,
    .window_count = 2,
    .window_rule = SAL_KIT_WINDOWS_STOP_AT_TIMEOUT,
    .after_failure = &NoteFailedAttempt,
    .between = &RetryWithOtherMode,
    .restore = &RestoreAfterTraining,
    .restore_when_exhausted = 1,
    .exhausted_text = nullptr,
    .exhausted_level = KV_DL_FATAL,
    .check = nullptr,
};

}  // namespace

// ---------------------------------------------------------------------------
// Initialize

int32_t SAL_IMX811_Initialize(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX811_FILE, kInitFn, kLineInitCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_Initialize started\n");
  SAL_CameraDefinition& d = ctx->definition;
  SetBoardWindow(ctx);
  int32_t r = GC_ERR_SUCCESS;
  if (OnUsb(ctx)) {
    r = EnableUsbFrameBuffer(ctx);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = Expect(SAL_IMX4xx_Initialize(ctx), kInitFn, kLineInitBase);
  if (r != GC_ERR_SUCCESS) return r;
  if (OnQrl(ctx)) {
    r = Expect(SAL_Common_FrameBufferControl(ctx, kFrameBufferEnable, kFrameBufferQrlSize),
               kInitFn, kLineInitFrameBuffer);
    if (r != GC_ERR_SUCCESS) return r;
  }

  d.SensorBitDepth.min = kBitDepthMin;
  ctx->slvs_ec_line_length = d.SensorWidth.value / kLineWidthDivisor;
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetImageArea, ctx, d.ImageArea.value), kInitFn,
             kLineInitImageArea);
  if (r == GC_ERR_SUCCESS) r = Reapply(ctx, kGainSteps, kLineInitGain);
  if (r == GC_ERR_SUCCESS && ctx->sensor_init_disabled == 0) {
    r = Reapply(ctx, kBinningSteps, kLineInitBinning);
  }
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// EnableSensor and DisableSensor

int32_t SAL_IMX811_EnableSensor(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX811_FILE, kEnableFn, kLineEnableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_EnableSensor\n");
  int32_t r = WriteCamera(ctx, SAL_IMX811_REG_CONTROL, SAL_IMX811_CONTROL_OFF, kEnableFn,
                          kLineEnableControl);
  if (r != GC_ERR_SUCCESS) return r;
  r = OnUsb(ctx) ? SAL_IMX811_PowerStageTable(ctx, SAL_IMX811_PowerEnableUsb)
                 : SAL_IMX811_PowerStageTable(ctx, SAL_IMX811_PowerEnable);
  r = Expect(r, kEnableFn, kLineEnablePowerStage);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SAL_Common_BusyWaitMs(kPowerSettleMs);  // A pause: the wait always answers success
  if (sal_imx4xx::InterfaceType(ctx) == SAL_IMX4XX_INTERFACE_X4G3) {
    r = Expect(SAL_IMX4xx_Measurement_VoltageDropCompensation(ctx), kEnableFn,
               kLineEnableCompensation);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = RunSlot(ctx->handlers.ExecutePowerOnSequence, ctx, kEnableFn, kLineEnablePowerOn);
  if (r == GC_ERR_SUCCESS) r = StartSensor(ctx);
  if (r == GC_ERR_SUCCESS) r = ProgramSensor(ctx);
  if (r != GC_ERR_SUCCESS) return r;

  r = Expect(SAL_IMX811_SetDefaultGradationCompressionFor10bits(ctx), kEnableFn,
             kLineEnableGradation);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
  r = Expect(SAL_IMX4xx_SetXHSPeriod(ctx, kTimingMode, bit_depth), kEnableFn, kLineEnableTiming);
  if (r == GC_ERR_SUCCESS) {
    r = Expect(SAL_IMX4xx_SetXVSPeriod(ctx, kTimingMode, bit_depth), kEnableFn,
               kLineEnableTiming);
  }
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX_SLVS_EC_SetNumLanes(ctx, kOneLane), kEnableFn, kLineEnableLanes);
}

int32_t SAL_IMX811_DisableSensor(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX811_FILE, kDisableFn, kLineDisableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_DisableSensor\n");
  // Powering down goes on past a failed step, so that the supplies still
  // go off; the first failure's code is the answer.
  return SAL_IMX4xx_RunPowerDownSteps(SAL_IMX811_FILE, ctx, kDisableSteps, kDisableFn, kLineDisableStep);
}

// ---------------------------------------------------------------------------
// Power sequences of the X4G3 board and the USB models

int32_t SAL_IMX811_X4G3_PowerOnSequence(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX811_FILE, kPowerOnFn, kLinePowerOnCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_X4G3_PowerOnSequence\n");
  int32_t r = RunSteps(ctx, kPowerOnFirst, kPowerOnFn, kLinePowerOnStep);
  if (r == GC_ERR_SUCCESS && OnUsb(ctx)) {
    r = RunSteps(ctx, kPowerOnUsbStage, kPowerOnFn, kLinePowerOnStep);
  }
  if (r != GC_ERR_SUCCESS) return r;
  return RunSteps(ctx, kPowerOnLast, kPowerOnFn, kLinePowerOnStep);
}

int32_t SAL_IMX811_X4G3_PowerOffSequence(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX811_FILE, kPowerOffFn, kLinePowerOffCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_X4G3_PowerOffSequence\n");
  return RunSteps(ctx, kPowerOffSteps, kPowerOffFn, kLinePowerOffStep);
}

// ---------------------------------------------------------------------------
// Link training

int32_t SAL_IMX811_Train(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(SAL_IMX811_FILE, kTrainFn, kLineTrainCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX811_Train\n");
  int32_t r = SAL_IMX811_WriteSensorList(SAL_IMX811_FILE, ctx, kTrainSetup, kTrainFn,
                                         kLineTrainSetup);
  if (r != GC_ERR_SUCCESS) return r;
  TrainState state;
  r = ClearSvr(ctx, &state);
  bool trained = false;
  if (r == GC_ERR_SUCCESS) {
    trained = true;
    r = SAL_Kit_Train(SAL_IMX811_FILE, ctx, &kTrainPlan, &state, kTrainFn, kLineTrainLoop);
  }
  if (r != GC_ERR_SUCCESS && r != GC_ERR_TIMEOUT) {
    // A failed register access ends the training; the sensor's mode, its
    // shutter and training-mode registers and the SVR setting are still put
    // back as far as the sensor takes them (the training's own restore step
    // did the rest when the access failed inside it). The failed access's
    // code is the answer.
    if (state.mode_read) {
      (void)SAL_Kit_WriteSensorRegister(ctx, SAL_IMX811_SENSOR_MODE_REG, state.mode);
    }
    if (!trained) (void)RestoreAfterTraining(ctx, &state, 0);
  }
  return r;
}
