/*
 * Simulates a board's registers, addressed by unit and address, with behaviours that react to
 * accesses. Read and WriteReg first consult the failure point, then under a recursive lock run due
 * delayed actions, check for removal and armed failures, and call the register's hooks; the time
 * cost is charged to the virtual clock after the lock is released. Set and Get reach the stored
 * value directly, without hooks, log or failures. The Install functions build the standard
 * behaviours from these hooks, sharing ownership of their model objects with the board. Snapshot
 * gathers registers and behaviour state into one map that StateDifferences can compare.
 */
#include "tests/support/fake_hw/board.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "platform/os_layer.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace fakehw {

// The clock's listener captures this board, so it has to be removed before the board goes. An
// attached clock must therefore still exist here.
Board::~Board() { DetachClock(); }

uint32_t Board::Now() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Without a virtual clock, delays run on the system's millisecond tick count.
  return clock_ != nullptr ? clock_->Now() : GetTickCount();
}

bool Board::TakeFailure(const Key& key, Access access) {
  if (failures_.empty()) return false;
  auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  // An access of the other kind neither fails nor uses up the skip count.
  if (it->second.access != Access::kBoth && it->second.access != access) return false;
  if (it->second.skip > 0) {
    --it->second.skip;
    return false;
  }
  // With a count of 2, the first failure leaves 1 and the second removes the entry.
  if (--it->second.count <= 0) failures_.erase(it);
  return true;
}

VirtualClock* Board::CostClock(uint32_t* ms) const {
  *ms = access_cost_ms_;
  // Null means there is nothing to charge, either because accesses are free or because no clock is
  // attached. The caller holds the lock.
  return access_cost_ms_ != 0 ? clock_ : nullptr;
}

void Board::SetAccessCost(uint32_t ms) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  access_cost_ms_ = ms;
}

// Runs one access under the lock and charges its cost afterwards, also when the access failed. The
// clock pointer and cost are copied under the lock because they are used after it is released.
template <typename AccessFn>
bool Board::CostedAccess(AccessFn&& access) {
  bool ok = false;
  uint32_t cost = 0;
  VirtualClock* clock = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ok = access();
    clock = CostClock(&cost);
  }
  // Outside the lock: the clock's listeners take it to run due actions.
  if (clock != nullptr) clock->Advance(cost);
  return ok;
}

bool Board::Read(uint32_t unit, uint32_t address, uint32_t* value) {
  const AccessFailurePoint::Access access(failure_point_.load(std::memory_order_relaxed),
                                          AccessFailurePoint::Kind::kRegisterRead);
  // A failure here comes before the lock: it runs no due action, uses up no armed failure and
  // costs no clock time.
  if (access.fails()) return false;
  return CostedAccess([&] { return ReadLocked(unit, address, value); });
}

bool Board::WriteReg(uint32_t unit, uint32_t address, uint32_t value) {
  const AccessFailurePoint::Access access(failure_point_.load(std::memory_order_relaxed),
                                          AccessFailurePoint::Kind::kRegisterWrite);
  if (access.fails()) return false;
  return CostedAccess([&] { return WriteLocked(unit, address, value); });
}

void Board::SetFailurePoint(AccessFailurePoint* point) { failure_point_.store(point); }

DeviceState Board::Snapshot() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  DeviceState state;
  char key[32];
  for (const auto& [packed, reg] : registers_) {
    // Reading a register creates its entry, so zero values are left out to make a register that
    // was merely read look like one never touched.
    if (reg.value == 0) continue;
    std::snprintf(key, sizeof(key), "u%u:0x%X", static_cast<unsigned>(packed >> 32),
                  static_cast<unsigned>(packed & 0xFFFFFFFFu));
    state[key] = reg.value;
  }
  // Sources run in the order added, so a later one overwrites keys it shares with an earlier one.
  // They run with the board locked.
  for (const StateFn& source : state_sources_) source(&state);
  return state;
}

void Board::AddStateSource(StateFn source) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  state_sources_.push_back(std::move(source));
}

void PutState(DeviceState* state, const std::string& key, uint64_t value) {
  if (value != 0) (*state)[key] = value;
}

// The digits argument is a minimum width filled with zeros: number 0x1C with 4 digits gives
// "0x001C" after the prefix, and longer numbers are not cut to it.
std::string StateKey(const std::string& prefix, uint64_t number, int digits) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%0*llX", digits, static_cast<unsigned long long>(number));
  return prefix + text;
}

