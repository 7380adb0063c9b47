// CAL locks and the maintenance thread: recursive locks, the temperature
// poll under the transaction lock at most every 500 ms, a prompt stop, and a
// close that never leaves a running thread behind a freed context.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Layers/CAL/CAL_Common.h"
#include "platform/kv_log.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace {

struct PollLog {
  std::mutex mutex;
  std::vector<uint32_t> times;  // the "now" each poll received
  std::atomic<int> count{0};
  HANDLE release = nullptr;     // when set, a poll waits for this event
  std::atomic<bool> returned{false};
};

PollLog* g_poll = nullptr;

GC_ERROR Poll(TAL_Context*, uint32_t now_ms) {
  {
    std::lock_guard<std::mutex> lock(g_poll->mutex);
    g_poll->times.push_back(now_ms);
  }
  g_poll->count.fetch_add(1);
  if (g_poll->release != nullptr) {
    WaitForSingleObject(g_poll->release, INFINITE);
    g_poll->returned = true;
  }
  return GC_ERR_ERROR;  // not examined
}

bool WaitUntil(const std::atomic<int>& counter, int value, uint32_t bound_ms) {
  const DWORD start = GetTickCount();
  while (counter.load() < value) {
    if (GetTickCount() - start > bound_ms) return false;
    Sleep(5);
  }
  return true;
}

class CalThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    g_poll = &poll_;
    CAL_InitContext(cal_.get());
    cal_->TAL_ctx.handlers.DeviceTemperatureControlPoll = Poll;
    cal_->mutex_cal_transaction = CreateMutex(nullptr, 0, nullptr);
    cal_->mutex_cal_buffering = CreateMutex(nullptr, 0, nullptr);
  }
  void TearDown() override {
    if (cal_) CAL_Shutdown(cal_.get());
    if (poll_.release) CloseHandle(poll_.release);
    g_poll = nullptr;
    TraceLevel = saved_;
  }

  std::unique_ptr<CAL_Context> cal_ = std::make_unique<CAL_Context>();
  PollLog poll_;
  uint8_t saved_ = 0;
};

TEST_F(CalThreads, LocksAreRecursiveAndCheckTheirMutex) {
  CAL_Context* c = cal_.get();
  EXPECT_EQ(CAL_LockTransaction(c, "test"), GC_ERR_SUCCESS);
  EXPECT_EQ(CAL_LockTransaction(c, "test"), GC_ERR_SUCCESS);
  EXPECT_EQ(CAL_LockBuffering(c, "test"), GC_ERR_SUCCESS);
  EXPECT_EQ(CAL_UnLockBuffering(c, "test"), GC_ERR_SUCCESS);
  EXPECT_EQ(CAL_UnLockTransaction(c, "test"), GC_ERR_SUCCESS);
  EXPECT_EQ(CAL_UnLockTransaction(c, "test"), GC_ERR_SUCCESS);
  // Releasing a lock this thread does not hold fails.
  EXPECT_EQ(CAL_UnLockTransaction(c, "test"), GC_ERR_ABORT);

  EXPECT_EQ(CAL_LockTransaction(nullptr, "test"), GC_ERR_INVALID_PARAMETER);
  HANDLE saved = c->mutex_cal_buffering;
  c->mutex_cal_buffering = nullptr;
  EXPECT_EQ(CAL_LockBuffering(c, "test"), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CAL_UnLockBuffering(c, "test"), GC_ERR_INVALID_PARAMETER);
  c->mutex_cal_buffering = saved;
}

TEST_F(CalThreads, PollsAtOnceThenAtMostEvery500MsAndStopsPromptly) {
  ASSERT_EQ(CAL_Start(cal_.get()), GC_ERR_SUCCESS);
  ASSERT_TRUE(WaitUntil(poll_.count, 3, 10000));
  EXPECT_EQ(CAL_Stop(cal_.get()), GC_ERR_SUCCESS);
  EXPECT_EQ(cal_->maintenance_thread, nullptr);
  EXPECT_EQ(cal_->maintenance_running, 0);
  std::vector<uint32_t> times;
  {
    std::lock_guard<std::mutex> lock(poll_.mutex);
    times = poll_.times;
  }
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], CAL_TEMPERATURE_POLL_MS) << "poll " << i;
  }
  const int after_stop = poll_.count.load();
  Sleep(2 * CAL_MAINTENANCE_STEP_MS);
  EXPECT_EQ(poll_.count.load(), after_stop);
}

TEST_F(CalThreads, PollWaitsForTheTransactionLock) {
  ASSERT_EQ(CAL_LockTransaction(cal_.get(), "test"), GC_ERR_SUCCESS);
  ASSERT_EQ(CAL_Start(cal_.get()), GC_ERR_SUCCESS);
  Sleep(100);  // the thread's first round is due and waits for the lock
  EXPECT_EQ(poll_.count.load(), 0);
  ASSERT_EQ(CAL_UnLockTransaction(cal_.get(), "test"), GC_ERR_SUCCESS);
  EXPECT_TRUE(WaitUntil(poll_.count, 1, 10000));
  EXPECT_EQ(CAL_Stop(cal_.get()), GC_ERR_SUCCESS);
}

TEST_F(CalThreads, StopWithoutAThreadAnswersAtOnce) {
  EXPECT_EQ(CAL_Stop(cal_.get()), GC_ERR_SUCCESS);
  EXPECT_EQ(CAL_Stop(nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CAL_Start(nullptr), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(CAL_Maintenance_Thread(nullptr),
            reinterpret_cast<void*>(static_cast<intptr_t>(GC_ERR_NOT_INITIALIZED)));
}

TEST_F(CalThreads, ShutdownOutwaitsAStopTimeoutBeforeTheContextCanGo) {
  poll_.release = CreateEvent(nullptr, 1, 0, nullptr);
  ASSERT_EQ(CAL_Start(cal_.get()), GC_ERR_SUCCESS);
  ASSERT_TRUE(WaitUntil(poll_.count, 1, 10000));  // the poll now hangs

  // The stop's 5000 ms wait runs on this thread's virtual clock and so runs
  // out at once; the releaser frees the poll only once that clock has passed
  // the wait, plus a short real margin in which the stop gives up.
  fakehw::VirtualClock clock;
  struct Releaser {
    fakehw::VirtualClock* clock;
    HANDLE event;
    static void* Run(void* self) {
      auto* releaser = static_cast<Releaser*>(self);
      // Bounded, so a stop that never waits cannot hang the test here.
      for (int i = 0; i < 20000 && releaser->clock->Now() < CAL_STOP_WAIT_MS; ++i) Sleep(1);
      Sleep(200);
      SetEvent(releaser->event);
      return nullptr;
    }
  };
  Releaser job{&clock, poll_.release};
  HANDLE releaser = CreateThread(nullptr, 0, Releaser::Run, &job, 0, nullptr);
  ASSERT_NE(releaser, nullptr);

  EXPECT_EQ(CAL_Shutdown(cal_.get()), GC_ERR_TIMEOUT);
  // The thread has finished with the context: it may be freed now.
  EXPECT_TRUE(poll_.returned.load());
  EXPECT_EQ(cal_->maintenance_thread, nullptr);
  EXPECT_EQ(cal_->mutex_cal_transaction, nullptr);
  EXPECT_EQ(cal_->mutex_cal_buffering, nullptr);
  cal_.reset();
  WaitForSingleObject(releaser, INFINITE);
  CloseHandle(releaser);
}

}  // namespace
