// The power DAC of the IMX4xx sensor boards behind camera register 75: four
// channels (1, 2, 4 and 8, one bit each) of a 10-bit converter over 0 to
// 5 V, at DAC addresses 0 to 3, and the five power-enable bits.
//
// A word's bits 27-31 are the power-enable mask. A word with bit 16 set is
// a channel write: bits 21-22 the address, bits 17-20 the channel, bits
// 0-15 the code, the 10-bit value left-aligned (volts = (code >> 6) x 5 /
// 1024). Bit 0 of register 75 then reads 1 (busy) for busy_reads reads, or
// for ever with never_done; a word without bit 16 sets the mask alone and
// starts nothing. The busy bit and the words as written are those of the
// register-76 power stage (PowerStageDac), which the model holds.
//
// Every word is logged with the board's clock at the write (virtual
// milliseconds when a VirtualClock drives the board), decoded, so that a
// test compares a power sequence with its table of channel volts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

inline constexpr uint32_t kRegSupplyDac = 75;
// One step of the 10-bit converter, in volts.
inline constexpr double kSupplyDacStepVolts = 5.0 / 1024;

// The code of a channel write for a voltage: floor(V x 1024 / 5) << 6,
// negative volts as 0, at most 0xFFFF.
uint32_t SupplyDacCode(double volts);
// The voltage a code sets: (code >> 6) x 5 / 1024.
double SupplyDacVolts(uint32_t code);

class SupplyDac {
 public:
  struct Options {
    int busy_reads = 2;
    bool never_done = false;
  };
  struct Entry {
    uint32_t time_ms = 0;       // board clock at the write
    uint32_t word = 0;          // as written
    uint32_t power_enable = 0;  // bits 27-31
    bool dac_write = false;     // bit 16: a channel write; else the mask alone
    // Channel writes only (0 otherwise):
    uint32_t address = 0;  // bits 21-22
    uint32_t channel = 0;  // bits 17-20
    uint32_t code = 0;     // bits 0-15
    double volts = 0.0;    // SupplyDacVolts(code)
  };

  explicit SupplyDac(const Options& options);

  // Every word written, in order.
  std::vector<Entry> entries() const;
  void ClearLog();
  // The voltage a channel was last set to (0 before any write of it).
  double ChannelVolts(uint32_t channel, uint32_t address = 0) const;
  // The power-enable field of the last word (0 before any word).
  uint32_t power_enable() const { return stage_.power_enable(); }
  // Reads of the register.
  int reads() const { return stage_.reads(); }
  // The busy bit and the raw words.
  PowerStageDac& stage() { return stage_; }

  // Adds the DAC's state to a snapshot: each channel set as
  // "supplydac:a<address>.ch<channel>" (its 10-bit value), and the busy bit
  // and last word as the power stage keeps them ("supplydac:word",
  // "supplydac:busy", "supplydac:busy_reads_left", "supplydac:reads").
  // AddStateAs puts the same pieces under another prefix. Takes the DAC's
  // mutexes only; InstallSupplyDac adds it as a state source of the board,
  // under "supplydac:" on register 75 and "supplydac<register>:" elsewhere.
  void AddState(DeviceState* state) const;
  void AddStateAs(const std::string& prefix, DeviceState* state) const;

  // Behaviour internals.
  void OnWord(uint32_t now, uint32_t word);
  uint32_t Status(uint32_t stored) { return stage_.Status(stored); }

 private:
  mutable std::mutex lock_;
  PowerStageDac stage_;
  std::vector<Entry> entries_;
  std::map<std::pair<uint32_t, uint32_t>, double> volts_;  // (address, channel)
};

std::shared_ptr<SupplyDac> InstallSupplyDac(Board& board, uint32_t unit,
                                            const SupplyDac::Options& options,
                                            uint32_t register_number = kRegSupplyDac);

}  // namespace fakehw
