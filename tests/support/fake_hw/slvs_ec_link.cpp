/*
 * Models the receiver as a small state machine driven by register writes: start edges train the
 * link, and the reset bit gates the ready answer. The read handlers change nothing; they overlay
 * the computed bits on the stored value, so a test sees progress only through writes and the
 * board's clock. One mutex guards the counters, the lock state and the recorded lengths. The
 * install function ties an instance to a board unit.
 */
#include "tests/support/fake_hw/slvs_ec_link.h"

#include "tests/support/fake_hw/sensor_chip.h"

namespace fakehw {

SlvsEcLink::SlvsEcLink(const Options& options)
    : options_(options), locked_(options.initially_locked) {}

int SlvsEcLink::starts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return starts_;
}

bool SlvsEcLink::locked() const {
  std::lock_guard<std::mutex> guard(lock_);
  return locked_;
}

int SlvsEcLink::gtp_resets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return gtp_resets_;
}

bool SlvsEcLink::reset_held() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reset_held_;
}

std::vector<uint32_t> SlvsEcLink::packet_lengths_81() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lengths_81_;
}

std::vector<uint32_t> SlvsEcLink::packet_lengths_82() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lengths_82_;
}

void SlvsEcLink::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Every piece is written, 0 too, so that a link installed again on the
  // board replaces this one's state whole.
  DeviceState& s = *state;
  s["slvs:start_bit"] = start_written_ ? 1 : 0;
  s["slvs:locked"] = locked_ ? 1 : 0;
  // locked_at_ keeps the time of an earlier lock after a failed start, so an unlocked link reports
  // 0 here instead of that stale time.
  s["slvs:lock_time_ms"] = locked_ ? locked_at_ : 0;
  s["slvs:reset_held"] = reset_held_ ? 1 : 0;
  s["slvs:starts"] = static_cast<uint64_t>(starts_);
  s["slvs:gtp_resets"] = static_cast<uint64_t>(gtp_resets_);
}

void SlvsEcLink::OnInterfaceWrite(Board& board, uint32_t value) {
  const bool start = (value & StartMask()) != 0;
  // The chip is asked before our own lock is taken: it has a lock of its own.
  bool chip_operating = true;
  // The chip is optional: without one both conditions stay true and cannot block a lock.
  if (start && (options_.lock == Lock::kOutOfStandby || options_.needs_operating_chip) &&
      options_.chip) {
    chip_operating = !options_.chip->InStandby();
  }
  bool training_output = true;
  if (start && options_.training_output_mask != 0 && options_.chip) {
    training_output =
        (options_.chip->Reg(options_.training_output_address) & options_.training_output_mask) != 0;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Only a 0 to 1 change counts. With start_bit 1, writing 2, 2, 0, 2 gives two starts: the
  // repeated 2 is ignored and the 0 arms the next edge.
  const bool rising = start && !start_written_;
  start_written_ = start;
  if (!rising) return;
  ++starts_;
  switch (options_.lock) {
    case Lock::kAfterStarts:
      // With lock_after_starts 3, starts 1 and 2 leave the link unlocked, and starts 3, 4 and
      // later lock it.
      locked_ = starts_ >= options_.lock_after_starts;
      break;
    case Lock::kNever:
      locked_ = false;
      break;
    case Lock::kOutOfStandby:
      locked_ = chip_operating;
      break;
  }
  // The result of this start replaces the earlier one, so a start that fails a condition also
  // drops a lock held until now.
  locked_ = locked_ && training_output && (!options_.needs_operating_chip || chip_operating);
  // Each start that locks restarts the ready delay, even if the link was locked before.
  if (locked_) locked_at_ = board.Now();
}

uint32_t SlvsEcLink::InterfaceRead(uint32_t stored) const {
  std::lock_guard<std::mutex> guard(lock_);
  return (stored & ~StartMask()) | (locked_ ? StartMask() : 0u);
}

void SlvsEcLink::OnControlWrite(uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  const bool hold = (value & kSlvsEcReadyBit) != 0;
  // The pulse is counted on release: writing the bit as 1, 1, 0, 0 adds one. The lock and its time
  // stay untouched, so ready can return right after the release.
  if (reset_held_ && !hold) ++gtp_resets_;
  reset_held_ = hold;
}

uint32_t SlvsEcLink::ControlRead(Board& board, uint32_t stored) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Locked at 100 with a delay of 20, the bit first reads 1 at 120. An initially locked link
  // counts from clock 0.
  const bool ready = !options_.never_ready && locked_ && !reset_held_ &&
                     board.Now() - locked_at_ >= options_.ready_delay_ms;
  return (stored & ~kSlvsEcReadyBit) | (ready ? kSlvsEcReadyBit : 0u);
}

void SlvsEcLink::OnPacketLength(uint32_t address, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  (address == kRegSlvsEcPacketLength1 ? lengths_81_ : lengths_82_).push_back(value);
}

std::shared_ptr<SlvsEcLink> InstallSlvsEcLink(Board& board, uint32_t unit,
                                              const SlvsEcLink::Options& options) {
  auto link = std::make_shared<SlvsEcLink>(options);
  // Each handler holds a shared pointer, so the link lives on while the board keeps its handlers,
  // even if the caller drops the returned one.
  board.OnWrite(unit, kRegSensorInterface,
                [link](Board& b, uint32_t value) { link->OnInterfaceWrite(b, value); });
  board.OnRead(unit, kRegSensorInterface,
               [link](Board&, uint32_t stored) { return link->InterfaceRead(stored); });
  board.OnWrite(unit, kRegSlvsEcControl,
                [link](Board&, uint32_t value) { link->OnControlWrite(value); });
  board.OnRead(unit, kRegSlvsEcControl,
               [link](Board& b, uint32_t stored) { return link->ControlRead(b, stored); });
  for (uint32_t address : {kRegSlvsEcPacketLength1, kRegSlvsEcPacketLength2}) {
    board.OnWrite(unit, address,
                  [link, address](Board&, uint32_t value) { link->OnPacketLength(address, value); });
  }
  board.AddStateSource([link](DeviceState* state) { link->AddState(state); });
  return link;
}

}  // namespace fakehw
