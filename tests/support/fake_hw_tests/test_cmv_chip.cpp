// The CMV sensor behind the FPGA's serial sensor interface: command words of
// both widths on register 64, busy reads, training pulses on register 65
// with their done bit on a virtual clock and the status words of 65-67, the
// frame buffer's kind and ready handshake on FPGA register 74.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_cmv_chip_test {
namespace {

using fakehw::Board;
using fakehw::CmvChip;
using fakehw::VirtualClock;
using W = CmvChip::RegWrite;

// The unit number that the chip is installed on and that the board accesses here go to, so
// installing and reading cannot drift apart.
constexpr uint32_t kUnit = 4;
// Bit 31 has two roles on register 64: in a written command word it is the start bit, in a read it
// means the transfer is still under way. The status in register 65 uses the same bit for its own
// purpose.
constexpr uint32_t kBusy = 0x80000000u;

// Everything but the width keeps its default, and tests lean on those defaults: with no busy reads
// configured, for example, a read word can be followed at once by a single read that already holds
// the value.
CmvChip::Options Opts(uint32_t data_bits = 8) {
  CmvChip::Options o;
  o.data_bits = data_bits;
  return o;
}

// Reads register 64 until bit 31 clears (at most `limit` reads).
struct Poll {
  // The last word read. It still has bit 31 set when the poll ran into its limit.
  uint32_t word = 0;
  // How many reads saw the busy bit. With three busy reads the fourth read returns and this is 3;
  // a value equal to the limit means the bit did not clear in time.
  int busy = 0;
};
Poll PollCommand(Board& board, int limit = 50) {
  Poll p;
  for (int i = 0; i < limit; ++i) {
    EXPECT_TRUE(board.Read(kUnit, 64, &p.word));
    if ((p.word & kBusy) == 0) return p;
    ++p.busy;
  }
  return p;
}

// Sends a read command and polls for its answer. The mask is needed because the upper bits of the
// answer still echo the command: for 8 bits it is 0xFFFF >> 8 = 0xFF, which turns 0x1F03005A into
// 0x5A, and for 16 bits it stays 0xFFFF. The width must match the chip's, since a word of the
// other width is ignored, and must not exceed 16 or the shift count wraps.
uint32_t ReadSensor(Board& board, uint32_t data_bits, uint32_t address) {
  EXPECT_TRUE(board.WriteReg(kUnit, 64, CmvChip::ReadWord(data_bits, address)));
  return PollCommand(board).word & (0xFFFFu >> (16 - data_bits));
}

// A refused access is reported as a test failure, but the test runs on and gets whatever is in v,
// which starts at 0.
uint32_t Read(Board& board, uint32_t address) {
  uint32_t v = 0;
  EXPECT_TRUE(board.Read(kUnit, address, &v));
  return v;
}

// ---- register 64: command words ----

TEST(CmvChipCommand, WordsOfBothWidthsFollowTheCommandLayout) {
  // The address sits in bits 16..22 and bit 23 marks a write, so register 3 gives 0x83 there. The
  // 8-bit value goes into bits 8..15, which leaves the lowest byte 0.
  EXPECT_EQ(0x9F835A00u, CmvChip::WriteWord(8, 3, 0x5A));
  EXPECT_EQ(0x9F030000u, CmvChip::ReadWord(8, 3));
  // The 16-bit layout differs in the top byte, 0xAF against 0x9F, and puts the value in bits
  // 0..15. With address 0x7F the sum is 0xAFFFBEEF.
  EXPECT_EQ(0xAF80BEEFu + (0x7Fu << 16), CmvChip::WriteWord(16, 0x7F, 0xBEEF));
  EXPECT_EQ(0xAF000000u + (0x41u << 16), CmvChip::ReadWord(16, 0x41));
}

TEST(CmvChipCommand, WriteWordsStoreAndLogAndReadWordsShowTheValue) {
  struct Case {
    uint32_t data_bits;
    uint32_t address;
    uint32_t value;
  };
  // The addresses include both ends of the 7-bit range, 0 and 127, and the values fill the data
  // width or use just its lowest bit, so a field that is cut or shifted shows up.
  const Case cases[] = {{8, 3, 0x5A}, {8, 0, 0xFF}, {8, 127, 0x01},
                        {16, 3, 0xBEEF}, {16, 127, 0xFFFF}, {16, 64, 0x0001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "d=" << c.data_bits << " address " << c.address);
    Board board;
    auto chip = fakehw::InstallCmvChip(board, kUnit, Opts(c.data_bits));
    ASSERT_TRUE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(c.data_bits, c.address, c.value)));
    EXPECT_EQ(c.value, chip->Reg(c.address));
    EXPECT_EQ((std::vector<W>{{c.address, c.value}}), chip->writes());
    // The neighbour that differs in the lowest address bit, 2 for register 3 and 126 for 127, must
    // stay 0. A decoder that loses that bit would fail here.
    EXPECT_EQ(0u, chip->Reg(c.address ^ 1u));
    EXPECT_EQ(c.value, ReadSensor(board, c.data_bits, c.address));
    EXPECT_TRUE(chip->ignored_words().empty());
  }
}

TEST(CmvChipCommand, LiteralWordsOfTheEightBitChip) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, Opts(8));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x9F835A00u));
  EXPECT_EQ(0x5Au, chip->Reg(3));
  // Write and read words place an 8-bit value differently: it was sent in bits 8..15 and comes
  // back in bits 0..7.
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x9F030000u));
  EXPECT_EQ(0x1F03005Au, Read(board, 64));  // command without bit 31, value in the low bits
}

TEST(CmvChipCommand, LiteralWordsOfTheSixteenBitChip) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, Opts(16));
  // The byte 0xD2 is the write bit 0x80 plus address 0x52, which is 82.
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0xAFD2BEEFu));  // write 0xBEEF to 82
  EXPECT_EQ(0xBEEFu, chip->Reg(82));
  EXPECT_EQ((std::vector<W>{{82, 0xBEEF}}), chip->writes());
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0xAF520000u));  // read 82
  EXPECT_EQ(0x2F52BEEFu, Read(board, 64));  // both value bytes, no shift
  // The 8-bit words of the same register are not this chip's.
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x9FD25A00u));
  EXPECT_EQ(0xBEEFu, chip->Reg(82));
  EXPECT_EQ((std::vector<uint32_t>{0x9FD25A00u}), chip->ignored_words());
}

