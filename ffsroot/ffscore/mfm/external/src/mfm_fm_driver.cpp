/*
 * Implements the operations of the driver table on top of the flash file manager and turns the
 * statuses that come back into the table's return values. Fail and Mapped store the last error and
 * give -1 in one step, while ioctl has its own pair of helpers because it answers 1 or 0. The
 * directory calls own memory: opendir builds a listing from three allocations, readdir refills its
 * single entry in place, rewinddir only sets a flag and closedir frees the parts. File details
 * travel as 48-byte information records, which are built for utime and ioctl updates and decoded
 * for directory reading.
 */
#include "ffsroot/ffscore/mfm/external/src/mfm_fm_driver.h"

#include <cstring>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "zt40/src/os_api.h"

// The header gives this array a plain 48 while MFM_FindFirst and MFM_DecodeFileInfo receive only a
// pointer to it, so a change of the record size has to stop the build here.
static_assert(sizeof(FFS_DirSearch::information) == MFM_FILE_INFO_SIZE);
static_assert(sizeof(FFS_DirEntry::name) == MFM_FI_NAME_SIZE);

namespace {

// MFM statuses the driver looks at itself.
constexpr uint32_t kEndOfFile = 0xF002;

// Takes a code that is already an FFS error. Success paths in this driver leave the last error as
// it was, so it has meaning only after a failing return.
[[nodiscard]] int32_t Fail(uint32_t code) {
  FFS_SetLastError(code);
  return -1;
}

// Takes a file manager status and translates it before storing it; FFS codes go straight to Fail
// instead.
[[nodiscard]] int32_t Mapped(uint32_t status) { return Fail(MFM_MapStatusToFfsError(status)); }

// The operations that use the context run this check first, since several of them read
// context->last_status after a failed call.
[[nodiscard]] int32_t NoContext() { return Fail(FFS_ERR_ARGUMENT); }

// MFM_Open hands out 16-bit stream numbers, which DrvOpen widens to int32_t; this narrows them
// again for the file manager.
[[nodiscard]] uint16_t StreamOf(uint32_t stream) { return static_cast<uint16_t>(stream); }

// Matches exactly "/" and accepts null. Mkdir and rmdir use it after a bad-name status to pick a
// more precise error for the root.
[[nodiscard]] bool IsRoot(const char* path) { return path != nullptr && std::strcmp(path, "/") == 0; }

void FillStat(const MFM_FileStatus& status, FFS_Stat* out) {
  out->zero = 0;
  out->time = status.time;
  out->size = status.size;
  out->attributes = status.attributes;
  out->info_byte = status.info_byte;
}

// A 48-byte file information record filled with 0xFF and then given the
// fields; false for a name of more than 32 characters.
[[nodiscard]] bool BuildInformation(uint32_t time, uint32_t parent_id, uint16_t attributes, uint8_t info_byte,
                      const char* name, uint8_t out[MFM_FILE_INFO_SIZE]) {
  const size_t length = name != nullptr ? std::strlen(name) : 0;
  // The limit leaves room for the terminator: a name of 32 characters puts it at index 32.
  if (length > MFM_NAME_MAX) return false;
  MFM_FileInfo info;
  std::memset(&info, 0xFF, sizeof(info));
  info.time = time;
  info.parent_id = parent_id;
  info.attributes = attributes;
  info.info_byte = info_byte;
  if (name != nullptr) std::memcpy(info.name, name, length);
  // For "abc" the length is 3: indexes 0 to 2 hold the letters, index 3 the terminator, and the
  // bytes after it keep the 0xFF fill. A null name has length 0 and becomes an empty name.
  info.name[length] = '\0';
  MFM_EncodeFileInfo(&info, out);
  return true;
}

// Shared by opendir and readdir. The size is a separate argument because the find calls return it
// beside the information bytes.
void FillEntry(FFS_DirEntry* entry, const uint8_t* information, uint32_t size) {
  MFM_FileInfo info;
  MFM_DecodeFileInfo(information, &info);
  entry->attributes = info.attributes;
  entry->zero_1 = 0;
  entry->size = size;
  entry->time = info.time;
  entry->time2 = info.time;
  entry->zero_2 = 0;
  // The scan is bounded, so a decoded name without a terminator still ends after MFM_NAME_MAX
  // characters; the terminator is then added by hand.
  const size_t length = strnlen(info.name, MFM_NAME_MAX);
  std::memcpy(entry->name, info.name, length);
  entry->name[length] = '\0';
  entry->name_length = static_cast<uint32_t>(length);
}

// ---- the operations ----

[[nodiscard]] int32_t DrvOpen(FFS_Instance* instance, MFM_Context* context, const char* path, uint32_t flags,
                uint16_t mode) {
  if (context == nullptr) return NoContext();
  const uint16_t stream = MFM_Open(instance, context, path, flags, mode);
  // Stream 0 means failure, and the reason has to be fetched from the context because the return
  // value has no room for it. Valid numbers are 1 to 65535, so none can be mistaken for -1.
  if (stream == 0) return Mapped(context->last_status);
  return stream;
}

[[nodiscard]] int32_t DrvClose(FFS_Instance* instance, MFM_Context* context, uint32_t stream) {
  if (context == nullptr) return NoContext();
  const uint32_t status = MFM_Close(instance, context, StreamOf(stream));
  return status == MFM_OK ? 0 : Mapped(status);
}

[[nodiscard]] int32_t DrvRead(FFS_Instance* instance, MFM_Context* context, uint32_t stream, void* buffer,
                uint32_t length) {
  if (context == nullptr) return NoContext();
  uint32_t count = 0;
  const uint32_t status =
      MFM_Read(instance, context, static_cast<uint8_t*>(buffer), &count, length, StreamOf(stream));
  // End of file is no error here: the caller gets the bytes read so far. If 100 bytes are asked
  // for and the count is 30, the answer is 30; with nothing left it is 0, the initial value of
  // count.
  if (status == MFM_OK || status == kEndOfFile) return static_cast<int32_t>(count);
  return Mapped(status);
}

[[nodiscard]] int32_t DrvWrite(FFS_Instance* instance, MFM_Context* context, uint32_t stream, const void* buffer,
                 uint32_t length) {
  if (context == nullptr) return NoContext();
  uint32_t written = 0;
  const uint32_t status = MFM_Write(instance, context, static_cast<const uint8_t*>(buffer),
                                    &written, length, StreamOf(stream));
  if (status == MFM_OK) return static_cast<int32_t>(written);
  // A volume that fills up part way reports the bytes that did get written, for example 40 of 100,
  // and sets no error. Only when nothing was written does the full volume become a failure.
  if (status == MFM_ERR_VOLUME_FULL && written > 0) return static_cast<int32_t>(written);
  return Mapped(status);
}

// The engine keeps nothing to flush.
[[nodiscard]] int32_t DrvFlush(MFM_Context* context) {
  if (context == nullptr) return NoContext();
  return 0;
}

[[nodiscard]] int32_t DrvMkdir(FFS_Instance* instance, MFM_Context* context, const char* path, uint16_t mode) {
  if (context == nullptr) return NoContext();
  // A directory is created by opening it with the directory flag. The non-zero result only signals
  // success and is not passed on as a stream.
  if (MFM_Open(instance, context, path, MFM_OPEN_DIRECTORY, mode) != 0) return 0;
  if (context->last_status == MFM_ERR_BAD_NAME) {
    // The root is there already, so the bad-name status becomes "exists" for it.
    if (IsRoot(path)) return Fail(FFS_ERR_EXISTS);
    return -1;
  }
  return Mapped(context->last_status);
}

[[nodiscard]] int32_t DrvRmdir(FFS_Instance* instance, MFM_Context* context, const char* path) {
  if (context == nullptr) return NoContext();
  // The last argument separates this call from DrvUnlink, which passes 0.
  const uint32_t status = MFM_Delete(instance, context, path, 1);
  if (status == MFM_OK) return 0;
  if (status == MFM_ERR_BAD_NAME) {
    if (IsRoot(path)) return Fail(FFS_ERR_IN_USE);
    return -1;
  }
  return Mapped(status);
}

[[nodiscard]] int32_t DrvLseek(MFM_Context* context, uint32_t stream, int32_t offset, uint32_t whence) {
  if (context == nullptr) return NoContext();
  const int32_t position = MFM_Seek(context, StreamOf(stream), offset, whence);
  // MFM_Seek returns the position itself, so -1 is its failure mark and the reason comes from the
  // context. DrvTell follows the same pattern.
  return position == -1 ? Mapped(context->last_status) : position;
}

[[nodiscard]] int32_t DrvTell(MFM_Context* context, uint32_t stream) {
  if (context == nullptr) return NoContext();
  const int32_t position = MFM_Tell(context, StreamOf(stream));
  return position == -1 ? Mapped(context->last_status) : position;
}

[[nodiscard]] int32_t DrvFtruncate(FFS_Instance* instance, MFM_Context* context, uint32_t stream,
                     uint32_t length) {
  if (context == nullptr) return NoContext();
  const uint32_t status = MFM_Truncate(instance, context, StreamOf(stream), length);
  return status == MFM_OK ? 0 : Mapped(status);
}

[[nodiscard]] int32_t DrvStat(FFS_Instance* instance, MFM_Context* context, const char* path, FFS_Stat* out) {
  if (context == nullptr) return NoContext();
  MFM_FileStatus status_record{};
  const uint32_t status = MFM_Stat(instance, context, path, &status_record);
  // The result goes to a local record first, so the caller's buffer stays untouched on failure.
  if (status != MFM_OK) return Mapped(status);
  FillStat(status_record, out);
  return 0;
}

[[nodiscard]] int32_t DrvFstat(MFM_Context* context, uint32_t stream, FFS_Stat* out) {
  if (context == nullptr) return NoContext();
  MFM_FileStatus status_record{};
  const uint32_t status = MFM_FileStat(context, StreamOf(stream), &status_record);
  if (status != MFM_OK) return Mapped(status);
  FillStat(status_record, out);
  return 0;
}

// Refused before the context is looked at, so even a null context gives "not supported", as in
// DrvFchmod.
[[nodiscard]] int32_t DrvChmod(MFM_Context*, const char*, uint16_t) { return Fail(FFS_ERR_NOT_SUPPORTED); }

[[nodiscard]] int32_t DrvFchmod(MFM_Context*, uint32_t, uint16_t) { return Fail(FFS_ERR_NOT_SUPPORTED); }

[[nodiscard]] int32_t DrvUnlink(FFS_Instance* instance, MFM_Context* context, const char* path) {
  if (context == nullptr) return NoContext();
  const uint32_t status = MFM_Delete(instance, context, path, 0);
  return status == MFM_OK ? 0 : Mapped(status);
}

[[nodiscard]] int32_t DrvRename(FFS_Instance* instance, MFM_Context* context, const char* old_path,
                  const char* new_path) {
  if (context == nullptr) return NoContext();
  const uint32_t status = MFM_Move(instance, context, old_path, new_path);
  return status == MFM_OK ? 0 : Mapped(status);
}

// Accepts null for any part, because opendir may fail after only some of the allocations.
void FreeListingParts(FFS_Dir* listing, FFS_DirEntry* entry, FFS_DirSearch* search) {
  if (entry != nullptr) OS_MemFree(entry);
  if (listing != nullptr) OS_MemFree(listing);
  if (search != nullptr) OS_MemFree(search);
}

// Runs the search once at opening, so a path that cannot be searched fails here and not at the
// first read. The caller owns the returned listing and gives it back through DrvClosedir.
FFS_Dir* DrvOpendir(FFS_Instance* instance, MFM_Context* context, const char* path) {
  if (context == nullptr) {
    // The last error is set; this call answers nullptr, not the -1.
    (void)NoContext();
    return nullptr;
  }
  // search->path holds FFS_PATH_MAX characters and a terminator; this check is what makes the
  // later copy fit.
  if (path != nullptr && std::strlen(path) > FFS_PATH_MAX) {
    // The last error is set; this call answers nullptr, not the -1.
    (void)Fail(FFS_ERR_TOO_LONG);
    return nullptr;
  }
  // Each allocation is tried only if the one before it succeeded, so testing entry alone covers
  // all three.
  auto* search = static_cast<FFS_DirSearch*>(OS_Malloc(sizeof(FFS_DirSearch)));
  auto* listing = search != nullptr ? static_cast<FFS_Dir*>(OS_Malloc(sizeof(FFS_Dir))) : nullptr;
  auto* entry =
      listing != nullptr ? static_cast<FFS_DirEntry*>(OS_Malloc(sizeof(FFS_DirEntry))) : nullptr;
  if (entry == nullptr) {
    FreeListingParts(listing, entry, search);
    // The last error is set; this call answers nullptr, not the -1.
    (void)Fail(FFS_ERR_NO_MEMORY);
    return nullptr;
  }
  std::memset(search, 0, sizeof(*search));
  std::memset(listing, 0, sizeof(*listing));
  std::memset(entry, 0, sizeof(*entry));
  uint32_t size = 0;
  const uint32_t status =
      MFM_FindFirst(instance, context, path, search->information, &search->record, &size);
  if (status != MFM_OK) {
    FreeListingParts(listing, entry, search);
    // The last error is set; this call answers nullptr, not the -1.
    (void)Mapped(status);
    return nullptr;
  }
  FillEntry(entry, search->information, size);
  // The listing keeps a copy: the caller's buffer may change or go away.
  if (path != nullptr) std::memcpy(search->path, path, std::strlen(path) + 1);
  // The search above has already consumed the first match. With the flag set, the first readdir
  // starts again and returns that match instead of skipping to the second.
  search->restart = 1;
  listing->entry = entry;
  listing->search = search;
  return listing;
}

// Returns the listing's own entry, not a new one: the next read overwrites it and closedir frees
// it, so a caller that wants to keep it must copy it.
FFS_DirEntry* DrvReaddir(FFS_Instance* instance, MFM_Context* context, FFS_Dir* listing) {
  if (listing == nullptr || listing->entry == nullptr || listing->search == nullptr) {
    // The last error is set; this call answers nullptr, not the -1.
    (void)Fail(FFS_ERR_NOT_FOUND);
    return nullptr;
  }
  if (context == nullptr) {
    // The last error is set; this call answers nullptr, not the -1.
    (void)NoContext();
    return nullptr;
  }
  FFS_DirSearch* search = listing->search;
  uint32_t size = 0;
  uint32_t status;
  if (search->restart != 0) {
    // One restart serves one call; later calls continue from the state in search->record.
    search->restart = 0;
    status =
        MFM_FindFirst(instance, context, search->path, search->information, &search->record, &size);
  } else {
    status = MFM_FindNext(instance, context, search->information, &search->record, &size);
  }
  // The end of the listing also arrives as a status other than MFM_OK, so callers tell it from a
  // real failure by the last error. The entry keeps its earlier contents.
  if (status != MFM_OK) {
    // The last error is set; this call answers nullptr, not the -1.
    (void)Mapped(status);
    return nullptr;
  }
  FillEntry(listing->entry, search->information, size);
  return listing->entry;
}

void DrvRewinddir(FFS_Dir* listing) {
  if (listing == nullptr || listing->search == nullptr) {
    FFS_SetLastError(FFS_ERR_NOT_FOUND);
    return;
  }
  // Nothing is searched here; the entry last returned stays readable until the next readdir.
  listing->search->restart = 1;
}

[[nodiscard]] int32_t DrvClosedir(FFS_Dir* listing) {
  if (listing == nullptr) return Fail(FFS_ERR_NOT_FOUND);
  int32_t result = 0;
  // Both parts are freed before the listing because their pointers are read from it. A missing
  // part makes the result -1 but does not stop the rest from being freed.
  if (listing->entry != nullptr) {
    OS_MemFree(listing->entry);
  } else {
    result = Fail(FFS_ERR_NOT_FOUND);
  }
  if (listing->search != nullptr) {
    OS_MemFree(listing->search);
  } else {
    result = Fail(FFS_ERR_NOT_FOUND);
  }
  OS_MemFree(listing);
  return result;
}

[[nodiscard]] int32_t DrvUtime(FFS_Instance* instance, MFM_Context* context, const char* path,
                 const uint32_t* times) {
  if (context == nullptr) return NoContext();
  MFM_FileStatus current{};
  // MFM_UpdateInfo is given a complete record, so the current parent, attributes and information
  // byte are read first and sent back unchanged.
  uint32_t status = MFM_Stat(instance, context, path, &current);
  if (status != MFM_OK) return Mapped(status);
  uint8_t information[MFM_FILE_INFO_SIZE];
  // Only times[0] is used; a null times keeps the current time.
  const uint32_t time = times != nullptr ? times[0] : current.time;
  if (!BuildInformation(time, current.parent_id, current.attributes, current.info_byte,
                        MFM_PathName(path), information)) {
    return Mapped(MFM_ERR_NAME_TOO_LONG);
  }
  status = MFM_UpdateInfo(instance, context, path, information);
  return status == MFM_OK ? 0 : Mapped(status);
}

// Takes a file manager status, whereas IoctlRefused takes an FFS code. Both return 0, which is
// failure for ioctl, so the -1 helpers must not be used there.
[[nodiscard]] int32_t IoctlFailed(uint32_t status) {
  FFS_SetLastError(MFM_MapStatusToFfsError(status));
  return 0;
}

[[nodiscard]] int32_t IoctlRefused(uint32_t code) {
  FFS_SetLastError(code);
  return 0;
}

// Requests that reach the file manager leave their result in status and share the ending after the
// switch; bad arguments and unknown kinds return early.
[[nodiscard]] int32_t DrvIoctl(FFS_Instance* instance, MFM_Context* context, const void* in, uint32_t in_size,
                 void* out, uint32_t out_size, uint32_t* out_length, uint8_t kind) {
  if (context == nullptr) return IoctlRefused(FFS_ERR_ARGUMENT);
  uint32_t status = MFM_OK;
  switch (kind) {
    case IOCTL_RECLAIM:
      status = MFM_Reclaim(instance, context);
      break;
    case IOCTL_STATISTICS: {
      if (out_length == nullptr || out == nullptr || out_size < 12) {
        return IoctlRefused(FFS_ERR_ARGUMENT);
      }
      uint64_t free_bytes = 0;
      uint64_t dirty_bytes = 0;
      uint64_t used_bytes = 0;
      status = MFM_Statistics(context, &free_bytes, &dirty_bytes, &used_bytes);
      if (status != MFM_OK) break;
      // The buffer size selects the width of the three values: 12 bytes for three of 32 bits, 24
      // for three of 64 bits. The short form keeps only the low 32 bits of each, and the order is
      // free, dirty, used in both.
      if (out_size == 12) {
        const uint32_t values[3] = {static_cast<uint32_t>(free_bytes),
                                    static_cast<uint32_t>(dirty_bytes),
                                    static_cast<uint32_t>(used_bytes)};
        std::memcpy(out, values, sizeof(values));
        *out_length = 12;
      } else if (out_size == 24) {
        const uint64_t values[3] = {free_bytes, dirty_bytes, used_bytes};
        std::memcpy(out, values, sizeof(values));
        *out_length = 24;
      }
      break;
    }
    case IOCTL_SHUTDOWN:
      status = MFM_Terminate(instance, context);
      break;
    case IOCTL_FORMAT:
    case IOCTL_INIT: {
      const auto* record = static_cast<const FFS_MountRecord*>(in);
      if (record == nullptr || record->volume_name == nullptr) {
        return IoctlRefused(FFS_ERR_ARGUMENT);
      }
      // Both requests take the same mount record, but formatting uses only the volume name.
      if (kind == IOCTL_FORMAT) {
        status = MFM_Format(instance, context, record->volume_name);
        break;
      }
      MFM_MountParams params{};
      // Stays null when the caller gave no parameters, so that MFM_Init sees their absence and not
      // a set of zeros.
      const MFM_MountParams* passed = nullptr;
      if (record->params != nullptr) {
        params.max_open_files = record->params->max_open_files;
        params.option = record->params->option;
        passed = &params;
      }
      const MFM_MountRecord mount{record->volume_name, passed};
      status = MFM_Init(instance, context, &mount);
      break;
    }
    case IOCTL_FIND_FIRST: {
      auto* find = static_cast<FFS_FindRecord*>(out);
      if (find == nullptr || out_size < FFS_IOCTL_RECORD_MIN) {
        return IoctlRefused(FFS_ERR_ARGUMENT);
      }
      uint32_t size = 0;
      // The input is the path itself, and the size found is not handed back to the caller.
      status = MFM_FindFirst(instance, context, static_cast<const char*>(in), find->information,
                             find->search, &size);
      break;
    }
    case IOCTL_FIND_NEXT: {
      const auto* from = static_cast<const FFS_FindRecord*>(in);
      auto* find = static_cast<FFS_FindRecord*>(out);
      if (from == nullptr || find == nullptr || out_size < FFS_IOCTL_RECORD_MIN) {
        return IoctlRefused(FFS_ERR_ARGUMENT);
      }
      uint32_t size = 0;
      status = MFM_FindNext(instance, context, find->information, from->search, &size);
      // The search advances in the input record's state. When the output record has its own, it
      // receives a copy, so the caller can continue from either one.
      if (from->search != find->search && from->search != nullptr && find->search != nullptr) {
        std::memcpy(find->search, from->search, sizeof(MFM_SearchRecord));
      }
      break;
    }
    case IOCTL_UPDATE_INFO: {
      const auto* update = static_cast<const FFS_UpdateRecord*>(in);
      if (update == nullptr || in_size < FFS_IOCTL_RECORD_MIN) {
        return IoctlRefused(FFS_ERR_ARGUMENT);
      }
      uint8_t information[MFM_FILE_INFO_SIZE];
      // No parent is taken from the request, so the field gets all ones, the same value as the
      // 0xFF fill; DrvUtime passes the current parent instead.
      if (!BuildInformation(update->time, 0xFFFFFFFFu, update->attributes, update->info_byte,
                            update->name, information)) {
        return IoctlFailed(MFM_ERR_NAME_TOO_LONG);
      }
      status = MFM_UpdateInfo(instance, context, update->path, information);
      break;
    }
    default:
      return IoctlRefused(FFS_ERR_NOT_SUPPORTED);
  }
  if (status != MFM_OK) return IoctlFailed(status);
  return 1;
}

[[nodiscard]] int32_t DrvVolumeInit(MFM_Context* context) {
  if (context == nullptr) return NoContext();
  // Clears the whole context, including the pointers to its tables, without freeing them, so it
  // must run before a mount and not on a mounted volume.
  std::memset(static_cast<void*>(context), 0, sizeof(MFM_Context));
  return 0;
}

}  // namespace

// The operations are local to this file and are reached through this table. The initializers must
// keep the order of the struct's members, whose slots the header pins with assertions.
FFS_Driver g_MFM_FfsDriver = {
    .open = DrvOpen,
    .close = DrvClose,
    .read = DrvRead,
    .write = DrvWrite,
    .flush = DrvFlush,
    .mkdir = DrvMkdir,
    .rmdir = DrvRmdir,
    .lseek = DrvLseek,
    .tell = DrvTell,
    .ftruncate = DrvFtruncate,
    .stat = DrvStat,
    .fstat = DrvFstat,
    .chmod = DrvChmod,
    .fchmod = DrvFchmod,
    .unlink = DrvUnlink,
    .rename = DrvRename,
    .opendir = DrvOpendir,
    .readdir = DrvReaddir,
    .rewinddir = DrvRewinddir,
    .closedir = DrvClosedir,
    .utime = DrvUtime,
    .ioctl = DrvIoctl,
    .volume_init = DrvVolumeInit,
};
