// The end-anchored page format and the mode-defaults images.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "data_updaters/CalibEndAnchoredLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/CsvIterator.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_page_format_test {

namespace {

using calibtest::DefaultPage;
using calibtest::Field;
using calibtest::Mask;
using calibtest::Pack;
using calibtest::Record;
using calibtest::Unpack;
using calibtest::Values;

std::vector<CalibFieldDefinition> AllOnes(const CalibStructureDefinition& record) {
  std::vector<CalibFieldDefinition> values = Values(record);
  for (CalibFieldDefinition& f : values) f.value = Mask(f);
  return values;
}

TEST(EndAnchoredPage, MainDefaultsFillThePageExactly) {
  const CalibStructureDefinition& r = Record(0);
  const std::vector<uint8_t> page = Pack(r, Values(r));
  EXPECT_EQ(page[127], 0x43);  // 01000 0 1 1: a 5-bit 8, then 0, 1, 1
  EXPECT_EQ(page[0], 0x00);
  EXPECT_EQ(page[1], 0x5A);
  EXPECT_EQ(page[4], 1500 & 0xFF);  // VRD, word 2
  EXPECT_EQ(page[5], 1500 >> 8);

  // Every byte is covered by some field, and every field by its own bits.
  const std::vector<uint8_t> full = Pack(r, AllOnes(r));
  for (size_t i = 0; i < full.size(); ++i) EXPECT_EQ(full[i], 0xFF) << "byte " << i;
}

TEST(EndAnchoredPage, EveryTableUnpacksItsPackedValues) {
  for (uint32_t record : {0u, 1u, 8u}) {
    SCOPED_TRACE(record);
    const CalibStructureDefinition& r = Record(record);
    // Defaults, all ones, and a pattern that differs per field.
    std::vector<CalibFieldDefinition> patterned = Values(r);
    for (size_t i = 0; i < patterned.size(); ++i) patterned[i].value = (0x9E3779B9u * (i + 1)) & Mask(patterned[i]);
    for (const auto& values : {Values(r), AllOnes(r), patterned}) {
      const std::vector<CalibFieldDefinition> back = Unpack(r, Pack(r, values));
      for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(back[i].value, values[i].value) << values[i].name;
    }
  }
}

TEST(EndAnchoredPage, ReducedTableLeavesTheLowRegisterBitsClear) {
  const CalibStructureDefinition& r = Record(1);
  const std::vector<uint8_t> page = Pack(r, AllOnes(r));
  // 358 bits: bytes 127 down to 84 and bits 7 to 2 of byte 83.
  for (int i = 84; i < 128; ++i) EXPECT_EQ(page[i], 0xFF) << i;
  EXPECT_EQ(page[83], 0xFC);
  EXPECT_EQ(page[80], 0);
  EXPECT_EQ(page[81], 0);
  EXPECT_EQ(page[82], 0);
  for (int i = 0; i < 80; ++i) EXPECT_EQ(page[i], 0xFF) << i;
}

TEST(EndAnchoredPage, ExtendedTableSharesItsLastBitsWithTheLastWords) {
  const CalibStructureDefinition& r = Record(3);
  std::vector<CalibFieldDefinition> values = Values(r);
  for (size_t i = 0; i < values.size(); ++i) values[i].value = (0x7F4A7C15u * (i + 3)) & Mask(values[i]);
  const std::vector<uint8_t> page = Pack(r, values);
  const std::vector<CalibFieldDefinition> back = Unpack(r, page);
  const int no_use = calibtest::IndexOf(values.data(), r.fields_count, "  0 No use");
  ASSERT_GE(no_use, 0);
  for (size_t i = 0; i < values.size(); ++i) {
    if (static_cast<int>(i) == no_use) continue;
    EXPECT_EQ(back[i].value, values[i].value) << values[i].name;
  }
  // The words are written last: bytes 76 to 79 hold words 38 and 39. The
  // 26-bit field starts at bit 5 of byte 80; its last 20 bits are read from
  // bytes 79, 78 and the upper half of byte 77, which the words own.
  const uint32_t tm14 = Field(values, "_TM14").value, tm15 = Field(values, "_TM15").value;
  EXPECT_EQ(page[76] | page[77] << 8, static_cast<int>(tm14 & 0xFFFF));
  EXPECT_EQ(page[78] | page[79] << 8, static_cast<int>(tm15 & 0xFFFF));
  const uint32_t low20 = (uint32_t{page[79]} << 12) | (uint32_t{page[78]} << 4) | (page[77] >> 4);
  EXPECT_EQ(back[no_use].value & 0xFFFFF, low20);
  EXPECT_EQ(back[no_use].value >> 20, (values[no_use].value >> 20) & 0x3F);
  EXPECT_EQ(back[no_use].value >> 20, page[80] & 0x3Fu);
}

TEST(EndAnchoredPage, BitFieldsRunWithoutGapsAcrossBytes) {
  // 5/8 and 1/0 take six bits of the last byte; the 6-bit field that
  // follows goes on at bit 7 of the byte before it. Then one word.
  std::vector<CalibFieldDefinition> values = {
      {5, 8, "a", ""}, {1, 0, "b", ""}, {6, 0x2D, "c", ""}, {0, 0, "", ""},
      {16, 0x12345, "w", ""}, {0, 0, "", ""}};
  std::vector<uint8_t> page(128, 0xEE);
  EndAnchoredPackPage(page.data(), values.data());
  EXPECT_EQ(page[127], 0x42);  // 01000 0 10
  EXPECT_EQ(page[126], 0xD0);  // 1101 0000
  // A word above 0xFFFF is stored cut to its low 16 bits.
  EXPECT_EQ(page[0], 0x45);
  EXPECT_EQ(page[1], 0x23);
  for (int i = 2; i < 126; ++i) EXPECT_EQ(page[i], 0) << i;
  std::vector<CalibFieldDefinition> back = values;
  for (CalibFieldDefinition& f : back) f.value = 0;
  EndAnchoredUnpackPage(page.data(), back.data());
  EXPECT_EQ(back[0].value, 8u);
  EXPECT_EQ(back[1].value, 0u);
  EXPECT_EQ(back[2].value, 0x2Du);
  EXPECT_EQ(back[4].value, 0x2345u);
}

TEST(ModeDefaultImages, EveryDefaultPageUnpacksAndPacksBack) {
  for (uint32_t record = 0; record < 14; ++record) {
    const CalibStructureDefinition& r = Record(record);
    if (record == 2) {
      // Record 2 borrows record 1's image through the converter.
      EXPECT_EQ(r.mode_defaults_data, nullptr);
      continue;
    }
    ASSERT_NE(r.mode_defaults_data, nullptr) << record;
    for (uint32_t k = 0; k < r.page_count; ++k) {
      const std::vector<uint8_t> page = DefaultPage(r, k);
      std::vector<CalibFieldDefinition> values = Unpack(r, page);
      ASSERT_EQ(Field(values, "Mode_ID").value, 0x5A00 + k) << "record " << record << " page " << k;
      ASSERT_EQ(Pack(r, values), page) << "record " << record << " page " << k;
    }
  }
}

// The built images hold the field defaults, with the values the product
// gives for some pages.
TEST(ModeDefaultImages, PagesHoldTheDefaultsAndTheirOverrides) {
  for (uint32_t record : {3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u}) {
    const CalibStructureDefinition& r = Record(record);
    for (uint32_t k = 0; k < r.page_count; k += 37) {
      std::vector<CalibFieldDefinition> values = Values(r);
      Field(values, "Mode_ID").value = 0x5A00 + k;
      EXPECT_EQ(DefaultPage(r, k), Pack(r, values)) << "record " << record << " page " << k;
    }
  }
  // Record 0, page 0.
  const CalibStructureDefinition& r0 = Record(0);
  std::vector<CalibFieldDefinition> page0 = Unpack(r0, DefaultPage(r0, 0));
  const struct {
    const char* name;
    uint32_t value;
  } record0[] = {{"297 PGA_GAIN_T", 11}, {"124 PGA_GAIN_B", 11}, {"269 CNT_INT_T", 2081556},
                 {" 96 CNT_INT_B", 2081556}, {" 51 VRAMP_SLOPE", 38}, {"VRF", 1200},
                 {"VRS", 1100}, {"FFC_GAIN", 33148}, {"FFC_CTR", 0x100}};
  for (const auto& v : record0) EXPECT_EQ(Field(page0, v.name).value, v.value) << v.name;
  std::vector<CalibFieldDefinition> page1 = Unpack(r0, DefaultPage(r0, 1));
  EXPECT_EQ(Field(page1, "VRF").value, 1300u);
  EXPECT_EQ(Field(page1, "297 PGA_GAIN_T").value, 9u);
}

// Record 1's page 0 holds the values of record 2's mode-defaults CSV, as a
// layout with a text conversion reads them.
TEST(ModeDefaultImages, RecordOnePageZeroHoldsTheCsvValues) {
  RegTestCam02_V2_0_Def::Initialize();
  const CalibStructureDefinition& reduced = Record(1);
  std::vector<CalibFieldDefinition> page0 = Unpack(reduced, DefaultPage(reduced, 0));
  std::vector<CalibFieldDefinition> converted = Values(Record(4));
  std::istringstream in(Record(2).mode_defaults_csv);
  int rows = 0;
  for (CsvIterator it(in), end; it != end; ++it) {
    if ((*it)[0] == "Mode ID") continue;
    ++rows;
    const std::string name = (*it)[1];
    Record(4).SetVal(converted.data(), name.c_str(), (*it)[2].c_str());
    EXPECT_EQ(Field(page0, name).value, Field(converted, name).value) << name;
  }
  EXPECT_EQ(rows, 15);
  EXPECT_EQ(Field(page0, "269 CNT_INT_T").value, 2081556u);
  EXPECT_EQ(Field(page0, "VRD").value, 1500u);
  EXPECT_EQ(Field(page0, "140 V_CLIP_RST_HG").value, 35u);
  EXPECT_EQ(Field(page0, "297 PGA_GAIN_T").value, 11u);
  // Other pages and other fields keep the defaults.
  std::vector<CalibFieldDefinition> page5 = Unpack(reduced, DefaultPage(reduced, 5));
  EXPECT_EQ(Field(page5, "140 V_CLIP_RST_HG").value, 41u);
  EXPECT_EQ(Field(page0, "VRS").value, 1300u);
}

}  // namespace

}  // namespace calib_page_format_test
