// Bring-up and power of the IMX661 cameras on the X4G3 board: Initialize,
// EnableSensor and DisableSensor, the supplies' switch-on and switch-off
// orders, standby, the supply cable's voltage-drop measurement and the
// SLVS-EC link training.
//
// The supplies are switched through the power-sequence controller on
// camera register 84 (a 16-bit port expander: outputs in controller
// registers 2 and 3, directions in 6 and 7) and the power stages on
// register 76. The sequences are step tables played by the IMX4xx power-step
// runner. A failing step logs the file's "Expected GC_ERR_SUCCESS" form and
// its code is returned; nothing already written is undone, except that
// Initialize takes the supplies down again after a failed enable.
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_PowerSteps.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

using namespace sal_imx661;

namespace {

constexpr const char* kInitFn = "SAL_IMX661_Initialize";
constexpr const char* kEnableFn = "SAL_IMX661_EnableSensor";
constexpr const char* kDisableFn = "SAL_IMX661_DisableSensor";
constexpr const char* kPowerOnFn = "SAL_IMX661_PowerOnSequence";
constexpr const char* kPowerOffFn = "SAL_IMX661_PowerOffSequence";
constexpr const char* kStandbyFn = "SAL_IMX661_SetSensorStandby";
constexpr const char* kDropFn = "SAL_IMX661_Measurement_VoltageDropCompensation";
constexpr const char* kTrainFn = "SAL_IMX661_Train";

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInitCtx = 1904;
constexpr int kLineInitCropper = 1931;
constexpr int kLineInitBoardSelect = 1938;
constexpr int kLineInitCommon = 1942;
constexpr int kLineInitPowerState = 1950;
constexpr int kLineInitTakeDown = 1958;
constexpr int kLineInitEnable = 1965;
constexpr int kLineInitDisable = 1969;
constexpr int kLineInitGain = 1980;
constexpr int kLineInitReapply = 1986;
constexpr int kLineInitAlways = 2015;
constexpr int kLineInitBoardDone = 2025;
constexpr int kLineEnableCtx = 2041;
constexpr int kLineEnableSupplies = 2047;
constexpr int kLineEnableTiming = 2080;
constexpr int kLineEnableUpdate = 2084;
constexpr int kLineEnableSensor = 2090;
constexpr int kLineEnableProgram = 2097;
constexpr int kLineEnableLanes = 2106;
constexpr int kLineEnableTrain = 2110;
constexpr int kLineEnableStart = 2114;
constexpr int kLineSequenceCtx = 2131;
constexpr int kLineSequenceStep = 2140;
constexpr int kLineDisableCtx = 2171;
constexpr int kLineDisableStep = 2180;
constexpr int kLineStandbyCtx = 2199;
constexpr int kLineStandbyControl = 2203;
constexpr int kLineStandbyWrite = 2209;
constexpr int kLineDropCtx = 2221;
constexpr int kLineDropOpen = 2225;
constexpr int kLineDropLoadOn = 2229;
constexpr int kLineDropLoaded = 2235;
constexpr int kLineDropLoadOff = 2239;
constexpr int kLineDropAdjust = 2247;
constexpr int kLineTrainCtx = 2261;
constexpr int kLineTrainLink = 2268;
constexpr int kLineTrainLoop = 2280;

// ---- the power-sequence controller ----

// Controller registers: outputs 0-7 and 8-15, their directions (a 1 bit
// makes the pin an input).
constexpr uint32_t kPsOutputLow = 2;
constexpr uint32_t kPsOutputHigh = 3;
constexpr uint32_t kPsDirectionLow = 6;
constexpr uint32_t kPsDirectionHigh = 7;
// Output bits the file names: the measurement load (register 2), the
// sensor enable (register 3) and the pin of register 3 that the power state
// check looks at.
constexpr uint32_t kPsLoad = 0x10;
constexpr uint32_t kPsSensorEnable = 0x10;
constexpr uint32_t kPsHighCheckBit = 0x04;

// ---- Initialize's defaults ----

constexpr uint32_t kOutputChannels = 2;
constexpr uint32_t kBlackLevelStart = 1023;
constexpr uint32_t kBlackLevelMax = 16383;
constexpr uint32_t kSensorWidthFull = 13952;
constexpr uint32_t kSensorHeightFull = 9688;
// 365 x 2 units of 1/75 us (the 10-bit XHS of mode 1), and the longest.
constexpr float kLinePeriodMinUs = 9.733334f;
constexpr float kLinePeriodMaxUs = 873.6f;
constexpr uint32_t kGainSelectorAnalogAll = 1;

// What Initialize writes again through the handler table with the sensor
// steps on, after the gain (the binning list of the kit follows), and
// always.
constexpr SAL_KitReapplyStep kInitFeatures[] = {
    SAL_KIT_REAPPLY(SensorBitDepth),
    SAL_KIT_REAPPLY(OffsetX),
    SAL_KIT_REAPPLY(OffsetY),
    SAL_KIT_REAPPLY(Width),
    SAL_KIT_REAPPLY(Height),
    SAL_KIT_REAPPLY(ExposureTime),
    SAL_KIT_REAPPLY(SensorLinePeriod),
    SAL_KIT_REAPPLY(TestPatternGeneratorSelector),
    SAL_KIT_REAPPLY(TestPattern),
};
constexpr SAL_KitReapplyStep kInitAlways[] = {
    SAL_KIT_REAPPLY(ExposureMode),
    SAL_KIT_REAPPLY(PixelFormat),
    SAL_KIT_REAPPLY(ReverseX),
    SAL_KIT_REAPPLY(ReverseY),
};

// ---- EnableSensor ----

constexpr uint32_t kControlEnableStartWord = kControlEnableWord | 0x80;  // the same word
// Register 64 bits cleared when the sensor runs (bit 0 set).
constexpr uint32_t kControlClearedAtRun = kControlTrain | kControlBit14;
constexpr uint32_t kStagesSettleMs = 40;
constexpr uint32_t kStartTrainedMs = 10;
constexpr uint32_t kLaneCodeTwoLanes = 1;

struct SensorWrite {
  uint32_t address;
  uint32_t value;
};
// Before the register program, between its common and mode rows, after it.
constexpr SensorWrite kEnableWrites[] = {
    {0x02D6, 0x3C}, {0x0D07, 0x06}, {0x0D08, 0x12}, {0x0D09, 0x01}};
constexpr SensorWrite kProgramMiddleWrites[] = {{0x0193, 0x00}};
constexpr SensorWrite kProgramAfterWrites[] = {{0x0187, 0x00}, {0x0177, 0x1C}, {0x0175, 0xFF}};

// ---- the voltage-drop measurement ----

constexpr uint32_t kDropSettleMs = 110;
constexpr uint32_t kDropLoadedMs = 100;
constexpr uint32_t kDropReleaseMs = 10;
constexpr float kDropFactor24 = 0.58f;  // DAC channels 2 and 4
constexpr float kDropFactor18 = 0.86f;  // DAC channels 1 and 8

// ---- training ----

constexpr uint32_t kTrainAttempts = 10;
constexpr uint32_t kTrainOutOfStandbyMs = 40;
constexpr uint32_t kTrainRequestMs = 80;
constexpr uint32_t kTrainReadyWindowMs = 90;
constexpr uint32_t kTrainLockWindowMs = 10;
constexpr uint32_t kTrainSettleMs = 10;
constexpr uint32_t kReadyBit = 6;     // register 80
constexpr uint32_t kTrainedBit = 13;  // register 64
static_assert(1u << kReadyBit == kSlvsEcReady && 1u << kTrainedBit == kControlTrain);

// ---- shared steps ----

[[nodiscard]] int32_t WriteCamera(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function,
                    int line) {
  return Expect(SAL_Kit_WriteCameraRegister(ctx, reg, value), function, line);
}

[[nodiscard]] int32_t ReadCamera(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function,
                   int line) {
  return Expect(SAL_Kit_ReadCameraRegister(ctx, reg, value), function, line);
}

[[nodiscard]] int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value, const char* function,
                    int line) {
  const auto slot = ctx->handlers.SetSensorRegister;
  return Expect(slot != nullptr ? slot(ctx, address, value) : GC_ERR_NOT_IMPLEMENTED, function,
                line);
}

