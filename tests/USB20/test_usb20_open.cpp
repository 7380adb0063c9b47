// The legacy USB 2.0 camera open: FPGA check and configuration, timing
// profiles, the packet-size setting, the firmware upload with the camera's
// return, and the open's failures.
#include <string>

#include "tests/USB20/usb20_camera_fixture.h"
#include "tests/support/log_capture.h"

namespace usb20test {
namespace {

using Open20 = Usb20Camera;

// A profile with both sections.
std::string Profile(size_t firmware = 500, size_t bitstream = 3000) {
  // The seeds differ, 1 for the firmware and 2 for the bitstream, so a mix-up of the sections
  // shows in the data. The default 3000 bitstream bytes fit into a single 8192-byte block.
  return "// timing profile\r\nModeCnt 1\r\n" + Section(kFirmwareMarker, Pattern(firmware, 1)) +
         Section(kBitstreamMarker, Pattern(bitstream, 2));
}

// Counts vendor requests with this number in either direction: bits 5 and 6 of the request type
// hold the kind, and both 0x40 and 0xC0 leave 0x40 under the mask. A standard request that happens
// to share the number is left out.
size_t CountOf(const std::vector<Camera::Request>& requests, uint8_t request) {
  size_t n = 0;
  for (const auto& r : requests) n += r.request == request && (r.type & 0x60) == 0x40;
  return n;
}

// The open asks the FPGA for two identity bytes, loads the bitstream if they are wrong and then
// asks again. The cases cover each way through that sequence.
TEST_F(Open20, FpgaCheckDecidesWhetherTheBitstreamIsLoaded) {
  struct Case {
    const char* name;
    bool configured;
    std::array<uint8_t, 2> id;
    size_t bitstream_bytes;  // 0: the load never configures it
    std::string profile;
    bool opens;
    bool loads;
    const char* message;
  };
  // The bytes must come in the order 0xDA 0xDE: swapped, they cause a load, and since they are
  // still swapped afterwards the open fails. A profile without a bitstream section fails earlier,
  // before any controller write or block.
  const Case cases[] = {
      {"answers 0xDA 0xDE", true, {0xDA, 0xDE}, 8192, Profile(), true, false, ""},
      {"answers 0xDE 0xDA", true, {0xDE, 0xDA}, 8192, Profile(), false, true,
       "USB20: FPGA doesn't respond"},
      {"configured by the load", false, {0xDA, 0xDE}, 8192, Profile(), true, true, ""},
      {"load does not take", false, {0xDA, 0xDE}, 0, Profile(), false, true,
       "USB20: FPGA doesn't respond"},
      {"profile without bitstream", false, {0xDA, 0xDE}, 8192,
       Section(kFirmwareMarker, Pattern(10)), false, false, ""},
  };
  uint8_t address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteProfile(3, c.profile);
    Camera::Options options;
    options.address = address++;
    options.fpga_configured = c.configured;
    options.fpga_id = c.id;
    options.bitstream_bytes = c.bitstream_bytes;
    Camera* camera = AddCamera(options);
    ZTUSBDEVICE* record = nullptr;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      record = OpenDeviceUSB20(camera->bus_address());
    });
    // A failed open has two forms, the kUsb20OpenFailed record and null, so both have to be ruled
    // out before the record is used.
    EXPECT_EQ(c.opens, record != kUsb20OpenFailed && record != nullptr);
    EXPECT_EQ(c.loads, !camera->load_blocks().empty());
    if (!c.loads) {
      EXPECT_EQ(0u, CountOf(camera->requests(), kVr20Fx2Write));
      EXPECT_EQ(0u, CountOf(camera->requests(), kVr20SfrWrite));
    }
    EXPECT_NE(std::string::npos, log.find(c.message)) << log;
    if (c.opens) {
      // Puts the record into a handle on the fixture's list, so that CloseAll closes it like any
      // other.
      handles_.push_back(NewHandle(record));
      EXPECT_EQ(camera->bus_address(), record->bus_address);
    }
    CloseAll();
    // The use of the USB library must be given back after a failed open as well as after a close,
    // or the count would grow from case to case.
    EXPECT_EQ(0, UsbUsageCount());
  }
}

