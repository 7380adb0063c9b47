// The USB cameras of the ZV family and of the AR1820HS and AR2020CS sensors:
// the route fills that choose their definitions by the model id in the
// device attributes, the records those definitions leave, and the build
// order around them (no common handlers, nothing in the FillSalHandlers
// slot).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "camera_models/SAL_DefinitionContent.h"
#include "camera_models/SAL_Definition_USB.h"
#include "camera_models/SAL_USB_Route_Fills.h"
#include "camera_models_test_support.h"
#include "tests/support/log_capture.h"

namespace usb_camera_definitions_test {

namespace {

using namespace camera_models_test;
using Ints = std::vector<uint32_t>;
using Names = std::set<std::string>;

// A camera as the USB enumeration hands it to a route fill: a zeroed
// device-access context holding the model id, and the zeroed sensor-layer
// context pointing to it.
struct UsbCamera {
  Zeroed<DAL_Context> dal = MakeZeroed<DAL_Context>();
  Zeroed<SAL_Context> sal = MakeZeroed<SAL_Context>();
  const SAL_CameraDefinition& def() const { return sal->definition; }
};

UsbCamera Route(SAL_FillFn fill, uint32_t model_id) {
  UsbCamera camera;
  camera.dal->attributes.model_id = model_id;
  camera.sal->DAL_context = camera.dal.get();
  fill(camera.sal.get());
  return camera;
}

// The record that the default fill alone leaves.
Zeroed<SAL_Context> DefaultsOnly() {
  auto ctx = MakeZeroed<SAL_Context>();
  SAL_Default_Fill_Handlers(ctx.get());
  return ctx;
}

struct RouteCase {
  const char* name;
  SAL_FillFn fill;
  uint32_t model_id;
};

// Every model id the open path sends to the three route fills.
const std::vector<RouteCase> kListedModels = {
    {"ZV", SAL_USB_ZV_Fill_Handlers, 219},          {"ZV", SAL_USB_ZV_Fill_Handlers, 258},
    {"ZV", SAL_USB_ZV_Fill_Handlers, 996},          {"ZV", SAL_USB_ZV_Fill_Handlers, 1251},
    {"ZV", SAL_USB_ZV_Fill_Handlers, 499},          {"ZV", SAL_USB_ZV_Fill_Handlers, 500},
    {"ZV", SAL_USB_ZV_Fill_Handlers, 902},          {"ZV", SAL_USB_ZV_Fill_Handlers, 903},
    {"ZV", SAL_USB_ZV_Fill_Handlers, 904},          {"ZV", SAL_USB_ZV_Fill_Handlers, 1353},
    {"ZV", SAL_USB_ZV_Fill_Handlers, 887},          {"ZV", SAL_USB_ZV_Fill_Handlers, 888},
    {"ZV", SAL_USB_ZV_Fill_Handlers, 1553},         {"AR1820HS", SAL_AR1820HS_Fill_Handlers, 257},
    {"AR1820HS", SAL_AR1820HS_Fill_Handlers, 923},  {"AR1820HS", SAL_AR1820HS_Fill_Handlers, 1288},
    {"AR1820HS", SAL_AR1820HS_Fill_Handlers, 1289}, {"AR2020CS", SAL_AR2020CS_Fill_Handlers, 1566},
    {"AR2020CS", SAL_AR2020CS_Fill_Handlers, 1833}, {"AR2020CS", SAL_AR2020CS_Fill_Handlers, 1567},
};

std::string Label(const RouteCase& c) {
  return std::string(c.name) + " " + std::to_string(c.model_id);
}

// ---------------------------------------------------------------------------
// Choice of the definition by model id.

TEST(UsbRouteFills, IdsOfOneDefinitionGiveTheSameRecord) {
  struct Case {
    SAL_FillFn fill;
    Ints ids;
    Names differing;  // members in which the records may differ
  };
  const std::vector<Case> cases = {
      {SAL_USB_ZV_Fill_Handlers, {500, 902, 903, 904, 1353}, {}},
      {SAL_USB_ZV_Fill_Handlers, {888, 1553}, {}},
      {SAL_AR1820HS_Fill_Handlers, {257, 923, 1288, 1289}, {}},
      {SAL_AR2020CS_Fill_Handlers, {1566, 1833}, {"DualADCMode", "DualADCGainRatio"}},
      // Definitions of one column differ in the model's name alone.
      {SAL_USB_ZV_Fill_Handlers, {219, 258, 996, 1251}, {"DeviceModelName"}},
      {SAL_USB_ZV_Fill_Handlers, {499, 500}, {"DeviceModelName"}},
  };
  for (const Case& c : cases) {
    const UsbCamera first = Route(c.fill, c.ids[0]);
    for (size_t i = 1; i < c.ids.size(); ++i) {
      const UsbCamera other = Route(c.fill, c.ids[i]);
      EXPECT_EQ(DifferingMembers(first.def(), other.def()), c.differing)
          << c.ids[0] << " against " << c.ids[i];
    }
  }
}

TEST(UsbRouteFills, GroupsThatAreSetApartDiffer) {
  // Ids of different definitions never share a record: the route fill must
  // not fall back to one definition for several groups.
  std::set<std::string> seen;
  for (const RouteCase& c : kListedModels) {
    const UsbCamera camera = Route(c.fill, c.model_id);
    std::string content;
#define USB_TEST_CONTENT(member, type) \
  if (std::string(#member) != "DeviceModelName") content += Describe(camera.def().member) + "|";
    SAL_DEFINITION_BLOCKS(USB_TEST_CONTENT)
#undef USB_TEST_CONTENT
    seen.insert(content);
  }
  // Seven groups; 1833 differs from 1566 in its dual-ADC pair.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(UsbRouteFills, AnUnlistedIdLeavesOnlyTheDefaultFill) {
  const auto defaults = DefaultsOnly();
  const std::vector<RouteCase> cases = {
      {"ZV", SAL_USB_ZV_Fill_Handlers, 0},
      {"ZV", SAL_USB_ZV_Fill_Handlers, 142},
      {"ZV", SAL_USB_ZV_Fill_Handlers, 257},
      {"ZV", SAL_USB_ZV_Fill_Handlers, 1566},
      {"ZV", SAL_USB_ZV_Fill_Handlers, 1554},
      {"AR2020CS", SAL_AR2020CS_Fill_Handlers, 0},
      {"AR2020CS", SAL_AR2020CS_Fill_Handlers, 219},
      {"AR2020CS", SAL_AR2020CS_Fill_Handlers, 257},
      {"AR2020CS", SAL_AR2020CS_Fill_Handlers, 1568},
  };
  for (const RouteCase& c : cases) {
    std::string log;
    UsbCamera camera;
    log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { camera = Route(c.fill, c.model_id); });
    EXPECT_EQ(DifferingMembers(camera.def(), defaults->definition), Names{}) << Label(c);
    EXPECT_EQ(camera.def().PixelFormat.available, 0) << Label(c);
    EXPECT_EQ(log, "") << Label(c) << ": an unlisted id passes silently";
  }
}

TEST(UsbRouteFills, WithoutADeviceContextNoDefinitionIsChosen) {
  const auto defaults = DefaultsOnly();
  for (SAL_FillFn fill : {SAL_USB_ZV_Fill_Handlers, SAL_AR2020CS_Fill_Handlers}) {
    auto ctx = MakeZeroed<SAL_Context>();
    fill(ctx.get());
    EXPECT_EQ(DifferingMembers(ctx->definition, defaults->definition), Names{});
  }
}

TEST(UsbRouteFills, TheAR1820HSDefinitionServesWhateverId) {
  const UsbCamera listed = Route(SAL_AR1820HS_Fill_Handlers, 257);
  for (uint32_t id : {0u, 219u, 1566u, 4242u}) {
    const UsbCamera other = Route(SAL_AR1820HS_Fill_Handlers, id);
    EXPECT_EQ(DifferingMembers(listed.def(), other.def()), Names{}) << id;
  }
  EXPECT_EQ(DescribeMember(listed.def(), "DeviceFamilyName"), Text("ZA"));
  EXPECT_EQ(DescribeMember(listed.def(), "SensorWidth"), U32(4912, 2, 4912, 16));
}

// ---------------------------------------------------------------------------
// The dual-ADC features of the AR2020CS models.

TEST(UsbRouteFills, DualAdcFeaturesByModel) {
  struct Case {
    uint32_t model_id;
    std::string mode;
    std::string ratio;
  };
  const std::vector<Case> cases = {
      {1566, Enum(0, {1, 0}), F32(17.5f, 17.5f, 17.5f)},
      {1567, Enum(0, {1, 0}), F32(17.5f, 17.5f, 17.5f)},
      {1833, kAbsent, kAbsent},
  };
  for (const Case& c : cases) {
    const UsbCamera camera = Route(SAL_AR2020CS_Fill_Handlers, c.model_id);
    EXPECT_EQ(DescribeMember(camera.def(), "DualADCMode"), c.mode) << c.model_id;
    EXPECT_EQ(DescribeMember(camera.def(), "DualADCGainRatio"), c.ratio) << c.model_id;
    // The rest of the colour definition stays with 1833.
    EXPECT_EQ(DescribeMember(camera.def(), "PixelColorFilter"),
              c.model_id == 1567 ? Enum(1, {1}) : Enum(5, {5}))
        << c.model_id;
  }
  // The default handler of the dual-ADC mode refuses it on 1833 only.
  const UsbCamera without = Route(SAL_AR2020CS_Fill_Handlers, 1833);
  const UsbCamera with = Route(SAL_AR2020CS_Fill_Handlers, 1566);
  uint32_t mode = 99;
  {
    Quiet quiet;
    EXPECT_NE(without.sal->handlers.GetDualADCMode(without.sal.get(), &mode), GC_ERR_SUCCESS);
  }
  ASSERT_EQ(with.sal->handlers.GetDualADCMode(with.sal.get(), &mode), GC_ERR_SUCCESS);
  EXPECT_EQ(mode, 0u);
}

TEST(UsbRouteFills, AR2020CSLacksTheIdentityTextsAndHasAFixedPayload) {
  for (uint32_t id : {1566u, 1567u, 1833u}) {
    const UsbCamera camera = Route(SAL_AR2020CS_Fill_Handlers, id);
    for (const char* member : {"DeviceID", "DeviceVersion", "DeviceSerialNumber", "TimeStamp",
                               "DeviceReset", "AcquisitionAbort"}) {
      EXPECT_EQ(DescribeMember(camera.def(), member), kAbsent) << id << " " << member;
    }
    EXPECT_EQ(DescribeMember(camera.def(), "PayloadSize"), U32(0, 0, 0, 1)) << id;
  }
  // The AR1820HS and ZV cameras have them.
  for (const RouteCase& c : {RouteCase{"ZV", SAL_USB_ZV_Fill_Handlers, 219},
                             RouteCase{"AR1820HS", SAL_AR1820HS_Fill_Handlers, 257}}) {
    const UsbCamera camera = Route(c.fill, c.model_id);
    for (const char* member : {"DeviceID", "DeviceVersion", "DeviceSerialNumber"}) {
      EXPECT_EQ(DescribeMember(camera.def(), member), Text("used")) << Label(c) << " " << member;
    }
    for (const char* member : {"TimeStamp", "DeviceReset", "AcquisitionAbort", "PayloadSize"}) {
      EXPECT_TRUE(FlagOnly(DescribeMember(camera.def(), member))) << Label(c) << " " << member;
    }
  }
}

// ---------------------------------------------------------------------------
// The records.

TEST(UsbDefinitionRecords, KeepTheRulesOfEveryUsedDefinition) {
  for (const RouteCase& c : kListedModels) {
    const UsbCamera camera = Route(c.fill, c.model_id);
    std::vector<std::string> findings = SAL_CheckCommonDefinitionContent(camera.def(), true);
    if (c.model_id != SAL_AR2020CS_MODEL_WITHOUT_DUAL_ADC) {
      // 1833 keeps the dual-ADC components behind a cleared flag.
      const std::vector<std::string> form = SAL_CheckDefinitionForm(camera.def());
      findings.insert(findings.end(), form.begin(), form.end());
    }
    EXPECT_EQ(findings, std::vector<std::string>{}) << Label(c);
  }
}

TEST(UsbDefinitionRecords, ModelNamesAndFamilies) {
  std::map<std::string, uint32_t> names;
  for (const SAL_UsbCameraDefinitionRoute& route : SAL_UsbCameraDefinitionRoutes) {
    if (route.model_id != route.definition_id) continue;
    auto ctx = DefaultsOnly();
    route.fill(ctx.get());
    const SAL_TextFeature& name = ctx->definition.DeviceModelName;
    ASSERT_EQ(name.available, 1) << route.model_id;
    const size_t length = strnlen(name.text, sizeof(name.text));
    EXPECT_GT(length, 0u) << route.model_id;
    EXPECT_LE(length, 26u) << route.model_id;
    EXPECT_TRUE(names.emplace(name.text, route.model_id).second) << name.text << " used twice";
    const std::string family = route.column <= 'd' ? "ZV" : "ZA";
    EXPECT_EQ(DescribeMember(ctx->definition, "DeviceFamilyName"), Text(family)) << route.model_id;
    EXPECT_EQ(std::string(name.text).rfind(family, 0), 0u) << name.text;
  }
  EXPECT_EQ(names.size(), 11u);
}

TEST(UsbDefinitionRecords, ValuesTheStoresMustCarryExactly) {
  struct Case {
    uint32_t model_id;
    const char* member;
    std::string content;
  };
  const std::vector<Case> cases = {
      // Own pixel formats with the value inside the list; PFNC names.
      {219, "PixelFormat",
       Enum(0x8100100C,
            {SAL_PFNC_Mono16, 0x8031000C, 0x8131000C, 0x8100100C, 0x80310010, 0x80004010})},
      {500, "PixelFormat", Enum(0x8132000C, {SAL_PFNC_Mono16, 0x8132000C, 0x80320010})},
      {887, "PixelFormat", Enum(0x8131000C, {SAL_PFNC_Mono16, 0x8131000C, 0x8100100C, 0x80310010})},
      {257, "PixelFormat",
       Enum(SAL_PFNC_BayerGR8,
            {SAL_PFNC_BayerGR10, SAL_PFNC_BayerGR12, SAL_PFNC_BayerGR8, 0x8200030A, 0x8200030C})},
      {1566, "PixelFormat", Enum(SAL_PFNC_BayerGB8, {SAL_PFNC_BayerGB8, 0x8400020A, 0x8400020C})},
      {1567, "PixelFormat", Enum(SAL_PFNC_Mono8, {SAL_PFNC_Mono8, 0x8400000A, 0x8400000C})},
      // Sizes off their own grid stay as they are.
      {1566, "Width", U32(5120, 24, 5120, 24)},
      {1567, "WidthMax", U32(5120, 5120, 5120, 24)},
      {257, "SensorWidth", U32(4912, 2, 4912, 16)},
      // Float ranges.
      {1566, "Gain", F32(0, 0, 47.625f)},
      {888, "AcquisitionFrameRate", F32(10000, 0.1f, 10000)},
      {257, "DeviceClockFrequency", F32(120000000, 120000000, 600000000)},
      {888, "SensorLinePeriod", F32(1, 0, 10000)},
      // Flag only: no component written.
      {1566, "SensorLinePeriod", "+0 0 0 0"},
      {219, "DeviceClockFrequency", "+0 0 0 0"},
      {219, "TimeStamp", "+0 0 0 0"},
      // Features a group lacks.
      {887, "TestPattern", kAbsent},
      {887, "TLParamsLocked", kAbsent},
      {500, "MultiSlopeMode", kAbsent},
      {257, "DeviceConnectionStatus", kAbsent},
      {888, "SensorLowPowerMode", Enum(2, {2, 0})},
      {499, "SensorLowPowerMode", kAbsent},
  };
  for (const Case& c : cases) {
    auto ctx = DefaultsOnly();
    const char column = SAL_UsbCameraDefinitionColumn(c.model_id);
    ASSERT_NE(column, 0) << c.model_id;
    const SAL_UsbCameraDefinitionRoute* route =
        SAL_FindUsbCameraDefinitionRoute(c.model_id, "abcdefg");
    ASSERT_NE(route, nullptr);
    route->fill(ctx.get());
    EXPECT_EQ(DescribeMember(ctx->definition, c.member), c.content)
        << c.model_id << " " << c.member;
  }
}

TEST(UsbDefinitionRecords, ExposureLimitsAreTheExactFloats) {
  struct Case {
    uint32_t model_id;
    uint32_t max_bits;
    float value, min;
  };
  const std::vector<Case> cases = {
      // 2147483008, not 2147483647 (which would round up to 2^31).
      {219, 0x4EFFFFFBu, 1000, 20},
      {499, 0x4EFFFFFBu, 1000, 20},
      {887, 0x4EFFFFFBu, 1000, 20},
      {888, 0x4EFFFFFBu, 1000, 20},
      {257, std::bit_cast<uint32_t>(3000000.0f), 600, 300},
      {1566, std::bit_cast<uint32_t>(1700000.0f), 600, 26},
  };
  for (const Case& c : cases) {
    auto ctx = DefaultsOnly();
    SAL_FindUsbCameraDefinitionRoute(c.model_id, "abcdefg")->fill(ctx.get());
    const SAL_FeatureRangeF32& e = ctx->definition.ExposureTime;
    EXPECT_EQ(std::bit_cast<uint32_t>(e.max), c.max_bits) << c.model_id;
    EXPECT_EQ(e.value, c.value) << c.model_id;
    EXPECT_EQ(e.min, c.min) << c.model_id;
    EXPECT_EQ(e.inc, 1u) << c.model_id;
  }
}

TEST(UsbDefinitionRecords, StandardFormatsAreThePublishedCodes) {
  // The oracle of the other definitions, and the one Bayer GB code these
  // lists add, typed from the PFNC standard.
  std::map<uint32_t, const char*> published = kPublishedPfnc;
  published.emplace(0x0108000A, "BayerGB8");
  std::set<uint32_t> used;
  for (const SAL_UsbCameraDefinitionRoute& route : SAL_UsbCameraDefinitionRoutes) {
    auto ctx = DefaultsOnly();
    route.fill(ctx.get());
    for (uint32_t code : Codes(ctx->definition.PixelFormat)) {
      if ((code & SAL_PIXEL_FORMAT_OWN) != 0) {
        EXPECT_NE(std::find(std::begin(SAL_ListedOwnPixelFormatCodes),
                            std::end(SAL_ListedOwnPixelFormatCodes), code),
                  std::end(SAL_ListedOwnPixelFormatCodes))
            << std::hex << code;
        continue;
      }
      EXPECT_TRUE(published.count(code))
          << route.model_id << ": " << std::hex << code << " is no standard code";
      used.insert(code);
    }
  }
  EXPECT_EQ(used, (std::set<uint32_t>{0x01100007, 0x01080008, 0x0110000C, 0x01100010, 0x0108000A,
                                      0x01080001}));
}

// ---------------------------------------------------------------------------
// Build order: default fill first, no common handlers, nothing stored in
// the FillSalHandlers slot.

TEST(UsbRouteFills, NeitherCommonHandlersNorASelectInTheSlot) {
  for (const RouteCase& c : kListedModels) {
    const UsbCamera camera = Route(c.fill, c.model_id);
    EXPECT_EQ(camera.sal->handlers.FillSalHandlers, &SAL_Default_Handler_FillSalHandlers)
        << Label(c);
    // The common fill would write the bandwidth-based limit's range.
    EXPECT_EQ(DescribeMember(camera.def(), "AcquisitionFrameRateLimitBandwidthBased"), "+0 0 0 0")
        << Label(c);
    // The default fill ran before the definition: its internal features
    // are there.
    EXPECT_TRUE(FlagOnly(DescribeMember(camera.def(), "CalculatedFrameTime"))) << Label(c);
  }
}

TEST(UsbRouteFills, DeviceInitToDefaultsOnAZvCameraIsNotImplemented) {
  for (uint32_t id : {219u, 500u, 887u, 1553u}) {
    UsbCamera camera = Route(SAL_USB_ZV_Fill_Handlers, id);
    SAL_Context* ctx = camera.sal.get();
    ctx->definition.Width.value = 64;
    int32_t result = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = ctx->handlers.DeviceInitToDefaults(ctx); });
    EXPECT_EQ(result, GC_ERR_NOT_IMPLEMENTED) << id;
    // The default command handler's one message, after the logger's prefix.
    const std::string message = "Error: SAL_DefH Command DeviceInitToDefaults is not implemented\n";
    EXPECT_EQ(log.size() - log.find(message), message.size()) << id << ": " << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << id << ": " << log;
    // Running the slot as DeviceInitToDefaults would does not apply the
    // definition again.
    ctx->handlers.FillSalHandlers(ctx);
    EXPECT_EQ(ctx->definition.Width.value, 64u) << id;
  }
}

}  // namespace

}  // namespace usb_camera_definitions_test
