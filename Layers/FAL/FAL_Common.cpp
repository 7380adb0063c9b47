/*
 * Provides the steps that several kinds of camera file share: turning a key into an access level,
 * checking an operation against the file's state, moving data through a transfer buffer, and
 * writing flash. A kind hands its step functions to FAL_Common_ExecuteOperation, which checks the
 * context and runs the step of the current operation. The direct steps share the context's buffer
 * and position, which the open step sets up, so it has to run before a read or write. Key values
 * are process-wide, while the level won with a key belongs to one context. The flash writer notes
 * in the context which sector it erased last, so successive chunks can share a sector.
 */
#include "Layers/FAL/FAL_Common.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// No source line is recorded for the lines of these shared handlers.
constexpr int kLineCommon = 0;

// The default keys are kept masked and unmasked when first needed, so that
// the plain values never sit in the binary.
constexpr uint32_t kKeyMask = 0x6D2B9A47u;
// The XOR with the mask is done on constants at compile time; Unmask applies the same mask again
// at run time, which restores the value because x ^ m ^ m is x.
constexpr uint32_t kMaskedLevel1Key = 0x7C19E2A5u ^ kKeyMask;
constexpr uint32_t kMaskedLevel31Key = 0xD4A3185Fu ^ kKeyMask;
constexpr uint32_t kMaskedLevel8Key = 0x39B6C07Eu ^ kKeyMask;
constexpr uint32_t kMaskedLevel2Key = 0xA25E4D93u ^ kKeyMask;

[[nodiscard]] uint32_t Unmask(uint32_t masked) {
  volatile uint32_t mask = kKeyMask;  // keeps the plain value out of the code
  return masked ^ mask;
}

// Each key is its own atomic, so a load never sees half of a store.
struct KeySetting {
  std::atomic<uint32_t> level1;
  std::atomic<uint32_t> level31;
  std::atomic<uint32_t> level8;
  std::atomic<uint32_t> level2;
};

// The function-local static is built on the first call, under the language's thread-safe
// initialization, so the keys are ready even for a caller that runs before main.
KeySetting& Keys() {
  static KeySetting keys{{Unmask(kMaskedLevel1Key)},
                         {Unmask(kMaskedLevel31Key)},
                         {Unmask(kMaskedLevel8Key)},
                         {Unmask(kMaskedLevel2Key)}};
  return keys;
}

// The empty name is for selectors out of range, which FAL_Common_CheckOperationState turns away
// before it asks for a name.
const char* OperationName(uint32_t operation) {
  switch (operation) {
    case FAL_OPERATION_OPEN: return "open";
    case FAL_OPERATION_CLOSE: return "close";
    case FAL_OPERATION_READ: return "read";
    case FAL_OPERATION_WRITE: return "write";
    default: return "";
  }
}

}  // namespace

// The last column uses the bits of the access levels: 2 is contained in levels 2 and 31, 8 in
// levels 8 and 31, and 0 requires no level. Ids must stay unique, because the lookup stops at the
// first hit.
const FAL_FFS_FileEntry FAL_FFS_FileTable[FAL_FFS_FILE_COUNT] = {
    {"FFS_Partition", 1001, 2},
    {"SensInfo", 2006, 2},
    {"SensCalib", 2001, 2},
    {"SensTemperCalib", 2004, 2},
    {"SensDefects", 2002, 2},
    {"SensDefectsUser0", 2005, 0},
    {"SensFPNCorrections", 2003, 2},
    {"User1", 2101, 0},
    {"User2", 2102, 0},
    {"User3", 2103, 0},
    {"sens_calib.dat", 2201, 0},
    {"hyperspectral_cal_data", 2202, 0},
    {"factory-set.xml", 4, 2},
    {"user_sets.xml", 5, 8},
    {"FwRestorePoints.zip", 702, 0},
    {"FwOperationLog.zip", 703, 0},
};

