// A GSENSE2020-type image sensor behind the camera FPGA of a Board unit: the
// sensor access interface (registers 65 and 66), the sensor control register
// 64 with its LVDS training, the training pattern and channel status of
// register 67, and the line timing generator behind registers 78 and 71.
//
// Sensor access. Register 66 takes a data word, write mask in bits 16..31
// and value in bits 0..15. Register 65 takes a command, address in bits
// 0..7:
//   0x1000000 + address   write (0x3000000 + address: write and wait): the
//                         register becomes (old & ~mask) | (value & mask);
//                         66 then reads bit 31 for write_busy_reads reads,
//                         and after a write with wait 65 reads bit 31 for
//                         wait_busy_reads reads;
//   0x4000000 + address   read: 66 reads bit 30 for read_busy_reads reads,
//                         then the register's value in bits 0..15 (the busy
//                         reads still show the previous read's value);
//   0x8000000             refresh: 65 reads bit 31 for wait_busy_reads reads
//                         and bit 30 (refresh_pending) clears.
// Reads of 65 answer the last command in bits 0..29 with bit 30 (refresh
// pending) and bit 31 (busy); reads of 66 answer the last read value with
// bit 31 (write busy) and bit 30 (read busy), never the mask. A command
// that arrives while a busy count of the one before has not run out, or a
// word that is none of the commands above, is not executed: it is kept in
// ignored_commands(). stuck_busy_66 and stuck_busy_65 change only what the
// reads show: the commands still run. Sensor registers are 16 bits at
// addresses 0..255 (0..15 the sensor's, 255 its temperature).
//
// Sensor control, register 64: bits other than 4 and 5 read back as
// written. Bit 4 is the training start strobe: every write with it set
// starts a training (it reads back 0, so that the read-modify-writes of
// enable and disable do not restart one). Bit 5 reads 1 once the latest
// training has finished, train_done_ms later on the board's clock; the
// first train_fail_attempts trainings (every one with train_never_done)
// never finish. A start clears bit 5. With train_needs_reg1_bit3 (the BSI
// sensor), a training started while sensor register 1 bit 3 is clear never
// finishes either.
//
// Register 67: writes are training patterns (patterns()); reads answer
// kChannelsLocked once the latest training has finished, else
// channel_status_fail (also before the first training).
//
// Timing generator. 78 := 0x20000000 enters programming: 78 reads bit 29
// set while programming, after tg_enter_reads reads that show it clear
// (never with tg_never_enters); programming begins at the read that first
// shows it (at once with tg_enter_reads 0) and begins a new session, which
// replaces the previous program. While programming, 78 := 0x60000000 + n
// sets the line length n + 4, 71 holds the data word and 78 := 0xA0000000 +
// i * 4096 + position stores the entry {i, position, data & 0x7FFFFFFF};
// 78 := 0 leaves. Other words of 78, and words while not programming, are
// not executed (all are kept in tg_words()).
//
// An injected write failure refuses the command word writing that register
// as a failed board access (nothing stored, nothing logged).
//
// Its state in a board's snapshot (AddState, once installed): the sensor
// registers as "gsense:0x<address>"; the access interface
// ("gsense:data_word", "gsense:last_command", "gsense:read_latch",
// "gsense:pending_read_latch", "gsense:write_busy_reads_left",
// "gsense:wait_busy_reads_left", "gsense:read_busy_reads_left",
// "gsense:refresh_pending", "gsense:refreshes"); the sensor control
// ("gsense:control", "gsense:trainings", "gsense:trained"); the timing
// generator ("gsense:tg_data", "gsense:tg_line_length",
// "gsense:tg_entries", "gsense:tg_entry<k>:index", ":position", ":data",
// "gsense:tg_sessions", "gsense:tg_entering", "gsense:tg_enter_reads_left",
// "gsense:tg_programming").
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

// Sensor registers 0..255 (Reg, SetReg), reads(), command_words(),
// FailNextSensorWrite and AddState as FpgaSensorChip gives them.
class GsenseChip : public FpgaSensorChip<uint16_t, 256> {
 public:
  struct Options {
    int write_busy_reads = 0;      // reads of 66 showing bit 31 after a write command
    int wait_busy_reads = 0;       // reads of 65 showing bit 31 after a write with wait, a refresh
    int read_busy_reads = 0;       // reads of 66 showing bit 30 after a read command
    bool stuck_busy_66 = false;    // 66 bit 31 and bit 30 never clear
    bool stuck_busy_65 = false;    // 65 bit 31 never clears
    bool refresh_pending = false;  // 65 reads bit 30 set until the next refresh command
    std::map<uint32_t, uint16_t> registers;  // initial sensor registers (0..15, 255)
    uint32_t train_done_ms = 1;    // from a training start to bit 5 of 64 (board clock)
    bool train_never_done = false;
    int train_fail_attempts = 0;   // the first n trainings never finish
    // BSI: a training started while sensor register 1 bit 3 is clear never
    // finishes (it still counts as a training).
    bool train_needs_reg1_bit3 = false;
    uint32_t channel_status_fail = 0x0F0F0F0F;  // what 67 reads while no training has finished
    int tg_enter_reads = 0;        // reads of 78 showing bit 29 clear after the enter word
    bool tg_never_enters = false;  // bit 29 never shows; programming never begins
  };
  struct RegWrite {
    uint32_t address;
    uint16_t mask;
    uint16_t value;
    bool wait;
    bool operator==(const RegWrite& o) const {
      return address == o.address && mask == o.mask && value == o.value && wait == o.wait;
    }
  };
  struct TgEntry {
    uint32_t index;
    uint32_t position;
    uint32_t data;  // without bit 31
    bool operator==(const TgEntry& o) const {
      return index == o.index && position == o.position && data == o.data;
    }
  };

