// Pieces of the IMX675 sensor-file tests: a camera of the kit's USB model
// with the CX3 personality behind the real CX3 back end (sensor type 59),
// a virtual clock, a sensor context whose operation timer runs on it, and
// the handler table as the USB entry builds it: the defaults, the model's
// definition (1579 mono, 1580 colour; another id keeps the defaults), the
// MIPI IMX base fill and the IMX675 slots (SAL_IMX675_Install_Handlers).
// The I2C fields of the sensor path are set and the zeroed line table is
// allocated as Initialize does, so the handlers reach the sensor without
// running Initialize first. The camera is the MIPI IMX tests' one
// (mipi_imx_test_support.h); the CX3 device record carries the model id.
//
// The kit's IMX675 chip sits behind the bridge's I2C path: a register
// reads back its last value, standby, master timing and the register hold
// are tracked. Commands() is the request log in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_USB_ZA_CX3.h"
#include "Layers/SAL/B/SAL_IMX675_Handlers.h"
#include "Layers/SAL/B/SAL_IMX675_Internal.h"
#include "camera_models/SAL_UsbDefinitionRoutes.h"
#include "tests/Layers/SAL/mipi_imx_test_support.h"

namespace imx675_test {

using mipi_imx_test::Command;
using mipi_imx_test::kI2cWrite;
using mipi_imx_test::RegisterWrite;

inline constexpr uint32_t kMono = SAL_IMX675_MODEL_MONO;      // 1579
inline constexpr uint32_t kColour = SAL_IMX675_MODEL_COLOUR;  // 1580
inline constexpr uint8_t kSensorDevice = SAL_IMX675_I2C_DEVICE;

inline constexpr mipi_imx_test::SensorFile kSensorFile = {
    CX3_SENSOR_IMX675,
    SAL_IMX675_USB_DefinitionRoutes,
    std::size(SAL_IMX675_USB_DefinitionRoutes),
    SAL_IMX675_Install_Handlers,
    SAL_IMX675_I2C_BYTE_SWAP,
    SAL_IMX675_I2C_DEVICE,
    SAL_IMX675_I2C_ADDRESS_WIDTH,
    SAL_IMX675_I2C_DATA_WIDTH,
};

// The sensor's start-up program as its data sheet lists it (runs of
// consecutive registers, and runs over every second register), and the
// 134 writes it expands to, in order.
struct Run {
  uint16_t first;
  uint16_t step;
  std::vector<uint8_t> values;
};
inline std::vector<RegisterWrite> ExpandedProgram() {
  const std::vector<uint8_t> nine(9, 0x10);
  const std::vector<Run> runs = {
      {0x3018, 1, {0x04}},
      {0x3014, 1, {0x04, 0x07}},
      {0x30CE, 1, {0x02}},
      {0x3148, 1, {0x00}},
      {0x3460, 1, {0x22}},
      {0x347B, 1, {0x02}},
      {0x3492, 1, {0x08}},
      {0x3B1D, 1, {0x17}},
      {0x3B44, 1, {0x3F}},
      {0x3B60, 1, {0x03}},
      {0x3C03, 1, {0x04, 0x04}},
      {0x3C30, 1, {0x73}},
      {0x3C3C, 1, {0x20}},
      {0x3C7C, 1, {0xB9, 0x01, 0xB7, 0x01}},
      {0x3CB0, 1, {0x00}},
      {0x3CB2, 1, {0xFF, 0x03, 0xFF, 0x03}},
      {0x3CBA, 1, {0xFF, 0x03}},
      {0x3CC0, 1, {0xFF, 0x03, 0x00}},
      {0x3CC6, 1, {0xFF, 0x03, 0xFF, 0x03}},
      {0x3E00, 1, {0x1E}},
      {0x3E02, 1, {0x04, 0x00}},
      {0x3E20, 1, {0x04, 0x00, 0x1E}},
      {0x3E24, 1, {0xBA}},
      {0x3E72, 1, {0x85}},
      {0x3E76, 1, {0x0C, 0x01}},
      {0x3E7A, 1, {0x85}},
      {0x3E7E, 1, {0x1F}},
      {0x3E82, 1, {0xA6}},
      {0x3E86, 1, {0x2D}},
      {0x3EE2, 1, {0x33, 0x03}},
      {0x4490, 1, {0x07}},
      {0x4494, 1, {0x19, 0x00, 0xBB, 0x00}},
      {0x449A, 2, {0x50, 0x50, 0x50, 0x3C, 0x19, 0x19, 0x19}},
      {0x44B2, 2, {0x19, 0x19, 0x19}},
      {0x44C2, 2, {0x19, 0x19, 0x19, 0xF0, 0xEB, 0xEB, 0xE6, 0xE6, 0xBB, 0xBB, 0xBB, 0xE6, 0xE6,
                   0xE6, 0xE6, 0xE6, 0xBB, 0xBB, 0xBB, 0xE6, 0xE6, 0xE6, 0xE6, 0xE6, 0xBB, 0xBB,
                   0xBB}},
      {0x4538, 1, {0x15, 0x15, 0x15}},
      {0x4544, 1, {0x15, 0x15, 0x15}},
      {0x4550, 1, nine},
      {0x455C, 1, nine},
      {0x3230, 1, {0x01}},
      {0x3236, 1, {0x68, 0x00, 0x28, 0x00, 0x3F, 0x00, 0xB5, 0x00, 0x2F, 0x00, 0x37, 0x00, 0x39,
                   0x00, 0x4C, 0x00, 0x2F, 0x00}},
  };
  std::vector<RegisterWrite> out;
  for (const Run& run : runs) {
    for (size_t i = 0; i < run.values.size(); ++i) {
      out.push_back({static_cast<uint16_t>(run.first + i * run.step), run.values[i]});
    }
  }
  return out;
}

class Imx675Camera : public mipi_imx_test::Cx3SensorCamera {
 public:
  explicit Imx675Camera(uint32_t model_id = kMono)
      : Cx3SensorCamera(kSensorFile, model_id, model_id) {
    // The line table, zeroed, as Initialize leaves it.
    EXPECT_EQ(GC_ERR_SUCCESS, SAL_IMX675_InitializeSpecificContext(ctx()));
  }
};

}  // namespace imx675_test
