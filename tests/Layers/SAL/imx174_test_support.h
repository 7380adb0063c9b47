// Pieces of the IMX174 sensor tests: an IMX174 camera of a model row of the
// device table on a kit board, with the kit's IMX174 chip behind the
// register-66 port (standard dialect, in standby until its power-up program
// ends it), the clock manager's port and the stream status, as the kit's
// PCIe camera has them; the context built by the row's model select; the
// operation timer armed with 5000 ms on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace imx174_test {

// The models with the IMX174 sensor: monochrome 149 and 189, colour 148 and
// 188.
inline constexpr uint32_t kMonoModels[] = {149, 189};
inline constexpr uint32_t kColourModels[] = {148, 188};
inline constexpr uint32_t kModel = 149;
inline constexpr uint32_t kSensorType = 12;

// A camera of a model's row (149 unless named), with the chip's and the
// clock manager port's options given or the kit's defaults; the context is
// the row's select's.
class Imx174ModelCamera {
 public:
  explicit Imx174ModelCamera(uint32_t model_id = kModel,
                             const fakehw::SensorChip::Options& chip = fakehw::Imx174ChipOptions(),
                             const fakehw::ClockManagerPort::Options& clock_port = {})
      : row_(FindCameraDeviceDefinition(model_id)),
        cam_(cmv_test::AttributesOf(row_, kSensorType)) {
    EXPECT_NE(row_, nullptr) << model_id;
    cam_.board().AttachClock(&clock_);
    chip_ = fakehw::InstallSensorChip(cam_.board(), sal_common_test::kUnit, chip);
    clock_port_ = fakehw::InstallClockManagerPort(cam_.board(), sal_common_test::kUnit, clock_port);
    fakehw::InstallStreamStatus(cam_.board(), sal_common_test::kUnit);
    DAL_Context* dal = cam_.dal();
    dal->handlers.DataStreamGetInfo = &cmv_test::TransportIdle;
    dal->handlers.SetActualHeaderSize = &cmv_test::StoreHeaderSize;
    dal->handlers.SetActualImageSize = &cmv_test::StoreImageSize;
    if (row_ != nullptr) row_->FillSalHandlers(ctx());
    TimeoutTimer_Start(&timer_, 5000);
    ctx()->op_timer = &timer_;
  }
  ~Imx174ModelCamera() {
    std::free(ctx()->spec_contexts.spec_context1.ptr);
    ctx()->spec_contexts.spec_context1.ptr = nullptr;
    cam_.board().DetachClock();
  }
  Imx174ModelCamera(const Imx174ModelCamera&) = delete;
  Imx174ModelCamera& operator=(const Imx174ModelCamera&) = delete;

  // Forgets what the board and the chip logged so far.
  void ClearLogs() {
    cam_.board().ClearLog();
    chip_->ClearWrites();
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::SensorChip& chip() { return *chip_; }
  fakehw::ClockManagerPort& clock_port() { return *clock_port_; }
  fakehw::VirtualClock& clock() { return clock_; }
  uint32_t Reg(uint32_t address) const { return cam_.Reg(address); }

 private:
  fakehw::VirtualClock clock_;
  const CameraDeviceDefinition* row_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<fakehw::SensorChip> chip_;
  std::shared_ptr<fakehw::ClockManagerPort> clock_port_;
  TimeoutTimer timer_{};
};

}  // namespace imx174_test
