// The definitions of the PCIe cameras with Sony sensors, built from the
// model definition data: the rules every definition keeps, the groups
// against the device table, the colour and mono twins, and the values that
// set single groups apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_DefinitionContent.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "camera_models_test_support.h"

namespace sony_pcie_definitions_test {

namespace {

using camera_models_test::BuildByModel;
using camera_models_test::BuildDefinition;
using camera_models_test::BuildSelectRecord;
using camera_models_test::Codes;
using camera_models_test::DifferingMembers;
using camera_models_test::kBandwidthLimitMember;
using camera_models_test::Quiet;
using Ints = std::vector<uint32_t>;

// The data set is told by its text, not by its address, so the test does not depend on two equal
// literals sharing storage. Loops that go over the whole model data use this to leave out groups
// of other data sets.
bool IsSony(const SAL_ModelDefinitionGroup& g) { return std::strcmp(g.data_set, "sony_pcie") == 0; }

// The whole name must match: "IMX455_QRL" does not match "IMX455_X4G3", so a sensor found on two
// boards has to be listed once per board. A misspelt name here raises no error; the group simply
// falls into the caller's other branch.
bool InGroups(const SAL_ModelDefinitionGroup& g, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const char* n) { return std::strcmp(n, g.name) == 0; });
}

// Groups whose colour and mono twins differ only in name, pixel formats and colour filter. They
// also hold Bayer binning patterns on both twins and have no decimation patterns, so the twin and
// pattern tests branch on this list.
const std::initializer_list<const char*> kImx4xx = {"IMX455_X4G3", "IMX411_X4G3", "IMX461_X4G3",
                                                    "IMX411_QRL", "IMX455_QRL"};
const std::initializer_list<const char*> kImx53x = {"IMX532_X2G2", "IMX531_X2G2", "IMX530_X2G2",
                                                    "IMX530_X4G3", "IMX531_X4G3", "IMX532_X4G3"};
// This list cuts across the two above, taking three groups from each, because the line selector
// follows the board and not the sensor. A new group on this board belongs here as well as in its
// sensor list.
const std::initializer_list<const char*> kX4G3 = {"IMX455_X4G3", "IMX411_X4G3", "IMX461_X4G3",
                                                  "IMX530_X4G3", "IMX531_X4G3", "IMX532_X4G3"};

// The routine that applies a record, on a small record of every store kind.
TEST(ModelDefinitionRecord, ApplyPerformsEveryStoreKind) {
  // The definition is expected to point at this very array, not at a copy, so the array must
  // outlive the context. The codes are out of numeric order on purpose, to show that the order is
  // kept.
  static const uint32_t kLineSelector[] = {0, 9, 1};
  // Integer ranges are given as value, min, max, inc. The time stamp's maximum of 1 << 40 has only
  // zeros in its low 32 bits, so a store cut to 32 bits would leave 0 and be noticed. The numbers
  // within the Width and Gain stores differ enough to show a swap of min and max.
  static const SAL_DefinitionStore kStores[] = {
      {.block = SAL_BLOCK_DeviceModelName, .kind = SAL_STORE_TEXT, .text = "ZL-X2G2-1"},
      {.block = SAL_BLOCK_TimeStamp, .kind = SAL_STORE_RANGE_U64, .words = {1, 0, 1ull << 40, 1}},
      {.block = SAL_BLOCK_Width, .kind = SAL_STORE_RANGE_U32, .words = {64, 8, 4096, 8}},
      {.block = SAL_BLOCK_Gain, .kind = SAL_STORE_RANGE_F32, .floats = {0.0f, -1.5f, 24.0f}},
      {.block = SAL_BLOCK_LineSelector,
       .kind = SAL_STORE_ENUM,
       .words = {9},
       .list = kLineSelector,
       .count = 3},
      {.block = SAL_BLOCK_RegionMode, .kind = SAL_STORE_AVAILABLE},
      {.block = SAL_BLOCK_AcquisitionStart, .kind = SAL_STORE_AVAILABLE},
  };
  // The count is written by hand and has to follow the array: with 6, the last store,
  // AcquisitionStart, would not be applied and the checks below would fail.
  const SAL_ModelDefinition record = {
      .id = 1, .group = 0, .mono = 0, .stores = kStores, .store_count = 7};
  // Starting from zeroed memory means that a member which is not zero afterwards was written by
  // the record. The comparison with a blank context at the end relies on this.
  auto ctx = camera_models_test::MakeZeroed<SAL_Context>();
  SAL_ApplyModelDefinition(ctx.get(), record);
  SAL_ApplyModelDefinition(nullptr, record);  // ignored
  const SAL_CameraDefinition& d = ctx->definition;
  EXPECT_STREQ(d.DeviceModelName.text, "ZL-X2G2-1");
  EXPECT_EQ(d.DeviceModelName.available, 1);
  EXPECT_EQ(d.TimeStamp.max, 1ull << 40);
  EXPECT_EQ(d.TimeStamp.available, 1);
  EXPECT_EQ((Ints{d.Width.value, d.Width.min, d.Width.max, d.Width.inc}), (Ints{64, 8, 4096, 8}));
  // The float store gives only value, min and max. The increment of 1 expected below therefore
  // does not come from a number spelled out in the record.
  EXPECT_EQ(d.Gain.min, -1.5f);
  EXPECT_EQ(d.Gain.max, 24.0f);
  EXPECT_EQ(d.Gain.inc, 1u);  // the fourth word of a float range
  // This compares addresses, not contents: the list is held by pointer, with the count kept beside
  // it.
  EXPECT_EQ(d.LineSelector.list, kLineSelector);
  EXPECT_EQ(d.LineSelector.count, 3u);
  EXPECT_EQ(d.LineSelector.value, 9u);
  EXPECT_EQ(d.RegionMode.available, 1);
  // An availability store sets the flag alone, so the value keeps the zero of the fresh context.
  EXPECT_EQ(d.RegionMode.value, 0u);
  EXPECT_EQ(d.AcquisitionStart.available, 1);
  // Nothing else is touched.
  auto blank = camera_models_test::MakeZeroed<SAL_Context>();
  // The set must match exactly in both directions: a store that landed in a neighbouring member
  // would add a name, and a store that was skipped would remove one.
  EXPECT_EQ(DifferingMembers(d, blank->definition),
            (std::set<std::string>{"DeviceModelName", "TimeStamp", "Width", "Gain", "LineSelector",
                                   "RegionMode", "AcquisitionStart"}));
}

