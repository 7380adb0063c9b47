// The frames of the kit's PCIe CMV, GSPRINT45xx, GMAX0505, IMX542-board,
// IMX42x, IMX25x, IMX174, GSENSE2020 and GSENSE2020 BSI cameras follow what
// the host programmed:
// the lines the sensor sends (its window registers), the logic's crop
// (register 42, units of 8 pixels) and packing (register 44), ending on a
// whole word of the logic's data path; and they flow only while the sensor
// runs trained with its image data on (GSPRINT45xx and GMAX0505: started,
// locked, aligned and running; the Sony sensors: out of standby, their
// data taken).
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fake_hw_kit_tests/kit_pcie_frames_checks.h"

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/gsense_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_kit_pcie_frames_test {
namespace {

using kit_pcie_frames_checks::ClockedCamera;
using kit_pcie_frames_checks::CropWord;
using kit_pcie_frames_checks::kCrop;
using kit_pcie_frames_checks::kPacking;
using fakehw::Board;
using fakehw::CmvChip;
using fakehw::GmaxChip;
using fakehw::SensorChip;
using fakehw::VirtualClock;

constexpr uint32_t kConfig = 65;
// Configuration words of register 65: a (run) + 2b (training) + 16c (image
// data on).
constexpr uint32_t kTrainStart = 0x3;
constexpr uint32_t kRun = 0x1;
constexpr uint32_t kRunWithData = 0x11;
constexpr uint32_t kIdle = 0x0;

// A training run as the host pulses it, finished on the board's clock.
void TrainAndStart(Board& board, VirtualClock& clock) {
  ASSERT_TRUE(board.WriteReg(0, kConfig, kTrainStart));
  ASSERT_TRUE(board.WriteReg(0, kConfig, kRun));
  clock.Advance(1);
  uint32_t word = 0;
  ASSERT_TRUE(board.Read(0, kConfig, &word));
  ASSERT_EQ(1u, word & 1u) << "the training run finished";
  ASSERT_TRUE(board.WriteReg(0, kConfig, kRunWithData));
}

struct Case {
  const char* name;
  uint32_t model_id;
  uint32_t crop_first, crop_end;  // units of 8 pixels
  uint32_t packing;
  std::vector<std::pair<uint32_t, uint32_t>> sensor;  // sensor register := value
  uint32_t readout_mode;  // FPGA register 73 (CMV12000)
  uint64_t bytes;
  const char* fault;  // empty: none
};

// The frame a trained, started camera makes of the programmed geometry;
// the byte counts worked out by hand from the sensor's lines, the crop's
// pixels, the packing's bits and the data path (64 bits on interface types
// 1 and 7, 256 on type 2).
TEST(KitPcieFrames, AFrameFollowsTheSensorWindowTheCropAndThePacking) {
  const Case kCases[] = {
      // CMV4000 (194, interface 7): lines in registers 1 and 2.
      {"CMV4000 1152 x 1000 Mono8", 194, 2, 146, 0, {{1, 0xE8}, {2, 0x03}}, 0, 1152000, ""},
      {"CMV4000 10 bits packed", 194, 2, 146, 8, {{1, 0xE8}, {2, 0x03}}, 0, 1440000, ""},
      {"CMV4000 16 bits", 194, 2, 146, 1, {{1, 0xE8}, {2, 0x03}}, 0, 2304000, ""},
      {"CMV4000 12 bits unpacked", 194, 0, 256, 2, {{1, 0x00}, {2, 0x08}}, 0, 8388608, ""},
      // CMV20000 (133, interface 1): lines in registers 26 and 27.
      {"CMV20000 5120 x 512", 133, 0, 640, 2, {{26, 0x00}, {27, 0x02}}, 0, 5242880, ""},
      // CMV12000 (906, interface 2, 256-bit path): register 1; a frame of 24
      // bytes ends on a whole 32-byte word.
      {"CMV12000 8 x 3 padded", 906, 1, 2, 0, {{1, 3}}, 0, 32, ""},
      {"CMV12000 full", 906, 0, 512, 0, {{1, 3072}}, 0, 12582912, ""},
      // In readout mode 4 (binning) two sensor lines make one.
      {"CMV12000 binned", 906, 0, 256, 0, {{1, 2000}}, 4 << 1, 2048000, ""},
      // CMV50000 (198, interface 1): rows in bank 0 registers 32-35, bits
      // 0-12, first row 22 above them; halved with binning (register 25).
      {"CMV50000 7920 x 1000", 198, 0, 990, 0, {{32, 0xE8}, {33, 0xC3}, {34, 0x02}}, 0, 7920000, ""},
      {"CMV50000 binned", 198, 0, 990, 0, {{32, 0xD0}, {33, 0xC7}, {34, 0x02}, {25, 1}}, 0,
       7920000, ""},
      // What makes no frame.
      {"crop ends at its start", 194, 8, 8, 0, {{1, 0xE8}, {2, 0x03}}, 0, 0, "crop"},
      {"crop ends before its start", 194, 9, 8, 0, {{1, 0xE8}, {2, 0x03}}, 0, 0, "crop"},
      {"packing the logic lacks", 194, 0, 256, 5, {{1, 0xE8}, {2, 0x03}}, 0, 0, "packing code"},
      {"no sensor line", 194, 0, 256, 0, {{1, 0}, {2, 0}}, 0, 0, "no line"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClockedCamera camera(c.model_id);
    Board& board = camera.board();
    CmvChip* chip = camera.kit().cmv_chip();
    ASSERT_NE(nullptr, chip);
    ASSERT_TRUE(camera.shaped());
    for (const auto& [address, value] : c.sensor) chip->SetReg(address, value);
    ASSERT_TRUE(board.WriteReg(0, kCrop, CropWord(c.crop_first, c.crop_end)));
    ASSERT_TRUE(board.WriteReg(0, kPacking, c.packing));
    if (c.readout_mode != 0) {
      ASSERT_TRUE(board.WriteReg(0, 73, c.readout_mode));
    }
    TrainAndStart(board, camera.clock());
    const auto shape = camera.shape();
    EXPECT_TRUE(shape.sending);
    kit_pcie_frames_checks::ExpectShape(shape, c.bytes, c.fault);
  }
}

// No frame before the sensor runs trained with its image data on, nor after
// it stops; a training run that never locks starts nothing.
TEST(KitPcieFrames, NoFrameBeforeTheSensorIsStartedOrAfterItStops) {
  ClockedCamera camera(194);
  Board& board = camera.board();
  VirtualClock& clock = camera.clock();
  const auto sending = [&camera] { return camera.shape().sending; };
  EXPECT_FALSE(sending()) << "as presented";
  // Image data on without a training run.
  ASSERT_TRUE(board.WriteReg(0, kConfig, kRunWithData));
  EXPECT_FALSE(sending()) << "never trained";
  // A training run still in progress.
  ASSERT_TRUE(board.WriteReg(0, kConfig, kTrainStart));
  ASSERT_TRUE(board.WriteReg(0, kConfig, kRun));
  ASSERT_TRUE(board.WriteReg(0, kConfig, kRunWithData));
  EXPECT_FALSE(sending()) << "training not finished";
  clock.Advance(1);
  EXPECT_TRUE(sending()) << "trained, running, image data on";
  ASSERT_TRUE(board.WriteReg(0, kConfig, kRun));
  EXPECT_FALSE(sending()) << "image data off";
  ASSERT_TRUE(board.WriteReg(0, kConfig, kIdle));
  EXPECT_FALSE(sending()) << "sensor idle";
  TrainAndStart(board, clock);
  EXPECT_TRUE(sending()) << "started again";
  // A new training pulse: nothing flows until it has locked.
  ASSERT_TRUE(board.WriteReg(0, kConfig, kTrainStart));
  EXPECT_FALSE(sending()) << "training";

  fakehw::PcieKitOptions never;
  never.cmv_chip = fakehw::PcieKitCmvOptions(ClockedCamera::Data(194));
  never.cmv_chip->lock_on_training = 0;
  ClockedCamera unlocked(194, never);
  Board& other = unlocked.board();
  ASSERT_TRUE(other.WriteReg(0, kConfig, kTrainStart));
  ASSERT_TRUE(other.WriteReg(0, kConfig, kRun));
  unlocked.clock().Advance(1);
  ASSERT_TRUE(other.WriteReg(0, kConfig, kRunWithData));
  EXPECT_FALSE(unlocked.shape().sending) << "the run never locked";
}

// GSPRINT45xx configuration words (register 81): enable, start, train,
// trained, run, align 1, binning (bit 13).
constexpr uint32_t kGsEnable = 1u << 0;
constexpr uint32_t kGsStart = 1u << 1;
constexpr uint32_t kGsTrain = 1u << 2;
constexpr uint32_t kGsTrained = 1u << 3;
constexpr uint32_t kGsRun = 1u << 7;
constexpr uint32_t kGsAlign = 1u << 8;
constexpr uint32_t kGsBinning = 1u << 13;
// Sensor registers: logic (1), clock (116), height in units (11).
constexpr uint32_t kGsLogic = 1, kGsClock = 116, kGsHeightUnits = 11;

// A GSPRINT4521 camera (1432, interface 2: a 256-bit path) brought up step
// by step: no frame until its sensor is started, locked, aligned and
// running; then frames of register 11's units of lines (32, 16 binned)
// through the crop and packing.
TEST(KitPcieFrames, AGsprintFrameFollowsItsHeightUnitsOnceTheSensorRuns) {
  ClockedCamera camera(1432);
  Board& board = camera.board();
  GmaxChip* chip = camera.kit().gmax_chip();
  ASSERT_NE(nullptr, chip);
  const auto shape = [&camera] { return camera.shape(); };
  const auto config = [&board](uint32_t word) {
    ASSERT_TRUE(board.WriteReg(0, GmaxChip::kConfigWord, word));
  };
  ASSERT_TRUE(board.WriteReg(0, kCrop, CropWord(0, 512)));  // 4096 pixels
  ASSERT_TRUE(board.WriteReg(0, kPacking, 0));
  chip->SetReg(kGsLogic, 1);
  chip->SetReg(kGsClock, 3);
  chip->SetReg(kGsHeightUnits, 1);  // the alignment frame's height
  EXPECT_FALSE(shape().sending) << "as presented";
  config(kGsEnable | kGsRun);
  EXPECT_FALSE(shape().sending) << "running, never started";
  config(kGsEnable | kGsStart);
  config(kGsEnable | kGsTrain);
  uint32_t status = 0;
  ASSERT_TRUE(board.Read(0, GmaxChip::kStatus, &status));
  ASSERT_EQ(GmaxChip::kLocked, status & GmaxChip::kLocked);
  config(kGsEnable | kGsTrained | kGsRun);
  EXPECT_FALSE(shape().sending) << "locked, not aligned";
  config(kGsEnable | kGsAlign);
  config(kGsEnable);
  EXPECT_FALSE(shape().sending) << "aligned, not running";
  chip->SetReg(kGsHeightUnits, 64);
  config(kGsEnable | kGsTrained | kGsRun);
  ASSERT_TRUE(shape().sending) << "started, locked, aligned, running";
  EXPECT_EQ(4096u * 2048u, shape().bytes) << shape().made_of;
  config(kGsEnable | kGsTrained | kGsRun | kGsBinning);
  EXPECT_EQ(4096u * 1024u, shape().bytes) << shape().made_of;
  config(0);
  EXPECT_FALSE(shape().sending) << "held in reset";
}

// A GMAX0505 camera (706): its frames hold the lines of sensor registers 21
// and 22 (a 16-bit value), once the sensor runs trained.
TEST(KitPcieFrames, AGmax0505FrameFollowsItsHeightRegister) {
  ClockedCamera camera(706);
  Board& board = camera.board();
  GmaxChip* chip = camera.kit().gmax_chip();
  ASSERT_NE(nullptr, chip);
  const auto config = [&board](uint32_t word) {
    ASSERT_TRUE(board.WriteReg(0, GmaxChip::kConfigWord, word));
  };
  ASSERT_TRUE(board.WriteReg(0, kCrop, CropWord(0, 320)));  // 2560 pixels
  ASSERT_TRUE(board.WriteReg(0, kPacking, 8));             // 10 bits packed
  chip->SetReg(21, 0x00);
  chip->SetReg(22, 0x04);  // 1024 lines
  config(kGsEnable | kGsStart);
  config(kGsEnable | kGsTrain);
  uint32_t status = 0;
  ASSERT_TRUE(board.Read(0, GmaxChip::kStatus, &status));
  config(kGsEnable | kGsTrained);
  config(kGsEnable | kGsAlign);
  config(kGsEnable);
  config(kGsEnable | kGsRun);
  EXPECT_FALSE(camera.shape().sending) << "the GMAX runs only trained";
  config(kGsEnable | kGsTrained | kGsRun);
  const auto shape = camera.shape();
  ASSERT_TRUE(shape.sending);
  EXPECT_EQ(2560u * 1024u * 10u / 8u, shape.bytes) << shape.made_of;
}


// Sony sensor registers: standby (0x200 bit 0); the readout regions, slot
// k's height at a low register + 8k (low byte) and the one after it (high 5
// bits), slots 0-3 enabled by bits 1, 3, 5, 7 of an enable register. Camera
// register 64 bit 8: the logic takes the sensor's data.
constexpr uint32_t kImxStandby = 0x200;
constexpr uint32_t kImxSensorControl = 64;
constexpr uint32_t kImxDataOn = 0x100;

struct SonyCase {
  const char* name;
  uint32_t model_id;
  uint32_t height_low;  // slot 0's height, low byte
  uint32_t enable;      // enable bits of slots 0-3
};

// An IMX542-board camera (1774, IMX537), an IMX42x camera (1378, IMX420)
// and an IMX25x camera (191), each on interface 7 (a 64-bit path): no frame
// while the sensor is in standby or the logic does not take its data; then
// frames of the heights of the enabled regions through the crop and
// packing.
TEST(KitPcieFrames, ASonyFrameHoldsItsEnabledRegionsOnceTheSensorOperates) {
  const SonyCase kCases[] = {
      {"IMX5xx", 1774, 0x326, 0x304},
      {"IMX42x", 1378, 0x326, 0x304},
      {"IMX25x", 191, 0x516, 0x500},
  };
  for (const SonyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ClockedCamera camera(c.model_id);
    Board& board = camera.board();
    SensorChip* chip = camera.kit().sensor_chip();
    ASSERT_NE(nullptr, chip);
    ASSERT_TRUE(camera.shaped());
    const auto shape = [&camera] { return camera.shape(); };
    ASSERT_TRUE(board.WriteReg(0, kCrop, CropWord(0, 256)));  // 2048 pixels
    ASSERT_TRUE(board.WriteReg(0, kPacking, 0));             // 8 bits
    chip->SetReg(c.height_low, 0xE8);
    chip->SetReg(c.height_low + 1, 0xE3);  // 1000 lines: bits above the fifth are not the height's
    chip->SetReg(c.enable, 0x02);
    EXPECT_TRUE(chip->InStandby()) << "the sensor powers up in standby";
    ASSERT_TRUE(board.WriteReg(0, kImxSensorControl, kImxDataOn));
    EXPECT_FALSE(shape().sending) << "in standby";
    chip->SetReg(kImxStandby, 0);
    ASSERT_TRUE(board.WriteReg(0, kImxSensorControl, 0));
    EXPECT_FALSE(shape().sending) << "operating, the logic not taking its data";
    ASSERT_TRUE(board.WriteReg(0, kImxSensorControl, kImxDataOn));
    ASSERT_TRUE(shape().sending) << "operating, data on";
    EXPECT_EQ(2048u * 1000u, shape().bytes) << shape().made_of;
    EXPECT_EQ("", shape().fault);
    // A second enabled region adds its lines; a region whose bit is clear
    // adds none.
    chip->SetReg(c.height_low + 8, 24);
    chip->SetReg(c.height_low + 16, 100);
    chip->SetReg(c.enable, 0x02 | 0x08);
    EXPECT_EQ(2048u * 1024u, shape().bytes) << shape().made_of;
    // 10 bits packed.
    ASSERT_TRUE(board.WriteReg(0, kPacking, 8));
    EXPECT_EQ(2048u * 1024u * 10u / 8u, shape().bytes) << shape().made_of;
    // No region enabled: no line.
    chip->SetReg(c.enable, 0);
    EXPECT_NE(std::string::npos, shape().fault.find("no line")) << shape().fault;
    chip->SetReg(kImxStandby, 1);
    EXPECT_FALSE(shape().sending) << "back in standby";
  }
}

// An IMX174 camera (188, interface 7): one window, its height in sensor
// registers 0x307 and 0x308 (high 5 bits); frames only while the sensor
// operates with its interface and receiver on (register 64 bits 0 and 5).
TEST(KitPcieFrames, AnImx174FrameHoldsItsWindowOnceTheSensorOperates) {
  ClockedCamera camera(188);
  Board& board = camera.board();
  SensorChip* chip = camera.kit().sensor_chip();
  ASSERT_NE(nullptr, chip);
  ASSERT_TRUE(camera.shaped());
  const auto shape = [&camera] { return camera.shape(); };
  ASSERT_TRUE(board.WriteReg(0, kCrop, CropWord(0, 242)));  // 1936 pixels
  ASSERT_TRUE(board.WriteReg(0, kPacking, 9));             // 12 bits packed
  chip->SetReg(0x307, 0xC0);
  chip->SetReg(0x308, 0xE4);  // 1216 lines
  constexpr uint32_t kInterface = 0x01, kReceiver = 0x20;
  ASSERT_TRUE(board.WriteReg(0, kImxSensorControl, kInterface | kReceiver));
  EXPECT_FALSE(shape().sending) << "in standby";
  chip->SetReg(kImxStandby, 0);
  ASSERT_TRUE(board.WriteReg(0, kImxSensorControl, kInterface));
  EXPECT_FALSE(shape().sending) << "receiver held in reset";
  ASSERT_TRUE(board.WriteReg(0, kImxSensorControl, kReceiver));
  EXPECT_FALSE(shape().sending) << "interface off";
  ASSERT_TRUE(board.WriteReg(0, kImxSensorControl, kInterface | kReceiver));
  ASSERT_TRUE(shape().sending);
  EXPECT_EQ(1936u * 1216u * 12u / 8u, shape().bytes) << shape().made_of;
  chip->SetReg(0x307, 0x60);
  chip->SetReg(0x308, 0x02);  // 608 lines (vertical decimation)
  EXPECT_EQ(1936u * 608u * 12u / 8u, shape().bytes) << shape().made_of;
}

// A GSENSE2020 camera (200) and a GSENSE2020 BSI camera (843), both on
// interface 1: their frames hold the lines of register 74, only while the
// sensor is enabled (64 bit 0), out of reset (bit 1) and trained (a
// training started with bit 4 has finished; the BSI sensor trains only with
// its register 1 bit 3 set).
TEST(KitPcieFrames, AGsense2020FrameFollowsItsHeightOnceTheSensorIsTrained) {
  for (uint32_t model : {200u, 843u}) {
    SCOPED_TRACE(model);
    ClockedCamera camera(model);
    Board& board = camera.board();
    fakehw::GsenseChip* chip = camera.kit().gsense_chip();
    ASSERT_NE(nullptr, chip);
    ASSERT_TRUE(camera.shaped());
    const auto shape = [&camera] { return camera.shape(); };
    constexpr uint32_t kControl = fakehw::GsenseChip::kControl;
    constexpr uint32_t kEnabled = 0x3;  // enable, reset line high
    ASSERT_TRUE(board.WriteReg(0, kCrop, CropWord(0, 256)));  // 2048 pixels
    ASSERT_TRUE(board.WriteReg(0, kPacking, 9));             // 12 bits packed
    ASSERT_TRUE(board.WriteReg(0, 74, 1000));
    chip->SetReg(fakehw::GsenseChip::kTrainEnableRegister, fakehw::GsenseChip::kTrainEnableBit);
    ASSERT_TRUE(board.WriteReg(0, kControl, kEnabled));
    EXPECT_FALSE(shape().sending) << "never trained";
    ASSERT_TRUE(board.WriteReg(0, kControl, kEnabled | fakehw::GsenseChip::kTrainStart));
    EXPECT_FALSE(shape().sending) << "training";
    camera.clock().Advance(100);
    uint32_t control = 0;
    ASSERT_TRUE(board.Read(0, kControl, &control));
    ASSERT_EQ(fakehw::GsenseChip::kTrainDone, control & fakehw::GsenseChip::kTrainDone);
    ASSERT_TRUE(shape().sending) << "enabled, out of reset, trained";
    EXPECT_EQ(2048u * 1000u * 12u / 8u, shape().bytes) << shape().made_of;
    ASSERT_TRUE(board.WriteReg(0, kControl, 0x1));
    EXPECT_FALSE(shape().sending) << "reset line low";
    ASSERT_TRUE(board.WriteReg(0, kControl, 0x2));
    EXPECT_FALSE(shape().sending) << "disabled";
    ASSERT_TRUE(board.WriteReg(0, kControl, kEnabled));
    EXPECT_TRUE(shape().sending) << "enabled again, the training still holds";
  }
}

}  // namespace
}  // namespace test_kit_pcie_frames_test
