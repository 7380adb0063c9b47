// The kit's GMAX sensor chip (64 command, 65 data, 66 link status, 81
// configuration word) on a bare board, and the kit's PCIe cameras of the GMAX
// models that carry it with the power stage, the clock manager, the stream
// status and the frame buffer, reached through the PCIe back end's own
// register slots.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/DAL/DAL_PCIe.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw_kit_tests/kit_dal.h"

namespace test_kit_pcie_gmax_test {
namespace {

using fakehw::Board;
using fakehw::GmaxChip;
using fakehw::VirtualClock;
using fakehw_kit_tests::CheckFamilyRows;
using fakehw_kit_tests::ExpectClockManagerAndStreamStatus;
using fakehw_kit_tests::KitDalCamera;
using fakehw_kit_tests::PollUntilClear;
using W = GmaxChip::RegWrite;
using Config = GmaxChip::Config;

constexpr uint32_t kUnit = 4;  // the camera logic, as the sensor layer names it

// A GMAX chip on unit 0 of a board of its own, driven as the sensor layer
// drives it.
class ChipBoard {
 public:
  explicit ChipBoard(const GmaxChip::Options& options = {})
      : chip_(fakehw::InstallGmaxChip(board_, 0, options)) {}

  Board& board() { return board_; }
  GmaxChip& chip() { return *chip_; }
  bool Write(uint32_t reg, uint32_t value) { return board_.WriteReg(0, reg, value); }
  uint32_t Read(uint32_t reg) {
    uint32_t value = 0;
    EXPECT_TRUE(board_.Read(0, reg, &value)) << "register " << reg;
    return value;
  }
  // Reads of 64 until it reads 0 (50 at the most); answers those that did not.
  int WaitIdle() {
    int busy = 0;
    while (busy < 50 && Read(GmaxChip::kCommand) != 0) ++busy;
    return busy;
  }
  // A sensor register write: the data word, then the command word.
  void SensorWrite(uint32_t address, uint32_t value, uint32_t bits = 8) {
    ASSERT_TRUE(Write(GmaxChip::kData, GmaxChip::DataWord(value)));
    ASSERT_TRUE(Write(GmaxChip::kCommand, GmaxChip::WriteWord(address, bits)));
    WaitIdle();
  }
  // A sensor register read: 65 cleared, the command word, the wait; answers
  // 65.
  uint32_t SensorRead(uint32_t address, uint32_t bits = 8) {
    EXPECT_TRUE(Write(GmaxChip::kData, 0));
    EXPECT_TRUE(Write(GmaxChip::kCommand, GmaxChip::ReadWord(address, bits)));
    WaitIdle();
    return Read(GmaxChip::kData);
  }
  // The same in the chip's dialect (GMAX: 8 bits).
  void DialectWrite(GmaxChip::Dialect d, uint32_t r, uint32_t value) {
    ASSERT_TRUE(Write(GmaxChip::kData, GmaxChip::DataWordOf(d, value)));
    ASSERT_TRUE(Write(GmaxChip::kCommand, GmaxChip::WriteWordOf(d, r)));
    WaitIdle();
  }
  uint32_t DialectRead(GmaxChip::Dialect d, uint32_t r) {
    EXPECT_TRUE(Write(GmaxChip::kData, 0));
    EXPECT_TRUE(Write(GmaxChip::kCommand, GmaxChip::ReadWordOf(d, r)));
    WaitIdle();
    return Read(GmaxChip::kData);
  }
  void Configure(const Config& c) { ASSERT_TRUE(Write(GmaxChip::kConfigWord, c.Word())); }

  // What 66 shows after the training step and after the alignment frame.
  struct Attempt {
    uint32_t trained;
    uint32_t aligned;
  };
  // One start-up attempt in the order the sensor layer makes it: reset,
  // enable, start, train (66 read once), trained, the alignment frame and 66
  // read again. base holds the fields that stay the same in every word.
  Attempt StartAttempt(Config base, bool with_start = true) {
    Config c = base;
    c.enable = 0;
    Configure(c);
    c.enable = 1;
    Configure(c);
    return TrainAttempt(base, with_start);
  }
  // The same without the reset: start, train and the alignment frame.
  Attempt TrainAttempt(Config base, bool with_start = true) {
    Attempt a{};
    Config c = base;
    c.enable = 1;
    if (with_start) {
      c.start = 1;
      Configure(c);
      c.start = 0;
    }
    c.train = 1;
    Configure(c);
    a.trained = Read(GmaxChip::kStatus);
    c.train = 0;
    c.trained = 1;
    Configure(c);
    c.trained = 0;
    c.align = 1;
    Configure(c);
    c.align = 0;
    Configure(c);
    a.aligned = Read(GmaxChip::kStatus);
    return a;
  }

