// The kit's IMX811 cameras reached through the product's own paths: the X4G3
// models 1865 and 1866 and the QRL models 1796 and 1799 opened in the kit's
// CAL harness from their device-table rows and reset through FGTL's
// DeviceInitToDefaults, the USB models 2048 and 2049 opened by the USB
// enumerator on the kit's ZW camera. Each powers the sensor up through its
// board, starts it, writes the register program, trains the SLVS-EC link
// and replays gain and binning. A sensor that never comes up ends the
// bring-up with -1011 once the operation timer has run out; a refused power
// stage, controller or sensor write ends it with its own code.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_QRL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_Handlers.h"
#include "Layers/SAL/B/SAL_IMX811_QRL_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_IMX811_USB_Selects.h"
#include "platform/kv_log.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/camera_models/pcie_open_support.h"
#include "tests/camera_models/route_camera_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/imx811_board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx811_open_test {
namespace {

using fakehw::Board;
using pcie_harness_test::Hex;

// Camera registers: the sensor-board control word, the sensor port, the
// power stage, the power-sequence controller's port and a plain register.
constexpr uint32_t kControl = 64;
constexpr uint32_t kSensorPort = 66;
constexpr uint32_t kPowerStage = 76;
constexpr uint32_t kController = 84;
constexpr uint32_t kPlain = 77;
constexpr uint32_t kSensorDown = 0x2000;
constexpr uint32_t kSensorStart = 0x2001;
constexpr uint32_t kTrainingBit = 1u << 1;

constexpr uint32_t kUsb = 6;
constexpr uint32_t kQrl = 7;
constexpr uint32_t kX4G3 = 8;

struct Model {
  uint32_t model_id;
  uint32_t interface_type;
  SAL_CommandFn power_on;
  SAL_GetF32Fn probe;
  // The controller's output port 1 after the bring-up: the last step of
  // the board's power-on sequence.
  uint8_t outputs;
  // Sensor 0x2071 and 0x8E1E at enable: 1 on the X4G3 board and over USB,
  // 2 on the QRL board.
  uint8_t output_code;
};

const Model kModels[] = {
    {1865, kX4G3, &SAL_IMX811_X4G3_PowerOnSequence, &SAL_ZL_X4G3_FF_GetProbeValue, 0x6F, 1},
    {1866, kX4G3, &SAL_IMX811_X4G3_PowerOnSequence, &SAL_ZL_X4G3_FF_GetProbeValue, 0x6F, 1},
    {1796, kQrl, &SAL_IMX411_PowerOnSequence, &SAL_IMX811_QRL_GetProbeValue, 0x3F, 2},
    {1799, kQrl, &SAL_IMX411_PowerOnSequence, &SAL_IMX811_QRL_GetProbeValue, 0x3F, 2},
    {2048, kUsb, &SAL_IMX811_X4G3_PowerOnSequence, &SAL_arch_ZW_GetProbeValue, 0x6F, 1},
    {2049, kUsb, &SAL_IMX811_X4G3_PowerOnSequence, &SAL_arch_ZW_GetProbeValue, 0x6F, 1},
};
constexpr const Model& kX4G3Model = kModels[0];  // 1865
constexpr const Model& kQrlModel = kModels[2];   // 1796
constexpr const Model& kUsbModel = kModels[4];   // 2048

void PrintTo(const Model& m, std::ostream* out) { *out << "model " << m.model_id; }

// ---------------------------------------------------------------------------
// The cameras on their routes

using Imx811Camera = route_camera_test::RouteCamera<fakehw::Imx811BoardParts>;
using PcieCamera = route_camera_test::PcieRouteCamera<fakehw::Imx811BoardParts,
                                                      &fakehw::PcieKitCamera::imx811>;
using UsbCamera = route_camera_test::UsbRouteCamera<fakehw::Imx811BoardParts,
                                                    &fakehw::UsbKitCamera::imx811>;
using route_camera_test::QuietBringUp;

std::unique_ptr<Imx811Camera> Present(const Model& m) {
  if (m.interface_type == kUsb) return std::make_unique<UsbCamera>(m.model_id);
  return std::make_unique<PcieCamera>(m.model_id);
}

// ---------------------------------------------------------------------------
// What a bring-up wrote, in order, as words:
//   "S(a,v)"   a sensor register write,
//   "PS(r,v)"  a write of the power-sequence controller's port r,
//   "stage/e"  a power-stage word with power-enable field e,
//   "R64=v"    the control word without the training bit, "train" with it.

std::vector<std::string> Trace(Imx811Camera& camera) {
  const fakehw::Imx811BoardParts& parts = camera.parts();
  route_camera_test::ControllerWords controller(parts.power_controller->accesses());
  std::vector<std::string> trace;
  for (const Board::Write& w : camera.board().write_log()) {
    if (w.unit != camera.unit()) continue;
    switch (w.address) {
      case kController: {
        std::string word = controller.Next(w.value);
        if (!word.empty()) trace.push_back(std::move(word));
        break;
      }
      case kSensorPort: {
        const fakehw::SensorChip::Transfer t = parts.chip->Decode(w.value);
        if (t.write) trace.push_back("S(" + Hex(t.address) + "," + Hex(t.value) + ")");
        break;
      }
      case kPowerStage:
        trace.push_back("stage/" + std::to_string(w.value >> 27));
        break;
      case kControl:
        trace.push_back((w.value & kTrainingBit) != 0 ? "train" : "R64=" + Hex(w.value));
        break;
      default:
        break;
    }
  }
  return trace;
}

using pcie_harness_test::FindWord;
using pcie_harness_test::InOrder;

// ---------------------------------------------------------------------------
// Each model

class Imx811Model : public ::testing::TestWithParam<Model> {};

// The route builds the IMX811 table with the board's slots; the bring-up
// powers the sensor up through the board's sequence, starts it once,
// programs it for its board, leaves the link trained with the training
// registers restored, and sizes the window by the image area (the QRL
// board reads out the masked area too).
TEST_P(Imx811Model, OpensThroughItsRouteAndStartsTheSensor) {
  const Model& m = GetParam();
  std::unique_ptr<Imx811Camera> camera = Present(m);
  ASSERT_TRUE(camera->ready());
  ASSERT_EQ(QuietBringUp(*camera), GC_ERR_SUCCESS);
  SAL_Context* ctx = camera->sal();
  ASSERT_NE(ctx, nullptr);

  const SAL_Handlers& h = ctx->handlers;
  EXPECT_EQ(h.Initialize, &SAL_IMX811_Initialize);
  EXPECT_EQ(h.EnableSensor, &SAL_IMX811_EnableSensor);
  EXPECT_EQ(h.DisableSensor, &SAL_IMX811_DisableSensor);
  EXPECT_EQ(h.UpdateSensorMode, &SAL_IMX811_UpdateSensorMode);
  EXPECT_EQ(h.SetExposureTime, &SAL_IMX811_SetExposureTime);
  EXPECT_EQ(h.SetSensorRegister, &SAL_IMX4xx_SetSensorRegister);
  EXPECT_EQ(h.ExecutePowerOnSequence, m.power_on);
  EXPECT_EQ(h.GetProbeValue, m.probe);
  if (m.interface_type == kUsb) {
    // The model's own select, which the camera-wide reset runs again.
    EXPECT_EQ(h.FillSalHandlers, m.model_id == 2048 ? &SAL_IMX811_2048_FillSalHandlers
                                                    : &SAL_IMX811_2049_FillSalHandlers);
    EXPECT_EQ(h.GetDeviceConnectionStatus, &SAL_USB_GetDeviceConnectionStatus);
    const CAL_Context* cal = static_cast<UsbCamera&>(*camera).cal();
    EXPECT_EQ(cal->DAL_ctx.attributes.model_id, m.model_id);
    EXPECT_EQ(cal->DAL_ctx.attributes.sensor_type, 70u);
    EXPECT_EQ(cal->DAL_ctx.attributes.interface_type, kUsb);
  } else {
    pcie_harness_test::HarnessCamera& harness = static_cast<PcieCamera&>(*camera).harness();
    pcie_harness_test::ExpectBuiltByRowsSelect(harness);
    const CameraDeviceDefinition& row = harness.row();
    EXPECT_EQ(row.attributes.sensor_type, 70u);
    EXPECT_EQ(row.attributes.interface_type, m.interface_type);
    EXPECT_EQ(h.GetDeviceConnectionStatus, &SAL_PCIe_Common_GetDeviceConnectionStatus);
  }

  const fakehw::Imx811BoardParts& parts = camera->parts();
  EXPECT_EQ(parts.power_controller->Port(1), m.outputs);
  EXPECT_EQ(parts.start->starts(), 1);
  EXPECT_TRUE(parts.start->up());
  EXPECT_GE(parts.link->starts(), 1);
  EXPECT_TRUE(parts.link->locked());
  const fakehw::SensorChip& chip = *parts.chip;
  EXPECT_EQ(chip.Reg(0x2071), m.output_code);
  EXPECT_EQ(chip.Reg(0x8E1E), m.output_code);
  // Mode 2 (0x0300 = 0); the depth's code in 0x0302; training over: 0x1805
  // back to 0, 0x0018 by the rolling shutter.
  const SAL_CameraDefinition& d = ctx->definition;
  EXPECT_EQ(chip.Reg(0x0300), 0);
  EXPECT_EQ(chip.Reg(0x0302), (16 - d.SensorBitDepth.value) / 2);
  EXPECT_EQ(chip.Reg(0x1805), 0);
  EXPECT_EQ(chip.Reg(0x0018), 0);
  if (m.interface_type == kQrl) {
    EXPECT_EQ(d.ImageArea.value, 1u);
  }
  const bool masked = d.ImageArea.value == 1;
  EXPECT_EQ(d.WidthMax.value, masked ? 19776u : 19200u);
  EXPECT_EQ(d.HeightMax.value, masked ? 13120u : 12800u);
}

INSTANTIATE_TEST_SUITE_P(Rows, Imx811Model, ::testing::ValuesIn(kModels),
                         pcie_harness_test::ModelName<Model>);

// ---------------------------------------------------------------------------
// The enable in detail

// The sensor writes of the enable from its first one on: the output code,
// the program's first common part (34 rows), standby released, the second
// common part (238 rows), the fixed start registers and the 10-bit
// gradation defaults, all in one run.
void ExpectEnableProgram(const std::vector<fakehw::SensorChip::WriteRecord>& writes,
                         uint8_t output_code) {
  using W = fakehw::SensorChip::WriteRecord;
  size_t at = 0;
  while (at < writes.size() && !(writes[at] == W{0x0111, 0})) ++at;
  constexpr size_t kCommon1 = 34;
  constexpr size_t kCommon2 = 238;
  const std::vector<W> start_registers = {
      {0x0300, 0x00}, {0x0302, 0x01}, {0x0321, 0x10}, {0x0324, 0x04}, {0x0327, 0x04},
      {0x0330, 0x04}, {0x0364, 0x10}, {0x0367, 0x10}, {0x0370, 0x10}, {0x1818, 0x10},
      {0x1A01, 0x04}, {0x1A04, 0x04}, {0x1A0D, 0x04}, {0x1A1C, 0x10}, {0x1A1F, 0x10},
      {0x2014, 0xE0}, {0x2015, 0x01}, {0x2016, 0xDD}, {0x2017, 0x02}, {0x2018, 0xD5},
      {0x2019, 0x02}, {0x906C, 0x00}, {0x03A7, 0x03}, {0x205B, 0x00}, {0x4013, 0x00},
      {0x2805, 0x22}, {0x0019, 0x01}, {0x205A, 0x00}};
  const std::vector<W> gradation = {{0x2003, 0}, {0x2004, 0}, {0x2005, 0}, {0x2006, 0},
                                    {0x2007, 0}, {0x2008, 1}, {0x2009, 0}, {0x200A, 1},
                                    {0x200B, 0}, {0x200C, 1}, {0x200D, 0}, {0x200E, 1},
                                    {0x200F, 0}, {0x2010, 1}};
  const size_t length = 3 + kCommon1 + 1 + kCommon2 + start_registers.size() + gradation.size();
  ASSERT_LE(at + length, writes.size()) << "the enable's writes from 0x0111 on are missing";
  const W* w = &writes[at];
  EXPECT_EQ(w[1], (W{0x2071, output_code}));
  EXPECT_EQ(w[2], (W{0x8E1E, output_code}));
  w += 3;
  EXPECT_EQ(w[0], (W{0x4040, 0x01}));
  EXPECT_EQ(w[kCommon1 - 1], (W{0x22DE, 0x01}));
  w += kCommon1;
  EXPECT_EQ(w[0], (W{0x00F0, 0x00})) << "standby released between the two common parts";
  w += 1;
  EXPECT_EQ(w[0], (W{0x0052, 0x48}));
  EXPECT_EQ(w[kCommon2 - 1], (W{0xB528, 0xF7}));
  w += kCommon2;
  EXPECT_EQ(std::vector<W>(w, w + start_registers.size()), start_registers);
  w += start_registers.size();
  EXPECT_EQ(std::vector<W>(w, w + gradation.size()), gradation);
}

// The enable on each board: the control word down, the power stages (the
// USB models' table ends with power enable 2, the others' with 3), the
// board's power-on sequence (over USB the power-enable-3 stage before its
// last step, on the X4G3 board none), the sensor start written twice
// around the poll, then the program; later the training's set-up, the
// training bit and the restore.
TEST(Imx811Enable, PowersStartsProgramsAndTrainsInOrder) {
  struct Case {
    const Model* model;
    std::vector<std::string> power;
  };
  const Case cases[] = {
      {&kX4G3Model,
       {"R64=0x2000", "stage/3", "PS(1,0x1)", "PS(1,0x3)", "PS(1,0x7)", "PS(1,0xF)", "PS(1,0x2F)",
        "PS(1,0x6F)", "R64=0x2001", "R64=0x2001"}},
      {&kQrlModel, {"R64=0x2000", "stage/3", "PS(1,0x1)", "PS(1,0x3F)", "R64=0x2001",
                    "R64=0x2001"}},
      {&kUsbModel,
       {"R64=0x2000", "stage/2", "PS(1,0x1)", "PS(1,0x3)", "PS(1,0x7)", "PS(1,0xF)", "PS(1,0x2F)",
        "stage/3", "PS(1,0x6F)", "R64=0x2001", "R64=0x2001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model->model_id);
    std::unique_ptr<Imx811Camera> camera = Present(*c.model);
    ASSERT_TRUE(camera->ready());
    ASSERT_EQ(QuietBringUp(*camera), GC_ERR_SUCCESS);
    const std::vector<std::string> trace = Trace(*camera);
    std::vector<std::string> expected = c.power;
    const std::string o = Hex(c.model->output_code);
    for (const char* word :
         {"S(0x111,0x0)", "S(0x2071,", "S(0x8E1E,", "S(0xF0,0x0)", "S(0x205A,0x0)", "S(0x2010,0x1)",
          "S(0x2803,0x4)", "S(0x2802,0x65)", "S(0x2801,0x0)", "S(0x18,0x0)", "S(0x1805,0x1)",
          "train", "S(0x18,0x0)", "S(0x1805,0x0)"}) {
      const std::string w = word;
      expected.push_back(w.back() == ',' ? w + o + ")" : w);
    }
    EXPECT_TRUE(InOrder(trace, expected));
    // The enable's sequence has the power-enable-3 stage before its last
    // step over USB only.
    const size_t enable = FindWord(trace, "R64=0x2000");
    const size_t before_last = FindWord(trace, "PS(1,0x2F)", enable);
    const size_t last = FindWord(trace, "PS(1,0x6F)", before_last);
    if (c.model->interface_type != kQrl) {
      ASSERT_LT(last, trace.size());
      bool staged = false;
      for (size_t i = before_last; i < last; ++i) staged |= trace[i].rfind("stage/", 0) == 0;
      EXPECT_EQ(staged, c.model->interface_type == kUsb);
    }
    // Nothing was started before the power-on sequence.
    EXPECT_LT(FindWord(trace, c.power[2]), FindWord(trace, "R64=0x2001"));
    ExpectEnableProgram(camera->parts().chip->writes(), c.model->output_code);
  }
}

// ---------------------------------------------------------------------------
// Initialize's replay, through spies in the slots

std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}
void Seen(SAL_Context*, const char* slot, double) { Calls().push_back(slot); }
#define IMX811_RECORD(h, slot) \
  if ((h).slot != nullptr) KV_WATCH_SLOT(h, slot, &Seen)
void RecordReplay(SAL_Handlers& h) {
  IMX811_RECORD(h, EnableSensor);
  IMX811_RECORD(h, SetHighConversionGain);
  IMX811_RECORD(h, SetImageArea);
  IMX811_RECORD(h, SetGainSelector);
  IMX811_RECORD(h, SetGain);
  IMX811_RECORD(h, SetBinningSelector);
  IMX811_RECORD(h, SetBinningHorizontalPattern);
  IMX811_RECORD(h, SetBinningVerticalPattern);
  IMX811_RECORD(h, SetBinningVertical);
  IMX811_RECORD(h, SetBinningHorizontal);
}
#undef IMX811_RECORD

// After the IMX4xx bring-up (whose last common step on these boards is the
// high conversion gain) the file replays the image area and the gain, and,
// with sensor initialisation on, the binning; with it off the sensor is
// neither enabled nor trained and no binning slot runs.
TEST(Imx811Initialize, ReplaysGainAndBinningAfterTheBringUp) {
  struct Case {
    const Model* model;
    bool sensor_init_disabled;
    std::vector<std::string> tail;
  };
  const std::vector<std::string> with_binning = {
      "SetImageArea",           "SetGainSelector",       "SetGain",
      "SetBinningSelector",     "SetBinningHorizontalPattern", "SetBinningVerticalPattern",
      "SetBinningVertical",     "SetBinningHorizontal"};
  const std::vector<std::string> without = {"SetImageArea", "SetGainSelector", "SetGain"};
  const Case cases[] = {{&kX4G3Model, false, with_binning},
                        {&kQrlModel, false, with_binning},
                        {&kX4G3Model, true, without}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.model->model_id) +
                 (c.sensor_init_disabled ? " without sensor initialisation" : ""));
    PcieCamera camera(c.model->model_id);
    ASSERT_TRUE(camera.ready());
    SAL_Context* ctx = camera.sal();
    ctx->sensor_init_disabled = c.sensor_init_disabled ? 1 : 0;
    RecordReplay(ctx->handlers);
    Calls().clear();
    {
      fakehw::VirtualClock clock;
      KvLogQuietScope quiet;
      ASSERT_EQ(ctx->handlers.Initialize(ctx), GC_ERR_SUCCESS);
    }
    const std::vector<std::string>& calls = Calls();
    size_t last_common = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i] == "SetHighConversionGain") last_common = i;
    }
    ASSERT_LT(last_common, calls.size()) << "the IMX4xx bring-up did not finish";
    const std::vector<std::string> tail(
        calls.begin() + static_cast<std::ptrdiff_t>(last_common) + 1, calls.end());
    EXPECT_TRUE(InOrder(tail, c.tail));
    EXPECT_EQ(FindWord(calls, "EnableSensor") < calls.size(), !c.sensor_init_disabled);
    if (c.sensor_init_disabled) {
      for (const std::string& slot : tail) {
        EXPECT_EQ(slot.rfind("SetBinning", 0), std::string::npos) << slot;
      }
      EXPECT_EQ(camera.parts().start->starts(), 0);
      EXPECT_EQ(camera.parts().link->starts(), 0);
      // Neither the enable's program nor a training's set-up reached the
      // sensor (the window and gain setters may still write theirs).
      for (const fakehw::SensorChip::WriteRecord& w : camera.parts().chip->writes()) {
        EXPECT_NE(w.address, 0x0111u);
        EXPECT_NE(w.address, 0x2803u);
      }
    } else {
      EXPECT_TRUE(camera.parts().link->locked());
    }
  }
}

