// The QRL board file of the IMX411 and IMX455 cameras on a kit board with
// the IMX4xx boards' power-sequence controller, supply DAC, clock manager
// and the kit's chip in the IMX4xx dialect (the X4G3 fixture's board, the
// QRL fill on top, the interface type 7): the power sequences against the
// board's tables (controller, DAC and rails, in virtual ms), the IMX411's
// clocks after power-on, sequences stopped part-way, the main monitor's
// 12-bit format, the sensor-board identity check and the fills.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_QRL_Handlers.h"
#include "tests/Layers/SAL/imx4xx_x4g3_test_support.h"
#include "tests/support/fake_hw/qrl_main_monitor.h"
#include "tests/support/log_capture.h"

namespace test_imx4xx_qrl_test {
namespace {

using fakehw::Board;
using fakehw::LensPowerController;
using imx4xx_test::kImx411;
using imx4xx_test::kImx455;
using imx4xx_test::kQrl;
using imx4xx_test::Quiet;
using imx4xx_x4g3_test::kRegController;
using imx4xx_x4g3_test::kRegDac;
using imx4xx_x4g3_test::kRegMain;
using imx4xx_x4g3_test::X4G3Camera;
using imx4xx_x4g3_test::X4G3Options;
using Timeline = std::vector<std::string>;
using Rails = std::vector<LensPowerController::RailChange>;

constexpr uint32_t kUnit = sal_common_test::kUnit;
constexpr float kClock72MHz = 72.0e6f;

// A QRL camera: the board of the X4G3 fixture (controller on 84, DAC on 75,
// monitor reads noted in the timeline) with the QRL fill of its sensor and
// a clock manager on the camera's unit.
class QrlCamera : public X4G3Camera {
 public:
  explicit QrlCamera(uint32_t sensor_type, const X4G3Options& base = {})
      : X4G3Camera(WithSensor(base, sensor_type)) {
    clock_port_ = fakehw::InstallClockManagerPort(board(), kUnit, {});
    def().DeviceClockFrequency.value = kClock72MHz;
    if (sensor_type == kImx411) {
      SAL_IMX411_QRL_Fill_Handlers(ctx());
    } else {
      SAL_IMX455_QRL_Fill_Handlers(ctx());
    }
    MarkStart();
  }
  fakehw::ClockManagerPort& clock_port() { return *clock_port_; }
  // The board's own monitor on register 78, answering word, from now on
  // (reads are no longer noted in the timeline).
  void SetMainWord(uint32_t word) {
    fakehw::QrlMainMonitor::Options monitor;
    monitor.word = word;
    main_monitor_ = fakehw::InstallQrlMainMonitor(board(), kUnit, monitor);
  }

