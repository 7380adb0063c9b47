// PCIe back end, register half: driver requests and their records, register
// and block reads, serial numbers, capabilities, initialisation, the DMA
// engine reset, the lens-controller transfer and the table fill, on the
// kit's driver model.
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_PCIe.h"
#include "platform/serial_number.h"
#include "tests/Layers/DAL/pcie_test_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace {

namespace pcie = fakehw::pcie;
using fakehw::Board;
using pcietest::PcieCamera;

// Copies with memcpy because the records put fields where a cast would not be aligned. The offset
// is not checked against the block's size, so the tests assert the size before they look inside.
uint32_t Word(const std::vector<uint8_t>& block, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, block.data() + offset, 4);
  return v;
}
// Used for the user pointers, which sit at byte 20 of a register write and at byte 16 of a read.
uint64_t Word64(const std::vector<uint8_t>& block, size_t offset) {
  uint64_t v = 0;
  std::memcpy(&v, block.data() + offset, 8);
  return v;
}

// Notification words waiting on the descriptor, read without blocking.
int DrainWords(int fd) {
  // A read that returns anything but 4 bytes ends the loop, be it an error, an end of file or a
  // short read. Counting consumes the words, so a second call right after would answer 0.
  int words = 0;
  uint32_t word;
  while (::read(fd, &word, sizeof(word)) == sizeof(word)) ++words;
  return words;
}

// The model is declared before the camera because the camera takes its address: members are built
// in this order and destroyed in reverse, so the model outlives its user. The stream is not opened
// here, unlike in the streaming tests, so a test sees just the requests it causes itself on top of
// the construction.
class PcieRegisters : public ::testing::Test {
 protected:
  fakehw::PcieDriverModel model_;
  PcieCamera cam_{&model_};
};

// Checks the raw bytes handed to the driver, not just the effect. A write is five 32-bit words
// (region, byte offset, 4, 1, value) followed by a 64-bit user pointer. A read drops the value
// word and gets its answer through the pointer.
TEST_F(PcieRegisters, RequestRecordsHaveTheDriverLayoutWithNoByteLeftUnset) {
  ASSERT_EQ(GC_ERR_SUCCESS, PCIe_SetReg(cam_.ctx(), DAL_UNIT_CAMERA_REG, 77, 0xDEADBEEF));
  std::vector<uint8_t> set = model_.LastBlock(pcie::kSetReg);
  // The pointer follows the fifth word directly at byte 20, which is not a multiple of 8. A record
  // with natural alignment would be 32 bytes long instead of 28 and would fail here.
  ASSERT_EQ(20u + 8u, set.size());
  EXPECT_EQ(0u, Word(set, 0)) << "the whole region word is zero, not only its low byte";
  // Register numbers count words and the driver wants bytes: register 77 becomes offset 308.
  EXPECT_EQ(77u * 4, Word(set, 4));
  EXPECT_EQ(4u, Word(set, 8));
  EXPECT_EQ(1u, Word(set, 12));
  EXPECT_EQ(0xDEADBEEFu, Word(set, 16));
  EXPECT_EQ(0u, Word64(set, 20)) << "the write has no user pointer";

  uint32_t value = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, PCIe_GetReg(cam_.ctx(), DAL_UNIT_CAMERA_REG, 77, &value));
  EXPECT_EQ(0xDEADBEEFu, value);
  std::vector<uint8_t> get = model_.LastBlock(pcie::kGetReg);
  ASSERT_EQ(16u + 8u, get.size());
  EXPECT_EQ(0u, Word(get, 0));
  EXPECT_EQ(77u * 4, Word(get, 4));
  // The record carries the address of the caller's own variable, so that variable has to stay
  // alive until the request returns.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&value), Word64(get, 16));
}

