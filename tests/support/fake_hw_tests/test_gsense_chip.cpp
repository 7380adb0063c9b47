// The GSENSE2020-type sensor behind the FPGA: masked writes and reads of the
// sensor registers through 65 and 66 with their busy reads, the refresh and
// its pending flag, training on 64 with the channel status of 67 on a
// virtual clock, and the timing generator sessions of 78 and 71.
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/gsense_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_gsense_chip_test {
namespace {

using fakehw::Board;
using fakehw::GsenseChip;
using fakehw::VirtualClock;
using W = GsenseChip::RegWrite;
using E = GsenseChip::TgEntry;

constexpr uint32_t kUnit = 4;
// Bit 31 is the busy bit of a write on 66 and of a wait or refresh on 65. Bit 30 means a read in
// progress on 66 but a pending refresh on 65, and bit 29 on 78 is the acknowledge of a timing
// session.
constexpr uint32_t kBit31 = 0x80000000u;
constexpr uint32_t kBit30 = 0x40000000u;
constexpr uint32_t kBit29 = 0x20000000u;

// A failed access is recorded without ending the test, because gtest's ASSERT macros need a
// function returning void. Reading is not passive here: polls of a busy register use up the chip's
// busy reads, so an extra call can change later counts.
uint32_t Read(Board& board, uint32_t address) {
  uint32_t v = 0;
  EXPECT_TRUE(board.Read(kUnit, address, &v));
  return v;
}

// Reads the register until the bits clear (at most limit reads); answers
// the busy reads seen and the last word in *last.
int BusyReads(Board& board, uint32_t address, uint32_t bits, uint32_t* last = nullptr,
              int limit = 50) {
  // The read that finds the bits clear is not counted: with three busy reads set, four reads are
  // made and 3 is returned. A return equal to limit means the bits never cleared, which the
  // stuck-busy tests rely on.
  int busy = 0;
  uint32_t word = 0;
  for (int i = 0; i < limit; ++i) {
    word = Read(board, address);
    if ((word & bits) == 0) break;
    ++busy;
  }
  if (last != nullptr) *last = word;
  return busy;
}

// The mask and value must be in 66 before the command goes to 65, since the command takes its data
// from there. Address 9, mask 0xFFFC, value 0x80FF without wait sends 0xFFFC80FF to 66, then
// 0x1000009 to 65. The helper does not poll for busy, so callers that set busy reads must do so
// before the next command. A failed ASSERT leaves only this helper, not the test.
void WriteSensor(Board& board, uint32_t address, uint16_t mask, uint16_t value, bool wait) {
  // The mask is widened before the shift; as a uint16_t it would be promoted to int, and 0xFFFF
  // shifted by 16 does not fit there.
  ASSERT_TRUE(board.WriteReg(kUnit, 66, (uint32_t{mask} << 16) | value));
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0x1000000u + (wait ? 0x2000000u : 0u) + address));
}

// Starts the read through 65, polls 66 until bit 30 clears, and takes the low half of that last
// word. The words seen while busy still carry the previous value and are dropped. If bit 30 never
// cleared, the low half of the last poll would be returned without an error.
uint32_t ReadSensor(Board& board, uint32_t address) {
  EXPECT_TRUE(board.WriteReg(kUnit, 65, 0x4000000u + address));
  uint32_t last = 0;
  BusyReads(board, 66, kBit30, &last);
  return last & 0xFFFFu;
}

// A board with its clock attached for the test's length.
struct ClockedBoard {
  // The clock is declared before the board so that it is destroyed after it; the destructor body
  // detaches it before either member goes away.
  VirtualClock clock;
  Board board;
  ClockedBoard() { board.AttachClock(&clock); }
  ~ClockedBoard() { board.DetachClock(); }
};

// ---- sensor register writes ----

