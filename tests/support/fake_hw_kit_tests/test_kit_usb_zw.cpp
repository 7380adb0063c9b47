// The kit's ZW USB cameras as the ZW back end reaches them: the IMX174
// model 1982 keeps its FPGA registers on a board with the sensor chip
// behind register 66, the clock manager and the stream status (the IMX811
// models 2048 and 2049 and the IMX927 models 2040 and 2041 too, with their
// sensor boards: test_kit_imx811.cpp, test_kit_imx927.cpp); without a board
// the personality keeps registers of its own.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_USB.h"
#include "Layers/DAL/DAL_USB_ZW.h"
#include "USB30/UsbBackend.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/fake_hw/zw_personality.h"
#include "tests/support/fake_hw_kit_tests/kit_zw_dal.h"

namespace test_kit_usb_zw_test {
namespace {

using fakehw::SensorChip;
using fakehw::UsbKitCamera;
using fakehw_kit_tests::KitZwDal;
using W = SensorChip::WriteRecord;

constexpr uint32_t kImx174Model = 1982;
constexpr uint32_t kImx811Model = 2048;
constexpr uint32_t kImx927Model = 2040;
constexpr uint32_t kPort = 66;
constexpr uint32_t kBoardUnit = fakehw::ZwPersonality::kBoardUnit;

constexpr uint32_t WriteWord(uint32_t address, uint32_t value) { return address * 256 + value; }
constexpr uint32_t ReadWord(uint32_t address) { return (address | 0x8000u) * 256; }

TEST(KitUsbZw, TheImx174Imx811AndImx927ModelsKeepTheirFpgaRegistersOnABoard) {
  struct Case {
    uint32_t model;
    bool zw;
    bool board;
  };
  // 219: a ZV camera.
  const Case cases[] = {{kImx174Model, true, true},
                        {kImx811Model, true, true},
                        {kImx927Model, true, true},
                        {2041, true, true},
                        {219, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    std::unique_ptr<UsbKitCamera> camera = fakehw::PresentUsbKitCamera(c.model);
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ(c.zw, camera->zw() != nullptr);
    EXPECT_EQ(c.board, camera->board() != nullptr);
    EXPECT_EQ(c.board, camera->sensor_chip() != nullptr);
    EXPECT_EQ(c.board, camera->clock_port() != nullptr);
  }
  EXPECT_EQ(nullptr, fakehw::PresentUsbKitCamera(1)) << "no model group";
}

TEST(KitUsbZw, TheCameraAsTheMatrixPresentsItHoldsTheChip) {
  std::unique_ptr<fakehw::KitCamera> kit = fakehw::PresentUsbCamera(kImx174Model);
  auto* camera = dynamic_cast<UsbKitCamera*>(kit.get());
  ASSERT_NE(nullptr, camera);
  ASSERT_NE(nullptr, camera->sensor_chip());
  EXPECT_TRUE(camera->sensor_chip()->InStandby()) << "the sensor powers up in standby";
}

// A ZW camera presents its sensor's whole image at power-up, in the format
// of its model, in the leader's header words too.
TEST(KitUsbZw, EachModelPresentsItsSensorsPowerUpImage) {
  constexpr uint32_t kMono8 = 0x01080001;
  constexpr uint32_t kBayerRg8 = 0x01080009;
  struct Case {
    uint32_t model;
    uint32_t width, height, pixel_format;
  };
  const Case cases[] = {{kImx174Model, 1936, 1216, kMono8},
                        {kImx927Model, 10240, 10240, kMono8},
                        {2041, 10240, 10240, kBayerRg8},
                        {kImx811Model, 19200, 12800, kBayerRg8},
                        {2049, 19200, 12800, kMono8}};
  using Zw = fakehw::ZwPersonality;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto camera = fakehw::PresentUsbKitCamera(c.model);
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ(c.width, camera->width());
    EXPECT_EQ(c.height, camera->height());
    EXPECT_EQ(c.pixel_format, camera->pixel_format());
    EXPECT_EQ(c.pixel_format, camera->zw()->HeaderWord(Zw::kHeaderWordPixelFormat));
    EXPECT_EQ(c.width, camera->zw()->HeaderWord(Zw::kHeaderWordWidth));
    EXPECT_EQ(c.height, camera->zw()->HeaderWord(Zw::kHeaderWordHeight));
    // Before the host programs a window the frame holds that whole image,
    // a byte a pixel.
    EXPECT_EQ(c.width * c.height, camera->zw()->StreamFrame().payload_size);
  }
}

// The frames go out only while CPU register 21 is 1 and FPGA register 7
// has the serializer, FIFO and formatter enabled.
TEST(KitUsbZw, TheCameraStreamsOnlyWhileTheHostHasTheStreamOn) {
  struct Case {
    uint32_t stream;   // CPU 21
    uint32_t control;  // FPGA 7
    bool streams;
  };
  const Case cases[] = {{1, 0x0F, true},  {1, 0x4E, true},  {0, 0x0F, false}, {2, 0x0F, false},
                        {1, 0x0B, false}, {1, 0x0D, false}, {1, 0x07, false}, {1, 0x01, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stream << "/" << c.control);
    fakehw::ZwPersonality zw;
    zw.Set(1, 21, c.stream);
    zw.Set(kBoardUnit, 7, c.control);
    EXPECT_EQ(c.streams, zw.Streaming());
  }
}

// The frame the camera lays out: its own 128-byte leader and trailer, each
// left out while the host's size for it (112, 114) is 0, the camera
// transfer size (CPU 74) and the header words the host set (36 names the
// word, 37 sets it) over the power-up ones. The payload size the host
// wrote (113) sizes nothing.
TEST(KitUsbZw, TheFrameFollowsTheRegistersTheHostSet) {
  auto camera = fakehw::PresentUsbKitCamera(kImx174Model);
  ASSERT_NE(nullptr, camera);
  KitZwDal dal(*camera);
  ASSERT_TRUE(dal.ready());
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(112, 512));
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(113, 500000));
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(114, 0));
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(36, 8));
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(37, 1024));
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(36, 0x400 + 10));  // word 10: the address's low 10 bits
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(37, 16));
  camera->zw()->Set(1, 74, 65536);
  fakehw::ZwPersonality::Frame frame = camera->zw()->StreamFrame();
  EXPECT_TRUE(frame.leader);
  EXPECT_EQ(128u, frame.leader_size) << "the camera's block, not the host's 512";
  EXPECT_EQ(1936u * 1216u, frame.payload_size) << "the sensor's window, not the host's 113";
  EXPECT_FALSE(frame.trailer) << "a trailer size of 0 leaves the trailer out";
  EXPECT_EQ(65536u, frame.transfer_size);
  EXPECT_EQ((std::map<uint32_t, uint32_t>{{7, 0x01080001}, {8, 1024}, {9, 1216}, {10, 16}}),
            frame.header);

  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(112, 0));
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(114, 1024));
  frame = camera->zw()->StreamFrame();
  EXPECT_FALSE(frame.leader) << "a leader size of 0 leaves the leader out";
  EXPECT_TRUE(frame.trailer);
  EXPECT_EQ(128u, frame.trailer_size) << "the camera's block, not the host's 1024";
}