// The unit number does not select a region: whichever unit is given, the access lands in region 0.
// The values depend on the unit, for example 12 and 1004 for unit 4, so a result left over from
// the round before cannot pass.
TEST_F(PcieRegisters, EveryUnitReachesTheSameRegisterSpace) {
  for (uint32_t unit : {1u, 2u, 3u, 4u, 6u, 8u, 12u, 14u}) {
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().SetReg(cam_.ctx(), unit, 50, unit * 3)) << unit;
    EXPECT_EQ(unit * 3, cam_.board().Get(0, 50)) << unit;
    cam_.board().Set(0, 51, unit + 1000);
    uint32_t value = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().GetReg(cam_.ctx(), unit, 51, &value)) << unit;
    EXPECT_EQ(unit + 1000, value) << unit;
  }
}

// The driver's offset is 32 bits wide: a register number whose byte offset
// does not fit would reach another register (0x40000032 wraps to 50).
TEST_F(PcieRegisters, ARegisterWhoseOffsetWouldWrapIsRefusedAndNothingIsSent) {
  // Marks the register that a wrapped offset would hit: 0x40000032 * 4 is 0x1000000C8, whose low
  // 32 bits are 0xC8, or 200, the offset of register 50.
  cam_.board().Set(0, 50, 0x1111);
  // The counts before and after must agree. An unchanged register alone would not show that the
  // refusal came before the request was sent.
  const size_t sets = model_.RequestCount(pcie::kSetReg);
  const size_t gets = model_.RequestCount(pcie::kGetReg);
  uint32_t value = 0xABCD;
  uint32_t words[2] = {0xABCD, 0xABCD};
  {
    KvLogQuietScope quiet;
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, cam_.h().SetReg(cam_.ctx(), 4, 0x40000032u, 7));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER, cam_.h().GetReg(cam_.ctx(), 4, 0x40000032u, &value));
    EXPECT_EQ(GC_ERR_INVALID_PARAMETER,
              cam_.h().ReadData(cam_.ctx(), 4, 0xFFFFFFFFu, words, sizeof(words)));
  }
  EXPECT_EQ(0x1111u, cam_.board().Get(0, 50));
  EXPECT_EQ(0xABCDu, value);
  EXPECT_EQ(0xABCDu, words[0]);
  EXPECT_EQ(sets, model_.RequestCount(pcie::kSetReg));
  EXPECT_EQ(gets, model_.RequestCount(pcie::kGetReg));
  // The last register whose offset fits is sent.
  EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().SetReg(cam_.ctx(), 4, 0x3FFFFFFFu, 7));
  // 0x3FFFFFFF * 4 is 0xFFFFFFFC, the highest multiple of 4 that 32 bits can hold, so the limit is
  // exact and not one register too low.
  EXPECT_EQ(0xFFFFFFFCu, Word(model_.LastBlock(pcie::kSetReg), 4));
}

// A request the driver refuses becomes GC_ERR_IO, and the errno goes to the log in hexadecimal.
// The failure is armed for one access direction at a time, so the write and the read each need
// their own.
TEST_F(PcieRegisters, RefusedRequestsAnswerIoErrorWithErrno) {
  cam_.board().FailNext(0, 50, Board::Access::kWrite);
  std::string log = kvtest::LoggedAt(4, [&] {
    EXPECT_EQ(GC_ERR_IO, cam_.h().SetReg(cam_.ctx(), 4, 50, 1));
  });
  EXPECT_NE(std::string::npos, log.find("PCIe_SetReg Error: IOCTL:x5\n")) << log;  // EIO
  cam_.board().FailNext(0, 50, Board::Access::kRead);
  uint32_t value = 0x1234;
  log = kvtest::LoggedAt(4, [&] { EXPECT_EQ(GC_ERR_IO, cam_.h().GetReg(cam_.ctx(), 4, 50, &value)); });
  EXPECT_NE(std::string::npos, log.find("PCIe_GetReg Error: IOCTL:x5\n")) << log;
  // A failed read leaves the caller's variable as it was, so callers must look at the result
  // before they use the value.
  EXPECT_EQ(0x1234u, value);
}

