// File access layer: the memories of a camera shown as numbered files that
// are selected, opened, read, written and closed through one table of
// handlers. Every kind of storage (fixed partitions of the firmware flash,
// the flash file system, raw memories) uses this context and this table; the
// universal context routes each file id to the kind that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/MAL/MAL_Context.h"

struct FAL_Context;

// ---- handler table ----

typedef int32_t (*FAL_SetU32Fn)(FAL_Context* ctx, uint32_t value) __attribute__((warn_unused_result));
typedef int32_t (*FAL_GetU32Fn)(FAL_Context* ctx, uint32_t* value) __attribute__((warn_unused_result));
typedef int32_t (*FAL_GetU64Fn)(FAL_Context* ctx, uint64_t* value) __attribute__((warn_unused_result));
typedef int32_t (*FAL_CommandFn)(FAL_Context* ctx) __attribute__((warn_unused_result));
// SetFileAccessBuffer(source, length).
typedef int32_t (*FAL_SetBufferFn)(FAL_Context* ctx, const uint8_t* source, uint32_t length) __attribute__((warn_unused_result));
// GetFileAccessBuffer(destination, in: room, out: bytes copied).
typedef int32_t (*FAL_GetBufferFn)(FAL_Context* ctx, uint8_t* destination, uint32_t* length) __attribute__((warn_unused_result));

struct FAL_Handlers {
#define FAL_HANDLER(slot, name, type) type name;
#include "Layers/FAL/FAL_Handlers.def"
#undef FAL_HANDLER
};

constexpr uint32_t FAL_HANDLER_COUNT = 22;
static_assert(sizeof(FAL_Handlers) == FAL_HANDLER_COUNT * sizeof(void*),
              "FAL_Handlers must hold exactly 22 slots");
