// The layout table's records, field tables, texts, sheet and the
// mode-defaults CSV.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "data_updaters/CalibEndAnchoredLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/CsvIterator.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_layout_table_test {

namespace {

using calibtest::IndexOf;
using calibtest::Record;
using calibtest::Type;
using calibtest::Width;

// What one record must hold. A row with a null pattern skips only the pattern check here; every
// other field is compared. The strings are compared by content, so they must match the record's
// text exactly.
struct RecordCase {
  uint32_t index;
  const char* pattern;  // null: a camera-line pattern (checked separately)
  const char* fw_min;
  const char* fw_max;
  uint8_t structure;
  uint8_t defaults;
  // Counts the two zero-width terminators as well: 123 bit fields, 1 terminator, 40 words and 1
  // terminator make 165.
  uint32_t fields;
  // True where the record must carry mode-defaults bytes, false where that pointer must be null.
  // Record 2 is the one row with false here, and it is also the one row that must have a CSV.
  bool own_image;
  bool csv;
};

// Each row names its record by index, so a layout inserted before the end of this range shifts the
// records and fails many rows at once. Rows 8 to 13 are two groups of three, each group running
// through defaults versions 1, 2 and 3 on structure version 2.
const RecordCase kRecords[] = {
    {0, "^TestCam01", "01.30", "01.40", 1, 0, 165, true, false},
    {1, "^TestCam01", "01.50", "01.70", 2, 0, 156, true, false},
    {2, "^TestCam01", "01.80", "01.90", 2, 0, 156, false, true},
    {3, "^TestCam01", "02.00", "02.00", 3, 0, 169, true, false},
    {4, "^TestCam02", "02.00", "02.00", 2, 0, 165, true, false},
    {5, "^TestCam02", "02.00", "02.00", 2, 1, 165, true, false},
    {6, "^TestCam03", "01.80", "01.90", 2, 0, 165, true, false},
    {7, "^TestCam03", "02.00", "02.00", 2, 1, 165, true, false},
    {8, nullptr, "01.02", "03.99", 2, 1, 165, true, false},
    {9, nullptr, "01.02", "03.99", 2, 2, 165, true, false},
    {10, nullptr, "01.02", "03.99", 2, 3, 165, true, false},
    {11, nullptr, "01.02", "03.99", 2, 1, 165, true, false},
    {12, nullptr, "01.02", "03.99", 2, 2, 165, true, false},
    {13, nullptr, "01.02", "03.99", 2, 3, 165, true, false},
};

// The count is a fatal check, so a table of another length stops the test before a record is
// looked up. A new layout needs this total changed too: 14 + 17 + 4 = 35.
TEST(CalibLayoutTable, BeginsWithTheFourteenEndAnchoredLayouts) {
  // The fourteen end-anchored layouts, then the seventeen forward ones and
  // the four with 512-byte pages.
  ASSERT_EQ(CalibStructureDefinitionCount, 35u);
  for (const RecordCase& c : kRecords) {
    SCOPED_TRACE(c.index);
    const CalibStructureDefinition& r = Record(c.index);
    // EXPECT_STREQ with a null expectation passes only for a null pattern, so the camera-line rows
    // have to be skipped here.
    if (c.pattern != nullptr) {
      EXPECT_STREQ(r.model_pattern, c.pattern);
    }
    EXPECT_STREQ(r.cpu_fw_min, c.fw_min);
    EXPECT_STREQ(r.cpu_fw_max, c.fw_max);
    EXPECT_EQ(r.structure_version, c.structure);
    EXPECT_EQ(r.mode_defaults_version, c.defaults);
    // 128 pages of 128 bytes give 16384 bytes in all.
    EXPECT_EQ(r.page_count, 128u);
    EXPECT_EQ(r.page_size, 128u);
    EXPECT_EQ(r.field_size, 24u);
    EXPECT_EQ(r.fields_count, c.fields);
    // The size is in bytes and follows from the count: 165 entries of 24 bytes are 3960, 156
    // entries are 3744.
    EXPECT_EQ(r.fields_size, c.fields * 24);
    EXPECT_EQ(r.GetFieldDefinitionsCount(), c.fields);
    EXPECT_EQ(r.GetSpecificFieldNames(), nullptr);
    // 38 rows of 4 columns are the 152 cells that the sheet test below walks through.
    EXPECT_EQ(r.GetCalibDataRowCount(), 38);
    EXPECT_EQ(r.GetCalibDataColumnCount(), 4);
    EXPECT_EQ(r.mode_defaults_data != nullptr, c.own_image);
    EXPECT_EQ(r.mode_defaults_csv != nullptr, c.csv);
    EXPECT_EQ(r.assoc_fw_type, 1u);
    EXPECT_EQ(r.assoc_kv_fw_type, 2u);
    EXPECT_EQ(r.assoc_dev_unit_selector, 6u);
    EXPECT_STREQ(r.assoc_ffs_file_name, "File_FW_CPU1");
    EXPECT_NE(r.Initialize, nullptr);
    EXPECT_NE(r.PackPage, nullptr);
    EXPECT_NE(r.UnpackPage, nullptr);
    EXPECT_NE(r.SetVal, nullptr);
    EXPECT_NE(r.GetCalibData, nullptr);
  }
}

TEST(CalibLayoutTable, RecordsShareTablesAndFunctionsAsTheirLayoutsDo) {
  // Records 1 and 2 are one layout; the test layouts share the main table,
  // the camera-line layouts its production form.
  EXPECT_EQ(Record(1).SetVal, Record(2).SetVal);
  // These are pointer comparisons: two tables with equal contents at different addresses would
  // fail. Sharing one array is the property under test.
  EXPECT_EQ(Record(1).fields, Record(2).fields);
  // Both records have structure version 2 but defaults versions 0 and 1, and each such pair has
  // functions of its own even where the field table is shared.
  EXPECT_NE(Record(4).SetVal, Record(5).SetVal);
  for (uint32_t i : {4u, 5u, 6u, 7u}) EXPECT_EQ(Record(i).fields, Record(0).fields);
  for (uint32_t i = 9; i <= 13; ++i) EXPECT_EQ(Record(i).fields, Record(8).fields);
  EXPECT_NE(Record(8).fields, Record(0).fields);
  // The two numbers in the class name are the record's structure and defaults versions: record 12
  // has 2 and 2, record 0 has 1 and 0.
  EXPECT_EQ(Record(12).Initialize, &RegBeta_V2_2_Def::Initialize);
  EXPECT_EQ(Record(0).GetCalibData, &RegTestCam01_V1_0_Def::GetCalibData);
}

// The camera-line patterns: the line's model code at the start, then the
// variant's tag anywhere later.
TEST(CalibLayoutTable, CameraLinePatternsAnchorTheCodeAndRequireTheTag) {
  // Takes a pattern apart into its two literal pieces: "^AB.*CD.*" gives "AB" and "CD". The pieces
  // may hold no dot, star or caret, so a pattern with a third piece or without the leading caret
  // does not match.
  const std::regex shape(R"(\^([^.*^]+)\.\*([^.*^]+)\.\*)");
  std::string codes[2], tags[2];
  for (int family = 0; family < 2; ++family) {
    // Records 8 to 10 must share one pattern and records 11 to 13 another; family 1 with k = 2 is
    // record 8 + 3 + 2 = 13. The pattern therefore cannot tell the three records of a group apart.
    for (int k = 0; k < 3; ++k) {
      const CalibStructureDefinition& r = Record(8 + 3 * family + k);
      EXPECT_STREQ(r.model_pattern, Record(8 + 3 * family).model_pattern);
    }
    std::cmatch parts;
    ASSERT_TRUE(std::regex_match(Record(8 + 3 * family).model_pattern, parts, shape))
        << Record(8 + 3 * family).model_pattern;
    codes[family] = parts[1];
    tags[family] = parts[2];
  }
  // With equal codes the tag alone separates the two groups, so the tags must differ.
  EXPECT_EQ(codes[0], codes[1]);
  EXPECT_NE(tags[0], tags[1]);
  const std::regex alpha(Record(8).model_pattern, std::regex::ECMAScript);
  const std::regex beta(Record(11).model_pattern, std::regex::ECMAScript);
  // The sample models are built from the pieces just read, so the test follows a change of code or
  // tag without an edit. The text between code and tag has to be absorbed by the first ".*".
  const std::string alpha_model = codes[0] + "-25M-" + tags[0] + "-C";
  const std::string beta_model = codes[0] + "-25M-" + tags[1] + "-C";
  EXPECT_TRUE(std::regex_search(alpha_model, alpha));
  EXPECT_FALSE(std::regex_search(alpha_model, beta));
  EXPECT_TRUE(std::regex_search(beta_model, beta));
  EXPECT_FALSE(std::regex_search(beta_model, alpha));
  // The first model has the right code and tag but not at the start, the second has the code and
  // no tag. Each must fail for that one reason.
  EXPECT_FALSE(std::regex_search("X" + alpha_model, alpha));
  EXPECT_FALSE(std::regex_search(codes[0] + "-25M-C", alpha));
  // The test patterns are searched, anchored at the start.
  EXPECT_TRUE(std::regex_search("TestCam02-Sim", std::regex(Record(4).model_pattern)));
  // regex_search looks anywhere in the text, so only the caret in the pattern rejects this model.
  EXPECT_FALSE(std::regex_search("MyTestCam02", std::regex(Record(4).model_pattern)));
}

// Expected totals of one field table. The entries are always the bit fields plus 42, for the 40
// words and two terminators: 114 + 42 = 156, 127 + 42 = 169.
struct TableCase {
  uint32_t record;
  uint32_t entries;
  uint32_t bit_fields;
  uint32_t bits;
};

TEST(CalibFieldTables, SectionsAndCounts) {
  // The bit totals differ from the main table's 384 by the fields removed or added: record 1 lacks
  // nine fields of 26 bits together, record 3 has four more of 2 + 3 + 8 + 7 = 20 bits.
  const TableCase cases[] = {{0, 165, 123, 384}, {8, 165, 123, 384}, {1, 156, 114, 358}, {3, 169, 127, 404}};
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.record);
    const CalibStructureDefinition& r = Record(c.record);
    uint32_t i = 0, bits = 0;
    // The table is walked by its terminator and not by its count, so a missing zero-width entry
    // would carry the loop into the words and spoil the counts below.
    for (; Width(r.fields[i]) != 0; ++i) {
      EXPECT_LE(Width(r.fields[i]), 31u) << r.fields[i].name;
      bits += Width(r.fields[i]);
    }
    EXPECT_EQ(i, c.bit_fields);
    EXPECT_EQ(bits, c.bits);
    const uint32_t first_end = i;
    // The leading ++i steps over the first terminator; without it the loop would end at once. For
    // record 0 it then runs from 124 to 164, so 164 - 123 - 1 = 40 words and 164 + 1 = 165
    // entries.
    for (++i; Width(r.fields[i]) != 0; ++i) EXPECT_EQ(Width(r.fields[i]), 16u) << r.fields[i].name;
    EXPECT_EQ(i - first_end - 1, 40u);
    EXPECT_EQ(i + 1, c.entries);
    // Both terminators must be empty throughout, with empty strings and not null pointers for the
    // texts.
    for (uint32_t end : {first_end, i}) {
      const CalibFieldDefinition& t = r.fields[end];
      EXPECT_EQ(t.attributes, 0u);
      EXPECT_EQ(t.value, 0u);
      EXPECT_STREQ(t.name, "");
      EXPECT_STREQ(t.description, "");
    }
  }
}