// The length is in bytes. Without the block read, the same register is read once per word; with
// it, one request fetches consecutive registers. Registers 60 and 61 hold different values so that
// the two ways can be told apart.
TEST_F(PcieRegisters, ReadDataRepeatsOneRegisterOrUsesTheBlockRead) {
  cam_.board().Set(0, 60, 0x11);
  cam_.board().Set(0, 61, 0x22);
  const size_t gets = model_.RequestCount(pcie::kGetReg);
  uint32_t words[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  // A length of 0 succeeds without a request and leaves the buffer untouched.
  EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().ReadData(cam_.ctx(), 4, 60, words, 0));
  EXPECT_EQ(gets, model_.RequestCount(pcie::kGetReg));
  EXPECT_EQ(0xFFFFFFFFu, words[0]);

  // 8 bytes make two requests, both for register 60, so both words come out as 0x11.
  EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().ReadData(cam_.ctx(), 4, 60, words, 8));
  EXPECT_EQ(gets + 2, model_.RequestCount(pcie::kGetReg));
  EXPECT_EQ(0x11u, words[0]);
  EXPECT_EQ(0x11u, words[1]);

  // With this switch on, the same call gives 0x11 and 0x22, the second word coming from register
  // 61.
  cam_.ctx()->block_read_enabled = 1;
  words[0] = words[1] = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, cam_.h().ReadData(cam_.ctx(), 4, 60, words, 8));
  EXPECT_EQ(1u, model_.RequestCount(pcie::kReadRegBlock));
  EXPECT_EQ(0x11u, words[0]);
  EXPECT_EQ(0x22u, words[1]);
  std::vector<uint8_t> block = model_.LastBlock(pcie::kReadRegBlock);
  // The word at byte 12 is the number of registers, 8 / 4 = 2, where a single access has 1. The
  // pointer at byte 16 is the caller's array itself.
  EXPECT_EQ(2u, Word(block, 12));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(words), Word64(block, 16));

  // One failing register fails the whole block.
  cam_.board().FailNext(0, 60, Board::Access::kRead);
  EXPECT_EQ(GC_ERR_IO, cam_.h().ReadData(cam_.ctx(), 4, 60, words, 8));
}

// Register 9 holds the user number and register 10 the camera's own. The bytes of both are swapped
// on the way out: 0x01020304 is reported as 0x04030201.
TEST_F(PcieRegisters, SerialNumbersAreBigEndianWords) {
  cam_.board().Set(0, 9, 0x01020304);
  cam_.board().Set(0, 10, 0xA0B0C0D0);
  uint32_t sn = 0, user = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().GetCameraSN(cam_.ctx(), &sn, &user));
  EXPECT_EQ(0x04030201u, user);
  EXPECT_EQ(0xD0C0B0A0u, sn);
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, cam_.h().GetCameraSN(cam_.ctx(), nullptr, &user));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, cam_.h().GetCameraSN(cam_.ctx(), &sn, nullptr));
  // Both registers must be readable: a failure on register 10 alone fails the call, even though
  // register 9 still answers.
  cam_.board().FailNext(0, 10, Board::Access::kRead);
  EXPECT_EQ(GC_ERR_IO, cam_.h().GetCameraSN(cam_.ctx(), &sn, &user));
}

