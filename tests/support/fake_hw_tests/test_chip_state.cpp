// The sensor chips' and FPGA models' own state in a board's snapshot: what
// each holds outside the board's registers shows under its name once it is
// installed, a write refused as a failed access leaves the snapshot as it
// was, and what a setting changes shows as a difference.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/frame_buffer_port.h"
#include "tests/support/fake_hw/glt_chip.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/gsense_chip.h"
#include "tests/support/fake_hw/hydra_chip.h"
#include "tests/support/fake_hw/lux_chip.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_chip_state_test {
namespace {

using fakehw::Board;
using fakehw::CmvChip;
using fakehw::DeviceState;
using fakehw::GltChip;
using fakehw::GmaxChip;
using fakehw::GsenseChip;
using fakehw::HydraChip;
using fakehw::LuxChip;
using fakehw::Lux330Bus;
using fakehw::SensorChip;
using fakehw::StateDifferences;
using fakehw::VirtualClock;
using testing::Contains;
using testing::IsEmpty;

// Drives simulated chips through a board's registers and checks what each chip reports about
// itself in the board's snapshot, a map from key to number. A test installs a chip at one unit,
// writes the words its port takes, then reads single keys with At or compares two snapshots with
// StateDifferences. The baseline has to be taken after the install and just before the access
// under test, or other changes mix into the comparison. Where a result depends on elapsed time,
// ClockedBoard supplies a virtual clock that the test moves by hand.
constexpr uint32_t kUnit = 4;

// A piece of a snapshot (0 when left out).
uint64_t At(const DeviceState& state, const std::string& key) {
  // A result of 0 does not tell a missing key from a stored zero, so an expectation of 0 also
  // passes for a misspelt key. Tests that expect 0 are strongest where the same key is expected
  // nonzero at another point.
  auto it = state.find(key);
  return it == state.end() ? 0 : it->second;
}

// The keys of a snapshot that start with prefix.
std::vector<std::string> KeysStartingWith(const DeviceState& state, const std::string& prefix) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : state) {
    // Searching backwards from position 0 can match nowhere but at the start, so this is a
    // starts-with test. An empty prefix would match every key.
    if (key.rfind(prefix, 0) == 0) keys.push_back(key);
  }
  return keys;
}

// For writes that must be accepted; a refusal the test expects goes to board.WriteReg directly.
// ASSERT_TRUE returns from this helper alone, so after a failed write the calling test is marked
// as failed but still runs on.
void Write(Board& board, uint32_t address, uint32_t value) {
  ASSERT_TRUE(board.WriteReg(kUnit, address, value)) << "register " << address;
}

// Reading is not free of effects on these ports: a read can use up one busy reply, so an extra
// call changes the counts that a test expects. A failed read is reported and the test goes on.
uint32_t Read(Board& board, uint32_t address) {
  uint32_t v = 0;
  EXPECT_TRUE(board.Read(kUnit, address, &v)) << "register " << address;
  return v;
}

// A board with its clock attached for the test's length.
struct ClockedBoard {
  // Declared before the board so that it is destroyed after it. The destructor's body detaches the
  // clock while both members still exist.
  VirtualClock clock;
  Board board;
  ClockedBoard() { board.AttachClock(&clock); }
  ~ClockedBoard() { board.DetachClock(); }
};

// ---- the IMX sensor behind register 66 ----

TEST(ChipStateSensorChip, PortWritesShowUnderImxAndARefusedWriteChangesNothing) {
  Board board;
  auto chip = fakehw::InstallSensorChip(board, kUnit, fakehw::Imx174ChipOptions());
  const DeviceState start = board.Snapshot();
  EXPECT_EQ(1u, At(start, "imx:0x0200"));  // powers up in standby
  // Two snapshots with no access between them must be equal, which shows that taking one changes
  // no chip state.
  EXPECT_THAT(StateDifferences(start, board.Snapshot()), IsEmpty());

  // The port word holds the chip's register address above the low byte and the value in the low
  // byte: 0x3000 * 256 + 0x5A = 0x30005A.
  Write(board, 66, 0x3000u * 256 + 0x5A);
  const DeviceState written = board.Snapshot();
  EXPECT_EQ(0x5Au, At(written, "imx:0x3000"));
  EXPECT_THAT(StateDifferences(start, written), Contains("imx:0x3000: 0x0 -> 0x5A"));

  // Standby is the chip's register: leaving it shows as its change.
  chip->FailNextWrite(0x0200);
  // This write uses up the injected failure, so the same word is accepted two lines further on.
  // The comparison is with the snapshot that already holds 0x5A, so that a refused write must also
  // keep earlier values.
  EXPECT_FALSE(board.WriteReg(kUnit, 66, 0x0200u * 256));
  EXPECT_THAT(StateDifferences(written, board.Snapshot()), IsEmpty());
  Write(board, 66, 0x0200u * 256);
  EXPECT_THAT(StateDifferences(written, board.Snapshot()), Contains("imx:0x0200: 0x1 -> 0x0"));
}

