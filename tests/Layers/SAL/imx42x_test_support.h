// Pieces of the IMX42x sensor tests: a camera of one of the eight IMX42x
// model rows on a kit board, with the kit's IMX42x chip behind the
// register-66 mailbox (its type's id and colour bit, standby in register
// 0x200, powering up in standby), the clock manager's port and the stream
// status, as the kit's PCIe camera of the model has them. The context is
// built in the order of the model's select (default fill, the model's
// definition, the common, PCIe and IMX42x fills); the operation timer is
// armed with 5000 ms on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX42x_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace imx42x_test {

// The eight models: sensor type and whether the sensor is monochrome.
struct Model {
  uint32_t model_id;
  uint32_t sensor_type;
  bool mono;
};
inline constexpr Model kModels[] = {
    {1384, 53, true},  {1378, 53, false}, {1411, 54, true},  {1407, 54, false},
    {1419, 55, true},  {1415, 55, false}, {1427, 56, true},  {1423, 56, false},
};
// One model of each type: the monochrome one.
inline constexpr uint32_t kModelType53 = 1384;
inline constexpr uint32_t kModelType54 = 1411;
inline constexpr uint32_t kModelType55 = 1419;
inline constexpr uint32_t kModelType56 = 1427;

inline constexpr uint32_t kStandbyRegister = 0x200;
inline constexpr uint32_t kSensorPort = 66;

// How the camera departs from the model's kit camera.
struct CameraSetup {
  uint32_t model_id = kModelType53;
  // The board reports this sensor type instead of the row's.
  std::optional<uint32_t> sensor_type;
  // The sensor reports this id or colour bit instead of its type's.
  std::optional<uint32_t> chip_id;
  std::optional<bool> monochrome;
  // The sensor port's busy bit never clears.
  bool stuck_sensor_port = false;
  // The clock manager's port.
  fakehw::ClockManagerPort::Options clock_port{};
};

class Imx42xCamera {
 public:
  explicit Imx42xCamera(const CameraSetup& setup = {})
      : data_(DataOf(setup)),
        cam_(sal_common_test::Attributes{data_.sensor_type, data_.digital_lines_type,
                                         data_.interface_type}) {
    fakehw::Board& board = cam_.board();
    board.AttachClock(&clock_);
    DAL_CameraAttributes attrs{};
    attrs.model_id = data_.model_id;
    attrs.sensor_type = data_.sensor_type;
    attrs.digital_lines_type = data_.digital_lines_type;
    attrs.interface_type = data_.interface_type;
    EXPECT_EQ(DAL_SetAttributes(cam_.dal(), &attrs), 1);

    // The chip is the row's sensor whatever the board reports.
    fakehw::PcieModelData chip_data = data_;
    chip_data.sensor_type = row_type_;
    fakehw::SensorChip::Options chip = fakehw::PcieKitImx42xOptions(chip_data);
    if (setup.chip_id.has_value() || setup.monochrome.has_value()) {
      fakehw::SetImx53xIdentity(&chip,
                                setup.chip_id.value_or(fakehw::PcieImx42xChipId(row_type_)),
                                setup.monochrome.value_or(data_.pixel_color_filter == 1));
    }
    chip.stuck_busy = setup.stuck_sensor_port;
    chip_ = fakehw::InstallSensorChip(board, sal_common_test::kUnit, chip);
    clock_port_ = fakehw::InstallClockManagerPort(board, sal_common_test::kUnit, setup.clock_port);
    fakehw::InstallStreamStatus(board, sal_common_test::kUnit);
    DAL_Context* dal = cam_.dal();
    dal->handlers.DataStreamGetInfo = &cmv_test::TransportIdle;
    dal->handlers.SetActualHeaderSize = &cmv_test::StoreHeaderSize;
    dal->handlers.SetActualImageSize = &cmv_test::StoreImageSize;

    SAL_Context* c = ctx();
    SAL_Default_Fill_Handlers(c);
    const SAL_FillFn definition = SAL_DefinitionFillForModel(data_.model_id);
    EXPECT_NE(definition, nullptr) << data_.model_id;
    if (definition != nullptr) definition(c);
    SAL_Common_Fill_Handlers(c);
    SAL_PCIe_Common_Fill_Handlers(c);
    SAL_IMX42x_Fill_Handlers(c);
    TimeoutTimer_Start(&timer_, 5000);
    c->op_timer = &timer_;
  }
  ~Imx42xCamera() {
    std::free(ctx()->spec_contexts.spec_context1.ptr);
    ctx()->spec_contexts.spec_context1.ptr = nullptr;
    cam_.board().DetachClock();
  }
  Imx42xCamera(const Imx42xCamera&) = delete;
  Imx42xCamera& operator=(const Imx42xCamera&) = delete;

  // Forgets what the board and the chip logged so far.
  void ClearLogs() {
    cam_.board().ClearLog();
    chip_->ClearWrites();
  }
  // The sensor-register writes in order, (address, value).
  std::vector<std::pair<uint32_t, uint32_t>> SensorWrites() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& w : chip_->writes()) out.emplace_back(w.address, w.value);
    return out;
  }
  // The values written to one sensor register, in order.
  std::vector<uint32_t> SensorWritesTo(uint32_t address) const {
    std::vector<uint32_t> out;
    for (const auto& w : chip_->writes()) {
      if (w.address == address) out.push_back(w.value);
    }
    return out;
  }
  // The camera-register writes in order, (register, value), without the
  // words of the sensor port.
  std::vector<std::pair<uint32_t, uint32_t>> CameraWrites() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const fakehw::Board::Write& w : cam_.board().write_log()) {
      if (w.unit == sal_common_test::kUnit && w.address != kSensorPort) {
        out.emplace_back(w.address, w.value);
      }
    }
    return out;
  }
  std::vector<uint32_t> CameraWritesTo(uint32_t reg) const { return cam_.WritesTo(reg); }
  uint32_t Reg(uint32_t reg) const { return cam_.Reg(reg); }
  void SetReg(uint32_t reg, uint32_t value) { cam_.SetReg(reg, value); }
  // The sensor leaves standby as a started sensor has.
  void Wake() { chip_->SetReg(kStandbyRegister, 0); }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::SensorChip& chip() { return *chip_; }
  fakehw::ClockManagerPort& clock_port() { return *clock_port_; }
  fakehw::VirtualClock& clock() { return clock_; }
  const fakehw::PcieModelData& data() const { return data_; }

 private:
  fakehw::PcieModelData DataOf(const CameraSetup& setup) {
    fakehw::PcieModelData data;
    std::string why;
    EXPECT_TRUE(fakehw::FindPcieModelData(setup.model_id, &data, &why)) << why;
    row_type_ = data.sensor_type;
    if (setup.sensor_type.has_value()) data.sensor_type = *setup.sensor_type;
    return data;
  }

  uint32_t row_type_ = 0;
  fakehw::PcieModelData data_;
  fakehw::VirtualClock clock_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<fakehw::SensorChip> chip_;
  std::shared_ptr<fakehw::ClockManagerPort> clock_port_;
  TimeoutTimer timer_{};
};

}  // namespace imx42x_test
