// The zk family's camera-memory calibration profile: a sequence of records
// {u16 length (header included), u16 type, data} at camera memory 0x51000,
// inside flash sector 5, read into the context's calibration places (the
// frequency range, tables A and B, the black-level values) and written back
// from them.
//
// The scan ends at the first record of type 0xFFFF (an erased header), at a
// record that would end beyond offset 0x2FFF of the area, at a record too
// short to hold its own header (which would never move the scan on), or at a
// header that could not be read; a failed data read only leaves that
// record's places as they were. The
// save rewrites the whole sector: it reads the sector first, puts the records
// at offset 0x1000 with an erased header behind the last one (so that the
// stale records of a longer earlier profile end there), erases, writes and
// reads the sector back to compare.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/transport/Usb30Flash.h"
#include "USB30/transport/Usb30Memory.h"
#include "legacy/zkFamily.h"
#include "legacy/ztFamilyContext.h"
#include "platform/kv_log.h"

namespace {

constexpr uint32_t kHeaderSize = kZkRecordHeaderSize;
// Offset of the records inside the sector image, and the size of the area.
constexpr uint32_t kAreaInSector = kZkProfileArea - kZkSectorAddress;
constexpr uint32_t kAreaSize = kZkProfileAreaEnd + 1;

constexpr uint16_t kTypeRange = 1;
constexpr uint16_t kTypeTableA = 2;
constexpr uint16_t kTypeBl1p = 3;
constexpr uint16_t kTypeBlPair = 4;
constexpr uint16_t kTypeBlFloats = 5;
constexpr uint16_t kTypeBlPairToo = 6;
constexpr uint16_t kTypeTableB = 7;
constexpr uint16_t kTypeTwoPoint = 8;

// bl_2p_990ms of a type-3 record, which carries bl_1p alone.
constexpr int32_t kBl2pFromBl1p = 125;
constexpr uint32_t kRangeBytes = 8;
constexpr uint32_t kBlFloatsBytes = 24;  // the u64 mask and four floats
constexpr uint64_t kAllBlFloats = 15;
constexpr uint32_t kTableAEntryBytes = 6;
constexpr uint32_t kTableBEntryBytes = 8;

// The calibration places of the context.
uint16_t& FreqMin(_CAMERA* camera) { return ztctx::CalibHeader(camera)[0]; }
uint16_t& FreqMax(_CAMERA* camera) { return ztctx::CalibHeader(camera)[1]; }
uint16_t& FreqStep(_CAMERA* camera) { return ztctx::CalibHeader(camera)[3]; }
uint32_t& Bl1p(_CAMERA* camera) { return ztctx::CalibExtValues(camera)[0]; }
uint32_t& Bl2p990ms(_CAMERA* camera) { return ztctx::CalibExtValues(camera)[1]; }
uint32_t& Kpe(_CAMERA* camera) { return ztctx::CalibExtValues(camera)[2]; }
uint32_t& Xms(_CAMERA* camera) { return ztctx::CalibExtValues(camera)[3]; }

[[nodiscard]] uint32_t EntryCount(_CAMERA* camera) { return zkCalibrationEntries(camera); }

// Reads a table record's data into table A or B, replaced for the stored
// range's entries; the table is left absent when the range holds no entry,
// the memory is short or the read failed (a half-read table would calibrate
// the sensor wrongly).
void ReadTable(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t address, bool table_b,
               int32_t* result) {
  const uint32_t entries = EntryCount(camera);
  if (!zkReplaceCalibrationTable(camera, table_b, entries)) {
    *result = KV_MEMORY_ALLOCATION;
    return;
  }
  if (entries == 0) return;
  void* table = table_b ? static_cast<void*>(const_cast<uint8_t*>(*ztctx::CalibTable2(camera)))
                        : static_cast<void*>(const_cast<uint16_t*>(*ztctx::CalibTable(camera)));
  const uint32_t bytes = entries * (table_b ? kTableBEntryBytes : kTableAEntryBytes);
  if (!zkReadProfileArea(handle, address, table, bytes)) {
    *result = KV_READREG;
    // Dropping a table (0 entries) cannot fail.
    (void)zkReplaceCalibrationTable(camera, table_b, 0);
  }
}

// Reads one record's data into the context. A failed read marks the result
// and leaves the record's places as they were.
void TakeRecord(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint16_t type, uint32_t length,
                uint32_t address, int32_t* result) {
  const uint32_t data_bytes = length - kHeaderSize;
  const auto read = [&](void* out, uint32_t bytes) {
    if (zkReadProfileArea(handle, address, out, bytes)) return true;
    *result = KV_READREG;
    return false;
  };
  switch (type) {
    case kTypeRange: {
      uint16_t words[4];
      std::memcpy(words, ztctx::CalibHeader(camera), sizeof(words));
      if (read(words, std::min(data_bytes, kRangeBytes))) {
        std::memcpy(ztctx::CalibHeader(camera), words, sizeof(words));
        zkDropTablesOutsideRange(camera);
      }
      break;
    }
    case kTypeTableA:
      ReadTable(handle, camera, address, false, result);
      break;
    case kTypeTableB:
      ReadTable(handle, camera, address, true, result);
      break;
    case kTypeBl1p: {
      int32_t bl_1p = 0;
      if (read(&bl_1p, sizeof(bl_1p))) {
        Bl1p(camera) = static_cast<uint32_t>(bl_1p);
        Bl2p990ms(camera) = static_cast<uint32_t>(bl_1p + kBl2pFromBl1p);
      }
      break;
    }
    case kTypeBlPair:
    case kTypeBlPairToo: {
      int32_t pair[2];
      if (read(pair, sizeof(pair))) {
        Bl1p(camera) = static_cast<uint32_t>(pair[0]);
        Bl2p990ms(camera) = static_cast<uint32_t>(pair[1]);
      }
      break;
    }
    case kTypeBlFloats: {
      uint8_t bytes[kBlFloatsBytes];
      std::memcpy(bytes, ztctx::zk_bl_mask(camera), sizeof(uint64_t));
      std::memcpy(bytes + sizeof(uint64_t), ztctx::zk_bl_floats(camera), 4 * sizeof(float));
      if (read(bytes, std::min(data_bytes, kBlFloatsBytes))) {
        std::memcpy(ztctx::zk_bl_mask(camera), bytes, sizeof(uint64_t));
        std::memcpy(ztctx::zk_bl_floats(camera), bytes + sizeof(uint64_t), 4 * sizeof(float));
      }
      break;
    }
    case kTypeTwoPoint: {
      int32_t values[4];  // base value, xms, kpe, offs
      if (read(values, sizeof(values))) {
        *ztctx::zk_bl_base(camera) = values[0];
        Xms(camera) = static_cast<uint32_t>(values[1]);
        Kpe(camera) = static_cast<uint32_t>(values[2]);
        *ztctx::BlackLevelBase(camera) = static_cast<uint32_t>(values[3]);
      }
      break;
    }
    default:
      break;  // another family's record or an unknown one: skipped by its length
  }
}

// The records of a save, little-endian as the camera stores them.
class Records {
 public:
  void Begin(uint16_t type, uint32_t data_bytes) {
    Put16(static_cast<uint16_t>(kHeaderSize + data_bytes));
    Put16(type);
  }
  void Put16(uint16_t value) { Put(&value, sizeof(value)); }
  void Put32(uint32_t value) { Put(&value, sizeof(value)); }
  void Put(const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + bytes);
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Adds the context's calibration as records and appends the text lines.
// False when a record cannot be stored (its length does not fit the length
// word).
[[nodiscard]] bool CollectRecords(_CAMERA* camera, char* text, Records* records) {
  const uint16_t min = FreqMin(camera);
  const uint16_t max = FreqMax(camera);
  const uint16_t step = FreqStep(camera);
  if (min < max && step != 0) {
    records->Begin(kTypeRange, kRangeBytes);
    static constexpr const char* kKeys[] = {"freq_min", "freq_max", "freq_max_16bit",
                                            "freq_step"};
    for (int i = 0; i < 4; ++i) {
      const uint16_t value = ztctx::CalibHeader(camera)[i];
      records->Put16(value);
      zkAppendProfileText(text, ": %s= %d\n", kKeys[i], value);
    }
  }
  const uint32_t count = EntryCount(camera);
  bool fits = true;
  const auto table = [&](uint16_t type, const uint16_t* words, uint32_t per_entry,
                         const char* line) {
    const uint32_t data_bytes = count * per_entry * 2;
    if (kHeaderSize + data_bytes > kZkRecordEnd) {
      fits = false;
      return;
    }
    records->Begin(type, data_bytes);
    records->Put(words, data_bytes);
    for (uint32_t e = 0; e < count; ++e) {
      const uint16_t* w = words + e * per_entry;
      if (per_entry == 3) {
        zkAppendProfileText(text, line, w[0], w[1], w[2]);
      } else {
        zkAppendProfileText(text, line, w[0], w[1], w[2], w[3]);
      }
    }
  };
  if (*ztctx::CalibTable(camera) != nullptr) {
    table(kTypeTableA, *ztctx::CalibTable(camera), 3, "%d %d %d\n");
  }
  if (*ztctx::CalibTable2(camera) != nullptr) {
    table(kTypeTableB, reinterpret_cast<const uint16_t*>(*ztctx::CalibTable2(camera)), 4,
          "%d %d %d %d\n");
  }
  const auto bl_1p = static_cast<int32_t>(Bl1p(camera));
  const auto bl_2p = static_cast<int32_t>(Bl2p990ms(camera));
  if (bl_1p != 0 && bl_2p != 0) {
    records->Begin(kTypeBlPair, 8);
    records->Put32(Bl1p(camera));
    records->Put32(Bl2p990ms(camera));
    zkAppendProfileText(text, "bl_1p=%d\n", bl_1p);
    zkAppendProfileText(text, "bl_2p_990ms=%d\n", bl_2p);
  }
  const int32_t base = *ztctx::zk_bl_base(camera);
  const auto xms = static_cast<int32_t>(Xms(camera));
  const auto kpe = static_cast<int32_t>(Kpe(camera));
  const auto offs = static_cast<int32_t>(*ztctx::BlackLevelBase(camera));
  if (base != 0 && xms != 0 && kpe != 0) {
    records->Begin(kTypeTwoPoint, 16);
    for (int32_t value : {base, xms, kpe, offs}) records->Put32(static_cast<uint32_t>(value));
    zkAppendProfileText(text, "bl_1p=%d\n", base);
    zkAppendProfileText(text, "bl_2p_xms=%d\n", xms);
    zkAppendProfileText(text, "bl_2p_kpe=%d\n", kpe);
    zkAppendProfileText(text, "bl_2p_offs=%d\n", offs);
  }
  if (*ztctx::zk_bl_mask(camera) == kAllBlFloats) {
    const float* f = ztctx::zk_bl_floats(camera);
    records->Begin(kTypeBlFloats, kBlFloatsBytes);
    records->Put(ztctx::zk_bl_mask(camera), sizeof(uint64_t));
    records->Put(f, 4 * sizeof(float));
    zkAppendProfileText(text, "BL25_offset=%f\n", f[0]);
    zkAppendProfileText(text, "BL25_slope=%f\n", f[1]);
    zkAppendProfileText(text, "BL48_offset=%f\n", f[2]);
    zkAppendProfileText(text, "BL48_slope=%f\n", f[3]);
  }
  return fits;
}

struct FreeOnExit {
  void* block;
  ~FreeOnExit() { std::free(block); }
};

}  // namespace

extern "C" {

int32_t zk_ParseProfileNFFS(ZTDEVICEHANDLE* handle, const char* /*text*/) {
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  FreqMax(camera) = 0;
  struct Walk {
    ZTDEVICEHANDLE* handle;
    _CAMERA* camera;
  } walk{handle, camera};
  const int32_t result = zkWalkProfileRecords(
      handle,
      [](void* user, uint16_t type, uint32_t length, uint32_t address, int32_t* code) {
        const auto* w = static_cast<const Walk*>(user);
        TakeRecord(w->handle, w->camera, type, length, address, code);
        return true;
      },
      &walk);
  ztReleaseCameraContext(handle, camera, 0);
  return result;
}

int32_t zk_SaveCameraProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, char* text) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (text == nullptr) return KV_INVALID_ARG;
  Records records;
  const bool fits = CollectRecords(camera, text, &records);
  if (records.bytes().empty()) return fits ? KV_OK : KV_INVALID_PROFILE;
  if (!fits) return KV_INVALID_PROFILE;
  return zkRewriteProfileArea(handle, records.bytes().data(), records.bytes().size());
}

}  // extern "C"