// ---------------------------------------------------------------------------
// Failures: their own code, never 0, never a hang

// A sensor whose start bit never reads 1: every register access from the
// start word on costs a virtual ms, so the pause-free poll runs the
// operation timer out; the enable ends there with -1011 and the time-out
// line, before the second start word and the program. FGTL hands the code
// on; the USB enumerator answers any failed Initialize as not initialised,
// with its own line.
TEST(Imx811Failure, ASensorThatNeverComesUpTimesOutAtTheOperationTimer) {
  struct Case {
    const Model* model;
    int32_t code;
    const char* route_line;
  };
  const Case cases[] = {
      {&kX4G3Model, GC_ERR_TIMEOUT, ""},
      {&kQrlModel, GC_ERR_TIMEOUT, ""},
      {&kUsbModel, GC_ERR_NOT_INITIALIZED,
       "EAL_IF_USB::InitializeContexts - Error: SAL Initialize\n"},
  };
  for (const Case& c : cases) {
    const Model* m = c.model;
    SCOPED_TRACE(m->model_id);
    std::unique_ptr<Imx811Camera> camera;
    if (m->interface_type == kUsb) {
      fakehw::UsbKitOptions options;
      options.imx811 = fakehw::Imx811DefaultBoardOptions(fakehw::Imx811Board::kUsb);
      options.imx811->start.never_up = true;
      camera = std::make_unique<UsbCamera>(m->model_id, options);
    } else {
      fakehw::PcieKitOptions options;
      options.imx811 = fakehw::Imx811DefaultBoardOptions(
          m->interface_type == kQrl ? fakehw::Imx811Board::kQrl : fakehw::Imx811Board::kX4G3);
      options.imx811->start.never_up = true;
      camera = std::make_unique<PcieCamera>(m->model_id, options);
    }
    ASSERT_TRUE(camera->ready());
    Board& board = camera->board();
    board.OnWriteCheck(camera->unit(), kControl, [](Board& b, uint32_t value) {
      if (value == kSensorStart) b.SetAccessCost(1);
      return true;
    });
    fakehw::VirtualClock clock;
    board.AttachClock(&clock);
    int32_t result = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(4, [&] { result = camera->BringUp(); });
    const uint32_t elapsed = clock.Now();
    board.SetAccessCost(0);
    board.DetachClock();

    EXPECT_EQ(result, c.code);
    EXPECT_GE(elapsed, camera->op_timer_ms());
    EXPECT_LT(elapsed, camera->op_timer_ms() + 100);
    EXPECT_NE(log.find(c.route_line), std::string::npos) << log;
    // "kvFGenTL Error Timeout after <ms>ms in fn:SAL_IMX811_EnableSensor",
    // the operation timer's time.
    const std::string tail = "ms in fn:SAL_IMX811_EnableSensor\n";
    const std::string head = "kvFGenTL Error Timeout after ";
    const size_t end = log.find(tail);
    const size_t begin = log.rfind(head, end);
    ASSERT_TRUE(end != std::string::npos && begin != std::string::npos) << log;
    const std::string ms = log.substr(begin + head.size(), end - begin - head.size());
    EXPECT_GE(std::stoul(ms), camera->op_timer_ms());
    EXPECT_EQ(camera->parts().start->starts(), 1);
    std::vector<uint32_t> starts;
    for (uint32_t word : board.WritesTo(camera->unit(), kControl)) {
      if (word == kSensorStart) starts.push_back(word);
    }
    EXPECT_EQ(starts.size(), 1u) << "no second start word";
    for (const fakehw::SensorChip::WriteRecord& w : camera->parts().chip->writes()) {
      EXPECT_NE(w.address, 0x0111u) << "programmed a sensor that is not up";
    }
  }
}

