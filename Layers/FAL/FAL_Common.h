// What the kinds of the file access layer share: camera file ids, the table
// of flash-file-system files, access keys and levels, the lock test, and the
// plain getters, setters and state checks of the operation protocol.
#pragma once

#include <cstdint>

#include "Layers/FAL/FAL_Context.h"
#include "platform/kv_log.h"

// ---- file ids ----

enum FAL_FileId : uint32_t {
  FAL_FILE_USER_SETS_FACTORY = 4,
  FAL_FILE_USER_SETS = 5,
  FAL_FILE_FW_CPU1 = 101,
  FAL_FILE_FW_CPU2 = 102,
  FAL_FILE_FW_CPU3 = 103,
  FAL_FILE_FW_FPGA1 = 201,
  FAL_FILE_FW_FPGA2 = 202,
  FAL_FILE_FW_FPGA3 = 203,
  FAL_FILE_EEPROM1 = 301,
  FAL_FILE_EEPROM1_SENS_DEFECTS = 302,
  FAL_FILE_USER_ID = 401,
  FAL_FILE_USER_SPACE = 402,
  FAL_FILE_SN = 501,
  FAL_FILE_DEVICE_VERSION = 601,
  FAL_FILE_FACTORY_INFO = 701,
  FAL_FILE_FW_RESTORE_POINTS = 702,
  FAL_FILE_FW_OPERATION_LOG = 703,
  FAL_FILE_U3V_MANIFEST = 800,
  FAL_FILE_FFS_PARTITION = 1001,
  FAL_FILE_SENS_CALIB = 2001,
  FAL_FILE_SENS_DEFECTS = 2002,
  FAL_FILE_SENS_FPN_CORRECTIONS = 2003,
  FAL_FILE_SENS_TEMPER_CALIB = 2004,
  FAL_FILE_PARTITION_TABLE = 0xEEDDCC,
  FAL_FILE_FULL_FLASH_CONTENT = 0xEEDDC4,
};

// ---- files of the flash file system ----

struct FAL_FFS_FileEntry {
  char name[32];
  uint32_t id;
  uint32_t lock_flags;
};

constexpr uint32_t FAL_FFS_FILE_COUNT = 16;
// Row 0 (id 1001) stands for the whole flash-file-system partition.
extern const FAL_FFS_FileEntry FAL_FFS_FileTable[FAL_FFS_FILE_COUNT];
// The row of an id, or null.
const FAL_FFS_FileEntry* FAL_FindFFSFile(uint32_t id);

// ---- access keys and levels ----

enum FAL_AccessLevel : uint32_t {
  FAL_ACCESS_LEVEL_NONE = 0,
  FAL_ACCESS_LEVEL_1 = 0x01,
  FAL_ACCESS_LEVEL_2 = 0x02,
  FAL_ACCESS_LEVEL_8 = 0x08,
  FAL_ACCESS_LEVEL_31 = 0x1F,
};
// The level bit that allows selecting the partition-table file and the full
// flash content.
constexpr uint32_t FAL_ACCESS_BIT_SPECIAL_FILES = 0x04;

// The four keys, one per level. They are a process-wide setting: every
// context compares against the values in force; the defaults are the
// camera's own keys. Keys are never logged.
struct FAL_FileAccessKeys {
  uint32_t level1_key;
  uint32_t level31_key;
  uint32_t level8_key;
  uint32_t level2_key;
};
FAL_FileAccessKeys FAL_GetDefaultFileAccessKeys();
FAL_FileAccessKeys FAL_GetFileAccessKeys();
// Installs other key values; -1009 for a null argument, -1007 when two keys
// are equal (a key must select exactly one level).
[[nodiscard]] int32_t FAL_SetFileAccessKeys(const FAL_FileAccessKeys* keys);
void FAL_ResetFileAccessKeys();
// The key in force for level 1, 2, 8 or 31; 0 for any other level.
[[nodiscard]] uint32_t FAL_GetFileAccessKeyForLevel(uint32_t level);

// How long a wrong key holds its caller, in milliseconds.
constexpr uint32_t FAL_WRONG_KEY_DELAY_MS = 5000;

// Turns a key into the context's access_level: 0 on a match; any other key
// waits FAL_WRONG_KEY_DELAY_MS, logs "FAL_Common_SetFileAccessKey Error: key is
// invalid\n" and answers -1005 with the level unchanged.
[[nodiscard]] int32_t FAL_Common_SetFileAccessKey(FAL_Context* ctx, uint32_t key);

// 1 when lock_flags holds a bit that access_level lacks.
[[nodiscard]] bool FAL_IsFileLocked(const FAL_Context* ctx);

// ---- protocol pieces shared by the kinds ----

// Names a kind uses in its lines: the handler prefix ("FAL_KVPAF") and the
// source file ("FAL_KV_Flash_Files_As_Fixed_Partitions").
struct FAL_KindNames {
  const char* prefix;
  const char* source;
};

