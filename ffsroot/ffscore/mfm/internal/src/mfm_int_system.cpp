// Data system of the flash file manager.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_system.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_ost.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pbt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_pcm.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_reclaim.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_scan.h"
#include "zt40/src/os_api.h"

namespace {

// Lines named by the data system's error-log messages.
constexpr int kLineSetupHeader = 412;
constexpr int kLineAllocNoContext = 471;
constexpr int kLineAllocNoLink = 476;
constexpr int kLineAllocNoEntry = 481;
constexpr int kLineInfoOffset = 538;
constexpr int kLineUnwrittenSize = 651;
constexpr int kLineWriteSize = 656;
constexpr int kLineHdrNoContext = 712;
constexpr int kLineHdrNoLink = 717;
constexpr int kLineFloatLink = 741;
constexpr int kLineCheckPbt = 752;
constexpr int kLineStatusSuccess = 789;
constexpr int kLineReadNoContext = 861;
constexpr int kLineReadOffset = 873;
constexpr int kLineReadSize = 878;
constexpr int kLineReadNoLink = 903;
constexpr int kLineDeallocNoContext = 951;
constexpr int kLineTruncCheck = 1004;
constexpr int kLineTruncNoContext = 1061;
constexpr int kLineTruncNoEntry = 1066;
constexpr int kLineResizeNoContext = 1093;

constexpr const char* kCallSetup = "allocate_nor_flash_data";
constexpr const char* kCallAlloc = "INT_AllocateFlash";
constexpr const char* kCallAllocHdr = "INT_AllocateFlashHdr";
constexpr const char* kCallRead = "INT_ReadData";
constexpr const char* kCallDealloc = "INT_DeAllocateFlash";
constexpr const char* kCallTruncate = "INT_Truncate";
constexpr const char* kCallResize = "INT_ResizeFile";

// The user's byte 0 is internal offset 48: the file information comes first.
constexpr uint32_t kInfoBytes = MFM_FILE_INFO_SIZE;
// Internal offsets are 32 bits.
constexpr uint64_t kOffsetEnd = 0xFFFFFFFFull;
// The geometry the engine can work with.
constexpr uint32_t kMaxPageSize = 0x8000;
constexpr uint64_t kMaxBlocks = 0xFFFF;

void LogError(int line, const char* call, const char* message) {
  ffs_log_error(MFM_INT_SYSTEM_SOURCE, line, call, message);
}

[[nodiscard]] uint32_t Align(const MFM_Context* context, uint32_t x) {
  return MFM_Align(x, context->geometry.page_size);
}

[[nodiscard]] bool IsPowerOfTwo(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

// log2 of a power of two by five bit tests.
[[nodiscard]] uint8_t BlockShiftOf(uint32_t size) {
  uint8_t shift = 0;
  if ((size & 0xAAAAAAAAu) != 0) shift |= 0x01;
  if ((size & 0xCCCCCCCCu) != 0) shift |= 0x02;
  if ((size & 0xF0F0F0F0u) != 0) shift |= 0x04;
  if ((size & 0xFF00FF00u) != 0) shift |= 0x08;
  if ((size & 0xFFFF0000u) != 0) shift |= 0x10;
  return shift;
}

// log2 of a 16-bit power of two by four bit tests.
[[nodiscard]] uint8_t PageShiftOf(uint16_t size) {
  uint8_t shift = 0;
  if ((size & 0xAAAAu) != 0) shift |= 0x01;
  if ((size & 0xCCCCu) != 0) shift |= 0x02;
  if ((size & 0xF0F0u) != 0) shift |= 0x04;
  if ((size & 0xFF00u) != 0) shift |= 0x08;
  return shift;
}

// Whether the device's geometry can hold a volume (see INT_GeometryInit).
// The block count is taken from the partition itself: the device reports it
// in 16 bits and would wrap a larger one.
[[nodiscard]] bool GeometryUsable(const FFS_Instance* instance, uint32_t number, const FlashDeviceInfo& info,
                    uint64_t page, uint64_t header) {
  if (info.nand != 0) return false;
  const uint64_t block = info.block_size;
  if (!IsPowerOfTwo(block) || !IsPowerOfTwo(page) || page > kMaxPageSize || page > block) {
    return false;
  }
  if (header < MFM_FRAG_HEADER_SIZE || header > kMaxPageSize) return false;
  const uint64_t blocks = instance->partitions[number].size / block;
  if (blocks < 2 || blocks > kMaxBlocks) return false;
  auto align = [page](uint64_t x) { return (x + page - 1) / page * page; };
  // Bytes of a block that can hold data, and the capacity the statistics
  // report for an empty volume: every block but the spare, less the
  // file-information and commit reservations and a page.
  const int64_t usable = static_cast<int64_t>(block) - static_cast<int64_t>(align(3 * header));
  const int64_t reservations = static_cast<int64_t>(page + align(MFM_FILE_INFO_SIZE));
  const int64_t capacity =
      static_cast<int64_t>(blocks - 1) * usable - reservations - static_cast<int64_t>(page);
  return usable > 0 && capacity > 0;
}

void EncodeDescriptor(const MFM_FragDesc* descriptor, uint8_t out[MFM_FRAG_HEADER_SIZE]) {
  const MFM_FragHeader header = {descriptor->file_id, descriptor->edit_num,
                                 MFM_FragTypeSize(descriptor->type, descriptor->size),
                                 descriptor->offset};
  MFM_EncodeFragHeader(&header, out);
}

// A descriptor as the data system starts it: every byte 0xFF, no data.
MFM_FragDesc FreshDescriptor() {
  MFM_FragDesc descriptor;
  OS_MemSet(&descriptor, 0xFF, sizeof(descriptor));
  descriptor.data = nullptr;
  descriptor.hole = 0;
  return descriptor;
}

// A block that allocation may use: 0 .. last_valid_block.
[[nodiscard]] bool Usable(const MFM_Context* context, uint16_t block) {
  return context->last_valid_block != MFM_NO_BLOCK && block <= context->last_valid_block;
}

[[nodiscard]] uint16_t BlockOf(const MFM_Context* context, uint32_t address) {
  return mMFM_BLOCK_OF(context, address);
}

// Takes one reserved header slot of a block for a record about to be
// written there. Under the PBT lock.
[[nodiscard]] uint32_t TakeReservedSlot(MFM_Context* context, uint16_t block) {
  if (context->pbt.nor_blocks == nullptr || block >= context->geometry.MFM_BlockCount ||
      context->pbt.nor_blocks[block].reserved_hdr_count == 0) {
    LogError(kLineCheckPbt, kCallAllocHdr, "Check physical block table");
    return MFM_ERR_CONSISTENCY;
  }
  context->pbt.nor_blocks[block].reserved_hdr_count -= 1;
  return MFM_OK;
}

// The commit link of (file_id, edit_num): the list is sorted, so reaching a
// larger pair or its end means there is none. Under the DLT lock.
const MFM_COMMIT_LINK* FindCommitLink(const MFM_Context* context, uint32_t file_id,
                                      uint32_t edit_num) {
  for (const MFM_COMMIT_LINK* node = context->dlt.commit_links; node != nullptr;
       node = node->next) {
    if (node->id > file_id || (node->id == file_id && node->edit_num > edit_num)) return nullptr;
    if (node->id == file_id && node->edit_num == edit_num) return node;
  }
  return nullptr;
}

// Partition address of header slot `slot` of `block`.
[[nodiscard]] uint32_t HeaderAddress(const MFM_Context* context, uint16_t block, uint16_t slot) {
  return mMFM_BLOCK_ADDRESS(context, block) + uint32_t{slot} * context->geometry.header_size +
         context->geometry.first_header_offset;
}

// A fragment written valid at once whose header or data was cut: until its
// header has lost the valid flag, nothing more may be programmed on the
// volume (a commit record written next would commit the file with it).
struct Retraction {
  const MFM_Context* context;
  uint32_t address;  // of the fragment header
  uint32_t file_id;
  uint32_t edit_num;
};
std::mutex g_retraction_lock;
std::vector<Retraction> g_retractions;

// Takes back the valid flag of the fragment header at `address` while it
// still is the record of (file_id, edit_num): the next mount drops a data
// record that is neither valid nor committed. Only that one bit is cleared,
// whatever state the header was left in, so a header still being written
// stays dead. 0 when the header no longer says valid (or is another record
// now: its block was reclaimed); the device's error when it did not answer.
[[nodiscard]] uint32_t RetractValidFlag(FFS_Instance* instance, MFM_Context* context, const Retraction& r) {
  const uint32_t partition = context->geometry.partition;
  uint8_t bytes[MFM_FRAG_HEADER_SIZE];
  const uint32_t status =
      FlashDevRead(instance, partition, bytes, r.address, MFM_FRAG_HEADER_SIZE);
  if (status != FLASH_DEV_OK) return status;
  MFM_FragHeader header;
  MFM_DecodeFragHeader(bytes, &header);
  uint8_t type = bytes[MFM_FH_TYPE];
  if (header.file_id != r.file_id || header.edit_num != r.edit_num ||
      (type & mFRAG_VALID) == 0) {
    return MFM_OK;
  }
  type = static_cast<uint8_t>(type & ~mFRAG_VALID);
  return FlashDevWrite(instance, partition, &type, uint64_t{r.address} + MFM_FH_TYPE, 1);
}

// Retracts at once, or keeps the retraction for the next program.
void Retract(FFS_Instance* instance, MFM_Context* context, const Retraction& r) {
  if (RetractValidFlag(instance, context, r) == MFM_OK) return;
  std::lock_guard<std::mutex> hold(g_retraction_lock);
  g_retractions.push_back(r);
}

// Carries out the retractions kept for the volume. 0, or the device's
// error when one of them still cannot be written.
[[nodiscard]] uint32_t FlushRetractions(FFS_Instance* instance, MFM_Context* context) {
  std::lock_guard<std::mutex> hold(g_retraction_lock);
  for (auto r = g_retractions.begin(); r != g_retractions.end();) {
    if (r->context != context) {
      ++r;
      continue;
    }
    const uint32_t status = RetractValidFlag(instance, context, *r);
    if (status != MFM_OK) return status;
    r = g_retractions.erase(r);
  }
  return MFM_OK;
}

// A mount reads the volume afresh: what was kept for it before is void.
void ForgetRetractions(const MFM_Context* context) {
  std::lock_guard<std::mutex> hold(g_retraction_lock);
  std::erase_if(g_retractions, [context](const Retraction& r) { return r.context == context; });
}

}  // namespace

// ---- geometry ----

uint32_t INT_GeometryInit(FFS_Instance* instance, MFM_Context* context, const char* name) {
  if (context == nullptr) return MFM_ERR_ARGUMENT;
  uint32_t number = 0;
  FlashDeviceInfo info{};
  const uint32_t status = FlashDevOpen(instance, name, &number, &info);
  if (status != FLASH_DEV_OK) return status;
  const uint32_t page = info.page_size != 0 ? info.page_size : MFM_PAGE_SIZE_UNREPORTED;
  const uint64_t header = info.extra_header_size_2 != 0
                              ? uint64_t{info.extra_header_size_1} + info.extra_header_size_2
                              : MFM_HEADER_SIZE;
  if (!GeometryUsable(instance, number, info, page, header)) {
    // Closing the partition just opened cannot fail (only a number out of
    // range does); the refusal is what is answered.
    (void)FlashDevClose(instance, number);
    return MFM_ERR_NOT_PREPARED;
  }
  ForgetRetractions(context);
  MFM_Geometry& g = context->geometry;
  g.partition = number;
  g.MFM_BlockCount = info.block_count;
  g.flash_kind = info.nand;
  g.MFM_BlockSize = info.block_size;
  g.block_shift = BlockShiftOf(info.block_size);
  g.page_size = static_cast<uint16_t>(page);
  g.page_shift = PageShiftOf(g.page_size);
  g.MFM_GoodBlockCount = info.block_count;
  g.nand_size_1 = 0;
  g.nand_size_2 = 0;
  g.header_size = static_cast<uint16_t>(header);
  g.first_header_offset = static_cast<uint16_t>(header);
  return MFM_OK;
}

// ---- writing ----

uint32_t INT_WriteHdr(FFS_Instance* instance, MFM_Context* context, MFM_FragDesc* descriptor,
                      uint32_t address) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  if (descriptor == nullptr) return MFM_ERR_MISSING;
  const uint32_t partition = context->geometry.partition;
  uint8_t bytes[MFM_FRAG_HEADER_SIZE];

