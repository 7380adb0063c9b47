// Bring-up and power of the IMX661 cameras on the X4G3 board (Initialize,
// EnableSensor, the power sequences, DisableSensor, standby, the
// voltage-drop measurement and the link training) on a kit board that
// carries what the board has: the kit's IMX661 chip behind register 66, the
// SLVS-EC link, the 16-pin power-sequence controller on register 84, the
// power stage on register 76, the supply monitors, the clock manager and
// the stream status. The context is built as the model's select builds it
// and the handlers are called directly on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Internal.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/cmv_test_support.h"
#include "tests/Layers/SAL/imx661_test_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/kit_pcie_qrl_board.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/log_capture.h"

namespace test_imx661_power_test {
namespace {

using imx661_test::Quiet;

constexpr uint32_t kUnit = sal_common_test::kUnit;
constexpr uint32_t kRegController = 84;
constexpr uint32_t kRegSensorPort = 66;
constexpr uint32_t kImx4xxPortWrite = 0x01000000;  // register 66: a sensor write
constexpr uint8_t kOutLow = fakehw::LensPowerController::kDualOutputLow;     // 2
constexpr uint8_t kOutHigh = fakehw::LensPowerController::kDualOutputHigh;   // 3
constexpr uint8_t kDirLow = fakehw::LensPowerController::kDualDirectionLow;  // 6
constexpr uint8_t kDirHigh = fakehw::LensPowerController::kDualDirectionHigh;  // 7

struct CameraSetup {
  uint32_t model_id = 1787;
  fakehw::SlvsEcLink::Options link = imx661_test::Imx661Link();
  std::optional<fakehw::LensPowerController::Options> controller = std::nullopt;
  fakehw::PowerStageDac::Options stage{};
};

// The sensor file's test camera with the kit's power hardware of the X4G3
// IMX661 board added (the 16-pin controller, the power stage, the supply
// monitors with the measurement load on port 2, the clock manager and the
// stream status) and the handler table as the model's select builds it
// (the model's definition, the common, PCIe and IMX661 fills).
class Imx661Camera {
 public:
  explicit Imx661Camera(const CameraSetup& s = {}) : cam_(imx661_test::Options{.link = s.link}) {
    fakehw::Board& board = cam_.board();
    fakehw::PcieModelData data;
    std::string why;
    EXPECT_TRUE(fakehw::FindPcieModelData(s.model_id, &data, &why)) << why;
    controller_ = fakehw::InstallLensPowerController(
        board, kUnit, s.controller.value_or(fakehw::PcieKitImx661ControllerOptions(data)));
    stage_ = fakehw::InstallPowerStageDac(board, kUnit, s.stage);
    fakehw::SupplyModel::Options supply = fakehw::PcieKitImx661SupplyOptions(data);
    supply.power_controller = controller_;
    supply_ = fakehw::InstallSupplyModel(board, kUnit, supply);
    fakehw::InstallClockManagerPort(board, kUnit, {});
    fakehw::InstallStreamStatus(board, kUnit);
    cam_.cam().dal()->handlers.DataStreamGetInfo = &cmv_test::TransportIdle;

    SAL_Context* c = ctx();
    const uint8_t bit_depth = static_cast<uint8_t>(c->definition.SensorBitDepth.value);
    const SAL_FillFn definition = SAL_DefinitionFillForModel(data.model_id);
    EXPECT_NE(definition, nullptr);
    if (definition != nullptr) definition(c);
    SAL_Common_Fill_Handlers(c);
    SAL_PCIe_Common_Fill_Handlers(c);
    SAL_IMX661_Fill_Handlers(c);
    c->definition.SensorBitDepth.value = bit_depth;
  }
  ~Imx661Camera() { std::free(ctx()->spec_contexts.spec_context1.ptr); }
  Imx661Camera(const Imx661Camera&) = delete;
  Imx661Camera& operator=(const Imx661Camera&) = delete;

  // Forgets every log; times count from now.
  void MarkStart() {
    cam_.ClearLogs();
    controller_->ClearLog();
    start_ms_ = cam_.clock().Now();
  }
  uint32_t ElapsedMs() { return cam_.clock().Now() - start_ms_; }

  // The board's writes since MarkStart in order, as text: "ctl 2 := 0x06"
  // and "ctl 2 ?" for controller commands, "sen 0x0107 := 0x20" for sensor
  // writes (reads of the sensor port left out), "76 := 0x..." and
  // "64 := 0x4C80" for other camera registers.
  std::vector<std::string> Trace() {
    std::vector<std::string> out;
    char text[64];
    for (const fakehw::Board::Write& w : cam_.board().write_log()) {
      if (w.unit != kUnit) continue;
      if (w.address == kRegController) {
        const unsigned reg = (w.value >> 8) & 0xFF;
        if ((w.value & 0xFF) == 0x71) {
          std::snprintf(text, sizeof(text), "ctl %u ?", reg);
        } else {
          std::snprintf(text, sizeof(text), "ctl %u := 0x%02X", reg, (w.value >> 16) & 0xFF);
        }
      } else if (w.address == kRegSensorPort) {
        if ((w.value & kImx4xxPortWrite) == 0) continue;
        std::snprintf(text, sizeof(text), "sen 0x%04X := 0x%02X", (w.value >> 8) & 0xFFFF,
                      w.value & 0xFF);
      } else {
        std::snprintf(text, sizeof(text), "%u := 0x%X", w.address, w.value);
      }
      out.emplace_back(text);
    }
    return out;
  }

