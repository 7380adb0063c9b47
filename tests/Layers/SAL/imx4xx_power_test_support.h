// An IMX4xx camera on a kit board with the sensor board's power hardware:
// the power-sequence controller on register 84 (the transfer moves on with
// reads, as the board's pause-free polls need), the power DAC on register
// 75, the power stage on register 76 (SAL_CMV_PowerStageInit) and the supply
// monitors of the X4G3 board (ADS1115 on 83 and 90), whose measurement load
// is bit 4 of the controller's output port.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "tests/Layers/SAL/imx4xx_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/supply_dac.h"
#include "tests/support/fake_hw/supply_model.h"

namespace imx4xx_power_test {

// Controller output bit of the measurement load.
inline constexpr uint8_t kLoadBit = 0x10;

struct PowerOptions {
  imx4xx_test::Options camera{};
  fakehw::LensPowerController::Options controller{.busy_reads = 1};
  fakehw::SupplyDac::Options dac{};
  fakehw::PowerStageDac::Options stage{};
  // ADS1115 channels 1 to 4 without load: VCC_ADJ1, VCC_ADJ2, VCC5V0, VCC3V3.
  std::array<double, 4> rails = {1.5, 1.4, 5.0, 3.3};
  double cable_ohms = 0.0;
};

class PowerCamera {
 public:
  explicit PowerCamera(const PowerOptions& o = {}) : cam_(o.camera) {
    fakehw::Board& board = cam_.board();
    const uint32_t unit = sal_common_test::kUnit;
    controller_ = fakehw::InstallLensPowerController(board, unit, o.controller);
    dac_ = fakehw::InstallSupplyDac(board, unit, o.dac);
    stage_ = fakehw::InstallPowerStageDac(board, unit, o.stage);
    fakehw::SupplyModel::Options supply;
    supply.layout = fakehw::SupplyModel::Layout::kX4G3;
    supply.channel_volts = o.rails;
    supply.cable_ohms = o.cable_ohms;
    supply.power_controller = controller_;
    supply_ = fakehw::InstallSupplyModel(board, unit, supply);
  }

  imx4xx_test::Imx4xxCamera& cam() { return cam_; }
  SAL_Context* ctx() { return cam_.ctx(); }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::VirtualClock& clock() { return cam_.clock(); }
  fakehw::LensPowerController& controller() { return *controller_; }
  fakehw::SupplyDac& dac() { return *dac_; }
  fakehw::PowerStageDac& stage() { return *stage_; }
  fakehw::SupplyModel& supply() { return *supply_; }

 private:
  imx4xx_test::Imx4xxCamera cam_;
  std::shared_ptr<fakehw::LensPowerController> controller_;
  std::shared_ptr<fakehw::SupplyDac> dac_;
  std::shared_ptr<fakehw::PowerStageDac> stage_;
  std::shared_ptr<fakehw::SupplyModel> supply_;
};

}  // namespace imx4xx_power_test
