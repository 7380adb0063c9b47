// The firmware definitions file of the software package: which programming
// steps a camera model has, and the firmware version check per step.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "Include/kvFAPI/kvApi.h"
#include "Layers/FAL/FAL_Common.h"
#include "Libs/firmware/update/fw_update_lib/fw_updater.h"
#include "app/app_settings.h"
#include "app/camera_api.h"
#include "app/controller.h"
#include "app/firmware_updater_factory.h"

namespace {

constexpr size_t kTextSize = 4096;
constexpr size_t kPatternCharacters = kTextSize - 1;
constexpr int32_t kProtocolUsb3Vision = 1;
constexpr int32_t kProtocolZk = 2;
constexpr int32_t kFirmwareTypeEeprom = 15;

// The text of an element: the value of its first child node.
std::string ElementText(const pugi::xml_node& element) {
  return element.first_child().value();
}

[[nodiscard]] uint32_t HexNumber(const std::string& text) {
  unsigned int value = 0;
  if (std::sscanf(text.c_str(), "%x", &value) != 1) value = 0;
  return value;
}

// One programming step from its element; the children are read in order,
// a repeated one overwrites the earlier value.
FwProgrammingStep ReadStep(const pugi::xml_node& element, const std::string& updater_type) {
  FwProgrammingStep step;
  step.updater_type = updater_type;
  step.valid = true;
  for (const pugi::xml_node child : element.children()) {
    if (child.type() != pugi::node_element) continue;
    const char* name = child.name();
    const std::string text = ElementText(child);
    const int32_t number = std::atoi(text.c_str());
    if (std::strcmp(name, "pub_file") == 0) {
      step.published_file = text;
    } else if (std::strcmp(name, "kvapi_par") == 0) {
      step.kvapi_parameter = text;
    } else if (std::strcmp(name, "updater_cam_type") == 0) {
      step.updater_camera_type = number;
    } else if (std::strcmp(name, "updater_par") == 0) {
      step.firmware_type = number;
    } else if (std::strcmp(name, "updater_desc") == 0) {
      step.description = text;
    } else if (std::strcmp(name, "updater_fname") == 0) {
      step.updater_file_name = text;
    } else if (std::strcmp(name, "kvadm_par") == 0) {
      step.item_parameter = text;
    } else if (std::strcmp(name, "u3v") == 0) {
      step.u3v = number;
    } else if (std::strcmp(name, "fw_start") == 0) {
      step.firmware_start = HexNumber(text);
      step.firmware_start_given = true;
    } else if (std::strcmp(name, "fw_stop") == 0) {
      step.firmware_stop = HexNumber(text);
      step.firmware_stop_given = true;
    } else if (std::strcmp(name, "ccd") == 0) {
      step.ccd = true;
    } else if (std::strcmp(name, "fw_upgrade") == 0) {
      step.firmware_upgrade = number;
    } else if (std::strcmp(name, "assoc_fw_type") == 0) {
      step.associated_firmware_type = text;
    } else if (std::strcmp(name, "rp_file_backup_name") == 0) {
      step.restore_point_backup_name = text;
    } else if (std::strcmp(name, "rp_fw_type") == 0) {
      step.restore_point_firmware_type = number;
    }
  }
  return step;
}

// Longest number the regular-expression compiler reads safely: it reads a
// back-reference or a repeat count into a long before it checks the range,
// so a longer run of digits there overflows.
constexpr size_t kMaxPatternNumberDigits = 9;

// Whether a back-reference ("\\" and digits) or a repeat count ("{n}",
// "{n,m}") has more digits than the compiler reads safely.
[[nodiscard]] bool HasOverlongNumber(const std::string& pattern) {
  bool in_braces = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    size_t digits_at = std::string::npos;
    if (c == '\\') {
      if (i + 1 < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i + 1]))) {
        digits_at = i + 1;
      } else {
        ++i;  // the escaped character
        continue;
      }
    } else if (c == '{') {
      in_braces = true;
      digits_at = i + 1;
    } else if (c == ',' && in_braces) {
      digits_at = i + 1;
    } else if (c == '}') {
      in_braces = false;
    }
    if (digits_at == std::string::npos) continue;
    size_t digits = 0;
    while (digits_at + digits < pattern.size() &&
           std::isdigit(static_cast<unsigned char>(pattern[digits_at + digits]))) {
      ++digits;
    }
    if (digits > kMaxPatternNumberDigits) return true;
  }
  return false;
}

