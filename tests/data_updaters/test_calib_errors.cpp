// What the layouts throw: not-implemented operations, bad arguments, names
// off the sheet, unknown data types and unreadable hexadecimal texts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "data_updaters/CalibEndAnchoredLayout.h"
#include "data_updaters/CalibStructureDefinition.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_errors_test {

namespace {

using calibtest::Field;
using calibtest::Pack;
using calibtest::Record;
using calibtest::RegLayoutName;
using calibtest::ThrownText;
using calibtest::Unpack;
using calibtest::Values;

// Some test layouts lack operations. Each row gives the exact text to expect, and null marks an
// operation that has to run without an error.
TEST(CalibLayoutErrors, TestLayoutsWithoutConversionsThrowNotImplemented) {
  struct Case {
    uint32_t record;
    const char* initialize;  // null: implemented
    const char* set_val;
    const char* get_calib_data;  // null: implemented
  };
  const Case cases[] = {
      {0, nullptr, "RegTestCam01_V1_0_Def::SetVal - error, not implemented", nullptr},
      {1, "RegTestCam01_V2_0_Def::Initialize - error, not implemented",
       "RegTestCam01_V2_0_Def::SetVal - error, not implemented",
       "RegTestCam01_V2_0_Def::GetCalibData - not implemented"},
      {2, "RegTestCam01_V2_0_Def::Initialize - error, not implemented",
       "RegTestCam01_V2_0_Def::SetVal - error, not implemented",
       "RegTestCam01_V2_0_Def::GetCalibData - not implemented"},
      {3, "RegTestCam01_V3_0_Def::Initialize - error, not implemented",
       "RegTestCam01_V3_0_Def::SetVal - error, not implemented",
       "RegTestCam01_V3_0_Def::GetCalibData - not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const CalibStructureDefinition& r = Record(c.record);
    std::vector<CalibFieldDefinition> values = Values(r);
    // ThrownText gives an empty string when nothing is thrown, so the null of an implemented
    // operation becomes "".
    EXPECT_EQ(ThrownText([&] { r.Initialize(); }), c.initialize ? c.initialize : "");
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "VRD", "1.5"); }), c.set_val);
    // Not implemented comes before any argument check.
    EXPECT_EQ(ThrownText([&] { r.SetVal(nullptr, nullptr, nullptr); }), c.set_val);
    CalibSheetEntryList out;
    EXPECT_EQ(ThrownText([&] { r.GetCalibData(values.data(), &out, true); }),
              c.get_calib_data ? c.get_calib_data : "");
    // Packing and unpacking work in every layout.
    Field(values, "Mode_ID").value = 0x5A11;
    // The inner assignment replaces the list with the unpacked page before Field searches it, so
    // the value read has really been through packing and unpacking.
    EXPECT_EQ(Field(values = Unpack(r, Pack(r, values)), "Mode_ID").value, 0x5A11u);
  }
}

// Each call gets one more valid argument than the one before, so the message shows which check
// comes first: data, then name, then value.
TEST(CalibLayoutErrors, SetValChecksItsPointersInOrder) {
  for (uint32_t record = 4; record < 14; ++record) {
    const CalibStructureDefinition& r = Record(record);
    r.Initialize();
    const std::string name = RegLayoutName(record);
    std::vector<CalibFieldDefinition> values = Values(r);
    EXPECT_EQ(ThrownText([&] { r.SetVal(nullptr, nullptr, nullptr); }),
              name + "::SetVal - error, data pointer is not valid");
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), nullptr, nullptr); }),
              name + "::SetVal - error, name pointer is not valid");
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "VRD", nullptr); }),
              name + "::SetVal - error, value pointer is not valid");
    // With valid field data, only the missing output list can cause this error.
    CalibSheetEntryList* none = nullptr;
    EXPECT_EQ(ThrownText([&] { r.GetCalibData(values.data(), none, true); }),
              name + "::GetCalibData - error, data pointer is not valid");
  }
  EXPECT_EQ(ThrownText([&] { Record(0).GetCalibData(Record(0).fields, nullptr, false); }),
            "RegTestCam01_V1_0_Def::GetCalibData - error, data pointer is not valid");
}

TEST(CalibLayoutErrors, SetValFindsFieldsOnlyThroughTheSheet) {
  for (uint32_t record : {4u, 9u}) {
    const CalibStructureDefinition& r = Record(record);
    r.Initialize();
    std::vector<CalibFieldDefinition> values = Values(r);
    // Kept to prove at the end that neither the refused calls nor the empty name changed any
    // value.
    const std::vector<CalibFieldDefinition> before = values;
    const std::string expected =
        std::string(RegLayoutName(record)) +
        "::SetVal - error, could not find respective value in unpacked features list";
    // In the field table, but not on the sheet.
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "378 No use", "1"); }), expected);
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "Crop X", "1"); }), expected);
    // Names compare byte for byte, leading blanks included.
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "96 CNT_INT_B", "-668"); }), expected);
    // Case counts: "VRD" is a known name, "vrd" is not.
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "vrd", "1.0"); }), expected);
    // The empty name finds a blank cell, whose zero width changes nothing.
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "", "5"); }), "");
    // This also covers the refused names above, since one list was used for all the calls.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i].value, before[i].value);
  }
}

// Records 4 to 13 refuse a data type they do not know, but do not agree on the spelling of the
// method's name. Code that compares these texts must keep both forms.
TEST(CalibLayoutErrors, UnknownDataTypeWordingPerLayout) {
  for (uint32_t record = 4; record < 14; ++record) {
    const CalibStructureDefinition& r = Record(record);
    r.Initialize();
    std::vector<CalibFieldDefinition> values = Values(r);
    // The data type sits above bit 12 and the width in the low bits, so this makes a 16-bit field
    // of type 9, or 0x9010.
    Field(values, "VRD").attributes = (9u << 12) | 16u;
    // Records 9, 10 and 12 write "SetVal" in this message, the others "setVal".
    const bool capital = record == 9 || record == 10 || record == 12;
    EXPECT_EQ(ThrownText([&] { r.SetVal(values.data(), "VRD", "1"); }),
              std::string(RegLayoutName(record)) + (capital ? "::SetVal" : "::setVal") +
                  " - ERROR, unknown data type")
        << record;
    // The type is checked before the value is stored, so the field still holds 1500.
    EXPECT_EQ(Field(values, "VRD").value, 1500u);
  }
}

// Bad hexadecimal surfaces as a standard exception, not as the const char* of the layout's own
// errors. Callers need a handler for each kind.
TEST(CalibLayoutErrors, UnreadableHexadecimalPassesTheLibraryErrorThrough) {
  const CalibStructureDefinition& r = Record(8);
  r.Initialize();
  std::vector<CalibFieldDefinition> values = Values(r);
  EXPECT_THROW(r.SetVal(values.data(), "Mode_ID", "zz"), std::invalid_argument);
  // The number needs 33 bits, one more than a field value can hold. It is refused, not cut down to
  // 0xFFFFFFFF.
  EXPECT_THROW(r.SetVal(values.data(), "Mode_ID", "0x1FFFFFFFF"), std::out_of_range);
  // The conversion fails before anything is stored, so the default stays.
  EXPECT_EQ(Field(values, "Mode_ID").value, 0x5A00u);
}

}  // namespace

}  // namespace calib_errors_test
