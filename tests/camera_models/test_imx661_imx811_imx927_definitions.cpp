// The definitions of the cameras with the Sony IMX661, IMX811 and IMX927
// sensors: the seven sub-families (one sensor on one board or attachment,
// each with a mono and a colour model) spelled out a second time, what the
// twins and the equal models share, the edge cases of the lines, and the
// USB models reached through the route lists of their sensor files' USB
// entries.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "camera_models/SAL_UsbDefinitionRoutes.h"
#include "camera_models_test_support.h"

namespace imx661_imx811_imx927_definitions_test {

namespace {

using namespace camera_models_test;
using Ints = std::vector<uint32_t>;
using Names = std::set<std::string>;

// Compared by content against each group's data_set in the first test, which skips the groups of
// other data sets.
constexpr char kDataSet[] = "imx661_imx811_imx927";

// One row of expectations per model id. The sub_family letter picks the expected member table, and
// mono picks between the mono and colour values of PixelColorFilter and PixelFormat. The sensor
// and interface types are compared with the device table for models that have a row there.
struct Model {
  uint32_t id;
  char sub_family;
  bool mono;
  uint32_t sensor_type, lines_type, interface_type;
};
// Short names that keep the rows of kModels narrow: M stands for mono = true and C for mono =
// false. The quoted 'C' in a row is a sub-family letter and has nothing to do with this constant.
constexpr bool M = true, C = false;
// Drives SetUp and most of the loops below, so a model added here is built and checked by all of
// them. The 18 ids are distinct, which the first test relies on when it compares this list with
// the registered definitions.
const Model kModels[] = {
    {1787, 'A', M, 69, 1, 8}, {1788, 'A', C, 69, 1, 8}, {1799, 'B', M, 70, 7, 7},
    {1796, 'B', C, 70, 7, 7}, {1866, 'C', M, 70, 1, 8}, {1865, 'C', C, 70, 1, 8},
    {2049, 'D', M, 70, 2, 6}, {2048, 'D', C, 70, 2, 6}, {2005, 'E', M, 74, 1, 8},
    {2004, 'E', C, 74, 1, 8}, {2039, 'E', M, 74, 1, 8}, {2038, 'E', C, 74, 1, 8},
    {2028, 'F', M, 74, 1, 9}, {2057, 'F', M, 74, 1, 9}, {2027, 'F', C, 74, 1, 9},
    {2056, 'F', C, 74, 1, 9}, {2040, 'G', M, 74, 2, 6}, {2041, 'G', C, 74, 2, 6},
};

// Selects the same rows as interface type 6 in kModels. A new USB sub-family must be added here,
// or the tests will expect a device table row and the non-USB member values for it.
bool Usb(char sub_family) { return sub_family == 'D' || sub_family == 'G'; }
// Relies on the letter order: E, F and G are the last three sub-families. A letter added after G
// would count as IMX927 too.
bool Imx927(char sub_family) { return sub_family >= 'E'; }

const Ints kLinesX4 = {0, 9, 10, 11, 1, 2, 3, 4, 5, 6, 7, 8};
// Used for A, E and F. Sub-family C has the same list with 18 and 17 inserted after the 4, so its
// list is spelled out separately.
const Ints kSourcesX4 = {4, 8, 2, 16, 20, 21, 22, 23, 24, 25, 26, 27, 0, 100, 101, 102, 103};
const Ints kResetX4 = {0, 20, 22, 37, 38, 39, 32, 33, 36, 19, 17};
// The probes 0 to 11, used for A, C and E. Sub-family F is limited to 0 to 5 and has its own list
// in the switch.
const Ints kProbes12 = {4, 2, 0, 6, 5, 3, 1, 7, 11, 10, 8, 9};
// Used for D and G. The list of B is this one plus the source 16.
const Ints kSourcesUsb = {11, 4, 8, 2, 20, 21, 22, 23, 24, 25, 26, 27, 0, 1, 14, 13, 15, 12};

// By sub-family: the members where sub-families differ.
MemberContents SubFamilyContent(char s) {
  // Filled in two passes: the switch adds what belongs to one sub-family or sensor, then the
  // blocks below it add what follows from the sensor or from USB. Entries are appended and do not
  // replace earlier ones, so a member whose value becomes special to one letter must also be taken
  // out of the shared block for that letter.
  MemberContents c;
  auto add = [&](const char* member, const std::string& content) { c.emplace_back(member, content); };
  switch (s) {
    case 'A':
      add("SensorWidth", U32(13952, 32, 13952, 32));
      // The numbers read as value, minimum, maximum and step. The smallest height is half the full
      // one, here and for Height: 9528 / 2 = 4764.
      add("SensorHeight", U32(9688, 4764, 9688, 4));
      add("Width", U32(13408, 32, 13408, 32));
      add("Height", U32(9528, 4764, 9528, 4));
      add("WidthMax", U32(13408, 13408, 13408, 32));
      add("HeightMax", U32(9528, 4764, 9528, 4));
      // The largest offset leaves room for the smallest width: 13408 - 32 = 13376. OffsetY has the
      // maximum 0, so the image cannot be moved vertically.
      add("OffsetX", U32(0, 0, 13376, 32));
      add("OffsetY", U32(0, 0, 0, 4));
      add("SensorBitDepth", U32(14, 10, 14, 2));
      add("Gain", F32(0, 0, 36));
      add("BinningHorizontalMode", Enum(1, {1, 0}));
      add("ExposureMode", Enum(1, {1}));
      add("ExposureTime", F32(1000, 443, 600000000));
      add("TriggerSelector", Enum(2, {2, 4, 0}));
      add("TriggerOverlap", Enum(0, {0, 2}));
      add("SensorLinePeriod", kAbsent);
      break;
    case 'B':
      add("SensorWidth", U32(19200, 8, 19200, 8));
      add("SensorHeight", U32(12800, 272, 12800, 8));
      add("Width", U32(19200, 8, 19200, 8));
      add("Height", U32(12800, 272, 12800, 8));
      add("WidthMax", U32(19200, 19200, 19200, 8));
      add("HeightMax", U32(12800, 12800, 12800, 8));
      add("OffsetX", U32(0, 0, 19192, 8));
      // The limit is the full height less one step, 12800 - 8 = 12792, and not less the minimum
      // height of 272, which would give 12528.
      add("OffsetY", U32(0, 0, 12792, 8));
      // 16383 is 2^14 - 1, so this table takes a 14-bit index; those of C, D, E and G end at 4095,
      // which is 2^12 - 1.
      add("LUTIndex", U32(0, 0, 16383, 1));
      add("LUTValue", U32(0, 0, 16383, 1));
      add("TriggerSource", Enum(5, {5, 6, 0}));
      add("TriggerActivation", Enum(2, {2, 1, 3, 4, 5, 0}));
      add("TriggerOverlap", Enum(0, {0, 2}));
      add("SensorLinePeriod", kAbsent);
      // B is not a USB sub-family, yet its line, source and reset lists differ from those of A, C,
      // E and F. They are written here, and the shared non-USB block leaves B out for these
      // members.
      add("LineSelector", Enum(0, {0, 1, 2, 3, 4, 5}));
      add("LineSource", Enum(11, {11, 4, 8, 2, 16, 20, 21, 22, 23, 24, 25, 26, 27, 0, 1, 14, 13,
                                  15, 12}));
      add("TimestampResetSource", Enum(0, {0, 20, 22, 32, 33, 19, 17}));
      add("ProbeSelector", Enum(18, {18, 4, 2, 17, 5, 3}));
      add("SensorBlackLevelOffsetRaw", kAbsent);
      add("BinningSelector", Enum(0, {0}));
      break;
    // One sensor geometry on two attachments. C and D part ways in BinningSelector, in the branch
    // below and in the USB block, from which D takes its trigger, line and probe lists.
    case 'C':
    case 'D':
      add("SensorWidth", U32(19200, 32, 19200, 32));
      add("SensorHeight", U32(12800, 8, 12800, 8));
      add("Width", U32(19200, 32, 19200, 32));
      add("Height", U32(12800, 8, 12800, 8));
      add("WidthMax", U32(19200, 19200, 19200, 32));
      add("HeightMax", U32(12800, 12800, 12800, 8));
      add("OffsetX", U32(0, 0, 19168, 32));
      add("OffsetY", U32(0, 0, 12792, 8));
      add("LUTIndex", U32(0, 0, 4095, 1));
      add("SensorLinePeriod", kFlag);
      add("BinningSelector", s == 'C' ? Enum(0, {0, 1}) : Enum(0, {0}));
      if (s == 'C') {
        add("TriggerOverlap", Enum(0, {0, 2}));
        add("LineSource", Enum(4, {4, 18, 17, 8, 2, 16, 20, 21, 22, 23, 24, 25, 26, 27, 0, 100,
                                   101, 102, 103}));
        add("ProbeSelector", Enum(4, kProbes12));
      } else {
        add("TriggerOverlap", kAbsent);
        // The non-USB block gives the frame rate of C, with a limit of 1000000. D does not pass
        // through that block, so its limit of 10000 is set here.
        add("AcquisitionFrameRate", F32(10000, 0.1f, 10000));
      }
      break;
    // Any letter without a case of its own lands here, so a new sub-family needs its own case
    // unless it shares this sensor geometry.
    default:  // E, F, G
      add("SensorWidth", U32(10240, 32, 10240, 32));
      add("SensorHeight", U32(10240, 32, 10240, 32));
      add("WidthMax", U32(10240, 10240, 10240, 32));
      add("HeightMax", U32(10240, 10240, 10240, 32));
      // Width and height share one geometry, so both offsets end at 10240 - 32 = 10208.
      add("OffsetX", U32(0, 0, 10208, 32));
      add("OffsetY", U32(0, 0, 10208, 32));
      add("SensorBitDepth", U32(12, 8, 12, 2));
      add("ExposureMode", Enum(1, {1, 2}));
      add("ExposureTime", F32(1000, 9, 30000000));
      add("TriggerOverlap", Enum(3, {3, 0, 2, 1}));
      add("SensorLinePeriod", F32(1, 0, 10000));
      add("BinningHorizontalPattern", Enum(1, {1}));
      add("DecimationVerticalPattern", Enum(1, {1, 2}));
      add("MultiSlopeMode", Enum(0, {1, 0}));
      // Value, minimum and maximum are all 2, so the count is fixed, and the selector below runs
      // over exactly those two points, 1 and 2.
      add("MultiSlopeKneePointCount", U32(2, 2, 2, 1));
      add("MultiSlopeKneePointSelector", U32(1, 1, 2, 1));
      add("MultiSlopeExposureLimit", U32(0, 0, 1000000, 1));
      add("MultiSlopeSaturationThreshold", U32(0, 0, 1000000, 1));
      // F has no lookup table and six probes. E and G have the table, and their probe lists come
      // from the shared blocks further down.
      if (s == 'F') {
        add("LUTEnable", kAbsent);
        add("LUTIndex", kAbsent);
        add("ProbeSelector", Enum(4, {4, 2, 0, 5, 3, 1}));
      } else {
        add("LUTEnable", kFlag);
        add("LUTIndex", U32(0, 0, 4095, 1));
      }
      // The frame rate minimum is 0.5 here against 0.1 for D, so the two USB sub-families cannot
      // share one entry.
      if (s == 'G') add("AcquisitionFrameRate", F32(10000, 0.5f, 10000));
      break;
  }
  // The IMX811 extras and the decimation of the IMX661 and IMX927.
  const bool imx811 = s >= 'B' && s <= 'D';
  // Fixed at 8 on the IMX811, since minimum and maximum are equal. The other sensors must report
  // the member as absent, and the same holds for the next two; for the decimation members it is
  // the other way round.
  add("SensorOutputChannelCount", imx811 ? U32(8, 8, 8, 1) : kAbsent);
  add("MultipleADC", imx811 ? U32(1, 1, 4, 1) : kAbsent);
  add("HighConversionGain", imx811 ? U32(0, 0, 1, 1) : kAbsent);
  add("DecimationHorizontal", imx811 ? kAbsent : U32(1, 1, 2, 1));
  add("DecimationSelector", imx811 ? kAbsent : Enum(0, {0}));
  // Holds for B, C and D alike, so their cases in the switch do not set these members. A and the
  // IMX927 letters set their bit depth and exposure values in the switch.
  if (imx811) {
    add("SensorBitDepth", U32(16, 10, 16, 2));
    add("ExposureTime", F32(1000, 247, 12000000));
    add("SensorShutterMode", Enum(2, {2, 1}));
    add("BinningHorizontalPattern", Enum(1, {1, 2}));
    add("ExposureMode", Enum(1, {1}));
  }
  if (s != 'A' && !imx811) add("MultiSlopeMode", Enum(0, {1, 0}));
  if (s == 'A' || s == 'B' || s == 'C') add("MultiSlopeMode", kAbsent);
  // The USB sub-families.
  if (Usb(s)) {
    // D and G take these lists whatever their sensor. Several members here have a counterpart in
    // the else branch with the opposite state: DeviceReset is present on USB and absent elsewhere,
    // ImageUserData the reverse.
    add("TriggerSelector", Enum(2, {2, 1, 4, 5, 0}));
    add("TriggerSource", Enum(5, {5, 6, 7, 8, 0}));
    add("LineSelector", Enum(0, {0, 1, 2, 3, 4, 5, 6, 7}));
    add("LineSource", Enum(11, kSourcesUsb));
    add("LineFormat", Enum(2, {2, 1, 3, 0}));
    add("LineDebounceTimeRisingEdge", U32(0, 0, 10000, 1));
    add("LineDebounceTimeFallingEdge", U32(0, 0, 10000, 1));
    add("TimestampResetSource", Enum(0, {0, 20, 22, 32, 34, 35, 19, 17}));
    add("ProbeSelector", Enum(18, {18, 4, 2, 0, 17, 5, 3, 1}));
    add("DeviceFirmwareVersionSelector", Enum(0, {0, 1, 2}));
    add("BufferHeaderCheckEnabled", kAbsent);
    add("ImageUserData", kAbsent);
    add("PayloadSize", kFlag);
    add("DeviceStatus", kFlag);
    add("DeviceManifest", Text("used"));
    add("DeviceReset", kFlag);
    add("DeviceFamilyName", Text("ZW"));
  } else {
    add("LineFormat", Enum(2, {2, 1, 0}));
    add("LineDebounceTimeRisingEdge", U32(0, 0, 100000, 1));
    add("DeviceFirmwareVersionSelector", Enum(0, {0}));
    add("BufferHeaderCheckEnabled", U32(0, 0, 1, 1));
    add("ImageUserData", kFlag);
    add("PayloadSize", U32(0, 0, 0, 1));
    add("DeviceStatus", kAbsent);
    add("DeviceManifest", kAbsent);
    add("DeviceReset", kAbsent);
    add("DeviceFamilyName", Text("ZL"));
    add("AcquisitionFrameRate", F32(1000000, 0.1f, 1000000));
    // B has set these four members in the switch. Without this test its list would hold two
    // contradicting entries for each of them.
    if (s != 'B') {
      add("LineSelector", Enum(0, kLinesX4));
      add("TimestampResetSource", Enum(0, kResetX4));
      add("TriggerSource", Enum(10, {10, 11, 12, 5, 6, 7, 8, 9, 0}));
      add("TriggerActivation", Enum(1, {1, 3, 4, 5, 0}));
    }
    if (s == 'A' || s == 'E' || s == 'F') add("LineSource", Enum(4, kSourcesX4));
    if (s == 'A' || s == 'E') add("ProbeSelector", Enum(4, kProbes12));
    if (s == 'B' || s == 'C' || s == 'E' || s == 'F') {
      if (s != 'E' && s != 'F') add("TriggerSelector", Enum(2, {2, 1, 4, 0}));
    }
  }
  if (s == 'D' || s == 'G') add("TriggerActivation", Enum(2, {2, 1, 3, 4, 5, 0}));
  // True for A, E, F and G, so the IMX811 sub-families are the ones that must lack both mirror
  // members.
  const bool reverse = s == 'A' || Imx927(s);
  add("ReverseX", reverse ? kFlag : kAbsent);
  add("ReverseY", reverse ? kFlag : kAbsent);
  return c;
}

class Imx661Imx811Imx927Definitions : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture for each test, so every TEST_F starts from 18 freshly built
  // definitions and cannot be affected by another test.
  void SetUp() override {
    Quiet quiet;
    for (const Model& m : kModels) built_[m.id] = BuildForModel(m.id);
  }
  // The reference points into a context held by built_ and is valid as long as the fixture lives.
  // An id that is not in kModels makes at() throw, so a mistyped id ends the test with an error.
  const SAL_CameraDefinition& Def(uint32_t id) { return built_.at(id)->definition; }
  std::map<uint32_t, Zeroed<SAL_Context>> built_;
};

TEST_F(Imx661Imx811Imx927Definitions, SixteenFillsForEighteenModelIds) {
  size_t groups = 0, definitions = 0;
  std::set<uint32_t> ids;
  for (const SAL_ModelDefinitionGroup& g : SAL_ModelDefinitionGroups()) {
    if (std::strcmp(g.data_set, kDataSet) != 0) continue;
    ++groups;
    for (const SAL_ModelDefinition& d : SAL_GroupDefinitions(g)) {
      ++definitions;
      // A set, because what matters is which ids are covered. With 18 distinct ids here and each
      // id of kModels found among them below, the two lists must be the same.
      for (const SAL_ModelDefinitionModel& m : SAL_DefinitionModels(d)) ids.insert(m.model_id);
    }
  }
  EXPECT_EQ(groups, 7u);
  // Two fewer than the 18 models, because two fills serve two ids each: 2027 with 2056, and 2028
  // with 2057.
  EXPECT_EQ(definitions, 16u);
  EXPECT_EQ(ids.size(), 18u);
  for (const Model& m : kModels) {
    EXPECT_TRUE(ids.count(m.id)) << m.id;
    const CameraDeviceDefinition* row = FindCameraDeviceDefinition(m.id);
    // The USB models have no row; the others carry the attributes above.
    if (Usb(m.sub_family)) {
      EXPECT_EQ(row, nullptr) << m.id;
    } else {
      // ASSERT leaves the test at once, so the row is not dereferenced when it is null.
      ASSERT_NE(row, nullptr) << m.id;
      EXPECT_EQ(row->attributes.sensor_type, m.sensor_type) << m.id;
      EXPECT_EQ(row->attributes.interface_type, m.interface_type) << m.id;
    }
  }
  // 2056 and 2057 share the fills of 2027 and 2028.
  EXPECT_EQ(SAL_DefinitionFillForModel(2056), &SAL_FillCameraDefinition_2027);
  EXPECT_EQ(SAL_DefinitionFillForModel(2057), &SAL_FillCameraDefinition_2028);
  // Even the model name must be equal here, unlike the pairs 2039/2005 and 2038/2004, which have
  // fills of their own and differ in DeviceModelName.
  EXPECT_EQ(DifferingMembers(Def(2056), Def(2027)), Names{});
  EXPECT_EQ(DifferingMembers(Def(2057), Def(2028)), Names{});
}

TEST_F(Imx661Imx811Imx927Definitions, SubFamilyTables) {
  for (const Model& m : kModels) {
    // The label, for example "A 1787", names the sub-family and the model in a failure message,
    // since one table is checked against several models.
    ExpectMembers(Def(m.id), SubFamilyContent(m.sub_family),
                  std::string(1, m.sub_family) + " " + std::to_string(m.id));
    // Content common to the group.
    ExpectMembers(Def(m.id),
                  {{"BinningHorizontal", U32(1, 1, 2, 1)},
                   {"TestPattern", Enum(0, {0, 3, 11})},
                   {"TestPatternGeneratorSelector", Enum(0, {0, 1})},
                   {"DPUnitSelector", Enum(1, {1})},
                   {"DPProcSelector", Enum(5, {5})},
                   {"DPParamSelector", Enum(6, {6, 7})},
                   {"AcquisitionBurstFrameCount", U32(1, 1, 2147483647, 1)},
                   {"AcquisitionFrameCount", U32(0, 0, 0xFFFFFFFFu, 1)},
                   {"UserOutputSelector", Enum(1, {1, 2, 3, 4})},
                   {"GainSelector", Enum(0, {0, 1, 2})},
                   {"ImageArea", Enum(0, {0, 1})},
                   {"TimeStamp", kFlag},
                   {"DeviceModeID", kFlag},
                   {"DPParamValue", kFlag},
                   {"ProbeValue", kFlag},
                   {"AcquisitionStart", kFlag},
                   {"AcquisitionStop", kFlag},
                   {"AcquisitionAbort", kFlag},
                   {"DeviceClockFrequency", kAbsent},
                   {"SensorTimingMode", kAbsent},
                   {"MetadataSamplingMode", kAbsent},
                   {"FastTriggerMode", kAbsent},
                   {"TofReadoutMode", kAbsent},
                   {"RegionSelector", kAbsent},
                   {"DualADCMode", kAbsent},
                   {"ExposureTimeSelector", kAbsent},
                   {"PixelColorFilter", m.mono ? Enum(1, {1}) : Enum(2, {2})}},
                  std::to_string(m.id));
  }
}

TEST_F(Imx661Imx811Imx927Definitions, PixelFormatListsAndDefaults) {
  // The IMX811 lists are the IMX927 lists with two more formats each: 0x01100025 and 0x010E0104
  // for mono, 0x0110010A and 0x010E0106 for colour.
  const Ints imx811_mono = {0x01100003, 0x010A0046, 0x01100005, 0x010C0047,
                            0x01100025, 0x010E0104, 0x01100007, 0x01080001};
  const Ints imx811_colour = {0x0110000D, 0x010A0058, 0x01100011, 0x010C0059,
                              0x0110010A, 0x010E0106, 0x0110002F, 0x01080009};
  const Ints imx927_mono = {0x01100003, 0x010A0046, 0x01100005, 0x010C0047, 0x01100007, 0x01080001};
  const Ints imx927_colour = {0x0110000D, 0x010A0058, 0x01100011, 0x010C0059, 0x0110002F, 0x01080009};
  for (const Model& m : kModels) {
    const SAL_CameraDefinition& d = Def(m.id);
    std::string expected;
    if (m.sub_family == 'A') {
      // Each colour code is the mono code plus 0x400, for example 0x8037000A and 0x8037040A. The
      // default 0x80370008 stands next to last in its list, so the default cannot be taken from
      // the first entry.
      expected = m.mono ? Enum(0x80370008, {0x8037000A, 0x803A000A, 0x8137000A, 0x813A000A,
                                             0x8037000C, 0x803A000C, 0x8137000C, 0x813A000C,
                                             0x8037000E, 0x803A000E, 0x8137000E, 0x813A000E,
                                             0x80370010, 0x803A0010, 0x80370008, 0x803A0008})
                        : Enum(0x80370408, {0x8037040A, 0x803A040A, 0x8137040A, 0x813A040A,
                                            0x8037040C, 0x803A040C, 0x8137040C, 0x813A040C,
                                            0x8037040E, 0x803A040E, 0x8137040E, 0x813A040E,
                                            0x80370410, 0x803A0410, 0x80370408, 0x803A0408});
    } else if (Imx927(m.sub_family)) {
      // The default is the last entry of the list here and for the IMX811.
      expected = m.mono ? Enum(0x01080001, imx927_mono) : Enum(0x01080009, imx927_colour);
    } else {
      expected = m.mono ? Enum(0x01080001, imx811_mono) : Enum(0x01080009, imx811_colour);
    }
    EXPECT_EQ(DescribeMember(d, "PixelFormat"), expected) << m.id;
  }
}

TEST_F(Imx661Imx811Imx927Definitions, TwinsDifferOnlyWhereTheLineSays) {
  // The sets are compared for equality, so a twin fails both when an extra member differs and when
  // one of these three turns out the same.
  const Names colour_and_formats = {"DeviceModelName", "PixelColorFilter", "PixelFormat"};
  // Mono id first. The pair 2057/2056 is left out because it shares the fills of 2028 and 2027,
  // and 1787/1788 is compared separately below with a longer list.
  const std::pair<uint32_t, uint32_t> twins[] = {{1799, 1796}, {1866, 1865}, {2049, 2048},
                                                 {2005, 2004}, {2039, 2038}, {2028, 2027},
                                                 {2040, 2041}};
  for (const auto& [mono, colour] : twins) {
    EXPECT_EQ(DifferingMembers(Def(mono), Def(colour)), colour_and_formats) << mono;
  }
  // On the IMX661 the colour model adds the Bayer binning and decimation
  // patterns.
  Names imx661 = colour_and_formats;
  imx661.insert({"BinningHorizontalPattern", "BinningVerticalPattern",
                 "DecimationHorizontalPattern", "DecimationVerticalPattern"});
  EXPECT_EQ(DifferingMembers(Def(1787), Def(1788)), imx661);
  // The comparison above shows that the patterns differ but not their values, so one is pinned on
  // each side. SubFamilyContent leaves these patterns out for A because its table serves both the
  // mono and the colour model.
  EXPECT_EQ(DescribeMember(Def(1787), "BinningVerticalPattern"), Enum(1, {1}));
  EXPECT_EQ(DescribeMember(Def(1788), "DecimationVerticalPattern"), Enum(1, {1, 2}));
  // The two IMX927 pairs of interface type 8 write the same values.
  EXPECT_EQ(DifferingMembers(Def(2039), Def(2005)), Names{"DeviceModelName"});
  EXPECT_EQ(DifferingMembers(Def(2038), Def(2004)), Names{"DeviceModelName"});
}

TEST_F(Imx661Imx811Imx927Definitions, DecimationOfTheImx811ReadsTheDefaultOne) {
  // One mono model each of B, C and D. The decimation is not available there, but its value must
  // still be 1 and not 0, so that code reading the value without looking at the availability gets
  // no decimation.
  for (uint32_t id : {1799u, 1866u, 2049u}) {
    EXPECT_EQ(Def(id).DecimationHorizontal.available, 0) << id;
    EXPECT_EQ(Def(id).DecimationHorizontal.value, 1u) << id;
    EXPECT_EQ(Def(id).DecimationVertical.value, 1u) << id;
  }
}

TEST(Imx811Imx927UsbRoutes, EntriesReachTheirModelsFillsByRoute) {
  Quiet quiet;
  // The route list is kept as a pointer, which loses the array length, so the count is stored
  // beside it. It has to be taken with std::size on the array itself.
  struct Case {
    const SAL_DefinitionRoute* routes;
    size_t count;
    uint32_t id;
    SAL_FillFn fill;
  };
  const Case cases[] = {
      {SAL_IMX811_USB_DefinitionRoutes, std::size(SAL_IMX811_USB_DefinitionRoutes), 2048,
       &SAL_FillCameraDefinition_2048},
      {SAL_IMX811_USB_DefinitionRoutes, std::size(SAL_IMX811_USB_DefinitionRoutes), 2049,
       &SAL_FillCameraDefinition_2049},
      {SAL_IMX927_USB_DefinitionRoutes, std::size(SAL_IMX927_USB_DefinitionRoutes), 2040,
       &SAL_FillCameraDefinition_2040},
      {SAL_IMX927_USB_DefinitionRoutes, std::size(SAL_IMX927_USB_DefinitionRoutes), 2041,
       &SAL_FillCameraDefinition_2041},
  };
  for (const Case& c : cases) {
    auto ctx = MakeZeroed<SAL_Context>();
    EXPECT_TRUE(SAL_BuildRouteDefinition(ctx.get(), c.id, c.routes, c.count)) << c.id;
    // The reference is built without the routes: default handlers first, then the model's own
    // fill. A route that leads to the wrong fill shows up as differing members, at least in the
    // model name.
    auto direct = MakeZeroed<SAL_Context>();
    SAL_Default_Fill_Handlers(direct.get());
    c.fill(direct.get());
    EXPECT_EQ(DifferingMembers(ctx->definition, direct->definition), Names{}) << c.id;
    // The test installs no handlers in ctx itself, so this shows that building by route also sets
    // the default ones.
    EXPECT_EQ(ctx->handlers.FillSalHandlers, &SAL_Default_Handler_FillSalHandlers) << c.id;
  }
  // Two routes per list match the two cases per list above. A route added to either list fails
  // here until the count is changed, which is the moment to add its case.
  EXPECT_EQ(std::size(SAL_IMX811_USB_DefinitionRoutes), 2u);
  EXPECT_EQ(std::size(SAL_IMX927_USB_DefinitionRoutes), 2u);
  // An id of the other entry builds nothing.
  auto other = MakeZeroed<SAL_Context>();
  // 2040 belongs to the IMX927 list, so the lookup in the IMX811 list must return false, and the
  // model name must stay unavailable as in a new context.
  EXPECT_FALSE(SAL_BuildRouteDefinition(other.get(), 2040, SAL_IMX811_USB_DefinitionRoutes,
                                        std::size(SAL_IMX811_USB_DefinitionRoutes)));
  EXPECT_EQ(other->definition.DeviceModelName.available, 0);
}

}  // namespace

}  // namespace imx661_imx811_imx927_definitions_test
