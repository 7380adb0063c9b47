// The frames of the kit's X4G3 IMX53x cameras follow what the host
// programmed: the lines of the sensor's enabled regions, the logic's crop
// (register 42) less what its depadding (register 104) drops, the packing
// (register 44), ending on a whole word of the 256-bit data path; they flow
// only while the sensor operates on a trained link with its interface
// running and its data taken. Through the public camera API, the frame the
// product programs is the one the camera makes, and a register 45 that
// disagrees is the camera's fault.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_kit_pcie_frames_sony_test {
namespace {

using fakehw::Board;
using fakehw::SensorChip;
using fakehw::VirtualClock;

// Model 1285: an IMX532 (5328 x 3040, monochrome) on the X4G3 board,
// interface type 8 (a 256-bit data path).
constexpr uint32_t kModel = 1285;
constexpr uint32_t kCrop = 42;
constexpr uint32_t kPacking = 44;
constexpr uint32_t kFrameWords = 45;
constexpr uint32_t kDepadding = 104;
constexpr uint32_t kInterface = 64;
constexpr uint32_t kInterfaceRunning = 0x1;
constexpr uint32_t kTrainingStart = 1u << 13;
constexpr uint32_t kDataControl = 65;
constexpr uint32_t kDataTaken = 0x1;
constexpr uint32_t kStandby = 0x200;
// Region slot k: height low 0x326 + 8k, high 0x327 + 8k; enable bits 1, 3,
// 5, 7 of 0x304 for slots 0-3.
constexpr uint32_t kRegionHeightLow = 0x326;
constexpr uint32_t kRegionHeightHigh = 0x327;
constexpr uint32_t kRegionEnable = 0x304;

uint32_t CropWord(uint32_t first, uint32_t end) { return (end << 16) | first; }

// The three depadding words as the host writes them: the kept pixels of the
// last word, the words a line, then on or off.
void Depad(Board& board, uint32_t on, uint32_t pixels, uint32_t words) {
  ASSERT_TRUE(board.WriteReg(0, kDepadding, 0x1010000u | pixels));
  ASSERT_TRUE(board.WriteReg(0, kDepadding, 0x1020000u | words));
  ASSERT_TRUE(board.WriteReg(0, kDepadding, 0x1000000u | on));
}

// The sensor's region slots: each enabled slot's height.
void Regions(SensorChip& chip, const std::vector<uint32_t>& heights) {
  uint32_t enable = 0;
  for (uint32_t k = 0; k < heights.size(); ++k) {
    chip.SetReg(kRegionHeightLow + 8 * k, heights[k] & 0xFFu);
    chip.SetReg(kRegionHeightHigh + 8 * k, heights[k] >> 8);
    enable |= 1u << (2 * k + 1);
  }
  chip.SetReg(kRegionEnable, enable);
}

// The sensor operating on a link the host trained, its interface running
// and its data taken.
void Operate(Board& board, SensorChip& chip) {
  chip.SetReg(kStandby, 0);
  ASSERT_TRUE(board.WriteReg(0, kInterface, kTrainingStart | kInterfaceRunning));
  ASSERT_TRUE(board.WriteReg(0, kInterface, kInterfaceRunning));
  ASSERT_TRUE(board.WriteReg(0, kDataControl, kDataTaken));
}

struct Case {
  const char* name;
  std::vector<uint32_t> heights;  // enabled region slots
  uint32_t crop_first, crop_end;  // units of 8 pixels
  uint32_t depad_on, depad_pixels, depad_words;
  uint32_t packing;
  uint64_t bytes;
  const char* fault;  // empty: none
};

// The byte counts worked out by hand: pixels a line (the crop less the last
// word's padding while depadding is on) x lines x bits, in whole 32-byte
// words.
TEST(KitPcieFramesSony, AnImx53xX4G3FrameFollowsRegionsCropDepaddingAndPacking) {
  const Case kCases[] = {
      // The whole 5328-pixel line: a crop of 167 words (5344 pixels), the
      // last keeping 16.
      {"full IMX532 Mono8", {3040}, 0, 668, 1, 16, 167, 0, 5328ull * 3040, ""},
      // 1000 pixels at offset 64: a crop of 32 words, the last keeping 8;
      // two regions of 100 and 50 lines; 150000 bytes end on 4688 words.
      {"1000 x 150 Mono8", {100, 50}, 8, 136, 1, 8, 32, 0, 150016, ""},
      {"1000 x 150 12 bits packed", {100, 50}, 8, 136, 1, 8, 32, 9, 225024, ""},
      {"1000 x 150 16 bits", {100, 50}, 8, 136, 1, 8, 32, 1, 300000, ""},
      // Depadding off: the crop whole.
      {"depadding off", {100, 50}, 8, 136, 0, 8, 32, 0, 1024ull * 150, ""},
      // Two samples a pixel: 1000 pixels as 2000 samples, a crop of 63 words
      // (2016 samples) keeping 16 of the last.
      {"1000 pixels of two samples", {150}, 16, 268, 1, 16, 63, 0, 300000, ""},
      // What makes no line.
      {"words not the crop's", {150}, 8, 136, 1, 8, 31, 0, 0, "are not the crop's 1024 pixels"},
      {"a whole word kept", {150}, 8, 136, 1, 32, 32, 0, 0, "keeps 32 pixels"},
      {"nothing kept", {150}, 8, 136, 1, 0, 32, 0, 0, "keeps 0 pixels"},
      {"no region enabled", {}, 8, 136, 1, 8, 32, 0, 0, "no line"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fakehw::PcieModelData data;
    ASSERT_TRUE(fakehw::FindPcieModelData(kModel, &data, nullptr));
    VirtualClock clock;
    fakehw::PcieKitCamera camera(data);
    Board& board = camera.camera().board;
    board.AttachClock(&clock);
    SensorChip* chip = camera.sensor_chip();
    ASSERT_NE(nullptr, chip);
    ASSERT_TRUE(camera.camera().frame_shape);
    Regions(*chip, c.heights);
    ASSERT_TRUE(board.WriteReg(0, kCrop, CropWord(c.crop_first, c.crop_end)));
    ASSERT_TRUE(board.WriteReg(0, kPacking, c.packing));
    Depad(board, c.depad_on, c.depad_pixels, c.depad_words);
    Operate(board, *chip);
    const auto shape = camera.camera().frame_shape();
    EXPECT_TRUE(shape.sending);
    if (*c.fault == '\0') {
      EXPECT_EQ(c.bytes, shape.bytes) << shape.made_of;
      EXPECT_EQ("", shape.fault);
    } else {
      EXPECT_NE(std::string::npos, shape.fault.find(c.fault)) << shape.fault;
    }
    board.DetachClock();
  }
}

// No frame before the sensor operates on a trained link with its interface
// running and its data taken, nor while the host reprograms it or after it
// goes back to standby.
TEST(KitPcieFramesSony, NoImx53xX4G3FrameBeforeTheSensorIsStartedOrAfterItStops) {
  fakehw::PcieModelData data;
  ASSERT_TRUE(fakehw::FindPcieModelData(kModel, &data, nullptr));
  VirtualClock clock;
  fakehw::PcieKitCamera camera(data);
  Board& board = camera.camera().board;
  board.AttachClock(&clock);
  SensorChip* chip = camera.sensor_chip();
  ASSERT_NE(nullptr, chip);
  Regions(*chip, {3040});
  ASSERT_TRUE(board.WriteReg(0, kCrop, CropWord(0, 668)));
  const auto sending = [&camera] { return camera.camera().frame_shape().sending; };
  EXPECT_FALSE(sending()) << "as presented (in standby)";
  ASSERT_TRUE(board.WriteReg(0, kInterface, kInterfaceRunning));
  ASSERT_TRUE(board.WriteReg(0, kDataControl, kDataTaken));
  EXPECT_FALSE(sending()) << "interface and data on, sensor in standby";
  chip->SetReg(kStandby, 0);
  EXPECT_FALSE(sending()) << "link never trained";
  ASSERT_TRUE(board.WriteReg(0, kInterface, kTrainingStart | kInterfaceRunning));
  ASSERT_TRUE(board.WriteReg(0, kInterface, kInterfaceRunning));
  EXPECT_TRUE(sending()) << "operating, trained, data taken";
  ASSERT_TRUE(board.WriteReg(0, kDataControl, 0));
  EXPECT_FALSE(sending()) << "data held while the host reprograms";
  ASSERT_TRUE(board.WriteReg(0, kDataControl, kDataTaken));
  EXPECT_TRUE(sending());
  ASSERT_TRUE(board.WriteReg(0, kInterface, 0));
  EXPECT_FALSE(sending()) << "interface stopped";
  ASSERT_TRUE(board.WriteReg(0, kInterface, kInterfaceRunning));
  chip->SetReg(kStandby, 1);
  EXPECT_FALSE(sending()) << "back in standby";
  board.DetachClock();
}

// Through the public camera API: the open programs a frame the camera makes
// as register 45 says (no fault over the images); a register 45 one word
// longer than that frame is recorded as the camera's fault.
TEST(KitPcieFramesSony, TheProductsFrameIsTheCamerasAndADisagreeingRegister45IsAFault) {
  kvtest::SetGlobal("auto_bandwidth_calculation", 0);
  kvtest::SetGlobal("cam_simulators_count", 0);
  std::unique_ptr<fakehw::PcieKitCamera> kit =
      fakehw::PresentPcieKitCamera(kModel, fakehw::PcieShippedFlashFiles());
  ASSERT_NE(nullptr, kit);
  kvtest::WorkingFolder folder(kit->working_files());
  const uint32_t index = kvtest::DeviceIndexOfSerial(kit->serial());
  KVHANDLE handle = nullptr;
  ASSERT_EQ(KV_OK, kvOpenDevice(index, &handle));
  const auto images = [&handle](int count) {
    for (int i = 0; i < count; ++i) {
      KV_IMG image{};
      image.size = sizeof(KV_IMG);
      ASSERT_EQ(KV_OK, kvGetImage(handle, 20000, &image)) << "image " << i;
    }
  };
  ASSERT_EQ(KV_OK, kvStartAcquisition(handle));
  images(2);
  EXPECT_TRUE(kit->faults().empty()) << kit->faults().front();
  Board& board = kit->camera().board;
  board.Set(0, kFrameWords, board.Get(0, kFrameWords) + 1);
  images(2);
  EXPECT_EQ(KV_OK, kvStopAcquisition(handle));
  EXPECT_EQ(KV_OK, kvCloseDevice(handle));
  kvtest::SetGlobal("auto_bandwidth_calculation", 1);
  const std::vector<std::string> faults = kit->faults();
  ASSERT_EQ(1u, faults.size());
  EXPECT_NE(std::string::npos, faults[0].find("frame size (register 45)")) << faults[0];
}

}  // namespace
}  // namespace test_kit_pcie_frames_sony_test
