// The X4G3 board file of the IMX53x sensors: the fill and the per-model
// override, Initialize, power-up and power-down with the supply voltage-drop
// compensation, the sensor register program, SLVS-EC link training and the
// device identifier.
#include "Layers/SAL/B/SAL_IMX53x_X4G3_FF_Handlers.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_IMX5xx_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_PowerStageRows.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_imx53x_x4g3_init.gen.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/discard.h"

// ---------------------------------------------------------------------------
// Power-stage tables

namespace {

// Tag that sorts one flat record list into the separate tables below. The enumerator names must
// match the first field of the records in the .def file, because the macro pastes that field after
// PowerTable::.
enum class PowerTable {
  PowerUpDefault,
  PowerUp1857,
  PowerUp1863,
  Supplement1863,
  PowerUpFinal,
  MeasureA,
  MeasureB,
  PowerDownFirst,
  PowerZero,
};

using PowerRow = SAL_PowerStageRow<PowerTable>;

// The .def file is included in the middle of the initializer, so one record becomes one tagged
// row. The macro is undefined straight afterwards so that its name does not leak into the rest of
// the file.
constexpr PowerRow kPowerRows[] = {
#define SAL_IMX53X_X4G3_POWER_STEP(table, select, addr, channel, calculator, volts, ldac, enable, \
                                   wait)                                                        \
  {PowerTable::table, {select, addr, channel, calculator, volts, ldac, enable, wait}},
#include "Layers/SAL/B/sal_imx53x_x4g3_power.def"
#undef SAL_IMX53X_X4G3_POWER_STEP
};

}  // namespace

// The default and the 1857 table share one array type, which lets EnableSensor choose between them
// in a conditional expression and the compensation hold either through one pointer. The 1863 table
// has its own step count and so its own type, and needs a separate branch.
const SAL_IMX53x_X4G3_PowerUp SAL_IMX53x_X4G3_PowerUpDefault =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::PowerUpDefault>();
const SAL_IMX53x_X4G3_PowerUp SAL_IMX53x_X4G3_PowerUp1857 =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::PowerUp1857>();
const std::array<PowerStageStep, SAL_IMX53X_X4G3_POWER_UP_1863_STEPS> SAL_IMX53x_X4G3_PowerUp1863 =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::PowerUp1863>();
const std::array<PowerStageStep, SAL_IMX53X_X4G3_SUPPLEMENT_STEPS> SAL_IMX53x_X4G3_Supplement1863 =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::Supplement1863>();
const SAL_IMX53x_X4G3_PowerStep SAL_IMX53x_X4G3_PowerUpFinal =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::PowerUpFinal>();
const SAL_IMX53x_X4G3_PowerStep SAL_IMX53x_X4G3_MeasureA =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::MeasureA>();
const SAL_IMX53x_X4G3_PowerStep SAL_IMX53x_X4G3_MeasureB =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::MeasureB>();
const SAL_IMX53x_X4G3_PowerStep SAL_IMX53x_X4G3_PowerDownFirst =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::PowerDownFirst>();
const SAL_IMX53x_X4G3_PowerStep SAL_IMX53x_X4G3_PowerZero =
    SAL_PowerStageRowsOf<kPowerRows, PowerTable::PowerZero>();

// Adding or removing a record in the .def file stops the build here until the count is changed
// too. The array sizes of the tables concerned come from the header and have to be kept in step
// with it.
static_assert(std::size(kPowerRows) == 24, "sal_imx53x_x4g3_power.def holds 24 records");

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX53X_X4G3_FILE;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInitCtx = 212;
constexpr int kLineInitFamily = 216;
constexpr int kLineInitCommon = 224;
constexpr int kLineInitControl = 229;
constexpr int kLineInitDisable = 232;
constexpr int kLineInitClock = 236;
constexpr int kLineInitEnable = 239;
constexpr int kLineInitGain = 243;
constexpr int kLineInitReapply = 249;
constexpr int kLineInitExposureMode = 266;
constexpr int kLineInitPixelFormat = 269;
constexpr int kLineInitModes = 277;
constexpr int kLineInitDualAdc = 290;
constexpr int kLineInitShutter = 314;
constexpr int kLineInitDivider = 317;
constexpr int kLineInitCheck = 320;
// Filled by position: the order has to follow the fields of InitLines, since all six are plain
// integers and a swap would compile and quote the wrong line in a failure message.
constexpr sal_imx5xx::InitLines kInitLines = {kLineInitEnable,      kLineInitGain,
                                               kLineInitReapply,     kLineInitExposureMode,
                                               kLineInitPixelFormat, kLineInitModes};
