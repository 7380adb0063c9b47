// The Zeta records of the layout table: their values, field tables, sheets
// and bit-name tables, and how the converter's lookups resolve them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "data_updaters/CalibDataStructureConverter.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/CalibZetaLayout.h"
#include "tests/data_updaters/calib_converter_support.h"
#include "tests/data_updaters/calib_test_support.h"
#include "tests/data_updaters/calib_zeta_support.h"

namespace calib_zeta_table_test {

namespace {

using calibtest::IndexOf;
using calibtest::kZetaModel;
using calibtest::Record;
using calibtest::Terminators;
using calibtest::Type;
using calibtest::ZetaRecords;
using calibtest::ZetaWidth;

// One row of expected values per record, filled by position, so the order of the members has to
// match the rows of kRecords. The count in fields includes the terminators: 390 + 1 + 64 + 1 = 456
// for record 31, and five more fields with a third terminator make 462 for the others.
struct RecordCase {
  uint32_t index;
  const char* fw_min;
  const char* fw_max;
  uint8_t structure;
  uint8_t defaults;
  uint32_t fields;
  int rows;
  // True when the record carries its own block of default pages, false when mode_defaults_data is
  // null.
  bool own_image;
};

// Records 32 and 33 have the same firmware range and structure version and differ here in the
// defaults version alone. Records 33 and 34 repeat the version pair (2, 1) under different
// firmware ranges, which is why the lookups further down need a rule for which record wins.
const RecordCase kRecords[] = {
    {31, "02.00", "02.99", 1, 1, 456, 32, true},
    {32, "03.00", "03.99", 2, 0, 462, 35, true},
    {33, "03.00", "03.99", 2, 1, 462, 35, true},
    {34, "06.00", "06.99", 2, 1, 462, 35, false},
};

TEST(CalibZetaTable, RecordsOfTheFamily) {
  for (const RecordCase& c : kRecords) {
    SCOPED_TRACE(c.index);
    const CalibStructureDefinition& r = Record(c.index);
    // Compares the pattern's text with record 31's, so all four records must spell it alike; what
    // the pattern matches is tested separately below.
    EXPECT_STREQ(r.model_pattern, Record(31).model_pattern);
    EXPECT_STREQ(r.cpu_fw_min, c.fw_min);
    EXPECT_STREQ(r.cpu_fw_max, c.fw_max);
    EXPECT_EQ(r.structure_version, c.structure);
    EXPECT_EQ(r.mode_defaults_version, c.defaults);
    EXPECT_EQ(r.page_count, 64u);
    EXPECT_EQ(r.page_size, 512u);
    EXPECT_EQ(r.field_size, 24u);
    EXPECT_EQ(r.fields_count, c.fields);
    // The table size has to follow the field count at 24 bytes an entry: 456 * 24 = 10944 and 462
    // * 24 = 11088, the two totals written out after the loop.
    EXPECT_EQ(r.fields_size, c.fields * 24);
    EXPECT_EQ(r.GetFieldDefinitionsCount(), c.fields);
    EXPECT_EQ(r.GetCalibDataRowCount(), c.rows);
    EXPECT_EQ(r.GetCalibDataColumnCount(), 5);
    EXPECT_NE(r.GetSpecificFieldNames(), nullptr);
    EXPECT_EQ(r.mode_defaults_data != nullptr, c.own_image);
    EXPECT_EQ(r.mode_defaults_csv, nullptr);
    EXPECT_EQ(r.assoc_fw_type, 1u);
    EXPECT_EQ(r.assoc_kv_fw_type, 2u);
    EXPECT_EQ(r.assoc_dev_unit_selector, 6u);
    EXPECT_STREQ(r.assoc_ffs_file_name, "File_FW_CPU1");
    // Compares function addresses: all four records go through the same pack and unpack functions,
    // so a change to either one affects every Zeta record.
    EXPECT_EQ(r.PackPage, &ZetaPackPage);
    EXPECT_EQ(r.UnpackPage, &ZetaUnpackPage);
    EXPECT_NE(r.Initialize, nullptr);
  }
  EXPECT_EQ(Record(31).fields_size, 10944u);
  EXPECT_EQ(Record(32).fields_size, 11088u);
}

// Record 34 is record 33 for a later firmware range: the same layout in
// everything but its default pages. Record 31 has a table of its own.
TEST(CalibZetaTable, RecordsShareTablesAndFunctionsAsTheirLayoutsDo) {
  EXPECT_EQ(Record(31).SetVal, &RegZeta_V1_1_Def::SetVal);
  EXPECT_EQ(Record(32).SetVal, &RegZeta_V2_0_Def::SetVal);
  for (uint32_t i : {33u, 34u}) {
    EXPECT_EQ(Record(i).SetVal, &RegZeta_V2_1_Def::SetVal);
    EXPECT_EQ(Record(i).GetCalibData, &RegZeta_V2_1_Def::GetCalibData);
    EXPECT_EQ(Record(i).Initialize, &RegZeta_V2_1_Def::Initialize);
  }
  // This compares addresses, not contents. Records 32 to 34 point at one field table, so an edit
  // made for one of them reaches the other two.
  for (uint32_t i : {33u, 34u}) EXPECT_EQ(Record(i).fields, Record(32).fields);
  EXPECT_NE(Record(31).fields, Record(32).fields);
  EXPECT_EQ(Record(33).GetSpecificFieldNames(), Record(32).GetSpecificFieldNames());
  EXPECT_EQ(Record(34).GetSpecificFieldNames(), Record(32).GetSpecificFieldNames());
  EXPECT_NE(Record(31).GetSpecificFieldNames(), Record(32).GetSpecificFieldNames());
  // The default blocks of records 31 to 33 are built alike from the field
  // defaults.
  EXPECT_EQ(std::memcmp(Record(32).mode_defaults_data, Record(33).mode_defaults_data, 64 * 512), 0);
}

// The Zeta pattern finds only Zeta models, and no other pattern finds them.
TEST(CalibZetaTable, OnlyTheZetaPatternFindsAZetaModel) {
  for (uint32_t i = 0; i < CalibStructureDefinitionCount; ++i) {
    const std::regex pattern(Record(i).model_pattern, std::regex::ECMAScript);
    // The expected value is true from index 31 to the end of the table, so a record of another
    // family appended after the Zeta records would fail here.
    EXPECT_EQ(std::regex_search(kZetaModel, pattern), i >= 31) << i;
  }
  const std::regex zeta(Record(31).model_pattern, std::regex::ECMAScript);
  EXPECT_FALSE(std::regex_search("KVLINE2-GAMMA", zeta));
  // regex_search accepts a match anywhere in the text, so this passes only if the pattern itself
  // ties the match to the start of the model name.
  EXPECT_FALSE(std::regex_search(std::string("X") + kZetaModel, zeta));
}

// The last record of a range wins: "03.xx" gives record 33's pair, "06.xx"
// record 34's; the pair (2, 1) copies record 34, whose defaults the
// converter takes from record 33.
TEST(CalibZetaTable, LookupsResolveTheRepeatedLayout) {
  CalibDataStructureConverter c;
  c.SetCameraModel(kZetaModel);
  struct Case {
    const char* firmware;
    uint8_t structure;
    uint8_t defaults;
  };
  // Both ends of the 02 range are tried because the limits are inclusive. For "03.00" and "03.50"
  // records 32 and 33 both fit, and the expected defaults version 1 instead of 0 shows that record
  // 33 was taken.
  for (const Case& k : {Case{"02.00", 1, 1}, Case{"02.99", 1, 1}, Case{"03.00", 2, 1}, Case{"03.50", 2, 1},
                        Case{"06.10", 2, 1}}) {
    SCOPED_TRACE(k.firmware);
    // Reset in each round, so a result left from the previous case cannot satisfy the checks; no
    // case expects 0.
    uint8_t structure = 0;
    uint8_t defaults = 0;
    ASSERT_TRUE(c.FindVersionsForCpu(k.firmware, structure, defaults));
    EXPECT_EQ(structure, k.structure);
    EXPECT_EQ(defaults, k.defaults);
  }
  uint8_t structure = 0;
  uint8_t defaults = 0;
  // "04.00" lies in the gap between 03.99 and 06.00, so no record covers it and the lookup has to
  // report failure.
  EXPECT_FALSE(c.FindVersionsForCpu("04.00", structure, defaults));

  CalibStructureDefinition info;
  // Clears the struct bytewise before it is filled. As a null mode_defaults_data could therefore
  // also mean that nothing was copied, the check of cpu_fw_min comes first and shows that record
  // 34 really arrived.
  std::memset(static_cast<void*>(&info), 0, sizeof(info));
  ASSERT_TRUE(CalibDataStructureConverter::GetCurrentCalibInfo(&info, kZetaModel, 2, 1));
  EXPECT_STREQ(info.cpu_fw_min, "06.00");
  EXPECT_EQ(info.mode_defaults_data, nullptr);

  // A fresh converter, so that nothing from the lookups above takes part. The model and firmware
  // must be set by Prepare before the defaults are unpacked.
  CalibDataStructureConverter defaults_of_34;
  calibtest::Prepare(defaults_of_34, kZetaModel, "06.00");
  defaults_of_34.UnpackSensorModesDefaultsData();
  // Fatal on purpose: the access to element 9 below needs the list to be filled.
  ASSERT_EQ(defaults_of_34.SensorModes().size(), 64u);
  const SensorModePage& page = *defaults_of_34.SensorModes()[9];
  EXPECT_EQ(page.GetPackedSize(), 512u);
  // The default pages carry mode ids 0x5A00 + k, so page 9 differs from its neighbours and this
  // comparison also catches pages in the wrong order.
  EXPECT_EQ(std::vector<uint8_t>(page.GetPackedData(), page.GetPackedData() + 512),
            calibtest::DefaultPage(Record(33), 9));
  EXPECT_EQ(defaults_of_34.GetPackedPagesCount(), 64u);
  EXPECT_EQ(defaults_of_34.GetPackedPageSize(), 512u);
}

// 390 bit fields of 2960 bits, a terminator, 64 words, a terminator, and in
// records 32 to 34 five unstored fields and a third terminator.
TEST(CalibZetaFieldTables, SectionsAndCounts) {
  // The positions follow from the section sizes: bit fields at 0 to 389, words at 391 to 454,
  // unstored fields at 456 to 460. Word n is therefore field 391 + n, an offset used throughout
  // these tests.
  EXPECT_EQ(Terminators(Record(31)), (std::vector<uint32_t>{390, 455}));
  EXPECT_EQ(Terminators(Record(32)), (std::vector<uint32_t>{390, 455, 461}));
  for (uint32_t record : {31u, 32u}) {
    SCOPED_TRACE(record);
    const CalibStructureDefinition& r = Record(record);
    uint32_t bits = 0;
    uint32_t widest = 0;
    for (uint32_t i = 0; i < 390; ++i) {
      bits += ZetaWidth(r.fields[i]);
      widest = std::max(widest, ZetaWidth(r.fields[i]));
      EXPECT_GE(ZetaWidth(r.fields[i]), 1u);
    }
    // 2960 bits are 370 bytes, exactly the page bytes 128 to 497. A width changed in one field
    // must be balanced in another, or everything after it shifts.
    EXPECT_EQ(bits, 2960u);
    EXPECT_EQ(widest, 368u);
    for (uint32_t i = 391; i < 455; ++i) {
      // The low byte of a word's attributes is its width; the bits above it hold the type and
      // sub-kind and are masked off.
      EXPECT_EQ(r.fields[i].attributes & 0xFF, 16u) << r.fields[i].name;
    }
    for (uint32_t i = 0; i < r.fields_count; ++i) {
      // Checked for the terminators too, since other tests build std::string objects from these
      // pointers, and a null pointer is not allowed there.
      ASSERT_NE(r.fields[i].name, nullptr);
      ASSERT_NE(r.fields[i].description, nullptr);
    }
  }
  // The one field wider than 255 bits: bit 8 of its attributes is set.
  const int padding = IndexOf(Record(31).fields, 456, "OTP_WRITE_DATA") + 1;
  // 0x170 is 256 + 112 = 368. Reading the low byte alone would give 112, so the width of a bit
  // field has to include bit 8.
  EXPECT_EQ(Record(31).fields[padding].attributes, 0x170u);
  // The bit sections are identical.
  for (uint32_t i = 0; i < 390; ++i) {
    EXPECT_EQ(Record(31).fields[i].attributes, Record(32).fields[i].attributes) << i;
    EXPECT_EQ(Record(31).fields[i].value, Record(32).fields[i].value) << i;
    // Descriptions are left out of this comparison; attributes, defaults and names must agree for
    // each bit field.
    EXPECT_STREQ(Record(31).fields[i].name, Record(32).fields[i].name) << i;
  }
}

// Words by number: name (blanks kept), attributes (type, sub-kind, width)
// and default.
struct WordCase {
  // Attributes read by hex digits: 0x2210 is type 2, sub-kind 2 and width 0x10, or 16 bits.
  uint32_t record;
  // Counted from 0 within the word section, not within the whole field table.
  uint32_t word;
  const char* name;
  uint32_t attributes;
  uint32_t value;
};

TEST(CalibZetaFieldTables, WordSectionsAsSpecified) {
  // Where both tables are listed for one word, the rows show what changed: word 12 is "Gain0" in
  // record 31 and a single blank in record 32, with the default 600 in both. Rows for records 33
  // and 34 read the same table as record 32.
  const WordCase cases[] = {
      {31, 0, "Mode_ID", 0x1010, 0x5A00},    {31, 1, "4651 S/N", 0x5010, 1},
      {32, 1, "4651 S/N", 0x5F10, 1},        {31, 2, "IMG_CTRL", 0x8010, 0},
      {31, 3, "IMG_CTR2", 0x9010, 0},        {31, 4, "    ", 0x5010, 0},
      {32, 4, "    ", 0x5F10, 0},            {31, 11, "    ", 0x5010, 0},
      {32, 6, "MAX_GAIN", 0x3010, 0},        {32, 7, "PGA_STP ", 0x2010, 0},
      {32, 8, "ADC_STP ", 0x2010, 0},        {32, 9, "High/Low", 0x3010, 0},
      {32, 10, "PGA_GAIN_0", 0x5F10, 0},     {32, 11, "ADC_GAIN_0", 0x5F10, 0},
      {31, 12, "Gain0", 0x5010, 600},        {32, 12, " ", 0x5F10, 600},
      {31, 13, "HDR_GAIN", 0x5010, 6000},    {32, 14, "P_GAIN", 0x5F10, 32768},
      {31, 15, "P_OFFS", 0x5010, 1000},      {31, 16, "VRS", 0x2210, 1100},
      {31, 21, "VTXL", 0x6210, 1300},        {31, 25, "VGRSL", 0x6210, 1300},
      {31, 26, "VREF", 0x2210, 1200},        {32, 26, "VREF DAC", 0x2210, 1200},
      {31, 30, "+3A", 0x2210, 3000},         {31, 31, "VTX2H", 0x2210, 3600},
      {31, 32, "_TM0 ", 0x5010, 100},        {32, 41, "_TM9 ", 0x5F10, 109},
      {33, 47, "_TM15", 0x5F10, 115},        {31, 48, "_xM0 ", 0x7010, 100},
      {32, 51, "_xM3 ", 0x7310, 103},        {34, 63, "_xM15", 0x7F10, 115},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.record) + " word " + std::to_string(c.word));
    const CalibFieldDefinition& f = Record(c.record).fields[391 + c.word];
    EXPECT_STREQ(f.name, c.name);
    EXPECT_EQ(f.attributes, c.attributes);
    EXPECT_EQ(f.value, c.value);
  }
  // Descriptions begin with the word's number where known.
  EXPECT_STREQ(Record(31).fields[391 + 16].description, "16 DAC 8");
  EXPECT_STREQ(Record(31).fields[391 + 21].description, "21 DAC 2   -2V .. +3V");
  EXPECT_STREQ(Record(32).fields[391 + 9].description, "9 High/Low_Ratio ");
  // This description starts with a label instead of the word's number. "_TM0 " is word 32, so
  // _TM12 is word 32 + 12 = 44.
  EXPECT_STREQ(Record(31).fields[391 + 44].description, "X_TM12 TEC_KP");
}

