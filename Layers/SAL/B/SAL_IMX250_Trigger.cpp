// IMX25x family: the trigger modes and the exposure burst.
//
// Three modes of the camera:
//  - normal: start-up program 1 (0x0236 = 0xF0), register 64 bit 7 set,
//    fast trigger off (bit 9 clear, bit 11 set: exposure counted in line
//    periods), sensor 0x02AE = 0, burst unit off;
//  - normal with fast trigger: bit 9 set, bit 11 clear (exposure counted in
//    4 ns steps), sensor 0x02AE = 1, the trigger overlap 0;
//  - exposure burst of n: start-up program 0 (0x0236 = 0xC0, bit 7 clear),
//    fast trigger on, sensor 0x02A3 = 0 and the count in 0x02A6/0x02A7,
//    burst unit (register 73) n << 1 | 1.
// ExposureBurstCount is the mode's record (1 normal, above 1 burst) and is
// stored last, once every step has succeeded. Bursts ended during
// acquisition keep the burst start-up (register 64 bit 7 clear): the next
// burst-count or trigger-mode change made without acquisition reruns the
// normal one.
//
// In fast-trigger mode the acquisition stop and abort pause fast trigger,
// re-arm the sensor's fast-trigger register under standby and restore fast
// trigger before the common stop or abort.
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_IMX250_Handlers.h"
#include "Layers/SAL/B/SAL_IMX250_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

using sal_imx250::CameraModify;
using sal_imx250::CameraRead;
using sal_imx250::CameraWrite;
using sal_imx250::Expect;
using sal_imx250::kFile;
using sal_imx250::RefuseExposureBeyondFastTrigger;
using sal_imx250::SensorRead;
using sal_imx250::SensorWrite;
using sal_imx250::Standby;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineFastCtx = 2131;
constexpr int kLineFastControl = 2136;
constexpr int kLineFastStandby = 2140;
constexpr int kLineFastSensor = 2144;
constexpr int kLineFastOverlap = 2147;
constexpr int kLineFastResume = 2152;
constexpr int kLineTriggerCtx = 2163;
constexpr int kLineTriggerCommon = 2166;
constexpr int kLineTriggerFast = 2171;
constexpr int kLineTriggerSensor = 2175;
constexpr int kLineTriggerStrobe = 2179;
constexpr int kLineTriggerExposure = 2183;
constexpr int kLineSwitchCtx = 2195;
constexpr int kLineSwitchRead = 2199;
constexpr int kLineSwitchControl = 2206;
constexpr int kLineSwitchStartUp = 2209;
constexpr int kLineSwitchReadout = 2213;
constexpr int kLineSwitchReapply = 2219;
constexpr int kLineSwitchWriteBack = 2223;
constexpr int kLineSwitchTrigger = 2229;
constexpr int kLineSwitchResume = 2236;
constexpr int kLineBurstCtx = 2247;
constexpr int kLineBurstSettable = 2251;
constexpr int kLineBurstWait = 2258;
constexpr int kLineBurstEnd = 2271;
constexpr int kLineBurstSwitch = 2290;
constexpr int kLineBurstRegisters = 2302;
constexpr int kLineStopCtx = 2331;
constexpr int kLineStopControl = 2335;
constexpr int kLineStopStream = 2343;
constexpr int kLineStopRearm = 2350;
constexpr int kLineStopCommon = 2358;

// Register 73 is the kit's burst unit.
static_assert(SAL_IMX250_REG_BURST == SAL_KIT_REG_BURST_UNIT);

// Sensor 0x02A3: 0 while bursts are set up, 1 ends them during acquisition.
constexpr uint32_t kBurstCtrlRun = 0;
constexpr uint32_t kBurstCtrlStop = 1;
// The burst count: bits 0-7 in 0x02A6, bits 8-11 in 0x02A7.
constexpr uint32_t kBurstLowMask = 0xFFu;
constexpr uint32_t kBurstHighShift = 8;
constexpr uint32_t kBurstHighMask = 0x0Fu;

