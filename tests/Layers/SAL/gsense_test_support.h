// Pieces of the GSENSE2020 sensor tests: a GSENSE2020 camera of a model row
// of the device table on a kit board, with the sensor chip behind the
// sensor access interface, the clock manager's port and the stream status
// as the kit's PCIe camera has them; the same built by its select and ready
// for Initialize.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/gsense_chip.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace gsense_test {

// The models with the GSENSE2020 sensor.
inline constexpr uint32_t kModels[] = {200, 199, 928};
inline constexpr uint32_t kModel = 200;
inline constexpr uint32_t kSensorType = 4;
inline constexpr float kClockHz = 600000000.0f;

using Writes = std::vector<fakehw::GsenseChip::RegWrite>;
using Entries = std::vector<fakehw::GsenseChip::TgEntry>;

// The board camera's attributes of a model row; sensor type 4 without one.
inline sal_common_test::Attributes AttributesOf(const CameraDeviceDefinition* row) {
  return cmv_test::AttributesOf(row, kSensorType);
}

// A GSENSE2020 camera of a row of the device table on a kit board. With
// run_select the row's model select builds the context (the handler slots,
// the definition); without it the context has the default and common fills
// only and the test installs what it needs. The definition's clock is 600
// MHz either way when the select leaves it at 0. The operation timer is
// armed with 5000 ms on the virtual clock.
class GsenseModelCamera {
 public:
  explicit GsenseModelCamera(uint32_t model_id = kModel,
                             const fakehw::GsenseChip::Options& chip = {}, bool run_select = false)
      : row_(FindCameraDeviceDefinition(model_id)), cam_(AttributesOf(row_)) {
    cam_.board().AttachClock(&clock_);
    chip_ = fakehw::InstallGsenseChip(cam_.board(), sal_common_test::kUnit, chip);
    clock_port_ = fakehw::InstallClockManagerPort(cam_.board(), sal_common_test::kUnit, {});
    fakehw::InstallStreamStatus(cam_.board(), sal_common_test::kUnit);
    if (run_select && row_ != nullptr) row_->FillSalHandlers(ctx());
    if (def().DeviceClockFrequency.value == 0.0f) def().DeviceClockFrequency.value = kClockHz;
    TimeoutTimer_Start(&timer_, 5000);
    ctx()->op_timer = &timer_;
  }
  GsenseModelCamera(const GsenseModelCamera&) = delete;
  GsenseModelCamera& operator=(const GsenseModelCamera&) = delete;

  // Leaves the operation timer disarmed (as outside a feature access).
  void DisarmTimer() { ctx()->op_timer = nullptr; }

  const CameraDeviceDefinition* row() const { return row_; }
  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  fakehw::GsenseChip& chip() { return *chip_; }
  fakehw::VirtualClock& clock() { return clock_; }
  TimeoutTimer& timer() { return timer_; }
  fakehw::ClockManagerPort& clock_port() { return *clock_port_; }
  // Puts the kit's power stage converter on register 76 (without it 76 is a
  // plain register); its log holds the words of every power stage step.
  fakehw::PowerStageDac& InstallPowerDac() {
    if (power_dac_ == nullptr) {
      power_dac_ = fakehw::InstallPowerStageDac(cam_.board(), sal_common_test::kUnit, {});
    }
    return *power_dac_;
  }

 private:
  fakehw::VirtualClock clock_;
  const CameraDeviceDefinition* row_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<fakehw::GsenseChip> chip_;
  std::shared_ptr<fakehw::ClockManagerPort> clock_port_;
  std::shared_ptr<fakehw::PowerStageDac> power_dac_;
  TimeoutTimer timer_{};
};

// A camera of a model built by its select, ready for Initialize (the
// transport idle, the stream stopped).
class ReadyCamera : public GsenseModelCamera {
 public:
  explicit ReadyCamera(uint32_t model = kModel, const fakehw::GsenseChip::Options& chip = {})
      : GsenseModelCamera(model, chip, true) {
    DAL_Context* dal = cam().dal();
    dal->handlers.DataStreamGetInfo = &cmv_test::TransportIdle;
    dal->handlers.SetActualHeaderSize = &cmv_test::StoreHeaderSize;
    dal->handlers.SetActualImageSize = &cmv_test::StoreImageSize;
    cam().SetReg(SAL_REG_STREAM_CONTROL, 1);  // stream stopped
  }
  ~ReadyCamera() {
    std::free(ctx()->spec_contexts.spec_context1.ptr);
    ctx()->spec_contexts.spec_context1.ptr = nullptr;
  }
  ReadyCamera(const ReadyCamera&) = delete;
  ReadyCamera& operator=(const ReadyCamera&) = delete;

  // Initialize, then the chip's and the board's logs cleared.
  int32_t Open() {
    cmv_test::Quiet quiet;
    const int32_t r = ctx()->handlers.Initialize(ctx());
    chip().ClearLog();
    cam().board().ClearLog();
    return r;
  }

  uint32_t Reg(uint32_t address) { return cam().Reg(address); }
  SAL_Handlers& slots() { return ctx()->handlers; }
};

}  // namespace gsense_test