TEST(CalibZetaFieldTables, TheThirdSectionHoldsTheWindowWords) {
  const char* names[] = {"RPTR", "X", "Y", "NX", "NY"};
  const uint32_t attributes[] = {0x5E10, 0x5010, 0x5110, 0x5210, 0x5310};
  for (uint32_t k = 0; k < 5; ++k) {
    const CalibFieldDefinition& f = Record(32).fields[456 + k];
    EXPECT_STREQ(f.name, names[k]);
    EXPECT_EQ(f.attributes, attributes[k]);
    // The defaults count down from 7: RPTR 7, X 6, Y 5, NX 4, NY 3.
    EXPECT_EQ(f.value, 7 - k);
  }
  // Record 31 ends with the terminator at 455, so the name must not be found; IndexOf reports that
  // with -1.
  EXPECT_EQ(IndexOf(Record(31).fields, 456, "RPTR"), -1);
}

// Texts that keep their blanks, and the names several fields share.
TEST(CalibZetaFieldTables, NamesAreByteExact) {
  const CalibStructureDefinition& r = Record(31);
  // The unusual spellings and inner blanks are part of the names. Correcting one would break every
  // lookup that uses the present text.
  for (const char* name : {"BPCH_CTR _INIT_STATUS", "LVDS_REC_???", "VAL_DEALY", "_TM9 ", "_xM9 ", "_TM10"}) {
    EXPECT_GE(IndexOf(r.fields, r.fields_count, name), 0) << name;
  }
  EXPECT_GE(IndexOf(Record(32).fields, 462, "PGA_STP "), 0);
  EXPECT_EQ(IndexOf(Record(32).fields, 462, "PGA_STP"), -1);
  // Single-digit names are padded with a blank to the length of the two-digit ones, "_TM9 " beside
  // "_TM10", so a lookup without the blank finds nothing.
  EXPECT_EQ(IndexOf(r.fields, r.fields_count, "_TM9"), -1);
  std::multiset<std::string> names;
  for (uint32_t i = 0; i < r.fields_count; ++i) {
    // Attributes of 0 mark a terminator, which is not a field and would add its empty name to the
    // counts.
    if (r.fields[i].attributes != 0) names.insert(r.fields[i].name);
  }
  EXPECT_EQ(names.count("VREF"), 2u);
  EXPECT_EQ(names.count("WIN_16_"), 2u);
  EXPECT_EQ(names.count("WIN_9_L"), 1u);
  EXPECT_EQ(names.count("    "), 8u);
  std::multiset<std::string> later;
  for (uint32_t i = 0; i < Record(32).fields_count; ++i) {
    if (Record(32).fields[i].attributes != 0) later.insert(Record(32).fields[i].name);
  }
  EXPECT_EQ(later.count("VREF"), 1u);
  // Record 32 gives words 6 to 11 names of their own, which leaves two of the four-blank names
  // where record 31 has eight.
  EXPECT_EQ(later.count("    "), 2u);
}

