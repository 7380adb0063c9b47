// Initialize, SetVal and GetCalibData of the Zeta layouts: the type table
// of both structures, the sheet walk, the text lines and the messages.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data_updaters/CalibStructureDefinition.h"
#include "data_updaters/CalibZetaLayout.h"
#include "tests/data_updaters/calib_forward_support.h"
#include "tests/data_updaters/calib_test_support.h"
#include "tests/data_updaters/calib_zeta_support.h"

namespace calib_zeta_operations_test {

namespace {

using calibtest::EntryNamed;
using calibtest::Field;
using calibtest::Pack;
using calibtest::Record;
using calibtest::RegLayoutName;
using calibtest::StructuredSheet;
using calibtest::TextSheet;
using calibtest::ThrownText;
using calibtest::Unpack;
using calibtest::Values;
using calibtest::ZetaCell;
using calibtest::ZetaRecords;

void InitializeZeta() {
  for (uint32_t r : ZetaRecords()) Record(r).Initialize();
}

TEST(ZetaInitialize, OnlyClearsTheGainTable) {
  InitializeZeta();
  InitializeZeta();
  const GainTableEntry* table = ZetaGainTable();
  for (uint32_t row = 0; row < kCalibGainTableRows; ++row) {
    EXPECT_EQ(table[row].gain, 0.0) << row;
    EXPECT_EQ(table[row].gain_db, 0.0) << row;
    EXPECT_EQ(table[row].code, 0u) << row;
    EXPECT_EQ(table[row].position, 0u) << row;
  }
}

// The value a text stores, by record and field.
struct SetCase {
  uint32_t record;
  const char* name;
  const char* text;
  uint32_t stored;
};

void PrintTo(const SetCase& c, std::ostream* os) {
  *os << c.record << " '" << c.name << "' '" << c.text << "'";
}

class ZetaSetVal : public testing::TestWithParam<SetCase> {};

TEST_P(ZetaSetVal, StoresTheConvertedValue) {
  const SetCase& c = GetParam();
  InitializeZeta();
  const CalibStructureDefinition& r = Record(c.record);
  std::vector<CalibFieldDefinition> values = Values(r);
  r.SetVal(values.data(), c.name, c.text);
  EXPECT_EQ(Field(values, c.name).value, c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Record31, ZetaSetVal,
    testing::Values(
        // A negative supply is stored without its sign.
        SetCase{31, "VTXL", "-1.3", 1300}, SetCase{31, "VTXL", "1.3", 1300}, SetCase{31, "VGRSL", "-1.2346", 1235},
        // Supplies beyond the 32-bit range of thousandths: the magnitude cut
        // to the field's width, never an overflow.
        SetCase{31, "VTXL", "2147483.648", 0x80000000u & 0xFFFF}, SetCase{31, "VTXL", "-2147483.648", 0},
        SetCase{31, "VTXL", "-2147483.647", 0x7FFFFFFFu & 0xFFFF}, SetCase{31, "VTXL", "4294967.297", 1},
        SetCase{31, "IMG_CTRL", "11", 0x11}, SetCase{31, "IMG_CTRL", "0x0011", 0x11},
        SetCase{31, "IMG_CTR2", "FFFF", 0xFFFF}, SetCase{31, "Mode_ID", "5A01", 0x5A01},
        SetCase{31, "HDR_GAIN", "5000", 5000}, SetCase{31, "_xM3 ", "7", 7}, SetCase{31, "_TM12", "4321", 4321},
        SetCase{31, "VRS", "1.1", 1100}, SetCase{31, "P_GAIN", "70000", 70000 & 0xFFFF},
        // Bit fields are cut to their width.
        SetCase{31, "V_BPCH_1", "100", 100 & 63}, SetCase{31, "BIN_HDR", "2", 2}, SetCase{31, "OBC_EN", "1", 1},
        SetCase{31, "4651 S/N", "abc", 0}));

INSTANTIATE_TEST_SUITE_P(
    Records32To34, ZetaSetVal,
    testing::Values(SetCase{32, "VREF DAC", "1.25", 1250}, SetCase{32, "VREF", "40", 40},
                    SetCase{32, "MAX_GAIN", "2.5", 250}, SetCase{33, "High/Low", "1.01", 101},
                    SetCase{34, "PGA_STP ", "0.5", 500}, SetCase{32, "ADC_STP ", "1.0006", 1001},
                    SetCase{32, "RPTR", "9", 9}, SetCase{33, "NY", "70000", 70000 & 0xFFFF},
                    SetCase{34, "VTXL", "-1.3", 1300}, SetCase{32, "PGA_GAIN_0", "12", 12},
                    SetCase{33, "IMG_CTRL", "0x8001", 0x8001}));

// A cell's value and unit text, structured.
struct ShowCase {
  uint32_t record;
  const char* name;
  uint32_t value;
  const char* text;
  const char* unit;
};

void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.record << " '" << c.name << "' " << c.value; }

class ZetaShow : public testing::TestWithParam<ShowCase> {};

TEST_P(ZetaShow, FormatsTheValue) {
  const ShowCase& c = GetParam();
  InitializeZeta();
  const CalibStructureDefinition& r = Record(c.record);
  std::vector<CalibFieldDefinition> values = Values(r);
  Field(values, c.name).value = c.value;
  const CalibSheetEntryList sheet = StructuredSheet(r, values);
  ASSERT_EQ(sheet.size(), c.record == 31 ? 160u : 175u);
  const CalibSheetEntry* e = EntryNamed(sheet, c.name);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value, c.text);
  EXPECT_EQ(e->unit, c.unit);
}

INSTANTIATE_TEST_SUITE_P(
    Record31, ZetaShow,
    testing::Values(ShowCase{31, "VTXL", 1300, "-1.300", "V"}, ShowCase{31, "VGRSL", 50, "-0.050", "V"},
                    ShowCase{31, "IMG_CTRL", 0x0011, "0x0011", ""}, ShowCase{31, "IMG_CTR2", 0xBEEF, "0xBEEF", ""},
                    ShowCase{31, "Mode_ID", 0x5A00, "0x5A00", ""}, ShowCase{31, "Mode_ID", 5, "0x 5", ""},
                    ShowCase{31, "VRS", 1100, "1.100", "V"}, ShowCase{31, "HDR_GAIN", 6000, "6000", ""},
                    ShowCase{31, "_xM3 ", 7, "  7", ""}, ShowCase{31, "OBC_EN", 1, " 1", ""},
                    ShowCase{31, "DOFF_TOP", 14700, "14700", ""}));

INSTANTIATE_TEST_SUITE_P(
    Records32To34, ZetaShow,
    testing::Values(ShowCase{32, "MAX_GAIN", 250, " 2.50", "V"}, ShowCase{33, "High/Low", 5, " 0.05", "V"},
                    ShowCase{34, "MAX_GAIN", 12345, "123.45", "V"}, ShowCase{32, "PGA_STP ", 500, "0.500", "V"},
                    ShowCase{32, "RPTR", 7, "  7", ""}, ShowCase{33, "VREF DAC", 1200, "1.200", "V"},
                    ShowCase{34, "VTXL", 1300, "-1.300", "V"}));

// Record 31 names "VREF" twice; the last row (15, the register field) wins,
// so the DAC word in row 13 cannot be set by name.
TEST(ZetaSetValSheet, TheLaterVrefCellWinsInRecord31) {
  const CalibStructureDefinition& r = Record(31);
  std::vector<CalibFieldDefinition> values = Values(r);
  r.SetVal(values.data(), "VREF", "40");
  const uint16_t* sheet = RegZeta_V1_1_Def::Sheet();
  EXPECT_EQ(values[sheet[14 * 5 + 2]].value, 40u);    // row 15, column 3
  EXPECT_EQ(values[sheet[12 * 5 + 4]].value, 1200u);  // row 13, column 5
  const CalibSheetEntryList shown = StructuredSheet(r, values);
  EXPECT_EQ(ZetaCell(shown, 32, 15, 3).name, "VREF");
  EXPECT_EQ(ZetaCell(shown, 32, 15, 3).value, "40");
  EXPECT_EQ(ZetaCell(shown, 32, 13, 5).name, "VREF");
  EXPECT_EQ(ZetaCell(shown, 32, 13, 5).value, "1.200");
  EXPECT_EQ(ZetaCell(shown, 32, 13, 5).unit, "V");
  // The register field's 6 bits cut a larger value.
  r.SetVal(values.data(), "VREF", "65");
  EXPECT_EQ(values[sheet[14 * 5 + 2]].value, 1u);
}

// "RPTR" can be set and shown, but it is never stored: a fresh copy of the
// field table unpacked from the page shows its default again.
TEST(ZetaSetValSheet, TheWindowWordsAreNotStored) {
  for (uint32_t record : {32u, 33u, 34u}) {
    SCOPED_TRACE(record);
    const CalibStructureDefinition& r = Record(record);
    std::vector<CalibFieldDefinition> values = Values(r);
    EXPECT_EQ(EntryNamed(StructuredSheet(r, values), "RPTR")->value, "  7");
    r.SetVal(values.data(), "RPTR", "9");
    EXPECT_EQ(EntryNamed(StructuredSheet(r, values), "RPTR")->value, "  9");
    const std::vector<CalibFieldDefinition> back = Unpack(r, Pack(r, values));
    EXPECT_EQ(EntryNamed(StructuredSheet(r, back), "RPTR")->value, "  7");
  }
}

// The unit starts empty for every cell: each cell shows the unit of its own
// type only ("V" for types 2 and 6, and 3 in records 32 to 34), so no type-5
// cell after "P_OFFS" or any other cell shows a unit.
TEST(ZetaGetCalibData, UnitsFollowOnlyTheirOwnType) {
  InitializeZeta();
  for (uint32_t record : ZetaRecords()) {
    SCOPED_TRACE(record);
    const CalibStructureDefinition& r = Record(record);
    const int rows = r.GetCalibDataRowCount();
    const uint16_t* sheet = record == 31 ? RegZeta_V1_1_Def::Sheet()
                            : record == 32 ? RegZeta_V2_0_Def::Sheet()
                                           : RegZeta_V2_1_Def::Sheet();
    const std::vector<CalibFieldDefinition> values = Values(r);
    const CalibSheetEntryList shown = StructuredSheet(r, values);
    ASSERT_EQ(shown.size(), static_cast<size_t>(rows * 5));
    for (int column = 1; column <= 5; ++column) {
      for (int row = 1; row <= rows; ++row) {
        const CalibFieldDefinition& f = values[sheet[(row - 1) * 5 + (column - 1)]];
        const uint32_t type = calibtest::Type(f);
        const bool volts = type == 2 || type == 6 || (type == 3 && record != 31);
        const CalibSheetEntry& e = ZetaCell(shown, rows, row, column);
        EXPECT_EQ(e.name, f.name);
        EXPECT_EQ(e.unit, volts ? "V" : "") << f.name;
      }
    }
    // "HDR_GAIN" right after "P_OFFS" and after the "+3A" cell with a unit.
    if (record != 31) {
      EXPECT_EQ(ZetaCell(shown, rows, 18, 5).name, "P_OFFS");
      EXPECT_EQ(ZetaCell(shown, rows, 19, 5).name, "HDR_GAIN");
      EXPECT_EQ(ZetaCell(shown, rows, 19, 5).unit, "");
      EXPECT_EQ(ZetaCell(shown, rows, 16, 5).unit, "V");  // "+3A"
    }
  }
}

TEST(ZetaGetCalibData, TextLinesUseTheNameWidth17) {
  InitializeZeta();
  const CalibStructureDefinition& r = Record(31);
  CalibSheetTextList lines = {"kept"};
  r.GetCalibData(Values(r).data(), &lines, false);
  ASSERT_EQ(lines.size(), 161u);
  EXPECT_EQ(lines[0], "kept");
  lines.erase(lines.begin());
  EXPECT_EQ(ZetaCell(lines, 32, 1, 5), "VDDPIX      :4.100 V");
  EXPECT_EQ(ZetaCell(lines, 32, 10, 5), "VTXL       :-1.300 V");
  EXPECT_EQ(ZetaCell(lines, 32, 32, 5), "Mode_ID    :0x5A00 ");
  EXPECT_EQ(ZetaCell(lines, 32, 1, 4), "_TM0 " + std::string(9, ' ') + ":100 ");
  // A name is cut where name and value exceed 17 characters.
  EXPECT_EQ(ZetaCell(lines, 32, 16, 1), "RAMP12_TO_READ_: 0 ");
  // An empty cell: 15 blanks, the colon, " 0" and a blank.
  EXPECT_EQ(ZetaCell(lines, 32, 20, 5), std::string(15, ' ') + ": 0 ");
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    const size_t blank = line.rfind(' ');
    ASSERT_NE(colon, std::string::npos) << line;
    EXPECT_EQ(colon + (blank - colon - 1), 17u) << line;
  }
  CalibSheetTextList later;
  Record(33).GetCalibData(Values(Record(33)).data(), &later, false);
  EXPECT_EQ(later.size(), 175u);
  EXPECT_EQ(ZetaCell(later, 35, 23, 5), "MAX_GAIN    : 0.00 V");
}

