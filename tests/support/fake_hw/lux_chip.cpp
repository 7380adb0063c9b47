// The camera FPGA of the LUX cameras on a kit board.
#include "tests/support/fake_hw/lux_chip.h"

#include <cstdio>
#include <iterator>
#include <string>

namespace fakehw {

namespace {

// A copy of a member taken under the lock.
template <typename T>
T Locked(std::mutex& lock, const T& member) {
  // The return value is copied before the guard is destroyed, so it is complete while the mutex is
  // still held. A caller must not hold the same mutex already, since std::mutex cannot be locked
  // twice by one thread.
  std::lock_guard<std::mutex> guard(lock);
  return member;
}

// 81's command forms: a delay load ends in binary 010, an alignment step has
// 4 in its low byte.
constexpr uint32_t kDelayForm = 0x7u;
// The delay sits above the tag, from bit 3 on: 0x2A is binary 101 010, a load of delay 5.
constexpr uint32_t kDelayTag = 0x2u;
constexpr uint32_t kAlignForm = 0xFFu;
// Binary 100 in the low three bits, so no word can match both this form and the delay form.
constexpr uint32_t kAlignTag = 0x4u;
constexpr uint32_t kLinkRestart = 1;
// Shift of the low group's result in TrainingRead; the high group's result stays unshifted.
constexpr uint32_t kHighNibble = 4;

// Register 65's interface field n of each sensor type, on firmware with a
// readable 65 and without: W = (n << 12) + (n << 7).
struct InterfaceField {
  uint32_t sensor_type;
  uint32_t n;
  uint32_t legacy_n;
};
// Type 14 with a readable 65 has n = 10: (10 << 12) + (10 << 7) = 0xA500. Its legacy n of 11 gives
// 0xB580. RunWord adds the run bits on top.
constexpr InterfaceField kInterfaceFields[] = {{14, 10, 11}, {15, 8, 9}, {16, 7, 7}};
constexpr uint32_t kFieldHighShift = 12;
constexpr uint32_t kFieldLowShift = 7;

// A program row's three words, over the sensor row.
constexpr uint32_t kRowStart = 0x3F000u;
// Row 5 with code 3 and a wait of 2 is stored as 0x3F005, 0x43005 and 0x2F005: the row is added
// into all three words, the code from bit 12 and the wait from bit 16.
constexpr uint32_t kRowCodeBase = 0x40000u;
constexpr uint32_t kRowWaitBase = 0xF000u;
constexpr uint32_t kCodeShift = 12;
constexpr uint32_t kCodeLimit = 0x10u;
constexpr uint32_t kRowWaitShift = 16;
constexpr uint32_t kWordsPerLine = 3;

// The channels a strobe's word reaches: bits 1-31 of the low register are
// the first 31 channels of its group, bits 0-8 of the high one the other 9.
constexpr uint32_t kGroupChannels = 40;
constexpr uint32_t kLowWordChannels = 31;

// The I2C words: bits 12-23 hold the bus's constant, bit 10 is always set,
// bit 8 marks a start.
constexpr uint32_t kI2cFrameMask = 0xFFFFF400u;
// The mask leaves bits 0-9 and bit 11 free for the byte and the flags; a bit set anywhere in 24-31
// makes the word unframed.
constexpr uint32_t kI2cFrame = 0x9C4400u;
constexpr uint32_t kStartBit = 0x100u;
constexpr uint32_t kByteMask = 0xFFu;
constexpr uint32_t kStartFree = 0xA00u;  // stop and read flag: never in a start word
constexpr uint8_t kDacSetup[] = {0x80, 0x00, 0x01};
// The command byte, then the code's upper eight bits, then its lowest four in the top half of the
// last byte.
constexpr size_t kDacWriteBytes = 3;
constexpr uint32_t kCodeHighShift = 4;

// Puts one piece of a model's state; 0 is left out.
void Put(DeviceState* state, const std::string& key, uint64_t value) {
  // A missing key therefore means 0. Where 0 must be told apart from "not set", the callers put a
  // second key such as ":loaded" or ":set".
  if (value != 0) (*state)[key] = value;
}
uint64_t Flag(bool b) { return b ? 1u : 0u; }
uint64_t Count(int64_t n) { return static_cast<uint64_t>(n); }

}  // namespace

// ---- LuxChip ----

LuxChip::LuxChip(const Options& options) : options_(options) {}

uint32_t LuxChip::CaptureWord(uint32_t pixel0, uint32_t pixel1) {
  // Masking first keeps an oversized pixel value from spilling into its neighbour's bits.
  return ((pixel0 & kPixelMask) << kPixel0Shift) | ((pixel1 & kPixelMask) << kPixel1Shift);
}

uint32_t LuxChip::RunWord(uint32_t sensor_type, bool reg65_readable) {
  for (const InterfaceField& f : kInterfaceFields) {
    if (f.sensor_type != sensor_type) continue;
    const uint32_t n = reg65_readable ? f.n : f.legacy_n;
    return (n << kFieldHighShift) + (n << kFieldLowShift) + kInterfaceRun;
  }
  // 0 stands for a sensor type without a table entry; SendsImages tests for it before comparing
  // words.
  return 0;
}

bool LuxChip::SendsImages() const {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t run = RunWord(options_.sensor_type, options_.reg65_readable);
  // Without the zero test, an unlisted sensor type would count as running whenever the interface
  // word is 0.
  if (run == 0 || interface_word_ != run) return false;
  for (const std::optional<uint32_t>& d : channel_delays_) {
    // One channel that was never loaded, or whose delay lies outside the window, is enough to stop
    // the images.
    if (!d || !InWindow(*d)) return false;
  }
  return !options_.never_aligns && high_steps_ >= options_.align_strobes &&
         low_steps_ >= options_.align_strobes;
}

uint32_t LuxChip::ScanWord(uint32_t d) const {
  // The good window wins over any run that overlaps it, and among overlapping runs the first
  // listed wins. Both ends of a run are inclusive. No lock is taken here, so TrainingRead can call
  // this while it holds the mutex.
  if (InWindow(d)) return kGoodWord;
  for (const Run& run : options_.runs) {
    if (d >= run.first && d <= run.last) return run.word;
  }
  // Adding the delay makes neighbouring delays outside the window and the runs answer different
  // words, so they do not look like a stable stretch.
  return kOtherWordBase + d;
}

std::vector<uint32_t> LuxChip::config_words() const { return Locked(lock_, config_words_); }
uint32_t LuxChip::last_config_word() const { return Locked(lock_, config_word_); }
int LuxChip::config_reads() const { return Locked(lock_, config_reads_); }
std::vector<uint32_t> LuxChip::interface_words() const { return Locked(lock_, interface_words_); }

uint32_t LuxChip::ProgramRow(uint32_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  // An address past the end gives 0, the same as a row that holds 0.
  return address < kProgramRows ? program_[address] : 0u;
}

uint64_t LuxChip::program_writes() const { return Locked(lock_, program_writes_); }
uint64_t LuxChip::program_overruns() const { return Locked(lock_, program_overruns_); }

std::map<uint32_t, uint32_t> LuxChip::ProgramRows() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::map<uint32_t, uint32_t> rows;
  for (uint32_t a = 0; a < kProgramRows; ++a) {
    // A row written with 0 is left out, just like one that was not written.
    if (program_[a] != 0) rows[a] = program_[a];
  }
  return rows;
}

