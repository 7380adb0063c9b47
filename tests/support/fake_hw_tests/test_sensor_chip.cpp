// The sensor chip behind the sensor port in both dialects, the board's
// access cost on a virtual clock, the power DAC on register 75 and the ZW
// USB personality with its FPGA registers on a board.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_Context.h"
#include "Layers/DAL/DAL_USB_ZW.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/DAL/usb_test_camera.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zw_personality.h"
#include "tests/support/log_capture.h"

namespace test_sensor_chip_test {
namespace {

using fakehw::Board;
using fakehw::SensorChip;
using fakehw::VirtualClock;
using Dialect = SensorChip::Dialect;
using W = SensorChip::WriteRecord;

// The ZW tests send their requests to DAL_UNIT_CAMERA_REG and expect them on this unit of the
// board, so the two must stay equal.
constexpr uint32_t kUnit = 4;
constexpr uint32_t kPort = 66;
// The busy flag can be ORed onto a command word without a clash: the largest word built here is
// the IMX4xx write 0x01FFFFFF, far below bit 31.
constexpr uint32_t kBusy = 0x80000000u;

// The address sits in bits 8 to 23 and the value in bits 0 to 7. A standard write of 0xA5 to
// 0x3000 is 0x3000A5; an IMX4xx write of 0x5C to 278 (0x116) is 0x0101165C, with bit 24 marking
// the write. A standard address must stay below 0x8000, since address bit 15 marks a read there.
uint32_t WriteWord(Dialect d, uint32_t address, uint8_t value) {
  return (d == Dialect::kImx4xx ? 0x01000000u : 0u) + address * 256 + value;
}

// The standard dialect marks a read with address bit 15, so 0x3008 gives 0xB00800. IMX4xx has no
// read mark; bit 24 being clear makes it a read, so 0x0DE gives 0xDE00. Both leave the low byte 0,
// the place where the chip puts the value.
uint32_t ReadWord(Dialect d, uint32_t address) {
  return d == Dialect::kImx4xx ? address * 256 : (address | 0x8000u) * 256;
}

// Options not set here keep their defaults; a test that needs registers, standby or stuck busy
// adds them to the result before installing the chip.
SensorChip::Options ChipOptions(Dialect d, int busy_reads = 0) {
  SensorChip::Options o;
  o.dialect = d;
  o.busy_reads = busy_reads;
  return o;
}

// Reads the port until bit 31 clears (at most `limit` reads); answers the
// last word read and the number of reads that showed busy.
struct Poll {
  uint32_t word = 0;
  int busy = 0;
  // Turns false only when the board refuses a read. Running into the limit leaves it true, with
  // busy equal to the limit and the last busy word in word.
  bool ok = true;
};
// A port that is busy for n reads costs n + 1 reads here, because the read that finds bit 31 clear
// is also made through the board. The tests that check port_reads() count on this.
Poll PollPort(Board& board, int limit = 100) {
  Poll p;
  for (int i = 0; i < limit; ++i) {
    if (!board.Read(kUnit, kPort, &p.word)) {
      p.ok = false;
      return p;
    }
    if ((p.word & kBusy) == 0) return p;
    ++p.busy;
  }
  return p;
}

// ---- the port in both dialects ----

TEST(SensorChipPort, WriteWordsStoreAndLogAndReadWordsLatchTheValue) {
  struct Case {
    Dialect dialect;
    uint32_t address;
    uint8_t value;
  };
  // The values include 0x00 and 0xFF. IMX4xx address 0x8001 has bit 15 set, which would mean a
  // read in the standard dialect, and 0xFFFF is the highest address that fits; its neighbour
  // 0x10000 lies beyond what a port word can name.
  const Case cases[] = {{Dialect::kStandard, 0x3000, 0xA5}, {Dialect::kStandard, 0x0200, 0x00},
                        {Dialect::kStandard, 0x1C34, 0xFF}, {Dialect::kImx4xx, 278, 0x5C},
                        {Dialect::kImx4xx, 0x8001, 0x01},   {Dialect::kImx4xx, 0xFFFF, 0x80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.dialect == Dialect::kImx4xx ? "imx4xx " : "standard ")
                                    << std::hex << c.address);
    Board board;
    auto chip = fakehw::InstallSensorChip(board, kUnit, ChipOptions(c.dialect));
    chip->SetReg(c.address + 1, 0x77);  // a neighbour that must not change
    ASSERT_TRUE(board.WriteReg(kUnit, kPort, WriteWord(c.dialect, c.address, c.value)));
    EXPECT_EQ(chip->Reg(c.address), c.value);
    EXPECT_EQ(chip->Reg(c.address + 1), 0x77);
    // A single record also shows that the SetReg call on the neighbour was not logged: SetReg
    // changes the chip without counting as a write.
    EXPECT_EQ(chip->writes(), (std::vector<W>{{c.address, c.value}}));

    // The XOR gives a value that differs from the written one, 0xA5 becoming 0x99, so an echo of
    // the earlier write could not pass for a read. The cast is needed because ^ works on int.
    chip->SetReg(c.address, static_cast<uint8_t>(c.value ^ 0x3C));  // the read sees the chip now
    const uint32_t read_word = ReadWord(c.dialect, c.address);
    ASSERT_TRUE(board.WriteReg(kUnit, kPort, read_word));
    const Poll p = PollPort(board);
    EXPECT_EQ(p.busy, 0);
    // The answer is the read word with the value in its low byte: for a standard read of 0x3000
    // that finds 0x99, 0xB00099.
    EXPECT_EQ(p.word, read_word | static_cast<uint8_t>(c.value ^ 0x3C));
    EXPECT_EQ(board.Get(kUnit, kPort), p.word);
    EXPECT_EQ(chip->writes().size(), 1u) << "a read word is not a write";
  }
}

TEST(SensorChipPort, TheOtherDialectsWordsMeanSomethingElse) {
  // A standard read word is an IMX4xx read of another address, and an IMX4xx
  // write word is a standard write of address bit 16 set: the dialects do not
  // mix.
  const SensorChip std_chip(ChipOptions(Dialect::kStandard));
  const SensorChip imx_chip(ChipOptions(Dialect::kImx4xx));
  // 0x0200 with the standard read mark is address 0x8200, and the word 0x820000 has bit 24 clear,
  // so the IMX4xx chip takes it as a read of 0x8200.
  auto t = imx_chip.Decode(ReadWord(Dialect::kStandard, 0x0200));
  EXPECT_FALSE(t.write);
  EXPECT_EQ(t.address, 0x8200u);
  t = std_chip.Decode(WriteWord(Dialect::kImx4xx, 0x0200, 5));
  EXPECT_TRUE(t.write);
  EXPECT_EQ(t.address, 0x0200u);  // bit 24 lies above the 16 address bits
  // The word is 0x020000. Bit 23, the standard read mark, is clear, so the zero low byte counts as
  // a value to store.
  t = std_chip.Decode(ReadWord(Dialect::kImx4xx, 0x0200));
  EXPECT_TRUE(t.write) << "an IMX4xx read word is a standard write of 0";
  EXPECT_EQ(t.value, 0u);
}

TEST(SensorChipPort, BusyHoldsBit31ForExactlyTheGivenReadsAfterEveryWord) {
  for (Dialect d : {Dialect::kStandard, Dialect::kImx4xx}) {
    for (int n : {0, 1, 4}) {
      SCOPED_TRACE(testing::Message() << "busy_reads " << n);
      Board board;
      auto chip = fakehw::InstallSensorChip(board, kUnit, ChipOptions(d, n));
      // This poll already makes one read, which is the leading 1 in the port_reads() sum at the
      // end of the loop.
      EXPECT_EQ(PollPort(board).busy, 0) << "idle before any word";

      ASSERT_TRUE(board.WriteReg(kUnit, kPort, WriteWord(d, 0x0300, 0x42)));
      EXPECT_EQ(PollPort(board).busy, n);

      ASSERT_TRUE(board.WriteReg(kUnit, kPort, ReadWord(d, 0x0300)));
      // These n reads use up the whole busy count, so the poll after them must find the port ready
      // on its first read.
      for (int i = 0; i < n; ++i) {
        uint32_t word = 0;
        ASSERT_TRUE(board.Read(kUnit, kPort, &word));
        EXPECT_EQ(word, kBusy | ReadWord(d, 0x0300)) << "no value while busy, read " << i;
      }
      const Poll p = PollPort(board);
      EXPECT_EQ(p.busy, 0);
      EXPECT_EQ(p.word & 0xFFu, 0x42u);
      // One idle read, then n busy reads and a clear one for each of the two words: with n = 4
      // that is 1 + 5 + 5 = 11.
      EXPECT_EQ(chip->port_reads(), 1 + (n + 1) + (n + 1));
    }
  }
}

TEST(SensorChipPort, StuckBusyNeverClears) {
  SensorChip::Options o = ChipOptions(Dialect::kStandard);
  o.stuck_busy = true;
  o.registers = {{0x0300, 0x42}};
  Board board;
  auto chip = fakehw::InstallSensorChip(board, kUnit, o);
  // Stuck busy shows before any word was sent, unlike the counted busy, which starts with a word.
  // The 50 reads here and the 500 below make up the 550 checked last.
  EXPECT_EQ(PollPort(board, 50).busy, 50);
  ASSERT_TRUE(board.WriteReg(kUnit, kPort, ReadWord(Dialect::kStandard, 0x0300)));
  const Poll p = PollPort(board, 500);
  EXPECT_EQ(p.busy, 500);
  EXPECT_EQ(p.word & 0xFFu, 0u) << "the value never shows";
  EXPECT_EQ(chip->port_reads(), 550);
}

TEST(SensorChipPort, ReadOnlyIdentityRegistersLogWritesButKeepTheirValue) {
  SensorChip::Options o = ChipOptions(Dialect::kImx4xx);
  o.registers = {{0x0DE, 0x11}, {0x0DF, 0x05}};
  o.read_only = {0x0DE, 0x0DF};
  Board board;
  auto chip = fakehw::InstallSensorChip(board, kUnit, o);
  ASSERT_TRUE(board.WriteReg(kUnit, kPort, WriteWord(Dialect::kImx4xx, 0x0DE, 0x99)));
  // A direct Write follows the same rules as a word through the port: it is logged, it reports
  // success, and a read-only register keeps its value. 0x0E0 is not in the read-only list and
  // shows that an ordinary register does change.
  ASSERT_TRUE(chip->Write(0x0DF, 0x98));
  ASSERT_TRUE(chip->Write(0x0E0, 0x97));
  EXPECT_EQ(chip->writes(), (std::vector<W>{{0x0DE, 0x99}, {0x0DF, 0x98}, {0x0E0, 0x97}}));
  EXPECT_EQ(chip->Reg(0x0DE), 0x11);
  EXPECT_EQ(chip->Reg(0x0DF), 0x05);
  EXPECT_EQ(chip->Reg(0x0E0), 0x97);

  ASSERT_TRUE(board.WriteReg(kUnit, kPort, ReadWord(Dialect::kImx4xx, 0x0DE)));
  EXPECT_EQ(PollPort(board).word & 0xFFu, 0x11u);
  uint8_t value = 0;
  ASSERT_TRUE(chip->Read(0x0DF, &value));
  EXPECT_EQ(value, 0x05);
  chip->ClearWrites();
  EXPECT_TRUE(chip->writes().empty());
}

TEST(SensorChipPort, StandbyFollowsTheMaskedStandbyRegister) {
  SensorChip::Options o = ChipOptions(Dialect::kStandard);
  o.standby_address = 0x0200;
  o.standby_mask = 0x01;
  // The preset alone puts the chip in standby, with no write needed first.
  o.registers = {{0x0200, 0x01}};
  Board board;
  auto chip = fakehw::InstallSensorChip(board, kUnit, o);
  EXPECT_TRUE(chip->InStandby());
  struct Step {
    uint8_t value;
    bool standby;
  };
  // Only bit 0 is in the mask: 0x03 means standby although bit 1 is set too, and 0xFE does not
  // although the other seven bits are set.
  for (const Step& s : {Step{0x00, false}, Step{0x02, false}, Step{0x03, true}, Step{0xFE, false}}) {
    ASSERT_TRUE(board.WriteReg(kUnit, kPort, WriteWord(Dialect::kStandard, 0x0200, s.value)));
    EXPECT_EQ(chip->InStandby(), s.standby) << int{s.value};
  }

  SensorChip::Options none = ChipOptions(Dialect::kStandard);
  // Register 0 holds 0xFF so that an unset standby address taken for address 0 could not pass
  // unnoticed.
  none.registers = {{0x0000, 0xFF}};
  EXPECT_FALSE(SensorChip(none).InStandby()) << "no standby register, never in standby";
}

// A measurement start bit: it shows the written value for the given reads
// of its register, then reads 0; a negative count never clears, and other
// registers keep what was written.
TEST(SensorChipPort, SelfClearingRegistersDropTheirValueAfterTheGivenReads) {
  constexpr uint32_t kStart = 0x0796;
  constexpr uint32_t kPlain = 0x0794;
  for (int reads : {0, 3, -1}) {
    SCOPED_TRACE(reads);
    // One busy read per word makes each poll below read the port twice. The self-clearing count
    // must follow the read words and not these port reads, or a count of 3 would run out too
    // early.
    SensorChip::Options o = ChipOptions(Dialect::kStandard, 1);
    o.self_clearing = {{kStart, reads}};
    Board board;
    auto chip = fakehw::InstallSensorChip(board, kUnit, o);
    ASSERT_TRUE(board.WriteReg(kUnit, kPort, WriteWord(Dialect::kStandard, kStart, 1)));
    ASSERT_TRUE(board.WriteReg(kUnit, kPort, WriteWord(Dialect::kStandard, kPlain, 80)));
    std::vector<uint8_t> seen;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(board.WriteReg(kUnit, kPort, ReadWord(Dialect::kStandard, kStart)));
      const Poll p = PollPort(board);
      ASSERT_TRUE(p.ok);
      seen.push_back(static_cast<uint8_t>(p.word & 0xFF));
    }
    std::vector<uint8_t> expected(5, 1);
    // A count of 3 gives 1, 1, 1, 0, 0 and a count of 0 gives five zeros. For -1 the loop does not
    // run and the five ones stay.
    for (int i = 0; reads >= 0 && i < 5; ++i) expected[i] = i < reads ? 1 : 0;
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(80, chip->Reg(kPlain));
    // A new write starts the count again.
    ASSERT_TRUE(board.WriteReg(kUnit, kPort, WriteWord(Dialect::kStandard, kStart, 1)));
    uint8_t value = 0;
    // A direct Read uses up the count just as a read word does, so with a count of 0 even this
    // first read after the write gives 0.
    ASSERT_TRUE(chip->Read(kStart, &value));
    EXPECT_EQ(reads == 0 ? 0 : 1, value);
  }
}

