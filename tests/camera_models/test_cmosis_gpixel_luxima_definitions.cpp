// The definitions of the PCIe cameras with CMOSIS, Gpixel and Luxima sensors
// (and the COMPIS sensor), built from the model definition data: the rules
// every definition keeps, the groups against the device table, what sets the
// definitions of one group apart, the pixel formats against their code
// fields and the pixel-format table, and the values stored as the models
// have them, read through the default handlers.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_DefinitionContent.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "camera_models_test_support.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"

namespace cmosis_gpixel_luxima_definitions_test {

namespace {

using camera_models_test::BuildByModel;
using camera_models_test::BuildDefinition;
using camera_models_test::BuildSelectRecord;
using camera_models_test::Codes;
using camera_models_test::DifferingMembers;
using camera_models_test::kBandwidthLimitMember;
using camera_models_test::kPatterns;
using camera_models_test::Quiet;
using camera_models_test::Range;
using Ints = std::vector<uint32_t>;
using Names = std::set<std::string>;

// The tests find their groups by this text: InSet compares it with each group's data_set. A
// changed spelling here or in the data leaves built_ empty, and a loop over built_ then passes
// without checking anything; the fixed counts in the first test are what catches that.
constexpr char kDataSet[] = "cmosis_gpixel_luxima_pcie";

// Compares the characters, not the pointers: two equal string literals need not share an address.
bool InSet(const SAL_ModelDefinitionGroup& g) { return std::strcmp(g.data_set, kDataSet) == 0; }

// Whole names are compared, so "CMV12000_ZI" does not match the group "CMV12000_ZI_X8G3"; a list
// that means both has to name both.
bool Named(const SAL_ModelDefinitionGroup& g, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const char* n) { return std::strcmp(n, g.name) == 0; });
}

// Comparing bit patterns shows the exact stored float, with no rounding hidden by a decimal
// literal, and tells apart values that == treats as equal, such as 0.0f and -0.0f.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }

// The members that change together with MultiSlopeMode when definition 154 is compared with the
// other one of its group; ExpectedDifference adds them as a block.
const Names kKneePoints = {"MultiSlopeKneePointCount", "MultiSlopeKneePointSelector",
                           "MultiSlopeExposureLimit", "MultiSlopeSaturationThreshold"};

// Every definition of the data set, built by the select of its lowest model
// id through the device table.
class CmosisGpixelLuximaDefinitions : public ::testing::Test {
 protected:
  // One built definition. The two pointers are addresses of elements in the tables that SetUp
  // walks, so they hold as long as those tables stay in place; ctx keeps the built context alive
  // for the whole test.
  struct Built {
    const SAL_ModelDefinitionGroup* group;
    const SAL_ModelDefinition* definition;
    camera_models_test::Zeroed<SAL_Context> ctx;
    // A reference into ctx, so it must not outlive the Built entry it comes from.
    const SAL_CameraDefinition& def() const { return ctx->definition; }
    // Gives the text that names the definition in a failure, such as "GMAX4651_ZL definition
    // 1050".
    std::string Label() const {
      return std::string(group->name) + " definition " + std::to_string(definition->id);
    }
  };

  // Runs before each test, so a test starts from freshly built contexts and cannot see what
  // another one did to them. Entries follow the order of the groups and, inside a group, of its
  // definitions.
  void SetUp() override {
    for (const SAL_ModelDefinitionGroup& g : SAL_ModelDefinitionGroups()) {
      if (!InSet(g)) continue;
      for (const SAL_ModelDefinition& d : SAL_GroupDefinitions(g)) {
        // The definition's id can be passed as a model id because it is itself the lowest model id
        // the definition serves: definition 249 is built through the device row of model 249, and
        // models 1924 or 2030 are left to the tests of shared ids.
        built_.push_back({&g, &d, BuildByModel(d.id)});
      }
    }
  }

  // Searches by definition id, not by model id: 901 is not found, since model 901 is served by
  // definition 703. An unknown id records a failure and falls back to the first entry so that a
  // reference can still be returned; the test goes on, and mismatches reported after that message
  // may only follow from it. The fallback needs built_ to hold at least one entry.
  const Built& Get(uint32_t definition_id) const {
    for (const Built& b : built_) {
      if (b.definition->id == definition_id) return b;
    }
    ADD_FAILURE() << "no definition " << definition_id;
    return built_.front();
  }
  const SAL_CameraDefinition& Def(uint32_t definition_id) const { return Get(definition_id).def(); }
  // Hands out a mutable context from a const method, because the handlers take a non-const
  // pointer. What a test writes through it stays visible to the later Def and Ctx calls of the
  // same test.
  SAL_Context* Ctx(uint32_t definition_id) const { return Get(definition_id).ctx.get(); }

  Quiet quiet_;
  std::vector<Built> built_;
};

// ---------------------------------------------------------------------------
// Rules every definition keeps.

TEST_F(CmosisGpixelLuximaDefinitions, FortyEightDefinitionsInTwentyTwoGroups) {
  // Counted from the tables themselves and not from built_, so the comparison with built_.size()
  // below also shows that SetUp built as many entries as expected.
  size_t groups = 0, model_ids = 0;
  for (const SAL_ModelDefinitionGroup& g : SAL_ModelDefinitionGroups()) {
    if (!InSet(g)) continue;
    ++groups;
    for (const SAL_ModelDefinition& d : SAL_GroupDefinitions(g)) {
      model_ids += SAL_DefinitionModels(d).size();
    }
  }
  // The next three numbers belong to this data set alone: 101 model ids share 48 definitions.
  EXPECT_EQ(groups, 22u);
  EXPECT_EQ(built_.size(), 48u);
  EXPECT_EQ(model_ids, 101u);
  // Together with the 46 Sony definitions of the first lines, the 38 of the
  // IMX5xx and IMX42x lines, the 16 GSPRINT45xx ones, the 16 of the IMX661,
  // IMX811 and IMX927 lines (18 model ids) and the 15 of the USB-attached
  // and single-sensor models (17 model ids).
  EXPECT_EQ(SAL_ModelDefinitionRecords().size(), 179u);
  // These last two totals span all data sets, so adding a definition or a model id to any of them
  // changes them. With the 48 definitions of this set the sum is 48 + 46 + 38 + 16 + 16 + 15 =
  // 179.
  EXPECT_EQ(SAL_ModelDefinitionModels().size(), 246u);
}

// Each record is judged three ways: by the two rule checkers, against a record built with the
// common fill's write, and against one built from the definition alone. The last two together show
// that the bandwidth limit is what the common fill changes in the record, and that it changes
// nothing else.
TEST_F(CmosisGpixelLuximaDefinitions, EveryDefinitionKeepsTheFormAndTheCommonContent) {
  for (const Built& b : built_) {
    // The checkers return their complaints as text, so comparing with an empty list prints the
    // broken rules on failure and not just a false.
    EXPECT_EQ(SAL_CheckDefinitionForm(b.def()), std::vector<std::string>{}) << b.Label();
    EXPECT_EQ(SAL_CheckCommonDefinitionContent(b.def(), true), std::vector<std::string>{})
        << b.Label();
    // The select builds what the definition writes, then the common fill's
    // bandwidth limit.
    auto expected = BuildSelectRecord(*b.definition);
    EXPECT_EQ(DifferingMembers(expected->definition, b.def()), Names{}) << b.Label();
    auto direct = BuildDefinition(*b.definition);
    // Exactly this one member has to differ. An empty difference fails as well, since it would
    // mean that the common fill's write had been lost or that the definition already held the same
    // value.
    EXPECT_EQ(DifferingMembers(direct->definition, b.def()), Names{kBandwidthLimitMember})
        << b.Label();
  }
}

// Lists compare element by element, so the order of the codes is part of the expectation: {0, 1}
// and {1, 0} are different lists here.
TEST_F(CmosisGpixelLuximaDefinitions, ContentEveryDefinitionOfTheLineShares) {
  for (const Built& b : built_) {
    const SAL_CameraDefinition& d = b.def();
    // The braces matter: Ints{2} is a list holding the code 2, while Ints(2) would be two zeros.
    EXPECT_EQ(Codes(d.AcquisitionMode), Ints{2}) << b.Label();
    EXPECT_EQ(Codes(d.TriggerMode), (Ints{0, 1})) << b.Label();
    EXPECT_EQ(Codes(d.LineMode), (Ints{0, 1})) << b.Label();
    EXPECT_EQ(Codes(d.UserOutputSelector), (Ints{1, 2, 3, 4})) << b.Label();
    EXPECT_EQ(d.UserOutputSelector.value, 1u) << b.Label();
    EXPECT_EQ(Codes(d.TimestampResetMode), (Ints{0, 1})) << b.Label();
    EXPECT_EQ(d.TriggerDelay.value, 0.0f) << b.Label();
    EXPECT_EQ(d.TriggerDelay.max, 2100000.0f) << b.Label();
    // Range yields value, min, max and increment, in that order. The max 4294967295 is the largest
    // 32-bit unsigned number, so the frame count has no upper limit below its type's own.
    EXPECT_EQ(Range(d.AcquisitionFrameCount), (Ints{0, 0, 4294967295u, 1})) << b.Label();
    EXPECT_EQ(d.AcquisitionBurstFrameCount.value, 1u) << b.Label();
    // The frame-rate minimum is the float with the bits 0x3DCCCCCD.
    EXPECT_EQ(Bits(d.AcquisitionFrameRate.min), 0x3DCCCCCDu) << b.Label();
    // The braced list needs all its flags to have one type, because the loop deduces its element
    // type from them. The flags are copied, so the loop reads the record and cannot change it.
    for (const uint8_t flag :
         {d.TimeStamp.available, d.TriggerSoftware.available, d.TimestampReset.available,
          d.LineInverter.available, d.LineStatus.available, d.LineStatusAll.available,
          d.UserOutputValue.available, d.UserOutputValueAll.available,
          d.UserOutputValueAllMask.available, d.TimestampResetSourceInvert.available,
          d.PayloadSize.available}) {
      EXPECT_EQ(flag, 1) << b.Label();
    }
    // None of the line's definitions has these.
    for (const uint8_t flag : {d.DeviceReset.available,
                               d.DeviceConnectionStatus.available,
                               d.ImageIntensifierVoltage.available,
                               d.DeviceStatus.available,
                               d.ParallelADC.available,
                               d.ExternalPowerSourceVoltage.available,
                               d.SensorBlackLevelOffsetRaw.available,
                               d.DeviceManifest.available,
                               d.HighConversionGain.available,
                               d.TofReadoutMode.available,
                               d.TofModulationFrequency.available,
                               d.TofPhasesCount.available,
                               d.TofPhaseSelector.available,
                               d.TofPhaseAngle.available,
                               d.TofPhaseExposureTime.available,
                               d.TofMultiplePhasesInBuffer.available,
                               d.TofVCSELVoltageMV.available,
                               d.MultipleADC.available,
                               d.MetadataSamplingMode.available,
                               d.FastTriggerMode.available,
                               d.ImageDimensionDescriptorSelector.available,
                               d.ImageDimensionDescriptorValue.available,
                               d.SubsamplingHorizontalOrder.available,
                               d.SubsamplingVerticalOrder.available,
                               d.DualADCMode.available,
                               d.DualADCGainRatio.available,
                               d.DualADCThreshold.available,
                               d.CompressionRegionSelector.available,
                               d.CompressionRegionStart.available,
                               d.CompressionRegionGain.available,
                               d.ShortIntervalShutterMode.available,
                               d.DualTriggerExposureZoneDividerPosition.available,
                               d.RegionsGeometry.available,
                               d.HeightTotal.available,
                               d.WidthTotal.available,
                               d.ExposureBurstCount.available,
                               d.ProbeSelector.available,
                               d.ProbeValue.available}) {
      // A feature that a single definition of the set gains fails here first. Its flag then
      // belongs in the table of FeaturesOnlySomeGroupsHave, where presence is stated group by
      // group.
      EXPECT_EQ(flag, 0) << b.Label();
    }
  }
}