// The result points into the constant table, so it stays valid for the whole run and must not be
// freed.
const FAL_FFS_FileEntry* FAL_FindFFSFile(uint32_t id) {
  for (const FAL_FFS_FileEntry& entry : FAL_FFS_FileTable) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// ---- keys ----

FAL_FileAccessKeys FAL_GetDefaultFileAccessKeys() {
  return {Unmask(kMaskedLevel1Key), Unmask(kMaskedLevel31Key), Unmask(kMaskedLevel8Key),
          Unmask(kMaskedLevel2Key)};
}

FAL_FileAccessKeys FAL_GetFileAccessKeys() {
  KeySetting& keys = Keys();
  return {keys.level1.load(), keys.level31.load(), keys.level8.load(), keys.level2.load()};
}

int32_t FAL_SetFileAccessKeys(const FAL_FileAccessKeys* keys) {
  if (keys == nullptr) return GC_ERR_INVALID_PARAMETER;
  const uint32_t values[] = {keys->level1_key, keys->level31_key, keys->level8_key,
                             keys->level2_key};
  // All six pairs are compared before anything is stored, so a refused set leaves the keys in
  // force untouched. Two equal keys would both hit in FAL_Common_SetFileAccessKey and their levels
  // would be merged: 0x01 and 0x08 would give 0x09, which is no defined level.
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = i + 1; j < 4; ++j) {
      if (values[i] == values[j]) return GC_ERR_INVALID_ID;
    }
  }
  KeySetting& setting = Keys();
  setting.level1.store(keys->level1_key);
  setting.level31.store(keys->level31_key);
  setting.level8.store(keys->level8_key);
  setting.level2.store(keys->level2_key);
  return GC_ERR_SUCCESS;
}

void FAL_ResetFileAccessKeys() {
  FAL_FileAccessKeys defaults = FAL_GetDefaultFileAccessKeys();
  // The defaults are four distinct keys: setting them cannot fail.
  (void)FAL_SetFileAccessKeys(&defaults);
}

// The level is compared as a whole value, not bit by bit: 3 gives 0, although it holds the bits of
// levels 1 and 2.
uint32_t FAL_GetFileAccessKeyForLevel(uint32_t level) {
  FAL_FileAccessKeys keys = FAL_GetFileAccessKeys();
  switch (level) {
    case FAL_ACCESS_LEVEL_1: return keys.level1_key;
    case FAL_ACCESS_LEVEL_2: return keys.level2_key;
    case FAL_ACCESS_LEVEL_8: return keys.level8_key;
    case FAL_ACCESS_LEVEL_31: return keys.level31_key;
    default: return 0;
  }
}

int32_t FAL_Common_SetFileAccessKey(FAL_Context* ctx, uint32_t key) {
  if (ctx == nullptr) {
    FAL_LogIsZero("ctx", "FAL_KV_Flash_Universal", "FAL_Common_SetFileAccessKey", kLineCommon);
    return GC_ERR_INVALID_PARAMETER;
  }
  FAL_FileAccessKeys keys = FAL_GetFileAccessKeys();
  // Every key is compared, whichever matches, so that the time taken does
  // not tell which one came close.
  uint32_t level = 0;
  uint32_t matched = 0;
  const struct {
    uint32_t key;
    uint32_t level;
  } rows[] = {{keys.level1_key, FAL_ACCESS_LEVEL_1},
              {keys.level31_key, FAL_ACCESS_LEVEL_31},
              {keys.level8_key, FAL_ACCESS_LEVEL_8},
              {keys.level2_key, FAL_ACCESS_LEVEL_2}};
  for (const auto& row : rows) {
    // A hit of 1 makes 0u - hit all ones, and a hit of 0 makes it zero, so a row adds its level
    // only when its key matches, without a branch. For the level 8 key the rows contribute 0, 0, 8
    // and 0, and level ends as 8.
    uint32_t hit = (row.key ^ key) == 0 ? 1u : 0u;
    level |= row.level & (0u - hit);
    matched |= hit;
  }
  if (matched == 0) {
    // The wait runs on the calling thread, so a lock held by the caller stays held for the full
    // five seconds.
    Sleep(FAL_WRONG_KEY_DELAY_MS);
    KV_LOG(KV_DL_FATAL, "FAL_Common_SetFileAccessKey Error: key is invalid\n");
    return GC_ERR_ACCESS_DENIED;
  }
  // The new level replaces the old one instead of adding to it: the level 1 key given after the
  // level 31 key leaves only 0x01.
  ctx->access_level = level;
  return GC_ERR_SUCCESS;
}