TEST(SensorChipPort, AnInjectedWriteFailureRefusesThePortWordAndStoresNothing) {
  Board board;
  // With two busy reads set, a refused word that still started a transfer would show up in the
  // poll after it.
  auto chip = fakehw::InstallSensorChip(board, kUnit, ChipOptions(Dialect::kStandard, 2));
  chip->SetReg(0x3000, 0x10);
  // The two failures belong to this address and wait for writes to it. The port write just below
  // takes the first and the direct Write further down the second, so the write of 0x23 goes
  // through.
  chip->FailNextWrite(0x3000, 2);

  EXPECT_FALSE(board.WriteReg(kUnit, kPort, WriteWord(Dialect::kStandard, 0x3000, 0x20)));
  EXPECT_EQ(PollPort(board).busy, 0) << "a refused word starts no transfer";
  // Other addresses and reads of the failing one still pass.
  EXPECT_TRUE(board.WriteReg(kUnit, kPort, WriteWord(Dialect::kStandard, 0x3001, 0x21)));
  EXPECT_EQ(PollPort(board).busy, 2);
  EXPECT_TRUE(board.WriteReg(kUnit, kPort, ReadWord(Dialect::kStandard, 0x3000)));
  EXPECT_EQ(PollPort(board).word & 0xFFu, 0x10u);
  EXPECT_FALSE(chip->Write(0x3000, 0x22)) << "the second failure, taken directly";
  EXPECT_TRUE(board.WriteReg(kUnit, kPort, WriteWord(Dialect::kStandard, 0x3000, 0x23)));

  EXPECT_EQ(chip->Reg(0x3000), 0x23);
  EXPECT_EQ(chip->writes(), (std::vector<W>{{0x3001, 0x21}, {0x3000, 0x23}}));
  // The board's log holds the words it accepted, read words included. The refused 0x300020 is
  // missing, and the direct chip writes never pass through the board.
  EXPECT_EQ(board.WritesTo(kUnit, kPort),
            (std::vector<uint32_t>{0x300121u, ReadWord(Dialect::kStandard, 0x3000), 0x300023u}));
}

