// The flash file system's operating-system port: mutex hooks with their
// messages, the engine's lock helper, the error log, the clock and the
// byte-string routines.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "zt40/src/os_api.h"

namespace os_api_test {

namespace {

// Runs the port's hooks and helpers directly and compares both their return codes and the exact
// text they write to stderr. StderrOf carries most log checks: it captures while the lambda runs,
// and the lambda stores the call's result in a variable of the test, so one call yields both. The
// mutex tests work on a slot that OS_Mutex_Create fills and OS_Mutex_Destroy empties, while the
// lock tests reach the same hooks through a context's mutex fields. Captures must not nest,
// because the test framework allows one stderr capture at a time.
std::string StderrOf(const std::function<void()>& run) {
  testing::internal::CaptureStderr();
  run();
  return testing::internal::GetCapturedStderr();
}

// ---- mutex hooks ----

struct NoSlotCase {
  const char* hook;
  std::function<uint32_t()> call;
  // The complete expected output, compared for equality: the line number counts, and so does the
  // missing newline at the end.
  const char* log;
};

TEST(FfsOsMutexHooks, EveryHookRefusesAMissingSlotWithItsLogLine) {
  const std::vector<NoSlotCase> cases = {
      {"create", [] { return OS_Mutex_Create(nullptr, 0, nullptr); },
       "ffs: zt40/src/os_api|Line 58|Call OS_Mutex_Create| ERROR: mutex_ptr is NULL"},
      {"destroy", [] { return OS_Mutex_Destroy(nullptr); },
       "ffs: zt40/src/os_api|Line 77|Call OS_Mutex_Destroy| ERROR: mutex_ptr is NULL"},
      {"pend", [] { return OS_Mutex_Pend(nullptr, OS_WAIT_FOREVER); },
       "ffs: zt40/src/os_api|Line 92|Call OS_Mutex_Pend| ERROR: mutex_ptr is NULL"},
      {"release", [] { return OS_Mutex_Release(nullptr); },
       "ffs: zt40/src/os_api|Line 116|Call OS_Mutex_Release| ERROR: mutex_ptr is NULL"},
  };
  for (const NoSlotCase& c : cases) {
    uint32_t result = 99;
    // The hook runs inside StderrOf, so result is already set when the next line checks it.
    EXPECT_EQ(StderrOf([&] { result = c.call(); }), c.log) << c.hook;
    EXPECT_EQ(result, OS_HOOK_FAILURE) << c.hook;
  }
}

TEST(FfsOsMutexHooks, RecursiveMutexLifecycle) {
  HANDLE slot = nullptr;
  // Fatal on failure, because the rest of the test needs a real handle in the slot.
  ASSERT_EQ(OS_Mutex_Create(&slot, 0, nullptr), OS_HOOK_SUCCESS);
  ASSERT_NE(slot, nullptr);
  // Recursive: the holder may pend again, and must release as often.
  EXPECT_EQ(OS_Mutex_Pend(&slot, OS_WAIT_FOREVER), OS_HOOK_SUCCESS);
  EXPECT_EQ(OS_Mutex_Pend(&slot, OS_WAIT_FOREVER), OS_HOOK_SUCCESS);
  EXPECT_EQ(OS_Mutex_Release(&slot), OS_HOOK_SUCCESS);
  EXPECT_EQ(OS_Mutex_Release(&slot), OS_HOOK_SUCCESS);
  // One release too many is refused by the operating system.
  uint32_t result = 99;
  // Two pends were matched by two releases, so this third one finds no ownership left. It also
  // shows that creating the mutex does not leave the creator holding it.
  EXPECT_EQ(StderrOf([&] { result = OS_Mutex_Release(&slot); }),
            "ffs: zt40/src/os_api|Line 127|Call OS_Mutex_Release| ERROR: ReleaseMutex failed");
  EXPECT_EQ(result, OS_HOOK_FAILURE);
  EXPECT_EQ(OS_Mutex_Destroy(&slot), OS_HOOK_SUCCESS);
  EXPECT_EQ(slot, nullptr);
}

TEST(FfsOsMutexHooks, PendThatTimesOutLogsMutexTimeout) {
  HANDLE slot = nullptr;
  ASSERT_EQ(OS_Mutex_Create(&slot, 0, nullptr), OS_HOOK_SUCCESS);
  std::promise<void> held;
  std::promise<void> done;
  // A second thread has to hold the mutex: it is recursive, so a pend by the holding thread itself
  // would succeed instead of timing out.
  std::thread holder([&] {
    OS_Mutex_Pend(&slot, OS_WAIT_FOREVER);
    held.set_value();
    done.get_future().wait();
    // Released on the thread that pended, since a Windows mutex belongs to its owning thread.
    OS_Mutex_Release(&slot);
  });
  // Without this wait the main thread could pend first and get the mutex.
  held.get_future().wait();
  uint32_t result = 99;
  EXPECT_EQ(StderrOf([&] { result = OS_Mutex_Pend(&slot, 0); }),
            "ffs: zt40/src/os_api|Line 104|Call OS_Mutex_Pend| ERROR: Mutex timeout");
  EXPECT_EQ(result, OS_HOOK_FAILURE);
  // Lets the holder release and end; join would block forever without it. The slot is destroyed
  // only after the join because the holder still uses it by reference.
  done.set_value();
  holder.join();
  OS_Mutex_Destroy(&slot);
}

// An empty slot used to answer success, and the caller ran without a lock.
TEST(FfsOsMutexHooks, EmptySlotFailsInsteadOfRunningUnlocked) {
  // Here the slot's address is valid but its handle is null, which gives a different message from
  // a null slot pointer: no "ffs: " prefix, and a closing newline.
  HANDLE slot = nullptr;
  uint32_t pend = 99;
  uint32_t release = 99;
  EXPECT_EQ(StderrOf([&] { pend = OS_Mutex_Pend(&slot, OS_WAIT_FOREVER); }),
            "Uninitialized mutex used in OS_Mutex_Pend\n");
  EXPECT_EQ(StderrOf([&] { release = OS_Mutex_Release(&slot); }),
            "Uninitialized mutex used in OS_Mutex_Release\n");
  EXPECT_EQ(pend, OS_HOOK_FAILURE);
  EXPECT_EQ(release, OS_HOOK_FAILURE);
}

// The engine's lock helper turns a mutex that is not there (the volume's
// mutexes exist only while it is mounted) into "not mounted".
TEST(FfsEngineLock, UnmountedContextFailsTheCallWithNotMounted) {
  // Nothing creates the context's mutexes here, so the helper reaches OS_Mutex_Pend with an empty
  // slot, as the logged text shows.
  auto context = std::make_unique<MFM_Context>();
  uint32_t status = 0;
  EXPECT_EQ(StderrOf([&] { status = MFM_Lock(&context->pbt_lock); }),
            "Uninitialized mutex used in OS_Mutex_Pend\n");
  EXPECT_EQ(status, MFM_ERR_NOT_MOUNTED);
  EXPECT_EQ(StderrOf([&] { status = MFM_Unlock(&context->pbt_lock); }),
            "Uninitialized mutex used in OS_Mutex_Release\n");
  EXPECT_EQ(status, MFM_ERR_NOT_MOUNTED);
}

TEST(FfsEngineLock, MountedContextLocksAndExcludesOtherThreads) {
  auto context = std::make_unique<MFM_Context>();
  // Creating this one mutex is enough for the lock helper to succeed; no volume is mounted.
  ASSERT_EQ(OS_Mutex_Create(&context->dlt_lock, 0, nullptr), OS_HOOK_SUCCESS);
  ASSERT_EQ(MFM_Lock(&context->dlt_lock), MFM_OK);
  ASSERT_EQ(MFM_Lock(&context->dlt_lock), MFM_OK);  // recursive
  std::atomic<bool> other_got_it{false};
  // The capture spans the thread's whole life, from before its start until after the join, so its
  // timeout message is complete when read.
  testing::internal::CaptureStderr();
  std::thread other([&] {
    other_got_it = OS_Mutex_Pend(&context->dlt_lock, 0) == OS_HOOK_SUCCESS;
    // Gives the mutex back if exclusion ever failed, so the thread does not end while owning it.
    if (other_got_it) OS_Mutex_Release(&context->dlt_lock);
  });
  other.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ffs: zt40/src/os_api|Line 104|Call OS_Mutex_Pend| ERROR: Mutex timeout");
  EXPECT_FALSE(other_got_it);
  EXPECT_EQ(MFM_Unlock(&context->dlt_lock), MFM_OK);
  EXPECT_EQ(MFM_Unlock(&context->dlt_lock), MFM_OK);
  OS_Mutex_Destroy(&context->dlt_lock);
}

// ---- error log and clock ----

TEST(FfsErrorLog, PrefixAndFormOfTheEngineErrorLog) {
  EXPECT_EQ(StderrOf([] { ffs_printf("value %d\n", 7); }), "ffs: value 7\n");
  // Unlike the ffs_printf case, whose newline comes from its format, this line ends without one.
  EXPECT_EQ(StderrOf([] { ffs_log_error("a/b/source", 12, "Call_Name", "went wrong"); }),
            "ffs: a/b/source|Line 12|Call Call_Name| ERROR: went wrong");
}

TEST(FfsClock, ReportsSecondsSince1970AndSuccess) {
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  uint32_t now = 0;
  // Called through the hook table; the two readings of std::time bracket the result, so a second
  // ticking over during the test does no harm.
  EXPECT_EQ(g_OS_Hooks.get_time(&now), OS_HOOK_SUCCESS);
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// ---- byte strings ----

TEST(FfsStrings, BoundedCopyWritesAtMostCountPlusOneBytes) {
  struct Case {
    const char* source;
    // Limits the characters copied, not the terminator: "abcdef" with 3 writes "abc" plus a zero,
    // 4 bytes, so a destination needs count + 1.
    uint32_t count;
    const char* expected;
    size_t touched;  // bytes written, terminator included
  };
  const std::vector<Case> cases = {
      {"abcdef", 3, "abc", 4},
      {"ab", 5, "ab", 3},  // no padding after the terminator
      {"abc", 0, "", 1},
      {"abc", 3, "abc", 4},
  };
  for (const Case& c : cases) {
    char buffer[12];
    // A known fill makes stray writes visible: for "ab" with count 5, bytes 3 to 11 must still be
    // 0x5A, whereas strncpy would have zeroed bytes 3 and 4.
    std::memset(buffer, 0x5A, sizeof(buffer));
    OS_StrNCopy(buffer, c.source, c.count);
    EXPECT_STREQ(buffer, c.expected) << c.source << "/" << c.count;
    for (size_t i = c.touched; i < sizeof(buffer); ++i) {
      EXPECT_EQ(buffer[i], 0x5A) << c.source << "/" << c.count << " byte " << i;
    }
  }
}

TEST(FfsStrings, ComparisonsAnswerTheDifferenceOfTheFirstDifferingBytes) {
  EXPECT_EQ(OS_StrCmp("mmf1", "mmf1"), 0);
  EXPECT_EQ(OS_StrCmp("mmf1", "mmf2"), -1);
  // The third byte 'c' meets the terminator, so the answer is 99 - 0.
  EXPECT_EQ(OS_StrCmp("abc", "ab"), 'c');
  EXPECT_EQ(OS_StrCmp("ab", "abc"), -'c');
  // 240 - 97 gives 143; with signed bytes it would be -16 - 97 = -113 and the order would flip.
  EXPECT_EQ(OS_StrCmp("\xF0", "a"), 0xF0 - 'a');  // bytes compare unsigned
  EXPECT_EQ(OS_StrNCmp("abcX", "abcY", 3), 0);
  EXPECT_EQ(OS_StrNCmp("abcX", "abcY", 4), 'X' - 'Y');
  EXPECT_EQ(OS_StrNCmp("ab", "ab", 10), 0);  // stops at the terminator
  EXPECT_EQ(OS_StrLen("bad_pixel_list.txt"), 18u);

  char copy[8];
  OS_StrCopy(copy, "mmf2");
  EXPECT_STREQ(copy, "mmf2");
  uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  // Fills bytes 1 to 3 only; the untouched 1 and 5 on either side check both bounds.
  OS_MemSet(bytes + 1, 0xFF, 3);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 6),
            (std::vector<uint8_t>{1, 0xFF, 0xFF, 0xFF, 5, 6}));
  OS_MemCopy(bytes, "\x09\x08", 2);
  EXPECT_EQ(bytes[0], 9);
  EXPECT_EQ(bytes[1], 8);
  // The literal's terminator follows its two bytes, so a copy one byte too long would have put 0
  // here.
  EXPECT_EQ(bytes[2], 0xFF);
}

}  // namespace

}  // namespace os_api_test
