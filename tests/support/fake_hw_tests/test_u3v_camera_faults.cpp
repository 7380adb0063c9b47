// The kit's USB3 Vision camera serves the GenCP commands a camera serves and
// refuses the rest with the status a camera answers, recording each
// refusal; what it serves it does not record. Refused commands read or
// write nothing.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/UsbBackend.h"
#include "tests/support/fake_hw/u3v_device_model.h"
#include "tests/support/fake_hw/u3v_flash_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace test_u3v_camera_faults {
namespace {

using fakehw::U3vDevice;
using fakehw::U3vUsbCamera;
using Bytes = std::vector<uint8_t>;
namespace feature = fakehw::u3vfeature;

constexpr uint16_t kAckRequested = 0x4000;
constexpr uint16_t kRead = 0x0800;
constexpr uint16_t kWrite = 0x0802;
constexpr uint64_t kSirm = 0x8000;

void Put(Bytes* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One command as the host puts it on the wire: a read of read_length bytes,
// a write of data, or any other command id with the address as its data.
struct Command {
  uint16_t id = kRead;
  uint64_t address = 0;
  uint32_t read_length = 4;
  Bytes data;
};

Command ReadOf(uint64_t address, uint32_t length) { return {kRead, address, length, {}}; }
Command WriteOf(uint64_t address, uint32_t value) {
  Bytes data;
  Put(&data, value, 4);
  return {kWrite, address, 0, data};
}

struct Ack {
  uint16_t status = 0xFFFF;  // 0xFFFF: no acknowledge
  uint16_t id = 0;
  uint16_t length = 0;
};

Ack Exchange(U3vDevice& camera, const Command& c, uint16_t request_id) {
  Bytes packet;
  Put(&packet, U3vDevice::kPrefixControl, 4);
  Put(&packet, kAckRequested, 2);
  Put(&packet, c.id, 2);
  Bytes body;
  Put(&body, c.address, 8);
  if (c.id == kRead) {
    Put(&body, 0, 2);
    Put(&body, c.read_length, 2);
  } else {
    body.insert(body.end(), c.data.begin(), c.data.end());
  }
  Put(&packet, body.size(), 2);
  Put(&packet, request_id, 2);
  packet.insert(packet.end(), body.begin(), body.end());
  EXPECT_EQ(packet.size(), camera.Send(packet.data(), static_cast<uint32_t>(packet.size())));
  Bytes answer(1024, 0);
  Ack ack;
  if (camera.Receive(answer.data(), static_cast<uint32_t>(answer.size()), 0) < 12) return ack;
  ack.status = static_cast<uint16_t>(answer[4] | answer[5] << 8);
  ack.id = static_cast<uint16_t>(answer[6] | answer[7] << 8);
  ack.length = static_cast<uint16_t>(answer[8] | answer[9] << 8);
  EXPECT_EQ(request_id, static_cast<uint16_t>(answer[10] | answer[11] << 8));
  return ack;
}

// The stream layout of a 1280 x 960 Mono8 payload (the camera's power-up
// image) in 64 KiB transfers, the leader and trailer the camera sends.
std::vector<Command> Layout() {
  return {WriteOf(kSirm + U3vUsbCamera::kSirmLeaderSize, 52),
          WriteOf(kSirm + U3vUsbCamera::kSirmTrailerSize, 32),
          WriteOf(kSirm + U3vUsbCamera::kSirmTransferSize, 65536),
          WriteOf(kSirm + U3vUsbCamera::kSirmTransferCount, 1280 * 960 / 65536),
          WriteOf(kSirm + U3vUsbCamera::kSirmFinal1Size, 1280 * 960 % 65536)};
}

struct Case {
  const char* name;
  std::vector<Command> before;  // served first
  Command command;
  uint16_t status;              // 0: served, not recorded
  uint32_t stream_info = 0;     // the SIRM info the camera announces
};

std::vector<Case> Cases() {
  const uint64_t description_end =
      U3vDevice::kDescriptionAddress + fakehw::U3vCameraDescription().size();
  std::vector<Command> enabled = Layout();
  enabled.push_back(WriteOf(kSirm + U3vUsbCamera::kSirmControl, 1));
  std::vector<Command> unaligned = Layout();
  unaligned[2] = WriteOf(kSirm + U3vUsbCamera::kSirmTransferSize, 65536 + 4);
  Bytes long_write(1005, 0);
  return {
      {"the GenCP version", {}, ReadOf(0x0, 4), 0},
      {"the SBRM's maximum acknowledge length", {}, ReadOf(0x4000 + 0x18, 4), 0},
      {"the device description's start", {}, ReadOf(U3vDevice::kDescriptionAddress, 512), 0},
      {"the width", {}, WriteOf(feature::kWidth, 640), 0},
      {"the width's settable register", {}, WriteOf(feature::kWidth + 14, 1), 0},
      {"the user-defined name", {}, WriteOf(0x184, 0x41), 0},
      {"the stream enabled after its layout", Layout(),
       WriteOf(kSirm + U3vUsbCamera::kSirmControl, 1), 0},
      {"the stream disabled while enabled", enabled,
       WriteOf(kSirm + U3vUsbCamera::kSirmControl, 0), 0},
      {"a command id the camera does not know", {}, Command{0x0900, 0x0, 4, {}},
       U3vDevice::kNotImplemented},
      {"a read where no register is", {}, ReadOf(0x300000, 4), U3vDevice::kInvalidAddress},
      {"a read past the device description's end", {}, ReadOf(description_end - 2, 4),
       U3vDevice::kInvalidAddress},
      {"a read past the SIRM's end", {}, ReadOf(kSirm + 0x2C, 8), U3vDevice::kInvalidAddress},
      {"a read longer than an acknowledge carries", {},
       ReadOf(U3vDevice::kDescriptionAddress, 1013), U3vDevice::kInvalidParameter},
      {"a write longer than a command carries", {}, Command{kWrite, feature::kWidth, 0, long_write},
       U3vDevice::kInvalidParameter},
      {"the read-only sensor width", {}, WriteOf(feature::kSensorWidth, 16),
       U3vDevice::kWriteProtect},
      {"the width's maximum", {}, WriteOf(feature::kWidth + 8, 16), U3vDevice::kWriteProtect},
      {"the SBRM's place", {}, WriteOf(0x1D8, 0x5000), U3vDevice::kWriteProtect},
      {"the required payload", {}, WriteOf(kSirm + U3vUsbCamera::kSirmRequiredPayload, 64),
       U3vDevice::kWriteProtect},
      {"the device description", {}, WriteOf(U3vDevice::kDescriptionAddress, 0),
       U3vDevice::kWriteProtect},
      {"the stream enabled without a layout", {}, WriteOf(kSirm + U3vUsbCamera::kSirmControl, 1),
       U3vDevice::kStreamRegistersInconsistent},
      {"the stream enabled with transfers short of the payload",
       {Layout()[0], Layout()[1], Layout()[2], Layout()[3]},
       WriteOf(kSirm + U3vUsbCamera::kSirmControl, 1), U3vDevice::kStreamRegistersInconsistent},
      {"the stream enabled with a leader shorter than the camera's",
       {Layout()[1], Layout()[2], Layout()[3], Layout()[4],
        WriteOf(kSirm + U3vUsbCamera::kSirmLeaderSize, 48)},
       WriteOf(kSirm + U3vUsbCamera::kSirmControl, 1), U3vDevice::kStreamRegistersInconsistent},
      {"the stream enabled with a transfer size off the alignment", unaligned,
       WriteOf(kSirm + U3vUsbCamera::kSirmControl, 1), U3vDevice::kPayloadNotAligned,
       3u << 24},
      {"a transfer size written while the stream is enabled", enabled,
       WriteOf(kSirm + U3vUsbCamera::kSirmTransferSize, 32768), U3vDevice::kAccessDenied},
  };
}

class U3vCameraFaults : public ::testing::TestWithParam<Case> {};

TEST_P(U3vCameraFaults, ARefusedCommandIsAnsweredWithItsStatusAndRecorded) {
  const Case& c = GetParam();
  fakehw::UsbBus bus;
  fakehw::U3vFlashCamera camera(&bus, 2, 41);
  U3vDevice& regs = camera.regs();
  ASSERT_EQ(kSirm, regs.sirm_offset());
  camera.usb_camera().SetRequiredPayload(1280 * 960);
  camera.usb_camera().SetSirmInfo(c.stream_info);
  uint16_t request_id = 1;
  for (const Command& served : c.before) {
    ASSERT_EQ(0, Exchange(regs, served, request_id++).status) << served.address;
  }
  ASSERT_TRUE(regs.faults().empty()) << regs.faults().front();
  const uint64_t span = c.command.id == kRead ? c.command.read_length : c.command.data.size();
  const Bytes before = regs.ReadBytes(c.command.address, span);
  const bool streaming = camera.usb_camera().streaming();

  const Ack ack = Exchange(regs, c.command, request_id);
  EXPECT_EQ(c.status, ack.status);
  EXPECT_EQ(c.command.id + 1, ack.id) << "the acknowledge of the command";
  const std::vector<std::string> faults = regs.faults();
  if (c.status == 0) {
    EXPECT_TRUE(faults.empty()) << faults.front();
    if (c.command.id == kRead) {
      EXPECT_EQ(c.command.read_length, ack.length);
    }
    return;
  }
  ASSERT_EQ(1u, faults.size());
  char status[16];
  std::snprintf(status, sizeof(status), "0x%X", static_cast<unsigned>(c.status));
  EXPECT_NE(std::string::npos, faults[0].find(status)) << faults[0];
  EXPECT_EQ(0, ack.length) << "a refusal carries no data";
  EXPECT_EQ(before, regs.ReadBytes(c.command.address, span)) << "a refused write writes nothing";
  EXPECT_EQ(streaming, camera.usb_camera().streaming());
}

INSTANTIATE_TEST_SUITE_P(Commands, U3vCameraFaults, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p != 0; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });

// The camera answers one request at a time: a packet sent on its control
// endpoint before the answer to the one before was read is not taken and
// is recorded; the first request's answer still comes.
TEST(U3vCameraOneRequestAtATime, APacketBeforeTheAnswerIsRefusedAndRecorded) {
  fakehw::UsbBus bus;
  fakehw::U3vFlashCamera camera(&bus, 2, 42);
  const UsbBackend* usb = GetUsbBackend();
  libusb_device_handle* handle = nullptr;
  ASSERT_EQ(0, usb->open(reinterpret_cast<libusb_device*>(camera.usb()), &handle));
  const auto packet = [](uint16_t request_id) {
    Bytes p;
    Put(&p, U3vDevice::kPrefixControl, 4);
    Put(&p, kAckRequested, 2);
    Put(&p, kRead, 2);
    Put(&p, 12, 2);
    Put(&p, request_id, 2);
    Put(&p, 0x0, 8);
    Put(&p, 0, 2);
    Put(&p, 4, 2);
    return p;
  };
  Bytes first = packet(1);
  Bytes second = packet(2);
  int moved = 0;
  ASSERT_EQ(0, usb->bulk_transfer(handle, U3vUsbCamera::kControlOut, first.data(),
                                  static_cast<int>(first.size()), &moved, 100));
  EXPECT_EQ(static_cast<int>(first.size()), moved);
  EXPECT_TRUE(camera.regs().faults().empty());
  usb->bulk_transfer(handle, U3vUsbCamera::kControlOut, second.data(),
                     static_cast<int>(second.size()), &moved, 100);
  EXPECT_EQ(0, moved) << "the second request is not taken";
  const std::vector<std::string> faults = camera.regs().faults();
  ASSERT_EQ(1u, faults.size());
  EXPECT_NE(std::string::npos, faults[0].find("still answers")) << faults[0];
  Bytes ack(64, 0);
  ASSERT_EQ(0, usb->bulk_transfer(handle, U3vUsbCamera::kControlIn, ack.data(),
                                  static_cast<int>(ack.size()), &moved, 100));
  EXPECT_EQ(1, ack[10] | ack[11] << 8) << "the first request's answer";
  EXPECT_EQ(0, ack[4] | ack[5] << 8);
  usb->close(handle);
}

// A bare model (the GenCP engine's tests use it as a register file) serves
// every address and records nothing.
TEST(U3vBareModel, ServesEveryAddressAndRecordsNothing) {
  U3vDevice regs;
  EXPECT_FALSE(regs.refuses_unserved());
  EXPECT_EQ(0, Exchange(regs, ReadOf(0x300000, 4), 1).status);
  EXPECT_EQ(0, Exchange(regs, WriteOf(0x1D8, 0x5000), 2).status);
  EXPECT_TRUE(regs.faults().empty());
}

}  // namespace
}  // namespace test_u3v_camera_faults
