// User sets over a flash-file-system volume on the kit's NOR chip: the
// default set chosen and applied at initialisation, selecting and loading
// sets, and the set files' structure rules.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "Layers/USL/USL_Context.h"
#include "tests/Layers/USL/usl_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using usltest::UslCamera;
using usltest::Writes;

// The features text goes in as it stands, so a case can pass children that are not features at
// all.
std::string Set(int id, const std::string& features) {
  return "<set id=\"" + std::to_string(id) + "\">" + features + "</set>";
}
// Nothing is escaped: a quote or an ampersand in name or value would make the file malformed.
std::string Feature(const std::string& name, const std::string& value) {
  return "<feature name=\"" + name + "\" value=\"" + value + "\"/>";
}
// The version 02.07 is what the load test later expects in content_version.
std::string Sets(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<usersets><format_version>1</format_version>"
         "<content_version>02.07</content_version>" +
         body + "</usersets>";
}
// The id is text, so a case can store a default that names no set, such as "7".
std::string Defaults(const std::string& id) {
  return "<usersets><format_version>1</format_version><content_version>01.00</content_version>"
         "<usersetdefault>" +
         id + "</usersetdefault></usersets>";
}

// One start of the camera: the files stored beforehand, then the result, the selected set, the
// default and the writes in the order they were made. The writes also matter for failing cases,
// since features applied before the error stay recorded.
struct InitCase {
  const char* what;
  std::string factory;  // empty: no "factory-set.xml"
  std::string defaults; // empty: no "user_sets.xml"
  int32_t result;
  uint32_t selector;
  uint32_t default_set;
  std::vector<std::string> writes;
};

class UslInit : public UslCamera, public ::testing::WithParamInterface<InitCase> {};

// An empty text leaves that file unstored. The selector, default and writes are compared after a
// failure as well, because initialisation keeps what it had chosen by then.
TEST_P(UslInit, ChoosesAndAppliesTheSet) {
  const InitCase& c = GetParam();
  if (!c.factory.empty()) Store(4, c.factory);
  if (!c.defaults.empty()) Store(5, c.defaults);
  EXPECT_EQ(USL_DeviceInitToDefaults(usl()), c.result);
  EXPECT_EQ(usl()->user_set_selector, c.selector);
  EXPECT_EQ(usl()->user_set_default, c.default_set);
  EXPECT_EQ(Writes(), c.writes);
}

// Set 22 is neither first in the file nor the lowest id, so only a preference for 22 selects it.
const std::string kSets5And22 = Sets(Set(5, Feature("Width", "640")) +
                                     Set(22, Feature("Width", "1024") + Feature("Gain", "2.5")));
// Set 3 comes first in the file, so selecting 0 shows that the lowest id counts and not the
// position.
const std::string kSets0And3 =
    Sets(Set(3, Feature("ExposureTime", "3000")) + Set(0, Feature("ExposureTime", "1500")));

