// The bounded wait for a hardware condition (a status bit, a latch, a port
// that reports busy): the caller tries, and between tries asks this wait
// whether to go on.
//
// The bound is the caller's operation timer when it is armed (the feature
// bridge arms it for every feature access), else a bound of its own of
// KV_HARDWARE_WAIT_DEFAULT_MS, the same time the bridge arms, so that a wait
// started outside a feature access (camera set-up, sensor enable) still
// ends. When the bound has passed the wait logs
// "kvFGenTL Error Timeout after %dms in fn:%s\n" at severity 4 and answers
// -1011 (GC_ERR_TIMEOUT).
//
// Between tries the wait yields once (Sleep(0)), so a per-thread virtual
// clock moves on by a millisecond per try.
#pragma once

#include <cstdint>

#include "platform/timeout_timer.h"

inline constexpr uint32_t KV_HARDWARE_WAIT_DEFAULT_MS = 5000;

// Kept where it was begun: bound may point at own.
struct KvHardwareWait {
  const TimeoutTimer* bound;  // the timer in force: op_timer or own
  TimeoutTimer own;
  const char* function;       // named in the time-out message
};

// Starts a wait for the named function. op_timer may be null or disarmed.
void KvHardwareWait_Begin(KvHardwareWait* wait, const TimeoutTimer* op_timer,
                          const char* function);
// 1 when the bound in force has passed, else 0.
uint32_t KvHardwareWait_Expired(const KvHardwareWait* wait);
// Milliseconds since the bound in force started.
uint32_t KvHardwareWait_ElapsedMs(const KvHardwareWait* wait);
// Called after a try that found the hardware not ready: 0 after yielding,
// when the caller may try again; -1011 with the time-out message when the
// bound has passed.
int32_t KvHardwareWait_Next(KvHardwareWait* wait);

// Tries until attempt reports done or fails. attempt(bool* done) answers a
// GenTL code; a non-zero code ends the wait with that code, done ends it
// with 0; otherwise KvHardwareWait_Next decides.
template <typename Attempt>
int32_t KvHardwareWait_Until(const TimeoutTimer* op_timer, const char* function,
                             Attempt&& attempt) {
  KvHardwareWait wait;
  KvHardwareWait_Begin(&wait, op_timer, function);
  for (;;) {
    bool done = false;
    const int32_t result = attempt(&done);
    if (result != 0) return result;
    if (done) return 0;
    const int32_t next = KvHardwareWait_Next(&wait);
    if (next != 0) return next;
  }
}
