// The kit's USB3 Vision camera, as the matrix puts it on the bus, hands what
// it refused to its faults: a GenCP command it does not serve, a USB control
// request it stalls, a vendor request its firmware does not serve; what it
// serves stays out of them.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/UsbBackend.h"
#include "tests/support/fake_hw/kit_cameras.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace test_kit_u3v_faults {
namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The camera's device on the bus, opened as the host opens it.
class Handle {
 public:
  explicit Handle(const std::string& serial) {
    fakehw::UsbBus* bus = fakehw::UsbBus::Current();
    if (bus == nullptr) return;
    fakehw::UsbDevice* device = nullptr;
    {
      std::lock_guard<std::recursive_mutex> guard(bus->lock());
      for (const auto& d : bus->devices()) {
        if (!d->removed && d->strings[d->descriptor.iSerialNumber] == serial) device = d.get();
      }
    }
    if (device == nullptr ||
        GetUsbBackend()->open(reinterpret_cast<libusb_device*>(device), &handle_) != 0) {
      handle_ = nullptr;
    }
  }
  ~Handle() {
    if (handle_ != nullptr) GetUsbBackend()->close(handle_);
  }
  libusb_device_handle* get() const { return handle_; }

  // One packet out on the control endpoint and its answer's status (0xFFFF
  // without an answer).
  uint16_t Exchange(const Bytes& packet) {
    int moved = 0;
    Bytes ack(1024, 0);
    Bytes out = packet;
    if (GetUsbBackend()->bulk_transfer(handle_, 0x01, out.data(), static_cast<int>(out.size()),
                                       &moved, 1000) != 0 ||
        GetUsbBackend()->bulk_transfer(handle_, 0x81, ack.data(), static_cast<int>(ack.size()),
                                       &moved, 1000) != 0 ||
        moved < 12) {
      return 0xFFFF;
    }
    return static_cast<uint16_t>(ack[4] | ack[5] << 8);
  }

 private:
  libusb_device_handle* handle_ = nullptr;
};

Bytes GenCpRead(uint64_t address, uint16_t length, uint16_t request_id) {
  Bytes packet;
  Put(&packet, 0x43563355u, 4);  // "U3VC"
  Put(&packet, 0x4000, 2);
  Put(&packet, 0x0800, 2);
  Put(&packet, 12, 2);
  Put(&packet, request_id, 2);
  Put(&packet, address, 8);
  Put(&packet, 0, 2);
  Put(&packet, length, 2);
  return packet;
}

// A vendor request (command 63) asking for bytes back.
Bytes VendorRead(uint16_t request, uint16_t length, uint16_t request_id) {
  Bytes packet;
  Put(&packet, 0x55335670u, 4);
  Put(&packet, 0x4000, 2);
  Put(&packet, 63, 2);
  Put(&packet, 10, 2);
  Put(&packet, request_id, 2);
  Put(&packet, 1, 2);  // device to host
  Put(&packet, request, 2);
  Put(&packet, 0, 2);
  Put(&packet, 0, 2);
  Put(&packet, length, 2);
  return packet;
}

TEST(KitU3vFaults, WhatTheCameraRefusesReachesItsFaultsAndWhatItServesDoesNot) {
  std::unique_ptr<fakehw::KitCamera> camera = fakehw::PresentU3vCamera();
  ASSERT_NE(nullptr, camera);
  Handle handle(camera->serial());
  ASSERT_NE(nullptr, handle.get());

  // Served: the GenCP version, the SBRM's place, a flash relay read; the
  // halt feature of the stream endpoint.
  EXPECT_EQ(0, handle.Exchange(GenCpRead(0x0, 4, 1)));
  EXPECT_EQ(0, handle.Exchange(GenCpRead(0x1D8, 8, 2)));
  EXPECT_EQ(0, handle.Exchange(VendorRead(0xB1, 4, 3)));
  EXPECT_EQ(0, GetUsbBackend()->control_transfer(handle.get(), 0x02,
                                                 LIBUSB_REQUEST_CLEAR_FEATURE, 0, 0x83, nullptr,
                                                 0, 1000));
  EXPECT_TRUE(camera->faults().empty()) << camera->faults().front();

  // Refused: a read where no register is (invalid address), a vendor
  // request code the camera's firmware does not serve (failed, 138), a
  // vendor control request (stall).
  EXPECT_EQ(0x8003, handle.Exchange(GenCpRead(0x300000, 4, 4)));
  EXPECT_EQ(138, handle.Exchange(VendorRead(23, 4, 5)));
  uint8_t data[4] = {};
  EXPECT_EQ(LIBUSB_ERROR_PIPE,
            GetUsbBackend()->control_transfer(handle.get(), 0xC0, 0x42, 0, 0, data, 4, 1000));
  const std::vector<std::string> faults = camera->faults();
  ASSERT_EQ(3u, faults.size());
  EXPECT_NE(std::string::npos, faults[0].find("0x300000")) << faults[0];
  EXPECT_NE(std::string::npos, faults[1].find("vendor request 23")) << faults[1];
  EXPECT_NE(std::string::npos, faults[2].find("request 66")) << faults[2];
}

}  // namespace
}  // namespace test_kit_u3v_faults