void PutEepromWords(DeviceState* state, const std::string& prefix,
                    const std::vector<uint8_t>& bytes) {
  // Words are assembled low byte first, so 01 02 03 04 becomes 0x04030201. Trailing bytes that do
  // not fill a word are ignored.
  for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i) word |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    // A word of all ones is left out. Others are stored with bit 32 set, so a zero word becomes
    // 0x100000000 and stays distinct from an absent key, which StateDifferences treats as 0.
    if (word == 0xFFFFFFFFu) continue;
    (*state)[StateKey(prefix, at, 4)] = uint64_t{1} << 32 | word;
  }
}

// Walks both maps in step, which relies on ascending key order. A key found on one side only is
// compared with 0 on the other: 5 against nothing is reported as 0x5 -> 0x0, while 0 against
// nothing is no difference.
std::vector<std::string> StateDifferences(const DeviceState& a, const DeviceState& b) {
  std::vector<std::string> out;
  const auto show = [&out](const std::string& name, uint64_t x, uint64_t y) {
    if (x == y) return;
    char text[64];
    std::snprintf(text, sizeof(text), ": 0x%llX -> 0x%llX", static_cast<unsigned long long>(x),
                  static_cast<unsigned long long>(y));
    out.push_back(name + text);
  };
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() || j != b.end()) {
    if (j == b.end() || (i != a.end() && i->first < j->first)) {
      show(i->first, i->second, 0);
      ++i;
    } else if (i == a.end() || j->first < i->first) {
      show(j->first, 0, j->second);
      ++j;
    } else {
      show(i->first, i->second, j->second);
      ++i;
      ++j;
    }
  }
  return out;
}

bool Board::ReadLocked(uint32_t unit, uint32_t address, uint32_t* value) {
  // Delayed actions that have come due take effect first, so the read sees their results even if
  // no clock listener has run them.
  if (!pending_.empty()) RunDueLocked(Now());
  // Removal is tested first, so accesses to a removed board leave armed failures in place. On
  // failure the caller's value is not touched.
  if (removed_ || TakeFailure({unit, address}, Access::kRead)) return false;
  const Register& reg = registers_[KeyOf(unit, address)];
  uint32_t stored = reg.value;
  if (reg.on_read) {
    std::shared_ptr<const OnReadFn> behaviour = reg.on_read;  // it may replace itself
    // The behaviour's result goes to the reader only; the stored value changes only if the
    // behaviour sets it.
    stored = (*behaviour)(*this, stored);
  }
  *value = stored;
  return true;
}

bool Board::WriteLocked(uint32_t unit, uint32_t address, uint32_t value) {
  if (!pending_.empty()) RunDueLocked(Now());
  if (removed_ || TakeFailure({unit, address}, Access::kWrite)) return false;
  // The reference is used again after the check has run, and a check may add registers, so the
  // container must keep references valid across insertions.
  Register& reg = registers_[KeyOf(unit, address)];
  if (reg.write_check) {
    std::shared_ptr<const WriteCheckFn> check = reg.write_check;
    // A refused write is neither logged nor stored, and on_write does not run.
    if (!(*check)(*this, value)) return false;
  }
  // Logged before the behaviour runs, so any writes the behaviour makes itself follow this one in
  // the log.
  log_.Append({unit, address, value});
  // Stored before on_write so that the behaviour has the last word, as when the ID latch clears
  // the register just written.
  reg.value = value;
  if (reg.on_write) {
    std::shared_ptr<const OnWriteFn> behaviour = reg.on_write;  // it may replace itself
    (*behaviour)(*this, value);
  }
  return true;
}

void Board::Set(uint32_t unit, uint32_t address, uint32_t value) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  registers_[KeyOf(unit, address)].value = value;
}

uint32_t Board::Get(uint32_t unit, uint32_t address) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  auto it = registers_.find(KeyOf(unit, address));
  return it == registers_.end() ? 0 : it->second.value;
}

void Board::OnWrite(uint32_t unit, uint32_t address, OnWriteFn behaviour) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // An empty function removes the behaviour. Shared ownership lets an access keep the running one
  // alive while it is replaced.
  registers_[KeyOf(unit, address)].on_write =
      behaviour ? std::make_shared<const OnWriteFn>(std::move(behaviour)) : nullptr;
}

