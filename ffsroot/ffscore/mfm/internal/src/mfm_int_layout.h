// What the flash file manager keeps on flash: erase blocks with a 16-byte
// block header, 16-byte fragment headers filled upward from offset 16, and
// data areas placed downward from the block end. Every record is a byte
// layout, little-endian; the structures below mirror it field for field and
// are turned into bytes only by the encode and decode functions.
//
// The flash is NOR: an erased byte reads 0xFF, a write only clears bits, and
// only a whole erase block goes back to 0xFF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"

// ---- geometry ----

constexpr uint32_t MFM_PAGE_SIZE = 256;            // write and alignment unit of data areas
constexpr uint32_t MFM_PAGE_SIZE_UNREPORTED = 64;  // when the device reports 0
constexpr uint32_t MFM_HEADER_SIZE = 16;           // fragment header
constexpr uint32_t MFM_FIRST_HEADER_OFFSET = 16;   // right after the block header

// x rounded up to a multiple of the page size (x itself when it is one).
[[nodiscard]] constexpr uint32_t MFM_Align(uint32_t x, uint32_t page_size) {
  return (x + page_size - 1) / page_size * page_size;
}
static_assert(MFM_Align(0, MFM_PAGE_SIZE) == 0);
static_assert(MFM_Align(1, MFM_PAGE_SIZE) == 256);
static_assert(MFM_Align(48, MFM_PAGE_SIZE) == 256);
static_assert(MFM_Align(256, MFM_PAGE_SIZE) == 256);
static_assert(MFM_Align(1000, MFM_PAGE_SIZE) == 1024);

// First partition address of a block.
[[nodiscard]] inline uint32_t mMFM_BLOCK_ADDRESS(const MFM_Context* context, uint16_t block) {
  return static_cast<uint32_t>(block) << context->geometry.block_shift;
}

// Block of a partition address.
[[nodiscard]] inline uint16_t mMFM_BLOCK_OF(const MFM_Context* context, uint32_t address) {
  return static_cast<uint16_t>(address >> context->geometry.block_shift);
}

// ---- block header ----

constexpr uint16_t MFM_BLOCK_MAGIC = 0xB4B4;  // every formatted block
constexpr uint16_t MFM_BLOCK_MAGIC_ERASED = 0xFFFF;
constexpr uint16_t MFM_BLOCK_MAGIC_NEUTRALISED = 0x0000;  // before the block is erased
constexpr uint8_t MFM_BLOCK_STATE_SET = 0x00;
constexpr uint8_t MFM_BLOCK_STATE_CLEAR = 0xFF;

constexpr uint32_t MFM_BLOCK_HEADER_SIZE = 16;
constexpr uint32_t MFM_BH_MAGIC = 0;     // u16
constexpr uint32_t MFM_BH_NUMBER = 2;    // u16: sequence number, or the block copied from
constexpr uint32_t MFM_BH_STATE_A = 4;   // 0x00: in service
constexpr uint32_t MFM_BH_STATE_B = 5;   // 0x00: a copy into the block has started
constexpr uint32_t MFM_BH_STATE_C = 6;   // 0x00: the copy is complete
constexpr uint32_t MFM_BH_RESERVED = 7;  // 9 bytes of 0xFF
constexpr uint32_t MFM_BH_RESERVED_SIZE = 9;

struct MFM_BlockHeader {
  uint16_t magic;
  uint16_t number;
  uint8_t state_a;
  uint8_t state_b;
  uint8_t state_c;
  uint8_t reserved[MFM_BH_RESERVED_SIZE];
};
static_assert(sizeof(MFM_BlockHeader) == MFM_BLOCK_HEADER_SIZE);
static_assert(offsetof(MFM_BlockHeader, magic) == MFM_BH_MAGIC);
static_assert(offsetof(MFM_BlockHeader, number) == MFM_BH_NUMBER);
static_assert(offsetof(MFM_BlockHeader, state_a) == MFM_BH_STATE_A);
static_assert(offsetof(MFM_BlockHeader, state_b) == MFM_BH_STATE_B);
static_assert(offsetof(MFM_BlockHeader, state_c) == MFM_BH_STATE_C);
static_assert(offsetof(MFM_BlockHeader, reserved) == MFM_BH_RESERVED);
static_assert(MFM_BH_RESERVED + MFM_BH_RESERVED_SIZE == MFM_BLOCK_HEADER_SIZE);
static_assert(MFM_BLOCK_HEADER_SIZE == MFM_FIRST_HEADER_OFFSET);

// A header with the magic, the given number and states, the reserved bytes 0xFF.
MFM_BlockHeader MFM_MakeBlockHeader(uint16_t number, uint8_t state_a, uint8_t state_b,
                                    uint8_t state_c);
void MFM_EncodeBlockHeader(const MFM_BlockHeader* header, uint8_t out[MFM_BLOCK_HEADER_SIZE]);
void MFM_DecodeBlockHeader(const uint8_t in[MFM_BLOCK_HEADER_SIZE], MFM_BlockHeader* header);