uint32_t zkCalibrationEntries(_CAMERA* camera) {
  if (camera == nullptr) return 0;
  const uint16_t* header = ztctx::CalibHeader(camera);
  const uint32_t min = header[0];
  const uint32_t max = header[1];
  const uint32_t step = header[3];
  if (step == 0 || max <= min) return 0;
  return (max - min + step) / step;
}

bool zkReplaceCalibrationTable(_CAMERA* camera, bool table_b, uint32_t entries) {
  if (camera == nullptr) return false;
  void* table =
      entries != 0 ? std::calloc(entries, table_b ? kTableBEntryBytes : kTableAEntryBytes) : nullptr;
  if (table_b) {
    std::free(const_cast<uint8_t*>(*ztctx::CalibTable2(camera)));
    *ztctx::CalibTable2(camera) = static_cast<const uint8_t*>(table);
  } else {
    std::free(const_cast<uint16_t*>(*ztctx::CalibTable(camera)));
    *ztctx::CalibTable(camera) = static_cast<const uint16_t*>(table);
  }
  ztctx::zk_table_entries(camera)[table_b ? 1 : 0] = table != nullptr ? entries : 0;
  return entries == 0 || table != nullptr;
}

void zkDropTablesOutsideRange(_CAMERA* camera) {
  if (camera == nullptr) return;
  const uint32_t entries = zkCalibrationEntries(camera);
  if (*ztctx::CalibTable(camera) != nullptr && ztctx::zk_table_entries(camera)[0] != entries) {
    // Dropping a table (0 entries) cannot fail.
    (void)zkReplaceCalibrationTable(camera, false, 0);
  }
  if (*ztctx::CalibTable2(camera) != nullptr && ztctx::zk_table_entries(camera)[1] != entries) {
    // Dropping a table (0 entries) cannot fail.
    (void)zkReplaceCalibrationTable(camera, true, 0);
  }
}