// The number at the start of a bit field's name is the register bit of its
// lowest bit in the 384-bit register image (bytes 80 to 127): the names and
// widths agree with each other. The top chain's digital enable is named
// after its neighbour's bit.
TEST(CalibFieldTables, MainBitFieldsLieAtTheRegisterBitTheirNamesGive) {
  const CalibFieldDefinition* f = Record(0).fields;
  // One above the highest bit not yet taken. The table lists fields from the top down, so
  // subtracting a width gives the field's lowest bit: 384 - 5 = 379 for "379 I_VBN_VTEST", then
  // 379 - 1 = 378 for "378 No use".
  uint32_t top = 384;
  for (uint32_t i = 0; Width(f[i]) != 0; ++i) {
    top -= Width(f[i]);
    const std::string name = f[i].name;
    // Names pad the number with blanks to three characters, and stoul skips leading blanks, so "
    // 96" reads as 96 and "  0" as 0. A name without a number there makes stoul throw, which fails
    // the test.
    const uint32_t named = static_cast<uint32_t>(std::stoul(name.substr(0, 3)));
    EXPECT_EQ(name[3], ' ') << name;
    EXPECT_EQ(named + (name == "372 TOP_DIG_EN" ? 1 : 0), top) << name;
  }
  // Reaching 0 shows that the widths fill the register image with no gap or excess.
  EXPECT_EQ(top, 0u);
}

