/*
 * Emulates a register chip reached through a single port word, with busy polling, delayed read
 * results, self-clearing registers and injected write failures. A word passes AcceptWord, which
 * may refuse it, then OnWord, which stores a value or latches one, and later port reads go through
 * OnPortRead until busy ends and the latched value appears. Write and Read skip the port but share
 * the same register, failure and clearing logic. One non-recursive mutex guards the changing
 * state, and the methods ending in Locked need it held.
 */
#include "tests/support/fake_hw/sensor_chip.h"

#include <cstdio>
#include <string>

namespace fakehw {

namespace {
constexpr uint32_t kStandardReadMarker = 0x8000u;
constexpr uint32_t kImx4xxWriteBit = 0x01000000u;
constexpr uint32_t kValueMask = 0xFFu;
}  // namespace

SensorChip::SensorChip(const Options& options)
    : options_(options), registers_(options.registers) {}

uint8_t SensorChip::Reg(uint32_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

// This neither starts nor stops a self-clearing countdown; one already running will still set the
// register to 0.
void SensorChip::SetReg(uint32_t address, uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  registers_[address] = value;
}

std::vector<SensorChip::WriteRecord> SensorChip::writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return writes_;
}

std::vector<std::pair<uint32_t, uint32_t>> SensorChip::WrittenPairs() const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // writes() takes the mutex and returns a copy, so this method must not hold the mutex itself,
  // and the loop is unaffected by writes made meanwhile.
  for (const WriteRecord& w : writes()) out.emplace_back(w.address, w.value);
  return out;
}

std::vector<uint32_t> SensorChip::ValuesWrittenTo(uint32_t address) const {
  std::vector<uint32_t> out;
  for (const WriteRecord& w : writes()) {
    if (w.address == address) out.push_back(w.value);
  }
  return out;
}

void SensorChip::ClearWrites() {
  std::lock_guard<std::mutex> guard(lock_);
  writes_.clear();
}

bool SensorChip::InStandby() const {
  std::lock_guard<std::mutex> guard(lock_);
  return InStandbyLocked();
}

// Split from InStandby because ReadLocked needs the answer while it already holds the mutex. A
// standby register with no entry counts as out of standby.
bool SensorChip::InStandbyLocked() const {
  if (options_.standby_address == 0) return false;
  auto it = registers_.find(options_.standby_address);
  return it != registers_.end() && (it->second & options_.standby_mask) != 0;
}

int SensorChip::port_reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return port_reads_;
}

void SensorChip::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  char key[48];
  for (const auto& [address, value] : registers_) {
    if (value == 0) continue;
    std::snprintf(key, sizeof(key), "imx:0x%04X", static_cast<unsigned>(address));
    (*state)[key] = value;
  }
  for (const auto& [address, left] : clearing_left_) {
    // The stored number says which coming read finds 0: with no showing reads left it is 1, the
    // very next one.
    std::snprintf(key, sizeof(key), "imx:0x%04X:clears_on_read", static_cast<unsigned>(address));
    (*state)[key] = left < 0 ? ~uint64_t{0} : static_cast<uint64_t>(left) + 1;
  }
  const auto put = [state](const char* name, uint64_t value) {
    if (value != 0) (*state)[name] = value;
  };
  put("imx:port_reads", static_cast<uint64_t>(port_reads_));
  put("imx:busy_reads_left", static_cast<uint64_t>(busy_left_));
  put("imx:latch_pending", latch_pending_ ? 1 : 0);
  put("imx:latch", latch_value_);
}

bool SensorChip::Write(uint32_t address, uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  // A refused write returns before StoreLocked, so it leaves no log entry and does not restart a
  // self-clearing countdown.
  if (TakeFailureLocked(address)) return false;
  StoreLocked(address, value);
  return true;
}

bool SensorChip::Read(uint32_t address, uint8_t* value) {
  std::lock_guard<std::mutex> guard(lock_);
  *value = ReadLocked(address);
  return true;
}

void SensorChip::FailNextWrite(uint32_t address, int count) {
  std::lock_guard<std::mutex> guard(lock_);
  // A new call replaces the remaining count for this address instead of adding to it.
  failures_[address] = count;
}

void SensorChip::FailWriteAfter(uint32_t address, int skip) {
  std::lock_guard<std::mutex> guard(lock_);
  failures_after_[address] = skip;
}

SensorChip::Transfer SensorChip::Decode(uint32_t word) const {
  Transfer t;
  if (options_.dialect == Dialect::kImx4xx) {
    t.write = (word & kImx4xxWriteBit) != 0;
    t.address = (word >> 8) & 0xFFFFu;
  } else {
    // The marker is the top bit of the 16-bit address field. Word 0x020001 writes 1 to register
    // 0x200, and 0x820000 reads that register; in the other dialect the same transfers are
    // 0x01020001 and 0x00020000.
    const uint32_t field = (word >> 8) & 0xFFFFu;
    t.write = (field & kStandardReadMarker) == 0;
    t.address = t.write ? field : (field & ~kStandardReadMarker);
  }
  t.value = static_cast<uint8_t>(word & kValueMask);
  return t;
}