// Both definitions of every group, built as their selects build them.
class SonyPcieDefinitions : public ::testing::Test {
 protected:
  // The group and definition are borrowed pointers into the model data, while the context belongs
  // to this entry. The reference from def() is therefore good only as long as the context is.
  struct Built {
    const SAL_ModelDefinitionGroup* group;
    const SAL_ModelDefinition* definition;
    bool mono;
    camera_models_test::Zeroed<SAL_Context> ctx;
    const SAL_CameraDefinition& def() const { return ctx->definition; }
  };

  // GoogleTest makes a new fixture for each test, so all definitions are built afresh each time
  // and a test cannot pass changes on to the next. Entries follow the order of the groups, and
  // within a group the order of its definitions.
  void SetUp() override {
    for (const SAL_ModelDefinitionGroup& g : SAL_ModelDefinitionGroups()) {
      if (!IsSony(g)) continue;
      for (const SAL_ModelDefinition& d : SAL_GroupDefinitions(g)) {
        // A definition's id is itself a model id, so it can be handed to BuildByModel directly.
        // The addresses of the loop elements are kept, which requires the ranges to refer to
        // storage that outlives the loops.
        built_.push_back({&g, &d, d.mono != 0, BuildByModel(d.id)});
      }
    }
  }

  // Finds a built definition by exact group name and colour or mono. Tests call it with literal
  // names, so a renamed group shows up here as a failure carrying the missing name.
  const SAL_CameraDefinition& Def(const char* group, bool mono) const {
    for (const Built& b : built_) {
      if (std::strcmp(b.group->name, group) == 0 && b.mono == mono) return b.def();
    }
    // ADD_FAILURE marks the test as failed but does not leave the function, so a reference must
    // still be returned. The first definition stands in, which needs built_ to have at least one
    // entry; later mismatches in the same test may only follow from this one.
    ADD_FAILURE() << "no group " << group;
    return built_.front().def();
  }

  // Declared before built_, so it is constructed first, is in place while SetUp builds the
  // contexts, and is destroyed after them.
  Quiet quiet_;
  std::vector<Built> built_;
};

// ---------------------------------------------------------------------------
// Rules every definition keeps.

TEST_F(SonyPcieDefinitions, FortySixDefinitionsInTwentyThreePairs) {
  // The groups are counted from the model data itself and the definitions from what SetUp built,
  // so the two totals check each other: 23 groups of 2 give 46.
  size_t groups = 0;
  for (const SAL_ModelDefinitionGroup& g : SAL_ModelDefinitionGroups()) {
    if (!IsSony(g)) continue;
    ++groups;
    const auto definitions = SAL_GroupDefinitions(g);
    // This has to be an ASSERT, because the next lines index elements 0 and 1.
    ASSERT_EQ(definitions.size(), 2u) << g.name;
    EXPECT_EQ(definitions[0].mono, 0) << g.name;  // the colour definition first
    EXPECT_EQ(definitions[1].mono, 1) << g.name;
  }
  EXPECT_EQ(groups, 23u);
  EXPECT_EQ(built_.size(), 46u);
}