constexpr int kLineTrainCtx = 331;
constexpr int kLineTrainLink = 339;
constexpr int kLineTrainStart = 351;
constexpr int kLineTrainReset = 360;
constexpr int kLineTrainStandby = 377;
constexpr int kLineTrainLoop = 384;
constexpr int kLineTrainRestore = 402;
constexpr int kLineEnableCtx = 414;
constexpr int kLineEnableControl = 418;
constexpr int kLineEnablePower = 425;
constexpr int kLineEnableCompensation = 428;
constexpr int kLineEnableProbe = 437;
constexpr int kLineEnableFinal = 446;
constexpr int kLineEnableProgram = 453;
constexpr int kLineEnableLanes = 456;
constexpr int kLineEnableSensor = 459;
constexpr int kLineEnableStandby = 465;
constexpr int kLineEnableCheck = 472;
constexpr int kLineEnableTraining = 481;
constexpr int kLineEnableLink = 486;
constexpr int kLineAdsCtx = 495;
constexpr int kLineAdsCh1 = 497;
constexpr int kLineAdsCh2 = 498;
constexpr int kLineAdsCh3 = 499;
constexpr int kLineAdsCh4 = 500;
constexpr int kLineAdsRead = 505;
constexpr int kLineDropCtx = 521;
constexpr int kLineDropRead = 526;
constexpr int kLineDropStep = 529;
constexpr int kLineDropAdjust = 556;
constexpr int kLineDisableCtx = 564;
constexpr int kLineDisableLink = 568;
constexpr int kLineDisableStandby = 571;
constexpr int kLineDisableControl = 575;
constexpr int kLineDisablePower = 582;
constexpr int kLineProgramCtx = 592;
constexpr int kLineProgramFamily = 596;
constexpr int kLineProgramBlocks = 612;
constexpr int kLineProgramFixed = 617;
constexpr int kLineProgramLinePeriod = 620;
constexpr int kLineIdCtx = 628;
constexpr int kLineIdText = 630;
constexpr int kLineIdSize = 632;
constexpr int kLineIdLatch = 636;
constexpr int kLineIdRead = 640;

// Models with their own power-up.
constexpr uint32_t kModel1857 = 1857;
constexpr uint32_t kModel1858 = 1858;
constexpr uint32_t kModel1863 = 1863;
constexpr uint32_t kModel1864 = 1864;

// Sensor types of the board.
constexpr uint32_t kTypeImx532 = 46;
constexpr uint32_t kTypeImx531 = 47;
constexpr uint32_t kTypeImx530 = 48;

// Initialize: the line period starts at one HMAX unit (the first
// SetSensorLinePeriod raises it to the table minimum); the longest period
// (us) and the output channels.
constexpr float kLinePeriodUnitUs = sal_imx5xx::kHmaxPeriodUs;
constexpr float kLinePeriodMaxUs = 873.6f;
constexpr uint32_t kOutputChannels = 8;

// EnableSensor: SLVS-EC lanes code and the three sensor registers after the
// program.
constexpr uint32_t kLanesCode = 3;
// One register write of kLinkSetup. EnableSensor sends the entries in array order, after the lanes
// code is set and before the sensor leaves standby, and stops at the first failure.
struct SensorWrite {
  uint32_t address;
  uint32_t value;
};
constexpr SensorWrite kLinkSetup[] = {{0xC00, 193}, {0xB2A, 36}, {0xB26, 44}};

// The family programs that InitSensorRegisters runs first (keys 0 and 1)
// and the column of the 12-bit values.
constexpr uint32_t kFamilyKeyA = 0;
constexpr uint32_t kFamilyKeyB = 1;
constexpr uint32_t kColumn12Bit = 2;

// Per sensor type: the family program's geometry and analog blocks and the
// column of this board's fixed writes (an unlisted type takes the last).
struct TypeProgram {
  // The two block numbers are keys for SAL_IMX5xx_InitRegisters, while the column goes to
  // SAL_Kit_RunProgram with this board's own table. Sensor type 47, for example, runs blocks 9 and
  // 12 and then column 1 of the fixed writes.
  uint32_t sensor_type;
  uint32_t geometry_block;
  uint32_t analog_block;
  uint32_t column;
};
constexpr TypeProgram kTypePrograms[] = {
    {kTypeImx530, 8, 11, 0},
    {kTypeImx531, 9, 12, 1},
    {kTypeImx532, 10, 13, 2},
};
// Doubles as the "not found" marker: InitSensorRegisters compares the address of this object, not
// its contents. Block 0 has the same key as kFamilyKeyA, so an unlisted type repeats that program
// in place of the geometry and analog blocks.
constexpr TypeProgram kUnlistedTypeProgram = {0, 0, 0, 3};

// Binds this file's path to the kit's check, so that a call site supplies just the function name
// and its quoted line. Callers must still test the answer and return; nothing here ends the
// calling function.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

[[nodiscard]] int32_t WriteCamera(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function,
                    int line) {
  return Expect(SAL_Common_WriteReg(ctx, reg, value), function, line);
}

[[nodiscard]] int32_t ReadCamera(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function,
                   int line) {
  return Expect(SAL_Common_ReadReg(ctx, reg, value), function, line);
}

// The link-enable bit of register 65 set or cleared, read and written with
// one form.
[[nodiscard]] int32_t SetLinkEnable(SAL_Context* ctx, bool on, const char* function, int line) {
  return SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX53X_X4G3_REG_LINK_ENABLE,
                                      SAL_IMX53X_X4G3_LINK_ENABLE,
                                      on ? SAL_IMX53X_X4G3_LINK_ENABLE : 0u, function, line, line);
}

template <size_t N>
[[nodiscard]] int32_t RunPowerTable(SAL_Context* ctx, const std::array<PowerStageStep, N>& table,
                      const char* function, int line) {
  // The length passed is in bytes, not steps: sizeof of the array is N times the size of a
  // PowerStageStep. The template keeps N in the type, so tables of different lengths go through
  // here without a separately kept count.
  return Expect(SAL_CMV_PowerStageInit(ctx, table.data(), static_cast<uint32_t>(sizeof(table))),
                function, line);
}

// Without a DAL context the model is 0, which matches none of the four special models, so
// EnableSensor then takes the default power-up table.
[[nodiscard]] uint32_t ModelId(const SAL_Context* ctx) {
  return ctx->DAL_context != nullptr ? ctx->DAL_context->attributes.model_id : 0;
}