// The field at each of a few sheet cells, by row and column from 1.
const CalibFieldDefinition& SheetField(uint32_t record, int row, int column) {
  const CalibStructureDefinition& r = Record(record);
  const uint16_t* sheet = record == 31 ? RegZeta_V1_1_Def::Sheet() : RegZeta_V2_1_Def::Sheet();
  return r.fields[sheet[(row - 1) * 5 + (column - 1)]];
}

TEST(CalibZetaSheets, CellsOfBothSheets) {
  struct Case {
    uint32_t record;
    int row;
    int column;
    const char* name;
  };
  const Case cases[] = {
      {31, 1, 1, "OBC_EN"},      {31, 1, 5, "VDDPIX"},        {31, 32, 3, "STREAM_EN"},
      {31, 32, 5, "Mode_ID"},    {31, 20, 5, ""},             {31, 22, 5, ""},
      {31, 23, 5, "Gain0"},      {31, 10, 4, "_TM9 "},        {31, 26, 4, "_xM9 "},
      {32, 1, 3, "RPTR"},        {32, 5, 3, "NY"},            {32, 6, 3, ""},
      {32, 9, 3, "LVDS_REC_???"}, {32, 13, 5, "VREF DAC"},    {32, 23, 3, "VREF"},
      {32, 24, 5, "PGA_STP "},   {32, 26, 5, "High/Low"},     {32, 33, 4, ""},
      {32, 35, 2, ""},           {32, 35, 5, "Mode_ID"},      {34, 34, 5, "4651 S/N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.record) + " " + std::to_string(c.row) + "/" + std::to_string(c.column));
    const CalibFieldDefinition& f = SheetField(c.record, c.row, c.column);
    EXPECT_STREQ(f.name, c.name);
    // An empty name in the table stands for a blank cell, which has to point at a terminator and
    // not at a real field with an empty name.
    if (c.name[0] == '\0') {
      EXPECT_EQ(f.attributes, 0u);
    }
  }
  // Record 31 names "VREF" twice: the 6-bit register field in row 15, the
  // DAC word in row 13.
  EXPECT_EQ(SheetField(31, 15, 3).attributes, 6u);
  EXPECT_EQ(SheetField(31, 15, 3).value, 30u);
  EXPECT_EQ(SheetField(31, 13, 5).attributes, 0x2210u);
  EXPECT_EQ(SheetField(31, 13, 5).value, 1200u);
  EXPECT_STREQ(SheetField(31, 13, 5).name, "VREF");
  // Every named sheet field is 1 to 16 bits wide.
  for (uint32_t record : {31u, 32u}) {
    const int rows = record == 31 ? 32 : 35;
    for (int row = 1; row <= rows; ++row) {
      for (int column = 1; column <= 5; ++column) {
        const CalibFieldDefinition& f = SheetField(record, row, column);
        if (f.attributes == 0) continue;
        EXPECT_GE(f.attributes & 0xFF, 1u) << f.name;
        // The low byte is enough to catch an oversized field here: the 368-bit padding field would
        // read as 112 and fail too.
        EXPECT_LE(f.attributes & 0xFF, 16u) << f.name;
      }
    }
  }
}

// Entry k names bit k % 16 of control word k / 16: IMG_CTRL, IMG_CTR2, then
// the words A to F; 128 entries and no terminator.
TEST(CalibZetaBitNames, LayoutOfTheTables) {
  for (uint32_t record : ZetaRecords()) {
    SCOPED_TRACE(record);
    const CalibFieldDefinition* names = Record(record).GetSpecificFieldNames();
    ASSERT_NE(names, nullptr);
    for (uint32_t k = 0; k < 128; ++k) {
      // The top digit matches the type of the control word that the bit belongs to: 8 for
      // IMG_CTRL, 9 for IMG_CTR2, A to F for the rest. Entry 20 gives 8 + 20 / 16 = 9, so
      // attributes 0x9001 and bit 20 % 16 = 4.
      EXPECT_EQ(names[k].attributes, ((8 + k / 16) << 12) | 1u) << k;
      EXPECT_EQ(names[k].value, k % 16) << k;
      ASSERT_NE(names[k].name, nullptr);
      ASSERT_NE(names[k].description, nullptr);
    }
    // The entries of words A to F have generated texts: the bit number padded to two characters,
    // and the word's letter with the bit. Entry 50 is bit 2 of the second of these words, so its
    // name is " 2" and its description "B_CTRL.2".
    for (uint32_t k = 32; k < 128; ++k) {
      char name[4];
      std::snprintf(name, sizeof(name), "%2u", k % 16);
      EXPECT_STREQ(names[k].name, name) << k;
      const std::string description = std::string(1, static_cast<char>('A' + (k - 32) / 16)) + "_CTRL." +
                                      std::to_string(k % 16);
      EXPECT_EQ(names[k].description, description) << k;
    }
  }
  EXPECT_STREQ(Record(31).GetSpecificFieldNames()[127].description, "F_CTRL.15");
}

// A null description in a case means that the text is not compared for that entry, not that the
// table holds null; the layout test above requires a text everywhere.
TEST(CalibZetaBitNames, TheTwoTablesDifferInTheListedEntries) {
  struct Case {
    uint32_t entry;
    const char* name31;
    const char* description31;
    const char* name32;
    const char* description32;
  };
  const Case cases[] = {
      {0, " 0 RC_EN", "Row corr en", " 0 RC_OFF", "Row corr disable"},
      {3, " 3 RC_HPR", "Row corr hot pixel remove", " 3 RC_HPR", "3 Row corr hot pixel remove"},
      {4, " 4 CC_EN", "Col corr en", " 4 CC_OFF", "Col corr disable"},
      {16, "BIN.0", nullptr, " 0 BIN.0", nullptr},
      {17, "BIN.1", nullptr, " 1 BIN.1", nullptr},
      {18, "BIN.2", nullptr, " 2 BIN.2", nullptr},
      {19, "BIN.3", nullptr, " 3 BIN.3", nullptr},
      {20, " 4", nullptr, " 4 Row Rpr OFF", nullptr},
      {23, " 7 PTC_ALT", "use t_PCBX", " 7 PWDN_OFF", "PWDN_OFF"},
      {24, " 8 RST_B", nullptr, " 8 BLS_EN", nullptr},
      {25, " 9 RST_T", nullptr, " 9 CLIP_EN", nullptr},
      {29, "13", nullptr, "13 Col Rpr OFF", nullptr},
      {31, "15", "IMG_CTR2.15", "15 TX2DMY", "DUMMY ROW TX2 ENABLE"},
  };
  const CalibFieldDefinition* first = Record(31).GetSpecificFieldNames();
  const CalibFieldDefinition* later = Record(32).GetSpecificFieldNames();
  // Collects the entries allowed to differ. The loop after the cases demands equal names and
  // descriptions for all others, so a new difference between the tables has to be added to the
  // cases.
  std::set<uint32_t> listed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    listed.insert(c.entry);
    EXPECT_STREQ(first[c.entry].name, c.name31);
    EXPECT_STREQ(later[c.entry].name, c.name32);
    if (c.description31 != nullptr) {
      EXPECT_STREQ(first[c.entry].description, c.description31);
    }
    if (c.description32 != nullptr) {
      EXPECT_STREQ(later[c.entry].description, c.description32);
    }
  }
  for (uint32_t k = 0; k < 128; ++k) {
    if (listed.count(k) != 0) continue;
    EXPECT_STREQ(first[k].name, later[k].name) << k;
    EXPECT_STREQ(first[k].description, later[k].description) << k;
  }
  // Names common to both, and the IMG_CTR2 bits without a text of their own.
  EXPECT_STREQ(first[15].name, "15 LN_EXT");
  // Entry 26 is bit 26 - 16 = 10 of IMG_CTR2, and the number at the start of the name is that bit.
  EXPECT_STREQ(first[26].name, "10 SWAP_CHN");
  EXPECT_STREQ(first[28].name, "12 Fix gain");
  EXPECT_STREQ(first[21].name, " 5");
  EXPECT_STREQ(first[21].description, "IMG_CTR2.5");
  // Entry 16 has its own name in the later table but keeps the generic description of word and
  // bit.
  EXPECT_STREQ(later[16].description, "IMG_CTR2.0");
}

}  // namespace

}  // namespace calib_zeta_table_test