// ---------------------------------------------------------------------------
// The groups against the device table: two transcriptions of the same
// attributes, and the model ids that share one definition.

TEST_F(CmosisGpixelLuximaDefinitions, AttributesEqualTheirDeviceTableRows) {
  // Counts the visited model ids, so that the check after the loops proves that all 101 were
  // compared and that no definition's model list came back short.
  size_t model_ids = 0;
  for (const Built& b : built_) {
    for (const SAL_ModelDefinitionModel& model : SAL_DefinitionModels(*b.definition)) {
      ++model_ids;
      const CameraDeviceDefinition* row = FindCameraDeviceDefinition(model.model_id);
      // A fatal assertion, because the next lines read through row: a model id without a device
      // row ends the test here.
      ASSERT_NE(row, nullptr) << b.Label() << " model " << model.model_id;
      EXPECT_EQ(row->attributes.sensor_type, model.sensor_type) << "model " << model.model_id;
      EXPECT_EQ(row->attributes.interface_type, model.interface_type) << "model " << model.model_id;
      EXPECT_EQ(row->attributes.digital_lines_type, model.digital_lines_type)
          << "model " << model.model_id;
      // Checks the way back: the loop goes from definition to model ids, this call from model id
      // to definition. Both have to agree, or a model would open with another definition's record.
      EXPECT_EQ(SAL_DefinitionIdForModel(model.model_id), b.definition->id);
      // Every row of the definition's model ids builds the same record.
      auto ctx = BuildByModel(model.model_id);
      // memcmp also compares padding bytes, so it depends on both contexts starting out as zeros.
      // The handlers lie outside the compared record and may differ between two models of one
      // definition.
      EXPECT_EQ(std::memcmp(&ctx->definition, &b.def(), sizeof(SAL_CameraDefinition)), 0)
          << b.Label() << " model " << model.model_id;
    }
  }
  EXPECT_EQ(model_ids, 101u);
}

// Literal values for rows that are easy to confuse. The test before this one compares two tables
// with each other and would still pass if both held the same wrong number; this one would not.
TEST_F(CmosisGpixelLuximaDefinitions, RowsOfOneDefinitionWithOtherAttributes) {
  struct Case {
    uint32_t model, definition, sensor, lines, iface;
  };
  // The columns are model, definition, sensor, lines and interface. Models 703 and 901 share
  // definition 703 and sensor type 35 but have digital lines types 6 and 5; 1050 and 1975 share
  // definition 1050 with lines types 5 and 9. So a shared definition does not imply equal
  // attributes.
  const Case cases[] = {
      {703, 703, 35, 6, 8},  {901, 703, 35, 5, 8},   {701, 701, 36, 6, 8},   {900, 701, 36, 5, 8},
      {1980, 701, 36, 5, 8}, {1298, 1298, 35, 6, 8}, {1050, 1050, 44, 5, 8}, {1975, 1050, 44, 9, 8},
      {855, 198, 5, 1, 1},   {1366, 1366, 37, 1, 2}, {928, 928, 4, 1, 1},    {151, 151, 6, 1, 4},
      {155, 155, 13, 2, 3},  {1004, 251, 11, 2, 7},  {2030, 249, 9, 2, 7},
  };
  for (const Case& c : cases) {
    const CameraDeviceDefinition* row = FindCameraDeviceDefinition(c.model);
    ASSERT_NE(row, nullptr) << c.model;
    EXPECT_EQ(SAL_DefinitionIdForModel(c.model), c.definition) << c.model;
    EXPECT_EQ(row->attributes.sensor_type, c.sensor) << c.model;
    EXPECT_EQ(row->attributes.digital_lines_type, c.lines) << c.model;
    EXPECT_EQ(row->attributes.interface_type, c.iface) << c.model;
  }
}

// Three things are checked for a set of shared ids: that the definition lists exactly these
// models, that each model builds the same bytes, and, for some of them, that the lookup by model
// returns the very fill of the definition.
TEST_F(CmosisGpixelLuximaDefinitions, SharedModelIdsReachOneDefinition) {
  std::vector<uint32_t> cmv4000 = {249, 1924, 2029, 2030};
  // The bound is included: 1005 to 1026 are 22 ids, and with the four above the list has 26, as
  // checked after the loop.
  for (uint32_t id = 1005; id <= 1026; ++id) cmv4000.push_back(id);
  const std::vector<std::vector<uint32_t>> shared = {
      cmv4000,     {133, 221, 920}, {701, 900, 1980},
      {703, 901},  {198, 256, 855}, {1050, 1119, 1290, 1291, 1975},
      {173, 906},  {174, 907},      {172, 905},
      {251, 1004},
  };
  for (const auto& ids : shared) {
    // The lowest id of a set is its definition id, so the sets can be written in any order: {198,
    // 256, 855} is looked up as definition 198.
    const uint32_t definition = *std::min_element(ids.begin(), ids.end());
    std::set<uint32_t> served;
    for (const SAL_ModelDefinitionModel& m :
         SAL_DefinitionModels(*SAL_FindModelDefinition(definition))) {
      served.insert(m.model_id);
    }
    // Set equality works in both directions: a model id missing from the definition fails, and so
    // does one that the definition serves but the list above does not name.
    EXPECT_EQ(served, std::set<uint32_t>(ids.begin(), ids.end())) << "definition " << definition;
    for (uint32_t id : ids) {
      auto ctx = BuildByModel(id);
      // Def gives the record built through the lowest id, so for that id the comparison is between
      // two separate builds of one model, and for the other ids between two rows of the device
      // table.
      EXPECT_EQ(std::memcmp(&ctx->definition, &Def(definition), sizeof(SAL_CameraDefinition)), 0)
          << "model " << id << " and definition " << definition;
    }
  }
  EXPECT_EQ(cmv4000.size(), 26u);
  // Each fill is named after the lowest model id it serves.
  EXPECT_EQ(SAL_DefinitionFillForModel(1924), &SAL_FillCameraDefinition_249);
  EXPECT_EQ(SAL_DefinitionFillForModel(920), &SAL_FillCameraDefinition_133);
  EXPECT_EQ(SAL_DefinitionFillForModel(1980), &SAL_FillCameraDefinition_701);
  EXPECT_EQ(SAL_DefinitionFillForModel(1975), &SAL_FillCameraDefinition_1050);
  EXPECT_EQ(SAL_DefinitionFillForModel(855), &SAL_FillCameraDefinition_198);
  // Neighbours keep definitions of their own.
  for (auto [a, b] : {std::pair{249u, 250u},
                      {133u, 132u},
                      {703u, 701u},
                      {701u, 1298u},
                      {173u, 174u},
                      {706u, 1366u}}) {
    // Ids that lie close together or belong to related sensors are easily merged by mistake. 706
    // and 1366, for example, are kept apart although their expected difference includes little
    // more than the family name.
    EXPECT_NE(SAL_DefinitionIdForModel(a), SAL_DefinitionIdForModel(b)) << a << " and " << b;
  }
}

// ---------------------------------------------------------------------------
// What sets the definitions of one group apart, computed over the records.

