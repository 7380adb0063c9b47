// The console tool's record of one camera.
#include "app/cam_item.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "app/value_text.h"

namespace {

// Value buffer as large as a parameter value.
constexpr size_t kValueSize = sizeof(CamParam::value);
constexpr size_t kSerialNumberSize = 20;
constexpr size_t kPathSize = 4096;
constexpr size_t kFamilySize = 100;

void ClearSlot(CamParam* slot) {
  slot->value[0] = '\0';
  slot->name[0] = '\0';
  slot->used = false;
  slot->verified = false;
}

}  // namespace

bool CopyStr(char* destination, size_t size, const char* source) {
  if (source == nullptr) throw std::runtime_error("CopyStr: Error src is zero");
  if (destination == nullptr) throw std::runtime_error("CopyStr: Error dest is zero");
  size_t length = strlen(source);
  if (length >= size) {
    printf("CopyStr: Source string %s is too big - max size %d\n", source,
           static_cast<int>(size));
    return false;
  }
  memcpy(destination, source, length + 1);
  for (size_t i = 0; i < length; ++i) {
    unsigned char byte = static_cast<unsigned char>(destination[i]);
    if (byte >= 1 && byte <= 31) {
      destination[i] = '\0';
      break;
    }
  }
  return true;
}

kvCam::kvCam() {
  for (CamParam& slot : params_) ClearSlot(&slot);
  mutex_ = CreateMutex(nullptr, FALSE, nullptr);
}

kvCam::~kvCam() {
  // The record is gone either way: a handle that fails to close is lost.
  if (mutex_ != nullptr) (void)CloseHandle(mutex_);
}

CamParam* kvCam::FindParam(const char* name) {
  if (name == nullptr) return nullptr;
  for (CamParam& slot : params_) {
    if (!slot.used) break;
    if (strcmp(slot.name, name) == 0) return &slot;
  }
  return nullptr;
}

bool kvCam::GetParamValue(const char* name, char* buffer, size_t length) {
  CamParam* slot = FindParam(name);
  if (slot == nullptr) return false;
  if (buffer == nullptr || length == 0) return true;
  MutexHold lock(mutex_);
  size_t count = strnlen(slot->value, length - 1);
  memcpy(buffer, slot->value, count);
  buffer[count] = '\0';
  return true;
}

bool kvCam::SetParamValue(const char* name, const char* value) {
  CamParam* slot = FindParam(name);
  const bool new_name = slot == nullptr;
  if (slot == nullptr) {
    for (CamParam& candidate : params_) {
      if (!candidate.used) {
        slot = &candidate;
        break;
      }
    }
    if (slot == nullptr) {
      throw std::runtime_error(
          "SetParamValue - no empty space for new parameters - see MAX_PARAMS");
    }
    // A name that does not fit is refused and the slot stays free.
    if (!CopyStr(slot->name, sizeof(slot->name), name)) return false;
    slot->used = true;
  }
  MutexHold lock(mutex_);
  // A value that does not fit is refused: a stored value stays as it was,
  // and a new name gives its slot back.
  if (!CopyStr(slot->value, sizeof(slot->value), value)) {
    if (new_name) ClearSlot(slot);
    return false;
  }
  return true;
}

std::string kvCam::GetParamText(const char* name, size_t max_characters) {
  std::string text(max_characters + 1, '\0');
  if (!GetParamValue(name, text.data(), text.size())) return std::string();
  text.resize(std::strlen(text.c_str()));
  return text;
}

template <typename T>
T kvCam::ConvertParam(const char* name, T (*parse)(const char*), const char* type_name) {
  CamParam* slot = FindParam(name);
  if (slot == nullptr) {
    throw std::runtime_error(std::string("Error: could not find the parameter ") +
                             (name != nullptr ? name : ""));
  }
  char value[kValueSize];
  // The parameter was found just above and parameters are never removed one
  // by one, so the read succeeds.
  (void)GetParamValue(name, value, sizeof(value));
  try {
    return parse(value);
  } catch (const std::runtime_error&) {
    throw std::runtime_error(std::string("Error: the value (") + value + ") of parameter " +
                             name + " couldn't be converted to " + type_name);
  }
}

int32_t kvCam::GetParamInt(const char* name) {
  return ConvertParam<int32_t>(name, ParseIntText, "int");
}

float kvCam::GetParamFloat(const char* name) {
  return ConvertParam<float>(name, ParseFloatText, "float");
}

bool kvCam::SetParamVerified(const char* name, bool verified) {
  CamParam* slot = FindParam(name);
  if (slot == nullptr) return false;
  slot->verified = verified;
  return true;
}

bool kvCam::IsParamVerified(const char* name) {
  CamParam* slot = FindParam(name);
  return slot != nullptr && slot->verified;
}

