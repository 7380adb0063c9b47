// The kit's USB3 Vision camera with its flash acquires as the host's
// acquisition commands say: from an AcquisitionStart command to an
// AcquisitionStop or AcquisitionAbort command, each a GenCP write of 1 to
// the command's register.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/u3v_flash_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace {

using fakehw::U3vDevice;
namespace feature = fakehw::u3vfeature;

constexpr uint16_t kFlagAckRequested = 0x4000;
constexpr uint16_t kWriteCommand = 0x0802;
// The stream's control register, at the SIRM the camera announces.
constexpr uint64_t kSirm = 0x8000;
using fakehw::U3vUsbCamera;
constexpr uint64_t kStreamControl = kSirm + U3vUsbCamera::kSirmControl;
constexpr uint64_t kStreamLeaderSize = kSirm + U3vUsbCamera::kSirmLeaderSize;
constexpr uint64_t kStreamTrailerSize = kSirm + U3vUsbCamera::kSirmTrailerSize;

// One GenCP write command of a 32-bit value, sent as the host sends it.
void WriteCommand(U3vDevice& regs, uint64_t address, uint32_t value, uint16_t request_id) {
  std::vector<uint8_t> packet =
      U3vDevice::Header(U3vDevice::kPrefixControl, kFlagAckRequested, kWriteCommand, 12, request_id);
  for (int i = 0; i < 8; ++i) packet.push_back(static_cast<uint8_t>(address >> (8 * i)));
  for (int i = 0; i < 4; ++i) packet.push_back(static_cast<uint8_t>(value >> (8 * i)));
  ASSERT_EQ(packet.size(), regs.Send(packet.data(), static_cast<uint32_t>(packet.size())));
}

struct Write {
  uint64_t address;
  uint32_t value;
};

struct AcquisitionCase {
  const char* name;
  std::vector<Write> writes;
  bool acquiring;
};

class U3vFlashCameraAcquisition : public ::testing::TestWithParam<AcquisitionCase> {};

TEST_P(U3vFlashCameraAcquisition, FollowsTheAcquisitionCommands) {
  fakehw::UsbBus bus;
  fakehw::U3vFlashCamera camera(&bus, 2, 40);
  ASSERT_EQ(kSirm, camera.regs().sirm_offset());
  EXPECT_FALSE(camera.acquiring()) << "a camera powers up without acquiring";
  uint16_t request_id = 1;
  for (const Write& write : GetParam().writes) {
    WriteCommand(camera.regs(), write.address, write.value, request_id++);
  }
  EXPECT_EQ(GetParam().acquiring, camera.acquiring());
  EXPECT_TRUE(camera.regs().faults().empty()) << camera.regs().faults().front();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, U3vFlashCameraAcquisition,
    ::testing::Values(
        AcquisitionCase{"Start", {{feature::kAcquisitionStart, 1}}, true},
        AcquisitionCase{"StartThenStop",
                        {{feature::kAcquisitionStart, 1}, {feature::kAcquisitionStop, 1}},
                        false},
        AcquisitionCase{"StartThenAbort",
                        {{feature::kAcquisitionStart, 1}, {feature::kAcquisitionAbort, 1}},
                        false},
        AcquisitionCase{"StopThenStart",
                        {{feature::kAcquisitionStop, 1}, {feature::kAcquisitionStart, 1}},
                        true},
        // Only the command value runs a command.
        AcquisitionCase{"StartWithZero", {{feature::kAcquisitionStart, 0}}, false},
        AcquisitionCase{"StopWithZero",
                        {{feature::kAcquisitionStart, 1}, {feature::kAcquisitionStop, 0}},
                        true},
        // Switching the stream on (with the leader and trailer sizes it
        // needs) is no acquisition command.
        AcquisitionCase{"StreamOnly",
                        {{kStreamLeaderSize, U3vUsbCamera::kLeaderSize},
                         {kStreamTrailerSize, U3vUsbCamera::kTrailerSize},
                         {kStreamControl, 1}},
                        false},
        AcquisitionCase{"StreamOffKeepsAcquiring",
                        {{feature::kAcquisitionStart, 1},
                         {kStreamControl, 0}},
                        true}),
    [](const ::testing::TestParamInfo<AcquisitionCase>& info) { return info.param.name; });

