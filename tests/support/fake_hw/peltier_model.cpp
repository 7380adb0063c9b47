/*
 * Simulates a two-sided thermal element behind a register without any thread of its own: time
 * moves only when OnWrite, OnRead, Drive or Advance passes in the board time. Each of those first
 * runs AdvanceLocked, which trips the watchdog if it is due and relaxes both sides, and only then
 * applies or reports anything. A read turns the selected side's temperature into a resistance and
 * that into an ADC count. One non-recursive mutex guards the state, so the methods ending in
 * Locked rely on their caller holding it.
 */
#include "tests/support/fake_hw/peltier_model.h"

#include <cmath>
#include <limits>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

namespace {
constexpr uint32_t kDataMask = 0xFFFFu;
constexpr uint32_t kEnable = 1u << 16;
constexpr uint32_t kSetVoltage = 1u << 17;
constexpr uint32_t kKeptMask = 0x7Fu << 18;
constexpr uint32_t kRestart = 1u << 25;
constexpr uint32_t kHeartbeat = 1u << 26;
constexpr uint32_t kTripped = 1u << 27;
constexpr uint32_t kBusy = 1u << 31;
constexpr double kSupply = 3.3;
constexpr double kDividerOhms = 2700.0;
}  // namespace

PeltierModel::PeltierModel(const Options& options)
    : options_(options), cold_(options.cold_start_c), hot_(options.hot_start_c) {}

double PeltierModel::Pt1000(double celsius) {
  return 1000.0 * (1.0 + 3.9083e-3 * celsius - 5.775e-7 * celsius * celsius);
}

uint32_t PeltierModel::AdcCount(double ohms) {
  // An infinite resistance would make the quotient NaN, so an open thermistor gets the whole
  // supply instead, which reads 3.3 x 8000 = 26400.
  const double volts = std::isinf(ohms) ? kSupply : kSupply * ohms / (ohms + kDividerOhms);
  // 32768 / 4.096 is 8000 counts per volt. At 25 degrees Pt1000 gives about 1097.35 ohms, the
  // divider 0.95362 V and the count 7629.
  const double count = std::round(volts * 32768.0 / 4.096);
  if (count <= 0.0) return 0;
  return count >= kDataMask ? kDataMask : static_cast<uint32_t>(count);
}

void PeltierModel::FixResistance(uint32_t channel, std::optional<double> ohms) {
  std::lock_guard<std::mutex> guard(lock_);
  // The mask keeps the index inside the eight entries, so channel 10 lands on entry 2.
  fixed_[channel & 7u] = ohms;
}

// The model is not advanced here, so the next step relaxes this value over the whole time since
// the last access. Call Advance first to make it count from the present.
void PeltierModel::SetCold(double celsius) {
  std::lock_guard<std::mutex> guard(lock_);
  cold_ = celsius;
}

void PeltierModel::SetHot(double celsius) {
  std::lock_guard<std::mutex> guard(lock_);
  hot_ = celsius;
}

void PeltierModel::SetAmbient(double celsius) {
  std::lock_guard<std::mutex> guard(lock_);
  options_.ambient_c = celsius;
}

double PeltierModel::cold_c() const {
  std::lock_guard<std::mutex> guard(lock_);
  return cold_;
}

double PeltierModel::hot_c() const {
  std::lock_guard<std::mutex> guard(lock_);
  return hot_;
}

uint32_t PeltierModel::dac_code() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dac_;
}

bool PeltierModel::enabled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return enable_;
}

bool PeltierModel::tripped() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tripped_;
}

int PeltierModel::heartbeat_toggles() const {
  std::lock_guard<std::mutex> guard(lock_);
  return toggles_;
}

int PeltierModel::voltage_requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void PeltierModel::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Every piece is written, 0 too, so that a model installed again on the
  // board replaces this one's state whole.
  DeviceState& s = *state;
  const auto milli = [](double celsius) {
    // A temperature below zero becomes a two's complement word: -12.5 is stored as 2^64 - 12500,
    // and a cast to int64_t gets it back.
    return static_cast<uint64_t>(static_cast<int64_t>(std::llround(celsius * 1000.0)));
  };
  s["peltier:dac_code"] = dac_;
  s["peltier:enable"] = enable_ ? 1 : 0;
  s["peltier:kept_bits"] = kept_bits_;
  s["peltier:heartbeat"] = heartbeat_ != 0 ? 1 : 0;
  s["peltier:channel"] = channel_;
  s["peltier:busy_reads_left"] = static_cast<uint64_t>(busy_left_ > 0 ? busy_left_ : 0);
  s["peltier:trip_latch"] = tripped_ ? 1 : 0;
  s["peltier:cold_temperature"] = milli(cold_);
  s["peltier:hot_temperature"] = milli(hot_);
  s["peltier:ambient_temperature"] = milli(options_.ambient_c);
  s["peltier:heartbeat_toggles"] = static_cast<uint64_t>(toggles_);
  s["peltier:voltage_requests"] = static_cast<uint64_t>(requests_);
}

