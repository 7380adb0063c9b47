// The records, field tables and sheets of the Gamma, Delta and Epsilon
// layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "data_updaters/CalibDataStructureConverter.h"
#include "data_updaters/CalibForwardLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "tests/data_updaters/calib_forward_support.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_forward_table_test {

namespace {

using calibtest::Cell;
using calibtest::IndexOf;
using calibtest::Record;
using calibtest::StructuredSheet;
using calibtest::Type;
using calibtest::Values;
using calibtest::Width;

// One expected row per record. The firmware bounds are inclusive: the lookup test further down
// finds a version for both "03.11" and "03.99". The fields value counts table entries, so it
// includes the two zero-width terminators as well as the real fields.
struct RecordCase {
  uint32_t index;
  const char* fw_min;
  const char* fw_max;
  uint8_t structure;
  uint8_t defaults;
  uint32_t fields;
};

// The entry counts follow from the sections checked in SectionsAndCounts: 85 bit fields + 1
// terminator + 40 words + 1 terminator = 127, and likewise 43 + 42 = 85 for Delta and 83 + 42 =
// 125 for Epsilon. Records of one range stand in rising order of their defaults version, which a
// last-match lookup needs in order to return the newest one.
const RecordCase kRecords[] = {
    {14, "03.11", "03.99", 2, 0, 127}, {15, "03.11", "03.99", 2, 1, 127}, {16, "04.00", "04.99", 3, 0, 127},
    {17, "04.00", "04.99", 3, 1, 127}, {18, "04.00", "04.99", 3, 2, 127}, {19, "04.00", "04.99", 3, 3, 127},
    {20, "04.00", "04.99", 3, 4, 127}, {21, "04.00", "04.99", 3, 5, 127}, {22, "04.00", "04.99", 3, 6, 127},
    {23, "04.00", "04.99", 3, 7, 127}, {24, "04.00", "04.99", 3, 8, 127}, {25, "04.00", "04.99", 3, 9, 127},
    {26, "05.00", "05.99", 2, 0, 85},  {27, "05.00", "05.99", 2, 1, 85},  {28, "03.14", "03.99", 2, 0, 125},
    {29, "03.14", "03.99", 2, 1, 125}, {30, "04.00", "04.99", 3, 0, 125},
};

// Compares the header of each record with its row in kRecords. SCOPED_TRACE adds the record index
// to a failure, since the expectations themselves don't name the record.
TEST(CalibForwardTable, RecordsOfTheThreeFamilies) {
  for (const RecordCase& c : kRecords) {
    SCOPED_TRACE(c.index);
    const CalibStructureDefinition& r = Record(c.index);
    EXPECT_STREQ(r.cpu_fw_min, c.fw_min);
    EXPECT_STREQ(r.cpu_fw_max, c.fw_max);
    EXPECT_EQ(r.structure_version, c.structure);
    EXPECT_EQ(r.mode_defaults_version, c.defaults);
    EXPECT_EQ(r.page_count, 128u);
    EXPECT_EQ(r.page_size, 128u);
    EXPECT_EQ(r.field_size, 24u);
    EXPECT_EQ(r.fields_count, c.fields);
    // The byte size covers the terminators too, so record 14 gives 127 * 24 = 3048. The literal
    // sizes after the loop check the same product independently of the table above.
    EXPECT_EQ(r.fields_size, c.fields * 24);
    EXPECT_EQ(r.GetFieldDefinitionsCount(), c.fields);
    // 24 rows of 4 columns make the 96 cells that the sheet tests below rely on when they turn a
    // row and column into an index.
    EXPECT_EQ(r.GetCalibDataRowCount(), 24);
    EXPECT_EQ(r.GetCalibDataColumnCount(), 4);
    EXPECT_EQ(r.GetSpecificFieldNames(), nullptr);
    EXPECT_NE(r.mode_defaults_data, nullptr);
    EXPECT_EQ(r.mode_defaults_csv, nullptr);
    EXPECT_EQ(r.assoc_fw_type, 2u);
    EXPECT_EQ(r.assoc_kv_fw_type, 3u);
    EXPECT_EQ(r.assoc_dev_unit_selector, 7u);
    EXPECT_STREQ(r.assoc_ffs_file_name, "File_FW_CPU2");
    // One pack function and one unpack function serve all three families, so the differences
    // between their pages have to come from the field tables.
    EXPECT_EQ(r.PackPage, &ForwardPackPage);
    EXPECT_EQ(r.UnpackPage, &ForwardUnpackPage);
    EXPECT_NE(r.Initialize, nullptr);
    EXPECT_NE(r.SetVal, nullptr);
    EXPECT_NE(r.GetCalibData, nullptr);
  }
  // The byte sizes of the three field tables.
  EXPECT_EQ(Record(14).fields_size, 3048u);
  EXPECT_EQ(Record(26).fields_size, 2040u);
  EXPECT_EQ(Record(28).fields_size, 3000u);
}

// The table checks compare addresses, not contents. A second copy of a table with identical
// entries would fail here, and an edit to a shared table reaches all the records that point to it.
TEST(CalibForwardTable, RecordsShareTablesAndFunctionsAsTheirLayoutsDo) {
  // One field table per structure; one set of operations for both Delta
  // records, which carry one layout name.
  EXPECT_EQ(Record(15).fields, Record(14).fields);
  for (uint32_t i = 17; i <= 25; ++i) EXPECT_EQ(Record(i).fields, Record(16).fields);
  // Both tables have 127 entries with the same widths and defaults; they are separate because
  // structure 3 names words 34 to 39 differently.
  EXPECT_NE(Record(16).fields, Record(14).fields);
  EXPECT_EQ(Record(27).fields, Record(26).fields);
  EXPECT_EQ(Record(27).SetVal, Record(26).SetVal);
  EXPECT_EQ(Record(26).SetVal, &CalibStructure_Delta_V2_0::SetVal);
  EXPECT_EQ(Record(29).fields, Record(28).fields);
  EXPECT_NE(Record(30).fields, Record(28).fields);
  EXPECT_EQ(Record(21).GetCalibData, &RegGamma_V3_5_Def::GetCalibData);
  EXPECT_EQ(Record(30).Initialize, &RegEpsilon_V3_0_Def::Initialize);
  // Records 20 and 21 share a field table but not their cell setter, because three cells of the
  // sheet name other fields from record 21 on.
  EXPECT_NE(Record(20).SetVal, Record(21).SetVal);
}

// The camera-line patterns: Gamma and Delta are two sensor variants of one
// line, Epsilon another line; none matches the others' models.
TEST(CalibForwardTable, EachFamilyHasItsOwnModelPattern) {
  // EXPECT_STREQ compares the text, so the records may hold separate copies of the pattern.
  for (uint32_t i = 15; i <= 25; ++i) EXPECT_STREQ(Record(i).model_pattern, Record(14).model_pattern);
  EXPECT_STREQ(Record(27).model_pattern, Record(26).model_pattern);
  EXPECT_STREQ(Record(29).model_pattern, Record(28).model_pattern);
  EXPECT_STREQ(Record(30).model_pattern, Record(28).model_pattern);
  // Each pattern: the line's model code at the start, the variant's tag
  // anywhere later.
  const std::regex shape(R"(\^([^.*^]+)\.\*([^.*^]+)\.\*)");
  // One record stands for each family; the checks above have shown that the other records of a
  // family carry the same pattern text.
  const uint32_t families[] = {14, 26, 28};
  std::string models[3];
  std::string codes[3];
  for (int f = 0; f < 3; ++f) {
    std::cmatch parts;
    // regex_match has to consume the whole pattern, so one with a third part or an end anchor
    // fails here. The assertion also guards the captures read below, which would be empty without
    // a match.
    ASSERT_TRUE(std::regex_match(Record(families[f]).model_pattern, parts, shape))
        << Record(families[f]).model_pattern;
    codes[f] = parts.str(1);
    // The sample model is built from the captured parts, so it follows the patterns if their codes
    // change. The text between code and tag is there to be consumed by the first ".*", and "-C" by
    // the second.
    models[f] = parts.str(1) + "-12M-" + parts.str(2) + "-C";
  }
  // Gamma and Delta have the same leading code, so the tag alone has to tell them apart in the
  // matrix below.
  EXPECT_EQ(codes[0], codes[1]);
  EXPECT_NE(codes[0], codes[2]);
  // All nine pairs of model and pattern are tried, and a match is wanted just where the two
  // indices agree. A pattern that is too broad fails as surely as one that misses its own model.
  for (int m = 0; m < 3; ++m) {
    for (int f = 0; f < 3; ++f) {
      EXPECT_EQ(std::regex_search(models[m], std::regex(Record(families[f]).model_pattern)), m == f)
          << models[m] << " " << Record(families[f]).model_pattern;
    }
    // regex_search would otherwise find the code at any position. One character in front of the
    // model shows that the "^" anchor holds.
    EXPECT_FALSE(std::regex_search("X" + models[m], std::regex(Record(families[m]).model_pattern)));
  }
  const std::string& gamma_model = models[0];
  // Records 0 to 13 come before the first Gamma record, and none of them may claim a Gamma model,
  // or a lookup by model could pick a record of another layout.
  for (uint32_t end_anchored = 0; end_anchored < 14; ++end_anchored) {
    EXPECT_FALSE(std::regex_search(gamma_model, std::regex(Record(end_anchored).model_pattern)));
  }
}

// With the last-match lookup by CPU firmware each range resolves to the
// newest mode-defaults version of its structure.
TEST(CalibForwardTable, FirmwareRangesResolveToTheLastRecordOfEachRange) {
  // pattern_record supplies the camera model through its pattern. Where found is false, the two
  // version numbers in the row are placeholders and aren't compared.
  struct Case {
    uint32_t pattern_record;
    const char* firmware;
    bool found;
    uint8_t structure;
    uint8_t defaults;
  };
  // Both edges of the ranges are probed. Gamma with "04.00" fits records 16 to 25 and must end at
  // the last, giving structure 3 and defaults 9. Gamma with "05.00" lies in Delta's firmware range
  // but must find nothing, because the model doesn't match Delta's pattern.
  const Case cases[] = {
      {14, "03.11", true, 2, 1}, {14, "03.99", true, 2, 1}, {14, "04.00", true, 3, 9},
      {14, "04.99", true, 3, 9}, {14, "03.10", false, 0, 0}, {14, "05.00", false, 0, 0},
      {26, "05.00", true, 2, 1}, {26, "05.99", true, 2, 1}, {26, "04.99", false, 0, 0},
      {28, "03.14", true, 2, 1}, {28, "03.13", false, 0, 0}, {28, "04.50", true, 3, 0},
  };
  std::regex shape(R"(\^([^.*^]+)\.\*([^.*^]+)\.\*)");
  for (const Case& c : cases) {
    std::cmatch parts;
    ASSERT_TRUE(std::regex_match(Record(c.pattern_record).model_pattern, parts, shape));
    // A single space is enough between code and tag, as the ".*" between them accepts any run of
    // characters on one line.
    const std::string model = parts.str(1) + " " + parts.str(2);
    SCOPED_TRACE(model + " " + c.firmware);
    // A new converter for each case keeps the model set by one row from influencing the next.
    CalibDataStructureConverter converter;
    converter.SetCameraModel(model.c_str());
    // 0xEE is no expected version, so a lookup that reports success without writing its outputs
    // fails the comparisons below.
    uint8_t structure = 0xEE;
    uint8_t defaults = 0xEE;
    EXPECT_EQ(converter.FindVersionsForCpu(c.firmware, structure, defaults), c.found);
    if (c.found) {
      EXPECT_EQ(structure, c.structure);
      EXPECT_EQ(defaults, c.defaults);
    }
  }
}

// bit_fields does double duty: it is the number of sensor fields and, as indices start at 0, also
// the index of the terminator that follows them.
struct TableCase {
  uint32_t record;
  uint32_t entries;
  uint32_t bit_fields;
  uint32_t bits;
};

TEST(CalibForwardTable, SectionsAndCounts) {
  const TableCase cases[] = {{14, 127, 85, 256}, {16, 127, 85, 256}, {26, 85, 43, 256}, {28, 125, 83, 384},
                             {30, 125, 83, 384}};
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.record);
    const CalibStructureDefinition& r = Record(c.record);
    ASSERT_EQ(r.fields_count, c.entries);
    // A zero width marks the end of a section. The first terminator separates the sensor bit
    // fields from the 16-bit words, the second ends the table.
    EXPECT_EQ(Width(r.fields[c.bit_fields]), 0u);
    EXPECT_EQ(Width(r.fields[c.entries - 1]), 0u);
    uint32_t bits = 0;
    for (uint32_t i = 0; i < c.bit_fields; ++i) {
      // A zero width among the bit fields would look like the terminator and cut short any loop
      // that stops at it, as the page test's loop over the fields does.
      EXPECT_NE(Width(r.fields[i]), 0u) << i;
      bits += Width(r.fields[i]);
    }
    // The widths must add up to the whole sensor word, because a field's position comes from the
    // widths around it. One wrong width would shift other fields.
    EXPECT_EQ(bits, c.bits);
    // 40 words of 16 bits, the first the hexadecimal mode id.
    EXPECT_EQ(c.entries - c.bit_fields - 2, 40u);
    for (uint32_t i = c.bit_fields + 1; i < c.entries - 1; ++i) EXPECT_EQ(Width(r.fields[i]), 16u) << i;
    // Word 0 follows the first terminator directly, so it has index 86 for Gamma, 44 for Delta and
    // 84 for Epsilon.
    EXPECT_STREQ(r.fields[c.bit_fields + 1].name, "Mode_ID");
    EXPECT_EQ(r.fields[c.bit_fields + 1].value, 0x5A00u);
    EXPECT_EQ(Type(r.fields[c.bit_fields + 1]), 1u);
    // The terminators are all zero.
    for (uint32_t at : {c.bit_fields, c.entries - 1}) {
      EXPECT_EQ(r.fields[at].attributes, 0u);
      EXPECT_EQ(r.fields[at].value, 0u);
      // A terminator's name is an empty string, not a null pointer; EXPECT_STREQ tells the two
      // apart. Blank sheet cells depend on this, since they point to the terminator and take its
      // name.
      EXPECT_STREQ(r.fields[at].name, "");
      EXPECT_STREQ(r.fields[at].description, "");
    }
  }
}

