/*
 * Models a sensor's register file as a sparse map of 8-bit cells and plays bridge transfers
 * against it. OnWrite and OnRead count each transfer, let RefuseLocked decide whether an armed
 * failure hits it, touch the cells only when it does not, and log it either way. The log queries
 * filter that record, while the direct setters change cells without counting or logging. Helpers
 * ending in Locked expect the caller to hold the mutex; it is not recursive, so a public method
 * must not call another while holding it.
 */
#include "tests/support/fake_hw/ar2020cs_bank.h"

#include <cstdio>

namespace fakehw {

namespace {

constexpr uint8_t kRevisionMask = 0x70;  // bits 4 to 6 of the 16-bit register

// A single byte is returned unshifted: {0x12} gives 0x0012, {0x12, 0x34, 0x56} gives 0x1234, and
// no bytes give 0.
uint16_t FirstTwo(const std::vector<uint8_t>& bytes) {
  const uint16_t high = bytes.empty() ? 0 : bytes[0];
  const uint16_t low = bytes.size() < 2 ? 0 : bytes[1];
  return static_cast<uint16_t>(bytes.size() < 2 ? high : (high << 8) | low);
}

}  // namespace

Ar2020csBank::Ar2020csBank(const Options& options) : options_(options) {
  for (const auto& [address, value] : options_.registers) {
    cells_[address] = static_cast<uint8_t>(value >> 8);
    cells_[static_cast<uint16_t>(address + 1)] = static_cast<uint8_t>(value);
  }
  SetRevision(options_.revision);
}

uint8_t Ar2020csBank::CellLocked(uint16_t address) const {
  auto it = cells_.find(address);
  // Looks up without inserting, so reading an unwritten cell does not make it appear in AddState.
  return it == cells_.end() ? 0 : it->second;
}

uint16_t Ar2020csBank::RegLocked(uint16_t address) const {
  return static_cast<uint16_t>((CellLocked(address) << 8) |
                               CellLocked(static_cast<uint16_t>(address + 1)));
}

uint16_t Ar2020csBank::Reg(uint16_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  return RegLocked(address);
}

uint8_t Ar2020csBank::Byte(uint16_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  return CellLocked(address);
}

void Ar2020csBank::SetReg(uint16_t address, uint16_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  cells_[address] = static_cast<uint8_t>(value >> 8);
  cells_[static_cast<uint16_t>(address + 1)] = static_cast<uint8_t>(value);
}

void Ar2020csBank::SetByte(uint16_t address, uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  cells_[address] = value;
}

void Ar2020csBank::SetRevision(uint8_t revision) {
  std::lock_guard<std::mutex> guard(lock_);
  // Bits 4 to 6 of the 16-bit register lie in its low cell.
  const uint16_t low = kRevisionRegister + 1;
  // Only the field changes: revision 2 over a low cell of 0x8F gives 0xAF. Revisions above 7 lose
  // their upper bits, so 9 is stored as 1.
  cells_[low] = static_cast<uint8_t>((CellLocked(low) & ~kRevisionMask) |
                                     ((revision << 4) & kRevisionMask));
}

uint8_t Ar2020csBank::Revision() const {
  // Reg takes the mutex, so this method must not hold it.
  return static_cast<uint8_t>((Reg(kRevisionRegister) & kRevisionMask) >> 4);
}

bool Ar2020csBank::Streaming() const { return (Byte(kStreamingRegister) & 1u) != 0; }

bool Ar2020csBank::Held() const { return Byte(kHoldRegister) != 0; }

void Ar2020csBank::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  char key[24];
  for (const auto& [address, value] : cells_) {
    std::snprintf(key, sizeof(key), "ar2020:0x%04X", static_cast<unsigned>(address));
    (*state)[key] = value;
  }
  (*state)["ar2020:transfers"] = transfers_;
}

std::vector<Ar2020csBank::Access> Ar2020csBank::Accesses() const {
  std::lock_guard<std::mutex> guard(lock_);
  return log_;
}