TEST(SensorChipPort, InstalledOnAnotherRegisterLeaves66Alone) {
  Board board;
  // The last argument moves the port to register 90; a word written to 66 then reaches no chip.
  auto chip = fakehw::InstallSensorChip(board, kUnit, ChipOptions(Dialect::kStandard), 90);
  ASSERT_TRUE(board.WriteReg(kUnit, kPort, WriteWord(Dialect::kStandard, 0x0300, 1)));
  EXPECT_TRUE(chip->writes().empty());
  ASSERT_TRUE(board.WriteReg(kUnit, 90, WriteWord(Dialect::kStandard, 0x0300, 1)));
  EXPECT_EQ(chip->Reg(0x0300), 1);
}

// ---- access cost ----

TEST(BoardAccessCost, EveryAccessAdvancesTheAttachedClock) {
  VirtualClock clock(100);
  Board board;
  board.AttachClock(&clock);
  uint32_t value = 0;
  ASSERT_TRUE(board.Read(kUnit, 10, &value));
  ASSERT_TRUE(board.WriteReg(kUnit, 10, 1));
  EXPECT_EQ(clock.Now(), 100u) << "no cost by default";

  board.SetAccessCost(3);
  ASSERT_TRUE(board.Read(kUnit, 10, &value));
  EXPECT_EQ(clock.Now(), 103u);
  ASSERT_TRUE(board.WriteReg(kUnit, 10, 2));
  EXPECT_EQ(clock.Now(), 106u);
  // One read and one write use up the count of 2, each costing 3 ms, which takes the clock from
  // 106 to 112.
  board.FailNext(kUnit, 10, Board::Access::kBoth, 2);
  EXPECT_FALSE(board.Read(kUnit, 10, &value));
  EXPECT_FALSE(board.WriteReg(kUnit, 10, 3));
  EXPECT_EQ(clock.Now(), 112u) << "a failed access costs as much";
  board.Set(kUnit, 10, 4);
  EXPECT_EQ(board.Get(kUnit, 10), 4u);
  EXPECT_EQ(clock.Now(), 112u) << "direct access costs nothing";
  board.DetachClock();
}