TEST(GsenseChipWrite, MaskedWritesStoreLogAndReadBack) {
  // The expected result is the old value where the mask is 0 and the new one where it is 1. For
  // 0xA5A5 with mask 0xFFFC and value 0x80FF, 0x0001 is kept and 0x80FC comes in, which gives
  // 0x80FD.
  struct Case {
    uint16_t before;
    uint16_t mask;
    uint16_t value;
    bool wait;
    uint16_t after;
  };
  const Case cases[] = {
      {0x0000, 0xFFFF, 0x7CC7, true, 0x7CC7},
      {0x1234, 0xFFFF, 0x0000, false, 0x0000},
      {0xA5A5, 0xFFFC, 0x80FF, false, 0x80FD},  // bits 0 and 1 kept
      {0xA5A5, 0x00FF, 0x20F3, true, 0xA5F3},   // high byte kept
      {0xA5A5, 0x0000, 0xFFFF, true, 0xA5A5},   // a write that changes nothing
      {0x0000, 0x0080, 0x0080, true, 0x0080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mask " << c.mask << " value " << c.value);
    GsenseChip::Options o;
    o.registers = {{9, c.before}};
    Board board;
    auto chip = fakehw::InstallGsenseChip(board, kUnit, o);
    WriteSensor(board, 9, c.mask, c.value, c.wait);
    EXPECT_EQ(c.after, chip->Reg(9));
    // The log holds the value as sent, not as merged: the third case logs 0x80FF although 0x80FD
    // is stored. A write with mask 0 is logged too.
    EXPECT_EQ((std::vector<W>{{9, c.mask, c.value, c.wait}}), chip->writes());
    EXPECT_EQ(c.after, ReadSensor(board, 9));
    EXPECT_EQ(0u, chip->Reg(8));
    EXPECT_TRUE(chip->ignored_commands().empty());
  }
}

TEST(GsenseChipWrite, DataRegisterNeverShowsTheMask) {
  Board board;
  auto chip = fakehw::InstallGsenseChip(board, kUnit, {});
  WriteSensor(board, 3, 0xFFFF, 0x0070, false);
  // A mask of 0xFFFF written to 66 must not read back as a busy bit 31.
  EXPECT_EQ(0u, Read(board, 66) & (kBit31 | kBit30));
}

TEST(GsenseChipWrite, BusyReadsAfterWritesWithAndWithoutWait) {
  // Bit 31 of 66 follows write_busy with or without wait, while bit 31 of 65 shows wait_busy only
  // when the command asked to wait.
  struct Case {
    bool wait;
    int write_busy;
    int wait_busy;
    int busy_66;  // reads of 66 with bit 31
    int busy_65;  // reads of 65 with bit 31
  };
  const Case cases[] = {
      {false, 3, 2, 3, 0},
      {true, 3, 2, 3, 2},
      {true, 0, 4, 0, 4},
      {false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "wait " << c.wait << " busy " << c.write_busy << "/"
                                    << c.wait_busy);
    GsenseChip::Options o;
    o.write_busy_reads = c.write_busy;
    o.wait_busy_reads = c.wait_busy;
    Board board;
    auto chip = fakehw::InstallGsenseChip(board, kUnit, o);
    WriteSensor(board, 5, 0xFFFF, 0x4000, c.wait);
    // 66 is polled to the end before 65, as a caller would do it. The count on 65 is still
    // complete afterwards, so reads of 66 do not use it up.
    EXPECT_EQ(c.busy_66, BusyReads(board, 66, kBit31));
    EXPECT_EQ(c.busy_65, BusyReads(board, 65, kBit31));
    EXPECT_EQ(0x4000u, chip->Reg(5));
  }
}

TEST(GsenseChipWrite, CommandsWhileBusyAndUnknownWordsAreNotExecuted) {
  GsenseChip::Options o;
  o.write_busy_reads = 2;
  Board board;
  auto chip = fakehw::InstallGsenseChip(board, kUnit, o);
  WriteSensor(board, 1, 0xFFFF, 0x001C, false);
  // The write still shows busy: the next command is lost.
  WriteSensor(board, 2, 0xFFFF, 0x0538, false);
  // The board accepted both words of the second write, as the helper asserts. The loss shows only
  // in the register and in ignored_commands().
  EXPECT_EQ(0u, chip->Reg(2));
  // Still the full two busy reads: the lost command neither restarted the count nor used part of
  // it.
  EXPECT_EQ(2, BusyReads(board, 66, kBit31));
  const std::vector<uint32_t> unknown = {
      0x2000000u + 3,  // wait without write
      0x5000000u + 3,  // write and read at once
      0x0000003u,      // no command bit
      0x1000103u,      // address beyond 8 bits
  };
  // The busy reads are over by now, so these words are ignored for their form and not because the
  // chip is busy.
  for (uint32_t word : unknown) ASSERT_TRUE(board.WriteReg(kUnit, 65, word));
  // All four words end in 03 and 66 still holds 0xFFFF0538, so a word wrongly taken as a write, or
  // an address cut down to 8 bits, would show up in register 3.
  EXPECT_EQ(0u, chip->Reg(3));
  EXPECT_EQ((std::vector<W>{{1, 0xFFFF, 0x001C, false}}), chip->writes());
  std::vector<uint32_t> ignored = {0x1000002u};
  ignored.insert(ignored.end(), unknown.begin(), unknown.end());
  EXPECT_EQ(ignored, chip->ignored_commands());
  // command_words() holds executed and ignored words alike: the one good write plus the five
  // ignored ones.
  EXPECT_EQ(ignored.size() + 1, chip->command_words().size());
}

TEST(GsenseChipWrite, InjectedFailureRefusesTheCommandOnly) {
  Board board;
  auto chip = fakehw::InstallGsenseChip(board, kUnit, {});
  chip->FailNextSensorWrite(10, 2);
  // The words are sent by hand because WriteSensor asserts that both board writes succeed. The
  // data write to 66 passes; the injected failure hits the command on 65, so nothing is stored or
  // logged.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(board.WriteReg(kUnit, 66, 0xFFFF20F3u));
    EXPECT_FALSE(board.WriteReg(kUnit, 65, 0x3000000u + 10));
  }
  EXPECT_EQ(0u, chip->Reg(10));
  EXPECT_TRUE(chip->writes().empty());
  // Reads of the register and writes of others are not refused.
  EXPECT_EQ(0u, ReadSensor(board, 10));
  WriteSensor(board, 11, 0xFFFF, 0xF79E, false);
  EXPECT_EQ(0xF79Eu, chip->Reg(11));
  // The third write goes through.
  WriteSensor(board, 10, 0xFFFF, 0x20F3, true);
  EXPECT_EQ(0x20F3u, chip->Reg(10));
}

