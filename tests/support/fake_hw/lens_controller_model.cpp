/*
 * Simulates two register devices: a controller that exchanges bytes with a lens, and a power
 * controller that switches supplies through port registers. In the first, OnWrite turns a register
 * write into a supply change or a byte; ClockByteLocked treats the byte as a command or an
 * argument, and answers wait in pending_ for later bytes to clock them out. The supply has to be
 * switched on by a transfer of its own before bytes count. In the second, OnWrite updates a port,
 * the rails are derived from the ports, and the finished word appears after a number of reads or a
 * delay. Each class guards its state with its own lock_.
 */
#include "tests/support/fake_hw/lens_controller_model.h"

#include <algorithm>

namespace fakehw {

namespace {

// Starts a transfer when written; OnRead shows the same bit while the transfer is under way.
constexpr uint32_t kStart = 0x100;
constexpr uint32_t kSupplyFlag = 0x200;
constexpr uint32_t kStatusMask = 0xF0000000u;
constexpr uint32_t kPowerBusy = 0x80000000u;
constexpr uint32_t kPowerBit30 = 0x40000000u;

// A command of the lens protocol: its argument count and the mounts that
// know it.
struct CommandInfo {
  uint8_t code;
  int args;
  bool ef;
  bool rf;
};

constexpr CommandInfo kCommands[] = {
    {0x00, 0, true, true},   // nothing
    {0x0A, 0, true, true},   // acknowledge request
    {0x80, 3, true, true},   // lens information
    {0x13, 1, true, true},   // aperture: step, 0x80 open, 0x58 close
    {0x44, 2, true, true},   // focus move: high, low
    {0x05, 0, true, true},   // focus to infinity
    {0x06, 0, true, true},   // focus to macro
    {0xC2, 0, true, true},   // focus distance range
    {0xA0, 0, true, true},   // focal length
    {0x90, 0, true, true},   // focus status
    {0x91, 0, true, true},   // stabiliser status
    {0xB0, 0, true, false},  // aperture range
    {0x07, 0, true, false},  // aperture move prefix
    {0x0F, 3, true, false},  // stabiliser on: 0xC0 0x91 0xA9
    {0x08, 0, true, false},  // stabiliser off
    {0x81, 2, false, true},  // capabilities
    {0x86, 1, false, true},  // power information
    {0x85, 0, false, true},  // serial number
    {0x82, 0, false, true},  // first name character
    {0x83, 0, false, true},  // next name character
    {0x3F, 1, false, true},  // 0x25: aperture counts
    {0x2A, 2, false, true},  // set-up
    {0xFB, 1, false, true},  // extra set-up
    {0x3A, 2, false, true},  // mode; 0x00 0x00 powers down
};

// The first entry with the code decides, so each code may stand in the table only once. A code
// that only the other mount knows gives nullptr, just like one not listed.
const CommandInfo* FindCommand(uint8_t code, LensControllerModel::Mount mount) {
  for (const CommandInfo& c : kCommands) {
    if (c.code != code) continue;
    const bool known = mount == LensControllerModel::Mount::kEF ? c.ef : c.rf;
    return known ? &c : nullptr;
  }
  return nullptr;
}

}  // namespace

// The aperture starts at its lower limit, the same position that step 0x80 moves it to.
// ApertureLimits reads options_, which is already set here.
LensControllerModel::LensControllerModel(const Options& options) : options_(options) {
  focus_ = options_.lens.focus_start;
  int32_t min = 0;
  int32_t max = 0;
  ApertureLimits(&min, &max);
  aperture_ = min;
}

std::vector<LensControllerModel::Transfer> LensControllerModel::transfers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return log_;
}

std::vector<uint8_t> LensControllerModel::sent() const { return SentSince(0); }

// from is an index into all transfers, supply changes included, so take it from transfer_count()
// and not from the size of sent(). An index past the end gives an empty list.
std::vector<uint8_t> LensControllerModel::SentSince(size_t from) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> bytes;
  for (size_t i = from; i < log_.size(); ++i) {
    if (log_[i].kind == Kind::kByte) bytes.push_back(log_[i].out);
  }
  return bytes;
}

size_t LensControllerModel::transfer_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return log_.size();
}

std::vector<uint8_t> LensControllerModel::unknown_commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return unknown_;
}

int LensControllerModel::unsafe_cuts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return unsafe_cuts_;
}

bool LensControllerModel::supply_on() const {
  std::lock_guard<std::mutex> guard(lock_);
  return supply_;
}