// The trigger set-up of the trigger-mode handler (sensor 0x020B, 0x0412),
// and the values the start-up program leaves there.
constexpr uint32_t kTriggerBApplied = 1;
constexpr uint32_t kTriggerCApplied = 8;
constexpr uint32_t kTriggerBStartUp = 0;
constexpr uint32_t kTriggerCStartUp = 9;

// Start-up programs of InitSensor.
constexpr uint32_t kStartUpNormal = 1;
constexpr uint32_t kStartUpBurst = 0;

// The pause after fast trigger is paused for a stop.
constexpr uint32_t kStopPauseMs = 1;

// The settings a start-up rerun forgets that go through their slots.
constexpr SAL_KitReapplyStep kSwitchSlots[] = {SAL_KIT_REAPPLY(SensorBlackLevelOffsetRaw),
                                               SAL_KIT_REAPPLY(OffsetY),
                                               SAL_KIT_REAPPLY(Height)};
constexpr uint32_t kSwitchSlotCount = sizeof(kSwitchSlots) / sizeof(kSwitchSlots[0]);

// The sensor registers a start-up rerun keeps: the gain pair and the readout
// mode, read in this order and written back as 0x0404, 0x0405, 0x020D.
constexpr uint32_t kGainLow = 0x0404;
constexpr uint32_t kGainHigh = 0x0405;

// The exposure again through its slot.
[[nodiscard]] int32_t ReapplyExposure(SAL_Context* ctx, const char* function, int line) {
  return Expect(
      SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, ctx->definition.ExposureTime.value),
      function, line);
}