  descriptor->type = MFM_FragTypeWriting(descriptor->type);
  EncodeDescriptor(descriptor, bytes);
  const uint32_t status = FlashDevWrite(instance, partition, bytes, address, MFM_FRAG_HEADER_SIZE);
  if (status != FLASH_DEV_OK) return status;

  descriptor->type = MFM_FragTypeWritten(descriptor->type);
  EncodeDescriptor(descriptor, bytes);
  return FlashDevWrite(instance, partition, bytes, address, MFM_FRAG_HEADER_SIZE);
}

uint32_t allocate_nor_flash_data(FFS_Instance* instance, MFM_Context* context,
                                 MFM_FragDesc* descriptor, uint16_t* slot) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  const MFM_Geometry& g = context->geometry;
  const uint16_t block = descriptor != nullptr ? descriptor->block : MFM_NO_BLOCK;
  const MFM_PBT_ENTRY* record = context->pbt.blocks != nullptr && block < g.MFM_BlockCount
                                    ? &context->pbt.blocks[block]
                                    : nullptr;
  const uint64_t need =
      record != nullptr ? uint64_t{Align(context, descriptor->size)} + record->used_space : 0;
  if (record == nullptr || need > g.MFM_BlockSize) {
    LogError(kLineSetupHeader, kCallSetup, "Failed to setup data fragment header");
    // Releasing a lock this call holds cannot fail.
    (void)MFM_Unlock(&context->pbt_lock);
    return MFM_ERR_CONSISTENCY;
  }
  const uint64_t end = (uint64_t{block} + 1) << g.block_shift;
  descriptor->data_addr = static_cast<uint32_t>(end - need);
  const uint16_t header_slot = record->hdr_count;
  INT_PBT_AddHeader(context, descriptor->size, block, true);
  // Releasing a lock this call holds cannot fail.
  (void)MFM_Unlock(&context->pbt_lock);
  if (slot != nullptr) *slot = header_slot;

  const uint32_t header_address = HeaderAddress(context, block, header_slot);
  uint32_t status = FlushRetractions(instance, context);
  const bool header_written = status == MFM_OK;
  if (header_written) status = INT_WriteHdr(instance, context, descriptor, header_address);
  if (status == MFM_OK && descriptor->data != nullptr && descriptor->hole < descriptor->size) {
    status = FlashDevWrite(instance, g.partition, descriptor->data,
                           uint64_t{descriptor->data_addr} + descriptor->hole,
                           descriptor->size - descriptor->hole);
  }
  if (status != MFM_OK) {
    // A fragment written valid at once would be taken whole by the next
    // mount although its header or data was cut.
    if (header_written && (descriptor->type & mFRAG_VALID) != 0) {
      Retract(instance, context,
              {context, header_address, descriptor->file_id, descriptor->edit_num});
    }
    // The block's header list or data areas may no longer read back as the
    // table counts them: nothing more goes into it before the next mount.
    INT_PBT_SetWriteFailed(context, block);
  }
  return status;
}