// In these rows the low byte of attributes is the field's width, high - low + 1 for a sensor
// field: bits 224 to 209 are 16 bits, and 0x3010 ends in 0x10. The word fields likewise end in
// 0x10.
struct FieldCase {
  uint32_t record;
  int high;  // bits in the sensor word; -1: a word field
  int low;
  const char* name;
  uint32_t attributes;
  uint32_t value;
};

TEST(CalibForwardTable, FieldsLieAtTheirBits) {
  const FieldCase cases[] = {
      {14, 255, 255, "VPC_EN", 1, 0},
      {14, 224, 209, "CNT_TOP", 0x3010, 62271},
      {14, 184, 179, "PGA_GAIN_TOP", 0x4006, 7},
      {14, 162, 157, "PGA_GAIN_BOT", 0x4006, 7},
      {14, 37, 26, "TRAIN_PATTERN", 12, 2446},
      {14, 0, 0, "TOP_ANA_TIMING_EN", 1, 1},
      {14, -1, -1, "V(D)RH", 0x2210, 3800},
      {14, -1, -1, "T_OFFS", 0x8010, 0},
      {14, -1, -1, "T_GAIN", 0x7010, 32768},
      {14, -1, -1, "_TM15", 0x5010, 450},
      {26, 212, 210, "PGA_GAIN_B", 0x4003, 4},
      {26, 181, 170, "Train_Data", 0x100C, 2446},
      {26, 165, 152, "CNT_INIT", 14, 15680},
      {26, 203, 203, "LVDSDRIVEEN ", 1, 1},
      {26, 109, 0, "No use", 110, 0},
      {26, -1, -1, "Y0", 0x5010, 0},
      {28, 383, 380, "I_TX2", 4, 15},
      {28, 259, 254, "PGA_GAIN_LG", 0x4006, 17},
      {28, 251, 236, "CNT_INIT_LG", 0x3010, 62528},
      {28, 219, 204, "CNT_INIT_HG", 0x3010, 62656},
      {28, 191, 180, "TRAIN_PATTERN", 12, 2446},
      {28, 87, 56, "EXP_TIME", 32, 0},
      {28, 41, 0, "No use", 42, 0},
      {28, -1, -1, "FFC_CTR", 0x1010, 0},
      {28, -1, -1, "LDC/VTD", 0x2210, 1000},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.record));
    const CalibStructureDefinition& r = Record(c.record);
    // Sensor fields are looked up by position because a name such as "No use" can belong to
    // several fields. Word fields have no sensor position and are found by name.
    const int index =
        c.high >= 0 ? calibtest::FieldAtBits(r, c.high, c.low) : IndexOf(r.fields, r.fields_count, c.name);
    // A negative index means that no such field was found. The assertion ends the test before the
    // index is used as a subscript.
    ASSERT_GE(index, 0);
    // The comparison is exact, so the trailing space in "LVDSDRIVEEN " is part of the name, and
    // code that looks the field up must keep it.
    EXPECT_STREQ(r.fields[index].name, c.name);
    EXPECT_EQ(r.fields[index].attributes, c.attributes);
    EXPECT_EQ(r.fields[index].value, c.value);
  }
  // Word defaults that differ per word.
  const uint32_t delta_tm[] = {2, 5, 20, 21, 23, 25, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115};
  // Both lists settle into 100 + k, Epsilon's from _TM3 and Delta's from _TM6 on. The entries
  // before that are the ones that differ between the two tables.
  const uint32_t epsilon_tm[] = {102, 0, 80, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115};
  for (int k = 0; k < 16; ++k) {
    const std::string name = "_TM" + std::to_string(k);
    EXPECT_EQ(Record(26).fields[IndexOf(Record(26).fields, 85, name)].value, delta_tm[k]) << name;
    EXPECT_EQ(Record(28).fields[IndexOf(Record(28).fields, 125, name)].value, epsilon_tm[k]) << name;
  }
}

