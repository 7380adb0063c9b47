// The exposure-burst unit on register 73: the word as written and read, and
// the busy bits 25 and 26 that the writes (or a test) start on the board's
// clock.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os_layer.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/burst_unit.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_burst_unit_test {
namespace {

using fakehw::Board;
using fakehw::BurstUnit;
using fakehw::kBurstEndBusy;
using fakehw::kBurstSetupBusy;
using fakehw::kBurstUnitNeverClears;
using fakehw::VirtualClock;

constexpr uint32_t kUnit = 4;
constexpr uint32_t kReg = fakehw::kBurstUnitRegister;
constexpr uint32_t kBothBusy = kBurstSetupBusy | kBurstEndBusy;

// A board on a virtual clock with the unit installed.
class BurstBoard {
 public:
  explicit BurstBoard(const BurstUnit::Options& options = {}, uint32_t start_ms = 0)
      : clock_(start_ms) {
    board_.AttachClock(&clock_);
    unit_ = fakehw::InstallBurstUnit(board_, kUnit, options);
  }
  ~BurstBoard() { board_.DetachClock(); }

  uint32_t Read() {
    uint32_t value = 0xDEADBEEFu;
    EXPECT_TRUE(board_.Read(kUnit, kReg, &value));
    return value;
  }
  void Write(uint32_t value) { EXPECT_TRUE(board_.WriteReg(kUnit, kReg, value)); }
  // The busy bits of mask read at each millisecond from now on, for ms
  // milliseconds (the first read at once).
  std::vector<bool> BusyOver(uint32_t mask, uint32_t ms) {
    std::vector<bool> seen;
    for (uint32_t i = 0; i < ms; ++i) {
      seen.push_back((Read() & mask) != 0);
      clock_.Advance(1);
    }
    return seen;
  }

  Board& board() { return board_; }
  VirtualClock& clock() { return clock_; }
  BurstUnit& unit() { return *unit_; }

