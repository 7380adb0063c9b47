#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/kv_log.h"

namespace kv_log_test {

namespace {

// Restores the logger's globals whatever a test did to them.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    saved_enabled_ = kvAPI_LogEnabled;
  }
  void TearDown() override {
    TraceLevel = saved_level_;
    kvAPI_LogEnabled = saved_enabled_;
  }

  static std::string LogAt(uint8_t severity, const char* text) {
    ::testing::internal::CaptureStderr();
    KV_LOG(severity, "%s", text);
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  uint8_t saved_level_ = 0;
  uint8_t saved_enabled_ = 0;
};

TEST_F(LoggerTest, InitialStateShowsWarningsAndAbove) {
  // The globals start at level 2 with output on; no other test in this
  // process leaves them changed (the fixture restores them).
  EXPECT_EQ(GetTraceLevel(), KV_DL_WARNING);
  EXPECT_EQ(kvAPI_LogEnabled, 1);
  EXPECT_EQ(LogAt(KV_DL_TRACE, "trace\n"), "");
  EXPECT_EQ(LogAt(KV_DL_WARNING, "warn\n"), "kvAPI: warn\n");
}

struct GateCase {
  int32_t level;
  uint8_t severity;
  bool shown;
};

TEST_F(LoggerTest, MessageShownOnlyWhenTraceLevelAtMostSeverity) {
  const GateCase cases[] = {
      {0, KV_DL_DETAIL, true},    {0, KV_DL_FATAL, true},
      {1, KV_DL_DETAIL, false},   {1, KV_DL_TRACE, true},
      {2, KV_DL_TRACE, false},    {2, KV_DL_WARNING, true},
      {3, KV_DL_WARNING, false},  {3, KV_DL_ERROR, true},
      {4, KV_DL_ERROR, false},    {4, KV_DL_FATAL, true},
      {5, KV_DL_FATAL, false},    {100, KV_DL_FATAL, false},
      {-1, KV_DL_FATAL, false},
  };
  for (const GateCase& c : cases) {
    SetTraceLevel(c.level);
    std::string out = LogAt(c.severity, "message\n");
    EXPECT_EQ(out, c.shown ? "kvAPI: message\n" : "")
        << "level " << c.level << " severity " << int(c.severity);
  }
}

TEST_F(LoggerTest, SetTraceLevelKeepsLowEightBits) {
  const std::pair<int32_t, uint8_t> cases[] = {
      {100, 100}, {-1, 255}, {256, 0}, {258, 2}, {4, 4}};
  for (const auto& [set, expected] : cases) {
    SetTraceLevel(set);
    EXPECT_EQ(GetTraceLevel(), expected) << set;
    EXPECT_EQ(TraceLevel, expected) << set;
  }
}

TEST_F(LoggerTest, DisableSilencesUntilOneEnable) {
  SetTraceLevel(0);
  kvAPI_LogDisable();
  kvAPI_LogDisable();
  EXPECT_EQ(LogAt(KV_DL_FATAL, "hidden\n"), "");
  kvAPI_LogEnable();
  EXPECT_EQ(LogAt(KV_DL_FATAL, "shown\n"), "kvAPI: shown\n");
}

TEST_F(LoggerTest, FormatsArgumentsAndAddsNoNewline) {
  ::testing::internal::CaptureStderr();
  kvAPI_Log("value %d in %s", 42, "fn");
  kvAPI_Log("next\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kvAPI: value 42 in fnkvAPI: next\n");
}

TEST_F(LoggerTest, TraceCameraContextPrintsNothing) {
  SetTraceLevel(0);
  int context = 0;
  ::testing::internal::CaptureStderr();
  TraceCameraContext("file.cpp", 10, "fn", "GETCAMCONTEXT", &context, &context);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The level and the output switch are changed by a caller while camera
// threads log (the status thread of an initialised legacy camera, the
// acquisition workers): those threads read them without a lock. Under the
// thread sanitizer a plain read here is reported as a race.
TEST_F(LoggerTest, LevelAndSwitchChangeWhileAnotherThreadLogs) {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> passes{0};
  std::thread logger([&] {
    KvLogQuietScope quiet;  // reads both globals, prints nothing
    while (!stop.load()) {
      KV_LOG(KV_DL_DETAIL, "tick\n");
      passes.fetch_add(1);
    }
  });
  while (passes.load() == 0) std::this_thread::yield();
  for (int32_t i = 0; i < 2000; ++i) {
    SetTraceLevel(i % 5);
    if (i % 2 == 0) kvAPI_LogDisable(); else kvAPI_LogEnable();
  }
  stop.store(true);
  logger.join();
  EXPECT_EQ(GetTraceLevel(), 1999 % 5);
  EXPECT_EQ(kvAPI_LogEnabled, 1);
  EXPECT_EQ(LogAt(KV_DL_FATAL, "after\n"), "kvAPI: after\n");
}

}  // namespace

}  // namespace kv_log_test