TEST(CmvChipCommand, InitialRegistersAndSetRegKeepDataBits) {
  CmvChip::Options o = Opts(8);
  // 0x1FF is wider than the chip's 8 bits and is cut to 0xFF on install. SetReg below cuts in the
  // same way, 0x1234 to 0x34.
  o.registers = {{73, 8}, {10, 0x1FF}};
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  EXPECT_EQ(8u, ReadSensor(board, 8, 73));
  EXPECT_EQ(0xFFu, chip->Reg(10));
  chip->SetReg(11, 0x1234);
  EXPECT_EQ(0x34u, ReadSensor(board, 8, 11));
  EXPECT_TRUE(chip->writes().empty());  // initial and direct values are not logged
}

TEST(CmvChipCommand, WordsOfAnotherWidthOrWithoutStartAreNotExecuted) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, Opts(8));
  // The value is harmless filler; the 0xAF at the top is what makes an 8-bit chip pass over the
  // word.
  const uint32_t wrong_width = CmvChip::WriteWord(16, 3, 0x5A00);
  // Clearing bit 31 turns 0x9F835A00 into 0x1F835A00, an otherwise valid write of register 3.
  const uint32_t no_start = CmvChip::WriteWord(8, 3, 0x5A) & ~kBusy;
  ASSERT_TRUE(board.WriteReg(kUnit, 64, wrong_width));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, no_start));
  EXPECT_EQ(0u, chip->Reg(3));
  EXPECT_TRUE(chip->writes().empty());
  EXPECT_EQ((std::vector<uint32_t>{wrong_width, no_start}), chip->ignored_words());
  EXPECT_EQ(0u, Read(board, 64) & kBusy);
}

// ---- register 64: busy ----

TEST(CmvChipBusy, BitThirtyOneShowsForTheGivenReadsAfterEachWord) {
  CmvChip::Options o = Opts(8);
  o.busy_reads = 3;
  o.registers = {{5, 0x77}};
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  EXPECT_EQ(0, PollCommand(board).busy);  // idle before the first word
  ASSERT_TRUE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(8, 2, 0x11)));
  EXPECT_EQ(3, PollCommand(board).busy);
  ASSERT_TRUE(board.WriteReg(kUnit, 64, CmvChip::ReadWord(8, 5)));
  // While busy the value is not there yet.
  EXPECT_EQ(0u, Read(board, 64) & 0xFFu);
  // The single read above used up one of the three busy reads, so two are left for this poll, and
  // its last word brings the value.
  const Poll p = PollCommand(board);
  EXPECT_EQ(2, p.busy);
  EXPECT_EQ(0x77u, p.word & 0xFFu);
  EXPECT_EQ(0x77u, Read(board, 64) & 0xFFu);  // it stays
}

TEST(CmvChipBusy, AWordWhileBusyIsDropped) {
  CmvChip::Options o = Opts(8);
  o.busy_reads = 2;
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  ASSERT_TRUE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(8, 1, 0x10)));
  const uint32_t dropped = CmvChip::WriteWord(8, 2, 0x20);
  // The word is dropped inside the chip, not refused by the board, so the access itself succeeds.
  // Code that skips polling gets no error, just a missing register write.
  ASSERT_TRUE(board.WriteReg(kUnit, 64, dropped));  // nobody polled
  EXPECT_EQ((std::vector<W>{{1, 0x10}}), chip->writes());
  EXPECT_EQ((std::vector<uint32_t>{dropped}), chip->ignored_words());
  EXPECT_EQ(2, PollCommand(board).busy);  // the first transfer still finishes as it would
}

TEST(CmvChipBusy, StuckBusyNeverClearsAndRunsNothing) {
  CmvChip::Options o = Opts(16);
  o.stuck_busy = true;
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  // The chip is busy before the first command word too. 50 is the default poll limit, so the loop
  // ran out without seeing the bit clear.
  EXPECT_EQ(50, PollCommand(board).busy);
  ASSERT_TRUE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(16, 7, 0x1234)));
  EXPECT_EQ(50, PollCommand(board).busy);
  EXPECT_TRUE(chip->writes().empty());
  EXPECT_EQ(0u, chip->Reg(7));
}

// ---- injected failures ----

TEST(CmvChipFailure, TheCommandWordWritingTheRegisterFailsAsABoardAccess) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, Opts(8));
  // The next two command words that write register 9 are refused. Writes to other registers and
  // reads of register 9 pass without using up the count.
  chip->FailNextSensorWrite(9, 2);
  EXPECT_TRUE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(8, 8, 0x01)));  // another register
  EXPECT_TRUE(board.WriteReg(kUnit, 64, CmvChip::ReadWord(8, 9)));       // reads pass
  EXPECT_EQ(0u, PollCommand(board).word & 0xFFu);
  EXPECT_FALSE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(8, 9, 0x02)));
  EXPECT_FALSE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(8, 9, 0x03)));
  // Both failures are spent by now, so the third write of register 9 goes through and is the one
  // that is stored and logged.
  EXPECT_TRUE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(8, 9, 0x04)));
  EXPECT_EQ((std::vector<W>{{8, 0x01}, {9, 0x04}}), chip->writes());
  EXPECT_EQ(0x04u, chip->Reg(9));
  // The refused words never reached the board's log.
  EXPECT_EQ(3u, board.WritesTo(kUnit, 64).size());
}

// ---- register 65: training ----

// The training pulse as the product gives it: run, run with training start,
// run.
void Pulse(Board& board) {
  // 11 then 9: bit 1 is the training start, while bits 0 and 3 stay set in both words. The first
  // word already starts the run and clears an earlier result. An ASSERT that fails here leaves
  // just this helper, not the test that called it.
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 1u + 2u + 8u));
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 1u + 8u));
}

