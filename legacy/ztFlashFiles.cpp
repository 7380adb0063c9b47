// Files in the flash of a legacy camera (see the header).
#include "legacy/ztFlashFiles.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Include/kvFAPI/kvApiCodes.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40_volumes.h"
#include "zt40/src/os_api.h"
#include "zt40/w5api/mfm_low_zt40_dev.h"

namespace {

// Every message of the file access shows from trace level 4 down.
constexpr KV_DEBUG_LEVEL kLevel = KV_DL_FATAL;

std::atomic<KvReadFileFFSFn> g_source{nullptr};

// The texts one operation logs when the volume does not come up.
struct FrameTexts {
  const char* create_failed;
  const char* mount_failed;
};
constexpr FrameTexts kPlainTexts{"mfsInit failed (%d)\n", "mfsMount failed (%d)\n"};
constexpr FrameTexts kReadTexts{"kvReadFileFFS mfsInit failed (%d)\n",
                                "kvReadFileFFS mfsMount failed (%d)\n"};
// The size query and the listings log the size query's texts.
constexpr FrameTexts kSizeTexts{"kvReadFileSizeFFS mfsInit failed (%d)\n",
                                "kvReadFileSizeFFS mfsMount failed (%d)\n"};

// One camera's file system for the length of one operation: created and
// "mmf1" mounted by Open, unmounted and closed by the destructor once the
// instance exists (also after a failed mount).
class Volume {
 public:
  Volume() = default;
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;
  ~Volume() {
    if (instance_ == nullptr) return;
    // The operation's files are closed before (a close's failure is answered
    // there); ending the volume only clears its tables and closes the flash,
    // and the instance is freed whatever the close answers.
    (void)mfsUnmount(instance_, kZtFlashVolume);
    (void)mfsClose(instance_);
  }

  // False when the instance cannot be made (logged, nothing else done).
  [[nodiscard]] bool Create(ZTDEVICEHANDLE* handle, const FrameTexts& texts) {
    instance_ = mfsCreate(handle);
    if (instance_ == nullptr) {
      KV_LOG(kLevel, texts.create_failed, 0);
      return false;
    }
    return true;
  }
  // The mount's status (0 mounted), logged when it failed.
  [[nodiscard]] uint32_t Mount(const FrameTexts& texts) {
    const uint32_t status = mfsMount(instance_, kZtFlashVolume);
    if (status != 0) KV_LOG(kLevel, texts.mount_failed, static_cast<int>(status));
    return status;
  }
  // Create and Mount: 0, or 33 when either fails.
  [[nodiscard]] int32_t Open(ZTDEVICEHANDLE* handle, const FrameTexts& texts) {
    if (!Create(handle, texts)) return KV_INVALID_FFS;
    return Mount(texts) == 0 ? KV_OK : KV_INVALID_FFS;
  }

  FFS_Instance* get() const { return instance_; }

