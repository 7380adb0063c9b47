/*
 * Simulates an image sensor and its FPGA registers as a state machine driven by board register
 * accesses. InstallCmvChip hooks the chip into one board unit: a write passes to an On... method
 * that changes state, and a read is answered from that state, sometimes counting down a busy
 * period on the way. Delayed results come back through board timers carrying a run or start
 * number, so a timer overtaken by a newer write has no effect. The handlers and test accessors
 * share one mutex, which is not recursive: Slot, NameNow, ReadSensorLocked and ReceiveSpi do not
 * take it and rely on their callers for it.
 */
#include "tests/support/fake_hw/cmv_chip.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace fakehw {

namespace {
// The bases already hold part of the width field, so both command kinds end up with the same one:
// for 8 data bits a write starts from 0x9F800000 and a read from 0x9F000000, differing only in the
// direction bit.
constexpr uint32_t kWriteBase = 0x80800000u;
constexpr uint32_t kReadBase = 0x8F000000u;
constexpr uint32_t kDirectionBit = 0x00800000u;
constexpr uint32_t kFrameField = 0x7F000000u;  // bits 24..30: (d + 7) << 1 | 1
constexpr uint32_t kAddressMask = 0x7Fu;
constexpr uint32_t kValueField = 0xFFFFu;
constexpr uint32_t kTrainStart = 0x2u;
constexpr uint32_t kTrainDone = 0x1u;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
constexpr uint32_t kKindBits = 0xE0000000u;
constexpr uint32_t kFrameBufferEnable = 0x1u;
// The frame-buffer size words of kind 2 (by controller type).
constexpr uint32_t kKind2SizeWords[] = {32768000u, 0xFA0000u};

bool IsFrameBufferStart(uint32_t kind, uint32_t word) {
  if (kind == 1) return word == CmvChip::kFrameBufferStartKind1;
  if (kind == 2) {
    for (uint32_t size : kKind2SizeWords) {
      // For 0xFA0000 the start word is 0x1F40001: the size moved up one bit, with the enable bit
      // below it.
      if (word == (1u | (size << 1))) return true;
    }
  }
  return false;
}
}  // namespace

// Slot and Mask read options_, so it must be initialized before this body runs. Names outside the
// chip are skipped and values are cut to the data width. No lock is taken because no other thread
// can hold the chip yet.
CmvChip::CmvChip(const Options& options) : options_(options) {
  for (const auto& [name, value] : options.registers) {
    if (uint32_t* slot = Slot(name)) *slot = value & Mask();
  }
}

uint32_t* CmvChip::Slot(uint32_t name) {
  // The cast only takes off the const added for the call, as this overload runs on a non-const
  // chip.
  return const_cast<uint32_t*>(static_cast<const CmvChip*>(this)->Slot(name));
}

const uint32_t* CmvChip::Slot(uint32_t name) const {
  if (!options_.banked) return name < kRegisterCount ? &registers_[0][name] : nullptr;
  const uint32_t bank = name >> 8;
  const uint32_t address = name & 0xFFu;
  // A name such as 0x151 splits into bank 1, register 81. The low byte can reach 255 but a bank
  // holds 128 registers, so both parts are checked before indexing.
  if (bank >= kBankCount || address >= kRegisterCount) return nullptr;
  // Register 0 of every bank maps to the one slot in bank 0, which makes the bank select readable
  // whichever bank is chosen.
  return address == kBankSelect ? &registers_[0][kBankSelect] : &registers_[bank][address];
}

uint32_t CmvChip::NameNow(uint32_t address) const {
  if (!options_.banked || address == kBankSelect) return address;
  // The select register keeps its whole value and only its low two bits choose: with 6 stored,
  // bank 2 is selected and address 81 becomes 2 * 256 + 81 = 593.
  return ((registers_[0][kBankSelect] & (kBankCount - 1)) << 8) | address;
}

