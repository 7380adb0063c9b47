// Initialize, SetVal and GetCalibData of the Gamma, Delta and Epsilon
// layouts: the gain tables, the text conversions, the sheet walk and the
// messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "data_updaters/CalibForwardLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "tests/data_updaters/calib_forward_support.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_forward_operations_test {

namespace {

using calibtest::Cell;
using calibtest::EntryNamed;
using calibtest::Field;
using calibtest::ForwardRecords;
using calibtest::Record;
using calibtest::RegLayoutName;
using calibtest::StructuredSheet;
using calibtest::TextSheet;
using calibtest::ThrownText;
using calibtest::Values;

// Tables are filled by Initialize, so a test that converts or shows a gain calls this first. It
// runs again for each parameterized case, so Initialize has to leave the same table when repeated.
void InitializeForward() {
  for (uint32_t r : ForwardRecords()) Record(r).Initialize();
}

// Position must be 0 here too, which tells an unused row from the end row, whose position is
// 0xFFFFFFFF.
void ExpectZeroRow(const GainTableEntry& row) {
  EXPECT_EQ(row.gain, 0.0);
  EXPECT_EQ(row.gain_db, 0.0);
  EXPECT_EQ(row.code, 0u);
  EXPECT_EQ(row.position, 0u);
}

TEST(ForwardGainTables, GammaAccumulatesItsGains) {
  // Initializing one record of the family is enough here, since the table belongs to the family
  // and not to the record.
  Record(14).Initialize();
  const GainTableEntry* t = ForwardGainTable(ForwardFamily::kGamma);
  EXPECT_EQ(ForwardGainRows(ForwardFamily::kGamma), 47u);
  // Built by repeated addition of 0.2, not by multiplication.
  EXPECT_EQ(t[4].gain, 1.5999999999999999);
  // The product gives the double nearest 1.6, while the running sum ends one step below it. The
  // exact comparison fails if the table is ever built by multiplication.
  EXPECT_NE(t[4].gain, 0.8 + 4 * 0.2);
  for (uint32_t r = 0; r < 47; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(t[r].position, r);
    // Codes come in two runs: rows 0 to 24 hold the odd codes 5 to 53, rows 25 to 46 the even
    // codes 20 to 62. The ranges overlap but the parity differs, so no code stands in two rows.
    EXPECT_EQ(t[r].code, r < 25 ? 5 + 2 * r : 20 + 2 * (r - 25));
    const double nominal = r < 25 ? 0.8 + 0.2 * r : 6.0 + 0.5 * (r - 25);
    // The tolerance covers the rounding error that repeated addition of 0.2 gathers along the
    // first run.
    EXPECT_NEAR(t[r].gain, nominal, 1e-9);
    // The dB value is derived from the gain as stored, with its rounding error, and not from the
    // nominal one.
    EXPECT_DOUBLE_EQ(t[r].gain_db, 20.0 * std::log10(t[r].gain));
  }
  EXPECT_EQ(t[24].code, 53u);
  // Row 25 is exactly 6.0, so the second run starts from a fresh value and does not continue the
  // sum of the first. Steps of 0.5 are exact in binary, which is why 16.5 can be compared exactly
  // below.
  EXPECT_EQ(t[25].gain, 6.0);
  EXPECT_EQ(t[46].code, 62u);
  EXPECT_EQ(t[46].gain, 16.5);
  // Row 47 ends the table.
  EXPECT_EQ(t[47].position, 0xFFFFFFFFu);
  // Only the position marks the end row. Its gain and code are 0 like those of an unused row, and
  // the row count of 47 leaves it out.
  EXPECT_EQ(t[47].gain, 0.0);
  EXPECT_EQ(t[47].code, 0u);
  for (uint32_t r = 48; r < 64; ++r) ExpectZeroRow(t[r]);
  // Every Gamma layout reads the one family table.
  EXPECT_EQ(RegGamma_V3_9_Def::GainTable(), t);
}

// Rows are ordered by gain, not by code: 1.29 has code 4 yet stands between 0.66 with code 0 and
// 1.85 with code 1. Code 5 appears in no row, which later cases use as the unmatched code.
TEST(ForwardGainTables, DeltaSortsItsSevenMeasuredGains) {
  Record(27).Initialize();
  const GainTableEntry* t = ForwardGainTable(ForwardFamily::kDelta);
  EXPECT_EQ(ForwardGainRows(ForwardFamily::kDelta), 7u);
  const double gains[] = {0.66, 1.29, 1.85, 2.49, 3.68, 4.95, 7.25};
  const uint32_t codes[] = {0, 4, 1, 2, 3, 6, 7};
  for (uint32_t r = 0; r < 7; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(t[r].gain, gains[r]);
    EXPECT_EQ(t[r].code, codes[r]);
    EXPECT_EQ(t[r].position, r);
    // Delta measures dB against its smallest gain, 0.66, so row 0 is exactly 0 dB. The other two
    // families take the logarithm of the gain itself.
    EXPECT_DOUBLE_EQ(t[r].gain_db, 20.0 * std::log10(gains[r] / 0.66));
  }
  EXPECT_EQ(t[0].gain_db, 0.0);
  // Unlike Gamma and Epsilon, this table has no end row: row 7 is already all zero, position
  // included.
  for (uint32_t r = 7; r < 64; ++r) ExpectZeroRow(t[r]);
  EXPECT_EQ(CalibStructure_Delta_V2_0::GainTable(), t);
}

// The first run has 30 rows from 0.8 to 6.6 with codes 5 to 63, the second 20 rows from 7.0 to
// 16.5 with codes 24 to 62. A running sum again makes the tolerance necessary.
TEST(ForwardGainTables, EpsilonHasFiftyRowsAndAnEndRow) {
  Record(29).Initialize();
  const GainTableEntry* t = ForwardGainTable(ForwardFamily::kEpsilon);
  EXPECT_EQ(ForwardGainRows(ForwardFamily::kEpsilon), 50u);
  for (uint32_t r = 0; r < 50; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(t[r].position, r);
    EXPECT_EQ(t[r].code, r < 30 ? 5 + 2 * r : 24 + 2 * (r - 30));
    EXPECT_NEAR(t[r].gain, r < 30 ? 0.8 + 0.2 * r : 7.0 + 0.5 * (r - 30), 1e-9);
    EXPECT_DOUBLE_EQ(t[r].gain_db, 20.0 * std::log10(t[r].gain));
  }
  // Row 17 has code 39 and gain 0.8 + 17 * 0.2 = 4.2. The pair matters because Epsilon fields
  // store the row position 17 and not the code 39.
  EXPECT_EQ(t[17].code, 39u);
  EXPECT_NEAR(t[17].gain, 4.2, 1e-9);
  EXPECT_EQ(t[50].position, 0xFFFFFFFFu);
  EXPECT_EQ(t[50].gain, 0.0);
  for (uint32_t r = 51; r < 64; ++r) ExpectZeroRow(t[r]);
}

// The value a text stores, by record and field.
struct SetCase {
  uint32_t record;
  const char* name;
  const char* text;
  // The raw field value expected after SetVal. ForwardSetValGainInNoRow also puts it into the
  // field before the call, to see whether a refused text changes it.
  uint32_t stored;
};

// googletest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SetCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) {
  *os << c.record << " " << c.name << " '" << c.text << "'";
}

