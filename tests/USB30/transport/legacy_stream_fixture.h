// Legacy USB cameras of the kit opened for image streaming: the record from
// the camera transport's open (USB 3.0) or the device open alone (USB 2.0,
// whose streaming needs no camera dialogue), a handle as the legacy core
// makes one and a shared camera context bound to it.
//
// The tests run on the real clock: completions arrive on the USB event
// thread and the waits on slot events are real-time waits. The contexts are
// named after the bus address, so each test executable uses a bus number of
// its own; TearDown checks that no shared-memory object is left behind and
// that no device was closed with transfers still in flight.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB20/transport/Usb20Transport.h"
#include "USB30/UsbDeviceAccess.h"
#include "USB30/transport/Usb30Stream.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/w5api.h"
#include "legacy/ztApi.h"
#include "legacy/ztStreaming.h"
#include "tests/support/fake_hw/legacy_frame_source.h"
#include "tests/support/fake_hw/legacy_fx2_camera.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace streamtest {

// Bus numbers of the streaming tests (the context names carry them).
constexpr uint8_t kUsb30StreamBus = 0xB1;
constexpr uint8_t kUsb20StreamBus = 0xB2;

inline bool ShmExists(const std::string& name) {
  struct stat info;
  return stat(("/dev/shm/" + name).c_str(), &info) == 0;
}

class LegacyStream : public ::testing::Test {
 protected:
  void SetUp() override { bus_ = std::make_unique<fakehw::UsbBus>(); }
  void TearDown() override {
    while (!handles_.empty()) Close(handles_.back());
    EXPECT_EQ(0, UsbUsageCount());
    EXPECT_EQ(0, bus_->counts().live_handles);
    EXPECT_EQ(0, bus_->counts().live_transfers);
    EXPECT_EQ(0, bus_->counts().closed_with_transfers);
    for (const std::string& name : shm_names_) EXPECT_FALSE(ShmExists(name)) << name;
    usb3_.clear();
    fx2_.clear();
    bus_.reset();
  }

  // A USB 3.0 camera opened through the transport, with a context.
  ZTDEVICEHANDLE* OpenUsb30(uint8_t address = 1, int speed = LIBUSB_SPEED_SUPER) {
    fakehw::LegacyUsb3Camera::Options options;
    options.bus = kUsb30StreamBus;
    options.address = address;
    options.speed = speed;
    usb3_.push_back(std::make_unique<fakehw::LegacyUsb3Camera>(bus_.get(), options));
    ZTUSBDEVICE* record = OpenDeviceUSB30(usb3_.back()->bus_address());
    if (record == nullptr || record == kUsb30OpenFailed) {
      ADD_FAILURE() << "the camera did not open";
      return nullptr;
    }
    // The sensor layer's video start and stop, as its set-up installs them:
    // here just the camera's stream requests.
    record->device_functions[kUsb30DevStartVideoStreamPlace] =
        reinterpret_cast<void*>(&StartVideo);
    record->device_functions[kUsb30DevStopVideoStreamPlace] = reinterpret_cast<void*>(&StopVideo);
    return Bind(record, ZT_DEVICE_KIND_USB30, FillTransportUSB30);
  }

