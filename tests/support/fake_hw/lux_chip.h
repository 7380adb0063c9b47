// The camera FPGA of the Luxima LUX cameras on a Board unit.
//
// LuxChip: the FPGA registers of the LUX13HS, LUX19HS and LUX160 cameras
// (sensor types 14, 15, 16).
//
// 64, the sensor configuration word: every word written is recorded; reads
// answer the last word, with bit 31 (busy) set for config_busy_reads reads
// after each word (for ever with config_stuck_busy).
//
// 65, the sensor interface control: writes are recorded; reads answer the
// last word written, or 0 always on firmware without a readable register 65
// (reg65_readable false).
//
// 77 and 78, the timing generator's program memory of kProgramRows rows: a
// write of 78 stores its word in the row that 77 last named (a row beyond
// the memory is counted in program_overruns() and stores nothing). Each
// program row is three rows: 0x3F000 + r, 0x40000 + r + (code << 12) and
// (R << 16) + 0xF000 + r for the sensor row r, the row code and the row wait
// R; ProgramLines() decodes them.
//
// 81, the data-channel delay command, and 82-85, the channel strobes:
//   d * 8 + 2  loads delay d: each nonzero write of 82-85 that follows gives
//              the channels of its set bits delay d (84 bits 1-31: channels
//              0-30, 85 bits 0-8: channels 31-39, 82 bits 1-31: channels
//              40-70, 83 bits 0-8: channels 71-79);
//   4 + 256 k  alignment step k: a nonzero write of 82 or 83 in the step
//              strobes the group of channels 40-79, of 84 or 85 the group of
//              channels 0-39; a group strobed in align_strobes steps is
//              aligned (never with never_aligns);
//   1          starts the link over: both groups unaligned.
// 66, the training status: after a delay command, the word of that delay
// (ScanWord: kGoodWord inside the window good_first..good_last, a run's word
// inside a run of Options::runs, else kOtherWordBase + d, distinct for every
// delay); after an alignment step, 3 in bits 0-3 with the group of channels
// 40-79 aligned and 3 in bits 4-7 with the group of channels 0-39 aligned,
// 0 in the bits of a group that is not; 0 before any command.
//
// 86, the test image: 3 captures an image, after which bit 0 (busy) reads 1
// for image_busy_reads reads (for ever with image_stuck_busy); then the
// capture word shows: bits 2-11 pixel 0 and bits 12-21 pixel 1, 0 and 1023
// (the sensor's test pattern) when the last configuration word has bit 15
// set, all 80 channels hold a delay inside the window and
// image_never_matches is off; kBadPixel0 and kBadPixel1 otherwise. Other
// words (1 arm, 0 off) are recorded only. 70-73 read the last capture word.
//
// 74, the frame buffer: bits 29-31 read frame_buffer_kind; every write is
// recorded; after a word with bit 0 (enable) set, bits 0 and 1 read 0 for
// frame_buffer_ready_reads reads and then 1 (never with
// frame_buffer_never_ready); a word without bit 0 reads back in bits 0-28.
// 87: writes recorded.
//
// SendsImages: the sensor sends image data once its interface runs (the last
// word of 65 is W + 51, W = (n << 12) + (n << 7) with the sensor's field n:
// 10, 8, 7 for types 14, 15, 16 on firmware with a readable 65, 11, 9, 7 on
// firmware without), every channel holds a delay inside the window and both
// groups are aligned. Which rows it reads is the program's (ProgramLines).
//
// Lux330Bus: register 64 of the LUX330 camera (sensor type 13) as an I2C
// master, 65 recorded. A start word 0x9C4500 + (address << 1 | read) opens a
// transfer (closing one left open, unstopped); a data word 0x9C4400 + byte +
// 0x200 * stop + 0x800 * read adds the byte (a read byte as 0) and closes the
// transfer with stop. After each word bit 0 of 64 reads 1 (busy) for
// busy_reads reads, then 64 reads 0; with stuck_busy it reads 1 for ever
// (the busy reads still count down). A word arriving while 64 still owes
// busy reads, a word of neither form and a data word without an open
// transfer are not executed (ignored_words()).
// The power-rail DAC at address kDacAddress takes closed 3-byte writes:
// 0x80, 0x00, 0x01 sets it up; 0x30 + rail (0-7), code >> 4, (code << 4) &
// 0xFF sets a rail to the 12-bit code over kDacFullScaleVolts. Rails 0 and 2-6
// sit kRailOffsetVolts above the DAC's output, rails 1 and 7 at it.
// Started: the sensor runs once every rail is set and the last word of 65 is
// kRun (7).
//
// Their state in a board's snapshot (AddState, once installed). LuxChip:
// "lux:config", "lux:config_busy_reads_left", "lux:config_reads",
// "lux:interface", "lux:program_address", "lux:program:<row>" (five
// digits), "lux:program_writes", "lux:program_overruns", "lux:delay_mode"
// (1 delay, 2 alignment), "lux:delay", "lux:channel<nn>:loaded" and
// "lux:channel<nn>:delay", "lux:alignment_steps", "lux:high_strobed",
// "lux:low_strobed", "lux:high_align_steps", "lux:low_align_steps",
// "lux:captures", "lux:image_busy_reads_left", "lux:capture",
// "lux:frame_buffer", "lux:frame_buffer_enabled",
// "lux:frame_buffer_reads_left". Lux330Bus: "lux330:busy_reads_left",
// "lux330:transfer_open" with the open transfer's "lux330:open_address",
// "lux330:open_read", "lux330:open_bytes" and "lux330:open_byte<i>",
// "lux330:dac_setups", "lux330:rail<r>:set" and "lux330:rail<r>:code". The
// logs of words and the changes by the test are not state.
//
// Thread-safe: each model's state is under its mutex; the behaviours run
// under the board's lock and take the model's mutex inside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

