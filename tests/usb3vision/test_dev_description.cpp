// The register list from the device description: which features become
// entries, their keys, types, addresses, limits and enumeration entries, the
// order of the query kinds, lookups by register name, and descriptions that
// do not load.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/usb3vision/u3v_test_common.h"
#include "usb3vision/U3V_ConsumerRegisterList.h"
#include "usb3vision/U3V_DevDescription.h"

namespace dev_description_test {

namespace {

using u3vtest::Fixture;
using u3vtest::kOk;

// The status the tests expect for each refusal here: text that does not parse, a feature whose
// register cannot be resolved, and an entry that cannot be created. Since the number is the same,
// tests that must tell the reasons apart look at the log text.
constexpr uint32_t kDescriptionError = 0x4011;

// The group text goes in as it is, without escaping. A case can therefore close the Group itself,
// put a feature between the two halves and open a second Group, which is how a feature is placed
// outside any Group.
std::string Doc(const std::string& group) {
  return "<?xml version=\"1.0\"?>\n<RegisterDescription ModelName=\"T\">\n<Group Comment=\"G\">\n" +
         group + "\n</Group>\n</RegisterDescription>\n";
}

// The name is not escaped, so a caller whose name holds double quotes must write &quot; to keep
// the attribute whole; an apostrophe can stand as it is. The kind names both the start and the end
// tag, so the same helper writes FloatReg and StringReg elements.
std::string IntReg(const std::string& name, uint32_t address, uint32_t length,
                   const char* kind = "IntReg") {
  std::ostringstream out;
  // std::hex stays set on the stream, so std::dec has to come before the length. Without it a
  // length of 64 would be written as 40 and read back as decimal 40.
  out << "<" << kind << " Name=\"" << name << "\"><Address>0x" << std::hex << address
      << "</Address><Length>" << std::dec << length << "</Length></" << kind << ">\n";
  return out.str();
}

// Adds the description to a fresh list and keeps what was logged.
struct Loaded {
  U3V_ConsumerRegisterList list;
  // Starts at a value other than kDescriptionError, so a refusal case passes only if the call has
  // really stored its result.
  uint32_t status = 0xFFFFFFFF;
  std::string log;