// Goes the way round: the text is packed, laid into registers 96 and 97, read back and turned into
// text again. The later parts feed words that may not form a valid number.
TEST_F(PcieRegisters, ExtendedSerialNumberIsPackedAndChecked) {
  PackedSerialNumber packed{};
  ASSERT_EQ(0, SerialNumberFromText("HJKMP0731F2C", packed));
  // Two registers give 8 bytes. The array starts out zeroed, so bytes beyond the packed number are
  // 0 in the second register.
  uint8_t bytes[8] = {};
  std::memcpy(bytes, packed.bytes, sizeof(packed.bytes));
  // Builds a register value with the first byte on top: bytes 01 02 03 04 become 0x01020304.
  auto big = [&](int at) {
    return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
  };
  char text[16] = {};
  cam_.board().Set(0, 96, big(0));
  cam_.board().Set(0, 97, big(4));
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().GetCameraSNE(cam_.ctx(), text, sizeof(text)));
  EXPECT_STREQ("HJKMP0731F2C", text);

  // Both words erased: refused before any check.
  cam_.board().Set(0, 96, 0xCDCDCDCD);
  cam_.board().Set(0, 97, 0xCDCDCDCD);
  std::string log = kvtest::LoggedAt(0, [&] {
    EXPECT_EQ(GC_ERR_NO_DATA, cam_.h().GetCameraSNE(cam_.ctx(), text, sizeof(text)));
  });
  // The two refusals share a result code, so the log text is what tells the erased pair from a
  // number that failed its check.
  EXPECT_NE(std::string::npos, log.find("PCIe_GetCameraSNE Warning: SNE is not valid (CDCD)\n"));
  EXPECT_EQ(std::string::npos, log.find("SNE read not valid"));

  // Only one erased: packed and checked like any other pair of words.
  for (uint32_t second : {big(4), 0u, 0x7F000000u}) {
    // Register 96 still holds 0xCDCDCDCD from the step above, so in this loop just the second word
    // changes.
    cam_.board().Set(0, 97, second);
    PackedSerialNumber expected{};
    // Lays the two words out as the back end must see them, highest byte first: 0x7F000000 gives
    // 7F 00 00 00.
    const uint8_t laid[8] = {0xCD, 0xCD, 0xCD, 0xCD, static_cast<uint8_t>(second >> 24),
                             static_cast<uint8_t>(second >> 16), static_cast<uint8_t>(second >> 8),
                             static_cast<uint8_t>(second)};
    std::memcpy(expected.bytes, laid, sizeof(expected.bytes));
    // The expected outcome comes from the serial number code itself, because whether such a mix
    // passes the check is not obvious. The test therefore accepts both outcomes, provided the back
    // end agrees with the check.
    const bool valid = SerialNumberCheck(expected) == kSerialNumberOk;
    char want[16] = {};
    SerialNumberToText(expected, want);
    // Wiped so that text from an earlier round cannot satisfy the comparison.
    std::memset(text, 0, sizeof(text));
    log = kvtest::LoggedAt(0, [&] {
      EXPECT_EQ(valid ? GC_ERR_SUCCESS : GC_ERR_NO_DATA,
                cam_.h().GetCameraSNE(cam_.ctx(), text, sizeof(text)));
    });
    EXPECT_EQ(std::string::npos, log.find("(CDCD)")) << std::hex << second;
    if (valid) {
      EXPECT_STREQ(want, text);
    } else {
      EXPECT_NE(std::string::npos, log.find("PCIe_GetCameraSNE Warning: SNE read not valid\n"));
    }
  }
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, cam_.h().GetCameraSNE(cam_.ctx(), nullptr, 16));
}

