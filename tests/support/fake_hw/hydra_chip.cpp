/*
 * Plays the sensor's side of the FPGA registers as a state machine in which delays are counted in
 * reads, not time: a poll that finds a count left uses one up. AcceptCommand can refuse a write
 * word, OnCommand executes words with the value last given to OnData, and CommandRead runs down
 * the busy count and then releases a read's value to the data register. Start-up writes and the
 * link command made through OnCommand decide what the status reads show, while OnControl starts
 * trainings that ControlRead reports. The off word resets that progress. ReadValue and PowerOff
 * rely on the caller holding the mutex, which is not recursive.
 */
#include "tests/support/fake_hw/hydra_chip.h"

#include <algorithm>
#include <iterator>

namespace fakehw {

namespace {
// The upper halves of the two base words, 0x581 and 0x541, which Decode compares with a word's
// upper half.
constexpr uint32_t kWriteForm = HydraChip::kWriteBase >> HydraChip::kCommandShift;
constexpr uint32_t kReadForm = HydraChip::kReadBase >> HydraChip::kCommandShift;
// One bit per start-up register: three registers give (1 << 3) - 1 = 7.
constexpr uint32_t kAllStartup = (1u << std::size(HydraChip::kStartupRegisters)) - 1;
}  // namespace

// For k = 3 this gives {bad, bad, kAllLanesGood}; k of 1 or less gives the good result alone. As
// the last entry repeats, attempts after k are good too.
std::vector<uint16_t> HydraChip::GoodOnAttempt(int k, uint16_t bad) {
  std::vector<uint16_t> results(k > 1 ? k - 1 : 0, bad);
  results.push_back(kAllLanesGood);
  return results;
}

HydraChip::HydraChip(const Options& options)
    : FpgaSensorChip("hydra", options.registers), options_(options), stuck_(options.stuck_busy) {}

// last_command and busy_command differ after an ignored word, which replaces only the former.
void HydraChip::AddOwnStateLocked(DeviceState* state) const {
  const auto flag = [](bool b) { return b ? uint64_t{1} : uint64_t{0}; };
  const auto count = [](int n) { return static_cast<uint64_t>(n); };
  PutState(state, "last_command", last_word_);
  PutState(state, "busy_command", busy_word_);
  PutState(state, "busy_reads_left", count(busy_left_));
  PutState(state, "data_word", data_word_);
  PutState(state, "data_latch", data_shown_);
  PutState(state, "read_pending", flag(read_pending_));
  PutState(state, "read_latch", pending_value_);
  PutState(state, "startup_written", startup_seen_);
  PutState(state, "status_reads_left", count(status_left_));
  PutState(state, "status_reads", count(status_reads_));
  PutState(state, "link_started", flag(link_started_));
  PutState(state, "link_reads_left", count(link_left_));
  PutState(state, "trainings", count(trainings_));
  PutState(state, "train_attempts", count(attempts_));
  PutState(state, "training", flag(training_));
  PutState(state, "train_busy_reads_left", count(train_left_));
  PutState(state, "train_result", result_);
}

// The write and read forms are tested first, so 0x5810000 is a write of register 0 and not command
// 0x581. 0x110000 is command 17 and the word 0 is command 0; 0x110001 has a low half that no
// command allows and yields kNone.
HydraChip::Access HydraChip::Decode(uint32_t word) {
  const uint32_t form = word >> kCommandShift;
  const uint32_t low = word & kAddressMask;
  if (form == kWriteForm) return {Kind::kWrite, low};
  if (form == kReadForm) return {Kind::kRead, low};
  if (low == 0) return {Kind::kCommand, form};
  return {};
}

std::vector<uint32_t> HydraChip::ValuesWrittenTo(uint32_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint32_t> out;
  for (const RegWrite& w : writes_) {
    if (w.address == address) out.push_back(w.value);
  }
  return out;
}

void HydraChip::ClearLog() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
  commands_.clear();
  ClearAccessLog();
}

void HydraChip::SetStuckBusy(bool stuck) {
  std::lock_guard<std::mutex> guard(lock_);
  stuck_ = stuck;
}

// Replaces entries still queued; an empty list returns to busy_reads. Only executed words take an
// entry.
void HydraChip::SetBusyReadsOfNext(const std::vector<int>& reads) {
  std::lock_guard<std::mutex> guard(lock_);
  busy_next_.assign(reads.begin(), reads.end());
}

void HydraChip::FailSensorWriteNumber(int n) {
  std::lock_guard<std::mutex> guard(lock_);
  fail_write_in_ = n;
}

// Words other than writes neither fail nor advance the countdown. With n = 2 the first write word
// leaves 1 and goes on to AcceptWrite, the second reaches 0 and is refused; at 0 the countdown is
// off. The busy state is not looked at here, so a write word that OnCommand would ignore counts as
// well.
bool HydraChip::AcceptCommand(uint32_t word) {
  const Access a = Decode(word);
  if (a.kind != Kind::kWrite) return true;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (fail_write_in_ > 0 && --fail_write_in_ == 0) return false;
  }
  return AcceptWrite(a.value);
}

// The ready bits are computed for each read and masked out of the stored value, so setting them in
// the register has no effect. With status_ready_reads = 2, two reads after the start-up writes
// show not ready and the third shows ready. Reads before all three registers are written do not
// use up the count.
uint16_t HydraChip::ReadValue(uint32_t address) {
  if (address != kSensorStatus) return registers_[address];
  ++status_reads_;
  auto value = static_cast<uint16_t>(registers_[address] & ~kSensorReady);
  if (startup_seen_ != kAllStartup || options_.status_never_ready) return value;
  if (status_left_ > 0) {
    --status_left_;
    return value;
  }
  return static_cast<uint16_t>(value | kSensorReady);
}

