// Vendor requests, registers, I2C, EEPROM, device information and the
// transport slots of legacy USB 2.0 cameras, against the kit's FX2 camera.
#include <cstring>
#include <memory>
#include <string>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztProducts.h"
#include "tests/USB20/usb20_camera_fixture.h"
#include "tests/support/log_capture.h"

namespace usb20test {
namespace {

using Requests = Usb20Camera;

// VrReqUSB20 may change an I2C read before it is sent. With a wide address the request is 0xB9
// instead of 0xB1 and the two bytes of the register address are swapped.
TEST_F(Requests, I2cAddressingFollowsTheDeviceAndTheEepromSize) {
  // The request, device and register address as they leave the host.
  struct Case {
    uint32_t eeprom;
    uint8_t device;
    uint16_t reg;
    uint8_t request;
    uint16_t value;
    uint16_t index;
  };
  // Device 0x50 is the EEPROM. If it is a large one, it is also addressed as 0x51, and 0x0123 goes
  // out as 0x2301. Device 0x10 gets the wide address whatever the EEPROM size, but keeps its
  // number.
  const Case cases[] = {
      {16384, 0x50, 0x0123, 0xB9, 0x51, 0x2301},  // large EEPROM: 0x51, wide address
      {2048, 0x50, 0x0123, 0xB1, 0x50, 0x0123},   // small EEPROM: as it is
      {2048, 0x10, 0x1234, 0xB9, 0x10, 0x3412},   // device 0x10: wide address
      {16384, 0x48, 0x0005, 0xB1, 0x48, 0x0005},  // other devices: as they are
  };
  uint8_t address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.eeprom << " device " << int(c.device));
    Camera* camera = AddReadyCamera(c.eeprom, address++);
    // The same two bytes are placed in the EEPROM and in the word register, so one check of the
    // result serves every device in the table.
    camera->SetEeprom(c.reg, {0x11, 0x22});
    camera->SetI2cWord(c.device, c.reg, 0x1122);
    ZTDEVICEHANDLE* handle = Open(camera);
    ASSERT_NE(nullptr, handle);
    // The open has sent requests of its own, so only the growth from here on belongs to the read.
    const size_t before = camera->requests().size();
    uint8_t bytes[2] = {0, 0};
    ASSERT_EQ(0, VrReqUSB20(handle, kVr20I2cRead, c.device, c.reg, bytes, 2, 0));
    const auto sent = camera->requests();
    ASSERT_EQ(before + 1, sent.size());
    EXPECT_EQ(c.request, sent.back().request);
    EXPECT_EQ(c.value, sent.back().value);
    EXPECT_EQ(c.index, sent.back().index);
    // 0xC0 is a vendor request from the device to the host.
    EXPECT_EQ(0xC0, sent.back().type);
    // I2C words arrive high byte first, 0x1122 as 0x11 and 0x22, unlike the camera registers,
    // which come low byte first.
    EXPECT_EQ(0x11, bytes[0]);
    EXPECT_EQ(0x22, bytes[1]);
    CloseAll();
  }
}

// The same address change seen through the EEPROM function: 8 bytes fit into one piece, so exactly
// one request goes out.
TEST_F(Requests, EepromReadAt0x0123OfALargeEepromGoesAsB9With0x51And0x2301) {
  Camera* camera = AddReadyCamera(16384);
  camera->SetEeprom(0x0123, {1, 2, 3, 4, 5, 6, 7, 8});
  ZTDEVICEHANDLE* handle = Open(camera);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(16384u, handle->device->eeprom_size);
  const size_t before = camera->requests().size();
  uint8_t data[8] = {};
  ASSERT_EQ(0, ztReadEEPROMUSB20(handle, 0x0123, 8, data));
  const auto sent = camera->requests();
  ASSERT_EQ(before + 1, sent.size());
  EXPECT_EQ(0xB9, sent.back().request);
  EXPECT_EQ(0x51, sent.back().value);
  EXPECT_EQ(0x2301, sent.back().index);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), std::vector<uint8_t>(data, data + 8));
}

