// Common CAL code: context links and check, the CAL handlers, the locks and
// the maintenance thread.
#include "Layers/CAL/CAL_Common.h"

#include <atomic>
#include <cstdint>

#include "Layers/DAL/DAL_Handlers.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "platform/kv_log.h"
#include "platform/discard.h"

namespace {

// Source lines quoted by the fatal-error lines of this file. No line numbers
// are fixed for them, so they read 0.
constexpr int kLineInitContextCtx = 0;
constexpr int kLineCheckContextCtx = 0;
constexpr int kLineCheckContextMagic = 0;
constexpr int kLineStartCtx = 0;
constexpr int kLineStopCtx = 0;
constexpr int kLineShutdownCtx = 0;
constexpr int kLineLockCtx = 0;
constexpr int kLineLockMutex = 0;
constexpr int kLineDeviceInitToDefaults = 0;
constexpr int kLineU3VTransparentResults = 0;

// "kvFGenTL Fatal error: <words> in:../Layers/CAL/CAL_Common <function>/Line:<line>"
void Fatal(const char* words, const char* function, int line) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s in:../Layers/CAL/CAL_Common %s/Line:%d\n", words,
         function, line);
}

// The flag is a plain byte in a standard-layout context, so atomic access is laid over it here.
// CAL_Start, CAL_Stop and the maintenance thread go through this helper; a direct read or write
// elsewhere would be a data race.
std::atomic_ref<uint8_t> StopFlag(CAL_Context* ctx) {
  return std::atomic_ref<uint8_t>(ctx->maintenance_stop);
}
// Holds 1 from just before the thread is created until the thread has left its loop. CAL_Stop
// waits for it to fall to 0.
std::atomic_ref<uint8_t> RunningFlag(CAL_Context* ctx) {
  return std::atomic_ref<uint8_t>(ctx->maintenance_running);
}

// Message texts that let one Lock and one Unlock body serve both CAL mutexes.
struct LockNames {
  const char* function;
  const char* mutex_is_null;
  // Used as a format that takes an int (the wait result) and then a string; a changed text must
  // keep that order.
  const char* lock_error;
  // Takes a single string, unlike lock_error.
  const char* unlock_error;
};

constexpr LockNames kTransaction = {"CAL_LockTransaction", "ctx->mutex_cal_transaction is NULL",
                                    "CAL_LockTransaction Error: Locking:%d Oper:%s\n",
                                    "CAL_UnLockTransaction Error: Oper:%s\n"};
constexpr LockNames kBuffering = {"CAL_LockBuffering", "ctx->mutex_cal_buffering is NULL",
                                  "CAL_LockBuffering Error: Locking:%d Oper:%s\n",
                                  "CAL_UnLockBuffering Error: Oper:%s\n"};

