// Pieces of the IMX661 sensor-file tests: an IMX661 camera on the X4G3
// board (sensor type 69, interface type 8) on a kit board, with the kit's
// sensor chip behind the register-66 port in the IMX4xx dialect (standby
// register 0x0100 bit 0), the SLVS-EC receiver model on registers 64 and 80
// to 82 (training start bit 13), an operation timer armed on a virtual
// clock, and the handler table as the model selects build it: defaults,
// common, PCIe, then the IMX661 fill. Imx661State gives the features the
// state of an opened camera in the full-resolution mode at 12 bits; the
// chip starts in that mode (mode code 0 with the 12-bit offsets A and B of
// the full-resolution mode).
//
// No power hardware is installed: the tests of the bring-up add the kit's
// power-sequence controller, power stage and supply monitors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/imx4xx_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace imx661_test {

inline constexpr uint32_t kImx661 = 69;
inline constexpr uint32_t kX4G3 = 8;

// Sensor registers the tests look at.
inline constexpr uint32_t kSensorStandby = 0x0100;
inline constexpr uint32_t kSensorMode = 0x0107;
inline constexpr uint32_t kSensorFlip = 0x0108;
inline constexpr uint32_t kSensorOffsetA = 0x0113;
inline constexpr uint32_t kSensorOffsetB = 0x0114;
// The full-resolution mode at 12 bits as the sensor reports it: mode code
// 0 (the bit-depth bits 5-7 set), offsets A and B.
inline constexpr uint8_t kFullMode12Bits = 0x20;
inline constexpr uint8_t kFullModeA12Bits = 0x28;
inline constexpr uint8_t kFullModeB12Bits = 0x64;

// Pixel formats of the two layouts (mono, 10, 12 and 14 bits unpacked):
// 0x37 the full-resolution mode, 0x3A the binned and decimated modes.
inline constexpr uint32_t kFull10 = 0x8037000A;
inline constexpr uint32_t kFull12 = 0x8037000C;
inline constexpr uint32_t kFull14 = 0x8037000E;
inline constexpr uint32_t kReduced10 = 0x803A000A;
inline constexpr uint32_t kReduced12 = 0x803A000C;
inline constexpr uint32_t kReduced14 = 0x803A000E;

// The chip: IMX4xx dialect, standby at 0x0100 bit 0, running (not in
// standby) in the full-resolution mode at 12 bits.
inline fakehw::SensorChip::Options Imx661Chip() {
  fakehw::SensorChip::Options o;
  o.dialect = fakehw::SensorChip::Dialect::kImx4xx;
  o.standby_address = kSensorStandby;
  o.standby_mask = 0x01;
  o.registers[kSensorMode] = kFullMode12Bits;
  o.registers[kSensorOffsetA] = kFullModeA12Bits;
  o.registers[kSensorOffsetB] = kFullModeB12Bits;
  return o;
}

// The receiver with the training start bit of the IMX661 board; every start
// locks unless a test says otherwise.
inline fakehw::SlvsEcLink::Options Imx661Link() {
  fakehw::SlvsEcLink::Options o;
  o.start_bit = 13;
  return o;
}

struct Options {
  fakehw::SensorChip::Options chip = Imx661Chip();
  bool install_link = true;
  fakehw::SlvsEcLink::Options link = Imx661Link();
};

using imx4xx_test::Available;