// Three ways a request can fail give the same answer, 1: bad arguments, a refusal by the camera
// and a record without a device. Only the log tells the first and the last apart.
TEST_F(Requests, RequestFailuresAnswerOne) {
  Camera* camera = AddReadyCamera();
  ZTDEVICEHANDLE* handle = Open(camera);
  ASSERT_NE(nullptr, handle);
  const size_t before = camera->requests().size();
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    EXPECT_EQ(1, VrReqUSB20(handle, kVr20RegRead, 1, 0, nullptr, 2, 0));
  });
  EXPECT_NE(std::string::npos, log.find("VrReq: length is non-zero with NULL buffer!"));
  // The arguments are checked before anything is sent, so the camera sees no request.
  EXPECT_EQ(before, camera->requests().size());

  camera->FailWhen([](const Camera::Request& r) { return r.request == kVr20RegWrite; });
  EXPECT_EQ(1, WriteRegUSB20(handle, 5, 1));

  // A record without an opened device.
  ZTUSBDEVICE* record = handle->device;
  // Kept aside and put back at the end, because closing the handle in the teardown needs the real
  // device handle.
  libusb_device_handle* usb = record->usb_handle;
  record->usb_handle = kZtUsbNoHandle;
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { EXPECT_EQ(1, WriteRegUSB20(handle, 5, 1)); });
  EXPECT_NE(std::string::npos, log.find("VrReq: no opened device!"));
  record->usb_handle = usb;
}

TEST_F(Requests, CameraRegistersTravelLowByteFirst) {
  Camera* camera = AddReadyCamera();
  camera->SetRegister(7, 0xA1B2);
  ZTDEVICEHANDLE* handle = Open(camera);
  ASSERT_NE(nullptr, handle);
  uint8_t bytes[2] = {};
  // Register 7 holds 0xA1B2, so the raw bytes are 0xB2 and then 0xA1.
  ASSERT_EQ(0, ReadRegRawUSB20(handle, 7, bytes));
  EXPECT_EQ(0xB2, bytes[0]);
  EXPECT_EQ(0xA1, bytes[1]);
  // A missing result pointer answers -1, not the 1 of a failed request.
  EXPECT_EQ(-1, ReadRegUSB20(handle, 7, nullptr));
  EXPECT_EQ(0, ReadRegUSB20(handle, 7, bytes));
  ASSERT_EQ(0, WriteRegUSB20(handle, 9, 0x0102));
  EXPECT_EQ(0x0102, camera->Register(9));
  // A register write has no data stage of interest here: the register number travels as the
  // request's value and the new word as its index, with type 0x40 for vendor, host to device.
  const auto writes = camera->RequestsOf(kVr20RegWrite);
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(0x40, writes.back().type);
  EXPECT_EQ(9, writes.back().value);
  EXPECT_EQ(0x0102, writes.back().index);
}

// For writes the register address is not put into the request's index but sent as the first bytes
// of the data, one or two of them depending on the device and the EEPROM size.
TEST_F(Requests, I2cWritesCarryTheRegisterAddressBeforeTheData) {
  struct Case {
    uint32_t eeprom;
    uint8_t device;
    std::vector<uint8_t> address_bytes;
  };
  // Both the address and the word go high byte first. Writing 0xBEEF to 0x1234 of device 0x10
  // sends 12 34 BE EF, and to 0x34 of device 0x48 it sends 34 BE EF.
  const Case cases[] = {
      {2048, 0x48, {0x34}},
      {2048, 0x10, {0x12, 0x34}},
      {2048, 0x50, {0x34}},
      {16384, 0x50, {0x12, 0x34}},
  };
  uint8_t address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.eeprom << " device " << int(c.device));
    Camera* camera = AddReadyCamera(c.eeprom, address++);
    ZTDEVICEHANDLE* handle = Open(camera);
    ASSERT_NE(nullptr, handle);
    // A one-byte address carries only the low byte, so those cases use 0x34, which loses nothing.
    // The others use 0x1234 so that both bytes are seen.
    const uint16_t reg = c.device == 0x48 || (c.device == 0x50 && c.eeprom == 2048) ? 0x34 : 0x1234;
    ASSERT_EQ(0, WriteI2CWordUSB20(handle, c.device, reg, 0xBEEF));
    const auto writes = camera->RequestsOf(kVr20I2cWrite);
    ASSERT_EQ(1u, writes.size());
    std::vector<uint8_t> expected = c.address_bytes;
    expected.push_back(0xBE);
    expected.push_back(0xEF);
    EXPECT_EQ(expected, writes[0].data);
    // The simulated camera keeps the EEPROM as bytes and the other devices as words, so the stored
    // result is read back in two ways.
    if (c.device == 0x50) {
      EXPECT_EQ((std::vector<uint8_t>{0xBE, 0xEF}), camera->Eeprom(reg, 2));
    } else {
      EXPECT_EQ(0xBEEF, camera->I2cWord(c.device, reg));
      EXPECT_EQ(0xBEEF, ReadI2CWordUSB20(handle, c.device, reg));
    }
    CloseAll();
  }
}