void Board::OnRead(uint32_t unit, uint32_t address, OnReadFn behaviour) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  registers_[KeyOf(unit, address)].on_read =
      behaviour ? std::make_shared<const OnReadFn>(std::move(behaviour)) : nullptr;
}

void Board::OnWriteCheck(uint32_t unit, uint32_t address, WriteCheckFn check) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  registers_[KeyOf(unit, address)].write_check =
      check ? std::make_shared<const WriteCheckFn>(std::move(check)) : nullptr;
}

void Board::After(uint32_t ms, ActionFn action) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The due time may wrap past 32 bits, which RunDueLocked allows for. A delay of 0 does not run
  // the action here; it waits for the next register access or clock notification.
  pending_.push_back({Now() + ms, next_order_++, std::move(action)});
}

void Board::RunDueLocked(uint32_t now) {
  // Due when now has reached the due time (wrap-safe); earliest first, then
  // in the order scheduled. An action may schedule more.
  for (;;) {
    auto best = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      // The signed difference handles wrap: now 5 and due 0xFFFFFFFE differ by 7, so the action is
      // due, while now 100 and due 150 give -50 and it waits. Delays must stay below 2^31 ms for
      // this to hold.
      if (static_cast<int32_t>(now - it->due) < 0) continue;
      if (best == pending_.end() || static_cast<int32_t>(it->due - best->due) < 0 ||
          (it->due == best->due && it->order < best->order)) {
        best = it;
      }
    }
    if (best == pending_.end()) return;
    // Moved out and erased before the call, because the action may add to pending_ and invalidate
    // the iterator. The search then restarts, so anything the action scheduled that is already due
    // runs in this same call.
    ActionFn action = std::move(best->action);
    pending_.erase(best);
    action(*this);
  }
}

void Board::AttachClock(VirtualClock* clock) {
  // Drops any earlier listener so that the board has at most one. Actions already pending keep
  // their due times from the previous time source.
  DetachClock();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  clock_ = clock;
  listener_ = clock->AddListener([this](uint32_t now) {
    std::lock_guard<std::recursive_mutex> inner(lock_);
    RunDueLocked(now);
  });
}

void Board::DetachClock() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (clock_ != nullptr) clock_->RemoveListener(listener_);
  clock_ = nullptr;
  listener_ = 0;
}

void Board::FailNext(uint32_t unit, uint32_t address, Access access, int count) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Each register holds one armed failure, so this replaces an earlier one, including one set by
  // FailAfter.
  failures_[{unit, address}] = {access, count};
}

void Board::FailAfter(uint32_t unit, uint32_t address, Access access, int skip) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // With skip 2, two matching accesses go through and the third fails once.
  failures_[{unit, address}] = {access, 1, skip};
}

void Board::Remove() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // From here on register reads and writes fail, but Set, Get and delayed actions keep working.
  removed_ = true;
}

bool Board::removed() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return removed_;
}

void Board::WriteLog::Append(const Write& write) {
  const size_t at = size_ % kChunk;
  // A chunk is added only when the next slot starts one that does not exist yet. After Clear the
  // size is 0 but the first chunk remains, so it is reused. Growth never moves earlier entries.
  if (at == 0 && size_ / kChunk == chunks_.size()) {
    // The entries start uninitialised, so only those below size_ may be read.
    chunks_.push_back(std::make_unique_for_overwrite<Write[]>(kChunk));
  }
  chunks_[size_ / kChunk][at] = write;
  ++size_;
}

void Board::WriteLog::Clear() {
  // Keeps the first chunk: most tests clear and log again.
  if (chunks_.size() > 1) chunks_.resize(1);
  size_ = 0;
}

std::vector<Board::Write> Board::write_log() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<Write> writes;
  writes.reserve(log_.size());
  log_.ForEachRun(
      [&](const Write* first, size_t n) { writes.insert(writes.end(), first, first + n); });
  return writes;
}

size_t Board::write_count() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return log_.size();
}

std::vector<uint32_t> Board::WritesTo(uint32_t unit, uint32_t address) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::vector<uint32_t> values;
  // Scans the whole log, which holds only accepted writes; values placed with Set do not appear.
  log_.ForEachRun([&](const Write* first, size_t n) {
    for (const Write* w = first; w != first + n; ++w) {
      if (w->unit == unit && w->address == address) values.push_back(w->value);
    }
  });
  return values;
}

void Board::ClearLog() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  log_.Clear();
}

