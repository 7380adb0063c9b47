// The kit's USB cameras of the maker's own protocol plugged in together: each
// on a root hub port of its own, the installation's product-alternatives
// file naming every one of them; what a ZV camera holds at power-up
// besides its image; and each camera's refusal of a request its firmware
// does not serve, which it records as a fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "USB30/UsbBackend.h"
#include "tests/support/fake_hw/kit_cameras.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace test_kit_usb_bus_test {
namespace {

// The port path of the device with the serial number.
std::vector<uint8_t> PortsOf(const std::string& serial) {
  fakehw::UsbBus* bus = fakehw::UsbBus::Current();
  if (bus == nullptr) return {};
  std::lock_guard<std::recursive_mutex> guard(bus->lock());
  for (const auto& device : bus->devices()) {
    if (!device->removed && device->strings[3] == serial) return device->ports;
  }
  return {};
}

TEST(KitUsbBus, CamerasPluggedInTogetherSitOnPortsOfTheirOwn) {
  auto first = fakehw::PresentUsbKitCamera(219);
  auto second = fakehw::PresentUsbKitCamera(887);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  const std::vector<uint8_t> first_ports = PortsOf(first->serial());
  const std::vector<uint8_t> second_ports = PortsOf(second->serial());
  ASSERT_FALSE(first_ports.empty());
  ASSERT_FALSE(second_ports.empty());
  EXPECT_NE(first_ports, second_ports);
  // A port let go is taken again by the next camera.
  first.reset();
  auto third = fakehw::PresentUsbKitCamera(500);
  ASSERT_NE(nullptr, third);
  EXPECT_EQ(first_ports, PortsOf(third->serial()));
}

TEST(KitUsbBus, TheInstallationsAlternativesFileNamesEveryCamera) {
  auto zv = fakehw::PresentUsbKitCamera(219);
  auto other = fakehw::PresentUsbKitCamera(887);
  ASSERT_NE(nullptr, zv);
  ASSERT_NE(nullptr, other);
  const std::map<std::string, std::string> files =
      fakehw::InstallationWorkingFiles({zv.get(), other.get()});
  ASSERT_EQ(1u, files.count("dev-alt.xml"));
  const std::string& text = files.at("dev-alt.xml");
  EXPECT_EQ(0u, text.find("<?xml"));
  size_t roots = 0;
  for (size_t at = text.find("<product_alternatives>"); at != std::string::npos;
       at = text.find("<product_alternatives>", at + 1)) {
    ++roots;
  }
  EXPECT_EQ(1u, roots);
  for (const auto* camera : {zv.get(), other.get()}) {
    const std::string own = camera->working_files().at("dev-alt.xml");
    const size_t from = own.find("<model>");
    const size_t to = own.find("</model>");
    ASSERT_NE(std::string::npos, from);
    ASSERT_NE(std::string::npos, to);
    EXPECT_NE(std::string::npos, text.find(own.substr(from, to - from))) << camera->serial();
  }
}

TEST(KitUsbBus, AZvCamerasFpgaHoldsItsFirmwareVersionAtPowerUp) {
  auto zv = fakehw::PresentUsbKitCamera(219);
  ASSERT_NE(nullptr, zv);
  EXPECT_NE(0u, zv->zv_fpga()->Get(fakehw::ZvFpgaRegisters::kFirmwareVersionRegister));
}

// ---- requests the firmware does not serve ----

// One command exchange with a kit camera as the host's command channel
// sends it: the packet on endpoint 0x02 (22 header bytes and the data, for a
// read as many bytes as it asks for), the acknowledge read from 0x82.
struct Exchange {
  bool answered = false;
  uint16_t status = 0;  // 138: refused
  uint16_t length = 0;  // answer bytes
};
Exchange SendCommand(const std::string& serial, uint16_t request, std::vector<uint8_t> data,
                     uint16_t read_length) {
  fakehw::UsbBus* bus = fakehw::UsbBus::Current();
  fakehw::UsbDevice* device = nullptr;
  if (bus != nullptr) {
    std::lock_guard<std::recursive_mutex> guard(bus->lock());
    for (const auto& d : bus->devices()) {
      if (!d->removed && d->strings[3] == serial) device = d.get();
    }
  }
  Exchange result;
  if (device == nullptr) return result;
  const UsbBackend* usb = GetUsbBackend();
  libusb_device_handle* handle = nullptr;
  if (usb->open(reinterpret_cast<libusb_device*>(device), &handle) != 0) return result;
  const uint16_t n = data.empty() ? read_length : static_cast<uint16_t>(data.size());
  std::vector<uint8_t> packet(22 + n, 0);
  const auto put16 = [&packet](size_t at, uint16_t v) {
    packet[at] = static_cast<uint8_t>(v);
    packet[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  const uint32_t prefix = 0x55335670u;
  std::memcpy(packet.data(), &prefix, 4);
  put16(6, 63);
  put16(8, static_cast<uint16_t>(n + 10));
  put16(10, 0x4242);
  put16(12, 2);
  put16(14, request);
  put16(20, n);
  if (!data.empty()) std::memcpy(packet.data() + 22, data.data(), data.size());
  int sent = 0;
  std::vector<uint8_t> ack(1024, 0);
  int received = 0;
  if (usb->bulk_transfer(handle, 0x02, packet.data(), static_cast<int>(packet.size()), &sent,
                         1000) == 0 &&
      usb->bulk_transfer(handle, 0x82, ack.data(), static_cast<int>(ack.size()), &received,
                         1000) == 0 &&
      received >= 12) {
    result.answered = true;
    result.status = static_cast<uint16_t>(ack[4] | ack[5] << 8);
    result.length = static_cast<uint16_t>(ack[8] | ack[9] << 8);
  }
  usb->close(handle);
  return result;
}

// Every group's camera refuses a code its firmware does not serve, answers
// it no bytes and records it; the codes the Parts give the bridge cameras
// (the trigger parameters 80 to 83 and 88, the AR2020CS clocking 132, the
// IMX556 phase count 114, the USB speed 241) are served and no fault.
TEST(KitUsbCameraRequests, AnUnservedRequestIsRefusedAndRecordedAServedOneIsNot) {
  constexpr uint16_t kFailed = 138;
  struct Case {
    const char* what;
    uint32_t model;
    uint16_t request;
    std::vector<uint8_t> data;  // a write's bytes; none for a read
    uint16_t read_length;
    bool refused;
  };
  const Case cases[] = {
      {"ZV, unknown write", 219, 77, {1, 0, 0, 0}, 0, true},
      {"ZV, unknown read", 887, 77, {}, 4, true},
      {"AR1820HS, unknown read", 257, 77, {}, 4, true},
      {"CX3 AR2020CS, unknown read", 1566, 77, {}, 4, true},
      {"CX3 AR2020CS, unknown write", 1566, 77, {5, 0, 0, 0}, 0, true},
      {"CX3 AR2020CS, clocking", 1566, 132, {3}, 0, false},
      {"CX3 AR2020CS, USB speed", 1566, 241, {}, 1, false},
      {"CX3 IMX675, trigger time", 1579, 88, {0x20, 0x4E, 0, 0}, 0, false},
      {"CX3 IMX568, trigger parameter", 1589, 80, {22}, 0, false},
      {"CX3 IMX568, trigger parameter set", 1589, 83, {1}, 0, false},
      {"CX3 IMX556, phase count", 1591, 114, {4, 0, 0, 0}, 0, false},
      {"ZW IMX174, unknown write", 1982, 77, {1, 0, 0, 0}, 0, true},
      {"ZW IMX811, unknown read", 2048, 77, {}, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto camera = fakehw::PresentUsbKitCamera(c.model);
    ASSERT_NE(nullptr, camera);
    const Exchange e = SendCommand(camera->serial(), c.request, c.data, c.read_length);
    ASSERT_TRUE(e.answered);
    const std::vector<std::string> faults = camera->faults();
    if (c.refused) {
      EXPECT_EQ(kFailed, e.status);
      EXPECT_EQ(0u, e.length);
      ASSERT_EQ(1u, faults.size());
      EXPECT_NE(std::string::npos, faults[0].find("request " + std::to_string(c.request) + " "))
          << faults[0];
    } else {
      EXPECT_NE(kFailed, e.status);
      EXPECT_TRUE(faults.empty()) << faults.front();
    }
  }
}

// A legacy USB 3.0 camera records what the host did that it does not take
// (an EEPROM access without its 2-byte register address, a vendor request
// its firmware does not serve) as its fault, and stalls the request; the
// sensor stream's start request is served.
TEST(KitUsbCameraRequests, ALegacyCamerasViolationIsItsFault) {
  std::unique_ptr<fakehw::KitCamera> camera = fakehw::PresentLegacyCamera("zk");
  ASSERT_NE(nullptr, camera);
  EXPECT_TRUE(camera->faults().empty()) << camera->faults().front();
  fakehw::UsbBus* bus = fakehw::UsbBus::Current();
  ASSERT_NE(nullptr, bus);
  fakehw::UsbDevice* device = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(bus->lock());
    for (const auto& d : bus->devices()) {
      if (!d->removed) device = d.get();
    }
  }
  ASSERT_NE(nullptr, device);
  const UsbBackend* usb = GetUsbBackend();
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(0, usb->open(reinterpret_cast<libusb_device*>(device), &handle));
  uint8_t byte = 0x5A;
  // Vendor request 0xB4 (EEPROM write) to device 0xA0 with a 1-byte address.
  EXPECT_GT(0, usb->control_transfer(handle, LIBUSB_REQUEST_TYPE_VENDOR, 0xB4, 0xA001, 0x10,
                                     &byte, 1, 1000));
  EXPECT_LE(0, usb->control_transfer(handle, LIBUSB_REQUEST_TYPE_VENDOR, 0xD0, 0, 0, nullptr, 0,
                                     1000));
  uint8_t answer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_GT(0, usb->control_transfer(handle, LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_ENDPOINT_IN,
                                     0x77, 0x12, 0x34, answer, sizeof answer, 1000));
  EXPECT_EQ(0xEE, answer[0]) << "nothing answered";
  usb->close(handle);
  const std::vector<std::string> faults = camera->faults();
  ASSERT_EQ(2u, faults.size());
  EXPECT_NE(std::string::npos, faults[0].find("2-byte register")) << faults[0];
  EXPECT_NE(std::string::npos, faults[1].find("request 0x77")) << faults[1];
}

}  // namespace
}  // namespace test_kit_usb_bus_test
