// The kit's IMX661 cameras on the X4G3 board (models 1787, 1788) opened in
// the kit's CAL harness from their device-table rows: the row's select
// builds the IMX661 table over the IMX4xx common handlers; Initialize
// switches the supplies through the power-sequence controller, programs
// the power stages and the sensor, trains the SLVS-EC link and re-applies
// the features. Supplies found on are taken down first; an enable that
// fails is followed by the disable; without sensor initialisation nothing
// but the flips, croppers and board words is written; the link is trained
// again only when the readout mode changes, and on every bit-depth change.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX661_X4G3_FF_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_imx661_open_test {
namespace {

constexpr uint32_t kUnit = sal_common_pcie::kBoardUnit;
constexpr uint32_t kControllerRegister = 84;  // the power-sequence controller's port
constexpr uint32_t kSensorPortRegister = 66;
constexpr uint32_t kControllerStart = 0x80000000u;  // a command word starts a transfer

struct Model {
  uint32_t model_id;
};
const Model kModels[] = {{1787}, {1788}};

// The kit's camera of a model opened in the CAL harness, with its sensor
// chip, its SLVS-EC link and its power-sequence controller.
using HarnessCamera = pcie_harness_test::ChipLinkControllerCamera;
using pcie_harness_test::Hex;
using pcie_harness_test::QuietReset;

// ---------------------------------------------------------------------------
// What a bring-up did, in order: the board writes that tell its steps apart
// and the slot calls seen by spies, as words:
//   "PS(r,v)"   a controller port write, "PS(r)?" a read,
//   "S(a,v)"    a sensor register write,
//   "R64=v"     register 64 without the training bit, "train" with it,
//   "R65 on"    register 65 with bit 0 (the link enable), "R65 off" without,
//   "R75", "R78" the line and frame length, "stage" a power-stage word,
//   "R87=v", "R88=v", "R120=v", "[Slot]" a slot call.

struct Recorder {
  HarnessCamera* camera = nullptr;
  // The slot calls with the board's write count at each.
  std::vector<std::pair<size_t, std::string>> calls;
};
Recorder& Recording() {
  static Recorder recorder;
  return recorder;
}
void Seen(SAL_Context*, const char* slot, double) {
  Recorder& r = Recording();
  r.calls.emplace_back(r.camera->board().write_count(), std::string("[") + slot + "]");
}

// A spy in each slot of the list that holds a handler.
#define IMX661_RECORD(h, slot) \
  if ((h).slot != nullptr) KV_WATCH_SLOT(h, slot, &Seen)
void RecordBringUp(SAL_Handlers& h) {
  IMX661_RECORD(h, ExecutePowerOnSequence);
  IMX661_RECORD(h, ExecutePowerOffSequence);
  IMX661_RECORD(h, SetGainSelector);
  IMX661_RECORD(h, SetGain);
  IMX661_RECORD(h, SetSensorBitDepth);
  IMX661_RECORD(h, SetOffsetX);
  IMX661_RECORD(h, SetOffsetY);
  IMX661_RECORD(h, SetWidth);
  IMX661_RECORD(h, SetHeight);
  IMX661_RECORD(h, SetExposureTime);
  IMX661_RECORD(h, SetSensorLinePeriod);
  IMX661_RECORD(h, SetTestPatternGeneratorSelector);
  IMX661_RECORD(h, SetTestPattern);
  IMX661_RECORD(h, SetBinningSelector);
  IMX661_RECORD(h, SetDecimationSelector);
  IMX661_RECORD(h, SetBinningHorizontalPattern);
  IMX661_RECORD(h, SetBinningVerticalPattern);
  IMX661_RECORD(h, SetDecimationHorizontalPattern);
  IMX661_RECORD(h, SetDecimationVerticalPattern);
  IMX661_RECORD(h, SetBinningVertical);
  IMX661_RECORD(h, SetBinningHorizontal);
  IMX661_RECORD(h, SetDecimationVertical);
  IMX661_RECORD(h, SetDecimationHorizontal);
  IMX661_RECORD(h, SetExposureMode);
  IMX661_RECORD(h, SetPixelFormat);
  IMX661_RECORD(h, SetReverseX);
  IMX661_RECORD(h, SetReverseY);
}
#undef IMX661_RECORD

// The board's writes since its log was cleared, with the slot calls put in
// at their places. The controller's accesses are taken in order, one for
// each command word written to its port.
std::vector<std::string> Trace(HarnessCamera& camera) {
  const std::vector<fakehw::Board::Write> writes = camera.board().write_log();
  const std::vector<std::pair<uint8_t, int>> accesses = camera.kit().power_controller()->accesses();
  const std::vector<std::pair<size_t, std::string>>& calls = Recording().calls;
  std::vector<std::string> trace;
  size_t next_call = 0;
  size_t next_access = 0;
  for (size_t i = 0; i <= writes.size(); ++i) {
    while (next_call < calls.size() && calls[next_call].first == i) {
      trace.push_back(calls[next_call++].second);
    }
    if (i == writes.size()) break;
    const fakehw::Board::Write& w = writes[i];
    if (w.unit != kUnit) continue;
    switch (w.address) {
      case kControllerRegister:
        if ((w.value & kControllerStart) == 0 || next_access >= accesses.size()) break;
        if (accesses[next_access].second >= 0) {
          trace.push_back("PS(" + std::to_string(accesses[next_access].first) + "," +
                          Hex(static_cast<uint32_t>(accesses[next_access].second)) + ")");
        } else {
          trace.push_back("PS(" + std::to_string(accesses[next_access].first) + ")?");
        }
        ++next_access;
        break;
      case kSensorPortRegister: {
        const fakehw::SensorChip::Transfer t = camera.kit().sensor_chip()->Decode(w.value);
        if (t.write) trace.push_back("S(" + Hex(t.address) + "," + Hex(t.value) + ")");
        break;
      }
      case 64:
        trace.push_back((w.value & 0x2000u) != 0 ? "train" : "R64=" + Hex(w.value));
        break;
      case 65:
        trace.push_back((w.value & 1u) != 0 ? "R65 on" : "R65 off");
        break;
      case 75:
      case 78:
        trace.push_back("R" + std::to_string(w.address));
        break;
      case 76:
        trace.push_back("stage");
        break;
      case 87:
      case 88:
      case 120:
        trace.push_back("R" + std::to_string(w.address) + "=" + Hex(w.value));
        break;
      default:
        break;
    }
  }
  return trace;
}

// Initialize through its slot with the spies in and the logs cleared;
// answers its code.
int32_t InitializeRecorded(HarnessCamera& camera) {
  SAL_Context* ctx = &camera.sal();
  RecordBringUp(ctx->handlers);
  Recording() = Recorder{&camera, {}};
  camera.board().ClearLog();
  camera.kit().power_controller()->ClearLog();
  fakehw::VirtualClock clock;
  KvLogQuietScope quiet;
  return ctx->handlers.Initialize(ctx);
}

using pcie_harness_test::FindWord;
using pcie_harness_test::InOrder;

// ---------------------------------------------------------------------------
// Each row

class Imx661Model : public ::testing::TestWithParam<Model> {};

// The row's own select builds the IMX661 table over the IMX4xx common
// handlers (which ran first: the slots both fills write hold the IMX661
// handlers, those only the common fill writes the IMX4xx ones); the reset
// through FGTL switches the supplies on, programs the power stage, trains
// the link and leaves the sensor running.
TEST_P(Imx661Model, OpensFromItsRowAndStarts) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  pcie_harness_test::ExpectBuiltByRowsSelect(camera);
  EXPECT_EQ(camera.row().attributes.sensor_type, 69u);
  EXPECT_EQ(camera.row().attributes.interface_type, 8u);
  const SAL_Handlers& h = camera.sal().handlers;
  EXPECT_EQ(h.Initialize, &SAL_IMX661_Initialize);
  EXPECT_EQ(h.ExecutePowerOnSequence, &SAL_IMX661_PowerOnSequence);
  EXPECT_EQ(h.UpdateSensorMode, &SAL_IMX661_UpdateSensorMode);
  EXPECT_EQ(h.SetSensorLinePeriod, &SAL_IMX661_SetSensorLinePeriod);
  EXPECT_EQ(h.SetGainSelector, &SAL_IMX661_SetGainSelector);
  EXPECT_EQ(h.SetBinningHorizontalMode, &SAL_IMX661_SetBinningMode);
  EXPECT_EQ(h.SetBinningVerticalPattern, &SAL_IMX661_SetBinningPattern);
  EXPECT_EQ(h.GetProbeValue, &SAL_ZL_X4G3_FF_GetProbeValue);
  EXPECT_EQ(h.SetTriggerMode, &SAL_IMX4xx_SetTriggerMode);
  EXPECT_EQ(h.SetSensorRegister, &SAL_IMX4xx_SetSensorRegister);
  EXPECT_EQ(h.GetSensorLinePeriod, &SAL_IMX4xx_GetSensorLinePeriod);

