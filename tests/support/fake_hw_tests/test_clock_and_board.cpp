// The per-thread virtual clock and the register board of the hardware kit.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os_layer.h"
#include "platform/timeout_timer.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace {

using fakehw::Board;
using fakehw::VirtualClock;

TEST(VirtualClock, TimeoutPollInSleepStepsEndsAtTheVirtualExpiry) {
  const auto wall_start = std::chrono::steady_clock::now();
  VirtualClock clock(1000);
  TimeoutTimer timer;
  TimeoutTimer_Start(&timer, 5000);
  while (!TimeoutTimer_IsExpired(&timer)) Sleep(1);
  EXPECT_EQ(1000u + 5001u, GetTickCount());
  EXPECT_EQ(5001u, clock.slept_ms());
  EXPECT_EQ(5001u, clock.sleep_calls());
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - wall_start)
                           .count();
  RecordProperty("wall_ms", static_cast<int>(wall_ms));
}

TEST(VirtualClock, YieldingWaitsEndOnTheVirtualClock) {
  VirtualClock clock(0);
  EXPECT_EQ(0u, SleepYieldMs(10));
  EXPECT_EQ(11u, GetTickCount());  // first reading more than 10 ms after the start
  Sleep(0);
  EXPECT_EQ(12u, GetTickCount());
  clock.Advance(100);
  EXPECT_EQ(112u, GetTickCount());
}

TEST(VirtualClock, OtherThreadsAndHandleWaitsKeepTheRealClock) {
  VirtualClock clock(0);
  uint32_t other_elapsed = 0;
  std::chrono::milliseconds other_wall{0};
  std::thread other([&] {
    const auto start = std::chrono::steady_clock::now();
    const DWORD tick = GetTickCount();
    Sleep(50);
    other_elapsed = GetTickCount() - tick;
    other_wall = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  });
  other.join();
  EXPECT_GE(other_elapsed, 50u);
  EXPECT_GE(other_wall.count(), 50);
  EXPECT_EQ(0u, GetTickCount());  // the other thread's sleep did not move ours

  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 20));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(0u, GetTickCount());
  CloseHandle(event);
}

// A paced clock: the product's wait for a thread of its own on this thread's
// clock (a yielding loop with a 10 s time-out) ends because the thread
// started, not because virtual time ran out; a sleep still passes twenty
// times faster than real time, and a poll on a handle that measures on the
// clock ends when its real time is up.
TEST(VirtualClock, PacedClockGivesRealThreadsTheirTimeAndMovesWithRealTime) {
  constexpr uint32_t kPaceUs = 50;
  VirtualClock clock(0, kPaceUs);
  std::atomic<bool> running{false};
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    running = true;
  });
  const DWORD begin = GetTickCount();
  bool timed_out = false;
  while (!running.load()) {
    if (GetTickCount() - begin > 10000) {
      timed_out = true;
      break;
    }
    Sleep(0);
  }
  worker.join();
  EXPECT_FALSE(timed_out) << "the wait gave up after " << GetTickCount() - begin << " ms";

  const auto wall_start = std::chrono::steady_clock::now();
  const DWORD before_sleep = GetTickCount();
  Sleep(2000);
  const auto wall = std::chrono::steady_clock::now() - wall_start;
  EXPECT_GE(GetTickCount() - before_sleep, 2000u);
  EXPECT_GE(wall, std::chrono::milliseconds(2000 * kPaceUs / 1000));
  EXPECT_LT(wall, std::chrono::milliseconds(2000));

  // A poll loop that never sleeps: only real time moves the clock on.
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, event);
  const DWORD poll_begin = GetTickCount();
  int polls = 0;
  while (GetTickCount() - poll_begin < 30 && polls < 100000) {
    WaitForSingleObject(event, 1);
    ++polls;
  }
  CloseHandle(event);
  EXPECT_GE(GetTickCount() - poll_begin, 30u);
  EXPECT_LT(polls, 100000);
}

