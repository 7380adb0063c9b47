// Identity of legacy USB 3.0 cameras through the transport against the
// kit's camera: the device-information record, the ReadQlet and
// ReadQletString ids, the I2C requests and the user id in the EEPROM.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "USB30/transport/Usb30Identity.h"
#include "legacy/ztTransportHooks.h"
#include "platform/serial_number.h"
#include "tests/USB30/transport/usb30_flash_fixture.h"
#include "tests/support/log_capture.h"

namespace usb30_identity_test {

namespace {

using usb30test::Camera;
using Bytes = std::vector<uint8_t>;

// Each test opens its own camera through OpenWith and then swaps the record in the flash with
// PutDeviceInfo on the same open handle, which works because the record is looked up anew on every
// call under test.
class Usb30Identity : public usb30test::Usb30FlashCamera {
 protected:
  // The record goes into the flash only after the camera has opened, so opening itself never
  // depends on it. A failed opening is returned as null and leaves the flash alone; callers assert
  // on the handle before using it.
  ZTDEVICEHANDLE* OpenWith(const Camera::DeviceInfo& info, uint8_t minor = 34, uint8_t major = 4,
                           int speed = LIBUSB_SPEED_SUPER) {
    Camera::Options options = At(minor, major);
    options.speed = speed;
    ZTDEVICEHANDLE* h = OpenCamera(options);
    if (h != nullptr) camera_->PutDeviceInfo(info);
    return h;
  }
};

// The fields hold values that cannot be mistaken for one another or for the fill patterns, so a
// read from a wrong offset shows up. Version and size keep the defaults of DeviceInfo, which the
// tests rely on being valid (the size is 304).
Camera::DeviceInfo Info() {
  Camera::DeviceInfo info;
  info.model_code = 0x4B4D3031;
  info.serial = 0x00C0FFEE;
  info.hardware = 0xABC00012;
  info.word_286 = 0x5A17;
  return info;
}

// ---- the device-information record ----

TEST_F(Usb30Identity, TheRecordIsReadWhenItsVersionAndSizeAreValid) {
  struct Row {
    uint32_t version, size;
    DWORD result;
  };
  // The rows sit on the edges of the accepted ranges: versions 1 and 3 pass while 0 and 4 fail,
  // and size 304 passes while 303 fails even with the good version 2. The last row has every bit
  // set in both fields and is logged as V -1 S -1.
  const Row rows[] = {{1, 304, 0}, {3, 4096, 0}, {0, 304, 21}, {4, 304, 21}, {2, 303, 21},
                      {0xFFFFFFFF, 0xFFFFFFFF, 21}};
  ZTDEVICEHANDLE* h = OpenWith(Info());
  ASSERT_NE(nullptr, h);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.version) + "/" + std::to_string(row.size));
    Camera::DeviceInfo info = Info();
    info.version = row.version;
    info.size = row.size;
    camera_->PutDeviceInfo(info);
    // The 0xAA fill tells a refused read, which must leave the output alone, from one that
    // delivered bytes.
    uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    DWORD r = 99;
    const std::string log = kvtest::LoggedAt(1, [&] { r = Read_ZK_InfoData(h, 12, out, 4); });
    EXPECT_EQ(row.result, r);
    if (row.result == 0) {
      // Offset 12 holds the serial number, stored low byte first: 0x00C0FFEE comes back as EE FF
      // C0 00.
      EXPECT_EQ((Bytes{0xEE, 0xFF, 0xC0, 0x00}), Bytes(out, out + 4));
      EXPECT_NE(std::string::npos, log.find("Read_ZK_InfoData Value read from offset xc\n"));
    } else {
      EXPECT_EQ((Bytes{0xAA, 0xAA, 0xAA, 0xAA}), Bytes(out, out + 4)) << "nothing delivered";
      char message[128];
      // The casts to int matter for the last row, where 0xFFFFFFFF has to appear as -1 in the
      // expected text.
      snprintf(message, sizeof message,
               "Read_ZK_InfoData device info corrupted or missing V %d S %d\n",
               static_cast<int>(row.version), static_cast<int>(row.size));
      EXPECT_NE(std::string::npos, log.find(message)) << log;
    }
  }
}