TEST_F(Open20, EepromSizeFromTheControllerRegister) {
  for (uint32_t size : {2048u, 16384u}) {
    Camera* camera = AddReadyCamera(size, static_cast<uint8_t>(size == 2048 ? 1 : 2));
    ZTDEVICEHANDLE* handle = Open(camera);
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(size, handle->device->eeprom_size);
    // One register read per open is enough: the size is kept in the device record, where the I2C
    // requests later look it up to choose their addressing.
    const auto reads = camera->RequestsOf(kVr20Fx2Read);
    ASSERT_EQ(1u, reads.size());
    EXPECT_EQ(0xE678, reads[0].value);
    CloseAll();
  }
}

TEST_F(Open20, BcdDeviceFiveUsesTheAlternativeSetUp) {
  // The bcdDevice value also serves as the bus address, which keeps the three cameras apart.
  for (uint16_t bcd : {3, 5, 7}) {
    SCOPED_TRACE(bcd);
    WriteProfile(bcd, Profile());
    Camera::Options options;
    options.address = static_cast<uint8_t>(bcd);
    options.bcd_device = bcd;
    options.bitstream_bytes = 8192;
    Camera* camera = AddCamera(options);
    ASSERT_NE(nullptr, Open(camera));
    bool alternative = false;
    // 0xB5 is the value of the request here, the register being written. Of the two set-up
    // sequences only the alternative one writes it, so a single hit tells them apart.
    for (const auto& r : camera->RequestsOf(kVr20SfrWrite)) alternative |= r.value == 0xB5;
    EXPECT_EQ(bcd == 5, alternative);
    CloseAll();
  }
}

TEST_F(Open20, ProfileFromTheEmbeddedResourceWhenNoFileOpens) {
  struct Case {
    uint16_t bcd;
    uint32_t resource;
  };
  // An even value and the odd one above it share a resource: 2 and 3, 4 and 5, 6 and 7. The even
  // ones stand for a controller still without firmware, the odd ones for the same camera with it.
  const Case cases[] = {{2, 101}, {3, 101}, {6, 128}, {7, 128}, {4, 103}, {5, 103}, {0xA001, 103}};
  const std::string text = Profile();
  uint8_t address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bcd);
    const Usb20Profile* profile = Usb20ProfileFor(c.bcd);
    ASSERT_NE(nullptr, profile);
    EXPECT_EQ(c.resource, profile->resource);
    if ((c.bcd & 1) == 0 || c.bcd == 0xA001) continue;  // opened in the upload test
    // The second pointer is one past the last byte, so the length is the difference of the two.
    const ZtResource rows[] = {{c.resource, reinterpret_cast<const uint8_t*>(text.data()),
                                reinterpret_cast<const uint8_t*>(text.data() + text.size())}};
    const ZtResourceTable table = {rows, 1};
    // The table is global but points at locals of this loop pass, so it must be reset before they
    // go. That is why only EXPECT is used until then: a failing ASSERT would return with the table
    // still set.
    ztSetResourceTable(&table);
    Camera::Options options;
    options.address = address++;
    options.bcd_device = c.bcd;
    options.bitstream_bytes = 8192;
    Camera* camera = AddCamera(options);
    EXPECT_NE(nullptr, Open(camera));
    // No profile file was written in this test, so the one block can only come from the resource
    // text.
    EXPECT_EQ(1u, camera->load_blocks().size());
    CloseAll();
    ztSetResourceTable(&kNoResources);
  }
  EXPECT_EQ(nullptr, Usb20ProfileFor(1));
  EXPECT_EQ(nullptr, Usb20ProfileFor(8));
}

TEST_F(Open20, WithoutAProfileTheOpenFails) {
  for (uint16_t bcd : {3, 9}) {
    Camera::Options options;
    options.address = static_cast<uint8_t>(bcd);
    options.bcd_device = bcd;
    // With the FPGA already configured no load is needed, so the failure comes from the missing
    // profile alone.
    options.fpga_configured = true;
    Camera* camera = AddCamera(options);
    EXPECT_EQ(kUsb20OpenFailed, OpenDeviceUSB20(camera->bus_address())) << bcd;
    EXPECT_EQ(0, UsbUsageCount());
  }
}

