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
// and may call back into the board.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace fakehw {

class VirtualClock;

class Board {
 public:
  using OnWriteFn = std::function<void(Board& board, uint32_t value)>;
  using OnReadFn = std::function<uint32_t(Board& board, uint32_t stored)>;
  using ActionFn = std::function<void(Board& board)>;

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

  // One behaviour of each kind per register; a new one replaces the old.
  void OnWrite(uint32_t unit, uint32_t address, OnWriteFn behaviour);
  void OnRead(uint32_t unit, uint32_t address, OnReadFn behaviour);
  // Runs action ms milliseconds from now on the board's clock.
  void After(uint32_t ms, ActionFn action);
  // Runs the delayed actions that are due (accesses do this themselves).
  void RunDue();

  // Delayed actions follow this clock from now on (its listener runs them as
  // it advances). Detach before the clock ends.
  void AttachClock(VirtualClock* clock);
  void DetachClock();
  uint32_t Now() const;

  // The next count accesses of the given kind to the register fail.
  void FailNext(uint32_t unit, uint32_t address, Access access, int count = 1);
  void Remove();
  bool removed() const;

  std::vector<Write> write_log() const;
  // Values written to one register, in order.
  std::vector<uint32_t> WritesTo(uint32_t unit, uint32_t address) const;
  void ClearLog();

  std::recursive_mutex& lock() const { return lock_; }

 private:
  using Key = std::pair<uint32_t, uint32_t>;
  struct Failure {
    Access access;
    int count;
  };
  struct Pending {
    uint32_t due;
    uint64_t order;
    ActionFn action;
  };
  bool TakeFailure(const Key& key, Access access);
  void RunDueLocked(uint32_t now);

  mutable std::recursive_mutex lock_;
  std::map<Key, uint32_t> values_;
  std::map<Key, OnWriteFn> on_write_;
  std::map<Key, OnReadFn> on_read_;
  std::map<Key, Failure> failures_;
  std::vector<Pending> pending_;
  uint64_t next_order_ = 0;
  std::vector<Write> log_;
  bool removed_ = false;
  VirtualClock* clock_ = nullptr;
  int listener_ = 0;
};

}  // namespace fakehw
