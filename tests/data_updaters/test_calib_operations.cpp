// Initialize, SetVal and GetCalibData of the end-anchored layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_updaters/CalibEndAnchoredLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_operations_test {

namespace {

using calibtest::Field;
using calibtest::Record;
using calibtest::RegLayoutName;
using calibtest::ThrownText;
using calibtest::Values;

// Checks single fields of the end-anchored layouts in both directions: SetVal turns text into a
// raw field value, and GetCalibData turns raw values into sheet entries or padded text lines. The
// tests change fields in a vector obtained from Values, while the layout record does the
// conversions. Several number pairs, such as -668 and 2085636, appear in both case tables, so the
// two directions check each other. Each test first initializes the layouts whose contents it reads
// and so does not depend on another test having run; InitializeAll does this for records 0 and 4
// to 13.
void InitializeAll() {
  for (uint32_t i : {0u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u}) Record(i).Initialize();
}

// The last argument and the list type go together: true fills a CalibSheetEntryList, false a
// CalibSheetTextList. The list is passed by plain address, so keep the two in step when changing a
// call.
CalibSheetEntryList Sheet(const CalibStructureDefinition& r, const std::vector<CalibFieldDefinition>& values) {
  CalibSheetEntryList out;
  r.GetCalibData(values.data(), &out, true);
  return out;
}

// Returns the first entry whose name matches exactly, including leading spaces as in " 96
// CNT_INT_B". The pointer refers into the sheet passed in, so that sheet has to outlive it. A
// missing name records a failure and gives null.
const CalibSheetEntry* EntryOf(const CalibSheetEntryList& sheet, const std::string& name) {
  for (const CalibSheetEntry& e : sheet) {
    if (e.name == name) return &e;
  }
  ADD_FAILURE() << "no sheet entry '" << name << "'";
  return nullptr;
}

TEST(CalibGainTable, FiftyTwoRowsOfCodesAndGains) {
  RegBeta_V2_2_Def::Initialize();
  const GainTableEntry* t = RegBeta_V2_2_Def::GainTable();
  // The table has two runs. Row 31 ends the first with code 63 and gain 6.6; row 32 starts the
  // second at code 24 and gain 7.0. Codes therefore do not rise with the gain, and a search must
  // not assume that they do.
  for (uint32_t k = 0; k < 52; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(t[k].position, k);
    if (k < 32) {
      EXPECT_EQ(t[k].code, 2 * k + 1);
      EXPECT_EQ(t[k].gain, 0.4 + 0.2 * k);
    } else {
      EXPECT_EQ(t[k].code, 24 + 2 * (k - 32));
      EXPECT_EQ(t[k].gain, 7.0 + 0.5 * (k - 32));
    }
    // Decibels are relative to a gain of 1.4. Row 5 has 0.4 + 5 * 0.2 = 1.4 and so 0 dB, while row
    // 51 has 16.5, and 20 * log10(16.5 / 1.4) is about 21.427.
    EXPECT_DOUBLE_EQ(t[k].gain_db, 20.0 * std::log10(t[k].gain / 1.4));
  }
  for (uint32_t k = 52; k < 64; ++k) {
    EXPECT_EQ(t[k].gain, 0.0);
    EXPECT_EQ(t[k].gain_db, 0.0);
    EXPECT_EQ(t[k].code, 0u);
    EXPECT_EQ(t[k].position, 0u);
  }
  EXPECT_EQ(t[5].code, 11u);
  EXPECT_NEAR(t[5].gain_db, 0.0, 1e-12);
  EXPECT_NEAR(t[0].gain_db, -10.881, 0.0005);
  EXPECT_EQ(t[51].code, 62u);
  EXPECT_NEAR(t[51].gain_db, 21.427, 0.0005);
  // Each layout has its own table; a repeated call leaves it as it is.
  const GainTableEntry before = t[17];
  RegBeta_V2_2_Def::Initialize();
  EXPECT_EQ(t[17].gain, before.gain);
  EXPECT_NE(RegBeta_V2_2_Def::GainTable(), RegBeta_V2_3_Def::GainTable());
}

struct SetCase {
  uint32_t record;
  const char* field;
  const char* text;
  uint32_t expected;
};

// GoogleTest finds this function through the namespace of SetCase and uses it to name the failing
// case in its messages. Without it the struct would be printed as raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) {
  *os << "record " << c.record << " '" << c.field << "' = '" << c.text << "'";
}

