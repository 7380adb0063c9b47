// The AR1820HS USB camera on the kit's USB device model, for tests that call
// the camera's back end or the sensor handlers above it directly: the
// camera's requests (Ar1820hsPersonality: FPGA registers, the sensor and
// the second device on its I2C bus, the EEPROM; start and stop of the
// stream answered), the enumerator's part of the open with the AR1820HS
// back end's table and Initialize (sensor type 31, the enumerator's interface type 5) and
// a zero-filled sensor-layer context linked to the device-access context
// (its table left for the test to fill; the enumerator's PixelFormat
// preset 0x01080008 in place).
//
// Header-only: the test executable links the layers it calls.
#pragma once

#include <cstdint>
#include <cstdlib>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_USB_ZA_AR1820HS.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "tests/support/fake_hw/ar1820hs_personality.h"
#include "tests/support/fake_hw/usb_backend_context.h"

namespace fakehw {

class Ar1820hsUsbCamera : public UsbBackendContext {
 public:
  static constexpr uint32_t kSensorType = 31;
  static constexpr uint32_t kInterfaceType = 5;
  static constexpr uint32_t kPixelFormat = 0x01080008;

  explicit Ar1820hsUsbCamera(uint32_t model_id = 257, uint8_t address = 10)
      : UsbBackendContext(address) {
    Open(sizeof(DAL_COMMON_Device), {model_id, kSensorType, 3, kInterfaceType, 0, 0},
         DAL_USB_ZA_AR1820HS_Fill_Handlers);
    for (uint16_t r : {AR1820HS_START_STREAMING_REQUEST, AR1820HS_STOP_STREAMING_REQUEST}) {
      responder_->SetHandler(r, [](const UsbCommandResponder::Command&) {
        return UsbCommandResponder::Done();
      });
    }
    camera_.Attach(responder_.get());
    // What the enumerator runs before the sensor layer: the back end's
    // Initialize (endpoints, transfer size).
    EXPECT_EQ(GC_ERR_SUCCESS, DAL_USB_ZA_AR1820HS_Initialize(ctx_));
    sal_ = static_cast<SAL_Context*>(std::calloc(1, sizeof(SAL_Context)));
    sal_->DAL_context = ctx_;
    sal_->definition.PixelFormat.value = kPixelFormat;
  }
  ~Ar1820hsUsbCamera() {
    std::free(sal_);
    Close();
  }

  Ar1820hsPersonality& camera() { return camera_; }
  SAL_Context* sal() { return sal_; }

 private:
  Ar1820hsPersonality camera_;
  SAL_Context* sal_ = nullptr;
};

}  // namespace fakehw