// Structure 3 renames words 34 to 39 and changes nothing else.
TEST(CalibForwardTable, StructureThreeRenamesWordsThirtyFourToThirtyNine) {
  // Entry n of both lists is word 34 + n. "_X46" appears in both but moves: it is word 38 in
  // structure 2 and word 35 in structure 3, so a lookup by this name reaches different words in
  // the two structures.
  const char* const kOld[] = {"_X42", "_X43", "_X44", "_X45", "_X46", "_X47"};
  const char* const kNew[] = {"CT Phase shift", "_X46", "_X48", "_X4A", "Dead Col #1", "Dead Col #2"};
  struct Pair {
    uint32_t old_record;
    uint32_t new_record;
    uint32_t first_word;  // index of word 0
  };
  // Word 0 sits just after the first terminator: 85 bit fields + 1 = 86 for Gamma, 83 + 1 = 84 for
  // Epsilon.
  for (const Pair& p : {Pair{14, 16, 86}, Pair{28, 30, 84}}) {
    SCOPED_TRACE(p.new_record);
    const CalibFieldDefinition* a = Record(p.old_record).fields;
    const CalibFieldDefinition* b = Record(p.new_record).fields;
    ASSERT_STREQ(a[p.first_word].name, "Mode_ID");
    for (uint32_t i = 0; i < Record(p.old_record).fields_count; ++i) {
      EXPECT_EQ(a[i].attributes, b[i].attributes) << i;
      EXPECT_EQ(a[i].value, b[i].value) << i;
      // For an index before word 0 this unsigned subtraction wraps to a huge number, so the
      // condition below also requires i >= first_word. The closing terminator comes out as word 40
      // and is compared as an unchanged entry.
      const uint32_t word = i - p.first_word;
      if (i >= p.first_word && word >= 34 && word <= 39) {
        EXPECT_STREQ(a[i].name, kOld[word - 34]);
        EXPECT_STREQ(b[i].name, kNew[word - 34]);
      } else {
        EXPECT_STREQ(a[i].name, b[i].name) << i;
      }
    }
  }
  // Gamma structure 3 describes its renamed words; Epsilon keeps the old
  // descriptions.
  EXPECT_STREQ(Record(16).fields[86 + 34].description, "X44 CTRL Phase shift");
  // The hexadecimal number in these descriptions is twice the word index, the word's byte offset
  // in the page: word 38 gives 76, which is 0x4C. The trailing space belongs to the text.
  EXPECT_STREQ(Record(16).fields[86 + 38].description, "X4C Dead Col #1 ");
  EXPECT_STREQ(Record(16).fields[86 + 39].description, "X4E Dead Col #2 ");
  for (uint32_t w = 34; w <= 39; ++w) {
    EXPECT_STREQ(Record(30).fields[84 + w].description, Record(28).fields[84 + w].description);
  }
}

