// The EEPROM image cache: its four data types, files and buffers in and out,
// and the partition table with its version fields.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_updaters/CalibConverterSupport.h"
#include "data_updaters/CalibDataStructureConverter.h"

namespace {

// Closes the file on each way out, exceptions included. The result of fclose is dropped, which is
// enough for reading; WriteRawData closes its file itself to see that result.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The types whose region covers the camera modes table. For these the cache and the sensor mode
// pages must be kept in step: SaveSensorModes runs before bytes leave the cache, LoadSensorModes
// after new ones arrive.
[[nodiscard]] bool MovesPages(uint32_t type) {
  return type == kCalibDataWholeEeprom || type == kCalibDataModesAndPartition ||
         type == kCalibDataModesTable;
}

// The types after whose arrival the version members are read again. The modes table alone brings
// no partition table, so it leaves them as they are.
[[nodiscard]] bool HoldsPartitionTable(uint32_t type) {
  return type == kCalibDataWholeEeprom || type == kCalibDataModesAndPartition ||
         type == kCalibDataPartitionTable;
}

// Writes byte by byte, so the result does not depend on the host's byte order or on alignment:
// 0x0102 is stored as 02 01.
void PutLe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFFu);
  at[1] = static_cast<uint8_t>(value >> 8);
}

void PutLe32(uint8_t* at, uint32_t value) {
  // The lowest byte goes first: 0x00012000 is stored as 00 20 01 00.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFFu);
}

}  // namespace

void CalibDataStructureConverter::GetWholeEepromDataInfo(CalibPartitionInfo* info) {
  if (info == nullptr) ThrowCDSError("GetWholeEepromDataInfo", "Partition info is null", "");
  info->base = 0;
  info->size = kCalibEepromSize;
}

void CalibDataStructureConverter::GetCameraModesAndPartitionDataInfo(CalibPartitionInfo* info) {
  if (info == nullptr) {
    ThrowCDSError("GetCameraModesAndPartitionDataInfo", "Partition info is null", "");
  }
  info->base = 0;
  info->size = kCalibModesAndPartitionSize;
}

void CalibDataStructureConverter::GetPartitionTableDataInfo(CalibPartitionInfo* info) {
  if (info == nullptr) ThrowCDSError("GetPartitionTableDataInfo", "Partition info is null", "");
  info->base = kCalibPartitionRegionBase;
  info->size = kCalibPartitionRegionSize;
}

void CalibDataStructureConverter::GetCameraModesTableDataInfo(CalibPartitionInfo* info) {
  if (info == nullptr) ThrowCDSError("GetCameraModesTableDataInfo", "Partition info is null", "");
  info->base = 0;
  info->size = kCalibModesTableSize;
}

// Maps a data type to its offset and length in the cache. Both results are written after the
// switch, so an unknown type throws and leaves them untouched.
void CalibDataStructureConverter::GetDataTypeDescription(uint32_t type, uint32_t* base,
                                                         uint32_t* size) {
  if (base == nullptr) ThrowCDSError("GetDataTypeDescription", "Partition base is null", "");
  if (size == nullptr) ThrowCDSError("GetDataTypeDescription", "Partition size is null", "");
  CalibPartitionInfo info{};
  switch (type) {
    case kCalibDataWholeEeprom:
      GetWholeEepromDataInfo(&info);
      break;
    case kCalibDataModesAndPartition:
      GetCameraModesAndPartitionDataInfo(&info);
      break;
    case kCalibDataPartitionTable:
      GetPartitionTableDataInfo(&info);
      break;
    case kCalibDataModesTable:
      GetCameraModesTableDataInfo(&info);
      break;
    default:
      ThrowCDSError("GetDataTypeDescription", "Unknown data type selected", std::to_string(type));
  }
  *base = info.base;
  *size = info.size;
}

// The members are passed by reference and the getters skip values that mean "not set", so a
// version found earlier, for example from the firmware lookup, survives an image without one.
void CalibDataStructureConverter::ReadVersionsFromPartitionTable() {
  GetCalibrationDataStructureVersion(eeprom_version);
  GetCameraModeDefaultsVersion(mode_defaults_version);
}