std::vector<Ar2020csBank::Access> Ar2020csBank::Writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Access> out;
  for (const Access& a : log_) {
    if (a.write && !a.refused) out.push_back(a);
  }
  return out;
}

std::vector<Ar2020csBank::Access> Ar2020csBank::WritesOf(uint16_t address) const {
  std::vector<Access> out;
  for (const Access& a : Writes()) {
    if (a.address == address) out.push_back(a);
  }
  return out;
}

std::vector<uint16_t> Ar2020csBank::Reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint16_t> out;
  for (const Access& a : log_) {
    if (!a.write) out.push_back(a.address);
  }
  return out;
}

std::vector<std::vector<Ar2020csBank::Access>> Ar2020csBank::HeldGroups() const {
  std::vector<std::vector<Access>> groups;
  bool held = false;
  for (const Access& a : Writes()) {
    if (a.address == kHoldRegister) {
      // The hold is the first byte on the wire, which FirstTwo leaves in the low bits for a
      // one-byte write. One byte 0x01 sets the hold; two bytes 0x00 0x01 release it and put 1 in
      // the next cell.
      const bool holds = (a.value >> (a.width < 2 ? 0 : 8)) != 0;
      // Setting the hold again while held continues the same group.
      if (!held && holds) groups.emplace_back();
      held = holds;
    } else if (a.held && !groups.empty()) {
      // A held write with no group yet is dropped, as when ClearLog removed the write that set the
      // hold.
      groups.back().push_back(a);
    }
  }
  return groups;
}

void Ar2020csBank::ClearLog() {
  std::lock_guard<std::mutex> guard(lock_);
  // Transfer counts and armed failures survive, so positions given to FailAccess and FailWrite
  // stay valid.
  log_.clear();
}

void Ar2020csBank::FailAccess(uint32_t k) {
  std::lock_guard<std::mutex> guard(lock_);
  // RefuseLocked increments before it compares: after 5 transfers, k = 1 arms number 6, the next
  // one.
  fail_transfers_.insert(transfers_ + k);
}

void Ar2020csBank::FailWrite(uint16_t address, uint32_t nth) {
  std::lock_guard<std::mutex> guard(lock_);
  fail_writes_[address].insert(write_attempts_[address] + nth);
}

bool Ar2020csBank::RefuseLocked(bool write, uint16_t address) {
  // Erasing disarms the failure, so it strikes once. There is no early return, so a write refused
  // here still counts as an attempt on its address.
  bool refuse = fail_transfers_.erase(++transfers_) != 0;
  if (write) {
    const uint32_t attempt = ++write_attempts_[address];
    auto it = fail_writes_.find(address);
    if (it != fail_writes_.end() && it->second.erase(attempt) != 0) refuse = true;
  }
  return refuse;
}

bool Ar2020csBank::OnWrite(uint16_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  // The hold is sampled before the bytes are stored, so the entry shows the state the write met.
  Access entry{true, address, FirstTwo(bytes), static_cast<uint8_t>(bytes.size()),
               CellLocked(kHoldRegister) != 0 && address != kHoldRegister, false};
  entry.refused = RefuseLocked(true, address);
  if (!entry.refused) {
    for (size_t k = 0; k < bytes.size(); ++k) cells_[static_cast<uint16_t>(address + k)] = bytes[k];
  }
  log_.push_back(entry);
  return !entry.refused;
}

bool Ar2020csBank::OnRead(uint16_t address, size_t count, std::vector<uint8_t>* out) {
  std::lock_guard<std::mutex> guard(lock_);
  out->clear();
  Access entry{false, address, 0, static_cast<uint8_t>(count), false, false};
  entry.refused = RefuseLocked(false, address);
  if (!entry.refused) {
    for (size_t k = 0; k < count; ++k) out->push_back(CellLocked(static_cast<uint16_t>(address + k)));
    entry.value = FirstTwo(*out);
  }
  log_.push_back(entry);
  return !entry.refused;
}

}  // namespace fakehw