TEST(CmvChipTraining, DoneBitComesTheGivenTimeAfterThePulse) {
  // The clock is declared before the board, so it is destroyed after the board that was given its
  // address.
  VirtualClock clock;
  CmvChip::Options o = Opts(8);
  o.train_done_ms = 4;
  Board board;
  board.AttachClock(&clock);
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 1));  // run without a pulse starts nothing
  clock.Advance(10);
  EXPECT_EQ(0u, Read(board, 65) & 1u);
  EXPECT_EQ(0, chip->trainings());

  Pulse(board);
  EXPECT_EQ(1, chip->trainings());
  EXPECT_EQ(0u, Read(board, 65) & 1u);
  // The pulse came at 10 ms and the run takes 4, so at 13 ms the done bit is still clear and at 14
  // it is set.
  clock.Advance(3);
  EXPECT_EQ(0u, Read(board, 65) & 1u);
  clock.Advance(1);
  EXPECT_EQ(1u, Read(board, 65) & 1u);
  // Registers 66 and 67 stay 0 until the run is done. 0x1FFFF is the locked status for 16 channels
  // in the table further down.
  EXPECT_EQ(0x1FFFFu, Read(board, 66));
  EXPECT_EQ((std::vector<uint32_t>{1, 11, 9}), chip->config_words());
  // A new pulse clears the done bit and the status until its own time.
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 11));
  EXPECT_EQ(0u, Read(board, 65) & 1u);
  EXPECT_EQ(0u, Read(board, 66));
  board.DetachClock();
}

TEST(CmvChipTraining, ReadsOfTheConfigurationShowTheWordWithoutItsRunBit) {
  VirtualClock clock;
  Board board;
  board.AttachClock(&clock);
  auto chip = fakehw::InstallCmvChip(board, kUnit, Opts(8));
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 1u + 8u + 16u));
  // 25 was written and 24 reads back. Bit 0 means run when written but done when read, so an
  // echoed run bit would look like a finished training.
  EXPECT_EQ(8u + 16u, Read(board, 65));
  board.DetachClock();
}

TEST(CmvChipTraining, TheGivenRunLocksAndTheRunsBeforeItFail) {
  VirtualClock clock;
  CmvChip::Options o = Opts(8);
  o.lock_on_training = 3;
  o.channels = 16;
  Board board;
  board.AttachClock(&clock);
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  // The lock comes with the third run and holds for the fourth. The failed runs still set the done
  // bit, so done alone does not say that training worked.
  const uint32_t expected66[] = {0, 0, 0x1FFFF, 0x1FFFF};
  for (int run = 1; run <= 4; ++run) {
    SCOPED_TRACE(run);
    Pulse(board);
    clock.Advance(1);
    EXPECT_EQ(1u, Read(board, 65) & 1u);
    EXPECT_EQ(expected66[run - 1], Read(board, 66));
    EXPECT_EQ(0u, Read(board, 67));
  }
  EXPECT_EQ(4, chip->trainings());
  board.DetachClock();
}

TEST(CmvChipTraining, NeverDoneOrNeverLocked) {
  VirtualClock clock;
  Board board;
  board.AttachClock(&clock);
  CmvChip::Options never_done = Opts(8);
  never_done.train_never_done = true;
  auto chip = fakehw::InstallCmvChip(board, kUnit, never_done);
  Pulse(board);
  clock.Advance(500);
  EXPECT_EQ(0u, Read(board, 65) & 1u);
  EXPECT_EQ(1, chip->trainings());

  CmvChip::Options never_locked = Opts(8);
  never_locked.lock_on_training = 0;
  never_locked.channels = 64;
  // Installing again on the same board and unit replaces the first chip's behaviour: the done bit,
  // which stayed clear for 500 ms before, now comes after 1 ms.
  chip = fakehw::InstallCmvChip(board, kUnit, never_locked);
  for (int run = 0; run < 5; ++run) {
    Pulse(board);
    clock.Advance(1);
    // The 8 is bit 3 of the last configuration word, 9, showing through, and the 1 is the done bit
    // in place of the run bit. Bit 31 would be set for a locked 64-channel run.
    EXPECT_EQ(8u | 1u, Read(board, 65));  // done, channel 64 not trained
    EXPECT_EQ(0u, Read(board, 66));
    EXPECT_EQ(0u, Read(board, 67));
  }
  board.DetachClock();
}

TEST(CmvChipTraining, StatusWordsOfALockedRunPerChannelCount) {
  struct Case {
    uint32_t channels;
    uint32_t bit31, reg66, reg67;
  };
  // For 16, 22, 32 and 64 channels a locked run sets one bit more than the channel count, from bit
  // 0 of register 66 upwards, through 67 and at last into bit 31 of register 65: 16 gives 17 ones,
  // 32 spills one bit into 67. For 8, 4 and 2 the bits are spread over the same 17 places in steps
  // of 2, 4 and 8. 48 gives the same word as 2.
  const Case cases[] = {{64, 1, 0xFFFFFFFF, 0xFFFFFFFF}, {32, 0, 0xFFFFFFFF, 1},
                        {16, 0, 0x1FFFF, 0},             {8, 0, 0x15555, 0},
                        {4, 0, 0x11111, 0},              {22, 0, 0x7FFFFF, 0},
                        {2, 0, 0x10101, 0},              {48, 0, 0x10101, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    VirtualClock clock;
    Board board;
    board.AttachClock(&clock);
    CmvChip::Options o = Opts(8);
    o.channels = c.channels;
    auto chip = fakehw::InstallCmvChip(board, kUnit, o);
    Pulse(board);
    clock.Advance(1);
    // The shift binds tighter than the ors, so 64 channels expect 0x80000009 and the other counts
    // expect 9.
    EXPECT_EQ(c.bit31 << 31 | 1u | 8u, Read(board, 65));
    EXPECT_EQ(c.reg66, Read(board, 66));
    EXPECT_EQ(c.reg67, Read(board, 67));
    board.DetachClock();
  }
}

TEST(CmvChipTraining, OverriddenStatusShowsOnEveryRun) {
  VirtualClock clock;
  Board board;
  board.AttachClock(&clock);
  CmvChip::Options o = Opts(8);
  // Without the override a chip that does not lock would show 0 in registers 66 and 67. The given
  // words replace that result, but they still wait for the done bit.
  o.lock_on_training = 0;
  o.status_override = true;
  o.status_65_bit31 = 1;
  o.status_66 = 0xFFFFFFFE;
  o.status_67 = 0x12345678;
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  for (int run = 0; run < 2; ++run) {
    Pulse(board);
    EXPECT_EQ(0u, Read(board, 66));  // nothing until done
    clock.Advance(1);
    EXPECT_EQ(kBusy | 1u | 8u, Read(board, 65));
    EXPECT_EQ(0xFFFFFFFEu, Read(board, 66));
    EXPECT_EQ(0x12345678u, Read(board, 67));
  }
  board.DetachClock();
}

TEST(CmvChipLog, ClearLogKeepsRegistersAndTheRunCount) {
  VirtualClock clock;
  Board board;
  board.AttachClock(&clock);
  auto chip = fakehw::InstallCmvChip(board, kUnit, Opts(8));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(8, 4, 0x44)));
  // A 16-bit word on an 8-bit chip is ignored, which puts an entry into ignored_words. Together
  // with the write above and the pulse below, each of the three logs has something to clear.
  ASSERT_TRUE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(16, 4, 0x44)));
  Pulse(board);
  chip->ClearLog();
  EXPECT_TRUE(chip->writes().empty());
  EXPECT_TRUE(chip->config_words().empty());
  EXPECT_TRUE(chip->ignored_words().empty());
  EXPECT_EQ(0x44u, chip->Reg(4));
  EXPECT_EQ(1, chip->trainings());
  board.DetachClock();
}

