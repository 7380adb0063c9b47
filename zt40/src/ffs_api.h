// File interface of the flash file system: POSIX-like calls over one
// FFS_Instance whose two volumes ("mmf1", "mmf2") are named by the first
// component of every path. The interface resolves paths and handles, switches
// each call to the volume's driver and reports failures through the last FFS
// error. It keeps no file state beyond the handles it allocates.
//
// Most calls exist twice: with the instance first, and without it for the
// default instance (all zero until mfsCreateDefault fills it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "zt40/src/mfm_low_zt40.h"

struct MFM_Context;
struct FFS_Driver;

// ---- FFS error codes (the last FFS error) ----

constexpr uint32_t FFS_ERR_NOT_FOUND = 1;  // also the end of a listing
constexpr uint32_t FFS_ERR_BAD_HANDLE = 2;
constexpr uint32_t FFS_ERR_RESERVED_3 = 3;  // MFM status 0xF000
constexpr uint32_t FFS_ERR_IN_USE = 4;      // open file, or the root directory removed
constexpr uint32_t FFS_ERR_EXISTS = 5;
constexpr uint32_t FFS_ERR_KIND = 6;      // a file where a directory is needed, or the reverse
constexpr uint32_t FFS_ERR_ARGUMENT = 7;  // bad argument, name or path
constexpr uint32_t FFS_ERR_TOO_MANY_OPEN = 8;
constexpr uint32_t FFS_ERR_NO_SPACE = 9;
constexpr uint32_t FFS_ERR_NO_MEMORY = 10;
constexpr uint32_t FFS_ERR_NO_VOLUME = 11;
constexpr uint32_t FFS_ERR_CORRUPTED = 12;  // corrupted or not formatted
constexpr uint32_t FFS_ERR_NOT_MOUNTED = 13;
constexpr uint32_t FFS_ERR_OTHER = 14;
constexpr uint32_t FFS_ERR_NOT_SUPPORTED = 15;
constexpr uint32_t FFS_ERR_TOO_LONG = 16;
constexpr uint32_t FFS_ERR_NOT_EMPTY = 17;
constexpr uint32_t FFS_ERR_RESERVED_18 = 18;  // MFM status 0xF01D

// Longest path the interface accepts (characters).
constexpr uint32_t FFS_PATH_MAX = 255;

// Open flags as the file manager accepts them.
constexpr uint32_t FFS_O_READ = 0x01;
constexpr uint32_t FFS_O_WRITE = 0x02;
constexpr uint32_t FFS_O_READ_WRITE = 0x04;
constexpr uint32_t FFS_O_APPEND = 0x08;
constexpr uint32_t FFS_O_CREATE = 0x10;
constexpr uint32_t FFS_O_EXCLUSIVE = 0x20;
constexpr uint32_t FFS_O_TRUNCATE = 0x40;
constexpr uint32_t FFS_O_DIRECTORY = 0x80000000u;  // what the driver's mkdir passes

// Attribute bit of a directory.
constexpr uint32_t FFS_ATTR_DIRECTORY = 0x200;

// ---- records ----

// An open file: allocated by ffs_open, freed by a successful ffs_close.
struct FFS_File {
  uint32_t stream;      // the driver's stream number (1 and up)
  FFS_Driver* driver;   // driver of the file's volume
  MFM_Context* volume;  // context of that volume
};

// One match of a listing; owned by the listing, refilled by every read.
struct FFS_DirEntry {
  uint32_t attributes;  // 16-bit attribute word, zero-extended; 0x200 directory
  uint32_t zero_1;
  uint32_t size;   // data bytes
  uint32_t time;   // seconds since 1970
  uint32_t time2;  // the same again
  uint32_t zero_2;
  uint32_t name_length;
  char name[33];
};

struct FFS_DirSearch;

// A directory listing (made by the driver's opendir; the interface fills
// the driver and the volume after it).
struct FFS_Dir {
  FFS_DirEntry* entry;
  FFS_DirSearch* search;
  FFS_Driver* driver;
  MFM_Context* volume;
};

struct FFS_Stat {
  uint32_t zero;
  uint32_t time;
  uint32_t size;
  uint16_t attributes;  // 0x200 directory
  uint8_t info_byte;    // byte 10 of the file information (0xFF as created)
};