// The texts aren't uniform: ranges are written "252:249" or "109..0", some descriptions carry no
// bit numbers, and one is empty. A field's position therefore has to come from the widths, not
// from parsing its description.
TEST(CalibForwardTable, DescriptionsBeginWithTheBits) {
  EXPECT_STREQ(Record(14).fields[calibtest::FieldAtBits(Record(14), 252, 249)].description, "252:249 ");
  EXPECT_STREQ(Record(14).fields[0].description, "255 ");
  EXPECT_STREQ(Record(26).fields[0].description, "252 HDR 0, STD 0 - Column load precharge current");
  EXPECT_STREQ(Record(26).fields[42].description, "109..0");
  EXPECT_STREQ(Record(28).fields[0].description, "383:380 Slew rate control of global  reset transfer pulse");
  EXPECT_STREQ(Record(28).fields[calibtest::FieldAtBits(Record(28), 87, 56)].description,
               "Setting of on-chip sequencer. No use for customer.");
  EXPECT_STREQ(Record(28).fields[calibtest::FieldAtBits(Record(28), 170, 167)].description,
               "No use in LVDS output driver");
  EXPECT_STREQ(Record(28).fields[calibtest::FieldAtBits(Record(28), 52, 51)].description, "");
  for (uint32_t record : {14u, 26u, 28u}) {
    const CalibStructureDefinition& r = Record(record);
    // The loop runs to fields_count and so includes both terminators. The helpers here and in the
    // round-trip test build strings straight from name, which requires a non-null pointer.
    for (uint32_t i = 0; i < r.fields_count; ++i) {
      EXPECT_NE(r.fields[i].name, nullptr);
      EXPECT_NE(r.fields[i].description, nullptr);
    }
  }
}