TEST(VirtualClock, EndingTheClockRestoresTheRealOne) {
  const DWORD before = GetTickCount();
  {
    VirtualClock clock(7);
    EXPECT_EQ(7u, GetTickCount());
    {
      VirtualClock inner(500);
      EXPECT_EQ(500u, GetTickCount());
    }
    EXPECT_EQ(7u, GetTickCount());
  }
  EXPECT_LT(GetTickCount() - before, 60000u);
}

TEST(Board, RegistersRoundTripPerUnitAndAddress) {
  Board board;
  uint32_t value = 1;
  ASSERT_TRUE(board.Read(4, 10, &value));
  EXPECT_EQ(0u, value);
  ASSERT_TRUE(board.WriteReg(4, 10, 0xDEADBEEF));
  ASSERT_TRUE(board.WriteReg(0, 10, 5));
  ASSERT_TRUE(board.Read(4, 10, &value));
  EXPECT_EQ(0xDEADBEEFu, value);
  ASSERT_TRUE(board.Read(0, 10, &value));
  EXPECT_EQ(5u, value);
  EXPECT_EQ((std::vector<uint32_t>{0xDEADBEEF}), board.WritesTo(4, 10));
  ASSERT_EQ(2u, board.write_log().size());
  EXPECT_EQ(0u, board.write_log()[1].unit);
}

TEST(Board, BehavioursRunOnWriteOnReadAndLater) {
  VirtualClock clock(0);
  Board board;
  board.AttachClock(&clock);
  // A busy bit: writing 1 to register 2 sets bit 8 of register 3, which
  // clears 5 ms later; reads of register 3 also show bit 0.
  board.OnWrite(0, 2, [](Board& b, uint32_t v) {
    if (v != 1) return;
    b.Set(0, 3, 0x100);
    b.After(5, [](Board& later) { later.Set(0, 3, 0); });
  });
  board.OnRead(0, 3, [](Board&, uint32_t stored) { return stored | 1u; });
  ASSERT_TRUE(board.WriteReg(0, 2, 1));
  uint32_t value = 0;
  int polls = 0;
  for (;;) {
    ASSERT_TRUE(board.Read(0, 3, &value));
    if ((value & 0x100) == 0) break;
    ++polls;
    Sleep(1);
  }
  EXPECT_EQ(5, polls);
  EXPECT_EQ(5u, GetTickCount());
  EXPECT_EQ(1u, value);
  board.DetachClock();
}

TEST(Board, DelayedActionsRunInDueOrderAsTheClockPasses) {
  VirtualClock clock(0);
  Board board;
  board.AttachClock(&clock);
  std::vector<int> order;
  board.After(3, [&](Board&) { order.push_back(3); });
  board.After(1, [&](Board&) { order.push_back(1); });
  board.After(3, [&](Board&) { order.push_back(4); });
  Sleep(2);
  EXPECT_EQ((std::vector<int>{1}), order);
  Sleep(10);
  EXPECT_EQ((std::vector<int>{1, 3, 4}), order);
  board.DetachClock();
}

TEST(Board, InjectedFailuresAndRemoval) {
  Board board;
  board.Set(0, 1, 9);
  board.FailNext(0, 1, Board::Access::kRead, 2);
  uint32_t value = 0;
  EXPECT_FALSE(board.Read(0, 1, &value));
  EXPECT_TRUE(board.WriteReg(0, 1, 10));  // writes are not affected
  EXPECT_FALSE(board.Read(0, 1, &value));
  EXPECT_TRUE(board.Read(0, 1, &value));
  EXPECT_EQ(10u, value);
  board.FailNext(0, 1, Board::Access::kWrite);
  EXPECT_FALSE(board.WriteReg(0, 1, 11));
  EXPECT_EQ(10u, board.Get(0, 1));
  EXPECT_EQ(1u, board.WritesTo(0, 1).size());  // refused writes are not logged
  board.Remove();
  EXPECT_TRUE(board.removed());
  EXPECT_FALSE(board.Read(0, 1, &value));
  EXPECT_FALSE(board.WriteReg(0, 2, 1));
}

