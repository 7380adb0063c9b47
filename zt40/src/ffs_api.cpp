/*
 * Routes file, directory and control calls to the driver of the volume they concern. Path calls
 * split off the leading volume name and pass the driver the rest; handle and listing calls use the
 * driver and context stored in the object when it was opened, after checking that they belong to
 * the instance. Failures leave a code in a per-thread last error, which drivers' raw statuses can
 * be mapped to. File and directory calls report failure as -1 or null, but the control call
 * reports it as 0. The short forms at the end run on one shared default instance.
 */
#include "zt40/src/ffs_api.h"

#include <cstring>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_driver.h"
#include "zt40/src/os_api.h"

namespace {

// The last FFS error and the raw MFM status it was mapped from, per thread.
thread_local uint32_t t_last_error = 0;
// Only MFM_MapStatusToFfsError writes this. An error raised directly in this layer changes the
// last error alone, so the two values may stem from different failures.
thread_local uint32_t t_last_mfm_status = 0;

FFS_Instance g_default_instance{};

// Set once both volumes' volume init ran.
bool g_volumes_initialised = false;

// On a 64-bit target this is 0x00000000FFFFFFFF, not a pointer with all 64 bits set.
FFS_File* const kAllOnesHandle = reinterpret_cast<FFS_File*>(uintptr_t{0xFFFFFFFFu});

struct StatusRow {
  uint32_t status;
  uint32_t code;
};

// MFM status to FFS error; a status without a row gives 14.
constexpr StatusRow kStatusMap[] = {
    {2, FFS_ERR_ARGUMENT},         {0xF00A, FFS_ERR_ARGUMENT},      {0xF00E, FFS_ERR_ARGUMENT},
    {0xF01B, FFS_ERR_ARGUMENT},    {3, FFS_ERR_NO_MEMORY},          {10, FFS_ERR_TOO_LONG},
    {11, FFS_ERR_TOO_LONG},        {0xBA02, FFS_ERR_NO_SPACE},      {0xBA00, FFS_ERR_CORRUPTED},
    {0xBA03, FFS_ERR_CORRUPTED},   {0xEF03, FFS_ERR_CORRUPTED},     {0xEF04, FFS_ERR_CORRUPTED},
    {0xEF05, FFS_ERR_CORRUPTED},   {0xEF0A, FFS_ERR_CORRUPTED},     {0xF026, FFS_ERR_CORRUPTED},
    {0xEF02, FFS_ERR_NOT_FOUND},   {0xF005, FFS_ERR_NOT_FOUND},     {0xF009, FFS_ERR_NOT_FOUND},
    {0xF00C, FFS_ERR_NOT_FOUND},   {0xF00F, FFS_ERR_NOT_FOUND},     {0xF000, FFS_ERR_RESERVED_3},
    {0xF001, FFS_ERR_NOT_EMPTY},   {0xF004, FFS_ERR_EXISTS},        {0xF006, FFS_ERR_BAD_HANDLE},
    {0xF00B, FFS_ERR_BAD_HANDLE},  {0xF007, FFS_ERR_IN_USE},        {0xF012, FFS_ERR_KIND},
    {0xF01A, FFS_ERR_NOT_MOUNTED}, {0xF01C, FFS_ERR_TOO_MANY_OPEN}, {0xF01D, FFS_ERR_RESERVED_18},
};
// Adding or removing a row means changing this count too. The search takes the first match, so a
// second row for the same status would have no effect.
static_assert(sizeof(kStatusMap) / sizeof(kStatusMap[0]) == 30);

FFS_Instance* Default() { return &g_default_instance; }

// The path's volume with its driver and context, or null (the last error is
// then set by the lookup, or left as it was for a volume without a driver or
// a context).
FFS_Volume* Resolve(FFS_Instance* instance, const char* path, const char** rest) {
  FFS_Volume* volume = FFS_VolumeOfPath(instance, path, rest);
  if (volume == nullptr || volume->driver == nullptr || volume->context == nullptr) {
    return nullptr;
  }
  return volume;
}

// Driver and context must match within the same volume entry. With volumes (D1, C1) and (D2, C2),
// the pair (D1, C2) is refused although both halves are known.
[[nodiscard]] bool OwnsPair(const FFS_Instance* instance, const FFS_Driver* driver, const MFM_Context* volume) {
  for (const FFS_Volume& v : instance->volumes) {
    if (v.driver == driver && v.context == volume) return true;
  }
  return false;
}

// The handle when it is valid and belongs to the instance; else null with 2.
FFS_File* CheckHandle(FFS_Instance* instance, FFS_File* file) {
  // The order matters: null and the all-ones value are ruled out before the first field is read.
  // The null driver test is needed because a volume without a driver could otherwise match a
  // handle without one.
  if (instance == nullptr || file == nullptr || file == kAllOnesHandle || file->driver == nullptr ||
      !OwnsPair(instance, file->driver, file->volume)) {
    FFS_SetLastError(FFS_ERR_BAD_HANDLE);
    return nullptr;
  }
  return file;
}

// The listing when it belongs to the instance (its driver is one of the
// volumes'); else null with 2.
FFS_Dir* CheckListing(FFS_Instance* instance, FFS_Dir* listing) {
  // Unlike the handle check, this compares the driver only, not the context. The null test comes
  // first so that an empty volume slot cannot match a listing whose driver is null.
  if (instance == nullptr || listing == nullptr || listing->driver == nullptr ||
      (listing->driver != instance->volumes[0].driver &&
       listing->driver != instance->volumes[1].driver)) {
    FFS_SetLastError(FFS_ERR_BAD_HANDLE);
    return nullptr;
  }
  return listing;
}

// For calls whose failure value is -1; lets a check set the error and return in one statement.
[[nodiscard]] int32_t Refuse(uint32_t code) {
  FFS_SetLastError(code);
  return -1;
}

}  // namespace