// Both checkers return a list of strings, empty when the definition keeps the rules. Comparing
// with an empty vector instead of testing empty() makes GoogleTest print the entries on failure.
TEST_F(SonyPcieDefinitions, EveryDefinitionKeepsTheFormAndTheCommonContent) {
  for (const Built& b : built_) {
    const std::string label = std::string(b.group->name) + (b.mono ? " mono" : " colour");
    EXPECT_EQ(SAL_CheckDefinitionForm(b.def()), std::vector<std::string>{}) << label;
    EXPECT_EQ(SAL_CheckCommonDefinitionContent(b.def(), true), std::vector<std::string>{}) << label;
  }
}

// Unlike the other tests of this fixture, this one goes over the records of all data sets and does
// not use built_. Each record is built three ways: through BuildSelectRecord, by its model id, and
// from the definition alone.
TEST_F(SonyPcieDefinitions, SelectLeavesWhatTheDefinitionWrote) {
  // Of the select's steps after the definition only the common fill writes
  // a definition member, the bandwidth limit of the frame rate; every other
  // member keeps what the definition wrote. (The USB-attached models have
  // no row; their entries reach the fill by route.)
  for (const SAL_ModelDefinition& record : SAL_ModelDefinitionRecords()) {
    if (FindCameraDeviceDefinition(record.id) == nullptr) continue;
    auto expected = BuildSelectRecord(record);
    auto selected = BuildByModel(record.id);
    EXPECT_EQ(DifferingMembers(expected->definition, selected->definition),
              std::set<std::string>{})
        << "definition " << record.id;
    auto direct = BuildDefinition(record);
    // The difference must be exactly this one member, not at most this one. An empty set would
    // mean that the common fill's write had not shown up in the selected context.
    EXPECT_EQ(DifferingMembers(direct->definition, selected->definition),
              std::set<std::string>{kBandwidthLimitMember})
        << "definition " << record.id;
  }
}

TEST_F(SonyPcieDefinitions, ModelNamesAreShortTerminatedAndCarryTheLink) {
  std::set<std::string> names;
  for (const Built& b : built_) {
    const SAL_TextFeature& name = b.def().DeviceModelName;
    // The terminator has to be found inside the array before strlen, strstr or the set reads the
    // text, since those would run past an unterminated name. ASSERT stops the test at that point.
    ASSERT_NE(std::memchr(name.text, 0, sizeof(name.text)), nullptr);
    EXPECT_LE(std::strlen(name.text), 26u) << name.text;
    // The insert reports false for a text already present, which makes names unique across all
    // Sony definitions, twins included.
    EXPECT_TRUE(names.insert(name.text).second) << "name used twice: " << name.text;
    EXPECT_STREQ(b.def().DeviceFamilyName.text, b.definition->family);
    // Only the ZL family is held to having its link in the model name; names of the other family
    // are checked for length, uniqueness and family text alone.
    if (std::strcmp(b.definition->family, "ZL") == 0) {
      EXPECT_NE(std::strstr(name.text, b.definition->link), nullptr) << name.text;
    }
  }
}

TEST_F(SonyPcieDefinitions, PixelFormatListsHoldKnownCodes) {
  // The known codes are the union of the two listed arrays. The check runs one way: a format in a
  // definition must be listed, but a listed code that no definition uses is accepted.
  const std::set<uint32_t> known = [] {
    std::set<uint32_t> s(std::begin(SAL_ListedPfncCodes), std::end(SAL_ListedPfncCodes));
    s.insert(std::begin(SAL_ListedOwnPixelFormatCodes), std::end(SAL_ListedOwnPixelFormatCodes));
    return s;
  }();
  for (const Built& b : built_) {
    for (uint32_t code : Codes(b.def().PixelFormat)) {
      EXPECT_TRUE(known.count(code)) << b.group->name << std::hex << " 0x" << code;
    }
  }
}

// ---------------------------------------------------------------------------
// The groups against the device table: two transcriptions of the same
// attributes.