class ForwardSetVal : public testing::TestWithParam<SetCase> {};

// Conversion follows the type of the field, and the result is then cut to the field's width: "100"
// for I_COL_CMDN keeps only its low bits and stores 4. A decimal text without digits, such as
// "abc" for V_VREF, stores 0 and does not throw.
TEST_P(ForwardSetVal, StoresTheConvertedValue) {
  const SetCase& c = GetParam();
  InitializeForward();
  const CalibStructureDefinition& r = Record(c.record);
  std::vector<CalibFieldDefinition> values = Values(r);
  r.SetVal(values.data(), c.name, c.text);
  EXPECT_EQ(Field(values, c.name).value, c.stored);
}

// Gains store the code of the matching row, so "1.0" in row 1 gives 7. The counts fit 128 * (n /
// 32) + n % 32 - 96: 15615 is 487 * 32 + 31, giving 62336 + 31 - 96 = 62271, and 0 gives -96,
// which is 0xFFA0 in 16 bits. T_GAIN scales by 32768, so 1.5 gives 49152, while 2.0 gives 65536
// and wraps to 0. Voltages scale by 1000 and Gain0 by 100, so 0.125 becomes 12.5 and rounds to 13.
INSTANTIATE_TEST_SUITE_P(
    Gamma, ForwardSetVal,
    testing::Values(SetCase{16, "PGA_GAIN_TOP", "1.0", 7}, SetCase{16, "PGA_GAIN_TOP", "16.5", 62},
                    SetCase{16, "PGA_GAIN_TOP", "5.6", 53}, SetCase{16, "PGA_GAIN_TOP", "6.0", 20},
                    SetCase{14, "PGA_GAIN_BOT", "1.6", 13},
                    SetCase{16, "CNT_TOP", "15615", 62271}, SetCase{16, "CNT_BOT", "0", 0xFFA0},
                    SetCase{16, "T_OFFS", "-5", 0xFFFB}, SetCase{16, "B_OFFS", "32767", 0x7FFF},
                    SetCase{16, "T_GAIN", "1.5", 49152}, SetCase{16, "B_GAIN", "2.0", 0},
                    SetCase{16, "Mode_ID", "5A03", 0x5A03}, SetCase{16, "Mode_ID", "0x5A03", 0x5A03},
                    SetCase{16, "VPIX_LDC", "0.8", 800}, SetCase{16, "VRS", "1.1", 1100},
                    // Halves round away from zero.
                    SetCase{16, "Gain0", "0.125", 13}, SetCase{16, "Gain0", "-0.125", 0xFFF3},
                    SetCase{16, "HDR_GAIN", "4321", 4321},
                    SetCase{16, "I_COL_CMDN", "100", 4}, SetCase{16, "V_VREF", "abc", 0},
                    SetCase{25, "DDR_CLK_EN", "0", 0}, SetCase{16, "CT Phase shift", "7", 7}));

