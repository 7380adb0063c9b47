// A CMV-type image sensor behind the FPGA's serial sensor interface of a
// Board unit: registers 64 (command and status), 65 (interface
// configuration and training done), 66 and 67 (channel training status).
//
// Register 64, for a chip of d data bits (8 or 16):
//   write command  0x80800000 + ((2d + 15) << 24) + (address << 16) + (value << (16 - d))
//   read command   0x8F000000 + (d << 25) + (address << 16)
// Bit 31 of register 64 reads 1 for busy_reads reads after each command word
// (for ever with stuck_busy, even before the first); once it has cleared
// after a read command, the register's value shows in the low d bits. A
// word that is no command of this width (start bit, width field, bit 24) or
// that arrives while a transfer is still busy is not executed: it is kept
// in ignored_words(). Sensor registers 0..127 hold d bits.
//
// Register 65 takes configuration words a + 2b + 4 * depth + 16c, recorded
// in order. A word with b = 1 followed by one with b = 0 is a training
// pulse: the run's results clear, and train_done_ms milliseconds later on
// the board's clock (never with train_never_done) bit 0 of register 65
// reads 1 and registers 66/67 (and bit 31 of 65) show the run's status:
// from the lock_on_training-th run on (0: never) the success words of the
// channel count, before it all zero; status_override shows the explicit
// words for every run. Reads of 65 answer the last configuration word
// without bit 0, with the done bit and the channel-64 status bit.
//
// An injected write failure refuses the command word writing that register
// as a failed board access (nothing stored, nothing logged).
//
// FPGA register 74 (frame buffer), with a frame_buffer_kind other than 0:
// bits 29-31 always read the kind; every write is recorded. The kind's start
// word (kind 1: 0x2EAAAB; kind 2: 1 | size word << 1 with a size word of
// that kind, 32768000 or 0xFA0000) makes bits 0 and 1 read 0 until
// kFrameBufferReadyMs milliseconds later on the board's clock and 1 from
// then on (never with frame_buffer_never_ready). Another word with bit 0
// set (enable) is a start the buffer refuses: bits 0 and 1 read 0 until the
// next write. A word with bit 0 clear reads back as written in bits 0-28.
// Kind 0 leaves register 74 a plain register.
//
// A banked chip (banked): sensor register 0 selects the bank (its value & 3)
// and reads the same in every bank; registers 1..127 are kept per bank. Its
// registers are named bank * 256 + register (register 0 as 0) in Reg(),
// SetReg(), Options::registers, the write log and FailNextSensorWrite. Bank 0
// register 115 is the PLL status: its reads show 3 (locked) from the
// pll_lock_from_read-th read on (0: never) for pll_locked_reads reads (-1:
// from then on always), 0 otherwise; a write to it is kept (Reg) but the
// sensor's reads answer the status.
//
// FPGA register 70, the training pattern compare (pattern_compare): a write
// of an odd word right after a write of an even word starts a compare; reads
// of 70 then show bit 1 (busy) for pattern_busy_reads reads (for ever with
// pattern_stuck_busy), then bit 1 clear and bit 0 = mismatch. Compare n
// (1-based) mismatches when n <= pattern_mismatches (-1: every compare), and
// also whenever bank 0 register 81 (the sensor test pattern) does not hold 2
// (the ramp) when the compare starts. Any other write ends a compare in
// progress and reads back as written (a write of 0 reads 0).
//
// The timing generator of FPGA registers 82 (data word) and 81 (control
// word) (timing_generator): a write of 81 stores line (control & 0x7FF) :=
// {last data word written to 82, control}; 2048 lines. A control word with
// bit 15 (last line) runs lines 0..that line in order: a line whose data
// bit 0 is set sends the next line (when it lies in the run) over SPI as 36
// bits, data word bits 0..31 and control bits 11..14 as bits 32..35, and the
// run goes on after that data line. The sensor stores a received word little
// endian in bank 0 registers 55..59 (59 gets bits 32..35), with bit
// spi_flip_bit (0..35; -1 none) inverted on the way.
//
// The chip's state (AddState) goes into the board's snapshot once the chip
// is installed, each piece under the chip's state name ("cmv" unless
// Options::state_name says otherwise): the sensor registers as "cmv:reg<r>"
// (a banked chip's banks 1..3 as "cmv:bank<b>:reg<r>"), the command
// interface ("busy_reads_left", "command_latch_pending", "command_latch"),
// the training ("config", "training_armed", "trainings", "trained",
// "status65_bit31", "status66", "status67"), the frame buffer
// ("frame_buffer", "frame_buffer_writes", "frame_buffer_enabled",
// "frame_buffer_ready"), the PLL status reads ("pll_reads"), the pattern
// compare ("compare_word", "compare_armed", "comparing", "compares",
// "compare_busy_reads_left", "compare_mismatch") and the timing generator
// ("tg_data", "tg_line<n>:data", "tg_line<n>:control").
//
// Thread-safe: the chip's own state is under its mutex; the behaviours run
// under the board's lock and take the chip's mutex inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