uint32_t CmvChip::ReadSensorLocked(uint32_t address) {
  const uint32_t name = NameNow(address);
  // The name equals kPllStatus only while bank 0 is selected; register 115 of another bank is
  // ordinary storage.
  if (options_.banked && name == kPllStatus) {
    // Counts executed read commands, not polls of register 64, and counts reads that answer 0 too.
    // With from = 3 and span = 2, reads 3 and 4 show the lock and read 5 shows 0 again.
    const int n = ++pll_reads_;
    const int from = options_.pll_lock_from_read;
    const int span = options_.pll_locked_reads;
    const bool locked = from > 0 && n >= from && (span < 0 || n < from + span);
    return locked ? kPllLocked : 0;
  }
  const uint32_t* slot = Slot(name);
  return slot != nullptr ? *slot : 0;
}

uint32_t CmvChip::WriteWord(uint32_t data_bits, uint32_t address, uint32_t value) {
  // The parts are added without masking, so the value must fit the data width or it carries into
  // the address. With 8 data bits, address 81 and value 2 give 0x9FD10200; the value sits at the
  // top of the low 16 bits.
  return kWriteBase + ((2 * data_bits + 15) << 24) + (address << 16) + (value << (16 - data_bits));
}

uint32_t CmvChip::ReadWord(uint32_t data_bits, uint32_t address) {
  return kReadBase + (data_bits << 25) + (address << 16);
}

// Every result has at least one nonzero word, which SendsImages relies on to tell a locked run
// from an unlocked one. A channel count without its own case gets the default words.
CmvChip::Status CmvChip::TrainedStatus(uint32_t channels) {
  switch (channels) {
    case 64:
      return {1, kAllOnes, kAllOnes};
    case 32:
      return {0, kAllOnes, 1};
    case 16:
      return {0, 0x1FFFF, 0};
    case 8:
      return {0, 0x15555, 0};
    case 4:
      return {0, 0x11111, 0};
    case 22:
      return {0, 0x7FFFFF, 0};
    default:
      return {0, 0x10101, 0};
  }
}

uint32_t CmvChip::Reg(uint32_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Reads storage directly, so a look at the PLL status here gives the stored value and does not
  // advance the read count.
  const uint32_t* slot = Slot(address);
  return slot != nullptr ? *slot : 0;
}

void CmvChip::SetReg(uint32_t address, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  if (uint32_t* slot = Slot(address)) *slot = value & Mask();
}

std::vector<CmvChip::RegWrite> CmvChip::writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  // The log is copied while the lock is held, so the caller's list stays fixed while the board
  // goes on writing. The other log accessors work the same way.
  return writes_;
}

std::vector<uint32_t> CmvChip::config_words() const {
  std::lock_guard<std::mutex> guard(lock_);
  return config_words_;
}

std::vector<uint32_t> CmvChip::ignored_words() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ignored_;
}

int CmvChip::trainings() const {
  std::lock_guard<std::mutex> guard(lock_);
  return trainings_;
}

std::vector<uint32_t> CmvChip::frame_buffer_words() const {
  std::lock_guard<std::mutex> guard(lock_);
  return frame_buffer_words_;
}

std::vector<CmvChip::TgWrite> CmvChip::tg_writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tg_writes_;
}

CmvChip::TgLine CmvChip::tg_line(uint32_t line) const {
  std::lock_guard<std::mutex> guard(lock_);
  return line < kTgLines ? tg_lines_[line] : TgLine{};
}

std::optional<uint32_t> CmvChip::tg_program_end() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Looks at the lines as they stand now: rewriting a line without the flag removes that end, and
  // the lowest flagged line wins.
  for (uint32_t line = 0; line < kTgLines; ++line) {
    if ((tg_lines_[line].control & kTgLastLine) != 0) return line;
  }
  return std::nullopt;
}

std::vector<uint64_t> CmvChip::spi_transfers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return spi_transfers_;
}

std::vector<uint32_t> CmvChip::compare_words() const {
  std::lock_guard<std::mutex> guard(lock_);
  return compare_words_;
}

int CmvChip::compares() const {
  std::lock_guard<std::mutex> guard(lock_);
  return compares_;
}

int CmvChip::pll_reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return pll_reads_;
}

void CmvChip::ClearLog() {
  // Only logs go. The run counter must survive, because a pending FinishRun compares its number
  // with it and could otherwise match a later run.
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
  config_words_.clear();
  ignored_.clear();
  frame_buffer_words_.clear();
  tg_writes_.clear();
  compare_words_.clear();
}

