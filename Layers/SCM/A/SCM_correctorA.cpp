// The legacy cameras' corrector base: the calibration file, the restricted
// document search and the coefficient lists.
#include "Layers/SCM/A/SCM_correctorA.h"

#include <locale.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/w5api.h"
#include "legacy/ztFpnGeometry.h"
#include "platform/kv_log.h"

namespace {

// No source line is recorded for the lines of this file.
constexpr int kLineCorrectorA = 0;

constexpr const char* kRoots[] = {"adc_blo_calibration", "fpn_correction"};

void LogIsNull(const char* variable, const char* function) {
  KV_LOG(KV_DL_ERROR,
         "kvAPI error: variable:%s is null  in:../Layers/SCM/A/SCM_correctorA %s/Line:%d\n",
         variable, function, kLineCorrectorA);
}

void LogExpectedOk(const char* function) {
  KV_LOG(KV_DL_ERROR, "kvAPI error: Expected KV_OK in:../Layers/SCM/A/SCM_correctorA %s/Line:%d\n",
         function, kLineCorrectorA);
}

// The "C" locale, for reading numbers whatever the process's locale is.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// The text of the child element of that name below the cursor, or null.
const char* ChildText(const XMLBrowser& xml, const char* field) {
  return xml.GetNodeDataPtrByXPath(field, field);
}

// A decimal integer; text after the digits is ignored, a missing element or
// no digits read as 0.
[[nodiscard]] long ChildInteger(const XMLBrowser& xml, const char* field) {
  const char* text = ChildText(xml, field);
  return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

// From the cursor to its first child element of that name; throws the XML
// browser's text when there is none.
void GoChildNamed(XMLBrowser& xml, const char* name) {
  if (!xml.GoChild()) {
    throw std::runtime_error(std::string("XMLBrowser::GoNodeByName error: node not found: ") +
                             name);
  }
  // With throw_if_missing set a missing node throws: the call returns only on the node.
  (void)xml.GoNodeByName(name, true);
}

}  // namespace

// ---- the two operations ----

int32_t ScmCorrectorA::Update(const char*) { return KV_NOT_IMPLEMENTED; }

int32_t ScmCorrectorA::SetValue(uint32_t value_type, double value) {
  if (value_type != 0) return KV_NOT_IMPLEMENTED;
  enabled = value > 0 ? 1 : 0;
  return KV_OK;
}

// ---- binding ----

bool ScmCorrectorA::AttachDevice(ZTDEVICEHANDLE* device, const char* source,
                                 const char* function) {
  w5api_device_ = device;
  if (device == nullptr) {
    KV_LOG(KV_DL_FATAL, "API-SCM Fatal error: device_object in:../Layers/SCM/A/correctors/%s %s/Line:%d\n",
           source, function, kLineCorrectorA);
    return false;
  }
  sensor_ = &device->sensor;
  _CAMERA* camera = device->camera;
  if (camera == nullptr) {
    KV_LOG(KV_DL_FATAL, "API-SCM Fatal error: pCam in:../Layers/SCM/A/correctors/%s %s/Line:%d\n",
           source, function, kLineCorrectorA);
    return false;
  }
  // The table is part of the context: it is missing exactly when the
  // context is (Update then logs the table as missing).
  SAL_sens_handlers_ = &camera->sal_handlers;
  return true;
}

int32_t ScmCorrectorA::SetEnabledAndUpdate(uint32_t value_type, double value) {
  if (value_type != 0) return KV_OK;
  const uint8_t before = enabled;
  enabled = value != 0 ? 1 : 0;
  unit_switched_off_ = false;
  const int32_t result = Update("");
  // A failed update leaves the flag as the unit is: off where the update
  // switched it off before failing, else as it was before the call.
  if (result != KV_OK) enabled = unit_switched_off_ ? 0 : before;
  return result;
}

bool ScmCorrectorA::UpdateLinksPresent(const char* source, int line) const {
  if (w5api_device_ == nullptr) {
    KV_LOG(KV_DL_FATAL, "API-SCM Fatal error: w5api_device_ in:../Layers/SCM/A/correctors/%s %s/Line:%d\n",
           source, "Update", line);
    return false;
  }
  if (SAL_sens_handlers_ == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "API-SCM Fatal error: SAL_sens_handlers_ in:../Layers/SCM/A/correctors/%s %s/Line:%d\n",
           source, "Update", line);
    return false;
  }
  return true;
}

