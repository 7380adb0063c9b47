// A virtual millisecond clock for the thread that creates it.
//
// While it lives, GetTickCount, Sleep and SleepYieldMs of the creating thread
// (and so every TimeoutTimer there) read this clock: Sleep(n) advances it by n
// at once, Sleep(0) by one millisecond so that yielding loops end, and every
// listener (for example a Board's delayed behaviours) runs at each
// millisecond it passes. Other threads and waits on handles keep the real
// clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/os_layer.h"

namespace fakehw {

class VirtualClock {
 public:
  explicit VirtualClock(uint32_t start_ms = 0);
  ~VirtualClock();
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  uint32_t Now() const { return now_.load(); }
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
  KvThreadClock record_;
  const KvThreadClock* previous_ = nullptr;
};

}  // namespace fakehw