// ---- sensor register reads ----

TEST(GsenseChipRead, RegistersAndTheTemperatureReadThroughSixtySix) {
  GsenseChip::Options o;
  // Each register gets its own value, such as 0x50F5 for 5 and 0xF0FF for 15, so a read answered
  // from the wrong address is noticed.
  for (uint32_t a = 0; a < 16; ++a) o.registers[a] = static_cast<uint16_t>(0x1000 * a + 0x0F0 + a);
  o.registers[255] = 1308;
  Board board;
  auto chip = fakehw::InstallGsenseChip(board, kUnit, o);
  std::vector<uint32_t> addresses;
  for (uint32_t a = 0; a < 16; ++a) addresses.push_back(a);
  addresses.push_back(255);
  for (uint32_t a : addresses) {
    SCOPED_TRACE(a);
    EXPECT_EQ(a == 255 ? 1308u : 0x1000 * a + 0x0F0 + a, ReadSensor(board, a));
  }
  // Reads are logged by address in the order of the commands, one entry for each command however
  // many polls of 66 follow it.
  EXPECT_EQ(addresses, chip->reads());
  EXPECT_TRUE(chip->writes().empty());
  // SetReg is direct and unlogged; a register never set reads 0.
  chip->SetReg(255, 1400);
  EXPECT_EQ(1400u, ReadSensor(board, 255));
  EXPECT_EQ(0u, ReadSensor(board, 100));
  EXPECT_TRUE(chip->writes().empty());
}

TEST(GsenseChipRead, BusyReadsShowBitThirtyAndTheOldValue) {
  GsenseChip::Options o;
  o.read_busy_reads = 3;
  o.registers = {{4, 0x000E}, {7, 0x663A}};
  Board board;
  auto chip = fakehw::InstallGsenseChip(board, kUnit, o);
  // This first read leaves 0x000E in 66, which gives the busy reads of the next command a known
  // old value to show.
  EXPECT_EQ(0x000Eu, ReadSensor(board, 4));
  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0x4000000u + 7));
  // Polls by hand, because ReadSensor would hide the words seen on the way. The value of register
  // 7 must not appear before bit 30 clears.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kBit30 | 0x000Eu, Read(board, 66)) << i;
  EXPECT_EQ(0x663Au, Read(board, 66));
  // The value stays in 66 after the busy reads, so reading it again does not consume it.
  EXPECT_EQ(0x663Au, Read(board, 66));
  // A read never makes 65 busy.
  EXPECT_EQ(0u, Read(board, 65) & kBit31);
}

