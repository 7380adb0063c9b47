/*
 * Models the supply monitors of a sensor board by answering register reads on a fake Board.
 * InstallSupplyModel hooks the read and write handlers to one shared SupplyModel, and each
 * monitored read works its value out anew from the options and the load's present state. Voltages
 * pass through MeasuredVolts, which applies the cable drop, and are then scaled to raw counts;
 * probes give a fixed raw value first and a rail reading second. The mutex guards the changeable
 * options and the list of selected probes. It is not recursive, so the methods release it before
 * they call another one that locks.
 */
#include "tests/support/fake_hw/supply_model.h"

#include <cmath>
#include <string>

#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/supply_dac.h"

namespace fakehw {

namespace {

// Written as a negated comparison so that NaN gives 0 as well. Both ends are clamped before the
// cast, because converting a double outside the target's range is undefined. The fraction is cut:
// 2.9 gives 2.
uint16_t ToRaw(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 65535.0) return 0xFFFF;
  return static_cast<uint16_t>(value);
}

// The power DAC's channels, one bit each, at address 0.
constexpr uint32_t kDacChannels[] = {1, 2, 4, 8};

}  // namespace

SupplyModel::SupplyModel(const Options& options) : options_(options) {}

// 12 V / 0.000488 is about 24590.16, which gives 24590.
uint16_t SupplyModel::ProbeRawFromVolts(double volts) {
  return ToRaw(std::round(volts / kProbeVoltsPerRaw));
}

uint16_t SupplyModel::ProbeRawFromAmps(double amps) {
  return ToRaw(std::round(amps / kProbeAmpsPerRaw));
}

uint16_t SupplyModel::ProbeRawNotBelowVolts(double volts) {
  // Starts at or just under the wanted value and steps up: for 1.35 V the floor is 2766, which
  // reads 1.349808, so the result is 2767. The loop stops at 0xFFFF for voltages beyond the range.
  uint16_t raw = ToRaw(std::floor(volts / kProbeVoltsPerRaw));
  while (raw < 0xFFFF && static_cast<float>(raw * kProbeVoltsPerRaw) < volts) ++raw;
  return raw;
}

uint16_t SupplyModel::AdsCount(double volts) {
  // A voltage exactly on a step keeps that count despite rounding of the
  // division.
  return ToRaw(volts / kAdsVoltsPerCount + 1e-9);
}

void SupplyModel::SetChannelVolts(int channel, double volts) {
  std::lock_guard<std::mutex> guard(lock_);
  if (channel >= 1 && channel <= 4) options_.channel_volts[channel - 1] = volts;
}

void SupplyModel::SetCableOhms(double ohms) {
  std::lock_guard<std::mutex> guard(lock_);
  options_.cable_ohms = ohms;
}

void SupplyModel::SetProbeRaw(uint8_t code, uint16_t raw) {
  std::lock_guard<std::mutex> guard(lock_);
  options_.probe_raw[code] = raw;
}

void SupplyModel::SetProbeVolts(uint8_t code, double volts) {
  SetProbeRaw(code, ProbeRawNotBelowVolts(volts));
}

void SupplyModel::ClearProbeRaw(uint8_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  options_.probe_raw.erase(code);
}

bool SupplyModel::load_on() const {
  // The load's sources and their options never change after construction;
  // they are read under their own locks, not ours.
  if (options_.power_stage) {
    return (options_.power_stage->power_enable() & options_.power_stage_load_mask) != 0;
  }
  if (!options_.power_controller) return false;
  return (options_.power_controller->Port(options_.load_port) & options_.load_mask) != 0;
}

// The load is queried before our mutex is taken, so no other device's lock is acquired while
// holding it. With 5 V set, a 1 ohm cable and the load on, channel 2 reads 5 x 10.06 / 11.06,
// about 4.55 V. A channel outside 1 to 4 reads 0.
double SupplyModel::MeasuredVolts(int channel) const {
  if (channel < 1 || channel > 4) return 0.0;
  const bool load = load_on();
  std::lock_guard<std::mutex> guard(lock_);
  const double set = options_.channel_volts[channel - 1];
  if (channel != 2 || !load) return set;
  return set * kSupplyLoadOhms / (kSupplyLoadOhms + options_.cable_ohms);
}

std::vector<uint8_t> SupplyModel::probe_selects() const {
  std::lock_guard<std::mutex> guard(lock_);
  return selects_;
}

uint32_t SupplyModel::low_register() const {
  return options_.layout == Layout::kX4G3 ? kRegAdsX4G3Low : kRegAdsImx53xLow;
}

