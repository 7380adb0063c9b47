// The feature bridges: register lookup, the acquisition guard, size rules,
// same-value test, the operation timer and the after-write notifications.
#include "API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL.h"

#include <algorithm>
#include <iterator>

#include "API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL_calls.h"
#include "platform/kv_log.h"
#include "platform/discard.h"

namespace {

// Source lines quoted by the fixed failure lines; no numbers are fixed for
// them, so they read 0.
constexpr int kLineSetterNotImplemented = 0;
constexpr int kLineGetterNotImplemented = 0;
constexpr int kLineCalNotImplemented = 0;
constexpr int kLineModeIdNotImplemented = 0;
constexpr int kLineGetSizeIsZero = 0;
constexpr int kLineSetSizeIsZero = 0;
constexpr int kLineBufferIsZero = 0;
constexpr int kLineCtxIsZero = 0;

// Feature addresses whose successful value write raises the device mode id.
constexpr uint64_t kExposureTimeAddress = 0x200340;
// Only the value register at base + 0x0 matches these addresses. A settable check at 0x20034E or
// 0x20054E passes through the bridge without raising the mode id.
constexpr uint64_t kGainAddress = 0x200540;

// Disarms the operation timer on every return.
class OperationTimerScope {
 public:
  // The timer is borrowed from the CAL context, so the context must outlive this scope.
  explicit OperationTimerScope(TimeoutTimer* timer) : timer_(timer) {
    // Starting answers only the start tick and disarming always answers 0:
    // neither is needed.
    (void)TimeoutTimer_Start(timer_, FGTL_OPERATION_TIMEOUT_MS);
  }
  // The early returns of both bridges rely on this. On the normal path the bridge has already
  // disarmed the timer and this second call changes nothing in its answer.
  ~OperationTimerScope() { (void)TimeoutTimer_Disarm(timer_); }
  // A copy would disarm the timer at its own end while the access guarded by the original is still
  // running.
  OperationTimerScope(const OperationTimerScope&) = delete;
  OperationTimerScope& operator=(const OperationTimerScope&) = delete;

 private:
  TimeoutTimer* timer_;
};

// Needs rows in strictly ascending address order, which the static_asserts beside the tables
// enforce, so at most one row can match. The address stays 64 bits wide here: 0x100200340 matches
// nothing instead of being cut down to 0x200340.
const FGTL_RegisterInfo* Find(const FGTL_RegisterInfo* begin, const FGTL_RegisterInfo* end,
                              uint64_t address) {
  const FGTL_RegisterInfo* it = std::lower_bound(
      begin, end, address,
      [](const FGTL_RegisterInfo& reg, uint64_t a) { return reg.address < a; });
  // lower_bound stops at the first row not below the address. For an address in a gap that is the
  // next higher row, so equality must be tested too, and past the last row it is end, which must
  // not be dereferenced.
  return (it != end && it->address == address) ? it : nullptr;
}

// Meaningful for number registers only. An int64 register offered with *size 4, or a float with
// *size 8, is refused with -1013.
[[nodiscard]] size_t NumberSize(FGTL_ValueType type) { return type == FGTL_TYPE_I64 ? 8 : 4; }

void LogInvalidSize(const FGTL_RegisterInfo* reg, uint64_t address) {
  // kvAPI_Log is called directly here, without KV_LOG and its level argument, so the trace level
  // is tested by hand.
  if (TraceLevel > KV_DL_FATAL) return;
  switch (reg->type) {
    case FGTL_TYPE_F32:
      kvAPI_Log("FGTL_GetSetParam_to_CAL Invalid buffer size for float-type feature addr:x%x\n",
                static_cast<unsigned>(address));
      break;
    case FGTL_TYPE_I64:
      kvAPI_Log("FGTL_GetSetParam_to_CAL Invalid buffer size for int64-type feature addr:x%x\n",
                static_cast<unsigned>(address));
      break;
    default:
      kvAPI_Log("FGTL_GetSetParam_to_CAL Invalid buffer size for int32-type feature addr:x%x\n",
                static_cast<unsigned>(address));
      break;
  }
}

// "kvFGenTL Fatal error: <words> in:../API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL <fn>/Line:<n>"
void Fatal(const char* words, const char* function, int line) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL %s/Line:%d\n",
         words, function, line);
}

