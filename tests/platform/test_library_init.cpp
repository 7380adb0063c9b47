/*
 * Checks what the library's start-up and shutdown entry point, DLLMain, does to the process-wide
 * LibraryGlobals record, the open-file limit and the trace output. The tests that call DLLMain
 * here compare the live record with a copy taken beforehand. Start-up itself is over before a test
 * can run, so one test launches the binary again as a probe child, with an environment variable
 * that turns tracing on, and reads the child's standard error through a pipe. That child runs only
 * the first test, which writes a marker line; attach output must precede the marker and detach
 * output must follow it.
 */
#include "platform/library_init.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kv_log.h"
#include "platform/os_layer.h"

extern char** environ;

namespace library_init_test {

namespace {

constexpr char kProbeVariable[] = "KV_LIBRARY_INIT_PROBE";
constexpr char kProbeMarker[] = "library-init-probe: main reached\n";
constexpr char kProbeTest[] = "LibraryStartup.GlobalsHoldThreeHandlesAtEntry";

// In a probe child this unit's static objects run before the library's
// start-up (the library is linked after the test units), so trace output is
// already on when process attach logs.
const bool g_probe_mode = [] {
  if (std::getenv(kProbeVariable) != nullptr) {
    TraceLevel = KV_DL_TRACE;
    return true;
  }
  return false;
}();

// Both lines are matched as one block, including the CR LF endings, so nothing may be logged
// between them. The zero instance is how a null first argument to DLLMain is printed.
const std::string kAttachLines =
    "kvAPI: hInstance = 0x0\r\nkvAPI: DLLMain: DLL_PROCESS_ATTACH\r\n";
const std::string kDetachLines =
    "kvAPI: hInstance = 0x0\r\nkvAPI: DLLMain: DLL_PROCESS_DETACH\r\n";

// Sends standard error (fd 2) to a temporary file until Finish.
class StderrCapture {
 public:
  // Flushing first sends text that is already buffered to the real standard error instead of into
  // the capture. The redirection works on the descriptor, so it catches writes that bypass stdio
  // as well.
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = dup(STDERR_FILENO);
    if (file_ != nullptr && saved_ >= 0) {
      dup2(fileno(file_), STDERR_FILENO);
    }
  }
  ~StderrCapture() { Finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts standard error back and returns what was captured. The first call sets saved_ to -1, so a
  // later one, such as the destructor's, changes nothing and just returns the stored text.
  std::string Finish() {
    if (saved_ < 0) {
      return text_;
    }
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    if (file_ != nullptr) {
      // The redirected descriptor shares its file offset with file_, so after the captured writes
      // the position is at the end and reading would give nothing without the rewind.
      std::rewind(file_);
      char chunk[512];
      size_t got = 0;
      while ((got = std::fread(chunk, 1, sizeof chunk, file_)) > 0) {
        text_.append(chunk, got);
      }
      std::fclose(file_);
      file_ = nullptr;
    }
    return text_;
  }

 private:
  FILE* file_ = nullptr;
  // Duplicate of the original standard error while a capture is active, otherwise -1.
  int saved_ = -1;
  std::string text_;
};

// Sets the global TraceLevel for one scope and restores it on every way out, including the early
// return of a failed ASSERT.
class TraceLevelGuard {
 public:
  explicit TraceLevelGuard(uint8_t level) : saved_(TraceLevel) {
    TraceLevel = level;
  }
  ~TraceLevelGuard() { TraceLevel = saved_; }
  TraceLevelGuard(const TraceLevelGuard&) = delete;
  TraceLevelGuard& operator=(const TraceLevelGuard&) = delete;

