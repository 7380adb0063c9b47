// The leader registers of the ZLS camera window: the write and read
// sequences over registers 64, 65 and 66, the full-size and exposure-line
// rules, stalled and failing operations and the logs; the feature flags of
// command 3 and the FPGA's feature word.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/zls_window.h"

namespace test_zls_window_test {
namespace {

using fakehw::Board;
using fakehw::ZlsWindow;
using LeaderWrite = ZlsWindow::LeaderWrite;

constexpr uint32_t kUnit = 4;
constexpr uint32_t kOperation = 64;
constexpr uint32_t kIndex = 65;
constexpr uint32_t kValue = 66;
constexpr int kPollLimit = 1000;

// A board with the window, driven the way the host drives it.
class LeaderWindow {
 public:
  explicit LeaderWindow(const ZlsWindow::Options& options = {})
      : window_(fakehw::InstallZlsWindow(board_, kUnit, options)) {}

  Board& board() { return board_; }
  ZlsWindow& window() { return *window_; }

  // Register 64 := code, then polls it; answers the busy reads seen before
  // it read 0, or -1 when it never did within the poll limit.
  int Operation(uint32_t code) {
    EXPECT_TRUE(board_.WriteReg(kUnit, kOperation, code));
    for (int busy = 0; busy < kPollLimit; ++busy) {
      uint32_t value = 0;
      EXPECT_TRUE(board_.Read(kUnit, kOperation, &value));
      if (value == 0) return busy;
      EXPECT_EQ(value, code);
    }
    return -1;
  }
  void WriteIndexValue(uint32_t index, uint32_t value) {
    EXPECT_TRUE(board_.WriteReg(kUnit, kIndex, index));
    EXPECT_TRUE(board_.WriteReg(kUnit, kValue, value));
  }
  void SetLeader(uint32_t index, uint32_t value) {
    Operation(1);
    WriteIndexValue(index, value);
    Operation(2);
  }
  uint32_t ReadValue() {
    uint32_t value = 0;
    EXPECT_TRUE(board_.Read(kUnit, kValue, &value));
    return value;
  }
  uint32_t SelectAndRead(uint32_t index) {
    EXPECT_TRUE(board_.WriteReg(kUnit, kIndex, index));
    return ReadValue();
  }
  uint32_t GetLeader(uint32_t index) {
    Operation(1);
    Operation(4);
    return SelectAndRead(index);
  }