  ASSERT_EQ(QuietReset(camera), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.sal().handlers.Initialize, &SAL_IMX661_Initialize);
  // The power-on sequence's last outputs (port 3 with the enable bit 0x10),
  // every pin of ports 2 and 3 an output but those of direction 0xCB.
  const fakehw::LensPowerController& controller = *camera.kit().power_controller();
  EXPECT_EQ(controller.Port(2), 0x6F);
  EXPECT_EQ(controller.Port(3), 0x34);
  EXPECT_EQ(controller.Port(6), 0x00);
  EXPECT_EQ(controller.Port(7), 0xCB);
  EXPECT_EQ(camera.kit().power_dac()->power_enable(), 3u);
  EXPECT_TRUE(camera.kit().slvs_link()->locked());
  EXPECT_FALSE(camera.kit().sensor_chip()->InStandby());
  EXPECT_EQ(camera.kit().sensor_chip()->Reg(0x010C), 0x11);
  EXPECT_EQ(camera.board().Get(kUnit, 65) & 1u, 1u);
  EXPECT_EQ(camera.board().Get(kUnit, 88), 0x0402u);
  EXPECT_EQ(camera.board().Get(kUnit, 120), 6u);
}

INSTANTIATE_TEST_SUITE_P(Rows, Imx661Model, ::testing::ValuesIn(kModels),
                         pcie_harness_test::ModelName<Model>);