// A gain is accepted as its exact value or as the one-decimal text the sheet shows, so "1.29" and
// "1.3" both store code 4, and "7.25" and "7.2" both store 7. CNT_INIT is a plain number here,
// without the count conversion of the other families.
INSTANTIATE_TEST_SUITE_P(
    Delta, ForwardSetVal,
    testing::Values(SetCase{26, "PGA_GAIN_T", "1.29", 4}, SetCase{26, "PGA_GAIN_T", "7.25", 7},
                    SetCase{26, "PGA_GAIN_T", "0.66", 0},
                    // The sheet's own texts of the seven gains.
                    SetCase{26, "PGA_GAIN_T", "0.7", 0}, SetCase{26, "PGA_GAIN_T", "1.3", 4},
                    SetCase{26, "PGA_GAIN_B", "1.9", 1}, SetCase{26, "PGA_GAIN_B", "2.5", 2},
                    SetCase{27, "PGA_GAIN_B", "3.7", 3}, SetCase{27, "PGA_GAIN_B", "5.0", 6},
                    SetCase{27, "PGA_GAIN_T", "7.2", 7},
                    SetCase{26, "Train_Data", "0x98F", 0x98F}, SetCase{26, "CNT_INIT", "15680", 15680},
                    SetCase{26, "T_OFFS", "-1", 0xFFFF}, SetCase{26, "VTXH", "2.5", 2500}));

// Gains store the row position: "7.0" gives 30, although the code of that row is 24. Counts
// convert as in Gamma but subtract 192: 15680 is 490 * 32, giving 62720 - 192 = 62528. FFC_CTR
// reads its text as hexadecimal even without a prefix, so "100" stores 0x100.
INSTANTIATE_TEST_SUITE_P(
    Epsilon, ForwardSetVal,
    testing::Values(SetCase{28, "PGA_GAIN_LG", "4.2", 17}, SetCase{28, "PGA_GAIN_LG", "16.5", 49},
                    SetCase{28, "PGA_GAIN_HG", "7.0", 30}, SetCase{29, "PGA_GAIN_HG", "1.0", 1},
                    SetCase{28, "CNT_INIT_LG", "15680", 62528}, SetCase{28, "CNT_INIT_HG", "15712", 62656},
                    SetCase{28, "FFC_CTR", "100", 0x100}, SetCase{28, "T_GAIN", "0.5", 16384},
                    SetCase{30, "ADC_GAIN", "63", 63}));

// A gain text that matches no row of the family's table is refused with the
// layout's bad-value text and leaves the field as it was; an empty text (what
// the sheet shows for a code in no row) stores 0, as sheets written so have
// always been read back.
class ForwardSetValGainInNoRow : public testing::TestWithParam<SetCase> {};

TEST_P(ForwardSetValGainInNoRow, IsRefusedAndChangesNothing) {
  const SetCase& c = GetParam();
  InitializeForward();
  const CalibStructureDefinition& r = Record(c.record);
  std::vector<CalibFieldDefinition> values = Values(r);
  // The field starts non-zero, so a refused text that wrote 0 and an empty text that wrote nothing
  // would both be noticed.
  Field(values, c.name).value = c.stored;
  const std::string thrown = calibtest::ThrownText([&] { r.SetVal(values.data(), c.name, c.text); });
  if (c.text[0] == '\0') {
    EXPECT_EQ(thrown, "");
    EXPECT_EQ(Field(values, c.name).value, 0u);
  } else {
    // An unmatched gain shares its text with a null value pointer. Only the common part is
    // searched for, since the prefix depends on the record.
    EXPECT_NE(thrown.find("::SetVal - error, value pointer is not valid"), std::string::npos) << thrown;
    EXPECT_EQ(Field(values, c.name).value, c.stored);
  }
}

