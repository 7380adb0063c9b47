/*
 * Simulates a block card whose cells are reached through one control register and one data
 * register. Control words switch a mode that decides what the data register means: FIFO input,
 * FIFO output or a command argument. Time advances only through Status, which moves words between
 * the FIFO and the cells and counts down the busy and idle delays, so a host that does not poll
 * makes no progress. One queue serves both directions and is emptied when a transfer starts or
 * ends. The register handlers take lock_ themselves, and the private helpers expect it to be held
 * already.
 */
#include "tests/support/fake_hw/emmc_model.h"

#include <cstdio>

namespace fakehw {

namespace {
constexpr uint32_t kBlockBytes = 512;
constexpr uint32_t kWriteFifoWords = 500;
// 511 is the largest count the nine status bits can carry; 512 words would be reported as 0.
constexpr uint32_t kReadFifoWords = 511;
constexpr uint32_t kIdle = 1u << 15;
constexpr uint32_t kBusyWrite = 1u << 16;
constexpr uint32_t kBusyErase = 1u << 17;

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}
}  // namespace

EmmcModel::EmmcModel(const Options& options)
    : options_(options), cells_(options.card_bytes, options.erased_byte) {}

void EmmcModel::Attach(Board* board, uint32_t unit) {
  std::lock_guard<std::mutex> guard(lock_);
  board_ = board;
  unit_ = unit;
}

void EmmcModel::Fault(const std::string& text) { faults_.push_back(text); }

// Every access is counted for the cut, traced or not. It dereferences board_, so Attach must come
// before the first register access.
void EmmcModel::Record(bool write, uint32_t address, uint32_t value) {
  if (options_.trace) trace_.push_back({write, address, value});
  cut_.Count(*board_);
}

void EmmcModel::OnControl(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  Record(true, kRegEmmcControl, word);
  const uint32_t kind = word >> 28;
  if (word == 0) {
    mode_ = Mode::kReset;
    fifo_.clear();
    return;
  }
  if (word == 0x10000000u) {
    // Words still queued are dropped here, so the host has to poll the count down to 0 first. The
    // end must also fall on a block edge: 130 words are 520 bytes and stop 8 bytes into the second
    // block.
    if (mode_ == Mode::kWriting) {
      if (!fifo_.empty()) Fault("idle with " + std::to_string(fifo_.size()) + " words unwritten");
      if (position_ % kBlockBytes != 0) Fault("idle inside a block at " + Hex(position_));
    }
    mode_ = Mode::kIdle;
    fifo_.clear();
    init_left_ = options_.init_reads;
    return;
  }
  if (kind == 2 || kind == 3) {
    // A fault is only noted; the command is carried out all the same.
    if (mode_ != Mode::kIdle) Fault("block command " + Hex(word) + " while not idle");
    const uint32_t block = word & 0x0FFFFFFFu;
    // Widened before multiplying, because a 28-bit block number times 512 does not fit in 32 bits.
    // 0x20000010 is a write from block 16, byte 8192.
    position_ = static_cast<uint64_t>(block) * kBlockBytes;
    fifo_.clear();
    streamed_words_ = 0;
    if (kind == 2) {
      mode_ = Mode::kWriting;
      write_starts_.push_back(block);
    } else {
      mode_ = Mode::kReading;
      read_starts_.push_back(block);
    }
    return;
  }
  if (word == 0x60000023u || word == 0x60000024u || word == 0x60000026u) {
    if (mode_ != Mode::kIdle) Fault("erase command while not idle");
    busy_left_ = options_.command_busy_reads;
    busy_stuck_ = options_.stuck_busy;
    busy_bit_ = kBusyWrite;
    if (word == 0x60000023u) {
      // The argument is latched when the command arrives, so register 92 must be written before
      // each of the erase commands, and set back to 0 before the last one.
      erase_start_ = argument_;
    } else if (word == 0x60000024u) {
      erase_end_ = argument_;
    } else {
      if (argument_ != 0) Fault("erase with argument " + Hex(argument_));
      busy_bit_ = kBusyErase;
      erases_.push_back({erase_start_, erase_end_});
      const uint64_t group = options_.erase_group_blocks;
      // The start is rounded down and the end up to whole groups, so neighbours of the range are
      // erased too: with groups of 8, blocks 10 to 17 (end excluded) become 8 to 24. The group
      // size is a divisor and must not be 0.
      const uint64_t first = erase_start_ / group * group;
      const uint64_t last = (static_cast<uint64_t>(erase_end_) + group - 1) / group * group;
      if (erase_end_ <= erase_start_) Fault("erase of an empty range");
      const uint64_t from = first * kBlockBytes;
      const uint64_t to = last * kBlockBytes;
      // A range that runs past the card erases nothing, not even the part that fits.
      if (to > cells_.size()) {
        Fault("erase beyond the card");
      } else {
        for (uint64_t i = from; i < to; ++i) cells_[i] = options_.erased_byte;
      }
    }
    return;
  }
  Fault("unknown controller command " + Hex(word));
}

void EmmcModel::DrainWrites(uint32_t limit) {
  uint32_t n = 0;
  while (!fifo_.empty() && n < limit) {
    // Undoes the inversion on the wire: 0xFEFDFCFB becomes 0x01020304 and is stored as bytes 01 02
    // 03 04.
    const uint32_t word = ~fifo_.front();
    fifo_.pop_front();
    ++n;
    if (position_ + 4 > cells_.size()) {
      Fault("write beyond the card at " + Hex(position_));
      continue;
    }
    for (int i = 0; i < 4; ++i) cells_[position_ + i] = static_cast<uint8_t>(word >> (24 - 8 * i));
    position_ += 4;
  }
  // Busy starts only in the call that took the last word. Without the test of n, each poll of an
  // empty FIFO would start it again and the host would wait forever.
  if (n != 0 && fifo_.empty()) {
    busy_left_ = options_.write_busy_reads;
    busy_stuck_ = options_.stuck_busy;
    busy_bit_ = kBusyWrite;
  }
}

