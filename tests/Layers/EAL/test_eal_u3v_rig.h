// USB3 Vision cameras for the enumerator tests, made of the kit's parts: the
// GenCP device model with its USB face on the kit's USB bus, the vendor
// flash requests served by the kit's SPI flash relay over a NOR chip that
// holds the 96-byte partition descriptor at 0x40000, and a device
// description with the features the tests read.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Layers/MAL/MAL_USB.h"
#include "tests/Layers/DAL/DAL_U3V/u3v_camera_fixture.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/u3v_device_model.h"
#include "tests/support/fake_hw/u3v_flash_camera.h"
#include "tests/support/fake_hw/u3v_flash_responder.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/usb_spi_flash.h"

namespace u3venum {

// The camera and its description are the kit's.
using FlashLayout = fakehw::U3vFlashLayout;
using Camera = fakehw::U3vFlashCamera;
using namespace fakehw::u3vfeature;
inline std::vector<uint8_t> PartitionDescriptor(const FlashLayout& l) {
  return fakehw::U3vPartitionDescriptor(l);
}
inline std::string CameraDescription() { return fakehw::U3vCameraDescription(); }

}  // namespace u3venum
