// The frames of the kit's GMAX3265, GCINE4349 and COMPIS cameras follow
// what the host programmed: the GMAX3265's region slots (with the logic's
// line count agreeing), the GCINE4349 logic's height (register 70 + 1), the
// COMPIS frame size in whole cropped lines within the sensor's rows; each
// through the crop (register 42) and packing (44), ending on a whole word of
// the data path (256 bits on interface type 2, 64 on type 7). They flow
// only while the sensor is powered and started as its host brings it up,
// and a register 45 that disagrees with them is recorded as a fault.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw_kit_tests/kit_pcie_frames_checks.h"

#include "Layers/DAL/DAL_PCIe.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/kit_pcie_frames_gmax.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"

namespace test_kit_pcie_frames_gmax_test {
namespace {

using kit_pcie_frames_checks::CropWord;
using kit_pcie_frames_checks::kCrop;
using kit_pcie_frames_checks::kPacking;
using fakehw::Board;
using fakehw::CmvChip;
using fakehw::GmaxChip;
using fakehw::VirtualClock;
using FrameShape = fakehw::PcieDriverModel::Camera::FrameShape;

constexpr uint32_t kGmax3265 = 858;
constexpr uint32_t kGcine = 1867;
constexpr uint32_t kCompis = 251;

constexpr uint32_t kFrameWords = 45;
constexpr uint32_t kLines = 70;
constexpr uint32_t kPowerStage = 76;
constexpr uint32_t kPowerEnableShift = 27;


// GMAX configuration words (register 81).
constexpr uint32_t kEnable = 1u << 0, kStart = 1u << 1, kTrain = 1u << 2, kTrained = 1u << 3,
                   kRun = 1u << 7, kAlign = 1u << 8;
// The GCINE4349 aligns only with register 70 at 31 (Height 32).
constexpr uint32_t kGcineAlignLines = 31;

void Config(Board& board, uint32_t word) {
  ASSERT_TRUE(board.WriteReg(0, GmaxChip::kConfigWord, word));
}

// The supplies of the power stage switched on (a word without the DAC start
// bit sets only the enable field).
void PowerOn(Board& board, uint32_t enable) {
  ASSERT_TRUE(board.WriteReg(0, kPowerStage, enable << kPowerEnableShift));
}

// A GMAX-family sensor brought up as its host does: started, trained
// (locked), word-aligned, then running (the GMAX3265 with trained set).
void StartGmaxSensor(Board& board, bool gcine) {
  Config(board, kEnable | kStart);
  Config(board, kEnable | kTrain);
  uint32_t status = 0;
  ASSERT_TRUE(board.Read(0, GmaxChip::kStatus, &status));
  ASSERT_EQ(GmaxChip::kLocked, status & GmaxChip::kLocked) << "the run locked";
  Config(board, kEnable | kTrained);
  if (gcine) {
    ASSERT_TRUE(board.WriteReg(0, kLines, kGcineAlignLines));
  }
  Config(board, kEnable | kAlign);
  Config(board, kEnable);
  Config(board, gcine ? kEnable | kRun : kEnable | kTrained | kRun);
}

// CMV configuration words (register 65) of the COMPIS host: a (run) + 2b
// (training) + 4 x mode + 16c (image data on).
constexpr uint32_t kCmvTrainStart = 0x7, kCmvRun = 0x5, kCmvRunWithData = 0x15;

void TrainCompis(Board& board, VirtualClock& clock) {
  ASSERT_TRUE(board.WriteReg(0, CmvChip::kConfig, kCmvTrainStart));
  ASSERT_TRUE(board.WriteReg(0, CmvChip::kConfig, kCmvRun));
  clock.Advance(1);
  uint32_t word = 0;
  ASSERT_TRUE(board.Read(0, CmvChip::kConfig, &word));
  ASSERT_EQ(1u, word & 1u) << "the training run finished";
}

// A timing generator line: the data word into 82, then the control word
// (line address, last-line flag) into 81.
void TgLine(Board& board, uint32_t line, uint32_t data, bool last) {
  ASSERT_TRUE(board.WriteReg(0, CmvChip::kTgData, data));
  ASSERT_TRUE(board.WriteReg(0, CmvChip::kTgControl, line | (last ? CmvChip::kTgLastLine : 0)));
}

// A program of two plain lines, the second the last.
void LoadTgProgram(Board& board) {
  TgLine(board, 0, 0x2, false);
  TgLine(board, 1, 0x6, true);
}

// A camera of the model on a virtual clock, its sensor brought up, ready to
// be given a geometry.
class StartedCamera {
 public:
  explicit StartedCamera(uint32_t model_id) {
    fakehw::PcieModelData data;
    EXPECT_TRUE(fakehw::FindPcieModelData(model_id, &data, nullptr));
    camera_ = std::make_unique<fakehw::PcieKitCamera>(data);
    board().AttachClock(&clock_);
  }
  ~StartedCamera() { board().DetachClock(); }

