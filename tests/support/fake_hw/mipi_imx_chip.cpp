/*
 * Models an image sensor's register map as a host sees it over a register bus, for tests. Host
 * transfers enter through OnWrite, which stores the bytes, logs each one and can fail on request,
 * and leave through OnRead. Tests preset registers with SetReg and SetRegs, which bypass the log
 * and the attempt counts, then inspect the map, the log or the writes grouped by register hold.
 * One mutex guards all of this state, and the option builders at the end supply the register
 * layout for each sensor type.
 */
#include "tests/support/fake_hw/mipi_imx_chip.h"

#include <cstdio>
#include <string>

namespace fakehw {

// The power-up values are stored after the preset registers, so they win over a preset of the same
// address.
MipiImxChip::MipiImxChip(const Options& options) : options_(options), registers_(options.registers) {
  registers_[options_.standby_register] = 1;
  if (options_.master_register) registers_[*options_.master_register] = 1;
  if (options_.streaming_register) registers_[*options_.streaming_register] = 0;
}

uint8_t MipiImxChip::Reg(uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registers_.find(reg);
  return it == registers_.end() ? 0 : it->second;
}

bool MipiImxChip::Has(uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  return registers_.count(reg) != 0;
}

void MipiImxChip::SetReg(uint16_t reg, uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  registers_[reg] = value;
  // Without a recorded width, LastTransfer falls back to this single byte.
  widths_.erase(reg);
}

void MipiImxChip::SetRegs(uint16_t reg, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  for (size_t k = 0; k < bytes.size(); ++k) registers_[static_cast<uint16_t>(reg + k)] = bytes[k];
  widths_[reg] = bytes.size();
}

bool MipiImxChip::InStandby() const { return Reg(options_.standby_register) != 0; }

// Reg takes the lock itself, so this must not be called with lock_ held; the mutex is not
// recursive.
bool MipiImxChip::MasterRunning() const {
  return options_.master_register && Reg(*options_.master_register) == 0;
}

bool MipiImxChip::Streaming() const {
  return options_.streaming_register && Reg(*options_.streaming_register) == 1;
}

bool MipiImxChip::Held() const {
  std::lock_guard<std::mutex> guard(lock_);
  return HeldLocked();
}

// The caller holds lock_.
bool MipiImxChip::HeldLocked() const {
  auto it = registers_.find(options_.hold_register);
  return it != registers_.end() && it->second != 0;
}

std::vector<MipiImxChip::Write> MipiImxChip::writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return writes_;
}

std::vector<MipiImxChip::Write> MipiImxChip::WritesOf(uint16_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Write> out;
  for (const Write& w : writes_) {
    if (w.reg == reg) out.push_back(w);
  }
  return out;
}

void MipiImxChip::ClearWrites() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
}

std::vector<std::vector<MipiImxChip::Write>> MipiImxChip::HeldGroups() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::vector<Write>> groups;
  bool held = false;
  for (const Write& w : writes_) {
    if (w.reg == options_.hold_register) {
      // Only a change from released to held opens a group: hold 1, A, hold 1, B, hold 0 gives one
      // group of A and B. Held writes logged before any group is open are dropped.
      if (!held && w.value != 0) groups.emplace_back();
      held = w.value != 0;
    } else if (w.held && !groups.empty()) {
      groups.back().push_back(w);
    }
  }
  return groups;
}

void MipiImxChip::FailWrite(uint16_t reg, uint32_t nth) {
  std::lock_guard<std::mutex> guard(lock_);
  // Counts from the attempts already made: after 3 attempts, nth 2 fails the fifth, and nth 1 is
  // the next one.
  fail_at_[reg].insert(attempts_[reg] + nth);
}

bool MipiImxChip::OnWrite(uint16_t reg, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  // A burst counts as one attempt, on its first register. A failed attempt counts too, but stores
  // and logs nothing, and erasing its entry lets a retry pass.
  const uint32_t attempt = ++attempts_[reg];
  if (auto f = fail_at_.find(reg); f != fail_at_.end() && f->second.erase(attempt) != 0) {
    return false;
  }
  for (size_t k = 0; k < bytes.size(); ++k) {
    const auto at = static_cast<uint16_t>(reg + k);
    // Evaluated for each byte before it is stored, so a burst that crosses the hold register marks
    // the later bytes by its new value.
    const bool held = at != options_.hold_register && HeldLocked();
    registers_[at] = bytes[k];
    writes_.push_back({at, bytes[k], held});
  }
  widths_[reg] = bytes.size();
  return true;
}

std::vector<uint8_t> MipiImxChip::OnRead(uint16_t reg, size_t count) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> out(count, 0);
  for (size_t k = 0; k < count; ++k) {
    auto it = registers_.find(static_cast<uint16_t>(reg + k));
    if (it != registers_.end()) out[k] = it->second;
  }
  return out;
}

std::vector<uint8_t> MipiImxChip::LastTransfer(uint16_t reg) const {
  size_t width = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto w = widths_.find(reg);
    width = w != widths_.end() ? w->second : registers_.count(reg);
  }
  // The lock is released by now because OnRead takes it again. The bytes are the current ones,
  // even if later writes changed part of the transfer.
  return OnRead(reg, width);
}


void MipiImxChip::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [reg, value] : registers_) {
    // Zero is left out, so a register holding 0 looks the same as one never written.
    if (value != 0) (*state)[StateKey("mipi:", reg, 4)] = value;
  }
  for (const auto& [reg, count] : attempts_) {
    if (count != 0) (*state)[StateKey("mipi:attempts:", reg, 4)] = count;
  }
}

MipiImxChip::Options Imx675MipiChipOptions() { return MipiImxChip::Options{}; }

MipiImxChip::Options Imx568MipiChipOptions() {
  MipiImxChip::Options o;
  o.master_register = 0x3010;
  o.hold_register = 0x3034;
  return o;
}

MipiImxChip::Options Imx556MipiChipOptions() {
  MipiImxChip::Options o;
  o.device = 0xAE;
  o.standby_register = 0x1000;
  // With no master register, MasterRunning stays false for this sensor; Streaming reports its
  // start instead.
  o.master_register = std::nullopt;
  o.hold_register = 0x0102;
  o.streaming_register = 0x1001;
  return o;
}

std::optional<MipiImxChip::Options> MipiImxChipOptionsFor(uint32_t sensor_type) {
  switch (sensor_type) {
    case kSensorTypeImx675: return Imx675MipiChipOptions();
    case kSensorTypeImx568: return Imx568MipiChipOptions();
    case kSensorTypeImx556: return Imx556MipiChipOptions();
    default: return std::nullopt;
  }
}

}  // namespace fakehw