TEST_F(SonyPcieDefinitions, GroupAttributesEqualTheirDeviceTableRows) {
  size_t model_ids = 0;
  for (const Built& b : built_) {
    const char* name = b.group->name;
    // The first model is the reference for the rest, so the three comparisons hold trivially for
    // it and matter only where a definition serves several models. front() needs the definition to
    // have at least one.
    const SAL_ModelDefinitionModel& first = SAL_DefinitionModels(*b.definition).front();
    for (const SAL_ModelDefinitionModel& model : SAL_DefinitionModels(*b.definition)) {
      ++model_ids;
      // One sensor on one board: the attributes of the group.
      EXPECT_EQ(model.sensor_type, first.sensor_type) << name << " model " << model.model_id;
      EXPECT_EQ(model.interface_type, first.interface_type) << name;
      EXPECT_EQ(model.digital_lines_type, first.digital_lines_type) << name;
      const CameraDeviceDefinition* row = FindCameraDeviceDefinition(model.model_id);
      // ASSERT, because the row is dereferenced just below.
      ASSERT_NE(row, nullptr) << name << " model " << model.model_id;
      EXPECT_EQ(row->attributes.sensor_type, model.sensor_type)
          << name << " model " << model.model_id;
      EXPECT_EQ(row->attributes.interface_type, model.interface_type)
          << name << " model " << model.model_id;
      EXPECT_EQ(row->attributes.digital_lines_type, model.digital_lines_type)
          << name << " model " << model.model_id;
      // The row's select applies the group's definition.
      EXPECT_EQ(SAL_DefinitionFillForModel(model.model_id),
                SAL_DefinitionFillForModel(model.definition));
      // One context is built by the model's own id and the other from the record its definition id
      // names. Equal members show that a model sharing another's definition really gets that
      // definition.
      auto ctx = BuildByModel(model.model_id);
      auto expected = BuildSelectRecord(*SAL_FindModelDefinition(model.definition));
      EXPECT_EQ(DifferingMembers(ctx->definition, expected->definition), std::set<std::string>{})
          << name << " model " << model.model_id;
    }
  }
  // With 46 definitions, 55 models mean that some definitions serve more than one. The total also
  // keeps the test from passing on model lists that came back short.
  EXPECT_EQ(model_ids, 55u);
}

// ---------------------------------------------------------------------------
// Colour and mono twins.

TEST_F(SonyPcieDefinitions, TwinsDifferOnlyInTheirColourMembers) {
  // Members in which twins may differ, not must. A difference in a member outside this list, such
  // as Width or ExposureTime, fails the test.
  const std::set<std::string> colour_members = {"PixelFormat",
                                                "PixelColorFilter",
                                                "BinningHorizontal",
                                                "BinningVertical",
                                                "DecimationHorizontal",
                                                "DecimationVertical",
                                                "BinningHorizontalPattern",
                                                "BinningVerticalPattern",
                                                "DecimationHorizontalPattern",
                                                "DecimationVerticalPattern"};
  for (const SAL_ModelDefinitionGroup& g : SAL_ModelDefinitionGroups()) {
    if (!IsSony(g)) continue;
    std::set<std::string> diff = DifferingMembers(Def(g.name, false), Def(g.name, true));
    // The erase does two jobs: its return value of 1 proves that the twins' names differ, and it
    // takes the name out so that the set holds only the members to be judged.
    EXPECT_EQ(diff.erase("DeviceModelName"), 1u) << g.name;  // one name per definition
    for (const std::string& member : diff) {
      EXPECT_TRUE(colour_members.count(member)) << g.name << ": " << member;
    }
    if (InGroups(g, kImx4xx)) {
      EXPECT_EQ(diff, (std::set<std::string>{"PixelFormat", "PixelColorFilter"})) << g.name;
    } else {
      // The colour definition allows no binning where its mono twin may.
      EXPECT_EQ(Def(g.name, false).BinningHorizontal.max, 1u) << g.name;
      EXPECT_EQ(Def(g.name, false).BinningVertical.max, 1u) << g.name;
      EXPECT_EQ(Def(g.name, false).PixelColorFilter.value, SAL_PCF_BGGR) << g.name;
    }
    EXPECT_EQ(Def(g.name, true).PixelColorFilter.value, SAL_PCF_NONE) << g.name;
  }
  // The IMX174 colour definitions allow no decimation; their mono twins 2.
  for (const char* g : {"IMX174_ZO", "IMX174_ZL"}) {
    EXPECT_EQ(Def(g, false).DecimationHorizontal.max, 1u) << g;
    EXPECT_EQ(Def(g, true).DecimationHorizontal.max, 2u) << g;
    EXPECT_EQ(Def(g, true).DecimationVertical.max, 2u) << g;
  }
}

TEST_F(SonyPcieDefinitions, BinningAndDecimationPatterns) {
  for (const Built& b : built_) {
    const SAL_CameraDefinition& d = b.def();
    // The IMX4xx case is asked first and so wins over mono: IMX455_X4G3 mono expects Bayer,
    // Type24_ZL mono expects mono, IMX174_ZL colour expects Bayer, and IMX174_ZO colour expects
    // mono.
    const bool imx4xx = InGroups(*b.group, kImx4xx);
    const bool imx174_zo = std::strcmp(b.group->name, "IMX174_ZO") == 0;
    // IMX4xx twins hold Bayer binning patterns; the colour IMX174 ZO holds mono ones.
    const uint32_t binning = imx4xx                  ? SAL_BINDEC_PATTERN_BAYER
                             : (b.mono || imx174_zo) ? SAL_BINDEC_PATTERN_MONO
                                                     : SAL_BINDEC_PATTERN_BAYER;
    EXPECT_EQ(Codes(d.BinningHorizontalPattern), Ints{binning}) << b.group->name << b.mono;
    EXPECT_EQ(Codes(d.BinningVerticalPattern), Ints{binning}) << b.group->name << b.mono;
    if (imx4xx) {
      EXPECT_EQ(d.DecimationHorizontalPattern.available, 0) << b.group->name;
      EXPECT_EQ(d.DecimationVerticalPattern.available, 0) << b.group->name;
    } else {
      EXPECT_EQ(Codes(d.DecimationHorizontalPattern), Ints{binning}) << b.group->name << b.mono;
    }
  }
}