TEST(CalibFieldTables, ReducedAndExtendedDeriveFromMain) {
  const CalibStructureDefinition& main = Record(0);
  const std::vector<std::string> removed = {
      "355 LVDS_REC_OTA1", "350 LVDS_REC_OTA2", "349 LVDS_REC_EN",
      "235 V_VTREF",       "234 VTREF_INT_EN",  "229 I_COMP",
      " 37 VLOW_VREF_RAMP", " 36 VHIGH_VSIG_RAMP", " 35 VLOW_VSIG_RAMP"};
  // The lists take every entry up to fields_count, terminators included as empty names. Comparing
  // whole vectors therefore checks the order and the place of the terminators as well as the
  // names.
  std::vector<std::string> main_names, reduced_names, extended_names;
  for (uint32_t i = 0; i < main.fields_count; ++i) main_names.push_back(main.fields[i].name);
  for (uint32_t i = 0; i < Record(1).fields_count; ++i) reduced_names.push_back(Record(1).fields[i].name);
  for (uint32_t i = 0; i < Record(3).fields_count; ++i) extended_names.push_back(Record(3).fields[i].name);

  std::vector<std::string> expected_reduced;
  for (const std::string& n : main_names) {
    if (std::find(removed.begin(), removed.end(), n) == removed.end()) expected_reduced.push_back(n);
  }
  EXPECT_EQ(reduced_names, expected_reduced);

  std::vector<std::string> expected_extended;
  for (const std::string& n : main_names) {
    // Each added field follows a fixed neighbour, so its position is part of the expectation; a
    // field moved elsewhere shifts the register bits of those between.
    expected_extended.push_back(n);
    if (n == "349 LVDS_REC_EN") {
      expected_extended.push_back("NEW TEST LINE1 DEF");
      expected_extended.push_back("NEW TEST LINE2 DEF");
    } else if (n == "318 SER_BIN_EN") {
      expected_extended.push_back("NEW TEST LINE3 DEF");
    } else if (n == "198 VLOW_VPC_CTR") {
      expected_extended.push_back("NEW TEST LINE4 DEF");
    }
  }
  EXPECT_EQ(extended_names, expected_extended);
  const CalibFieldDefinition* x = Record(3).fields;
  const struct {
    const char* name;
    uint32_t width, value;
    const char* description;
  } added[] = {{"NEW TEST LINE1 DEF", 2, 3, "NEW TEST LINE1"},
               {"NEW TEST LINE2 DEF", 3, 4, "NEW TEST LINE2"},
               {"NEW TEST LINE3 DEF", 8, 5, "NEW TEST LINE3"},
               {"NEW TEST LINE4 DEF", 7, 13, "NEW TEST LINE4"}};
  for (const auto& a : added) {
    const int i = IndexOf(x, Record(3).fields_count, a.name);
    ASSERT_GE(i, 0) << a.name;
    // The whole attribute word equals the width, so the added fields carry no type or flag bits.
    EXPECT_EQ(x[i].attributes, a.width);
    EXPECT_EQ(x[i].value, a.value);
    EXPECT_STREQ(x[i].description, a.description);
  }
}