// ---------------------------------------------------------------------------
// Initialize in detail

// The enable's controller set-up, board word and power stages, the voltage
// drop measured with the load on and off, the power-on sequence, the
// supplies' enable bit, the mode-1 timing, the link enable, the sensor's
// start-up writes and register program, the training out of standby and
// the start word; then every feature re-applied in its order, exposure
// mode, pixel format, the flips and the board's done word.
TEST(Imx661Initialize, RunsItsStepsInTheirOrder) {
  HarnessCamera camera(1787);
  ASSERT_TRUE(camera.ready());
  ASSERT_EQ(InitializeRecorded(camera), GC_ERR_SUCCESS);
  const std::vector<std::string> trace = Trace(camera);
  EXPECT_TRUE(InOrder(
      trace,
      {// enable: controller set-up, board word, power stages
       "PS(2,0x0)", "PS(3,0x20)", "PS(6,0x0)", "PS(7,0xCB)", "R64=0x4C80", "stage",
       // the voltage drop: the measurement load on, then off
       "PS(2,0x10)", "PS(2,0x0)",
       // the power-on sequence
       "R64=0x4C80", "[ExecutePowerOnSequence]", "PS(2,0x2)", "PS(2,0x6)", "PS(2,0xE)",
       "PS(2,0xF)", "PS(2,0x2F)", "PS(2,0x6F)", "PS(3,0x24)",
       // the supplies' enable bit, the mode-1 timing, the link enable
       "PS(3,0x34)", "R75", "R78", "R65 on",
       // the sensor's start-up writes and its program (common rows, mode 1)
       "S(0x2D6,0x3C)", "S(0xD07,0x6)", "S(0xD08,0x12)", "S(0xD09,0x1)", "S(0x106,0x31)",
       "S(0x1FE4,0x12)", "S(0x193,0x0)", "S(0x108,0x30)", "S(0x187,0x0)", "S(0x177,0x1C)",
       "S(0x175,0xFF)",
       // training out of standby, the start word
       "S(0x100,0x0)", "train", "S(0x10C,0x11)",
       // the features re-applied
       "[SetGainSelector]", "[SetGain]", "[SetSensorBitDepth]", "[SetOffsetX]", "[SetOffsetY]",
       "[SetWidth]", "[SetHeight]", "[SetExposureTime]", "[SetSensorLinePeriod]",
       "[SetTestPatternGeneratorSelector]", "[SetTestPattern]", "[SetBinningSelector]",
       "[SetDecimationSelector]", "[SetBinningHorizontalPattern]", "[SetBinningVerticalPattern]",
       "[SetDecimationHorizontalPattern]", "[SetDecimationVerticalPattern]",
       "[SetBinningVertical]", "[SetBinningHorizontal]", "[SetDecimationVertical]",
       "[SetDecimationHorizontal]",
       // then, always
       "[SetExposureMode]", "[SetPixelFormat]", "[SetReverseX]", "[SetReverseY]",
       "R88=0x402"}));
  // Supplies were off: nothing was taken down before the enable.
  EXPECT_EQ(FindWord(trace, "R64=0x4000"), trace.size());
  EXPECT_EQ(FindWord(trace, "[ExecutePowerOffSequence]"), trace.size());
  // Nothing runs before the enable's training but the board's set-up.
  EXPECT_LT(FindWord(trace, "S(0x10C,0x11)"), FindWord(trace, "[SetGainSelector]"));
}