// The versions stand in pairs on both sides of a step: 0x2103 gives 1 and 0x2104 gives 3, 0x2114
// gives 3 and 0x2115 gives 7, 0x2291 gives 7 and 0x2292 gives 15. The number as a whole is not
// what counts, since 0x1301 has all four flags although it is smaller than 0x2003, which has one.
TEST_F(PcieRegisters, CapabilitiesFollowTheFirmwareVersion) {
  const struct {
    uint32_t version;
    uint32_t flags;
  } kCases[] = {
      {0x1203, 0}, {0x2003, 1}, {0x2103, 1}, {0x2104, 3}, {0x2114, 3}, {0x2115, 7},
      {0x2291, 7}, {0x2292, 15}, {0x1301, 15}, {0x2301, 15},
  };
  for (const auto& c : kCases) {
    cam_.board().Set(0, 11, c.version);
    ASSERT_EQ(GC_ERR_SUCCESS, PCIe_BuildCameraCapabilities(cam_.ctx())) << std::hex << c.version;
    EXPECT_EQ(c.flags, cam_.ctx()->capabilities) << std::hex << c.version;
    for (uint32_t mask : {1u, 2u, 4u, 8u}) {
      // The answer is exactly 1 or 0 and not the masked bits: mask 8 on flags 15 gives 1, not 8.
      EXPECT_EQ((c.flags & mask) ? 1u : 0u, cam_.h().HasCapability(cam_.ctx(), mask))
          << std::hex << c.version << " mask " << mask;
    }
  }
  cam_.board().Set(0, 11, 0x1203);
  const std::string log = kvtest::LoggedAt(2, [&] { PCIe_BuildCameraCapabilities(cam_.ctx()); });
  EXPECT_NE(std::string::npos,
            log.find("PCIe_Initialize Warning: This camera firmware does not support streaming 2015\n"));
  EXPECT_EQ(0u, PCIe_HasCapability(nullptr, 1));

  // Starts from a full set so that flags surviving a failed read would show. After a failure the
  // camera counts as having no capabilities.
  cam_.ctx()->capabilities = 15;
  cam_.board().FailNext(0, 11, Board::Access::kRead);
  EXPECT_EQ(GC_ERR_IO, PCIe_BuildCameraCapabilities(cam_.ctx()));
  EXPECT_EQ(0u, cam_.ctx()->capabilities) << "cleared before the read";
}

// The return value is the number of tries left, so 0 means the engine did not come to rest. The
// polling sleeps 1 ms after each read, 499 in total, which the virtual clock absorbs without real
// waiting.
TEST_F(PcieRegisters, DmaResetWhoseEngineNeverRestsGivesUpAfter499Polls) {
  fakehw::VirtualClock clock;
  int reads = 0;
  // Bit 10 of register 0 is what the reset waits for. The hook hides it on each read, so the
  // engine looks busy for good.
  cam_.board().OnRead(0, 0, [&reads](Board&, uint32_t v) {
    ++reads;
    return v & ~0x400u;
  });
  // 0x13 has bits 0, 1 and 4 set. The reset must take away bit 0 and keep the others, which leaves
  // 0x12.
  cam_.board().Set(0, 23, 0x13);
  EXPECT_EQ(0, PCIe_DMA_Reset(cam_.ctx()));
  EXPECT_EQ(499, reads);
  EXPECT_EQ(499u, clock.sleep_calls());
  EXPECT_EQ(499u, clock.slept_ms());
  EXPECT_EQ(std::vector<uint32_t>{3}, cam_.board().WritesTo(0, 0));
  EXPECT_EQ(std::vector<uint32_t>{0x40}, cam_.board().WritesTo(0, 34));
  EXPECT_EQ(std::vector<uint32_t>{0x12}, cam_.board().WritesTo(0, 23)) << "bit 0 cleared";
  EXPECT_EQ(std::vector<uint32_t>{1}, cam_.board().WritesTo(0, 46));
  EXPECT_TRUE(cam_.board().WritesTo(0, 41).empty()) << "no queue reset without a resting engine";
}

