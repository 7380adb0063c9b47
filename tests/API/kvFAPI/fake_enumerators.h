// Enumerators for tests: a leaf that lists a given number of devices and
// records the opens it is asked for, and a tree node that enumerates its
// sub-enumerators and passes opens down by interface name, as the real tree
// does.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/EAL/EAL_DeviceEnumerator.h"

namespace fake_eal {

// The text of a device's feature; "" when it has none.
inline std::string Feature(EAL_Device* device, uint32_t id) {
  char text[4096] = {};
  device->GetFeature(id, text, sizeof(text));
  return text;
}

class Enumerator : public EAL_DeviceEnumerator {
 public:
  // A node (tree = true) enumerates its sub-enumerators; a leaf lists
  // `devices` devices of its own interface.
  Enumerator(const char* name, bool tree) : tree_(tree) { SetName(name); }

  int32_t Enumerate() override {
    if (tree_) return EnumerateSubenumerators();
    enumerate_calls += 1;
    ClearEnumeratedDevices();
    char own_name[kEalNameSize] = {};
    GetName(own_name, sizeof(own_name));
    for (int i = 0; i < devices; ++i) {
      EAL_Device device;
      const std::string serial =
          serials.empty() ? std::string(own_name) + "-" + std::to_string(i)
                          : serials[static_cast<size_t>(i) % serials.size()];
      device.SetFeature(EAL_FEATURE_SERIAL_NUMBER, serial.c_str());
      device.SetFeature(EAL_FEATURE_USER_ID, ("user" + std::to_string(i)).c_str());
      device.SetFeature(EAL_FEATURE_INSTANCE_PATH, ("inst" + std::to_string(i)).c_str());
      device.SetFeature(EAL_FEATURE_LOCATION_PATH, ("loc" + std::to_string(i)).c_str());
      device.SetFeature(EAL_FEATURE_INTERFACE, own_name);
      device.SetFeature(EAL_FEATURE_INTERFACE_INDEX, std::to_string(i).c_str());
      device.SetFeature(EAL_FEATURE_NAME, "FakeModel");
      device.SetFeature(EAL_FEATURE_MODEL_ID, "9");  // stays in the leaf
      AddNextEnumeratedDevice(&device);
    }
    return KV_OK;
  }

  int32_t OpenDeviceHandler(EAL_Device* device, void** handle) override {
    opening_count_seen = _opening_count;
    if (tree_) {
      EAL_DeviceEnumerator* sub = GetSubEnumeratorByDeviceInterface(device);
      if (sub == nullptr) return KV_INVALID_ARG;
      return sub->OpenDeviceHandler(device, handle);
    }
    opened = device;
    if (hook != nullptr) hook(hook_argument);
    if (open_result != KV_OK) return open_result;
    *handle = this;
    return KV_OK;
  }

  using EAL_DeviceEnumerator::AddSubEnumerator;
  int32_t opening_count() const { return _opening_count; }
  int32_t simulators() const { return _number_of_simulators; }
  bool sensor_init_disabled() const { return _sensor_init_disabled; }
  bool pcie_ioctl_lock() const { return _global_pcie_ioctl_lock_enabled; }
  bool tolerate_checksum() const {
    return _tolerate_invalid_sensor_board_id_checksum;
  }
  bool tolerate_frame_buffer() const { return _tolerate_frame_buffer_init_error; }
  EAL_DeviceEnumerator* sub(int i) { return _sub_enumerators[i]; }
  void set_sub(int i, EAL_DeviceEnumerator* e) { _sub_enumerators[i] = e; }

  int devices = 0;
  std::vector<std::string> serials;
  int enumerate_calls = 0;
  int32_t open_result = KV_OK;
  int32_t opening_count_seen = -1;
  EAL_Device* opened = nullptr;
  void (*hook)(void*) = nullptr;
  void* hook_argument = nullptr;

 private:
  bool tree_;
};

// The shape of the product's tree: "VFAPI" over "FGenTL" (with "CALSim",
// "PCIe", "U3V", "USB3") and "V3API". Owns everything through the root.
struct Tree {
  Tree() {
    root = new Enumerator("VFAPI", true);
    fgentl = new Enumerator("FGenTL", true);
    const char* names[] = {"CALSim", "PCIe", "U3V", "USB3"};
    for (int i = 0; i < 4; ++i) {
      leaves[i] = new Enumerator(names[i], false);
      fgentl->AddSubEnumerator(leaves[i]);
    }
    v3api = new Enumerator("V3API", false);
    root->AddSubEnumerator(fgentl);
    root->AddSubEnumerator(v3api);
  }
  ~Tree() { delete root; }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Enumerator* all(int i) {
    Enumerator* list[] = {root, fgentl, leaves[0], leaves[1],
                          leaves[2], leaves[3], v3api};
    return list[i];
  }
  static constexpr int kCount = 7;

  Enumerator* root;
  Enumerator* fgentl;
  Enumerator* leaves[4];
  Enumerator* v3api;
};

}  // namespace fake_eal