 private:
  Board board_;
  std::shared_ptr<GmaxChip> chip_;
};

// The fields the start-up keeps in every word: 10 bits, 24 channels, bit 14.
Config Base() {
  Config c;
  c.bit_depth_code = 1;
  c.channel_mode = 1;
  c.bit14 = 1;
  return c;
}

// ---- the access interface ----

TEST(GmaxChip, CommandAndDataWordsOfTheInterface) {
  EXPECT_EQ(0x330010u, GmaxChip::WriteWord(0x10, 16));
  EXPECT_EQ(0x2300A0u, GmaxChip::WriteWord(160));
  EXPECT_EQ(0x3400A0u, GmaxChip::ReadWord(160, 16));
  EXPECT_EQ(0x2400DFu, GmaxChip::ReadWord(223));
  EXPECT_EQ(0x34120000u, GmaxChip::DataWord(0x1234));
  // The configuration word's fields at their places.
  Config c;
  c.enable = c.trained = c.run = 1;
  c.bit_depth_code = 2;
  c.align = 1;
  c.channel_mode = 2;
  c.bit13 = c.bit14 = c.reverse_y = 1;
  EXPECT_EQ(0xE9A9u, c.Word());
  EXPECT_EQ(c, Config::Of(0xE9A9u));
}

TEST(GmaxChip, AnAccessMovesOneOrTwoRegisters) {
  struct Case {
    uint32_t bits;
    uint32_t address;
    uint32_t value;
    uint8_t low, high;     // the register and the next one afterwards
    uint32_t logged;       // the value the write log holds
    uint32_t read_answer;  // what 65 shows for a read of the same width
  };
  const Case cases[] = {
      {8, 21, 0xA5, 0xA5, 0x77, 0xA5, 0xA5},
      // An 8-bit write takes the low byte alone.
      {8, 21, 0x1FF, 0xFF, 0x77, 0xFF, 0xFF},
      {16, 160, 0x1234, 0x34, 0x12, 0x1234, 0x3412},
      {16, 254, 0x03FC, 0xFC, 0x03, 0x03FC, 0xFC03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    SCOPED_TRACE(c.bits);
    GmaxChip::Options o;
    o.registers = {{c.address + 1, 0x77}};
    ChipBoard b(o);
    b.SensorWrite(c.address, c.value, c.bits);
    EXPECT_EQ(c.low, b.chip().Reg(c.address));
    EXPECT_EQ(c.high, b.chip().Reg(c.address + 1));
    EXPECT_EQ((std::vector<W>{{c.address, c.logged, c.bits}}), b.chip().writes());
    EXPECT_EQ(c.read_answer, b.SensorRead(c.address, c.bits));
    EXPECT_EQ((std::vector<uint32_t>{c.address}), b.chip().reads());
    EXPECT_TRUE(b.chip().ignored_words().empty());
  }
  // What a 16-bit access moves, as one value.
  ChipBoard b;
  b.SensorWrite(160, 1020, 16);
  EXPECT_EQ(1020u, b.chip().Wide(160));
}

TEST(GmaxChip, WordsOfNoCommandAreNotExecuted) {
  const uint32_t words[] = {
      GmaxChip::WriteWord(5, 12),   // another width
      GmaxChip::WriteWord(5, 32),
      GmaxChip::WriteWord(256),     // beyond the registers
      GmaxChip::ReadWord(256),
      GmaxChip::WriteWord(255, 16),  // its second register beyond them
      0x5u,                         // no command form
      0x120005u,
  };
  for (uint32_t word : words) {
    SCOPED_TRACE(word);
    ChipBoard b;
    ASSERT_TRUE(b.Write(GmaxChip::kData, 0xAB000000u));
    ASSERT_TRUE(b.Write(GmaxChip::kCommand, word));
    EXPECT_EQ(0, b.WaitIdle());
    EXPECT_TRUE(b.chip().writes().empty());
    EXPECT_TRUE(b.chip().reads().empty());
    EXPECT_EQ((std::vector<uint32_t>{word}), b.chip().ignored_words());
    EXPECT_EQ(0xAB000000u, b.Read(GmaxChip::kData));
    EXPECT_EQ(0u, b.chip().Reg(5));
    EXPECT_EQ(0u, b.chip().Reg(255));
  }
}

TEST(GmaxChip, AChosenReadAnswerShowsForEveryRead) {
  GmaxChip::Options o;
  o.read_answer = 0x00003412u;
  o.registers = {{7, 0x55}};
  ChipBoard b(o);
  EXPECT_EQ(0x3412u, b.SensorRead(7, 16));
  EXPECT_EQ(0x3412u, b.SensorRead(7, 8));
  b.SensorWrite(7, 0x66);
  EXPECT_EQ(0x66u, b.chip().Reg(7));  // writes still reach the register
}

// ---- busy ----

TEST(GmaxChip, EachCommandKeepsTheInterfaceBusyForItsReads) {
  GmaxChip::Options o;
  o.busy_reads = 3;
  o.registers = {{40, 0x9C}};
  ChipBoard b(o);
  EXPECT_EQ(0u, b.Read(GmaxChip::kCommand));  // idle before any command

  // A write: 64 shows the command three times, then 0; a command sent in
  // between is not executed.
  ASSERT_TRUE(b.Write(GmaxChip::kData, GmaxChip::DataWord(0x11)));
  ASSERT_TRUE(b.Write(GmaxChip::kCommand, GmaxChip::WriteWord(41)));
  EXPECT_EQ(GmaxChip::WriteWord(41), b.Read(GmaxChip::kCommand));
  ASSERT_TRUE(b.Write(GmaxChip::kCommand, GmaxChip::WriteWord(42)));
  EXPECT_EQ(2, b.WaitIdle());
  EXPECT_EQ((std::vector<W>{{41, 0x11}}), b.chip().writes());
  EXPECT_EQ((std::vector<uint32_t>{GmaxChip::WriteWord(42)}), b.chip().ignored_words());

  // A read: 65 keeps the word written to it until 64 has read 0.
  ASSERT_TRUE(b.Write(GmaxChip::kData, 0));
  ASSERT_TRUE(b.Write(GmaxChip::kCommand, GmaxChip::ReadWord(40)));
  EXPECT_EQ(0u, b.Read(GmaxChip::kData));
  EXPECT_EQ(3, b.WaitIdle());
  EXPECT_EQ(0x9Cu, b.Read(GmaxChip::kData));

  // The busy reads of the commands from now on.
  b.chip().SetBusyReads(1);
  ASSERT_TRUE(b.Write(GmaxChip::kCommand, GmaxChip::ReadWord(40)));
  EXPECT_EQ(1, b.WaitIdle());
}

TEST(GmaxChip, BusyMillisecondsRunOnTheBoardClock) {
  VirtualClock clock;
  GmaxChip::Options o;
  o.busy_ms = 5000;
  o.registers = {{9, 0x42}};
  ChipBoard b(o);
  b.board().AttachClock(&clock);
  ASSERT_TRUE(b.Write(GmaxChip::kData, 0));
  ASSERT_TRUE(b.Write(GmaxChip::kCommand, GmaxChip::ReadWord(9)));
  clock.Advance(4999);
  EXPECT_EQ(GmaxChip::ReadWord(9), b.Read(GmaxChip::kCommand));
  EXPECT_EQ(0u, b.Read(GmaxChip::kData));
  clock.Advance(1);
  EXPECT_EQ(0u, b.Read(GmaxChip::kCommand));
  EXPECT_EQ(0x42u, b.Read(GmaxChip::kData));
  b.board().DetachClock();
}

TEST(GmaxChip, AStuckInterfaceNeverReadsIdleUntilFreed) {
  GmaxChip::Options o;
  o.stuck_busy = true;
  ChipBoard b(o);
  EXPECT_EQ(GmaxChip::kReadBase, b.Read(GmaxChip::kCommand));
  b.SensorWrite(3, 0x21);
  EXPECT_EQ(0x21u, b.chip().Reg(3));  // the command ran all the same
  EXPECT_EQ(GmaxChip::WriteWord(3), b.Read(GmaxChip::kCommand));
  b.chip().SetStuckBusy(false);
  EXPECT_EQ(0u, b.Read(GmaxChip::kCommand));
}

// ---- failures ----

TEST(GmaxChip, InjectedFailuresRefuseTheCommandsOfTheirRegister) {
  struct Case {
    bool read;
    uint32_t bits;
  };
  for (const Case& c : {Case{false, 8}, Case{false, 16}, Case{true, 8}, Case{true, 16}}) {
    SCOPED_TRACE(c.read ? "read" : "write");
    SCOPED_TRACE(c.bits);
    ChipBoard b;
    if (c.read) {
      b.chip().FailNextSensorRead(160, 2);
    } else {
      b.chip().FailNextSensorWrite(160, 2);
    }
    const auto word = [&c](uint32_t address) {
      return c.read ? GmaxChip::ReadWord(address, c.bits) : GmaxChip::WriteWord(address, c.bits);
    };
    const auto other = [&c](uint32_t address) {
      return c.read ? GmaxChip::WriteWord(address, c.bits) : GmaxChip::ReadWord(address, c.bits);
    };
    ASSERT_TRUE(b.Write(GmaxChip::kData, GmaxChip::DataWord(0x5A)));
    EXPECT_FALSE(b.Write(GmaxChip::kCommand, word(160)));
    EXPECT_TRUE(b.Write(GmaxChip::kCommand, word(162)));    // another register
    EXPECT_TRUE(b.Write(GmaxChip::kCommand, other(160)));   // the other direction
    EXPECT_FALSE(b.Write(GmaxChip::kCommand, word(160)));
    EXPECT_TRUE(b.Write(GmaxChip::kCommand, word(160)));    // used up
    EXPECT_EQ((std::vector<uint32_t>{word(162), other(160), word(160)}),
              b.chip().command_words());
  }
}

// ---- the link: training and word alignment ----

TEST(GmaxChip, TrainingLocksFromItsAttemptOn) {
  struct Case {
    int lock_on_attempt;
    int first_locked;  // 0: none of the five
  };
  for (const Case& c : {Case{1, 1}, Case{5, 5}, Case{0, 0}}) {
    SCOPED_TRACE(c.lock_on_attempt);
    GmaxChip::Options o;
    o.lock_on_attempt = c.lock_on_attempt;
    ChipBoard b(o);
    for (int attempt = 1; attempt <= 5; ++attempt) {
      SCOPED_TRACE(attempt);
      const ChipBoard::Attempt a = b.StartAttempt(Base());
      const bool locked = c.first_locked != 0 && attempt >= c.first_locked;
      // Done in every run; every channel locked (bits 0-2) only from then on.
      EXPECT_EQ(locked ? GmaxChip::kLocked : 0x3u, a.trained);
      EXPECT_EQ(locked ? GmaxChip::kLocked | GmaxChip::kWordAligned : 0x3u, a.aligned);
    }
    EXPECT_EQ(5, b.chip().trainings());
  }
}

TEST(GmaxChip, ARunLocksOnlyAfterAStartAndInTheChannelModeHeld) {
  struct Case {
    const char* name;
    bool with_start;
    bool mode_register;
    uint8_t register_17;
    bool locked;
  };
  const Case cases[] = {
      {"started", true, false, 0, true},
      {"never started", false, false, 0, false},
      {"register 17 holds the word's mode", true, true, 1, true},
      {"register 17 holds another mode", true, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GmaxChip::Options o;
    if (c.mode_register) o.channel_mode_register = 17;
    o.registers = {{17, c.register_17}};
    ChipBoard b(o);
    const ChipBoard::Attempt a = b.StartAttempt(Base(), c.with_start);  // channel mode 1
    EXPECT_EQ(c.locked ? GmaxChip::kLocked : 0x3u, a.trained);
    EXPECT_EQ(c.locked, (a.aligned & GmaxChip::kWordAligned) != 0);
  }
}

TEST(GmaxChip, TheTrainingResultWaitsItsReadsAndTheUnlockedStatusIsChosen) {
  GmaxChip::Options o;
  o.train_busy_reads = 2;
  o.lock_on_attempt = 2;
  o.unlocked_status = 0x1;
  ChipBoard b(o);
  EXPECT_EQ(0u, b.Read(GmaxChip::kStatus));  // no run yet
  Config c = Base();
  c.enable = 1;
  b.Configure(c);
  c.start = 1;
  b.Configure(c);
  c.start = 0;
  c.train = 1;
  b.Configure(c);
  // The first run: not finished for two reads, then finished unlocked.
  EXPECT_EQ(0u, b.Read(GmaxChip::kStatus));
  EXPECT_EQ(0u, b.Read(GmaxChip::kStatus));
  EXPECT_EQ(0x1u, b.Read(GmaxChip::kStatus));
  // A train word repeated is the same run; one after a word without train
  // is the next.
  b.Configure(c);
  EXPECT_EQ(1, b.chip().trainings());
  c.train = 0;
  b.Configure(c);
  c.train = 1;
  b.Configure(c);
  EXPECT_EQ(2, b.chip().trainings());
  EXPECT_EQ(0u, b.Read(GmaxChip::kStatus));
  EXPECT_EQ(0u, b.Read(GmaxChip::kStatus));
  EXPECT_EQ(GmaxChip::kLocked, b.Read(GmaxChip::kStatus));
}

TEST(GmaxChip, WordAlignmentFollowsTheAlignFrame) {
  struct Case {
    const char* name;
    int align_on_attempt;
    uint32_t align_lines;
    uint32_t lines;                // FPGA 70 while the frame runs
    std::vector<bool> aligned;     // per attempt
  };
  const Case cases[] = {
      {"first frame", 1, 0, 0, {true, true}},
      {"third frame", 3, 0, 0, {false, false, true}},
      {"never", 0, 0, 0, {false, false, false}},
      {"frame of 10 lines", 1, 24, 24, {true}},
      {"frame of the whole height", 1, 24, 2062, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GmaxChip::Options o;
    o.align_on_attempt = c.align_on_attempt;
    o.align_lines = c.align_lines;
    ChipBoard b(o);
    b.board().Set(0, GmaxChip::kLines, c.lines);
    for (size_t i = 0; i < c.aligned.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const ChipBoard::Attempt a = b.StartAttempt(Base());
      EXPECT_EQ(GmaxChip::kLocked, a.trained);  // bit 3 clear before the frame
      EXPECT_EQ(c.aligned[i] ? GmaxChip::kLocked | GmaxChip::kWordAligned : GmaxChip::kLocked,
                a.aligned);
    }
    EXPECT_EQ(static_cast<int>(c.aligned.size()), b.chip().align_frames());
  }
}

TEST(GmaxChip, AnAlignFrameAfterAnUnlockedRunAlignsNothing) {
  GmaxChip::Options o;
  o.lock_on_attempt = 0;
  ChipBoard b(o);
  const ChipBoard::Attempt a = b.StartAttempt(Base());
  EXPECT_EQ(0x3u, a.aligned);
  EXPECT_EQ(0, b.chip().align_frames());
}

TEST(GmaxChip, AResetWordClearsTheLinkAndTheRegistersAndRefusesAccess) {
  GmaxChip::Options o;
  o.registers = {{223, 106}};
  ChipBoard b(o);
  // Found running: accesses run before any configuration word.
  EXPECT_FALSE(b.chip().in_reset());
  b.SensorWrite(223, 0x26);
  EXPECT_EQ(0x26u, b.chip().Reg(223));
  ASSERT_EQ(GmaxChip::kLocked | GmaxChip::kWordAligned, b.StartAttempt(Base()).aligned);
  Config c = Base();
  c.enable = c.trained = c.run = 1;
  b.Configure(c);
  EXPECT_TRUE(b.chip().running());

  // The all-zero word: reset, link status gone, registers at power-up.
  b.SensorWrite(223, 0x26);
  b.Configure(Config{});
  EXPECT_TRUE(b.chip().in_reset());
  EXPECT_FALSE(b.chip().running());
  EXPECT_EQ(0u, b.Read(GmaxChip::kStatus));
  EXPECT_EQ(106u, b.chip().Reg(223));
  // In reset the sensor answers no access.
  b.chip().ClearLog();
  b.SensorWrite(223, 0x26);
  EXPECT_EQ(106u, b.chip().Reg(223));
  EXPECT_EQ((std::vector<uint32_t>{GmaxChip::WriteWord(223)}), b.chip().ignored_words());
  // Enabled again, it does.
  c = Base();
  c.enable = 1;
  b.Configure(c);
  b.SensorWrite(223, 0x26);
  EXPECT_EQ((std::vector<W>{{223, 0x26}}), b.chip().writes());
  // ClearLog took the reset word with the rest.
  EXPECT_EQ((std::vector<uint32_t>{c.Word()}), b.chip().config_words());
}

// ---- the GCINE4349 and GSPRINT45xx dialects ----

using Dialect = GmaxChip::Dialect;

TEST(GmaxChip, TheSixteenBitDialectsMoveWholeRegisters) {
  struct Case {
    const char* name;
    Dialect dialect;
    uint32_t r;
    uint32_t value;
    uint32_t command;  // the write command word
    uint32_t data;     // the word of 65 that carries the value
    uint32_t read;     // the read command word
    uint32_t bits;     // the width the write log names
  };
  const Case cases[] = {
      {"GCINE 0x34 (the product's 0x134 masked)", Dialect::kGcine, 0x34, 0x1234, 0x417F34,
       0x12340000, 0x400034, 23},
      {"GCINE 91", Dialect::kGcine, 91, 0xFFFF, 0x417F5B, 0xFFFF0000, 0x40005B, 23},
      {"GCINE 255", Dialect::kGcine, 255, 0x00A5, 0x417FFF, 0x00A50000, 0x4000FF, 23},
      {"GSPRINT 20", Dialect::kGsprint, 20, 0x1234, 0x310014, 0x12340000, 0x300014, 15},
      {"GSPRINT 127", Dialect::kGsprint, 127, 0xBEEF, 0x31007F, 0xBEEF0000, 0x30007F, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.command, GmaxChip::WriteWordOf(c.dialect, c.r));
    EXPECT_EQ(c.read, GmaxChip::ReadWordOf(c.dialect, c.r));
    EXPECT_EQ(c.data, GmaxChip::DataWordOf(c.dialect, c.value));
    GmaxChip::Options o;
    o.dialect = c.dialect;
    o.registers = {{c.r - 1, 0x7777}};
    ChipBoard b(o);
    ASSERT_TRUE(b.Write(GmaxChip::kData, c.data));
    ASSERT_TRUE(b.Write(GmaxChip::kCommand, c.command));
    EXPECT_EQ(c.value, b.chip().Reg(c.r));
    EXPECT_EQ(0x7777u, b.chip().Reg(c.r - 1));  // the neighbour untouched
    EXPECT_EQ((std::vector<W>{{c.r, c.value, c.bits}}), b.chip().writes());
    // 65 shows the register in its low 16 bits, in order.
    EXPECT_EQ(c.value, b.DialectRead(c.dialect, c.r));
    EXPECT_EQ(0x7777u, b.DialectRead(c.dialect, c.r - 1));
    EXPECT_EQ((std::vector<uint32_t>{c.r, c.r - 1}), b.chip().reads());
    EXPECT_TRUE(b.chip().ignored_words().empty());
  }
}

TEST(GmaxChip, EachDialectRefusesTheWordsOfTheOthers) {
  struct Case {
    Dialect dialect;
    uint32_t word;
  };
  const Case cases[] = {
      {Dialect::kGcine, GmaxChip::WriteWord(0x34)},         // GMAX 8 bits
      {Dialect::kGcine, GmaxChip::WriteWord(0x34, 16)},
      {Dialect::kGcine, GmaxChip::kGcineWrite - 0x100 + 0x34},  // no 0x7F00 mark
      {Dialect::kGcine, GmaxChip::kGsprintWrite + 0x34},
      {Dialect::kGcine, GmaxChip::kGsprintRead + 0x34},
      {Dialect::kGsprint, GmaxChip::kGsprintWrite + 128},    // beyond the registers
      {Dialect::kGsprint, GmaxChip::kGsprintRead + 128},
      {Dialect::kGsprint, GmaxChip::kGcineWrite + 0x14},
      {Dialect::kGsprint, GmaxChip::kGcineRead + 0x14},
      {Dialect::kGsprint, GmaxChip::ReadWord(0x14, 16)},
      {Dialect::kGmax, GmaxChip::kGsprintWrite + 0x14},      // GMAX: width 15
      {Dialect::kGmax, GmaxChip::kGcineRead + 0x14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    GmaxChip::Options o;
    o.dialect = c.dialect;
    ChipBoard b(o);
    ASSERT_TRUE(b.Write(GmaxChip::kData, 0xAB120000u));
    ASSERT_TRUE(b.Write(GmaxChip::kCommand, c.word));
    EXPECT_EQ(0, b.WaitIdle());
    EXPECT_TRUE(b.chip().writes().empty());
    EXPECT_TRUE(b.chip().reads().empty());
    EXPECT_EQ((std::vector<uint32_t>{c.word}), b.chip().ignored_words());
    EXPECT_EQ(0xAB120000u, b.Read(GmaxChip::kData));
  }
}

TEST(GmaxChip, WritesAreLoggedWithTheirTimeOnTheBoardClock) {
  VirtualClock clock;
  GmaxChip::Options o;
  o.dialect = Dialect::kGcine;
  ChipBoard b(o);
  b.board().AttachClock(&clock);
  const uint32_t start = b.board().Now();
  b.DialectWrite(Dialect::kGcine, 27, 39728);
  clock.Advance(5);
  b.DialectWrite(Dialect::kGcine, 136, 96);
  b.DialectWrite(Dialect::kGcine, 27, 1);
  EXPECT_EQ((std::vector<uint32_t>{start, start + 5, start + 5}), b.chip().write_times());
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{27, 39728}, {136, 96}, {27, 1}}),
            b.chip().WrittenPairs());
  EXPECT_EQ((std::vector<uint32_t>{39728, 1}), b.chip().ValuesWrittenTo(27));
  b.chip().ClearLog();
  EXPECT_TRUE(b.chip().write_times().empty());
  b.board().DetachClock();
}

TEST(GmaxChip, TheBusyReadsOfTheNextCommandsAreChosenOneByOne) {
  GmaxChip::Options o;
  o.dialect = Dialect::kGsprint;
  o.busy_reads = 1;
  ChipBoard b(o);
  b.chip().SetBusyReadsOfNext({0, 4});
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(b.Write(GmaxChip::kCommand, GmaxChip::ReadWordOf(Dialect::kGsprint, 20)));
    busy.push_back(b.WaitIdle());
  }
  EXPECT_EQ((std::vector<int>{0, 4, 1}), busy);
  // An ignored command takes no entry.
  b.chip().SetBusyReadsOfNext({2});
  ASSERT_TRUE(b.Write(GmaxChip::kCommand, GmaxChip::kGsprintRead + 200));
  EXPECT_EQ(0, b.WaitIdle());
  ASSERT_TRUE(b.Write(GmaxChip::kCommand, GmaxChip::ReadWordOf(Dialect::kGsprint, 20)));
  EXPECT_EQ(2, b.WaitIdle());
}

TEST(GmaxChip, ThePllLockRegisterReadsTheLockWhateverIsWrittenToIt) {
  struct Case {
    bool lock_register;
    bool never_locks;
    uint32_t reads;  // after 0x55 was written to 91
  };
  for (const Case& c : {Case{true, false, 1}, Case{true, true, 0}, Case{false, false, 0x55}}) {
    SCOPED_TRACE(c.lock_register);
    SCOPED_TRACE(c.never_locks);
    GmaxChip::Options o;
    o.dialect = Dialect::kGcine;
    if (c.lock_register) o.pll_lock_register = fakehw::kGcinePllLockRegister;
    o.pll_never_locks = c.never_locks;
    ChipBoard b(o);
    b.DialectWrite(Dialect::kGcine, 91, 0x55);
    EXPECT_EQ(c.reads, b.DialectRead(Dialect::kGcine, 91));
    EXPECT_EQ((std::vector<uint32_t>{0x55}), b.chip().ValuesWrittenTo(91));
  }
}

// The GCINE4349's training words: bit-depth code 4, channel mode 1 at 32
// channels.
TEST(GmaxChip, TheGcineTrainingWordsAreTheFieldsOfTheConfigurationWord) {
  for (uint32_t channel_mode : {0u, 1u}) {
    SCOPED_TRACE(channel_mode);
    Config c;
    c.enable = 1;
    c.bit_depth_code = 4;
    c.channel_mode = channel_mode;
    const uint32_t extra = channel_mode * 0x400;
    Config start = c, train = c, trained = c, align = c, run = c;
    start.start = train.train = trained.trained = run.run = 1;
    align.align = 1;
    EXPECT_EQ(0x43u + extra, start.Word());
    EXPECT_EQ(0x45u + extra, train.Word());
    EXPECT_EQ(0x49u + extra, trained.Word());
    EXPECT_EQ(0x141u + extra, align.Word());
    EXPECT_EQ(0x41u + extra, c.Word());
    EXPECT_EQ(0xC1u + extra, run.Word());
  }
}

TEST(GmaxChip, TheRunningWordOfEachDialect) {
  struct Case {
    Dialect dialect;
    uint32_t word;
    bool running;
  };
  const Case cases[] = {
      {Dialect::kGmax, 0x4089, true},    // enable, trained, run
      {Dialect::kGmax, 0x4081, false},   // without trained
      {Dialect::kGcine, 0xC1, true},     // enable and run
      {Dialect::kGcine, 0x4C1, true},    // at 32 channels
      {Dialect::kGcine, 0x49, false},    // trained, not run
      {Dialect::kGsprint, 0x2081, true},
      {Dialect::kGsprint, 0x80, false},  // run without enable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    GmaxChip::Options o;
    o.dialect = c.dialect;
    ChipBoard b(o);
    ASSERT_TRUE(b.Write(GmaxChip::kConfigWord, c.word));
    EXPECT_EQ(c.running, b.chip().running());
  }
}

// The kit camera's default chip options of a model.
GmaxChip::Options KitChipOptions(uint32_t model_id) {
  fakehw::PcieModelData data;
  EXPECT_TRUE(fakehw::FindPcieModelData(model_id, &data, nullptr));
  return fakehw::PcieKitGmaxOptions(data);
}

// The GSPRINT logic and clock registers and the height register, written
// through the interface.
void SetGsprintRegisters(ChipBoard& b, uint32_t logic, uint32_t clock, uint32_t height_units) {
  b.DialectWrite(Dialect::kGsprint, fakehw::kGsprintLogicRegister, logic);
  b.DialectWrite(Dialect::kGsprint, fakehw::kGsprintClockRegister, clock);
  b.DialectWrite(Dialect::kGsprint, fakehw::kGsprintHeightRegister, height_units);
}

// A GSPRINT run locks only with the logic (1 = 1) and the clock (116 = 3)
// on when its train word comes.
TEST(GmaxChip, AGsprintRunLocksOnlyWithLogicAndClockOn) {
  struct Case {
    const char* name;
    uint32_t logic, clock;
    bool locked;
  };
  const Case cases[] = {
      {"both on", 1, 3, true},
      {"logic only", 1, 0, false},
      {"clock only", 0, 3, false},
      {"both off", 0, 0, false},
      {"clock at another value", 1, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChipBoard b(KitChipOptions(1432));
    SetGsprintRegisters(b, c.logic, c.clock, 1);
    const ChipBoard::Attempt a = b.TrainAttempt(Config{});
    EXPECT_EQ(c.locked ? GmaxChip::kLocked : 0x3u, a.trained);
    EXPECT_EQ(c.locked, (a.aligned & GmaxChip::kWordAligned) != 0);
  }
  // Switched off after a run: the next run does not lock.
  ChipBoard b(KitChipOptions(1432));
  SetGsprintRegisters(b, 1, 3, 1);
  EXPECT_EQ(GmaxChip::kLocked, b.TrainAttempt(Config{}).trained);
  SetGsprintRegisters(b, 0, 0, 1);
  EXPECT_EQ(0x3u, b.TrainAttempt(Config{}).trained);
  EXPECT_EQ(2, b.chip().trainings());
}

// The GSPRINT alignment frame: 32 rows (register 11 = 1) without binning,
// any height with it (configuration bit 13).
TEST(GmaxChip, AGsprintFrameAlignsAtItsHeightRegister) {
  struct Case {
    const char* name;
    uint32_t height_units;  // register 11 when the frame opens
    uint32_t bit13;
    bool aligned;
  };
  const Case cases[] = {
      {"32 rows", 1, 0, true},
      {"the whole height", 62, 0, false},
      {"binned, 64 rows", 4, 1, true},
      {"binned, the whole height", 62, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChipBoard b(KitChipOptions(1556));
    b.board().Set(0, GmaxChip::kLines, 1);  // FPGA 70 is not what counts
    SetGsprintRegisters(b, 1, 3, c.height_units);
    Config base;
    base.bit13 = c.bit13;
    const ChipBoard::Attempt a = b.TrainAttempt(base);
    EXPECT_EQ(GmaxChip::kLocked, a.trained);
    EXPECT_EQ(c.aligned, (a.aligned & GmaxChip::kWordAligned) != 0);
  }
}

// The GMAX3265's 16 region slots: 16-bit start and height pairs that tile
// registers 19..82 without touching each other or the gain register.
TEST(GmaxChip, TheGmax3265RegionSlotsHoldTheirOwnSixteenBitValues) {
  GmaxChip::Options o;
  o.registers = {{fakehw::kGmax3265Gain, 0x21}};
  ChipBoard b(o);
  for (uint32_t k = 0; k < fakehw::kGmax3265RegionSlots; ++k) {
    b.SensorWrite(fakehw::Gmax3265RegionStart(k), 0x100 + k, 16);
    b.SensorWrite(fakehw::Gmax3265RegionHeight(k), 0x200 + k, 16);
  }
  for (uint32_t k = 0; k < fakehw::kGmax3265RegionSlots; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(0x100 + k, b.chip().Wide(fakehw::Gmax3265RegionStart(k)));
    EXPECT_EQ(0x200 + k, b.chip().Wide(fakehw::Gmax3265RegionHeight(k)));
  }
  EXPECT_EQ(0u, b.chip().Reg(18));
  EXPECT_EQ(0u, b.chip().Reg(fakehw::Gmax3265RegionHeight(15) + 2));
  EXPECT_EQ(0x21u, b.chip().Reg(fakehw::kGmax3265Gain));
}

// ---- the kit's GMAX cameras ----

void ExpectGmaxCamera(bool member, const fakehw::PcieModelData& data) {
  EXPECT_EQ(member, fakehw::IsPcieGmaxModel(data));
  fakehw::PcieKitCamera camera(data);
  EXPECT_EQ(member, camera.gmax_chip() != nullptr);
  EXPECT_EQ(member, camera.frame_buffer() != nullptr);
  if (!member) return;
  EXPECT_FALSE(data.camera_cpu);
  EXPECT_EQ(nullptr, camera.cmv_chip());
  EXPECT_EQ(nullptr, camera.glt_chip());
  EXPECT_NE(nullptr, camera.power_dac());
  EXPECT_NE(nullptr, camera.clock_port());
  // The frame buffer of kind 2.
  uint32_t word = 0;
  ASSERT_TRUE(camera.camera().board.Read(0, 74, &word));
  EXPECT_EQ(2u, word >> 29);
  // The GMAX0505's sensor keeps its channel mode in register 17.
  const GmaxChip::Options o = fakehw::PcieKitGmaxOptions(data);
  EXPECT_EQ(data.sensor_type == 37, o.channel_mode_register.has_value());
  if (o.channel_mode_register) {
    EXPECT_EQ(fakehw::kGmax0505ChannelModeRegister, *o.channel_mode_register);
  }
}

TEST(KitPcieGmax, TheGmaxModelsCarryTheChipAndOthersDoNot) {
  // 194: CMV4000; 1344: GLT5009BSI; 200: GSENSE2020.
  CheckFamilyRows({{706, true}, {707, true}, {1366, true}, {194, false}, {1344, false}},
                  fakehw::IsPcieGmaxModel, 37, ExpectGmaxCamera);
  CheckFamilyRows({{858, true}, {859, true}, {1987, true}, {1988, true}, {200, false}},
                  fakehw::IsPcieGmaxModel, 38, ExpectGmaxCamera);
}

TEST(KitPcieGmax, TheCameraAsTheMatrixPresentsItHoldsTheChip) {
  std::unique_ptr<fakehw::KitCamera> kit = fakehw::PresentPcieCamera(706);
  ASSERT_NE(nullptr, kit);
  auto* camera = dynamic_cast<fakehw::PcieKitCamera*>(kit.get());
  ASSERT_NE(nullptr, camera);
  ASSERT_NE(nullptr, camera->gmax_chip());
  EXPECT_EQ(706u, camera->data().model_id);
  ExpectClockManagerAndStreamStatus(706);
}

// Writes a configuration word through the DAL.
void Configure(DAL_Context* ctx, const Config& c) {
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, 81, c.Word()));
}

uint32_t Status(DAL_Context* ctx) {
  uint32_t word = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kUnit, 66, &word));
  return word;
}