// ---- FPGA register 74: the frame buffer ----

constexpr uint32_t kKindShift = 29;
// Both low bits together mean ready. In a start word bit 0 is the enable, so a read must not echo
// these bits before the buffer is up.
constexpr uint32_t kReady = 0x3u;
// The start and off words of kind 1 differ in bit 0 alone. Bit 1 is set in both, so an off word
// reads back with bit 1 set although nothing is ready.
constexpr uint32_t kKind1Start = 0x2EAAABu;
constexpr uint32_t kKind1Off = 0x2EAAAAu;
// Bit 0 enables and a count sits from bit 1 upwards. 32768000 << 1 is 0x3E80000, which stays clear
// of the kind bits 29..31.
constexpr uint32_t kKind2Start = 1u | (32768000u << 1);
constexpr uint32_t kKind2StartController4 = 1u | (0xFA0000u << 1);

// A chip of the frame-buffer kind on a board following the clock.
struct FrameBufferRig {
  explicit FrameBufferRig(uint32_t kind, bool never_ready = false) {
    CmvChip::Options o = Opts(16);
    o.frame_buffer_kind = kind;
    o.frame_buffer_never_ready = never_ready;
    // The clock is attached before the chip is installed, as in the training tests.
    board.AttachClock(&clock);
    chip = fakehw::InstallCmvChip(board, kUnit, o);
  }
  // Detaching in the destructor also covers a test that an ASSERT leaves early, and it happens
  // while clock and board both still exist.
  ~FrameBufferRig() { board.DetachClock(); }
  // Members are destroyed in reverse order, so the clock outlives the board that refers to it.
  // Keep it first.
  VirtualClock clock;
  Board board;
  std::shared_ptr<CmvChip> chip;
};

TEST(CmvChipFrameBuffer, TheKindReadsInTheTopBitsAndOffWordsReadBack) {
  for (uint32_t kind : {1u, 2u, 3u}) {
    SCOPED_TRACE(kind);
    FrameBufferRig rig(kind);
    EXPECT_EQ(kind << kKindShift, Read(rig.board, 74));  // before any write
    ASSERT_TRUE(rig.board.WriteReg(kUnit, 74, kKind1Off));
    ASSERT_TRUE(rig.board.WriteReg(kUnit, 74, 0xE0000002u));  // the kind bits are not writable
    rig.clock.Advance(100);
    // Bits 29..31 of the written 0xE0000002 are replaced by the kind, so kind 2 reads 0x40000002,
    // while the log keeps the word as written. Bit 0 was clear, so 100 ms bring no ready bits.
    EXPECT_EQ((kind << kKindShift) | 2u, Read(rig.board, 74));
    EXPECT_EQ((std::vector<uint32_t>{kKind1Off, 0xE0000002u}), rig.chip->frame_buffer_words());
  }
}

TEST(CmvChipFrameBuffer, TheStartWordOfTheKindBringsBothReadyBitsInTime) {
  struct Case {
    uint32_t kind;
    uint32_t start;
  };
  const Case cases[] = {{1, kKind1Start}, {2, kKind2Start}, {2, kKind2StartController4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " word " << std::hex << c.start);
    FrameBufferRig rig(c.kind);
    ASSERT_TRUE(rig.board.WriteReg(kUnit, 74, c.start));
    // For kind 1 this is 0x2EAAA8 plus 0x20000000, 0x202EAAA8, and once ready 0x202EAAAB. The two
    // low bits read 0 during the wait although the start word had set them.
    const uint32_t waiting = (c.start & ~kReady) | (c.kind << kKindShift);
    EXPECT_EQ(waiting, Read(rig.board, 74));
    // One millisecond short of the time nothing may have changed; the next millisecond must bring
    // both bits at once.
    rig.clock.Advance(CmvChip::kFrameBufferReadyMs - 1);
    EXPECT_EQ(waiting, Read(rig.board, 74));
    rig.clock.Advance(1);
    EXPECT_EQ(waiting | kReady, Read(rig.board, 74));
    EXPECT_EQ((std::vector<uint32_t>{c.start}), rig.chip->frame_buffer_words());
  }
}