// The names of a record's sheet, row by row, 1-based in the helper Cell.
std::vector<std::string> SheetNames(uint32_t record) {
  // The names come from a sheet rendered with the record's default values, after its Initialize
  // has run, the same order as in the round-trip test.
  Record(record).Initialize();
  const std::vector<CalibFieldDefinition> values = Values(Record(record));
  const CalibSheetEntryList sheet = StructuredSheet(Record(record), values);
  std::vector<std::string> names;
  for (int row = 1; row <= 24; ++row) {
    // Names are stored row by row, so cell (row, column) ends up at (row - 1) * 4 + column - 1.
    // Row 10, column 4 is entry 39.
    for (int column = 1; column <= 4; ++column) names.push_back(Cell(sheet, row, column).name);
  }
  return names;
}

// A cell, counted from 1, and the name it must have in the changed sheet. An empty name means that
// the cell becomes blank.
struct CellChange {
  int row;
  int column;
  const char* name;
};

// Compares two sheets cell by cell and wants the list of changes to be exact: a listed cell must
// have the new name, an unlisted one must be the same in both. It returns void because ASSERT_EQ
// needs that, and a failed assertion leaves just this helper, not the calling test.
void ExpectChanges(uint32_t base, uint32_t changed, const std::vector<CellChange>& changes) {
  SCOPED_TRACE(std::to_string(base) + " -> " + std::to_string(changed));
  const std::vector<std::string> a = SheetNames(base);
  const std::vector<std::string> b = SheetNames(changed);
  ASSERT_EQ(a.size(), 96u);
  for (int row = 1; row <= 24; ++row) {
    for (int column = 1; column <= 4; ++column) {
      const size_t at = static_cast<size_t>((row - 1) * 4 + column - 1);
      const auto change = std::find_if(changes.begin(), changes.end(), [&](const CellChange& c) {
        return c.row == row && c.column == column;
      });
      if (change == changes.end()) {
        EXPECT_EQ(b[at], a[at]) << "row " << row << " column " << column;
      } else {
        EXPECT_EQ(b[at], change->name) << "row " << row << " column " << column;
        // Without this check a listed cell that is in fact the same in both sheets would pass
        // unnoticed.
        EXPECT_NE(b[at], a[at]) << "row " << row << " column " << column;
      }
    }
  }
}

