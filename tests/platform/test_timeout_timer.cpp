/*
 * Tests the millisecond timer and SleepYieldMs against the running tick count. Instead of waiting,
 * most timer tests move the public start field back or ahead, so long intervals cost no real time;
 * one test and the sleep tests do let time pass. The rules checked are that a timer expires
 * strictly after its timeout, that a timeout of 0 means disarmed, and that elapsed time is a
 * 32-bit unsigned difference.
 */
#include "platform/timeout_timer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/os_layer.h"

namespace timeout_timer_test {

namespace {

// Sets the timer so that exactly elapsed_ms have passed and reads IsExpired
// within the same tick. Retries when the tick count moves in between.
uint32_t ExpiredAtExactElapsed(uint32_t timeout_ms, uint32_t elapsed_ms) {
  TimeoutTimer timer{0, timeout_ms};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const uint32_t now = GetTickCount();
    // Unsigned subtraction wraps, so an elapsed time larger than the present tick count still
    // gives the right difference later.
    timer.start = now - elapsed_ms;
    const uint32_t expired = TimeoutTimer_IsExpired(&timer);
    // If the tick moved, the elapsed time may have been one more than asked for, and a case such
    // as timeout 100 with elapsed 100 could wrongly answer 1. Only a reading framed by equal ticks
    // counts.
    if (GetTickCount() == now) {
      return expired;
    }
  }
  ADD_FAILURE() << "tick count never held still for one check";
  // Matches neither 0 nor 1, so the caller's comparison fails too.
  return 0xFFFFFFFFu;
}

TEST(TimeoutTimer, NullTimerDoesNothingAndAnswersZero) {
  const std::vector<std::pair<std::string, std::function<uint32_t()>>> calls = {
      {"Start", [] { return TimeoutTimer_Start(nullptr, 100); }},
      {"MarkStart", [] { return TimeoutTimer_MarkStart(nullptr); }},
      {"ElapsedMs", [] { return TimeoutTimer_ElapsedMs(nullptr); }},
      {"GetTimeout", [] { return TimeoutTimer_GetTimeout(nullptr); }},
      {"Disarm", [] { return TimeoutTimer_Disarm(nullptr); }},
      {"IsArmed", [] { return TimeoutTimer_IsArmed(nullptr); }},
      {"IsExpired", [] { return TimeoutTimer_IsExpired(nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), 0u) << name;
  }
}

TEST(TimeoutTimer, StartRecordsNowAndTimeout) {
  TimeoutTimer timer{12345, 0};
  const uint32_t before = GetTickCount();
  const uint32_t started = TimeoutTimer_Start(&timer, 250);
  const uint32_t after = GetTickCount();
  EXPECT_LE(before, started);
  EXPECT_LE(started, after);
  EXPECT_EQ(timer.start, started);
  EXPECT_EQ(timer.timeout, 250u);
  EXPECT_EQ(TimeoutTimer_GetTimeout(&timer), 250u);
  EXPECT_EQ(TimeoutTimer_IsArmed(&timer), 1u);
  EXPECT_LT(TimeoutTimer_ElapsedMs(&timer), 60000u);
}

TEST(TimeoutTimer, ExpiresStrictlyAfterTheTimeout) {
  struct Case {
    uint32_t timeout;
    uint32_t elapsed;
    uint32_t expired;
  };
  // The pairs sit on both sides of the limit: at 100 of 100 ms the timer still runs, at 101 it has
  // expired. 0xFFFFFFFE is the largest timeout that can expire, because the elapsed time cannot
  // exceed 0xFFFFFFFF.
  const Case cases[] = {
      {100, 0, 0},   {100, 99, 0},   {100, 100, 0},     {100, 101, 1},
      {5, 5, 0},     {5, 6, 1},      {1, 1, 0},         {1, 2, 1},
      {60000, 60000, 0}, {60000, 60001, 1},
      {0xFFFFFFFEu, 0xFFFFFFFEu, 0}, {0xFFFFFFFEu, 0xFFFFFFFFu, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExpiredAtExactElapsed(c.timeout, c.elapsed), c.expired)
        << "timeout " << c.timeout << " elapsed " << c.elapsed;
  }
}

TEST(TimeoutTimer, DisarmedTimerNeverExpires) {
  TimeoutTimer timer{};
  // Starting with a timeout of 0 leaves the timer disarmed, so even a start far in the past must
  // not make it expire.
  TimeoutTimer_Start(&timer, 0);
  EXPECT_EQ(TimeoutTimer_IsArmed(&timer), 0u);
  timer.start = GetTickCount() - 0x80000000u;  // about 24 days ago
  EXPECT_EQ(TimeoutTimer_IsExpired(&timer), 0u);

  TimeoutTimer_Start(&timer, 10);
  timer.start = GetTickCount() - 100000;
  // Proves the timer had expired before Disarm, so the 0 read afterwards is the effect of
  // disarming.
  ASSERT_EQ(TimeoutTimer_IsExpired(&timer), 1u);
  EXPECT_EQ(TimeoutTimer_Disarm(&timer), 0u);
  EXPECT_EQ(TimeoutTimer_GetTimeout(&timer), 0u);
  EXPECT_EQ(TimeoutTimer_IsArmed(&timer), 0u);
  EXPECT_EQ(TimeoutTimer_IsExpired(&timer), 0u);
}

TEST(TimeoutTimer, MarkStartRestartsWithoutChangingTheTimeout) {
  TimeoutTimer timer{};
  TimeoutTimer_Start(&timer, 60000);
  // Puts the start 100 s back, beyond the 60 s timeout, so that MarkStart has an expired timer to
  // revive.
  timer.start = GetTickCount() - 100000;
  ASSERT_EQ(TimeoutTimer_IsExpired(&timer), 1u);

  const uint32_t before = GetTickCount();
  const uint32_t marked = TimeoutTimer_MarkStart(&timer);
  EXPECT_LE(before, marked);
  EXPECT_EQ(timer.start, marked);
  EXPECT_EQ(TimeoutTimer_GetTimeout(&timer), 60000u);
  EXPECT_EQ(TimeoutTimer_IsExpired(&timer), 0u);
  EXPECT_LT(TimeoutTimer_ElapsedMs(&timer), 60000u);
}

TEST(TimeoutTimer, ElapsedIsTheUnsignedDifferenceAcrossTheWrap) {
  // A start ahead of the tick count reads as the time since the previous
  // wrap of the 32-bit counter: nearly 2^32 ms, so an armed timer expires.
  TimeoutTimer timer{};
  TimeoutTimer_Start(&timer, 1000);
  timer.start = GetTickCount() + 10;
  // With start 10 ticks ahead the difference is -10, which is 0xFFFFFFF6 as an unsigned value;
  // ticks passing before the read raise it.
  EXPECT_GE(TimeoutTimer_ElapsedMs(&timer), 0xFFFFFFF6u);
  EXPECT_EQ(TimeoutTimer_IsExpired(&timer), 1u);
}

TEST(TimeoutTimer, RunningTimerExpiresOnlyAfterItsTimeHasPassed) {
  TimeoutTimer timer{};
  TimeoutTimer_Start(&timer, 5);
  // Kept apart from the timer so that the loop's limit and the final check measure time without
  // TimeoutTimer_ElapsedMs.
  const uint32_t started = timer.start;
  // Generous upper bound only so that a fault cannot hang the test.
  while (TimeoutTimer_IsExpired(&timer) == 0 &&
         GetTickCount() - started < 10000) {
    Sleep(1);
  }
  ASSERT_EQ(TimeoutTimer_IsExpired(&timer), 1u);
  // Expiry needs more than 5 ms, so at least 6 whole ticks must lie between start and now.
  EXPECT_GE(GetTickCount() - started, 6u);
}

TEST(SleepYieldMs, NeverReturnsBeforeMoreThanTheTimeHasPassed) {
  for (const uint32_t ms : {1u, 10u, 24u}) {
    const uint32_t before = GetTickCount();
    EXPECT_EQ(SleepYieldMs(ms), 0u);
    // The wait is strict like the timer's: for 10 ms the tick count must have advanced by at least
    // 11.
    EXPECT_GE(GetTickCount() - before, ms + 1) << "ms " << ms;
  }
}

TEST(SleepYieldMs, ZeroReturns) {
  const uint32_t before = GetTickCount();
  EXPECT_EQ(SleepYieldMs(0), 0u);
  EXPECT_LT(GetTickCount() - before, 10000u);
}

}  // namespace

}  // namespace timeout_timer_test