void PeltierModel::AdvanceLocked(uint32_t now) {
  // The first access only sets the time base. The board clock may start anywhere, and an interval
  // measured from 0 could trip the watchdog at once.
  if (!started_) {
    started_ = true;
    last_ms_ = now;
    last_beat_ms_ = now;
    return;
  }
  // Unsigned subtraction stays right when the millisecond counter wraps: 5 - 0xFFFFFFFB is 10.
  const uint32_t dt = now - last_ms_;
  last_ms_ = now;
  // This runs before the current write is decoded, so with the default limit a heartbeat that
  // comes after 10001 ms is too late and the trip stands.
  if (now - last_beat_ms_ > options_.watchdog_ms) tripped_ = true;
  if (dt == 0) return;
  // Code 16383 gives 0.625 V, which with the default options puts the cold target at 25 - 37.5 =
  // -12.5 degrees and the hot one at 50.
  const double drive = (enable_ && !tripped_) ? dac_ * 2.5 / (4.0 * 16383.0) : 0.0;
  const double cold_target = options_.ambient_c - options_.cold_drop_per_volt * drive;
  const double hot_target = options_.ambient_c + options_.hot_rise_per_volt * drive;
  // This is the exact solution for a constant target, so splitting an interval into several
  // accesses does not change the result beyond rounding. After one time constant about 37% of the
  // gap is left.
  cold_ = cold_target + (cold_ - cold_target) * std::exp(-static_cast<double>(dt) / options_.cold_tau_ms);
  hot_ = hot_target + (hot_ - hot_target) * std::exp(-static_cast<double>(dt) / options_.hot_tau_ms);
}

double PeltierModel::ResistanceLocked(uint32_t channel) const {
  if (fixed_[channel & 7u].has_value()) return *fixed_[channel & 7u];
  if (channel == kChannelHot) return Pt1000(hot_);
  if (channel == kChannelCold) return Pt1000(cold_);
  return 0.0;
}

void PeltierModel::OnWrite(uint32_t value, uint32_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  // The time that has passed belongs to the old drive settings, so it must be settled before dac_
  // and enable_ change.
  AdvanceLocked(now);
  if ((value & kSetVoltage) != 0) {
    dac_ = value & kDataMask;
    busy_left_ = options_.busy_reads;
    ++requests_;
  }
  // The DAC code survives a write without the set-voltage bit, but the enable, the kept bits and
  // the channel are taken from every write, so a host has to repeat them each time.
  enable_ = (value & kEnable) != 0;
  kept_bits_ = value & kKeptMask;
  channel_ = (value >> 28) & 7u;
  const uint32_t beat = value & kHeartbeat;
  if (beat != heartbeat_) {
    heartbeat_ = beat;
    last_beat_ms_ = now;
    ++toggles_;
  }
  // A heartbeat toggle alone does not clear a trip; only this bit does, and it also starts a fresh
  // watchdog interval.
  if ((value & kRestart) != 0) {
    tripped_ = false;
    last_beat_ms_ = now;
  }
}

uint32_t PeltierModel::OnRead(uint32_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceLocked(now);
  uint32_t value = (channel_ == kChannelHot || channel_ == kChannelCold)
                       ? AdcCount(ResistanceLocked(channel_))
                       : 0;
  if (enable_) value |= kEnable;
  value |= kept_bits_ | heartbeat_ | (channel_ << 28);
  if (tripped_) value |= kTripped;
  // Even a stuck busy bit stays clear until the first set-voltage request.
  if (options_.stuck_busy && requests_ > 0) value |= kBusy;
  // With busy_reads at 3, the three reads after a request show busy and the fourth does not.
  if (busy_left_ > 0) {
    value |= kBusy;
    --busy_left_;
  }
  return value;
}

// Unlike a register write, this counts no voltage request, raises no busy reads and leaves the
// heartbeat time alone.
void PeltierModel::Drive(uint32_t dac_code, bool enabled, uint32_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceLocked(now);
  dac_ = dac_code & kDataMask;
  enable_ = enabled;
}

void PeltierModel::Advance(uint32_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceLocked(now);
}

std::shared_ptr<PeltierModel> InstallPeltierModel(Board& board, uint32_t unit,
                                                  const PeltierModel::Options& options) {
  auto model = std::make_shared<PeltierModel>(options);
  // The behaviours hold shared pointers, so the model lives on while the board keeps them, even if
  // the caller drops the returned one.
  board.OnWrite(unit, PeltierModel::kRegister,
                [model](Board& b, uint32_t value) { model->OnWrite(value, b.Now()); });
  board.OnRead(unit, PeltierModel::kRegister,
               [model](Board& b, uint32_t) { return model->OnRead(b.Now()); });
  board.AddStateSource([model](DeviceState* state) { model->AddState(state); });
  return model;
}

}  // namespace fakehw