// These forms get their value through the buffer, so null is refused before the call. Text,
// lens-bytes and file registers pass a null buffer on to the handler; for file content that is how
// a reader asks for the size. Commands use no buffer.
[[nodiscard]] bool NeedsBuffer(FGTL_Form form) {
  return form == FGTL_FORM_NUMBER || form == FGTL_FORM_DAL || form == FGTL_FORM_TRANSPARENT;
}

// Hands the code back unchanged, so a caller can log and return in one statement.
[[nodiscard]] int32_t WriteErrorFromCal(int32_t code, uint64_t address) {
  KV_LOG(KV_DL_ERROR, "FGTL_SetParam_to_CAL error from CAL: %d, addr:x%x\n", code,
         static_cast<unsigned>(address));
  return code;
}

// The updates after a write that ended in 0.
[[nodiscard]] int32_t AfterWrite(CAL_Context* cal, uint64_t address) {
  SAL_Context& sal = cal->SAL_ctx;
  // With sensor initialisation disabled none of the follow-up steps run and the write counts as
  // successful.
  if (sal.sensor_init_disabled) return GC_ERR_SUCCESS;
  if (address == kExposureTimeAddress || address == kGainAddress) {
    // This handler is mandatory, unlike the CHF and SCM ones below, which are skipped when empty.
    // The -1003 is answered although the value has already been written, and the CHF and SCM
    // updates are then not run.
    if (sal.handlers.IncrementDeviceModeID == nullptr) {
      KV_LOG(KV_DL_FATAL,
             "kvFGenTL Fatal error: Handler not implemented: "
             "cal->SAL_ctx.handlers.IncrementDeviceModeID in:../API/kvGenTL/Layer_03_bottom/"
             "kvgentl_to_CAL %s/Line:%d\n",
             "FGTL_SetParam_to_CAL", kLineModeIdNotImplemented);
      return GC_ERR_NOT_IMPLEMENTED;
    }
    const int32_t result = sal.handlers.IncrementDeviceModeID(&sal);
    // A failed mode id change is only logged. It neither stops the updates below nor alters the
    // answer.
    if (result != GC_ERR_SUCCESS) {
      KV_LOG(KV_DL_ERROR, "SetNewModeId error from CAL: %d\n", result);
    }
  }
  // Matters only if the flag has changed since the first test, for instance during the handler
  // call above.
  if (sal.sensor_init_disabled) return GC_ERR_SUCCESS;
  // Nothing is lost by narrowing: the address has already matched a register row, whose address is
  // 32 bits.
  const uint32_t address32 = static_cast<uint32_t>(address);
  // The value is on the camera already. What follows it on the camera (the
  // link limit and the sensor timing it sets) is part of the change: its
  // failure is the set's answer. The corrections fail routinely where a
  // model lacks what they adjust: those failures are logged and the
  // correction follows again at the next change; only a device access that
  // failed inside them is answered. Either way the same value again runs
  // them again.
  int32_t failure = GC_ERR_SUCCESS;
  if (cal->CHF_ctx.handlers.EventParameterUpdated != nullptr) {
    failure = cal->CHF_ctx.handlers.EventParameterUpdated(&cal->CHF_ctx, address32);
  }
  // Runs even when the CHF update failed. Both steps see the same address, and CHF goes first.
  if (cal->SCM_ctx.handlers.UpdatedParameterEvent != nullptr) {
    const int32_t corrected = cal->SCM_ctx.handlers.UpdatedParameterEvent(&cal->SCM_ctx, address32);
    // The first failure wins: a device access failure here is answered only if CHF ended in 0. Any
    // other SCM code leaves the answer as it was.
    if (GC_IsDeviceAccessFailure(corrected) && failure == GC_ERR_SUCCESS) {
      failure = corrected;
    }
  }
  if (failure != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_ERROR, "FGTL_SetParam_to_CAL the updates after addr:x%x failed: %d\n",
           static_cast<unsigned>(address), failure);
  }
  return failure;
}

