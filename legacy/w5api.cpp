// Shared camera contexts, the context table, the handle checks' helpers and
// the library's locks.
#include "legacy/w5api.h"

#include <atomic>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "legacy/BadPixels.h"
#include "legacy/ztContextObjects.h"
#include "legacy/ztFamilyContext.h"
#include "platform/kv_log.h"
#include "platform/library_init.h"

// Binds device handles to a camera's shared-memory context, records those bindings for this
// process and supplies the locks around them. ztCreateCameraContext first looks for the id in
// CameraContextTable; without a match it maps the named object, refuses it while another live
// process owns it, and otherwise zeroes and fills it. Work on a context runs between
// ztAcquireCameraContext and ztReleaseCameraContext with the same block value, because the pair
// shares open_count and, when blocking, context_mutex. ztCleanupCameraContext ends a binding, and
// for an owner handle it also destroys the context's objects and removes the object's name.
CameraContextEntry CameraContextTable[kCameraContextTableSize];

namespace {

constexpr DWORD kEnumLockTimeoutMs = 5000;
constexpr DWORD kResourceLockTimeoutMs = 5000;
// Length of one wait round, not a limit: the blocking acquisition starts another round after each
// timeout.
constexpr DWORD kContextMutexRoundMs = 1000;
constexpr size_t kUsbPathPrefixLength = 13;   // "/dev/bus/usb/"
constexpr size_t kPcieNameSkip = 9;
constexpr char kVersionBanner[] = "KAVRI Camera API V4.33.28.00\n";

// Keeps the low 32 bits for the %08X log fields: 0x7F1234567890 prints as 34567890. The result
// cannot be turned back into a pointer.
[[nodiscard]] unsigned Hex32(const void* pointer) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(pointer));
}

// The null and all-ones tests come first because reading the signature through either value would
// fault.
[[nodiscard]] bool HasValidSignature(const ZTDEVICEHANDLE* handle) {
  return handle != nullptr && handle != kZtInvalidHandle &&
         handle->signature == kZtHandleSignature;
}

// Compares whole values, not bits: 2 and 4 are known kinds, but their combination 6 is not.
[[nodiscard]] bool IsKnownDeviceKind(uint8_t kind) {
  return kind == ZT_DEVICE_KIND_1 || kind == ZT_DEVICE_KIND_USB20 ||
         kind == ZT_DEVICE_KIND_PCIE || kind == ZT_DEVICE_KIND_VIRTUAL ||
         kind == ZT_DEVICE_KIND_USB30;
}

// True when the process is known to be gone. A process that exists but may
// not be signalled by us (EPERM) is alive; so is any answer we cannot read.
[[nodiscard]] bool OwnerIsGone(uint32_t owner) {
  // kill() treats 0 and negative ids as process groups, so neither may reach it: 0 means no owner
  // here, and a value above INT_MAX would turn negative in the cast to pid_t.
  if (owner == 0 || owner > static_cast<uint32_t>(INT_MAX)) return true;
  // Signal 0 delivers nothing; it only asks whether the process exists.
  if (kill(static_cast<pid_t>(owner), 0) == 0) return false;
  return errno == ESRCH;
}

// Clearing the field after the close makes a second call on it do nothing, and lets half-filled
// contexts pass through the same clean-up.
void CloseAndClear(HANDLE* field) {
  if (*field != nullptr) {
    (void)CloseHandle(*field);  // closing an object of the context at its end: nothing follows from a failure
    *field = nullptr;
  }
}

// Works on a partly created set too: creation zeroes the context first, so a lock that was never
// made is null and is skipped.
void CloseContextLocks(_CAMERA* camera) {
  CloseAndClear(&camera->context_mutex);
  CloseAndClear(&camera->second_mutex);
  CloseAndClear(&camera->mutex_359504);
  CloseAndClear(&camera->mutex_359512);
  CloseAndClear(&camera->event_63896);
  CloseAndClear(&camera->context_event);
  CloseAndClear(&camera->event_359528);
  CloseAndClear(&camera->event_359832);
  CloseAndClear(&camera->event_359840);
}