// Types without a field in the tables, reached by giving a sheet field
// another type: a type-3 count in record 31, the gain of the empty table,
// and the hexadecimal types 10 to 15.
TEST(ZetaTypes, TypesWithoutTableFields) {
  InitializeZeta();
  struct Case {
    uint32_t record;
    uint32_t type;
    const char* text;
    uint32_t stored;
    uint32_t value;
    const char* shown;
    const char* unit;
  };
  const Case cases[] = {
      {31, 3, "100", 196, 196, "100", ""},
      {31, 3, "0", 0xFF40, 0x1FFF, "2143", ""},
      {32, 3, "1.5", 150, 150, " 1.50", "V"},
      {31, 4, "1.4", 0, 5, "0.0x", "x"},
      {33, 4, "0", 0, 0, "0.0x", "x"},
      {31, 10, "ABCD", 0xABCD, 0x12, "0x0012", ""},
      {34, 15, "0x7", 7, 0xFFFF, "0xFFFF", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.record) + " type " + std::to_string(c.type) + " " + c.text);
    const CalibStructureDefinition& r = Record(c.record);
    std::vector<CalibFieldDefinition> values = Values(r);
    Field(values, "HDR_GAIN").attributes = (c.type << 12) | 16u;
    r.SetVal(values.data(), "HDR_GAIN", c.text);
    EXPECT_EQ(Field(values, "HDR_GAIN").value, c.stored);
    Field(values, "HDR_GAIN").value = c.value;
    const CalibSheetEntryList sheet = StructuredSheet(r, values);
    const CalibSheetEntry* e = EntryNamed(sheet, "HDR_GAIN");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value, c.shown);
    EXPECT_EQ(e->unit, c.unit);
  }
}