#define FAL_HANDLER(slot, name, type)                                   \
  static_assert(offsetof(FAL_Handlers, name) == (slot) * sizeof(void*), \
                "FAL_Handlers slot out of place: " #name);
#include "Layers/FAL/FAL_Handlers.def"
#undef FAL_HANDLER

// ---- values ----

enum FAL_OpenMode : uint32_t {
  FAL_OPEN_MODE_READ = 1,
  FAL_OPEN_MODE_WRITE = 2,
};

enum FAL_Operation : uint32_t {
  FAL_OPERATION_OPEN = 1,
  FAL_OPERATION_CLOSE = 2,
  FAL_OPERATION_READ = 3,
  FAL_OPERATION_WRITE = 4,
};

// ---- partition table of the fixed partitions ----

constexpr uint32_t KVPAF_PARTITION_TEXT_SIZE = 40;  // name and memory type
constexpr uint32_t KVPAF_MAX_PARTITIONS = 10;

struct KVPAF_PartitionRecord {
  uint32_t id;                 // file id of the partition
  uint64_t base_offset;        // flash address of the first byte
  uint64_t saved_data_size;    // bytes of valid content
  uint64_t maximum_size;       // bytes the partition may hold
  uint32_t sector_size;        // noted only
  uint32_t flags;              // lock flags
  char name[KVPAF_PARTITION_TEXT_SIZE];         // zero-terminated
  char memory_type[KVPAF_PARTITION_TEXT_SIZE];  // zero-terminated; "eMMC" or empty
};

struct KVPAF_PartitionTable {
  uint16_t count;  // valid records
  KVPAF_PartitionRecord records[KVPAF_MAX_PARTITIONS];
};

// ---- context ----

typedef void (*FAL_ProgressCallbackFn)(FAL_Context* ctx, uint32_t percent);
typedef int32_t (*FAL_ContextFn)(FAL_Context* ctx) __attribute__((warn_unused_result));
typedef int32_t (*FAL_ReadBufferFn)(FAL_Context* ctx, uint64_t address, uint8_t* destination,
                                    uint32_t length) __attribute__((warn_unused_result));
typedef int32_t (*FAL_WriteBufferFn)(FAL_Context* ctx, uint64_t address, const uint8_t* source,
                                     uint32_t length) __attribute__((warn_unused_result));

// Copies of the memory context's operations.
struct FAL_LowLevel {
  MAL_Flash_Write_fn Flash_Write;
  MAL_Flash_Read_fn Flash_Read;
  MAL_Flash_Sector_Erase_fn Flash_Sector_Erase;
  MAL_Context* low_context;
  uint32_t flash_sector_size_bytes;  // set by the kind's init
};

constexpr uint32_t FAL_FILE_PATH_SIZE = 54;

struct FAL_Context {
  // Per-file members, cleared on every select.
  uint32_t file_id;
  uint32_t open_mode;         // FAL_OpenMode
  uint32_t operation;         // FAL_Operation
  uint32_t operation_status;  // reported only; 0 after a select
  uint32_t operation_result;  // bytes moved by the last read or write
  uint64_t file_size;
  uint64_t partition_size;
  uint64_t position;          // relative to base_address
  uint32_t access_offset;     // start position taken at open
  uint64_t base_address;
  uint32_t access_length;
  uint8_t* access_buffer;     // owned: allocated at open, freed at close
  const uint8_t* user_buffer; // not owned (flash-file-system writes)
  uint64_t access_length_max;
  uint8_t selected;
  uint8_t opened;
  char file_path[FAL_FILE_PATH_SIZE];
  void* ffs_file;             // open file of the flash file system
  // Flash file system, write mode: the file open in ffs_file is the
  // temporary copy, and it holds the whole new content (a write succeeded).
  uint8_t ffs_file_written;
  uint32_t lock_flags;        // access bits needed to write the file

  FAL_ProgressCallbackFn progress_callback;
  uint32_t progress_percent;

  KVPAF_PartitionTable* partition_table;  // owned
  uint8_t partition_table_loaded;
  uint8_t partition_table_external;  // filled by the memory layer; never in flash
  // The table in memory differs from the one in flash: its last write failed
  // (the flash may hold the old table or none), so the next close writes it
  // whatever the saved size.
  uint8_t partition_table_write_pending;
  uint64_t partition_table_address;
  uint64_t ffs_size;
  uint64_t ffs_used;
  uint64_t ffs_free;

  FAL_Handlers handlers;
  FAL_ContextFn Create_Context;
  FAL_ContextFn Delete_Context;
  uint8_t whole_file_transfer;  // 1: a write hands over the whole file at once
  FAL_ReadBufferFn Read_Buffer;
  FAL_WriteBufferFn Write_Buffer;
  FAL_LowLevel _low;
  uint8_t sector_erased;          // erased_sector_address is valid
  uint64_t erased_sector_address;
  uint32_t access_level;          // bits granted by the access key

  // Universal context only.
  FAL_Context* ffs_ctx;
  FAL_Context* partitions_ctx;
  FAL_Context* FAL_mux_ctx;  // the currently selected sub-context
  FAL_Context* cpu1_ctx;
  FAL_Context* cpu2_ctx;
  FAL_Context* eeprom_ctx;

  void* FFS_handle;  // owned by the flash-file-system kind
  uint64_t ffs_partition_base;
  uint64_t ffs_partition_length;
  uint8_t initialized;
  uint8_t u3v_manifest_enabled;      // universal: id 800 is served
  uint8_t eeprom_defects_supported;  // id 302 is served
  uint32_t eeprom_defects_offset;
  uint32_t eeprom_defects_size;
};

static_assert(std::is_standard_layout_v<FAL_Context>);
static_assert(offsetof(FAL_Context, file_id) == 0);
static_assert(offsetof(FAL_Context, lock_flags) < offsetof(FAL_Context, progress_callback));
static_assert(offsetof(FAL_Context, handlers) < offsetof(FAL_Context, _low));
static_assert(offsetof(FAL_Context, eeprom_ctx) < offsetof(FAL_Context, FFS_handle));

// Clears the per-file members (file_id to lock_flags). The transfer buffer
// is freed first: an open file is discarded, not closed.
void FAL_ClearFileMembers(FAL_Context* ctx);
