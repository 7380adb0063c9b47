// Product identification over a fixture product table and "dev-alt.xml".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "legacy/ztProducts.h"

namespace {

// Product lookups run here against small fixed tables, so the expected codes and ids can be read
// off the rows. The fixture installs the tables process-wide and moves into a folder of its own,
// because "dev-alt.xml" is opened by a relative name. Lookups answer 0 for a hit, 1 for no match
// and 2 for unusable input, with 2 also given when an alternative names a missing product. Serials
// are tried against these tables first and against the XML file last. Rows hold either a legacy
// serial or a five-character prefix, and the nameless last row proves that an empty name matches
// nothing.
const ZTPRODUCTINFO kProducts[] = {
    {0x000A1, "", 10, "LegacyTen", 3, 0, 1, "Active", 0},
    {0x300A1, "", 11, "LegacyEleven", 4, 1, 0, "Decline", 1},
    {0x000B2, "", 10, "LegacyTenB", 5, 0, 0, "", 2},
    {0, "ABCDE", 20, "SneTwenty", 7, 0, 0, "Active", 0},
    {0, "ABX11", 21, "SneTwentyOne", 8, 0, 1, "Active", 0},
    {0, "ABXYZ", 22, "SneTwentyTwo", 9, 1, 1, "Active OEM", 3},
    {0, "Q1234", 23, "", 10, 0, 0, "", 0},
};
// AltOfTwenty and AltThree lead to ids 20 and 22 above, while 999 belongs to no product row, so
// AltOrphan is a known name with nowhere to go.
const ZTALTPRODUCTINFO kAlternatives[] = {
    {"ALT01", "AltOfTwenty", 20, 0, "Active"},
    {"ALT02", "AltOrphan", 999, 0, ""},
    {"ALX03", "AltThree", 22, 0, "Prototype"},
};
const ZtProductTables kFixture = {kProducts, std::size(kProducts), kAlternatives,
                                  std::size(kAlternatives)};

// Changes two things the whole process shares, the product tables and the working directory, so
// TearDown has to restore both before another test runs.
class Products : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = ztSetProductTables(&kFixture);
    // "dev-alt.xml" is read from the working directory: use one of our own.
    char here[4096];
    ASSERT_NE(nullptr, getcwd(here, sizeof(here)));
    old_dir_ = here;
    // The process id keeps test processes running side by side out of each other's folder; tests
    // within one process reuse the name after TearDown has removed it.
    dir_ = "/tmp/kv_products_" + std::to_string(getpid());
    mkdir(dir_.c_str(), 0700);
    ASSERT_EQ(0, chdir(dir_.c_str()));
  }
  // The order matters: rmdir takes only an empty folder, so the file goes first, and the process
  // leaves the folder before it is removed. The result of remove is ignored because many tests
  // write no file.
  void TearDown() override {
    std::remove((dir_ + "/dev-alt.xml").c_str());
    EXPECT_EQ(0, chdir(old_dir_.c_str()));
    rmdir(dir_.c_str());
    ztSetProductTables(previous_);
  }
  // Mode "w" truncates, so a second call within a test replaces the earlier text. The relative
  // name lands in dir_ only because SetUp changed directory.
  void WriteDevAlt(const std::string& text) {
    FILE* file = fopen("dev-alt.xml", "w");
    ASSERT_NE(nullptr, file);
    fputs(text.c_str(), file);
    fclose(file);
  }
  const ZtProductTables* previous_ = nullptr;
  std::string old_dir_;
  std::string dir_;
};

// Bits 8 to 15 and 20 to 31 are ignored: 0x1230FFA1 still finds the row 0xA1. Bit 16 counts, so
// 0x000100A1 is unknown although its low byte is A1. Serial 0 must miss too, even though the
// prefix rows carry 0 in their serial column.
TEST_F(Products, LegacySerialComparesOnlyTheMaskedBits) {
  struct Case {
    uint32_t serial;
    int32_t code;
    uint32_t model;
  } cases[] = {
      {0x000000A1, 0, 10}, {0xFFF000A1, 0, 10}, {0x1230FFA1, 0, 10},
      {0x003000A1, 0, 10}, {0x000300A1, 0, 11}, {0x000000B2, 0, 10},
      {0x000100A1, 1, 0},  {0x00000000, 1, 0},  {0x000000A2, 1, 0},
  };
  for (const Case& c : cases) {
    const ZTPRODUCTINFO* record = nullptr;
    EXPECT_EQ(c.code, FindModelFromLegacySerial(c.serial, &record)) << std::hex << c.serial;
    if (c.code == 0) {
      ASSERT_NE(nullptr, record);
      EXPECT_EQ(c.model, record->model_id) << std::hex << c.serial;
    }
    // The id getter has no error code; it answers 0 for an unknown serial, which is why the
    // failing cases list model 0.
    EXPECT_EQ(c.model, GetModelIDFromSn(c.serial)) << std::hex << c.serial;
  }
  EXPECT_EQ(3u, GetSensorIDFromSn(0xA1));
  EXPECT_EQ(0u, GetSensorIDFromSn(0xA2));
}