TEST(ZetaMessages, PointerChecksAndMissingNames) {
  InitializeZeta();
  for (uint32_t record : ZetaRecords()) {
    SCOPED_TRACE(record);
    const CalibStructureDefinition& r = Record(record);
    const std::string prefix = std::string(RegLayoutName(record)) + "::";
    std::vector<CalibFieldDefinition> values = Values(r);
    const std::vector<CalibFieldDefinition> before = values;
    EXPECT_EQ(ThrownText([&] { r.SetVal(nullptr, nullptr, nullptr); }),
              prefix + "SetVal - error, data pointer is not valid");
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), nullptr, nullptr); }),
              prefix + "SetVal - error, name pointer is not valid");
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "VTXL", nullptr); }),
              prefix + "SetVal - error, value pointer is not valid");
    EXPECT_EQ(ThrownText([&] { r.GetCalibData(values.data(), nullptr, true); }),
              prefix + "GetCalibData - error, data pointer is not valid");
    // Fields on no cell and the empty name of the blank cells: an empty
    // cell's field has width 0 and changes nothing.
    for (const char* name : {"TP_WORD", "No use", "VTXL "}) {
      EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), name, "1"); }),
                prefix + "SetVal - error, could not find respective value in unpacked features list")
          << name;
    }
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "", "1"); }), "");
    for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i].value, before[i].value) << i;
  }
  // Record 34 throws record 33's texts; the type errors spell "setVal".
  EXPECT_STREQ(RegZeta_V1_1_Def_Traits.set_val_unknown_type, "RegZeta_V1_1_Def::setVal - ERROR, unknown data type");
  EXPECT_STREQ(RegZeta_V2_0_Def_Traits.set_val_unknown_type, "RegZeta_V2_0_Def::setVal - ERROR, unknown data type");
  EXPECT_STREQ(RegZeta_V2_1_Def_Traits.set_val_unknown_type, "RegZeta_V2_1_Def::setVal - ERROR, unknown data type");
  EXPECT_STREQ(RegZeta_V2_1_Def_Traits.get_calib_data_unknown_type,
               "RegZeta_V2_1_Def::GetCalibData - ERROR, unknown data type");
}

