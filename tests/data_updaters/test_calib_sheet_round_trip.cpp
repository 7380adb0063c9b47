// A page's calibration sheet, written back cell by cell with SetVal, gives
// the page again; and the gain table serves readers on several threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "data_updaters/CalibEndAnchoredLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_sheet_round_trip_test {

namespace {

using calibtest::DefaultPage;
using calibtest::Mask;
using calibtest::Pack;
using calibtest::Record;
using calibtest::Type;
using calibtest::Unpack;
using calibtest::Width;

// Unpacks the page, renders its sheet, changes every sheet field of a copy,
// sets every cell back from its text and packs the copy.
std::vector<uint8_t> ThroughTheSheet(const CalibStructureDefinition& r, const std::vector<uint8_t>& page,
                                     std::vector<CalibFieldDefinition>* original) {
  *original = Unpack(r, page);
  CalibSheetEntryList sheet;
  r.GetCalibData(original->data(), &sheet, true);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function must return a vector.
  EXPECT_EQ(sheet.size(), 152u);
  std::vector<CalibFieldDefinition> copy = *original;
  const uint16_t* cells = EndAnchoredSheet();
  for (int cell = 0; cell < 152; ++cell) {
    CalibFieldDefinition& f = copy[cells[cell]];
    // The exclusive or flips bits 0, 2 and 4, and the mask keeps the result within the field: 240
    // becomes 229. A cell that SetVal then fails to restore shows up as a difference in the packed
    // page.
    f.value = (f.value ^ 0x15u) & Mask(f);
  }
  // Cells are found again by name, not by index, so each sheet name must lead SetVal back to the
  // field it was rendered from. Fields outside the sheet keep their unpacked values.
  for (const CalibSheetEntry& e : sheet) r.SetVal(copy.data(), e.name.c_str(), e.value.c_str());
  return Pack(r, copy);
}

TEST(CalibSheetRoundTrip, RoundingLayoutsGiveEveryDefaultPageBack) {
  for (uint32_t record = 8; record < 14; ++record) {
    const CalibStructureDefinition& r = Record(record);
    r.Initialize();
    for (uint32_t k = 0; k < r.page_count; ++k) {
      const std::vector<uint8_t> page = DefaultPage(r, k);
      std::vector<CalibFieldDefinition> original;
      ASSERT_EQ(ThroughTheSheet(r, page, &original), page) << "record " << record << " page " << k;
    }
  }
}

TEST(CalibSheetRoundTrip, TruncatingLayoutsGiveTheirPagesBack) {
  int exact_pages = 0;
  for (uint32_t record = 4; record < 8; ++record) {
    const CalibStructureDefinition& r = Record(record);
    r.Initialize();
    for (uint32_t k = 0; k < r.page_count; ++k) {
      const std::vector<uint8_t> page = DefaultPage(r, k);
      std::vector<CalibFieldDefinition> original;
      const std::vector<uint8_t> back = ThroughTheSheet(r, page, &original);
      bool only_unit_factors = true;
      for (const CalibFieldDefinition& f : original) {
        // Type 7 marks the decibel factors, and 32768 is the factor for 0 dB, which truncation
        // leaves alone. A single other factor on the page rules out the byte comparison.
        if (Width(f) != 0 && Type(f) == 7 && f.value != 32768) only_unit_factors = false;
      }
      if (only_unit_factors) {
        ASSERT_EQ(back, page) << "record " << record << " page " << k;
        ++exact_pages;
        continue;
      }
      // Truncation may lower a decibel factor other than 32768: compare
      // every other field.
      const std::vector<CalibFieldDefinition> values = Unpack(r, back);
      for (size_t i = 0; i < values.size(); ++i) {
        if (Width(values[i]) == 0 || Type(values[i]) == 7) continue;
        ASSERT_EQ(values[i].value, original[i].value)
            << "record " << record << " page " << k << " " << values[i].name;
      }
    }
  }
  // Without this check the test could pass with every page taking the weaker comparison.
  EXPECT_GT(exact_pages, 0);
}

TEST(CalibSheetRoundTrip, SixDecimalsGiveEveryFactorBackWhenRounded) {
  const CalibStructureDefinition& r = Record(8);
  r.Initialize();
  // The step of 997 gives 66 factors, from 1 to 64806. Zero is left out because it has no finite
  // decibel value. Near the top one step of the factor is still about 0.00013 dB, far more than
  // the sixth decimal, so neighbouring factors keep different texts.
  for (uint32_t factor = 1; factor < 65536; factor += 997) {
    std::vector<CalibFieldDefinition> values = calibtest::Values(r);
    calibtest::Field(values, "FFC_GAIN").value = factor;
    CalibSheetEntryList sheet;
    r.GetCalibData(values.data(), &sheet, true);
    // This is entry 129 of the 152; the name check below guards the computed position.
    const CalibSheetEntry& e = sheet[3 * 38 + 15];
    ASSERT_EQ(e.name, "FFC_GAIN");
    r.SetVal(values.data(), "FFC_GAIN", e.value.c_str());
    EXPECT_EQ(calibtest::Field(values, "FFC_GAIN").value, factor) << e.value;
  }
  // Three decimals and truncation lower 33148 (0.100 dB) by one.
  std::vector<CalibFieldDefinition> values = calibtest::Values(Record(4));
  Record(4).Initialize();
  // 0.100 dB is a ratio of 10^(0.1/20), about 1.011579; times 32768 that gives about 33147.4,
  // which is cut to 33147.
  Record(4).SetVal(values.data(), "FFC_GAIN", "0.100");
  EXPECT_EQ(calibtest::Field(values, "FFC_GAIN").value, 33147u);
}

// Readers that call Initialize themselves see a complete table, however
// the calls interleave.
TEST(CalibGainTableThreads, ConcurrentInitializeAndReadersAgree) {
  const CalibStructureDefinition& r = Record(13);
  std::vector<CalibFieldDefinition> values = calibtest::Values(r);
  calibtest::Field(values, "297 PGA_GAIN_T").value = 62;
  calibtest::Field(values, "124 PGA_GAIN_B").value = 11;
  constexpr int kThreads = 8;
  // Each thread writes only its own element of these two vectors, and they are read after the
  // join, so they need no lock.
  std::vector<std::string> seen(kThreads);
  std::vector<uint32_t> codes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        r.Initialize();
        CalibSheetTextList lines;
        r.GetCalibData(values.data(), &lines, false);
        seen[t] = lines[0] + "|" + lines[38];
        // SetVal writes into the list it is given, so each round changes a copy; the shared values
        // are only read while the threads run.
        std::vector<CalibFieldDefinition> mine = values;
        r.SetVal(mine.data(), "297 PGA_GAIN_T", "7.5");
        codes[t] = calibtest::Field(mine, "297 PGA_GAIN_T").value;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], "297 PGA_GAIN_T    :16.5 x|124 PGA_GAIN_B     :1.4 x");
    EXPECT_EQ(codes[t], 26u);
  }
}

}  // namespace

}  // namespace calib_sheet_round_trip_test