// A record whose value cannot be read answers no value: 21, and the output
// as it was (for ReadQlet id 14 too).
TEST_F(Usb30Identity, AValueThatCannotBeReadAnswers21) {
  ZTDEVICEHANDLE* h = OpenWith(Info());
  ASSERT_NE(nullptr, h);
  // Refuses just the flash read whose command is 0x03 and whose three address bytes, high byte
  // first, equal the given address. For 0x50000 + 12 these bytes are 05 00 0C. Reads that start at
  // another address are answered as usual, so a value can fail while the rest of the record stays
  // readable.
  const auto fail_read_at = [&](uint32_t address) {
    camera_->spi().PlanFaultWhen(
        [address](const fakehw::UsbSpiFlash::Request& r) {
          return r.code == fakehw::UsbSpiFlash::kReadSetup && r.data.size() >= 4 &&
                 r.data[0] == 0x03 &&
                 static_cast<uint32_t>(r.data[1] << 16 | r.data[2] << 8 | r.data[3]) == address;
        },
        fakehw::UsbSpiFlash::Fault::kRefuse);
  };
  fail_read_at(0x50000 + 12);
  uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(21u, Read_ZK_InfoData(h, 12, out, 4));
  EXPECT_EQ((Bytes{0xAA, 0xAA, 0xAA, 0xAA}), Bytes(out, out + 4));
  // Id 14 takes its value from offset 286 of the record, so this address makes that id fail.
  fail_read_at(0x50000 + 286);
  DWORD value = 0x12345678;
  EXPECT_EQ(21u, ztReadQletUSB30(h, 14, &value));
  // The record reads again once the flash answers.
  EXPECT_EQ(0u, Read_ZK_InfoData(h, 12, out, 4));
  EXPECT_EQ((Bytes{0xEE, 0xFF, 0xC0, 0x00}), Bytes(out, out + 4));
}

