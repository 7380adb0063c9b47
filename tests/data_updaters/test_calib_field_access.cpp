// Field access of the converter: the precondition chain, page and field
// selection, names, types, values and enumerations, and a walk that reads
// and writes back every field of page 0 of every layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_updaters/CalibDataStructureConverter.h"
#include "data_updaters/CalibFamilyAccessors.h"
#include "tests/data_updaters/calib_field_access_support.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_field_access_test {

namespace {

using calibtest::FieldsOf;
using calibtest::LoadRecord;
using calibtest::Pack;
using calibtest::Record;
using calibtest::ThrownText;

using Operation = std::function<void(CalibDataStructureConverter&)>;

// Pairs each call with the method name that opens its error text. The arguments are mere fillers:
// the chain is checked before them, so even a null buffer of size 0 must yield the missing
// condition and not a buffer error.
std::vector<std::pair<const char*, Operation>> Operations() {
  // Captured by value, so the lambdas stay valid after this function returns.
  char* no_buffer = nullptr;
  return {
      {"GetPagesCount", [](CalibDataStructureConverter& c) { c.GetPagesCount(); }},
      {"SelectFieldsPage", [](CalibDataStructureConverter& c) { c.SelectFieldsPage(0); }},
      {"GetFieldsCount", [](CalibDataStructureConverter& c) { c.GetFieldsCount(); }},
      {"SelectFieldByIndex", [](CalibDataStructureConverter& c) { c.SelectFieldByIndex(0); }},
      {"SelectFieldByName", [](CalibDataStructureConverter& c) { c.SelectFieldByName("x"); }},
      {"GetFieldName", [no_buffer](CalibDataStructureConverter& c) { c.GetFieldName(no_buffer, 0); }},
      {"GetFieldDescription", [no_buffer](CalibDataStructureConverter& c) { c.GetFieldDescription(no_buffer, 0); }},
      {"GetFieldType", [](CalibDataStructureConverter& c) { c.GetFieldType(); }},
      {"SetFieldType", [](CalibDataStructureConverter& c) { c.SetFieldType(1); }},
      {"GetFieldValueInt32", [](CalibDataStructureConverter& c) { c.GetFieldValueInt32(); }},
      {"SetFieldValueInt32", [](CalibDataStructureConverter& c) { c.SetFieldValueInt32(1); }},
      {"GetEnumValueCount", [](CalibDataStructureConverter& c) { c.GetEnumValueCount(); }},
      {"GetEnumValueIndex", [](CalibDataStructureConverter& c) { c.GetEnumValueIndex(); }},
      {"SetEnumValueIndex", [](CalibDataStructureConverter& c) { c.SetEnumValueIndex(1); }},
      {"GetEnumValueItem", [](CalibDataStructureConverter& c) { c.GetEnumValueItem(); }},
  };
}

// The six conditions of the chain, met one after the other; every
// operation names the first that fails.
TEST(CalibFieldAccessChain, EveryOperationThrowsTheFirstMissingConditionAsAFixedText) {
  // Ordered as the chain checks them, so the number of conditions met is also the index of the
  // first missing one. With 3 met, GetFieldType must throw "GetFieldType - prepared firmware
  // version is not defined".
  const char* conditions[] = {"model name is not defined", "EEPROM data structure is not defined",
                              "current firmware version is not defined",
                              "prepared firmware version is not defined", "partition was not allocated",
                              "camera mode data was not loaded"};
  for (const auto& [name, run] : Operations()) {
    // Stops at 5 met, since with all six met there would be no missing condition left to name.
    for (int met = 0; met < 6; ++met) {
      CalibDataStructureConverter c;
      if (met >= 1) c.SetCameraModel("TestCam02");
      if (met >= 2) c.eeprom_version = 2;
      if (met >= 3) c.SetCurrentFirmwareVersion("02.00");
      if (met >= 4) c.SetPreparedFirmwareVersion("02.00");
      if (met >= 5) c.AllocateCacheIfNeeded();
      // Fixes the version after the setters, whatever they leave in it: 0, which counts as
      // undefined, for 0 or 1 conditions met, and 2 from there on.
      c.eeprom_version = met >= 2 ? 2 : 0;
      try {
        run(c);
        // Reached only when the call returns normally.
        ADD_FAILURE() << name << " threw nothing with " << met << " conditions met";
      } catch (const char* text) {
        // The chain throws plain C strings. An exception of another type is not caught here and
        // fails the test by itself.
        EXPECT_EQ(std::string(text), std::string(name) + " - " + conditions[met]) << met;
      }
    }
  }
}

// Gives each test its own converter with unpacked pages, so selections and written values do not
// carry over from one test to the next.
class CalibFieldAccess : public ::testing::Test {
 protected:
  // Record 12: family A, 128 pages.
  void SetUp() override { LoadRecord(c_, 12); }
  // Reads the name of the currently selected field through the API, so it also shows which field
  // the selection points to.
  std::string Name() {
    char buffer[256] = {};
    c_.GetFieldName(buffer, sizeof(buffer));
    return buffer;
  }
  CalibDataStructureConverter c_;
};

TEST_F(CalibFieldAccess, PageIndexIsCheckedAgainstTheLayoutsPageCount) {
  EXPECT_EQ(c_.GetPagesCount(), 128u);
  // The "max." in the text is the page count, not the last valid index: 128 is refused and 127 is
  // accepted.
  EXPECT_EQ(ThrownText([&] { c_.SelectFieldsPage(128); }),
            "SelectFieldsPage - Page index is too high (curr. 128, max. 128)");
  EXPECT_EQ(ThrownText([&] { c_.SelectFieldsPage(127); }), "");
}

TEST_F(CalibFieldAccess, FieldIndexIsCheckedAndTheLastIndexIsATerminator) {
  const uint32_t count = c_.GetFieldsCount();
  EXPECT_EQ(count, Record(12).fields_count);
  // Selects a field other than the first, so that the refused call below can be seen to leave the
  // selection alone.
  c_.SelectFieldByIndex(3);
  EXPECT_EQ(ThrownText([&] { c_.SelectFieldByIndex(count); }),
            "SelectFieldByIndex - Field index is too high (curr. " + std::to_string(count) + ", max. " +
                std::to_string(count) + ")");
  EXPECT_EQ(Name(), Record(12).fields[3].name) << "a refused index keeps the selection";
  // The field count includes the terminator, so count - 1 is a legal index whose type reads as 0.
  // Loops over the fields have to expect it.
  c_.SelectFieldByIndex(count - 1);
  EXPECT_EQ(c_.GetFieldType(), 0u);
}

TEST_F(CalibFieldAccess, SelectionByNameComparesWholeNames) {
  c_.SelectFieldByName("297 PGA_GAIN_T");
  EXPECT_EQ(Name(), "297 PGA_GAIN_T");
  EXPECT_EQ(c_.GetFieldType(), kCalibTypeGain);
  // The text is the tail of an existing name, so a substring or suffix match would wrongly find a
  // field here.
  EXPECT_EQ(ThrownText([&] { c_.SelectFieldByName("PGA_GAIN_T"); }),
            "SelectFieldByName - Field name not present in unpacked calibration data (PGA_GAIN_T)");
}

TEST_F(CalibFieldAccess, NameBufferMustHoldTheTerminator) {
  c_.SelectFieldByName("297 PGA_GAIN_T");
  const std::string name = "297 PGA_GAIN_T";
  // The name has 14 characters and needs 15 bytes. The 'x' fill makes a partial write visible when
  // the call is told it has only 14.
  std::vector<char> buffer(name.size() + 1, 'x');
  EXPECT_EQ(ThrownText([&] { c_.GetFieldName(buffer.data(), static_cast<uint32_t>(name.size())); }),
            "GetFieldName - Field name buffer too small");
  EXPECT_EQ(buffer[0], 'x') << "nothing written";
  c_.GetFieldName(buffer.data(), static_cast<uint32_t>(buffer.size()));
  EXPECT_EQ(std::string(buffer.data()), name);
  // Belongs to the field selected at the top of the test; the description follows the same size
  // rule as the name.
  const std::string description = "PGA gain of top readout chain";
  std::vector<char> text(description.size() + 1);
  EXPECT_EQ(ThrownText([&] { c_.GetFieldDescription(text.data(), static_cast<uint32_t>(description.size())); }),
            "GetFieldDescription - Field description buffer too small");
  c_.GetFieldDescription(text.data(), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(std::string(text.data()), description);
  // The size of 10 is not the complaint here: a null buffer has an error text of its own.
  EXPECT_EQ(ThrownText([&] { c_.GetFieldName(nullptr, 10); }), "GetFieldName - Invalid field name buffer provided");
}

TEST_F(CalibFieldAccess, ValuesPassThroughTheFamily) {
  c_.SelectFieldsPage(5);
  c_.SelectFieldByName("297 PGA_GAIN_T");
  c_.SetFieldValueInt32(7000);
  EXPECT_EQ(c_.GetFieldValueInt32(), 7000);
  // Reads the page's entry directly, past the API, to show that the gain 7000 is stored as the
  // code 24 and not as the number itself.
  const auto fields = FieldsOf(*c_.SensorModes()[5]);
  EXPECT_EQ(fields[calibtest::IndexOf(fields.data(), static_cast<uint32_t>(fields.size()), "297 PGA_GAIN_T")].value,
            24u);
  // Gains are looked up, not scaled, so a number without a code is refused by the family's own
  // function, whose name opens the text.
  EXPECT_EQ(ThrownText([&] { c_.SetFieldValueInt32(0); }),
            "CalibFamilyA_SetFieldValue - ERROR, unknown gain value (0.000000)");
}

TEST_F(CalibFieldAccess, EnumItemsFollowTheStoredTypeCode) {
  c_.SelectFieldByName("297 PGA_GAIN_T");
  EXPECT_EQ(c_.GetEnumValueCount(), 64u);
  // The index is kept in the converter and picks the table row that GetEnumValueItem reads. Row 5
  // is gain 1400 with raw code 11.
  c_.SetEnumValueIndex(5);
  EXPECT_EQ(c_.GetEnumValueIndex(), 5u);
  EXPECT_EQ(c_.GetEnumValueItem(), 1400u);
  c_.SetFieldType(kCalibTypeRawGain);
  EXPECT_EQ(c_.GetEnumValueItem(), 11u) << "the raw code of row 5";
  // GetFieldType does more than report: it puts the stored type code back to the field's own,
  // which undoes the SetFieldType above. That is why the next item is 1400 again and not 11; the
  // order of these calls matters.
  EXPECT_EQ(c_.GetFieldType(), kCalibTypeGain);
  EXPECT_EQ(c_.GetEnumValueItem(), 1400u);
  // The setter takes an index past the 64 rows without complaint; the range is checked only when
  // the item is read.
  c_.SetEnumValueIndex(64);
  EXPECT_EQ(ThrownText([&] { c_.GetEnumValueItem(); }),
            "CalibFamilyA_GetEnumValue - ERROR, index value too high (64)");
  // A plain integer field has no items whatever the index.
  c_.SelectFieldByName("378 No use");
  EXPECT_EQ(c_.GetEnumValueCount(), 0u);
  c_.SetEnumValueIndex(3);
  EXPECT_EQ(c_.GetEnumValueItem(), 0u);
}

TEST_F(CalibFieldAccess, APageThePageListDoesNotHoldIsAStandardOutOfRangeError) {
  // Valid among the 128 pages of record 12, but past the end once 64 pages are loaded below. The
  // selection is not reset by the load.
  c_.SelectFieldsPage(100);
  // The same converter now holds the 64 pages of a Zeta layout.
  c_.SetCameraModel(calibtest::ModelOfRecord(32));
  c_.SetCurrentFirmwareVersion("03.00");
  c_.SetPreparedFirmwareVersion("03.00");
  c_.eeprom_version = 2;
  c_.mode_defaults_version = 0;
  c_.LoadSensorModes();
  ASSERT_EQ(c_.SensorModes().size(), 64u);
  char buffer[64];
  // The page lookup reports a standard exception here, unlike the fixed texts of the precondition
  // chain, so callers that catch only C strings miss it.
  EXPECT_THROW(c_.GetFieldName(buffer, sizeof(buffer)), std::out_of_range);
  EXPECT_THROW(c_.GetFieldValueInt32(), std::out_of_range);
  EXPECT_THROW(c_.SelectFieldByIndex(0), std::out_of_range);
}

TEST(CalibFieldAccessPacked, PackedPagesAreRefusedWhereAFieldIsRead) {
  CalibDataStructureConverter c;
  LoadRecord(c, 12, /*unpack=*/false);
  // These calls need only counts or store an index, so they work on packed pages. Selecting by
  // name is refused further down, because it has to compare against the page's unpacked fields.
  EXPECT_EQ(ThrownText([&] { c.SelectFieldsPage(3); }), "");
  EXPECT_EQ(ThrownText([&] { c.SelectFieldByIndex(2); }), "");
  EXPECT_EQ(ThrownText([&] { c.GetFieldsCount(); }), "");
  EXPECT_EQ(ThrownText([&] { c.GetPagesCount(); }), "");
  EXPECT_EQ(ThrownText([&] { c.SetEnumValueIndex(2); }), "");
  EXPECT_EQ(c.GetEnumValueIndex(), 2u);
  char buffer[64];
  // The lambdas hold the converter and the buffer by reference and run only inside this test.
  // Field 2 of page 3 stays selected throughout, as the selection by name is refused.
  const std::vector<std::pair<const char*, std::function<void()>>> refused = {
      {"SelectFieldByName", [&] { c.SelectFieldByName("297 PGA_GAIN_T"); }},
      {"GetFieldName", [&] { c.GetFieldName(buffer, sizeof(buffer)); }},
      {"GetFieldType", [&] { c.GetFieldType(); }},
      {"GetFieldValueInt32", [&] { c.GetFieldValueInt32(); }},
      {"SetFieldValueInt32", [&] { c.SetFieldValueInt32(1); }},
      {"GetEnumValueItem", [&] { c.GetEnumValueItem(); }},
  };
  for (const auto& [name, run] : refused) {
    EXPECT_EQ(ThrownText(run), std::string(name) + " - Selected page was not unpacked");
  }
}

// A field whose own name holds a point ("Vdd1.8A" of the test layouts) is
// a field like any other, selected by index or by name: its value goes
// through the family, never to the image-control bit path.
TEST(CalibFieldAccessDottedName, AFieldWhoseNameHoldsAPointIsReadAndWrittenWhole) {
  const CalibStructureDefinition& record = Record(4);
  const int index = calibtest::IndexOf(record.fields, record.fields_count, "Vdd1.8A");
  // Must stop the test: a negative index would become a huge unsigned one in the casts below and
  // would index outside the field list.
  ASSERT_GE(index, 0);
  const std::vector<std::pair<const char*, std::function<void(CalibDataStructureConverter&)>>> selections = {
      {"by index", [index](CalibDataStructureConverter& c) { c.SelectFieldByIndex(static_cast<uint32_t>(index)); }},
      {"by name", [](CalibDataStructureConverter& c) { c.SelectFieldByName("Vdd1.8A"); }},
  };
  for (const auto& [how, select] : selections) {
    SCOPED_TRACE(how);
    CalibDataStructureConverter c;
    LoadRecord(c, 4);
    c.SelectFieldsPage(3);
    select(c);
    EXPECT_EQ(c.SelectedFieldIndex(), static_cast<uint32_t>(index));
    // A copy of the page's entry. The record's own accessors work on it to give the expected
    // values without touching the converter's page.
    CalibFieldDefinition entry = FieldsOf(*c.SensorModes()[3])[index];
    const int32_t stored = static_cast<int32_t>(record.GetFieldValue(&entry));
    EXPECT_EQ(c.GetFieldValueInt32(), stored);

    // Picks a value that differs from the stored one, so a write that does nothing cannot pass:
    // 1700, or 1750 if 1700 is already there.
    const int32_t written = stored == 1700 ? 1750 : 1700;
    c.SetFieldValueInt32(written);
    // Applies the same write to the copy, so the page's entry can be compared in its stored form
    // as well as by the value read back.
    record.SetFieldValue(static_cast<uint32_t>(written), &entry);
    EXPECT_EQ(FieldsOf(*c.SensorModes()[3])[index].value, entry.value);
    EXPECT_EQ(c.GetFieldValueInt32(), written);
    // The value is packed into the page and read back from it.
    c.PackSensorModesData();
    c.UnpackSensorModesData();
    // Page and field are chosen again, so the check does not rely on the selection outliving the
    // repacking.
    c.SelectFieldsPage(3);
    select(c);
    EXPECT_EQ(c.GetFieldValueInt32(), written);
  }
}

// Reads and writes back every field of page 0 of every layout's mode
// defaults through the API. The page packs to the same bytes, except
// decibel fields of family A, which are written in whole decibels.
TEST(CalibFieldWalk, EveryFieldOfPage0ReadsAndWritesBack) {
  for (uint32_t r = 0; r < CalibStructureDefinitionCount; ++r) {
    SCOPED_TRACE("record " + std::to_string(r));
    const CalibStructureDefinition& record = Record(r);
    CalibDataStructureConverter c;
    LoadRecord(c, r, true, /*defaults=*/true);
    ASSERT_FALSE(c.SensorModes().empty());
    // Taken before any write. It is the reference for the packed bytes, and only the decibel
    // entries are adjusted below.
    std::vector<CalibFieldDefinition> expected = FieldsOf(*c.SensorModes()[0]);
    c.SelectFieldsPage(0);
    const uint32_t count = c.GetFieldsCount();
    ASSERT_EQ(count, expected.size());
    int gains = 0;
    int decibels = 0;
    // Runs through the terminator too, so reading and writing back must also work on an entry of
    // type 0.
    for (uint32_t i = 0; i < count; ++i) {
      c.SelectFieldByIndex(i);
      const CalibFieldDefinition& entry = expected[i];
      // A name with a point ("Vdd1.8A") is the field's own: it is read and
      // written like the others.
      const uint32_t type = c.GetFieldType();
      const int32_t value = c.GetFieldValueInt32();
      c.SetFieldValueInt32(value);
      if (type == kCalibTypeGain) ++gains;
      if (r <= 13 && CalibFieldType(entry) == 7 && CalibValueMask(entry) != 0) {
        ++decibels;
        // The value is in thousandths of a decibel and the integer division drops the fraction. A
        // value of 6020 becomes 6 dB, and 10^(6/20) * 32768 rounds to 65381; 0 dB gives the unit
        // factor 32768.
        const double factor = std::pow(10.0, static_cast<double>(value / 1000) / 20.0) * 32768.0;
        expected[i].value = static_cast<uint32_t>(std::lround(factor)) & CalibValueMask(entry);
      }
    }
    // Guards against an empty success: without these counts the walk would also pass if it met no
    // field of the special kinds.
    if (r <= 30) EXPECT_GT(gains, 0) << "the walk met gain fields";
    if (r <= 13) EXPECT_GT(decibels, 0) << "the walk met decibel fields";
    c.PackSensorModesData();
    const SensorModePage& page = *c.SensorModes()[0];
    // Compares whole pages of bytes, so a write that disturbed a neighbouring field would show as
    // well.
    const std::vector<uint8_t> packed(page.GetPackedData(), page.GetPackedData() + page.GetPackedSize());
    EXPECT_EQ(packed, Pack(record, expected));
  }
}


// A field selected under one layout stays selected when the converter loads
// the pages of a layout with fewer fields; every call that reads the entry
// then refuses the index instead of reading past the new page's field list.
TEST(CalibFieldAccessStaleSelection, AFieldBeyondANewLayoutsListIsRefused) {
  // Equal indices mean that no pair has been found yet. The search then keeps the pair with the
  // widest gap in field counts.
  uint32_t big = 0, small = 0;
  for (uint32_t a = 0; a < CalibStructureDefinitionCount; ++a) {
    for (uint32_t b = 0; b < CalibStructureDefinitionCount; ++b) {
      // The gap must be at least 2, because the field selected below is count - 2 of the larger
      // layout. With 12 and 10 fields that is index 10, the first one past the smaller list; with
      // 11 and 10 it would be 9, still valid. Testing this first also keeps the unsigned
      // subtractions from wrapping.
      if (Record(a).fields_count > Record(b).fields_count + 1 &&
          (big == small || Record(a).fields_count - Record(b).fields_count >
                               Record(big).fields_count - Record(small).fields_count)) {
        big = a;
        small = b;
      }
    }
  }
  ASSERT_NE(big, small) << "the table has layouts of different field counts";
  CalibDataStructureConverter c;
  LoadRecord(c, big);
  c.SelectFieldsPage(0);
  c.SelectFieldByIndex(Record(big).fields_count - 2);
  // Loads over the same converter. Page 0 exists in both layouts, so only the field index is
  // stale.
  LoadRecord(c, small);
  char buffer[4096] = {};
  const std::string refused = "Selected field is beyond the page's field list";
  // Searches within the message, so the test fixes the reason but not the text around it.
  EXPECT_NE(ThrownText([&] { c.GetFieldName(buffer, sizeof(buffer)); }).find(refused), std::string::npos);
  EXPECT_NE(ThrownText([&] { c.GetFieldDescription(buffer, sizeof(buffer)); }).find(refused), std::string::npos);
  EXPECT_NE(ThrownText([&] { c.GetFieldType(); }).find(refused), std::string::npos);
  EXPECT_NE(ThrownText([&] { c.GetFieldValueInt32(); }).find(refused), std::string::npos);
  EXPECT_NE(ThrownText([&] { c.SetFieldValueInt32(1); }).find(refused), std::string::npos);
  // A fresh selection within the new list is enough to make the converter usable again.
  c.SelectFieldByIndex(1);
  EXPECT_EQ(ThrownText([&] { c.GetFieldName(buffer, sizeof(buffer)); }), "");
  // An entry without a name reads as an empty string, so a null name in the table is compared as
  // "".
  EXPECT_EQ(std::string(buffer), Record(small).fields[1].name != nullptr ? Record(small).fields[1].name : "");
}

}  // namespace

}  // namespace calib_field_access_test
