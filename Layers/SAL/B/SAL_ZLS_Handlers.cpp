/*
 * Drives a camera through an operation register: an operation code is written, the register is
 * polled until it reads 0, and index, argument or value registers carry the data before or after.
 * The command, status and leader helpers are built on that handshake, so their writes and waits
 * must keep their order. The exposure and gain setters go through the leader helper, stopping and
 * restarting a running acquisition around the write, and cache the new value in ctx->definition
 * once that has succeeded. The cached exposure in turn sets how long later polls may last. The
 * last part reads and writes a table of float parameters in spec_context2 and derives the readout
 * and mux tests from it.
 */
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"

#include <cstdio>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_BorinCamsSandbox.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"

namespace {

constexpr SAL_SensorFile kFile = {"../Layers/SAL/B/SAL_ZLS_Handlers"};

// Source lines quoted by the failure forms, one per check.
constexpr int kLineWaitCtx = 61;
constexpr int kLineWaitRead = 79;
constexpr int kLineStatusCtx = 102;
constexpr int kLineStatusOut = 106;
constexpr int kLineStatusStep = 110;
constexpr int kLineSetCmdCtx = 124;
constexpr int kLineSetCmdStep = 128;
constexpr int kLineGetCmdCtx = 141;
constexpr int kLineGetCmdOut = 145;
constexpr int kLineGetCmdStep = 149;
constexpr int kLineSetLeaderCtx = 162;
constexpr int kLineSetLeaderStep = 168;
constexpr int kLineGetLeaderCtx = 185;
constexpr int kLineGetLeaderOut = 189;
constexpr int kLineGetLeaderStep = 193;
constexpr int kLineSetModeCtx = 208;
constexpr int kLineSetModeStep = 216;
constexpr int kLineCameraStatusCtx = 229;
constexpr int kLineCameraStatusOut = 233;
constexpr int kLineCpu1Ctx = 262;
constexpr int kLineCpu1Out = 266;
constexpr int kLineFirmwareCtx = 276;
constexpr int kLineFirmwareText = 280;
constexpr int kLineFirmwareSize = 284;
constexpr int kLineFirmwareStep = 300;
constexpr int kLineSelectorCtx = 318;
constexpr int kLineChangeStep = 345;
constexpr int kLineExposureCtx = 362;
constexpr int kLineGainCtx = 374;

// The camera status record's request frame and the part of it sent.
constexpr uint32_t kStatusRequestSize = SL_MB_FRAME_SIZE;
// The request buffer spans a whole mailbox frame, but only this header-sized part of it is handed
// to the mailbox as data.
constexpr uint32_t kStatusRequestSent = SL_MB_HEADER_SIZE;

[[nodiscard]] int32_t WriteReg(SAL_Context* ctx, uint32_t address, uint32_t value) {
  return SAL_Kit_WriteCameraRegister(ctx, address, value);
}

[[nodiscard]] int32_t ReadReg(SAL_Context* ctx, uint32_t address, uint32_t* value) {
  return SAL_Kit_ReadCameraRegister(ctx, address, value);
}

// One register step of a sequence: a failure logs the Expected form.
[[nodiscard]] int32_t Step(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// An empty slot counts as a failure, not as nothing to do: with no AcquisitionStop installed, a
// change during a running acquisition ends with GC_ERR_NOT_IMPLEMENTED before its register write.
[[nodiscard]] int32_t CallCommand(SAL_CommandFn slot, SAL_Context* ctx) {
  return slot != nullptr ? slot(ctx) : GC_ERR_NOT_IMPLEMENTED;
}

// A non-negative float truncated to 32 bits; negative values give 0 and
// values past the range the largest word.
[[nodiscard]] uint32_t TruncateToU32(double value) {
  // Written as a negated comparison so that NaN, which compares false with everything, also gives
  // 0.
  if (!(value > 0.0)) return 0;
  // C++ leaves the conversion of a double beyond the uint32_t range undefined, so the limit has to
  // be tested before the cast. Inside the range the fraction is dropped: 1500.7 gives 1500.
  if (value >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

// The pointer is dereferenced without a null test, so spec_context2 must already hold a
// SAL_ZLS_SpecContext before any of the parameter getters below is called.
const SAL_ZLS_SpecContext& Record(const SAL_Context* ctx) {
  return *static_cast<const SAL_ZLS_SpecContext*>(ctx->spec_contexts.spec_context2.ptr);
}

}  // namespace

// Polls SAL_ZLS_REG_OPERATION until it reads 0. A failed register read ends the wait at once with
// that read's code, and an expired timer gives GC_ERR_TIMEOUT. The time allowed is the larger of
// the timer's own timeout and twice the cached exposure, because an operation may have to outlast
// a long exposure.
int32_t SAL_ZLS_LeaderRegsWaitForFinish(SAL_Context* ctx) {
  static const char* const kFunc = "SAL_ZLS_LeaderRegsWaitForFinish";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineWaitCtx);
  TimeoutTimer* timer = ctx->op_timer;
  const uint32_t t0 = TimeoutTimer_GetTimeout(timer);
  // Twice the exposure in milliseconds.
  const float stretched = ctx->definition.ExposureTime.value / 500.0f;
  // With an ExposureTime of 100000 microseconds, stretched is 200 ms: a timer set to 50 ms is
  // restarted with 200, one set to 1000 ms stays as it is. A timer that is not armed is not
  // stretched. t0 keeps the earlier timeout so that it can be put back once the register reads 0.
  if (TimeoutTimer_IsArmed(timer) != 0 && static_cast<float>(t0) < stretched) {
    // The start tick is kept in the timer itself.
    (void)TimeoutTimer_Start(timer, static_cast<uint32_t>(stretched));
  }
  KvHardwareWait wait;
  KvHardwareWait_Begin(&wait, timer, kFunc);
  for (;;) {
    uint32_t value = 0;
    const int32_t r = ReadReg(ctx, SAL_ZLS_REG_OPERATION, &value);
    if (r != GC_ERR_SUCCESS) return Step(r, kFunc, kLineWaitRead);
    // The time-out is tested before the value: a 0 read after expiry still
    // reports the time-out.
    if (KvHardwareWait_Expired(&wait) != 0) {
      KV_LOG(KV_DL_FATAL, "kvFGenTL Error Timeout after %dms in fn:%s\n",
             static_cast<int>(KvHardwareWait_ElapsedMs(&wait)), kFunc);
      return GC_ERR_TIMEOUT;
    }
    // Zero is the sole value taken as finished; any other value means another round of polling.
    if (value == 0) break;
    const int32_t next = KvHardwareWait_Next(&wait);
    if (next != GC_ERR_SUCCESS) return next;
  }
  // The start tick is kept in the timer itself.
  if (TimeoutTimer_IsArmed(timer) != 0) (void)TimeoutTimer_Start(timer, t0);
  return GC_ERR_SUCCESS;
}

// Has the camera fetch its status first, waits for that to finish, and then picks one word of it
// by index. Each call fetches again, so two calls with different indexes may see two different
// moments. Both pointers are tested before the first write, so a bad argument starts no operation.
int32_t SAL_ZLS_GetCamStatusRegister(SAL_Context* ctx, uint32_t index, uint32_t* out) {
  static const char* const kFunc = "SAL_ZLS_GetCamStatusRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineStatusCtx);
  if (out == nullptr) return SAL_Kit_ArgumentZero(kFile, "value", kFunc, kLineStatusOut);
  int32_t r = Step(WriteReg(ctx, SAL_ZLS_REG_OPERATION, SAL_ZLS_OP_FETCH_STATUS), kFunc,
                   kLineStatusStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_ZLS_LeaderRegsWaitForFinish(ctx), kFunc, kLineStatusStep);
  if (r != GC_ERR_SUCCESS) return r;
  // The index is written after the wait and needs no operation of its own; the value register is
  // read straight after it.
  r = Step(WriteReg(ctx, SAL_ZLS_REG_STATUS_INDEX, index), kFunc, kLineStatusStep);
  if (r != GC_ERR_SUCCESS) return r;
  return Step(ReadReg(ctx, SAL_ZLS_REG_STATUS_VALUE, out), kFunc, kLineStatusStep);
}

// The command and its argument have to be in their registers before SAL_ZLS_OP_SET_COMMAND is
// written, since that write is what makes the camera act on them. A failure at any step ends the
// sequence there, leaving the registers written so far as they are.
int32_t SAL_ZLS_SetCmdRegister(SAL_Context* ctx, uint32_t command, uint32_t argument) {
  static const char* const kFunc = "SAL_ZLS_SetCmdRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineSetCmdCtx);
  int32_t r = Step(WriteReg(ctx, SAL_ZLS_REG_COMMAND, command), kFunc, kLineSetCmdStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(WriteReg(ctx, SAL_ZLS_REG_COMMAND_ARGUMENT, argument), kFunc, kLineSetCmdStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(WriteReg(ctx, SAL_ZLS_REG_OPERATION, SAL_ZLS_OP_SET_COMMAND), kFunc, kLineSetCmdStep);
  if (r != GC_ERR_SUCCESS) return r;
  return Step(SAL_ZLS_LeaderRegsWaitForFinish(ctx), kFunc, kLineSetCmdStep);
}

// The argument register works in both directions: SAL_ZLS_SetCmdRegister writes the argument
// there, and here the answer is read from it. Reading before the wait has ended could return what
// an earlier command left behind.
int32_t SAL_ZLS_GetCmdRegister(SAL_Context* ctx, uint32_t command, uint32_t* out) {
  static const char* const kFunc = "SAL_ZLS_GetCmdRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGetCmdCtx);
  if (out == nullptr) return SAL_Kit_ArgumentZero(kFile, "value", kFunc, kLineGetCmdOut);
  int32_t r = Step(WriteReg(ctx, SAL_ZLS_REG_COMMAND, command), kFunc, kLineGetCmdStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(WriteReg(ctx, SAL_ZLS_REG_OPERATION, SAL_ZLS_OP_GET_COMMAND), kFunc, kLineGetCmdStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_ZLS_LeaderRegsWaitForFinish(ctx), kFunc, kLineGetCmdStep);
  if (r != GC_ERR_SUCCESS) return r;
  return Step(ReadReg(ctx, SAL_ZLS_REG_COMMAND_ARGUMENT, out), kFunc, kLineGetCmdStep);
}

// Opens the leader registers, places index and value, then commits, with a wait after the opening,
// after the value and after the commit. Success is answered only once the commit itself has
// finished, so a caller may go on to the next register directly.
int32_t SAL_ZLS_SetLeaderRegister(SAL_Context* ctx, uint32_t index, uint32_t value) {
  static const char* const kFunc = "SAL_ZLS_SetLeaderRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineSetLeaderCtx);
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  int32_t r = Step(WriteReg(ctx, SAL_ZLS_REG_OPERATION, SAL_ZLS_OP_OPEN_LEADER), kFunc,
                   kLineSetLeaderStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_ZLS_LeaderRegsWaitForFinish(ctx), kFunc, kLineSetLeaderStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(WriteReg(ctx, SAL_ZLS_REG_LEADER_INDEX, index), kFunc, kLineSetLeaderStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(WriteReg(ctx, SAL_ZLS_REG_LEADER_VALUE, value), kFunc, kLineSetLeaderStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_ZLS_LeaderRegsWaitForFinish(ctx), kFunc, kLineSetLeaderStep);
  if (r != GC_ERR_SUCCESS) return r;
  // The wait above lets the camera take the index and value before the commit is requested;
  // writing the operation register earlier could overtake them.
  r = Step(WriteReg(ctx, SAL_ZLS_REG_OPERATION, SAL_ZLS_OP_COMMIT_LEADER), kFunc,
           kLineSetLeaderStep);
  if (r != GC_ERR_SUCCESS) return r;
  return Step(SAL_ZLS_LeaderRegsWaitForFinish(ctx), kFunc, kLineSetLeaderStep);
}

// Needs two finished operations before it can read: opening the leader registers and fetching
// their contents. Unlike the setter it ends without a commit, as nothing was changed.
int32_t SAL_ZLS_GetLeaderRegister(SAL_Context* ctx, uint32_t index, uint32_t* out) {
  static const char* const kFunc = "SAL_ZLS_GetLeaderRegister";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGetLeaderCtx);
  if (out == nullptr) return SAL_Kit_ArgumentZero(kFile, "value", kFunc, kLineGetLeaderOut);
  int32_t r = Step(WriteReg(ctx, SAL_ZLS_REG_OPERATION, SAL_ZLS_OP_OPEN_LEADER), kFunc,
                   kLineGetLeaderStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_ZLS_LeaderRegsWaitForFinish(ctx), kFunc, kLineGetLeaderStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(WriteReg(ctx, SAL_ZLS_REG_OPERATION, SAL_ZLS_OP_FETCH_LEADER), kFunc,
           kLineGetLeaderStep);
  if (r != GC_ERR_SUCCESS) return r;
  r = Step(SAL_ZLS_LeaderRegsWaitForFinish(ctx), kFunc, kLineGetLeaderStep);
  if (r != GC_ERR_SUCCESS) return r;
  // The index goes after the fetch; the value is there at once.
  r = Step(WriteReg(ctx, SAL_ZLS_REG_LEADER_INDEX, index), kFunc, kLineGetLeaderStep);
  if (r != GC_ERR_SUCCESS) return r;
  return Step(ReadReg(ctx, SAL_ZLS_REG_LEADER_VALUE, out), kFunc, kLineGetLeaderStep);
}

// Writes the three mode words one after the other, each through a complete open, write and commit
// sequence. If the second fails, the first has already been committed and the third is not sent.
int32_t SAL_ZLS_SetMode(SAL_Context* ctx, uint32_t a, uint32_t b, uint32_t c) {
  static const char* const kFunc = "SAL_ZLS_SetMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineSetModeCtx);
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // With sensor_init_disabled set, the call answers success although nothing is written, so
  // callers carry on as if the mode had been set.
  if (ctx->sensor_init_disabled != 0) return GC_ERR_SUCCESS;
  const uint32_t words[][2] = {
      {SAL_ZLS_LEADER_MODE_A, a}, {SAL_ZLS_LEADER_MODE_B, b}, {SAL_ZLS_LEADER_MODE_C, c}};
  for (const auto& word : words) {
    const int32_t r =
        Step(SAL_ZLS_SetLeaderRegister(ctx, word[0], word[1]), kFunc, kLineSetModeStep);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// Sends a one-byte request code in an otherwise zero header through the mailbox and reads the
// record back. The caller's buffer must have room for SAL_ZLS_CAMERA_STATUS_SIZE bytes, as no
// length is passed in.
int32_t SAL_ZLS_GetCameraStatus(SAL_Context* ctx, void* out) {
  static const char* const kFunc = "SAL_ZLS_GetCameraStatus";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineCameraStatusCtx);
  if (out == nullptr) return SAL_Kit_ArgumentZero(kFile, "value", kFunc, kLineCameraStatusOut);
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  uint8_t request[kStatusRequestSize] = {};
  request[0] = SAL_ZLS_CAMERA_STATUS_REQUEST;
  DAL_Context* dal = ctx->DAL_context;
  // The lock is held across both the request and the reply, so that another user of the lock
  // cannot put its own request between them. When it cannot be taken, the mailbox is left alone
  // and GC_ERR_BUSY is the answer.
  if (SL_LockResourceAccess(dal) == 0) {
    KV_LOG(KV_DL_ERROR, "%s locked\n", kFunc);
    return GC_ERR_BUSY;
  }
  int32_t r = SL_SetDataMailBox(dal, SL_MB_FLAGS_BOTH, request, kStatusRequestSent,
                                kStatusRequestSent);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "%s: mailbox write failed %d\n", kFunc, static_cast<int>(r));
  } else {
    // The reply is read only after the request went out. Either way control reaches the unlock
    // below, so a return added between lock and unlock would leave the mailbox locked.
    r = SL_GetDataMailBox(dal, SL_MB_FLAGS_BOTH, out, SAL_ZLS_CAMERA_STATUS_SIZE);
  }
  // Releasing the lock this thread took: the unlock always answers 1.
  (void)SL_unLockResourceAccess(dal);
  return r;
}

int32_t SAL_ZLS_GetDeviceFirmwareVersion_CPU1(SAL_Context* ctx, uint32_t* out) {
  static const char* const kFunc = "SAL_ZLS_GetDeviceFirmwareVersion_CPU1";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineCpu1Ctx);
  if (out == nullptr) return SAL_Kit_ArgumentZero(kFile, "fw_version", kFunc, kLineCpu1Out);
  return SAL_ZLS_GetCmdRegister(ctx, SAL_ZLS_CMD_CPU1_VERSION, out);
}

// The cached selector decides the source: 0 reads the FPGA version register, 1 asks for the CPU1
// version by command, and anything else answers GC_ERR_NOT_IMPLEMENTED. The text is written only
// on success; on a failure the caller's buffer is untouched.
int32_t SAL_ZLS_GetDeviceFirmwareVersion(SAL_Context* ctx, char* text, size_t size) {
  static const char* const kFunc = "SAL_ZLS_GetDeviceFirmwareVersion";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineFirmwareCtx);
  if (text == nullptr) return SAL_Kit_ArgumentZero(kFile, "val", kFunc, kLineFirmwareText);
  if (size == 0) return SAL_Kit_ArgumentZero(kFile, "size", kFunc, kLineFirmwareSize);
  const uint32_t selector = ctx->definition.DeviceFirmwareVersionSelector.value;
  uint32_t version = 0;
  int32_t r = GC_ERR_SUCCESS;
  switch (selector) {
    case 0:
      r = ReadReg(ctx, SAL_ZLS_REG_FPGA_VERSION, &version);
      break;
    case 1:
      r = SAL_ZLS_GetDeviceFirmwareVersion_CPU1(ctx, &version);
      break;
    default:
      KV_LOG(KV_DL_WARNING,
             "SAL_ZLS_GetDeviceFirmwareVersion Warning: not implemented "
             "DeviceFirmwareVersionSelector:%d\n",
             static_cast<int>(selector));
      return GC_ERR_NOT_IMPLEMENTED;
  }
  if (r != GC_ERR_SUCCESS) return Step(r, kFunc, kLineFirmwareStep);
  // At most size - 1 characters and the terminator, whatever the size.
  std::snprintf(text, size, "%02x.%02x", static_cast<unsigned>((version >> 8) & 0xFFu),
                static_cast<unsigned>(version & 0xFFu));
  return GC_ERR_SUCCESS;
}

// Nothing is sent to the camera. The IsDeviceFirmwareVersionSelector_Settable slot judges the
// value, and an accepted one is cached for the next SAL_ZLS_GetDeviceFirmwareVersion.
int32_t SAL_ZLS_SetDeviceFirmwareVersionSelector(SAL_Context* ctx, uint32_t selector) {
  static const char* const kFunc = "SAL_ZLS_SetDeviceFirmwareVersionSelector";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineSelectorCtx);
  const int32_t r =
      SAL_Kit_CallSlot(ctx->handlers.IsDeviceFirmwareVersionSelector_Settable, ctx, selector);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.DeviceFirmwareVersionSelector.value = selector;
  return GC_ERR_SUCCESS;
}

// Writes one leader register of a live setting: a running acquisition is
// stopped (aborted when the stop times out) before the write and started
// again after it. A stop that fails otherwise, or an abort that fails,
// leaves an acquisition that may still run: nothing is written or started,
// acquisition_running stays set and that failure is the answer. Unless the
// restart fails, acquisition_running is as it was on entry; a failing
// restart leaves it as the stop left it.
int32_t SAL_ZLS_ChangeLeaderAroundAcquisition(SAL_Context* ctx, uint32_t index, uint32_t value,
                                              SAL_ZLS_StepFn after_write, const char* function) {
  // Remembered before the stop, because the stop and start handlers may change the flag in the
  // context.
  const uint8_t was_running = ctx->acquisition_running;
  if (was_running != 0) {
    int32_t stopped = CallCommand(ctx->handlers.AcquisitionStop, ctx);
    // Only a time-out leads to the abort, and the abort's code then replaces the time-out. Any
    // other failure of the stop goes straight to the error exit.
    if (stopped == GC_ERR_TIMEOUT) stopped = CallCommand(ctx->handlers.AcquisitionAbort, ctx);
    if (stopped != GC_ERR_SUCCESS) {
      ctx->acquisition_running = was_running;
      return Step(stopped, function, kLineChangeStep);
    }
  }
  int32_t r = Step(SAL_ZLS_SetLeaderRegister(ctx, index, value), function, kLineChangeStep);
  // The callback runs only after a successful write and before the restart, so it can make further
  // changes while the acquisition is still stopped. Its code becomes the result of the change.
  if (r == GC_ERR_SUCCESS && after_write != nullptr) r = after_write(ctx);
  // The acquisition stopped for the change starts again also when the
  // change failed; the change's code is the answer then.
  if (was_running != 0) {
    const int32_t started =
        Step(CallCommand(ctx->handlers.AcquisitionStart, ctx), function, kLineChangeStep);
    // The earlier failure wins: if the register write failed and the restart fails too, the caller
    // gets the write's code. The restart's code is returned only when the change itself succeeded.
    if (started != GC_ERR_SUCCESS) return r != GC_ERR_SUCCESS ? r : started;
  }
  ctx->acquisition_running = was_running;
  return r;
}

namespace {

[[nodiscard]] int32_t ChangeLeaderAroundAcquisition(SAL_Context* ctx, uint32_t index, uint32_t value,
                                      const char* function) {
  return SAL_ZLS_ChangeLeaderAroundAcquisition(ctx, index, value, nullptr, function);
}

}  // namespace

int32_t SAL_ZLS_SetExposureTime(SAL_Context* ctx, float microseconds) {
  static const char* const kFunc = "SAL_ZLS_SetExposureTime";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineExposureCtx);
  if (!SAL_Kit_HasRegisterAccess(ctx)) return GC_ERR_NOT_IMPLEMENTED;
  // A time outside the range the camera reports is refused before the
  // acquisition is stopped for the change or the leader register written.
  int32_t r = sal_common::RefuseOutsideRange(ctx, microseconds, ctx->handlers.GetExposureTime_Min,
                                             ctx->handlers.GetExposureTime_Max, kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  // The register takes whole microseconds, so 1500.7 is sent as 1500, while the cache below keeps
  // 1500.7. The waits inside this write still use the previously cached exposure, since the new
  // one is stored only afterwards.
  r = ChangeLeaderAroundAcquisition(ctx, SAL_ZLS_LEADER_EXPOSURE_US, TruncateToU32(microseconds),
                                    kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.ExposureTime.value = microseconds;
  return GC_ERR_SUCCESS;
}

// The settable slot and the selector are both tested before the acquisition is touched, so a
// refused gain does not interrupt a running stream. Selector values 0 and 1 write the same leader
// register and share one cached Gain.
int32_t SAL_ZLS_SetGain(SAL_Context* ctx, float gain) {
  static const char* const kFunc = "SAL_ZLS_SetGain";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFunc, kLineGainCtx);
  int32_t r = SAL_Kit_CallSlot(ctx->handlers.IsGain_Settable, ctx, gain);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->definition.GainSelector.value > 1) return GC_ERR_NOT_IMPLEMENTED;
  // The register holds the gain in hundredths: a gain of 2.5 is sent as 250.
  r = ChangeLeaderAroundAcquisition(ctx, SAL_ZLS_LEADER_GAIN,
                                    TruncateToU32(static_cast<double>(gain) * 100.0), kFunc);
  if (r != GC_ERR_SUCCESS) return r;
  ctx->definition.Gain.value = gain;
  return GC_ERR_SUCCESS;
}

// Replaces four slots and leaves the others as they were. The setters installed here call further
// slots, among them AcquisitionStop, AcquisitionStart, IsGain_Settable and the exposure limits, so
// those must be filled separately.
void SAL_ZLS_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  SAL_Handlers& slots = ctx->handlers;
  slots.GetDeviceFirmwareVersion = SAL_ZLS_GetDeviceFirmwareVersion;
  slots.SetDeviceFirmwareVersionSelector = SAL_ZLS_SetDeviceFirmwareVersionSelector;
  slots.SetExposureTime = SAL_ZLS_SetExposureTime;
  slots.SetGain = SAL_ZLS_SetGain;
}

// ---- the family's sensor-specific record ----

namespace {

// Positions in param_value, in the order unit, proc, param. The channel code has no fixed proc,
// because SAL_ZLS_GetChannelCode takes it from its caller.
constexpr uint32_t kReadoutUnit = 0, kReadoutProc = 2, kReadoutParam = 4;
constexpr uint32_t kCMuxUnit = 1, kCMuxProc = 1, kCMuxParam = 1;
constexpr uint32_t kChannelUnit = 0, kChannelParam = 5;

float ReadoutModeValue(const SAL_Context* ctx) {
  return Record(ctx).param_value[kReadoutUnit][kReadoutProc][kReadoutParam];
}

}  // namespace

// The table stores floats, and this returns the whole part: 5.9 reads as 5 and a negative entry as
// 0. The three indexes are used as given, so they must lie within the table's dimensions.
uint32_t SAL_ZLS_GetDPValue(const SAL_Context* ctx, uint32_t unit, uint32_t proc,
                            uint32_t param) {
  return TruncateToU32(Record(ctx).param_value[unit][proc][param]);
}

// A float holds whole numbers exactly only up to 16777216, so a larger value may read back
// slightly changed: 16777217 is stored as 16777216. The change stays in the record and no register
// is written.
void SAL_ZLS_SetDPValue(SAL_Context* ctx, uint32_t unit, uint32_t proc, uint32_t param,
                        uint32_t value) {
  auto* record = static_cast<SAL_ZLS_SpecContext*>(ctx->spec_contexts.spec_context2.ptr);
  record->param_value[unit][proc][param] = static_cast<float>(value);
}

// These three tests compare the stored float exactly, while SAL_ZLS_GetReadoutMode truncates. An
// entry of 5.5 is therefore not mode 5 here, yet counts as mode 5 in SAL_ZLS_IsCMuxCH12.
bool SAL_ZLS_IsReadoutMode5(const SAL_Context* ctx) { return ReadoutModeValue(ctx) == 5.0f; }
bool SAL_ZLS_IsReadoutMode6(const SAL_Context* ctx) { return ReadoutModeValue(ctx) == 6.0f; }
bool SAL_ZLS_IsReadoutMode11(const SAL_Context* ctx) { return ReadoutModeValue(ctx) == 11.0f; }

uint32_t SAL_ZLS_GetReadoutMode(const SAL_Context* ctx) {
  return SAL_ZLS_GetDPValue(ctx, kReadoutUnit, kReadoutProc, kReadoutParam);
}

uint32_t SAL_ZLS_GetCMuxVariant(const SAL_Context* ctx) {
  return SAL_ZLS_GetDPValue(ctx, kCMuxUnit, kCMuxProc, kCMuxParam);
}

uint32_t SAL_ZLS_GetChannelCode(const SAL_Context* ctx, uint32_t proc) {
  return SAL_ZLS_GetDPValue(ctx, kChannelUnit, proc, kChannelParam);
}

bool SAL_ZLS_IsCMuxCH12(const SAL_Context* ctx) {
  return SAL_ZLS_GetReadoutMode(ctx) == 5 && SAL_ZLS_GetCMuxVariant(ctx) == 2;
}

// Shares its readout modes, 6 and 11, with SAL_ZLS_IsCMuxCMS and differs in the variant, 3 here
// and 4 there. With SAL_ZLS_IsCMuxCH12 needing mode 5, at most one of the three holds for a given
// record.
bool SAL_ZLS_IsCMuxMerged(const SAL_Context* ctx) {
  const uint32_t mode = SAL_ZLS_GetReadoutMode(ctx);
  return (mode == 6 || mode == 11) && SAL_ZLS_GetCMuxVariant(ctx) == 3;
}

bool SAL_ZLS_IsCMuxCMS(const SAL_Context* ctx) {
  const uint32_t mode = SAL_ZLS_GetReadoutMode(ctx);
  return (mode == 6 || mode == 11) && SAL_ZLS_GetCMuxVariant(ctx) == 4;
}

// Multiplies binning and decimation of both directions: 2 by 2 binning without decimation gives 4.
// The factors come from the cached definition, and a single factor of 0 makes the product 0, which
// matters to a caller that divides by it.
uint32_t SAL_ZLS_GetSubsamplingProduct(const SAL_Context* ctx) {
  const SAL_CameraDefinition& def = ctx->definition;
  return def.BinningHorizontal.value * def.DecimationHorizontal.value *
         def.DecimationVertical.value * def.BinningVertical.value;
}
