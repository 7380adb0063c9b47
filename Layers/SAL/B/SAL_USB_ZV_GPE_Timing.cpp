// The GPE variant of the ZV USB camera family: trigger, timing mode and
// frame rate, burst, the feature layer's frame-rate entry, exposure and
// line period, shutter, timestamps, image user data, low power and the
// external power voltage.
#include "Layers/SAL/B/SAL_USB_ZV_GPE_Timing.h"

#include <cmath>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZV.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_USB_ZV_GP.h"
#include "Layers/SAL/B/SAL_USB_ZV_GPE.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// Turns trigger, frame-rate, burst, exposure, shutter, timestamp, user-data and low-power settings
// into FPGA register writes or edits of the sensor leader, and mirrors them in ctx->definition. A
// typical setter passes the guard, checks its value, changes the camera and stores the value once
// the camera accepted it. Trigger source, trigger activation and timing mode work the other way
// round at their end: they store their value and then run SetTriggerMode or
// SetAcquisitionFrameRate again, which derive the registers from the definition. Leader settings
// share one copy in the DAL context, which is edited, sent and read back in place. Frame-rate
// timing and trigger mode 1 exclude each other, and both sides check for it.
constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_USB_ZV_GPE"};
// The failure forms of this file quote no source line.
constexpr int kLine = 0;

// The shutter write passes this, while the trigger, exposure and low-power writes of the leader
// pass SAL_USB_ZV_LEADER_APPLY.
constexpr uint8_t kNoFlags = 0;
// The exposure field is a little-endian 32-bit count of whole microseconds, so PutLE, ReadLE and
// WriteLeader have to agree on this length.
constexpr uint32_t kExposureLength = 4;
// The low-power write starts one byte before SAL_USB_ZV_GPE_LOW_POWER_BYTE, so the changed byte is
// the second of the two.
constexpr uint16_t kLowPowerLength = 2;
// Size of the buffer handed to USB_ZV_ReadCameraStatus. The two voltage bytes at offset 20 must
// stay inside it.
constexpr uint32_t kCameraStatusBytes = 44;
constexpr uint32_t kCameraStatusVoltage = 20;

// The guard, then the feature's settable check.
[[nodiscard]] int32_t GuardSettable(SAL_Context* ctx, const char* function,
                      SAL_IsSettableU32Fn SAL_Handlers::*check, uint32_t value) {
  // The guard has to come first because the next step already reads ctx->handlers. The check is
  // passed as a pointer to member, so the slot is looked up in the handler table of this very
  // context.
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, function);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_USB_ZV_GPE_Expect(SAL_Kit_CallSlot(ctx->handlers.*check, ctx, value), function);
}

// Takes the caller's function name so that a failure is attributed to the handler and not to this
// helper. The result must be examined: a sequence of writes stops at its first failure only
// because the callers return on it.
[[nodiscard]] int32_t WriteReg(SAL_Context* ctx, uint32_t reg, uint32_t value, const char* function) {
  return SAL_USB_ZV_GPE_Expect(SAL_Kit_WriteCameraRegister(ctx, reg, value), function);
}
[[nodiscard]] int32_t ReadReg(SAL_Context* ctx, uint32_t reg, uint32_t* value, const char* function) {
  return SAL_USB_ZV_GPE_Expect(SAL_Kit_ReadCameraRegister(ctx, reg, value), function);
}
// The value passed on is either the whole mask or 0, so the bits of the mask go on or off
// together. A field that needs a mixed pattern, such as the timestamp reset source, is read,
// changed and written by its handler instead.
[[nodiscard]] int32_t ModifyReg(SAL_Context* ctx, uint32_t reg, uint32_t mask, bool set, const char* function) {
  return SAL_Kit_ModifyCameraRegister(kFile, ctx, reg, mask, set ? mask : 0, function, kLine,
                                      kLine);
}

// This is the live copy and not a snapshot: an edit through the pointer is seen at once by
// SAL_USB_ZV_GPE_LinePeriod and by the next WriteLeader, even before the camera has received it.
uint8_t* Leader(SAL_Context* ctx) { return ctx->DAL_context->zv_leader_template; }
// Starts at the last byte and shifts it upward: bytes 10 27 (hex) with length 2 give 0x27, then
// 0x2710, which is 10000. The length may be at most 4, since earlier bytes would be shifted out of
// the 32-bit result.
[[nodiscard]] uint32_t ReadLE(const uint8_t* bytes, uint32_t length) {
  uint32_t value = 0;
  for (uint32_t i = length; i > 0; --i) value = value << 8 | bytes[i - 1];
  return value;
}
// The inverse of ReadLE: 10000 with length 4 is stored as 10 27 00 00 (hex). Bits of the value
// above the given length are dropped.
void PutLE(uint8_t* bytes, uint32_t value, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}
// The operators promote both bytes to int, hence the cast back. Clearing leaves the neighbouring
// bits alone, which matters because one leader byte carries several settings.
void SetBit(uint8_t& byte, uint8_t bit, bool on) {
  byte = static_cast<uint8_t>(on ? byte | bit : byte & ~bit);
}
// Leader bytes [byte, byte + length) of the copy, sent to their address.
[[nodiscard]] int32_t WriteLeader(SAL_Context* ctx, uint32_t byte, uint32_t length, uint8_t flags,
                    const char* function) {
  // The data is taken from the copy at the same offset as the camera address, so the caller edits
  // the copy first and then sends the range. The range must lie within the copy.
  return SAL_USB_ZV_GPE_Expect(USB_ZV_WriteMcuMemory(ctx->DAL_context, SAL_USB_ZV_LeaderAddress(byte),
                                      static_cast<uint16_t>(length), Leader(ctx) + byte, flags),
                function);
}