// Supplies left on (an output of port 2 not made an input, or port 3's pin
// 2 an output while direction 7 leaves it so) are taken down by the
// disable, with its power-off sequence, before the enable's first word; the
// bring-up then succeeds.
TEST(Imx661Initialize, SuppliesFoundOnAreTakenDownFirst) {
  const uint16_t found_on[] = {0x0001, 0x0400};
  for (uint16_t supplies : found_on) {
    SCOPED_TRACE(Hex(supplies));
    fakehw::PcieKitOptions options;
    options.supplies_found_on = supplies;
    HarnessCamera camera(1787, options);
    ASSERT_TRUE(camera.ready());
    ASSERT_EQ(InitializeRecorded(camera), GC_ERR_SUCCESS);
    const std::vector<std::string> trace = Trace(camera);
    EXPECT_TRUE(InOrder(trace, {"R64=0x4000", "[ExecutePowerOffSequence]", "PS(3,0x20)",
                                "PS(2,0x2E)", "PS(2,0xE)", "PS(2,0x6)", "PS(2,0x2)", "PS(2,0x0)",
                                "stage", "PS(7,0xCB)", "R64=0x4C80",
                                "[ExecutePowerOnSequence]", "train", "R88=0x402"}));
    EXPECT_LT(FindWord(trace, "R64=0x4000"), FindWord(trace, "R64=0x4C80"));
    EXPECT_EQ(camera.kit().power_controller()->Port(2), 0x6F);
    EXPECT_TRUE(camera.kit().slvs_link()->locked());
  }
}

// With sensor initialisation off Initialize leaves the controller, the
// power stage, the link and the sensor's settings alone and re-applies
// nothing; it still writes the flips (register 87 and the sensor's flip
// register, here ReverseX), the croppers and the board's words.
TEST(Imx661Initialize, WithoutSensorInitialisationOnlyTheBoardWordsAndFlipsAreWritten) {
  HarnessCamera camera(1787);
  ASSERT_TRUE(camera.ready());
  camera.kit().sensor_chip()->ClearWrites();
  camera.sal().sensor_init_disabled = 1;
  camera.sal().definition.ReverseX.value = 1;
  ASSERT_EQ(InitializeRecorded(camera), GC_ERR_SUCCESS);
  const std::vector<std::string> trace = Trace(camera);
  EXPECT_TRUE(camera.kit().power_controller()->accesses().empty());
  EXPECT_TRUE(camera.board().WritesTo(kUnit, kControllerRegister).empty());
  EXPECT_TRUE(camera.kit().power_dac()->words().empty());
  EXPECT_EQ(camera.kit().slvs_link()->starts(), 0);
  EXPECT_TRUE(camera.kit().sensor_chip()->InStandby());
  for (const char* slot : {"[ExecutePowerOnSequence]", "[SetGainSelector]",
                           "[SetGain]", "[SetSensorBitDepth]", "[SetExposureTime]",
                           "[SetBinningHorizontal]", "[SetDecimationHorizontal]"}) {
    EXPECT_EQ(FindWord(trace, slot), trace.size()) << slot;
  }
  EXPECT_TRUE(InOrder(trace, {"R120=0x6", "[SetExposureMode]", "[SetPixelFormat]",
                              "[SetReverseX]", "R87=0x1", "[SetReverseY]", "R87=0x1",
                              "R88=0x402"}));
  // The sensor saw its flip register only, with the horizontal bit.
  const std::vector<fakehw::SensorChip::WriteRecord> sensor = camera.kit().sensor_chip()->writes();
  EXPECT_FALSE(sensor.empty());
  for (const fakehw::SensorChip::WriteRecord& w : sensor) EXPECT_EQ(w.address, 0x0108u);
  EXPECT_EQ(camera.kit().sensor_chip()->Reg(0x0108) & 0x0C, 0x04);
  // Four croppers, two words each, at least once.
  const size_t setups = camera.board().WritesTo(kUnit, 94).size();
  EXPECT_GE(setups, 4u);
  EXPECT_EQ(setups % 4, 0u);
  EXPECT_EQ(camera.board().WritesTo(kUnit, 121).size(), setups);
}

