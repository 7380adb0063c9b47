#include "tests/support/fake_hw/virtual_clock.h"

namespace fakehw {

VirtualClock::VirtualClock(uint32_t start_ms) : now_(start_ms) {
  record_ = {Tick, SleepFor, this};
  previous_ = SetThreadClock(&record_);
}

VirtualClock::~VirtualClock() { SetThreadClock(previous_); }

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
}

void VirtualClock::Advance(uint32_t ms) {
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
    const uint32_t now = now_.fetch_add(1) + 1;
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