TEST_F(Usb30Identity, EveryReadQletId) {
  // With valid_record false the row runs against a record of version 9. A null message means that
  // no text beyond the closing result line is looked for.
  struct Row {
    const char* name;
    DWORD id;
    bool valid_record;
    DWORD result;
    DWORD value;  // when result is 0
    const char* message;
  };
  // The values show how each id packs its source. FPGA register 1 holds 0x1234, giving 0x12340000
  // for id 10 and 0x00120034 for 0x4834. Firmware 4.34 becomes 0x04220000, as 34 is 0x22. Id 14
  // replaces only the low half, so the upper 0x7777 is left over from the value the caller passed
  // in.
  const Row rows[] = {
      {"10: FPGA register 1 in the high half", 10, true, 0, 0x12340000, nullptr},
      {"12: firmware version", 12, true, 0, 0x04220000, nullptr},
      {"13: microcontroller version", 13, true, 0, 0x01230000, nullptr},
      {"14: the word at 286 in the low half", 14, true, 0, 0x77775A17, nullptr},
      {"0x4830: the legacy serial code", ZT40_OFFSET_MODEL, true, 0, 0x4B4D3031, nullptr},
      {"0x4834: FPGA register 1 bytes apart", ZT40_OFFSET_FWVER, true, 0, 0x00120034, nullptr},
      {"0x4858: serial number", ZT40_OFFSET_SERN, true, 0, 0x00C0FFEE, "SN 00C0FFEE\n"},
      {"0x485A: hardware number", ZT40_OFFSET_HWN2, true, 0, 0xABC00012, "HWN ABC00012\n"},
      {"0x48BC: chunk on SuperSpeed", ZT40_OFFSET_CHUNK, true, 0, 1024, nullptr},
      {"unknown id", 0x1234, true, 12, 0, nullptr},
      {"14 without a record", 14, false, 21, 0,
       "Read_ZK_InfoData device info corrupted or missing V 9 S 304\n"},
      {"0x4830 without a record", ZT40_OFFSET_MODEL, false, 21, 0,
       "Read_ZK_InfoData device info corrupted or missing V 9 S 304\n"},
      {"0x4858 without a record", ZT40_OFFSET_SERN, false, 21, 0,
       "ZT40_OFFSET_SERN Device info corrupted or missing V 9 S 304\n"},
      {"0x485A without a record", ZT40_OFFSET_HWN2, false, 21, 0,
       "ZT40_OFFSET_HWN2 Device info corrupted or missing V 9 S 304\n"},
  };
  ZTDEVICEHANDLE* h = OpenWith(Info(), 0x22, 4);
  ASSERT_NE(nullptr, h);
  camera_->SetFpga(1, 0x1234);
  Camera::McuAnswer mcu;
  mcu.version = 0x0123;
  camera_->SetMcuAnswer(mcu);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera::DeviceInfo info = Info();
    // Version 9 lies above the highest accepted version, 3, while the size stays 304; hence the V
    // 9 S 304 in the messages.
    if (!row.valid_record) info.version = 9;
    camera_->PutDeviceInfo(info);
    // This start value is part of the expected result of id 14, whose row must change together
    // with it.
    DWORD value = 0x77777777;
    DWORD r = 99;
    const std::string log = kvtest::LoggedAt(1, [&] { r = h->transport.ReadQlet(h, row.id, &value); });
    EXPECT_EQ(row.result, r);
    if (row.result == 0) EXPECT_EQ(row.value, value) << std::hex << value;
    if (row.message != nullptr) EXPECT_NE(std::string::npos, log.find(row.message)) << log;
    // The closing log line carries the result code for successes and failures alike, so it is
    // checked for every row.
    char last[64];
    snprintf(last, sizeof last, "ztReadQletUSB30  %08X\n", static_cast<unsigned>(row.result));
    EXPECT_NE(std::string::npos, log.find(last)) << log;
  }
  DWORD value = 0;
  // A null output is refused with 11 even for an id that is otherwise answered.
  EXPECT_EQ(11u, ztReadQletUSB30(h, 12, nullptr));
  // The version query is command 0 with request id 0.
  const auto mcu_commands = camera_->mcu_commands();
  // The count covers everything since the camera was opened. Only the row for id 13 asks the
  // microcontroller, so one command is expected; a second row with that id would change the
  // number.
  ASSERT_EQ(1u, mcu_commands.size());
  EXPECT_EQ(0, mcu_commands[0].code);
  EXPECT_EQ(0, mcu_commands[0].request_id);
  // A failed version query answers 7; a failed register read 2.
  mcu.fail_request = true;
  camera_->SetMcuAnswer(mcu);
  EXPECT_EQ(7u, ztReadQletUSB30(h, 13, &value));
  // The scripted failure is used up by the next request, here the register read, so it has to be
  // queued again before the second id.
  camera_->Script({Camera::Failed()});
  EXPECT_EQ(2u, ztReadQletUSB30(h, 10, &value));
  camera_->Script({Camera::Failed()});
  EXPECT_EQ(2u, ztReadQletUSB30(h, ZT40_OFFSET_FWVER, &value));
}

// Only the link speed differs from the 0x48BC row of the table above, where SuperSpeed gives 1024.
TEST_F(Usb30Identity, TheChunkIdAnswers512OnAUsb2Link) {
  ZTDEVICEHANDLE* h = OpenWith(Info(), 34, 4, LIBUSB_SPEED_HIGH);
  ASSERT_NE(nullptr, h);
  DWORD value = 0;
  EXPECT_EQ(0u, ztReadQletUSB30(h, ZT40_OFFSET_CHUNK, &value));
  EXPECT_EQ(512u, value);
}

// ---- ReadQletString ----

