// The kit's USB cameras' failure point and device state: every command the
// product's command channel sends enters the camera through the camera's
// one point (a command that runs board accesses counts once), a command the
// point fails is answered failed and leaves the camera's state as it was,
// and a clean one shows in the state under the key of the part it set; the
// USB3 Vision camera alike for its GenCP commands.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvGenTL/common/DAL_Common.h"
#include "Layers/DAL/DAL_USB.h"
#include "USB30/UsbBackend.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/access_failure_point.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_cameras.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"
#include "tests/support/device_state_checks.h"

namespace test_kit_usb_camera_state_test {
namespace {

using fakehw::AccessFailurePoint;
using fakehw::DeviceState;
using fakehw::StateDifferences;
using Bytes = std::vector<uint8_t>;

// The plugged-in device with the serial number, or null.
fakehw::UsbDevice* DeviceOf(const std::string& serial) {
  fakehw::UsbBus* bus = fakehw::UsbBus::Current();
  if (bus == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(bus->lock());
  for (const auto& d : bus->devices()) {
    if (!d->removed && d->strings[d->descriptor.iSerialNumber] == serial) return d.get();
  }
  return nullptr;
}

// The product's command channel to a kit camera, opened as the enumerator
// opens it (handle, device record, communication mutex).
class CommandChannel {
 public:
  explicit CommandChannel(const std::string& serial) {
    fakehw::UsbDevice* device = DeviceOf(serial);
    if (device == nullptr) return;
    if (GetUsbBackend()->open(reinterpret_cast<libusb_device*>(device), &handle_) != 0) return;
    GetUsbBackend()->set_configuration(handle_, 1);
    record_.handle = handle_;
    record_.descriptor = device->descriptor;
    record_.command_out_endpoint = 0x02;
    record_.command_in_endpoint = 0x82;
    record_.streaming_in_endpoint = 0x81;
    ctx_ = static_cast<DAL_Context*>(std::calloc(1, sizeof(DAL_Context)));
    ctx_->device_ctx = static_cast<DAL_COMMON_Device*>(std::calloc(1, sizeof(DAL_COMMON_Device)));
    ctx_->os_driver_handle = &record_;
    ctx_->comm_mutex = CreateMutex(nullptr, 0, nullptr);
  }
  ~CommandChannel() {
    if (ctx_ != nullptr) {
      DAL_COMMON_Device_Cleanup(ctx_->device_ctx);
      std::free(ctx_->device_ctx);
      CloseHandle(static_cast<HANDLE>(ctx_->comm_mutex));
      std::free(ctx_);
    }
    if (handle_ != nullptr) GetUsbBackend()->close(handle_);
  }
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  bool ready() const { return ctx_ != nullptr; }
  GC_ERROR Send(uint16_t request, uint16_t value, uint16_t index, const Bytes& data) {
    return USB_SendCommand(ctx_, request, value, index, data.data(),
                           static_cast<uint32_t>(data.size()), nullptr, 0, nullptr);
  }

 private:
  libusb_device_handle* handle_ = nullptr;
  USB_DeviceHandle record_{};
  DAL_Context* ctx_ = nullptr;
};



// ---- the maker's own protocol ----

TEST(KitUsbCameraState, ACommandEntersThroughThePointOnceAndAFailedOneChangesNoState) {
  struct Case {
    const char* what;
    uint32_t model;
    uint16_t request, value, index;
    Bytes data;
    std::string key;
    uint64_t expected;
  };
  const Case cases[] = {
      {"ZV, FPGA register", 219, 227, 0, 0, {0x80 | 5, 0x12, 0x34}, "zvfpga:0x05", 0x1234},
      {"ZV, user id", 219, 0xB4, 0xA001, 0x40, Bytes(16, 0x41), "zvfpga:user_id:0x00", 0x41414141},
      {"AR1820HS, FPGA register", 257, 227, 0, 0, {0x80 | 0x10, 0, 0, 0x12, 0x34},
       "ar1820:fpga:0x10", 0x1234},
      {"CX3 IMX675, sensor register", 1579, 180, 0x3401, 0x3028, {0x07}, "mipi:0x3028", 7},
      {"CX3 AR2020CS, sensor register", 1566, 180, 0x6C02, 0x0202, {0x12, 0x34}, "ar2020:0x0202",
       0x12},
      {"CX3, bridge value", 1579, 100, 0, 0, {5, 0, 0, 0}, "cx3:value:100", 5},
      // On the board behind the ZW requests: the board write is inside the
      // command.
      {"ZW IMX174, FPGA register on the board", 1982, 227, 0, 113, {0x00, 0x10, 0, 0},
       "u4:0x71", 0x1000},
      {"ZW IMX174, CPU register", 1982, 74, 1, 0, {0x00, 0x00, 0x10, 0x00}, "zw:cpu:0x4A",
       0x100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<fakehw::UsbKitCamera> camera = fakehw::PresentUsbKitCamera(c.model);
    ASSERT_NE(nullptr, camera);
    AccessFailurePoint* point = camera->failure_point();
    ASSERT_NE(nullptr, point);
    CommandChannel channel(camera->serial());
    ASSERT_TRUE(channel.ready());
    const DeviceState before = camera->device_state();
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(StateDifferences(before, camera->device_state()).empty());

    point->FailAt(1);
    EXPECT_EQ(GC_ERR_ERROR, channel.Send(c.request, c.value, c.index, c.data));
    EXPECT_TRUE(point->failed());
    EXPECT_EQ(AccessFailurePoint::Kind::kUsbCommand, point->failed_kind());
    const std::vector<std::string> after_failure = StateDifferences(before, camera->device_state());
    EXPECT_TRUE(after_failure.empty()) << after_failure.front();

    point->Count();
    ASSERT_EQ(GC_ERR_SUCCESS, channel.Send(c.request, c.value, c.index, c.data));
    EXPECT_EQ(1u, point->counted());
    point->Disarm();
    const DeviceState after = camera->device_state();
    EXPECT_EQ(c.expected, kvtest::StateValue(after, c.key)) << c.key;
    EXPECT_TRUE(kvtest::StateDiffers(StateDifferences(before, after), c.key)) << c.key;
  }
}

TEST(KitUsbCameraState, AZwCamerasBoardTakesThePointForAccessesMadeOnItDirectly) {
  std::unique_ptr<fakehw::UsbKitCamera> camera = fakehw::PresentUsbKitCamera(1982);
  ASSERT_NE(nullptr, camera);
  ASSERT_NE(nullptr, camera->board());
  EXPECT_EQ(camera->failure_point(), camera->board()->failure_point());
  // Models without a board: the point is the camera's all the same.
  std::unique_ptr<fakehw::UsbKitCamera> zv = fakehw::PresentUsbKitCamera(219);
  ASSERT_NE(nullptr, zv);
  EXPECT_EQ(nullptr, zv->board());
  EXPECT_NE(nullptr, zv->failure_point());
  EXPECT_NE(camera->failure_point(), zv->failure_point()) << "one point a camera";
}

TEST(KitUsbCameraState, TheStateHoldsTheBoardsSensorAndThePersonalitiesPowerUp) {
  std::unique_ptr<fakehw::UsbKitCamera> zw = fakehw::PresentUsbKitCamera(1982);
  ASSERT_NE(nullptr, zw);
  const DeviceState zw_state = zw->device_state();
  // The sensor window's crop register on the board, the sensor chip's rows
  // (1216: 0x4C0) behind the board's register 66 and the ZW personality's
  // own counter.
  EXPECT_EQ((1936u / 8) << 16, kvtest::StateValue(zw_state, "u4:0x2A"));
  EXPECT_EQ(0xC0u, kvtest::StateValue(zw_state, "imx:0x0307"));
  EXPECT_EQ(0x04u, kvtest::StateValue(zw_state, "imx:0x0308"));
  EXPECT_NE(0u, kvtest::StateValue(zw_state, "zw:next_block_id"));

  std::unique_ptr<fakehw::UsbKitCamera> zv = fakehw::PresentUsbKitCamera(219);
  ASSERT_NE(nullptr, zv);
  const DeviceState zv_state = zv->device_state();
  // The leader in force: 5120 x 2968 (its width word at byte 32).
  EXPECT_EQ(5120u, kvtest::StateValue(zv_state, "mcu:leader:0x20") & 0xFFFF);
  EXPECT_NE(0u, kvtest::StateValue(zv_state, "zvfpga:0x01")) << "the FPGA's firmware version";
}

// ---- the USB3 Vision camera ----

// One GenCP write of a 32-bit word to the camera's register file through its
// control endpoints; answers the acknowledge's status (0xFFFF without one).
uint16_t GenCpWrite(const std::string& serial, uint64_t address, uint32_t value) {
  fakehw::UsbDevice* device = DeviceOf(serial);
  if (device == nullptr) return 0xFFFF;
  const UsbBackend* usb = GetUsbBackend();
  libusb_device_handle* handle = nullptr;
  if (usb->open(reinterpret_cast<libusb_device*>(device), &handle) != 0) return 0xFFFF;
  Bytes packet;
  const auto put = [&packet](uint64_t v, size_t n) {
    for (size_t k = 0; k < n; ++k) packet.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  put(0x43563355u, 4);  // "U3VC"
  put(0x4000, 2);       // an acknowledge asked for
  put(0x0802, 2);       // write memory
  put(12, 2);           // address and data
  put(0x0101, 2);       // request id
  put(address, 8);
  put(value, 4);
  uint16_t status = 0xFFFF;
  int moved = 0;
  Bytes ack(64, 0);
  if (usb->bulk_transfer(handle, 0x01, packet.data(), static_cast<int>(packet.size()), &moved,
                         1000) == 0 &&
      usb->bulk_transfer(handle, 0x81, ack.data(), static_cast<int>(ack.size()), &moved, 1000) ==
          0 &&
      moved >= 12) {
    status = static_cast<uint16_t>(ack[4] | ack[5] << 8);
  }
  usb->close(handle);
  return status;
}

TEST(KitU3vCameraState, AFailedGenCpWriteLeavesTheRegistersAndACleanOneShows) {
  constexpr uint32_t kOffsetX = 0x200280;
  std::unique_ptr<fakehw::KitCamera> camera = fakehw::PresentU3vCamera();
  ASSERT_NE(nullptr, camera);
  AccessFailurePoint* point = camera->failure_point();
  ASSERT_NE(nullptr, point);
  const DeviceState before = camera->device_state();
  EXPECT_EQ(5328u, kvtest::StateValue(before, "u3v:0x200210")) << "the width at power-up";
  EXPECT_EQ(4608u, kvtest::StateValue(before, "u3v:0x200220")) << "the height at power-up";

  point->FailAt(1);
  EXPECT_EQ(0x8006, GenCpWrite(camera->serial(), kOffsetX, 32));
  EXPECT_TRUE(point->failed());
  EXPECT_EQ(AccessFailurePoint::Kind::kGenCpCommand, point->failed_kind());
  EXPECT_EQ(0u, kvtest::StateValue(camera->device_state(), "u3v:0x200280"));

  point->Count();
  EXPECT_EQ(0, GenCpWrite(camera->serial(), kOffsetX, 32));
  EXPECT_EQ(1u, point->counted());
  point->Disarm();
  EXPECT_EQ(32u, kvtest::StateValue(camera->device_state(), "u3v:0x200280"));
}

// The camera's payload size (Mono8: width x height bytes) and its stream's
// required payload follow each window the host writes by the time the write
// is answered, as a camera derives them from its settings: a read right
// after the write never sees the window before it.
TEST(KitU3vCameraState, ThePayloadFollowsEachWindowWriteBeforeItIsAnswered) {
  constexpr uint32_t kWidth = 0x200210;
  constexpr uint32_t kHeight = 0x200220;
  struct Write {
    uint32_t address, value;
  };
  const Write writes[] = {{kHeight, 3984}, {kWidth, 640}, {kHeight, 4288}, {kHeight, 480},
                          {kWidth, 5328},  {kHeight, 2},  {kWidth, 16},    {kHeight, 4608}};
  std::unique_ptr<fakehw::KitCamera> camera = fakehw::PresentUnlistedU3vCamera();
  ASSERT_NE(nullptr, camera);
  for (const Write& w : writes) {
    ASSERT_EQ(0, GenCpWrite(camera->serial(), w.address, w.value)) << w.value;
    const DeviceState state = camera->device_state();
    const uint64_t width = kvtest::StateValue(state, "u3v:0x200210");
    const uint64_t height = kvtest::StateValue(state, "u3v:0x200220");
    EXPECT_EQ(w.value, w.address == kWidth ? width : height);
    EXPECT_EQ(width * height, kvtest::StateValue(state, "u3v:0x200660"))
        << "payload size after " << w.value;
    EXPECT_EQ(width * height, kvtest::StateValue(state, "u3v:sirm:0x08"))
        << "required payload after " << w.value;
  }
}

}  // namespace
}  // namespace test_kit_usb_camera_state_test
