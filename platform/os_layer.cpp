// Mutexes, events, threads, waits, ticks and sleeps of the Win32-style layer.
//
// All timed waits run against deadlines on the monotonic clock, so changes
// of the system time neither end a wait early nor stretch it.
#include "platform/os_layer.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/kv_log.h"
#include "platform/os_handle_internal.h"

using kv_os::EventRecord;
using kv_os::HandleKind;
using kv_os::HandleRecord;
using kv_os::MutexRecord;
using kv_os::ThreadRecord;
using kv_os::ThreadState;

namespace {

// The clock installed for this thread by SetThreadClock (null: the real one).
thread_local const KvThreadClock* t_thread_clock = nullptr;

// Monotonic milliseconds of the real clock, whatever clock the thread reads.
[[nodiscard]] DWORD RealTickCount() {
  // The result is whole milliseconds cut to the low 32 bits, so it starts again from 0 after about
  // 49.7 days. Callers compare two ticks by unsigned subtraction, which stays right across one
  // wrap. A failed clock read gives 0.
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000ull +
                static_cast<uint64_t>(now.tv_nsec) / 1000000ull;
  return static_cast<DWORD>(ms & 0xFFFFFFFFull);
}

// Only this many bytes of a mutex name are kept, so two longer names that agree in their first
// 4095 bytes stand for the same mutex.
constexpr size_t kMaxMutexNameLength = 4095;

// ---- deadlines ----

// Deadline of one wait attempt, read from the clock only when the wait has to
// block: the uncontended paths stay free of clock reads.
class LazyDeadline {
 public:
  explicit LazyDeadline(DWORD ms) : ms_(ms) {}
  const timespec& get() {
    // The first call fixes the deadline and later calls return the same value. A wait loop that
    // wakes without its condition being met therefore goes on towards the original deadline
    // instead of starting its time again.
    if (!known_) {
      deadline_ = DeadlineAfter(ms_);
      known_ = true;
    }
    return deadline_;
  }

 private:
  static timespec DeadlineAfter(DWORD ms);
  DWORD ms_;
  bool known_ = false;
  timespec deadline_{};
};

// Adds whole seconds and leftover milliseconds separately, because pthread_cond_timedwait rejects
// a tv_nsec of 1000000000 or more. With now at 10 s and 900000000 ns and ms = 1250, nsec becomes
// 1150000000, so the deadline is 10 + 1 + 1 = 12 s and 150000000 ns.
timespec LazyDeadline::DeadlineAfter(DWORD ms) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t nsec = static_cast<uint64_t>(now.tv_nsec) +
                  static_cast<uint64_t>(ms % 1000u) * 1000000ull;
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000u) +
                    static_cast<time_t>(nsec / 1000000000ull);
  deadline.tv_nsec = static_cast<long>(nsec % 1000000000ull);
  return deadline;
}

// Condition variables of this layer all wait on the monotonic clock.
[[nodiscard]] int InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) return rc;
  // A condition variable measures against the realtime clock by default. The deadlines come from
  // CLOCK_MONOTONIC, so without this attribute the two would be compared on different time scales.
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}

// Initialises a mutex and its condition variable; undoes the first on failure.
[[nodiscard]] int InitLockPair(pthread_mutex_t* lock, pthread_cond_t* cond) {
  int rc = pthread_mutex_init(lock, nullptr);
  if (rc != 0) return rc;
  rc = InitMonotonicCond(cond);
  if (rc != 0) pthread_mutex_destroy(lock);
  return rc;
}

// ---- named-mutex table ----
//
// Process-local. Rows are reused once their reference count drops to 0 and the
// table grows when every row is taken, so a name is always found again.
struct NamedMutexRow {
  std::string name;
  // 0 marks a free row. The name stays behind when a row is freed, so a lookup has to test this
  // count as well as the name.
  int32_t references = 0;
  MutexRecord* handle = nullptr;
};

// Guards the rows, their reference counts and the slot of each named mutex. It is released before
// a record's own lock is taken in CloseHandle, so the two are not nested there.
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;

// Never destroyed: mutexes may still be closed by exit handlers.
std::vector<NamedMutexRow>& NamedMutexTable() {
  static auto* table = new std::vector<NamedMutexRow>(10);
  return *table;
}