// The mutex is picked by a pointer to member, so the null context test can run before the member
// is touched. On success the calling thread owns the mutex and owes one matching Unlock.
[[nodiscard]] int32_t Lock(CAL_Context* ctx, HANDLE CAL_Context::*mutex, const LockNames& names,
             const char* function, const char* oper) {
  if (ctx == nullptr) {
    Fatal("ctx is NULL", function, kLineLockCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The opener makes the mutexes and CAL_Shutdown clears them, so a call before or after that span
  // ends here instead of waiting on a null handle.
  if (ctx->*mutex == nullptr) {
    Fatal(names.mutex_is_null, function, kLineLockMutex);
    return GC_ERR_INVALID_PARAMETER;
  }
  const DWORD result = WaitForSingleObject(ctx->*mutex, CAL_LOCK_WAIT_MS);
  // A timeout after 10000 ms and any other wait result both become GC_ERR_ABORT; the number in the
  // log line tells them apart. The mutex must then not be released by the caller.
  if (result != WAIT_OBJECT_0) {
    KV_LOG(KV_DL_FATAL, names.lock_error, static_cast<int>(result), oper ? oper : "");
    return GC_ERR_ABORT;
  }
  return GC_ERR_SUCCESS;
}

// The mutexes are recursive, so one call undoes one Lock: a thread that locked twice still holds
// the mutex after the first Unlock.
[[nodiscard]] int32_t Unlock(CAL_Context* ctx, HANDLE CAL_Context::*mutex, const LockNames& names,
               const char* function, const char* oper) {
  if (ctx == nullptr) {
    Fatal("ctx is NULL", function, kLineLockCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->*mutex == nullptr) {
    Fatal(names.mutex_is_null, function, kLineLockMutex);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (!ReleaseMutex(ctx->*mutex)) {
    // A null oper is replaced by an empty text because printing a null string through %s is
    // undefined.
    KV_LOG(KV_DL_FATAL, names.unlock_error, oper ? oper : "");
    return GC_ERR_ABORT;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// Stores addresses of members inside the same context, so the context must stay where it is
// afterwards: a copy or a moved block would still point into the old one. Handler tables are
// filled separately, and CAL_CheckContext comes after both.
int32_t CAL_InitContext(CAL_Context* ctx) {
  if (ctx == nullptr) {
    Fatal("ctx is NULL", "CAL_InitContext", kLineInitContextCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  SAL_Context& sal = ctx->SAL_ctx;
  sal.DAL_context = &ctx->DAL_ctx;
  sal.MAL_context = &ctx->MAL_ctx_fw_flash;
  sal.FAL_context = &ctx->FAL_ctx;
  sal.CHF_context = &ctx->CHF_ctx;
  sal.op_timer = &ctx->operation_timer;

  // All four MAL contexts share the one device-access context, while the sensor layer above is
  // given just the firmware-flash one.
  ctx->MAL_ctx_fw_flash.DAL_context = &ctx->DAL_ctx;
  ctx->MAL_ctx_cpu_flash.DAL_context = &ctx->DAL_ctx;
  ctx->MAL_ctx_cpu_eeprom.DAL_context = &ctx->DAL_ctx;
  ctx->MAL_ctx_emmc.DAL_context = &ctx->DAL_ctx;

  ctx->FAL_ctx.ffs_ctx = &ctx->FAL_ctx_ffs;
  ctx->FAL_ctx.partitions_ctx = &ctx->FAL_ctx_partitions;

  ctx->USL_ctx.fal_ctx = &ctx->FAL_ctx;
  ctx->USL_ctx.cal_ctx = ctx;
  ctx->LAL_ctx.DAL_context = &ctx->DAL_ctx;

  ctx->TAL_ctx.dal_ctx = &ctx->DAL_ctx;
  ctx->TAL_ctx.sal_ctx = &ctx->SAL_ctx;

  ctx->SCM_ctx.sal = &ctx->SAL_ctx;
  ctx->SCM_ctx.tal = &ctx->TAL_ctx;
  ctx->SCM_ctx.cal = ctx;
  ctx->SCM_ctx.fal = &ctx->FAL_ctx;

  ctx->CHF_ctx.cal_ctx = ctx;

  ctx->handlers.DeviceInitToDefaults = CAL_Common_DeviceInitToDefaults;
  ctx->handlers.U3VTransparentResults = CAL_Common_U3VTransparentResults;
  // Written last, once the links are in place. CAL_CheckContext tests it for zero and does not
  // compare the exact value.
  ctx->api_magic = CAL_API_MAGIC;
  return GC_ERR_SUCCESS;
}

// Stops at the first gap, so one call names one problem and a later gap shows up only after the
// earlier one is closed. It changes nothing in the context.
int32_t CAL_CheckContext(CAL_Context* ctx) {
  if (ctx == nullptr) {
    Fatal("ctx is NULL", "CAL_CheckContext", kLineCheckContextCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (ctx->api_magic == 0) {
    Fatal("api_magic is zero", "CAL_CheckContext", kLineCheckContextMagic);
    return GC_ERR_INVALID_PARAMETER;
  }
  for (uint32_t slot = 0; slot < SAL_SLOT_COUNT; ++slot) {
    if (!SAL_IsHandlerSlotSet(&ctx->SAL_ctx.handlers, slot)) {
      KV_LOG(KV_DL_FATAL, "CAL_CheckContext SAL handler %d is NULL\n", static_cast<int>(slot));
      return GC_ERR_INVALID_PARAMETER;
    }
  }
  // Device-access slots from this count upwards may be empty without failing the check, so code
  // that calls such a slot has to test it first.
  for (uint32_t slot = 0; slot < DAL_HANDLER_REQUIRED_COUNT; ++slot) {
    if (!DAL_Handlers_IsSet(&ctx->DAL_ctx.handlers, slot)) {
      KV_LOG(KV_DL_FATAL, "CAL_CheckContext DAL handler %d is NULL\n", static_cast<int>(slot));
      return GC_ERR_INVALID_PARAMETER;
    }
  }
  // The helper answers a slot index; a result of TAL_HANDLER_COUNT or more means that no gap was
  // found.
  const uint32_t tal_gap = TAL_FirstEmptySlot(&ctx->TAL_ctx.handlers);
  if (tal_gap < TAL_HANDLER_COUNT) {
    KV_LOG(KV_DL_FATAL, "CAL_CheckContext TAL handler %d is NULL\n", static_cast<int>(tal_gap));
    return GC_ERR_INVALID_PARAMETER;
  }
  struct LinkTest {
    bool missing;
    const char* message;
  };
  // Every condition is evaluated while the array is built, before the loop looks at the first one,
  // so an entry cannot rely on an earlier entry having passed. The first entry compares the exact
  // address; the other link entries test for null.
  const LinkTest links[] = {
      {ctx->SAL_ctx.DAL_context != &ctx->DAL_ctx, "CAL_CheckContext DAL context is not set to SAL\n"},
      {DAL_GetAttrSensorType(&ctx->DAL_ctx) == 0, "CAL_CheckContext SAL sensor type not set\n"},
      {ctx->DAL_ctx.device_ctx == nullptr, "CAL_CheckContext DAL_ctx.device_ctx null\n"},
      {ctx->DAL_ctx.os_driver_handle == nullptr, "CAL_CheckContext DAL_ctx.os_driver_handle null\n"},
      {ctx->MAL_ctx_fw_flash.DAL_context == nullptr,
       "CAL_CheckContext MAL_ctx_fw_flash.DAL_context null\n"},
      {ctx->USL_ctx.fal_ctx == nullptr, "CAL_CheckContext USL_ctx.fal_ctx null\n"},
      {ctx->USL_ctx.cal_ctx == nullptr, "CAL_CheckContext USL_ctx.cal_ctx null\n"},
      {ctx->LAL_ctx.DAL_context == nullptr, "CAL_CheckContext LAL_ctx.DAL_context null\n"},
  };
  for (const LinkTest& link : links) {
    if (link.missing) {
      KV_LOG(KV_DL_FATAL, "%s", link.message);
      return GC_ERR_INVALID_PARAMETER;
    }
  }
  return GC_ERR_SUCCESS;
}

// Expects that no maintenance thread is running, because the flags and the stored handle are
// overwritten without a look at their old values.
int32_t CAL_Start(CAL_Context* ctx) {
  if (ctx == nullptr) {
    Fatal("ctx is NULL", "CAL_Start", kLineStartCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  // CAL_Stop leaves this flag at 1, so without the reset a thread started after a stop would leave
  // its loop at once.
  StopFlag(ctx).store(0, std::memory_order_release);
  // Set here and not by the thread: otherwise a CAL_Stop that came before the thread's first step
  // would read 0, skip its limited wait and go straight to the unlimited join.
  RunningFlag(ctx).store(1, std::memory_order_release);
  DWORD thread_id = 0;
  HANDLE thread = CreateThread(nullptr, 0, CAL_Maintenance_Thread, ctx, 0, &thread_id);
  if (thread == nullptr) {
    // No thread uses the context: a later stop or close must not wait for
    // one, nor believe that one still runs.
    RunningFlag(ctx).store(0, std::memory_order_release);
    KV_LOG(KV_DL_FATAL, "CAL_Start Error: maintenance thread not started\n");
    return GC_ERR_NOT_INITIALIZED;
  }
  ctx->maintenance_thread_id = thread_id;
  ctx->maintenance_thread = thread;
  return GC_ERR_SUCCESS;
}

// Polls the running flag and joins the thread only after the flag has fallen, which keeps the wait
// limited. The thread may sit in a lock wait of up to 10000 ms, longer than the 5000 ms allowed
// here: if another thread holds the transaction lock for 7 seconds, this call can give up after
// about 5.
int32_t CAL_Stop(CAL_Context* ctx) {
  if (ctx == nullptr) {
    Fatal("ctx is NULL", "CAL_Stop", kLineStopCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  StopFlag(ctx).store(1, std::memory_order_release);
  TimeoutTimer timer{};
  (void)TimeoutTimer_Start(&timer, CAL_STOP_WAIT_MS);  // the start tick is kept in the timer
  // The acquire load pairs with the thread's release store of 0, so the thread's last writes to
  // the context are visible once the loop ends.
  while (RunningFlag(ctx).load(std::memory_order_acquire) == 1) {
    Sleep(CAL_MAINTENANCE_STEP_MS);
    // The flag is read again after the timer expired, so a thread that ended during the last sleep
    // counts as stopped and not as a timeout.
    if (TimeoutTimer_IsExpired(&timer) &&
        RunningFlag(ctx).load(std::memory_order_acquire) == 1) {
      KV_LOG(KV_DL_FATAL, "CAL_Stop - ERROR: Timeout waiting for maintenance_thread\n");
      return GC_ERR_TIMEOUT;
    }
  }
  // Null when no thread was started or an earlier stop has joined it; a repeated stop then returns
  // success without waiting.
  if (ctx->maintenance_thread != nullptr) {
    // The thread has left its loop and touches the context no more; joining
    // it lets it finish before its handle goes. The handle is our own live
    // thread handle: neither the join nor the close has a failure to answer.
    (void)WaitForSingleObject(ctx->maintenance_thread, INFINITE);
    (void)CloseHandle(ctx->maintenance_thread);
    ctx->maintenance_thread = nullptr;
  }
  return GC_ERR_SUCCESS;
}

// The thread has to be gone before the mutexes are closed, because each of its polls takes the
// transaction lock.
int32_t CAL_Shutdown(CAL_Context* ctx) {
  if (ctx == nullptr) {
    Fatal("ctx is NULL", "CAL_Shutdown", kLineShutdownCtx);
    return GC_ERR_INVALID_PARAMETER;
  }
  const int32_t result = CAL_Stop(ctx);
  if (result == GC_ERR_TIMEOUT && ctx->maintenance_thread != nullptr) {
    // The thread is still inside a lock wait or a poll and will read the
    // context once more; the context must outlive it. The timeout is already
    // answered; the join and close of our own thread handle cannot fail.
    KV_LOG(KV_DL_FATAL, "CAL_Shutdown - waiting for maintenance_thread to end\n");
    (void)WaitForSingleObject(ctx->maintenance_thread, INFINITE);
    (void)CloseHandle(ctx->maintenance_thread);
    ctx->maintenance_thread = nullptr;
    RunningFlag(ctx).store(0, std::memory_order_release);
  }
  // Closing the context's own mutex handles cannot fail in a way a caller
  // could answer; the handles are forgotten either way.
  if (ctx->mutex_cal_buffering != nullptr) {
    (void)CloseHandle(ctx->mutex_cal_buffering);
    ctx->mutex_cal_buffering = nullptr;
  }
  if (ctx->mutex_cal_transaction != nullptr) {
    (void)CloseHandle(ctx->mutex_cal_transaction);
    // With the handle cleared, a later lock call is refused by the null test in Lock.
    ctx->mutex_cal_transaction = nullptr;
  }
  // Still the timeout code when the thread ended late, although the thread is joined by now.
  return result;
}

int32_t CAL_LockTransaction(CAL_Context* ctx, const char* oper) {
  return Lock(ctx, &CAL_Context::mutex_cal_transaction, kTransaction, "CAL_LockTransaction",
              oper);
}

int32_t CAL_UnLockTransaction(CAL_Context* ctx, const char* oper) {
  return Unlock(ctx, &CAL_Context::mutex_cal_transaction, kTransaction, "CAL_UnLockTransaction",
                oper);
}

// The maintenance thread does not take this lock, so holding it does not delay the temperature
// poll.
int32_t CAL_LockBuffering(CAL_Context* ctx, const char* oper) {
  return Lock(ctx, &CAL_Context::mutex_cal_buffering, kBuffering, "CAL_LockBuffering", oper);
}

int32_t CAL_UnLockBuffering(CAL_Context* ctx, const char* oper) {
  return Unlock(ctx, &CAL_Context::mutex_cal_buffering, kBuffering, "CAL_UnLockBuffering", oper);
}

// Takes neither CAL lock itself. The result is carried through the chain: a failure in the
// temperature layer skips the cross-layer, correction and user-set steps, while the sensor
// defaults already applied are not undone.
int32_t CAL_Common_DeviceInitToDefaults(CAL_Context* ctx) {
  if (ctx == nullptr) {
    Fatal("ctx is NULL", "CAL_Common_DeviceInitToDefaults", kLineDeviceInitToDefaults);
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t result = GC_ERR_SUCCESS;
  if (result == 0 && ctx->SAL_ctx.handlers.DeviceInitToDefaults != nullptr) {
    result = ctx->SAL_ctx.handlers.DeviceInitToDefaults(&ctx->SAL_ctx);
  }
  if (result == 0 && ctx->TAL_ctx.handlers.DeviceInitToDefaults != nullptr) {
    result = ctx->TAL_ctx.handlers.DeviceInitToDefaults(&ctx->TAL_ctx);
  }
  if (result == 0 && ctx->SCM_ctx.handlers.DeviceInitToDefaults != nullptr) {
    result = ctx->SCM_ctx.handlers.DeviceInitToDefaults(&ctx->SCM_ctx);
  }
  if (result == 0 && ctx->CHF_ctx.handlers.DeviceInitToDefaults != nullptr) {
    result = ctx->CHF_ctx.handlers.DeviceInitToDefaults(&ctx->CHF_ctx);
  }
  // USL_StandIn_Fill_Handlers leaves this slot alone, so with that handler set in a zeroed context
  // the step is skipped.
  if (result == 0 && ctx->USL_ctx.handlers.DeviceInitToDefaults != nullptr) {
    result = ctx->USL_ctx.handlers.DeviceInitToDefaults(&ctx->USL_ctx);
  }
  if (result != GC_ERR_SUCCESS) {
    Fatal("Expected GC_ERR_SUCCESS", "CAL_Common_DeviceInitToDefaults",
          kLineDeviceInitToDefaults);
  }
  return result;
}

int32_t CAL_Common_U3VTransparentResults(CAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) {
    Fatal("ctx is NULL", "CAL_Common_U3VTransparentResults", kLineU3VTransparentResults);
    return GC_ERR_INVALID_PARAMETER;
  }
  // An empty slot counts as success, while a failure of an installed handler is logged and
  // returned.
  if (ctx->DAL_ctx.handlers.SetU3VTransparentResults == nullptr) return GC_ERR_SUCCESS;
  const int32_t result = ctx->DAL_ctx.handlers.SetU3VTransparentResults(&ctx->DAL_ctx, value);
  if (result != GC_ERR_SUCCESS) {
    Fatal("Expected GC_ERR_SUCCESS", "CAL_Common_U3VTransparentResults",
          kLineU3VTransparentResults);
  }
  return result;
}

// Wakes every 10 ms to look at the stop flag and polls the temperature layer about every 500 ms,
// which is some 50 steps. The timer restarts after a poll has finished, so the time spent in the
// poll adds to the period.
void* CAL_Maintenance_Thread(void* argument) {
  auto* ctx = static_cast<CAL_Context*>(argument);
  if (ctx == nullptr) {
    KV_LOG(KV_DL_FATAL, "CAL_Maintenance_Thread error: ctx is NULL\n");
    return reinterpret_cast<void*>(static_cast<intptr_t>(GC_ERR_NOT_INITIALIZED));
  }
  // The first round polls at once; later rounds once the timer expired.
  bool due = true;
  TimeoutTimer poll_timer{};
  while (StopFlag(ctx).load(std::memory_order_acquire) == 0) {
    if (due || TimeoutTimer_IsExpired(&poll_timer)) {
      due = false;
      // Keeps the poll from overlapping other holders of the transaction lock. When the lock is
      // not obtained the poll is skipped and the timer still restarts, so the next attempt comes a
      // full period later.
      if (CAL_LockTransaction(ctx, "CAL_Maintenance_Thread") == GC_ERR_SUCCESS) {
        if (ctx->TAL_ctx.handlers.DeviceTemperatureControlPoll != nullptr) {
          // The cooling logs what the camera refused and is polled again
          // at the next period.
          kv_discard(
              ctx->TAL_ctx.handlers.DeviceTemperatureControlPoll(&ctx->TAL_ctx, GetTickCount()));
        }
        // releasing the lock this thread took just above cannot fail; a
        // failure is logged inside and the next round locks afresh
        (void)CAL_UnLockTransaction(ctx, "CAL_Maintenance_Thread");
      }
      (void)TimeoutTimer_Start(&poll_timer, CAL_TEMPERATURE_POLL_MS);  // start tick not needed
    }
    // The short step bounds how long an idle thread takes to notice a stop; sleeping the whole 500
    // ms would make CAL_Stop wait that much longer.
    Sleep(CAL_MAINTENANCE_STEP_MS);
  }
  // Must stay the last use of the context: once CAL_Stop sees 0 it joins the thread, and the owner
  // may then free the context.
  RunningFlag(ctx).store(0, std::memory_order_release);
  return nullptr;
}
