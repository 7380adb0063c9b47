// The value accessors of the layout families: stored forms of gains,
// offset words, decibels, type codes, enumerated items and their errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "data_updaters/CalibFamilyAccessors.h"
#include "data_updaters/CalibForwardLayout.h"
#include "tests/data_updaters/calib_field_access_support.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_family_accessors_test {

namespace {

using calibtest::NearestInt;
using calibtest::Record;
using calibtest::ThrownText;
using calibtest::TypedField;

// One row per family lets a test run the same checks on all six. The last two numbers tell the
// loops which families to skip and where each one's limits lie.
struct Family {
  const char* name;
  CalibFieldAccessors accessors;
  // Rows from this index on are unused, so filled_rows - 1 is the highest gain that can be
  // written.
  uint32_t filled_rows;  // rows of the gain table that hold a gain; 0: none
  bool stores_position;
  // For families A to D, the next type up is the first that is refused.
  uint32_t last_type;    // the last data type accepted; 15: all
};

// Pastes the family name onto the five accessor suffixes. The initializers go by position, so
// their order must match the members of CalibFieldAccessors.
#define KV_FAMILY(f) \
  CalibFieldAccessors { &f##_GetFieldValue, &f##_SetFieldValue, &f##_GetFieldType, &f##_GetEnumValue, &f##_GetEnumValueRaw }

// Families E and F have no gain rows, which takes them out of the gain loops, and they accept all
// 16 data types.
std::vector<Family> Families() {
  return {{"CalibFamilyA", KV_FAMILY(CalibFamilyA), 52, false, 7},
          {"CalibFamilyB", KV_FAMILY(CalibFamilyB), 47, false, 8},
          {"CalibFamilyC", KV_FAMILY(CalibFamilyC), 7, false, 8},
          {"CalibFamilyD", KV_FAMILY(CalibFamilyD), 50, true, 8},
          {"CalibFamilyE", KV_FAMILY(CalibFamilyE), 0, false, 15},
          {"CalibFamilyF", KV_FAMILY(CalibFamilyF), 0, false, 15}};
}
#undef KV_FAMILY

// The data type that makes the accessors of families A to D treat a field as a gain.
constexpr uint32_t kGainType = 4;

// --- Gains -------------------------------------------------------------------

TEST(CalibFamilyGain, FamilyAWritesTheNearestRowsCode) {
  struct Case {
    uint32_t written;
    uint32_t code;
    uint32_t read_back;
  };
  // 7000 is a row of its own. 7250 lies exactly between 7000 and 7500 and goes to the upper row,
  // code 26. 7200 is 200 from 7000 but 300 from 7500, so it goes down to code 24.
  for (const Case& k : {Case{7000, 24, 7000}, Case{7250, 26, 7500}, Case{7200, 24, 7000}}) {
    CalibFieldDefinition f = TypedField(kGainType, 6);
    CalibFamilyA_SetFieldValue(k.written, &f);
    EXPECT_EQ(f.value, k.code) << k.written;
    EXPECT_EQ(CalibFamilyA_GetFieldValue(&f), k.read_back) << k.written;
  }
}

TEST(CalibFamilyGain, FamilyARefusesAGainBelowTheTableAndKeepsTheField) {
  // The start value 11 shows whether a refused write touches the field.
  CalibFieldDefinition f = TypedField(kGainType, 6, 11);
  EXPECT_EQ(ThrownText([&] { CalibFamilyA_SetFieldValue(300, &f); }),
            "CalibFamilyA_SetFieldValue - ERROR, unknown gain value (0.300000)");
  EXPECT_EQ(f.value, 11u);
}

TEST(CalibFamilyGain, AStoredFormOfNoRowReadsZero) {
  CalibFieldDefinition f = TypedField(kGainType, 6, 0);
  // Reading is more lenient than writing: a code that no row uses gives 0 and does not throw.
  EXPECT_EQ(CalibFamilyA_GetFieldValue(&f), 0u);
  f.value = 2;  // codes of family A's first rows are odd
  EXPECT_EQ(CalibFamilyA_GetFieldValue(&f), 0u);
}

// Every filled row's gain in thousandths is written as that row's stored
// form and read back unchanged.
TEST(CalibFamilyGain, EveryFilledRowRoundTripsInEveryFamily) {
  for (const Family& family : Families()) {
    if (family.filled_rows == 0) continue;
    // Stops at the filled rows, because the unused ones read as gain 0, which cannot be written.
    for (uint32_t row = 0; row < family.filled_rows; ++row) {
      const uint32_t gain = family.accessors.get_enum(row);
      const uint32_t form = family.accessors.get_enum_raw(row);
      // Starting with all eight bits set would reveal a write that leaves old bits behind.
      CalibFieldDefinition f = TypedField(kGainType, 8, 0xFF);
      family.accessors.set_value(gain, &f);
      EXPECT_EQ(f.value, form & 0xFF) << family.name << " row " << row;
      EXPECT_EQ(family.accessors.get_value(&f), gain) << family.name << " row " << row;
    }
  }
}

// Only the filled rows may bracket a gain: 0 (the value of the unused rows)
// and anything above the last filled row are refused.
TEST(CalibFamilyGain, ZeroAndGainsAboveTheLastRowAreRefused) {
  for (const Family& family : Families()) {
    if (family.filled_rows == 0) continue;
    const std::string method = std::string(family.name) + "_SetFieldValue";
    // One thousandth above this gain must already be refused and not rounded down to the last row.
    const uint32_t last = family.accessors.get_enum(family.filled_rows - 1);
    for (uint32_t gain : {0u, last + 1}) {
      CalibFieldDefinition f = TypedField(kGainType, 8, 3);
      const std::string thrown = ThrownText([&] { family.accessors.set_value(gain, &f); });
      // Looking for the text only at position 0 makes this a test of the beginning, which leaves
      // the printed gain out of the comparison.
      EXPECT_EQ(thrown.rfind(method + " - ERROR, unknown gain value (", 0), 0u) << family.name << " " << gain;
      EXPECT_EQ(f.value, 3u) << family.name;
    }
  }
}

TEST(CalibFamilyGain, ItemsOfTheForwardFamilies) {
  EXPECT_EQ(CalibFamilyB_GetEnumValue(4), 1599u);
  EXPECT_EQ(CalibFamilyB_GetEnumValue(47), 0u);
  EXPECT_EQ(CalibFamilyB_GetEnumValueRaw(47), 0u);
  const uint32_t c_gains[] = {660, 1290, 1850, 2490, 3680, 4950, 7250};
  // The codes do not rise with the gains: 1290 is stored as 4, but the larger 1850 as 1. Stored
  // values of family C therefore cannot be compared to rank gains.
  const uint32_t c_codes[] = {0, 4, 1, 2, 3, 6, 7};
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(CalibFamilyC_GetEnumValue(i), c_gains[i]) << i;
    EXPECT_EQ(CalibFamilyC_GetEnumValueRaw(i), c_codes[i]) << i;
  }
  EXPECT_EQ(CalibFamilyC_GetEnumValue(7), 0u);
  // An unused row of family D has the raw value 0xFFFFFFFF, where family B gives 0. The gain
  // itself is 0 in both.
  EXPECT_EQ(CalibFamilyD_GetEnumValueRaw(50), 4294967295u);
  EXPECT_EQ(CalibFamilyD_GetEnumValue(50), 0u);
  CalibFieldDefinition f = TypedField(kGainType, 8, 17);
  EXPECT_EQ(CalibFamilyD_GetFieldValue(&f), 4200u);
  // Family D stores the row position, B the code.
  CalibFamilyD_SetFieldValue(4200, &f);
  EXPECT_EQ(f.value, 17u);
  // The same field is written again by another family, so the expected value is now a code from
  // family B's table.
  CalibFamilyB_SetFieldValue(1599, &f);
  EXPECT_EQ(f.value, CalibFamilyB_GetEnumValueRaw(4));
}

// Item indexes run from 0 to 63 in every family, however many rows are filled. Index 64 throws,
// while 63 is accepted even though no family fills that row.
TEST(CalibFamilyGain, ItemIndexAbove63IsRefusedByEveryFamily) {
  for (const Family& family : Families()) {
    EXPECT_EQ(ThrownText([&] { family.accessors.get_enum(64); }),
              std::string(family.name) + "_GetEnumValue - ERROR, index value too high (64)");
    EXPECT_EQ(ThrownText([&] { family.accessors.get_enum_raw(64); }),
              std::string(family.name) + "_GetEnumValueRaw - ERROR, index value too high (64)");
    EXPECT_EQ(ThrownText([&] { family.accessors.get_enum(63); }), "");
  }
  EXPECT_EQ(CalibFamilyE_GetEnumValue(5), 0u);
  EXPECT_EQ(CalibFamilyF_GetEnumValueRaw(63), 0u);
}

// --- Offset words ------------------------------------------------------------

TEST(CalibFamilyOffset, FamilyAOffsetWord) {
  CalibFieldDefinition f = TypedField(3, 21);
  // 100 is stored as 772, so the word is encoded and its raw value must not be taken for the
  // offset.
  CalibFamilyA_SetFieldValue(100, &f);
  EXPECT_EQ(f.value, 772u);
  EXPECT_EQ(CalibFamilyA_GetFieldValue(&f), 100u);
  struct Case {
    int32_t written;
    int32_t read;
  };
  // Only even offsets can be held: 101 comes back as 100. The last two cases are far out on either
  // side, and the casts carry negative offsets through the unsigned interface.
  for (const Case& k : {Case{-100, -100}, Case{101, 100}, Case{-65536, -65536}, Case{65534, 65534}}) {
    CalibFamilyA_SetFieldValue(static_cast<uint32_t>(k.written), &f);
    EXPECT_EQ(static_cast<int32_t>(CalibFamilyA_GetFieldValue(&f)), k.read) << k.written;
  }
}

TEST(CalibFamilyOffset, OffsetWordBRoundTripsFromKToKPlus16383) {
  struct Case {
    const char* name;
    CalibSetFieldValueFn set;
    CalibGetFieldValueFn get;
    // The smallest offset tried for the family: 32 for B and 64 for D.
    uint32_t k;
  };
  for (const Case& c : {Case{"B", &CalibFamilyB_SetFieldValue, &CalibFamilyB_GetFieldValue, 32},
                        Case{"D", &CalibFamilyD_SetFieldValue, &CalibFamilyD_GetFieldValue, 64}}) {
    // Tries both ends and points between. For family B that is 32 to 16415, for family D 64 to
    // 16447.
    for (uint32_t v : {c.k, c.k + 1, c.k + 100, c.k + 8191, c.k + 16383}) {
      CalibFieldDefinition f = TypedField(3, 16);
      c.set(v, &f);
      EXPECT_EQ(c.get(&f), v) << c.name << " " << v;
    }
  }
  // Family C writes the encoded word but reads it as stored.
  CalibFieldDefinition f = TypedField(3, 16);
  // For 264, the part above 64 is 200. Shifted left by two it is 800, the mask leaves 768, then 64
  // and the low five bits of 264, which are 8, bring the word to 840.
  CalibFamilyC_SetFieldValue(64 + 200, &f);
  EXPECT_EQ(f.value, ((200u << 2) & 0xFF80u) + 64u + (264u & 0x1Fu));
  // Family C gives back 840 here, not 264, so unlike B and D its reader does not undo the writer.
  EXPECT_EQ(CalibFamilyC_GetFieldValue(&f), f.value);
}

// --- Decibels ------------------------------------------------------------------

TEST(CalibFamilyDecibel, ReadsSignedThousandthsAndWritesWholeDecibels) {
  // 32768 stands for the factor 1.0, so the square root of 2 is stored as 46341.
  const uint32_t root2 = NearestInt(std::sqrt(2.0) * 32768.0);
  struct Case {
    uint32_t stored;
    int32_t read;
  };
  // The result is 20 times the base-10 logarithm of the factor, in thousandths: 46341 gives 3010,
  // 32768 gives 0, and 16384, a factor of one half, gives -6021.
  for (const Case& k : {Case{root2, 3010}, Case{32768, 0}, Case{16384, -6021}}) {
    CalibFieldDefinition f = TypedField(7, 16, k.stored);
    EXPECT_EQ(static_cast<int32_t>(CalibFamilyA_GetFieldValue(&f)), k.read) << k.stored;
  }
  struct Write {
    int32_t written;
    uint32_t stored;
    int32_t read_back;
  };
  // Writing drops the fraction of a decibel towards zero: 1500 becomes 1 dB, stored as 36766, and
  // -6021 becomes -6 dB, stored as 16423. Reading back then gives whole thousands.
  for (const Write& w : {Write{1500, NearestInt(std::pow(10.0, 1.0 / 20.0) * 32768.0), 1000},
                         Write{6021, NearestInt(std::pow(10.0, 6.0 / 20.0) * 32768.0), 6000},
                         Write{-6021, NearestInt(std::pow(10.0, -6.0 / 20.0) * 32768.0), -6000}}) {
    CalibFieldDefinition f = TypedField(7, 16);
    CalibFamilyA_SetFieldValue(static_cast<uint32_t>(w.written), &f);
    EXPECT_EQ(f.value, w.stored) << w.written;
    EXPECT_EQ(static_cast<int32_t>(CalibFamilyA_GetFieldValue(&f)), w.read_back) << w.written;
  }
}

// A factor below 1.0 survives a read and write-back as the same factor
// (to whole decibels), not as 1.0.
TEST(CalibFamilyDecibel, AFactorBelowOneSurvivesReadModifyWrite) {
  const uint32_t half = NearestInt(std::pow(10.0, -6.0 / 20.0) * 32768.0);
  CalibFieldDefinition f = TypedField(7, 16, half);
  // The reader's -6000 travels as a large unsigned number, so the writer has to take it as signed
  // again to reach the same 16423.
  CalibFamilyA_SetFieldValue(CalibFamilyA_GetFieldValue(&f), &f);
  EXPECT_EQ(f.value, half);
}

// --- Thousandths and hundredths of families E and F ---------------------------

TEST(CalibFamilyZeta, WritersTakeTheUnitsTheReadersGive) {
  struct Case {
    CalibSetFieldValueFn set;
    CalibGetFieldValueFn get;
    uint32_t type;
  };
  // Only data types whose stored number equals the number passed in are listed, so 3000 must be
  // stored as 3000 with no scaling on either side.
  for (const Case& c : {Case{&CalibFamilyE_SetFieldValue, &CalibFamilyE_GetFieldValue, 2},
                        Case{&CalibFamilyE_SetFieldValue, &CalibFamilyE_GetFieldValue, 6},
                        Case{&CalibFamilyF_SetFieldValue, &CalibFamilyF_GetFieldValue, 2},
                        Case{&CalibFamilyF_SetFieldValue, &CalibFamilyF_GetFieldValue, 3},
                        Case{&CalibFamilyF_SetFieldValue, &CalibFamilyF_GetFieldValue, 6}}) {
    CalibFieldDefinition f = TypedField(c.type, 16);
    c.set(3000, &f);
    EXPECT_EQ(f.value, 3000u) << c.type;
    EXPECT_EQ(c.get(&f), 3000u) << c.type;
    // Repeating the read and write must not drift. A factor applied on one side only would show up
    // here.
    c.set(c.get(&f), &f);
    EXPECT_EQ(f.value, 3000u) << "read and written back, type " << c.type;
    c.set(70, &f);
    EXPECT_EQ(f.value, 70u) << c.type;
    // Too large a value is not refused: the 16-bit mask keeps 0x2345 and drops the leading 1.
    c.set(0x12345, &f);
    EXPECT_EQ(f.value, 0x2345u) << "cut to the width, type " << c.type;
  }
}

// --- Type codes, masks and unknown data types --------------------------------

TEST(CalibFamilyType, TypeCodesByDataType) {
  // The position in each array is the data type and the entry is the expected type code. Family A
  // differs from B, C and D at type 7, with 3 in place of 4, and has no type 8.
  const uint32_t a[] = {1, 5, 3, 1, 6, 1, 2, 3};
  const uint32_t bcd[] = {1, 5, 3, 1, 6, 1, 2, 4, 1};
  const uint32_t e[] = {1, 5, 3, 1, 1, 1, 3, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  // Family F differs from family E only at data type 3, which gives 2 here and 1 there.
  const uint32_t f[] = {1, 5, 3, 2, 1, 1, 3, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  for (uint32_t d = 0; d < 16; ++d) {
    CalibFieldDefinition field = TypedField(d, 12);
    // The limits protect the shorter arrays and also avoid the throw that higher data types cause
    // in these families.
    if (d < 8) EXPECT_EQ(CalibFamilyA_GetFieldType(&field), a[d]) << d;
    if (d < 9) {
      EXPECT_EQ(CalibFamilyB_GetFieldType(&field), bcd[d]) << d;
      EXPECT_EQ(CalibFamilyC_GetFieldType(&field), bcd[d]) << d;
      EXPECT_EQ(CalibFamilyD_GetFieldType(&field), bcd[d]) << d;
    }
    EXPECT_EQ(CalibFamilyE_GetFieldType(&field), e[d]) << d;
    EXPECT_EQ(CalibFamilyF_GetFieldType(&field), f[d]) << d;
  }
}

TEST(CalibFamilyType, UnknownDataTypesAreRefusedByFamiliesAToD) {
  for (const Family& family : Families()) {
    if (family.last_type == 15) continue;
    // The first type beyond the accepted range: 8 for family A, 9 for B, C and D.
    const uint32_t d = family.last_type + 1;
    CalibFieldDefinition f = TypedField(d, 12, 9);
    const std::string detail = " - ERROR, unknown data type (" + std::to_string(d) + ")";
    // Reading, writing and asking for the type all refuse it, each under its own method name, and
    // the field keeps its 9.
    EXPECT_EQ(ThrownText([&] { family.accessors.get_value(&f); }), std::string(family.name) + "_GetFieldValue" + detail);
    EXPECT_EQ(ThrownText([&] { family.accessors.set_value(1, &f); }), std::string(family.name) + "_SetFieldValue" + detail);
    EXPECT_EQ(ThrownText([&] { family.accessors.get_type(&f); }), std::string(family.name) + "_GetFieldType" + detail);
    EXPECT_EQ(f.value, 9u);
  }
}

// Reserved fields of width 32: families A to D leave them alone and answer
// type 0; E and F answer the data type's code and clear them on any write.
TEST(CalibFamilyType, Width32Fields) {
  for (const Family& family : Families()) {
    // The width counts modulo 32, so 32 behaves like 0 and gives an empty mask. That is why no bit
    // of the value 5 can be stored by any family.
    CalibFieldDefinition f = TypedField(0, 32, 0xDEADBEEF);
    family.accessors.set_value(5, &f);
    if (family.last_type == 15) {
      EXPECT_EQ(f.value, 0u) << family.name;
      EXPECT_EQ(family.accessors.get_type(&f), 1u) << family.name;
    } else {
      EXPECT_EQ(f.value, 0xDEADBEEFu) << family.name;
      EXPECT_EQ(family.accessors.get_type(&f), 0u) << family.name;
      // No data type is looked at when the mask is 0.
      CalibFieldDefinition odd = TypedField(15, 32, 1);
      EXPECT_EQ(family.accessors.get_type(&odd), 0u) << family.name;
    }
  }
  // Widths 42 and 110 keep their low bits modulo 32.
  CalibFieldDefinition wide = TypedField(0, 42);
  CalibFamilyA_SetFieldValue(0xFFFFFFFF, &wide);
  // 42 modulo 32 is 10, and ten bits hold at most 1023. Likewise, 110 leaves 14 bits and 16383
  // below.
  EXPECT_EQ(wide.value, 1023u);
  wide = TypedField(0, 110);
  CalibFamilyB_SetFieldValue(0xFFFFFFFF, &wide);
  EXPECT_EQ(wide.value, 16383u);
}

// --- The layout table --------------------------------------------------------

TEST(CalibFamilyTable, EveryRecordCarriesItsFamilysAccessors) {
  for (uint32_t r = 0; r < CalibStructureDefinitionCount; ++r) {
    const CalibStructureDefinition& record = Record(r);
    // These three are only checked for being set, since some records have functions of their own
    // in these places.
    ASSERT_NE(record.GetFieldValue, nullptr) << r;
    ASSERT_NE(record.SetFieldValue, nullptr) << r;
    ASSERT_NE(record.GetFieldType, nullptr) << r;
    const char* family = r <= 13 ? "CalibFamilyA" : r <= 25 ? "CalibFamilyB" : r <= 27 ? "CalibFamilyC"
                       : r <= 30 ? "CalibFamilyD" : r == 31 ? "CalibFamilyE" : "CalibFamilyF";
    // An index that is too high makes the accessor name its family in the error. This identifies
    // the family behind a record even where the record does not point to the family's function
    // directly.
    EXPECT_EQ(ThrownText([&] { record.GetEnumValue(64); }),
              std::string(family) + "_GetEnumValue - ERROR, index value too high (64)") << r;
    EXPECT_EQ(ThrownText([&] { record.GetEnumValueRaw(64); }),
              std::string(family) + "_GetEnumValueRaw - ERROR, index value too high (64)") << r;
  }
  // Records 11 to 13 and 32 hold the family accessors themselves.
  EXPECT_EQ(Record(12).GetFieldValue, &CalibFamilyA_GetFieldValue);
  EXPECT_EQ(Record(32).SetFieldValue, &CalibFamilyF_SetFieldValue);
  EXPECT_EQ(Record(14).GetEnumValue, &CalibFamilyB_GetEnumValue);
}

}  // namespace

}  // namespace calib_family_accessors_test
