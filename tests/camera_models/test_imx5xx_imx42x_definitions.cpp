// The definitions of the PCIe cameras with Sony IMX5xx sensors (the IMX542
// handlers' board and the X4G3 board) and Sony IMX42x sensors, built from
// the model definition data through the device table: the rules every fill
// keeps, the rows against the data, the model tables spelled out a second
// time, what the records of equal models share, the edge cases of both
// lines, the definitions read through the default handlers, and the own
// pixel-format codes of the definitions against their descriptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "API/kvProc/buffers/PixelFormats.h"
#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_DefinitionContent.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "camera_models_test_support.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"

namespace imx5xx_imx42x_definitions_test {

namespace {

using camera_models_test::BuildByModel;
using camera_models_test::BuildDefinition;
using camera_models_test::BuildSelectRecord;
using camera_models_test::Codes;
using camera_models_test::DifferingMembers;
using camera_models_test::kBandwidthLimitMember;
using camera_models_test::MakeZeroed;
using camera_models_test::kPatterns;
using camera_models_test::Quiet;
using camera_models_test::Range;
using camera_models_test::Zeroed;
using Ints = std::vector<uint32_t>;
using Names = std::set<std::string>;

// Picks the part of the model data these tests cover. SetUp builds only the models of groups whose
// data_set holds this text, so it decides which definitions the fixture's tests see; the group and
// model counts in the first test fail if it matches more or fewer groups than expected.
constexpr char kDataSet[] = "imx5xx_imx42x_pcie";

// Compares the characters rather than the pointers, because two equal string literals need not
// share one address.
bool InSet(const SAL_ModelDefinitionGroup& g) { return std::strcmp(g.data_set, kDataSet) == 0; }

// Float counterpart of the imported integer Range, which also returns the increment as a fourth
// number. Here the increment is left out because it is stored as an integer; the tests that care
// about it read inc directly. The results are compared as vectors, so the floats have to match
// exactly, without a tolerance.
std::vector<float> Range(const SAL_FeatureRangeF32& r) { return {r.value, r.min, r.max}; }

// The IMX5xx model table, one row per fill.
struct Imx5xxModel {
  // Key for Def(), which looks the id up among the built models. Model 1986 has no row because it
  // shares the definition of 1774.
  uint32_t id;
  // Compared with the device table's attribute. It also drives two rules in Imx5xxModelTable:
  // types 47 and 48 get a SensorWidth increment of 8, and types from 66 up lose 16 rather than 8
  // lines in the OffsetY maximum.
  uint32_t sensor_type;
  // Each size is expected both as the value and as the maximum of the sensor and image size, and
  // as all three of value, minimum and maximum in WidthMax and HeightMax.
  uint32_t width, height;
  // The increment applies to Width and WidthMax; SensorWidth uses it only for sensor types other
  // than 47 and 48.
  uint32_t width_min, width_inc;
  uint32_t height_min, height_inc;
  // The maximum is the width less 8, for example 4128 - 8 = 4120, whatever the increment is. On
  // the rows with increment 32 it is therefore not a multiple of the increment.
  uint32_t offset_x_max, offset_x_inc;
  // The maximum is the height less 16 for sensor types from 66 up and less 8 below: 3008 gives
  // 2992 for model 1766 but 3000 for model 1624.
  uint32_t offset_y_max, offset_y_inc;
  bool mono;
  // Chooses between the six standard formats and the list of twelve that adds the own codes. In
  // this table it is set on the same rows as dual_adc.
  bool extended_formats;
  // Maximum for both directions. The mono rows hold 2 and the colour rows 1, while decimation goes
  // up to 2 on all of them.
  uint32_t binning_max;
  // Says whether the six features of kDualAdcFeatures are available; where they are, their ranges
  // and codes are checked too.
  bool dual_adc;
};
// Short names for the three bool columns: M or C for mono, E or S for extended_formats, Y or N for
// dual_adc. They are plain bools, so a letter put in the wrong column still compiles; only the
// position in the row gives it a meaning.
constexpr bool M = true, C = false, E = true, S = false, Y = true, N = false;
// Values are matched to fields by position. Row 1766, for example, reads: sensor type 66, 4128 by
// 3008, width from 8 in steps of 8, height from 16 in steps of 16, offsets up to 4120 and 2992,
// mono, extended formats, binning up to 2, dual ADC. Keep the ids ascending:
// Imx5xxFillsEqualApartFromTheirNames collects its classes in row order and compares them with
// ascending lists.
const Imx5xxModel kImx5xxModels[] = {
    {1373, 52, 2856, 2848, 8, 8, 16, 16, 2848, 8, 2840, 16, M, E, 2, Y},
    {1555, 48, 5328, 4608, 16, 16, 16, 16, 5320, 32, 4600, 16, M, E, 2, Y},
    {1624, 63, 4128, 3008, 8, 8, 8, 8, 4120, 8, 3000, 8, C, S, 1, N},
    {1628, 63, 4128, 3008, 8, 8, 8, 8, 4120, 8, 3000, 8, M, S, 2, N},
    {1632, 64, 2856, 2848, 8, 8, 8, 8, 2848, 8, 2840, 8, C, S, 1, N},
    {1636, 64, 2856, 2848, 8, 8, 8, 8, 2848, 8, 2840, 8, M, S, 2, N},
    {1640, 65, 2472, 2064, 8, 8, 8, 8, 2464, 8, 2056, 8, C, S, 1, N},
    {1644, 65, 2472, 2064, 8, 8, 8, 8, 2464, 8, 2056, 8, M, S, 2, N},
    {1766, 66, 4128, 3008, 8, 8, 16, 16, 4120, 8, 2992, 16, M, E, 2, Y},
    {1767, 68, 2472, 2064, 8, 8, 16, 16, 2464, 8, 2048, 16, C, E, 1, Y},
    {1768, 68, 2472, 2064, 8, 8, 16, 16, 2464, 8, 2048, 16, M, E, 2, Y},
    {1769, 67, 2856, 2848, 8, 8, 16, 16, 2848, 8, 2832, 16, C, E, 1, Y},
    {1770, 67, 2856, 2848, 8, 8, 16, 16, 2848, 8, 2832, 16, M, E, 2, Y},
    {1771, 66, 4128, 3008, 8, 8, 16, 16, 4120, 8, 2992, 16, C, E, 1, Y},
    {1772, 66, 4128, 3008, 8, 8, 16, 16, 4120, 8, 2992, 16, M, E, 2, Y},
    {1773, 68, 2472, 2064, 8, 8, 16, 16, 2464, 8, 2048, 16, C, E, 1, Y},
    {1774, 68, 2472, 2064, 8, 8, 16, 16, 2464, 8, 2048, 16, M, E, 2, Y},
    {1775, 67, 2856, 2848, 8, 8, 16, 16, 2848, 8, 2832, 16, C, E, 1, Y},
    {1776, 67, 2856, 2848, 8, 8, 16, 16, 2848, 8, 2832, 16, M, E, 2, Y},
    {1777, 66, 4128, 3008, 8, 8, 16, 16, 4120, 8, 2992, 16, C, E, 1, Y},
    {1778, 66, 4128, 3008, 8, 8, 16, 16, 4120, 8, 2992, 16, M, E, 2, Y},
    {1779, 68, 2472, 2064, 8, 8, 16, 16, 2464, 8, 2048, 16, C, E, 1, Y},
    {1780, 68, 2472, 2064, 8, 8, 16, 16, 2464, 8, 2048, 16, M, E, 2, Y},
    {1781, 67, 2856, 2848, 8, 8, 16, 16, 2848, 8, 2832, 16, C, E, 1, Y},
    {1782, 66, 4128, 3008, 8, 8, 16, 16, 4120, 8, 2992, 16, C, E, 1, Y},
    {1783, 67, 2856, 2848, 8, 8, 16, 16, 2848, 8, 2832, 16, M, E, 2, Y},
    {1857, 47, 4512, 4512, 16, 16, 16, 16, 4504, 32, 4504, 16, C, E, 1, Y},
    {1858, 47, 4512, 4512, 16, 16, 16, 16, 4504, 32, 4504, 16, M, E, 2, Y},
    {1863, 47, 4512, 4512, 16, 16, 16, 16, 4504, 32, 4504, 16, C, E, 1, Y},
    {1864, 47, 4512, 4512, 16, 16, 16, 16, 4504, 32, 4504, 16, M, E, 2, Y},
};

// True for the sensor types of models 1555, 1857, 1858, 1863 and 1864. Only the expected
// SensorWidth increment depends on it; the profile test tells the boards apart by the group's
// sensor_file instead.
bool OnX4G3(uint32_t sensor_type) { return sensor_type == 47 || sensor_type == 48; }

// The IMX42x sizes by sensor type, and the models.
struct Imx42xSensor {
  // Joins this table to kImx42xModels. The first row with the type wins, so a type should appear
  // once.
  uint32_t sensor_type;
  uint32_t width, height;
  // The same number is subtracted from the height to get offset_y_max: 1104 - 16 = 1088 for type
  // 55, 2208 - 8 = 2200 for type 53.
  uint32_t height_min_inc;  // Height min and inc, OffsetY inc
  uint32_t offset_x_max, offset_y_max;
  // Holds for the colour and the mono model of the sensor alike, unlike the binning maximum.
  uint32_t decimation_max;
  // Applies to the mono model only; the colour model of the same sensor is expected to have a
  // binning maximum of 1.
  uint32_t mono_binning_max;
  // Whether BinningHorizontalMode and BinningVerticalMode are available at all. Where they are,
  // sum is the single code they offer.
  bool binning_modes;
};
// Every sensor_type used in kImx42xModels needs a row here, because the size test dereferences the
// search result without comparing it with the end.
const Imx42xSensor kImx42xSensors[] = {
    {53, 3216, 2208, 8, 3208, 2200, 2, 2, true},
    {54, 1944, 1472, 8, 1936, 1464, 2, 2, true},
    {55, 1608, 1104, 16, 1600, 1088, 1, 1, false},
    {56, 816, 624, 16, 808, 608, 1, 1, false},
};
struct Imx42xModel {
  uint32_t id;
  uint32_t sensor_type;
  bool mono;
};
// One colour and one mono model for each of the four sensor types.
// Imx42xPairsDifferOnlyInTheirColourMembers names the same pairs again, so a new pair belongs in
// both places.
const Imx42xModel kImx42xModels[] = {
    {1378, 53, C}, {1384, 53, M}, {1407, 54, C}, {1411, 54, M},
    {1415, 55, C}, {1419, 55, M}, {1423, 56, C}, {1427, 56, M},
};

// The order counts, since the tests compare the whole list with the definition's. It follows the
// names as text, which puts Mono8 last although it is the default value of the feature.
const Ints kMonoFormats = {SAL_PFNC_Mono10,  SAL_PFNC_Mono10p, SAL_PFNC_Mono12,
                           SAL_PFNC_Mono12p, SAL_PFNC_Mono16,  SAL_PFNC_Mono8};
// Same depths and order as the mono list, with BayerBG8 last and again the default value.
const Ints kColourFormats = {SAL_PFNC_BayerBG10,  SAL_PFNC_BayerBG10p, SAL_PFNC_BayerBG12,
                             SAL_PFNC_BayerBG12p, SAL_PFNC_BayerBG16,  SAL_PFNC_BayerBG8};
// Takes the base list by value, so the shared six-entry list stays as it is, and appends the own
// codes behind the standard ones.
Ints Extended(Ints list, const Ints& own) {
  list.insert(list.end(), own.begin(), own.end());
  return list;
}
// Has to stay below the base list: both are built at program start in the order of their
// definitions in this file, so moving it up would copy a vector that is not constructed yet. The
// own codes follow the order of the base list: 10 bits, 10 packed, 12, 12 packed, 16, 8.
const Ints kExtendedMonoFormats = Extended(
    kMonoFormats, {0x8041000A, 0x8141000A, 0x8041000C, 0x8141000C, 0x80410010, 0x80410008});
// These are the mono own codes with 1 in bits 8 to 11, the phase field that CfaOfCodeFields reads
// as BGGR: 0x8041000A becomes 0x8041010A.
const Ints kExtendedColourFormats = Extended(
    kColourFormats, {0x8041010A, 0x8141010A, 0x8041010C, 0x8141010C, 0x80410110, 0x80410108});

// Member names as they are spelled in SAL_CameraDefinition, because Available compares them with
// the stringised member. The same six are repeated in the list of features that the IMX42x line
// leaves out.
const Names kDualAdcFeatures = {"DualADCMode",
                                "DualADCGainRatio",
                                "DualADCThreshold",
                                "CompressionRegionSelector",
                                "CompressionRegionStart",
                                "CompressionRegionGain"};

// The available flag of a member by name.
int Available(const SAL_CameraDefinition& d, const std::string& name) {
// Turns each entry of the block list into one comparison of the name with the member's own
// spelling, followed by a return of that member's flag. The type argument is part of the list's
// form and is not needed here.
#define IMX_TEST_AVAILABLE(member, type) \
  if (name == #member) return d.member.available;
  // Expands to a chain of if statements, so a member that joins the list can be looked up here
  // without a change to this function.
  SAL_DEFINITION_BLOCKS(IMX_TEST_AVAILABLE)
#undef IMX_TEST_AVAILABLE
  ADD_FAILURE() << "no member " << name;
  // Differs from both values the callers expect, 0 and 1, so a misspelled name fails the caller's
  // own check as well as the failure recorded above.
  return -1;
}

// Has to be a template: the block list visits members of several types, and only in a template
// does the untaken branch of if constexpr vanish for a given type. In a plain function the
// assignment below would have to compile for range and text members too.
template <typename Block>
void TakeEnum(const Block& member, const char* member_name, const std::string& name,
              const SAL_FeatureEnum*& out) {
  if constexpr (std::is_same_v<Block, SAL_FeatureEnum>) {
    // Stores the address of the member inside the caller's definition, so the pointer is good only
    // as long as that definition lives.
    if (name == member_name) out = &member;
  }
}

// The enumeration member of a feature by name, or null.
const SAL_FeatureEnum* EnumMember(const SAL_CameraDefinition& d, const std::string& name) {
  // Stays null when the name matches no member or matches one that is not an enumeration. The
  // callers assert on null before they read the list.
  const SAL_FeatureEnum* out = nullptr;
// Calls TakeEnum once for every listed member; at most the one with the matching name and the
// enumeration type sets out.
#define IMX_TEST_ENUM(member, type) TakeEnum(d.member, #member, name, out);
  SAL_DEFINITION_BLOCKS(IMX_TEST_ENUM)
#undef IMX_TEST_ENUM
  return out;
}

// Every model id of the data set, built by its row's select.
class Imx5xxImx42xDefinitions : public ::testing::Test {
 protected:
  // One built model: pointers to its rows in the model data, the id it was built for and the
  // context it owns. model_id and definition->id differ for 1986, which is served by definition
  // 1774.
  struct Built {
    const SAL_ModelDefinitionGroup* group;
    const SAL_ModelDefinition* definition;
    uint32_t model_id;
    Zeroed<SAL_Context> ctx;
    // A reference into ctx, so it ends with this record.
    const SAL_CameraDefinition& def() const { return ctx->definition; }
    std::string Label() const {
      return std::string(group->name) + " model " + std::to_string(model_id);
    }
  };

  // Runs before each test of the fixture, so a test that changes a context cannot influence
  // another one. It walks groups, definitions and the models of each definition, which gives one
  // entry per model id rather than per definition: definition 1774 yields two, for 1774 and 1986.
  void SetUp() override {
    for (const SAL_ModelDefinitionGroup& g : SAL_ModelDefinitionGroups()) {
      if (!InSet(g)) continue;
      for (const SAL_ModelDefinition& d : SAL_GroupDefinitions(g)) {
        for (const SAL_ModelDefinitionModel& m : SAL_DefinitionModels(d)) {
          // Builds through the model id, that is, through the select of the device table and not
          // by calling the fill directly. The tests compare this result with BuildDefinition and
          // BuildSelectRecord to tell what each stage writes.
          built_.push_back({&g, &d, m.model_id, BuildByModel(m.model_id)});
        }
      }
    }
  }

  // An unknown id is recorded as a failure, and the first entry is returned so that the caller
  // still has a valid reference and the test can go on. This needs at least one built model.
  const Built& Get(uint32_t model_id) const {
    for (const Built& b : built_) {
      if (b.model_id == model_id) return b;
    }
    ADD_FAILURE() << "no model " << model_id;
    return built_.front();
  }
  const SAL_CameraDefinition& Def(uint32_t model_id) const { return Get(model_id).def(); }
  // Gives out a mutable context even though the method is const, because the handlers take a
  // non-const SAL_Context pointer.
  SAL_Context* Ctx(uint32_t model_id) const { return Get(model_id).ctx.get(); }
  // The model's context with the default handlers and its definition only,
  // none of the handlers that a select's later steps install.
  SAL_Context* DefinitionOnly(uint32_t model_id) {
    // Looks up or creates the cache slot; a new slot starts null and is filled on first use. Later
    // calls in the same test return the same context, including whatever the test has changed in
    // it. The map keeps ownership, so callers must not free the pointer.
    Zeroed<SAL_Context>& ctx = definition_only_[model_id];
    if (ctx == nullptr) ctx = BuildDefinition(*Get(model_id).definition);
    return ctx.get();
  }

  // The built models that are definitions of their own (model 1986 left out).
  std::vector<const Built*> Fills() const {
    // Keeps the entries whose model id is also the id of their definition, which takes the 39
    // built models down to 38. The pointers lead into built_, so nothing may be added to that
    // vector while they are in use.
    std::vector<const Built*> out;
    for (const Built& b : built_) {
      if (b.model_id == b.definition->id) out.push_back(&b);
    }
    return out;
  }

  Quiet quiet_;
  // Filled once in SetUp and not resized afterwards. The references from Get and Def and the
  // pointers from Fills depend on that.
  std::vector<Built> built_;
  // Contexts made by DefinitionOnly, kept by model id until the fixture is destroyed.
  std::map<uint32_t, Zeroed<SAL_Context>> definition_only_;
};

// ---------------------------------------------------------------------------
// Rules every fill keeps.

TEST_F(Imx5xxImx42xDefinitions, ThirtyEightFillsServeThirtyNineModelsInThirteenGroups) {
  // Counts three different things: groups, definitions and built models. definition_count covers
  // definitions, so the per-file numbers add up to 25 + 5 + 8 = 38, and the 39th model, 1986,
  // appears only in the size of built_.
  size_t groups = 0;
  std::map<std::string, size_t> per_sensor_file;
  for (const SAL_ModelDefinitionGroup& g : SAL_ModelDefinitionGroups()) {
    if (!InSet(g)) continue;
    ++groups;
    per_sensor_file[g.sensor_file] += g.definition_count;
  }
  EXPECT_EQ(groups, 13u);
  EXPECT_EQ(Fills().size(), 38u);
  EXPECT_EQ(built_.size(), 39u);
  EXPECT_EQ(per_sensor_file, (std::map<std::string, size_t>{{"SAL_IMX542_Handlers", 25},
                                                            {"SAL_IMX53x_X4G3_FF_Handlers", 5},
                                                            {"SAL_IMX42x_Handlers", 8}}));
  // Each fill is named after the lowest model id it serves.
  for (const Built* b : Fills()) {
    // For definition 1774 this loop sees 1774 and 1986, both at least 1774. A lower id added to a
    // definition would break the naming rule and fail here.
    for (const SAL_ModelDefinitionModel& m : SAL_DefinitionModels(*b->definition)) {
      EXPECT_GE(m.model_id, b->definition->id) << b->Label();
    }
  }
}

TEST_F(Imx5xxImx42xDefinitions, EveryFillKeepsTheFormAndTheCommonContent) {
  for (const Built* b : Fills()) {
    // Both checks return a list of complaints. Comparing it with an empty list, rather than
    // testing empty(), makes a failed expectation print the complaints themselves.
    EXPECT_EQ(SAL_CheckDefinitionForm(b->def()), std::vector<std::string>{}) << b->Label();
    EXPECT_EQ(SAL_CheckCommonDefinitionContent(b->def(), true), std::vector<std::string>{})
        << b->Label();
    // The select builds what the fill writes, then the common fill's
    // bandwidth limit.
    auto expected = BuildSelectRecord(*b->definition);
    // Separates the stages of a select. The record built in the select's way must match the built
    // model in every member, while the fill alone must differ in exactly one, the bandwidth limit.
    // The second check therefore fails both when a common fill touches another member and when it
    // stops writing the limit.
    EXPECT_EQ(DifferingMembers(expected->definition, b->def()), Names{}) << b->Label();
    auto direct = BuildDefinition(*b->definition);
    EXPECT_EQ(DifferingMembers(direct->definition, b->def()), Names{kBandwidthLimitMember})
        << b->Label();
  }
}

TEST_F(Imx5xxImx42xDefinitions, ARebuildPutsBackEveryValueTheFillWrites) {
  for (const Built* b : Fills()) {
    // Works on a context of its own, because the entry in built_ is the untouched reference for
    // the comparison at the end.
    auto ctx = BuildByModel(b->model_id);
    SAL_CameraDefinition& d = ctx->definition;
    // Spoils values in members of different kinds: integer and float ranges, a limit instead of a
    // value, and enumerations. ExposureTime goes from 1000 to 20, SensorBitDepth from 12 to 8 and
    // Gain from 0 to 12, for example, so a member that the rebuild skipped would keep the wrong
    // number.
    d.Width.value = d.Width.min;
    d.OffsetY.max = 0;
    d.ExposureTime.value = 20.0f;
    d.SensorBitDepth.value = 8;
    // The first entry of each format list is a 10-bit format, while the fill's default is the
    // 8-bit one at another place in the list, so this really changes the value.
    d.PixelFormat.value = d.PixelFormat.list[0];
    d.Gain.value = 12.0f;
    d.TriggerSource.value = 0;
    // Changes something only where the maximum is 2; on the models with a maximum of 1 the value
    // stays 1.
    d.BinningHorizontal.value = d.BinningHorizontal.max;
    // Calls the rebuild through the slot in the handler table, where the select stored itself when
    // the model was built. A context made by a fill alone has the do-nothing default there and
    // would not be restored.
    ctx->handlers.FillSalHandlers(ctx.get());
    // Compares raw bytes, so limits, flags, list addresses and padding have to come back too, not
    // just the values changed above. The second comparison makes sure that the rebuild leaves the
    // same handler table behind.
    EXPECT_EQ(std::memcmp(&d, &b->def(), sizeof(SAL_CameraDefinition)), 0) << b->Label();
    EXPECT_EQ(std::memcmp(&ctx->handlers, &b->ctx->handlers, sizeof(SAL_Handlers)), 0)
        << b->Label();
  }
}

TEST_F(Imx5xxImx42xDefinitions, TextsAreTheNameTheFamilyAndThePlaceholders) {
  // Collects the names across the whole loop to prove that no two fills share one. Model 1986
  // would repeat the name of 1774, but Fills leaves it out.
  std::set<std::string> names;
  for (const Built* b : Fills()) {
    const SAL_CameraDefinition& d = b->def();
    const char* name = d.DeviceModelName.text;
    // Comes first and stops the test on failure: without a terminator inside the field, strlen
    // below would read past its end.
    ASSERT_NE(std::memchr(name, 0, sizeof(d.DeviceModelName.text)), nullptr) << b->Label();
    const size_t length = std::strlen(name);
    EXPECT_GT(length, 0u) << b->Label();
    EXPECT_LE(length, 26u) << b->Label();
    // Zero-padded after the name.
    for (size_t i = length; i < sizeof(d.DeviceModelName.text); ++i) {
      EXPECT_EQ(name[i], 0) << b->Label() << " byte " << i;
    }
    // insert reports false when the name is already in the set, so the failure names the second
    // fill that uses it.
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_STREQ(d.DeviceFamilyName.text, "ZL") << b->Label();
    for (const SAL_TextFeature* text : {&d.DeviceFirmwareVersion, &d.DeviceID, &d.DeviceUserID,
                                        &d.DeviceVersion, &d.DeviceSerialNumber}) {
      EXPECT_EQ(text->available, 1) << b->Label();
      EXPECT_STREQ(text->text, "used") << b->Label();
    }
    EXPECT_EQ(d.DeviceManifest.available, 0) << b->Label();
  }
  EXPECT_EQ(names.size(), 38u);
}

// ---------------------------------------------------------------------------
// The rows of the device table run their fills.

TEST_F(Imx5xxImx42xDefinitions, RowsRunTheirFillsWithTheAttributesOfTheData) {
  // A record with only the default fill, used as the negative reference: a built model that equals
  // it byte for byte would mean that its select wrote no definition at all.
  auto blank = MakeZeroed<SAL_Context>();
  SAL_Default_Fill_Handlers(blank.get());
  // Collects the distinct select functions of the rows. The set is smaller than the number of rows
  // exactly where rows share a select.
  std::set<SAL_FillFn> selects;
  for (const Built& b : built_) {
    const CameraDeviceDefinition* row = FindCameraDeviceDefinition(b.model_id);
    ASSERT_NE(row, nullptr) << b.Label();
    selects.insert(row->FillSalHandlers);
    // Finds the model's own entry within its definition. The attributes belong to the model and
    // not to the definition, so for definition 1774 the entries of 1774 and 1986 have to be told
    // apart.
    const SAL_ModelDefinitionModel* model = nullptr;
    for (const SAL_ModelDefinitionModel& m : SAL_DefinitionModels(*b.definition)) {
      if (m.model_id == b.model_id) model = &m;
    }
    ASSERT_NE(model, nullptr) << b.Label();
    EXPECT_EQ(row->attributes.sensor_type, model->sensor_type) << b.Label();
    EXPECT_EQ(row->attributes.digital_lines_type, model->digital_lines_type) << b.Label();
    EXPECT_EQ(row->attributes.interface_type, model->interface_type) << b.Label();
    EXPECT_EQ(SAL_DefinitionIdForModel(b.model_id), b.definition->id) << b.Label();
    // The row's select writes the fill's record (with the common fill's
    // bandwidth limit after it), and stores itself for the rebuild.
    EXPECT_NE(std::memcmp(&b.def(), &blank->definition, sizeof(SAL_CameraDefinition)), 0)
        << b.Label();
    // Builds the expected record from the definition, without going through the device table, and
    // so shows that the row leads to the right select and not just to a working one.
    auto expected = BuildSelectRecord(*b.definition);
    EXPECT_EQ(std::memcmp(&expected->definition, &b.def(), sizeof(SAL_CameraDefinition)), 0)
        << b.Label();
    EXPECT_EQ(b.ctx->handlers.FillSalHandlers, row->FillSalHandlers) << b.Label();
  }
  // 39 rows, 38 selects: 1774 and 1986 share one.
  EXPECT_EQ(selects.size(), 38u);

  // The attributes the data states, spelled out per handler file.
  for (const Built& b : built_) {
    // The loop above compares the rows with the model data; this one compares them with numbers
    // written out here. An error made in both the data and the rows would pass the first
    // comparison and fail this one.
    const CameraDeviceDefinition* row = FindCameraDeviceDefinition(b.model_id);
    const bool x4g3 = std::strcmp(b.group->sensor_file, "SAL_IMX53x_X4G3_FF_Handlers") == 0;
    EXPECT_EQ(row->attributes.digital_lines_type, x4g3 ? 1u : 2u) << b.Label();
    EXPECT_EQ(row->attributes.interface_type, x4g3 ? 8u : 7u) << b.Label();
  }
  for (const Imx5xxModel& m : kImx5xxModels) {
    EXPECT_EQ(FindCameraDeviceDefinition(m.id)->attributes.sensor_type, m.sensor_type) << m.id;
  }
  for (const Imx42xModel& m : kImx42xModels) {
    EXPECT_EQ(FindCameraDeviceDefinition(m.id)->attributes.sensor_type, m.sensor_type) << m.id;
  }
}

TEST_F(Imx5xxImx42xDefinitions, EveryFillIsReachedByModelIdForRouteFills) {
  for (const Built& b : built_) {
    // Asks for the bare fill function of a model, which a route table can use in place of a
    // select. For 1986 it is the fill of 1774.
    const SAL_FillFn fill = SAL_DefinitionFillForModel(b.model_id);
    ASSERT_NE(fill, nullptr) << b.Label();
    // The first route belongs to another model and has no fill, so the builder has to compare ids
    // and go on to the second entry. Taking the first entry blindly would not build the expected
    // record.
    const SAL_DefinitionRoute routes[] = {{1, nullptr}, {b.model_id, fill}};
    auto ctx = MakeZeroed<SAL_Context>();
    EXPECT_TRUE(SAL_BuildRouteDefinition(ctx.get(), b.model_id, routes, std::size(routes)))
        << b.Label();
    // The record of the fill alone: a route runs no common fill.
    auto direct = BuildDefinition(*b.definition);
    EXPECT_EQ(std::memcmp(&ctx->definition, &direct->definition, sizeof(SAL_CameraDefinition)), 0)
        << b.Label();
    // A route fill leaves the rebuild slot at its do-nothing default.
    EXPECT_EQ(ctx->handlers.FillSalHandlers, &SAL_Default_Handler_FillSalHandlers) << b.Label();
  }
  // Spot checks by function address: the shared fill and one or two fills of each handler file, so
  // a lookup that returned some other non-null fill would be noticed.
  EXPECT_EQ(SAL_DefinitionFillForModel(1986), &SAL_FillCameraDefinition_1774);
  EXPECT_EQ(SAL_DefinitionFillForModel(1373), &SAL_FillCameraDefinition_1373);
  EXPECT_EQ(SAL_DefinitionFillForModel(1864), &SAL_FillCameraDefinition_1864);
  EXPECT_EQ(SAL_DefinitionFillForModel(1427), &SAL_FillCameraDefinition_1427);
  // Neighbouring ids that no fill of these lines serves.
  for (uint32_t id : {1372u, 1374u, 1765u, 1985u, 1428u}) {
    EXPECT_EQ(SAL_DefinitionFillForModel(id), nullptr) << id;
  }
}

// ---------------------------------------------------------------------------
// Content every fill of both lines writes alike.

TEST_F(Imx5xxImx42xDefinitions, ValuesEveryFillWritesAlike) {
  for (const Built* b : Fills()) {
    const SAL_CameraDefinition& d = b->def();
    const std::string label = b->Label();
    // TLParamsLocked: the flag alone, all four numbers 0.
    EXPECT_EQ(d.TLParamsLocked.available, 1) << label;
    // The numbers are in the order value, minimum, maximum, increment, here and in the other
    // integer ranges. The four zeros make 0 the only value that can be set, as
    // TLParamsLockedIsSettableOnlyAtZero shows through the handlers.
    EXPECT_EQ(Range(d.TLParamsLocked), (Ints{0, 0, 0, 0})) << label;
    EXPECT_EQ(d.AcquisitionMode.value, 2u) << label;
    // List comparisons include the order of the codes, not just their presence. In several lists,
    // such as the timing mode's 2 and 0, the codes are not in ascending order.
    EXPECT_EQ(Codes(d.AcquisitionMode), Ints{2}) << label;
    EXPECT_EQ(d.TriggerMode.value, 0u) << label;
    EXPECT_EQ(Codes(d.TriggerMode), (Ints{0, 1})) << label;
    EXPECT_EQ(d.AcquisitionTimingMode.value, 2u) << label;
    EXPECT_EQ(Codes(d.AcquisitionTimingMode), (Ints{2, 0})) << label;
    EXPECT_EQ(d.AcquisitionStatus.available, 1) << label;
    EXPECT_EQ(d.AcquisitionStatusSelector.value, 0u) << label;
    EXPECT_EQ(Codes(d.AcquisitionStatusSelector), Ints{0}) << label;
    EXPECT_EQ(Range(d.TriggerDelay), (std::vector<float>{0.0f, 0.0f, 2100000.0f})) << label;
    EXPECT_EQ(d.RecentFrame.available, 1) << label;
    EXPECT_EQ(Codes(d.LineMode), (Ints{0, 1})) << label;
    EXPECT_EQ(Codes(d.TimestampResetMode), (Ints{0, 1})) << label;
    EXPECT_EQ(d.TimestampResetSourceInvert.available, 1) << label;
    EXPECT_EQ(d.TriggerSoftware.available, 1) << label;
    EXPECT_EQ(d.TimestampReset.available, 1) << label;
    // The list holds one code, and it is the current value. Which filter that is depends on the
    // model, so the model tests check it.
    EXPECT_EQ(Codes(d.PixelColorFilter), Ints{d.PixelColorFilter.value}) << label;
    EXPECT_EQ(d.LineFormat.value, SAL_LINE_FORMAT_LED) << label;
    EXPECT_EQ(Codes(d.LineFormat), (Ints{SAL_LINE_FORMAT_LED, SAL_LINE_FORMAT_BIDIRECTIONAL,
                                         SAL_LINE_FORMAT_FIXED_DIRECTION}))
        << label;

    // The common table of both lines.
    EXPECT_EQ(Range(d.DeviceClockFrequency),
              (std::vector<float>{75000000.0f, 75000000.0f, 75000000.0f}))
        << label;
    EXPECT_EQ(Codes(d.DeviceFirmwareVersionSelector), Ints{0}) << label;
    EXPECT_EQ(Range(d.BufferHeaderCheckEnabled), (Ints{0, 0, 1, 1})) << label;
    EXPECT_EQ(d.TestPattern.value, 0u) << label;
    EXPECT_EQ(Codes(d.TestPattern), (Ints{0, 3, 11})) << label;
    // Value 12, from 8 to 12 in steps of 2, which allows 8, 10 and 12.
    EXPECT_EQ(Range(d.SensorBitDepth), (Ints{12, 8, 12, 2})) << label;
    EXPECT_EQ(Codes(d.TestPatternGeneratorSelector), (Ints{0, 1})) << label;
    EXPECT_EQ(Codes(d.BinningSelector), Ints{0}) << label;
    EXPECT_EQ(Codes(d.DecimationSelector), Ints{0}) << label;
    EXPECT_EQ(Codes(d.SensorShutterMode), Ints{0}) << label;
    EXPECT_EQ(d.ExposureMode.value, 1u) << label;
    EXPECT_EQ(Codes(d.ExposureMode), (Ints{1, 2})) << label;
    EXPECT_EQ(Range(d.ExposureTime), (std::vector<float>{1000.0f, 9.0f, 30000000.0f})) << label;
    EXPECT_EQ(d.TriggerSelector.value, 2u) << label;
    EXPECT_EQ(Codes(d.TriggerSelector), (Ints{2, 1, 4, 0})) << label;
    // 0.1 is the single-precision value nearest to a tenth.
    EXPECT_EQ(Range(d.AcquisitionFrameRate), (std::vector<float>{1000000.0f, 0.1f, 1000000.0f}))
        << label;
    EXPECT_EQ(std::bit_cast<uint32_t>(d.AcquisitionFrameRate.min), 0x3DCCCCCDu) << label;
    EXPECT_EQ(Range(d.AcquisitionBurstFrameCount), (Ints{1, 1, 2147483647, 1})) << label;
    // The maximum uses all 32 bits, unlike the burst count above, which ends at 2147483647.
    // EveryThirtyTwoBitFrameCountIsAccepted checks that the handlers respect the difference.
    EXPECT_EQ(Range(d.AcquisitionFrameCount), (Ints{0, 0, 0xFFFFFFFFu, 1})) << label;
    EXPECT_EQ(d.TriggerOverlap.value, 3u) << label;
    EXPECT_EQ(Codes(d.TriggerOverlap), (Ints{3, 0, 2, 1})) << label;
    EXPECT_EQ(Range(d.SensorLinePeriod), (std::vector<float>{1.0f, 0.0f, 10000.0f})) << label;
    EXPECT_EQ(d.UserOutputSelector.value, 1u) << label;
    EXPECT_EQ(Codes(d.UserOutputSelector), (Ints{1, 2, 3, 4})) << label;
    EXPECT_EQ(Range(d.LineDebounceTimeRisingEdge), (Ints{0, 0, 100000, 1})) << label;
    EXPECT_EQ(Range(d.LineDebounceTimeFallingEdge), (Ints{0, 0, 100000, 1})) << label;
    EXPECT_EQ(Codes(d.GainSelector), (Ints{0, 1, 2})) << label;
    EXPECT_EQ(Range(d.Gain), (std::vector<float>{0.0f, 0.0f, 24.0f})) << label;
    EXPECT_EQ(Range(d.LUTIndex), (Ints{0, 0, 4095, 1})) << label;
    EXPECT_EQ(Range(d.LUTValue), (Ints{0, 0, 4095, 1})) << label;
    EXPECT_EQ(Range(d.PayloadSize), (Ints{0, 0, 0, 1})) << label;
    // Compares the two directions with each other and leaves the maximum out of the checks below,
    // because it depends on the model: 1 on sensor types 55 and 56, and 2 on the others.
    EXPECT_EQ(Range(d.DecimationHorizontal), Range(d.DecimationVertical)) << label;
    EXPECT_EQ(d.DecimationHorizontal.value, 1u) << label;
    EXPECT_EQ(d.DecimationHorizontal.min, 1u) << label;
    EXPECT_EQ(d.DecimationHorizontal.inc, 1u) << label;
    // Every float record the fill writes holds the integer 1 in its fourth
    // word.
    for (const SAL_FeatureRangeF32* f :
         {&d.DeviceClockFrequency, &d.ExposureTime, &d.AcquisitionFrameRate, &d.TriggerDelay,
          &d.SensorLinePeriod, &d.Gain}) {
      EXPECT_EQ(f->inc, 1u) << label;
    }
    // Available without a value of their own.
    for (const uint8_t flag :
         {d.TimeStamp.available, d.DeviceModeID.available, d.ImageUserData.available,
          d.ReverseX.available, d.ReverseY.available, d.DPParamValue.available,
          d.LineInverter.available, d.LineStatus.available, d.UserOutputValue.available,
          d.LineStatusAll.available, d.UserOutputValueAll.available,
          d.UserOutputValueAllMask.available, d.LUTEnable.available, d.AcquisitionStart.available,
          d.AcquisitionStop.available, d.AcquisitionAbort.available}) {
      EXPECT_EQ(flag, 1) << label;
    }
    // The features in the list above are checked by their flag alone; for these three the numbers
    // are pinned to 0 as well, so a limit added to one of them shows up here.
    EXPECT_EQ(d.TimeStamp.max, 0u) << label;
    EXPECT_EQ(Range(d.DeviceModeID), (Ints{0, 0, 0, 0})) << label;
    EXPECT_EQ(d.DPParamValue.max, 0.0f) << label;
  }
}

// Features that no fill of these lines writes: they stay as the default
// fill leaves them.
TEST_F(Imx5xxImx42xDefinitions, FeaturesTheLinesLeaveUnavailable) {
  const Names never = {"DeviceReset",
                       "DeviceClockSelector",
                       "DeviceConnectionStatus",
                       "ImageIntensifierVoltage",
                       "ImageOversampling",
                       "ParallelADC",
                       "ExternalPowerSourceVoltage",
                       "TofMultiplePhasesInBuffer",
                       "ImageDimensionDescriptorSelector",
                       "ImageDimensionDescriptorValue",
                       "SubsamplingHorizontalOrder",
                       "SubsamplingVerticalOrder",
                       "ExposureBurstCount",
                       "InterlineExposureMode",
                       "SensorOutputChannelCount",
                       "SensorTimingMode",
                       "SensorLowPowerMode",
                       "HighConversionGain",
                       "MultipleADC",
                       "MetadataSamplingMode",
                       "FastTriggerMode",
                       "ImageArea",
                       "MultiSlopeMode",
                       "MultiSlopeKneePointCount",
                       "MultiSlopeKneePointSelector",
                       "MultiSlopeExposureLimit",
                       "MultiSlopeSaturationThreshold",
                       "TofReadoutMode",
                       "TofModulationFrequency",
                       "TofPhasesCount",
                       "TofPhaseSelector",
                       "TofPhaseAngle",
                       "TofPhaseExposureTime",
                       "TofVCSELVoltageMV",
                       "DeviceManifest",
                       "DeviceStatus",
                       "BinningHorizontalFloat",
                       "BinningVerticalFloat"};
  // The IMX42x line leaves these out as well.
  const Names not_imx42x = {"SensorBlackLevelOffsetRaw",
                            "DPUnitSelector",
                            "DPProcSelector",
                            "WidthTotal",
                            "HeightTotal",
                            "ExposureTimeSelector",
                            "DualTriggerExposureZoneDividerPosition",
                            "ShortIntervalShutterMode",
                            "DualADCMode",
                            "DualADCGainRatio",
                            "DualADCThreshold",
                            "CompressionRegionSelector",
                            "CompressionRegionStart",
                            "CompressionRegionGain",
                            "RegionSelector",
                            "RegionMode",
                            "RegionsGeometry",
                            "ProbeSelector",
                            "ProbeValue"};
  // The untouched defaults to compare with. A zero flag alone would not show that a fill had
  // written a value or a list into an unavailable feature; the comparison with this record does.
  auto blank = MakeZeroed<SAL_Context>();
  SAL_Default_Fill_Handlers(blank.get());
  for (const Built* b : Fills()) {
    const bool imx42x = std::strcmp(b->group->sensor_file, "SAL_IMX42x_Handlers") == 0;
    // Computed once per fill, outside the loop over the names, since it compares the whole record.
    const Names differing = DifferingMembers(b->def(), blank->definition);
    for (const std::string& name : never) {
      EXPECT_EQ(Available(b->def(), name), 0) << name << " in " << b->Label();
      EXPECT_EQ(differing.count(name), 0u) << name << " in " << b->Label();
    }
    if (imx42x) {
      // For these names only the flag is tested, while the features that neither line has are also
      // compared with the defaults.
      for (const std::string& name : not_imx42x) {
        EXPECT_EQ(Available(b->def(), name), 0) << name << " in " << b->Label();
      }
    }
    // The IMX5xx line writes the black level offset and the short-interval
    // shutter on every model.
    if (!imx42x) {
      EXPECT_EQ(b->def().SensorBlackLevelOffsetRaw.available, 1) << b->Label();
      EXPECT_EQ(Range(b->def().SensorBlackLevelOffsetRaw), (Ints{0, 0, 0, 0})) << b->Label();
      EXPECT_EQ(b->def().ShortIntervalShutterMode.available, 1) << b->Label();
    }
  }
}

// ---------------------------------------------------------------------------
// The IMX5xx line: the model table, spelled out a second time.

TEST_F(Imx5xxImx42xDefinitions, Imx5xxModelTable) {
  for (const Imx5xxModel& m : kImx5xxModels) {
    // The expected values come from the table at the top and not from the model data, so an
    // accidental change of the data has nothing here that changes along with it.
    const SAL_CameraDefinition& d = Def(m.id);
    const std::string label = "model " + std::to_string(m.id);
    // On sensor types 47 and 48 the sensor width moves in steps of 8 while the image width moves
    // in steps of 16; on the other types both steps are equal.
    const uint32_t sensor_width_inc = OnX4G3(m.sensor_type) ? 8 : m.width_inc;
    EXPECT_EQ(Range(d.SensorWidth), (Ints{m.width, m.width_min, m.width, sensor_width_inc}))
        << label;
    EXPECT_EQ(Range(d.SensorHeight), (Ints{m.height, m.height_min, m.height, m.height_inc}))
        << label;
    EXPECT_EQ(Range(d.Width), (Ints{m.width, m.width_min, m.width, m.width_inc})) << label;
    EXPECT_EQ(Range(d.Height), (Ints{m.height, m.height_min, m.height, m.height_inc})) << label;
    // Value, minimum and maximum are all the full width, so the feature can report just that one
    // size. The increment is still that of Width.
    EXPECT_EQ(Range(d.WidthMax), (Ints{m.width, m.width, m.width, m.width_inc})) << label;
    EXPECT_EQ(Range(d.HeightMax), (Ints{m.height, m.height, m.height, m.height_inc})) << label;
    EXPECT_EQ(Range(d.OffsetX), (Ints{0, 0, m.offset_x_max, m.offset_x_inc})) << label;
    EXPECT_EQ(Range(d.OffsetY), (Ints{0, 0, m.offset_y_max, m.offset_y_inc})) << label;
    // The offset maxima: the width less 8, the height less 8 or 16.
    EXPECT_EQ(m.offset_x_max, m.width - 8) << label;
    // Tests the table itself and not the definition: 3008 - 16 = 2992 for type 66, 3008 - 8 = 3000
    // for type 63. Model 1373 has type 52 and so follows the second rule, 2848 - 8 = 2840,
    // although its increment is 16.
    EXPECT_EQ(m.offset_y_max, m.height - (m.sensor_type >= 66 ? 16u : 8u)) << label;

    EXPECT_EQ(d.PixelColorFilter.value, m.mono ? SAL_PCF_NONE : SAL_PCF_BGGR) << label;
    EXPECT_EQ(Range(d.BinningHorizontal), (Ints{1, 1, m.binning_max, 1})) << label;
    EXPECT_EQ(Range(d.BinningVertical), (Ints{1, 1, m.binning_max, 1})) << label;
    EXPECT_EQ(Range(d.DecimationHorizontal), (Ints{1, 1, 2, 1})) << label;
    const uint32_t pattern = m.mono ? SAL_BINDEC_PATTERN_MONO : SAL_BINDEC_PATTERN_BAYER;
    for (const SAL_FeatureEnum* p :
         {&d.BinningHorizontalPattern, &d.BinningVerticalPattern, &d.DecimationHorizontalPattern,
          &d.DecimationVerticalPattern}) {
      EXPECT_EQ(p->value, pattern) << label;
      EXPECT_EQ(Codes(*p), Ints{pattern}) << label;
    }
    EXPECT_EQ(Codes(d.BinningHorizontalMode), Ints{0}) << label;
    EXPECT_EQ(Codes(d.BinningVerticalMode), Ints{0}) << label;
    // Two flags pick one of four lists: the colour filter decides between the mono and colour
    // pair, and extended_formats decides whether the six own codes follow the standard ones.
    const Ints& formats = m.mono ? (m.extended_formats ? kExtendedMonoFormats : kMonoFormats)
                                 : (m.extended_formats ? kExtendedColourFormats : kColourFormats);
    EXPECT_EQ(Codes(d.PixelFormat), formats) << label;
    EXPECT_EQ(d.PixelFormat.value, m.mono ? SAL_PFNC_Mono8 : SAL_PFNC_BayerBG8) << label;

    for (const std::string& name : kDualAdcFeatures) {
      // Checks the flag in both directions, so a model without the unit fails if even one of the
      // six features appears.
      EXPECT_EQ(Available(d, name), m.dual_adc ? 1 : 0) << name << " " << label;
    }
    // The ranges are compared only where the features exist; what an unavailable one holds is
    // covered for the threshold in EdgeCases.
    if (m.dual_adc) {
      EXPECT_EQ(d.DualADCMode.value, SAL_DUAL_ADC_OFF) << label;
      EXPECT_EQ(Codes(d.DualADCMode),
                (Ints{SAL_DUAL_ADC_COMBINED, SAL_DUAL_ADC_NON_COMBINED, SAL_DUAL_ADC_OFF}))
          << label;
      EXPECT_EQ(Range(d.DualADCGainRatio), (std::vector<float>{0.0f, 0.0f, 24.0f})) << label;
      EXPECT_EQ(Range(d.DualADCThreshold), (Ints{50, 0, 100, 1})) << label;
      EXPECT_EQ(Range(d.CompressionRegionSelector), (Ints{1, 1, 2, 1})) << label;
      EXPECT_EQ(Range(d.CompressionRegionStart), (std::vector<float>{0.0f, 0.0f, 50.0f})) << label;
      EXPECT_EQ(Range(d.CompressionRegionGain), (std::vector<float>{0.0f, -90.0f, 0.0f})) << label;
      for (const SAL_FeatureRangeF32* f :
           {&d.DualADCGainRatio, &d.CompressionRegionStart, &d.CompressionRegionGain}) {
        EXPECT_EQ(f->inc, 1u) << label;
      }
    }
    // The dual-trigger exposure on every model but 1373.
    EXPECT_EQ(d.ExposureTimeSelector.available, m.id == 1373 ? 0 : 1) << label;
    EXPECT_EQ(d.DualTriggerExposureZoneDividerPosition.available, m.id == 1373 ? 0 : 1) << label;
    // Model 1373 has no selector list, so its codes are not compared here.
    if (m.id != 1373) {
      EXPECT_EQ(d.ExposureTimeSelector.value, SAL_EXPOSURE_TIME_COMMON) << label;
      EXPECT_EQ(Codes(d.ExposureTimeSelector),
                (Ints{SAL_EXPOSURE_TIME_COMMON, SAL_EXPOSURE_TIME_ZONE1, SAL_EXPOSURE_TIME_ZONE2}))
          << label;
    }
  }
  // A row lost from the table would merely shorten the loop above, so the size is checked too: 30
  // rows here and 8 in the IMX42x table make the 38 fills.
  EXPECT_EQ(std::size(kImx5xxModels), 30u);
}

// The line, trigger, timestamp and processing lists follow the handler file
// of the model's select; the IMX42x line has the profile of the IMX542
// handlers' board without its processing selectors.
TEST_F(Imx5xxImx42xDefinitions, ProfilesOfTheTwoBoards) {
  for (const Built* b : Fills()) {
    const SAL_CameraDefinition& d = b->def();
    const std::string label = b->Label();
    // The group's handler file decides the profile, not the sensor type. The IMX42x groups
    // therefore take the second branch together with the IMX542 handlers' models.
    const bool x4g3 = std::strcmp(b->group->sensor_file, "SAL_IMX53x_X4G3_FF_Handlers") == 0;
    if (x4g3) {
      EXPECT_EQ(d.TriggerSource.value, 10u) << label;
      EXPECT_EQ(Codes(d.TriggerSource), (Ints{10, 11, 12, 5, 6, 7, 8, 9, 0})) << label;
      EXPECT_EQ(d.TriggerActivation.value, SAL_TRIGGER_FALLING_EDGE) << label;
      EXPECT_EQ(Codes(d.TriggerActivation), (Ints{1, 3, 4, 5, 0})) << label;
      EXPECT_EQ(Codes(d.LineSelector), (Ints{0, 9, 10, 11, 1, 2, 3, 4, 5, 6, 7, 8})) << label;
      EXPECT_EQ(d.LineSource.value, SAL_LINE_SOURCE_EXPOSURE_ACTIVE) << label;
      EXPECT_EQ(Codes(d.LineSource),
                (Ints{4, 8, 2, 16, 20, 21, 22, 23, 24, 25, 26, 27, 0, 100, 101, 102, 103}))
          << label;
      EXPECT_EQ(Codes(d.TimestampResetSource), (Ints{0, 20, 22, 37, 38, 39, 32, 33, 36, 19, 17}))
          << label;
      EXPECT_EQ(d.DPParamSelector.value, SAL_DP_PARAM_FRAME_BUFFER_MODE) << label;
      EXPECT_EQ(Codes(d.DPParamSelector), (Ints{6, 7})) << label;
      EXPECT_EQ(Codes(d.DPUnitSelector), Ints{SAL_DP_UNIT_LOGIC}) << label;
      EXPECT_EQ(Codes(d.DPProcSelector), Ints{SAL_DP_PROC_FRAME_BUFFER}) << label;
      EXPECT_EQ(d.RegionSelector.value, 0u) << label;
      EXPECT_EQ(Codes(d.RegionSelector),
                (Ints{0, 1, 10, 11, 12, 13, 14, 15, 2, 3, 4, 5, 6, 7, 8, 9}))
          << label;
      EXPECT_EQ(d.RegionsGeometry.value, SAL_REGIONS_COLUMNS) << label;
      EXPECT_EQ(Codes(d.RegionsGeometry), (Ints{2, 1, 0})) << label;
      EXPECT_EQ(d.ProbeSelector.value, SAL_PROBE_VCC_ADJ1_CURRENT) << label;
      EXPECT_EQ(Codes(d.ProbeSelector), (Ints{4, 2, 0, 6, 5, 3, 1, 7, 11, 10, 8, 9})) << label;
    } else {
      // The default source has to be in the list that goes with it: 5 here, 10 on the other board.
      // A definition that mixed the two profiles would fail on the value as well as on the list.
      EXPECT_EQ(d.TriggerSource.value, 5u) << label;
      EXPECT_EQ(Codes(d.TriggerSource), (Ints{5, 7, 8, 0})) << label;
      EXPECT_EQ(d.TriggerActivation.value, 2u) << label;
      EXPECT_EQ(Codes(d.TriggerActivation), (Ints{2, 1, 3, 4, 5, 0})) << label;
      EXPECT_EQ(Codes(d.LineSelector), (Ints{0, 1, 2, 3, 4, 5, 6, 7})) << label;
      EXPECT_EQ(d.LineSource.value, SAL_LINE_SOURCE_BLINK) << label;
      EXPECT_EQ(Codes(d.LineSource),
                (Ints{11, 4, 8, 2, 20, 21, 22, 23, 24, 25, 26, 27, 0, 1, 14, 13, 15, 12}))
          << label;
      EXPECT_EQ(Codes(d.TimestampResetSource), (Ints{0, 20, 22, 32, 34, 35, 19, 17})) << label;
      EXPECT_EQ(d.DPParamSelector.value, SAL_DP_PARAM_FRAME_BUFFER_SIZE) << label;
      EXPECT_EQ(Codes(d.DPParamSelector), (Ints{7, 0})) << label;
      // The five features from here on are absent on this profile, so only their flags are
      // checked; the X4G3 branch compares their lists.
      EXPECT_EQ(d.DPUnitSelector.available, 0) << label;
      EXPECT_EQ(d.DPProcSelector.available, 0) << label;
      EXPECT_EQ(d.RegionSelector.available, 0) << label;
      EXPECT_EQ(d.RegionsGeometry.available, 0) << label;
      EXPECT_EQ(d.ProbeSelector.available, 0) << label;
    }
    // Both boards start at 0 although their lists differ, so these two stand outside the branches.
    EXPECT_EQ(d.LineSelector.value, 0u) << label;
    EXPECT_EQ(d.TimestampResetSource.value, 0u) << label;
    // Available only on the X4G3 board.
    for (const std::string name : {"RegionMode", "HeightTotal", "WidthTotal", "ProbeValue"}) {
      EXPECT_EQ(Available(d, name), x4g3 ? 1 : 0) << name << " " << label;
    }
  }
}

// Fills that write the same values, computed over the built records: the
// thirty fills form sixteen definitions that differ in more than the name.
TEST_F(Imx5xxImx42xDefinitions, Imx5xxFillsEqualApartFromTheirNames) {
  // Each inner list holds the ids of models with equal definitions. A new model is compared only
  // with the first id of a class, which is enough because equality apart from the name carries
  // over to the other members.
  std::vector<std::vector<uint32_t>> classes;
  for (const Imx5xxModel& m : kImx5xxModels) {
    bool placed = false;
    for (auto& members : classes) {
      Names diff = DifferingMembers(Def(members.front()), Def(m.id));
      // The name has to differ for every pair compared, even between models of different classes.
      // Only after that check is it erased, so that an empty rest means equal in everything else.
      EXPECT_EQ(diff.count("DeviceModelName"), 1u) << members.front() << " and " << m.id;
      diff.erase("DeviceModelName");
      if (diff.empty()) {
        members.push_back(m.id);
        placed = true;
        // A model belongs to one class, so the search ends at the first match.
        break;
      }
    }
    // Opens a class when no existing one matches. The first row always does, since the list is
    // still empty.
    if (!placed) classes.push_back({m.id});
  }
  // Leaves out the classes of one. Six classes of three and two of two cover 22 models; the
  // remaining eight, 1373, 1555 and the six models of types 63 to 65, stand alone, which gives the
  // 16 classes.
  std::set<std::vector<uint32_t>> shared;
  for (const auto& members : classes) {
    if (members.size() > 1) shared.insert(members);
  }
  EXPECT_EQ(classes.size(), 16u);
  EXPECT_EQ(shared, (std::set<std::vector<uint32_t>>{{1766, 1772, 1778},
                                                     {1771, 1777, 1782},
                                                     {1767, 1773, 1779},
                                                     {1768, 1774, 1780},
                                                     {1769, 1775, 1781},
                                                     {1770, 1776, 1783},
                                                     {1857, 1863},
                                                     {1858, 1864}}));
  // The rows of one such class differ only in their select, except that
  // 1857 and 1858 sit on a 32 MiB flash and 1863 and 1864 on a 64 MiB one.
  EXPECT_EQ(FindCameraDeviceDefinition(1857)->flash_model, CAMERA_FLASH_32M_64K);
  EXPECT_EQ(FindCameraDeviceDefinition(1858)->flash_model, CAMERA_FLASH_32M_64K);
  EXPECT_EQ(FindCameraDeviceDefinition(1863)->flash_model, CAMERA_FLASH_64M_256K);
  EXPECT_EQ(FindCameraDeviceDefinition(1864)->flash_model, CAMERA_FLASH_64M_256K);
}

TEST_F(Imx5xxImx42xDefinitions, Model1986GetsTheDefinitionOf1774NameIncluded) {
  EXPECT_EQ(FindCameraDeviceDefinition(1986)->FillSalHandlers,
            FindCameraDeviceDefinition(1774)->FillSalHandlers);
  EXPECT_EQ(SAL_DefinitionIdForModel(1986), 1774u);
  // Compares the complete record, so the shared definition includes the name: model 1986 reports
  // the model name of 1774, and software cannot tell the two apart by that text.
  EXPECT_EQ(std::memcmp(&Def(1986), &Def(1774), sizeof(SAL_CameraDefinition)), 0);
  EXPECT_STREQ(Def(1986).DeviceModelName.text, Def(1774).DeviceModelName.text);
  EXPECT_EQ(Ctx(1986)->handlers.FillSalHandlers, Ctx(1774)->handlers.FillSalHandlers);
  // 1774 and its neighbours of the same values keep names of their own.
  EXPECT_STRNE(Def(1774).DeviceModelName.text, Def(1768).DeviceModelName.text);
  EXPECT_STRNE(Def(1774).DeviceModelName.text, Def(1780).DeviceModelName.text);
}

// ---------------------------------------------------------------------------
// The IMX42x line.

TEST_F(Imx5xxImx42xDefinitions, Imx42xSizesAndBinningBySensor) {
  for (const Imx42xModel& m : kImx42xModels) {
    // Looks up the sizes by sensor type. The result is dereferenced at once, which relies on each
    // type in kImx42xModels having a row in kImx42xSensors.
    const Imx42xSensor& s =
        *std::find_if(std::begin(kImx42xSensors), std::end(kImx42xSensors),
                      [&](const Imx42xSensor& x) { return x.sensor_type == m.sensor_type; });
    const SAL_CameraDefinition& d = Def(m.id);
    const std::string label = "model " + std::to_string(m.id);
    // The width runs from 8 in steps of 8 on all four sensors, so only the height needs a column
    // for its step. The sensor size and the image size share these expectations.
    const Ints width = {s.width, 8, s.width, 8};
    const Ints height = {s.height, s.height_min_inc, s.height, s.height_min_inc};
    EXPECT_EQ(Range(d.SensorWidth), width) << label;
    EXPECT_EQ(Range(d.Width), width) << label;
    EXPECT_EQ(Range(d.SensorHeight), height) << label;
    EXPECT_EQ(Range(d.Height), height) << label;
    EXPECT_EQ(Range(d.WidthMax), (Ints{s.width, s.width, s.width, 8})) << label;
    EXPECT_EQ(Range(d.HeightMax), (Ints{s.height, s.height, s.height, s.height_min_inc})) << label;
    EXPECT_EQ(Range(d.OffsetX), (Ints{0, 0, s.offset_x_max, 8})) << label;
    EXPECT_EQ(Range(d.OffsetY), (Ints{0, 0, s.offset_y_max, s.height_min_inc})) << label;
    EXPECT_EQ(s.offset_x_max, s.width - 8) << label;
    // The height less one step, so the largest offset leaves room for the smallest height: 624 -
    // 16 = 608 for type 56.
    EXPECT_EQ(s.offset_y_max, s.height - s.height_min_inc) << label;
    EXPECT_EQ(Range(d.DecimationHorizontal), (Ints{1, 1, s.decimation_max, 1})) << label;
    EXPECT_EQ(Range(d.DecimationVertical), (Ints{1, 1, s.decimation_max, 1})) << label;
    // The sensor's maximum counts only for the mono model. For type 53 that means 2 on model 1384
    // and 1 on model 1378.
    const uint32_t binning_max = m.mono ? s.mono_binning_max : 1;
    EXPECT_EQ(Range(d.BinningHorizontal), (Ints{1, 1, binning_max, 1})) << label;
    EXPECT_EQ(Range(d.BinningVertical), (Ints{1, 1, binning_max, 1})) << label;
    for (const SAL_FeatureEnum* mode : {&d.BinningHorizontalMode, &d.BinningVerticalMode}) {
      // Where the sensor has no binning modes, the flag has to be 0 and the value and list are not
      // looked at.
      EXPECT_EQ(mode->available, s.binning_modes ? 1 : 0) << label;
      if (s.binning_modes) {
        EXPECT_EQ(mode->value, SAL_BINNING_MODE_SUM) << label;
        EXPECT_EQ(Codes(*mode), Ints{SAL_BINNING_MODE_SUM}) << label;
      }
    }
    EXPECT_EQ(d.PixelColorFilter.value, m.mono ? SAL_PCF_NONE : SAL_PCF_BGGR) << label;
    EXPECT_EQ(Codes(d.PixelFormat), m.mono ? kMonoFormats : kColourFormats) << label;
    EXPECT_EQ(d.PixelFormat.value, m.mono ? SAL_PFNC_Mono8 : SAL_PFNC_BayerBG8) << label;
    const uint32_t pattern = m.mono ? SAL_BINDEC_PATTERN_MONO : SAL_BINDEC_PATTERN_BAYER;
    for (const SAL_FeatureEnum* p :
         {&d.BinningHorizontalPattern, &d.BinningVerticalPattern, &d.DecimationHorizontalPattern,
          &d.DecimationVerticalPattern}) {
      EXPECT_EQ(Codes(*p), Ints{pattern}) << label;
    }
  }
}

// Each pair of one sensor, computed over the records.
TEST_F(Imx5xxImx42xDefinitions, Imx42xPairsDifferOnlyInTheirColourMembers) {
  const std::map<uint32_t, uint32_t> pairs = {
      {1378, 1384}, {1407, 1411}, {1415, 1419}, {1423, 1427}};
  for (const auto& [colour, mono] : pairs) {
    // Starts with the members that differ in every pair, then adds the four pattern members and,
    // where it applies, the binning range. The comparison is with the exact set, so an unexpected
    // difference fails just like a missing one.
    Names expected = {"DeviceModelName", "PixelFormat", "PixelColorFilter"};
    expected.insert(kPatterns.begin(), kPatterns.end());
    // The binning range tells them apart only where the mono model bins.
    if (Def(mono).BinningHorizontal.max != 1) {
      expected.insert({"BinningHorizontal", "BinningVertical"});
    }
    EXPECT_EQ(DifferingMembers(Def(colour), Def(mono)), expected) << colour << " and " << mono;
  }
  // Types 53 and 54 bin, 55 and 56 do not.
  EXPECT_EQ(Def(1384).BinningHorizontal.max, 2u);
  EXPECT_EQ(Def(1411).BinningVertical.max, 2u);
  EXPECT_EQ(Def(1419).BinningHorizontal.max, 1u);
  EXPECT_EQ(Def(1427).BinningVertical.max, 1u);
}

// ---------------------------------------------------------------------------
// The edge cases of both lines.

TEST_F(Imx5xxImx42xDefinitions, EdgeCases) {
  using Check = std::function<void(const SAL_CameraDefinition&, const std::string&)>;
  struct Case {
    const char* what;
    std::vector<uint32_t> models;  // empty: every model of both lines
    // Receives the definition and a label made of the case's text and the model id, so a failure
    // tells which edge case broke on which model.
    Check check;
  };
  const std::vector<uint32_t> single_adc = {1624, 1628, 1632, 1636, 1640, 1644};
  std::vector<uint32_t> dual_adc;
  // Derived from the table instead of being written out; the size is checked against 24 at the
  // end, as the derived list could otherwise change without notice.
  for (const Imx5xxModel& m : kImx5xxModels) {
    if (m.dual_adc) dual_adc.push_back(m.id);
  }
  std::vector<uint32_t> imx5xx_but_1373;
  for (const Imx5xxModel& m : kImx5xxModels) {
    if (m.id != 1373) imx5xx_but_1373.push_back(m.id);
  }
  const std::vector<uint32_t> x4g3 = {1555, 1857, 1858, 1863, 1864};
  const std::vector<uint32_t> imx5xx_colour = {1624, 1632, 1640, 1767, 1769, 1771, 1773,
                                               1775, 1777, 1779, 1781, 1782, 1857, 1863};
  // Each case checks one deviation on its models. Several come in opposite pairs, such as the
  // models without the dual-ADC features and those with them, so that both sides of the rule are
  // held.
  const Case cases[] = {
      {"types 63 to 65 without the six dual-ADC and compression features", single_adc,
       [](const SAL_CameraDefinition& d, const std::string& label) {
         for (const std::string& name : kDualAdcFeatures) {
           EXPECT_EQ(Available(d, name), 0) << name << " " << label;
         }
         // Where the feature is missing, its numbers stay 0; the threshold of 50 belongs to the
         // models that have it.
         EXPECT_EQ(Range(d.DualADCThreshold), (Ints{0, 0, 0, 0})) << label;
       }},
      {"every other IMX5xx model with them, DualADCMode 0 and threshold 50", dual_adc,
       [](const SAL_CameraDefinition& d, const std::string& label) {
         for (const std::string& name : kDualAdcFeatures) {
           EXPECT_EQ(Available(d, name), 1) << name << " " << label;
         }
         EXPECT_EQ(d.DualADCMode.value, 0u) << label;
         EXPECT_EQ(d.DualADCThreshold.value, 50u) << label;
       }},
      {"1373 without ExposureTimeSelector and the zone divider",
       {1373},
       [](const SAL_CameraDefinition& d, const std::string& label) {
         EXPECT_EQ(d.ExposureTimeSelector.available, 0) << label;
         // An unavailable enumeration has no list, so code that reads the list has to look at the
         // flag or the pointer first.
         EXPECT_EQ(d.ExposureTimeSelector.list, nullptr) << label;
         EXPECT_EQ(d.DualTriggerExposureZoneDividerPosition.available, 0) << label;
       }},
      {"every other IMX5xx model with both", imx5xx_but_1373,
       [](const SAL_CameraDefinition& d, const std::string& label) {
         EXPECT_EQ(Codes(d.ExposureTimeSelector), (Ints{0, 3, 4})) << label;
         EXPECT_EQ(d.DualTriggerExposureZoneDividerPosition.available, 1) << label;
       }},
      {"1373 OffsetY max 2840 with increment 16, not 2832 as type 67",
       {1373},
       [](const SAL_CameraDefinition& d, const std::string& label) {
         EXPECT_EQ(Range(d.OffsetY), (Ints{0, 0, 2840, 16})) << label;
         // 2840 = 177 * 16 + 8, so the maximum is not itself a step of 16; the last multiple below
         // it is 2832, the maximum that the type 67 models state. The check keeps the value from
         // being rounded.
         EXPECT_NE(d.OffsetY.max % d.OffsetY.inc, 0u) << label;
       }},
      {"X4G3: SensorWidth increment 8 against Width and WidthMax 16", x4g3,
       [](const SAL_CameraDefinition& d, const std::string& label) {
         EXPECT_EQ(d.SensorWidth.inc, 8u) << label;
         EXPECT_EQ(d.Width.inc, 16u) << label;
         EXPECT_EQ(d.WidthMax.inc, 16u) << label;
         // Only the increments differ between sensor width and image width; both start at the same
         // minimum.
         EXPECT_EQ(d.SensorWidth.min, d.Width.min) << label;
       }},
      {"X4G3: OffsetX max off its increment 32", x4g3,
       [](const SAL_CameraDefinition& d, const std::string& label) {
         EXPECT_EQ(d.OffsetX.inc, 32u) << label;
         EXPECT_EQ(d.OffsetX.max, d.Width.max - 8) << label;
         // 5320 leaves 8 and 4504 leaves 24 when divided by 32. The OffsetY maxima 4600 and 4504
         // both leave 8 when divided by 16. Code that walks the offsets in steps therefore does
         // not land on the maximum.
         EXPECT_NE(d.OffsetX.max % 32, 0u) << label;
         EXPECT_NE(d.OffsetY.max % 16, 0u) << label;
       }},
      {"IMX5xx colour: binning 1 and patterns 2, decimation still 2", imx5xx_colour,
       [](const SAL_CameraDefinition& d, const std::string& label) {
         EXPECT_EQ(d.BinningHorizontal.max, 1u) << label;
         EXPECT_EQ(d.BinningVertical.max, 1u) << label;
         EXPECT_EQ(Codes(d.BinningVerticalPattern), Ints{2}) << label;
         EXPECT_EQ(Codes(d.DecimationHorizontalPattern), Ints{2}) << label;
         // Keeps binning and decimation apart: a colour model cannot bin but can still decimate by
         // 2.
         EXPECT_EQ(d.DecimationHorizontal.max, 2u) << label;
         EXPECT_EQ(d.DecimationVertical.max, 2u) << label;
       }},
      {"1384 (mono IMX420): binning 2, pattern 1, Mono8, decimation 2",
       {1384},
       [](const SAL_CameraDefinition& d, const std::string& label) {
         EXPECT_EQ(Range(d.BinningHorizontal), (Ints{1, 1, 2, 1})) << label;
         EXPECT_EQ(Range(d.BinningVertical), (Ints{1, 1, 2, 1})) << label;
         EXPECT_EQ(Codes(d.BinningHorizontalPattern), Ints{1}) << label;
         EXPECT_EQ(d.PixelFormat.value, SAL_PFNC_Mono8) << label;
         EXPECT_EQ(d.DecimationHorizontal.max, 2u) << label;
         EXPECT_EQ(d.DecimationVertical.max, 2u) << label;
       }},
      {"1378 (colour IMX420): binning 1, pattern 2, BayerBG8, decimation 2",
       {1378},
       [](const SAL_CameraDefinition& d, const std::string& label) {
         EXPECT_EQ(Range(d.BinningHorizontal), (Ints{1, 1, 1, 1})) << label;
         EXPECT_EQ(Codes(d.BinningVerticalPattern), Ints{2}) << label;
         EXPECT_EQ(d.PixelFormat.value, SAL_PFNC_BayerBG8) << label;
         EXPECT_EQ(d.DecimationHorizontal.max, 2u) << label;
         EXPECT_EQ(d.DecimationVertical.max, 2u) << label;
       }},
      {"1419 (mono IMX425): binning and decimation 1, Height 16, no binning modes",
       {1419},
       [](const SAL_CameraDefinition& d, const std::string& label) {
         EXPECT_EQ(d.BinningHorizontal.max, 1u) << label;
         EXPECT_EQ(d.BinningVertical.max, 1u) << label;
         EXPECT_EQ(d.DecimationHorizontal.max, 1u) << label;
         EXPECT_EQ(d.Height.min, 16u) << label;
         EXPECT_EQ(d.Height.inc, 16u) << label;
         EXPECT_EQ(d.OffsetY.inc, 16u) << label;
         EXPECT_EQ(d.BinningHorizontalMode.available, 0) << label;
         EXPECT_EQ(d.BinningVerticalMode.available, 0) << label;
         // The list pointer is null as well, in contrast to models 1384 and 1378, whose binning
         // modes list one code.
         EXPECT_EQ(d.BinningHorizontalMode.list, nullptr) << label;
       }},
      {"1427: Width 816, Height 624, OffsetX max 808, OffsetY max 608",
       {1427},
       [](const SAL_CameraDefinition& d, const std::string& label) {
         EXPECT_EQ(d.Width.value, 816u) << label;
         EXPECT_EQ(d.Height.value, 624u) << label;
         EXPECT_EQ(d.OffsetX.max, 808u) << label;
         EXPECT_EQ(d.OffsetY.max, 608u) << label;
       }},
      {"AcquisitionFrameCount max with all 32 bits set",
       {},
       [](const SAL_CameraDefinition& d, const std::string& label) {
         EXPECT_EQ(d.AcquisitionFrameCount.max, 0xFFFFFFFFu) << label;
         EXPECT_EQ(d.AcquisitionFrameCount.min, 0u) << label;
       }},
      {"DeviceClockFrequency 75 MHz as value, min and max",
       {},
       [](const SAL_CameraDefinition& d, const std::string& label) {
         EXPECT_EQ(Range(d.DeviceClockFrequency),
                   (std::vector<float>{75000000.0f, 75000000.0f, 75000000.0f}))
             << label;
       }},
  };
  size_t checked = 0;
  for (const Case& c : cases) {
    // A copy, because an empty list is filled in below and the case table is const.
    std::vector<uint32_t> models = c.models;
    // An empty list stands for all 39 built models, 1986 included, and not for none. That is why
    // the total is checked after the loops.
    if (models.empty()) {
      for (const Built& b : built_) models.push_back(b.model_id);
    }
    for (uint32_t id : models) {
      c.check(Def(id), std::string(c.what) + ": model " + std::to_string(id));
      ++checked;
    }
  }
  EXPECT_EQ(dual_adc.size(), 24u);
  // One number per case in the order of the table, 167 in all. It catches a list that became
  // empty, which would run on 39 models instead of none, and a case that was added or dropped
  // without updating the sum.
  EXPECT_EQ(checked, 6u + 24u + 1u + 29u + 1u + 5u + 5u + 14u + 1u + 1u + 1u + 1u + 39u + 39u);
}

// ---------------------------------------------------------------------------
// The definitions through the default handlers. The option lists are
// checked on the default fill and the definition alone: the common fills of
// a select put handlers of their own, which reach the camera, into some of
// these slots.

TEST_F(Imx5xxImx42xDefinitions, TLParamsLockedIsSettableOnlyAtZero) {
  for (const Built& b : built_) {
    SAL_Context* ctx = b.ctx.get();
    // Starts at a value the feature cannot have, so the check below fails if the getter reports
    // success without writing.
    uint32_t value = 7;
    EXPECT_EQ(ctx->handlers.GetTLParamsLocked(ctx, &value), GC_ERR_SUCCESS) << b.Label();
    EXPECT_EQ(value, 0u) << b.Label();
    EXPECT_EQ(ctx->handlers.IsTLParamsLocked_Settable(ctx, 0), GC_ERR_SUCCESS) << b.Label();
    // A maximum of 0 has to act as a real limit here. A handler that took it for no limit would
    // accept these values, and so would one that looked only at the lowest bits for the last
    // three.
    for (uint32_t refused : {1u, 2u, 0x80000000u, 0xFFFFFFFFu}) {
      EXPECT_EQ(ctx->handlers.IsTLParamsLocked_Settable(ctx, refused), GC_ERR_INVALID_VALUE)
          << b.Label() << " " << refused;
    }
  }
}

TEST_F(Imx5xxImx42xDefinitions, EveryThirtyTwoBitFrameCountIsAccepted) {
  for (const Built& b : built_) {
    SAL_Context* ctx = b.ctx.get();
    // The values around 0x80000000 matter: read as a signed number, everything from there up is
    // negative and would fall below the minimum of 0.
    for (uint32_t count : {0u, 1u, 2u, 1000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
      EXPECT_EQ(ctx->handlers.IsAcquisitionFrameCount_Settable(ctx, count), GC_ERR_SUCCESS)
          << b.Label() << " " << count;
    }
    // Starts at 0 so that the expected maximum has to come from the handler.
    uint32_t max = 0;
    EXPECT_EQ(ctx->handlers.GetAcquisitionFrameCount_Max(ctx, &max), GC_ERR_SUCCESS);
    EXPECT_EQ(max, 0xFFFFFFFFu) << b.Label();
    // The burst count keeps its own limit.
    EXPECT_EQ(ctx->handlers.IsAcquisitionBurstFrameCount_Settable(ctx, 0x80000000u),
              GC_ERR_INVALID_VALUE)
        << b.Label();
  }
}

TEST_F(Imx5xxImx42xDefinitions, EnumerationCodesOutsideTheirTablesAreRefused) {
  size_t checked = 0;
  for (const Built* b : Fills()) {
    SAL_Context* ctx = DefinitionOnly(b->model_id);
    for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
      // Takes only enumerations that have a check of their own; rows of other kinds and those
      // without the operation have nothing to call.
      if (row.kind != SAL_KIND_ENUM || !(row.operations & SAL_OP_IS_SETTABLE)) continue;
      // Connects the descriptor's name with the member of the definition, which supplies the codes
      // that the handler should accept.
      const SAL_FeatureEnum* f = EnumMember(ctx->definition, row.name);
      ASSERT_NE(f, nullptr) << row.name;
      const Ints codes = Codes(*f);
      for (uint32_t code : codes) {
        EXPECT_EQ(sal_test::CallSettable(*ctx, row, code), GC_ERR_SUCCESS)
            << row.name << " " << code << " " << b->Label();
      }
      // Codes next to the listed ones that the table does not hold.
      std::set<uint32_t> outside = {0xFFFFFFFFu};
      for (uint32_t code : codes) {
        outside.insert(code + 1);
        // Skips 0, whose predecessor would wrap around to 0xFFFFFFFF.
        if (code > 0) outside.insert(code - 1);
      }
      // Runs after all neighbours are in, because a neighbour of one code may itself be listed.
      // For the trigger selector with 2, 1, 4 and 0, the neighbours are 0, 1, 2, 3 and 5; taking
      // out the listed ones leaves 3 and 5, plus 0xFFFFFFFF.
      for (uint32_t code : codes) outside.erase(code);
      // Code 0 is added for a feature that is not available: it is the value a zeroed record
      // shows, and it must not pass as a valid choice.
      if (f->available == 0) outside.insert(0);
      for (uint32_t code : outside) {
        EXPECT_EQ(sal_test::CallSettable(*ctx, row, code), KVGC_ERR_PARAM_NOT_SETTABLE)
            << row.name << " " << code << " " << b->Label();
        ++checked;
      }
    }
  }
  // Guards against loops that pass because they did nothing: the refused codes have to come to
  // more than 30 per fill on average.
  EXPECT_GT(checked, 38u * 30u);
  // Spelled out: a pixel format of another depth, the frame-burst-active
  // trigger, a line the board does not have, the dual-ADC mode of a model
  // without the unit.
  SAL_Context* imx487 = DefinitionOnly(1373);
  SAL_Context* imx545_mono = DefinitionOnly(1628);
  SAL_Context* imx42x = DefinitionOnly(1384);
  SAL_Context* x4g3 = DefinitionOnly(1555);
  SAL_Context* single_adc = DefinitionOnly(1624);
  SAL_Context* dual_adc = DefinitionOnly(1766);
  EXPECT_EQ(imx487->handlers.IsPixelFormat_Settable(imx487, SAL_PFNC_Mono14),
            KVGC_ERR_PARAM_NOT_SETTABLE);
  // The same packed own code is accepted on a model with extended formats and refused below on
  // 1628, which has the six standard ones only.
  EXPECT_EQ(imx487->handlers.IsPixelFormat_Settable(imx487, 0x8141000C), GC_ERR_SUCCESS);
  EXPECT_EQ(imx545_mono->handlers.IsPixelFormat_Settable(imx545_mono, 0x8141000C),
            KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(imx42x->handlers.IsTriggerSelector_Settable(imx42x, 3), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(imx42x->handlers.IsLineSelector_Settable(imx42x, 9), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(x4g3->handlers.IsLineSelector_Settable(x4g3, 9), GC_ERR_SUCCESS);
  // Code 0 is a listed mode on the dual-ADC model below; here it is refused because the feature
  // itself is missing.
  EXPECT_EQ(single_adc->handlers.IsDualADCMode_Settable(single_adc, 0),
            KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(dual_adc->handlers.IsDualADCMode_Settable(dual_adc, 0), GC_ERR_SUCCESS);
}

TEST_F(Imx5xxImx42xDefinitions, AOneCodeTableSetterAcceptsItsCodeAndChangesNothing) {
  // Collects what the loop finds, so that the sets at the end show which features went through a
  // one-code setter, not merely that each call succeeded.
  std::map<uint32_t, Names> one_code;  // model -> features set through a one-code table
  for (const Built* b : Fills()) {
    SAL_Context* ctx = DefinitionOnly(b->model_id);
    for (const SAL_FeatureDescriptor& row : SAL_FeatureDescriptors) {
      if (row.kind != SAL_KIND_ENUM || !(row.operations & SAL_OP_SET)) continue;
      const SAL_FeatureEnum* f = EnumMember(ctx->definition, row.name);
      ASSERT_NE(f, nullptr) << row.name;
      // Fetches the setter from the context's handler table by the descriptor's slot, so the test
      // calls what a user of the table would call.
      const auto set = sal_test::SlotAs<SAL_SetU32Fn>(*ctx, sal_test::SlotOf(row, SAL_OP_SET));
      // Three cases part here: unavailable features are skipped, available ones with several codes
      // have to answer that setting is not implemented, and those with exactly one code go on to
      // the checks below.
      if (f->available == 0 || f->count != 1) {
        // Any other default setter is not implemented.
        if (f->available != 0) {
          EXPECT_EQ(set(ctx, f->value), GC_ERR_NOT_IMPLEMENTED) << row.name << " " << b->Label();
        }
        continue;
      }
      one_code[b->model_id].insert(row.name);
      // Taken before both calls: neither the accepted code nor the refused one may leave a trace
      // in the record.
      const SAL_CameraDefinition before = ctx->definition;
      EXPECT_EQ(set(ctx, f->list[0]), GC_ERR_SUCCESS) << row.name << " " << b->Label();
      // With a single listed code, the next number is certain to be outside the table.
      EXPECT_EQ(set(ctx, f->list[0] + 1), KVGC_ERR_PARAM_NOT_SETTABLE)
          << row.name << " " << b->Label();
      EXPECT_EQ(std::memcmp(&before, &ctx->definition, sizeof(SAL_CameraDefinition)), 0)
          << row.name << " " << b->Label();
    }
  }
  // The one-code features that all checked models share. The binning modes come on top where the
  // sensor has them, and the two processing selectors on the X4G3 board.
  const Names usual = {"DeviceFirmwareVersionSelector",
                       "BinningSelector",
                       "DecimationSelector",
                       "SensorShutterMode",
                       "BinningHorizontalPattern",
                       "BinningVerticalPattern",
                       "DecimationHorizontalPattern",
                       "DecimationVerticalPattern",
                       "AcquisitionMode",
                       "AcquisitionStatusSelector"};
  Names with_modes = usual;
  with_modes.insert({"BinningHorizontalMode", "BinningVerticalMode"});
  Names x4g3 = with_modes;
  x4g3.insert({"DPUnitSelector", "DPProcSelector"});
  EXPECT_EQ(one_code[1373], with_modes);
  EXPECT_EQ(one_code[1624], with_modes);
  EXPECT_EQ(one_code[1555], x4g3);
  EXPECT_EQ(one_code[1863], x4g3);
  EXPECT_EQ(one_code[1384], with_modes);
  // Model 1419 has sensor type 55, which offers no binning modes, so its set stays without the two
  // that 1384 has. The comparison is exact, so an extra one-code feature fails too.
  EXPECT_EQ(one_code[1419], usual);
}

TEST_F(Imx5xxImx42xDefinitions, FloatRangesHaveNoIncrement) {
  for (const Built* b : Fills()) {
    SAL_Context* ctx = b->ctx.get();
    // The records hold 1 as increment, but the check must not apply it: 9.5 and 1000.25 lie
    // between whole steps from the minimum of 9 and are still accepted. The first and last values
    // are the limits themselves.
    for (float accepted : {9.0f, 9.5f, 1000.25f, 30000000.0f}) {
      EXPECT_EQ(ctx->handlers.IsExposureTime_Settable(ctx, accepted), GC_ERR_SUCCESS)
          << accepted << " " << b->Label();
    }
    // 30000002 is the next float above 30000000, since single-precision numbers of this size are 2
    // apart. Writing 30000001 would round back to a representable neighbour and might test the
    // limit itself.
    for (float refused : {8.99f, 30000002.0f}) {
      EXPECT_EQ(ctx->handlers.IsExposureTime_Settable(ctx, refused), GC_ERR_INVALID_VALUE)
          << refused << " " << b->Label();
    }
    // The limit and the argument are the same single-precision number, so the minimum itself
    // passes.
    EXPECT_EQ(ctx->handlers.IsAcquisitionFrameRate_Settable(ctx, 0.1f), GC_ERR_SUCCESS);
    EXPECT_EQ(ctx->handlers.IsAcquisitionFrameRate_Settable(ctx, 0.09f), GC_ERR_INVALID_VALUE);
  }
}

// ---------------------------------------------------------------------------
// The own pixel-format codes of the model definitions and their descriptions.

enum class Packing { kUnpacked, kPacked, kGroups };

// One own format as the definitions describe it: colour filter (numbered as
// in the pixel-format table), bits per value, bits per pixel, packing, the
// bits of a packing group and the layout number.
struct OwnFormat {
  uint32_t code;
  // Compared both with the filter derived from the code's bit fields and with cfa_type in the
  // pixel-format table.
  uint32_t cfa;
  // Has to equal the data-bits field of the code: 0x8037000A ends in 0x0A, which is 10.
  uint32_t value_bits;
  // Storage for a whole pixel, including padding and all its values. Three 10-bit values take 48
  // bits in whole bytes and 30 when packed.
  uint32_t pixel_bits;
  Packing packing;
  // Zero unless the packing is in groups. A 40-bit group holds four 10-bit values and a 24-bit
  // group two 12-bit values.
  uint32_t group_bits;
  // The number used in the pixel-format table, which is not the layout field of the code:
  // 0x80370008 carries 0x37 in bits 16 to 23 and has layout 14 here.
  uint32_t layout;
};
// Letters for the packing column. In this table they go with the top byte of the code: 0x80 for U,
// 0x81 for P and 0x84 for G.
constexpr Packing U = Packing::kUnpacked, P = Packing::kPacked, G = Packing::kGroups;
// Written out by hand as a third source beside the code's bit fields and the pixel-format table,
// and checked against both. A new own format needs a row here and a new count in the bit-field
// test, and it has to appear in SAL_ListedOwnPixelFormatCodes.
const OwnFormat kOwnFormats[] = {
    // Layout 14.
    {0x80370008, KV_PF_CFA_NONE, 8, 8, U, 0, 14},
    {0x8037000A, KV_PF_CFA_NONE, 10, 16, U, 0, 14},
    {0x8037000C, KV_PF_CFA_NONE, 12, 16, U, 0, 14},
    {0x8037000E, KV_PF_CFA_NONE, 14, 16, U, 0, 14},
    {0x80370010, KV_PF_CFA_NONE, 16, 16, U, 0, 14},
    {0x80370208, KV_PF_CFA_GBRG, 8, 8, U, 0, 14},
    {0x8037020A, KV_PF_CFA_GBRG, 10, 16, U, 0, 14},
    {0x8037020C, KV_PF_CFA_GBRG, 12, 16, U, 0, 14},
    {0x80370210, KV_PF_CFA_GBRG, 16, 16, U, 0, 14},
    {0x80370408, KV_PF_CFA_RGGB, 8, 8, U, 0, 14},
    {0x8037040A, KV_PF_CFA_RGGB, 10, 16, U, 0, 14},
    {0x8037040C, KV_PF_CFA_RGGB, 12, 16, U, 0, 14},
    {0x8037040E, KV_PF_CFA_RGGB, 14, 16, U, 0, 14},
    {0x80370410, KV_PF_CFA_RGGB, 16, 16, U, 0, 14},
    {0x8137000A, KV_PF_CFA_NONE, 10, 10, P, 0, 14},
    {0x8137000C, KV_PF_CFA_NONE, 12, 12, P, 0, 14},
    {0x8137000E, KV_PF_CFA_NONE, 14, 14, P, 0, 14},
    {0x8137020A, KV_PF_CFA_GBRG, 10, 10, P, 0, 14},
    {0x8137020C, KV_PF_CFA_GBRG, 12, 12, P, 0, 14},
    {0x8137040A, KV_PF_CFA_RGGB, 10, 10, P, 0, 14},
    {0x8137040C, KV_PF_CFA_RGGB, 12, 12, P, 0, 14},
    {0x8137040E, KV_PF_CFA_RGGB, 14, 14, P, 0, 14},
    // Layout 9.
    {0x803A0008, KV_PF_CFA_NONE, 8, 8, U, 0, 9},
    {0x803A000A, KV_PF_CFA_NONE, 10, 16, U, 0, 9},
    {0x803A000C, KV_PF_CFA_NONE, 12, 16, U, 0, 9},
    {0x803A000E, KV_PF_CFA_NONE, 14, 16, U, 0, 9},
    {0x803A0010, KV_PF_CFA_NONE, 16, 16, U, 0, 9},
    {0x803A0408, KV_PF_CFA_RGGB, 8, 8, U, 0, 9},
    {0x803A040A, KV_PF_CFA_RGGB, 10, 16, U, 0, 9},
    {0x803A040C, KV_PF_CFA_RGGB, 12, 16, U, 0, 9},
    {0x803A040E, KV_PF_CFA_RGGB, 14, 16, U, 0, 9},
    {0x803A0410, KV_PF_CFA_RGGB, 16, 16, U, 0, 9},
    {0x813A000A, KV_PF_CFA_NONE, 10, 10, P, 0, 9},
    {0x813A000C, KV_PF_CFA_NONE, 12, 12, P, 0, 9},
    {0x813A000E, KV_PF_CFA_NONE, 14, 14, P, 0, 9},
    {0x813A040A, KV_PF_CFA_RGGB, 10, 10, P, 0, 9},
    {0x813A040C, KV_PF_CFA_RGGB, 12, 12, P, 0, 9},
    {0x813A040E, KV_PF_CFA_RGGB, 14, 14, P, 0, 9},
    // Layout 16: two values a pixel.
    {0x80410008, KV_PF_CFA_NONE, 8, 16, U, 0, 16},
    {0x8041000A, KV_PF_CFA_NONE, 10, 32, U, 0, 16},
    {0x8041000C, KV_PF_CFA_NONE, 12, 32, U, 0, 16},
    {0x80410010, KV_PF_CFA_NONE, 16, 32, U, 0, 16},
    {0x80410108, KV_PF_CFA_BGGR, 8, 16, U, 0, 16},
    {0x8041010A, KV_PF_CFA_BGGR, 10, 32, U, 0, 16},
    {0x8041010C, KV_PF_CFA_BGGR, 12, 32, U, 0, 16},
    {0x80410110, KV_PF_CFA_BGGR, 16, 32, U, 0, 16},
    {0x8141000A, KV_PF_CFA_NONE, 10, 20, P, 0, 16},
    {0x8141000C, KV_PF_CFA_NONE, 12, 24, P, 0, 16},
    {0x8141010A, KV_PF_CFA_BGGR, 10, 20, P, 0, 16},
    {0x8141010C, KV_PF_CFA_BGGR, 12, 24, P, 0, 16},
    // Layout 20: three time-of-flight values a pixel.
    {0x80710008, KV_PF_CFA_TOF_X1X2X3, 8, 24, U, 0, 20},
    {0x8071000A, KV_PF_CFA_TOF_X1X2X3, 10, 48, U, 0, 20},
    {0x8071000C, KV_PF_CFA_TOF_X1X2X3, 12, 48, U, 0, 20},
    {0x80710010, KV_PF_CFA_TOF_X1X2X3, 16, 48, U, 0, 20},
    {0x8171000A, KV_PF_CFA_TOF_X1X2X3, 10, 30, P, 0, 20},
    {0x8171000C, KV_PF_CFA_TOF_X1X2X3, 12, 36, P, 0, 20},
    // Layout 8.
    {0x8132000C, KV_PF_CFA_NONE, 12, 12, P, 0, 8},
    // Grouped: 40-bit groups of 10-bit values, 24-bit groups of 12-bit.
    {0x8400000A, KV_PF_CFA_NONE, 10, 10, G, 40, 0},
    {0x8400000C, KV_PF_CFA_NONE, 12, 12, G, 24, 0},
    {0x8400010A, KV_PF_CFA_BGGR, 10, 10, G, 40, 0},
    {0x8400010C, KV_PF_CFA_BGGR, 12, 12, G, 24, 0},
    {0x8400040A, KV_PF_CFA_RGGB, 10, 10, G, 40, 0},
    {0x8400040C, KV_PF_CFA_RGGB, 12, 12, G, 24, 0},
    {0x8461000C, KV_PF_CFA_NONE, 12, 24, G, 24, 19},
    {0x8461040C, KV_PF_CFA_RGGB, 12, 24, G, 24, 19},
    // Time of flight, grouped.
    {0x84AB0F0C, KV_PF_CFA_TOF_ANB, 12, 24, G, 24, 0},
    {0x84A05F0C, KV_PF_CFA_TOF_AMB, 12, 12, G, 24, 0},
    {0x84A10F0C, KV_PF_CFA_TOF_APB, 12, 12, G, 24, 0},
    {0x84A20F0C, KV_PF_CFA_TOF_A, 12, 12, G, 24, 0},
    {0x84A30F0C, KV_PF_CFA_TOF_B, 12, 12, G, 24, 0},
};

// The colour filter a code's own bit fields name: the phase (bits 8 to 11),
// and for time-of-flight formats the layout byte (bits 16 to 23).
uint32_t CfaOfCodeFields(uint32_t code) {
  // The phase is read first because it decides how the layout is used. For 0x84AB0F0C it is 0xF,
  // time of flight, and the layout 0xAB then selects the format with both A and B; for 0x80410108
  // it is 1, and BGGR follows without the layout.
  const uint32_t phase = (code & SAL_PIXEL_FORMAT_PHASE_MASK) >> SAL_PIXEL_FORMAT_PHASE_SHIFT;
  const uint32_t layout = (code & SAL_PIXEL_FORMAT_LAYOUT_MASK) >> SAL_PIXEL_FORMAT_LAYOUT_SHIFT;
  if (phase == SAL_OWN_PHASE_TIME_OF_FLIGHT) {
    switch (layout) {
      case SAL_OWN_LAYOUT_TOF_A_AND_B:
        return KV_PF_CFA_TOF_ANB;
      case SAL_OWN_LAYOUT_TOF_A_MINUS_B:
        return KV_PF_CFA_TOF_AMB;
      case SAL_OWN_LAYOUT_TOF_A_PLUS_B:
        return KV_PF_CFA_TOF_APB;
      case SAL_OWN_LAYOUT_TOF_A_ONLY:
        return KV_PF_CFA_TOF_A;
      case SAL_OWN_LAYOUT_TOF_B_ONLY:
        return KV_PF_CFA_TOF_B;
    }
    // Not a filter number of the table above, so a time-of-flight code with an unlisted layout
    // fails the comparison instead of passing as some other filter.
    return 0xFFFFFFFFu;
  }
  if (phase == SAL_OWN_PHASE_NONE) {
    // A code without a phase counts as having no filter unless its layout says three samples. That
    // is how 0x80710008 becomes X1X2X3 while 0x80410008 stays without a filter.
    return layout == SAL_OWN_LAYOUT_THREE_SAMPLES ? KV_PF_CFA_TOF_X1X2X3 : KV_PF_CFA_NONE;
  }
  const std::map<uint32_t, uint32_t> bayer = {{SAL_OWN_PHASE_BGGR, KV_PF_CFA_BGGR},
                                              {SAL_OWN_PHASE_GBRG, KV_PF_CFA_GBRG},
                                              {SAL_OWN_PHASE_GRBG, KV_PF_CFA_GRBG},
                                              {SAL_OWN_PHASE_RGGB, KV_PF_CFA_RGGB}};
  // An unlisted phase gives the same impossible filter number as an unlisted layout above.
  const auto it = bayer.find(phase);
  return it == bayer.end() ? 0xFFFFFFFFu : it->second;
}

TEST(OwnPixelFormatCodes, BitFieldsAgreeWithTheirDescriptions) {
  std::set<uint32_t> codes;
  for (const OwnFormat& f : kOwnFormats) {
    // Catches a code entered twice, which the count of 70 at the end would otherwise notice
    // without saying which one it was.
    EXPECT_TRUE(codes.insert(f.code).second) << std::hex << f.code;
    EXPECT_NE(f.code & SAL_PIXEL_FORMAT_OWN, 0u) << std::hex << f.code;
    // The field holds the bits of one value, not of the pixel: 0x8141000A gives 10 although a
    // pixel takes 20 bits.
    EXPECT_EQ(f.code & SAL_PIXEL_FORMAT_DATA_BITS_MASK, f.value_bits) << std::hex << f.code;
    const uint32_t packing =
        (f.code & SAL_PIXEL_FORMAT_PACKING_MASK) >> SAL_PIXEL_FORMAT_PACKING_SHIFT;
    const uint32_t expected_packing = f.packing == U   ? SAL_OWN_PACKING_WHOLE_BYTES
                                      : f.packing == P ? SAL_OWN_PACKING_BITS
                                                       : SAL_OWN_PACKING_GROUPS;
    EXPECT_EQ(packing, expected_packing) << std::hex << f.code;
    EXPECT_EQ(CfaOfCodeFields(f.code), f.cfa) << std::hex << f.code;
    // Packed forms without a group store exactly the bits of their values.
    if (f.packing == P) {
      // Tests for a whole number of values per pixel rather than for equality, because a pixel may
      // hold two or three of them: 20 = 2 * 10 and 36 = 3 * 12.
      EXPECT_EQ(f.pixel_bits % f.value_bits, 0u) << std::hex << f.code;
    }
    // Every such code is one the definition lists may hold.
    EXPECT_NE(std::find(std::begin(SAL_ListedOwnPixelFormatCodes),
                        std::end(SAL_ListedOwnPixelFormatCodes), f.code),
              std::end(SAL_ListedOwnPixelFormatCodes))
        << std::hex << f.code;
  }
  EXPECT_EQ(codes.size(), 70u);
  // The five time-of-flight formats of the readout modes.
  const std::map<uint32_t, uint32_t> by_mode = {{SAL_TOF_READOUT_A_AND_B, 0x84AB0F0C},
                                                {SAL_TOF_READOUT_A_MINUS_B, 0x84A05F0C},
                                                {SAL_TOF_READOUT_A_PLUS_B, 0x84A10F0C},
                                                {SAL_TOF_READOUT_A_ONLY, 0x84A20F0C},
                                                {SAL_TOF_READOUT_B_ONLY, 0x84A30F0C}};
  // Second half of the chain from readout mode to code to filter: the code chosen for a mode has
  // to decode to the filter meant for that mode, so two swapped codes would fail.
  const std::map<uint32_t, uint32_t> cfa_of_mode = {{SAL_TOF_READOUT_A_AND_B, KV_PF_CFA_TOF_ANB},
                                                    {SAL_TOF_READOUT_A_MINUS_B, KV_PF_CFA_TOF_AMB},
                                                    {SAL_TOF_READOUT_A_PLUS_B, KV_PF_CFA_TOF_APB},
                                                    {SAL_TOF_READOUT_A_ONLY, KV_PF_CFA_TOF_A},
                                                    {SAL_TOF_READOUT_B_ONLY, KV_PF_CFA_TOF_B}};
  for (const auto& [mode, code] : by_mode) {
    EXPECT_EQ(CfaOfCodeFields(code), cfa_of_mode.at(mode)) << mode;
  }
}

TEST(OwnPixelFormatCodes, RowsOfThePixelFormatTableAgree) {
  for (const OwnFormat& f : kOwnFormats) {
    // The search runs over a plain array, so the result is a pointer, and the end pointer means
    // not found. The assertion below has to come before the row is read.
    const pixel_format_row_t* row =
        std::find_if(std::begin(PixelFormatTable), std::end(PixelFormatTable),
                     [&](const pixel_format_row_t& r) { return r.format == f.code; });
    ASSERT_NE(row, std::end(PixelFormatTable)) << std::hex << f.code;
    EXPECT_EQ(row->info.cfa_type, f.cfa) << std::hex << f.code;
    EXPECT_EQ(row->info.data_bits, f.value_bits) << std::hex << f.code;
    EXPECT_EQ(row->info.storage_bits, f.pixel_bits) << std::hex << f.code;
    // The table has one flag for both kinds of packing; packing_group_bits tells the groups from
    // the plain bit packing.
    EXPECT_EQ(row->info.packed, f.packing == U ? 0 : 1) << std::hex << f.code;
    // Packed formats state 0 even where a pixel would fill whole bytes, as with the 24 bits of
    // 0x8141000C. Sizes for them have to come from storage_bits; for 0x8071000A the field is 48 /
    // 8 = 6.
    EXPECT_EQ(row->info.bytes_per_pixel, f.packing == U ? f.pixel_bits / 8 : 0u)
        << std::hex << f.code;
    EXPECT_EQ(row->info.packing_group_bits, f.group_bits) << std::hex << f.code;
    EXPECT_EQ(row->info.layout, f.layout) << std::hex << f.code;
  }
}

TEST_F(Imx5xxImx42xDefinitions, OwnFormatsOfTheListsAreDescribed) {
  std::set<uint32_t> used;
  for (const Built* b : Fills()) {
    for (uint32_t code : Codes(b->def().PixelFormat)) {
      // Standard codes lack the own bit and have no row in kOwnFormats, so they are passed over.
      if ((code & SAL_PIXEL_FORMAT_OWN) == 0) continue;
      used.insert(code);
      const OwnFormat* f = std::find_if(std::begin(kOwnFormats), std::end(kOwnFormats),
                                        [&](const OwnFormat& x) { return x.code == code; });
      // Stops the test before f is read when the code has no description.
      ASSERT_NE(f, std::end(kOwnFormats)) << std::hex << code << " " << b->Label();
      // Mono lists hold mono formats, colour lists the filter of the model.
      EXPECT_EQ(f->cfa, b->definition->mono ? KV_PF_CFA_NONE : KV_PF_CFA_BGGR)
          << std::hex << code << " " << b->Label();
    }
  }
  // The own codes found in all the lists must be exactly the twelve of the extended mono and
  // colour lists. Comparing the whole set also catches a code that no model offers any more.
  EXPECT_EQ(used, (std::set<uint32_t>{0x8041000A, 0x8141000A, 0x8041000C, 0x8141000C, 0x80410010,
                                      0x80410008, 0x8041010A, 0x8141010A, 0x8041010C, 0x8141010C,
                                      0x80410110, 0x80410108}));
}

}  // namespace

}  // namespace imx5xx_imx42x_definitions_test
