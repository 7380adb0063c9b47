#include "Layers/FAL/FAL_KV_Flash_FFS.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "platform/kv_log.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40_volumes.h"
#include "zt40/src/os_api.h"

namespace {

constexpr FAL_KindNames kKind = {"FAL_KVFFS", "FAL_KV_Flash_FFS"};
constexpr const char* kSource = "FAL_KV_Flash_FFS";
// No source line is recorded for the lines of this file.
constexpr int kLineFfs = 0;
constexpr const char kVolume[] = "mmf1";
constexpr uint32_t kOpenRead = FFS_O_READ;
constexpr uint32_t kOpenWriteNew = FFS_O_WRITE | FFS_O_CREATE | FFS_O_TRUNCATE;  // 0x52
constexpr uint8_t kPartitionGeometry = 8;
constexpr size_t kTempPathSize =
    FAL_FILE_PATH_SIZE + (sizeof(FAL_KVFFS_TEMP_SUFFIX) > sizeof(FAL_KVFFS_DONE_SUFFIX)
                              ? sizeof(FAL_KVFFS_TEMP_SUFFIX)
                              : sizeof(FAL_KVFFS_DONE_SUFFIX));

FFS_Instance* Instance(const FAL_Context* ctx) {
  return static_cast<FFS_Instance*>(ctx->FFS_handle);
}

FFS_File* OpenFile(const FAL_Context* ctx) { return static_cast<FFS_File*>(ctx->ffs_file); }

struct TempPath {
  char text[kTempPathSize];
};

TempPath TempPathOf(const FAL_Context* ctx) {
  TempPath path{};
  std::snprintf(path.text, sizeof(path.text), "%s%s", ctx->file_path, FAL_KVFFS_TEMP_SUFFIX);
  return path;
}

// The temporary once it was closed with the whole new content.
TempPath CompletedPathOf(const FAL_Context* ctx) {
  TempPath path{};
  std::snprintf(path.text, sizeof(path.text), "%s%s", ctx->file_path, FAL_KVFFS_DONE_SUFFIX);
  return path;
}

[[nodiscard]] bool Exists(FFS_Instance* instance, const char* path) {
  FFS_Stat status{};
  return ffs_stat(instance, path, &status) == 0;
}

// Closes an open file. The interface frees the handle only when the close
// succeeds; after a failed one (the flash gone) it is of no further use and
// is freed here.
[[nodiscard]] bool CloseFile(FFS_Instance* instance, FFS_File* file) {
  if (ffs_close(instance, file) == 0) return true;
  OS_MemFree(file);
  return false;
}

// Deletes a file; one that is not there counts as deleted.
[[nodiscard]] bool Remove(FFS_Instance* instance, const char* path) {
  if (ffs_unlink(instance, path) == 0) return true;
  return FFS_GetLastError() == FFS_ERR_NOT_FOUND;
}

// What a rewrite cut off by a power loss leaves behind. A temporary still
// under its writing name may be partly written (also the first write of a
// new file): it is dropped and the file stays as it was. A temporary under
// its completed name was closed whole: it replaces the file, whether or not
// the old one was already deleted.
[[nodiscard]] int32_t FinishInterruptedRewrite(FAL_Context* ctx) {
  if (ctx->file_path[0] == '\0') return GC_ERR_SUCCESS;
  FFS_Instance* instance = Instance(ctx);
  const TempPath temp = TempPathOf(ctx);
  // A temporary left behind is truncated by the next write's open and dropped by the next select.
  if (Exists(instance, temp.text)) (void)Remove(instance, temp.text);
  const TempPath done = CompletedPathOf(ctx);
  if (!Exists(instance, done.text)) return GC_ERR_SUCCESS;
  if (!Remove(instance, ctx->file_path) ||
      ffs_rename(instance, done.text, ctx->file_path) != 0) {
    KV_LOG(KV_DL_FATAL, "FAL_KVFFS Error: couldn't finish the rewrite of %s\n", ctx->file_path);
    return GC_ERR_IO;
  }
  KV_LOG(KV_DL_WARNING, "FAL_KVFFS: finished the interrupted rewrite of %s\n", ctx->file_path);
  return GC_ERR_SUCCESS;
}

// Closes the file left open by an earlier select or open; a temporary that
// was being written is dropped.
void DiscardOpenFile(FAL_Context* ctx) {
  FFS_File* file = OpenFile(ctx);
  if (file == nullptr) return;
  ctx->ffs_file = nullptr;
  FFS_Instance* instance = Instance(ctx);
  // The file is dropped: CloseFile frees its handle on a failure too.
  (void)CloseFile(instance, file);
  if (ctx->open_mode == FAL_OPEN_MODE_WRITE && ctx->file_path[0] != '\0') {
    // A temporary left behind is truncated by the next write's open and dropped by the next select.
    (void)Remove(instance, TempPathOf(ctx).text);
  }
  ctx->ffs_file_written = 0;
}

[[nodiscard]] int32_t LogFailure(const char* function, int32_t rc) {
  FAL_LogExpectedSuccess(kSource, function, kLineFfs);
  return rc;
}

// ---- operations ----

[[nodiscard]] int32_t ExecuteOpen(FAL_Context* ctx) {
  bool write = ctx->open_mode == FAL_OPEN_MODE_WRITE;
  if (write && FAL_IsFileLocked(ctx)) {
    KV_LOG(KV_DL_FATAL, "FAL_KVFFS_FileOperationExecute write Error: file is locked for write\n");
    return GC_ERR_ACCESS_DENIED;
  }
  std::free(ctx->access_buffer);
  ctx->access_buffer = nullptr;
  ctx->position = 0;
  ctx->operation_result = 0;
  ctx->ffs_file_written = 0;
  if (ctx->file_path[0] == '\0') {  // the whole partition (1001): nothing to open
    ctx->opened = 1;
    return GC_ERR_SUCCESS;
  }
  int32_t rc = FinishInterruptedRewrite(ctx);
  if (rc != GC_ERR_SUCCESS) return rc;

  FFS_Instance* instance = Instance(ctx);
  // A write goes to the temporary; the file itself stays as it is until the
  // new content is complete.
  const TempPath temp = TempPathOf(ctx);
  const char* path = write ? temp.text : ctx->file_path;
  FFS_File* file = ffs_open(instance, path, write ? kOpenWriteNew : kOpenRead, 0);
  if (file == nullptr) {
    KV_LOG(KV_DL_TRACE, "FAL_KVFFS_FileOperationExecute: File not found (%s)\n", path);
    return GC_ERR_NOT_AVAILABLE;
  }
  if (!write) {
    FFS_Stat status{};
    if (ffs_fstat(instance, file, &status) != 0) {
      (void)CloseFile(instance, file);  // clean-up after a failure answered below
      KV_LOG(KV_DL_FATAL, "FAL_KVFFS_SetFileSelector: Error: File info couldn't read\n");
      return GC_ERR_NOT_AVAILABLE;
    }
    ctx->file_size = status.size;
    ctx->access_length = status.size;
    ctx->access_length_max = status.size;
    ctx->access_buffer = static_cast<uint8_t*>(std::calloc(status.size != 0 ? status.size : 1, 1));
    if (ctx->access_buffer == nullptr) {
      (void)CloseFile(instance, file);  // clean-up after a failure answered below
      KV_LOG(KV_DL_FATAL, "FAL_KVFFS_FileOperationExecute: Error: File buffer allocation\n");
      return GC_ERR_OUT_OF_MEMORY;
    }
  }
  ctx->ffs_file = file;
  ctx->opened = 1;
  return GC_ERR_SUCCESS;
}

// The file is read whole, once per open: the length asked for must be the
// file's size.
[[nodiscard]] int32_t FileOperationExecuteRead(FAL_Context* ctx) {
  ctx->operation_result = 0;
  if (ctx->file_path[0] == '\0') return GC_ERR_SUCCESS;
  if (ctx->position >= ctx->file_size) return GC_ERR_SUCCESS;
  uint64_t n = ctx->file_size - ctx->position;
  if (n > ctx->access_length) n = ctx->access_length;
  if (n != ctx->file_size) {
    KV_LOG(KV_DL_FATAL,
           "KVFFS_FileOperationExecuteRead Error: User access length is different than file "
           "size. user_access_length:%d actual_file_size:%d\n",
           static_cast<int>(ctx->access_length), static_cast<int>(ctx->file_size));
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  FFS_File* file = OpenFile(ctx);
  int32_t got = file == nullptr ? -1
                                : ffs_read(Instance(ctx), file, ctx->access_buffer,
                                           static_cast<uint32_t>(ctx->file_size));
  if (got < 0 || static_cast<uint64_t>(got) != ctx->file_size) {
    KV_LOG(KV_DL_FATAL, "KVFFS_FileOperationExecuteRead Error: Couldn't read file\n");
    return GC_ERR_IO;
  }
  ctx->operation_result = static_cast<uint32_t>(ctx->file_size);
  return GC_ERR_SUCCESS;
}

[[nodiscard]] int32_t FormatVolume(FAL_Context* ctx) {
  KV_LOG(KV_DL_WARNING, "KVFFS_FileOperationExecuteWrite formatting FFS started\n");
  if (mfsFormat(Instance(ctx), kVolume) != 0) {
    KV_LOG(KV_DL_FATAL, "KVFFS_FileOperationExecuteWrite Error: Couldn't format\n");
    return GC_ERR_IO;
  }
  KV_LOG(KV_DL_WARNING, "KVFFS_FileOperationExecuteWrite formatting FFS finished OK\n");
  return GC_ERR_SUCCESS;
}

// An empty write deletes the file (and whatever was written to the
// temporary since the open).
[[nodiscard]] int32_t DeleteFile(FAL_Context* ctx) {
  DiscardOpenFile(ctx);
  if (!Remove(Instance(ctx), ctx->file_path)) {
    KV_LOG(KV_DL_FATAL, "KVFFS_FileOperationExecuteWrite Error: Couldn't delete file %s\n",
           ctx->file_path);
    return GC_ERR_IO;
  }
  return GC_ERR_SUCCESS;
}

[[nodiscard]] int32_t FileOperationExecuteWrite(FAL_Context* ctx) {
  ctx->operation_result = 0;
  if (FAL_IsFileLocked(ctx)) {
    KV_LOG(KV_DL_FATAL, "FAL_KVFFS_FileOperationExecute write Error: file is locked for write\n");
    return GC_ERR_ACCESS_DENIED;
  }
  uint64_t room = ctx->partition_size > ctx->position ? ctx->partition_size - ctx->position : 0;
  uint64_t n = ctx->access_length < room ? ctx->access_length : room;

  if (ctx->file_path[0] == '\0') {  // the whole partition (1001): format it
    int32_t rc = FormatVolume(ctx);
    if (rc != GC_ERR_SUCCESS) return rc;
    ctx->operation_result = static_cast<uint32_t>(n);
    return GC_ERR_SUCCESS;
  }
  FFS_Instance* instance = Instance(ctx);
  if (!instance->mounted) {
    KV_LOG(KV_DL_FATAL,
           "KVFFS_FileOperationExecuteWrite: FFS is not mounted. File can't be written\n");
    return GC_ERR_INVALID_ID;
  }
  if (ctx->access_length == 0) return DeleteFile(ctx);
  if (n < ctx->access_length) {
    // Cutting the content would leave a shorter file: refused whole.
    KV_LOG(KV_DL_FATAL,
           "KVFFS_FileOperationExecuteWrite Error: file (%u bytes) is bigger than the room left "
           "(%llu bytes)\n",
           ctx->access_length, static_cast<unsigned long long>(room));
    DiscardOpenFile(ctx);
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  FFS_File* file = OpenFile(ctx);
  if (ctx->user_buffer == nullptr || file == nullptr) {
    FAL_LogIsZero(file == nullptr ? "ctx->ffs_file" : "ctx->user_buffer", kSource,
                  "KVFFS_FileOperationExecuteWrite", kLineFfs);
    return GC_ERR_INVALID_PARAMETER;
  }
  int32_t written = ffs_write(instance, file, ctx->user_buffer, static_cast<uint32_t>(n));
  if (written < 0 || static_cast<uint64_t>(written) != n) {
    KV_LOG(KV_DL_FATAL, "KVFFS_FileOperationExecuteWrite Error: Couldn't write file\n");
    DiscardOpenFile(ctx);
    return GC_ERR_IO;
  }
  ctx->ffs_file_written = 1;
  ctx->operation_result = static_cast<uint32_t>(n);
  return GC_ERR_SUCCESS;
}

// The closed temporary replaces the file in three steps: it takes its
// completed name (from then on the new content counts as written), the old
// name is deleted, and the temporary renamed to it. A power loss after the
// first step leaves the completed temporary, which the next select or open
// puts in place; one before it leaves the file as it was.
[[nodiscard]] int32_t CommitTemporary(FAL_Context* ctx) {
  FFS_Instance* instance = Instance(ctx);
  const TempPath temp = TempPathOf(ctx);
  const TempPath done = CompletedPathOf(ctx);
  if (ffs_rename(instance, temp.text, done.text) != 0) {
    KV_LOG(KV_DL_FATAL, "FAL_KVFFS_FileOperationExecute close Error: Couldn't rename %s to %s\n",
           temp.text, done.text);
    (void)Remove(instance, temp.text);  // clean-up after a failure answered below
    return GC_ERR_IO;
  }
  if (!Remove(instance, ctx->file_path)) {
    KV_LOG(KV_DL_FATAL, "KVFFS_FileOperationExecuteWrite Error: Couldn't delete file %s\n",
           ctx->file_path);
    (void)Remove(instance, done.text);  // clean-up after a failure answered below
    return GC_ERR_IO;
  }
  if (ffs_rename(instance, done.text, ctx->file_path) != 0) {
    KV_LOG(KV_DL_FATAL, "FAL_KVFFS_FileOperationExecute close Error: Couldn't rename %s to %s\n",
           done.text, ctx->file_path);
    return GC_ERR_IO;
  }
  return GC_ERR_SUCCESS;
}

[[nodiscard]] int32_t ExecuteClose(FAL_Context* ctx) {
  ctx->opened = 0;
  int32_t rc = GC_ERR_SUCCESS;
  FFS_File* file = OpenFile(ctx);
  if (file != nullptr) {
    FFS_Instance* instance = Instance(ctx);
    ctx->ffs_file = nullptr;
    bool replacing = ctx->open_mode == FAL_OPEN_MODE_WRITE && ctx->file_path[0] != '\0';
    bool closed = CloseFile(instance, file);
    if (replacing) {
      const TempPath temp = TempPathOf(ctx);
      if (!closed) {
        KV_LOG(KV_DL_FATAL, "FAL_KVFFS_FileOperationExecute close Error: Couldn't close %s\n",
               temp.text);
        (void)Remove(instance, temp.text);  // clean-up after a failure answered below
        rc = GC_ERR_IO;
      } else if (ctx->ffs_file_written) {
        rc = CommitTemporary(ctx);
      } else {
        // Opened for writing but nothing written: the file stays as it was.
        // a temporary left behind is truncated by the next write's open and dropped by the next
        // select
        (void)Remove(instance, temp.text);
      }
    }
  }
  ctx->ffs_file_written = 0;
  std::free(ctx->access_buffer);
  ctx->access_buffer = nullptr;
  return rc;
}

// The checks that open the select: context, instance and memory operations.
const char* MissingForSelect(const FAL_Context* ctx) {
  if (ctx == nullptr) return "ctx";
  if (ctx->FFS_handle == nullptr) return "ctx->FFS_handle";
  return FAL_MissingDirectMemoryAccess(ctx);
}

FAL_Context* OwnerContext(void* owner) { return static_cast<FAL_Context*>(owner); }

}  // namespace

// ---- device functions ----

uint32_t FAL_FFS_FlashWrite(void* owner, uint64_t address, uint32_t length, const uint8_t* data) {
  FAL_Context* ctx = OwnerContext(owner);
  if (ctx == nullptr || ctx->_low.Flash_Write == nullptr) return FAL_FFS_WRITE_FAILED;
  int32_t rc = ctx->_low.Flash_Write(ctx->_low.low_context, address, data, length);
  return rc == GC_ERR_SUCCESS ? 0 : FAL_FFS_WRITE_FAILED;
}

uint32_t FAL_FFS_FlashRead(void* owner, uint64_t address, uint32_t length, uint8_t* data) {
  FAL_Context* ctx = OwnerContext(owner);
  if (ctx == nullptr || ctx->_low.Flash_Read == nullptr) return FAL_FFS_READ_FAILED;
  int32_t rc = ctx->_low.Flash_Read(ctx->_low.low_context, address, data, length);
  return rc == GC_ERR_SUCCESS ? 0 : FAL_FFS_READ_FAILED;
}

uint32_t FAL_FFS_FlashErase(void* owner, uint64_t address, uint32_t length) {
  FAL_Context* ctx = OwnerContext(owner);
  if (ctx == nullptr || ctx->_low.Flash_Sector_Erase == nullptr) return FAL_FFS_ERASE_FAILED;
  uint64_t sector = ctx->_low.flash_sector_size_bytes;
  if (sector == 0) return FAL_FFS_ERASE_FAILED;
  uint64_t end = address + (length != 0 ? length : 1);
  for (uint64_t at = address - address % sector; at < end; at += sector) {
    if (ctx->_low.Flash_Sector_Erase(ctx->_low.low_context, at) != GC_ERR_SUCCESS) {
      return FAL_FFS_ERASE_FAILED;
    }
  }
  return 0;
}

// ---- instance ----

FFS_Instance* FAL_FFS_mmfsInit(FAL_Context* ctx) {
  if (ctx == nullptr) return nullptr;
  auto* instance = static_cast<FFS_Instance*>(OS_Malloc(sizeof(FFS_Instance)));
  if (instance == nullptr) return nullptr;
  std::memset(static_cast<void*>(instance), 0, sizeof(FFS_Instance));
  instance->owner = ctx;
  instance->block_size = ctx->_low.flash_sector_size_bytes;
  instance->partitions[0].base = ctx->ffs_partition_base;
  instance->partitions[0].size = ctx->ffs_partition_length;
  instance->partitions[0].reserved_byte_1 = kPartitionGeometry;
  instance->partitions[1].base = 0;
  instance->partitions[1].size = 0;
  instance->partitions[1].reserved_byte_1 = kPartitionGeometry;
  instance->flash_write = FAL_FFS_FlashWrite;
  instance->flash_read = FAL_FFS_FlashRead;
  instance->flash_erase = FAL_FFS_FlashErase;
  if (mmfsInitVolumes(ctx, instance) != 0) {
    FFS_FreeVolumeContexts(instance);
    OS_MemFree(instance);
    return nullptr;
  }
  KV_LOG(KV_DL_TRACE, "FAL_FFS_mmfsInit FFS partition mounting started\n");
  if (mfsMount(instance, kVolume) == 0) {
    instance->mounted = 1;
    KV_LOG(KV_DL_TRACE, "FAL_FFS_mmfsInit FFS partition mounted OK.\n");
  } else {
    KV_LOG(KV_DL_WARNING,
           "FAL_FFS_mmfsInit Warning: FFS partition mount failure. Now FFS files read/write not "
           "possible.\n");
  }
  return instance;
}

// ---- context ----

int32_t FAL_KVFFS_Create_Context(FAL_Context* ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVFFS_Create_Context", kLineFfs);
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->FFS_handle = FAL_FFS_mmfsInit(ctx);
  return ctx->FFS_handle != nullptr ? GC_ERR_SUCCESS : GC_ERR_ERROR;
}

int32_t FAL_KVFFS_Delete_Context(FAL_Context* ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVFFS_Delete_Context", kLineFfs);
    return GC_ERR_INVALID_PARAMETER;
  }
  FFS_Instance* instance = Instance(ctx);
  int32_t rc = GC_ERR_SUCCESS;
  if (instance != nullptr) {
    // The unmount would keep a half-written temporary: drop it first.
    DiscardOpenFile(ctx);
    // The unmount writes back what the volume holds: a refused one is
    // answered, and the instance is closed all the same.
    if (instance->mounted && mfsUnmount(instance, kVolume) != 0) {
      KV_LOG(KV_DL_FATAL, "FAL_KVFFS_Delete_Context Error: FFS partition unmount failure\n");
      rc = GC_ERR_IO;
    }
    // The close frees the instance whatever it answers; the volume it would
    // shut down was shut down by the unmount above.
    (void)mfsClose(instance);
  }
  ctx->FFS_handle = nullptr;
  return rc;
}

int32_t FAL_KV_Flash_Files_FFS_Init(FAL_Context* ctx, MAL_Context* mal_ctx, uint64_t partition_base,
                                    uint64_t partition_size) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KV_Flash_Files_FFS_Init", kLineFfs);
    return GC_ERR_INVALID_PARAMETER;
  }
  std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
  int32_t rc = FAL_SetMalContext(ctx, mal_ctx);
  if (rc != GC_ERR_SUCCESS) return rc;
  ctx->ffs_size = partition_size;
  ctx->ffs_partition_length = partition_size;
  ctx->ffs_partition_base = partition_base;
  uint64_t sector = mal_ctx->memory_info.sector_size_bytes;
  if (sector == 0) {
    KV_LOG(KV_DL_FATAL, "FAL_KV_Flash_Files_FFS_Init: sector size can't be ZERO\n");
    return GC_ERR_NOT_INITIALIZED;
  }
  if (partition_base % sector != 0 || partition_size % sector != 0) {
    KV_LOG(KV_DL_FATAL,
           "FAL_KV_Flash_Files_FFS_Init: FFS partition 0x%llx+0x%llx is not made of whole "
           "sectors (0x%llx)\n",
           static_cast<unsigned long long>(partition_base),
           static_cast<unsigned long long>(partition_size),
           static_cast<unsigned long long>(sector));
    return GC_ERR_INVALID_ID;
  }
  ctx->_low.flash_sector_size_bytes = static_cast<uint32_t>(sector);
  ctx->partition_table_address = mal_ctx->memory_info.data_area_offset;
  // Without an instance the init still succeeds: every select is then
  // refused, as if the file system were not there.
  (void)FAL_KVFFS_Create_Context(ctx);

  ctx->handlers.SetFileAccessKey = FAL_Common_SetFileAccessKey;
  ctx->handlers.GetFileAccessKey = FAL_KVFFS_GetFileAccessKey;
  ctx->handlers.SetFileSelector = FAL_KVFFS_SetFileSelector;
  ctx->handlers.GetFileSelector = FAL_KVFFS_GetFileSelector;
  ctx->handlers.SetFileOperationSelector = FAL_KVFFS_SetFileOperationSelector;
  ctx->handlers.GetFileOperationSelector = FAL_KVFFS_GetFileOperationSelector;
  ctx->handlers.FileOperationExecute = FAL_KVFFS_FileOperationExecute;
  ctx->handlers.SetFileOpenMode = FAL_KVFFS_SetFileOpenMode;
  ctx->handlers.GetFileOpenMode = FAL_KVFFS_GetFileOpenMode;
  ctx->handlers.SetFileAccessBuffer = FAL_KVFFS_SetFileAccessBuffer;
  ctx->handlers.GetFileAccessBuffer = FAL_KVFFS_GetFileAccessBuffer;
  ctx->handlers.SetFileAccessOffset = FAL_KVFFS_SetFileAccessOffset;
  ctx->handlers.GetFileAccessOffset = FAL_KVFFS_GetFileAccessOffset;
  ctx->handlers.SetFileAccessLength = FAL_KVFFS_SetFileAccessLength;
  ctx->handlers.GetFileAccessLength = FAL_KVFFS_GetFileAccessLength;
  ctx->handlers.GetFileAccessLength_Max = FAL_KVFFS_GetFileAccessLength_Max;
  ctx->handlers.GetFileOperationStatus = FAL_KVFFS_GetFileOperationStatus;
  ctx->handlers.GetFileOperationResult = FAL_KVFFS_GetFileOperationResult;
  ctx->handlers.GetFileSize = FAL_KVFFS_GetFileSize;
  ctx->handlers.GetPartitionUsed = FAL_KVFFS_GetPartitionUsed;
  ctx->handlers.GetPartitionFree = FAL_KVFFS_GetPartitionFree;
  ctx->handlers.GetPartitionSize = FAL_KVFFS_GetPartitionSize;
  ctx->Create_Context = FAL_KVFFS_Create_Context;
  ctx->Delete_Context = FAL_KVFFS_Delete_Context;
  ctx->Read_Buffer = nullptr;
  ctx->Write_Buffer = nullptr;
  ctx->whole_file_transfer = 1;
  ctx->initialized = 1;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KV_Flash_Files_FFS_Deinit(FAL_Context* ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KV_Flash_Files_FFS_Deinit", kLineFfs);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The context is cleared even when the unmount was refused; the refusal
  // is answered.
  const int32_t rc = FAL_KVFFS_Delete_Context(ctx);
  std::free(ctx->access_buffer);
  std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
  return rc;
}