// Most quantifiers a pattern with a back-reference may hold: such a pattern
// is searched by backtracking, whose work grows exponentially with them.
constexpr size_t kMaxBackReferenceQuantifiers = 8;

// Whether the pattern refers back to a group ("\\" and a digit 1-9), and how
// many quantifiers it holds.
struct PatternShape {
  bool back_reference = false;
  size_t quantifiers = 0;
};
PatternShape ShapeOf(const std::string& pattern) {
  PatternShape shape;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
        shape.back_reference = true;
      }
      ++i;  // the escaped character
    } else if (c == '?' || c == '*' || c == '+' || c == '{') {
      ++shape.quantifiers;
    }
  }
  return shape;
}

// Whether the pattern is found anywhere in the model name. A pattern that
// is not a valid regular expression matches nothing; so does one whose
// back-reference or repeat count is too long to be read. The definitions
// come from outside, so a pattern without back-references is searched in
// the library's polynomial mode (no backtracking: a pattern of many
// optional characters cannot make the search run for ages), and one with a
// back-reference only while it holds few quantifiers.
[[nodiscard]] bool PatternMatches(const std::string& pattern, const std::string& model) {
  const std::string text = pattern.substr(0, kPatternCharacters);
  if (HasOverlongNumber(text)) return false;
  const PatternShape shape = ShapeOf(text);
  if (shape.back_reference && shape.quantifiers > kMaxBackReferenceQuantifiers) return false;
  try {
    const auto flags = shape.back_reference
                           ? std::regex::ECMAScript
                           : std::regex::ECMAScript | std::regex_constants::__polynomial;
    const std::regex expression(text, flags);
    return std::regex_search(model, expression);
  } catch (const std::regex_error&) {
    return false;
  }
}

}  // namespace

void kvCam_Controller::ParseFirmwareDefinitions(kvCam* item) {
  item->ClearFwDefinitions();
  const std::string model = item->GetParamText("model name", kTextSize - 1);
  const std::string& path = Settings().fw_definitions_file;

  // Issues are listed while the list has room (50); one it has no room for is lost, and the camera
  // has no programming steps all the same.
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    std::printf("ParseFirmwareDefinitions - ERROR: %s is missing\n", path.c_str());
    (void)ReportInternalIssue(2005, 2, "", "", "");
    return;
  }
  std::fclose(file);

  pugi::xml_document document;
  if (!document.load_file(path.c_str())) {
    std::printf(
        "ParseFirmwareDefinitions ERROR: failed to parse firmware evaluation definitions file %s\n",
        path.c_str());
    (void)ReportInternalIssue(2005, 2, "", "", "");
    return;
  }
  const pugi::xpath_node_set series = document.select_nodes("/firmware_update_settings/serie");
  if (series.empty()) {
    std::printf("ParseFirmwareDefinitions ERROR: XML file (%s) does not contain product data\n",
                path.c_str());
    (void)ReportInternalIssue(2005, 2, "", "", "");
    return;
  }

  bool matched = false;
  for (const pugi::xpath_node& entry : series) {
    const pugi::xml_node serie = entry.node();
    const pugi::xpath_node_set names = serie.select_nodes("name");
    if (names.empty()) {
      std::printf(
          "ParseFirmwareDefinitions ERROR: XML file (%s) does not contain product model name "
          "definition\n",
          path.c_str());
      (void)ReportInternalIssue(2005, 2, "", "", "");
      return;
    }
    for (const pugi::xpath_node& name : names) {
      if (PatternMatches(ElementText(name.node()), model)) {
        matched = true;
        break;
      }
    }
    if (!matched) continue;

    const pugi::xml_node updater_type = serie.child("updater_type");
    if (!updater_type) {
      std::printf(
          "ParseFirmwareDefinitions ERROR: XML file (%s) does not contain product updater type "
          "definition\n",
          path.c_str());
      (void)ReportInternalIssue(2005, 2, "", "", "");
      return;
    }
    // The first matching serie is the camera's, also when it lists no step:
    // such a model has no firmware items.
    const std::string type = ElementText(updater_type);
    for (const pugi::xpath_node& step : serie.select_nodes("programming_steps/step")) {
      item->AddFwDefinition(ReadStep(step.node(), type));
    }
    return;
  }

  std::printf("ParseFirmwareDefinitions ERROR: XML file (%s) does not contain product data for %s\n",
              path.c_str(), model.c_str());
  (void)ReportInternalIssue(2005, 2, "", "", "");
}

