// Pieces of the IMX568 sensor-file tests: a camera of the kit's USB model
// with the CX3 personality behind the real CX3 back end (sensor type 60),
// a virtual clock, a sensor context whose operation timer runs on it, and
// the handler table as the USB entry builds it: the defaults, the model's
// definition (1590 and 1984 mono, 1589 colour; another id keeps the
// defaults), the MIPI IMX base fill and the IMX568 slots
// (SAL_IMX568_Install_Handlers). The sensor's I2C path is set as Initialize
// sets it, so the handlers reach the sensor without Initialize.
//
// The bridge keeps what each I2C write (request 180) sent, so a register
// reads back its last value; Log() is the request log in order, with the
// sensor writes as {address, value} and the other requests as their code
// and the data read as a u32 or f32.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Internal.h"
#include "Layers/SAL/B/SAL_IMX_MIPI_Common.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_UsbDefinitionRoutes.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_defaults_test_support.h"
#include "tests/support/fake_hw/cx3_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace imx568_test {

using Command = fakehw::UsbCommandResponder::Command;

inline constexpr uint32_t kColour = SAL_IMX568_MODEL_COLOUR;  // 1589
inline constexpr uint32_t kMono = SAL_IMX568_MODEL_MONO;      // 1590
inline constexpr uint32_t kMonoB = SAL_IMX568_MODEL_MONO_B;   // 1984
inline constexpr uint8_t kSensorDevice = SAL_IMX568_I2C_DEVICE;
inline constexpr uint16_t kI2cWrite = CX3_REQUEST_I2C_WRITE;  // 180

// One sensor register write as the bridge received it.
struct RegisterWrite {
  uint16_t address;
  uint8_t value;
  bool operator==(const RegisterWrite&) const = default;
};

// The first four data bytes of a request, little-endian.
inline uint32_t WordOf(const Command& c) {
  uint32_t w = 0;
  std::memcpy(&w, c.data.data(), std::min<size_t>(c.data.size(), sizeof(w)));
  return w;
}
inline float FloatOf(const Command& c) {
  const uint32_t w = WordOf(c);
  float f = 0.0f;
  std::memcpy(&f, &w, sizeof(f));
  return f;
}

class Imx568Camera {
 public:
  explicit Imx568Camera(uint32_t model_id = kMono)
      : cam_(CX3_SENSOR_IMX568), ctx_(sal_test::MakeZeroContext()) {
    SAL_Context* c = ctx_.get();
    c->DAL_context = cam_.ctx();
    TimeoutTimer_Start(&timer_, 5000);
    c->op_timer = &timer_;
    SAL_Default_Fill_Handlers(c);
    SAL_BuildRouteDefinition(c, model_id, SAL_IMX568_USB_DefinitionRoutes,
                             std::size(SAL_IMX568_USB_DefinitionRoutes));
    SAL_IMX_MIPI_Common_Fill_Handlers(c);
    SAL_IMX568_Install_Handlers(c);
    DAL_Context* d = cam_.ctx();
    d->cx3_sensor_byte_swap = SAL_IMX568_I2C_BYTE_SWAP;
    d->cx3_sensor_device_address = SAL_IMX568_I2C_DEVICE;
    d->cx3_sensor_format = SAL_IMX568_I2C_ADDRESS_WIDTH;
    d->cx3_sensor_data_width = SAL_IMX568_I2C_DATA_WIDTH;
  }
  ~Imx568Camera() {
    // The line table belongs to the context; the enumerator's close frees
    // it in the product.
    std::free(ctx_->spec_contexts.spec_context4.ptr);
    ctx_->spec_contexts.spec_context4 = {nullptr, 0};
  }
  Imx568Camera(const Imx568Camera&) = delete;
  Imx568Camera& operator=(const Imx568Camera&) = delete;

  SAL_Context* ctx() { return ctx_.get(); }
  SAL_CameraDefinition& def() { return ctx_->definition; }
  SAL_Handlers& slots() { return ctx_->handlers; }
  DAL_Context* dal() { return cam_.ctx(); }
  fakehw::Cx3Personality& bridge() { return cam_.bridge(); }
  fakehw::VirtualClock& clock() { return clock_; }

  // Every request as the bridge received it, from the index `from` on.
  std::vector<Command> CommandsFrom(size_t from = 0) const {
    std::vector<Command> all = cam_.Commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
  size_t CommandCount() const { return cam_.Commands().size(); }
  // The requests of one code from `from` on.
  std::vector<Command> RequestsOf(uint16_t request, size_t from = 0) const {
    std::vector<Command> out;
    for (const Command& c : CommandsFrom(from)) {
      if (c.request == request) out.push_back(c);
    }
    return out;
  }
  // The codes of the requests other than sensor register access from
  // `from` on, in order.
  std::vector<uint16_t> BridgeCodesFrom(size_t from) const {
    std::vector<uint16_t> out;
    for (const Command& c : CommandsFrom(from)) {
      if (c.request != kI2cWrite && c.request != CX3_REQUEST_I2C_READ) out.push_back(c.request);
    }
    return out;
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
    const std::vector<uint8_t> bytes = cam_.bridge().I2c(kSensorDevice, address);
    return bytes.empty() ? -1 : bytes[0];
  }
  // A value of `bytes` registers, low byte first (-1 bytes read as 0).
  uint32_t Registers(uint16_t address, uint32_t bytes) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
      v |= static_cast<uint32_t>(std::max(Register(static_cast<uint16_t>(address + i)), 0))
           << (8 * i);
    }
    return v;
  }
  // Sets a register as the sensor would answer it.
  void SetRegister(uint16_t address, uint8_t value) {
    cam_.bridge().SetI2c(kSensorDevice, address, {value});
  }

 private:
  fakehw::VirtualClock clock_;  // first: the camera's open already sleeps
  fakehw::Cx3Camera cam_;
  sal_test::ContextPtr ctx_;
  TimeoutTimer timer_{};
};

}  // namespace imx568_test