TEST(GsenseChipRead, RefreshClearsThePendingFlagAndShowsBusyOnSixtyFive) {
  GsenseChip::Options o;
  o.refresh_pending = true;
  o.wait_busy_reads = 2;
  o.registers = {{255, 1300}};
  Board board;
  auto chip = fakehw::InstallGsenseChip(board, kUnit, o);
  // Bit 30 of 65 is the pending flag here, not the read busy bit that 66 has in the same place. It
  // shows before the first command, without bit 31.
  EXPECT_EQ(kBit30, Read(board, 65) & (kBit31 | kBit30));
  // A read leaves the flag pending.
  EXPECT_EQ(1300u, ReadSensor(board, 255));
  EXPECT_EQ(kBit30, Read(board, 65) & kBit30);
  EXPECT_EQ(0, chip->refreshes());

  ASSERT_TRUE(board.WriteReg(kUnit, 65, 0x8000000u));
  uint32_t last = 0;
  // A refresh takes its busy reads on 65 from wait_busy_reads, the same option that serves a write
  // with wait.
  EXPECT_EQ(2, BusyReads(board, 65, kBit31, &last));
  // last is the word that ended the poll, so the pending flag is already gone in the first word
  // that is no longer busy.
  EXPECT_EQ(0u, last & kBit30);
  EXPECT_EQ(1, chip->refreshes());
  EXPECT_EQ((std::vector<uint32_t>{0x4000000u + 255, 0x8000000u}), chip->command_words());
  // Without the option the flag never shows.
  Board plain;
  auto fresh = fakehw::InstallGsenseChip(plain, kUnit, {});
  uint32_t word = 0;
  ASSERT_TRUE(plain.Read(kUnit, 65, &word));
  EXPECT_EQ(0u, word & (kBit31 | kBit30));
  EXPECT_EQ(0, fresh->refreshes());
}

TEST(GsenseChipRead, StuckBusyNeverClearsButCommandsStillRun) {
  {
    GsenseChip::Options o;
    o.stuck_busy_66 = true;
    Board board;
    auto chip = fakehw::InstallGsenseChip(board, kUnit, o);
    EXPECT_EQ(kBit31 | kBit30, Read(board, 66) & (kBit31 | kBit30));  // even before a command
    WriteSensor(board, 6, 0xFFFF, 0x4E30, false);
    // 50 is the default limit of BusyReads, so the poll gave up with the bit still set.
    EXPECT_EQ(50, BusyReads(board, 66, kBit31));
    EXPECT_EQ(0x4E30u, chip->Reg(6));
    // The read command is sent by hand so that the polls can be counted; ReadSensor would return a
    // value without telling that bit 30 never cleared.
    ASSERT_TRUE(board.WriteReg(kUnit, 65, 0x4000000u + 6));
    EXPECT_EQ(50, BusyReads(board, 66, kBit30));
    EXPECT_EQ(0u, Read(board, 65) & kBit31);
  }
  {
    GsenseChip::Options o;
    // The two stuck options are independent: here 66 goes idle as usual while 65 stays busy, the
    // reverse of the block above.
    o.stuck_busy_65 = true;
    Board board;
    auto chip = fakehw::InstallGsenseChip(board, kUnit, o);
    WriteSensor(board, 6, 0xFFFF, 0x6F34, true);
    EXPECT_EQ(0, BusyReads(board, 66, kBit31));
    EXPECT_EQ(50, BusyReads(board, 65, kBit31));
    EXPECT_EQ(0x6F34u, chip->Reg(6));
  }
}

// ---- training: 64 and 67 ----

TEST(GsenseChipTraining, DoneBitAndChannelsAfterTheDelay) {
  ClockedBoard cb;
  GsenseChip::Options o;
  o.train_done_ms = 5;
  auto chip = fakehw::InstallGsenseChip(cb.board, kUnit, o);
  Board& board = cb.board;
  EXPECT_EQ(0x0F0F0F0Fu, Read(board, 67));  // no training yet
  // 67 has two sides: a write sets the training pattern, which ends up in patterns(), while a read
  // answers the channel status and not the pattern.
  ASSERT_TRUE(board.WriteReg(kUnit, 67, 0x22222222u));
  // Without bit 4 this word only sets the control bits. The next one, 0x53, is 0x43 with bit 4
  // added and starts the training, which is why trainings() is 1 after two control words.
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x43u));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x53u));
  // Bit 4 is a strobe: it reads back 0; the other bits as written.
  EXPECT_EQ(0x43u, Read(board, 64));
  cb.clock.Advance(4);
  EXPECT_EQ(0u, Read(board, 64) & 0x20u);
  EXPECT_EQ(0x0F0F0F0Fu, Read(board, 67));
  // This reaches the 5 ms exactly: the done bit 0x20 joins the 0x43 written before, giving 0x63,
  // and the channels change at the same moment.
  cb.clock.Advance(1);
  EXPECT_EQ(0x63u, Read(board, 64));
  EXPECT_EQ(0xFFFFFFFFu, Read(board, 67));
  EXPECT_EQ(1, chip->trainings());
  EXPECT_EQ((std::vector<uint32_t>{0x43u, 0x53u}), chip->control_words());
  EXPECT_EQ((std::vector<uint32_t>{0x22222222u}), chip->patterns());
  // A write of bit 5 is no status: the done bit is the chip's.
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x01u));
  // The done bit survives a control write without the strobe, so 0x01 reads back as 0x21.
  EXPECT_EQ(0x21u, Read(board, 64));
}

