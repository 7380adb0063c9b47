// Header cursor of the flash file manager.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_scan.h"

#include <cstring>

#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "zt40/src/os_api.h"

namespace {

constexpr int kLineNoContext = 40;

[[nodiscard]] uint64_t BlockStart(const MFM_Context* context, uint16_t block) {
  return uint64_t{block} << context->geometry.block_shift;
}
[[nodiscard]] uint64_t BlockEnd(const MFM_Context* context, uint16_t block) {
  return BlockStart(context, block) + context->geometry.MFM_BlockSize;
}

// Moves to the next block that the scan visits. False past the last valid one.
[[nodiscard]] bool NextBlock(const MFM_Context* context, uint16_t* block, const MFM_ScanCursor* cursor) {
  uint32_t b = uint32_t{*block} + 1;
  if (!cursor->include_spare && b == context->spare_block) ++b;
  if (context->last_valid_block == MFM_NO_BLOCK || b > context->last_valid_block) return false;
  *block = static_cast<uint16_t>(b);
  return true;
}

// Whether a header slot at `address` lies wholly below the data end.
[[nodiscard]] bool SlotFits(const MFM_Context* context, uint64_t address, uint64_t data_end) {
  return address + context->geometry.header_size <= data_end;
}

}  // namespace

uint32_t INT_ReadHdr(FFS_Instance* instance, MFM_Context* context, MFM_FragDesc* descriptor,
                     uint16_t* block, MFM_ScanCursor* cursor) {
  if (context == nullptr) {
    ffs_log_error(MFM_INT_SCAN_SOURCE, kLineNoContext, "INT_ReadHdr", "MFM_Context is NULL");
    return MFM_ERR_NO_CONTEXT;
  }
  const MFM_Geometry& g = context->geometry;
  if (!cursor->include_spare && *block == context->spare_block) ++*block;
  if (context->last_valid_block == MFM_NO_BLOCK || *block > context->last_valid_block) {
    return MFM_ERR_END_OF_SCAN;
  }
  if (cursor->start_of_block) {
    cursor->header_address = BlockStart(context, *block) + g.first_header_offset;
    cursor->data_end = BlockEnd(context, *block);
    cursor->start_of_block = 0;
  } else {
    cursor->header_address = cursor->next_header_address;
    cursor->data_end = cursor->next_data_end;
  }

  uint8_t bytes[MFM_FRAG_HEADER_SIZE];
  const uint16_t first_block = *block;
  for (;;) {
    // The block's list ends where the slots would reach the data area (or
    // the block's end); an erased slot ends it too.
    if (SlotFits(context, cursor->header_address, cursor->data_end)) {
      const uint32_t status = FlashDevRead(instance, g.partition, bytes,
                                           cursor->header_address, MFM_FRAG_HEADER_SIZE);
      if (status != FLASH_DEV_OK) return status;
      if (!MFM_FragSlotIsErased(bytes)) break;
    }
    if (!NextBlock(context, block, cursor)) return MFM_ERR_END_OF_SCAN;
    cursor->header_address = BlockStart(context, *block) + g.first_header_offset;
    cursor->data_end = BlockEnd(context, *block);
  }
  if (*block != first_block) cursor->data_end = BlockEnd(context, *block);

  MFM_FragHeader header;
  MFM_DecodeFragHeader(bytes, &header);
  uint8_t type = MFM_FragTypeOf(header.type_size);
  uint32_t status = MFM_OK;
  std::memset(descriptor, 0xFF, sizeof(*descriptor));
  descriptor->data = nullptr;
  descriptor->hole = 0;
  descriptor->block = *block;
  switch (MFM_FragWriteStateOf(type)) {
    case MFM_FRAG_INCOMPLETE:
      descriptor->file_id = header.file_id;
      descriptor->edit_num = header.edit_num;
      descriptor->type = type;
      descriptor->size = 0;
      descriptor->offset = header.offset_word;
      descriptor->data_addr = static_cast<uint32_t>(BlockStart(context, *block));
      status = MFM_ERR_INCOMPLETE_HEADER;
      break;
    case MFM_FRAG_INTERRUPTED: {
      // The second header write was cut after one state bit: finish it.
      uint8_t word[4];
      std::memcpy(word, bytes + MFM_FH_TYPE_SIZE, sizeof word);
      word[MFM_FH_TYPE - MFM_FH_TYPE_SIZE] &= static_cast<uint8_t>(~MFM_FRAG_STATE_MASK);
      const uint32_t written = FlashDevWrite(instance, g.partition, word,
                                             cursor->header_address + MFM_FH_TYPE_SIZE, sizeof word);
      if (written != FLASH_DEV_OK) return written;
      type = MFM_FragTypeWritten(type);
      [[fallthrough]];
    }
    case MFM_FRAG_COMPLETE: {
      const uint32_t size = MFM_FragSizeOf(header.type_size);
      const uint64_t room = cursor->data_end - (cursor->header_address + g.header_size);
      const uint64_t area = MFM_Align(size, g.page_size);
      // Its data area must lie between the header list and the data below it.
      if (area > room) return MFM_ERR_SECOND_SPARE;
      // A file-information record is 48 bytes at internal offset 0 (a
      // reclaim's placeholder of one has no bytes), and a user file's data
      // starts after it: a header that says otherwise would put the file's
      // information and data out of place, and the volume is damaged.
      const uint8_t kind = MFM_FragKindOf(type);
      if (kind == mFRAG_INFO &&
          (header.offset_word != 0 || (size != 0 && size != MFM_FILE_INFO_SIZE))) {
        return MFM_ERR_DAMAGED;
      }
      if (kind == mFRAG_DATA && header.file_id >= MFM_ROOT_DIR_ID &&
          header.offset_word < MFM_FILE_INFO_SIZE) {
        return MFM_ERR_DAMAGED;
      }
      cursor->data_end -= area;
      descriptor->file_id = header.file_id;
      descriptor->edit_num = header.edit_num;
      descriptor->type = MFM_FragTypeWritten(type);
      descriptor->size = size;
      descriptor->offset = header.offset_word;
      descriptor->data_addr = static_cast<uint32_t>(cursor->data_end);
      break;
    }
  }
  cursor->next_header_address = cursor->header_address + g.header_size;
  cursor->next_data_end = cursor->data_end;
  return status;
}