TEST(ChipStateSensorChip, AReadWaitingBehindBusyAndAPendingClearAreState) {
  Board board;
  SensorChip::Options o;
  // With 2, the port answers busy twice and the third read is the first without the busy bit. This
  // holds after a write word as well as after a read word.
  o.busy_reads = 2;
  o.self_clearing = {{0x3001, 1}};
  fakehw::InstallSensorChip(board, kUnit, o);
  Write(board, 66, 0x3001u * 256 + 0x01);
  // Set: the second read from now finds it 0.
  EXPECT_EQ(2u, At(board.Snapshot(), "imx:0x3001:clears_on_read"));
  while ((Read(board, 66) & SensorChip::kBusy) != 0) {
  }
  // Bit 15 of the address marks a read: 0x3001 | 0x8000 = 0xB001, so the word is 0xB00100. Its low
  // byte carries no value.
  Write(board, 66, (0x3001u | 0x8000u) * 256);  // the read word
  const DeviceState waiting = board.Snapshot();
  EXPECT_EQ(1u, At(waiting, "imx:latch_pending"));
  // The chip's value is taken when the read word arrives, before the port shows it. The latch
  // therefore holds 1, and this read has lowered the clear count from 2 to 1, so the next one
  // would find 0.
  EXPECT_EQ(1u, At(waiting, "imx:latch"));
  EXPECT_EQ(2u, At(waiting, "imx:busy_reads_left"));
  EXPECT_EQ(1u, At(waiting, "imx:0x3001:clears_on_read"));
  // Two busy reads and the one that ended the first loop. Sending the read word is a write and
  // adds nothing here.
  EXPECT_EQ(3u, At(waiting, "imx:port_reads"));
  while ((Read(board, 66) & SensorChip::kBusy) != 0) {
  }
  const DeviceState shown = board.Snapshot();
  EXPECT_EQ(0u, At(shown, "imx:latch_pending"));
  EXPECT_EQ(0u, At(shown, "imx:busy_reads_left"));
}

// ---- the CMV sensor and the frame buffer port ----

TEST(ChipStateCmvChip, RegistersOfEachBankShowUnderTheirNames) {
  Board board;
  CmvChip::Options o;
  o.banked = true;
  auto chip = fakehw::InstallCmvChip(board, kUnit, o);
  Write(board, CmvChip::kCommand, CmvChip::WriteWord(8, 82, 0x11));
  // In banked mode, register 0 selects the bank for the writes that follow. The next write of
  // register 5 lands in bank 1, and the plain reg5 key stays at 0.
  Write(board, CmvChip::kCommand, CmvChip::WriteWord(8, 0, 1));  // bank 1
  Write(board, CmvChip::kCommand, CmvChip::WriteWord(8, 5, 0x22));
  const DeviceState state = board.Snapshot();
  EXPECT_EQ(0x11u, At(state, "cmv:reg82"));
  EXPECT_EQ(1u, At(state, "cmv:reg0"));
  EXPECT_EQ(0x22u, At(state, "cmv:bank1:reg5"));
  EXPECT_EQ(0u, At(state, "cmv:reg5"));

  chip->FailNextSensorWrite(0x105);
  // The failure was set for 0x105, which is bank 1 (0x100) plus register 5. It hits this write
  // because bank 1 is still selected.
  EXPECT_FALSE(board.WriteReg(kUnit, CmvChip::kCommand, CmvChip::WriteWord(8, 5, 0x33)));
  EXPECT_THAT(StateDifferences(state, board.Snapshot()), IsEmpty());
}