TEST(GsenseChipTraining, NeverDoneOrFailingAttemptsAndRestarts) {
  // The first training to finish is the one after the failing attempts, so 2 failures give 3. With
  // 4 failures it would be the fifth, beyond the four starts made here, hence 0.
  struct Case {
    bool never;
    int fail_attempts;
    int first_done;  // the training that finishes first (0: none of four)
  };
  const Case cases[] = {{false, 0, 1}, {false, 2, 3}, {false, 4, 0}, {true, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "never " << c.never << " fail " << c.fail_attempts);
    ClockedBoard cb;
    GsenseChip::Options o;
    o.train_never_done = c.never;
    o.train_fail_attempts = c.fail_attempts;
    // A value of its own sets the status of a failed training apart from the 0x0F0F0F0F that the
    // chip shows by default.
    o.channel_status_fail = 0x00FF00FFu;
    auto chip = fakehw::InstallGsenseChip(cb.board, kUnit, o);
    int done_at = 0;
    for (int attempt = 1; attempt <= 4 && done_at == 0; ++attempt) {
      // As the product retries: start, wait, disable and enable by
      // read-modify-write; none of those restarts a training.
      ASSERT_TRUE(cb.board.WriteReg(kUnit, 64, Read(cb.board, 64) | 0x10u));
      cb.clock.Advance(100);
      if ((Read(cb.board, 64) & 0x20u) != 0) {
        done_at = attempt;
        EXPECT_EQ(0xFFFFFFFFu, Read(cb.board, 67));
        break;
      }
      EXPECT_EQ(0x00FF00FFu, Read(cb.board, 67));
      // Bit 4 reads back as 0, so none of these read-modify-write steps carries the strobe along.
      // If it read back as written, each of them would start another training and upset the count
      // below.
      ASSERT_TRUE(cb.board.WriteReg(kUnit, 64, Read(cb.board, 64) & ~0x3u));
      ASSERT_TRUE(cb.board.WriteReg(kUnit, 64, Read(cb.board, 64) | 0x1u));
      ASSERT_TRUE(cb.board.WriteReg(kUnit, 64, Read(cb.board, 64) & ~0x2u));
      ASSERT_TRUE(cb.board.WriteReg(kUnit, 64, Read(cb.board, 64) | 0x2u));
    }
    EXPECT_EQ(c.first_done, done_at);
    // trainings() counts starts, finished or not: four when no attempt succeeds, otherwise as many
    // as it took.
    EXPECT_EQ(c.first_done == 0 ? 4 : c.first_done, chip->trainings());
  }
}

TEST(GsenseChipTraining, ANewStartClearsDoneAndAnOlderFinishDoesNotCount) {
  ClockedBoard cb;
  GsenseChip::Options o;
  o.train_done_ms = 5;
  auto chip = fakehw::InstallGsenseChip(cb.board, kUnit, o);
  Board& board = cb.board;
  // The first training starts at 0 and is done at 5. The second starts at 5 and would be done at
  // 10; the third starts at 7 and is done at 12. The checks at 10 and 12 tell the finish of a
  // replaced training from that of the running one.
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x10u));
  cb.clock.Advance(5);
  EXPECT_EQ(0x20u, Read(board, 64));
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x10u));
  EXPECT_EQ(0u, Read(board, 64));
  EXPECT_EQ(0x0F0F0F0Fu, Read(board, 67));
  cb.clock.Advance(2);
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x10u));  // restarted before the second finished
  cb.clock.Advance(3);
  EXPECT_EQ(0u, Read(board, 64));  // the second's time has come, but the third runs
  cb.clock.Advance(2);
  EXPECT_EQ(0x20u, Read(board, 64));
  EXPECT_EQ(3, chip->trainings());
}

