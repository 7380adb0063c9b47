/*
 * Fills a file context with handlers that present a memory as one file starting at address 0. Init
 * installs the handlers, a select sets the sizes, the lock flags and the starting position, and an
 * execute runs one of the four steps defined here, which lean on the shared FAL_Common functions.
 * All state between calls sits in the FAL_Context: position, lengths, the sector-erased mark and
 * the access buffer. A select has to come before buffer and write calls, because it sets the
 * length limit they are held against; filling the buffer also needs an open file.
 */
#include "Layers/FAL/FAL_KV_Flash_File_As_Raw.h"

#include <cstdlib>
#include <cstring>

#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "platform/kv_log.h"

namespace {

constexpr FAL_KindNames kKind = {"FAL_KVMAF", "FAL_KV_Flash_File_As_Raw"};
constexpr const char* kSource = "FAL_KV_Flash_File_As_Raw";
// No source line is recorded for the lines of this file.
constexpr int kLineRaw = 0;

// Both operands are 64 bits wide, so a large remaining size is compared whole and not cut to the
// width of a length.
[[nodiscard]] uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

// Lock flags of a raw file by id.
[[nodiscard]] uint32_t LockFlagsOf(uint32_t id) {
  // A select accepts any id, and one not listed here gets flags of 0, so it needs no access bits
  // and its writes pass the lock check. A file that must be protected has to be named in this
  // switch.
  switch (id) {
    case FAL_FILE_FW_CPU1:
    case FAL_FILE_FW_CPU2:
    case FAL_FILE_FW_FPGA1:
    case FAL_FILE_U3V_MANIFEST:
      return FAL_ACCESS_LEVEL_1;
    case FAL_FILE_EEPROM1:
    case FAL_FILE_EEPROM1_SENS_DEFECTS:
      return FAL_ACCESS_LEVEL_2;
    default:
      return 0;
  }
}

[[nodiscard]] bool IsDefectList(const FAL_Context* ctx) { return ctx->file_id == FAL_FILE_EEPROM1_SENS_DEFECTS; }

// End of the defect-list window, as a memory address (the file's base is 0).
[[nodiscard]] uint64_t DefectWindowEnd(const FAL_Context* ctx) {
  // The offset is widened before the addition so that the sum is formed in 64 bits. The end is
  // exclusive: offset 4096 and size 1024 give 5120, the first address after the list.
  return static_cast<uint64_t>(ctx->eeprom_defects_offset) + ctx->eeprom_defects_size;
}

[[nodiscard]] int32_t ExecuteOpen(FAL_Context* ctx) {
  // Only the log level and the texts are specific to this kind. The access buffer must come from
  // the malloc family, since ExecuteClose and the deinit release it with std::free.
  return FAL_Common_OpenDirect(
      ctx, KV_DL_FATAL, "FAL_KVMAF_FileOperationExecute write Error: file is locked for write\n",
      "FAL_KVMAF_FileOperationExecute: File buffer allocation");
}

[[nodiscard]] int32_t RawFileOperationExecuteRead(FAL_Context* ctx) {
  ctx->operation_result = 0;
  // The bytes left are counted up to the file's end: the end of the memory,
  // or of the defect-list window, which starts at a position above the
  // window's size.
  uint64_t end = IsDefectList(ctx) ? DefectWindowEnd(ctx) : ctx->file_size;
  // With a defect window of 1024 bytes at 4096, the position starts at 4096 and the end passed
  // here is 5120. Passing the file size of 1024 instead would put the end below the first position
  // and leave nothing to read.
  return FAL_Common_ReadDirect(ctx, end, kSource, "RawFileOperationExecuteRead", kLineRaw);
}

[[nodiscard]] int32_t RawFileOperationExecuteWrite(FAL_Context* ctx) {
  ctx->operation_result = 0;
  // The lock is tested at each write, so it follows the access level of this moment and not the
  // one held when the file was opened.
  if (FAL_IsFileLocked(ctx)) {
    KV_LOG(KV_DL_FATAL, "FAL_KVMAF_FileOperationExecute write Error: file is locked for write\n");
    return GC_ERR_ACCESS_DENIED;
  }
  // This test also protects the unsigned subtraction below, which would wrap to a huge count if
  // the position were past the partition's end.
  if (ctx->position >= ctx->partition_size) {
    KV_LOG(KV_DL_FATAL,
           "FAL_KVMAF_RawFileOperationExecuteWrite Error: attempt to write more bytes than "
           "partition size (%d bytes)\n",
           static_cast<int>(ctx->partition_size));
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  // A request that runs past the end is shortened, not refused. With a memory of 65536 bytes,
  // position 65000, a requested length of 1024 and a limit of 4096, n becomes 536.
  uint64_t n =
      Min(Min(ctx->access_length, ctx->partition_size - ctx->position), ctx->access_length_max);
  // Unlike the end of the memory, the end of the window is not used to shorten a write: the whole
  // request is refused before anything is written. For a window from 4096 to 5120 and position
  // 5000, n = 120 passes and n = 200 is refused. The test uses the already limited n, so that is
  // the amount judged.
  if (IsDefectList(ctx) &&
      (ctx->position < ctx->eeprom_defects_offset || ctx->position + n > DefectWindowEnd(ctx))) {
    // The EEPROM bytes around the defect list hold calibration data.
    KV_LOG(KV_DL_FATAL,
           "FAL_KVMAF_RawFileOperationExecuteWrite Error: attempt to write outside the defect "
           "list (%d bytes at 0x%x)\n",
           static_cast<int>(ctx->eeprom_defects_size),
           static_cast<unsigned>(ctx->eeprom_defects_offset));
    return GC_ERR_BUFFER_TOO_SMALL;
  }
  return FAL_Common_WriteDirect(ctx, n, kSource, "RawFileOperationExecuteWrite", kLineRaw);
}

[[nodiscard]] int32_t ExecuteClose(FAL_Context* ctx) {
  // Clearing the pointer after the free makes a second close harmless and lets SetFileAccessBuffer
  // recognise that no file is open.
  ctx->opened = 0;
  std::free(ctx->access_buffer);
  ctx->access_buffer = nullptr;
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- context ----

int32_t FAL_KVMAF_Create_Context(FAL_Context* ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVMAF_Create_Context", kLineRaw);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVMAF_Delete_Context(FAL_Context* ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVMAF_Delete_Context", kLineRaw);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

int32_t FAL_KV_Flash_File_As_Raw_Init(FAL_Context* ctx, MAL_Context* mal_ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KV_Flash_File_As_Raw_Init", kLineRaw);
    return GC_ERR_INVALID_PARAMETER;
  }
  // Everything stored in the context before is lost, the defect window's offset and size included,
  // so those must be set after this call and before the list is selected. A context already in use
  // goes through the deinit first, or its access buffer is never freed.
  std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
  int32_t rc = FAL_SetMalContext(ctx, mal_ctx);
  // A failed binding leaves before mal_ctx is dereferenced below and with initialized still 0.
  if (rc != GC_ERR_SUCCESS) return rc;
  ctx->_low.flash_sector_size_bytes = static_cast<uint32_t>(mal_ctx->memory_info.sector_size_bytes);
  ctx->partition_table_address = mal_ctx->memory_info.data_area_offset;

  // The access-key setter is the one shared handler in this table; the other slots take this
  // kind's own functions.
  ctx->handlers.SetFileAccessKey = FAL_Common_SetFileAccessKey;
  ctx->handlers.GetFileAccessKey = FAL_KVMAF_GetFileAccessKey;
  ctx->handlers.SetFileSelector = FAL_KVMAF_SetFileSelector;
  ctx->handlers.GetFileSelector = FAL_KVMAF_GetFileSelector;
  ctx->handlers.SetFileOperationSelector = FAL_KVMAF_SetFileOperationSelector;
  ctx->handlers.GetFileOperationSelector = FAL_KVMAF_GetFileOperationSelector;
  ctx->handlers.FileOperationExecute = FAL_KVMAF_FileOperationExecute;
  ctx->handlers.SetFileOpenMode = FAL_KVMAF_SetFileOpenMode;
  ctx->handlers.GetFileOpenMode = FAL_KVMAF_GetFileOpenMode;
  ctx->handlers.SetFileAccessBuffer = FAL_KVMAF_SetFileAccessBuffer;
  ctx->handlers.GetFileAccessBuffer = FAL_KVMAF_GetFileAccessBuffer;
  ctx->handlers.SetFileAccessOffset = FAL_KVMAF_SetFileAccessOffset;
  ctx->handlers.GetFileAccessOffset = FAL_KVMAF_GetFileAccessOffset;
  ctx->handlers.SetFileAccessLength = FAL_KVMAF_SetFileAccessLength;
  ctx->handlers.GetFileAccessLength = FAL_KVMAF_GetFileAccessLength;
  ctx->handlers.GetFileAccessLength_Max = FAL_KVMAF_GetFileAccessLength_Max;
  ctx->handlers.GetFileOperationStatus = FAL_KVMAF_GetFileOperationStatus;
  ctx->handlers.GetFileOperationResult = FAL_KVMAF_GetFileOperationResult;
  ctx->handlers.GetFileSize = FAL_KVMAF_GetFileSize;
  ctx->handlers.GetPartitionUsed = FAL_KVMAF_GetPartitionUsed;
  ctx->handlers.GetPartitionFree = FAL_KVMAF_GetPartitionFree;
  ctx->handlers.GetPartitionSize = FAL_KVMAF_GetPartitionSize;
  ctx->Create_Context = FAL_KVMAF_Create_Context;
  ctx->Delete_Context = FAL_KVMAF_Delete_Context;
  ctx->Read_Buffer = Read_Buffer_from_Mem;
  ctx->Write_Buffer = Write_Buffer_to_Mem;
  // Files of this kind move in pieces of at most access_length_max, not as a whole.
  ctx->whole_file_transfer = 0;
  ctx->initialized = 1;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KV_Flash_Raw_DeInit(FAL_Context* ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KV_Flash_Raw_DeInit", kLineRaw);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The buffer has to be freed before the memset erases its pointer. This also covers a file that
  // is still open. The memory context is not freed here.
  std::free(ctx->access_buffer);
  std::memset(static_cast<void*>(ctx), 0, sizeof(*ctx));
  return GC_ERR_SUCCESS;
}

// ---- memory access ----

int32_t Read_Buffer_from_Mem(FAL_Context* ctx, uint64_t address, uint8_t* destination,
                             uint32_t length) {
  // The order of the tests matters: ctx is checked first because the last test reads through it.
  // The log names the first argument found missing.
  if (ctx == nullptr || destination == nullptr || ctx->_low.Flash_Read == nullptr) {
    FAL_LogIsZero(
        ctx == nullptr ? "ctx" : (destination == nullptr ? "buffer" : "ctx->_low.Flash_Read"),
        kSource, "Read_Buffer_from_Mem", kLineRaw);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The length goes to the driver unrounded in a single call, whereas the fixed-partition reader
  // splits off an incomplete last 4-byte unit.
  int32_t rc = ctx->_low.Flash_Read(ctx->_low.low_context, address, destination, length);
  if (rc != GC_ERR_SUCCESS) FAL_LogExpectedSuccess(kSource, "Read_Buffer_from_Mem", kLineRaw);
  return rc;
}

int32_t Write_Buffer_to_Mem(FAL_Context* ctx, uint64_t address, const uint8_t* source,
                            uint32_t length) {
  static constexpr FAL_WriterNames kWriter = {kSource, "Write_Buffer_to_Mem",
                                              "RawFileEraseSectorIfNeeded"};
  return FAL_WriteBufferErasingSectors(ctx, address, source, length, kWriter);
}

int32_t KVMAF_IsCurrentFileLocked(FAL_Context* ctx, uint8_t* locked) {
  if (ctx == nullptr || locked == nullptr) return GC_ERR_INVALID_PARAMETER;
  *locked = FAL_IsFileLocked(ctx) ? 1 : 0;
  return GC_ERR_SUCCESS;
}

// ---- handlers ----

int32_t FAL_KVMAF_GetFileAccessKey(FAL_Context* ctx, uint32_t* key) {
  return FAL_CheckGetter(ctx, key, "access_key", kKind, "GetFileAccessKey");
}

int32_t FAL_KVMAF_SetFileSelector(FAL_Context* ctx, uint32_t id) {
  // This check comes before any member is changed, so a refused select leaves the previous
  // selection as it was.
  const char* missing = FAL_MissingDirectMemoryAccess(ctx);
  if (missing != nullptr) {
    FAL_LogIsZero(missing, kSource, "FAL_KVMAF_SetFileSelector", kLineRaw);
    return GC_ERR_INVALID_PARAMETER;
  }

  FAL_ClearFileMembers(ctx);
  uint64_t memory_size = ctx->_low.low_context->memory_info.flash_size_bytes;
  ctx->base_address = 0;
  ctx->file_size = memory_size;
  ctx->partition_size = memory_size;
  ctx->access_length_max = ctx->_low.flash_sector_size_bytes;
  // The length starts at 0, so the caller sets it after the select; a write without that step
  // would have n = 0.
  ctx->access_length = 0;
  ctx->access_offset = 0;
  ctx->position = 0;
  ctx->lock_flags = LockFlagsOf(id);
  // Offset and position are memory addresses here, not distances from the window's start. For a
  // list of 1024 bytes at 4096 both start at 4096. Only file_size shrinks to the window;
  // partition_size remains the whole memory.
  if (id == FAL_FILE_EEPROM1_SENS_DEFECTS) {
    ctx->access_offset = ctx->eeprom_defects_offset;
    ctx->position = ctx->eeprom_defects_offset;
    ctx->file_size = ctx->eeprom_defects_size;
  }
  ctx->file_id = id;
  // An erase mark left by the previously selected file must not be applied to this one.
  ctx->sector_erased = 0;
  ctx->selected = 1;
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVMAF_FileOperationExecute(FAL_Context* ctx) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", kSource, "FAL_KVMAF_FileOperationExecute", kLineRaw);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The steps are matched by position: open, read, write, close. All four have the same signature,
  // so the compiler would not notice two of them swapped.
  static constexpr FAL_OperationSteps kSteps = {ExecuteOpen, RawFileOperationExecuteRead, RawFileOperationExecuteWrite, ExecuteClose};
  return FAL_Common_ExecuteOperation(ctx, kKind, kSteps);
}

int32_t FAL_KVMAF_SetFileAccessBuffer(FAL_Context* ctx, const uint8_t* source, uint32_t length) {
  // A null source is accepted together with length 0; the call then succeeds and copies nothing.
  if (ctx == nullptr || (source == nullptr && length != 0)) {
    FAL_LogIsZero(ctx == nullptr ? "ctx" : "first_byte", kSource, "FAL_KVMAF_SetFileAccessBuffer",
                  kLineRaw);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The limit keeps the copy below within one sector. It is 0 after the init, so before the first
  // select any non-empty buffer is refused here.
  if (length > ctx->access_length_max) {
    KV_LOG(KV_DL_FATAL, "FAL_KVMAF_SetFileAccessBuffer Error: wrong buffer size:%d\n",
           static_cast<int>(length));
    return GC_ERR_INVALID_BUFFER;
  }
  if (length != 0) {
    if (ctx->access_buffer == nullptr) {
      KV_LOG(KV_DL_ERROR, "FAL_KVMAF_SetFileAccessBuffer Error: file not open\n");
      return GC_ERR_NOT_INITIALIZED;
    }
    // The bytes are copied to the start of the buffer whatever the file position is, so the caller
    // may reuse its own memory afterwards.
    std::memcpy(ctx->access_buffer, source, length);
  }
  return GC_ERR_SUCCESS;
}

int32_t FAL_KVMAF_GetFileAccessBuffer(FAL_Context* ctx, uint8_t* destination, uint32_t* length) {
  return FAL_Common_GetFileAccessBuffer(ctx, destination, length, kKind);
}

// Defines a handler that stores its value without a range check. For the access length this is
// tolerable because the write step limits it again: 100000 with a limit of 4096 writes at most
// 4096 bytes.
#define FAL_KVMAF_SETTER(slot, member)                             \
  int32_t FAL_KVMAF_##slot(FAL_Context* ctx, uint32_t value) {     \
    if (ctx == nullptr) {                                          \
      FAL_LogIsZero("ctx", kSource, "FAL_KVMAF_" #slot, kLineRaw); \
      return GC_ERR_INVALID_PARAMETER;                             \
    }                                                              \
    ctx->member = value;                                           \
    return GC_ERR_SUCCESS;                                         \
  }

// A select resets both the offset and the length, so these two are set after it.
FAL_KVMAF_SETTER(SetFileOperationSelector, operation)
FAL_KVMAF_SETTER(SetFileAccessOffset, access_offset)
FAL_KVMAF_SETTER(SetFileAccessLength, access_length)

#undef FAL_KVMAF_SETTER

int32_t FAL_KVMAF_SetFileOpenMode(FAL_Context* ctx, uint32_t value) {
  return FAL_Common_SetFileOpenMode(ctx, value, kKind);
}

// The expression is pasted in behind the argument check, so ctx is not dereferenced when the check
// has refused it.
#define FAL_KVMAF_GETTER(slot, type, out_name, expression)            \
  int32_t FAL_KVMAF_##slot(FAL_Context* ctx, type* value) {           \
    int32_t rc = FAL_CheckGetter(ctx, value, out_name, kKind, #slot); \
    if (rc != GC_ERR_SUCCESS) return rc;                              \
    *value = static_cast<type>(expression);                           \
    return GC_ERR_SUCCESS;                                            \
  }

// The used size is the file size. The free size is guarded against unsigned wrap and gives 0 when
// the file size exceeds the partition; a defect list of 1024 bytes in a memory of 32768 shows
// 31744 free.
FAL_KVMAF_GETTER(GetFileSelector, uint32_t, "file_id", ctx->file_id)
FAL_KVMAF_GETTER(GetFileOperationSelector, uint32_t, "operator_id", ctx->operation)
FAL_KVMAF_GETTER(GetFileOpenMode, uint32_t, "open_mode_id", ctx->open_mode)
FAL_KVMAF_GETTER(GetFileAccessOffset, uint32_t, "offset", ctx->access_offset)
FAL_KVMAF_GETTER(GetFileAccessLength, uint32_t, "length", ctx->access_length)
FAL_KVMAF_GETTER(GetFileAccessLength_Max, uint32_t, "length", ctx->access_length_max)
FAL_KVMAF_GETTER(GetFileOperationStatus, uint32_t, "status", ctx->operation_status)
FAL_KVMAF_GETTER(GetFileOperationResult, uint32_t, "result", ctx->operation_result)
FAL_KVMAF_GETTER(GetFileSize, uint32_t, "file_bytes", ctx->file_size)
FAL_KVMAF_GETTER(GetPartitionUsed, uint64_t, "part_bytes", ctx->file_size)
FAL_KVMAF_GETTER(GetPartitionFree, uint64_t, "part_bytes",
                 ctx->partition_size > ctx->file_size ? ctx->partition_size - ctx->file_size : 0)
FAL_KVMAF_GETTER(GetPartitionSize, uint64_t, "part_bytes", ctx->partition_size)

#undef FAL_KVMAF_GETTER
