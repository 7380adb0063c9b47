// The universal file context: routes every file id to the sub-context that
// holds the file and forwards the operations to it; hands the access key to
// every sub-context.
#pragma once

#include <cstdint>

#include "Layers/FAL/FAL_Context.h"

// Fills the 22 slots with the FAL_KVUN_ handlers and sets initialized.
// Clears nothing: the sub-context pointers and the manifest and defect-list
// settings are set by the device open beforehand.
[[nodiscard]] int32_t FAL_KV_Flash_Files_Univ_Init(FAL_Context* ctx);

// The sub-context that serves a file id (before the checks of the select);
// null when none does. *defects_refused is set for id 302 on a camera
// without the defect list in EEPROM.
FAL_Context* FAL_KVUN_RouteFileId(const FAL_Context* ctx, uint32_t id, bool* defects_refused);

[[nodiscard]] int32_t FAL_KVUN_SetFileSelector(FAL_Context* ctx, uint32_t id);
[[nodiscard]] int32_t FAL_KVUN_SetFileAccessKey(FAL_Context* ctx, uint32_t key);
// Writes 0: a key cannot be read back.
[[nodiscard]] int32_t FAL_KVUN_GetFileAccessKey(FAL_Context* ctx, uint32_t* key);

// Forwarders to the same slot of FAL_mux_ctx.
[[nodiscard]] int32_t FAL_KVUN_GetFileSelector(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVUN_SetFileOperationSelector(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVUN_GetFileOperationSelector(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVUN_FileOperationExecute(FAL_Context* ctx);
[[nodiscard]] int32_t FAL_KVUN_SetFileOpenMode(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVUN_GetFileOpenMode(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVUN_SetFileAccessBuffer(FAL_Context* ctx, const uint8_t* source, uint32_t length);
[[nodiscard]] int32_t FAL_KVUN_GetFileAccessBuffer(FAL_Context* ctx, uint8_t* destination, uint32_t* length);
[[nodiscard]] int32_t FAL_KVUN_SetFileAccessOffset(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVUN_GetFileAccessOffset(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVUN_SetFileAccessLength(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVUN_GetFileAccessLength(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVUN_GetFileAccessLength_Max(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVUN_GetFileOperationStatus(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVUN_GetFileOperationResult(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVUN_GetFileSize(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVUN_GetPartitionUsed(FAL_Context* ctx, uint64_t* value);
[[nodiscard]] int32_t FAL_KVUN_GetPartitionFree(FAL_Context* ctx, uint64_t* value);
[[nodiscard]] int32_t FAL_KVUN_GetPartitionSize(FAL_Context* ctx, uint64_t* value);