// ---- behaviours of the standard camera register set ----

namespace {
constexpr uint32_t kRegDeviceIdLow = 12;
constexpr uint32_t kRegDeviceIdHigh = 13;
constexpr uint32_t kRegDeviceIdWide2 = 84;  // the X4G3 sensor boards' third word
constexpr uint32_t kRegDeviceIdWide3 = 85;  // and fourth
constexpr uint32_t kRegTimestampLow = 14;
constexpr uint32_t kRegTimestampHigh = 15;
constexpr uint32_t kRegClockData = 16;
constexpr uint32_t kRegClockControl = 17;
}  // namespace

std::vector<ClockManagerPort::Entry> ClockManagerPort::entries() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_;
}

uint32_t ClockManagerPort::Register(uint32_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = registers_.find(address);
  return it == registers_.end() ? 0 : it->second;
}

int ClockManagerPort::starts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return starts_;
}

int ClockManagerPort::finishes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return finishes_;
}

void ClockManagerPort::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  char key[32];
  for (const auto& [address, value] : registers_) {
    std::snprintf(key, sizeof(key), "clkport:0x%02X", static_cast<unsigned>(address));
    (*state)[key] = value;
  }
  // These pieces are written 0 too: a port installed again over this one
  // adds its state after it and so overrides them (port registers that
  // only this one holds stay).
  DeviceState& s = *state;
  s["clkport:starts"] = static_cast<uint64_t>(starts_);
  s["clkport:finishes"] = static_cast<uint64_t>(finishes_);
  s["clkport:busy_reads_left"] = static_cast<uint64_t>(busy_left_ > 0 ? busy_left_ : 0);
  // Separates a countdown that has reached 0, where the next status read reports done, from -1,
  // where none is running.
  s["clkport:done_pending"] = done_countdown_ >= 0 ? 1 : 0;
  s["clkport:done_reads_left"] = static_cast<uint64_t>(done_countdown_ > 0 ? done_countdown_ : 0);
  s["clkport:done"] = done_ ? 1 : 0;
}

namespace {
// A divider's count word: high time in bits 11..6, low time in bits 5..0.
uint32_t DividerOf(uint32_t count) { return ((count >> 6) & 0x3Fu) + (count & 0x3Fu); }
// Bits 14..12 of a second word: the fraction in eighths, used with bit 11.
double EighthsOf(uint32_t word) {
  // For example, 0x2800 has bit 11 set and 2 in bits 14..12, giving 0.25.
  return (word & 0x800u) != 0 ? static_cast<double>((word >> 12) & 7u) / 8.0 : 0.0;
}
}  // namespace

// Computes reference * multiplier / input divider / output divider from the port registers.
// Register locks for each lookup, so this method must not hold the mutex, and a port write in
// between can mix old and new settings.
double ClockManagerPort::OutputMhz(uint32_t output, double reference_mhz) const {
  // The first and second port register of each output's divider.
  static constexpr uint32_t kOutputRegisters[7] = {0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x06, 0x12};
  constexpr uint32_t kDivide = 0x16;
  constexpr uint32_t kDivideNoCount = 0x1000;
  constexpr uint32_t kFeedback = 0x14;
  constexpr uint32_t kOutputNoCount = 0x40;
  // Outputs are numbered 0 to 6; any other gives 0.
  if (output >= std::size(kOutputRegisters)) return 0.0;
  const uint32_t first = kOutputRegisters[output];
  // A feedback word of 0x145 has 5 in each half, so the multiplier is 10. With a 100 MHz
  // reference, an undivided input and an output word of 0x82 (2 + 2 = 4), the result is 250 MHz.
  const double m = DividerOf(Register(kFeedback)) + EighthsOf(Register(kFeedback + 1));
  const uint32_t divide = Register(kDivide);
  const double d = (divide & kDivideNoCount) != 0 ? 1.0 : DividerOf(divide);
  double o = (Register(first + 1) & kOutputNoCount) != 0 ? 1.0 : DividerOf(Register(first));
  // Only output 0 takes a fraction, and only when it really divides: 4 with a second word of
  // 0x2800 becomes 4.25.
  if (output == 0 && o > 1.0) o += EighthsOf(Register(first + 1));
  // Registers never written read as 0, so an unconfigured port gives 0 instead of a division by
  // zero.
  if (m == 0.0 || d == 0.0 || o == 0.0) return 0.0;
  return reference_mhz * m / d / o;
}

