// Register and timing-generator memory access of the legacy USB 3.0
// transport against the kit's camera: frames on the wire, the register
// files and timing-generator memory they land in, and the firmware paths.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "tests/USB30/transport/usb30_camera_fixture.h"

namespace usb30_memory_test {

namespace {

using usb30test::Camera;
using usb30test::Usb30Camera;
using Bytes = std::vector<uint8_t>;

// ---- writes ----

TEST_F(Usb30Camera, RegisterWritesSendTheirFramesAndLandInTheRegisterFiles) {
  // The caller's `data` is little-endian, while `frame` is what must go over the wire: a register
  // address followed by the value with its high byte first. Unit and format select the request
  // code and the way the address is packed.
  struct Row {
    const char* name;
    uint32_t unit, format, address;
    Bytes data;
    uint8_t request;
    Bytes frame;
  };
  // FPGA register 5 goes out as 0x80 | 5 = 0x85, and the caller's bytes 04 03 02 01 follow as 01
  // 02 03 04. Sensor format 2 has a nine-bit address, so it takes two address bytes: 0x101 shifted
  // left by one is 0x202, and the low bit set for a write gives 02 03. Raw bytes pass through
  // unchanged, without an address and in the caller's order.
  const Row rows[] = {
      {"FPGA 32-bit", kUsb30UnitFpga, 0, 5, {0x04, 0x03, 0x02, 0x01}, 0xE3,
       {0x85, 0x01, 0x02, 0x03, 0x04}},
      {"FPGA 16-bit", kUsb30UnitFpga, 0, 0x10, {0x34, 0x12}, 0xE3, {0x90, 0x12, 0x34}},
      {"sensor format 0", kUsb30UnitSensor, 0, 0x05, {0x34, 0x12}, 0xE2, {0x85, 0x12, 0x34}},
      {"sensor format 1", kUsb30UnitSensor, 1, 0x07, {0xAB}, 0xE2, {0x87, 0xAB}},
      {"sensor format 2", kUsb30UnitSensor, 2, 0x101, {0x34, 0x12}, 0xE2,
       {0x02, 0x03, 0x12, 0x34}},
      {"sensor format 3", kUsb30UnitSensor, 3, 0x7F, {0x5A}, 0xE2, {0xFF, 0x5A}},
      {"raw bytes", kUsb30UnitRaw, 0, 0, {9, 8, 7, 6}, 0xEF, {9, 8, 7, 6}},
  };
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The kit camera gets the same format as the call below, so that it decodes the frame by the
    // rules it was built with.
    camera_->SetSensorFormat(row.format);
    const size_t before = camera_->commands().size();
    ASSERT_EQ(0u, WriteMemoryUSB30(h, row.address, row.data.data(),
                                   static_cast<uint32_t>(row.data.size()), row.unit, row.format));
    // Only commands sent after `before` are looked at, which leaves out the traffic of opening the
    // camera and of earlier rows.
    const auto sent = CommandsFrom(before);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(row.request, sent[0].request);
    EXPECT_EQ(row.frame, sent[0].data);
  }
  // The registers are read back only after the last row. The rows use separate registers, so a
  // write that strayed into another row's register would show here as well.
  EXPECT_EQ(0x01020304u, camera_->Fpga(5));
  EXPECT_EQ(0x1234u, camera_->Fpga(0x10));
  EXPECT_EQ(0x1234, camera_->Sensor(0, 5));
  EXPECT_EQ(0xAB, camera_->Sensor(1, 7));
  EXPECT_EQ(0x1234, camera_->Sensor(2, 0x101));
  EXPECT_EQ(0x5A, camera_->Sensor(3, 0x7F));
  EXPECT_TRUE(camera_->violations().empty());
}

// The rows sit on the first value past each limit: 128 for a seven-bit register address, 512 for
// the nine-bit address of sensor format 2. Bursts must have an odd length below 65, because the
// address byte counts as part of the length and the values are two bytes each.
TEST_F(Usb30Camera, AccessesOutsideTheLimitsAreRefusedWithoutTraffic) {
  struct Row {
    const char* name;
    bool write;
    uint32_t unit, format, address, length;
    // A bad address or length answers 1, but an unknown unit or format answers 0, as a completed
    // access does. The result alone therefore cannot tell the two apart, and the command count at
    // the end of the test is what shows that nothing was sent.
    DWORD result;
  };
  const Row rows[] = {
      {"FPGA write at 128", true, kUsb30UnitFpga, 0, 128, 2, 1},
      {"FPGA write of 3 bytes", true, kUsb30UnitFpga, 0, 5, 3, 1},
      {"sensor write at 128, format 0", true, kUsb30UnitSensor, 0, 128, 2, 1},
      {"sensor write at 512, format 2", true, kUsb30UnitSensor, 2, 512, 2, 1},
      {"sensor write, format 4", true, kUsb30UnitSensor, 4, 5, 2, 0},
      {"burst of even length 64", true, kUsb30UnitFpgaBurst, 0, 5, 64, 1},
      {"burst of 65", true, kUsb30UnitFpgaBurst, 0, 5, 65, 1},
      {"burst at 128", true, kUsb30UnitFpgaBurst, 0, 128, 3, 1},
      {"write to unit 9", true, 9, 0, 5, 2, 0},
      {"FPGA read at 128", false, kUsb30UnitFpga, 0, 128, 2, 1},
      {"FPGA read of 5 bytes", false, kUsb30UnitFpga, 0, 5, 5, 1},
      {"sensor read at 512, format 2", false, kUsb30UnitSensor, 2, 512, 2, 1},
      {"sensor read at 128, format 1", false, kUsb30UnitSensor, 1, 128, 1, 1},
      {"sensor read, format 5", false, kUsb30UnitSensor, 5, 5, 2, 0},
      {"read of unit 4", false, kUsb30UnitFpgaBurst, 0, 5, 2, 0},
  };
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  // Larger than the longest length in the table, 65, so the buffer covers every length passed with
  // it.
  uint8_t data[80] = {};
  const size_t before = camera_->commands().size();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const DWORD r =
        row.write ? WriteMemoryUSB30(h, row.address, data, row.length, row.unit, row.format)
                  : ReadMemoryUSB30(h, row.address, data, row.length, row.unit, row.format);
    EXPECT_EQ(row.result, r);
  }
  EXPECT_EQ(before, camera_->commands().size());
}

