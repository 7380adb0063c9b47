// The main supply monitor of the QRL sensor board, which the camera FPGA
// keeps current in camera register 78: the main input's bus voltage in bits
// 3-14 (0.008 V per count) and the voltage across its 0.015-ohm sense
// resistor in bits 19-30 (4e-5 V per count, so amperes = count x 4e-5 /
// 0.015). The other bits read 0.
//
// The monitor answers a fixed reading (volts and amperes, each rounded to the
// nearest count and held at 0xFFF) or a raw word set by the test, which it
// answers as it is, stray bits included. Writes to the register change
// nothing; every read is counted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

inline constexpr uint32_t kRegQrlMainMonitor = 78;
inline constexpr double kQrlMainVoltsPerCount = 0.008;
inline constexpr double kQrlMainSenseVoltsPerCount = 4e-5;
inline constexpr double kQrlMainSenseOhms = 0.015;

// The word of a reading, and the reading of a word.
uint32_t QrlMainWord(double volts, double amps);
double QrlMainVolts(uint32_t word);
double QrlMainAmps(uint32_t word);

class QrlMainMonitor {
 public:
  struct Options {
    double volts = 12.0;
    double amps = 0.4;
    // A raw word answered instead of the reading's.
    std::optional<uint32_t> word;
  };

  explicit QrlMainMonitor(const Options& options);

  int reads() const;

  // ---- changes by the test ----
  void SetReading(double volts, double amps);
  void SetWord(uint32_t word);

  // Adds the monitor's state to a snapshot under "qrlmon:": "reading" (the
  // word it answers, as set: the board's, not the camera's doing) and the
  // counter "reads". AddStateAs puts the same pieces under another prefix.
  // Takes the monitor's mutex only; InstallQrlMainMonitor adds it as a
  // state source of the board, under "qrlmon:" on register 78 and
  // "qrlmon<register>:" elsewhere (the QRL board's probe words).
  void AddState(DeviceState* state) const;
  void AddStateAs(const std::string& prefix, DeviceState* state) const;

  // Behaviour internals.
  uint32_t OnRead();

 private:
  mutable std::mutex lock_;
  uint32_t word_ = 0;
  int reads_ = 0;
};

std::shared_ptr<QrlMainMonitor> InstallQrlMainMonitor(
    Board& board, uint32_t unit, const QrlMainMonitor::Options& options,
    uint32_t register_number = kRegQrlMainMonitor);

}  // namespace fakehw
