// The definitions of the USB-attached cameras (IMX675, IMX568, IMX556 and
// IMX174) and of the PCIe cameras with single sensors (GSENSE6060, IMX990,
// HYDRA3DP, GCINE4349, IMX455 scientific): the sensor tables spelled out a
// second time, what equal models share, the edge cases, and the USB models
// reached through the route lists of their sensor files' USB entries.
#include <gtest/gtest.h>

#include <bit>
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

namespace usb_single_sensor_definitions_test {

namespace {

using namespace camera_models_test;
using Ints = std::vector<uint32_t>;
using Names = std::set<std::string>;

// SAL_ModelDefinitionGroups also yields groups of other data sets;
// FifteenFillsForSeventeenModelIds compares this string with strcmp and skips them, so its
// expected totals hold for this set alone.
constexpr char kDataSet[] = "usb_single_sensor";

// Picks the case of SensorContent. A new sensor needs a case there, and a decision on whether
// MipiBridge, the IMX174 exception and the ExposureMode lines at the end apply to it.
enum Sensor { IMX675, IMX568, IMX556, IMX174, GSENSE, IMX990, HYDRA, GCINE, IMX455 };

// One row for each model id. The sensor and the colour filter together determine the whole
// expected table, so two ids with the same pair, such as 1590 and 1984, are checked against
// identical content.
struct Model {
  uint32_t id;
  Sensor sensor;
  uint32_t colour_filter;  // PixelColorFilter
  // True means that FindCameraDeviceDefinition must return null for the id, false that it must
  // find an entry.
  bool usb;
};
// The fixture builds its contexts from these rows, so an id that a test passes to Def has to be
// listed here. The ids are distinct, which the comparison with the set of 17 collected ids relies
// on.
const Model kModels[] = {
    {1579, IMX675, 1, true}, {1580, IMX675, 2, true}, {1589, IMX568, 3, true},
    {1590, IMX568, 1, true}, {1984, IMX568, 1, true}, {1591, IMX556, 1, true},
    {1659, IMX556, 1, true}, {1859, IMX556, 1, true}, {1982, IMX174, 1, true},
    {1438, GSENSE, 1, false}, {1594, IMX990, 1, false}, {1846, HYDRA, 1, false},
    {1847, HYDRA, 1, false}, {1848, HYDRA, 1, false}, {1868, GCINE, 1, false},
    {1867, GCINE, 4, false}, {1961, IMX455, 1, false},
};

// Not the same split as Model::usb: the IMX174 is a USB model too, but it answers false here and
// takes the other branch of the shared content.
bool MipiBridge(Sensor s) { return s == IMX675 || s == IMX568 || s == IMX556; }

// LineSelector values of GSENSE and IMX455: 0 to 18, each once, with 9 to 18 placed ahead of 1 to
// 8.
const Ints kLines19 = {0, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 1, 2, 3, 4, 5, 6, 7, 8};
// LineSource values of GSENSE. This is not kSources18 with more entries: 12 is in the shorter list
// and missing here.
const Ints kSources33 = {11, 4,  17, 8,  2,  20, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 21,
                         22, 23, 24, 25, 26, 27, 28, 0,  1,  14, 13, 15, 100, 101, 102, 103};
// TimestampResetSource values shared by GSENSE and IMX455; a change here alters the expectation
// for both.
const Ints kReset27 = {0,  20, 21, 22, 23, 28, 37, 38, 39, 40, 41, 42, 43, 44,
                       45, 46, 29, 30, 31, 32, 33, 34, 35, 36, 19, 17, 18};
// LineSource values shared by IMX174 and IMX990, both with 11 as the current value.
const Ints kSources18 = {11, 4, 8, 2, 20, 21, 22, 23, 24, 25, 26, 27, 0, 1, 14, 13, 15, 12};
// Pixel formats shared by IMX174 and IMX990. Their current value, 0x01080001, is the last entry
// and not the first, so it is passed to Enum separately.
const Ints kMono6 = {0x01100003, 0x010A0046, 0x01100005, 0x010C0047, 0x01100007, 0x01080001};

// Sizes, sensor, binning, exposure, line, device and sensor-specific
// content by sensor; colour is the
// model's PixelColorFilter.
MemberContents SensorContent(Sensor s, uint32_t colour) {
  // Collects pairs of member name and expected content. Along each path through the function a
  // member is added once; the conditions after the switch keep it so, and a new line there must
  // not name a member that a case has already described.
  MemberContents c;
  auto add = [&](const char* member, const std::string& content) { c.emplace_back(member, content); };
  // Takes eighteen numbers by position: full size, minimum and step for the sensor width, sensor
  // height, width and height, then the minimums of WidthMax and HeightMax, then maximum and step
  // for each offset. All are plain uint32_t, so the compiler does not notice two swapped
  // arguments.
  auto size = [&](uint32_t sw, uint32_t swmin, uint32_t swinc, uint32_t sh, uint32_t shmin,
                  uint32_t shinc, uint32_t w, uint32_t wmin, uint32_t winc, uint32_t h,
                  uint32_t hmin, uint32_t hinc, uint32_t wmmin, uint32_t hmmin, uint32_t ox,
                  uint32_t oxinc, uint32_t oy, uint32_t oyinc) {
    // U32 takes value, minimum, maximum and step. The full size is passed as both value and
    // maximum, so the expected current size is the largest one.
    add("SensorWidth", U32(sw, swmin, sw, swinc));
    add("SensorHeight", U32(sh, shmin, sh, shinc));
    add("Width", U32(w, wmin, w, winc));
    add("Height", U32(h, hmin, h, hinc));
    // WidthMax shares its value, maximum and step with Width and has only its minimum as an
    // argument of its own; HeightMax does the same with Height.
    add("WidthMax", U32(w, wmmin, w, winc));
    add("HeightMax", U32(h, hmmin, h, hinc));
    // Offsets start at 0 and their maximum is given outright, not computed from the width: it
    // equals the full width of 1936 for IMX174 and is 0 for IMX455.
    add("OffsetX", U32(0, 0, ox, oxinc));
    add("OffsetY", U32(0, 0, oy, oyinc));
  };
  // Filter 1 counts as mono and every other value as colour. Only the IMX675, IMX568 and GCINE
  // cases use this; the other sensors have just filter 1 in kModels.
  const bool mono = colour == 1;
  // There is no default case, so a Sensor value without a case would get only the shared content
  // below.
  switch (s) {
    case IMX675:
      // Read by position: SensorWidth is fixed at 2592; Width is 2592, from 528 in steps of 16;
      // Height is 1960, from 4 in steps of 4; WidthMax cannot go below 2592; OffsetX runs from 0
      // to 2576 in steps of 2 and OffsetY from 0 to 1956 in steps of 4.
      size(2592, 2592, 16, 1960, 1960, 4, 2592, 528, 16, 1960, 4, 4, 2592, 1960, 2576, 2, 1956, 4);
      add("SensorBitDepth", U32(10, 10, 12, 2));
      add("Gain", F32(0, 0, 72));
      add("GainSelector", kAbsent);
      add("TestPattern", Enum(0, {0, 9, 11}));
      add("BinningHorizontal", U32(1, 1, 2, 1));
      // The pattern has a single allowed value that follows the colour filter: model 1579 (filter
      // 1) expects 1, model 1580 (filter 2) expects 2.
      add("BinningHorizontalPattern", mono ? Enum(1, {1}) : Enum(2, {2}));
      add("DecimationHorizontal", kAbsent);
      add("DecimationSelector", kAbsent);
      add("ExposureTime", F32(1000, 1, 10000000));
      add("AcquisitionFrameRate", F32(10000, 0.1f, 10000));
      add("TriggerSource", Enum(1, {1, 2, 3, 4, 0}));
      add("SensorShutterMode", Enum(1, {1}));
      add("MetadataSamplingMode", Enum(0, {0, 1, 2, 3, 4}));
      add("DualADCMode", Enum(0, {2, 0}));
      add("DualADCGainRatio", F32(17.3f, 17.3f, 62.3f));
      // Each colour code is the mono code plus 0x0400, for example 0x8400000A and 0x8400040A. The
      // IMX568 colour codes below use 0x0100 in that place.
      add("PixelFormat", mono ? Enum(0x8400000A, {0x8400000A, 0x8400000C, 0x8461000C})
                              : Enum(0x8400040A, {0x8400040A, 0x8400040C, 0x8461040C}));
      break;
    case IMX568:
      size(2472, 2472, 24, 2064, 2064, 8, 2472, 624, 24, 2064, 8, 8, 2472, 2064, 2464, 8, 2056, 8);
      add("SensorBitDepth", U32(8, 8, 12, 2));
      add("Gain", F32(0, 0, 24));
      add("GainSelector", Enum(0, {0, 1}));
      add("TestPattern", Enum(0, {0, 3, 11}));
      // Only the mono models can bin by 2. For model 1589 the range closes to 1, while decimation
      // by 2 stays open to mono and colour alike.
      add("BinningHorizontal", mono ? U32(1, 1, 2, 1) : U32(1, 1, 1, 1));
      add("BinningVertical", mono ? U32(1, 1, 2, 1) : U32(1, 1, 1, 1));
      add("BinningHorizontalPattern", mono ? Enum(1, {1}) : Enum(2, {2}));
      add("DecimationVerticalPattern", mono ? Enum(1, {1}) : Enum(2, {2}));
      add("DecimationHorizontal", U32(1, 1, 2, 1));
      add("DecimationVertical", U32(1, 1, 2, 1));
      add("ExposureTime", F32(1000, 1, 30000000));
      add("AcquisitionFrameRate", F32(10000, 0.1f, 10000));
      add("TriggerSource", Enum(1, {1, 2, 3, 4, 0}));
      add("SensorShutterMode", Enum(0, {0}));
      add("MetadataSamplingMode", Enum(0, {0, 1, 2, 3, 4}));
      add("FastTriggerMode", U32(0, 0, 1, 1));
      add("PixelFormat", mono ? Enum(0x01080001, {0x01080001, 0x8400000A, 0x8400000C})
                              : Enum(0x0108000B, {0x0108000B, 0x8400010A, 0x8400010C}));
      break;
    case IMX556:
      size(640, 640, 4, 480, 480, 2, 640, 140, 4, 480, 2, 2, 640, 480, 632, 4, 478, 2);
      add("SensorBitDepth", U32(12, 12, 12, 2));
      add("Gain", kAbsent);
      add("GainSelector", kAbsent);
      add("TestPattern", Enum(0, {0, 3, 4, 11}));
      add("BinningHorizontal", U32(1, 1, 4, 1));
      add("DecimationVertical", U32(1, 1, 1, 1));
      // The current exposure equals the maximum of 1000. TofPhaseExposureTime below has the same
      // limits, 0.25 to 1000, but stands at 100.
      add("ExposureTime", F32(1000, 0.25f, 1000));
      add("AcquisitionFrameRate", F32(60, 0.1f, 10000));
      add("TriggerSource", Enum(1, {1, 2, 0}));
      add("LineSelector", Enum(0, {0, 1, 2, 3, 4, 5, 6, 7}));
      add("LineSource", Enum(0, {0, 1}));
      add("LineFormat", Enum(2, {2, 1}));
      add("LineInverter", kFlag);
      add("MetadataSamplingMode", Enum(0, {0, 4}));
      add("HighConversionGain", U32(0, 0, 1, 1));
      add("TofReadoutMode", Enum(4, {4, 2, 0, 3, 1}));
      add("TofModulationFrequency", F32(100, 4, 100));
      // The count and the selector below both reach 8, so each phase that can be configured can
      // also be selected; the count stands at 4.
      add("TofPhasesCount", U32(4, 1, 8, 1));
      add("TofPhaseSelector", U32(1, 1, 8, 1));
      add("TofPhaseAngle", F32(0, 0, 315));
      add("TofPhaseExposureTime", F32(100, 0.25f, 1000));
      add("TofVCSELVoltageMV", U32(2000, 0, 5000, 1));
      add("PixelFormat",
          Enum(0x84AB0F0C, {0x84AB0F0C, 0x84A20F0C, 0x84A10F0C, 0x84A30F0C, 0x84A05F0C}));
      break;
    case IMX174:
      // The sensor members go down to 8 wide while Width stops at 16, so the two minimums must not
      // be merged into one.
      size(1936, 8, 8, 1216, 2, 2, 1936, 16, 16, 1216, 2, 2, 1936, 1216, 1936, 8, 1216, 2);
      add("SensorBitDepth", U32(10, 10, 12, 2));
      add("Gain", F32(0, 0, 24));
      add("GainSelector", Enum(0, {0, 1, 2}));
      add("LUTIndex", U32(0, 0, 4095, 1));
      add("SensorOutputChannelCount", U32(8, 2, 8, 2));
      add("BinningHorizontal", U32(1, 1, 1, 1));
      add("DecimationHorizontal", U32(1, 1, 2, 1));
      add("ExposureMode", Enum(1, {1, 2}));
      // The current exposure is the minimum, 19, unlike the bridge models, which stand at 1000.
      add("ExposureTime", F32(19, 19, 30000000));
      add("AcquisitionFrameRate", F32(10000, 0.5f, 10000));
      add("TriggerSelector", Enum(2, {2, 1, 4, 5, 0}));
      add("TriggerSource", kAbsent);
      add("TriggerActivation", Enum(2, {2, 1, 3, 4, 5, 0}));
      add("TriggerOverlap", Enum(3, {3, 0, 2, 1}));
      add("SensorLinePeriod", F32(1, 0, 10000));
      add("LineSelector", kAbsent);
      add("LineSource", Enum(11, kSources18));
      add("LineFormat", Enum(2, {2, 1, 3, 0}));
      add("LineDebounceTimeRisingEdge", U32(0, 0, 10000, 1));
      add("TimestampResetSource", kAbsent);
      add("DeviceFirmwareVersionSelector", Enum(0, {0, 1, 2}));
      add("DeviceModeID", kFlag);
      // PayloadSize, DeviceManifest and DeviceReset are described in this case because the shared
      // block for the other sensors outside the bridge group, which expects different content for
      // them, leaves IMX174 out.
      add("PayloadSize", kFlag);
      add("DeviceStatus", kFlag);
      add("DeviceManifest", Text("used"));
      add("DeviceReset", kFlag);
      add("ReverseX", kFlag);
      add("PixelFormat", Enum(0x01080001, kMono6));
      break;
    case GSENSE:
      // The sensor height is 6200 but Height and HeightMax end at 6144, so the image cannot be as
      // tall as the sensor.
      size(6200, 32, 8, 6200, 32, 2, 6200, 8, 8, 6144, 8, 8, 6200, 6144, 6200, 8, 6144, 8);
      add("SensorBitDepth", U32(12, 12, 14, 2));
      add("Gain", F32(0, 0, 40));
      add("TestPattern", Enum(0, {0, 11}));
      add("TestPatternGeneratorSelector", Enum(1, {1}));
      add("SensorOutputChannelCount", U32(32, 32, 32, 8));
      add("LUTEnable", kAbsent);
      add("BinningHorizontal", U32(1, 1, 4, 1));
      add("BinningSelector", Enum(1, {1}));
      // The float members repeat the integer binning range of 1 to 4.
      add("BinningHorizontalFloat", F32(1, 1, 4));
      add("BinningVerticalFloat", F32(1, 1, 4));
      add("DecimationVertical", U32(1, 1, 4, 1));
      add("TriggerSelector", Enum(2, {2, 4, 0}));
      add("TriggerSource", Enum(12, {12, 13, 14, 15, 16, 17, 18, 19, 6, 7, 8, 0}));
      add("TriggerOverlap", kAbsent);
      add("LineSelector", Enum(0, kLines19));
      add("LineSource", Enum(11, kSources33));
      add("TimestampResetSource", Enum(0, kReset27));
      add("DeviceFirmwareVersionSelector", Enum(0, {0, 1}));
      add("DPUnitSelector", Enum(1, {1, 0}));
      add("DPProcSelector", Enum(3, {3, 4, 1, 0, 2}));
      add("DPParamSelector", Enum(5, {5, 0, 4}));
      add("SensorTimingMode", U32(0, 0, 1, 1));
      add("SensorLowPowerMode", Enum(2, {2, 0}));
      add("ImageArea", Enum(0, {0, 1}));
      add("SensorShutterMode", Enum(1, {1}));
      add("PixelFormat", Enum(0x01100007, {0x01100007, 0x8132000C}));
      break;
    case IMX990:
      // The sizes are written out here because size() would also describe SensorHeight, OffsetX
      // and OffsetY with ranges, and this sensor is expected to lack all three.
      add("SensorWidth", U32(1296, 8, 1296, 8));
      add("SensorHeight", kAbsent);
      add("Width", U32(1296, 8, 1296, 8));
      add("Height", U32(1032, 8, 1032, 8));
      add("WidthMax", U32(1296, 1296, 1296, 8));
      add("HeightMax", U32(1032, 1032, 1032, 8));
      add("OffsetX", kAbsent);
      add("OffsetY", kAbsent);
      add("SensorBitDepth", U32(12, 8, 12, 2));
      add("Gain", kAbsent);
      add("ExposureTime", kAbsent);
      add("GainSelector", Enum(0, {0, 1, 2}));
      add("BinningHorizontal", kAbsent);
      add("BinningSelector", kAbsent);
      add("DecimationHorizontal", kAbsent);
      add("ExposureMode", Enum(1, {1, 2}));
      add("TriggerSource", Enum(5, {5, 7, 8, 0}));
      add("TriggerOverlap", Enum(3, {3, 0, 2, 1}));
      add("SensorLinePeriod", kFlag);
      add("LineSelector", Enum(0, {0, 1, 2, 3, 4, 5, 6, 7}));
      add("LineSource", Enum(11, kSources18));
      add("TimestampResetSource", Enum(0, {0, 20, 22, 32, 34, 35, 19, 17}));
      add("DeviceModeID", kFlag);
      add("DPParamSelector", Enum(7, {7, 0}));
      add("PixelFormat", Enum(0x01080001, kMono6));
      break;
    case HYDRA:
      size(832, 8, 8, 600, 4, 1, 832, 8, 8, 600, 4, 1, 832, 600, 824, 8, 599, 1);
      add("SensorBitDepth", U32(12, 12, 12, 1));
      add("Gain", kAbsent);
      add("GainSelector", kAbsent);
      add("BinningHorizontal", kAbsent);
      // Horizontal decimation is present but can only be 1; vertical decimation goes up to 8.
      add("DecimationHorizontal", U32(1, 1, 1, 1));
      add("DecimationVertical", U32(1, 1, 8, 1));
      add("ExposureTime", F32(1000, 1, 1000));
      add("TriggerOverlap", Enum(0, {0, 2}));
      add("TriggerActivation", Enum(2, {2, 1, 3, 4, 5, 0}));
      add("DPParamSelector", Enum(7, {7, 0}));
      add("TofVCSELVoltageMV", U32(2000, 0, 5000, 1));
      add("TofReadoutMode", kAbsent);
      add("DeviceModeID", kAbsent);
      // The current value 0x80710008 is the last entry of the list.
      add("PixelFormat", Enum(0x80710008, {0x8071000A, 0x8171000A, 0x8071000C, 0x8171000C,
                                           0x80710010, 0x80710008}));
      break;
    case GCINE:
      size(8192, 32, 32, 6016, 16, 16, 8192, 32, 32, 6016, 16, 16, 8192, 6016, 8160, 32, 4336, 16);
      add("SensorBitDepth", U32(16, 16, 16, 1));
      add("Gain", kAbsent);
      add("GainSelector", Enum(2, {2}));
      add("TestPattern", Enum(0, {0, 3, 11}));
      add("BinningHorizontal", kAbsent);
      add("ExposureMode", Enum(1, {1, 2}));
      add("ExposureTime", F32(1000, 18, 1050000));
      add("TriggerSource", Enum(10, {10, 11, 12, 5, 6, 7, 8, 9, 0}));
      add("TriggerActivation", Enum(1, {1, 3, 4, 5, 0}));
      add("SensorLinePeriod", kAbsent);
      add("SensorShutterMode", Enum(1, {1}));
      add("LineSelector", Enum(0, {0, 9, 10, 11, 1, 2, 3, 4, 5, 6, 7, 8}));
      add("DPUnitSelector", Enum(1, {1}));
      add("DPProcSelector", Enum(5, {5}));
      add("DPParamSelector", Enum(6, {6, 7}));
      add("SensorTimingMode", U32(0, 0, 1, 1));
      add("DualADCMode", Enum(0, {2, 0}));
      // Models 1868 (filter 1) and 1867 (filter 4) each get eight formats, with the current one at
      // the end of the list.
      add("PixelFormat",
          mono ? Enum(0x01080001, {0x01100003, 0x010A0046, 0x01100005, 0x010C0047, 0x01100025,
                                   0x010E0104, 0x01100007, 0x01080001})
               : Enum(0x01080008, {0x0110000C, 0x010A0056, 0x01100010, 0x010C0057, 0x01100109,
                                   0x010E0105, 0x0110002E, 0x01080008}));
      break;
    case IMX455:
      // Width and Height have equal minimum and maximum and both offsets end at 0, so the image is
      // expected at full size and cannot be moved.
      size(9568, 9568, 32, 6380, 6380, 2, 9568, 9568, 32, 6380, 6380, 2, 9568, 6380, 0, 32, 0, 32);
      add("SensorBitDepth", U32(16, 12, 16, 2));
      add("Gain", F32(0, -4, 40));
      add("SensorOutputChannelCount", U32(8, 8, 8, 1));
      add("LUTEnable", kAbsent);
      add("BinningHorizontal", kAbsent);
      add("ExposureTime", F32(90, 90, 2000000000));
      add("TriggerSource", Enum(12, {12, 13, 14, 15, 16, 17, 18, 19, 6, 7, 8, 0}));
      add("TriggerOverlap", kAbsent);
      add("SensorLinePeriod", kAbsent);
      add("LineSelector", Enum(0, kLines19));
      add("TimestampResetSource", Enum(0, kReset27));
      add("ReverseX", kFlag);
      add("AcquisitionStart", kAbsent);
      add("AcquisitionStop", kAbsent);
      add("PixelFormat", Enum(0x01100007, {0x01100007}));
      break;
  }
  // What the three MIPI-bridge models share.
  if (MipiBridge(s)) {
    // Content that depends on the bridge and not on the sensor behind it. A member that differs
    // between the three sensors belongs in their cases or under a condition as below.
    add("DeviceFamilyName", Text("ZA"));
    // All of these names are expected absent for the three sensors. A case must not describe one
    // of them, or the table would hold two contradicting entries for it.
    for (const char* absent :
         {"DeviceID", "DeviceVersion", "DeviceSerialNumber", "TimeStamp", "AcquisitionAbort",
          "AcquisitionFrameCount", "LineStatus", "UserOutputSelector", "UserOutputValue",
          "LineStatusAll", "UserOutputValueAll", "UserOutputValueAllMask",
          "LineDebounceTimeRisingEdge", "LineDebounceTimeFallingEdge", "LUTEnable", "LUTIndex",
          "BufferHeaderCheckEnabled", "ImageUserData", "DeviceModeID", "DPParamValue",
          "DeviceReset"}) {
      add(absent, kAbsent);
    }
    add("DeviceFirmwareVersionSelector", Enum(1, {1}));
    add("AcquisitionBurstFrameCount", U32(1, 1, 10000, 1));
    add("TriggerSelector", Enum(2, {2, 0}));
    add("TriggerActivation", Enum(1, {1, 5, 0}));
    add("TriggerOverlap", Enum(2, {0, 2}));
    add("TestPatternGeneratorSelector", Enum(0, {2, 0}));
    add("TimestampResetSource", Enum(0, {0, 19}));
    add("ExposureMode", Enum(1, {1}));
    add("SensorLinePeriod", kFlag);
    add("ReverseX", kFlag);
    // Value, minimum and maximum are all 0: the member is present, but its stored range is empty
    // apart from 0.
    add("PayloadSize", U32(0, 0, 0, 1));
    add("SensorBlackLevelOffsetRaw", s == IMX556 ? kAbsent : kFlag);
    // The IMX556 case describes its own line members, LineInverter as present among them; without
    // this condition that member would be expected both present and absent.
    if (s != IMX556) {
      add("LineSelector", Enum(0, {0, 1, 2, 3}));
      add("LineSource", kAbsent);
      add("LineFormat", Enum(1, {1}));
      add("LineInverter", kAbsent);
    }
  } else {
    // Reached by IMX174 and the five PCIe sensors.
    add("DeviceID", Text("used"));
    add("TimeStamp", kFlag);
    add("AcquisitionAbort", kFlag);
    add("AcquisitionFrameCount", U32(0, 0, 0xFFFFFFFFu, 1));
    // The limit is the largest signed 32-bit number, against 10000 for the bridge models, while
    // AcquisitionFrameCount above uses the full unsigned range.
    add("AcquisitionBurstFrameCount", U32(1, 1, 2147483647, 1));
    add("SensorBlackLevelOffsetRaw", s == IMX174 ? kFlag : kAbsent);
  }
  // Leaves exactly the sensors whose kModels rows have usb set to false.
  if (!MipiBridge(s) && s != IMX174) {
    add("BufferHeaderCheckEnabled", U32(0, 0, 1, 1));
    add("ImageUserData", kFlag);
    add("PayloadSize", U32(0, 0, 0, 1));
    add("AcquisitionFrameRate", F32(1000000, 0.1f, 1000000));
    add("DeviceReset", kAbsent);
    add("DeviceManifest", kAbsent);
  }
  // GSENSE, IMX455 and, on the next line, HYDRA allow one exposure mode. IMX990 and GCINE allow
  // two and state that in their cases, so they must stay out of these conditions.
  if (s == GSENSE || s == IMX455) add("ExposureMode", Enum(1, {1}));
  if (s == HYDRA) add("ExposureMode", Enum(1, {1}));
  // A model offers only its own filter, so the value is also the whole list.
  add("PixelColorFilter", Enum(colour, {colour}));
  return c;
}

// GoogleTest creates a new fixture for each test, so every test gets all 17 definitions freshly
// built and cannot see changes made by another.
class UsbSingleSensorDefinitions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named, so that it lives until SetUp returns and covers the whole loop; an unnamed temporary
    // would end at once.
    Quiet quiet;
    for (const Model& m : kModels) built_[m.id] = BuildForModel(m.id);
  }
  // at() throws for an id that is not in kModels, where operator[] would insert an empty entry.
  // The reference points into a context held by built_ and is good only while the fixture lives.
  const SAL_CameraDefinition& Def(uint32_t id) { return built_.at(id)->definition; }
  std::map<uint32_t, Zeroed<SAL_Context>> built_;
};

