// Threads the program under test runs, for the tests that check that what
// the product starts it also ends.
//
// A sanitizer may run threads of its own in the process: ThreadSanitizer
// starts a background thread the first time any thread is created. Those
// threads are not the product's, so they are measured once, before main
// (a thread is created and joined, and whatever else appears is the
// sanitizer's), and left out of the count. The same tests then hold with
// and without a sanitizer, whichever thread the product happens to create
// first.
#pragma once

#include <dirent.h>

#include <chrono>
#include <thread>

namespace kvtest {

// Entries of /proc/self/task: every thread of the process now, -1 when the
// folder cannot be read.
inline int TaskCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

namespace thread_count_detail {

inline int MeasureSanitizerThreads() {
  const int before = TaskCount();
  std::thread([] {}).join();
  // A joined thread can still be listed for a moment after the join: the
  // count is taken once two readings a little apart agree.
  int after = TaskCount();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int again = TaskCount();
    if (again == after) break;
    after = again;
  }
  return before < 0 || after < before ? 0 : after - before;
}

// Measured at static initialisation, before any test starts a thread.
inline const int kSanitizerThreads = MeasureSanitizerThreads();

}  // namespace thread_count_detail

// Threads of the process other than a sanitizer's own: the main thread plus
// every thread the program (the product and the test) started and that is
// still there. -1 when /proc cannot be read.
inline int ProgramThreadCount() {
  const int all = TaskCount();
  if (all < 0) return -1;
  return all - thread_count_detail::kSanitizerThreads;
}

}  // namespace kvtest
