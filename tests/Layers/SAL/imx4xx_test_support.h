// Pieces of the IMX4xx base tests: a camera with an IMX411, IMX455, IMX461,
// IMX661 or IMX811 sensor on a kit board, the kit's sensor chip behind the
// register-66 port in the IMX4xx dialect, the SLVS-EC receiver model on
// registers 64 and 80 to 82 (training start bit 1), an operation timer
// armed on a virtual clock, and the handler table as the model selects
// build it: defaults, common, PCIe, IMX common, then the IMX4xx fill.
// No model definition serves these sensors yet: Imx4xxState gives the
// features a plausible starting state that a test adjusts.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace imx4xx_test {

inline constexpr uint32_t kImx411 = SAL_IMX4XX_TYPE_IMX411;
inline constexpr uint32_t kImx455 = SAL_IMX4XX_TYPE_IMX455;
inline constexpr uint32_t kImx461 = SAL_IMX4XX_TYPE_IMX461;
inline constexpr uint32_t kImx661 = SAL_IMX4XX_TYPE_IMX661;
inline constexpr uint32_t kImx811 = SAL_IMX4XX_TYPE_IMX811;

inline constexpr uint32_t kX4G3 = SAL_IMX4XX_INTERFACE_X4G3;
inline constexpr uint32_t kQrl = SAL_IMX4XX_INTERFACE_QRL;
inline constexpr uint32_t kUsbBoard = SAL_IMX4XX_INTERFACE_USB;

// The sensor's mode register: 768 on the IMX811, else 1.
inline uint32_t ModeRegisterOf(uint32_t sensor_type) {
  return sensor_type == kImx811 ? SAL_IMX811_SENSOR_MODE : SAL_IMX4XX_SENSOR_MODE;
}

// The kit chip in the IMX4xx dialect, its mode register preset.
inline fakehw::SensorChip::Options Imx4xxChip(uint32_t sensor_type = kImx455,
                                              uint8_t mode_register = 0) {
  fakehw::SensorChip::Options o;
  o.dialect = fakehw::SensorChip::Dialect::kImx4xx;
  o.registers[ModeRegisterOf(sensor_type)] = mode_register;
  return o;
}

// The receiver model with the IMX4xx boards' training start bit; every
// start locks unless a test says otherwise.
inline fakehw::SlvsEcLink::Options Imx4xxLink() {
  fakehw::SlvsEcLink::Options o;
  o.start_bit = 1;
  return o;
}

struct Options {
  uint32_t sensor_type = kImx455;
  uint32_t interface_type = kX4G3;
  uint8_t mode_register = 0;  // preset of the chip's mode register
  // The chip: the IMX4xx dialect with mode_register unless a test gives
  // its own options (use_chip_options).
  bool use_chip_options = false;
  fakehw::SensorChip::Options chip{};
  bool install_link = true;
  fakehw::SlvsEcLink::Options link = Imx4xxLink();
};

