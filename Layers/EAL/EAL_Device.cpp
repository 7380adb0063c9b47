// Text features of one enumerated device.
#include "Layers/EAL/EAL_Device.h"

#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "platform/kv_log.h"

namespace {

// Both values are printed as the Line number in the null-argument messages. They are fixed, so
// they do not move when code here moves.
constexpr int kGetFeatureNullLine = 30;
constexpr int kSetFeatureNullLine = 112;
// Buffer through which the device type is compared.
constexpr size_t kTypeTextSize = 100;
// Buffer through which a feature travels up the tree.
constexpr size_t kCopyBufferSize = 4096;

// The model and sensor id overrides, the MCU versions and the manifest and factory set versions
// are left out, so they stay on the device they were stored on.
constexpr uint32_t kCopiedFeatures[] = {
    EAL_FEATURE_SERIAL_NUMBER,  EAL_FEATURE_USER_ID,
    EAL_FEATURE_INSTANCE_PATH,  EAL_FEATURE_LOCATION_PATH,
    EAL_FEATURE_INTERFACE,      EAL_FEATURE_INTERFACE_INDEX,
    EAL_FEATURE_NAME,           EAL_FEATURE_TYPE,
    EAL_FEATURE_DRIVER_VERSION, EAL_FEATURE_FPGA1_VERSION,
    EAL_FEATURE_SENSOR_SN,
};

}  // namespace

EAL_Device::EAL_Device() = default;

// The cast to const picks the overload that holds the switch; without it this method would call
// itself without end.
char* EAL_Device::Field(uint32_t id) {
  return const_cast<char*>(static_cast<const EAL_Device*>(this)->Field(id));
}

// A null answer is how GetFeature and SetFeature recognise an unknown id. A new id needs a case
// here, and its array must have the size FeatureCapacity gives.
const char* EAL_Device::Field(uint32_t id) const {
  switch (id) {
    case EAL_FEATURE_SERIAL_NUMBER: return device_sn_;
    case EAL_FEATURE_USER_ID: return device_user_id_;
    case EAL_FEATURE_INSTANCE_PATH: return device_inst_path_;
    case EAL_FEATURE_LOCATION_PATH: return device_loc_path_;
    case EAL_FEATURE_INTERFACE: return interface_;
    case EAL_FEATURE_INTERFACE_INDEX: return interface_index_;
    case EAL_FEATURE_NAME: return device_name_;
    case EAL_FEATURE_TYPE: return device_type_;
    case EAL_FEATURE_MODEL_ID: return model_id_;
    case EAL_FEATURE_SENSOR_ID: return sensor_id_;
    case EAL_FEATURE_DRIVER_VERSION: return driver_version_;
    case EAL_FEATURE_FPGA1_VERSION: return fpga1_version_;
    case EAL_FEATURE_MCU1_VERSION: return mcu1_version_;
    case EAL_FEATURE_MCU2_VERSION: return mcu2_version_;
    case EAL_FEATURE_MCU3_VERSION: return mcu3_version_;
    case EAL_FEATURE_SENSOR_SN: return sensor_sn_;
    case EAL_FEATURE_MANIFEST_VERSION: return manifest_version_;
    case EAL_FEATURE_FACTORY_SET_VERSION: return factory_set_version_;
    default: return nullptr;
  }
}

// These sizes must equal the array sizes in the class, because SetFeature clears a field up to its
// capacity and would write into the next field if the number were larger.
size_t EAL_Device::FeatureCapacity(uint32_t id) {
  switch (id) {
    case EAL_FEATURE_SERIAL_NUMBER:
    case EAL_FEATURE_USER_ID:
      return 4096;
    case EAL_FEATURE_INSTANCE_PATH:
    case EAL_FEATURE_LOCATION_PATH:
      return 2048;
    case EAL_FEATURE_INTERFACE:
    case EAL_FEATURE_INTERFACE_INDEX:
    case EAL_FEATURE_MODEL_ID:
    case EAL_FEATURE_SENSOR_ID:
      return 10;
    // The remaining ids up to 17 have 100-byte fields; a new id with another size needs its own
    // case.
    default:
      return id <= kEalDeviceFeatureMaxId ? 100 : 0;
  }
}

int32_t EAL_Device::GetFeature(uint32_t id, char* buffer, size_t size) const {
  if (buffer == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: Value is NULL in:../Layers/EAL/EAL_Device %s/Line:%d\n",
           "GetFeature", kGetFeatureNullLine);
    return KV_INVALID_ARG;
  }
  // Two bytes are the least that hold one character and the terminator.
  if (size < 2) {
    KV_LOG(KV_DL_FATAL, "EAL_Device::GetFeature Error: Buffer fize is small\n");
    return KV_INVALID_ARG;
  }
  const char* field = Field(id);
  if (field == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_Device::GetFeature unsupported feature:%d\n",
           static_cast<int>(id));
    return KV_INVALID_ARG;
  }
  const size_t length = strnlen(field, FeatureCapacity(id));
  // One byte is kept for the terminator: a 12-character serial read into 8 bytes gives 7
  // characters and a zero at index 7. The cut is not reported.
  const size_t copied = length < size - 1 ? length : size - 1;
  std::memcpy(buffer, field, copied);
  buffer[copied] = '\0';
  return KV_OK;
}

int32_t EAL_Device::SetFeature(uint32_t id, const char* text) {
  if (text == nullptr) {
    KV_LOG(KV_DL_ERROR,
           "kvAPI error: value is NULL in:../Layers/EAL/EAL_Device %s/Line:%d\n",
           "SetFeature", kSetFeatureNullLine);
    return KV_INVALID_ARG;
  }
  char* field = Field(id);
  if (field == nullptr) {
    KV_LOG(KV_DL_FATAL, "EAL_Device::SetFeature unsupported feature:%d\n",
           static_cast<int>(id));
    return KV_INVALID_ARG;
  }
  // For a 10-byte field at most 9 characters are taken: "CALSim" stores 6 characters and zeroes
  // bytes 6 to 9.
  const size_t capacity = FeatureCapacity(id);
  const size_t length = strnlen(text, capacity - 1);
  // A move rather than a copy allows the text to lie in the same field.
  std::memmove(field, text, length);
  // Clearing the whole tail terminates the text and removes what a longer earlier value left
  // behind.
  std::memset(field + length, 0, capacity - length);
  return KV_OK;
}

bool EAL_Device::IsUSB3Simulator() const {
  char type[kTypeTextSize] = {};
  // a known feature read into a buffer of ours cannot fail; the buffer starts empty
  (void)GetFeature(EAL_FEATURE_TYPE, type, sizeof(type));
  return std::strcmp(type, "USB3Sim") == 0;
}

bool EAL_Device::IsPCIeSimulator() const {
  char type[kTypeTextSize] = {};
  // a known feature read into a buffer of ours cannot fail; the buffer starts empty
  (void)GetFeature(EAL_FEATURE_TYPE, type, sizeof(type));
  return std::strcmp(type, "PCIeSim") == 0;
}

// The 4096-byte buffer is as large as the biggest field, so no text is cut on its way to the
// target.
int32_t EAL_Device::CopyEnumerationFeatures(EAL_Device* target) const {
  if (target == nullptr) return KV_INVALID_ARG;
  int32_t result = KV_OK;
  for (uint32_t id : kCopiedFeatures) {
    char text[kCopyBufferSize] = {};
    // Every feature is copied; the first refused one is answered.
    int32_t r = GetFeature(id, text, sizeof(text));
    if (r == KV_OK) r = target->SetFeature(id, text);
    if (result == KV_OK) result = r;
  }
  return result;
}