  static constexpr uint32_t kControl = 64;
  static constexpr uint32_t kCommand = 65;
  static constexpr uint32_t kData = 66;
  static constexpr uint32_t kChannels = 67;
  static constexpr uint32_t kTgData = 71;
  static constexpr uint32_t kTgControl = 78;
  static constexpr uint32_t kBusy = 0x80000000u;        // 65 and 66 bit 31
  static constexpr uint32_t kReadBusy = 0x40000000u;    // 66 bit 30
  static constexpr uint32_t kRefreshFlag = 0x40000000u;  // 65 bit 30
  static constexpr uint32_t kWrite = 0x1000000u;
  static constexpr uint32_t kWait = 0x2000000u;
  static constexpr uint32_t kRead = 0x4000000u;
  static constexpr uint32_t kRefresh = 0x8000000u;
  static constexpr uint32_t kEnable = 0x1u;       // 64 bit 0
  static constexpr uint32_t kResetLineHigh = 0x2u;  // 64 bit 1 (the reset line is active low)
  static constexpr uint32_t kTrainStart = 0x10u;  // 64 bit 4
  static constexpr uint32_t kTrainDone = 0x20u;   // 64 bit 5
  static constexpr uint32_t kChannelsLocked = 0xFFFFFFFFu;
  static constexpr uint32_t kTgEnter = 0x20000000u;
  static constexpr uint32_t kTgLineLength = 0x60000000u;
  static constexpr uint32_t kTgEntry = 0xA0000000u;
  static constexpr uint32_t kTgProgramming = 0x20000000u;  // 78 bit 29
  static constexpr uint32_t kTrainEnableRegister = 1;  // sensor register, BSI
  static constexpr uint16_t kTrainEnableBit = 0x08;

  explicit GsenseChip(const Options& options);

  // Every sensor-register write command executed, in order.
  std::vector<RegWrite> writes() const { return Locked(writes_); }
  // Refresh commands executed.
  int refreshes() const { return Locked(refreshes_); }
  // Words written to 65 that were not executed, in order.
  std::vector<uint32_t> ignored_commands() const { return Locked(ignored_); }
  // The last line length set (n + 4; 0 when never set).
  uint32_t tg_line_length() const { return Locked(tg_line_length_); }
  // The entries of the last finished (or current) programming session.
  std::vector<TgEntry> tg_entries() const { return Locked(tg_entries_); }
  // Programming sessions begun (not cleared by ClearLog).
  int tg_sessions() const { return Locked(tg_sessions_); }
  bool tg_programming() const { return Locked(tg_programming_); }
  // Every word written to 78, in order.
  std::vector<uint32_t> tg_words() const { return Locked(tg_words_); }
  // Trainings started (not cleared by ClearLog): writes of 64 with bit 4.
  int trainings() const { return Locked(trainings_); }
  // Words written to 64, in order, as written.
  std::vector<uint32_t> control_words() const { return Locked(control_words_); }
  // Whether the sensor sends image data: enabled (64 bit 0), its reset
  // line high (64 bit 1) and the latest training finished.
  bool SendsImages() const;
  // Words written to 67, in order.
  std::vector<uint32_t> patterns() const { return Locked(patterns_); }
  // Clears the writes, reads, refreshes, command, control, pattern and
  // timing generator words (not the program, trainings or sessions).
  void ClearLog();

  // Behaviour internals.
  bool AcceptCommand(uint32_t word);
  void OnData(uint32_t word);
  void OnCommand(uint32_t word);
  uint32_t CommandRead();
  uint32_t DataRead();
  // A write of 64; answers the training number whose done time starts now
  // (0: none).
  int OnControl(uint32_t word);
  void FinishTraining(int run);
  uint32_t ControlRead() const;
  void OnPattern(uint32_t word);
  uint32_t ChannelsRead() const;
  void OnTgData(uint32_t word);
  void OnTgControl(uint32_t word);
  uint32_t TgControlRead();

 private:
  bool Busy() const;
  void BeginSession();
  void AddOwnStateLocked(DeviceState* state) const override;

  const Options options_;
  std::vector<RegWrite> writes_;
  int refreshes_ = 0;
  uint32_t data_word_ = 0;     // last word written to 66
  uint32_t last_command_ = 0;  // last command executed
  uint16_t read_value_ = 0;    // what 66 shows in bits 0..15
  uint16_t pending_read_ = 0;  // the value of the read in progress
  int write_busy_left_ = 0;
  int wait_busy_left_ = 0;
  int read_busy_left_ = 0;
  bool refresh_pending_ = false;
  uint32_t control_ = 0;  // 64 as written, without bits 4 and 5
  std::vector<uint32_t> control_words_;
  int trainings_ = 0;
  bool trained_ = false;  // the latest training has finished
  std::vector<uint32_t> patterns_;
  uint32_t tg_data_ = 0;
  uint32_t tg_line_length_ = 0;
  std::vector<TgEntry> tg_entries_;
  std::vector<uint32_t> tg_words_;
  int tg_sessions_ = 0;
  bool tg_entering_ = false;  // enter word seen, bit 29 not shown yet
  int tg_enter_left_ = 0;
  bool tg_programming_ = false;
};

std::shared_ptr<GsenseChip> InstallGsenseChip(Board& board, uint32_t unit,
                                              const GsenseChip::Options& options);

}  // namespace fakehw