// There are two fills fewer than ids because 1591, 1659 and 1859 share one: 17 - 2 = 15.
TEST_F(UsbSingleSensorDefinitions, FifteenFillsForSeventeenModelIds) {
  size_t groups = 0, definitions = 0;
  std::set<uint32_t> ids;
  for (const SAL_ModelDefinitionGroup& g : SAL_ModelDefinitionGroups()) {
    if (std::strcmp(g.data_set, kDataSet) != 0) continue;
    ++groups;
    for (const SAL_ModelDefinition& d : SAL_GroupDefinitions(g)) {
      ++definitions;
      // The set drops repeated ids, so the size check below counts distinct models and not table
      // rows.
      for (const SAL_ModelDefinitionModel& m : SAL_DefinitionModels(d)) ids.insert(m.model_id);
    }
  }
  EXPECT_EQ(groups, 9u);
  EXPECT_EQ(definitions, 15u);
  EXPECT_EQ(ids.size(), 17u);
  for (const Model& m : kModels) {
    // With exactly 17 ids collected, finding each of the 17 distinct ids of kModels proves that
    // the two sets are equal; a surplus id in the tables would fail the size check.
    EXPECT_TRUE(ids.count(m.id)) << m.id;
    // Compares two truth values, so it fails both when a USB model has an entry in that table and
    // when a PCIe model has none.
    EXPECT_EQ(FindCameraDeviceDefinition(m.id) == nullptr, m.usb) << m.id;
  }
}

