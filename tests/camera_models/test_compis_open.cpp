// COMPIS cameras of the kit (models 251 and 1004) opened through the public
// camera API: the product's select and its Initialize on the banked sensor
// chip and the camera's timing generator, with and without sensor
// initialisation, and the opens that a failed SPI path test and a training
// that never locks end. The program reaches the product only through
// libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/camera_models/cmv_open_support.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/log_capture.h"

namespace test_compis_open_test {
namespace {

using cmv_open_test::OpenGlobals;
using cmv_open_test::Writes;
using fakehw::CmvChip;

constexpr uint32_t kModel = 251;
constexpr uint32_t kOtherModel = 1004;
constexpr uint32_t kTgLines = 2048;
constexpr uint64_t kSpiTestWord = 0x123456789ull;
constexpr uint64_t kProgramSpiWord = 0xFFFFFFFFFull;
// The line period's counter at the minimum of 10 bits (2.5 us).
constexpr uint32_t kMinimumLineCount = 300;
// Configuration words at 10 bits: idle, running, running and trained.
constexpr uint32_t kConfigIdle = 4;
constexpr uint32_t kConfigRunning = 5;
constexpr uint32_t kConfigTrained = 21;

// The kit's COMPIS camera of a model; chip: the sensor chip's options
// changed from the kit's default ones.
std::unique_ptr<fakehw::PcieKitCamera> CompisCamera(uint32_t model,
                                                    void (*chip)(CmvChip::Options*)) {
  return cmv_open_test::KitCameraOfModel(model, [chip](const fakehw::PcieModelData& data) {
    fakehw::PcieKitOptions options;
    if (chip != nullptr) {
      options.cmv_chip = fakehw::PcieKitCmvOptions(data);
      chip(&*options.cmv_chip);
    }
    return options;
  });
}

// The kit's camera of a model with the model's supported-parameter rows
// (before the camera, kept until it is gone), presented for the life of the
// object.
template <uint32_t kModelId>
class CompisKit : private cmv_open_test::ModelRows<kModelId>, public cmv_open_test::CmvKit {
 public:
  explicit CompisKit(void (*chip)(CmvChip::Options*) = nullptr)
      : CmvKit(CompisCamera(kModelId, chip)) {}
};

// Register 51 of bank 0, two bytes: the line period's counter.
uint32_t LineCount(CmvChip& chip) { return chip.Reg(51) | (chip.Reg(52) << 8); }

// The open: the table and the training, the line period at its minimum, the
// SPI test word and the program's SPI line over the generator, the program's
// last line in place.
template <uint32_t kModelId>
void ExpectOpenedAndProgrammed() {
  SCOPED_TRACE(kModelId);
  cmv_open_test::OpenCmv<CompisKit<kModelId>> cam(false);
  ASSERT_TRUE(cam.ready());
  CmvChip& chip = cam.chip();
  EXPECT_EQ(chip.trainings(), 1);
  const std::vector<uint32_t> config = chip.config_words();
  ASSERT_GE(config.size(), 3u);
  EXPECT_EQ(config[0], kConfigIdle);
  EXPECT_EQ(config[1], kConfigRunning);
  EXPECT_EQ(config.back(), kConfigTrained);
  EXPECT_EQ(LineCount(chip), kMinimumLineCount);
  EXPECT_EQ(chip.Reg(8), 0u);  // training switch off again
  // The table's bank 0 register 14 fields.
  EXPECT_EQ(chip.Reg(14) | (chip.Reg(15) << 8) | (chip.Reg(16) << 16), 1200u | (300u << 11));
  EXPECT_EQ(chip.spi_transfers(), (std::vector<uint64_t>{kSpiTestWord, kProgramSpiWord}));
  EXPECT_EQ(chip.tg_line(5), (CmvChip::TgLine{0, 5 | 0x8000}));
  EXPECT_EQ(chip.tg_line(2), (CmvChip::TgLine{0xFFFFFFFF, 2 | (0xFu << 11)}));
  EXPECT_EQ(chip.tg_line(6), (CmvChip::TgLine{0x6, 6}));  // cleared
}

TEST(CompisOpen, BothModelsOpenTrainedWithTheGeneratorProgrammed) {
  ExpectOpenedAndProgrammed<kModel>();
  ExpectOpenedAndProgrammed<kOtherModel>();
}

// Without sensor initialisation the generator is still cleared, the SPI
// path tested and the program loaded; no table, no training, no gain.
TEST(CompisOpen, WithInitDisabledProgramsOnlyTheGenerator) {
  cmv_open_test::OpenCmv<CompisKit<kModel>> cam(true);
  ASSERT_TRUE(cam.ready());
  CmvChip& chip = cam.chip();
  EXPECT_EQ(chip.trainings(), 0);
  EXPECT_EQ(chip.config_words(), (std::vector<uint32_t>{kConfigIdle, kConfigRunning}));
  EXPECT_EQ(chip.spi_transfers(), (std::vector<uint64_t>{kSpiTestWord, kProgramSpiWord}));
  const std::vector<CmvChip::TgWrite> lines = chip.tg_writes();
  ASSERT_EQ(lines.size(), kTgLines + 12);
  for (uint32_t i = 0; i < kTgLines; ++i) {
    ASSERT_EQ(lines[i], (CmvChip::TgWrite{i, 0x6, i})) << i;
  }
  // The sensor sees only the bank and index selects of the test's reads.
  EXPECT_EQ(chip.writes(), (Writes{{0, 0}, {1, 0}, {0, 0}, {1, 0}}));
}

// An open that Initialize ends: no handle and KV_NOT_INITIALIZED; answers
// the log at severity 4.
std::string ExpectOpenEnded(CompisKit<kModel>& kit) {
  KVHANDLE h = nullptr;
  int32_t result = 0;
  const std::string log = kvtest::LoggedAt(4, [&] { result = kit.Open(&h); });
  EXPECT_EQ(result, KV_NOT_INITIALIZED);
  EXPECT_EQ(h, nullptr);
  if (h != nullptr) kvCloseDevice(h);
  return log;
}

void FlipSpiBit(CmvChip::Options* options) { options->spi_flip_bit = 0; }
void NeverLock(CmvChip::Options* options) { options->lock_on_training = 0; }

// A flipped bit on the SPI path fails Initialize: the open ends without a
// handle and the program is not loaded.
TEST(CompisOpen, AFailedSpiTestEndsTheOpen) {
  OpenGlobals globals(false);
  CompisKit<kModel> kit(&FlipSpiBit);
  ASSERT_TRUE(kit.ready());
  const std::string log = ExpectOpenEnded(kit);
  EXPECT_NE(log.find("SAL_COMPIS_Initialize ERROR: SPI Modulation Test Failed\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(kit.chip().spi_transfers(), std::vector<uint64_t>{kSpiTestWord ^ 1});
  EXPECT_EQ(kit.chip().tg_writes().size(), kTgLines + 3);
  EXPECT_EQ(kit.chip().trainings(), 1);
}

// Nineteen trainings that never lock: the line period and the trained
// configuration are still written, then the open fails before the SPI test.
TEST(CompisOpen, TrainingThatNeverLocksEndsTheOpenAfterTheLinePeriod) {
  OpenGlobals globals(false);
  CompisKit<kModel> kit(&NeverLock);
  ASSERT_TRUE(kit.ready());
  const std::string log = ExpectOpenEnded(kit);
  EXPECT_NE(log.find("SAL_COMPIS_Initialize ERROR: Sensor training timeout\n"), std::string::npos)
      << log;
  EXPECT_EQ(kit.chip().trainings(), 19);
  EXPECT_EQ(LineCount(kit.chip()), kMinimumLineCount);
  EXPECT_EQ(kit.chip().config_words().back(), kConfigTrained);
  EXPECT_TRUE(kit.chip().spi_transfers().empty());
  EXPECT_EQ(kit.chip().tg_writes().size(), kTgLines);
}

// A window set through the API streams frames of whole lines of the crop
// it programs: a narrower width with an offset gives frames of exactly
// width x height pixels, the crop one line wide, and no request refused.
TEST(CompisOpen, AWindowStreamsFramesOfWholeCroppedLines) {
  cmv_open_test::OpenCmv<CompisKit<kModel>> cam(false);
  ASSERT_TRUE(cam.ready());
  KVHANDLE h = cam.handle();
  using cmv_open_test::SetInt;
  ASSERT_EQ(SetInt(h, "width", 800), KV_OK);
  ASSERT_EQ(SetInt(h, "offsetX", 160), KV_OK);
  constexpr uint32_t kCrop = 42;
  EXPECT_EQ(cam.board().Get(0, kCrop), ((160u + 800u) / 8u << 16) | (160u / 8u));
  fakehw::PcieKitCamera& kit = *cam.kit().camera();

  ASSERT_NO_FATAL_FAILURE(cmv_open_test::ExpectImages(h, 3, 800, 2400));
  const std::vector<uint64_t> frames = kit.frame_bytes();
  ASSERT_GE(frames.size(), 3u);
  const uint64_t frame = kit.camera().frame_shape().bytes;
  for (uint64_t bytes : frames) EXPECT_EQ(bytes, frame);
  // The frame holds the sensor's 2400 lines of the 800-pixel crop at the
  // storage bits of the packing (8 or 16 unpacked, 10 or 12 packed).
  EXPECT_EQ(frame % (800u * 2400u), 0u) << frame;
  EXPECT_TRUE(kit.faults().empty()) << kit.faults().front();
}

}  // namespace
}  // namespace test_compis_open_test
