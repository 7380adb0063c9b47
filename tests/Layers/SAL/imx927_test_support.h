// Pieces of the IMX927 sensor-file tests: an IMX927 camera (sensor type
// 74) on a kit board of a chosen interface type (8 and 9 the PCIe boards,
// 6 the USB board) carrying the kit's IMX927 board parts
// (InstallImx927BoardParts): the sensor behind the register-66 port in the
// standard dialect of the IMX common mailbox (standby register 0x0200 bit
// 0, starting in standby, identity 0x9087 with the filter bit of a mono
// model), the SLVS-EC receiver on registers 64 and 80 to 82 (training
// start bit 13; a start locks only while the sensor operates), the
// power-sequence controller (84), the power stage (76) and the supply
// monitors; an operation timer armed on a virtual clock; and the handler
// table as the model selects build it: defaults, common, PCIe, then
// SAL_IMX927_Fill_Handlers (which starts with the IMX common fill).
//
// Imx927State gives the features the state of an opened camera: the
// active area of 10240 x 10240 at 12 bits (8, 10, 12), mono, no binning or
// decimation, 8 lanes, free run, the line period at its 12-bit minimum of
// 190 counts of A0, exposure 1000 us, multi-slope off, link variant 0
// (interface 9: variant 2), the binning and decimation table installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Handlers.h"
#include "Layers/SAL/B/SAL_IMX927_Internal.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/imx4xx_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/imx927_board.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace imx927_test {

inline constexpr uint32_t kImx927 = SAL_IMX927_SENSOR_TYPE;  // 74
inline constexpr uint32_t kUsbBoard = 6;
inline constexpr uint32_t kPcieBoard = 8;
inline constexpr uint32_t kPcieBoard2 = 9;  // link variant 2

// The active area and the 12-bit line period minimum (190 counts of A0).
inline constexpr uint32_t kActive = 10240;
inline const float kLinePeriod12 = static_cast<float>(190 * SAL_IMX927_A0);

// The board kind of an interface type.
inline fakehw::Imx927Board BoardOf(uint32_t interface_type) {
  return interface_type == kUsbBoard ? fakehw::Imx927Board::kUsb : fakehw::Imx927Board::kPcie;
}

// The kit's sensor with the identity of a mono model (filter bit 1) or of
// a colour model.
inline fakehw::SensorChip::Options Imx927Chip(bool filter_bit = true) {
  fakehw::SensorChip::Options o =
      fakehw::Imx927DefaultBoardOptions(fakehw::Imx927Board::kPcie).chip;
  fakehw::SetImx927Identity(&o, fakehw::kImx927Id, filter_bit);
  return o;
}

// The kit's receiver: training start bit 13, the first start locking
// while the sensor operates.
inline fakehw::SlvsEcLink::Options Imx927Link() {
  return fakehw::Imx927DefaultBoardOptions(fakehw::Imx927Board::kPcie).link;
}

struct Options {
  uint32_t interface_type = kPcieBoard;
  fakehw::SensorChip::Options chip = Imx927Chip();
  fakehw::SlvsEcLink::Options link = Imx927Link();
  // Further changes of the board's options (power parts, failures).
  std::function<void(fakehw::Imx927BoardOptions&)> adjust;
};

using imx4xx_test::Available;

inline constexpr uint32_t kBinningSelectors[] = {0, 1};
inline constexpr uint32_t kPatterns[] = {1, 2};
inline constexpr uint32_t kImageAreas[] = {0, 1};
inline constexpr uint32_t kTestPatterns[] = {0, 3};
inline constexpr uint32_t kMultiSlopeModes[] = {0, 1};
inline constexpr uint32_t kMono8 = 0x01080001;

