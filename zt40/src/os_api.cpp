// Operating-system port of the flash file system.
#include "zt40/src/os_api.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Lines named by the hooks' error-log messages.
constexpr int kLineCreateNoSlot = 58;
constexpr int kLineCreateFailed = 63;
constexpr int kLineDestroyNoSlot = 77;
constexpr int kLinePendNoSlot = 92;
constexpr int kLinePendTimeout = 104;
constexpr int kLineReleaseNoSlot = 116;
constexpr int kLineReleaseFailed = 127;

}  // namespace

// The entries are matched to the fields by position. OS_Mutex_Destroy and OS_Mutex_Release have
// the same signature, so the compiler would not notice if they were swapped.
OS_Hooks g_OS_Hooks = {OS_Allocate,   OS_Free,          OS_Mutex_Create, OS_Mutex_Destroy,
                       OS_Mutex_Pend, OS_Mutex_Release, OS_GetTime};

void OS_FillDefaultHooks(OS_Hooks* hooks) {
  if (hooks == nullptr) return;
  hooks->allocate = OS_Allocate;
  hooks->free_block = OS_Free;
  hooks->mutex_create = OS_Mutex_Create;
  hooks->mutex_destroy = OS_Mutex_Destroy;
  hooks->mutex_pend = OS_Mutex_Pend;
  hooks->mutex_release = OS_Mutex_Release;
  hooks->get_time = OS_GetTime;
}

// The memory is not cleared, which is why callers such as mfsCreate zero their blocks themselves.
void* OS_Allocate(uint32_t size) { return std::malloc(size); }

void OS_Free(void* block) { std::free(block); }

// The slot is written only on success, so a failure leaves its old content. It should not hold a
// live handle on entry, since that would be overwritten without being closed.
uint32_t OS_Mutex_Create(HANDLE* slot, uint32_t initial_owner, const char* name) {
  if (slot == nullptr) {
    ffs_log_error(OS_API_SOURCE, kLineCreateNoSlot, "OS_Mutex_Create", "mutex_ptr is NULL");
    return OS_HOOK_FAILURE;
  }
  HANDLE handle = CreateMutex(nullptr, initial_owner != 0 ? TRUE : FALSE, name);
  if (handle == nullptr) {
    ffs_log_error(OS_API_SOURCE, kLineCreateFailed, "OS_Mutex_Create", "Failed to create mutex");
    return OS_HOOK_FAILURE;
  }
  *slot = handle;
  return OS_HOOK_SUCCESS;
}

// An already empty slot also counts as success, so destroying twice does no harm. Later pends and
// releases on the emptied slot fail with the uninitialized-mutex message.
uint32_t OS_Mutex_Destroy(HANDLE* slot) {
  if (slot == nullptr) {
    ffs_log_error(OS_API_SOURCE, kLineDestroyNoSlot, "OS_Mutex_Destroy", "mutex_ptr is NULL");
    return OS_HOOK_FAILURE;
  }
  // The slot is emptied either way; a handle that would not close has nothing left to answer for.
  if (*slot != nullptr) (void)CloseHandle(*slot);
  *slot = nullptr;
  return OS_HOOK_SUCCESS;
}

uint32_t OS_Mutex_Pend(HANDLE* slot, uint32_t timeout_ms) {
  if (slot == nullptr) {
    ffs_log_error(OS_API_SOURCE, kLinePendNoSlot, "OS_Mutex_Pend", "mutex_ptr is NULL");
    return OS_HOOK_FAILURE;
  }
  if (*slot == nullptr) {
    // A mutex that was never created (or already destroyed) protects
    // nothing: the caller must fail rather than run unlocked.
    std::fputs("Uninitialized mutex used in OS_Mutex_Pend\n", stderr);
    return OS_HOOK_FAILURE;
  }
  // OS_WAIT_FOREVER has the value of INFINITE, so with it no time-out can elapse, and the "Mutex
  // timeout" line then stands for some other wait result.
  if (WaitForSingleObject(*slot, timeout_ms) != WAIT_OBJECT_0) {
    ffs_log_error(OS_API_SOURCE, kLinePendTimeout, "OS_Mutex_Pend", "Mutex timeout");
    return OS_HOOK_FAILURE;
  }
  return OS_HOOK_SUCCESS;
}

