/*
 * Runs a thread's tick reads and sleeps on an atomic millisecond counter. The constructor installs
 * the Tick and SleepFor callbacks for the calling thread; a sleep then goes through Advance, which
 * moves the counter and runs the listeners on the sleeping thread. With a real pace, Now adds the
 * steady clock's time since creation, and each sleep also really waits.
 */
#include "tests/support/fake_hw/virtual_clock.h"

#include <chrono>
#include <thread>

namespace fakehw {

VirtualClock::VirtualClock(uint32_t start_ms, uint32_t real_us_per_ms)
    : now_(start_ms), real_us_per_ms_(real_us_per_ms) {
  record_ = {Tick, SleepFor, this};
  previous_ = SetThreadClock(&record_);
}

// Clocks nested on one thread must end in reverse order and on that thread, as each puts back the
// one it found.
VirtualClock::~VirtualClock() { SetThreadClock(previous_); }

uint32_t VirtualClock::Now() const {
  if (real_us_per_ms_ == 0) return now_.load();
  const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - created_);
  return now_.load() + static_cast<uint32_t>(real.count());
}

DWORD VirtualClock::Tick(void* context) {
  return static_cast<VirtualClock*>(context)->Now();
}

void VirtualClock::SleepFor(void* context, DWORD ms) {
  auto* clock = static_cast<VirtualClock*>(context);
  clock->sleep_calls_.fetch_add(1);
  if (ms == 0) clock->yield_calls_.fetch_add(1);
  const uint32_t step = ms == 0 ? 1u : ms;
  clock->slept_.fetch_add(step);
  clock->Advance(step);
  if (clock->real_us_per_ms_ != 0) {
    // The real clock's sleep, not this clock's: other threads get their turn.
    std::this_thread::sleep_for(
        std::chrono::microseconds(uint64_t{step} * clock->real_us_per_ms_));
  }
}

void VirtualClock::Advance(uint32_t ms) {
  // Listeners run from a copy with listeners_lock_ released, so one may add or remove listeners
  // without deadlock; such a change takes effect at the next Advance.
  std::vector<std::function<void(uint32_t)>> copy;
  {
    std::lock_guard<std::mutex> guard(listeners_lock_);
    for (auto& entry : listeners_) copy.push_back(entry.second);
  }
  if (copy.empty()) {
    now_.fetch_add(ms);
    return;
  }
  for (uint32_t i = 0; i < ms; ++i) {
    now_.fetch_add(1);
    const uint32_t now = Now();
    for (auto& listener : copy) listener(now);
  }
}

int VirtualClock::AddListener(std::function<void(uint32_t)> listener) {
  std::lock_guard<std::mutex> guard(listeners_lock_);
  listeners_.emplace_back(next_id_, std::move(listener));
  return next_id_++;
}

void VirtualClock::RemoveListener(int id) {
  std::lock_guard<std::mutex> guard(listeners_lock_);
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    if (it->first == id) {
      listeners_.erase(it);
      return;
    }
  }
}

}  // namespace fakehw