std::vector<LuxChip::ProgramLine> LuxChip::ProgramLines() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<ProgramLine> lines;
  // Steps by whole lines; rows at the end that cannot fill a line of three are not looked at.
  for (uint32_t a = 0; a + kWordsPerLine <= kProgramRows; a += kWordsPerLine) {
    const uint32_t first = program_[a];
    const uint32_t second = program_[a + 1];
    const uint32_t third = program_[a + 2];
    // The first line of three zeros ends the program, so anything stored behind such a gap is not
    // reported.
    if (first == 0 && second == 0 && third == 0) break;
    ProgramLine line;
    // The subtractions are unsigned and wrap when a word is below its base. The fields are then
    // meaningless, but the range tests in well_formed mark the line.
    line.row = first - kRowStart;
    const uint32_t code_part = second - kRowCodeBase - line.row;
    const uint32_t wait_part = third - kRowWaitBase - line.row;
    line.code = code_part >> kCodeShift;
    line.row_wait = wait_part >> kRowWaitShift;
    const uint32_t code_low = (1u << kCodeShift) - 1;
    const uint32_t wait_low = (1u << kRowWaitShift) - 1;
    // Each word must reach its base plus the row, and nothing may remain below the code or wait
    // field. For row 5 a second word of 0x43006 still decodes to code 3, but leaves a 1 in the low
    // bits, so the line is not well formed. Such lines are still returned.
    line.well_formed = first >= kRowStart && second >= kRowCodeBase + line.row &&
                       (code_part & code_low) == 0 && line.code < kCodeLimit &&
                       third >= kRowWaitBase + line.row && (wait_part & wait_low) == 0;
    lines.push_back(line);
  }
  return lines;
}

