/*
 * Keeps a polling loop on hardware from running without end. A begin call settles which timer
 * bounds the wait and takes the pause and logging choices from the rule; the polling code then
 * alternates its own tries with calls that test the bound and pause. Begin has to come first,
 * because the later calls read the bound it sets.
 */
#include "platform/hardware_wait.h"

#include "Include/kvFGenTL/GenTL_codes.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

void KvHardwareWait_Begin(KvHardwareWait* wait, const TimeoutTimer* op_timer,
                          const char* function) {
  KvHardwareWait_BeginRule(wait, op_timer, nullptr, function);
}

void KvHardwareWait_BeginRule(KvHardwareWait* wait, const TimeoutTimer* op_timer,
                              const KvPollRule* rule, const char* function) {
  if (wait == nullptr) return;
  const KvPollRule& in_force = rule != nullptr ? *rule : KV_POLL_RULE_DEFAULT;
  wait->function = function != nullptr ? function : "";
  wait->pause = in_force.pause;
  wait->log_timeout = in_force.log_timeout;
  if (in_force.window_ms != 0) {
    // The answer is the start tick, which the timer itself now holds.
    (void)TimeoutTimer_Start(&wait->own, in_force.window_ms);
    // bound now points into this same object, so a copy of the struct would still look at the
    // original's timer.
    wait->bound = &wait->own;
    return;
  }
  // An armed operation timer is shared, not restarted: with 5000 ms armed and 4200 already spent,
  // this wait gets the remaining 800. The timer must outlive the wait.
  if (TimeoutTimer_IsArmed(op_timer) != 0) {
    wait->own = TimeoutTimer{0, 0};
    wait->bound = op_timer;
    return;
  }
  // The answer is the start tick, which the timer itself now holds.
  (void)TimeoutTimer_Start(&wait->own, KV_HARDWARE_WAIT_DEFAULT_MS);
  wait->bound = &wait->own;
}

uint32_t KvHardwareWait_Expired(const KvHardwareWait* wait) {
  return wait != nullptr ? TimeoutTimer_IsExpired(wait->bound) : 0;
}

uint32_t KvHardwareWait_ElapsedMs(const KvHardwareWait* wait) {
  return wait != nullptr ? TimeoutTimer_ElapsedMs(wait->bound) : 0;
}

int32_t KvHardwareWait_Next(KvHardwareWait* wait) {
  if (wait == nullptr) return GC_ERR_INVALID_PARAMETER;
  // Tested before the pause, so a wait whose bound has passed returns without another sleep.
  if (KvHardwareWait_Expired(wait) != 0) return KvHardwareWait_TimedOut(wait);
  KvHardwareWait_Pause(wait);
  return 0;
}

int32_t KvHardwareWait_TimedOut(const KvHardwareWait* wait) {
  if (wait != nullptr && wait->log_timeout != 0) {
    KV_LOG(KV_DL_FATAL, "kvFGenTL Error Timeout after %dms in fn:%s\n",
           static_cast<int>(KvHardwareWait_ElapsedMs(wait)), wait->function);
  }
  return GC_ERR_TIMEOUT;
}

void KvHardwareWait_Pause(const KvHardwareWait* wait) {
  const KvPollPause pause = wait != nullptr ? wait->pause : KV_POLL_PAUSE_YIELD;
  switch (pause) {
    case KV_POLL_PAUSE_NONE:
      return;
    case KV_POLL_PAUSE_1MS:
      Sleep(1);
      return;
    case KV_POLL_PAUSE_10MS:
      Sleep(10);
      return;
    case KV_POLL_PAUSE_YIELD:
    // A value outside the enum yields too.
    default:
      Sleep(0);
      return;
  }
}