// Every bit of lock_flags must be present in access_level. With lock_flags 2, level 1 leaves 2 &
// ~1 = 2, so the file is locked; level 0x1F leaves 0, so it is not. A null context answers false,
// so the caller has to rule out null itself.
bool FAL_IsFileLocked(const FAL_Context* ctx) {
  return ctx != nullptr && (ctx->lock_flags & ~ctx->access_level) != 0;
}

// ---- context ----

void FAL_ClearFileMembers(FAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The buffer is freed first, because the clearing below is meant to wipe the pointer to it.
  std::free(ctx->access_buffer);
  // The per-file members run from file_id up to and including lock_flags.
  size_t end = offsetof(FAL_Context, lock_flags) + sizeof(ctx->lock_flags);
  // This clears raw bytes from the start of the context, so it depends on the order of the members
  // in FAL_Context: one added ahead of lock_flags is reset with the file, one added behind it
  // keeps its value.
  std::memset(static_cast<void*>(ctx), 0, end);
}

// ---- logging ----

void FAL_LogIsZero(const char* what, const char* source, const char* function, int line) {
  KV_LOG(KV_DL_FATAL, "kvFGenTL Fatal error: %s is zero in:../Layers/FAL/%s %s/Line:%d\n", what,
         source, function, line);
}

void FAL_LogExpectedSuccess(const char* source, const char* function, int line) {
  KV_LOG(KV_DL_FATAL,
         "kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/FAL/%s %s/Line:%d\n", source,
         function, line);
}

// ---- protocol ----

int32_t FAL_CheckGetter(const FAL_Context* ctx, const void* out, const char* out_name,
                        const FAL_KindNames& kind, const char* slot) {
  if (ctx == nullptr || out == nullptr) {
    // A prefix and slot that do not fit are cut to 95 characters by snprintf, which still
    // terminates the text.
    char function[96];
    std::snprintf(function, sizeof(function), "%s_%s", kind.prefix, slot);
    FAL_LogIsZero(ctx == nullptr ? "ctx" : out_name, kind.source, function, kLineCommon);
    return GC_ERR_INVALID_PARAMETER;
  }
  return GC_ERR_SUCCESS;
}

int32_t FAL_Common_SetFileOpenMode(FAL_Context* ctx, uint32_t mode, const FAL_KindNames& kind) {
  if (ctx == nullptr) {
    char function[96];
    std::snprintf(function, sizeof(function), "%s_SetFileOpenMode", kind.prefix);
    FAL_LogIsZero("ctx", kind.source, function, kLineCommon);
    return GC_ERR_INVALID_PARAMETER;
  }
  if (mode != FAL_OPEN_MODE_READ && mode != FAL_OPEN_MODE_WRITE) {
    KV_LOG(KV_DL_ERROR, "%s_SetFileOpenMode Error: invalid open mode:%d\n", kind.prefix,
           static_cast<int>(mode));
    return GC_ERR_INVALID_ID;
  }
  // Reached only with a valid mode; a refused one leaves the earlier open_mode in place.
  ctx->open_mode = mode;
  return GC_ERR_SUCCESS;
}