void CmvChip::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  const std::string& name = options_.state_name;
  // A missing key therefore means zero, and a chip at rest adds nothing to the snapshot.
  const auto put = [state, &name](const std::string& piece, uint64_t value) {
    if (value != 0) (*state)[name + ":" + piece] = value;
  };
  // The longest piece is "tg_line2047:control", 19 characters, so 40 bytes leave room for the
  // terminator.
  char piece[40];
  const uint32_t banks = options_.banked ? kBankCount : 1;
  for (uint32_t bank = 0; bank < banks; ++bank) {
    for (uint32_t r = 0; r < kRegisterCount; ++r) {
      if (registers_[bank][r] == 0) continue;
      if (bank == 0) {
        std::snprintf(piece, sizeof(piece), "reg%u", static_cast<unsigned>(r));
      } else {
        std::snprintf(piece, sizeof(piece), "bank%u:reg%u", static_cast<unsigned>(bank),
                      static_cast<unsigned>(r));
      }
      put(piece, registers_[bank][r]);
    }
  }
  put("busy_reads_left", static_cast<uint64_t>(busy_left_));
  put("command_latch_pending", result_pending_ ? 1 : 0);
  put("command_latch", result_);
  put("config", last_config_);
  put("training_armed", training_armed_ ? 1 : 0);
  put("trainings", static_cast<uint64_t>(trainings_));
  put("trained", done_ ? 1 : 0);
  put("status65_bit31", shown_.bit31);
  put("status66", shown_.reg66);
  put("status67", shown_.reg67);
  put("frame_buffer", frame_buffer_word_);
  put("frame_buffer_writes", static_cast<uint64_t>(frame_buffer_generation_));
  put("frame_buffer_enabled", frame_buffer_starting_ ? 1 : 0);
  put("frame_buffer_ready", frame_buffer_ready_ ? 1 : 0);
  put("pll_reads", static_cast<uint64_t>(pll_reads_));
  put("compare_word", compare_plain_);
  put("compare_armed", compare_armed_ ? 1 : 0);
  put("comparing", comparing_ ? 1 : 0);
  put("compares", static_cast<uint64_t>(compares_));
  put("compare_busy_reads_left", static_cast<uint64_t>(compare_busy_left_));
  put("compare_mismatch", compare_mismatch_ ? 1 : 0);
  put("tg_data", tg_data_);
  for (uint32_t line = 0; line < kTgLines; ++line) {
    const TgLine& l = tg_lines_[line];
    if (l.data == 0 && l.control == 0) continue;
    std::snprintf(piece, sizeof(piece), "tg_line%u:data", static_cast<unsigned>(line));
    put(piece, l.data);
    std::snprintf(piece, sizeof(piece), "tg_line%u:control", static_cast<unsigned>(line));
    put(piece, l.control);
  }
}

void CmvChip::FailNextSensorWrite(uint32_t address, int count) {
  std::lock_guard<std::mutex> guard(lock_);
  // Replaces any count still left for this register instead of adding to it.
  failures_[address] = count;
}

CmvChip::Command CmvChip::Decode(uint32_t word) const {
  Command c;
  const uint32_t d = options_.data_bits;
  // Gives 0x1F000000 for 8 data bits and 0x2F000000 for 16, so a command built for the other width
  // fails the comparison below.
  const uint32_t frame = ((2 * d + 15) << 24) & kFrameField;
  if ((word & kBusy) == 0 || (word & kFrameField) != frame) return c;
  c.valid = true;
  c.write = (word & kDirectionBit) != 0;
  c.address = (word >> 16) & kAddressMask;
  // The shift undoes the one in WriteWord: with 8 data bits 0x0200 becomes 2. The result cannot
  // exceed the data width, so OnCommand stores it without masking.
  c.value = c.write ? (word & kValueField) >> (16 - d) : 0;
  return c;
}

bool CmvChip::AcceptCommand(uint32_t word) {
  const Command c = Decode(word);
  // Reads and malformed words pass the check, so that OnCommand can run them or log them as
  // ignored.
  if (!c.valid || !c.write) return true;
  std::lock_guard<std::mutex> guard(lock_);
  // The lookup uses the bank selected at this moment, so a failure set for a bank 1 register does
  // not touch writes while another bank is selected.
  auto it = failures_.find(NameNow(c.address));
  if (it == failures_.end()) return true;
  // A count of 2 refuses two writes; the entry goes with the second, and the third is accepted.
  if (--it->second <= 0) failures_.erase(it);
  return false;
}

