/*
 * Simulates an image sensor that a board unit reaches through FPGA registers: a command and data
 * pair for the sensor's own registers, a control word that trains the link, a channel status, and
 * a session-based interface for tg entries. InstallGsenseChip hooks the methods to the board, so a
 * register access by the code under test ends up in an On... or ...Read method here. Progress is
 * simulated mostly by counting reads: a busy state ends after a configured number of polls, while
 * training ends through a delayed callback. The state is shared under lock_, and data words must
 * be written before the command that uses them.
 */
#include "tests/support/fake_hw/gsense_chip.h"

#include <cstddef>
#include <string>

namespace fakehw {

namespace {
constexpr uint32_t kAddressMask = 0xFFu;
constexpr uint32_t kValueMask = 0xFFFFu;
constexpr uint32_t kCommandBits = ~kAddressMask;
constexpr uint32_t kLastCommandBits = 0x3FFFFFFFu;  // what 65 shows of the last command
constexpr uint32_t kTgOpBits = 0xE0000000u;
constexpr uint32_t kTgPayload = 0x1FFFFFFFu;
constexpr uint32_t kTgPositionMask = 0xFFFu;
constexpr uint32_t kTgIndexShift = 12;
constexpr uint32_t kTgLineLengthOffset = 4;
constexpr uint32_t kTgDataMask = 0x7FFFFFFFu;
constexpr uint32_t kTgLeave = 0;

// Compares everything above the address byte, so a word with any other bit set there is no write;
// the wait flag is the one variation accepted.
bool IsWriteCommand(uint32_t word) {
  const uint32_t op = word & kCommandBits;
  return op == GsenseChip::kWrite || op == (GsenseChip::kWrite | GsenseChip::kWait);
}
}  // namespace

GsenseChip::GsenseChip(const Options& options)
    : FpgaSensorChip("gsense", options.registers),
      options_(options),
      refresh_pending_(options.refresh_pending) {}

// Takes no lock itself, so lock_ must be held on entry. Entries get numbered keys such as
// tg_entry0:index, after their count; the logs of written words are not part of the state.
void GsenseChip::AddOwnStateLocked(DeviceState* state) const {
  const auto count = [](int n) { return static_cast<uint64_t>(n); };
  PutState(state, "data_word", data_word_);
  PutState(state, "last_command", last_command_);
  PutState(state, "read_latch", read_value_);
  PutState(state, "pending_read_latch", pending_read_);
  PutState(state, "write_busy_reads_left", count(write_busy_left_));
  PutState(state, "wait_busy_reads_left", count(wait_busy_left_));
  PutState(state, "read_busy_reads_left", count(read_busy_left_));
  PutState(state, "refresh_pending", refresh_pending_ ? 1 : 0);
  PutState(state, "refreshes", count(refreshes_));
  PutState(state, "control", control_);
  PutState(state, "trainings", count(trainings_));
  PutState(state, "trained", trained_ ? 1 : 0);
  PutState(state, "tg_data", tg_data_);
  PutState(state, "tg_line_length", tg_line_length_);
  PutState(state, "tg_entries", tg_entries_.size());
  for (size_t k = 0; k < tg_entries_.size(); ++k) {
    const std::string entry = "tg_entry" + std::to_string(k) + ":";
    PutState(state, entry + "index", tg_entries_[k].index);
    PutState(state, entry + "position", tg_entries_[k].position);
    PutState(state, entry + "data", tg_entries_[k].data);
  }
  PutState(state, "tg_sessions", count(tg_sessions_));
  PutState(state, "tg_entering", tg_entering_ ? 1 : 0);
  PutState(state, "tg_enter_reads_left", count(tg_enter_left_));
  PutState(state, "tg_programming", tg_programming_ ? 1 : 0);
}

// trainings_ and tg_sessions_ keep counting. Run numbers must not repeat, or a completion still
// scheduled for an old run could match a new one in FinishTraining.
void GsenseChip::ClearLog() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
  ClearAccessLog();
  refreshes_ = 0;
  control_words_.clear();
  patterns_.clear();
  tg_words_.clear();
}

// Needs lock_ held. The counters fall only when registers are read: the wait count in CommandRead,
// the other two in DataRead. After a write with wait, both registers may have to be polled before
// the next command runs. The stuck options are not consulted, so a chip that looks stuck still
// executes commands.
bool GsenseChip::Busy() const {
  return write_busy_left_ > 0 || wait_busy_left_ > 0 || read_busy_left_ > 0;
}

