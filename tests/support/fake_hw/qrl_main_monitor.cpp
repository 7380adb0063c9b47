/*
 * Packs a voltage and a current into one register word, unpacks such words, and serves a word
 * through a board register. The monitor holds only the finished word and a read counter under its
 * mutex, so a reading is rounded once, when it is set. The board's callbacks hold weak pointers,
 * which leaves the monitor's lifetime to whoever keeps the pointer returned by the install
 * function.
 */
#include "tests/support/fake_hw/qrl_main_monitor.h"

#include <cmath>

namespace fakehw {

namespace {

constexpr uint32_t kFieldMask = 0xFFF;
constexpr uint32_t kBusShift = 3;
constexpr uint32_t kSenseShift = 19;

uint32_t Count(double value, double per_count) {
  // Written as a negated comparison so that NaN gives 0 too, along with zero and negative values.
  if (!(value > 0.0)) return 0;
  const double count = std::round(value / per_count);
  // The cap keeps a large value from spilling into neighbouring bits. The largest readings are
  // 4095 x 0.008 = 32.76 V and 10.92 A.
  return count >= kFieldMask ? kFieldMask : static_cast<uint32_t>(count);
}

}  // namespace

uint32_t QrlMainWord(double volts, double amps) {
  const uint32_t bus = Count(volts, kQrlMainVoltsPerCount);
  const uint32_t sense = Count(amps * kQrlMainSenseOhms, kQrlMainSenseVoltsPerCount);
  // 12 V and 0.4 A give bus count 1500 and, from 0.006 V across the resistor, sense count 150, so
  // the word is 0x04B02EE0.
  return bus << kBusShift | sense << kSenseShift;
}

double QrlMainVolts(uint32_t word) {
  return static_cast<double>((word >> kBusShift) & kFieldMask) * kQrlMainVoltsPerCount;
}

double QrlMainAmps(uint32_t word) {
  return static_cast<double>((word >> kSenseShift) & kFieldMask) * kQrlMainSenseVoltsPerCount /
         kQrlMainSenseOhms;
}

QrlMainMonitor::QrlMainMonitor(const Options& options)
    : word_(options.word.value_or(QrlMainWord(options.volts, options.amps))) {}

int QrlMainMonitor::reads() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reads_;
}

void QrlMainMonitor::SetReading(double volts, double amps) { SetWord(QrlMainWord(volts, amps)); }

// The read counter runs on across a change of word.
void QrlMainMonitor::SetWord(uint32_t word) {
  std::lock_guard<std::mutex> guard(lock_);
  word_ = word;
}

void QrlMainMonitor::AddState(DeviceState* state) const { AddStateAs("qrlmon", state); }

void QrlMainMonitor::AddStateAs(const std::string& prefix, DeviceState* state) const {
  std::lock_guard<std::mutex> guard(lock_);
  (*state)[prefix + ":reading"] = word_;
  (*state)[prefix + ":reads"] = static_cast<uint64_t>(reads_);
}

uint32_t QrlMainMonitor::OnRead() {
  std::lock_guard<std::mutex> guard(lock_);
  ++reads_;
  return word_;
}

std::shared_ptr<QrlMainMonitor> InstallQrlMainMonitor(Board& board, uint32_t unit,
                                                      const QrlMainMonitor::Options& options,
                                                      uint32_t register_number) {
  auto monitor = std::make_shared<QrlMainMonitor>(options);
  std::weak_ptr<QrlMainMonitor> weak = monitor;
  board.OnRead(unit, register_number, [weak](Board&, uint32_t stored) {
    auto m = weak.lock();
    // Once the monitor is gone, the register answers its stored value again.
    return m ? m->OnRead() : stored;
  });
  // The register number in the prefix keeps monitors on different registers from overwriting each
  // other's state, such as "qrlmon79" beside "qrlmon".
  const std::string prefix = register_number == kRegQrlMainMonitor
                                 ? "qrlmon"
                                 : "qrlmon" + std::to_string(register_number);
  board.AddStateSource([weak, prefix](DeviceState* state) {
    if (auto m = weak.lock()) m->AddStateAs(prefix, state);
  });
  return monitor;
}

}  // namespace fakehw