TEST_F(Usb30Identity, TheSensorSerialIsTheTextAfterTheMarker) {
  // The text in out is compared over its own length only, so trailing '#' characters in a row
  // state where writing must have stopped.
  struct Row {
    const char* name;
    std::string text;
    DWORD capacity;
    DWORD result;
    std::string out;  // the output's first bytes (filled with '#' before)
  };
  // With the 8 characters of the marker and the 8 digits added in the table, these 240 fill the
  // 256-byte text field exactly. There is no comma, so the final 8 is dropped.
  const std::string long_tail(240, 'S');
  // The capacity is measured against all the text after the marker, not against the serial alone.
  // In "CCD S/N: 1234,x" seven characters remain, so a capacity of 6 answers 58 although " 1234"
  // needs only five. The copied text gets no terminating zero, and a missing marker still answers
  // 0.
  const Row rows[] = {
      {"up to the comma", "CCD S/N: 1234,x", 16, 0, " 1234###"},
      {"without a comma the last character is dropped", "CCD S/N: 1234", 16, 0, " 123####"},
      {"after other text", "model ZE CCD S/N:AB9,rev 2", 16, 0, "AB9#####"},
      {"without the marker the output is untouched", "no marker here", 16, 0, "########"},
      {"a capacity below the remaining text", "CCD S/N: 1234,x", 6, 58, "########"},
      {"a capacity of the remaining text", "CCD S/N: 1234,x", 7, 0, " 1234###"},
      {"a marker with nothing after it", "CCD S/N:", 16, 0, "########"},
      {"a long serial", "CCD S/N:" + long_tail + "12345678", 300, 0,
       std::string(240, 'S') + "1234567"},
  };
  ZTDEVICEHANDLE* h = OpenWith(Info());
  ASSERT_NE(nullptr, h);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera::DeviceInfo info = Info();
    info.text = row.text;
    camera_->PutDeviceInfo(info);
    // The buffer is longer than the largest capacity, 300, so the byte just past the capacity can
    // be looked at in each row.
    std::vector<char> out(320, '#');
    EXPECT_EQ(row.result,
              h->transport.ReadQletString(h, ZT40_OFFSET_SENSOR_SERN, out.data(), row.capacity));
    EXPECT_EQ(row.out, std::string(out.data(), row.out.size()));
    if (row.capacity < out.size()) EXPECT_EQ('#', out[row.capacity]) << "no byte past the capacity";
  }
  // A field filled to its last byte ends there, whatever follows it.
  Camera::DeviceInfo info = Info();
  // Marker and tail make 8 + 248 = 256 characters, which leaves no room for a terminating zero in
  // the field.
  info.text = "CCD S/N:" + std::string(248, 'T');
  camera_->PutDeviceInfo(info);
  // These bytes directly follow the text field, which starts at offset 24. Reading on past the
  // field would bring them into the result; instead 247 of the 248 T characters arrive, the last
  // one dropped for want of a comma.
  camera_->flash().Put(0x50000 + 24 + 256, "XYZ", 3);
  std::vector<char> out(320, '#');
  EXPECT_EQ(0u, ztReadQletStringUSB30(h, ZT40_OFFSET_SENSOR_SERN, out.data(), 300));
  EXPECT_EQ(std::string(247, 'T') + "#", std::string(out.data(), 248));
}

TEST_F(Usb30Identity, TheSensorSerialOfAnInvalidRecordIs21) {
  Camera::DeviceInfo info = Info();
  // A size of 12 is below the minimum of 304, so the record is refused although its text holds a
  // proper serial.
  info.size = 12;
  info.text = "CCD S/N: 1234,x";
  ZTDEVICEHANDLE* h = OpenWith(info);
  ASSERT_NE(nullptr, h);
  char out[16] = "untouched";
  EXPECT_EQ(21u, ztReadQletStringUSB30(h, ZT40_OFFSET_SENSOR_SERN, out, sizeof out));
  EXPECT_STREQ("untouched", out);
}