bool zkReadProfileArea(ZTDEVICEHANDLE* handle, uint32_t address, void* out, uint32_t length) {
  return ReadMemoryUSB30(handle, address, out, length, kUsb30UnitFlash, 0) == 0;
}

int32_t zkWalkProfileRecords(ZTDEVICEHANDLE* handle, ZkRecordVisitor visit, void* user) {
  int32_t result = KV_OK;
  uint32_t offset = 0;
  while (offset <= kZkProfileAreaEnd) {
    // A header that could not be read gives no length to go on with: the
    // records behind it cannot be found.
    uint16_t header[2] = {kZkRecordEnd, kZkRecordEnd};
    if (!zkReadProfileArea(handle, kZkProfileArea + offset, header, sizeof(header))) {
      result = KV_READREG;
      break;
    }
    const uint32_t length = header[0];
    const uint16_t type = header[1];
    const uint32_t end = offset + length;
    if (end > kZkProfileAreaEnd) {
      if (type != kZkRecordEnd) result = KV_INVALID_PROFILE;
      break;
    }
    if (type == kZkRecordEnd) break;
    if (length < kHeaderSize) {
      // A record shorter than its header never moves the walk on.
      result = KV_INVALID_PROFILE;
      break;
    }
    if (!visit(user, type, length, kZkProfileArea + offset + kHeaderSize, &result)) break;
    offset = end;
  }
  return result;
}