namespace {

// A fragment whose data did not land after its header did: the header is a
// record of the file on flash all the same, which a reclaim or the next
// mount will meet. It is counted as the file's (an information record in
// its information count, data as stale bytes) and its area as dead, as if
// its link had been made and dropped. A header that never completed takes
// no data area and is no record. Under the data lock.
void CountFailedRecord(FFS_Instance* instance, MFM_Context* context, MFM_DLT_ENTRY* entry,
                       const MFM_FragDesc& descriptor, uint16_t slot) {
  uint8_t bytes[MFM_FRAG_HEADER_SIZE];
  if (FlashDevRead(instance, context->geometry.partition, bytes,
                   HeaderAddress(context, descriptor.block, slot), MFM_FRAG_HEADER_SIZE) !=
      FLASH_DEV_OK) {
    return;
  }
  MFM_FragHeader header;
  MFM_DecodeFragHeader(bytes, &header);
  const uint8_t type = MFM_FragTypeOf(header.type_size);
  const uint8_t kind = MFM_FragKindOf(descriptor.type);
  if (header.file_id != descriptor.file_id || header.edit_num != descriptor.edit_num ||
      MFM_FragKindOf(type) != kind || MFM_FragSizeOf(header.type_size) != descriptor.size ||
      MFM_FragWriteStateOf(type) == MFM_FRAG_INCOMPLETE) {
    return;
  }
  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return;
    if (kind == mFRAG_INFO) {
      entry->file_info_cnt += 1;
    } else {
      entry->ibc += descriptor.size;
    }
  }
  MFM_LockHold pbt(&context->pbt_lock);
  if (pbt.held()) INT_PBT_UpdateDirtySpace(context, descriptor.size, descriptor.block);
}

}  // namespace

// A device failure inside an edit, or at its commit record: the fragments
// of the edit already placed lose their valid flag on flash (a failed one
// has lost it already) and leave the chain, and the edit number is used up,
// so that no later edit (nor its commit record) can claim what this one
// left on flash. Under the data lock.
void INT_AbandonEdit(FFS_Instance* instance, MFM_Context* context, MFM_DLT_ENTRY* entry,
                     uint32_t edit) {
  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return;
    if (!MFM_DLT_IsClaimed(entry->head_link)) {
      for (const MFM_LINK* l = entry->head_link; l != nullptr; l = l->next) {
        const uint8_t kind = MFM_FragKindOf(l->flags);
        if (l->edit_num != edit || (kind != mFRAG_DATA && kind != mFRAG_INFO)) continue;
        Retract(instance, context,
                {context, HeaderAddress(context, BlockOf(context, l->frag_addr), l->hdr_index),
                 entry->file_id, edit});
      }
    }
    entry->edit_num = std::max(entry->edit_num, edit + 1);
  }
  INT_DLT_RemoveEdit(context, edit, entry);
}