// Mount parameters that mount and format pass.
struct FFS_MountParams {
  uint16_t max_open_files;  // size of the open stream table
  uint8_t option;           // copied into the context; not used by the engine
  uint8_t reserved;
  uint32_t word;  // 0x40000 from every caller; not read
};
static_assert(sizeof(FFS_MountParams) == 8);

// In record of IOCTL_INIT and IOCTL_FORMAT.
struct FFS_MountRecord {
  const char* volume_name;
  const FFS_MountParams* params;
};
static_assert(sizeof(FFS_MountRecord) == 16);

struct MFM_SearchRecord;

// Find record of IOCTL_FIND_FIRST and IOCTL_FIND_NEXT.
struct FFS_FindRecord {
  FFS_Driver* driver;
  MFM_Context* volume;
  MFM_SearchRecord* search;
  uint8_t* information;  // 48 bytes: the file information of each match
};
static_assert(sizeof(FFS_FindRecord) == 32);

// In record of IOCTL_UPDATE_INFO.
struct FFS_UpdateRecord {
  const char* path;
  uint32_t time;
  uint16_t attributes;
  uint8_t info_byte;
  uint8_t reserved_1;
  const char* name;
  uint64_t reserved_2;
};
static_assert(sizeof(FFS_UpdateRecord) == 32);
static_assert(offsetof(FFS_UpdateRecord, time) == 8);
static_assert(offsetof(FFS_UpdateRecord, name) == 16);

// Size that the records of ioctl kinds 10 to 12 must have at least.
constexpr uint32_t FFS_IOCTL_RECORD_MIN = 32;

// ioctl kinds.
constexpr uint8_t IOCTL_RECLAIM = 0;
constexpr uint8_t IOCTL_STATISTICS = 1;
constexpr uint8_t IOCTL_SHUTDOWN = 2;
constexpr uint8_t IOCTL_GET_ERROR = 6;
constexpr uint8_t IOCTL_FORMAT = 7;
constexpr uint8_t IOCTL_INIT = 8;
constexpr uint8_t IOCTL_FIND_FIRST = 10;
constexpr uint8_t IOCTL_FIND_NEXT = 11;
constexpr uint8_t IOCTL_UPDATE_INFO = 12;

// ---- the last FFS error ----
// Held per thread: a caller reads the code of its own last failure, whatever
// other threads do meanwhile. Successful calls clear neither word.

[[nodiscard]] uint32_t FFS_GetLastError();
void FFS_SetLastError(uint32_t code);
// The raw MFM status of the last mapped failure.
[[nodiscard]] uint32_t FFS_GetLastMfmStatus();

// Stores status as the last raw MFM status and answers its FFS error code
// (14 for a status without a row).
[[nodiscard]] uint32_t MFM_MapStatusToFfsError(uint32_t status);

// ---- the default instance ----

FFS_Instance* FFS_DefaultInstance();

// ---- volume lookup ----

// The volume of the path's first component (leading '/' skipped). On a match
// `rest` receives the path after the volume name ("/a/b", or "" for the
// volume alone); otherwise the last error is 11 (16 for a path of 256
// characters or more) and the result is null.
FFS_Volume* FFS_VolumeOfPath(FFS_Instance* instance, const char* path, const char** rest);
// The volume named exactly `name`; null with 11 (16 too long) when there is
// none or it has no driver.
FFS_Volume* FFS_VolumeOfName(FFS_Instance* instance, const char* name);

// ---- file calls ----
// 0 for success and -1 for failure unless said otherwise; on failure the last
// FFS error holds the reason.