// There is no rounding to the nearest row: "0.9" lies between 0.8 and 1.0 and is refused. Delta
// takes "1.3" but not "1.30", because the short form is matched as text. Epsilon must refuse "0"
// although its end row and unused rows hold gain 0, so the search has to stop at the used fifty.
// The empty texts start from 5 and 63, codes in no row, which shows that writing such a sheet and
// reading it back turns them into 0.
INSTANTIATE_TEST_SUITE_P(
    Families, ForwardSetValGainInNoRow,
    testing::Values(SetCase{16, "PGA_GAIN_BOT", "0.9", 7}, SetCase{16, "PGA_GAIN_TOP", "17.0", 7},
                    // Delta: neither near a gain nor one of its texts.
                    SetCase{26, "PGA_GAIN_T", "1.30", 4}, SetCase{26, "PGA_GAIN_T", "9.9", 4},
                    SetCase{26, "PGA_GAIN_B", "abc", 4}, SetCase{26, "PGA_GAIN_B", "", 5},
                    // Epsilon: no row of the used fifty.
                    SetCase{28, "PGA_GAIN_LG", "0", 17}, SetCase{30, "PGA_GAIN_HG", "6.8", 17},
                    SetCase{16, "PGA_GAIN_TOP", "", 63}));

// A cell's value and unit text, structured.
struct ShowCase {
  uint32_t record;
  const char* name;
  uint32_t value;
  const char* text;
  const char* unit;
};

void PrintTo(const ShowCase& c, std::ostream* os) { *os << c.record << " " << c.name << " " << c.value; }

class ForwardShow : public testing::TestWithParam<ShowCase> {};

TEST_P(ForwardShow, FormatsTheValue) {
  const ShowCase& c = GetParam();
  InitializeForward();
  const CalibStructureDefinition& r = Record(c.record);
  std::vector<CalibFieldDefinition> values = Values(r);
  Field(values, c.name).value = c.value;
  const CalibSheetEntryList sheet = StructuredSheet(r, values);
  // The list has a fixed size, empty cells included; it matches a sheet of 24 rows by 4 columns,
  // the largest indexes used with Cell below.
  ASSERT_EQ(sheet.size(), 96u);
  const CalibSheetEntry* e = EntryNamed(sheet, c.name);
  // Must be fatal, since the next lines dereference the entry.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->value, c.text);
  EXPECT_EQ(e->unit, c.unit);
}

// These undo the SetVal conversions: 62271 + 96 = 62367 is 487 * 128 + 31, which shows as 487 * 32
// + 31 = 15615. The sum is not wrapped to 16 bits, so 0xFFA0 shows 16384, although SetVal stores
// that value for "0". Leading blanks are padding and part of the expected text. A gain code in no
// row empties the unit along with the value.
INSTANTIATE_TEST_SUITE_P(
    Gamma, ForwardShow,
    testing::Values(ShowCase{16, "PGA_GAIN_TOP", 7, "1.0", "dB"}, ShowCase{16, "PGA_GAIN_TOP", 62, "16.5", "dB"},
                    ShowCase{16, "PGA_GAIN_TOP", 0, "", ""}, ShowCase{16, "PGA_GAIN_BOT", 63, "", ""},
                    ShowCase{16, "CNT_TOP", 62271, "15615", ""}, ShowCase{16, "CNT_BOT", 0xFFA0, "16384", ""},
                    ShowCase{16, "T_OFFS", 0xFFFB, " -5", ""}, ShowCase{16, "B_OFFS", 0x8000, "-32768", ""},
                    ShowCase{16, "T_GAIN", 49152, "1.500000000000000", ""},
                    ShowCase{16, "Mode_ID", 0x5A03, "0x5A03", ""}, ShowCase{16, "VPIX_LDC", 800, "0.800", "V"},
                    ShowCase{16, "Gain0", 100, " 1.00", "dB"}, ShowCase{16, "HDR_GAIN", 4300, "4300", ""},
                    ShowCase{16, "_TM3", 5, "  5", ""}, ShowCase{16, "V_VREF", 7, " 7", ""}));