// ---- last error ----

uint32_t FFS_GetLastError() { return t_last_error; }
// No success path in this layer resets the code to 0, so it tells something only after a call has
// reported failure.
void FFS_SetLastError(uint32_t code) { t_last_error = code; }
uint32_t FFS_GetLastMfmStatus() { return t_last_mfm_status; }

// Keeps the raw status before the search, so it can still be read when no row matches and the
// result is FFS_ERR_OTHER. It does not set the last error; the caller has to do that with the
// returned code. For example, 0xF009 returns FFS_ERR_NOT_FOUND and leaves 0xF009 as the raw
// status.
uint32_t MFM_MapStatusToFfsError(uint32_t status) {
  t_last_mfm_status = status;
  for (const StatusRow& row : kStatusMap) {
    if (row.status == status) return row.code;
  }
  return FFS_ERR_OTHER;
}

FFS_Instance* FFS_DefaultInstance() { return Default(); }

// ---- volume lookup ----

FFS_Volume* FFS_VolumeOfPath(FFS_Instance* instance, const char* path, const char** rest) {
  // An empty path counts as naming no volume, so it gives FFS_ERR_NO_VOLUME rather than an
  // argument error.
  if (path == nullptr || path[0] == '\0' || instance == nullptr) {
    FFS_SetLastError(FFS_ERR_NO_VOLUME);
    return nullptr;
  }
  // The limit covers the whole path, including leading slashes and the volume name. Exactly
  // FFS_PATH_MAX characters are still accepted.
  if (std::strlen(path) > FFS_PATH_MAX) {
    FFS_SetLastError(FFS_ERR_TOO_LONG);
    return nullptr;
  }
  const char* start = path;
  while (*start == '/') ++start;
  // The volume name runs to the next slash or to the end of the string. For "//vol/a/b" start is
  // at "vol/a/b", length is 3 and rest becomes "/a/b"; for "/vol" rest points at the terminating
  // zero, so it is an empty string, not null.
  const char* end = std::strchr(start, '/');
  const size_t length = end != nullptr ? static_cast<size_t>(end - start) : std::strlen(start);
  for (FFS_Volume& volume : instance->volumes) {
    // The lengths are compared first because strncmp alone would accept a volume name that merely
    // begins with the given one: "vol" must not match a volume called "vol2".
    if (volume.name != nullptr && std::strlen(volume.name) == length &&
        std::strncmp(volume.name, start, length) == 0) {
      // rest points into the caller's path, so it is valid only as long as that string is. It is
      // left untouched when the lookup fails.
      if (rest != nullptr) *rest = start + length;
      return &volume;
    }
  }
  FFS_SetLastError(FFS_ERR_NO_VOLUME);
  return nullptr;
}