TEST(BoardAccessCost, APollWithoutPausesReachesDelayedActionsAndTimeOuts) {
  VirtualClock clock(0);
  Board board;
  board.AttachClock(&clock);
  board.SetAccessCost(1);
  // A status bit that a delayed action sets; the action itself reaches the
  // board through a costed access from inside the clock's listener.
  board.After(25, [](Board& b) { ASSERT_TRUE(b.WriteReg(kUnit, 11, 1)); });
  int reads = 0;
  uint32_t status = 0;
  // The loop has no pause, so only the cost of its own reads moves the clock towards the action at
  // 25 ms. The limit of 1000 ends the test should the bit never come.
  while (status == 0 && reads < 1000) {
    ASSERT_TRUE(board.Read(kUnit, 11, &status));
    ++reads;
  }
  EXPECT_EQ(status, 1u);
  // The 25th read's cost reaches 25 ms and runs the action; the 26th sees it.
  EXPECT_EQ(reads, 26);
  // The 25 reads bring the clock to 25, the action's write to 26 and the last read to 27.
  EXPECT_EQ(clock.Now(), 27u) << "26 reads and the action's own write";

  // A stuck sensor port polled against a timer ends on time.
  auto chip = fakehw::InstallSensorChip(board, kUnit, [] {
    SensorChip::Options o;
    o.stuck_busy = true;
    return o;
  }());
  board.SetAccessCost(2);
  TimeoutTimer timer;
  TimeoutTimer_Start(&timer, 100);
  uint32_t word = 0;
  int polls = 0;
  while (!TimeoutTimer_IsExpired(&timer)) {
    ASSERT_TRUE(board.Read(kUnit, kPort, &word));
    ASSERT_NE(word & kBusy, 0u);
    ++polls;
  }
  // At 2 ms a read, 50 reads use up the 100 ms. One more is allowed in case the timer expires only
  // after its limit has passed.
  EXPECT_GE(polls, 50);
  EXPECT_LE(polls, 51);
  board.DetachClock();
}

