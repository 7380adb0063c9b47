/*
 * Plays a camera CPU's command and status window by hooking registers of a fake board. A write to
 * register 64 is checked by AcceptCommit and carried out at once by OnOperation, while
 * ReadOperation goes on reporting the code as busy for a set number of reads. Leader access
 * depends on order: an open must come directly before each commit or fetch, because every
 * operation replaces the window state left by the one before. Tests set temperatures, leaders and
 * failures and read the logs through the same object, so one mutex guards the state that both
 * sides use.
 */
#include "tests/support/fake_hw/zls_window.h"

#include <cmath>
#include <string>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

namespace {
constexpr uint32_t kRegOperation = 64;
constexpr uint32_t kRegLeaderIndex = 65;
constexpr uint32_t kRegLeaderValue = 66;
constexpr uint32_t kRegStatusIndex = 67;
constexpr uint32_t kRegStatusValue = 68;
constexpr uint32_t kRegCommand = 70;
constexpr uint32_t kRegArgument = 71;
constexpr uint32_t kRegFpgaFeatures = 80;
constexpr uint32_t kRegInterface = 86;
constexpr uint32_t kInterfaceRequest = 0x40000000u;
constexpr uint32_t kOpOpenLeaders = 1;
constexpr uint32_t kOpCommitLeader = 2;
constexpr uint32_t kOpFetchLeaders = 4;
constexpr uint32_t kOpFetchStatus = 16;
constexpr uint32_t kOpSetCommand = 32;
constexpr uint32_t kOpGetCommand = 64;
constexpr uint32_t kCommandFirmware = 2;
constexpr uint32_t kCommandFeatures = 3;
constexpr uint32_t kLeaderWidth = 0;
constexpr uint32_t kLeaderHeight = 1;
constexpr uint32_t kLeaderExposure = 2;
constexpr uint32_t kLeaderClockKhz = 19;
constexpr uint32_t kLeaderLineClocks = 20;
constexpr uint32_t kLeaderExposureLines = 21;
// The sensor's binning leaders (GSENSE6060 and GMAX4651): integer factors
// across (6) and down (8, binning or decimation), fractional binning on
// (22) with its factors times 2048 (23 across, 24 down).
constexpr uint32_t kLeaderBinningAcross = 6;
constexpr uint32_t kLeaderFactorDown = 8;
constexpr uint32_t kLeaderFractionalOn = 22;
constexpr uint32_t kLeaderFractionalAcross = 23;
constexpr uint32_t kLeaderFractionalDown = 24;
// Fractional factors are fixed point with 2048 as 1.0, so 3072 means 1.5.
constexpr uint32_t kFractionOne = 2048;
constexpr uint32_t kFullSize = 9999;
}  // namespace

// leaders_ starts as a copy of the initial values, and a nonzero clock or line length then
// replaces whatever they held for leaders 19 and 20.
ZlsWindow::ZlsWindow(const Options& options) : options_(options), leaders_(options.leaders) {
  if (options_.sensor_clock_khz != 0) leaders_[kLeaderClockKhz] = options_.sensor_clock_khz;
  if (options_.line_clocks != 0) leaders_[kLeaderLineClocks] = options_.line_clocks;
}

void ZlsWindow::SetStatusTemperature(uint32_t index, double celsius) {
  std::lock_guard<std::mutex> guard(lock_);
  // The index wraps to 0-3. Rounding keeps a product such as 2136.9999 from losing a hundredth;
  // -10.5 is stored as -1050. The host sees the new value only after the next operation 16 copies
  // it to fetched_.
  status_[index & 3u] = static_cast<int16_t>(std::lround(celsius * 100.0));
}

bool ZlsWindow::cooling_on() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cooling_;
}

double ZlsWindow::target_c() const {
  std::lock_guard<std::mutex> guard(lock_);
  return target_ / 100.0;
}

std::vector<ZlsWindow::Command> ZlsWindow::commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

std::vector<uint32_t> ZlsWindow::operations() const {
  std::lock_guard<std::mutex> guard(lock_);
  return operations_;
}

uint32_t ZlsWindow::Leader(uint32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = leaders_.find(index);
  return it == leaders_.end() ? 0 : it->second;
}

void ZlsWindow::SetLeader(uint32_t index, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  leaders_[index] = value;
}

std::vector<ZlsWindow::LeaderWrite> ZlsWindow::leader_writes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return leader_writes_;
}

std::vector<uint32_t> ZlsWindow::leader_reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return leader_reads_;
}

std::vector<uint32_t> ZlsWindow::LeaderWritesTo(uint32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint32_t> values;
  for (const LeaderWrite& w : leader_writes_) {
    if (w.index == index) values.push_back(w.value);
  }
  return values;
}

void ZlsWindow::SetFeatureFlags(uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  options_.feature_flags = flags;
}

// A new call replaces the earlier plan. With skip 2, two matching commits pass and the third is
// refused.
void ZlsWindow::FailLeaderCommit(uint32_t skip, uint32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  fail_commit_after_ = skip;
  fail_commit_index_ = index;
}

