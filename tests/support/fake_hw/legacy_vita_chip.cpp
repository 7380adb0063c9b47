// The VITA/PYTHON sensor chip of legacy USB 3.0 cameras (see the header).
#include "tests/support/fake_hw/legacy_vita_chip.h"

namespace fakehw {

// Models the chip's lock and training progress by counting status reads instead of measuring time:
// each counted read raises a poll count, which is checked against the behaviour's threshold to
// pick the answer. FPGA writes restart these counts, so the host has to poll again after
// reconfiguring. A new behaviour clears the three poll counts but keeps the training-started flag
// and the logs. The methods hold lock_ throughout, since they share these counts.
void LegacyVitaChip::SetBehaviour(const Behaviour& behaviour) {
  std::lock_guard<std::mutex> guard(lock_);
  behaviour_ = behaviour;
  dll_polls_ = 0;
  pll_polls_ = 0;
  training_polls_ = 0;
}

std::vector<uint16_t> LegacyVitaChip::clock_settings() const {
  std::lock_guard<std::mutex> guard(lock_);
  return clock_settings_;
}

int LegacyVitaChip::trainings() const {
  std::lock_guard<std::mutex> guard(lock_);
  return trainings_;
}

void LegacyVitaChip::OnFpgaWrite(uint8_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  LogFpgaWrite(reg, value);
  switch (reg) {
    case kClockGeneratorRegister:
      // A new clock: the DLL and the sensor PLL lock again from the start.
      clock_settings_.push_back(value);
      dll_polls_ = 0;
      pll_polls_ = 0;
      break;
    case kSensorResetRegister:
      // Any value written restarts the PLL count alone; the DLL count carries on.
      pll_polls_ = 0;
      break;
    case kTrainingStartRegister:
      // Other values neither stop a started training nor reset its count; a repeated 1 begins the
      // polling again.
      if (value == 1) {
        training_started_ = true;
        training_polls_ = 0;
        ++trainings_;
      }
      break;
    default:
      break;
  }
}

bool LegacyVitaChip::OnFpgaRead(uint8_t reg, uint16_t* value) {
  std::lock_guard<std::mutex> guard(lock_);
  CountFpgaRead(reg);
  if (reg == kDllStatusRegister) {
    // Counted before the comparison, so the first read after a clock write is poll 1, not 0.
    ++dll_polls_;
    *value = Reached(dll_polls_, behaviour_.dll_lock_after) ? behaviour_.dll_locked_value
                                                            : behaviour_.dll_unlocked_value;
    return true;
  }
  if (reg == kTrainingStatusRegister) {
    // Reads before a start answer busy uncounted, so early polling cannot use up the threshold.
    if (!training_started_) {
      *value = behaviour_.training_busy_value;
      return true;
    }
    ++training_polls_;
    *value = Reached(training_polls_, behaviour_.training_done_after)
                 ? behaviour_.training_done_value
                 : behaviour_.training_busy_value;
    return true;
  }
  // The read was still counted, but *value is left untouched.
  return false;
}

void LegacyVitaChip::OnSensorWrite(uint16_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  LogSensorWrite(reg, value);
}

bool LegacyVitaChip::OnSensorRead(uint16_t reg, uint16_t* value) {
  std::lock_guard<std::mutex> guard(lock_);
  CountSensorRead(reg);
  if (reg == kPllLockRegister) {
    ++pll_polls_;
    *value = Reached(pll_polls_, behaviour_.pll_lock_after) ? behaviour_.pll_locked_value : 0;
    return true;
  }
  return false;
}

void LegacyVitaChip::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  DeviceState& s = *state;
  // The key is absent until the first clock write.
  if (!clock_settings_.empty()) s["lvita:clock"] = clock_settings_.back();
  s["lvita:training_started"] = training_started_ ? 1 : 0;
  s["lvita:dll:reads"] = dll_polls_;
  s["lvita:pll:reads"] = pll_polls_;
  s["lvita:training:reads"] = training_polls_;
  s["lvita:trainings"] = static_cast<uint64_t>(trainings_);
  AddReadCounts("lvita", state);
}

}  // namespace fakehw