// The pointers sit in shared memory but are meaningful only in the process that created the
// processors, so this may run only there. Each field is cleared as it is deleted, so none is
// deleted twice.
void DeleteProcessors(_CAMERA* camera) {
  const ZtContextObjectOps* ops = ztGetContextObjectOps();
  for (void*& processor : camera->processors) {
    if (processor != nullptr) {
      ops->delete_processor(processor);
      processor = nullptr;
    }
  }
}

// Only the owner's clean-up needs this. A failed creation has made no correctors, and their fields
// are still null from the zeroing.
void DeleteCorrectors(_CAMERA* camera) {
  const ZtContextObjectOps* ops = ztGetContextObjectOps();
  for (void*& corrector : camera->correctors) {
    if (corrector != nullptr) {
      ops->delete_corrector(corrector);
      corrector = nullptr;
    }
  }
}

void FreeAndClear(void** block) {
  free(*block);
  *block = nullptr;
}

// The calibration tables the sensor handlers read (allocated by the profile
// readers with malloc).
void FreeCalibrationTables(_CAMERA* camera) {
  std::free(const_cast<uint16_t*>(*ztctx::CalibTable(camera)));
  *ztctx::CalibTable(camera) = nullptr;
  std::free(const_cast<uint8_t*>(*ztctx::CalibTable2(camera)));
  *ztctx::CalibTable2(camera) = nullptr;
}

// The signature is left alone: the handle still passes the signature check afterwards, but
// ztAcquireCameraContext answers null because camera is null.
void UnbindHandle(ZTDEVICEHANDLE* handle) {
  // The handle lets go of the mapping: nothing follows from a failed close.
  if (handle->mapping != nullptr) (void)CloseHandle(handle->mapping);
  handle->mapping = nullptr;
  handle->camera = nullptr;
}

// The row must be below kCameraContextTableSize. name and handle_count keep their old values,
// which is harmless because creation sets both again when it reuses the row.
void FreeRow(uint32_t row) {
  CameraContextEntry& entry = CameraContextTable[row];
  entry.context_id = 0;
  entry.used = 0;
  entry.mapping = nullptr;
  entry.camera = nullptr;
}

// Undoes a context whose creation failed half way. The owner word is left
// as it was.
void DestroyContextObjects(ZTDEVICEHANDLE* handle, uint32_t row) {
  // The camera pointer is fetched and its objects are destroyed before UnbindHandle clears it.
  _CAMERA* camera = handle->camera;
  if (camera != nullptr) {
    CloseContextLocks(camera);
    DeleteProcessors(camera);
  }
  FreeRow(row);
  UnbindHandle(handle);
}

// Creates the eight processors in set-up order; 0 or a code.
[[nodiscard]] int32_t CreateProcessors(_CAMERA* camera) {
  static constexpr uint32_t kSetupOrder[kContextProcessorCount] = {
      21, 22, 32, 23, 28, 26, 30, 24};
  const ZtContextObjectOps* ops = ztGetContextObjectOps();
  // Set-up order differs from field order, so each type is looked up in kContextProcessorTypes: 21
  // is set up first but goes to processors[1], and 32 is third but goes to processors[0]. The
  // search has no end check, so every type listed here must also be in that table.
  for (uint32_t type : kSetupOrder) {
    uint32_t field = 0;
    while (kContextProcessorTypes[field] != type) ++field;
    void* processor = ops->create_processor();
    if (processor == nullptr) return KV_MEMORY_ALLOCATION;
    // Stored before it is initialised, so that when a later step fails DestroyContextObjects finds
    // this processor and deletes it.
    camera->processors[field] = processor;
    ops->set_processor_type(processor, type);
    // Types 32, 28, 30 and 24 get the library's thread count; 21, 22, 23 and 26 get 0.
    const bool threaded = type == 32 || type == 28 || type == 30 || type == 24;
    ops->set_thread_count(processor, threaded ? ztProcessingThreadCount : 0);
    if (ops->initialise(processor) != 0) return KV_COULDNT_INIT_PROCESSOR;
    ops->set_execution_enabled(processor, true);
  }
  return KV_OK;
}