template <typename Record>
Record* As(HANDLE handle, HandleKind kind) {
  auto* record = static_cast<HandleRecord*>(handle);
  // The kind is checked before the downcast, so a null handle or one of another kind gives null,
  // which the callers turn into EINVAL.
  if (record == nullptr || record->kind != kind) return nullptr;
  return static_cast<Record*>(record);
}

// ---- per-kind waits ----

[[nodiscard]] DWORD WaitMutex(MutexRecord* m, LazyDeadline& deadline) {
  const pthread_t self = pthread_self();
  pthread_mutex_lock(&m->lock);
  // The owner may enter again without blocking. Each such entry needs its own ReleaseMutex before
  // other threads can get the mutex.
  if (m->owned && pthread_equal(m->owner, self)) {
    ++m->recursion;
    pthread_mutex_unlock(&m->lock);
    return WAIT_OBJECT_0;
  }
  while (m->owned) {
    int rc = pthread_cond_timedwait(&m->released, &m->lock, &deadline.get());
    // A time-out counts only if the mutex is still owned. If it was released just as the time ran
    // out, the loop ends and this thread takes it.
    if (rc == ETIMEDOUT && m->owned) {
      pthread_mutex_unlock(&m->lock);
      errno = ETIMEDOUT;
      return WAIT_TIMEOUT;
    }
    if (rc != 0 && rc != ETIMEDOUT) {
      pthread_mutex_unlock(&m->lock);
      errno = rc;
      return WAIT_FAILED;
    }
  }
  m->owned = true;
  m->owner = self;
  m->recursion = 1;
  pthread_mutex_unlock(&m->lock);
  errno = 0;
  return WAIT_OBJECT_0;
}

[[nodiscard]] DWORD WaitEvent(EventRecord* e, LazyDeadline& deadline) {
  pthread_mutex_lock(&e->lock);
  while (!e->signalled) {
    int rc = pthread_cond_timedwait(&e->changed, &e->lock, &deadline.get());
    if (rc == ETIMEDOUT) break;
  }
  DWORD result = WAIT_TIMEOUT;
  // The flag decides, not the return code of the wait, so an event set at the moment of the
  // time-out still counts as success. Clearing it under the lock lets a single waiter consume an
  // auto-reset event.
  if (e->signalled) {
    if (!e->manual_reset) e->signalled = false;
    result = WAIT_OBJECT_0;
  }
  pthread_mutex_unlock(&e->lock);
  if (result == WAIT_TIMEOUT) errno = ETIMEDOUT;
  return result;
}

// Joins a finished thread once. Called with state->lock held.
void JoinFinishedThread(ThreadState* state, pthread_t thread) {
  // Joining under the lock cannot deadlock: the trampoline sets done while holding this lock and
  // does not take it again, so the thread has only its return left. The flag prevents a second
  // pthread_join, which is undefined.
  if (!state->joined) {
    pthread_join(thread, nullptr);
    state->joined = true;
  }
}

[[nodiscard]] DWORD WaitThread(ThreadRecord* t, LazyDeadline& deadline) {
  ThreadState* state = t->state.get();
  pthread_mutex_lock(&state->lock);
  // A thread that has been joined is known to have finished, so repeated waits on the handle
  // succeed at once.
  if (state->joined) {
    pthread_mutex_unlock(&state->lock);
    return WAIT_OBJECT_0;
  }
  while (!state->done) {
    int rc = pthread_cond_timedwait(&state->finished, &state->lock, &deadline.get());
    if (rc == ETIMEDOUT) break;
  }
  DWORD result = WAIT_TIMEOUT;
  if (state->done) {
    JoinFinishedThread(state, t->thread);
    result = WAIT_OBJECT_0;
  }
  pthread_mutex_unlock(&state->lock);
  if (result == WAIT_TIMEOUT) errno = ETIMEDOUT;
  return result;
}

// ---- threads ----

void* ThreadTrampoline(void* argument) {
  auto* holder = static_cast<std::shared_ptr<ThreadState>*>(argument);
  // Takes over the reference made by CreateThread and frees its heap holder. The local copy keeps
  // the state alive until this function returns, even if the handle is closed while start is still
  // running.
  std::shared_ptr<ThreadState> state = std::move(*holder);
  delete holder;
  void* result = state->start(state->argument);
  pthread_mutex_lock(&state->lock);
  // Only the low 32 bits of the returned pointer are kept: 0x100000007 gives exit code 7. The code
  // is stored before done is set, both under the lock, so whoever sees done also sees the code.
  state->exit_code = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
  state->done = true;
  pthread_cond_broadcast(&state->finished);
  pthread_mutex_unlock(&state->lock);
  return nullptr;
}

