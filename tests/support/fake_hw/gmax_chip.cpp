/*
 * Simulates an image sensor behind command, data, configuration and status registers, with three
 * dialects of command words. OnData stores a word, OnCommand executes a write with it or latches a
 * read, and polling CommandRead ends the busy phase and releases the read value. Configuration
 * words move OnConfig through leaving reset, starting, training to a lock and then an alignment
 * phase, and StatusRead and SendsImages report the outcome. Clearing the enable bit undoes that
 * progress and reloads the registers, so values written earlier are lost.
 */
#include "tests/support/fake_hw/gmax_chip.h"

namespace fakehw {

namespace {
constexpr uint32_t kWidthShift = 17;  // kWidthUnit == 1 << 17
constexpr uint32_t kFormShift = 16;   // the base's unit: a read's form is a write's + 1
static_assert(GmaxChip::kWidthUnit == (1u << kWidthShift));
static_assert(GmaxChip::kReadBase == GmaxChip::kWriteBase + (1u << kFormShift));

// Bit places of the configuration word's fields: {shift, mask}.
struct Field {
  uint32_t shift;
  uint32_t mask;
};
constexpr Field kEnable{0, 1}, kStart{1, 1}, kTrain{2, 1}, kTrained{3, 1}, kDepth{4, 7},
    kRun{7, 1}, kAlign{8, 3}, kChannelMode{10, 7}, kBit13{13, 1}, kBit14{14, 1},
    kReverseY{15, 1};

// Masking before the shift keeps an oversized value out of the neighbouring fields: a channel mode
// of 9 is stored as 1 in bits 10 to 12.
uint32_t Put(const Field& f, uint32_t value) { return (value & f.mask) << f.shift; }
uint32_t Take(const Field& f, uint32_t word) { return (word >> f.shift) & f.mask; }

// Milliseconds from a to b on a wrapping clock, negative when b is earlier.
int32_t Later(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a); }
}  // namespace

uint32_t GmaxChip::Config::Word() const {
  return Put(kEnable, enable) | Put(kStart, start) | Put(kTrain, train) |
         Put(kTrained, trained) | Put(kDepth, bit_depth_code) | Put(kRun, run) |
         Put(kAlign, align) | Put(kChannelMode, channel_mode) | Put(kBit13, bit13) |
         Put(kBit14, bit14) | Put(kReverseY, reverse_y);
}

// Inverse of Word for the low 16 bits. Higher bits are dropped here, so only the log of
// configuration words keeps them.
GmaxChip::Config GmaxChip::Config::Of(uint32_t word) {
  Config c;
  c.enable = Take(kEnable, word);
  c.start = Take(kStart, word);
  c.train = Take(kTrain, word);
  c.trained = Take(kTrained, word);
  c.bit_depth_code = Take(kDepth, word);
  c.run = Take(kRun, word);
  c.align = Take(kAlign, word);
  c.channel_mode = Take(kChannelMode, word);
  c.bit13 = Take(kBit13, word);
  c.bit14 = Take(kBit14, word);
  c.reverse_y = Take(kReverseY, word);
  return c;
}

uint32_t GmaxChip::WriteWord(uint32_t address, uint32_t bits) {
  return address + bits * kWidthUnit + kWriteBase;
}

uint32_t GmaxChip::ReadWord(uint32_t address, uint32_t bits) {
  return address + bits * kWidthUnit + kReadBase;
}

uint32_t GmaxChip::DataWord(uint32_t value) { return __builtin_bswap32(value); }

uint32_t GmaxChip::WriteWordOf(Dialect dialect, uint32_t r) {
  switch (dialect) {
    case Dialect::kGcine:
      return kGcineWrite + r;
    case Dialect::kGsprint:
      return kGsprintWrite + r;
    case Dialect::kGmax:
      break;
  }
  return WriteWord(r);
}

