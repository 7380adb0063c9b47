// The kit's legacy USB 2.0 camera as a host reaches it through the USB seam:
// its EEPROM at the I2C addresses a real one answers, register reads that
// change from read to read, and the temperature sensor.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/UsbBackend.h"
#include "tests/support/fake_hw/legacy_fx2_camera.h"
#include "tests/support/fake_hw/usb_device_model.h"

namespace legacy_fx2_camera_test {

using Camera = fakehw::LegacyFx2Camera;

// Reads and writes a simulated USB 2.0 camera with vendor control requests and checks the bytes
// that come back. Open() puts a camera with a chosen EEPROM size on the fixture's bus and opens
// it, and has to run before the other helpers, which use the handle it sets. Tests prepare
// contents directly on the camera object, then look at them through the USB requests. A request
// the camera does not accept shows twice, as an empty answer from Read() and as an entry in
// violations().
constexpr uint8_t kIn = 0xC0;
// Vendor requests to the device itself; kIn is the same with the direction bit 0x80 set.
constexpr uint8_t kOut = 0x40;

class Fx2Host : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the camera is still there when its handle closes.
  // The null checks also cover a test that has already closed everything itself.
  void TearDown() override {
    if (handle_ != nullptr) usb()->close(handle_);
    if (context_ != nullptr) usb()->exit(context_);
  }
  const UsbBackend* usb() { return GetUsbBackend(); }

  // Overwrites the camera, context and handle, so a second call in one test needs the earlier ones
  // released first.
  Camera& Open(uint32_t eeprom_size) {
    Camera::Options options;
    options.bus = 3;
    options.address = 9;
    options.fpga_configured = true;
    options.eeprom_size = eeprom_size;
    camera_ = std::make_unique<Camera>(&bus_, options);
    EXPECT_EQ(0, usb()->init(&context_));
    libusb_device** list = nullptr;
    const ssize_t count = usb()->get_device_list(context_, &list);
    for (ssize_t i = 0; i < count; ++i) {
      if (usb()->get_bus_number(list[i]) == 3 && usb()->get_device_address(list[i]) == 9) {
        EXPECT_EQ(0, usb()->open(list[i], &handle_));
      }
    }
    usb()->free_device_list(list, 1);
    EXPECT_NE(nullptr, handle_);
    return *camera_;
  }
  // Answers the bytes read, or an empty list when the request stalled.
  std::vector<uint8_t> Read(uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    std::vector<uint8_t> data(length);
    const int got =
        usb()->control_transfer(handle_, kIn, request, value, index, data.data(), length, 100);
    // Other transfer errors end here as well as a stall, so tests that expect an empty answer also
    // check the violations.
    if (got < 0) return {};
    data.resize(static_cast<size_t>(got));
    return data;
  }
  // The register number goes in the value field and the answer comes low byte first. A wrong
  // length is reported by the check and then answered as 0xFFFF, which avoids indexing past the
  // end.
  uint16_t ReadRegister(uint8_t reg) {
    const std::vector<uint8_t> bytes = Read(0xB4, reg, 0, 2);
    EXPECT_EQ(2u, bytes.size());
    return bytes.size() == 2 ? static_cast<uint16_t>(bytes[0] | bytes[1] << 8) : 0xFFFF;
  }
  // The new value travels in the index field, with no data stage, so success is exactly 0.
  void WriteRegister(uint8_t reg, uint16_t value) {
    EXPECT_EQ(0, usb()->control_transfer(handle_, kOut, 0xB3, reg, value, nullptr, 0, 100));
  }

  fakehw::UsbBus bus_;
  std::unique_ptr<Camera> camera_;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
};

// The i / 256 term makes the 256-byte blocks differ; i * 7 alone repeats every 256 bytes, and a
// read from the wrong block would go unnoticed. Offset 0 holds 0 and offset 0x100 holds 1.
std::vector<uint8_t> Counting(size_t size) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 256);
  return out;
}

TEST_F(Fx2Host, TheSmallEepromAnswersAtEachOfItsBlockDevices) {
  Camera& camera = Open(2048);
  const std::vector<uint8_t> contents = Counting(2048);
  camera.SetEeprom(0, contents);
  struct Case {
    uint8_t device;
    uint16_t index;
    uint32_t address;
  };
  // The device's low three bits pick a 256-byte block and the index is the offset in it: 0x52 with
  // index 0x08 is 2 * 0x100 + 8 = 0x208. The read at 0x7F0 ends exactly at the last byte of the
  // 2048.
  const std::vector<Case> cases = {
      {0x50, 0x00, 0x000}, {0x50, 0x10, 0x010},  {0x51, 0x00, 0x100}, {0x52, 0x08, 0x208},
      {0x57, 0xF0, 0x7F0}, {0x50, 0x3F0, 0x3F0},  // the whole address through device 0x50
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> expected(contents.begin() + c.address,
                                        contents.begin() + c.address + 16);
    EXPECT_EQ(expected, Read(0xB1, c.device, c.index, 16))
        << "device " << std::hex << int{c.device} << " index " << c.index;
  }
  EXPECT_TRUE(camera.violations().empty()) << camera.violations()[0];
  // Block devices are the EEPROM's: no sensor traffic.
  EXPECT_TRUE(camera.Traffic().empty());
}