// Takes a bare name and compares it whole: no slashes are skipped and nothing may follow the name.
// Unlike the path lookup it treats a volume without a driver as not found, so callers may use the
// driver of the result unchecked. The context is not checked.
FFS_Volume* FFS_VolumeOfName(FFS_Instance* instance, const char* name) {
  if (name == nullptr || name[0] == '\0' || instance == nullptr) {
    FFS_SetLastError(FFS_ERR_NO_VOLUME);
    return nullptr;
  }
  if (std::strlen(name) > FFS_PATH_MAX) {
    FFS_SetLastError(FFS_ERR_TOO_LONG);
    return nullptr;
  }
  for (FFS_Volume& volume : instance->volumes) {
    if (volume.name != nullptr && std::strcmp(volume.name, name) == 0) {
      if (volume.driver == nullptr) break;
      return &volume;
    }
  }
  FFS_SetLastError(FFS_ERR_NO_VOLUME);
  return nullptr;
}

// ---- file calls ----

FFS_File* ffs_open(FFS_Instance* instance, const char* path, uint32_t flags, uint16_t mode) {
  const char* rest = nullptr;
  FFS_Volume* volume = Resolve(instance, path, &rest);
  if (volume == nullptr) return nullptr;
  // The driver returns a stream number, or -1 on failure. No error is set here for -1, so the last
  // error stays as the driver left it.
  const int32_t stream = volume->driver->open(instance, volume->context, rest, flags, mode);
  if (stream == -1) return nullptr;
  auto* file = static_cast<FFS_File*>(OS_Malloc(sizeof(FFS_File)));
  if (file == nullptr) {
    // The stream is already open in the driver and would stay open with no handle to reach it. The
    // error is set after the close, so that nothing the close reports can replace
    // FFS_ERR_NO_MEMORY.
    volume->driver->close(instance, volume->context, static_cast<uint32_t>(stream));
    FFS_SetLastError(FFS_ERR_NO_MEMORY);
    return nullptr;
  }
  file->stream = static_cast<uint32_t>(stream);
  file->driver = volume->driver;
  file->volume = volume->context;
  return file;
}

int32_t ffs_close(FFS_Instance* instance, FFS_File* file) {
  if (CheckHandle(instance, file) == nullptr) return -1;
  const int32_t result = file->driver->close(instance, file->volume, file->stream);
  // When the driver refuses the close, the handle is neither cleared nor freed. It still belongs
  // to the caller, who can use it or try to close it again.
  if (result != 0) return result;
  file->stream = 0;
  file->driver = nullptr;
  file->volume = nullptr;
  OS_MemFree(file);
  return 0;
}

int32_t ffs_read(FFS_Instance* instance, FFS_File* file, void* buffer, uint32_t length) {
  if (CheckHandle(instance, file) == nullptr) return -1;
  return file->driver->read(instance, file->volume, file->stream, buffer, length);
}

int32_t ffs_write(FFS_Instance* instance, FFS_File* file, const void* buffer, uint32_t length) {
  if (CheckHandle(instance, file) == nullptr) return -1;
  return file->driver->write(instance, file->volume, file->stream, buffer, length);
}

int32_t ffs_lseek(FFS_Instance* instance, FFS_File* file, int32_t offset, uint32_t whence) {
  if (CheckHandle(instance, file) == nullptr) return -1;
  return file->driver->lseek(file->volume, file->stream, offset, whence);
}