class CalibSetVal : public testing::TestWithParam<SetCase> {};

TEST_P(CalibSetVal, ConvertsTheTextByTheFieldType) {
  InitializeAll();
  const SetCase& c = GetParam();
  const CalibStructureDefinition& r = Record(c.record);
  std::vector<CalibFieldDefinition> values = Values(r);
  // No case expects this number, so the cases that expect 0 fail if SetVal leaves the field
  // untouched.
  Field(values, c.field).value = 0x5555;  // overwritten by every case
  r.SetVal(values.data(), c.field, c.text);
  EXPECT_EQ(Field(values, c.field).value, c.expected);
}

// The FFC_GAIN numbers are 32768 * 10^(dB / 20). For -0.1 dB that is about 32392.9, stored as
// 32392 by truncation and 32393 by rounding; for 6 dB it is about 65380.8, giving 65380 or 65381.
// Test names may hold only letters, digits and underscores, which many field names break, so the
// cases are named by index; inserting one renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Conversions, CalibSetVal,
    testing::Values(
        // Count codes.
        SetCase{4, "269 CNT_INT_T", "-668", 2085636}, SetCase{12, " 96 CNT_INT_B", "-920", 2081556},
        // Gains: the code of the first row within 0.001, else 0.
        SetCase{4, "297 PGA_GAIN_T", "1.4", 11}, SetCase{8, "124 PGA_GAIN_B", "16.5", 62},
        SetCase{4, "297 PGA_GAIN_T", "7.2", 0}, SetCase{4, "297 PGA_GAIN_T", "0.4", 1},
        SetCase{4, "297 PGA_GAIN_T", "7.0", 24}, SetCase{4, "297 PGA_GAIN_T", "1.4004", 11},
        // Decibels of the linear factor: 0 dB is 32768; a non-number is 0 dB.
        SetCase{4, "FFC_GAIN", "0", 32768}, SetCase{12, "FFC_GAIN", "0", 32768},
        SetCase{5, "FFC_GAIN", "abc", 32768},
        // Truncation toward zero in the test layouts, rounding in the
        // camera-line layouts.
        SetCase{4, "FFC_GAIN", "-0.1", 32392}, SetCase{7, "FFC_GAIN", "6", 65380},
        SetCase{8, "FFC_GAIN", "-0.1", 32393}, SetCase{13, "FFC_GAIN", "6", 65381},
        // Volts as millivolts.
        SetCase{4, "VRD", "1.5", 1500}, SetCase{9, "VRF", "2.0004", 2000},
        // Cut to the field's width: 100 AND 63.
        SetCase{4, " 51 VRAMP_SLOPE", "100", 36}, SetCase{10, " 51 VRAMP_SLOPE", "29", 29},
        // Hexadecimal with and without the prefix.
        SetCase{4, "Mode_ID", "5A01", 0x5A01}, SetCase{11, "Mode_ID", "0x5A01", 0x5A01},
        SetCase{4, "340 LVDS_T_EN", "0xFFF", 0x1FF},
        // Plain integers; a non-number is 0.
        SetCase{4, " 44 DIG_GAIN", " 8", 8}, SetCase{4, "HDR_GAIN", "4300", 4300},
        SetCase{4, " 44 DIG_GAIN", "x", 0}, SetCase{4, " 43 RST_CTR", "2", 0},
        SetCase{12, "Vdd1_8A", "1.85", 1850}, SetCase{4, "Vdd1.8A", "1.85", 1850}),
    [](const testing::TestParamInfo<SetCase>& info) { return "case" + std::to_string(info.index); });

struct ShowCase {
  uint32_t record;
  const char* field;
  uint32_t value;
  const char* text;
  const char* unit;
};

void PrintTo(const ShowCase& c, std::ostream* os) {
  *os << "record " << c.record << " '" << c.field << "' " << c.value;
}

class CalibGetCalibData : public testing::TestWithParam<ShowCase> {};