 private:
  Board board_;
  std::shared_ptr<ZlsWindow> window_;
};

// ---- writes ----

TEST(ZlsLeaderWrite, OpenStageAndCommitStoresTheValueAtTheCommit) {
  LeaderWindow cam;
  EXPECT_EQ(cam.Operation(1), 1);
  cam.WriteIndexValue(7, 42);
  EXPECT_EQ(cam.window().Leader(7), 0u) << "staged, not committed";
  EXPECT_TRUE(cam.window().leader_writes().empty());
  EXPECT_EQ(cam.Operation(2), 1);
  EXPECT_EQ(cam.window().Leader(7), 42u);
  cam.SetLeader(3, 1234);
  cam.SetLeader(7, 43);
  EXPECT_EQ(cam.window().leader_writes(),
            (std::vector<LeaderWrite>{{7, 42}, {3, 1234}, {7, 43}}));
  EXPECT_EQ(cam.window().Leader(7), 43u);
  EXPECT_EQ(cam.window().Leader(3), 1234u);
  EXPECT_EQ(cam.window().operations(), (std::vector<uint32_t>{1, 2, 1, 2, 1, 2}));
  EXPECT_TRUE(cam.window().leader_reads().empty()) << "index writes of a write sequence";
}

// A commit counts only straight after an open: skipping the open, or any
// operation between, leaves the leaders alone.
TEST(ZlsLeaderWrite, CommitWithoutAnOpenStoresNothing) {
  struct Case {
    const char* name;
    std::vector<uint32_t> before;  // operations before the staging
  };
  const Case cases[] = {
      {"no open", {}},
      {"status fetch after the open", {1, 16}},
      {"command after the open", {1, 32}},
      {"leader fetch after the open", {1, 4}},
      {"a finished commit", {1, 2}},
  };
  for (const Case& c : cases) {
    ZlsWindow::Options options;
    options.leaders = {{5, 11}};
    LeaderWindow cam(options);
    for (uint32_t code : c.before) cam.Operation(code);
    cam.window().ClearLeaderLog();
    cam.WriteIndexValue(5, 99);
    cam.Operation(2);
    EXPECT_EQ(cam.window().Leader(5), 11u) << c.name;
    EXPECT_TRUE(cam.window().leader_writes().empty()) << c.name;
  }
}

// 9999 in the width or height stands for the whole sensor; the log keeps
// what the host wrote.
TEST(ZlsLeaderWrite, FullSizeRequestStoresTheSensorSize) {
  struct Case {
    uint32_t index;
    uint32_t written;
    uint32_t stored;
  };
  ZlsWindow::Options options;
  options.full_width = 6200;
  options.full_height = 6100;
  const Case cases[] = {
      {0, 9999, 6200}, {1, 9999, 6100}, {0, 4096, 4096},
      {1, 10000, 10000}, {2, 9999, 9999}, {4, 9999, 9999},
  };
  for (const Case& c : cases) {
    LeaderWindow cam(options);
    cam.SetLeader(c.index, c.written);
    EXPECT_EQ(cam.window().Leader(c.index), c.stored) << c.index << " " << c.written;
    EXPECT_EQ(cam.GetLeader(c.index), c.stored) << c.index << " " << c.written;
    EXPECT_EQ(cam.window().leader_writes(), (std::vector<LeaderWrite>{{c.index, c.written}}));
  }
  LeaderWindow defaults;
  defaults.SetLeader(0, 9999);
  defaults.SetLeader(1, 9999);
  EXPECT_EQ(defaults.window().Leader(0), 6144u);
  EXPECT_EQ(defaults.window().Leader(1), 6144u);
}

// A sensor that bins answers a full-size request with the binned size: the
// integer factors across (leader 6) and down (leader 8), or the fractional
// ones (times 2048 in leaders 23 and 24) while leader 22 is 1. A window
// whose options do not say so keeps the whole sensor.
TEST(ZlsLeaderWrite, FullSizeRequestFollowsTheBinningInForce) {
  struct Case {
    const char* what;
    std::vector<LeaderWrite> binning;  // committed before the requests
    uint32_t width, height;
  };
  const Case cases[] = {
      {"no binning", {}, 6200, 6144},
      {"binning 2 across, 4 down", {{6, 2}, {8, 4}}, 3100, 1536},
      {"factor 1 both ways", {{6, 1}, {8, 1}}, 6200, 6144},
      {"fractional 1.5 across, 2 down", {{22, 1}, {23, 3072}, {24, 4096}}, 4133, 3072},
      {"fractional factors with fractional binning off", {{6, 2}, {22, 0}, {23, 3072}},
       3100, 6144},
  };
  for (const Case& c : cases) {
    ZlsWindow::Options options;
    options.full_width = 6200;
    options.full_height = 6144;
    options.size_follows_binning = true;
    LeaderWindow cam(options);
    for (const LeaderWrite& w : c.binning) cam.SetLeader(w.index, w.value);
    cam.SetLeader(0, 9999);
    cam.SetLeader(1, 9999);
    EXPECT_EQ(cam.GetLeader(0), c.width) << c.what;
    EXPECT_EQ(cam.GetLeader(1), c.height) << c.what;
  }
  LeaderWindow plain;
  plain.SetLeader(6, 2);
  plain.SetLeader(0, 9999);
  EXPECT_EQ(plain.GetLeader(0), 6144u) << "options without the binning rule";
}

// ---- reads ----

TEST(ZlsLeaderRead, FetchThenIndexSelectsTheLeaderOnTheValueRegister) {
  ZlsWindow::Options options;
  options.leaders = {{3, 1234}, {8, 2}};
  LeaderWindow cam(options);
  cam.SetLeader(9, 77);
  EXPECT_EQ(cam.Operation(1), 1);
  EXPECT_EQ(cam.Operation(4), 1);
  EXPECT_EQ(cam.ReadValue(), 77u) << "no index yet: the stored value";
  EXPECT_EQ(cam.SelectAndRead(3), 1234u);
  EXPECT_EQ(cam.SelectAndRead(8), 2u);
  EXPECT_EQ(cam.SelectAndRead(9), 77u);
  EXPECT_EQ(cam.SelectAndRead(50), 0u) << "a leader never set";
  EXPECT_EQ(cam.ReadValue(), 0u) << "reads follow the last index";
  EXPECT_EQ(cam.window().leader_reads(), (std::vector<uint32_t>{3, 8, 9, 50}));
}

TEST(ZlsLeaderRead, ValueReadsAreLiveWhileFetched) {
  LeaderWindow cam;
  cam.Operation(1);
  cam.Operation(4);
  EXPECT_EQ(cam.SelectAndRead(12), 0u);
  cam.window().SetLeader(12, 5);
  EXPECT_EQ(cam.ReadValue(), 5u);
}

// The index must follow the fetch: without the open and fetch (in that
// order) or with an operation after them, 66 keeps the value last written.
TEST(ZlsLeaderRead, IndexOutsideAFetchSelectsNothing) {
  struct Case {
    const char* name;
    std::vector<uint32_t> before;  // operations before the index write
    bool index_first;              // index written before those operations
  };
  const Case cases[] = {
      {"no fetch", {1}, false},
      {"fetch without an open", {4}, false},
      {"index before the fetch", {1, 4}, true},
      {"status fetch after the fetch", {1, 4, 16}, false},
      {"open after the fetch", {1, 4, 1}, false},
  };
  for (const Case& c : cases) {
    ZlsWindow::Options options;
    options.leaders = {{3, 1234}};
    LeaderWindow cam(options);
    ASSERT_TRUE(cam.board().WriteReg(kUnit, kValue, 555));
    if (c.index_first) {
      ASSERT_TRUE(cam.board().WriteReg(kUnit, kIndex, 3));
    }
    for (uint32_t code : c.before) cam.Operation(code);
    if (!c.index_first) {
      ASSERT_TRUE(cam.board().WriteReg(kUnit, kIndex, 3));
    }
    EXPECT_EQ(cam.ReadValue(), 555u) << c.name;
    EXPECT_TRUE(cam.window().leader_reads().empty()) << c.name;
  }
}

// A fetch that ends before the index is written no longer answers leaders.
TEST(ZlsLeaderRead, NextOperationEndsTheFetch) {
  ZlsWindow::Options options;
  options.leaders = {{3, 1234}};
  LeaderWindow cam(options);
  EXPECT_EQ(cam.GetLeader(3), 1234u);
  cam.Operation(16);
  EXPECT_EQ(cam.ReadValue(), 0u) << "back to the stored register";
  EXPECT_EQ(cam.window().leader_reads(), (std::vector<uint32_t>{3}));
}

// ---- operations that finish or stall ----

TEST(ZlsLeaderOperations, EachCodeReadsBackForTheBusyReadsThenZero) {
  for (uint32_t code : {1u, 2u, 4u, 16u, 32u, 64u}) {
    ZlsWindow::Options options;
    options.busy_reads = 3;
    LeaderWindow cam(options);
    EXPECT_EQ(cam.Operation(code), 3) << code;
  }
}

TEST(ZlsLeaderOperations, StalledCodeNeverReadsZeroAndOthersStillFinish) {
  const uint32_t codes[] = {1, 2, 4, 16, 32, 64};
  for (uint32_t stalled : codes) {
    ZlsWindow::Options options;
    options.stall_operation = stalled;
    LeaderWindow cam(options);
    for (uint32_t code : codes) {
      if (code == stalled) continue;
      EXPECT_EQ(cam.Operation(code), 1) << "stalled " << stalled << ", code " << code;
    }
    EXPECT_EQ(cam.Operation(stalled), -1) << stalled;
    EXPECT_EQ(cam.Operation(stalled == 1 ? 2 : 1), 1) << "a new operation replaces it";
  }
}

// A stalled commit still reaches the camera; only the finish is missing.
TEST(ZlsLeaderOperations, StalledCommitStillStoresTheValue) {
  ZlsWindow::Options options;
  options.stall_operation = 2;
  LeaderWindow cam(options);
  cam.Operation(1);
  cam.WriteIndexValue(3, 250);
  EXPECT_EQ(cam.Operation(2), -1);
  EXPECT_EQ(cam.window().Leader(3), 250u);
  EXPECT_EQ(cam.window().leader_writes(), (std::vector<LeaderWrite>{{3, 250}}));
}

// ---- sensor clock and exposure lines ----

TEST(ZlsLeaderLines, ClockAndLineLengthAreLeaders19And20) {
  ZlsWindow::Options options;
  options.leaders = {{19, 1}, {20, 2}, {21, 3}};
  options.sensor_clock_khz = 100000;
  options.line_clocks = 1250;
  LeaderWindow cam(options);
  EXPECT_EQ(cam.GetLeader(19), 100000u);
  EXPECT_EQ(cam.GetLeader(20), 1250u);
  EXPECT_EQ(cam.GetLeader(21), 3u) << "no exposure committed yet";
}

// 100 MHz and 1250 clocks per line: 12.5 us a line, whole lines only; the
// product of the largest exposure and the clock needs more than 32 bits.
TEST(ZlsLeaderLines, CommittedExposureSetsTheLinesInLeader21) {
  struct Case {
    uint32_t exposure_us;
    uint32_t lines;
  };
  const Case cases[] = {
      {1000, 80}, {13, 1}, {12, 0}, {25, 2}, {4000000000u, 320000000u},
  };
  ZlsWindow::Options options;
  options.sensor_clock_khz = 100000;
  options.line_clocks = 1250;
  LeaderWindow cam(options);
  for (const Case& c : cases) {
    cam.SetLeader(2, c.exposure_us);
    EXPECT_EQ(cam.GetLeader(21), c.lines) << c.exposure_us;
    EXPECT_EQ(cam.GetLeader(2), c.exposure_us);
  }
  cam.window().SetLeader(2, 1000);
  EXPECT_EQ(cam.window().Leader(21), 320000000u) << "SetLeader is the camera's own store";
}

TEST(ZlsLeaderLines, WithoutClockOrLineLengthLeader21IsLeftAlone) {
  struct Case {
    uint32_t clock_khz;
    uint32_t line_clocks;
    uint32_t leader19;
    uint32_t leader20;
  };
  const Case cases[] = {{0, 0, 5, 6}, {100000, 0, 100000, 6}, {0, 1250, 5, 1250}};
  for (const Case& c : cases) {
    ZlsWindow::Options options;
    options.leaders = {{19, 5}, {20, 6}, {21, 9}};
    options.sensor_clock_khz = c.clock_khz;
    options.line_clocks = c.line_clocks;
    LeaderWindow cam(options);
    cam.SetLeader(2, 1000);
    EXPECT_EQ(cam.window().Leader(21), 9u) << c.clock_khz << " " << c.line_clocks;
    EXPECT_EQ(cam.window().Leader(19), c.leader19);
    EXPECT_EQ(cam.window().Leader(20), c.leader20);
  }
}

// ---- test-side access and logs ----

TEST(ZlsLeaderLog, SetLeaderIsNotLoggedAndClearingKeepsTheValues) {
  LeaderWindow cam;
  cam.window().SetLeader(0, 9999);
  EXPECT_EQ(cam.window().Leader(0), 9999u) << "no full-size rule for the test's store";
  EXPECT_TRUE(cam.window().leader_writes().empty());
  cam.SetLeader(4, 16);
  EXPECT_EQ(cam.GetLeader(4), 16u);
  EXPECT_EQ(cam.window().leader_writes().size(), 1u);
  EXPECT_EQ(cam.window().leader_reads().size(), 1u);
  cam.window().ClearLeaderLog();
  EXPECT_TRUE(cam.window().leader_writes().empty());
  EXPECT_TRUE(cam.window().leader_reads().empty());
  EXPECT_EQ(cam.window().Leader(4), 16u);
  EXPECT_EQ(cam.window().operations().size(), 4u) << "operations are not the leader log";
  cam.SetLeader(5, 1);
  EXPECT_EQ(cam.window().leader_writes(), (std::vector<LeaderWrite>{{5, 1}}));
}

// The leader registers share the window with the status and command
// channels without disturbing them.
TEST(ZlsLeaderLog, StatusAndCommandChannelsStillWorkBetweenLeaderAccesses) {
  LeaderWindow cam;
  cam.window().SetStatusTemperature(1, -12.5);
  cam.SetLeader(3, 700);
  cam.Operation(1);
  cam.Operation(4);
  EXPECT_EQ(cam.SelectAndRead(3), 700u);
  ASSERT_TRUE(cam.board().WriteReg(kUnit, 70, 1));
  ASSERT_TRUE(cam.board().WriteReg(kUnit, 71, static_cast<uint32_t>(-500)));
  EXPECT_EQ(cam.Operation(32), 1);
  EXPECT_DOUBLE_EQ(cam.window().target_c(), -5.0);
  EXPECT_EQ(cam.Operation(16), 1);
  ASSERT_TRUE(cam.board().WriteReg(kUnit, 67, 1));
  uint32_t status = 0;
  ASSERT_TRUE(cam.board().Read(kUnit, 68, &status));
  EXPECT_EQ(status, static_cast<uint16_t>(-1250));
  EXPECT_EQ(cam.GetLeader(3), 700u);
}

// ---- feature flags ----

// Get command 3 answers the flags as set, whatever they hold; the other
// get commands keep their own answers.
TEST(ZlsFeatureFlags, GetCommandThreeAnswersTheFlagsSet) {
  ZlsWindow::Options options;
  options.feature_flags = 0x01010000;
  options.cpu_firmware_version = 0x0300;
  LeaderWindow cam(options);
  auto get = [&cam](uint32_t command) {
    EXPECT_TRUE(cam.board().WriteReg(kUnit, 70, command));
    EXPECT_EQ(cam.Operation(64), 1);
    uint32_t value = 0;
    EXPECT_TRUE(cam.board().Read(kUnit, 71, &value));
    return value;
  };
  EXPECT_EQ(get(3), 0x01010000u);
  for (uint32_t flags : {0u, 0x4C563355u, 0xFFFF0000u}) {
    cam.window().SetFeatureFlags(flags);
    EXPECT_EQ(get(3), flags);
  }
  EXPECT_EQ(get(2), 0x0300u);
  EXPECT_EQ(get(0), 0u) << "cooling off";
}

TEST(ZlsFeatureFlags, FpgaFeatureWordIsRegister80WhenGiven) {
  struct Case {
    uint32_t features;
    uint32_t found;
  };
  for (const Case c : {Case{0x04080000u, 0x04080000u}, Case{0, 0x77u}}) {
    Board board;
    board.Set(kUnit, 80, 0x77);  // what the board held before
    ZlsWindow::Options options;
    options.fpga_features = c.features;
    fakehw::InstallZlsWindow(board, kUnit, options);
    uint32_t value = 0;
    ASSERT_TRUE(board.Read(kUnit, 80, &value));
    EXPECT_EQ(value, c.found) << c.features;
  }
}

// ---- failing commits ----

// The chosen commit fails as a register write; the others, before and
// after it, go through.
TEST(ZlsLeaderFailure, TheChosenCommitFailsOnceAndStoresNothing) {
  struct Case {
    uint32_t skip;
    uint32_t index;  // kAnyLeader: any
    std::vector<LeaderWrite> logged;
  };
  const uint32_t any = ZlsWindow::kAnyLeader;
  const std::vector<LeaderWrite> all = {{8, 1}, {6, 2}, {8, 3}, {6, 4}};
  for (const Case& c : {Case{0, any, {{6, 2}, {8, 3}, {6, 4}}},
                        Case{2, any, {{8, 1}, {6, 2}, {6, 4}}},
                        Case{1, 6, {{8, 1}, {6, 2}, {8, 3}}},
                        Case{0, 8, {{6, 2}, {8, 3}, {6, 4}}},
                        Case{5, any, all}}) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " index " << c.index);
    LeaderWindow cam;
    cam.window().FailLeaderCommit(c.skip, c.index);
    for (const LeaderWrite& w : all) {
      cam.Operation(1);
      cam.WriteIndexValue(w.index, w.value);
      const bool failing = std::find(c.logged.begin(), c.logged.end(), w) == c.logged.end();
      EXPECT_EQ(cam.board().WriteReg(kUnit, kOperation, 2), !failing);
    }
    EXPECT_EQ(cam.window().leader_writes(), c.logged);
  }
}

TEST(ZlsLeaderFailure, AFailedCommitLeavesTheLeaderAndTheOtherOperations) {
  LeaderWindow cam;
  cam.SetLeader(15, 1);
  cam.window().FailLeaderCommit(0, 15);
  cam.Operation(1);
  cam.WriteIndexValue(15, 0);
  EXPECT_FALSE(cam.board().WriteReg(kUnit, kOperation, 2));
  EXPECT_EQ(cam.window().Leader(15), 1u);
  // The window still works: the open stays, a new commit goes through.
  EXPECT_EQ(cam.Operation(2), 1);
  EXPECT_EQ(cam.window().Leader(15), 0u);
  EXPECT_EQ(cam.window().LeaderWritesTo(15), (std::vector<uint32_t>{1, 0}));
}

}  // namespace
}  // namespace test_zls_window_test