void LogWriteNotImplemented(const FGTL_RegisterInfo* reg) {
  // Only the log line is suppressed; the caller still answers -1003 for an empty settable check.
  if (reg->kind == FGTL_REG_SETTABLE) return;  // settable checks answer silently
  // The CAL layer has an empty context name, so the general text below would read "cal ->
  // .handlers."; it gets its own wording.
  if (reg->layer == FGTL_LAYER_CAL) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: Handler not implemented: cal->handlers.%s "
           "in:../API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL %s/Line:%d\n",
           reg->member, "FGTL_SetParam_to_CAL", kLineCalNotImplemented);
    return;
  }
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Handler not implemented: cal -> %s.handlers.%s "
         "in:../API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL_Setters %s/Line:%d\n",
         FGTL_LayerContextName(reg->layer), reg->member, "FGTL_SetParam_to_CAL",
         kLineSetterNotImplemented);
}

// The CHF view of the CAL context.
SAL_Context* SensorContextOf(CAL_Context* cal) { return cal ? &cal->SAL_ctx : nullptr; }
DAL_Context* DeviceContextOf(CAL_Context* cal) { return cal ? &cal->DAL_ctx : nullptr; }
// A null context is refused here without the fatal log line that the bridge itself would write.
[[nodiscard]] GC_ERROR BridgeGet(CAL_Context* cal, uint32_t address, void* value, size_t* size) {
  if (cal == nullptr) return GC_ERR_INVALID_PARAMETER;
  return FGTL_GetParam_from_CAL(cal, address, value, size);
}
[[nodiscard]] GC_ERROR BridgeSet(CAL_Context* cal, uint32_t address, void* value, size_t* size) {
  if (cal == nullptr) return GC_ERR_INVALID_PARAMETER;
  return FGTL_SetParam_to_CAL(cal, address, value, size);
}
// The entries are positional and must follow the member order of CHF_CalAccess. Being constexpr,
// the table is complete before the dynamic initializer below hands out its address, and it lives
// as long as the program.
constexpr CHF_CalAccess kChfAccess = {SensorContextOf, DeviceContextOf, BridgeGet, BridgeSet};

// Installed when the bridge is part of the program, before any thread runs.
[[maybe_unused]] const bool kChfAccessInstalled = (FGTL_InstallCalAccess(), true);

}  // namespace

const FGTL_RegisterInfo* FGTL_FindWriteRegister(uint64_t address) {
  return Find(std::begin(FGTL_WriteRegisters), std::end(FGTL_WriteRegisters), address);
}

const FGTL_RegisterInfo* FGTL_FindReadRegister(uint64_t address) {
  return Find(std::begin(FGTL_ReadRegisters), std::end(FGTL_ReadRegisters), address);
}

// reg must be a non-null row of FGTL_WriteRegisters itself, not a copy or a read row, because the
// index is a pointer difference. The result also selects the row in FGTL_WriteCalls, so both
// tables must keep the same order.
size_t FGTL_WriteRegisterIndex(const FGTL_RegisterInfo* reg) {
  return static_cast<size_t>(reg - FGTL_WriteRegisters);
}

// The same rule holds for FGTL_ReadRegisters and FGTL_ReadCalls.
size_t FGTL_ReadRegisterIndex(const FGTL_RegisterInfo* reg) {
  return static_cast<size_t>(reg - FGTL_ReadRegisters);
}

