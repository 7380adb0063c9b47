// Bits of the image-control words by name ("IMG_CTRL. 0 RC_OFF"), their
// update in field lists and their export lines, and the update of one bit
// of a named field ("name::bit").
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_updaters/CalibDataStructureConverter.h"
#include "tests/data_updaters/calib_field_access_support.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_specific_fields_test {

namespace {

using calibtest::FieldsOf;
using calibtest::IndexOf;
using calibtest::LoadRecord;
using calibtest::Record;
using calibtest::ThrownText;

// A missing name records a test failure and yields 0, so the caller goes on without indexing the
// list at -1.
uint32_t WordOf(const std::vector<CalibFieldDefinition>& fields, const char* name) {
  const int i = IndexOf(fields.data(), static_cast<uint32_t>(fields.size()), name);
  EXPECT_GE(i, 0) << name;
  return i < 0 ? 0 : fields[i].value;
}

// Reads the page's list directly, so a check neither depends on the converter's current selection
// nor moves it.
uint32_t WordOf(const CalibDataStructureConverter& c, uint32_t page, const char* name) {
  return WordOf(FieldsOf(*c.SensorModes()[page]), name);
}

// The lines the export writes for a page.
std::vector<std::string> ExportLines(CalibDataStructureConverter& c, uint32_t page, bool csv) {
  FILE* file = std::tmpfile();
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return {};
  c.WriteUnpackedSpecificFields(*c.SensorModes()[page], file, csv);
  // The stream was just written, so it must be repositioned before it can be read. fgets keeps the
  // newline, which is why the expected lines end in one.
  std::rewind(file);
  std::vector<std::string> lines;
  char line[512];
  while (std::fgets(line, sizeof(line), file) != nullptr) lines.emplace_back(line);
  std::fclose(file);
  return lines;
}

TEST(CalibSpecificFields, ABitIsSetByAnyNonZeroValue) {
  CalibDataStructureConverter c;
  LoadRecord(c, 32);
  c.SelectFieldsPage(3);
  c.SelectFieldByName("IMG_CTRL. 0 RC_OFF");
  // Bit 0 is masked out here so that the expected word can be built below by putting in just the
  // bit that should be read back.
  const uint32_t before = WordOf(c, 3, "IMG_CTRL") & ~1u;
  struct Case {
    int32_t written;
    int32_t read;
  };
  // The order takes the bit to 1, to 0 and to 1 again. Writing 5 must not store the number itself:
  // that would also set bit 2, which the comparison of the whole word would show.
  for (const Case& k : {Case{5, 1}, Case{0, 0}, Case{-1, 1}}) {
    c.SetFieldValueInt32(k.written);
    EXPECT_EQ(c.GetFieldValueInt32(), k.read) << k.written;
    EXPECT_EQ(WordOf(c, 3, "IMG_CTRL"), before | static_cast<uint32_t>(k.read)) << "the other bits stay";
  }
  // The selection stays on the word: its name and type.
  char name[32];
  c.GetFieldName(name, sizeof(name));
  EXPECT_STREQ(name, "IMG_CTRL");
}

TEST(CalibSpecificFields, BitNamesAreThoseOfTheLayout) {
  CalibDataStructureConverter c;
  LoadRecord(c, 31);
  // This layout calls bit 0 of the word RC_EN, so the name that record 32 accepts is refused here.
  EXPECT_EQ(ThrownText([&] { c.SelectFieldByName("IMG_CTRL. 0 RC_OFF"); }),
            "SelectSpecificFieldByName - ERROR, field name not present in unpacked calibration data "
            "(IMG_CTRL. 0 RC_OFF)");
  c.SelectFieldByName("IMG_CTRL. 0 RC_EN");
  // The value is stored as given: 0 clears bit 0 and 1 sets it, with no inversion between the
  // RC_EN and RC_OFF layouts. No page was selected, and the change lands on page 0.
  c.SetFieldValueInt32(0);
  EXPECT_EQ(c.GetFieldValueInt32(), 0);
  EXPECT_EQ(WordOf(c, 0, "IMG_CTRL") & 1u, 0u);
  c.SetFieldValueInt32(1);
  EXPECT_EQ(WordOf(c, 0, "IMG_CTRL") & 1u, 1u);
  // Split at the first point: the bit name holds a point of its own.
  c.SelectFieldByName("IMG_CTR2.BIN.2");
  c.SetFieldValueInt32(0);
  const uint32_t cleared = WordOf(c, 0, "IMG_CTR2");
  EXPECT_EQ(cleared & 4u, 0u);
  c.SetFieldValueInt32(1);
  EXPECT_EQ(WordOf(c, 0, "IMG_CTR2"), cleared | 4u);
}

TEST(CalibSpecificFields, TheBlankAfterThePointBelongsToTheBitName) {
  CalibDataStructureConverter c;
  LoadRecord(c, 32);
  EXPECT_EQ(ThrownText([&] { c.SelectFieldByName("IMG_CTRL.0 RC_OFF"); }),
            "SelectSpecificFieldByName - ERROR, field name not present in unpacked calibration data "
            "(IMG_CTRL.0 RC_OFF)");
  // The refused name stays selected, so the value calls go to the bit path,
  // which finds no image-control word at the selected entry.
  c.SelectFieldByIndex(1);  // "TX2_SPLIT_EN1", one bit
  // The entry is set to 1 first so that the 0 read after the refused name can only come from the
  // bit path, not from the entry itself.
  c.SetFieldValueInt32(1);
  ASSERT_EQ(c.GetFieldValueInt32(), 1);
  EXPECT_NE(ThrownText([&] { c.SelectFieldByName("IMG_CTRL.0 RC_OFF"); }), "");
  EXPECT_EQ(c.GetFieldValueInt32(), 0);
  c.SetFieldValueInt32(0);
  EXPECT_EQ(FieldsOf(*c.SensorModes()[0])[1].value, 1u) << "left unchanged";
}

TEST(CalibSpecificFields, LayoutsWithoutImageControlWords) {
  CalibDataStructureConverter c;
  LoadRecord(c, 14);
  // Selecting by name throws a text of its own when the layout has no such words, while the list
  // update and the export below do nothing and throw nothing.
  EXPECT_EQ(ThrownText([&] { c.SelectFieldByName("IMG_CTRL. 0 RC_OFF"); }),
            "SelectSpecificFieldByName - ERROR, not supported for specified camera model and EEPROM version");
  std::vector<CalibFieldDefinition> fields = FieldsOf(*c.SensorModes()[0]);
  const std::vector<CalibFieldDefinition> before = fields;
  c.UpdateUnpackedSpecificField(fields.data(), "IMG_CTRL. 0 RC_OFF", 1);
  EXPECT_EQ(std::memcmp(fields.data(), before.data(), fields.size() * sizeof(CalibFieldDefinition)), 0);
  EXPECT_TRUE(ExportLines(c, 0, true).empty());
}

TEST(CalibSpecificFields, UpdateInAFieldListSetsOrClearsOneBit) {
  CalibDataStructureConverter c;
  LoadRecord(c, 33);
  std::vector<CalibFieldDefinition> fields = FieldsOf(*c.SensorModes()[0]);
  const int ctrl = IndexOf(fields.data(), static_cast<uint32_t>(fields.size()), "IMG_CTRL");
  const int ctr2 = IndexOf(fields.data(), static_cast<uint32_t>(fields.size()), "IMG_CTR2");
  ASSERT_GE(ctrl, 0);
  ASSERT_GE(ctr2, 0);
  fields[ctrl].value = 0x0F0F;
  fields[ctr2].value = 0xABCD0001;  // bits above 16 do not survive an update
  // Only the low 16 bits, 0x0001, are kept, and bit 7 adds 0x80, which gives 0x0081. The other
  // image-control word is not touched.
  c.UpdateUnpackedSpecificField(fields.data(), "IMG_CTR2. 7 PWDN_OFF", 1);
  EXPECT_EQ(fields[ctr2].value, 0x0081u);
  EXPECT_EQ(fields[ctrl].value, 0x0F0Fu);
  // A negative value clears the bit here, whereas SetFieldValueInt32 sets it for -1.
  c.UpdateUnpackedSpecificField(fields.data(), "IMG_CTR2. 7 PWDN_OFF", -3);
  EXPECT_EQ(fields[ctr2].value, 0x0001u);
  // A bit name the word does not have changes no bit.
  fields[ctr2].value = 0x10005;
  // Bit 7 is PWDN_OFF in this layout, so PTC_ALT matches nothing. The word is still cut to 16
  // bits, so 0x10005 becomes 0x0005.
  c.UpdateUnpackedSpecificField(fields.data(), "IMG_CTR2. 7 PTC_ALT", 1);
  EXPECT_EQ(fields[ctr2].value, 0x0005u);
}

TEST(CalibSpecificFields, ExportWritesThirtyTwoBitLinesInOrder) {
  CalibDataStructureConverter c;
  LoadRecord(c, 32);
  c.SelectFieldsPage(7);
  c.SelectFieldByName("IMG_CTRL. 0 RC_OFF");
  c.SetFieldValueInt32(1);
  c.SelectFieldByName("IMG_CTR2.15 TX2DMY");
  c.SetFieldValueInt32(0);
  const std::vector<std::string> csv = ExportLines(c, 7, true);
  // Sixteen lines for each of the two words, IMG_CTRL first. Each checked CSV line starts with the
  // mode id of the page, 0x5A07 for page 7.
  ASSERT_EQ(csv.size(), 32u);
  EXPECT_EQ(csv[0], "0x5A07,IMG_CTRL. 0 RC_OFF,1,\n");
  EXPECT_EQ(csv[15].rfind("0x5A07,IMG_CTRL.15 LN_EXT,", 0), 0u) << csv[15];
  EXPECT_EQ(csv[16].rfind("0x5A07,IMG_CTR2. 0 BIN.0,", 0), 0u) << csv[16];
  EXPECT_EQ(csv[31], "0x5A07,IMG_CTR2.15 TX2DMY,0,\n");
  const uint32_t ctrl = WordOf(c, 7, "IMG_CTRL");
  for (uint32_t bit = 0; bit < 16; ++bit) {
    // Line number and bit number agree for the first word, so each line must end in that bit of
    // the stored word.
    const std::string value = "," + std::to_string((ctrl >> bit) & 1u) + ",\n";
    EXPECT_EQ(csv[bit].substr(csv[bit].size() - value.size()), value) << bit;
  }
  // The text form drops the mode id and puts a colon between name and value.
  const std::vector<std::string> text = ExportLines(c, 7, false);
  ASSERT_EQ(text.size(), 32u);
  EXPECT_EQ(text[0], "IMG_CTRL. 0 RC_OFF : 1\n");
  EXPECT_EQ(text[31], "IMG_CTR2.15 TX2DMY : 0\n");
}

TEST(CalibFieldBit, BitsOutsideZeroTo31AreRefused) {
  CalibDataStructureConverter c;
  LoadRecord(c, 12);
  EXPECT_EQ(ThrownText([&] { c.UpdateUnpackedFieldBit(0, "326 TRAIN_DATA::32", 1); }),
            "UpdateUnpackedFieldBit - ERROR, not supported to update other bits than in range 0-31 (32)");
  // The bit number is handled as an unsigned 32-bit value, so -1 is reported as 4294967295.
  EXPECT_EQ(ThrownText([&] { c.UpdateUnpackedFieldBit(0, "326 TRAIN_DATA::-1", 1); }),
            "UpdateUnpackedFieldBit - ERROR, not supported to update other bits than in range 0-31 (4294967295)");
  // A bit that is not a number ends in the standard exception of the std::stoul family, not in one
  // of the converter's own texts.
  EXPECT_THROW(c.UpdateUnpackedFieldBit(0, "326 TRAIN_DATA::x", 1), std::invalid_argument);
}

TEST(CalibFieldBit, SetsAndClearsABitOfANamedFieldThroughItsFamily) {
  CalibDataStructureConverter c;
  LoadRecord(c, 12);
  c.SelectFieldsPage(2);
  c.SelectFieldByName("326 TRAIN_DATA");
  c.SetFieldValueInt32(240);
  // Moves the selection away from page 2, so the update has to go by its own page argument.
  c.SelectFieldsPage(0);
  // 240 has bit 0 clear, so setting it gives 241, and clearing it again gives 240.
  c.UpdateUnpackedFieldBit(2, "326 TRAIN_DATA::0", 1);
  EXPECT_EQ(WordOf(c, 2, "326 TRAIN_DATA"), 241u);
  c.UpdateUnpackedFieldBit(2, "326 TRAIN_DATA::0", 0);
  EXPECT_EQ(WordOf(c, 2, "326 TRAIN_DATA"), 240u);
  // The selection stays on that page and field.
  c.SetFieldValueInt32(7);
  EXPECT_EQ(WordOf(c, 2, "326 TRAIN_DATA"), 7u);
  // A gain field's bit is set in the gain's thousandths: 1400 + 8 lies
  // nearest to row 5, so the code stays.
  c.SelectFieldByName("297 PGA_GAIN_T");
  c.SetFieldValueInt32(1400);
  // 1400 is 0x578, in which bit 3 is already 1, so setting that bit leaves 1400 and the stored
  // code remains 11.
  c.UpdateUnpackedFieldBit(2, "297 PGA_GAIN_T::3", 1);
  EXPECT_EQ(WordOf(c, 2, "297 PGA_GAIN_T"), 11u);
}

}  // namespace

}  // namespace calib_specific_fields_test
