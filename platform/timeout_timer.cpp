#include "platform/timeout_timer.h"

#include "platform/os_layer.h"

uint32_t TimeoutTimer_Start(TimeoutTimer* timer, uint32_t timeout_ms) {
  if (timer == nullptr) {
    return 0;
  }
  const uint32_t now = GetTickCount();
  timer->start = now;
  timer->timeout = timeout_ms;
  return now;
}

uint32_t TimeoutTimer_MarkStart(TimeoutTimer* timer) {
  if (timer == nullptr) {
    return 0;
  }
  const uint32_t now = GetTickCount();
  timer->start = now;
  return now;
}

uint32_t TimeoutTimer_ElapsedMs(const TimeoutTimer* timer) {
  if (timer == nullptr) {
    return 0;
  }
  // Unsigned 32-bit difference: correct across the tick count's wrap.
  return static_cast<uint32_t>(GetTickCount() - timer->start);
}

uint32_t TimeoutTimer_GetTimeout(const TimeoutTimer* timer) {
  if (timer == nullptr) {
    return 0;
  }
  return timer->timeout;
}

uint32_t TimeoutTimer_Disarm(TimeoutTimer* timer) {
  if (timer == nullptr) {
    return 0;
  }
  timer->timeout = 0;
  return 0;
}

uint32_t TimeoutTimer_IsArmed(const TimeoutTimer* timer) {
  if (timer == nullptr) {
    return 0;
  }
  return timer->timeout != 0 ? 1 : 0;
}

uint32_t TimeoutTimer_IsExpired(const TimeoutTimer* timer) {
  if (timer == nullptr || timer->timeout == 0) {
    return 0;
  }
  return timer->timeout < TimeoutTimer_ElapsedMs(timer) ? 1 : 0;
}

uint32_t SleepYieldMs(uint32_t ms) {
  const uint32_t start = GetTickCount();
  // Ends at the first reading more than ms after the start; with ms = 0 that
  // is the next tick, so the call always returns.
  while (static_cast<uint32_t>(GetTickCount() - start) <= ms) {
    Sleep(0);
  }
  return 0;
}
