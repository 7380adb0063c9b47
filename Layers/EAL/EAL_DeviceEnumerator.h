// Base class of every device enumerator. An enumerator keeps a list of the
// devices it found, up to four owned sub-enumerators, a recursive lock that
// waits while device opens run, and the global settings pushed down the tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/EAL/EAL_Device.h"
#include "platform/os_layer.h"

// First 32-bit word of every handle object.
constexpr uint32_t kApiMagicKvFapiTop = 0x41504934;
constexpr uint32_t kApiMagicFGenTL = 0x41504947;
constexpr uint32_t kApiMagicKv3Api = 0x49505133;

// Version named in the open trace.
constexpr const char* kKvApiVersionTrace = "4_33_28";

constexpr int32_t kEalMaxSubEnumerators = 4;
// Slots created with every enumerator; the list uses at most one less.
constexpr uint32_t kEalDeviceSlots = 128;
constexpr uint32_t kEalMaxListedDevices = 127;
constexpr size_t kEalNameSize = 10;

// Selectors of OpenDevice.
enum EAL_OpenSelector : int32_t {
  EAL_OPEN_BY_INDEX = 0,
  EAL_OPEN_BY_SN = 1,
  EAL_OPEN_BY_INST_PATH = 2,
  EAL_OPEN_BY_USER_ID = 3,
  EAL_OPEN_BY_LOC_PATH = 4,
};

class EAL_DeviceEnumerator {
 public:
  EAL_DeviceEnumerator();
  EAL_DeviceEnumerator(const EAL_DeviceEnumerator&) = delete;
  EAL_DeviceEnumerator& operator=(const EAL_DeviceEnumerator&) = delete;

  // The base implementations do nothing and answer 26.
  [[nodiscard]] virtual int32_t Enumerate();
  [[nodiscard]] virtual int32_t OpenDeviceHandler(EAL_Device* device, void** handle);
  [[nodiscard]] virtual int32_t CloseDeviceHandler(void* handle);
  // Closes the mutex, frees the devices and destroys the sub-enumerators.
  virtual ~EAL_DeviceEnumerator();

  void SetName(const char* name);
  void GetName(char* buffer, size_t size) const;
  [[nodiscard]] uint32_t GetNumberOfEnumeratedDevices() const { return _devices_count; }
  [[nodiscard]] bool IsEnumerated() const { return _enumerated; }

  // Takes the mutex once no open of this enumerator is in progress.
  void Lock();
  void Unlock();
  // Counts an open in progress, and its end.
  void LockOpening(const char* place);
  void UnLockOpening(const char* place);

  void ClearEnumeratedDevices();
  [[nodiscard]] int32_t AddNextEnumeratedDevice(const EAL_Device* device);
  EAL_Device* GetEnumeratedDevice(uint32_t index);

  [[nodiscard]] int32_t EnumerateSubenumerator(int32_t index);
  [[nodiscard]] int32_t EnumerateSubenumerators();

  [[nodiscard]] int32_t OpenDevice(int32_t selector, const char* id, void** handle);
  [[nodiscard]] int32_t OpenDeviceByIndex(int32_t selector, uint32_t index, void** handle);

  EAL_DeviceEnumerator* GetSubEnumeratorByDeviceInterface(EAL_Device* device);

  [[nodiscard]] static uint32_t GetAPIMagic(const void* handle);
  static void SetAPIMagic(void* handle, uint32_t magic);

  // Each stores its value, then passes it to every used sub-enumerator.
  [[nodiscard]] int32_t SetNumberOfSimulators(int32_t count);
  [[nodiscard]] int32_t SetSensorInitializationDisable(bool disabled);
  [[nodiscard]] int32_t SetGlobalPcieeIoctlLockEnabled(bool enabled);
  [[nodiscard]] int32_t SetTolerateInvalidSensorBoardIdChecksum(bool tolerate);
  [[nodiscard]] int32_t SetTolerateFrameBufferInitError(bool tolerate);

 protected:
  // Hands a newly built sub-enumerator to this one, which then owns it.
  // 19 (and the sub-enumerator destroyed) when four are used already.
  [[nodiscard]] int32_t AddSubEnumerator(EAL_DeviceEnumerator* sub_enumerator);

  int32_t _opening_count = 0;
  EAL_DeviceEnumerator* _sub_enumerators[kEalMaxSubEnumerators] = {};
  int32_t _sub_enumerators_count = 0;
  EAL_Device* _devices[kEalDeviceSlots] = {};
  uint32_t _devices_count = 0;
  HANDLE _mutex = nullptr;
  char _name[kEalNameSize] = {};
  bool _enumerated = false;
  int32_t _number_of_simulators = 0;
  bool _sensor_init_disabled = false;
  bool _global_pcie_ioctl_lock_enabled = true;
  bool _tolerate_invalid_sensor_board_id_checksum = false;
  bool _tolerate_frame_buffer_init_error = false;
};
