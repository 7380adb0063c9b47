// Time-out timers on GetTickCount and a short yielding wait.
#pragma once

#include <cstdint>

// 8 bytes, owned by its user. timeout 0 means disarmed (never expires).
struct TimeoutTimer {
  uint32_t start;
  uint32_t timeout;
};

// Every operation accepts a null timer; it then does nothing and returns 0.
[[nodiscard]] uint32_t TimeoutTimer_Start(TimeoutTimer* timer, uint32_t timeout_ms);
[[nodiscard]] uint32_t TimeoutTimer_MarkStart(TimeoutTimer* timer);
[[nodiscard]] uint32_t TimeoutTimer_ElapsedMs(const TimeoutTimer* timer);
[[nodiscard]] uint32_t TimeoutTimer_GetTimeout(const TimeoutTimer* timer);
[[nodiscard]] uint32_t TimeoutTimer_Disarm(TimeoutTimer* timer);
[[nodiscard]] uint32_t TimeoutTimer_IsArmed(const TimeoutTimer* timer);
// 1 when armed and strictly more than the time-out has elapsed.
[[nodiscard]] uint32_t TimeoutTimer_IsExpired(const TimeoutTimer* timer);

// Waits by yielding until more than ms milliseconds have passed; returns 0.
[[nodiscard]] uint32_t SleepYieldMs(uint32_t ms);