uint32_t GmaxChip::ReadWordOf(Dialect dialect, uint32_t r) {
  switch (dialect) {
    case Dialect::kGcine:
      return kGcineRead + r;
    case Dialect::kGsprint:
      return kGsprintRead + r;
    case Dialect::kGmax:
      break;
  }
  return ReadWord(r);
}

uint32_t GmaxChip::DataWordOf(Dialect dialect, uint32_t value) {
  // For 0x1234 the kGmax dialect gives 0x34120000, low byte first, while the other two give
  // 0x12340000. OnCommand unpacks the data word by the same rule, so the two must change together.
  return dialect == Dialect::kGmax ? DataWord(value) : (value & 0xFFFFu) << 16;
}

GmaxChip::GmaxChip(const Options& options)
    : FpgaSensorChip("gmax", options.registers),
      options_(options),
      stuck_(options.stuck_busy),
      busy_reads_(options.busy_reads) {}

void GmaxChip::AddOwnStateLocked(DeviceState* state) const {
  const auto flag = [](bool b) { return b ? uint64_t{1} : uint64_t{0}; };
  const auto count = [](int n) { return static_cast<uint64_t>(n); };
  PutState(state, "last_command", last_word_);
  PutState(state, "busy_command", busy_word_);
  PutState(state, "busy_reads_left", count(busy_left_));
  PutState(state, "busy_timed", flag(timed_));
  PutState(state, "busy_until", busy_until_);
  PutState(state, "data_word", data_word_);
  PutState(state, "data_latch", data_shown_);
  PutState(state, "read_pending", flag(read_pending_));
  PutState(state, "read_latch", pending_value_);
  PutState(state, "config", last_config_.Word());
  PutState(state, "in_reset", flag(in_reset_));
  PutState(state, "started", flag(started_));
  PutState(state, "trainings", count(trainings_));
  PutState(state, "train_run_seen", flag(run_seen_));
  PutState(state, "locked", flag(locked_));
  PutState(state, "train_busy_reads_left", count(train_busy_left_));
  PutState(state, "align_open", flag(align_open_));
  PutState(state, "align_lines_ok", flag(align_lines_ok_));
  PutState(state, "align_frames", count(align_frames_));
  PutState(state, "aligned", flag(aligned_));
}

GmaxChip::Command GmaxChip::Decode(uint32_t word) const {
  Command c;
  // The 16-bit register dialects: one write and one read form each, the
  // register in the low bits.
  const auto wide_form = [&c, word](uint32_t write, uint32_t read, uint32_t bits,
                                    uint32_t count) {
    // With a power-of-two count, count - 1 covers exactly the address bits, and all bits above
    // them must match the write or read form. An address beyond the count therefore changes the
    // form and makes the word invalid instead of wrapping.
    const uint32_t address_mask = count - 1;  // count: a power of two
    const uint32_t form = word & ~address_mask;
    c.write = form == write;
    c.bits = c.write ? bits : kWideBits;
    c.address = word & address_mask;
    c.valid = c.write || form == read;
  };
  if (options_.dialect == Dialect::kGcine) {
    wide_form(kGcineWrite, kGcineRead, kGcineWriteBits, kRegisterCount);
    return c;
  }
  if (options_.dialect == Dialect::kGsprint) {
    wide_form(kGsprintWrite, kGsprintRead, kGsprintWriteBits, kGsprintRegisterCount);
    return c;
  }
  const uint32_t form = (word & ~kAddressMask) >> kFormShift;  // 0x13 or 0x14 + 2 x width
  constexpr uint32_t kWriteForm = kWriteBase >> kFormShift;
  if (form < kWriteForm) return c;
  // Write and read forms alternate, so the parity of the distance from the write base tells them
  // apart. Form 0x23 is 0x10 above 0x13, an even distance, so it is a write of width 0x10 >> 1 =
  // 8; form 0x24 is the read of the same width.
  c.write = ((form - kWriteForm) & 1u) == 0;
  c.bits = (form - (c.write ? kWriteForm : kWriteForm + 1)) >> 1;
  c.address = word & kAddressMask;
  const bool width = c.bits == kDataBits || c.bits == kWideBits;
  // The whole access has to fit: a 16-bit one needs address + 2 <= kRegisterCount. OnCommand and
  // ReadValue rely on this when they touch the register at address + 1.
  c.valid = width && c.address + c.bits / 8 <= kRegisterCount;
  return c;
}