TEST_F(Usb30Camera, ALockThatCannotBeHadFailsTheAccess) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  const size_t before = camera_->commands().size();
  // The handle's own mutex is kept aside and put back after the calls, so that the handle does not
  // stay without its lock. With a null mutex each of the three entry points has to give up before
  // it sends a command.
  const HANDLE mutex = h->resource_mutex;
  h->resource_mutex = nullptr;
  uint8_t data[2] = {1, 2};
  EXPECT_EQ(1u, WriteMemoryUSB30(h, 5, data, 2, kUsb30UnitFpga, 0));
  EXPECT_EQ(1u, ReadMemoryUSB30(h, 5, data, 2, kUsb30UnitFpga, 0));
  EXPECT_EQ(1u, VrReqUSB30(h, 0xC0, 0, 0, data, 2, 0, 1));
  h->resource_mutex = mutex;
  EXPECT_EQ(before, camera_->commands().size());
}

// 63 is the longest burst: one address byte and 31 values of two bytes. The length passed is that
// of the frame, not of `words`, which holds 62 bytes. All the values go to the same register in
// order; the address does not advance.
TEST_F(Usb30Camera, ABurstSendsItsValuesHighByteFirstToOneRegister) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  uint16_t words[31];
  for (uint16_t i = 0; i < 31; ++i) words[i] = static_cast<uint16_t>(0x1100 + i);
  const size_t before = camera_->commands().size();
  ASSERT_EQ(0u, WriteMemoryUSB30(h, 0x21, words, 63, kUsb30UnitFpgaBurst, 0));
  const auto sent = CommandsFrom(before);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(0xE3, sent[0].request);
  ASSERT_EQ(63u, sent[0].data.size());
  // 0x80 | 0x21 = 0xA1, then the first value, 0x1100, as 11 00.
  EXPECT_EQ(0xA1, sent[0].data[0]);
  EXPECT_EQ(0x11, sent[0].data[1]);
  EXPECT_EQ(0x00, sent[0].data[2]);
  EXPECT_EQ(std::vector<uint16_t>(words, words + 31), camera_->FpgaValues(0x21));
}