// Replaces one region of the cache with the contents of a file, then refreshes what is derived
// from it. An unknown type is refused before the file is opened.
void CalibDataStructureConverter::ReadRawData(const char* file_name, uint32_t type) {
  if (file_name == nullptr) ThrowCDSError("ReadRawData", "File name is not defined", "");
  uint32_t base = 0;
  uint32_t size = 0;
  GetDataTypeDescription(type, &base, &size);

  File file(std::fopen(file_name, "rb"));
  if (!file) ThrowCDSError("ReadRawData", "Failed to open file", file_name);
  // The length is taken by seeking to the end; the rewind further down is needed before reading,
  // or fread would start at the end and return nothing.
  if (std::fseek(file.get(), 0, SEEK_END) != 0) ThrowCDSError("ReadRawData", "Failed to open file", file_name);
  const long length = std::ftell(file.get());
  if (length < 0) ThrowCDSError("ReadRawData", "Failed to open file", file_name);
  std::rewind(file.get());
  // Only a file of the region's size is camera data: a shorter one would
  // leave the erased rest of the region looking like data.
  if (static_cast<unsigned long>(length) != size) {
    file.reset();
    ThrowCDSError("ReadRawData", "Failed to open file",
                  CalibFormat("expected %u, read %ld", size, length));
  }
  // Read whole before the cache changes, so that a short read leaves it as
  // it was.
  std::vector<uint8_t> data(size);
  const size_t read = std::fread(data.data(), 1, size, file.get());
  file.reset();
  if (read != size) {
    ThrowCDSError("ReadRawData", "Failed to read file", CalibFormat("expected %u, read %zu", size, read));
  }

  AllocateCacheIfNeeded();
  // The sum is formed in 64 bits, as a 32-bit one could wrap and pass the test.
  if (uint64_t{base} + size > raw_data_cache_size) {
    ThrowCDSError("ReadRawData", "New data are out of bounds of camera memory space",
                  CalibFormat("%llu is higher than %u",
                              static_cast<unsigned long long>(uint64_t{base} + size),
                              raw_data_cache_size));
  }
  std::memcpy(raw_data_cache.get() + base, data.data(), size);

  // The versions come first, so that LoadSensorModes runs with members already refreshed from the
  // new table.
  if (HoldsPartitionTable(type)) ReadVersionsFromPartitionTable();
  if (MovesPages(type)) LoadSensorModes();
}

// Writes one region of the cache to a file. The cache must exist already; unlike ReadRawData, this
// does not allocate it.
void CalibDataStructureConverter::WriteRawData(const char* file_name, uint32_t type) {
  if (file_name == nullptr) ThrowCDSError("WriteRawData", "Data file is not defined", "");
  if (!raw_data_cache) ThrowCDSError("WriteRawData", "Data cache was not allocated", "");
  // Changes held in the pages have to reach the cache before its bytes are written out.
  if (MovesPages(type)) SaveSensorModes();
  uint32_t base = 0;
  uint32_t size = 0;
  GetDataTypeDescription(type, &base, &size);

  // Mode "wb" empties an existing file, so it is opened after the checks and the type lookup have
  // passed.
  File file(std::fopen(file_name, "wb"));
  if (!file) ThrowCDSError("WriteRawData", "Failed to open file", file_name);
  const size_t written = std::fwrite(raw_data_cache.get() + base, 1, size, file.get());
  // Buffered bytes may reach the disk only in fclose, so its result counts as part of the write.
  // release() gives up ownership first; otherwise the deleter would close the file a second time.
  const bool closed = std::fclose(file.release()) == 0;
  if (written != size || !closed) {
    ThrowCDSError("WriteRawData", "Failed to write file",
                  CalibFormat("%s: %zu of %u bytes", file_name, written, size));
  }
}