// ---------------------------------------------------------------------------
// A bring-up that fails: -1011 on virtual time, never 0, never a hang

// A controller that never finishes a command ends the reset at the power
// state check, its first access, before any enable. A power stage that
// never finishes its first word ends the enable; the disable follows (the
// sensor into standby, the controller's enable output read) and, spent by
// the same operation timer, fails too: its code comes back. Nothing is
// trained or re-applied.
TEST(Imx661FailedBringUp, TheResetEndsWithATimeOutAfterTheDisable) {
  fakehw::PcieModelData data;
  std::string why;
  ASSERT_TRUE(fakehw::FindPcieModelData(1787, &data, &why)) << why;
  struct Case {
    const char* what;
    uint32_t stuck_register;
    std::vector<std::string> seen;  // in order
    std::vector<std::string> never;
  };
  fakehw::PcieKitOptions controller_stuck;
  controller_stuck.power_controller = fakehw::PcieKitImx661ControllerOptions(data);
  controller_stuck.power_controller->stuck_busy = true;
  controller_stuck.power_controller->busy_reads = 0;
  fakehw::PcieKitOptions stage_stuck;
  stage_stuck.power_dac = fakehw::PowerStageDac::Options{};
  stage_stuck.power_dac->never_done = true;
  const std::pair<Case, fakehw::PcieKitOptions> cases[] = {
      {{"controller stuck", kControllerRegister, {"PS(2)?"}, {"PS(6)?", "R64=0x4C80", "stage"}},
       controller_stuck},
      {{"power stage stuck",
        76,
        {"PS(7,0xCB)", "R64=0x4C80", "stage", "S(0x100,0x1)", "PS(3)?"},
        {"PS(2,0x10)", "[ExecutePowerOnSequence]"}},
       stage_stuck},
  };
  for (const auto& [c, options] : cases) {
    SCOPED_TRACE(c.what);
    HarnessCamera camera(1787, options);
    ASSERT_TRUE(camera.ready());
    Recording() = Recorder{&camera, {}};
    camera.board().ClearLog();
    // From the stuck part's first word on every access costs a virtual ms,
    // so that its busy poll runs out.
    camera.board().OnWriteCheck(kUnit, c.stuck_register, [](fakehw::Board& b, uint32_t) {
      b.SetAccessCost(1);
      return true;
    });
    const pcie_harness_test::TimedReset reset = pcie_harness_test::ResetOnVirtualTime(camera, 0);
    EXPECT_EQ(reset.result, GC_ERR_TIMEOUT);
    EXPECT_GE(reset.elapsed_ms, 5000u);
    const std::vector<std::string> trace = Trace(camera);
    EXPECT_TRUE(InOrder(trace, c.seen));
    for (const std::string& word : c.never) EXPECT_EQ(FindWord(trace, word), trace.size()) << word;
    EXPECT_EQ(FindWord(trace, "train"), trace.size());
    EXPECT_EQ(FindWord(trace, "R88=0x402"), trace.size());
    EXPECT_EQ(camera.kit().slvs_link()->starts(), 0);
  }
}