// Model 1858 shares the power-up table of 1857. The answer is used twice, in EnableSensor and in
// the voltage-drop compensation, so a change here affects both the first power-up and the table
// that is adjusted.
[[nodiscard]] bool IsModel1857Or1858(const SAL_Context* ctx) {
  const uint32_t model = ModelId(ctx);
  return model == kModel1857 || model == kModel1858;
}

[[nodiscard]] bool IsModel1863Or1864(const SAL_Context* ctx) {
  const uint32_t model = ModelId(ctx);
  return model == kModel1863 || model == kModel1864;
}

// The sensor out of standby and into it again, between two link checks.
[[nodiscard]] int32_t ToggleStandby(SAL_Context* ctx, const char* function, int line) {
  // The argument order matters: the last call passes 0, the same value EnableSensor passes before
  // its link check, while DisableSensor passes 1. If the first call fails, the second is not
  // tried.
  int32_t r = Expect(SAL_IMX5xx_SetSensorStandby(ctx, 1), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(0);
  return Expect(SAL_IMX5xx_SetSensorStandby(ctx, 0), function, line);
}

// The two link polls of a training attempt and of EnableSensor's check.
struct LinkWindows {
  // The array is wrapped in a struct because a function cannot return a bare array, and
  // LinkWindowsOf has to return both windows as a constant.
  SAL_KitTrainWindow windows[2];
};
// Both plans poll the same registers for the same time and differ just in the warning text, which
// tells a reader of the log whether the check in EnableSensor or a training attempt timed out.
// Changing a window here changes both plans.
constexpr LinkWindows LinkWindowsOf(const char* training_timeout, const char* gtp_timeout) {
  return {{{SAL_IMX53X_X4G3_REG_CONTROL, 13, SAL_IMX53X_X4G3_TRAIN_WINDOW_MS, training_timeout,
            KV_DL_WARNING},
           {SAL_IMX53X_X4G3_REG_SLVS_EC, 6, SAL_IMX53X_X4G3_TRAIN_WINDOW_MS, gtp_timeout,
            KV_DL_WARNING}}};
}
// Must stay an object with static lifetime: kTrainPlan keeps a pointer to its windows array, not a
// copy. The same holds for kEnableWindows and its plan.
constexpr LinkWindows kTrainWindows =
    LinkWindowsOf("SAL_IMX53x_X4G3_FF_Train Warning: Training timeout\n",
                  "SAL_IMX53x_X4G3_FF_Train Warning: GTP ready timeout\n");
constexpr LinkWindows kEnableWindows =
    LinkWindowsOf("SAL_IMX53x_X4G3_FF_EnableSensor Warning: Training timeout\n",
                  "SAL_IMX53x_X4G3_FF_EnableSensor Warning: GTP ready timeout\n");

// ---- training steps ----

constexpr const char* kTrainFn = "SAL_IMX53x_X4G3_FF_Train";

// Passed through SAL_Kit_Train as the untyped user pointer and shared by TrainStart, which fills
// it, and TrainRestore, which uses it. The separate flag is needed because 0 is also a possible
// register value.
struct TrainState {
  uint32_t control;   // register 64 as the last attempt read it
  bool control_read;  // an attempt has read it
};

// Register 64 with bits 12 and 13 cleared, then with bit 13 set (a start),
// 10 ms, the transceiver reset.
[[nodiscard]] int32_t TrainStart(SAL_Context* ctx, void* user, uint32_t) {
  // The cast relies on Train handing over the address of a TrainState. Another plan that reuses
  // this step has to pass the same type.
  TrainState* state = static_cast<TrainState*>(user);
  int32_t r = ReadCamera(ctx, SAL_IMX53X_X4G3_REG_CONTROL, &state->control, kTrainFn,
                         kLineTrainStart);
  if (r != GC_ERR_SUCCESS) return r;
  // Set after the read has succeeded, so that TrainRestore cannot write the initial 0 of the state
  // into register 64 when the very first read fails.
  state->control_read = true;
  // Clearing the start bit before setting it gives a fresh start even when the register was read
  // with the bit already set. A reading of 0x3081 gives an idle value of 0x0081 and then a start
  // value of 0x2081; the other bits pass through unchanged.
  const uint32_t idle =
      state->control & ~(SAL_IMX53X_X4G3_CONTROL_BIT12 | SAL_IMX53X_X4G3_CONTROL_TRAIN);
  r = WriteCamera(ctx, SAL_IMX53X_X4G3_REG_CONTROL, idle, kTrainFn, kLineTrainStart);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(0);
  r = WriteCamera(ctx, SAL_IMX53X_X4G3_REG_CONTROL, idle | SAL_IMX53X_X4G3_CONTROL_TRAIN, kTrainFn,
                  kLineTrainStart);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(10);
  return Expect(SAL_IMX_SLVS_EC_GTP_Reset(ctx), kTrainFn, kLineTrainReset);
}

[[nodiscard]] int32_t TrainBetween(SAL_Context* ctx, void*, uint32_t) {
  return ToggleStandby(ctx, kTrainFn, kLineTrainStandby);
}

// Register 64 as read, with the start bit cleared; after a success, after
// the last failed attempt and after a step that ended the training alike
// (nothing when no attempt could read it).
[[nodiscard]] int32_t TrainRestore(SAL_Context* ctx, void* user, uint32_t) {
  const TrainState* state = static_cast<const TrainState*>(user);
  if (!state->control_read) return GC_ERR_SUCCESS;
  // Just the start bit is masked off here, unlike in TrainStart, so bit 12 goes back as the last
  // attempt read it: a reading of 0x3081 is restored as 0x1081.
  return WriteCamera(ctx, SAL_IMX53X_X4G3_REG_CONTROL,
                     state->control & ~SAL_IMX53X_X4G3_CONTROL_TRAIN, kTrainFn, kLineTrainRestore);
}

// The settle time is 0 because TrainStart does its own 10 ms wait, which has to fall between the
// start bit and the transceiver reset. The restore step also runs when the attempts are used up,
// so a failed training does not leave the start bit set.
constexpr SAL_KitTrainPlan kTrainPlan = {
    .attempts = SAL_IMX53X_X4G3_TRAIN_ATTEMPTS,
    .start = &TrainStart,
    .settle_ms = 0,
    .windows = kTrainWindows.windows,
    .window_count = 2,
    .window_rule = SAL_KIT_WINDOWS_POLL_ALL,
    .after_failure = nullptr,
    .between = &TrainBetween,
    .restore = &TrainRestore,
    .restore_when_exhausted = 1,
    .exhausted_text = "SAL_IMX53x_X4G3_FF_Train Error: Train timeout\n",
    .exhausted_level = KV_DL_ERROR,
    .check = nullptr,
};

// EnableSensor's link check: the same two polls once, no start, nothing
// restored; the caller falls back to a training when it fails.
constexpr SAL_KitTrainPlan kEnableCheckPlan = {
    .attempts = 1,
    .start = nullptr,
    .settle_ms = 0,
    .windows = kEnableWindows.windows,
    .window_count = 2,
    .window_rule = SAL_KIT_WINDOWS_POLL_ALL,
    .after_failure = nullptr,
    .between = nullptr,
    .restore = nullptr,
    .restore_when_exhausted = 0,
    .exhausted_text = nullptr,
    .exhausted_level = KV_DL_WARNING,
    .check = nullptr,
};

}  // namespace