TEST(CmvChipFrameBuffer, NeverReadyOrAnEnableWordOfAnotherKind) {
  struct Case {
    uint32_t kind;
    bool never_ready;
    uint32_t word;
  };
  // The first two rows have the right start word but a chip that does not get ready. The others
  // set bit 0 with a word that is not the start word of that kind, and the last row has the enable
  // bit without a count. 1000 ms rule out a late answer.
  const Case cases[] = {{1, true, kKind1Start},
                        {2, true, kKind2Start},
                        {1, false, kKind2Start},
                        {2, false, kKind1Start},  // its low bits read 0, not as written
                        {3, false, kKind1Start},
                        {2, false, 1u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " never_ready " << c.never_ready
                                    << " word " << std::hex << c.word);
    FrameBufferRig rig(c.kind, c.never_ready);
    ASSERT_TRUE(rig.board.WriteReg(kUnit, 74, c.word));
    rig.clock.Advance(1000);
    EXPECT_EQ(0u, Read(rig.board, 74) & kReady);
  }
}

TEST(CmvChipFrameBuffer, ALaterWordEndsAWaitAndANewStartTakesItsOwnTime) {
  FrameBufferRig rig(1);
  ASSERT_TRUE(rig.board.WriteReg(kUnit, 74, kKind1Start));
  rig.clock.Advance(10);
  ASSERT_TRUE(rig.board.WriteReg(kUnit, 74, kKind1Off));
  rig.clock.Advance(30);
  EXPECT_EQ(kKind1Off | (1u << kKindShift), Read(rig.board, 74));
  ASSERT_TRUE(rig.board.WriteReg(kUnit, 74, kKind1Start));
  // Counted from the first start, the full time plus 35 ms have now passed (10 + 30 - 5); counted
  // from the second, 5 ms are missing. The ready bits must follow the second.
  rig.clock.Advance(CmvChip::kFrameBufferReadyMs - 5);
  EXPECT_EQ(0u, Read(rig.board, 74) & kReady);
  rig.clock.Advance(5);
  EXPECT_EQ(kReady, Read(rig.board, 74) & kReady);
  // Turning the buffer off takes the ready bits with it.
  ASSERT_TRUE(rig.board.WriteReg(kUnit, 74, 32768000u << 1));
  // The word carries the kind 2 count on a kind 1 chip, which does not matter here: bit 0 is
  // clear, and that ends the ready state. The read gives 0x23E80000.
  EXPECT_EQ((32768000u << 1) | (1u << kKindShift), Read(rig.board, 74));
}

TEST(CmvChipFrameBuffer, KindZeroLeavesAPlainRegister) {
  FrameBufferRig rig(0);
  // With kind 0 the chip leaves register 74 to the board, so a value set directly reads back
  // whole, bit 30 included, and a start word returns at once as written, with no wait and no log
  // entry.
  rig.board.Set(kUnit, 74, 0x40000000u);
  EXPECT_EQ(0x40000000u, Read(rig.board, 74));
  ASSERT_TRUE(rig.board.WriteReg(kUnit, 74, kKind1Start));
  EXPECT_EQ(kKind1Start, Read(rig.board, 74));
  EXPECT_TRUE(rig.chip->frame_buffer_words().empty());
}

TEST(CmvChipFrameBuffer, ClearLogClearsTheRecordedWords) {
  FrameBufferRig rig(2);
  ASSERT_TRUE(rig.board.WriteReg(kUnit, 74, kKind2Start));
  rig.chip->ClearLog();
  EXPECT_TRUE(rig.chip->frame_buffer_words().empty());
  rig.clock.Advance(CmvChip::kFrameBufferReadyMs);
  EXPECT_EQ(kReady, Read(rig.board, 74) & kReady);  // the handshake goes on
}

// ---- banked chips ----

CmvChip::Options Banked() {
  // The 8-bit layout matters to the helpers below: WriteSensor builds 8-bit words, which a 16-bit
  // chip would ignore.
  CmvChip::Options o = Opts(8);
  o.banked = true;
  return o;
}

void WriteSensor(Board& board, uint32_t address, uint32_t value) {
  // The poll afterwards lets the transfer finish, since a further word sent while the chip is busy
  // would be dropped.
  ASSERT_TRUE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(8, address, value)));
  PollCommand(board);
}

// The name under which Reg, SetReg, the logs and the options know a banked register: register 5 of
// bank 2 is 517. Names in bank 0 equal the plain address, so unbanked code reads the same.
constexpr uint32_t Name(uint32_t bank, uint32_t address) { return bank * 256 + address; }

TEST(CmvChipBanked, RegistersAreKeptPerBankAndRegisterZeroSelectsTheBank) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, Banked());
  WriteSensor(board, 0, 2);
  WriteSensor(board, 5, 0x11);
  EXPECT_EQ(0x11u, ReadSensor(board, 8, 5));
  EXPECT_EQ(0x11u, chip->Reg(Name(2, 5)));
  EXPECT_EQ(0u, chip->Reg(5));  // bank 0 never saw it
  // Register 0 is shared by the banks and logged under its plain name, whatever bank is selected;
  // other registers get the name of the bank selected at the time.
  EXPECT_EQ((std::vector<W>{{0, 2}, {Name(2, 5), 0x11}}), chip->writes());

  WriteSensor(board, 0, 0);
  EXPECT_EQ(0u, ReadSensor(board, 8, 5));
  WriteSensor(board, 5, 0x22);
  // Only the low two bits of register 0 pick the bank; it reads as written
  // whatever bank it selects.
  WriteSensor(board, 0, 0x06);
  // 0x06 & 3 is 2, so bank 2 is back with the value stored there before.
  EXPECT_EQ(0x11u, ReadSensor(board, 8, 5));
  EXPECT_EQ(0x06u, ReadSensor(board, 8, 0));
  EXPECT_EQ(0x06u, chip->Reg(0));
  EXPECT_EQ(0x22u, chip->Reg(Name(0, 5)));
  EXPECT_EQ((std::vector<W>{{0, 2}, {Name(2, 5), 0x11}, {0, 0}, {5, 0x22}, {0, 6}}),
            chip->writes());
}

