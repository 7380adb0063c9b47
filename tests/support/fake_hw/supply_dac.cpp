/*
 * Converts between volts and left-aligned codes, and decodes each word written to the DAC register
 * into a log entry and a table of channel volts. The inner power stage sees every word first and
 * alone answers status reads, while the log and table have their own mutex here. The install
 * function connects an instance to a board without making the board its owner.
 */
#include "tests/support/fake_hw/supply_dac.h"

#include <cmath>

namespace fakehw {

namespace {

constexpr uint32_t kChannelWrite = 1u << 16;
constexpr uint32_t kEnableShift = 27;
constexpr uint32_t kAddressShift = 21;
constexpr uint32_t kAddressMask = 0x3;
constexpr uint32_t kChannelShift = 17;
constexpr uint32_t kChannelMask = 0xF;
constexpr uint32_t kCodeMask = 0xFFFF;
constexpr uint32_t kCodeShift = 6;  // the 10-bit value, left-aligned
constexpr double kStepsPerVolt = 1024.0 / 5.0;

}  // namespace

uint32_t SupplyDacCode(double volts) {
  // Written as a negation so that NaN also gives 0.
  if (!(volts > 0.0)) return 0;
  // 1.8 V is 368.64 steps, floored to 368, so the code is 368 x 64 = 23552 (0x5C00), which
  // converts back to 1.796875 V.
  const double code = std::floor(volts * kStepsPerVolt) * (1u << kCodeShift);
  // 5 V would give 65536, one more than the field holds, so the limit is applied before the cast.
  return code >= kCodeMask ? kCodeMask : static_cast<uint32_t>(code);
}

double SupplyDacVolts(uint32_t code) {
  return static_cast<double>((code & kCodeMask) >> kCodeShift) / kStepsPerVolt;
}

SupplyDac::SupplyDac(const Options& options)
    : stage_(PowerStageDac::Options{options.busy_reads, options.never_done}) {}

std::vector<SupplyDac::Entry> SupplyDac::entries() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_;
}

void SupplyDac::ClearLog() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
}

double SupplyDac::ChannelVolts(uint32_t channel, uint32_t address) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The key is address first, the reverse of the parameter order.
  auto it = volts_.find({address, channel});
  return it == volts_.end() ? 0.0 : it->second;
}

void SupplyDac::AddState(DeviceState* state) const { AddStateAs("supplydac", state); }

void SupplyDac::AddStateAs(const std::string& prefix, DeviceState* state) const {
  stage_.AddStateAs(prefix, state);
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [where, volts] : volts_) {
    // Turns volts back into whole steps; rounding absorbs floating-point error that a plain cast
    // could turn into one step less.
    const std::string key = prefix + ":a" + std::to_string(where.first) + ".ch" +
                            std::to_string(where.second);
    (*state)[key] = static_cast<uint64_t>(std::llround(volts / kSupplyDacStepVolts));
  }
}

void SupplyDac::OnWord(uint32_t now, uint32_t word) {
  stage_.OnWord(word);
  Entry e;
  e.time_ms = now;
  e.word = word;
  e.power_enable = word >> kEnableShift;
  e.dac_write = (word & kChannelWrite) != 0;
  if (e.dac_write) {
    e.address = (word >> kAddressShift) & kAddressMask;
    e.channel = (word >> kChannelShift) & kChannelMask;
    e.code = word & kCodeMask;
    e.volts = SupplyDacVolts(e.code);
  }
  std::lock_guard<std::mutex> guard(lock_);
  // The channel field is used whole: a word with two channel bits set gets its own entry and does
  // not update the two single channels.
  if (e.dac_write) volts_[{e.address, e.channel}] = e.volts;
  entries_.push_back(e);
}

std::shared_ptr<SupplyDac> InstallSupplyDac(Board& board, uint32_t unit,
                                            const SupplyDac::Options& options,
                                            uint32_t register_number) {
  auto dac = std::make_shared<SupplyDac>(options);
  // The handlers hold only a weak pointer, so the caller must keep the returned one. Once it is
  // gone, writes do nothing here and reads return the stored value.
  std::weak_ptr<SupplyDac> weak = dac;
  board.OnWrite(unit, register_number, [weak](Board& b, uint32_t value) {
    if (auto d = weak.lock()) d->OnWord(b.Now(), value);
  });
  board.OnRead(unit, register_number, [weak](Board&, uint32_t stored) {
    auto d = weak.lock();
    return d ? d->Status(stored) : stored;
  });
  // The register number in the prefix keeps the snapshot keys of several DACs on one board apart.
  const std::string prefix = register_number == kRegSupplyDac
                                 ? "supplydac"
                                 : "supplydac" + std::to_string(register_number);
  board.AddStateSource([weak, prefix](DeviceState* state) {
    if (auto d = weak.lock()) d->AddStateAs(prefix, state);
  });
  return dac;
}

}  // namespace fakehw