template <size_t N>
[[nodiscard]] int32_t WriteSensors(SAL_Context* ctx, const SensorWrite (&writes)[N], const char* function,
                     int line) {
  for (const SensorWrite& w : writes) {
    const int32_t r = WriteSensor(ctx, w.address, w.value, function, line);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

[[nodiscard]] int32_t ReadController(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function,
                       int line) {
  return Expect(SAL_IMX4xx_PowerSequenceReadData(ctx, reg, value), function, line);
}

// A controller register read, bits cleared and set, written back.
[[nodiscard]] int32_t ModifyController(SAL_Context* ctx, uint32_t reg, uint32_t clear, uint32_t set,
                         const char* function, int line) {
  return SAL_IMX4xx_PowerSequenceModifyData(kFile, ctx, reg, clear, set, function, line);
}

template <size_t N>
[[nodiscard]] int32_t Reapply(SAL_Context* ctx, const SAL_KitReapplyStep (&steps)[N], const char* function,
                int line) {
  return SAL_Kit_Reapply(kFile, ctx, steps, static_cast<uint32_t>(N), function, line);
}

// ---- step-table pieces ----

[[nodiscard]] int32_t ApplyEnableStages(SAL_Context* ctx) {
  return SAL_CMV_PowerStageInit(ctx, kEnableStages, static_cast<uint32_t>(sizeof(kEnableStages)));
}

[[nodiscard]] int32_t ApplyStagesOff(SAL_Context* ctx) {
  return SAL_CMV_PowerStageInit(ctx, kStagesOff, static_cast<uint32_t>(sizeof(kStagesOff)));
}

[[nodiscard]] int32_t EnableSensorOutput(SAL_Context* ctx) {
  return ModifyController(ctx, kPsOutputHigh, 0, kPsSensorEnable, kEnableFn, kLineEnableSupplies);
}

[[nodiscard]] int32_t StandbyOn(SAL_Context* ctx) { return SAL_IMX661_SetSensorStandby(ctx, 1); }

// EnableSensor up to the running sensor: the controller's ports, the power
// stages, the cable's drop made up for, the supplies switched on, the
// sensor's enable output, then register 64 with bits 13 and 14 cleared
// and bit 0 set.
constexpr SAL_IMX4xxPowerStep kEnableSupplySteps[] = {
    SAL_PowerStepControllerWrite(kPsOutputLow, 0x00),
    SAL_PowerStepControllerWrite(kPsOutputHigh, 0x20),
    SAL_PowerStepControllerWrite(kPsDirectionLow, 0x00),
    SAL_PowerStepControllerWrite(kPsDirectionHigh, 0xCB),
    SAL_PowerStepRegister(kRegControl, kControlEnableWord),
    SAL_PowerStepCall(&ApplyEnableStages),
    SAL_PowerStepWait(kStagesSettleMs),
    SAL_PowerStepCall(&SAL_IMX661_Measurement_VoltageDropCompensation),
    SAL_PowerStepRegister(kRegControl, kControlEnableStartWord),
    SAL_PowerStepSlot(&SAL_Handlers::ExecutePowerOnSequence),
    SAL_PowerStepCall(&EnableSensorOutput),
    SAL_PowerStepRegister(kRegControl, kControlRun, kControlClearedAtRun | kControlRun),
    SAL_PowerStepWait(1),
};

// The supplies' switch-on order.
constexpr SAL_IMX4xxPowerStep kPowerOnSteps[] = {
    SAL_PowerStepControllerWrite(kPsOutputLow, 0x02),
    SAL_PowerStepWait(1),
    SAL_PowerStepControllerWrite(kPsOutputLow, 0x06),
    SAL_PowerStepWait(1),
    SAL_PowerStepControllerWrite(kPsOutputLow, 0x0E),
    SAL_PowerStepWait(1),
    SAL_PowerStepControllerWrite(kPsOutputLow, 0x0F),
    SAL_PowerStepRegister(kRegControl, kControlPowerOn, kControlTrain | kControlPowerOn),
    SAL_PowerStepControllerWrite(kPsOutputLow, 0x2F),
    SAL_PowerStepWait(10),
    SAL_PowerStepControllerWrite(kPsOutputLow, 0x6F),
    SAL_PowerStepWait(10),
    SAL_PowerStepControllerWrite(kPsOutputHigh, 0x24),
    SAL_PowerStepWait(1),
};

// The switch-off order, without waits.
constexpr SAL_IMX4xxPowerStep kPowerOffSteps[] = {
    SAL_PowerStepControllerWrite(kPsOutputHigh, 0x20),
    SAL_PowerStepControllerWrite(kPsOutputLow, 0x2E),
    SAL_PowerStepControllerWrite(kPsOutputLow, 0x0E),
    SAL_PowerStepControllerWrite(kPsOutputLow, 0x06),
    SAL_PowerStepControllerWrite(kPsOutputLow, 0x02),
    SAL_PowerStepControllerWrite(kPsOutputLow, 0x00),
};

// The sensor in standby, its enable output off, the link's bit of
// register 65 cleared, register 64's disable word, the supplies and the
// power stages off.
constexpr SAL_IMX4xxPowerStep kDisableSteps[] = {
    SAL_PowerStepCall(&StandbyOn),
    SAL_PowerStepWait(1),
    SAL_PowerStepControllerMask(kPsOutputHigh, 0xFFu & ~kPsSensorEnable),
    SAL_PowerStepWait(1),
    SAL_PowerStepRegister(kRegUpdate, 0, kUpdateLink),
    SAL_PowerStepRegister(kRegControl, kControlDisableWord),
    SAL_PowerStepSlot(&SAL_Handlers::ExecutePowerOffSequence),
    SAL_PowerStepCall(&ApplyStagesOff),
};

// ---- Initialize's steps ----

void SetDefaults(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  d.SensorOutputChannelCount.value = kOutputChannels;
  d.SensorOutputChannelCount.min = kOutputChannels;
  d.SensorOutputChannelCount.max = kOutputChannels;
  d.SensorBlackLevelOffsetRaw.value = kBlackLevelStart;
  d.SensorBlackLevelOffsetRaw.min = 0;
  d.SensorBlackLevelOffsetRaw.max = kBlackLevelMax;
  d.SensorWidth.value = d.SensorWidth.max = kSensorWidthFull;
  d.Width.value = d.Width.max = kSensorWidthFull;
  d.WidthMax.value = d.WidthMax.max = kSensorWidthFull;
  d.SensorHeight.value = d.SensorHeight.max = kSensorHeightFull;
  d.Height.value = d.Height.max = kSensorHeightFull;
  d.HeightMax.value = d.HeightMax.max = kSensorHeightFull;
  d.SensorLinePeriod.value = kLinePeriodMinUs;
  d.SensorLinePeriod.min = kLinePeriodMinUs;
  d.SensorLinePeriod.max = kLinePeriodMaxUs;
}

// Whether the controller shows supplies that an earlier run left on: an
// output of the low port driven high, or the high port's check pin driven
// high while it is an output.
[[nodiscard]] int32_t SuppliesLeftOn(SAL_Context* ctx, bool* on) {
  *on = false;
  uint32_t low = 0;
  uint32_t direction_low = 0;
  uint32_t high = 0;
  uint32_t direction_high = 0;
  int32_t r = ReadController(ctx, kPsOutputLow, &low, kInitFn, kLineInitPowerState);
  if (r == GC_ERR_SUCCESS) {
    r = ReadController(ctx, kPsDirectionLow, &direction_low, kInitFn, kLineInitPowerState);
  }
  if (r == GC_ERR_SUCCESS) {
    r = ReadController(ctx, kPsOutputHigh, &high, kInitFn, kLineInitPowerState);
  }
  if (r == GC_ERR_SUCCESS) {
    r = ReadController(ctx, kPsDirectionHigh, &direction_high, kInitFn, kLineInitPowerState);
  }
  if (r != GC_ERR_SUCCESS) return r;
  *on = (low & ~direction_low & 0xFFu) != 0 ||
        ((high & kPsHighCheckBit) != 0 && (direction_high & kPsHighCheckBit) == 0);
  return GC_ERR_SUCCESS;
}

// The enable; after a failed one the supplies are taken down again, and the
// enable's code is answered when that succeeds.
[[nodiscard]] int32_t EnableOrTakeDown(SAL_Context* ctx) {
  const int32_t enabled = Expect(SAL_IMX661_EnableSensor(ctx), kInitFn, kLineInitEnable);
  if (enabled == GC_ERR_SUCCESS) return GC_ERR_SUCCESS;
  const int32_t disabled = Expect(SAL_IMX661_DisableSensor(ctx), kInitFn, kLineInitDisable);
  return disabled != GC_ERR_SUCCESS ? disabled : enabled;
}

// The analog-all gain selector at 0 dB (20 log10 of 1), then the stored
// features.
[[nodiscard]] int32_t ReplayFeatures(SAL_Context* ctx) {
  SAL_Handlers& h = ctx->handlers;
  int32_t r = Expect(SAL_Kit_CallSlot(h.SetGainSelector, ctx, kGainSelectorAnalogAll), kInitFn,
                     kLineInitGain);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(h.SetGain, ctx, SAL_LinearToDecibel(1.0)), kInitFn, kLineInitGain);
  if (r != GC_ERR_SUCCESS) return r;
  r = Reapply(ctx, kInitFeatures, kInitFn, kLineInitReapply);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_Reapply(kFile, ctx, SAL_KIT_BINNING_STEPS, SAL_KIT_BINNING_STEP_COUNT, kInitFn,
                         kLineInitReapply);
}

// ---- the training plan ----

struct TrainState {
  bool link_cleared = false;  // register 65 bit 0 was cleared for the training
};

// One attempt: the sensor out of standby, a training request on register 64
// bit 13 (cleared first from the second attempt on), the transceivers
// reset.
[[nodiscard]] int32_t StartAttempt(SAL_Context* ctx, void*, uint32_t attempt) {
  int32_t r = SAL_IMX661_SetSensorStandby(ctx, 0);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kTrainOutOfStandbyMs);
  uint32_t control = 0;
  r = ReadCamera(ctx, kRegControl, &control, kTrainFn, kLineTrainLoop);
  if (r != GC_ERR_SUCCESS) return r;
  if (attempt > 0) {
    r = WriteCamera(ctx, kRegControl, control & ~kControlTrain, kTrainFn, kLineTrainLoop);
    if (r != GC_ERR_SUCCESS) return r;
  }
  r = WriteCamera(ctx, kRegControl, control | kControlTrain, kTrainFn, kLineTrainLoop);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kTrainRequestMs);
  return SAL_IMX_SLVS_EC_GTP_Reset(ctx);
}

