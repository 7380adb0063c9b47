// The image a ZV or CX3 kit camera is checked against: its sensor's whole
// image in the format of its model's definition (read from the product's
// definition tables by the kit), never what the host wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Layers/EAL/EAL_IF_USB.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/kit_usb_definitions.h"

namespace test_kit_usb_definitions_test {
namespace {

struct Case {
  uint32_t model;
  // The definition's Width, Height and default PixelFormat.
  uint32_t defined_width, defined_height, defined_format;
  // The image the kit camera is checked against.
  uint32_t width, height, format;
};

// The definitions' numbers: the ZV columns (the sensor's active area, the
// 5120 x 2968 sensor's from column 32 and row 16; the merged readout's
// Mono16 at open over the definition's default), the AR2020CS
// columns (whose sensor file reads 5112 pixels across, the definition's
// Width is 5120) and the IMX675, IMX568 and IMX556 groups by filter (the
// IMX556 opens in the readout of the A values, whatever the default).
const Case kCases[] = {
    {219, 5120, 2968, 0x8100100Cu, 5088, 2952, 0x01100007u},
    {1251, 5120, 2968, 0x8100100Cu, 5088, 2952, 0x01100007u},
    {499, 2048, 2048, 0x8132000Cu, 2048, 2048, 0x01100007u},
    {904, 2048, 2048, 0x8132000Cu, 2048, 2048, 0x01100007u},
    {887, 2048, 2048, 0x8131000Cu, 2048, 2048, 0x01100007u},
    {1553, 2048, 2048, 0x8131000Cu, 2048, 2048, 0x01100007u},
    {1566, 5120, 3840, 0x0108000Au, 5112, 3840, 0x0108000Au},  // BayerGB8
    {1833, 5120, 3840, 0x0108000Au, 5112, 3840, 0x0108000Au},
    {1567, 5120, 3840, 0x01080001u, 5112, 3840, 0x01080001u},  // Mono8
    {1579, 2592, 1960, 0x8400000Au, 2592, 1960, 0x8400000Au},
    {1580, 2592, 1960, 0x8400040Au, 2592, 1960, 0x8400040Au},
    {1589, 2472, 2064, 0x0108000Bu, 2472, 2064, 0x0108000Bu},  // BayerBG8
    {1984, 2472, 2064, 0x01080001u, 2472, 2064, 0x01080001u},
    {1591, 640, 480, 0x84AB0F0Cu, 640, 480, 0x84A20F0Cu},  // opens reading A alone
    {1859, 640, 480, 0x84AB0F0Cu, 640, 480, 0x84A20F0Cu},
};

TEST(KitUsbDefinitions, TheTablesGiveEachModelItsImageAndTheKitCameraIsCheckedAgainstIt) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.model);
    fakehw::UsbModelDefinition d;
    std::string why;
    ASSERT_TRUE(fakehw::FindUsbModelDefinition(c.model, &d, &why)) << why;
    EXPECT_EQ(c.defined_width, d.width);
    EXPECT_EQ(c.defined_height, d.height);
    EXPECT_EQ(c.defined_format, d.pixel_format);
    EXPECT_NE(d.pixel_formats.end(),
              std::find(d.pixel_formats.begin(), d.pixel_formats.end(), c.format))
        << "the format at open is one the definition lists";
    std::unique_ptr<fakehw::UsbKitCamera> kit = fakehw::PresentUsbKitCamera(c.model);
    ASSERT_NE(nullptr, kit);
    EXPECT_EQ(c.width, kit->width());
    EXPECT_EQ(c.height, kit->height());
    EXPECT_EQ(c.format, kit->pixel_format());
    EXPECT_TRUE(kit->faults().empty()) << kit->faults().front();
  }
}

TEST(KitUsbDefinitions, AModelNoTableDefinesHasNoneAndSaysWhy) {
  fakehw::UsbModelDefinition d;
  d.width = 7;
  std::string why;
  EXPECT_FALSE(fakehw::FindUsbModelDefinition(4242, &d, &why));
  EXPECT_NE(std::string::npos, why.find("4242")) << why;
  EXPECT_EQ(7u, d.width) << "left as it was";
}

// Every ZV and CX3 model of the USB enumerator's model groups has a
// definition; the kit camera has no fault at power-up.
TEST(KitUsbDefinitions, EveryZvAndCx3ModelHasADefinition) {
  for (uint32_t model : {219u, 258u, 996u, 1251u, 499u, 500u, 902u, 903u, 904u, 1353u, 887u,
                         888u, 1553u, 1566u, 1833u, 1567u, 1579u, 1580u, 1589u, 1590u, 1984u,
                         1591u, 1659u, 1859u}) {
    SCOPED_TRACE(model);
    const EAL_USB_ModelGroup* row = EAL_USB_FindModelGroup(model);
    ASSERT_NE(nullptr, row);
    EXPECT_TRUE(row->group == EAL_USB_GROUP_ZV || row->group == EAL_USB_GROUP_CX3);
    fakehw::UsbModelDefinition d;
    std::string why;
    EXPECT_TRUE(fakehw::FindUsbModelDefinition(model, &d, &why)) << why;
  }
}

}  // namespace
}  // namespace test_kit_usb_definitions_test
