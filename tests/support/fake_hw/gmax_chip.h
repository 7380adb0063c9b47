// A GMAX-type image sensor behind the camera FPGA of a Board unit: sensor
// registers reached through FPGA registers 64 (command and status) and 65
// (data), the link to the FPGA trained through the sensor configuration word
// (81) and its status register (66). Three sensor families share the
// interface and differ in their dialect (Options::dialect):
//
// kGmax (GMAX0505, GMAX3265): 8-bit registers 0..255. Register 64 takes a
// command word: address (bits 0..15) + width in bits x 131072 + 0x130000 for
// a write, + 0x140000 for a read. Widths 8 and 16 are executed; a 16-bit
// access moves two registers, the address and the next:
//   write  65's bits 24..31 (the value's low byte, as the bytes of the
//          value reversed put it) go to the address, with 16 bits 65's bits
//          16..23 (the high byte) to the next register;
//   read   65 shows the address's register in bits 0..7, with 16 bits the
//          address's register in bits 8..15 and the next in bits 0..7 (a
//          16-bit value written reads back with its bytes swapped; the
//          reader puts them in order).
// kGcine (GCINE4349): 16-bit registers 0..255. A write is 0x417F00 + r (width
// 23 at address 0x7F00 | r) and takes 65's bits 16..31; a read is
// 0x400000 + r and shows the register in 65's bits 0..15.
// kGsprint (GSPRINT45xx): 16-bit registers 0..127. A write is 0x310000 + r
// (width 15) and takes 65's bits 16..31; a read is 0x300000 + r and shows
// the register in 65's bits 0..15.
//
// After each executed command 64 reads the command word for its busy reads
// (the next entry of SetBusyReadsOfNext, else busy_reads) and until busy_ms
// milliseconds later on the board's clock, then 0. The value of a read shows
// on 65 when a read of 64 finds the interface idle (at once without busy
// reads or time); until then 65 reads what was last written to it. With
// stuck_busy 64 never reads 0 (it reads the last command word, kReadBase
// before the first); commands still run. A command that arrives while the
// one before is busy, a word of no command form of the dialect (another
// width, an address beyond the registers) or any command while the sensor
// is held in reset is not executed: it is kept in ignored_words().
//
// Register 81 takes the configuration word (Config). A word without enable
// holds the sensor in reset: the link status clears and the registers go back
// to their power-up values. Until the first word the sensor counts as found
// running. A word with enable and start starts the sensor; a word with
// enable and train that follows one without train is training run n (counted
// over the chip's life): reads of 66 show 0 for train_busy_reads reads, then
// bits 0..2 all set when the run locks, else unlocked_status. A run locks
// when n >= lock_on_attempt (0: never), the sensor was started since the
// last reset, with channel_mode_register that sensor register holds the
// word's channel mode, and every register of train_needs holds its value. A
// word with enable and an align field other than 0 after a locked run opens
// the word-alignment frame; the next word without align closes it as frame
// m, and bit 3 of 66 reads 1 from then on when m >= align_on_attempt (0:
// never) and the frame's lines were right: FPGA register 70 (or, with
// align_register, that sensor register) held align_lines when the frame
// opened (align_lines_binned instead for a word with bit 13, when set; 0:
// any). A new training run clears bit 3. Writes of 66 (the exposure word of
// the camera) are only stored.
//
// With pll_lock_register, reads of that sensor register show 1, the PLL
// locked (0 with pll_never_locks); writes to it are logged and change
// nothing it shows.
//
// An injected write (read) failure refuses the command word writing
// (reading) that register, the first of the access, as a failed board access
// (nothing executed, nothing logged).
//
// Its state in a board's snapshot (AddState, once installed): the sensor
// registers as "gmax:0x<address>" (every dialect); the sensor interface
// ("gmax:last_command", "gmax:busy_command", "gmax:busy_reads_left",
// "gmax:busy_timed", "gmax:busy_until" (the board's clock), "gmax:data_word",
// "gmax:data_latch", "gmax:read_pending", "gmax:read_latch"); the link
// ("gmax:config" (the last configuration word: enable, start, train, bit
// depth, run, align, channel mode, ...), "gmax:in_reset", "gmax:started",
// "gmax:trainings", "gmax:train_run_seen", "gmax:locked",
// "gmax:train_busy_reads_left", "gmax:align_open", "gmax:align_lines_ok",
// "gmax:align_frames", "gmax:aligned"). The changes by the test (stuck
// interface, busy reads) are not state.
//
// Thread-safe: the chip's own state is under its mutex; the behaviours run
// under the board's lock and take the chip's mutex inside it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/fpga_sensor_chip.h"