int32_t LensControllerModel::aperture_position() const {
  std::lock_guard<std::mutex> guard(lock_);
  return aperture_;
}

int32_t LensControllerModel::focus_position() const {
  std::lock_guard<std::mutex> guard(lock_);
  return focus_;
}

bool LensControllerModel::stabiliser_enabled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stabiliser_;
}

bool LensControllerModel::powered_down() const {
  std::lock_guard<std::mutex> guard(lock_);
  return powered_down_;
}

void LensControllerModel::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Every piece is written, 0 too, so that a controller installed again on
  // the board replaces this one's state whole.
  DeviceState& s = *state;
  s["lens:supply"] = supply_ ? 1 : 0;
  s["lens:busy"] = busy_ ? 1 : 0;
  s["lens:rx_latch"] = rx_;
  s["lens:command"] = command_;
  s["lens:args_left"] = static_cast<uint64_t>(args_left_ > 0 ? args_left_ : 0);
  s["lens:pending_answers"] = pending_.size();
  s["lens:name_index"] = name_index_;
  s["lens:silent"] = silent_ ? 1 : 0;
  s["lens:powered_down"] = powered_down_ ? 1 : 0;
  s["lens:aperture"] = static_cast<uint32_t>(aperture_);
  s["lens:focus"] = static_cast<uint32_t>(focus_);
  s["lens:stabiliser"] = stabiliser_ ? 1 : 0;
  s["lens:unsafe_cuts"] = static_cast<uint64_t>(unsafe_cuts_);
}

// Hands out the options without taking lock_, so change them between transfers. Answers are built
// when a command starts; those already queued keep their old values.
LensControllerModel::Lens& LensControllerModel::lens() { return options_.lens; }

// Muting leaves the command under way in place: ClockByteLocked ignores bytes while muted, and
// arguments still owed are collected once answering is back on.
void LensControllerModel::SetAnswering(bool answering) {
  std::lock_guard<std::mutex> guard(lock_);
  muted_ = !answering;
}

// The count-th command byte of this value from now on silences the lens until the supply is
// switched on again. A count of 0 or less turns this off.
void LensControllerModel::StopAnsweringAt(uint8_t command, int count) {
  std::lock_guard<std::mutex> guard(lock_);
  stop_command_ = command;
  stop_count_ = count;
}

// An EF range byte of 24 gives position 24 - 8 = 16, and bytes below 8 give 0; an RF count of 256
// gives 256 / 32 = 8. The results go to std::clamp, so the lens options must keep the minimum at
// or below the maximum.
void LensControllerModel::ApertureLimits(int32_t* min, int32_t* max) const {
  const Lens& lens = options_.lens;
  if (lens.mount == Mount::kEF) {
    *min = std::max(0, static_cast<int32_t>(lens.ef_range_min) - 8);
    *max = std::max(0, static_cast<int32_t>(lens.ef_range_max) - 8);
  } else {
    *min = lens.rf_avo / 32;
    *max = lens.rf_avmax / 32;
  }
}

bool LensControllerModel::AtFocusLimit() const {
  return focus_ <= 0 || focus_ >= options_.lens.focus_far;
}

// A terminated name reads 0 past its end, while the other kind starts over: for "AB", index 3
// gives 'B'. The test for an empty name keeps the modulo from dividing by zero.
uint8_t LensControllerModel::NameChar(size_t index) const {
  const std::string& name = options_.lens.name;
  if (options_.lens.name_terminated) {
    return index < name.size() ? static_cast<uint8_t>(name[index]) : 0;
  }
  if (name.empty()) return 'X';
  return static_cast<uint8_t>(name[index % name.size()]);
}

// Offset n is the nth byte clocked after the current one, whose own answer has already left
// pending_. Gaps are filled with 0 and a slot already taken is overwritten: scheduling 2 and 3 on
// an empty queue makes the next byte read 0 and the two after it the values.
void LensControllerModel::Schedule(size_t offset, uint8_t value) {
  if (offset == 0) return;
  if (pending_.size() < offset) pending_.resize(offset, 0);
  pending_[offset - 1] = value;
}

// Resets the byte protocol only: aperture and focus keep their positions through a power cycle,
// and a mute set by SetAnswering stays.
void LensControllerModel::PowerUpLocked() {
  pending_.clear();
  command_ = 0;
  args_left_ = 0;
  args_.clear();
  name_index_ = 0;
  silent_ = false;
  powered_down_ = false;
}