TEST(CalibFieldTables, WordSectionAsSpecified) {
  struct Word {
    const char* name;
    uint32_t type, value;
    const char* description;
  };
  // The first 24 words in table order. The remaining 16 follow a rule and are worked out in the
  // loop below.
  const Word words[24] = {
      {"Mode_ID", 1, 0x5A00, ""},
      {"DAC0x", 2, 0, "DAC 0 (---)"},
      {"VRD", 2, 1500, "DAC 1 (1.5V  0..2.5V)"},
      {"VLDC", 2, 2000, "DAC 2 (2.0V  0..2.5V)"},
      {"VRF", 2, 1300, "DAC 3 (1.2V  0..2.5V)"},
      {"VPC", 2, 1500, "DAC 4 (1.5V  0..2.5V)"},
      {"VRS", 2, 1300, "DAC 5 (1.1V  0..2.5V)"},
      {"VDRL", 2, 0, "DAC 6 (0V    0..2.5V)"},
      {"VDRV", 2, 5000, "DAC 7 (5.0V  5..6.7V)"},
      {"VDDSF", 2, 5800, "DAC 8 (5.8V  2.2V..6.7V)"},
      {"VTD", 2, 5000, "DAC 9 (5.0V  0..8V)"},
      {"VddPIX", 2, 6100, "DAC 10 (6.1V 0..8V)"},
      {"VTXH", 2, 5000, "DAC 11 (5.0V 0..8V)"},
      {"DAC12x", 2, 0, "DAC 12 (---)"},
      {"VRH_VDRH", 2, 7000, "DAC 13 (7.0V 0..8V)"},
      {"Vdd1.8A", 2, 1850, "DAC 14 (1.85V 1.6V..1.9V)"},
      {"Vdd5A", 2, 6500, "DAC 15 (6.5V 2.2V..6.7V)"},
      {"HDR_GAIN", 5, 4300, "HDR : G1 "},
      {"FFC_GAIN", 7, 32768, "\t\t  "},
      {"Crop X", 5, 0, "..."},
      {"FFC_CTR", 1, 0, "..."},
      {"Sensor S/N", 5, 1, "Sensor S/N"},
      {"FFC_OT", 5, 1000, "..."},
      {"FFC_OB", 5, 1000, "..."},
  };
  for (uint32_t record : {0u, 1u, 3u, 8u}) {
    const CalibStructureDefinition& r = Record(record);
    const int first = IndexOf(r.fields, r.fields_count, "Mode_ID");
    ASSERT_GE(first, 1);
    // The words must start directly after the first terminator. The check for at least 1 above
    // keeps this index from going below the table.
    ASSERT_EQ(Width(r.fields[first - 1]), 0u);
    for (uint32_t k = 0; k < 40; ++k) {
      const CalibFieldDefinition& f = r.fields[first + k];
      SCOPED_TRACE(testing::Message() << "record " << record << " word " << k);
      const bool dac = k >= 1 && k <= 16;
      // The low twelve bits hold the width of 16, and words 1 to 16 also have the 0x200 flag:
      // 0x210 for them, 0x010 for the others.
      EXPECT_EQ(f.attributes & 0xFFF, 16u | (dac ? 0x200u : 0u));
      if (k < 24) {
        // Word 15 is the one whose name differs in the production table, which record 8 uses.
        const std::string name = (k == 15 && record >= 8) ? "Vdd1_8A" : words[k].name;
        EXPECT_EQ(f.name, name);
        EXPECT_EQ(Type(f), words[k].type);
        EXPECT_EQ(f.value, words[k].value);
        EXPECT_STREQ(f.description, words[k].description);
      } else {
        // Word 24 is "_TM0" with value 0, word 39 is "_TM15" with value 150.
        EXPECT_EQ(f.name, "_TM" + std::to_string(k - 24));
        EXPECT_EQ(Type(f), 5u);
        EXPECT_EQ(f.value, 10 * (k - 24));
        EXPECT_STREQ(f.description, " ");
      }
    }
  }
}