TEST_P(CalibGetCalibData, FormatsTheValueByTheFieldType) {
  InitializeAll();
  const ShowCase& c = GetParam();
  const CalibStructureDefinition& r = Record(c.record);
  std::vector<CalibFieldDefinition> values = Values(r);
  Field(values, c.field).value = c.value;
  const CalibSheetEntryList sheet = Sheet(r, values);
  const CalibSheetEntry* e = EntryOf(sheet, c.field);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value, c.text);
  EXPECT_EQ(e->unit, c.unit);
}

// The same raw value can print differently per record: 0 in FFC_GAIN has a logarithm of minus
// infinity, padded to five characters in record 4 but not in record 13. For 33148 the result is 20
// * log10(33148 / 32768), about 0.100. A gain code without a row, such as 10, prints as 0.0.
INSTANTIATE_TEST_SUITE_P(
    Formats, CalibGetCalibData,
    testing::Values(
        ShowCase{4, "269 CNT_INT_T", 2085636, "-668", ""}, ShowCase{8, " 96 CNT_INT_B", 2081556, "-920", ""},
        ShowCase{0, "269 CNT_INT_T", 2081556, "-920", ""},
        ShowCase{4, "297 PGA_GAIN_T", 11, "1.4", "x"}, ShowCase{4, "297 PGA_GAIN_T", 0, "0.0", "x"},
        ShowCase{12, "124 PGA_GAIN_B", 62, "16.5", "x"}, ShowCase{4, "297 PGA_GAIN_T", 10, "0.0", "x"},
        ShowCase{4, "FFC_GAIN", 32768, "0.000", "dB"}, ShowCase{12, "FFC_GAIN", 32768, "0.000000", "dB"},
        ShowCase{0, "FFC_GAIN", 32768, "0.000", "db"}, ShowCase{0, "FFC_GAIN", 33148, "0.100", "db"},
        ShowCase{4, "FFC_GAIN", 0, " -inf", "dB"}, ShowCase{13, "FFC_GAIN", 0, "-inf", "dB"},
        ShowCase{4, "VRD", 1500, "1.500", "V"}, ShowCase{0, "VRD", 1500, "1.500", "V"},
        ShowCase{4, "Mode_ID", 0x5A00, "0x5A00", ""}, ShowCase{4, "FFC_CTR", 0, "0x0", ""},
        ShowCase{0, "FFC_CTR", 0, "0x 0", ""}, ShowCase{0, "Mode_ID", 0x5A7F, "0x5A7F", ""},
        ShowCase{4, " 44 DIG_GAIN", 8, " 8", ""}, ShowCase{4, "HDR_GAIN", 4300, "4300", ""},
        ShowCase{9, "_TM1", 10, " 10", ""}),
    [](const testing::TestParamInfo<ShowCase>& info) { return "case" + std::to_string(info.index); });

TEST(CalibGetCalibData, HundredthsAndUnknownTypesThroughTheValueList) {
  // The sheet reads the type from the value list it is given.
  InitializeAll();
  for (uint32_t record : {0u, 4u, 12u}) {
    const CalibStructureDefinition& r = Record(record);
    std::vector<CalibFieldDefinition> values = Values(r);
    CalibFieldDefinition& vrd = Field(values, "VRD");
    // The type code sits from bit 12 upward and the width in bits below it, so this makes VRD a
    // 16-bit field of type 6. Its value counts hundredths: 1234 prints as 12.34.
    vrd.attributes = (6u << 12) | 16u;
    vrd.value = 1234;
    const CalibSheetEntryList sheet = Sheet(r, values);
    EXPECT_EQ(EntryOf(sheet, "VRD")->value, "12.34");
    EXPECT_EQ(EntryOf(sheet, "VRD")->unit, record == 0 ? "db" : "dB");
    if (record != 0) {
      r.SetVal(values.data(), "VRD", "-3.25");
      // A negative number is kept as two's complement cut to the 16-bit width: -3.25 becomes -325,
      // stored as 65211.
      EXPECT_EQ(vrd.value, static_cast<uint32_t>(-325) & 0xFFFF);
    }
    vrd.attributes = (8u << 12) | 16u;
    CalibSheetEntryList out;
    EXPECT_EQ(ThrownText([&] { r.GetCalibData(values.data(), &out, true); }),
              std::string(RegLayoutName(record)) + "::GetCalibData - ERROR, unknown data type");
  }
}

