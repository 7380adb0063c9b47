// Pieces of the IMX25x sensor tests: a camera of an IMX25x model row of the
// device table on a kit board, with the kit's IMX25x chip behind the
// register-66 port (standard dialect, in standby until the start-up program
// ends it, a die thermometer), the clock manager's port, the stream status
// and the exposure-burst unit on register 73, as the kit's PCIe camera has
// them; the context built by the row's model select; the operation timer
// armed with 5000 ms on the virtual clock.
//
// Sensor types 29 and 30 have no row: a camera of another type takes the
// attributes of a row with that type instead and the select's steps with
// the row's definition and the family's fill (SAL_BuildModelSelect).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX250_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_DefinitionFill.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/burst_unit.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace imx250_test {

// The models of the family's rows by sensor type (1351 shares the select of
// 191).
inline constexpr uint32_t kMonoModels[] = {160, 165, 176, 178, 191, 193, 1324, 1351};
inline constexpr uint32_t kColourModels[] = {159, 164, 175, 177, 190, 192, 1320};
inline constexpr uint32_t kModel = 160;  // type 19, monochrome
// The row whose definition a type-29 or type-30 camera takes.
inline constexpr uint32_t kRowlessBaseModel = 160;
// The camera register of the sensor port.
inline constexpr uint32_t kSensorPort = 66;

// What a camera departs from its model's standard camera with.
struct Options {
  // 0: the row's own sensor type through the row's select. Another type:
  // the row's attributes with this type and the select's steps.
  uint32_t sensor_type = 0;
  fakehw::SensorChip::Options chip = fakehw::Imx250ChipOptions();
  fakehw::ClockManagerPort::Options clock_port = {};
  fakehw::BurstUnit::Options burst_unit = {};
};

// One write of the camera as the board saw it, in order across both
// register spaces: a sensor register (decoded from the register-66 port
// words) or a camera register (every other register; the port's read words
// are left out).
struct Event {
  bool sensor = false;
  uint32_t address = 0;
  uint32_t value = 0;
  bool operator==(const Event& o) const {
    return sensor == o.sensor && address == o.address && value == o.value;
  }
};
inline Event Sensor(uint32_t address, uint32_t value) { return {true, address, value}; }
inline Event Camera(uint32_t reg, uint32_t value) { return {false, reg, value}; }
inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << (e.sensor ? "sensor 0x" : "camera ") << std::hex << e.address << " := 0x"
            << e.value << std::dec;
}

class Imx250Camera {
 public:
  explicit Imx250Camera(uint32_t model_id = kModel, const Options& options = {})
      : row_(FindCameraDeviceDefinition(model_id)),
        cam_(AttributesFor(row_, options.sensor_type)) {
    EXPECT_NE(row_, nullptr) << model_id;
    cam_.board().AttachClock(&clock_);
    chip_ = fakehw::InstallSensorChip(cam_.board(), sal_common_test::kUnit, options.chip);
    clock_port_ =
        fakehw::InstallClockManagerPort(cam_.board(), sal_common_test::kUnit, options.clock_port);
    fakehw::InstallStreamStatus(cam_.board(), sal_common_test::kUnit);
    burst_ = fakehw::InstallBurstUnit(cam_.board(), sal_common_test::kUnit, options.burst_unit);
    DAL_Context* dal = cam_.dal();
    dal->handlers.DataStreamGetInfo = &cmv_test::TransportIdle;
    dal->handlers.SetActualHeaderSize = &cmv_test::StoreHeaderSize;
    dal->handlers.SetActualImageSize = &cmv_test::StoreImageSize;
    if (row_ != nullptr) {
      if (options.sensor_type == 0) {
        row_->FillSalHandlers(ctx());
      } else {
        SAL_ModelSelectSteps steps{};
        steps.definition_fill = SAL_DefinitionFillForModel(model_id);
        steps.common_fill = &SAL_Common_Fill_Handlers;
        steps.interface_fill = &SAL_PCIe_Common_Fill_Handlers;
        steps.sensor_fill = &SAL_IMX250_Fill_Handlers;
        SAL_BuildModelSelect(ctx(), steps);
      }
    }
    TimeoutTimer_Start(&timer_, 5000);
    ctx()->op_timer = &timer_;
  }
  // A camera of sensor type 29 or 30 (or any other) on the base row.
  static Options OfType(uint32_t sensor_type) {
    Options o;
    o.sensor_type = sensor_type;
    return o;
  }
  ~Imx250Camera() {
    std::free(ctx()->spec_contexts.spec_context1.ptr);
    ctx()->spec_contexts.spec_context1.ptr = nullptr;
    cam_.board().DetachClock();
  }
  Imx250Camera(const Imx250Camera&) = delete;
  Imx250Camera& operator=(const Imx250Camera&) = delete;

  // Forgets what the board and the chip logged so far.
  void ClearLogs() {
    cam_.board().ClearLog();
    chip_->ClearWrites();
  }

  // Every write since the last ClearLogs, both register spaces in order.
  std::vector<Event> Events() {
    std::vector<Event> events;
    for (const fakehw::Board::Write& w : cam_.board().write_log()) {
      if (w.unit != sal_common_test::kUnit) continue;
      if (w.address == kSensorPort) {
        const fakehw::SensorChip::Transfer t = chip_->Decode(w.value);
        if (t.write) events.push_back(Sensor(t.address, t.value));
        continue;
      }
      events.push_back(Camera(w.address, w.value));
    }
    return events;
  }
  // The sensor-register writes since the last ClearLogs, in order.
  std::vector<fakehw::SensorChip::WriteRecord> SensorWrites() const { return chip_->writes(); }
  // The values written to one sensor register, in order.
  std::vector<uint8_t> SensorWritesTo(uint32_t address) const {
    std::vector<uint8_t> values;
    for (const auto& w : chip_->writes()) {
      if (w.address == address) values.push_back(w.value);
    }
    return values;
  }
  // The values written to one camera register, in order.
  std::vector<uint32_t> CameraWritesTo(uint32_t reg) const { return cam_.WritesTo(reg); }

  // The operation timer re-armed for ms.
  void ArmTimer(uint32_t ms) { TimeoutTimer_Start(&timer_, ms); }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::SensorChip& chip() { return *chip_; }
  fakehw::ClockManagerPort& clock_port() { return *clock_port_; }
  fakehw::BurstUnit& burst_unit() { return *burst_; }
  fakehw::VirtualClock& clock() { return clock_; }
  const CameraDeviceDefinition* row() const { return row_; }
  uint32_t Reg(uint32_t address) const { return cam_.Reg(address); }
  void SetReg(uint32_t address, uint32_t value) { cam_.SetReg(address, value); }

 private:
  static sal_common_test::Attributes AttributesFor(const CameraDeviceDefinition* row,
                                                   uint32_t sensor_type) {
    sal_common_test::Attributes a = cmv_test::AttributesOf(row);
    if (sensor_type != 0) a.sensor_type = sensor_type;
    return a;
  }

  fakehw::VirtualClock clock_;
  const CameraDeviceDefinition* row_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<fakehw::SensorChip> chip_;
  std::shared_ptr<fakehw::ClockManagerPort> clock_port_;
  std::shared_ptr<fakehw::BurstUnit> burst_;
  TimeoutTimer timer_{};
};

}  // namespace imx250_test