TEST(GsenseChipTraining, TheBsiRuleWantsRegisterOneBitThreeAtTheStart) {
  // With the rule on, bit 3 of register 1 decides whether the training can finish. 0xFFF7 proves
  // that no other bit can stand in for it.
  struct Case {
    bool rule;
    uint16_t reg1;  // sensor register 1 when the training starts
    bool finishes;
  };
  const Case cases[] = {
      {false, 0x0000, true},  {false, 0x0008, true}, {true, 0x0008, true},
      {true, 0xFFF7, false},  // every bit but 3
      {true, 0x0000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rule " << c.rule << " reg1 " << c.reg1);
    ClockedBoard cb;
    GsenseChip::Options o;
    o.train_needs_reg1_bit3 = c.rule;
    o.train_done_ms = 2;
    auto chip = fakehw::InstallGsenseChip(cb.board, kUnit, o);
    chip->SetReg(1, c.reg1);
    ASSERT_TRUE(cb.board.WriteReg(kUnit, 64, 0x11u));
    // Far beyond the 2 ms delay, so a training that is not done by now is blocked and not merely
    // late.
    cb.clock.Advance(100);
    EXPECT_EQ(c.finishes ? 0x21u : 0x01u, Read(cb.board, 64));
    EXPECT_EQ(c.finishes ? 0xFFFFFFFFu : 0x0F0F0F0Fu, Read(cb.board, 67));
    // A training that the rule keeps from finishing still counts as started.
    EXPECT_EQ(1, chip->trainings());
  }
}

TEST(GsenseChipTraining, TheBsiRuleFollowsTheSensorWritesAsTheProductRetrains) {
  ClockedBoard cb;
  GsenseChip::Options o;
  o.train_needs_reg1_bit3 = true;
  o.train_done_ms = 2;
  // The low digit 2 has bit 3 clear. The masked write of 0x08 turns 0x3B32 into 0x3B3A and leaves
  // the other bits alone, as checked further down.
  o.registers = {{1, 0x3B32}};  // bit 3 clear, as after power-up
  auto chip = fakehw::InstallGsenseChip(cb.board, kUnit, o);
  Board& board = cb.board;
  // Started with the bit clear: setting it afterwards does not rescue it.
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x10u));
  WriteSensor(board, 1, 0x08, 0x08, true);
  cb.clock.Advance(100);
  EXPECT_EQ(0u, Read(board, 64) & 0x20u);
  // Restarted with the bit set through a masked write: it finishes.
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x10u));
  // Just the configured delay is enough, counted from the restart and not from the first start.
  cb.clock.Advance(2);
  EXPECT_EQ(0x20u, Read(board, 64) & 0x20u);
  EXPECT_EQ(0x3B3Au, chip->Reg(1));
  // Cleared again: the next start never finishes.
  WriteSensor(board, 1, 0x08, 0x00, true);
  ASSERT_TRUE(board.WriteReg(kUnit, 64, 0x10u));
  cb.clock.Advance(100);
  EXPECT_EQ(0u, Read(board, 64) & 0x20u);
  EXPECT_EQ(3, chip->trainings());
  // The rule composes with the attempts that fail anyway.
  ClockedBoard cb2;
  // The options are reused, so the bit 3 rule and the 2 ms delay still apply. Register 1 now
  // starts with bit 3 set, which leaves the one failing attempt as the reason the first training
  // does not finish.
  o.train_fail_attempts = 1;
  o.registers = {{1, 0x0008}};
  auto chip2 = fakehw::InstallGsenseChip(cb2.board, kUnit, o);
  ASSERT_TRUE(cb2.board.WriteReg(kUnit, 64, 0x10u));
  cb2.clock.Advance(100);
  EXPECT_EQ(0u, Read(cb2.board, 64) & 0x20u);
  ASSERT_TRUE(cb2.board.WriteReg(kUnit, 64, 0x10u));
  cb2.clock.Advance(100);
  EXPECT_EQ(0x20u, Read(cb2.board, 64) & 0x20u);
}

// ---- timing generator: 78 and 71 ----