// Copies a caller's buffer into a region of the cache. Data shorter than the region is accepted
// and leaves the remaining bytes as they were, which StorePartitionTable can rely on when it
// passes just the table.
void CalibDataStructureConverter::SetRawData(const void* data, uint32_t size, uint32_t type) {
  if (data == nullptr) ThrowCDSError("SetRawData", "Data pointer is null", "");
  if (size == 0) ThrowCDSError("SetRawData", "Data size is zero", "");
  uint32_t base = 0;
  uint32_t region_size = 0;
  GetDataTypeDescription(type, &base, &region_size);
  // The page tables of the 64-page layouts (32 KB) come as type 4 too.
  if (size > region_size && type != kCalibDataModesTable) {
    ThrowCDSError("SetRawData - unexpected data size",
                  CalibFormat("current %u, expected %u", size, region_size), "");
  }
  AllocateCacheIfNeeded();
  // For the modes table this is the one upper limit, because the region size was not enforced
  // above.
  if (uint64_t{base} + size > raw_data_cache_size) {
    ThrowCDSError("SetRawData", "New data are out of bounds of camera memory space",
                  CalibFormat("%llu is bigger than %u",
                              static_cast<unsigned long long>(uint64_t{base} + size),
                              raw_data_cache_size));
  }
  std::memcpy(raw_data_cache.get() + base, data, size);

  // This ends after one round: the version getters read the table through GetRawData, which does
  // not store anything back for this type.
  if (HoldsPartitionTable(type)) ReadVersionsFromPartitionTable();
  if (MovesPages(type)) LoadSensorModes();
}

void CalibDataStructureConverter::GetRawData(void* buffer, uint32_t size, uint32_t type) {
  if (buffer == nullptr) ThrowCDSError("GetRawData", "Data buffer is null", "");
  if (size == 0) ThrowCDSError("GetRawData", "Data size is zero", "");
  if (!raw_data_cache) ThrowCDSError("GetRawData", "Data cache was not allocated", "");
  uint32_t base = 0;
  uint32_t region_size = 0;
  GetDataTypeDescription(type, &base, &region_size);
  // Only the cache bound is tested: the size may differ from the region's.
  if (uint64_t{base} + size > raw_data_cache_size) {
    ThrowCDSError("GetRawData", "New data are out of bounds of camera memory space",
                  CalibFormat("%llu is bigger than %u",
                              static_cast<unsigned long long>(uint64_t{base} + size),
                              raw_data_cache_size));
  }
  // Done after the bounds test, so a refused request does not touch the cache.
  if (MovesPages(type)) SaveSensorModes();
  std::memcpy(buffer, raw_data_cache.get() + base, size);
}

// The buffer must hold kCalibPartitionTableSize bytes. Throws while there is no cache.
void CalibDataStructureConverter::ReadPartitionTable(uint8_t* table) {
  GetRawData(table, kCalibPartitionTableSize, kCalibDataPartitionTable);
}

// Goes through SetRawData, so storing a table also allocates a missing cache and reads both
// version members again from the new bytes.
void CalibDataStructureConverter::StorePartitionTable(const uint8_t* table) {
  SetRawData(table, kCalibPartitionTableSize, kCalibDataPartitionTable);
}

bool CalibDataStructureConverter::IsPartitionTableValid() {
  uint8_t table[kCalibPartitionTableSize];
  ReadPartitionTable(table);
  // Tests the two leading magic bytes and nothing else; the entries and versions behind them are
  // not looked at.
  return table[0] == kCalibPartitionMagic0 && table[1] == kCalibPartitionMagic1;
}

// Builds a table with three region entries and stores it. The entries start at 108, 120 and 132,
// 12 bytes apart, with the base first and the size 4 bytes later.
void CalibDataStructureConverter::WriteDefaultPartitionTable() {
  AllocateCacheIfNeeded();
  // Bytes not set below are stored as 0.
  uint8_t table[kCalibPartitionTableSize] = {};
  table[0] = kCalibPartitionMagic0;
  table[1] = kCalibPartitionMagic1;
  PutLe16(table + 6, kCalibPartitionTableSize);
  PutLe16(table + 8, 3);  // region entries
  table[kCalibPartitionUpdateFlagOffset] = 0;
  // Entry 0: the camera modes table; both versions not set.
  PutLe32(table + 108, 0);
  PutLe32(table + 112, kCalibModesTableSize);
  // 0xFF in both places makes the read-back in StorePartitionTable skip them, so eeprom_version
  // and mode_defaults_version keep their values.
  table[kCalibPartitionStructureVersionOffset] = 0xFF;
  table[kCalibPartitionModeDefaultsVersionOffset] = 0xFF;
  // Entry 1: the partition table's region.
  PutLe32(table + 120, kCalibPartitionRegionBase);
  PutLe32(table + 124, kCalibPartitionRegionSize);
  // Entry 2: the last region.
  PutLe32(table + 132, kCalibLastRegionBase);
  PutLe32(table + 136, kCalibLastRegionSize);
  StorePartitionTable(table);
}