void HydraChip::OnCommand(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  command_words_.push_back(word);
  // Set before the word is judged, so a stuck interface shows even an ignored word.
  last_word_ = word;
  const Access a = Decode(word);
  if (a.kind == Kind::kNone || busy_left_ > 0) {
    ignored_.push_back(word);
    return;
  }
  busy_word_ = word;
  busy_left_ = options_.busy_reads;
  if (!busy_next_.empty()) {
    busy_left_ = busy_next_.front();
    busy_next_.pop_front();
  }
  switch (a.kind) {
    case Kind::kWrite: {
      // The value travels in the upper half of the data word: 0x12340000 writes 0x1234.
      const auto value = static_cast<uint16_t>(data_word_ >> 16);
      registers_[a.value] = value;
      writes_.push_back({a.value, value});
      const auto* begin = std::begin(kStartupRegisters);
      const auto* end = std::end(kStartupRegisters);
      const auto* it = std::find(begin, end, a.value);
      if (it != end) {
        // The bit is the register's position in kStartupRegisters, so register 6 sets bit 2.
        // Writing any of them again restarts the count of not-ready reads.
        startup_seen_ |= 1u << (it - begin);
        status_left_ = options_.status_ready_reads;
      }
      return;
    }
    case Kind::kRead:
      reads_.push_back(a.value);
      // The value is taken now, so a later change of the register does not alter this read. A
      // status read also counts here, not when the data register is polled.
      pending_value_ = ReadValue(a.value);
      read_pending_ = busy_left_ > 0;
      if (!read_pending_) data_shown_ = pending_value_;
      return;
    case Kind::kCommand:
      commands_.push_back(a.value);
      if (a.value == kLinkCommand) {
        link_started_ = true;
        link_left_ = options_.link_ready_reads;
      }
      return;
    case Kind::kNone:
      return;
  }
}

// With a busy count of 2, two reads return the word and the third releases the pending value and
// returns 0. A stuck interface still counts down and releases the value; only the answer differs.
uint32_t HydraChip::CommandRead() {
  std::lock_guard<std::mutex> guard(lock_);
  if (busy_left_ > 0) {
    --busy_left_;
    return busy_word_;
  }
  if (read_pending_) {
    read_pending_ = false;
    data_shown_ = pending_value_;
  }
  return stuck_ ? last_word_ : 0u;
}

// The two copies part when a read completes: its value replaces data_shown_ alone, so a following
// write still uses the word last written here.
void HydraChip::OnData(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  data_word_ = word;
  data_shown_ = word;
}

// The lifetime counters trainings_ and status_reads_ are kept. result_ and train_left_ can stay
// stale because they are used only while training_ is set, and a start sets both anew.
void HydraChip::PowerOff() {
  startup_seen_ = 0;
  status_left_ = 0;
  link_started_ = false;
  link_left_ = 0;
  attempts_ = 0;
  training_ = false;
}

void HydraChip::OnControl(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  if (word == kOff) PowerOff();
  // Any word but the start word ends the training report, so ControlRead goes back to the stored
  // word. A repeated start word is a new attempt, even while one is unfinished.
  training_ = word == kStartTraining;
  if (!training_) return;
  ++trainings_;
  const int k = ++attempts_;
  const std::vector<uint16_t>& results = options_.training_results;
  // Without this case size() - 1 would wrap around for an empty list. With two results, attempt 3
  // takes index min(2, 1) = 1, the last entry.
  if (results.empty()) {
    result_ = 0;
  } else {
    result_ = results[std::min(static_cast<size_t>(k - 1), results.size() - 1)];
  }
  train_left_ = options_.train_busy_reads;
}

uint32_t HydraChip::ControlRead(uint32_t stored) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!training_) return stored;
  if (train_left_ > 0) {
    --train_left_;
    return kStartTraining;
  }
  // The result stays readable until the next control word; kAllLanesGood reads as 0x7FFF0003.
  return TrainedWord(result_);
}

uint32_t HydraChip::StatusRead(uint32_t stored) {
  std::lock_guard<std::mutex> guard(lock_);
  // Bit 5 comes from the chip alone, whatever the board has stored; the other bits pass through.
  const uint32_t without = stored & ~kLinkReady;
  if (!link_started_ || options_.link_never_ready) return without;
  if (link_left_ > 0) {
    --link_left_;
    return without;
  }
  return without | kLinkReady;
}

// The callbacks hold the chip by shared pointer, so it lives as long as they do, even if the
// caller drops the returned one.
std::shared_ptr<HydraChip> InstallHydraChip(Board& board, uint32_t unit,
                                            const HydraChip::Options& options) {
  auto chip = std::make_shared<HydraChip>(options);
  using H = HydraChip;
  InstallCommandAndData(board, unit, chip, H::kAccess, H::kData);
  board.OnWrite(unit, H::kControl, [chip](Board&, uint32_t word) { chip->OnControl(word); });
  board.OnRead(unit, H::kControl,
               [chip](Board&, uint32_t stored) { return chip->ControlRead(stored); });
  board.OnRead(unit, H::kStatus,
               [chip](Board&, uint32_t stored) { return chip->StatusRead(stored); });
  board.AddStateSource([chip](DeviceState* state) { chip->AddState(state); });
  return chip;
}

}  // namespace fakehw