// The opened camera's state (see the file comment).
inline void Imx927State(SAL_Context* ctx, uint32_t variant = SAL_IMX927_VARIANT_0) {
  SAL_CameraDefinition& d = ctx->definition;
  sal_common_test::MakeEnum(d.BinningSelector, kBinningSelectors);
  sal_common_test::MakeEnum(d.BinningHorizontalPattern, kPatterns);
  sal_common_test::MakeEnum(d.BinningVerticalPattern, kPatterns);
  sal_common_test::MakeEnum(d.DecimationHorizontalPattern, kPatterns);
  sal_common_test::MakeEnum(d.DecimationVerticalPattern, kPatterns);
  sal_common_test::MakeEnum(d.ImageArea, kImageAreas);
  sal_common_test::MakeEnum(d.TestPattern, kTestPatterns);
  sal_common_test::MakeEnum(d.MultiSlopeMode, kMultiSlopeModes);
  d.PixelFormat.value = kMono8;
  d.PixelColorFilter.value = 1;
  d.ImageArea.value = 0;
  Available(d.SensorWidth, kActive, 32, kActive, 32);
  Available(d.SensorHeight, kActive, 32, kActive, 32);
  Available(d.WidthMax, kActive, kActive, kActive, 32);
  Available(d.HeightMax, kActive, kActive, kActive, 32);
  Available(d.Width, kActive, 256, kActive, 32);
  Available(d.Height, kActive, 64, kActive, 32);
  Available(d.OffsetX, 0, 0, 0, 32);
  Available(d.OffsetY, 0, 0, 0, 32);
  Available(d.SensorBitDepth, 12, 8, 12, 2);
  d.BinningSelector.value = 0;
  Available(d.BinningHorizontal, 1, 1, 2, 1);
  Available(d.BinningVertical, 1, 1, 2, 1);
  Available(d.DecimationHorizontal, 1, 1, 2, 1);
  Available(d.DecimationVertical, 1, 1, 2, 1);
  d.BinningHorizontalPattern.value = 1;
  d.BinningVerticalPattern.value = 1;
  d.DecimationHorizontalPattern.value = 1;
  d.DecimationVerticalPattern.value = 1;
  Available(d.SensorOutputChannelCount, SAL_IMX927_LANES, SAL_IMX927_LANES, SAL_IMX927_LANES, 1);
  Available(d.SensorLinePeriod, kLinePeriod12, kLinePeriod12,
            static_cast<float>(32752 * SAL_IMX927_A0));
  Available(d.ExposureTime, 1000.0f, 0.0f, 1.0e7f);
  d.AcquisitionTimingMode.value = 0;
  d.AcquisitionFrameRate.value = 10.0f;
  d.AcquisitionFrameRate.min = 0.1f;
  d.AcquisitionFrameRate.max = 1000.0f;
  d.AcquisitionFrameRate.available = 1;
  d.TriggerMode.value = 0;
  d.GainSelector.value = 0;
  Available(d.Gain, 0.0f, 0.0f, 48.0f);
  Available(d.SensorBlackLevelOffsetRaw, 32, 0, 4095, 1);
  d.TestPattern.value = 0;
  d.TestPatternGeneratorSelector.value = 0;
  d.MultiSlopeMode.value = 0;
  Available(d.MultiSlopeKneePointCount, 2, 2, 2, 1);
  Available(d.MultiSlopeKneePointSelector, 1, 1, 2, 1);
  d.RegionSelector.value = 0;
  ctx->sensor_interface_variant = variant;
  ctx->sensor_operating_mode = SAL_IMX927_MODE_FREE_RUN;
  ctx->slvs_ec_line_length = 10272;
  ctx->sensor_mode_table = SAL_IMX927_BinDec;
  ctx->sensor_mode_count = SAL_IMX927_BIN_DEC_ROWS;
  ctx->fpga_binning_horizontal = 1;
  ctx->fpga_binning_vertical = 1;
}