const char* kvCam::GetParamName(int index) const {
  if (index < 0 || index >= MAX_PARAMS || !params_[index].used) return "";
  return params_[index].name;
}

void kvCam::ClearParams() {
  {
    MutexHold lock(mutex_);
    for (CamParam& slot : params_) ClearSlot(&slot);
  }
  protocol_ = 0;
}

std::string kvCam::GetSerialNumber() {
  char buffer[kSerialNumberSize] = {};
  if (!GetParamValue("serial number", buffer, sizeof(buffer))) return "";
  return buffer;
}

void kvCam::SetSerialNumber(const char* serial) {
  // A serial number too long to store is refused with a printed line; the
  // record then has none, which every lookup by serial number sees.
  if (serial != nullptr && serial[0] != '\0') (void)SetParamValue("serial number", serial);
}

std::string kvCam::GetLocationPath() {
  std::string buffer(kPathSize, '\0');
  if (!GetParamValue("deviceLocPath", buffer.data(), buffer.size())) return "";
  return buffer.c_str();
}

void kvCam::SetLocationPath(const char* path) {
  // A path too long to store is refused with a printed line and the record
  // keeps the path it had; nothing in the tool sets paths this way.
  if (path != nullptr) (void)SetParamValue("deviceLocPath", path);
}

std::string kvCam::GetInstancePath() {
  std::string buffer(kPathSize, '\0');
  if (!GetParamValue("devicePath", buffer.data(), buffer.size())) return "";
  return buffer.c_str();
}

void kvCam::SetInstancePath(const char* path) {
  // As SetLocationPath.
  if (path != nullptr) (void)SetParamValue("devicePath", path);
}

void kvCam::Release() {
  ClearParams();
  state_ = kStateFree;
}

void kvCam::SetProtocol(int32_t protocol) {
  protocol_ = protocol;
  // A short literal name and value always fit.
  if (protocol == 1) {
    (void)SetParamValue("protocol", "USB3 Vision Protocol");
  } else if (protocol == 2) {
    (void)SetParamValue("protocol", "KAVRI ZK Protocol");
  }
}

void kvCam::SetUsbPathMeasurements(float idle_voltage, float idle_current, float load_voltage,
                                   float load_current) {
  usb_path_[0] = idle_voltage;
  usb_path_[1] = idle_current;
  usb_path_[2] = load_voltage;
  usb_path_[3] = load_current;
}

int32_t kvCam::GetProgrammingWay() {
  char family[kFamilySize] = {};
  // A record without a family keeps the empty text, which matches no family
  // below and throws.
  (void)GetParamValue("camera family", family, sizeof(family));
  static const char* const kWay1[] = {"ZK", "ZE", "ZN", "ZV", "ZA"};
  static const char* const kWay2[] = {"ZI", "ZO", "ZL"};
  for (const char* name : kWay1) {
    if (strcmp(family, name) == 0) return 1;
  }
  for (const char* name : kWay2) {
    if (strcmp(family, name) == 0) return 2;
  }
  throw std::runtime_error(
      "kvCam::GetProgrammingWay cannot determine the camera programming way by the camera "
      "family name");
}

void kvCam::ClearFwDefinitions() { steps_.clear(); }

void kvCam::AddFwDefinition(const FwProgrammingStep& step) { steps_.push_back(step); }

std::vector<FwProgrammingStep> kvCam::GetFwDefinitions() const { return steps_; }

FwProgrammingStep kvCam::GetFwDefinitionByType(int32_t firmware_type) const {
  for (const FwProgrammingStep& step : steps_) {
    if (step.firmware_type == firmware_type) {
      FwProgrammingStep found = step;
      found.valid = true;
      return found;
    }
  }
  return FwProgrammingStep{};
}

void kvCam::ClearFlashFiles() { flash_files_.clear(); }

void kvCam::AddFlashFile(const std::string& name, int32_t size) {
  flash_files_.push_back(FlashFileEntry{name, size});
}

size_t kvCam::GetFlashFileCount() const { return flash_files_.size(); }

void kvCam::GetFlashFile(size_t index, std::string* name, int32_t* size) const {
  if (index >= flash_files_.size()) return;
  if (name != nullptr) *name = flash_files_[index].name;
  if (size != nullptr) *size = flash_files_[index].size;
}

void kvCam::ClearOperationLog() { operation_log_.clear(); }

void kvCam::AddOperationLogLine(const std::string& line) { operation_log_.push_back(line); }

size_t kvCam::GetOperationLogLineCount() const { return operation_log_.size(); }

std::string kvCam::GetOperationLogLine(size_t index) const {
  if (index >= operation_log_.size()) return "";
  return operation_log_[index];
}