int32_t zkRewriteProfileArea(ZTDEVICEHANDLE* handle, const uint8_t* records, size_t bytes) {
  // The records and the end marker behind them must lie within the area,
  // else the next parse would stop at them with 34.
  if (bytes + kHeaderSize > kAreaSize) return KV_INVALID_PROFILE;
  // Both blocks before the flash is touched: the read-back must not fail for
  // want of memory once the sector is erased.
  auto* image = static_cast<uint8_t*>(std::malloc(kZkSectorSize));
  FreeOnExit image_block{image};
  auto* back = static_cast<uint8_t*>(std::malloc(kZkSectorSize));
  FreeOnExit back_block{back};
  auto* old = static_cast<uint8_t*>(std::malloc(kZkSectorSize));
  FreeOnExit old_block{old};
  if (image == nullptr || back == nullptr || old == nullptr) return KV_MEMORY_ALLOCATION;
  // The rest of the sector (the device-information record among it) goes
  // back as it is: a sector that could not be read whole is not erased.
  if (!zkReadProfileArea(handle, kZkSectorAddress, old, kZkSectorSize)) return KV_READREG;
  std::memcpy(image, old, kZkSectorSize);
  std::memcpy(image + kAreaInSector, records, bytes);
  const uint16_t end_marker[2] = {kZkRecordEnd, kZkRecordEnd};
  std::memcpy(image + kAreaInSector + bytes, end_marker, sizeof(end_marker));

  int32_t result = KV_OK;
  if (SectorEraseUSB30(handle, static_cast<uint8_t>(kZkSectorNumber)) != 0 ||
      WriteMemoryUSB30(handle, kZkSectorAddress, image, kZkSectorSize, kUsb30UnitFlash, 0) != 0) {
    result = KV_WRITEREG;
  } else if (!zkReadProfileArea(handle, kZkSectorAddress, back, kZkSectorSize)) {
    result = KV_READREG;
  } else if (std::memcmp(image, back, kZkSectorSize) != 0) {
    result = KV_WRITEREG;
  }
  if (result != KV_OK) {
    // The sector may be erased or half written: its old content (the
    // device-information record with it) is put back.
    if (SectorEraseUSB30(handle, static_cast<uint8_t>(kZkSectorNumber)) != 0 ||
        WriteMemoryUSB30(handle, kZkSectorAddress, old, kZkSectorSize, kUsb30UnitFlash, 0) != 0) {
      KV_LOG(KV_DL_FATAL, "zk profile area: the old content of sector %u was not restored\n",
             static_cast<unsigned>(kZkSectorNumber));
    }
  }
  return result;
}

void zkAppendProfileText(char* text, const char* format, ...) {
  va_list values;
  va_start(values, format);
  std::vsprintf(text + std::strlen(text), format, values);
  va_end(values);
}
