/*
 * Turns writes and reads of three registers into operations on a NOR chip model. Command words
 * erase, program or read at once and leave an answer for the data register; busy is only simulated
 * by counters that go down as the caller polls. A status word followed by a page count opens a
 * bulk program, after which data writes queue bytes and reads of the bulk register move them to
 * the cells. Register handlers take the one mutex and pass through the private helpers with it
 * held. Misuse is noted as a fault text, and the handler then goes on or returns early.
 */
#include "tests/support/fake_hw/spi_nor_board.h"

#include <cstdio>

namespace fakehw {

namespace {
constexpr uint32_t kOpErase = 0xD8;
constexpr uint32_t kOpProgram = 0x02;
constexpr uint32_t kOpRead = 0x03;
constexpr uint32_t kStatusWord = 0x05000000u;
constexpr uint32_t kSpiBusy = 0x80000000u;
constexpr uint32_t kCapabilityBits = 0xC0000000u;
constexpr uint32_t kFifoBytes = 1000;
constexpr uint32_t kPageBytes = 256;

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}
}  // namespace

void SpiNorBoard::Attach(Board* board, uint32_t unit) {
  std::lock_guard<std::mutex> guard(lock_);
  board_ = board;
  unit_ = unit;
}

void SpiNorBoard::Fault(const std::string& text) { faults_.push_back(text); }

// Call with lock_ held and after Attach, as board_ is dereferenced. The access is counted for the
// cut even when tracing is off.
void SpiNorBoard::Record(bool write, uint32_t address, uint32_t value) {
  if (options_.trace) trace_.push_back({write, address, value});
  cut_.Count(*board_);
}

// With high byte 0x01, the word 0x03000010 gives address 0x01000010. Without the capability the
// high byte is ignored and the address stays within 24 bits.
uint64_t SpiNorBoard::WordAddress(uint32_t word) const {
  const uint64_t high = options_.capability ? high_byte_ : 0;
  return (high << 24) | (word & 0xFFFFFFu);
}

