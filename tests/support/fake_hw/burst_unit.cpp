/*
 * Simulates a burst control register whose busy bits expire with the board's clock. A write stores
 * the on bit and count and may start one of two busy timers; a read combines the stored bits, the
 * trigger number and whichever timers still run. No timer fires by itself: a bit past its end is
 * cleared by the next read. One mutex guards the state shared by the behaviours and the test's
 * calls.
 */
#include "tests/support/fake_hw/burst_unit.h"

#include <string>

namespace fakehw {

namespace {

// What a read keeps of the last word: bit 0 and the count.
constexpr uint32_t kWrittenBits = kBurstOn | (kBurstCountMask << kBurstCountShift);

}  // namespace

// A time of 0 clears the bit. With kBurstUnitNeverClears the computed end is meaningless, so IsSet
// must test forever first.
void BurstUnit::Start(Busy* busy, uint32_t ms, uint32_t now) {
  busy->set = ms != 0;
  busy->forever = ms == kBurstUnitNeverClears;
  busy->until = now + ms;
}

// With until 5 and now 0xFFFFFFFB the distance is 10, so the bit stays set across the wrap. Finite
// times must stay below 2^31 ms to count as ahead.
bool BurstUnit::IsSet(Busy* busy, uint32_t now) {
  // The clock may wrap: compare the distance, not the values.
  if (busy->set && !busy->forever && static_cast<int32_t>(busy->until - now) <= 0) {
    // Clearing is lasting; otherwise the distance would turn positive again once the clock had
    // moved half its range past the end.
    busy->set = false;
  }
  return busy->set;
}

void BurstUnit::Hold(uint32_t mask, uint32_t ms) {
  // Read before taking lock_: behaviours take it while holding the board's lock, and calling the
  // board with it held could reverse that order and deadlock.
  const uint32_t now = board_.Now();
  std::lock_guard<std::mutex> guard(lock_);
  if ((mask & kBurstSetupBusy) != 0) Start(&setup_, ms, now);
  if ((mask & kBurstEndBusy) != 0) Start(&end_, ms, now);
}

void BurstUnit::SetTriggerNumber(uint32_t number) {
  std::lock_guard<std::mutex> guard(lock_);
  trigger_number_ = number & kBurstTriggerMask;
}

void BurstUnit::SetOptions(const Options& options) {
  std::lock_guard<std::mutex> guard(lock_);
  options_ = options;
}

std::vector<uint32_t> BurstUnit::words() const {
  std::lock_guard<std::mutex> guard(lock_);
  return words_;
}

bool BurstUnit::burst_on() const {
  std::lock_guard<std::mutex> guard(lock_);
  return (last_ & kBurstOn) != 0;
}

uint32_t BurstUnit::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return (last_ >> kBurstCountShift) & kBurstCountMask;
}

int BurstUnit::reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reads_;
}

int BurstUnit::busy_reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return busy_reads_;
}

void BurstUnit::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Every piece is written, 0 too, so that a unit installed again on the
  // board replaces this one's state whole.
  DeviceState& s = *state;
  s["burst:word"] = last_;
  s["burst:trigger"] = trigger_number_;
  const auto busy = [&s](const std::string& name, const Busy& bit) {
    s["burst:" + name] = !bit.set ? 0 : bit.forever ? 2 : 1;
    // An ended or cleared bit reports 0, so a stale end never makes two snapshots differ.
    s["burst:" + name + "_until_ms"] = bit.set && !bit.forever ? bit.until : 0;
  };
  busy("setup_busy", setup_);
  busy("end_busy", end_);
  s["burst:reads"] = static_cast<uint64_t>(reads_);
  s["burst:busy_reads"] = static_cast<uint64_t>(busy_reads_);
}

void BurstUnit::OnWord(uint32_t word, uint32_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  words_.push_back(word);
  last_ = word & kWrittenBits;
  if ((word & kBurstOn) != 0) {
    // Skipped for 0, since Start would then clear a bit that Hold has set.
    if (options_.setup_busy_ms != 0) Start(&setup_, options_.setup_busy_ms, now);
  } else if (options_.end_busy_ms != 0) {
    Start(&end_, options_.end_busy_ms, now);
  }
}

uint32_t BurstUnit::Status(uint32_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  ++reads_;
  uint32_t busy = 0;
  if (IsSet(&setup_, now)) busy |= kBurstSetupBusy;
  if (IsSet(&end_, now)) busy |= kBurstEndBusy;
  if (busy != 0) ++busy_reads_;
  // Count 5 on, trigger 3 and setup busy give 0xB | 0x6000 | 0x2000000 = 0x200600B.
  return last_ | (trigger_number_ << kBurstTriggerShift) | busy;
}

std::shared_ptr<BurstUnit> InstallBurstUnit(Board& board, uint32_t unit,
                                            const BurstUnit::Options& options) {
  // The three lambdas share ownership, so the unit outlives the caller's pointer while the board
  // holds them.
  auto burst = std::make_shared<BurstUnit>(board, options);
  board.OnWrite(unit, kBurstUnitRegister,
                [burst](Board& b, uint32_t value) { burst->OnWord(value, b.Now()); });
  board.OnRead(unit, kBurstUnitRegister,
               [burst](Board& b, uint32_t) { return burst->Status(b.Now()); });
  board.AddStateSource([burst](DeviceState* state) { burst->AddState(state); });
  return burst;
}

}  // namespace fakehw