// The order matters here: register 96 must be zero before the sensor frame goes out. Its frame
// starts with 0x80 | 96 = 0xE0, and the sensor frame with 0x80 | 9 = 0x89.
TEST_F(Usb30Camera, TheExtendedSensorWriteFirstClearsFpgaRegister96) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  // A non-zero start value makes the clearing visible; a register that was already 0 would pass
  // without it.
  camera_->SetFpga(96, 0xFFFF);
  const size_t before = camera_->commands().size();
  const uint8_t value[2] = {0x34, 0x12};
  ASSERT_EQ(0u, WriteMemoryUSB30Ex(h, 9, value, 2, kUsb30UnitSensor, 0));
  const auto sent = CommandsFrom(before);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ((Bytes{0xE0, 0x00, 0x00}), sent[0].data);
  EXPECT_EQ((Bytes{0x89, 0x12, 0x34}), sent[1].data);
  EXPECT_EQ(0u, camera_->Fpga(96));
  EXPECT_EQ(0x1234, camera_->Sensor(0, 9));
  // Other units are a plain write.
  ASSERT_EQ(0u, WriteMemoryUSB30Ex(h, 9, value, 2, kUsb30UnitFpga, 0));
  // Two commands came from the sensor write above and one from this FPGA write, so register 96 was
  // not cleared a second time.
  EXPECT_EQ(before + 3, camera_->commands().size());
}

// ---- reads ----