// What a block header says about its block, one value per row of the
// block-state table; the mount scan decides from it.
enum MFM_BlockState : uint8_t {
  MFM_BLOCK_IN_SERVICE,        // magic, state A set: a data block
  MFM_BLOCK_CLEAN_SPARE,       // magic, A, B, C clear
  MFM_BLOCK_COPY_IN_PROGRESS,  // magic, A clear, B set, C clear: target of a copy
  MFM_BLOCK_COPY_COMPLETE,     // magic, A clear, B set, C set: source (number) to release
  MFM_BLOCK_ODD_STATE,         // magic, A and B clear, C set: never written; a data block
  MFM_BLOCK_ERASED,            // magic 0xFFFF
  MFM_BLOCK_FOREIGN,           // any other magic: partly written or neutralised
};

[[nodiscard]] MFM_BlockState MFM_ClassifyBlockHeader(const MFM_BlockHeader* header);

// ---- fragment header ----

constexpr uint32_t MFM_FRAG_HEADER_SIZE = 16;
constexpr uint32_t MFM_FH_FILE_ID = 0;    // u32
constexpr uint32_t MFM_FH_EDIT_NUM = 4;   // u32
constexpr uint32_t MFM_FH_TYPE_SIZE = 8;  // u32: type << 24 | size
constexpr uint32_t MFM_FH_TYPE = 11;      // the type byte inside the type and size word
constexpr uint32_t MFM_FH_OFFSET = 12;    // u32: meaning by record kind
constexpr uint32_t MFM_FRAG_SIZE_MASK = 0x00FFFFFF;
constexpr uint32_t MFM_FRAG_TYPE_SHIFT = 24;
constexpr uint32_t MFM_EDIT_NUM_DELETE = 0xFFFFFFFF;  // edit number of a delete record
constexpr uint32_t MFM_OFFSET_NONE = 0xFFFFFFFF;      // offset word of commit and delete records

struct MFM_FragHeader {
  uint32_t file_id;
  uint32_t edit_num;
  uint32_t type_size;
  uint32_t offset_word;
};
static_assert(sizeof(MFM_FragHeader) == MFM_FRAG_HEADER_SIZE);
static_assert(offsetof(MFM_FragHeader, file_id) == MFM_FH_FILE_ID);
static_assert(offsetof(MFM_FragHeader, edit_num) == MFM_FH_EDIT_NUM);
static_assert(offsetof(MFM_FragHeader, type_size) == MFM_FH_TYPE_SIZE);
static_assert(offsetof(MFM_FragHeader, offset_word) == MFM_FH_OFFSET);
static_assert(MFM_FH_TYPE == MFM_FH_TYPE_SIZE + MFM_FRAG_TYPE_SHIFT / 8);
static_assert(MFM_FRAG_HEADER_SIZE == MFM_HEADER_SIZE);

[[nodiscard]] constexpr uint32_t MFM_FragTypeSize(uint8_t type, uint32_t size) {
  return (static_cast<uint32_t>(type) << MFM_FRAG_TYPE_SHIFT) | (size & MFM_FRAG_SIZE_MASK);
}
[[nodiscard]] constexpr uint8_t MFM_FragTypeOf(uint32_t type_size) {
  return static_cast<uint8_t>(type_size >> MFM_FRAG_TYPE_SHIFT);
}
[[nodiscard]] constexpr uint32_t MFM_FragSizeOf(uint32_t type_size) { return type_size & MFM_FRAG_SIZE_MASK; }
static_assert(MFM_FragTypeSize(0x09, 1000) == 0x090003E8);
static_assert(MFM_FragTypeSize(0x08, 0x1234567) == 0x08234567);  // size keeps 24 bits

void MFM_EncodeFragHeader(const MFM_FragHeader* header, uint8_t out[MFM_FRAG_HEADER_SIZE]);
void MFM_DecodeFragHeader(const uint8_t in[MFM_FRAG_HEADER_SIZE], MFM_FragHeader* header);
// True when all 16 bytes are 0xFF: the slot that ends a block's header list.
[[nodiscard]] bool MFM_FragSlotIsErased(const uint8_t in[MFM_FRAG_HEADER_SIZE]);

// ---- type byte ----

// Bits 7..6: write state.
constexpr uint8_t MFM_FRAG_STATE_MASK = 0xC0;
// Bits 5..3: record kind.
constexpr uint8_t MFM_FRAG_KIND_MASK = 0x38;
constexpr uint8_t mFRAG_DATA = 0x08;
constexpr uint8_t mFRAG_INFO = 0x10;
constexpr uint8_t mFRAG_COMMIT = 0x18;
constexpr uint8_t mFRAG_DELETE = 0x20;
constexpr uint8_t mFRAG_TRUNCATE = 0x28;
constexpr uint8_t mFRAG_RESET = 0x30;
// Bits 2..0: commit flags.
constexpr uint8_t MFM_FRAG_FLAG_MASK = 0x07;
constexpr uint8_t mFRAG_COMMIT_REQ = 0x01;
constexpr uint8_t mFRAG_VALID = 0x02;
constexpr uint8_t mFRAG_FLOAT = 0x04;