// Only writes can be refused here; unknown words pass and are sorted out by OnCommand.
bool GsenseChip::AcceptCommand(uint32_t word) {
  return !IsWriteCommand(word) || AcceptWrite(word & kAddressMask);
}

void GsenseChip::OnData(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  data_word_ = word;
}

void GsenseChip::OnCommand(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  command_words_.push_back(word);
  const uint32_t op = word & kCommandBits;
  const uint32_t address = word & kAddressMask;
  const bool known = IsWriteCommand(word) || op == kRead || op == kRefresh;
  // A dropped command leaves last_command_ alone, so CommandRead goes on showing the last one
  // executed.
  if (!known || Busy()) {
    ignored_.push_back(word);
    return;
  }
  last_command_ = word;
  if (IsWriteCommand(word)) {
    const auto mask = static_cast<uint16_t>(data_word_ >> 16);
    const auto value = static_cast<uint16_t>(data_word_ & kValueMask);
    const bool wait = (op & kWait) != 0;
    // Only the bits set in the mask change: with the register at 0x1234, data word 0x00FF00AB
    // gives mask 0x00FF and value 0x00AB, and the register becomes 0x12AB.
    registers_[address] = static_cast<uint16_t>((registers_[address] & ~mask) | (value & mask));
    writes_.push_back({address, mask, value, wait});
    write_busy_left_ = options_.write_busy_reads;
    if (wait) wait_busy_left_ = options_.wait_busy_reads;
  } else if (op == kRead) {
    reads_.push_back(address);
    // The value is taken when the command runs but stays hidden until the busy reads are used up;
    // without busy reads it shows at once.
    pending_read_ = registers_[address];
    read_busy_left_ = options_.read_busy_reads;
    if (read_busy_left_ == 0) read_value_ = pending_read_;
  } else {
    ++refreshes_;
    refresh_pending_ = false;
    wait_busy_left_ = options_.wait_busy_reads;
  }
}

uint32_t GsenseChip::CommandRead() {
  std::lock_guard<std::mutex> guard(lock_);
  bool busy = options_.stuck_busy_65;
  // The read that uses up the last count still reports busy, so a setting of 1 gives exactly one
  // busy read.
  if (wait_busy_left_ > 0) {
    --wait_busy_left_;
    busy = true;
  }
  return (last_command_ & kLastCommandBits) | (refresh_pending_ ? kRefreshFlag : 0u) |
         (busy ? kBusy : 0u);
}

uint32_t GsenseChip::DataRead() {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t flags = options_.stuck_busy_66 ? (kBusy | kReadBusy) : 0u;
  if (write_busy_left_ > 0) {
    --write_busy_left_;
    flags |= kBusy;
  }
  if (read_busy_left_ == 0) return flags | read_value_;
  // The busy reads still show the previous value; the next one shows the new.
  const uint32_t shown = flags | kReadBusy | read_value_;
  // With read_busy_reads at 2, two reads show busy with the old value and the third shows the new
  // value without the read-busy flag.
  if (--read_busy_left_ == 0) read_value_ = pending_read_;
  return shown;
}

// Returns the run number when this start will complete, for the caller to schedule FinishTraining,
// and 0 when there is nothing to schedule. The start and done bits are not stored, so done is
// reported from trained_ alone. A word without the start bit leaves trained_ as it was.
int GsenseChip::OnControl(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  control_words_.push_back(word);
  control_ = word & ~(kTrainStart | kTrainDone);
  if ((word & kTrainStart) == 0) return 0;
  ++trainings_;
  trained_ = false;
  const bool enabled = !options_.train_needs_reg1_bit3 ||
                       (registers_[kTrainEnableRegister] & kTrainEnableBit) != 0;
  // With train_fail_attempts at 2, runs 1 and 2 never finish and run 3 is the first that can.
  const bool finishes =
      enabled && !options_.train_never_done && trainings_ > options_.train_fail_attempts;
  return finishes ? trainings_ : 0;
}

// A start that will not finish also raises trainings_, so it too cancels the pending completion of
// the run before it.
void GsenseChip::FinishTraining(int run) {
  std::lock_guard<std::mutex> guard(lock_);
  if (run == trainings_) trained_ = true;  // else a later start took over
}