TEST(CalibGetCalibData, AppendsOneEntryPerCellColumnByColumn) {
  InitializeAll();
  const CalibStructureDefinition& r = Record(10);
  std::vector<CalibFieldDefinition> values = Values(r);
  // Two entries are present beforehand to show that GetCalibData appends and does not clear the
  // list. The sheet's first cell is therefore at index 2.
  CalibSheetEntryList out(2, CalibSheetEntry{"kept", "1", "u"});
  r.GetCalibData(values.data(), &out, true);
  ASSERT_EQ(out.size(), 2u + 152u);
  EXPECT_EQ(out[0].name, "kept");
  const uint16_t* sheet = EndAnchoredSheet();
  for (int c = 0; c < 4; ++c) {
    for (int row = 0; row < 38; ++row) {
      // The index table is stored row by row, four columns to a row, but the output runs down each
      // column of 38 rows before the next. Row 1 of column 2 is read from index 6 and lands at 2 +
      // 2 * 38 + 1 = 79.
      EXPECT_EQ(out[2 + c * 38 + row].name, r.fields[sheet[row * 4 + c]].name) << row << "," << c;
    }
  }
  EXPECT_EQ(out.back().name, "Mode_ID");
  EXPECT_EQ(out.back().value, "0x5A00");
  // A blank cell: empty name, 0 in the plain form, no unit.
  const CalibSheetEntry& blank = out[2 + 0 * 38 + 10];
  EXPECT_EQ(blank.name, "");
  EXPECT_EQ(blank.value, " 0");
  EXPECT_EQ(blank.unit, "");
}

TEST(CalibGetCalibData, TextLinesPadTheNameToTheColumnWidth) {
  InitializeAll();
  const CalibStructureDefinition& r = Record(4);
  std::vector<CalibFieldDefinition> values = Values(r);
  Field(values, "297 PGA_GAIN_T").value = 11;
  CalibSheetTextList lines;
  r.GetCalibData(values.data(), &lines, false);
  ASSERT_EQ(lines.size(), 152u);
  // Name and value share 22 characters around the colon, so a longer value leaves less room for
  // the name: 19 for "1.4", 20 for " 0" and 16 for "0x5A00". A space and the unit follow, which
  // leaves a trailing space where there is no unit.
  EXPECT_EQ(lines[0], "297 PGA_GAIN_T     :1.4 x");
  EXPECT_EQ(lines[10], std::string(20, ' ') + ": 0 ");  // blank cell (row 10, column 0)
  EXPECT_EQ(lines[1 * 38 + 1], " 96 CNT_INT_B     :-668 ");
  EXPECT_EQ(lines[3 * 38 + 15], "FFC_GAIN         :0.000 dB");
  EXPECT_EQ(lines[151], "Mode_ID         :0x5A00 ");
  // A name longer than its room is cut.
  EXPECT_EQ(lines[2 * 38 + 6], "368 ADC_CLK_STANDBY_: 0 ");
  const CalibStructureDefinition& r0 = Record(0);
  std::vector<CalibFieldDefinition> v0 = Values(r0);
  // The indexes below count from the start of the list, so it is emptied before each further call.
  lines.clear();
  r0.GetCalibData(v0.data(), &lines, false);
  EXPECT_EQ(lines[1 * 38 + 20], "200 VPC_INT_EN      : 0 ");
  EXPECT_EQ(lines[3 * 38 + 15], "FFC_GAIN         :0.000 db");
  std::vector<CalibFieldDefinition> v12 = Values(Record(12));
  lines.clear();
  Record(12).GetCalibData(v12.data(), &lines, false);
  EXPECT_EQ(lines[3 * 38 + 15], "FFC_GAIN      :0.000000 dB");
  EXPECT_EQ(lines[2 * 38 + 22], " 60 INT_VSIG_RAMP   : 0 ");
  // A five-digit value takes three more characters than " 0", so the name column shrinks from 20
  // to 17 and the line keeps its length.
  Field(v12, "254 I_LVDS").value = 12345;
  lines.clear();
  Record(12).GetCalibData(v12.data(), &lines, false);
  EXPECT_EQ(lines[2 * 38 + 8], "254 I_LVDS       :12345 ");
}

}  // namespace

}  // namespace calib_operations_test