// Whether the camera still runs the burst start-up (register 64 bit 7
// clear) where the normal one belongs. Bursts ended during acquisition leave
// it behind, since the start-up cannot be rerun then; the next change made
// without acquisition reruns the normal one. Never while acquisition runs or
// when the sensor is not to be initialised.
[[nodiscard]] int32_t BurstStartUpLeft(SAL_Context* ctx, bool* left, const char* function, int line) {
  *left = false;
  if (ctx->acquisition_running != 0 || ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  uint32_t control = 0;
  const int32_t r = CameraRead(ctx, SAL_IMX250_REG_CONTROL, &control, function, line);
  if (r != GC_ERR_SUCCESS) return r;
  *left = (control & SAL_IMX250_CONTROL_NORMAL) == 0;
  return GC_ERR_SUCCESS;
}

// The normal mode again without acquisition: fast trigger off, the normal
// start-up rerun with the user's settings, then the exposure.
[[nodiscard]] int32_t RerunNormalStartUp(SAL_Context* ctx, const char* function, int line) {
  int32_t r = Expect(SAL_IMX250_SetFastTrigger(ctx, 0), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX250_SetExposureBurstCountSwitchMode(ctx, kStartUpNormal), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return ReapplyExposure(ctx, function, line);
}

// Ends bursts: during acquisition only the sensor's burst control and the
// unit (the burst start-up stays until the next change without
// acquisition); otherwise the normal mode again, then the unit.
[[nodiscard]] int32_t EndBursts(SAL_Context* ctx, const char* function) {
  int32_t r = GC_ERR_SUCCESS;
  if (ctx->acquisition_running != 0) {
    r = SensorWrite(ctx, SAL_IMX250_SREG_BURST_CTRL, kBurstCtrlStop, function, kLineBurstEnd);
    if (r != GC_ERR_SUCCESS) return r;
  } else {
    r = RerunNormalStartUp(ctx, function, kLineBurstEnd);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return CameraWrite(ctx, SAL_IMX250_REG_BURST, SAL_KIT_BURST_UNIT_END, function, kLineBurstEnd);
}

// Sets up bursts of count exposures per trigger: the burst start-up, fast
// trigger, the exposure, then the count under standby and the unit.
[[nodiscard]] int32_t StartBursts(SAL_Context* ctx, uint32_t count, const char* function) {
  int32_t r = Expect(SAL_IMX250_SetExposureBurstCountSwitchMode(ctx, kStartUpBurst), function,
                     kLineBurstSwitch);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX250_SetFastTrigger(ctx, 1), function, kLineBurstSwitch);
  if (r != GC_ERR_SUCCESS) return r;
  r = ReapplyExposure(ctx, function, kLineBurstSwitch);
  if (r != GC_ERR_SUCCESS) return r;

  r = SensorWrite(ctx, SAL_IMX250_SREG_TRIGGER_A, 1, function, kLineBurstRegisters);
  if (r != GC_ERR_SUCCESS) return r;
  r = [&]() -> int32_t {
    int32_t step = Standby(ctx, 1, function, kLineBurstRegisters);
    if (step != GC_ERR_SUCCESS) return step;
    const uint32_t sensor_words[][2] = {
        {SAL_IMX250_SREG_BURST_CTRL, kBurstCtrlRun},
        {SAL_IMX250_SREG_BURST_LOW, count & kBurstLowMask},
        {SAL_IMX250_SREG_BURST_HIGH, (count >> kBurstHighShift) & kBurstHighMask},
        {SAL_IMX250_SREG_HOLD, 0},
    };
    for (const auto& w : sensor_words) {
      step = SensorWrite(ctx, w[0], w[1], function, kLineBurstRegisters);
      if (step != GC_ERR_SUCCESS) return step;
    }
    return CameraWrite(ctx, SAL_IMX250_REG_BURST, SAL_Kit_BurstUnitWord(count), function,
                       kLineBurstRegisters);
  }();
  if (r != GC_ERR_SUCCESS) {
    // The sensor leaves standby and its trigger set-up is released again;
    // the step's code is returned.
    (void)Standby(ctx, 0, function, kLineBurstRegisters);
    (void)SensorWrite(ctx, SAL_IMX250_SREG_TRIGGER_A, 0, function, kLineBurstRegisters);
    return r;
  }
  r = Standby(ctx, 0, function, kLineBurstRegisters);
  if (r != GC_ERR_SUCCESS) return r;
  return SensorWrite(ctx, SAL_IMX250_SREG_TRIGGER_A, 0, function, kLineBurstRegisters);
}

// Fast trigger paused, the sensor's fast-trigger register re-armed under
// standby, fast trigger restored; the stop's pause and stream check between
// the first two when `stop` is set. control is register 64 as read. When a
// step fails, the sensor still leaves standby and fast trigger is still
// restored, so that the camera keeps its trigger mode for the next
// acquisition; the first failing step's code is returned.
[[nodiscard]] int32_t RearmFastTrigger(SAL_Context* ctx, uint32_t control, bool stop, const char* function) {
  int32_t r = CameraWrite(ctx, SAL_IMX250_REG_CONTROL, control & ~SAL_IMX250_CONTROL_FAST_TRIGGER,
                          function, kLineStopControl);
  if (r != GC_ERR_SUCCESS) return r;
  bool in_standby = false;
  r = [&]() -> int32_t {
    if (stop) {
      Sleep(kStopPauseMs);
      uint32_t stopped = 0;
      int32_t step = Expect(SAL_Common_GetStreamStopped(ctx, &stopped), function, kLineStopStream);
      if (step != GC_ERR_SUCCESS) return step;
      if (stopped == 0) {
        step = Expect(SAL_Common_StreamAbort(ctx), function, kLineStopStream);
        if (step != GC_ERR_SUCCESS) return step;
      }
    }
    in_standby = true;
    int32_t step = Standby(ctx, 1, function, kLineStopRearm);
    if (step != GC_ERR_SUCCESS) return step;
    step = SensorWrite(ctx, SAL_IMX250_SREG_FAST_TRIGGER, 0, function, kLineStopRearm);
    if (step != GC_ERR_SUCCESS) return step;
    step = SensorWrite(ctx, SAL_IMX250_SREG_FAST_TRIGGER, 1, function, kLineStopRearm);
    if (step != GC_ERR_SUCCESS) return step;
    in_standby = false;
    return Standby(ctx, 0, function, kLineStopRearm);
  }();
  if (in_standby) (void)Standby(ctx, 0, function, kLineStopRearm);
  const int32_t restored =
      CameraModify(ctx, SAL_IMX250_REG_CONTROL, SAL_IMX250_CONTROL_FAST_TRIGGER,
                   SAL_IMX250_CONTROL_FAST_TRIGGER, function, kLineStopControl);
  return r != GC_ERR_SUCCESS ? r : restored;
}

// The stop (stop set) or the abort: in fast-trigger mode the re-arm first,
// then the common handler, which runs also when the re-arm failed, so that
// the acquisition ends; the first failing step's code is returned.
[[nodiscard]] int32_t EndAcquisition(SAL_Context* ctx, bool stop, const char* function) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, function, kLineStopCtx);
  uint32_t control = 0;
  int32_t r = CameraRead(ctx, SAL_IMX250_REG_CONTROL, &control, function, kLineStopControl);
  if (r == GC_ERR_SUCCESS && (control & SAL_IMX250_CONTROL_FAST_TRIGGER) != 0) {
    r = RearmFastTrigger(ctx, control, stop, function);
  }
  const int32_t ended = Expect(
      stop ? SAL_Common_AcquisitionStop(ctx) : SAL_Common_AcquisitionAbort(ctx), function,
      kLineStopCommon);
  return r != GC_ERR_SUCCESS ? r : ended;
}

}  // namespace