  void Start() {
    const fakehw::PcieModelData& data = camera_->data();
    if (fakehw::IsPcieCompisModel(data)) {
      TrainCompis(board(), clock_);
      ASSERT_TRUE(board().WriteReg(0, CmvChip::kConfig, kCmvRunWithData));
      LoadTgProgram(board());
      return;
    }
    const bool gcine = fakehw::IsPcieGcineModel(data);
    PowerOn(board(), gcine ? fakehw::kGcinePowerEnable : fakehw::kGmax3265PowerEnable);
    StartGmaxSensor(board(), gcine);
  }
  Board& board() { return camera_->camera().board; }
  VirtualClock& clock() { return clock_; }
  fakehw::PcieKitCamera& kit() { return *camera_; }
  FrameShape shape() { return camera_->camera().frame_shape(); }

 private:
  VirtualClock clock_;
  std::unique_ptr<fakehw::PcieKitCamera> camera_;
};

struct Geometry {
  const char* name;
  uint32_t model_id;
  uint32_t crop_first, crop_end;  // units of 8 pixels
  uint32_t packing;
  std::vector<std::pair<uint32_t, uint32_t>> sensor;  // GMAX sensor register := value
  std::vector<std::pair<uint32_t, uint32_t>> fpga;    // FPGA register := value
  uint64_t bytes;
  const char* fault;  // empty: none
};

// Full-frame COMPIS frame sizes in 8-byte words: 1680 x 2400 at 8 bits,
// and 1000 lines at 10 bits packed.
constexpr uint32_t kCompisFullWords = 1680u * 2400u / 8u;
constexpr uint32_t kCompis1000PackedWords = 1680u * 1000u * 10u / 8u / 8u;

// The byte counts worked out by hand from the lines, the crop's pixels, the
// packing's bits and the data path.
TEST(KitPcieFramesGmax, AFrameFollowsTheSensorWindowTheCropAndThePacking) {
  const Geometry kCases[] = {
      // GMAX3265: region slot heights at 21 + 4k (low, high byte); the
      // logic's count (70) is their sum + 14.
      {"GMAX3265 one region", kGmax3265, 0, 1168, 0, {{21, 0xE8}, {22, 0x03}}, {{kLines, 1014}},
       9344u * 1000u, ""},
      {"GMAX3265 two regions, 12 bits packed", kGmax3265, 0, 512, 9,
       {{21, 100}, {25, 200}}, {{kLines, 314}}, 4096u * 300u * 12u / 8u, ""},
      {"GMAX3265 first and last slot, 16 bits", kGmax3265, 4, 8, 1, {{21, 2}, {81, 1}},
       {{kLines, 17}}, 32u * 3u * 2u, ""},
      // 32 pixels x 3 lines at 8 bits: 96 bytes, up to a whole 32-byte word.
      {"GMAX3265 padded to the path", kGmax3265, 0, 4, 0, {{21, 3}}, {{kLines, 17}}, 96, ""},
      {"GMAX3265 logic count short", kGmax3265, 0, 512, 0, {{21, 100}}, {{kLines, 113}},
       4096u * 100u, "register 70"},
      {"GMAX3265 logic count without the extra lines", kGmax3265, 0, 512, 0, {{21, 100}},
       {{kLines, 100}}, 4096u * 100u, "register 70"},
      {"GMAX3265 no region", kGmax3265, 0, 512, 0, {}, {{kLines, 14}}, 0, "no line"},
      {"GMAX3265 crop ends before its start", kGmax3265, 9, 8, 0, {{21, 100}},
       {{kLines, 114}}, 0, "crop"},
      // GCINE4349: register 70 holds the height - 1.
      {"GCINE4349 12 bits", kGcine, 0, 1024, 2, {}, {{kLines, 999}}, 8192u * 1000u * 2u, ""},
      // Dual ADC: the host doubles the crop; two 16-bit samples a pixel.
      {"GCINE4349 dual ADC", kGcine, 0, 2048, 2, {}, {{kLines, 999}}, 16384u * 1000u * 2u, ""},
      {"GCINE4349 10 bits packed", kGcine, 4, 516, 8, {}, {{kLines, 31}},
       4096u * 32u * 10u / 8u, ""},
      {"GCINE4349 register 70 all ones", kGcine, 0, 1024, 2, {}, {{kLines, 0xFFFFFFFFu}}, 0,
       "no line"},
      {"GCINE4349 packing the logic lacks", kGcine, 0, 1024, 5, {}, {{kLines, 999}}, 0,
       "packing code"},
      // COMPIS: whole lines of the crop in register 45, 2400 at the most.
      {"COMPIS full frame", kCompis, 0, 210, 0, {}, {{kFrameWords, kCompisFullWords}},
       1680u * 2400u, ""},
      {"COMPIS 1000 lines, 10 bits packed", kCompis, 0, 210, 8, {},
       {{kFrameWords, kCompis1000PackedWords}}, 1680u * 1000u * 10u / 8u, ""},
      // A size one word beyond whole lines holds the whole lines only.
      {"COMPIS one word beyond", kCompis, 0, 210, 0, {}, {{kFrameWords, kCompisFullWords + 1}},
       1680u * 2400u, ""},
      // A crop one unit short: the full frame's size is more lines of it
      // than the sensor has.
      {"COMPIS crop one unit short", kCompis, 0, 209, 0, {}, {{kFrameWords, kCompisFullWords}},
       1672u * 2401u, "2400 rows"},
      {"COMPIS less than a line", kCompis, 0, 210, 0, {}, {{kFrameWords, 200}}, 0, "no line"},
      {"COMPIS crop ends at its start", kCompis, 8, 8, 0, {}, {{kFrameWords, kCompisFullWords}},
       0, "crop"},
  };
  for (const Geometry& c : kCases) {
    SCOPED_TRACE(c.name);
    StartedCamera camera(c.model_id);
    ASSERT_TRUE(camera.kit().camera().frame_shape);
    camera.Start();
    Board& board = camera.board();
    ASSERT_TRUE(board.WriteReg(0, kCrop, CropWord(c.crop_first, c.crop_end)));
    ASSERT_TRUE(board.WriteReg(0, kPacking, c.packing));
    for (const auto& [address, value] : c.sensor) camera.kit().gmax_chip()->SetReg(address, value);
    for (const auto& [address, value] : c.fpga) ASSERT_TRUE(board.WriteReg(0, address, value));
    const FrameShape shape = camera.shape();
    ASSERT_TRUE(shape.sending);
    if (*c.fault == '\0') {
      EXPECT_EQ(c.bytes, shape.bytes) << shape.made_of;
      EXPECT_EQ("", shape.fault);
    } else {
      EXPECT_NE(std::string::npos, shape.fault.find(c.fault)) << shape.fault;
      if (c.bytes != 0) {
        EXPECT_EQ(c.bytes, shape.bytes) << shape.made_of;
      }
    }
  }
}

// No frame before the sensor is powered and started as its host brings it
// up, nor once it is held in reset or powered down.
TEST(KitPcieFramesGmax, NoGmaxFrameBeforeTheSensorIsPoweredAndRuns) {
  for (const bool gcine : {false, true}) {
    SCOPED_TRACE(gcine ? "GCINE4349" : "GMAX3265");
    StartedCamera camera(gcine ? kGcine : kGmax3265);
    Board& board = camera.board();
    const uint32_t all = gcine ? fakehw::kGcinePowerEnable : fakehw::kGmax3265PowerEnable;
    EXPECT_FALSE(camera.shape().sending) << "as presented";
    // Started, trained and running on a supply that is off (on the
    // GCINE4349: with its last stage still off).
    PowerOn(board, all >> 1);
    StartGmaxSensor(board, gcine);
    EXPECT_FALSE(camera.shape().sending) << "powered off";
    PowerOn(board, all);
    EXPECT_TRUE(camera.shape().sending) << "powered, started, locked, aligned, running";
    // Running without ever having started: a fresh reset, then the run word.
    Config(board, 0);
    EXPECT_FALSE(camera.shape().sending) << "held in reset";
    Config(board, gcine ? kEnable | kRun : kEnable | kTrained | kRun);
    EXPECT_FALSE(camera.shape().sending) << "running without a start or training";
    StartGmaxSensor(board, gcine);
    EXPECT_TRUE(camera.shape().sending) << "started again";
    Config(board, kEnable | kStart);
    EXPECT_FALSE(camera.shape().sending) << "started, not running";
    StartGmaxSensor(board, gcine);
    PowerOn(board, 0);
    EXPECT_FALSE(camera.shape().sending) << "powered down";
  }
}

TEST(KitPcieFramesGmax, NoCompisFrameBeforeTheSensorRunsTrainedWithItsProgram) {
  StartedCamera camera(kCompis);
  Board& board = camera.board();
  EXPECT_FALSE(camera.shape().sending) << "as presented";
  ASSERT_TRUE(board.WriteReg(0, CmvChip::kConfig, kCmvRunWithData));
  LoadTgProgram(board);
  EXPECT_FALSE(camera.shape().sending) << "never trained";
  // Trained with its image data on; the generator cleared as the host
  // clears it (no last line).
  TrainCompis(board, camera.clock());
  ASSERT_TRUE(board.WriteReg(0, CmvChip::kConfig, kCmvRunWithData));
  TgLine(board, 1, 0x6, false);
  EXPECT_FALSE(camera.shape().sending) << "no timing program";
  LoadTgProgram(board);
  EXPECT_TRUE(camera.shape().sending) << "trained, data on, program loaded";
  ASSERT_TRUE(board.WriteReg(0, CmvChip::kConfig, kCmvRun));
  EXPECT_FALSE(camera.shape().sending) << "image data off";
}

// One frame of each family taken through the PCIe back end: with register
// 45 as the camera makes the frame, no fault and the frame's bytes; one
// word off, the disagreement is recorded.
TEST(KitPcieFramesGmax, ARegister45ThatDisagreesIsRecordedAsAFault) {
  const struct {
    uint32_t model_id;
    std::vector<std::pair<uint32_t, uint32_t>> fpga;  // FPGA register := value
    uint32_t words;                                  // the frame in 8-byte words
    uint64_t short_frame;  // the frame the camera makes of one word less
  } kCases[] = {
      // 32 pixels x 10 region lines at 8 bits.
      {kGmax3265, {{kCrop, CropWord(0, 4)}, {kPacking, 0}, {kLines, 24}}, 40, 320},
      // 64 pixels x 32 lines at 16 bits.
      {kGcine, {{kCrop, CropWord(0, 8)}, {kPacking, 1}, {kLines, 31}}, 512, 4096},
      // 1680 pixels x 2 lines at 8 bits; one word less holds one line.
      {kCompis, {{kCrop, CropWord(0, 210)}, {kPacking, 0}}, 420, 1680},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.model_id);
    fakehw_kit_tests::KitDalCamera camera(c.model_id);
    ASSERT_TRUE(camera.ready());
    fakehw::PcieKitCamera& kit = camera.kit();
    Board& board = kit.camera().board;
    const fakehw::PcieModelData& data = kit.data();
    if (fakehw::IsPcieCompisModel(data)) {
      TrainCompis(board, camera.clock());
      ASSERT_TRUE(board.WriteReg(0, CmvChip::kConfig, kCmvRunWithData));
      LoadTgProgram(board);
    } else {
      const bool gcine = fakehw::IsPcieGcineModel(data);
      PowerOn(board, gcine ? fakehw::kGcinePowerEnable : fakehw::kGmax3265PowerEnable);
      StartGmaxSensor(board, gcine);
      if (!gcine) kit.gmax_chip()->SetReg(21, 10);
    }
    for (const auto& [address, value] : c.fpga) ASSERT_TRUE(board.WriteReg(0, address, value));
    ASSERT_TRUE(kit.camera().frame_shape().sending);

    DAL_Context* ctx = camera.ctx();
    DS_HANDLE stream = nullptr;
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.DevOpenDataStream(ctx, "Stream0", &stream));
    constexpr size_t kBufferBytes = 4096;
    void* memory = PageAlloc(kBufferBytes);
    ASSERT_NE(nullptr, memory);
    BUFFER_HANDLE buffer = nullptr;
    ASSERT_EQ(GC_ERR_SUCCESS,
              ctx->handlers.AnnounceBuffer(ctx, memory, kBufferBytes, nullptr, &buffer));
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.RegisterEvent(ctx, 1, &event));
    for (const uint32_t words : {c.words, c.words - 1}) {
      ASSERT_TRUE(board.WriteReg(0, kFrameWords, words));
      ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.QueueBuffer(ctx, buffer));
      ASSERT_TRUE(kit.driver().StepDma(0));
      ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.WaitForEvent(ctx, 200));
      uint8_t posted[16] = {};
      size_t size = sizeof(posted);
      ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.EventGetData(ctx, event, posted, &size, 0));
    }
    // Each frame holds what the camera makes; only the second disagreed.
    EXPECT_EQ((std::vector<uint64_t>{uint64_t{c.words} * 8, c.short_frame}), kit.frame_bytes());
    const std::vector<std::string> faults = kit.faults();
    ASSERT_EQ(1u, faults.size());
    EXPECT_NE(std::string::npos,
              faults[0].find("frame size (register 45) of " + std::to_string((c.words - 1) * 8) +
                             " bytes disagrees with the " + std::to_string(c.short_frame) +
                             "-byte frame"))
        << faults[0];
    EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.RevokeBuffer(ctx, buffer, nullptr, nullptr));
    PageFree(memory, kBufferBytes);
  }
}

}  // namespace
}  // namespace test_kit_pcie_frames_gmax_test
