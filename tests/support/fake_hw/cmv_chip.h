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
// Thread-safe: the chip's own state is under its mutex; the behaviours run
// under the board's lock and take the chip's mutex inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
  // Words written to FPGA register 74, in order (kind other than 0).
  std::vector<uint32_t> frame_buffer_words() const;
  // Clears writes, configuration words, ignored words and frame-buffer
  // words.
  void ClearLog();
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

 private:
  struct Command {
    bool valid = false;
    bool write = false;
    uint32_t address = 0;
    uint32_t value = 0;
  };
  Command Decode(uint32_t word) const;
  uint32_t Mask() const { return 0xFFFFu >> (16 - options_.data_bits); }

  mutable std::mutex lock_;
  const Options options_;
  uint32_t registers_[kRegisterCount] = {};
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