 private:
  VirtualClock clock_;
  Board board_;
  std::shared_ptr<BurstUnit> unit_;
};

// n true values, then false up to size.
std::vector<bool> SetFor(uint32_t n, uint32_t size) {
  std::vector<bool> v(size, false);
  for (uint32_t i = 0; i < n && i < size; ++i) v[i] = true;
  return v;
}

// ---- the word ----

TEST(BurstUnit, ReadsAnswerBitZeroAndTheCountOfTheLastWordWithTheTriggerNumber) {
  struct Case {
    const char* what;
    uint32_t written;
    uint32_t trigger;
    uint32_t read;
    bool on;
    uint32_t count;
  };
  const Case cases[] = {
      {"bursts of 5", 2 * 5 + 1, 0, 11, true, 5},
      {"bursts of 4095", 2 * 4095 + 1, 0, 0x1FFF, true, 4095},
      {"the end word", 2, 0, 2, false, 1},
      {"bits above the count are not kept", 0xFFFFFFFFu, 0, 0x1FFF, true, 4095},
      {"the trigger number in bits 13-24", 11, 0xABC, (0xABCu << 13) | 11, true, 5},
      {"the trigger number keeps 12 bits", 2, 0x1001, (1u << 13) | 2, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BurstBoard b;
    b.unit().SetTriggerNumber(c.trigger);
    b.Write(c.written);
    EXPECT_EQ(c.read, b.Read());
    EXPECT_EQ(c.on, b.unit().burst_on());
    EXPECT_EQ(c.count, b.unit().count());
    EXPECT_EQ(std::vector<uint32_t>{c.written}, b.unit().words());
    EXPECT_EQ(std::vector<uint32_t>{c.written}, b.board().WritesTo(kUnit, kReg));
  }
}

TEST(BurstUnit, ByDefaultNoWriteMakesItBusy) {
  BurstBoard b;
  EXPECT_EQ(0u, b.Read());
  for (uint32_t word : {11u, 2u, 601u, 2u}) {
    b.Write(word);
    EXPECT_EQ(0u, b.Read() & kBothBusy) << word;
  }
  EXPECT_EQ(5, b.unit().reads());
  EXPECT_EQ(0, b.unit().busy_reads());
}

// ---- the busy bits ----

TEST(BurstUnit, EachBusyBitFollowsTheWritesThatStartIt) {
  struct Case {
    const char* what;
    BurstUnit::Options options;
    uint32_t start_ms;
    uint32_t word;
    uint32_t bit;         // the bit the word starts
    uint32_t set_for_ms;  // reads from the write on that show it
  };
  const Case cases[] = {
      {"set-up: bit 25", {.setup_busy_ms = 3, .end_busy_ms = 7}, 100, 11, kBurstSetupBusy, 3},
      {"end: bit 26", {.setup_busy_ms = 3, .end_busy_ms = 7}, 100, 2, kBurstEndBusy, 7},
      {"one millisecond", {.setup_busy_ms = 1, .end_busy_ms = 0}, 0, 601, kBurstSetupBusy, 1},
      {"across the clock's wrap",
       {.setup_busy_ms = 4, .end_busy_ms = 0},
       0xFFFFFFFEu,
       11,
       kBurstSetupBusy,
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BurstBoard b(c.options, c.start_ms);
    b.Write(c.word);
    const uint32_t other = kBothBusy & ~c.bit;
    EXPECT_EQ(SetFor(c.set_for_ms, c.set_for_ms + 3), b.BusyOver(c.bit, c.set_for_ms + 3));
    b.Write(c.word);
    EXPECT_EQ(SetFor(0, c.set_for_ms + 3), b.BusyOver(other, c.set_for_ms + 3))
        << "the other bit stays clear";
    // The word itself reads as written whatever is busy.
    EXPECT_EQ(c.word & 0x1FFFu, b.Read() & 0x1FFFu);
  }
}

TEST(BurstUnit, ALaterWriteStartsTheBusyTimeAgain) {
  BurstBoard b({.setup_busy_ms = 5, .end_busy_ms = 0});
  b.Write(11);
  b.clock().Advance(4);
  EXPECT_NE(0u, b.Read() & kBurstSetupBusy);
  b.Write(13);  // set up again 4 ms later: busy for 5 ms from here
  EXPECT_EQ(SetFor(5, 7), b.BusyOver(kBurstSetupBusy, 7));
  // An end word neither starts bit 25 nor stops it.
  b.Write(11);
  b.Write(2);
  EXPECT_EQ(SetFor(5, 6), b.BusyOver(kBurstSetupBusy, 6));
}

TEST(BurstUnit, ABusyTimeThatNeverClearsOutlastsAnyPoll) {
  BurstBoard b({.setup_busy_ms = 0, .end_busy_ms = kBurstUnitNeverClears});
  b.Write(11);
  EXPECT_EQ(0u, b.Read() & kBothBusy) << "no busy time for a set-up";
  b.Write(2);
  b.clock().Advance(60000);
  EXPECT_EQ(kBurstEndBusy, b.Read() & kBothBusy);
  // Options changed while installed take the next write.
  b.unit().SetOptions({.setup_busy_ms = 2, .end_busy_ms = 0});
  b.Write(11);
  EXPECT_EQ(kBothBusy, b.Read() & kBothBusy);
  b.clock().Advance(2);
  EXPECT_EQ(kBurstEndBusy, b.Read() & kBothBusy);
}

TEST(BurstUnit, HoldSetsOrClearsTheChosenBitsFromNow) {
  struct Case {
    const char* what;
    uint32_t mask;
    uint32_t ms;
    std::vector<bool> setup;  // bit 25 at 0, 1, 2, 3 ms
    std::vector<bool> end;    // bit 26 likewise
  };
  const Case cases[] = {
      {"bit 25 for 2 ms", kBurstSetupBusy, 2, SetFor(2, 4), SetFor(0, 4)},
      {"bit 26 for 3 ms", kBurstEndBusy, 3, SetFor(0, 4), SetFor(3, 4)},
      {"both for good", kBothBusy, kBurstUnitNeverClears, SetFor(4, 4), SetFor(4, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BurstBoard b({}, 50);
    b.unit().Hold(c.mask, c.ms);
    std::vector<bool> setup;
    std::vector<bool> end;
    for (int i = 0; i < 4; ++i) {
      const uint32_t word = b.Read();
      setup.push_back((word & kBurstSetupBusy) != 0);
      end.push_back((word & kBurstEndBusy) != 0);
      b.clock().Advance(1);
    }
    EXPECT_EQ(c.setup, setup);
    EXPECT_EQ(c.end, end);
  }

  // A hold of 0 clears a bit held for good; a write without a busy time
  // leaves a hold as it is.
  BurstBoard b;
  b.unit().Hold(kBothBusy, kBurstUnitNeverClears);
  b.Write(11);
  b.Write(2);
  EXPECT_EQ(kBothBusy, b.Read() & kBothBusy);
  b.unit().Hold(kBurstEndBusy, 0);
  EXPECT_EQ(kBurstSetupBusy, b.Read() & kBothBusy);
}

// The product's wait: read, and while the bit is set sleep 1 ms and read
// again (the sleep advances the thread's virtual clock).
TEST(BurstUnit, APollWithMillisecondPausesSeesTheBitClearAfterItsTime) {
  BurstBoard b({.setup_busy_ms = 3, .end_busy_ms = 0});
  b.Write(11);
  const uint64_t slept = b.clock().slept_ms();
  uint32_t word = b.Read();
  while ((word & kBurstSetupBusy) != 0 && b.clock().slept_ms() - slept < 100) {
    Sleep(1);
    word = b.Read();
  }
  EXPECT_EQ(0u, word & kBurstSetupBusy);
  EXPECT_EQ(3u, b.clock().slept_ms() - slept);
  EXPECT_EQ(4, b.unit().reads());
  EXPECT_EQ(3, b.unit().busy_reads());
}

}  // namespace
}  // namespace test_burst_unit_test
