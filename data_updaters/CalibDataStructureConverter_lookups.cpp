// Lookups over the layout table by camera model and CPU firmware version.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data_updaters/CalibConverterSupport.h"
#include "data_updaters/CalibDataStructureConverter.h"

namespace {

// strtol clamped to 32 bits: "%d" of a number that does not fit.
[[nodiscard]] int32_t ReadDecimal(const char* text, const char** end) {
  char* stop = nullptr;
  // With no digits strtol returns 0 and leaves stop at text, so a caller can tell a missing number
  // from a real 0 by comparing the two pointers.
  const long value = std::strtol(text, &stop, 10);
  *end = stop;
  // Where long has 64 bits, "3000000000" parses whole and is cut to 2147483647 here. Where long
  // has 32 bits, strtol has already saturated and neither test is taken.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Refuses a text that does not fit a text member whole.
void CheckTextLength(const char* method, const char* what, const char* text) {
  const size_t length = std::strlen(text);
  // A length equal to kCalibTextSize is refused too, because one byte must stay free for the
  // terminator.
  if (length >= kCalibTextSize) {
    CalibDataStructureConverter::ThrowCDSError(
        method, std::string(what) + " is too long",
        CalibFormat("%zu characters, at most %u", length, kCalibTextSize - 1));
  }
}

// Needs a text shorter than kCalibTextSize, which the setters ensure through CheckTextLength, and
// one that lies outside member. The copy leaves out the terminator: it comes from the clearing
// before it, which also removes the tail of a longer earlier text.
void StoreText(char (&member)[kCalibTextSize], const char* text) {
  std::memset(member, 0, sizeof(member));
  std::memcpy(member, text, std::strlen(text));
}

}  // namespace

// Parses major and minor and ignores what follows, so "7.12.3" gives 7 and 12. A part that is not
// reached keeps the default of CalibVersion: "7" sets just major, while "7." sets minor to 0
// because ReadDecimal finds no digits.
CalibVersion CalibVersion::FromString(const char* text) {
  CalibVersion version;
  if (text == nullptr) return version;
  const char* rest = text;
  version.major = ReadDecimal(text, &rest);
  // A text without leading digits also ends here, with major already set to 0.
  if (rest == text || *rest != '.') return version;
  const char* minor_text = rest + 1;
  version.minor = ReadDecimal(minor_text, &rest);
  return version;
}

// Compares numbers, not characters, so 2.9 sorts before 2.10; a string comparison would reverse
// them.
bool operator<(const CalibVersion& a, const CalibVersion& b) {
  if (a.major != b.major) return a.major < b.major;
  return a.minor < b.minor;
}

bool operator>(const CalibVersion& a, const CalibVersion& b) { return b < a; }

// The name is checked against the table before it is stored, so a refused call keeps the previous
// model. The cached layout versions are not recomputed here: set the model first, then the
// firmware version, whose lookups throw while the model name is empty.
void CalibDataStructureConverter::SetCameraModel(const char* name) {
  if (name == nullptr) ThrowCDSError("SetCameraModel", "Model name is null", "");
  CheckTextLength("SetCameraModel", "Model name", name);
  if (!FindDefinitionByModel(name)) ThrowCDSError("SetCameraModel", "Unknown camera model", name);
  StoreText(model_name, name);
}

void CalibDataStructureConverter::SetCurrentFirmwareVersion(const char* version) {
  if (version == nullptr) ThrowCDSError("SetCurrentFirmwareVersion", "Version is null", "");
  CheckTextLength("SetCurrentFirmwareVersion", "Version", version);
  // Stored before the lookups because both read the member, not the argument. If a lookup throws,
  // the new text stays while the versions not yet assigned keep their old values.
  StoreText(current_fw_version, version);
  eeprom_version = GetEepromDataStructVersionForCurrentCpu();
  mode_defaults_version = GetCameraModeDefaultsVersionForCurrentCpu();
}

// Just records the text. No table lookup runs, so this works without a model and leaves
// eeprom_version and mode_defaults_version alone.
void CalibDataStructureConverter::SetPreparedFirmwareVersion(const char* version) {
  if (version == nullptr) ThrowCDSError("SetPreparedFirmwareVersion", "Version is null", "");
  CheckTextLength("SetPreparedFirmwareVersion", "Version", version);
  StoreText(prepared_fw_version, version);
}

// Runs the same table scan as GetCameraModeDefaultsVersionForCurrentCpu and returns the other half
// of the record found, so the two results belong together as long as model and firmware do not
// change between the calls.
uint8_t CalibDataStructureConverter::GetEepromDataStructVersionForCurrentCpu() {
  static const char kMethod[] = "GetEepromDataStructVersionForCurrentCpu";
  if (model_name[0] == '\0') ThrowCDSError(kMethod, "Model name is not defined", "");
  if (current_fw_version[0] == '\0') ThrowCDSError(kMethod, "Current firmware version is not defined", "");
  uint8_t structure = 0;
  uint8_t defaults = 0;
  if (!FindVersionsForCpu(current_fw_version, structure, defaults)) {
    ThrowCDSError(kMethod, "Missing EEPROM data structure definition",
                  CalibFormat("%s and current CPU firmware %s", model_name, current_fw_version));
  }
  return structure;
}

uint8_t CalibDataStructureConverter::GetCameraModeDefaultsVersionForCurrentCpu() {
  static const char kMethod[] = "GetCameraModeDefaultsVersionForCurrentCpu";
  if (model_name[0] == '\0') ThrowCDSError(kMethod, "Model name is not defined", "");
  if (current_fw_version[0] == '\0') ThrowCDSError(kMethod, "Current firmware version is not defined", "");
  uint8_t structure = 0;
  uint8_t defaults = 0;
  if (!FindVersionsForCpu(current_fw_version, structure, defaults)) {
    ThrowCDSError(kMethod, "Missing EEPROM data structure definition",
                  CalibFormat("%s and current CPU firmware %s", model_name, current_fw_version));
  }
  return defaults;
}

// Unlike FindVersionsForCpu, this accepts a match in whichever record qualifies, not just the last
// one. Both versions must come from the same record: with records 3/1 and 4/2 in range, the pair
// 3/2 is refused.
bool CalibDataStructureConverter::IsEEPROMStructModeDefaultsVersionSupported(
    uint8_t structure_version, uint8_t defaults_version) {
  static const char kMethod[] = "IsEEPROMStructModeDefaultsVersionSupported";
  if (model_name[0] == '\0') ThrowCDSError(kMethod, "Model name is not defined", "");
  if (current_fw_version[0] == '\0') ThrowCDSError(kMethod, "Current firmware version is not defined", "");
  for (uint32_t i = 0; i < CalibStructureDefinitionCount; ++i) {
    const CalibStructureDefinition& record = CalibStructureDefinitionTable[i];
    if (CalibRecordMatchesModel(i, model_name) &&
        IsVersionInRange(current_fw_version, record.cpu_fw_min, record.cpu_fw_max) &&
        record.structure_version == structure_version &&
        record.mode_defaults_version == defaults_version) {
      return true;
    }
  }
  return false;
}

bool CalibDataStructureConverter::IsCpuFirmwareVersionSupported(const char* version) {
  if (model_name[0] == '\0') {
    ThrowCDSError("IsCpuFirmwareVersionSupported", "Model name is not defined", "");
  }
  for (uint32_t i = 0; i < CalibStructureDefinitionCount; ++i) {
    const CalibStructureDefinition& record = CalibStructureDefinitionTable[i];
    // The model test comes first, so the version is parsed just for records of the current model.
    if (CalibRecordMatchesModel(i, model_name) &&
        IsVersionInRange(version, record.cpu_fw_min, record.cpu_fw_max)) {
      return true;
    }
  }
  return false;
}

bool CalibDataStructureConverter::FindVersionsForCpu(const char* version, uint8_t& structure_version,
                                                     uint8_t& defaults_version) const {
  bool found = false;
  for (uint32_t i = 0; i < CalibStructureDefinitionCount; ++i) {
    const CalibStructureDefinition& record = CalibStructureDefinitionTable[i];
    if (CalibRecordMatchesModel(i, model_name) &&
        IsVersionInRange(version, record.cpu_fw_min, record.cpu_fw_max)) {
      // The scan goes on: the last qualifying record decides.
      structure_version = record.structure_version;
      defaults_version = record.mode_defaults_version;
      found = true;
    }
  }
  return found;
}

bool CalibDataStructureConverter::FindDefinitionByModel(const char* name) {
  for (uint32_t i = 0; i < CalibStructureDefinitionCount; ++i) {
    if (CalibRecordMatchesModel(i, name)) return true;
  }
  return false;
}

bool CalibDataStructureConverter::IsCameraModelSupported(const char* name) {
  return FindDefinitionByModel(name);
}

bool CalibDataStructureConverter::IsVersionInRange(const char* version, const char* minimum,
                                                   const char* maximum) {
  static const char kMethod[] = "IsVersionInRange ERROR";
  if (version == nullptr) ThrowCDSError(kMethod, "Invalid current version string", "");
  if (minimum == nullptr) ThrowCDSError(kMethod, "ThrowCDSError invalid version from string", "");
  if (maximum == nullptr) ThrowCDSError(kMethod, "Invalid version to string", "");
  const CalibVersion value = CalibVersion::FromString(version);
  // Both ends belong to the range. With 1.2 to 1.10, versions 1.2, 1.9 and 1.10 qualify and 1.11
  // does not.
  return !(value < CalibVersion::FromString(minimum)) && !(value > CalibVersion::FromString(maximum));
}

void CalibDataStructureConverter::SplitVersionString(const char* text, uint8_t* major,
                                                     uint8_t* minor) {
  static const char kMethod[] = "SplitVersionString ERROR";
  if (text == nullptr) ThrowCDSError(kMethod, "Invalid version string", "");
  if (major == nullptr) ThrowCDSError(kMethod, "Invalid major version pointer", "");
  if (minor == nullptr) ThrowCDSError(kMethod, "Invalid minor version pointer", "");

  // Pieces between the dots; empty ones are dropped.
  std::vector<std::string> pieces;
  const std::string copy(text);
  size_t start = 0;
  // A trailing dot puts start at copy.size(); find then reports npos, the empty piece is dropped
  // and the loop ends.
  while (start <= copy.size()) {
    const size_t dot = copy.find('.', start);
    const size_t end = dot == std::string::npos ? copy.size() : dot;
    if (end > start) pieces.push_back(copy.substr(start, end - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Exactly two non-empty pieces are required: "3.7" and "3..7" both give 3 and 7, while "3" and
  // "3.7.1" throw before either output is written. A number above 255 wraps, so "259.1" gives 3
  // and 1.
  if (pieces.size() != 2) {
    ThrowCDSError("SetCameraDataVersion", "Version string does not contain major/minor definition",
                  text);
  }
  // As atoi reads them (leading digits, 0 when none), kept to the low 8 bits.
  const char* unused = nullptr;
  *major = static_cast<uint8_t>(ReadDecimal(pieces[0].c_str(), &unused) & 0xFF);
  *minor = static_cast<uint8_t>(ReadDecimal(pieces[1].c_str(), &unused) & 0xFF);
}