class Imx927Camera {
 public:
  explicit Imx927Camera(const Options& options = {})
      : cam_(sal_common_test::Attributes{kImx927, 1, options.interface_type}) {
    cam_.board().AttachClock(&clock_);
    const fakehw::Imx927Board kind = BoardOf(options.interface_type);
    fakehw::Imx927BoardOptions board_options = fakehw::Imx927DefaultBoardOptions(kind);
    board_options.chip = options.chip;
    board_options.link = options.link;
    if (options.adjust) options.adjust(board_options);
    parts_ = fakehw::InstallImx927BoardParts(cam_.board(), sal_common_test::kUnit, kind,
                                             board_options);
    cam_.dal()->handlers.SetActualImageSize = &cmv_test::StoreImageSize;
    cam_.dal()->handlers.SetActualHeaderSize = &cmv_test::StoreHeaderSize;

    SAL_Context* c = ctx();
    SAL_PCIe_Common_Fill_Handlers(c);
    SAL_IMX927_Fill_Handlers(c);
    Imx927State(c, options.interface_type == kPcieBoard2 ? SAL_IMX927_VARIANT_2
                                                         : SAL_IMX927_VARIANT_0);
    TimeoutTimer_Start(&timer_, 5000);
    c->op_timer = &timer_;
    ClearLogs();
  }
  ~Imx927Camera() { cam_.board().DetachClock(); }
  Imx927Camera(const Imx927Camera&) = delete;
  Imx927Camera& operator=(const Imx927Camera&) = delete;

  // Sensor-register writes since the last ClearLogs as (address, value),
  // in order.
  std::vector<std::pair<uint32_t, uint32_t>> SensorWrites() const {
    return parts_.chip->WrittenPairs();
  }
  // Values written to one sensor register, in order.
  std::vector<uint32_t> SensorWritesTo(uint32_t address) const {
    return parts_.chip->ValuesWrittenTo(address);
  }
  // The last value written to a sensor register since ClearLogs; -1 when
  // none was.
  int64_t LastSensorWrite(uint32_t address) const {
    const std::vector<uint32_t> values = SensorWritesTo(address);
    return values.empty() ? -1 : static_cast<int64_t>(values.back());
  }
  uint32_t SensorReg(uint32_t address) const { return parts_.chip->Reg(address); }
  void SetSensorReg(uint32_t address, uint8_t value) { parts_.chip->SetReg(address, value); }
  // Camera-register writes (unit 4) to one register, in order.
  std::vector<uint32_t> CameraWritesTo(uint32_t address) const { return cam_.WritesTo(address); }
  uint32_t CameraReg(uint32_t address) const { return cam_.Reg(address); }
  void SetCameraReg(uint32_t address, uint32_t value) { cam_.SetReg(address, value); }
  // Every camera-register write since the last ClearLogs.
  size_t CameraWriteCount() const { return cam_.WriteCount(); }
  // Forgets the sensor and board write logs.
  void ClearLogs() {
    parts_.chip->ClearWrites();
    cam_.board().ClearLog();
  }
  // Trainings started so far.
  int Trainings() const { return parts_.link->starts(); }
  // The operation timer re-armed for ms.
  void ArmTimer(uint32_t ms) { TimeoutTimer_Start(&timer_, ms); }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::SensorChip& chip() { return *parts_.chip; }
  fakehw::SlvsEcLink& link() { return *parts_.link; }
  fakehw::LensPowerController& power_controller() { return *parts_.power_controller; }
  fakehw::PowerStageDac& power_stage() { return *parts_.power_stage; }
  const fakehw::Imx927BoardParts& parts() const { return parts_; }
  fakehw::VirtualClock& clock() { return clock_; }
  TimeoutTimer& timer() { return timer_; }

 private:
  fakehw::VirtualClock clock_;
  sal_common_test::BoardCamera cam_;
  fakehw::Imx927BoardParts parts_;
  TimeoutTimer timer_{};
};

// The rows of a register program group in a column, as (address, value),
// in table order.
inline std::vector<std::pair<uint32_t, uint32_t>> ProgramRows(uint32_t group, uint32_t column) {
  const SAL_KitProgram* p = SAL_IMX927_Program();
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t row = 0; row < p->row_count; ++row) {
    if (p->rows[row].key != group) continue;
    out.emplace_back(p->rows[row].address, SAL_Kit_ProgramWord(p, row, column));
  }
  return out;
}

// Keeps the logger at its lowest level while it lives.
using Quiet = cmv_test::Quiet;

}  // namespace imx927_test