// ---- fast trigger and trigger mode ----

int32_t SAL_IMX250_SetFastTrigger(SAL_Context* ctx, uint32_t on) {
  static constexpr const char* kFn = "SAL_IMX250_SetFastTrigger";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_SetFastTrigger: %d\n", static_cast<int>(on));
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineFastCtx,
                                "SAL_IMX250_SetFastTrigger ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  const bool fast = (on & 1u) != 0;
  constexpr uint32_t kMask = SAL_IMX250_CONTROL_FAST_TRIGGER | SAL_IMX250_CONTROL_LINE_COUNT;
  uint32_t control = 0;
  r = CameraRead(ctx, SAL_IMX250_REG_CONTROL, &control, kFn, kLineFastControl);
  if (r != GC_ERR_SUCCESS) return r;
  r = CameraWrite(ctx, SAL_IMX250_REG_CONTROL,
                  (control & ~kMask) |
                      (fast ? SAL_IMX250_CONTROL_FAST_TRIGGER : SAL_IMX250_CONTROL_LINE_COUNT),
                  kFn, kLineFastControl);
  if (r != GC_ERR_SUCCESS) return r;
  r = [&]() -> int32_t {
    int32_t step = Standby(ctx, 1, kFn, kLineFastStandby);
    if (step != GC_ERR_SUCCESS) return step;
    step = SensorWrite(ctx, SAL_IMX250_SREG_FAST_TRIGGER, fast ? 1 : 0, kFn, kLineFastSensor);
    if (step != GC_ERR_SUCCESS) return step;
    if (fast) {
      // The sensor's fast trigger takes no overlapping trigger.
      step = Expect(SAL_Kit_CallSlot(ctx->handlers.SetTriggerOverlap, ctx, 0u), kFn,
                    kLineFastOverlap);
    }
    return step;
  }();
  if (r == GC_ERR_SUCCESS) return Standby(ctx, 0, kFn, kLineFastResume);
  // A failed step: the counting and fast-trigger bits go back to what they
  // were and the sensor leaves standby; the step's code is returned.
  (void)CameraModify(ctx, SAL_IMX250_REG_CONTROL, kMask, control & kMask, kFn, kLineFastControl);
  (void)Standby(ctx, 0, kFn, kLineFastResume);
  return r;
}