void ClockManagerPort::OnControl(uint32_t data_word, uint32_t command) {
  std::lock_guard<std::mutex> guard(lock_);
  command &= 0x1FFu;
  if (command == 1) {
    ++starts_;
    // A new start withdraws the previous done state and cancels a countdown still running.
    done_ = false;
    done_countdown_ = -1;
    return;
  }
  if (command == 0) {
    ++finishes_;
    done_countdown_ = options_.done_reads;
    return;
  }
  if ((command & 3u) != 3u) return;  // not a port write
  // A port write has both low bits set and the address above them: command 0x53 addresses register
  // 0x14.
  const uint32_t address = command >> 2;
  const uint32_t value = data_word & 0xFFFFu;
  const uint32_t keep = data_word >> 16;
  entries_.push_back({address, value, keep});
  uint32_t& reg = registers_[address];
  // Bits set in keep retain their old value: register 0x1234 with keep 0xF000 and value 0x0ABC
  // becomes 0x1ABC. The entry logged above holds the value before this merge.
  reg = ((reg & keep) | (value & ~keep)) & 0xFFFFu;
  busy_left_ = options_.busy_reads;
}

// Reading the status is what moves the model on, since both countdowns are in reads, not time.
uint32_t ClockManagerPort::Status(uint32_t stored) {
  std::lock_guard<std::mutex> guard(lock_);
  // A stuck port turns busy with its first port write and stays so, even across a new start.
  bool busy = options_.stuck_busy && !entries_.empty();
  if (busy_left_ > 0) {
    busy = true;
    --busy_left_;
  }
  if (done_countdown_ >= 0 && !options_.never_done) {
    // With done_reads 2, two status reads count down and the third reports done; with 0 the first
    // one does. Done then lasts until the next start.
    if (done_countdown_ == 0) {
      done_ = true;
      done_countdown_ = -1;
    } else {
      --done_countdown_;
    }
  }
  // The low nine bits are rebuilt: done in bit 0, busy in bit 1, the source code in bits 2 to 5,
  // and 6 to 8 clear. Higher bits come from the stored value.
  return (stored & ~0x1FFu) | ((options_.source_code & 0xFu) << 2) | (busy ? 2u : 0u) |
         (done_ ? 1u : 0u);
}

std::shared_ptr<ClockManagerPort> InstallClockManagerPort(
    Board& board, uint32_t unit, const ClockManagerPort::Options& options) {
  auto port = std::make_shared<ClockManagerPort>(options);
  board.OnWrite(unit, kRegClockControl, [port, unit](Board& b, uint32_t value) {
    // The data word is taken from its register when the control register is written, so the data
    // must be written first. Get bypasses hooks and armed failures.
    port->OnControl(b.Get(unit, kRegClockData), value);
  });
  board.OnRead(unit, kRegClockControl,
               [port](Board&, uint32_t stored) { return port->Status(stored); });
  board.AddStateSource([port](DeviceState* state) { port->AddState(state); });
  return port;
}

namespace {

// A write of 1 to register 12 latches the words into their registers
// delay_ms later; every write of register 12 clears them first.
template <size_t N>
void InstallIdLatch(Board& board, uint32_t unit, const std::array<uint32_t, N>& registers,
                    const std::array<uint32_t, N>& words, uint32_t delay_ms) {
  board.OnWrite(unit, kRegDeviceIdLow,
                [unit, registers, words, delay_ms](Board& b, uint32_t value) {
                  // The written value is already stored, so this also clears the command itself;
                  // the register reads 0 until the words arrive.
                  for (uint32_t address : registers) b.Set(unit, address, 0);
                  if (value != 1) return;
                  // The words are set directly, so filling register 12 does not trigger the latch
                  // again. A later write of the register does not cancel an action already
                  // scheduled.
                  b.After(delay_ms, [unit, registers, words](Board& later) {
                    for (size_t i = 0; i < N; ++i) later.Set(unit, registers[i], words[i]);
                  });
                });
}

}  // namespace

void InstallDeviceIdLatch(Board& board, uint32_t unit, uint64_t device_id, uint32_t delay_ms) {
  // The low half goes to register 12 and the high half to 13: 0x1122334455667788 gives 0x55667788
  // and 0x11223344.
  InstallIdLatch<2>(board, unit, {kRegDeviceIdLow, kRegDeviceIdHigh},
                    {static_cast<uint32_t>(device_id), static_cast<uint32_t>(device_id >> 32)},
                    delay_ms);
}