TEST_F(Usb30Camera, ReadsTakeThePathOfTheFirmwareGeneration) {
  struct Row {
    const char* name;
    // The minor number comes first, in the order `OpenNew` takes it: 7, 2 is firmware 2.7.
    uint8_t minor, major;
    uint32_t unit, format, address, length;
    // From 2.7 on, a read is a header request (0xE4) and a data request. Older firmware uses four
    // steps, where 0xBC or 0xBE opens the access, 0xB0 carries the address, 0xB1 fetches the value
    // and 0xBB or 0xBD releases it. Sensor format 2 takes the header path even on 2.6. The major
    // number has to be compared first: 1.9 has the higher minor number but still takes the older
    // path.
    std::vector<uint8_t> requests;
    Bytes header;  // the 0xE4 data, when sent
    // The bytes as the caller gets them. For 0x1234 the header path gives 34 12, while the older
    // path gives 12 34, and the transport hands that on without swapping it back. A one-byte value
    // looks the same on both.
    Bytes out;
  };
  // Grouped by firmware: one camera serves the rows of its firmware.
  const Row rows[] = {
      {"FPGA 10 on 2.7", 7, 2, kUsb30UnitFpga, 0, 10, 2, {0xE4, 0xE7},
       {0, 0, 0, 10, 8, 0, 0, 0}, {0x34, 0x12}},
      {"sensor format 0 on 2.7", 7, 2, kUsb30UnitSensor, 0, 0x21, 2, {0xE4, 0xE5},
       {0, 0, 0, 0x21, 8, 0, 0, 0}, {0xCD, 0xAB}},
      {"sensor format 1 on 2.7", 7, 2, kUsb30UnitSensor, 1, 0x22, 1, {0xE4, 0xE5},
       {0, 0, 0, 0x22, 8, 0, 0, 0}, {0x9A}},
      {"FPGA 10 on 2.6 (swapped)", 6, 2, kUsb30UnitFpga, 0, 10, 2, {0xBC, 0xB0, 0xB1, 0xBB},
       {}, {0x12, 0x34}},
      {"sensor format 0 on 2.6 (swapped)", 6, 2, kUsb30UnitSensor, 0, 0x21, 2,
       {0xBE, 0xB0, 0xB1, 0xBD}, {}, {0xAB, 0xCD}},
      {"sensor format 2 on 2.6", 6, 2, kUsb30UnitSensor, 2, 0x101, 2, {0xE4, 0xE5},
       {0, 0, 2, 2, 10, 0, 0, 0}, {0x78, 0x56}},
      {"sensor format 1 on 2.6", 6, 2, kUsb30UnitSensor, 1, 0x22, 1, {0xBE, 0xB0, 0xB1, 0xBD},
       {}, {0x9A}},
      {"FPGA 10 on 1.9 (swapped)", 9, 1, kUsb30UnitFpga, 0, 10, 2, {0xBC, 0xB0, 0xB1, 0xBB},
       {}, {0x12, 0x34}},
      {"FPGA 10, 4 bytes on 4.34", 34, 4, kUsb30UnitFpga, 0, 10, 4, {0xE4, 0xE7},
       {0, 0, 0, 10, 8, 0, 0, 0}, {0x34, 0x12, 0, 0}},
  };
  uint8_t address = 1;
  ZTDEVICEHANDLE* h = nullptr;
  const Row* opened_for = nullptr;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new camera is opened only when the firmware differs from the row before, so rows of one
    // firmware belong next to each other. Each camera gets a fresh address and needs its registers
    // filled again.
    if (opened_for == nullptr || opened_for->minor != row.minor ||
        opened_for->major != row.major) {
      if (h != nullptr) Close(h);
      h = OpenNew(row.minor, row.major, address++);
      ASSERT_NE(nullptr, h);
      camera_->SetFpga(10, 0x1234);
      camera_->SetSensor(0, 0x21, 0xABCD);
      camera_->SetSensor(2, 0x101, 0x5678);
      camera_->SetSensor(1, 0x22, 0x9A);
      opened_for = &row;
    }
    camera_->SetSensorFormat(row.format);
    const size_t before = camera_->commands().size();
    // Two spare bytes of 0xEE lie behind the expected value, so that a read that writes too far
    // changes the first of them.
    Bytes out(row.out.size() + 2, 0xEE);
    ASSERT_EQ(0u, ReadMemoryUSB30(h, row.address, out.data(), row.length, row.unit, row.format));
    EXPECT_EQ(row.requests, RequestsFrom(before));
    const auto sent = CommandsFrom(before);
    if (!row.header.empty()) {
      EXPECT_EQ(row.header, sent[0].data);
    }
    // In the four-step read the address travels alone as the data of the second request, without
    // the 0x80 that marks a write.
    if (row.requests[0] == 0xBC || row.requests[0] == 0xBE) {
      EXPECT_EQ(Bytes{static_cast<uint8_t>(row.address)}, sent[1].data);
    }
    EXPECT_EQ(row.out, Bytes(out.begin(), out.begin() + static_cast<long>(row.out.size())));
    // Nothing written past the value.
    EXPECT_EQ(0xEE, out[row.out.size()]);
    EXPECT_TRUE(camera_->violations().empty());
  }
}

// Unlike timing-generator writes, which stop at the first failure, the four-step register read
// runs to its end. The scripted replies are used up in order, so the failure meets 0xB1, the third
// request. The read answers 1 and leaves the caller's buffer as it was.
TEST_F(Usb30Camera, AFailedRequestDoesNotStopTheRestOfTheAccess) {
  ZTDEVICEHANDLE* h = OpenNew(6, 2);
  ASSERT_NE(nullptr, h);
  camera_->SetFpga(10, 0x1234);
  // The register bus read fails; the release is still sent.
  camera_->Script({Camera::Done()});
  camera_->Script({Camera::Done()});
  camera_->Script({Camera::Failed()});
  const size_t before = camera_->commands().size();
  uint8_t out[2] = {0xEE, 0xEE};
  EXPECT_EQ(1u, ReadMemoryUSB30(h, 10, out, 2, kUsb30UnitFpga, 0));
  EXPECT_EQ((std::vector<uint8_t>{0xBC, 0xB0, 0xB1, 0xBB}), RequestsFrom(before));
  EXPECT_EQ(0xEE, out[0]);
}

// ---- timing-generator memory ----

