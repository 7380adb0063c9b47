// Helpers of the Zeta layout tests: the records, where a bit field lies in
// the register image, sheet cells by row and column, and the check byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/CalibZetaLayout.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calibtest {

inline constexpr uint32_t kFirstZetaRecord = 31;
inline constexpr uint32_t kLastZetaRecord = 34;
// A camera model that the Zeta pattern finds.
inline constexpr const char* kZetaModel = "KVLINE4-12M-ZETA-M";

inline std::vector<uint32_t> ZetaRecords() { return {31, 32, 33, 34}; }
// The records with default pages of their own.
inline std::vector<uint32_t> ZetaRecordsWithDefaults() { return {31, 32, 33}; }

// The width of a bit field (bits 0 to 8 of its attributes; the words keep
// a sub-kind in bits 8 to 11 and their width 16 in bits 0 to 7).
inline uint32_t ZetaWidth(const CalibFieldDefinition& field) { return field.attributes & 0x1FF; }
inline uint32_t WidthMask(uint32_t width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }
// The values entry i of a list can hold: a bit field before the first
// terminator, a 16-bit word after it.
inline uint32_t ZetaMask(const std::vector<CalibFieldDefinition>& values, size_t i) {
  size_t first_end = 0;
  while (first_end < values.size() && values[first_end].attributes != 0) ++first_end;
  return WidthMask(i < first_end ? ZetaWidth(values[i]) : values[i].attributes & 0xFF);
}

// Indexes of the entries whose whole attributes word is 0.
inline std::vector<uint32_t> Terminators(const CalibStructureDefinition& record) {
  std::vector<uint32_t> ends;
  for (uint32_t i = 0; i < record.fields_count; ++i) {
    if (record.fields[i].attributes == 0) ends.push_back(i);
  }
  return ends;
}

// The lowest bit of each bit field in the register image (register k holds
// bits 8k to 8k + 7), by field index; the first field holds the highest
// bits.
inline std::vector<int> ZetaLowestBits(const CalibStructureDefinition& record) {
  std::vector<int> lowest(record.fields_count, -1);
  int total = 0;
  for (uint32_t i = 0; record.fields[i].attributes != 0; ++i) total += static_cast<int>(ZetaWidth(record.fields[i]));
  int high = total;
  for (uint32_t i = 0; record.fields[i].attributes != 0; ++i) {
    high -= static_cast<int>(ZetaWidth(record.fields[i]));
    lowest[i] = high;
  }
  return lowest;
}

// The entry of the cell at row and column counted from 1 of a sheet with
// `rows` rows (the list runs column by column).
template <class List>
const typename List::value_type& ZetaCell(const List& sheet, int rows, int row, int column) {
  return sheet.at(static_cast<size_t>((column - 1) * rows + (row - 1)));
}

// Whether the running sum with end-around carry of the page is 1, computed
// here independently of the layout.
inline bool SumsToOne(const std::vector<uint8_t>& page) {
  unsigned sum = 0;
  for (uint8_t b : page) {
    sum += b;
    if (sum > 0xFF) sum -= 0xFF;
  }
  return sum == 1;
}

}  // namespace calibtest