TEST_F(Fx2Host, EepromAddressingBreaksAreViolations) {
  struct Case {
    std::string name;
    uint32_t size;
    uint8_t request;
    uint8_t device;
    uint16_t index;
  };
  // The first case starts at 0x7F8 and its 16 bytes would run to 0x808, past the end at 0x800. The
  // others use the request or device number that belongs to the other EEPROM size.
  const std::vector<Case> cases = {
      {"last block read past the end", 2048, 0xB1, 0x57, 0xF8},
      {"small EEPROM read the large one's way", 2048, 0xB9, 0x51, 0x0000},
      {"large EEPROM read as a block device", 16384, 0xB1, 0x52, 0x00},
      {"large EEPROM read as device 0x50", 16384, 0xB1, 0x50, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera& camera = Open(c.size);
    EXPECT_TRUE(Read(c.request, c.device, c.index, 16).empty());
    EXPECT_EQ(1u, camera.violations().size());
    // Each case opens its own camera at the same bus address, so the old one must leave the bus
    // before Open() builds the next. The pointers are cleared so that TearDown does not close them
    // again and Open()'s null check tests the new handle.
    usb()->close(handle_);
    usb()->exit(context_);
    handle_ = nullptr;
    context_ = nullptr;
    camera_.reset();
  }
}

// The firmware's reset never completes: the host's transfer fails, the
// camera counts it and answers as before; read, it is no request it knows.
TEST_F(Fx2Host, TheResetRequestNeverCompletesAndIsCounted) {
  Camera& camera = Open(2048);
  WriteRegister(5, 0x1234);
  EXPECT_GT(0, usb()->control_transfer(handle_, kOut, 0xFF, 0, 0, nullptr, 0, 100));
  EXPECT_EQ(1, camera.resets());
  EXPECT_TRUE(camera.violations().empty());
  // The register keeps its value, so the request is counted without clearing the camera's state.
  EXPECT_EQ(0x1234, ReadRegister(5));
  fakehw::DeviceState state;
  camera.AddState(&state);
  EXPECT_EQ(1u, state.at("lfx2:resets"));
  // The same request number sent as a read is refused as a violation and leaves the reset count at
  // 1.
  EXPECT_TRUE(Read(0xFF, 0, 0, 2).empty());
  EXPECT_EQ(1u, camera.violations().size());
  EXPECT_EQ(1, camera.resets());
}

TEST_F(Fx2Host, TheLargeEepromStillAnswersAsDevice0x51WithASwappedIndex) {
  Camera& camera = Open(16384);
  const std::vector<uint8_t> contents = Counting(16384);
  camera.SetEeprom(0, contents);
  const std::vector<uint8_t> expected(contents.begin() + 0x3A10, contents.begin() + 0x3A18);
  // The index is the address with its two bytes swapped: 0x103A reads from 0x3A10.
  EXPECT_EQ(expected, Read(0xB9, 0x51, 0x103A, 8));
  EXPECT_TRUE(camera.violations().empty());
}

TEST_F(Fx2Host, ARegisterSequenceAnswersInTurnRepeatsItsLastAndEndsAtAWrite) {
  Camera& camera = Open(2048);
  camera.SetRegister(12, 0x0055);
  camera.SetRegisterSequence(12, {0x8001, 0x8001, 0x0001});
  std::vector<uint16_t> seen;
  // Five reads of a three-entry sequence: the entries come in order, then the last one repeats.
  // The 0x0055 set before does not show while the sequence is in force.
  for (int i = 0; i < 5; ++i) seen.push_back(ReadRegister(12));
  EXPECT_EQ((std::vector<uint16_t>{0x8001, 0x8001, 0x0001, 0x0001, 0x0001}), seen);
  // Other registers are not affected.
  camera.SetRegister(13, 0x1234);
  EXPECT_EQ(0x1234, ReadRegister(13));

  camera.SetRegisterSequence(12, {0x8000});  // a busy bit that never clears
  EXPECT_EQ(0x8000, ReadRegister(12));
  EXPECT_EQ(0x8000, ReadRegister(12));
  // A host write drops the sequence, and the register then holds the written value from read to
  // read.
  WriteRegister(12, 0x0042);
  EXPECT_EQ(0x0042, ReadRegister(12));
  EXPECT_EQ(0x0042, ReadRegister(12));
}

TEST_F(Fx2Host, TheTemperatureSensorHoldsSixteenthsLeftAlignedAndItsIdentification) {
  Camera& camera = Open(2048);
  struct Case {
    double celsius;
    uint16_t word;
  };
  // The word is the temperature times 256 in 16-bit two's complement, which is sixteenths of a
  // degree shifted left by four: 25.0 gives 6400 = 0x1900, and -25.5 gives -6528 = 0xE680.
  const std::vector<Case> cases = {
      {25.0, 0x1900}, {0.0625, 0x0010}, {-0.0625, 0xFFF0}, {-25.5, 0xE680},
      {127.9375, 0x7FF0}, {-128.0, 0x8000},
  };
  for (const Case& c : cases) {
    camera.SetTemperature(c.celsius);
    // The word arrives high byte first, unlike the camera's own registers. The extra parentheses
    // keep the macro from splitting the braces at their commas.
    EXPECT_EQ((std::vector<uint8_t>{static_cast<uint8_t>(c.word >> 8),
                                    static_cast<uint8_t>(c.word)}),
              Read(0xB1, Camera::kTemperatureDevice, 0, 2))
        << c.celsius;
  }
  // The index selects the sensor's register: 0 is the temperature, 1 the identification, which
  // does not depend on the temperature set.
  EXPECT_EQ((std::vector<uint8_t>{0x10, 0x26}), Read(0xB1, Camera::kTemperatureDevice, 1, 2));
  EXPECT_TRUE(camera.violations().empty());
}

}  // namespace legacy_fx2_camera_test
