// Helpers of the forward layout tests: the records, the bits of a field in
// the sensor word, and sheet cells by row and column.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data_updaters/CalibForwardLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calibtest {

inline constexpr uint32_t kFirstForwardRecord = 14;
inline constexpr uint32_t kLastForwardRecord = 30;

inline std::vector<uint32_t> ForwardRecords() {
  std::vector<uint32_t> records;
  for (uint32_t r = kFirstForwardRecord; r <= kLastForwardRecord; ++r) records.push_back(r);
  return records;
}

inline ForwardFamily FamilyOf(uint32_t record) {
  if (record <= 25) return ForwardFamily::kGamma;
  if (record <= 27) return ForwardFamily::kDelta;
  return ForwardFamily::kEpsilon;
}

// Bits of the sensor word (256 or 384 bits) in a forward table.
inline uint32_t SensorWordBits(const CalibStructureDefinition& record) {
  uint32_t bits = 0;
  for (const CalibFieldDefinition* f = record.fields; Width(*f) != 0; ++f) bits += Width(*f);
  return bits;
}

// The lowest sensor-word bit of each bit field, by field index.
inline std::vector<int> LowestBits(const CalibStructureDefinition& record) {
  std::vector<int> lowest(record.fields_count, -1);
  int high = static_cast<int>(SensorWordBits(record)) - 1;
  for (uint32_t i = 0; Width(record.fields[i]) != 0; ++i) {
    lowest[i] = high - static_cast<int>(Width(record.fields[i])) + 1;
    high = lowest[i] - 1;
  }
  return lowest;
}

// The index of the bit field that spans exactly the bits high to low.
inline int FieldAtBits(const CalibStructureDefinition& record, int high, int low) {
  const std::vector<int> lowest = LowestBits(record);
  for (uint32_t i = 0; i < record.fields_count; ++i) {
    if (lowest[i] == low && lowest[i] + static_cast<int>(Width(record.fields[i])) - 1 == high) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

inline CalibSheetEntryList StructuredSheet(const CalibStructureDefinition& record,
                                           const std::vector<CalibFieldDefinition>& values) {
  CalibSheetEntryList out;
  record.GetCalibData(values.data(), &out, true);
  return out;
}

inline CalibSheetTextList TextSheet(const CalibStructureDefinition& record,
                                    const std::vector<CalibFieldDefinition>& values) {
  CalibSheetTextList out;
  record.GetCalibData(values.data(), &out, false);
  return out;
}

// The entry of the cell at row and column counted from 1 (the list runs
// column by column).
template <class List>
const typename List::value_type& Cell(const List& sheet, int row, int column) {
  return sheet.at(static_cast<size_t>((column - 1) * 24 + (row - 1)));
}

// The first sheet entry of that name.
inline const CalibSheetEntry* EntryNamed(const CalibSheetEntryList& sheet, const std::string& name) {
  for (const CalibSheetEntry& e : sheet) {
    if (e.name == name) return &e;
  }
  ADD_FAILURE() << "no sheet entry '" << name << "'";
  return nullptr;
}

}  // namespace calibtest