std::vector<uint32_t> LuxChip::delay_commands() const { return Locked(lock_, delay_commands_); }
std::vector<LuxChip::Strobe> LuxChip::strobes() const { return Locked(lock_, strobes_); }

std::optional<uint32_t> LuxChip::channel_delay(uint32_t channel) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Empty both for a channel out of range and for one that no strobe has loaded yet.
  return channel < kChannels ? channel_delays_[channel] : std::nullopt;
}

int LuxChip::alignment_steps() const { return Locked(lock_, alignment_steps_); }

bool LuxChip::high_group_aligned() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Further steps keep the group aligned; a link restart sets the steps back to 0 and can make
  // this false again.
  return !options_.never_aligns && high_steps_ >= options_.align_strobes;
}

bool LuxChip::low_group_aligned() const {
  std::lock_guard<std::mutex> guard(lock_);
  return !options_.never_aligns && low_steps_ >= options_.align_strobes;
}

std::vector<uint32_t> LuxChip::test_image_words() const { return Locked(lock_, test_image_words_); }
int LuxChip::captures() const { return Locked(lock_, captures_); }
uint32_t LuxChip::capture_word() const { return Locked(lock_, capture_word_); }
std::vector<uint32_t> LuxChip::frame_buffer_words() const {
  return Locked(lock_, frame_buffer_words_);
}
std::vector<uint32_t> LuxChip::reg87_words() const { return Locked(lock_, reg87_words_); }

void LuxChip::ClearLog() {
  // Just the lists are emptied. The program, the channel delays, the current register words and
  // the running counters stay, so clearing the log does not disturb the modelled chip.
  std::lock_guard<std::mutex> guard(lock_);
  config_words_.clear();
  interface_words_.clear();
  delay_commands_.clear();
  strobes_.clear();
  test_image_words_.clear();
  frame_buffer_words_.clear();
  reg87_words_.clear();
}

void LuxChip::SetConfigStuckBusy(bool stuck) {
  std::lock_guard<std::mutex> guard(lock_);
  options_.config_stuck_busy = stuck;
}

void LuxChip::SetImageNeverMatches(bool never) {
  std::lock_guard<std::mutex> guard(lock_);
  // The match is decided when a capture is written, so this affects the next capture and not a
  // word already latched.
  options_.image_never_matches = never;
}

