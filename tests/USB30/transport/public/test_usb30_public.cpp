// Legacy USB 3.0 cameras of the kit listed and opened through the legacy
// enumeration and the public C interface, with the transport identifying
// them from their flash and EEPROM.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "USB30/UsbDeviceAccess.h"
#include "USB30/transport/Usb30Transport.h"
#include "legacy/ztApi.h"
#include "legacy/ztTransportHooks.h"
#include "platform/kv_log.h"
#include "platform/serial_number.h"
#include "tests/support/fake_hw/legacy_usb3_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace {

using Camera = fakehw::LegacyUsb3Camera;

// Lists and opens simulated USB 3.0 cameras through the legacy enumeration and the public C
// interface. Add writes a camera's identity into the model, enumeration reads it into the legacy
// device list, and the public calls show it as text. An open is followed up to hardware
// initialisation, where a recording function takes over and notes what it was given in g_seen. The
// simulator count, trace level, sensor type table and initialisation override are process-wide, so
// the fixture sets them before each test and puts them back afterwards.
constexpr uint32_t kModelCode = 0x5A453031;  // "ZE01"
constexpr uint32_t kSalType = 7;

int32_t SetGlobal(const char* name, int32_t value) {
  return kvSetParam(nullptr, name, &value, sizeof(value), kvTypeInteger);
}
int32_t GetGlobal(const char* name) {
  int32_t value = 0;
  uint32_t size = sizeof(value);
  uint32_t type = kvTypeInteger;
  kvGetParam(nullptr, name, &value, &size, &type);
  return value;
}

// Failure gives a visible marker instead of an empty text, because an empty user id is a valid
// answer that one test expects.
std::string Info(uint32_t index, const char* name) {
  char text[128] = {};
  if (kvGetDeviceInfoString(index, name, text, sizeof(text)) != KV_OK) return "<error>";
  return text;
}

// The first seven hexadecimal digits of the MD5 digest of a text, from the
// system's md5sum (0 when it is not there).
uint32_t Md5IdOf(const std::string& text) {
  // printf '%s' adds no newline, which would change the digest. The text stands between single
  // quotes in a shell command, so it must not contain one itself.
  const std::string command = "printf '%s' '" + text + "' | md5sum 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[128] = {};
  const bool read = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  if (!read) return 0;
  // Seven digits are 28 bits, so the top digit of the id is 0: a digest starting abcdef1 gives
  // 0x0ABCDEF1.
  return static_cast<uint32_t>(std::strtoul(std::string(line, 7).c_str(), nullptr, 16));
}

// sal_type starts at 99, which differs from kSalType, so the check for 7 can pass only if the
// recorder stored it.
struct Seen {
  int calls = 0;
  std::string user_id;
  uint32_t sal_type = 99;
};
Seen g_seen;

// Takes the place of the hardware initialisation and answers KV_NOT_SUPPORTED, which the open
// hands back to its caller. The user id is copied while the camera context is held, before the
// release.
int32_t RecordingInitializeHardware(ZTDEVICEHANDLE* handle) {
  g_seen.calls += 1;
  g_seen.sal_type = handle->sensor.sal_type;
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  if (camera != nullptr) {
    g_seen.user_id = camera->device_user_id;
    ztReleaseCameraContext(handle, camera, 0);
  }
  return KV_NOT_SUPPORTED;
}

class Usb30Public : public ::testing::Test {
 protected:
  void SetUp() override {
    LegacyUsbTransportsInstall();
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    saved_count_ = GetGlobal("cam_simulators_count");
    ASSERT_EQ(KV_OK, SetGlobal("cam_simulators_count", 0));
    // With an empty table no model code has a sensor type, so a test must install its own table
    // before an open can get past that point.
    previous_types_ = ztSetSalSensorTypes(&no_types_);
    g_seen = Seen{};
  }
  void TearDown() override {
    ztSetInitializeHardwareOverride(nullptr);
    ztSetSalSensorTypes(previous_types_);
    SetGlobal("cam_simulators_count", saved_count_);
    cameras_.clear();
    EXPECT_EQ(0, bus_.counts().live_handles);
    EXPECT_EQ(0, UsbUsageCount());
    TraceLevel = saved_level_;
  }

  // A camera at a bus and address of this process (shared camera contexts
  // are named after them), with its device-information record and user id.
  Camera* Add(uint8_t slot, uint32_t serial, const std::string& user_id,
              const std::string& packed_text = "") {
    // Bus and address come from the process id so that test processes running side by side rarely
    // share a context name. For pid 12345 the bus is 100 + 45 = 145, slot 0 gets address 1 + 82 =
    // 83 and slot 1 gets 1 + 119 = 120. The results stay within 100 to 249 and 1 to 250, which fit
    // a byte.
    const unsigned pid = static_cast<unsigned>(getpid());
    Camera::Options options;
    options.bus = static_cast<uint8_t>(100 + pid % 150);
    options.address = static_cast<uint8_t>(1 + (pid / 150 + slot * 37u) % 250);
    options.firmware_minor = 34;
    options.firmware_major = 4;
    cameras_.push_back(std::make_unique<Camera>(&bus_, options));
    Camera* camera = cameras_.back().get();
    Camera::DeviceInfo info;
    info.model_code = kModelCode;
    info.serial = serial;
    if (!packed_text.empty()) {
      PackedSerialNumber packed{};
      EXPECT_EQ(0, SerialNumberFromText(packed_text.c_str(), packed));
      std::memcpy(info.packed_serial.data(), packed.bytes, sizeof packed.bytes);
    }
    camera->PutDeviceInfo(info);
    camera->PutDescriptor(Camera::Descriptor{});
    if (!user_id.empty()) camera->PutUserId(user_id);
    return camera;
  }