  explicit Loaded(const std::string& text) {
    // Trace level 2 is enough for the warnings and errors that the cases search for. LoggedAt puts
    // the former level back, so the level does not carry over to the next test.
    log = kvtest::LoggedAt(
        2, [&] { status = list.AddAll_Registers_From_DevDescription_XML(text.c_str()); });
  }
  // Gives nullptr when nothing matches. The list also matches the address of an entry's settable
  // register, so a hit does not prove that the key is the entry's own.
  Reg* Find(uint64_t key) { return list.FindRegisterQuiet(key); }
};

// ---------------------------------------------------------------- the cases

struct DescriptionCase {
  const char* what;
  // Elements to stand inside the Group; the test passes them through Doc, so a case holds no XML
  // header or root element.
  std::string group;
  uint32_t status;
  // Returns void because the ASSERT macros used inside need a void function. A failed ASSERT
  // leaves just this check, not the test that called it.
  std::function<void(Loaded&)> check;
};

// The value of an entry equals its index: Entries(100) gives E0 to E99 with the values 0 to 99, so
// reading the last entry back shows that none was lost on the way.
std::string Entries(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += "<EnumEntry Name=\"E" + std::to_string(i) + "\"><Value>" + std::to_string(i) +
           "</Value></EnumEntry>";
  }
  return out;
}

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// DescriptionCase. Without it a failing case would be shown as raw bytes instead of its
// description.
void PrintTo(const DescriptionCase& c, std::ostream* out) { *out << c.what; }

class DescriptionCases : public ::testing::TestWithParam<DescriptionCase> {};

// The parameter's group becomes a whole document, is loaded into a list of its own and is then
// examined by the case's check. No entries pass from one case to the next.
TEST_P(DescriptionCases, GiveTheirEntries) {
  const DescriptionCase& c = GetParam();
  Loaded loaded(Doc(c.group));
  // EXPECT and not ASSERT: the check still runs after a wrong status, and its failures help to
  // show how far the call came.
  EXPECT_EQ(c.status, loaded.status) << loaded.log;
  c.check(loaded);
}

const DescriptionCase kDescriptionCases[] = {
    {"width with a constant minimum and a maximum register",
     "<Integer Name=\"Width\"><pValue>WidthReg</pValue><Min>16</Min><pMax>WidthMaxReg</pMax>"
     "</Integer>" +
         IntReg("WidthReg", 0x1000, 4) + IntReg("WidthMaxReg", 0x1008, 4),
     kOk,
     [](Loaded& l) {
       // The group holds three elements but gives one entry: WidthReg and WidthMaxReg are looked
       // up for the feature and do not become entries themselves.
       ASSERT_EQ(1, l.list.Count());
       Reg* reg = l.list.Entry(0);
       // The literal pins the number behind the identifier, so a changed constant is noticed even
       // if the list and the header change together.
       EXPECT_EQ(0x200210u, reg->key);
       EXPECT_EQ(uint64_t{FGenTL_FID_Width}, reg->key);
       EXPECT_EQ(U3V_REG_TYPE_INT32, reg->type);
       EXPECT_EQ(0x1000u, reg->address);
       EXPECT_EQ(4u, reg->length);
       // Each limit is either a constant or an address. The minimum given as 16 leaves min_address
       // at 0, the maximum given by register fills max_address, and the missing increment reads as
       // the constant 1.
       EXPECT_EQ(16u, reg->min_const);
       EXPECT_EQ(0u, reg->min_address);
       EXPECT_EQ(0x1008u, reg->max_address);
       EXPECT_EQ(0u, reg->inc_address);
       EXPECT_EQ(1u, reg->inc_const);
       EXPECT_EQ("Width", reg->name);
     }},
    {"a 64-bit timestamp register", "<Integer Name=\"TimeStamp\"><pValue>TS</pValue></Integer>" +
                                        IntReg("TS", 0x2000, 8),
     kOk,
     [](Loaded& l) {
       Reg* reg = l.Find(FGenTL_FID_TimeStamp);
       ASSERT_NE(nullptr, reg);
       EXPECT_EQ(U3V_REG_TYPE_INT64, reg->type);
       EXPECT_EQ(8u, reg->length);
     }},
    {"a 4-byte register makes a table 64-bit feature 32-bit",
     "<Integer Name=\"DeviceLinkThroughputLimit\"><pValue>L</pValue></Integer>" +
         IntReg("L", 0x2000, 4),
     kOk,
     [](Loaded& l) {
       Reg* reg = l.Find(FGenTL_FID_DeviceLinkThroughputLimit);
       ASSERT_NE(nullptr, reg);
       EXPECT_EQ(U3V_REG_TYPE_INT32, reg->type);
       EXPECT_EQ(4u, reg->length);
     }},
    {"an integer of another length keeps the table's type, with a warning",
     "<Integer Name=\"TimeStamp\"><pValue>TS</pValue></Integer>" + IntReg("TS", 0x2000, 2), kOk,
     [](Loaded& l) {
       Reg* reg = l.Find(FGenTL_FID_TimeStamp);
       ASSERT_NE(nullptr, reg);
       EXPECT_EQ(U3V_REG_TYPE_INT64, reg->type);
       // The entry gets length 4, neither the register's 2 nor the 8 that a 64-bit register gives.
       // The 2 shows up in the warning.
       EXPECT_EQ(4u, reg->length);
       // The text is matched letter for letter as it is logged, its spelling included.
       EXPECT_NE(std::string::npos, l.log.find("register 'TimeStamp' unsuported length:2"))
           << l.log;
     }},
    {"an unknown feature adds nothing",
     "<Integer Name=\"VendorGadget\"><pValue>G</pValue></Integer>" + IntReg("G", 0x2000, 4), kOk,
     [](Loaded& l) { EXPECT_EQ(0, l.list.Count()); }},
    {"hexadecimal and decimal enumeration values",
     "<Enumeration Name=\"PixelFormat\"><EnumEntry Name=\"Hex\"><Value>0x10</Value></EnumEntry>"
     "<EnumEntry Name=\"Dec\"><Value>16</Value></EnumEntry><pValue>P</pValue></Enumeration>" +
         IntReg("P", 0x3000, 4),
     kOk,
     [](Loaded& l) {
       Reg* reg = l.Find(FGenTL_FID_PixelFormat);
       ASSERT_NE(nullptr, reg);
       EXPECT_EQ(U3V_REG_TYPE_ENUM, reg->type);
       EXPECT_EQ(2, reg->enum_count);
       EXPECT_EQ(16u, reg->GetEnumValue("Hex"));
       EXPECT_EQ(16u, reg->GetEnumValue("Dec"));
       EXPECT_EQ(0x3000u, reg->address);
     }},
    {"an entry without a value ends the entries",
     "<Enumeration Name=\"TriggerMode\"><EnumEntry Name=\"Off\"><Value>0</Value></EnumEntry>"
     "<EnumEntry Name=\"Broken\"/><EnumEntry Name=\"On\"><Value>1</Value></EnumEntry>"
     "</Enumeration>",
     kOk,
     [](Loaded& l) {
       Reg* reg = l.Find(FGenTL_FID_TriggerMode);
       ASSERT_NE(nullptr, reg);
       // Entries are taken in document order until Broken: Off is counted, On is lost although it
       // is complete, and the call still reports success.
       EXPECT_EQ(1, reg->enum_count);
       EXPECT_TRUE(reg->IsEnumEntryName("Off"));
       EXPECT_FALSE(reg->IsEnumEntryName("On"));
       EXPECT_EQ(0u, reg->address);
     }},
    {"100 enumeration entries are kept",
     "<Enumeration Name=\"TriggerSource\">" + Entries(100) + "</Enumeration>", kOk,
     [](Loaded& l) {
       Reg* reg = l.Find(FGenTL_FID_TriggerSource);
       ASSERT_NE(nullptr, reg);
       EXPECT_EQ(100, reg->enum_count);
       EXPECT_EQ(99u, reg->GetEnumValue("E99"));
     }},
    {"101 enumeration entries are refused",
     "<Enumeration Name=\"TriggerSource\">" + Entries(101) + "</Enumeration>" +
         "<Enumeration Name=\"TriggerMode\"><EnumEntry Name=\"Off\"><Value>0</Value></EnumEntry>"
         "</Enumeration>",
     kDescriptionError,
     [](Loaded& l) {
       // Here the log holds a backslash and the letter n as two characters before the closing
       // quote. The test of the full list expects the same words with the quote closed first and a
       // real line break after it, so the two strings are not interchangeable.
       EXPECT_NE(std::string::npos,
                 l.log.find("U3V_Consumer Error:\"Error creating new consumer register\\n\""))
           << l.log;
       // The entry made so far stays; the call stopped before the next feature.
       EXPECT_EQ(1, l.list.Count());
       EXPECT_EQ(nullptr, l.Find(FGenTL_FID_TriggerMode));
     }},
    {"a pValue that names no register",
     "<Integer Name=\"Height\"><pValue>Nowhere</pValue></Integer>" + IntReg("Elsewhere", 0x10, 4),
     kDescriptionError,
     [](Loaded& l) {
       const size_t warning = l.log.find(
           "U3V_Consumer Warning: GetGenAPIRegisterInfo register address or length not found "
           "(name:'Nowhere')");
       const size_t error = l.log.find(
           "AddAll_Registers_From_DevDescription_XML - Error getting address of register Height");
       // Both positions must be asserted before they are compared: npos is the largest size_t, so
       // a missing error would otherwise satisfy the comparison below.
       ASSERT_NE(std::string::npos, warning) << l.log;
       ASSERT_NE(std::string::npos, error) << l.log;
       // The register lookup warns first, naming the register, and the caller then reports the
       // feature that needed it.
       EXPECT_LT(warning, error);
     }},
    {"a register without a length is no register",
     "<Integer Name=\"Height\"><pValue>H</pValue></Integer>"
     "<IntReg Name=\"H\"><Address>0x10</Address></IntReg>",
     kDescriptionError, [](Loaded&) {}},
    {"a register whose name holds a quote is found exactly",
     "<Integer Name=\"Height\"><pValue>Cam's height</pValue></Integer>" +
         IntReg("Cam", 0x1111, 4) + IntReg("Cam's height", 0x2222, 4) +
         IntReg("Cam's height2", 0x3333, 4),
     kOk,
     [](Loaded& l) {
       Reg* reg = l.Find(FGenTL_FID_Height);
       ASSERT_NE(nullptr, reg);
       // The address tells which register was taken: 0x1111 would mean the name was cut at the
       // apostrophe, 0x3333 that a longer name matched by its beginning.
       EXPECT_EQ(0x2222u, reg->address);
     }},
    {"a name built to widen the query finds only its own register",
     "<Integer Name=\"Height\"><pValue>x' or @Name='Decoy</pValue></Integer>" +
         IntReg("Decoy", 0x1111, 4),
     kDescriptionError,
     [](Loaded& l) {
       // Pasted between single quotes into an XPath condition, this name would also select Decoy
       // and the call would succeed with address 0x1111. The case expects a refusal, no XPath
       // error and the whole name in the warning.
       EXPECT_EQ(std::string::npos, l.log.find("XPath")) << l.log;
       EXPECT_NE(std::string::npos, l.log.find("(name:'x' or @Name='Decoy')")) << l.log;
     }},
    {"double quotes in a register name",
     "<Integer Name=\"Height\"><pValue>say \"hi\"</pValue></Integer>" +
         IntReg("say &quot;hi&quot;", 0x4444, 4) + IntReg("say", 0x1111, 4),
     kOk,
     [](Loaded& l) {
       Reg* reg = l.Find(FGenTL_FID_Height);
       ASSERT_NE(nullptr, reg);
       // The bare quotes in the pValue text and the &quot; in the attribute parse to the same
       // characters, so the names match. Address 0x1111 would mean the name was cut at the first
       // quote.
       EXPECT_EQ(0x4444u, reg->address);
     }},
    {"float limits and the settable register found by name",
     "<Float Name=\"ExposureTime\"><pValue>E</pValue><pMin>EMin</pMin><pMax>EMax</pMax>"
     "<Inc>0x10</Inc></Float>" +
         IntReg("E", 0x200340, 4, "FloatReg") + IntReg("EMin", 0x200344, 4, "FloatReg") +
         IntReg("EMax", 0x200348, 4, "FloatReg") +
         IntReg("ExposureTimeSettableReg", 0x20034E, 4, "FloatReg"),
     kOk,
     [](Loaded& l) {
       Reg* reg = l.Find(FGenTL_FID_ExposureTime);
       ASSERT_NE(nullptr, reg);
       EXPECT_EQ(U3V_REG_TYPE_FLOAT, reg->type);
       EXPECT_EQ(4u, reg->length);
       EXPECT_EQ(0x200344u, reg->min_address);
       EXPECT_EQ(0x200348u, reg->max_address);
       EXPECT_EQ(16u, reg->inc_const);
       // Nothing in the feature refers to this register; it is found by the feature's name
       // followed by SettableReg. The offset 14 used below is 0xE, the distance from 0x200340 to
       // 0x20034E.
       EXPECT_EQ(0x20034Eu, reg->settable_address);
       // The list finds the entry by its settable register's address.
       EXPECT_EQ(reg, l.list.FindRegisterQuiet(FGenTL_FID_ExposureTime + 14));
     }},
    {"a Settable constant wins over the settable register",
     "<Integer Name=\"OffsetX\"><pValue>O</pValue><Settable>0</Settable></Integer>" +
         IntReg("O", 0x200280, 4) + IntReg("OffsetXSettableReg", 0x20028E, 4),
     kOk,
     [](Loaded& l) {
       Reg* reg = l.Find(FGenTL_FID_OffsetX);
       ASSERT_NE(nullptr, reg);
       // With the constant present, OffsetXSettableReg is not recorded although the document
       // contains it.
       EXPECT_EQ(0u, reg->settable_const);
       EXPECT_EQ(0u, reg->settable_address);
     }},
    {"an enumeration's settable register",
     "<Enumeration Name=\"PixelFormat\"><EnumEntry Name=\"Mono8\"><Value>0x01080001</Value>"
     "</EnumEntry><pValue>P</pValue></Enumeration>" +
         IntReg("P", 0x200230, 4) + IntReg("PixelFormatSettableReg", 0x20023E, 4),
     kOk,
     [](Loaded& l) {
       Reg* reg = l.Find(FGenTL_FID_PixelFormat);
       ASSERT_NE(nullptr, reg);
       EXPECT_EQ(0x01080001u, reg->GetEnumValue("Mono8"));
       EXPECT_EQ(0x20023Eu, reg->settable_address);
     }},
    {"a string takes its register's length; commands and strings get no limits",
     "<String Name=\"DeviceModelName\"><pValue>S</pValue></String>"
     "<Command Name=\"AcquisitionStart\"><pValue>C</pValue><Min>5</Min></Command>" +
         IntReg("S", 0x200090, 64, "StringReg") + IntReg("C", 0x200310, 4) +
         IntReg("DeviceModelNameSettableReg", 0x20009E, 4),
     kOk,
     [](Loaded& l) {
       Reg* name = l.Find(FGenTL_FID_DeviceModelName);
       Reg* start = l.Find(FGenTL_FID_AcquisitionStart);
       ASSERT_NE(nullptr, name);
       ASSERT_NE(nullptr, start);
       EXPECT_EQ(U3V_REG_TYPE_STRING, name->type);
       EXPECT_EQ(64u, name->length);
       // DeviceModelNameSettableReg exists, but a string entry does not take it up. The command
       // likewise ignores its Min of 5.
       EXPECT_EQ(0u, name->settable_address);
       EXPECT_EQ(U3V_REG_TYPE_COMMAND, start->type);
       EXPECT_EQ(0x200310u, start->address);
       EXPECT_EQ(0u, start->min_const);
     }},
    {"the query kinds run in their order, not the document's",
     "<Enumeration Name=\"TriggerMode\"/><String Name=\"DeviceID\"/><Float Name=\"Gain\"/>"
     "<Boolean Name=\"ReverseY\"/><Integer Name=\"OffsetY\"/><Command Name=\"TriggerSoftware\"/>",
     kOk,
     [](Loaded& l) {
       ASSERT_EQ(6, l.list.Count());
       // Integer, Boolean, Float, String, Command, Enumeration: the document starts with the
       // Enumeration, which comes out last.
       const uint64_t expected[] = {FGenTL_FID_OffsetY, FGenTL_FID_ReverseY,
                                    FGenTL_FID_Gain,    FGenTL_FID_DeviceID,
                                    FGenTL_FID_TriggerSoftware, FGenTL_FID_TriggerMode};
       for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i], l.list.Entry(i)->key) << i;
       // Without pValue the address stays 0.
       EXPECT_EQ(0u, l.list.Entry(0)->address);
     }},
    {"features outside a Group are not looked at",
     "</Group><Integer Name=\"Width\"/><Group>", kOk,
     [](Loaded& l) { EXPECT_EQ(0, l.list.Count()); }},
};