void LuxChip::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  Put(state, "lux:config", config_word_);
  Put(state, "lux:config_busy_reads_left", Count(config_busy_left_));
  Put(state, "lux:config_reads", Count(config_reads_));
  Put(state, "lux:interface", interface_word_);
  Put(state, "lux:program_address", program_address_);
  char key[40];
  for (uint32_t row = 0; row < kProgramRows; ++row) {
    if (program_[row] == 0) continue;
    // The row number is padded with zeros so that the keys sort as text in row order.
    std::snprintf(key, sizeof(key), "lux:program:%05u", static_cast<unsigned>(row));
    Put(state, key, program_[row]);
  }
  Put(state, "lux:program_writes", program_writes_);
  Put(state, "lux:program_overruns", program_overruns_);
  // 1 for a delay load, 2 for an alignment step; with no mode active the key is absent.
  Put(state, "lux:delay_mode", mode_ == Mode::kDelay ? 1u : mode_ == Mode::kAlign ? 2u : 0u);
  Put(state, "lux:delay", delay_);
  for (uint32_t channel = 0; channel < kChannels; ++channel) {
    if (!channel_delays_[channel]) continue;
    std::snprintf(key, sizeof(key), "lux:channel%02u:loaded", static_cast<unsigned>(channel));
    // Needed because a loaded delay of 0 would leave no trace in the ":delay" key.
    Put(state, key, 1);
    std::snprintf(key, sizeof(key), "lux:channel%02u:delay", static_cast<unsigned>(channel));
    Put(state, key, *channel_delays_[channel]);
  }
  Put(state, "lux:alignment_steps", Count(alignment_steps_));
  Put(state, "lux:high_strobed", Flag(high_strobed_));
  Put(state, "lux:low_strobed", Flag(low_strobed_));
  Put(state, "lux:high_align_steps", Count(high_steps_));
  Put(state, "lux:low_align_steps", Count(low_steps_));
  Put(state, "lux:captures", Count(captures_));
  Put(state, "lux:image_busy_reads_left", Count(image_busy_left_));
  Put(state, "lux:capture", capture_word_);
  Put(state, "lux:frame_buffer", frame_buffer_word_);
  Put(state, "lux:frame_buffer_enabled", Flag(frame_buffer_starting_));
  Put(state, "lux:frame_buffer_reads_left", Count(frame_buffer_left_));
}

void LuxChip::OnConfig(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  config_words_.push_back(word);
  config_word_ = word;
  // A new write starts the busy count afresh, even when the previous one had not run out.
  config_busy_left_ = options_.config_busy_reads;
}

uint32_t LuxChip::ConfigRead() {
  std::lock_guard<std::mutex> guard(lock_);
  ++config_reads_;
  bool busy = options_.config_stuck_busy;
  // Busy is counted in reads, not time: with config_busy_reads at 2, two reads show busy and the
  // third is clear unless the register is stuck. The count also runs down while it is stuck.
  if (config_busy_left_ > 0) {
    --config_busy_left_;
    busy = true;
  }
  // The busy bit comes from the model alone; one contained in the written word is masked out.
  return (config_word_ & ~kConfigBusy) | (busy ? kConfigBusy : 0u);
}

void LuxChip::OnInterface(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  interface_words_.push_back(word);
  interface_word_ = word;
}

uint32_t LuxChip::InterfaceRead() const {
  std::lock_guard<std::mutex> guard(lock_);
  // On firmware where 65 cannot be read the written word is still kept, and SendsImages still
  // judges by it.
  return options_.reg65_readable ? interface_word_ : 0u;
}

void LuxChip::OnProgramAddress(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  program_address_ = word;
}

void LuxChip::OnProgramData(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  // Counts dropped writes too, so program_writes_ includes the overruns.
  ++program_writes_;
  if (program_address_ >= kProgramRows) {
    ++program_overruns_;
    return;
  }
  // The address does not advance by itself: a second data word without a new address overwrites
  // the same row.
  program_[program_address_] = word;
}