// ---------------------------------------------------------------------------
// Values that set groups apart.

TEST_F(SonyPcieDefinitions, RegionSelectorOrders) {
  // The numbers 0 to 15 in the order of their text, which puts 10 to 15 between 1 and 2. The
  // comparison is by position, so sorting them numerically here would break it.
  const Ints sixteen = {0, 1, 10, 11, 12, 13, 14, 15, 2, 3, 4, 5, 6, 7, 8, 9};
  const Ints eight = {0, 1, 2, 3, 4, 5, 6, 7};
  for (const Built& b : built_) {
    const SAL_CameraDefinition& d = b.def();
    if (InGroups(*b.group, {"IMX542_X2G2", "IMX541_X2G2", "IMX540_X2G2"}) ||
        InGroups(*b.group, kImx53x)) {
      EXPECT_EQ(Codes(d.RegionSelector), sixteen) << b.group->name;
      EXPECT_EQ(Codes(d.RegionsGeometry), (Ints{2, 1, 0})) << b.group->name;
    } else if (InGroups(*b.group, {"Type22_ZL", "Type19_ZL", "Type24_ZL", "Type25_ZL"})) {
      EXPECT_EQ(Codes(d.RegionSelector), eight) << b.group->name;
      EXPECT_EQ(Codes(d.RegionsGeometry), (Ints{1, 0})) << b.group->name;
    } else {
      EXPECT_EQ(d.RegionSelector.available, 0) << b.group->name;
      EXPECT_EQ(d.HeightTotal.available, 0) << b.group->name;
    }
  }
}

TEST_F(SonyPcieDefinitions, LineSelectorOrdersByBoard) {
  for (const Built& b : built_) {
    const SAL_CameraDefinition& d = b.def();
    // The eight lines are the default, and the two conditions replace them for particular boards.
    // The board lists have no group in common, so their order does not matter. All three
    // expectations begin with 0, which is also the start value checked below.
    Ints expected = {0, 1, 2, 3, 4, 5, 6, 7};
    if (InGroups(*b.group, kX4G3)) expected = {0, 9, 10, 11, 1, 2, 3, 4, 5, 6, 7, 8};
    if (InGroups(*b.group, {"IMX411_QRL", "IMX455_QRL"})) expected = {0, 1, 2, 3, 4, 5};
    EXPECT_EQ(Codes(d.LineSelector), expected) << b.group->name;
    EXPECT_EQ(d.LineSelector.value, 0u);
  }
}

TEST_F(SonyPcieDefinitions, ZoAndZlStartValues) {
  for (const Built& b : built_) {
    const SAL_CameraDefinition& d = b.def();
    // Any family other than ZO is held to the ZL values, so a third family would need its own
    // branch in this test.
    const bool zo = std::strcmp(b.definition->family, "ZO") == 0;
    EXPECT_EQ(d.TriggerSelector.value, zo ? 4u : 2u) << b.group->name;
    EXPECT_EQ(d.TestPattern.value, zo ? 11u : 0u) << b.group->name;
    EXPECT_EQ(d.TestPatternGeneratorSelector.value, zo ? 1u : 0u) << b.group->name;
    for (const SAL_FeatureEnum* e :
         {&d.TriggerSelector, &d.TestPattern, &d.TestPatternGeneratorSelector}) {
      // The start value must also lead the list. For TestPattern that is 11 in {11, 3, 0} on ZO
      // and 0 in {0, 3, 11} on ZL: the same codes in reverse. Reading list[0] needs a list that is
      // not empty.
      EXPECT_EQ(e->list[0], e->value) << b.group->name;
    }
    EXPECT_EQ(Codes(d.TestPattern), zo ? (Ints{11, 3, 0}) : (Ints{0, 3, 11})) << b.group->name;
    EXPECT_EQ(d.AcquisitionFrameRate.max, zo ? 10000.0f : 1000000.0f) << b.group->name;
    EXPECT_EQ(d.AcquisitionFrameRate.min, zo ? 0.5f : 0.1f) << b.group->name;
    EXPECT_EQ(d.AcquisitionBurstFrameCount.max, zo ? 10000u : 2147483647u) << b.group->name;
    // The ZO groups lack the members only ZL groups write.
    EXPECT_EQ(d.TLParamsLocked.available, zo ? 0 : 1) << b.group->name;
    EXPECT_EQ(d.LineDebounceTimeRisingEdge.available, zo ? 0 : 1) << b.group->name;
    EXPECT_EQ(d.PayloadSize.inc, zo ? 0u : 1u) << b.group->name;
    EXPECT_EQ(d.PayloadSize.available, 1) << b.group->name;
  }
}