// "kvFGenTL Fatal error: <what> is zero in:../Layers/FAL/<source> <function>/Line:<line>\n"
void FAL_LogIsZero(const char* what, const char* source, const char* function, int line);
// "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/FAL/<source> <function>/Line:<line>\n"
void FAL_LogExpectedSuccess(const char* source, const char* function, int line);

// A getter's null checks: -1009 with the is-zero line for a null context or
// output (out_name names the output), else 0.
[[nodiscard]] int32_t FAL_CheckGetter(const FAL_Context* ctx, const void* out, const char* out_name,
                        const FAL_KindNames& kind, const char* slot);

// SetFileOpenMode: 1 or 2, else -1007 and "<prefix>_SetFileOpenMode Error:
// invalid open mode:%d\n".
[[nodiscard]] int32_t FAL_Common_SetFileOpenMode(FAL_Context* ctx, uint32_t mode, const FAL_KindNames& kind);

// The state checks of FileOperationExecute for the current operation: -1002
// and a line naming the step when it is not allowed, -1003 for an
// operation selector out of range, else 0.
[[nodiscard]] int32_t FAL_Common_CheckOperationState(const FAL_Context* ctx, const FAL_KindNames& kind);

// The steps of FileOperationExecute a kind runs for each operation.
struct FAL_OperationSteps {
  int32_t (*open)(FAL_Context* ctx);
  int32_t (*read)(FAL_Context* ctx);
  int32_t (*write)(FAL_Context* ctx);
  int32_t (*close)(FAL_Context* ctx);
};

// FileOperationExecute past its null checks: the state checks, then the step
// of the current operation (close for any selector other than open, read and
// write).
[[nodiscard]] int32_t FAL_Common_ExecuteOperation(FAL_Context* ctx, const FAL_KindNames& kind,
                                    const FAL_OperationSteps& steps);

// The name of the first piece a kind that writes memory directly lacks for
// selecting a file ("ctx", "ctx->_low.Flash_Write", "ctx->_low.Flash_Read",
// "ctx->_low.Flash_Sector_Erase", "ctx->_low.flash_sector_size_bytes",
// "ctx->_low.low_context"), or null when nothing is missing.
const char* FAL_MissingDirectMemoryAccess(const FAL_Context* ctx);

// ---- steps of the kinds that read and write memory directly ----

// The open step: a write open of a locked file logs locked_line at
// locked_level and gives GC_ERR_ACCESS_DENIED; else the transfer buffer is
// replaced by a zeroed one of access_length_max bytes (at least 1;
// alloc_line and GC_ERR_OUT_OF_MEMORY when it cannot be had), the position
// goes to access_offset and the file is open.
[[nodiscard]] int32_t FAL_Common_OpenDirect(FAL_Context* ctx, KV_DEBUG_LEVEL locked_level,
                              const char* locked_line, const char* alloc_line);

// The read step from the position up to end (the file's end): up to
// access_length bytes, at most access_length_max, through ctx->Read_Buffer
// into the transfer buffer; the position moves on and operation_result holds
// the count. Nothing is read at or past end. A failed read logs the
// expected-success line for function and is returned.
[[nodiscard]] int32_t FAL_Common_ReadDirect(FAL_Context* ctx, uint64_t end, const char* source,
                              const char* function, int line);

// The end of the write step: n bytes of the transfer buffer (none for n 0)
// through ctx->Write_Buffer at the position, which then moves on;
// operation_result holds n. A failed write logs the expected-success line for
// function and is returned.
[[nodiscard]] int32_t FAL_Common_WriteDirect(FAL_Context* ctx, uint64_t n, const char* source,
                               const char* function, int line);

// GetFileAccessBuffer: copies min(*length, access_length) bytes of the
// transfer buffer and returns that count in *length.
[[nodiscard]] int32_t FAL_Common_GetFileAccessBuffer(FAL_Context* ctx, uint8_t* destination, uint32_t* length,
                                       const FAL_KindNames& kind);

// ---- the sector-erasing writer of the kinds that write memory directly ----

// What one kind's writer is called in its lines: the kind's source file, the
// writer and its erase step.
struct FAL_WriterNames {
  const char* source;
  const char* writer;
  const char* erase_step;
};

// Writes length bytes at address through ctx->_low, one sector at a time:
// each sector the bytes reach is erased first unless it is the sector erased
// last (sector_erased / erased_sector_address, cleared by every select), so
// that chunks landing in one sector erase it once. A write that starts
// inside a sector it erases keeps that sector's bytes before the start.
// Bytes starting off a sector boundary go out as 32-bit words. A sector size
// of 0 gives -1009 ("sector_size is zero"); the first failure is logged and
// returned, and what was written before it stays.
[[nodiscard]] int32_t FAL_WriteBufferErasingSectors(FAL_Context* ctx, uint64_t address, const uint8_t* source,
                                      uint32_t length, const FAL_WriterNames& names);