uint32_t CmvChip::OnCommand(uint32_t word) {
  const Command c = Decode(word);
  std::lock_guard<std::mutex> guard(lock_);
  const bool busy = options_.stuck_busy || busy_left_ > 0;
  // A refused word leaves the busy countdown and the pending result alone, so the transfer in
  // progress still completes with its own answer.
  if (!c.valid || busy) {
    ignored_.push_back(word);
    // Register 64 keeps what the transfer in progress shows.
    return busy_left_ > 0 ? (result_ | kBusy) : (word & ~kBusy);
  }
  // With busy_reads at 0 the first read of register 64 already gives the result.
  busy_left_ = options_.busy_reads;
  result_pending_ = true;
  if (c.write) {
    // A write of register 0 changes the bank for the commands after it; its own name is 0 in any
    // bank.
    const uint32_t name = NameNow(c.address);
    if (uint32_t* slot = Slot(name)) *slot = c.value;
    writes_.push_back({name, c.value});
    result_ = word & ~kBusy;
  } else {
    // The register is sampled when the command is executed, so a SetReg during the busy reads does
    // not change the answer. All 16 low bits are cleared first, which keeps stray bits of the
    // command word out of the value.
    result_ = (word & ~kBusy & ~kValueField) | ReadSensorLocked(c.address);
  }
  return word;
}

// With busy_reads = 2 the first two reads show bit 31 and the third returns the result and sets
// settled. The board then stores that result, and later reads come from the stored word.
uint32_t CmvChip::OnCommandRead(uint32_t stored, bool* settled) {
  std::lock_guard<std::mutex> guard(lock_);
  *settled = false;
  if (options_.stuck_busy) return stored | kBusy;
  if (busy_left_ > 0) {
    --busy_left_;
    return stored | kBusy;
  }
  if (result_pending_) {
    result_pending_ = false;
    *settled = true;
    return result_;
  }
  return stored & ~kBusy;
}

int CmvChip::OnConfig(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  config_words_.push_back(word);
  last_config_ = word;
  // Arms the pulse and wipes the previous results at once. Several start words in a row still make
  // one pulse, since only the first word without the bit counts a run.
  if ((word & kTrainStart) != 0) {
    training_armed_ = true;
    done_ = false;
    shown_ = Status{};
    return 0;
  }
  if (!training_armed_) return 0;
  training_armed_ = false;
  ++trainings_;
  // The run is counted even when it never finishes; returning 0 just keeps the caller from
  // starting a timer.
  return options_.train_never_done ? 0 : trainings_;
}

void CmvChip::FinishRun(int run) {
  std::lock_guard<std::mutex> guard(lock_);
  // If run 1 is waiting and a new start word arrives, the armed flag drops it; once that pulse
  // ends, the count of 2 does.
  if (run != trainings_ || training_armed_) return;  // a newer pulse took over
  done_ = true;
  if (options_.status_override) {
    shown_ = {options_.status_65_bit31 & 1u, options_.status_66, options_.status_67};
  } else if (options_.lock_on_training > 0 && run >= options_.lock_on_training) {
    shown_ = TrainedStatus(options_.channels);
  } else {
    shown_ = Status{};
  }
}

bool CmvChip::SendsImages() const {
  std::lock_guard<std::mutex> guard(lock_);
  constexpr uint32_t kRunWithData = 0x11u;  // a (run) and c (image data on)
  // Judged from the words shown, so an override of all zeros counts as not locked.
  const bool locked = shown_.bit31 != 0 || shown_.reg66 != 0 || shown_.reg67 != 0;
  return (last_config_ & kRunWithData) == kRunWithData && !training_armed_ && done_ && locked;
}

uint32_t CmvChip::ConfigRead() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Bits 0 and 31 of the written word are masked out so they cannot pass for status: after 0x11 is
  // written, register 65 reads 0x10 until the run is done.
  return (last_config_ & ~(kBusy | kTrainDone)) | (done_ ? kTrainDone : 0) |
         (shown_.bit31 != 0 ? kBusy : 0);
}