class LuxChip {
 public:
  // Delays first..last whose 66 word is word during the delay scan.
  struct Run {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t word = 0;
  };
  struct Options {
    uint32_t sensor_type = 14;
    int config_busy_reads = 0;
    bool config_stuck_busy = false;
    bool reg65_readable = true;
    uint32_t good_first = 14;  // the window of good delays, both ends in it
    uint32_t good_last = 30;
    std::vector<Run> runs;     // outside the window
    int align_strobes = 1;
    bool never_aligns = false;
    int image_busy_reads = 0;
    bool image_stuck_busy = false;
    bool image_never_matches = false;
    uint32_t frame_buffer_kind = 1;
    int frame_buffer_ready_reads = 1;
    bool frame_buffer_never_ready = false;
  };
  // A write of 82-85: the register and its word.
  struct Strobe {
    uint32_t address;
    uint32_t word;
    bool operator==(const Strobe& o) const { return address == o.address && word == o.word; }
  };
  // One program row decoded from its three memory rows.
  struct ProgramLine {
    uint32_t row = 0;       // the sensor row
    uint32_t code = 0;      // bits 12-15 of the second word over 0x40000 + row
    uint32_t row_wait = 0;  // R
    bool well_formed = false;  // the three words have the forms above
  };

  static constexpr uint32_t kConfig = 64;
  static constexpr uint32_t kInterface = 65;
  static constexpr uint32_t kTraining = 66;
  static constexpr uint32_t kCaptureFirst = 70;
  static constexpr uint32_t kCaptureLast = 73;
  static constexpr uint32_t kFrameBuffer = 74;
  static constexpr uint32_t kProgramAddress = 77;
  static constexpr uint32_t kProgramData = 78;
  static constexpr uint32_t kDelayCommand = 81;
  static constexpr uint32_t kMaskHighLow = 82;   // channels 40-70 (bits 1-31)
  static constexpr uint32_t kMaskHighHigh = 83;  // channels 71-79 (bits 0-8)
  static constexpr uint32_t kMaskLowLow = 84;    // channels 0-30 (bits 1-31)
  static constexpr uint32_t kMaskLowHigh = 85;   // channels 31-39 (bits 0-8)
  static constexpr uint32_t kTestImage = 86;
  static constexpr uint32_t kRegister87 = 87;
  static constexpr uint32_t kConfigBusy = 0x80000000u;
  static constexpr uint32_t kTestPatternBit = 0x8000u;  // configuration word bit 15
  static constexpr uint32_t kProgramRows = 11264;
  static constexpr uint32_t kChannels = 80;
  static constexpr uint32_t kMaxDelay = 31;
  static constexpr uint32_t kGoodWord = 0x66;
  static constexpr uint32_t kOtherWordBase = 0x1000;
  static constexpr uint32_t kAligned = 3;
  static constexpr uint32_t kCapture = 3;
  static constexpr uint32_t kImageBusy = 0x1u;
  static constexpr uint32_t kPixel0Shift = 2;
  static constexpr uint32_t kPixel1Shift = 12;
  static constexpr uint32_t kPixelMask = 0x3FFu;
  static constexpr uint32_t kGoodPixel0 = 0;
  static constexpr uint32_t kGoodPixel1 = 1023;
  static constexpr uint32_t kBadPixel0 = 0x155;
  static constexpr uint32_t kBadPixel1 = 0x2AA;
  static constexpr uint32_t kFrameBufferKindShift = 29;
  static constexpr uint32_t kFrameBufferReady = 0x3u;
  static constexpr uint32_t kInterfaceRun = 51;