void SpiNorBoard::OnCommand(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  Record(true, kRegSpiCommand, word);
  spi_busy_left_ = options_.spi_busy_reads;
  // A start word counts only until the next command; the status branch at the end is what sets the
  // flag again.
  start_pending_ = false;
  if (bulk_open_) Fault("command " + Hex(word) + " while a bulk program is open");
  const uint32_t op = word >> 24;
  if (op == kOpErase) {
    const uint64_t address = WordAddress(word);
    if (address >= flash_->size()) {
      Fault("erase beyond the flash at " + Hex(address));
      return;
    }
    // Rounds down to the sector start: with 64 KiB blocks, address 0x12345 erases from 0x10000.
    const uint64_t sector = address - address % flash_->block_size();
    flash_->Erase(sector, flash_->block_size());
    // The cells are already erased here; the count only makes the next status commands answer
    // busy.
    flash_busy_left_ = options_.erase_busy_polls;
    flash_stuck_ = options_.stuck_flash_busy;
    return;
  }
  if (op == kOpProgram) {
    const uint64_t address = WordAddress(word);
    if (address + 4 > flash_->size()) {
      Fault("program beyond the flash at " + Hex(address));
      return;
    }
    // The first byte in flash is the top byte of the data word, the same order in which the read
    // command packs its result.
    const uint8_t bytes[4] = {static_cast<uint8_t>(data_word_ >> 24),
                              static_cast<uint8_t>(data_word_ >> 16),
                              static_cast<uint8_t>(data_word_ >> 8),
                              static_cast<uint8_t>(data_word_)};
    flash_->Program(address, bytes, 4);
    flash_busy_left_ = options_.program_busy_polls;
    flash_stuck_ = options_.stuck_flash_busy;
    return;
  }
  if (op == kOpRead) {
    const uint64_t address = WordAddress(word);
    if (address + 4 > flash_->size()) {
      Fault("read beyond the flash at " + Hex(address));
      // Overwrites the previous answer, so a failed read cannot pass off old data as new.
      result_ = 0xFFFFFFFFu;
      return;
    }
    uint8_t bytes[4];
    flash_->Read(address, bytes, 4);
    result_ = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
              (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    return;
  }
  // 0x05000000 plus an address: the status now, a bulk start if a page
  // count follows.
  const bool busy = flash_stuck_ || flash_busy_left_ > 0;
  // Counted down after busy was taken: with a count of 2, two status commands answer 1 and the
  // third answers 0.
  if (flash_busy_left_ > 0) --flash_busy_left_;
  result_ = busy ? 1u : 0u;
  start_pending_ = true;
  // Subtracting instead of masking keeps address bits above 23: the word 0x06000000 means start
  // address 0x01000000.
  start_address_ = static_cast<uint64_t>(word) - kStatusWord;
}

uint32_t SpiNorBoard::ReadCommand(uint32_t stored) {
  std::lock_guard<std::mutex> guard(lock_);
  bool busy = options_.stuck_spi_busy;
  if (spi_busy_left_ > 0) {
    busy = true;
    --spi_busy_left_;
  }
  // The busy bit is forced both ways, so a bit 31 in the stored command word never shows as busy.
  const uint32_t value = busy ? (stored | kSpiBusy) : (stored & ~kSpiBusy);
  Record(false, kRegSpiCommand, value);
  return value;
}

void SpiNorBoard::OnData(uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  Record(true, kRegSpiData, value);
  // Outside a bulk program the write only latches a word for a later program command; no cell
  // changes yet.
  if (!bulk_open_) {
    data_word_ = value;
    return;
  }
  // Recorded but not refused: the low byte is still queued if there is room.
  if (value > 0xFF) Fault("bulk data write with more than a byte: " + Hex(value));
  // The program can still be open here, since it closes when the last byte reaches the cells, not
  // when it arrives.
  if (bulk_left_ == 0) {
    Fault("bulk data beyond the announced count");
    return;
  }
  // The dropped byte stays in bulk_left_, so the program cannot finish unless another byte is sent
  // in its place.
  if (fifo_.size() - fifo_head_ >= kFifoBytes) {
    Fault("bulk FIFO overflow");
    return;
  }
  fifo_.push_back(static_cast<uint8_t>(value));
  --bulk_left_;
}

uint32_t SpiNorBoard::ReadData(uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  Record(false, kRegSpiData, result_);
  return result_;
}

void SpiNorBoard::OnBulk(uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  Record(true, kRegSpiBulk, value);
  // A high byte write leaves a pending start word as it is.
  if (value < kPageBytes) {
    high_byte_ = value;
    return;
  }
  if (!start_pending_) {
    Fault("page count " + Hex(value) + " without a start word");
    return;
  }
  start_pending_ = false;
  if (!options_.capability) Fault("bulk program on an FPGA without the FIFO");
  // The value 0x401 announces 0x400 bytes, with 0x01 as the address's high byte. That is more than
  // the FIFO holds, so the writer must read the bulk register in between to make room.
  const uint64_t count = value & 0xFFFFFF00u;
  if ((value & 0xFFu) != (start_address_ >> 24)) {
    Fault("page count high byte " + Hex(value & 0xFFu) + " differs from the start address " +
          Hex(start_address_));
  }
  if (start_address_ % kPageBytes != 0) Fault("bulk start off a page: " + Hex(start_address_));
  // No program is opened in this case, so data writes that follow are taken as plain data words.
  if (start_address_ + count > flash_->size()) {
    Fault("bulk program beyond the flash at " + Hex(start_address_));
    return;
  }
  ++bulk_programs_;
  bulk_open_ = true;
  bulk_next_ = start_address_;
  bulk_left_ = count;
  bulk_unprogrammed_ = count;
  fifo_.clear();
  fifo_head_ = 0;
}

// Programs the smaller of the FIFO level and limit, continuing where the last call stopped. Call
// with lock_ held.
void SpiNorBoard::Drain(uint32_t limit) {
  const size_t level = fifo_.size() - fifo_head_;
  const size_t n = level < limit ? level : limit;
  if (n == 0) return;
  flash_->Program(bulk_next_, fifo_.data() + fifo_head_, n);
  bulk_next_ += n;
  fifo_head_ += n;
  bulk_unprogrammed_ -= n;
  // Bytes already programmed stay in the vector until it is empty; resetting both together keeps
  // the head index valid.
  if (fifo_head_ == fifo_.size()) {
    fifo_.clear();
    fifo_head_ = 0;
  }
  // Busy polling starts only now, when the last announced byte is in the cells.
  if (bulk_unprogrammed_ == 0) {
    bulk_open_ = false;
    flash_busy_left_ = options_.program_busy_polls;
    flash_stuck_ = options_.stuck_flash_busy;
  }
}

uint32_t SpiNorBoard::ReadBulk(uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  // Draining comes before the level is taken: 600 queued bytes with a drain of 256 read as 344.
  if (bulk_open_ && !options_.stuck_fifo) Drain(options_.fifo_drain_per_read);
  const uint32_t level = static_cast<uint32_t>(fifo_.size() - fifo_head_);
  const uint32_t value = (options_.capability ? kCapabilityBits : 0u) | level;
  Record(false, kRegSpiBulk, value);
  return value;
}

std::vector<std::string> SpiNorBoard::faults() const {
  std::lock_guard<std::mutex> guard(lock_);
  return faults_;
}

std::vector<RegisterAccess> SpiNorBoard::trace() const {
  std::lock_guard<std::mutex> guard(lock_);
  return trace_;
}

void SpiNorBoard::ClearTrace() {
  std::lock_guard<std::mutex> guard(lock_);
  trace_.clear();
}

int SpiNorBoard::bulk_programs() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bulk_programs_;
}
uint64_t SpiNorBoard::accesses() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cut_.accesses();
}

void SpiNorBoard::CutAt(uint64_t n, RegisterCut::Kind kind, uint32_t reg) {
  // Needs Attach first. The board's lock is taken before the model's; code that holds both must
  // keep this order to avoid a deadlock.
  std::lock_guard<std::recursive_mutex> board_guard(board_->lock());
  std::lock_guard<std::mutex> guard(lock_);
  cut_.Arm(*board_, unit_, n, kind, reg);
}

std::shared_ptr<SpiNorBoard> InstallSpiNorBoard(Board& board, uint32_t unit,
                                                kvtest::NorFlash* flash,
                                                const SpiNorBoard::Options& options) {
  auto model = std::make_shared<SpiNorBoard>(flash, options);
  // Must precede any register access, because recording one uses the board pointer. The flash is
  // held as a raw pointer and has to outlive the model.
  model->Attach(&board, unit);
  board.OnWrite(unit, kRegSpiCommand, [model](Board&, uint32_t v) { model->OnCommand(v); });
  board.OnRead(unit, kRegSpiCommand, [model](Board&, uint32_t s) { return model->ReadCommand(s); });
  board.OnWrite(unit, kRegSpiData, [model](Board&, uint32_t v) { model->OnData(v); });
  board.OnRead(unit, kRegSpiData, [model](Board&, uint32_t s) { return model->ReadData(s); });
  board.OnWrite(unit, kRegSpiBulk, [model](Board&, uint32_t v) { model->OnBulk(v); });
  board.OnRead(unit, kRegSpiBulk, [model](Board&, uint32_t s) { return model->ReadBulk(s); });
  return model;
}

}  // namespace fakehw
