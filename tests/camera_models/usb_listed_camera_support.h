// Finding a kit camera among the cameras the USB enumerator lists.
#pragma once

#include <cstdint>
#include <string>

#include "Layers/EAL/EAL_IF_USB.h"

namespace usb_listed_camera_test {

// Lists the USB cameras with sensor initialisation on and answers the first
// listed device whose serial number is `serial`; null when the listing fails
// or no device has it.
inline EAL_Device* ListAndFind(EAL_IF_USB& usb, const std::string& serial) {
  usb.SetSensorInitializationDisable(false);
  if (usb.Enumerate() != 0) return nullptr;
  for (uint32_t i = 0; i < usb.GetNumberOfEnumeratedDevices(); ++i) {
    char listed_serial[256] = {};
    EAL_Device* listed = usb.GetEnumeratedDevice(i);
    if (listed != nullptr &&
        listed->GetFeature(EAL_FEATURE_SERIAL_NUMBER, listed_serial, sizeof(listed_serial)) == 0 &&
        serial == listed_serial) {
      return listed;
    }
  }
  return nullptr;
}

}  // namespace usb_listed_camera_test
