// The CMV sensor chip of legacy USB 3.0 cameras (see the header).
#include "tests/support/fake_hw/legacy_cmv_chip.h"

#include <algorithm>

namespace fakehw {

// Picks the training script for the current attempt; callers hold the lock. Attempt 1 uses entry
// 0, and attempts past the end repeat the last entry: with two entries, attempt 3 uses entry 1
// again.
const LegacyCmvChip::Training& LegacyCmvChip::Attempt() const {
  if (trainings_ == 0 || behaviour_.trainings.empty()) return behaviour_.default_training;
  const size_t index =
      std::min(static_cast<size_t>(trainings_ - 1), behaviour_.trainings.size() - 1);
  return behaviour_.trainings[index];
}

void LegacyCmvChip::SetBehaviour(const Behaviour& behaviour) {
  std::lock_guard<std::mutex> guard(lock_);
  behaviour_ = behaviour;
  // The counters restart so that the new script runs from its first entry. The recorded clock
  // settings are kept.
  dll_polls_ = 0;
  training_polls_ = 0;
  trainings_ = 0;
}

std::vector<uint16_t> LegacyCmvChip::clock_settings() const {
  std::lock_guard<std::mutex> guard(lock_);
  return clock_settings_;
}

int LegacyCmvChip::trainings() const {
  std::lock_guard<std::mutex> guard(lock_);
  return trainings_;
}

void LegacyCmvChip::OnFpgaWrite(uint8_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  LogFpgaWrite(reg, value);
  if (reg == kClockGeneratorRegister) {
    // A new clock: the DLL locks again from the start.
    clock_settings_.push_back(value);
    dll_polls_ = 0;
  } else if (reg == kTrainingStartRegister && value == 1) {
    // Writing 1 starts an attempt; other values are just logged. The poll count restarts with it,
    // so done_after counts the reads of one attempt.
    ++trainings_;
    training_polls_ = 0;
  }
}

bool LegacyCmvChip::OnFpgaRead(uint8_t reg, uint16_t* value) {
  std::lock_guard<std::mutex> guard(lock_);
  // Counted before the switch, so reads of registers the chip does not answer are counted too.
  CountFpgaRead(reg);
  switch (reg) {
    case kDllStatusRegister:
      // The read is counted first, so the comparison includes it.
      ++dll_polls_;
      *value = Reached(dll_polls_, behaviour_.dll_lock_after) ? behaviour_.dll_locked_value
                                                              : behaviour_.dll_unlocked_value;
      return true;
    case kTrainingStatusRegister: {
      const Training& attempt = Attempt();
      // Before the first start the status stays busy, and these reads do not count as training
      // polls.
      if (trainings_ == 0) {
        *value = attempt.busy_value;
        return true;
      }
      ++training_polls_;
      *value = Reached(training_polls_, attempt.done_after) ? attempt.done_value
                                                            : attempt.busy_value;
      return true;
    }
    // The result words follow the current attempt, whether or not its status has reached done.
    case kResultWordARegister:
      *value = Attempt().word_a;
      return true;
    case kResultWordBRegister:
      *value = Attempt().word_b;
      return true;
    default:
      return false;
  }
}

void LegacyCmvChip::OnSensorWrite(uint16_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  LogSensorWrite(reg, value);
}

bool LegacyCmvChip::OnSensorRead(uint16_t reg, uint16_t* /*value*/) {
  std::lock_guard<std::mutex> guard(lock_);
  CountSensorRead(reg);
  // The chip gives no sensor value of its own; it only counts the read.
  return false;
}

void LegacyCmvChip::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  DeviceState& s = *state;
  // The entry is absent until a clock has been written, which keeps "not set" apart from a setting
  // of 0.
  if (!clock_settings_.empty()) s["lcmv:clock"] = clock_settings_.back();
  s["lcmv:dll:reads"] = dll_polls_;
  s["lcmv:training:reads"] = training_polls_;
  s["lcmv:trainings"] = static_cast<uint64_t>(trainings_);
  AddReadCounts("lcmv", state);
}

}  // namespace fakehw
