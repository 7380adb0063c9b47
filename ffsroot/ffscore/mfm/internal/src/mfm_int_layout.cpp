// On-flash records of the flash file manager.
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"

#include <cstring>

namespace {

// Numbers are stored lowest byte first and one byte at a time, so the bytes on flash depend on
// neither the byte order nor the alignment rules of the processor. 0x1234 is stored as 34 12.
void PutU16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

void PutU32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

[[nodiscard]] uint16_t GetU16(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] | (static_cast<uint16_t>(in[1]) << 8));
}

// Starts with the highest byte, which the three later shifts carry up to bits 24 to 31. The bytes
// E8 03 00 09 give 0x090003E8.
[[nodiscard]] uint32_t GetU32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

MFM_BlockHeader MFM_MakeBlockHeader(uint16_t number, uint8_t state_a, uint8_t state_b,
                                    uint8_t state_c) {
  MFM_BlockHeader header;
  header.magic = MFM_BLOCK_MAGIC;
  header.number = number;
  header.state_a = state_a;
  header.state_b = state_b;
  header.state_c = state_c;
  // On NOR flash 0xFF is the erased value, so writing these bytes clears no bits.
  std::memset(header.reserved, 0xFF, sizeof(header.reserved));
  return header;
}

void MFM_EncodeBlockHeader(const MFM_BlockHeader* header, uint8_t out[MFM_BLOCK_HEADER_SIZE]) {
  PutU16(out + MFM_BH_MAGIC, header->magic);
  PutU16(out + MFM_BH_NUMBER, header->number);
  out[MFM_BH_STATE_A] = header->state_a;
  out[MFM_BH_STATE_B] = header->state_b;
  out[MFM_BH_STATE_C] = header->state_c;
  std::memcpy(out + MFM_BH_RESERVED, header->reserved, MFM_BH_RESERVED_SIZE);
}

// Accepts any 16 bytes without checking the magic; judging them is left to
// MFM_ClassifyBlockHeader.
void MFM_DecodeBlockHeader(const uint8_t in[MFM_BLOCK_HEADER_SIZE], MFM_BlockHeader* header) {
  header->magic = GetU16(in + MFM_BH_MAGIC);
  header->number = GetU16(in + MFM_BH_NUMBER);
  header->state_a = in[MFM_BH_STATE_A];
  header->state_b = in[MFM_BH_STATE_B];
  header->state_c = in[MFM_BH_STATE_C];
  std::memcpy(header->reserved, in + MFM_BH_RESERVED, MFM_BH_RESERVED_SIZE);
}

MFM_BlockState MFM_ClassifyBlockHeader(const MFM_BlockHeader* header) {
  // The magic is tested before the states because an erased block reads 0xFF in its state bytes
  // too, and would otherwise pass for a clean spare.
  if (header->magic == MFM_BLOCK_MAGIC_ERASED) return MFM_BLOCK_ERASED;
  if (header->magic != MFM_BLOCK_MAGIC) return MFM_BLOCK_FOREIGN;
  // State A decides alone, whatever B and C hold. Any value other than 0xFF counts as set, so a
  // byte with only some of its bits cleared does too.
  if (header->state_a != MFM_BLOCK_STATE_CLEAR) return MFM_BLOCK_IN_SERVICE;
  const bool copy_started = header->state_b != MFM_BLOCK_STATE_CLEAR;
  const bool copy_complete = header->state_c != MFM_BLOCK_STATE_CLEAR;
  if (!copy_started) return copy_complete ? MFM_BLOCK_ODD_STATE : MFM_BLOCK_CLEAN_SPARE;
  return copy_complete ? MFM_BLOCK_COPY_COMPLETE : MFM_BLOCK_COPY_IN_PROGRESS;
}

// The type shares a word with the size and, as its highest byte, lands at offset 11: type 0x09
// with size 1000 is 0x090003E8, stored from offset 8 as E8 03 00 09.
void MFM_EncodeFragHeader(const MFM_FragHeader* header, uint8_t out[MFM_FRAG_HEADER_SIZE]) {
  PutU32(out + MFM_FH_FILE_ID, header->file_id);
  PutU32(out + MFM_FH_EDIT_NUM, header->edit_num);
  PutU32(out + MFM_FH_TYPE_SIZE, header->type_size);
  PutU32(out + MFM_FH_OFFSET, header->offset_word);
}

void MFM_DecodeFragHeader(const uint8_t in[MFM_FRAG_HEADER_SIZE], MFM_FragHeader* header) {
  header->file_id = GetU32(in + MFM_FH_FILE_ID);
  header->edit_num = GetU32(in + MFM_FH_EDIT_NUM);
  header->type_size = GetU32(in + MFM_FH_TYPE_SIZE);
  header->offset_word = GetU32(in + MFM_FH_OFFSET);
}

// A single cleared bit anywhere in the slot makes it count as used.
bool MFM_FragSlotIsErased(const uint8_t in[MFM_FRAG_HEADER_SIZE]) {
  for (uint32_t i = 0; i < MFM_FRAG_HEADER_SIZE; ++i) {
    if (in[i] != 0xFF) return false;
  }
  return true;
}

bool MFM_MakeFileInfo(MFM_FileInfo* info, uint32_t time, uint32_t parent_id, uint16_t attributes,
                      const char* name) {
  if (info == nullptr || name == nullptr) return false;
  // Looks at no more than 33 characters, so a result of 33 means "too long" without reading
  // further. Both checks come before the first write to the record.
  const size_t length = strnlen(name, MFM_NAME_MAX + 1);
  if (length > MFM_NAME_MAX) return false;
  info->time = time;
  info->parent_id = parent_id;
  info->attributes = attributes;
  info->info_byte = 0xFF;
  std::memset(info->reserved, 0xFF, sizeof(info->reserved));
  // The fill has to come before the copy. "abc" ends up as its three characters, the NUL, and 29
  // bytes of 0xFF; a name of 32 characters puts the NUL in the last byte.
  std::memset(info->name, 0xFF, sizeof(info->name));
  std::memcpy(info->name, name, length);
  info->name[length] = '\0';
  return true;
}

void MFM_EncodeFileInfo(const MFM_FileInfo* info, uint8_t out[MFM_FILE_INFO_SIZE]) {
  PutU32(out + MFM_FI_TIME, info->time);
  PutU32(out + MFM_FI_PARENT_ID, info->parent_id);
  PutU16(out + MFM_FI_ATTRIBUTES, info->attributes);
  out[MFM_FI_INFO_BYTE] = info->info_byte;
  std::memcpy(out + MFM_FI_RESERVED, info->reserved, MFM_FI_RESERVED_SIZE);
  std::memcpy(out + MFM_FI_NAME, info->name, MFM_FI_NAME_SIZE);
}

// The name is copied as its 33 raw bytes and gets no terminator added, so a reader has to bound
// its length by the field size.
void MFM_DecodeFileInfo(const uint8_t in[MFM_FILE_INFO_SIZE], MFM_FileInfo* info) {
  info->time = GetU32(in + MFM_FI_TIME);
  info->parent_id = GetU32(in + MFM_FI_PARENT_ID);
  info->attributes = GetU16(in + MFM_FI_ATTRIBUTES);
  info->info_byte = in[MFM_FI_INFO_BYTE];
  std::memcpy(info->reserved, in + MFM_FI_RESERVED, MFM_FI_RESERVED_SIZE);
  std::memcpy(info->name, in + MFM_FI_NAME, MFM_FI_NAME_SIZE);
}