// ---- power DAC on register 75 ----

TEST(PowerDac75, AnEnableWordStartsNothingAndADacWordIsBusyForItsReads) {
  Board board;
  fakehw::PowerStageDac::Options o;
  o.busy_reads = 3;
  auto dac = fakehw::InstallPowerStageDac(board, kUnit, o, 75);
  const uint32_t enable_word = 0x18u << 27;
  // The fields add without overlap: enable in bits 27 and up, address 1 at bit 21, channel 2 at
  // bit 17, the marker bits 16 and 24, and the code 0x8000. The sum is 0xC1258000. The enable word
  // lacks the marker bits.
  const uint32_t dac_word = (0x18u << 27) + (2u << 17) + (1u << 21) + 0x1010000u + 0x8000u;
  // Register 75 shows busy in bit 0, not in bit 31 as the sensor port does. The read that finds it
  // clear is not counted as busy but still adds to dac->reads().
  auto busy_reads = [&] {
    int busy = 0;
    uint32_t value = 0;
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(board.Read(kUnit, 75, &value));
      if ((value & 1u) == 0) break;
      ++busy;
    }
    return busy;
  };
  ASSERT_TRUE(board.WriteReg(kUnit, 75, enable_word));
  EXPECT_EQ(busy_reads(), 0);
  ASSERT_TRUE(board.WriteReg(kUnit, 75, dac_word));
  EXPECT_EQ(busy_reads(), 3);
  ASSERT_TRUE(board.WriteReg(kUnit, 76, dac_word));
  EXPECT_EQ(dac->words(), (std::vector<uint32_t>{enable_word, dac_word}))
      << "register 76 is not the DAC here";
  // One read after the enable word, then three busy reads and a clear one after the DAC word.
  EXPECT_EQ(dac->reads(), 1 + 4);
}

