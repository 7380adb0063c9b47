// Handle records behind the opaque HANDLE of the operating-system layer.
// Private to platform/: other code only sees HANDLE.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kv_os {

enum class HandleKind : uint32_t {
  Event = 0,
  Mutex = 1,
  Thread = 2,
  FileMapping = 3,
};

struct HandleRecord {
  explicit HandleRecord(HandleKind k) : kind(k) {}
  virtual ~HandleRecord() = default;
  HandleKind kind;
};

// Event: a flag under a mutex with a condition variable on the monotonic
// clock. Auto-reset waits consume the flag; manual-reset waits leave it set.
struct EventRecord : HandleRecord {
  EventRecord() : HandleRecord(HandleKind::Event) {}
  pthread_mutex_t lock;
  pthread_cond_t changed;
  bool signalled = false;
  bool manual_reset = false;
};

// Recursive mutex with timed acquisition on the monotonic clock.
struct MutexRecord : HandleRecord {
  MutexRecord() : HandleRecord(HandleKind::Mutex) {}
  pthread_mutex_t lock;
  pthread_cond_t released;
  pthread_t owner{};
  bool owned = false;
  uint32_t recursion = 0;
  // Row of the named-mutex table plus 1; 0 for an unnamed mutex.
  size_t slot = 0;
};

// State shared between a thread record and the running thread, so that the
// record may be closed while the thread still runs.
struct ThreadState {
  pthread_mutex_t lock;
  pthread_cond_t finished;
  bool done = false;
  bool joined = false;
  uint32_t exit_code = 0;
  void* (*start)(void*) = nullptr;
  void* argument = nullptr;
};

struct ThreadRecord : HandleRecord {
  ThreadRecord() : HandleRecord(HandleKind::Thread) {}
  pthread_t thread{};
  std::shared_ptr<ThreadState> state;
};

struct FileMappingRecord : HandleRecord {
  FileMappingRecord() : HandleRecord(HandleKind::FileMapping) {}
  int32_t descriptor = -1;
  void* address = nullptr;
  uint64_t size = 0;
};

// Releases a file mapping's resources; defined with the mapping calls.
[[nodiscard]] bool CloseFileMapping(FileMappingRecord* record);

}  // namespace kv_os
