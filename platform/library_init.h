// Library entry point and the global record that process attach fills.
//
// Before main, start-up calls DLLMain for process attach, which creates the
// three named mutexes below; after every static object of the program has
// been destroyed at exit, DLLMain runs for process detach and closes them.
#pragma once

#include <cstdint>

#include "platform/os_layer.h"

// Reasons passed to DLLMain.
constexpr uint32_t DLL_PROCESS_DETACH = 0;
constexpr uint32_t DLL_PROCESS_ATTACH = 1;
constexpr uint32_t DLL_THREAD_ATTACH = 2;
constexpr uint32_t DLL_THREAD_DETACH = 3;

// Names in the process-local named-mutex table; none of them is shared with
// other processes.
inline constexpr char kInterProcessMutexName[] = "w5api_InterProcessMutex";
inline constexpr char kInterEnumMutexName[] = "w5api_InterEnumMutex";
inline constexpr char kSyncMutexName[] = "kv_SyncMutex";

// Zero before attach and after detach; holds the three handles in between.
struct LibraryGlobals {
  // "w5api_InterProcessMutex": created and closed by attach and detach only.
  HANDLE inter_process_mutex;
  // "w5api_InterEnumMutex": the legacy library's enumeration lock.
  HANDLE inter_enum_mutex;
  // "kv_SyncMutex": the third-generation API's global lock.
  HANDLE sync_mutex;
  // Read by the legacy bitmap retrieval to choose its conversion routine.
  // Nothing sets it; it stays 0.
  uint64_t bitmap_conversion_flag;
};

extern "C" {

// Always returns 1. Only process attach (1) and detach (0) act; thread attach
// and detach only log; any other reason returns at once.
[[nodiscard]] int32_t DLLMain(void* instance, uint32_t reason, void* reserved);

LibraryGlobals* GetLibraryGlobals(void);

}  // extern "C"

// Start-up hook that builds the root device enumerator, which belongs to the
// camera API layer. That layer registers its construction here from its own
// static initialisation; a program without the camera API leaves it null and
// start-up does nothing at this step. When set, it is called once, before the
// "C" locale is built and before process attach.
typedef void (*KvStartupHook)(void);
extern KvStartupHook KvRootEnumeratorStartup;