void InstallWideDeviceIdLatch(Board& board, uint32_t unit, const std::array<uint32_t, 4>& words,
                              uint32_t delay_ms) {
  InstallIdLatch<4>(board, unit,
                    {kRegDeviceIdLow, kRegDeviceIdHigh, kRegDeviceIdWide2, kRegDeviceIdWide3},
                    words, delay_ms);
}

void InstallTimestampLatch(Board& board, uint32_t unit, std::function<uint64_t()> counter) {
  board.OnWrite(unit, kRegTimestampLow, [unit, counter](Board& b, uint32_t value) {
    // Any other value simply stays in the register.
    if (value != 4) return;
    // The counter is sampled once so that both halves belong to the same moment. It is called with
    // the board locked.
    const uint64_t ticks = counter();
    b.Set(unit, kRegTimestampLow, static_cast<uint32_t>(ticks));
    b.Set(unit, kRegTimestampHigh, static_cast<uint32_t>(ticks >> 32));
  });
}

// ---- power stage ----

namespace {
constexpr uint32_t kPowerStageStart = 1u << 16;
constexpr uint32_t kPowerStageBusy = 1u;
constexpr uint32_t kPowerEnableShift = 27;  // bits 27-31 of a word
constexpr uint32_t kRegPowerStage = 76;
}  // namespace

std::vector<uint32_t> PowerStageDac::words() const {
  std::lock_guard<std::mutex> guard(lock_);
  return words_;
}

int PowerStageDac::reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reads_;
}

uint32_t PowerStageDac::power_enable() const {
  std::lock_guard<std::mutex> guard(lock_);
  // The last word written decides: 0x28010000 gives 5, and no words give 0.
  return words_.empty() ? 0 : words_.back() >> kPowerEnableShift;
}

void PowerStageDac::AddState(DeviceState* state) const { AddStateAs("pwrstage", state); }

void PowerStageDac::AddStateAs(const std::string& prefix, DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Every piece is written, 0 too, so that a stage installed again on the
  // same register replaces this one's state whole.
  DeviceState& s = *state;
  s[prefix + ":word"] = words_.empty() ? 0 : words_.back();
  s[prefix + ":busy"] = busy_ ? 1 : 0;
  // The counter drops to -1 when the stage goes idle, so it is reported only while busy and
  // positive.
  s[prefix + ":busy_reads_left"] = static_cast<uint64_t>(busy_ && busy_left_ > 0 ? busy_left_ : 0);
  s[prefix + ":reads"] = static_cast<uint64_t>(reads_);
}

void PowerStageDac::OnWord(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  words_.push_back(word);
  // A word without the start bit is recorded but leaves a running conversion and its count alone.
  if ((word & kPowerStageStart) != 0) {
    busy_ = true;
    busy_left_ = options_.busy_reads;
  }
}

uint32_t PowerStageDac::Status(uint32_t stored) {
  std::lock_guard<std::mutex> guard(lock_);
  ++reads_;
  if (busy_ && !options_.never_done) {
    // With busy_reads 2, two reads return busy and the third clears it; with 0 the first read is
    // already idle.
    if (busy_left_ <= 0) busy_ = false;
    --busy_left_;
  }
  // Only bit 0 is replaced; the rest reads back as last stored.
  return busy_ ? (stored | kPowerStageBusy) : (stored & ~kPowerStageBusy);
}

std::shared_ptr<PowerStageDac> InstallPowerStageDac(Board& board, uint32_t unit,
                                                    const PowerStageDac::Options& options,
                                                    uint32_t register_number) {
  auto dac = std::make_shared<PowerStageDac>(options);
  board.OnWrite(unit, register_number, [dac](Board&, uint32_t value) { dac->OnWord(value); });
  board.OnRead(unit, register_number,
               [dac](Board&, uint32_t stored) { return dac->Status(stored); });
  // Register 76 keeps the plain prefix, while register 80 gets "pwrstage80", so stages on
  // different registers do not overwrite each other's state.
  const std::string prefix =
      register_number == kRegPowerStage ? "pwrstage" : "pwrstage" + std::to_string(register_number);
  board.AddStateSource([dac, prefix](DeviceState* state) { dac->AddStateAs(prefix, state); });
  return dac;
}

}  // namespace fakehw