uint32_t OS_Mutex_Release(HANDLE* slot) {
  if (slot == nullptr) {
    ffs_log_error(OS_API_SOURCE, kLineReleaseNoSlot, "OS_Mutex_Release", "mutex_ptr is NULL");
    return OS_HOOK_FAILURE;
  }
  if (*slot == nullptr) {
    std::fputs("Uninitialized mutex used in OS_Mutex_Release\n", stderr);
    return OS_HOOK_FAILURE;
  }
  // ReleaseMutex fails when the calling thread does not own the mutex, so pend and release must
  // happen on the same thread, with one release for each successful pend.
  if (!ReleaseMutex(*slot)) {
    ffs_log_error(OS_API_SOURCE, kLineReleaseFailed, "OS_Mutex_Release", "ReleaseMutex failed");
    return OS_HOOK_FAILURE;
  }
  return OS_HOOK_SUCCESS;
}

uint32_t OS_GetTime(uint32_t* seconds) {
  // A null pointer is accepted and skips the store. The cast keeps the low 32 bits, so 4294967296
  // seconds would read as 0.
  if (seconds != nullptr) *seconds = static_cast<uint32_t>(std::time(nullptr));
  return OS_HOOK_SUCCESS;
}

void ffs_printf(const char* format, ...) {
  // One write per call, so that lines of concurrent callers do not interleave
  // inside a message.
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the second pass needs its own copy, taken before the first
  // one runs.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  // The measured length excludes the terminator: "abc" measures 3, the buffer gets 4 bytes, and
  // pop_back later drops the NUL to leave 3.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.pop_back();
  std::fprintf(stderr, "ffs: %s", text.c_str());
}

void ffs_log_error(const char* source, int line, const char* call, const char* message) {
  ffs_printf("%s|Line %d|Call %s| ERROR: %s", source, line, call, message);
}

void OS_MemSet(void* destination, uint8_t value, uint32_t count) {
  // memset requires a valid pointer even for zero bytes; the guard lets callers pass null with a
  // count of 0.
  if (count != 0) std::memset(destination, value, count);
}

void OS_MemCopy(void* destination, const void* source, uint32_t count) {
  // memmove rather than memcpy, so source and destination may overlap.
  if (count != 0) std::memmove(destination, source, count);
}

uint32_t OS_StrLen(const char* text) { return static_cast<uint32_t>(std::strlen(text)); }

int32_t OS_StrCmp(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  // Testing only *x for the end is enough: if b ends first, the bytes differ and the loop stops.
  // "ab" against "abc" gives 0 - 99 = -99.
  while (*x != 0 && *x == *y) {
    ++x;
    ++y;
  }
  return static_cast<int32_t>(*x) - static_cast<int32_t>(*y);
}

int32_t OS_StrNCmp(const char* a, const char* b, uint32_t count) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (uint32_t i = 0; i < count; ++i) {
    // Stopping at a shared terminator keeps the loop from reading past either text. A count of 0
    // compares nothing and gives 0.
    if (x[i] != y[i] || x[i] == 0) return static_cast<int32_t>(x[i]) - static_cast<int32_t>(y[i]);
  }
  return 0;
}

void OS_StrCopy(char* destination, const char* source) {
  std::memcpy(destination, source, std::strlen(source) + 1);
}

// With count 3, "mmf1" becomes "mmf" plus the terminator, 4 bytes in all. Unlike strncpy, a
// shorter source is not padded with zeros.
void OS_StrNCopy(char* destination, const char* source, uint32_t count) {
  uint32_t i = 0;
  for (; i < count && source[i] != '\0'; ++i) destination[i] = source[i];
  destination[i] = '\0';
}