TEST(CmvChipBanked, InitialValuesSetRegAndInjectedFailuresTakeBankedNames) {
  CmvChip::Options o = Banked();
  // The chip has banks 0 to 3, so the value for bank 4 is left out and its name reads 0.
  o.registers = {{Name(3, 9), 0x33}, {Name(1, 9), 0x1FF}, {Name(4, 9), 0x44}};
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  EXPECT_EQ(0x33u, chip->Reg(Name(3, 9)));
  EXPECT_EQ(0xFFu, chip->Reg(Name(1, 9)));  // data bits kept
  EXPECT_EQ(0u, chip->Reg(Name(4, 9)));     // no fifth bank
  chip->SetReg(Name(2, 127), 0x7E);
  WriteSensor(board, 0, 2);
  EXPECT_EQ(0x7Eu, ReadSensor(board, 8, 127));
  // Register 9 was given values in banks 1 and 3; bank 2 must not see either of them.
  EXPECT_EQ(0u, ReadSensor(board, 8, 9));

  // With no count given, one write fails. It waits for register 9 of bank 1, so the write in bank
  // 2 passes and leaves it pending.
  chip->FailNextSensorWrite(Name(1, 9));
  WriteSensor(board, 9, 0x01);  // bank 2: passes
  WriteSensor(board, 0, 1);
  EXPECT_FALSE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(8, 9, 0x02)));
  // The refused write changes nothing: the initial 0xFF stays and the log below has no entry for
  // it.
  EXPECT_EQ(0xFFu, chip->Reg(Name(1, 9)));
  WriteSensor(board, 9, 0x03);
  EXPECT_EQ((std::vector<W>{{0, 2}, {Name(2, 9), 0x01}, {0, 1}, {Name(1, 9), 0x03}}),
            chip->writes());
}

TEST(CmvChipBanked, AnUnbankedChipKeepsOneSetOfRegisters) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, Opts(8));
  WriteSensor(board, 0, 2);
  WriteSensor(board, 5, 0x11);
  EXPECT_EQ(0x11u, chip->Reg(5));
  EXPECT_EQ(0u, chip->Reg(Name(2, 5)));  // no such register
  EXPECT_EQ((std::vector<W>{{0, 2}, {5, 0x11}}), chip->writes());
  // Register 115 is a plain register: no PLL.
  WriteSensor(board, 115, 0x40);
  EXPECT_EQ(0x40u, ReadSensor(board, 8, 115));
  EXPECT_EQ(0, chip->pll_reads());
}

// ---- the PLL status of banked chips ----

TEST(CmvChipPll, Register115ShowsLockedInItsReadWindow) {
  struct Case {
    int from;
    int reads;
    std::vector<uint32_t> shown;  // six reads
  };
  // The first number is the read, counted from 1, that first shows 3, with 0 for no lock; the
  // second is how many reads show it, with -1 for no end. So {2, 2} gives 3 on reads 2 and 3 and 0
  // again from the fourth.
  const Case cases[] = {
      {1, -1, {3, 3, 3, 3, 3, 3}}, {3, -1, {0, 0, 3, 3, 3, 3}}, {2, 2, {0, 3, 3, 0, 0, 0}},
      {0, -1, {0, 0, 0, 0, 0, 0}}, {1, 0, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "from " << c.from << " reads " << c.reads);
    CmvChip::Options o = Banked();
    o.pll_lock_from_read = c.from;
    o.pll_locked_reads = c.reads;
    // A stored value that differs from both 0 and 3, so a read answered from the register instead
    // of the PLL status would be noticed.
    o.registers = {{CmvChip::kPllStatus, 0x55}};
    Board board;
    auto chip = fakehw::InstallCmvChip(board, kUnit, o);
    std::vector<uint32_t> shown;
    for (int i = 0; i < 6; ++i) shown.push_back(ReadSensor(board, 8, 115));
    EXPECT_EQ(c.shown, shown);
    EXPECT_EQ(6, chip->pll_reads());
  }
}

TEST(CmvChipPll, OnlyBankZeroRegister115IsThePll) {
  CmvChip::Options o = Banked();
  o.pll_lock_from_read = 0;
  o.registers = {{Name(1, 115), 0x42}};
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  WriteSensor(board, 0, 1);
  EXPECT_EQ(0x42u, ReadSensor(board, 8, 115));
  // Reads of register 115 in bank 1 return its stored value and do not advance the PLL read count.
  EXPECT_EQ(0, chip->pll_reads());
  WriteSensor(board, 0, 0);
  WriteSensor(board, 115, 3);  // stored, but the status answers
  EXPECT_EQ(0u, ReadSensor(board, 8, 115));
  EXPECT_EQ(1, chip->pll_reads());
}

// ---- FPGA register 70: the training pattern compare ----

constexpr uint32_t kCompare = 70;
// Bit 1 is busy and bit 0 the verdict, where 1 means a mismatch.
constexpr uint32_t kCompareBusy = 2;

// A banked chip with the compare on and the ramp test pattern set.
CmvChip::Options CompareOpts() {
  // The ramp has to be set for a match: without it each compare would give the mismatch verdict
  // regardless of the mismatch count asked for.
  CmvChip::Options o = Banked();
  o.pattern_compare = true;
  o.registers = {{CmvChip::kTestPattern, CmvChip::kTestPatternRamp}};
  return o;
}

// Starts a compare as training does (even word, odd word) and reads 70 until
// bit 1 clears (at most limit reads): the busy reads and the verdict word.
Poll Compare(Board& board, uint32_t even = 10, int limit = 50) {
  // The first word must be even, since the compare starts on an odd word directly after an even
  // one: 10 and 11 start it, 11 and 12 would not. If the limit is reached, busy equals it and word
  // still has bit 1 set.
  EXPECT_TRUE(board.WriteReg(kUnit, kCompare, even));
  EXPECT_TRUE(board.WriteReg(kUnit, kCompare, even + 1));
  Poll p;
  for (int i = 0; i < limit; ++i) {
    p.word = Read(board, kCompare);
    if ((p.word & kCompareBusy) == 0) return p;
    ++p.busy;
  }
  return p;
}

TEST(CmvChipCompare, BusyReadsThenTheVerdictUntilAWriteOfZero) {
  CmvChip::Options o = CompareOpts();
  o.pattern_busy_reads = 3;
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  const Poll p = Compare(board, 2 * 100 - 2);
  EXPECT_EQ(3, p.busy);
  EXPECT_EQ(0u, p.word);  // bit 0 clear: the pattern matched
  EXPECT_EQ(0u, Read(board, kCompare));  // the verdict stays
  ASSERT_TRUE(board.WriteReg(kUnit, kCompare, 0));
  EXPECT_EQ(0u, Read(board, kCompare));
  EXPECT_EQ(1, chip->compares());
  EXPECT_EQ((std::vector<uint32_t>{198, 199, 0}), chip->compare_words());
  chip->ClearLog();
  EXPECT_TRUE(chip->compare_words().empty());
  EXPECT_EQ(1, chip->compares());
}

