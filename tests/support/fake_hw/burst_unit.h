// The exposure-burst unit of the Sony IMX camera boards (register 73 on the
// IMX25x and IMX542 cameras).
//
// Writes: bit 0 set starts bursts (bits 1-12 the count of exposures per
// trigger), bit 0 clear ends them. Reads answer bit 0 (bursts on) and the
// count as last written, the multi-exposure trigger number in bits 13-24,
// and two busy bits: bit 25 stays set for setup_busy_ms of the board's clock
// after each write that starts bursts, bit 26 for end_busy_ms after each
// write that ends them (kBurstUnitNeverClears: set for good from that
// write). The product waits for bit 25 to clear before it sets bursts up and
// for bit 26 before it ends them. By default neither bit is ever set.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/fake_hw/board.h"

namespace fakehw {

inline constexpr uint32_t kBurstUnitRegister = 73;
inline constexpr uint32_t kBurstOn = 1u << 0;
inline constexpr uint32_t kBurstCountShift = 1;
inline constexpr uint32_t kBurstCountMask = 0xFFFu;  // after the shift
inline constexpr uint32_t kBurstTriggerShift = 13;
inline constexpr uint32_t kBurstTriggerMask = 0xFFFu;  // after the shift
inline constexpr uint32_t kBurstSetupBusy = 1u << 25;
inline constexpr uint32_t kBurstEndBusy = 1u << 26;
// A busy time that never ends.
inline constexpr uint32_t kBurstUnitNeverClears = 0xFFFFFFFFu;

class BurstUnit {
 public:
  struct Options {
    // Milliseconds of the board's clock that bit 25 stays set after a write
    // that starts bursts; 0 never sets it.
    uint32_t setup_busy_ms = 0;
    // The same for bit 26 after a write that ends bursts.
    uint32_t end_busy_ms = 0;
  };

  BurstUnit(Board& board, const Options& options) : board_(board), options_(options) {}

  // Sets the busy bits of mask (kBurstSetupBusy, kBurstEndBusy or both) for
  // ms milliseconds from now on the board's clock, as a write that starts
  // them would (kBurstUnitNeverClears: for good; 0 clears them at once).
  // Call while the board lives.
  void Hold(uint32_t mask, uint32_t ms);
  // The multi-exposure trigger number that bits 13-24 report (12 bits).
  void SetTriggerNumber(uint32_t number);
  // Changes the busy times for the writes from now on.
  void SetOptions(const Options& options);

  // Every word written, in order.
  std::vector<uint32_t> words() const;
  // Bit 0 and the count of the last word written (off and 0 before any).
  bool burst_on() const;
  uint32_t count() const;
  // Reads of the register, and those among them that showed bit 25 or 26.
  int reads() const;
  int busy_reads() const;

  // Adds the unit's state to a snapshot under "burst:": "word" (bit 0 and
  // the count as last written), "trigger", each busy bit as
  // "setup_busy"/"end_busy" (1 while set, 2 set for good) with its end on
  // the board's clock ("setup_busy_until_ms", "end_busy_until_ms"; a bit
  // past its end reads 0 at the next read, which clears it here), and the
  // counters "reads" and "busy_reads". Takes the unit's mutex only;
  // InstallBurstUnit adds it as a state source of the board.
  void AddState(DeviceState* state) const;

  // Behaviour internals.
  void OnWord(uint32_t word, uint32_t now);
  uint32_t Status(uint32_t now);

 private:
  // One busy bit: set until `until` on the board's clock, or for good.
  struct Busy {
    bool set = false;
    bool forever = false;
    uint32_t until = 0;
  };
  static void Start(Busy* busy, uint32_t ms, uint32_t now);
  static bool IsSet(Busy* busy, uint32_t now);

  Board& board_;
  mutable std::mutex lock_;
  Options options_;
  std::vector<uint32_t> words_;
  uint32_t last_ = 0;
  uint32_t trigger_number_ = 0;
  Busy setup_;
  Busy end_;
  int reads_ = 0;
  int busy_reads_ = 0;
};

// Installs the unit on register 73 of the board's unit.
std::shared_ptr<BurstUnit> InstallBurstUnit(Board& board, uint32_t unit,
                                            const BurstUnit::Options& options = {});

}  // namespace fakehw