uint32_t INT_AllocateFlash(FFS_Instance* instance, MFM_Context* context, MFM_LINK** first_link,
                           uint32_t* written, const uint8_t* data, uint32_t offset, uint32_t length,
                           MFM_DLT_ENTRY* entry, uint8_t mode, uint8_t kind,
                           bool one_fragment) {
  if (context == nullptr) {
    LogError(kLineAllocNoContext, kCallAlloc, "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if (first_link == nullptr) {
    LogError(kLineAllocNoLink, kCallAlloc, "MFM_LINK is NULL");
    return MFM_ERR_MISSING;
  }
  *first_link = nullptr;
  uint32_t unused = 0;
  if (written == nullptr) written = &unused;
  *written = 0;
  if (entry == nullptr) {
    LogError(kLineAllocNoEntry, kCallAlloc, "dlt_entry_ptr is NULL");
    return MFM_ERR_MISSING;
  }
  if ((kind != mFRAG_DATA && kind != mFRAG_INFO) || uint64_t{offset} + length > kOffsetEnd ||
      (one_fragment && (kind != mFRAG_DATA || length > MFM_FRAG_SIZE_MASK))) {
    return MFM_ERR_ARGUMENT;
  }
  uint32_t size;
  uint32_t edit;
  uint32_t file_id;
  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    size = entry->total_size;
    edit = entry->edit_num;
    file_id = entry->file_id;
  }
  // No newer edit number left (records of the file carry the highest one):
  // a write with an older one would be shadowed by them.
  if (edit == MFM_EDIT_NUM_DELETE) return MFM_ERR_DAMAGED;

  // A write beyond the end of file first covers the gap from the old end:
  // the leading bytes of the first fragments, left erased.
  uint32_t hole = 0;
  uint32_t cur = offset;
  uint32_t remaining = length;
  if (offset > size) {
    if (one_fragment) return MFM_ERR_ARGUMENT;
    hole = offset - size;
    remaining = length + hole;
    cur = size;
  }
  if (remaining == 0) {
    *written = length;
    return MFM_OK;
  }
  const uint8_t base_mode = kind == mFRAG_INFO ? MFM_ALLOC_FILE_INFO : MFM_ALLOC_DATA;
  const uint8_t* source = data;
  bool placed_any = false;

  // The volume filled before the end: the caller's bytes placed so far stay
  // and are reported; when none were (only hole bytes, or nothing), the edit
  // goes. Any other failure (a device error in a reclaim, memory) gives the
  // edit up as a failed fragment write does: what it placed goes dead, and
  // nothing is reported written. Called with no lock held. When the data
  // lock can no longer be had (its slot went away with the volume), the
  // edit is left as the next mount finds it: nothing is changed unlocked.
  auto fail = [&](uint32_t status) {
    if (status == MFM_ERR_VOLUME_FULL && length > remaining) {
      *written = length - remaining;
    } else {
      *written = 0;
      if (*first_link != nullptr) {
        if (status == MFM_ERR_VOLUME_FULL) {
          INT_DLT_RemoveEdit(context, edit, entry);
        } else {
          MFM_LockHold data(&context->data_lock);
          if (data.held()) INT_AbandonEdit(instance, context, entry, edit);
        }
        *first_link = nullptr;
      }
    }
    return status;
  };

  for (;;) {
    uint32_t status = MFM_OK;
    uint32_t max =
        one_fragment ? remaining : INT_DLT_CalcMaxWriteSize(context, remaining, cur, entry, &status);
    if (status != MFM_OK) return fail(status);
    while (max > 0) {
      MFM_LINK* link = INT_DLT_NewLink();
      if (link == nullptr) return fail(MFM_ERR_NO_MEMORY);
      status = MFM_Lock(&context->data_lock);
      if (status != MFM_OK) {
        INT_DLT_FreeLink(link);
        return fail(status);
      }
      status = MFM_Lock(&context->pbt_lock);
      if (status != MFM_OK) {
        // Releasing a lock this call holds cannot fail.
        (void)MFM_Unlock(&context->data_lock);
        INT_DLT_FreeLink(link);
        return fail(status);
      }
      // Gives up both locks and the link not yet handed to the table.
      auto abandon = [&](uint32_t failure) {
        // Releasing the two locks this call holds cannot fail.
        (void)MFM_Unlock(&context->pbt_lock);
        (void)MFM_Unlock(&context->data_lock);
        INT_DLT_FreeLink(link);
        return fail(failure);
      };

      uint8_t alloc_mode = base_mode;
      if (kind == mFRAG_INFO) {
        if (offset != 0) {
          LogError(kLineInfoOffset, kCallAlloc, "File offset should be zero");
          return abandon(MFM_ERR_CONSISTENCY);
        }
      } else if (placed_any || ((mode & MFM_MODE_COMMIT_EACH_WRITE) == 0 && offset != 0)) {
        alloc_mode = MFM_ALLOC_FIRST_FIT;
      }

      // Search for a block (and, unless first fit, the block of the commit
      // record); reclaim when none has room.
      uint32_t free_bytes = 0;
      uint16_t block = MFM_NO_BLOCK;
      uint16_t commit = MFM_NO_BLOCK;
      constexpr uint32_t kMaxCompactions = 32;
      const uint32_t kCompactionGain = 2 * context->geometry.page_size;
      uint32_t compactions = 0;
      for (;;) {
        INT_PBT_FindAllocBlocks(context, &free_bytes, &block, &commit, alloc_mode, kind,
                                one_fragment ? remaining : 0);
        if (Usable(context, block) &&
            (alloc_mode == MFM_ALLOC_FIRST_FIT || Usable(context, commit))) {
          break;
        }
        status = INT_DataInit(instance, context, 0);
        if (status != MFM_OK) return abandon(status);
        if (kind == mFRAG_INFO && (mode & MFM_MODE_COMMIT_EACH_WRITE) != 0 &&
            context->reserved_file_info_block != MFM_NO_BLOCK &&
            context->commit_block != MFM_NO_BLOCK) {
          // A rewrite of a file's information always finds the room kept
          // for it.
          block = INT_PBT_GetReservedFileInfo(context);
          commit = INT_PBT_GetCommitBlock(context);
          free_bytes = Align(context, MFM_FILE_INFO_SIZE);
          break;
        }
        if (Usable(context, block) && (alloc_mode & MFM_ALLOC_COMMIT_ELSEWHERE) != 0 &&
            context->commit_block != MFM_NO_BLOCK) {
          // Room for the data but none for its commit record: the commit
          // goes into the slot kept in the commit block.
          commit = INT_PBT_GetCommitBlock(context);
          if (Usable(context, commit)) break;
        }
        block = MFM_NO_BLOCK;
        INT_RECL_SetWriter(context, file_id, true);
        status = INT_ReclaimForSpace(instance, context, MFM_RECLAIM_FOR_DATA);
        INT_RECL_SetWriter(context, file_id, false);
        if (status == MFM_OK) {
          if (alloc_mode != MFM_ALLOC_FIRST_FIT) alloc_mode |= MFM_ALLOC_COMMIT_ELSEWHERE;
          // Space wasted by small fragments is won back while the reclaim
          // left room to rewrite them in, before it runs out altogether.
          if (compactions < kMaxCompactions) {
            compactions += 1;
            status = INT_RECL_Compact(instance, context, file_id, kCompactionGain);
            if (status != MFM_OK && status != MFM_ERR_VOLUME_FULL) return abandon(status);
          }
          continue;
        }
        if (alloc_mode == MFM_ALLOC_FIRST_FIT || (alloc_mode & MFM_ALLOC_COMMIT_ELSEWHERE) != 0) {
          // No reclaim gains room: rewriting the run of small fragments that
          // wastes the most gives replaced space the next reclaim frees.
          // Each compaction gains room; the count bounds the loop all the
          // same.
          if (status == MFM_ERR_VOLUME_FULL && compactions < kMaxCompactions) {
            compactions += 1;
            status = INT_RECL_Compact(instance, context, file_id, 1);
            if (status == MFM_OK) continue;
            if (status == MFM_ERR_VOLUME_FULL) compactions = kMaxCompactions;
          }
          return abandon(status);
        }
        alloc_mode |= MFM_ALLOC_COMMIT_ELSEWHERE;
      }

      MFM_FragDesc descriptor = FreshDescriptor();
      descriptor.file_id = file_id;
      descriptor.edit_num = edit;
      descriptor.offset = cur;
      descriptor.size = std::min({free_bytes, max, MFM_FRAG_SIZE_MASK});
      descriptor.data = source;
      descriptor.hole = hole;
      descriptor.block = block;
      if (alloc_mode == MFM_ALLOC_FIRST_FIT) {
        descriptor.type = kind | mFRAG_VALID;
      } else if (commit == block) {
        descriptor.type = kind | mFRAG_COMMIT_REQ;
      } else {
        descriptor.type = kind | mFRAG_COMMIT_REQ | mFRAG_FLOAT;
      }
      if (descriptor.size == 0 || (one_fragment && descriptor.size != remaining)) {
        LogError(kLineWriteSize, kCallAlloc, "Write size not valid");
        return abandon(MFM_ERR_CONSISTENCY);
      }

      uint16_t slot = 0;
      status = allocate_nor_flash_data(instance, context, &descriptor, &slot);  // PBT lock released
      if (status != MFM_OK) {
        INT_DLT_FreeLink(link);
        CountFailedRecord(instance, context, entry, descriptor, slot);
        INT_AbandonEdit(instance, context, entry, edit);
        // Releasing a lock this call holds cannot fail.
        (void)MFM_Unlock(&context->data_lock);
        *first_link = nullptr;
        *written = 0;
        return status;
      }
      if ((descriptor.type & mFRAG_FLOAT) != 0) {
        auto* node = static_cast<MFM_COMMIT_LINK*>(OS_Malloc(sizeof(MFM_COMMIT_LINK)));
        if (node == nullptr) {
          // Releasing a lock this call holds cannot fail.
          (void)MFM_Unlock(&context->data_lock);
          INT_DLT_FreeLink(link);
          *written = length > remaining ? length - remaining : 0;
          return MFM_ERR_NO_MEMORY;
        }
        OS_MemSet(node, 0, sizeof(*node));
        node->id = file_id;
        node->edit_num = edit;
        node->commit_block = commit;
        node->data_block = block;
        node->validated = 0;
        // Fails only without the DLT lock, and then the append just below
        // fails too and is answered.
        (void)INT_DLT_AddCommitLink(context, node);
      }
      {
        MFM_LockHold dlt(&context->dlt_lock);
        status = dlt.held()
                     ? INT_DLT_AppendLink(context, link, &descriptor, descriptor.data_addr, slot)
                     : dlt.status();
        if (status == MFM_OK && *first_link == nullptr) {
          // The edit's first link waits (pending) until the caller commits
          // or validates the edit.
          *first_link = link;
          link->flags = static_cast<uint8_t>((link->flags & ~0x03) | mFRAG_COMMIT_REQ);
        }
      }
      // Releasing a lock this call holds cannot fail.
      (void)MFM_Unlock(&context->data_lock);
      if (status != MFM_OK) {
        INT_DLT_FreeLink(link);
        *written = length > remaining ? length - remaining : 0;
        return status;
      }
      placed_any = true;

      const uint32_t placed = descriptor.size;
      if (placed > remaining) {
        LogError(kLineUnwrittenSize, kCallAlloc, "Unwritten size not valid");
        return MFM_ERR_CONSISTENCY;
      }
      if (placed > max) {
        LogError(kLineWriteSize, kCallAlloc, "Write size not valid");
        return MFM_ERR_CONSISTENCY;
      }
      remaining -= placed;
      max -= placed;
      if (remaining == 0) {
        *written = length;
        return MFM_OK;
      }
      cur += placed;
      if (placed <= hole) {
        hole -= placed;
      } else {
        if (source != nullptr) source += placed - hole;
        hole = 0;
      }
    }
  }
}