// A behaviour may replace or remove behaviours, its own among them, while it
// runs; the running one must stay intact until it returns (its captured state
// is read after the change, so a freed behaviour shows under the sanitizers).
TEST(Board, BehavioursMayReplaceOrRemoveThemselvesWhileRunning) {
  struct Case {
    const char* name;
    // Installs on register (0, 1) a write behaviour that changes the board's
    // behaviours as it runs and records into seen.
    void (*install)(Board& board, std::vector<std::string>* seen);
    std::vector<std::string> expected;  // after writes of 1 then 2 to (0, 1)
    uint32_t expected_read;             // Read(0, 2) afterwards
  };
  const Case cases[] = {
      {"replaces itself",
       [](Board& board, std::vector<std::string>* seen) {
         const std::string tag(64, 'a');  // on the heap
         board.OnWrite(0, 1, [seen, tag](Board& b, uint32_t v) {
           b.OnWrite(0, 1, [seen](Board&, uint32_t w) {
             seen->push_back("new " + std::to_string(w));
           });
           seen->push_back(tag.substr(0, 3) + " " + std::to_string(v));
         });
       },
       {"aaa 1", "new 2"},
       0},
      {"removes itself",
       [](Board& board, std::vector<std::string>* seen) {
         const std::string tag(64, 'r');
         board.OnWrite(0, 1, [seen, tag](Board& b, uint32_t v) {
           b.OnWrite(0, 1, nullptr);
           seen->push_back(tag.substr(0, 3) + " " + std::to_string(v));
         });
       },
       {"rrr 1"},
       0},
      {"removes a read behaviour and adds registers",
       [](Board& board, std::vector<std::string>* seen) {
         board.OnRead(0, 2, [](Board&, uint32_t) { return 77u; });
         const std::string tag(64, 'x');
         board.OnWrite(0, 1, [seen, tag](Board& b, uint32_t v) {
           b.OnRead(0, 2, {});
           for (uint32_t a = 100; a < 400; ++a) b.Set(7, a, a);  // the board grows
           seen->push_back(tag.substr(0, 3) + " " + std::to_string(v));
         });
       },
       {"xxx 1", "xxx 2"},
       0},
      {"a read behaviour replaces itself",
       [](Board& board, std::vector<std::string>* seen) {
         const std::string tag(64, 'q');
         board.OnRead(0, 2, [seen, tag](Board& b, uint32_t stored) {
           b.OnRead(0, 2, [](Board&, uint32_t) { return 5u; });
           seen->push_back(tag.substr(0, 3));
           return stored + 1;
         });
       },
       {},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    std::vector<std::string> seen;
    c.install(board, &seen);
    ASSERT_TRUE(board.WriteReg(0, 1, 1));
    ASSERT_TRUE(board.WriteReg(0, 1, 2));
    EXPECT_EQ(c.expected, seen);
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), board.WritesTo(0, 1));
    EXPECT_EQ(2u, board.Get(0, 1));
    uint32_t value = 99;
    ASSERT_TRUE(board.Read(0, 2, &value));
    ASSERT_TRUE(board.Read(0, 2, &value));
    EXPECT_EQ(c.expected_read, value);
  }
}

// The log keeps every accepted write in order however long it grows, and a
// cleared log starts again empty. The counts straddle the sizes at which the
// log takes more storage.
TEST(Board, WriteLogKeepsEveryWriteInOrderAcrossGrowthAndClearing) {
  auto write_many = [](Board& board, uint32_t count, uint32_t base) {
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_TRUE(board.WriteReg(i % 3, 40 + i % 5, base + i));
    }
  };
  auto expect_log = [](const Board& board, uint32_t count, uint32_t base) {
    const std::vector<Board::Write> log = board.write_log();
    ASSERT_EQ(count, log.size());
    EXPECT_EQ(count, board.write_count());
    for (uint32_t i = 0; i < count; ++i) {
      if (log[i].unit != i % 3 || log[i].address != 40 + i % 5 || log[i].value != base + i) {
        ADD_FAILURE() << "record " << i << " is (" << log[i].unit << ", " << log[i].address
                      << ", " << log[i].value << ")";
        return;
      }
    }
    // Register (1, 41) takes the writes i with i % 15 == 1.
    std::vector<uint32_t> expected;
    for (uint32_t i = 1; i < count; i += 15) expected.push_back(base + i);
    EXPECT_EQ(expected, board.WritesTo(1, 41));
  };
  for (uint32_t count : {0u, 1u, 4095u, 4096u, 4097u, 8191u, 8192u, 8193u, 20000u}) {
    SCOPED_TRACE(count);
    Board board;
    write_many(board, count, 1000);
    expect_log(board, count, 1000);
    board.ClearLog();
    expect_log(board, 0, 0);
    write_many(board, count / 2 + 3, 500000);
    expect_log(board, count / 2 + 3, 500000);
  }
}

