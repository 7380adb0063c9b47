// One enumerated device: a record of fixed-size text features addressed by
// a feature id. Interface enumerators fill it while they enumerate and while
// they open the device; the device list of every enumerator holds them.
#pragma once

#include <cstddef>
#include <cstdint>

// Feature ids of EAL_Device.
enum EAL_DeviceFeature : uint32_t {
  EAL_FEATURE_SERIAL_NUMBER = 0,      // "device_sn"
  EAL_FEATURE_USER_ID = 1,            // "device_user_id"
  EAL_FEATURE_INSTANCE_PATH = 2,      // "device_inst_path"
  EAL_FEATURE_LOCATION_PATH = 3,      // "device_loc_path"
  EAL_FEATURE_INTERFACE = 4,          // "CALSim", "PCIe", "U3V", "USB3", "V3API"
  EAL_FEATURE_INTERFACE_INDEX = 5,    // number within its interface, decimal
  EAL_FEATURE_NAME = 6,               // model name, "device_name"
  EAL_FEATURE_TYPE = 7,               // "device_type"
  EAL_FEATURE_MODEL_ID = 8,           // model id override, decimal
  EAL_FEATURE_SENSOR_ID = 9,          // sensor id override, decimal
  EAL_FEATURE_DRIVER_VERSION = 10,
  EAL_FEATURE_FPGA1_VERSION = 11,
  EAL_FEATURE_MCU1_VERSION = 12,
  EAL_FEATURE_MCU2_VERSION = 13,
  EAL_FEATURE_MCU3_VERSION = 14,
  EAL_FEATURE_SENSOR_SN = 15,
  EAL_FEATURE_MANIFEST_VERSION = 16,
  EAL_FEATURE_FACTORY_SET_VERSION = 17,
};

constexpr uint32_t kEalDeviceFeatureCount = 18;
constexpr uint32_t kEalDeviceFeatureMaxId = 17;

class EAL_Device {
 public:
  EAL_Device();

  // Copies the feature's text into buffer, cut to size - 1 characters and
  // terminated. 11 for a null buffer, a size below 2 or an unknown id.
  [[nodiscard]] int32_t GetFeature(uint32_t id, char* buffer, size_t size) const;
  // Stores the text cut to the field's capacity less one. 11 for a null text
  // or an unknown id.
  [[nodiscard]] int32_t SetFeature(uint32_t id, const char* text);

  [[nodiscard]] bool IsUSB3Simulator() const;
  [[nodiscard]] bool IsPCIeSimulator() const;

  // Copies the features that travel up the enumerator tree (0-7, 10, 11, 15)
  // into target; answers the result of the last store.
  [[nodiscard]] int32_t CopyEnumerationFeatures(EAL_Device* target) const;

  // Capacity in bytes of a feature's field (0 for an unknown id).
  [[nodiscard]] static size_t FeatureCapacity(uint32_t id);

 private:
  char* Field(uint32_t id);
  const char* Field(uint32_t id) const;

  // Fields in the order of the ids, except that 8 and 9 follow 6.
  char device_sn_[4096] = {};
  char device_user_id_[4096] = {};
  char device_inst_path_[2048] = {};
  char device_loc_path_[2048] = {};
  char interface_[10] = {};
  char interface_index_[10] = {};
  char device_name_[100] = {};
  char model_id_[10] = {};
  char sensor_id_[10] = {};
  char device_type_[100] = {};
  char driver_version_[100] = {};
  char fpga1_version_[100] = {};
  char mcu1_version_[100] = {};
  char mcu2_version_[100] = {};
  char mcu3_version_[100] = {};
  char sensor_sn_[100] = {};
  char manifest_version_[100] = {};
  char factory_set_version_[100] = {};
};
