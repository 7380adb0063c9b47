// Raw memories shown as one file each: the flash or the EEPROM of a camera's
// CPU, reached through its own memory context, is a single file covering the
// whole memory. The file id only decides the lock flags and, for the sensor
// defect list (302), a window in the EEPROM. Handlers are named FAL_KVMAF_
// plus the slot.
#pragma once

#include <cstdint>

#include "Layers/FAL/FAL_Context.h"

// Zeroes the context, binds it to the memory context (its sector size is
// taken as it is, 0 included: a select then refuses it) and fills the slots.
// -1009 for a null argument.
[[nodiscard]] int32_t FAL_KV_Flash_File_As_Raw_Init(FAL_Context* ctx, MAL_Context* mal_ctx);
// Zeroes the context (initialized cleared); -1009 for null.
[[nodiscard]] int32_t FAL_KV_Flash_Raw_DeInit(FAL_Context* ctx);

// The kind has no private state: both only check the context.
[[nodiscard]] int32_t FAL_KVMAF_Create_Context(FAL_Context* ctx);
[[nodiscard]] int32_t FAL_KVMAF_Delete_Context(FAL_Context* ctx);

// Memory access of this kind: one read of the memory context; the writer
// that the fixed partitions use, under this kind's names.
[[nodiscard]] int32_t Read_Buffer_from_Mem(FAL_Context* ctx, uint64_t address, uint8_t* destination,
                             uint32_t length);
[[nodiscard]] int32_t Write_Buffer_to_Mem(FAL_Context* ctx, uint64_t address, const uint8_t* source,
                            uint32_t length);

// 1 in *locked when the selected file needs access bits the level lacks.
[[nodiscard]] int32_t KVMAF_IsCurrentFileLocked(FAL_Context* ctx, uint8_t* locked);

// Handlers.
[[nodiscard]] int32_t FAL_KVMAF_GetFileAccessKey(FAL_Context* ctx, uint32_t* key);
[[nodiscard]] int32_t FAL_KVMAF_SetFileSelector(FAL_Context* ctx, uint32_t id);
[[nodiscard]] int32_t FAL_KVMAF_GetFileSelector(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVMAF_SetFileOperationSelector(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVMAF_GetFileOperationSelector(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVMAF_FileOperationExecute(FAL_Context* ctx);
[[nodiscard]] int32_t FAL_KVMAF_SetFileOpenMode(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVMAF_GetFileOpenMode(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVMAF_SetFileAccessBuffer(FAL_Context* ctx, const uint8_t* source, uint32_t length);
[[nodiscard]] int32_t FAL_KVMAF_GetFileAccessBuffer(FAL_Context* ctx, uint8_t* destination, uint32_t* length);
[[nodiscard]] int32_t FAL_KVMAF_SetFileAccessOffset(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVMAF_GetFileAccessOffset(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVMAF_SetFileAccessLength(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVMAF_GetFileAccessLength(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVMAF_GetFileAccessLength_Max(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVMAF_GetFileOperationStatus(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVMAF_GetFileOperationResult(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVMAF_GetFileSize(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVMAF_GetPartitionUsed(FAL_Context* ctx, uint64_t* value);
[[nodiscard]] int32_t FAL_KVMAF_GetPartitionFree(FAL_Context* ctx, uint64_t* value);
[[nodiscard]] int32_t FAL_KVMAF_GetPartitionSize(FAL_Context* ctx, uint64_t* value);