// No name generator is given, so the tests are numbered by position in the table; a case inserted
// in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Description, DescriptionCases, ::testing::ValuesIn(kDescriptionCases));

// The list is filled to two below the maximum. Width brings it to one below, and Height is then
// refused, so the last usable count is MAX_CONSUMER_REGISTERS - 1.
TEST(DescriptionRegisterList, AFullListEndsTheCall) {
  U3V_ConsumerRegisterList list;
  while (list.Count() < MAX_CONSUMER_REGISTERS - 2) ASSERT_NE(nullptr, list.NewRegister());
  const std::string text = Doc("<Integer Name=\"Width\"/><Integer Name=\"Height\"/>");
  uint32_t status = 0;
  // LoggedAt captures standard error and the lambda captures standard output, which is discarded.
  // googletest keeps one capture per stream, so the two can nest.
  const std::string log = kvtest::LoggedAt(3, [&] {
    ::testing::internal::CaptureStdout();
    status = list.AddAll_Registers_From_DevDescription_XML(text.c_str());
    ::testing::internal::GetCapturedStdout();
  });
  EXPECT_EQ(kDescriptionError, status);
  EXPECT_NE(std::string::npos,
            log.find("U3V_Consumer Error:\"Error creating new consumer register\"\n"))
      << log;
  // A refusal does not roll back: the entry made before the list was full stays.
  EXPECT_NE(nullptr, list.FindRegisterQuiet(FGenTL_FID_Width));
  EXPECT_EQ(nullptr, list.FindRegisterQuiet(FGenTL_FID_Height));
}

