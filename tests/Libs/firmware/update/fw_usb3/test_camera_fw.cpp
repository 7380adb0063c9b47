// CameraFW against the kit's legacy USB 3.0 cameras: open and close with the
// request channel, every device operation reaching the modelled memory and
// throwing its text on a failed request, the microcontroller requests, the
// readiness probe, the power readings and the speed measurement. Every test
// ends with no USB handle open and no event thread (checked at tear-down).
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Libs/firmware/update/fw_usb3/camera_fw.h"
#include "USB30/UsbDeviceAccess.h"
#include "tests/USB30/transport/usb30_controllers_fixture.h"

namespace {

using usb30test::Bytes;
using usb30test::Camera;
using usb30test::Fx3BootLoader;
using usb30test::Fx3Controllers;
using usb30test::Fx3Image;

// Fills a block with bytes that depend on both position and seed. The step of 11 repeats after 256
// bytes, so the i >> 8 term shifts the next run: with seed 3, byte 0 is 3 and byte 256 is 4. A
// chunk that lands 256 bytes off therefore still compares unequal.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 11 + (i >> 8));
  return out;
}

// The text a call throws; "" when it throws nothing.
std::string Thrown(const std::function<void()>& call) {
  // The result can't tell a call that throws an empty text from one that returns. Anything not
  // derived from std::exception passes through and fails the test by itself.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Fixture for the tests that need a bus. NewCamera puts a camera on it, OpenOn connects a CameraFW
// to that camera, and the tests then compare what CameraFW reports with what the camera model
// recorded. The CameraFW objects are locals of the test bodies, so they are destroyed before
// TearDown runs.
class CameraFwTest : public usb30test::Usb30ControllerCamera {
 protected:
  void TearDown() override {
    Usb30ControllerCamera::TearDown();
    // Checked after the base tear-down, so a thread that outlives both the CameraFW objects and
    // the bus fixture fails the test that started it.
    EXPECT_FALSE(UsbEventThreadRunning());
  }

  // A camera at the next address of this process, with second controllers
  // when asked for.
  Camera* NewCamera(Fx3Controllers::Options controllers = {}, bool bulk = true) {
    // The 7 and 2 are the firmware version that GetCpuVersion reads back. Advancing slot_ gives
    // the cameras of one test different places on the bus, so several can be attached together.
    Camera::Options o = At(7, 2, slot_++);
    o.bulk_endpoints = bulk;
    camera_ = AddCamera(o);
    // A control-only camera has nothing on the bulk endpoints.
    if (!bulk) camera_->device()->instant_in_timeouts = true;
    // The controllers attach to camera_, so they are built after AddCamera. Without a request for
    // any, kit_ keeps its former value: a test may use kit_ only after asking for controllers, and
    // it then belongs to the latest camera that did.
    if (controllers.second != Fx3Controllers::Second::kNone ||
        controllers.loader != Fx3Controllers::Loader::kNone) {
      controllers_.push_back(std::make_unique<Fx3Controllers>(bus_.get(), camera_, controllers));
      kit_ = controllers_.back().get();
    }
    return camera_;
  }
  // Opens the camera with the firmware running (bulk commands).
  void OpenOn(CameraFW* fw, Camera* camera, bool firmware_running = true) {
    // The address and the firmware flag must be set before Open, because the open picks bulk or
    // control commands from that flag. The address is read from the camera at this moment, since a
    // reset moves the camera to another one.
    fw->SelectDevice(camera->bus_address());
    fw->SetFirmwareRunning(firmware_running);
    // A failing ASSERT leaves this helper but not the test that called it, so the later
    // expectations of that test still run.
    ASSERT_TRUE(fw->Open());
    ASSERT_TRUE(fw->IsOpen());
  }
  static Fx3Controllers::Options With(Fx3Controllers::Second second) {
    Fx3Controllers::Options o;
    o.second = second;
    return o;
  }
  static Fx3Controllers::Options WithLoader() {
    Fx3Controllers::Options o;
    o.loader = Fx3Controllers::Loader::kNew;
    return o;
  }
};

// ---- open, close and the request channel ----

TEST_F(CameraFwTest, OpenSetsTheRequestChannelFromTheFirmwareFlag) {
  struct Row {
    const char* name;
    bool firmware_running;
    bool bulk_endpoints;
    bool control_expected;
  };
  // The boot stage row takes the bulk endpoints away as well, so a request sent over the wrong
  // channel would get no answer.
  const Row rows[] = {
      {"firmware running: bulk commands", true, true, false},
      {"boot stage: control transfers", false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera* camera = NewCamera({}, row.bulk_endpoints);
    CameraFW fw;
    OpenOn(&fw, camera, row.firmware_running);
    EXPECT_EQ(row.firmware_running ? 1 : 0, fw.device()->device->bulk_protocol);
    uint8_t version[2] = {};
    fw.GetCpuVersion(version);
    EXPECT_EQ(7, version[0]);
    EXPECT_EQ(2, version[1]);
    // back() needs at least one element. The last command is the version request just made, so its
    // control flag shows the channel in use.
    ASSERT_FALSE(camera->commands().empty());
    EXPECT_EQ(row.control_expected, camera->commands().back().control);
    fw.Close();
    EXPECT_FALSE(fw.IsOpen());
    EXPECT_EQ(0, UsbUsageCount());
  }
}

TEST_F(CameraFwTest, ASecondOpenClosesTheFirstDevice) {
  Camera* camera = NewCamera();
  CameraFW fw;
  OpenOn(&fw, camera);
  // There is no Close in between: the second Open on the same object has to release the first
  // handle, or the counts below would be 2.
  OpenOn(&fw, camera);
  EXPECT_EQ(1, UsbUsageCount());
  EXPECT_EQ(1, camera->device()->live_handles);
  EXPECT_EQ(1, bus_->counts().live_handles);
  // The first open's interface was released with its handle.
  EXPECT_EQ(bus_->counts().opens - 1, bus_->counts().closes);
  fw.Close();
  EXPECT_EQ(0, UsbUsageCount());
  EXPECT_EQ(0, camera->device()->live_handles);
  EXPECT_FALSE(UsbEventThreadRunning());
}

TEST_F(CameraFwTest, OpenFailuresThrowAndLeaveNothingOpen) {
  Camera* camera = NewCamera();
  struct Row {
    // The two driver rows use the address of an attached camera, so the driver number alone can
    // make them fail. The third row has a valid driver and an address where nothing is attached.
    const char* name;
    int32_t driver;
    int32_t address;
    const char* text;
  };
  const Row rows[] = {
      {"unknown driver", 2, camera->bus_address(), "Unknown driver"},
      {"negative driver", -1, camera->bus_address(), "Unknown driver"},
      {"no device there", 1, 0x0777, "Can not open USB3 device using kavri driver"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CameraFW fw;
    fw.SetDriver(row.driver);
    fw.SelectDevice(row.address);
    // Open reports these failures by throwing, not by returning false, so a caller has to be ready
    // to catch.
    EXPECT_EQ(row.text, Thrown([&] { fw.Open(); }));
    EXPECT_FALSE(fw.IsOpen());
    EXPECT_EQ(0, UsbUsageCount());
    EXPECT_FALSE(UsbEventThreadRunning());
  }
  // Driver kind 0 is the maker's driver.
  CameraFW fw;
  fw.SetDriver(0);
  OpenOn(&fw, camera);
  EXPECT_EQ(kUsb3DriverKavri, fw.GetDriver());
}

TEST_F(CameraFwTest, DestroyingAnOpenObjectClosesItsDevice) {
  Camera* camera = NewCamera();
  {
    CameraFW fw;
    OpenOn(&fw, camera);
    EXPECT_EQ(1, UsbUsageCount());
    // Close keeps a device of another driver kind open; destruction does not.
    fw.SetDriver(2);
    // Changing the driver number leaves the handle open, and Close acts on the number set now, not
    // on the one used for the open.
    fw.Close();
    EXPECT_TRUE(fw.IsOpen());
  }
  EXPECT_EQ(0, UsbUsageCount());
  EXPECT_EQ(0, camera->device()->live_handles);
}

TEST_F(CameraFwTest, CamerasOnTheBusCountLikeTheFilterForDriverZeroAndOne) {
  NewCamera();
  NewCamera();
  // A boot loader counts as a camera, so two cameras and one loader give 3. The device added next
  // must not raise that to 4.
  AddBootLoader({});
  bus_->Add(9, 9, 0x04B4, 0x00F4, {1});  // not a boot loader id
  for (int32_t driver : {0, 1}) {
    CameraFW fw;
    fw.SetDriver(driver);
    EXPECT_EQ(3, fw.GetCameraOnBusCount()) << driver;
  }
  CameraFW fw;
  fw.SetDriver(2);
  // An unknown driver throws rather than giving 0, which would read as an empty bus.
  EXPECT_EQ("CameraFW::GetCameraOnBusCount: Invalid driver selected",
            Thrown([&] { fw.GetCameraOnBusCount(); }));
}

// ---- serial and model texts ----

TEST(CameraFwTexts, SerialAndModelAreCutToTheirFields) {
  CameraFW fw;
  // The getters take no buffer size, so the caller must provide the room. The serial is cut to 19
  // characters and the model to 63, which with the terminator fills these 20 and 64 bytes exactly.
  char serial[20];
  char model[64];
  fw.GetCameraSerial(serial);
  fw.GetCameraModel(model);
  EXPECT_STREQ("def_serial", serial);
  EXPECT_STREQ("def_model", model);
  const std::string long_text(100, 'S');
  fw.SetCameraSerial(long_text.c_str());
  fw.SetCameraModel(long_text.c_str());
  fw.GetCameraSerial(serial);
  fw.GetCameraModel(model);
  EXPECT_EQ(std::string(19, 'S'), serial);
  EXPECT_EQ(std::string(63, 'S'), model);
  // A short text after a long one must end at its own terminator, with none of the earlier S
  // characters behind it.
  fw.SetCameraSerial("SN-1");
  fw.GetCameraSerial(serial);
  EXPECT_STREQ("SN-1", serial);
}

TEST(CameraFwTexts, NullPointersThrowTheirTexts) {
  CameraFW fw;
  const std::pair<std::function<void()>, const char*> rows[] = {
      {[&] { fw.SetCameraSerial(nullptr); }, "CameraFW::SetCameraSerial: Invalid parameter"},
      {[&] { fw.GetCameraSerial(nullptr); }, "CameraFW::GetCameraSerial: Invalid parameter"},
      {[&] { fw.SetCameraModel(nullptr); }, "CameraFW::SetCameraModel: Invalid parameter"},
      {[&] { fw.GetCameraModel(nullptr); }, "CameraFW::GetCameraModel: Invalid parameter"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.second, Thrown(row.first));
}

// ---- memories ----

TEST_F(CameraFwTest, SpiFlashWritesReadBackAndAnErasedSectorReadsFF) {
  Camera* camera = NewCamera();
  CameraFW fw;
  OpenOn(&fw, camera);
  // The two blocks lie in neighbouring sectors, 0x10000 in sector 1 and 0x20010 in sector 2, so
  // the erase further down can be shown to touch one and spare the other.
  const Bytes first = Pattern(300, 3);
  const Bytes second = Pattern(200, 9);
  fw.WriteSPI(0x10000, first.data(), 300, 0);
  fw.WriteSPI(0x20010, second.data(), 200, 0);
  // The flash model is read directly first, so a write and a read that share the same addressing
  // mistake can't hide it from the test.
  Bytes cells(300);
  ASSERT_TRUE(camera->flash().Read(0x10000, cells.data(), 300));
  EXPECT_EQ(first, cells);
  Bytes back(300);
  fw.ReadDeviceInfo(0x10000, back.data(), 300, 0);
  EXPECT_EQ(first, back);

  // The argument is a sector number, not an address: sector 1 starts at 0x10000 and sector 3, used
  // in the next test, at 0x30000.
  fw.SectorErase(1);
  fw.ReadDeviceInfo(0x10000, back.data(), 300, 0);
  EXPECT_EQ(Bytes(300, 0xFF), back);
  // The next sector keeps its bytes.
  Bytes other(200);
  fw.ReadDeviceInfo(0x20010, other.data(), 200, 0);
  EXPECT_EQ(second, other);
}

TEST_F(CameraFwTest, APowerCutDuringAPageProgramThrowsAndLeavesAPrefix) {
  Camera* camera = NewCamera();
  CameraFW fw;
  OpenOn(&fw, camera);
  const Bytes data = Pattern(300, 6);
  // The second program lands only its first 10 bytes, then the power is gone.
  camera->flash().CutPowerAfter(2, kvtest::NorTear::Prefix(10));
  EXPECT_EQ("WriteSPI does not respond1", Thrown([&] { fw.WriteSPI(0x30000, data.data(), 300, 0); }));
  const Bytes cells = camera->flash().Bytes(0x30000, 300);
  // Counts how many leading bytes match the data. A data byte of 0xFF equals an erased cell, so
  // the count may run past the real cut, but the check that the rest is 0xFF still holds.
  size_t landed = 0;
  while (landed < cells.size() && cells[landed] == data[landed]) ++landed;
  // More than 10 shows that the first program landed before the torn one added its 10 bytes. Less
  // than 300 shows that the write did not finish. The size of a single program is left open.
  EXPECT_GT(landed, 10u);
  EXPECT_LT(landed, 300u);
  EXPECT_EQ(Bytes(300 - landed, 0xFF), Bytes(cells.begin() + static_cast<long>(landed), cells.end()));
  // With the power still off the erase fails too, and neither failure closes the device, so the
  // caller can go on with the same object once the power is back.
  EXPECT_EQ("SectorErase does not respond", Thrown([&] { fw.SectorErase(3); }));
  EXPECT_TRUE(fw.IsOpen());
  // Back on power the sector erases.
  camera->flash().PowerOn();
  fw.SectorErase(3);
  EXPECT_EQ(Bytes(300, 0xFF), camera->flash().Bytes(0x30000, 300));
}

TEST_F(CameraFwTest, FpgaAndSensorRegistersRoundTrip) {
  Camera* camera = NewCamera();
  CameraFW fw;
  OpenOn(&fw, camera);
  const uint8_t fpga[2] = {0x12, 0x34};
  // The last argument selects the memory: 1 reaches the FPGA registers here, where the flash tests
  // pass 0.
  fw.WriteSPI(9, fpga, 2, 1);
  // Checks that the write reached the register without fixing how the two bytes are packed there.
  // Their order is checked by the read back.
  EXPECT_NE(0u, camera->Fpga(9));
  uint8_t fpga_back[2] = {};
  fw.ReadDeviceInfo(9, fpga_back, 2, 1);
  EXPECT_EQ(0x12, fpga_back[0]);
  EXPECT_EQ(0x34, fpga_back[1]);

  const uint8_t sensor[2] = {0xAB, 0xCD};
  // Width code 0 moves two bytes in each direction.
  fw.Write_Sensor(0x21, sensor, 0);
  EXPECT_TRUE(camera->HasSensor(0, 0x21));
  uint8_t sensor_back[2] = {};
  fw.Read_Sensor(0x21, sensor_back, 0);
  EXPECT_EQ(0xAB, sensor_back[0]);
  EXPECT_EQ(0xCD, sensor_back[1]);

  // A width code above 3 sends nothing and throws nothing.
  const size_t sent = camera->commands().size();
  uint8_t untouched[4] = {1, 2, 3, 4};
  fw.Read_Sensor(0x21, untouched, 4);
  fw.Write_Sensor(0x21, untouched, 7);
  EXPECT_EQ(sent, camera->commands().size());
  EXPECT_EQ(1, untouched[0]);
}

TEST_F(CameraFwTest, Stm32FlashRoundTripsAndTheResetLineIsHeld) {
  Camera* camera = NewCamera(With(Fx3Controllers::Second::kStm32));
  CameraFW fw;
  OpenOn(&fw, camera);
  // The page starts as zeros, so the 0xFF found after the erase can't be its initial content.
  kit_->PutStm32(Fx3Controllers::kStm32Base, Bytes(0x100, 0x00));
  fw.cpu2SetToReset();
  // The single recorded level is 0: the line went low once and was not raised again.
  EXPECT_EQ(Bytes{0}, kit_->reset_levels());
  fw.cpu2PageErase(0, true);
  EXPECT_EQ(Bytes(0x100, 0xFF), kit_->Stm32(Fx3Controllers::kStm32Base, 0x100));
  const Bytes image = Pattern(600, 5);
  // The 600 bytes begin inside the erased page at offset 0x40 and run to 0x298, well past the
  // 0x100 bytes checked above.
  fw.cpu2Write(Fx3Controllers::kStm32Base + 0x40, image.data(), 600, false);
  EXPECT_EQ(image, kit_->Stm32(Fx3Controllers::kStm32Base + 0x40, 600));
  Bytes back(600);
  fw.cpu2Read(Fx3Controllers::kStm32Base + 0x40, back.data(), 600, false);
  EXPECT_EQ(image, back);
  uint8_t sid[12] = {};
  fw.GetSID2(sid, sizeof(sid));
  // The identifier's value is not fixed here. A buffer still full of zeros would mean that nothing
  // was delivered.
  EXPECT_NE(Bytes(12, 0), Bytes(sid, sid + 12));
}

TEST_F(CameraFwTest, C2FlashRoundTrips) {
  Camera* camera = NewCamera(With(Fx3Controllers::Second::kC2));
  CameraFW fw;
  OpenOn(&fw, camera);
  kit_->PutC51Flash(0x200, Bytes(512, 0x00));
  // Takes a page number: page 1 is the 512 bytes at 0x200. The write below covers 0x210 up to
  // 0x33C and so stays within that page.
  fw.c2iPageErase(1);
  EXPECT_EQ(Bytes(512, 0xFF), kit_->C51Flash(0x200, 512));
  const Bytes data = Pattern(300, 8);
  fw.c2iWrite(0x210, data.data(), 300, true);
  EXPECT_EQ(data, kit_->C51Flash(0x210, 300));
  Bytes back(300);
  fw.c2iRead(0x210, back.data(), 300, true);
  EXPECT_EQ(data, back);
}

TEST_F(CameraFwTest, C8051FlashAndEepromRoundTripThroughTheBootLoader) {
  Camera* camera = NewCamera(WithLoader());
  CameraFW fw;
  OpenOn(&fw, camera);
  fw.c51Erase(0x1000);
  EXPECT_EQ(Bytes(0x100, 0xFF), kit_->C51Flash(0, 0x100));
  const Bytes flash = Pattern(700, 2);
  fw.c51WriteFlash(0, flash.data(), 700);
  EXPECT_EQ(flash, kit_->C51Flash(0, 700));
  Bytes back(700);
  fw.c51ReadFlash(0, back.data(), 700);
  EXPECT_EQ(flash, back);
  uint8_t cpu3[4] = {};
  fw.GetCpu3Version(cpu3);
  // The version comes out of the flash image itself, at bytes 5 to 8, so it depends on the write
  // above. With seed 2 these bytes are 57, 68, 79 and 90.
  EXPECT_EQ(Bytes(flash.begin() + 5, flash.begin() + 9), Bytes(cpu3, cpu3 + 4));

  const Bytes eeprom = Pattern(600, 4);
  fw.WriteEepromC51_ZV(0xFC00, eeprom.data(), 600);
  EXPECT_EQ(eeprom, kit_->C51Eeprom(0xFC00, 600));
  Bytes eeprom_back(600);
  fw.ReadEepromC51_ZV(0xFC00, eeprom_back.data(), 600);
  EXPECT_EQ(eeprom, eeprom_back);
  uint8_t cpu4[4] = {};
  fw.GetCpu4Version(cpu4);
  // This version lies in the EEPROM block at offsets 0x0E to 0x11, that is from address 0xFC0E.
  // With seed 4 the bytes are 158, 169, 180 and 191.
  EXPECT_EQ(Bytes(eeprom.begin() + 0x0E, eeprom.begin() + 0x12), Bytes(cpu4, cpu4 + 4));
}

TEST_F(CameraFwTest, BootLoaderTakesTheRamImageOverControlThenTheFirmwareAnswersBulk) {
  const std::vector<usb30test::ImageRecord> records = {{0x40003000, {1, 2, 3, 4, 5, 6, 7, 8}}};
  const Bytes image = Fx3Image(records, 0x40003000);
  Fx3BootLoader* loader = AddBootLoader(image);
  loader->device()->instant_in_timeouts = true;
  {
    // The inner scope closes the boot loader's handle before the started camera is opened by a
    // second object.
    CameraFW fw;
    fw.SelectDevice(loader->bus_address());
    fw.SetFirmwareRunning(false);
    ASSERT_TRUE(fw.Open());
    EXPECT_EQ(0, fw.device()->device->bulk_protocol);
    fw.LoadEmergencyFirmware(image.data(), static_cast<uint32_t>(image.size()));
    EXPECT_EQ(std::vector<uint32_t>{0x40003000}, loader->starts());
    // The first 12 bytes of the image are the header, the record length and the load address. The
    // eight words follow as 32 bytes, so RAM must equal bytes 12 to 43.
    EXPECT_EQ(Bytes(image.begin() + 12, image.begin() + 44), loader->Ram(0x40003000, 32));
  }
  // Starting the image turns the boot loader into a camera at its own address, so the second
  // object must select this camera and not the loader.
  Camera* camera = loader->camera();
  ASSERT_NE(nullptr, camera);
  CameraFW fw;
  OpenOn(&fw, camera, true);
  uint8_t version[2] = {};
  fw.GetCpuVersion(version);
  EXPECT_FALSE(camera->commands().back().control);
}

// ---- failures: one row per operation of the text table ----

TEST_F(CameraFwTest, AFailedRequestThrowsTheOperationsText) {
  uint8_t buffer[4096] = {};
  uint8_t request[16] = {};
  const Bytes image = Fx3Image({{0x40003000, {1, 2}}}, 0x40003000);
  // Maps an operation to a call that triggers it. The calls use the buffers by reference and take
  // the CameraFW as an argument, because the loop makes a fresh one for each row.
  const std::map<CameraFwOp, std::function<void(CameraFW&)>> calls = {
      {CameraFwOp::kReadDeviceInfo, [&](CameraFW& f) { f.ReadDeviceInfo(0, buffer, 64, 0); }},
      {CameraFwOp::kWriteSPI, [&](CameraFW& f) { f.WriteSPI(0, buffer, 64, 0); }},
      {CameraFwOp::kReadFX3, [&](CameraFW& f) { f.ReadFX3(0xC0, buffer, 2); }},
      {CameraFwOp::kWriteFX3, [&](CameraFW& f) { f.WriteFX3(0xD3, buffer, 0); }},
      {CameraFwOp::kReadSensor, [&](CameraFW& f) { f.Read_Sensor(3, buffer, 0); }},
      {CameraFwOp::kWriteSensor, [&](CameraFW& f) { f.Write_Sensor(3, buffer, 0); }},
      {CameraFwOp::kSectorErase, [&](CameraFW& f) { f.SectorErase(2); }},
      {CameraFwOp::kC2iPageErase, [&](CameraFW& f) { f.c2iPageErase(1); }},
      {CameraFwOp::kC2iRead, [&](CameraFW& f) { f.c2iRead(0, buffer, 64, true); }},
      {CameraFwOp::kC2iWrite, [&](CameraFW& f) { f.c2iWrite(0, buffer, 64, true); }},
      {CameraFwOp::kCpu2SetToReset, [&](CameraFW& f) { f.cpu2SetToReset(); }},
      {CameraFwOp::kCpu2PageErase, [&](CameraFW& f) { f.cpu2PageErase(1, true); }},
      {CameraFwOp::kCpu2Read, [&](CameraFW& f) { f.cpu2Read(0x08000000, buffer, 64, true); }},
      {CameraFwOp::kCpu2Write, [&](CameraFW& f) { f.cpu2Write(0x08000000, buffer, 64, true); }},
      {CameraFwOp::kGetSID2, [&](CameraFW& f) { f.GetSID2(buffer, 12); }},
      {CameraFwOp::kC51Erase, [&](CameraFW& f) { f.c51Erase(0x200); }},
      {CameraFwOp::kC51WriteFlash, [&](CameraFW& f) { f.c51WriteFlash(0, buffer, 64); }},
      {CameraFwOp::kC51ReadFlash, [&](CameraFW& f) { f.c51ReadFlash(0, buffer, 64); }},
      {CameraFwOp::kWriteEepromC51, [&](CameraFW& f) { f.WriteEepromC51_ZV(0, buffer, 64); }},
      {CameraFwOp::kReadEepromC51, [&](CameraFW& f) { f.ReadEepromC51_ZV(0, buffer, 64); }},
      {CameraFwOp::kLoadEmergencyFirmware,
       [&](CameraFW& f) { f.LoadEmergencyFirmware(image.data(), static_cast<uint32_t>(image.size())); }},
      {CameraFwOp::kSendCommandToStmMcu,
       [&](CameraFW& f) { f.SendCommandToStmMcu(0, buffer, sizeof(buffer), request, 10); }},
      {CameraFwOp::kGetCpuVersion, [&](CameraFW& f) { f.GetCpuVersion(buffer); }},
  };
  // An operation added to the enum without a call here fails at once instead of going untested.
  ASSERT_EQ(static_cast<size_t>(CameraFwOp::kCount), calls.size());
  const std::set<CameraFwOp> c51 = {CameraFwOp::kC51Erase, CameraFwOp::kC51WriteFlash,
                                    CameraFwOp::kC51ReadFlash, CameraFwOp::kWriteEepromC51,
                                    CameraFwOp::kReadEepromC51};
  for (const CameraFwOpText& row : kCameraFwOpTexts) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(1u, calls.count(row.op)) << "no call for this operation";
    // A camera carries one kind of second controller, so the three C2 operations get a C2 part and
    // the remaining ones an STM32.
    const Fx3Controllers::Second second = row.op == CameraFwOp::kC2iPageErase ||
                                                  row.op == CameraFwOp::kC2iRead ||
                                                  row.op == CameraFwOp::kC2iWrite
                                              ? Fx3Controllers::Second::kC2
                                              : Fx3Controllers::Second::kStm32;
    CameraFW fw;
    if (row.op == CameraFwOp::kLoadEmergencyFirmware) {
      // The boot loader refuses the first RAM piece.
      Fx3BootLoader* loader = AddBootLoader(image, 1);
      loader->device()->instant_in_timeouts = true;
      fw.SelectDevice(loader->bus_address());
      ASSERT_TRUE(fw.Open());
    } else {
      Fx3Controllers::Options options = With(second);
      options.loader = Fx3Controllers::Loader::kNew;
      Camera* camera = NewCamera(options);
      OpenOn(&fw, camera);
      if (c51.count(row.op) != 0) {
        // The C8051 channel retries a packet: every request from now fails.
        kit_->FailAt(1, -1);
      } else {
        // Scripted after the open, because the open itself reads the firmware version and would
        // use up the failure.
        camera->Script({Camera::Failed()});
      }
    }
    EXPECT_EQ(row.failure, Thrown([&] { calls.at(row.op)(fw); }));
    // A failed operation throws but leaves the device open, so closing it stays with the caller.
    EXPECT_TRUE(fw.IsOpen());
  }
}

// ---- microcontroller requests ----

class CameraFwMcu : public CameraFwTest {
 protected:
  // Needs at least one request already recorded for this camera, as back() on an empty list is
  // undefined.
  uint16_t LastId(Camera* camera) const { return camera->mcu_commands().back().request_id; }
  void Request(CameraFW* fw, uint16_t command = 7) {
    // The 12 request bytes are what the frame's length field must show. The command number travels
    // separately.
    uint8_t answer[64] = {};
    uint8_t request[12] = {};
    fw->McuRequest(command, answer, sizeof(answer), request, sizeof(request));
  }
};

TEST_F(CameraFwMcu, TheFrameCarriesPrefixLengthCommandAndAProcessWideId) {
  Camera* first = NewCamera();
  Camera* second = NewCamera();
  CameraFW a;
  CameraFW b;
  OpenOn(&a, first);
  OpenOn(&b, second);
  Request(&a, 7);
  const Camera::McuCommand sent = first->mcu_commands().back();
  EXPECT_EQ(kFx3McuPrefix, sent.prefix);
  EXPECT_EQ(12, sent.length);
  EXPECT_EQ(0, sent.reserved);
  EXPECT_EQ(7, sent.code);
  // The first id is taken as found, since earlier requests in the same process have moved the
  // counter. Only the steps from it are checked, and the casts let them wrap.
  const uint16_t id = sent.request_id;
  Request(&b);
  EXPECT_EQ(static_cast<uint16_t>(id + 1), LastId(second));
  Request(&a);
  EXPECT_EQ(static_cast<uint16_t>(id + 2), LastId(first));
}

TEST_F(CameraFwMcu, TheIdWrapsAt16Bits) {
  Camera* camera = NewCamera();
  CameraFW fw;
  OpenOn(&fw, camera);
  // Sets the id that the next request carries, so 0xFFFE is itself sent. The counter then goes
  // through 0xFFFF to 0, and 0 is used like any other id.
  CameraFW::SetNextMcuRequestId(0xFFFE);
  Request(&fw);
  EXPECT_EQ(0xFFFE, LastId(camera));
  Request(&fw);
  EXPECT_EQ(0xFFFF, LastId(camera));
  Request(&fw);
  EXPECT_EQ(0, LastId(camera));
  Request(&fw);
  EXPECT_EQ(1, LastId(camera));
}

// The id counter is shared by every CameraFW of the process, and two updaters
// may be owned by two threads: no two requests carry one id.
TEST_F(CameraFwMcu, UpdatersOnTwoThreadsNeverSendOneIdTwice) {
  Camera* first = NewCamera();
  Camera* second = NewCamera();
  CameraFW a;
  CameraFW b;
  OpenOn(&a, first);
  OpenOn(&b, second);
  // Starting at 0 keeps the 600 ids clear of the 16-bit wrap, so the test does not depend on where
  // the counter stood.
  CameraFW::SetNextMcuRequestId(0);
  constexpr int kEach = 300;
  std::string failures[2];
  auto run = [this](CameraFW* fw, std::string* failure) {
    // Each thread stops at its first failure and writes to a string of its own. The strings and
    // the recorded commands are read after both joins, so they need no lock.
    for (int i = 0; i < kEach && failure->empty(); ++i) *failure = Thrown([&] { Request(fw); });
  };
  std::thread one(run, &a, &failures[0]);
  std::thread two(run, &b, &failures[1]);
  one.join();
  two.join();
  EXPECT_EQ("", failures[0]);
  EXPECT_EQ("", failures[1]);
  std::set<uint16_t> ids;
  for (Camera* camera : {first, second}) {
    for (const Camera::McuCommand& sent : camera->mcu_commands()) ids.insert(sent.request_id);
  }
  // A set drops duplicates, so one repeated id among the 2 * 300 requests would leave 599.
  EXPECT_EQ(2u * kEach, ids.size());
}

TEST_F(CameraFwMcu, AnswersAreCheckedInPrefixStatusIdOrder) {
  Camera* camera = NewCamera();
  CameraFW fw;
  OpenOn(&fw, camera);
  // Gives LastId a recorded request to start from before the first row.
  Request(&fw);
  struct Row {
    const char* name;
    std::function<void(Camera::McuAnswer*, uint16_t next_id)> set;
    const char* text;  // "" accepted
  };
  // Statuses 0 and 2 are both accepted. The row with a wrong prefix and status 5 fixes the order
  // of the checks: the prefix text wins.
  const Row rows[] = {
      {"status 0", [](Camera::McuAnswer*, uint16_t) {}, ""},
      {"status 2", [](Camera::McuAnswer* a, uint16_t) { a->status = 2; }, ""},
      {"status 1", [](Camera::McuAnswer* a, uint16_t) { a->status = 1; },
       "MCU Communication ERROR ack"},
      {"status 3", [](Camera::McuAnswer* a, uint16_t) { a->status = 3; },
       "MCU Communication ERROR ack"},
      {"wrong prefix", [](Camera::McuAnswer* a, uint16_t) { a->prefix = 0x0CF3; },
       "MCU Communication ERROR Prefix"},
      {"wrong prefix before a bad status",
       [](Camera::McuAnswer* a, uint16_t) { a->prefix = 0x1234; a->status = 5; },
       "MCU Communication ERROR Prefix"},
      {"another id", [](Camera::McuAnswer* a, uint16_t id) { a->request_id = static_cast<uint16_t>(id + 9); },
       "MCU Communication ERROR req_id"},
      {"request fails", [](Camera::McuAnswer* a, uint16_t) { a->fail_request = true; },
       "MCU Communication ERROR u3VrReqBulkBid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera::McuAnswer answer;
    // Predicts the id of the coming request for the row that answers with another one. If the last
    // id was 40, the request carries 41 and that row answers 50.
    row.set(&answer, static_cast<uint16_t>(LastId(camera) + 1));
    camera->SetMcuAnswer(answer);
    EXPECT_EQ(row.text, Thrown([&] { Request(&fw); }));
    EXPECT_TRUE(fw.IsOpen());
  }
}

TEST_F(CameraFwMcu, TheTransportsOwnCommandRefusesStatus2) {
  Camera* camera = NewCamera();
  CameraFW fw;
  OpenOn(&fw, camera);
  Camera::McuAnswer answer;
  answer.version = 0x0456;
  camera->SetMcuAnswer(answer);
  uint16_t version = 0;
  fw.GetCpu2Version(&version);
  EXPECT_EQ(0x0456, version);
  // McuRequest accepts status 2, as the rows of the previous test show, but the version request
  // goes through a stricter path that takes it as a failure.
  answer.status = 2;
  camera->SetMcuAnswer(answer);
  EXPECT_EQ("CameraFW::SendCommandToStmMcu failed", Thrown([&] { fw.GetCpu2Version(&version); }));
}

TEST_F(CameraFwMcu, PowerReadingsOpenReadAndClose) {
  Camera* camera = NewCamera();
  Camera::McuAnswer answer;
  // The raw readings are keyed by the command that asks for them, 12 for the first value and 13
  // for the second.
  answer.words = {{12, 2048}, {13, 1000}};
  camera->SetMcuAnswer(answer);
  CameraFW fw;
  fw.SelectDevice(camera->bus_address());
  fw.SetFirmwareRunning(true);
  float first = 0, second = 0;
  // This call opens the device and closes it again by itself. The caller sets just the address and
  // the firmware flag.
  fw.GetPowerMeasurements(&first, &second);
  EXPECT_FALSE(fw.IsOpen());
  EXPECT_EQ(0, UsbUsageCount());
  const auto sent = camera->mcu_commands();
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(12, sent[0].code);
  EXPECT_EQ(13, sent[1].code);
  // The raw value is scaled by 1.8 / 4096 and then by 4, so 2048, half of the range, gives 0.9 and
  // then 3.6. The second reading uses a factor of 1.42: 1000 gives about 0.624.
  EXPECT_FLOAT_EQ(static_cast<float>(2048 * 1.8 / 4096 * 4), first);
  EXPECT_FLOAT_EQ(static_cast<float>(1000 * 1.42 * 1.8 / 4096), second);
  EXPECT_NEAR(3.6, first, 1e-5);
}

// ---- readiness, reset and the speed measurement ----

TEST_F(CameraFwTest, FirmwareReadinessFollowsTheProbeAndTheReadyFlag) {
  struct Row {
    const char* name;
    uint32_t ready_after_ms;
    bool probe_fails;
    bool ready;
    bool open_after;
  };
  // An answer of "not ready" keeps the device open, so the caller can ask again. A probe that
  // fails closes it, and the caller has to open it anew.
  const Row rows[] = {
      {"ready at once", 0, false, true, true},
      {"never ready", Camera::kNeverReady, false, false, true},
      {"probe fails: closed", 0, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built without NewCamera, which has no way to set the ready delay.
    Camera::Options o = At(7, 2, slot_++);
    o.ready_after_ms = row.ready_after_ms;
    Camera* camera = AddCamera(o);
    CameraFW fw;
    OpenOn(&fw, camera);
    // Must come after the open, whose own version read would otherwise take the scripted failure.
    if (row.probe_fails) camera->Script({Camera::Failed()});
    EXPECT_EQ(row.ready, fw.IsFirmwareReady());
    EXPECT_EQ(row.open_after, fw.IsOpen());
    EXPECT_EQ(row.open_after ? 1 : 0, UsbUsageCount());
  }
}

TEST_F(CameraFwTest, ResetRequestHandsBackTheTransportsResult) {
  Camera* camera = NewCamera();
  CameraFW fw;
  OpenOn(&fw, camera);
  const uint16_t before = camera->bus_address();
  // Success is any value other than 0. The camera comes back at another address, so a caller that
  // goes on has to select it again.
  EXPECT_NE(0u, fw.SendResetRequest());
  EXPECT_EQ(1, camera->reset_requests());
  EXPECT_NE(before, camera->bus_address());
}

class CameraFwSpeed : public CameraFwTest {
 protected:
  void TearDown() override {
    // Puts the priority back after each speed test, also when the measurement ended in an
    // exception, so that later tests in the process run at the normal one.
    SetThreadPriority(nullptr, THREAD_PRIORITY_NORMAL);
    CameraFwTest::TearDown();
  }
};

TEST_F(CameraFwSpeed, MeasuresUntil200MillisecondsPassed) {
  Camera* camera = NewCamera();
  camera->SetLoopbackCost(1);
  CameraFW fw;
  fw.SelectDevice(camera->bus_address());
  fw.SetFirmwareRunning(true);
  testing::internal::CaptureStdout();
  fw.MeasureControlPointSpeed(1);
  const std::string printed = testing::internal::GetCapturedStdout();
  // One millisecond per round: the 201st round passes 200 ms.
  EXPECT_EQ(201, camera->loopback_reads());
  EXPECT_EQ(201, camera->loopback_writes());
  EXPECT_TRUE(fw.speed_measured());
  // 201 rounds of 512 bytes in 201 ms are 512 bytes per millisecond, which the printed line gives
  // as 512KB/s. The limit must be passed, not just reached, so 200 rounds are not enough.
  EXPECT_EQ(201 * 512 / 201, fw.control_point_speed());
  EXPECT_EQ("Measured control point speed 512KB/s in time 201ms\n", printed);
  // The measurement leaves the device open, unlike the power readings, which close it.
  EXPECT_TRUE(fw.IsOpen());
}

TEST_F(CameraFwSpeed, FailuresAndUnknownKindsThrow) {
  CameraFW unknown;
  EXPECT_EQ("Measure type not supported", Thrown([&] { unknown.MeasureControlPointSpeed(2); }));
  // The kind is checked before anything is opened, so this object needs no camera.
  EXPECT_FALSE(unknown.IsOpen());

  Camera* camera = NewCamera();
  CameraFW fw;
  fw.SelectDevice(camera->bus_address());
  fw.SetFirmwareRunning(true);
  // The open reads the firmware version first.
  camera->Script({Camera::Done({7, 2})});
  camera->Script({Camera::Failed()});
  EXPECT_EQ("Error on read measurement", Thrown([&] { fw.MeasureControlPointSpeed(1); }));
  EXPECT_FALSE(fw.speed_measured());
  // Closing makes the next measurement open the device again, and that open takes the first of the
  // new answers. The 512 bytes then satisfy the read, so the failure falls on the write.
  fw.Close();
  camera->Script({Camera::Done({7, 2})});
  camera->Script({Camera::Done(Bytes(512, 1))});
  camera->Script({Camera::Failed()});
  EXPECT_EQ("Error on write measurement", Thrown([&] { fw.MeasureControlPointSpeed(1); }));
}

}  // namespace