TEST(KitPcieGmax, TheChipOf706AnswersThroughTheCameraRegistersOfTheDal) {
  fakehw::PcieKitOptions options;
  fakehw::PcieModelData data;
  ASSERT_TRUE(fakehw::FindPcieModelData(706, &data, nullptr));
  options.gmax_chip = fakehw::PcieKitGmaxOptions(data);
  options.gmax_chip->busy_reads = 2;
  options.gmax_chip->lock_on_attempt = 2;
  KitDalCamera camera(706, options);
  ASSERT_TRUE(camera.ready());
  GmaxChip* chip = camera.kit().gmax_chip();
  ASSERT_NE(nullptr, chip);
  DAL_Context* ctx = camera.ctx();
  DAL_Handlers& h = ctx->handlers;

  // Register 160 at 16 bits, written and read back as the sensor layer does.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 65, 0x7C000000u));
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 64, 160 + 0x330000u));
  EXPECT_EQ(2, PollUntilClear(ctx, kUnit, 64, 0xFFFFFFFFu));
  EXPECT_EQ((std::vector<W>{{160, 124, 16}}), chip->writes());
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 65, 0));
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 64, 160 + 0x340000u));
  EXPECT_EQ(2, PollUntilClear(ctx, kUnit, 64, 0xFFFFFFFFu));
  uint32_t word = 0;
  ASSERT_EQ(GC_ERR_SUCCESS, h.GetReg(ctx, kUnit, 65, &word));
  EXPECT_EQ(0x7C00u, word);

  // Two start-up attempts at 48 channels, register 17 set to mode 0 in each:
  // the second locks and aligns; the running word follows.
  Config base;
  base.bit_depth_code = 1;
  base.bit14 = 1;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Config c = base;
    Configure(ctx, c);
    c.enable = 1;
    Configure(ctx, c);
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 65, 0));
    ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 64, GmaxChip::WriteWord(17)));
    PollUntilClear(ctx, kUnit, 64, 0xFFFFFFFFu);
    c.start = 1;
    Configure(ctx, c);
    c.start = 0;
    c.train = 1;
    Configure(ctx, c);
    const bool locked = attempt == 2;
    EXPECT_EQ(locked ? 0x7u : 0x3u, Status(ctx));
    c.train = 0;
    c.trained = 1;
    Configure(ctx, c);
    c.trained = 0;
    c.align = 1;
    Configure(ctx, c);
    c.align = 0;
    Configure(ctx, c);
    EXPECT_EQ(locked ? 0xFu : 0x3u, Status(ctx));
  }
  Config running = base;
  running.enable = running.trained = running.run = 1;
  Configure(ctx, running);
  EXPECT_TRUE(chip->running());
  EXPECT_EQ(2, chip->trainings());

  // The exposure word written to 66 stays in the board's log; 66 reads the
  // link.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 66, 23042));
  EXPECT_EQ((std::vector<uint32_t>{23042}), camera.kit().camera().board.WritesTo(0, 66));
  EXPECT_EQ(0xFu, Status(ctx));

  // The power stage's busy bit clears after a DAC write.
  ASSERT_EQ(GC_ERR_SUCCESS, h.SetReg(ctx, kUnit, 76, 0x40010005u));
  PollUntilClear(ctx, kUnit, 76, 1u);
  EXPECT_EQ((std::vector<uint32_t>{0x40010005u}), camera.kit().power_dac()->words());
}