// Follows the count through the second phase, the queue reset on register 41. The tries left tell
// how long that phase took, and a refused write is reported like running out of tries.
TEST_F(PcieRegisters, DmaResetCountsTheTriesLeft) {
  fakehw::VirtualClock clock;
  // The model's engine rests at once and its queue reset ends at the first read.
  EXPECT_EQ(499, PCIe_DMA_Reset(cam_.ctx()));
  EXPECT_EQ(std::vector<uint32_t>{0x10000000u}, cam_.board().WritesTo(0, 41));
  EXPECT_EQ(0u, clock.slept_ms());

  // A queue reset that runs for three reads.
  cam_.board().ClearLog();
  int reads = 0;
  // Answers 2, still running, for the first three reads and 0 on the fourth. Three tries are used
  // up: 499 - 3 = 496.
  cam_.board().OnRead(0, 41, [&reads](Board&, uint32_t) { return ++reads <= 3 ? 2u : 0u; });
  EXPECT_EQ(496, PCIe_DMA_Reset(cam_.ctx()));

  // A refused step ends the reset with 0 at once.
  cam_.board().ClearLog();
  cam_.board().FailNext(0, 34, Board::Access::kWrite);
  EXPECT_EQ(0, PCIe_DMA_Reset(cam_.ctx()));
  // Register 46 is written after register 34, so a refusal at 34 must leave it untouched.
  EXPECT_TRUE(cam_.board().WritesTo(0, 46).empty());
}

// Register 69 serves as both command and answer. Bit 8 starts a transfer when written and reads as
// busy until it is done, so the call writes, polls until the bit falls and then takes the result
// from the same register.
TEST_F(PcieRegisters, LensTransferFormsTheCommandWordAndWaitsForTheBusyBit) {
  uint32_t written = 0;
  cam_.board().OnWrite(0, 69, [&written](Board&, uint32_t v) { written = v; });
  // Clears the busy bit at the first read and puts bits above the low 16, which the transfer must
  // cut off.
  cam_.board().OnRead(0, 69, [](Board&, uint32_t stored) { return (stored & ~0x100u) | 0xAB0000u; });
  uint32_t out = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().LC_SPI_Transfer(cam_.ctx(), 0x5A, &out, 0, 0, 0, 0, 0));
  EXPECT_EQ(0x15Au, written);
  EXPECT_EQ(0x005Au, out) << "low 16 bits of the register";
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().LC_SPI_Transfer(cam_.ctx(), 0x01, &out, 1, 0, 0, 1, 3));
  // The two 1 arguments show up as bits 9 and 12, and the 3 goes in from bit 13 up, which makes
  // 0x7301 with the start bit.
  EXPECT_EQ(0x01u + 0x100u + 0x200u + 0x1000u + (3u << 13), written);
  uint32_t status = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().LC_Read_Status(cam_.ctx(), &status));
  // The status call hands out the whole register, including the upper bits the transfer drops:
  // 0xAB7201 here.
  EXPECT_EQ(0xAB0000u | (written & ~0x100u), status);

  fakehw::VirtualClock clock;
  // Keeps the busy bit set, so only the time limit can end the call. The clock is virtual, so the
  // 100 ms or more pass at once.
  cam_.board().OnRead(0, 69, [](Board&, uint32_t stored) { return stored | 0x100u; });
  EXPECT_EQ(GC_ERR_TIMEOUT, cam_.h().LC_SPI_Transfer(cam_.ctx(), 0x5A, &out, 0, 0, 0, 0, 0));
  EXPECT_GE(clock.Now(), 100u);
  cam_.board().FailNext(0, 69, Board::Access::kRead);
  EXPECT_EQ(GC_ERR_IO, cam_.h().LC_Read_Status(cam_.ctx(), &status));
}