TEST_F(UsbSingleSensorDefinitions, SensorTables) {
  for (const Model& m : kModels) {
    // The id goes along as a label, so that a failure inside the loop tells which model it belongs
    // to.
    ExpectMembers(Def(m.id), SensorContent(m.sensor, m.colour_filter), std::to_string(m.id));
    // Written by every fill of the group.
    ExpectMembers(Def(m.id),
                  {{"DeviceFirmwareVersion", Text("used")},
                   {"DeviceUserID", Text("used")},
                   {"AcquisitionMode", Enum(2, {2})},
                   {"TriggerMode", Enum(0, {0, 1})},
                   {"DeviceClockFrequency", kAbsent},
                   {"DualADCThreshold", kAbsent},
                   {"CompressionRegionSelector", kAbsent},
                   {"ShortIntervalShutterMode", kAbsent},
                   {"MultipleADC", kAbsent},
                   {"RegionSelector", kAbsent},
                   {"RegionMode", kAbsent},
                   {"ExposureTimeSelector", kAbsent},
                   {"ProbeSelector", kAbsent},
                   {"ProbeValue", kAbsent},
                   {"MultiSlopeMode", kAbsent}},
                  std::to_string(m.id));
  }
}

TEST_F(UsbSingleSensorDefinitions, EqualModelsDifferOnlyInName) {
  // The set has to match exactly: a further differing member fails, and so would two models with
  // the same name, which would give an empty set.
  EXPECT_EQ(DifferingMembers(Def(1846), Def(1847)), Names{"DeviceModelName"});
  EXPECT_EQ(DifferingMembers(Def(1846), Def(1848)), Names{"DeviceModelName"});
  EXPECT_EQ(DifferingMembers(Def(1590), Def(1984)), Names{"DeviceModelName"});
  // 1659 and 1859 reach the fill of 1591, model name included.
  EXPECT_EQ(DifferingMembers(Def(1591), Def(1659)), Names{});
  EXPECT_EQ(DifferingMembers(Def(1591), Def(1859)), Names{});
  // Compares function addresses, which pins the fill itself; equal results alone could also come
  // from a separate copy of it.
  EXPECT_EQ(SAL_DefinitionFillForModel(1859), &SAL_FillCameraDefinition_1591);
}