int32_t ffs_tell(FFS_Instance* instance, FFS_File* file) {
  if (CheckHandle(instance, file) == nullptr) return -1;
  return file->driver->tell(file->volume, file->stream);
}

int32_t ffs_ftruncate(FFS_Instance* instance, FFS_File* file, uint32_t length) {
  if (CheckHandle(instance, file) == nullptr) return -1;
  return file->driver->ftruncate(instance, file->volume, file->stream, length);
}

int32_t ffs_fstat(FFS_Instance* instance, FFS_File* file, FFS_Stat* out) {
  if (CheckHandle(instance, file) == nullptr) return -1;
  // The handle is checked before the output pointer, so a call with both wrong reports
  // FFS_ERR_BAD_HANDLE.
  if (out == nullptr) return Refuse(FFS_ERR_ARGUMENT);
  return file->driver->fstat(file->volume, file->stream, out);
}

int32_t ffs_fchmod(FFS_Instance* instance, FFS_File* file, uint16_t mode) {
  if (CheckHandle(instance, file) == nullptr) return -1;
  return file->driver->fchmod(file->volume, file->stream, mode);
}

int32_t ffs_stat(FFS_Instance* instance, const char* path, FFS_Stat* out) {
  const char* rest = nullptr;
  FFS_Volume* volume = Resolve(instance, path, &rest);
  if (volume == nullptr) return -1;
  if (out == nullptr) return Refuse(FFS_ERR_ARGUMENT);
  return volume->driver->stat(instance, volume->context, rest, out);
}

int32_t ffs_chmod(FFS_Instance* instance, const char* path, uint16_t mode) {
  const char* rest = nullptr;
  FFS_Volume* volume = Resolve(instance, path, &rest);
  if (volume == nullptr) return -1;
  return volume->driver->chmod(volume->context, rest, mode);
}

int32_t ffs_mkdir(FFS_Instance* instance, const char* path, uint16_t mode) {
  const char* rest = nullptr;
  FFS_Volume* volume = Resolve(instance, path, &rest);
  if (volume == nullptr) return -1;
  return volume->driver->mkdir(instance, volume->context, rest, mode);
}

int32_t ffs_rmdir(FFS_Instance* instance, const char* path) {
  const char* rest = nullptr;
  FFS_Volume* volume = Resolve(instance, path, &rest);
  if (volume == nullptr) return -1;
  return volume->driver->rmdir(instance, volume->context, rest);
}

int32_t ffs_unlink(FFS_Instance* instance, const char* path) {
  const char* rest = nullptr;
  FFS_Volume* volume = Resolve(instance, path, &rest);
  if (volume == nullptr) return -1;
  return volume->driver->unlink(instance, volume->context, rest);
}

int32_t ffs_rename(FFS_Instance* instance, const char* old_path, const char* new_path) {
  const char* new_rest = nullptr;
  // The new path is looked up first on purpose. If the old path fails as well, its error is set
  // last and is the one the caller sees; if only the new path fails, its error is still in place
  // for the test below.
  FFS_Volume* to = FFS_VolumeOfPath(instance, new_path, &new_rest);
  const char* old_rest = nullptr;
  FFS_Volume* from = FFS_VolumeOfPath(instance, old_path, &old_rest);
  if (from == nullptr) return -1;
  // Both paths must lead to the same driver and context, since one driver call does the whole
  // rename; nothing is copied between volumes. An unknown volume in the new path is reported as
  // FFS_ERR_ARGUMENT, while a new path that is too long keeps FFS_ERR_TOO_LONG.
  if (to == nullptr || to->driver != from->driver || to->context != from->context) {
    if (FFS_GetLastError() != FFS_ERR_TOO_LONG) FFS_SetLastError(FFS_ERR_ARGUMENT);
    return -1;
  }
  if (from->driver == nullptr || from->context == nullptr) return -1;
  return from->driver->rename(instance, from->context, old_rest, new_rest);
}

