// Firmware flash of ZW-family cameras: request 23 through the command
// channel, page programs split at page boundaries, 64-byte reads, 4 KiB
// erases, the busy wait and the kvAPI error forms.
#include <gtest/gtest.h>

#include <vector>

#include "tests/Layers/MAL/usb_flash_rigs.h"
#include "tests/support/log_capture.h"

namespace test_mal_usb_zw_test {
namespace {

using fakehw::UsbSpiFlash;
using usbflash::Cmd;
using usbflash::Pattern;
using usbflash::Transaction;
using usbflash::Transactions;
using usbflash::UsbRig;

// Every test gets its own fixture object, so it starts on a freshly built rig. The tests compare
// the full request list with exact sequences, so a rig shared between tests would mix their
// requests.
class ZwFlash : public ::testing::Test {
 protected:
  ZwFlash() : rig_(UsbRig::Kind::kZw) {}
  MAL_Context* mal() { return rig_.mal(); }
  UsbRig rig_;
};

// The page boundaries at 0x200 and 0x300 cut the 300 bytes into 16 + 256 + 28. Each program needs
// its own write enable (0x06), because the flash drops the enable after every program. The status
// polls between the pieces do not show up, since Transactions leaves them out unless its second
// argument is true.
TEST_F(ZwFlash, WriteSplitsAtPageBoundaries) {
  const std::vector<uint8_t> data = Pattern(300, 1);
  ASSERT_EQ(mal()->handlers.Flash_Write(mal(), 0x1F0, data.data(), data.size()), GC_ERR_SUCCESS);
  const auto piece = [&](size_t from, size_t n) {
    return std::vector<uint8_t>(data.begin() + from, data.begin() + from + n);
  };
  const std::vector<Transaction> expected = {
      {{0x06}, 0}, {Cmd({0x02, 0x00, 0x01, 0xF0}, piece(0, 16)), 0},
      {{0x06}, 0}, {Cmd({0x02, 0x00, 0x02, 0x00}, piece(16, 256)), 0},
      {{0x06}, 0}, {Cmd({0x02, 0x00, 0x03, 0x00}, piece(272, 28)), 0},
  };
  EXPECT_EQ(Transactions(rig_.relay().requests()), expected);
  EXPECT_EQ(rig_.chip().Bytes(0x1F0, 300), data);
  // A NOR part wraps a program that runs past its page back to the start of that page, so a wrong
  // split would overwrite data instead of failing.
  EXPECT_EQ(rig_.relay().page_wraps(), 0);
  EXPECT_EQ(rig_.relay().ignored_while_busy(), 0);
}

TEST_F(ZwFlash, PageProgramOfLengthZeroOrAbove256SendsNothing) {
  const std::vector<uint8_t> data = Pattern(257, 2);
  // 257 is one byte more than a page and is an error, while length 0 is a success with nothing to
  // do. Neither gets as far as the write enable, which is why the request list stays empty.
  EXPECT_EQ(MAL_ZW_SPI_PageProgram(mal(), 0x1000, data.data(), 257), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(MAL_ZW_SPI_PageProgram(mal(), 0x1000, data.data(), 0), 0);
  EXPECT_TRUE(rig_.relay().requests().empty());
}

// 200 bytes are three pieces of 64 and one of 8, so the address steps by 0x40 from 0x2010 to
// 0x20D0.
TEST_F(ZwFlash, ReadGoesIn64BytePieces) {
  const std::vector<uint8_t> image = Pattern(200, 3);
  rig_.chip().Put(0x2010, image.data(), image.size());
  std::vector<uint8_t> out(200);
  ASSERT_EQ(mal()->handlers.Flash_Read(mal(), 0x2010, out.data(), out.size()), GC_ERR_SUCCESS);
  EXPECT_EQ(out, image);
  const std::vector<Transaction> expected = {
      {{0x03, 0x00, 0x20, 0x10}, 64},
      {{0x03, 0x00, 0x20, 0x50}, 64},
      {{0x03, 0x00, 0x20, 0x90}, 64},
      {{0x03, 0x00, 0x20, 0xD0}, 8},
  };
  EXPECT_EQ(Transactions(rig_.relay().requests()), expected);
}

TEST_F(ZwFlash, EraseTakesThe4KiBSectorOfTheAddress) {
  // The image fills the three sectors from 0x5000 to 0x7FFF. 0x6ABC rounds down to 0x6000, so the
  // middle sector must turn to 0xFF while the end of the one below and the start of the one above
  // keep their bytes.
  const std::vector<uint8_t> image = Pattern(0x3000, 4);
  rig_.chip().Put(0x5000, image.data(), image.size());
  ASSERT_EQ(mal()->handlers.Flash_Sector_Erase(mal(), 0x6ABC), GC_ERR_SUCCESS);
  const std::vector<Transaction> expected = {{{0x06}, 0}, {{0x20, 0x00, 0x60, 0x00}, 0}};
  EXPECT_EQ(Transactions(rig_.relay().requests()), expected);
  EXPECT_EQ(rig_.chip().Bytes(0x6000, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
  EXPECT_EQ(rig_.chip().Bytes(0x5FF0, 16),
            std::vector<uint8_t>(image.begin() + 0xFF0, image.begin() + 0x1000));
  EXPECT_EQ(rig_.chip().Bytes(0x7000, 16),
            std::vector<uint8_t>(image.begin() + 0x2000, image.begin() + 0x2010));
}

TEST_F(ZwFlash, BusyWaitEndsAfter10000ReadsWithTimeout) {
  rig_.relay().SetStuckBusy(true);
  // Eight bytes at 0x100 stay in one page, so the write makes one program and runs into one wait.
  const std::vector<uint8_t> data = Pattern(8, 5);
  std::string log;
  int32_t r = 0;
  log = kvtest::LoggedAt(
      4, [&] { r = mal()->handlers.Flash_Write(mal(), 0x100, data.data(), data.size()); });
  EXPECT_EQ(r, GC_ERR_ERROR);
  EXPECT_NE(log.find("MAL_ZW_SPI_WaitWhileBusy: timeout waiting for SPI status flag"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("MAL_ZW_SPI_PageProgram: timeout waiting for page program to complete at "
                     "address 0x00000100"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("MAL_ZW_Flash_Write: error on address 0x00000100"), std::string::npos) << log;
  size_t status_reads = 0;
  for (const auto& t : Transactions(rig_.relay().requests(), true)) {
    status_reads += t.sent == std::vector<uint8_t>{0x05} ? 1 : 0;
  }
  EXPECT_EQ(status_reads, MAL_ZW_BUSY_READS);
  // The wait itself answers with the timeout code, which Flash_Write above turned into
  // GC_ERR_ERROR. This call has to come after the count, because its own polls would be added to
  // the request list.
  EXPECT_EQ(MAL_ZW_SPI_WaitWhileBusy(mal()), GC_ERR_TIMEOUT);
}

// One USB bus at a time: each case builds its own camera.
TEST(ZwFlashFaults, AFailedRequestFailsTheOperation) {
  struct Case {
    const char* name;
    // Counted from 1: the request that the relay refuses.
    uint32_t request;
  };
  // A 300-byte write at 0x1F0: enable, program, status, enable, program ...
  for (const Case& c : {Case{"first enable", 1}, Case{"first program", 2}, Case{"status", 3},
                        Case{"second program", 5}}) {
    SCOPED_TRACE(c.name);
    UsbRig rig(UsbRig::Kind::kZw);
    // With no busy reads each program is followed by a single status request. Only then is request
    // 5 the second program; more polls would shift the numbers.
    rig.relay().SetBusyReads(0, 0);
    rig.relay().PlanFault(c.request, UsbSpiFlash::Fault::kRefuse);
    const std::vector<uint8_t> data = Pattern(300, 6);
    EXPECT_EQ(rig.mal()->handlers.Flash_Write(rig.mal(), 0x1F0, data.data(), data.size()),
              GC_ERR_ERROR);
    // The refused request is counted too, so a size equal to its number means that nothing was
    // sent after it.
    EXPECT_EQ(rig.relay().requests().size(), c.request) << "the write went on after a failure";
  }
  {
    // The inner block ends this rig's life before the erase rig is built. The read would need four
    // pieces and has to stop at the refused second one.
    UsbRig rig(UsbRig::Kind::kZw);
    rig.relay().PlanFault(2, UsbSpiFlash::Fault::kRefuse);
    std::vector<uint8_t> out(200);
    EXPECT_EQ(rig.mal()->handlers.Flash_Read(rig.mal(), 0, out.data(), out.size()), GC_ERR_ERROR);
    EXPECT_EQ(rig.relay().requests().size(), 2u);
  }
  UsbRig erase(UsbRig::Kind::kZw);
  // Request 1 is the write enable and request 2 the erase command, so a refused erase must end
  // before any status poll.
  erase.relay().PlanFault(2, UsbSpiFlash::Fault::kRefuse);
  EXPECT_EQ(erase.mal()->handlers.Flash_Sector_Erase(erase.mal(), 0), GC_ERR_ERROR);
  EXPECT_EQ(erase.relay().requests().size(), 2u);
}

TEST_F(ZwFlash, MissingContextAnswers11) {
  uint8_t b[4] = {};
  MAL_Context empty{};
  // A null context and a context without a camera have to give the same answer from all three
  // operations.
  for (MAL_Context* c : {static_cast<MAL_Context*>(nullptr), &empty}) {
    EXPECT_EQ(MAL_ZW_Flash_Write(c, 0, b, 4), 11);
    EXPECT_EQ(MAL_ZW_Flash_Read(c, 0, b, 4), 11);
    EXPECT_EQ(MAL_ZW_Flash_Sector_Erase(c, 0), 11);
  }
  const std::string log = kvtest::LoggedAt(4, [&] { MAL_ZW_Flash_Read(&empty, 0, b, 4); });
  EXPECT_NE(log.find("variable:ctx->DAL_context is null"), std::string::npos) << log;
}

}  // namespace

}  // namespace test_mal_usb_zw_test