  explicit LuxChip(const Options& options);

  // The 81 words of a delay load and an alignment step.
  static uint32_t DelayWord(uint32_t delay) { return delay * 8 + 2; }
  static uint32_t AlignWord(uint32_t step) { return 4 + 256 * step; }
  // A capture word of the two pixels.
  static uint32_t CaptureWord(uint32_t pixel0, uint32_t pixel1);
  // The word of 65 that runs the interface of the sensor type on firmware
  // with (or without) a readable 65; 0 for a type of none of the three.
  static uint32_t RunWord(uint32_t sensor_type, bool reg65_readable);
  // What 66 answers after the delay command of d.
  uint32_t ScanWord(uint32_t d) const;

  // Configuration words written, in order; the last one (0 before any).
  std::vector<uint32_t> config_words() const;
  uint32_t last_config_word() const;
  // Reads of 64.
  int config_reads() const;
  // Words written to 65, in order.
  std::vector<uint32_t> interface_words() const;
  // The program memory: a row's word (0 when never written or beyond the
  // memory), the writes of 78 (all of them, not cleared by ClearLog), the
  // writes to rows beyond the memory, the rows holding a nonzero word by
  // row, and the program rows decoded from rows 0, 3, 6, ... up to the first
  // whose three words are all 0.
  uint32_t ProgramRow(uint32_t address) const;
  uint64_t program_writes() const;
  uint64_t program_overruns() const;
  std::map<uint32_t, uint32_t> ProgramRows() const;
  std::vector<ProgramLine> ProgramLines() const;
  // Words written to 81, in order.
  std::vector<uint32_t> delay_commands() const;
  // Writes of 82-85, in order.
  std::vector<Strobe> strobes() const;
  // The delay last loaded into a channel (0-79); none before a load.
  std::optional<uint32_t> channel_delay(uint32_t channel) const;
  // Alignment steps seen (not cleared by ClearLog) and the groups' state.
  int alignment_steps() const;
  bool high_group_aligned() const;  // channels 40-79 (82/83)
  bool low_group_aligned() const;   // channels 0-39 (84/85)
  // Words written to 86, in order; captures started (not cleared by
  // ClearLog); the word the last capture shows.
  std::vector<uint32_t> test_image_words() const;
  int captures() const;
  uint32_t capture_word() const;
  // Words written to 74 and to 87, in order.
  std::vector<uint32_t> frame_buffer_words() const;
  std::vector<uint32_t> reg87_words() const;
  // Clears the logs of words (configuration, 65, 81, strobes, 86, 74, 87).
  void ClearLog();
  // The sensor sends image data (see above).
  bool SendsImages() const;
  // Changes by the test.
  void SetConfigStuckBusy(bool stuck);
  void SetImageNeverMatches(bool never);
  // Adds what the FPGA holds (see above) to a snapshot; pieces holding 0 are
  // left out. Takes the chip's mutex only.
  void AddState(DeviceState* state) const;

  // Behaviour internals.
  void OnConfig(uint32_t word);
  uint32_t ConfigRead();
  void OnInterface(uint32_t word);
  uint32_t InterfaceRead() const;
  void OnProgramAddress(uint32_t word);
  void OnProgramData(uint32_t word);
  void OnDelayCommand(uint32_t word);
  void OnStrobe(uint32_t address, uint32_t word);
  uint32_t TrainingRead() const;
  void OnTestImage(uint32_t word);
  uint32_t TestImageRead();
  void OnFrameBuffer(uint32_t word);
  uint32_t FrameBufferRead();
  void OnRegister87(uint32_t word);

 private:
  enum class Mode { kNone, kDelay, kAlign };
  bool InWindow(uint32_t d) const { return d >= options_.good_first && d <= options_.good_last; }
  bool ImageMatches() const;

  mutable std::mutex lock_;
  Options options_;
  std::vector<uint32_t> config_words_;
  uint32_t config_word_ = 0;
  int config_busy_left_ = 0;
  int config_reads_ = 0;
  std::vector<uint32_t> interface_words_;
  uint32_t interface_word_ = 0;
  std::vector<uint32_t> program_ = std::vector<uint32_t>(kProgramRows);
  uint32_t program_address_ = 0;
  uint64_t program_writes_ = 0;
  uint64_t program_overruns_ = 0;
  std::vector<uint32_t> delay_commands_;
  Mode mode_ = Mode::kNone;
  uint32_t delay_ = 0;
  std::vector<Strobe> strobes_;
  std::vector<std::optional<uint32_t>> channel_delays_ =
      std::vector<std::optional<uint32_t>>(kChannels);
  int alignment_steps_ = 0;
  bool high_strobed_ = false;  // in the step under way
  bool low_strobed_ = false;
  int high_steps_ = 0;  // steps that strobed the group since the link started over
  int low_steps_ = 0;
  std::vector<uint32_t> test_image_words_;
  int captures_ = 0;
  int image_busy_left_ = 0;
  uint32_t capture_word_ = 0;
  std::vector<uint32_t> frame_buffer_words_;
  uint32_t frame_buffer_word_ = 0;
  bool frame_buffer_starting_ = false;
  int frame_buffer_left_ = 0;
  std::vector<uint32_t> reg87_words_;
};