// The address bytes count towards the 512-byte limit. A small EEPROM has one, which leaves 511 for
// data; a large one has two, which leaves 510.
TEST_F(Requests, I2cPayloadIsAtMost512BytesWithItsAddress) {
  Camera* small = AddReadyCamera(2048, 1);
  Camera* large = AddReadyCamera(16384, 2);
  ZTDEVICEHANDLE* h_small = Open(small);
  ZTDEVICEHANDLE* h_large = Open(large);
  ASSERT_NE(nullptr, h_small);
  ASSERT_NE(nullptr, h_large);
  std::vector<uint8_t> data(512, 0x5A);
  // One byte over the limit in each case. The write is refused as a whole and not shortened, and
  // no request reaches either camera.
  EXPECT_EQ(1, WriteI2CUSB20(h_small, 0x50, 0, data.data(), 512));
  EXPECT_EQ(1, WriteI2CUSB20(h_large, 0x50, 0, data.data(), 511));
  EXPECT_TRUE(small->RequestsOf(kVr20I2cWrite).empty());
  EXPECT_TRUE(large->RequestsOf(kVr20I2cWrite).empty());
  EXPECT_EQ(0, WriteI2CUSB20(h_small, 0x50, 0, data.data(), 511));
  EXPECT_EQ(0, WriteI2CUSB20(h_large, 0x50, 0, data.data(), 510));
  // The largest allowed writes fill the request exactly: 1 + 511 and 2 + 510 bytes.
  EXPECT_EQ(512u, small->RequestsOf(kVr20I2cWrite).back().data.size());
  EXPECT_EQ(512u, large->RequestsOf(kVr20I2cWrite).back().data.size());
  EXPECT_EQ(std::vector<uint8_t>(510, 0x5A), large->Eeprom(0, 510));
}

TEST_F(Requests, AuxiliaryRegistersAreWordsOfDevice0x48) {
  Camera* camera = AddReadyCamera();
  ZTDEVICEHANDLE* handle = Open(camera);
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(0u, WriteAuxRegUSB20(handle, 0x21, 0x8001));
  EXPECT_EQ(0x8001, camera->I2cWord(0x48, 0x21));
  EXPECT_EQ(0x8001, ReadAuxRegUSB20(handle, 0x21));
  camera->FailWhen([](const Camera::Request& r) { return r.request == kVr20I2cWrite; });
  // A failed write answers 3, not the 1 that WriteI2CUSB20 gives.
  EXPECT_EQ(3u, WriteAuxRegUSB20(handle, 0x21, 1));
  camera->FailWhen([](const Camera::Request& r) { return r.request == kVr20I2cRead; });
  // A failed read answers 0, which a caller cannot tell from a register that holds 0.
  EXPECT_EQ(0, ReadAuxRegUSB20(handle, 0x21));
}