// Mutexes start unowned; events are manual-reset and start unsignalled. On the first failure it
// returns at once and leaves the earlier locks in their fields for DestroyContextObjects to close.
[[nodiscard]] bool CreateContextLocks(_CAMERA* camera) {
  HANDLE* mutexes[] = {&camera->context_mutex, &camera->second_mutex,
                       &camera->mutex_359504, &camera->mutex_359512};
  for (HANDLE* field : mutexes) {
    *field = CreateMutex(nullptr, FALSE, nullptr);
    if (*field == nullptr) return false;
  }
  HANDLE* events[] = {&camera->event_63896, &camera->context_event,
                      &camera->event_359528, &camera->event_359832,
                      &camera->event_359840};
  for (HANDLE* field : events) {
    *field = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (*field == nullptr) return false;
  }
  return true;
}

void CopyName(char* out, size_t size, const char* name) {
  // Zeroing the whole buffer guarantees the terminator, since strncpy writes at most size - 1
  // characters. A 16-byte field keeps 15 characters, and a null name gives an empty text.
  std::memset(out, 0, size);
  if (name != nullptr) std::strncpy(out, name, size - 1);
}

}  // namespace

// Creation and clean-up both build the name here and must reach the same text, or clean-up would
// unlink a different name. USB and PCIe names depend on instance_path alone; the other kinds
// depend on id alone.
bool ztContextObjectName(const ZTDEVICEHANDLE* handle, uint32_t id, char* out,
                         size_t size) {
  int written = 0;
  const char* path = handle->instance_path;
  const size_t path_length = strnlen(path, kZtPathSize);
  if (handle->device_kind == ZT_DEVICE_KIND_USB20 ||
      handle->device_kind == ZT_DEVICE_KIND_USB30) {
    // "/dev/bus/usb/001/004" leaves "001/004", which ends as "w5api_USB001_004". A path of 13
    // characters or fewer leaves an empty tail.
    const char* tail = path_length > kUsbPathPrefixLength
                           ? path + kUsbPathPrefixLength
                           : "";
    written = snprintf(out, size, "w5api_USB%.*s",
                       static_cast<int>(strnlen(tail, kZtPathSize)), tail);
    if (written > 0 && static_cast<size_t>(written) < size) {
      // The name must not hold a slash beyond the leading one its users add. Only the first slash
      // is replaced, which is enough for a bus/device tail.
      char* slash = std::strchr(out, '/');
      if (slash != nullptr) *slash = '_';
    }
  } else if (handle->device_kind == ZT_DEVICE_KIND_PCIE) {
    const char* tail = path_length > kPcieNameSkip ? path + kPcieNameSkip : "";
    written = snprintf(out, size, "w5api_PCIE%.*s",
                       static_cast<int>(strnlen(tail, kZtPathSize)), tail);
  } else {
    written = snprintf(out, size, "w5api_%08X", id);
  }
  // snprintf answers the length it needed, so a result equal to size or larger means the text was
  // cut. With a 64-byte buffer, 63 characters still fit.
  return written > 0 && static_cast<size_t>(written) < size;
}

extern "C" {

// Touches only the fields below. Creation calls it last, on a zeroed context, so other processing
// fields stay zero.
void ztInitContextDefaults(_CAMERA* camera) {
  static constexpr double kMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0,
                                         0, 0, 1, 0, 0, 0, 1, 0};
  camera->bitmap_filter = 0;
  for (double& gain : camera->white_balance) gain = 1.0;
  std::memcpy(camera->color_matrix, kMatrix, sizeof(kMatrix));
  camera->processing_values[0] = 0.0;
  camera->processing_values[1] = 1.0;
  camera->processing_values[2] = 0.0;
  camera->processing_value_8 = 8;
  camera->color_factor_362912 = 1.0;
  camera->color_factor_362944 = 1.0;
  for (double& factor : camera->color_factors_362976) factor = 1.0;
}

