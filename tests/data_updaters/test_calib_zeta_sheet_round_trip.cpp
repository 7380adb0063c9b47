// A Zeta page's calibration sheet, set cell by cell with SetVal onto a copy
// whose sheet fields were changed, gives the page again.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/CalibZetaLayout.h"
#include "tests/data_updaters/calib_forward_support.h"
#include "tests/data_updaters/calib_test_support.h"
#include "tests/data_updaters/calib_zeta_support.h"

namespace calib_zeta_sheet_round_trip_test {

namespace {

using calibtest::DefaultPage;
using calibtest::Pack;
using calibtest::Record;
using calibtest::StructuredSheet;
using calibtest::Unpack;
using calibtest::Values;
using calibtest::ZetaMask;
using calibtest::ZetaRecordsWithDefaults;

const uint16_t* SheetOf(uint32_t record) {
  if (record == 31) return RegZeta_V1_1_Def::Sheet();
  if (record == 32) return RegZeta_V2_0_Def::Sheet();
  return RegZeta_V2_1_Def::Sheet();
}

// The sheet cells whose name stands on no other cell of the sheet, as
// field index by name (record 31's two "VREF" cells are left out).
std::map<std::string, size_t> UniqueCells(uint32_t record, const std::vector<CalibFieldDefinition>& values) {
  const CalibStructureDefinition& r = Record(record);
  const uint16_t* sheet = SheetOf(record);
  std::map<std::string, std::set<size_t>> cells;
  std::map<std::string, int> count;
  for (int cell = 0; cell < r.GetCalibDataRowCount() * 5; ++cell) {
    const std::string name = values[sheet[cell]].name;
    if (name.empty()) continue;
    ++count[name];
    cells[name].insert(sheet[cell]);
  }
  std::map<std::string, size_t> unique;
  for (const auto& [name, n] : count) {
    if (n == 1) unique[name] = *cells[name].begin();
  }
  return unique;
}

bool IsThirdSection(size_t field) { return field > 455; }

// Unpacks the page, renders its sheet, changes every uniquely named sheet
// field of a copy, sets those cells back from their texts and packs the
// copy. The unstored fields alone never change the page.
std::vector<uint8_t> ThroughTheSheet(uint32_t record, const std::vector<uint8_t>& page) {
  const CalibStructureDefinition& r = Record(record);
  const std::vector<CalibFieldDefinition> original = Unpack(r, page);
  const CalibSheetEntryList sheet = StructuredSheet(r, original);
  EXPECT_EQ(sheet.size(), static_cast<size_t>(r.GetCalibDataRowCount() * 5));
  const std::map<std::string, size_t> unique = UniqueCells(record, original);

  std::vector<CalibFieldDefinition> copy = original;
  std::vector<CalibFieldDefinition> unstored_only = original;
  for (const auto& [name, field] : unique) {
    copy[field].value = (copy[field].value ^ 0x15u) & ZetaMask(copy, field);
    if (IsThirdSection(field)) unstored_only[field].value = copy[field].value;
  }
  EXPECT_NE(Pack(r, copy), page);
  EXPECT_EQ(Pack(r, unstored_only), page);

  for (const CalibSheetEntry& e : sheet) {
    if (unique.count(e.name) != 0) r.SetVal(copy.data(), e.name.c_str(), e.value.c_str());
  }
  for (const auto& [name, field] : unique) {
    EXPECT_EQ(copy[field].value, original[field].value) << name;
  }
  return Pack(r, copy);
}

TEST(ZetaSheetRoundTrip, EveryDefaultPageComesBack) {
  for (uint32_t record : ZetaRecordsWithDefaults()) {
    const CalibStructureDefinition& r = Record(record);
    r.Initialize();
    for (uint32_t k = 0; k < r.page_count; ++k) {
      const std::vector<uint8_t> page = DefaultPage(r, k);
      ASSERT_EQ(ThroughTheSheet(record, page), page) << "record " << record << " page " << k;
    }
  }
}

// Pages other than the defaults: patterned values in every sheet field.
TEST(ZetaSheetRoundTrip, PatternedPagesComeBack) {
  for (uint32_t record : {31u, 32u, 34u}) {
    const CalibStructureDefinition& r = Record(record);
    r.Initialize();
    for (uint32_t round = 0; round < 8; ++round) {
      std::vector<CalibFieldDefinition> values = Values(r);
      for (size_t i = 0; i < values.size(); ++i) {
        const uint32_t pattern = 0x9E3779B9u * static_cast<uint32_t>(i + 7) ^ (0x85EBCA6Bu * (round + 1));
        values[i].value = pattern & ZetaMask(values, i);
      }
      const std::vector<uint8_t> page = Pack(r, values);
      ASSERT_EQ(ThroughTheSheet(record, page), page) << "record " << record << " round " << round;
    }
  }
}

// The round trip covers every named cell but record 31's two "VREF" cells:
// 155 fields in record 31, 168 in records 32 to 34, the five unstored
// fields among them.
TEST(ZetaSheetRoundTrip, CoversEveryUniquelyNamedCell) {
  const std::map<std::string, size_t> first = UniqueCells(31, Values(Record(31)));
  EXPECT_EQ(first.size(), 155u);
  EXPECT_EQ(first.count("VREF"), 0u);
  const std::map<std::string, size_t> later = UniqueCells(33, Values(Record(33)));
  EXPECT_EQ(later.size(), 168u);
  size_t unstored = 0;
  for (const auto& [name, field] : later) unstored += IsThirdSection(field);
  EXPECT_EQ(unstored, 5u);
  EXPECT_EQ(later.count("VREF"), 1u);
  EXPECT_EQ(later.count("VREF DAC"), 1u);
}

}  // namespace

}  // namespace calib_zeta_sheet_round_trip_test