TEST_F(Requests, EepromReadsGoInPiecesOf16) {
  Camera* camera = AddReadyCamera();
  std::vector<uint8_t> contents(64);
  // Consecutive values, so each byte tells its own address: 0x40 lies at 0x100, 0x42 at 0x102.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(0x40 + i);
  camera->SetEeprom(0x100, contents);
  ZTDEVICEHANDLE* handle = Open(camera);
  ASSERT_NE(nullptr, handle);

  std::vector<uint8_t> data(48);
  ASSERT_EQ(0, ztReadEEPROMUSB20(handle, 0x100, 48, data.data()));
  EXPECT_EQ(std::vector<uint8_t>(contents.begin(), contents.begin() + 48), data);
  auto reads = camera->RequestsOf(kVr20I2cRead);
  // 48 bytes are three reads at 0x100, 0x110 and 0x120. The EEPROM is a small one, so device 0x50
  // and the index go out unchanged.
  ASSERT_EQ(3u, reads.size());
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(0x100 + 16 * i, reads[i].index);
    EXPECT_EQ(16, reads[i].length);
    EXPECT_EQ(0x50, reads[i].value);
  }
  // Up to 16 bytes: one read of that size.
  uint8_t five[5] = {};
  ASSERT_EQ(0, ztReadEEPROMUSB20(handle, 0x102, 5, five));
  EXPECT_EQ(5, camera->RequestsOf(kVr20I2cRead).back().length);
  EXPECT_EQ(0x42, five[0]);
}

TEST_F(Requests, EepromCountAbove16NotAMultipleOf16IsRefusedWithoutTraffic) {
  Camera* camera = AddReadyCamera();
  ZTDEVICEHANDLE* handle = Open(camera);
  ASSERT_NE(nullptr, handle);
  // Exactly as large as the caller asked: a piece past it would overrun.
  for (uint32_t count : {17u, 40u, 33u}) {
    std::vector<uint8_t> data(count);
    EXPECT_EQ(1, ztReadEEPROMUSB20(handle, 0, count, data.data())) << count;
  }
  EXPECT_TRUE(camera->RequestsOf(kVr20I2cRead).empty());
}

TEST_F(Requests, EepromReadStopsAtTheFirstFailedPiece) {
  Camera* camera = AddReadyCamera();
  ZTDEVICEHANDLE* handle = Open(camera);
  ASSERT_NE(nullptr, handle);
  // Fails the third of the four pieces at 0, 0x10, 0x20 and 0x30. Three requests are seen and the
  // one at 0x30 is never sent.
  camera->FailWhen([](const Camera::Request& r) { return r.request == kVr20I2cRead && r.index == 0x20; });
  std::vector<uint8_t> data(64);
  EXPECT_EQ(1, ztReadEEPROMUSB20(handle, 0, 64, data.data()));
  EXPECT_EQ(3u, camera->RequestsOf(kVr20I2cRead).size());
}

// Fixture for the device information. It puts its own product table in place for the length of a
// test and opens cameras whose EEPROM holds a chosen serial number, from which the transport
// derives model and hardware.
class Identity : public Usb20Camera {
 protected:
  void SetUp() override {
    Usb20Camera::SetUp();
    // The tables are global, so the previous pointer is kept and TearDown puts it back. Otherwise
    // later tests would read the members of a fixture that is gone.
    previous_tables_ = ztSetProductTables(&tables_);
  }
  void TearDown() override {
    ztSetProductTables(previous_tables_);
    Usb20Camera::TearDown();
  }
  // Serial numbers whose product codes (serial & 0xF00FF) are in the table.
  static constexpr uint32_t kSerial117 = 0x00312345;
  static constexpr uint32_t kSerial62 = 0x00512399;
  static constexpr uint32_t kSerialOther = 0x00712377;
  // Each code is the serial under the mask: 0x00312345 gives 0x10045, 0x00512399 gives 0x10099 and
  // 0x00712377 gives 0x10077. They must stay distinct for the lookup to tell the rows apart. The
  // third field is the model id, and 300 is none of a USB 2.0 camera.
  const ZTPRODUCTINFO rows_[3] = {
      {kSerial117 & 0xF00FF, "", 117, "USB2-A", 1, 0, 0, "active", 0},
      {kSerial62 & 0xF00FF, "", 62, "USB2-B", 2, 0, 0, "active", 0},
      {kSerialOther & 0xF00FF, "", 300, "OTHER", 3, 0, 0, "active", 0},
  };
  const ZtProductTables tables_ = {rows_, 3, nullptr, 0};
  const ZtProductTables* previous_tables_ = nullptr;