// Runs as the write check of register 64 and releases lock_ on return, since OnOperation takes the
// same non-recursive mutex. It does not look at window_open_, so a commit without an open uses up
// the plan too.
bool ZlsWindow::AcceptCommit(uint32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  if (fail_commit_after_ < 0) return true;
  // Commits of other leaders pass without being counted.
  if (fail_commit_index_ != kAnyLeader && fail_commit_index_ != index) return true;
  if (fail_commit_after_ > 0) {
    --fail_commit_after_;
    return true;
  }
  // Disarmed before refusing, so a retry by the host goes through.
  fail_commit_after_ = -1;
  return false;
}

void ZlsWindow::ClearLeaderLog() {
  std::lock_guard<std::mutex> guard(lock_);
  leader_writes_.clear();
  leader_reads_.clear();
}

void ZlsWindow::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  DeviceState& s = *state;
  for (const auto& [index, value] : leaders_) s["zls:leader" + std::to_string(index)] = value;
  // The pieces below are written 0 too: a window installed again over this
  // one adds its state after it and so overrides them (leaders only this
  // one holds stay).
  s["zls:cooling"] = cooling_ ? 1 : 0;
  // A negative target appears as its 32-bit two's complement: -1500 gives 4294965796.
  s["zls:target"] = static_cast<uint32_t>(target_);
  s["zls:feature_flags"] = options_.feature_flags;
  s["zls:window_open"] = window_open_ ? 1 : 0;
  s["zls:leaders_fetched"] = leaders_fetched_ ? 1 : 0;
  s["zls:index_selected"] = index_selected_ ? 1 : 0;
  // A stale index is reported as 0, so it cannot make two otherwise equal states differ.
  s["zls:selected"] = index_selected_ ? selected_ : 0;
  s["zls:operation"] = pending_;
  s["zls:busy_reads_left"] =
      static_cast<uint64_t>(pending_ != 0 && busy_left_ > 0 ? busy_left_ : 0);
  for (int i = 0; i < 4; ++i) {
    const std::string status = "zls:status" + std::to_string(i);
    // Going through uint16_t keeps a negative temperature in 16 bits; converted directly to a
    // wider unsigned type it would be sign-extended.
    s[status + "_latch"] = static_cast<uint16_t>(fetched_[i]);
    s[status + "_temperature"] = static_cast<uint16_t>(status_[i]);
  }
}

// The caller holds lock_, so this reads leaders_ directly; calling Leader() would lock the mutex a
// second time. With a full size of 6144, an integer factor of 4 gives 1536 and a fractional 3072
// gives 6144 * 2048 / 3072 = 4096.
uint32_t ZlsWindow::FullSizeLocked(uint32_t full, uint32_t factor_leader,
                                   uint32_t fraction_leader) const {
  if (!options_.size_follows_binning) return full;
  const auto leader = [this](uint32_t index) {
    const auto found = leaders_.find(index);
    return found == leaders_.end() ? 0u : found->second;
  };
  // Fractional binning counts only above 1.0; at 2048 or below the integer factor decides. The
  // test also keeps a zero out of the division.
  if (leader(kLeaderFractionalOn) == 1 && leader(fraction_leader) > kFractionOne) {
    return static_cast<uint32_t>(uint64_t{full} * kFractionOne / leader(fraction_leader));
  }
  const uint32_t factor = leader(factor_leader);
  // A leader that is missing, 0 or 1 leaves the size whole.
  return factor > 1 ? full / factor : full;
}

// Called with lock_ held.
void ZlsWindow::CommitLocked(uint32_t index, uint32_t value) {
  // Logged before the 9999 replacement, so the log shows what the host wrote while leaders_ shows
  // what the camera made of it.
  leader_writes_.push_back({index, value});
  uint32_t stored = value;
  if (value == kFullSize && index == kLeaderWidth) {
    stored = FullSizeLocked(options_.full_width, kLeaderBinningAcross, kLeaderFractionalAcross);
  }
  if (value == kFullSize && index == kLeaderHeight) {
    stored = FullSizeLocked(options_.full_height, kLeaderFactorDown, kLeaderFractionalDown);
  }
  leaders_[index] = stored;
  // Uses the clock and line length from the options, so committing leaders 19 or 20 does not
  // change the result. An exposure of 1000 us at 40000 kHz is 40000 clocks, or 100 lines of 400
  // clocks; a partial line is dropped. The product is taken in 64 bits so that long exposures do
  // not overflow.
  if (index == kLeaderExposure && options_.sensor_clock_khz != 0 && options_.line_clocks != 0) {
    const uint64_t clocks = static_cast<uint64_t>(stored) * options_.sensor_clock_khz / 1000u;
    leaders_[kLeaderExposureLines] = static_cast<uint32_t>(clocks / options_.line_clocks);
  }
}