TEST_F(Usb30Camera, ByteSpaceWritesOneFramePerByte) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  const uint8_t data[3] = {0xA1, 0xB2, 0xC3};
  const size_t before = camera_->commands().size();
  // The address holds the target field and the offset: 0x820110 is field 2, offset 0x110. The
  // offset goes up by one per byte, so the three bytes land at 0x110, 0x111 and 0x112. In the
  // frame, `rev` reverses the bits of a byte: 0xA1 becomes 0x85.
  ASSERT_EQ(0u, WriteTGMemoryUSB30(h, -1, 0x820110, 3, data));
  const auto sent = CommandsFrom(before);
  ASSERT_EQ(3u, sent.size());
  // 00 rev(01) 00 rev(10) enc(2) rev(A1)
  EXPECT_EQ((Bytes{0x00, 0x80, 0x00, 0x08, 0x20, 0x85}), sent[0].data);
  for (uint32_t i = 0; i < 3; ++i) {
    uint8_t value = 0;
    ASSERT_TRUE(camera_->TgByte(2, 0x110 + i, &value)) << i;
    EXPECT_EQ(data[i], value);
  }
}

// Four input bytes become eight frame bytes, so one request of 64 bytes holds eight groups. Ten
// groups (40 bytes) therefore need a request of 64 bytes and one of 16.
TEST_F(Usb30Camera, PairSpaceWritesUpToEightGroupsPerRequest) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  // Ten groups (b0, b1, flags, ignored) at word 0x40 of field 4.
  Bytes data;
  for (uint8_t g = 0; g < 10; ++g) {
    // `g % 4` runs through all four flag values, and the fourth byte, 0x77, is there to show that
    // it has no effect.
    data.insert(data.end(), {static_cast<uint8_t>(0x10 + g), static_cast<uint8_t>(0x80 + g),
                             static_cast<uint8_t>(g % 4), 0x77});
  }
  const size_t before = camera_->commands().size();
  ASSERT_EQ(0u, WriteTGMemoryUSB30(h, -1, 0xC40040, 40, data.data()));
  const auto sent = CommandsFrom(before);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(64u, sent[0].data.size());
  EXPECT_EQ(16u, sent[1].data.size());
  // Group 0: flags 0, g = 4, h = enc(4 & 0xE).
  EXPECT_EQ((Bytes{0x00, 0x00, 0x00, TgRev(0x40), TgEnc(4), TgRev(0x10), TgEnc(4), TgRev(0x80)}),
            Bytes(sent[0].data.begin(), sent[0].data.begin() + 8));
  // Group 3: flags 3, g = 5, h = enc(5 | 1).
  EXPECT_EQ(TgEnc(5), sent[0].data[24 + 4]);
  EXPECT_EQ(TgEnc(5), sent[0].data[24 + 6]);
  for (uint32_t g = 0; g < 10; ++g) {
    Camera::TgPair pair;
    // Each group takes up two words, so group 9 is found at 0x40 + 18 = 0x52, which also checks
    // that the address carries on correctly into the second request.
    ASSERT_TRUE(camera_->TgPairAt(4, 0x40 + 2 * g, &pair)) << g;
    EXPECT_EQ(0x10 + g, pair.b0);
    EXPECT_EQ(0x80 + g, pair.b1);
    EXPECT_EQ(g % 4, pair.flags);
  }
}

// Each input byte becomes a pair of register and value, both bit-reversed, with the register
// shifted left by one first. Five bytes thus make ten frame bytes, and the fifth pair starts at
// index 8.
TEST_F(Usb30Camera, AfeWritesPairRegistersAndValues) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  // The families' five bytes at 0x1C: four to 0x1C, the fifth to 0x1D.
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  size_t before = camera_->commands().size();
  ASSERT_EQ(0u, WriteTGMemoryUSB30(h, -1, 0xFD001C, 5, five));
  auto sent = CommandsFrom(before);
  ASSERT_EQ(1u, sent.size());
  ASSERT_EQ(10u, sent[0].data.size());
  EXPECT_EQ(TgRev(0x1C << 1), sent[0].data[0]);
  EXPECT_EQ(TgRev(1), sent[0].data[1]);
  EXPECT_EQ(TgRev(0x1D << 1), sent[0].data[8]);
  uint8_t value = 0;
  ASSERT_TRUE(camera_->Afe(0x1C, &value));
  // The first four values all go to 0x1C, so the last of them, 4, is the one that stays.
  EXPECT_EQ(4, value);
  ASSERT_TRUE(camera_->Afe(0x1D, &value));
  EXPECT_EQ(5, value);
  // One byte goes to register r + 1 (wrapping within 5 bits).
  const uint8_t one = 0x66;
  ASSERT_EQ(0u, WriteTGMemoryUSB30(h, -1, 0xFD0005, 1, &one));
  ASSERT_TRUE(camera_->Afe(6, &value));
  EXPECT_EQ(0x66, value);
  // Register 5 was never written, so the camera has no value to give for it.
  EXPECT_FALSE(camera_->Afe(5, &value));
  // 0x1F + 1 wraps to register 0.
  ASSERT_EQ(0u, WriteTGMemoryUSB30(h, -1, 0xFD001F, 1, &one));
  ASSERT_TRUE(camera_->Afe(0, &value));
}

