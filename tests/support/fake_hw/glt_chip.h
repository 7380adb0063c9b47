// A GLT5009BSI-type image sensor behind the camera FPGA of a Board unit:
// 8-bit sensor registers 0..451 reached through FPGA registers 64 (command
// and status) and 65 (data).
//
// Register 64 takes a command word: address (bits 0..15) + width in bits x
// 131072 + 0x200000, plus 0x10000 for a write. The chip's registers are 8
// bits wide, so only width 8 is executed (0x310000 + address writes,
// 0x300000 + address reads):
//   write  the register becomes the word last written to 65 with its four
//          bytes reversed, masked to 8 bits (65's bits 24..31);
//   read   65 then reads the register's value in bits 0..7.
// After each executed command 64 reads the command word for busy_reads
// reads, then 0 (with stuck_busy it never reads 0: the last word written,
// or kReadBase before the first; the commands still run). The value of a
// read shows on 65 once those busy reads have run out (at once with
// busy_reads 0); until then 65 reads what was last written to it. A
// command that arrives while the busy reads of the one before have not run
// out, an address above 451, another width or a word of no command form is
// not executed: it is kept in ignored_words().
//
// An injected write failure refuses the command word writing that register
// as a failed board access (nothing stored, nothing logged).
//
// Its state in a board's snapshot (AddState, once installed): the sensor
// registers as "glt:0x<address>", and "glt:last_command" (what a stuck 64
// shows), "glt:busy_command", "glt:busy_reads_left", "glt:data_word" (the
// last word written to 65), "glt:data_latch" (what 65 reads),
// "glt:read_pending" and "glt:read_latch" (the value of a read not shown
// yet).
//
// Thread-safe: the chip's own state is under its mutex; the behaviours run
// under the board's lock and take the chip's mutex inside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/fpga_sensor_chip.h"

namespace fakehw {

// Sensor registers 0..451 (Reg, SetReg), reads(), command_words(),
// FailNextSensorWrite and AddState as FpgaSensorChip gives them.
class GltChip : public FpgaSensorChip<uint8_t, 452> {
 public:
  struct Options {
    int busy_reads = 0;       // reads of 64 showing the command word after each command, then 0
    bool stuck_busy = false;  // 64 never reads 0 (not even before the first command)
    std::map<uint32_t, uint8_t> registers;  // initial sensor registers 0..451
  };
  struct RegWrite {
    uint32_t address;
    uint32_t value;
    bool operator==(const RegWrite& o) const { return address == o.address && value == o.value; }
  };

  static constexpr uint32_t kCommand = 64;
  static constexpr uint32_t kData = 65;
  static constexpr uint32_t kDataBits = 8;
  static constexpr uint32_t kReadBase = 0x200000u;
  static constexpr uint32_t kWriteFlag = 0x10000u;
  static constexpr uint32_t kWidthUnit = 131072u;  // per bit of width
  static constexpr uint32_t kAddressMask = 0xFFFFu;

  // The command words of a width (the chip executes width 8 only).
  static uint32_t WriteWord(uint32_t address, uint32_t bits = kDataBits);
  static uint32_t ReadWord(uint32_t address, uint32_t bits = kDataBits);
  // The word of 65 that writes value: its four bytes reversed.
  static uint32_t DataWord(uint32_t value);

  explicit GltChip(const Options& options);

  // Executed writes, in order.
  std::vector<RegWrite> writes() const { return Locked(writes_); }
  // Words written to 64 that were not executed, in order.
  std::vector<uint32_t> ignored_words() const { return Locked(ignored_); }
  // Clears the writes, reads, ignored and command words.
  void ClearLog();

  // Behaviour internals.
  bool AcceptCommand(uint32_t word);
  void OnCommand(uint32_t word);
  uint32_t CommandRead();
  void OnData(uint32_t word);
  uint32_t DataRead() const;

 private:
  struct Command {
    bool valid = false;
    bool write = false;
    uint32_t address = 0;
  };
  static Command Decode(uint32_t word);
  void AddOwnStateLocked(DeviceState* state) const override;

  const Options options_;
  std::vector<RegWrite> writes_;
  uint32_t last_word_ = kReadBase;  // what a stuck 64 shows
  uint32_t busy_word_ = 0;          // the command 64 shows while busy
  int busy_left_ = 0;
  uint32_t data_word_ = 0;   // last word written to 65
  uint32_t data_shown_ = 0;  // what 65 reads
  bool read_pending_ = false;
  uint32_t pending_value_ = 0;
};

std::shared_ptr<GltChip> InstallGltChip(Board& board, uint32_t unit,
                                        const GltChip::Options& options);

}  // namespace fakehw