 private:
  uint8_t saved_;
};

// Pairs a mutex name with the record member that holds its handle, so that tests can loop over the
// three mutexes through a member pointer.
struct NamedField {
  const char* name;
  HANDLE LibraryGlobals::*field;
};
const NamedField kFields[] = {
    {kInterProcessMutexName, &LibraryGlobals::inter_process_mutex},
    {kInterEnumMutexName, &LibraryGlobals::inter_enum_mutex},
    {kSyncMutexName, &LibraryGlobals::sync_mutex},
};

// A failed getrlimit counts as "not finite", which makes the caller skip instead of claiming that
// the raise was checked.
bool HardLimitIsFinite() {
  struct rlimit limit {};
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
         limit.rlim_max != RLIM_INFINITY;
}

TEST(LibraryStartup, GlobalsHoldThreeHandlesAtEntry) {
  const LibraryGlobals* globals = GetLibraryGlobals();
  ASSERT_NE(globals, nullptr);
  EXPECT_EQ(globals, GetLibraryGlobals());
  EXPECT_NE(globals->inter_process_mutex, nullptr);
  EXPECT_NE(globals->inter_enum_mutex, nullptr);
  EXPECT_NE(globals->sync_mutex, nullptr);
  EXPECT_NE(globals->inter_process_mutex, globals->inter_enum_mutex);
  EXPECT_NE(globals->inter_enum_mutex, globals->sync_mutex);
  EXPECT_NE(globals->inter_process_mutex, globals->sync_mutex);
  EXPECT_EQ(globals->bitmap_conversion_flag, 0u);

  // The parent lowers the soft limit before starting the probe, so equal limits here show that
  // start-up raised it. In an ordinary run the limits could have been equal from the beginning.
  if (g_probe_mode) {
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY) {
      EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    }
    std::fputs(kProbeMarker, stderr);
  }
}

TEST(LibraryStartup, SoftOpenFileLimitWasRaisedToTheHardLimit) {
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max == RLIM_INFINITY) {
    GTEST_SKIP() << "unlimited hard limit: the raise is refused by design";
  }
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

TEST(LibraryStartup, OpeningAStoredNameReturnsTheStoredHandle) {
  LibraryGlobals* globals = GetLibraryGlobals();
  for (const NamedField& f : kFields) {
    SCOPED_TRACE(f.name);
    HANDLE stored = globals->*f.field;
    HANDLE opened = CreateMutex(nullptr, FALSE, f.name);
    EXPECT_EQ(opened, stored);
    // Closing the extra reference leaves the stored handle usable.
    EXPECT_EQ(CloseHandle(opened), 1);
    // A zero-timeout wait succeeds only on a usable mutex that no other thread holds; the release
    // undoes it so that later tests find the mutex free.
    EXPECT_EQ(WaitForSingleObject(stored, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ReleaseMutex(stored), 1);
  }
}

// Runs the test binary again so that start-up and exit are seen from the
// outside: a lowered soft open-file limit, trace output on from the first
// static object, and standard error read back.
TEST(LibraryStartup, FreshProcessAttachesBeforeMainAndDetachesAtExit) {
  char self[PATH_MAX] = {};
  // readlink writes no terminator. Reading one byte less than the zeroed buffer holds guarantees
  // that one is left.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Inherited GTEST_ variables could redirect, shard or repeat the child's run, so they are
    // dropped and the explicit filter alone selects the test.
    if (std::strncmp(*entry, "GTEST_", 6) != 0) {
      environment.emplace_back(*entry);
    }
  }
  environment.push_back(std::string(kProbeVariable) + "=1");
  std::vector<char*> envp;
  // Pointers are taken only once the environment is complete: a later push_back could reallocate
  // the vector and move the strings they point into.
  for (std::string& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  std::string filter = std::string("--gtest_filter=") + kProbeTest;
  char* argv[] = {self, filter.data(), nullptr};

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit limit {};
    // Only the soft limit drops to 256; the hard limit stays, so the library can raise the soft
    // one again. With a hard limit of 256 or less nothing is changed.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max > 256) {
      limit.rlim_cur = 256;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    execve(self, argv, envp.data());
    // Reached only if execve fails. _exit skips the exit handlers and static destructors copied
    // from the parent, and 127 fails the exit status check below.
    _exit(127);
  }
  // The parent must give up its write end, or read would never report end of file.
  close(pipe_fds[1]);
  std::string output;
  char chunk[1024];
  for (;;) {
    const ssize_t got = read(pipe_fds[0], chunk, sizeof chunk);
    // An interrupted read is retried; end of file or another error ends the loop. Output is
    // drained before waitpid because a child blocked on a full pipe would never exit.
    if (got > 0) {
      output.append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;

  const size_t attach = output.find(kAttachLines);
  const size_t marker = output.find(kProbeMarker);
  // Searching from the end finds the last detach block, the one that belongs to process exit.
  const size_t detach = output.rfind(kDetachLines);
  ASSERT_NE(attach, std::string::npos) << output;
  ASSERT_NE(marker, std::string::npos) << output;
  ASSERT_NE(detach, std::string::npos) << output;
  EXPECT_LT(attach, marker) << output;
  EXPECT_LT(marker, detach) << output;
  // The skip comes last, so the attach and detach order has been checked even where the limit
  // could not be.
  if (!HardLimitIsFinite()) {
    GTEST_SKIP() << "unlimited hard limit: the limit raise was not checked";
  }
}

TEST(DLLMain, ThreadReasonsOnlyLogWithTheInstanceLine) {
  struct Case {
    uint32_t reason;
    const char* line;
  };
  const Case cases[] = {
      {DLL_THREAD_ATTACH, "kvAPI: DLLMain: DLL_THREAD_ATTACH\r\n"},
      {DLL_THREAD_DETACH, "kvAPI: DLLMain: DLL_THREAD_DETACH\r\n"},
  };
  // Copied by value, because GetLibraryGlobals returns the live record and a pointer would follow
  // any change.
  const LibraryGlobals before = *GetLibraryGlobals();
  void* instance = reinterpret_cast<void*>(uintptr_t{0x1234abcd});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    {
      TraceLevelGuard level(KV_DL_TRACE);
      StderrCapture capture;
      EXPECT_EQ(DLLMain(instance, c.reason, nullptr), 1);
      EXPECT_EQ(capture.Finish(),
                std::string("kvAPI: hInstance = 0x1234abcd\r\n") + c.line);
    }
    {
      // At the warning level the same call must still return 1 but write nothing.
      TraceLevelGuard level(KV_DL_WARNING);
      StderrCapture capture;
      EXPECT_EQ(DLLMain(instance, c.reason, nullptr), 1);
      EXPECT_EQ(capture.Finish(), "");
    }
  }
  const LibraryGlobals* after = GetLibraryGlobals();
  EXPECT_EQ(after->inter_process_mutex, before.inter_process_mutex);
  EXPECT_EQ(after->inter_enum_mutex, before.inter_enum_mutex);
  EXPECT_EQ(after->sync_mutex, before.sync_mutex);
}

TEST(DLLMain, UnknownReasonReturnsOneAndDoesNothing) {
  const LibraryGlobals before = *GetLibraryGlobals();
  TraceLevelGuard level(KV_DL_DETAIL);
  // For a reason outside the known set not even the instance line appears, although tracing is on.
  // A capture per value ties unexpected output to its reason.
  for (const uint32_t reason : {4u, 99u, 0xFFFFFFFFu}) {
    StderrCapture capture;
    EXPECT_EQ(DLLMain(nullptr, reason, nullptr), 1) << reason;
    EXPECT_EQ(capture.Finish(), "") << reason;
  }
  const LibraryGlobals* after = GetLibraryGlobals();
  EXPECT_EQ(after->inter_process_mutex, before.inter_process_mutex);
  EXPECT_EQ(after->inter_enum_mutex, before.inter_enum_mutex);
  EXPECT_EQ(after->sync_mutex, before.sync_mutex);
  EXPECT_EQ(after->bitmap_conversion_flag, 0u);
}

// Detach then attach again in this process. Extra references taken first keep
// the named mutexes alive through the detach, so the record ends up as it was.
TEST(DLLMain, DetachClosesAndClearsAttachRecreatesAndZeroes) {
  LibraryGlobals* globals = GetLibraryGlobals();
  const LibraryGlobals saved = *globals;
  HANDLE extra[3] = {};
  // Opening by name must yield the stored handle itself; these added references are what outlives
  // the detach below.
  for (size_t i = 0; i < 3; ++i) {
    extra[i] = CreateMutex(nullptr, FALSE, kFields[i].name);
    ASSERT_EQ(extra[i], saved.*kFields[i].field) << kFields[i].name;
  }

  {
    TraceLevelGuard level(KV_DL_TRACE);
    StderrCapture capture;
    EXPECT_EQ(DLLMain(nullptr, DLL_PROCESS_DETACH, nullptr), 1);
    EXPECT_EQ(capture.Finish(), kDetachLines);
  }
  EXPECT_EQ(globals->inter_process_mutex, nullptr);
  EXPECT_EQ(globals->inter_enum_mutex, nullptr);
  EXPECT_EQ(globals->sync_mutex, nullptr);
  EXPECT_EQ(globals->bitmap_conversion_flag, 0u);
  // The record is cleared by now, yet the handles still work, so detach dropped just its own
  // reference to each mutex.
  for (HANDLE h : extra) {
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ReleaseMutex(h), 1);
  }

  globals->bitmap_conversion_flag = 7;  // attach zeroes the whole record
  {
    TraceLevelGuard level(KV_DL_TRACE);
    StderrCapture capture;
    EXPECT_EQ(DLLMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    EXPECT_EQ(capture.Finish(), kAttachLines);
  }
  // Attach opens the mutexes by name and finds the ones kept alive by extra, hence equal handles.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(globals->*kFields[i].field, extra[i]) << kFields[i].name;
  }
  EXPECT_EQ(globals->bitmap_conversion_flag, 0u);

  {
    TraceLevelGuard level(KV_DL_WARNING);
    StderrCapture capture;
    DLLMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    DLLMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    EXPECT_EQ(capture.Finish(), "");
  }
  // Closed only after the last attach: the record then holds references of its own, which the
  // waits below confirm.
  for (HANDLE h : extra) {
    EXPECT_EQ(CloseHandle(h), 1);
  }
  for (size_t i = 0; i < 3; ++i) {
    HANDLE h = globals->*kFields[i].field;
    EXPECT_EQ(h, saved.*kFields[i].field);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(ReleaseMutex(h), 1);
  }
}

}  // namespace

}  // namespace library_init_test