  // Stores the serial low byte first in EEPROM bytes 8 to 11. A non-zero first replaces byte 8
  // alone, which changes the low byte of the serial. Each call adds another camera at the next
  // address, so a test may call it in a loop.
  ZTDEVICEHANDLE* OpenWithSerial(uint32_t serial, uint8_t first = 0) {
    Camera* camera = AddReadyCamera(2048, next_address_++);
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(serial), static_cast<uint8_t>(serial >> 8),
                                  static_cast<uint8_t>(serial >> 16),
                                  static_cast<uint8_t>(serial >> 24)};
    if (first != 0) bytes[0] = first;
    camera->SetEeprom(8, bytes);
    camera->SetRegister(10, 0x1234);
    camera->SetRegister(11, 0xABCD);
    camera_ = camera;
    return Open(camera);
  }
  Camera* camera_ = nullptr;
  uint8_t next_address_ = 1;
};

TEST_F(Identity, DeviceInformationById) {
  ZTDEVICEHANDLE* handle = OpenWithSerial(kSerial117);
  ASSERT_NE(nullptr, handle);
  struct Case {
    uint32_t id;
    uint32_t result;
    uint32_t value;
  };
  // Registers 10 and 11 hold 0x1234 and 0xABCD and are sent low byte first. Id 10 takes only the
  // first byte of each, 0x34 and 0xCD, and puts them at the top of the result, while 0x4834 joins
  // the two whole words. The serial's low byte is 0x45, the letter E, so there is no hardware
  // word.
  const Case cases[] = {
      {10, 0, 0x34CD0000u},             // first bytes of registers 10 and 11
      {0x4834, 0, 0x1234ABCDu},          // both registers, first byte low
      {ZT40_OFFSET_SERN, 0, kSerial117}, // EEPROM bytes 8-11
      {ZT40_OFFSET_HWN2, 0, 0},          // byte 8 is neither 'X' nor 'Y'
      {ZT40_OFFSET_MODEL, 0, Usb20ModelCode("KVU1")},
      {0xA000, 0, 0},
      {0x4831, KV_NOT_SUPPORTED, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    // A start value that no supported id returns. It shows that the ids answering 0 really wrote
    // it, and that an unsupported id leaves the caller's variable alone.
    uint32_t value = 0xFFFFFFFFu;
    EXPECT_EQ(c.result, handle->transport.ReadQlet(handle, c.id, &value)) << std::hex << c.id;
    EXPECT_EQ(c.value, value) << std::hex << c.id;
  }
  EXPECT_EQ(static_cast<uint32_t>(KV_INVALID_ARG), ztReadQletUSB20(handle, 10, nullptr));
}

TEST_F(Identity, HardwareWordFromTheFirstSerialByte) {
  const struct {
    uint8_t first;
    uint32_t word;
  } cases[] = {{'X', 0x9310000Fu}, {'Y', 0x9311000Fu}, {'Z', 0}};
  for (const auto& c : cases) {
    ZTDEVICEHANDLE* handle = OpenWithSerial(kSerial117, c.first);
    ASSERT_NE(nullptr, handle);
    // Starts at 1 so that the 0 expected for 'Z' is seen to be written.
    uint32_t value = 1;
    EXPECT_EQ(0u, ztReadQletUSB20(handle, ZT40_OFFSET_HWN2, &value));
    EXPECT_EQ(c.word, value) << c.first;
    CloseAll();
  }
}

TEST_F(Identity, ModelCodeFromTheProductTableWithTheBcdDeviceFallback) {
  struct Case {
    uint32_t serial;
    uint16_t bcd;  // put into the record after the open
    uint32_t result;
    uint32_t code;
  };
  // The model id from the table decides first: 117 gives KVU1 and 62 gives KVU2. For an id of
  // another kind or a serial without a row, bcdDevice decides: 3, 7 and 0xA001 give KVU2, while 1
  // and 9 are unknown. 0x00999999 masks to 0x90099, which no row has.
  const Case cases[] = {
      {kSerial117, 3, 0, Usb20ModelCode("KVU1")},
      {kSerial62, 3, 0, Usb20ModelCode("KVU2")},
      {kSerialOther, 3, 0, Usb20ModelCode("KVU2")},    // not a USB 2.0 model id
      {0x00999999, 7, 0, Usb20ModelCode("KVU2")},      // not in the table
      {0x00999999, 0xA001, 0, Usb20ModelCode("KVU2")},
      {0x00999999, 9, KV_UNKNOWN_HARDWARE, 0},
      {0x00999999, 1, KV_UNKNOWN_HARDWARE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.serial << " bcd " << c.bcd);
    ZTDEVICEHANDLE* handle = OpenWithSerial(c.serial);
    ASSERT_NE(nullptr, handle);
    // Changed only after the open, because a camera that reports a value without a profile, such
    // as 9, could not be opened at all.
    handle->device->descriptor.bcdDevice = c.bcd;
    uint32_t code = 0;
    std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
      EXPECT_EQ(c.result, ztReadQletUSB20(handle, ZT40_OFFSET_MODEL, &code));
    });
    EXPECT_EQ(c.code, code);
    // A serial counts as known only if its row leads to a USB 2.0 model, so kSerialOther is logged
    // as unknown although it is in the table. For kSerial62 the fallback would give the same code,
    // and only the log shows that the table was used.
    const bool known = c.serial == kSerial117 || c.serial == kSerial62;
    EXPECT_EQ(!known, log.find("Unknown Serial Number") != std::string::npos) << log;
    CloseAll();
  }
}