  // A USB 2.0 camera's device opened, with the USB 2.0 transport's slots and
  // a context.
  ZTDEVICEHANDLE* OpenUsb20(uint8_t address = 1) {
    fakehw::LegacyFx2Camera::Options options;
    options.bus = kUsb20StreamBus;
    options.address = address;
    options.fpga_configured = true;
    fx2_.push_back(std::make_unique<fakehw::LegacyFx2Camera>(bus_.get(), options));
    auto* record = static_cast<ZTUSBDEVICE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTUSBDEVICE)));
    record->usb_handle = kZtUsbNoHandle;
    record->second_word = -1;
    if (!OpenDeviceUSB(fx2_.back()->bus_address(), record, &record->descriptor,
                       &record->resource_mutex, record->instance_path, record->location_path,
                       kUsbTableUsb20, IsUSB20CameraId, false)) {
      free(record);
      ADD_FAILURE() << "the device did not open";
      return nullptr;
    }
    record->bus_address = fx2_.back()->bus_address();
    return Bind(record, ZT_DEVICE_KIND_USB20, FillTransportUSB20);
  }

  // Closes a handle as the core's close does: a stream still running (after
  // a failed assertion) is stopped first.
  void Close(ZTDEVICEHANDLE* handle) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (*it != handle) continue;
      if (handle->camera != nullptr && handle->device != nullptr &&
          handle->device->transfer_slots != nullptr) {
        ztStopImageStreaming(handle, handle->camera);
      }
      if (handle->camera != nullptr) {
        CameraContextTable[handle->table_index].handle_count -= 1;
        ztCleanupCameraContext(handle);
      }
      EXPECT_EQ(0u, handle->transport.Close(handle, handle->device));
      free(handle);
      handles_.erase(it);
      return;
    }
  }

  // Closes a handle through the core's own close (ztUninitialize).
  int32_t Uninitialize(ZTDEVICEHANDLE* handle) {
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
      if (*it != handle) continue;
      handles_.erase(it);
      return ztUninitialize(handle);
    }
    ADD_FAILURE() << "not a handle of the fixture";
    return -1;
  }

  // The pool geometry the family drivers set: N buffers, M in flight.
  static void SetRing(ZTDEVICEHANDLE* handle, uint32_t n, uint32_t m) {
    handle->camera->stream_buffer_count = n;
    handle->camera->stream_in_flight_count = m;
  }

  static LegacyTransferSlot* Slots(ZTDEVICEHANDLE* handle) {
    return LegacyStreamSlots(handle->device);
  }

  // Waits for the next transfer and takes it through the primitives; the
  // counter it carries, or -1 (and a test failure).
  static int64_t Take(ZTDEVICEHANDLE* handle, uint32_t size, void** out = nullptr) {
    const int32_t waited = ztWaitForImage(handle, handle->camera, 5000);
    if (waited != KV_OK) {
      ADD_FAILURE() << "ztWaitForImage answered " << waited;
      return -1;
    }
    void* buffer = nullptr;
    const int32_t taken = ztAcquireFirstImage(handle, handle->camera, &buffer);
    if (taken != KV_OK || buffer == nullptr) {
      ADD_FAILURE() << "ztAcquireFirstImage answered " << taken;
      return -1;
    }
    if (out != nullptr) *out = buffer;
    uint64_t counter = 0;
    if (!fakehw::LegacyFrameSource::CounterOf(static_cast<uint8_t*>(buffer), size, &counter)) {
      ADD_FAILURE() << "the buffer does not hold one whole transfer";
      return -1;
    }
    return static_cast<int64_t>(counter);
  }

  fakehw::LegacyUsb3Camera* usb3(size_t i = 0) { return usb3_.at(i).get(); }
  fakehw::LegacyFx2Camera* fx2(size_t i = 0) { return fx2_.at(i).get(); }

  std::unique_ptr<fakehw::UsbBus> bus_;

 private:
  static int32_t StartVideo(ZTDEVICEHANDLE* handle, _CAMERA*) {
    return static_cast<int32_t>(VrReqUSB30(handle, kVrStartStream, 0, 0, nullptr, 0, 1, 1));
  }
  static int32_t StopVideo(ZTDEVICEHANDLE* handle) {
    return static_cast<int32_t>(VrReqUSB30(handle, kVrStopStream, 0, 0, nullptr, 0, 1, 1));
  }

  ZTDEVICEHANDLE* Bind(ZTUSBDEVICE* record, uint8_t kind, void (*fill)(ZTDEVICEHANDLE*)) {
    auto* handle =
        static_cast<ZTDEVICEHANDLE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTDEVICEHANDLE)));
    handle->device = record;
    handle->signature = kZtHandleSignature;
    handle->resource_mutex = record->resource_mutex;
    handle->device_kind = kind;
    std::snprintf(handle->instance_path, kZtPathSize, "%s", record->instance_path);
    std::snprintf(handle->location_path, kZtPathSize, "%s", record->location_path);
    fill(handle);
    handles_.push_back(handle);
    char name[64];
    EXPECT_TRUE(ztContextObjectName(handle, 0, name, sizeof(name)));
    shm_names_.push_back(name);
    if (ztCreateCameraContext(handle, record->bus_address, "") != KV_OK) {
      ADD_FAILURE() << "no context";
      return handle;
    }
    CameraContextTable[handle->table_index].handle_count += 1;
    return handle;
  }

  std::vector<std::unique_ptr<fakehw::LegacyUsb3Camera>> usb3_;
  std::vector<std::unique_ptr<fakehw::LegacyFx2Camera>> fx2_;
  std::vector<ZTDEVICEHANDLE*> handles_;
  std::vector<std::string> shm_names_;
};

}  // namespace streamtest
