// Checks of a camera definition record against the rules of the model
// definitions.
#include "camera_models/SAL_DefinitionContent.h"

#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "camera_models/SAL_DefinitionFill.h"

namespace {

using Findings = std::vector<std::string>;

// Builds one finding, for example "Width: no range".
void Add(Findings& out, const char* feature, const std::string& what) {
  out.push_back(std::string(feature) + ": " + what);
}

// The search is bounded by the field size, so a text that fills the whole field without a zero is
// reported instead of being read past its end.
[[nodiscard]] bool Terminated(const SAL_TextFeature& f) {
  return std::memchr(f.text, 0, sizeof(f.text)) != nullptr;
}

// A null list holds nothing, whatever its count says.
[[nodiscard]] bool Listed(const SAL_FeatureEnum& f, uint32_t code) {
  for (uint32_t i = 0; f.list != nullptr && i < f.count; ++i) {
    if (f.list[i] == code) return true;
  }
  return false;
}

// Order counts: a list {1, 0} does not match {0, 1}. The length comparison comes first because it
// also keeps the index below inside the list.
[[nodiscard]] bool ListIs(const SAL_FeatureEnum& f, std::initializer_list<uint32_t> codes) {
  if (f.list == nullptr || f.count != codes.size()) return false;
  uint32_t i = 0;
  for (uint32_t code : codes) {
    if (f.list[i++] != code) return false;
  }
  return true;
}

// The default fill writes value 1 into these four before any definition.
[[nodiscard]] bool MayHoldDefaultOne(const char* name) {
  // The exception goes by feature name because the range features share one CheckForm template and
  // their type cannot tell them apart.
  for (const char* one : {"BinningHorizontal", "BinningVertical", "DecimationHorizontal",
                          "DecimationVertical"}) {
    if (std::strcmp(name, one) == 0) return true;
  }
  return false;
}

// Without the flag only the first character is looked at, so an empty string counts as nothing
// written.
void CheckForm(Findings& out, const char* name, const SAL_TextFeature& f) {
  if (!Terminated(f)) Add(out, name, "text not terminated within its field");
  if (f.available == 0 && f.text[0] != 0) Add(out, name, "text written without the flag");
}

// One template serves the integer and the float ranges; T sets which zero and one the components
// are compared with.
template <typename T>
void CheckForm(Findings& out, const char* name, const SAL_FeatureRange<T>& f) {
  if (f.available == 0) {
    // With the flag at 0, BinningHorizontal may hold value 1 while min, max and inc are 0; the
    // same value 1 in Width is a finding.
    const bool value_ok = f.value == T{} || (MayHoldDefaultOne(name) && f.value == T{1});
    if (!value_ok || f.min != T{} || f.max != T{} || f.inc != 0) {
      Add(out, name, "components written without the flag");
    }
    return;
  }
  // Only float ranges are held to this. SAL_DefineRange stores 1 in the word, while a feature that
  // was merely flagged available keeps what was there before.
  if constexpr (std::is_floating_point_v<T>) {
    if (f.inc != 0 && f.inc != 1) Add(out, name, "float range with an increment word");
  }
}

void CheckForm(Findings& out, const char* name, const SAL_FeatureEnum& f) {
  if (f.available == 0) {
    if (f.value != 0 || f.list != nullptr || f.count != 0) {
      Add(out, name, "components written without the flag");
    }
    return;
  }
  // An available enumeration with count 0 passes, since SAL_DefineAvailable sets the flag alone.
  // With entries, the value must be one of them: value 3 with the list {0, 1} is a finding.
  if (f.count != 0 && f.list == nullptr) {
    Add(out, name, "count without a list");
  } else if (f.count != 0 && !Listed(f, f.value)) {
    Add(out, name, "value " + std::to_string(f.value) + " not in its list");
  }
}

// Commands have no form rule, but the overload must exist so that the expansion over all blocks
// compiles.
void CheckForm(Findings&, const char*, const SAL_CommandFeature&) {}

void NeedAvailable(Findings& out, const char* name, uint8_t available) {
  if (available == 0) Add(out, name, "not available");
}

// The comparison runs through the terminator, so "used" matches and "used1" does not; the field
// size bounds it for an unterminated text.
void NeedPlaceholder(Findings& out, const char* name, const SAL_TextFeature& f) {
  if (f.available == 0 || std::strncmp(f.text, SAL_DEFINITION_PLACEHOLDER, sizeof(f.text)) != 0) {
    Add(out, name, "not the placeholder text");
  }
}

// Tests only that a list is there. Whether the value belongs to it is left to
// SAL_CheckDefinitionForm.
void NeedEnum(Findings& out, const char* name, const SAL_FeatureEnum& f) {
  if (f.available == 0 || f.count == 0 || f.list == nullptr) {
    Add(out, name, "no option list");
  }
}

// A fixed size with min equal to max passes, but a max of 0 fails even when min is 0 too. The
// value and the increment are not looked at.
void NeedFullRange(Findings& out, const char* name, const SAL_FeatureRangeU32& f) {
  if (f.available == 0 || f.max == 0 || f.max < f.min) Add(out, name, "no range");
}

}  // namespace

