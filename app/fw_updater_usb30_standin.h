// STAND-IN for the USB 3.0 firmware updater, which is not built yet: every
// camera access throws "FW_Updater_USB30: not implemented", so the
// diagnosis finds no camera reachable only through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

class FW_Updater_USB30 {
 public:
  void SelectCameraByIndex(int32_t) { throw std::runtime_error(kNotImplemented); }
  void SetFirmwareType(int32_t firmware_type) { firmware_type_ = firmware_type; }
  void GetCurrentFirmwareVersion(char*, size_t) { throw std::runtime_error(kNotImplemented); }

 private:
  static constexpr const char* kNotImplemented = "FW_Updater_USB30: not implemented";
  int32_t firmware_type_ = 0;
};