std::vector<std::pair<uint32_t, uint32_t>> GmaxChip::WrittenPairs() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const RegWrite& w : writes_) out.emplace_back(w.address, w.value);
  return out;
}

std::vector<uint32_t> GmaxChip::ValuesWrittenTo(uint32_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint32_t> out;
  for (const RegWrite& w : writes_) {
    if (w.address == address) out.push_back(w.value);
  }
  return out;
}

uint16_t GmaxChip::Wide(uint32_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (address + 1 >= kRegisterCount) return 0;
  return static_cast<uint16_t>(registers_[address] | (registers_[address + 1] << 8));
}

bool GmaxChip::running() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Only the kGmax dialect needs the trained bit in the configuration word; the other dialects run
  // on enable and run alone.
  const bool trained = last_config_.trained != 0 || options_.dialect != Dialect::kGmax;
  return last_config_.enable != 0 && trained && last_config_.run != 0;
}

bool GmaxChip::SendsImages() const {
  // running() locks the mutex itself, so it has to be called before the guard below is taken.
  if (!running()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  return !in_reset_ && started_ && locked_ && aligned_;
}

void GmaxChip::ClearLog() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
  write_times_.clear();
  config_words_.clear();
  ClearAccessLog();
}

void GmaxChip::SetStuckBusy(bool stuck) {
  std::lock_guard<std::mutex> guard(lock_);
  stuck_ = stuck;
}

void GmaxChip::SetBusyReads(int reads) {
  std::lock_guard<std::mutex> guard(lock_);
  busy_reads_ = reads;
}

void GmaxChip::SetBusyReadsOfNext(const std::vector<int>& reads) {
  std::lock_guard<std::mutex> guard(lock_);
  busy_next_.assign(reads.begin(), reads.end());
}

void GmaxChip::FailNextSensorRead(uint32_t address, int count) {
  std::lock_guard<std::mutex> guard(lock_);
  read_failures_[address] = count;
}

bool GmaxChip::AcceptCommand(uint32_t word) {
  const Command c = Decode(word);
  if (!c.valid) return true;
  // AcceptWrite takes the mutex itself, so the guard for the read failures comes only after this
  // branch.
  if (c.write) return AcceptWrite(c.address);
  std::lock_guard<std::mutex> guard(lock_);
  auto it = read_failures_.find(c.address);
  if (it == read_failures_.end()) return true;
  // A count of 2 refuses two reads of this address; the second refusal removes the entry, so the
  // third read passes.
  if (--it->second <= 0) read_failures_.erase(it);
  return false;
}

// The signed difference survives a clock wrap: from 0xFFFFFFF0 to 0x10 it is 32 ms. At exactly
// busy_until_ the chip is no longer busy. Callers hold the lock.
bool GmaxChip::TimeLeft(uint32_t now) const { return timed_ && Later(now, busy_until_) > 0; }

