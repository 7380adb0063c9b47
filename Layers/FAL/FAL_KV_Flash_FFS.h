// Camera files kept in the flash file system: one partition of the firmware
// flash is mounted as volume "mmf1" of a file-system instance owned by the
// context; file ids become file names through the flash-file-system file
// table, and every file moves as a whole (read whole at open, written in one
// piece). Handlers are named FAL_KVFFS_ plus the slot.
//
// A rewrite never leaves a file empty or half written: the new content goes
// to a temporary file (the file's path with FAL_KVFFS_TEMP_SUFFIX), which is
// renamed to the completed name (FAL_KVFFS_DONE_SUFFIX) once it was closed
// whole, and only then replaces the file. A select or open drops a
// temporary it finds under the writing name (it may be partly written, also
// on the first write of a new file) and finishes the replacement by one it
// finds under the completed name.
#pragma once

#include <cstdint>

#include "Layers/FAL/FAL_Context.h"

struct FFS_Instance;

// Answers of the device functions that the file system calls.
constexpr uint32_t FAL_FFS_WRITE_FAILED = 0x8901;
constexpr uint32_t FAL_FFS_READ_FAILED = 0x8900;
constexpr uint32_t FAL_FFS_ERASE_FAILED = 0x8900;

// Appended to a file's path to name its new content while it is written.
inline constexpr char FAL_KVFFS_TEMP_SUFFIX[] = ".new";
// Appended to a file's path to name its new content once it is complete.
inline constexpr char FAL_KVFFS_DONE_SUFFIX[] = ".done";

// Zeroes the context, binds it to the memory context and creates the
// file-system instance over [partition_base, partition_base +
// partition_size) (a failed creation is not an init failure: every select
// then answers -1009). -1002 for a memory without a sector size; -1007 for a
// partition whose base or size is not a whole number of erase sectors (an
// erase would reach the neighbouring data).
[[nodiscard]] int32_t FAL_KV_Flash_Files_FFS_Init(FAL_Context* ctx, MAL_Context* mal_ctx, uint64_t partition_base,
                                    uint64_t partition_size);
// Unmounts and frees the instance, then zeroes the context; -1009 for null.
[[nodiscard]] int32_t FAL_KV_Flash_Files_FFS_Deinit(FAL_Context* ctx);

// FFS_handle = FAL_FFS_mmfsInit(ctx): 0, or -1001 without an instance.
[[nodiscard]] int32_t FAL_KVFFS_Create_Context(FAL_Context* ctx);
// Unmounts "mmf1" and closes the instance (which frees it); a file still
// open is closed first and a temporary it was writing is removed.
[[nodiscard]] int32_t FAL_KVFFS_Delete_Context(FAL_Context* ctx);

// A new instance over the context's partition with "mmf1" mounted (the
// instance's mounted flag set), or unmounted when the mount fails; null when
// the volumes cannot be set up.
FFS_Instance* FAL_FFS_mmfsInit(FAL_Context* ctx);

// Device functions of the instance; the owner is the file context.
[[nodiscard]] uint32_t FAL_FFS_FlashWrite(void* owner, uint64_t address, uint32_t length, const uint8_t* data);
[[nodiscard]] uint32_t FAL_FFS_FlashRead(void* owner, uint64_t address, uint32_t length, uint8_t* data);
// Erases every sector that [address, address + length) reaches (the sector
// of address alone for a length of 0).
[[nodiscard]] uint32_t FAL_FFS_FlashErase(void* owner, uint64_t address, uint32_t length);

// The table name of an id (null when absent) and its lock flags (0 when
// absent).
const char* FAL_KVFFS_GetFileName(uint32_t id);
[[nodiscard]] uint32_t FAL_KVFFS_GetFileLockFlags(uint32_t id);

// Handlers.
[[nodiscard]] int32_t FAL_KVFFS_GetFileAccessKey(FAL_Context* ctx, uint32_t* key);
[[nodiscard]] int32_t FAL_KVFFS_SetFileSelector(FAL_Context* ctx, uint32_t id);
[[nodiscard]] int32_t FAL_KVFFS_GetFileSelector(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVFFS_SetFileOperationSelector(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVFFS_GetFileOperationSelector(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVFFS_FileOperationExecute(FAL_Context* ctx);
[[nodiscard]] int32_t FAL_KVFFS_SetFileOpenMode(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVFFS_GetFileOpenMode(FAL_Context* ctx, uint32_t* value);
// Keeps the caller's pointer for the next write (not copied).
[[nodiscard]] int32_t FAL_KVFFS_SetFileAccessBuffer(FAL_Context* ctx, const uint8_t* source, uint32_t length);
[[nodiscard]] int32_t FAL_KVFFS_GetFileAccessBuffer(FAL_Context* ctx, uint8_t* destination, uint32_t* length);
// Only 0: any other offset answers -1009.
[[nodiscard]] int32_t FAL_KVFFS_SetFileAccessOffset(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVFFS_GetFileAccessOffset(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVFFS_SetFileAccessLength(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVFFS_GetFileAccessLength(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVFFS_GetFileAccessLength_Max(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVFFS_GetFileOperationStatus(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVFFS_GetFileOperationResult(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVFFS_GetFileSize(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVFFS_GetPartitionUsed(FAL_Context* ctx, uint64_t* value);
[[nodiscard]] int32_t FAL_KVFFS_GetPartitionFree(FAL_Context* ctx, uint64_t* value);
[[nodiscard]] int32_t FAL_KVFFS_GetPartitionSize(FAL_Context* ctx, uint64_t* value);