// ---- file table ----

const char* FAL_KVFFS_GetFileName(uint32_t id) {
  const FAL_FFS_FileEntry* entry = FAL_FindFFSFile(id);
  return entry != nullptr ? entry->name : nullptr;
}

uint32_t FAL_KVFFS_GetFileLockFlags(uint32_t id) {
  const FAL_FFS_FileEntry* entry = FAL_FindFFSFile(id);
  return entry != nullptr ? entry->lock_flags : 0;
}

// ---- handlers ----

int32_t FAL_KVFFS_GetFileAccessKey(FAL_Context* ctx, uint32_t* key) {
  int32_t rc = FAL_CheckGetter(ctx, key, "access_key", kKind, "GetFileAccessKey");
  if (rc != GC_ERR_SUCCESS) return rc;
  *key = 0;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVFFS_SetFileSelector(FAL_Context* ctx, uint32_t id) {
  constexpr const char* kFunction = "FAL_KVFFS_SetFileSelector";
  const char* missing = MissingForSelect(ctx);
  if (missing != nullptr) {
    FAL_LogIsZero(missing, kSource, kFunction, kLineFfs);
    return GC_ERR_INVALID_PARAMETER;
  }
  DiscardOpenFile(ctx);
  FAL_ClearFileMembers(ctx);
  ctx->ffs_used = 0;
  ctx->ffs_free = 0;
  FFS_Instance* instance = Instance(ctx);

  uint64_t size = 0;
  uint32_t lock_flags = FAL_FFS_FileTable[0].lock_flags;
  if (id != FAL_FILE_FFS_PARTITION) {
    const FAL_FFS_FileEntry* entry = FAL_FindFFSFile(id);
    if (entry == nullptr) {
      KV_LOG(KV_DL_FATAL, "FAL_KVFFS_SetFileSelector: File unknown\n");
      return GC_ERR_INVALID_ID;
    }
    lock_flags = entry->lock_flags;
    std::snprintf(ctx->file_path, sizeof(ctx->file_path), "%s/%s", kVolume, entry->name);
    if (!instance->mounted) {
      KV_LOG(KV_DL_FATAL,
             "FAL_KVFFS_SetFileSelector: FFS is not mounted. File can't be selected\n");
      return GC_ERR_INVALID_ID;
    }
    int32_t rc = FinishInterruptedRewrite(ctx);
    if (rc != GC_ERR_SUCCESS) return LogFailure(kFunction, rc);
    FFS_File* file = ffs_open(instance, ctx->file_path, kOpenRead, 0);
    if (file != nullptr) {
      FFS_Stat status{};
      int32_t stat_rc = ffs_fstat(instance, file, &status);
      // A read-only handle: nothing to write back, and CloseFile frees it on a failure too.
      (void)CloseFile(instance, file);
      if (stat_rc != 0) {
        KV_LOG(KV_DL_FATAL, "FAL_KVFFS_SetFileSelector: File info couldn't read\n");
        return GC_ERR_INVALID_ID;
      }
      size = status.size;
    }
  }

  uint64_t stats[3] = {0, 0, 0};  // free, dirty, used
  uint32_t stat_rc = mfsStat(instance, kVolume, stats, sizeof(stats));
  if (stat_rc == 0) {
    ctx->ffs_free = stats[0];
    ctx->ffs_used = stats[2];
    ctx->partition_size = stats[0] + stats[1];
  } else {
    KV_LOG(KV_DL_FATAL,
           "FAL_KVFFS_SetFileSelector: Statistics failed (%d), e.g. FFS is not formatted\n",
           static_cast<int>(stat_rc));
    ctx->partition_size = 1;
  }
  ctx->access_length = static_cast<uint32_t>(ctx->partition_size);
  ctx->access_length_max = ctx->partition_size;

  ctx->lock_flags = lock_flags;
  ctx->selected = 1;
  ctx->sector_erased = 0;
  ctx->file_id = id;
  ctx->file_size = size;
  ctx->position = 0;
  ctx->access_offset = 0;
  ctx->base_address = ctx->ffs_partition_base;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVFFS_FileOperationExecute(FAL_Context* ctx) {
  if (ctx == nullptr || ctx->FFS_handle == nullptr) {
    FAL_LogIsZero(ctx == nullptr ? "ctx" : "ctx->FFS_handle", kSource,
                  "FAL_KVFFS_FileOperationExecute", kLineFfs);
    return GC_ERR_INVALID_PARAMETER;
  }
  static constexpr FAL_OperationSteps kSteps = {ExecuteOpen, FileOperationExecuteRead, FileOperationExecuteWrite, ExecuteClose};
  return FAL_Common_ExecuteOperation(ctx, kKind, kSteps);
}

int32_t FAL_KVFFS_SetFileAccessBuffer(FAL_Context* ctx, const uint8_t* source, uint32_t length) {
  if (ctx == nullptr || (source == nullptr && length != 0)) {
    FAL_LogIsZero(ctx == nullptr ? "ctx" : "first_byte", kSource, "FAL_KVFFS_SetFileAccessBuffer",
                  kLineFfs);
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->user_buffer = source;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVFFS_GetFileAccessBuffer(FAL_Context* ctx, uint8_t* destination, uint32_t* length) {
  return FAL_Common_GetFileAccessBuffer(ctx, destination, length, kKind);
}

int32_t FAL_KVFFS_SetFileOperationSelector(FAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVFFS_SetFileOperationSelector", kLineFfs);
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->operation = value;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVFFS_SetFileOpenMode(FAL_Context* ctx, uint32_t value) {
  return FAL_Common_SetFileOpenMode(ctx, value, kKind);
}

int32_t FAL_KVFFS_SetFileAccessOffset(FAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVFFS_SetFileAccessOffset", kLineFfs);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Files move whole: there is no offset into them.
  if (value != 0) return GC_ERR_INVALID_PARAMETER;
  ctx->access_offset = 0;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVFFS_SetFileAccessLength(FAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVFFS_SetFileAccessLength", kLineFfs);
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->access_length = value;
  return GC_ERR_SUCCESS;
}

#define FAL_KVFFS_GETTER(slot, type, out_name, expression)            \
  int32_t FAL_KVFFS_##slot(FAL_Context* ctx, type* value) {           \
    int32_t rc = FAL_CheckGetter(ctx, value, out_name, kKind, #slot); \
    if (rc != GC_ERR_SUCCESS) return rc;                              \
    *value = static_cast<type>(expression);                           \
    return GC_ERR_SUCCESS;                                            \
  }

FAL_KVFFS_GETTER(GetFileSelector, uint32_t, "file_id", ctx->file_id)
FAL_KVFFS_GETTER(GetFileOperationSelector, uint32_t, "operator_id", ctx->operation)
FAL_KVFFS_GETTER(GetFileOpenMode, uint32_t, "open_mode_id", ctx->open_mode)
FAL_KVFFS_GETTER(GetFileAccessOffset, uint32_t, "offset", ctx->access_offset)
FAL_KVFFS_GETTER(GetFileAccessLength, uint32_t, "length", ctx->access_length)
FAL_KVFFS_GETTER(GetFileAccessLength_Max, uint32_t, "length", ctx->access_length_max)
FAL_KVFFS_GETTER(GetFileOperationStatus, uint32_t, "status", ctx->operation_status)
FAL_KVFFS_GETTER(GetFileOperationResult, uint32_t, "result", ctx->operation_result)
FAL_KVFFS_GETTER(GetFileSize, uint32_t, "file_bytes", ctx->file_size)
FAL_KVFFS_GETTER(GetPartitionUsed, uint64_t, "part_bytes", ctx->ffs_used)
FAL_KVFFS_GETTER(GetPartitionFree, uint64_t, "part_bytes", ctx->ffs_free)
FAL_KVFFS_GETTER(GetPartitionSize, uint64_t, "part_bytes", ctx->ffs_size)

#undef FAL_KVFFS_GETTER
