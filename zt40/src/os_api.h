// Operating-system port of the flash file system: the hook table through
// which the flash file manager allocates memory, creates and takes its
// mutexes and reads the clock, the engine's error log and a few byte-string
// routines. The engine never calls the operating system itself.
#pragma once

#include <cstdint>

#include "platform/os_layer.h"

// ---- hook results ----

constexpr uint32_t OS_HOOK_FAILURE = 0;
constexpr uint32_t OS_HOOK_SUCCESS = 1;
// Time-out of every pend of the engine: wait without end.
constexpr uint32_t OS_WAIT_FOREVER = 0xFFFFFFFFu;

// Source file named by the hooks' error-log lines.
inline constexpr const char* OS_API_SOURCE = "zt40/src/os_api";

typedef void* (*OS_Allocate_fn)(uint32_t size);
typedef void (*OS_Free_fn)(void* block);
// slot: where the handle is kept; initial_owner and name as CreateMutex takes them.
typedef uint32_t (*OS_Mutex_Create_fn)(HANDLE* slot, uint32_t initial_owner, const char* name) __attribute__((warn_unused_result));
typedef uint32_t (*OS_Mutex_Destroy_fn)(HANDLE* slot) __attribute__((warn_unused_result));
typedef uint32_t (*OS_Mutex_Pend_fn)(HANDLE* slot, uint32_t timeout_ms) __attribute__((warn_unused_result));
typedef uint32_t (*OS_Mutex_Release_fn)(HANDLE* slot) __attribute__((warn_unused_result));
// Seconds since 1970, truncated to 32 bits.
typedef uint32_t (*OS_GetTime_fn)(uint32_t* seconds) __attribute__((warn_unused_result));

// The hooks in their fixed order. Every slot is always set.
struct OS_Hooks {
  OS_Allocate_fn allocate;
  OS_Free_fn free_block;
  OS_Mutex_Create_fn mutex_create;
  OS_Mutex_Destroy_fn mutex_destroy;
  OS_Mutex_Pend_fn mutex_pend;
  OS_Mutex_Release_fn mutex_release;
  OS_GetTime_fn get_time;
};
constexpr uint32_t OS_HOOK_COUNT = 7;
static_assert(sizeof(OS_Hooks) == OS_HOOK_COUNT * sizeof(void*));

// The hooks the engine calls; this port's entries are set statically. Tests
// replace single slots (allocation or mutex failures) and restore them with
// OS_FillDefaultHooks.
extern OS_Hooks g_OS_Hooks;

// Writes this port's entries into every slot.
void OS_FillDefaultHooks(OS_Hooks* hooks);

// ---- this port's entries ----

// Process heap.
void* OS_Allocate(uint32_t size);
void OS_Free(void* block);

// A recursive mutex (CreateMutex). 1 with the handle in the slot; 0 after
// "mutex_ptr is NULL" without a slot or "Failed to create mutex" when no
// handle could be made.
[[nodiscard]] uint32_t OS_Mutex_Create(HANDLE* slot, uint32_t initial_owner, const char* name);
// Closes the handle and empties the slot: 1; 0 after "mutex_ptr is NULL".
[[nodiscard]] uint32_t OS_Mutex_Destroy(HANDLE* slot);
// 1 once the mutex is held. 0 after "mutex_ptr is NULL" without a slot, after
// "Uninitialized mutex used in OS_Mutex_Pend\n" on standard error for an
// empty slot (the caller must not go on as if it held the lock), and after
// "Mutex timeout" for any other wait result.
[[nodiscard]] uint32_t OS_Mutex_Pend(HANDLE* slot, uint32_t timeout_ms);
// 1 once released. 0 after "mutex_ptr is NULL", after
// "Uninitialized mutex used in OS_Mutex_Release\n" on standard error for an
// empty slot, and after "ReleaseMutex failed".
[[nodiscard]] uint32_t OS_Mutex_Release(HANDLE* slot);
// Always succeeds (1).
[[nodiscard]] uint32_t OS_GetTime(uint32_t* seconds);

// ---- engine calls through the hooks ----

inline void* OS_Malloc(uint32_t size) { return g_OS_Hooks.allocate(size); }
inline void OS_MemFree(void* block) { g_OS_Hooks.free_block(block); }

// ---- error log ----

// Writes "ffs: " and then the formatted text to standard error.
void ffs_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The engine's check failures: "%s|Line %d|Call %s| ERROR: %s" through
// ffs_printf, with the source file (without extension), the reporting line
// (a named constant of the caller), the operation and the message.
void ffs_log_error(const char* source, int line, const char* call, const char* message);

// ---- byte strings (NUL-terminated) ----

void OS_MemSet(void* destination, uint8_t value, uint32_t count);
void OS_MemCopy(void* destination, const void* source, uint32_t count);
[[nodiscard]] uint32_t OS_StrLen(const char* text);
// Difference of the first differing characters (as unsigned bytes), 0 when equal.
[[nodiscard]] int32_t OS_StrCmp(const char* a, const char* b);
// As OS_StrCmp over at most count characters.
[[nodiscard]] int32_t OS_StrNCmp(const char* a, const char* b, uint32_t count);
// Copies the text with its terminator.
void OS_StrCopy(char* destination, const char* source);
// Copies at most count characters and then always a terminator, so up to
// count + 1 bytes are written.
void OS_StrNCopy(char* destination, const char* source, uint32_t count);
