// The frames of the kit's PCIe IMX811 and IMX927 cameras follow what the
// host programmed: the image height the logic takes (IMX811: register 69 in
// sensor lines, joined by the logic's vertical binning of register 106;
// IMX927: register 121), the crop (register 42, units of 8 pixels) and the
// packing (register 44), ending on a whole word of the data path; they flow
// only while the sensor is powered, started, out of standby and its link
// locked; and a frame size in register 45 that disagrees is recorded.
#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw_kit_tests/kit_pcie_frames_checks.h"

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/pcie_host_buffer.h"

namespace test_kit_pcie_frames_imx8_test {
namespace {

using kit_pcie_frames_checks::CropWord;
using kit_pcie_frames_checks::kCrop;
using kit_pcie_frames_checks::kPacking;
using fakehw::Board;
using fakehw::LensPowerController;
using fakehw::PcieKitCamera;
using fakehw::PcieModelData;

constexpr uint32_t kFrameWords = 45;
constexpr uint32_t kInterface = 64;
constexpr uint32_t kImx811Height = 69;
constexpr uint32_t kBinModule = 106;
constexpr uint32_t kImx927Height = 121;
// Register 64 words of the IMX811 sensor board: 0x2000 stopped, bit 0 the
// sensor start, bit 1 the training start.
constexpr uint32_t kImx811Stopped = 0x2000;
constexpr uint32_t kImx811Started = 0x2001;
constexpr uint32_t kImx811Training = 0x2003;
constexpr uint32_t kImx811StandbyRegister = 0x00F0;
constexpr uint8_t kImx811X4G3Rails = 0x6F;
// Register 64 words of the IMX927 board: 0x4000 disabled, 0x801 enabled
// (bit 0 the sensor-started flag), bit 13 the training start.
constexpr uint32_t kImx927Disabled = 0x4000;
constexpr uint32_t kImx927Enabled = 0x801;
constexpr uint32_t kImx927Training = 0x2801;
constexpr uint32_t kImx927StandbyRegister = 0x0200;
constexpr uint8_t kImx927Standby = 0x61;
constexpr uint8_t kImx927Operating = 0x60;
constexpr uint8_t kImx927Rails = 0x05;
// The bin module word: bit 26, binning on (bit 0), horizontal factor in
// bits 1-4, vertical in bits 5-8.
uint32_t BinModule(uint32_t horizontal, uint32_t vertical) {
  return (1u << 26) | 1u | (horizontal << 1) | (vertical << 5);
}
// A black-level word of register 106: bit 30, the level in 16-bit units.
constexpr uint32_t kBlackLevelWord = (1u << 30) | 0x1000u;

PcieModelData ModelData(uint32_t model_id) {
  PcieModelData data;
  EXPECT_TRUE(fakehw::FindPcieModelData(model_id, &data, nullptr)) << model_id;
  return data;
}

void Rails(LensPowerController& controller, uint8_t outputs) {
  controller.SetPort(LensPowerController::kDirectionPort, 0);
  controller.SetPort(LensPowerController::kOutputPort, outputs);
}

// Brings the camera's sensor up as the host's enable does: supplies on,
// sensor started, out of standby, link trained.
void BringUp(PcieKitCamera& camera) {
  Board& board = camera.camera().board;
  if (const fakehw::Imx811BoardParts* parts = camera.imx811()) {
    Rails(*parts->power_controller, kImx811X4G3Rails);
    ASSERT_TRUE(board.WriteReg(0, kInterface, kImx811Stopped));
    ASSERT_TRUE(board.WriteReg(0, kInterface, kImx811Started));
    parts->chip->SetReg(kImx811StandbyRegister, 0);
    ASSERT_TRUE(board.WriteReg(0, kInterface, kImx811Training));
    ASSERT_TRUE(parts->link->locked());
  } else if (const fakehw::Imx927BoardParts* p = camera.imx927()) {
    Rails(*p->power_controller, kImx927Rails);
    ASSERT_TRUE(board.WriteReg(0, kInterface, kImx927Enabled));
    p->chip->SetReg(kImx927StandbyRegister, kImx927Operating);
    ASSERT_TRUE(board.WriteReg(0, kInterface, kImx927Training));
    ASSERT_TRUE(p->link->locked());
  } else {
    FAIL() << "neither an IMX811 nor an IMX927 camera";
  }
}

struct GeometryCase {
  const char* name;
  uint32_t model_id;
  uint32_t crop_first, crop_end;  // units of 8 pixels
  uint32_t packing;
  uint32_t height;      // register 69 (IMX811) or 121 (IMX927)
  uint32_t bin_module;  // register 106 (0: never written)
  uint64_t bytes;
  const char* fault;  // empty: none
};

// The frame a camera brought up makes of the programmed geometry; the byte
// counts worked out by hand from the lines, the crop's pixels, the
// packing's bits and the data path (64 bits on the QRL board, interface 7;
// 256 bits on interface types 8 and 9).
TEST(KitPcieFramesImx8, AFrameFollowsTheImageHeightTheCropAndThePacking) {
  const GeometryCase kCases[] = {
      // IMX811 on the X4G3 board (1866): 19200 x 12800 at 12 bits packed.
      {"IMX811 X4G3 whole", 1866, 0, 2400, 9, 12800, 0, 368640000, ""},
      // The logic's vertical binning 2 joins 12800 sensor lines into 6400.
      {"IMX811 X4G3 logic binning", 1866, 0, 1200, 0, 12800, BinModule(2, 2), 61440000, ""},
      // A bin module word with binning off leaves the lines as they are; a
      // black-level word (bit 30) after the bin module word changes nothing.
      {"IMX811 X4G3 binning off", 1866, 0, 1, 0, 100, (1u << 26) | (2u << 5), 800, ""},
      {"IMX811 X4G3 black level after", 1866, 0, 1, 0, 128, BinModule(1, 4), 256, ""},
      // 8 x 3 pixels at 8 bits: 24 bytes end on a whole 32-byte word.
      {"IMX811 X4G3 padded", 1866, 1, 2, 0, 3, 0, 32, ""},
      // IMX811 on the QRL board (1799): 19776 x 13120 at 16 bits; 8 x 3 at
      // 8 bits ends on a whole 8-byte word.
      {"IMX811 QRL whole", 1799, 0, 2472, 1, 13120, 0, 518922240, ""},
      {"IMX811 QRL padded", 1799, 1, 2, 0, 3, 0, 24, ""},
      // IMX927 (2005, interface 8; 2028, interface 9): register 121 carries
      // the cropper's bits above the height.
      {"IMX927 whole", 2005, 0, 1280, 9, 0x200000 | 10240, 0, 157286400, ""},
      {"IMX927 fast link", 2028, 0, 640, 0, 0x200000 | 5120, 0, 26214400, ""},
      // 16 x 7 pixels at 10 bits: 140 bytes end on a whole 32-byte word.
      {"IMX927 10 bits packed", 2005, 2, 4, 8, 0x200000 | 7, 0, 160, ""},
      // What makes no frame.
      {"IMX811 no line", 1866, 0, 2400, 0, 0, 0, 0, "no line"},
      {"IMX811 crop holds nothing", 1799, 5, 5, 0, 100, 0, 0, "crop"},
      {"IMX927 no line", 2005, 0, 1280, 0, 0x200000, 0, 0, "no line"},
      {"IMX927 packing the logic lacks", 2005, 0, 1280, 5, 0x200000 | 10, 0, 0, "packing code"},
  };
  for (const GeometryCase& c : kCases) {
    SCOPED_TRACE(c.name);
    PcieKitCamera camera(ModelData(c.model_id));
    Board& board = camera.camera().board;
    ASSERT_TRUE(camera.camera().frame_shape);
    BringUp(camera);
    ASSERT_TRUE(board.WriteReg(0, kCrop, CropWord(c.crop_first, c.crop_end)));
    ASSERT_TRUE(board.WriteReg(0, kPacking, c.packing));
    ASSERT_TRUE(
        board.WriteReg(0, camera.imx811() != nullptr ? kImx811Height : kImx927Height, c.height));
    if (c.bin_module != 0) {
      ASSERT_TRUE(board.WriteReg(0, kBinModule, c.bin_module));
      ASSERT_TRUE(board.WriteReg(0, kBinModule, kBlackLevelWord));
    }
    const auto shape = camera.camera().frame_shape();
    ASSERT_TRUE(shape.sending);
    kit_pcie_frames_checks::ExpectShape(shape, c.bytes, c.fault);
  }
}

// One step of the host on a camera, and whether its sensor sends after it.
struct Step {
  const char* what;
  std::function<void(PcieKitCamera&)> apply;
  bool sending;
};

void WriteInterface(PcieKitCamera& camera, uint32_t word) {
  ASSERT_TRUE(camera.camera().board.WriteReg(0, kInterface, word));
}

void RunSteps(PcieKitCamera& camera, const std::vector<Step>& steps) {
  ASSERT_TRUE(camera.camera().frame_shape);
  ASSERT_TRUE(camera.camera().board.WriteReg(0, kCrop, CropWord(0, 16)));
  EXPECT_FALSE(camera.camera().frame_shape().sending) << "as presented";
  for (const Step& step : steps) {
    step.apply(camera);
    EXPECT_EQ(step.sending, camera.camera().frame_shape().sending) << step.what;
  }
}

// The IMX811 sensor sends only once it is powered (on the X4G3 board the
// controller's outputs 0x6F), started, out of standby and its link locked;
// stopping, standby or the supplies going off end it.
TEST(KitPcieFramesImx8, NoImx811FrameBeforeTheSensorIsStarted) {
  const auto chip_standby = [](uint8_t value) {
    return [value](PcieKitCamera& c) { c.imx811()->chip->SetReg(kImx811StandbyRegister, value); };
  };
  const auto rails = [](uint8_t outputs) {
    return [outputs](PcieKitCamera& c) { Rails(*c.imx811()->power_controller, outputs); };
  };
  const auto interface = [](uint32_t word) {
    return [word](PcieKitCamera& c) { WriteInterface(c, word); };
  };
  {
    SCOPED_TRACE("X4G3 board");
    PcieKitCamera camera(ModelData(1866));
    ASSERT_TRUE(camera.imx811()->chip->InStandby()) << "the sensor powers up in standby";
    ASSERT_TRUE(camera.camera().board.WriteReg(0, kImx811Height, 100));
    RunSteps(camera, {
                         {"out of standby only", chip_standby(0), false},
                         {"started, unpowered", interface(kImx811Started), false},
                         {"trained, unpowered", interface(kImx811Training), false},
                         {"supplies but one on", rails(0x2F), false},
                         {"powered, started, trained, operating", rails(kImx811X4G3Rails), true},
                         {"standby", chip_standby(1), false},
                         {"out of standby again", chip_standby(0), true},
                         {"stopped", interface(kImx811Stopped), false},
                         {"started again", interface(kImx811Training), true},
                         {"the training bit cleared keeps the lock", interface(kImx811Started), true},
                         {"supplies off", rails(0), false},
                     });
  }
  {
    SCOPED_TRACE("QRL board: the supplies are the board's own");
    PcieKitCamera camera(ModelData(1799));
    ASSERT_TRUE(camera.camera().board.WriteReg(0, kImx811Height, 100));
    RunSteps(camera, {
                         {"started", interface(kImx811Started), false},
                         {"trained", interface(kImx811Training), false},
                         {"out of standby", chip_standby(0), true},
                     });
  }
  {
    SCOPED_TRACE("a link that never locks");
    const PcieModelData data = ModelData(1866);
    fakehw::PcieKitOptions options;
    options.imx811 = fakehw::PcieKitImx811Options(data);
    options.imx811->link.lock = fakehw::SlvsEcLink::Lock::kNever;
    PcieKitCamera camera(data, {}, options);
    ASSERT_TRUE(camera.camera().board.WriteReg(0, kImx811Height, 100));
    RunSteps(camera, {
                         {"powered", rails(kImx811X4G3Rails), false},
                         {"started", interface(kImx811Started), false},
                         {"out of standby", chip_standby(0), false},
                         {"a training that does not lock", interface(kImx811Training), false},
                     });
  }
}

// The IMX927 sensor sends only while it is powered (outputs 0 and 2),
// enabled (register 64 bit 0), operating and its link locked: it is in
// standby except while an acquisition runs.
TEST(KitPcieFramesImx8, NoImx927FrameBeforeTheSensorIsStarted) {
  const auto chip_standby = [](uint8_t value) {
    return [value](PcieKitCamera& c) { c.imx927()->chip->SetReg(kImx927StandbyRegister, value); };
  };
  const auto rails = [](uint8_t outputs) {
    return [outputs](PcieKitCamera& c) { Rails(*c.imx927()->power_controller, outputs); };
  };
  const auto interface = [](uint32_t word) {
    return [word](PcieKitCamera& c) { WriteInterface(c, word); };
  };
  for (uint32_t model : {2005u, 2028u}) {
    SCOPED_TRACE(model);
    PcieKitCamera camera(ModelData(model));
    ASSERT_TRUE(camera.imx927()->chip->InStandby()) << "the sensor powers up in standby";
    ASSERT_TRUE(camera.camera().board.WriteReg(0, kImx927Height, 0x200000 | 100));
    RunSteps(camera, {
                         {"enabled, unpowered", interface(kImx927Enabled), false},
                         {"one supply", rails(0x04), false},
                         {"powered, in standby", rails(kImx927Rails), false},
                         {"a training in standby does not lock", interface(kImx927Training),
                          false},
                         {"operating, untrained", chip_standby(kImx927Operating), false},
                         {"the training bit cleared", interface(kImx927Enabled), false},
                         {"trained while operating", interface(kImx927Training), true},
                         {"back to standby", chip_standby(kImx927Standby), false},
                         {"woken again", chip_standby(kImx927Operating), true},
                         {"disabled", interface(kImx927Disabled), false},
                     });
  }
}

// Through the driver: a frame size in register 45 that disagrees with the
// frame the camera makes is recorded, naming what the frame follows; one
// that agrees is not.
TEST(KitPcieFramesImx8, ARegister45ThatDisagreesIsRecorded) {
  struct Case {
    uint32_t model_id;
    uint32_t height;
  };
  for (const Case& c : {Case{1866, 3}, Case{1799, 3}, Case{2005, 0x200000 | 3}}) {
    SCOPED_TRACE(c.model_id);
    PcieKitCamera camera(ModelData(c.model_id));
    Board& board = camera.camera().board;
    BringUp(camera);
    ASSERT_TRUE(board.WriteReg(0, kCrop, CropWord(0, 4)));  // 32 pixels
    ASSERT_TRUE(board.WriteReg(0, kPacking, 0));
    ASSERT_TRUE(
        board.WriteReg(0, camera.imx811() != nullptr ? kImx811Height : kImx927Height, c.height));
    const uint64_t bytes = camera.camera().frame_shape().bytes;
    ASSERT_EQ(96u, bytes);
    const int fd = pciehost::Seam()->open(camera.camera().node.c_str(),
                                          O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (uint32_t words : {12u, 13u, 11u}) {
      SCOPED_TRACE(words);
      const size_t before = camera.driver().faults().size();
      ASSERT_EQ(0, pciehost::SetReg(fd, kFrameWords, words));
      pciehost::Buffer buffer;
      pciehost::Build(fd, &buffer, 1);
      pciehost::Queue(fd, buffer, words);
      ASSERT_TRUE(camera.driver().StepDma(0));
      EXPECT_EQ(bytes, camera.driver().dma_records().back().bytes);
      const std::vector<std::string> faults = camera.driver().faults();
      if (words * 8u == bytes) {
        EXPECT_EQ(before, faults.size());
      } else {
        ASSERT_EQ(before + 1, faults.size());
        EXPECT_NE(std::string::npos,
                  faults.back().find("register 45) of " + std::to_string(words * 8u) +
                                     " bytes disagrees with the 96-byte frame"))
            << faults.back();
        EXPECT_NE(std::string::npos, faults.back().find("image height")) << faults.back();
      }
      ASSERT_EQ(0, pciehost::Unlock(fd, &buffer.image));
      ASSERT_EQ(0, pciehost::Unlock(fd, &buffer.header));
      ASSERT_EQ(0, pciehost::Unlock(fd, &buffer.descriptors));
    }
    pciehost::Seam()->close(fd);
  }
}

}  // namespace
}  // namespace test_kit_pcie_frames_imx8_test