TEST(ChipStateCmvChip, TrainingAndTheFrameBufferAreState) {
  ClockedBoard cb;
  CmvChip::Options o;
  o.frame_buffer_kind = 1;
  fakehw::InstallCmvChip(cb.board, kUnit, o);
  Board& board = cb.board;
  Write(board, CmvChip::kConfig, 0x3);  // a pulse: b = 1, then b = 0
  Write(board, CmvChip::kConfig, 0x1);
  Write(board, CmvChip::kFrameBuffer, CmvChip::kFrameBufferStartKind1);
  const DeviceState running = board.Snapshot();
  EXPECT_EQ(1u, At(running, "cmv:config"));
  EXPECT_EQ(1u, At(running, "cmv:trainings"));
  // The pulse counts as a training at once, but its result needs time to pass. The clock has not
  // moved yet, so neither the training nor the frame buffer is finished.
  EXPECT_EQ(0u, At(running, "cmv:trained"));
  EXPECT_EQ(CmvChip::kFrameBufferStartKind1, At(running, "cmv:frame_buffer"));
  EXPECT_EQ(1u, At(running, "cmv:frame_buffer_enabled"));
  EXPECT_EQ(0u, At(running, "cmv:frame_buffer_ready"));

  // One step is enough for both: the training completes within the time the frame buffer needs to
  // become ready.
  cb.clock.Advance(CmvChip::kFrameBufferReadyMs);
  const DeviceState done = board.Snapshot();
  EXPECT_EQ(1u, At(done, "cmv:trained"));
  EXPECT_EQ(CmvChip::TrainedStatus(16).reg66, At(done, "cmv:status66"));
  EXPECT_EQ(1u, At(done, "cmv:frame_buffer_ready"));
}

TEST(ChipStateFrameBufferPort, ItsStateGoesUnderFbBesideTheSensorChip) {
  Board board;
  fakehw::InstallGmaxChip(board, kUnit, {});
  fakehw::InstallFrameBufferPort(board, kUnit, 1, false, 0);
  // The frame buffer uses the same register and start word as with the CMV chip. Since no CMV chip
  // is installed, the state must appear under fb: and leave no cmv: key behind.
  Write(board, CmvChip::kFrameBuffer, CmvChip::kFrameBufferStartKind1);
  const DeviceState state = board.Snapshot();
  EXPECT_EQ(CmvChip::kFrameBufferStartKind1, At(state, "fb:frame_buffer"));
  EXPECT_EQ(1u, At(state, "fb:frame_buffer_enabled"));
  EXPECT_THAT(KeysStartingWith(state, "cmv:"), IsEmpty());
  EXPECT_THAT(KeysStartingWith(state, "gmax:"), Contains("gmax:last_command"));
}

// ---- the sensors behind a command and a data register ----

// One chip: how to install it (answering what injects a failure of the next
// write of the register), and the data and command words that write the
// register through the port.
struct PortCase {
  const char* chip;
  std::function<std::function<void()>(Board&)> install;
  uint32_t data_register;
  uint32_t data_word;
  uint32_t command_register;
  uint32_t command_word;
  std::string key;
  // What the register holds after the command, which can differ from data_word when the chip keeps
  // only part of that word.
  uint64_t value;
};

TEST(ChipStateFpgaChips, ARegisterWrittenThroughThePortShowsAndARefusedWriteChangesNothing) {
  const PortCase cases[] = {
      {"glt",
       [](Board& b) {
         // The local handle is gone once install returns, so the returned function captures it by
         // value. Wrapping the call in a plain function also lets chips of different types share
         // one table.
         auto chip = fakehw::InstallGltChip(b, kUnit, {});
         return std::function<void()>([chip] { chip->FailNextSensorWrite(10); });
       },
       GltChip::kData, GltChip::DataWord(0x5A), GltChip::kCommand, GltChip::WriteWord(10),
       "glt:0x000A", 0x5A},
      {"gsense",
       [](Board& b) {
         // The data word of this case is 0xFFFF1234. The snapshot's data_word keeps all 32 bits,
         // while the sensor register takes only the low half, 0x1234.
         auto chip = fakehw::InstallGsenseChip(b, kUnit, {});
         return std::function<void()>([chip] { chip->FailNextSensorWrite(10); });
       },
       GsenseChip::kData, 0xFFFF1234u, GsenseChip::kCommand, GsenseChip::kWrite + 10,
       "gsense:0x000A", 0x1234},
      {"gmax",
       [](Board& b) {
         auto chip = fakehw::InstallGmaxChip(b, kUnit, {});
         return std::function<void()>([chip] { chip->FailNextSensorWrite(10); });
       },
       GmaxChip::kData, GmaxChip::DataWord(0x5A), GmaxChip::kCommand, GmaxChip::WriteWord(10),
       "gmax:0x000A", 0x5A},
      {"hydra",
       [](Board& b) {
         auto chip = fakehw::InstallHydraChip(b, kUnit, {});
         return std::function<void()>([chip] { chip->FailNextSensorWrite(0xA0B); });
       },
       HydraChip::kData, HydraChip::DataWord(0x1234), HydraChip::kAccess,
       HydraChip::WriteWord(0xA0B), "hydra:0x0A0B", 0x1234},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.chip);
    Board board;
    const std::function<void()> fail_next = c.install(board);
    // The data register only holds the word; the command register then moves it into the sensor.
    // Taking the baseline between the two leaves the command's effect as the difference to look
    // for.
    Write(board, c.data_register, c.data_word);
    const DeviceState before = board.Snapshot();
    EXPECT_EQ(c.data_word, At(before, std::string(c.chip) + ":data_word"));
    EXPECT_THAT(StateDifferences(before, board.Snapshot()), IsEmpty());

    // Armed after the baseline and right before the command, so that the command is the write that
    // fails. The held data word survives the refusal, which is why the command can be repeated
    // below without sending the data again.
    fail_next();
    EXPECT_FALSE(board.WriteReg(kUnit, c.command_register, c.command_word));
    EXPECT_THAT(StateDifferences(before, board.Snapshot()), IsEmpty());

    Write(board, c.command_register, c.command_word);
    const DeviceState after = board.Snapshot();
    EXPECT_EQ(c.value, At(after, c.key));
    // The longest text here, for the hydra key, takes 27 characters. A text that outgrew the
    // buffer would be cut short by snprintf and then match no difference.
    char change[64];
    std::snprintf(change, sizeof(change), "%s: 0x0 -> 0x%llX", c.key.c_str(),
                  static_cast<unsigned long long>(c.value));
    EXPECT_THAT(StateDifferences(before, after), Contains(std::string(change)));
  }
}