// Answers KV_OK with the handle bound, or a code. A second handle for an id this process already
// has in its table shares that row's mapping and creates nothing.
int32_t ztCreateCameraContext(ZTDEVICEHANDLE* handle, uint32_t id,
                              const char* name) {
  const uint32_t pid = static_cast<uint32_t>(getpid());
  if (!HasValidSignature(handle)) return KV_INVALID_HANDLE;

  for (uint32_t row = 0; row < kCameraContextTableSize; ++row) {
    CameraContextEntry& entry = CameraContextTable[row];
    // Free rows are skipped by their used flag, because FreeRow leaves context_id at 0 and a
    // caller could ask for id 0.
    if (entry.used == 0 || entry.context_id != id) continue;
    if (!IsKnownDeviceKind(handle->device_kind)) {
      KV_LOG(KV_DL_ERROR, "!!!ztCreateCameraContext\n");
      return KV_UNKNOWN_HARDWARE;
    }
    handle->mapping = entry.mapping;
    handle->camera = entry.camera;
    handle->context_id = id;
    CopyName(handle->context_name, sizeof(handle->context_name), entry.name);
    _CAMERA* camera = ztAcquireCameraContext(handle, 0);
    if (camera == nullptr) return KV_DLLCONTEXTISNONZERO;
    // The role follows the owner word in shared memory, not the table: holding a row does not by
    // itself make this process the owner.
    handle->privilege =
        camera->owner_pid == pid ? kZtPrivilegeOwner : kZtPrivilegeViewer;
    handle->table_index = row;
    // Balances the acquisition above, so attaching leaves open_count as it was.
    ztReleaseCameraContext(handle, camera, 0);
    KV_LOG(KV_DL_ERROR,
           "found camera context: dwID=%08x ptr=%08X processID=%08X\n",
           entry.context_id, Hex32(camera), pid);
    return KV_OK;
  }

  char object_name[64];
  if (!ztContextObjectName(handle, id, object_name, sizeof(object_name))) {
    return KV_MEMORY_ALLOCATION;
  }
  HANDLE mapping = CreateFileMapping(-1, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(kCameraContextSize),
                                     object_name);
  if (mapping == nullptr) return KV_MEMORY_ALLOCATION;
  // errno is read straight away because later calls may overwrite it. The flag decides whether the
  // full-table path below may remove the object's name.
  const bool existed = errno == ERROR_ALREADY_EXISTS;
  // Offset 0 and length 0 ask for a view of the whole mapping.
  auto* camera = static_cast<_CAMERA*>(MapViewOfFile(mapping, 0, 0, 0, 0));
  if (camera == nullptr) {
    (void)CloseHandle(mapping);  // clean-up after a failure whose code is answered
    return KV_MEMORY_ALLOCATION;
  }
  // The handle is filled before ownership is decided, so that every refusal below can give the
  // mapping back through UnbindHandle.
  handle->context_id = id;
  handle->mapping = mapping;
  handle->camera = camera;
  CopyName(handle->context_name, sizeof(handle->context_name), name);

  const uint32_t owner = camera->owner_pid;
  // With owner 500 and caller 700, a running process 500 means refusal; if 500 no longer exists,
  // the caller takes the context over.
  if (owner != 0 && owner != pid && !OwnerIsGone(owner)) {
    handle->privilege = kZtPrivilegeViewer;
    UnbindHandle(handle);
    return KV_NOT_ENOUGH_PRIVILEGES;
  }
  // No live owner: a new or released context, a crashed owner's, or one
  // whose owner word is this process's id although this process's table
  // does not hold it (an earlier process had the same id). Its pointers and
  // handles belong to no one here: it starts from zero.
  std::memset(static_cast<void*>(camera), 0, kCameraContextSize);
  handle->privilege = kZtPrivilegeOwner;

  uint32_t row = 0;
  while (row < kCameraContextTableSize && CameraContextTable[row].used != 0) {
    ++row;
  }
  // The search stops at the first free row, so reaching the table size, 128, means that every row
  // is used.
  if (row == kCameraContextTableSize) {
    KV_LOG(KV_DL_ERROR, "Too many devices\r\n");
    UnbindHandle(handle);
    // An object made by this call has no owner: do not leave it behind.
    if (!existed) {
      // shm_unlink needs the leading slash that object_name lacks, hence one byte more: the slash,
      // up to 63 characters and the terminator.
      char unlink_name[sizeof(object_name) + 1] = "/";
      std::strcat(unlink_name, object_name);
      shm_unlink(unlink_name);
    }
    return KV_TOOMANYDEVICES;
  }
  CameraContextEntry& entry = CameraContextTable[row];
  entry.context_id = id;
  entry.used = 1;
  entry.mapping = mapping;
  entry.camera = camera;
  // Attaching a further handle through the table search above does not raise this count.
  entry.handle_count = 0;
  CopyName(entry.name, sizeof(entry.name), name);
  handle->table_index = row;

  KV_LOG(KV_DL_ERROR, "%s", kVersionBanner);
  KV_LOG(KV_DL_ERROR,
         "Adding camera context: dwID=%08x  ptr=%08X processID=%08X\n", id,
         Hex32(camera), pid);

  // The row is already filled at this point, so a failure from here on must free it as well as the
  // context's objects; DestroyContextObjects does both.
  const int32_t processors = CreateProcessors(camera);
  if (processors != KV_OK) {
    DestroyContextObjects(handle, row);
    return processors;
  }
  if (!CreateContextLocks(camera)) {
    DestroyContextObjects(handle, row);
    KV_LOG(KV_DL_ERROR, "Couldn't create semaphore/mutex\r\n");
    return KV_MEMORY_ALLOCATION;
  }

  camera->context_id = id;
  // All ones, not null, stands for no worker thread, so the zeroing above is not enough for this
  // field.
  camera->worker_thread = reinterpret_cast<HANDLE>(~uintptr_t{0});
  camera->zero_at_creation = 0;
  // Written only after the processors and locks exist. A creation that fails earlier leaves the 0
  // from the zeroing, and the next attempt finds a context without an owner.
  camera->owner_pid = pid;
  CopyName(camera->context_name, sizeof(camera->context_name), name);
  ztInitContextDefaults(camera);
  return KV_OK;
}