// The option lists of the starting state: every gain selector code up to
// 9 (so that the base's own refusals show), the three shutter modes, both
// binning selectors, the two binning patterns and modes.
inline constexpr uint32_t kGainSelectors[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
inline constexpr uint32_t kShutterModes[] = {0, 1, 2};
inline constexpr uint32_t kBinningSelectors[] = {0, 1};
inline constexpr uint32_t kBinningPatterns[] = {1, 2};
inline constexpr uint32_t kBinningModes[] = {0, 1};
inline constexpr uint32_t kMono8 = 0x01080001;

// An available range feature of unsigned values.
inline void Available(SAL_FeatureRangeU32& f, uint32_t value, uint32_t min, uint32_t max,
                      uint32_t inc) {
  f.value = value;
  f.min = min;
  f.max = max;
  f.inc = inc;
  f.available = 1;
}

// A GetAcquisitionFrameRate slot that answers 0 fps.
inline int32_t AnswerZeroFps(SAL_Context*, float* fps) {
  *fps = 0.0f;
  return GC_ERR_SUCCESS;
}

// An available range feature of float values.
inline void Available(SAL_FeatureRangeF32& f, float value, float min, float max) {
  f.value = value;
  f.min = min;
  f.max = max;
  f.available = 1;
}

// The whole window: the sensor's size, the largest image as the image,
// offsets 0; columns in steps of 16, rows in steps of 2.
inline void FullWindow(SAL_CameraDefinition& d, uint32_t sensor_width, uint32_t sensor_height,
                       uint32_t width_max, uint32_t height_max) {
  Available(d.SensorWidth, sensor_width, 16, sensor_width, 16);
  Available(d.SensorHeight, sensor_height, 2, sensor_height, 2);
  d.WidthMax.value = width_max;
  d.WidthMax.max = width_max;
  d.WidthMax.inc = 16;
  d.HeightMax.value = height_max;
  d.HeightMax.max = height_max;
  d.HeightMax.inc = 2;
  Available(d.Width, width_max, 16, width_max, 16);
  Available(d.Height, height_max, 2, height_max, 2);
  d.OffsetX.value = 0;
  d.OffsetX.inc = 16;
  d.OffsetY.value = 0;
  d.OffsetY.inc = 2;
}

// The sensor binning selector, binning factors 1 (up to max_factor) in
// `pattern`, decimation factors 1.
inline void NoBinning(SAL_CameraDefinition& d, uint32_t max_factor, uint32_t pattern) {
  d.BinningSelector.value = 0;
  d.BinningHorizontal.value = 1;
  d.BinningHorizontal.max = max_factor;
  d.BinningVertical.value = 1;
  d.BinningVertical.max = max_factor;
  d.BinningHorizontalPattern.value = pattern;
  d.BinningVerticalPattern.value = pattern;
  d.DecimationHorizontal.value = 1;
  d.DecimationVertical.value = 1;
}

// Exposure 1000 us (0 to 10 s), gain selector 0 at 0 dB (0 to 36 dB), the
// black level (up to 4095), the test pattern and its generator 0.
inline void ExposureGainBlackLevel(SAL_CameraDefinition& d, uint32_t black_level) {
  Available(d.ExposureTime, 1000.0f, 0.0f, 1.0e7f);
  d.GainSelector.value = 0;
  Available(d.Gain, 0.0f, 0.0f, 36.0f);
  d.SensorBlackLevelOffsetRaw.value = black_level;
  d.SensorBlackLevelOffsetRaw.max = 4095;
  d.SensorBlackLevelOffsetRaw.available = 1;
  d.TestPattern.value = 0;
  d.TestPatternGeneratorSelector.value = 0;
}

// Starting state of the features the base reads: full resolution at 12
// bits (10 to 16 allowed), Mono8, rolling shutter, free run, single ADC, no
// binning or decimation, the sensor's maximum window, a line period of
// 20 us (0 to 400 us), exposure 1000 us (0 to 10 s), gain 0 dB (0 to
// 36 dB), black level 0 to 4095, 8 output lanes (2 to 8).
inline void Imx4xxState(SAL_CameraDefinition& d, uint32_t width_max = 9600,
                        uint32_t height_max = 6422) {
  d.PixelFormat.value = kMono8;
  sal_common_test::MakeEnum(d.GainSelector, kGainSelectors);
  sal_common_test::MakeEnum(d.SensorShutterMode, kShutterModes);
  sal_common_test::MakeEnum(d.BinningSelector, kBinningSelectors);
  sal_common_test::MakeEnum(d.BinningHorizontalPattern, kBinningPatterns);
  sal_common_test::MakeEnum(d.BinningVerticalPattern, kBinningPatterns);
  sal_common_test::MakeEnum(d.BinningHorizontalMode, kBinningModes);
  sal_common_test::MakeEnum(d.BinningVerticalMode, kBinningModes);
  FullWindow(d, width_max, height_max, width_max, height_max);
  Available(d.SensorBitDepth, 12, 10, 16, 1);
  d.SensorShutterMode.value = 1;
  d.AcquisitionTimingMode.value = 0;
  d.AcquisitionFrameRate.value = 10.0f;
  d.AcquisitionFrameRate.min = 0.1f;
  d.AcquisitionFrameRate.max = 1000.0f;
  d.AcquisitionFrameRate.available = 1;
  d.TriggerMode.value = 0;
  d.ParallelADC.value = 0;
  d.ParallelADC.max = 1;
  d.ParallelADC.inc = 1;
  d.ParallelADC.available = 1;
  d.MultipleADC.value = 0;
  NoBinning(d, 3, 2);
  Available(d.SensorLinePeriod, 20.0f, 0.0f, 400.0f);
  ExposureGainBlackLevel(d, 0);
  Available(d.SensorOutputChannelCount, 8, 2, 8, 2);
}

class Imx4xxCamera {
 public:
  explicit Imx4xxCamera(const Options& options = {})
      : cam_(sal_common_test::Attributes{options.sensor_type, 1, options.interface_type}) {
    cam_.board().AttachClock(&clock_);
    chip_ = fakehw::InstallSensorChip(
        cam_.board(), sal_common_test::kUnit,
        options.use_chip_options ? options.chip
                                 : Imx4xxChip(options.sensor_type, options.mode_register));
    if (options.install_link) {
      fakehw::SlvsEcLink::Options link = options.link;
      if (link.chip == nullptr) link.chip = chip_;
      link_ = fakehw::InstallSlvsEcLink(cam_.board(), sal_common_test::kUnit, link);
    }
    cam_.dal()->handlers.SetActualImageSize = &cmv_test::StoreImageSize;
    cam_.dal()->handlers.SetActualHeaderSize = &cmv_test::StoreHeaderSize;

    SAL_Context* c = ctx();
    SAL_PCIe_Common_Fill_Handlers(c);
    SAL_IMX_Common_Fill_Handlers(c);
    SAL_IMX4xx_Fill_Handlers(c);
    Imx4xxState(def());
    if (options.sensor_type == kImx411) Imx4xxState(def(), 14304, 10748);
    if (options.sensor_type == kImx461) Imx4xxState(def(), 11664, 8750);

    TimeoutTimer_Start(&timer_, 5000);
    c->op_timer = &timer_;
  }
  ~Imx4xxCamera() {
    cam_.board().DetachClock();
  }
  Imx4xxCamera(const Imx4xxCamera&) = delete;
  Imx4xxCamera& operator=(const Imx4xxCamera&) = delete;

  // Sensor-register writes since the last ClearLogs, in order.
  std::vector<fakehw::SensorChip::WriteRecord> SensorWrites() const { return chip_->writes(); }
  // Values written to one sensor register, in order.
  std::vector<uint8_t> SensorWritesTo(uint32_t address) const {
    std::vector<uint8_t> values;
    for (const auto& w : chip_->writes()) {
      if (w.address == address) values.push_back(w.value);
    }
    return values;
  }
  // Forgets the sensor and board write logs.
  void ClearLogs() {
    chip_->ClearWrites();
    cam_.board().ClearLog();
  }
  // Camera-register writes (unit 4) to one register, in order.
  std::vector<uint32_t> CameraWritesTo(uint32_t address) const { return cam_.WritesTo(address); }
  uint32_t CameraReg(uint32_t address) const { return cam_.Reg(address); }
  void SetCameraReg(uint32_t address, uint32_t value) { cam_.SetReg(address, value); }
  // Trainings started so far (rising writes of register 64 bit 1).
  int Trainings() const { return link_ != nullptr ? link_->starts() : 0; }

  // The operation timer re-armed for ms.
  void ArmTimer(uint32_t ms) { TimeoutTimer_Start(&timer_, ms); }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::SensorChip& chip() { return *chip_; }
  // Only with install_link.
  fakehw::SlvsEcLink& link() { return *link_; }
  fakehw::VirtualClock& clock() { return clock_; }
  TimeoutTimer& timer() { return timer_; }

 private:
  fakehw::VirtualClock clock_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<fakehw::SensorChip> chip_;
  std::shared_ptr<fakehw::SlvsEcLink> link_;
  TimeoutTimer timer_{};
};

// Keeps the logger at its lowest level while it lives.
using Quiet = cmv_test::Quiet;

}  // namespace imx4xx_test
