// A camera board for tests: 32-bit registers addressed by (unit, address).
//
// Every register holds a stored value. Behaviours attach to single
// registers: on write (sees the value written, may change anything on the
// board), on read (answers the value read from the stored one), and delayed
// actions that run N milliseconds later on the board's clock (a VirtualClock
// when one is attached, else GetTickCount of the accessing thread). Dialects
// (clock ports, mailboxes, sensor banks behind a register window, the PCIe
// DMA engine) are sets of behaviours added by their own files; the core never
// changes for them. Every write is logged; failures can be injected per
// register; a removed board refuses every access.
//
// All calls are thread-safe; behaviours run under the board's recursive lock
// and may call back into the board, including to replace or remove their own
// behaviour (the running one stays alive until it returns).
//
// Bulk transfers make millions of accesses, so one access costs a hash
// look-up, a shared_ptr copy of the behaviour and one 12-byte log record in
// a chunked log that never moves what it already holds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <string>
#include <vector>

#include "tests/support/fake_hw/access_failure_point.h"

namespace fakehw {

class VirtualClock;

// What a camera holds, comparable between two moments: one value per named
// piece of state ("u<unit>:<address>" for a board register, the source's own
// names for a chip's or personality's state). A piece that holds 0 may be
// left out: absent and 0 compare equal.
using DeviceState = std::map<std::string, uint64_t>;
// The pieces of two states that differ, each as "name: a -> b" (a missing
// piece as 0).
std::vector<std::string> StateDifferences(const DeviceState& a, const DeviceState& b);
// Puts one piece into a state, leaving a 0 out.
void PutState(DeviceState* state, const std::string& key, uint64_t value);
// The key of a numbered piece: the prefix, then the number in hex ("0x" and
// at least `digits` digits).
std::string StateKey(const std::string& prefix, uint64_t number, int digits);
// The words of an EEPROM image (32 bits, little-endian) that are not erased
// (0xFFFFFFFF), each as 1 << 32 | word under StateKey(prefix, offset, 4): a
// written 0 differs from an erased word.
void PutEepromWords(DeviceState* state, const std::string& prefix,
                    const std::vector<uint8_t>& bytes);

class Board {
 public:
  using OnWriteFn = std::function<void(Board& board, uint32_t value)>;
  using OnReadFn = std::function<uint32_t(Board& board, uint32_t stored)>;
  using ActionFn = std::function<void(Board& board)>;
  using WriteCheckFn = std::function<bool(Board& board, uint32_t value)>;
  using StateFn = std::function<void(DeviceState* state)>;

  struct Write {
    uint32_t unit;
    uint32_t address;
    uint32_t value;
  };
  enum class Access { kRead, kWrite, kBoth };

  Board() = default;
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Accesses as the product makes them: behaviours run, writes are logged,
  // injected failures and removal answer false (value untouched).
  bool Read(uint32_t unit, uint32_t address, uint32_t* value);
  bool WriteReg(uint32_t unit, uint32_t address, uint32_t value);

  // Direct access for tests and behaviours: no behaviour, no log.
  void Set(uint32_t unit, uint32_t address, uint32_t value);
  uint32_t Get(uint32_t unit, uint32_t address) const;

  // One behaviour of each kind per register; a new one replaces the old and
  // an empty one removes it.
  void OnWrite(uint32_t unit, uint32_t address, OnWriteFn behaviour);
  void OnRead(uint32_t unit, uint32_t address, OnReadFn behaviour);
  // Runs before a write is taken; false refuses it as an injected failure
  // does (nothing stored, logged or run). One per register, as above.
  void OnWriteCheck(uint32_t unit, uint32_t address, WriteCheckFn check);
  // Runs action ms milliseconds from now on the board's clock.
  void After(uint32_t ms, ActionFn action);

  // Delayed actions follow this clock from now on (its listener runs them as
  // it advances). Detach before the clock ends.
  void AttachClock(VirtualClock* clock);
  void DetachClock();
  uint32_t Now() const;
  // Every Read and WriteReg from now on advances the attached clock by ms
  // after the access (outside the board's lock), so that a poll without
  // pauses moves time on. 0 (the default) costs nothing.
  void SetAccessCost(uint32_t ms);

  // The next count accesses of the given kind to the register fail.
  void FailNext(uint32_t unit, uint32_t address, Access access, int count = 1);
  // The access of the given kind to the register after skip accepted ones
  // fails once (skip 0: the next, as FailNext).
  void FailAfter(uint32_t unit, uint32_t address, Access access, int skip);
  void Remove();
  bool removed() const;