TEST_F(Identity, ContextFieldsNeedTheCameraContext) {
  ZTDEVICEHANDLE* handle = OpenWithSerial(kSerial117);
  ASSERT_NE(nullptr, handle);
  // This handle has no camera context (the open through the legacy core
  // gives it one; see the enumeration tests).
  uint32_t value = 7;
  EXPECT_EQ(static_cast<uint32_t>(KV_ERRORCAMCONTEXT),
            ztReadQletUSB20(handle, kQlet20PacketSize, &value));
  EXPECT_EQ(static_cast<uint32_t>(KV_ERRORCAMCONTEXT), ztDetectEEPROMsizeUSB20(handle));
  // The transport slot must give the same answer as the direct call above.
  EXPECT_EQ(static_cast<uint32_t>(KV_ERRORCAMCONTEXT), handle->transport.DetectEEPROMsize(handle));
}

TEST_F(Requests, SettingThreeIsFourWithoutAPacketSize) {
  struct Case {
    int32_t packet_size;
    uint8_t current;
    uint8_t wanted;
    std::vector<uint8_t> selected;  // SET_INTERFACE values sent
  };
  // Without a packet size a request for 3 becomes 4 before it is compared with the current
  // setting, so a camera already at 4 is sent nothing. Setting 0 is never changed.
  const Case cases[] = {
      {0, 0, 3, {4}},
      {1024, 0, 3, {3}},
      {0, 4, 3, {}},   // already selected: nothing sent
      {0, 3, 0, {0}},
      {1024, 3, 3, {}},
  };
  uint8_t address = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.packet_size << " " << int(c.current) << "->"
                                    << int(c.wanted));
    Camera* camera = AddReadyCamera(2048, address++);
    ZTDEVICEHANDLE* handle = Open(camera);
    ASSERT_NE(nullptr, handle);
    // The camera at the setting the case starts from.
    ZTUSBDEVICE* record = handle->device;
    // Any size other than 0 lets the camera be brought to setting 3, which would turn into 4
    // otherwise. The size of the case is set only after that.
    record->usb20pktsize = 1;
    ASSERT_TRUE(SetInterfaceUSB20(record, c.current));
    const size_t before = camera->alt_selections().size();
    record->usb20pktsize = c.packet_size;
    EXPECT_TRUE(SetInterfaceUSB20(record, c.wanted));
    const auto all = camera->alt_selections();
    // Only what was selected after the preparation counts, so the selections of the open and of
    // the starting setting are cut off.
    EXPECT_EQ(c.selected, std::vector<uint8_t>(all.begin() + static_cast<long>(before), all.end()));
    CloseAll();
  }
}