// The members in which two definitions of one group may differ (besides
// their model names).
Names ExpectedDifference(const SAL_ModelDefinitionGroup& g, const SAL_ModelDefinition& a,
                         const SAL_ModelDefinition& b) {
  // Built from the mono flags and from three definitions known by id, not from the records, so the
  // result is a prediction that the caller compares with the measured difference.
  Names out;
  // Example: 1433 is mono and 1432 is colour, both in GSPRINT4521_ZI. The two format members are
  // expected, and since that group is in the list below, the pattern lists are not: the result is
  // exactly PixelFormat and PixelColorFilter.
  if (a.mono != b.mono) {
    out = {"PixelFormat", "PixelColorFilter"};
    // The pattern lists tell colour from mono, except where both hold the
    // same lists (CMV12000 ZO, GSPRINT4521) or the group has none.
    if (!Named(g, {"CMV12000_ZO", "GSPRINT4521_ZI", "LUX13HS_ZI", "LUX19HS_ZI", "LUX160_ZI"})) {
      out.insert(kPatterns.begin(), kPatterns.end());
    }
  }
  // Both sides are examined, so the order of the arguments does not matter, and an exceptional
  // definition adds its members to each pair it is part of. The additions pile up on those of the
  // mono flag when both apply.
  for (const SAL_ModelDefinition* d : {&a, &b}) {
    if (d->id == 928) out.insert("SensorShutterMode");
    if (d->id == 1366) out.insert("DeviceFamilyName");
    if (d->id == 154) {
      out.insert("MultiSlopeMode");
      out.insert(kKneePoints.begin(), kKneePoints.end());
    }
  }
  return out;
}

// Walks the unordered pairs of each group, measures the difference of their records and compares
// it with the prediction. A new difference in the data has to be entered in ExpectedDifference, or
// the test fails.
TEST_F(CmosisGpixelLuximaDefinitions, DefinitionsOfAGroupDifferOnlyInTheirListedMembers) {
  size_t pairs = 0;
  for (const SAL_ModelDefinitionGroup& g : SAL_ModelDefinitionGroups()) {
    if (!InSet(g)) continue;
    const auto definitions = SAL_GroupDefinitions(g);
    for (size_t i = 0; i < definitions.size(); ++i) {
      // Starting at i + 1 visits each pair once and never compares a definition with itself.
      for (size_t k = i + 1; k < definitions.size(); ++k) {
        ++pairs;
        Names diff = DifferingMembers(Def(definitions[i].id), Def(definitions[k].id));
        // erase does two jobs: its result 1 proves that the model names differ, and it removes the
        // name from the set, so that the comparison below need not mention it.
        EXPECT_EQ(diff.erase("DeviceModelName"), 1u) << g.name;  // one name per definition
        // Equality of the sets catches a member that differs unexpectedly as well as a predicted
        // difference that is not there.
        EXPECT_EQ(diff, ExpectedDifference(g, definitions[i], definitions[k]))
            << g.name << ": " << definitions[i].id << " and " << definitions[k].id;
      }
    }
  }
  // 3 pairs in each of the 7 three-definition groups, 1 in the 12 pairs.
  EXPECT_EQ(pairs, 33u);
}

// This comparison crosses groups, which the pair test above never does. 173 and 174 are both
// compared with 1239, so it also follows that these two differ from each other in nothing but the
// model name.
TEST_F(CmosisGpixelLuximaDefinitions, Cmv12000ZiAndZlX8G3DifferOnlyInTheFamilyText) {
  for (auto [zi, zl] : {std::pair{173u, 1239u}, {174u, 1239u}, {172u, 1238u}}) {
    Names diff = DifferingMembers(Def(zi), Def(zl));
    EXPECT_EQ(diff, (Names{"DeviceModelName", "DeviceFamilyName"})) << zi << " and " << zl;
    // The difference says that the family texts are unequal but not which is which; these two
    // lines fix the direction.
    EXPECT_STREQ(Def(zi).DeviceFamilyName.text, "ZI");
    EXPECT_STREQ(Def(zl).DeviceFamilyName.text, "ZL");
  }
}

TEST_F(CmosisGpixelLuximaDefinitions, FamilyAndModelNames) {
  std::set<std::string> names;
  for (const Built& b : built_) {
    const SAL_CameraDefinition& d = b.def();
    // Must come before the string functions below: strlen on a text without a terminator would
    // read past the array. As a fatal assertion it ends the test before that can happen.
    ASSERT_NE(std::memchr(d.DeviceModelName.text, 0, sizeof(d.DeviceModelName.text)), nullptr);
    EXPECT_LE(std::strlen(d.DeviceModelName.text), 26u) << b.Label();
    // insert reports false for a text that is already in the set, so a model name used by two
    // definitions fails at the second one and is printed.
    EXPECT_TRUE(names.insert(d.DeviceModelName.text).second) << d.DeviceModelName.text;
    EXPECT_STREQ(d.DeviceFamilyName.text, b.definition->family) << b.Label();
    // Definitions with an empty link text are passed over, because strstr finds an empty string in
    // any text and the check would prove nothing.
    if (b.definition->link[0] != 0) {
      EXPECT_NE(std::strstr(d.DeviceModelName.text, b.definition->link), nullptr)
          << d.DeviceModelName.text;
    }
  }
  EXPECT_STREQ(Def(928).DeviceModelName.text, "ZI-X4G2-928");
  EXPECT_STREQ(Def(1298).DeviceModelName.text, "ZL-1298");
  EXPECT_STREQ(Def(703).DeviceModelName.text, "ZL-X4G3-703");
  EXPECT_STREQ(Def(706).DeviceFamilyName.text, "ZI");
  EXPECT_STREQ(Def(1366).DeviceFamilyName.text, "ZL");
  EXPECT_STREQ(Def(155).DeviceFamilyName.text, "ZO");
}

// ---------------------------------------------------------------------------
// Pixel formats.

// The system's own formats the line lists, in their monochrome form: data
// bits, bits a pixel occupies, bit-packed.
struct OwnFormat {
  // The key of the table: the code with its phase field at zero. A colour code is reduced to this
  // form before the search, so 0x8100040B is found under 0x8100000B.
  uint32_t code;
  uint32_t data_bits;
  // Under layout 0x41 the packed size is twice the data bits (10 gives 20), under 0x51 four times
  // (10 gives 40), and in the other layouts equal to them (12 gives 12). Unpacked forms are larger
  // or equal: 10 data bits take 16, 32 or 64.
  uint32_t stored_bits;
  bool packed;
};
// The digits can be read off the codes: 0x8137000C has 0x81 for a packed own format, 0x37 as its
// layout and 0x0C for 12 data bits. Each row must be used by at least one definition, since the
// test compares the number of forms it met with the size of this table.
const OwnFormat kOwnFormats[] = {
    {0x80000009, 9, 16, false},  {0x8000000B, 11, 16, false}, {0x81000009, 9, 9, true},
    {0x8100000B, 11, 11, true},  {0x8032000C, 12, 16, false}, {0x8132000C, 12, 12, true},
    {0x80370008, 8, 8, false},   {0x8037000A, 10, 16, false}, {0x8037000C, 12, 16, false},
    {0x80370010, 16, 16, false}, {0x8137000A, 10, 10, true},  {0x8137000C, 12, 12, true},
    {0x80410008, 8, 16, false},  {0x8041000A, 10, 32, false}, {0x8041000B, 11, 32, false},
    {0x8041000C, 12, 32, false}, {0x8141000A, 10, 20, true},  {0x8141000B, 11, 22, true},
    {0x8141000C, 12, 24, true},  {0x80510008, 8, 32, false},  {0x8051000A, 10, 64, false},
    {0x8151000A, 10, 40, true},
};

// Bayer pattern of a PFNC code, as the own formats' phase: 0 for mono.
uint32_t PfncPhase(uint32_t code) {
  // One row for each pattern, holding its 8, 10, 10p, 12, 12p and 16-bit codes. PFNC codes carry
  // no phase field that could be masked out, hence the search by value.
  struct Pattern {
    uint32_t phase;
    uint32_t codes[6];
  };
  static constexpr Pattern kPatternsByPhase[] = {
      {SAL_OWN_PHASE_BGGR,
       {SAL_PFNC_BayerBG8, SAL_PFNC_BayerBG10, SAL_PFNC_BayerBG10p, SAL_PFNC_BayerBG12,
        SAL_PFNC_BayerBG12p, SAL_PFNC_BayerBG16}},
      {SAL_OWN_PHASE_GBRG,
       {SAL_PFNC_BayerGB8, SAL_PFNC_BayerGB10, SAL_PFNC_BayerGB10p, SAL_PFNC_BayerGB12,
        SAL_PFNC_BayerGB12p, SAL_PFNC_BayerGB16}},
      {SAL_OWN_PHASE_GRBG,
       {SAL_PFNC_BayerGR8, SAL_PFNC_BayerGR10, SAL_PFNC_BayerGR10p, SAL_PFNC_BayerGR12,
        SAL_PFNC_BayerGR12p, SAL_PFNC_BayerGR16}},
      {SAL_OWN_PHASE_RGGB,
       {SAL_PFNC_BayerRG8, SAL_PFNC_BayerRG10, SAL_PFNC_BayerRG10p, SAL_PFNC_BayerRG12,
        SAL_PFNC_BayerRG12p, SAL_PFNC_BayerRG16}},
  };
  for (const Pattern& p : kPatternsByPhase) {
    if (std::find(std::begin(p.codes), std::end(p.codes), code) != std::end(p.codes)) {
      return p.phase;
    }
  }
  // Reached by mono codes and equally by a code that is missing from the table. A further Bayer
  // format has to be added above, or its definition would be taken for mono.
  return SAL_OWN_PHASE_NONE;
}

// Brings both kinds of code to one scale, so that a list that mixes them can be checked for a
// single pattern. An own code is recognised by its flag bit and carries the phase itself:
// 0x80370208 gives the GBRG phase and 0x80370008 gives none.
uint32_t Phase(uint32_t code) {
  return (code & SAL_PIXEL_FORMAT_OWN) != 0
             ? (code & SAL_PIXEL_FORMAT_PHASE_MASK) >> SAL_PIXEL_FORMAT_PHASE_SHIFT
             : PfncPhase(code);
}