class CmvChip {
 public:
  struct Options {
    uint32_t data_bits = 8;    // d: 8 or 16
    int busy_reads = 0;        // reads of register 64 showing bit 31 after each command word
    bool stuck_busy = false;   // bit 31 of register 64 never clears
    std::map<uint32_t, uint32_t> registers;  // initial sensor registers (0..127)
    uint32_t train_done_ms = 1;   // from the end of a training pulse to the done bit
    bool train_never_done = false;
    int lock_on_training = 1;     // the run that locks first (0: never)
    uint32_t channels = 16;       // output channels: the success words a locked run shows
    bool status_override = false;
    uint32_t status_65_bit31 = 0, status_66 = 0, status_67 = 0;
    uint32_t frame_buffer_kind = 0;       // bits 29-31 of FPGA register 74 (0: none)
    bool frame_buffer_never_ready = false;  // the start word never brings bits 0 and 1
    // Banked sensor (CMV50000, COMPIS): register 0 selects the bank (value &
    // 3) and reads the same in every bank; registers 1..127 are kept per
    // bank. Reg()/SetReg()/the write log name a banked register bank * 256 +
    // register (register 0 as 0); FailNextSensorWrite takes the same form.
    bool banked = false;
    // PLL status, bank 0 register 115 (banked chips): reads show 3 (locked)
    // from the pll_lock_from_read-th read on (0: never) for pll_locked_reads
    // reads (-1: from then on always), other reads 0. Unbanked chips ignore
    // these.
    int pll_lock_from_read = 1;
    int pll_locked_reads = -1;
    // FPGA register 70, the training pattern compare (see above). Off: 70 is
    // a plain register.
    bool pattern_compare = false;
    int pattern_busy_reads = 2;
    int pattern_mismatches = 0;  // compares 1..n mismatch (-1: every one)
    bool pattern_stuck_busy = false;
    // The timing generator of FPGA registers 81 and 82 with its SPI path to
    // the sensor (see above). Off: 81 and 82 are plain registers.
    bool timing_generator = false;
    int spi_flip_bit = -1;  // 0..35: the bit the SPI path inverts (-1: none)
    // The name the chip's state goes under in a board's snapshot.
    std::string state_name = "cmv";
  };
  struct RegWrite {
    uint32_t address;
    uint32_t value;
    bool operator==(const RegWrite& o) const { return address == o.address && value == o.value; }
  };
  // What a finished training run shows.
  struct Status {
    uint32_t bit31 = 0;  // bit 31 of register 65 (0 or 1)
    uint32_t reg66 = 0;
    uint32_t reg67 = 0;
  };