  // The public list's index of a serial text, -1 when not listed.
  int IndexOf(const std::string& serial) {
    // Counting the devices again on each call means the index belongs to the current list, so use
    // it before the next enumeration.
    uint32_t count = 0;
    EXPECT_EQ(KV_OK, kvGetNumberDevices(&count));
    for (uint32_t i = 0; i < count; ++i) {
      if (Info(i, "device_sn") == serial) return static_cast<int>(i);
    }
    return -1;
  }

  // Declared before cameras_ and so destroyed after them, because each camera is built on a
  // pointer to this bus.
  fakehw::UsbBus bus_;
  std::vector<std::unique_ptr<Camera>> cameras_;
  uint8_t saved_level_ = 0;
  int32_t saved_count_ = 0;
  const ZtModelCodeTable no_types_ = {nullptr, 0};
  const ZtModelCodeTable* previous_types_ = nullptr;
};

TEST_F(Usb30Public, TwoCamerasAreListedWithTheirSerialsAndUserIds) {
  Add(0, 0x00C0FFEE, "left camera");
  Add(1, 0x12AB34CD, "");
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, ztGetNumberDevices("", &count));
  ASSERT_EQ(2u, count);
  EXPECT_EQ(0x00C0FFEEu, g_LegacyDeviceList.rows[0].serial);
  EXPECT_EQ(0x12AB34CDu, g_LegacyDeviceList.rows[1].serial);
  EXPECT_EQ(kLegacyTypeUsb30, g_LegacyDeviceList.rows[0].type);

  // Looked up by serial, so the test does not assume that the public index equals the legacy row.
  const int left = IndexOf("00C0FFEE");
  const int right = IndexOf("12AB34CD");
  ASSERT_GE(left, 0);
  ASSERT_GE(right, 0);
  EXPECT_EQ("left camera", Info(static_cast<uint32_t>(left), "device_user_id"));
  EXPECT_EQ("", Info(static_cast<uint32_t>(right), "device_user_id"));
  EXPECT_EQ("USB3.0", Info(static_cast<uint32_t>(left), "device_type"));
  for (const auto& camera : cameras_) EXPECT_TRUE(camera->violations().empty());
}

TEST_F(Usb30Public, ACameraWithoutASerialGetsTheIdOfItsEnhancedSerial) {
  if (system("command -v md5sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "md5sum is not installed";
  const std::string text = "HJKMP0731F2C";
  const uint32_t expected = Md5IdOf(text);
  ASSERT_NE(0u, expected);
  // A serial of all ones counts as none, so the id has to come from the packed serial text.
  Add(0, 0xFFFFFFFF, "", text);
  uint32_t count = 0;
  ASSERT_EQ(KV_OK, ztGetNumberDevices("", &count));
  ASSERT_EQ(1u, count);
  EXPECT_EQ(expected, g_LegacyDeviceList.rows[0].serial);
  EXPECT_STREQ(text.c_str(), g_LegacyDeviceList.rows[0].serial_text);
  char serial[16];
  snprintf(serial, sizeof serial, "%08X", expected);
  EXPECT_GE(IndexOf(serial), 0) << serial;
}

TEST_F(Usb30Public, AnOpenAnswers21UntilTheSensorTypeIsKnownThenRunsToHardwareInitialisation) {
  Add(0, 0x00C0FFEE, "left camera");
  ztSetInitializeHardwareOverride(RecordingInitializeHardware);
  const int index = IndexOf("00C0FFEE");
  ASSERT_GE(index, 0);
  KVHANDLE handle = nullptr;
  EXPECT_EQ(KV_UNKNOWN_HARDWARE, kvOpenDevice(static_cast<uint32_t>(index), &handle));
  // The refusal for an unknown sensor type comes before hardware initialisation, so the recorder
  // has not run.
  EXPECT_EQ(0, g_seen.calls);
  EXPECT_EQ(0, bus_.counts().live_handles) << "the refused open closed the camera";

  const ZtModelCodeRow rows[1] = {{kModelCode, kSalType}};
  const ZtModelCodeTable types = {rows, 1};
  ztSetSalSensorTypes(&types);
  handle = nullptr;
  // KV_NOT_SUPPORTED is the recorder's own answer, which shows that the open got past the sensor
  // type check this time.
  EXPECT_EQ(KV_NOT_SUPPORTED, kvOpenDevice(static_cast<uint32_t>(IndexOf("00C0FFEE")), &handle));
  EXPECT_EQ(1, g_seen.calls);
  EXPECT_EQ(kSalType, g_seen.sal_type);
  EXPECT_EQ("left camera", g_seen.user_id) << "the open read the user id into the context";
  // types and rows are locals of this test, so the fixture's empty table is put back before they
  // go out of scope.
  ztSetSalSensorTypes(&no_types_);
}

}  // namespace