// Queues the answers of a command and notes how many arguments follow. Arguments are clocked while
// answers come back, so the first answers overlap them.
void LensControllerModel::StartCommandLocked(uint8_t command, uint32_t now) {
  const Lens& lens = options_.lens;
  const CommandInfo* info = FindCommand(command, lens.mount);
  // Leaves args_left_ at 0, so the byte after an unknown command is read as a command again.
  if (info == nullptr) {
    unknown_.push_back(command);
    return;
  }
  command_ = command;
  args_.clear();
  args_left_ = info->args;
  switch (command) {
    case 0x0A:
      Schedule(1, 0xAA);
      break;
    // Three arguments follow, so offsets 1 to 3 come back with them and the rest needs further
    // bytes; 0x00 serves for that, being a known command without arguments or effect.
    case 0x80:
      if (lens.mount == Mount::kEF) Schedule(1, lens.ef_type);
      Schedule(3, static_cast<uint8_t>(lens.focal_min >> 8));
      Schedule(4, static_cast<uint8_t>(lens.focal_min));
      Schedule(5, static_cast<uint8_t>(lens.focal_max >> 8));
      Schedule(6, static_cast<uint8_t>(lens.focal_max));
      if (lens.mount == Mount::kRF) Schedule(8, lens.rf_extended ? 0x80 : 0x00);
      break;
    case 0x13:
    case 0x44:
    case 0x05:
    case 0x06:
    case 0x3A:
      Schedule(1, command);  // the echo
      break;
    case 0xB0:
      Schedule(2, lens.ef_range_min);
      Schedule(3, lens.ef_range_max);
      break;
    case 0xC2:
      Schedule(2, lens.focus_distance_range ? 0x01 : 0x00);
      Schedule(4, lens.focus_distance_range ? 0x20 : 0x00);
      break;
    case 0xA0:
      Schedule(1, lens.focal_high);
      Schedule(2, lens.focal_low);
      break;
    case 0x90:
      // A motorised lens at either end of its range answers 0x10, one without a motor in mid-range
      // 0x80.
      Schedule(2, static_cast<uint8_t>((lens.motorised_focus ? 0x00 : 0x80) |
                                       (AtFocusLimit() ? 0x10 : 0x00)));
      break;
    case 0x91:
      Schedule(3, lens.stabiliser_switch ? 0x04 : 0x00);
      break;
    case 0x81:
      Schedule(1, lens.rf_name_supported ? 0x08 : 0x00);
      Schedule(2, lens.rf_serial_supported ? 0x80 : 0x00);
      Schedule(4, static_cast<uint8_t>((lens.rf_power_info ? 0x80 : 0x00) |
                                       (lens.rf_extra_setup ? 0x08 : 0x00)));
      break;
    case 0x86:
      Schedule(3, lens.rf_power_down_required ? 0x04 : 0x00);
      break;
    case 0x85:
      for (size_t i = 0; i < 5; ++i) Schedule(1 + i, lens.serial_bcd[i]);
      break;
    case 0x82:
      // 0x82 restarts the name and each 0x83 goes on from there, so name_index_ has to outlast the
      // single command.
      name_index_ = 0;
      Schedule(1, NameChar(name_index_++));
      break;
    case 0x83:
      Schedule(1, NameChar(name_index_++));
      break;
    default:
      break;
  }
  // A command without arguments takes effect at once: after 0x05 the focus is already at the far
  // end when a following 0x90 is answered.
  if (args_left_ == 0) CompleteCommandLocked(now);
}

void LensControllerModel::ArgumentLocked(uint8_t value) {
  args_.push_back(value);
  const Lens& lens = options_.lens;
  // This answer depends on the argument, so it is queued here and not at the command byte.
  if (command_ == 0x3F && args_.size() == 1 && value == 0x25) {
    const uint16_t counts[4] = {lens.rf_avef, lens.rf_avo, lens.rf_avmax, lens.rf_avod};
    for (size_t i = 0; i < 4; ++i) {
      // High byte first, counted from the argument: the third count (i = 2) comes back with the
      // fifth and sixth byte after it.
      Schedule(1 + 2 * i, static_cast<uint8_t>(counts[i] >> 8));
      Schedule(2 + 2 * i, static_cast<uint8_t>(counts[i]));
    }
  }
}