// lock_ stays held across the Board calls below, so nothing they run may call back into a locking
// method of this window.
void ZlsWindow::OnOperation(Board& board, uint32_t unit, uint32_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  operations_.push_back(code);
  pending_ = code;
  busy_left_ = options_.busy_reads;
  // Must be read before the next line overwrites window_open_. A commit or fetch closes the window
  // as well, so two commits in a row need an open before each.
  const bool was_open = window_open_;
  window_open_ = code == kOpOpenLeaders;
  leaders_fetched_ = code == kOpFetchLeaders && was_open;
  // Any operation ends leader reading, and register 66 then reads its plain content again.
  index_selected_ = false;
  const uint32_t command = board.Get(unit, kRegCommand);
  switch (code) {
    case kOpCommitLeader:
      if (was_open) {
        CommitLocked(board.Get(unit, kRegLeaderIndex), board.Get(unit, kRegLeaderValue));
      }
      break;
    case kOpFetchStatus:
      // The four words are latched together, so a temperature changed between the host's single
      // reads does not mix old and new values.
      for (int i = 0; i < 4; ++i) fetched_[i] = status_[i];
      break;
    case kOpSetCommand: {
      const uint32_t argument = board.Get(unit, kRegArgument);
      commands_.push_back({command, argument});
      if (command == 0) cooling_ = argument != 0;
      if (command == 1) target_ = static_cast<int32_t>(argument);
      break;
    }
    case kOpGetCommand:
      // The answer goes to the register that carries the argument of a set. Command 1 and any code
      // not named here answer the target.
      board.Set(unit, kRegArgument,
                command == 0                  ? (cooling_ ? 1u : 0u)
                : command == kCommandFirmware ? options_.cpu_firmware_version
                : command == kCommandFeatures ? options_.feature_flags
                                              : static_cast<uint32_t>(target_));
      break;
    default:
      break;
  }
}

// With busy_reads 1 the first read returns the code and the second returns 0, which also clears
// the operation.
uint32_t ZlsWindow::ReadOperation() {
  std::lock_guard<std::mutex> guard(lock_);
  if (pending_ == 0) return 0;
  // pending_ is nonzero here, so a stall_operation of 0 matches nothing.
  if (options_.never_finishes || pending_ == options_.stall_operation) return pending_;
  if (busy_left_ > 0) {
    --busy_left_;
    return pending_;
  }
  pending_ = 0;
  return 0;
}

uint32_t ZlsWindow::StatusValue(uint32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The cast leaves the upper 16 bits clear: -1050 reads as 64486.
  return static_cast<uint16_t>(fetched_[index & 3u]);
}

void ZlsWindow::OnLeaderIndex(uint32_t index) {
  std::lock_guard<std::mutex> guard(lock_);
  // Register 65 also carries the index for a commit; without a fetch in force the write is neither
  // a selection nor a logged read.
  if (!leaders_fetched_) return;
  leader_reads_.push_back(index);
  index_selected_ = true;
  selected_ = index;
}

// `stored` is the register's own content, passed through until an index is selected. A selected
// leader that was never set reads 0.
uint32_t ZlsWindow::LeaderValue(uint32_t stored) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (!index_selected_) return stored;
  auto it = leaders_.find(selected_);
  return it == leaders_.end() ? 0 : it->second;
}

// The hooks capture the shared pointer, so the window lives as long as they do, even if the caller
// drops the returned one.
std::shared_ptr<ZlsWindow> InstallZlsWindow(Board& board, uint32_t unit,
                                            const ZlsWindow::Options& options) {
  auto window = std::make_shared<ZlsWindow>(options);
  board.OnWrite(unit, kRegOperation,
                [window, unit](Board& b, uint32_t code) { window->OnOperation(b, unit, code); });
  board.OnRead(unit, kRegOperation, [window](Board&, uint32_t) { return window->ReadOperation(); });
  // Codes other than a commit are let through, and because of the short circuit they do not touch
  // the failure plan.
  board.OnWriteCheck(unit, kRegOperation, [window, unit](Board& b, uint32_t code) {
    return code != kOpCommitLeader || window->AcceptCommit(b.Get(unit, kRegLeaderIndex));
  });
  board.OnWrite(unit, kRegLeaderIndex,
                [window](Board&, uint32_t index) { window->OnLeaderIndex(index); });
  board.OnRead(unit, kRegLeaderValue,
               [window](Board&, uint32_t stored) { return window->LeaderValue(stored); });
  // The index is taken from register 67 at the moment of the read, so the host must write it
  // before reading 68.
  board.OnRead(unit, kRegStatusValue, [window, unit](Board& b, uint32_t) {
    return window->StatusValue(b.Get(unit, kRegStatusIndex));
  });
  board.AddStateSource([window](DeviceState* state) { window->AddState(state); });
  if (options.fpga_features != 0) board.Set(unit, kRegFpgaFeatures, options.fpga_features);
  // Copied out because `options` is a reference that may be gone by the time the hook runs.
  const uint32_t reading = options.interface_reading;
  board.OnWrite(unit, kRegInterface, [unit, reading](Board& b, uint32_t value) {
    if (value == kInterfaceRequest) b.Set(unit, kRegInterface, reading);
  });
  return window;
}

}  // namespace fakehw
