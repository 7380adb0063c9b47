// SLVS-EC link training of the IMX411, IMX455 and IMX461 sensors: the
// sensor is switched to its training output, the FPGA receiver is asked to
// align its lanes, and the training waits for the receiver to finish and the
// transceivers to report ready. On the X4G3 board (interface types 8 and 6)
// with fpga_features bit 24 it makes up to six attempts, changing a sensor
// training setting between them; elsewhere it makes one.
//
// What the training changes for its own sake (the sensor's training output,
// a line period above 7500 on the QRL board, a non-zero SVR setting) is put
// back before it answers, whether the link trained or not. A failing
// register access ends it at once with its code; nothing is put back then.
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers_Internal.h"
#include "Layers/SAL/B/SAL_IMX_SLVS_EC_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"

namespace {

using sal_imx4xx::kFile;
constexpr const char* kFn = "SAL_IMX4xx_Train";

// Source lines quoted by the failure forms, one per check.
constexpr int kLineCtx = 2131;
constexpr int kLineXhs = 2135;
constexpr int kLineX4G3Settings = 2141;
constexpr int kLineXhsLower = 2149;
constexpr int kLineOutput = 2155;
constexpr int kLineSvr = 2160;
constexpr int kLineReset = 2176;
constexpr int kLineRequest = 2181;
constexpr int kLineTrainLoop = 2190;
constexpr int kLineRetrySetting = 2214;
constexpr int kLineRetryMode = 2226;
constexpr int kLineRestore = 2245;

// Register 64 bit 1: written 0 then 1 to start a training; reads 1 when it
// has finished.
constexpr uint32_t kTrainingDoneBit = 1;
constexpr uint32_t kTrainingRequest = 1u << kTrainingDoneBit;
constexpr uint32_t kReadyBit = 6;  // register 80: the transceivers are ready

// The longest line period (register 71) the link trains at off the X4G3 board.
constexpr uint32_t kXhsTrainingMax = 7500;

// Sensor register 2: bit 0 global reset release, bit 6 training output.
constexpr uint32_t kOutputGlobalResetRelease = 0x01;
constexpr uint32_t kOutputTraining = 0x40;
// The SVR setting, cleared while the link trains.
constexpr uint32_t kSvrRegisters[] = {18, 19};
// Training settings of the X4G3-board sensors, written before a training;
// the IMX455 steps register 278 through the attempts.
struct SensorWrite {
  uint32_t address;
  uint32_t value;
};
constexpr uint32_t kSensorTrainingStep = 278;
constexpr SensorWrite kX4G3TrainingSettings[] = {{280, 4}, {279, 101}, {kSensorTrainingStep, 0}};

// Mode register: bits 0-4 mode, bits 5-7 bit-depth code. A retry of the other
// sensors trains once with the code of 14 bits (4) at 14-bit depth, else with
// all three code bits set.
constexpr uint32_t kModeBits = 0x1F;
constexpr uint32_t kRetryCode14Bit = 0x80;
constexpr uint32_t kRetryCodeOther = 0xE0;
constexpr uint32_t kRetryModePauseMs = 50;

// fpga_features bit 24: the X4G3 board retries (set by Initialize).
constexpr uint32_t kFeatureRetryTraining = 1u << 24;
constexpr uint32_t kRetryAttempts = 6;

constexpr uint32_t kSettleMs = 7;
constexpr uint32_t kTrainingWindowMs = 80;
constexpr uint32_t kReadyWindowMs = 50;
constexpr uint32_t kShutterGlobalResetRelease = 2;

// What the training changed and puts back.
struct TrainState {
  uint32_t xhs = 0;
  bool xhs_lowered = false;
  uint32_t svr[2] = {0, 0};
  bool svr_cleared = false;
  bool imx455 = false;
  uint32_t mode = 0;  // the mode register as the first retry read it
  bool mode_read = false;
};

[[nodiscard]] int32_t Expect(int32_t code, int line) { return sal_imx4xx::Expect(code, kFn, line); }

[[nodiscard]] int32_t WriteSensor(SAL_Context* ctx, uint32_t address, uint32_t value, int line) {
  return sal_imx4xx::WriteSensor(ctx, address, value, kFn, line);
}

[[nodiscard]] int32_t ReadSensor(SAL_Context* ctx, uint32_t address, uint32_t* value, int line) {
  return sal_imx4xx::ReadSensor(ctx, address, value, kFn, line);
}

[[nodiscard]] int32_t WriteCamera(SAL_Context* ctx, uint32_t reg, uint32_t value, int line) {
  return sal_imx4xx::WriteCamera(ctx, reg, value, kFn, line);
}

// Register 64 with bit 1 cleared, then with it set: one training request.
[[nodiscard]] int32_t RequestTraining(SAL_Context* ctx) {
  uint32_t control = 0;
  int32_t r = sal_imx4xx::ReadCamera(ctx, SAL_IMX4XX_REG_CONTROL, &control, kFn, kLineRequest);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(ctx, SAL_IMX4XX_REG_CONTROL, control & ~kTrainingRequest, kLineRequest);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteCamera(ctx, SAL_IMX4XX_REG_CONTROL, control | kTrainingRequest, kLineRequest);
}

// ---- before the attempts ----

// The X4G3 settings, or a line period lowered to the training maximum.
[[nodiscard]] int32_t PrepareLinePeriod(SAL_Context* ctx, bool x4g3, TrainState* state) {
  int32_t r = sal_imx4xx::ReadCamera(ctx, SAL_IMX4XX_REG_XHS, &state->xhs, kFn, kLineXhs);
  if (r != GC_ERR_SUCCESS) return r;
  if (x4g3) {
    for (const SensorWrite& w : kX4G3TrainingSettings) {
      r = WriteSensor(ctx, w.address, w.value, kLineX4G3Settings);
      if (r != GC_ERR_SUCCESS) return r;
    }
    return GC_ERR_SUCCESS;
  }
  if (state->xhs <= kXhsTrainingMax) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_Train - XHS Period was changed\n");
  r = WriteCamera(ctx, SAL_IMX4XX_REG_XHS, kXhsTrainingMax, kLineXhsLower);
  if (r != GC_ERR_SUCCESS) return r;
  state->xhs_lowered = true;
  return GC_ERR_SUCCESS;
}

[[nodiscard]] int32_t StartTrainingOutput(SAL_Context* ctx) {
  uint32_t output = 0;
  int32_t r = ReadSensor(ctx, SAL_IMX4XX_SENSOR_SHUTTER, &output, kLineOutput);
  if (r != GC_ERR_SUCCESS) return r;
  return WriteSensor(ctx, SAL_IMX4XX_SENSOR_SHUTTER,
                     (output & ~kOutputGlobalResetRelease) | kOutputTraining, kLineOutput);
}

// A non-zero SVR setting is cleared for the training.
[[nodiscard]] int32_t ClearSvr(SAL_Context* ctx, TrainState* state) {
  for (uint32_t i = 0; i < 2; ++i) {
    const int32_t r = ReadSensor(ctx, kSvrRegisters[i], &state->svr[i], kLineSvr);
    if (r != GC_ERR_SUCCESS) return r;
  }
  if (state->svr[0] == 0 && state->svr[1] == 0) return GC_ERR_SUCCESS;
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_Train - SVR setting was changed for training purposes only\n");
  // Marked before the writes: a failed second write still gets both back.
  state->svr_cleared = true;
  for (uint32_t address : kSvrRegisters) {
    const int32_t r = WriteSensor(ctx, address, 0, kLineSvr);
    if (r != GC_ERR_SUCCESS) return r;
  }
  state->svr_cleared = true;
  return GC_ERR_SUCCESS;
}

// ---- the steps of the attempts ----

// The single attempt: a transceiver reset, the settling wait, the request.
[[nodiscard]] int32_t SingleStart(SAL_Context* ctx, void*, uint32_t) {
  const int32_t r = Expect(SAL_IMX_SLVS_EC_GTP_Reset(ctx), kLineReset);
  if (r != GC_ERR_SUCCESS) return r;
  (void)SleepYieldMs(kSettleMs);  // A pause: SleepYieldMs always answers 0
  return RequestTraining(ctx);
}

// A retrying attempt: the request; the plan's settling wait follows.
[[nodiscard]] int32_t RetryStart(SAL_Context* ctx, void*, uint32_t) { return RequestTraining(ctx); }

[[nodiscard]] int32_t NoteRetry(SAL_Context* ctx, void*, uint32_t attempt) {
  KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_Train Error: Retrain %d bit depth %d\n",
         static_cast<int>(attempt), static_cast<int>(ctx->definition.SensorBitDepth.value));
  return GC_ERR_SUCCESS;
}