TEST_F(SonyPcieDefinitions, BinningThreeOnlyOnImx455AndVerticallyOnImx411) {
  for (const Built& b : built_) {
    const SAL_CameraDefinition& d = b.def();
    const bool imx455 = std::strcmp(b.group->name, "IMX455_X4G3") == 0;
    const bool imx411 = std::strcmp(b.group->name, "IMX411_X4G3") == 0;
    // Comparing two truth values checks both directions at once: the named group must reach 3, and
    // no other group may.
    EXPECT_EQ(d.BinningHorizontal.max == 3, imx455) << b.group->name;
    EXPECT_EQ(d.BinningVertical.max == 3, imx455 || imx411) << b.group->name;
    if (imx411) {
      EXPECT_EQ(d.BinningHorizontal.max, 2u);
    }
    // Averaging binning modes go with binning 3 on the IMX455.
    EXPECT_EQ(Codes(d.BinningHorizontalMode), imx455 ? Ints{1} : Ints{0}) << b.group->name;
    EXPECT_EQ(d.BinningHorizontal.value, 1u);
    EXPECT_EQ(d.BinningHorizontal.min, 1u);
    EXPECT_EQ(d.BinningHorizontal.inc, 1u);
  }
}

TEST_F(SonyPcieDefinitions, Type50FixesItsBitDepth) {
  for (bool mono : {false, true}) {
    const SAL_CameraDefinition& d = Def("Type50_ZL", mono);
    EXPECT_EQ(d.SensorBitDepth.value, 12u);
    EXPECT_EQ(d.SensorBitDepth.min, 12u);
    EXPECT_EQ(d.SensorBitDepth.max, 12u);
    EXPECT_EQ(d.SensorBitDepth.inc, 1u);
    EXPECT_EQ(d.SensorOutputChannelCount.value, 8u);
    EXPECT_EQ(d.SensorOutputChannelCount.min, 4u);
    EXPECT_EQ(d.SensorOutputChannelCount.inc, 4u);
  }
  // A group with a real range, for contrast: its bit depth starts at 8 and moves in steps of 2,
  // where Type50's minimum and maximum leave only 12.
  const SAL_CameraDefinition& other = Def("Type24_ZL", false);
  EXPECT_EQ(other.SensorBitDepth.min, 8u);
  EXPECT_EQ(other.SensorBitDepth.inc, 2u);
  EXPECT_EQ(other.SensorOutputChannelCount.max, 16u);
}

TEST_F(SonyPcieDefinitions, QrlWidthMaxMinimumIsEight) {
  // The first element has to stay spelled as std::pair, because the loop takes its element type
  // from it and the bare braces after it are converted to that type.
  for (auto [group, width] : {std::pair{"IMX411_QRL", 14304u}, {"IMX455_QRL", 9600u}}) {
    const SAL_FeatureRangeU32& w = Def(group, true).WidthMax;
    EXPECT_EQ(w.min, 8u) << group;
    EXPECT_EQ(w.value, width) << group;
    EXPECT_EQ(w.max, width) << group;
  }
  // Elsewhere WidthMax value, min and max are the image width.
  const SAL_FeatureRangeU32& x4g3 = Def("IMX411_X4G3", true).WidthMax;
  EXPECT_EQ(x4g3.min, 14176u);
  EXPECT_EQ(x4g3.value, 14176u);
}

TEST_F(SonyPcieDefinitions, Imx53xOnX4G3Increments) {
  for (const char* group : {"IMX530_X4G3", "IMX531_X4G3", "IMX532_X4G3"}) {
    // Only the colour definition is read. These members are not among those in which twins may
    // differ, so the twin test carries the result over to mono.
    const SAL_CameraDefinition& d = Def(group, false);
    EXPECT_EQ(d.SensorWidth.min, 16u) << group;
    EXPECT_EQ(d.SensorWidth.inc, 8u) << group;
    EXPECT_EQ(d.OffsetX.inc, 32u) << group;
    EXPECT_EQ(d.Width.inc, 16u) << group;
    EXPECT_EQ(d.WidthMax.inc, 16u) << group;
  }
}

