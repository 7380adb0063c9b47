// A fake legacy USB 3.0 camera for tests: a device on the shared USB device
// model behind the USB seam (descriptors, open, claim, configuration,
// events) and a camera transport that answers the identity reads. Header-only
// so that the legacy and the third-generation API tests share it.
#pragma once

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "USB30/UsbBackend.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "USB30/UsbDeviceAccess.h"
#include "legacy/w5api.h"
#include "legacy/ztApi.h"
#include "legacy/ztTransportHooks.h"

namespace fake_usb {

// A camera: its device on the shared USB model plus the identity that the
// transport's reads answer.
struct Camera {
  explicit Camera(fakehw::UsbDevice* device)
      : bus(device->bus),
        address(device->address),
        usb(device),
        live_handles(device->live_handles),
        claim_error(device->claim_error) {}
  uint8_t bus;
  uint8_t address;
  fakehw::UsbDevice* usb;
  // The device's own counters and settings on the model.
  int& live_handles;
  int& claim_error;
  uint32_t serial = 0;
  uint32_t model_code = 0;
  bool serial_fails = false;
  std::string serial_text;
  // The transfer packet size (device-information word 18620); 0: the read
  // is not supported.
  uint32_t packet_size = 0;
};

// The cameras on the fake bus (at most one test uses it at a time).
inline std::vector<std::unique_ptr<Camera>>& Bus() {
  static std::vector<std::unique_ptr<Camera>> bus;
  return bus;
}

// The camera behind a handle's device record.
inline Camera* CameraOf(ZTDEVICEHANDLE* handle) {
  for (auto& camera : Bus()) {
    if ((camera->bus << 8 | camera->address) == handle->device->bus_address) {
      return camera.get();
    }
  }
  return nullptr;
}

inline DWORD ReadQlet(ZTDEVICEHANDLE* handle, DWORD id, DWORD* value) {
  Camera* camera = CameraOf(handle);
  if (camera == nullptr) return KV_INVALID_HANDLE;
  if (id == ZT40_OFFSET_SERN) {
    if (camera->serial_fails) return KV_TIMEOUT;
    *value = camera->serial;
    return 0;
  }
  if (id == ZT40_OFFSET_MODEL) {
    *value = camera->model_code;
    return 0;
  }
  if (id == ZT40_OFFSET_CHUNK && camera->packet_size != 0) {
    *value = camera->packet_size;
    return 0;
  }
  return KV_NOT_SUPPORTED;
}

inline DWORD ReadQletString(ZTDEVICEHANDLE* handle, DWORD id, char* text,
                            DWORD size) {
  Camera* camera = CameraOf(handle);
  if (camera == nullptr || id != ZT40_OFFSET_SERN_EXT || size == 0) return 1;
  snprintf(text, size, "%s", camera->serial_text.c_str());
  return 0;
}

// The stand-in transport with the camera's identity reads added.
inline void FillTransport(ZTDEVICEHANDLE* handle) {
  ztDefaultFillTransportUSB30(handle);
  handle->transport.ReadQlet = ReadQlet;
  handle->transport.ReadQletString = ReadQletString;
}

// Installs the fake bus, transport and sensor-type table for a scope.
class Scope {
 public:
  Scope() {
    Bus().clear();
    usb_ = std::make_unique<fakehw::UsbBus>();
    previous_fill_ = ztSetFillTransportUSB30(FillTransport);
    previous_types_ = ztSetSalSensorTypes(&types_);
  }
  ~Scope() {
    ztSetSalSensorTypes(previous_types_);
    ztSetFillTransportUSB30(previous_fill_);
    usb_.reset();
    Bus().clear();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  fakehw::UsbBus& usb() { return *usb_; }

  // A camera at a bus and address of this process (objects in /dev/shm are
  // named after them, and tests of other processes run at the same time).
  Camera* Add(uint32_t serial, uint32_t model_code, uint8_t slot = 0) {
    const unsigned pid = static_cast<unsigned>(getpid());
    const auto bus = static_cast<uint8_t>(100 + pid % 150);
    const auto address = static_cast<uint8_t>(1 + (pid / 150 + slot * 37) % 250);
    auto camera = std::make_unique<Camera>(
        usb_->Add(bus, address, kCameraVendorId, kUsb30CameraProductId, {1}));
    camera->serial = serial;
    camera->model_code = model_code;
    Bus().push_back(std::move(camera));
    return Bus().back().get();
  }

  static constexpr uint32_t kKnownModel = 0x4B4D3031;  // "KM01"
  static constexpr uint32_t kKnownSalType = 5;

 private:
  std::unique_ptr<fakehw::UsbBus> usb_;
  ZtFillTransportFn previous_fill_ = nullptr;
  const ZtModelCodeTable* previous_types_ = nullptr;
  const ZtModelCodeRow rows_[1] = {{kKnownModel, kKnownSalType}};
  const ZtModelCodeTable types_ = {rows_, 1};
};

inline std::string ShmName(const Camera* camera) {
  char name[64];
  snprintf(name, sizeof(name), "/dev/shm/w5api_USB%03d_%03d", camera->bus,
           camera->address);
  return name;
}

inline bool ShmExists(const Camera* camera) {
  return access(ShmName(camera).c_str(), F_OK) == 0;
}

}  // namespace fake_usb