int32_t ffs_utime(FFS_Instance* instance, const char* path, const uint32_t* times) {
  const char* rest = nullptr;
  FFS_Volume* volume = Resolve(instance, path, &rest);
  if (volume == nullptr) return -1;
  // Declared outside the if block because times may point at it until the driver call returns.
  uint32_t now[2];
  if (times == nullptr) {
    // Without a clock there is no "now": the file's times are not set to 0.
    uint32_t seconds = 0;
    if (g_OS_Hooks.get_time(&seconds) != OS_HOOK_SUCCESS) return -1;
    now[0] = seconds;
    now[1] = seconds;
    times = now;
  }
  return volume->driver->utime(instance, volume->context, rest, times);
}

FFS_Dir* ffs_opendir(FFS_Instance* instance, const char* path) {
  const char* rest = nullptr;
  FFS_Volume* volume = Resolve(instance, path, &rest);
  if (volume == nullptr) return nullptr;
  FFS_Dir* listing = volume->driver->opendir(instance, volume->context, rest);
  if (listing == nullptr) return nullptr;
  // The driver creates the listing, and the pair is filled in here. Later reads, rewinds and the
  // close find their driver through these fields, and CheckListing refuses a listing whose driver
  // is null.
  listing->driver = volume->driver;
  listing->volume = volume->context;
  return listing;
}

FFS_DirEntry* ffs_readdir(FFS_Instance* instance, FFS_Dir* listing) {
  if (CheckListing(instance, listing) == nullptr) return nullptr;
  return listing->driver->readdir(instance, listing->volume, listing);
}

void ffs_rewinddir(FFS_Instance* instance, FFS_Dir* listing) {
  if (CheckListing(instance, listing) == nullptr) return;
  listing->driver->rewinddir(listing);
}

int32_t ffs_closedir(FFS_Instance* instance, FFS_Dir* listing) {
  if (CheckListing(instance, listing) == nullptr) return -1;
  // Nothing is freed here, unlike in ffs_close: the listing came from the driver's opendir, not
  // from an allocation in this layer.
  return listing->driver->closedir(listing);
}

// ---- control ----

namespace {

// The control call's counterpart of Refuse. Here 0 means failure, and a success such as
// IOCTL_GET_ERROR returns 1, so -1 would look like success to a caller testing for non-zero.
[[nodiscard]] int32_t IoctlRefuse(uint32_t code) {
  FFS_SetLastError(code);
  return 0;
}

// Accepts the result of a name lookup directly: a null volume means the lookup failed and has
// already set the last error.
[[nodiscard]] int32_t Forward(FFS_Instance* instance, FFS_Volume* volume, const void* in, uint32_t in_size,
                void* out, uint32_t out_size, uint32_t* out_length, uint8_t kind) {
  if (volume == nullptr) return 0;
  return volume->driver->ioctl(instance, volume->context, in, in_size, out, out_size, out_length,
                               kind);
}

}  // namespace