TEST(KitPcieGmax, TheFirmwareWordAroundTheNarrowChannelModesReachesRegister11) {
  for (uint32_t firmware : {fakehw::kPcieFirmwareGmaxOnly48Channels,
                            fakehw::kPcieFirmwareGmaxAllChannelCounts}) {
    SCOPED_TRACE(firmware);
    fakehw::PcieKitOptions options;
    options.firmware_word = firmware;
    KitDalCamera camera(707, options);
    ASSERT_TRUE(camera.ready());
    uint32_t word = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, camera.ctx()->handlers.GetReg(camera.ctx(), kUnit, 11, &word));
    EXPECT_EQ(firmware, word);
  }
  EXPECT_EQ(0x2221u, fakehw::kPcieFirmwareGmaxOnly48Channels);
  EXPECT_GT(fakehw::kPcieFirmwareVersion, fakehw::kPcieFirmwareGmaxOnly48Channels);
}

TEST(KitPcieGmax, TheFrameBufferStartsWithTheSizeWordOfTheGmaxCameras) {
  constexpr uint32_t kStart = 1u | (32768000u << 1);
  for (bool never_ready : {false, true}) {
    SCOPED_TRACE(never_ready);
    fakehw::PcieKitOptions options;
    options.frame_buffer_never_ready = never_ready;
    KitDalCamera camera(1366, options);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    uint32_t word = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, 74, kStart));
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kUnit, 74, &word));
    EXPECT_EQ(0u, word & 3u);
    camera.clock().Advance(fakehw::CmvChip::kFrameBufferReadyMs);
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kUnit, 74, &word));
    EXPECT_EQ(never_ready ? 0u : 3u, word & 3u);
    EXPECT_EQ((std::vector<uint32_t>{kStart}), camera.kit().frame_buffer()->frame_buffer_words());
  }
}

