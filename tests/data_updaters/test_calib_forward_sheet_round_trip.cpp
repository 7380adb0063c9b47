// A forward page's calibration sheet, set cell by cell with SetVal onto a
// copy whose sheet fields were changed, gives the page again.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "data_updaters/CalibForwardLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "tests/data_updaters/calib_forward_support.h"
#include "tests/data_updaters/calib_test_support.h"
#include "tests/support/soak.h"

namespace calib_forward_sheet_round_trip_test {

namespace {

using calibtest::DefaultPage;
using calibtest::Field;
using calibtest::ForwardRecords;
using calibtest::Mask;
using calibtest::Pack;
using calibtest::Record;
using calibtest::StructuredSheet;
using calibtest::Unpack;
using calibtest::Values;

// Field indices of the sheet cells whose name belongs to one field only
// (Epsilon's three "No use" cells name three fields).
std::set<size_t> UniquelyNamedFields(const std::vector<CalibFieldDefinition>& values,
                                     const CalibSheetEntryList& sheet) {
  std::map<std::string, std::set<size_t>> fields_of_name;
  for (size_t i = 0; i < values.size(); ++i) {
    if (calibtest::Width(values[i]) != 0) fields_of_name[values[i].name].insert(i);
  }
  std::set<size_t> unique;
  for (const CalibSheetEntry& e : sheet) {
    if (e.name.empty()) continue;
    const std::set<size_t>& fields = fields_of_name[e.name];
    if (fields.size() == 1) unique.insert(*fields.begin());
  }
  return unique;
}

// Unpacks the page, renders its sheet, changes every uniquely named sheet
// field of a copy, sets every cell back from its text and packs the copy.
std::vector<uint8_t> ThroughTheSheet(const CalibStructureDefinition& r, const std::vector<uint8_t>& page) {
  const std::vector<CalibFieldDefinition> original = Unpack(r, page);
  const CalibSheetEntryList sheet = StructuredSheet(r, original);
  EXPECT_EQ(sheet.size(), 96u);
  std::vector<CalibFieldDefinition> copy = original;
  const std::set<size_t> changed = UniquelyNamedFields(copy, sheet);
  for (size_t i : changed) copy[i].value = (copy[i].value ^ 0x15u) & Mask(copy[i]);
  const std::vector<uint8_t> altered = Pack(r, copy);
  EXPECT_NE(altered, page);
  for (const CalibSheetEntry& e : sheet) r.SetVal(copy.data(), e.name.c_str(), e.value.c_str());
  return Pack(r, copy);
}

// The default pages of a record: all of them when soaking (KV_SOAK), else
// the first, the last and one between that moves with the record.
std::vector<uint32_t> PagesToCheck(uint32_t record, uint32_t page_count) {
  std::vector<uint32_t> pages;
  for (uint32_t k = 0; k < page_count; ++k) pages.push_back(k);
  if (kvtest::Soaking() || page_count <= 3) return pages;
  return {0, 1 + (record * 37) % (page_count - 2), page_count - 1};
}

// Every record of every forward family, each with different default pages
// (see PagesToCheck).
TEST(ForwardSheetRoundTrip, EveryDefaultPageComesBack) {
  for (uint32_t record : ForwardRecords()) {
    const CalibStructureDefinition& r = Record(record);
    r.Initialize();
    for (uint32_t k : PagesToCheck(record, r.page_count)) {
      const std::vector<uint8_t> page = DefaultPage(r, k);
      ASSERT_EQ(ThroughTheSheet(r, page), page) << "record " << record << " page " << k;
    }
  }
}

// Every gain of a family's table survives the sheet's one-decimal text:
// each code of the Gamma and Delta tables, each index of the Epsilon table.
TEST(ForwardSheetRoundTrip, EveryGainOfTheTableComesBack) {
  struct Case {
    uint32_t record;
    const char* fields[2];
  };
  const Case cases[] = {{16, {"PGA_GAIN_TOP", "PGA_GAIN_BOT"}},
                        {14, {"PGA_GAIN_TOP", "PGA_GAIN_BOT"}},
                        {26, {"PGA_GAIN_T", "PGA_GAIN_B"}},
                        {27, {"PGA_GAIN_T", "PGA_GAIN_B"}},
                        {28, {"PGA_GAIN_LG", "PGA_GAIN_HG"}},
                        {30, {"PGA_GAIN_LG", "PGA_GAIN_HG"}}};
  for (const Case& c : cases) {
    const CalibStructureDefinition& r = Record(c.record);
    r.Initialize();
    const ForwardFamily family = calibtest::FamilyOf(c.record);
    const GainTableEntry* table = ForwardGainTable(family);
    const uint32_t rows = ForwardGainRows(family);
    for (uint32_t row = 0; row < rows; ++row) {
      const uint32_t stored = family == ForwardFamily::kEpsilon ? table[row].position : table[row].code;
      std::vector<CalibFieldDefinition> values = Values(r);
      Field(values, c.fields[0]).value = stored;
      Field(values, c.fields[1]).value = (row * 5 + 3) % rows;
      if (family != ForwardFamily::kEpsilon) {
        Field(values, c.fields[1]).value = table[(row * 5 + 3) % rows].code;
      }
      const std::vector<uint8_t> page = Pack(r, values);
      ASSERT_EQ(ThroughTheSheet(r, page), page) << "record " << c.record << " row " << row;
    }
  }
}

}  // namespace

}  // namespace calib_forward_sheet_round_trip_test