// Each own format is checked against three sources: the fields inside its code, the table above
// and the row of PixelFormatTable that has the same code. The map has no entry for the GRBG phase,
// so an own format with that phase would stop the test until a filter is given for it.
TEST_F(CmosisGpixelLuximaDefinitions, OwnFormatCodesAgreeWithTheirFieldsAndTheTable) {
  // Colour filter of the pixel-format table for each phase.
  const std::map<uint32_t, uint32_t> cfa = {{SAL_OWN_PHASE_NONE, KV_PF_CFA_NONE},
                                            {SAL_OWN_PHASE_BGGR, KV_PF_CFA_BGGR},
                                            {SAL_OWN_PHASE_GBRG, KV_PF_CFA_GBRG},
                                            {SAL_OWN_PHASE_RGGB, KV_PF_CFA_RGGB}};
  std::set<uint32_t> used_forms;
  for (const Built& b : built_) {
    for (uint32_t code : Codes(b.def().PixelFormat)) {
      // PFNC codes have none of the fields read below, so they are left to the next test.
      if ((code & SAL_PIXEL_FORMAT_OWN) == 0) continue;
      const uint32_t form = code & ~SAL_PIXEL_FORMAT_PHASE_MASK;
      const auto* row = std::find_if(std::begin(kOwnFormats), std::end(kOwnFormats),
                                     [&](const OwnFormat& f) { return f.code == form; });
      // Fatal, because row is read from here on; a form that kOwnFormats does not know ends the
      // test with its code printed in hexadecimal.
      ASSERT_NE(row, std::end(kOwnFormats)) << b.Label() << std::hex << " 0x" << code;
      used_forms.insert(form);
      const uint32_t layout =
          (code & SAL_PIXEL_FORMAT_LAYOUT_MASK) >> SAL_PIXEL_FORMAT_LAYOUT_SHIFT;
      EXPECT_EQ(code & SAL_PIXEL_FORMAT_DATA_BITS_MASK, row->data_bits) << std::hex << code;
      // The mask 0x7F drops the flag bit of the own formats, which sits right above the packing
      // field: 0x81 becomes 1 and 0x80 becomes 0.
      EXPECT_EQ((code >> SAL_PIXEL_FORMAT_PACKING_SHIFT) & 0x7Fu, row->packed ? 1u : 0u)
          << std::hex << code;
      EXPECT_TRUE(layout == 0x00 || layout == 0x32 || layout == 0x37 || layout == 0x41 ||
                  layout == 0x51)
          << std::hex << code;
      const uint32_t phase = Phase(code);
      // Guards the cfa.at(phase) further down, which would throw for a phase without an entry.
      ASSERT_TRUE(cfa.count(phase)) << std::hex << code;
      // Holds in both directions: a mono definition may not list a format with a phase, and a
      // colour one may not list a format without.
      EXPECT_EQ(phase == SAL_OWN_PHASE_NONE, b.definition->mono != 0) << std::hex << code;
      // The pixel-format table's row of the code.
      const pixel_format_row_t* table_row =
          std::find_if(std::begin(PixelFormatTable), std::end(PixelFormatTable),
                       [&](const pixel_format_row_t& r) { return r.format == code; });
      // A definition must not offer an own format that the pixel-format table cannot describe; the
      // search uses the full code, so each colour phase needs a row of its own.
      ASSERT_NE(table_row, std::end(PixelFormatTable)) << std::hex << code;
      EXPECT_EQ(table_row->info.data_bits, row->data_bits) << std::hex << code;
      EXPECT_EQ(table_row->info.storage_bits, row->stored_bits) << std::hex << code;
      EXPECT_EQ(table_row->info.packed, row->packed ? 1 : 0) << std::hex << code;
      EXPECT_EQ(table_row->info.cfa_type, cfa.at(phase)) << std::hex << code;
    }
  }
  // The loop shows that each listed form is in kOwnFormats; this shows the reverse, that no row of
  // kOwnFormats has gone unused.
  EXPECT_EQ(used_forms.size(), std::size(kOwnFormats));
}

TEST_F(CmosisGpixelLuximaDefinitions, ColourFormsFollowTheFilterExceptTwoModels) {
  // PixelColorFilter codes by the phase of the formats that match them.
  const std::map<uint32_t, uint32_t> filter_of_phase = {{SAL_OWN_PHASE_BGGR, SAL_PCF_BGGR},
                                                        {SAL_OWN_PHASE_GBRG, SAL_PCF_GBRG},
                                                        {SAL_OWN_PHASE_GRBG, SAL_PCF_GRBG},
                                                        {SAL_OWN_PHASE_RGGB, SAL_PCF_RGGB}};
  // The two lists of permitted codes, as sets for quick lookup. A code that is in neither fails
  // below, which catches a mistyped number in a definition's format list.
  const std::set<uint32_t> pfnc(std::begin(SAL_ListedPfncCodes), std::end(SAL_ListedPfncCodes));
  const std::set<uint32_t> own(std::begin(SAL_ListedOwnPixelFormatCodes),
                               std::end(SAL_ListedOwnPixelFormatCodes));
  for (const Built& b : built_) {
    const SAL_CameraDefinition& d = b.def();
    std::set<uint32_t> phases;
    for (uint32_t code : Codes(d.PixelFormat)) {
      EXPECT_TRUE(pfnc.count(code) || own.count(code)) << b.Label() << std::hex << " 0x" << code;
      phases.insert(Phase(code));
    }
    // Fatal, because the next line reads the first element: an empty format list gives 0 phases
    // and would leave nothing to read. Two phases mean that the list mixes patterns, or colour
    // with mono.
    ASSERT_EQ(phases.size(), 1u) << b.Label() << ": one pattern per list";
    const uint32_t phase = *phases.begin();
    // The list of filters has a single entry and that entry is the current value, so the filter
    // cannot be switched to another one.
    EXPECT_EQ(Codes(d.PixelColorFilter), Ints{d.PixelColorFilter.value}) << b.Label();
    // The order of the branches matters: 161 and 1432 must be picked out before the general case,
    // where their filter would be compared with the one that matches their formats and fail. Their
    // stored values are pinned instead, so a change to either of them shows up here.
    if (b.definition->mono) {
      EXPECT_EQ(phase, SAL_OWN_PHASE_NONE) << b.Label();
      EXPECT_EQ(d.PixelColorFilter.value, SAL_PCF_NONE) << b.Label();
    } else if (b.definition->id == 161) {
      // Bayer GBRG filter with BGGR formats, stored so.
      EXPECT_EQ(d.PixelColorFilter.value, SAL_PCF_GBRG);
      EXPECT_EQ(phase, SAL_OWN_PHASE_BGGR);
      EXPECT_EQ(d.PixelFormat.value, SAL_PFNC_BayerBG8);
    } else if (b.definition->id == 1432) {
      // Bayer BGGR filter with own formats of the GBRG phase, stored so.
      EXPECT_EQ(d.PixelColorFilter.value, SAL_PCF_BGGR);
      EXPECT_EQ(phase, SAL_OWN_PHASE_GBRG);
      EXPECT_EQ(d.PixelFormat.value, 0x80370208u);
    } else {
      // Stops a colour definition whose formats have no phase: the map has no entry for that, and
      // at() on the next line would throw.
      ASSERT_TRUE(filter_of_phase.count(phase)) << b.Label();
      EXPECT_EQ(d.PixelColorFilter.value, filter_of_phase.at(phase)) << b.Label();
    }
  }
}

TEST_F(CmosisGpixelLuximaDefinitions, FormatListsAndDefaults) {
  // The expected lists are in stored order, which follows the format names and not the bit depth:
  // Mono10 comes before Mono8, and the 11-bit own codes stand between the 10-bit and the 12-bit
  // ones.
  const Ints set_a = {SAL_PFNC_Mono10,  SAL_PFNC_Mono10p, SAL_PFNC_Mono12,
                      SAL_PFNC_Mono12p, SAL_PFNC_Mono16,  SAL_PFNC_Mono8};
  const Ints set_c = {SAL_PFNC_Mono10p, SAL_PFNC_Mono12p, SAL_PFNC_Mono8};
  EXPECT_EQ(Codes(Def(173).PixelFormat), set_a);
  EXPECT_EQ(Codes(Def(1344).PixelFormat), set_c);
  EXPECT_EQ(Codes(Def(172).PixelFormat),
            (Ints{SAL_PFNC_BayerGB10, SAL_PFNC_BayerGB10p, SAL_PFNC_BayerGB12, SAL_PFNC_BayerGB12p,
                  SAL_PFNC_BayerGB16, SAL_PFNC_BayerGB8}));
  EXPECT_EQ(Codes(Def(248).PixelFormat),
            (Ints{SAL_PFNC_BayerGR10, SAL_PFNC_BayerGR10p, SAL_PFNC_BayerGR12, SAL_PFNC_BayerGR12p,
                  SAL_PFNC_BayerGR16, SAL_PFNC_BayerGR8}));
  EXPECT_EQ(Codes(Def(150).PixelFormat),
            (Ints{SAL_PFNC_BayerRG10, SAL_PFNC_BayerRG10p, 0x8100040B, SAL_PFNC_BayerRG12,
                  SAL_PFNC_BayerRG12p, SAL_PFNC_BayerRG16, SAL_PFNC_BayerRG8, 0x81000409}));
  // This is the list of definition 150 above without BayerRG10p, BayerRG12p and BayerRG16.
  EXPECT_EQ(Codes(Def(154).PixelFormat), (Ints{SAL_PFNC_BayerRG10, 0x8100040B, SAL_PFNC_BayerRG12,
                                               SAL_PFNC_BayerRG8, 0x81000409}));
  EXPECT_EQ(Codes(Def(251).PixelFormat),
            (Ints{SAL_PFNC_Mono10, SAL_PFNC_Mono10p, 0x8000000B, 0x8100000B, SAL_PFNC_Mono12,
                  SAL_PFNC_Mono12p, SAL_PFNC_Mono16, SAL_PFNC_Mono8, 0x80000009, 0x81000009}));
  // Definition 199 mixes layouts 0x41 and 0x51 in one list, with all codes in the same phase.
  // Definition 843 below has layout 0x41 alone and adds the 11-bit forms.
  EXPECT_EQ(Codes(Def(199).PixelFormat), (Ints{0x8041020A, 0x8051020A, 0x8141020A, 0x8151020A,
                                               0x8041020C, 0x8141020C, 0x80410208, 0x80510208}));
  EXPECT_EQ(Codes(Def(843).PixelFormat), (Ints{0x8041000A, 0x8141000A, 0x8041000B, 0x8141000B,
                                               0x8041000C, 0x8141000C, 0x80410008}));
  EXPECT_EQ(Codes(Def(701).PixelFormat), (Ints{SAL_PFNC_Mono16, 0x8132000C}));
  // Differs from 701 in the packing of the second format: 0x8132000C stores its 12 bits in 12,
  // while 0x8032000C stores them in 16.
  EXPECT_EQ(Codes(Def(1050).PixelFormat), (Ints{SAL_PFNC_Mono16, 0x8032000C}));
  // Defaults: the 8-bit form, or Mono16 where the list has no 8-bit format.
  const std::map<uint32_t, uint32_t> defaults = {
      {173, SAL_PFNC_Mono8},    {172, SAL_PFNC_BayerGB8}, {132, SAL_PFNC_BayerRG8},
      {197, SAL_PFNC_BayerBG8}, {194, SAL_PFNC_BayerGR8}, {199, 0x80410208},
      {200, 0x80410008},        {844, 0x80410208},        {703, SAL_PFNC_Mono16},
      {1050, SAL_PFNC_Mono16},  {1433, 0x80370008},       {230, SAL_PFNC_BayerRG8},
      {161, SAL_PFNC_BayerBG8}, {1432, 0x80370208},
  };
  // Where a list has two 8-bit forms, the choice is fixed here as well: definition 199 has
  // 0x80410208 and 0x80510208 and starts with the first.
  for (const auto& [definition, value] : defaults) {
    EXPECT_EQ(Def(definition).PixelFormat.value, value) << definition;
  }
}

