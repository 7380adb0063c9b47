// Pieces of the IMX568 sensor-file tests: a camera of the kit's USB model
// with the CX3 personality behind the real CX3 back end (sensor type 60),
// a virtual clock, a sensor context whose operation timer runs on it, and
// the handler table as the USB entry builds it: the defaults, the model's
// definition (1590 and 1984 mono, 1589 colour; another id keeps the
// defaults), the MIPI IMX base fill and the IMX568 slots
// (SAL_IMX568_Install_Handlers). The sensor's I2C path is set as Initialize
// sets it, so the handlers reach the sensor without Initialize. The
// camera is the MIPI IMX tests' one (mipi_imx_test_support.h); the CX3
// device record keeps the kit's own model.
//
// The bridge keeps what each I2C write (request 180) sent, so a register
// reads back its last value; Log() is the request log in order, with the
// sensor writes as {address, value} and the other requests as their code
// and the data read as a u32 or f32.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_IMX568_Handlers.h"
#include "Layers/SAL/B/SAL_IMX568_Internal.h"
#include "camera_models/SAL_UsbDefinitionRoutes.h"
#include "tests/Layers/SAL/mipi_imx_test_support.h"

namespace imx568_test {

using mipi_imx_test::Command;
using mipi_imx_test::kI2cWrite;
using mipi_imx_test::RegisterWrite;

inline constexpr uint32_t kColour = SAL_IMX568_MODEL_COLOUR;  // 1589
inline constexpr uint32_t kMono = SAL_IMX568_MODEL_MONO;      // 1590
inline constexpr uint32_t kMonoB = SAL_IMX568_MODEL_MONO_B;   // 1984
inline constexpr uint8_t kSensorDevice = SAL_IMX568_I2C_DEVICE;

inline constexpr mipi_imx_test::SensorFile kSensorFile = {
    CX3_SENSOR_IMX568,
    SAL_IMX568_USB_DefinitionRoutes,
    std::size(SAL_IMX568_USB_DefinitionRoutes),
    SAL_IMX568_Install_Handlers,
    SAL_IMX568_I2C_BYTE_SWAP,
    SAL_IMX568_I2C_DEVICE,
    SAL_IMX568_I2C_ADDRESS_WIDTH,
    SAL_IMX568_I2C_DATA_WIDTH,
};
// The CX3 device record keeps the kit's own model, whatever the sensor
// context's model.
inline constexpr uint32_t kDeviceModel = 900;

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

class Imx568Camera : public mipi_imx_test::Cx3SensorCamera {
 public:
  explicit Imx568Camera(uint32_t model_id = kMono)
      : Cx3SensorCamera(kSensorFile, model_id, kDeviceModel) {}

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
  // A value of `bytes` registers, low byte first (-1 bytes read as 0).
  uint32_t Registers(uint16_t address, uint32_t bytes) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) {
      v |= static_cast<uint32_t>(std::max(Register(static_cast<uint16_t>(address + i)), 0))
           << (8 * i);
    }
    return v;
  }
};

}  // namespace imx568_test
