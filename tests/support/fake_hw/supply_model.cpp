#include "tests/support/fake_hw/supply_model.h"

#include <cmath>

#include "tests/support/fake_hw/lens_controller_model.h"

namespace fakehw {

namespace {

uint16_t ToRaw(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 65535.0) return 0xFFFF;
  return static_cast<uint16_t>(value);
}

}  // namespace

SupplyModel::SupplyModel(const Options& options) : options_(options) {}

uint16_t SupplyModel::ProbeRawFromVolts(double volts) {
  return ToRaw(std::round(volts / kProbeVoltsPerRaw));
}

uint16_t SupplyModel::ProbeRawFromAmps(double amps) {
  return ToRaw(std::round(amps / kProbeAmpsPerRaw));
}

uint16_t SupplyModel::ProbeRawNotBelowVolts(double volts) {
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

bool SupplyModel::load_on() const {
  // The load's sources and their options never change after construction;
  // they are read under their own locks, not ours.
  if (options_.power_stage) {
    return (options_.power_stage->power_enable() & options_.power_stage_load_mask) != 0;
  }
  if (!options_.power_controller) return false;
  return (options_.power_controller->Port(options_.load_port) & options_.load_mask) != 0;
}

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

uint32_t SupplyModel::MonitorRead(uint32_t address) const {
  const int first = address == kRegAdsHigh ? 3 : 1;
  return static_cast<uint32_t>(AdsCount(MeasuredVolts(first))) |
         static_cast<uint32_t>(AdsCount(MeasuredVolts(first + 1))) << 16;
}

void SupplyModel::OnProbeWrite(uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  selects_.push_back(static_cast<uint8_t>(value >> 24));
}

uint32_t SupplyModel::ProbeRead(uint32_t stored) const {
  std::lock_guard<std::mutex> guard(lock_);
  const uint8_t code = static_cast<uint8_t>(stored >> 24);
  auto it = options_.probe_raw.find(code);
  const uint32_t raw = it == options_.probe_raw.end() ? 0 : it->second;
  return (stored & 0xFF000000u) | raw;
}

std::shared_ptr<SupplyModel> InstallSupplyModel(Board& board, uint32_t unit,
                                                const SupplyModel::Options& options) {
  auto model = std::make_shared<SupplyModel>(options);
  for (uint32_t address : {model->low_register(), kRegAdsHigh}) {
    board.OnRead(unit, address,
                 [model, address](Board&, uint32_t) { return model->MonitorRead(address); });
  }
  board.OnWrite(unit, kRegProbe, [model](Board&, uint32_t value) { model->OnProbeWrite(value); });
  board.OnRead(unit, kRegProbe,
               [model](Board&, uint32_t stored) { return model->ProbeRead(stored); });
  return model;
}

}  // namespace fakehw
