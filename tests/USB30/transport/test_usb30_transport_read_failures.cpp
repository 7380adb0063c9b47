// Reads the USB 3.0 transport used to drop, now answered: a device-info
// value, the packed serial number and a part of the flash descriptor that
// cannot be read answer their failure instead of a value built on zeros,
// and a camera whose firmware version cannot be read is not opened.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "USB30/transport/Usb30Flash.h"
#include "USB30/transport/Usb30Identity.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/ztTransportHooks.h"
#include "tests/USB30/transport/usb30_flash_fixture.h"
#include "tests/support/log_capture.h"

namespace test_usb30_transport_read_failures_test {
namespace {

using usb30test::Camera;

class DroppedTransportResults : public usb30test::Usb30FlashCamera {
 protected:
  // The next flash read that starts at this address is refused.
  void RefuseReadAt(uint32_t address) {
    camera_->spi().PlanFaultWhen(
        [address](const fakehw::UsbSpiFlash::Request& r) {
          return r.code == fakehw::UsbSpiFlash::kReadSetup && r.data.size() >= 4 &&
                 r.data[0] == 0x03 &&
                 static_cast<uint32_t>(r.data[1] << 16 | r.data[2] << 8 | r.data[3]) == address;
        },
        fakehw::UsbSpiFlash::Fault::kRefuse);
  }
};

Camera::DeviceInfo Info() {
  Camera::DeviceInfo info;
  info.model_code = 0x4B4D3031;
  info.serial = 0x00C0FFEE;
  info.hardware = 0xABC00012;
  const uint8_t packed[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08};
  std::memcpy(info.packed_serial.data(), packed, sizeof packed);
  return info;
}

// Each id whose field cannot be read answers 21 (no value) and leaves the
// output as it was, as a missing record does.
TEST_F(DroppedTransportResults, AnUnreadableInfoFieldAnswers21) {
  struct Case {
    const char* what;
    uint32_t id;
    uint32_t offset;  // of the field in the record at 0x50000
    bool text;        // read as a string
  };
  const Case cases[] = {
      {"serial number", ZT40_OFFSET_SERN, kUsb30InfoSerial, false},
      {"hardware number", ZT40_OFFSET_HWN2, kUsb30InfoHardware, false},
      {"packed serial number", ZT40_OFFSET_SERN_EXT, kUsb30InfoPackedSerial, true},
  };
  ZTDEVICEHANDLE* h = OpenCamera(At(34, 4));
  ASSERT_NE(nullptr, h);
  camera_->PutDeviceInfo(Info());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefuseReadAt(kUsb30DeviceInfoAddress + c.offset);
    DWORD r = 99;
    if (c.text) {
      std::vector<char> out(15, '#');
      kvtest::LoggedAt(1, [&] { r = ztReadQletStringUSB30(h, c.id, out.data(), 15); });
      EXPECT_EQ(std::string(15, '#'), std::string(out.data(), 15)) << "nothing delivered";
    } else {
      DWORD value = 0x12345678;
      kvtest::LoggedAt(1, [&] { r = ztReadQletUSB30(h, c.id, &value); });
      EXPECT_EQ(0x12345678u, value) << "nothing delivered";
    }
    EXPECT_EQ(21u, r);
  }
  // The record reads again once the flash answers.
  DWORD value = 0;
  EXPECT_EQ(0u, ztReadQletUSB30(h, ZT40_OFFSET_SERN, &value));
  EXPECT_EQ(0x00C0FFEEu, value);
}

// A descriptor read that fails after its first piece answers 2, as an
// unreadable one does, and leaves the context as it was.
TEST_F(DroppedTransportResults, APartlyUnreadableDescriptorAnswers2) {
  // Control mode: the flash comes in pieces of 64 bytes.
  Camera::Options options = At(34, 4);
  options.bulk_endpoints = false;
  ZTDEVICEHANDLE* h = OpenCamera(options);
  ASSERT_NE(nullptr, h);
  ASSERT_TRUE(CreateContext(h, 0x1236));
  camera_->PutDescriptor(Camera::Descriptor{});
  _CAMERA* c = h->camera;
  // The second piece fails.
  RefuseReadAt(kUsb30DescriptorAddress + kUsb30FlashChunkSmall);
  std::memset(c->flash_geometry, 0xEE, sizeof c->flash_geometry);
  EXPECT_EQ(2u, ztDetectEEPROMsizeUSB30(h));
  const std::vector<uint8_t> untouched(sizeof c->flash_geometry, 0xEE);
  EXPECT_EQ(0, std::memcmp(untouched.data(), c->flash_geometry, untouched.size()));
}

// The firmware version picks the register protocol: a camera that does not
// answer its version is not opened (and its device is closed again).
TEST_F(DroppedTransportResults, ACameraWithoutItsVersionDoesNotOpen) {
  Camera::Options options;
  options.firmware_minor = 34;
  options.firmware_major = 4;
  camera_ = AddCamera(options);
  camera_->RemoveOnRequest(kVrFirmwareVersion);
  ZTUSBDEVICE* record = nullptr;
  kvtest::LoggedAt(1, [&] { record = OpenDeviceUSB30(camera_->bus_address()); });
  if (record != nullptr && record != kUsb30OpenFailed) {
    handles_.push_back(usb30test::NewHandle(record));
  }
  EXPECT_EQ(kUsb30OpenFailed, record);
}

}  // namespace
}  // namespace test_usb30_transport_read_failures_test