bool SensorChip::AcceptWord(uint32_t word) {
  const Transfer t = Decode(word);
  if (!t.write) return true;
  std::lock_guard<std::mutex> guard(lock_);
  // The injected failure is used up here. OnWord does not check again, since a second check would
  // consume two failures for one word.
  return !TakeFailureLocked(t.address);
}

uint32_t SensorChip::OnWord(uint32_t word) {
  const Transfer t = Decode(word);
  std::lock_guard<std::mutex> guard(lock_);
  busy_left_ = options_.busy_reads;
  // A new transfer drops a read value that has not been shown yet.
  latch_pending_ = false;
  if (t.write) {
    StoreLocked(t.address, t.value);
    return word;
  }
  // The register is read now and not when the value is shown, so a self-clearing countdown moves
  // once per read word, however often the host polls the port.
  latch_value_ = ReadLocked(t.address);
  if (busy_left_ > 0 || options_.stuck_busy) {
    latch_pending_ = true;
    return word;
  }
  // With no busy phase the value goes into the stored word at once, and no latch is left for
  // OnPortRead.
  return (word & ~kValueMask) | latch_value_;
}

uint32_t SensorChip::OnPortRead(uint32_t stored, bool* latched) {
  std::lock_guard<std::mutex> guard(lock_);
  ++port_reads_;
  *latched = false;
  if (options_.stuck_busy) return stored | kBusy;
  // With busy_reads at 2, two port reads show busy and the third delivers the latched value.
  if (busy_left_ > 0) {
    --busy_left_;
    return stored | kBusy;
  }
  if (latch_pending_) {
    latch_pending_ = false;
    *latched = true;
    stored = (stored & ~kValueMask) | latch_value_;
  }
  return stored & ~kBusy;
}

uint8_t SensorChip::ReadLocked(uint32_t address) {
  auto left = clearing_left_.find(address);
  const bool held = options_.held_in_standby.count(address) != 0 && InStandbyLocked();
  // The order of the tests matters: the count goes down only when the register is not held by
  // standby and is not marked as never clearing. Starting from 2, two reads show the value and the
  // third finds 0.
  if (!held && left != clearing_left_.end() && left->second >= 0 && left->second-- == 0) {
    clearing_left_.erase(left);
    registers_[address] = 0;
  }
  auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

bool SensorChip::TakeFailureLocked(uint32_t address) {
  auto it = failures_.find(address);
  // Failures from FailNextWrite come first, and while they last the skip count of FailWriteAfter
  // does not move.
  if (it != failures_.end()) {
    if (--it->second <= 0) failures_.erase(it);
    return true;
  }
  return TakeArmedFailure(&failures_after_, address);
}

void SensorChip::StoreLocked(uint32_t address, uint8_t value) {
  // The log entry comes before the read-only test, so a write that changes nothing is still
  // recorded.
  writes_.push_back({address, value});
  if (options_.read_only.count(address) == 0) registers_[address] = value;
  auto clearing = options_.self_clearing.find(address);
  // Each write starts the countdown afresh, whatever value was written.
  if (clearing != options_.self_clearing.end()) clearing_left_[address] = clearing->second;
}

SensorChip::Options Imx174ChipOptions() {
  SensorChip::Options o;
  o.dialect = SensorChip::Dialect::kStandard;
  o.busy_reads = 0;
  o.standby_address = kImx174StandbyAddress;
  o.standby_mask = kImx174StandbyMask;
  // The standby bit starts set, so InStandby() is true until a write clears it, for example port
  // word 0x020000.
  o.registers = {{kImx174StandbyAddress, kImx174StandbyMask}};
  return o;
}

std::shared_ptr<SensorChip> InstallSensorChip(Board& board, uint32_t unit,
                                              const SensorChip::Options& options,
                                              uint32_t port_register) {
  auto chip = std::make_shared<SensorChip>(options);
  board.OnWriteCheck(unit, port_register,
                     [chip](Board&, uint32_t word) { return chip->AcceptWord(word); });
  board.OnWrite(unit, port_register, [chip, unit, port_register](Board& b, uint32_t word) {
    b.Set(unit, port_register, chip->OnWord(word));
  });
  board.OnRead(unit, port_register, [chip, unit, port_register](Board& b, uint32_t stored) {
    bool latched = false;
    const uint32_t answer = chip->OnPortRead(stored, &latched);
    // OnPortRead reports the latch only once, so the value has to be stored in the port register
    // or later reads would show the old low byte again.
    if (latched) b.Set(unit, port_register, answer & ~SensorChip::kBusy);
    return answer;
  });
  board.AddStateSource([chip](DeviceState* state) { chip->AddState(state); });
  return chip;
}

}  // namespace fakehw