// Gains are shown with one decimal, so 0.66 appears as "0.7" and 7.25 as "7.2". SetVal has to
// accept these texts for a written sheet to be read back.
INSTANTIATE_TEST_SUITE_P(
    Delta, ForwardShow,
    testing::Values(ShowCase{26, "PGA_GAIN_T", 4, "1.3", "dB"}, ShowCase{26, "PGA_GAIN_T", 5, "", ""},
                    ShowCase{26, "PGA_GAIN_B", 0, "0.7", "dB"}, ShowCase{26, "PGA_GAIN_B", 6, "5.0", "dB"},
                    ShowCase{27, "PGA_GAIN_B", 7, "7.2", "dB"}, ShowCase{26, "CNT_INIT", 15680, "15680", ""},
                    ShowCase{26, "Train_Data", 2446, "0x98E", ""}, ShowCase{26, "T_OFFS", 0xFFFF, " -1", ""}));

// The value is a row position, so 50, the end row, and 63, an unused row, both show nothing. The
// unit is "x" here, where the other families show "dB".
INSTANTIATE_TEST_SUITE_P(
    Epsilon, ForwardShow,
    testing::Values(ShowCase{28, "PGA_GAIN_LG", 17, "4.2", "x"}, ShowCase{28, "PGA_GAIN_LG", 49, "16.5", "x"},
                    ShowCase{28, "PGA_GAIN_HG", 0, "0.8", "x"}, ShowCase{28, "PGA_GAIN_HG", 50, "", ""},
                    ShowCase{30, "PGA_GAIN_HG", 63, "", ""}, ShowCase{28, "CNT_INIT_LG", 62528, "15680", ""},
                    ShowCase{28, "CNT_INIT_HG", 62656, "15712", ""}, ShowCase{28, "FFC_CTR", 0x100, "0x100", ""}));

// Type 7 prints fifteen decimals structured and three in text lines.
TEST(ForwardGetCalibData, TextLinesUseTheNameWidth17) {
  InitializeForward();
  const CalibStructureDefinition& r = Record(16);
  std::vector<CalibFieldDefinition> values = Values(r);
  Field(values, "T_GAIN").value = 49152;
  CalibSheetTextList lines = {"kept"};
  r.GetCalibData(values.data(), &lines, false);
  // GetCalibData appends its 96 lines and keeps what the list already held.
  ASSERT_EQ(lines.size(), 97u);
  EXPECT_EQ(lines[0], "kept");
  // The extra line must go before Cell is used, or each index would be one line off.
  lines.erase(lines.begin());
  EXPECT_EQ(Cell(lines, 1, 4), "VPIX_LDC    :0.800 V");
  EXPECT_EQ(Cell(lines, 12, 4), "T_GAIN      :1.500 ");
  EXPECT_EQ(Cell(lines, 1, 1), "VPC_EN         : 0 ");
  EXPECT_EQ(Cell(lines, 24, 4), "Mode_ID    :0x5A00 ");
  // An empty cell: 15 blanks, the colon, " 0" and a blank.
  EXPECT_EQ(Cell(lines, 9, 4), std::string(15, ' ') + ": 0 ");
  // A name is cut where name and value exceed 17 characters.
  EXPECT_EQ(Cell(lines, 20, 3), "ADC_CLK_STANDBY: 0 ");
  // The padded name and the value text always take 17 characters.
  for (const std::string& line : lines) {
    // The colon's index equals the width of the padded name, and the last blank ends the value, so
    // their sum is the shared width. For "VPIX_LDC    :0.800 V" that is 12 + 5 = 17. This works
    // only while no unit contains a blank.
    const size_t colon = line.find(':');
    const size_t blank = line.rfind(' ');
    ASSERT_NE(colon, std::string::npos) << line;
    EXPECT_EQ(colon + (blank - colon - 1), 17u) << line;
  }

  const CalibSheetEntryList sheet = StructuredSheet(r, values);
  EXPECT_EQ(Cell(sheet, 9, 4).name, "");
  EXPECT_EQ(Cell(sheet, 9, 4).value, " 0");
  EXPECT_EQ(Cell(sheet, 9, 4).unit, "");
}

