/*
 * Checks the Win32-style layer of events, mutexes, threads, waits and ticks on a POSIX system.
 * WaitForSingleObject is the common thread: it consumes an auto-reset event, takes a mutex and
 * joins a thread, so many checks depend on the order of the waits before them. Gate events and
 * helper threads put an object into a known state first, and handles are closed once the helpers
 * using them are done. Short sleeps only give other threads time to act, while longer timeouts
 * keep a broken wait from hanging the run.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace os_layer_test {

namespace {

// ---- helpers ----

struct HandleCloser {
  // Closed when the scope ends, also after a failed ASSERT returns early. Tests declare the closer
  // ahead of the threads that use the handle and join those before leaving.
  HANDLE handle;
  ~HandleCloser() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

// Lets a test choose a thread's return value through its argument.
void* ReturnArgument(void* argument) { return argument; }

// A thread body that blocks until its gate event is set, then returns 7.
void* WaitForGateThenReturn7(void* gate) {
  // Use a manual-reset event as the gate: once set it stays set, so the thread passes even if it
  // arrives late.
  WaitForSingleObject(static_cast<HANDLE>(gate), INFINITE);
  return reinterpret_cast<void*>(uintptr_t{7});
}

// Holds a mutex on another thread until told to let go.
class ForeignOwner {
 public:
  // Returns only when the worker really holds the mutex, so the caller can rely on it being taken.
  // The worker also does the release, since a mutex can be released only by its owner.
  explicit ForeignOwner(HANDLE mutex) : mutex_(mutex) {
    worker_ = std::thread([this] {
      WaitForSingleObject(mutex_, INFINITE);
      locked_ = true;
      while (!release_) Sleep(1);
      ReleaseMutex(mutex_);
    });
    while (!locked_) Sleep(1);
  }
  // Joining after raising the flag means the mutex is free once the destructor returns.
  ~ForeignOwner() {
    release_ = true;
    worker_.join();
  }

 private:
  HANDLE mutex_;
  std::atomic<bool> locked_{false};
  std::atomic<bool> release_{false};
  std::thread worker_;
};

// ---- wait results ----

TEST(WaitForSingleObject, ResultsPerObjectState) {
  HANDLE set_auto = CreateEvent(nullptr, FALSE, TRUE, nullptr);
  HANDLE reset_auto = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE set_manual = CreateEvent(nullptr, TRUE, TRUE, nullptr);
  HANDLE free_mutex = CreateMutex(nullptr, FALSE, nullptr);
  HANDLE held_mutex = CreateMutex(nullptr, FALSE, nullptr);
  HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE running = CreateThread(nullptr, 0, WaitForGateThenReturn7, gate, 0, nullptr);
  HANDLE ended = CreateThread(nullptr, 0, ReturnArgument, nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(ended, INFINITE), WAIT_OBJECT_0);
  // Held by pointer so that the mutex can be let go before its handle is closed below.
  auto owner = std::make_unique<ForeignOwner>(held_mutex);

  // The rows run in order and build on each other. The first wait uses up set_auto, so the second
  // row times out; the two free_mutex rows leave this thread owning it twice.
  struct Case {
    const char* what;
    HANDLE handle;
    DWORD timeout;
    DWORD expected;
  } cases[] = {
      {"set auto event", set_auto, 0, WAIT_OBJECT_0},
      {"auto event after a successful wait", set_auto, 0, WAIT_TIMEOUT},
      {"reset auto event, short wait", reset_auto, 30, WAIT_TIMEOUT},
      {"set manual event", set_manual, 0, WAIT_OBJECT_0},
      {"manual event stays set", set_manual, 0, WAIT_OBJECT_0},
      {"manual event still set", set_manual, 20, WAIT_OBJECT_0},
      {"free mutex", free_mutex, 0, WAIT_OBJECT_0},
      {"mutex held by this thread (recursive)", free_mutex, 0, WAIT_OBJECT_0},
      {"mutex held by another thread", held_mutex, 0, WAIT_TIMEOUT},
      {"mutex held by another thread, short wait", held_mutex, 30, WAIT_TIMEOUT},
      {"running thread", running, 0, WAIT_TIMEOUT},
      {"running thread, short wait", running, 30, WAIT_TIMEOUT},
      {"ended thread", ended, 0, WAIT_OBJECT_0},
      {"ended thread again", ended, 100, WAIT_OBJECT_0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WaitForSingleObject(c.handle, c.timeout), c.expected) << c.what;
  }

  // Cleared so that the EINVAL checked below must come from this call.
  errno = 0;
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  EXPECT_EQ(errno, EINVAL);

  // One release for each of the two successful waits in the table; a mutex that is still held
  // cannot be closed.
  ReleaseMutex(free_mutex);
  ReleaseMutex(free_mutex);
  // The thread ends only after the gate is set, and waiting for it here makes sure that nothing
  // uses the gate when it is closed.
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(running, INFINITE), WAIT_OBJECT_0);
  owner.reset();  // lets go of held_mutex
  for (HANDLE h : {set_auto, reset_auto, set_manual, free_mutex, held_mutex, gate,
                   running, ended}) {
    EXPECT_TRUE(CloseHandle(h));
  }
}

TEST(WaitForSingleObject, TimedWaitLastsAtLeastItsTimeout) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HandleCloser closer{event};
  for (DWORD timeout : {1u, 15u, 120u}) {
    // The unsigned difference stays right if the 32-bit tick count wraps between the two readings.
    DWORD start = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(event, timeout), WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount() - start, timeout);
  }
}

TEST(WaitForSingleObject, ZeroTimeoutOnResetEventDoesNotBlock) {
  // Even a long series of tests of a reset event finishes promptly; the bound
  // is generous and only catches a wait that blocks for its full interval.
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HandleCloser closer{event};
  DWORD start = GetTickCount();
  // The bound of 5000 ms for 100 waits allows 50 ms each on average.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_LT(GetTickCount() - start, 5000u);
}

// ---- events ----

TEST(Events, SettingTwiceLetsOneWaitThrough) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HandleCloser closer{event};
  // An event is a flag, not a counter: the second set finds it already set and adds nothing, so
  // the first wait uses it up.
  EXPECT_TRUE(SetEvent(event));
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Events, ResetLeavesEventNonSignalled) {
  // Created set, so the timeout proves that the reset took effect for both kinds of event.
  for (BOOL manual : {FALSE, TRUE}) {
    HANDLE event = CreateEvent(nullptr, manual, TRUE, nullptr);
    HandleCloser closer{event};
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "manual " << manual;
    EXPECT_TRUE(ResetEvent(event)) << "resetting a reset event succeeds";
  }
}

TEST(Events, ResetWhileAWaiterBlocksStillResets) {
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HandleCloser closer{event};
  std::atomic<bool> waiting{false};
  // Starts at a number that is neither of the accepted results, so a waiter that stored nothing is
  // noticed.
  std::atomic<DWORD> waiter_result{12345};
  std::thread waiter([&] {
    waiting = true;
    // The reset may win the race and leave the waiter blocked; the 400 ms limit then ends it,
    // which is why both outcomes are accepted.
    waiter_result = WaitForSingleObject(event, 400);
  });
  while (!waiting) Sleep(1);
  // waiting is set just before the wait call, so this pause gives the thread time to block inside
  // it.
  Sleep(20);
  SetEvent(event);
  // A reset that reports success must leave the event reset, whether or not
  // the blocked waiter has passed yet.
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  waiter.join();
  EXPECT_TRUE(waiter_result == WAIT_OBJECT_0 || waiter_result == WAIT_TIMEOUT);
}

TEST(Events, AutoResetReleasesOneWaiterPerSet) {
  HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HandleCloser closer{event};
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, 5000) == WAIT_OBJECT_0) ++passed;
    });
  }
  // After each set the loop waits up to five seconds for the next waiter. The extra 30 ms gives a
  // second one, wrongly released by the same set, time to show up in the count.
  for (int round = 1; round <= 3; ++round) {
    SetEvent(event);
    DWORD start = GetTickCount();
    while (passed < round && GetTickCount() - start < 5000) Sleep(1);
    Sleep(30);
    EXPECT_EQ(passed.load(), round) << "one waiter per SetEvent";
  }
  for (std::thread& t : waiters) t.join();
  // Three sets released three waiters, so no signal may be left over.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

TEST(Events, ManualResetReleasesEveryWaiter) {
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HandleCloser closer{event};
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(event, 5000) == WAIT_OBJECT_0) ++passed;
    });
  }
  Sleep(20);
  // One set must release all four, and it remains set for any waiter that had not yet started
  // waiting.
  SetEvent(event);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(passed.load(), 4);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "stays set";
}

TEST(Events, CallsOnNullOrWrongHandleFail) {
  HANDLE mutex = CreateMutex(nullptr, FALSE, nullptr);
  HandleCloser closer{mutex};
  errno = 0;
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(ResetEvent(nullptr));
  // A valid handle of the wrong kind must be refused as well, so the layer has to check what a
  // handle refers to.
  EXPECT_FALSE(SetEvent(mutex));
  EXPECT_FALSE(ReleaseMutex(nullptr));
  EXPECT_FALSE(CloseHandle(nullptr));
}

TEST(Events, UnsupportedArgumentsAreLoggedAndIgnored) {
  uint8_t saved = TraceLevel;
  SetTraceLevel(3);
  int dummy = 0;
  ::testing::internal::CaptureStderr();
  // The non-null attributes pointer is the unsupported part. The other arguments still count: the
  // event is created set, as the zero-timeout wait below confirms.
  HANDLE event = CreateEvent(&dummy, FALSE, TRUE, nullptr);
  HANDLE mutex = CreateMutex(&dummy, FALSE, nullptr);
  std::string log = ::testing::internal::GetCapturedStderr();
  // Restored before the checks, so a failed ASSERT cannot leave the changed level to later tests.
  TraceLevel = saved;
  EXPECT_EQ(log,
            "kvAPI: Unsupported arguments passed to CreateEvent\n"
            "kvAPI: Unsupported arguments passed to CreateMutex\n");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_TRUE(CloseHandle(mutex));
}

// ---- mutexes ----

TEST(Mutexes, SameNameGivesSameHandleUntilLastClose) {
  HANDLE first = CreateMutex(nullptr, FALSE, "test_same_name");
  // The TRUE asks for ownership, but the mutex exists already. The test takes it from another
  // thread because this one would succeed even as owner, ownership being recursive.
  HANDLE second = CreateMutex(nullptr, TRUE, "test_same_name");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // The initial-owner argument of the second open is ignored.
  std::thread other([&] { EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
                          ReleaseMutex(first); });
  other.join();
  EXPECT_TRUE(CloseHandle(first));
  // Still usable through the remaining reference.
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(second));
  EXPECT_TRUE(CloseHandle(second));
  // The name is free again: a new open makes a fresh, unowned mutex.
  HANDLE third = CreateMutex(nullptr, FALSE, "test_same_name");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(WaitForSingleObject(third, 0), WAIT_OBJECT_0);
  ReleaseMutex(third);
  EXPECT_TRUE(CloseHandle(third));
}

TEST(Mutexes, EveryNameIsFoundAgainHoweverManyExist) {
  uint8_t saved = TraceLevel;
  SetTraceLevel(0);
  ::testing::internal::CaptureStderr();
  std::vector<HANDLE> handles;
  for (int i = 0; i < 40; ++i) {
    handles.push_back(CreateMutex(nullptr, FALSE, ("many_" + std::to_string(i)).c_str()));
    ASSERT_NE(handles.back(), nullptr);
  }
  for (int i = 0; i < 40; ++i) {
    // Each repeated open adds a reference that is closed at once, so the handle in the vector
    // remains the last one.
    HANDLE again = CreateMutex(nullptr, FALSE, ("many_" + std::to_string(i)).c_str());
    EXPECT_EQ(again, handles[i]) << "name " << i;
    EXPECT_TRUE(CloseHandle(again));
  }
  // The captured text is fetched after both loops, so a message from either creating or finding a
  // name would fail the test.
  std::string log = ::testing::internal::GetCapturedStderr();
  TraceLevel = saved;
  EXPECT_EQ(log, "") << "no name is dropped, so nothing is reported";
  for (HANDLE h : handles) EXPECT_TRUE(CloseHandle(h));
}

TEST(Mutexes, NamedMutexSharedBetweenThreadsSerialisesThem) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  // Deliberately not atomic: the mutex alone protects it, and lost updates would leave the total
  // below 4 * 2000 = 8000.
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Every thread opens the mutex by name instead of sharing a handle, so exclusion depends on
      // the name leading to the same object.
      HANDLE mutex = CreateMutex(nullptr, FALSE, "test_shared_counter");
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(WaitForSingleObject(mutex, 10000), WAIT_OBJECT_0);
        int64_t seen = counter;
        // Yielding between the read and the write invites another thread in at the point where a
        // missing lock would lose an update.
        if (i % 100 == 0) Sleep(0);
        counter = seen + 1;
        ASSERT_TRUE(ReleaseMutex(mutex));
      }
      CloseHandle(mutex);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

TEST(Mutexes, RecursiveOwnershipAndRelease) {
  // Ownership count through the test: creation makes it 1, the wait 2, the first release 1, the
  // second 0. A failed release or close leaves it unchanged.
  HANDLE mutex = CreateMutex(nullptr, TRUE, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // second level
  // Tries the mutex on a new thread, because a wait on this one would merely add a level. A
  // successful try is released again, so the probe leaves the state as it was.
  auto other_can_take = [&] {
    DWORD r = 0;
    std::thread t([&] {
      r = WaitForSingleObject(mutex, 0);
      if (r == WAIT_OBJECT_0) ReleaseMutex(mutex);
    });
    t.join();
    return r == WAIT_OBJECT_0;
  };
  EXPECT_FALSE(other_can_take());
  std::thread stranger([&] {
    // errno is separate for each thread, so it has to be cleared and checked inside this one.
    errno = 0;
    EXPECT_FALSE(ReleaseMutex(mutex)) << "only the owner releases";
    EXPECT_EQ(errno, EPERM);
  });
  stranger.join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(other_can_take()) << "still held once";
  EXPECT_FALSE(CloseHandle(mutex)) << "a held mutex is not destroyed";
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(other_can_take());
  EXPECT_FALSE(ReleaseMutex(mutex)) << "no ownership left";
  EXPECT_TRUE(CloseHandle(mutex));
}

TEST(Mutexes, WaiterGetsMutexWhenOwnerReleases) {
  HANDLE mutex = CreateMutex(nullptr, TRUE, nullptr);
  HandleCloser closer{mutex};
  std::atomic<DWORD> result{12345};
  std::thread waiter([&] {
    result = WaitForSingleObject(mutex, 10000);
    if (result == WAIT_OBJECT_0) ReleaseMutex(mutex);
  });
  Sleep(30);
  // The starting value is still there, so the wait has not returned while this thread owns the
  // mutex.
  EXPECT_EQ(result.load(), 12345u) << "still waiting while held";
  ReleaseMutex(mutex);
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0);
}

// ---- threads ----

TEST(Threads, ExitCodeIsLow32BitsOfReturnValue) {
  // On 64-bit systems the upper half is non-zero, so the test can see it being cut off:
  // 0x12345678ABCDEF01 becomes 0xABCDEF01.
  const uintptr_t value = sizeof(uintptr_t) == 8 ? uintptr_t(0x12345678ABCDEF01ull) : 0xABCDEF01u;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, ReturnArgument,
                               reinterpret_cast<void*>(value), 0, &id);
  ASSERT_NE(thread, nullptr);
  // The call that first finds the thread ended delivers its code and joins it, so the code can be
  // read only once. A thread that returned 259 itself would look as if it were still running.
  DWORD code = 0;
  // Poll until the thread has ended; 259 while it runs.
  while (GetExitCodeThread(thread, &code) && code == STILL_ACTIVE) Sleep(1);
  EXPECT_EQ(code, 0xABCDEF01u);
  EXPECT_FALSE(GetExitCodeThread(thread, &code)) << "joined by the previous call";
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, RunningThreadReportsStillActiveThenItsCode) {
  HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HandleCloser closer{gate};
  HANDLE thread = CreateThread(nullptr, 0, WaitForGateThenReturn7, gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // A wait that times out must not join the thread, or the successful wait and exit below could
  // not follow.
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT) << "timed join runs out";
  SetEvent(gate);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
  // A successful wait uses up the join, and with it the chance to read the exit code. Callers who
  // need the code must ask for it before waiting.
  EXPECT_FALSE(GetExitCodeThread(thread, &code)) << "joined by the wait";
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, ConcurrentWaitersAllSeeTheEnd) {
  HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HandleCloser closer{gate};
  HANDLE thread = CreateThread(nullptr, 0, WaitForGateThenReturn7, gate, 0, nullptr);
  // A POSIX thread can be joined only once, so the layer has to pass the result of one join on to
  // the other waiters.
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0) ++ended;
    });
  }
  Sleep(10);
  SetEvent(gate);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_TRUE(CloseHandle(thread));
}

TEST(Threads, ClosingARunningThreadLetsItFinish) {
  HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HandleCloser closer{gate};
  // Static because a lambda that captures nothing is needed as the start function, and because the
  // thread may outlive the test if the wait below runs out.
  static std::atomic<bool> finished{false};
  // Cleared again for runs that repeat the test in one process.
  finished = false;
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* g) -> void* {
        WaitForSingleObject(static_cast<HANDLE>(g), INFINITE);
        finished = true;
        return nullptr;
      },
      gate, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(gate);
  // With the handle gone the thread cannot be waited for, so the flag is polled. Once it is set
  // the thread has left its wait, and the gate can be closed.
  DWORD start = GetTickCount();
  while (!finished && GetTickCount() - start < 10000) Sleep(1);
  EXPECT_TRUE(finished.load());
}

TEST(Threads, NullStartFunctionIsRefused) {
  errno = 0;
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Threads, PriorityMapping) {
  // Runs on a thread of its own so the test process keeps its policy.
  std::thread worker([] {
    EXPECT_FALSE(SetThreadPriority(nullptr, 3)) << "no policy for 3";
    EXPECT_FALSE(SetThreadPriority(nullptr, -3));
    EXPECT_EQ(GetThreadPriority(nullptr), 0);
    EXPECT_TRUE(SetThreadPriority(nullptr, -15));
    EXPECT_EQ(GetThreadPriority(nullptr), -15) << "batch policy";
    // The call succeeds although 1 is not kept: it selects the time-sharing policy, which reads
    // back as 0.
    EXPECT_TRUE(SetThreadPriority(nullptr, 1));
    EXPECT_EQ(GetThreadPriority(nullptr), 0) << "time-sharing has one level";
    // Real-time policies need a permission the test may not have.
    for (int priority : {2, 15}) {
      uint8_t saved = TraceLevel;
      SetTraceLevel(2);
      ::testing::internal::CaptureStderr();
      BOOL ok = SetThreadPriority(nullptr, priority);
      std::string log = ::testing::internal::GetCapturedStderr();
      TraceLevel = saved;
      // Either outcome is valid, depending on the user's limits, but the log must match: silent on
      // success, this one message on failure.
      if (ok) {
        EXPECT_EQ(GetThreadPriority(nullptr), priority);
        EXPECT_EQ(log, "");
      } else {
        EXPECT_EQ(log,
                  "kvAPI: Failed to change thread scheduler, check user limit "
                  "for realtime priority.\n");
      }
      // Back to time-sharing, so the next priority starts from the same policy.
      SetThreadPriority(nullptr, 0);
    }
  });
  worker.join();
}

TEST(Threads, PriorityOfJoinedThreadIsUnknown) {
  HANDLE thread = CreateThread(nullptr, 0, ReturnArgument, nullptr, 0, nullptr);
  // The wait has joined the thread, so there is no longer a thread whose priority could be read or
  // set, even though the handle is still open.
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_FALSE(SetThreadPriority(thread, 0));
  EXPECT_TRUE(CloseHandle(thread));
}

// ---- ticks and sleeps ----

void IgnoreSignal(int) {}

TEST(Sleep, SignalsDoNotShortenIt) {
  struct sigaction action {};
  struct sigaction previous {};
  // A handler is required because the default action of SIGUSR1 ends the process.
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: nanosleep sees EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  pthread_t sleeper = pthread_self();
  std::atomic<bool> stop{false};
  std::thread signaller([&] {
    // Up to ten signals at 10 ms intervals, aimed at the sleeping thread itself, fall within the
    // 120 ms sleep. A sleep that stopped at the first would last about 10 ms.
    for (int i = 0; i < 10 && !stop; ++i) {
      Sleep(10);
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  DWORD start = GetTickCount();
  Sleep(120);
  DWORD elapsed = GetTickCount() - start;
  // The signaller is joined before the old action is restored; a late signal could otherwise meet
  // the default action and end the process.
  stop = true;
  signaller.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(elapsed, 120u);
}

TEST(Sleep, ZeroOnlyYieldsAndTickCountNeverGoesBack) {
  DWORD previous = GetTickCount();
  for (int i = 0; i < 1000; ++i) {
    Sleep(0);
    DWORD now = GetTickCount();
    // The unsigned difference accepts a wrap but not a step back: from 0xFFFFFFFF to 1 gives 2,
    // while from 10 to 9 gives 0xFFFFFFFF and fails.
    ASSERT_LT(now - previous, 0x80000000u) << "monotonic";
    previous = now;
  }
  DWORD start = GetTickCount();
  Sleep(25);
  EXPECT_GE(GetTickCount() - start, 25u);
}

}  // namespace

}  // namespace os_layer_test
