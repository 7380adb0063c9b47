// An image sensor behind the FPGA's sensor port: 8-bit registers at 16-bit
// addresses, reached through one camera register of a Board (66 unless
// installed elsewhere) one transfer word at a time.
//
// Port words, by dialect:
//   kStandard  write: address * 256 + value
//              read:  (address | 0x8000) * 256
//   kImx4xx    write: 0x01000000 + address * 256 + value
//              read:  address * 256
// A write word stores the value (unless the address is read-only) and logs
// it; a read word latches the register's value into the low byte of the
// port register, keeping the address bits as written. Bit 31 of the port
// register reads 1 for busy_reads reads after each transfer word (for ever
// with stuck_busy); a read word's value shows once bit 31 has cleared.
//
// The standby register, when one is named, tells InStandby(); a
// self-clearing register named in held_in_standby does not clear while the
// chip is in standby. An injected
// write failure refuses the port word of that sensor write as a failed board
// access (nothing stored, nothing logged); Write() answers false for it.
//
// The chip's state (AddState) goes into the board's snapshot once the chip
// is installed: the registers as "imx:0x<address>" (four hex digits), a
// self-clearing register still set as "imx:0x<address>:clears_on_read" (the
// read that finds it 0, counted from the next; all ones: never), and
// "imx:port_reads", "imx:busy_reads_left", "imx:latch_pending", "imx:latch"
// (the value of a read word not shown yet).
//
// Thread-safe: the chip's own state is under its mutex; the port behaviours
// run under the board's lock and take the chip's mutex inside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/armed_failure.h"
#include "tests/support/fake_hw/board.h"

namespace fakehw {

class SensorChip {
 public:
  enum class Dialect { kStandard, kImx4xx };
  struct Options {
    Dialect dialect = Dialect::kStandard;
    int busy_reads = 0;       // port reads showing bit 31 after each transfer word
    bool stuck_busy = false;  // bit 31 never clears
    std::map<uint32_t, uint8_t> registers;  // initial contents (identity registers, etc.)
    std::set<uint32_t> read_only;           // writes are logged but not stored
    uint32_t standby_address = 0;           // 0: no standby register
    uint8_t standby_mask = 0;               // in standby while (register & mask) != 0
    // Registers that clear themselves (a measurement start bit, say):
    // address -> reads of the register after a write that still show the
    // written value; the next read finds 0. Negative: never clears.
    std::map<uint32_t, int> self_clearing;
    // Self-clearing registers that keep their value while the chip is in
    // standby (a measurement that only runs while the sensor operates).
    std::set<uint32_t> held_in_standby;
  };
  struct Write {
    uint32_t address;
    uint8_t value;
    bool operator==(const Write& o) const { return address == o.address && value == o.value; }
  };
  // The member function Write below hides the record's name: outside the
  // class name it WriteRecord (or "struct SensorChip::Write").
  using WriteRecord = struct Write;
  // One decoded port word.
  struct Transfer {
    bool write = false;
    uint32_t address = 0;
    uint8_t value = 0;
  };

  static constexpr uint32_t kBusy = 0x80000000u;

  explicit SensorChip(const Options& options);

  // Current contents (0 when never set).
  uint8_t Reg(uint32_t address) const;
  // Direct, not logged.
  void SetReg(uint32_t address, uint8_t value);
  // Every sensor-register write in order (through the port or Write()).
  std::vector<WriteRecord> writes() const;
  // The same as (address, value) pairs, and the values written to one
  // register, in order.
  std::vector<std::pair<uint32_t, uint32_t>> WrittenPairs() const;
  std::vector<uint32_t> ValuesWrittenTo(uint32_t address) const;
  void ClearWrites();
  bool InStandby() const;
  // Reads of the port register seen.
  int port_reads() const;
  // Adds what the chip holds (see above) to a snapshot; pieces holding 0
  // are left out. Takes the chip's mutex only.
  void AddState(DeviceState* state) const;

  // Direct access for tests that bypass the port; false when a failure is
  // injected.
  bool Write(uint32_t address, uint8_t value);
  bool Read(uint32_t address, uint8_t* value);
  // The next count writes of this sensor register fail.
  void FailNextWrite(uint32_t address, int count = 1);
  // The write of this sensor register after skip accepted ones fails once.
  void FailWriteAfter(uint32_t address, int skip);

  // The meaning of a port word in this chip's dialect.
  Transfer Decode(uint32_t word) const;

  // Port behaviour internals.
  // Whether the port accepts the word (false: an injected write failure).
  bool AcceptWord(uint32_t word);
  // Runs an accepted word; answers the port register's new stored value.
  uint32_t OnWord(uint32_t word);
  // A read of the port register; *latched tells whether a read word's
  // value has just become visible (the answer then is the new stored word).
  uint32_t OnPortRead(uint32_t stored, bool* latched);

 private:
  bool TakeFailureLocked(uint32_t address);
  bool InStandbyLocked() const;
  uint8_t ReadLocked(uint32_t address);
  void StoreLocked(uint32_t address, uint8_t value);

  mutable std::mutex lock_;
  const Options options_;
  std::map<uint32_t, uint8_t> registers_;
  std::map<uint32_t, int> failures_;
  std::map<uint32_t, int> failures_after_;  // accepted writes left before one fails
  std::map<uint32_t, int> clearing_left_;  // self-clearing registers still set
  std::vector<WriteRecord> writes_;
  int port_reads_ = 0;
  int busy_left_ = 0;
  bool latch_pending_ = false;
  uint8_t latch_value_ = 0;
};

// The IMX174 as the kit's cameras carry it: the standard dialect, busy
// clearing at once, standby in register 0x200 bit 0; it powers up in
// standby (0x200 = 1), as the part does, until its power-up program takes
// it out.
inline constexpr uint32_t kImx174StandbyAddress = 0x200;
inline constexpr uint8_t kImx174StandbyMask = 0x01;
SensorChip::Options Imx174ChipOptions();

std::shared_ptr<SensorChip> InstallSensorChip(Board& board, uint32_t unit,
                                              const SensorChip::Options& options,
                                              uint32_t port_register = 66);

}  // namespace fakehw