void ScmCorrectorA::ThrowText(const char* format, unsigned a, unsigned b) {
  char text[200];
  std::snprintf(text, sizeof(text), format, a, b);
  throw std::runtime_error(text);
}

// ---- the calibration file ----

int32_t ScmCorrectorA::LoadAndParseConfigurationFile(const char* file_name) {
  constexpr const char* kFunction = "LoadAndParseConfigurationFile";
  if (w5api_device_ == nullptr) {
    LogIsNull("w5api_device_", kFunction);
    return KV_INVALID_ARG;
  }
  if (file_name == nullptr) {
    LogIsNull("corrections_file_name", kFunction);
    return KV_INVALID_ARG;
  }
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[SCM_A_CONFIG_FILE_BUFFER_SIZE]);
  if (buffer == nullptr) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorA::LoadAndParseConfigurationFile Error: memory allocation buffer\n");
    return KV_MEMORY_ALLOCATION;
  }
  uint32_t size = SCM_A_CONFIG_FILE_BUFFER_SIZE;
  if (kvReadFileFFS(w5api_device_, file_name, buffer.get(), &size) != KV_OK) {
    KV_LOG(KV_DL_WARNING, "ScmCorrectorA::LoadAndParseConfigurationFile Warning: file %s not found\n",
           file_name);
    return KV_INVALID_DATA;
  }
  // A source never hands back more than the capacity it was given.
  if (size > SCM_A_CONFIG_FILE_BUFFER_SIZE) size = SCM_A_CONFIG_FILE_BUFFER_SIZE;
  return ParseConfigurationData(buffer.get(), size);
}

int32_t ScmCorrectorA::ParseConfigurationData(const char* text, uint32_t length) {
  constexpr const char* kFunction = "ParseConfigurationData";
  if (text == nullptr) {
    LogIsNull("xml_file_buffer", kFunction);
    return KV_INVALID_ARG;
  }
  if (length == 0) {
    LogIsNull("buffer_bytes", kFunction);
    return KV_INVALID_ARG;
  }
  try {
    xml.OpenFromMemory(text, length);
    (void)xml.GoRoot();  // GoRoot always finds the document node
    if (!xml.GoChild()) throw std::runtime_error("Parser has invalid data (no child)");
    (void)xml.GoRoot();  // GoRoot always finds the document node
    return KV_OK;
  } catch (const std::exception& error) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorA::ParseConfigurationData corr:%s - Error:%s\n", name,
           error.what());
  } catch (...) {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorA::ParseConfigurationData - corr:%s Error.\n", name);
  }
  return KV_INVALID_ARG;
}

// ---- the document search ----

