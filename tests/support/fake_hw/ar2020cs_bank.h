// The AR2020CS sensor's registers behind the CX3 bridge's I2C master
// (bridge requests 180 write and 181 read, device 0x6C in the request
// value's high byte, 16-bit register addresses in the index).
//
// The sensor's registers are 8-bit cells at 16-bit addresses; a 16-bit
// register at A is the cell A (its high byte) and A + 1 (its low byte), so
// an 8-bit register is the high byte of a 16-bit access at its own address.
// A transfer of n bytes writes or reads n consecutive cells from the one it
// names, high byte first on the wire. A cell holds its power-up value (0
// unless given) until written.
//
// These registers mean something to the model:
//   - 0x0022: bits 4 to 6 are the revision field (power-up from the
//     options);
//   - 0x0100: the streaming byte (bit 0 set: streaming);
//   - 0x0104: the group hold (non-zero: held); every write is logged with
//     whether it was made under the hold.
// Every transfer is logged in order (reads and refused writes too) with its
// address, value (the bytes high first, up to two) and width in bytes.
//
// A transfer can be set to fail: the k-th transfer from now on, or the n-th
// write of an address from now on, is refused (nothing stored); the bridge
// answers it failed.
//
// Thread-safe: every member takes the bank's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

inline constexpr uint32_t kSensorTypeAr2020cs = 32;

class Ar2020csBank {
 public:
  static constexpr uint8_t kDevice = 0x6C;
  static constexpr uint16_t kRevisionRegister = 0x0022;
  static constexpr uint16_t kStreamingRegister = 0x0100;
  static constexpr uint16_t kHoldRegister = 0x0104;

  struct Options {
    uint8_t device = kDevice;
    uint8_t revision = 1;  // bits 4 to 6 of 0x0022
    // Power-up values of 16-bit registers (the revision field is put into
    // 0x0022 after them).
    std::map<uint16_t, uint16_t> registers;
  };
  struct Access {
    bool write = false;
    uint16_t address = 0;
    uint16_t value = 0;  // the transfer's first two bytes, high first
    uint8_t width = 0;   // bytes on the wire
    bool held = false;   // a write made while the hold was set (the hold's own: false)
    bool refused = false;
    bool operator==(const Access&) const = default;
  };

  Ar2020csBank() : Ar2020csBank(Options{}) {}
  explicit Ar2020csBank(const Options& options);

  const Options& options() const { return options_; }
  // The 16-bit register at `address` (cells address and address + 1).
  uint16_t Reg(uint16_t address) const;
  // The 8-bit register (one cell).
  uint8_t Byte(uint16_t address) const;
  // Direct, not logged.
  void SetReg(uint16_t address, uint16_t value);
  void SetByte(uint16_t address, uint8_t value);
  void SetRevision(uint8_t revision);
  uint8_t Revision() const;
  bool Streaming() const;
  bool Held() const;

  // Adds the sensor's state to a snapshot: every cell written or preset as
  // "ar2020:0x<address>" (four hex digits, 8-bit values; the streaming
  // byte, the hold and the revision among them) and the counter
  // "ar2020:transfers". The transfer log and injected failures are left
  // out. Takes the bank's mutex only. The bank lives behind a bridge, not
  // on a board: whoever owns it adds it to the camera's state.
  void AddState(DeviceState* state) const;

  // Every transfer in order.
  std::vector<Access> Accesses() const;
  // The accepted writes in order; those of one address.
  std::vector<Access> Writes() const;
  std::vector<Access> WritesOf(uint16_t address) const;
  // The addresses read, in order.
  std::vector<uint16_t> Reads() const;
  // The accepted writes made under each hold, one group for each write that
  // set the hold from a released state; the last may still be open.
  std::vector<std::vector<Access>> HeldGroups() const;
  void ClearLog();

  // The k-th transfer (read or write) from now on (1: the next) is refused.
  void FailAccess(uint32_t k = 1);
  // The n-th write of `address` from now on is refused.
  void FailWrite(uint16_t address, uint32_t nth = 1);

  // The bridge's side: a write of bytes from `address` on (false: refused);
  // a read of `count` bytes (false: refused, `out` left empty).
  bool OnWrite(uint16_t address, const std::vector<uint8_t>& bytes);
  bool OnRead(uint16_t address, size_t count, std::vector<uint8_t>* out);

 private:
  uint8_t CellLocked(uint16_t address) const;
  uint16_t RegLocked(uint16_t address) const;
  bool RefuseLocked(bool write, uint16_t address);

  mutable std::mutex lock_;
  Options options_;
  std::map<uint16_t, uint8_t> cells_;
  std::vector<Access> log_;
  uint32_t transfers_ = 0;
  std::set<uint32_t> fail_transfers_;
  std::map<uint16_t, uint32_t> write_attempts_;
  std::map<uint16_t, std::set<uint32_t>> fail_writes_;
};

}  // namespace fakehw