// Between attempts: the sensor back in standby.
[[nodiscard]] int32_t BetweenAttempts(SAL_Context* ctx, void*, uint32_t) {
  const int32_t r = SAL_IMX661_SetSensorStandby(ctx, 1);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);
  return GC_ERR_SUCCESS;
}

// After a trained attempt: register 65 bit 0 back when the training
// cleared it.
[[nodiscard]] int32_t RestoreLink(SAL_Context* ctx, void* user, uint32_t) {
  const TrainState* state = static_cast<const TrainState*>(user);
  Sleep(kTrainSettleMs);
  if (!state->link_cleared) return GC_ERR_SUCCESS;
  const int32_t r = SAL_Kit_ModifyCameraRegister(kFile, ctx, kRegUpdate, kUpdateLink, kUpdateLink,
                                                 kTrainFn, kLineTrainLink, kLineTrainLink);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);
  return GC_ERR_SUCCESS;
}

// Both windows are polled in every attempt; a window that runs out only
// warns.
constexpr SAL_KitTrainWindow kTrainWindows[] = {
    {kRegSlvsEc, kReadyBit, kTrainReadyWindowMs, "SAL_IMX661_Train Warning: GTP ready timeout\n",
     KV_DL_WARNING},
    {kRegControl, kTrainedBit, kTrainLockWindowMs, "SAL_IMX661_Train Warning: Training timeout\n",
     KV_DL_WARNING},
};