TEST(CalibForwardSheets, VersionsDifferInTheirListedCells) {
  // An empty list demands that all 96 names agree, so records 17 to 20 differ from record 16 in
  // their defaults version but not in their sheet.
  for (uint32_t r = 17; r <= 20; ++r) ExpectChanges(16, r, {});
  // This goes from structure 3 back to structure 2, so the list holds the older names. Cell (10,
  // 4) shows "CT Phase shift" in record 16 and is blank in record 14, where that word is called
  // "_X42" and has no cell.
  ExpectChanges(16, 14, {{10, 1, "V_CLIP_SIG_LG"}, {10, 4, ""}});
  ExpectChanges(14, 15, {});
  for (uint32_t r = 21; r <= 25; ++r) {
    // These records use the field table of record 16, so the three cells differ because they point
    // to other fields, not because a field was renamed.
    ExpectChanges(16, r, {{1, 1, "DDR_CLK_EN"}, {8, 1, "TOP_LVDS_EN"}, {9, 1, "LC_LVDS_EN"}});
  }
  ExpectChanges(26, 27, {});
  ExpectChanges(28, 29, {});
  // The entries in column 4, rows 16 to 21, are the structure 3 names of words 34 to 39 in order.
  // The others are cells that show a different field or become blank.
  ExpectChanges(28, 30, {{5, 2, ""},
                         {6, 2, "PGA_CALI_EN"},
                         {7, 2, "ADC_CALI_EN"},
                         {9, 4, "ADC_GAIN"},
                         {13, 1, ""},
                         {15, 1, ""},
                         {16, 2, "I_LVDS_DRV"},
                         {20, 2, "LC_LVDS_EN"},
                         {22, 1, "ANA_HG_EN"},
                         {23, 1, "DIG_HG_EN"},
                         {16, 4, "CT Phase shift"},
                         {17, 4, "_X46"},
                         {18, 4, "_X48"},
                         {19, 4, "_X4A"},
                         {20, 4, "Dead Col #1"},
                         {21, 4, "Dead Col #2"}});
}

