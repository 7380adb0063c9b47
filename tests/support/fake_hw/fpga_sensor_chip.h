// What the sensor chip models behind a command register and a data register
// of the camera FPGA share: the sensor registers, the log of read commands,
// of command words and of the words not executed, and the injected write
// failures that refuse a command word as a failed board access (nothing
// stored, nothing logged).
//
// A chip derives from FpgaSensorChip and keeps its own state under the same
// lock_; InstallCommandAndData puts its two registers on a board unit.
//
// AddState gives a board's snapshot what the chip holds, under the chip's
// state name: the sensor registers as "<name>:0x<address>" (four hex
// digits) and what the chip keeps of its own (AddOwnStateLocked, through
// PutState as "<name>:<piece>"). The logs and the injected failures are not
// state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

template <typename Value, uint32_t Count>
class FpgaSensorChip {
 public:
  static constexpr uint32_t kRegisterCount = Count;

  // Sensor register contents (0 when never set or outside the registers);
  // SetReg is direct, not logged.
  Value Reg(uint32_t address) const {
    std::lock_guard<std::mutex> guard(lock_);
    return address < Count ? registers_[address] : Value{0};
  }
  void SetReg(uint32_t address, Value value) {
    std::lock_guard<std::mutex> guard(lock_);
    if (address < Count) registers_[address] = value;
  }
  // Addresses of the read commands executed, in order.
  std::vector<uint32_t> reads() const { return Locked(reads_); }
  // Every word written to the command register (not those refused as
  // failed accesses), executed or not, in order.
  std::vector<uint32_t> command_words() const { return Locked(command_words_); }
  // The next count command words writing this register fail as board
  // accesses.
  void FailNextSensorWrite(uint32_t address, int count = 1) {
    std::lock_guard<std::mutex> guard(lock_);
    failures_[address] = count;
  }
  // Adds what the chip holds (see above) to a snapshot; pieces holding 0
  // are left out. Takes the chip's mutex only.
  void AddState(DeviceState* state) const {
    std::lock_guard<std::mutex> guard(lock_);
    char piece[16];
    for (uint32_t address = 0; address < Count; ++address) {
      if (registers_[address] == 0) continue;
      std::snprintf(piece, sizeof(piece), "0x%04X", static_cast<unsigned>(address));
      PutState(state, piece, registers_[address]);
    }
    AddOwnStateLocked(state);
  }

 protected:
  // state_name: the short name the chip's state goes under ("glt", say).
  FpgaSensorChip(const char* state_name, const std::map<uint32_t, Value>& initial)
      : state_name_(state_name) {
    for (const auto& [address, value] : initial) {
      if (address < Count) registers_[address] = value;
    }
  }
  virtual ~FpgaSensorChip() = default;

  // Adds the chip's own state beyond the sensor registers (lock held).
  virtual void AddOwnStateLocked(DeviceState* state) const = 0;
  // Puts one piece as "<name>:<piece>"; 0 is left out.
  void PutState(DeviceState* state, const std::string& piece, uint64_t value) const {
    if (value != 0) (*state)[state_name_ + ":" + piece] = value;
  }

  // A copy of a member taken under the lock.
  template <typename T>
  T Locked(const T& member) const {
    std::lock_guard<std::mutex> guard(lock_);
    return member;
  }
  // Whether a write command of the register may reach the chip: false
  // (using up one injected failure) while a failure is injected for it.
  bool AcceptWrite(uint32_t address) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = failures_.find(address);
    if (it == failures_.end()) return true;
    if (--it->second <= 0) failures_.erase(it);
    return false;
  }
  // Clears the reads, command words and words not executed (lock held).
  void ClearAccessLog() {
    reads_.clear();
    command_words_.clear();
    ignored_.clear();
  }

  mutable std::mutex lock_;
  Value registers_[Count] = {};
  std::vector<uint32_t> reads_;
  std::vector<uint32_t> command_words_;
  std::vector<uint32_t> ignored_;  // command words not executed

 private:
  const std::string state_name_;
  std::map<uint32_t, int> failures_;
};

// Puts a chip's command register (the write check that refuses injected
// failures, the write and the read) and data register (write and read) on a
// unit of the board.
template <typename Chip>
void InstallCommandAndData(Board& board, uint32_t unit, const std::shared_ptr<Chip>& chip,
                           uint32_t command, uint32_t data) {
  board.OnWriteCheck(unit, command,
                     [chip](Board&, uint32_t word) { return chip->AcceptCommand(word); });
  board.OnWrite(unit, command, [chip](Board&, uint32_t word) { chip->OnCommand(word); });
  board.OnRead(unit, command, [chip](Board&, uint32_t) { return chip->CommandRead(); });
  board.OnWrite(unit, data, [chip](Board&, uint32_t word) { chip->OnData(word); });
  board.OnRead(unit, data, [chip](Board&, uint32_t) { return chip->DataRead(); });
}

}  // namespace fakehw