namespace {

// The fast trigger, the sensor's trigger inputs, the strobes and the
// exposure follow the trigger mode.
[[nodiscard]] int32_t FollowTriggerMode(SAL_Context* ctx, uint32_t) {
  static constexpr const char* kFn = "SAL_IMX250_SetTriggerMode";
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  int32_t r = GC_ERR_SUCCESS;
  // Fast trigger follows the burst mode.
  const uint32_t fast = ctx->definition.ExposureBurstCount.value > 1 ? 1 : 0;
  if (fast == 0) {
    // Bursts ended during acquisition: the normal start-up is due now.
    bool left = false;
    r = BurstStartUpLeft(ctx, &left, kFn, kLineTriggerFast);
    if (r != GC_ERR_SUCCESS) return r;
    if (left) {
      r = Expect(SAL_IMX250_SetExposureBurstCountSwitchMode(ctx, kStartUpNormal), kFn,
                 kLineTriggerFast);
      if (r != GC_ERR_SUCCESS) return r;
    }
  }
  r = Expect(SAL_IMX250_SetFastTrigger(ctx, fast), kFn, kLineTriggerFast);
  if (r != GC_ERR_SUCCESS) return r;
  r = SensorWrite(ctx, SAL_IMX250_SREG_TRIGGER_B, kTriggerBApplied, kFn, kLineTriggerSensor);
  if (r != GC_ERR_SUCCESS) return r;
  r = SensorWrite(ctx, SAL_IMX250_SREG_TRIGGER_C, kTriggerCApplied, kFn, kLineTriggerSensor);
  if (r != GC_ERR_SUCCESS) return r;
  // Recorded for the start-up reruns of the burst switch.
  r = CameraModify(ctx, SAL_IMX250_REG_STROBES, SAL_IMX250_STROBE_TRIGGER,
                   SAL_IMX250_STROBE_TRIGGER, kFn, kLineTriggerStrobe);
  if (r != GC_ERR_SUCCESS) return r;
  return Expect(SAL_IMX250_SetExposureTime(ctx, ctx->definition.ExposureTime.value), kFn,
                kLineTriggerExposure);
}

}  // namespace

int32_t SAL_IMX250_SetTriggerMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_IMX250_SetTriggerMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineTriggerCtx);
  return Expect(SAL_Common_SetTriggerModeAndFollow(ctx, mode, FollowTriggerMode), kFn,
                kLineTriggerCommon);
}

// ---- switch between the normal and the burst start-up ----

int32_t SAL_IMX250_SetExposureBurstCountSwitchMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_IMX250_SetExposureBurstCountSwitchMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSwitchCtx);
  const SAL_CameraDefinition& d = ctx->definition;
  // The gain pair and the readout mode survive the rerun.
  uint32_t gain_high = 0;
  uint32_t gain_low = 0;
  uint32_t readout = 0;
  int32_t r = SensorRead(ctx, kGainHigh, &gain_high, kFn, kLineSwitchRead);
  if (r != GC_ERR_SUCCESS) return r;
  r = SensorRead(ctx, kGainLow, &gain_low, kFn, kLineSwitchRead);
  if (r != GC_ERR_SUCCESS) return r;
  r = SensorRead(ctx, SAL_IMX250_SREG_READOUT_MODE, &readout, kFn, kLineSwitchRead);
  if (r != GC_ERR_SUCCESS) return r;

  r = CameraModify(ctx, SAL_IMX250_REG_CONTROL,
                   SAL_IMX250_CONTROL_RUN | SAL_IMX250_CONTROL_SERDES, 0, kFn, kLineSwitchControl);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX250_InitSensor(ctx, mode), kFn, kLineSwitchStartUp);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX250_SetSensorBitDepth(ctx, d.SensorBitDepth.value), kFn, kLineSwitchReadout);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX250_SetSensorOutputChannelCount(ctx, d.SensorOutputChannelCount.value), kFn,
             kLineSwitchReadout);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_Reapply(kFile, ctx, kSwitchSlots, kSwitchSlotCount, kFn, kLineSwitchReapply);
  if (r != GC_ERR_SUCCESS) return r;

  const uint32_t kept[][2] = {
      {kGainLow, gain_low}, {kGainHigh, gain_high}, {SAL_IMX250_SREG_READOUT_MODE, readout}};
  for (const auto& w : kept) {
    r = SensorWrite(ctx, w[0], w[1], kFn, kLineSwitchWriteBack);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // The start-up program wrote its own trigger set-up; the trigger-mode
  // handler's comes back when it had been applied.
  uint32_t strobes = 0;
  r = CameraRead(ctx, SAL_IMX250_REG_STROBES, &strobes, kFn, kLineSwitchTrigger);
  if (r != GC_ERR_SUCCESS) return r;
  const bool applied = (strobes & SAL_IMX250_STROBE_TRIGGER) != 0;
  r = SensorWrite(ctx, SAL_IMX250_SREG_TRIGGER_B, applied ? kTriggerBApplied : kTriggerBStartUp,
                  kFn, kLineSwitchTrigger);
  if (r != GC_ERR_SUCCESS) return r;
  r = SensorWrite(ctx, SAL_IMX250_SREG_TRIGGER_C, applied ? kTriggerCApplied : kTriggerCStartUp,
                  kFn, kLineSwitchTrigger);
  if (r != GC_ERR_SUCCESS) return r;
  return Standby(ctx, 0, kFn, kLineSwitchResume);
}

