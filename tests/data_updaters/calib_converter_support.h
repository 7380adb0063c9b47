// Helpers of the converter tests: converters in a known state, EEPROM
// images built from a layout, files and thrown texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data_updaters/CalibDataStructureConverter.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calibtest {

// Model, current and prepared firmware set; the version pair is the one the
// layouts give the firmware.
inline void Prepare(CalibDataStructureConverter& c, const char* model, const char* firmware) {
  c.SetCameraModel(model);
  c.SetCurrentFirmwareVersion(firmware);
  c.SetPreparedFirmwareVersion(firmware);
}

// A value per page and field that differs from page to page, cut to the
// field's width.
inline uint32_t PatternValue(uint32_t page, size_t field, const CalibFieldDefinition& f) {
  return static_cast<uint32_t>((0x9E3779B9u * (field + 1)) ^ (0x85EBCA6Bu * (page + 3))) & Mask(f);
}

// The packed camera modes table of a layout whose pages hold PatternValue.
inline std::vector<uint8_t> PatternTable(const CalibStructureDefinition& record) {
  std::vector<uint8_t> table;
  for (uint32_t p = 0; p < record.page_count; ++p) {
    std::vector<CalibFieldDefinition> values = Values(record);
    for (size_t i = 0; i < values.size(); ++i) values[i].value = PatternValue(p, i, values[i]);
    const std::vector<uint8_t> page = Pack(record, values);
    table.insert(table.end(), page.begin(), page.end());
  }
  return table;
}

// The default partition table of the EEPROM with its two version bytes.
inline std::vector<uint8_t> DefaultPartitionTable(uint8_t structure, uint8_t defaults) {
  std::vector<uint8_t> t(180, 0);
  t[0] = 0xCA;
  t[1] = 0x1B;
  t[6] = 180;
  t[8] = 3;
  t[113] = 0x40;  // entry 0: base 0, size 0x4000
  t[116] = structure;
  t[117] = defaults;
  t[121] = 0xFE;  // entry 1: base 0xFE00, size 0x100
  t[125] = 0x01;
  t[133] = 0xFF;  // entry 2: base 0xFF00, size 0x100
  t[137] = 0x01;
  return t;
}

// A whole EEPROM image: the pattern pages of the layout, a recognisable
// filler up to the partition table, the default table with the version
// pair, and recognisable bytes after it and in the last region.
inline std::vector<uint8_t> PatternImage(const CalibStructureDefinition& record, uint8_t structure,
                                         uint8_t defaults) {
  std::vector<uint8_t> image(0x10000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  const std::vector<uint8_t> table = PatternTable(record);
  std::copy(table.begin(), table.end(), image.begin());
  const std::vector<uint8_t> partition = DefaultPartitionTable(structure, defaults);
  std::copy(partition.begin(), partition.end(), image.begin() + 0xFE00);
  return image;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> Cache(const CalibDataStructureConverter& c) {
  if (c.RawDataCache() == nullptr) return {};
  return std::vector<uint8_t>(c.RawDataCache(), c.RawDataCache() + c.RawDataCacheSize());
}

// Everything a page holds, for comparisons.
struct PageState {
  uint8_t is_packed;
  uint32_t index;
  std::vector<uint8_t> packed;
  std::vector<uint8_t> unpacked;
  bool operator==(const PageState&) const = default;
};

inline std::vector<PageState> Pages(const CalibDataStructureConverter& c) {
  std::vector<PageState> pages;
  for (const auto& page : c.SensorModes()) {
    const auto* unpacked = reinterpret_cast<const uint8_t*>(page->GetUnpackedData());
    pages.push_back(PageState{page->IsPacked(), page->GetPageIndex(),
                              std::vector<uint8_t>(page->GetPackedData(),
                                                   page->GetPackedData() + page->GetPackedSize()),
                              std::vector<uint8_t>(unpacked, unpacked + page->GetUnpackedSize())});
  }
  return pages;
}

// The field list of a page as a vector.
inline std::vector<CalibFieldDefinition> FieldsOf(const SensorModePage& page) {
  const CalibFieldDefinition* f = page.GetUnpackedData();
  return std::vector<CalibFieldDefinition>(f, f + page.GetUnpackedSize() / sizeof(CalibFieldDefinition));
}

}  // namespace calibtest