TEST(CmvChipCompare, TheFirstCompareMismatchesAsManyTimesAsAsked) {
  struct Case {
    int mismatches;
    std::vector<uint32_t> verdicts;  // four compares
  };
  // The number is how many compares from the first give a mismatch, and -1 stands for no end: 2
  // gives 1, 1 and then 0.
  const Case cases[] = {
      {0, {0, 0, 0, 0}}, {2, {1, 1, 0, 0}}, {-1, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mismatches);
    CmvChip::Options o = CompareOpts();
    o.pattern_mismatches = c.mismatches;
    Board board;
    auto chip = fakehw::InstallCmvChip(board, kUnit, o);
    std::vector<uint32_t> verdicts;
    for (int n = 0; n < 4; ++n) {
      const Poll p = Compare(board);
      EXPECT_EQ(2, p.busy);  // the default
      verdicts.push_back(p.word);
      ASSERT_TRUE(board.WriteReg(kUnit, kCompare, 0));
    }
    EXPECT_EQ(c.verdicts, verdicts);
    EXPECT_EQ(4, chip->compares());
  }
}

TEST(CmvChipCompare, ThePatternMatchesOnlyWithTheRampInBankZeroRegister81) {
  CmvChip::Options o = CompareOpts();
  // The assignment replaces the whole list from CompareOpts, so bank 0 starts without the ramp.
  o.registers = {{Name(1, 81), CmvChip::kTestPatternRamp}};  // another bank's 81
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  EXPECT_EQ(1u, Compare(board).word);
  WriteSensor(board, 81, 2);  // bank 0
  EXPECT_EQ(0u, Compare(board).word);
  WriteSensor(board, 81, 0);  // test pattern off
  EXPECT_EQ(1u, Compare(board).word);
  EXPECT_EQ(3, chip->compares());
}

TEST(CmvChipCompare, OnlyAnOddWordRightAfterAnEvenOneStartsACompare) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, CompareOpts());
  // 7 has bit 1 set as well, yet it must read back as written: the register is plain until a
  // compare starts.
  for (uint32_t word : {7u, 9u, 5u}) {  // odd after odd (or first)
    ASSERT_TRUE(board.WriteReg(kUnit, kCompare, word));
    EXPECT_EQ(word, Read(board, kCompare));
  }
  ASSERT_TRUE(board.WriteReg(kUnit, kCompare, 8));
  EXPECT_EQ(8u, Read(board, kCompare));
  ASSERT_TRUE(board.WriteReg(kUnit, kCompare, 9));
  // The read shows the busy bit and not the 9 just written, which tells a running compare from a
  // plain register.
  EXPECT_EQ(kCompareBusy, Read(board, kCompare));
  // Another word ends the compare under way.
  ASSERT_TRUE(board.WriteReg(kUnit, kCompare, 12));
  EXPECT_EQ(12u, Read(board, kCompare));
  EXPECT_EQ(1, chip->compares());
}

TEST(CmvChipCompare, StuckBusyNeverGivesAVerdict) {
  CmvChip::Options o = CompareOpts();
  o.pattern_stuck_busy = true;
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  // The limit is raised so that 1000 reads in a row see the busy bit. A write of 0 still ends the
  // compare.
  EXPECT_EQ(1000, Compare(board, 10, 1000).busy);
  ASSERT_TRUE(board.WriteReg(kUnit, kCompare, 0));
  EXPECT_EQ(0u, Read(board, kCompare));
}

TEST(CmvChipCompare, OffRegister70IsPlain) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, Banked());
  ASSERT_TRUE(board.WriteReg(kUnit, kCompare, 10));
  ASSERT_TRUE(board.WriteReg(kUnit, kCompare, 11));
  EXPECT_EQ(11u, Read(board, kCompare));
  EXPECT_EQ(0, chip->compares());
  EXPECT_TRUE(chip->compare_words().empty());
}

// ---- FPGA registers 81 and 82: the timing generator ----

using Line = CmvChip::TgLine;
using TgW = CmvChip::TgWrite;
constexpr uint32_t kTgControl = 81;
constexpr uint32_t kTgData = 82;
// Marks the last line of a program. It sits above the line address in bits 0..10 and the extra
// data bits 11..14, and writing it also starts the run.
constexpr uint32_t kLast = 0x8000;

CmvChip::Options TgOpts(int flip = -1) {
  CmvChip::Options o = Banked();
  o.timing_generator = true;
  o.spi_flip_bit = flip;
  return o;
}

void WriteLine(Board& board, uint32_t data, uint32_t control) {
  // The data word must go first, because the control write stores the line with the data word last
  // written. In the other order the line would get its predecessor's data.
  ASSERT_TRUE(board.WriteReg(kUnit, kTgData, data));
  ASSERT_TRUE(board.WriteReg(kUnit, kTgControl, control));
}

// A line carrying 36 bits of SPI data in its data word and control bits
// 11..14.
void WriteSpiLine(Board& board, uint32_t line, uint64_t bits, bool last = false) {
  WriteLine(board, static_cast<uint32_t>(bits),
            line | static_cast<uint32_t>((bits >> 32) & 0xF) << 11 | (last ? kLast : 0));
}

// The SPI test program: line 0 sends line 1, line 2 ends the program.
void SpiTestProgram(Board& board, uint64_t bits) {
  // Bit 0 of a data word makes a line send the one after it: 0x7 has it set and 0x16 does not.
  WriteLine(board, 0x7, 0);
  WriteSpiLine(board, 1, bits);
  WriteLine(board, 0x16, 2 | kLast);
}

