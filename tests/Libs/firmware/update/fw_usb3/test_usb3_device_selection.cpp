// Selection of legacy USB 3.0 devices: the id filter, the device list, the
// location texts and the open and close by bus address or location, on the
// kit's USB bus and on the real libusb.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Libs/firmware/update/fw_usb3/usb3_device_selection.h"
#include "USB30/UsbDeviceAccess.h"
#include "tests/USB30/transport/usb30_controllers_fixture.h"

namespace {

// Decides which USB devices count as legacy USB 3.0 cameras or boot loaders, and follows them from
// listing to open and close. The id filter is checked on plain numbers; the fixture then puts fake
// devices on the kit's bus and compares what the selection calls answer with what was placed
// there. Opens are judged by shared state as well as by the returned handle: the usage count, the
// event thread and the live handles of the fake device must rise with an open and fall back with
// the close. The closing test runs without the fixture, against the real libusb.
TEST(Usb3DeviceIds, BootLoaderAndCameraIdsAreSupported) {
  struct Row {
    uint16_t vendor, product;
    bool supported;
  };
  // Vendor and product must match as a pair: 0x3A5C with 0x00F3 is refused although each half
  // occurs in an accepted row. 0x00EF and 0x00F4 are the neighbours just outside the accepted
  // 0x00F0 to 0x00F3.
  const Row rows[] = {
      {0x04B4, 0x00F0, true},  {0x04B4, 0x00F1, true},  {0x04B4, 0x00F2, true},
      {0x04B4, 0x00F3, true},  {0x04B4, 0x00F4, false}, {0x04B4, 0x00EF, false},
      {0x04B4, 0x3001, false}, {0x04B4, 0x8613, false}, {0x3A5C, 0x3001, true},
      {0x3A5C, 0x00F3, false}, {0x3A5C, 0x3000, false}, {0xDEAD, 0x3001, false},
      {0x0000, 0x0000, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.supported, IsSupportedUsb3Device(row.vendor, row.product))
        << std::hex << row.vendor << ":" << row.product;
  }
}

// Devices straight on the kit's bus (no personality) for the texts and lists.
class Usb3Selection : public usb30test::Usb30ControllerCamera {
 protected:
  // The ports come by value, so a table row passed in keeps its own list while this copy is moved
  // to the bus.
  fakehw::UsbDevice* Plain(uint8_t bus, uint8_t address, uint16_t vendor, uint16_t product,
                           std::vector<uint8_t> ports) {
    return bus_->Add(bus, address, vendor, product, std::move(ports));
  }
  // The cast only works while the calls go to the kit's bus, which knows the pointer as its own;
  // the real libusb would read it as a different structure.
  static libusb_device* Libusb(fakehw::UsbDevice* d) { return reinterpret_cast<libusb_device*>(d); }
};

TEST_F(Usb3Selection, LocationTextsFollowThePortChain) {
  struct Row {
    const char* name;
    uint8_t bus, address;
    std::vector<uint8_t> ports;
    const char* location;
  };
  // The port chain is joined with dots after the bus number, so bus 2 with ports 4 and 1 gives
  // usb@2:4.1. Without ports there is no chain, and the location falls back to the instance path.
  // The largest row needs 35 characters and the terminator, so kZtUsbPathSize must not drop below
  // 36.
  const Row rows[] = {
      {"port 4 of the root hub", 2, 9, {4}, "usb@2:4"},
      {"behind a hub", 2, 10, {4, 1}, "usb@2:4.1"},
      {"a root hub", 2, 1, {}, "/dev/bus/usb/002/001"},
      {"seven ports", 3, 7, {1, 2, 3, 4, 5, 6, 7}, "usb@3:1.2.3.4.5.6.7"},
      {"largest numbers", 255, 255, {255, 255, 255, 255, 255, 255, 255},
       "usb@255:255.255.255.255.255.255.255"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fakehw::UsbDevice* d = Plain(row.bus, row.address, 0x3A5C, 0x3001, row.ports);
    char path[kZtUsbPathSize];
    char location[kZtUsbPathSize];
    // Filled without a zero byte, so the comparisons below depend on the terminator the call
    // writes.
    std::memset(path, 'x', sizeof(path));
    std::memset(location, 'x', sizeof(location));
    GetUsb3DevicePaths(Libusb(d), path, location);
    char instance[32];
    snprintf(instance, sizeof(instance), "/dev/bus/usb/%03d/%03d", row.bus, row.address);
    EXPECT_STREQ(instance, path);
    EXPECT_STREQ(row.location, location);
    // The location alone (no path destination) is the same text.
    char alone[kZtUsbPathSize];
    GetUsb3DevicePaths(Libusb(d), nullptr, alone);
    EXPECT_STREQ(row.location, alone);
  }
}

TEST_F(Usb3Selection, ListFillsAtMostCountSupportedAddressesInBusOrder) {
  Plain(5, 3, 0x3A5C, 0x3001, {1});
  Plain(5, 4, 0x046D, 0xC52B, {2});  // not a camera
  Plain(6, 2, 0x04B4, 0x00F3, {1});
  Plain(6, 8, 0x04B4, 0x00F4, {3});  // not a boot loader id
  struct Row {
    int count;
    int answer;
    std::vector<uint16_t> filled;
  };
  const Row rows[] = {
      {0, 0, {}},
      {-1, 0, {}},
      {1, 1, {0x0503}},
      {8, 2, {0x0503, 0x0602}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.count);
    // One element more than the largest count, so a write past the count shows up as a lost
    // 0xEEEE.
    std::vector<uint16_t> out(9, 0xEEEE);
    EXPECT_EQ(row.answer, ListUsb3Devices(out.data(), row.count));
    std::vector<uint16_t> expected = row.filled;
    // Pads with the marker: for count 1 the list is 0x0503 and eight times 0xEEEE, so the second
    // camera, 0x0602, must not be written. The bus is the high byte and the address the low byte.
    expected.resize(9, 0xEEEE);
    EXPECT_EQ(expected, out);
  }
}

TEST_F(Usb3Selection, OpenByBusAddressFillsTheBlockAndCloseReleasesAll) {
  usb30test::Camera::Options o = At(9, 3, 1);
  o.ports = {4, 2};
  // High speed is what makes the record report a USB 2 link further down.
  o.speed = LIBUSB_SPEED_HIGH;
  camera_ = AddCamera(o);
  Usb3Device d = OpenUsb3DeviceByBusAddress(camera_->bus_address());
  ASSERT_NE(kUsb3NoDevice, d);
  EXPECT_EQ(1, UsbUsageCount());
  EXPECT_TRUE(UsbEventThreadRunning());
  EXPECT_EQ(1, camera_->device()->live_handles);
  EXPECT_EQ(1u, camera_->device()->claimed.count(0));
  // A reference into the open block, so the later change of the request channel is seen through
  // it. It must not be read after the close.
  const ZTUSBDEVICE& record = *d->device;
  EXPECT_EQ(0x3A5C, record.descriptor.idVendor);
  EXPECT_EQ(1, record.bulk_protocol);
  EXPECT_EQ(1, record.usb2_link);
  EXPECT_EQ(9, record.firmware_version[0]);
  EXPECT_EQ(3, record.firmware_version[1]);

  const std::string location = "usb@" + std::to_string(o.bus) + ":4.2";
  char text[kZtUsbPathSize];
  ASSERT_TRUE(GetUsb3LocationPath(d, text, sizeof(text)));
  EXPECT_EQ(location, std::string(text));
  ASSERT_TRUE(GetUsb3InstancePath(d, text, sizeof(text)));
  char instance[32];
  snprintf(instance, sizeof(instance), "/dev/bus/usb/%03d/%03d", o.bus, o.address);
  EXPECT_STREQ(instance, text);
  // A short destination gets the text cut, still terminated.
  char small[6];
  // Six bytes hold five characters and the terminator; with a one-digit bus N that leaves "usb@N".
  // The cut text still counts as success.
  std::memset(small, 'x', sizeof(small));
  ASSERT_TRUE(GetUsb3LocationPath(d, small, sizeof(small)));
  EXPECT_EQ(location.substr(0, 5), std::string(small));

  EXPECT_TRUE(SetUsb3RequestChannel(d, false));
  EXPECT_EQ(0, record.bulk_protocol);
  EXPECT_TRUE(CloseUsb3Device(d));
  EXPECT_EQ(0, UsbUsageCount());
  EXPECT_FALSE(UsbEventThreadRunning());
  EXPECT_EQ(0, camera_->device()->live_handles);
}

TEST_F(Usb3Selection, SuperSpeedCameraKeepsTheFullTransfers) {
  camera_ = AddCamera(At(7, 2, 2));
  Usb3Device d = OpenUsb3DeviceByBusAddress(camera_->bus_address());
  ASSERT_NE(kUsb3NoDevice, d);
  EXPECT_EQ(0, d->device->usb2_link);
  EXPECT_TRUE(CloseUsb3Device(d));
}

TEST_F(Usb3Selection, NoDeviceAnswersFailureEverywhere) {
  Plain(5, 4, 0x046D, 0xC52B, {2});  // present, but filtered out
  // Bus 5, address 4 does exist, so this refusal comes from the id filter; 0x0777 names a device
  // that is not there. The location usb@5:2 below is likewise the exact text of the filtered
  // device.
  EXPECT_EQ(kUsb3NoDevice, OpenUsb3DeviceByBusAddress(0x0504));
  EXPECT_EQ(kUsb3NoDevice, OpenUsb3DeviceByBusAddress(0x0777));
  EXPECT_EQ(kUsb3NoDevice, OpenUsb3DeviceByLocation("usb@5:2"));
  EXPECT_EQ(kUsb3NoDevice, OpenUsb3DeviceByLocation(nullptr));
  // The failing getters must leave the destination alone, not even clear it.
  char text[16] = "unchanged";
  EXPECT_FALSE(CloseUsb3Device(kUsb3NoDevice));
  EXPECT_FALSE(SetUsb3RequestChannel(kUsb3NoDevice, true));
  EXPECT_FALSE(GetUsb3InstancePath(kUsb3NoDevice, text, sizeof(text)));
  EXPECT_FALSE(GetUsb3LocationPath(kUsb3NoDevice, text, sizeof(text)));
  EXPECT_STREQ("unchanged", text);
  EXPECT_EQ(0, UsbUsageCount());
  EXPECT_FALSE(UsbEventThreadRunning());
}

TEST_F(Usb3Selection, OpenByLocationPicksTheDeviceWithThatText) {
  usb30test::Camera::Options a = At(7, 2, 3);
  a.ports = {3};
  usb30test::Camera::Options b = At(7, 2, 4);
  // The second camera's chain starts with the first one's, so a search that stopped at a matching
  // beginning could pick the wrong camera.
  b.ports = {3, 2};
  AddCamera(a);
  usb30test::Camera* second = AddCamera(b);
  const std::string wanted = "usb@" + std::to_string(b.bus) + ":3.2";
  Usb3Device d = OpenUsb3DeviceByLocation(wanted.c_str());
  ASSERT_NE(kUsb3NoDevice, d);
  EXPECT_EQ(second->bus_address(), d->device->bus_address);
  EXPECT_EQ(1, second->device()->live_handles);
  // The camera that was passed over must not be left open by the search.
  EXPECT_EQ(0, cameras_[0]->device()->live_handles);
  EXPECT_TRUE(CloseUsb3Device(d));
  // A prefix of a location is not that location.
  EXPECT_EQ(kUsb3NoDevice, OpenUsb3DeviceByLocation(("usb@" + std::to_string(b.bus) + ":3.").c_str()));
  // The list the search took is released, its context ended.
  EXPECT_EQ(bus_->counts().inits, bus_->counts().exits);
}

// The real libusb on a machine without such a device.
TEST(Usb3SelectionOnLibusb, FindsNothingCleanly) {
  std::vector<uint16_t> out(128, 0xEEEE);
  const int found = ListUsb3Devices(out.data(), 128);
  // Skips before the opens below, so an attached device is never opened by this test. A negative
  // answer is not skipped and fails the next check.
  if (found > 0) GTEST_SKIP() << "a legacy USB 3.0 device is attached to this machine";
  EXPECT_EQ(0, found);
  EXPECT_EQ(std::vector<uint16_t>(128, 0xEEEE), out);
  EXPECT_EQ(kUsb3NoDevice, OpenUsb3DeviceByLocation("usb@1:1"));
  EXPECT_EQ(kUsb3NoDevice, OpenUsb3DeviceByBusAddress(0x0101));
  EXPECT_EQ(0, UsbUsageCount());
  EXPECT_FALSE(UsbEventThreadRunning());
}

}  // namespace
