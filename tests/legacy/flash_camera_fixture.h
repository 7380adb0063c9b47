// A kit legacy USB 3.0 camera with its SPI flash, opened through the USB 3.0
// transport, with a shared camera context of a chosen family: the flash file
// system of the camera reaches its flash through the handle's EEPROM slots.
// The camera sits at a bus and address of this process (contexts are named
// after them, and tests of other processes run at the same time).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/UsbDeviceAccess.h"
#include "USB30/transport/Usb30Transport.h"
#include "kvApi/kv3State.h"
#include "legacy/w5api.h"
#include "legacy/ztFlashFiles.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace flashtest {

using Camera = fakehw::LegacyUsb3Camera;

// The camera's serial code: the context id and the profile file's name.
constexpr uint32_t kSerial = 0x00A1B2C3;

class FlashCamera : public ::testing::Test {
 protected:
  void SetUp() override { bus_ = std::make_unique<fakehw::UsbBus>(); }

  void TearDown() override {
    if (handle_ != nullptr) {
      OffTheVirtualClock([this] { ztCleanupCameraContext(handle_); });
      EXPECT_EQ(0u, handle_->transport.Close(handle_, handle_->device));
      free(handle_);
      handle_ = nullptr;
    }
    EXPECT_EQ(0, UsbUsageCount());
    if (camera_ != nullptr) {
      EXPECT_TRUE(camera_->violations().empty());
      EXPECT_EQ(0u, camera_->flash().violations());
    }
    camera_.reset();
    bus_.reset();
  }

  // Adds the camera (with a file system partition of 1 MiB at 2 MiB), opens
  // it and gives it a context of `family` with the serial code; false (and
  // a failure) when any step fails.
  bool OpenCamera(uint32_t family) {
    const unsigned pid = static_cast<unsigned>(getpid());
    Camera::Options options;
    options.bus = static_cast<uint8_t>(100 + pid % 150);
    options.address = static_cast<uint8_t>(1 + (pid / 150 + 5 * 37u) % 250);
    camera_ = std::make_unique<Camera>(bus_.get(), options);
    camera_->PutDescriptor(Camera::Descriptor{});
    ZTUSBDEVICE* record = OpenDeviceUSB30(camera_->bus_address());
    if (record == nullptr || record == kUsb30OpenFailed) {
      ADD_FAILURE() << "the camera did not open";
      return false;
    }
    handle_ = static_cast<ZTDEVICEHANDLE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
    handle_->device = record;
    handle_->signature = kZtHandleSignature;
    handle_->resource_mutex = record->resource_mutex;
    handle_->device_kind = ZT_DEVICE_KIND_USB30;
    FillTransportUSB30(handle_);
    std::memcpy(handle_->instance_path, record->instance_path, kZtPathSize);
    int32_t created = -1;
    OffTheVirtualClock([&] { created = ztCreateCameraContext(handle_, kSerial, ""); });
    if (created != KV_OK) {
      ADD_FAILURE() << "no camera context: " << created;
      return false;
    }
    SetFamily(family);
    return true;
  }

  void SetFamily(uint32_t family) {
    handle_->camera->model_family = family;
    kv3API_GetState(handle_)->Family = family;
  }

  // Requests the camera received so far (any flash access is one).
  size_t Requests() const { return camera_->commands().size(); }

  // Formats the volume through the file access.
  void Format() { ASSERT_EQ(KV_OK, kvWriteFileFFS(handle_, kZtFlashPartitionName, nullptr, 0)); }

  // Runs on a thread of the real clock: a context starts and stops the
  // image processors' worker threads, whose start-up waits on that clock.
  static void OffTheVirtualClock(const std::function<void()>& run) {
    std::thread thread(run);
    thread.join();
  }

  fakehw::VirtualClock clock_;
  std::unique_ptr<fakehw::UsbBus> bus_;
  std::unique_ptr<Camera> camera_;
  ZTDEVICEHANDLE* handle_ = nullptr;
};

}  // namespace flashtest