// Writers on several threads, one thread swapping the behaviour they run and
// one reading the log: every write is logged once and in each writer's order,
// and runs exactly one behaviour.
TEST(Board, ConcurrentWritesSwapsAndLogReadsStayConsistent) {
  constexpr uint32_t kWriters = 4;
  constexpr uint32_t kWrites = 1500;
  Board board;
  std::atomic<uint32_t> ran_a{0};
  std::atomic<uint32_t> ran_b{0};
  board.OnWrite(0, 9, [&](Board&, uint32_t) { ran_a.fetch_add(1); });
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2 == 0) {
        board.OnWrite(0, 9, [&](Board&, uint32_t) { ran_b.fetch_add(1); });
      } else {
        board.OnWrite(0, 9, [&](Board&, uint32_t) { ran_a.fetch_add(1); });
      }
      std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      const size_t seen = board.write_log().size();
      EXPECT_LE(seen, kWriters * kWrites);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (uint32_t t = 0; t < kWriters; ++t) {
    writers.emplace_back([&board, t] {
      for (uint32_t i = 0; i < kWrites; ++i) board.WriteReg(0, 9, (t << 24) | i);
    });
  }
  for (std::thread& w : writers) w.join();
  stop.store(true);
  swapper.join();
  reader.join();

  EXPECT_EQ(kWriters * kWrites, ran_a.load() + ran_b.load());
  const std::vector<Board::Write> log = board.write_log();
  ASSERT_EQ(kWriters * kWrites, log.size());
  std::vector<uint32_t> next(kWriters, 0);
  for (const Board::Write& w : log) {
    const uint32_t t = w.value >> 24;
    ASSERT_LT(t, kWriters);
    ASSERT_EQ(next[t], w.value & 0xFFFFFFu) << "writer " << t << " out of order";
    ++next[t];
  }
}

// ---- the clock manager's port ----

// Writes port registers through registers 16 and 17 as the product does
// (keep-mask 0).
void WritePort(Board& board, uint32_t unit,
               const std::vector<std::pair<uint32_t, uint32_t>>& writes) {
  for (const auto& [address, value] : writes) {
    ASSERT_TRUE(board.WriteReg(unit, 16, value));
    ASSERT_TRUE(board.WriteReg(unit, 17, address * 4 + 3));
  }
}

TEST(ClockManagerPort, OutputFrequencyFollowsTheProgrammedDividers) {
  // D 5, M 24 (VCO 1200 MHz from 250): output 0 divides by 16, output 1 by
  // 6, output 2 is bypassed, output 3 divides by 7 (odd: high 3, low 4).
  const std::vector<std::pair<uint32_t, uint32_t>> whole = {
      {0x16, 0x2083}, {0x14, 0x30C}, {0x15, 0x0000}, {0x08, 0x208}, {0x09, 0x0000},
      {0x0A, 0x0C3},  {0x0B, 0x0000}, {0x0C, 0x041}, {0x0D, 0x0040}, {0x0E, 0x0C4},
      {0x0F, 0x0080}};
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> extra;
    uint32_t output;
    double mhz;
  };
  const Case cases[] = {
      {"output 0", {}, 0, 75.0},
      {"output 1", {}, 1, 200.0},
      {"bypassed output", {}, 2, 1200.0},
      {"odd divider", {}, 3, 1200.0 / 7},
      {"output 0 fraction", {{0x09, (5u << 12) | 0x800}}, 0, 1200.0 / 16.625},
      {"fraction bit clear", {{0x09, 5u << 12}}, 0, 75.0},
      {"feedback fraction", {{0x15, (3u << 12) | 0x800}}, 1, 250.0 * 24.375 / 5 / 6},
      {"divider bypassed", {{0x16, 0x1000}}, 1, 1000.0},
      {"no such output", {}, 7, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board board;
    auto port = fakehw::InstallClockManagerPort(board, 4, {});
    WritePort(board, 4, whole);
    WritePort(board, 4, c.extra);
    EXPECT_NEAR(port->OutputMhz(c.output, 250.0), c.mhz, 1e-9);
  }
  // Nothing programmed yet: no frequency.
  Board board;
  auto port = fakehw::InstallClockManagerPort(board, 4, {});
  EXPECT_EQ(port->OutputMhz(0, 250.0), 0.0);
}


