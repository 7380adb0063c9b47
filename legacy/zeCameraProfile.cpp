// The ze family's calibration in camera memory: the records of the zk
// family's area (flash sector 5, records from 0x51000) read into the
// context's calibration slots, VSUB slots and high-speed timing blocks, and
// written back from them with their text form.
//
// Record 9 holds one calibration slot, record 10 one VSUB slot; each goes to
// the slot of the timing block whose HS_TG_Freq is the record's frequency /
// 4 (a record that matches no block in use, or a block beyond the four slots,
// is ignored). Record 11 holds the timing table: a count (at most 32, and no
// more blocks than the record holds) and the blocks as the context keeps
// them. Any other type is a bad profile (34) and ends the walk. The walk
// itself, the sector rewrite (read whole, erase, write, read back) and the
// text lines are the zk family's.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/zeFamily.h"
#include "legacy/zkFamily.h"
#include "legacy/ztFamilyContext.h"

namespace {

constexpr uint32_t kBlockBytes = sizeof(ZtClockEntry4);
constexpr uint32_t kCountBytes = sizeof(uint32_t);

// A record as stored: the header, then the slot as the context keeps it.
template <typename Slot>
struct SlotRecord {
  uint16_t length;
  uint16_t type;
  Slot slot;
};
using CalibrationRecord = SlotRecord<ZeCalibrationSlot>;
using VsubRecord = SlotRecord<ZeVsubSlot>;
static_assert(sizeof(CalibrationRecord) == kZeRecordCalibrationLength);
static_assert(sizeof(VsubRecord) == kZeRecordVsubLength);

// The timing blocks in use (the stored count, kept within the table).
[[nodiscard]] uint32_t BlocksInUse(_CAMERA* camera) {
  const int32_t count = *ztctx::hs_block_count(camera);
  if (count <= 0) return 0;
  return static_cast<uint32_t>(count) < kZeMaxTimingBlocks ? static_cast<uint32_t>(count)
                                                           : kZeMaxTimingBlocks;
}

// The slot index of the timing block running at frequency / 4, or -1 when no
// block in use does (a negative frequency names no clock) or the block has
// no slot.
[[nodiscard]] int32_t SlotOfFrequency(_CAMERA* camera, int32_t frequency) {
  if (frequency < 0) return -1;
  const int32_t block = zeTimingBlockOfClock(camera, static_cast<uint32_t>(frequency));
  return block >= 0 && static_cast<uint32_t>(block) < kZeCalibrationSlots ? block : -1;
}

struct Walk {
  ZTDEVICEHANDLE* handle;
  _CAMERA* camera;
};

// Reads a slot record's data and puts it into its block's slot. A record
// too short for the slot is ignored (its data would run into the next one).
template <typename Slot, typename FrequencyOf>
void TakeSlot(const Walk& walk, uint32_t length, uint32_t address, Slot* slots,
              FrequencyOf frequency_of, int32_t* result) {
  if (length < kZkRecordHeaderSize + sizeof(Slot)) return;
  Slot slot{};
  if (!zkReadProfileArea(walk.handle, address, &slot, sizeof(slot))) {
    *result = KV_READREG;
    return;
  }
  const int32_t index = SlotOfFrequency(walk.camera, frequency_of(slot));
  if (index >= 0) slots[index] = slot;
}

// Replaces the timing table with a record's blocks; a count above 32, or
// above what the record holds, leaves the table as it is, and so does a
// failed read (no half-replaced table).
void TakeTimingBlocks(const Walk& walk, uint32_t length, uint32_t address, int32_t* result) {
  uint32_t count = 0;
  if (length < kZkRecordHeaderSize + kCountBytes) return;
  if (!zkReadProfileArea(walk.handle, address, &count, kCountBytes)) {
    *result = KV_READREG;
    return;
  }
  if (count > kZeMaxTimingBlocks) return;
  if (count * kBlockBytes > length - kZkRecordHeaderSize - kCountBytes) return;
  std::vector<uint8_t> blocks(count * kBlockBytes);
  if (count != 0 &&
      !zkReadProfileArea(walk.handle, address + kCountBytes, blocks.data(),
                         static_cast<uint32_t>(blocks.size()))) {
    *result = KV_READREG;
    return;
  }
  std::memcpy(zeTimingBlocks(walk.camera), blocks.data(), blocks.size());
  *ztctx::hs_block_count(walk.camera) = static_cast<int32_t>(count);
}

[[nodiscard]] bool TakeRecord(void* user, uint16_t type, uint32_t length, uint32_t address, int32_t* result) {
  const Walk& walk = *static_cast<const Walk*>(user);
  switch (type) {
    case kZeRecordCalibration:
      TakeSlot(walk, length, address, zeCalibrationSlots(walk.camera),
               [](const ZeCalibrationSlot& s) { return s.freq; }, result);
      return true;
    case kZeRecordVsub:
      TakeSlot(walk, length, address, zeVsubSlots(walk.camera),
               [](const ZeVsubSlot& s) { return s.frequency; }, result);
      return true;
    case kZeRecordTimingBlocks:
      TakeTimingBlocks(walk, length, address, result);
      return true;
    default:
      *result = KV_INVALID_PROFILE;
      return false;
  }
}

template <typename Slot>
void PutSlotRecord(std::vector<uint8_t>* out, uint16_t type, const Slot& slot) {
  const SlotRecord<Slot> record{sizeof(SlotRecord<Slot>), type, slot};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  out->insert(out->end(), bytes, bytes + sizeof(record));
}

[[nodiscard]] bool AnyVsubSet(const ZeVsubSlot* slots) {
  for (uint32_t i = 0; i < kZeCalibrationSlots; ++i) {
    if (slots[i].offset != 0.0f || slots[i].absolute != 0.0f || slots[i].frequency != 0) {
      return true;
    }
  }
  return false;
}

void AppendCalibrationText(char* text, uint32_t i, const ZeCalibrationSlot& s) {
  const int n = static_cast<int>(i);
  zkAppendProfileText(text, "MULT_LB[%d]=%f\n", n, s.mult[kZeChannelLB]);
  zkAppendProfileText(text, "MULT_RB[%d]=%f\n", n, s.mult[kZeChannelRB]);
  zkAppendProfileText(text, "MULT_LT[%d]=%f\n", n, s.mult[kZeChannelLT]);
  zkAppendProfileText(text, "MULT_RT[%d]=%f\n", n, s.mult[kZeChannelRT]);
  zkAppendProfileText(text, "OFFSET_LB[%d]=%f\n", n, s.offset[kZeChannelLB]);
  zkAppendProfileText(text, "OFFSET_RB[%d]=%f\n", n, s.offset[kZeChannelRB]);
  zkAppendProfileText(text, "OFFSET_LT[%d]=%f\n", n, s.offset[kZeChannelLT]);
  zkAppendProfileText(text, "OFFSET_RT[%d]=%f\n", n, s.offset[kZeChannelRT]);
  zkAppendProfileText(text, "VGA_GAIN_MULT_LB[%d]=%f\n", n, s.vga_gain_mult[kZeChannelLB]);
  zkAppendProfileText(text, "VGA_GAIN_MULT_RB[%d]=%f\n", n, s.vga_gain_mult[kZeChannelRB]);
  zkAppendProfileText(text, "VGA_GAIN_MULT_LT[%d]=%f\n", n, s.vga_gain_mult[kZeChannelLT]);
  zkAppendProfileText(text, "VGA_GAIN_MULT_RT[%d]=%f\n", n, s.vga_gain_mult[kZeChannelRT]);
  zkAppendProfileText(text, "Freq[%d]=%d\n", n, s.freq);
}

void AppendVsubText(char* text, uint32_t i, const ZeVsubSlot& s) {
  const int n = static_cast<int>(i);
  zkAppendProfileText(text, "VSUB Offset[%d]=%f\n", n, s.offset);
  zkAppendProfileText(text, "VSUB Absolute[%d]=%f\n", n, s.absolute);
  // The frequency is an integer; the line shows it as a real number.
  zkAppendProfileText(text, "Frequency[%d]=%f\n", n, static_cast<double>(s.frequency));
}

void AppendBlockText(char* text, uint32_t b, const ZtClockEntry4& block) {
  zkAppendProfileText(text, ": HScnt=%d\n", static_cast<int>(b));
  zkAppendProfileText(text, ":\t\tHS_TG_Freq=%f\n", block.HS_TG_Freq);
  const auto triple = [text](const char* format, int channel, const int32_t (&v)[3]) {
    zkAppendProfileText(text, format, channel, v[0], v[1], v[2]);
  };
  for (int c = 0; c < static_cast<int>(kZeChannels); ++c) {
    triple(":\t\tH1LOC[%d]=%d %d %d\n", c, block.H1LOC[c]);
    triple(":\t\tH2LOC[%d]=%d %d %d\n", c, block.H2LOC[c]);
    triple(":\t\tHLLOC[%d]=%d %d %d\n", c, block.HLLOC[c]);
    triple(":\t\tRGLOC[%d]=%d %d %d\n", c, block.RGLOC[c]);
    triple(":\t\tSHLOC[%d]=%d %d %d\n", c, block.SHLOC[c]);
    const int32_t* h = block.HDS[c];
    zkAppendProfileText(text, ":\t\tHDS[%d]=%d %d %d %d %d %d\n", c, h[0], h[1], h[2], h[3],
                        h[4], h[5]);
  }
}

}  // namespace