TEST_F(SonyPcieDefinitions, MembersAGroupDoesNotWriteStayUnavailable) {
  // A cleared flag does not promise a zero value: members may still carry what the default fill
  // left, as DecimationHorizontal shows below.
  EXPECT_EQ(Def("IMX542_X2G2", false).SensorOutputChannelCount.available, 0);
  EXPECT_EQ(Def("IMX455_X4G3", true).TriggerOverlap.available, 0);
  EXPECT_EQ(Def("IMX455_QRL", true).DecimationSelector.available, 0);
  EXPECT_EQ(Def("IMX455_QRL", true).DecimationHorizontal.available, 0);
  EXPECT_EQ(Def("IMX455_QRL", true).DecimationHorizontal.value, 1u);  // the default fill's 1
  EXPECT_EQ(Def("IMX411_X4G3", false).ReverseX.available, 0);
  EXPECT_EQ(Def("IMX455_X4G3", false).ReverseX.available, 1);
  EXPECT_EQ(Def("IMX461_X4G3", true).SensorLinePeriod.available, 0);
  EXPECT_EQ(Def("Type22_ZO", false).DPParamSelector.available, 0);
  EXPECT_EQ(Def("IMX174_ZL", false).DeviceClockFrequency.available, 0);
  for (const Built& b : built_) {
    EXPECT_EQ(b.def().MultiSlopeMode.available, 0);
    EXPECT_EQ(b.def().DeviceManifest.available, 0);
    EXPECT_EQ(b.def().TimeStamp.max, 0u);
    EXPECT_EQ(b.def().TimeStamp.available, 1);
  }
}

// Two definitions spelled out member by member: catches columns of the
// data taken in the wrong order.
TEST_F(SonyPcieDefinitions, Imx174ZoColourInFull) {
  const SAL_CameraDefinition& d = Def("IMX174_ZO", false);
  // Flattens a range to value, min, max, inc, so one comparison covers all four columns. In
  // SensorBitDepth, {10, 10, 12, 2} means a start at 10 with 10 and 12 allowed.
  auto range = [](const SAL_FeatureRangeU32& r) { return Ints{r.value, r.min, r.max, r.inc}; };
  EXPECT_STREQ(d.DeviceFamilyName.text, "ZO");
  EXPECT_EQ(range(d.SensorWidth), (Ints{1936, 8, 1936, 8}));
  EXPECT_EQ(range(d.SensorHeight), (Ints{1216, 2, 1216, 2}));
  EXPECT_EQ(range(d.Width), (Ints{1936, 16, 1936, 16}));
  EXPECT_EQ(range(d.Height), (Ints{1216, 2, 1216, 2}));
  EXPECT_EQ(range(d.WidthMax), (Ints{1936, 1936, 1936, 16}));
  EXPECT_EQ(range(d.HeightMax), (Ints{1216, 1216, 1216, 2}));
  EXPECT_EQ(range(d.OffsetX), (Ints{0, 0, 1936, 8}));
  EXPECT_EQ(range(d.OffsetY), (Ints{0, 0, 1216, 2}));
  EXPECT_EQ(range(d.SensorBitDepth), (Ints{10, 10, 12, 2}));
  EXPECT_EQ(range(d.SensorOutputChannelCount), (Ints{8, 2, 8, 2}));
  EXPECT_EQ(range(d.DecimationHorizontal), (Ints{1, 1, 1, 1}));
  EXPECT_EQ(d.ExposureTime.value, 19.0f);
  EXPECT_EQ(d.ExposureTime.min, 19.0f);
  EXPECT_EQ(d.ExposureTime.max, 30000000.0f);
  EXPECT_EQ(d.ExposureTime.inc, 1u);
  EXPECT_EQ(d.Gain.max, 24.0f);
  EXPECT_EQ(d.PixelFormat.value, SAL_PFNC_BayerBG8);
  // List order and start value are independent here: BayerBG8 is the start value but stands
  // seventh in the list.
  EXPECT_EQ(Codes(d.PixelFormat),
            (Ints{SAL_PFNC_BayerBG10, SAL_PFNC_BayerBG10p, 0x8100010B, SAL_PFNC_BayerBG12,
                  SAL_PFNC_BayerBG12p, SAL_PFNC_BayerBG16, SAL_PFNC_BayerBG8, 0x81000109}));
  EXPECT_EQ(Codes(d.TriggerSource), (Ints{5, 7, 8, 0}));
  EXPECT_EQ(Codes(d.TriggerActivation), (Ints{2, 1, 3, 4, 5, 0}));
  EXPECT_EQ(Codes(d.LineSource),
            (Ints{11, 4, 2, 20, 21, 22, 23, 24, 25, 26, 27, 0, 1, 14, 13, 15}));
  EXPECT_EQ(Codes(d.TimestampResetSource), (Ints{0, 20, 22, 32, 34, 35, 19, 17}));
  EXPECT_EQ(Codes(d.ExposureMode), (Ints{1, 2}));
  EXPECT_EQ(Codes(d.UserOutputSelector), (Ints{1, 2, 3, 4}));
  EXPECT_EQ(d.TriggerDelay.max, 2100000.0f);
  EXPECT_EQ(d.ExposureBurstCount.available, 0);  // the IMX250 and IMX542 files' groups only
  EXPECT_EQ(range(Def("Type19_ZO", false).ExposureBurstCount), (Ints{1, 1, 4095, 1}));
  EXPECT_EQ(range(d.LUTIndex), (Ints{0, 0, 4095, 1}));
  EXPECT_EQ(d.DPParamValue.available, 0);
  EXPECT_EQ(d.BufferHeaderCheckEnabled.available, 0);
}