// The context must not be null here, as it is read without a test. The range check relies on open
// being the lowest and write the highest operation value.
int32_t FAL_Common_CheckOperationState(const FAL_Context* ctx, const FAL_KindNames& kind) {
  uint32_t operation = ctx->operation;
  if (operation < FAL_OPERATION_OPEN || operation > FAL_OPERATION_WRITE) {
    KV_LOG(KV_DL_ERROR, "%s_FileOperationExecute Error: operation not implemented:%d\n",
           kind.prefix, static_cast<int>(operation));
    return GC_ERR_NOT_IMPLEMENTED;
  }
  const char* name = OperationName(operation);
  const char* problem = nullptr;
  // The first problem found is the one reported, so the order matters: a read of a file that is
  // neither open nor in read mode says "file not open", not "wrong file mode".
  if (!ctx->selected) {
    problem = "file not selected";
  } else if (operation == FAL_OPERATION_OPEN && ctx->opened) {
    problem = "file already opened";
  } else if (operation == FAL_OPERATION_CLOSE && !ctx->opened) {
    problem = "file already closed";
  } else if ((operation == FAL_OPERATION_READ || operation == FAL_OPERATION_WRITE) &&
             !ctx->opened) {
    problem = "file not open";
  } else if (operation == FAL_OPERATION_READ && ctx->open_mode != FAL_OPEN_MODE_READ) {
    problem = "wrong file mode";
  } else if (operation == FAL_OPERATION_WRITE && ctx->open_mode != FAL_OPEN_MODE_WRITE) {
    problem = "wrong file mode";
  }
  if (problem != nullptr) {
    KV_LOG(KV_DL_ERROR, "%s_FileOperationExecute %s Error: %s\n", kind.prefix, name, problem);
    return GC_ERR_NOT_INITIALIZED;
  }
  return GC_ERR_SUCCESS;
}

// The step pointers are called without a test, so a kind has to fill in all four.
int32_t FAL_Common_ExecuteOperation(FAL_Context* ctx, const FAL_KindNames& kind,
                                    const FAL_OperationSteps& steps) {
  int32_t rc = FAL_Common_CheckOperationState(ctx, kind);
  if (rc != GC_ERR_SUCCESS) return rc;
  switch (ctx->operation) {
    case FAL_OPERATION_OPEN:
      return steps.open(ctx);
    case FAL_OPERATION_READ:
      return steps.read(ctx);
    case FAL_OPERATION_WRITE:
      return steps.write(ctx);
    // Only close gets here, since the state check has already returned for selectors out of range.
    default:
      return steps.close(ctx);
  }
}

// The context is tested first because the other tests read through it. The answer is a string
// literal for use in a log line, not to be freed.
const char* FAL_MissingDirectMemoryAccess(const FAL_Context* ctx) {
  if (ctx == nullptr) return "ctx";
  if (ctx->_low.Flash_Write == nullptr) return "ctx->_low.Flash_Write";
  if (ctx->_low.Flash_Read == nullptr) return "ctx->_low.Flash_Read";
  if (ctx->_low.Flash_Sector_Erase == nullptr) return "ctx->_low.Flash_Sector_Erase";
  if (ctx->_low.flash_sector_size_bytes == 0) return "ctx->_low.flash_sector_size_bytes";
  if (ctx->_low.low_context == nullptr) return "ctx->_low.low_context";
  return nullptr;
}

int32_t FAL_Common_OpenDirect(FAL_Context* ctx, KV_DEBUG_LEVEL locked_level,
                              const char* locked_line, const char* alloc_line) {
  // The lock matters only for a write open; a locked file can still be opened for reading.
  if (ctx->open_mode == FAL_OPEN_MODE_WRITE && FAL_IsFileLocked(ctx)) {
    KV_LOG(locked_level, "%s", locked_line);
    return GC_ERR_ACCESS_DENIED;
  }
  // This comes after the lock test, so a refused open keeps the previous buffer. On the first open
  // the pointer may be null, which free accepts.
  std::free(ctx->access_buffer);
  // At least one byte is requested because calloc may return null for a size of zero, which would
  // be mistaken for lack of memory.
  ctx->access_buffer = static_cast<uint8_t*>(
      std::calloc(ctx->access_length_max != 0 ? ctx->access_length_max : 1, 1));
  if (ctx->access_buffer == nullptr) {
    KV_LOG(KV_DL_FATAL, "%s", alloc_line);
    return GC_ERR_OUT_OF_MEMORY;
  }
  // The position counts from base_address, which the read and write steps add when they access
  // memory.
  ctx->position = ctx->access_offset;
  ctx->opened = 1;
  return GC_ERR_SUCCESS;
}