// ---- exposure burst ----

int32_t SAL_IMX250_SetExposureBurstCount(SAL_Context* ctx, uint32_t count) {
  static constexpr const char* kFn = "SAL_IMX250_SetExposureBurstCount";
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_SetExposureBurstCount: %d\n", static_cast<int>(count));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBurstCtx);
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsExposureBurstCount_Settable, ctx, count),
                     kFn, kLineBurstSettable);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t unit = 0;
  r = SAL_Kit_WaitBurstUnit(kFile, ctx, count, &unit, kFn, kLineBurstWait);
  if (r != GC_ERR_SUCCESS) return r;

  if (count == 1) {
    if ((unit & SAL_KIT_BURST_UNIT_ON) != 0) {
      r = EndBursts(ctx, kFn);
      if (r != GC_ERR_SUCCESS) return r;
    } else {
      // Without running bursts only the count is kept, unless bursts ended
      // during acquisition left their start-up: the normal mode again.
      bool left = false;
      r = BurstStartUpLeft(ctx, &left, kFn, kLineBurstEnd);
      if (r != GC_ERR_SUCCESS) return r;
      if (left) {
        r = RerunNormalStartUp(ctx, kFn, kLineBurstEnd);
        if (r != GC_ERR_SUCCESS) return r;
      }
    }
  } else {
    // Bursts are set up only while the camera is idle; a count other than 1
    // always runs the whole set-up, also over running bursts.
    if (ctx->acquisition_running != 0) {
      KV_LOG(KV_DL_FATAL, "SAL_IMX250_SetExposureBurstCount ERROR: acquisition is running\n");
      return GC_ERR_ACCESS_DENIED;
    }
    // An exposure the bursts could not re-apply refuses the count before
    // the start-up switch, fast trigger or the trigger overlap change.
    r = RefuseExposureBeyondFastTrigger(ctx, kFn, kLineBurstSwitch);
    if (r != GC_ERR_SUCCESS) return r;
    r = StartBursts(ctx, count, kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  ctx->definition.ExposureBurstCount.value = count;
  return GC_ERR_SUCCESS;
}

// ---- acquisition stop and abort ----

int32_t SAL_IMX250_AcquisitionStop(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_AcquisitionStop\n");
  return EndAcquisition(ctx, true, "SAL_IMX250_AcquisitionStop");
}

int32_t SAL_IMX250_AcquisitionAbort(SAL_Context* ctx) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX250_AcquisitionAbort\n");
  return EndAcquisition(ctx, false, "SAL_IMX250_AcquisitionAbort");
}
