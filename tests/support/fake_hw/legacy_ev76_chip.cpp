// The EV76C560/EV76C570 sensor chip of legacy USB 3.0 cameras (see the
// header).
#include "tests/support/fake_hw/legacy_ev76_chip.h"

namespace fakehw {

// Behaviour and counts change under one lock, so no read mixes the new limits with the old counts.
// The traffic log is not cleared here.
void LegacyEv76Chip::SetBehaviour(const Behaviour& behaviour) {
  std::lock_guard<std::mutex> guard(lock_);
  behaviour_ = behaviour;
  dll_polls_ = 0;
  status_polls_ = 0;
  dll_starts_ = 0;
  resets_ = 0;
}

int LegacyEv76Chip::dll_starts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dll_starts_;
}

int LegacyEv76Chip::generator_resets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return resets_;
}

void LegacyEv76Chip::OnFpgaWrite(uint8_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  LogFpgaWrite(reg, value);
  if (reg != kDllControlRegister) return;
  if (value == kDllStart) {
    // A new attempt: the DLL locks again from its first poll.
    ++dll_starts_;
    dll_polls_ = 0;
  } else if (value == kGeneratorReset) {
    // A reset leaves dll_polls_ running; only a DLL start begins the count again.
    ++resets_;
  }
}

bool LegacyEv76Chip::OnFpgaRead(uint8_t reg, uint16_t* value) {
  std::lock_guard<std::mutex> guard(lock_);
  CountFpgaRead(reg);
  if (reg != kDllStatusRegister) return false;
  // Returns before dll_polls_ moves, so a fixed clock keeps that count still while CountFpgaRead
  // goes on counting.
  if (behaviour_.fixed_clock) {
    *value = 0;
    return true;
  }
  ++dll_polls_;
  // Resets add up across attempts. Reads made too early still count as polls: with dll_lock_after
  // 3 and three reads already done, the first read after the last needed reset shows the lock.
  const bool may_lock = static_cast<uint32_t>(resets_) >= behaviour_.resets_before_lock;
  const bool locked = may_lock && Reached(dll_polls_, behaviour_.dll_lock_after);
  *value = locked ? behaviour_.dll_locked_value : behaviour_.dll_unlocked_value;
  return true;
}

void LegacyEv76Chip::OnSensorWrite(uint16_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  LogSensorWrite(reg, value);
  if (reg == kSequencerRegister) status_polls_ = 0;
}

bool LegacyEv76Chip::OnSensorRead(uint16_t reg, uint16_t* value) {
  std::lock_guard<std::mutex> guard(lock_);
  CountSensorRead(reg);
  if (reg != kStatusRegister) return false;
  ++status_polls_;
  // With busy_polls 2, reads 1 and 2 show the bit and read 3 clears it; with 0 it never shows.
  // kNever is tested apart so that it holds whatever the count.
  const bool busy = behaviour_.busy_polls == kNever || status_polls_ <= behaviour_.busy_polls;
  *value = busy ? static_cast<uint16_t>(behaviour_.status_value | kBusyBit)
                : static_cast<uint16_t>(behaviour_.status_value & ~kBusyBit);
  return true;
}

void LegacyEv76Chip::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  DeviceState& s = *state;
  s["lev76:dll:reads"] = dll_polls_;
  s["lev76:status:reads"] = status_polls_;
  s["lev76:dll:starts"] = static_cast<uint64_t>(dll_starts_);
  s["lev76:generator:resets"] = static_cast<uint64_t>(resets_);
  AddReadCounts("lev76", state);
}

}  // namespace fakehw