namespace fakehw {

// Sensor registers 0..255 (Reg, SetReg; one byte each in the GMAX dialect),
// reads() (the registers read), command_words(), FailNextSensorWrite and
// AddState as FpgaSensorChip gives them.
class GmaxChip : public FpgaSensorChip<uint16_t, 256> {
 public:
  enum class Dialect { kGmax, kGcine, kGsprint };
  struct Options {
    Dialect dialect = Dialect::kGmax;
    int busy_reads = 0;        // reads of 64 showing the command word after each command
    uint32_t busy_ms = 0;      // and milliseconds on the board's clock
    bool stuck_busy = false;   // 64 never reads 0
    std::map<uint32_t, uint16_t> registers;  // power-up sensor registers
    // Set: every read command shows this word on 65 (the registers are not
    // consulted).
    std::optional<uint32_t> read_answer;
    int train_busy_reads = 0;         // reads of 66 showing 0 after a train word
    int lock_on_attempt = 1;          // the first run that locks (0: never)
    uint32_t unlocked_status = 0x3;   // bits 0..2 after a run that did not lock
    int align_on_attempt = 1;         // the first frame that aligns (0: never)
    uint32_t align_lines = 0;         // FPGA 70 an aligning frame needs (0: any)
    std::optional<uint32_t> channel_mode_register;  // must hold the channel mode
    std::map<uint32_t, uint16_t> train_needs;  // registers that must hold these values
    std::optional<uint32_t> align_register;     // the frame's lines: this sensor register
    std::optional<uint32_t> align_lines_binned;  // align_lines for words with bit 13
    std::optional<uint32_t> pll_lock_register;   // reads 1, the PLL locked
    bool pll_never_locks = false;                // ... or 0 always
  };
  struct RegWrite {
    uint32_t address;
    uint32_t value;
    uint32_t bits = kDataBits;
    bool operator==(const RegWrite& o) const {
      return address == o.address && value == o.value && bits == o.bits;
    }
  };
  // The fields of the configuration word, each at its place.
  struct Config {
    uint32_t enable = 0;          // bit 0
    uint32_t start = 0;           // bit 1
    uint32_t train = 0;           // bit 2
    uint32_t trained = 0;         // bit 3
    uint32_t bit_depth_code = 0;  // bits 4..6
    uint32_t run = 0;             // bit 7
    uint32_t align = 0;           // bits 8..9
    uint32_t channel_mode = 0;    // bits 10..12
    uint32_t bit13 = 0;           // bit 13
    uint32_t bit14 = 0;           // bit 14
    uint32_t reverse_y = 0;       // bit 15
    uint32_t Word() const;
    static Config Of(uint32_t word);
    bool operator==(const Config& o) const { return Word() == o.Word(); }
  };

  static constexpr uint32_t kCommand = 64;
  static constexpr uint32_t kData = 65;
  static constexpr uint32_t kStatus = 66;
  static constexpr uint32_t kLines = 70;
  static constexpr uint32_t kConfigWord = 81;
  static constexpr uint32_t kDataBits = 8;
  static constexpr uint32_t kWideBits = 16;
  static constexpr uint32_t kWriteBase = 0x130000u;
  static constexpr uint32_t kReadBase = 0x140000u;
  static constexpr uint32_t kWidthUnit = 131072u;  // per bit of width
  static constexpr uint32_t kAddressMask = 0xFFFFu;
  static constexpr uint32_t kTrainDone = 0x1u;     // 66 bit 0
  static constexpr uint32_t kLocked = 0x7u;        // 66 bits 0..2
  static constexpr uint32_t kWordAligned = 0x8u;   // 66 bit 3
  // The GCINE4349 and GSPRINT45xx command forms and widths.
  static constexpr uint32_t kGcineWrite = 0x417F00u;
  static constexpr uint32_t kGcineRead = 0x400000u;
  static constexpr uint32_t kGcineWriteBits = 23;
  static constexpr uint32_t kGsprintWrite = 0x310000u;
  static constexpr uint32_t kGsprintRead = 0x300000u;
  static constexpr uint32_t kGsprintWriteBits = 15;
  static constexpr uint32_t kGsprintRegisterCount = 128;

  // The command words of a width, and the word of 65 that writes value (its
  // four bytes reversed).
  static uint32_t WriteWord(uint32_t address, uint32_t bits = kDataBits);
  static uint32_t ReadWord(uint32_t address, uint32_t bits = kDataBits);
  static uint32_t DataWord(uint32_t value);
  // The same in a dialect: the write and read command of register r (the
  // GMAX dialect at 8 bits) and the word of 65 that writes a 16-bit value
  // (the GMAX dialect: DataWord).
  static uint32_t WriteWordOf(Dialect dialect, uint32_t r);
  static uint32_t ReadWordOf(Dialect dialect, uint32_t r);
  static uint32_t DataWordOf(Dialect dialect, uint32_t value);

  explicit GmaxChip(const Options& options);