TEST_F(Requests, SettingRefusedByTheCameraAnswersFalse) {
  Camera* camera = AddReadyCamera();
  ZTDEVICEHANDLE* handle = Open(camera);
  ASSERT_NE(nullptr, handle);
  // Type 0x01 is a standard request to an interface, so only the change of setting fails and
  // vendor requests still pass.
  camera->FailWhen([](const Camera::Request& r) {
    return r.request == LIBUSB_REQUEST_SET_INTERFACE && r.type == 0x01;
  });
  EXPECT_FALSE(SetInterfaceUSB20(handle->device, 0));
  EXPECT_FALSE(SetInterfaceUSB20(nullptr, 0));
}

// Order of a sensor hook call among the camera's requests.
struct HookLog {
  Camera* camera = nullptr;
  std::vector<std::pair<int, size_t>> calls;  // place, requests seen before
};
// The hooks are plain functions without a user pointer, so they reach their log through this
// global. It must be set before a hook can run and cleared before the log goes out of scope.
HookLog* g_hooks = nullptr;
// Place 0 stands for start and 1 for stop. The number of requests seen so far tells whether the
// hook ran before or after the register writes.
int32_t StartHook(ZTDEVICEHANDLE*, _CAMERA*) {
  g_hooks->calls.push_back({0, g_hooks->camera->requests().size()});
  return 0;
}
int32_t StopHook(ZTDEVICEHANDLE*, _CAMERA*) {
  g_hooks->calls.push_back({1, g_hooks->camera->requests().size()});
  return 0;
}

// Start and stop mirror each other. Stop writes 1 to register 14, then to register 3, and then
// calls its hook; start calls its hook first and then writes 0 to register 3 and to register 14.
TEST_F(Requests, VideoAndDataStreamSlotsWriteTheirRegisters) {
  Camera* camera = AddReadyCamera();
  ZTDEVICEHANDLE* handle = Open(camera);
  ASSERT_NE(nullptr, handle);
  HookLog hooks;
  hooks.camera = camera;
  g_hooks = &hooks;
  ZTTRANSPORT& t = handle->transport;

  // Without hooks the registers are written all the same.
  EXPECT_EQ(0u, t.StartVideoStream(handle, nullptr));
  EXPECT_EQ(0, camera->Register(3));
  // The hook slots are untyped pointers, so the compiler cannot check the signature. StartHook and
  // StopHook must match what the transport calls.
  handle->device->device_functions[kUsb20SensorStartPlace] = reinterpret_cast<void*>(StartHook);
  handle->device->device_functions[kUsb20SensorStopPlace] = reinterpret_cast<void*>(StopHook);

  size_t before = camera->requests().size();
  EXPECT_EQ(0u, t.StopVideoStream(handle));
  auto writes = camera->requests();
  ASSERT_EQ(before + 2, writes.size());
  EXPECT_EQ(14, writes[before].value);
  EXPECT_EQ(1, writes[before].index);
  EXPECT_EQ(3, writes[before + 1].value);
  EXPECT_EQ(1, writes[before + 1].index);
  ASSERT_EQ(1u, hooks.calls.size());
  EXPECT_EQ(1, hooks.calls[0].first);
  EXPECT_EQ(before + 2, hooks.calls[0].second);  // after the writes

  before = camera->requests().size();
  EXPECT_EQ(0u, t.StartVideoStream(handle, nullptr));
  writes = camera->requests();
  ASSERT_EQ(before + 2, writes.size());
  EXPECT_EQ(3, writes[before].value);
  EXPECT_EQ(0, writes[before].index);
  EXPECT_EQ(14, writes[before + 1].value);
  EXPECT_EQ(0, writes[before + 1].index);
  ASSERT_EQ(2u, hooks.calls.size());
  EXPECT_EQ(0, hooks.calls[1].first);
  EXPECT_EQ(before, hooks.calls[1].second);  // before the writes

  // The data stream is switched by register 9 alone, 1 for on and 0 for off.
  EXPECT_EQ(0u, t.StartDataStream(handle, 0, nullptr));
  EXPECT_EQ(1, camera->Register(9));
  EXPECT_EQ(0u, t.StopDataStream(handle));
  EXPECT_EQ(0, camera->Register(9));
  // hooks is a local of this test, and the pointer must not outlive it.
  g_hooks = nullptr;
}