  static constexpr uint32_t kCommand = 64;
  static constexpr uint32_t kConfig = 65;
  static constexpr uint32_t kStatusLow = 66;
  static constexpr uint32_t kStatusHigh = 67;
  static constexpr uint32_t kBusy = 0x80000000u;
  static constexpr uint32_t kRegisterCount = 128;
  static constexpr uint32_t kFrameBuffer = 74;
  static constexpr uint32_t kFrameBufferKindShift = 29;
  static constexpr uint32_t kFrameBufferReadyBits = 0x3u;
  static constexpr uint32_t kFrameBufferStartKind1 = 0x2EAAABu;
  static constexpr uint32_t kFrameBufferReadyMs = 20;
  static constexpr uint32_t kBankCount = 4;
  static constexpr uint32_t kBankSelect = 0;  // sensor register 0 of a banked chip
  static constexpr uint32_t kPllStatus = 115;  // bank 0
  static constexpr uint32_t kPllLocked = 3;
  static constexpr uint32_t kTestPattern = 81;  // bank 0
  static constexpr uint32_t kTestPatternRamp = 2;
  static constexpr uint32_t kPatternCompare = 70;  // FPGA
  static constexpr uint32_t kCompareBusy = 0x2u;
  static constexpr uint32_t kCompareMismatch = 0x1u;
  static constexpr uint32_t kTgControl = 81;  // FPGA
  static constexpr uint32_t kTgData = 82;     // FPGA
  static constexpr uint32_t kTgLines = 2048;
  static constexpr uint32_t kTgLineMask = 0x7FFu;
  static constexpr uint32_t kTgLastLine = 0x8000u;
  static constexpr uint32_t kTgSendNext = 0x1u;  // data word bit 0
  static constexpr uint32_t kSpiFirstRegister = 55;  // bank 0, 55..59
  static constexpr uint32_t kSpiBits = 36;

  // A timing generator line as stored, and one write of a line.
  struct TgLine {
    uint32_t data = 0;
    uint32_t control = 0;
    bool operator==(const TgLine& o) const { return data == o.data && control == o.control; }
  };
  struct TgWrite {
    uint32_t line;
    uint32_t data;
    uint32_t control;
    bool operator==(const TgWrite& o) const {
      return line == o.line && data == o.data && control == o.control;
    }
  };

  explicit CmvChip(const Options& options);

  // The command words of this chip's width.
  static uint32_t WriteWord(uint32_t data_bits, uint32_t address, uint32_t value);
  static uint32_t ReadWord(uint32_t data_bits, uint32_t address);
  // The status a locked run shows for a channel count.
  static Status TrainedStatus(uint32_t channels);

  // Sensor register contents (0 when never set); SetReg is direct, not
  // logged.
  uint32_t Reg(uint32_t address) const;
  void SetReg(uint32_t address, uint32_t value);
  // Sensor register writes (command words decoded), in order.
  std::vector<RegWrite> writes() const;
  // Words written to register 65, in order.
  std::vector<uint32_t> config_words() const;
  // Words written to register 64 that were not executed, in order.
  std::vector<uint32_t> ignored_words() const;
  // Training pulses seen (not cleared by ClearLog).
  int trainings() const;
  // Whether the sensor sends image data: the last configuration word runs
  // the sensor with the image data on (bits 0 and 4), after a training run
  // that finished locked.
  bool SendsImages() const;
  // Words written to FPGA register 74, in order (kind other than 0).
  std::vector<uint32_t> frame_buffer_words() const;
  // A timing generator line's contents now (zero when never written).
  TgLine tg_line(uint32_t line) const;
  // Every timing generator line write, in order.
  std::vector<TgWrite> tg_writes() const;
  // The end of the program the timing generator holds: the first line whose
  // control word carries the last-line flag (the program runs lines 0 to
  // it); none while no line carries it.
  std::optional<uint32_t> tg_program_end() const;
  // The 36-bit words sent over SPI, in order, as the sensor received them
  // (after the flip); not cleared by ClearLog.
  std::vector<uint64_t> spi_transfers() const;
  // Words written to FPGA register 70 (pattern_compare), in order.
  std::vector<uint32_t> compare_words() const;
  // Pattern compares started.
  int compares() const;
  // Reads of bank 0 register 115 (banked chips).
  int pll_reads() const;
  // Clears writes, configuration words, ignored words, frame-buffer words,
  // line writes and compare words.
  void ClearLog();
  // Adds what the chip holds (see above) to a snapshot; pieces holding 0
  // are left out, the logs are not state. Takes the chip's mutex only.
  void AddState(DeviceState* state) const;
  // The next count command words writing this register fail as board
  // accesses.
  void FailNextSensorWrite(uint32_t address, int count = 1);