uint32_t CmvChip::StatusRead(uint32_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  return address == kStatusLow ? shown_.reg66 : shown_.reg67;
}

int CmvChip::OnFrameBufferWrite(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  frame_buffer_words_.push_back(word);
  frame_buffer_word_ = word;
  // Every write takes a new number, including refused and disabling ones, so an earlier start can
  // no longer turn ready. Numbers begin at 1, which leaves 0 free to mean that no timer is needed.
  ++frame_buffer_generation_;
  frame_buffer_ready_ = false;
  frame_buffer_starting_ = (word & kFrameBufferEnable) != 0;
  // An enable word other than the kind's start word is refused: never ready.
  const bool comes = frame_buffer_starting_ &&
                     IsFrameBufferStart(options_.frame_buffer_kind, word) &&
                     !options_.frame_buffer_never_ready;
  return comes ? frame_buffer_generation_ : 0;
}

void CmvChip::FrameBufferReady(int start) {
  std::lock_guard<std::mutex> guard(lock_);
  if (start == frame_buffer_generation_) frame_buffer_ready_ = true;  // else a later word took over
}

uint32_t CmvChip::FrameBufferRead() const {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t word = frame_buffer_word_ & ~kKindBits;
  if (frame_buffer_starting_) {
    // The start word of kind 1, 0x2EAAAB, reads as 0x202EAAA8 until ready and as 0x202EAAAB
    // afterwards.
    word = (word & ~kFrameBufferReadyBits) | (frame_buffer_ready_ ? kFrameBufferReadyBits : 0u);
  }
  return word | ((options_.frame_buffer_kind & 7u) << kFrameBufferKindShift);
}

void CmvChip::OnCompareWrite(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  compare_words_.push_back(word);
  const bool odd = (word & 1u) != 0;
  if (odd && compare_armed_) {
    // Counted before the comparison with bad, so numbering starts at 1: with bad = 1 the first
    // compare mismatches and the second can match. The outcome is fixed here, and later changes to
    // the test pattern register do not alter it.
    ++compares_;
    comparing_ = true;
    compare_busy_left_ = options_.pattern_busy_reads;
    const int bad = options_.pattern_mismatches;
    compare_mismatch_ = bad < 0 || compares_ <= bad ||
                        registers_[0][kTestPattern] != kTestPatternRamp;
    // A second odd word straight after this one is then a plain write, which ends the compare; a
    // new compare needs an even word first.
    compare_armed_ = false;
    return;
  }
  comparing_ = false;
  compare_plain_ = word;
  compare_armed_ = !odd;
}

uint32_t CmvChip::CompareRead() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!comparing_) return compare_plain_;
  if (options_.pattern_stuck_busy) return kCompareBusy;
  if (compare_busy_left_ > 0) {
    --compare_busy_left_;
    return kCompareBusy;
  }
  // The result stays readable until the next write of the register, because reading does not end
  // the compare.
  return compare_mismatch_ ? kCompareMismatch : 0u;
}

void CmvChip::OnTgData(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  // The data word stays latched, so several control writes can store it in several lines.
  tg_data_ = word;
}

void CmvChip::OnTgControl(uint32_t control) {
  std::lock_guard<std::mutex> guard(lock_);
  // The mask limits the index to 0..2047, the size of tg_lines_.
  const uint32_t line = control & kTgLineMask;
  // Stored before the program runs, so the line that ends the program can itself be the data of
  // the line before it.
  tg_lines_[line] = {tg_data_, control};
  tg_writes_.push_back({line, tg_data_, control});
  if ((control & kTgLastLine) == 0) return;
  for (uint32_t i = 0; i < line; ++i) {
    if ((tg_lines_[i].data & kTgSendNext) == 0) continue;
    ++i;  // the next line is data, not an instruction
    const TgLine& next = tg_lines_[i];
    // A control word of 0x5800 supplies 0xB as the top four bits; the mask keeps the last-line
    // flag in bit 15 out of the data.
    uint64_t word = next.data | (uint64_t{(next.control >> 11) & 0xFu} << 32);
    const int flip = options_.spi_flip_bit;
    if (flip >= 0 && flip < static_cast<int>(kSpiBits)) word ^= uint64_t{1} << flip;
    ReceiveSpi(word);
  }
}