constexpr SAL_KitTrainPlan TrainPlan(uint32_t attempts) {
  return {
      .attempts = attempts,
      .start = &StartAttempt,
      .settle_ms = 0,
      .windows = kTrainWindows,
      .window_count = 2,
      .window_rule = SAL_KIT_WINDOWS_POLL_ALL,
      .after_failure = nullptr,
      .between = &BetweenAttempts,
      .restore = &RestoreLink,
      .restore_when_exhausted = 0,
      .exhausted_text = "SAL_IMX661_Train Error: Train timeout\n",
      .exhausted_level = KV_DL_FATAL,
      .check = nullptr,
  };
}
constexpr SAL_KitTrainPlan kTrainPlan = TrainPlan(kTrainAttempts);
constexpr SAL_KitTrainPlan kSingleTrainPlan = TrainPlan(1);

}  // namespace

// ---------------------------------------------------------------------------
// Initialize

int32_t SAL_IMX661_Initialize(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kInitFn, kLineInitCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_X4G3_FF_Initialize\n");
  SetDefaults(ctx);
  int32_t r = Expect(SAL_IMX661_SetSLVS_EC_Cropper(ctx), kInitFn, kLineInitCropper);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->sensor_mode_table = kBinDecTable;
  ctx->sensor_mode_count = kBinDecRows;
  ctx->slvs_ec_line_length = kLineWidthFull;
  r = WriteCamera(ctx, kRegBoardSelect, kBoardSelectWord, kInitFn, kLineInitBoardSelect);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_Initialize(ctx), kInitFn, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;

  if (ctx->sensor_init_disabled == 0) {
    bool left_on = false;
    r = SuppliesLeftOn(ctx, &left_on);
    if (r != GC_ERR_SUCCESS) return r;
    if (left_on) {
      r = Expect(SAL_IMX661_DisableSensor(ctx), kInitFn, kLineInitTakeDown);
      if (r != GC_ERR_SUCCESS) return r;
    }
    r = EnableOrTakeDown(ctx);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The enable may have turned the sensor steps off.
  if (ctx->sensor_init_disabled == 0) {
    r = ReplayFeatures(ctx);
    if (r != GC_ERR_SUCCESS) return r;
  }

  r = Reapply(ctx, kInitAlways, kInitFn, kLineInitAlways);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(ctx, kRegBoardDone, kBoardDoneWord, kInitFn, kLineInitBoardDone);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_X4G3_FF_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// EnableSensor and DisableSensor

int32_t SAL_IMX661_EnableSensor(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kEnableFn, kLineEnableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_EnableSensor\n");
  int32_t r = SAL_IMX4xx_RunPowerSteps(kFile, ctx, kEnableSupplySteps, kEnableFn,
                                       kLineEnableSupplies);
  if (r != GC_ERR_SUCCESS) return r;

  const uint32_t bit_depth = ctx->definition.SensorBitDepth.value;
  r = Expect(SAL_IMX661_Update_XHS_XVS(ctx, kModeFull, bit_depth), kEnableFn, kLineEnableTiming);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, kRegUpdate, kUpdateLink, kUpdateLink, kEnableFn,
                                   kLineEnableUpdate, kLineEnableUpdate);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensors(ctx, kEnableWrites, kEnableFn, kLineEnableSensor);
  if (r != GC_ERR_SUCCESS) return r;

  r = Expect(SAL_IMX661_InitRegisters(ctx, kModeNone, bit_depth), kEnableFn, kLineEnableProgram);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensors(ctx, kProgramMiddleWrites, kEnableFn, kLineEnableProgram);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX661_InitRegisters(ctx, kModeFull, bit_depth), kEnableFn, kLineEnableProgram);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteSensors(ctx, kProgramAfterWrites, kEnableFn, kLineEnableProgram);
  if (r != GC_ERR_SUCCESS) return r;

  r = Expect(SAL_IMX_SLVS_EC_SetNumLanes(ctx, kLaneCodeTwoLanes), kEnableFn, kLineEnableLanes);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX661_Train(ctx, 0), kEnableFn, kLineEnableTrain);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kStartTrainedMs);
  return WriteSensor(ctx, kSensorStart, kSensorStartValue, kEnableFn, kLineEnableStart);
}