  // The camera's failure point: every Read and WriteReg enters the camera
  // through it (null: none, the default). The point must outlive the board
  // or be detached first.
  void SetFailurePoint(AccessFailurePoint* point);
  AccessFailurePoint* failure_point() const { return failure_point_.load(); }

  // What the board holds now: every register's stored value (keys
  // "u<unit>:<address>", address in hex) and what each state source adds.
  // A chip or personality installed on the board adds its own state (its
  // registers and modes) as a source; a source must not access the board.
  DeviceState Snapshot() const;
  void AddStateSource(StateFn source);

  // The accepted writes since construction or the last ClearLog, in order.
  std::vector<Write> write_log() const;
  size_t write_count() const;
  // Values written to one register, in order.
  std::vector<uint32_t> WritesTo(uint32_t unit, uint32_t address) const;
  void ClearLog();

  std::recursive_mutex& lock() const { return lock_; }

 private:
  using Key = std::pair<uint32_t, uint32_t>;
  struct Failure {
    Access access;
    int count;
    int skip = 0;  // matching accesses that still pass before the failures
  };
  struct Pending {
    uint32_t due;
    uint64_t order;
    ActionFn action;
  };
  // Everything the board keeps for one register. Behaviours are shared so
  // that an access runs its own reference while the behaviour may be
  // replaced or removed under it.
  struct Register {
    uint32_t value = 0;
    std::shared_ptr<const OnWriteFn> on_write;
    std::shared_ptr<const OnReadFn> on_read;
    std::shared_ptr<const WriteCheckFn> write_check;
  };
  // Append-only in fixed chunks: growing never copies the records held.
  class WriteLog {
   public:
    void Append(const Write& write);
    size_t size() const { return size_; }
    // Calls fn(first, count) for each run of records, in order.
    template <typename Fn>
    void ForEachRun(Fn&& fn) const {
      size_t left = size_;
      for (const auto& chunk : chunks_) {
        if (left == 0) break;
        const size_t n = left < kChunk ? left : kChunk;
        fn(chunk.get(), n);
        left -= n;
      }
    }
    void Clear();

   private:
    static constexpr size_t kChunk = 8192;
    std::vector<std::unique_ptr<Write[]>> chunks_;
    size_t size_ = 0;
  };

  static uint64_t KeyOf(uint32_t unit, uint32_t address) {
    return (static_cast<uint64_t>(unit) << 32) | address;
  }
  bool TakeFailure(const Key& key, Access access);
  bool ReadLocked(uint32_t unit, uint32_t address, uint32_t* value);
  bool WriteLocked(uint32_t unit, uint32_t address, uint32_t value);
  // The clock to advance after an access, with the milliseconds; null when
  // accesses cost nothing.
  VirtualClock* CostClock(uint32_t* ms) const;
  // Runs access() under the lock, then advances the clock by the cost.
  template <typename AccessFn>
  bool CostedAccess(AccessFn&& access);
  void RunDueLocked(uint32_t now);

  mutable std::recursive_mutex lock_;
  // Registers are only ever added, so references to them stay valid while
  // behaviours add others.
  std::unordered_map<uint64_t, Register> registers_;
  std::map<Key, Failure> failures_;
  std::vector<Pending> pending_;
  uint64_t next_order_ = 0;
  WriteLog log_;
  bool removed_ = false;
  VirtualClock* clock_ = nullptr;
  int listener_ = 0;
  uint32_t access_cost_ms_ = 0;
  std::atomic<AccessFailurePoint*> failure_point_{nullptr};
  std::vector<StateFn> state_sources_;
};

// ---- behaviours of the standard camera register set ----
//
// Each installs on one unit of a board (4 when a test routes the camera
// registers itself, 0 behind the PCIe driver model).

// The clock manager's reconfiguration port behind registers 16 (data word:
// bits 15..0 value, bits 31..16 keep-mask) and 17 (command and status).
// Commands in register 17 bits 8..0: 1 start, address x 4 + 3 write the data
// word to that port register, 0 finish. Reads of register 17 answer the
// stored upper bits with the clock source code in bits 5..2, busy in bit 1
// for busy_reads reads after each port write, and done in bit 0 from the
// done_reads-th read after a finish.
class ClockManagerPort {
 public:
  struct Options {
    uint32_t source_code = 0;  // 0 for the 250 MHz reference
    int busy_reads = 2;        // reads that show busy after each port write
    int done_reads = 2;        // reads after a finish until done shows
    bool stuck_busy = false;   // busy never clears
    bool never_done = false;   // done never shows
  };
  struct Entry {
    uint32_t address;
    uint32_t value;
    uint32_t keep_mask;
  };

