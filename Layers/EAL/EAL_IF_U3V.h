// Enumerator of the maker's USB3 Vision cameras ("U3V"): lists the USB
// devices of vendor 0x3A5C, product 0x30B3 with their serial number, user id
// and model name, opens each into a CAL context with the USB3 Vision sets of
// every layer (only the sensor type of the attributes depends on the
// camera, through the sensor id its serial number gives) and takes it apart
// again at close. It has no simulated devices and reads no enumerator
// settings.
#pragma once

#include <cstdint>

#include "Layers/EAL/EAL_DeviceEnumerator.h"

struct CAL_Context;

inline constexpr uint16_t kU3vCameraProductId = 0x30B3;

class EAL_IF_U3V : private EAL_DeviceEnumerator {
 public:
  EAL_IF_U3V();

  // Builds one, owned by whoever receives it as an enumerator.
  static EAL_DeviceEnumerator* Create();

  // 0 (also when libusb cannot start), or -1009 when the device-access
  // table lacks an identity handler. Devices that cannot be opened or whose
  // identity cannot be read are left out; they are not reset.
  [[nodiscard]] int32_t Enumerate() override;
  // handle: address of a CAL_Context pointer. GenTL codes for argument and
  // layer errors; 1, 15 and 57 (device already open) for driver-level ones.
  // The pointer is set only once the context passed its check (then it
  // stays set, also when a later step failed).
  [[nodiscard]] int32_t OpenDeviceHandler(EAL_Device* device, void** handle) override;
  // handle: the CAL_Context.
  [[nodiscard]] int32_t CloseDeviceHandler(void* handle) override;

  // The steps of the open after the device is held.
  [[nodiscard]] int32_t InitializeContexts(CAL_Context* ctx, EAL_Device* device, CAL_Context** out);

  using EAL_DeviceEnumerator::GetEnumeratedDevice;
  using EAL_DeviceEnumerator::GetNumberOfEnumeratedDevices;
};

// Sensor type of the attributes for a sensor id (23 for ids not listed).
[[nodiscard]] uint32_t EAL_U3V_SensorTypeFromSensorId(uint32_t sensor_id);
// Sensor id of a serial-number text: an enhanced serial number through the
// product table; any other text read as a hexadecimal legacy serial number.
[[nodiscard]] uint32_t EAL_U3V_SensorIdFromSerial(const char* serial);
// Whether a USB device is one of this enumerator's.
[[nodiscard]] bool EAL_U3V_IsU3vCamera(uint16_t vendor_id, uint16_t product_id);
