// The SPI sequences that the USB3 Vision and the bulk-command back ends
// share, on both: page programs in 64-byte pieces between write enable and
// disable, reads as set-up/data pairs, sector erase, the bounded status
// waits, and requests that fail part-way.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/Layers/MAL/usb_flash_rigs.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_mal_usb_test {
namespace {

using fakehw::UsbSpiFlash;
using usbflash::Cmd;
using usbflash::FlashRig;
using usbflash::Pattern;
using usbflash::Transaction;
using usbflash::Transactions;

// Runs one set of flash tests against two back ends and checks the exact SPI traffic that each
// produces. Calls go through the handler table of a memory context; the rig's relay logs the
// requests, Transactions folds that log into sent and received bytes, and the chip object shows
// what ended up stored. Status reads stay out of the folded list unless its second argument is
// true. Busy counts and faults must be set on the relay before the call they should affect.
struct RigParam {
  std::string name;
  std::function<std::unique_ptr<FlashRig>()> make;
};

std::vector<RigParam> Rigs() {
  return {
      {"U3V", [] { return std::unique_ptr<FlashRig>(new usbflash::U3vRig()); }},
      {"USB",
       [] {
         return std::unique_ptr<FlashRig>(new usbflash::UsbRig(usbflash::UsbRig::Kind::kUsb));
       }},
  };
}

class SharedSequences : public ::testing::TestWithParam<RigParam> {
 protected:
  void SetUp() override { rig_ = GetParam().make(); }
  MAL_Context* mal() { return rig_->mal(); }
  int32_t Write(uint64_t address, const std::vector<uint8_t>& data) {
    return mal()->handlers.Flash_Write(mal(), address, data.data(), data.size());
  }
  int32_t Read(uint64_t address, std::vector<uint8_t>* out, size_t n) {
    out->assign(n, 0);
    return mal()->handlers.Flash_Read(mal(), address, out->data(), n);
  }
  std::unique_ptr<FlashRig> rig_;
};

// 100 bytes split into 64 and 36. The second program starts at 0x1000 + 64 = 0x1040, which goes
// out as address bytes 00 10 40, and each piece needs an enable of its own.
TEST_P(SharedSequences, WriteGoesInPiecesOf64EachBetweenEnableAndDisable) {
  const std::vector<uint8_t> data = Pattern(100, 1);
  ASSERT_EQ(Write(0x1000, data), GC_ERR_SUCCESS);
  const std::vector<uint8_t> first(data.begin(), data.begin() + 64);
  const std::vector<uint8_t> second(data.begin() + 64, data.end());
  const std::vector<Transaction> expected = {
      {{0x06}, 0}, {Cmd({0x02, 0x00, 0x10, 0x00}, first), 0},  {{0x04}, 0},
      {{0x06}, 0}, {Cmd({0x02, 0x00, 0x10, 0x40}, second), 0}, {{0x04}, 0},
  };
  EXPECT_EQ(Transactions(rig_->relay().requests()), expected);
  EXPECT_EQ(rig_->chip().Bytes(0x1000, 100), data);
  EXPECT_EQ(rig_->relay().ignored_while_busy(), 0) << "a command went in while the part was busy";
  EXPECT_EQ(rig_->relay().unselected_sends(), 0);
}

TEST_P(SharedSequences, ProgramWaitsForTheStatusBitBeforeTheDisable) {
  // The first count is for programs and the second for erases, so here the part reads busy seven
  // times after the program.
  rig_->relay().SetBusyReads(7, 0);
  const std::vector<uint8_t> data = Pattern(10, 2);
  ASSERT_EQ(Write(0x2000, data), GC_ERR_SUCCESS);
  const std::vector<Transaction> all = Transactions(rig_->relay().requests(), true);
  // enable, program, 7 busy reads and the one that sees the part ready, disable
  ASSERT_EQ(all.size(), 2u + 8u + 1u);
  for (size_t i = 2; i < 10; ++i) {
    EXPECT_EQ(all[i].sent, std::vector<uint8_t>{0x05});
    EXPECT_EQ(all[i].received, 1u);
  }
  EXPECT_EQ(all.back().sent, std::vector<uint8_t>{0x04});
  EXPECT_EQ(rig_->chip().Bytes(0x2000, 10), data);
}

// 600 bytes take pairs of 256, 256 and 88, and each set-up carries its own address, 0x100 further
// on than the last.
TEST_P(SharedSequences, ReadGoesInSetUpAndDataPairsOfAtMost256) {
  const std::vector<uint8_t> image = Pattern(600, 3);
  rig_->chip().Put(0x12345, image.data(), image.size());
  std::vector<uint8_t> out;
  ASSERT_EQ(Read(0x12345, &out, 600), GC_ERR_SUCCESS);
  EXPECT_EQ(out, image);
  // The address goes out high byte first after two command bytes: 0x12345 becomes 01 23 45.
  const auto setup = [](uint32_t a) {
    return Transaction{{0xE4, 0x03, uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a), 32, 0, 0, 0}, 0};
  };
  const std::vector<Transaction> expected = {
      setup(0x12345), {{0xE6}, 256}, setup(0x12445), {{0xE6}, 256}, setup(0x12545), {{0xE6}, 88},
  };
  EXPECT_EQ(Transactions(rig_->relay().requests()), expected);
}