// The argument is input and output: it keeps its value when the table has no version, so the
// caller must initialize it.
void CalibDataStructureConverter::GetCalibrationDataStructureVersion(uint8_t& version) {
  if (!raw_data_cache) {
    ThrowCDSError("GetCalibrationDataStructureVersion", "Raw data cache not allocated", "");
  }
  uint8_t table[kCalibPartitionTableSize];
  ReadPartitionTable(table);
  const uint8_t stored = table[kCalibPartitionStructureVersionOffset];
  // 0xFF and 0 both read as "not set".
  if (stored != 0xFF && stored != 0) version = stored;
}

// Changes one byte by reading the whole table, patching it and storing it back, so the other
// fields stay as they are.
void CalibDataStructureConverter::SetCalibrationDataStructureVersion(uint8_t version) {
  if (!raw_data_cache) {
    ThrowCDSError("SetCalibrationDataStructureVersion", "Raw data cache not allocated", "");
  }
  uint8_t table[kCalibPartitionTableSize];
  ReadPartitionTable(table);
  table[kCalibPartitionStructureVersionOffset] = version;
  StorePartitionTable(table);
  // Not redundant: the read-back in StorePartitionTable skips 0 and 0xFF, so for these two the
  // member would keep the old version.
  eeprom_version = version;
}

// As with the structure version, the argument is left alone when nothing is stored, so it needs a
// value beforehand.
void CalibDataStructureConverter::GetCameraModeDefaultsVersion(uint8_t& version) {
  if (!raw_data_cache) {
    ThrowCDSError("GetCameraModeDefaultsVersion", "Raw data cache not allocated", "");
  }
  uint8_t table[kCalibPartitionTableSize];
  ReadPartitionTable(table);
  const uint8_t stored = table[kCalibPartitionModeDefaultsVersionOffset];
  // 0 is a valid mode-defaults version; only 0xFF reads as "not set".
  if (stored != 0xFF) version = stored;
}

void CalibDataStructureConverter::SetCameraModeDefaultsVersion(uint8_t version) {
  if (!raw_data_cache) {
    ThrowCDSError("SetCameraModeDefaultsVersion", "Raw data cache not allocated", "");
  }
  uint8_t table[kCalibPartitionTableSize];
  ReadPartitionTable(table);
  table[kCalibPartitionModeDefaultsVersionOffset] = version;
  StorePartitionTable(table);
  // Needed for 0xFF, which the read-back skips; other values have already arrived in the member.
  mode_defaults_version = version;
}

uint8_t CalibDataStructureConverter::GetUpdateInProgressFlag() {
  if (!raw_data_cache) ThrowCDSError("GetUpdateInProgressFlag", "Raw data cache not allocated", "");
  uint8_t table[kCalibPartitionTableSize];
  ReadPartitionTable(table);
  const uint8_t flag = table[kCalibPartitionUpdateFlagOffset];
  // An erased byte reads as 0xFF and must not look like an update in progress, so it is reported
  // as 0. Other values are returned unchanged.
  return flag == 0xFF ? 0 : flag;
}

// A side effect of the store is that both version members are read again from the table.
void CalibDataStructureConverter::SetUpdateInProgressFlag(uint8_t flag) {
  if (!raw_data_cache) ThrowCDSError("SetUpdateInProgressFlag", "Raw data cache not allocated", "");
  uint8_t table[kCalibPartitionTableSize];
  ReadPartitionTable(table);
  table[kCalibPartitionUpdateFlagOffset] = flag;
  StorePartitionTable(table);
}

void CalibDataStructureConverter::SetCameraCalibDataVersion(const char* version) {
  if (version == nullptr) ThrowCDSError("SetCameraCalibDataVersion", "Version is null", "");
  if (!raw_data_cache) ThrowCDSError("SetCameraCalibDataVersion", "Raw data cache not allocated", "");
  uint8_t structure = 0;
  uint8_t defaults = 0;
  // Both numbers are parsed before the first write, so a malformed text leaves the table
  // unchanged.
  SplitVersionString(version, &structure, &defaults);
  // Storing the structure version reads the old mode defaults version back into its member; the
  // call after it then sets the new one. "3.7" ends with 3 and 7 in the table and in the members.
  SetCalibrationDataStructureVersion(structure);
  SetCameraModeDefaultsVersion(defaults);
}