 private:
  static X4G3Options WithSensor(X4G3Options o, uint32_t sensor_type) {
    o.camera.sensor_type = sensor_type;
    o.camera.interface_type = kQrl;
    return o;
  }
  std::shared_ptr<fakehw::ClockManagerPort> clock_port_;
  std::shared_ptr<fakehw::QrlMainMonitor> main_monitor_;
};

// Refuses the nth write (from 1) of a camera register from now on, as a
// failed bus access; answers the code such a refusal gives.
int32_t RefuseWrite(QrlCamera& cam, uint32_t address, int nth) {
  constexpr uint32_t kSpare = 200;
  cam.board().FailNext(kUnit, kSpare, Board::Access::kWrite);
  const int32_t refused = SAL_Kit_WriteCameraRegister(cam.ctx(), kSpare, 0);
  auto seen = std::make_shared<int>(0);
  cam.board().OnWriteCheck(kUnit, address,
                           [seen, nth](Board&, uint32_t) { return ++*seen != nth; });
  return refused;
}

// ---------------------------------------------------------------------------
// Power sequences: what the controller, the DAC and the rails see, in order,
// with the virtual ms since the sequence began.

struct SequenceCase {
  const char* name;
  uint32_t sensor_type;
  Timeline init;
  Timeline on;  // up to the main monitor (the IMX411's clocks follow it)
  Rails on_rails;
  Timeline off;
  uint32_t off_ms;
  Rails off_rails;
};

const SequenceCase kSequenceCases[] = {
    {"IMX411",
     kImx411,
     {"0 ctl 1 := 0x00", "0 ctl 3 := 0x00"},
     {"0 ctl 1 := 0x01", "5 ctl 1 := 0x03", "13 ctl 1 := 0x07", "18 ctl 1 := 0x0F",
      "23 ctl 1 := 0x1F", "138 ctl 1 := 0x3F", "158 main"},
     {{0, 0x01}, {5, 0x03}, {13, 0x07}, {18, 0x0F}, {23, 0x1F}, {138, 0x3F}},
     {"0 ctl 1 := 0x1F", "400 ctl 1 := 0x0F", "600 ctl 1 := 0x07", "800 ctl 1 := 0x03",
      "1000 ctl 1 := 0x01", "1200 ctl 1 := 0x00"},
     1700,
     {{0, 0x1F}, {400, 0x0F}, {600, 0x07}, {800, 0x03}, {1000, 0x01}, {1200, 0x00}}},
    {"IMX455",
     kImx455,
     {"0 ctl 1 := 0x00", "0 ctl 3 := 0xE0", "0 dac 1 = 0.00", "0 dac 2 = 0.00", "0 dac 4 = 0.00",
      "0 dac 8 = 0.00"},
     {"0 dac 2 = 4.50", "2 ctl 1 := 0x02", "4 ctl 1 := 0x06", "6 dac 4 = 1.80", "8 dac 1 = 4.50",
      "8 dac 8 = 4.60", "8 ctl 1 := 0x0E", "38 main"},
     {{2, 0x02}, {4, 0x06}, {8, 0x0E}},
     {"0 ctl 1 ?", "1 ctl 1 := 0x0E", "2 dac 1 = 0.00", "2 dac 8 = 0.00", "2 ctl 1 := 0x06",
      "302 dac 4 = 0.00", "502 ctl 1 := 0x02", "702 ctl 1 := 0x00", "752 dac 2 = 0.00"},
     754,
     {{2, 0x06}, {502, 0x02}, {702, 0x00}}},
};

TEST(QrlPowerSequences, InitOnAndOffFollowTheBoardTablesThroughTheSlots) {
  Quiet quiet;
  for (const SequenceCase& c : kSequenceCases) {
    SCOPED_TRACE(c.name);
    QrlCamera cam(c.sensor_type);
    // Pins left as inputs and outputs left on by an earlier life.
    cam.controller().SetPort(3, 0xFF);
    cam.controller().SetPort(1, 0x5A);
    SAL_Handlers& h = cam.ctx()->handlers;
    ASSERT_EQ(h.InitializePowerSequence(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Timeline(), c.init);

    cam.MarkStart();
    ASSERT_EQ(h.ExecutePowerOnSequence(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Timeline(), c.on);
    EXPECT_EQ(cam.RailLog(), c.on_rails);

    cam.MarkStart();
    ASSERT_EQ(h.ExecutePowerOffSequence(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Timeline(), c.off);
    EXPECT_EQ(cam.ElapsedMs(), c.off_ms);
    EXPECT_EQ(cam.RailLog(), c.off_rails);
    EXPECT_EQ(cam.controller().Port(1), 0);
    for (uint32_t channel : {1u, 2u, 4u, 8u}) EXPECT_EQ(cam.dac().ChannelVolts(channel), 0.0);
  }
}

TEST(QrlPowerSequences, TheIMX411NeverTouchesTheDacAndTheIMX455NeverTheClocks) {
  Quiet quiet;
  for (const uint32_t sensor : {kImx411, kImx455}) {
    SCOPED_TRACE(sensor);
    QrlCamera cam(sensor);
    SAL_Handlers& h = cam.ctx()->handlers;
    ASSERT_EQ(h.InitializePowerSequence(cam.ctx()), GC_ERR_SUCCESS);
    ASSERT_EQ(h.ExecutePowerOnSequence(cam.ctx()), GC_ERR_SUCCESS);
    ASSERT_EQ(h.ExecutePowerOffSequence(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.cam().CameraWritesTo(kRegDac).empty(), sensor == kImx411);
    EXPECT_EQ(cam.clock_port().entries().empty(), sensor == kImx455);
  }
}

// The clock manager program that asks for clock_0, twice that and nothing
// on a board of its own, and the virtual ms it takes there.
struct ClockProgram {
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> entries;
  uint32_t ms;
};
ClockProgram ClockProgramFor(float clock_0) {
  fakehw::VirtualClock clock;
  sal_common_test::BoardCamera reference;
  reference.board().AttachClock(&clock);
  auto port = fakehw::InstallClockManagerPort(reference.board(), kUnit, {});
  float c0 = clock_0, c1 = 2.0f * clock_0, c2 = 0.0f;
  const uint32_t began = clock.Now();
  EXPECT_EQ(SAL_Common_SetClock(reference.ctx(), &c0, &c1, &c2), GC_ERR_SUCCESS);
  ClockProgram program{{}, clock.Now() - began};
  for (const auto& e : port->entries()) program.entries.emplace_back(e.address, e.value, e.keep_mask);
  reference.board().DetachClock();
  return program;
}

TEST(QrlIMX411PowerOn, WaitsThenReadsTheSupplyThenAsksForTheSensorClocksAndWaits20Ms) {
  Quiet quiet;
  struct Case {
    float device_clock_hz;
    double mhz;
  };
  for (const Case c : {Case{72.0e6f, 72.0}, Case{54.0e6f, 54.0}}) {
    SCOPED_TRACE(c.mhz);
    const ClockProgram expected = ClockProgramFor(static_cast<float>(c.mhz));
    QrlCamera cam(kImx411);
    cam.def().DeviceClockFrequency.value = c.device_clock_hz;
    cam.MarkStart();
    ASSERT_EQ(cam.ctx()->handlers.ExecutePowerOnSequence(cam.ctx()), GC_ERR_SUCCESS);
    // 158 ms of waits before the monitor, whatever the message says.
    const Timeline t = cam.Timeline();
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back(), "158 main");
    // The clock manager got exactly the program of (f, 2f, off), after the
    // monitor; 20 ms follow it.
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> entries;
    for (const auto& e : cam.clock_port().entries()) {
      entries.emplace_back(e.address, e.value, e.keep_mask);
    }
    EXPECT_EQ(entries, expected.entries);
    EXPECT_NEAR(cam.clock_port().OutputMhz(0, 250.0), c.mhz, 0.5);
    EXPECT_NEAR(cam.clock_port().OutputMhz(1, 250.0), 2 * c.mhz, 1.0);
    EXPECT_EQ(cam.ElapsedMs(), 158 + expected.ms + 20);
  }
}

TEST(QrlIMX411PowerOn, TellsOfThreeHundredMsAtTheWarningLevel) {
  QrlCamera cam(kImx411);
  const std::string log = kvtest::LoggedAt(
      KV_DL_WARNING, [&] { cam.ctx()->handlers.ExecutePowerOnSequence(cam.ctx()); });
  EXPECT_NE(log.find("SAL_IMX411_Initialize: Waiting 300ms for power stage initialization\n"),
            std::string::npos)
      << log;
}

TEST(QrlPowerSequences, EnableOutputWritesTheOutputPortAsGiven) {
  Quiet quiet;
  QrlCamera cam(kImx411);
  for (const uint8_t mask : {uint8_t{0x2A}, uint8_t{0xFF}, uint8_t{0x00}}) {
    cam.MarkStart();
    EXPECT_EQ(SAL_IMX411_PowerSequenceEnableOutput(cam.ctx(), mask), GC_ERR_SUCCESS);
    char expected[24];
    std::snprintf(expected, sizeof(expected), "0 ctl 1 := 0x%02X", mask);
    EXPECT_EQ(cam.Timeline(), Timeline{expected});
    EXPECT_EQ(cam.controller().Port(1), mask);
  }
}

// ---------------------------------------------------------------------------
// A sequence stopped part-way stays so: later steps are not played, nothing
// is undone, and the failure reaches the caller.

TEST(QrlSupplyFaults, AStepFailingPartWayLeavesTheOutputsWhereTheyGot) {
  Quiet quiet;
  struct Case {
    const char* name;
    uint32_t sensor_type;
    bool power_on;
    uint32_t failing_register;
    int nth_write;
    Timeline written;
    uint8_t outputs;
  };
  const Case cases[] = {
      {"IMX411 on, fourth output", kImx411, true, kRegController, 4,
       {"0 ctl 1 := 0x01", "5 ctl 1 := 0x03", "13 ctl 1 := 0x07"}, 0x07},
      {"IMX455 on, DAC channel 1", kImx455, true, kRegDac, 3,
       {"0 dac 2 = 4.50", "2 ctl 1 := 0x02", "4 ctl 1 := 0x06", "6 dac 4 = 1.80"}, 0x06},
      {"IMX411 off, third output", kImx411, false, kRegController, 3,
       {"0 ctl 1 := 0x1F", "400 ctl 1 := 0x0F"}, 0x0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QrlCamera cam(c.sensor_type);
    SAL_Handlers& h = cam.ctx()->handlers;
    if (!c.power_on) {
      ASSERT_EQ(h.ExecutePowerOnSequence(cam.ctx()), GC_ERR_SUCCESS);
    }
    cam.MarkStart();
    const int32_t refused = RefuseWrite(cam, c.failing_register, c.nth_write);
    ASSERT_NE(refused, GC_ERR_SUCCESS);
    int32_t r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      r = (c.power_on ? h.ExecutePowerOnSequence : h.ExecutePowerOffSequence)(cam.ctx());
    });
    EXPECT_EQ(r, refused);
    EXPECT_EQ(cam.Timeline(), c.written);
    EXPECT_EQ(cam.controller().Port(1), c.outputs);
    EXPECT_NE(log.find("kvFGenTL Fatal error: Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                       "SAL_IMX4xx_QRL_Handlers SAL_IMX4"),
              std::string::npos)
        << log;
    // A power-on stopped part-way asks for no clocks.
    if (c.power_on) {
      EXPECT_TRUE(cam.clock_port().entries().empty());
    }
  }
}

TEST(QrlSupplyFaults, ABusyControllerOrDacEndsTheSequenceWithATimeOutAtTheOperationTimer) {
  Quiet quiet;
  struct Case {
    const char* name;
    uint32_t sensor_type;
    bool stuck_controller;
    bool stuck_dac;
    size_t writes;  // up to and with the busy one
  };
  const Case cases[] = {
      {"IMX411 controller", kImx411, true, false, 1},
      {"IMX455 controller", kImx455, true, false, 2},
      {"IMX455 DAC", kImx455, false, true, 1},
  };
  constexpr uint32_t kTimerMs = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X4G3Options o;
    o.controller.stuck_busy = c.stuck_controller;
    o.dac.never_done = c.stuck_dac;
    QrlCamera cam(c.sensor_type, o);
    // Every access costs a virtual ms, so that the pause-free polls run out.
    cam.board().SetAccessCost(1);
    cam.cam().ArmTimer(kTimerMs);
    EXPECT_EQ(cam.ctx()->handlers.ExecutePowerOnSequence(cam.ctx()), GC_ERR_TIMEOUT);
    EXPECT_GE(cam.ElapsedMs(), kTimerMs);
    // Nothing after the busy part was written.
    EXPECT_EQ(cam.cam().CameraWritesTo(kRegController).size() +
                  cam.cam().CameraWritesTo(kRegDac).size(),
              c.writes);
  }
}

TEST(QrlSupplyFaults, AFailedClockSettingEndsTheIMX411PowerOnWithItsCode) {
  Quiet quiet;
  fakehw::ClockManagerPort::Options stuck;
  stuck.stuck_busy = true;
  QrlCamera cam(kImx411);
  fakehw::InstallClockManagerPort(cam.board(), kUnit, stuck);
  cam.board().SetAccessCost(1);
  cam.cam().ArmTimer(400);
  EXPECT_EQ(cam.ctx()->handlers.ExecutePowerOnSequence(cam.ctx()), GC_ERR_TIMEOUT);
  EXPECT_EQ(cam.controller().Port(1), 0x3F);
}

// ---------------------------------------------------------------------------
// The main supply monitor in the board's 12-bit format

TEST(QrlMonitor, BusAndSenseFieldsInVoltsAndAmperes) {
  struct Case {
    uint32_t word;
    float volts;
    float amperes;
  };
  const Case cases[] = {
      {0x00A01280, 4.736f, 0.053333f},  // bus 592, sense 20
      {0xFFFFFFFF, 32.76f, 10.92f},     // both fields full, the rest ignored
      {0x80078007, 0.0f, 0.0f},         // only the bits outside the fields
      {0x7FF87FF8, 32.76f, 10.92f},     // only the fields
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_FLOAT_EQ(SAL_IMX4xx_QRL_BusVolts(c.word), c.volts);
    EXPECT_NEAR(SAL_IMX4xx_QRL_SenseAmperes(c.word), c.amperes, 1e-5);
  }
}

TEST(QrlMonitor, MainVoltageReadsRegister78ForEitherSensorUnderTheIMX411Name) {
  for (const uint32_t sensor : {kImx411, kImx455}) {
    SCOPED_TRACE(sensor);
    QrlCamera cam(sensor);
    cam.SetMainWord(0x00A01280);
    int32_t r = -1;
    const std::string log = kvtest::LoggedAt(
        KV_DL_WARNING, [&] { r = cam.ctx()->handlers.ReadMainVoltage(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_SUCCESS);
    EXPECT_NE(log.find("SAL_IMX411_Initialize Read values: 4.74 0.05\n"), std::string::npos)
        << log;
    EXPECT_EQ(kvtest::LoggedAt(KV_DL_ERROR, [&] { cam.ctx()->handlers.ReadMainVoltage(cam.ctx()); }),
              "");
  }
}

TEST(QrlMonitor, AFailedReadReachesTheCallerAndEndsThePowerOn) {
  Quiet quiet;
  QrlCamera cam(kImx455);
  constexpr uint32_t kSpare = 200;
  uint32_t value = 0;
  cam.board().FailNext(kUnit, kSpare, Board::Access::kRead);
  const int32_t refused = SAL_Kit_ReadCameraRegister(cam.ctx(), kSpare, &value);
  ASSERT_NE(refused, GC_ERR_SUCCESS);
  cam.board().FailNext(kUnit, kRegMain, Board::Access::kRead);
  EXPECT_EQ(cam.ctx()->handlers.ReadMainVoltage(cam.ctx()), refused);
  cam.board().FailNext(kUnit, kRegMain, Board::Access::kRead);
  EXPECT_EQ(cam.ctx()->handlers.ExecutePowerOnSequence(cam.ctx()), refused);
  EXPECT_EQ(cam.controller().Port(1), 0x0E);
}

// ---------------------------------------------------------------------------
// The sensor-board identity check

// The slot calls of the check, by name and first argument, in order; the
// spies forward the line slots to the handlers they replaced and answer
// disable_result for DisableSensor.
struct SlotCalls {
  static inline std::vector<std::pair<std::string, uint32_t>> calls;
  static inline int32_t disable_result = GC_ERR_SUCCESS;
  // The line slots watched, their names and the handlers they replaced.
  static constexpr SAL_SetU32Fn SAL_Handlers::*kLineSlots[] = {
      &SAL_Handlers::SetLineSelector, &SAL_Handlers::SetLineMode, &SAL_Handlers::SetLineSource,
      &SAL_Handlers::SetLineInverter};
  static constexpr const char* kLineNames[] = {"LineSelector", "LineMode", "LineSource",
                                               "LineInverter"};
  static constexpr int kSource = 2;
  static inline SAL_SetU32Fn lines[4] = {};

  static int32_t Disable(SAL_Context*) {
    calls.emplace_back("DisableSensor", 0);
    return disable_result;
  }
  template <int I>
  static int32_t Line(SAL_Context* c, uint32_t v) {
    calls.emplace_back(kLineNames[I], v);
    return lines[I](c, v);
  }
  static void Watch(SAL_Handlers& h, int32_t disable) {
    calls.clear();
    disable_result = disable;
    h.DisableSensor = &Disable;
    const SAL_SetU32Fn spies[] = {&Line<0>, &Line<1>, &Line<2>, &Line<3>};
    for (int i = 0; i < 4; ++i) {
      lines[i] = h.*kLineSlots[i];
      h.*kLineSlots[i] = spies[i];
    }
  }
};

using Calls = std::vector<std::pair<std::string, uint32_t>>;

Calls WrongBoardCalls() {
  Calls calls = {{"DisableSensor", 0}};
  for (uint32_t line = 0; line < 4; ++line) {
    calls.insert(calls.end(), {{"LineSelector", line},
                               {"LineMode", 1},
                               {"LineSource", 11},
                               {"LineInverter", 0}});
  }
  calls.emplace_back("LineSource", 0);
  return calls;
}

TEST(QrlCheckSensor, OnlyAnIMX411BoardPassesAnyOtherIsDisabledAndSignalledOnLines0To3) {
  struct Case {
    uint8_t id;
    int32_t result;
  };
  for (const Case c : {Case{0xB3, GC_ERR_SUCCESS}, Case{0xB2, -10012}, Case{0x00, -10012},
                       Case{0xFF, -10012}, Case{0x3B, -10012}}) {
    SCOPED_TRACE(static_cast<int>(c.id));
    QrlCamera cam(kImx411);
    cam.cam().chip().SetReg(0x158, c.id);
    SlotCalls::Watch(cam.ctx()->handlers, GC_ERR_SUCCESS);
    int32_t r = 0;
    const std::string log =
        kvtest::LoggedAt(KV_DL_ERROR, [&] { r = SAL_IMX_QRL_CheckSensor(cam.ctx()); });
    EXPECT_EQ(r, c.result);
    const bool wrong = c.result != GC_ERR_SUCCESS;
    EXPECT_EQ(SlotCalls::calls, wrong ? WrongBoardCalls() : Calls{});
    EXPECT_EQ(log.find("SAL_IMX_QRL_CheckSensor Error: Sensor board is not IMX411\n") !=
                  std::string::npos,
              wrong)
        << log;
    // Nothing is written to the sensor either way.
    EXPECT_TRUE(cam.cam().SensorWrites().empty());
    if (wrong) {
      // Line 3 stays selected, in output mode, not inverted, its source 0.
      uint32_t source = 99;
      EXPECT_EQ(cam.def().LineSelector.value, 3u);
      ASSERT_EQ(SAL_Common_GetLineSource(cam.ctx(), &source), GC_ERR_SUCCESS);
      EXPECT_EQ(source, 0u);
      uint32_t mode = 0;
      ASSERT_EQ(SAL_Common_GetLineMode(cam.ctx(), &mode), GC_ERR_SUCCESS);
      EXPECT_EQ(mode, 1u);
    }
  }
}

TEST(QrlCheckSensor, AFailingSlotEndsTheCheckWithItsCodeInsteadOfTheBoardCode) {
  Quiet quiet;
  // DisableSensor failing: no line is touched.
  {
    QrlCamera cam(kImx411);
    cam.cam().chip().SetReg(0x158, 0x00);
    SlotCalls::Watch(cam.ctx()->handlers, GC_ERR_TIMEOUT);
    EXPECT_EQ(SAL_IMX_QRL_CheckSensor(cam.ctx()), GC_ERR_TIMEOUT);
    EXPECT_EQ(SlotCalls::calls, (Calls{{"DisableSensor", 0}}));
  }
  // A line source the lines refuse: the check stops at the first one.
  {
    QrlCamera cam(kImx411);
    cam.cam().chip().SetReg(0x158, 0x00);
    SlotCalls::Watch(cam.ctx()->handlers, GC_ERR_SUCCESS);
    SlotCalls::lines[SlotCalls::kSource] = [](SAL_Context*, uint32_t) -> int32_t {
      return GC_ERR_INVALID_PARAMETER;
    };
    EXPECT_EQ(SAL_IMX_QRL_CheckSensor(cam.ctx()), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(SlotCalls::calls, (Calls{{"DisableSensor", 0},
                                       {"LineSelector", 0},
                                       {"LineMode", 1},
                                       {"LineSource", 11}}));
  }
  // The sensor port never idle: the read's time-out, nothing disabled.
  {
    imx4xx_x4g3_test::X4G3Options o;
    o.camera.use_chip_options = true;
    o.camera.chip = imx4xx_test::Imx4xxChip(kImx411);
    o.camera.chip.stuck_busy = true;
    QrlCamera cam(kImx411, o);
    SlotCalls::Watch(cam.ctx()->handlers, GC_ERR_SUCCESS);
    cam.board().SetAccessCost(1);
    cam.cam().ArmTimer(50);
    EXPECT_EQ(SAL_IMX_QRL_CheckSensor(cam.ctx()), GC_ERR_TIMEOUT);
    EXPECT_TRUE(SlotCalls::calls.empty());
  }
}

// ---------------------------------------------------------------------------
// Null contexts

TEST(QrlHandlers, ANullContextIsRefusedWithTheFilesFormUnderTheHandlersName) {
  struct Case {
    const char* name;
    int32_t (*call)();
  };
  const Case cases[] = {
      {"SAL_IMX411_PowerSequenceInit", [] { return SAL_IMX411_PowerSequenceInit(nullptr); }},
      {"SAL_IMX455_PowerSequenceInit", [] { return SAL_IMX455_PowerSequenceInit(nullptr); }},
      {"SAL_IMX411_PowerOnSequence", [] { return SAL_IMX411_PowerOnSequence(nullptr); }},
      {"SAL_IMX455_PowerOnSequence", [] { return SAL_IMX455_PowerOnSequence(nullptr); }},
      {"SAL_IMX411_PowerOffSequence", [] { return SAL_IMX411_PowerOffSequence(nullptr); }},
      {"SAL_IMX455_PowerOffSequence", [] { return SAL_IMX455_PowerOffSequence(nullptr); }},
      {"SAL_IMX411_PowerSequenceEnableOutput",
       [] { return SAL_IMX411_PowerSequenceEnableOutput(nullptr, 1); }},
      {"SAL_IMX4xx_QRL_Initialize_ReadMainVoltage",
       [] { return SAL_IMX4xx_QRL_Initialize_ReadMainVoltage(nullptr); }},
      {"SAL_IMX_QRL_CheckSensor", [] { return SAL_IMX_QRL_CheckSensor(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t r = 0;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { r = c.call(); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    const std::string form =
        std::string("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/SAL_IMX4xx_QRL_Handlers ") +
        c.name + "/Line:";
    EXPECT_NE(log.find(form), std::string::npos) << log;
  }
}

// ---------------------------------------------------------------------------
// The fills

// The handler table as a QRL select has it before its sensor fill.
SAL_Handlers SelectBase() {
  sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
  SAL_Default_Fill_Handlers(ctx.get());
  SAL_Common_Fill_Handlers(ctx.get());
  SAL_PCIe_Common_Fill_Handlers(ctx.get());
  SAL_IMX_Common_Fill_Handlers(ctx.get());
  SAL_IMX4xx_Fill_Handlers(ctx.get());
  return ctx->handlers;
}

bool SameTable(const SAL_Handlers& a, const SAL_Handlers& b) {
  return std::memcmp(&a, &b, sizeof(SAL_Handlers)) == 0;
}

TEST(QrlFill, EachSensorFillWritesItsModeChangePowerSetAndMonitorAndNothingElse) {
  struct Case {
    const char* name;
    void (*fill)(SAL_Context*);
    SAL_CommandFn mode;  // null: the fill keeps the base's
    SAL_CommandFn init;
    SAL_CommandFn on;
    SAL_CommandFn off;
  };
  const Case cases[] = {
      {"IMX411", &SAL_IMX411_QRL_Fill_Handlers, &SAL_IMX411_UpdateSensorMode,
       &SAL_IMX411_PowerSequenceInit, &SAL_IMX411_PowerOnSequence, &SAL_IMX411_PowerOffSequence},
      {"IMX455", &SAL_IMX455_QRL_Fill_Handlers, &SAL_IMX455_UpdateSensorMode,
       &SAL_IMX455_PowerSequenceInit, &SAL_IMX455_PowerOnSequence, &SAL_IMX455_PowerOffSequence},
      {"IMX411 power set alone (IMX811 selects)", &SAL_IMX4xx_QRL_Fill_Handlers, nullptr,
       &SAL_IMX411_PowerSequenceInit, &SAL_IMX411_PowerOnSequence, &SAL_IMX411_PowerOffSequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SAL_Handlers base = SelectBase();
    sal_test::ContextPtr ctx = sal_test::MakeZeroContext();
    ctx->handlers = base;
    c.fill(ctx.get());
    SAL_Handlers expected = base;
    if (c.mode != nullptr) expected.UpdateSensorMode = c.mode;
    expected.InitializePowerSequence = c.init;
    expected.ExecutePowerOnSequence = c.on;
    expected.ExecutePowerOffSequence = c.off;
    expected.ReadMainVoltage = &SAL_IMX4xx_QRL_Initialize_ReadMainVoltage;
    EXPECT_TRUE(SameTable(ctx->handlers, expected));
    // Height and OffsetY stay the base's.
    EXPECT_EQ(ctx->handlers.SetHeight, &SAL_IMX4xx_SetHeight);
    EXPECT_EQ(ctx->handlers.SetOffsetY, &SAL_IMX4xx_SetOffsetY);
  }
}

}  // namespace
}  // namespace test_imx4xx_qrl_test