TEST(ZetaMessages, UnreadableHexadecimalPassesTheLibraryErrorThrough) {
  const CalibStructureDefinition& r = Record(32);
  std::vector<CalibFieldDefinition> values = Values(r);
  EXPECT_THROW(r.SetVal(values.data(), "IMG_CTRL", "zz"), std::invalid_argument);
  EXPECT_THROW(r.SetVal(values.data(), "Mode_ID", "1FFFFFFFF"), std::out_of_range);
  EXPECT_EQ(Field(values, "Mode_ID").value, 0x5A00u);
}

// Readers that call Initialize themselves while other threads do the same
// see the same sheet.
TEST(ZetaInitializeThreads, ConcurrentInitializeAndReadersAgree) {
  constexpr int kThreads = 4;
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      const CalibStructureDefinition& r = Record(31 + static_cast<uint32_t>(t));
      std::vector<CalibFieldDefinition> values = Values(r);
      for (int round = 0; round < 20; ++round) {
        r.Initialize();
        const CalibSheetEntryList sheet = StructuredSheet(r, values);
        seen[t] = EntryNamed(sheet, "VTXL")->value + EntryNamed(sheet, "Mode_ID")->value;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], "-1.3000x5A00") << t;
}

}  // namespace

}  // namespace calib_zeta_operations_test
