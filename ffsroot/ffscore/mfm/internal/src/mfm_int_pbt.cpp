// Physical block table of the flash file manager.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pbt.h"

#include <algorithm>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_reclaim.h"
#include "zt40/src/os_api.h"

namespace {

// Lines named by the table's error-log messages.
constexpr int kLineInitNoContext = 61;
constexpr int kLineClearNoContext = 118;
constexpr int kLineBlockCountZero = 139;
// Shared by Records and INT_PBT_FindAllocBlocks, so the call name in the message, not this number,
// tells which operation was refused.
constexpr int kLineBlockRange = 152;
constexpr int kLineHeaderCheck = 187;
constexpr int kLineFreeSpaceCheck = 192;
constexpr int kLineHeaderCountCheck = 198;
constexpr int kLineDirtyGreater = 228;
constexpr int kLineDirtyBlocks = 251;
constexpr int kLineDirtySpace = 259;
constexpr int kLineAddHeaderUsed = 284;
constexpr int kLineCalcNoContext = 301;
constexpr int kLineCalcNotMounting = 306;
constexpr int kLineReleaseReservedSpace = 334;
constexpr int kLineReleaseReservedHdrFi = 339;
constexpr int kLineReleaseReservedHdrCommit = 353;
constexpr int kLineGetReservedSpace = 431;
constexpr int kLineGetReservedHdr = 437;
constexpr int kLineWriteFailedSpace = 481;
constexpr int kLineWriteFailedHdr = 486;

// Names as they appear in the log. They need not match the C++ function: INT_PBT_AddHeader logs as
// "add_header_nor", and ReleaseReservations logs under the name of the function it works for.
constexpr const char* kCallInit = "INT_PBT_Init";
constexpr const char* kCallClear = "INT_PBT_Clear";
constexpr const char* kCallSetLastValid = "INT_PBT_SetLastValidBlock";
constexpr const char* kCallSetBad = "INT_PBT_SetBadBlock";
constexpr const char* kCallSetFree = "INT_PBT_SetFreeSpace";
constexpr const char* kCallSetDirty = "INT_PBT_NOR_SetDirtySpace";
constexpr const char* kCallUpdateDirty = "INT_PBT_UpdateDirtySpace";
constexpr const char* kCallAddHeader = "add_header_nor";
constexpr const char* kCallCalcAll = "INT_PBT_CalcAllBlocks";
constexpr const char* kCallReserve = "INT_PBT_SetResrvdFileInfoCommitBlock";
constexpr const char* kCallGetReserved = "INT_PBT_GetReservedFileInfo";
constexpr const char* kCallFindAlloc = "INT_PBT_FindAllocBlocks";
constexpr const char* kCallCommitSpace = "INT_PBT_CommitSpace";
constexpr const char* kCallWriteFailed = "INT_PBT_SetWriteFailed";

void LogError(int line, const char* call, const char* message) {
  ffs_log_error(MFM_INT_PBT_SOURCE, line, call, message);
}

[[nodiscard]] uint32_t Align(const MFM_Context* context, uint32_t x) {
  return MFM_Align(x, context->geometry.page_size);
}

// The page-aligned data area of a file-information fragment.
[[nodiscard]] uint32_t FileInfoArea(const MFM_Context* context) { return Align(context, MFM_FILE_INFO_SIZE); }

// The two records of a block, or false after "context check failed." when
// the table or geometry is missing or the block lies outside the volume.
[[nodiscard]] bool Records(MFM_Context* context, uint16_t block, const char* call, MFM_PBT_ENTRY** entry,
             MFM_PBT_NOR_ENTRY** nor) {
  // The block is tested against the geometry because the arrays are indexed right below. The two
  // size tests keep the later divisions by header_size and the page rounding from working with
  // zero.
  if (context->pbt.blocks == nullptr || context->pbt.nor_blocks == nullptr ||
      context->geometry.header_size == 0 || context->geometry.page_size == 0 ||
      block >= context->geometry.MFM_BlockCount) {
    LogError(kLineBlockRange, call, "context check failed.");
    return false;
  }
  *entry = &context->pbt.blocks[block];
  *nor = &context->pbt.nor_blocks[block];
  return true;
}

// Runs `change` on the block's two records; nothing without a context or
// after "context check failed." (see Records).
template <typename Change>
void ChangeRecords(MFM_Context* context, uint16_t block, const char* call, Change change) {
  // Takes no lock, so that a function already running under the PBT lock can change further
  // figures of the block through it. Callers outside the lock need ChangeRecordsLocked.
  if (context == nullptr) return;
  MFM_PBT_ENTRY* entry;
  MFM_PBT_NOR_ENTRY* nor;
  if (Records(context, block, call, &entry, &nor)) change(entry, nor);
}

// The same under the PBT lock; nothing when the lock cannot be taken.
template <typename Change>
void ChangeRecordsLocked(MFM_Context* context, uint16_t block, const char* call, Change change) {
  if (context == nullptr) return;
  MFM_LockHold hold(&context->pbt_lock);
  if (hold.held()) ChangeRecords(context, block, call, change);
}

// The same table and geometry conditions as in Records, without a block number and without a log
// line, for code that indexes the arrays directly.
[[nodiscard]] bool TableReady(const MFM_Context* context) {
  return context->pbt.blocks != nullptr && context->pbt.nor_blocks != nullptr &&
         context->geometry.header_size != 0 && context->geometry.page_size != 0;
}

// Number of blocks the searches walk: 0 .. last_valid_block, never beyond
// the arrays.
[[nodiscard]] uint32_t SearchedBlocks(const MFM_Context* context) {
  // Before INT_PBT_SetLastValidBlock has run there is nothing to search. Afterwards the sum is
  // formed in 32 bits, so it cannot wrap at 16: a last_valid_block of 7 in a volume of 8 blocks
  // gives 8.
  if (context->last_valid_block == MFM_NO_BLOCK) return 0;
  return std::min<uint32_t>(context->last_valid_block + 1u, context->geometry.MFM_BlockCount);
}

// Derives the free and dirty figures again from the block's counters. Neither result feeds the
// other, so their order does not matter, but the counters must be final before the call.
void Recompute(MFM_Context* context, uint16_t block) {
  INT_PBT_SetFreeSpace(context, block, 1);
  INT_PBT_NOR_SetDirtySpace(context, block);
}

// Clearing the pointers makes a second call harmless and lets Records and TableReady refuse work
// on a table that is gone.
void FreeArrays(MFM_Context* context) {
  if (context->pbt.blocks != nullptr) OS_MemFree(context->pbt.blocks);
  if (context->pbt.nor_blocks != nullptr) OS_MemFree(context->pbt.nor_blocks);
  context->pbt.blocks = nullptr;
  context->pbt.nor_blocks = nullptr;
}

// Returns null when memory runs out. The zero fill is what makes a new record start with no
// headers, no reservations and neither the bad nor the write_failed mark.
template <typename T>
T* AllocateZeroed(uint32_t count) {
  const uint32_t bytes = count * static_cast<uint32_t>(sizeof(T));
  void* memory = OS_Malloc(bytes);
  if (memory != nullptr) OS_MemSet(memory, 0, bytes);
  return static_cast<T*>(memory);
}

// Gives back the current file-information and commit reservations. False
// (nothing given back) when a figure would go below zero.
[[nodiscard]] bool ReleaseReservations(MFM_Context* context) {
  // Each reservation is checked in full before its own figures change. The file information holds
  // a data area and one header slot; the commit record holds a header slot alone, so
  // reserved_space plays no part in its half.
  const uint32_t area = FileInfoArea(context);
  if (context->reserved_file_info_block != MFM_NO_BLOCK) {
    const uint16_t block = context->reserved_file_info_block;
    MFM_PBT_ENTRY* entry;
    MFM_PBT_NOR_ENTRY* nor;
    if (!Records(context, block, kCallReserve, &entry, &nor)) return false;
    if (entry->reserved_space < area) {
      LogError(kLineReleaseReservedSpace, kCallReserve, "reserved_space check failed.");
      return false;
    }
    if (nor->reserved_hdr_count == 0) {
      LogError(kLineReleaseReservedHdrFi, kCallReserve, "reserved_hdr_count check failed.");
      return false;
    }
    entry->reserved_space -= area;
    nor->reserved_hdr_count -= 1;
    // Must follow the two subtractions, since the free figures are computed from the reserved
    // ones.
    Recompute(context, block);
    context->reserved_file_info_block = MFM_NO_BLOCK;
  }
  if (context->commit_block != MFM_NO_BLOCK) {
    const uint16_t block = context->commit_block;
    MFM_PBT_ENTRY* entry;
    MFM_PBT_NOR_ENTRY* nor;
    if (!Records(context, block, kCallReserve, &entry, &nor)) return false;
    if (nor->reserved_hdr_count == 0) {
      LogError(kLineReleaseReservedHdrCommit, kCallReserve, "reserved_hdr_count check failed.");
      return false;
    }
    nor->reserved_hdr_count -= 1;
    Recompute(context, block);
    context->commit_block = MFM_NO_BLOCK;
  }
  return true;
}

// Reserves one header slot of a block for a commit record.
void ReserveCommitSlot(MFM_Context* context, uint16_t block) {
  // Books the slot in the block's record only; context->commit_block is not touched. This
  // reservation is therefore separate from the standing one kept by
  // INT_PBT_SetResrvdFileInfoCommitBlock, and ReleaseReservations does not find it.
  context->pbt.nor_blocks[block].reserved_hdr_count += 1;
  INT_PBT_NOR_SetDirtySpace(context, block);
  INT_PBT_SetFreeSpace(context, block, 1);
}

// Exact reverse of ReserveCommitSlot. It must follow a successful reservation on the same block,
// as the count is lowered without a test for zero.
void ReleaseCommitSlot(MFM_Context* context, uint16_t block) {
  context->pbt.nor_blocks[block].reserved_hdr_count -= 1;
  INT_PBT_NOR_SetDirtySpace(context, block);
  INT_PBT_SetFreeSpace(context, block, 1);
}

}  // namespace