// ---- device id latches and the power stage's enable ----

std::vector<uint32_t> LatchedWords(Board& board, const std::vector<uint32_t>& addresses) {
  std::vector<uint32_t> words;
  for (uint32_t address : addresses) {
    uint32_t value = 0xDEADBEEFu;
    EXPECT_TRUE(board.Read(0, address, &value));
    words.push_back(value);
  }
  return words;
}

TEST(DeviceIdLatch, TheWideLatchShowsItsFourWordsAfterTheDelayAndAnyWriteClearsThem) {
  VirtualClock clock(0);
  Board board;
  board.AttachClock(&clock);
  const std::vector<uint32_t> registers = {12, 13, 84, 85};
  board.Set(0, 84, 0xAAAA);  // a stale word
  fakehw::InstallWideDeviceIdLatch(board, 0, {4, 3, 2, 1}, 20);

  ASSERT_TRUE(board.WriteReg(0, 12, 1));
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), LatchedWords(board, registers));
  clock.Advance(19);
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), LatchedWords(board, registers));
  clock.Advance(1);
  EXPECT_EQ((std::vector<uint32_t>{4, 3, 2, 1}), LatchedWords(board, registers));

  // Another value clears the words and latches nothing.
  ASSERT_TRUE(board.WriteReg(0, 12, 2));
  clock.Advance(40);
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), LatchedWords(board, registers));
  board.DetachClock();
}

TEST(DeviceIdLatch, TheTwoWordLatchLeavesRegisters84And85Alone) {
  VirtualClock clock(0);
  Board board;
  board.AttachClock(&clock);
  board.Set(0, 84, 0x55);
  board.Set(0, 85, 0x66);
  fakehw::InstallDeviceIdLatch(board, 0, 0x1122334455667788ull, 5);
  ASSERT_TRUE(board.WriteReg(0, 12, 1));
  EXPECT_EQ((std::vector<uint32_t>{0, 0, 0x55, 0x66}), LatchedWords(board, {12, 13, 84, 85}));
  clock.Advance(5);
  EXPECT_EQ((std::vector<uint32_t>{0x55667788u, 0x11223344u, 0x55, 0x66}),
            LatchedWords(board, {12, 13, 84, 85}));
  board.DetachClock();
}

TEST(PowerStageDac, PowerEnableIsTheFieldOfTheLastWordWritten) {
  Board board;
  auto dac = fakehw::InstallPowerStageDac(board, 4, {});
  EXPECT_EQ(0u, dac->power_enable()) << "nothing written yet";
  struct Case {
    uint32_t word;
    uint32_t enable;
  };
  // Enable words alone, a DAC word (start bit, channel 2) carrying enable 0,
  // and the widest field.
  for (const Case& c : {Case{6u << 27, 6}, Case{0x10000u + (2u << 17) + 0x1234u, 0},
                        Case{2u << 27, 2}, Case{31u << 27 | 0x10001u, 31}, Case{0, 0}}) {
    SCOPED_TRACE(c.word);
    ASSERT_TRUE(board.WriteReg(4, 76, c.word));
    EXPECT_EQ(c.enable, dac->power_enable());
  }
}

}  // namespace