TEST_F(Open20, PacketSizeSettingChoosesTheStreamingSetting) {
  struct Case {
    const char* config;  // null: no config.ini
    int32_t packet_size;
    uint8_t setting;
  };
  // Sizes 512 and 1024 are taken and select setting 3. With 0, 1234 or no file the size is 0 and
  // the setting 4. Section and key match in any letter case and blanks around the equals sign are
  // allowed, but a section of another name does not count.
  const Case cases[] = {
      {nullptr, 0, 4},
      {"[TrelNova\\zt40api]\nusb20pktsize=0\n", 0, 4},
      {"[TrelNova\\zt40api]\nusb20pktsize=1234\n", 0, 4},
      {"[TrelNova\\zt40api]\nusb20pktsize=1024\n", 1024, 3},
      {"[trelnova\\ZT40API]\nUSB20PKTSIZE = 512\n", 512, 3},
      {"[Tarnwick\\zt40api]\nusb20pktsize=1024\n", 0, 4},
  };
  uint8_t address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config == nullptr ? "no config.ini" : c.config);
    // The file of the previous case would otherwise still apply in a case without one. In the
    // first pass there may be nothing to remove, so the result is not checked.
    std::remove(dir_.Path(kLegacyConfigFileName).c_str());
    if (c.config != nullptr) WriteConfig(c.config);
    Camera* camera = AddReadyCamera(2048, address++);
    ZTDEVICEHANDLE* handle = Open(camera);
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(c.packet_size, handle->device->usb20pktsize);
    EXPECT_EQ(c.setting, camera->alt_setting());
    // Exactly one selection: the FPGA is ready, so there is no load that would pass through
    // setting 0 first.
    EXPECT_EQ(std::vector<uint8_t>{c.setting}, camera->alt_selections());
    CloseAll();
  }
}

// Fixture for the open of a controller without firmware. After the upload the camera leaves the
// bus and, if returns is set, comes back after the given time on the virtual clock with bcdDevice
// 3, so the waiting takes no real time.
class Upload : public Usb20Camera {
 protected:
  Camera* AddBareFx2(bool returns, uint32_t returns_after_ms, uint16_t bcd = 2) {
    Camera::Options options;
    options.firmware = false;
    options.bcd_device = bcd;
    options.bcd_after_upload = 3;
    options.returns = returns;
    options.clock = &clock_;
    options.returns_after_ms = returns_after_ms;
    options.bitstream_bytes = 8192;
    return AddCamera(options);
  }
};

TEST_F(Upload, AnFx2WithoutFirmwareAnswersFailedAndReturnsAsACamera) {
  WriteProfile(2, Profile(700));
  Camera* camera = AddBareFx2(true, 300);
  const uint16_t before = camera->bus_address();
  ASSERT_EQ(1u, EnumerateDevicesUSB20(nullptr, 128));
  // The open answers failed even though the upload worked, because the device it was asked for no
  // longer exists. The caller has to list the cameras again and open the new address.
  EXPECT_EQ(kUsb20OpenFailed, OpenDeviceUSB20(before));
  EXPECT_EQ(0, UsbUsageCount());
  EXPECT_TRUE(camera->left_bus());
  ASSERT_TRUE(camera->came_back());
  const std::vector<uint8_t> ram = camera->ram();
  // Seed 1 is the firmware section of Profile, so this shows that the right section reached the
  // RAM.
  EXPECT_EQ(Pattern(700, 1), std::vector<uint8_t>(ram.begin(), ram.begin() + 700));

  // Listed again, now with its firmware (an odd bcdDevice), and it opens.
  uint16_t listed[4] = {};
  ASSERT_EQ(1u, EnumerateDevicesUSB20(listed, 4));
  EXPECT_EQ(camera->bus_address(), listed[0]);
  EXPECT_NE(before, listed[0]);
  EXPECT_EQ(0x3A5C, camera->device()->descriptor.idVendor);
  EXPECT_EQ(3, camera->device()->descriptor.bcdDevice);
  // The profile was written for bcdDevice 2 only, yet the returned camera reports 3 and still
  // finds its bitstream: the two values share one profile.
  ZTDEVICEHANDLE* handle = Open(camera);
  ASSERT_NE(nullptr, handle);
  EXPECT_TRUE(camera->fpga_configured());
}

