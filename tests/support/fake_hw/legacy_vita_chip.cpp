// The VITA/PYTHON sensor chip of legacy USB 3.0 cameras (see the header).
#include "tests/support/fake_hw/legacy_vita_chip.h"

#include <algorithm>
#include <iterator>

namespace fakehw {

namespace {

template <typename Key>
void Count(std::vector<std::pair<Key, int>>* counts, Key reg) {
  for (auto& entry : *counts) {
    if (entry.first == reg) {
      ++entry.second;
      return;
    }
  }
  counts->emplace_back(reg, 1);
}

template <typename Key>
int CountOf(const std::vector<std::pair<Key, int>>& counts, Key reg) {
  for (const auto& entry : counts) {
    if (entry.first == reg) return entry.second;
  }
  return 0;
}

}  // namespace

bool LegacyVitaChip::Reached(uint32_t count, uint32_t after) {
  return after != kNever && count >= after;
}

void LegacyVitaChip::SetBehaviour(const Behaviour& behaviour) {
  std::lock_guard<std::mutex> guard(lock_);
  behaviour_ = behaviour;
  dll_polls_ = 0;
  pll_polls_ = 0;
  training_polls_ = 0;
}

LegacyVitaChip::Behaviour LegacyVitaChip::behaviour() const {
  std::lock_guard<std::mutex> guard(lock_);
  return behaviour_;
}

std::vector<uint16_t> LegacyVitaChip::clock_settings() const {
  std::lock_guard<std::mutex> guard(lock_);
  return clock_settings_;
}

int LegacyVitaChip::trainings() const {
  std::lock_guard<std::mutex> guard(lock_);
  return trainings_;
}

std::vector<LegacyVitaChip::Write> LegacyVitaChip::writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return writes_;
}

std::vector<LegacyVitaChip::Write> LegacyVitaChip::fpga_writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Write> out;
  std::copy_if(writes_.begin(), writes_.end(), std::back_inserter(out),
               [](const Write& w) { return w.kind == Write::kFpga; });
  return out;
}

std::vector<LegacyVitaChip::Write> LegacyVitaChip::sensor_writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Write> out;
  std::copy_if(writes_.begin(), writes_.end(), std::back_inserter(out),
               [](const Write& w) { return w.kind == Write::kSensor; });
  return out;
}

std::vector<uint16_t> LegacyVitaChip::SensorValues(uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint16_t> out;
  for (const Write& w : writes_) {
    if (w.kind == Write::kSensor && w.reg == reg) out.push_back(w.value);
  }
  return out;
}

int LegacyVitaChip::FpgaReads(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  return CountOf(fpga_reads_, reg);
}

int LegacyVitaChip::SensorReads(uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  return CountOf(sensor_reads_, reg);
}

void LegacyVitaChip::ClearLog() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
  fpga_reads_.clear();
  sensor_reads_.clear();
}

void LegacyVitaChip::OnFpgaWrite(uint8_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.push_back(Write{Write::kFpga, reg, value});
  switch (reg) {
    case kClockGeneratorRegister:
      // A new clock: the DLL and the sensor PLL lock again from the start.
      clock_settings_.push_back(value);
      dll_polls_ = 0;
      pll_polls_ = 0;
      break;
    case kSensorResetRegister:
      pll_polls_ = 0;
      break;
    case kTrainingStartRegister:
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
  Count(&fpga_reads_, reg);
  if (reg == kDllStatusRegister) {
    ++dll_polls_;
    *value = Reached(dll_polls_, behaviour_.dll_lock_after) ? behaviour_.dll_locked_value
                                                            : behaviour_.dll_unlocked_value;
    return true;
  }
  if (reg == kTrainingStatusRegister) {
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
  return false;
}

void LegacyVitaChip::OnSensorWrite(uint16_t reg, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.push_back(Write{Write::kSensor, reg, value});
}

bool LegacyVitaChip::OnSensorRead(uint16_t reg, uint16_t* value) {
  std::lock_guard<std::mutex> guard(lock_);
  Count(&sensor_reads_, reg);
  if (reg == kPllLockRegister) {
    ++pll_polls_;
    *value = Reached(pll_polls_, behaviour_.pll_lock_after) ? behaviour_.pll_locked_value : 0;
    return true;
  }
  return false;
}

}  // namespace fakehw