void CmvChip::ReceiveSpi(uint64_t word) {
  spi_transfers_.push_back(word);
  for (uint32_t k = 0; k < 5; ++k) {
    // The word 0xB12345678 puts 0x78 in register 55, then 0x56, 0x34, 0x12 and 0x0B in 59. It goes
    // to bank 0 whatever bank is selected, and is absent from the command write log.
    registers_[0][kSpiFirstRegister + k] = static_cast<uint32_t>(word >> (8 * k)) & 0xFFu & Mask();
  }
}

std::shared_ptr<CmvChip> InstallCmvChip(Board& board, uint32_t unit,
                                        const CmvChip::Options& options) {
  // The handlers below each hold a share of the chip, so it stays alive with them even if the
  // caller drops the returned pointer.
  auto chip = std::make_shared<CmvChip>(options);
  using C = CmvChip;
  board.OnWriteCheck(unit, C::kCommand,
                     [chip](Board&, uint32_t word) { return chip->AcceptCommand(word); });
  board.OnWrite(unit, C::kCommand, [chip, unit](Board& b, uint32_t word) {
    b.Set(unit, C::kCommand, chip->OnCommand(word));
  });
  board.OnRead(unit, C::kCommand, [chip, unit](Board& b, uint32_t stored) {
    bool settled = false;
    const uint32_t answer = chip->OnCommandRead(stored, &settled);
    // Storing the answer matters because the pending result is handed out once; later reads depend
    // on the stored word.
    if (settled) b.Set(unit, C::kCommand, answer);
    return answer;
  });
  // The delay is copied because the handler can outlive the options reference.
  board.OnWrite(unit, C::kConfig, [chip, done_ms = options.train_done_ms](Board& b, uint32_t word) {
    const int run = chip->OnConfig(word);
    if (run > 0) b.After(done_ms, [chip, run](Board&) { chip->FinishRun(run); });
  });
  board.OnRead(unit, C::kConfig, [chip](Board&, uint32_t) { return chip->ConfigRead(); });
  for (uint32_t address : {C::kStatusLow, C::kStatusHigh}) {
    board.OnRead(unit, address,
                 [chip, address](Board&, uint32_t) { return chip->StatusRead(address); });
  }
  if (options.frame_buffer_kind != 0) {
    board.OnWrite(unit, C::kFrameBuffer, [chip](Board& b, uint32_t word) {
      const int start = chip->OnFrameBufferWrite(word);
      if (start > 0) b.After(C::kFrameBufferReadyMs, [chip, start](Board&) {
        chip->FrameBufferReady(start);
      });
    });
    board.OnRead(unit, C::kFrameBuffer, [chip](Board&, uint32_t) { return chip->FrameBufferRead(); });
  }
  if (options.pattern_compare) {
    board.OnWrite(unit, C::kPatternCompare,
                  [chip](Board&, uint32_t word) { chip->OnCompareWrite(word); });
    board.OnRead(unit, C::kPatternCompare, [chip](Board&, uint32_t) { return chip->CompareRead(); });
  }
  if (options.timing_generator) {
    board.OnWrite(unit, C::kTgData, [chip](Board&, uint32_t word) { chip->OnTgData(word); });
    board.OnWrite(unit, C::kTgControl,
                  [chip](Board&, uint32_t word) { chip->OnTgControl(word); });
  }
  board.AddStateSource([chip](DeviceState* state) { chip->AddState(state); });
  return chip;
}

size_t FindWrites(const std::vector<CmvChip::RegWrite>& log,
                  const std::vector<CmvChip::RegWrite>& run, size_t from) {
  // Adding on the left avoids the wrap that a subtraction would give when run is longer than log.
  // An empty run is found at from itself, as long as from does not exceed the log's size.
  for (size_t at = from; at + run.size() <= log.size(); ++at) {
    if (std::equal(run.begin(), run.end(), log.begin() + static_cast<ptrdiff_t>(at))) return at;
  }
  return std::string::npos;
}

bool WroteTo(const std::vector<CmvChip::RegWrite>& log, uint32_t address) {
  for (const CmvChip::RegWrite& w : log) {
    // Addresses are compared in the log's form, so register 115 written in bank 1 is found as 371.
    if (w.address == address) return true;
  }
  return false;
}

}  // namespace fakehw