uint32_t INT_PBT_Init(MFM_Context* context) {
  if (context == nullptr) {
    LogError(kLineInitNoContext, kCallInit, "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  // On a volume that is already in use the table carries live figures, so a repeated call leaves
  // it untouched and reports success.
  if ((context->state & MFM_STATE_READY) != 0) return MFM_OK;
  MFM_LockHold hold(&context->pbt_lock);
  if (!hold.held()) return hold.status();

  // Arrays left from an earlier mount are released first; otherwise the allocations below would
  // overwrite the last pointers to them.
  FreeArrays(context);
  // The reservations and the search limit refer to blocks of the old table, so they are reset with
  // it. Searches find nothing until INT_PBT_SetLastValidBlock is called.
  context->reserved_file_info_block = MFM_NO_BLOCK;
  context->commit_block = MFM_NO_BLOCK;
  context->last_valid_block = MFM_NO_BLOCK;
  // A volume without blocks still gets one record, so that a table that
  // exists is never a null pointer.
  const uint32_t count = std::max<uint32_t>(context->geometry.MFM_BlockCount, 1);
  context->pbt.blocks = AllocateZeroed<MFM_PBT_ENTRY>(count);
  if (context->pbt.blocks == nullptr) return MFM_ERR_NO_MEMORY;
  // If this allocation fails, the first array stays attached to the context. Records and
  // TableReady still refuse the half-built table, and the next INT_PBT_Init or INT_PBT_Clear frees
  // it.
  context->pbt.nor_blocks = AllocateZeroed<MFM_PBT_NOR_ENTRY>(count);
  if (context->pbt.nor_blocks == nullptr) return MFM_ERR_NO_MEMORY;
  return MFM_OK;
}

// Works without taking the PBT lock, so no other thread may be using the table at this point.
void INT_PBT_Clear(MFM_Context* context) {
  if (context == nullptr) {
    LogError(kLineClearNoContext, kCallClear, "MFM_Context is NULL");
    return;
  }
  FreeArrays(context);
}

uint32_t INT_PBT_SetLastValidBlock(MFM_Context* context) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  MFM_LockHold hold(&context->pbt_lock);
  if (!hold.held()) return hold.status();
  // With zero blocks the subtraction below would wrap to the largest 16-bit number and pass for a
  // block index.
  if (context->geometry.MFM_BlockCount == 0) {
    LogError(kLineBlockCountZero, kCallSetLastValid, "MFM_BlockCount is zero.");
    return MFM_ERR_CONSISTENCY;
  }
  context->last_valid_block = static_cast<uint16_t>(context->geometry.MFM_BlockCount - 1);
  return MFM_OK;
}

// The mark matters beyond the zeroed figures: INT_PBT_CalcAllBlocks skips a block that carries it,
// so the mount's final pass does not compute free space for it again.
void INT_PBT_SetBadBlock(MFM_Context* context, uint16_t block) {
  ChangeRecordsLocked(context, block, kCallSetBad, [](auto* entry, auto*) {
    entry->free_space = 0;
    entry->dirty_space = 0;
    entry->used_space = 0;
    entry->bad = 1;
  });
}

// Computes free_space and free_hdr_count from the block's counters; `headers` is the number of
// further slots that free_space must leave room for. Example with 65536-byte blocks, 32-byte
// headers, 512-byte pages and the first header at 32: 3 headers written, 1 reserved, 2048 bytes
// used and 512 reserved give h = 1 + 3 + 1 + 1 = 6. Seven slots take 224 bytes, rounded to 512, so
// free_space is 65536 - 512 - 2560 = 62464 and free_hdr_count is 62976 / 32 - 6 = 1962.
void INT_PBT_SetFreeSpace(MFM_Context* context, uint16_t block, uint32_t headers) {
  ChangeRecords(context, block, kCallSetFree, [&](auto* entry, auto* nor) {
    // Both figures must be zero, as the first-fit search looks at free_space and the other
    // searches at free_hdr_count. Testing the mark here keeps any later recomputation from
    // bringing the block back.
    if (entry->write_failed != 0) {
      entry->free_space = 0;
      nor->free_hdr_count = 0;
      return;
    }
    // Held in 64 bits so that the sums compared with it below do not wrap.
    const uint64_t block_size = context->geometry.MFM_BlockSize;
    const uint32_t header_size = context->geometry.header_size;
    const uint64_t base = static_cast<uint64_t>(entry->used_space) + entry->reserved_space;
    // Header slots in use: the block header's, the written and reserved ones,
    // and one kept free to end the header list on flash.
    const uint32_t h = context->geometry.first_header_offset / header_size + entry->hdr_count +
                       nor->reserved_hdr_count + 1;
    const uint64_t need =
        MFM_Align(static_cast<uint32_t>((h + headers) * header_size), context->geometry.page_size) +
        base;
    // A block filled exactly or beyond gives 0 instead of a wrapped difference. The value is
    // stored before the checks that follow, so when one of them fails free_space is new while
    // free_hdr_count keeps its earlier value.
    entry->free_space = need < block_size ? static_cast<uint32_t>(block_size - need) : 0;

    if (static_cast<uint32_t>(h + headers) < headers) {
      LogError(kLineHeaderCheck, kCallSetFree, "header check failed");
      return;
    }
    // Passing this check also proves that base does not exceed block_size, which the two
    // subtractions below depend on.
    if (block_size < Align(context, h * header_size) + base) {
      LogError(kLineFreeSpaceCheck, kCallSetFree, "check free space failed.");
      return;
    }
    // Keeps the final subtraction of h from going below zero.
    if (h > (block_size - base) / header_size) {
      LogError(kLineHeaderCountCheck, kCallSetFree, "header count check failed.");
      return;
    }
    nor->free_hdr_count = static_cast<uint16_t>((block_size - base) / header_size - h);
  });
}

// Dead data counts in full, dead headers by the page. With 32-byte headers and 512-byte pages, 16
// dead headers give k = 15, or 480 bytes, and add nothing; 17 give k = 16, or 512 bytes, and add
// one page.
void INT_PBT_NOR_SetDirtySpace(MFM_Context* context, uint16_t block) {
  ChangeRecords(context, block, kCallSetDirty, [&](auto* entry, auto* nor) {
    // Dead headers count in whole pages only, and the first one not at all.
    const uint32_t k = nor->dirty_hdr_count != 0 ? nor->dirty_hdr_count - 1u : 0u;
    const uint32_t header_size = context->geometry.header_size;
    const uint32_t dead_header_pages = (k * header_size) >> context->geometry.page_shift;
    entry->dirty_space = nor->dirty_data_space + dead_header_pages * context->geometry.page_size;
    // Dead space cannot exceed what was written: the data used plus the pages of the headers. A
    // breach is logged but the figure stays as computed; the spare is exempt from the check.
    if (block != context->spare_block &&
        entry->dirty_space > entry->used_space + Align(context, entry->hdr_count * header_size)) {
      LogError(kLineDirtyGreater, kCallSetDirty, "dirty is greater than used.");
    }
  });
}

// Declares one header of the block dead together with its data area of `size` bytes. Size 0 stands
// for a header without data, as INT_PBT_AddHeader and INT_PBT_CommitSpace use it. It takes no
// lock, because both of them call it while holding the PBT lock.
void INT_PBT_UpdateDirtySpace(MFM_Context* context, uint32_t size, uint16_t block) {
  ChangeRecords(context, block, kCallUpdateDirty, [&](auto* entry, auto* nor) {
    // Reported before the checks, so the reclaim code is told even when the figures are then found
    // inconsistent.
    INT_RECL_StaleSpaceGrew(context);
    const uint32_t dead = Align(context, size);
    const bool spare = block == context->spare_block;
    nor->dirty_hdr_count += 1;
    // A block cannot have more dead headers than headers. For the spare this is accepted and the
    // data still added; for other blocks the data is left out, though the raised header count
    // remains.
    if (nor->dirty_hdr_count > entry->hdr_count) {
      if (!spare) {
        LogError(kLineDirtyBlocks, kCallUpdateDirty, "Dirty blocks check failed.");
        return;
      }
      nor->dirty_data_space += dead;
    } else {
      nor->dirty_data_space += dead;
      if (nor->dirty_data_space > entry->used_space && !spare) {
        LogError(kLineDirtySpace, kCallUpdateDirty, "Dirty space check failed.");
        return;
      }
    }
    // During a mount the counters are still being collected, so the derived figure is left to
    // INT_PBT_CalcAllBlocks, which computes it once at the end.
    if (context->mounting == 0) INT_PBT_NOR_SetDirtySpace(context, block);
  });
}

// Counts a header found or written in the block. A valid one claims its data rounded to pages: 600
// bytes take 1024 with 512-byte pages.
void INT_PBT_AddHeader(MFM_Context* context, uint32_t size, uint16_t block, bool valid) {
  ChangeRecordsLocked(context, block, kCallAddHeader, [&](auto* entry, auto*) {
    // Raised before the incomplete header is declared dead below; otherwise the test of dead
    // headers against hdr_count would fail for a block whose headers are all dead.
    entry->hdr_count += 1;
    if (valid) {
      entry->used_space += Align(context, size);
      if (entry->used_space > context->geometry.MFM_BlockSize) {
        LogError(kLineAddHeaderUsed, kCallAddHeader, "context check failed.");
        return;
      }
    } else {
      // An incomplete header takes no data area.
      INT_PBT_UpdateDirtySpace(context, 0, block);
    }
    // Free space alone is brought up to date here: a valid header adds nothing dead, and for an
    // incomplete one INT_PBT_UpdateDirtySpace has already handled the dirty figure.
    if (context->mounting == 0) INT_PBT_SetFreeSpace(context, block, 1);
  });
}

void INT_PBT_CalcAllBlocks(MFM_Context* context) {
  if (context == nullptr) {
    LogError(kLineCalcNoContext, kCallCalcAll, "MFM_Context is NULL.");
    return;
  }
  // Must run while `mounting` is still set. It completes the figures that INT_PBT_AddHeader and
  // INT_PBT_UpdateDirtySpace put off during the scan.
  if (context->mounting == 0 || !TableReady(context)) {
    LogError(kLineCalcNotMounting, kCallCalcAll, "context check failed.");
    return;
  }
  for (uint32_t b = 0; b < context->geometry.MFM_BlockCount; ++b) {
    const auto block = static_cast<uint16_t>(b);
    // The spare and the bad blocks keep the figures they have, so this pass does not give them any
    // free space.
    if (block == context->spare_block || context->pbt.blocks[b].bad != 0) continue;
    Recompute(context, block);
  }
}

// Keeps room set aside for one file-information fragment and one commit record, walking from the
// highest block down. A block with room for both ends the search and takes both, even if
// reservations exist elsewhere; without one, existing reservations stay and only missing ones are
// filled in. When nothing suitable is found, the missing reservation remains MFM_NO_BLOCK.
void INT_PBT_SetResrvdFileInfoCommitBlock(MFM_Context* context) {
  if (context == nullptr) return;
  MFM_LockHold hold(&context->pbt_lock);
  if (!hold.held() || !TableReady(context)) return;
  const uint32_t info_need = MFM_PBT_FileInfoNeed(context);
  const uint32_t both_need = info_need + MFM_PBT_COMMIT_NEED;
  uint16_t info_block = context->reserved_file_info_block;
  uint16_t commit = context->commit_block;

  // Signed, so that the countdown can end below zero; with no blocks to search it starts at -1 and
  // the body never runs.
  for (int32_t b = static_cast<int32_t>(SearchedBlocks(context)) - 1; b >= 0; --b) {
    const uint32_t room = context->pbt.nor_blocks[b].free_hdr_count;
    if (room >= both_need) {
      // One block takes both: the current reservations move there.
      if (!ReleaseReservations(context)) return;
      // ReleaseReservations has just set both context fields to MFM_NO_BLOCK, so the comparisons
      // after the loop count both as moved and book them anew, even if this is the block that held
      // them before.
      info_block = commit = static_cast<uint16_t>(b);
      break;
    }
    if (info_block == MFM_NO_BLOCK && room >= info_need) {
      info_block = static_cast<uint16_t>(b);
    } else if (commit == MFM_NO_BLOCK && room >= MFM_PBT_COMMIT_NEED) {
      commit = static_cast<uint16_t>(b);
    }
  }

  // A reservation that stayed where it was is already in the block's figures; booking it again
  // would count it twice.
  const bool info_moved =
      info_block != context->reserved_file_info_block && info_block != MFM_NO_BLOCK;
  const bool commit_moved = commit != context->commit_block && commit != MFM_NO_BLOCK;
  if (info_moved) {
    context->pbt.blocks[info_block].reserved_space += FileInfoArea(context);
    context->pbt.nor_blocks[info_block].reserved_hdr_count += 1;
  }
  if (commit_moved) context->pbt.nor_blocks[commit].reserved_hdr_count += 1;
  // The recomputation waits until both bookings are made. If one block takes both, its
  // reserved_hdr_count has risen by 2 and a single recomputation covers them, which is why the
  // next line leaves that case out.
  if (info_moved) Recompute(context, info_block);
  if (commit_moved && !(info_moved && commit == info_block)) Recompute(context, commit);
  context->reserved_file_info_block = info_block;
  context->commit_block = commit;
}

// Hands the reserved block to the caller and ends the reservation. The result is MFM_NO_BLOCK
// without a context but MFM_BlockCount when nothing was reserved, so a caller has to tell both
// from a real block number.
uint16_t INT_PBT_GetReservedFileInfo(MFM_Context* context) {
  if (context == nullptr) return MFM_NO_BLOCK;
  if (context->reserved_file_info_block == MFM_NO_BLOCK) return context->geometry.MFM_BlockCount;
  const uint16_t block = context->reserved_file_info_block;
  // Cleared before the checks: the reservation is used up even when the figures turn out
  // inconsistent, and the block is still returned.
  context->reserved_file_info_block = MFM_NO_BLOCK;
  MFM_PBT_ENTRY* entry;
  MFM_PBT_NOR_ENTRY* nor;
  if (!Records(context, block, kCallGetReserved, &entry, &nor)) return block;
  const uint32_t area = FileInfoArea(context);
  if (entry->reserved_space < area) {
    LogError(kLineGetReservedSpace, kCallGetReserved, "reserved_space check failed");
    return block;
  }
  entry->reserved_space -= area;
  if (nor->reserved_hdr_count == 0) {
    LogError(kLineGetReservedHdr, kCallGetReserved, "reserved_hdr_count check failed.");
  } else {
    nor->reserved_hdr_count -= 1;
  }
  // Free space is not recomputed: the caller writes the file information
  // into the room just released.
  return block;
}

// Unlike INT_PBT_GetReservedFileInfo, this leaves reserved_hdr_count alone, so the slot stays
// booked in the block after the context has forgotten it. With no commit block reserved the result
// is MFM_BlockCount.
uint16_t INT_PBT_GetCommitBlock(MFM_Context* context) {
  if (context == nullptr) return MFM_NO_BLOCK;
  const uint16_t block = context->commit_block;
  context->commit_block = MFM_NO_BLOCK;
  return block == MFM_NO_BLOCK ? context->geometry.MFM_BlockCount : block;
}

void INT_PBT_FindAllocBlocks(MFM_Context* context, uint32_t* free_bytes, uint16_t* data_block,
                             uint16_t* commit_block, uint8_t flags, uint8_t /*type*/,
                             uint32_t least_free) {
  // The outputs are set before anything is checked, so every early return leaves them defined as
  // nothing found.
  if (free_bytes != nullptr) *free_bytes = 0;
  if (data_block != nullptr) *data_block = MFM_NO_BLOCK;
  if (commit_block != nullptr) *commit_block = MFM_NO_BLOCK;
  if (context == nullptr || data_block == nullptr || commit_block == nullptr) return;
  if (!TableReady(context)) {
    LogError(kLineBlockRange, kCallFindAlloc, "context check failed.");
    return;
  }
  const uint32_t searched = SearchedBlocks(context);
  MFM_PBT_ENTRY* blocks = context->pbt.blocks;
  MFM_PBT_NOR_ENTRY* nor = context->pbt.nor_blocks;

  // An exact comparison: combined with another flag, this value does not select the first-fit
  // search. That search reserves nothing and leaves commit_block at MFM_NO_BLOCK.
  if (flags == MFM_ALLOC_FIRST_FIT) {
    for (uint32_t b = 0; b < searched; ++b) {
      // At least one page is demanded even when least_free is 0, so a full block is never
      // returned.
      if (blocks[b].free_space >= std::max<uint32_t>(context->geometry.page_size, least_free)) {
        *data_block = static_cast<uint16_t>(b);
        if (free_bytes != nullptr) *free_bytes = blocks[b].free_space;
        return;
      }
    }
    return;
  }

  const uint32_t data_need = (flags & MFM_ALLOC_FILE_INFO) != 0 ? MFM_PBT_FileInfoNeed(context)
                                                                : MFM_PBT_DataNeed(context);
  uint16_t found_data = MFM_NO_BLOCK;
  uint16_t found_commit = MFM_NO_BLOCK;
  for (uint32_t b = 0; b < searched; ++b) {
    const uint32_t room = nor[b].free_hdr_count;
    const auto block = static_cast<uint16_t>(b);
    // The slot is booked first and the space tested again, because one more header can push the
    // header area into another page. With 32-byte headers and 512-byte pages, going from 16 to 17
    // slots raises it from 512 to 1024 bytes and free_space drops by 512.
    if (room >= data_need + MFM_PBT_COMMIT_NEED && blocks[b].free_space >= least_free) {
      ReserveCommitSlot(context, block);
      if (blocks[b].free_space >= least_free) {
        *data_block = *commit_block = block;
        if (free_bytes != nullptr) *free_bytes = blocks[b].free_space;
        return;
      }
      // The commit slot took the room asked for: the block serves as the
      // commit block of another one at most.
      ReleaseCommitSlot(context, block);
    }
    // Without this flag one block has to take both. With it, the first block fit for data and the
    // first other one fit for a commit are remembered, but the walk goes on, as a later block that
    // takes both is preferred.
    if ((flags & MFM_ALLOC_COMMIT_ELSEWHERE) == 0) continue;
    if (found_data == MFM_NO_BLOCK && room >= data_need && blocks[b].free_space >= least_free) {
      found_data = block;
      if (free_bytes != nullptr) *free_bytes = blocks[b].free_space;
    } else if (found_commit == MFM_NO_BLOCK && room >= MFM_PBT_COMMIT_NEED) {
      found_commit = block;
    }
  }
  // A slot is booked only for a complete pair. One of the two outputs may still name a block while
  // the other is MFM_NO_BLOCK, so the caller must check both.
  if (found_data != MFM_NO_BLOCK && found_commit != MFM_NO_BLOCK) {
    ReserveCommitSlot(context, found_commit);
  }
  *data_block = found_data;
  *commit_block = found_commit;
}

// Three outcomes: a block with a free header slot; last_valid_block + 1 when there is none, for
// example 8 after blocks 0 to 7; and MFM_NO_BLOCK without a context or before the last valid block
// is set.
void INT_PBT_FindHeaderBlock(MFM_Context* context, uint16_t* block) {
  if (block == nullptr) return;
  *block = MFM_NO_BLOCK;
  if (context == nullptr || context->last_valid_block == MFM_NO_BLOCK) return;
  const uint32_t searched = TableReady(context) ? SearchedBlocks(context) : 0;
  for (uint32_t b = 0; b < searched; ++b) {
    // The count already leaves out the slot that ends the header list, so a value of 1 is enough
    // for one more header.
    if (context->pbt.nor_blocks[b].free_hdr_count != 0) {
      *block = static_cast<uint16_t>(b);
      return;
    }
  }
  *block = static_cast<uint16_t>(context->last_valid_block + 1u);
}

// Accounts for a commit record once written. Normally its header counts as dead at once, with no
// data area; with mFRAG_FLOAT it goes to replaced_data_space instead and stays out of the dirty
// figures.
void INT_PBT_CommitSpace(MFM_Context* context, uint16_t block, uint8_t link_flags) {
  ChangeRecordsLocked(context, block, kCallCommitSpace, [&](auto* entry, auto*) {
    if ((link_flags & mFRAG_FLOAT) != 0) {
      // The commit record elsewhere must outlive the data it commits.
      entry->replaced_data_space += context->geometry.header_size;
      INT_RECL_StaleSpaceGrew(context);
    } else {
      INT_PBT_UpdateDirtySpace(context, 0, block);
    }
  });
}

// Takes the block out of use for further writes and moves away any standing reservation it held.
// The data already in it keeps its used and dirty figures.
void INT_PBT_SetWriteFailed(MFM_Context* context, uint16_t block) {
  ChangeRecordsLocked(context, block, kCallWriteFailed, [&](auto* entry, auto* nor) {
    // Set before anything else, so that a recomputation of this block from here on yields zero,
    // and the new search at the end sees no free header slots in it.
    entry->write_failed = 1;
    entry->free_space = 0;
    nor->free_hdr_count = 0;
    bool released = false;
    if (context->reserved_file_info_block == block) {
      const uint32_t area = FileInfoArea(context);
      if (entry->reserved_space < area) {
        LogError(kLineWriteFailedSpace, kCallWriteFailed, "reserved_space check failed.");
        return;
      }
      // Tested before either figure is lowered, so a refusal leaves this reservation as it was.
      if (nor->reserved_hdr_count == 0) {
        LogError(kLineWriteFailedHdr, kCallWriteFailed, "reserved_hdr_count check failed.");
        return;
      }
      entry->reserved_space -= area;
      nor->reserved_hdr_count -= 1;
      context->reserved_file_info_block = MFM_NO_BLOCK;
      released = true;
    }
    // When the block held both reservations, the count has already dropped by one above and drops
    // again here, from 2 to 0.
    if (context->commit_block == block) {
      if (nor->reserved_hdr_count == 0) {
        LogError(kLineWriteFailedHdr, kCallWriteFailed, "reserved_hdr_count check failed.");
        return;
      }
      nor->reserved_hdr_count -= 1;
      context->commit_block = MFM_NO_BLOCK;
      released = true;
    }
    // Looks for a new home only if something was given back. The callee takes the PBT lock while
    // this function still holds it, so the lock has to admit a second hold by the same thread.
    if (released) INT_PBT_SetResrvdFileInfoCommitBlock(context);
  });
}
