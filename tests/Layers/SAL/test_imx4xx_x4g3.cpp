// The X4G3 board file of the IMX411, IMX455 and IMX461 cameras on a kit
// board with the board's power-sequence controller, supply DAC and
// monitors: the power sequences against the board's tables (controller,
// DAC and rails, in virtual ms), the power-sequence initialisation, supply
// faults (busy parts, a step failing half-way, the main monitor), the
// main-supply, PAC1934 and ADS1115 read-outs, high conversion gain, image
// area and the board fill.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers.h"
#include "tests/Layers/SAL/imx4xx_x4g3_test_support.h"
#include "tests/support/log_capture.h"

namespace test_imx4xx_x4g3_test {
namespace {

using fakehw::Board;
using fakehw::LensPowerController;
using imx4xx_test::kImx411;
using imx4xx_test::kImx455;
using imx4xx_test::kImx461;
using imx4xx_test::kImx661;
using imx4xx_test::kImx811;
using imx4xx_test::Quiet;
using imx4xx_x4g3_test::kRegController;
using imx4xx_x4g3_test::kRegDac;
using imx4xx_x4g3_test::kRegMain;
using imx4xx_x4g3_test::X4G3Camera;
using imx4xx_x4g3_test::X4G3Options;
using Timeline = std::vector<std::string>;
using Rails = std::vector<LensPowerController::RailChange>;

constexpr uint32_t kUnit = sal_common_test::kUnit;
// The gain tests watch this pair: 68 holds the gain bit and 65 takes the value 2 that follows the
// gain write.
constexpr uint32_t kReg65 = 65;
constexpr uint32_t kReg68 = 68;

// Everything but the sensor type keeps the default of X4G3Options, so a test that needs a stuck
// part or other rail voltages changes the returned copy before building its camera.
X4G3Options OptionsFor(uint32_t sensor_type) {
  X4G3Options o;
  o.camera.sensor_type = sensor_type;
  return o;
}

// Refuses the nth write (from 1) of a camera register from now on, as a
// failed bus access.
void RefuseWrite(Board& board, uint32_t address, int nth) {
  // The counter is shared because the check is a copyable lambda that outlives this call; a local
  // int captured by reference would dangle.
  auto seen = std::make_shared<int>(0);
  // The check answers false on the nth write and true on the others. With nth = 2 the first write
  // passes (1 != 2), the second is refused and a third would pass again, so a sequence that
  // wrongly carried on would show up in the timeline.
  board.OnWriteCheck(kUnit, address, [seen, nth](Board&, uint32_t) { return ++*seen != nth; });
}

// The code a refused camera-register write answers.
int32_t RefusedWriteCode(X4G3Camera& cam) {
  // Register 200 is not one the tests look at, so provoking the failure here leaves their expected
  // writes alone.
  constexpr uint32_t kSpare = 200;
  // The failure is armed for the access that follows. Asking the kit for its real code this way
  // spares the tests a hard-coded error number: they compare what a sequence returns with what the
  // kit itself answered.
  cam.board().FailNext(kUnit, kSpare, Board::Access::kWrite);
  return SAL_Kit_WriteCameraRegister(cam.ctx(), kSpare, 0);
}

// The read counterpart of RefusedWriteCode. Tests call it before arming their own failure, because
// it uses up the one it arms.
int32_t RefusedReadCode(X4G3Camera& cam) {
  constexpr uint32_t kSpare = 200;
  uint32_t value = 0;
  cam.board().FailNext(kUnit, kSpare, Board::Access::kRead);
  return SAL_Kit_ReadCameraRegister(cam.ctx(), kSpare, &value);
}

// ---------------------------------------------------------------------------
// Power sequences: what the controller, the DAC and the rails see, in order,
// with the virtual ms since the sequence began.

struct SequenceCase {
  const char* name;
  uint32_t sensor_type;
  // The entries start with the virtual ms. "dac 4 = 4.50" is a voltage set on a DAC channel, "ctl
  // 1 := 0x02" a controller register write, "ctl 1 ?" the request to read that register back, and
  // "main" the main monitor read.
  Timeline on;
  // The time at which the sequence returns, which can be later than its last entry: the off
  // sequences make their last DAC write at 752 ms and end at 754 ms, so a trailing wait is checked
  // too.
  uint32_t on_ms;
  // These are changes of the output port, not writes to it. IMX461 off writes 0x2E at 1 ms while
  // the port already holds 0x2E, so its rail list starts with the change to 0x0E at 2 ms.
  Rails on_rails;
  Timeline off;
  uint32_t off_ms;
  Rails off_rails;
};

// The off sequences first read controller register 1 and write it back masked. From 0x2E the
// IMX411 writes 0x26, which drops 0x08, and the next write, 0x0E, sets that bit again while
// dropping 0x20. The IMX455 and IMX461 write their value back unchanged. After that the outputs go
// off one by one, and the supply that came up first in the on sequence is the last to be zeroed.
const SequenceCase kSequenceCases[] = {
    {"IMX411",
     kImx411,
     {"0 dac 4 = 4.50", "2 ctl 1 := 0x02", "4 ctl 1 := 0x06", "6 ctl 1 := 0x0E", "8 dac 8 = 4.50",
      "8 dac 1 = 4.60", "8 ctl 1 := 0x2E", "38 dac 2 = 2.20", "40 main"},
     40,
     {{2, 0x02}, {4, 0x06}, {6, 0x0E}, {8, 0x2E}},
     {"0 ctl 1 ?", "1 ctl 1 := 0x26", "2 dac 2 = 0.00", "2 dac 1 = 0.00", "2 dac 8 = 0.00",
      "2 ctl 1 := 0x0E", "302 ctl 1 := 0x06", "502 ctl 1 := 0x02", "702 ctl 1 := 0x00",
      "752 dac 4 = 0.00"},
     754,
     {{1, 0x26}, {2, 0x0E}, {302, 0x06}, {502, 0x02}, {702, 0x00}}},
    {"IMX455",
     kImx455,
     {"0 dac 2 = 4.50", "2 ctl 1 := 0x04", "4 ctl 1 := 0x06", "6 dac 4 = 1.80", "8 dac 1 = 4.50",
      "8 dac 8 = 4.60", "8 ctl 1 := 0x07", "38 main"},
     38,
     {{2, 0x04}, {4, 0x06}, {8, 0x07}},
     {"0 ctl 1 ?", "1 ctl 1 := 0x07", "2 dac 1 = 0.00", "2 dac 8 = 0.00", "2 ctl 1 := 0x06",
      "302 dac 4 = 0.00", "502 ctl 1 := 0x04", "702 ctl 1 := 0x00", "752 dac 2 = 0.00"},
     754,
     {{2, 0x06}, {502, 0x04}, {702, 0x00}}},
    {"IMX461",
     kImx461,
     {"0 dac 1 = 4.50", "2 ctl 1 := 0x02", "4 ctl 1 := 0x06", "6 ctl 1 := 0x0E", "8 dac 8 = 4.50",
      "8 dac 4 = 4.60", "8 ctl 1 := 0x2E", "38 dac 2 = 2.20", "38 main"},
     38,
     {{2, 0x02}, {4, 0x06}, {6, 0x0E}, {8, 0x2E}},
     {"0 ctl 1 ?", "1 ctl 1 := 0x2E", "2 dac 2 = 0.00", "2 dac 4 = 0.00", "2 dac 8 = 0.00",
      "2 ctl 1 := 0x0E", "302 ctl 1 := 0x06", "502 ctl 1 := 0x02", "702 ctl 1 := 0x00",
      "752 dac 1 = 0.00"},
     754,
     {{2, 0x0E}, {302, 0x06}, {502, 0x02}, {702, 0x00}}},
};

// Both sequences run through the handler slots on one camera, so the off half starts from the
// state the on half left. This matters because the off sequence reads the port back: its expected
// masked values hold for a board that is fully on.
TEST(X4G3PowerSequences, OnAndOffFollowTheBoardTablesThroughTheSlots) {
  Quiet quiet;
  for (const SequenceCase& c : kSequenceCases) {
    SCOPED_TRACE(c.name);
    X4G3Camera cam(OptionsFor(c.sensor_type));
    SAL_Handlers& h = cam.ctx()->handlers;
    // The initialisation writes the controller and the DAC as well, so it has to come before
    // MarkStart, or its entries would stand at the head of the on timeline.
    ASSERT_EQ(h.InitializePowerSequence(cam.ctx()), GC_ERR_SUCCESS);

    // Restarts the timeline, the rail log and the elapsed time, which is why the expected entries
    // count from 0.
    cam.MarkStart();
    ASSERT_EQ(h.ExecutePowerOnSequence(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Timeline(), c.on);
    EXPECT_EQ(cam.ElapsedMs(), c.on_ms);
    EXPECT_EQ(cam.RailLog(), c.on_rails);

    // The second restart makes the off times relative to the start of the off sequence rather than
    // to the power-on.
    cam.MarkStart();
    ASSERT_EQ(h.ExecutePowerOffSequence(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Timeline(), c.off);
    EXPECT_EQ(cam.ElapsedMs(), c.off_ms);
    EXPECT_EQ(cam.RailLog(), c.off_rails);
    // Everything is off again.
    EXPECT_EQ(cam.controller().Port(1), 0);
    // The channels are numbered by single bits, so the four of them are 1, 2, 4 and 8 and not 1 to
    // 4.
    for (uint32_t channel : {1u, 2u, 4u, 8u}) EXPECT_EQ(cam.dac().ChannelVolts(channel), 0.0);
  }
}

// Pins one difference between two otherwise similar boards: both set channel 2 at 38 ms, but the
// IMX461 reads the monitor at 38 ms and the IMX411 at 40 ms.
TEST(X4G3PowerSequences, MainVoltageIsReadRightAfterChannel2OnIMX461AndTwoMsLaterOnIMX411) {
  Quiet quiet;
  struct Case {
    uint32_t sensor_type;
    uint32_t ms_after_channel_2;
  };
  for (const Case c : {Case{kImx461, 0}, Case{kImx411, 2}}) {
    SCOPED_TRACE(c.sensor_type);
    X4G3Camera cam(OptionsFor(c.sensor_type));
    // No MarkStart is needed here, since the test looks at the last two entries and at the
    // difference of their times.
    ASSERT_EQ(cam.ctx()->handlers.ExecutePowerOnSequence(cam.ctx()), GC_ERR_SUCCESS);
    const Timeline t = cam.Timeline();
    ASSERT_GE(t.size(), 2u);
    // The last two things the board sees: channel 2, then the monitor.
    const std::string& dac = t[t.size() - 2];
    const std::string& main = t.back();
    ASSERT_NE(dac.find("dac 2 = 2.20"), std::string::npos) << dac;
    ASSERT_NE(main.find("main"), std::string::npos) << main;
    // std::stoul stops at the first character that is no digit, so "40 main" gives 40 and "38 dac
    // 2 = 2.20" gives 38, a difference of 2.
    EXPECT_EQ(std::stoul(main) - std::stoul(dac), c.ms_after_channel_2);
  }
}

// ---------------------------------------------------------------------------
// Power-sequence initialisation

TEST(X4G3PowerSequenceInit, WritesTheOutputsOffThenTheSensorsConfigurationThenZeroesTheDac) {
  Quiet quiet;
  struct Case {
    uint32_t sensor_type;
    const char* config;
  };
  // The IMX811 has no sequences in the table above, but the initialisation accepts it and writes
  // the configuration 0x00.
  for (const Case c : {Case{kImx411, "0 ctl 3 := 0xC0"}, Case{kImx455, "0 ctl 3 := 0xE0"},
                       Case{kImx461, "0 ctl 3 := 0xC0"}, Case{kImx811, "0 ctl 3 := 0x00"}}) {
    SCOPED_TRACE(c.sensor_type);
    X4G3Camera cam(OptionsFor(c.sensor_type));
    // A non-zero start value shows that the configuration replaces the whole port. Merging 0xC0
    // into 0x5A would give 0xDA, and a read-back first would add an entry to the timeline.
    cam.controller().SetPort(3, 0x5A);
    EXPECT_EQ(SAL_ZL_X4G3_FF_PowerSequenceInit(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Timeline(), (Timeline{"0 ctl 1 := 0x00", c.config, "0 dac 1 = 0.00",
                                        "0 dac 2 = 0.00", "0 dac 4 = 0.00", "0 dac 8 = 0.00"}));
  }
}

// The order is the point: the outputs are switched off before the sensor type is looked at, so a
// board with an unsupported sensor still ends with its rails off. Neither the configuration nor
// the DAC is written after the refusal.
TEST(X4G3PowerSequenceInit, AnUnknownSensorIsRefusedAfterTheOutputsWereSwitchedOff) {
  X4G3Camera cam(OptionsFor(kImx661));
  // Outputs start switched on, so that the zero read at the end comes from the write and not from
  // the initial state.
  cam.controller().SetPort(1, 0x2E);
  int32_t r = 0;
  // Capturing at the fatal level shows that the message gets through even at that threshold.
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { r = SAL_ZL_X4G3_FF_PowerSequenceInit(cam.ctx()); });
  EXPECT_EQ(r, GC_ERR_INVALID_VALUE);
  EXPECT_NE(log.find("SAL_ZL_X4G3_FF_PowerSequenceInit ERROR: unsupported sensor type\n"),
            std::string::npos);
  EXPECT_EQ(cam.Timeline(), Timeline{"0 ctl 1 := 0x00"});
  EXPECT_EQ(cam.controller().Port(1), 0);
}

// ---------------------------------------------------------------------------
// Supply faults are reported, never hidden

TEST(X4G3SupplyFaults, ABusyControllerOrDacEndsTheSequenceWithATimeOutAtTheOperationTimer) {
  Quiet quiet;
  struct Case {
    const char* name;
    bool stuck_controller;
    bool stuck_dac;
    // The write that makes a part busy is itself accepted and logged; it is the wait after it that
    // does not finish. A stuck controller therefore shows the DAC step and one controller write, a
    // stuck DAC just its first channel.
    Timeline written;
  };
  const Case cases[] = {
      {"controller", true, false, {"0 dac 2 = 4.50", "2 ctl 1 := 0x04"}},
      {"DAC", false, true, {"0 dac 2 = 4.50"}},
  };
  constexpr uint32_t kTimerMs = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X4G3Options o = OptionsFor(kImx455);
    o.controller.stuck_busy = c.stuck_controller;
    o.dac.never_done = c.stuck_dac;
    X4G3Camera cam(o);
    // Every access costs a virtual ms, so that the pause-free polls run out.
    cam.board().SetAccessCost(1);
    // Without an armed timer the polls would have no limit to run into. The elapsed time is
    // compared with "at least", as the access that notices the expiry may fall past 60 ms.
    cam.cam().ArmTimer(kTimerMs);
    EXPECT_EQ(SAL_IMX455_X4G3_PowerOnSequence(cam.ctx()), GC_ERR_TIMEOUT);
    EXPECT_GE(cam.ElapsedMs(), kTimerMs);
    // Nothing after the busy part was written.
    Timeline t = cam.Timeline();
    // The ms are cut off before comparing, because with a cost per access they no longer match the
    // pause times: "2 ctl 1 := 0x04" becomes "ctl 1 := 0x04" on both sides.
    for (std::string& s : t) s = s.substr(s.find(' ') + 1);
    Timeline written = c.written;
    for (std::string& s : written) s = s.substr(s.find(' ') + 1);
    EXPECT_EQ(t, written);
  }
}

// The expected timeline ends at the last accepted write. No entry follows the refused one, which
// also shows that the sequence does not switch anything back by itself.
TEST(X4G3SupplyFaults, AStepFailingHalfWayReturnsItsCodeWithTheLaterStepsUnwritten) {
  Quiet quiet;
  struct Case {
    const char* name;
    uint32_t sensor_type;
    bool power_on;
    uint32_t failing_register;
    // Counts the writes to the failing register alone, from the start of the sequence. The read
    // request "ctl 1 ?" is a register write too: for IMX461 off it is the first, the masked 0x2E
    // the second and the refused 0x0E the third.
    int nth_write;
    Timeline written;
  };
  const Case cases[] = {
      {"IMX411 on, second output", kImx411, true, kRegController, 2,
       {"0 dac 4 = 4.50", "2 ctl 1 := 0x02"}},
      {"IMX455 on, third DAC channel", kImx455, true, kRegDac, 3,
       {"0 dac 2 = 4.50", "2 ctl 1 := 0x04", "4 ctl 1 := 0x06", "6 dac 4 = 1.80"}},
      {"IMX461 off, output after the mask", kImx461, false, kRegController, 3,
       {"0 ctl 1 ?", "1 ctl 1 := 0x2E", "2 dac 2 = 0.00", "2 dac 4 = 0.00", "2 dac 8 = 0.00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X4G3Camera cam(OptionsFor(c.sensor_type));
    SAL_Handlers& h = cam.ctx()->handlers;
    // An off sequence needs the rails up first, or the port read-back would not give the 0x2E of
    // the expected entry.
    if (!c.power_on) ASSERT_EQ(h.ExecutePowerOnSequence(cam.ctx()), GC_ERR_SUCCESS);
    const int32_t refused = RefusedWriteCode(cam);
    ASSERT_NE(refused, GC_ERR_SUCCESS);
    cam.MarkStart();
    // Armed after the power-on and after RefusedWriteCode, so that their writes are not counted
    // towards nth.
    RefuseWrite(cam.board(), c.failing_register, c.nth_write);
    const SAL_CommandFn sequence = c.power_on ? h.ExecutePowerOnSequence : h.ExecutePowerOffSequence;
    EXPECT_EQ(sequence(cam.ctx()), refused);
    EXPECT_EQ(cam.Timeline(), c.written);
  }
}

TEST(X4G3SupplyFaults, AFailedMainMonitorReadReachesTheCaller) {
  Quiet quiet;
  X4G3Camera cam(OptionsFor(kImx411));
  const int32_t refused = RefusedReadCode(cam);
  ASSERT_NE(refused, GC_ERR_SUCCESS);
  SAL_Handlers& h = cam.ctx()->handlers;

  // The slot is tried alone first, to show that the read passes the code on before the longer path
  // through the power-on is tested.
  cam.board().FailNext(kUnit, kRegMain, Board::Access::kRead);
  EXPECT_EQ(h.ReadMainVoltage(cam.ctx()), refused);

  // At the end of a power-on: every rail is set, the read's code is returned.
  cam.board().FailNext(kUnit, kRegMain, Board::Access::kRead);
  EXPECT_EQ(h.ExecutePowerOnSequence(cam.ctx()), refused);
  Timeline t = cam.Timeline();
  ASSERT_FALSE(t.empty());
  // The failed read leaves no "40 main" entry, so the DAC write before it is the last one. There
  // are no off entries after it either: the rails stay on and the caller learns of the failure
  // from the code.
  EXPECT_EQ(t.back(), "38 dac 2 = 2.20");
}

// ---------------------------------------------------------------------------
// The power-step runner's other steps (those of the other IMX4xx boards)

TEST(PowerStepRunner, RegisterStageSlotAndWaitStepsRunInOrder) {
  Quiet quiet;
  X4G3Camera cam(OptionsFor(kImx455));
  // The upper byte shows whether the masked step keeps the bits outside its mask: (0xAB00 with the
  // low byte cleared) | 0x0F = 0xAB0F.
  cam.cam().SetCameraReg(101, 0xAB00);
  // One step of each kind in a single run. The wait stands in the middle, so that the steps behind
  // it carry its 5 ms in the timeline while the register writes before it are checked by value.
  const SAL_IMX4xxPowerStep steps[] = {
      SAL_PowerStepRegister(100, 0x12345678),
      SAL_PowerStepRegister(101, 0x0F, 0xFF),  // low byte replaced
      SAL_PowerStepStage({0, 0, 0, 0, 0.0, 0, 3, 0}),  // power enable 3 alone
      SAL_PowerStepWait(5),
      SAL_PowerStepSlot(&SAL_Handlers::ReadMainVoltage),
      SAL_PowerStepDacRecord({1, 0, 2, 4, 2.5, 1, 0, 0}),
  };
  EXPECT_EQ(SAL_IMX4xx_RunPowerSteps(SAL_IMX4XX_KAVRI_FILE, cam.ctx(), steps, "test", 1),
            GC_ERR_SUCCESS);
  EXPECT_EQ(cam.cam().CameraWritesTo(100), std::vector<uint32_t>{0x12345678});
  EXPECT_EQ(cam.cam().CameraWritesTo(101), std::vector<uint32_t>{0xAB0F});
  // The stage step reaches the register as its power-enable number shifted to bit 27, 3 << 27 =
  // 0x18000000, in a single write.
  EXPECT_EQ(cam.cam().CameraWritesTo(SAL_KIT_REG_POWER_STAGE), std::vector<uint32_t>{3u << 27});
  // Camera-register and stage writes have no timeline entries. Both remaining steps stand at 5 ms,
  // since an access costs no virtual time here.
  EXPECT_EQ(cam.Timeline(), (Timeline{"5 main", "5 dac 2 = 2.50"}));
}

// Two ways of having nothing to call, a slot that is empty in the context and a null function in
// the step itself, must give the same code. Register 100 before and 102 after the failing step
// show where the run stopped.
TEST(PowerStepRunner, AnEmptySlotOrFunctionEndsTheRunBeforeTheNextStep) {
  Quiet quiet;
  for (const SAL_IMX4xxPowerStep failing :
       {SAL_PowerStepSlot(&SAL_Handlers::ExecutePowerOnSequence), SAL_PowerStepCall(nullptr)}) {
    X4G3Camera cam(OptionsFor(kImx455));
    // The slot step holds a pointer to the table member, not to a function, so it is looked up in
    // this context when the step runs and clearing the slot here is enough. The null-function case
    // does not depend on it.
    cam.ctx()->handlers.ExecutePowerOnSequence = nullptr;
    const SAL_IMX4xxPowerStep steps[] = {SAL_PowerStepRegister(100, 1), failing,
                                         SAL_PowerStepRegister(102, 1)};
    EXPECT_EQ(SAL_IMX4xx_RunPowerSteps(SAL_IMX4XX_KAVRI_FILE, cam.ctx(), steps, "test", 1),
              GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(cam.cam().CameraWritesTo(100), std::vector<uint32_t>{1});
    EXPECT_TRUE(cam.cam().CameraWritesTo(102).empty());
  }
}

// ---------------------------------------------------------------------------
// Monitors

TEST(X4G3Monitors, BusAndSenseCountsInVoltsAndAmperes) {
  struct Case {
    uint32_t counts;
    float volts;
    float amperes;
  };
  // One count is 0.488 mV on the bus and 0.1 mA on the sense side: 10240 * 0.000488 = 4.99712 V
  // and 2000 * 0.0001 = 0.2 A. The last case is the largest 16-bit count.
  for (const Case c : {Case{10240, 4.99712f, 1.024f}, Case{2000, 0.976f, 0.2f},
                       Case{0, 0.0f, 0.0f}, Case{0xFFFF, 31.981079f, 6.5535f}}) {
    SCOPED_TRACE(c.counts);
    EXPECT_FLOAT_EQ(SAL_IMX4xx_X4G3_BusVolts(c.counts), c.volts);
    EXPECT_FLOAT_EQ(SAL_IMX4xx_X4G3_SenseAmperes(c.counts), c.amperes);
  }
}

// The two probes get different counts, so swapped halves would show: 10240 on the bus prints as
// 5.00 and 2000 on the sense as 0.20.
TEST(X4G3Monitors, MainVoltageReadsRegister78AsBusAndSense) {
  X4G3Camera cam(OptionsFor(kImx455));
  cam.supply().SetProbeRaw(fakehw::kProbeMainBus, 10240);
  cam.supply().SetProbeRaw(fakehw::kProbeMainSense, 2000);
  int32_t r = -1;
  const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
    r = SAL_IMX4xx_X4G3_Initialize_ReadMainVoltage(cam.ctx());
  });
  EXPECT_EQ(r, GC_ERR_SUCCESS);
  EXPECT_NE(log.find("SAL_IMX4xx_X4G3_Initialize_ReadMainVoltage Read values: 5.00 0.20\n"),
            std::string::npos)
      << log;
  // Above the warning level it stays silent.
  EXPECT_EQ(kvtest::LoggedAt(KV_DL_ERROR,
                             [&] { SAL_IMX4xx_X4G3_Initialize_ReadMainVoltage(cam.ctx()); }),
            "");
}

// In a pair the odd code is the bus voltage and the even code below it the current, hence the
// order 1, 0, 3, 2 and so on. The log then names the values in the order they were read.
TEST(X4G3Monitors, PAC1934ReadOutTakesTheProbesInPairsBusFirst) {
  X4G3Camera cam(OptionsFor(kImx455));
  struct Probe {
    uint8_t code;
    uint16_t raw;
  };
  // Probes 1 and 3 hold the same 10240 counts but are printed with different precision, 5.00 and
  // 4.99712. Probe 5 gives 5000 * 0.000488 = 2.44 V and probe 7 4096 * 0.000488 = 1.99885 V.
  for (const Probe p : {Probe{1, 10240}, Probe{0, 2000}, Probe{3, 10240}, Probe{2, 2000},
                        Probe{5, 5000}, Probe{4, 1000}, Probe{7, 4096}, Probe{6, 0}}) {
    cam.supply().SetProbeRaw(p.code, p.raw);
  }
  int32_t r = -1;
  const std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    r = SAL_IMX4xx_X4G3_ReadAll_PAC1934VoltagesCurrents(cam.ctx());
  });
  EXPECT_EQ(r, GC_ERR_SUCCESS);
  EXPECT_EQ(cam.supply().probe_selects(), (std::vector<uint8_t>{1, 0, 3, 2, 5, 4, 7, 6}));
  EXPECT_NE(log.find("ZL-X4G3 Read all interface board Voltages, Currents: VCC_in= 5.00 ,I_in= "
                     "0.200 ,Vadj2= 4.99712 ,Iadj2= 0.20000 ,Vadj1= 2.44000 ,Iadj1= 0.10000 "
                     ",VCC_plt= 1.99885 ,I_plt= 0.00000 \n"),
            std::string::npos)
      << log;
}

// The failure is placed in the middle of a pair, so the test also shows that the current of that
// pair is not asked for once its voltage has failed.
TEST(X4G3Monitors, PAC1934ReadOutStopsAtTheFirstRegisterError) {
  Quiet quiet;
  X4G3Camera cam(OptionsFor(kImx455));
  const int32_t refused = RefusedReadCode(cam);
  // The third probe's read fails: the fourth is never selected.
  cam.board().OnWriteCheck(kUnit, fakehw::kRegProbe, [&cam](Board&, uint32_t value) {
    // The probe code sits in the top byte of the select write. The select itself is accepted; the
    // read of the same register that follows it is the access that fails.
    if ((value >> 24) == 3) cam.board().FailNext(kUnit, fakehw::kRegProbe, Board::Access::kRead);
    return true;
  });
  EXPECT_EQ(SAL_IMX4xx_X4G3_ReadAll_PAC1934VoltagesCurrents(cam.ctx()), refused);
  EXPECT_EQ(cam.supply().probe_selects(), (std::vector<uint8_t>{1, 0, 3}));
}

TEST(X4G3Monitors, ADS1115CountsOfRegisters83And90InVolts) {
  X4G3Options o = OptionsFor(kImx455);
  // 0x4000 counts on channel 1 (a hair above 4.096 V against truncation).
  o.rails = {4.0961, 1.4, 5.0, 3.3};
  X4G3Camera cam(o);
  // The start value of -1 would show any output the call did not fill.
  float v[4] = {-1, -1, -1, -1};
  ASSERT_EQ(SAL_IMX4xx_X4G3_Read_ADS1115Voltages(cam.ctx(), &v[0], &v[1], &v[2], &v[3]),
            GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(v[0], 4.096f);
  for (int ch = 1; ch < 4; ++ch) {
    // A count is worth 2 * 0.000125 = 0.00025 V, so 0x4000 = 16384 counts are 4.096 V. The
    // expected value is built from the model's count and not from the rail voltage, because the
    // conversion to counts loses what lies below one step.
    const double expected = fakehw::SupplyModel::AdsCount(o.rails[ch]) * 2 * 0.000125;
    EXPECT_FLOAT_EQ(v[ch], static_cast<float>(expected)) << "channel " << ch + 1;
  }
}

// ---------------------------------------------------------------------------
// High conversion gain and image area

TEST(X4G3Features, HighConversionGainIsBit24OfRegister68ThenTheUpdateStrobe) {
  struct Case {
    uint32_t value;
    uint32_t before;
    uint32_t after;
  };
  // The second case clears bit 24 while bits 29 and 30 stay set, 0x61000123 to 0x60000123. In the
  // third the bit is already set, and the register is still written once and the strobe still
  // follows.
  for (const Case c : {Case{1, 0x00000123, 0x01000123}, Case{0, 0x61000123, 0x60000123},
                       Case{1, 0x01000000, 0x01000000}}) {
    SCOPED_TRACE(c.before);
    X4G3Camera cam(OptionsFor(kImx455));
    // The feature starts at the opposite value, so the check of the stored value at the end cannot
    // pass by itself.
    imx4xx_test::Available(cam.def().HighConversionGain, 1 - c.value, 0, 1, 1);
    cam.cam().SetCameraReg(kReg68, c.before);
    EXPECT_EQ(cam.ctx()->handlers.SetHighConversionGain(cam.ctx(), c.value), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraWritesTo(kReg68), std::vector<uint32_t>{c.after});
    EXPECT_EQ(cam.cam().CameraWritesTo(kReg65), std::vector<uint32_t>{2});
    EXPECT_EQ(cam.def().HighConversionGain.value, c.value);
  }
}

TEST(X4G3Features, HighConversionGainOutsideItsRangeWritesNothing) {
  Quiet quiet;
  X4G3Camera cam(OptionsFor(kImx455));
  imx4xx_test::Available(cam.def().HighConversionGain, 0, 0, 1, 1);
  // The range is 0 to 1, so 2 is just above it. The test asks for some failure without fixing the
  // code; what counts is that neither the register nor the stored value changes.
  EXPECT_NE(cam.ctx()->handlers.SetHighConversionGain(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.cam().CameraWritesTo(kReg68).empty());
  EXPECT_EQ(cam.def().HighConversionGain.value, 0u);
}

// The values the image area enum offers in these tests; both have to be entries, since the tests
// switch in both directions.
constexpr uint32_t kImageAreas[] = {0, 1};

// A new image area runs UpdateSensorMode and passes its failure on; the
// value is stored when the mode change is done, the old one stays when it
// failed. The same value runs nothing.
TEST(X4G3Features, ImageAreaRunsTheModeChangeOnlyWhenItChangesAndReportsItsFailure) {
  Quiet quiet;
  struct Case {
    const char* name;
    uint32_t previous;
    uint32_t value;
    bool acquiring;
    int32_t expected;
  };
  // While acquiring, the mode change answers GC_ERR_ACCESS_DENIED. That makes the first case a
  // proof: success with acquisition running means that the mode change was not called at all.
  const Case cases[] = {
      {"same value while acquiring: no mode change", 1, 1, true, GC_ERR_SUCCESS},
      {"new value while acquiring: the mode change refuses", 0, 1, true, GC_ERR_ACCESS_DENIED},
      {"new value, mode change done", 1, 0, false, GC_ERR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X4G3Camera cam(OptionsFor(kImx455));
    sal_common_test::MakeEnum(cam.def().ImageArea, kImageAreas);
    cam.def().ImageArea.value = c.previous;
    cam.ctx()->acquisition_running = c.acquiring ? 1 : 0;
    EXPECT_EQ(cam.ctx()->handlers.SetImageArea(cam.ctx(), c.value), c.expected);
    EXPECT_EQ(cam.def().ImageArea.value,
              c.expected == GC_ERR_SUCCESS ? c.value : c.previous);
  }
}

// A new image area refused by the mode change while acquiring is applied
// by the same call after the acquisition: the mode change runs then (the
// cropper takes the new area's window) instead of the unchanged-value
// shortcut answering success with the sensor still in the old area.
TEST(X4G3Features, ImageAreaRefusedWhileAcquiringIsAppliedByTheSameCallLater) {
  Quiet quiet;
  X4G3Camera cam(OptionsFor(kImx455));
  sal_common_test::MakeEnum(cam.def().ImageArea, kImageAreas);
  cam.def().ImageArea.value = 0;
  // Binning of 1 by 1 selects the unbinned mode, on which the expected cropper value depends.
  cam.ctx()->fpga_binning_horizontal = 1;
  cam.ctx()->fpga_binning_vertical = 1;
  cam.ctx()->acquisition_running = 1;
  // The refused call must leave the stored value at 0. Had it stored 1, the second call would find
  // the value unchanged and skip the mode change.
  EXPECT_EQ(cam.ctx()->handlers.SetImageArea(cam.ctx(), 1), GC_ERR_ACCESS_DENIED);
  cam.ctx()->acquisition_running = 0;
  // Empties the write log, so that the cropper writes found below belong to the second call.
  cam.cam().ClearLogs();
  ASSERT_EQ(cam.ctx()->handlers.SetImageArea(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().ImageArea.value, 1u);
  // The active-and-masked cropper row of the IMX455's unbinned mode.
  const std::vector<uint32_t> cropper = cam.cam().CameraWritesTo(94);
  ASSERT_FALSE(cropper.empty());
  // The last write is compared, as it is the value the cropper is left with, however many came
  // before.
  EXPECT_EQ(cropper.back(), 0xB0000258u);
}

TEST(X4G3Features, ImageAreaWithoutRegisterAccessStoresNothing) {
  X4G3Camera cam(OptionsFor(kImx455));
  sal_common_test::MakeEnum(cam.def().ImageArea, kImageAreas);
  cam.def().ImageArea.value = 0;
  // Without the read handler the mode change cannot reach the registers. The setter has to return
  // that code and keep the old area, by the same rule as for a refusal.
  cam.cam().cam().dal()->handlers.GetReg = nullptr;
  EXPECT_EQ(SAL_IMX4xx_X4G3_SetImageArea(cam.ctx(), 1), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(cam.def().ImageArea.value, 0u);
}

// ---------------------------------------------------------------------------
// The board fill

// The slots that differ between two handler tables, by name.
std::set<std::string> ChangedSlots(const SAL_Handlers& a, const SAL_Handlers& b) {
  // The comparison below walks the table as a plain array of pointers. A member of another size or
  // a slot count that does not match would shift the offsets, so it stops the build here.
  static_assert(sizeof(SAL_Handlers) == SAL_SLOT_COUNT * sizeof(SAL_CommandFn));
  std::set<std::string> changed;
  for (uint32_t i = 0; i < SAL_SLOT_COUNT; ++i) {
    const size_t at = i * sizeof(SAL_CommandFn);
    if (std::memcmp(reinterpret_cast<const char*>(&a) + at, reinterpret_cast<const char*>(&b) + at,
                    sizeof(SAL_CommandFn)) != 0) {
      // The name list is indexed by slot position and therefore has to follow the member order of
      // SAL_Handlers.
      changed.insert(SAL_HandlerSlotNames[i]);
    }
  }
  return changed;
}

// The handler table as a select has it before the board's own fills:
// defaults, common, PCIe, IMX common and the IMX4xx fill.
SAL_Handlers SelectBase() {
  // Where two fills write the same slot the later one wins, so the order of the calls is part of
  // the result. The table is returned by value and outlives the context.
  sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(ctx.get());
  SAL_Common_Fill_Handlers(ctx.get());
  SAL_PCIe_Common_Fill_Handlers(ctx.get());
  SAL_IMX_Common_Fill_Handlers(ctx.get());
  SAL_IMX4xx_Fill_Handlers(ctx.get());
  return ctx->handlers;
}

// What a fill changes on top of SelectBase.
struct Filled {
  std::set<std::string> changed;
  SAL_Handlers handlers;
};
// Starts from the base table, applies one fill and compares. A slot that the fill sets to the
// function it already held does not count as changed.
Filled RunFill(void (*fill)(SAL_Context*)) {
  sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
  const SAL_Handlers before = SelectBase();
  ctx->handlers = before;
  fill(ctx.get());
  return {ChangedSlots(before, ctx->handlers), ctx->handlers};
}

const std::set<std::string> kBoardSlots = {"GetProbeValue", "SetProbeSelector", "SetImageArea",
                                           "InitializePowerSequence", "ReadMainVoltage"};

// The sets are compared as a whole, so a slot written in addition fails the test just like a
// missing one. The pointer checks then show that the right function sits in each slot.
TEST(X4G3Fill, TheBoardFillWritesTheFiveBoardSlotsAlone) {
  const Filled f = RunFill(&SAL_IMX4xx_X4G3_Fill_Handlers);
  EXPECT_EQ(f.changed, kBoardSlots);
  const SAL_Handlers& h = f.handlers;
  EXPECT_EQ(h.GetProbeValue, &SAL_ZL_X4G3_FF_GetProbeValue);
  EXPECT_EQ(h.SetProbeSelector, &SAL_ZL_X4G3_FF_SetProbeSelector);
  EXPECT_EQ(h.SetImageArea, &SAL_IMX4xx_X4G3_SetImageArea);
  EXPECT_EQ(h.InitializePowerSequence, &SAL_ZL_X4G3_FF_PowerSequenceInit);
  EXPECT_EQ(h.ReadMainVoltage, &SAL_IMX4xx_X4G3_Initialize_ReadMainVoltage);
}

TEST(X4G3Fill, EachSensorFillAddsItsSequencesModeChangeAndTheRegionSetters) {
  struct Case {
    uint32_t sensor_type;
    void (*fill)(SAL_Context*);
    SAL_CommandFn on;
    SAL_CommandFn mode;
    SAL_CommandFn off;
  };
  const Case cases[] = {
      {kImx411, &SAL_IMX411_X4G3_Fill_Handlers, &SAL_IMX411_X4G3_PowerOnSequence,
       &SAL_IMX411_X4G3_UpdateSensorMode, &SAL_IMX411_X4G3_PowerOffSequence},
      {kImx455, &SAL_IMX455_X4G3_Fill_Handlers, &SAL_IMX455_X4G3_PowerOnSequence,
       &SAL_IMX455_X4G3_UpdateSensorMode, &SAL_IMX455_X4G3_PowerOffSequence},
      {kImx461, &SAL_IMX461_X4G3_Fill_Handlers, &SAL_IMX461_X4G3_PowerOnSequence,
       &SAL_IMX461_X4G3_UpdateSensorMode, &SAL_IMX461_X4G3_PowerOffSequence},
  };
  // A sensor fill is expected to cover the board fill too: the five board slots plus six of its
  // own make eleven.
  std::set<std::string> expected = kBoardSlots;
  expected.insert({"SetHighConversionGain", "SetHeight", "SetOffsetY", "ExecutePowerOnSequence",
                   "UpdateSensorMode", "ExecutePowerOffSequence"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sensor_type);
    const Filled f = RunFill(c.fill);
    EXPECT_EQ(f.changed, expected);
    const SAL_Handlers& h = f.handlers;
    EXPECT_EQ(h.ExecutePowerOnSequence, c.on);
    EXPECT_EQ(h.UpdateSensorMode, c.mode);
    EXPECT_EQ(h.ExecutePowerOffSequence, c.off);
    // Gain, height and vertical offset use the same functions for the three sensors; the power
    // sequences and the mode change differ per sensor and come from the case.
    EXPECT_EQ(h.SetHighConversionGain, &SAL_IMX4xx_X4G3_SetHighConversionGain);
    EXPECT_EQ(h.SetHeight, &SAL_IMX4xx_X4G3_SetHeight);
    EXPECT_EQ(h.SetOffsetY, &SAL_IMX4xx_X4G3_SetOffsetY);
  }
}

}  // namespace
}  // namespace test_imx4xx_x4g3_test