uint32_t INT_AllocateFlashHdr(FFS_Instance* instance, MFM_Context* context, MFM_LINK* link,
                              uint32_t file_id, uint8_t kind) {
  if (context == nullptr) {
    LogError(kLineHdrNoContext, kCallAllocHdr, "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if (link == nullptr || MFM_DLT_IsClaimed(link)) {
    LogError(kLineHdrNoLink, kCallAllocHdr, "link_ptr is NULL");
    return MFM_ERR_MISSING;
  }
  if (kind != mFRAG_COMMIT && kind != mFRAG_DELETE && kind != mFRAG_TRUNCATE) {
    return MFM_ERR_ARGUMENT;
  }
  MFM_FragDesc descriptor = FreshDescriptor();
  descriptor.file_id = file_id;
  descriptor.size = 0;
  MFM_LINK* created = nullptr;  // the delete record's link, made here
  uint16_t block = MFM_NO_BLOCK;

  if (kind == mFRAG_COMMIT) {
    descriptor.edit_num = link->edit_num;
    descriptor.offset = MFM_OFFSET_NONE;
    if ((link->flags & mFRAG_FLOAT) != 0) {
      MFM_LockHold dlt(&context->dlt_lock);
      if (!dlt.held()) return dlt.status();
      const MFM_COMMIT_LINK* node = FindCommitLink(context, file_id, link->edit_num);
      if (node == nullptr) {
        LogError(kLineFloatLink, kCallAllocHdr, "Float link check failed");
        return MFM_ERR_MISSING;
      }
      block = node->commit_block;
      descriptor.type = mFRAG_COMMIT | mFRAG_FLOAT;
    } else {
      block = BlockOf(context, link->frag_addr);
      descriptor.type = mFRAG_COMMIT;
    }
    const uint32_t status = MFM_Lock(&context->pbt_lock);
    if (status != MFM_OK) return status;
    const uint32_t taken = TakeReservedSlot(context, block);
    if (taken != MFM_OK) {
      // Releasing a lock this call holds cannot fail.
      (void)MFM_Unlock(&context->pbt_lock);
      return taken;
    }
  } else {
    if (kind == mFRAG_DELETE) {
      created = INT_DLT_NewLink();
      if (created == nullptr) return MFM_ERR_NO_MEMORY;
      link = created;
      descriptor.edit_num = MFM_EDIT_NUM_DELETE;
      descriptor.offset = MFM_OFFSET_NONE;
      descriptor.type = mFRAG_DELETE;
    } else {
      descriptor.edit_num = link->edit_num;
      descriptor.offset = link->offset;
      descriptor.type = mFRAG_TRUNCATE;
    }
    uint32_t status = MFM_Lock(&context->pbt_lock);
    if (status != MFM_OK) {
      INT_DLT_FreeLink(created);
      return status;
    }
    auto give_up = [&](uint32_t failure) {
      // Releasing a lock this call holds cannot fail.
      (void)MFM_Unlock(&context->pbt_lock);
      INT_DLT_FreeLink(created);
      return failure;
    };
    // The lowest block with a free header slot, else the commit block's
    // reserved slot, else room made by a reclaim.
    INT_PBT_FindHeaderBlock(context, &block);
    while (!Usable(context, block)) {
      status = INT_DataInit(instance, context, 0);
      if (status != MFM_OK) return give_up(status);
      const uint16_t commit = INT_PBT_GetCommitBlock(context);
      if (Usable(context, commit)) {
        status = TakeReservedSlot(context, commit);
        if (status != MFM_OK) return give_up(status);
        block = commit;
        break;
      }
      status = INT_ReclaimForSpace(instance, context, MFM_RECLAIM_FOR_HEADER);
      if (status == MFM_ERR_VOLUME_FULL) {
        LogError(kLineStatusSuccess, kCallAllocHdr, "FFS_StatusSuccess not expected");
        return give_up(MFM_ERR_CONSISTENCY);
      }
      if (status != MFM_OK) return give_up(status);
      INT_PBT_FindHeaderBlock(context, &block);
    }
  }

  descriptor.block = block;
  uint16_t slot = 0;
  uint32_t status = allocate_nor_flash_data(instance, context, &descriptor, &slot);
  if (status != MFM_OK) {
    if (kind == mFRAG_COMMIT) {
      MFM_LockHold pbt(&context->pbt_lock);
      if (pbt.held()) context->pbt.nor_blocks[block].reserved_hdr_count += 1;
    }
    INT_DLT_FreeLink(created);
    return status;
  }
  if (kind == mFRAG_COMMIT) return MFM_OK;
  // A truncate record waits in memory until its cut is applied.
  if (kind == mFRAG_TRUNCATE) descriptor.type |= mFRAG_COMMIT_REQ;
  status = INT_DLT_AppendLink(context, link, &descriptor, mMFM_BLOCK_ADDRESS(context, block), slot);
  if (status != MFM_OK) INT_DLT_FreeLink(created);
  return status;
}

uint32_t INT_ReclaimForSpace(FFS_Instance* instance, MFM_Context* context, uint8_t mode) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  // Releasing the two locks the calling writer holds cannot fail.
  (void)MFM_Unlock(&context->pbt_lock);
  (void)MFM_Unlock(&context->data_lock);
  uint16_t victim = MFM_NO_BLOCK;
  uint32_t status = INT_RECL_SelectBlock(
      context, &victim,
      mode == MFM_RECLAIM_FOR_DATA ? MFM_RECL_SELECT_DATA : MFM_RECL_SELECT_HEADER);
  if (status == MFM_ERR_NO_RECLAIM) {
    status = MFM_ERR_VOLUME_FULL;
  } else if (status == MFM_OK) {
    status = INT_RECL_ReclaimBlock(instance, context, victim, 0);
  }
  const uint32_t data = MFM_Lock(&context->data_lock);
  const uint32_t pbt = MFM_Lock(&context->pbt_lock);
  if (status != MFM_OK) return status;
  return data != MFM_OK ? data : pbt;
}