// Limits are compared by bit pattern where the decimal text could hide which single-precision
// value is stored.
TEST_F(UsbSingleSensorDefinitions, FloatLimitsAreTheStoredSinglePrecisionValues) {
  // The GSENSE6060 exposure maximum is 2147483008, not 2147483647.
  EXPECT_EQ(std::bit_cast<uint32_t>(Def(1438).ExposureTime.max), 0x4EFFFFFBu);
  // Floats just below 2^31 are 128 apart. The value is 2^31 - 640, five steps down, whereas
  // 2147483647 would round up to 2^31 itself.
  EXPECT_EQ(Def(1438).ExposureTime.max, 2147483008.0f);
  // The F32 descriptions in SensorContent carry value, minimum and maximum but no step, so the
  // step is checked here.
  EXPECT_EQ(Def(1438).ExposureTime.inc, 1u);
  // 17.3 has no exact binary form, and comparing the stored float with the double 17.3 would fail;
  // the bits name the nearest float.
  EXPECT_EQ(std::bit_cast<uint32_t>(Def(1579).DualADCGainRatio.min), 0x418A6666u);  // 17.3
  EXPECT_EQ(std::bit_cast<uint32_t>(Def(1579).DualADCGainRatio.max), 0x42793333u);  // 62.3
  EXPECT_EQ(std::bit_cast<uint32_t>(Def(1591).TofPhaseExposureTime.min), 0x3E800000u);  // 0.25
  EXPECT_EQ(Def(1961).Gain.min, -4.0f);
  // 2000000000 is a multiple of 128, the float spacing at this size, so it is stored exactly and a
  // plain comparison is enough.
  EXPECT_EQ(Def(1961).ExposureTime.max, 2000000000.0f);
}