void LuxChip::OnDelayCommand(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  delay_commands_.push_back(word);
  if ((word & kDelayForm) == kDelayTag) {
    mode_ = Mode::kDelay;
    // Nothing is loaded yet; the delay waits here until strobes in this mode pick the channels.
    delay_ = word >> 3;
    return;
  }
  if ((word & kAlignForm) == kAlignTag) {
    mode_ = Mode::kAlign;
    ++alignment_steps_;
    // Reopens both groups, so that each can be counted once more for this step.
    high_strobed_ = low_strobed_ = false;
    return;
  }
  if (word == kLinkRestart) {
    // Alignment starts over, while the delays already loaded into the channels are kept.
    high_steps_ = low_steps_ = 0;
    high_strobed_ = low_strobed_ = false;
  }
  // Reached by the restart word and by any unrecognised one. Strobes that follow are logged but
  // change nothing until a new delay load or alignment step.
  mode_ = Mode::kNone;
}

void LuxChip::OnStrobe(uint32_t address, uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  strobes_.push_back({address, word});
  // A word with no bits selects no channel; in alignment mode it must not count as a strobe
  // either.
  if (word == 0) return;
  const bool high_group = address == kMaskHighLow || address == kMaskHighHigh;
  if (mode_ == Mode::kAlign) {
    // A group's two mask registers share one flag, so strobing both within one alignment step adds
    // one step, not two.
    bool& strobed = high_group ? high_strobed_ : low_strobed_;
    if (!strobed) {
      strobed = true;
      ++(high_group ? high_steps_ : low_steps_);
    }
    return;
  }
  if (mode_ != Mode::kDelay) return;
  const uint32_t base = high_group ? kGroupChannels : 0u;
  const bool low_word = address == kMaskHighLow || address == kMaskLowLow;
  // For the low group, 0x6 in the low register sets bits 1 and 2 and loads channels 0 and 1. For
  // the high group, 0x101 in the high register sets bits 0 and 8 and loads channels 40 + 31 = 71
  // and 79.
  for (uint32_t bit = 0; bit < 32; ++bit) {
    if ((word >> bit & 1u) == 0) continue;
    uint32_t channel = 0;
    if (low_word) {
      if (bit == 0) continue;  // channel 0 of a group is bit 1
      channel = base + bit - 1;
    } else {
      // Bits from 40 - 31 = 9 up have no channel, and the bits only get higher, so the loop can
      // end.
      if (bit >= kGroupChannels - kLowWordChannels) break;
      channel = base + kLowWordChannels + bit;
    }
    channel_delays_[channel] = delay_;
  }
}

uint32_t LuxChip::TrainingRead() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Answers for the delay last commanded, whether or not a strobe has loaded it into a channel.
  if (mode_ == Mode::kDelay) return ScanWord(delay_);
  if (mode_ != Mode::kAlign || options_.never_aligns) return 0;
  const int needed = options_.align_strobes;
  return (high_steps_ >= needed ? kAligned : 0u) |
         (low_steps_ >= needed ? kAligned << kHighNibble : 0u);
}

bool LuxChip::ImageMatches() const {
  // Called with the mutex held, so it takes no lock. The group alignment is not consulted here,
  // unlike in SendsImages.
  if (options_.image_never_matches || (config_word_ & kTestPatternBit) == 0) return false;
  for (const std::optional<uint32_t>& d : channel_delays_) {
    if (!d || !InWindow(*d)) return false;
  }
  return true;
}

void LuxChip::OnTestImage(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  test_image_words_.push_back(word);
  // Other words are logged but leave the last capture and its busy count alone.
  if (word != kCapture) return;
  ++captures_;
  image_busy_left_ = options_.image_busy_reads;
  // The result is latched now; delays or configuration changed afterwards do not alter it until
  // the next capture.
  capture_word_ = ImageMatches() ? CaptureWord(kGoodPixel0, kGoodPixel1)
                                 : CaptureWord(kBadPixel0, kBadPixel1);
}

uint32_t LuxChip::TestImageRead() {
  std::lock_guard<std::mutex> guard(lock_);
  // Returns before the countdown, so pending busy reads are still there if the stuck option is off
  // later.
  if (options_.image_stuck_busy) return capture_word_ | kImageBusy;
  if (image_busy_left_ > 0) {
    --image_busy_left_;
    return capture_word_ | kImageBusy;
  }
  return capture_word_;
}

