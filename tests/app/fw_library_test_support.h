// Shared pieces of the console tests that run on the firmware update
// library: the kit's legacy USB 3.0 cameras on a USB bus behind the camera
// library's USB seam, prepared as the USB 3.0 updater finds them (flash map,
// device-information record with a serial number), and the operation-log
// flash file of the scripted camera API.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Libs/firmware/update/fw_updater_usb30.h"
#include "app/camera_api.h"
#include "platform/serial_number.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace kvfwtest {

using Camera = fakehw::LegacyUsb3Camera;

// Kit cameras on a USB bus of this test, on the test thread's virtual clock.
class Usb3CameraBus {
 public:
  Usb3CameraBus() : bus_(std::make_unique<fakehw::UsbBus>()) {}
  ~Usb3CameraBus() {
    cameras_.clear();
    bus_.reset();
  }
  Usb3CameraBus(const Usb3CameraBus&) = delete;
  Usb3CameraBus& operator=(const Usb3CameraBus&) = delete;

  // A running camera with the flash map of camera type 0 and a
  // device-information record holding the serial number.
  Camera* Add(const std::string& serial, uint8_t address) {
    return AddWith(serial, OptionsAt(address));
  }

  // A camera prepared as Add prepares it, whose reset restarts it from its
  // flash as a power cycle does (the firmware, or the FX3 boot loader when
  // the flash's first two bytes are erased), and whose boot loader brings
  // the firmware up only with this RAM image.
  Camera* AddRestartingFromFlash(const std::string& serial, uint8_t address,
                                 std::vector<uint8_t> ram_image) {
    Camera::Options options = OptionsAt(address);
    options.ram_image = std::move(ram_image);
    options.reset_boots_from_flash = true;
    return AddWith(serial, options);
  }

  void Unplug(Camera* camera) { bus_->Remove(camera->device()); }

  // The location text the USB transport gives the camera (it stays through
  // re-enumeration: the port does not change).
  static std::string LocationPath(const Camera* camera) {
    char text[64];
    std::snprintf(text, sizeof(text), "usb@%d:%d", camera->device()->bus,
                  camera->device()->ports.at(0));
    return text;
  }

  // The microcontroller's power readings (raw words of commands 12 and 13).
  static void SetPowerWords(Camera* camera, uint16_t voltage, uint16_t current) {
    Camera::McuAnswer answer;
    answer.words = {{12, voltage}, {13, current}};
    camera->SetMcuAnswer(answer);
  }

  // The instance path the USB transport gives the camera.
  static std::string InstancePath(const Camera* camera) {
    char text[64];
    std::snprintf(text, sizeof(text), "/dev/bus/usb/%03d/%03d", camera->device()->bus,
                  camera->device()->address);
    return text;
  }

  fakehw::UsbBus& bus() { return *bus_; }
  fakehw::VirtualClock& clock() { return clock_; }

 private:
  static Camera::Options OptionsAt(uint8_t address) {
    Camera::Options options;
    options.bus = 7;
    options.address = address;
    options.ports = {address};
    return options;
  }

  Camera* AddWith(const std::string& serial, const Camera::Options& options) {
    cameras_.push_back(std::make_unique<Camera>(bus_.get(), options));
    Camera* camera = cameras_.back().get();
    const FlashMap map = BuildUsb30FlashMap(0);
    camera->flash().Put(Camera::kDescriptorAddress, map.words, sizeof(map));
    std::vector<uint8_t> info(DeviceInfoPartition::kFormat2Size, 0);
    PutLe32(&info, DeviceInfoPartition::kFormat, 3);
    PutLe32(&info, DeviceInfoPartition::kSize, DeviceInfoPartition::kFormat2Size);
    SerialNumberFromText(serial.c_str(), info.data() + DeviceInfoPartition::kPackedSerial);
    camera->flash().Put(Camera::kDeviceInfoAddress, info.data(), info.size());
    return camera;
  }

  static void PutLe32(std::vector<uint8_t>* out, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }

  fakehw::VirtualClock clock_;
  std::unique_ptr<fakehw::UsbBus> bus_;
  std::vector<std::unique_ptr<Camera>> cameras_;
};

// The flash file "FwOperationLog.zip" of a scripted camera: selected by
// name, its size as the camera tells it and its bytes as "read_file_ffs"
// gives them. Other calls go to the wrapped table.
struct ScriptedLogFile {
  static constexpr const char* kName = "FwOperationLog.zip";
  // What the camera answers for a file it does not have.
  static constexpr int32_t kNoSuchFile = 12;

  bool present = true;
  std::vector<uint8_t> bytes;
  // The size the camera tells; -2 tells the size of the bytes.
  int32_t size_told = -2;
  // What the controller asked of it.
  int size_reads = 0;
  std::vector<uint32_t> content_reads;  // the sizes asked

  CameraApi Wrap(CameraApi inner) {
    CameraApi api = inner;
    api.SetParamString = [this, inner](KVHANDLE handle, const char* name, const char* text,
                                       uint32_t length) -> int32_t {
      if (std::strcmp(name, "ffs_file_name") == 0) {
        selected_ = std::string(text, length) == kName;
        if (selected_) return KV_OK;
      }
      return inner.SetParamString(handle, name, text, length);
    };
    api.SetParamInt = [this, inner](KVHANDLE handle, const char* name, int32_t value) {
      if (handle != nullptr && std::strcmp(name, "ffs_file_id") == 0) selected_ = false;
      return inner.SetParamInt(handle, name, value);
    };
    api.GetParamInt = [this, inner](KVHANDLE handle, const char* name, int32_t* value) -> int32_t {
      if (!selected_ || std::strcmp(name, "ffs_file_size") != 0) {
        return inner.GetParamInt(handle, name, value);
      }
      ++size_reads;
      if (!present) return kNoSuchFile;
      *value = size_told == -2 ? static_cast<int32_t>(bytes.size()) : size_told;
      return KV_OK;
    };
    api.GetParamString = [this, inner](KVHANDLE handle, const char* name, char* buffer,
                                       uint32_t size) -> int32_t {
      if (!selected_ || std::strcmp(name, "read_file_ffs") != 0) {
        return inner.GetParamString(handle, name, buffer, size);
      }
      content_reads.push_back(size);
      if (!present) return kNoSuchFile;
      std::memcpy(buffer, bytes.data(), std::min<size_t>(size, bytes.size()));
      return KV_OK;
    };
    return api;
  }

 private:
  bool selected_ = false;
};

}  // namespace kvfwtest