// Answers null for an unusable handle or a failed wait, and open_count is then unchanged. Each
// success needs one ztReleaseCameraContext with the same block value, or the count or the mutex
// stays taken.
_CAMERA* ztAcquireCameraContext(ZTDEVICEHANDLE* handle, int32_t block) {
  if (!HasValidSignature(handle) || handle->camera == nullptr) return nullptr;
  if (MapViewOfFile(handle->mapping, 0, 0, 0, 0) == nullptr) return nullptr;
  _CAMERA* camera = handle->camera;
  if (block != 0) {
    // With 0 the process lock calls take and release nothing: they only
    // trace, and answer 1.
    (void)LockMultipleProcessAccess(0);
    // A timeout only starts the next round, so the caller waits for as long as another holder
    // keeps the mutex. Any result other than success or timeout gives up.
    for (;;) {
      const DWORD result =
          WaitForSingleObject(camera->context_mutex, kContextMutexRoundMs);
      if (result == WAIT_OBJECT_0) break;
      if (result != WAIT_TIMEOUT) {
        (void)unLockMultipleProcessAccess(0);
        return nullptr;
      }
    }
    (void)unLockMultipleProcessAccess(0);
  }
  // Acquisitions without the block come from several threads at once (the
  // acquisition worker and the caller), so the count changes atomically.
  const uint32_t opened = std::atomic_ref<uint32_t>(camera->open_count).fetch_add(1) + 1;
  KV_LOG(KV_DL_TRACE, "Context open: %d\n", static_cast<int>(opened));
  return camera;
}

