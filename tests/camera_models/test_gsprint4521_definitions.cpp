// The definitions of the PCIe cameras with the Gpixel GSPRINT45xx sensors,
// built through the device table: the model table spelled out a second
// time, the content every fill of the line writes, what equal models share,
// and the edge cases of the line (the fixed vertical offset, the line period
// left as the context held it, the features the line leaves unavailable).
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "camera_models_test_support.h"

namespace gsprint4521_definitions_test {

namespace {

using namespace camera_models_test;
using Ints = std::vector<uint32_t>;
using Names = std::set<std::string>;

// The group walk in the first test compares this text with the data_set of each group and skips
// the rest. A spelling that matches nothing leaves both counters at 0, so the checks for 3 groups
// and 16 definitions fail.
constexpr char kDataSet[] = "gsprint4521_pcie";

// One expected row per model. The family is compared as the text of DeviceFamilyName, the sensor
// type is the key into kSizes and must equal the attribute of the device table's row, and mono
// picks the colour filter and the format list.
struct GsprintModel {
  uint32_t id;
  const char* family;
  uint32_t sensor_type;
  bool mono;
};
constexpr bool M = true, C = false;
// The row order matters: SetUp builds one context per row and Def finds a context by the row's
// index. Colour cannot be derived from the model number: 1873 and 1877 are both odd and both on
// sensor type 57, yet one is mono and the other colour.
const GsprintModel kModels[] = {
    {1556, "ZI", 58, C}, {1557, "ZI", 58, M}, {1873, "ZI", 57, M}, {1874, "ZI", 73, C},
    {1875, "ZI", 58, C}, {1876, "ZI", 58, M}, {1877, "ZI", 57, C}, {1878, "ZI", 73, M},
    {1994, "ZI", 58, C}, {1995, "ZI", 58, M}, {2007, "ZL", 57, C}, {2008, "ZL", 57, M},
    {2009, "ZL", 73, C}, {2010, "ZL", 73, M}, {2011, "ZL", 58, C}, {2012, "ZL", 58, M},
};

// The expected limits that depend on the sensor alone. The largest horizontal offset leaves room
// for the minimum width of 32, for example 5120 - 32 = 5088 and 2048 - 32 = 2016, so a changed
// width needs a changed offset_x_max as well.
struct SensorSize {
  uint32_t sensor_type, width, height, offset_x_max;
  float exposure_min;
};
const SensorSize kSizes[] = {
    {57, 5120, 4096, 5088, 4.0f},
    {73, 4608, 2176, 4576, 4.0f},
    {58, 2048, 1216, 2016, 1.0f},
};

// Looks the sensor type up in kSizes. An unknown type is recorded as a test failure, and the first
// row is answered so that the caller still has a valid reference. ASSERT macros cannot serve here,
// since they need a function that returns void.
const SensorSize& SizeOf(uint32_t sensor_type) {
  for (const SensorSize& s : kSizes) {
    if (s.sensor_type == sensor_type) return s;
  }
  ADD_FAILURE() << "no size for sensor type " << sensor_type;
  return kSizes[0];
}

// GoogleTest makes a new fixture object for every test, so all sixteen contexts are built again
// each time and no test sees another's changes.
class Gsprint4521Definitions : public ::testing::Test {
 protected:
  void SetUp() override {
    Quiet quiet;
    // Builds in table order, which keeps built_[i] the context of kModels[i]. Filtering or
    // reordering here would make Def answer another model's definition.
    for (const GsprintModel& m : kModels) built_.push_back(BuildByModel(m.id));
  }
  // Answers a reference into the context at the index of the id's row, valid while the fixture
  // lives. An id missing from kModels fails the test and gets the first model's definition, so
  // later comparisons in that test may fail as a consequence.
  const SAL_CameraDefinition& Def(uint32_t id) const {
    for (size_t i = 0; i < std::size(kModels); ++i) {
      if (kModels[i].id == id) return built_[i]->definition;
    }
    ADD_FAILURE() << "no model " << id;
    return built_[0]->definition;
  }
  std::vector<Zeroed<SAL_Context>> built_;
};

// Counts groups and definitions while collecting the model ids they list. The definitions have a
// counter of their own because the set would merge an id listed twice.
TEST_F(Gsprint4521Definitions, SixteenFillsOfThreeSensorsEachReachedByItsRow) {
  size_t groups = 0, definitions = 0;
  std::set<uint32_t> ids;
  for (const SAL_ModelDefinitionGroup& g : SAL_ModelDefinitionGroups()) {
    if (std::strcmp(g.data_set, kDataSet) != 0) continue;
    ++groups;
    EXPECT_STREQ(g.sensor_file, "SAL_GSPRINT4521_Handlers");
    for (const SAL_ModelDefinition& d : SAL_GroupDefinitions(g)) {
      ++definitions;
      for (const SAL_ModelDefinitionModel& m : SAL_DefinitionModels(d)) ids.insert(m.model_id);
    }
  }
  EXPECT_EQ(groups, 3u);
  EXPECT_EQ(definitions, 16u);
  std::set<uint32_t> expected;
  for (const GsprintModel& m : kModels) {
    expected.insert(m.id);
    // Each model its own fill, and its row the attributes of the table.
    EXPECT_EQ(SAL_DefinitionIdForModel(m.id), m.id);
    const CameraDeviceDefinition* row = FindCameraDeviceDefinition(m.id);
    // Fatal, unlike the checks around it, because the next line dereferences the row.
    ASSERT_NE(row, nullptr) << m.id;
    EXPECT_EQ(row->attributes.sensor_type, m.sensor_type) << m.id;
  }
  // Equality of the sets works in both directions: a model of the table that no definition lists
  // fails, and so does a listed model that the table lacks.
  EXPECT_EQ(ids, expected);
}

TEST_F(Gsprint4521Definitions, ModelTableSizesFormatsAndFamilies) {
  // Each colour code is the mono code at the same position with 0x200 added, for example
  // 0x8037000A and 0x8037020A. The default format, 0x80370008 or 0x80370208, is the last entry of
  // its list, not the first.
  const Ints mono = {0x8037000A, 0x8137000A, 0x8037000C, 0x8137000C, 0x80370010, 0x80370008};
  const Ints colour = {0x8037020A, 0x8137020A, 0x8037020C, 0x8137020C, 0x80370210, 0x80370208};
  for (const GsprintModel& m : kModels) {
    const SAL_CameraDefinition& d = Def(m.id);
    const std::string label = std::to_string(m.id);
    const SensorSize& s = SizeOf(m.sensor_type);
    // The U32 arguments are value, minimum, maximum and step. WidthMax and HeightMax have all of
    // the first three equal, which pins them to the sensor size, while Width and Height may go
    // down to 32.
    ExpectMembers(d,
                  {
                      {"DeviceFamilyName", Text(m.family)},
                      {"SensorWidth", U32(s.width, 32, s.width, 32)},
                      {"Width", U32(s.width, 32, s.width, 32)},
                      {"SensorHeight", U32(s.height, 32, s.height, 32)},
                      {"Height", U32(s.height, 32, s.height, 32)},
                      {"WidthMax", U32(s.width, s.width, s.width, 32)},
                      {"HeightMax", U32(s.height, s.height, s.height, 32)},
                      {"OffsetX", U32(0, 0, s.offset_x_max, 32)},
                      {"OffsetY", U32(0, 0, 0, 16)},
                      {"ExposureTime", F32(1000, s.exposure_min, 10000000)},
                      // Bayer BG as the filter, though the own formats carry
                      // the Bayer GB layout.
                      {"PixelColorFilter", m.mono ? Enum(1, {1}) : Enum(3, {3})},
                      {"PixelFormat", m.mono ? Enum(0x80370008, mono) : Enum(0x80370208, colour)},
                  },
                  label);
    // Only the model number has to appear in the name; the rest of the text is left unchecked.
    EXPECT_EQ(std::string(d.DeviceModelName.text).find(std::to_string(m.id)) != std::string::npos,
              true)
        << label;
  }
}

TEST_F(Gsprint4521Definitions, ContentEveryFillOfTheLineWrites) {
  // Expected content that depends on neither sensor, colour nor family, so one table is compared
  // with all sixteen definitions. A member that starts to differ between models has to move to the
  // model table test.
  const MemberContents common = {
      {"DeviceFirmwareVersion", Text("used")},
      {"DeviceID", Text("used")},
      {"DeviceUserID", Text("used")},
      {"DeviceVersion", Text("used")},
      {"DeviceSerialNumber", Text("used")},
      {"DeviceFirmwareVersionSelector", Enum(0, {0})},
      {"BufferHeaderCheckEnabled", U32(0, 0, 1, 1)},
      {"BinningHorizontal", U32(1, 1, 2, 1)},
      {"BinningVertical", U32(1, 1, 2, 1)},
      {"DecimationHorizontal", U32(1, 1, 1, 1)},
      {"DecimationVertical", U32(1, 1, 1, 1)},
      {"TestPattern", Enum(0, {0, 3, 11})},
      {"SensorBitDepth", U32(12, 8, 12, 2)},
      {"TestPatternGeneratorSelector", Enum(0, {0, 1})},
      {"BinningSelector", Enum(0, {0})},
      {"DecimationSelector", Enum(0, {0})},
      {"SensorShutterMode", Enum(0, {0})},
      {"BinningHorizontalMode", Enum(0, {0})},
      {"BinningVerticalMode", Enum(0, {0})},
      {"BinningHorizontalPattern", Enum(1, {1})},
      {"BinningVerticalPattern", Enum(1, {1})},
      {"DecimationHorizontalPattern", Enum(1, {1})},
      {"DecimationVerticalPattern", Enum(1, {1})},
      {"DPUnitSelector", Enum(1, {1})},
      {"DPProcSelector", Enum(5, {5})},
      {"DPParamSelector", Enum(6, {6, 7})},
      {"ExposureMode", Enum(1, {1, 2})},
      {"TriggerSelector", Enum(2, {2, 1, 4, 0})},
      {"TriggerSource", Enum(10, {10, 11, 12, 5, 6, 7, 8, 9, 0})},
      {"TriggerActivation", Enum(1, {1, 3, 4, 5, 0})},
      {"AcquisitionFrameRate", F32(1000000, 0.1f, 1000000)},
      {"AcquisitionBurstFrameCount", U32(1, 1, 2147483647, 1)},
      {"AcquisitionFrameCount", U32(0, 0, 0xFFFFFFFFu, 1)},
      {"TriggerOverlap", Enum(3, {3, 0, 2, 1})},
      {"LineSelector", Enum(0, {0, 9, 10, 11, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"LineSource", Enum(11, {11, 4, 8, 2, 16, 20, 21, 22, 23, 24, 25, 26, 27, 0, 1, 14, 13, 15,
                               100, 101, 102, 103})},
      {"LineFormat", Enum(2, {2, 1, 0})},
      {"UserOutputSelector", Enum(1, {1, 2, 3, 4})},
      {"LineDebounceTimeRisingEdge", U32(0, 0, 100000, 1)},
      {"LineDebounceTimeFallingEdge", U32(0, 0, 100000, 1)},
      {"TimestampResetSource", Enum(0, {0, 20, 22, 37, 38, 39, 32, 33, 36, 19, 17})},
      {"GainSelector", Enum(0, {0, 1, 2})},
      {"Gain", F32(0, 0, 12.4f)},
      {"LUTIndex", U32(0, 0, 4095, 1)},
      {"LUTValue", U32(0, 0, 4095, 1)},
      {"PayloadSize", U32(0, 0, 0, 1)},
      {"AcquisitionStart", kFlag},
      {"AcquisitionStop", kFlag},
      {"AcquisitionAbort", kFlag},
      {"DeviceReset", kAbsent},
  };
  // Members that must have their availability flag and no other content, which FlagOnly decides
  // from the member's description.
  const char* flags[] = {"DeviceModeID", "ImageUserData",   "DPParamValue",
                         "LineInverter", "LineStatus",      "UserOutputValue",
                         "LineStatusAll", "UserOutputValueAll", "UserOutputValueAllMask",
                         "LUTEnable"};
  // Members the line must leave unavailable. A feature added to the fills has to move from here to
  // the common table or the flag list, or this test fails for every model that has it.
  const char* absent[] = {
      "DeviceClockFrequency", "ReverseX", "ReverseY", "SensorOutputChannelCount",
      "SensorBlackLevelOffsetRaw", "SensorTimingMode", "SensorLowPowerMode",
      "BinningHorizontalFloat", "BinningVerticalFloat", "ImageArea", "WidthTotal", "HeightTotal",
      "DeviceStatus", "ExposureTimeSelector", "DualTriggerExposureZoneDividerPosition",
      "ShortIntervalShutterMode", "FastTriggerMode", "HighConversionGain", "MultipleADC",
      "MetadataSamplingMode", "DeviceManifest", "DualADCMode", "DualADCGainRatio",
      "DualADCThreshold", "CompressionRegionSelector", "CompressionRegionStart",
      "CompressionRegionGain", "RegionSelector", "RegionMode", "RegionsGeometry", "ProbeSelector",
      "ProbeValue", "MultiSlopeMode", "MultiSlopeKneePointCount", "MultiSlopeKneePointSelector",
      "MultiSlopeExposureLimit", "MultiSlopeSaturationThreshold", "TofReadoutMode",
      "TofModulationFrequency", "TofPhasesCount", "TofPhaseSelector", "TofPhaseAngle",
      "TofPhaseExposureTime", "TofVCSELVoltageMV"};
  for (const GsprintModel& m : kModels) {
    const SAL_CameraDefinition& d = Def(m.id);
    const std::string label = std::to_string(m.id);
    ExpectMembers(d, common, label);
    for (const char* name : flags) EXPECT_TRUE(FlagOnly(DescribeMember(d, name))) << label << name;
    for (const char* name : absent) EXPECT_EQ(DescribeMember(d, name), kAbsent) << label << name;
    // Of TimeStamp and SensorLinePeriod only the flag is written.
    EXPECT_EQ(d.TimeStamp.available, 1) << label;
    // A maximum of 0 cannot tell an untouched member from one written with 0. For SensorLinePeriod
    // the Gsprint4521Fill test settles this by starting from nonzero values.
    EXPECT_EQ(d.TimeStamp.max, 0u) << label;
    EXPECT_EQ(d.SensorLinePeriod.available, 1) << label;
    EXPECT_EQ(d.SensorLinePeriod.max, 0.0f) << label;
    // The decimals are the nearest single-precision values.
    EXPECT_EQ(std::bit_cast<uint32_t>(d.Gain.max), 0x41466666u) << label;
    // 0.1 is 1.6 x 2^-4, and its fraction 0.6 x 2^23 = 5033164.8 rounds up to 0x4CCCCD, hence the
    // final D.
    EXPECT_EQ(std::bit_cast<uint32_t>(d.AcquisitionFrameRate.min), 0x3DCCCCCDu) << label;
    EXPECT_EQ(d.AcquisitionFrameCount.max, 0xFFFFFFFFu) << label;
  }
}

// Each comparison expects an exact set of differing members, so it fails on an extra difference
// and also when an expected one is missing, such as two models with the same name.
TEST_F(Gsprint4521Definitions, EqualModelsDifferOnlyInNameAndFamily) {
  // The three "ZI" pairs on sensor type 58.
  for (uint32_t id : {1875u, 1994u}) {
    EXPECT_EQ(DifferingMembers(Def(1556), Def(id)), Names{"DeviceModelName"}) << id;
  }
  for (uint32_t id : {1876u, 1995u}) {
    EXPECT_EQ(DifferingMembers(Def(1557), Def(id)), Names{"DeviceModelName"}) << id;
  }
  // Each "ZL" model equals the "ZI" model of its sensor and colour but for
  // the name and the family.
  for (const GsprintModel& zl : kModels) {
    if (std::strcmp(zl.family, "ZL") != 0) continue;
    for (const GsprintModel& zi : kModels) {
      // Pairs on sensor type and colour. Types 57 and 73 give one "ZI" partner per "ZL" model,
      // type 58 gives three (2011 meets 1556, 1875 and 1994), which makes ten comparisons.
      if (std::strcmp(zi.family, "ZI") != 0 || zi.sensor_type != zl.sensor_type ||
          zi.mono != zl.mono) {
        continue;
      }
      EXPECT_EQ(DifferingMembers(Def(zi.id), Def(zl.id)),
                (Names{"DeviceModelName", "DeviceFamilyName"}))
          << zi.id << " " << zl.id;
    }
  }
  // The loops above check nothing if no rows pair up; this pair is compared whatever the table's
  // columns say.
  EXPECT_EQ(DifferingMembers(Def(1877), Def(2007)), (Names{"DeviceModelName", "DeviceFamilyName"}));
  // A colour model differs from the mono model of its sensor and family in
  // the colour filter and the formats alone.
  EXPECT_EQ(DifferingMembers(Def(2007), Def(2008)),
            (Names{"DeviceModelName", "PixelColorFilter", "PixelFormat"}));
}

// Calls one fill directly on a context holding nonzero values, which shows what the fill
// overwrites: SensorLinePeriod gains only its flag, whereas OffsetY is rewritten.
TEST(Gsprint4521Fill, LeavesTheLinePeriodAndOffsetAsTheContextHeld) {
  Quiet quiet;
  auto ctx = MakeZeroed<SAL_Context>();
  SAL_Default_Fill_Handlers(ctx.get());
  // The values are set after the default handlers and before the fill, so what is read afterwards
  // shows the fill's effect alone. 12.5 and 40 are exact in single precision, which makes the
  // equality checks below exact.
  ctx->definition.SensorLinePeriod.value = 12.5f;
  ctx->definition.SensorLinePeriod.max = 40.0f;
  ctx->definition.OffsetY.value = 64;  // a handler's read-back
  SAL_FillCameraDefinition_1873(ctx.get());
  EXPECT_EQ(ctx->definition.SensorLinePeriod.value, 12.5f);
  EXPECT_EQ(ctx->definition.SensorLinePeriod.max, 40.0f);
  EXPECT_EQ(ctx->definition.SensorLinePeriod.available, 1);
  // OffsetY is written: value, min and max back to 0.
  EXPECT_EQ(DescribeMember(ctx->definition, "OffsetY"), U32(0, 0, 0, 16));
}

}  // namespace

}  // namespace gsprint4521_definitions_test