TEST(CalibFieldTables, TextsAreByteExact) {
  const CalibStructureDefinition& r = Record(0);
  auto description = [&](const char* name) {
    // A fatal assertion cannot be used in a lambda that returns a value, so a missing name is
    // reported here and answered with an empty string instead of indexing with a negative number.
    const int i = IndexOf(r.fields, r.fields_count, name);
    EXPECT_GE(i, 0) << name;
    return i < 0 ? std::string() : std::string(r.fields[i].description);
  };
  // The apostrophe is the single byte 0x92. Saving the table's source in UTF-8 with a converted
  // character would change the bytes and fail here.
  EXPECT_EQ(description("229 I_COMP"), "Analog bias of ADC\x92s comparator");
  EXPECT_EQ(description("379 I_VBN_VTEST"), "383:379 ");
  for (const char* n : {"378 No use", "377 LP_ADC_TIMING_EN", "376 CLK_MAIN_EN", "375 SAMP_READ_EN",
                        "374 S_SIG_CTR_EN", "371 TSIG_EN", "370 RAMP_TO_READ_EN"}) {
    // These descriptions are just the first four characters of the name, such as "378 " with its
    // trailing blank.
    EXPECT_EQ(description(n), std::string(n, 4));
  }
  EXPECT_EQ(description("315 FA_EN"), "ADC full adder ");
  EXPECT_EQ(description(" 77 LVDS_B_EN"), "Enable of bottom LVDS output channels.");
  EXPECT_EQ(description("367 SAMP_READ_DELAY_EN"), " ");
  EXPECT_EQ(description("  0 No use"), " ");
  // Names keep their leading blanks; no name is trimmed.
  EXPECT_GE(IndexOf(r.fields, r.fields_count, " 96 CNT_INT_B"), 0);
  EXPECT_GE(IndexOf(r.fields, r.fields_count, "  0 No use"), 0);
  // The lookup must not find the name without its leading blank; code that searches for a field
  // has to pass the padded form.
  EXPECT_LT(IndexOf(r.fields, r.fields_count, "96 CNT_INT_B"), 0);
  // Typed bit fields.
  const struct {
    const char* name;
    uint32_t attributes, value;
  } typed[] = {{"340 LVDS_T_EN", 0x1009, 0x1FF}, {" 77 LVDS_B_EN", 0x1009, 0x1FF},
               {"297 PGA_GAIN_T", 0x4006, 9},    {"124 PGA_GAIN_B", 0x4006, 9},
               {"269 CNT_INT_T", 0x3015, 2085636}, {" 96 CNT_INT_B", 0x3015, 2085636},
               {"326 TRAIN_DATA", 14, 2446},     {"  0 No use", 26, 0}};
  // The attributes combine the width in the low bits with a type above it: 0x1009 is 9 bits wide,
  // and its value 0x1FF sets all nine. 0x3015 is 21 bits wide, and 2085636 is below 2^21 =
  // 2097152.
  for (const auto& t : typed) {
    const int i = IndexOf(r.fields, r.fields_count, t.name);
    ASSERT_GE(i, 0) << t.name;
    EXPECT_EQ(r.fields[i].attributes, t.attributes) << t.name;
    EXPECT_EQ(r.fields[i].value, t.value) << t.name;
  }
}

