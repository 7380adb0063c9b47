// Open stream table and volume format of the flash file manager.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_ost.h"

#include <vector>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_dlt.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_system.h"
#include "zt40/src/os_api.h"

namespace {

// Lines named by the table's error-log messages.
constexpr int kLineInitNoContext = 58;
constexpr int kLineClearNoContext = 87;
constexpr int kLineClearBusy = 96;

void LogError(int line, const char* call, const char* message) {
  ffs_log_error(MFM_INT_OST_SOURCE, line, call, message);
}

void FreeTable(MFM_Context* context) {
  if (context->ost != nullptr) OS_MemFree(context->ost);
  context->ost = nullptr;
}

// A stream's cursor for its position: the link whose range holds it and
// that link's start, or none and the total size at or beyond the end.
void Recompute(MFM_OST_ENTRY* stream, MFM_DLT_ENTRY* entry) {
  const uint64_t position = stream->position;
  const uint32_t total = entry->total_size;
  if (position >= total) {
    stream->curr_link = nullptr;
    stream->curr_link_offset = total;
    return;
  }
  uint64_t start = 0;
  for (MFM_LINK* link = MFM_DLT_FirstLink(entry); link != nullptr; link = link->next) {
    if (position >= start && position < start + link->size) {
      stream->curr_link = link;
      stream->curr_link_offset = static_cast<uint32_t>(start);
      return;
    }
    start += link->size;
  }
  stream->curr_link = nullptr;
  stream->curr_link_offset = static_cast<uint32_t>(start);
}

// Writes 16 bytes of 0x00 over the header of every block before any block
// is erased, so that a format cut short leaves no block that a mount would
// take with the old blocks beside it. The first block written is one in
// service that no copy names as its source: with it neutralised, the old
// volume has two blocks that claim to be the spare and is refused by a
// mount. (The old spare alone, neutralised, would still be taken as the
// spare of the old volume, files and all.)
[[nodiscard]] uint32_t NeutraliseBlocks(FFS_Instance* instance, const MFM_Context* context) {
  const MFM_Geometry& g = context->geometry;
  std::vector<MFM_BlockState> states(g.MFM_BlockCount);
  std::vector<bool> named(g.MFM_BlockCount, false);
  for (uint32_t b = 0; b < g.MFM_BlockCount; ++b) {
    uint8_t bytes[MFM_BLOCK_HEADER_SIZE];
    const uint32_t status = FlashDevRead(instance, g.partition, bytes, uint64_t{b} << g.block_shift,
                                         MFM_BLOCK_HEADER_SIZE);
    if (status != FLASH_DEV_OK) return status;
    MFM_BlockHeader header;
    MFM_DecodeBlockHeader(bytes, &header);
    states[b] = MFM_ClassifyBlockHeader(&header);
    if (states[b] == MFM_BLOCK_COPY_COMPLETE && header.number < g.MFM_BlockCount) {
      named[header.number] = true;
    }
  }
  uint32_t first = g.MFM_BlockCount;
  for (uint32_t b = 0; b < g.MFM_BlockCount && first == g.MFM_BlockCount; ++b) {
    if ((states[b] == MFM_BLOCK_IN_SERVICE || states[b] == MFM_BLOCK_ODD_STATE) && !named[b]) {
      first = b;
    }
  }
  const uint8_t zeros[MFM_BLOCK_HEADER_SIZE] = {};
  auto neutralise = [&](uint32_t b) {
    return FlashDevWrite(instance, g.partition, zeros, uint64_t{b} << g.block_shift,
                         MFM_BLOCK_HEADER_SIZE);
  };
  if (first < g.MFM_BlockCount) {
    const uint32_t status = neutralise(first);
    if (status != FLASH_DEV_OK) return status;
  }
  for (uint32_t b = 0; b < g.MFM_BlockCount; ++b) {
    if (b == first) continue;
    const uint32_t status = neutralise(b);
    if (status != FLASH_DEV_OK) return status;
  }
  return FLASH_DEV_OK;
}

}  // namespace

uint32_t INT_OST_Init(MFM_Context* context, uint16_t count) {
  if (context == nullptr) {
    LogError(kLineInitNoContext, "INT_OST_Init", "MFM_Context is NULL.");
    return MFM_ERR_NO_CONTEXT;
  }
  MFM_LockHold hold(&context->ost_lock);
  if (!hold.held()) return hold.status();
  FreeTable(context);
  if (count == 0) return MFM_OK;
  const uint32_t bytes = count * static_cast<uint32_t>(sizeof(MFM_OST_ENTRY));
  void* table = OS_Malloc(bytes);
  if (table == nullptr) return MFM_ERR_NO_MEMORY;
  OS_MemSet(table, 0, bytes);
  context->ost = static_cast<MFM_OST_ENTRY*>(table);
  return MFM_OK;
}