// A float truncated toward zero into u32, saturating (NaN gives 0).
[[nodiscard]] uint32_t Truncated(double value) {
  // Written as a negated comparison so that NaN, for which every ordered comparison is false,
  // takes this exit together with zero and negative values.
  if (!(value > 0.0)) return 0;
  // 4294967296 is 2 to the 32nd. Converting a double of that size or more to uint32_t is undefined
  // in C++, so the limit is tested before the cast.
  if (value >= 4294967296.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

// The timestamp reset sources and their bits in register 51; 0 is off.
struct ResetSource {
  uint32_t source;
  uint32_t bits;
};
// The source numbers have gaps and the bits do not follow their order (19 is bit 11, 20 is bit 9),
// so the bit cannot be computed from the number. A new source needs a row here, with its bit
// inside SAL_USB_ZV_GPE_TIMESTAMP_SOURCE_MASK.
constexpr ResetSource kResetSources[] = {
    {0, 0},         {1, 1u << 0},  {9, 1u << 4},   {17, 1u << 8},
    {19, 1u << 11}, {20, 1u << 9}, {22, 1u << 10},
};

}  // namespace

// Gives the bits that RewriteTrigger ORs into register 4. The four codes share 0x2000; 0x8000
// separates activations 0 and 1 from 3 and 4, and 0x4000 separates 1 and 4 from 0 and 3. Other
// activations give 0, which leaves the hardware trigger bits clear.
uint32_t SAL_USB_ZV_GPE_TriggerActivationCode(uint32_t activation) {
  switch (activation) {
    case 0: return 0xA000;
    case 1: return 0xE000;
    case 3: return 0x2000;
    case 4: return 0x6000;
    default: return 0;
  }
}

// Line length in clock ticks times 1000 over the clock in kHz gives microseconds: 1100 ticks at
// 74250 kHz are about 14.81 us. It works on the leader copy without asking the camera, so the
// result is as recent as the last read or edit of that copy.
float SAL_USB_ZV_GPE_LinePeriod(const SAL_Context* ctx) {
  const uint8_t* leader = ctx->DAL_context->zv_leader_template;
  const float clock_khz = static_cast<float>(ReadLE(leader + SAL_USB_ZV_GPE_LEADER_CLOCK_KHZ, 2));
  // A leader without a clock would otherwise divide by zero. The exposure functions take a period
  // of 0 as unknown and then skip the conversion to lines.
  if (clock_khz == 0.0f) return 0.0f;
  return static_cast<float>(ReadLE(leader + SAL_USB_ZV_GPE_LEADER_LINE_LENGTH, 2)) * 1000.0f /
         clock_khz;
}

// ---------------------------------------------------------------------------
// Trigger.

int32_t SAL_USB_ZV_GPE_SetTriggerSelector(SAL_Context* ctx, uint32_t selector) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetTriggerSelector";
  // The guard gets false in the functions that do not access the camera themselves. Those that
  // write registers or the leader directly leave the argument out.
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn, false);
  if (r != GC_ERR_SUCCESS) return r;
  if (selector != 0 && selector != 4 && selector != 5) {
    KV_LOG(KV_DL_ERROR, "SAL_USB_ZV_SetTriggerSelector Error: Invalid trigger selector\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->definition.TriggerSelector.value = selector;
  return GC_ERR_SUCCESS;
}

namespace {

// The trigger configuration written while register 98 is 1: register 4
// without its hardware trigger bits, the microcontroller's trigger mode
// off, the leader's trigger bit and the control word, then register 4 with
// the activation of a hardware trigger.
[[nodiscard]] int32_t RewriteTrigger(SAL_Context* ctx, uint32_t mode, const char* function) {
  const SAL_CameraDefinition& d = ctx->definition;
  uint32_t trigger = 0;
  int32_t r = ReadReg(ctx, SAL_USB_ZV_REG_TRIGGER, &trigger, function);
  if (r != GC_ERR_SUCCESS) return r;
  // The old activation must be cleared before a new one is ORed in: 0x2000 over a remaining 0xE000
  // would still read 0xE000, so activation 1 would stay in force instead of 3.
  trigger &= ~SAL_USB_ZV_TRIGGER_HARDWARE;
  r = SAL_USB_ZV_GPE_Expect(USB_ZV_SetMcuTriggerMode(ctx->DAL_context, 0), function);
  if (r != GC_ERR_SUCCESS) return r;
  // The edit object is created before the copy is changed, and Taken() is called only after the
  // write succeeded. Keep this order here and in the other leader setters.
  SAL_USB_ZV_LeaderEdit edit(ctx);
  SetBit(Leader(ctx)[SAL_USB_ZV_LEADER_TRIGGER_BYTE], SAL_USB_ZV_LEADER_TRIGGER_ENABLE, mode == 1);
  // Hardware activation bits are set for trigger mode 1 with source 1 only. With source 0 or with
  // the trigger off they stay cleared, whatever activation is stored.
  if (mode == 1 && d.TriggerSource.value == 1) {
    trigger |= SAL_USB_ZV_GPE_TriggerActivationCode(d.TriggerActivation.value);
  }
  r = WriteLeader(ctx, SAL_USB_ZV_LEADER_CONTROL, SAL_USB_ZV_LEADER_CONTROL_LENGTH,
                  SAL_USB_ZV_LEADER_APPLY, function);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  // Register 4 comes last, after the leader has accepted the mode. Until here just the local value
  // has changed, so a failure further up leaves the register as it was.
  return WriteReg(ctx, SAL_USB_ZV_REG_TRIGGER, trigger, function);
}

}  // namespace

// Brackets RewriteTrigger between two writes of register 98. Source and activation are read from
// the definition, which is why their setters store the new value before they come here.
int32_t SAL_USB_ZV_GPE_SetTriggerMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetTriggerMode";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // The period counter and triggers cannot both pace the camera. FramePeriod holds the same rule
  // from the other side, so neither order of calls reaches the combination.
  if (d.AcquisitionTimingMode.value == 1 && mode == 1) {
    KV_LOG(KV_DL_ERROR,
           "SAL_USB_ZV_GPE_SetTriggerMode Error: Timing mode FrameRate is not supported in "
           "trigger mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  r = WriteReg(ctx, SAL_USB_ZV_REG_CONTROL_WORD, SAL_USB_ZV_CONTROL_WORD_REBUILD, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Register 98 goes back to 0 on every exit once it is 1, so the camera
  // does not stay in the middle of a trigger rewrite; a failed step's code
  // is the answer then.
  r = RewriteTrigger(ctx, mode, kFn);
  // Runs after a failed rewrite too, so there must be no return between RewriteTrigger and this
  // write. Its own result counts only if the rewrite succeeded.
  const int32_t closed =
      WriteReg(ctx, SAL_USB_ZV_REG_CONTROL_WORD, SAL_USB_ZV_CONTROL_WORD_IDLE, kFn);
  if (r == GC_ERR_SUCCESS) r = closed;
  if (r != GC_ERR_SUCCESS) return r;
  // Stored after register 98 is closed, so the definition keeps the previous mode when any step
  // failed.
  d.TriggerMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SetTriggerSource(SAL_Context* ctx, uint32_t source) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetTriggerSource";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (source >= 2) {
    KV_LOG(KV_DL_ERROR, "SAL_USB_ZV_SetTriggerSource Error: Invalid trigger source\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // Source 1 (hardware) sets the bit in the lines register and source 0 (software) clears it.
  // Register 4 follows through the SetTriggerMode call below.
  r = ModifyReg(ctx, SAL_USB_ZV_REG_LINES, SAL_USB_ZV_LINES_TRIGGER_SOURCE, source == 1, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Must precede the SetTriggerMode call, since RewriteTrigger reads the source from the
  // definition to decide on the activation bits.
  d.TriggerSource.value = source;
  return SAL_Kit_CallSlot(ctx->handlers.SetTriggerMode, ctx, d.TriggerMode.value);
}

int32_t SAL_USB_ZV_GPE_SetTriggerActivation(SAL_Context* ctx, uint32_t activation) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetTriggerActivation";
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn, false);
  if (r != GC_ERR_SUCCESS) return r;
  // These are exactly the activations for which SAL_USB_ZV_GPE_TriggerActivationCode has no code,
  // so the two lists have to change together.
  if (activation > 4 || activation == 2) {
    KV_LOG(KV_DL_ERROR, "SAL_USB_ZV_SetTriggerActivation Error: Invalid trigger activation\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_CameraDefinition& d = ctx->definition;
  d.TriggerActivation.value = activation;
  // Sending the current mode again carries the new activation into register 4. With mode 1 and
  // source 1, activation 4 puts 0x6000 there; in other modes or with source 0 the activation is
  // just remembered. The answer is that of the mode handler.
  return SAL_Kit_CallSlot(ctx->handlers.SetTriggerMode, ctx, d.TriggerMode.value);
}

// ---------------------------------------------------------------------------
// Timing mode, frame rate and burst.

int32_t SAL_USB_ZV_GPE_SetAcquisitionTimingMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetAcquisitionTimingMode";
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn, false);
  if (r != GC_ERR_SUCCESS) return r;
  if (mode >= 2) {
    KV_LOG(KV_DL_ERROR, "SAL_USB_ZV_GPE_SSetAcquisitionTimingMode ERROR: invalid timing mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_CameraDefinition& d = ctx->definition;
  // Has to be stored before the call, because the frame-rate handler chooses between FreeRun and
  // FramePeriod by this value. The stored rate is passed again so that a change to mode 1 programs
  // the period counter at once.
  d.AcquisitionTimingMode.value = mode;
  return SAL_Kit_CallSlot(ctx->handlers.SetAcquisitionFrameRate, ctx,
                          d.AcquisitionFrameRate.value);
}

namespace {

// Free run: the camera waits for triggers or runs on its own; the frame
// rate is not used.
[[nodiscard]] int32_t FreeRun(SAL_Context* ctx, const char* function) {
  uint32_t wait = 0;
  int32_t r = ReadReg(ctx, SAL_USB_ZV_REG_ACQUISITION, &wait, function);
  if (r != GC_ERR_SUCCESS) return r;
  // Any trigger mode other than 0 counts as triggered here, and both the acquisition register and
  // the timing source are chosen from this one answer so that they agree.
  const bool triggered = ctx->definition.TriggerMode.value != 0;
  wait = triggered ? wait | SAL_USB_ZV_ACQUISITION_TRIGGERED
                   : wait & ~SAL_USB_ZV_ACQUISITION_TRIGGERED;
  r = WriteReg(ctx, SAL_USB_ZV_REG_ACQUISITION, wait, function);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteReg(ctx, SAL_USB_ZV_GPE_REG_TIMING_SOURCE,
               triggered ? SAL_USB_ZV_GPE_TIMING_TRIGGERED : SAL_USB_ZV_GPE_TIMING_FREE_RUN,
               function);
  if (r != GC_ERR_SUCCESS) return r;
  // Takes back the bit that FramePeriod sets in register 4 while acquisition runs; without this it
  // would outlast the change from frame-rate timing to free run.
  return ModifyReg(ctx, SAL_USB_ZV_REG_TRIGGER, SAL_USB_ZV_TRIGGER_TIMING_MODE, false, function);
}

// Frame-rate timing: the period counter runs at fps frames a second.
[[nodiscard]] int32_t FramePeriod(SAL_Context* ctx, float fps, const char* function) {
  SAL_CameraDefinition& d = ctx->definition;
  // Checked before any register is touched, so a refusal leaves the current timing in place.
  if (d.TriggerMode.value == 1) {
    KV_LOG(KV_DL_ERROR,
           "SAL_USB_ZV_GPE_SetAcquisitionFrameRate Error: Trigger is not supported in framerate "
           "timing mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  // A rate without a period (0, negative, not a number, infinite) would
  // program a meaningless counter.
  if (!(fps > 0.0f) || std::isinf(fps)) {
    KV_LOG(KV_DL_ERROR, "SAL_USB_ZV_GPE_SetAcquisitionFrameRate Error: invalid frame rate %f\n",
           static_cast<double>(fps));
    return GC_ERR_INVALID_VALUE;
  }
  // The camera runs at a new rate only within the range it reports.
  const int32_t range = sal_common::RefuseNewFrameRateOutsideRange(ctx, fps, function);
  if (range != GC_ERR_SUCCESS) return range;
  // A limit of 0 or below means that there is none. A higher request is lowered rather than
  // refused: with a limit of 45.5, a request for 60 programs and stores 45.5.
  const float limit = d.AcquisitionFrameRateLimitBandwidthBased.value;
  if (limit > 0.0f && fps > limit) {
    fps = limit;
    KV_LOG(KV_DL_WARNING,
           "SAL_USB_ZV_GPE_SetAcquisitionFrameRate framerate is limited in limit mode by "
           "bandwidth to %.1f\n",
           static_cast<double>(fps));
  }
  // The period is the number of counter clock ticks per frame, so a lower rate gives a larger
  // count.
  const double ticks = SAL_USB_ZV_GPE_PERIOD_CLOCK_HZ / static_cast<double>(fps);
  // 18446744073709551616 is 2 to the 64th, from which the cast to uint64_t would be undefined. The
  // fraction of a tick is dropped.
  const uint64_t period =
      ticks >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(ticks);
  // The counter is loaded as 16, 16 and 8 bits, low part first, into three consecutive registers.
  // A period of 1000000 ticks (0xF4240) becomes 0x4240, 0xF and 0.
  const uint32_t words[] = {static_cast<uint32_t>(period & 0xFFFF),
                            static_cast<uint32_t>(period >> 16 & 0xFFFF),
                            static_cast<uint32_t>(period >> 32 & 0xFF)};
  int32_t r = GC_ERR_SUCCESS;
  for (uint32_t i = 0; i < 3; ++i) {
    r = WriteReg(ctx, SAL_USB_ZV_GPE_REG_PERIOD + i, words[i], function);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The counter becomes the timing source only after all three period words are in, so the camera
  // does not start on a half-written period.
  r = WriteReg(ctx, SAL_USB_ZV_GPE_REG_TIMING_SOURCE, SAL_USB_ZV_GPE_TIMING_PERIOD, function);
  if (r != GC_ERR_SUCCESS) return r;
  r = ModifyReg(ctx, SAL_USB_ZV_REG_ACQUISITION, SAL_USB_ZV_ACQUISITION_TRIGGERED, true, function);
  if (r != GC_ERR_SUCCESS) return r;
  // With acquisition stopped, the timing-mode bit of register 4 is left as it is.
  if (ctx->acquisition_running != 0) {
    r = ModifyReg(ctx, SAL_USB_ZV_REG_TRIGGER, SAL_USB_ZV_TRIGGER_TIMING_MODE, true, function);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The burst count follows the new timing; its refusal does not undo it.
  (void)SAL_USB_ZV_GPE_SetAcquisitionBurstFrameCount(ctx, d.AcquisitionBurstFrameCount.value);
  // This is the rate after the bandwidth limit, so the definition shows what was programmed and
  // not what was asked for.
  d.AcquisitionFrameRate.value = fps;
  return GC_ERR_SUCCESS;
}

}  // namespace

// Chooses by the stored timing mode. In mode 0 fps is ignored, not even checked, and the stored
// rate stays unchanged for a later return to mode 1.
int32_t SAL_USB_ZV_GPE_SetAcquisitionFrameRate(SAL_Context* ctx, float fps) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetAcquisitionFrameRate";
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  switch (ctx->definition.AcquisitionTimingMode.value) {
    case 0: return FreeRun(ctx, kFn);
    case 1: return FramePeriod(ctx, fps, kFn);
    default:
      KV_LOG(KV_DL_ERROR,
             "SAL_USB_ZV_GPE_SetAcquisitionFrameRate Error: Not supported parameter\n");
      return GC_ERR_INVALID_PARAMETER;
  }
}

// What reaches the register depends on the trigger state, while the definition keeps the requested
// count. FramePeriod passes that stored count in again after a timing change.
int32_t SAL_USB_ZV_GPE_SetAcquisitionBurstFrameCount(SAL_Context* ctx, uint32_t count) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetAcquisitionBurstFrameCount";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (count == 0) {
    KV_LOG(KV_DL_ERROR,
           "SAL_USB_ZV_GPE_SetAcquisitionBurstFrameCount ERROR: burst count can't be zero\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_CameraDefinition& d = ctx->definition;
  if (d.TriggerMode.value != 1) {
    // Without trigger mode 1 there is no burst and the register is set to 0. This is also the path
    // taken from FramePeriod, which has ruled out trigger mode 1 by then.
    r = WriteReg(ctx, SAL_USB_ZV_GPE_REG_BURST, 0, kFn);
  } else {
    switch (d.TriggerActivation.value) {
      case 0:
      case 1: r = WriteReg(ctx, SAL_USB_ZV_GPE_REG_BURST, count, kFn); break;
      case 3:
      // On these activations a count of 1 is written as 0, and from 2 upward the count itself is
      // written. Activations 0 and 1 write a count of 1 as 1.
      case 4: r = WriteReg(ctx, SAL_USB_ZV_GPE_REG_BURST, count >= 2 ? count : 0, kFn); break;
      default: break;  // no burst on this activation
    }
  }
  if (r != GC_ERR_SUCCESS) return r;
  d.AcquisitionBurstFrameCount.value = count;
  return GC_ERR_SUCCESS;
}

GC_ERROR SAL_USB_ZV_GPE_SetFPS(SAL_Context* ctx, float fps) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetFPS";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  // Payload bytes times frames per second, in units of 1000000 bytes: 20000000 bytes at 30 fps
  // make 600. Truncated then drops any fraction before the value goes to SAL_USB_ZV_SetBandwidth.
  const float megabytes = static_cast<float>(d.PayloadSize.value) * fps / 1000000.0f;
  r = SAL_USB_ZV_GPE_Expect(SAL_USB_ZV_SetBandwidth(ctx, Truncated(megabytes)), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The leader is read back after the bandwidth was set, so the line length and clock used below
  // are the ones the camera holds now.
  r = SAL_USB_ZV_GPE_Expect(USB_ZV_GP_ReadLDR(ctx->DAL_context, Leader(ctx)), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const float line_length =
      static_cast<float>(ReadLE(Leader(ctx) + SAL_USB_ZV_GPE_LEADER_LINE_LENGTH, 2));
  const float clock_khz =
      static_cast<float>(ReadLE(Leader(ctx) + SAL_USB_ZV_GPE_LEADER_CLOCK_KHZ, 2));
  uint32_t height = 0;
  r = SAL_USB_ZV_GPE_Expect(SAL_Kit_CallSlot(ctx->handlers.GetHeight, ctx, &height), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  float rate = d.AcquisitionFrameRate.value;
  if (d.AcquisitionTimingMode.value != 1) {
    // The rate at which the sensor reads the image's lines back to back.
    const float frame_s = line_length / (clock_khz * 1000.0f) * static_cast<float>(height);
    rate = frame_s > 0.0f ? 1.0f / frame_s : 0.0f;
  }
  return SAL_USB_ZV_GPE_SetAcquisitionFrameRate(ctx, rate);
}

// ---------------------------------------------------------------------------
// Exposure.

int32_t SAL_USB_ZV_GPE_IsExposureTime_Settable(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_IsExposureTime_Settable";
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn, false);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_FeatureRangeF32& e = ctx->definition.ExposureTime;
  // An unavailable feature answers with its own code, distinct from the one for a value out of
  // range.
  if (e.available == 0) return KVGC_ERR_PARAM_NOT_SETTABLE;
  // Only the upper bound is refused. An exposure below the minimum passes, because SetExposureTime
  // raises it to the minimum.
  if (exposure_us > e.max) {
    KV_LOG(KV_DL_ERROR, "SAL_USB_ZV_GPE_IsExposureTime_Settable error: out of range %f (%f,%f)\n",
           static_cast<double>(exposure_us), static_cast<double>(e.min),
           static_cast<double>(e.max));
    return GC_ERR_INVALID_VALUE;
  }
  return GC_ERR_SUCCESS;
}

// The requested time is fitted to the sensor's lines, raised to the minimum, written as whole
// microseconds and then read back. After success the definition therefore holds the exposure the
// camera reports, which can differ slightly from the request.
int32_t SAL_USB_ZV_GPE_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetExposureTime";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Asked through the handler slot, so a variant that installs its own check is respected.
  r = SAL_USB_ZV_GPE_Expect(SAL_Kit_CallSlot(ctx->handlers.IsExposureTime_Settable, ctx, exposure_us), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const bool running = ctx->acquisition_running != 0;
  SAL_CameraDefinition& d = ctx->definition;
  const float period = SAL_USB_ZV_GPE_LinePeriod(ctx);
  d.SensorLinePeriod.value = period;
  if (!DAL_IsUsbSensorType33or34Model(ctx->DAL_context) && period > 0.0f) {
    // Whole lines, an even count of them (toward zero).
    long lines = std::lround(static_cast<double>(exposure_us) / static_cast<double>(period));
    // At a 10 us period, a request for 1054 us is 105.4 lines, rounds to 105 and becomes 104, so
    // 1040 us remain.
    lines -= lines % 2;
    exposure_us = static_cast<float>(lines) * period;
  }
  // Has to follow the rounding to even lines, which can end at zero: 12 us at a 10 us period is
  // one line, then none. The minimum, one line period after any GetExposureTime, lifts it again.
  exposure_us = std::fmax(exposure_us, d.ExposureTime.min);
  SAL_USB_ZV_LeaderEdit edit(ctx);
  // The field takes whole microseconds, so a fraction is lost: 1540.7 is written as 1540.
  PutLE(Leader(ctx) + SAL_USB_ZV_GPE_LEADER_EXPOSURE, Truncated(exposure_us), kExposureLength);
  r = WriteLeader(ctx, SAL_USB_ZV_GPE_LEADER_EXPOSURE, kExposureLength, SAL_USB_ZV_LEADER_APPLY,
                  kFn);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  // Null is allowed for the output here; the call is made for its side effect of refreshing the
  // leader copy and the value, minimum and line period in the definition.
  r = SAL_USB_ZV_GPE_Expect(SAL_USB_ZV_GPE_GetExposureTime(ctx, nullptr), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Other cases return at once: with acquisition stopped, with the trigger off or with a hardware
  // source nothing waits for the camera.
  if (running && d.TriggerMode.value == 1 && d.TriggerSource.value == 0) {
    // A software trigger waits for the camera to take the new exposure; a
    // camera that stays busy only costs the wait.
    for (uint32_t poll = 0; poll < SAL_USB_ZV_GPE_EXPOSURE_READY_POLLS; ++poll) {
      // Leaves at the first ready answer. Otherwise the loop ends after
      // SAL_USB_ZV_GPE_EXPOSURE_READY_POLLS rounds, and the exposure still counts as set.
      if (USB_ZV_GetIsReady(ctx->DAL_context, 0) == GC_ERR_SUCCESS) break;
      Sleep(SAL_USB_ZV_READY_POLL_MS);
    }
  }
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_GetExposureTime";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn);  // the output may be null
  if (r != GC_ERR_SUCCESS) return r;
  // Overwrites the whole leader copy with the camera's, so an edit that was not yet sent would be
  // lost. It must come before LinePeriod and the field reads below.
  r = SAL_USB_ZV_GPE_Expect(USB_ZV_GP_ReadLDR(ctx->DAL_context, Leader(ctx)), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_CameraDefinition& d = ctx->definition;
  d.ExposureTime.value =
      static_cast<float>(ReadLE(Leader(ctx) + SAL_USB_ZV_GPE_LEADER_EXPOSURE, kExposureLength));
  const float period = SAL_USB_ZV_GPE_LinePeriod(ctx);
  // One line is the shortest exposure, so the minimum moves with the line period. SetExposureTime
  // uses it as its lower bound.
  d.ExposureTime.min = period;
  d.SensorLinePeriod.value = period;
  const uint32_t lines = ReadLE(Leader(ctx) + SAL_USB_ZV_GPE_LEADER_EXPOSURE_LINES, 4);
  // The line count is preferred because it keeps the fraction that the microsecond field drops:
  // 106 lines of 14.8148 us are about 1570.4 us and not 1570. Without a count or a period the
  // microsecond field stands.
  if (lines != 0 && period > 0.0f) {
    d.ExposureTime.value = static_cast<float>(lines) * period;
    // Channel 1+2 reads each line twice as fast.
    if (SAL_USB_ZV_GPE_IsCMuxCH12Mode(ctx)) d.ExposureTime.value /= 2.0f;
  }
  if (exposure_us != nullptr) *exposure_us = d.ExposureTime.value;
  KV_LOG(KV_DL_TRACE, "Exp: %0.2f lines: %d per: %0.2f\n",
         static_cast<double>(d.ExposureTime.value), static_cast<int>(lines),
         static_cast<double>(period));
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_GetSensorLinePeriod(SAL_Context* ctx, float* period_us) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_GetSensorLinePeriod";
  // The output pointer goes to the guard because it is written below without a further test,
  // unlike in GetExposureTime, where null is allowed.
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn, true, "value", period_us);
  if (r != GC_ERR_SUCCESS) return r;
  const float period = SAL_USB_ZV_GPE_LinePeriod(ctx);
  ctx->definition.SensorLinePeriod.value = period;
  *period_us = period;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SetSensorShutterMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetSensorShutterMode";
  int32_t r = GuardSettable(ctx, kFn, &SAL_Handlers::IsSensorShutterMode_Settable, mode);
  if (r != GC_ERR_SUCCESS) return r;
  SAL_USB_ZV_LeaderEdit edit(ctx);
  uint8_t& byte = Leader(ctx)[SAL_USB_ZV_GPE_SHUTTER_BYTE];
  // Mode 2 sets the bit and mode 1 clears it. Another mode that the settable check lets through
  // leaves the bit alone, yet the control word is still sent and the mode stored.
  if (mode == 1 || mode == 2) SetBit(byte, SAL_USB_ZV_GPE_SHUTTER_RESET_RELEASE_BIT, mode == 2);
  r = WriteLeader(ctx, SAL_USB_ZV_LEADER_CONTROL, SAL_USB_ZV_LEADER_CONTROL_LENGTH, kNoFlags, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  ctx->definition.SensorShutterMode.value = mode;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Timestamps.

int32_t SAL_USB_ZV_GPE_GetTimestamp(SAL_Context* ctx, uint64_t* timestamp) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_GetTimestamp";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn, true, "value", timestamp);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t words[4] = {};
  // The registers are consecutive, with the lowest 16 bits first.
  for (uint32_t i = 0; i < 4; ++i) {
    r = ReadReg(ctx, SAL_USB_ZV_GPE_REG_TIMESTAMP + i, &words[i], kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The fourth word carries 12 bits of time plus this flag. When it is set, the output is left
  // untouched. Otherwise the value is 16 + 16 + 16 + 12 = 60 bits: words 1, 2, 0, 0 give 0x20001,
  // or 131073. The words are widened to 64 bits before the shift, as a 32-bit shift by 32 or 48
  // would be undefined.
  if ((words[3] & SAL_USB_ZV_GPE_TIMESTAMP_INVALID_BIT) != 0) return GC_ERR_NOT_IMPLEMENTED;
  *timestamp = uint64_t{words[0]} + (uint64_t{words[1]} << 16) + (uint64_t{words[2]} << 32) +
               (uint64_t{words[3] & 0xFFF} << 48);
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SetTimestampResetSource(SAL_Context* ctx, uint32_t source) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetTimestampResetSource";
  int32_t r = GuardSettable(ctx, kFn, &SAL_Handlers::IsTimestampResetSource_Settable, source);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t value = 0;
  r = ReadReg(ctx, SAL_USB_ZV_GPE_REG_TIMESTAMP_RESET, &value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  const ResetSource* found = nullptr;
  for (const ResetSource& s : kResetSources) {
    if (s.source == source) found = &s;
  }
  // An unknown source is refused after the read but before any write, so the register and the
  // definition keep the former source.
  if (found == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "SAL_USB_ZV_GPE_SetTimestampResetSource Error: Invalid source selected (%d)\n",
           static_cast<int>(source));
    return GC_ERR_INVALID_PARAMETER;
  }
  // All source bits are cleared first, so one source at most stays selected; source 0 adds none
  // and thereby turns the reset off. Bits outside the mask keep the values just read, which
  // matters because the reset mode and the inversion live in the same register.
  value = (value & ~SAL_USB_ZV_GPE_TIMESTAMP_SOURCE_MASK) | found->bits;
  r = WriteReg(ctx, SAL_USB_ZV_GPE_REG_TIMESTAMP_RESET, value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.TimestampResetSource.value = source;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SetTimestampResetMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetTimestampResetMode";
  int32_t r = GuardSettable(ctx, kFn, &SAL_Handlers::IsTimestampResetMode_Settable, mode);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t value = 0;
  r = ReadReg(ctx, SAL_USB_ZV_GPE_REG_TIMESTAMP_RESET, &value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Both arm bits are cleared before one is set, so that once and always are never armed together.
  // The selected source is kept.
  value &= ~(SAL_USB_ZV_GPE_TIMESTAMP_ARM_ONCE_BIT | SAL_USB_ZV_GPE_TIMESTAMP_ARM_ALWAYS_BIT);
  if (mode == 0) {
    value |= SAL_USB_ZV_GPE_TIMESTAMP_ARM_ONCE_BIT;
  } else if (mode == 1) {
    value |= SAL_USB_ZV_GPE_TIMESTAMP_ARM_ALWAYS_BIT;
  } else {
    KV_LOG(KV_DL_ERROR, "SAL_USB_ZV_GPE_SetTimestampResetMode Error: Invalid source mode (%d)\n",
           static_cast<int>(mode));
    return GC_ERR_INVALID_PARAMETER;
  }
  r = WriteReg(ctx, SAL_USB_ZV_GPE_REG_TIMESTAMP_RESET, value, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.TimestampResetMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_TimestampReset(SAL_Context*) { return GC_ERR_SUCCESS; }

int32_t SAL_USB_ZV_GPE_SetTimestampResetSourceInvert(SAL_Context* ctx, uint32_t invert) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetTimestampResetSourceInvert";
  int32_t r = GuardSettable(ctx, kFn, &SAL_Handlers::IsTimestampResetSourceInvert_Settable, invert);
  if (r != GC_ERR_SUCCESS) return r;
  // Any nonzero value turns the inversion on. Only this bit of the shared reset register is in the
  // mask.
  r = ModifyReg(ctx, SAL_USB_ZV_GPE_REG_TIMESTAMP_RESET, SAL_USB_ZV_GPE_TIMESTAMP_INVERT_BIT,
                invert != 0, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.TimestampResetSourceInvert.value = invert;
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Image user data, low power, external voltage.

int32_t SAL_USB_ZV_GPE_SetImageUserData(SAL_Context* ctx, uint32_t value) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SetImageUserData";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The index selects what the two data registers are meant for, so it goes first, then the low
  // and the high half: 0x12345678 is sent as 0x5678 and 0x1234.
  const uint32_t writes[][2] = {{SAL_USB_ZV_GPE_REG_UPLOAD_INDEX, SAL_USB_ZV_GPE_USER_DATA_INDEX},
                                {SAL_USB_ZV_GPE_REG_UPLOAD_LOW, value & 0xFFFF},
                                {SAL_USB_ZV_GPE_REG_UPLOAD_HIGH, value >> 16}};
  for (const auto& w : writes) {
    r = WriteReg(ctx, w[0], w[1], kFn);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Reached only when all three writes succeeded, so a partly sent word is not recorded as the
  // current one.
  ctx->definition.ImageUserData.value = value;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_SensorLowPowerMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_SensorLowPowerMode";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // Answered before the settable check and before the leader is touched. Callers that serve
  // several sensor types must expect this code from type 26.
  if (DAL_IsUsbSensorType26Model(ctx->DAL_context) != 0) return GC_ERR_NOT_IMPLEMENTED;
  r = SAL_USB_ZV_GPE_Expect(SAL_Kit_CallSlot(ctx->handlers.IsSensorLowPowerMode_Settable, ctx, mode), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  if (mode != 0 && mode != 2) {
    KV_LOG(KV_DL_ERROR, "SAL_USB_ZV_GPE_SensorLowPowerMode Error: Sensor Low Power Mode\n");
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_USB_ZV_LeaderEdit edit(ctx);
  // The bit means low power off, so the logic is inverted: mode 0 sets it and mode 2 clears it.
  SetBit(Leader(ctx)[SAL_USB_ZV_GPE_LOW_POWER_BYTE], SAL_USB_ZV_GPE_LOW_POWER_OFF_BIT, mode == 0);
  // The byte before the changed one is sent along with the content it has in the leader copy.
  r = WriteLeader(ctx, SAL_USB_ZV_GPE_LOW_POWER_BYTE - 1, kLowPowerLength, SAL_USB_ZV_LEADER_APPLY,
                  kFn);
  if (r != GC_ERR_SUCCESS) return r;
  edit.Taken();
  ctx->definition.SensorLowPowerMode.value = mode;
  return GC_ERR_SUCCESS;
}

int32_t SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage(SAL_Context* ctx, uint32_t* voltage) {
  static constexpr const char* kFn = "SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage";
  int32_t r = SAL_USB_ZV_GPE_Guard(ctx, kFn, true, "value", voltage);
  if (r != GC_ERR_SUCCESS) return r;
  uint8_t status[kCameraStatusBytes] = {};
  r = SAL_USB_ZV_GPE_Expect(USB_ZV_ReadCameraStatus(ctx->DAL_context, status), kFn);
  if (r != GC_ERR_SUCCESS) return r;
  // The word is signed 16-bit, and the cast to int16_t is what brings the sign back.
  const auto word = static_cast<int16_t>(ReadLE(status + kCameraStatusVoltage, 2));
  // Stored with the sign extended: 0x2EE0 becomes 12000, while 0xFFFF is -1 and becomes
  // 0xFFFFFFFF. A caller that expects negative readings has to convert the result to int32_t.
  ctx->definition.ExternalPowerSourceVoltage.value = static_cast<uint32_t>(int32_t{word});
  *voltage = ctx->definition.ExternalPowerSourceVoltage.value;
  return GC_ERR_SUCCESS;
}

namespace {

// Serves the three limit getters, which differ only in the member they pass. The limits come from
// the definition without access to the camera, whereas the voltage itself is read anew on each
// call.
[[nodiscard]] int32_t StoredVoltage(SAL_Context* ctx, uint32_t* out, uint32_t SAL_FeatureRangeU32::*member,
                      const char* function) {
  const int32_t r = SAL_USB_ZV_GPE_Guard(ctx, function, false, "value", out);
  if (r != GC_ERR_SUCCESS) return r;
  *out = ctx->definition.ExternalPowerSourceVoltage.*member;
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Min(SAL_Context* ctx, uint32_t* voltage) {
  return StoredVoltage(ctx, voltage, &SAL_FeatureRangeU32::min,
                       "SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Min");
}
int32_t SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Max(SAL_Context* ctx, uint32_t* voltage) {
  return StoredVoltage(ctx, voltage, &SAL_FeatureRangeU32::max,
                       "SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Max");
}
int32_t SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Inc(SAL_Context* ctx, uint32_t* voltage) {
  return StoredVoltage(ctx, voltage, &SAL_FeatureRangeU32::inc,
                       "SAL_USB_ZV_GPE_GetExternalPowerSourceVoltage_Inc");
}
