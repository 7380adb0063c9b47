// Fixed partitions of the firmware flash: each partition listed in the
// partition table (an XML text kept in the flash) is a file whose id is the
// partition's id; the partition table itself and the whole flash content are
// two further files. Handlers are named FAL_KVPAF_ plus the slot.
#pragma once

#include <cstdint>

#include "Layers/FAL/FAL_Context.h"

// FPGA partitions (ids 201 and 202) recorded with 2 MiB grow to 3 MiB when
// selected, unless that would reach into another partition or beyond the
// flash.
constexpr uint64_t KVPAF_FPGA_PARTITION_OLD_SIZE = 0x200000;
constexpr uint64_t KVPAF_FPGA_PARTITION_NEW_SIZE = 0x300000;

// Zeroes the context, binds it to the memory context, takes the memory's
// sector size (0: -1002) and data-area offset (the partition-table address),
// creates the table and fills the slots. The table is not read here.
[[nodiscard]] int32_t FAL_KV_Flash_Files_As_Fixed_Partitions_Init(FAL_Context* ctx, MAL_Context* mal_ctx);
// Frees the table and zeroes the whole context; -1009 for a null context.
[[nodiscard]] int32_t FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(FAL_Context* ctx);

[[nodiscard]] int32_t FAL_KVPAF_Create_Context(FAL_Context* ctx);
[[nodiscard]] int32_t FAL_KVPAF_Delete_Context(FAL_Context* ctx);
[[nodiscard]] int32_t KVPAF_Create_PartitionTable(FAL_Context* ctx);
[[nodiscard]] int32_t KVPAF_Delete_PartitionTable(FAL_Context* ctx);

// The record of an id; reads the table from flash first when it is neither
// loaded nor external. -1007 for an id the table lacks.
[[nodiscard]] int32_t KVPAF_GetPartitionRecord(FAL_Context* ctx, uint32_t id, KVPAF_PartitionRecord** record);
// Copies the whole record of an id.
[[nodiscard]] int32_t KVPAF_GetPartitionInfo(FAL_Context* ctx, uint32_t id, KVPAF_PartitionRecord* destination);
// Writes the table back to flash at partition_table_address.
[[nodiscard]] int32_t KVPAF_WritePartitionTable(FAL_Context* ctx);
// 1 in *locked when the selected file needs access bits the level lacks.
[[nodiscard]] int32_t KVPAF_IsCurrentFileLocked(FAL_Context* ctx, uint8_t* locked);

// The partition-table XML (FAL_KV_Flash_XML_Partition.cpp).
[[nodiscard]] int32_t KVPAF_ReadPartitionTable_XML(FAL_Context* ctx);
[[nodiscard]] int32_t KVPAF_WritePartitionTable_XML(FAL_Context* ctx);
// Largest partition-table text in the flash.
constexpr uint32_t KVPAF_PARTITION_TABLE_MAX_TEXT = 0xFE00;

// Memory access of this kind.
[[nodiscard]] int32_t Read_Buffer_from_Flash(FAL_Context* ctx, uint64_t address, uint8_t* destination,
                               uint32_t length);
// Writes through the memory context, erasing each sector once between two
// selects; a sector erased under a write that starts inside it keeps its
// bytes before the start.
[[nodiscard]] int32_t Write_Buffer_to_Flash(FAL_Context* ctx, uint64_t address, const uint8_t* source,
                              uint32_t length);

// Handlers.
[[nodiscard]] int32_t FAL_KVPAF_GetFileAccessKey(FAL_Context* ctx, uint32_t* key);
[[nodiscard]] int32_t FAL_KVPAF_SetFileSelector(FAL_Context* ctx, uint32_t id);
[[nodiscard]] int32_t FAL_KVPAF_GetFileSelector(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVPAF_SetFileOperationSelector(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVPAF_GetFileOperationSelector(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVPAF_FileOperationExecute(FAL_Context* ctx);
[[nodiscard]] int32_t FAL_KVPAF_SetFileOpenMode(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVPAF_GetFileOpenMode(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVPAF_SetFileAccessBuffer(FAL_Context* ctx, const uint8_t* source, uint32_t length);
[[nodiscard]] int32_t FAL_KVPAF_GetFileAccessBuffer(FAL_Context* ctx, uint8_t* destination, uint32_t* length);
[[nodiscard]] int32_t FAL_KVPAF_SetFileAccessOffset(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVPAF_GetFileAccessOffset(FAL_Context* ctx, uint32_t* value);
// Refuses a length above access_length_max with -1019.
[[nodiscard]] int32_t FAL_KVPAF_SetFileAccessLength(FAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t FAL_KVPAF_GetFileAccessLength(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVPAF_GetFileAccessLength_Max(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVPAF_GetFileOperationStatus(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVPAF_GetFileOperationResult(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVPAF_GetFileSize(FAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t FAL_KVPAF_GetPartitionUsed(FAL_Context* ctx, uint64_t* value);
[[nodiscard]] int32_t FAL_KVPAF_GetPartitionFree(FAL_Context* ctx, uint64_t* value);
[[nodiscard]] int32_t FAL_KVPAF_GetPartitionSize(FAL_Context* ctx, uint64_t* value);