int32_t FAL_Common_ReadDirect(FAL_Context* ctx, uint64_t end, const char* source,
                              const char* function, int line) {
  // Besides ending the read at the file's end, this keeps the unsigned subtraction below from
  // wrapping round.
  if (ctx->position >= end) return GC_ERR_SUCCESS;
  uint64_t n = end - ctx->position;
  // The smallest of the three limits wins. With end 1000, position 900, access_length 256 and
  // access_length_max 512, n is 100; the position then becomes 1000 and the next read returns at
  // once.
  if (ctx->access_length < n) n = ctx->access_length;
  if (ctx->access_length_max < n) n = ctx->access_length_max;
  if (n == 0) return GC_ERR_SUCCESS;
  int32_t rc = ctx->Read_Buffer(ctx, ctx->base_address + ctx->position, ctx->access_buffer,
                                static_cast<uint32_t>(n));
  // A failure leaves position and operation_result unchanged, so a repeated read starts at the
  // same place.
  if (rc != GC_ERR_SUCCESS) {
    FAL_LogExpectedSuccess(source, function, line);
    return rc;
  }
  ctx->position += n;
  ctx->operation_result = static_cast<uint32_t>(n);
  return GC_ERR_SUCCESS;
}

// The count is not limited here: the caller must keep n within the access_length_max bytes that
// the open step allocated and within the room left in the file.
int32_t FAL_Common_WriteDirect(FAL_Context* ctx, uint64_t n, const char* source,
                               const char* function, int line) {
  if (n != 0) {
    int32_t rc = ctx->Write_Buffer(ctx, ctx->base_address + ctx->position, ctx->access_buffer,
                                   static_cast<uint32_t>(n));
    if (rc != GC_ERR_SUCCESS) {
      FAL_LogExpectedSuccess(source, function, line);
      return rc;
    }
    ctx->position += n;
  }
  ctx->operation_result = static_cast<uint32_t>(n);
  return GC_ERR_SUCCESS;
}

int32_t FAL_Common_GetFileAccessBuffer(FAL_Context* ctx, uint8_t* destination, uint32_t* length,
                                       const FAL_KindNames& kind) {
  if (ctx == nullptr || destination == nullptr || length == nullptr) {
    char function[96];
    std::snprintf(function, sizeof(function), "%s_GetFileAccessBuffer", kind.prefix);
    FAL_LogIsZero(ctx == nullptr ? "ctx" : (destination == nullptr ? "first_byte" : "size"),
                  kind.source, function, kLineCommon);
    return GC_ERR_INVALID_PARAMETER;
  }
  // The count is the least of the caller's room, access_length and access_length_max: 1000, 256
  // and 200 give 200. The narrowing cast below loses nothing, as it runs only when the limit is
  // smaller than a 32-bit count.
  uint32_t count = *length < ctx->access_length ? *length : ctx->access_length;
  if (count > ctx->access_length_max) count = static_cast<uint32_t>(ctx->access_length_max);
  if (count != 0) {
    // Without a buffer, as before the first open, the call succeeds and reports zero bytes.
    if (ctx->access_buffer == nullptr) {
      count = 0;
    } else {
      std::memcpy(destination, ctx->access_buffer, count);
    }
  }
  *length = count;
  return GC_ERR_SUCCESS;
}

// ---- sector-erasing writer ----

