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

constexpr uint32_t kUnit = 4;
constexpr uint32_t kBusy = 0x80000000u;

CmvChip::Options Opts(uint32_t data_bits = 8) {
  CmvChip::Options o;
  o.data_bits = data_bits;
  return o;
}

// Reads register 64 until bit 31 clears (at most `limit` reads).
struct Poll {
  uint32_t word = 0;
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

uint32_t ReadSensor(Board& board, uint32_t data_bits, uint32_t address) {
  EXPECT_TRUE(board.WriteReg(kUnit, 64, CmvChip::ReadWord(data_bits, address)));
  return PollCommand(board).word & (0xFFFFu >> (16 - data_bits));
}

uint32_t Read(Board& board, uint32_t address) {
  uint32_t v = 0;
  EXPECT_TRUE(board.Read(kUnit, address, &v));
  return v;
}

// ---- register 64: command words ----

TEST(CmvChipCommand, WordsOfBothWidthsFollowTheCommandLayout) {
  EXPECT_EQ(0x9F835A00u, CmvChip::WriteWord(8, 3, 0x5A));
  EXPECT_EQ(0x9F030000u, CmvChip::ReadWord(8, 3));
  EXPECT_EQ(0xAF80BEEFu + (0x7Fu << 16), CmvChip::WriteWord(16, 0x7F, 0xBEEF));
  EXPECT_EQ(0xAF000000u + (0x41u << 16), CmvChip::ReadWord(16, 0x41));
}

TEST(CmvChipCommand, WriteWordsStoreAndLogAndReadWordsShowTheValue) {
  struct Case {
    uint32_t data_bits;
    uint32_t address;
    uint32_t value;
  };
  const Case cases[] = {{8, 3, 0x5A}, {8, 0, 0xFF}, {8, 127, 0x01},
                        {16, 3, 0xBEEF}, {16, 127, 0xFFFF}, {16, 64, 0x0001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "d=" << c.data_bits << " address " << c.address);
    Board board;
    auto chip = fakehw::InstallCmvChip(board, kUnit, Opts(c.data_bits));
    ASSERT_TRUE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(c.data_bits, c.address, c.value)));
    EXPECT_EQ(c.value, chip->Reg(c.address));
    EXPECT_EQ((std::vector<W>{{c.address, c.value}}), chip->writes());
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
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x9F030000u));
  EXPECT_EQ(0x1F03005Au, Read(board, 64));  // command without bit 31, value in the low bits
}

TEST(CmvChipCommand, LiteralWordsOfTheSixteenBitChip) {
  Board board;
  auto chip = fakehw::InstallCmvChip(board, kUnit, Opts(16));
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
  const uint32_t wrong_width = CmvChip::WriteWord(16, 3, 0x5A00);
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
  chip->FailNextSensorWrite(9, 2);
  EXPECT_TRUE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(8, 8, 0x01)));  // another register
  EXPECT_TRUE(board.WriteReg(kUnit, 64, CmvChip::ReadWord(8, 9)));       // reads pass
  EXPECT_EQ(0u, PollCommand(board).word & 0xFFu);
  EXPECT_FALSE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(8, 9, 0x02)));
  EXPECT_FALSE(board.WriteReg(kUnit, 64, CmvChip::WriteWord(8, 9, 0x03)));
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
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 1u + 2u + 8u));
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 1u + 8u));
}

TEST(CmvChipTraining, DoneBitComesTheGivenTimeAfterThePulse) {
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
  clock.Advance(3);
  EXPECT_EQ(0u, Read(board, 65) & 1u);
  clock.Advance(1);
  EXPECT_EQ(1u, Read(board, 65) & 1u);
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
  chip = fakehw::InstallCmvChip(board, kUnit, never_locked);
  for (int run = 0; run < 5; ++run) {
    Pulse(board);
    clock.Advance(1);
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
constexpr uint32_t kReady = 0x3u;
constexpr uint32_t kKind1Start = 0x2EAAABu;
constexpr uint32_t kKind1Off = 0x2EAAAAu;
constexpr uint32_t kKind2Start = 1u | (32768000u << 1);
constexpr uint32_t kKind2StartController4 = 1u | (0xFA0000u << 1);

// A chip of the frame-buffer kind on a board following the clock.
struct FrameBufferRig {
  explicit FrameBufferRig(uint32_t kind, bool never_ready = false) {
    CmvChip::Options o = Opts(16);
    o.frame_buffer_kind = kind;
    o.frame_buffer_never_ready = never_ready;
    board.AttachClock(&clock);
    chip = fakehw::InstallCmvChip(board, kUnit, o);
  }
  ~FrameBufferRig() { board.DetachClock(); }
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
    const uint32_t waiting = (c.start & ~kReady) | (c.kind << kKindShift);
    EXPECT_EQ(waiting, Read(rig.board, 74));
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
  rig.clock.Advance(CmvChip::kFrameBufferReadyMs - 5);
  EXPECT_EQ(0u, Read(rig.board, 74) & kReady);
  rig.clock.Advance(5);
  EXPECT_EQ(kReady, Read(rig.board, 74) & kReady);
  // Turning the buffer off takes the ready bits with it.
  ASSERT_TRUE(rig.board.WriteReg(kUnit, 74, 32768000u << 1));
  EXPECT_EQ((32768000u << 1) | (1u << kKindShift), Read(rig.board, 74));
}

TEST(CmvChipFrameBuffer, KindZeroLeavesAPlainRegister) {
  FrameBufferRig rig(0);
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

}  // namespace
}  // namespace test_cmv_chip_test