TEST_F(SonyPcieDefinitions, Imx532X4G3MonoInFull) {
  const SAL_CameraDefinition& d = Def("IMX532_X4G3", true);
  EXPECT_STREQ(d.DeviceModelName.text, "ZL-X4G3-1285");
  EXPECT_EQ(d.PixelFormat.value, SAL_PFNC_Mono8);
  EXPECT_EQ(Codes(d.PixelFormat),
            (Ints{SAL_PFNC_Mono10, SAL_PFNC_Mono10p, SAL_PFNC_Mono12, SAL_PFNC_Mono12p,
                  SAL_PFNC_Mono16, SAL_PFNC_Mono8, 0x8041000A, 0x8141000A, 0x8041000C, 0x8141000C,
                  0x80410010, 0x80410008}));
  EXPECT_EQ(d.DeviceClockFrequency.value, 75000000.0f);
  EXPECT_EQ(d.DeviceClockFrequency.min, 75000000.0f);
  // The start value lies well above the minimum of 9, whereas the IMX174 ZO definition above
  // starts at its minimum of 19.
  EXPECT_EQ(d.ExposureTime.value, 1000.0f);
  EXPECT_EQ(d.ExposureTime.min, 9.0f);
  // The start value 0 stands last in this list, so a start value must not be taken from the first
  // entry.
  EXPECT_EQ(Codes(d.DualADCMode), (Ints{1, 2, 0}));
  EXPECT_EQ(d.DualADCMode.value, 0u);
  EXPECT_EQ(d.CompressionRegionGain.min, -90.0f);
  EXPECT_EQ(d.CompressionRegionStart.max, 50.0f);
  EXPECT_EQ(d.DualADCThreshold.value, 50u);
  EXPECT_EQ(Codes(d.ExposureTimeSelector), (Ints{0, 3, 4}));
  EXPECT_EQ(d.TriggerSource.value, 10u);
  EXPECT_EQ(Codes(d.TriggerSelector), (Ints{2, 1, 4, 0}));
  EXPECT_EQ(Codes(d.TriggerOverlap), (Ints{3, 0, 2, 1}));
  EXPECT_EQ(Codes(d.LineSource),
            (Ints{4, 8, 2, 16, 20, 21, 22, 23, 24, 25, 26, 27, 0, 100, 101, 102, 103}));
  EXPECT_EQ(Codes(d.ProbeSelector), (Ints{4, 2, 0, 6, 5, 3, 1, 7, 11, 10, 8, 9}));
  EXPECT_EQ(d.ProbeValue.available, 1);
  EXPECT_EQ(Codes(d.DPParamSelector), (Ints{6, 7}));
  EXPECT_EQ(d.ExposureBurstCount.available, 0);  // not a select of the IMX542 file
  EXPECT_EQ(d.SensorBlackLevelOffsetRaw.available, 1);
  EXPECT_EQ(d.OffsetY.max, 3032u);
  EXPECT_EQ(d.OffsetY.inc, 16u);
  EXPECT_EQ(d.DecimationHorizontalPattern.value, SAL_BINDEC_PATTERN_MONO);
}

TEST_F(SonyPcieDefinitions, QrlBoardLists) {
  const SAL_CameraDefinition& d = Def("IMX411_QRL", true);
  EXPECT_EQ(Codes(d.GainSelector), (Ints{0, 1, 2, 7, 8}));
  EXPECT_EQ(Codes(d.AcquisitionTimingMode), Ints{0});
  EXPECT_EQ(Codes(d.TriggerOverlap), (Ints{0, 2}));
  EXPECT_EQ(Codes(d.LineFormat), (Ints{2, 1}));
  EXPECT_EQ(Codes(d.ProbeSelector), (Ints{18, 4, 2, 17, 5, 3}));
  // 16383 is 2^14 - 1, a table of 16384 entries, against 4095 or 2^12 - 1 in the IMX174 ZO
  // definition.
  EXPECT_EQ(d.LUTIndex.max, 16383u);
  EXPECT_EQ(d.LUTValue.max, 16383u);
  EXPECT_EQ(Codes(d.SensorShutterMode), (Ints{2, 1}));
  EXPECT_EQ(d.ImageArea.available, 0);
  EXPECT_EQ(Codes(Def("IMX455_QRL", true).LineSource),
            (Ints{11, 4, 8, 2, 16, 20, 21, 22, 23, 24, 25, 0, 1, 14, 13, 15}));
  // The same board with another sensor: the IMX411 list above has 7 and 8 in addition, so the gain
  // selectors do not follow from the board alone.
  EXPECT_EQ(Codes(Def("IMX455_QRL", true).GainSelector), (Ints{0, 1, 2}));
}

}  // namespace

}  // namespace sony_pcie_definitions_test