int32_t zeTimingBlockOfClock(_CAMERA* camera, uint32_t pixel_clock_hz) {
  const double block_frequency = pixel_clock_hz / 4;
  const ZtClockEntry4* blocks = zeTimingBlocks(camera);
  const uint32_t count = BlocksInUse(camera);
  for (uint32_t b = 0; b < count; ++b) {
    if (blocks[b].HS_TG_Freq == block_frequency) return static_cast<int32_t>(b);
  }
  return -1;
}

extern "C" {

int32_t ze_ParseProfileNFFS(ZTDEVICEHANDLE* handle, const char* /*text*/) {
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  ZeVsubSlot* vsub = zeVsubSlots(camera);
  for (uint32_t i = 0; i < kZeCalibrationSlots; ++i) vsub[i] = ZeVsubSlot{};
  Walk walk{handle, camera};
  const int32_t result = zkWalkProfileRecords(handle, TakeRecord, &walk);
  ztReleaseCameraContext(handle, camera, 0);
  return result;
}

int32_t ze_SaveCameraProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, char* text) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (text == nullptr) return KV_INVALID_ARG;
  std::vector<uint8_t> records;
  const ZeCalibrationSlot* slots = zeCalibrationSlots(camera);
  for (uint32_t i = 0; i < kZeCalibrationSlots; ++i) {
    PutSlotRecord(&records, kZeRecordCalibration, slots[i]);
    AppendCalibrationText(text, i, slots[i]);
  }
  const ZeVsubSlot* vsub = zeVsubSlots(camera);
  if (AnyVsubSet(vsub)) {
    for (uint32_t i = 0; i < kZeCalibrationSlots; ++i) {
      PutSlotRecord(&records, kZeRecordVsub, vsub[i]);
      AppendVsubText(text, i, vsub[i]);
    }
  }
  zkAppendProfileText(text, "\n");

  const uint32_t count = BlocksInUse(camera);
  const uint32_t block_bytes = count * kBlockBytes;
  const uint16_t header[2] = {
      static_cast<uint16_t>(kZkRecordHeaderSize + kCountBytes + block_bytes),
      kZeRecordTimingBlocks};
  const auto* header_bytes = reinterpret_cast<const uint8_t*>(header);
  records.insert(records.end(), header_bytes, header_bytes + sizeof(header));
  const auto* count_bytes = reinterpret_cast<const uint8_t*>(&count);
  records.insert(records.end(), count_bytes, count_bytes + kCountBytes);
  const ZtClockEntry4* blocks = zeTimingBlocks(camera);
  const auto* block_data = reinterpret_cast<const uint8_t*>(blocks);
  records.insert(records.end(), block_data, block_data + block_bytes);
  for (uint32_t b = 0; b < count; ++b) AppendBlockText(text, b, blocks[b]);
  zkAppendProfileText(text, ": HScnt=%d\n", static_cast<int>(count));

  return zkRewriteProfileArea(handle, records.data(), records.size());
}

}  // extern "C"