// Before the next attempt: the IMX455 steps its training setting to the
// number of the attempt to come; the other sensors train once with the mode
// register's bit-depth code changed and put the mode register back.
[[nodiscard]] int32_t ChangeTrainingSetting(SAL_Context* ctx, void* user, uint32_t attempt) {
  TrainState* state = static_cast<TrainState*>(user);
  if (state->imx455) {
    return WriteSensor(ctx, kSensorTrainingStep, attempt + 1, kLineRetrySetting);
  }
  int32_t r = GC_ERR_SUCCESS;
  if (!state->mode_read) {
    r = ReadSensor(ctx, SAL_IMX4XX_SENSOR_MODE, &state->mode, kLineRetryMode);
    if (r != GC_ERR_SUCCESS) return r;
    state->mode_read = true;
  }
  const uint32_t mode = state->mode;
  KV_LOG(KV_DL_FATAL, "SAL_IMX4xx_Train Retrain: Mode = %d Mode_Bit = %d\n",
         static_cast<int>(mode & kModeBits), static_cast<int>((mode >> 5) & 7));
  const uint32_t retry_mode = ctx->definition.SensorBitDepth.value == 14
                                  ? (mode & kModeBits) | kRetryCode14Bit
                                  : (mode & 0xFF) | kRetryCodeOther;
  r = WriteSensor(ctx, SAL_IMX4XX_SENSOR_MODE, retry_mode, kLineRetryMode);
  if (r != GC_ERR_SUCCESS) return r;
  r = RequestTraining(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  Sleep(kRetryModePauseMs);
  return WriteSensor(ctx, SAL_IMX4XX_SENSOR_MODE, mode, kLineRetryMode);
}

// The sensor's image output with its shutter bit, the line period and the
// SVR setting as they were.
[[nodiscard]] int32_t Restore(SAL_Context* ctx, void* user, uint32_t) {
  const TrainState* state = static_cast<const TrainState*>(user);
  uint32_t output = 0;
  int32_t r = ReadSensor(ctx, SAL_IMX4XX_SENSOR_SHUTTER, &output, kLineRestore);
  if (r != GC_ERR_SUCCESS) return r;
  const uint32_t shutter =
      ctx->definition.SensorShutterMode.value == kShutterGlobalResetRelease
          ? kOutputGlobalResetRelease
          : 0u;
  r = WriteSensor(ctx, SAL_IMX4XX_SENSOR_SHUTTER,
                  (output & ~(kOutputGlobalResetRelease | kOutputTraining)) | shutter,
                  kLineRestore);
  if (r != GC_ERR_SUCCESS) return r;
  if (state->xhs_lowered) {
    r = WriteCamera(ctx, SAL_IMX4XX_REG_XHS, state->xhs, kLineRestore);
    if (r != GC_ERR_SUCCESS) return r;
  }
  if (!state->svr_cleared) return GC_ERR_SUCCESS;
  for (uint32_t i = 0; i < 2; ++i) {
    r = WriteSensor(ctx, kSvrRegisters[i], state->svr[i], kLineRestore);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

constexpr SAL_KitTrainWindow kWindows[] = {
    {SAL_IMX4XX_REG_CONTROL, kTrainingDoneBit, kTrainingWindowMs,
     "SAL_IMX4xx_Train Error: Training timeout\n", KV_DL_FATAL},
    {SAL_SLVS_EC_REG_CONTROL, kReadyBit, kReadyWindowMs,
     "SAL_IMX4xx_Train Error: GTP ready timeout\n", KV_DL_FATAL},
};

// One attempt. A time-out puts the settings back before answering -1011, as
// the retrying form does: the sensor must not stay in its training output.
constexpr SAL_KitTrainPlan kSinglePlan = {
    .attempts = 1,
    .start = &SingleStart,
    .settle_ms = 0,
    .windows = kWindows,
    .window_count = 2,
    .window_rule = SAL_KIT_WINDOWS_STOP_AT_TIMEOUT,
    .after_failure = nullptr,
    .between = nullptr,
    .restore = &Restore,
    .restore_when_exhausted = 1,
    .exhausted_text = nullptr,
    .exhausted_level = KV_DL_FATAL,
    .check = nullptr,
};

constexpr SAL_KitTrainPlan kRetryPlan = {
    .attempts = kRetryAttempts,
    .start = &RetryStart,
    .settle_ms = kSettleMs,
    .windows = kWindows,
    .window_count = 2,
    .window_rule = SAL_KIT_WINDOWS_STOP_AT_TIMEOUT,
    .after_failure = &NoteRetry,
    .between = &ChangeTrainingSetting,
    .restore = &Restore,
    .restore_when_exhausted = 1,
    .exhausted_text = nullptr,
    .exhausted_level = KV_DL_FATAL,
    .check = nullptr,
};

}  // namespace

int32_t SAL_IMX4xx_Train(SAL_Context* ctx) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_Train\n");
  const bool x4g3 = sal_imx4xx::OnX4G3(ctx);
  TrainState state;
  state.imx455 = sal_imx4xx::SensorType(ctx) == SAL_IMX4XX_TYPE_IMX455;

  int32_t r = PrepareLinePeriod(ctx, x4g3, &state);
  if (r == GC_ERR_SUCCESS) r = StartTrainingOutput(ctx);
  if (r == GC_ERR_SUCCESS) r = ClearSvr(ctx, &state);
  bool trained = false;
  if (r == GC_ERR_SUCCESS) {
    const bool retrying = x4g3 && (ctx->fpga_features & kFeatureRetryTraining) != 0;
    trained = true;
    r = SAL_Kit_Train(kFile, ctx, retrying ? &kRetryPlan : &kSinglePlan, &state, kFn,
                      kLineTrainLoop);
  }
  if (r != GC_ERR_SUCCESS && r != GC_ERR_TIMEOUT) {
    // A failed register access ends the training; the sensor's mode (a
    // retry may have changed its bit-depth code), the image output, the
    // line period and the SVR setting are still put back as far as the
    // sensor takes them, so that neither the training output nor a cleared
    // setting outlives it (the training's own restore step did the rest
    // when the access failed inside it). The failed access's code is the
    // answer.
    if (state.mode_read) {
      (void)sal_imx4xx::WriteSensor(ctx, SAL_IMX4XX_SENSOR_MODE, state.mode, kFn, kLineRestore);
    }
    if (!trained) (void)Restore(ctx, &state, 0);
  }
  return r;
}
