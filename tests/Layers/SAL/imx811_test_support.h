// An IMX811 camera (sensor type 70) on a kit board for the tests of the
// IMX811 sensor file: the IMX4xx base's camera (kit chip in the IMX4xx
// dialect behind the register-66 port, SLVS-EC link model with the
// training start bit 1, operation timer on a virtual clock) with the
// handler table the IMX811 selects build before their board tails
// (defaults, common, PCIe, IMX common, then SAL_IMX811_Fill_Handlers), on
// the board of a chosen interface type (8 X4G3, 7 QRL, 6 USB).
//
// Imx811State puts the features in the sensor's own starting state: the
// full active window of 19200 x 12800 at 12 bits (10 to 16), single ADC
// (up to 4), no binning, rolling shutter, a line period of 20 us.
//
// Helpers read the register program back from its data (ProgramRows) and
// list sensor writes as (address, value) pairs, so a test compares whole
// write sequences.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "Layers/SAL/B/SAL_IMX811_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_Internal.h"
#include "Layers/SAL/B/SAL_IMX811_QRL_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "tests/Layers/SAL/imx4xx_test_support.h"

namespace imx811_test {

inline constexpr uint32_t kImx811 = imx4xx_test::kImx811;  // 70
inline constexpr uint32_t kX4G3 = imx4xx_test::kX4G3;      // 8
inline constexpr uint32_t kQrl = imx4xx_test::kQrl;        // 7
inline constexpr uint32_t kUsbBoard = imx4xx_test::kUsbBoard;  // 6

// Camera registers the file writes.
inline constexpr uint32_t kRegControl = SAL_IMX811_REG_CONTROL;          // 64
inline constexpr uint32_t kRegHeight = SAL_IMX811_REG_HEIGHT;            // 69
inline constexpr uint32_t kRegCropperSetup = SAL_IMX811_REG_CROPPER_SETUP;    // 94
inline constexpr uint32_t kRegCropperHeight = SAL_IMX811_REG_CROPPER_HEIGHT;  // 121

// Sensor registers.
inline constexpr uint32_t kModeRegister = 0x0300;
inline constexpr uint32_t kDepthRegister = 0x0302;

struct Options {
  uint32_t interface_type = kX4G3;
  uint8_t mode_register = 0;  // preset of the chip's 0x0300
  bool install_link = true;
  fakehw::SlvsEcLink::Options link = imx4xx_test::Imx4xxLink();
};

inline imx4xx_test::Options BaseOptions(const Options& o) {
  imx4xx_test::Options base;
  base.sensor_type = kImx811;
  base.interface_type = o.interface_type;
  base.mode_register = o.mode_register;
  base.install_link = o.install_link;
  base.link = o.link;
  return base;
}

// The IMX811's starting state (on top of the IMX4xx one); the camera adds
// FPGA binning 1 x 1.
inline void Imx811State(SAL_CameraDefinition& d) {
  imx4xx_test::Imx4xxState(d, 19200, 12800);
  d.MultipleADC.value = 1;
  d.MultipleADC.min = 1;
  d.MultipleADC.max = 4;
  d.MultipleADC.inc = 1;
  d.MultipleADC.available = 1;
  d.ImageArea.value = 0;
  d.SensorShutterMode.value = 1;
  d.SensorBlackLevelOffsetRaw.max = 0xFFFF;
}

class Imx811Camera {
 public:
  explicit Imx811Camera(const Options& o = {}) : cam_(BaseOptions(o)) {
    SAL_IMX811_Fill_Handlers(ctx());
    Imx811State(def());
    ctx()->fpga_binning_horizontal = 1;
    ctx()->fpga_binning_vertical = 1;
    cam_.ClearLogs();
  }

  // Sensor writes since the last ClearLogs as (address, value), in order.
  std::vector<std::pair<uint32_t, uint32_t>> SensorWrites() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& w : cam_.SensorWrites()) out.emplace_back(w.address, w.value);
    return out;
  }
  std::vector<uint8_t> SensorWritesTo(uint32_t address) const {
    return cam_.SensorWritesTo(address);
  }
  // The chip's current value of a sensor register.
  uint32_t SensorReg(uint32_t address) { return cam_.chip().Reg(address); }
  void SetSensorReg(uint32_t address, uint8_t value) { cam_.chip().SetReg(address, value); }
  std::vector<uint32_t> CameraWritesTo(uint32_t address) const {
    return cam_.CameraWritesTo(address);
  }
  uint32_t CameraReg(uint32_t address) const { return cam_.CameraReg(address); }
  void SetCameraReg(uint32_t address, uint32_t value) { cam_.SetCameraReg(address, value); }
  void ClearLogs() { cam_.ClearLogs(); }
  int Trainings() const { return cam_.Trainings(); }

  imx4xx_test::Imx4xxCamera& base() { return cam_; }
  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::SensorChip& chip() { return cam_.chip(); }
  fakehw::VirtualClock& clock() { return cam_.clock(); }

 private:
  imx4xx_test::Imx4xxCamera cam_;
};

// The rows of the register program's key in a column, as (address,
// value), in table order.
inline std::vector<std::pair<uint32_t, uint32_t>> ProgramRows(uint32_t key, uint32_t column) {
  const SAL_KitProgram* p = SAL_IMX811_Program();
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t row = 0; row < p->row_count; ++row) {
    if (p->rows[row].key != key) continue;
    out.emplace_back(p->rows[row].address, SAL_Kit_ProgramWord(p, row, column));
  }
  return out;
}

// The writes of a list of fixed sensor writes, as (address, value).
template <size_t N>
std::vector<std::pair<uint32_t, uint32_t>> ListWrites(const SAL_IMX811_SensorWrite (&list)[N]) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const SAL_IMX811_SensorWrite& w : list) out.emplace_back(w.address, w.value);
  return out;
}

// Keeps the logger at its lowest level while it lives.
using Quiet = imx4xx_test::Quiet;

}  // namespace imx811_test