// A stored default other than 999 wins, then set 22, then the lowest id among the sets that have
// an id and children. With sets 0 and 3 and a default of 7, the default reads 7, the selector
// stays 0 and nothing is written. Features apply in file order without being undone: Width=8 and
// Gain=3 are written, Height without a value stops the set, and Width=9 is never reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, UslInit,
    ::testing::Values(
        InitCase{"sets 5 and 22 without a default file load 22", kSets5And22, "", 0, 22, 999,
                 {"Width=1024", "Gain=2.5"}},
        InitCase{"sets 0 and 3 load the lowest, 0", kSets0And3, "", 0, 0, 999,
                 {"ExposureTime=1500"}},
        InitCase{"the stored default wins over set 22", kSets5And22, Defaults("5"), 0, 5, 5,
                 {"Width=640"}},
        InitCase{"a default of 999 falls back to set 22", kSets5And22, Defaults("999"), 0, 22, 999,
                 {"Width=1024", "Gain=2.5"}},
        InitCase{"a default file without a default falls back", kSets0And3,
                 "<usersets><format_version>1</format_version></usersets>", 0, 0, 999,
                 {"ExposureTime=1500"}},
        InitCase{"a default naming no set fails the apply", kSets0And3, Defaults("7"), -1001, 0, 7,
                 {}},
        InitCase{"no factory-set.xml", "", "", -1009, 0, 999, {}},
        InitCase{"no factory-set.xml but a default", "", Defaults("3"), -1009, 0, 3, {}},
        InitCase{"a set without children is passed over even with id 22",
                 Sets("<set id=\"22\"/>" + Set(9, Feature("Width", "9"))), "", 0, 9, 999,
                 {"Width=9"}},
        InitCase{"a set without id is passed over",
                 Sets("<set>" + Feature("Width", "1") + "</set>" + Set(4, Feature("Width", "4"))),
                 "", 0, 4, 999, {"Width=4"}},
        InitCase{"\"exposure\" is refused by the bridge (size 0) after earlier features",
                 Sets(Set(22, Feature("Width", "8") + Feature("exposure", "100") +
                                  Feature("Gain", "1"))),
                 "", -1013, 22, 999, {"Width=8"}},
        InitCase{"\"ExposureTime\" applies", Sets(Set(22, Feature("ExposureTime", "100"))), "", 0,
                 22, 999, {"ExposureTime=100"}},
        InitCase{"a feature without value fails after the features before it",
                 Sets(Set(22, Feature("Width", "8") + Feature("Gain", "3") +
                                  "<feature name=\"Height\"/>" + Feature("Width", "9"))),
                 "", -1009, 22, 999, {"Width=8", "Gain=3"}},
        InitCase{"a child that is not a feature", Sets(Set(22, "<value>1</value>")), "", -1009, 22,
                 999, {}},
        InitCase{"an unknown feature name", Sets(Set(22, Feature("NoSuchFeature", "1"))), "",
                 -1014, 22, 999, {}},
        InitCase{"a number that does not convert", Sets(Set(22, Feature("Width", "wide"))), "",
                 -1014, 22, 999, {}},
        InitCase{"a value the camera refuses", Sets(Set(22, Feature("Height", "13"))), "", -1019,
                 22, 999, {}},
        InitCase{"a text feature goes with its row's size",
                 Sets(Set(22, Feature("DeviceUserID", "line 4"))), "", 0, 22, 999,
                 {"DeviceUserID=line 4/48"}},
        InitCase{"a root that is not usersets", "<presets><set id=\"22\">" +
                                                    Feature("Width", "1") + "</set></presets>",
                 "", -1009, 0, 999, {}},
        InitCase{"a malformed file", "<usersets><set id=\"22\">", "", -1009, 0, 999, {}}),
    [](const ::testing::TestParamInfo<InitCase>& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // an underscore: "ExposureTime" applies, with its quotes, turns into _ExposureTime__applies.
      // Descriptions must still differ after that. The cast is needed because isalnum is undefined
      // for negative char values.
      std::string name;
      for (const char* p = info.param.what; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

TEST_F(UslCamera, MissingFactoryFileIsReportedAsNotStored) {
  int32_t result = 0;
  // The capture runs the initialisation inside the lambda and returns the log text, so the result
  // comes out through the captured variable.
  const std::string log =
      kvtest::LoggedAt(KV_DL_TRACE, [&] { result = USL_DeviceInitToDefaults(usl()); });
  EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("USL_UserSetLoad error: UserSet file is not stored in camera\n"),
            std::string::npos);
}

TEST_F(UslCamera, SelectorTakesOnlyAnExistingSetAndLoadAppliesIt) {
  Store(4, kSets0And3);
  ASSERT_EQ(USL_DeviceInitToDefaults(usl()), GC_ERR_SUCCESS);
  // Initialisation has already applied set 0 and written ExposureTime=1500; what follows must be
  // the test's own writes.
  Writes().clear();

  EXPECT_EQ(usl()->handlers.SetUserSetSelector(usl(), 17), GC_ERR_ERROR);
  // Starts at a value no set has, so a getter that stores nothing cannot look right. The 0 read
  // back shows that the refused 17 left the selection alone.
  uint32_t selector = 99;
  ASSERT_EQ(usl()->handlers.GetUserSetSelector(usl(), &selector), GC_ERR_SUCCESS);
  EXPECT_EQ(selector, 0u);

  ASSERT_EQ(usl()->handlers.SetUserSetSelector(usl(), 3), GC_ERR_SUCCESS);
  ASSERT_EQ(usl()->handlers.GetUserSetSelector(usl(), &selector), GC_ERR_SUCCESS);
  EXPECT_EQ(selector, 3u);
  EXPECT_TRUE(Writes().empty()) << "selecting applies nothing";
  EXPECT_EQ(usl()->handlers.UserSetLoad(usl()), GC_ERR_SUCCESS);
  // Only loading applies the selected set, and it writes the values of set 3, not those of set 0
  // from initialisation.
  EXPECT_EQ(Writes(), (std::vector<std::string>{"ExposureTime=3000"}));
  EXPECT_STREQ(usl()->content_version, "02.07");

  // 999 may be set as the default although no set has that id, since it stands for no default; 17
  // is refused.
  EXPECT_EQ(usl()->handlers.IsUserSetDefault_Settable(usl(), 999), GC_ERR_SUCCESS);
  EXPECT_EQ(usl()->handlers.IsUserSetDefault_Settable(usl(), 17), GC_ERR_ERROR);
  EXPECT_EQ(usl()->handlers.UserSetSave(usl()), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(usl()->handlers.GetUserSetDefault(usl(), nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(UslCamera, VersionTextsAreBoundedAndFilesNeedNoTerminator) {
  // The file ends right after its last byte: the parser must use the length.
  const std::string long_version(5000, '7');
  // This file has no XML declaration and no format_version, and initialisation still accepts it.
  Store(4, "<usersets><content_version>" + long_version + "</content_version>" +
               Set(22, Feature("Width", "2")) + "</usersets>");
  ASSERT_EQ(USL_DeviceInitToDefaults(usl()), GC_ERR_SUCCESS);
  // Of the 5000 sevens the first 4095 are kept, and the text is still terminated, since the string
  // built from it ends there. An overlong version is cut, not refused.
  EXPECT_EQ(std::string(usl()->content_version), std::string(4095, '7'));
  // The length counts the file's bytes only, without an added terminator.
  EXPECT_EQ(usl()->factory_set_xml_length, ReadBack(4).size());
}

TEST_F(UslCamera, FeatureByStringRefusesMissingArguments) {
  EXPECT_EQ(USL_SetCalFeatureByString(usl(), nullptr, "1"), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(USL_SetCalFeatureByString(usl(), "Width", nullptr), GC_ERR_INVALID_PARAMETER);
  // Cleared after the two argument checks, so those fail for their own reason; here the name and
  // value are valid and only the context is absent.
  usl()->cal_ctx = nullptr;
  EXPECT_EQ(USL_SetCalFeatureByString(usl(), "Width", "1"), GC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(USL_Fill_Handlers(nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST_F(UslCamera, AnotherFileThanTheTwoSetFilesIsRefused) {
  // The set files are 4 and 5, so 7 is refused although the mode is a known one.
  usl()->usl_file = 7;
  EXPECT_EQ(USL_UseUserSetXML(usl(), USL_USE_CHECK, 0), GC_ERR_NOT_AVAILABLE);
  Store(4, kSets0And3);
  usl()->usl_file = 4;
  // File 4 is stored and loaded first, so the unknown mode is the only thing left to refuse. The 5
  // in the next call is that mode, not the file number.
  ASSERT_EQ(USL_LoadUserSetXML(usl()), GC_ERR_SUCCESS);
  EXPECT_EQ(USL_UseUserSetXML(usl(), 5, 0), GC_ERR_INVALID_PARAMETER) << "an unknown mode";
}

}  // namespace
