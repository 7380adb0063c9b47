// An IMX411, IMX455 or IMX461 camera on the X4G3 board, on a kit board: the
// IMX4xx base's camera (kit chip in the IMX4xx dialect, SLVS-EC link) with
// the board's power hardware (the power-sequence controller on register 84,
// the supply DAC on register 75) and its monitors (main supply on 78,
// PAC1934 probes on 86, ADS1115 on 83 and 90, read from the rails), the
// handler table as the X4G3 selects build it after the IMX4xx fill: the
// sensor's X4G3 fill.
//
// Timeline() lists what the board saw since MarkStart, in order, with the
// virtual milliseconds since the mark: controller commands ("ctl 1 := 0x06",
// "ctl 1 ?" for a read), DAC channel writes ("dac 4 = 4.50") and reads of
// the main monitor ("main"); RailLog() the rails switched on, from the mark.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers.h"
#include "tests/Layers/SAL/imx4xx_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/supply_dac.h"
#include "tests/support/fake_hw/supply_model.h"

namespace imx4xx_x4g3_test {

inline constexpr uint32_t kRegController = SAL_KIT_REG_POWER_SEQUENCE;  // 84
inline constexpr uint32_t kRegDac = SAL_KIT_REG_POWER_DAC;              // 75
inline constexpr uint32_t kRegMain = SAL_IMX4XX_X4G3_REG_MAIN_MONITOR;  // 78

struct X4G3Options {
  imx4xx_test::Options camera{};
  fakehw::LensPowerController::Options controller{.busy_reads = 1};
  fakehw::SupplyDac::Options dac{};
  // ADS1115 channels 1 to 4 without load: VCC_ADJ1, VCC_ADJ2, VCC5V0, VCC3V3.
  std::array<double, 4> rails = {1.5, 1.4, 5.0, 3.3};
};

// The X4G3 fill of a sensor type (the IMX455's for another type).
inline void FillX4G3(SAL_Context* ctx, uint32_t sensor_type) {
  if (sensor_type == imx4xx_test::kImx411) {
    SAL_IMX411_X4G3_Fill_Handlers(ctx);
  } else if (sensor_type == imx4xx_test::kImx461) {
    SAL_IMX461_X4G3_Fill_Handlers(ctx);
  } else {
    SAL_IMX455_X4G3_Fill_Handlers(ctx);
  }
}

class X4G3Camera {
 public:
  explicit X4G3Camera(const X4G3Options& o = {}) : cam_(o.camera) {
    fakehw::Board& board = cam_.board();
    const uint32_t unit = sal_common_test::kUnit;
    controller_ = fakehw::InstallLensPowerController(board, unit, o.controller);
    dac_ = fakehw::InstallSupplyDac(board, unit, o.dac);
    fakehw::SupplyModel::Options supply;
    supply.layout = fakehw::SupplyModel::Layout::kX4G3;
    supply.channel_volts = o.rails;
    supply.power_controller = controller_;
    supply.main_monitor = true;
    supply.probes_from_rails = true;
    supply.supply_dac = dac_;
    supply_ = fakehw::InstallSupplyModel(board, unit, supply);
    // Reads of the main monitor are noted where they fall among the writes.
    board.OnRead(unit, kRegMain, [this](fakehw::Board& b, uint32_t) {
      main_reads_.push_back({b.Now(), b.write_count()});
      return supply_->MainWord();
    });
    FillX4G3(ctx(), o.camera.sensor_type);
    MarkStart();
  }

  // Forgets the logs; Timeline() counts from now.
  void MarkStart() {
    cam_.ClearLogs();
    controller_->ClearLog();
    dac_->ClearLog();
    main_reads_.clear();
    start_ms_ = cam_.clock().Now();
  }

  std::vector<std::string> Timeline() {
    const std::vector<fakehw::LensPowerController::Event> events = controller_->events();
    const std::vector<fakehw::SupplyDac::Entry> entries = dac_->entries();
    std::vector<std::string> out;
    size_t next_event = 0;
    size_t next_entry = 0;
    size_t next_main = 0;
    const std::vector<fakehw::Board::Write> writes = cam_.cam().board().write_log();
    for (size_t i = 0; i <= writes.size(); ++i) {
      while (next_main < main_reads_.size() && main_reads_[next_main].writes_before == i) {
        out.push_back(Stamp(main_reads_[next_main++].time_ms) + "main");
      }
      if (i == writes.size()) break;
      if (writes[i].unit != sal_common_test::kUnit) continue;
      if (writes[i].address == kRegController && next_event < events.size()) {
        const auto& e = events[next_event++];
        char text[48];
        if (e.value < 0) {
          std::snprintf(text, sizeof(text), "ctl %u ?", e.reg);
        } else {
          std::snprintf(text, sizeof(text), "ctl %u := 0x%02X", e.reg,
                        static_cast<unsigned>(e.value));
        }
        out.push_back(Stamp(e.time_ms) + text);
      } else if (writes[i].address == kRegDac && next_entry < entries.size()) {
        const auto& e = entries[next_entry++];
        if (!e.dac_write) continue;
        char text[48];
        std::snprintf(text, sizeof(text), "dac %u = %.2f", e.channel, e.volts);
        out.push_back(Stamp(e.time_ms) + text);
      }
    }
    return out;
  }

  // The controller's rail changes since MarkStart, in ms since the mark.
  std::vector<fakehw::LensPowerController::RailChange> RailLog() const {
    std::vector<fakehw::LensPowerController::RailChange> log = controller_->rail_log();
    for (auto& change : log) change.time_ms -= start_ms_;
    return log;
  }

  imx4xx_test::Imx4xxCamera& cam() { return cam_; }
  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::VirtualClock& clock() { return cam_.clock(); }
  fakehw::LensPowerController& controller() { return *controller_; }
  fakehw::SupplyDac& dac() { return *dac_; }
  fakehw::SupplyModel& supply() { return *supply_; }
  uint32_t ElapsedMs() { return cam_.cam().board().Now() - start_ms_; }

 private:
  struct MainRead {
    uint32_t time_ms;
    size_t writes_before;
  };
  std::string Stamp(uint32_t time_ms) const { return std::to_string(time_ms - start_ms_) + " "; }

  imx4xx_test::Imx4xxCamera cam_;
  std::shared_ptr<fakehw::LensPowerController> controller_;
  std::shared_ptr<fakehw::SupplyDac> dac_;
  std::shared_ptr<fakehw::SupplyModel> supply_;
  std::vector<MainRead> main_reads_;
  uint32_t start_ms_ = 0;
};

}  // namespace imx4xx_x4g3_test