void GmaxChip::OnCommand(uint32_t word, uint32_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  command_words_.push_back(word);
  last_word_ = word;
  const Command c = Decode(word);
  // A refused command is still logged and still becomes last_word_, which is what a stuck command
  // register shows. It leaves the running command's busy state and pending value alone.
  if (!c.valid || busy_left_ > 0 || TimeLeft(now) || in_reset_) {
    ignored_.push_back(word);
    return;
  }
  busy_word_ = word;
  busy_left_ = busy_reads_;
  // A queued count replaces the standing busy_reads_ for one executed command. Ignored commands
  // return earlier and use up no entry.
  if (!busy_next_.empty()) {
    busy_left_ = busy_next_.front();
    busy_next_.pop_front();
  }
  busy_until_ = now + options_.busy_ms;
  timed_ = options_.busy_ms != 0;
  if (c.write) {
    write_times_.push_back(now);
    if (options_.dialect != Dialect::kGmax) {
      const auto value = static_cast<uint16_t>(data_word_ >> 16);
      registers_[c.address] = value;
      writes_.push_back({c.address, value, c.bits});
      return;
    }
    // A kGmax data word carries the low byte in its top bits: 0x34120000 written wide stores 0x34
    // at the address and 0x12 at the next, and is logged as 0x1234.
    const auto low = static_cast<uint8_t>(data_word_ >> 24);
    const auto high = static_cast<uint8_t>(data_word_ >> 16);
    registers_[c.address] = low;
    const bool wide = c.bits == kWideBits;
    if (wide) registers_[c.address + 1] = high;
    writes_.push_back({c.address, wide ? (low | (uint32_t{high} << 8)) : low, c.bits});
    return;
  }
  reads_.push_back(c.address);
  pending_value_ = options_.read_answer ? *options_.read_answer : ReadValue(c);
  // With neither busy reads nor busy time, no later poll is needed and the value shows at once;
  // otherwise CommandRead releases it.
  read_pending_ = busy_left_ > 0 || timed_;
  if (!read_pending_) data_shown_ = pending_value_;
}

uint32_t GmaxChip::ReadValue(const Command& c) const {
  if (options_.pll_lock_register && c.address == *options_.pll_lock_register) {
    return options_.pll_never_locks ? 0u : 1u;
  }
  const uint32_t r = registers_[c.address];
  if (options_.dialect != Dialect::kGmax || c.bits != kWideBits) return r;
  // The byte at the lower address goes into the high half, the reverse of the write log and
  // Wide(): bytes 0x34 and 0x12 read as 0x3412.
  return (r << 8) | registers_[c.address + 1];
}

uint32_t GmaxChip::CommandRead(uint32_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  if (busy_left_ > 0) {
    --busy_left_;
    return busy_word_;
  }
  if (TimeLeft(now)) return busy_word_;
  // Busy reads are used up first, then the time must have passed. Clearing the flag keeps an old
  // busy_until_ from looking like the future again once the clock has wrapped. The pending value
  // is released by this first idle poll, not by the last busy one.
  timed_ = false;
  if (read_pending_) {
    read_pending_ = false;
    data_shown_ = pending_value_;
  }
  return stuck_ ? last_word_ : 0u;
}

void GmaxChip::OnData(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  data_word_ = word;
  data_shown_ = word;
}

void GmaxChip::PowerUpRegisters() {
  for (uint16_t& r : registers_) r = 0;
  for (const auto& [address, value] : options_.registers) {
    if (address < kRegisterCount) registers_[address] = value;
  }
}

// Called with the lock held. A required register outside the array counts as not held, so such a
// setting prevents the lock instead of reading out of bounds.
bool GmaxChip::TrainNeedsHeld(const Config& c) const {
  const auto& mode_register = options_.channel_mode_register;
  if (mode_register &&
      (*mode_register >= kRegisterCount || registers_[*mode_register] != c.channel_mode)) {
    return false;
  }
  for (const auto& [address, value] : options_.train_needs) {
    if (address >= kRegisterCount || registers_[address] != value) return false;
  }
  return true;
}