void INT_OST_Clear(FFS_Instance* instance, MFM_Context* context) {
  if (context == nullptr) {
    LogError(kLineClearNoContext, "INT_OST_Clear", "MFM_Context is NULL.");
    return;
  }
  if (context->ost == nullptr) return;
  for (uint16_t i = 0; i < context->max_streams; ++i) {
    const uint8_t mode = context->ost[i].mode;
    if ((mode & MFM_STREAM_BUSY) != 0) {
      LogError(kLineClearBusy, "INT_OST_Clear", "MFM_OpenStreamTable call failed.");
      return;
    }
    // Pending commits are written by the close; its outcome is not examined:
    // the unmount takes down whatever its callers left open.
    if ((mode & MFM_STREAM_WRITE) != 0) {
      (void)MFM_Close(instance, context, static_cast<uint16_t>(i + 1));
    }
  }
  FreeTable(context);
}

void INT_OST_ResyncStreams(MFM_Context* context, uint16_t dlt_id, MFM_DLT_ENTRY* entry) {
  if (context == nullptr || context->ost == nullptr || entry == nullptr) return;
  if (MFM_Lock(&context->ost_lock) != MFM_OK) return;
  for (uint16_t i = 0; i < context->max_streams; ++i) {
    MFM_OST_ENTRY* stream = &context->ost[i];
    // Readers and writers alike: a writer's cursor names a link of the same
    // chain, which a rebuild or a reclaim may have freed.
    if ((stream->mode & (MFM_STREAM_READ | MFM_STREAM_WRITE)) == 0 || stream->dlt_id != dlt_id) {
      continue;
    }
    // Releasing the OST lock this thread took cannot fail.
    (void)MFM_Unlock(&context->ost_lock);
    Recompute(stream, entry);
    if (MFM_Lock(&context->ost_lock) != MFM_OK) return;
  }
  // Releasing the OST lock this thread took cannot fail.
  (void)MFM_Unlock(&context->ost_lock);
}

uint32_t INT_FormatVolume(FFS_Instance* instance, MFM_Context* context, const char* name) {
  uint32_t status = INT_GeometryInit(instance, context, name);
  if (status != MFM_OK) return status;
  const MFM_Geometry& g = context->geometry;
  auto finish = [&](uint32_t result) {
    // Closing the partition the geometry opened cannot fail: only a number
    // out of range does.
    (void)FlashDevClose(instance, g.partition);
    return result;
  };
  if (g.MFM_BlockCount == 0) {
    return finish(g.MFM_GoodBlockCount != 0 ? MFM_ERR_NOT_PREPARED : MFM_OK);
  }
  status = NeutraliseBlocks(instance, context);
  if (status != FLASH_DEV_OK) return finish(status);

  MFM_BlockHeader header =
      MFM_MakeBlockHeader(0, MFM_BLOCK_STATE_SET, MFM_BLOCK_STATE_SET, MFM_BLOCK_STATE_SET);
  uint8_t image[MFM_BLOCK_HEADER_SIZE];
  uint32_t good = 0;
  for (uint32_t b = 0; b < g.MFM_BlockCount; ++b) {
    const uint64_t address = uint64_t{b} << g.block_shift;
    status = FlashDevEraseBlock(instance, g.partition, address);
    if (status != FLASH_DEV_OK) return finish(status);
    if (good + 1 < g.MFM_GoodBlockCount) {
      header.number = static_cast<uint16_t>(good);
      MFM_EncodeBlockHeader(&header, image);
      status = FlashDevWrite(instance, g.partition, image, address, MFM_BLOCK_HEADER_SIZE);
      if (status != FLASH_DEV_OK) return finish(status);
      good += 1;
    } else if (good + 1 == g.MFM_GoodBlockCount) {
      // The spare: the magic only. Its result is not examined: a mount takes
      // an erased block for the spare just as well.
      MFM_EncodeBlockHeader(&header, image);
      (void)FlashDevWrite(instance, g.partition, image, address, sizeof(MFM_BLOCK_MAGIC));
      good += 1;
    }
  }
  return finish(good < g.MFM_GoodBlockCount ? MFM_ERR_NOT_PREPARED : MFM_OK);
}
