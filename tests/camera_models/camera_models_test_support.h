// Helpers of the camera model tests: zero-allocated contexts as the open
// path allocates them, the build of a model's sensor-layer context through
// its device table row, what a PCIe model select adds to its definition
// (the common fills' write and slots), and a member-by-member comparison of
// two definition records that compares option lists by their codes.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_DeviceInitToDefaults.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/kv_log.h"

namespace camera_models_test {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Zeroed = std::unique_ptr<T, FreeDeleter>;

template <typename T>
Zeroed<T> MakeZeroed() {
  return Zeroed<T>(static_cast<T*>(std::calloc(1, sizeof(T))));
}

// Keeps the logger quiet while it lives.
class Quiet {
 public:
  Quiet() : saved_(TraceLevel) { TraceLevel = KV_DL_DISABLED; }
  ~Quiet() { TraceLevel = saved_; }

 private:
  uint8_t saved_;
};

// The sensor-layer context that the row of a model id builds.
inline Zeroed<SAL_Context> BuildByModel(uint32_t model_id) {
  auto ctx = MakeZeroed<SAL_Context>();
  const CameraDeviceDefinition* row = FindCameraDeviceDefinition(model_id);
  EXPECT_NE(row, nullptr) << "no row for model " << model_id;
  if (row != nullptr) row->FillSalHandlers(ctx.get());
  return ctx;
}

// The definition record as the default fill and one definition leave it.
inline Zeroed<SAL_Context> BuildDefinition(const SAL_ModelDefinition& definition) {
  auto ctx = MakeZeroed<SAL_Context>();
  SAL_Default_Fill_Handlers(ctx.get());
  SAL_ApplyModelDefinition(ctx.get(), definition);
  return ctx;
}

// ---------------------------------------------------------------------------
// What a PCIe model select adds to its definition.
//
// After the definition a PCIe select runs the common handler fill, which
// writes one definition member, the frame-rate ceiling from the link
// bandwidth: value 0.0, min 0.0 and max 100000000.0; its flag and its inc
// keep what the earlier steps wrote. The PCIe common handler fill that
// follows writes no member.
inline const std::string kBandwidthLimitMember = "AcquisitionFrameRateLimitBandwidthBased";
inline constexpr float kBandwidthLimitMax = 100000000.0f;
static_assert(std::bit_cast<uint32_t>(kBandwidthLimitMax) == 0x4CBEBC20u);

// The common fill's write into a record.
inline void WriteCommonFillMember(SAL_CameraDefinition& d) {
  SAL_FeatureRangeF32& limit = d.AcquisitionFrameRateLimitBandwidthBased;
  limit.value = 0.0f;
  limit.min = 0.0f;
  limit.max = kBandwidthLimitMax;
}

// The record that a PCIe select of the definition builds: the default fill,
// the definition, then the common fill's write.
inline Zeroed<SAL_Context> BuildSelectRecord(const SAL_ModelDefinition& definition) {
  auto ctx = BuildDefinition(definition);
  WriteCommonFillMember(ctx->definition);
  return ctx;
}

// Checks the slots that the common and the PCIe common handler fills
// install, and the camera-register access the common fill puts into the
// context: each holds the common handler, except the slots named in
// replaced, which the camera's sensor file writes over with its own.
inline void ExpectCommonHandlerSlots(const SAL_Context& ctx, const std::string& label,
                                     const std::set<std::string>& replaced = {}) {
  using Any = void (*)();
  struct Slot {
    const char* name;
    Any found;
    Any expected;
  };
#define CAMERA_MODELS_TEST_SLOT(member, handler) \
  Slot { #member, reinterpret_cast<Any>(ctx.handlers.member), reinterpret_cast<Any>(&handler) }
  const Slot slots[] = {
      // The common fill.
      CAMERA_MODELS_TEST_SLOT(GetDeviceFirmwareVersion, SAL_Common_GetDeviceFirmwareVersion),
      CAMERA_MODELS_TEST_SLOT(GetDeviceID, SAL_Common_GetDeviceID),
      CAMERA_MODELS_TEST_SLOT(GetTimeStamp, SAL_Common_GetTimestamp),
      CAMERA_MODELS_TEST_SLOT(SetTriggerMode, SAL_Common_SetTriggerMode),
      CAMERA_MODELS_TEST_SLOT(SetLineSelector, SAL_Common_SetLineSelector),
      CAMERA_MODELS_TEST_SLOT(SetAcquisitionFrameRate, SAL_Common_SetAcquisitionFrameRate),
      CAMERA_MODELS_TEST_SLOT(SetAcquisitionFrameRateLimitBandwidthBased,
                              SAL_Common_SetAcquisitionFrameRateBandwidthBased),
      CAMERA_MODELS_TEST_SLOT(SetHeaderBlackLevelOffset, SAL_Common_SetHeaderBlackLevelOffset),
      CAMERA_MODELS_TEST_SLOT(SetUserHeaderAddr, SAL_Common_SetUserHeaderAddr),
      CAMERA_MODELS_TEST_SLOT(SetUserHeaderDat, SAL_Common_SetUserHeaderDat),
      CAMERA_MODELS_TEST_SLOT(DeviceInitToDefaults, SAL_Common_DeviceInitToDefaults),
      CAMERA_MODELS_TEST_SLOT(AcquisitionStart, SAL_Common_AcquisitionStart),
      // The PCIe common fill, all fourteen slots.
      CAMERA_MODELS_TEST_SLOT(SetDeviceUserID, SAL_Common_SetDeviceUserID),
      CAMERA_MODELS_TEST_SLOT(GetDeviceUserID, SAL_Common_GetDeviceUserID),
      CAMERA_MODELS_TEST_SLOT(GetDeviceVersion, SAL_Common_GetDeviceVersion),
      CAMERA_MODELS_TEST_SLOT(GetDeviceSerialNumber, SAL_Common_GetDeviceSerialNumber),
      CAMERA_MODELS_TEST_SLOT(GetDeviceConnectionStatus, SAL_PCIe_Common_GetDeviceConnectionStatus),
      CAMERA_MODELS_TEST_SLOT(SetBufferHeaderCheckEnabled, SAL_Common_SetBufferHeaderCheckEnabled),
      CAMERA_MODELS_TEST_SLOT(GetDeviceModeID, SAL_Common_GetDeviceModeID),
      CAMERA_MODELS_TEST_SLOT(SetDPUnitSelector, SAL_Common_SetDPUnitSelector),
      CAMERA_MODELS_TEST_SLOT(SetDPProcSelector, SAL_Common_SetDPProcSelector),
      CAMERA_MODELS_TEST_SLOT(SetDPParamSelector, SAL_Common_SetDPParamSelector),
      CAMERA_MODELS_TEST_SLOT(SetDPParamValue, SAL_Common_SetDPParamValue),
      CAMERA_MODELS_TEST_SLOT(GetPayloadSize, SAL_Common_GetPayloadSize),
      CAMERA_MODELS_TEST_SLOT(GetPayloadSize_Max, SAL_Common_GetPayloadSize),
      CAMERA_MODELS_TEST_SLOT(IncrementDeviceModeID, SAL_Common_IncrementDeviceModeID),
  };
#undef CAMERA_MODELS_TEST_SLOT
  for (const Slot& slot : slots) {
    if (replaced.count(slot.name) != 0) {
      EXPECT_NE(slot.found, slot.expected) << label << " slot " << slot.name;
      continue;
    }
    EXPECT_EQ(slot.found, slot.expected) << label << " slot " << slot.name;
  }
  EXPECT_EQ(ctx.WriteReg, &SAL_Common_WriteReg) << label;
  EXPECT_EQ(ctx.ReadReg, &SAL_Common_ReadReg) << label;
}

inline bool SameBlock(const SAL_TextFeature& a, const SAL_TextFeature& b) {
  return a.available == b.available && std::memcmp(a.text, b.text, sizeof(a.text)) == 0;
}
template <typename T>
bool SameBlock(const SAL_FeatureRange<T>& a, const SAL_FeatureRange<T>& b) {
  return a.available == b.available && a.value == b.value && a.min == b.min && a.max == b.max &&
         a.inc == b.inc;
}
inline bool SameBlock(const SAL_FeatureEnum& a, const SAL_FeatureEnum& b) {
  if (a.available != b.available || a.value != b.value || a.count != b.count) return false;
  if (a.count == 0) return true;
  return a.list != nullptr && b.list != nullptr &&
         std::memcmp(a.list, b.list, a.count * sizeof(uint32_t)) == 0;
}
inline bool SameBlock(const SAL_CommandFeature& a, const SAL_CommandFeature& b) {
  return a.available == b.available;
}

// Names of the members in which two records differ.
inline std::set<std::string> DifferingMembers(const SAL_CameraDefinition& a,
                                              const SAL_CameraDefinition& b) {
  std::set<std::string> out;
#define CAMERA_MODELS_TEST_COMPARE(name, type) \
  if (!SameBlock(a.name, b.name)) out.insert(#name);
  SAL_DEFINITION_BLOCKS(CAMERA_MODELS_TEST_COMPARE)
#undef CAMERA_MODELS_TEST_COMPARE
  return out;
}

// The codes of an enumeration member, in stored order.
inline std::vector<uint32_t> Codes(const SAL_FeatureEnum& f) {
  return f.list == nullptr ? std::vector<uint32_t>{}
                           : std::vector<uint32_t>(f.list, f.list + f.count);
}

// A range member as {value, min, max, inc}.
inline std::vector<uint32_t> Range(const SAL_FeatureRangeU32& r) {
  return {r.value, r.min, r.max, r.inc};
}

// The binning and decimation pattern members.
inline const std::set<std::string> kPatterns = {
    "BinningHorizontalPattern", "BinningVerticalPattern", "DecimationHorizontalPattern",
    "DecimationVerticalPattern"};

// The sensor-layer context built for a model id: through its device table
// row where it has one, else (a USB-attached model) as a USB entry builds
// it, by route to the fill that serves the id.
inline Zeroed<SAL_Context> BuildForModel(uint32_t model_id) {
  if (FindCameraDeviceDefinition(model_id) != nullptr) return BuildByModel(model_id);
  auto ctx = MakeZeroed<SAL_Context>();
  const SAL_DefinitionRoute route{model_id, SAL_DefinitionFillForModel(model_id)};
  EXPECT_TRUE(SAL_BuildRouteDefinition(ctx.get(), model_id, &route, 1))
      << "no fill for model " << model_id;
  return ctx;
}

// A member's content as text: "-" when it is unavailable, else "+" and its
// parts (value, min, max, inc; a float range's numbers with nine digits; an
// enumeration's value, then ";" and its codes; a text's characters).
inline std::string Describe(const SAL_TextFeature& f) {
  return f.available ? "+" + std::string(f.text, strnlen(f.text, sizeof(f.text))) : "-";
}
template <typename T>
std::string Describe(const SAL_FeatureRange<T>& f) {
  if (!f.available) return "-";
  auto number = [](auto v) {
    char text[40];
    if constexpr (std::is_floating_point_v<decltype(v)>) {
      std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(v));
    } else {
      std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(v));
    }
    return std::string(text);
  };
  return "+" + number(f.value) + " " + number(f.min) + " " + number(f.max) + " " +
         number(f.inc);
}
inline std::string Describe(const SAL_FeatureEnum& f) {
  if (!f.available) return "-";
  std::string out = "+" + std::to_string(f.value) + ";";
  for (uint32_t i = 0; f.list != nullptr && i < f.count; ++i) out += " " + std::to_string(f.list[i]);
  return out;
}
inline std::string Describe(const SAL_CommandFeature& f) { return f.available ? "+" : "-"; }

// The content of the named member, as Describe writes it; "?" for a name
// that is no member.
inline std::string DescribeMember(const SAL_CameraDefinition& d, const std::string& name) {
#define CAMERA_MODELS_TEST_DESCRIBE(member, type) \
  if (name == #member) return Describe(d.member);
  SAL_DEFINITION_BLOCKS(CAMERA_MODELS_TEST_DESCRIBE)
#undef CAMERA_MODELS_TEST_DESCRIBE
  return "?";
}

// Expected member contents in the form Describe writes them.
inline std::string U32(uint32_t value, uint32_t min, uint32_t max, uint32_t inc) {
  return Describe(SAL_FeatureRangeU32{value, min, max, inc, 1});
}
inline std::string F32(float value, float min, float max) {
  return Describe(SAL_FeatureRangeF32{value, min, max, 1, 1});
}
inline std::string Enum(uint32_t value, std::vector<uint32_t> codes) {
  std::string out = "+" + std::to_string(value) + ";";
  for (uint32_t code : codes) out += " " + std::to_string(code);
  return out;
}
inline std::string Text(const std::string& text) { return "+" + text; }
inline const std::string kFlag = "+";
inline const std::string kAbsent = "-";

// Whether a description is that of a member marked available with nothing
// else written (a command, or any record with zero parts).
inline bool FlagOnly(const std::string& description) {
  return description == "+" || description == "+0 0 0 0" || description == "+0;";
}

// Checks a table of expected member contents against a record; kFlag
// stands for a member marked available with nothing else written.
using MemberContents = std::vector<std::pair<std::string, std::string>>;
inline void ExpectMembers(const SAL_CameraDefinition& d, const MemberContents& expected,
                          const std::string& label) {
  for (const auto& [member, content] : expected) {
    const std::string found = DescribeMember(d, member);
    if (content == kFlag) {
      EXPECT_TRUE(FlagOnly(found)) << label << " " << member << ": " << found;
    } else {
      EXPECT_EQ(found, content) << label << " " << member;
    }
  }
}

// The standard pixel formats of the usual definitions' lists, typed from the
// PFNC standard: the oracle of the PFNC codes the definitions hold.
inline const std::map<uint32_t, const char*> kPublishedPfnc = {
    {0x01080001, "Mono8"},      {0x01100003, "Mono10"},     {0x010A0046, "Mono10p"},
    {0x01100005, "Mono12"},     {0x010C0047, "Mono12p"},    {0x01100025, "Mono14"},
    {0x010E0104, "Mono14p"},    {0x01100007, "Mono16"},     {0x01080008, "BayerGR8"},
    {0x01080009, "BayerRG8"},   {0x0108000B, "BayerBG8"},   {0x0110000C, "BayerGR10"},
    {0x0110000D, "BayerRG10"},  {0x0110000F, "BayerBG10"},  {0x010A0056, "BayerGR10p"},
    {0x010A0058, "BayerRG10p"}, {0x010A0052, "BayerBG10p"}, {0x01100010, "BayerGR12"},
    {0x01100011, "BayerRG12"},  {0x01100013, "BayerBG12"},  {0x010C0057, "BayerGR12p"},
    {0x010C0059, "BayerRG12p"}, {0x010C0053, "BayerBG12p"}, {0x01100109, "BayerGR14"},
    {0x0110010A, "BayerRG14"},  {0x010E0105, "BayerGR14p"}, {0x010E0106, "BayerRG14p"},
    {0x0110002E, "BayerGR16"},  {0x0110002F, "BayerRG16"},  {0x01100031, "BayerBG16"},
};

}  // namespace camera_models_test