// The payload is the image of the window the host programs: the FPGA's
// horizontal crop (42: end and start in 8-pixel units) and packing code
// (44), the rows of the sensor's own window registers behind 66 (the
// IMX927's window holds 32 rows more than the image), in whole 64-bit
// words. The payload size the host writes into 113 changes nothing.
TEST(KitUsbZw, ThePayloadFollowsTheSensorWindowTheHostProgrammed) {
  struct Row {
    uint32_t low, high;  // the sensor's window rows, low and high byte
  };
  struct Case {
    const char* what;
    uint32_t model;
    bool imx4xx_port;  // the IMX811's port words
    Row rows;
    uint32_t rows_value;
    uint32_t crop_start, crop_end;  // 8-pixel units
    uint32_t packing;
    uint32_t payload;
  };
  const Case cases[] = {
      // 1024 x 512, 10 bits packed.
      {"IMX174 10p", kImx174Model, false, {0x307, 0x308}, 512, 2, 130, 8, 1024 * 512 * 10 / 8},
      // 16 x 1216: the high byte's bits 8-12 count.
      {"IMX174 mono8", kImx174Model, false, {0x307, 0x308}, 1216, 0, 2, 0, 16 * 1216},
      // 8 x 3 pixels of 9 bits: 216 bits fill four 64-bit words.
      {"IMX174 9p", kImx174Model, false, {0x307, 0x308}, 3, 10, 11, 10, 32},
      // 4096 x 1000, 8 bits.
      {"IMX811", kImx811Model, true, {0x1889, 0x188A}, 1000, 0, 512, 0, 4096 * 1000},
      // 2048 x 1000 (a window of 1032 rows), 12 bits in 16.
      {"IMX927", kImx927Model, false, {0x0326, 0x0327}, 1032, 64, 320, 2, 2048 * 1000 * 2},
      {"IMX927 12p", 2041, false, {0x0326, 0x0327}, 2080, 0, 1280, 9, 10240 * 2048 * 12 / 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto camera = fakehw::PresentUsbKitCamera(c.model);
    ASSERT_NE(nullptr, camera);
    KitZwDal dal(*camera);
    ASSERT_TRUE(dal.ready());
    const auto sensor_write = [&](uint32_t address, uint32_t value) {
      const uint32_t word = c.imx4xx_port ? 0x01000000u + WriteWord(address, value)
                                          : WriteWord(address, value);
      return dal.SetReg(kPort, word);
    };
    ASSERT_EQ(GC_ERR_SUCCESS, sensor_write(c.rows.low, c.rows_value & 0xFF));
    ASSERT_EQ(GC_ERR_SUCCESS, sensor_write(c.rows.high, c.rows_value >> 8));
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(42, (c.crop_end << 16) | c.crop_start));
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(44, c.packing));
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(113, 777777));
    EXPECT_EQ(c.payload, camera->zw()->StreamFrame().payload_size);
  }
}

