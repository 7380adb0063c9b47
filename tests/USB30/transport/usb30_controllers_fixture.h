// Legacy USB 3.0 cameras of the kit with their second controllers, and FX3
// boot loaders, opened through the USB 3.0 transport at bus addresses of
// this process.
#pragma once

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "USB30/UsbDeviceAccess.h"
#include "USB30/transport/Usb30Controllers.h"
#include "legacy/ztResources.h"
#include "tests/USB30/transport/usb30_flash_fixture.h"
#include "tests/support/fake_hw/legacy_fx3_controllers.h"

namespace usb30test {

using Bytes = std::vector<uint8_t>;
using fakehw::Fx3BootLoader;
using fakehw::Fx3Controllers;

// An FX3 boot image: records of 32-bit words, then the end record with the
// entry and the word sum plus checksum_error.
struct ImageRecord {
  uint32_t address;
  std::vector<uint32_t> words;
};
inline Bytes Fx3Image(const std::vector<ImageRecord>& records, uint32_t entry,
                      uint32_t checksum_error = 0) {
  Bytes out = {'C', 'Y', 0x1C, 0xB0};
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  uint32_t sum = 0;
  for (const ImageRecord& r : records) {
    put(static_cast<uint32_t>(r.words.size()));
    put(r.address);
    for (uint32_t w : r.words) {
      put(w);
      sum += w;
    }
  }
  put(0);
  put(entry);
  put(sum + checksum_error);
  return out;
}

// The reset image as resource 141 while it lives.
class ResetImageResource {
 public:
  explicit ResetImageResource(Bytes image) : bytes_(std::move(image)) {
    const size_t size = bytes_.size();
    bytes_.push_back(0);
    entry_ = {kResourceFx3ResetImage, bytes_.data(), bytes_.data() + size};
    table_ = {&entry_, 1};
    previous_ = ztSetResourceTable(&table_);
  }
  ~ResetImageResource() { ztSetResourceTable(previous_); }
  ResetImageResource(const ResetImageResource&) = delete;
  ResetImageResource& operator=(const ResetImageResource&) = delete;

 private:
  Bytes bytes_;
  ZtResource entry_{};
  ZtResourceTable table_{};
  const ZtResourceTable* previous_ = nullptr;
};

class Usb30ControllerCamera : public Usb30FlashCamera {
 protected:
  void TearDown() override {
    CloseAll();
    controllers_.clear();
    loaders_.clear();
    Usb30FlashCamera::TearDown();
  }

  // A camera with controllers at the next address of this process.
  ZTDEVICEHANDLE* OpenWith(Fx3Controllers::Options options, int speed = LIBUSB_SPEED_SUPER,
                           bool bulk = true) {
    Camera::Options camera = At(7, 2, slot_++);
    camera.speed = speed;
    camera.bulk_endpoints = bulk;
    // The second controllers keep memories of their own: the smallest SPI
    // flash spares every test of them a 4 MiB fill.
    camera.flash_size = 64u << 10;
    camera_ = AddCamera(camera);
    controllers_.push_back(std::make_unique<Fx3Controllers>(bus_.get(), camera_, options));
    kit_ = controllers_.back().get();
    return Open(camera_);
  }
  ZTDEVICEHANDLE* OpenStm32(bool bulk = true) {
    Fx3Controllers::Options o;
    o.second = Fx3Controllers::Second::kStm32;
    return OpenWith(o, LIBUSB_SPEED_SUPER, bulk);
  }
  ZTDEVICEHANDLE* OpenC2() {
    Fx3Controllers::Options o;
    o.second = Fx3Controllers::Second::kC2;
    return OpenWith(o);
  }
  ZTDEVICEHANDLE* OpenZv(Fx3Controllers::Loader loader, int speed = LIBUSB_SPEED_SUPER,
                         int end_answer_limit = -1) {
    Fx3Controllers::Options o;
    o.loader = loader;
    o.end_answer_limit = end_answer_limit;
    return OpenWith(o, speed);
  }

  // A boot loader at the next address of this process.
  Fx3BootLoader* AddBootLoader(Bytes expected_image, int fail_write = 0,
                               bool remove_at_failure = false) {
    const Camera::Options at = At(7, 2, slot_++);
    Fx3BootLoader::Options o;
    o.bus = at.bus;
    o.address = at.address;
    o.expected_image = std::move(expected_image);
    o.fail_write = fail_write;
    o.remove_at_failure = remove_at_failure;
    loaders_.push_back(std::make_unique<Fx3BootLoader>(bus_.get(), o));
    return loaders_.back().get();
  }
  // The boot loader's record opened as the transport opens a camera, with a
  // handle over it (the transport's own open refuses a boot loader).
  ZTDEVICEHANDLE* OpenBootLoader(Fx3BootLoader* loader) {
    auto* record = static_cast<ZTUSBDEVICE*>(GlobalAlloc(GMEM_ZEROINIT, sizeof(ZTUSBDEVICE)));
    record->usb_handle = kZtUsbNoHandle;
    record->second_word = -1;
    if (!OpenDeviceUSB(loader->bus_address(), record, &record->descriptor,
                       &record->resource_mutex, record->instance_path, record->location_path,
                       kUsbTableUsb30, IsUSB30CameraId, false)) {
      free(record);
      ADD_FAILURE() << "the boot loader did not open";
      return nullptr;
    }
    record->bus_address = loader->bus_address();
    handles_.push_back(NewHandle(record));
    return handles_.back();
  }

  // Another thread's request goes through: a device lock left held would
  // keep it waiting for the lock's time-out and then fail it.
  static bool OtherThreadGetsThrough(ZTDEVICEHANDLE* h) {
    DWORD r = 1;
    std::thread other([&] {
      uint8_t version[2] = {};
      r = VrReqUSB30(h, kVrFirmwareVersion, 0, 0, version, 2, 0, 1);
    });
    other.join();
    return r == 0;
  }

  std::vector<std::unique_ptr<Fx3Controllers>> controllers_;
  std::vector<std::unique_ptr<Fx3BootLoader>> loaders_;
  Fx3Controllers* kit_ = nullptr;
  uint8_t slot_ = 0;
};

}  // namespace usb30test