// The base offset the flash's partition table gives the user-id partition.
std::string UserIdBase(fakehw::PcieKitCamera& camera) {
  const std::vector<uint8_t> bytes = camera.flash().Bytes(fakehw::kPcieTableAddress, 0x1000);
  const std::string table(bytes.begin(), bytes.end());
  const size_t name = table.find("<name>user_id</name>");
  if (name == std::string::npos) return "none";
  const size_t open = table.find("<base_offset>", name);
  const size_t close = table.find("</base_offset>", open);
  if (open == std::string::npos || close == std::string::npos) return "none";
  const size_t first = open + std::string("<base_offset>").size();
  return table.substr(first, close - first);
}

TEST(KitPcieGmax, TheUserIdPartitionLiesWhereTheOptionPutsIt) {
  auto usual = fakehw::PresentPcieKitCamera(706, {});
  ASSERT_NE(nullptr, usual);
  EXPECT_EQ("0x840000", UserIdBase(*usual));
  fakehw::PcieKitOptions options;
  options.user_id_base = 0;
  auto zero = fakehw::PresentPcieKitCamera(706, {}, options);
  ASSERT_NE(nullptr, zero);
  EXPECT_EQ("0x0", UserIdBase(*zero));
}

TEST(KitPcieGmax, ChosenChipOptionsReplaceTheModelDefaults) {
  fakehw::PcieKitOptions options;
  options.gmax_chip = GmaxChip::Options{};
  options.gmax_chip->stuck_busy = true;
  auto camera = fakehw::PresentPcieKitCamera(858, {}, options);
  ASSERT_NE(nullptr, camera);
  uint32_t word = 0;
  ASSERT_TRUE(camera->camera().board.Read(0, 64, &word));
  EXPECT_EQ(GmaxChip::kReadBase, word);
}