// Fault mended: an AFE write longer than one request's frame is refused.
TEST_F(Usb30Camera, AfeWritesOverThirtyTwoBytesAreRefused) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  uint8_t data[33] = {};
  const size_t before = camera_->commands().size();
  // 33 bytes would need a frame of 66. The limit of 32 bytes fills exactly 64, the same size as
  // the fullest pair-space request.
  EXPECT_EQ(3u, WriteTGMemoryUSB30(h, -1, 0xFD0002, 33, data));
  EXPECT_EQ(before, camera_->commands().size());
  EXPECT_EQ(0u, WriteTGMemoryUSB30(h, -1, 0xFD0002, 32, data));
  EXPECT_EQ(64u, camera_->commands().back().data.size());
}

// An address that belongs to none of the write spaces answers 0 although nothing is sent, so a
// caller cannot take 0 as proof that data was written.
TEST_F(Usb30Camera, TimingGeneratorWritesOutsideTheSpacesDoNothing) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  const uint8_t data[4] = {1, 2, 3, 4};
  const size_t before = camera_->commands().size();
  for (DWORD address : {0x900000u, 0xF00010u, 0x000100u}) {
    EXPECT_EQ(0u, WriteTGMemoryUSB30(h, -1, address, 4, data)) << address;
  }
  EXPECT_EQ(before, camera_->commands().size());
}

// Byte space sends one frame per byte, so the second scripted reply fails the second byte and the
// third is never sent. The first byte has already gone out by then and is not undone.
TEST_F(Usb30Camera, AFailedTimingGeneratorFrameStopsTheWrite) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  const uint8_t data[3] = {1, 2, 3};
  camera_->Script({Camera::Done()});
  camera_->Script({Camera::Failed()});
  const size_t before = camera_->commands().size();
  EXPECT_EQ(3u, WriteTGMemoryUSB30(h, -1, 0x800000, 3, data));
  EXPECT_EQ(before + 2, camera_->commands().size());
}

TEST_F(Usb30Camera, TheStatusAddressReadsTheStatusByte) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  camera_->SetTgStatus(0x35);
  uint8_t out[20];
  std::memset(out, 0xEE, sizeof out);
  size_t before = camera_->commands().size();
  EXPECT_EQ(0u, WriteTGMemoryUSB30(h, -1, 0x800000, 0, out));  // nothing to write
  // The status is one byte whatever length is asked for: of the 20 bytes only `out[0]` changes.
  // Since `before` was taken ahead of the empty write above, the two commands counted below also
  // show that the write sent nothing.
  EXPECT_EQ(0u, ReadTGMemoryUSB30(h, -1, kTgStatusAddress, 20, out));
  EXPECT_EQ(0x35, out[0]);
  EXPECT_EQ(0xEE, out[1]);
  const auto sent = CommandsFrom(before);
  ASSERT_EQ(2u, sent.size());
  EXPECT_EQ(0xE4, sent[0].request);
  EXPECT_EQ((Bytes{0x22, 0, 0, 0, 1, 0, 0, 0}), sent[0].data);
  EXPECT_EQ(0xE9, sent[1].request);
  EXPECT_EQ(1, sent[1].data_length);
  // Any other address (the camera time, the speed code, a TG word) cannot
  // be read over this transport: refused, with the output left alone and
  // nothing sent.
  for (const DWORD address : {0xFF0020u, 0x8C000Cu, 0xFE0001u, 0x8D0000u}) {
    SCOPED_TRACE(address);
    before = camera_->commands().size();
    out[0] = 0xEE;
    EXPECT_EQ(static_cast<DWORD>(KV_NOT_SUPPORTED), ReadTGMemoryUSB30(h, -1, address, 4, out));
    EXPECT_EQ(0xEE, out[0]);
    EXPECT_EQ(before, camera_->commands().size());
  }
}