TEST(KitUsbZw, FpgaRequestsOfTheImx174CameraReachTheBoardsChip) {
  auto camera = fakehw::PresentUsbKitCamera(kImx174Model);
  ASSERT_NE(nullptr, camera);
  KitZwDal dal(*camera);
  ASSERT_TRUE(dal.ready());
  SensorChip* chip = camera->sensor_chip();
  fakehw::Board* board = camera->board();

  // 227 of register 66: a write word lands in the chip; standby follows 0x200.
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kPort, WriteWord(0x200, 0)));
  EXPECT_FALSE(chip->InStandby());
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kPort, WriteWord(0x21C, 0x11)));
  EXPECT_EQ((std::vector<W>{{0x200, 0}, {0x21C, 0x11}}), chip->writes());
  // 231 of register 66 after a read word: the register in the low byte, idle.
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kPort, ReadWord(0x21C)));
  uint32_t word = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kPort, &word));
  EXPECT_EQ(0u, word & SensorChip::kBusy);
  EXPECT_EQ(0x11u, word & 0xFFu);

  // Plain registers live on the board too, and the stream status answers 46.
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(75, 1848));
  EXPECT_EQ(1848u, board->Get(kBoardUnit, 75));
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(46, 0));
  ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(46, &word));
  EXPECT_EQ(1u, word & 1u) << "stopped while acquisition is off";
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(23, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(46, &word));
  EXPECT_EQ(0u, word & 1u);
  EXPECT_EQ(0u, camera->zw()->Get(kBoardUnit, kPort)) << "the personality's registers stay unused";
}

TEST(KitUsbZw, WithoutABoardThePersonalityKeepsItsOwnRegisters) {
  auto camera = fakehw::PresentUsbKitCamera(kImx927Model);
  ASSERT_NE(nullptr, camera);
  camera->zw()->UseBoard(nullptr);
  KitZwDal dal(*camera);
  ASSERT_TRUE(dal.ready());
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kPort, WriteWord(0x200, 0)));
  EXPECT_EQ(WriteWord(0x200, 0), camera->zw()->Get(kBoardUnit, kPort));
  uint32_t word = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kPort, &word));
  EXPECT_EQ(WriteWord(0x200, 0), word) << "a plain register echoes the word";
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(46, 0));
  ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(46, &word));
  EXPECT_EQ(0u, word) << "no stream status behind 46";
}

TEST(KitUsbZw, RegisterSixtyThreeAnswersTheStreamInformationOnEveryZwModel) {
  for (uint32_t model : {kImx174Model, kImx811Model, kImx927Model}) {
    SCOPED_TRACE(model);
    auto camera = fakehw::PresentUsbKitCamera(model);
    ASSERT_NE(nullptr, camera);
    KitZwDal dal(*camera);
    ASSERT_TRUE(dal.ready());
    camera->zw()->SetStreamInfo(0x00C0FFEEu);
    uint32_t info = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, dal.StreamInfo(&info));
    EXPECT_EQ(0x00C0FFEEu, info);
    // Another word written to 63 reads back as written.
    ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(63, 5));
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(63, &info));
    EXPECT_EQ(5u, info);
  }
}

TEST(KitUsbZw, ChosenOptionsReplaceTheImx174Defaults) {
  fakehw::UsbKitOptions options;
  options.sensor_chip = fakehw::UsbKitImx174Options();
  options.sensor_chip->stuck_busy = true;
  options.clock_port = fakehw::ClockManagerPort::Options{};
  options.clock_port->stuck_busy = true;
  auto camera = fakehw::PresentUsbKitCamera(kImx174Model, options);
  ASSERT_NE(nullptr, camera);
  KitZwDal dal(*camera);
  ASSERT_TRUE(dal.ready());

  uint32_t word = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(kPort, WriteWord(0x200, 0)));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(kPort, &word));
    EXPECT_NE(0u, word & SensorChip::kBusy) << "read " << i;
  }
  // A clock port write that never finishes.
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(17, 1));
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(16, 0x1234));
  ASSERT_EQ(GC_ERR_SUCCESS, dal.SetReg(17, 0x08 * 4 + 3));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(GC_ERR_SUCCESS, dal.GetReg(17, &word));
    EXPECT_NE(0u, word & 2u) << "read " << i;
  }
  ASSERT_EQ(1u, camera->clock_port()->entries().size());
  EXPECT_EQ(0x1234u, camera->clock_port()->Register(0x08));
}

}  // namespace
}  // namespace test_kit_usb_zw_test