// Up to eight characters are read as a hexadecimal legacy serial, nine or more as an enhanced
// serial compared by prefix. "ABCDE" is therefore the number 0xABCDE and unknown, while
// "ABCDE1234" finds model 20.
TEST_F(Products, AnySerialChoosesLegacyOrEnhancedByLength) {
  struct Case {
    const char* serial;
    int32_t fallback;
    int32_t code;
    uint32_t model;
  } cases[] = {
      {"000000A1", 0, 0, 10},      // 8 hex digits: legacy
      {"a1", 0, 0, 10},            // lower case hex
      {"300A1", 0, 0, 11},         // 5 characters, still legacy
      {"A1Z", 0, 0, 10},           // read up to the first other character
      {"ZZ", 0, 2, 0},             // not hexadecimal
      {"", 0, 2, 0},
      {"000000A2", 0, 1, 0},       // hex but unknown
      {"ABCDE1234567", 0, 0, 20},  // whole prefix
      {"ABCDE1234567", 1, 0, 20},
      {"ABXQQ0000000", 0, 1, 0},   // needs the 3-letter fallback
      {"ABXQQ0000000", 1, 0, 21},  // first row whose prefix starts ABX
      {"ABXYZ0000000", 0, 0, 22},  // whole prefix beats the fallback
      {"QQQQQ0000000", 1, 1, 0},
      {"ABCDE", 0, 1, 0},          // 5 characters: legacy 0xABCDE, unknown
      {"ABCDE1234", 0, 0, 20},     // 9 characters: enhanced
  };
  for (const Case& c : cases) {
    const ZTPRODUCTINFO* record = nullptr;
    const int32_t code = FindModelFromAnySerial(c.serial, c.fallback, &record);
    EXPECT_EQ(c.code, code) << c.serial << " fallback " << c.fallback;
    // Both codes are checked so that a lookup which wrongly failed does not lead to reading a null
    // record.
    if (c.code == 0 && code == 0) {
      EXPECT_EQ(c.model, record->model_id) << c.serial;
    }
  }
  EXPECT_EQ(2, FindModelFromAnySerial(nullptr, 1, nullptr));
}

TEST_F(Products, TableLookupsByNameIdAndPrefix) {
  const ZTPRODUCTINFO* record = nullptr;
  EXPECT_EQ(0, FindModelFromModelName("LegacyEleven", &record));
  EXPECT_EQ(11u, record->model_id);
  EXPECT_EQ(1, FindModelFromModelName("legacyeleven", &record));  // case matters
  EXPECT_EQ(1, FindModelFromModelName("", &record));               // empty names skipped
  EXPECT_EQ(2, FindModelFromModelName(nullptr, &record));
  EXPECT_EQ(0, FindModelFromModelId(10, &record));
  EXPECT_STREQ("LegacyTen", record->model_name);  // first of two with id 10
  EXPECT_EQ(1, FindModelFromModelId(77, &record));
  // The second argument is the number of characters compared. With 3, "ABX" fits both ABX11 and
  // ABXYZ and the earlier row wins; 0 below asks for the whole prefix, which three letters cannot
  // match.
  EXPECT_EQ(0, FindModelFromEnhancedSerial("ABX", 3, &record));
  EXPECT_EQ(21u, record->model_id);
  EXPECT_EQ(1, FindModelFromEnhancedSerial("ABX", 0, &record));
  EXPECT_EQ(0, FindModelFromEnhancedSerial("ABXYZ", 9, &record));  // capped at 5
  EXPECT_EQ(22u, record->model_id);
  EXPECT_EQ(2, FindModelFromEnhancedSerial(nullptr, 0, &record));
}

