// The traffic record of the kit's legacy sensor chips (see the header).
#include "tests/support/fake_hw/legacy_sensor_chip.h"

#include <cstdio>

namespace fakehw {

namespace {

// Counts sit in a small list searched from the front, in the order in which registers were first
// read.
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

// Key is deduced from both arguments, so reg must have exactly the list's key type. A register
// never read gives 0.
template <typename Key>
int CountOf(const std::vector<std::pair<Key, int>>& counts, Key reg) {
  for (const auto& entry : counts) {
    if (entry.first == reg) return entry.second;
  }
  return 0;
}

}  // namespace

// Does not lock: the public accessors call it with lock_ held, and locking that mutex twice in one
// thread is undefined.
std::vector<LegacyLoggingChip::Write> LegacyLoggingChip::Filtered(Write::Kind kind) const {
  std::vector<Write> out;
  for (const Write& w : writes_) {
    if (w.kind == kind) out.push_back(w);
  }
  return out;
}

// Matches the kind as well as the number, since an FPGA and a sensor register may share one.
// Repeated equal values are all kept. The caller holds lock_.
std::vector<uint16_t> LegacyLoggingChip::Values(Write::Kind kind, uint16_t reg) const {
  std::vector<uint16_t> out;
  for (const Write& w : writes_) {
    if (w.kind == kind && w.reg == reg) out.push_back(w.value);
  }
  return out;
}

// Returns a copy made under the lock, so later traffic does not change what the caller compares.
std::vector<LegacyLoggingChip::Write> LegacyLoggingChip::writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return writes_;
}

std::vector<LegacyLoggingChip::Write> LegacyLoggingChip::fpga_writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return Filtered(Write::kFpga);
}

std::vector<LegacyLoggingChip::Write> LegacyLoggingChip::sensor_writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return Filtered(Write::kSensor);
}

std::vector<uint16_t> LegacyLoggingChip::SensorValues(uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  return Values(Write::kSensor, reg);
}

std::vector<uint16_t> LegacyLoggingChip::FpgaValues(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  return Values(Write::kFpga, reg);
}

int LegacyLoggingChip::FpgaReads(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  return CountOf(fpga_reads_, reg);
}

int LegacyLoggingChip::SensorReads(uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  return CountOf(sensor_reads_, reg);
}

// One lock covers all three lists, so no accessor sees the log half cleared.
void LegacyLoggingChip::ClearLog() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
  fpga_reads_.clear();
  sensor_reads_.clear();
}

// The 8-bit register number is widened to 16 bits, so both kinds of write share one log and keep
// their order.
void LegacyLoggingChip::LogFpgaWrite(uint8_t reg, uint16_t value) {
  writes_.push_back(Write{Write::kFpga, reg, value});
}

void LegacyLoggingChip::LogSensorWrite(uint16_t reg, uint16_t value) {
  writes_.push_back(Write{Write::kSensor, reg, value});
}

void LegacyLoggingChip::CountFpgaRead(uint8_t reg) { Count(&fpga_reads_, reg); }

void LegacyLoggingChip::CountSensorRead(uint16_t reg) { Count(&sensor_reads_, reg); }

// Only registers read at least once get a key: three reads of FPGA register 0x0A under the prefix
// "lchip" give "lchip:reads:fpga:0x0A" = 3.
void LegacyLoggingChip::AddReadCounts(const std::string& prefix, DeviceState* state) const {
  // The longest suffix, ":reads:sensor:0xFFFF", takes 20 characters and the terminator; the prefix
  // is added outside this buffer.
  char key[48];
  for (const auto& [reg, count] : fpga_reads_) {
    std::snprintf(key, sizeof(key), ":reads:fpga:0x%02X", static_cast<unsigned>(reg));
    (*state)[prefix + key] = static_cast<uint64_t>(count);
  }
  for (const auto& [reg, count] : sensor_reads_) {
    std::snprintf(key, sizeof(key), ":reads:sensor:0x%04X", static_cast<unsigned>(reg));
    (*state)[prefix + key] = static_cast<uint64_t>(count);
  }
}

}  // namespace fakehw
