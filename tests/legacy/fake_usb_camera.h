// A fake legacy USB 3.0 camera for tests: a device model behind the USB
// seam (descriptors, open, claim, configuration, events) and a camera
// transport that answers the identity reads from the model. Header-only so
// that the legacy and the third-generation API tests share it.
#pragma once

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "USB30/UsbBackend.h"
#include "USB30/UsbDeviceAccess.h"
#include "legacy/w5api.h"
#include "legacy/ztApi.h"
#include "legacy/ztNeighbours_standin.h"

namespace fake_usb {

struct Camera {
  uint8_t bus = 0;
  uint8_t address = 0;
  uint16_t vendor = kCameraVendorId;
  uint16_t product = kUsb30CameraProductId;
  int claim_error = 0;
  int configuration = 0;
  uint32_t serial = 0;
  uint32_t model_code = 0;
  bool serial_fails = false;
  std::string serial_text;
  int live_handles = 0;
};

struct Handle {
  Camera* camera;
};

// The cameras on the fake bus (at most one test uses it at a time).
inline std::vector<std::unique_ptr<Camera>>& Bus() {
  static std::vector<std::unique_ptr<Camera>> bus;
  return bus;
}

inline Camera* Of(libusb_device* device) { return reinterpret_cast<Camera*>(device); }
inline Handle* Of(libusb_device_handle* handle) {
  return reinterpret_cast<Handle*>(handle);
}

inline int Init(libusb_context** context) {
  *context = reinterpret_cast<libusb_context*>(&Bus());
  return 0;
}
inline void Exit(libusb_context*) {}
inline ssize_t GetList(libusb_context*, libusb_device*** list) {
  auto* array = new libusb_device*[Bus().size() + 1];
  for (size_t i = 0; i < Bus().size(); ++i) {
    array[i] = reinterpret_cast<libusb_device*>(Bus()[i].get());
  }
  array[Bus().size()] = nullptr;
  *list = array;
  return static_cast<ssize_t>(Bus().size());
}
inline void FreeList(libusb_device** list, int) { delete[] list; }
inline int Descriptor(libusb_device* device, libusb_device_descriptor* out) {
  std::memset(out, 0, sizeof(*out));
  out->bLength = 18;
  out->idVendor = Of(device)->vendor;
  out->idProduct = Of(device)->product;
  return 0;
}
inline uint8_t BusNumber(libusb_device* device) { return Of(device)->bus; }
inline uint8_t Address(libusb_device* device) { return Of(device)->address; }
inline int Ports(libusb_device*, uint8_t* ports, int length) {
  if (length < 1) return LIBUSB_ERROR_OVERFLOW;
  ports[0] = 1;
  return 1;
}
inline int Open(libusb_device* device, libusb_device_handle** handle) {
  Of(device)->live_handles += 1;
  *handle = reinterpret_cast<libusb_device_handle*>(new Handle{Of(device)});
  return 0;
}
inline void Close(libusb_device_handle* handle) {
  Of(handle)->camera->live_handles -= 1;
  delete Of(handle);
}
inline int SetConfiguration(libusb_device_handle* handle, int configuration) {
  Of(handle)->camera->configuration = configuration;
  return 0;
}
inline int GetConfiguration(libusb_device_handle* handle, int* configuration) {
  *configuration = Of(handle)->camera->configuration;
  return 0;
}
inline int Claim(libusb_device_handle* handle, int) {
  return Of(handle)->camera->claim_error;
}
inline int Release(libusb_device_handle*, int) { return 0; }
inline int Events(libusb_context*) {
  Sleep(1);
  return 0;
}

inline const UsbBackend kBackend = {
    Init,      Exit,         GetList, FreeList,         Descriptor,
    BusNumber, Address,      Ports,   Open,             Close,
    SetConfiguration, GetConfiguration, Claim, Release, Events};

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
  ztStandInFillTransportUSB30(handle);
  handle->transport.ReadQlet = ReadQlet;
  handle->transport.ReadQletString = ReadQletString;
}

// Installs the fake bus, transport and sensor-type table for a scope.
class Scope {
 public:
  Scope() {
    Bus().clear();
    previous_backend_ = SetUsbBackend(&kBackend);
    previous_fill_ = ztSetFillTransportUSB30(FillTransport);
    previous_types_ = ztSetSalSensorTypes(&types_);
  }
  ~Scope() {
    ztSetSalSensorTypes(previous_types_);
    ztSetFillTransportUSB30(previous_fill_);
    SetUsbBackend(previous_backend_);
    Bus().clear();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // A camera at a bus and address of this process (objects in /dev/shm are
  // named after them, and tests of other processes run at the same time).
  Camera* Add(uint32_t serial, uint32_t model_code, uint8_t slot = 0) {
    auto camera = std::make_unique<Camera>();
    const unsigned pid = static_cast<unsigned>(getpid());
    camera->bus = static_cast<uint8_t>(100 + pid % 150);
    camera->address = static_cast<uint8_t>(1 + (pid / 150 + slot * 37) % 250);
    camera->serial = serial;
    camera->model_code = model_code;
    Bus().push_back(std::move(camera));
    return Bus().back().get();
  }

  static constexpr uint32_t kKnownModel = 0x4B4D3031;  // "KM01"
  static constexpr uint32_t kKnownSalType = 5;

 private:
  const UsbBackend* previous_backend_ = nullptr;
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