TEST(ChipStateGltChip, AReadNotShownYetIsState) {
  Board board;
  GltChip::Options o;
  o.busy_reads = 2;
  o.registers = {{10, 0x5A}};
  fakehw::InstallGltChip(board, kUnit, o);
  Write(board, GltChip::kCommand, GltChip::ReadWord(10));
  const DeviceState waiting = board.Snapshot();
  EXPECT_EQ(1u, At(waiting, "glt:read_pending"));
  EXPECT_EQ(0x5Au, At(waiting, "glt:read_latch"));
  EXPECT_EQ(2u, At(waiting, "glt:busy_reads_left"));
  EXPECT_EQ(GltChip::ReadWord(10), At(waiting, "glt:busy_command"));
  EXPECT_EQ(0u, At(waiting, "glt:data_latch"));
  // The busy replies are counted on the command register, so it is the one to read. After the
  // second read the value moves from read_latch to data_latch, and the read is no longer pending.
  Read(board, GltChip::kCommand);
  Read(board, GltChip::kCommand);
  const DeviceState shown = board.Snapshot();
  EXPECT_EQ(0u, At(shown, "glt:read_pending"));
  EXPECT_EQ(0x5Au, At(shown, "glt:data_latch"));
}

TEST(ChipStateGsenseChip, TrainingAndTheTimingProgramAreState) {
  ClockedBoard cb;
  fakehw::InstallGsenseChip(cb.board, kUnit, {});
  Board& board = cb.board;
  Write(board, GsenseChip::kControl, 0x53);  // bit 4 starts a training
  DeviceState state = board.Snapshot();
  // The start bit is not kept: 0x53 without bit 4 (0x10) is 0x43.
  EXPECT_EQ(0x43u, At(state, "gsense:control"));
  EXPECT_EQ(1u, At(state, "gsense:trainings"));
  EXPECT_EQ(0u, At(state, "gsense:trained"));
  cb.clock.Advance(1);
  EXPECT_EQ(1u, At(board.Snapshot(), "gsense:trained"));

  Write(board, GsenseChip::kTgControl, GsenseChip::kTgEnter);
  Write(board, GsenseChip::kTgControl, GsenseChip::kTgLineLength + 96);
  // The data goes first, because the entry word that follows is what stores it, together with
  // index 2 and position 7 (2 * 4096 + 7 = 8199).
  Write(board, GsenseChip::kTgData, 0x80000005u);
  Write(board, GsenseChip::kTgControl, GsenseChip::kTgEntry + 2 * 4096 + 7);
  state = board.Snapshot();
  EXPECT_EQ(1u, At(state, "gsense:tg_programming"));
  // The chip reports four more than the number in the word: 96 + 4 = 100.
  EXPECT_EQ(100u, At(state, "gsense:tg_line_length"));
  EXPECT_EQ(1u, At(state, "gsense:tg_entries"));
  // The number in the key counts the stored entries from 0, whereas the index is the one the entry
  // word carried. A single entry with index 2 is thus tg_entry0.
  EXPECT_EQ(2u, At(state, "gsense:tg_entry0:index"));
  EXPECT_EQ(7u, At(state, "gsense:tg_entry0:position"));
  // The top bit of the data word 0x80000005 is not part of the stored data.
  EXPECT_EQ(5u, At(state, "gsense:tg_entry0:data"));
  Write(board, GsenseChip::kTgControl, 0);  // leaves; the program stays
  state = board.Snapshot();
  EXPECT_EQ(0u, At(state, "gsense:tg_programming"));
  EXPECT_EQ(5u, At(state, "gsense:tg_entry0:data"));
}

