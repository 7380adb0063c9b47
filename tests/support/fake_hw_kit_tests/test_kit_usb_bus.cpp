// The kit's USB cameras of the maker's own protocol plugged in together: each
// on a root hub port of its own, the installation's product-alternatives
// file naming every one of them; and what a ZV camera holds at power-up
// besides its image.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace test_kit_usb_bus_test