// 0x1ABCD lies in the 64 KiB sector that starts at 0x10000, so the low 16 bits are dropped and the
// command carries 01 00 00. Bytes on both sides are compared with the image to show that the erase
// stays inside its sector.
TEST_P(SharedSequences, EraseTakesTheWholeSectorOfTheAddress) {
  const std::vector<uint8_t> image = Pattern(0x30000, 4);
  rig_->chip().Put(0, image.data(), image.size());
  ASSERT_EQ(mal()->handlers.Flash_Sector_Erase(mal(), 0x1ABCD), GC_ERR_SUCCESS);
  const std::vector<Transaction> expected = {
      {{0x06}, 0}, {{0xD8, 0x01, 0x00, 0x00}, 0}, {{0x04}, 0}};
  EXPECT_EQ(Transactions(rig_->relay().requests()), expected);
  EXPECT_EQ(rig_->chip().Bytes(0x10000, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
  EXPECT_EQ(rig_->chip().Bytes(0, 0x10000),
            std::vector<uint8_t>(image.begin(), image.begin() + 0x10000));
  EXPECT_EQ(rig_->chip().Bytes(0x20000, 16),
            std::vector<uint8_t>(image.begin() + 0x20000, image.begin() + 0x20010));
}

// The data would need two pieces. The first one runs out of status reads, so the write gives up
// before the second, yet the enable must still be undone.
TEST_P(SharedSequences, AProgramThatStaysBusyFailsAfter300StatusReadsAndStillDisables) {
  rig_->relay().SetStuckBusy(true);
  const std::vector<uint8_t> data = Pattern(100, 5);
  EXPECT_EQ(Write(0x3000, data), GC_ERR_ERROR);
  const std::vector<Transaction> all = Transactions(rig_->relay().requests(), true);
  size_t status_reads = 0;
  for (const auto& t : all) status_reads += t.sent == std::vector<uint8_t>{0x05} ? 1 : 0;
  EXPECT_EQ(status_reads, MAL_USB_PROGRAM_STATUS_READS);
  EXPECT_EQ(all.back().sent, std::vector<uint8_t>{0x04}) << "the disable still goes out";
  // Only the first piece was tried.
  EXPECT_EQ(rig_->relay().ops().size(), 1u);
}

TEST_P(SharedSequences, AnEraseThatStaysBusyFailsInsteadOfWaitingForever) {
  // The virtual clock has to exist before the erase, since the wait limit is measured on it below.
  fakehw::VirtualClock clock;
  rig_->relay().SetStuckBusy(true);
  std::string log;
  int32_t r = 0;
  log = kvtest::LoggedAt(3, [&] { r = mal()->handlers.Flash_Sector_Erase(mal(), 0x20000); });
  EXPECT_EQ(r, GC_ERR_ERROR);
  EXPECT_NE(log.find("status stays busy at address 0x00020000"), std::string::npos) << log;
  EXPECT_GE(clock.Now(), MAL_USB_ERASE_WAIT_MS);
  const std::vector<Transaction> all = Transactions(rig_->relay().requests(), true);
  size_t status_reads = 0;
  for (const auto& t : all) status_reads += t.sent == std::vector<uint8_t>{0x05} ? 1 : 0;
  EXPECT_GT(status_reads, MAL_USB_ERASE_FAST_READS);
}

TEST_P(SharedSequences, AnEraseWaitsForTheStatusBitBeforeTheDisable) {
  rig_->relay().SetBusyReads(0, 150);
  fakehw::VirtualClock clock;
  ASSERT_EQ(mal()->handlers.Flash_Sector_Erase(mal(), 0x20000), GC_ERR_SUCCESS);
  const std::vector<Transaction> all = Transactions(rig_->relay().requests(), true);
  // Enable and erase, then 150 busy reads plus the one that sees the part ready, then the disable:
  // 154 in all.
  ASSERT_EQ(all.size(), 2u + 151u + 1u);
  EXPECT_EQ(all.back().sent, std::vector<uint8_t>{0x04});
}

// A request refused part-way through a write: the write fails, and no
// write disable follows a failed enable or program.
struct Cut {
  const char* where;
  uint32_t request;  // 1-based request of the first piece that fails
  bool disable_after;
};

TEST_P(SharedSequences, AWriteCutPartWayFailsAndNeverReportsSuccess) {
  // Requests of a piece: 1 select, 2 send 06, 3 deselect, 4 select,
  // 5 send 02+address, 6 send data, 7 deselect, 8.. status reads (4 each),
  // then select, send 04, deselect.
  const Cut cuts[] = {
      {"write enable send", 2, false},
      {"between enable and program", 4, false},
      {"inside the page program data", 6, false},
      {"program deselect", 7, false},
      {"status wait", 10, true},
      {"write disable", 14, false},
  };
  for (const Cut& cut : cuts) {
    for (auto fault : {UsbSpiFlash::Fault::kRefuse, UsbSpiFlash::Fault::kSilence}) {
      SCOPED_TRACE(std::string(cut.where) +
                   (fault == UsbSpiFlash::Fault::kRefuse ? " refused" : " silent"));
      // The reset can't be folded into the assignment: make would then build the second rig while
      // the first is still alive.
      rig_.reset();  // one USB bus at a time
      rig_ = GetParam().make();
      // With one busy answer a program needs more than one status read; request 10 falls inside
      // the first, which spans 8 to 11.
      rig_->relay().SetBusyReads(1, 0);
      rig_->relay().PlanFault(cut.request, fault);
      const std::vector<uint8_t> data = Pattern(40, 6);
      EXPECT_EQ(Write(0x4000, data), GC_ERR_ERROR);
      const auto log = rig_->relay().requests();
      ASSERT_FALSE(log.empty());
      bool disable_sent = false;
      for (const auto& t : Transactions(log)) disable_sent |= t.sent == std::vector<uint8_t>{0x04};
      // Up to request 7 the fault hits the enable or the program. The write then stops without a
      // disable, but it still has to end on a deselect, or the chip would take the next bytes as
      // part of the broken command.
      if (cut.request < 8) {
        EXPECT_FALSE(disable_sent) << "a write disable after a failed enable or program";
        EXPECT_EQ(log.back().code, UsbSpiFlash::kDeselect) << "the flash is left selected";
      } else if (cut.disable_after) {
        EXPECT_TRUE(disable_sent);
      }
    }
  }
}

// A 1000-byte read needs four pairs, so at least eight requests, and a refusal at any of these
// four points comes before its end. The refused request is logged too, which is why the log must
// hold exactly n entries.
TEST_P(SharedSequences, AReadCutPartWayFails) {
  for (uint32_t n : {1u, 2u, 3u, 6u}) {
    SCOPED_TRACE(n);
    rig_.reset();
    rig_ = GetParam().make();
    rig_->relay().PlanFault(n, UsbSpiFlash::Fault::kRefuse);
    std::vector<uint8_t> out;
    EXPECT_EQ(Read(0, &out, 1000), GC_ERR_ERROR);
    EXPECT_EQ(rig_->relay().requests().size(), n) << "the read goes on after a failure";
  }
}

TEST_P(SharedSequences, MissingContextOrCameraAnswersInvalidParameter) {
  uint8_t b[4] = {};
  // The table is copied because the calls below also pass a null context, which has no table to
  // look in.
  const MAL_Handlers h = mal()->handlers;
  MAL_Context empty{};
  for (MAL_Context* c : {static_cast<MAL_Context*>(nullptr), &empty}) {
    EXPECT_EQ(h.Flash_Write(c, 0, b, 4), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(h.Flash_Read(c, 0, b, 4), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(h.Flash_Sector_Erase(c, 0), GC_ERR_INVALID_PARAMETER);
  }
  EXPECT_TRUE(rig_->relay().requests().empty());
  // Initialize stays null on both back ends, so code that uses the table must check it before a
  // call.
  EXPECT_EQ(h.Initialize, nullptr);
  MAL_MemoryInfo info{};
  EXPECT_EQ(h.GetFlashInfo(mal(), &info), GC_ERR_SUCCESS);
  EXPECT_EQ(info.flash_size_bytes, usbflash::kChipSize);
}

INSTANTIATE_TEST_SUITE_P(Backends, SharedSequences, ::testing::ValuesIn(Rigs()),
                         [](const ::testing::TestParamInfo<RigParam>& p) { return p.param.name; });

}  // namespace

}  // namespace test_mal_usb_test
