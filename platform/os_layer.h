// Win32-style operating-system layer over POSIX threads and clocks.
//
// Handles are opaque pointers to heap records made by the Create* calls and
// released by CloseHandle. The calls never throw: they answer 1/0 (BOOL) or a
// null HANDLE and leave the reason in errno.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* HANDLE;
typedef int32_t BOOL;
typedef uint32_t DWORD;

// Start function of CreateThread; the low 32 bits of the returned value are
// the thread's exit code.
typedef void* (*LPTHREAD_START_ROUTINE)(void* argument);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD STILL_ACTIVE = 259;
// errno value left by CreateFileMapping when the named object existed already.
constexpr int ERROR_ALREADY_EXISTS = 183;
// GetThreadPriority's answer for a thread whose priority cannot be read.
constexpr int THREAD_PRIORITY_ERROR_RETURN = 2147483647;

// Priorities understood by SetThreadPriority.
constexpr int THREAD_PRIORITY_IDLE = -15;
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// Flag of GlobalAlloc asking for a zero-filled block.
constexpr DWORD GMEM_ZEROINIT = 0x40;
// Protection value accepted by CreateFileMapping (read and write).
constexpr DWORD PAGE_READWRITE = 4;

extern "C" {

// Recursive mutex. With a name, every CreateMutex of that name in this
// process returns the same handle (reference counted); names are not shared
// with other processes.
HANDLE CreateMutex(void* attributes, BOOL initial_owner, const char* name);
// Event, manual or auto reset. Names are not supported (must be null).
HANDLE CreateEvent(void* attributes, BOOL manual_reset, BOOL initially_set,
                   const char* name);
HANDLE CreateThread(void* attributes, size_t stack_size,
                    LPTHREAD_START_ROUTINE start, void* argument,
                    DWORD creation_flags, DWORD* thread_id);

// 0 (WAIT_OBJECT_0) signalled, 258 (WAIT_TIMEOUT) timed out,
// 0xFFFFFFFF (WAIT_FAILED) failed. INFINITE waits without limit.
[[nodiscard]] DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
// One timed attempt; WaitForSingleObject repeats it while time remains.
[[nodiscard]] DWORD WaitForSingleObjectOnce(HANDLE handle, DWORD timeout_ms);

[[nodiscard]] BOOL ReleaseMutex(HANDLE handle);
[[nodiscard]] BOOL SetEvent(HANDLE handle);
[[nodiscard]] BOOL ResetEvent(HANDLE handle);

// A null handle means the calling thread.
[[nodiscard]] int GetThreadPriority(HANDLE handle);
[[nodiscard]] BOOL SetThreadPriority(HANDLE handle, int priority);
// 259 (STILL_ACTIVE) while the thread runs. False once the thread has been
// joined by a wait or an earlier call.
[[nodiscard]] BOOL GetExitCodeThread(HANDLE handle, DWORD* exit_code);

// Monotonic milliseconds, wrapping at 2^32.
[[nodiscard]] DWORD GetTickCount(void);
// Sleep(0) yields once; otherwise sleeps the whole time, signals or not.
void Sleep(DWORD milliseconds);

[[nodiscard]] BOOL CloseHandle(HANDLE handle);

}  // extern "C"

// ---- per-thread clock ----

// A clock that replaces the monotonic clock for one thread: GetTickCount,
// Sleep and SleepYieldMs of that thread read it (and so do the time-out
// timers); other threads and the waits on handles keep the real clock.
struct KvThreadClock {
  DWORD (*tick_count)(void* context);
  // Called for every Sleep of the thread, Sleep(0) included.
  void (*sleep)(void* context, DWORD milliseconds);
  void* context;
};

// Installs clock for the calling thread (null restores the real clock) and
// returns the one installed before. The record must outlive its use.
const KvThreadClock* SetThreadClock(const KvThreadClock* clock);

extern "C" {

// ---- memory and shared-memory mappings ----

// Block aligned to 16 bytes; GMEM_ZEROINIT zero-fills it. Release with free().
void* GlobalAlloc(DWORD flags, size_t size);
// Block with the given alignment (power of two, at least pointer size).
// Release with free(). errno holds the allocation result (0 on success).
void* AlignedAlloc(size_t size, size_t alignment);
// Page-aligned anonymous block, not inherited by forked children.
// Release with PageFree of the same size.
void* PageAlloc(size_t size);
void PageFree(void* block, size_t size);

// Named shared memory ("/" + the first 254 characters of name). errno is 183
// (ERROR_ALREADY_EXISTS) when the object existed; its contents are kept.
// CloseHandle unmaps but never removes the object.
HANDLE CreateFileMapping(intptr_t file, void* attributes, DWORD protection,
                         DWORD size_high, DWORD size_low, const char* name);
void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high,
                    DWORD offset_low, size_t bytes);

// ---- INI profile reads (section and key are matched without case) ----

[[nodiscard]] int32_t GetPrivateProfileInt(const char* section, const char* key,
                             int32_t default_value, const char* file);
[[nodiscard]] DWORD GetPrivateProfileString(const char* section, const char* key,
                              const char* default_text, char* out, DWORD size,
                              const char* file);

}  // extern "C"

// Holds a mutex of this layer for one scope: waits without time-out on
// construction and releases it on destruction.
class MutexHold {
 public:
  // A wait without time-out on a valid mutex only returns once it is held
  // (an abandoned mutex is held too); a null handle, left by a failed
  // creation, guards nothing and has no owner to answer to.
  explicit MutexHold(HANDLE mutex) : mutex_(mutex) { (void)WaitForSingleObject(mutex_, INFINITE); }
  // Releasing a mutex this thread holds cannot fail.
  ~MutexHold() { (void)ReleaseMutex(mutex_); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  HANDLE mutex_;
};