// The size bounds the copy, and a terminator is written only if room is left: nine bytes hold
// exactly "LegacyTen" without one, so a caller who wants a string must pass at least ten.
TEST_F(Products, DeviceNameCopiesAreBoundedByTheBuffer) {
  char name[16];
  // The '#' filler shows where writing stopped; the ten-byte comparison below covers the nine
  // copied letters and one untouched byte.
  std::memset(name, '#', sizeof(name));
  EXPECT_EQ(0, GetDeviceNameBySerialNumber(0xA1, name, 9));  // "LegacyTen" is 9
  EXPECT_EQ(0, std::memcmp("LegacyTen#", name, 10));            // no terminator
  EXPECT_EQ(0, GetDeviceNameBySerialNumber(0xA1, name, 4));
  EXPECT_EQ(0, std::memcmp("Lega", name, 4));
  std::memset(name, '#', sizeof(name));
  EXPECT_EQ(0, GetDeviceNameBySerialNumber(0xA1, name, sizeof(name)));
  EXPECT_STREQ("LegacyTen", name);
  for (size_t i = 9; i < sizeof(name); ++i) EXPECT_EQ('\0', name[i]);  // padded
  EXPECT_EQ(1, GetDeviceNameBySerialNumber(0xA2, name, sizeof(name)));
  EXPECT_EQ(2, GetDeviceNameBySerialNumber(0xA1, nullptr, 4));
}

// An alternative name is resolved in two steps, name to model id and id to product row. Code 1
// means the name is unknown, 2 that its id has no row.
TEST_F(Products, AlternativeNames) {
  const ZTPRODUCTINFO* record = nullptr;
  EXPECT_EQ(0, FindModelNameFromAlternativeName("AltOfTwenty", &record));
  EXPECT_STREQ("SneTwenty", record->model_name);
  EXPECT_EQ(2, FindModelNameFromAlternativeName("AltOrphan", &record));
  EXPECT_EQ(1, FindModelNameFromAlternativeName("Nothing", &record));
  EXPECT_EQ(2, FindModelNameFromAlternativeName(nullptr, &record));

  const ZTALTPRODUCTINFO* alt = nullptr;
  EXPECT_EQ(0, FindModelAlternativeFromEnhancedSerial("ALX03000000", 0, &alt));
  EXPECT_STREQ("AltThree", alt->alt_model_name);
  EXPECT_EQ(0, FindModelAlternativeFromEnhancedSerial("ALXQQ", 3, &alt));
  EXPECT_EQ(2, FindModelAlternativeFromEnhancedSerial(nullptr, 0, &alt));

  char name[32] = {};
  EXPECT_EQ(0, GetDeviceNameByEnhancedSerialNumber("ALT01000000", name, sizeof(name)));
  EXPECT_STREQ("AltOfTwenty", name);
  // The last argument allows a match on three letters, so "ALXZZ" reaches the row ALX03.
  EXPECT_EQ(0, GetDeviceNameByEnhancedSerialNumber("ALXZZ000000", name, sizeof(name), 3));
  EXPECT_STREQ("AltThree", name);
  // Known only to the product table: not named here.
  EXPECT_EQ(1, GetDeviceNameByEnhancedSerialNumber("ABCDE1234567", name, sizeof(name)));
  EXPECT_EQ(2, GetDeviceNameByEnhancedSerialNumber(nullptr, name, sizeof(name)));
  EXPECT_EQ(2, GetDeviceNameByEnhancedSerialNumber("ALT01", nullptr, 4));
}

// Each model covers one edge: elements in another order plus an unknown one, an over-long name
// followed by a usable model with the same sne, an empty sne that must not match every serial, and
// a long name that still fits.
const char kDevAlt[] =
    "<?xml version=\"1.0\"?>\n"
    "<product_alternatives>\n"
    "  <comment>not a model</comment>\n"
    "  <model><name>NameBeforeSne</name><sne>DVA01</sne>"
    "<pdb_prod_id>300</pdb_prod_id><sensor_id>42</sensor_id><colour>x</colour></model>\n"
    "  <model><sne>DVA02</sne><name>"
    "A name far too long for the sixty-four character buffers of the library callers"
    "</name><pdb_prod_id>301</pdb_prod_id></model>\n"
    "  <model><sne>DVA02</sne><name>SecondChoice</name><pdb_prod_id>302</pdb_prod_id>"
    "<sensor_id>43</sensor_id></model>\n"
    "  <model><sne></sne><name></name><pdb_prod_id>303</pdb_prod_id></model>\n"
    "  <model><sne>DVA03</sne><name>Exactly63_123456789012345678901234567890123456"
    "789012345678</name><pdb_prod_id>304</pdb_prod_id><sensor_id>44</sensor_id></model>\n"
    "</product_alternatives>\n";

