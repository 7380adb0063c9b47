// A legacy USB 3.0 camera of the kit opened through the USB 3.0 transport,
// with a handle as the legacy core makes one, on the test thread's virtual
// clock.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/UsbDeviceAccess.h"
#include "USB30/transport/Usb30Memory.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/w5api.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace usb30test {

using Camera = fakehw::LegacyUsb3Camera;

// A handle over an opened record (the core's handle carries more).
inline ZTDEVICEHANDLE* NewHandle(ZTUSBDEVICE* record) {
  auto* handle = static_cast<ZTDEVICEHANDLE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
  handle->device = record;
  handle->signature = kZtHandleSignature;
  handle->resource_mutex = record->resource_mutex;
  handle->device_kind = 16;
  FillTransportUSB30(handle);
  return handle;
}

class Usb30Camera : public ::testing::Test {
 protected:
  void SetUp() override { bus_ = std::make_unique<fakehw::UsbBus>(); }
  void TearDown() override {
    CloseAll();
    EXPECT_EQ(0, UsbUsageCount());
    EXPECT_EQ(0, bus_->counts().live_handles);
    cameras_.clear();
    bus_.reset();
  }

  Camera* AddCamera(Camera::Options options) {
    cameras_.push_back(std::make_unique<Camera>(bus_.get(), std::move(options)));
    return cameras_.back().get();
  }

  // Opens the camera; null (and a test failure) when the open failed.
  ZTDEVICEHANDLE* Open(Camera* camera) {
    ZTUSBDEVICE* record = OpenDeviceUSB30(camera->bus_address());
    if (record == nullptr || record == kUsb30OpenFailed) {
      ADD_FAILURE() << "the camera did not open";
      return nullptr;
    }
    handles_.push_back(NewHandle(record));
    return handles_.back();
  }

  // Adds and opens a camera with the given firmware.
  ZTDEVICEHANDLE* OpenNew(uint8_t minor = 7, uint8_t major = 2, uint8_t address = 1,
                          int speed = LIBUSB_SPEED_SUPER) {
    Camera::Options options;
    options.address = address;
    options.firmware_minor = minor;
    options.firmware_major = major;
    options.speed = speed;
    camera_ = AddCamera(options);
    return Open(camera_);
  }

  void Close(ZTDEVICEHANDLE* handle) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (*it != handle) continue;
      EXPECT_EQ(0u, handle->transport.Close(handle, handle->device));
      free(handle);
      handles_.erase(it);
      return;
    }
  }
  void CloseAll() {
    while (!handles_.empty()) Close(handles_.back());
  }

  // Commands the camera received from index `from` on.
  std::vector<Camera::Command> CommandsFrom(size_t from) const {
    std::vector<Camera::Command> all = camera_->commands();
    return std::vector<Camera::Command>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                        all.end());
  }
  std::vector<uint8_t> RequestsFrom(size_t from) const {
    std::vector<uint8_t> out;
    for (const auto& c : CommandsFrom(from)) out.push_back(c.request);
    return out;
  }

  fakehw::VirtualClock clock_;
  std::unique_ptr<fakehw::UsbBus> bus_;
  std::vector<std::unique_ptr<Camera>> cameras_;
  std::vector<ZTDEVICEHANDLE*> handles_;
  Camera* camera_ = nullptr;
};

}  // namespace usb30test