// Applies a command once its arguments are in. The args_ indexes below rely on the argument counts
// in kCommands, so the two have to change together.
void LensControllerModel::CompleteCommandLocked(uint32_t now) {
  int32_t min = 0;
  int32_t max = 0;
  switch (command_) {
    case 0x13: {
      ApertureLimits(&min, &max);
      const uint8_t s = args_[0];
      // 0x80 and 0x58 have to be tested first, as they would otherwise be taken as steps of -128
      // and +88. Other values are signed steps: 0xF8 is -8 and moves position 20 to 12, within the
      // limits.
      if (s == 0x80) {
        aperture_ = min;
      } else if (s == 0x58) {
        aperture_ = max;
      } else {
        aperture_ = std::clamp(aperture_ + static_cast<int8_t>(s), min, max);
      }
      break;
    }
    case 0x44: {
      // The lens reads a backward move of v steps as v + 0xFFFF.
      const int32_t n = (args_[0] << 8) | args_[1];
      // 0xFFFA gives 0xFFFA - 0xFFFF = -5, so focus 100 becomes 95; 0xFFFF gives 0 and does not
      // move.
      const int32_t v = (n & 0x8000) != 0 ? n - 0xFFFF : n;
      focus_ = std::clamp(focus_ + v, 0, options_.lens.focus_far);
      break;
    }
    case 0x05:
      focus_ = options_.lens.focus_far;
      break;
    case 0x06:
      focus_ = 0;
      break;
    case 0x0F:
      // Other arguments leave the stabiliser as it was.
      if (args_ == std::vector<uint8_t>{0xC0, 0x91, 0xA9}) stabiliser_ = true;
      break;
    case 0x08:
      stabiliser_ = false;
      break;
    case 0x3A:
      if (args_ == std::vector<uint8_t>{0x00, 0x00}) {
        // Stays set until the supply is next switched on; the time lets OnWrite measure how long
        // the lens had before its supply was cut.
        powered_down_ = true;
        powered_down_time_ = now;
      }
      break;
    default:
      break;
  }
  command_ = 0;
  args_left_ = 0;
}

// Handles one two-way byte exchange: the answer returned was queued by earlier bytes, and what
// this byte asks for comes back with later ones.
uint8_t LensControllerModel::ClockByteLocked(uint8_t byte, uint32_t now) {
  uint8_t out = 0;
  if (!pending_.empty()) {
    out = pending_.front();
    pending_.pop_front();
  }
  // Tested after the pop, so a muted lens still uses up one queued answer with each byte.
  if (muted_ || silent_) return 0;
  // Arguments come before the command checks, so an argument that happens to equal stop_command_
  // is not counted.
  if (args_left_ > 0) {
    ArgumentLocked(byte);
    if (--args_left_ == 0) CompleteCommandLocked(now);
    return out;
  }
  // With a count of 1 the first such command is already swallowed. stop_count_ then rests at 0, so
  // the lens does not fall silent again after the next power-up.
  if (stop_count_ > 0 && byte == stop_command_ && --stop_count_ == 0) {
    silent_ = true;
    pending_.clear();
    return 0;
  }
  StartCommandLocked(byte, now);
  return out;
}

// 0x30A, for example, has the start and supply bits set and carries byte 0x0A: with the supply off
// it only switches it on, and with the supply on it sends the acknowledge request.
void LensControllerModel::OnWrite(Board& board, uint32_t value) {
  if ((value & kStart) == 0) return;
  const uint32_t now = board.Now();
  uint32_t busy_ms = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Transfer t{};
    t.time = now;
    t.out = static_cast<uint8_t>(value);
    t.flags = (value >> 10) & 7u;
    t.clock = value >> 13;
    const bool power = (value & kSupplyFlag) != 0;
    uint8_t answer = 0;
    if (!power) {
      t.kind = Kind::kSupplyOff;
      // Counts a cut that comes without a power-down command or less than 1500 ms after it:
      // powered down at 2000, a cut at 3400 counts and one at 3500 does not. Testing supply_ first
      // keeps repeated off writes from counting again.
      if (supply_ && options_.lens.mount == Mount::kRF && options_.lens.rf_power_down_required &&
          (!powered_down_ || now - powered_down_time_ < 1500)) {
        ++unsafe_cuts_;
      }
      supply_ = false;
      stabiliser_ = false;
    } else if (!supply_) {
      t.kind = Kind::kSupplyOn;
      supply_ = true;
      PowerUpLocked();
    } else {
      t.kind = Kind::kByte;
      answer = ClockByteLocked(t.out, now);
    }
    t.in = answer;
    log_.push_back(t);
    busy_ = true;
    // The answer is held back until the transfer is over, so a read that does not wait for the
    // busy bit to clear sees 0.
    rx_ = 0;
    busy_ms = options_.busy_ms;
    std::weak_ptr<LensControllerModel> weak = weak_from_this();
    // Refers to the model weakly, so a transfer that ends after the model is gone does nothing.
    board.After(busy_ms, [weak, answer](Board&) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> inner(self->lock_);
      self->busy_ = false;
      self->rx_ = answer;
    });
  }
}