// A refused write of the enable (armed when the enable writes the control
// word down): a power stage or controller write on the X4G3 and QRL boards,
// the sensor's standby release between the two common program parts. The
// code of a refused write comes back; the sensor is not started, or, when
// the standby release is refused, the second common part is not written.
TEST(Imx811Failure, ARefusedEnableWriteEndsTheBringUpWithItsCode) {
  enum class Refused { kPowerStage, kController, kStandbyRelease };
  struct Case {
    const Model* model;
    Refused refused;
    const char* what;
  };
  const Case cases[] = {
      {&kX4G3Model, Refused::kPowerStage, "power stage"},
      {&kX4G3Model, Refused::kController, "controller"},
      {&kQrlModel, Refused::kPowerStage, "power stage"},
      {&kQrlModel, Refused::kController, "controller"},
      {&kX4G3Model, Refused::kStandbyRelease, "standby release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.model->model_id) + " refused " + c.what);
    PcieCamera camera(c.model->model_id);
    ASSERT_TRUE(camera.ready());
    const uint32_t unit = camera.unit();
    Board& board = camera.board();
    // What a refused camera-register write answers.
    board.FailNext(unit, kPlain, Board::Access::kWrite);
    int32_t refused_code = GC_ERR_SUCCESS;
    {
      KvLogQuietScope quiet;
      refused_code = SAL_Kit_WriteCameraRegister(camera.sal(), kPlain, 0);
    }
    ASSERT_NE(refused_code, GC_ERR_SUCCESS);

    std::shared_ptr<fakehw::SensorChip> chip = camera.parts().chip;
    if (c.refused == Refused::kStandbyRelease) {
      chip->FailNextWrite(0x00F0);
    } else {
      const uint32_t target = c.refused == Refused::kPowerStage ? kPowerStage : kController;
      auto armed = std::make_shared<bool>(false);
      board.OnWriteCheck(unit, kControl, [unit, target, armed](Board& b, uint32_t value) {
        if (value == kSensorDown && !*armed) {
          *armed = true;
          b.FailNext(unit, target, Board::Access::kWrite);
        }
        return true;
      });
    }
    EXPECT_EQ(QuietBringUp(camera), refused_code);
    if (c.refused == Refused::kStandbyRelease) {
      EXPECT_EQ(camera.parts().start->starts(), 1);
      EXPECT_EQ(chip->Reg(0x4040), 0x01) << "the first common part was written";
      EXPECT_EQ(chip->Reg(0x1838), 0x00) << "the second common part was not";
    } else {
      EXPECT_EQ(camera.parts().start->starts(), 0);
      EXPECT_TRUE(chip->writes().empty());
    }
    EXPECT_FALSE(camera.parts().link->locked());
  }
}

}  // namespace
}  // namespace test_imx811_open_test