int32_t SAL_IMX661_DisableSensor(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kDisableFn, kLineDisableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_DisableSensor\n");
  // Powering down goes on past a failed step, so that the supplies still
  // go off; the first failure's code is the answer.
  return SAL_IMX4xx_RunPowerDownSteps(kFile, ctx, kDisableSteps, kDisableFn, kLineDisableStep);
}

// ---------------------------------------------------------------------------
// Power sequences

int32_t SAL_IMX661_PowerOnSequence(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kPowerOnFn, kLineSequenceCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_PowerOnSequence\n");
  return SAL_IMX4xx_RunPowerSteps(kFile, ctx, kPowerOnSteps, kPowerOnFn, kLineSequenceStep);
}

int32_t SAL_IMX661_PowerOffSequence(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kPowerOffFn, kLineSequenceCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_PowerOffSequence\n");
  return SAL_IMX4xx_RunPowerSteps(kFile, ctx, kPowerOffSteps, kPowerOffFn, kLineSequenceStep);
}

// ---------------------------------------------------------------------------
// Standby

int32_t SAL_IMX661_SetSensorStandby(SAL_Context* ctx, uint32_t on) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kStandbyFn, kLineStandbyCtx);
  int32_t r = SAL_Kit_ModifyCameraRegister(kFile, ctx, kRegControl, kControlTrain, 0, kStandbyFn,
                                           kLineStandbyControl, kLineStandbyControl);
  if (r != GC_ERR_SUCCESS) return r;
  if (on != 1) return WriteSensor(ctx, kSensorStandby, 0, kStandbyFn, kLineStandbyWrite);
  Sleep(1);
  r = WriteSensor(ctx, kSensorStandby, 1, kStandbyFn, kLineStandbyWrite);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Voltage-drop measurement