bool kvCam_Controller::ReadFirmwareVersions(KVHANDLE handle, kvCam* item,
                                            const FwProgrammingStep& step) {
  std::string available;
  if (!step.associated_firmware_type.empty()) {
    available = item->GetParamText((step.associated_firmware_type + "_avail").c_str(), kTextSize - 1);
  }
  if (item->FindParam("serial number") == nullptr) {
    std::printf("ERROR: Camera does not have serial number parameter defined.");
    return false;
  }
  const std::string serial = item->GetParamText("serial number", kTextSize - 1);
  if (item->FindParam("devicePath") == nullptr) {
    std::printf("ERROR: Camera does not have instance path parameter defined.");
    return false;
  }
  const std::string instance_path = item->GetParamText("devicePath", kTextSize - 1);
  const char* parameter = step.item_parameter.c_str();

  // A version the camera API tells needs no updater.
  if (!step.kvapi_parameter.empty()) {
    std::vector<char> buffer(kTextSize, '\0');
    const int32_t code = CamApi().GetParamString(handle, step.kvapi_parameter.c_str(),
                                                 buffer.data(), kTextSize);
    if (code != KV_OK) {
      PrintApiError("kvGetParamString(firmware version)", code);
    } else {
      buffer.back() = '\0';
      // A version text is far shorter than a value; a step parameter name too long to store is
      // refused with a printed line and the version is not listed.
      (void)item->SetParamValue(parameter, buffer.data());
    }
    return true;
  }

  if (!updater_) {
    if (step.updater_type != "usb3" && step.updater_type != "fapi") {
      std::printf("ERROR: Unknown updater type defined (%s)\n", step.updater_type.c_str());
      return false;
    }
    updater_ = CreateFirmwareUpdater(step.updater_type);
  }
  if (!updater_) {
    std::printf("ERROR: Failed to initialize updater object.");
    return false;
  }

  if (step.updater_type == "fapi") updater_->SetCameraHandle(handle);
  updater_->SelectCameraByPath(instance_path.c_str());

  const int32_t protocol = item->GetProtocol();
  if ((protocol == kProtocolUsb3Vision && step.u3v == 0) || (protocol == kProtocolZk && step.u3v == 1)) {
    return true;
  }

  updater_->SetAccessKey(FAL_GetFileAccessKeys().level31_key);
  updater_->SetCameraType(step.updater_camera_type);
  updater_->SetFirmwareType(step.firmware_type);

  // A version text is far shorter than a value; a step parameter name too
  // long to store is refused with a printed line, and then cannot be marked
  // either: the version is not listed. An issue the full list (50) has no
  // room for is lost.
  try {
    std::vector<char> buffer(kTextSize, '\0');
    if (!updater_->GetCurrentFirmwareVersion(buffer.data(), kTextSize)) {
      throw std::runtime_error("The updater gave no firmware version\n");
    }
    buffer.back() = '\0';
    (void)item->SetParamValue(parameter, buffer.data());
    if (!available.empty()) updater_->SetNewFirmwareVersion(available.c_str());
    if (updater_->IsUpdatePossible()) {
      if (updater_->IsDataUpgradeNeeded()) {
        (void)ReportIssue(3003, 2, serial.c_str(), parameter, "");
        if (step.firmware_type == kFirmwareTypeEeprom) {
          std::fill(buffer.begin(), buffer.end(), '\0');
          updater_->GetLatestAvailableEEPROMDataVersion(buffer.data(), kTextSize);
          buffer.back() = '\0';
          (void)item->SetParamValue("eeprom_avail", buffer.data());
        }
      } else {
        (void)item->SetParamVerified(parameter, true);
      }
    } else if (step.firmware_type != kFirmwareTypeEeprom) {
      (void)ReportIssue(3016, 2, serial.c_str(), parameter, "");
    }
  } catch (const std::exception& error) {
    (void)item->SetParamValue(parameter, "N/A");
    (void)ReportIssue(3016, 2, serial.c_str(), parameter, "");
    std::printf("%s", error.what());
  }
  return true;
}

void kvCam_Controller::ReportUnreadFirmware(kvCam* item) {
  std::vector<FwProgrammingStep> steps = item->GetFwDefinitions();
  if (steps.empty()) {
    ParseFirmwareDefinitions(item);
    steps = item->GetFwDefinitions();
  }
  // An issue the full list has no room for is lost.
  const std::string serial = item->GetSerialNumber();
  for (const FwProgrammingStep& step : steps) {
    (void)ReportIssue(3003, 2, serial.c_str(), step.item_parameter.c_str(), "");
  }
}
