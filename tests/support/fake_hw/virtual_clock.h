// A virtual millisecond clock for the thread that creates it.
//
// While it lives, GetTickCount, Sleep and SleepYieldMs of the creating thread
// (and so every TimeoutTimer there) read this clock: Sleep(n) advances it by n
// at once, Sleep(0) by one millisecond so that yielding loops end, and every
// listener (for example a Board's delayed behaviours) runs at each
// millisecond it passes. Other threads and waits on handles keep the real
// clock.
//
// A clock with a real pace (real_us_per_ms above 0) also lets real time pass
// in every Sleep of its thread: that many microseconds for each virtual
// millisecond slept (Sleep(0) counts one). Code that waits for another
// thread on this thread's clock (a worker's start, a thread's end) then
// gives that thread a share of real time in proportion to the wait, while
// hardware waits still pass many times faster than real time. Such a clock
// also moves on with real time between its sleeps, so a loop that waits on
// a handle (a poll with a short time-out) and measures on this clock ends
// when its time is up; its listeners run only in the sleeps and advances.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/os_layer.h"

namespace fakehw {

class VirtualClock {
 public:
  explicit VirtualClock(uint32_t start_ms = 0, uint32_t real_us_per_ms = 0);
  ~VirtualClock();
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  uint32_t Now() const;
  // Advances by ms, running the listeners at every millisecond passed.
  void Advance(uint32_t ms);
  // Milliseconds slept through this clock so far (Sleep(0) counts 1).
  uint64_t slept_ms() const { return slept_.load(); }
  uint64_t sleep_calls() const { return sleep_calls_.load(); }
  // Calls of Sleep(0) among sleep_calls.
  uint64_t yield_calls() const { return yield_calls_.load(); }

  // A listener runs on the advancing thread with the new time; answers an id
  // for RemoveListener.
  int AddListener(std::function<void(uint32_t now)> listener);
  void RemoveListener(int id);

 private:
  static DWORD Tick(void* context);
  static void SleepFor(void* context, DWORD ms);

  std::atomic<uint32_t> now_;
  std::atomic<uint64_t> slept_{0};
  std::atomic<uint64_t> sleep_calls_{0};
  std::atomic<uint64_t> yield_calls_{0};
  std::mutex listeners_lock_;
  std::vector<std::pair<int, std::function<void(uint32_t)>>> listeners_;
  int next_id_ = 1;
  const uint32_t real_us_per_ms_;
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  KvThreadClock record_;
  const KvThreadClock* previous_ = nullptr;
};

}  // namespace fakehw