// Both numbers convert from text without error and only SerialNumberCheck tells them apart. The
// asserts pin that down first, so the refused row is known to fail on the check and not on the
// conversion.
TEST_F(Usb30Identity, TheExtendedSerialIsTheTextOfAValidPackedNumber) {
  PackedSerialNumber valid{};
  ASSERT_EQ(0, SerialNumberFromText("HJKMP0731F2C", valid));
  ASSERT_EQ(0, SerialNumberCheck(valid));
  PackedSerialNumber refused{};
  ASSERT_EQ(0, SerialNumberFromText("7JKMP0731F2C", refused));  // first letter '7'
  ASSERT_NE(0, SerialNumberCheck(refused));
  struct Row {
    const char* name;
    PackedSerialNumber packed;
    uint32_t version;
    DWORD result;
    std::string out;
  };
  // A refused number still answers 0 but clears the whole capacity, while an invalid record
  // answers 21 and writes nothing. The valid row accounts for all 15 bytes: 12 characters, one
  // zero and two untouched fill characters.
  const Row rows[] = {
      {"valid", valid, 3, 0, std::string("HJKMP0731F2C") + '\0' + "##"},
      {"refused: zeros", refused, 3, 0, std::string(15, '\0')},
      {"invalid record", valid, 0, 21, std::string(15, '#')},
  };
  ZTDEVICEHANDLE* h = OpenWith(Info());
  ASSERT_NE(nullptr, h);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Camera::DeviceInfo info = Info();
    info.version = row.version;
    std::memcpy(info.packed_serial.data(), row.packed.bytes, sizeof row.packed.bytes);
    camera_->PutDeviceInfo(info);
    // Five bytes beyond the capacity of 15 act as a guard and must keep their fill.
    std::vector<char> out(20, '#');
    DWORD r = 99;
    const std::string log = kvtest::LoggedAt(
        1, [&] { r = ztReadQletStringUSB30(h, ZT40_OFFSET_SERN_EXT, out.data(), 15); });
    EXPECT_EQ(row.result, r);
    EXPECT_EQ(row.out, std::string(out.data(), 15));
    EXPECT_EQ(std::string(5, '#'), std::string(out.data() + 15, 5));
    if (row.result == 21) {
      EXPECT_NE(std::string::npos,
                log.find("ZT40_OFFSET_SERN_EXT Device info corrupted or missing V 0 S 304\n"));
    }
    char last[64];
    snprintf(last, sizeof last, "ztReadQletStringUSB30  %08X\n", static_cast<unsigned>(r));
    EXPECT_NE(std::string::npos, log.find(last));
  }
  char out[8] = {};
  EXPECT_EQ(12u, ztReadQletStringUSB30(h, 0x4242, out, sizeof out));
}

// ---- I2C and the user id ----

TEST_F(Usb30Identity, I2cRequestsCarryDeviceWidthAndRegisterAndWritesTakeTenMsPerByte) {
  ZTDEVICEHANDLE* h = OpenWith(Info());
  ASSERT_NE(nullptr, h);
  const Bytes data = {1, 2, 3, 4, 5};
  // Marks the requests sent so far, so that CommandsFrom returns only the traffic of the write and
  // the read below.
  const size_t before = Sent();
  const uint32_t start = clock_.Now();
  ASSERT_EQ(0u, WriteI2C(h, 0xA0, 0x0123, 2, data.data(), 5));
  // Five bytes at 10 ms each give 50 ms.
  EXPECT_EQ(50u, clock_.Now() - start);
  EXPECT_EQ(data, camera_->Eeprom(0x0123, 5));
  Bytes back(5, 0);
  ASSERT_EQ(0u, ReadI2C(h, 0xA0, 0x0123, 2, back.data(), 5));
  EXPECT_EQ(data, back);
  const auto sent = CommandsFrom(before);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(kVrWriteI2c, sent[0].request);
  // The device address is in the high byte and the register width in the low byte, so 0xA0 and 2
  // give 0xA002. The register itself travels in the index.
  EXPECT_EQ(0xA002, sent[0].value);
  EXPECT_EQ(0x0123, sent[0].index);
  EXPECT_EQ(kVrReadI2c, sent[1].request);
  EXPECT_EQ(0xA002, sent[1].value);
  // A device that does not answer: the write still takes its time.
  const uint32_t again = clock_.Now();
  // Nothing answers at 0xA2, so the call returns 1, yet the three bytes still cost 30 ms.
  std::string log = kvtest::LoggedAt(4, [&] { EXPECT_EQ(1u, WriteI2C(h, 0xA2, 0, 2, data.data(), 3)); });
  EXPECT_EQ(30u, clock_.Now() - again);
  EXPECT_NE(std::string::npos, log.find("WriteI2C: VR_WRITE_I2C err:"));
  log = kvtest::LoggedAt(4, [&] { EXPECT_EQ(1u, ReadI2C(h, 0xA2, 0, 2, back.data(), 3)); });
  EXPECT_NE(std::string::npos, log.find("ReadI2C: VR_READ_I2C err:"));
  EXPECT_TRUE(camera_->violations().empty());
}

