// The frames of the kit's X4G3 IMX53x cameras follow what the host
// programmed: the lines of the sensor's enabled regions, the logic's crop
// (register 42) less what its depadding (register 104) drops, the packing
// (register 44), ending on a whole word of the 256-bit data path; they flow
// only while the sensor operates on a trained link with its interface
// running and its data taken. The IMX4xx cameras' frames hold the rows the
// sensor sends (its mode's masked rows and its window) as the board's
// logic keeps them (QRL: all; X4G3: the cropper's, binned by the logic),
// while the logic drives the sensor's lines on a trained link. Through the
// public camera API, the frame the product programs is the one the camera
// makes, and a register 45 that disagrees is the camera's fault.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw_kit_tests/kit_pcie_frames_checks.h"

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/support/kvapi_params.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_kit_pcie_frames_sony_test {
namespace {

using kit_pcie_frames_checks::CropWord;
using kit_pcie_frames_checks::kCrop;
using kit_pcie_frames_checks::kPacking;
using fakehw::Board;
using fakehw::SensorChip;
using fakehw::VirtualClock;

// Model 1285: an IMX532 (5328 x 3040, monochrome) on the X4G3 board,
// interface type 8 (a 256-bit data path).
constexpr uint32_t kModel = 1285;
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
    kit_pcie_frames_checks::ExpectShape(shape, c.bytes, c.fault);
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

// IMX4xx: sensor register 1 (mode number, bit-depth code 4 for 12 bits in
// bits 5-7), 8 and 9 (the window); camera registers 71 (line timing), 85,
// 94, 106 and 121 (X4G3 readout, cropper, binning).
constexpr uint32_t kImx4xxMode = 1;
constexpr uint32_t kImx4xxTwelveBits = 0x80;
constexpr uint32_t kImx4xxWindowLow = 8;
constexpr uint32_t kImx4xxWindowHigh = 9;
constexpr uint32_t kImx4xxLinkStart = 1u << 1;
constexpr uint32_t kLineTiming = 71;
constexpr uint32_t kReadoutRows = 85;
constexpr uint32_t kCropper = 94;
constexpr uint32_t kBinModule = 106;
constexpr uint32_t kCropperRows = 121;
constexpr uint32_t kBinModuleWord = 1u << 26;
constexpr uint32_t kBlackLevelWord = 1u << 30;

// What the host programs of an IMX4xx camera's frame.
struct Imx4xxCase {
  const char* name;
  uint32_t model_id;  // 1209: IMX455 on the X4G3 board; 1044: IMX455 on QRL
  uint32_t mode;      // the sensor's mode number
  uint32_t window;    // sensor registers 8 and 9
  uint32_t height;    // X4G3: register 85
  uint32_t skipped;   // X4G3: rows the cropper skips (register 94 bits 20-27)
  uint32_t kept;      // X4G3: register 121
  uint32_t vertical_binning;  // X4G3: the logic's factor (register 106), 1: off
  uint32_t crop_end;  // units of 8 pixels, from 0
  uint64_t bytes;
  const char* fault;  // empty: none
};

// The IMX455 reads 34 masked rows above the window at full resolution (mode
// numbers 0 and 1), 16 binned 2x2 (5); Mono8 on a 256-bit (X4G3) or 64-bit
// (QRL) path.
TEST(KitPcieFramesSony, AnImx4xxFrameHoldsTheSensorsRowsTheLogicKeeps) {
  const Imx4xxCase kCases[] = {
      // Active area: window 6380 + 4, 6418 rows; 38 skipped, 6380 kept.
      {"X4G3 active area", 1209, 0, 6384, 6418, 38, 6380, 1, 1196, 9568ull * 6380, ""},
      // Active and masked: window 6422 - 34, every row kept.
      {"X4G3 whole area", 1209, 0, 6388, 6422, 0, 6422, 1, 1200, 9600ull * 6422, ""},
      {"X4G3 parallel ADC", 1209, 1, 6388, 6422, 0, 6422, 1, 1200, 9600ull * 6422, ""},
      {"X4G3 binned 2x2", 1209, 5, 3192, 3208, 18, 3190, 1, 598, 4784ull * 3190, ""},
      // The logic bins two kept rows into one line.
      {"X4G3 logic binning", 1209, 0, 6384, 6418, 38, 6380, 2, 598, 4784ull * 3190, ""},
      {"QRL whole area", 1044, 0, 6388, 6422, 0, 0, 1, 1200, 9600ull * 6422, ""},
      {"QRL binned 2x2", 1044, 5, 3194, 3210, 0, 0, 1, 600, 4800ull * 3210, ""},
      // What makes no frame.
      {"X4G3 readout height not the rows", 1209, 0, 6384, 6417, 38, 6380, 1, 1196, 0,
       "readout height (register 85) of 6417 rows is not the 6418"},
      {"X4G3 cropper past the rows", 1209, 0, 6384, 6418, 38, 6381, 1, 1196, 0,
       "keeps 6381 (register 121) of the 6418 rows"},
      {"X4G3 binning factor 0", 1209, 0, 6384, 6418, 38, 6380, 0, 1196, 0, "factor of 0"},
      {"mode the sensor lacks", 1044, 2, 6388, 6422, 0, 0, 1, 1200, 0,
       "names no readout mode: mode 2"},
  };
  for (const Imx4xxCase& c : kCases) {
    SCOPED_TRACE(c.name);
    fakehw::PcieModelData data;
    ASSERT_TRUE(fakehw::FindPcieModelData(c.model_id, &data, nullptr));
    VirtualClock clock;
    fakehw::PcieKitCamera camera(data);
    Board& board = camera.camera().board;
    board.AttachClock(&clock);
    SensorChip* chip = camera.sensor_chip();
    ASSERT_NE(nullptr, chip);
    ASSERT_TRUE(camera.camera().frame_shape);
    chip->SetReg(kImx4xxMode, kImx4xxTwelveBits | c.mode);
    chip->SetReg(kImx4xxWindowLow, c.window & 0xFFu);
    chip->SetReg(kImx4xxWindowHigh, c.window >> 8);
    if (c.model_id != 1044) {
      ASSERT_TRUE(board.WriteReg(0, kReadoutRows, c.height));
      ASSERT_TRUE(board.WriteReg(0, kCropper, 0xB0000000u | (c.skipped << 20)));
      ASSERT_TRUE(board.WriteReg(0, kCropperRows, c.kept));
      const uint32_t factor = c.vertical_binning;
      ASSERT_TRUE(board.WriteReg(0, kBinModule, kBlackLevelWord | 0xFFF0u));
      ASSERT_TRUE(board.WriteReg(
          0, kBinModule, kBinModuleWord | (factor != 1 ? 1u : 0u) | (1u << 1) | (factor << 5)));
    }
    ASSERT_TRUE(board.WriteReg(0, kCrop, CropWord(0, c.crop_end)));
    ASSERT_TRUE(board.WriteReg(0, kPacking, 0));
    ASSERT_TRUE(board.WriteReg(0, kLineTiming, 4000));
    ASSERT_TRUE(board.WriteReg(0, kInterface, kImx4xxLinkStart | kInterfaceRunning));
    const auto shape = camera.camera().frame_shape();
    EXPECT_TRUE(shape.sending);
    kit_pcie_frames_checks::ExpectShape(shape, c.bytes, c.fault);
    board.DetachClock();
  }
}

// No IMX4xx frame before the link is trained, the sensor's interface
// enabled and its line timing driven, nor once the host stops either.
TEST(KitPcieFramesSony, NoImx4xxFrameBeforeTheLogicDrivesTheSensor) {
  for (uint32_t model_id : {1209u, 1044u}) {
    SCOPED_TRACE(model_id);
    fakehw::PcieModelData data;
    ASSERT_TRUE(fakehw::FindPcieModelData(model_id, &data, nullptr));
    VirtualClock clock;
    fakehw::PcieKitCamera camera(data);
    Board& board = camera.camera().board;
    board.AttachClock(&clock);
    const auto sending = [&camera] { return camera.camera().frame_shape().sending; };
    EXPECT_FALSE(sending()) << "as presented";
    ASSERT_TRUE(board.WriteReg(0, kInterface, kInterfaceRunning));
    ASSERT_TRUE(board.WriteReg(0, kLineTiming, 4000));
    EXPECT_FALSE(sending()) << "line timing driven, link never trained";
    ASSERT_TRUE(board.WriteReg(0, kLineTiming, 0));
    ASSERT_TRUE(board.WriteReg(0, kInterface, kImx4xxLinkStart | kInterfaceRunning));
    EXPECT_FALSE(sending()) << "trained, line timing stopped";
    ASSERT_TRUE(board.WriteReg(0, kLineTiming, 4000));
    EXPECT_TRUE(sending()) << "trained, enabled, lines driven";
    ASSERT_TRUE(board.WriteReg(0, kInterface, kImx4xxLinkStart));
    EXPECT_FALSE(sending()) << "interface disabled";
    board.DetachClock();
  }
}

// Through the public camera API, on an X4G3 IMX53x camera (also with two
// samples a pixel and a depadded line), an X4G3 IMX4xx and a QRL IMX4xx
// camera: the open programs a frame the camera makes as register
// 45 says (no fault over the images); a register 45 one word longer than
// that frame is recorded as the camera's fault.
TEST(KitPcieFramesSony, TheProductsFrameIsTheCamerasAndADisagreeingRegister45IsAFault) {
  kvtest::SetGlobal("auto_bandwidth_calculation", 0);
  kvtest::SetGlobal("cam_simulators_count", 0);
  const struct {
    uint32_t model_id;
    int32_t dual_adc_mode;  // -1: as opened
    int32_t width;          // 0: as opened
    const char* made_of;    // what the camera's frame holds, in part
  } kCameras[] = {
      // 5328 pixels: a crop of 167 words keeping 16 of the last.
      {kModel, -1, 0, "5328 x 256 pixels at 8 bits"},
      // Two samples a pixel: 5320 pixels are 10640 samples, a crop of 333
      // words keeping 16 of the last.
      {kModel, 2, 5320, "10640 x 256 pixels at 8 bits"},
      {1209, -1, 0, "9568 x 256 pixels"},
      {1044, -1, 0, "9600 x 256 pixels"},
  };
  for (const auto& camera : kCameras) {
    const uint32_t model_id = camera.model_id;
    SCOPED_TRACE(model_id);
    std::unique_ptr<fakehw::PcieKitCamera> kit =
        fakehw::PresentPcieKitCamera(model_id, fakehw::PcieShippedFlashFiles());
    ASSERT_NE(nullptr, kit);
    kvtest::WorkingFolder folder(kit->working_files());
    const uint32_t index = kvtest::DeviceIndexOfSerial(kit->serial());
    KVHANDLE handle = nullptr;
    ASSERT_EQ(KV_OK, kvOpenDevice(index, &handle));
    // A window of 256 lines keeps the frames small.
    ASSERT_EQ(KV_OK, kvtest::SetInt(handle, "height", 256));
    int32_t height = 0;
    ASSERT_EQ(KV_OK, kvtest::GetInt(handle, "height", &height));
    ASSERT_EQ(256, height);
    if (camera.dual_adc_mode >= 0) {
      ASSERT_EQ(KV_OK, kvtest::SetInt(handle, "dual_adc_mode", camera.dual_adc_mode));
    }
    if (camera.width != 0) {
      ASSERT_EQ(KV_OK, kvtest::SetInt(handle, "width", camera.width));
    }
    // An image that does not come says what the camera's sensor and logic
    // hold.
    const auto images = [&handle, &kit](int count) {
      for (int i = 0; i < count; ++i) {
        KV_IMG image{};
        image.size = sizeof(KV_IMG);
        const int32_t r = kvGetImage(handle, 20000, &image);
        if (r == KV_OK) continue;
        const auto shape = kit->camera().frame_shape();
        Board& board = kit->camera().board;
        ADD_FAILURE() << "image " << i << ": " << r << "; sensor sending " << shape.sending
                      << " (" << shape.made_of << shape.fault << "), link locked "
                      << kit->slvs_link()->locked() << ", register 64 0x" << std::hex
                      << board.Get(0, kInterface) << ", 71 0x" << board.Get(0, 71) << ", 23 0x"
                      << board.Get(0, 23) << std::dec << ", frames " << kit->frame_bytes().size();
        return;
      }
    };
    ASSERT_EQ(KV_OK, kvStartAcquisition(handle));
    const std::string made_of = kit->camera().frame_shape().made_of;
    EXPECT_NE(std::string::npos, made_of.find(camera.made_of)) << made_of;
    images(2);
    EXPECT_TRUE(kit->faults().empty()) << kit->faults().front();
    // The images the host holds may be frames made before the change: wait
    // for two frames the camera makes after it (the first may have started
    // before), then take images on.
    Board& board = kit->camera().board;
    board.Set(0, kFrameWords, board.Get(0, kFrameWords) + 1);
    const size_t made = kit->frame_bytes().size();
    for (int wait = 0; wait < 1000 && kit->frame_bytes().size() < made + 2; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(made + 2, kit->frame_bytes().size()) << "frames after the change";
    images(2);
    EXPECT_EQ(KV_OK, kvStopAcquisition(handle));
    EXPECT_EQ(KV_OK, kvCloseDevice(handle));
    const std::vector<std::string> faults = kit->faults();
    ASSERT_EQ(1u, faults.size());
    EXPECT_NE(std::string::npos, faults[0].find("frame size (register 45)")) << faults[0];
  }
  kvtest::SetGlobal("auto_bandwidth_calculation", 1);
}

}  // namespace
}  // namespace test_kit_pcie_frames_sony_test