  // Behaviour internals.
  bool AcceptCommand(uint32_t word);
  // Runs a command word; answers the value register 64 is to hold.
  uint32_t OnCommand(uint32_t word);
  uint32_t OnCommandRead(uint32_t stored, bool* settled);
  // A configuration word; answers the run number whose done time starts
  // now (0: none).
  int OnConfig(uint32_t word);
  void FinishRun(int run);
  uint32_t ConfigRead() const;
  uint32_t StatusRead(uint32_t address) const;
  // A write of register 74; answers the start number whose ready time starts
  // now (0: none).
  int OnFrameBufferWrite(uint32_t word);
  void FrameBufferReady(int start);
  uint32_t FrameBufferRead() const;
  void OnCompareWrite(uint32_t word);
  uint32_t CompareRead();
  void OnTgData(uint32_t word);
  void OnTgControl(uint32_t word);

 private:
  struct Command {
    bool valid = false;
    bool write = false;
    uint32_t address = 0;
    uint32_t value = 0;
  };
  Command Decode(uint32_t word) const;
  uint32_t Mask() const { return 0xFFFFu >> (16 - options_.data_bits); }
  // The storage of a register name (Reg/SetReg form); null outside the chip.
  uint32_t* Slot(uint32_t name);
  const uint32_t* Slot(uint32_t name) const;
  // The name of register address in the bank selected now.
  uint32_t NameNow(uint32_t address) const;
  uint32_t ReadSensorLocked(uint32_t address);
  void ReceiveSpi(uint64_t word);

  mutable std::mutex lock_;
  const Options options_;
  // Bank 0 holds register 0 (the bank select of a banked chip) and every
  // register of an unbanked one.
  uint32_t registers_[kBankCount][kRegisterCount] = {};
  std::map<uint32_t, int> failures_;
  std::vector<RegWrite> writes_;
  std::vector<uint32_t> config_words_;
  std::vector<uint32_t> ignored_;
  int busy_left_ = 0;
  bool result_pending_ = false;
  uint32_t result_ = 0;
  uint32_t last_config_ = 0;
  bool training_armed_ = false;
  int trainings_ = 0;
  bool done_ = false;
  Status shown_;
  std::vector<uint32_t> frame_buffer_words_;
  uint32_t frame_buffer_word_ = 0;
  int frame_buffer_generation_ = 0;  // writes of 74; a ready time belongs to one
  bool frame_buffer_starting_ = false;  // the last word had bit 0 (enable) set
  bool frame_buffer_ready_ = false;
  int pll_reads_ = 0;
  std::vector<uint32_t> compare_words_;
  bool compare_armed_ = false;  // the last word written to 70 was even
  bool comparing_ = false;
  int compares_ = 0;
  int compare_busy_left_ = 0;
  bool compare_mismatch_ = false;
  uint32_t compare_plain_ = 0;  // what 70 reads outside a compare
  uint32_t tg_data_ = 0;
  std::vector<TgLine> tg_lines_ = std::vector<TgLine>(kTgLines);
  std::vector<TgWrite> tg_writes_;
  std::vector<uint64_t> spi_transfers_;
};

std::shared_ptr<CmvChip> InstallCmvChip(Board& board, uint32_t unit,
                                        const CmvChip::Options& options);

// Where a run of writes stands in a chip's write log: the index of its first
// place at or after from; npos when it stands nowhere there.
size_t FindWrites(const std::vector<CmvChip::RegWrite>& log,
                  const std::vector<CmvChip::RegWrite>& run, size_t from = 0);
// Whether a chip's write log holds a write to the address.
bool WroteTo(const std::vector<CmvChip::RegWrite>& log, uint32_t address);

}  // namespace fakehw