// Runs when the last reference goes, whether that belongs to the thread record or to the running
// thread. The state holds raw pthread objects, which a plain delete would not destroy.
struct ThreadStateDeleter {
  void operator()(ThreadState* state) const {
    pthread_cond_destroy(&state->finished);
    pthread_mutex_destroy(&state->lock);
    delete state;
  }
};

// Runs fn on the record's thread (or the calling thread for a null handle),
// holding the thread's state lock so that it cannot be joined meanwhile.
// Answers false with errno ESRCH when the thread has been joined.
template <typename Fn>
[[nodiscard]] bool WithLiveThread(HANDLE handle, Fn fn) {
  if (handle == nullptr) {
    fn(pthread_self());
    return true;
  }
  ThreadRecord* t = As<ThreadRecord>(handle, HandleKind::Thread);
  if (t == nullptr) {
    errno = EINVAL;
    return false;
  }
  ThreadState* state = t->state.get();
  pthread_mutex_lock(&state->lock);
  // A thread that has finished but is not yet joined still counts as live, since its pthread_t
  // stays valid until the join.
  bool live = !state->joined;
  if (live) fn(t->thread);
  pthread_mutex_unlock(&state->lock);
  if (!live) errno = ESRCH;
  return live;
}

// Maps the seven accepted priorities to a scheduling policy. Any other value, such as 3, answers
// false and leaves *policy untouched.
[[nodiscard]] bool PolicyForPriority(int priority, int* policy) {
  switch (priority) {
    case -2:
    case -1:
    case 0:
    case 1:
      *policy = SCHED_OTHER;
      return true;
    case 2:
      *policy = SCHED_RR;
      return true;
    case 15:
      *policy = SCHED_FIFO;
      return true;
    case -15:
      *policy = SCHED_BATCH;
      return true;
    default:
      return false;
  }
}

// Serves as the zero point of a policy's priority range. Linux gives SCHED_RR the range 1 to 99,
// so the midpoint is 50; for SCHED_OTHER both limits are 0 and so is the midpoint.
[[nodiscard]] int PolicyMidpoint(int policy) {
  return (sched_get_priority_min(policy) + sched_get_priority_max(policy)) / 2;
}

}  // namespace