void LuxChip::OnFrameBuffer(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  frame_buffer_words_.push_back(word);
  frame_buffer_word_ = word;
  frame_buffer_starting_ = (word & 1u) != 0;
  // Any write reloads the count, including one that leaves bit 0 clear.
  frame_buffer_left_ = options_.frame_buffer_ready_reads;
}

uint32_t LuxChip::FrameBufferRead() {
  std::lock_guard<std::mutex> guard(lock_);
  constexpr uint32_t kKindBits = 7u << kFrameBufferKindShift;
  // The kind always comes from the options, so kind bits in the written word are dropped here and
  // replaced in the return.
  uint32_t word = frame_buffer_word_ & ~kKindBits;
  // With bit 0 set the model decides the ready bit; otherwise that bit reads back as it was
  // written.
  if (frame_buffer_starting_) {
    bool ready = !options_.frame_buffer_never_ready;
    if (frame_buffer_left_ > 0) {
      --frame_buffer_left_;
      ready = false;
    }
    word = (word & ~kFrameBufferReady) | (ready ? kFrameBufferReady : 0u);
  }
  return word | ((options_.frame_buffer_kind & 7u) << kFrameBufferKindShift);
}

void LuxChip::OnRegister87(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  reg87_words_.push_back(word);
}

std::shared_ptr<LuxChip> InstallLuxChip(Board& board, uint32_t unit,
                                        const LuxChip::Options& options) {
  // The handlers below capture the shared pointer by value, so the chip lives as long as the board
  // keeps them, even if the caller drops the returned pointer.
  auto chip = std::make_shared<LuxChip>(options);
  using L = LuxChip;
  board.OnWrite(unit, L::kConfig, [chip](Board&, uint32_t word) { chip->OnConfig(word); });
  board.OnRead(unit, L::kConfig, [chip](Board&, uint32_t) { return chip->ConfigRead(); });
  board.OnWrite(unit, L::kInterface, [chip](Board&, uint32_t word) { chip->OnInterface(word); });
  board.OnRead(unit, L::kInterface, [chip](Board&, uint32_t) { return chip->InterfaceRead(); });
  board.OnWrite(unit, L::kProgramAddress,
                [chip](Board&, uint32_t word) { chip->OnProgramAddress(word); });
  board.OnWrite(unit, L::kProgramData,
                [chip](Board&, uint32_t word) { chip->OnProgramData(word); });
  board.OnWrite(unit, L::kDelayCommand,
                [chip](Board&, uint32_t word) { chip->OnDelayCommand(word); });
  // Relies on the mask registers having consecutive addresses. The address is captured by value
  // because one handler body serves them all.
  for (uint32_t address = L::kMaskHighLow; address <= L::kMaskLowHigh; ++address) {
    board.OnWrite(unit, address,
                  [chip, address](Board&, uint32_t word) { chip->OnStrobe(address, word); });
  }
  board.OnRead(unit, L::kTraining, [chip](Board&, uint32_t) { return chip->TrainingRead(); });
  board.OnWrite(unit, L::kTestImage, [chip](Board&, uint32_t word) { chip->OnTestImage(word); });
  board.OnRead(unit, L::kTestImage, [chip](Board&, uint32_t) { return chip->TestImageRead(); });
  for (uint32_t address = L::kCaptureFirst; address <= L::kCaptureLast; ++address) {
    // Every register of the range shows the same latched word, and reading it does not use up busy
    // reads.
    board.OnRead(unit, address, [chip](Board&, uint32_t) { return chip->capture_word(); });
  }
  board.OnWrite(unit, L::kFrameBuffer, [chip](Board&, uint32_t word) { chip->OnFrameBuffer(word); });
  board.OnRead(unit, L::kFrameBuffer, [chip](Board&, uint32_t) { return chip->FrameBufferRead(); });
  board.OnWrite(unit, L::kRegister87, [chip](Board&, uint32_t word) { chip->OnRegister87(word); });
  board.AddStateSource([chip](DeviceState* state) { chip->AddState(state); });
  return chip;
}