TEST_F(Usb30Identity, TheUserIdIsTheTaggedTextOfTheEepromBlock) {
  struct Row {
    const char* name;
    std::string text;
    uint32_t tag;
    uint32_t capacity;
    int32_t result;
    std::string out;
  };
  const std::string longest(56, 'L');
  // The tag must match exactly: 67548, one less than the accepted 67549, gives result 0 and an
  // empty text. The text is cut at 56 bytes or at the capacity, whichever is smaller.
  const Row rows[] = {
      {"tagged", "left camera", 67549, 4096, 1, "left camera"},
      {"untagged: zeros", "left camera", 67548, 4096, 0, ""},
      {"at most the 56 bytes of the block", longest + "more", 67549, 4096, 1, longest},
      {"at most the capacity", "left camera", 67549, 4, 1, "left"},
  };
  ZTDEVICEHANDLE* h = OpenWith(Info());
  ASSERT_NE(nullptr, h);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    camera_->PutUserId(row.text, row.tag);
    std::vector<char> out(4200, '#');
    const size_t before = Sent();
    EXPECT_EQ(row.result, ReadDeviceUserIdUSB30(h, out.data(), row.capacity));
    std::string expected = row.out;
    // The rest of the output up to the capacity must be zero. With a capacity of 4 "left" fills it
    // completely and no terminating zero follows.
    expected.resize(row.capacity, '\0');
    EXPECT_EQ(expected, std::string(out.data(), row.capacity));
    EXPECT_EQ('#', out[row.capacity]) << "nothing written past the capacity";
    const auto sent = CommandsFrom(before);
    // One 64-byte read at register 512 is made whatever the capacity, so a small buffer does not
    // shorten the request.
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(kVrReadI2c, sent[0].request);
    EXPECT_EQ(0xA002, sent[0].value);
    EXPECT_EQ(512, sent[0].index);
    EXPECT_EQ(64, sent[0].data_length);
  }
  // An unreadable block reads as untagged.
  camera_->PutUserId("left camera");
  camera_->Script({Camera::Failed()});
  std::vector<char> out(4096, '#');
  EXPECT_EQ(0, ReadDeviceUserIdUSB30(h, out.data(), 4096));
  // A failed read clears all 4096 bytes, so no old content is left for the caller to take as an
  // id.
  EXPECT_EQ(std::vector<char>(4096, '\0'), out);
}

TEST_F(Usb30Identity, TheCoreReadsTheUserIdThroughTheTransportFromStartUp) {
  ZTDEVICEHANDLE* h = OpenWith(Info());
  ASSERT_NE(nullptr, h);
  camera_->PutUserId("through the hook");
  std::vector<char> out(4096, '#');
  // The test installs nothing before this call, so the transport's function must already be in
  // place.
  EXPECT_EQ(1, ztReadDeviceUserIdUSB30(h, out.data(), 4096));
  EXPECT_STREQ("through the hook", out.data());
  // Null restores the stand-in (no request, an empty text); installing puts
  // the transport's back.
  EXPECT_EQ(reinterpret_cast<void*>(&ReadDeviceUserIdUSB30),
            reinterpret_cast<void*>(ztSetReadDeviceUserIdUSB30(nullptr)));
  const size_t before = Sent();
  EXPECT_EQ(0, ztReadDeviceUserIdUSB30(h, out.data(), 4096));
  EXPECT_EQ('\0', out[0]);
  // An unchanged count proves that the zero result came without any traffic to the camera.
  EXPECT_EQ(before, Sent());
  LegacyUsbTransportsInstall();
  // The setter returns the function it replaces, which is the way to see what was installed.
  // Passing the same function again leaves the hook as it was for the tests that follow.
  EXPECT_EQ(reinterpret_cast<void*>(&ReadDeviceUserIdUSB30),
            reinterpret_cast<void*>(ztSetReadDeviceUserIdUSB30(ReadDeviceUserIdUSB30)));
}

}  // namespace

}  // namespace usb30_identity_test