// ---------------------------------------------------------------------------
// Initialize

int32_t SAL_IMX53x_X4G3_FF_Initialize(SAL_Context* ctx) {
  // Runs in two parts. The first prepares the definition values and needs no sensor; the second,
  // skipped when sensor_init_disabled is set, powers down a sensor still running, sets the clocks
  // and programs the sensor features. An error ends the sequence at that step and leaves the
  // earlier ones in effect.
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_Initialize\n");
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;

  int32_t r = Expect(SAL_IMX5xx_Initialize(ctx), kFn, kLineInitFamily);
  if (r != GC_ERR_SUCCESS) return r;
  d.SensorOutputChannelCount.value = kOutputChannels;
  // The stored period needs a value before the sensor is enabled, because InitSensorRegisters ends
  // by handing SensorLinePeriod.value to SetSensorLinePeriod.
  d.SensorLinePeriod.value = kLinePeriodUnitUs;
  d.SensorLinePeriod.min = kLinePeriodUnitUs;
  d.SensorLinePeriod.max = kLinePeriodMaxUs;
  ctx->slvs_ec_line_length = 0;
  r = Expect(SAL_Common_Initialize(ctx), kFn, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;

  // Read once and used for both decisions below and as an argument of InitializeReapply, so that
  // the whole run follows one answer.
  const bool sensor_steps = ctx->sensor_init_disabled == 0;
  if (sensor_steps) {
    uint32_t control = 0;
    r = ReadCamera(ctx, SAL_IMX53X_X4G3_REG_CONTROL, &control, kFn, kLineInitControl);
    if (r != GC_ERR_SUCCESS) return r;
    // The enable bit can still be set from an earlier run. The sensor is then powered down in the
    // proper order before the clocks are set. The call goes through the handler slot, so a
    // replaced DisableSensor is honoured, and an empty slot ends the initialization with
    // GC_ERR_NOT_IMPLEMENTED.
    if ((control & SAL_IMX53X_X4G3_CONTROL_ENABLE) != 0) {
      r = Expect(h.DisableSensor != nullptr ? h.DisableSensor(ctx) : GC_ERR_NOT_IMPLEMENTED, kFn,
                 kLineInitDisable);
      if (r != GC_ERR_SUCCESS) return r;
    }
    // The board's clocks run at their defaults: no output is reprogrammed.
    float clocks[3] = {0.0f, 0.0f, 0.0f};
    r = Expect(SAL_Common_SetClock(ctx, &clocks[0], &clocks[1], &clocks[2]), kFn, kLineInitClock);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // Runs in both cases; sensor_steps tells the shared code whether the sensor may be touched. Its
  // position after the clock setting matters when the sensor is in use.
  r = sal_imx5xx::InitializeReapply(kFile, ctx, sensor_steps, kFn, kInitLines);
  if (r != GC_ERR_SUCCESS) return r;
  if (!sensor_steps) {
    KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_Initialize finished\n");
    return GC_ERR_SUCCESS;
  }
  r = SAL_IMX53x_InitializeDualADC(kFile, ctx, kFn, kLineInitDualAdc);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(h.SetShortIntervalShutterMode, ctx, 0u), kFn, kLineInitShutter);
  if (r != GC_ERR_SUCCESS) return r;
  // Hands the stored divider position to its own setter, so that the hardware is brought to the
  // value the definition already holds.
  r = Expect(SAL_Kit_CallSlot(h.SetDualTriggerExposureZoneDividerPosition, ctx,
                              d.DualTriggerExposureZoneDividerPosition.value),
             kFn, kLineInitDivider);
  if (r != GC_ERR_SUCCESS) return r;
  // The type check comes last, so a failure here is reported with the sensor already initialized
  // and powered.
  r = Expect(SAL_IMX5xx_CheckSensorType(ctx), kFn, kLineInitCheck);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// SLVS-EC training

int32_t SAL_IMX53x_X4G3_FF_Train(SAL_Context* ctx) {
  // Takes the link down if it was up, lets SAL_Kit_Train run the attempts of kTrainPlan, and
  // brings the link up again. It is installed as ExecuteSensorTraining and is also the fallback of
  // EnableSensor when its link check times out.
  static constexpr const char* kFn = kTrainFn;
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTrainCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_Train\n");
  if (ctx->sensor_init_disabled != 0) {
    KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_Train: Sensor is disabled\n");
    return GC_ERR_SUCCESS;
  }
  uint32_t link = 0;
  int32_t r = ReadCamera(ctx, SAL_IMX53X_X4G3_REG_LINK_ENABLE, &link, kFn, kLineTrainLink);
  if (r != GC_ERR_SUCCESS) return r;
  // Remembered so that the training leaves the link as it found it. During EnableSensor the bit is
  // normally still clear, and EnableSensor sets it itself once the training has succeeded.
  const bool link_was_enabled = (link & SAL_IMX53X_X4G3_LINK_ENABLE) != 0;
  if (link_was_enabled) {
    r = WriteCamera(ctx, SAL_IMX53X_X4G3_REG_LINK_ENABLE, link & ~SAL_IMX53X_X4G3_LINK_ENABLE, kFn,
                    kLineTrainLink);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(1);
  }
  TrainState state{0, false};
  // On failure the function returns before the link is enabled again, so a link that was up stays
  // down and the caller sees the error code.
  r = SAL_Kit_Train(kFile, ctx, &kTrainPlan, &state, kFn, kLineTrainLoop);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(10);
  if (link_was_enabled) {
    // Changes the one bit in the register's present contents rather than writing back the value
    // read at the start, which may be out of date after the training.
    r = SetLinkEnable(ctx, true, kFn, kLineTrainLink);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(1);
  }
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Power-up and power-down

int32_t SAL_IMX53x_X4G3_FF_EnableSensor(SAL_Context* ctx) {
  // Brings the sensor from off to a running link: supplies, control register, sensor registers,
  // standby release, link check and, last, the link-enable bit. The steps depend on this order,
  // and an error returns at once with the supplies as they stand; DisableSensor is the way to
  // switch them off.
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_EnableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineEnableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_EnableSensor\n");
  SAL_Handlers& h = ctx->handlers;

  // Writes the whole register instead of changing single bits, so the power-up does not depend on
  // what an earlier run left in register 64. The two later control writes work the same way.
  int32_t r = WriteCamera(ctx, SAL_IMX53X_X4G3_REG_CONTROL, SAL_IMX53X_X4G3_CONTROL_POWER_UP, kFn,
                          kLineEnableControl);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);

  // Models 1863 and 1864 check one supply through the probe and add a supplement if it is low. The
  // other models measure the voltage drop instead; the two methods are not combined.
  if (IsModel1863Or1864(ctx)) {
    r = RunPowerTable(ctx, SAL_IMX53x_X4G3_PowerUp1863, kFn, kLineEnablePower);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(10);
    // The probe's own answers are not checked: an unread probe reads 0 and
    // takes the supplement.
    float probe = 0.0f;
    (void)SAL_Kit_CallSlot(h.SetProbeSelector, ctx, SAL_IMX53X_X4G3_SUPPLY_PROBE);
    // The selector has to be set before this read, since it decides which supply the probe
    // reports.
    if (h.GetProbeValue != nullptr) kv_discard(h.GetProbeValue(ctx, &probe));
    // The comparison is strict: a supply exactly at the limit does not take the supplement.
    if (probe < SAL_IMX53X_X4G3_SUPPLEMENT_BELOW_V) {
      r = RunPowerTable(ctx, SAL_IMX53x_X4G3_Supplement1863, kFn, kLineEnableProbe);
      if (r != GC_ERR_SUCCESS) return r;
      Sleep(10);
    }
  } else {
    r = RunPowerTable(ctx,
                      IsModel1857Or1858(ctx) ? SAL_IMX53x_X4G3_PowerUp1857
                                             : SAL_IMX53x_X4G3_PowerUpDefault,
                      kFn, kLineEnablePower);
    if (r != GC_ERR_SUCCESS) return r;
    Sleep(15);
    // Needs the table above to be applied already, because its first reading is of these supplies
    // without the extra load. It switches them off after measuring and then passes the table on
    // for adjustment, so the final table must not run before it.
    r = Expect(SAL_IMX53x_Measurement_VoltageDropCompensation(ctx), kFn, kLineEnableCompensation);
    if (r != GC_ERR_SUCCESS) return r;
  }

  r = RunPowerTable(ctx, SAL_IMX53x_X4G3_PowerUpFinal, kFn, kLineEnableFinal);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(45);
  r = WriteCamera(ctx, SAL_IMX53X_X4G3_REG_CONTROL, SAL_IMX53X_X4G3_CONTROL_RUN_A, kFn,
                  kLineEnableControl);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);
  r = WriteCamera(ctx, SAL_IMX53X_X4G3_REG_CONTROL, SAL_IMX53X_X4G3_CONTROL_RUN_B, kFn,
                  kLineEnableControl);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(1);

  // The sensor registers can be written from here on, as the supplies and the control register are
  // set. The base program comes before the lanes code and kLinkSetup so that it cannot overwrite
  // them.
  r = Expect(SAL_IMX53x_X4G3_FF_InitSensorRegisters(ctx), kFn, kLineEnableProgram);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX_SLVS_EC_SetNumLanes(ctx, kLanesCode), kFn, kLineEnableLanes);
  if (r != GC_ERR_SUCCESS) return r;
  for (const SensorWrite& w : kLinkSetup) {
    r = Expect(SAL_Kit_WriteSensorRegister(ctx, w.address, w.value), kFn, kLineEnableSensor);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Standby is released after the last configuration write. The transceiver reset follows 10 ms
  // later, and the link gets another 100 ms before it is judged.
  r = Expect(SAL_IMX5xx_SetSensorStandby(ctx, 0), kFn, kLineEnableStandby);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(10);
  r = Expect(SAL_IMX_SLVS_EC_GTP_Reset(ctx), kFn, kLineEnableStandby);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(100);

  // The user pointer may be null because this plan has no start, between or restore step that
  // would use it.
  r = SAL_Kit_Train(kFile, ctx, &kEnableCheckPlan, nullptr, kFn, kLineEnableCheck);
  // Just a timeout leads to the training; another error, such as a failed register access, skips
  // this block and is returned by the check below it. After the training, r holds the training's
  // own result, which replaces the timeout.
  if (r == GC_ERR_TIMEOUT) {
    r = ToggleStandby(ctx, kFn, kLineEnableTraining);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(h.ExecuteSensorTraining != nullptr ? h.ExecuteSensorTraining(ctx)
                                                  : GC_ERR_NOT_IMPLEMENTED,
               kFn, kLineEnableTraining);
  }
  if (r != GC_ERR_SUCCESS) return r;

  // Enabled last, once the check or the training has shown a working link, so that no data is
  // taken from one still settling.
  r = SetLinkEnable(ctx, true, kFn, kLineEnableLink);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(10);
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX53x_X4G3_FF_DisableSensor(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_DisableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDisableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_DisableSensor\n");
  // Powering down goes on past a failed step, so that the supplies still
  // go off; the first failure's code is the answer.
  SAL_Kit_FirstFailure first;
  // Each failure is kept in first.code, which this function answers.
  (void)first.Note(SetLinkEnable(ctx, false, kFn, kLineDisableLink));
  Sleep(1);
  (void)first.Note(Expect(SAL_IMX5xx_SetSensorStandby(ctx, 1), kFn, kLineDisableStandby));
  uint32_t control = 0;
  // The register writes need the value just read, so both are skipped when the read fails. The
  // power tables below run regardless.
  if (first.Note(ReadCamera(ctx, SAL_IMX53X_X4G3_REG_CONTROL, &control, kFn,
                            kLineDisableControl)) == GC_ERR_SUCCESS) {
    control &= ~(SAL_IMX53X_X4G3_CONTROL_ENABLE | SAL_IMX53X_X4G3_CONTROL_TRAIN);
    (void)first.Note(
        WriteCamera(ctx, SAL_IMX53X_X4G3_REG_CONTROL, control, kFn, kLineDisableControl));
    Sleep(1);
    // Built on the value already written, not on a new read, so the enable and start bits stay
    // clear in this second write. It goes ahead even if the first write failed.
    control = (control & ~SAL_IMX53X_X4G3_CONTROL_BIT7) | SAL_IMX53X_X4G3_CONTROL_BIT14;
    (void)first.Note(
        WriteCamera(ctx, SAL_IMX53X_X4G3_REG_CONTROL, control, kFn, kLineDisableControl));
    Sleep(1);
  }
  (void)first.Note(RunPowerTable(ctx, SAL_IMX53x_X4G3_PowerDownFirst, kFn, kLineDisablePower));
  // The pause separates the first power-down step from the table that sets the supplies to zero;
  // the longer wait after that one lets them fall before a caller can power up again.
  Sleep(5);
  (void)first.Note(RunPowerTable(ctx, SAL_IMX53x_X4G3_PowerZero, kFn, kLineDisablePower));
  Sleep(35);
  return first.code;
}

// ---------------------------------------------------------------------------
// Supply measurement and voltage-drop compensation

int32_t SAL_IMX53x_X4G3_Read_ADS1115Voltages(SAL_Context* ctx, float* ch1, float* ch2,
                                              float* ch3, float* ch4) {
  // Reads four supply voltages from two camera registers that carry two 16-bit counts each. The
  // outputs are written after both reads have succeeded, so a failure leaves the caller's values
  // untouched.
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_Read_ADS1115Voltages";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineAdsCtx);
  if (ch1 == nullptr) return SAL_Kit_ArgumentZero(kFile, "voltage_ch1", kFn, kLineAdsCh1);
  if (ch2 == nullptr) return SAL_Kit_ArgumentZero(kFile, "voltage_ch2", kFn, kLineAdsCh2);
  if (ch3 == nullptr) return SAL_Kit_ArgumentZero(kFile, "voltage_ch3", kFn, kLineAdsCh3);
  if (ch4 == nullptr) return SAL_Kit_ArgumentZero(kFile, "voltage_ch4", kFn, kLineAdsCh4);
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_Read_ADS1115Voltages\n");
  uint32_t low = 0;
  uint32_t high = 0;
  int32_t r = ReadCamera(ctx, SAL_IMX53X_X4G3_REG_ADS_LOW, &low, kFn, kLineAdsRead);
  if (r != GC_ERR_SUCCESS) return r;
  r = ReadCamera(ctx, SAL_IMX53X_X4G3_REG_ADS_HIGH, &high, kFn, kLineAdsRead);
  if (r != GC_ERR_SUCCESS) return r;
  // The mask drops the upper count, so the caller shifts by 16 to reach it. With low = 0x12345678,
  // channel 1 gets count 0x5678 (22136) and channel 2 count 0x1234 (4660), each times the volts
  // per count. Counts are taken as unsigned.
  const auto volts = [](uint32_t count) {
    return static_cast<float>(static_cast<double>(count & 0xFFFFu) *
                              SAL_IMX53X_X4G3_ADS_VOLTS_PER_COUNT);
  };
  *ch1 = volts(low);
  *ch2 = volts(low >> 16);
  *ch3 = volts(high);
  *ch4 = volts(high >> 16);
  KV_LOG(KV_DL_TRACE,
         "SAL_IMX53x_X4G3_Read_ADS1115Voltages: VCC_ADJ1= %0.5f ,VCC_ADJ2= %0.5f ,VCC5V0= %0.5f "
         ",VCC3V3= %0.5f \n",
         static_cast<double>(*ch1), static_cast<double>(*ch2), static_cast<double>(*ch3),
         static_cast<double>(*ch4));
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX53x_Measurement_VoltageDropCompensation(SAL_Context* ctx) {
  // Measures the second supply channel without and with an extra load, switches the supplies off,
  // and passes both readings with the matching power-up table to the shared adjustment. The caller
  // must have powered the supplies first, and the call takes over 240 ms in sleeps alone.
  static constexpr const char* kFn = "SAL_IMX53x_Measurement_VoltageDropCompensation";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDropCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_Measurement_VoltageDropCompensation\n");
  float ch[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // Comes on top of the 15 ms that EnableSensor has already waited, so the reading without load is
  // taken at least 125 ms after the power-up table.
  Sleep(110);
  int32_t r = Expect(SAL_IMX53x_X4G3_Read_ADS1115Voltages(ctx, &ch[0], &ch[1], &ch[2], &ch[3]),
                     kFn, kLineDropRead);
  if (r != GC_ERR_SUCCESS) return r;
  // Index 1 is the channel logged as VCC_ADJ2. It must be copied here because the second reading
  // reuses the same array.
  const float open = ch[1];
  // Once the load has been asked for, a failure ends with the supplies off,
  // as the measurement itself ends, rather than with the load left on.
  const auto supplies_off = [ctx](int32_t failure) {
    (void)RunPowerTable(ctx, SAL_IMX53x_X4G3_PowerZero, kFn, kLineDropStep);
    return failure;
  };
  r = RunPowerTable(ctx, SAL_IMX53x_X4G3_MeasureA, kFn, kLineDropStep);
  if (r != GC_ERR_SUCCESS) return supplies_off(r);
  Sleep(100);
  r = Expect(SAL_IMX53x_X4G3_Read_ADS1115Voltages(ctx, &ch[0], &ch[1], &ch[2], &ch[3]), kFn,
             kLineDropRead);
  if (r != GC_ERR_SUCCESS) return supplies_off(r);
  const float loaded = ch[1];
  r = RunPowerTable(ctx, SAL_IMX53x_X4G3_MeasureB, kFn, kLineDropStep);
  if (r != GC_ERR_SUCCESS) return supplies_off(r);
  Sleep(30);
  // A failure here returns directly instead of through supplies_off, which would just run this
  // same table once more.
  r = RunPowerTable(ctx, SAL_IMX53x_X4G3_PowerZero, kFn, kLineDropStep);
  if (r != GC_ERR_SUCCESS) return r;

  const SAL_IMX53x_X4G3_PowerUp* table = nullptr;
  // The model matters for type 47 alone; types 48 and 46 take the default table on every model. A
  // new sensor type needs a case here and a row in kTypePrograms.
  switch (sal_imx5xx::SensorType(ctx)) {
    case kTypeImx531:
      KV_LOG(KV_DL_TRACE, "Calling sensor type IMX531\n");
      table = IsModel1857Or1858(ctx) ? &SAL_IMX53x_X4G3_PowerUp1857
                                     : &SAL_IMX53x_X4G3_PowerUpDefault;
      break;
    case kTypeImx530:
      KV_LOG(KV_DL_TRACE, "Calling sensor type IMX530\n");
      table = &SAL_IMX53x_X4G3_PowerUpDefault;
      break;
    case kTypeImx532:
      KV_LOG(KV_DL_TRACE, "Calling sensor type IMX532\n");
      table = &SAL_IMX53x_X4G3_PowerUpDefault;
      break;
    default:
      return GC_ERR_SUCCESS;
  }
  // The size is again in bytes, taken from the array behind the pointer and not from the pointer
  // itself. The loaded reading goes before the open one; both are floats, so a swap would compile
  // unnoticed.
  return Expect(SAL_Common_X4G3_Adjustment_VoltageDropCompensation(
                    ctx, table->data(), static_cast<uint32_t>(sizeof(*table)), loaded, open,
                    SAL_IMX53X_X4G3_DROP_FACTOR_2_4, SAL_IMX53X_X4G3_DROP_FACTOR_1_8),
                kFn, kLineDropAdjust);
}

// ---------------------------------------------------------------------------
// Sensor register program

int32_t SAL_IMX53x_X4G3_FF_InitSensorRegisters(SAL_Context* ctx) {
  // Writes the sensor registers from general to specific: two family programs, the geometry and
  // analog blocks of the type, this board's fixed writes, then the line period. Where two stages
  // write the same register the later value stands, so the order is part of the result.
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_InitSensorRegisters";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineProgramCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_X4G3_FF_InitSensorRegisters\n");
  int32_t r = Expect(SAL_IMX5xx_InitRegisters(ctx, kFamilyKeyA, kColumn12Bit), kFn,
                     kLineProgramFamily);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX5xx_InitRegisters(ctx, kFamilyKeyB, kColumn12Bit), kFn, kLineProgramFamily);
  if (r != GC_ERR_SUCCESS) return r;

  const uint32_t type = sal_imx5xx::SensorType(ctx);
  const TypeProgram* program = &kUnlistedTypeProgram;
  // The listed types are distinct, so at most one row matches and the loop needs no early exit.
  for (const TypeProgram& p : kTypePrograms) {
    if (p.sensor_type == type) program = &p;
  }
  // An unknown type is logged but does not stop the program; it goes on with block 0 and column 3.
  if (program == &kUnlistedTypeProgram) {
    KV_LOG(KV_DL_ERROR, "SAL_IMX53x_X4G3_FF_InitSensorRegisters Error: invalid sensor_type:%d\n",
           static_cast<int>(type));
  }
  r = Expect(SAL_IMX5xx_InitRegisters(ctx, program->geometry_block, kColumn12Bit), kFn,
             kLineProgramBlocks);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX5xx_InitRegisters(ctx, program->analog_block, kColumn12Bit), kFn,
             kLineProgramBlocks);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_RunProgram(ctx, &SAL_IMX53x_X4G3_Init, 0, program->column), kFn,
             kLineProgramFixed);
  if (r != GC_ERR_SUCCESS) return r;
  // Sent last so that the stored line period replaces whatever the programs have put into the
  // timing registers. An empty handler slot is left to SAL_Kit_CallSlot to answer.
  return Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorLinePeriod, ctx,
                                 ctx->definition.SensorLinePeriod.value),
                kFn, kLineProgramLinePeriod);
}