// ---- reading ----

uint32_t INT_ReadData(FFS_Instance* instance, MFM_Context* context, uint8_t* buffer,
                      MFM_LINK** cursor, uint32_t* cursor_start, uint32_t* read, uint32_t count,
                      uint32_t offset) {
  if (context == nullptr) {
    LogError(kLineReadNoContext, kCallRead, "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if (cursor == nullptr || cursor_start == nullptr || read == nullptr) return MFM_ERR_MISSING;
  *read = 0;
  if (count == 0) return MFM_OK;
  if (buffer == nullptr) return MFM_ERR_MISSING;
  MFM_LINK* link = *cursor;
  uint64_t start = *cursor_start;
  uint64_t at = offset;
  if (link == nullptr || MFM_DLT_IsClaimed(link)) {
    LogError(kLineReadNoLink, kCallRead, "link_ptr is NULL");
    return MFM_ERR_CONSISTENCY;
  }
  for (;;) {
    if (at < start) {
      LogError(kLineReadOffset, kCallRead, "Invalid file offset");
      return MFM_ERR_CONSISTENCY;
    }
    if (at > start + link->size) {
      LogError(kLineReadSize, kCallRead, "Invalid fragment size");
      return MFM_ERR_CONSISTENCY;
    }
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(start + link->size - at, count));
    if (n != 0) {
      const uint32_t status = FlashDevRead(instance, context->geometry.partition, buffer + *read,
                                           link->data_addr + (at - start), n);
      if (status != FLASH_DEV_OK) return status;
    }
    count -= n;
    *read += n;
    if (count == 0) {
      *cursor = link;
      *cursor_start = static_cast<uint32_t>(start);
      return MFM_OK;
    }
    at += n;
    start += link->size;
    link = link->next;
    while (link != nullptr && link->size == 0) link = link->next;
    if (link == nullptr) {
      LogError(kLineReadNoLink, kCallRead, "link_ptr is NULL");
      return MFM_ERR_CONSISTENCY;
    }
  }
}

uint32_t INT_ReadInfo(FFS_Instance* instance, MFM_Context* context, uint8_t* buffer,
                      MFM_DLT_ENTRY* entry, uint16_t offset, uint16_t count) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  const MFM_LINK* head = entry != nullptr ? MFM_DLT_FirstLink(entry) : nullptr;
  if (head == nullptr || buffer == nullptr) return MFM_ERR_MISSING;
  return FlashDevRead(instance, context->geometry.partition, buffer,
                      uint64_t{head->data_addr} + offset, count);
}

// ---- deleting, truncating, resizing ----