  explicit ClockManagerPort(const Options& options) : options_(options) {}

  // Port writes in order, as commanded.
  std::vector<Entry> entries() const;
  // A port register's content (16 bits) after the writes with their masks.
  uint32_t Register(uint32_t address) const;
  int starts() const;
  int finishes() const;
  // The frequency (MHz) of an output (0..6) as the port registers now set
  // it from a reference of reference_mhz: reference x M / D / the output's
  // divider, with the eighths of the feedback multiplier (0x15) and of
  // output 0's divider (0x09) where their fraction bit is set; a divider
  // whose no-count bit is set divides by 1. 0 while M or D is unset.
  double OutputMhz(uint32_t output, double reference_mhz) const;

  // Adds the port's state to a snapshot: each port register written as
  // "clkport:0x<address>" (two hex digits), "clkport:starts",
  // "clkport:finishes" (counters), "clkport:busy_reads_left",
  // "clkport:done_pending" with "clkport:done_reads_left" (a finish whose
  // done bit has not shown yet) and "clkport:done". Takes the port's mutex
  // only; InstallClockManagerPort adds it as a state source of the board.
  void AddState(DeviceState* state) const;

  // Behaviour internals.
  void OnControl(uint32_t data_word, uint32_t command);
  uint32_t Status(uint32_t stored);

 private:
  mutable std::mutex lock_;
  Options options_;
  std::vector<Entry> entries_;
  std::map<uint32_t, uint32_t> registers_;
  int starts_ = 0;
  int finishes_ = 0;
  int busy_left_ = 0;
  int done_countdown_ = -1;  // reads until done; -1 none pending
  bool done_ = false;
};

std::shared_ptr<ClockManagerPort> InstallClockManagerPort(Board& board, uint32_t unit,
                                                          const ClockManagerPort::Options& options);

// Registers 12 and 13: writing 1 to register 12 latches the 64-bit device
// id, which reads back delay_ms later (low word in 12, high word in 13);
// before that both read 0.
void InstallDeviceIdLatch(Board& board, uint32_t unit, uint64_t device_id, uint32_t delay_ms = 20);

// The wider identifier of the X4G3 sensor boards: registers 12, 13, 84 and
// 85 (words in that order). Writing 1 to register 12 latches the four words,
// which read back delay_ms later; any write of register 12 clears all four
// at once, so they read 0 until a latch is due.
void InstallWideDeviceIdLatch(Board& board, uint32_t unit, const std::array<uint32_t, 4>& words,
                              uint32_t delay_ms = 20);

// Registers 14 and 15: writing 4 to register 14 latches the counter's value
// (4 ns ticks; low word in 14, high word in 15).
void InstallTimestampLatch(Board& board, uint32_t unit, std::function<uint64_t()> counter);

// Register 76, the sensor power stage (or register 75, the power DAC of the
// IMX4xx boards, which takes the same words): a word with the start bit (16)
// begins a DAC write, and bit 0 of the register then reads 1 (busy) for
// busy_reads reads, or for ever with never_done; a word without it (the
// power-enable mask alone) starts nothing. Words are recorded as written;
// reads are counted.
class PowerStageDac {
 public:
  struct Options {
    int busy_reads = 2;
    bool never_done = false;
  };
  explicit PowerStageDac(const Options& options) : options_(options) {}

  std::vector<uint32_t> words() const;
  int reads() const;
  // The power-enable field (bits 27-31) of the last word written: the
  // supplies switched on now (0 before any word).
  uint32_t power_enable() const;

  // Adds the stage's state to a snapshot under "pwrstage:": "word" (the
  // last word written, whose bits 27-31 are the supplies on), "busy",
  // "busy_reads_left" and the counter "reads". AddStateAs puts the same
  // pieces under another prefix. Takes the stage's mutex only;
  // InstallPowerStageDac adds it as a state source of the board, under
  // "pwrstage:" on register 76 and "pwrstage<register>:" elsewhere.
  void AddState(DeviceState* state) const;
  void AddStateAs(const std::string& prefix, DeviceState* state) const;

  // Behaviour internals.
  void OnWord(uint32_t word);
  uint32_t Status(uint32_t stored);

 private:
  mutable std::mutex lock_;
  Options options_;
  std::vector<uint32_t> words_;
  int reads_ = 0;
  int busy_left_ = 0;
  bool busy_ = false;
};

std::shared_ptr<PowerStageDac> InstallPowerStageDac(Board& board, uint32_t unit,
                                                    const PowerStageDac::Options& options,
                                                    uint32_t register_number = 76);

}  // namespace fakehw