// ---- the ZW personality over a board ----

class ZwOverBoard : public ::testing::Test {
 protected:
  // After this, a request runs from the DAL functions through the camera's responder to zw_, which
  // hands the register access on to board_ for as long as a board is set.
  ZwOverBoard() {
    cam_.ctx()->attributes.controller_type = USB_ZW_CONTROLLER;
    DAL_USB_ZW_Fill_Handlers(cam_.ctx());
    zw_.Attach(&cam_.responder());
    zw_.UseBoard(&board_);
  }
  GC_ERROR SetReg(uint32_t reg, uint32_t value) {
    return DAL_USB_ZW_SetReg(cam_.ctx(), DAL_UNIT_CAMERA_REG, reg, value);
  }
  GC_ERROR GetReg(uint32_t reg, uint32_t* value) {
    return DAL_USB_ZW_GetReg(cam_.ctx(), DAL_UNIT_CAMERA_REG, reg, value);
  }

  // Declared before zw_, which keeps a pointer to it: members are destroyed in reverse order, so
  // the board outlives its user.
  Board board_;
  usbtest::UsbTestCamera cam_;
  fakehw::ZwPersonality zw_;
};

TEST_F(ZwOverBoard, RegisterRequestsReachASensorChipBehind66) {
  auto chip = fakehw::InstallSensorChip(board_, kUnit, ChipOptions(Dialect::kStandard, 2));
  chip->SetReg(0x3008, 0x5A);
  ASSERT_EQ(SetReg(kPort, WriteWord(Dialect::kStandard, 0x3000, 0x01)), GC_ERR_SUCCESS);
  EXPECT_EQ(chip->writes(), (std::vector<W>{{0x3000, 0x01}}));

  ASSERT_EQ(SetReg(kPort, ReadWord(Dialect::kStandard, 0x3008)), GC_ERR_SUCCESS);
  // Starting with the busy bit set makes the loop read at least once.
  uint32_t word = kBusy;
  int reads = 0;
  while ((word & kBusy) != 0 && reads < 10) {
    ASSERT_EQ(GetReg(kPort, &word), GC_ERR_SUCCESS);
    ++reads;
  }
  // Two busy reads and one with the value. The busy reads of the first word were not polled, and
  // the second word starts the count afresh instead of adding to it, so it is 3 and not 5.
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(word & 0xFFu, 0x5Au);
  EXPECT_EQ(zw_.writes(), (std::vector<fakehw::ZwPersonality::Write>{
                              {4, kPort, 0x300001u}, {4, kPort, ReadWord(Dialect::kStandard, 0x3008)}}));
  EXPECT_EQ(zw_.Get(4, kPort), 0u) << "the personality's own registers stay untouched";
}

