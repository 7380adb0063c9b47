// The AR1820HS USB camera on the kit's USB device model, for tests that call
// the camera's back end or the sensor handlers above it directly: the
// camera's requests (Ar1820hsPersonality: FPGA registers, the sensor and
// the second device on its I2C bus, the EEPROM; start and stop of the
// stream answered), the enumerator's part of the open with the AR1820HS
// back end's table and Initialize (sensor type 31, the enumerator's interface type 5) and
// a zero-filled sensor-layer context linked to the device-access context
// (its table left for the test to fill; the enumerator's PixelFormat
// preset 0x01080008 in place), with the camera's firmware flash behind the
// controller's relay (a 1 MiB NOR chip) and a flash context of the USB
// flash access on it as the sensor-layer context's MAL_context.
//
// Header-only: the test executable links the layers it calls.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_USB_ZA_AR1820HS.h"
#include "Layers/MAL/MAL_Context.h"
#include "Layers/MAL/MAL_USB.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "tests/support/fake_hw/ar1820hs_personality.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/usb_backend_context.h"
#include "tests/support/fake_hw/usb_spi_flash.h"

namespace fakehw {

class Ar1820hsUsbCamera : public UsbBackendContext {
 public:
  static constexpr uint32_t kSensorType = 31;
  static constexpr uint32_t kInterfaceType = 5;
  static constexpr uint32_t kPixelFormat = 0x01080008;
  static constexpr uint64_t kFlashSize = 1u << 20;
  static constexpr uint32_t kFlashBlock = 0x10000;
  // The device version record: 432 bytes at 0x50000, the version the
  // little-endian 16-bit word at byte 286.
  static constexpr uint32_t kVersionRecordAddress = 0x50000;
  static constexpr uint32_t kVersionRecordSize = 432;
  static constexpr uint32_t kVersionWordOffset = 286;

  explicit Ar1820hsUsbCamera(uint32_t model_id = 257, uint8_t address = 10)
      : UsbBackendContext(address), flash_(kFlashSize, kFlashBlock), relay_(&flash_) {
    Open(sizeof(DAL_COMMON_Device), {model_id, kSensorType, 3, kInterfaceType, 0, 0},
         DAL_USB_ZA_AR1820HS_Fill_Handlers);
    for (uint16_t r : {AR1820HS_START_STREAMING_REQUEST, AR1820HS_STOP_STREAMING_REQUEST}) {
      responder_->SetHandler(r, [](const UsbCommandResponder::Command&) {
        return UsbCommandResponder::Done();
      });
    }
    // The flash's read set-up shares request 0xE4 with the FPGA select,
    // which the personality passes on.
    AttachSpiFlash(responder_.get(), &relay_);
    camera_.Attach(responder_.get(), &relay_);
    // What the enumerator runs before the sensor layer: the back end's
    // Initialize (endpoints, transfer size).
    EXPECT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_AR1820HS_Initialize(ctx_));
    sal_ = static_cast<SAL_Context*>(std::calloc(1, sizeof(SAL_Context)));
    sal_->DAL_context = ctx_;
    sal_->definition.PixelFormat.value = kPixelFormat;
    std::memset(&mal_, 0, sizeof(mal_));
    mal_.DAL_context = ctx_;
    MAL_USB_Fill_Handlers(&mal_);
    sal_->MAL_context = &mal_;
  }
  ~Ar1820hsUsbCamera() {
    std::free(sal_);
    Close();
  }

  Ar1820hsPersonality& camera() { return camera_; }
  SAL_Context* sal() { return sal_; }
  kvtest::NorFlash& flash() { return flash_; }
  UsbSpiFlash& relay() { return relay_; }
  MAL_Context* mal() { return &mal_; }

  // Programs the device version record with the version word (the rest of
  // the record zero); the chip must be erased there.
  void SetDeviceVersion(uint16_t word) {
    std::vector<uint8_t> record(kVersionRecordSize, 0);
    record[kVersionWordOffset] = static_cast<uint8_t>(word);
    record[kVersionWordOffset + 1] = static_cast<uint8_t>(word >> 8);
    EXPECT_TRUE(flash_.Program(kVersionRecordAddress, record.data(), record.size()));
  }

 private:
  Ar1820hsPersonality camera_;
  kvtest::NorFlash flash_;
  UsbSpiFlash relay_;
  MAL_Context mal_;
  SAL_Context* sal_ = nullptr;
};

}  // namespace fakehw