// ---------------------------------------------------------------------------
// Values stored as the models have them, read through the default handlers.

TEST_F(CmosisGpixelLuximaDefinitions, Lux19HsClockBelowItsOwnMinimum) {
  // The clock's value 80000000 lies below its minimum 120000000, so the handlers report a value
  // that they would refuse to set again. The test pins both the reading and the refusal. All these
  // numbers are exact as floats, so comparing for equality is sound.
  for (uint32_t id : {229u, 228u}) {
    SAL_Context* ctx = Ctx(id);
    float value = 0, min = 0, max = 0;
    ASSERT_EQ(ctx->handlers.GetDeviceClockFrequency(ctx, &value), GC_ERR_SUCCESS);
    ASSERT_EQ(ctx->handlers.GetDeviceClockFrequency_Min(ctx, &min), GC_ERR_SUCCESS);
    ASSERT_EQ(ctx->handlers.GetDeviceClockFrequency_Max(ctx, &max), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 80000000.0f) << id;
    EXPECT_EQ(min, 120000000.0f) << id;
    EXPECT_EQ(max, 600000000.0f) << id;
    EXPECT_EQ(ctx->handlers.IsDeviceClockFrequency_Settable(ctx, value), GC_ERR_INVALID_VALUE)
        << id;
    // The lower bound itself is accepted, which shows that the refusal above comes from the range
    // and not from a clock that cannot be set at all.
    EXPECT_EQ(ctx->handlers.IsDeviceClockFrequency_Settable(ctx, 120000000.0f), GC_ERR_SUCCESS)
        << id;
  }
  // LUX13HS keeps its value inside its range; LUX160 has one clock only.
  EXPECT_EQ(Def(202).DeviceClockFrequency.value, 133000000.0f);
  EXPECT_EQ(Def(231).DeviceClockFrequency.min, 80000000.0f);
}

TEST_F(CmosisGpixelLuximaDefinitions, Lux330DecimationIsAvailableWithoutARange) {
  // Goes through the feature descriptors to reach both decimation features with one body: the name
  // finds the descriptor, SlotOf picks the handler for an operation, and the call helpers invoke
  // it.
  for (uint32_t id : {154u, 155u}) {
    SAL_Context* ctx = Ctx(id);
    for (const char* name : {"DecimationHorizontal", "DecimationVertical"}) {
      const SAL_FeatureDescriptor* row = SAL_FindFeature(name);
      ASSERT_NE(row, nullptr);
      const auto value = sal_test::CallGetter(*ctx, *row, sal_test::SlotOf(*row, SAL_OP_GET));
      const auto min = sal_test::CallGetter(*ctx, *row, sal_test::SlotOf(*row, SAL_OP_GET_MIN));
      const auto max = sal_test::CallGetter(*ctx, *row, sal_test::SlotOf(*row, SAL_OP_GET_MAX));
      EXPECT_EQ(value.code, GC_ERR_SUCCESS) << id << " " << name;
      EXPECT_EQ(value.value, 1.0) << id << " " << name;  // the default fill's 1
      EXPECT_EQ(min.value, 0.0) << id << " " << name;
      EXPECT_EQ(max.value, 0.0) << id << " " << name;
      // The stored value 1 is refused; the range [0..0] admits 0 alone.
      for (uint32_t candidate : {1u, 2u, 4u}) {
        EXPECT_EQ(sal_test::CallSettable(*ctx, *row, candidate), GC_ERR_INVALID_VALUE)
            << id << " " << name << " " << candidate;
      }
      // Zero is inside [0..0] and is therefore the one candidate that passes, although the feature
      // currently reads 1.
      EXPECT_EQ(sal_test::CallSettable(*ctx, *row, 0), GC_ERR_SUCCESS) << id << " " << name;
    }
    EXPECT_EQ(Codes(Def(id).DecimationSelector), Ints{0}) << id;
    EXPECT_EQ(Range(Def(id).BinningHorizontal), (Ints{1, 1, 1, 1})) << id;
  }
}

TEST_F(CmosisGpixelLuximaDefinitions, Glt5009BsiHasNoBinningOrDecimation) {
  SAL_Context* ctx = Ctx(1344);
  // The default fill's value 1 stays in the unavailable features.
  EXPECT_EQ(Def(1344).BinningHorizontal.value, 1u);
  EXPECT_EQ(Def(1344).DecimationVertical.value, 1u);
  // Counts the getters actually called. 14 features with 4 possible operations would make 56, of
  // which the descriptors offer 30; without the count, a descriptor that lost its operations would
  // let the loop pass unnoticed.
  int getters = 0;
  for (const char* name :
       {"BinningHorizontal", "BinningVertical", "DecimationHorizontal", "DecimationVertical",
        "BinningSelector", "DecimationSelector", "BinningHorizontalMode", "BinningVerticalMode",
        "BinningHorizontalPattern", "BinningVerticalPattern", "DecimationHorizontalPattern",
        "DecimationVerticalPattern", "BinningHorizontalFloat", "BinningVerticalFloat"}) {
    const SAL_FeatureDescriptor* row = SAL_FindFeature(name);
    ASSERT_NE(row, nullptr) << name;
    for (uint16_t op : {SAL_OP_GET, SAL_OP_GET_MIN, SAL_OP_GET_MAX, SAL_OP_GET_INC}) {
      // Skips operations the feature does not have, since there is no such getter to call for
      // them.
      if (!(row->operations & op)) continue;
      ++getters;
      const auto r = sal_test::CallGetter(*ctx, *row, sal_test::SlotOf(*row, op));
      EXPECT_EQ(r.code, GC_ERR_NOT_AVAILABLE) << name << " op " << op;
      // An unavailable feature must leave the caller's variable alone, so that the default 1
      // stored in the record does not leak out together with the error code.
      EXPECT_TRUE(r.output_untouched) << name << " op " << op;
    }
  }
  EXPECT_EQ(getters, 30);
  // HeightMax min is 1 while value and max are the 288 rows.
  EXPECT_EQ(Range(Def(1344).HeightMax), (Ints{288, 1, 288, 1}));
  EXPECT_EQ(Range(Def(1344).SensorWidth), (Ints{9280, 9280, 9280, 32}));
}

TEST_F(CmosisGpixelLuximaDefinitions, Gsense2020HasAGainSelectorButNoGain) {
  // The start values 99 and -7 are markers: the selector must have been overwritten after the
  // call, and the gain must still be -7 after two refused ones.
  for (uint32_t id : {200u, 928u, 199u, 843u, 844u}) {
    SAL_Context* ctx = Ctx(id);
    uint32_t selector = 99;
    EXPECT_EQ(ctx->handlers.GetGainSelector(ctx, &selector), GC_ERR_SUCCESS) << id;
    // Gives 0 for 200, 199 and 928, and 2 for 843 and 844. Model 928 has to be named because it
    // lies above 800 but reads like the low ids.
    EXPECT_EQ(selector, id < 800 || id == 928 ? 0u : 2u) << id;
    float gain = -7.0f;
    EXPECT_EQ(ctx->handlers.GetGain(ctx, &gain), GC_ERR_NOT_AVAILABLE) << id;
    EXPECT_EQ(ctx->handlers.GetGain_Max(ctx, &gain), GC_ERR_NOT_AVAILABLE) << id;
    EXPECT_EQ(gain, -7.0f) << id;
  }
}

TEST_F(CmosisGpixelLuximaDefinitions, Gsprint4521OffsetYAdmitsOnlyZero) {
  // The range is value 0, min 0, max 0 with increment 16. The refused 16 and 32 fit the increment
  // but exceed the max, and 1 fails on both counts, so it is the max that leaves zero as the
  // single choice.
  for (uint32_t id : {1433u, 1432u}) {
    SAL_Context* ctx = Ctx(id);
    EXPECT_EQ(Range(Def(id).OffsetY), (Ints{0, 0, 0, 16})) << id;
    EXPECT_EQ(ctx->handlers.IsOffsetY_Settable(ctx, 0), GC_ERR_SUCCESS) << id;
    for (uint32_t refused : {16u, 32u, 1u}) {
      EXPECT_EQ(ctx->handlers.IsOffsetY_Settable(ctx, refused), GC_ERR_INVALID_VALUE)
          << id << " " << refused;
    }
  }
}

