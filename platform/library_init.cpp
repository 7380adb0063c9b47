#include "platform/library_init.h"

#include <sys/resource.h>

#include "platform/kv_log.h"
#include "platform/text_convert.h"

KvStartupHook KvRootEnumeratorStartup = nullptr;

namespace {

LibraryGlobals g_library_globals{};

void LogInstanceLine(void* instance) {
  // The instance value is printed as its low 32 bits.
  KV_LOG(KV_DL_TRACE, "hInstance = 0x%x\r\n",
         static_cast<unsigned int>(reinterpret_cast<uintptr_t>(instance)));
}

void RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  // A refused raise (for example an unlimited hard limit) is ignored.
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

void ProcessAttach() {
  RaiseOpenFileLimit();
  g_library_globals = LibraryGlobals{};
  // A failed creation leaves a null handle; waits on it then fail.
  g_library_globals.inter_process_mutex =
      CreateMutex(nullptr, FALSE, kInterProcessMutexName);
  g_library_globals.inter_enum_mutex =
      CreateMutex(nullptr, FALSE, kInterEnumMutexName);
  g_library_globals.sync_mutex = CreateMutex(nullptr, FALSE, kSyncMutexName);
}

void ProcessDetach() {
  HANDLE* const fields[] = {&g_library_globals.inter_process_mutex,
                            &g_library_globals.inter_enum_mutex,
                            &g_library_globals.sync_mutex};
  for (HANDLE* field : fields) {
    // Process exit: a handle that fails to close is released by the system.
    (void)CloseHandle(*field);
    *field = nullptr;
  }
}

// Process detach runs after every other static object of the program has
// been destroyed: this object is constructed (and so its destruction
// registered) before all ordinary static objects.
struct DetachAtExit {
  DetachAtExit() = default;
  DetachAtExit(const DetachAtExit&) = delete;
  DetachAtExit& operator=(const DetachAtExit&) = delete;
  // Process detach always answers 1: there is nothing to check.
  ~DetachAtExit() { (void)DLLMain(nullptr, DLL_PROCESS_DETACH, nullptr); }
};
__attribute__((init_priority(101))) DetachAtExit g_detach_at_exit;

// Runs in link order, after the static objects of the units linked before
// this library: the root enumerator, the "C" locale, then process attach.
struct LibraryStartup {
  LibraryStartup() {
    if (KvRootEnumeratorStartup != nullptr) {
      KvRootEnumeratorStartup();
    }
    (void)KvClassicLocale();
    // Process attach always answers 1; a mutex it fails to create is a null
    // handle whose waits fail where it is used.
    (void)DLLMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
  }
  LibraryStartup(const LibraryStartup&) = delete;
  LibraryStartup& operator=(const LibraryStartup&) = delete;
};
LibraryStartup g_library_startup;

}  // namespace

extern "C" {

int32_t DLLMain(void* instance, uint32_t reason, void* /*reserved*/) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      LogInstanceLine(instance);
      KV_LOG(KV_DL_TRACE, "DLLMain: DLL_PROCESS_ATTACH\r\n");
      ProcessAttach();
      break;
    case DLL_PROCESS_DETACH:
      LogInstanceLine(instance);
      KV_LOG(KV_DL_TRACE, "DLLMain: DLL_PROCESS_DETACH\r\n");
      ProcessDetach();
      break;
    case DLL_THREAD_ATTACH:
      LogInstanceLine(instance);
      KV_LOG(KV_DL_TRACE, "DLLMain: DLL_THREAD_ATTACH\r\n");
      break;
    case DLL_THREAD_DETACH:
      LogInstanceLine(instance);
      KV_LOG(KV_DL_TRACE, "DLLMain: DLL_THREAD_DETACH\r\n");
      break;
    default:
      break;
  }
  return 1;
}

LibraryGlobals* GetLibraryGlobals(void) { return &g_library_globals; }

}  // extern "C"