TEST(ChipStateGmaxChip, TheConfigurationTrainingAndResetAreState) {
  Board board;
  fakehw::InstallGmaxChip(board, kUnit, {});
  // Gives register 10 a nonzero value, so that its return to 0 in the reset further down can be
  // seen.
  Write(board, GmaxChip::kData, GmaxChip::DataWord(0x5A));
  Write(board, GmaxChip::kCommand, GmaxChip::WriteWord(10));
  Write(board, GmaxChip::kConfigWord, 0x3);  // enable, start
  Write(board, GmaxChip::kConfigWord, 0x7);  // and train: run 1 locks
  DeviceState state = board.Snapshot();
  EXPECT_EQ(0x7u, At(state, "gmax:config"));
  EXPECT_EQ(1u, At(state, "gmax:started"));
  EXPECT_EQ(1u, At(state, "gmax:trainings"));
  EXPECT_EQ(1u, At(state, "gmax:locked"));
  EXPECT_EQ(0u, At(state, "gmax:in_reset"));
  EXPECT_EQ(0x5Au, At(state, "gmax:0x000A"));

  Write(board, GmaxChip::kConfigWord, 0);  // reset: power-up registers, link down
  state = board.Snapshot();
  EXPECT_EQ(1u, At(state, "gmax:in_reset"));
  EXPECT_EQ(0u, At(state, "gmax:locked"));
  EXPECT_EQ(0u, At(state, "gmax:started"));
  EXPECT_EQ(0u, At(state, "gmax:0x000A"));
  EXPECT_EQ(1u, At(state, "gmax:trainings"));  // counted over the chip's life
}

TEST(ChipStateHydraChip, StartUpLinkAndTrainingAreStateUntilTheOffWord) {
  Board board;
  fakehw::InstallHydraChip(board, kUnit, {});
  for (uint32_t r : HydraChip::kStartupRegisters) {
    Write(board, HydraChip::kData, HydraChip::DataWord(1));
    Write(board, HydraChip::kAccess, HydraChip::WriteWord(r));
  }
  Write(board, HydraChip::kAccess, HydraChip::CommandWord(HydraChip::kLinkCommand));
  Write(board, HydraChip::kControl, HydraChip::kStartTraining);
  DeviceState state = board.Snapshot();
  EXPECT_EQ(7u, At(state, "hydra:startup_written"));
  EXPECT_EQ(1u, At(state, "hydra:link_started"));
  EXPECT_EQ(1u, At(state, "hydra:training"));
  EXPECT_EQ(1u, At(state, "hydra:train_attempts"));
  EXPECT_EQ(HydraChip::kAllLanesGood, At(state, "hydra:train_result"));

  // The off word clears the progress of start-up, link and training, including train_attempts. The
  // trainings count and the register values outlast it, so the two counters must not be taken for
  // each other.
  Write(board, HydraChip::kControl, HydraChip::kOff);
  state = board.Snapshot();
  EXPECT_EQ(0u, At(state, "hydra:startup_written"));
  EXPECT_EQ(0u, At(state, "hydra:link_started"));
  EXPECT_EQ(0u, At(state, "hydra:training"));
  EXPECT_EQ(0u, At(state, "hydra:train_attempts"));
  EXPECT_EQ(1u, At(state, "hydra:trainings"));
  EXPECT_EQ(1u, At(state, "hydra:0x0003"));  // the registers keep their values
}

// ---- the LUX cameras' FPGA and the LUX330's bus ----