namespace {

// Erases the sector of address unless it is the one erased last. A write
// that starts inside the sector keeps the sector's bytes before write_start.
[[nodiscard]] int32_t EraseSectorIfNeeded(FAL_Context* ctx, uint64_t address, uint64_t write_start,
                            const FAL_WriterNames& names) {
  uint64_t sector = ctx->_low.flash_sector_size_bytes;
  // Rounds down to the start of the sector: address 10000 with 4096-byte sectors gives 10000 -
  // 1808 = 8192.
  uint64_t sector_address = address - address % sector;
  // Erasing the same sector again would destroy what the previous chunk has just written to it.
  if (ctx->sector_erased && sector_address == ctx->erased_sector_address) return GC_ERR_SUCCESS;

  MAL_Context* low = ctx->_low.low_context;
  std::vector<uint8_t> kept;
  int32_t rc = GC_ERR_SUCCESS;
  // Only a start strictly inside the sector has bytes to keep; for a start of 10000 these are the
  // 1808 bytes from 8192 on. They are read before the erase, and a failed read returns with the
  // sector still intact.
  if (write_start > sector_address && write_start - sector_address < sector) {
    kept.resize(write_start - sector_address);
    rc = ctx->_low.Flash_Read(low, sector_address, kept.data(), kept.size());
  }
  if (rc == GC_ERR_SUCCESS) {
    // The mark is dropped before the erase and set again only after it succeeds, so a failed erase
    // is not taken for a finished one and the next write tries again.
    ctx->sector_erased = 0;
    ctx->erased_sector_address = sector_address;
    rc = ctx->_low.Flash_Sector_Erase(low, sector_address);
  }
  if (rc == GC_ERR_SUCCESS) {
    ctx->sector_erased = 1;
    if (!kept.empty()) rc = ctx->_low.Flash_Write(low, sector_address, kept.data(), kept.size());
  }
  if (rc != GC_ERR_SUCCESS) FAL_LogExpectedSuccess(names.source, names.erase_step, kLineCommon);
  return rc;
}

// Writes bytes that start off a sector boundary: whole 32-bit words, byte k
// of a word at bits 8k, and a last partial word with only its own bytes.
[[nodiscard]] int32_t WriteWords(FAL_Context* ctx, uint64_t address, const uint8_t* source, uint64_t length) {
  MAL_Context* low = ctx->_low.low_context;
  while (length != 0) {
    // Ten bytes go out as 4, 4 and 2. The zero filling of the last word is never written, because
    // Flash_Write is given n as its length.
    uint64_t n = length < 4 ? length : 4;
    uint8_t word[4] = {0, 0, 0, 0};
    std::memcpy(word, source, n);
    int32_t rc = ctx->_low.Flash_Write(low, address, word, n);
    if (rc != GC_ERR_SUCCESS) return rc;
    address += n;
    source += n;
    length -= n;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

int32_t FAL_WriteBufferErasingSectors(FAL_Context* ctx, uint64_t address, const uint8_t* source,
                                      uint32_t length, const FAL_WriterNames& names) {
  if (ctx == nullptr || source == nullptr || ctx->_low.Flash_Write == nullptr ||
      ctx->_low.Flash_Read == nullptr || ctx->_low.Flash_Sector_Erase == nullptr) {
    FAL_LogIsZero(ctx == nullptr ? "ctx" : (source == nullptr ? "buffer" : "ctx->_low"),
                  names.source, names.writer, kLineCommon);
    return GC_ERR_INVALID_PARAMETER;
  }
  uint64_t sector = ctx->_low.flash_sector_size_bytes;
  // This has to come before the loop, where the sector size is the divisor of a remainder. A
  // length of 0 passes these checks and then succeeds without erasing anything.
  if (sector == 0) {
    FAL_LogIsZero("sector_size", names.source, names.writer, kLineCommon);
    return GC_ERR_INVALID_PARAMETER;
  }
  MAL_Context* low = ctx->_low.low_context;
  uint64_t remaining = length;
  while (remaining != 0) {
    // One sector at a time, so that every sector the bytes reach is erased
    // before it is written.
    uint64_t sector_address = address - address % sector;
    // With 4096-byte sectors, 5000 bytes at address 10000 are split in two: room is 12288 - 10000
    // = 2288, so the first piece has 2288 bytes, and the remaining 2712 start on the boundary at
    // 12288.
    uint64_t room = sector_address + sector - address;
    uint64_t n = remaining < room ? remaining : room;
    // The address is also passed as the start of the write, so the bytes before it in its sector
    // are kept. From the second piece on it lies on a boundary and there is nothing to keep.
    int32_t rc = EraseSectorIfNeeded(ctx, address, address, names);
    if (rc == GC_ERR_SUCCESS) {
      // A piece on a sector boundary goes out in one call. A chunk that continues in a sector
      // already erased starts inside it and therefore takes the word path.
      rc = address == sector_address ? ctx->_low.Flash_Write(low, address, source, n)
                                     : WriteWords(ctx, address, source, n);
    }
    // A failed erase step has already logged its own line, so it appears twice, under the erase
    // step's name and the writer's.
    if (rc != GC_ERR_SUCCESS) {
      FAL_LogExpectedSuccess(names.source, names.writer, kLineCommon);
      return rc;
    }
    address += n;
    source += n;
    remaining -= n;
  }
  return GC_ERR_SUCCESS;
}