TEST_F(Upload, TheWaitForTheReturnIsBounded) {
  struct Case {
    bool returns;
    uint32_t after_ms;
    uint64_t waited_ms;  // on the virtual clock
  };
  // The open first pauses for 2000 ms, whatever happens, then polls every 5 ms. A camera back at
  // 1000 is noticed at 2000, one back at 2500 after 100 polls. One that never returns costs 2000 +
  // 5005 = 7005 ms.
  const Case cases[] = {
      {true, 1000, 2000},        // back during the pause
      {true, 2500, 2500},        // back during the polls
      {false, 0, 2000 + 1001 * 5},
  };
  uint16_t bcd = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.returns << " " << c.after_ms);
    WriteProfile(bcd, Profile());
    Camera* camera = AddBareFx2(c.returns, c.after_ms, bcd);
    // The clock runs on through all cases, so each one is measured from its own start.
    const uint64_t start = clock_.slept_ms();
    EXPECT_EQ(kUsb20OpenFailed, OpenDeviceUSB20(camera->bus_address()));
    EXPECT_EQ(c.waited_ms, clock_.slept_ms() - start);
    EXPECT_EQ(c.returns, camera->came_back());
    // The next camera on another bus address.
    bus_->Remove(camera->device());
    // Even values, 2, 4 and 6, are the controllers that still need firmware. Each has its own
    // profile, written at the top of the loop.
    bcd = static_cast<uint16_t>(bcd == 2 ? 4 : 6);
  }
}

TEST_F(Upload, AFailedUploadKeepsTheControllerOnTheBus) {
  // Only a bitstream section, so the upload is refused before the controller is touched.
  WriteProfile(2, Section(kBitstreamMarker, Pattern(100)));
  Camera* camera = AddBareFx2(true, 0);
  const uint64_t start = clock_.slept_ms();
  const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(kUsb20OpenFailed, OpenDeviceUSB20(camera->bus_address()));
  });
  EXPECT_NE(std::string::npos, log.find("USB20: could not upload cy bitstream"));
  EXPECT_FALSE(camera->left_bus());
  // No time may pass: the pause and the polls belong to a successful upload, and after a refused
  // one nothing will return.
  EXPECT_EQ(0u, clock_.slept_ms() - start);
  EXPECT_EQ(0, UsbUsageCount());
}

// The two failure values mean different things to the caller: null says the camera exists but is
// in use, kUsb20OpenFailed that there is none or that it cannot be opened.
TEST_F(Open20, BusyCameraAnswersNullAndNoCameraAnswersFailed) {
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(kUsb20OpenFailed, OpenDeviceUSB20(0x0101));
  });
  EXPECT_NE(std::string::npos, log.find("USB20: Found no devices"));
  // The bus is searched by address first, so no device is opened when none matches.
  EXPECT_EQ(0, bus_->counts().opens);

  Camera* camera = AddReadyCamera();
  camera->device()->claim_error = LIBUSB_ERROR_BUSY;
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(nullptr, OpenDeviceUSB20(camera->bus_address()));
  });
  EXPECT_NE(std::string::npos,
            log.find("OpenDeviceUSB20 ERROR opening driver - Flag set - device already opened"));
  // Cleared so that the descriptor error is the only fault left for the next open.
  camera->device()->claim_error = 0;
  // Another device access error: the invalid record.
  camera->device()->descriptor_error = LIBUSB_ERROR_IO;
  EXPECT_EQ(kUsb20OpenFailed, OpenDeviceUSB20(camera->bus_address()));
  EXPECT_EQ(0, UsbUsageCount());
}

}  // namespace
}  // namespace usb20test
