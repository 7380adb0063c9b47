// Costs of the operating-system layer's mutex and events against the
// standard library's mutex and condition variable, measured in one run.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/os_layer.h"

namespace {

void BM_OsMutexLockUnlock(benchmark::State& state) {
  HANDLE mutex = CreateMutex(nullptr, FALSE, nullptr);
  for (auto _ : state) {
    WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
}
BENCHMARK(BM_OsMutexLockUnlock);

void BM_StdMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdMutexLockUnlock);

void BM_StdRecursiveMutexLockUnlock(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_StdRecursiveMutexLockUnlock);

// One round trip: this thread sets "ping", the partner waits for it and sets
// "pong", this thread waits for "pong".
void BM_OsEventPingPong(benchmark::State& state) {
  HANDLE ping = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  bool stop = false;
  std::thread partner([&] {
    for (;;) {
      WaitForSingleObject(ping, INFINITE);
      if (stop) break;
      SetEvent(pong);
    }
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, INFINITE);
  }
  stop = true;
  SetEvent(ping);
  partner.join();
  CloseHandle(ping);
  CloseHandle(pong);
}
BENCHMARK(BM_OsEventPingPong)->UseRealTime();

// The same round trip with the standard library: a flag per direction under
// one mutex and one condition variable.
void BM_StdCondvarPingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  bool ping = false;
  bool pong = false;
  bool stop = false;
  std::thread partner([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return ping || stop; });
      if (stop) break;
      ping = false;
      pong = true;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    ping = true;
    changed.notify_all();
    changed.wait(lock, [&] { return pong; });
    pong = false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  changed.notify_all();
  partner.join();
}
BENCHMARK(BM_StdCondvarPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