// Fault mended: a status read that failed is not reported as read.
TEST_F(Usb30Camera, AFailedStatusReadIsReportedByTheTimingGeneratorRead) {
  ZTDEVICEHANDLE* h = OpenNew();
  ASSERT_NE(nullptr, h);
  camera_->SetTgStatus(0x35);
  for (int failing : {0, 1}) {
    SCOPED_TRACE(failing);
    // The header or the data read fails; a refused header is followed by no
    // data read.
    const size_t before = camera_->commands().size();
    if (failing == 0) {
      camera_->Script({Camera::Failed()});
    } else {
      camera_->Script({Camera::Done()});
      camera_->Script({Camera::Failed()});
    }
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(3u, ReadTGMemoryUSB30(h, -1, kTgStatusAddress, 4, out));
    EXPECT_EQ(0xEE, out[0]);
    // A failed header leaves one command (1 + 0), a failed data read two (1 + 1).
    EXPECT_EQ(before + 1 + static_cast<size_t>(failing), camera_->commands().size());
  }
}

// ---- transactions of several threads ----

TEST_F(Usb30Camera, RegisterTransactionsOfTwoThreadsNeverInterleave) {
  for (uint8_t minor : {6, 7}) {
    SCOPED_TRACE(minor);
    // The minor number also serves as the camera's address, which gives the two runs different
    // ones. Both read paths are covered: four requests per read on 2.6 and two on 2.7. A foreign
    // request in between could change the address that is being read.
    ZTDEVICEHANDLE* h = OpenNew(minor, 2, minor);
    ASSERT_NE(nullptr, h);
    // The low byte of each value repeats its register number, so a value fetched for the other
    // thread's register is seen at once.
    camera_->SetFpga(3, 0x1203);
    camera_->SetFpga(4, 0x3404);
    // Both threads add to this count, and it is checked only after they have been joined.
    std::atomic<int> wrong{0};
    auto run = [&](uint8_t reg, uint16_t expected) {
      for (int i = 0; i < 150; ++i) {
        uint8_t value[2] = {};
        if (ReadMemoryUSB30(h, reg, value, 2, kUsb30UnitFpga, 0) != 0) ++wrong;
        const uint16_t v = static_cast<uint16_t>(value[0] | value[1] << 8);
        // Firmware 2.6 delivers the bus bytes swapped.
        const uint16_t want =
            minor == 6 ? static_cast<uint16_t>(expected >> 8 | expected << 8) : expected;
        if (v != want) ++wrong;
        const uint8_t write[2] = {static_cast<uint8_t>(expected), static_cast<uint8_t>(expected >> 8)};
        // Writes go to registers 13 and 14, away from the ones being read, so the expected values
        // stay the same for the whole run.
        if (WriteMemoryUSB30(h, static_cast<uint32_t>(reg + 10), write, 2, kUsb30UnitFpga, 0) != 0) {
          ++wrong;
        }
        uint8_t status = 0;
        // The status read is a transaction of its own that begins with 0xE4, as register reads on
        // 2.7 do, so it too must not fall between the requests of the other thread.
        if (ReadTGStatusUSB30(h, &status) != 0) ++wrong;
      }
    };
    std::thread t1(run, 3, 0x1203);
    std::thread t2(run, 4, 0x3404);
    t1.join();
    t2.join();
    EXPECT_EQ(0, wrong.load());
    // The streamed message is evaluated only when the expectation fails, so `front()` is not
    // called on an empty list.
    EXPECT_TRUE(camera_->violations().empty()) << camera_->violations().front();
    Close(h);
  }
}

}  // namespace

}  // namespace usb30_memory_test