extern "C" {

HANDLE CreateMutex(void* attributes, BOOL initial_owner, const char* name) {
  if (attributes != nullptr) {
    KV_LOG(KV_DL_ERROR, "Unsupported arguments passed to CreateMutex\n");
  }
  std::string wanted;
  if (name != nullptr) wanted.assign(name, strnlen(name, kMaxMutexNameLength));

  // The table stays locked from the search to the insertion. Otherwise two threads creating the
  // same name could both find nothing and end up with separate mutexes.
  pthread_mutex_lock(&g_table_lock);
  std::vector<NamedMutexRow>& table = NamedMutexTable();
  if (name != nullptr) {
    for (NamedMutexRow& row : table) {
      if (row.references > 0 && row.name == wanted) {
        // An existing mutex is only counted once more: initial_owner has no effect here, and the
        // caller must wait on the handle to own it. Each of these handles needs its own
        // CloseHandle.
        ++row.references;
        MutexRecord* shared = row.handle;
        pthread_mutex_unlock(&g_table_lock);
        return shared;
      }
    }
  }

  auto* m = new (std::nothrow) MutexRecord();
  if (m == nullptr) {
    pthread_mutex_unlock(&g_table_lock);
    errno = ENOMEM;
    return nullptr;
  }
  int rc = InitLockPair(&m->lock, &m->released);
  if (rc != 0) {
    delete m;
    pthread_mutex_unlock(&g_table_lock);
    errno = rc;
    return nullptr;
  }
  if (initial_owner) {
    // The record is not yet in the table or returned to anyone, so the owner fields can be set
    // without taking m->lock.
    m->owned = true;
    m->owner = pthread_self();
    m->recursion = 1;
  }
  if (name != nullptr) {
    size_t index = 0;
    while (index < table.size() && table[index].references != 0) ++index;
    // Every row is in use, so one is added. With the ten initial rows taken, index is 10 and the
    // new mutex gets slot 11.
    if (index == table.size()) table.emplace_back();
    table[index].name = wanted;
    table[index].references = 1;
    table[index].handle = m;
    // An index is stored rather than a pointer to the row, because growing the vector can move the
    // rows. The offset of 1 keeps 0 free to mean unnamed.
    m->slot = index + 1;
  }
  pthread_mutex_unlock(&g_table_lock);
  return m;
}

HANDLE CreateEvent(void* attributes, BOOL manual_reset, BOOL initially_set,
                   const char* name) {
  if (attributes != nullptr || name != nullptr) {
    KV_LOG(KV_DL_ERROR, "Unsupported arguments passed to CreateEvent\n");
  }
  auto* e = new (std::nothrow) EventRecord();
  if (e == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  int rc = InitLockPair(&e->lock, &e->changed);
  if (rc != 0) {
    delete e;
    errno = rc;
    return nullptr;
  }
  e->manual_reset = manual_reset != 0;
  e->signalled = initially_set != 0;
  return e;
}

HANDLE CreateThread(void* attributes, size_t stack_size,
                    LPTHREAD_START_ROUTINE start, void* argument,
                    DWORD creation_flags, DWORD* thread_id) {
  auto* t = new (std::nothrow) ThreadRecord();
  if (t == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (attributes != nullptr || stack_size != 0 || creation_flags != 0) {
    KV_LOG(KV_DL_ERROR, "Unsupported arguments passed to CreateThread\n");
  }
  if (start == nullptr) {
    delete t;
    errno = EINVAL;
    return nullptr;
  }
  auto* raw = new (std::nothrow) ThreadState();
  if (raw == nullptr) {
    delete t;
    errno = ENOMEM;
    return nullptr;
  }
  int rc = InitLockPair(&raw->lock, &raw->finished);
  if (rc != 0) {
    // The lock pair was not set up, so the state is deleted directly. The deleter that destroys
    // the pair is attached only after its initialisation has succeeded.
    delete raw;
    delete t;
    errno = rc;
    return nullptr;
  }
  t->state = std::shared_ptr<ThreadState>(raw, ThreadStateDeleter());
  t->state->start = start;
  t->state->argument = argument;

  // pthread_create passes a single void*, so the thread's own reference travels in a
  // heap-allocated shared_ptr. The trampoline frees it once the thread starts; if no thread is
  // created, it is freed here.
  auto* holder = new (std::nothrow) std::shared_ptr<ThreadState>(t->state);
  if (holder == nullptr) {
    delete t;
    errno = ENOMEM;
    return nullptr;
  }
  // The new thread may run before t->thread has been written. That does no harm, as the trampoline
  // works only with the shared state and never touches the record.
  rc = pthread_create(&t->thread, nullptr, ThreadTrampoline, holder);
  errno = rc;
  if (rc != 0) {
    delete holder;
    delete t;
    return nullptr;
  }
  if (thread_id != nullptr) {
    *thread_id = static_cast<DWORD>(static_cast<uint64_t>(t->thread) & 0xFFFFFFFFu);
  }
  return t;
}

DWORD WaitForSingleObjectOnce(HANDLE handle, DWORD timeout_ms) {
  if (handle == nullptr) {
    errno = EINVAL;
    return WAIT_FAILED;
  }
  LazyDeadline deadline(timeout_ms);
  auto* record = static_cast<HandleRecord*>(handle);
  switch (record->kind) {
    case HandleKind::Mutex:
      return WaitMutex(static_cast<MutexRecord*>(record), deadline);
    case HandleKind::Event:
      return WaitEvent(static_cast<EventRecord*>(record), deadline);
    case HandleKind::Thread:
      return WaitThread(static_cast<ThreadRecord*>(record), deadline);
    // File mappings have no signalled state to wait for, so they end here with EINVAL.
    default:
      errno = EINVAL;
      return WAIT_FAILED;
  }
}

DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
  // A zero time-out is a single poll: the deadline is already reached when the wait would block,
  // so there is nothing to repeat.
  if (timeout_ms == 0) return WaitForSingleObjectOnce(handle, 0);
  DWORD start = 0;
  // The real clock is read on purpose instead of GetTickCount. The waits block in real time, and a
  // replacement clock that stood still would keep elapsed at 0 and the loop running.
  if (timeout_ms != INFINITE) start = RealTickCount();
  for (;;) {
    DWORD result = WaitForSingleObjectOnce(handle, timeout_ms);
    if (result != WAIT_TIMEOUT) return result;
    // INFINITE is handed to each attempt as an ordinary 4294967295 ms, about 49.7 days. When such
    // an attempt times out, the loop simply starts another.
    if (timeout_ms != INFINITE) {
      DWORD elapsed = RealTickCount() - start;
      if (elapsed >= timeout_ms) return WAIT_TIMEOUT;
      // Moves the start forward and shrinks the remainder by the same amount. With 100 ms left
      // from tick 5000, a time-out seen at tick 5060 goes on with 40 ms from tick 5060.
      start += elapsed;
      timeout_ms -= elapsed;
    }
    KV_LOG(KV_DL_TRACE,
           "Forward system time jump detected and handled in WaitForSingleObject\n");
  }
}

BOOL ReleaseMutex(HANDLE handle) {
  MutexRecord* m = As<MutexRecord>(handle, HandleKind::Mutex);
  if (m == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  pthread_mutex_lock(&m->lock);
  if (!m->owned || !pthread_equal(m->owner, pthread_self())) {
    pthread_mutex_unlock(&m->lock);
    errno = EPERM;
    return FALSE;
  }
  // Only the release that matches the first acquisition frees the mutex. One waiter is woken,
  // since only one can become the owner.
  if (--m->recursion == 0) {
    m->owned = false;
    pthread_cond_signal(&m->released);
  }
  pthread_mutex_unlock(&m->lock);
  errno = 0;
  return TRUE;
}

BOOL SetEvent(HANDLE handle) {
  EventRecord* e = As<EventRecord>(handle, HandleKind::Event);
  if (e == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  pthread_mutex_lock(&e->lock);
  // Sets do not add up: a second SetEvent before any wait changes nothing, so an auto-reset event
  // then still releases one wait. Manual-reset wakes everyone because the flag stays set for them
  // all.
  if (!e->signalled) {
    e->signalled = true;
    if (e->manual_reset) {
      pthread_cond_broadcast(&e->changed);
    } else {
      pthread_cond_signal(&e->changed);
    }
  }
  pthread_mutex_unlock(&e->lock);
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  EventRecord* e = As<EventRecord>(handle, HandleKind::Event);
  if (e == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  pthread_mutex_lock(&e->lock);
  e->signalled = false;
  pthread_mutex_unlock(&e->lock);
  errno = 0;
  return TRUE;
}

int GetThreadPriority(HANDLE handle) {
  int policy = 0;
  sched_param param{};
  int rc = 0;
  bool live = WithLiveThread(handle, [&](pthread_t thread) {
    rc = pthread_getschedparam(thread, &policy, &param);
  });
  if (!live) return THREAD_PRIORITY_ERROR_RETURN;
  errno = rc;
  if (rc != 0) return THREAD_PRIORITY_ERROR_RETURN;
  // SCHED_BATCH is used for idle priority alone, so the policy itself is the answer; its numeric
  // priority would not show it.
  if (policy == SCHED_BATCH) return THREAD_PRIORITY_IDLE;
  return param.sched_priority - PolicyMidpoint(policy);
}

BOOL SetThreadPriority(HANDLE handle, int priority) {
  int policy = 0;
  if (!PolicyForPriority(priority, &policy)) {
    errno = EINVAL;
    return FALSE;
  }
  // The priority is an offset from the policy's midpoint, limited to the policy's range. On Linux,
  // 2 gives SCHED_RR at 52 and 15 gives SCHED_FIFO at 65, while -2 to 1 all end at 0 under
  // SCHED_OTHER.
  int value = PolicyMidpoint(policy) + priority;
  const int lowest = sched_get_priority_min(policy);
  const int highest = sched_get_priority_max(policy);
  if (value < lowest) value = lowest;
  if (value > highest) value = highest;
  sched_param param{};
  param.sched_priority = value;
  int rc = 0;
  bool live = WithLiveThread(handle, [&](pthread_t thread) {
    rc = pthread_setschedparam(thread, policy, &param);
  });
  if (!live) return FALSE;
  errno = rc;
  if (rc != 0) {
    KV_LOG(KV_DL_WARNING,
           "Failed to change thread scheduler, check user limit for realtime priority.\n");
    return FALSE;
  }
  return TRUE;
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exit_code) {
  ThreadRecord* t = As<ThreadRecord>(handle, HandleKind::Thread);
  if (t == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  ThreadState* state = t->state.get();
  pthread_mutex_lock(&state->lock);
  if (state->joined) {
    pthread_mutex_unlock(&state->lock);
    errno = ESRCH;
    return FALSE;
  }
  DWORD code = STILL_ACTIVE;
  if (state->done) {
    // The first successful call after the thread has ended also joins it, even when exit_code is
    // null. Later calls then fail with ESRCH, so the caller has to keep the code.
    JoinFinishedThread(state, t->thread);
    code = state->exit_code;
  }
  pthread_mutex_unlock(&state->lock);
  if (exit_code != nullptr) *exit_code = code;
  errno = 0;
  return TRUE;
}

DWORD GetTickCount(void) {
  if (t_thread_clock != nullptr) return t_thread_clock->tick_count(t_thread_clock->context);
  return RealTickCount();
}

void Sleep(DWORD milliseconds) {
  if (t_thread_clock != nullptr) {
    t_thread_clock->sleep(t_thread_clock->context, milliseconds);
    return;
  }
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  timespec remaining{};
  remaining.tv_sec = static_cast<time_t>(milliseconds / 1000u);
  remaining.tv_nsec = static_cast<long>(milliseconds % 1000u) * 1000000L;
  // nanosleep writes the unslept time back into the same structure, so a sleep interrupted by a
  // signal resumes with the remainder. A failure other than EINTR ends the loop.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

BOOL CloseHandle(HANDLE handle) {
  auto* record = static_cast<HandleRecord*>(handle);
  if (record == nullptr) {
    errno = EINVAL;
    return FALSE;
  }
  switch (record->kind) {
    case HandleKind::Event: {
      auto* e = static_cast<EventRecord*>(record);
      pthread_cond_destroy(&e->changed);
      pthread_mutex_destroy(&e->lock);
      delete e;
      return TRUE;
    }
    case HandleKind::Mutex: {
      auto* m = static_cast<MutexRecord*>(record);
      if (m->slot != 0) {
        pthread_mutex_lock(&g_table_lock);
        NamedMutexRow& row = NamedMutexTable()[m->slot - 1];
        // Earlier closes of a shared name only lower the count and succeed. The last one frees the
        // row for reuse and clears the slot, which sends the record on to be destroyed below.
        if (--row.references <= 0) {
          row.references = 0;
          row.handle = nullptr;
          m->slot = 0;
        }
        const bool still_shared = m->slot != 0;
        pthread_mutex_unlock(&g_table_lock);
        if (still_shared) return TRUE;
      }
      pthread_mutex_lock(&m->lock);
      const bool locked = m->owned;
      pthread_mutex_unlock(&m->lock);
      // A mutex that is still owned, even by the caller, is kept and reported as EBUSY. A named
      // one has already left the table by now, so a later close comes straight to this check.
      if (locked) {
        errno = EBUSY;
        return FALSE;
      }
      pthread_cond_destroy(&m->released);
      pthread_mutex_destroy(&m->lock);
      delete m;
      return TRUE;
    }
    case HandleKind::Thread: {
      auto* t = static_cast<ThreadRecord*>(record);
      ThreadState* state = t->state.get();
      pthread_mutex_lock(&state->lock);
      if (!state->joined) {
        // A thread nobody joined is detached so that the system reclaims it when it ends; closing
        // the handle does not stop it.
        pthread_detach(t->thread);
        state->joined = true;
      }
      pthread_mutex_unlock(&state->lock);
      // Must follow the unlock: dropping the record's reference destroys the state and its lock if
      // the thread has already let go of its own.
      delete t;
      return TRUE;
    }
    case HandleKind::FileMapping:
      return kv_os::CloseFileMapping(static_cast<kv_os::FileMappingRecord*>(record))
                 ? TRUE
                 : FALSE;
  }
  errno = EINVAL;
  return FALSE;
}

}  // extern "C"

const KvThreadClock* SetThreadClock(const KvThreadClock* clock) {
  // Returning the previous clock lets nested users put it back afterwards. The pointer is
  // thread-local, so no lock is needed.
  const KvThreadClock* previous = t_thread_clock;
  t_thread_clock = clock;
  return previous;
}