TEST_F(UsbSingleSensorDefinitions, BinningOfTheMipiBridgeColourModels) {
  // The IMX568 colour model has binning max 1 and Bayer patterns, its mono
  // twins binning max 2 and mono patterns; the IMX675 colour model keeps
  // binning max 2 with Bayer patterns.
  EXPECT_EQ(Def(1589).BinningHorizontal.max, 1u);
  EXPECT_EQ(Def(1590).BinningHorizontal.max, 2u);
  EXPECT_EQ(Def(1580).BinningHorizontal.max, 2u);
  // BinningVerticalPattern and DecimationHorizontalPattern do not occur in SensorContent, so these
  // three lines are where this file pins them.
  EXPECT_EQ(DescribeMember(Def(1580), "BinningVerticalPattern"), Enum(2, {2}));
  EXPECT_EQ(DescribeMember(Def(1589), "DecimationHorizontalPattern"), Enum(2, {2}));
  EXPECT_EQ(DescribeMember(Def(1984), "DecimationHorizontalPattern"), Enum(1, {1}));
}

// Builds each definition twice, through the route list and directly from the model table, and
// requires equal results. It needs no fixture, since it makes its own contexts.
TEST(UsbSingleSensorRoutes, UsbEntriesReachTheirModelsFillsByRoute) {
  Quiet quiet;
  struct List {
    const SAL_DefinitionRoute* routes;
    // The pointer above loses the array length, so the length is kept beside it.
    size_t count;
    Ints ids;       // in the order the entry tests them
    Ints fills_of;  // the definition each id reaches
  };
  // For IMX556 the two id lists differ: 1591, 1659 and 1859 are all expected to reach the
  // definition of 1591.
  const List lists[] = {
      {SAL_IMX675_USB_DefinitionRoutes, std::size(SAL_IMX675_USB_DefinitionRoutes), {1579, 1580},
       {1579, 1580}},
      {SAL_IMX568_USB_DefinitionRoutes, std::size(SAL_IMX568_USB_DefinitionRoutes),
       {1590, 1984, 1589}, {1590, 1984, 1589}},
      {SAL_IMX556_USB_DefinitionRoutes, std::size(SAL_IMX556_USB_DefinitionRoutes),
       {1591, 1659, 1859}, {1591, 1591, 1591}},
      {SAL_IMX174_USB_DefinitionRoutes, std::size(SAL_IMX174_USB_DefinitionRoutes), {1982},
       {1982}},
  };
  for (const List& list : lists) {
    // Stops the test on a mismatch, because the loop below indexes ids with a bound taken from the
    // route array.
    ASSERT_EQ(list.count, list.ids.size());
    for (size_t i = 0; i < list.count; ++i) {
      // Checks position as well as content: a list with the right ids in another order fails.
      EXPECT_EQ(list.routes[i].model_id, list.ids[i]);
      auto ctx = MakeZeroed<SAL_Context>();
      EXPECT_TRUE(SAL_BuildRouteDefinition(ctx.get(), list.ids[i], list.routes, list.count));
      const SAL_ModelDefinition* definition = SAL_FindModelDefinition(list.fills_of[i]);
      // An ASSERT and not an EXPECT, because the pointer is dereferenced a few lines down.
      ASSERT_NE(definition, nullptr);
      auto direct = MakeZeroed<SAL_Context>();
      // The defaults go in first and the definition is applied on top of them, so that the direct
      // build has both parts when it is compared with the routed one.
      SAL_Default_Fill_Handlers(direct.get());
      SAL_ApplyModelDefinition(direct.get(), *definition);
      EXPECT_EQ(DifferingMembers(ctx->definition, direct->definition), Names{}) << list.ids[i];
      // The route leaves the rebuild slot at its do-nothing default.
      EXPECT_EQ(ctx->handlers.FillSalHandlers, &SAL_Default_Handler_FillSalHandlers);
    }
  }
  // An id that no list of the entry names builds no definition.
  auto other = MakeZeroed<SAL_Context>();
  // 1589 is a known model with a fill of its own, reached through the IMX568 list. The refusal
  // therefore shows that the route list decides, not whether the model exists.
  EXPECT_FALSE(SAL_BuildRouteDefinition(other.get(), 1589, SAL_IMX675_USB_DefinitionRoutes,
                                        std::size(SAL_IMX675_USB_DefinitionRoutes)));
  // The refused call must also leave the context without a model name, not merely return false.
  EXPECT_EQ(other->definition.DeviceModelName.available, 0);
}

}  // namespace

}  // namespace usb_single_sensor_definitions_test
