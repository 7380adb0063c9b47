// The HYDRA3D time-of-flight sensor behind the camera FPGA of a Board unit:
// 16-bit sensor registers 0..0xFFFF reached through the serial sensor
// interface (FPGA registers 65 and 66), the sensor control register (64)
// through which the FPGA powers the sensor and trains its data link, and the
// status register (67).
//
// Register 66 takes an access word:
//   0x5810000 + a   write register a with 65's bits 16..31;
//   0x5410000 + a   read register a; its value shows in 65's bits 0..15;
//   c << 16         sensor command c (any c is logged; 17 starts the link).
// After each executed word 66 reads that word for the busy reads (the next
// entry of SetBusyReadsOfNext, else busy_reads), then 0; with stuck_busy it
// never reads 0 (the last word, kReadBase before the first) while words
// still run. A word that arrives while the interface is busy, or that is of
// no form above, is not executed: it is kept in ignored_words(). The value
// of a read shows on 65 when a read of 66 finds the interface idle (at once
// without busy reads); until then 65 reads what was last written to it.
//
// Sensor register 0 is the status: bits 5 and 6 read set from the
// status_ready_reads-th read after registers 3, 4 and 6 have all been
// written since the sensor was last switched off (never with
// status_never_ready). Command 17 sets bit 5 of FPGA register 67 from the
// link_ready_reads-th read of 67 on (never with link_never_ready).
//
// Register 64 takes the control word: 0 off, 1 on, 3 start a training, 9 run.
// The off word forgets the start-up registers, command 17 and the training
// attempts (the registers keep their values). A start word is training
// attempt k since the last off word: 64 reads the start word for
// train_busy_reads reads, then bit 16 (finished) with bits 17..30 = the
// attempt's result, entry k - 1 of training_results (the last entry for
// later attempts). Other control words read back as written.
//
// An injected write failure (FailNextSensorWrite by register, or
// FailSensorWriteNumber by the order of the write words) refuses the word of
// 66 that writes the register as a failed board access: nothing executed,
// nothing logged.
//
// Its state in a board's snapshot (AddState, once installed): the sensor
// registers as "hydra:0x<address>"; the sensor interface
// ("hydra:last_command", "hydra:busy_command", "hydra:busy_reads_left",
// "hydra:data_word", "hydra:data_latch", "hydra:read_pending",
// "hydra:read_latch"); the start-up ("hydra:startup_written", one bit per
// register 3, 4, 6, "hydra:status_reads_left", "hydra:status_reads",
// "hydra:link_started", "hydra:link_reads_left"); the training
// ("hydra:trainings", "hydra:train_attempts", "hydra:training",
// "hydra:train_busy_reads_left", "hydra:train_result"). The control word
// itself (power, run) is the board's register 64. The changes by the test
// (stuck interface, busy reads, failing writes) are not state.
//
// Thread-safe: the chip's own state is under its mutex; the behaviours run
// under the board's lock and take the chip's mutex inside it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/fpga_sensor_chip.h"

namespace fakehw {

// Sensor registers (Reg, SetReg), reads() (the registers read),
// command_words() (every word written to 66), FailNextSensorWrite and
// AddState as FpgaSensorChip gives them.
class HydraChip : public FpgaSensorChip<uint16_t, 0x10000> {
 public:
  static constexpr uint16_t kAllLanesGood = 0x3FFF;

  struct Options {
    int busy_reads = 0;        // reads of 66 showing the word after each executed word
    bool stuck_busy = false;   // 66 never reads 0
    std::map<uint32_t, uint16_t> registers;  // power-up sensor registers
    int status_ready_reads = 0;      // reads of register 0 not ready after 3, 4, 6 written
    bool status_never_ready = false;
    int link_ready_reads = 0;        // reads of 67 without bit 5 after command 17
    bool link_never_ready = false;
    int train_busy_reads = 0;        // reads of 64 unfinished after a start word
    // The result of each training attempt in turn; the last one repeats.
    std::vector<uint16_t> training_results = {kAllLanesGood};
  };
  struct RegWrite {
    uint32_t address;
    uint32_t value;
    bool operator==(const RegWrite& o) const { return address == o.address && value == o.value; }
  };