int32_t ScmCorrectorA::GetModeledValueContext(const char* value_name) {
  if (value_name == nullptr) {
    LogIsNull("value_name", "GetModeledValueContext");
    return KV_INVALID_ARG;
  }
  (void)xml.GoRoot();  // GoRoot always finds the document node
  if (!xml.IsOpened() || !xml.GoChild()) {
    throw std::runtime_error("ScmCorrectorA::GetModeledValueContext - Invalid context");
  }
  const char* root = xml.GetCurrentNodeName();
  bool known = false;
  for (const char* accepted : kRoots) known = known || std::strcmp(root, accepted) == 0;
  if (!known) throw std::runtime_error("Unsupported file type - unrecognized header");
  if (ChildInteger(xml, "file_format") != 1) throw std::runtime_error("Unsupported file version");
  GoChildNamed(xml, "calibration_data");
  GoChildNamed(xml, "sensor_modes");
  if (xml.GoChild()) {
    do {
      // The cursor is on a mode. The search for conditions stops on the
      // mode's last child when there are none, and the search for values
      // goes on from there: values must be the mode's last child.
      if (!xml.GoChild()) {
        throw std::runtime_error("XMLBrowser::GoNodeByName error: node not found: values");
      }
      if (xml.GoNodeByName("conditions", false)) {
        const char* first = nullptr;
        if (xml.GoChild()) first = ChildText(xml, "name");
        if (first != nullptr && std::strcmp(first, "DeviceClockFrequency") == 0) {
          throw std::runtime_error("Conditions SCMXT_CUSTOM_VAR_DEV_CLOCK_FREQ not implemented");
        }
        throw std::runtime_error("Condition not supported");
      }
      // With throw_if_missing set a missing node throws: the call returns only on the node.
      (void)xml.GoNodeByName("values", true);
      if (xml.GoChild()) {
        do {
          const char* found = ChildText(xml, "name");
          if (found != nullptr && std::strcmp(found, value_name) == 0) {
            GoChildNamed(xml, "model");
            return KV_OK;
          }
        } while (xml.GoNext());
        // On values  // the cursor went down to a child above, so the parent is there.
        (void)xml.GoParent();
      }
      // On the mode  // the cursor went down to a child above, so the parent is there.
      (void)xml.GoParent();
    } while (xml.GoNext());
  }
  return KV_INVALID_DATA;
}

int32_t ScmCorrectorA::GetModeledListFloat(const char* value_name, std::vector<float>* values) {
  if (values == nullptr) {
    LogIsNull("values", "GetModeledListFloat");
    return KV_INVALID_ARG;
  }
  const int32_t result = GetModeledValueContext(value_name);
  if (result != KV_OK) {
    LogExpectedOk("GetModeledListFloat");
    return result;
  }
  const char* type = ChildText(xml, "type");
  if (type == nullptr || std::strcmp(type, "ListFloatComma") != 0) {
    throw std::runtime_error("GetModeledListFloat - model not implemented");
  }
  const char* text = ChildText(xml, "list");
  if (text == nullptr || text[0] == '\0') {
    KV_LOG(KV_DL_ERROR, "ScmCorrectorA::GetModeledListFloat Error: list of floats tag is missing\n");
    return KV_INVALID_DATA;
  }
  // Items start at the beginning and after every comma; a comma that ends
  // the text adds nothing.
  const char* item = text;
  while (true) {
    char* end = nullptr;
    const float number = strtof_l(item, &end, CLocale());
    if (end == item) {
      KV_LOG(KV_DL_ERROR, "ScmCorrectorA::GetModeledListFloat Error: float parsing error on position %d\n",
             static_cast<int>(item - text));
      break;
    }
    values->push_back(number);
    const char* comma = std::strchr(end, ',');
    if (comma == nullptr || comma[1] == '\0') break;
    item = comma + 1;
  }
  return KV_OK;
}

void ScmCorrectorA::ReadFpnLists(const char* const value_names[4], const char* gain_sizes_text,
                                 const char* offset_sizes_text, FpnLists* lists) {
  if (GetModeledListFloat(value_names[0], &lists->gain_even) != KV_OK) {
    throw std::runtime_error("Get gains even failed");
  }
  if (GetModeledListFloat(value_names[1], &lists->offset_even) != KV_OK) {
    throw std::runtime_error("Get offsets even failed");
  }
  if (GetModeledListFloat(value_names[2], &lists->gain_odd) != KV_OK) {
    lists->gain_odd.clear();
    return;  // no odd sets
  }
  if (GetModeledListFloat(value_names[3], &lists->offset_odd) != KV_OK) {
    throw std::runtime_error("Get Offsets odd failed");
  }
  if (lists->gain_odd.size() != lists->gain_even.size()) throw std::runtime_error(gain_sizes_text);
  if (lists->offset_odd.size() != lists->offset_even.size()) {
    throw std::runtime_error(offset_sizes_text);
  }
}