void GmaxChip::OnConfig(uint32_t word, uint32_t lines) {
  std::lock_guard<std::mutex> guard(lock_);
  config_words_.push_back(word);
  const Config c = Config::Of(word);
  const Config before = last_config_;
  last_config_ = c;
  // Reset drops the lock and alignment but not trainings_ or align_frames_, so the attempt numbers
  // in the options count across resets.
  if (c.enable == 0) {
    in_reset_ = true;
    started_ = false;
    run_seen_ = false;
    locked_ = false;
    train_busy_left_ = 0;
    align_open_ = false;
    aligned_ = false;
    PowerUpRegisters();
    return;
  }
  in_reset_ = false;
  if (c.start != 0) started_ = true;
  // Only a 0 to 1 change of the train bit starts a training; repeating the bit in later words does
  // nothing. With lock_on_attempt 3 the first two trainings fail and later ones can lock, while 0
  // never locks. Each new training discards the previous alignment.
  if (c.train != 0 && before.train == 0) {
    const int n = ++trainings_;
    const int first = options_.lock_on_attempt;
    run_seen_ = true;
    locked_ = first > 0 && n >= first && started_ && TrainNeedsHeld(c);
    train_busy_left_ = options_.train_busy_reads;
    align_open_ = false;
    aligned_ = false;
  }
  if (c.align != 0) {
    // The line count is judged once, when the phase opens; later words with align still set do not
    // check it again. Without a lock the phase does not open, so the closing word has no effect.
    if (!align_open_ && locked_) {
      align_open_ = true;
      const auto& binned = options_.align_lines_binned;
      const uint32_t wanted = c.bit13 != 0 && binned ? *binned : options_.align_lines;
      const auto& reg = options_.align_register;
      const uint32_t held = reg ? (*reg < kRegisterCount ? registers_[*reg] : 0u) : lines;
      // A wanted count of 0 accepts any number of lines.
      align_lines_ok_ = wanted == 0 || held == wanted;
    }
    return;
  }
  if (!align_open_) return;
  // The first word with align back at 0 ends the phase and counts as one attempt. A failed attempt
  // also clears an alignment reached before.
  align_open_ = false;
  const int m = ++align_frames_;
  const int first = options_.align_on_attempt;
  aligned_ = first > 0 && m >= first && align_lines_ok_;
}

uint32_t GmaxChip::StatusRead() {
  std::lock_guard<std::mutex> guard(lock_);
  // Status stays 0 until a training has started, and then for train_busy_reads more reads. Without
  // a lock, unlocked_status is cut down to the lock bits.
  if (!run_seen_) return 0;
  if (train_busy_left_ > 0) {
    --train_busy_left_;
    return 0;
  }
  const uint32_t link = locked_ ? kLocked : (options_.unlocked_status & kLocked);
  return link | (aligned_ ? kWordAligned : 0u);
}

std::shared_ptr<GmaxChip> InstallGmaxChip(Board& board, uint32_t unit,
                                          const GmaxChip::Options& options) {
  auto chip = std::make_shared<GmaxChip>(options);
  using G = GmaxChip;
  board.OnWriteCheck(unit, G::kCommand,
                     [chip](Board&, uint32_t word) { return chip->AcceptCommand(word); });
  board.OnWrite(unit, G::kCommand,
                [chip](Board& b, uint32_t word) { chip->OnCommand(word, b.Now()); });
  board.OnRead(unit, G::kCommand, [chip](Board& b, uint32_t) { return chip->CommandRead(b.Now()); });
  board.OnWrite(unit, G::kData, [chip](Board&, uint32_t word) { chip->OnData(word); });
  board.OnRead(unit, G::kData, [chip](Board&, uint32_t) { return chip->DataRead(); });
  board.OnWrite(unit, G::kConfigWord, [chip, unit](Board& b, uint32_t word) {
    // The chip does not store the line count, so the board's current value is passed along with
    // each configuration word.
    chip->OnConfig(word, b.Get(unit, G::kLines));
  });
  board.OnRead(unit, G::kStatus, [chip](Board&, uint32_t) { return chip->StatusRead(); });
  board.AddStateSource([chip](DeviceState* state) { chip->AddState(state); });
  return chip;
}

}  // namespace fakehw