// ---- the kit's GCINE4349 and GSPRINT45xx cameras ----

void ExpectGmaxFamilyCamera(bool member, const fakehw::PcieModelData& data) {
  EXPECT_EQ(member, fakehw::IsPcieGmaxFamilyModel(data));
  EXPECT_FALSE(fakehw::IsPcieGmaxModel(data));
  fakehw::PcieKitCamera camera(data);
  EXPECT_EQ(member, camera.gmax_chip() != nullptr);
  if (!member) return;
  EXPECT_FALSE(data.camera_cpu);
  EXPECT_EQ(nullptr, camera.frame_buffer());
  EXPECT_EQ(nullptr, camera.cmv_chip());
  EXPECT_EQ(nullptr, camera.sensor_chip());
  EXPECT_NE(nullptr, camera.power_dac());
  EXPECT_NE(nullptr, camera.clock_port());
  const GmaxChip::Options o = fakehw::PcieKitGmaxOptions(data);
  EXPECT_EQ(fakehw::IsPcieGcineModel(data) ? Dialect::kGcine : Dialect::kGsprint, o.dialect);
  EXPECT_EQ(fakehw::IsPcieGcineModel(data), o.pll_lock_register.has_value());
  EXPECT_EQ(fakehw::IsPcieGsprintModel(data), !o.train_needs.empty());
}