// What in means depends on kind: a volume name, a path, a file handle or a record. Each case
// therefore does its own checks before it picks the driver. The driver's result is returned
// unchanged.
int32_t ffs_ioctl(FFS_Instance* instance, const void* in, uint32_t in_size, void* out,
                  uint32_t out_size, uint32_t* out_length, uint8_t kind) {
  switch (kind) {
    case IOCTL_RECLAIM:
    case IOCTL_STATISTICS:
    case IOCTL_SHUTDOWN:
      return Forward(instance, FFS_VolumeOfName(instance, static_cast<const char*>(in)), in,
                     in_size, out, out_size, out_length, kind);
    case 4: {
      if (in_size == 0) return IoctlRefuse(FFS_ERR_ARGUMENT);
      // The name serves only to find the volume; the driver receives null in its place, with
      // in_size passed on as given.
      return Forward(instance, FFS_VolumeOfName(instance, static_cast<const char*>(in)), nullptr,
                     in_size, out, out_size, out_length, kind);
    }
    case 5:
    case 9: {
      if (in_size < 8) return IoctlRefuse(FFS_ERR_ARGUMENT);
      // Here in is the handle itself, not a buffer that holds one, hence the cast and the same
      // check as in the file calls.
      FFS_File* file = CheckHandle(instance, static_cast<FFS_File*>(const_cast<void*>(in)));
      if (file == nullptr) return 0;
      return file->driver->ioctl(instance, file->volume, file, 4, out, out_size, out_length, kind);
    }
    case IOCTL_GET_ERROR: {
      // The lookup writes the last error only when it fails, so after a successful one the code
      // read below is still that of the earlier failure.
      if (FFS_VolumeOfName(instance, static_cast<const char*>(in)) == nullptr) return 0;
      if (out == nullptr || out_size < 4) return IoctlRefuse(FFS_ERR_ARGUMENT);
      const uint32_t code = FFS_GetLastError();
      std::memcpy(out, &code, sizeof(code));
      // The raw status is optional: with out_size from 4 to 7 only the code is written, from 8 on
      // the raw status follows at offset 4. memcpy is used so that out needs no particular
      // alignment.
      if (out_size >= 8) {
        const uint32_t raw = FFS_GetLastMfmStatus();
        std::memcpy(static_cast<uint8_t*>(out) + 4, &raw, sizeof(raw));
      }
      return 1;
    }
    case IOCTL_FORMAT:
    case IOCTL_INIT: {
      // The size must match exactly, and it is tested before volume_name is read from the record.
      if (in == nullptr || in_size != sizeof(FFS_MountRecord)) {
        return IoctlRefuse(FFS_ERR_ARGUMENT);
      }
      const auto* record = static_cast<const FFS_MountRecord*>(in);
      return Forward(instance, FFS_VolumeOfName(instance, record->volume_name), in, in_size, out,
                     out_size, out_length, kind);
    }
    case IOCTL_FIND_FIRST: {
      if (out == nullptr || out_size < FFS_IOCTL_RECORD_MIN) return IoctlRefuse(FFS_ERR_ARGUMENT);
      const char* rest = nullptr;
      FFS_Volume* volume = Resolve(instance, static_cast<const char*>(in), &rest);
      if (volume == nullptr) return 0;
      auto* find = static_cast<FFS_FindRecord*>(out);
      // The pair is stored in the caller's record before the driver runs, because IOCTL_FIND_NEXT
      // receives no path and finds its volume through these two fields alone. The driver gets the
      // path without the volume name.
      find->driver = volume->driver;
      find->volume = volume->context;
      return volume->driver->ioctl(instance, volume->context, rest, in_size, out, out_size,
                                   out_length, kind);
    }
    case IOCTL_FIND_NEXT: {
      if (in == nullptr || in_size < FFS_IOCTL_RECORD_MIN || out == nullptr ||
          out_size < FFS_IOCTL_RECORD_MIN) {
        return IoctlRefuse(FFS_ERR_ARGUMENT);
      }
      const auto* from = static_cast<const FFS_FindRecord*>(in);
      auto* find = static_cast<FFS_FindRecord*>(out);
      // The record comes from the caller: only a volume of this instance is
      // called through it.
      if (instance == nullptr || !OwnsPair(instance, from->driver, from->volume)) {
        return IoctlRefuse(FFS_ERR_ARGUMENT);
      }
      // The checked pair is carried over to out, so that out can serve as the input record of the
      // following step. Using one record for both in and out also works for these two assignments.
      find->driver = from->driver;
      find->volume = from->volume;
      return find->driver->ioctl(instance, find->volume, in, in_size, out, out_size, out_length,
                                 kind);
    }
    case IOCTL_UPDATE_INFO: {
      if (in == nullptr || in_size < FFS_IOCTL_RECORD_MIN) return IoctlRefuse(FFS_ERR_ARGUMENT);
      auto* update = static_cast<FFS_UpdateRecord*>(const_cast<void*>(in));
      const char* rest = nullptr;
      FFS_Volume* volume = Resolve(instance, update->path, &rest);
      if (volume == nullptr) return 0;
      const char* saved = update->path;
      // The driver expects a path without the volume name, so the caller's record is changed for
      // the length of the call and restored afterwards, whatever the result. The record must
      // therefore be writable, and no other thread may use it meanwhile.
      update->path = rest;
      const int32_t result = volume->driver->ioctl(instance, volume->context, in, in_size, out,
                                                   out_size, out_length, kind);
      update->path = saved;
      return result;
    }
    // These two kinds are answered with an argument error, whereas kinds without a case get
    // FFS_ERR_NOT_SUPPORTED.
    case 3:
    case 13:
      return IoctlRefuse(FFS_ERR_ARGUMENT);
    default:
      return IoctlRefuse(FFS_ERR_NOT_SUPPORTED);
  }
}