void SupplyModel::AddState(DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  DeviceState& s = *state;
  // Whole units of 1/scale (negative values as 0).
  const auto whole = [](double value, double scale) {
    return value > 0.0 ? static_cast<uint64_t>(std::llround(value * scale)) : uint64_t{0};
  };
  for (size_t i = 0; i < options_.channel_volts.size(); ++i) {
    s["supply:ch" + std::to_string(i + 1) + "_uv"] = whole(options_.channel_volts[i], 1e6);
  }
  s["supply:cable_mohm"] = whole(options_.cable_ohms, 1e3);
  for (const auto& [code, raw] : options_.probe_raw) {
    s["supply:probe" + std::to_string(code) + "_raw"] = raw;
  }
  s["supply:probe_selects"] = selects_.size();
}

uint32_t SupplyModel::MonitorRead(uint32_t address) const {
  // Any address but the high register means channels 1 and 2. With 1 V and 2 V on them the counts
  // are 4000 and 8000, so the word is 0x1F400FA0.
  const int first = address == kRegAdsHigh ? 3 : 1;
  return static_cast<uint32_t>(AdsCount(MeasuredVolts(first))) |
         static_cast<uint32_t>(AdsCount(MeasuredVolts(first + 1))) << 16;
}

void SupplyModel::OnProbeWrite(uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  selects_.push_back(static_cast<uint8_t>(value >> 24));
}

double SupplyModel::RailReading(uint8_t code) const {
  // Volts and amperes of the rails: (VCC_ADJ1, I), (VCC_ADJ2, I), (VCC_plt, I).
  const double adj1 = MeasuredVolts(1);
  const double adj2 = MeasuredVolts(2);
  const double adj2_amps = load_on() ? adj2 / kSupplyLoadOhms : 0.0;
  double platform_amps = 0.0;
  if (options_.supply_dac && options_.dac_load_ohms > 0.0) {
    for (uint32_t channel : kDacChannels) {
      platform_amps += options_.supply_dac->ChannelVolts(channel) / options_.dac_load_ohms;
    }
  }
  switch (code) {
    case kProbeMainBus:
      return options_.main_volts;
    case kProbeMainSense:
      // Input current is the rails' power over the input voltage: 5 V at 0.24 A from a 12 V input
      // gives 0.1 A. The test avoids a division by zero.
      return options_.main_volts > 0.0
                 ? (adj2 * adj2_amps + options_.platform_volts * platform_amps) /
                       options_.main_volts
                 : 0.0;
    case kProbeAdj2Bus:
      return adj2;
    case kProbeAdj2Sense:
      return adj2_amps;
    case kProbeAdj1Bus:
      return adj1;
    case kProbePlatformBus:
      return options_.platform_volts;
    case kProbePlatformSense:
      return platform_amps;
    default:
      return 0.0;  // VCC_ADJ1 carries no modelled current; other codes have no rail
  }
}

uint16_t SupplyModel::ProbeValue(uint8_t code) const {
  {
    // The guard's scope ends before RailReading, since MeasuredVolts locks the same mutex.
    std::lock_guard<std::mutex> guard(lock_);
    auto it = options_.probe_raw.find(code);
    if (it != options_.probe_raw.end()) return it->second;
  }
  // The rails' sources and the options read here never change after
  // construction but for the channel volts, which MeasuredVolts locks.
  if (!options_.probes_from_rails) return 0;
  const double reading = RailReading(code);
  return (code & 1u) != 0 ? ProbeRawFromVolts(reading) : ProbeRawFromAmps(reading);
}

uint32_t SupplyModel::MainWord() const {
  return static_cast<uint32_t>(ProbeValue(kProbeMainBus)) |
         static_cast<uint32_t>(ProbeValue(kProbeMainSense)) << 16;
}

uint32_t SupplyModel::ProbeRead(uint32_t stored) const {
  return (stored & 0xFF000000u) | ProbeValue(static_cast<uint8_t>(stored >> 24));
}

std::shared_ptr<SupplyModel> InstallSupplyModel(Board& board, uint32_t unit,
                                                const SupplyModel::Options& options) {
  // Each handler holds a shared pointer to the model, so it lives as long as the board keeps the
  // handlers, even if the caller drops the returned one.
  auto model = std::make_shared<SupplyModel>(options);
  for (uint32_t address : {model->low_register(), kRegAdsHigh}) {
    board.OnRead(unit, address,
                 [model, address](Board&, uint32_t) { return model->MonitorRead(address); });
  }
  board.OnWrite(unit, kRegProbe, [model](Board&, uint32_t value) { model->OnProbeWrite(value); });
  board.OnRead(unit, kRegProbe,
               [model](Board&, uint32_t stored) { return model->ProbeRead(stored); });
  if (options.main_monitor) {
    board.OnRead(unit, kRegMainMonitor, [model](Board&, uint32_t) { return model->MainWord(); });
  }
  board.AddStateSource([model](DeviceState* state) { model->AddState(state); });
  return model;
}

}  // namespace fakehw
