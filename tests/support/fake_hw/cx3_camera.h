// A camera behind the CX3 bridge in a device-access context of its own, for
// tests of the bridge's back end and of its common sensor handlers: the
// kit's USB model with the CX3 personality, the enumerator's part (device
// open, a CX3 device record, the communication mutex, the device record),
// the CX3 table and Initialize; on request a thread that runs the USB events
// the way the transport's event thread does (see usb_backend_context.h).
// The IMX675, IMX568 and IMX556 cameras (sensor types 59, 60 and 61) carry
// their sensor chip behind the bridge's I2C requests (mipi_imx_chip.h); the
// AR2020CS cameras (sensor type 32) the sensor's register bank
// (ar2020cs_bank.h). The sensor's I2C path in the device-access context is
// left as Initialize leaves it (unset) until a test sets it with
// SetSensorBus, as the sensor file's own Initialize would.
// Header-only: the test executable links kv_dal.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "tests/support/fake_hw/ar2020cs_bank.h"
#include "tests/support/fake_hw/cx3_personality.h"
#include "tests/support/fake_hw/mipi_imx_chip.h"
#include "tests/support/fake_hw/usb_backend_context.h"

namespace fakehw {

class Cx3Camera : public UsbBackendContext {
 public:
  explicit Cx3Camera(uint32_t sensor_type, uint32_t model_id = 900) : UsbBackendContext(7) {
    personality_ = std::make_unique<Cx3Personality>(&bus_, device_);
    personality_->Attach(responder_.get());
    personality_->SetValue(CX3_REQUEST_USB_SPEED, 2);
    if (auto chip = MipiImxChipOptionsFor(sensor_type)) {
      personality_->AttachChip(std::make_shared<MipiImxChip>(*chip));
    }
    if (sensor_type == kSensorTypeAr2020cs) {
      personality_->AttachAr2020cs(std::make_shared<Ar2020csBank>());
    }
    Open(sizeof(USB_CX3_Device), {model_id, sensor_type, 3, 5, 0, 3},
         DAL_USB_ZA_CX3_Fill_Handlers);
    EXPECT_EQ(GC_ERR_SUCCESS, ctx_->handlers.Initialize(ctx_));
  }
  ~Cx3Camera() {
    personality_->Stop();
    RevokeLeftBuffers(EventsAtRevoke::kAlways);
    ctx_->handlers.DeInitialize(ctx_);
    Close();
  }

  USB_CX3_Device* dev() { return USB_CX3_DeviceOf(ctx_); }
  Cx3Personality& bridge() { return *personality_; }
  // The sensor chip (null for other sensor types).
  MipiImxChip* chip() { return personality_->chip(); }
  // The AR2020CS register bank (null for other sensor types).
  Ar2020csBank* ar2020cs() { return personality_->ar2020cs(); }
  // The sensor's I2C path: byte swap, device address, register address
  // size and register data size in bytes.
  void SetSensorBus(uint8_t byte_swap, uint32_t device, uint32_t address_width,
                    uint32_t data_width) {
    ctx_->cx3_sensor_byte_swap = byte_swap;
    ctx_->cx3_sensor_device_address = device;
    ctx_->cx3_sensor_format = address_width;
    ctx_->cx3_sensor_data_width = data_width;
  }
  std::vector<uint16_t> Requests() const {
    std::vector<uint16_t> out;
    for (const auto& c : responder_->commands()) out.push_back(c.request);
    return out;
  }
  // Every request as the bridge received it (code, value, index, data).
  std::vector<UsbCommandResponder::Command> Commands() const { return responder_->commands(); }

 private:
  std::unique_ptr<Cx3Personality> personality_;
};

}  // namespace fakehw
