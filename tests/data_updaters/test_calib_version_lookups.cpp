// Camera models and CPU firmware versions against the layout table: which
// record a lookup takes, version texts and ranges, and the texts of the
// failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "data_updaters/CalibDataStructureConverter.h"
#include "tests/data_updaters/calib_converter_support.h"
#include "tests/data_updaters/calib_test_support.h"

namespace calib_version_lookups_test {

namespace {

using calibtest::ThrownText;

// One lookup with its expected outcome. The two byte values count only when found is true; in the
// rows that find nothing, the zeros are placeholders that are never compared.
struct CpuCase {
  const char* model;
  const char* firmware;
  bool found;
  uint8_t structure;
  uint8_t defaults;
};

// Each row gets a fresh converter, so no model, firmware or version pair carries over from one row
// to the next.
TEST(CalibVersionLookups, FindVersionsForCpuTakesTheLastQualifyingRecord) {
  const CpuCase cases[] = {
      // Records 4 (2,0) and 5 (2,1) cover the same firmware: the later wins.
      {"TestCam02", "02.00", true, 2, 1},
      {"TestCam02", "2.0", true, 2, 1},
      {"TestCam01", "01.35", true, 1, 0},
      {"TestCam01", "01.50", true, 2, 0},  // range start
      {"TestCam01", "01.70", true, 2, 0},  // range end
      {"TestCam01", "01.85", true, 2, 0},
      {"TestCam01", "02.00", true, 3, 0},
      {"TestCam01", "01.45", false, 0, 0},  // between two ranges
      {"TestCam01", "01.71", false, 0, 0},
      {"TestCam03", "01.80", true, 2, 0},
      {"TestCam03", "2", true, 2, 1},  // "2" reads as 2.0
      // Three camera-line records over 01.02 to 03.99: the last one.
      {"KVLINE1-ALPHA", "03.99", true, 2, 3},
      {"KVLINE1-ALPHA", "01.02", true, 2, 3},
      {"KVLINE1-ALPHA", "04.00", false, 0, 0},
      {"KVLINE1-ALPHA", "01.01", false, 0, 0},
      {"KVLINE1 xx BETA", "3.9", true, 2, 3},
      {"TestCam09", "02.00", false, 0, 0},
  };
  for (const CpuCase& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.firmware);
    CalibDataStructureConverter converter;
    // SetCameraModel throws for a name that no pattern matches. Such a row therefore runs the
    // lookup with no model set and expects a plain false, not an exception.
    if (CalibDataStructureConverter::FindDefinitionByModel(c.model)) converter.SetCameraModel(c.model);
    // 0xEE appears in no row as an expected version, so it shows whether the lookup wrote its
    // outputs.
    uint8_t structure = 0xEE;
    uint8_t defaults = 0xEE;
    EXPECT_EQ(converter.FindVersionsForCpu(c.firmware, structure, defaults), c.found);
    // On a miss both outputs must keep what the caller put there; on a hit both are written.
    EXPECT_EQ(structure, c.found ? c.structure : 0xEE);
    EXPECT_EQ(defaults, c.found ? c.defaults : 0xEE);
  }
}

// Follows the stored firmware text and the version pair through a success, a failure and a change
// of the prepared version, all on one converter, so the order of the steps matters.
TEST(CalibVersionLookups, SetCurrentFirmwareVersionSelectsThePair) {
  CalibDataStructureConverter c;
  c.SetCameraModel("TestCam02");
  // Setting the firmware also runs the lookup. Two records of TestCam02 cover 2.0, with the pairs
  // (2,0) and (2,1), and the later one fills both fields.
  c.SetCurrentFirmwareVersion("02.00");
  EXPECT_EQ(c.eeprom_version, 2);
  EXPECT_EQ(c.mode_defaults_version, 1);
  EXPECT_EQ(c.GetEepromDataStructVersionForCurrentCpu(), 2);
  EXPECT_EQ(c.GetCameraModeDefaultsVersionForCurrentCpu(), 1);

  // A version no layout covers fails and stays stored; the pair stays.
  EXPECT_EQ(ThrownText([&] { c.SetCurrentFirmwareVersion("02.01"); }),
            "GetEepromDataStructVersionForCurrentCpu - Missing EEPROM data structure definition "
            "(TestCam02 and current CPU firmware 02.01)");
  // The text is stored before the lookup fails, so after the throw the converter holds firmware
  // 02.01 beside the pair found for 02.00. A caller that catches the error cannot assume that the
  // two belong together.
  EXPECT_STREQ(c.CurrentFirmwareVersion(), "02.01");
  EXPECT_EQ(c.eeprom_version, 2);
  EXPECT_EQ(c.mode_defaults_version, 1);
  // The getter looks the pair up again from the stored text instead of returning the field, so it
  // throws although mode_defaults_version still holds 1.
  EXPECT_EQ(ThrownText([&] { c.GetCameraModeDefaultsVersionForCurrentCpu(); }),
            "GetCameraModeDefaultsVersionForCurrentCpu - Missing EEPROM data structure definition "
            "(TestCam02 and current CPU firmware 02.01)");

  // The prepared version is only stored.
  c.SetPreparedFirmwareVersion("09.99");
  EXPECT_STREQ(c.PreparedFirmwareVersion(), "09.99");
  EXPECT_EQ(c.eeprom_version, 2);
}

// The queries check the model first and the current firmware second. With neither set the error
// names the model, and only after SetCameraModel does the missing firmware show.
TEST(CalibVersionLookups, SupportQueriesNeedTheirMembersInOrder) {
  CalibDataStructureConverter c;
  EXPECT_EQ(ThrownText([&] { c.IsCpuFirmwareVersionSupported("02.00"); }),
            "IsCpuFirmwareVersionSupported - Model name is not defined");
  EXPECT_EQ(ThrownText([&] { c.IsEEPROMStructModeDefaultsVersionSupported(2, 0); }),
            "IsEEPROMStructModeDefaultsVersionSupported - Model name is not defined");
  EXPECT_EQ(ThrownText([&] { c.GetEepromDataStructVersionForCurrentCpu(); }),
            "GetEepromDataStructVersionForCurrentCpu - Model name is not defined");
  EXPECT_EQ(ThrownText([&] { c.GetCameraModeDefaultsVersionForCurrentCpu(); }),
            "GetCameraModeDefaultsVersionForCurrentCpu - Model name is not defined");
  c.SetCameraModel("TestCam01");
  // The same call as before the model was set now gets one check further. The pair (2,0) plays no
  // part yet, because the missing firmware is reported first.
  EXPECT_EQ(ThrownText([&] { c.IsEEPROMStructModeDefaultsVersionSupported(2, 0); }),
            "IsEEPROMStructModeDefaultsVersionSupported - Current firmware version is not defined");
  EXPECT_EQ(ThrownText([&] { c.GetEepromDataStructVersionForCurrentCpu(); }),
            "GetEepromDataStructVersionForCurrentCpu - Current firmware version is not defined");
  EXPECT_EQ(ThrownText([&] { c.GetCameraModeDefaultsVersionForCurrentCpu(); }),
            "GetCameraModeDefaultsVersionForCurrentCpu - Current firmware version is not defined");

  // Firmware support needs only the model.
  EXPECT_TRUE(c.IsCpuFirmwareVersionSupported("01.30"));
  EXPECT_TRUE(c.IsCpuFirmwareVersionSupported("1.85"));
  EXPECT_FALSE(c.IsCpuFirmwareVersionSupported("1.9"));  // 1.09
  EXPECT_FALSE(c.IsCpuFirmwareVersionSupported("01.45"));
  EXPECT_FALSE(c.IsCpuFirmwareVersionSupported("02.01"));
  // The model is set, so the null gets as far as the range check, and the error carries that
  // method's name instead of the name of the query.
  EXPECT_EQ(ThrownText([&] { c.IsCpuFirmwareVersionSupported(nullptr); }),
            "IsVersionInRange ERROR - Invalid current version string");

  // A pair counts only in a layout whose range holds the current firmware.
  c.SetCurrentFirmwareVersion("01.60");
  // 01.60 lies in the TestCam01 range from 01.50 to 01.70, whose pair is (2,0). The pairs (1,0)
  // and (3,0) exist for this model too, but for firmware such as 01.35 and 02.00, so they are
  // refused here.
  EXPECT_TRUE(c.IsEEPROMStructModeDefaultsVersionSupported(2, 0));
  EXPECT_FALSE(c.IsEEPROMStructModeDefaultsVersionSupported(1, 0));
  EXPECT_FALSE(c.IsEEPROMStructModeDefaultsVersionSupported(3, 0));
  c.SetCameraModel("TestCam02");
  c.SetCurrentFirmwareVersion("02.00");
  // Both overlapping records count for this query, so (2,0) is supported as well, although the
  // version lookup returns only (2,1) for the same firmware.
  EXPECT_TRUE(c.IsEEPROMStructModeDefaultsVersionSupported(2, 0));
  EXPECT_TRUE(c.IsEEPROMStructModeDefaultsVersionSupported(2, 1));
  EXPECT_FALSE(c.IsEEPROMStructModeDefaultsVersionSupported(2, 2));
}

// A pattern must match from the first character and in the same letter case, while text after the
// match is free. "TestCam01 rev B" is therefore known, but a leading blank or X makes a name
// unknown.
TEST(CalibModelSelection, PatternsAnchorAtTheStartOfTheName) {
  struct Case {
    const char* name;
    bool known;
  };
  const Case cases[] = {
      {"TestCam01", true},           {"TestCam01 rev B", true},  {"TestCam03", true},
      {"XTestCam01", false},         {" TestCam01", false},      {"testcam01", false},
      {"TestCam0", false},           {"KVLINE1 ALPHA", true},    {"KVLINE1-07-BETA-2", true},
      {"KVLINE1 GAMMA", false},      {"X KVLINE1 ALPHA", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalibDataStructureConverter::FindDefinitionByModel(c.name), c.known);
    EXPECT_EQ(CalibDataStructureConverter::IsCameraModelSupported(c.name), c.known);
  }
  // A null name is simply not found here, whereas SetCameraModel throws for it.
  EXPECT_FALSE(CalibDataStructureConverter::FindDefinitionByModel(nullptr));
}

TEST(CalibModelSelection, SetCameraModelRefusesUnknownAndNullNamesAndKeepsTheModel) {
  CalibDataStructureConverter c;
  EXPECT_EQ(ThrownText([&] { c.SetCameraModel(nullptr); }), "SetCameraModel - Model name is null");
  c.SetCameraModel("TestCam01 rev B");
  EXPECT_STREQ(c.ModelName(), "TestCam01 rev B");
  EXPECT_EQ(ThrownText([&] { c.SetCameraModel("Nope 7"); }),
            "SetCameraModel - Unknown camera model (Nope 7)");
  EXPECT_EQ(ThrownText([&] { c.SetCameraModel("XTestCam01"); }),
            "SetCameraModel - Unknown camera model (XTestCam01)");
  // Both refusals above came before the stored name was touched, so a caller that catches the
  // error still works with the earlier model.
  EXPECT_STREQ(c.ModelName(), "TestCam01 rev B");
  // A shorter name leaves nothing of the longer one behind.
  c.SetCameraModel("TestCam02");
  EXPECT_STREQ(c.ModelName(), "TestCam02");
  // Looks one place behind the terminator, at index 10, where "TestCam01 rev B" had its 'r'.
  // Copying only the new name and its terminator would leave that letter in the buffer.
  EXPECT_EQ(c.ModelName()[std::strlen("TestCam02") + 1], '\0');
}

TEST(CalibModelSelection, TextsOfFourThousandNinetySixCharactersAreRefusedNotCut) {
  CalibDataStructureConverter c;
  c.SetCameraModel("TestCam01");
  c.SetCurrentFirmwareVersion("01.80");
  c.SetPreparedFirmwareVersion("01.80");

  // "TestCam01" has 9 characters, so 4086 more make 4095, the longest text accepted. The name
  // still selects the model because only its start is matched.
  const std::string longest_model = "TestCam01" + std::string(4095 - 9, 'x');
  c.SetCameraModel(longest_model.c_str());
  EXPECT_EQ(std::string(c.ModelName()), longest_model);
  const std::string too_long_model = longest_model + "y";
  EXPECT_EQ(ThrownText([&] { c.SetCameraModel(too_long_model.c_str()); }),
            "SetCameraModel - Model name is too long (4096 characters, at most 4095)");
  EXPECT_EQ(std::string(c.ModelName()), longest_model);

  // "01.80" followed by blanks still reads as 1.80.
  const std::string longest_version = "01.80" + std::string(4095 - 5, ' ');
  // The 5 characters of "01.80" and 4090 blanks make 4095. If the blanks spoiled the reading, the
  // lookup would find no layout and this call would throw.
  c.SetCurrentFirmwareVersion(longest_version.c_str());
  EXPECT_EQ(std::string(c.CurrentFirmwareVersion()), longest_version);
  EXPECT_EQ(c.eeprom_version, 2);
  c.SetPreparedFirmwareVersion(longest_version.c_str());
  EXPECT_EQ(std::string(c.PreparedFirmwareVersion()), longest_version);

  const std::string too_long_version = longest_version + " ";
  // Moves to a version whose structure is 1. Had the overlong text been cut and used, it would
  // read as 1.80 and set the structure to 2, which the checks below would show.
  c.SetCurrentFirmwareVersion("01.35");
  c.SetPreparedFirmwareVersion("01.35");
  // The length is checked before anything is stored, so 01.35 remains. This differs from a version
  // of valid length that no layout covers, which is stored and then reported.
  EXPECT_EQ(ThrownText([&] { c.SetCurrentFirmwareVersion(too_long_version.c_str()); }),
            "SetCurrentFirmwareVersion - Version is too long (4096 characters, at most 4095)");
  EXPECT_EQ(ThrownText([&] { c.SetPreparedFirmwareVersion(too_long_version.c_str()); }),
            "SetPreparedFirmwareVersion - Version is too long (4096 characters, at most 4095)");
  EXPECT_STREQ(c.CurrentFirmwareVersion(), "01.35");
  EXPECT_STREQ(c.PreparedFirmwareVersion(), "01.35");
  EXPECT_EQ(c.eeprom_version, 1);

  EXPECT_EQ(ThrownText([&] { c.SetCurrentFirmwareVersion(nullptr); }),
            "SetCurrentFirmwareVersion - Version is null");
  EXPECT_EQ(ThrownText([&] { c.SetPreparedFirmwareVersion(nullptr); }),
            "SetPreparedFirmwareVersion - Version is null");
}

// Parsing never fails for these texts: a part that cannot be read counts as 0, and whatever
// follows the minor number is ignored.
TEST(CalibVersionValues, ReadLikeTwoDecimalNumbersJoinedByAPoint) {
  struct Case {
    const char* text;
    int32_t major;
    int32_t minor;
  };
  // In "x.5" the unreadable major part ends the reading, so the minor stays 0 too. "5,2" stops at
  // the comma and gives 5.0. A major number too large for 32 bits is held at INT32_MAX, and the
  // minor behind it is still read.
  const Case cases[] = {
      {"03.11", 3, 11}, {"4", 4, 0},      {"03.09", 3, 9}, {"3.9", 3, 9},   {"", 0, 0},
      {"3.x", 3, 0},    {"x.5", 0, 0},    {"-1.5", -1, 5}, {"2.1.7", 2, 1}, {"10.0x3", 10, 0},
      {"5,2", 5, 0},    {"99999999999.1", INT32_MAX, 1},
  };
  for (const Case& c : cases) {
    const CalibVersion v = CalibVersion::FromString(c.text);
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
  }
}

TEST(CalibVersionValues, CompareMajorFirst) {
  auto v = [](const char* text) { return CalibVersion::FromString(text); };
  EXPECT_TRUE(v("03.11") < v("3.12"));
  EXPECT_TRUE(v("03.11") < v("04.00"));
  EXPECT_TRUE(v("03.99") < v("4"));
  // The major number decides alone when it differs: 2.50 is below 3.1 although 50 is greater than
  // 1.
  EXPECT_TRUE(v("2.50") < v("3.1"));
  // Equality is shown by neither comparison holding: "4" and "04.00" both read as 4.0.
  EXPECT_FALSE(v("4") < v("04.00"));
  EXPECT_FALSE(v("4") > v("04.00"));
  // The minor part is a whole number, not a decimal fraction, so "03.9" and "3.09" both have minor
  // 9.
  EXPECT_FALSE(v("03.9") < v("3.09"));
  EXPECT_FALSE(v("03.9") > v("3.09"));
  EXPECT_TRUE(v("04.00") > v("03.99"));
  EXPECT_TRUE(v("3.1") > v("2.50"));
}

TEST(CalibVersionValues, RangesIncludeBothEnds) {
  struct Case {
    const char* version;
    const char* minimum;
    const char* maximum;
    bool in;
  };
  // The range from 03.09 to 03.09 holds exactly one version, and "3.9" hits it. "2" reads as 2.0
  // and so lies between 1.2 and 3.99.
  const Case cases[] = {
      {"03.99", "01.02", "03.99", true}, {"04.00", "01.02", "03.99", false},
      {"01.02", "01.02", "03.99", true}, {"01.01", "01.02", "03.99", false},
      {"3.9", "03.09", "03.09", true},   {"04.00", "03.11", "03.99", false},
      {"03.10", "03.11", "03.99", false}, {"2", "01.02", "03.99", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalibDataStructureConverter::IsVersionInRange(c.version, c.minimum, c.maximum), c.in)
        << c.version << " in " << c.minimum << " to " << c.maximum;
  }
  // The arguments are checked from left to right. Each of the three calls supplies one more valid
  // text, so that the next check is the one that throws.
  EXPECT_EQ(ThrownText([] { CalibDataStructureConverter::IsVersionInRange(nullptr, nullptr, nullptr); }),
            "IsVersionInRange ERROR - Invalid current version string");
  EXPECT_EQ(ThrownText([] { CalibDataStructureConverter::IsVersionInRange("1.0", nullptr, nullptr); }),
            "IsVersionInRange ERROR - ThrowCDSError invalid version from string");
  EXPECT_EQ(ThrownText([] { CalibDataStructureConverter::IsVersionInRange("1.0", "1.0", nullptr); }),
            "IsVersionInRange ERROR - Invalid version to string");
}

// Stricter than CalibVersion::FromString, which takes "2" as 2.0 and "2.1.7" as 2.1; here one or
// three pieces are refused.
TEST(CalibVersionValues, SplitVersionStringNeedsExactlyTwoPieces) {
  struct Case {
    const char* text;
    bool ok;
    uint8_t major;
    uint8_t minor;
  };
  // Empty pieces are dropped before counting, so "2..1" and ".2.1." still have two, while ".5" has
  // only one. Each number is cut to a byte: 258 becomes 258 - 256 = 2. A piece without digits
  // gives 0.
  const Case cases[] = {
      {"02.05", true, 2, 5}, {"2.1", true, 2, 1},     {"2..1", true, 2, 1},  {".2.1.", true, 2, 1},
      {"a.b", true, 0, 0},   {"258.7", true, 2, 7},   {"2.1x", true, 2, 1},  {"2", false, 0, 0},
      {"1.2.3", false, 0, 0}, {"", false, 0, 0},      {"...", false, 0, 0},  {".5", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // As in the firmware lookup, 0xEE shows that a refused text leaves both outputs unwritten.
    uint8_t major = 0xEE;
    uint8_t minor = 0xEE;
    const std::string thrown =
        ThrownText([&] { CalibDataStructureConverter::SplitVersionString(c.text, &major, &minor); });
    // ThrownText gives an empty text when nothing was thrown, which is how the accepted rows are
    // recognised.
    if (c.ok) {
      EXPECT_EQ(thrown, "");
      EXPECT_EQ(major, c.major);
      EXPECT_EQ(minor, c.minor);
    } else {
      // An empty detail adds no parentheses.
      const std::string detail = c.text[0] != '\0' ? std::string(" (") + c.text + ")" : "";
      EXPECT_EQ(thrown,
                "SetCameraDataVersion - Version string does not contain major/minor definition" + detail);
      EXPECT_EQ(major, 0xEE);
      EXPECT_EQ(minor, 0xEE);
    }
  }
  // Serves only as a valid major pointer in the last call, so that the check of the minor pointer
  // is reached.
  uint8_t byte = 0;
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::SplitVersionString(nullptr, nullptr, nullptr); }),
            "SplitVersionString ERROR - Invalid version string");
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::SplitVersionString("2.1", nullptr, nullptr); }),
            "SplitVersionString ERROR - Invalid major version pointer");
  EXPECT_EQ(ThrownText([&] { CalibDataStructureConverter::SplitVersionString("2.1", &byte, nullptr); }),
            "SplitVersionString ERROR - Invalid minor version pointer");
}

}  // namespace

}  // namespace calib_version_lookups_test