 private:
  FFS_Instance* instance_ = nullptr;
};

// "<volume>/<name>" into path (kZtFlashPathSize bytes); false when it does
// not fit.
[[nodiscard]] bool MakePath(const char* file_name, char* path) {
  const int written = snprintf(path, kZtFlashPathSize, "%s/%s", kZtFlashVolume, file_name);
  return written >= 0 && static_cast<size_t>(written) < kZtFlashPathSize;
}

// Longest name that fits the path buffer behind "<volume>/".
constexpr size_t kPathNameMax = kZtFlashPathSize - sizeof(kZtFlashVolume) - 1;

[[nodiscard]] bool NameTooLong(const char* file_name, size_t limit) {
  return strnlen(file_name, limit + 1) > limit;
}

// An open file closed on every path.
class OpenFile {
 public:
  OpenFile(FFS_Instance* instance, const char* path, uint32_t flags)
      : instance_(instance), file_(ffs_open(instance, path, flags, 0)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { Close(); }
  FFS_File* get() const { return file_; }
  void Close() {
    // Files are opened here only for reading: their close writes nothing.
    if (file_ != nullptr) (void)ffs_close(instance_, file_);
    file_ = nullptr;
  }

 private:
  FFS_Instance* instance_;
  FFS_File* file_;
};

// A listing closed on every path. A volume without entries has no listing
// to open: it lists nothing, and only another failure leaves the listing
// unavailable.
class Listing {
 public:
  explicit Listing(FFS_Instance* instance) : instance_(instance) {
    FFS_SetLastError(0);
    listing_ = ffs_opendir(instance, kZtFlashListing);
    empty_ = listing_ == nullptr && FFS_GetLastError() == FFS_ERR_NOT_FOUND;
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  ~Listing() {
    if (listing_ != nullptr) (void)ffs_closedir(instance_, listing_);  // a listing's close writes nothing
  }
  [[nodiscard]] bool ok() const { return listing_ != nullptr || empty_; }
  // The next file (entries that are not files skipped), null at the end.
  const FFS_DirEntry* NextFile() {
    if (listing_ == nullptr) return nullptr;
    for (;;) {
      const FFS_DirEntry* entry = ffs_readdir(instance_, listing_);
      if (entry == nullptr) return nullptr;
      if ((entry->attributes & FFS_ATTR_DIRECTORY) == 0) return entry;
    }
  }

 private:
  FFS_Instance* instance_;
  FFS_Dir* listing_ = nullptr;
  bool empty_ = false;
};

// A listing entry's name, bounded by the entry.
[[nodiscard]] size_t EntryNameLength(const FFS_DirEntry* entry) {
  return strnlen(entry->name, kZtFlashNameMax);
}

[[nodiscard]] uint32_t Elapsed(DWORD since) { return static_cast<uint32_t>(GetTickCount() - since); }

// The names a written file's new content and its previous content have
// while the one takes the other's place.
constexpr char kNewFileName[] = "kvapi_write.new";
constexpr char kOldFileName[] = "kvapi_write.old";

// Writes the data whole as the file `path` and closes it: kDone when every
// byte was written and the close took them; a partial file is removed.
[[nodiscard]] ZtFlashWrite WriteWholeFile(FFS_Instance* instance, const char* path, const void* data,
                            uint32_t length) {
  FFS_File* file = ffs_open(instance, path, FFS_O_WRITE | FFS_O_CREATE | FFS_O_TRUNCATE, 0);
  if (file == nullptr) return ZtFlashWrite::kNotCreated;
  const int32_t written = ffs_write(instance, file, data, length);
  const bool closed = ffs_close(instance, file) == 0;
  // A close that failed leaves its handle to the caller.
  if (!closed) OS_MemFree(file);
  const bool whole = written >= 0 && static_cast<uint32_t>(written) == length;
  if (!whole) {
    KV_LOG(kLevel, "Write failed req:%d, ret:%d\n", static_cast<int>(length),
           static_cast<int>(written));
  }
  if (whole && closed) return ZtFlashWrite::kDone;
  // Clean-up after a failure that is answered: a partial file that stays is
  // replaced by the next write.
  (void)ffs_unlink(instance, path);
  return ZtFlashWrite::kNotWritten;
}

// The texts of an operation that opens a file for its size.
struct SizedFileTexts {
  FrameTexts frame;
  const char* missing;
  const char* fstat_failed;
};
constexpr SizedFileTexts kReadFileTexts{kReadTexts, "kvReadFileFFS '%s' not found\n",
                                        "kvReadFileFFS Fstat failed (%d)\n"};
constexpr SizedFileTexts kSizeFileTexts{kSizeTexts, "kvReadFileSizeFFS '%s' not found\n",
                                        "kvReadFileSizeFFS Fstat failed (%d)\n"};

// A file of the camera's volume opened for reading, with its size. The file
// and then the volume are closed on every path.
class SizedFile {
 public:
  // Brings the volume up, opens "<volume>/<name>" and takes its size: 0, the
  // volume's 33, or 113 when the file is missing or its size unknown (each
  // logged with the operation's texts).
  [[nodiscard]] int32_t Open(ZTDEVICEHANDLE* handle, const char* file_name, const SizedFileTexts& texts) {
    const int32_t opened = volume_.Open(handle, texts.frame);
    if (opened != KV_OK) return opened;
    char path[kZtFlashPathSize];
    // The callers refused names longer than the path buffer takes.
    (void)MakePath(file_name, path);
    file_.emplace(volume_.get(), path, FFS_O_READ);
    if (file() == nullptr) {
      KV_LOG(kLevel, texts.missing, file_name);
      return KV_FFS_FILE_NOT_FOUND;
    }
    FFS_Stat status{};
    const int32_t stat_result = ffs_fstat(instance(), file(), &status);
    if (stat_result != 0) {
      KV_LOG(kLevel, texts.fstat_failed, static_cast<int>(stat_result));
      return KV_FFS_FILE_NOT_FOUND;
    }
    size_ = status.size;
    return KV_OK;
  }

  FFS_Instance* instance() const { return volume_.get(); }
  FFS_File* file() const { return file_->get(); }
  [[nodiscard]] uint32_t size() const { return size_; }