// One session as the product loads it: entries from the rows, two closing
// entries.
void LoadProgram(Board& board, uint32_t line_length,
                 const std::vector<std::pair<uint32_t, uint32_t>>& rows) {
  // The order matters: enter, see the acknowledge, set the line length, load the entries, leave
  // with 0. Words sent to 78 before the acknowledge are not executed. The acknowledge is checked
  // with a single read, so this helper does not suit a chip set to enter late.
  ASSERT_TRUE(board.WriteReg(kUnit, 78, 0x20000000u));
  ASSERT_EQ(kBit29, Read(board, 78) & kBit29);
  // The length travels less 4 and the chip adds it back: 534 is sent as 0x60000212. A length below
  // 4 would borrow from the command bits.
  ASSERT_TRUE(board.WriteReg(kUnit, 78, 0x60000000u + line_length - 4));
  uint32_t i = 0;
  for (const auto& [position, data] : rows) {
    // The data goes to 71 first, because the word on 78 is what stores the entry. Bit 31 is set on
    // the wire but is not part of the data the chip reports.
    ASSERT_TRUE(board.WriteReg(kUnit, 71, data + 0x80000000u));
    // The index sits above the low 12 bits and the position within them: index 2 at position 532
    // becomes 0xA0002214. A position of 4096 or more would spill into the index.
    ASSERT_TRUE(board.WriteReg(kUnit, 78, 0xA0000000u + i * 4096 + position));
    ++i;
  }
  // The closing entries carry on the index after the last row, with position 0 and data 0, so a
  // program holds two entries more than its rows.
  for (uint32_t k = i; k < i + 2; ++k) {
    ASSERT_TRUE(board.WriteReg(kUnit, 71, 0));
    ASSERT_TRUE(board.WriteReg(kUnit, 78, 0xA0000000u + k * 4096));
  }
  ASSERT_TRUE(board.WriteReg(kUnit, 78, 0));
}

TEST(GsenseChipTiming, ASessionStoresDecodedEntriesAndTheLineLength) {
  Board board;
  auto chip = fakehw::InstallGsenseChip(board, kUnit, {});
  EXPECT_EQ(0u, Read(board, 78));
  EXPECT_FALSE(chip->tg_programming());
  LoadProgram(board, 534, {{0, 0x40011}, {1, 0x40013}, {532, 0x80011}, {533, 0x180031}});
  EXPECT_EQ(534u, chip->tg_line_length());
  // Each entry is index, position and data, with the packing of both words undone; the last two
  // are the closing entries.
  EXPECT_EQ((std::vector<E>{{0, 0, 0x40011},
                            {1, 1, 0x40013},
                            {2, 532, 0x80011},
                            {3, 533, 0x180031},
                            {4, 0, 0},
                            {5, 0, 0}}),
            chip->tg_entries());
  EXPECT_EQ(1, chip->tg_sessions());
  EXPECT_FALSE(chip->tg_programming());
  EXPECT_EQ(0u, Read(board, 78) & kBit29);
}

TEST(GsenseChipTiming, BitTwentyNineShowsOnlyWhileProgramming) {
  Board board;
  auto chip = fakehw::InstallGsenseChip(board, kUnit, {});
  ASSERT_TRUE(board.WriteReg(kUnit, 78, 0x20000000u));
  EXPECT_TRUE(chip->tg_programming());
  EXPECT_EQ(kBit29, Read(board, 78));
  // A read of 78 shows the programming state and not the word last written: the length bits 0x7E
  // and bit 30 do not come back.
  ASSERT_TRUE(board.WriteReg(kUnit, 78, 0x60000000u + 126));  // also has bit 29
  EXPECT_EQ(kBit29, Read(board, 78));
  EXPECT_EQ(130u, chip->tg_line_length());
  ASSERT_TRUE(board.WriteReg(kUnit, 78, 0));
  EXPECT_EQ(0u, Read(board, 78));
}

TEST(GsenseChipTiming, ANewSessionReplacesTheProgram) {
  Board board;
  auto chip = fakehw::InstallGsenseChip(board, kUnit, {});
  LoadProgram(board, 534, {{0, 0x40011}, {533, 0x180031}});
  // The positions differ from the first program, so an entry left over from it, such as the one at
  // 533, would be seen in the comparison.
  LoadProgram(board, 131, {{0, 0x40000}, {128, 0x40002}, {129, 0x40000}});
  EXPECT_EQ(131u, chip->tg_line_length());
  EXPECT_EQ((std::vector<E>{{0, 0, 0x40000},
                            {1, 128, 0x40002},
                            {2, 129, 0x40000},
                            {3, 0, 0},
                            {4, 0, 0}}),
            chip->tg_entries());
  EXPECT_EQ(2, chip->tg_sessions());
  // An entered session with no entries leaves the program empty; the line
  // length stays the last one set.
  ASSERT_TRUE(board.WriteReg(kUnit, 78, 0x20000000u));
  // Entering alone clears the old entries and counts the session, before anything is loaded and
  // without the closing 0.
  EXPECT_TRUE(chip->tg_entries().empty());
  EXPECT_EQ(131u, chip->tg_line_length());
  EXPECT_EQ(3, chip->tg_sessions());
}