TEST_F(CmosisGpixelLuximaDefinitions, FloatsGivenAsBitsAreStoredExactly) {
  for (uint32_t id : {703u, 701u, 1298u, 1050u}) {
    SAL_Context* ctx = Ctx(id);
    float max = 0;
    ASSERT_EQ(ctx->handlers.GetExposureTime_Max(ctx, &max), GC_ERR_SUCCESS) << id;
    // The bits decode to 16777211 * 128 = 2147483008. Floats of this size lie 128 apart, so this
    // is five steps below 2147483648, and a nearby decimal number could round to a neighbour.
    EXPECT_EQ(Bits(max), 0x4EFFFFFBu) << id;
    EXPECT_EQ(max, 2147483008.0f) << id;
    EXPECT_EQ(Def(id).ExposureTime.min, 5.0f) << id;
  }
  // These bits are the float nearest to 12.4, and 0x40FCCCCD further down is the one nearest to
  // 7.9.
  EXPECT_EQ(Bits(Def(1433).Gain.max), 0x41466666u);
  EXPECT_EQ(Bits(Def(1432).Gain.max), 0x41466666u);
  EXPECT_EQ(Bits(Def(1050).BinningHorizontalFloat.max), 0x40FCCCCDu);
  EXPECT_EQ(Bits(Def(1050).BinningVerticalFloat.max), 0x40FCCCCDu);
  EXPECT_EQ(Def(703).BinningHorizontalFloat.max, 4.0f);
  EXPECT_EQ(Def(1050).BinningHorizontalFloat.inc, 1u);
  EXPECT_EQ(Def(1050).Gain.inc, 1u);
}