TEST(CalibForwardSheets, CornerCellsOfEachSheet) {
  struct Case {
    uint32_t record;
    int row;
    int column;
    const char* name;
  };
  // Blank cells are listed on purpose, as is a field that appears twice: "DIR" stands at (8, 2)
  // and (21, 3) of the Epsilon sheet. The mode id isn't always last; in Delta it is in column 3,
  // with RAMP_P after it.
  const Case cases[] = {
      {16, 1, 1, "VPC_EN"},      {16, 1, 4, "VPIX_LDC"},      {16, 10, 4, "CT Phase shift"},
      {16, 24, 1, "SER_N_BOT"},  {16, 24, 4, "Mode_ID"},      {16, 9, 4, ""},
      {26, 1, 1, "I_COLPC"},     {26, 22, 2, "LVDSDRIVEEN "}, {26, 24, 3, "Mode_ID"},
      {26, 24, 4, "RAMP_P"},     {26, 7, 1, ""},              {28, 1, 1, "I_TX2"},
      {28, 8, 2, "DIR"},         {28, 21, 3, "DIR"},          {28, 24, 4, "Mode_ID"},
      {28, 16, 4, "_X42"},       {30, 16, 4, "CT Phase shift"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> names = SheetNames(c.record);
    EXPECT_EQ(names[static_cast<size_t>((c.row - 1) * 4 + c.column - 1)], c.name)
        << c.record << " row " << c.row << " column " << c.column;
  }
}

// The three "No use" cells of the Epsilon sheet are three padding fields.
TEST(CalibForwardSheets, EpsilonPaddingCellsAreThreeFields) {
  const CalibStructureDefinition& r = Record(28);
  const uint16_t* sheet = RegEpsilon_V2_0_Def::Sheet();
  // Sheet() holds field indices and counts rows and columns from 0, unlike Cell: row 14, column 2
  // is sheet[13 * 4 + 1]. The three cells share one name, so they can be told apart by index but
  // not by name.
  EXPECT_EQ(sheet[13 * 4 + 1], calibtest::FieldAtBits(r, 52, 51));
  EXPECT_EQ(sheet[14 * 4 + 1], calibtest::FieldAtBits(r, 234, 233));
  EXPECT_EQ(sheet[15 * 4 + 1], calibtest::FieldAtBits(r, 202, 200));
  // Both "DIR" cells are one field.
  EXPECT_EQ(sheet[7 * 4 + 1], sheet[20 * 4 + 2]);
  // Empty cells point to the first terminator.
  EXPECT_EQ(sheet[8 * 4 + 3], 83);
  EXPECT_EQ(RegGamma_V2_0_Def::Sheet()[9 * 4 + 3], 85);
  EXPECT_EQ(CalibStructure_Delta_V2_0::Sheet()[6 * 4 + 0], 43);
}

// The fields of a table that no sheet cell names.
std::set<std::string> OffTheSheet(uint32_t record) {
  const CalibStructureDefinition& r = Record(record);
  std::set<uint16_t> on;
  // The selection has to match the layouts the records use: 14 and 15, 16 to 20, 21 to 25, 26 and
  // 27, 28 and 29, and 30. A record placed under the wrong layout would be judged by another
  // sheet's cells.
  const uint16_t* sheet = record <= 25   ? (record <= 15   ? RegGamma_V2_0_Def::Sheet()
                                             : record <= 20 ? RegGamma_V3_0_Def::Sheet()
                                                            : RegGamma_V3_5_Def::Sheet())
                          : record <= 27 ? CalibStructure_Delta_V2_0::Sheet()
                          : record <= 29 ? RegEpsilon_V2_0_Def::Sheet()
                                         : RegEpsilon_V3_0_Def::Sheet();
  // Blank cells add the terminator's index to the set. This doesn't affect the result, because the
  // loop below skips entries of zero width.
  for (int i = 0; i < 96; ++i) on.insert(sheet[i]);
  std::set<std::string> off;
  for (uint16_t i = 0; i < r.fields_count; ++i) {
    // Fields are matched by index but reported by name. Several absent fields with one name count
    // once, and a name can be reported although another field of that name has a cell.
    if (Width(r.fields[i]) != 0 && on.count(i) == 0) off.insert(r.fields[i].name);
  }
  return off;
}

TEST(CalibForwardSheets, FieldsOnNoCell) {
  // This comparison is exact, so giving one of the four fields a cell, or taking a cell from
  // another field, requires a change here. "No use" is the 110-bit padding.
  EXPECT_EQ(OffTheSheet(26), (std::set<std::string>{"No use", "DAC4", "_X46", "_X48"}));
  // One record for each of the three Gamma sheets.
  for (uint32_t record : {14u, 16u, 21u}) {
    SCOPED_TRACE(record);
    const std::set<std::string> off = OffTheSheet(record);
    for (const char* name : {"ADC_CALI_EN", "TANA", "TRAIN_PATTERN", "No Use"}) EXPECT_EQ(off.count(name), 1u) << name;
    // The limits apply to distinct names, not fields, and leave room for small differences between
    // the three sheets.
    EXPECT_GE(off.size(), 25u);
    EXPECT_LE(off.size(), 35u);
  }
  // Word 34 has no cell in structure 2. Structure 3 renames it to "CT Phase shift" and shows it at
  // row 10, column 4, so the new name must not be reported as absent.
  EXPECT_EQ(OffTheSheet(14).count("_X42"), 1u);
  EXPECT_EQ(OffTheSheet(16).count("CT Phase shift"), 0u);
  // Records 28 and 30 cover both Epsilon sheets; the listed fields must be without a cell in
  // either, so a layout that starts to show one of them fails here.
  for (uint32_t record : {28u, 30u}) {
    SCOPED_TRACE(record);
    const std::set<std::string> off = OffTheSheet(record);
    for (const char* name : {"SEQ_EN", "TRAIN_PATTERN", "HSTL_EN", "RON_P_CTR", "PLL_Dy", "PLL_Mx", "ROW_NUM",
                             "EXP_TIME", "SEQ_CLK_CTR", "B_OFFS", "Sensor S/N", "B_LIN"}) {
      EXPECT_EQ(off.count(name), 1u) << name;
    }
    EXPECT_GE(off.size(), 25u);
    EXPECT_LE(off.size(), 35u);
  }
}

}  // namespace

}  // namespace calib_forward_table_test
