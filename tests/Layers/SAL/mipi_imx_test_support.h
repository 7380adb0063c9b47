// The camera of the MIPI IMX sensor-file tests: a camera of the kit's USB
// model with the CX3 personality behind the real CX3 back end, a virtual
// clock, a sensor context whose operation timer runs on it, and the handler
// table as the USB entry builds it: the defaults, the model's definition
// (another id keeps the defaults), the MIPI IMX base fill and the sensor
// file's slots. The I2C fields of the sensor path are set as Initialize sets
// them, so the handlers reach the sensor without Initialize.
//
// The bridge keeps what each I2C write (request 180) sent, so a register
// reads back its last value. Commands() is the request log in order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace mipi_imx_test {

using Command = fakehw::UsbCommandResponder::Command;

inline constexpr uint16_t kI2cWrite = CX3_REQUEST_I2C_WRITE;  // 180

// One sensor register write as the bridge received it.
struct RegisterWrite {
  uint16_t address;
  uint8_t value;
  bool operator==(const RegisterWrite&) const = default;
};

// What one sensor file's camera is built from.
struct SensorFile {
  uint32_t sensor_type;  // the CX3 device record's sensor type
  const SAL_DefinitionRoute* routes;
  size_t route_count;
  void (*install_handlers)(SAL_Context*);
  uint8_t i2c_byte_swap;
  uint32_t i2c_device;
  uint32_t i2c_address_width;
  uint32_t i2c_data_width;
};

class Cx3SensorCamera {
 public:
  // `device_model_id` is the model the CX3 device record carries.
  Cx3SensorCamera(const SensorFile& sensor, uint32_t model_id, uint32_t device_model_id)
      : cam_(sensor.sensor_type, device_model_id),
        ctx_(sal_test::MakeZeroContext()),
        sensor_device_(static_cast<uint8_t>(sensor.i2c_device)) {
    SAL_Context* c = ctx_.get();
    c->DAL_context = cam_.ctx();
    TimeoutTimer_Start(&timer_, 5000);
    c->op_timer = &timer_;
    SAL_Default_Fill_Handlers(c);
    SAL_BuildRouteDefinition(c, model_id, sensor.routes, sensor.route_count);
    SAL_IMX_MIPI_Common_Fill_Handlers(c);
    sensor.install_handlers(c);
    DAL_Context* d = cam_.ctx();
    d->cx3_sensor_byte_swap = sensor.i2c_byte_swap;
    d->cx3_sensor_device_address = sensor.i2c_device;
    d->cx3_sensor_format = sensor.i2c_address_width;
    d->cx3_sensor_data_width = sensor.i2c_data_width;
  }
  ~Cx3SensorCamera() {
    // The line table belongs to the context; the enumerator's close frees
    // it in the product.
    std::free(ctx_->spec_contexts.spec_context4.ptr);
    ctx_->spec_contexts.spec_context4 = {nullptr, 0};
  }
  Cx3SensorCamera(const Cx3SensorCamera&) = delete;
  Cx3SensorCamera& operator=(const Cx3SensorCamera&) = delete;

  SAL_Context* ctx() { return ctx_.get(); }
  SAL_CameraDefinition& def() { return ctx_->definition; }
  SAL_Handlers& slots() { return ctx_->handlers; }
  DAL_Context* dal() { return cam_.ctx(); }
  USB_CX3_Device* dev() { return cam_.dev(); }
  fakehw::Cx3Personality& bridge() { return cam_.bridge(); }
  // The sensor behind the bridge's I2C path (standby, master timing, the
  // register hold and the writes made under it).
  fakehw::MipiImxChip& chip() { return *cam_.chip(); }
  fakehw::VirtualClock& clock() { return clock_; }

  // Every request as the bridge received it, in order.
  std::vector<Command> Commands() const { return cam_.Commands(); }
  size_t CommandCount() const { return cam_.Commands().size(); }
  // The requests from the index `from` on.
  std::vector<Command> CommandsFrom(size_t from = 0) const {
    std::vector<Command> all = cam_.Commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  // The sensor register writes among the requests from `from` on.
  std::vector<RegisterWrite> WritesFrom(size_t from) const {
    std::vector<RegisterWrite> out;
    for (const Command& c : CommandsFrom(from)) {
      if (c.request == kI2cWrite && !c.data.empty()) out.push_back({c.index, c.data[0]});
    }
    return out;
  }
  // The last value the sensor register received (-1: never written).
  int Register(uint16_t address) {
    const std::vector<uint8_t> bytes = cam_.bridge().I2c(sensor_device_, address);
    return bytes.empty() ? -1 : bytes[0];
  }
  // Sets a register as the sensor would answer it.
  void SetRegister(uint16_t address, uint8_t value) {
    cam_.bridge().SetI2c(sensor_device_, address, {value});
  }

 private:
  fakehw::VirtualClock clock_;  // first: the camera's open already sleeps
  fakehw::Cx3Camera cam_;
  sal_test::ContextPtr ctx_;
  TimeoutTimer timer_{};
  uint8_t sensor_device_;
};

}  // namespace mipi_imx_test