uint32_t INT_DeAllocateFlash(FFS_Instance* instance, MFM_Context* context, MFM_DLT_ENTRY* entry,
                             uint8_t mode) {
  if (context == nullptr) {
    LogError(kLineDeallocNoContext, kCallDealloc, "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if (entry == nullptr) return MFM_ERR_MISSING;
  if (mode == MFM_DEALLOC_WRITE_DELETE) {
    MFM_LockHold data(&context->data_lock);
    if (!data.held()) return data.status();
    const uint32_t status = INT_AllocateFlashHdr(instance, context, MFM_DLT_FirstLink(entry),
                                                 entry->file_id, mFRAG_DELETE);
    if (status != MFM_OK) return status;
  }

  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  // The chain is released from its head. r is the running internal offset
  // of the bases and d the fragment of the base that covers it: an overlay
  // of another fragment gives back the replaced bytes it held in that
  // base's block (run time only; at mount nothing was charged yet).
  uint64_t r = 0;
  uint32_t d = 0;
  MFM_LINK* delete_link = nullptr;
  MFM_LINK* link;
  while ((link = MFM_DLT_FirstLink(entry)) != nullptr) {
    const uint8_t link_kind = MFM_FragKindOf(link->flags);
    if (link_kind == mFRAG_DELETE && delete_link == nullptr) {
      entry->head_link = link->next;
      if (entry->end_link == link) entry->end_link = nullptr;
      link->next = nullptr;
      delete_link = link;
      continue;
    }
    if ((link_kind == mFRAG_DATA || link_kind == mFRAG_INFO) && link->offset == r) {
      d = link->frag_addr;
      r += link->orig_size;
    }
    const bool cross = mode == MFM_DEALLOC_WRITE_DELETE && link->frag_addr != d;
    const uint32_t status = INT_DLT_DeleteLink(context, link, &entry->head_link, entry,
                                               BlockOf(context, d), cross, MFM_NO_BLOCK);
    if (status != MFM_OK) {
      if (delete_link != nullptr) INT_DLT_FreeLink(delete_link);
      return status;
    }
  }

  if (mode != MFM_DEALLOC_TABLES_ONLY && entry->trunc_link != nullptr &&
      entry->trunc_link->next != nullptr) {
    LogError(kLineTruncCheck, kCallDealloc, "Failed to check truncate link");
    if (delete_link != nullptr) INT_DLT_FreeLink(delete_link);
    return MFM_ERR_CONSISTENCY;
  }
  while (entry->trunc_link != nullptr) {
    MFM_LINK* trunc = entry->trunc_link;
    entry->trunc_link = trunc->next;
    // A truncate-list link is always of the truncate kind and the PBT lock
    // is there: this cannot fail, and the link is off the list.
    (void)INT_DLT_DeleteTruncateLink(context, trunc);
  }

  entry->ibc = 0;
  INT_DLT_PlrWipList_RemoveFile(context, entry->file_id);
  const uint16_t info_count = entry->file_info_cnt;
  const uint32_t file_id = entry->file_id;
  OS_MemSet(entry, 0, sizeof(*entry));

  if (delete_link != nullptr) {
    if (info_count == 0) {
      // No information record of the file is left: the delete record has
      // nothing more to hide.
      {
        MFM_LockHold pbt(&context->pbt_lock);
        if (pbt.held()) {
          INT_PBT_UpdateDirtySpace(context, delete_link->size,
                                   BlockOf(context, delete_link->frag_addr));
        }
      }
      INT_DLT_FreeLink(delete_link);
    } else {
      // The entry lives on until reclaim has removed the file's
      // information records.
      entry->head_link = delete_link;
      entry->end_link = delete_link;
      entry->file_id = file_id;
      entry->file_info_cnt = info_count;
    }
  }
  return MFM_OK;
}

uint32_t INT_Truncate(FFS_Instance* instance, MFM_Context* context, MFM_DLT_ENTRY* entry,
                      uint32_t new_size, uint8_t kind) {
  if (context == nullptr) {
    LogError(kLineTruncNoContext, kCallTruncate, "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if (entry == nullptr) {
    LogError(kLineTruncNoEntry, kCallTruncate, "dlt_entry_ptr is NULL");
    return MFM_ERR_MISSING;
  }
  MFM_LINK* link = INT_DLT_NewLink();
  if (link == nullptr) return MFM_ERR_NO_MEMORY;
  uint32_t file_id;
  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) {
      INT_DLT_FreeLink(link);
      return dlt.status();
    }
    link->offset = new_size;
    link->edit_num = entry->edit_num;
    file_id = entry->file_id;
  }
  if (link->edit_num == MFM_EDIT_NUM_DELETE) {
    INT_DLT_FreeLink(link);
    return MFM_ERR_DAMAGED;
  }
  const uint32_t status = INT_AllocateFlashHdr(instance, context, link, file_id, kind);
  if (status != MFM_OK) INT_DLT_FreeLink(link);
  return status;
}

uint32_t INT_ResizeFile(FFS_Instance* instance, MFM_Context* context, uint16_t stream,
                        uint32_t new_size, uint8_t mode) {
  if (context == nullptr) {
    LogError(kLineResizeNoContext, kCallResize, "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  if (context->ost == nullptr || stream >= context->max_streams) return MFM_ERR_BAD_STREAM;
  uint16_t dlt_id;
  MFM_DLT_ENTRY* entry = nullptr;
  uint32_t total;
  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    dlt_id = context->ost[stream].dlt_id;
    const uint32_t status = INT_DLT_FindDLTId(context, dlt_id, &entry);
    if (status != MFM_OK) return status;
    total = entry->total_size;
  }
  if (total < kInfoBytes || uint64_t{new_size} + kInfoBytes > kOffsetEnd) {
    return MFM_ERR_ARGUMENT;
  }
  const uint32_t current = total - kInfoBytes;

  if (new_size < current) {
    MFM_LockHold data(&context->data_lock);
    if (!data.held()) return data.status();
    uint32_t status = INT_Truncate(instance, context, entry, new_size + kInfoBytes, mFRAG_TRUNCATE);
    if (status != MFM_OK) return status;
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    status = INT_DLT_Truncate(context, entry, 0);
    INT_OST_ResyncStreams(context, dlt_id, entry);
    return status;
  }
  if (new_size == current) return MFM_OK;

  // Growing: fragments whose data areas stay erased.
  const uint32_t growth = new_size - current;
  MFM_LINK* link = nullptr;
  uint32_t written = 0;
  uint32_t status = INT_AllocateFlash(instance, context, &link, &written, nullptr, total, growth,
                                      entry, mode, mFRAG_DATA);
  if (status == MFM_ERR_VOLUME_FULL) {
    if (link != nullptr) INT_DLT_RemoveEdit(context, link->edit_num, entry);
    return MFM_ERR_VOLUME_FULL;
  }
  if (status != MFM_OK) return status;
  if (link == nullptr) return MFM_ERR_MISSING;

  if ((mode & MFM_MODE_COMMIT_EACH_WRITE) == 0) {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    link->flags = static_cast<uint8_t>((link->flags & ~0x03) | mFRAG_VALID);
    entry->total_size += growth;
    INT_OST_ResyncStreams(context, dlt_id, entry);
    return MFM_OK;
  }
  MFM_LockHold data(&context->data_lock);
  if (!data.held()) return data.status();
  status = INT_AllocateFlashHdr(instance, context, link, entry->file_id, mFRAG_COMMIT);
  if (status != MFM_OK) {
    // The growth stays uncommitted, as the next mount will find it.
    INT_AbandonEdit(instance, context, entry, link->edit_num);
    return status;
  }
  MFM_LockHold dlt(&context->dlt_lock);
  if (!dlt.held()) return dlt.status();
  const bool floating = (link->flags & mFRAG_FLOAT) != 0;
  link->flags |= mFRAG_COMMIT_REQ | mFRAG_VALID;
  if (floating) INT_DLT_ValidateFloatingCommitLink(context, entry->file_id, link->edit_num);
  INT_PBT_CommitSpace(context, BlockOf(context, link->data_addr), link->flags);
  entry->total_size += growth;
  INT_OST_ResyncStreams(context, dlt_id, entry);
  return MFM_OK;
}

// ---- mount ----

namespace {

constexpr int kLineGoodBlockCount = 900;
constexpr int kLineDataInitNoContext = 901;

}  // namespace

// Reads every block header: finds the spare block, and whether a reclaim
// was cut short (a block being copied into, or a copy complete whose source
// is still to be released).
[[nodiscard]] static uint32_t blockinit_nor_flash(FFS_Instance* instance, MFM_Context* context,
                                    uint32_t* /*bitmap*/, uint16_t* finish) {
  const MFM_Geometry& g = context->geometry;
  if (g.MFM_GoodBlockCount == 0) {
    ffs_log_error(MFM_INT_SYSTEM_SOURCE, kLineGoodBlockCount, "blockinit_nor_flash",
                  "MFM_GoodBlockCount must be higher than zero");
    return MFM_ERR_CONSISTENCY;
  }
  context->spare_block = MFM_NO_BLOCK;
  *finish = MFM_NO_BLOCK;
  bool formatted = false;
  bool recovery = false;
  for (uint32_t i = 0; i < g.MFM_BlockCount; ++i) {
    uint8_t bytes[MFM_BLOCK_HEADER_SIZE];
    const uint32_t status = FlashDevRead(instance, g.partition, bytes,
                                         uint64_t{i} << g.block_shift, MFM_BLOCK_HEADER_SIZE);
    if (status != FLASH_DEV_OK) return status;
    MFM_BlockHeader header;
    MFM_DecodeBlockHeader(bytes, &header);
    const uint16_t s = context->spare_block;
    const uint16_t block = static_cast<uint16_t>(i);
    const bool none_or_self = s == MFM_NO_BLOCK || s == block;
    switch (MFM_ClassifyBlockHeader(&header)) {
      case MFM_BLOCK_IN_SERVICE:
      case MFM_BLOCK_ODD_STATE:
        formatted = true;
        break;
      case MFM_BLOCK_CLEAN_SPARE:
        formatted = true;
        if (!none_or_self) return MFM_ERR_SECOND_SPARE;
        context->spare_block = block;
        break;
      case MFM_BLOCK_COPY_IN_PROGRESS:
        formatted = true;
        if (s != MFM_NO_BLOCK) return MFM_ERR_SECOND_SPARE;
        context->spare_block = block;
        recovery = true;
        break;
      case MFM_BLOCK_COPY_COMPLETE:
        formatted = true;
        if (s != MFM_NO_BLOCK && s != header.number) return MFM_ERR_TWO_SPARES;
        context->spare_block = header.number;
        *finish = block;
        recovery = true;
        break;
      case MFM_BLOCK_ERASED:
        if (none_or_self) {
          context->spare_block = block;
          recovery = true;
        } else if (formatted) {
          return MFM_ERR_SECOND_SPARE;
        }
        break;
      case MFM_BLOCK_FOREIGN:
        if (!none_or_self) return MFM_ERR_SECOND_SPARE;
        context->spare_block = block;
        formatted = true;
        recovery = true;
        break;
    }
  }
  if (!formatted) {
    context->spare_block = MFM_NO_BLOCK;
    return MFM_ERR_NOT_FORMATTED;
  }
  if (INT_PBT_SetLastValidBlock(context) != MFM_OK) return MFM_ERR_LAST_VALID_BLOCK;
  if (context->spare_block == MFM_NO_BLOCK) return MFM_ERR_NO_SPARE;
  // A copy-complete block may name a source beyond the volume.
  if (context->spare_block > context->last_valid_block) return MFM_ERR_SECOND_SPARE;
  {
    MFM_LockHold pbt(&context->pbt_lock);
    if (!pbt.held()) return pbt.status();
    context->pbt.blocks[context->spare_block].free_space = 0;
    context->pbt.nor_blocks[context->spare_block].free_hdr_count = 0;
  }
  return recovery ? MFM_ERR_FINISH_RECLAIM : MFM_OK;
}

uint32_t INT_BlockInit(FFS_Instance* instance, MFM_Context* context, uint32_t* bitmap,
                       uint16_t* finish) {
  if (context == nullptr) return MFM_ERR_NO_CONTEXT;
  // This device is always NOR.
  return blockinit_nor_flash(instance, context, bitmap, finish);
}

uint32_t INT_DataInit(FFS_Instance* instance, MFM_Context* context, uint8_t /*mode*/) {
  if (context == nullptr) {
    ffs_log_error(MFM_INT_SYSTEM_SOURCE, kLineDataInitNoContext, "INT_DataInit",
                  "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  constexpr uint16_t kBuilt = MFM_STATE_USER_LINKS_BUILT | MFM_STATE_SYSTEM_LINKS_BUILT;
  if ((context->state & kBuilt) == kBuilt) return MFM_OK;

  if ((context->state & MFM_STATE_HEADERS_SCANNED) == 0) {
    MFM_ScanCursor cursor{};
    cursor.start_of_block = 1;
    cursor.include_spare = 0;
    uint16_t block = 0;
    uint16_t previous = MFM_NO_BLOCK;
    uint16_t position = 0;
    MFM_FragDesc descriptor;
    for (;;) {
      const uint32_t status = INT_ReadHdr(instance, context, &descriptor, &block, &cursor);
      if (status == MFM_ERR_END_OF_SCAN) break;
      if (status != MFM_OK && status != MFM_ERR_INCOMPLETE_HEADER) return status;
      if (block != previous) position = 0;
      previous = block;
      if (block != context->spare_block) {
        if (status == MFM_OK) {
          INT_PBT_AddHeader(context, descriptor.size, block, true);
          // A file id read from flash never wraps the next id into the
          // system range.
          if (descriptor.file_id >= context->next_file_id &&
              descriptor.file_id != UINT32_MAX) {
            context->next_file_id = descriptor.file_id + 1;
          }
          const uint32_t address = descriptor.size != 0 ? descriptor.data_addr
                                                        : mMFM_BLOCK_ADDRESS(context, block);
          const uint32_t added = INT_DLT_AddLink(context, &descriptor, address, position);
          if (added != MFM_OK) return added;
        } else {
          INT_PBT_AddHeader(context, 0, block, false);
        }
      }
      ++position;
    }
    context->state |= MFM_STATE_HEADERS_SCANNED;
  }

  {
    MFM_LockHold dlt(&context->dlt_lock);
    if (!dlt.held()) return dlt.status();
    const bool user = (context->state & MFM_STATE_USER_LINKS_BUILT) == 0;
    const bool system = (context->state & MFM_STATE_SYSTEM_LINKS_BUILT) == 0;
    for (uint32_t id = 0; id < MFM_DLT_NO_ID; ++id) {
      MFM_DLT_ENTRY* entry = nullptr;
      if (INT_DLT_FindDLTId(context, static_cast<uint16_t>(id), &entry) != MFM_OK) break;
      if (entry->head_link == nullptr && entry->trunc_link == nullptr) continue;
      if (MFM_DLT_IsClaimed(entry->head_link) && entry->trunc_link == nullptr) continue;
      const uint32_t file_id = entry->file_id;
      const bool is_system = file_id < MFM_SYSTEM_FILE_COUNT;
      if (is_system ? !system : !user) continue;
      const uint32_t status = INT_DLT_BuildLinks(instance, context, entry, MFM_NO_BLOCK, 1);
      if (status == MFM_ERR_NOT_FOUND) continue;
      if (status != MFM_OK) return status;
      if (is_system) PCM_SetLink(context, file_id, entry);
    }
  }
  context->state |= kBuilt;
  return MFM_OK;
}