// Option lists of the starting state: every gain selector up to 9 (so that
// the file's own refusals show), both binning selectors, patterns, modes and
// image areas, the six pixel formats of the two layouts, the two test
// patterns of the sensor's generator.
inline constexpr uint32_t kGainSelectors[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
inline constexpr uint32_t kBinningSelectors[] = {0, 1};
inline constexpr uint32_t kPatterns[] = {1, 2};
inline constexpr uint32_t kBinningModes[] = {0, 1};
inline constexpr uint32_t kImageAreas[] = {0, 1};
inline constexpr uint32_t kPixelFormats[] = {kFull10,    kFull12,    kFull14,
                                             kReduced10, kReduced12, kReduced14};
inline constexpr uint32_t kTestPatterns[] = {0, 3};

// The full-resolution mode with the active pixels (13408 x 9528) at 12
// bits (10 to 14 allowed), mono, no binning or decimation, both FPGA
// binning factors 1, line period 11.52 us (the mode's minimum at 12 bits;
// up to 873.6 us), exposure 1000 us (up to 10 s), gain 0 dB (0 to 36 dB),
// black level 255 (0 to 4095), 2 output lanes.
inline void Imx661State(SAL_Context* ctx) {
  SAL_CameraDefinition& d = ctx->definition;
  sal_common_test::MakeEnum(d.GainSelector, kGainSelectors);
  sal_common_test::MakeEnum(d.BinningSelector, kBinningSelectors);
  sal_common_test::MakeEnum(d.BinningHorizontalPattern, kPatterns);
  sal_common_test::MakeEnum(d.BinningVerticalPattern, kPatterns);
  sal_common_test::MakeEnum(d.DecimationHorizontalPattern, kPatterns);
  sal_common_test::MakeEnum(d.DecimationVerticalPattern, kPatterns);
  sal_common_test::MakeEnum(d.BinningHorizontalMode, kBinningModes);
  sal_common_test::MakeEnum(d.BinningVerticalMode, kBinningModes);
  sal_common_test::MakeEnum(d.ImageArea, kImageAreas);
  sal_common_test::MakeEnum(d.PixelFormat, kPixelFormats);
  sal_common_test::MakeEnum(d.TestPattern, kTestPatterns);
  d.PixelFormat.value = kFull12;
  d.ImageArea.value = 0;
  imx4xx_test::FullWindow(d, 13952, 9688, 13408, 9528);
  Available(d.SensorBitDepth, 12, 10, 14, 2);
  imx4xx_test::NoBinning(d, 2, 1);
  d.BinningHorizontalMode.value = 1;
  d.BinningVerticalMode.value = 1;
  d.DecimationHorizontalPattern.value = 1;
  d.DecimationVerticalPattern.value = 1;
  Available(d.SensorLinePeriod, 864 * 0.013333334f, 864 * 0.013333334f, 873.6f);
  imx4xx_test::ExposureGainBlackLevel(d, 255);
  d.ReverseX.value = 0;
  d.ReverseX.available = 1;
  d.ReverseY.value = 0;
  d.ReverseY.available = 1;
  Available(d.SensorOutputChannelCount, 2, 2, 2, 1);
  ctx->fpga_binning_horizontal = 1;
  ctx->fpga_binning_vertical = 1;
}

// The IMX4xx base's kit camera with the IMX661 chip and link, its handler
// table rebuilt as the IMX661 selects build it (no IMX common or IMX4xx
// fill) and the IMX661 starting state.
class Imx661Camera : public imx4xx_test::Imx4xxCamera {
 public:
  explicit Imx661Camera(const Options& options = {}) : Imx4xxCamera(BaseOptions(options)) {
    SAL_Context* c = ctx();
    c->handlers = SAL_Handlers{};
    SAL_Default_Fill_Handlers(c);
    SAL_Common_Fill_Handlers(c);
    SAL_PCIe_Common_Fill_Handlers(c);
    SAL_IMX661_Fill_Handlers(c);
    Imx661State(c);
  }

  // Every camera-register write (unit 4) since the last ClearLogs.
  size_t CameraWriteCount() { return cam().WriteCount(); }

 private:
  static imx4xx_test::Options BaseOptions(const Options& options) {
    imx4xx_test::Options o;
    o.sensor_type = kImx661;
    o.interface_type = kX4G3;
    o.use_chip_options = true;
    o.chip = options.chip;
    o.install_link = options.install_link;
    o.link = options.link;
    return o;
  }
};

// Keeps the logger at its lowest level while it lives.
using Quiet = cmv_test::Quiet;

}  // namespace imx661_test