 private:
  Volume volume_;
  std::optional<OpenFile> file_;
  uint32_t size_ = 0;
};

// mfsStat of the volume: word 0 free, word 2 used.
[[nodiscard]] int32_t VolumeStatistics(ZTDEVICEHANDLE* handle, uint32_t word, uint32_t* size) {
  if (size == nullptr) return KV_INVALID_ARG;
  Volume volume;
  const int32_t opened = volume.Open(handle, kPlainTexts);
  if (opened != KV_OK) return opened;
  uint32_t statistics[3] = {};
  const uint32_t status = mfsStat(volume.get(), kZtFlashVolume, statistics, sizeof(statistics));
  if (status != 0) {
    KV_LOG(kLevel, "Statistics on %s failed (%d)\n", kZtFlashVolume, static_cast<int>(status));
    return KV_INVALID_FFS;
  }
  *size = statistics[word];
  return KV_OK;
}

}  // namespace

int32_t kvWriteFileFFS(ZTDEVICEHANDLE* handle, const char* file_name, const void* data,
                       uint32_t length) {
  if (file_name == nullptr || NameTooLong(file_name, kZtFlashNameMax)) {
    KV_LOG(kLevel, "kvWriteFileFFS failed, file name too long\n");
    return KV_INVALID_ARG;
  }
  if (data == nullptr && length != 0) return KV_INVALID_ARG;
  Volume volume;
  if (!volume.Create(handle, kPlainTexts)) return KV_INVALID_FFS;
  // A failed mount is the answer, but the work goes on: a format brings the
  // volume back, and any other step that then fails keeps the 33 as the answer.
  int32_t result = volume.Mount(kPlainTexts) == 0 ? KV_OK : KV_INVALID_FFS;
  const auto fail = [&result]() {
    if (result == KV_OK) result = KV_IO_WRONG;
  };

  char path[kZtFlashPathSize];
  (void)MakePath(file_name, path);  // the name's length was checked above: it fits
  if (std::strcmp(file_name, kZtFlashPartitionName) == 0) {
    if (mfsFormat(volume.get(), kZtFlashVolume) != 0) {
      KV_LOG(kLevel, "Error: Couldn't format\n");
      return KV_IO_WRONG;
    }
    return KV_OK;
  }
  if (length == 0) {
    if (ffs_unlink(volume.get(), path) == -1) {
      KV_LOG(kLevel, "Error: Couldn't delete file %s\n", path);
      fail();
    }
    return result;
  }
  const DWORD started = GetTickCount();
  switch (ztReplaceFlashFile(volume.get(), path, data, length)) {
    case ZtFlashWrite::kDone:
      KV_LOG(kLevel, "Time needed to write file %s :%dms\n", file_name,
             static_cast<int>(Elapsed(started)));
      break;
    case ZtFlashWrite::kNotCreated:
      KV_LOG(kLevel, "Error creating file '%s'\n", file_name);
      fail();
      break;
    case ZtFlashWrite::kNotWritten:
      fail();
      break;
  }
  return result;
}

ZtFlashWrite ztReplaceFlashFile(FFS_Instance* instance, const char* path, const void* data,
                                uint32_t length) {
  char fresh[kZtFlashPathSize];
  char old[kZtFlashPathSize];
  // The two short constant names always fit.
  (void)MakePath(kNewFileName, fresh);
  (void)MakePath(kOldFileName, old);
  // The two passing names themselves are written in place.
  if (std::strcmp(path, fresh) == 0 || std::strcmp(path, old) == 0) {
    return WriteWholeFile(instance, path, data, length);
  }
  const ZtFlashWrite written = WriteWholeFile(instance, fresh, data, length);
  if (written != ZtFlashWrite::kDone) return written;
  // An old name left by a write that was cut short is free to go; the file
  // system renames only onto a free name. Usually there is none; one that
  // stays makes the rename below fail, which is answered.
  (void)ffs_unlink(instance, old);
  const bool had_old = ffs_rename(instance, path, old) == 0;
  if (ffs_rename(instance, fresh, path) != 0) {
    // Roll-back after a failure that is answered: a file that cannot go back
    // to its name stays under the old name until the next write.
    if (had_old) (void)ffs_rename(instance, old, path);
    (void)ffs_unlink(instance, fresh);
    return ZtFlashWrite::kNotCreated;
  }
  // The new file is in place; an old file that stays is removed by the
  // next write.
  if (had_old) (void)ffs_unlink(instance, old);
  return ZtFlashWrite::kDone;
}

int32_t kvReadFileFFS(ZTDEVICEHANDLE* handle, const char* file_name, char* buffer,
                      uint32_t* size) {
  const KvReadFileFFSFn source = g_source.load();
  if (source != nullptr) return source(handle, file_name, buffer, size);
  if (file_name == nullptr || NameTooLong(file_name, kZtFlashNameMax)) {
    KV_LOG(kLevel, "kvReadFileFFS failed, file name too long\n");
    return KV_INVALID_ARG;
  }
  if (size == nullptr) return KV_INVALID_ARG;
  SizedFile file;
  const int32_t found = file.Open(handle, file_name, kReadFileTexts);
  if (found != KV_OK) return found;
  const uint32_t file_size = file.size();
  if (*size < file_size) {
    KV_LOG(kLevel, "kvReadFileFFS small buffer for file supplied (%d) required (%d)\n",
           static_cast<int>(*size), static_cast<int>(file_size));
    *size = file_size;
    return buffer != nullptr ? KV_BUFFER_SIZE_TOO_SMALL : KV_OK;
  }
  if (buffer != nullptr) {
    const DWORD started = GetTickCount();
    const int32_t read = ffs_read(file.instance(), file.file(), buffer, *size);
    if (read < 0 || static_cast<uint32_t>(read) != file_size) {
      KV_LOG(kLevel, "kvReadFileFFS Read failed ret:%d\n", static_cast<int>(read));
      return KV_INVALID_FFS;
    }
    KV_LOG(kLevel, "kvReadFileFFS Time needed to read file %s :%dms\n", file_name,
           static_cast<int>(Elapsed(started)));
  }
  *size = file_size;
  return KV_OK;
}

int32_t kvReadFileSizeFFS(ZTDEVICEHANDLE* handle, const char* file_name, uint32_t* size) {
  if (file_name == nullptr || size == nullptr || NameTooLong(file_name, kPathNameMax)) {
    return KV_INVALID_ARG;
  }
  SizedFile file;
  const int32_t found = file.Open(handle, file_name, kSizeFileTexts);
  if (found != KV_OK) return found;
  *size = file.size();
  return KV_OK;
}

int32_t kvFindFileIndexFFS(ZTDEVICEHANDLE* handle, const char* file_name, uint32_t* index) {
  if (file_name == nullptr || index == nullptr || NameTooLong(file_name, kPathNameMax)) {
    return KV_INVALID_ARG;
  }
  Volume volume;
  const int32_t opened = volume.Open(handle, kSizeTexts);
  if (opened != KV_OK) return opened;
  Listing listing(volume.get());
  if (!listing.ok()) return KV_RESOURCE_NOT_FOUND;
  // A listed name has at most 32 characters: a longer name is never found.
  const size_t length = strnlen(file_name, kZtFlashNameMax + 1);
  uint32_t position = 0;
  while (const FFS_DirEntry* entry = listing.NextFile()) {
    if (EntryNameLength(entry) == length && std::memcmp(entry->name, file_name, length) == 0) {
      *index = position;
      break;
    }
    ++position;
  }
  return KV_OK;
}

int32_t kvGetFileNameByIndexFFS(ZTDEVICEHANDLE* handle, char* name, uint32_t index) {
  if (name == nullptr) return KV_INVALID_ARG;
  Volume volume;
  const int32_t opened = volume.Open(handle, kSizeTexts);
  if (opened != KV_OK) return opened;
  Listing listing(volume.get());
  if (!listing.ok()) return KV_RESOURCE_NOT_FOUND;
  uint32_t position = 0;
  while (const FFS_DirEntry* entry = listing.NextFile()) {
    if (position == index) {
      const size_t length = EntryNameLength(entry);
      std::memcpy(name, entry->name, length);
      name[length] = '\0';
      break;
    }
    ++position;
  }
  return KV_OK;
}

int32_t kvGetFileCountFFS(ZTDEVICEHANDLE* handle, uint32_t* count) {
  if (count == nullptr) return KV_INVALID_ARG;
  Volume volume;
  const int32_t opened = volume.Open(handle, kSizeTexts);
  if (opened != KV_OK) return opened;
  Listing listing(volume.get());
  if (!listing.ok()) {
    *count = 0;
    return KV_RESOURCE_NOT_FOUND;
  }
  uint32_t files = 0;
  while (listing.NextFile() != nullptr) ++files;
  *count = files;
  return KV_OK;
}

int32_t kvGetFreeSizeFFS(ZTDEVICEHANDLE* handle, uint32_t* size) {
  return VolumeStatistics(handle, 0, size);
}

int32_t kvGetUsedSizeFFS(ZTDEVICEHANDLE* handle, uint32_t* size) {
  return VolumeStatistics(handle, 2, size);
}

KvReadFileFFSFn kvSetReadFileFFSSource(KvReadFileFFSFn source) {
  return g_source.exchange(source);
}