uint32_t LensControllerModel::OnRead(uint32_t) {
  std::lock_guard<std::mutex> guard(lock_);
  // Only the top four bits of status_bits get through, so they cannot disturb the busy bit or the
  // received byte.
  return (options_.status_bits & kStatusMask) | (busy_ ? kStart : 0u) | rx_;
}

std::shared_ptr<LensControllerModel> InstallLensController(
    Board& board, uint32_t unit, const LensControllerModel::Options& options) {
  auto model = std::make_shared<LensControllerModel>(options);
  // The board holds the model weakly: keep the returned pointer for as long as the controller
  // should respond.
  std::weak_ptr<LensControllerModel> weak = model;
  board.OnWrite(unit, kRegLensController, [weak](Board& b, uint32_t value) {
    if (auto m = weak.lock()) m->OnWrite(b, value);
  });
  board.OnRead(unit, kRegLensController, [weak](Board&, uint32_t stored) {
    auto m = weak.lock();
    return m ? m->OnRead(stored) : stored;
  });
  board.AddStateSource([weak](DeviceState* state) {
    if (auto m = weak.lock()) m->AddState(state);
  });
  return model;
}

// ---- lens power controller ----

uint8_t LensPowerController::Port(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = ports_.find(reg);
  return it == ports_.end() ? 0 : it->second;
}

// Sets a port from the test's side: neither the accesses, the events nor the rail log record it.
void LensPowerController::SetPort(uint8_t reg, uint8_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  ports_[reg] = value;
}

std::vector<uint8_t> LensPowerController::PortWrites(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<uint8_t> values;
  for (const auto& [r, value] : accesses_) {
    // Reads are logged with the value -1 and are left out here.
    if (r == reg && value >= 0) values.push_back(static_cast<uint8_t>(value));
  }
  return values;
}

std::vector<std::pair<uint8_t, int>> LensPowerController::accesses() const {
  std::lock_guard<std::mutex> guard(lock_);
  return accesses_;
}

std::vector<LensPowerController::Event> LensPowerController::events() const {
  std::lock_guard<std::mutex> guard(lock_);
  return events_;
}

// A rail is on when its output bit is 1 and its direction bit is 0: output 0x83 with direction
// 0xFC gives 0x03. A port not yet written counts as 0, so an untouched direction port lets all its
// outputs through.
uint16_t LensPowerController::RailsLocked() const {
  auto on = [this](uint8_t output, uint8_t direction) {
    auto port = [this](uint8_t reg) {
      auto it = ports_.find(reg);
      return it == ports_.end() ? 0u : uint32_t{it->second};
    };
    return port(output) & ~port(direction) & 0xFFu;
  };
  if (options_.layout == Layout::kSinglePort) {
    return static_cast<uint16_t>(on(kOutputPort, kDirectionPort));
  }
  // The high pair fills bits 8 to 15: low rails 0x03 and high rails 0x01 give 0x0103.
  return static_cast<uint16_t>(on(kDualOutputLow, kDualDirectionLow) |
                               on(kDualOutputHigh, kDualDirectionHigh) << 8);
}

uint16_t LensPowerController::Rails() const {
  std::lock_guard<std::mutex> guard(lock_);
  return RailsLocked();
}

std::vector<LensPowerController::RailChange> LensPowerController::rail_log() const {
  std::lock_guard<std::mutex> guard(lock_);
  return rail_log_;
}

// The ports keep their values, so later rail changes are still measured against the real state.
void LensPowerController::ClearLog() {
  std::lock_guard<std::mutex> guard(lock_);
  accesses_.clear();
  events_.clear();
  rail_log_.clear();
}

void LensPowerController::AddState(DeviceState* state) const { AddStateAs("pwrctl", state); }