enum MFM_FragWriteState : uint8_t {
  MFM_FRAG_COMPLETE,     // state bits 00
  MFM_FRAG_INTERRUPTED,  // 01 or 10: the second header write was cut; repaired at mount
  MFM_FRAG_INCOMPLETE,   // 11: header being written; dead, takes no data area
};

[[nodiscard]] constexpr MFM_FragWriteState MFM_FragWriteStateOf(uint8_t type) {
  const uint8_t bits = type & MFM_FRAG_STATE_MASK;
  return bits == 0                     ? MFM_FRAG_COMPLETE
         : bits == MFM_FRAG_STATE_MASK ? MFM_FRAG_INCOMPLETE
                                       : MFM_FRAG_INTERRUPTED;
}
[[nodiscard]] constexpr uint8_t MFM_FragKindOf(uint8_t type) { return type & MFM_FRAG_KIND_MASK; }
[[nodiscard]] constexpr uint8_t MFM_FragFlagsOf(uint8_t type) { return type & MFM_FRAG_FLAG_MASK; }
// The type byte with both state bits set (first header write) or clear (second).
[[nodiscard]] constexpr uint8_t MFM_FragTypeWriting(uint8_t type) { return type | MFM_FRAG_STATE_MASK; }
[[nodiscard]] constexpr uint8_t MFM_FragTypeWritten(uint8_t type) {
  return static_cast<uint8_t>(type & ~MFM_FRAG_STATE_MASK);
}
static_assert(MFM_FragKindOf(0xC9) == mFRAG_DATA && MFM_FragFlagsOf(0xC9) == mFRAG_COMMIT_REQ);
static_assert(MFM_FragKindOf(0x1C) == mFRAG_COMMIT && MFM_FragFlagsOf(0x1C) == mFRAG_FLOAT);
static_assert(MFM_FragTypeWriting(0x09) == 0xC9 && MFM_FragTypeWritten(0xC9) == 0x09);

// ---- file information record (the data of an mFRAG_INFO record) ----

constexpr uint32_t MFM_FILE_INFO_SIZE = 48;
constexpr uint32_t MFM_FI_TIME = 0;        // u32, seconds since 1970
constexpr uint32_t MFM_FI_PARENT_ID = 4;   // u32
constexpr uint32_t MFM_FI_ATTRIBUTES = 8;  // u16
constexpr uint32_t MFM_FI_INFO_BYTE = 10;  // 0xFF at creation
constexpr uint32_t MFM_FI_RESERVED = 11;   // 4 bytes of 0xFF
constexpr uint32_t MFM_FI_RESERVED_SIZE = 4;
constexpr uint32_t MFM_FI_NAME = 15;  // NUL-terminated, then 0xFF
constexpr uint32_t MFM_FI_NAME_SIZE = 33;
constexpr uint32_t MFM_NAME_MAX = 32;
constexpr uint16_t MFM_ATTR_DIRECTORY = 0x0200;
constexpr uint32_t MFM_ROOT_DIR_ID = 1000;
constexpr uint32_t MFM_FIRST_USER_FILE_ID = 1001;

struct MFM_FileInfo {
  uint32_t time;
  uint32_t parent_id;
  uint16_t attributes;
  uint8_t info_byte;
  uint8_t reserved[MFM_FI_RESERVED_SIZE];
  char name[MFM_FI_NAME_SIZE];
};
static_assert(sizeof(MFM_FileInfo) == MFM_FILE_INFO_SIZE);
static_assert(offsetof(MFM_FileInfo, time) == MFM_FI_TIME);
static_assert(offsetof(MFM_FileInfo, parent_id) == MFM_FI_PARENT_ID);
static_assert(offsetof(MFM_FileInfo, attributes) == MFM_FI_ATTRIBUTES);
static_assert(offsetof(MFM_FileInfo, info_byte) == MFM_FI_INFO_BYTE);
static_assert(offsetof(MFM_FileInfo, reserved) == MFM_FI_RESERVED);
static_assert(offsetof(MFM_FileInfo, name) == MFM_FI_NAME);
static_assert(MFM_FI_NAME + MFM_FI_NAME_SIZE == MFM_FILE_INFO_SIZE);
static_assert(MFM_NAME_MAX + 1 == MFM_FI_NAME_SIZE);
// An mFRAG_INFO record takes one page of data area.
static_assert(MFM_Align(MFM_FILE_INFO_SIZE, MFM_PAGE_SIZE) == MFM_PAGE_SIZE);

// The record as created: time, parent, attributes, byte 10 and bytes 11..14
// 0xFF, the name with its terminator and 0xFF after it. False (record left
// as it was) for a missing name or one longer than 32 characters.
[[nodiscard]] bool MFM_MakeFileInfo(MFM_FileInfo* info, uint32_t time, uint32_t parent_id, uint16_t attributes,
                      const char* name);
void MFM_EncodeFileInfo(const MFM_FileInfo* info, uint8_t out[MFM_FILE_INFO_SIZE]);
void MFM_DecodeFileInfo(const uint8_t in[MFM_FILE_INFO_SIZE], MFM_FileInfo* info);
