/*
 * Models a sensor with 8-bit registers that is driven through one command and one data register. A
 * write command takes its value from the stored data word, so the data register has to be written
 * first. A read command latches the sensor value, which reaches the data register only after the
 * command register has been polled through its busy reads. InstallGltChip routes a board unit's
 * accesses to these handlers, which share their state under the chip's mutex.
 */
#include "tests/support/fake_hw/glt_chip.h"

namespace fakehw {

namespace {
constexpr uint32_t kFormBits = ~(GltChip::kAddressMask | GltChip::kWriteFlag);  // width + base
constexpr uint32_t kWidthShift = 17;  // kWidthUnit == 1 << 17
constexpr uint32_t kValueMask = 0xFFu;
static_assert(GltChip::kWidthUnit == (1u << kWidthShift));
}  // namespace

uint32_t GltChip::WriteWord(uint32_t address, uint32_t bits) {
  return ReadWord(address, bits) + kWriteFlag;
}

uint32_t GltChip::ReadWord(uint32_t address, uint32_t bits) {
  return address + bits * kWidthUnit + kReadBase;
}

uint32_t GltChip::DataWord(uint32_t value) { return __builtin_bswap32(value); }

GltChip::GltChip(const Options& options)
    : FpgaSensorChip("glt", options.registers), options_(options) {}

void GltChip::AddOwnStateLocked(DeviceState* state) const {
  PutState(state, "last_command", last_word_);
  PutState(state, "busy_command", busy_word_);
  PutState(state, "busy_reads_left", static_cast<uint64_t>(busy_left_));
  PutState(state, "data_word", data_word_);
  PutState(state, "data_latch", data_shown_);
  PutState(state, "read_pending", read_pending_ ? 1 : 0);
  PutState(state, "read_latch", pending_value_);
}

GltChip::Command GltChip::Decode(uint32_t word) {
  Command c;
  const uint32_t form = word & kFormBits;
  // For 0x310005 the form is 0x300000, and 0x100000 >> 17 gives width 8, with address 5 and the
  // write flag set. The lower bound comes first because the unsigned subtraction would wrap for a
  // smaller form.
  if (form < kReadBase || ((form - kReadBase) >> kWidthShift) != kDataBits) return c;
  c.address = word & kAddressMask;
  c.write = (word & kWriteFlag) != 0;
  c.valid = c.address < kRegisterCount;
  return c;
}

void GltChip::ClearLog() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
  ClearAccessLog();
}

bool GltChip::AcceptCommand(uint32_t word) {
  const Command c = Decode(word);
  // Reads and undecodable words pass, so that OnCommand can log them. AcceptWrite takes the mutex
  // itself, so it must not be held here.
  return !c.valid || !c.write || AcceptWrite(c.address);
}

void GltChip::OnCommand(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  command_words_.push_back(word);
  last_word_ = word;
  const Command c = Decode(word);
  if (!c.valid || busy_left_ > 0) {
    ignored_.push_back(word);
    return;
  }
  busy_word_ = word;
  busy_left_ = options_.busy_reads;
  if (c.write) {
    const uint32_t value = DataWord(data_word_) & kValueMask;
    registers_[c.address] = static_cast<uint8_t>(value);
    writes_.push_back({c.address, value});
    return;
  }
  reads_.push_back(c.address);
  pending_value_ = registers_[c.address];
  read_pending_ = busy_left_ > 0;
  if (!read_pending_) data_shown_ = pending_value_;
}

uint32_t GltChip::CommandRead() {
  std::lock_guard<std::mutex> guard(lock_);
  if (busy_left_ > 0) {
    // The value appears during the last busy read, before the command register first reads 0. With
    // busy_reads 2, the second poll still returns the command word but already releases the value.
    if (--busy_left_ == 0 && read_pending_) {
      read_pending_ = false;
      data_shown_ = pending_value_;
    }
    return busy_word_;
  }
  return options_.stuck_busy ? last_word_ : 0u;
}

void GltChip::OnData(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  data_word_ = word;
  data_shown_ = word;
}

uint32_t GltChip::DataRead() const {
  std::lock_guard<std::mutex> guard(lock_);
  return data_shown_;
}

std::shared_ptr<GltChip> InstallGltChip(Board& board, uint32_t unit,
                                        const GltChip::Options& options) {
  auto chip = std::make_shared<GltChip>(options);
  InstallCommandAndData(board, unit, chip, GltChip::kCommand, GltChip::kData);
  board.AddStateSource([chip](DeviceState* state) { chip->AddState(state); });
  return chip;
}

}  // namespace fakehw
