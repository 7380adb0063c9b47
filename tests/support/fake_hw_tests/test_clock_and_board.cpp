// The per-thread virtual clock and the register board of the hardware kit.
#include <chrono>
#include <thread>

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

}  // namespace