// The value and unit texts start empty for every cell: a cell without a
// unit never shows the unit of the cell before it.
TEST(ForwardGetCalibData, UnitsAreClearedInTheWalk) {
  InitializeForward();
  for (uint32_t record : {28u, 30u}) {
    const CalibSheetEntryList sheet = StructuredSheet(Record(record), Values(Record(record)));
    // Checking the names first shows that the cells really are a field with a unit followed by one
    // without.
    EXPECT_EQ(Cell(sheet, 10, 4).name, "Gain0");
    EXPECT_EQ(Cell(sheet, 10, 4).unit, "dB");
    EXPECT_EQ(Cell(sheet, 11, 4).name, "HDR_GAIN");
    EXPECT_EQ(Cell(sheet, 11, 4).unit, "");
    EXPECT_EQ(Cell(sheet, 8, 4).unit, "V");
  }
  // Epsilon 28: an empty cell right after "LDC/VTD".
  const CalibSheetEntryList eps = StructuredSheet(Record(28), Values(Record(28)));
  EXPECT_EQ(Cell(eps, 9, 4).name, "");
  EXPECT_EQ(Cell(eps, 9, 4).unit, "");
  // Gamma: a gain code in no row shows neither value nor unit after a gain.
  std::vector<CalibFieldDefinition> values = Values(Record(16));
  // Code 0 is in no Gamma row. The cell before it shows a gain in dB, so a unit carried over would
  // appear here.
  Field(values, "PGA_GAIN_BOT").value = 0;
  const CalibSheetEntryList gamma = StructuredSheet(Record(16), values);
  EXPECT_EQ(Cell(gamma, 19, 4).unit, "dB");
  EXPECT_EQ(Cell(gamma, 20, 4).value, "");
  EXPECT_EQ(Cell(gamma, 20, 4).unit, "");
  EXPECT_EQ(Cell(gamma, 21, 4).unit, "");
}

// Type-3 offsets: Gamma 32; Delta and Epsilon 64 in SetVal. Delta shows
// the plain number, the others the count.
TEST(ForwardTypes, CountOffsetsPerFamily) {
  InitializeForward();
  struct Case {
    uint32_t record;
    uint32_t stored;
    const char* shown;
  };
  // The text "100" is 3 * 32 + 4, so it becomes 3 * 128 + 4 = 388. Less 96 that is 292 for Gamma,
  // less 192 it is 196 for Delta and Epsilon. Delta shows the stored 196 unchanged, so for this
  // type its shown text is not the text that was set.
  for (const Case& c : {Case{16, 292, "100"}, Case{26, 196, "196"}, Case{28, 196, "100"}}) {
    SCOPED_TRACE(c.record);
    const CalibStructureDefinition& r = Record(c.record);
    std::vector<CalibFieldDefinition> values = Values(r);
    // The type sits above bit 12 and the width in the low bits, here type 3 and 16 bits. SetVal
    // and GetCalibData take both from the array passed in, so a changed copy is enough to try
    // another type.
    Field(values, "HDR_GAIN").attributes = (3u << 12) | 16u;
    r.SetVal(values.data(), "HDR_GAIN", "100");
    EXPECT_EQ(Field(values, "HDR_GAIN").value, c.stored);
    EXPECT_EQ(EntryNamed(StructuredSheet(r, values), "HDR_GAIN")->value, c.shown);
  }
}

TEST(ForwardSetValSheet, DirOnTwoCellsIsOneField) {
  InitializeForward();
  for (uint32_t record : {28u, 29u, 30u}) {
    SCOPED_TRACE(record);
    const CalibStructureDefinition& r = Record(record);
    std::vector<CalibFieldDefinition> values = Values(r);
    const std::vector<CalibFieldDefinition> before = values;
    // The default must be 1, otherwise setting 0 would change nothing and the count below would
    // prove nothing.
    ASSERT_EQ(Field(values, "DIR").value, 1u);
    r.SetVal(values.data(), "DIR", "0");
    int changed = 0;
    for (size_t i = 0; i < values.size(); ++i) changed += values[i].value != before[i].value;
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Field(values, "DIR").value, 0u);
    const CalibSheetEntryList sheet = StructuredSheet(r, values);
    // Both cells show the new value although one array entry changed, so they read the same entry.
    EXPECT_EQ(Cell(sheet, 8, 2).value, " 0");
    EXPECT_EQ(Cell(sheet, 21, 3).value, " 0");
  }
}