// ---------------------------------------------------------------------------
// Device identifier

int32_t SAL_IMX53x_X4G3_FF_GetDeviceID(SAL_Context* ctx, char* text, size_t size) {
  static constexpr const char* kFn = "SAL_IMX53x_X4G3_FF_GetDeviceID";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineIdCtx);
  if (text == nullptr) return SAL_Kit_ArgumentZero(kFile, "val", kFn, kLineIdText);
  if (size == 0) return SAL_Kit_ArgumentZero(kFile, "size", kFn, kLineIdSize);
  // The latch register has two roles: writing 1 requests the identifier, and after the 20 ms wait
  // the same address is read back as word 0. Reading before the wait could return old contents.
  int32_t r = WriteCamera(ctx, SAL_IMX53X_X4G3_REG_ID_LATCH, 1, kFn, kLineIdLatch);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(20);
  uint32_t words[4] = {0, 0, 0, 0};
  constexpr uint32_t kWordRegisters[4] = {SAL_IMX53X_X4G3_REG_ID_LATCH,
                                          SAL_IMX53X_X4G3_REG_ID_WORD_1,
                                          SAL_IMX53X_X4G3_REG_ID_WORD_2,
                                          SAL_IMX53X_X4G3_REG_ID_WORD_3};
  // Words are read lowest first but printed highest first. Values 1, 2, 3 and 4 in words[0] to
  // words[3] give 00000004000000030000000200000001. The full text has 32 characters, so the caller
  // needs a size of 33; a size of 9 would keep just words[3].
  for (int i = 0; i < 4; ++i) {
    r = ReadCamera(ctx, kWordRegisters[i], &words[i], kFn, kLineIdRead);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // snprintf keeps at most size - 1 characters and always ends the text.
  std::snprintf(text, size, "%08X%08X%08X%08X", words[3], words[2], words[1], words[0]);
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Fills

void SAL_IMX53x_X4G3_FF_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The shared fills run first so that the board's own assignments below replace the entries they
  // have in common. Moving them to the end could put general handlers back in place of this
  // board's.
  SAL_IMX5xx_Common_Fill_Handlers(ctx);
  SAL_IMX53x_DualADC_Fill_Handlers(ctx);
  SAL_Handlers& h = ctx->handlers;
  h.Initialize = &SAL_IMX53x_X4G3_FF_Initialize;
  h.EnableSensor = &SAL_IMX53x_X4G3_FF_EnableSensor;
  h.DisableSensor = &SAL_IMX53x_X4G3_FF_DisableSensor;
  h.ExecuteSensorTraining = &SAL_IMX53x_X4G3_FF_Train;
  h.UpdateSensorMode = &SAL_IMX53x_X4G3_FF_UpdateSensorMode;
  h.UpdateSensorTransport = &SAL_IMX53x_X4G3_FF_UpdateSensorTransport;
  h.GetSensorSpecificValues = &SAL_IMX53x_X4G3_FF_GetSensorSpecificValues;
  h.SetExposureTime = &SAL_IMX53x_X4G3_FF_SetExposureTime;
  h.GetExposureTime = &SAL_IMX53x_X4G3_FF_GetExposureTime;
  h.SetWidth = &SAL_IMX53x_X4G3_FF_SetWidth;
  h.SetOffsetX = &SAL_IMX53x_X4G3_FF_SetOffsetX;
  h.SetGain = &SAL_IMX53x_SetGain;
  // EnableSensor uses these two on models 1863 and 1864 to decide on the supplement, so they must
  // be installed before the sensor is first enabled.
  h.SetProbeSelector = &SAL_ZL_X4G3_FF_SetProbeSelector;
  h.GetProbeValue = &SAL_ZL_X4G3_FF_GetProbeValue;
}

// Replaces a single slot and leaves the rest alone. Run it after the fill, so that nothing
// installed there by the shared fills takes its place.
void SAL_IMX53x_X4G3_FF_Override_GetDeviceID(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  ctx->handlers.GetDeviceID = &SAL_IMX53x_X4G3_FF_GetDeviceID;
}