// A link that never trains fails the enable after its ten attempts; the
// disable then takes everything down (standby, the board word, the
// power-off sequence, the power stages off) and the enable's code comes
// back.
TEST(Imx661FailedBringUp, AnEnableThatFailsIsTakenDownAndItsCodeReturned) {
  fakehw::PcieModelData data;
  std::string why;
  ASSERT_TRUE(fakehw::FindPcieModelData(1787, &data, &why)) << why;
  fakehw::PcieKitOptions options;
  options.slvs_link = fakehw::PcieKitImx661LinkOptions(data);
  options.slvs_link->lock = fakehw::SlvsEcLink::Lock::kNever;
  HarnessCamera camera(1787, options);
  ASSERT_TRUE(camera.ready());
  Recording() = Recorder{&camera, {}};
  camera.board().ClearLog();
  const pcie_harness_test::TimedReset reset = pcie_harness_test::ResetOnVirtualTime(camera, 0);
  EXPECT_EQ(reset.result, GC_ERR_TIMEOUT);
  EXPECT_EQ(camera.kit().slvs_link()->starts(), 10);
  const std::vector<std::string> trace = Trace(camera);
  EXPECT_TRUE(InOrder(trace, {"train", "S(0x100,0x1)", "R64=0x4000", "PS(3,0x20)", "PS(2,0x2E)",
                              "PS(2,0xE)", "PS(2,0x6)", "PS(2,0x2)", "PS(2,0x0)", "stage"}));
  EXPECT_EQ(trace.back(), "stage");
  EXPECT_EQ(FindWord(trace, "R88=0x402"), trace.size());
  EXPECT_EQ(camera.kit().power_controller()->Port(2), 0x00);
  EXPECT_EQ(camera.kit().power_dac()->power_enable(), 0u);
  EXPECT_TRUE(camera.kit().sensor_chip()->InStandby());
}

// ---------------------------------------------------------------------------
// Retraining after the reset

// Features changed through the slots the feature bridge calls, one after
// the other on a started camera. Every mode update re-applies the bit depth,
// and every bit-depth change trains the link, the same depth again too; a
// mode update that changes the readout mode trains once more, one that
// keeps it does not. The sensor's mode register shows the mode's code.
TEST(Imx661Retraining, ANewModeTrainsOnceMoreThanTheBitDepth) {
  HarnessCamera camera(1787);
  ASSERT_TRUE(camera.ready());
  ASSERT_EQ(QuietReset(camera), GC_ERR_SUCCESS);
  constexpr int kDepth = 1;           // the bit depth re-applied
  constexpr int kNewMode = kDepth + 1;  // and the mode change
  struct Step {
    const char* what;
    std::function<int32_t(SAL_Context*)> change;
    int trainings;
    uint8_t mode_code;  // bits 0-4 of sensor register 0x0107 afterwards
  };
  const Step steps[] = {
      {"sum, mode 1 stays",
       [](SAL_Context* c) { return c->handlers.SetBinningHorizontalMode(c, 0); }, kDepth, 0},
      {"active and masked area, mode 1 stays",
       [](SAL_Context* c) { return c->handlers.SetImageArea(c, 1); }, kDepth, 0},
      {"binning 2x2 mono, sum: mode 5",
       [](SAL_Context* c) { return c->handlers.SetBinningHorizontal(c, 2); }, kNewMode, 5},
      {"average: mode 6", [](SAL_Context* c) { return c->handlers.SetBinningVerticalMode(c, 1); },
       kNewMode, 6},
      {"average again, mode 6 stays",
       [](SAL_Context* c) { return c->handlers.SetBinningHorizontalMode(c, 1); }, kDepth, 6},
      {"active area, mode 6 stays", [](SAL_Context* c) { return c->handlers.SetImageArea(c, 0); },
       kDepth, 6},
      {"10 bits", [](SAL_Context* c) { return c->handlers.SetSensorBitDepth(c, 10); }, kDepth, 6},
      {"10 bits again", [](SAL_Context* c) { return c->handlers.SetSensorBitDepth(c, 10); }, kDepth,
       6},
      {"12 bits", [](SAL_Context* c) { return c->handlers.SetSensorBitDepth(c, 12); }, kDepth, 6},
      {"binning 1x1: mode 1", [](SAL_Context* c) { return c->handlers.SetBinningHorizontal(c, 1); },
       kNewMode, 0},
  };
  SAL_Context* ctx = &camera.sal();
  fakehw::SlvsEcLink& link = *camera.kit().slvs_link();
  fakehw::VirtualClock clock;
  KvLogQuietScope quiet;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const int before = link.starts();
    ASSERT_EQ(s.change(ctx), GC_ERR_SUCCESS);
    EXPECT_EQ(link.starts() - before, s.trainings);
    EXPECT_TRUE(link.locked());
    EXPECT_EQ(camera.kit().sensor_chip()->Reg(0x0107) & 0x1F, s.mode_code);
  }
}

}  // namespace
}  // namespace test_imx661_open_test