const char* FGTL_LayerContextName(FGTL_Layer layer) {
  switch (layer) {
    case FGTL_LAYER_SAL:
      return "SAL_ctx";
    case FGTL_LAYER_DAL:
      return "DAL_ctx";
    case FGTL_LAYER_CHF:
      return "CHF_ctx";
    case FGTL_LAYER_TAL:
      return "TAL_ctx";
    case FGTL_LAYER_LAL:
      return "LAL_ctx";
    // The file-access functions work on the FAL context, so both layers share one name.
    case FGTL_LAYER_FAL:
    case FGTL_LAYER_FALFILE:
      return "FAL_ctx";
    case FGTL_LAYER_USL:
      return "USL_ctx";
    case FGTL_LAYER_SCM:
      return "SCM_ctx";
    // Covers CAL and NONE. The answer is never null, so it can go straight into a %s.
    default:
      return "";
  }
}

void FGTL_InstallCalAccess() {
  if (CHF_GetCalAccess() != &kChfAccess) CHF_SetCalAccess(&kChfAccess);
}

// Finds the register's row, tests the arguments as its form demands, calls the entry at the same
// index of FGTL_WriteCalls and, if that ends in 0, runs AfterWrite.
int32_t FGTL_SetParam_to_CAL(CAL_Context* cal, uint64_t address, const void* buffer,
                             size_t* size) {
  KV_LOG(KV_DL_TRACE, "FGTL_SetParam_from_CAL register addr:x%x\n",
         static_cast<unsigned>(address));
  // Must come before the timer scope, because the timer is a member of the context.
  if (cal == nullptr) {
    Fatal("ctx is zero", "FGTL_SetParam_to_CAL", kLineCtxIsZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  OperationTimerScope timer(&cal->operation_timer);

  const FGTL_RegisterInfo* reg = FGTL_FindWriteRegister(address);
  if (reg == nullptr) {
    KV_LOG(KV_DL_ERROR, "FGTL_SetParam_from_CAL error NOT handled register addr:x%x\n",
           static_cast<unsigned>(address));
    return WriteErrorFromCal(GC_ERR_INVALID_ADDRESS, address);
  }
  // Only value registers are guarded: a settable check of a guarded feature still reaches its
  // handler while acquisition runs.
  if (reg->kind == FGTL_REG_VALUE && reg->acquisition_guard &&
      cal->SAL_ctx.acquisition_running) {
    KV_LOG(KV_DL_ERROR, "FGTL_SetParam_from_CAL Acquisition is running\n");
    return WriteErrorFromCal(GC_ERR_ACCESS_DENIED, address);
  }
  const bool reads_size = reg->form == FGTL_FORM_NUMBER || reg->form == FGTL_FORM_TEXT ||
                          reg->form == FGTL_FORM_LENS_BYTES || reg->form == FGTL_FORM_FILE;
  if (reads_size && size == nullptr) {
    Fatal("size is zero", "FGTL_SetParam_to_CAL", kLineSetSizeIsZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  // *size can be read here because the number form is among those whose null size was refused
  // above.
  if (reg->form == FGTL_FORM_NUMBER && *size != NumberSize(reg->type)) {
    LogInvalidSize(reg, address);
    return GC_ERR_INVALID_BUFFER;
  }
  if (NeedsBuffer(reg->form) && buffer == nullptr) {
    Fatal("buffer is zero", "FGTL_SetParam_to_CAL", kLineBufferIsZero);
    return GC_ERR_INVALID_PARAMETER;
  }

  const FGTL_WriteCall& call = FGTL_WriteCalls[FGTL_WriteRegisterIndex(reg)];
  int32_t result = GC_ERR_SUCCESS;
  // Only an answer of exactly 1 skips the setter. If the comparison ends in anything else, the
  // value is written.
  const bool unchanged = reg->same_value && call.same != nullptr && call.same(cal, buffer) == 1;
  // For an unchanged value result stays 0, so AfterWrite still runs. That lets a repeated write
  // retry updates that failed the first time.
  if (!unchanged) {
    bool missing = false;
    result = call.invoke(cal, buffer, size, &missing);
    // The entry raises this flag when the handler member is empty; result is then ignored.
    if (missing) {
      LogWriteNotImplemented(reg);
      return GC_ERR_NOT_IMPLEMENTED;
    }
  }
  (void)TimeoutTimer_Disarm(&cal->operation_timer);  // always answers 0
  // These two codes are returned without an error line, and no updates follow them.
  if (result == KVGC_ERR_PARAM_NOT_SETTABLE || result == KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE) {
    return result;
  }
  if (result != GC_ERR_SUCCESS) return WriteErrorFromCal(result, address);
  // The timer is disarmed by now, so the updates do not count against the 5000 ms of the handler.
  return AfterWrite(cal, address);
}

// Follows the same path as the write bridge through the read tables, but has no acquisition guard,
// no same-value test and no updates afterwards.
int32_t FGTL_GetParam_from_CAL(CAL_Context* cal, uint64_t address, void* buffer, size_t* size) {
  KV_LOG(KV_DL_TRACE, "FGTL_GetParam_from_CAL register addr:x%x\n",
         static_cast<unsigned>(address));
  if (cal == nullptr) {
    Fatal("ctx is zero", "FGTL_GetParam_from_CAL", kLineCtxIsZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  OperationTimerScope timer(&cal->operation_timer);

  const FGTL_RegisterInfo* reg = FGTL_FindReadRegister(address);
  if (reg == nullptr) {
    KV_LOG(KV_DL_ERROR, "FGTL_GetParam_from_CAL error NOT handled register addr:x%x\n",
           static_cast<unsigned>(address));
    return GC_ERR_INVALID_ADDRESS;
  }
  // Leaves before the argument tests, so buffer and size may be null and are not touched.
  if (reg->form == FGTL_FORM_COMMAND) return GC_ERR_SUCCESS;
  // Lens-bytes registers are absent here, unlike in the write bridge: their entry receives size
  // untested, even when it is null.
  const bool reads_size =
      reg->form == FGTL_FORM_NUMBER || reg->form == FGTL_FORM_TEXT || reg->form == FGTL_FORM_FILE;
  if (reads_size && size == nullptr) {
    Fatal("size is zero", "FGTL_GetParam_from_CAL", kLineGetSizeIsZero);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (reg->form == FGTL_FORM_NUMBER && *size != NumberSize(reg->type)) {
    LogInvalidSize(reg, address);
    return GC_ERR_INVALID_BUFFER;
  }
  if (NeedsBuffer(reg->form) && buffer == nullptr) {
    Fatal("buffer is zero", "FGTL_GetParam_from_CAL", kLineBufferIsZero);
    return GC_ERR_INVALID_PARAMETER;
  }

  bool missing = false;
  const int32_t result = FGTL_ReadCalls[FGTL_ReadRegisterIndex(reg)].invoke(cal, buffer, size,
                                                                           &missing);
  // A missing lens-bytes handler is not turned into -1003; whatever code its entry gave goes
  // through the switch below.
  if (missing && reg->form != FGTL_FORM_LENS_BYTES) {
    KV_LOG(KV_DL_FATAL,
           "kvFGenTL Fatal error: Handler not implemented: cal -> %s.handlers.%s "
           "in:../API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL_Getters %s/Line:%d\n",
           FGTL_LayerContextName(reg->layer), reg->member, "FGTL_GetParam_from_CAL",
           kLineGetterNotImplemented);
    return GC_ERR_NOT_IMPLEMENTED;
  }
  (void)TimeoutTimer_Disarm(&cal->operation_timer);  // always answers 0
  // The switch decides only whether an error line is logged. The code itself is returned unchanged
  // in both branches.
  switch (result) {
    case GC_ERR_SUCCESS:
    case GC_ERR_NOT_AVAILABLE:
    case GC_ERR_INVALID_ADDRESS:
    case KVGC_ERR_PARAM_NOT_SETTABLE:
    case KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE:
      return result;
    default:
      KV_LOG(KV_DL_ERROR, "FGTL_GetParam_from_CAL error from CAL: %d, addr:x%x\n", result,
             static_cast<unsigned>(address));
      return result;
  }
}