  // What a 16-bit access at the address moves: the register, and the next
  // as the high byte.
  uint16_t Wide(uint32_t address) const;
  // Executed writes (a 16-bit one as one entry; bits: the command's width),
  // in order; the same as (address, value) pairs, the values written to one
  // register, and the board's clock (ms) at each write.
  std::vector<RegWrite> writes() const { return Locked(writes_); }
  std::vector<std::pair<uint32_t, uint32_t>> WrittenPairs() const;
  std::vector<uint32_t> ValuesWrittenTo(uint32_t address) const;
  std::vector<uint32_t> write_times() const { return Locked(write_times_); }
  // Words written to 64 that were not executed, in order.
  std::vector<uint32_t> ignored_words() const { return Locked(ignored_); }
  // Words written to 81, in order.
  std::vector<uint32_t> config_words() const { return Locked(config_words_); }
  // Training runs and word-alignment frames seen (not cleared by ClearLog).
  int trainings() const { return Locked(trainings_); }
  int align_frames() const { return Locked(align_frames_); }
  // The last configuration word has enable and run, and in the GMAX dialect
  // trained (the GCINE4349 and GSPRINT45xx run without it).
  bool running() const;
  // The last configuration word holds the sensor in reset.
  bool in_reset() const { return Locked(in_reset_); }
  // Whether the sensor sends image data: running (above), started since the
  // last reset, its link locked and word-aligned.
  bool SendsImages() const;
  // The last configuration word.
  Config config() const { return Locked(last_config_); }
  // Clears the writes, reads, command, ignored and configuration words.
  void ClearLog();
  // Changes by the test: the stuck interface, the busy reads of the next
  // commands, and the next count read commands of this register failing as
  // board accesses.
  void SetStuckBusy(bool stuck);
  void SetBusyReads(int reads);
  // The busy reads of each of the next executed commands, one entry each
  // (then SetBusyReads's or busy_reads again).
  void SetBusyReadsOfNext(const std::vector<int>& reads);
  void FailNextSensorRead(uint32_t address, int count = 1);

  // Behaviour internals (now: the board's clock; lines: FPGA register 70).
  bool AcceptCommand(uint32_t word);
  void OnCommand(uint32_t word, uint32_t now);
  uint32_t CommandRead(uint32_t now);
  void OnData(uint32_t word);
  uint32_t DataRead() const { return Locked(data_shown_); }
  void OnConfig(uint32_t word, uint32_t lines);
  uint32_t StatusRead();

 private:
  struct Command {
    bool valid = false;
    bool write = false;
    uint32_t address = 0;
    uint32_t bits = 0;
  };
  Command Decode(uint32_t word) const;
  bool TimeLeft(uint32_t now) const;
  void PowerUpRegisters();
  uint32_t ReadValue(const Command& c) const;
  bool TrainNeedsHeld(const Config& c) const;
  void AddOwnStateLocked(DeviceState* state) const override;

  const Options options_;
  std::vector<RegWrite> writes_;
  std::vector<uint32_t> write_times_;
  std::deque<int> busy_next_;
  std::vector<uint32_t> config_words_;
  std::map<uint32_t, int> read_failures_;
  bool stuck_ = false;
  int busy_reads_ = 0;
  uint32_t last_word_ = kReadBase;  // what a stuck 64 shows
  uint32_t busy_word_ = 0;          // the command 64 shows while busy
  int busy_left_ = 0;
  uint32_t busy_until_ = 0;
  bool timed_ = false;              // busy_until_ holds for the command in progress
  uint32_t data_shown_ = 0;         // what 65 reads
  uint32_t data_word_ = 0;          // last word written to 65
  bool read_pending_ = false;
  uint32_t pending_value_ = 0;
  // The link.
  Config last_config_;
  bool in_reset_ = false;
  bool started_ = false;
  int trainings_ = 0;
  bool run_seen_ = false;     // a training run since the last reset
  bool locked_ = false;
  int train_busy_left_ = 0;
  bool align_open_ = false;
  bool align_lines_ok_ = false;
  int align_frames_ = 0;
  bool aligned_ = false;
};

// The GMAX3265's registers: the 16 region slots (16-bit vertical start and
// height, read with Wide), the analog gain, the line length (16-bit) and
// register 236.
inline constexpr uint32_t kGmax3265RegionSlots = 16;
constexpr uint32_t Gmax3265RegionStart(uint32_t slot) { return 19 + 4 * slot; }
constexpr uint32_t Gmax3265RegionHeight(uint32_t slot) { return 21 + 4 * slot; }
inline constexpr uint32_t kGmax3265Gain = 181;
inline constexpr uint32_t kGmax3265LineLength = 160;
inline constexpr uint32_t kGmax3265Register236 = 236;
// The GCINE4349's PLL lock register.
inline constexpr uint32_t kGcinePllLockRegister = 91;
// The GSPRINT45xx's logic enable (on: 1), clock enable (on: 3) and height
// (in units of 32 rows, 16 in vertical binning) registers.
inline constexpr uint32_t kGsprintLogicRegister = 1;
inline constexpr uint16_t kGsprintLogicOn = 1;
inline constexpr uint32_t kGsprintClockRegister = 116;
inline constexpr uint16_t kGsprintClockOn = 3;
inline constexpr uint32_t kGsprintHeightRegister = 11;

std::shared_ptr<GmaxChip> InstallGmaxChip(Board& board, uint32_t unit,
                                          const GmaxChip::Options& options);

}  // namespace fakehw