std::vector<std::string> SAL_CheckDefinitionForm(const SAL_CameraDefinition& def) {
  Findings out;
// Each block expands to one CheckForm call, with overload resolution choosing the rule by member
// type and #name giving the feature name. Findings therefore come in the order of the block list.
#define SAL_CHECK_BLOCK_FORM(name, type) CheckForm(out, #name, def.name);
  SAL_DEFINITION_BLOCKS(SAL_CHECK_BLOCK_FORM)
#undef SAL_CHECK_BLOCK_FORM
  return out;
}

std::vector<std::string> SAL_CheckCommonDefinitionContent(const SAL_CameraDefinition& def,
                                                          bool used_by_select) {
  Findings out;
  NeedPlaceholder(out, "DeviceFirmwareVersion", def.DeviceFirmwareVersion);
  NeedEnum(out, "PixelFormat", def.PixelFormat);
  // The null test must precede the read of list[0]; the short circuit protects that read.
  if (def.PixelColorFilter.available == 0 || def.PixelColorFilter.count != 1 ||
      def.PixelColorFilter.list == nullptr ||
      def.PixelColorFilter.list[0] != def.PixelColorFilter.value) {
    Add(out, "PixelColorFilter", "not a single entry equal to the value");
  }
  NeedAvailable(out, "SensorWidth", def.SensorWidth.available);
  NeedAvailable(out, "SensorHeight", def.SensorHeight.available);
  NeedAvailable(out, "Width", def.Width.available);
  NeedAvailable(out, "Height", def.Height.available);
  NeedAvailable(out, "OffsetX", def.OffsetX.available);
  NeedAvailable(out, "OffsetY", def.OffsetY.available);
  if (def.AcquisitionMode.available == 0 || def.AcquisitionMode.value != 2 ||
      !ListIs(def.AcquisitionMode, {2})) {
    Add(out, "AcquisitionMode", "not value 2 with the list {2}");
  }
  NeedEnum(out, "ExposureMode", def.ExposureMode);
  NeedAvailable(out, "ExposureTime", def.ExposureTime.available);
  // A list of just {0} is accepted as well as {0, 1}, but the value has to be 0 in both cases.
  if (def.TriggerMode.available == 0 || def.TriggerMode.value != 0 ||
      !(ListIs(def.TriggerMode, {0, 1}) || ListIs(def.TriggerMode, {0}))) {
    Add(out, "TriggerMode", "not value 0 with the list {0, 1}");
  }
  NeedAvailable(out, "TriggerSoftware", def.TriggerSoftware.available);
  NeedEnum(out, "TriggerActivation", def.TriggerActivation);
  NeedAvailable(out, "PayloadSize", def.PayloadSize.available);
  // The rules above hold for every definition; those below apply only to one that a select or
  // route fill runs.
  if (!used_by_select) {
    return out;
  }

  // The pairs hold pointers to the text features, so the records are not copied for the loop.
  for (const auto& [name, text] : {std::pair{"DeviceModelName", &def.DeviceModelName},
                                   std::pair{"DeviceFamilyName", &def.DeviceFamilyName}}) {
    if (text->available == 0 || text->text[0] == 0) Add(out, name, "no text");
  }
  NeedPlaceholder(out, "DeviceUserID", def.DeviceUserID);
  // These repeat some features from above with a stricter rule: a Width without its flag gives
  // both "not available" and "no range".
  NeedFullRange(out, "SensorWidth", def.SensorWidth);
  NeedFullRange(out, "SensorHeight", def.SensorHeight);
  NeedFullRange(out, "Width", def.Width);
  NeedFullRange(out, "Height", def.Height);
  NeedFullRange(out, "WidthMax", def.WidthMax);
  NeedFullRange(out, "HeightMax", def.HeightMax);
  NeedFullRange(out, "SensorBitDepth", def.SensorBitDepth);
  if (def.OffsetX.value != 0 || def.OffsetX.min != 0) Add(out, "OffsetX", "not value 0, min 0");
  if (def.OffsetY.value != 0 || def.OffsetY.min != 0) Add(out, "OffsetY", "not value 0, min 0");
  // Written as a negated comparison so that a NaN maximum is reported too, which max <= 0 would
  // let through.
  if (def.ExposureTime.available == 0 || !(def.ExposureTime.max > 0.0f)) {
    Add(out, "ExposureTime", "no range");
  }
  NeedAvailable(out, "AcquisitionFrameRate", def.AcquisitionFrameRate.available);
  NeedEnum(out, "TestPatternGeneratorSelector", def.TestPatternGeneratorSelector);
  NeedEnum(out, "TriggerSelector", def.TriggerSelector);
  NeedEnum(out, "TriggerSource", def.TriggerSource);
  NeedEnum(out, "AcquisitionTimingMode", def.AcquisitionTimingMode);
  NeedEnum(out, "LineSelector", def.LineSelector);
  // Separate from the option list test, so a LineSelector with a valid list but value 1 is still a
  // finding.
  if (def.LineSelector.value != 0) Add(out, "LineSelector", "not value 0");
  if (def.LineMode.available == 0 || def.LineMode.value != 0 || !ListIs(def.LineMode, {0, 1})) {
    Add(out, "LineMode", "not value 0 with the list {0, 1}");
  }
  NeedEnum(out, "LineFormat", def.LineFormat);
  NeedEnum(out, "GainSelector", def.GainSelector);
  return out;
}