// Initialisation hands the notification descriptor to the driver, resets the DMA engine, arms the
// interrupts and fills in the context's defaults. It runs three times here: with nothing waiting,
// with one stale word and with the stream reset switched off.
TEST_F(PcieRegisters, InitializeArmsInterruptsAndConsumesAStaleNotification) {
  // No notification waiting: returns at once.
  ASSERT_EQ(GC_ERR_SUCCESS, PCIe_Initialize(cam_.ctx()));
  EXPECT_TRUE(cam_.camera()->interrupt_initialised);
  std::vector<uint8_t> request = model_.LastBlock(pcie::kInitializeInterrupt);
  ASSERT_EQ(40u, request.size());
  EXPECT_EQ(static_cast<uint64_t>(cam_.fd()), Word64(request, 0));
  EXPECT_NE(0u, Word64(request, 32)) << "the record's own address as user pointer";
  EXPECT_EQ(std::vector<uint32_t>{1}, cam_.board().WritesTo(0, 1));
  EXPECT_EQ(std::vector<uint32_t>{1}, cam_.board().WritesTo(0, 46)) << "DMA reset ran";
  EXPECT_EQ(15u, cam_.ctx()->capabilities);
  EXPECT_DOUBLE_EQ(19.38, cam_.ctx()->gain_ratio);
  EXPECT_EQ(1u, cam_.ctx()->concatenated_images_count);
  // Searched instead of compared as a list, because the DMA reset writes 0x40 to the same
  // register.
  const std::vector<uint32_t> interrupt = cam_.board().WritesTo(0, 34);
  ASSERT_FALSE(interrupt.empty());
  EXPECT_NE(interrupt.end(), std::find(interrupt.begin(), interrupt.end(), 0x80u));

  // One left from before: consumed.
  model_.PostBareEvent(0, 1);
  ASSERT_EQ(GC_ERR_SUCCESS, PCIe_Initialize(cam_.ctx()));
  // A word left over would make the first wait of the new session report an event that belongs to
  // the old one.
  EXPECT_EQ(0, DrainWords(cam_.fd()));

  // With the stream reset disabled the engine is left alone.
  cam_.board().ClearLog();
  cam_.ctx()->stream_reset_disabled = 1;
  ASSERT_EQ(GC_ERR_SUCCESS, PCIe_Initialize(cam_.ctx()));
  EXPECT_TRUE(cam_.board().WritesTo(0, 46).empty());
}

// The table's SetAnnounceState slot holds the interrupt switch: 0 writes 0 and 1 writes 0x80 to
// register 34. Uninitialising has to end with the 0, whatever the resets before it wrote there.
TEST_F(PcieRegisters, InterruptSwitchAndUninitialize) {
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().SetAnnounceState(cam_.ctx(), 0));
  ASSERT_EQ(GC_ERR_SUCCESS, cam_.h().SetAnnounceState(cam_.ctx(), 1));
  EXPECT_EQ((std::vector<uint32_t>{0, 0x80}), cam_.board().WritesTo(0, 34));
  cam_.board().ClearLog();
  ASSERT_EQ(GC_ERR_SUCCESS, PCIe_Uninitialize(cam_.ctx()));
  EXPECT_EQ(std::vector<uint32_t>{0x10000000u}, cam_.board().WritesTo(0, 41)) << "queue reset";
  ASSERT_FALSE(cam_.board().WritesTo(0, 34).empty());
  EXPECT_EQ(0u, cam_.board().WritesTo(0, 34).back()) << "interrupts off last";
  // The steps' answers do not matter.
  cam_.board().FailNext(0, 41, Board::Access::kWrite);
  // A refused queue reset does not stop the teardown or change its result. A null context is still
  // refused.
  EXPECT_EQ(GC_ERR_SUCCESS, PCIe_Uninitialize(cam_.ctx()));
  EXPECT_EQ(GC_ERR_INVALID_PARAMETER, PCIe_Uninitialize(nullptr));
}