TEST(DescriptionRegisterList, NumbersReadAsHexadecimalOnlyWithAnX) {
  // The largest 32-bit value must come back whole, and both empty text and a null pointer read as
  // 0.
  const struct {
    const char* text;
    uint32_t value;
  } cases[] = {{"0x10", 16}, {"16", 16},  {"0x1F", 31},
               {"", 0},      {"0", 0},   {"4294967295", 0xFFFFFFFF}};
  for (const auto& c : cases) EXPECT_EQ(c.value, ParseRegisterNumber(c.text)) << c.text;
  EXPECT_EQ(0u, ParseRegisterNumber(nullptr));
}

TEST(DescriptionRegisterList, KnownFeatureNamesAreUnique) {
  // A repeated name would leave the later row unreachable.
  for (uint32_t i = 0; i < U3V_KNOWN_FEATURE_COUNT; ++i) {
    EXPECT_EQ(&U3V_KNOWN_FEATURES[i], U3V_FindKnownFeature(U3V_KNOWN_FEATURES[i].name))
        << U3V_KNOWN_FEATURES[i].name;
  }
  // The lookup distinguishes case: Width is a known feature, width is not.
  EXPECT_EQ(nullptr, U3V_FindKnownFeature("width"));
}

TEST(DescriptionRegisterList, TheFixtureGivesItsKnownFeatures) {
  Loaded loaded(Fixture());
  ASSERT_EQ(kOk, loaded.status) << loaded.log;
  // Eight known features; the vendor's own one is skipped.
  EXPECT_EQ(8, loaded.list.Count());
  Reg* width = loaded.Find(FGenTL_FID_Width);
  ASSERT_NE(nullptr, width);
  // In the fixture the registers lie at the addresses that equal their feature identifiers, so the
  // identifiers serve as expected addresses here.
  EXPECT_EQ(uint64_t{FGenTL_FID_Width}, width->address);
  EXPECT_EQ(uint32_t{FGenTL_FID_Width_Max}, width->max_address);
  EXPECT_EQ(uint32_t{FGenTL_FID_Width_Settable}, width->settable_address);
  EXPECT_EQ(16u, width->inc_const);
  Reg* height = loaded.Find(FGenTL_FID_Height);
  ASSERT_NE(nullptr, height);
  EXPECT_EQ(uint32_t{FGenTL_FID_Height_Min}, height->min_address);
  EXPECT_EQ(0u, height->settable_address);  // the fixture has no HeightSettableReg
  Reg* pixel = loaded.Find(FGenTL_FID_PixelFormat);
  ASSERT_NE(nullptr, pixel);
  EXPECT_EQ(3, pixel->enum_count);
  EXPECT_EQ(0x01080009u, pixel->GetEnumValue("BayerRG8"));
  EXPECT_EQ(nullptr, loaded.list.FindRegisterQuiet(0x300000));
}