TEST(GsenseChipTiming, WordsOutsideProgrammingAreNotExecuted) {
  Board board;
  auto chip = fakehw::InstallGsenseChip(board, kUnit, {});
  ASSERT_TRUE(board.WriteReg(kUnit, 71, 0x80040011u));
  ASSERT_TRUE(board.WriteReg(kUnit, 78, 0xA0000000u + 7));
  // This word contains bit 29, as the enter word does, yet it neither opens a session nor sets the
  // length: bit 29 alone does not make an enter.
  ASSERT_TRUE(board.WriteReg(kUnit, 78, 0x60000000u + 530));
  EXPECT_TRUE(chip->tg_entries().empty());
  EXPECT_EQ(0u, chip->tg_line_length());
  EXPECT_EQ(0, chip->tg_sessions());
  // Words on 78 are logged even when they are not executed; the data word written to 71 is not in
  // this list.
  EXPECT_EQ((std::vector<uint32_t>{0xA0000007u, 0x60000212u}), chip->tg_words());
}

TEST(GsenseChipTiming, LateOrNeverAcknowledgedEnter) {
  {
    GsenseChip::Options o;
    o.tg_enter_reads = 3;
    Board board;
    auto chip = fakehw::InstallGsenseChip(board, kUnit, o);
    ASSERT_TRUE(board.WriteReg(kUnit, 78, 0x20000000u));
    // Before the acknowledge the generator does not take words.
    ASSERT_TRUE(board.WriteReg(kUnit, 78, 0x60000000u + 530));
    // These three reads are what brings the acknowledge nearer, and the fourth shows it.
    // tg_programming() can be asked in between without counting as a read.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0u, Read(board, 78) & kBit29) << i;
    EXPECT_FALSE(chip->tg_programming());
    EXPECT_EQ(kBit29, Read(board, 78));
    EXPECT_TRUE(chip->tg_programming());
    EXPECT_EQ(0u, chip->tg_line_length());
    // The length word has to be sent again after the acknowledge, since the early one was dropped
    // and not kept for later.
    ASSERT_TRUE(board.WriteReg(kUnit, 78, 0x60000000u + 530));
    EXPECT_EQ(534u, chip->tg_line_length());
    EXPECT_EQ(1, chip->tg_sessions());
  }
  {
    GsenseChip::Options o;
    o.tg_never_enters = true;
    Board board;
    auto chip = fakehw::InstallGsenseChip(board, kUnit, o);
    ASSERT_TRUE(board.WriteReg(kUnit, 78, 0x20000000u));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(0u, Read(board, 78) & kBit29);
    EXPECT_FALSE(chip->tg_programming());
    // A session counts once it is acknowledged, so a request that never is leaves the count at 0.
    EXPECT_EQ(0, chip->tg_sessions());
  }
}

// ---- the log ----

TEST(GsenseChipLog, ClearLogKeepsTheProgramAndTheCounts) {
  ClockedBoard cb;
  auto chip = fakehw::InstallGsenseChip(cb.board, kUnit, {});
  WriteSensor(cb.board, 2, 0xFFFF, 0x0538, true);
  // The value is not needed; the call only puts an entry into the read log for ClearLog to remove.
  ReadSensor(cb.board, 2);
  ASSERT_TRUE(cb.board.WriteReg(kUnit, 65, 0x8000000u));
  ASSERT_TRUE(cb.board.WriteReg(kUnit, 67, 0xFFFFFFFFu));
  ASSERT_TRUE(cb.board.WriteReg(kUnit, 64, 0x10u));
  LoadProgram(cb.board, 534, {{0, 0x40011}});
  chip->ClearLog();
  EXPECT_TRUE(chip->writes().empty());
  EXPECT_TRUE(chip->reads().empty());
  // The refresh count goes with the log, unlike the counts of trainings and timing sessions
  // checked at the end.
  EXPECT_EQ(0, chip->refreshes());
  EXPECT_TRUE(chip->command_words().empty());
  EXPECT_TRUE(chip->control_words().empty());
  EXPECT_TRUE(chip->patterns().empty());
  EXPECT_TRUE(chip->tg_words().empty());
  EXPECT_EQ(0x0538u, chip->Reg(2));
  // One row and the two closing entries: the loaded program is chip state like the registers, so
  // clearing the log leaves it in place.
  EXPECT_EQ(3u, chip->tg_entries().size());
  EXPECT_EQ(1, chip->tg_sessions());
  EXPECT_EQ(1, chip->trainings());
}

}  // namespace
}  // namespace test_gsense_chip_test