// The window keeps within the sensor: each write of a size or offset
// leaves the largest offset the room the size leaves, and the largest size
// the room the offset leaves (4096 x 3000 sensor, offsets on a 16 x 2 grid).
struct WindowCase {
  const char* name;
  std::vector<Write> writes;
  uint32_t width_max, offset_x_max, height_max, offset_y_max;
};

class U3vFlashCameraWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(U3vFlashCameraWindow, LimitsFollowTheWindow) {
  fakehw::UsbBus bus;
  fakehw::U3vFlashCamera camera(&bus, 2, 40);
  uint16_t request_id = 1;
  for (const Write& write : GetParam().writes) {
    WriteCommand(camera.regs(), write.address, write.value, request_id++);
  }
  EXPECT_EQ(GetParam().width_max, camera.regs().ReadU32(feature::kWidth + 8));
  EXPECT_EQ(GetParam().offset_x_max, camera.regs().ReadU32(feature::kOffsetX + 8));
  EXPECT_EQ(GetParam().height_max, camera.regs().ReadU32(feature::kHeight + 8));
  EXPECT_EQ(GetParam().offset_y_max, camera.regs().ReadU32(feature::kOffsetY + 8));
  EXPECT_TRUE(camera.regs().faults().empty()) << camera.regs().faults().front();
}

INSTANTIATE_TEST_SUITE_P(
    Writes, U3vFlashCameraWindow,
    ::testing::Values(
        WindowCase{"WholeWidth", {{feature::kWidth, 4096}}, 4096, 0, 3000, 3000 - 960},
        WindowCase{"NarrowWidth", {{feature::kWidth, 1000}}, 4096, 3088, 3000, 3000 - 960},
        WindowCase{"OffsetThenHeight",
                   {{feature::kOffsetY, 1000}, {feature::kHeight, 500}},
                   4096 - 0, 4096 - 1280, 2000, 2500},
        WindowCase{"OffsetNarrowsTheWidth", {{feature::kOffsetX, 96}}, 4000, 4096 - 1280, 3000,
                   3000 - 960}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// An enumeration's settable register asks the camera whether it takes a
// value: one of its entries is answered 0, any other value with the invalid
// parameter status, writing nothing and recording no fault (a question the
// camera serves). A feature without entries of its own takes the write.
struct SettableCase {
  const char* name;
  uint64_t address;
  uint32_t value;
  uint16_t status;
};

class U3vFlashCameraSettable : public ::testing::TestWithParam<SettableCase> {};

TEST_P(U3vFlashCameraSettable, AnswersFromTheEnumerationEntries) {
  const SettableCase& c = GetParam();
  fakehw::UsbBus bus;
  fakehw::U3vFlashCamera camera(&bus, 2, 40);
  const uint32_t before = camera.regs().ReadU32(c.address + 14);
  WriteCommand(camera.regs(), c.address + 14, c.value, 7);
  uint8_t ack[64] = {};
  ASSERT_GE(camera.regs().Receive(ack, sizeof(ack), 100), 12u);
  EXPECT_EQ(c.status, static_cast<uint16_t>(ack[4] | (ack[5] << 8)));
  EXPECT_EQ(c.status == 0 ? c.value : before, camera.regs().ReadU32(c.address + 14));
  EXPECT_TRUE(camera.regs().faults().empty()) << camera.regs().faults().front();
}

INSTANTIATE_TEST_SUITE_P(
    Values, U3vFlashCameraSettable,
    ::testing::Values(SettableCase{"TestPatternEntry", feature::kTestPattern, 0, 0},
                      SettableCase{"TestPatternOther", feature::kTestPattern, 0xFFFF7F29u,
                                   U3vDevice::kInvalidParameter},
                      SettableCase{"PixelFormatEntry", feature::kPixelFormat, feature::kMono8, 0},
                      SettableCase{"PixelFormatOther", feature::kPixelFormat, 0x01100007u,
                                   U3vDevice::kInvalidParameter},
                      SettableCase{"LedSelectorOther", feature::kLEDSelector, 2,
                                   U3vDevice::kInvalidParameter},
                      SettableCase{"WidthTakesTheWrite", feature::kWidth, 640, 0}),
    [](const ::testing::TestParamInfo<SettableCase>& info) { return std::string(info.param.name); });

}  // namespace