TEST(KitPcieGmax, TheGcineAndGsprintModelsCarryTheChipInTheirDialect) {
  // 194: CMV4000; 200: GSENSE2020; 1344: GLT5009BSI.
  CheckFamilyRows({{1867, true}, {1868, true}, {194, false}}, fakehw::IsPcieGcineModel, 72,
                  ExpectGmaxFamilyCamera);
  CheckFamilyRows({{1432, true}, {1433, true}, {1873, true}, {1877, true}, {2007, true},
                   {2008, true}, {200, false}},
                  fakehw::IsPcieGsprintModel, 57, ExpectGmaxFamilyCamera);
  CheckFamilyRows({{1556, true}, {1557, true}, {1875, true}, {1876, true}, {1994, true},
                   {1995, true}, {2011, true}, {2012, true}, {1344, false}},
                  fakehw::IsPcieGsprintModel, 58, ExpectGmaxFamilyCamera);
  CheckFamilyRows({{1874, true}, {1878, true}, {2009, true}, {2010, true}},
                  fakehw::IsPcieGsprintModel, 73, ExpectGmaxFamilyCamera);
}

// A sensor access through the DAL's register slots: the data word, the
// command word, the wait.
void DalAccess(DAL_Context* ctx, uint32_t data, uint32_t command) {
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, 65, data));
  ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, 64, command));
  PollUntilClear(ctx, kUnit, 64, 0xFFFFFFFFu);
}