TEST(CalibSheet, NamesOnlyFieldsOfItsTables) {
  const uint16_t* sheet = EndAnchoredSheet();
  const CalibStructureDefinition& main = Record(0);
  const CalibStructureDefinition& production = Record(8);
  std::vector<int> seen(main.fields_count, 0);
  int blanks = 0;
  for (int cell = 0; cell < 38 * 4; ++cell) {
    // Fatal, because the cell is used as an index on the next line and into the counters.
    ASSERT_LT(sheet[cell], main.fields_count);
    const CalibFieldDefinition& f = main.fields[sheet[cell]];
    if (Width(f) == 0) {
      // A blank cell points to the first terminator.
      EXPECT_EQ(sheet[cell], 123) << cell;
      ++blanks;
      continue;
    }
    ++seen[sheet[cell]];
    // The same index is looked up in both tables, since one sheet serves them both. This holds
    // only while their entries stay in the same order.
    const std::string name = production.fields[sheet[cell]].name;
    EXPECT_EQ(name, f.name == std::string("Vdd1.8A") ? "Vdd1_8A" : f.name);
  }
  EXPECT_EQ(blanks, 4);
  // No field may fill two cells. With 4 of the 152 cells blank, 148 different fields are shown out
  // of the 163 that are not terminators.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_LE(seen[i], 1) << main.fields[i].name;
  // Cells are stored row by row, so row 12, column 3 is cell 51 and row 37, column 3 is the last
  // one, cell 151.
  auto at = [&](int row, int column) { return std::string(main.fields[sheet[row * 4 + column]].name); };
  EXPECT_EQ(at(0, 0), "297 PGA_GAIN_T");
  EXPECT_EQ(at(1, 1), " 96 CNT_INT_B");
  EXPECT_EQ(at(12, 3), "Vdd1.8A");
  EXPECT_EQ(at(10, 0), "");
  EXPECT_EQ(at(19, 3), "");
  EXPECT_EQ(at(26, 2), "229 I_COMP");
  EXPECT_EQ(at(37, 3), "Mode_ID");
}