  // FPGA registers.
  static constexpr uint32_t kControl = 64;
  static constexpr uint32_t kData = 65;
  static constexpr uint32_t kAccess = 66;
  static constexpr uint32_t kStatus = 67;
  // Access words.
  static constexpr uint32_t kWriteBase = 0x5810000u;
  static constexpr uint32_t kReadBase = 0x5410000u;
  static constexpr uint32_t kCommandShift = 16;
  static constexpr uint32_t kAddressMask = 0xFFFFu;
  // Control words and what 64 reads after a training.
  static constexpr uint32_t kOff = 0;
  static constexpr uint32_t kOn = 1;
  static constexpr uint32_t kStartTraining = 3;
  static constexpr uint32_t kRun = 9;
  static constexpr uint32_t kTrainingDone = 1u << 16;
  static constexpr uint32_t kResultShift = 17;
  // The sensor's status register and its ready bits, the start-up registers,
  // the link command and the bit of 67 it sets.
  static constexpr uint32_t kSensorStatus = 0;
  static constexpr uint16_t kSensorReady = 0x60;  // bits 5 and 6
  static constexpr uint32_t kStartupRegisters[] = {3, 4, 6};
  static constexpr uint32_t kLinkCommand = 17;
  static constexpr uint32_t kLinkReady = 1u << 5;

  static uint32_t WriteWord(uint32_t address) { return kWriteBase + (address & kAddressMask); }
  static uint32_t ReadWord(uint32_t address) { return kReadBase + (address & kAddressMask); }
  static uint32_t CommandWord(uint32_t command) { return command << kCommandShift; }
  static uint32_t DataWord(uint32_t value) { return (value & 0xFFFFu) << 16; }
  // What 64 reads when a training has finished with this result.
  static uint32_t TrainedWord(uint16_t result) {
    return kStartTraining | kTrainingDone | (uint32_t{result} << kResultShift);
  }
  // Training results: attempt k is the first with every lane good (bad
  // before it); every attempt answers result.
  static std::vector<uint16_t> GoodOnAttempt(int k, uint16_t bad = 0x3FFE);
  static std::vector<uint16_t> NeverTrains(uint16_t result) { return {result}; }

  explicit HydraChip(const Options& options);

  // Executed register writes in order; the values written to one register.
  std::vector<RegWrite> writes() const { return Locked(writes_); }
  std::vector<uint32_t> ValuesWrittenTo(uint32_t address) const;
  // Sensor commands executed (c of each c << 16), in order.
  std::vector<uint32_t> commands() const { return Locked(commands_); }
  // Words written to 66 that were not executed, in order.
  std::vector<uint32_t> ignored_words() const { return Locked(ignored_); }
  // Training attempts over the chip's life.
  int trainings() const { return Locked(trainings_); }
  // Reads of sensor register 0 (the status) over the chip's life.
  int status_reads() const { return Locked(status_reads_); }
  // Clears the writes, reads, commands, command and ignored words.
  void ClearLog();
  // Changes by the test: the stuck interface, the busy reads of the next
  // words, and the n-th write word of 66 from now on (1: the next) failing
  // as a board access.
  void SetStuckBusy(bool stuck);
  void SetBusyReadsOfNext(const std::vector<int>& reads);
  void FailSensorWriteNumber(int n);

  // Behaviour internals (stored: the board's stored word of the register).
  bool AcceptCommand(uint32_t word);
  void OnCommand(uint32_t word);
  uint32_t CommandRead();
  void OnData(uint32_t word);
  uint32_t DataRead() const { return Locked(data_shown_); }
  void OnControl(uint32_t word);
  uint32_t ControlRead(uint32_t stored);
  uint32_t StatusRead(uint32_t stored);

 private:
  enum class Kind { kNone, kWrite, kRead, kCommand };
  struct Access {
    Kind kind = Kind::kNone;
    uint32_t value = 0;  // the address, or the command
  };
  static Access Decode(uint32_t word);
  uint16_t ReadValue(uint32_t address);  // lock held
  void PowerOff();                        // lock held
  void AddOwnStateLocked(DeviceState* state) const override;

  const Options options_;
  std::vector<RegWrite> writes_;
  std::vector<uint32_t> commands_;
  std::deque<int> busy_next_;
  bool stuck_ = false;
  uint32_t last_word_ = kReadBase;  // what a stuck 66 shows
  uint32_t busy_word_ = 0;
  int busy_left_ = 0;
  uint32_t data_shown_ = 0;
  uint32_t data_word_ = 0;
  bool read_pending_ = false;
  uint16_t pending_value_ = 0;
  int fail_write_in_ = 0;  // write words until the injected failure (0: none)
  // Start-up: the registers of kStartupRegisters written since power-off.
  uint32_t startup_seen_ = 0;  // one bit per start-up register
  int status_left_ = 0;
  int status_reads_ = 0;
  bool link_started_ = false;
  int link_left_ = 0;
  // Training.
  int trainings_ = 0;
  int attempts_ = 0;  // since the last off word
  bool training_ = false;
  int train_left_ = 0;
  uint16_t result_ = 0;
};

std::shared_ptr<HydraChip> InstallHydraChip(Board& board, uint32_t unit,
                                            const HydraChip::Options& options);

}  // namespace fakehw
