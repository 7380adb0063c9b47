// The state that the kit's board parts keep outside the board's registers
// (links, DACs, monitors, controllers, lens models, the camera CPU's window)
// in a board's snapshot: what the product sets through the registers shows
// under the part's own keys, a snapshot changes nothing, and parts that
// share a board keep apart.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_hw/ar2020cs_bank.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/burst_unit.h"
#include "tests/support/fake_hw/imx811_board.h"
#include "tests/support/fake_hw/imx927_board.h"
#include "tests/support/fake_hw/lens_channel_model.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/peltier_model.h"
#include "tests/support/fake_hw/qrl_main_monitor.h"
#include "tests/support/fake_hw/slvs_ec_link.h"
#include "tests/support/fake_hw/supply_dac.h"
#include "tests/support/fake_hw/supply_model.h"
#include "tests/support/fake_hw/zls_window.h"

namespace test_board_part_state_test {
namespace {

using fakehw::Board;
using fakehw::DeviceState;
using fakehw::StateDifferences;

// Every board access in these tests goes to this unit; it also shows in the board's own register
// keys, where register 76 of unit 4 is "u4:0x4C".
constexpr uint32_t kUnit = 4;

// ASSERT_TRUE returns from this helper only, so after a refused write the test is marked failed
// but its next steps still run.
void WriteReg(Board& board, uint32_t address, uint32_t value) {
  ASSERT_TRUE(board.WriteReg(kUnit, address, value)) << "register " << address;
}

// Uses EXPECT_TRUE because the fatal ASSERT macros need a function that returns void. The value
// starts at 0 so that it is defined even when the read is refused.
uint32_t ReadReg(Board& board, uint32_t address) {
  uint32_t value = 0;
  EXPECT_TRUE(board.Read(kUnit, address, &value)) << "register " << address;
  return value;
}

// A missing key counts as 0. An expected 0 therefore cannot tell an absent piece from a zero one;
// use HasPrefix where presence itself matters.
uint64_t Piece(const DeviceState& state, const std::string& key) {
  auto it = state.find(key);
  return it == state.end() ? 0 : it->second;
}

// Keys are ordered, so the first key not below the prefix is the only one to check: if it does not
// start with the prefix, no key does. A closing colon matters: "supplydac:" does not match
// "supplydac77:a0.ch1", while "qrlmon" matches "qrlmon79:reading" too.
bool HasPrefix(const DeviceState& state, const std::string& prefix) {
  auto it = state.lower_bound(prefix);
  return it != state.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// ---- one part, driven through its registers ----

// What an install gives back, kept for as long as the board is used: some
// parts leave the board's behaviours and their state with their owner.
using Held = std::shared_ptr<const void>;

// One row of the table test. The value must differ from what the key shows before the drive, so it
// cannot be 0 for a piece that is absent or zero on a fresh board. Install runs twice a row, on
// two boards, and must build a new part each time.
struct PartCase {
  const char* name;
  std::function<Held(Board&)> install;
  std::function<void(Board&)> drive;  // the product's accesses
  const char* key;
  uint64_t value;
};

// Operation word of the lens power controller: writes data to a port.
uint32_t ControllerWrite(uint8_t reg, uint8_t data) {
  // Data goes to bits 16-23 and the port to bits 8-15 over fixed control bits: port 1 with data
  // 0x5A gives 0x805A0170.
  return 0x80000070u | static_cast<uint32_t>(data) << 16 | static_cast<uint32_t>(reg) << 8;
}

// The camera CPU's window, finishing each operation at once.
Held InstallPromptZlsWindow(Board& board) {
  // The window cases only write and never poll between opening and committing, so an operation
  // must not stay busy over the following writes.
  fakehw::ZlsWindow::Options options;
  options.busy_reads = 0;
  return fakehw::InstallZlsWindow(board, kUnit, options);
}

// The table is built on the first call and lives to the end of the program, so the returned
// reference stays valid.
const std::vector<PartCase>& PartCases() {
  static const std::vector<PartCase> cases = {
      {"clock port register",
       [](Board& b) -> Held { return fakehw::InstallClockManagerPort(b, kUnit, {}); },
       [](Board& b) {
         WriteReg(b, 17, 1);  // start
         WriteReg(b, 16, 0x1234);
         // The data in 16 has to be there before this word starts the write. The register number
         // sits above the low two bits: 0x14 * 4 + 3 is 0x53, and the piece appears under 0x14.
         WriteReg(b, 17, 0x14 * 4 + 3);
       },
       "clkport:0x14", 0x1234},
      {"clock port done after a finish",
       [](Board& b) -> Held {
         // With no reads to wait for, the single read of 17 after the finish is enough for the
         // done piece to show 1.
         return fakehw::InstallClockManagerPort(b, kUnit, {.done_reads = 0});
       },
       [](Board& b) {
         WriteReg(b, 17, 1);
         WriteReg(b, 17, 0);  // finish
         ReadReg(b, 17);
       },
       "clkport:done", 1},
      {"power stage word",
       [](Board& b) -> Held { return fakehw::InstallPowerStageDac(b, kUnit, {}); },
       [](Board& b) { WriteReg(b, 76, 3u << 27 | 1u << 16 | 0x0100); },
       "pwrstage:word", 3u << 27 | 1u << 16 | 0x0100},
      {"power stage busy",
       [](Board& b) -> Held {
         // An operation that never finishes keeps the busy piece at 1 for both snapshots.
         return fakehw::InstallPowerStageDac(b, kUnit, {.never_done = true});
       },
       [](Board& b) { WriteReg(b, 76, 1u << 16); },
       "pwrstage:busy", 1},
      {"link locked",
       [](Board& b) -> Held { return fakehw::InstallSlvsEcLink(b, kUnit, {}); },
       [](Board& b) {
         WriteReg(b, 64, 0);
         WriteReg(b, 64, 2);
       },
       "slvs:locked", 1},
      {"link transceivers held in reset",
       [](Board& b) -> Held { return fakehw::InstallSlvsEcLink(b, kUnit, {}); },
       [](Board& b) { WriteReg(b, 80, fakehw::kSlvsEcReadyBit); },
       "slvs:reset_held", 1},
      {"supply DAC channel",
       [](Board& b) -> Held { return fakehw::InstallSupplyDac(b, kUnit, {}); },
       [](Board& b) { WriteReg(b, 75, 1u << 16 | 1u << 17 | fakehw::SupplyDacCode(1.3)); },
       "supplydac:a0.ch1", 266},  // floor(1.3 x 1024 / 5)
      {"supply monitor probe selects",
       [](Board& b) -> Held { return fakehw::InstallSupplyModel(b, kUnit, {}); },
       [](Board& b) {
         WriteReg(b, 86, 3u << 24);
         WriteReg(b, 86, 2u << 24);
       },
       "supply:probe_selects", 2},
      {"QRL main monitor reads",
       [](Board& b) -> Held { return fakehw::InstallQrlMainMonitor(b, kUnit, {}); },
       [](Board& b) { ReadReg(b, 78); },
       "qrlmon:reads", 1},
      {"power controller port",
       [](Board& b) -> Held { return fakehw::InstallLensPowerController(b, kUnit, {}); },
       [](Board& b) { WriteReg(b, 84, ControllerWrite(1, 0x5A)); },
       "pwrctl:port1", 0x5A},
      {"power controller answer latched for reads",
       [](Board& b) -> Held {
         // The write latches an answer for two reads. The drive makes none, so both are still left
         // in the snapshot.
         return fakehw::InstallLensPowerController(b, kUnit, {.busy_reads = 2});
       },
       [](Board& b) { WriteReg(b, 84, ControllerWrite(3, 0xF0)); },
       "pwrctl:busy_reads_left", 2},
      {"lens supply",
       [](Board& b) -> Held { return fakehw::InstallLensController(b, kUnit, {}); },
       [](Board& b) { WriteReg(b, 69, 0x100 | 0x200); },
       "lens:supply", 1},
      {"lens channel receive enable",
       [](Board& b) -> Held { return fakehw::InstallLensChannel(b, kUnit, {}); },
       [](Board& b) { WriteReg(b, 89, 1u << 31 | 9u << 8 | 1u << 16); },
       "lensch:receive", 1},
      {"lens channel frame under way",
       [](Board& b) -> Held { return fakehw::InstallLensChannel(b, kUnit, {}); },
       [](Board& b) {
         // The operation sits in bits 8 and up and its data from bit 16. The start byte and the
         // body byte count towards the frame, the pause between them does not, hence 2.
         WriteReg(b, 89, 1u << 31 | 1u << 8 | 30u << 16);  // start byte
         WriteReg(b, 89, 1u << 31 | 7u << 8);              // its pause
         WriteReg(b, 89, 1u << 31 | 2u << 8 | 132u << 16);  // a body byte
       },
       "lensch:frame_bytes", 2},
      {"burst unit word",
       [](Board& b) -> Held { return fakehw::InstallBurstUnit(b, kUnit); },
       [](Board& b) { WriteReg(b, 73, 1 | 5u << 1); },
       "burst:word", 1 | 5u << 1},
      {"burst unit busy for good",
       [](Board& b) -> Held {
         // Word 0 has bit 0 clear, so it ends a burst and starts the end busy time. The piece is 2
         // for a busy time that never clears.
         return fakehw::InstallBurstUnit(b, kUnit, {.end_busy_ms = fakehw::kBurstUnitNeverClears});
       },
       [](Board& b) { WriteReg(b, 73, 0); },
       "burst:end_busy", 2},
      {"camera CPU leader",
       InstallPromptZlsWindow,
       [](Board& b) {
         // The order is open, index, value, commit: 65 names leader word 2 and 66 gives its value,
         // so 5000 shows under "zls:leader2".
         WriteReg(b, 64, 1);  // open
         WriteReg(b, 65, 2);
         WriteReg(b, 66, 5000);
         WriteReg(b, 64, 2);  // commit
       },
       "zls:leader2", 5000},
      {"camera CPU cooling target",
       InstallPromptZlsWindow,
       [](Board& b) {
         WriteReg(b, 70, 1);
         // The target is in hundredths of a degree as a 32-bit two's complement word: -2000
         // becomes 0xFFFFF830. The piece holds that word without extending the sign to 64 bits.
         WriteReg(b, 71, static_cast<uint32_t>(-2000));  // -20.00 degrees
         WriteReg(b, 64, 32);
       },
       "zls:target", 0xFFFFF830u},
      {"Peltier drive",
       [](Board& b) -> Held { return fakehw::InstallPeltierModel(b, kUnit, {}); },
       [](Board& b) { WriteReg(b, 70, 1u << 17 | 1u << 16 | 1000); },
       "peltier:dac_code", 1000},
      {"IMX811 sensor start",
       [](Board& b) -> Held {
         // The parts come back by value; moving them into a shared_ptr lets the case hold them
         // like any single part.
         return std::make_shared<fakehw::Imx811BoardParts>(fakehw::InstallImx811BoardParts(
             b, kUnit, fakehw::Imx811Board::kX4G3,
             fakehw::Imx811DefaultBoardOptions(fakehw::Imx811Board::kX4G3)));
       },
       [](Board& b) { WriteReg(b, 64, fakehw::kImx811SensorUpBit); },
       "imx811start:up", 1},
  };
  return cases;
}

// The product's accesses show under the part's key, a second snapshot finds
// the same, and a board where they were not made differs in that piece.
TEST(BoardPartState, WhatTheProductSetsShowsUnderThePartsKey) {
  for (const PartCase& c : PartCases()) {
    SCOPED_TRACE(c.name);
    Board driven;
    // Held to the end of the iteration, because a part may take its behaviour and state away with
    // its owner. Declared after the board, it is released before it.
    const Held driven_part = c.install(driven);
    c.drive(driven);
    Board untouched;
    const Held untouched_part = c.install(untouched);

    const DeviceState first = driven.Snapshot();
    EXPECT_EQ(c.value, Piece(first, c.key));
    // Catches a snapshot that disturbs what it reports, such as one that uses up a pending busy
    // read.
    EXPECT_TRUE(StateDifferences(first, driven.Snapshot()).empty());

    const DeviceState before = untouched.Snapshot();
    // A value already present without the drive would make the check above prove nothing.
    EXPECT_NE(c.value, Piece(before, c.key));
    bool key_differs = false;
    for (const std::string& d : StateDifferences(before, first)) {
      // A difference starts with its key and a colon. Without that colon "imx811start:up" would
      // also accept a change of "imx811start:up_reads_left".
      key_differs = key_differs || d.rfind(std::string(c.key) + ":", 0) == 0;
    }
    EXPECT_TRUE(key_differs);
  }
}

// ---- parts that share a board ----

TEST(BoardPartState, PartsOnOtherRegistersKeepKeysOfTheirOwn) {
  Board board;
  fakehw::InstallPowerStageDac(board, kUnit, {});
  // The last argument moves the part from its usual register 76 to 75, and the register number
  // then joins the prefix: "pwrstage75:".
  fakehw::InstallPowerStageDac(board, kUnit, {}, 75);
  const std::vector<Held> held = {
      fakehw::InstallSupplyDac(board, kUnit, {}, 77),
      fakehw::InstallQrlMainMonitor(board, kUnit, {.word = 0x11}),
      fakehw::InstallQrlMainMonitor(board, kUnit, {.word = 0x22}, 79),
      fakehw::InstallQrlMainMonitor(board, kUnit, {.word = 0x33}, 86),
  };
  WriteReg(board, 76, 0x0100);
  WriteReg(board, 75, 0x0200);
  // The code is floor(2.5 x 1024 / 5) = 512, expected below under the prefix for register 77.
  WriteReg(board, 77, 1u << 16 | 1u << 17 | fakehw::SupplyDacCode(2.5));

  const DeviceState state = board.Snapshot();
  EXPECT_EQ(0x0100u, Piece(state, "pwrstage:word"));
  EXPECT_EQ(0x0200u, Piece(state, "pwrstage75:word"));
  EXPECT_EQ(512u, Piece(state, "supplydac77:a0.ch1"));
  EXPECT_FALSE(HasPrefix(state, "supplydac:"));
  EXPECT_EQ(0x11u, Piece(state, "qrlmon:reading"));
  EXPECT_EQ(0x22u, Piece(state, "qrlmon79:reading"));
  EXPECT_EQ(0x33u, Piece(state, "qrlmon86:reading"));
}

// A test that installs a part again over a camera's finds the new part's
// state, not the old one's, though both remain state sources.
TEST(BoardPartState, APartInstalledAgainOverridesTheOldOnesPieces) {
  Board board;
  // Never done, so the old part is still busy when the new one goes in and a leftover 1 would be
  // noticed.
  fakehw::InstallPowerStageDac(board, kUnit, {.never_done = true});
  fakehw::InstallSlvsEcLink(board, kUnit, {});
  WriteReg(board, 76, 1u << 16 | 0x55);
  WriteReg(board, 64, 2);
  ASSERT_EQ(1u, Piece(board.Snapshot(), "pwrstage:busy"));
  ASSERT_EQ(1u, Piece(board.Snapshot(), "slvs:locked"));

  fakehw::InstallPowerStageDac(board, kUnit, {});
  fakehw::InstallSlvsEcLink(board, kUnit, {});
  const DeviceState state = board.Snapshot();
  // Piece also gives 0 for a missing key; what these checks rule out is the old part's busy flag,
  // word, lock and start count showing through.
  EXPECT_EQ(0u, Piece(state, "pwrstage:busy"));
  EXPECT_EQ(0u, Piece(state, "pwrstage:word"));
  EXPECT_EQ(0u, Piece(state, "slvs:locked"));
  EXPECT_EQ(0u, Piece(state, "slvs:starts"));
  // The board's register keeps what was written.
  EXPECT_EQ(1u << 16 | 0x55, Piece(state, "u4:0x4C"));
}

// The lens power port on 69 has no install of its own: its ports show under
// the lens, apart from the power-sequence controller's on 84.
TEST(BoardPartState, TheLensPowerPortShowsUnderTheLensApartFromTheMainController) {
  Board board;
  auto main = fakehw::InstallLensPowerController(board, kUnit, {.busy_reads = 1});
  // Built directly instead of installed: ConnectLensPower puts it on 69 and ties it to the lens
  // and the main controller.
  auto port = std::make_shared<fakehw::LensPowerController>(
      fakehw::LensPowerController::Options{.busy_reads = 1});
  // With no start-up time the lens can show as up right after its supplies are on, without a clock
  // to advance.
  auto lens = fakehw::InstallLensChannel(board, kUnit, {.up_ms = 0});
  fakehw::ConnectLensPower(board, kUnit, lens, port, main);

  WriteReg(board, 69, ControllerWrite(1, 0x03));  // the lens's supplies on
  DeviceState state = board.Snapshot();
  EXPECT_EQ(0x03u, Piece(state, "lenspwr:port1"));
  EXPECT_EQ(0xFFu, Piece(state, "lenspwr:port0"));  // down: output 7 of 84 is off
  EXPECT_EQ(0u, Piece(state, "pwrctl:port1"));
  EXPECT_EQ(0u, Piece(state, "lensch:up"));

  // The lens looks at the main supply when its port's outputs change.
  WriteReg(board, 84, ControllerWrite(1, 0x80));
  // The same word as before, but now output 7 of the main controller (0x80) is on. This repeated
  // write makes the lens look again and come up.
  WriteReg(board, 69, ControllerWrite(1, 0x03));
  state = board.Snapshot();
  EXPECT_EQ(0x80u, Piece(state, "pwrctl:port1"));
  EXPECT_EQ(0x03u, Piece(state, "lenspwr:port1"));
  EXPECT_EQ(1u, Piece(state, "lensch:up"));
  // 0xFF with bit 2 cleared is 0xFB.
  EXPECT_EQ(0xFBu, Piece(state, "lenspwr:port0"));  // input bit 2 pulled low
}

// ---- sensor boards ----

struct BoardCase {
  // Prefixes that a freshly installed board must and must not show. "qrlmon" has no colon so that
  // it also rules out the monitors on 79 and 86.
  const char* name;
  std::function<Held(Board&)> install;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(BoardPartState, EverySensorBoardPartAddsItsState) {
  using fakehw::Imx811Board;
  using fakehw::Imx927Board;
  const auto imx811 = [](Imx811Board kind) {
    // The kind is captured by value because the returned function runs after the outer call has
    // ended.
    return [kind](Board& b) -> Held {
      return std::make_shared<fakehw::Imx811BoardParts>(
          fakehw::InstallImx811BoardParts(b, kUnit, kind, fakehw::Imx811DefaultBoardOptions(kind)));
    };
  };
  const std::vector<BoardCase> cases = {
      {"IMX811 X4G3",
       imx811(Imx811Board::kX4G3),
       {"imx811start:", "slvs:", "pwrctl:", "supplydac:", "pwrstage:", "supply:", "clkport:"},
       {"qrlmon"}},
      {"IMX811 QRL",
       imx811(Imx811Board::kQrl),
       {"imx811start:", "slvs:", "pwrctl:", "supplydac:", "pwrstage:", "qrlmon:", "qrlmon79:",
        "qrlmon86:", "clkport:"},
       {"supply:"}},
      {"IMX927",
       [](Board& b) -> Held {
         return std::make_shared<fakehw::Imx927BoardParts>(fakehw::InstallImx927BoardParts(
             b, kUnit, Imx927Board::kPcie, fakehw::Imx927DefaultBoardOptions(Imx927Board::kPcie)));
       },
       {"slvs:", "pwrctl:", "pwrstage:", "supply:", "clkport:"},
       {"imx811start:", "supplydac:", "qrlmon"}},
  };
  for (const BoardCase& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    const Held parts = c.install(board);
    // Nothing has been written yet, so a part must list its pieces from installation on, even
    // those that are 0.
    const DeviceState state = board.Snapshot();
    for (const std::string& prefix : c.present) EXPECT_TRUE(HasPrefix(state, prefix)) << prefix;
    for (const std::string& prefix : c.absent) EXPECT_FALSE(HasPrefix(state, prefix)) << prefix;
  }
}

TEST(BoardPartState, TheImx811SensorStartFollowsBit0OfRegister64) {
  Board board;
  fakehw::Imx811BoardOptions options = fakehw::Imx811DefaultBoardOptions(fakehw::Imx811Board::kQrl);
  // Two reads of 64 have to pass before the sensor counts as up, which makes the state in between
  // visible.
  options.start.up_after_reads = 2;
  const fakehw::Imx811BoardParts parts =
      fakehw::InstallImx811BoardParts(board, kUnit, fakehw::Imx811Board::kQrl, options);

  WriteReg(board, 64, fakehw::kImx811SensorUpBit);
  DeviceState state = board.Snapshot();
  EXPECT_EQ(1u, Piece(state, "imx811start:start_bit"));
  EXPECT_EQ(0u, Piece(state, "imx811start:up"));
  EXPECT_EQ(2u, Piece(state, "imx811start:up_reads_left"));
  EXPECT_EQ(1u, Piece(state, "imx811start:starts"));

  // Three reads are more than the two that the start waits for, so the count must stop at 0 and
  // not wrap.
  for (int i = 0; i < 3; ++i) ReadReg(board, 64);
  state = board.Snapshot();
  EXPECT_EQ(1u, Piece(state, "imx811start:up"));
  EXPECT_EQ(0u, Piece(state, "imx811start:up_reads_left"));

  WriteReg(board, 64, 0);  // stop
  state = board.Snapshot();
  EXPECT_EQ(0u, Piece(state, "imx811start:start_bit"));
  EXPECT_EQ(0u, Piece(state, "imx811start:up"));
  // A stop clears the start bit and the up state but keeps the count of starts.
  EXPECT_EQ(1u, Piece(state, "imx811start:starts"));
}

// ---- the AR2020CS bank (behind a bridge, no board) ----

TEST(BoardPartState, TheAr2020csBankShowsItsCellsAndARefusedWriteLeavesThem) {
  fakehw::Ar2020csBank bank;
  ASSERT_TRUE(bank.OnWrite(fakehw::Ar2020csBank::kStreamingRegister, {0x01}));
  // The bytes go to consecutive cells, 0x12 to 0x3012 and 0x34 to 0x3013. Transfers count calls
  // and not bytes: two writes with three bytes in all give 2.
  ASSERT_TRUE(bank.OnWrite(0x3012, {0x12, 0x34}));

  DeviceState state;
  bank.AddState(&state);
  EXPECT_EQ(0x01u, Piece(state, "ar2020:0x0100"));
  EXPECT_EQ(0x12u, Piece(state, "ar2020:0x3012"));
  EXPECT_EQ(0x34u, Piece(state, "ar2020:0x3013"));
  EXPECT_EQ(0x10u, Piece(state, "ar2020:0x0023"));  // revision 1 in bits 4-6
  EXPECT_EQ(2u, Piece(state, "ar2020:transfers"));

  bank.FailWrite(0x3012);
  EXPECT_FALSE(bank.OnWrite(0x3012, {0x56, 0x78}));
  // A new map, so that no piece from the first collection can hide a cell that is no longer
  // reported.
  DeviceState after;
  bank.AddState(&after);
  const std::vector<std::string> differences = StateDifferences(state, after);
  // Only the transfer count may change: the refused write is counted, yet 0x3012 and 0x3013 keep
  // their bytes. The assertion is fatal because the next line indexes the first difference.
  ASSERT_EQ(1u, differences.size());
  EXPECT_EQ(0u, differences[0].rfind("ar2020:transfers:", 0)) << differences[0];
}

}  // namespace
}  // namespace test_board_part_state_test