uint32_t DalSensorRead(DAL_Context* ctx, Dialect d, uint32_t r) {
  DalAccess(ctx, 0, GmaxChip::ReadWordOf(d, r));
  uint32_t word = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kUnit, 65, &word));
  return word;
}

// One training attempt of the GCINE4349 and GSPRINT45xx files through the
// DAL: start, train (66 read), trained, the frame with FPGA 70 (GCINE) set,
// 66 read again.
ChipBoard::Attempt DalTrainAttempt(DAL_Context* ctx, Config c, uint32_t frame_lines) {
  ChipBoard::Attempt a{};
  c.enable = 1;
  c.start = 1;
  Configure(ctx, c);
  c.start = 0;
  c.train = 1;
  Configure(ctx, c);
  a.trained = Status(ctx);
  c.train = 0;
  c.trained = 1;
  Configure(ctx, c);
  c.trained = 0;
  EXPECT_EQ(GC_ERR_SUCCESS, ctx->handlers.SetReg(ctx, kUnit, GmaxChip::kLines, frame_lines));
  c.align = 1;
  Configure(ctx, c);
  c.align = 0;
  Configure(ctx, c);
  a.aligned = Status(ctx);
  return a;
}

TEST(KitPcieGmax, TheChipOf1867AnswersTheGcineAddressingAndItsPll) {
  for (bool never_locks : {false, true}) {
    SCOPED_TRACE(never_locks);
    fakehw::PcieKitOptions options;
    options.gmax_chip = KitChipOptions(1867);
    options.gmax_chip->pll_never_locks = never_locks;
    options.gmax_chip->lock_on_attempt = 2;
    KitDalCamera camera(1867, options);
    ASSERT_TRUE(camera.ready());
    GmaxChip* chip = camera.kit().gmax_chip();
    ASSERT_NE(nullptr, chip);
    DAL_Context* ctx = camera.ctx();

    // The product's write of 0x1234 to register 0x134 (masked to 0x34).
    DalAccess(ctx, 0x12340000u, 0x417F34u);
    EXPECT_EQ((std::vector<W>{{0x34, 0x1234, 23}}), chip->writes());
    EXPECT_EQ(0x1234u, DalSensorRead(ctx, Dialect::kGcine, 0x34));
    EXPECT_EQ(never_locks ? 0u : 1u, DalSensorRead(ctx, Dialect::kGcine, 91));

    // Training at 32 channels: the second run locks; the frame aligns at
    // Height 32 (FPGA 70 = 31) only.
    Config c;
    c.bit_depth_code = 4;
    c.channel_mode = 1;
    ChipBoard::Attempt a = DalTrainAttempt(ctx, c, fakehw::kPcieGcineAlignLines);
    EXPECT_EQ(0x3u, a.trained);
    a = DalTrainAttempt(ctx, c, 2047);
    EXPECT_EQ(GmaxChip::kLocked, a.aligned);
    a = DalTrainAttempt(ctx, c, fakehw::kPcieGcineAlignLines);
    EXPECT_EQ(GmaxChip::kLocked | GmaxChip::kWordAligned, a.aligned);
    for (uint32_t word : chip->config_words()) EXPECT_EQ(0x400u, word & 0x400u) << word;
  }
}

TEST(KitPcieGmax, AGsprintCameraOfEachTypeTrainsOnlyWithLogicAndClockOn) {
  for (uint32_t model : {1432u, 1556u, 1874u}) {
    SCOPED_TRACE(model);
    KitDalCamera camera(model);
    ASSERT_TRUE(camera.ready());
    GmaxChip* chip = camera.kit().gmax_chip();
    ASSERT_NE(nullptr, chip);
    DAL_Context* ctx = camera.ctx();
    const auto write = [ctx](uint32_t r, uint32_t value) {
      DalAccess(ctx, GmaxChip::DataWordOf(Dialect::kGsprint, value),
                GmaxChip::WriteWordOf(Dialect::kGsprint, r));
    };
    // The product's write of 0x1234 to register 20.
    DalAccess(ctx, 0x12340000u, 0x310014u);
    EXPECT_EQ((std::vector<W>{{20, 0x1234, 15}}), chip->writes());
    EXPECT_EQ(0x1234u, DalSensorRead(ctx, Dialect::kGsprint, 20));

    write(fakehw::kGsprintHeightRegister, fakehw::kPcieGsprintAlignUnits);
    EXPECT_EQ(0x3u, DalTrainAttempt(ctx, Config{}, 0).aligned);
    write(fakehw::kGsprintLogicRegister, fakehw::kGsprintLogicOn);
    write(fakehw::kGsprintClockRegister, fakehw::kGsprintClockOn);
    EXPECT_EQ(GmaxChip::kLocked | GmaxChip::kWordAligned,
              DalTrainAttempt(ctx, Config{}, 0).aligned);
    EXPECT_EQ(2, chip->trainings());
  }
}

TEST(KitPcieGmax, TheFirmwareWordDecidesCapability8OfAGsprintCamera) {
  struct Case {
    std::optional<uint32_t> firmware;
    uint32_t capability_8;
  };
  const Case cases[] = {
      {std::nullopt, 1},
      {fakehw::kPcieFirmwareWithoutCapability8, 0},
      {fakehw::kPcieFirmwareWithoutCapability8 + 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firmware.value_or(0));
    fakehw::PcieKitOptions options;
    options.firmware_word = c.firmware;
    KitDalCamera camera(1875, options);
    ASSERT_TRUE(camera.ready());
    DAL_Context* ctx = camera.ctx();
    ASSERT_EQ(GC_ERR_SUCCESS, PCIe_BuildCameraCapabilities(ctx));
    EXPECT_EQ(c.capability_8, ctx->handlers.HasCapability(ctx, 8));
    uint32_t word = 0;
    ASSERT_EQ(GC_ERR_SUCCESS, ctx->handlers.GetReg(ctx, kUnit, 11, &word));
    EXPECT_EQ(c.firmware.value_or(fakehw::kPcieFirmwareVersion), word);
  }
}

}  // namespace
}  // namespace test_kit_pcie_gmax_test