TEST_F(ZwOverBoard, AFailedBoardAccessFailsTheRequest) {
  auto chip = fakehw::InstallSensorChip(board_, kUnit, ChipOptions(Dialect::kStandard));
  chip->FailNextWrite(0x3000);
  KvLogQuietScope quiet;
  EXPECT_NE(SetReg(kPort, WriteWord(Dialect::kStandard, 0x3000, 0x01)), GC_ERR_SUCCESS);
  EXPECT_TRUE(chip->writes().empty());
  // The personality logs a write only when the board took it, so a failed request leaves no record
  // in either log.
  EXPECT_TRUE(zw_.writes().empty());

  // Without a count FailNext fails a single access, and kRead limits it to reads; the second
  // GetReg shows that it is used up.
  board_.FailNext(kUnit, 20, Board::Access::kRead);
  uint32_t value = 0;
  EXPECT_NE(GetReg(20, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(GetReg(20, &value), GC_ERR_SUCCESS) << "only the next read was failed";
}

TEST_F(ZwOverBoard, WithoutABoardTheOwnRegistersAnswerAgain) {
  ASSERT_EQ(SetReg(20, 7), GC_ERR_SUCCESS);
  EXPECT_EQ(board_.Get(kUnit, 20), 7u);
  // Passing null ends the forwarding but does not copy anything back: the board keeps its 7, and
  // the 9 goes to the personality's own register.
  zw_.UseBoard(nullptr);
  ASSERT_EQ(SetReg(20, 9), GC_ERR_SUCCESS);
  EXPECT_EQ(board_.Get(kUnit, 20), 7u);
  EXPECT_EQ(zw_.Get(4, 20), 9u);
  uint32_t value = 0;
  ASSERT_EQ(GetReg(20, &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 9u);
}

}  // namespace
}  // namespace test_sensor_chip_test