void ztReleaseCameraContext(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                            int32_t block) {
  if (!HasValidSignature(handle) || camera == nullptr) return;
  std::atomic_ref<uint32_t> count(camera->open_count);
  uint32_t current = count.load();
  // A failed exchange reloads current, so the count never drops below zero: if two releases meet
  // at 1, one stores 0 and the other sees 0 and stops.
  while (current > 0 && !count.compare_exchange_weak(current, current - 1)) {
  }
  if (current > 0) {
    // current still holds the value before this release, so 1 is logged as 0.
    KV_LOG(KV_DL_TRACE, "Context close: %d\n", static_cast<int>(current - 1));
  } else {
    KV_LOG(KV_DL_TRACE, "Context close: pCam->cnt is NULL\n");
  }
  if (block != 0) {
    // With 0 the process lock calls take and release nothing; releasing the
    // context mutex the blocking acquisition took cannot fail.
    (void)LockMultipleProcessAccess(0);
    (void)ReleaseMutex(camera->context_mutex);
    (void)unLockMultipleProcessAccess(0);
  }
}

// A second call on the same handle does nothing: the first one cleared handle->camera, so the
// acquisition answers null.
void ztCleanupCameraContext(ZTDEVICEHANDLE* handle) {
  if (!HasValidSignature(handle)) return;
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) return;
  const uint32_t row = handle->table_index;
  // Read before FreeRow clears the row, because the id is needed for the log and for the object's
  // name. An index outside the table falls back to the handle's own id.
  const uint32_t row_id = row < kCameraContextTableSize
                              ? CameraContextTable[row].context_id
                              : handle->context_id;
  KV_LOG(KV_DL_ERROR,
         "deleting camera context: dwID=%08x, ptr=%08x processID=%08X\n",
         row_id, Hex32(camera), static_cast<unsigned>(getpid()));
  // A viewer skips this block: the locks, heap blocks and processors belong to the owner's
  // process, and its pointers mean nothing elsewhere.
  if (handle->privilege == kZtPrivilegeOwner) {
    CloseContextLocks(camera);
    // Zero marks the context as free, so a process that maps it again may take it over.
    camera->owner_pid = 0;
    FreeAndClear(&camera->owner_block_398344);
    FreeAndClear(&camera->owner_block_398352);
    char object_name[64] = "/";
    if (ztContextObjectName(handle, row_id, object_name + 1,
                            sizeof(object_name) - 1)) {
      // Only the name goes away; processes that still map the object keep their memory, and the
      // next creation under this name gets a new object.
      shm_unlink(object_name);
    }
    FreeAndClear(&camera->owner_block_473632);
    camera->owner_word_473640 = 0;
    // The bad-pixel list's entries are memory of the owner's process.
    BADPIXELSTATISTICS* list = ztBadPixelsListOf(camera);
    std::free(list->entries);
    *list = BADPIXELSTATISTICS{};
    DeleteProcessors(camera);
    DeleteCorrectors(camera);
    FreeCalibrationTables(camera);
  }
  // Must come before UnbindHandle, since it still writes open_count in the context, and must pass
  // 0, since an owner has already closed context_mutex.
  ztReleaseCameraContext(handle, camera, 0);
  UnbindHandle(handle);
  if (row < kCameraContextTableSize) FreeRow(row);
}

// 0 is also the answer for an invalid handle or row, so it does not prove that the context has no
// handles.
int32_t ztGetProcessHandleCount(ZTDEVICEHANDLE* handle) {
  if (!HasValidSignature(handle) ||
      handle->table_index >= kCameraContextTableSize) {
    return 0;
  }
  return CameraContextTable[handle->table_index].handle_count;
}

// Reads the role stored at creation; the owner word in shared memory is not looked at again.
bool ztIsContextOwner(ZTDEVICEHANDLE* handle) {
  return HasValidSignature(handle) && handle->privilege == kZtPrivilegeOwner;
}