  // The sensor registers written since MarkStart.
  std::set<uint32_t> SensorAddressesWritten() const {
    std::set<uint32_t> out;
    for (const auto& w : cam_.SensorWrites()) out.insert(w.address);
    return out;
  }

  // Controller commands since MarkStart with their times from the mark.
  std::vector<fakehw::LensPowerController::Event> ControllerEvents() const {
    std::vector<fakehw::LensPowerController::Event> events = controller_->events();
    for (auto& e : events) e.time_ms -= start_ms_;
    return events;
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  fakehw::Board& board() { return cam_.board(); }
  fakehw::SensorChip& chip() { return cam_.chip(); }
  fakehw::SlvsEcLink& link() { return cam_.link(); }
  fakehw::LensPowerController& controller() { return *controller_; }
  fakehw::PowerStageDac& stage() { return *stage_; }
  uint32_t Reg(uint32_t address) const { return cam_.CameraReg(address); }
  void SetReg(uint32_t address, uint32_t value) { cam_.SetCameraReg(address, value); }

 private:
  imx661_test::Imx661Camera cam_;
  std::shared_ptr<fakehw::LensPowerController> controller_;
  std::shared_ptr<fakehw::PowerStageDac> stage_;
  std::shared_ptr<fakehw::SupplyModel> supply_;
  uint32_t start_ms_ = 0;
};

fakehw::SlvsEcLink::Options LinkLockingAt(int start) {
  fakehw::SlvsEcLink::Options o = imx661_test::Imx661Link();
  o.lock_after_starts = start;
  return o;
}

fakehw::SlvsEcLink::Options LinkNeverLocking() {
  fakehw::SlvsEcLink::Options o = imx661_test::Imx661Link();
  o.lock = fakehw::SlvsEcLink::Lock::kNever;
  return o;
}

fakehw::SlvsEcLink::Options LinkNeverReady() {
  fakehw::SlvsEcLink::Options o = imx661_test::Imx661Link();
  o.never_ready = true;
  return o;
}

fakehw::LensPowerController::Options StuckController() {
  fakehw::LensPowerController::Options o = fakehw::PcieKitImx661ControllerOptions({});
  o.stuck_busy = true;
  return o;
}

// Where the entries of want appear in trace, in order; a failure names the
// first entry missing after the one before it.
void ExpectInOrder(const std::vector<std::string>& trace, const std::vector<std::string>& want) {
  auto at = trace.begin();
  for (const std::string& entry : want) {
    at = std::find(at, trace.end(), entry);
    if (at == trace.end()) {
      ADD_FAILURE() << "\"" << entry << "\" missing (or out of order)";
      return;
    }
    ++at;
  }
}

ptrdiff_t IndexOf(const std::vector<std::string>& trace, const std::string& entry) {
  const auto at = std::find(trace.begin(), trace.end(), entry);
  return at == trace.end() ? -1 : at - trace.begin();
}

// The register-76 words of a table applied on a power stage of its own.
std::vector<uint32_t> StageWordsOf(const std::vector<PowerStageStep>& table) {
  fakehw::VirtualClock clock;
  sal_common_test::BoardCamera cam({69, 1, 8});
  cam.board().AttachClock(&clock);
  auto stage = fakehw::InstallPowerStageDac(cam.board(), kUnit, {});
  EXPECT_EQ(SAL_CMV_PowerStageInit(cam.ctx(), table.data(),
                                   static_cast<uint32_t>(table.size() * sizeof(PowerStageStep))),
            GC_ERR_SUCCESS);
  cam.board().DetachClock();
  return stage->words();
}

std::vector<PowerStageStep> EnableStages() {
  return {std::begin(sal_imx661::kEnableStages), std::end(sal_imx661::kEnableStages)};
}

// ---------------------------------------------------------------------------
// A missing context

TEST(Imx661PowerGuards, AMissingContextIsRefusedWithTheFileAndHandlerNamed) {
  struct Case {
    const char* name;
    int32_t (*call)(SAL_Context*);
  };
  const Case cases[] = {
      {"SAL_IMX661_Initialize", &SAL_IMX661_Initialize},
      {"SAL_IMX661_EnableSensor", &SAL_IMX661_EnableSensor},
      {"SAL_IMX661_DisableSensor", &SAL_IMX661_DisableSensor},
      {"SAL_IMX661_PowerOnSequence", &SAL_IMX661_PowerOnSequence},
      {"SAL_IMX661_PowerOffSequence", &SAL_IMX661_PowerOffSequence},
      {"SAL_IMX661_Measurement_VoltageDropCompensation",
       &SAL_IMX661_Measurement_VoltageDropCompensation},
      {"SAL_IMX661_SetSensorStandby",
       [](SAL_Context* c) { return SAL_IMX661_SetSensorStandby(c, 1); }},
      {"SAL_IMX661_Train", [](SAL_Context* c) { return SAL_IMX661_Train(c, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(4, [&] { r = c.call(nullptr); });
    EXPECT_EQ(r, GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(log.find(std::string("kvFGenTL Fatal error: ctx is zero in:../Layers/SAL/B/"
                                   "SAL_IMX661_X4G3_FF_Handlers ") +
                       c.name + "/Line:"),
              std::string::npos)
        << log;
  }
}

// ---------------------------------------------------------------------------
// EnableSensor

TEST(Imx661Enable, PowersTheBoardProgramsTheSensorAndTrainsInOrder) {
  Imx661Camera cam;
  cam.SetReg(65, 0);
  cam.MarkStart();
  ASSERT_EQ(SAL_IMX661_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
  const std::vector<std::string> trace = cam.Trace();
  ExpectInOrder(trace, {
                           // Controller ports and the enable word.
                           "ctl 2 := 0x00", "ctl 3 := 0x20", "ctl 6 := 0x00", "ctl 7 := 0xCB",
                           "64 := 0x4C80",
                           // The measurement load on port 2, then off.
                           "ctl 2 := 0x10", "ctl 2 := 0x00",
                           // The supplies' switch-on order with register 64.
                           "64 := 0x4C80", "ctl 2 := 0x02", "ctl 2 := 0x06", "ctl 2 := 0x0E",
                           "ctl 2 := 0x0F", "64 := 0x4D80", "ctl 2 := 0x2F", "ctl 2 := 0x6F",
                           "ctl 3 := 0x24",
                           // The sensor's enable output, the running sensor.
                           "ctl 3 ?", "ctl 3 := 0x34", "64 := 0xD81",
                           // Mode 1 timing at 12 bits, then register 65.
                           "75 := 0x1B0", "78 := 0x13CC", "65 := 0x2", "65 := 0x3",
                           "sen 0x02D6 := 0x3C", "sen 0x0D07 := 0x06", "sen 0x0D08 := 0x12",
                           "sen 0x0D09 := 0x01",
                           // Common rows, 0x0193, the mode-1 rows, the three after.
                           "sen 0x0106 := 0x31", "sen 0x1FE4 := 0x12", "sen 0x0193 := 0x00",
                           "sen 0x0107 := 0x20", "sen 0x1312 := 0xA0", "sen 0x0187 := 0x00",
                           "sen 0x0177 := 0x1C", "sen 0x0175 := 0xFF",
                           // Two lanes, the training (65 bit 0 off meanwhile), the start.
                           "80 := 0x1", "65 := 0x2", "sen 0x0100 := 0x00", "64 := 0x2D81",
                           "65 := 0x3", "sen 0x010C := 0x11",
                       });
  // The sensor start is the last sensor write.
  EXPECT_EQ(trace.back(), "sen 0x010C := 0x11");
  // The enable table, then the same seven records again from the
  // compensation (the power stage's words).
  const std::vector<uint32_t> words = cam.stage().words();
  ASSERT_EQ(words.size(), 14u);
  const std::vector<uint32_t> nominal = StageWordsOf(EnableStages());
  EXPECT_EQ(std::vector<uint32_t>(words.begin(), words.begin() + 7), nominal);
  EXPECT_EQ(cam.link().starts(), 1);
}

TEST(Imx661Enable, WaitsAsTheSequenceSaysOnTheVirtualClock) {
  Imx661Camera cam;
  cam.MarkStart();
  ASSERT_EQ(SAL_IMX661_EnableSensor(cam.ctx()), GC_ERR_SUCCESS);
  // From the enable word's controller set-up to the switch-on order: the
  // stages' 40 ms, then the measurement's 110 + 100 + 10 ms (and its 1 ms
  // controller reads).
  const auto events = cam.ControllerEvents();
  auto time_of = [&](uint8_t reg, int value) -> int64_t {
    for (const auto& e : events) {
      if (e.reg == reg && e.value == value) return e.time_ms;
    }
    return -1;
  };
  const int64_t setup = time_of(kDirHigh, 0xCB);
  const int64_t load_on = time_of(kOutLow, 0x10);
  const int64_t first_rail = time_of(kOutLow, 0x02);
  ASSERT_GE(setup, 0);
  EXPECT_GE(load_on - setup, 40 + 110);
  EXPECT_GE(first_rail - load_on, 100 + 10);
  // A trained link on the first attempt: 40 + 80 ms before the windows,
  // 10 ms after, 10 ms before the start.
  const int64_t last_rail = time_of(kOutHigh, 0x24);
  ASSERT_GE(last_rail, 0);
  EXPECT_GE(cam.ElapsedMs() - static_cast<uint32_t>(last_rail), 40u + 80u + 10u + 10u);
}

// ---------------------------------------------------------------------------
// Power sequences

TEST(Imx661PowerSequences, SwitchOnInOrderWithTheirWaits) {
  Imx661Camera cam;
  cam.SetReg(64, 0x2C81);
  cam.MarkStart();
  ASSERT_EQ(SAL_IMX661_PowerOnSequence(cam.ctx()), GC_ERR_SUCCESS);
  using Event = fakehw::LensPowerController::Event;
  const std::vector<Event> want = {
      {0, kOutLow, 0x02},  {1, kOutLow, 0x06},  {2, kOutLow, 0x0E}, {3, kOutLow, 0x0F},
      {3, kOutLow, 0x2F},  {13, kOutLow, 0x6F}, {23, kOutHigh, 0x24},
  };
  EXPECT_EQ(cam.ControllerEvents(), want);
  EXPECT_EQ(cam.ElapsedMs(), 24u);
  // Register 64: bit 13 cleared and bit 8 set between 0x0F and 0x2F.
  ExpectInOrder(cam.Trace(), {"ctl 2 := 0x0F", "64 := 0xD81", "ctl 2 := 0x2F"});
  EXPECT_EQ(cam.controller().Rails(), 0x246F);
}

TEST(Imx661PowerSequences, SwitchOffInOrderWithoutWaits) {
  Imx661Camera cam;
  cam.MarkStart();
  ASSERT_EQ(SAL_IMX661_PowerOffSequence(cam.ctx()), GC_ERR_SUCCESS);
  const std::vector<std::string> want = {"ctl 3 := 0x20", "ctl 2 := 0x2E", "ctl 2 := 0x0E",
                                         "ctl 2 := 0x06", "ctl 2 := 0x02", "ctl 2 := 0x00"};
  EXPECT_EQ(cam.Trace(), want);
  EXPECT_EQ(cam.ElapsedMs(), 0u);
}

TEST(Imx661PowerSequences, AControllerThatNeverAnswersStopsTheSequenceAtItsFirstStep) {
  struct Case {
    const char* name;
    int32_t (*sequence)(SAL_Context*);
  };
  const Case cases[] = {{"on", &SAL_IMX661_PowerOnSequence},
                        {"off", &SAL_IMX661_PowerOffSequence}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx661Camera cam({.controller = StuckController()});
    cam.board().SetAccessCost(1);
    cam.MarkStart();
    int32_t r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(4, [&] { r = c.sequence(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_TIMEOUT);
    EXPECT_EQ(cam.ControllerEvents().size(), 1u);
    EXPECT_NE(log.find("Expected GC_ERR_SUCCESS in:../Layers/SAL/B/"
                              "SAL_IMX661_X4G3_FF_Handlers"),
              std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// DisableSensor and standby

TEST(Imx661Disable, StandbyThenSuppliesOffThenPowerStagesOff) {
  Imx661Camera cam;
  cam.controller().SetPort(kOutHigh, 0x34);
  cam.controller().SetPort(kOutLow, 0x6F);
  cam.SetReg(65, 0x3);
  cam.SetReg(64, 0x2D81);
  cam.MarkStart();
  ASSERT_EQ(SAL_IMX661_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
  const std::vector<std::string> want = {
      "64 := 0xD81",      "sen 0x0100 := 0x01", "ctl 3 ?",        "ctl 3 := 0x24",
      "65 := 0x2",        "64 := 0x4000",       "ctl 3 := 0x20",  "ctl 2 := 0x2E",
      "ctl 2 := 0x0E",    "ctl 2 := 0x06",      "ctl 2 := 0x02",  "ctl 2 := 0x00",
      "76 := 0x0",
  };
  EXPECT_EQ(cam.Trace(), want);
  EXPECT_EQ(cam.controller().Port(kOutLow), 0);
  EXPECT_EQ(cam.stage().power_enable(), 0u);
}

// A failed step of the power-down does not keep the supplies on: the rest
// still runs, and the first failure's code is the answer.
TEST(Imx661Disable, AFailedStepStillTurnsTheSuppliesOff) {
  struct Case {
    const char* name;
    uint32_t reg;
    uint32_t refused;  // the value the board refuses there
  };
  const Case cases[] = {
      {"link bit", 65, 0x2},
      {"control word", 64, 0x4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Imx661Camera cam;
    cam.controller().SetPort(kOutHigh, 0x34);
    cam.controller().SetPort(kOutLow, 0x6F);
    cam.SetReg(65, 0x3);
    cam.SetReg(64, 0x2D81);
    const uint32_t refused = c.refused;
    cam.board().OnWriteCheck(kUnit, c.reg,
                             [refused](fakehw::Board&, uint32_t v) { return v != refused; });
    cam.MarkStart();
    EXPECT_NE(SAL_IMX661_DisableSensor(cam.ctx()), GC_ERR_SUCCESS);
    ExpectInOrder(cam.Trace(), {"ctl 3 := 0x20", "ctl 2 := 0x00", "76 := 0x0"});
    EXPECT_EQ(cam.controller().Port(kOutLow), 0);
    EXPECT_EQ(cam.stage().power_enable(), 0u);
  }
}

TEST(Imx661Standby, ClearsTheTrainedBitThenSwitchesTheSensor) {
  struct Case {
    uint32_t on;
    uint32_t standby;     // sensor 0x0100 written
    uint32_t elapsed_ms;  // 1 ms on each side of entering standby
  };
  const Case cases[] = {{1, 1, 2}, {0, 0, 0}, {2, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on);
    Imx661Camera cam;
    cam.SetReg(64, 0x6D81);
    cam.MarkStart();
    ASSERT_EQ(SAL_IMX661_SetSensorStandby(cam.ctx(), c.on), GC_ERR_SUCCESS);
    char standby[32];
    std::snprintf(standby, sizeof(standby), "sen 0x0100 := 0x%02X", c.standby);
    const std::vector<std::string> want = {"64 := 0x4D81", standby};
    EXPECT_EQ(cam.Trace(), want);
    EXPECT_EQ(cam.ElapsedMs(), c.elapsed_ms);
  }
}

// ---------------------------------------------------------------------------
// Voltage-drop measurement

TEST(Imx661VoltageDrop, RaisesTheEnableStagesByTheCableDropWithTheSensorsFactors) {
  Imx661Camera cam;
  cam.MarkStart();
  ASSERT_EQ(SAL_IMX661_Measurement_VoltageDropCompensation(cam.ctx()), GC_ERR_SUCCESS);

  // The load on port 2 for 100 ms after 110 ms without it, then off; 10 ms
  // before the stages.
  const auto events = cam.ControllerEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].reg, kOutLow);
  EXPECT_EQ(events[0].value, -1);
  EXPECT_GE(events[0].time_ms, 110u);
  EXPECT_EQ(events[1].value, 0x10);
  EXPECT_EQ(events[3].value, 0x00);
  EXPECT_GE(events[2].time_ms - events[1].time_ms, 100u);

  // VCC_ADJ2 reads 1.3 V open and 5200 x 10.06 / 10.56 counts (4953,
  // 1.23825 V) loaded: a cable of (1.3 - 1.23825) / (1.23825 / 10.06) ohm.
  const double loaded = 4953 * 0.00025;
  const double ohms = (1.3 - loaded) / (loaded / 10.06);
  std::vector<PowerStageStep> raised = EnableStages();
  for (PowerStageStep& s : raised) {
    if (s.dac_channel == 2 || s.dac_channel == 4) s.voltage += ohms * 0.58;
    if (s.dac_channel == 1 || s.dac_channel == 8) s.voltage += ohms * 0.86;
  }
  EXPECT_EQ(cam.stage().words(), StageWordsOf(raised));
  EXPECT_NE(cam.stage().words(), StageWordsOf(EnableStages()));
  EXPECT_EQ(cam.controller().Port(kOutLow) & 0x10, 0);
}

// A failed loaded reading or a refused load-off write ends the measurement
// with its code and the load switched off again (port 2's other bits as
// they were), so the measurement tried again reads the open supply without
// load and gives the same stages as an undisturbed one.
TEST(Imx661VoltageDrop, AFailureAfterTheLoadWentOnSwitchesItOff) {
  std::vector<uint32_t> undisturbed;
  {
    Imx661Camera cam;
    ASSERT_EQ(SAL_IMX661_Measurement_VoltageDropCompensation(cam.ctx()), GC_ERR_SUCCESS);
    undisturbed = cam.stage().words();
  }
  struct Case {
    const char* name;
    int refused_controller_write;  // n-th write of register 84 refused; 0 none
    int failed_monitor_read;       // n-th read of the monitor (register 83) fails; 0 none
  };
  const Case cases[] = {{"loaded reading", 0, 2}, {"load off", 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx661Camera cam;
    cam.controller().SetPort(kOutLow, 0x0F);
    int writes = 0;
    cam.board().OnWriteCheck(kUnit, kRegController, [&](fakehw::Board&, uint32_t) {
      return ++writes != c.refused_controller_write;
    });
    if (c.failed_monitor_read != 0) {
      cam.board().FailAfter(kUnit, 83, fakehw::Board::Access::kRead, c.failed_monitor_read - 1);
    }
    int32_t r = GC_ERR_SUCCESS;
    (void)kvtest::LoggedAt(
        4, [&] { r = SAL_IMX661_Measurement_VoltageDropCompensation(cam.ctx()); });
    EXPECT_EQ(r, GC_ERR_IO);
    EXPECT_EQ(cam.controller().Port(kOutLow), 0x0Fu);
    EXPECT_TRUE(cam.stage().words().empty());

    ASSERT_EQ(SAL_IMX661_Measurement_VoltageDropCompensation(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.stage().words(), undisturbed);
  }
}

// ---------------------------------------------------------------------------
// Link training

TEST(Imx661Train, AttemptsUntilTheLinkLocksAndRestoresTheLinkBitOnlyOnSuccess) {
  struct Case {
    const char* name;
    fakehw::SlvsEcLink::Options link;
    uint32_t single;
    int32_t code;
    int starts;
    uint32_t reg65;
  };
  const Case cases[] = {
      {"first attempt", LinkLockingAt(1), 0, GC_ERR_SUCCESS, 1, 0x3},
      {"second attempt", LinkLockingAt(2), 0, GC_ERR_SUCCESS, 2, 0x3},
      {"never locks", LinkNeverLocking(), 0, GC_ERR_TIMEOUT, 10, 0x2},
      {"never locks, single", LinkNeverLocking(), 1, GC_ERR_TIMEOUT, 1, 0x2},
      {"second attempt, single", LinkLockingAt(2), 1, GC_ERR_TIMEOUT, 1, 0x2},
      {"transceivers never ready", LinkNeverReady(), 0, GC_ERR_TIMEOUT, 10, 0x2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx661Camera cam({.link = c.link});
    cam.SetReg(65, 0x3);
    cam.MarkStart();
    int32_t r = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(4, [&] { r = SAL_IMX661_Train(cam.ctx(), c.single); });
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(cam.link().starts(), c.starts);
    EXPECT_EQ(cam.Reg(65), c.reg65);
    // Every attempt waits 40 + 80 ms before its windows; a failed one runs
    // out at least the 90 ms window as well.
    EXPECT_GE(cam.ElapsedMs(), static_cast<uint32_t>(c.starts) * 120u);
    if (c.code == GC_ERR_TIMEOUT) {
      EXPECT_NE(log.find("SAL_IMX661_Train Error: Train timeout\n"), std::string::npos);
      EXPECT_GE(cam.ElapsedMs(), static_cast<uint32_t>(c.starts) * 210u);
      EXPECT_LE(cam.ElapsedMs(), static_cast<uint32_t>(c.starts) * 240u);
    }
  }
}

TEST(Imx661Train, ClearsTheTrainingBitBeforeEveryLaterRequest) {
  Quiet quiet;
  Imx661Camera cam({.link = LinkLockingAt(2)});
  cam.SetReg(64, 0x0D81);
  cam.SetReg(65, 0x1);
  cam.MarkStart();
  ASSERT_EQ(SAL_IMX661_Train(cam.ctx(), 0), GC_ERR_SUCCESS);
  std::vector<std::string> control;
  for (const std::string& entry : cam.Trace()) {
    if (entry.rfind("64 := ", 0) == 0 || entry.rfind("sen 0x0100", 0) == 0) {
      control.push_back(entry);
    }
  }
  const std::vector<std::string> want = {
      // First attempt: out of standby, the request.
      "64 := 0xD81", "sen 0x0100 := 0x00", "64 := 0x2D81",
      // Between: back into standby.
      "64 := 0xD81", "sen 0x0100 := 0x01",
      // Second attempt: out of standby, bit 13 cleared, then the request.
      "64 := 0xD81", "sen 0x0100 := 0x00", "64 := 0xD81", "64 := 0x2D81"};
  EXPECT_EQ(control, want);
  EXPECT_EQ(cam.link().gtp_resets(), 2);
}

TEST(Imx661Train, LeavesRegister65AloneWhenTheLinkBitWasOff) {
  Imx661Camera cam;
  cam.SetReg(65, 0x2);
  cam.MarkStart();
  ASSERT_EQ(SAL_IMX661_Train(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.board().WritesTo(kUnit, 65).empty());
}

TEST(Imx661Train, DoesNothingWithoutSensorAccess) {
  Imx661Camera cam({.link = LinkNeverLocking()});
  cam.ctx()->sensor_init_disabled = 1;
  cam.SetReg(65, 0x1);
  cam.MarkStart();
  EXPECT_EQ(SAL_IMX661_Train(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_TRUE(cam.Trace().empty());
  EXPECT_EQ(cam.ElapsedMs(), 0u);
}

// ---------------------------------------------------------------------------
// Initialize

class Imx661Initialize : public ::testing::TestWithParam<uint32_t> {};

TEST_P(Imx661Initialize, SetsUpEnablesThenReplaysTheFeaturesAndEndsWithRegister88) {
  Quiet quiet;
  Imx661Camera cam({.model_id = GetParam()});
  cam.MarkStart();
  ASSERT_EQ(SAL_IMX661_Initialize(cam.ctx()), GC_ERR_SUCCESS);
  const std::vector<std::string> trace = cam.Trace();
  ExpectInOrder(trace, {"120 := 0x6", "ctl 2 ?", "ctl 6 ?", "ctl 3 ?", "ctl 7 ?",
                        "ctl 2 := 0x00", "ctl 7 := 0xCB", "64 := 0x4C80", "ctl 3 := 0x24",
                        "sen 0x010C := 0x11", "87 := 0x0"});
  // Nothing was found on: no switch-off order.
  EXPECT_EQ(IndexOf(trace, "ctl 2 := 0x2E"), -1);
  // The gain is replayed after the enable (register 68, analog all, 0 dB).
  EXPECT_GT(IndexOf(trace, "68 := 0x4000"), IndexOf(trace, "sen 0x010C := 0x11"));
  EXPECT_EQ(trace.back(), "88 := 0x402");
  EXPECT_EQ(cam.ctx()->sensor_mode_count, sal_imx661::kBinDecRows);
}

INSTANTIATE_TEST_SUITE_P(Models, Imx661Initialize, ::testing::Values(1787u, 1788u));

TEST(Imx661InitializeSupplies, TakesDownSuppliesAnEarlierRunLeftOnBeforeTheEnable) {
  struct Case {
    const char* name;
    uint8_t out_low, dir_low, out_high, dir_high;
    bool takes_down;
  };
  const Case cases[] = {
      {"low output driven", 0x01, 0x00, 0x00, 0xFF, true},
      {"high check pin driven", 0x00, 0xFF, 0x04, 0x00, true},
      {"low output an input", 0x01, 0x01, 0x00, 0xFF, false},
      {"high check pin an input", 0x00, 0xFF, 0x04, 0x04, false},
      {"other high pins driven", 0x00, 0xFF, 0x33, 0x00, false},
      {"all off", 0x00, 0x00, 0x00, 0x00, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Imx661Camera cam;
    cam.controller().SetPort(kOutLow, c.out_low);
    cam.controller().SetPort(kDirLow, c.dir_low);
    cam.controller().SetPort(kOutHigh, c.out_high);
    cam.controller().SetPort(kDirHigh, c.dir_high);
    cam.MarkStart();
    ASSERT_EQ(SAL_IMX661_Initialize(cam.ctx()), GC_ERR_SUCCESS);
    const std::vector<std::string> trace = cam.Trace();
    const ptrdiff_t enable = IndexOf(trace, "ctl 7 := 0xCB");
    const ptrdiff_t switch_off = IndexOf(trace, "ctl 2 := 0x2E");
    ASSERT_GE(enable, 0);
    if (c.takes_down) {
      EXPECT_GE(switch_off, 0);
      EXPECT_LT(switch_off, enable);
      EXPECT_LT(IndexOf(trace, "64 := 0x4000"), enable);
    } else {
      EXPECT_EQ(switch_off, -1);
    }
  }
}

TEST(Imx661InitializeSupplies, PresetSuppliesFoundOnAreTakenDown) {
  for (const uint16_t outputs : {uint16_t{0x0001}, uint16_t{0x0400}}) {
    SCOPED_TRACE(outputs);
    Imx661Camera cam;
    fakehw::PresetSuppliesOn(cam.controller(), outputs);
    cam.MarkStart();
    ASSERT_EQ(SAL_IMX661_Initialize(cam.ctx()), GC_ERR_SUCCESS);
    const std::vector<std::string> trace = cam.Trace();
    ExpectInOrder(trace, {"ctl 7 ?", "sen 0x0100 := 0x01", "64 := 0x4000", "ctl 2 := 0x00",
                          "76 := 0x0", "ctl 7 := 0xCB"});
  }
}

TEST(Imx661InitializeFailures, AFailedEnableIsFollowedByTheDisableWhoseFailureWins) {
  struct Case {
    const char* name;
    CameraSetup setup;
    bool disable_fails;  // the disable's word of register 64 (0x4000) is refused
    int32_t code;
  };
  const Case cases[] = {
      // The link never locks: ten training attempts (on their own timers),
      // then the whole disable.
      {"training fails, disable succeeds: the enable's code", {.link = LinkNeverLocking()}, false,
       GC_ERR_TIMEOUT},
      {"training fails, disable fails: its code", {.link = LinkNeverLocking()}, true, GC_ERR_IO},
      // The power stage never finishes a DAC write: the enable runs into
      // op_timer, and so does the disable's first controller access.
      {"stage stuck: op_timer spent for both", {.stage = {.never_done = true}}, true,
       GC_ERR_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Quiet quiet;
    Imx661Camera cam(c.setup);
    if (c.disable_fails) {
      cam.board().OnWriteCheck(kUnit, 64, [](fakehw::Board&, uint32_t v) { return v != 0x4000; });
    }
    cam.MarkStart();
    EXPECT_EQ(SAL_IMX661_Initialize(cam.ctx()), c.code);
    const std::vector<std::string> trace = cam.Trace();
    const ptrdiff_t enable = IndexOf(trace, "64 := 0x4C80");
    ASSERT_GE(enable, 0);
    // The disable follows the enable: the sensor into standby, its enable
    // output off.
    ExpectInOrder(trace, {"64 := 0x4C80", "sen 0x0100 := 0x01", "ctl 3 ?"});
    if (c.disable_fails) {
      // A failed step of the disable does not stop it: the power-off
      // sequence still runs (the stuck stage refuses it as well).
      if (c.setup.stage.never_done == false) {
        ExpectInOrder(trace, {"64 := 0x4C80", "sen 0x0100 := 0x01", "ctl 3 := 0x20",
                              "ctl 2 := 0x2E", "ctl 2 := 0x00"});
      }
    } else {
      ExpectInOrder(trace, {"64 := 0x4C80", "sen 0x0100 := 0x01", "64 := 0x4000",
                            "ctl 3 := 0x20", "ctl 2 := 0x2E", "ctl 2 := 0x00", "76 := 0x0"});
      EXPECT_EQ(trace.back(), "76 := 0x0");
    }
    // Nothing is replayed after a failed enable.
    EXPECT_EQ(IndexOf(trace, "88 := 0x402"), -1);
    EXPECT_TRUE(cam.board().WritesTo(kUnit, 68).empty());
  }
}

TEST(Imx661InitializeFailures, AControllerThatNeverAnswersEndsItAtThePowerStateCheck) {
  Quiet quiet;
  Imx661Camera cam({.controller = StuckController()});
  // From the controller's first command on, every access costs 1 ms, so the
  // busy poll runs into op_timer.
  cam.board().OnWriteCheck(kUnit, kRegController, [](fakehw::Board& b, uint32_t) {
    b.SetAccessCost(1);
    return true;
  });
  cam.MarkStart();
  EXPECT_EQ(SAL_IMX661_Initialize(cam.ctx()), GC_ERR_TIMEOUT);
  EXPECT_EQ(cam.ControllerEvents().size(), 1u);
  const std::vector<std::string> trace = cam.Trace();
  EXPECT_EQ(trace.back(), "ctl 2 ?");
  EXPECT_EQ(IndexOf(trace, "64 := 0x4C80"), -1);
}

TEST(Imx661InitializeWithoutSensorAccess, SkipsPowerEnableAndReplayButStillSetsFlipsAndBoard) {
  Quiet quiet;
  Imx661Camera cam({.link = LinkNeverLocking()});
  cam.ctx()->sensor_init_disabled = 1;
  cam.def().ReverseX.value = 1;
  cam.MarkStart();
  ASSERT_EQ(SAL_IMX661_Initialize(cam.ctx()), GC_ERR_SUCCESS);
  // No controller access, no power stage, no enable, no training.
  EXPECT_TRUE(cam.ControllerEvents().empty());
  EXPECT_TRUE(cam.stage().words().empty());
  EXPECT_TRUE(cam.board().WritesTo(kUnit, 64).empty());
  EXPECT_EQ(cam.link().starts(), 0);
  // No replay: the gain selector and gain were not applied.
  EXPECT_TRUE(cam.board().WritesTo(kUnit, 68).empty());
  // Step 9 still runs: the flips (register 87 and sensor 0x0108), the
  // croppers, registers 120 and 88.
  EXPECT_EQ(cam.SensorAddressesWritten(), std::set<uint32_t>{0x0108});
  EXPECT_EQ(cam.chip().Reg(0x0108) & 0x04, 0x04);
  const std::vector<std::string> trace = cam.Trace();
  ExpectInOrder(trace, {"120 := 0x6", "87 := 0x1", "88 := 0x402"});
  EXPECT_FALSE(cam.board().WritesTo(kUnit, 94).empty());
  EXPECT_FALSE(cam.board().WritesTo(kUnit, 121).empty());
  // The defaults, untouched by a replay.
  const SAL_CameraDefinition& d = cam.def();
  EXPECT_EQ(d.SensorOutputChannelCount.value, 2u);
  EXPECT_EQ(d.SensorBlackLevelOffsetRaw.value, 1023u);
  EXPECT_EQ(d.SensorBlackLevelOffsetRaw.max, 16383u);
  EXPECT_EQ(d.WidthMax.value, 13952u);
  EXPECT_EQ(d.HeightMax.value, 9688u);
  EXPECT_EQ(d.SensorLinePeriod.min, 9.733334f);
  EXPECT_EQ(d.SensorLinePeriod.max, 873.6f);
  EXPECT_EQ(cam.ctx()->slvs_ec_line_length, 6984u);
}

}  // namespace
}  // namespace test_imx661_power_test