uint32_t IFM_OsStartDefault() { return 1; }
// A replaceable start hook. Returning 0 makes IFM_Initilize fail before the flash device is
// touched; the default returns 1 and does nothing else.
IFM_OsStart_fn g_IFM_OsStart = IFM_OsStartDefault;

int32_t IFM_Initilize(FFS_Instance* instance, const uint32_t* configuration) {
  if (configuration == nullptr) return Refuse(FFS_ERR_ARGUMENT);
  if (g_IFM_OsStart() == 0 || FlashDevInit(instance) != FLASH_DEV_OK) {
    return Refuse(FFS_ERR_OTHER);
  }
  // A repeated call runs the start hook and the device initialisation again but skips this block.
  // The flag is set only after both earlier steps succeeded, so a failed first attempt can be
  // retried in full. Volumes without a driver are passed over.
  if (!g_volumes_initialised) {
    for (FFS_Volume& volume : instance->volumes) {
      if (volume.driver != nullptr) volume.driver->volume_init(volume.context);
    }
    g_volumes_initialised = true;
  }
  return 0;
}

// ---- the default instance ----

FFS_File* ffs_open(const char* path, uint32_t flags, uint16_t mode) {
  // The short forms add no checks of their own; errors and results are those of the full calls. A
  // path resolves here only once a volume of the default instance has its name, driver and
  // context.
  return ffs_open(Default(), path, flags, mode);
}
int32_t ffs_close(FFS_File* file) { return ffs_close(Default(), file); }
int32_t ffs_read(FFS_File* file, void* buffer, uint32_t length) {
  return ffs_read(Default(), file, buffer, length);
}
int32_t ffs_write(FFS_File* file, const void* buffer, uint32_t length) {
  return ffs_write(Default(), file, buffer, length);
}
int32_t ffs_ftruncate(FFS_File* file, uint32_t length) {
  return ffs_ftruncate(Default(), file, length);
}
int32_t ffs_fstat(FFS_File* file, FFS_Stat* out) { return ffs_fstat(Default(), file, out); }
int32_t ffs_stat(const char* path, FFS_Stat* out) { return ffs_stat(Default(), path, out); }
int32_t ffs_mkdir(const char* path, uint16_t mode) { return ffs_mkdir(Default(), path, mode); }
int32_t ffs_rmdir(const char* path) { return ffs_rmdir(Default(), path); }
int32_t ffs_unlink(const char* path) { return ffs_unlink(Default(), path); }
int32_t ffs_rename(const char* old_path, const char* new_path) {
  return ffs_rename(Default(), old_path, new_path);
}
int32_t ffs_utime(const char* path, const uint32_t* times) {
  return ffs_utime(Default(), path, times);
}
FFS_Dir* ffs_opendir(const char* path) { return ffs_opendir(Default(), path); }
FFS_DirEntry* ffs_readdir(FFS_Dir* listing) { return ffs_readdir(Default(), listing); }
int32_t ffs_closedir(FFS_Dir* listing) { return ffs_closedir(Default(), listing); }