// ---- Lux330Bus ----

uint32_t Lux330Bus::StartWord(uint32_t address, bool read) {
  // The address is cut to seven bits and moved up one to make room for the read bit: address 0x10
  // for a read gives 0x21 in the low byte. OnWord undoes this.
  return kStartBase + (((address & 0x7Fu) << 1) | (read ? 1u : 0u));
}

uint32_t Lux330Bus::DataWord(uint8_t byte, bool last, bool read) {
  return kDataBase + byte + (last ? kStop : 0u) + (read ? kReadFlag : 0u);
}

std::vector<uint8_t> Lux330Bus::DacSetupBytes() {
  return std::vector<uint8_t>(std::begin(kDacSetup), std::end(kDacSetup));
}

std::vector<uint8_t> Lux330Bus::RailBytes(uint32_t rail, uint32_t code) {
  // Rail 2 with code 0xABC becomes kRailCommand + 2, 0xAB, 0xC0, which Deliver puts together
  // again. Code bits above the twelfth are lost in the casts.
  return {static_cast<uint8_t>(kRailCommand + rail), static_cast<uint8_t>(code >> kCodeHighShift),
          static_cast<uint8_t>((code << kCodeHighShift) & kByteMask)};
}

double Lux330Bus::RailVolts(uint32_t rail, uint32_t code) {
  const bool offset = rail != 1 && rail != 7;
  // Code 0 means 0 V on rails 1 and 7, but kRailOffsetVolts on the others.
  return code * kDacFullScaleVolts / kDacMaxCode + (offset ? kRailOffsetVolts : 0.0);
}

std::vector<uint32_t> Lux330Bus::words() const { return Locked(lock_, words_); }
std::vector<uint32_t> Lux330Bus::ignored_words() const { return Locked(lock_, ignored_); }
std::vector<Lux330Bus::Transfer> Lux330Bus::transfers() const { return Locked(lock_, transfers_); }
int Lux330Bus::dac_setups() const { return Locked(lock_, setups_); }
std::vector<Lux330Bus::RailWrite> Lux330Bus::rail_writes() const {
  return Locked(lock_, rail_writes_);
}

std::optional<uint32_t> Lux330Bus::rail_code(uint32_t rail) const {
  std::lock_guard<std::mutex> guard(lock_);
  return rail < kRails ? rail_codes_[rail] : std::nullopt;
}

std::vector<std::vector<uint8_t>> Lux330Bus::dac_other_writes() const {
  return Locked(lock_, other_writes_);
}

std::vector<uint32_t> Lux330Bus::control_words() const { return Locked(lock_, control_words_); }

bool Lux330Bus::Started() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Having been written once is enough for a rail, whatever its code, even 0.
  for (const std::optional<uint32_t>& code : rail_codes_) {
    if (!code) return false;
  }
  // The last control word decides, so a different word after kRun makes this false again.
  return !control_words_.empty() && control_words_.back() == kRun;
}

void Lux330Bus::SetStuckBusy(bool stuck) {
  std::lock_guard<std::mutex> guard(lock_);
  stuck_ = stuck;
}

void Lux330Bus::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  Put(state, "lux330:busy_reads_left", Count(busy_left_));
  Put(state, "lux330:transfer_open", Flag(open_));
  if (open_ && !transfers_.empty()) {
    const Transfer& t = transfers_.back();
    Put(state, "lux330:open_address", t.address);
    Put(state, "lux330:open_read", Flag(t.read));
    // Bytes that are 0 get no key of their own below, so the count is what shows they were there.
    Put(state, "lux330:open_bytes", t.bytes.size());
    for (size_t i = 0; i < t.bytes.size(); ++i) {
      Put(state, "lux330:open_byte" + std::to_string(i), t.bytes[i]);
    }
  }
  Put(state, "lux330:dac_setups", Count(setups_));
  for (uint32_t rail = 0; rail < kRails; ++rail) {
    if (!rail_codes_[rail]) continue;
    const std::string name = "lux330:rail" + std::to_string(rail);
    Put(state, name + ":set", 1);
    Put(state, name + ":code", *rail_codes_[rail]);
  }
}