void EmmcModel::FillReads(uint32_t limit) {
  uint32_t n = 0;
  while (fifo_.size() < kReadFifoWords && n < limit) {
    if (options_.stream_limit_words != 0 && streamed_words_ >= options_.stream_limit_words) return;
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
      const uint64_t at = position_ + i;
      // Past the end of the card the stream goes on with erased bytes instead of stopping.
      const uint8_t byte = at < cells_.size() ? cells_[at] : options_.erased_byte;
      word |= static_cast<uint32_t>(byte) << (8 * i);
    }
    // Byte order is the reverse of the write side: bytes 01 02 03 04 form 0x04030201 and are
    // queued as 0xFBFCFDFE.
    fifo_.push_back(~word);
    position_ += 4;
    ++streamed_words_;
    ++n;
  }
}

uint32_t EmmcModel::Status(uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t value = 0;
  // The FIFO moves before the count is taken, so the read that empties a write already shows count
  // 0 together with busy.
  if (mode_ == Mode::kWriting && !options_.stuck_write_fifo) {
    DrainWrites(options_.write_drain_per_read);
  }
  if (mode_ == Mode::kReading && !options_.stuck_read_fifo) FillReads(options_.read_fill_per_read);
  if (mode_ == Mode::kWriting || mode_ == Mode::kReading) {
    value |= static_cast<uint32_t>(fifo_.size()) & 0x1FFu;
  }
  // Busy does not depend on the mode, and neither the reset nor the idle command clears it.
  bool busy = busy_stuck_;
  if (busy_left_ > 0) {
    busy = true;
    --busy_left_;
  }
  if (busy) value |= busy_bit_;
  if (mode_ == Mode::kIdle) {
    // With init_reads at 2, two reads answer without the idle bit and the third shows it.
    if (init_left_ > 0) {
      --init_left_;
    } else if (!options_.stuck_init) {
      value |= kIdle;
    }
  }
  Record(false, kRegEmmcControl, value);
  return value;
}

void EmmcModel::OnData(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  Record(true, kRegEmmcData, word);
  if (mode_ == Mode::kWriting) {
    // A word that finds the FIFO full is discarded, so the host must leave room according to the
    // last count.
    if (fifo_.size() >= kWriteFifoWords) {
      Fault("write FIFO overflow");
      return;
    }
    fifo_.push_back(word);
    return;
  }
  if (mode_ == Mode::kReading) Fault("data word written while reading");
  argument_ = word;
}

uint32_t EmmcModel::ReadData(uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  uint32_t value = 0;
  // Only Status refills the FIFO, so the host may take no more words than the last count; a read
  // beyond that answers 0.
  if (mode_ != Mode::kReading || fifo_.empty()) {
    Fault("data read with nothing in the read FIFO");
  } else {
    value = fifo_.front();
    fifo_.pop_front();
  }
  Record(false, kRegEmmcData, value);
  return value;
}

std::vector<uint8_t> EmmcModel::Bytes(uint64_t address, uint64_t length) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The range is not checked: address plus length must stay within the card.
  return std::vector<uint8_t>(cells_.begin() + static_cast<long>(address),
                              cells_.begin() + static_cast<long>(address + length));
}

void EmmcModel::Put(uint64_t address, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> guard(lock_);
  std::copy(data.begin(), data.end(), cells_.begin() + static_cast<long>(address));
}

// The observers return copies made under the lock, so a result does not change while the host goes
// on.
std::vector<std::string> EmmcModel::faults() const {
  std::lock_guard<std::mutex> guard(lock_);
  return faults_;
}
std::vector<RegisterAccess> EmmcModel::trace() const {
  std::lock_guard<std::mutex> guard(lock_);
  return trace_;
}
void EmmcModel::ClearTrace() {
  std::lock_guard<std::mutex> guard(lock_);
  trace_.clear();
}
std::vector<EmmcModel::Erase> EmmcModel::erases() const {
  std::lock_guard<std::mutex> guard(lock_);
  return erases_;
}
std::vector<uint32_t> EmmcModel::write_starts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return write_starts_;
}
std::vector<uint32_t> EmmcModel::read_starts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return read_starts_;
}
uint64_t EmmcModel::accesses() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cut_.accesses();
}

void EmmcModel::CutAt(uint64_t n, RegisterCut::Kind kind, uint32_t reg) {
  // The board's lock is taken before the model's; code that needs both must keep this order or
  // risk a deadlock.
  std::lock_guard<std::recursive_mutex> board_guard(board_->lock());
  std::lock_guard<std::mutex> guard(lock_);
  cut_.Arm(*board_, unit_, n, kind, reg);
}

std::shared_ptr<EmmcModel> InstallEmmcModel(Board& board, uint32_t unit,
                                            const EmmcModel::Options& options) {
  auto model = std::make_shared<EmmcModel>(options);
  model->Attach(&board, unit);
  // Each handler holds a share of the model, which therefore lives as long as the board keeps
  // them, even if the caller drops the result.
  board.OnWrite(unit, kRegEmmcControl, [model](Board&, uint32_t v) { model->OnControl(v); });
  board.OnRead(unit, kRegEmmcControl, [model](Board&, uint32_t s) { return model->Status(s); });
  board.OnWrite(unit, kRegEmmcData, [model](Board&, uint32_t v) { model->OnData(v); });
  board.OnRead(unit, kRegEmmcData, [model](Board&, uint32_t s) { return model->ReadData(s); });
  return model;
}

}  // namespace fakehw