// ---------------------------------------------------------------- damaged text

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // Changes the first occurrence only. When the text is not there the test fails but goes on with
  // the unchanged text, because ASSERT cannot be used in a function that returns a value.
  const size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The marker itself is kept, so a marker that ends inside an attribute value leaves the document
// broken at exactly that point.
std::string CutAfter(const std::string& text, const std::string& marker) {
  const size_t at = text.find(marker);
  EXPECT_NE(std::string::npos, at) << marker;
  return text.substr(0, at + marker.size());
}

// Returns 0 when the tool accepts the text. Each call overwrites the same file in the folder, and
// the tool's output is dropped, so just the exit status counts.
int Xmllint(const kvtest::TempDir& dir, const std::string& text) {
  const std::string file = dir.File("description.xml", text);
  const std::string command =
      std::string(KV_XMLLINT_TOOL) + " --noout '" + file + "' >/dev/null 2>&1";
  return std::system(command.c_str());
}

TEST(DescriptionRegisterList, TheFixtureIsWellFormed) {
  if (std::string(KV_XMLLINT_TOOL).empty()) GTEST_SKIP() << "xmllint is not installed";
  kvtest::TempDir dir;
  EXPECT_EQ(0, Xmllint(dir, Fixture()));
}

TEST(DescriptionRegisterList, DamagedDescriptionsAreRefusedWithTheParseResult) {
  const std::string fixture = Fixture();
  ASSERT_FALSE(fixture.empty());
  // The cases are made from the fixture by text search, so the fixture must keep the searched
  // pieces, spelled and spaced as here.
  const struct {
    const char* what;
    std::string text;
    const char* result;
  } cases[] = {
      {"cut short inside a tag", CutAfter(fixture, "<IntReg Name=\"WidthMa"),
       "Error parsing element attribute"},
      {"mismatched end tag", Replaced(fixture, "<Min>16</Min>", "<Min>16</Max>"),
       "Start-end tags mismatch"},
      {"unclosed comment", Replaced(fixture, "+14. -->", "+14. "), "Error parsing comment"},
      {"unquoted attribute value", Replaced(fixture, "Name=\"Width\"", "Name=Width"),
       "Error parsing element attribute"},
  };
  // Without xmllint the comparison is left out, but the loader's own half of the test still runs.
  const bool have_xmllint = !std::string(KV_XMLLINT_TOOL).empty();
  kvtest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (have_xmllint) {
      // A second parser confirms that the text is really malformed, so the refusal below is not a
      // peculiarity of the loader.
      EXPECT_NE(0, Xmllint(dir, c.text)) << "xmllint takes it";
    }
    Loaded loaded(c.text);
    EXPECT_EQ(kDescriptionError, loaded.status);
    // A parse failure leaves the list empty, even where the damage comes after complete features.
    EXPECT_EQ(0, loaded.list.Count());
    EXPECT_NE(std::string::npos,
              loaded.log.find(std::string("U3V_Consumer Error:XML Load Error - result: ") +
                              c.result + " - mesh name \n"))
        << loaded.log;
  }
  // Empty text is refused like broken XML. It differs from a well-formed description without known
  // features, which succeeds with no entries.
  Loaded empty("");
  EXPECT_EQ(kDescriptionError, empty.status);
  EXPECT_NE(std::string::npos, empty.log.find("No document element found")) << empty.log;
}

}  // namespace

}  // namespace dev_description_test