// Compares the table with the functions it must hold, then calls the slots that have no real work
// to do, to pin down what each of them answers.
TEST_F(PcieRegisters, TableHoldsThePcieOperations) {
  DAL_Handlers& h = cam_.h();
  EXPECT_EQ(&PCIe_DevOpenDataStream, h.DevOpenDataStream);
  EXPECT_EQ(&PCIe_SetReg, h.SetReg);
  EXPECT_EQ(&PCIe_GetReg, h.GetReg);
  EXPECT_EQ(&PCIe_ReadData, h.ReadData);
  EXPECT_EQ(&PCIe_AnnounceBuffer, h.AnnounceBuffer);
  EXPECT_EQ(&PCIe_QueueBuffer, h.QueueBuffer);
  EXPECT_EQ(&PCIe_WaitForEvent, h.WaitForEvent);
  EXPECT_EQ(&PCIe_RevokeBuffer, h.Low_RevokeBuffer);
  EXPECT_EQ(&PCIe_FlushQueue_AcqQueueAllDiscard, h.Low_FlushQueue_AcqQueueAllDiscard);
  EXPECT_EQ(&PCIe_SetInterruptEnable, h.SetAnnounceState);
  EXPECT_EQ(&DAL_COMMON_FlushQueue, h.FlushQueue);
  EXPECT_EQ(&COMMON_EventGetData, h.EventGetData);
  // The slots below this count must be filled for this back end. Low_CheckTimeout is checked
  // apart, because it stays null.
  for (uint32_t slot = 0; slot < DAL_HANDLER_REQUIRED_COUNT; ++slot) {
    EXPECT_TRUE(DAL_Handlers_IsSet(&h, slot)) << DAL_Handlers_SlotName(slot);
  }
  EXPECT_EQ(nullptr, h.Low_CheckTimeout);

  // Slot 1 does nothing; 35 and 36 write nothing; 3 is refused aloud and
  // 43 to 52 silently.
  const size_t requests = model_.RequestCount(pcie::kGetReg) + model_.RequestCount(pcie::kSetReg);
  // The table's Initialize is not PCIe_Initialize: it succeeds without a single register request.
  EXPECT_EQ(GC_ERR_SUCCESS, h.Initialize(cam_.ctx()));
  EXPECT_EQ(requests, model_.RequestCount(pcie::kGetReg) + model_.RequestCount(pcie::kSetReg));
  // Recognisable values, because these two calls report success without filling in their outputs.
  // A caller must set its variables beforehand.
  int32_t status = 77;
  uint32_t version = 88;
  char text[8] = "keep";
  EXPECT_EQ(GC_ERR_SUCCESS, h.GetDeviceConnectionStatus(cam_.ctx(), &status));
  EXPECT_EQ(GC_ERR_SUCCESS, h.GetDriverVersion(cam_.ctx(), &version, text));
  EXPECT_EQ(77, status);
  EXPECT_EQ(88u, version);
  EXPECT_STREQ("keep", text);
  std::string log = kvtest::LoggedAt(0, [&] {
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.SendCommand(cam_.ctx(), 1, nullptr, 0, nullptr, 0, nullptr));
  });
  EXPECT_NE(std::string::npos, log.find("PCIe_SendCommand Error: not implemented\n"));
  log = kvtest::LoggedAt(0, [&] {
    int32_t v = 5;
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.SetAcquisitionTransportDataCommit(cam_.ctx(), 1));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.SetAcquisitionTransportDataCommit_Settable(cam_.ctx(), 1));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.GetAcquisitionTransportDataCommit(cam_.ctx(), &v));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.GetAcquisitionTransportDataCommit_Min(cam_.ctx(), &v));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.GetAcquisitionTransportDataCommit_Max(cam_.ctx(), &v));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.SetAcquisitionTransportBufferSize(cam_.ctx(), 1));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.SetAcquisitionTransportBufferSize_Settable(cam_.ctx(), 1));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.GetAcquisitionTransportBufferSize(cam_.ctx(), &v));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.GetAcquisitionTransportBufferSize_Min(cam_.ctx(), &v));
    EXPECT_EQ(GC_ERR_NOT_IMPLEMENTED, h.GetAcquisitionTransportBufferSize_Max(cam_.ctx(), &v));
    EXPECT_EQ(5, v);
  });
  // These refusals must be silent, so the captured log has to be completely empty.
  EXPECT_EQ("", log);
}

}  // namespace
