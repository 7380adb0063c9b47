/*
 * Keeps each file in a fixed address range of the flash, described by a record in a partition
 * table. Init allocates the table, the first record lookup loads it from its XML text, and a
 * select copies the record's base, sizes and flags into the context. Reads and writes then work
 * from the context alone; closing a file that was open for writing stores the final position as
 * its saved size and rewrites the table when needed. The loaded and write-pending marks link these
 * steps, and lookups and closes neither load nor rewrite a table marked external. A file must be
 * selected before it is opened, and closed for its new size to be kept.
 */
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"

#include <cstdlib>
#include <cstring>

#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "platform/kv_log.h"

namespace {

constexpr FAL_KindNames kKind = {"FAL_KVPAF", "FAL_KV_Flash_Files_As_Fixed_Partitions"};
constexpr const char* kSource = "FAL_KV_Flash_Files_As_Fixed_Partitions";
// No source line is recorded for the lines of this file.
constexpr int kLinePaf = 0;

[[nodiscard]] uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

// The ranges are half open, so neighbours that only touch do not overlap: one ending at 0x200000
// and one beginning there give false.
[[nodiscard]] bool Overlaps(uint64_t a_begin, uint64_t a_end, uint64_t b_begin, uint64_t b_end) {
  return a_begin < b_end && b_begin < a_end;
}

// Whether the FPGA partition may grow to its new size: the added range must
// stay inside the flash and clear of every other partition and of the
// partition-table text.
[[nodiscard]] bool MayGrowFpgaPartition(const FAL_Context* ctx, const KVPAF_PartitionRecord* record) {
  // Only the added range is tested, and the caller makes sure that maximum_size is still the old
  // size. For a base of 0x400000, growing from 2 MiB to 3 MiB tests 0x600000 up to 0x700000.
  uint64_t old_end = record->base_offset + record->maximum_size;
  uint64_t new_end = record->base_offset + KVPAF_FPGA_PARTITION_NEW_SIZE;
  const MAL_Context* memory = ctx->_low.low_context;
  if (memory != nullptr && new_end > memory->memory_info.flash_size_bytes) return false;
  const KVPAF_PartitionTable* table = ctx->partition_table;
  // The count is part of the loaded table, so it is capped before it is used as a loop bound.
  uint32_t count = Min(table->count, KVPAF_MAX_PARTITIONS);
  for (uint32_t i = 0; i < count; ++i) {
    const KVPAF_PartitionRecord& other = table->records[i];
    if (&other == record) continue;
    if (Overlaps(old_end, new_end, other.base_offset, other.base_offset + other.maximum_size)) {
      return false;
    }
  }
  // An external table has no text in this flash that the growth could overwrite, so the area is
  // tested only for a table kept here.
  if (!ctx->partition_table_external &&
      Overlaps(old_end, new_end, ctx->partition_table_address,
               ctx->partition_table_address + KVPAF_PARTITION_TABLE_MAX_TEXT)) {
    return false;
  }
  return true;
}

// These two files have no partition record, so a close must not look one up or store a size for
// them.
[[nodiscard]] bool IsSpecialFile(uint32_t id) {
  return id == FAL_FILE_PARTITION_TABLE || id == FAL_FILE_FULL_FLASH_CONTENT;
}

[[nodiscard]] int32_t ExecuteOpen(FAL_Context* ctx) {
  // The shared open gets only this kind's log level and texts. The access buffer must come from
  // the malloc family, since ExecuteClose releases it with std::free.
  return FAL_Common_OpenDirect(
      ctx, KV_DL_ERROR, "FAL_KVPAF_FileOperationExecute write Error: file is locked for write\n",
      "FAL_KVFFS_FileOperationExecute: File buffer allocation");
}

[[nodiscard]] int32_t FileOperationExecuteRead(FAL_Context* ctx) {
  ctx->operation_result = 0;
  // Nothing lies beyond the file's saved size: a position at or past it
  // reads 0 bytes.
  return FAL_Common_ReadDirect(ctx, ctx->file_size, kSource, "FileOperationExecuteRead",
                               kLinePaf);
}

[[nodiscard]] int32_t FileOperationExecuteWrite(FAL_Context* ctx) {
  ctx->operation_result = 0;
  // Tested at each write, so the access level held now decides, not the one held at the open.
  if (FAL_IsFileLocked(ctx)) {
    KV_LOG(KV_DL_ERROR, "FAL_KVPAF_FileOperationExecute write Error: file is locked for write\n");
    return GC_ERR_ACCESS_DENIED;
  }
  // Writes are bounded by the partition and not by the saved size, so a file can grow until its
  // range is full. The test also keeps the subtraction below from wrapping.
  if (ctx->position >= ctx->partition_size) {
    KV_LOG(KV_DL_ERROR,
           "FAL_KVPAF_FileOperationExecuteWrite Error: attempt to write more bytes than partition "
           "size (%d bytes)\n",
           static_cast<int>(ctx->partition_size));
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  // A write that crosses the partition's end is shortened. In a partition of 2097152 bytes, at
  // position 2097000, a request for 4096 bytes becomes 152.
  uint64_t n = Min(Min(ctx->access_length, ctx->partition_size - ctx->position),
                   ctx->access_length_max);
  return FAL_Common_WriteDirect(ctx, n, kSource, "FileOperationExecuteWrite", kLinePaf);
}

[[nodiscard]] int32_t ExecuteClose(FAL_Context* ctx) {
  ctx->opened = 0;
  int32_t rc = GC_ERR_SUCCESS;
  uint32_t id = ctx->file_id;
  // A file opened for reading changes no size, and an external table is not rewritten from here,
  // so both go straight to freeing the buffer.
  if (ctx->open_mode == FAL_OPEN_MODE_WRITE && !ctx->partition_table_external) {
    if (id == FAL_FILE_PARTITION_TABLE) {
      // The table text itself was rewritten: read it again at the next lookup.
      ctx->partition_table_loaded = 0;
      // A pending write refers to the table held in memory, which the next lookup replaces with
      // the text just written.
      ctx->partition_table_write_pending = 0;
    } else if (!IsSpecialFile(id)) {
      // The lookup gives a pointer into the context's own table, so changing the record changes
      // what the table writer puts out.
      KVPAF_PartitionRecord* record = nullptr;
      rc = KVPAF_GetPartitionRecord(ctx, id, &record);
      // The table has one copy in the flash: it is rewritten only when the
      // saved size changed or its last write failed, so that a power cut
      // while a file of unchanged size is written cannot take every other
      // file's record with it.
      if (rc == GC_ERR_SUCCESS &&
          (record->saved_data_size != ctx->position || ctx->partition_table_write_pending)) {
        // The position must be taken before the table is written, because
        // KVPAF_WritePartitionTable sets it to 0. A file of 1000 bytes rewritten with 1200 ends at
        // position 1200, which differs from the saved size and so causes a table write.
        record->saved_data_size = ctx->position;
        // Until a write succeeds the flash may hold the old table or none:
        // a retry must write it again even with the size now unchanged.
        ctx->partition_table_write_pending = 1;
        // This call points base_address at the table and resets the position, so the select that
        // follows is also what brings the context back to the file.
        rc = KVPAF_WritePartitionTable(ctx);
        if (rc == GC_ERR_SUCCESS) ctx->partition_table_write_pending = 0;
      }
      // Select again so that the context shows the new size.
      if (rc == GC_ERR_SUCCESS) rc = FAL_KVPAF_SetFileSelector(ctx, id);
      if (rc != GC_ERR_SUCCESS) FAL_LogExpectedSuccess(kSource, "FileOperationExecuteClose", kLinePaf);
    }
  }
  // Reached on success and failure alike, so a failed table write still releases the buffer and is
  // reported through rc.
  std::free(ctx->access_buffer);
  ctx->access_buffer = nullptr;
  return rc;
}

}  // namespace

// ---- context ----

int32_t KVPAF_Create_PartitionTable(FAL_Context* ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "KVPAF_Create_PartitionTable", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  // An existing table is kept, which makes repeated calls harmless. A new one is zeroed, so it
  // starts with a count of 0.
  if (ctx->partition_table == nullptr) {
    ctx->partition_table =
        static_cast<KVPAF_PartitionTable*>(std::calloc(1, sizeof(KVPAF_PartitionTable)));
  }
  if (ctx->partition_table == nullptr) {
    FAL_LogIsZero("ctx->partition_table", kSource, "KVPAF_Create_PartitionTable", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

int32_t KVPAF_Delete_PartitionTable(FAL_Context* ctx) {
  if (ctx == nullptr) return GC_ERR_INVALID_PARAMETER;
  // The context owns the table whatever the external mark says, so a table placed there by other
  // code must come from the malloc family.
  std::free(ctx->partition_table);
  ctx->partition_table = nullptr;
  // Without clearing this mark, a table created later would count as loaded and stay empty. A
  // pending write is dropped here, not carried out.
  ctx->partition_table_loaded = 0;
  ctx->partition_table_write_pending = 0;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVPAF_Create_Context(FAL_Context* ctx) { return KVPAF_Create_PartitionTable(ctx); }

int32_t FAL_KVPAF_Delete_Context(FAL_Context* ctx) { return KVPAF_Delete_PartitionTable(ctx); }

int32_t FAL_KV_Flash_Files_As_Fixed_Partitions_Init(FAL_Context* ctx, MAL_Context* mal_ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KV_Flash_Files_As_Fixed_Partitions_Init", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The memset also erases the pointers to a table and buffer from earlier use, so a context in
  // use goes through the deinit first.
  std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
  int32_t rc = FAL_SetMalContext(ctx, mal_ctx);
  if (rc != GC_ERR_SUCCESS) return rc;
  uint64_t sector = mal_ctx->memory_info.sector_size_bytes;
  // The sector size becomes the transfer limit and the size of the partition-table file, so 0
  // would leave nothing to transfer. The refusal comes before the table is allocated, so there is
  // nothing to release.
  if (sector == 0) {
    KV_LOG(KV_DL_FATAL, "FAL_KV_Flash_Files_As_Fixed_Partitions_Init: sector size can't be ZERO\n");
    return GC_ERR_NOT_INITIALIZED;
  }
  ctx->_low.flash_sector_size_bytes = static_cast<uint32_t>(sector);
  ctx->partition_table_address = mal_ctx->memory_info.data_area_offset;
  // Only memory is allocated here. The text is read at the first record lookup, so a flash without
  // a readable table does not fail the init.
  rc = FAL_KVPAF_Create_Context(ctx);
  if (rc != GC_ERR_SUCCESS) return rc;  // no partition table: nothing could be selected

  ctx->handlers.SetFileAccessKey = FAL_Common_SetFileAccessKey;
  ctx->handlers.GetFileAccessKey = FAL_KVPAF_GetFileAccessKey;
  ctx->handlers.SetFileSelector = FAL_KVPAF_SetFileSelector;
  ctx->handlers.GetFileSelector = FAL_KVPAF_GetFileSelector;
  ctx->handlers.SetFileOperationSelector = FAL_KVPAF_SetFileOperationSelector;
  ctx->handlers.GetFileOperationSelector = FAL_KVPAF_GetFileOperationSelector;
  ctx->handlers.FileOperationExecute = FAL_KVPAF_FileOperationExecute;
  ctx->handlers.SetFileOpenMode = FAL_KVPAF_SetFileOpenMode;
  ctx->handlers.GetFileOpenMode = FAL_KVPAF_GetFileOpenMode;
  ctx->handlers.SetFileAccessBuffer = FAL_KVPAF_SetFileAccessBuffer;
  ctx->handlers.GetFileAccessBuffer = FAL_KVPAF_GetFileAccessBuffer;
  ctx->handlers.SetFileAccessOffset = FAL_KVPAF_SetFileAccessOffset;
  ctx->handlers.GetFileAccessOffset = FAL_KVPAF_GetFileAccessOffset;
  ctx->handlers.SetFileAccessLength = FAL_KVPAF_SetFileAccessLength;
  ctx->handlers.GetFileAccessLength = FAL_KVPAF_GetFileAccessLength;
  ctx->handlers.GetFileAccessLength_Max = FAL_KVPAF_GetFileAccessLength_Max;
  ctx->handlers.GetFileOperationStatus = FAL_KVPAF_GetFileOperationStatus;
  ctx->handlers.GetFileOperationResult = FAL_KVPAF_GetFileOperationResult;
  ctx->handlers.GetFileSize = FAL_KVPAF_GetFileSize;
  ctx->handlers.GetPartitionUsed = FAL_KVPAF_GetPartitionUsed;
  ctx->handlers.GetPartitionFree = FAL_KVPAF_GetPartitionFree;
  ctx->handlers.GetPartitionSize = FAL_KVPAF_GetPartitionSize;
  ctx->Create_Context = FAL_KVPAF_Create_Context;
  ctx->Delete_Context = FAL_KVPAF_Delete_Context;
  ctx->Read_Buffer = Read_Buffer_from_Flash;
  ctx->Write_Buffer = Write_Buffer_to_Flash;
  ctx->whole_file_transfer = 0;
  // Set last, so an init that failed earlier leaves the mark at 0.
  ctx->initialized = 1;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(FAL_Context* ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  (void)FAL_KVPAF_Delete_Context(ctx);  // deleting the table frees memory only and cannot fail
  // No close is run here: a file still open for writing keeps its old saved size in the table, so
  // it has to be closed before this call.
  std::free(ctx->access_buffer);
  std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
  return GC_ERR_SUCCESS;
}

// ---- partition records ----

int32_t KVPAF_GetPartitionRecord(FAL_Context* ctx, uint32_t id, KVPAF_PartitionRecord** record) {
  if (ctx == nullptr || ctx->partition_table == nullptr || record == nullptr) {
    FAL_LogIsZero(ctx == nullptr ? "ctx"
                                 : (ctx->partition_table == nullptr ? "ctx->partition_table" : "part"),
                  kSource, "KVPAF_GetPartitionRecord", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The table is loaded on demand. The mark is set only after a successful read, so a failed one
  // is tried again at the next lookup. An external table is used as it stands in memory.
  if (!ctx->partition_table_loaded && !ctx->partition_table_external) {
    int32_t rc = KVPAF_ReadPartitionTable_XML(ctx);
    if (rc != GC_ERR_SUCCESS) {
      FAL_LogExpectedSuccess(kSource, "KVPAF_GetPartitionRecord", kLinePaf);
      return rc;
    }
    ctx->partition_table_loaded = 1;
  }
  // The search takes the first record with the id, so a duplicate further on is not reached. The
  // caller gets a pointer into the table: it must not free it, and the pointer ends with the
  // table.
  KVPAF_PartitionTable* table = ctx->partition_table;
  uint32_t count = Min(table->count, KVPAF_MAX_PARTITIONS);
  for (uint32_t i = 0; i < count; ++i) {
    if (table->records[i].id == id) {
      *record = &table->records[i];
      return GC_ERR_SUCCESS;
    }
  }
  KV_LOG(KV_DL_FATAL, "KVPAF_GetPartitionRecord Error: invalid file id:%d\n", static_cast<int>(id));
  return GC_ERR_INVALID_ID;
}

// Gives a copy, so the caller can keep or change it without touching the table. On failure the
// destination is left as it was.
int32_t KVPAF_GetPartitionInfo(FAL_Context* ctx, uint32_t id, KVPAF_PartitionRecord* destination) {
  if (destination == nullptr) {
    FAL_LogIsZero("part", kSource, "KVPAF_GetPartitionInfo", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  KVPAF_PartitionRecord* record = nullptr;
  int32_t rc = KVPAF_GetPartitionRecord(ctx, id, &record);
  if (rc != GC_ERR_SUCCESS) return rc;
  *destination = *record;
  return GC_ERR_SUCCESS;
}

int32_t KVPAF_WritePartitionTable(FAL_Context* ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "KVPAF_WritePartitionTable", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The context is turned from the selected file to the table, starting at its first byte and with
  // no sector counted as erased. The file's position and base address are lost, so a caller saves
  // what it needs beforehand and selects the file again afterwards.
  ctx->sector_erased = 0;
  ctx->position = 0;
  ctx->base_address = ctx->partition_table_address;
  return KVPAF_WritePartitionTable_XML(ctx);
}

int32_t KVPAF_IsCurrentFileLocked(FAL_Context* ctx, uint8_t* locked) {
  if (ctx == nullptr || locked == nullptr) return GC_ERR_INVALID_PARAMETER;
  *locked = FAL_IsFileLocked(ctx) ? 1 : 0;
  return GC_ERR_SUCCESS;
}

// ---- memory access ----

int32_t Read_Buffer_from_Flash(FAL_Context* ctx, uint64_t address, uint8_t* destination,
                               uint32_t length) {
  if (ctx == nullptr || destination == nullptr || ctx->_low.Flash_Read == nullptr) {
    FAL_LogIsZero(ctx == nullptr ? "ctx" : (destination == nullptr ? "buffer" : "ctx->_low.Flash_Read"),
                  kSource, "Read_Buffer_from_Flash", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Whole 4-byte units straight into the destination; the last unit is
  // read whole and only its first bytes are kept.
  uint32_t whole = length & ~3u;
  MAL_Context* low = ctx->_low.low_context;
  // Skipped for lengths below 4. For a length of 10, this reads 8 bytes.
  if (whole != 0) {
    int32_t rc = ctx->_low.Flash_Read(low, address, destination, whole);
    if (rc != GC_ERR_SUCCESS) return rc;
  }
  // For a length of 10, this reads the unit at address + 8 and keeps 2 of its 4 bytes, so the
  // destination is not overrun. The flash itself is read up to 3 bytes past the request. Only the
  // length is rounded; the address is passed on as given.
  if (whole != length) {
    uint8_t unit[4];
    int32_t rc = ctx->_low.Flash_Read(low, address + whole, unit, 4);
    if (rc != GC_ERR_SUCCESS) return rc;
    std::memcpy(destination + whole, unit, length - whole);
  }
  return GC_ERR_SUCCESS;
}

int32_t Write_Buffer_to_Flash(FAL_Context* ctx, uint64_t address, const uint8_t* source,
                              uint32_t length) {
  static constexpr FAL_WriterNames kWriter = {kSource, "Write_Buffer_to_Flash",
                                              "FileEraseSectorIfNeeded"};
  return FAL_WriteBufferErasingSectors(ctx, address, source, length, kWriter);
}

// ---- handlers ----

int32_t FAL_KVPAF_GetFileAccessKey(FAL_Context* ctx, uint32_t* key) {
  return FAL_CheckGetter(ctx, key, "access_key", kKind, "GetFileAccessKey");
}

int32_t FAL_KVPAF_SetFileSelector(FAL_Context* ctx, uint32_t id) {
  const char* missing = FAL_MissingDirectMemoryAccess(ctx);
  if (missing != nullptr) {
    FAL_LogIsZero(missing, kSource, "FAL_KVPAF_SetFileSelector", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }

  FAL_ClearFileMembers(ctx);
  uint64_t sector = ctx->_low.flash_sector_size_bytes;
  if (id == FAL_FILE_PARTITION_TABLE || id == FAL_FILE_FULL_FLASH_CONTENT) {
    // The special files have no record with lock flags, so the access level is tested here, at the
    // select. A refusal looks to the caller like an unknown id.
    if ((ctx->access_level & FAL_ACCESS_BIT_SPECIAL_FILES) == 0) {
      if (id == FAL_FILE_PARTITION_TABLE) {
        KV_LOG(KV_DL_FATAL, "FAL_KVPAF_SetFileSelector: Fatal error: access to partition denied\n");
      } else {
        KV_LOG(KV_DL_FATAL,
               "FAL_KVPAF_SetFileSelector: Fatal error: access to full-flash-content denied\n");
      }
      return GC_ERR_INVALID_ID;
    }
    if (id == FAL_FILE_PARTITION_TABLE) {
      // With no record to give a size, the table's file counts as exactly one sector, whatever the
      // length of its text.
      ctx->base_address = ctx->partition_table_address;
      ctx->file_size = sector;
      ctx->partition_size = sector;
    } else {
      // Base 0 and equal file and partition sizes let reads and writes reach the whole flash.
      ctx->base_address = 0;
      ctx->file_size = ctx->_low.low_context->memory_info.flash_size_bytes;
      ctx->partition_size = ctx->file_size;
    }
    // The access bit was already required above, so no further lock applies.
    ctx->lock_flags = 0;
  } else {
    KVPAF_PartitionRecord* record = nullptr;
    // The first lookup may read the whole table from the flash, so a select can also fail with a
    // read error.
    int32_t rc = KVPAF_GetPartitionRecord(ctx, id, &record);
    if (rc != GC_ERR_SUCCESS) {
      FAL_LogExpectedSuccess(kSource, "FAL_KVPAF_SetFileSelector", kLinePaf);
      return rc;
    }
    // Comparing with the exact old size makes the growth happen once: a record already at 3 MiB is
    // left alone. The new size is stored in the table in memory and reaches the flash only with a
    // later table write.
    if ((id == FAL_FILE_FW_FPGA1 || id == FAL_FILE_FW_FPGA2) &&
        record->maximum_size == KVPAF_FPGA_PARTITION_OLD_SIZE) {
      if (MayGrowFpgaPartition(ctx, record)) {
        record->maximum_size = KVPAF_FPGA_PARTITION_NEW_SIZE;
        KV_LOG(KV_DL_FATAL,
               "KVPAF_SetFileSelector: Note FPGA partition partition max-size increased to 3MiB "
               "(fileid:%d)\n",
               static_cast<int>(id));
      } else {
        KV_LOG(KV_DL_WARNING,
               "KVPAF_SetFileSelector: FPGA partition keeps 2MiB: 3MiB would reach into the next "
               "area (fileid:%d)\n",
               static_cast<int>(id));
      }
    }
    ctx->base_address = record->base_offset;
    ctx->file_size = record->saved_data_size;
    ctx->partition_size = record->maximum_size;
    ctx->lock_flags = record->flags;
  }
  // One transfer covers at most one sector. The length starts at that maximum, unlike the raw
  // kind, where it starts at 0.
  ctx->access_length_max = sector;
  ctx->access_length = static_cast<uint32_t>(sector);
  ctx->access_offset = 0;
  ctx->position = 0;
  ctx->file_id = id;
  ctx->selected = 1;
  // An erase mark from the previous file, or from a table write, must not carry over to this
  // partition.
  ctx->sector_erased = 0;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVPAF_FileOperationExecute(FAL_Context* ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVPAF_FileOperationExecute", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The steps are matched by position: open, read, write, close. Their signatures are equal, so a
  // swap would compile unnoticed.
  static constexpr FAL_OperationSteps kSteps = {ExecuteOpen, FileOperationExecuteRead, FileOperationExecuteWrite, ExecuteClose};
  return FAL_Common_ExecuteOperation(ctx, kKind, kSteps);
}

int32_t FAL_KVPAF_SetFileAccessBuffer(FAL_Context* ctx, const uint8_t* source, uint32_t length) {
  // A null source with length 0 is allowed and copies nothing.
  if (ctx == nullptr || (source == nullptr && length != 0)) {
    FAL_LogIsZero(ctx == nullptr ? "ctx" : "first_byte", kSource, "FAL_KVPAF_SetFileAccessBuffer",
                  kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Keeps the copy within one sector. The limit is 0 until the first select, so a non-empty buffer
  // is refused before that.
  if (length > ctx->access_length_max) {
    KV_LOG(KV_DL_ERROR, "FAL_KVPAF_SetFileAccessBuffer Error: wrong buffer size:%d, max(%d)\n",
           static_cast<int>(length), static_cast<int>(ctx->access_length_max));
    return GC_ERR_INVALID_BUFFER;
  }
  if (length != 0) {
    // The buffer pointer is cleared at close, so data offered after a close and before the next
    // open is refused here.
    if (ctx->access_buffer == nullptr) {
      KV_LOG(KV_DL_ERROR, "FAL_KVPAF_SetFileAccessBuffer Error: file not open\n");
      return GC_ERR_NOT_INITIALIZED;
    }
    std::memcpy(ctx->access_buffer, source, length);
  }
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVPAF_GetFileAccessBuffer(FAL_Context* ctx, uint8_t* destination, uint32_t* length) {
  return FAL_Common_GetFileAccessBuffer(ctx, destination, length, kKind);
}

int32_t FAL_KVPAF_SetFileOperationSelector(FAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVPAF_SetFileOperationSelector", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  ctx->operation = value;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVPAF_SetFileOpenMode(FAL_Context* ctx, uint32_t value) {
  return FAL_Common_SetFileOpenMode(ctx, value, kKind);
}

int32_t FAL_KVPAF_SetFileAccessOffset(FAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVPAF_SetFileAccessOffset", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Stored without a range check. A select resets it to 0, so it is set after the select.
  ctx->access_offset = value;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVPAF_SetFileAccessLength(FAL_Context* ctx, uint32_t value) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVPAF_SetFileAccessLength", kLinePaf);
    return GC_ERR_INVALID_PARAMETER;
  }
  // This kind refuses a length above the limit and keeps the former one, where the raw kind stores
  // any value: with a sector of 4096, 4097 answers an error. Before the first select the limit is
  // 0 and only 0 is accepted.
  if (value > ctx->access_length_max) {
    KV_LOG(KV_DL_ERROR, "FAL_KVPAF_SetFileAccessLength Error: length %u is bigger than max size %u\n",
           value, static_cast<uint32_t>(ctx->access_length_max));
    return GC_ERR_INVALID_VALUE;
  }
  ctx->access_length = value;
  return GC_ERR_SUCCESS;
}

// The argument check runs before the expression, which is pasted in as code, so a refused null
// context is not dereferenced.
#define FAL_KVPAF_GETTER(slot, type, out_name, expression)                          \
  int32_t FAL_KVPAF_##slot(FAL_Context* ctx, type* value) {                         \
    int32_t rc = FAL_CheckGetter(ctx, value, out_name, kKind, #slot);               \
    if (rc != GC_ERR_SUCCESS) return rc;                                            \
    *value = static_cast<type>(expression);                                         \
    return GC_ERR_SUCCESS;                                                          \
  }

// Used and free sizes come from the values copied at the last select. A saved size of 1572864 in a
// partition of 2097152 shows 524288 free; a saved size above the partition shows 0 because the
// subtraction is guarded against wrapping.
FAL_KVPAF_GETTER(GetFileSelector, uint32_t, "file_id", ctx->file_id)
FAL_KVPAF_GETTER(GetFileOperationSelector, uint32_t, "operator_id", ctx->operation)
FAL_KVPAF_GETTER(GetFileOpenMode, uint32_t, "open_mode_id", ctx->open_mode)
FAL_KVPAF_GETTER(GetFileAccessOffset, uint32_t, "offset", ctx->access_offset)
FAL_KVPAF_GETTER(GetFileAccessLength, uint32_t, "length", ctx->access_length)
FAL_KVPAF_GETTER(GetFileAccessLength_Max, uint32_t, "length", ctx->access_length_max)
FAL_KVPAF_GETTER(GetFileOperationStatus, uint32_t, "status", ctx->operation_status)
FAL_KVPAF_GETTER(GetFileOperationResult, uint32_t, "result", ctx->operation_result)
FAL_KVPAF_GETTER(GetFileSize, uint32_t, "file_bytes", ctx->file_size)
FAL_KVPAF_GETTER(GetPartitionUsed, uint64_t, "part_bytes", ctx->file_size)
FAL_KVPAF_GETTER(GetPartitionFree, uint64_t, "part_bytes",
                 ctx->partition_size > ctx->file_size ? ctx->partition_size - ctx->file_size : 0)
FAL_KVPAF_GETTER(GetPartitionSize, uint64_t, "part_bytes", ctx->partition_size)

#undef FAL_KVPAF_GETTER