int32_t SAL_IMX661_Measurement_VoltageDropCompensation(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kDropFn, kLineDropCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_Measurement_VoltageDropCompensation\n");
  // VCC_ADJ2 (the second ADS1115 channel) without and with the load.
  float volts[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  Sleep(kDropSettleMs);
  int32_t r = Expect(
      SAL_IMX4xx_X4G3_Read_ADS1115Voltages(ctx, &volts[0], &volts[1], &volts[2], &volts[3]),
      kDropFn, kLineDropOpen);
  if (r != GC_ERR_SUCCESS) return r;
  const float open = volts[1];
  // A failure once the load has been asked for switches it off again, so
  // that it neither stays on the supply nor falsifies the next measurement.
  const auto load_off = [ctx](int32_t failure) {
    (void)ModifyController(ctx, kPsOutputLow, kPsLoad, 0, kDropFn, kLineDropLoadOff);
    return failure;
  };
  r = ModifyController(ctx, kPsOutputLow, 0, kPsLoad, kDropFn, kLineDropLoadOn);
  if (r != GC_ERR_SUCCESS) return load_off(r);
  Sleep(kDropLoadedMs);
  r = Expect(
      SAL_IMX4xx_X4G3_Read_ADS1115Voltages(ctx, &volts[0], &volts[1], &volts[2], &volts[3]),
      kDropFn, kLineDropLoaded);
  if (r != GC_ERR_SUCCESS) return load_off(r);
  const float loaded = volts[1];
  r = ModifyController(ctx, kPsOutputLow, kPsLoad, 0, kDropFn, kLineDropLoadOff);
  if (r != GC_ERR_SUCCESS) return load_off(r);
  Sleep(kDropReleaseMs);
  return Expect(SAL_Common_X4G3_Adjustment_VoltageDropCompensation(
                    ctx, kEnableStages, static_cast<uint32_t>(sizeof(kEnableStages)), loaded,
                    open, kDropFactor24, kDropFactor18),
                kDropFn, kLineDropAdjust);
}

// ---------------------------------------------------------------------------
// Link training

int32_t SAL_IMX661_Train(SAL_Context* ctx, uint32_t single) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kTrainFn, kLineTrainCtx);
  if (ctx->sensor_init_disabled != 0) {
    KV_LOG(KV_DL_TRACE, "SAL_IMX661_Train: Sensor is disabled\n");
    return GC_ERR_SUCCESS;
  }
  KV_LOG(KV_DL_TRACE, "SAL_IMX661_Train\n");
  // The link's bit of register 65 is off while the link trains.
  TrainState state;
  uint32_t update = 0;
  int32_t r = ReadCamera(ctx, kRegUpdate, &update, kTrainFn, kLineTrainLink);
  if (r != GC_ERR_SUCCESS) return r;
  if ((update & kUpdateLink) != 0) {
    r = WriteCamera(ctx, kRegUpdate, update & ~kUpdateLink, kTrainFn, kLineTrainLink);
    if (r != GC_ERR_SUCCESS) return r;
    state.link_cleared = true;
    Sleep(1);
  }
  return SAL_Kit_Train(kFile, ctx, single != 0 ? &kSingleTrainPlan : &kTrainPlan, &state, kTrainFn,
                       kLineTrainLoop);
}
