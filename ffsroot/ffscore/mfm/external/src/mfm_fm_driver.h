// The volume driver over the flash file manager: one table of 23 operations
// that both volumes of every instance use. Each operation checks its
// arguments, calls the file manager, converts the result to the file
// interface's convention (a count, a stream number, 0 or -1) and, on failure,
// stores the mapped FFS error as the last error. The driver owns the
// directory listings.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "zt40/src/ffs_api.h"

struct FFS_Driver {
  int32_t (*open)(FFS_Instance* instance, MFM_Context* context, const char* path, uint32_t flags,
                  uint16_t mode);
  int32_t (*close)(FFS_Instance* instance, MFM_Context* context, uint32_t stream);
  int32_t (*read)(FFS_Instance* instance, MFM_Context* context, uint32_t stream, void* buffer,
                  uint32_t length);
  int32_t (*write)(FFS_Instance* instance, MFM_Context* context, uint32_t stream,
                   const void* buffer, uint32_t length);
  int32_t (*flush)(MFM_Context* context);
  int32_t (*mkdir)(FFS_Instance* instance, MFM_Context* context, const char* path, uint16_t mode);
  int32_t (*rmdir)(FFS_Instance* instance, MFM_Context* context, const char* path);
  int32_t (*lseek)(MFM_Context* context, uint32_t stream, int32_t offset, uint32_t whence);
  int32_t (*tell)(MFM_Context* context, uint32_t stream);
  int32_t (*ftruncate)(FFS_Instance* instance, MFM_Context* context, uint32_t stream,
                       uint32_t length);
  int32_t (*stat)(FFS_Instance* instance, MFM_Context* context, const char* path, FFS_Stat* out);
  int32_t (*fstat)(MFM_Context* context, uint32_t stream, FFS_Stat* out);
  int32_t (*chmod)(MFM_Context* context, const char* path, uint16_t mode);
  int32_t (*fchmod)(MFM_Context* context, uint32_t stream, uint16_t mode);
  int32_t (*unlink)(FFS_Instance* instance, MFM_Context* context, const char* path);
  int32_t (*rename)(FFS_Instance* instance, MFM_Context* context, const char* old_path,
                    const char* new_path);
  FFS_Dir* (*opendir)(FFS_Instance* instance, MFM_Context* context, const char* path);
  FFS_DirEntry* (*readdir)(FFS_Instance* instance, MFM_Context* context, FFS_Dir* listing);
  void (*rewinddir)(FFS_Dir* listing);
  int32_t (*closedir)(FFS_Dir* listing);
  int32_t (*utime)(FFS_Instance* instance, MFM_Context* context, const char* path,
                   const uint32_t* times);
  // 1 success, 0 failure.
  int32_t (*ioctl)(FFS_Instance* instance, MFM_Context* context, const void* in, uint32_t in_size,
                   void* out, uint32_t out_size, uint32_t* out_length, uint8_t kind);
  int32_t (*volume_init)(MFM_Context* context);
};
constexpr uint32_t FFS_DRIVER_SLOT_COUNT = 23;
static_assert(sizeof(FFS_Driver) == FFS_DRIVER_SLOT_COUNT * sizeof(void*));
static_assert(offsetof(FFS_Driver, open) == 0 * sizeof(void*));
static_assert(offsetof(FFS_Driver, close) == 1 * sizeof(void*));
static_assert(offsetof(FFS_Driver, read) == 2 * sizeof(void*));
static_assert(offsetof(FFS_Driver, write) == 3 * sizeof(void*));
static_assert(offsetof(FFS_Driver, flush) == 4 * sizeof(void*));
static_assert(offsetof(FFS_Driver, mkdir) == 5 * sizeof(void*));
static_assert(offsetof(FFS_Driver, rmdir) == 6 * sizeof(void*));
static_assert(offsetof(FFS_Driver, lseek) == 7 * sizeof(void*));
static_assert(offsetof(FFS_Driver, tell) == 8 * sizeof(void*));
static_assert(offsetof(FFS_Driver, ftruncate) == 9 * sizeof(void*));
static_assert(offsetof(FFS_Driver, stat) == 10 * sizeof(void*));
static_assert(offsetof(FFS_Driver, fstat) == 11 * sizeof(void*));
static_assert(offsetof(FFS_Driver, chmod) == 12 * sizeof(void*));
static_assert(offsetof(FFS_Driver, fchmod) == 13 * sizeof(void*));
static_assert(offsetof(FFS_Driver, unlink) == 14 * sizeof(void*));
static_assert(offsetof(FFS_Driver, rename) == 15 * sizeof(void*));
static_assert(offsetof(FFS_Driver, opendir) == 16 * sizeof(void*));
static_assert(offsetof(FFS_Driver, readdir) == 17 * sizeof(void*));
static_assert(offsetof(FFS_Driver, rewinddir) == 18 * sizeof(void*));
static_assert(offsetof(FFS_Driver, closedir) == 19 * sizeof(void*));
static_assert(offsetof(FFS_Driver, utime) == 20 * sizeof(void*));
static_assert(offsetof(FFS_Driver, ioctl) == 21 * sizeof(void*));
static_assert(offsetof(FFS_Driver, volume_init) == 22 * sizeof(void*));

// Search state of a listing: its own copy of the path it was opened with,
// the file manager's search record, the information of the current match and
// the restart flag (1: the next read starts the search again).
struct FFS_DirSearch {
  char path[FFS_PATH_MAX + 1];
  MFM_SearchRecord record;
  uint8_t information[48];
  uint8_t restart;
};

// The one driver table.
extern FFS_Driver g_MFM_FfsDriver;