// A start whose register write fails answers KV_WRITEREG (the stream start
// then frees its pool) instead of success over a camera that never started.
TEST_F(Requests, StartSlotsAnswerAFailedRegisterWrite) {
  Camera* camera = AddReadyCamera();
  ZTDEVICEHANDLE* handle = Open(camera);
  ASSERT_NE(nullptr, handle);
  // Captured by value as a shared pointer, because the camera keeps the predicate after the test
  // body has returned. The value can still be changed from here, and -1 matches no register, so
  // nothing fails.
  auto failing = std::make_shared<int>(-1);  // the register whose write fails
  camera->FailWhen([failing](const Camera::Request& r) {
    return r.request == kVr20RegWrite && r.value == *failing;
  });
  ZTTRANSPORT& t = handle->transport;
  // Start writes register 3 and then 14, so both the first and the second write must report their
  // failure.
  for (const int reg : {3, 14}) {
    *failing = reg;
    EXPECT_EQ(static_cast<DWORD>(KV_WRITEREG), t.StartVideoStream(handle, nullptr)) << reg;
  }
  *failing = 9;
  EXPECT_EQ(static_cast<DWORD>(KV_WRITEREG), t.StartDataStream(handle, 0, nullptr));
  *failing = -1;
  // After the failures the same handle starts normally, so an error leaves nothing behind that
  // blocks a retry.
  EXPECT_EQ(0u, t.StartVideoStream(handle, nullptr));
  EXPECT_EQ(0u, t.StartDataStream(handle, 0, nullptr));
}

TEST_F(Requests, FixedAnswersAndSlotsLeftEmpty) {
  Camera* camera = AddReadyCamera();
  camera->SetEeprom(0, {9, 8, 7});
  ZTDEVICEHANDLE* handle = Open(camera);
  ASSERT_NE(nullptr, handle);
  ZTTRANSPORT& t = handle->transport;
  // Starts at 5 to show that the slot writes the 0 and does not merely answer success.
  DWORD version = 5;
  EXPECT_EQ(0u, t.GetDriverVersion(handle, &version));
  EXPECT_EQ(0u, version);
  EXPECT_EQ(10u, t.IsochAcquireImage(handle, nullptr));
  uint8_t bytes[3] = {};
  // Both calls answer success whatever they are given, so their result says nothing about the
  // contents of bytes.
  EXPECT_EQ(0u, t.ReadTGMemory(handle, 0, 0, 3, bytes));
  EXPECT_EQ(0u, t.WriteTGMemory(handle, 0, 0, 3, bytes));
  EXPECT_EQ(0u, t.ReadEEPROM(handle, 0, 3, bytes));
  EXPECT_EQ(9, bytes[0]);
  EXPECT_EQ(7, bytes[2]);
  EXPECT_EQ(0u, t.IsDeviceExist(handle));
  const std::string log =
      kvtest::LoggedAt(KV_DL_TRACE, [&] { EXPECT_EQ(0u, t.WriteQlet(handle, 12, 34)); });
  EXPECT_NE(std::string::npos, log.find("ztWriteQletUSB20(12,34)"));
  // These slots stay null on this transport, so a caller has to check them before the call.
  EXPECT_EQ(nullptr, t.ReadQletString);
  EXPECT_EQ(nullptr, t.WriteEEPROM);
  EXPECT_EQ(nullptr, t.EraseEEPROM);
  // Null and the failed-open record are both refused with 1, so the result of an unsuccessful open
  // may be passed to Close. The handle itself stays open.
  EXPECT_EQ(1u, t.Close(handle, nullptr));
  EXPECT_EQ(1u, t.Close(handle, kUsb20OpenFailed));
}

}  // namespace
}  // namespace usb20test