TEST(ForwardSetValSheet, VersionsSetOnlyTheFieldsOnTheirSheet) {
  InitializeForward();
  const std::string kNotFound = "could not find respective value in unpacked features list";
  struct Case {
    uint32_t record;
    const char* name;
    bool found;
  };
  // Names must match exactly, blanks included: record 27 has "LVDSDRIVEEN " with a trailing blank
  // and does not find it without. Layouts of one family differ in the names they know, as 20 and
  // 21 do for VPC_EN.
  const Case cases[] = {
      {20, "VPC_EN", true},          {21, "VPC_EN", false},        {20, "DDR_CLK_EN", false},
      {21, "DDR_CLK_EN", true},      {16, "CT Phase shift", true}, {14, "CT Phase shift", false},
      {14, "_X42", false},           {14, "V_CLIP_SIG_LG", true},  {16, "V_CLIP_SIG_LG", false},
      {16, "TANA", false},           {28, "ADC_GAIN", true},       {30, "ADC_GAIN", true},
      {29, "PGA_CALI_EN", true},     {28, "_X42", true},           {30, "_X42", false},
      {30, "Dead Col #2", true},     {26, "DAC4", false},          {27, "LVDSDRIVEEN ", true},
      {27, "LVDSDRIVEEN", false},    {28, "EXP_TIME", false},      {26, "No use", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.record) + " " + c.name);
    const CalibStructureDefinition& r = Record(c.record);
    std::vector<CalibFieldDefinition> values = Values(r);
    const std::string thrown = ThrownText([&] { r.SetVal(values.data(), c.name, "1"); });
    EXPECT_EQ(thrown.empty(), c.found) << thrown;
    if (!c.found) {
      // Only a part is compared, because the prefix varies by record and record 30 adds the field
      // name at the end.
      EXPECT_NE(thrown.find(kNotFound), std::string::npos) << thrown;
    }
  }
  // The empty name finds an empty cell, whose width 0 changes nothing.
  std::vector<CalibFieldDefinition> values = Values(Record(16));
  const std::vector<CalibFieldDefinition> before = values;
  EXPECT_EQ(ThrownText([&] { Record(16).SetVal(values.data(), "", "5"); }), "");
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i].value, before[i].value);
}

// The prefix before "::" in the pointer and not-found messages ("" for
// records 21 to 25) and in the two type errors.
std::string MessageName(uint32_t record) { return record >= 21 && record <= 25 ? "" : RegLayoutName(record); }
// Records 21 to 25 have no prefix in their pointer messages, yet their type errors carry a fixed
// name, so the two helpers cannot be merged.
std::string TypeErrorName(uint32_t record) {
  return record >= 21 && record <= 25 ? "RegGammaSensor" : RegLayoutName(record);
}

TEST(ForwardMessages, PointerChecksInOrder) {
  InitializeForward();
  for (uint32_t record : ForwardRecords()) {
    SCOPED_TRACE(record);
    const CalibStructureDefinition& r = Record(record);
    const std::string name = MessageName(record);
    // An empty name drops the "::" as well, so the message starts directly with the method.
    const std::string prefix = name.empty() ? "" : name + "::";
    std::vector<CalibFieldDefinition> values = Values(r);
    // Each of the next calls makes one more pointer valid. The reported text thus shows the order
    // of the checks: data, then name, then value.
    EXPECT_EQ(ThrownText([&] { r.SetVal(nullptr, nullptr, nullptr); }),
              prefix + "SetVal - error, data pointer is not valid");
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), nullptr, nullptr); }),
              prefix + "SetVal - error, name pointer is not valid");
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "Gain0", nullptr); }),
              prefix + "SetVal - error, value pointer is not valid");
    EXPECT_EQ(ThrownText([&] { r.GetCalibData(values.data(), nullptr, true); }),
              prefix + "GetCalibData - error, data pointer is not valid");
    // Record 30 appends the name it looked for, so its text would not be equal;
    // RecordThirtyNamesTheMissingField checks it.
    if (record != 30) {
      EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "TANA_X", "1"); }),
                prefix + "SetVal - error, could not find respective value in unpacked features list");
    }
  }
}

TEST(ForwardMessages, UnknownDataTypes) {
  InitializeForward();
  for (uint32_t record : ForwardRecords()) {
    SCOPED_TRACE(record);
    const CalibStructureDefinition& r = Record(record);
    // Records 21 to 25 spell the method with a small "s" in this message only; their pointer
    // messages use "SetVal".
    const std::string set_val = record >= 21 && record <= 25 ? "::setVal" : "::SetVal";
    std::vector<CalibFieldDefinition> values = Values(r);
    // Type 8 is known; 9 is not.
    Field(values, "HDR_GAIN").attributes = (8u << 12) | 16u;
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "HDR_GAIN", "-2"); }), "");
    EXPECT_EQ(Field(values, "HDR_GAIN").value, 0xFFFEu);
    Field(values, "HDR_GAIN").attributes = (9u << 12) | 16u;
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "HDR_GAIN", "1"); }),
              TypeErrorName(record) + set_val + " - ERROR, unknown data type");
    // The value from the type 8 call is still there, so an unknown type throws before anything is
    // written.
    EXPECT_EQ(Field(values, "HDR_GAIN").value, 0xFFFEu);
    CalibSheetEntryList out;
    EXPECT_EQ(ThrownText([&] { r.GetCalibData(values.data(), &out, true); }),
              TypeErrorName(record) + "::GetCalibData - ERROR, unknown data type");
  }
}