TEST(CalibModeDefaultsCsv, RecordTwoCarriesTheSixteenLines) {
  const std::string expected =
      "Mode ID,Name,Value,Unit\r\n"
      "0x5A00,297 PGA_GAIN_T,1.4,x\r\n"
      "0x5A00,124 PGA_GAIN_B,1.4,x\r\n"
      "0x5A00, 51 VRAMP_SLOPE,38,x\r\n"
      "0x5A00,VRD,1.500,V\r\n"
      "0x5A00,269 CNT_INT_T,-920,x\r\n"
      "0x5A00, 96 CNT_INT_B,-920,x\r\n"
      "0x5A00, 44 DIG_GAIN, 8,x\r\n"
      "0x5A00,VLDC,2.000,V\r\n"
      "0x5A00,158 V_CLIP_SIG_LG, 2,x\r\n"
      "0x5A00,152 V_CLIP_SIG_HG, 0,x\r\n"
      "0x5A00,139 V_CLIP_EN, 1,x\r\n"
      "0x5A00,VRF,1.200,V\r\n"
      "0x5A00,146 V_CLIP_RST_LG, 0,x\r\n"
      "0x5A00,140 V_CLIP_RST_HG,35,x\r\n"
      "0x5A00,134 I_DRIV_CLIP, 8,x";
  // Fatal, since building a std::string from a null pointer on the next line is undefined.
  ASSERT_NE(Record(2).mode_defaults_csv, nullptr);
  EXPECT_EQ(std::string(Record(2).mode_defaults_csv), expected);

  // Read as the data upgrade reads it: 16 rows, every name a field of the
  // record, the last column ending in CR except on the last line.
  std::istringstream in(Record(2).mode_defaults_csv);
  int rows = 0;
  for (CsvIterator it(in), end; it != end; ++it, ++rows) {
    ASSERT_EQ(it->Size(), 4u);
    const std::string& unit = (*it)[3];
    // Rows 0 to 14 keep the CR of their line ending in the unit column, and row 15 has no line
    // ending. Code that compares units has to allow for both forms.
    EXPECT_EQ(!unit.empty() && unit.back() == '\r', rows < 15) << rows;
    if (rows == 0) continue;
    EXPECT_EQ((*it)[0], "0x5A00");
    // Names are matched untrimmed, so " 51 VRAMP_SLOPE" needs its leading blank in the CSV too.
    // The record uses the reduced table, so none of the nine removed fields may appear.
    EXPECT_GE(IndexOf(Record(2).fields, Record(2).fields_count, (*it)[1]), 0) << (*it)[1];
  }
  EXPECT_EQ(rows, 16);
}

}  // namespace

}  // namespace calib_layout_table_test