void Lux330Bus::Deliver(const Transfer& t) {
  // Called with the mutex held, once a transfer has stopped. Reads and other addresses stay in the
  // transfer list but do not reach the DAC state.
  if (t.address != kDacAddress || t.read) return;
  if (t.bytes == DacSetupBytes()) {
    ++setups_;
    return;
  }
  // The size is tested before the first byte is looked at; a longer or shorter write lands among
  // the other writes even when its command byte names a rail.
  const bool rail_form = t.bytes.size() == kDacWriteBytes && t.bytes[0] >= kRailCommand &&
                         t.bytes[0] < kRailCommand + kRails;
  if (!rail_form) {
    other_writes_.push_back(t.bytes);
    return;
  }
  const uint32_t rail = t.bytes[0] - kRailCommand;
  const uint32_t code = (uint32_t{t.bytes[1]} << kCodeHighShift) | (t.bytes[2] >> kCodeHighShift);
  rail_writes_.push_back({rail, code});
  rail_codes_[rail] = code;
}

void Lux330Bus::OnWord(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  words_.push_back(word);
  const bool framed = (word & kI2cFrameMask) == kI2cFrame;
  const bool start = framed && (word & kStartBit) != 0;
  // Refused are words sent while busy, words without the frame, start words with a stop or read
  // flag, and data with no open transfer. A refused word neither restarts the busy count nor
  // touches the open transfer.
  if (busy_left_ > 0 || !framed || (start && (word & kStartFree) != 0) || (!start && !open_)) {
    ignored_.push_back(word);
    return;
  }
  // Reads of the bus register count this down, so a sender must poll between words unless
  // busy_reads is 0.
  busy_left_ = options_.busy_reads;
  if (start) {
    Transfer t;
    t.address = (word & kByteMask) >> 1;
    t.read = (word & 1u) != 0;
    // A start while a transfer is open begins a new one; the earlier entry stays without its stop
    // and is not delivered.
    transfers_.push_back(t);
    open_ = true;
    return;
  }
  Transfer& t = transfers_.back();
  const bool read = (word & kReadFlag) != 0;
  // The model supplies no data for reads, so a read byte is recorded as 0 to keep the byte count
  // right.
  t.bytes.push_back(read ? 0u : static_cast<uint8_t>(word & kByteMask));
  if ((word & kStop) == 0) return;
  t.stopped = true;
  open_ = false;
  Deliver(t);
}

uint32_t Lux330Bus::Read() {
  std::lock_guard<std::mutex> guard(lock_);
  // Being stuck shows in reads alone: OnWord goes by busy_left_, which still runs down here.
  bool busy = stuck_;
  if (busy_left_ > 0) {
    --busy_left_;
    busy = true;
  }
  return busy ? kBusy : 0u;
}

void Lux330Bus::OnControl(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  control_words_.push_back(word);
}

std::shared_ptr<Lux330Bus> InstallLux330Bus(Board& board, uint32_t unit,
                                            const Lux330Bus::Options& options) {
  auto bus = std::make_shared<Lux330Bus>(options);
  board.OnWrite(unit, Lux330Bus::kBus, [bus](Board&, uint32_t word) { bus->OnWord(word); });
  board.OnRead(unit, Lux330Bus::kBus, [bus](Board&, uint32_t) { return bus->Read(); });
  board.OnWrite(unit, Lux330Bus::kControl,
                [bus](Board&, uint32_t word) { bus->OnControl(word); });
  board.AddStateSource([bus](DeviceState* state) { bus->AddState(state); });
  return bus;
}

}  // namespace fakehw