TEST(ForwardMessages, UnreadableHexadecimalPassesTheLibraryErrorThrough) {
  // No Initialize is needed, since hexadecimal fields do not use the gain tables.
  const CalibStructureDefinition& r = Record(26);
  std::vector<CalibFieldDefinition> values = Values(r);
  // These arrive as standard exceptions and not as the const char* texts of the layouts, so a
  // caller has to catch both kinds. "zz" has no hexadecimal digit, and "1FFFFFFFF" needs 33 bits.
  // The field keeps its default after the failure.
  EXPECT_THROW(r.SetVal(values.data(), "Train_Data", "zz"), std::invalid_argument);
  EXPECT_THROW(r.SetVal(values.data(), "Mode_ID", "1FFFFFFFF"), std::out_of_range);
  EXPECT_EQ(Field(values, "Mode_ID").value, 0x5A00u);
}

// Record 30 names the field that was looked for; the text stays readable in
// the catcher, also while another thread throws its own.
TEST(ForwardMessages, RecordThirtyNamesTheMissingField) {
  const CalibStructureDefinition& r = Record(30);
  std::vector<CalibFieldDefinition> values = Values(r);
  const std::string base =
      "RegEpsilon_V3_0_Def::SetVal - error, could not find respective value in unpacked features list: "
      "feature name: ";
  const char* caught = nullptr;
  try {
    r.SetVal(values.data(), "SEQ_EN", "1");
  } catch (const char* text) {
    // Only the pointer is kept, so the later comparisons read the thrown text itself after the
    // handler has ended.
    caught = text;
  }
  ASSERT_NE(caught, nullptr);
  EXPECT_EQ(std::string(caught), base + "SEQ_EN");

  std::string other;
  // The second text is longer and is thrown before the first is read again, so one buffer shared
  // by both threads would show the wrong name. ThrownText hands back a string made inside the
  // thread, so nothing of that thread's own storage is read after the join.
  std::thread([&] {
    std::vector<CalibFieldDefinition> mine = Values(r);
    other = ThrownText([&] { r.SetVal(mine.data(), "A much longer name than the first one", "1"); });
  }).join();
  EXPECT_EQ(other, base + "A much longer name than the first one");
  EXPECT_EQ(std::string(caught), base + "SEQ_EN");

  // Records 28 and 29 keep the short text.
  EXPECT_EQ(ThrownText([&] { Record(29).SetVal(values.data(), "SEQ_EN", "1"); }),
            "RegEpsilon_V2_1_Def::SetVal - error, could not find respective value in unpacked features list");
}

// Readers that call Initialize themselves see complete tables, however the
// calls of several threads interleave.
TEST(ForwardGainTablesThreads, ConcurrentInitializeAndReadersAgree) {
  constexpr int kThreads = 6;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it. The results can be
    // captured by reference since the threads are joined before the vector goes away.
    threads.emplace_back([&seen, t] {
      // Six threads over three families put two on each table, so one may call Initialize while
      // the other reads.
      const uint32_t record = t % 3 == 0 ? 20 : t % 3 == 1 ? 27 : 29;
      const CalibStructureDefinition& r = Record(record);
      std::vector<CalibFieldDefinition> values = Values(r);
      for (int round = 0; round < 30; ++round) {
        r.Initialize();
        const CalibSheetEntryList sheet = StructuredSheet(r, values);
        // SetVal works on a fresh copy, so each round shows and changes the same starting values.
        std::vector<CalibFieldDefinition> mine = values;
        const char* gain = record == 20 ? "PGA_GAIN_TOP" : record == 27 ? "PGA_GAIN_T" : "PGA_GAIN_LG";
        r.SetVal(mine.data(), gain, record == 27 ? "7.25" : "7.0");
        // Each round overwrites the result, so only the last one is compared. It joins the shown
        // default gain with the value stored for the new text.
        seen[t] = EntryNamed(sheet, gain)->value + "|" + std::to_string(Field(mine, gain).value);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    // Setting "7.0" in Gamma finds row 27 with code 20 + 2 * 2 = 24, while Epsilon stores the row
    // position 30. Delta stores code 7 for "7.25".
    const char* expected = t % 3 == 0 ? "1.0|24" : t % 3 == 1 ? "1.3|7" : "4.2|30";
    EXPECT_EQ(seen[t], expected) << t;
  }
}

}  // namespace

}  // namespace calib_forward_operations_test