FFS_File* ffs_open(FFS_Instance* instance, const char* path, uint32_t flags, uint16_t mode);
[[nodiscard]] int32_t ffs_close(FFS_Instance* instance, FFS_File* file);
// Bytes read, 0 at the end of the file, -1.
[[nodiscard]] int32_t ffs_read(FFS_Instance* instance, FFS_File* file, void* buffer, uint32_t length);
// Bytes written (fewer when the volume filled up), -1.
[[nodiscard]] int32_t ffs_write(FFS_Instance* instance, FFS_File* file, const void* buffer, uint32_t length);
// whence 0 from the start, 1 from the position, 2 from the end: the new position.
[[nodiscard]] int32_t ffs_lseek(FFS_Instance* instance, FFS_File* file, int32_t offset, uint32_t whence);
[[nodiscard]] int32_t ffs_tell(FFS_Instance* instance, FFS_File* file);
[[nodiscard]] int32_t ffs_ftruncate(FFS_Instance* instance, FFS_File* file, uint32_t length);
[[nodiscard]] int32_t ffs_fstat(FFS_Instance* instance, FFS_File* file, FFS_Stat* out);
[[nodiscard]] int32_t ffs_fchmod(FFS_Instance* instance, FFS_File* file, uint16_t mode);
[[nodiscard]] int32_t ffs_stat(FFS_Instance* instance, const char* path, FFS_Stat* out);
[[nodiscard]] int32_t ffs_chmod(FFS_Instance* instance, const char* path, uint16_t mode);
[[nodiscard]] int32_t ffs_mkdir(FFS_Instance* instance, const char* path, uint16_t mode);
[[nodiscard]] int32_t ffs_rmdir(FFS_Instance* instance, const char* path);
[[nodiscard]] int32_t ffs_unlink(FFS_Instance* instance, const char* path);
// Both paths must name the same volume (7 otherwise).
[[nodiscard]] int32_t ffs_rename(FFS_Instance* instance, const char* old_path, const char* new_path);
// times: access and modification time; without it the current time.
[[nodiscard]] int32_t ffs_utime(FFS_Instance* instance, const char* path, const uint32_t* times);
// The path's last component is a name pattern ('?', '*'). The listing keeps
// its own copy of the path.
FFS_Dir* ffs_opendir(FFS_Instance* instance, const char* path);
// The next match (the first after opendir or rewinddir), or null (1 at the end).
FFS_DirEntry* ffs_readdir(FFS_Instance* instance, FFS_Dir* listing);
void ffs_rewinddir(FFS_Instance* instance, FFS_Dir* listing);
[[nodiscard]] int32_t ffs_closedir(FFS_Instance* instance, FFS_Dir* listing);
// 1 success, 0 failure.
[[nodiscard]] int32_t ffs_ioctl(FFS_Instance* instance, const void* in, uint32_t in_size, void* out,
                  uint32_t out_size, uint32_t* out_length, uint8_t kind);
// configuration: first u32 = 1. Starts the OS port and the device, and once
// per process runs both volumes' volume init. 0, or -1 (7 without a
// configuration, 14 when a start fails).
[[nodiscard]] int32_t IFM_Initilize(FFS_Instance* instance, const uint32_t* configuration);

// The operating-system start that IFM_Initilize runs first; this port's
// succeeds (non-zero). Replaceable for tests.
typedef uint32_t (*IFM_OsStart_fn)() __attribute__((warn_unused_result));
extern IFM_OsStart_fn g_IFM_OsStart;
[[nodiscard]] uint32_t IFM_OsStartDefault();

// ---- the same calls on the default instance ----

FFS_File* ffs_open(const char* path, uint32_t flags, uint16_t mode);
[[nodiscard]] int32_t ffs_close(FFS_File* file);
[[nodiscard]] int32_t ffs_read(FFS_File* file, void* buffer, uint32_t length);
[[nodiscard]] int32_t ffs_write(FFS_File* file, const void* buffer, uint32_t length);
[[nodiscard]] int32_t ffs_ftruncate(FFS_File* file, uint32_t length);
[[nodiscard]] int32_t ffs_fstat(FFS_File* file, FFS_Stat* out);
[[nodiscard]] int32_t ffs_stat(const char* path, FFS_Stat* out);
[[nodiscard]] int32_t ffs_mkdir(const char* path, uint16_t mode);
[[nodiscard]] int32_t ffs_rmdir(const char* path);
[[nodiscard]] int32_t ffs_unlink(const char* path);
[[nodiscard]] int32_t ffs_rename(const char* old_path, const char* new_path);
[[nodiscard]] int32_t ffs_utime(const char* path, const uint32_t* times);
FFS_Dir* ffs_opendir(const char* path);
FFS_DirEntry* ffs_readdir(FFS_Dir* listing);
[[nodiscard]] int32_t ffs_closedir(FFS_Dir* listing);