TEST_F(CmosisGpixelLuximaDefinitions, Gmax4651LineSelectorUnderDigitalLinesType9) {
  // Model 1975's row has lines 0 to 4; its definition lists the 19 lines of
  // the type-5 rows it shares, and so do the type-6 rows of GSENSE6060.
  const Ints nineteen = {0, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(FindCameraDeviceDefinition(1975)->attributes.digital_lines_type, 9u);
  // Built through 1975 itself, because Def(1050) comes from the row of model 1050, which has
  // digital lines type 5. This shows that the line list follows the definition and not the row's
  // lines type.
  auto ctx = BuildByModel(1975);
  EXPECT_EQ(Codes(ctx->definition.LineSelector), nineteen);
  for (uint32_t id : {703u, 701u, 1298u}) {
    EXPECT_EQ(FindCameraDeviceDefinition(id)->attributes.digital_lines_type, 6u) << id;
    EXPECT_EQ(Codes(Def(id).LineSelector), nineteen) << id;
  }
}

// ---------------------------------------------------------------------------
// Features only some groups have, and features a definition makes available
// without a range.

TEST_F(CmosisGpixelLuximaDefinitions, FeaturesOnlySomeGroupsHave) {
  // States presence for all groups of the set at once: the named groups have the feature and the
  // rest do not, or the other way round when listed_are_absent is set. That way the shorter list
  // can be written down.
  struct Presence {
    const char* feature;
    std::vector<const char*> groups;  // where present (or absent)
    bool listed_are_absent;
  };
  // Turns a feature name into its flag. The return type is spelled out because the branches return
  // flags while the last one returns an int; its -1 equals neither 0 nor 1, so an unknown name
  // also fails the comparison in the loop.
  auto available = [](const SAL_CameraDefinition& d, const std::string& f) -> int {
    if (f == "AcquisitionStart") return d.AcquisitionStart.available;
    if (f == "AcquisitionAbort") return d.AcquisitionAbort.available;
    if (f == "AcquisitionStatusSelector") return d.AcquisitionStatusSelector.available;
    if (f == "TLParamsLocked") return d.TLParamsLocked.available;
    if (f == "BufferHeaderCheckEnabled") return d.BufferHeaderCheckEnabled.available;
    if (f == "RecentFrame") return d.RecentFrame.available;
    if (f == "LineDebounceTimeRisingEdge") return d.LineDebounceTimeRisingEdge.available;
    if (f == "LUTIndex") return d.LUTIndex.available;
    if (f == "DeviceModeID") return d.DeviceModeID.available;
    if (f == "MultiSlopeMode") return d.MultiSlopeMode.available;
    if (f == "ExposureTimeSelector") return d.ExposureTimeSelector.available;
    if (f == "SensorTimingMode") return d.SensorTimingMode.available;
    if (f == "SensorLowPowerMode") return d.SensorLowPowerMode.available;
    if (f == "ImageArea") return d.ImageArea.available;
    if (f == "SensorLinePeriod") return d.SensorLinePeriod.available;
    if (f == "BinningHorizontalFloat") return d.BinningHorizontalFloat.available;
    if (f == "ReverseX") return d.ReverseX.available;
    if (f == "ReverseY") return d.ReverseY.available;
    if (f == "RegionSelector") return d.RegionSelector.available;
    if (f == "DeviceClockSelector") return d.DeviceClockSelector.available;
    if (f == "DPUnitSelector") return d.DPUnitSelector.available;
    if (f == "DPParamValue") return d.DPParamValue.available;
    if (f == "TestPattern") return d.TestPattern.available;
    if (f == "TriggerOverlap") return d.TriggerOverlap.available;
    if (f == "DeviceFirmwareVersionSelector") return d.DeviceFirmwareVersionSelector.available;
    ADD_FAILURE() << "no accessor for " << f;
    return -1;
  };
  const Presence cases[] = {
      {"AcquisitionStart", {"GSENSE2020_ZI", "GSENSE2020BSI_ZI", "GMAX4651_ZL"}, true},
      {"AcquisitionAbort", {"CMV20000_ZO", "LUX330_ZO"}, true},
      {"AcquisitionStatusSelector", {"CMV20000_ZO", "LUX330_ZO"}, true},
      {"TLParamsLocked", {"CMV12000_ZO"}, true},
      {"BufferHeaderCheckEnabled", {"CMV12000_ZO", "CMV20000_ZO", "LUX330_ZO"}, true},
      {"RecentFrame", {"CMV12000_ZO", "CMV20000_ZO", "LUX330_ZO"}, true},
      {"LineDebounceTimeRisingEdge", {"CMV12000_ZO", "CMV20000_ZO", "LUX330_ZO"}, true},
      {"LUTIndex", {"GSENSE6060_ZL", "GMAX4651_ZL"}, true},
      {"DeviceModeID",
       {"CMV12000_ZI_X8G3", "CMV12000_ZL_X8G3", "CMV12000_ZI", "CMV20000_ZI", "CMV50000_ZI",
        "GSENSE2020_ZI", "GSENSE2020BSI_ZI", "GMAX0505_X8G3", "GMAX3265_ZI", "GSPRINT4521_ZI",
        "GLT5009BSI_ZI", "LUX13HS_ZI"},
       false},
      {"ExposureTimeSelector", {"CMV50000_ZI"}, false},
      {"SensorTimingMode", {"GSENSE2020BSI_ZI", "GSENSE6060_ZL"}, false},
      {"SensorLowPowerMode", {"GSENSE6060_ZL"}, false},
      {"ImageArea", {"GSENSE6060_ZL", "GMAX4651_ZL"}, false},
      {"SensorLinePeriod", {"GSENSE6060_ZL", "GMAX4651_ZL", "GSPRINT4521_ZI"}, false},
      {"BinningHorizontalFloat", {"GSENSE6060_ZL", "GMAX4651_ZL"}, false},
      {"ReverseX", {"GMAX4651_ZL"}, false},
      {"ReverseY", {"GMAX4651_ZL", "GMAX0505_X8G3", "GMAX3265_ZI", "GLT5009BSI_ZI"}, false},
      {"RegionSelector", {"GMAX3265_ZI"}, false},
      {"DeviceClockSelector",
       {"CMV4000_ZL_2048", "COMPIS_ZL", "GSENSE6060_ZL", "GMAX4651_ZL", "GSPRINT4521_ZI",
        "LUX330_ZO"},
       true},
      {"DPUnitSelector",
       {"CMV12000_ZI_X8G3", "CMV12000_ZL_X8G3", "GMAX0505_X8G3", "GMAX3265_ZI", "GSPRINT4521_ZI",
        "GLT5009BSI_ZI", "LUX13HS_ZI", "LUX19HS_ZI", "LUX160_ZI", "GSENSE6060_ZL", "GMAX4651_ZL"},
       false},
      {"DPParamValue", {"CMV12000_ZO", "CMV20000_ZO", "LUX330_ZO"}, true},
      {"TestPattern", {"LUX330_ZO"}, true},
      {"TriggerOverlap", {"GSENSE6060_ZL"}, true},
      {"DeviceFirmwareVersionSelector", {"LUX330_ZO"}, true},
  };
  for (const Presence& c : cases) {
    for (const Built& b : built_) {
      const bool listed = std::any_of(c.groups.begin(), c.groups.end(), [&](const char* n) {
        return std::strcmp(n, b.group->name) == 0;
      });
      // Unequal truth values mean present. TestPattern lists LUX330_ZO as absent: there it is true
      // != true, so 0 is expected, and elsewhere false != true gives 1. RegionSelector lists
      // GMAX3265_ZI as present: true != false gives 1 there and 0 elsewhere. A misspelt group name
      // surfaces as a failure in the group it was meant for.
      EXPECT_EQ(available(b.def(), c.feature), listed != c.listed_are_absent ? 1 : 0)
          << c.feature << " in " << b.Label();
    }
  }
  // Multi-slope: with ranges on CMV20000, flag-only knee points on CMV12000
  // ZO, CMV4000 and the LUX330 colour definition.
  for (const Built& b : built_) {
    const SAL_CameraDefinition& d = b.def();
    // The two cases exclude each other: the group names do not overlap, and 154 belongs to neither
    // CMV20000 group.
    const bool ranged = Named(*b.group, {"CMV20000_ZI", "CMV20000_ZO"});
    // Definition 154 is matched by id and not by group, because the mono definition of its group
    // has no multi-slope features.
    const bool flags = Named(*b.group, {"CMV12000_ZO", "CMV4000_ZL_2048", "CMV4000_ZL_1088"}) ||
                       b.definition->id == 154;
    EXPECT_EQ(available(d, "MultiSlopeMode"), ranged || flags ? 1 : 0) << b.Label();
    EXPECT_EQ(d.MultiSlopeKneePointCount.available, ranged || flags ? 1 : 0) << b.Label();
    if (ranged) {
      EXPECT_EQ(Range(d.MultiSlopeKneePointCount), (Ints{1, 1, 2, 1})) << b.Label();
      EXPECT_EQ(Range(d.MultiSlopeSaturationThreshold), (Ints{0, 0, 1000000, 1})) << b.Label();
    }
    if (flags) {
      // The features are available, yet value, min, max and increment are zero: the definition
      // sets the flag and leaves the rest as it found it.
      EXPECT_EQ(Range(d.MultiSlopeKneePointCount), (Ints{0, 0, 0, 0})) << b.Label();
      EXPECT_EQ(Range(d.MultiSlopeKneePointSelector), (Ints{0, 0, 0, 0})) << b.Label();
      EXPECT_EQ(Range(d.MultiSlopeExposureLimit), (Ints{0, 0, 0, 0})) << b.Label();
      EXPECT_EQ(Range(d.MultiSlopeSaturationThreshold), (Ints{0, 0, 0, 0})) << b.Label();
      EXPECT_EQ(d.MultiSlopeExposureLimit.available, 1) << b.Label();
    }
    if (ranged || flags) {
      // The mode list is the same in both cases, so the missing knee-point ranges cannot be
      // recognised from the modes on offer.
      EXPECT_EQ(Codes(d.MultiSlopeMode), (Ints{1, 0})) << b.Label();
    }
  }
}

TEST_F(CmosisGpixelLuximaDefinitions, FlagOnlyFeaturesKeepTheZerosOfTheFreshContext) {
  // Covers features for which a definition sets the available flag and writes no numbers. What is
  // read back are then the zeros the context started with, so a context that was not cleared
  // before the fills would show up here.
  for (const Built& b : built_) {
    const SAL_CameraDefinition& d = b.def();
    if (d.DPParamValue.available) {
      EXPECT_EQ(d.DPParamValue.max, 0.0f) << b.Label();
      EXPECT_EQ(d.DPParamValue.inc, 0u) << b.Label();
    }
    if (d.ImageUserData.available) {
      EXPECT_EQ(Range(d.ImageUserData), (Ints{0, 0, 0, 0})) << b.Label();
    }
    if (d.DeviceModeID.available) {
      EXPECT_EQ(d.DeviceModeID.value, 0u) << b.Label();
    }
    // Needs no condition, since the time stamp was found available on each definition of the set
    // in an earlier test.
    EXPECT_EQ(d.TimeStamp.max, 0u) << b.Label();
  }
  // The payload size is a range of zeros, flag only on CMV20000 ZO and LUX330 ZO.
  EXPECT_EQ(Range(Def(173).PayloadSize), (Ints{0, 0, 0, 1}));
  // Compare the increment: 173 writes a range of zeros with increment 1, while 151 and 154 write
  // no range and keep 0 there as well.
  EXPECT_EQ(Range(Def(151).PayloadSize), (Ints{0, 0, 0, 0}));
  EXPECT_EQ(Range(Def(154).PayloadSize), (Ints{0, 0, 0, 0}));
  // The same feature in its two forms: on 1433 available with zeros throughout, on 703 with a real
  // range up to 10000 and a value of 1.
  const SAL_FeatureRangeF32& line_period = Def(1433).SensorLinePeriod;
  EXPECT_EQ(line_period.available, 1);
  EXPECT_EQ(line_period.value, 0.0f);
  EXPECT_EQ(line_period.max, 0.0f);
  EXPECT_EQ(line_period.inc, 0u);
  EXPECT_EQ(Def(703).SensorLinePeriod.max, 10000.0f);
  EXPECT_EQ(Def(703).SensorLinePeriod.value, 1.0f);
}

// ---------------------------------------------------------------------------
// Definitions spelled out member by member: catch columns of the data taken
// in the wrong order.

TEST_F(CmosisGpixelLuximaDefinitions, Gmax4651InFull) {
  // Written out as literals so that a swapped column shows. In SensorWidth {8640, 32, 8640, 4} a
  // min exchanged with the increment would still look plausible to a rule that only checks order.
  const SAL_CameraDefinition& d = Def(1050);
  EXPECT_STREQ(d.DeviceFamilyName.text, "ZL");
  EXPECT_EQ(Range(d.SensorWidth), (Ints{8640, 32, 8640, 4}));
  EXPECT_EQ(Range(d.SensorHeight), (Ints{6092, 32, 6092, 2}));
  EXPECT_EQ(Range(d.Width), (Ints{8468, 8, 8468, 4}));
  EXPECT_EQ(Range(d.Height), (Ints{6056, 8, 6056, 2}));
  // WidthMax and HeightMax have value, min and max all equal, so they can be read but not moved,
  // whereas Width above may go down to 8.
  EXPECT_EQ(Range(d.WidthMax), (Ints{8468, 8468, 8468, 4}));
  EXPECT_EQ(Range(d.HeightMax), (Ints{6056, 6056, 6056, 2}));
  EXPECT_EQ(Range(d.OffsetX), (Ints{0, 0, 8468, 8}));
  EXPECT_EQ(Range(d.OffsetY), (Ints{0, 0, 6058, 8}));
  EXPECT_EQ(Range(d.SensorBitDepth), (Ints{12, 12, 12, 2}));
  EXPECT_EQ(Range(d.SensorOutputChannelCount), (Ints{32, 32, 32, 8}));
  EXPECT_EQ(Range(d.BinningHorizontal), (Ints{1, 1, 4, 1}));
  EXPECT_EQ(Range(d.DecimationHorizontal), (Ints{1, 1, 1, 1}));
  EXPECT_EQ(Range(d.DecimationVertical), (Ints{1, 1, 4, 1}));
  EXPECT_EQ(Codes(d.BinningSelector), Ints{1});
  EXPECT_EQ(Codes(d.BinningHorizontalMode), Ints{1});
  EXPECT_EQ(d.BinningHorizontalPattern.available, 0);
  EXPECT_EQ(d.DeviceClockFrequency.available, 0);
  EXPECT_EQ(Codes(d.ExposureMode), Ints{1});
  EXPECT_EQ(d.ExposureTime.value, 1000.0f);
  EXPECT_EQ(d.Gain.max, 40.0f);
  EXPECT_EQ(Codes(d.GainSelector), (Ints{0, 1, 2}));
  EXPECT_EQ(Codes(d.SensorShutterMode), Ints{0});
  EXPECT_EQ(Codes(d.TriggerSelector), (Ints{2, 4, 0}));
  EXPECT_EQ(Codes(d.TriggerSource), (Ints{12, 13, 14, 15, 16, 17, 18, 19, 6, 7, 8, 0}));
  EXPECT_EQ(Codes(d.TriggerActivation), (Ints{1, 3, 4, 5, 0}));
  EXPECT_EQ(Codes(d.TriggerOverlap), (Ints{0, 2}));
  EXPECT_EQ(Codes(d.AcquisitionTimingMode), Ints{0});
  // The long lists are compared whole: a code that is missing, doubled or out of place fails,
  // where a check of the length or of single entries could pass.
  EXPECT_EQ(Codes(d.LineSource),
            (Ints{11, 4,  17, 8,  2,  20, 29, 30, 31, 32, 33, 34, 35,  36,  37,  38, 21,
                  22, 23, 24, 25, 26, 27, 28, 0,  1,  14, 13, 15, 100, 101, 102, 103}));
  EXPECT_EQ(Codes(d.TimestampResetSource),
            (Ints{0,  20, 21, 22, 23, 28, 37, 38, 39, 40, 41, 42, 43, 44,
                  45, 46, 29, 30, 31, 32, 33, 34, 35, 36, 19, 17, 18}));
  EXPECT_EQ(Codes(d.TestPattern), (Ints{0, 11}));
  EXPECT_EQ(Codes(d.TestPatternGeneratorSelector), Ints{1});
  EXPECT_EQ(Codes(d.DeviceFirmwareVersionSelector), (Ints{0, 1}));
  EXPECT_EQ(Codes(d.DPUnitSelector), (Ints{1, 0}));
  EXPECT_EQ(Codes(d.DPProcSelector), (Ints{3, 4, 1, 0, 2}));
  EXPECT_EQ(Codes(d.DPParamSelector), (Ints{7, 0}));
  EXPECT_EQ(Codes(d.ImageArea), (Ints{0, 1}));
  EXPECT_EQ(d.ImageOversampling.available, 1);
  // Agrees with the presence table above, which names GMAX4651_ZL among the groups without
  // AcquisitionStart but not among those without AcquisitionAbort.
  EXPECT_EQ(d.AcquisitionStart.available, 0);
  EXPECT_EQ(d.AcquisitionAbort.available, 1);
  EXPECT_EQ(d.LUTEnable.available, 0);
  EXPECT_EQ(d.SensorTimingMode.available, 0);
}

TEST_F(CmosisGpixelLuximaDefinitions, Lux330ColourInFull) {
  // The second definition in full comes from a group that lacks much of what the first one has, so
  // here the absent flags count as much as the values.
  const SAL_CameraDefinition& d = Def(154);
  EXPECT_STREQ(d.DeviceFamilyName.text, "ZO");
  EXPECT_EQ(Range(d.SensorWidth), (Ints{640, 640, 640, 8}));
  EXPECT_EQ(Range(d.SensorHeight), (Ints{512, 512, 512, 2}));
  EXPECT_EQ(Range(d.Width), (Ints{640, 8, 640, 8}));
  EXPECT_EQ(Range(d.OffsetY), (Ints{0, 0, 512, 2}));
  // With min 10, max 12 and increment 2, the bit depth can be 10 or 12.
  EXPECT_EQ(Range(d.SensorBitDepth), (Ints{10, 10, 12, 2}));
  EXPECT_EQ(Codes(d.PixelColorFilter), Ints{SAL_PCF_RGGB});
  EXPECT_EQ(Codes(d.ExposureMode), (Ints{4, 1, 2}));
  EXPECT_EQ(d.ExposureTime.min, 300.0f);
  EXPECT_EQ(d.ExposureTime.max, 3000000.0f);
  // The frame rate starts at its own maximum, so from the default it can be lowered but not
  // raised.
  EXPECT_EQ(d.AcquisitionFrameRate.value, 10000.0f);
  EXPECT_EQ(d.AcquisitionFrameRate.max, 10000.0f);
  EXPECT_EQ(d.AcquisitionBurstFrameCount.max, 10000u);
  EXPECT_EQ(d.Gain.max, 48.0f);
  EXPECT_EQ(Codes(d.GainSelector), Ints{0});
  EXPECT_EQ(d.SensorShutterMode.available, 0);
  EXPECT_EQ(Codes(d.TriggerSelector), (Ints{1, 2, 0}));
  EXPECT_EQ(Codes(d.TriggerSource), (Ints{1, 2, 3, 4, 0}));
  EXPECT_EQ(Codes(d.LineSelector), (Ints{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(Codes(d.LineSource), (Ints{4, 0, 100, 101, 102, 103}));
  EXPECT_EQ(Codes(d.LineFormat), Ints{0});
  EXPECT_EQ(Codes(d.TimestampResetSource), (Ints{0, 20, 22, 32, 34, 35, 19, 17}));
  EXPECT_EQ(Codes(d.TestPatternGeneratorSelector), (Ints{1, 0}));
  EXPECT_EQ(Codes(d.BinningHorizontalPattern), Ints{2});
  EXPECT_EQ(Codes(d.DecimationVerticalPattern), Ints{2});
  EXPECT_EQ(d.BinningSelector.available, 0);
  EXPECT_EQ(d.DeviceClockFrequency.available, 0);
  EXPECT_EQ(d.SensorOutputChannelCount.available, 0);
  EXPECT_EQ(d.AcquisitionStatus.available, 0);
  EXPECT_EQ(d.TLParamsLocked.available, 1);
  EXPECT_EQ(d.LUTEnable.available, 1);
  // 4095 is the largest 12-bit number, which matches the upper end of the sensor's bit depth
  // above.
  EXPECT_EQ(Range(d.LUTValue), (Ints{0, 0, 4095, 1}));
}

TEST_F(CmosisGpixelLuximaDefinitions, GroupsWithValuesOfTheirOwn) {
  // CMV4000: gain below zero, the binning unit and clock selector absent
  // on the 2048-row sensor only.
  EXPECT_EQ(Def(195).Gain.min, -1.5f);
  // The negative minimum shows that a gain range need not start at zero; together with the max 6.0
  // it gives the whole span of definition 195.
  EXPECT_EQ(Def(195).Gain.max, 6.0f);
  EXPECT_EQ(Def(195).DeviceClockSelector.available, 0);
  EXPECT_EQ(Codes(Def(249).DeviceClockSelector), Ints{0});
  EXPECT_EQ(Codes(Def(249).TriggerSelector), (Ints{2, 3, 1, 4, 0}));
  EXPECT_EQ(Range(Def(249).SensorOutputChannelCount), (Ints{16, 2, 16, 1}));
  // CMV20000: the multi-slope phase trigger, decimation 4 vertically.
  EXPECT_EQ(Codes(Def(133).TriggerSelector), (Ints{2, 1, 4, 6, 0}));
  // Not a reordering of the list of 133: code 4 is missing here, and the codes 1 and 2 stand the
  // other way round.
  EXPECT_EQ(Codes(Def(151).TriggerSelector), (Ints{1, 2, 0, 6}));
  EXPECT_EQ(Range(Def(133).DecimationVertical), (Ints{1, 1, 4, 1}));
  EXPECT_EQ(Range(Def(133).SensorOutputChannelCount), (Ints{16, 8, 16, 8}));
  EXPECT_EQ(Codes(Def(150).DecimationHorizontalPattern), (Ints{2, 1}));
  EXPECT_EQ(Codes(Def(150).BinningHorizontalPattern), Ints{2});
  EXPECT_EQ(Codes(Def(163).BinningVerticalPattern), (Ints{2, 1}));
  EXPECT_EQ(Codes(Def(163).TestPattern), (Ints{11, 0}));
  // Definition 151 has the additional code 3 between the two codes of 163, so the test patterns of
  // the two cannot share one expected list.
  EXPECT_EQ(Codes(Def(151).TestPattern), (Ints{11, 3, 0}));
  EXPECT_EQ(Codes(Def(163).GainSelector), (Ints{1, 2}));
  // CMV50000: exposure groups and interline exposure.
  EXPECT_EQ(Codes(Def(198).ExposureTimeSelector), (Ints{0, 1, 2}));
  EXPECT_EQ(Codes(Def(198).InterlineExposureMode), (Ints{0, 1}));
  EXPECT_EQ(Range(Def(198).Width), (Ints{7920, 16, 7920, 8}));
  EXPECT_EQ(Range(Def(198).SensorOutputChannelCount), (Ints{22, 22, 22, 1}));
  // CMV12000 ZI: Width inc 16 with WidthMax inc 32.
  EXPECT_EQ(Def(153).Width.inc, 16u);
  // The two increments are set separately: a width can move in steps of 16 although the reported
  // maximum has 32. The LUX19HS heights below have the same kind of split, with 4 and 2.
  EXPECT_EQ(Def(153).WidthMax.inc, 32u);
  EXPECT_EQ(Range(Def(173).SensorOutputChannelCount), (Ints{64, 64, 64, 1}));
  // LUX19HS: Height inc 4 with HeightMax inc 2; the multi-slope trigger.
  EXPECT_EQ(Def(229).Height.inc, 4u);
  EXPECT_EQ(Def(229).HeightMax.inc, 2u);
  EXPECT_EQ(Codes(Def(229).TriggerSelector), (Ints{2, 1, 4, 5, 6, 0}));
  EXPECT_EQ(Codes(Def(229).ExposureMode), (Ints{1, 2}));
  // GSENSE6060: shutter, timing and low-power modes, the float binning.
  EXPECT_EQ(Codes(Def(703).SensorShutterMode), Ints{1});
  // This mode is stored as a range from 0 to 1, not as a list of codes, hence Range here and Codes
  // on the neighbouring lines.
  EXPECT_EQ(Range(Def(703).SensorTimingMode), (Ints{0, 0, 1, 1}));
  EXPECT_EQ(Codes(Def(703).SensorLowPowerMode), (Ints{2, 0}));
  EXPECT_EQ(Codes(Def(703).DPParamSelector), (Ints{5, 0, 4}));
  EXPECT_EQ(Range(Def(703).SensorBitDepth), (Ints{12, 12, 14, 2}));
  EXPECT_EQ(Range(Def(703).Height), (Ints{6144, 8, 6144, 8}));
  EXPECT_EQ(Codes(Def(703).BinningHorizontalMode), Ints{0});
  // GSENSE2020: the shutter of model 928.
  EXPECT_EQ(Codes(Def(200).SensorShutterMode), (Ints{0, 1}));
  // Code 0 is missing compared with definition 200. This is the difference that ExpectedDifference
  // adds for id 928.
  EXPECT_EQ(Codes(Def(928).SensorShutterMode), Ints{1});
  EXPECT_EQ(Range(Def(843).SensorBitDepth), (Ints{11, 11, 11, 1}));
  EXPECT_EQ(Codes(Def(843).GainSelector), Ints{2});
  // GMAX3265: sixteen regions.
  EXPECT_EQ(Codes(Def(859).RegionSelector),
            (Ints{0, 1, 10, 11, 12, 13, 14, 15, 2, 3, 4, 5, 6, 7, 8, 9}));
  // The region mode is checked by its flag alone, on the same definition whose selector lists the
  // codes 0 to 15 in text order, with 10 following 1.
  EXPECT_EQ(Def(859).RegionMode.available, 1);
  EXPECT_EQ(Range(Def(706).SensorOutputChannelCount), (Ints{48, 16, 48, 8}));
  EXPECT_EQ(Codes(Def(706).DPParamSelector), (Ints{6, 7}));
  EXPECT_EQ(Codes(Def(706).LineSource), (Ints{11, 4,  8, 2, 16, 20, 21, 22,  23,  24,  25,
                                              26, 27, 0, 1, 14, 13, 15, 100, 101, 102, 103}));
  // COMPIS: taller than wide, SensorHeight min the full height.
  EXPECT_EQ(Range(Def(251).SensorHeight), (Ints{2400, 2400, 2400, 4}));
  EXPECT_EQ(Codes(Def(251).TriggerSource), (Ints{5, 7, 8, 0}));
  // Starts with code 2, which the activation list of definition 1050 does not have at all; the
  // rest follows in the same order as there.
  EXPECT_EQ(Codes(Def(251).TriggerActivation), (Ints{2, 1, 3, 4, 5, 0}));
  // The list of definition 154 with code 8 inserted after the 4.
  EXPECT_EQ(Codes(Def(152).LineSource), (Ints{4, 8, 0, 100, 101, 102, 103}));
}

}  // namespace

}  // namespace cmosis_gpixel_luxima_definitions_test
