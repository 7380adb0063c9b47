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
//
// A poll rule (KvPollRule) changes what the wait does for one poll: the order
// of the bound test and the done test, the pause between tries, a window of
// its own in place of the operation timer, and whether the time-out message
// is logged. The default rule is the behaviour described above.
#pragma once

#include <cstdint>

#include "platform/timeout_timer.h"

inline constexpr uint32_t KV_HARDWARE_WAIT_DEFAULT_MS = 5000;

// When the bound is tested against the result of a try.
enum KvPollOrder : uint8_t {
  // A try that finds the hardware ready ends the wait even after the bound
  // has passed; the bound is tested only after a try that found it busy.
  KV_POLL_READ_FIRST = 0,
  // The bound is tested after every try and before its result is looked at:
  // a passed bound answers -1011 even when that try found the hardware ready.
  KV_POLL_TIMER_FIRST = 1,
};

// What the wait does between two tries.
enum KvPollPause : uint8_t {
  KV_POLL_PAUSE_YIELD = 0,  // Sleep(0)
  KV_POLL_PAUSE_NONE = 1,   // tries again at once
  KV_POLL_PAUSE_1MS = 2,    // Sleep(1)
  KV_POLL_PAUSE_10MS = 3,   // Sleep(10)
};

struct KvPollRule {
  KvPollOrder order;
  KvPollPause pause;
  // 0: the caller's operation timer when armed, else the own bound of
  // KV_HARDWARE_WAIT_DEFAULT_MS; otherwise an own window of this many
  // milliseconds started when the wait begins.
  uint32_t window_ms;
  // 1: a time-out logs "kvFGenTL Error Timeout after %dms in fn:%s\n";
  // 0: it answers -1011 silently (the caller logs its own words).
  uint8_t log_timeout;
};

// Read first, a yield between tries, the operation timer, the message.
inline constexpr KvPollRule KV_POLL_RULE_DEFAULT = {KV_POLL_READ_FIRST, KV_POLL_PAUSE_YIELD, 0, 1};

// Kept where it was begun: bound may point at own.
struct KvHardwareWait {
  const TimeoutTimer* bound;  // the timer in force: op_timer or own
  TimeoutTimer own;
  const char* function;       // named in the time-out message
  KvPollPause pause;          // between tries
  uint8_t log_timeout;        // 1: the time-out is logged
};

// Starts a wait for the named function. op_timer may be null or disarmed.
void KvHardwareWait_Begin(KvHardwareWait* wait, const TimeoutTimer* op_timer,
                          const char* function);
// Starts a wait under a rule (null: the default rule): its window, pause and
// logging; the order is the poll's business (KvHardwareWait_Poll).
void KvHardwareWait_BeginRule(KvHardwareWait* wait, const TimeoutTimer* op_timer,
                              const KvPollRule* rule, const char* function);
// 1 when the bound in force has passed, else 0.
[[nodiscard]] uint32_t KvHardwareWait_Expired(const KvHardwareWait* wait);
// Milliseconds since the bound in force started.
[[nodiscard]] uint32_t KvHardwareWait_ElapsedMs(const KvHardwareWait* wait);
// Called after a try that found the hardware not ready: 0 after yielding,
// when the caller may try again; -1011 with the time-out message when the
// bound has passed.
[[nodiscard]] int32_t KvHardwareWait_Next(KvHardwareWait* wait);
// The end of a wait whose bound has passed: logs the time-out message when
// the wait logs it and answers -1011.
[[nodiscard]] int32_t KvHardwareWait_TimedOut(const KvHardwareWait* wait);
// The wait's pause between two tries.
void KvHardwareWait_Pause(const KvHardwareWait* wait);

// The one poll: tries until attempt reports done or fails, under a rule.
// attempt(bool* done) answers a GenTL code; a non-zero code ends the wait
// with that code at once; otherwise the rule's order decides between done
// (0) and the bound (-1011), and the rule's pause comes before the next try.
// Under KV_POLL_TIMER_FIRST a try may find the hardware ready and still be
// answered -1011, so attempt should only look and leave acting on the result
// to the caller once the poll has answered 0.
template <typename Attempt>
[[nodiscard]] int32_t KvHardwareWait_Poll(const TimeoutTimer* op_timer, const char* function,
                            const KvPollRule& rule, Attempt&& attempt) {
  KvHardwareWait wait;
  KvHardwareWait_BeginRule(&wait, op_timer, &rule, function);
  for (;;) {
    bool done = false;
    const int32_t result = attempt(&done);
    if (result != 0) return result;
    if (rule.order == KV_POLL_TIMER_FIRST) {
      if (KvHardwareWait_Expired(&wait) != 0) return KvHardwareWait_TimedOut(&wait);
      if (done) return 0;
      KvHardwareWait_Pause(&wait);
      continue;
    }
    if (done) return 0;
    const int32_t next = KvHardwareWait_Next(&wait);
    if (next != 0) return next;
  }
}

// Tries until attempt reports done or fails, under the default rule: a
// non-zero code ends the wait with that code, done ends it with 0;
// otherwise KvHardwareWait_Next decides.
template <typename Attempt>
[[nodiscard]] int32_t KvHardwareWait_Until(const TimeoutTimer* op_timer, const char* function,
                             Attempt&& attempt) {
  return KvHardwareWait_Poll(op_timer, function, KV_POLL_RULE_DEFAULT,
                             static_cast<Attempt&&>(attempt));
}
