// The definitions built over the usual content (model_definition_usual.csv),
// counted across all their fills: the family texts, the option tables by
// content, the usual values and the line profiles; and the standard pixel
// formats of their lists against the published PFNC values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "camera_models_test_support.h"

namespace usual_definition_counts_test {

namespace {

using namespace camera_models_test;
using Ints = std::vector<uint32_t>;
using Counts = std::map<std::string, size_t>;

// SetUp compares these names exactly with each group's data_set. A name that matches no group
// raises no error of its own; it just adds no fills, and the count of 85 in the first test then
// fails.
const char* const kUsualSets[] = {"imx5xx_imx42x_pcie", "gsprint4521_pcie",
                                  "imx661_imx811_imx927", "usb_single_sensor"};

// Builds one context for each definition of the usual sets and lets the tests ask how many
// contexts describe a member in a given way. Each context adds exactly one to a count, so the
// numbers in a full Counts table must add up to the number of fills, for example 62 + 12 + 6 + 5 =
// 85 for DeviceFamilyName.
class UsualDefinitionCounts : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each TEST_F, so this runs again before every test and
  // fills_ starts empty each time.
  void SetUp() override {
    for (const SAL_ModelDefinitionGroup& g : SAL_ModelDefinitionGroups()) {
      bool usual = false;
      // Once one name has matched, the short circuit skips the remaining comparisons, and a group
      // is taken once at most.
      for (const char* set : kUsualSets) usual = usual || std::strcmp(g.data_set, set) == 0;
      if (!usual) continue;
      for (const SAL_ModelDefinition& d : SAL_GroupDefinitions(g)) {
        // Each definition gets a zeroed context of its own, so nothing one definition writes can
        // show up in the description of another.
        auto ctx = MakeZeroed<SAL_Context>();
        // The defaults go in before the definition, so wherever both set the same thing the
        // definition's value is the one that stays.
        SAL_Default_Fill_Handlers(ctx.get());
        SAL_ApplyModelDefinition(ctx.get(), d);
        // The move hands the context over to fills_, which keeps it alive until the fixture is
        // destroyed; ctx must not be used after this.
        fills_.push_back(std::move(ctx));
      }
    }
  }
  // Fills by the content of a member ("-" for not written).
  Counts ByContent(const std::string& member) const {
    // The key is the whole description, so two fills that differ in a single limit land in
    // different rows. The map sorts its keys, which is why the expected rows can be written in any
    // order.
    Counts out;
    // operator[] starts an unseen description at zero, so its first fill makes it 1.
    for (const auto& ctx : fills_) ++out[DescribeMember(ctx->definition, member)];
    return out;
  }
  // Fills by the option table of an enumeration member, written as its
  // codes ("-" for not written).
  Counts ByTable(const std::string& member) const {
    Counts out;
    for (const auto& ctx : fills_) {
      const std::string d = DescribeMember(ctx->definition, member);
      // Drops everything up to the semicolon, so fills with the same options but different current
      // values share a row. What remains has to match the text Table builds, leading space
      // included. An absent member is kept whole, because it has no option part to cut out.
      ++out[d == kAbsent ? d : d.substr(d.find(';') + 1)];
    }
    return out;
  }
  std::vector<Zeroed<SAL_Context>> fills_;
};

// Writes a space before each code, so {2, 1, 0} becomes " 2 1 0" and {1, 2} cannot be confused
// with {12}. The order of the codes is part of the key: {1, 0} and {0, 1} are different tables.
std::string Table(const Ints& codes) {
  std::string out;
  for (uint32_t code : codes) out += " " + std::to_string(code);
  return out;
}

TEST_F(UsualDefinitionCounts, EightyFiveFillsAndTheirFamilyTexts) {
  // An ASSERT, since every count below presumes 85 fills. When definitions are added or removed,
  // the rows of the other tests have to change with this number.
  ASSERT_EQ(fills_.size(), 85u);
  EXPECT_EQ(ByContent("DeviceFamilyName"),
            (Counts{{Text("ZL"), 62}, {Text("ZI"), 12}, {Text("ZA"), 6}, {Text("ZW"), 5}}));
  EXPECT_EQ(ByContent("DeviceManifest"), (Counts{{Text("used"), 5}, {kAbsent, 80}}));
  EXPECT_EQ(ByContent("DeviceID"), (Counts{{Text("used"), 79}, {kAbsent, 6}}));
  EXPECT_EQ(ByContent("DeviceSerialNumber"), (Counts{{Text("used"), 79}, {kAbsent, 6}}));
  EXPECT_EQ(ByContent("DeviceUserID"), (Counts{{Text("used"), 85}}));
}

TEST_F(UsualDefinitionCounts, OptionTablesByContent) {
  // Each member's rows cover all fills, absent ones included: TriggerSelector has 70 + 6 + 5 + 4 =
  // 85. Two rows with the same key would not be summed; the map keeps one and drops the other.
  const std::vector<std::pair<const char*, Counts>> tables = {
      {"AcquisitionMode", {{Table({2}), 85}}},
      {"TriggerMode", {{Table({0, 1}), 85}}},
      {"LineMode", {{Table({0, 1}), 85}}},
      {"TimestampResetMode", {{Table({0, 1}), 85}}},
      {"AcquisitionTimingMode", {{Table({2, 0}), 85}}},
      {"AcquisitionStatusSelector", {{Table({0}), 85}}},
      {"ExposureMode", {{Table({1, 2}), 66}, {Table({1}), 19}}},
      {"TriggerSelector",
       {{Table({2, 1, 4, 0}), 70}, {Table({2, 0}), 6}, {Table({2, 1, 4, 5, 0}), 5},
        {Table({2, 4, 0}), 4}}},
      {"TriggerActivation",
       {{Table({2, 1, 3, 4, 5, 0}), 44}, {Table({1, 3, 4, 5, 0}), 35}, {Table({1, 5, 0}), 6}}},
      {"TriggerOverlap", {{Table({3, 0, 2, 1}), 66}, {Table({0, 2}), 15}, {kAbsent, 4}}},
      {"UserOutputSelector", {{Table({1, 2, 3, 4}), 79}, {kAbsent, 6}}},
      {"GainSelector", {{Table({0, 1, 2}), 74}, {Table({0, 1}), 3}, {Table({2}), 2}, {kAbsent, 6}}},
      {"LineFormat",
       {{Table({2, 1, 0}), 74}, {Table({2, 1, 3, 0}), 5}, {Table({1}), 5}, {Table({2, 1}), 1}}},
      {"TestPattern",
       {{Table({0, 3, 11}), 76}, {Table({0, 11}), 6}, {Table({0, 9, 11}), 2},
        {Table({0, 3, 4, 11}), 1}}},
      {"TestPatternGeneratorSelector", {{Table({0, 1}), 73}, {Table({1}), 6}, {Table({2, 0}), 6}}},
      {"DeviceFirmwareVersionSelector",
       {{Table({0}), 72}, {Table({1}), 6}, {Table({0, 1, 2}), 5}, {Table({0, 1}), 2}}},
      {"BinningSelector", {{Table({0}), 75}, {Table({0, 1}), 2}, {Table({1}), 1}, {kAbsent, 7}}},
      {"DecimationSelector", {{Table({0}), 73}, {kAbsent, 12}}},
      {"SensorShutterMode", {{Table({0}), 73}, {Table({1}), 6}, {Table({2, 1}), 6}}},
      {"BinningHorizontalPattern",
       {{Table({1}), 51}, {Table({2}), 20}, {Table({1, 2}), 7}, {kAbsent, 7}}},
      {"BinningVerticalPattern",
       {{Table({1}), 51}, {Table({2}), 20}, {Table({1, 2}), 7}, {kAbsent, 7}}},
      {"DecimationHorizontalPattern",
       {{Table({1}), 45}, {Table({2}), 19}, {Table({1, 2}), 9}, {kAbsent, 12}}},
      {"DecimationVerticalPattern",
       {{Table({1}), 45}, {Table({2}), 19}, {Table({1, 2}), 9}, {kAbsent, 12}}},
      {"BinningHorizontalMode", {{Table({0}), 72}, {Table({1, 0}), 2}, {kAbsent, 11}}},
      {"BinningVerticalMode", {{Table({0}), 72}, {Table({1, 0}), 2}, {kAbsent, 11}}},
      {"DPUnitSelector", {{Table({1}), 39}, {Table({1, 0}), 1}, {kAbsent, 45}}},
      {"DPProcSelector", {{Table({5}), 39}, {Table({3, 4, 1, 0, 2}), 1}, {kAbsent, 45}}},
      {"DPParamSelector",
       {{Table({6, 7}), 39}, {Table({7, 0}), 38}, {Table({5, 0, 4}), 1}, {kAbsent, 7}}},
      {"DualADCMode", {{Table({1, 2, 0}), 24}, {Table({2, 0}), 4}, {kAbsent, 57}}},
      {"ExposureTimeSelector", {{Table({0, 3, 4}), 29}, {kAbsent, 56}}},
      {"ImageArea", {{Table({0, 1}), 17}, {kAbsent, 68}}},
      {"MultiSlopeMode", {{Table({1, 0}), 8}, {kAbsent, 77}}},
      {"MetadataSamplingMode", {{Table({0, 1, 2, 3, 4}), 5}, {Table({0, 4}), 1}, {kAbsent, 79}}},
      {"ProbeSelector",
       {{Table({4, 2, 0, 6, 5, 3, 1, 7, 11, 10, 8, 9}), 13},
        {Table({18, 4, 2, 0, 17, 5, 3, 1}), 4},
        {Table({18, 4, 2, 17, 5, 3}), 2},
        {Table({4, 2, 0, 5, 3, 1}), 2},
        {kAbsent, 64}}},
      {"RegionSelector", {{Table({0, 1, 10, 11, 12, 13, 14, 15, 2, 3, 4, 5, 6, 7, 8, 9}), 5},
                          {kAbsent, 80}}},
      {"RegionsGeometry", {{Table({2, 1, 0}), 5}, {kAbsent, 80}}},
      {"SensorLowPowerMode", {{Table({2, 0}), 1}, {kAbsent, 84}}},
      {"TofReadoutMode", {{Table({4, 2, 0, 3, 1}), 1}, {kAbsent, 84}}},
  };
  // Whole maps are compared, so an unexpected table fails as surely as a wrong count. EXPECT lets
  // the loop go on, and the streamed name tells which member differs.
  for (const auto& [member, counts] : tables) EXPECT_EQ(ByTable(member), counts) << member;
}

TEST_F(UsualDefinitionCounts, UsualValuesAndTheirExceptions) {
  // Pins one content and leaves the other 39 fills open. A missing key reads as 0 through
  // operator[], so it fails as a plain mismatch.
  EXPECT_EQ(ByContent("ExposureTime")[F32(1000, 9, 30000000)], 46u);
  // The arguments are the value and then its lower and upper limit: in the last row 60 lies
  // between 0.1 and 10000. The rows with 7 and 3 fills differ just in the lower limit.
  EXPECT_EQ(ByContent("AcquisitionFrameRate"),
            (Counts{{F32(1000000, 0.1f, 1000000), 74},
                    {F32(10000, 0.1f, 10000), 7},
                    {F32(10000, 0.5f, 10000), 3},
                    {F32(60, 0.1f, 10000), 1}}));
  EXPECT_EQ(ByContent("AcquisitionBurstFrameCount"),
            (Counts{{U32(1, 1, 2147483647, 1), 79}, {U32(1, 1, 10000, 1), 6}}));
  EXPECT_EQ(ByContent("AcquisitionFrameCount"),
            (Counts{{U32(0, 0, 0xFFFFFFFFu, 1), 79}, {kAbsent, 6}}));
  // The map is const, so the rows are read with at(), which throws on a missing key and fails the
  // test that way. The three counts add up to 48 + 7 + 30 = 85, which leaves no room for a fourth
  // content.
  const Counts line_period = ByContent("SensorLinePeriod");
  EXPECT_EQ(line_period.at(F32(1, 0, 10000)), 48u);
  EXPECT_EQ(line_period.at(kAbsent), 7u);
  EXPECT_EQ(line_period.at("+0 0 0 0"), 30u);  // available only
  EXPECT_EQ(ByContent("AcquisitionStart"), (Counts{{kFlag, 84}, {kAbsent, 1}}));
  EXPECT_EQ(ByContent("AcquisitionAbort"), (Counts{{kFlag, 79}, {kAbsent, 6}}));
  EXPECT_EQ(ByContent("DeviceReset"), (Counts{{kFlag, 5}, {kAbsent, 80}}));
  // The two rows with an upper limit of 40 stay apart because one of them starts at -4 instead of
  // 0.
  EXPECT_EQ(ByContent("Gain"), (Counts{{F32(0, 0, 24), 56},
                                       {F32(0, 0, 12.4f), 16},
                                       {F32(0, 0, 36), 2},
                                       {F32(0, 0, 40), 1},
                                       {F32(0, -4, 40), 1},
                                       {F32(0, 0, 72), 2},
                                       {kAbsent, 7}}));
  EXPECT_EQ(ByContent("LUTIndex"),
            (Counts{{U32(0, 0, 4095, 1), 73}, {U32(0, 0, 16383, 1), 2}, {kAbsent, 10}}));
  // The same number of fills lacks LUTIndex above, but equal totals do not prove that they are the
  // same fills.
  EXPECT_EQ(ByContent("LUTEnable")[kAbsent], 10u);
  EXPECT_EQ(ByContent("PayloadSize"), (Counts{{U32(0, 0, 0, 1), 80}, {"+0 0 0 0", 5}}));
  EXPECT_EQ(ByContent("LineDebounceTimeRisingEdge"),
            (Counts{{U32(0, 0, 100000, 1), 74}, {U32(0, 0, 10000, 1), 5}, {kAbsent, 6}}));
  EXPECT_EQ(ByContent("BufferHeaderCheckEnabled")[U32(0, 0, 1, 1)], 74u);
  // From here to LineStatus and TimeStamp just the number of fills without the member is pinned;
  // what the others hold is not checked.
  EXPECT_EQ(ByContent("ImageUserData")[kAbsent], 11u);
  EXPECT_EQ(ByContent("DeviceModeID")[kAbsent], 13u);
  EXPECT_EQ(ByContent("DPParamValue")[kAbsent], 7u);
  EXPECT_EQ(ByContent("SensorBlackLevelOffsetRaw")[kAbsent], 35u);
  EXPECT_EQ(ByContent("LineInverter")[kAbsent], 5u);
  EXPECT_EQ(ByContent("LineStatus")[kAbsent], 6u);
  EXPECT_EQ(ByContent("TimeStamp")[kAbsent], 6u);
  // Value and both limits are equal, so the 38 fills that have this member allow a single
  // frequency.
  EXPECT_EQ(ByContent("DeviceClockFrequency"),
            (Counts{{F32(75000000, 75000000, 75000000), 38}, {kAbsent, 47}}));
}

TEST_F(UsualDefinitionCounts, LineProfiles) {
  EXPECT_EQ(ByTable("LineSelector"),
            (Counts{{Table({0, 1, 2, 3, 4, 5, 6, 7}), 42},
                    {Table({0, 9, 10, 11, 1, 2, 3, 4, 5, 6, 7, 8}), 33},
                    {Table({0, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 1, 2, 3, 4, 5, 6, 7, 8}), 2},
                    {Table({0, 1, 2, 3, 4, 5}), 2},
                    {Table({0, 1, 2, 3}), 5},
                    {kAbsent, 1}}));
  // Counted by content and not by table, so the current value is pinned together with the options.
  // In each listed row it is also the first code: 11, 4 or 0.
  EXPECT_EQ(
      ByContent("LineSource"),
      (Counts{
          {Enum(11, {11, 4, 8, 2, 20, 21, 22, 23, 24, 25, 26, 27, 0, 1, 14, 13, 15, 12}), 42},
          {Enum(11, {11, 4, 8, 2, 16, 20, 21, 22, 23, 24, 25, 26, 27, 0, 1, 14, 13, 15, 100, 101,
                     102, 103}),
           18},
          {Enum(4, {4, 8, 2, 16, 20, 21, 22, 23, 24, 25, 26, 27, 0, 100, 101, 102, 103}), 13},
          {Enum(4, {4, 18, 17, 8, 2, 16, 20, 21, 22, 23, 24, 25, 26, 27, 0, 100, 101, 102, 103}),
           2},
          {Enum(11, {11, 4, 8, 2, 16, 20, 21, 22, 23, 24, 25, 26, 27, 0, 1, 14, 13, 15, 12}), 2},
          {Enum(11, {11, 4, 17, 8, 2, 20, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 21, 22, 23, 24,
                     25, 26, 27, 28, 0, 1, 14, 13, 15, 100, 101, 102, 103}),
           2},
          {Enum(0, {0, 1}), 1},
          {kAbsent, 5}}));
  // Neighbouring profiles can differ in one code: the first two rows are the same but for code 6,
  // and merging them would hide the 37 to 4 split.
  EXPECT_EQ(ByTable("TriggerSource"),
            (Counts{{Table({5, 7, 8, 0}), 37},
                    {Table({5, 6, 7, 8, 0}), 4},
                    {Table({1, 2, 0}), 1},
                    {Table({10, 11, 12, 5, 6, 7, 8, 9, 0}), 33},
                    {Table({12, 13, 14, 15, 16, 17, 18, 19, 6, 7, 8, 0}), 2},
                    {Table({5, 6, 0}), 2},
                    {Table({1, 2, 3, 4, 0}), 5},
                    {kAbsent, 1}}));
  EXPECT_EQ(ByTable("TimestampResetSource"),
            (Counts{{Table({0, 20, 22, 32, 34, 35, 19, 17}), 41},
                    {Table({0, 19}), 6},
                    {Table({0, 20, 22, 37, 38, 39, 32, 33, 36, 19, 17}), 33},
                    {Table({0, 20, 21, 22, 23, 28, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 29, 30,
                            31, 32, 33, 34, 35, 36, 19, 17, 18}),
                     2},
                    {Table({0, 20, 22, 32, 33, 19, 17}), 2},
                    {kAbsent, 1}}));
}

TEST_F(UsualDefinitionCounts, StandardFormatsAreThePublishedCodes) {
  // Counts, for each standard code, the fills that list it. If every code here passed the check
  // against kPublishedPfnc, equal sizes at the end mean that both hold the same codes.
  std::map<uint32_t, size_t> used;
  for (const auto& ctx : fills_) {
    const SAL_FeatureEnum& f = ctx->definition.PixelFormat;
    // Ends the test at the first fill without a pixel format, before its list is read.
    ASSERT_EQ(f.available, 1);
    for (uint32_t code : Codes(f)) {
      if ((code & SAL_PIXEL_FORMAT_OWN) != 0) {
        // An own format is one the definitions' own-format list knows.
        EXPECT_NE(std::find(std::begin(SAL_ListedOwnPixelFormatCodes),
                            std::end(SAL_ListedOwnPixelFormatCodes), code),
                  std::end(SAL_ListedOwnPixelFormatCodes))
            << std::hex << code;
        // Own formats stay out of the used map; counted there, they would upset the final size
        // comparison with the published codes.
        continue;
      }
      EXPECT_TRUE(kPublishedPfnc.count(code)) << std::hex << code << " is no standard code";
      ++used[code];
    }
    // The default is one of the listed formats.
    const Ints codes = Codes(f);
    // Searches the full list, own formats included, so a default may be of either kind. An empty
    // list fails too, because find then returns end().
    EXPECT_NE(std::find(codes.begin(), codes.end(), f.value), codes.end());
  }
  // Every standard format of the oracle is used by some fill.
  EXPECT_EQ(used.size(), kPublishedPfnc.size());
}

}  // namespace

}  // namespace usual_definition_counts_test