void LensPowerController::AddStateAs(const std::string& prefix, DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  DeviceState& s = *state;
  for (const auto& [reg, value] : ports_) s[prefix + ":port" + std::to_string(reg)] = value;
  // Written 0 too: a controller installed again over this one adds its
  // state after it and so overrides these (ports only this one holds stay).
  s[prefix + ":answer_pending"] = read_counted_ ? 1 : 0;
  s[prefix + ":busy_reads_left"] = static_cast<uint64_t>(reads_left_ > 0 ? reads_left_ : 0);
  s[prefix + ":answer_latch"] = done_word_;
}

// Low byte 0x70 writes a port and 0x71 reads one; other codes touch no port but still complete.
// The port changes at the write itself, and only the finished word is delayed.
void LensPowerController::OnWrite(Board& board, uint32_t unit, uint32_t value) {
  if ((value & kPowerBusy) == 0) return;
  const uint8_t reg = static_cast<uint8_t>(value >> 8);
  const uint32_t now = board.Now();
  uint32_t done = value & ~kPowerBusy;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if ((value & 0xFFu) == 0x70) {
      const uint8_t data = static_cast<uint8_t>(value >> 16);
      const uint16_t before = RailsLocked();
      ports_[reg] = data;
      accesses_.push_back({reg, data});
      events_.push_back({now, reg, data});
      const uint16_t after = RailsLocked();
      // Only real changes are logged: writing the same output again, or an output bit whose
      // direction bit is 1, adds no entry.
      if (after != before) rail_log_.push_back({now, after});
    } else if ((value & 0xFFu) == 0x71) {
      accesses_.push_back({reg, -1});
      events_.push_back({now, reg, -1});
      // Puts the port's value into bits 16 to 23: reading port 0 that holds 0xFB finishes as
      // 0x00FB0071. Indexing creates a missing port with value 0, which AddStateAs then lists too.
      done = (done & ~0x00FF0000u) | (static_cast<uint32_t>(ports_[reg]) << 16);
    }
    // Returns after the port access, so a stuck controller still switches its rails but does not
    // deliver a finished word.
    if (options_.stuck_busy) return;
    if (options_.busy_reads > 0) {
      read_counted_ = true;
      reads_left_ = options_.busy_reads;
      done_word_ = done;
      return;
    }
  }
  // Reached with lock_ released. The action carries only the unit and the word, so it completes
  // even if the controller is gone by then.
  board.After(options_.busy_ms, [unit, done](Board& b) {
    b.Set(unit, kRegLensPowerController, done);
  });
}

// With busy_reads at 1 the first read gives the stored word and the second the finished one, which
// stays until the next command. Counting down makes each read matter, even though the method is
// const.
uint32_t LensPowerController::OnRead(uint32_t stored) const {
  uint32_t word = stored;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (read_counted_) {
      if (reads_left_ > 0) {
        --reads_left_;
      } else {
        word = done_word_;
      }
    }
  }
  return options_.bit30 ? word | kPowerBit30 : word;
}

std::shared_ptr<LensPowerController> InstallLensPowerController(
    Board& board, uint32_t unit, const LensPowerController::Options& options) {
  auto controller = std::make_shared<LensPowerController>(options);
  std::weak_ptr<LensPowerController> weak = controller;
  board.OnWrite(unit, kRegLensPowerController, [weak, unit](Board& b, uint32_t value) {
    if (auto c = weak.lock()) c->OnWrite(b, unit, value);
  });
  board.OnRead(unit, kRegLensPowerController, [weak](Board&, uint32_t stored) {
    auto c = weak.lock();
    return c ? c->OnRead(stored) : stored;
  });
  board.AddStateSource([weak](DeviceState* state) {
    if (auto c = weak.lock()) c->AddState(state);
  });
  return controller;
}

// Uses SetPort, so the preset leaves no trace in the logs. Outputs 0x0103 become 0x03 and 0x01 on
// a dual layout; a single port has room for the low byte only and drops the rest.
void PresetSuppliesOn(LensPowerController& controller, uint16_t outputs) {
  using Controller = LensPowerController;
  const auto low = static_cast<uint8_t>(outputs);
  if (controller.layout() == Controller::Layout::kSinglePort) {
    controller.SetPort(Controller::kDirectionPort, 0);
    controller.SetPort(Controller::kOutputPort, low);
    return;
  }
  controller.SetPort(Controller::kDualDirectionLow, 0);
  controller.SetPort(Controller::kDualDirectionHigh, 0);
  controller.SetPort(Controller::kDualOutputLow, low);
  controller.SetPort(Controller::kDualOutputHigh, static_cast<uint8_t>(outputs >> 8));
}

}  // namespace fakehw