uint64_t SpiRegisters(const CmvChip& chip) {
  uint64_t v = 0;
  // Register 55 holds the lowest byte and 59 bits 32..35. The byte is widened before the shift
  // because k = 4 shifts by 32, too far for a 32-bit value.
  for (uint32_t k = 0; k < 5; ++k) v |= uint64_t{chip.Reg(Name(0, 55 + k))} << (8 * k);
  return v;
}

TEST(CmvChipTimingGenerator, AControlWordStoresTheLineWithTheLastDataWord) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, TgOpts());
  WriteLine(board, 0xDEADBEEF, 5 | 0x7800);
  ASSERT_TRUE(board.WriteReg(kUnit, kTgControl, 2047));  // the same data word again
  ASSERT_TRUE(board.WriteReg(kUnit, kTgControl, 0x1800));  // line 0: bits 11 and 12 are no address
  EXPECT_EQ((Line{0xDEADBEEF, 5 | 0x7800}), chip->tg_line(5));
  EXPECT_EQ((Line{0xDEADBEEF, 2047}), chip->tg_line(2047));
  EXPECT_EQ((Line{0xDEADBEEF, 0x1800}), chip->tg_line(0));
  EXPECT_EQ((Line{}), chip->tg_line(6));
  EXPECT_EQ((std::vector<TgW>{{5, 0xDEADBEEF, 0x7805}, {2047, 0xDEADBEEF, 2047},
                              {0, 0xDEADBEEF, 0x1800}}),
            chip->tg_writes());
  // The data word has bit 0 set in each of these lines, but no control word carried the last bit,
  // so no program ran.
  EXPECT_TRUE(chip->spi_transfers().empty());
  chip->ClearLog();
  EXPECT_TRUE(chip->tg_writes().empty());
  EXPECT_EQ((Line{0xDEADBEEF, 5 | 0x7800}), chip->tg_line(5));  // the program stays
}

TEST(CmvChipTimingGenerator, TheLastLineRunsTheProgramAndTheSensorGetsTheBits) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, TgOpts());
  WriteSensor(board, 0, 2);  // the SPI path lands in bank 0 whatever is selected
  WriteLine(board, 0x7, 0);
  WriteSpiLine(board, 1, 0x123456789);
  EXPECT_TRUE(chip->spi_transfers().empty());  // nothing runs before the last line
  WriteLine(board, 0x16, 2 | kLast);
  // Line 1's data word has bit 0 set too, but it is data: one transfer.
  EXPECT_EQ((std::vector<uint64_t>{0x123456789}), chip->spi_transfers());
  // The low byte arrives in register 55, so the 36 bits read backwards in bytes, and the top one
  // holds just the four highest bits.
  const uint32_t bytes[] = {0x89, 0x67, 0x45, 0x23, 0x01};
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(bytes[k], chip->Reg(Name(0, 55 + k))) << k;
  EXPECT_EQ(0u, chip->Reg(Name(2, 55)));
  // Through the sensor's own reads.
  WriteSensor(board, 0, 0);
  EXPECT_EQ(0x89u, ReadSensor(board, 8, 55));
  EXPECT_EQ(0x01u, ReadSensor(board, 8, 59));
}

TEST(CmvChipTimingGenerator, EverySendingLineOfTheRunSendsItsNextLine) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, TgOpts());
  WriteLine(board, 0x1, 0);
  WriteSpiLine(board, 1, 0xFFFFFFFFF);  // control bits 11..14 are bits 32..35
  WriteLine(board, 0x2, 2);             // bit 0 clear: sends nothing
  WriteLine(board, 0x3, 3);
  WriteSpiLine(board, 4, 0xA00000055);
  WriteLine(board, 0x1, 5);  // sends line 6, which is after the last line
  WriteSpiLine(board, 6, 0x0F0F0F0F0);
  EXPECT_TRUE(chip->spi_transfers().empty());
  ASSERT_TRUE(board.WriteReg(kUnit, kTgControl, 5 | kLast));
  EXPECT_EQ((std::vector<uint64_t>{0xFFFFFFFFF, 0xA00000055}), chip->spi_transfers());
  // Both transfers land in the same five registers, so the later one is what remains, while the
  // transfer list keeps both in order.
  EXPECT_EQ(0xA00000055u, SpiRegisters(*chip));
  EXPECT_EQ(0xAu, chip->Reg(59));  // bits 32..35 alone
  // Running again sends again.
  ASSERT_TRUE(board.WriteReg(kUnit, kTgControl, 2 | kLast));
  EXPECT_EQ(3u, chip->spi_transfers().size());
  EXPECT_EQ(0xFFFFFFFFFu, SpiRegisters(*chip));
}

TEST(CmvChipTimingGenerator, TheFlippedBitArrivesInverted) {
  struct Case {
    int flip;
    uint64_t received;
  };
  // The number is the bit position in the 36 bits, with -1 for none. Bit 7 turns the byte 0x89
  // into 0x09, and bit 35 turns the top digit 1 into 9. The transfer list shows the bits as
  // received, not as sent.
  const Case cases[] = {{-1, 0x123456789},        {0, 0x123456788},
                        {7, 0x123456709},         {31, 0x1A3456789},
                        {32, 0x023456789},        {35, 0x923456789}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flip);
    Board board;
    auto chip = fakehw::InstallCmvChip(board, kUnit, TgOpts(c.flip));
    SpiTestProgram(board, 0x123456789);
    EXPECT_EQ((std::vector<uint64_t>{c.received}), chip->spi_transfers());
    EXPECT_EQ(c.received, SpiRegisters(*chip));
  }
}

TEST(CmvChipTimingGenerator, OffRegisters81And82ArePlain) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, Banked());
  SpiTestProgram(board, 0x123456789);
  // The last control word written, 2 | 0x8000, reads back unchanged, as does the last data word.
  // The same program that would run with the option on leaves no line, log entry or transfer.
  EXPECT_EQ(0x8002u, Read(board, kTgControl));
  EXPECT_EQ(0x16u, Read(board, kTgData));
  EXPECT_TRUE(chip->tg_writes().empty());
  EXPECT_TRUE(chip->spi_transfers().empty());
  EXPECT_EQ((Line{}), chip->tg_line(2));
  EXPECT_EQ(0u, SpiRegisters(*chip));
}

}  // namespace
}  // namespace test_cmv_chip_test