TEST_F(Products, DevAltXmlAnswersTheFirstMatchingModel) {
  WriteDevAlt(kDevAlt);
  struct Case {
    const char* sne;
    int32_t code;
    const char* name;
    uint32_t model;
    uint32_t sensor;
  } cases[] = {
      {"DVA01XXXXXXX", 0, "NameBeforeSne", 300, 42},
      {"DVA02XXXXXXX", 0, "SecondChoice", 302, 43},  // the over-long name is refused
      {"DVA03XXXXXXX", 0, "Exactly63_123456789012345678901234567890123456789012345678",
       304, 44},
      {"DVA04XXXXXXX", 1, "", 0, 0},
      {"XXXXXXXXXXXX", 1, "", 0, 0},
  };
  for (const Case& c : cases) {
    char name[kDevAltNameSize];
    // A miss is expected to leave an empty name, so the buffer is cleared before each call.
    std::memset(name, 0, sizeof(name));
    uint32_t model = 0;
    uint32_t sensor = 0;
    EXPECT_EQ(c.code, FindModelAlternativeFromSneInDevAltXml(c.sne, name, &model, &sensor))
        << c.sne;
    EXPECT_STREQ(c.name, name) << c.sne;
    EXPECT_EQ(c.model, model) << c.sne;
    EXPECT_EQ(c.sensor, sensor) << c.sne;
  }
  char name[kDevAltNameSize];
  uint32_t value = 0;
  // Each pointer argument is null in turn, and each alone is enough for code 2.
  EXPECT_EQ(2, FindModelAlternativeFromSneInDevAltXml(nullptr, name, &value, &value));
  EXPECT_EQ(2, FindModelAlternativeFromSneInDevAltXml("DVA01", nullptr, &value, &value));
  EXPECT_EQ(2, FindModelAlternativeFromSneInDevAltXml("DVA01", name, nullptr, &value));
  EXPECT_EQ(2, FindModelAlternativeFromSneInDevAltXml("DVA01", name, &value, nullptr));
}

// The file is asked only after the tables: ABCDE answers 20 from its row, DVA01 answers 300 from
// the XML. A serial found nowhere, or a null one, gives id 0.
TEST_F(Products, DevAltXmlIsTheLastResortOfTheIdLookupsAndNames) {
  WriteDevAlt(kDevAlt);
  EXPECT_EQ(300u, GetModelIDFromAnySn("DVA01XXXXXXX", 1));
  EXPECT_EQ(42u, GetSensorIDFromAnySn("DVA01XXXXXXX", 1));
  EXPECT_EQ(20u, GetModelIDFromAnySn("ABCDE1234567", 1));  // the table first
  EXPECT_EQ(7u, GetSensorIDFromAnySn("ABCDE1234567", 0));
  EXPECT_EQ(0u, GetModelIDFromAnySn("NOPEX1234567", 1));
  EXPECT_EQ(0u, GetModelIDFromAnySn(nullptr, 1));
  EXPECT_EQ(0u, GetSensorIDFromAnySn(nullptr, 1));

  char name[8];
  std::memset(name, '#', sizeof(name));
  EXPECT_EQ(0, GetDeviceNameByEnhancedSerialNumber("DVA01XXXXXXX", name, 4));
  EXPECT_EQ(0, std::memcmp("Name####", name, 8));  // bounded by the buffer
}

TEST_F(Products, UnreadableOrForeignDevAltXmlFindsNothing) {
  char name[kDevAltNameSize];
  uint32_t model = 0;
  uint32_t sensor = 0;
  // No file at all.
  EXPECT_EQ(1, FindModelAlternativeFromSneInDevAltXml("DVA01XXXXXXX", name, &model, &sensor));
  // Another root element.
  WriteDevAlt("<products><model><sne>DVA01</sne><name>N</name></model></products>");
  // The model inside would match, so only the foreign root element can cause the miss.
  EXPECT_EQ(1, FindModelAlternativeFromSneInDevAltXml("DVA01XXXXXXX", name, &model, &sensor));
  // Broken XML.
  WriteDevAlt("<product_alternatives><model><sne>DVA01</sne>");
  // Unclosed elements make the whole file unusable, even though the matching sne was already
  // complete.
  EXPECT_EQ(1, FindModelAlternativeFromSneInDevAltXml("DVA01XXXXXXX", name, &model, &sensor));
  EXPECT_EQ(0u, GetModelIDFromAnySn("DVA01XXXXXXX", 1));
}

// Runs without the fixture, on the library's own tables; a partly filled table fails.
TEST(ProductData, BuiltInTablesAreEmptyOrComplete) {
  const ZtProductTables* built_in = ztBuiltInProductTables();
  EXPECT_TRUE(built_in->product_count == 0 || built_in->product_count == kProductTableRows);
  EXPECT_TRUE(built_in->alternative_count == 0 ||
              built_in->alternative_count == kAltProductTableRows);
}

}  // namespace