std::shared_ptr<LuxChip> InstallLuxChip(Board& board, uint32_t unit,
                                        const LuxChip::Options& options);

class Lux330Bus {
 public:
  struct Options {
    int busy_reads = 0;
    bool stuck_busy = false;
  };
  struct Transfer {
    uint32_t address = 0;  // 7 bits
    bool read = false;
    std::vector<uint8_t> bytes;
    bool stopped = false;
    bool operator==(const Transfer& o) const {
      return address == o.address && read == o.read && bytes == o.bytes && stopped == o.stopped;
    }
  };
  // A rail setting the DAC took: the rail and its code.
  struct RailWrite {
    uint32_t rail;
    uint32_t code;
    bool operator==(const RailWrite& o) const { return rail == o.rail && code == o.code; }
  };

  static constexpr uint32_t kBus = 64;
  static constexpr uint32_t kControl = 65;
  static constexpr uint32_t kRun = 7;
  static constexpr uint32_t kBusy = 0x1u;
  static constexpr uint32_t kStartBase = 0x9C4500u;
  static constexpr uint32_t kDataBase = 0x9C4400u;
  static constexpr uint32_t kStop = 0x200u;
  static constexpr uint32_t kReadFlag = 0x800u;
  static constexpr uint32_t kDacAddress = 0x57;
  static constexpr uint32_t kRails = 8;
  static constexpr uint32_t kRailCommand = 0x30;
  static constexpr double kDacFullScaleVolts = 2.5;
  static constexpr uint32_t kDacMaxCode = 4095;
  static constexpr double kRailOffsetVolts = 1.2;

  explicit Lux330Bus(const Options& options) : options_(options), stuck_(options.stuck_busy) {}

  // The words of a start and of a data byte.
  static uint32_t StartWord(uint32_t address, bool read);
  static uint32_t DataWord(uint8_t byte, bool last, bool read = false);
  // The DAC's set-up transfer and the transfer that sets a rail to a code.
  static std::vector<uint8_t> DacSetupBytes();
  static std::vector<uint8_t> RailBytes(uint32_t rail, uint32_t code);
  // The volts a rail gives at a DAC code.
  static double RailVolts(uint32_t rail, uint32_t code);

  // Words written to 64 (executed or not) and those not executed, in order.
  std::vector<uint32_t> words() const;
  std::vector<uint32_t> ignored_words() const;
  // Transfers, in order (the open one last, unstopped).
  std::vector<Transfer> transfers() const;
  // The DAC's set-ups, its rail settings in order, a rail's last code (none
  // before a setting), and its closed writes of any other form.
  int dac_setups() const;
  std::vector<RailWrite> rail_writes() const;
  std::optional<uint32_t> rail_code(uint32_t rail) const;
  std::vector<std::vector<uint8_t>> dac_other_writes() const;
  // Words written to 65, in order.
  std::vector<uint32_t> control_words() const;
  // The sensor runs: every rail set, 65 last written kRun.
  bool Started() const;
  void SetStuckBusy(bool stuck);
  // Adds what the bus and its DAC hold (see above) to a snapshot; pieces
  // holding 0 are left out. Takes the bus's mutex only.
  void AddState(DeviceState* state) const;

  // Behaviour internals.
  void OnWord(uint32_t word);
  uint32_t Read();
  void OnControl(uint32_t word);

 private:
  void Deliver(const Transfer& t);

  mutable std::mutex lock_;
  const Options options_;
  bool stuck_ = false;
  int busy_left_ = 0;
  std::vector<uint32_t> words_;
  std::vector<uint32_t> ignored_;
  std::vector<Transfer> transfers_;
  bool open_ = false;
  int setups_ = 0;
  std::vector<RailWrite> rail_writes_;
  std::optional<uint32_t> rail_codes_[kRails];
  std::vector<std::vector<uint8_t>> other_writes_;
  std::vector<uint32_t> control_words_;
};

std::shared_ptr<Lux330Bus> InstallLux330Bus(Board& board, uint32_t unit,
                                            const Lux330Bus::Options& options);

}  // namespace fakehw