// Answers 1 when the lock is held, or when take is 0 and nothing was asked for; 0 means the caller
// must not go on as holder or release it. The wait ends after 5 seconds.
int32_t LockMultipleProcessAccess(int32_t take) {
  KV_LOG(KV_DL_DETAIL, "LockMultipleProcessAccess\n");
  LibraryGlobals* globals = GetLibraryGlobals();
  if (globals == nullptr) return 0;
  if (take == 0) return 1;
  if (globals->inter_enum_mutex == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "LockMultipleProcessAccess enumeration mutex doesn't exist\n");
    return 0;
  }
  const DWORD result =
      WaitForSingleObject(globals->inter_enum_mutex, kEnumLockTimeoutMs);
  if (result == WAIT_TIMEOUT) {
    KV_LOG(KV_DL_FATAL,
           "LockMultipleProcessAccess Error: hInterEnumeration timeout\n");
    return 0;
  }
  // A failed wait does not hold the lock.
  return result == WAIT_FAILED ? 0 : 1;
}

// Pass the same value that was given to LockMultipleProcessAccess: non-zero releases the mutex, 0
// only traces.
int32_t unLockMultipleProcessAccess(int32_t release) {
  LibraryGlobals* globals = GetLibraryGlobals();
  if (globals == nullptr) return 0;
  if (release != 0) {
    if (globals->inter_enum_mutex == nullptr) {
      KV_LOG(KV_DL_ERROR,
             "unLockMultipleProcessAccess enumeration mutex doesn't exist\n");
      return 0;
    }
    (void)ReleaseMutex(globals->inter_enum_mutex);  // releasing a mutex this thread holds cannot fail
  }
  KV_LOG(KV_DL_DETAIL, "unLockMultipleProcessAccess\n");
  return 1;
}

// Answers 1 only when the mutex was obtained. The handle's signature is not checked, just null and
// the all-ones value, and a handle without a mutex answers 0.
int32_t LockResourceAccess(ZTDEVICEHANDLE* handle) {
  const bool usable = handle != nullptr && handle != kZtInvalidHandle;
  HANDLE mutex = usable ? handle->resource_mutex : nullptr;
  KV_LOG(KV_DL_DETAIL, "%d: LockResourceAccess enter %08X %08X\n",
         static_cast<int>(GetTickCount()), Hex32(mutex), Hex32(handle));
  if (mutex == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "unLockMultipleProcessAccess resource lock mutex doesn't exist\n");
    return 0;
  }
  const DWORD result = WaitForSingleObject(mutex, kResourceLockTimeoutMs);
  // Stricter than LockMultipleProcessAccess: only WAIT_OBJECT_0 counts as holding the lock here.
  if (result == WAIT_OBJECT_0) {
    KV_LOG(KV_DL_DETAIL, "%d:LockResourceAccess exit %08X\n",
           static_cast<int>(GetTickCount()), Hex32(mutex));
    return 1;
  }
  if (result == WAIT_TIMEOUT) {
    KV_LOG(KV_DL_ERROR, "KAV Timeout Mutex %08X\n", Hex32(mutex));
    KV_LOG(KV_DL_DETAIL, "%d: LockResourceAccess Timeout %08X\n",
           static_cast<int>(GetTickCount()), Hex32(mutex));
    return 0;
  }
  // Copied first, because the tick count and logging calls below may change errno.
  const int error = errno;
  KV_LOG(KV_DL_DETAIL, "%d: LockResourceAccess %08X %08X error %d %d\n",
         static_cast<int>(GetTickCount()), Hex32(mutex), Hex32(handle),
         static_cast<int>(result), error);
  return 0;
}

// Answers 1 even when there was no mutex to release, so the result says nothing about the lock.
// Call it only after LockResourceAccess answered 1 on this thread.
int32_t unLockResourceAccess(ZTDEVICEHANDLE* handle) {
  const bool usable = handle != nullptr && handle != kZtInvalidHandle;
  HANDLE mutex = usable ? handle->resource_mutex : nullptr;
  KV_LOG(KV_DL_DETAIL, "%d:unLockResourceAccess enter %08X\n",
         static_cast<int>(GetTickCount()), Hex32(mutex));
  if (mutex != nullptr) (void)ReleaseMutex(mutex);  // releasing a mutex this thread holds cannot fail
  KV_LOG(KV_DL_DETAIL, "%d:unLockResourceAccess exit %08X\n",
         static_cast<int>(GetTickCount()), Hex32(mutex));
  return 1;
}

}  // extern "C"