bool GsenseChip::SendsImages() const {
  std::lock_guard<std::mutex> guard(lock_);
  return trained_ && (control_ & (kEnable | kResetLineHigh)) == (kEnable | kResetLineHigh);
}

uint32_t GsenseChip::ControlRead() const {
  std::lock_guard<std::mutex> guard(lock_);
  return control_ | (trained_ ? kTrainDone : 0u);
}

void GsenseChip::OnPattern(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  patterns_.push_back(word);
}

uint32_t GsenseChip::ChannelsRead() const {
  std::lock_guard<std::mutex> guard(lock_);
  return trained_ ? kChannelsLocked : options_.channel_status_fail;
}

void GsenseChip::OnTgData(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  tg_data_ = word;
}

// Needs lock_ held. Entries are cleared on entering rather than on leaving, so those of a finished
// session stay available until the next one begins.
void GsenseChip::BeginSession() {
  tg_entering_ = false;
  tg_programming_ = true;
  ++tg_sessions_;
  tg_entries_.clear();
}

void GsenseChip::OnTgControl(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  tg_words_.push_back(word);
  if (word == kTgEnter) {
    tg_programming_ = false;
    tg_entering_ = true;
    tg_enter_left_ = options_.tg_enter_reads;
    if (tg_enter_left_ == 0 && !options_.tg_never_enters) BeginSession();
    return;
  }
  if (word == kTgLeave) {
    tg_programming_ = false;
    tg_entering_ = false;
    return;
  }
  // Outside a session a word is logged but has no effect. Enter and leave are matched as whole
  // words above, before the operation bits are decoded.
  if (!tg_programming_) return;
  const uint32_t payload = word & kTgPayload;
  switch (word & kTgOpBits) {
    case kTgLineLength:
      // The word carries the length less 4: a payload of 96 stores 100.
      tg_line_length_ = payload + kTgLineLengthOffset;
      break;
    case kTgEntry:
      // The index sits above the 12 position bits: payload 0x3010 gives index 3 and position 16.
      // The data is whatever OnTgData stored last, without its top bit, so it must be written
      // before this word.
      tg_entries_.push_back(
          {payload >> kTgIndexShift, payload & kTgPositionMask, tg_data_ & kTgDataMask});
      break;
    default:
      break;
  }
}

uint32_t GsenseChip::TgControlRead() {
  std::lock_guard<std::mutex> guard(lock_);
  // Polling is what completes the entry: with tg_enter_reads at 2, two reads return 0 and the
  // third begins the session and reports programming.
  if (tg_entering_ && !options_.tg_never_enters) {
    if (tg_enter_left_ > 0) {
      --tg_enter_left_;
      return 0;
    }
    BeginSession();
  }
  return tg_programming_ ? kTgProgramming : 0u;
}

std::shared_ptr<GsenseChip> InstallGsenseChip(Board& board, uint32_t unit,
                                              const GsenseChip::Options& options) {
  // The callbacks each hold a shared pointer, so the chip lives as long as the board keeps them,
  // even if the caller drops the result.
  auto chip = std::make_shared<GsenseChip>(options);
  using G = GsenseChip;
  InstallCommandAndData(board, unit, chip, G::kCommand, G::kData);
  const uint32_t done_ms = options.train_done_ms;
  board.OnWrite(unit, G::kControl, [chip, done_ms](Board& b, uint32_t word) {
    const int run = chip->OnControl(word);
    // The run number travels with the delayed call, which lets FinishTraining discard it if
    // another start came in between.
    if (run > 0) b.After(done_ms, [chip, run](Board&) { chip->FinishTraining(run); });
  });
  board.OnRead(unit, G::kControl, [chip](Board&, uint32_t) { return chip->ControlRead(); });
  board.OnWrite(unit, G::kChannels, [chip](Board&, uint32_t word) { chip->OnPattern(word); });
  board.OnRead(unit, G::kChannels, [chip](Board&, uint32_t) { return chip->ChannelsRead(); });
  board.OnWrite(unit, G::kTgData, [chip](Board&, uint32_t word) { chip->OnTgData(word); });
  board.OnWrite(unit, G::kTgControl, [chip](Board&, uint32_t word) { chip->OnTgControl(word); });
  board.OnRead(unit, G::kTgControl, [chip](Board&, uint32_t) { return chip->TgControlRead(); });
  board.AddStateSource([chip](DeviceState* state) { chip->AddState(state); });
  return chip;
}

}  // namespace fakehw