TEST(ChipStateLuxChip, ConfigurationProgramAndChannelDelaysAreState) {
  Board board;
  fakehw::InstallLuxChip(board, kUnit, {});
  Write(board, LuxChip::kConfig, 0x8001);
  Write(board, LuxChip::kProgramAddress, 5);
  // The data goes to the address set just before. That address still reads 5 afterwards, so a data
  // write does not move it on.
  Write(board, LuxChip::kProgramData, 0x3F000);
  Write(board, LuxChip::kDelayCommand, LuxChip::DelayWord(0));
  // Channel 0 sits at bit 1 of this mask, not at bit 0, which is why 0x2 loads it and leaves
  // channel 1 unloaded.
  Write(board, LuxChip::kMaskLowLow, 0x2);  // channel 0 gets delay 0
  Write(board, LuxChip::kFrameBuffer, 1);
  DeviceState state = board.Snapshot();
  EXPECT_EQ(0x8001u, At(state, "lux:config"));
  EXPECT_EQ(5u, At(state, "lux:program_address"));
  EXPECT_EQ(0x3F000u, At(state, "lux:program:00005"));
  EXPECT_EQ(1u, At(state, "lux:program_writes"));
  EXPECT_EQ(1u, At(state, "lux:delay_mode"));
  // A loaded delay of 0 differs from none.
  EXPECT_EQ(1u, At(state, "lux:channel00:loaded"));
  EXPECT_EQ(0u, At(state, "lux:channel00:delay"));
  EXPECT_EQ(0u, At(state, "lux:channel01:loaded"));
  EXPECT_EQ(1u, At(state, "lux:frame_buffer_enabled"));

  Write(board, LuxChip::kDelayCommand, LuxChip::DelayWord(20));
  // The delay word only sets the delay to hand out; the mask write gives it to the channel, so it
  // is needed again. The channel was already loaded, and the change shows in its delay alone: 20
  // is 0x14.
  Write(board, LuxChip::kMaskLowLow, 0x2);
  EXPECT_THAT(StateDifferences(state, board.Snapshot()),
              Contains("lux:channel00:delay: 0x0 -> 0x14"));
}

TEST(ChipStateLux330Bus, AnOpenTransferAndTheRailCodesAreState) {
  Board board;
  fakehw::InstallLux330Bus(board, kUnit, {});
  const std::vector<uint8_t> bytes = Lux330Bus::RailBytes(2, 0x800);
  Write(board, Lux330Bus::kBus, Lux330Bus::StartWord(Lux330Bus::kDacAddress, false));
  // The false flag says that more bytes follow, so the transfer stays open. The byte is kept as
  // open_byte0, and the rail stays unset until the transfer is complete.
  Write(board, Lux330Bus::kBus, Lux330Bus::DataWord(bytes[0], false));
  DeviceState state = board.Snapshot();
  EXPECT_EQ(1u, At(state, "lux330:transfer_open"));
  EXPECT_EQ(Lux330Bus::kDacAddress, At(state, "lux330:open_address"));
  EXPECT_EQ(1u, At(state, "lux330:open_bytes"));
  EXPECT_EQ(bytes[0], At(state, "lux330:open_byte0"));
  EXPECT_EQ(0u, At(state, "lux330:rail2:set"));

  Write(board, Lux330Bus::kBus, Lux330Bus::DataWord(bytes[1], false));
  // The true flag marks the last byte and closes the transfer. Only then does rail 2 take its code
  // 0x800, and the count of open bytes returns to 0.
  Write(board, Lux330Bus::kBus, Lux330Bus::DataWord(bytes[2], true));
  // Rail 1 at code 0: set, though its code is left out.
  const std::vector<uint8_t> zero = Lux330Bus::RailBytes(1, 0);
  Write(board, Lux330Bus::kBus, Lux330Bus::StartWord(Lux330Bus::kDacAddress, false));
  for (size_t i = 0; i < zero.size(); ++i) {
    // The flag is true for the final byte only; set any earlier, it would close the transfer
    // before the whole code had been sent.
    Write(board, Lux330Bus::kBus, Lux330Bus::DataWord(zero[i], i + 1 == zero.size()));
  }
  state = board.Snapshot();
  EXPECT_EQ(0u, At(state, "lux330:transfer_open"));
  EXPECT_EQ(0u, At(state, "lux330:open_bytes"));
  EXPECT_EQ(1u, At(state, "lux330:rail2:set"));
  EXPECT_EQ(0x800u, At(state, "lux330:rail2:code"));
  EXPECT_EQ(1u, At(state, "lux330:rail1:set"));
  EXPECT_EQ(0u, At(state, "lux330:rail1:code"));
}

}  // namespace
}  // namespace test_chip_state_test
