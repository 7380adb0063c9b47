// The kit's IMX927 cameras reached through the product's own paths: the PCIe
// models 2004, 2005, 2038 and 2039 (interface type 8) and 2027, 2028, 2056
// and 2057 (interface type 9) opened in the kit's CAL harness from their
// device-table rows and reset through FGTL's DeviceInitToDefaults, the USB
// models 2040 and 2041 opened by the USB enumerator on the kit's ZW camera.
// Each bring-up powers the sensor board up (the power-stage table by the
// controller type, the HDR reference DACs, the board's power-on sequence),
// programs the sensor, trains the SLVS-EC link once and parks the sensor in
// standby; acquisition wakes it and trains again, and parks it at the stop.
// A controller or power stage that never finishes ends the bring-up with
// -1011; a sensor whose colour filter is not the model's ends it with -1019.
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
#include "Layers/SAL/B/SAL_IMX927_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_USB_Common.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_IMX927_USB_Selects.h"
#include "platform/kv_log.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/camera_models/route_camera_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/imx927_board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/kit_usb_camera.h"
#include "tests/support/fake_hw/lens_controller_model.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx927_open_test {
namespace {

using fakehw::Board;
using fakehw::LensPowerController;
using pcie_harness_test::FindWord;
using pcie_harness_test::Hex;
using pcie_harness_test::InOrder;

// Camera registers: the sensor interface control, the sensor port, the
// power stage and the power-sequence controller's port.
constexpr uint32_t kControl = 64;
constexpr uint32_t kSensorPort = 66;
constexpr uint32_t kPowerStage = 76;
constexpr uint32_t kController = 84;

// Sensor registers of the standby and operating switch.
constexpr uint32_t kStandbyRegister = 0x0200;
constexpr uint32_t kStartRegister = 0x0210;
// Written with 44 shifted left by the link's variant (0 or 2).
constexpr uint32_t kLinkDependent = 0x0B26;

constexpr uint32_t kUsb = 6;

struct Model {
  uint32_t model_id;
  uint32_t interface_type;
  bool mono;
  bool tester;
};

const Model kModels[] = {
    {2004, 8, false, false}, {2005, 8, true, false},  {2027, 9, false, false},
    {2028, 9, true, false},  {2056, 9, false, false}, {2057, 9, true, false},
    {2038, 8, false, true},  {2039, 8, true, true},   {2040, kUsb, true, false},
    {2041, kUsb, false, false},
};
constexpr const Model& kColourModel = kModels[0];  // 2004
constexpr const Model& kMonoModel = kModels[1];    // 2005
constexpr const Model& kVariant2Model = kModels[2];  // 2027
constexpr const Model& kTesterModel = kModels[6];  // 2038
constexpr const Model& kUsbModel = kModels[8];     // 2040

void PrintTo(const Model& m, std::ostream* out) { *out << "model " << m.model_id; }

// The output port's history of a bring-up by the board's power-on sequence.
std::vector<uint8_t> PowerOnOutputs(const Model& m) {
  if (m.tester) return {0x00, 0x04, 0x84, 0x86, 0x87, 0xC7};
  return {0x00, 0x04, 0x05};
}

// The board's parts of the model with the sensor's identity as the model
// wants it (filter bit 1 on a monochrome sensor).
fakehw::Imx927BoardOptions MatchingBoard(const Model& m) {
  fakehw::Imx927BoardOptions options = fakehw::Imx927DefaultBoardOptions(
      m.interface_type == kUsb ? fakehw::Imx927Board::kUsb : fakehw::Imx927Board::kPcie);
  fakehw::SetImx927Identity(&options.chip, fakehw::kImx927Id, m.mono);
  return options;
}

// ---------------------------------------------------------------------------
// The cameras on their routes

using Imx927Camera = route_camera_test::RouteCamera<fakehw::Imx927BoardParts>;
using PcieCamera = route_camera_test::PcieRouteCamera<fakehw::Imx927BoardParts,
                                                      &fakehw::PcieKitCamera::imx927>;
using UsbCamera = route_camera_test::UsbRouteCamera<fakehw::Imx927BoardParts,
                                                    &fakehw::UsbKitCamera::imx927>;
using route_camera_test::QuietBringUp;

// The camera of the model, with the board's parts of `board` when given.
std::unique_ptr<Imx927Camera> Present(const Model& m,
                                      const fakehw::Imx927BoardOptions* board = nullptr) {
  if (m.interface_type == kUsb) {
    fakehw::UsbKitOptions options;
    if (board != nullptr) options.imx927 = *board;
    return std::make_unique<UsbCamera>(m.model_id, options);
  }
  fakehw::PcieKitOptions options;
  if (board != nullptr) options.imx927 = *board;
  return std::make_unique<PcieCamera>(m.model_id, options);
}

// A handler of the open camera on virtual time with the log quiet.
template <typename Fn, typename... A>
int32_t QuietCall(Fn fn, SAL_Context* ctx, A... a) {
  fakehw::VirtualClock clock;
  KvLogQuietScope quiet;
  return fn(ctx, a...);
}

// The last value written to a camera register (0 when never written).
uint32_t LastWrite(Imx927Camera& camera, uint32_t address) {
  const std::vector<uint32_t> writes = camera.board().WritesTo(camera.unit(), address);
  return writes.empty() ? 0 : writes.back();
}

// ---------------------------------------------------------------------------
// What a bring-up wrote, in order, as words:
//   "S(a,v)"       a sensor register write,
//   "PS(r,v)"      a write of the power-sequence controller's port r,
//   "DAC(s,a,c)"   a power-stage DAC write (converter select, address,
//                  channel), "stage/e" a power-enable word with field e,
//   "R64=v"        the interface control without the training bit, "train"
//                  with it.

std::vector<std::string> Trace(Imx927Camera& camera) {
  const fakehw::Imx927BoardParts& parts = camera.parts();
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
      case kPowerStage: {
        const fakehw::PowerStageWord word = fakehw::DecodePowerStageWord(w.value);
        trace.push_back(word.dac_write
                            ? "DAC(" + std::to_string(word.select) + "," +
                                  std::to_string(word.address) + "," +
                                  std::to_string(word.channel) + ")"
                            : "stage/" + std::to_string(word.power_enable));
        break;
      }
      case kControl:
        trace.push_back((w.value & fakehw::kImx927TrainingBit) != 0 ? "train"
                                                                    : "R64=" + Hex(w.value));
        break;
      default:
        break;
    }
  }
  return trace;
}

// The power-stage DAC writes of one converter, in order.
std::vector<fakehw::PowerStageWord> DacWrites(Imx927Camera& camera, uint32_t select) {
  std::vector<fakehw::PowerStageWord> writes;
  for (const fakehw::PowerStageWord& w :
       fakehw::DecodePowerStageWords(camera.parts().power_stage->words())) {
    if (w.dac_write && w.select == select) writes.push_back(w);
  }
  return writes;
}

// ---------------------------------------------------------------------------
// Each model

class Imx927Model : public ::testing::TestWithParam<Model> {};

// The route builds the IMX927 table (the TESTER models with their power
// sequences and the common trigger mode; over USB the ZW probes); the
// bring-up sets the link's variant by the interface type, powers the board
// up with the supply table of its controller type (the USB board's five
// items set two supplies, the PCIe board's seven four) and the board's
// power-on sequence, trains the link once and leaves the sensor in standby
// with training off.
TEST_P(Imx927Model, OpensThroughItsRouteAndParksTheTrainedSensor) {
  const Model& m = GetParam();
  std::unique_ptr<Imx927Camera> camera = Present(m);
  ASSERT_TRUE(camera->ready());
  ASSERT_EQ(QuietBringUp(*camera), GC_ERR_SUCCESS);
  SAL_Context* ctx = camera->sal();
  ASSERT_NE(ctx, nullptr);

  const SAL_Handlers& h = ctx->handlers;
  EXPECT_EQ(h.Initialize, &SAL_IMX927_Initialize);
  EXPECT_EQ(h.EnableSensor, &SAL_IMX927_EnableSensor);
  EXPECT_EQ(h.DisableSensor, &SAL_IMX927_DisableSensor);
  EXPECT_EQ(h.SetExposureTime, &SAL_IMX927_SetExposureTime);
  EXPECT_EQ(h.AcquisitionStart, &SAL_IMX927_AcquisitionStart);
  EXPECT_EQ(h.AcquisitionStop, &SAL_IMX927_AcquisitionStop);
  EXPECT_EQ(h.ExecutePowerOnSequence,
            m.tester ? &SAL_IMX927_TESTER_PowerOnSequence : &SAL_IMX927_PowerOnSequence);
  EXPECT_EQ(h.ExecutePowerOffSequence,
            m.tester ? &SAL_IMX927_TESTER_PowerOffSequence : &SAL_IMX927_PowerOffSequence);
  EXPECT_EQ(h.SetTriggerMode, m.tester ? &SAL_Common_SetTriggerMode : &SAL_IMX927_SetTriggerMode);
  uint32_t controller_type = 0;
  if (m.interface_type == kUsb) {
    // The model's own select, which the camera-wide reset runs again.
    EXPECT_EQ(h.FillSalHandlers, m.model_id == 2040 ? &SAL_IMX927_2040_FillSalHandlers
                                                    : &SAL_IMX927_2041_FillSalHandlers);
    EXPECT_EQ(h.GetDeviceConnectionStatus, &SAL_USB_GetDeviceConnectionStatus);
    EXPECT_EQ(h.GetProbeValue, &SAL_arch_ZW_GetProbeValue);
    const DAL_CameraAttributes& a = static_cast<UsbCamera&>(*camera).cal()->DAL_ctx.attributes;
    EXPECT_EQ(a.model_id, m.model_id);
    EXPECT_EQ(a.sensor_type, fakehw::kSensorTypeImx927);
    EXPECT_EQ(a.interface_type, kUsb);
    EXPECT_EQ(a.controller_type, 4u);
    controller_type = a.controller_type;
  } else {
    pcie_harness_test::HarnessCamera& harness = static_cast<PcieCamera&>(*camera).harness();
    pcie_harness_test::ExpectBuiltByRowsSelect(harness);
    const CameraDeviceDefinition& row = harness.row();
    EXPECT_EQ(row.attributes.sensor_type, fakehw::kSensorTypeImx927);
    EXPECT_EQ(row.attributes.interface_type, m.interface_type);
    EXPECT_EQ(h.GetDeviceConnectionStatus, &SAL_PCIe_Common_GetDeviceConnectionStatus);
    EXPECT_EQ(h.GetProbeValue, &SAL_ZL_X4G3_FF_GetProbeValue);
    controller_type = row.attributes.controller_type;
  }

  // Variant 2 on interface type 9, else 0; eight lanes.
  const uint32_t variant = m.interface_type == 9 ? 2 : 0;
  EXPECT_EQ(ctx->sensor_interface_variant, variant);
  EXPECT_EQ(ctx->definition.SensorOutputChannelCount.value, 8u);
  const fakehw::Imx927BoardParts& parts = camera->parts();
  EXPECT_EQ(parts.chip->Reg(kLinkDependent), 44u << variant);

  // The supplies of the controller type's table, then the HDR references at
  // 0.9 V and 1.2 V.
  const bool table_a = controller_type == 4;
  EXPECT_EQ(table_a, m.interface_type == kUsb);
  const std::vector<std::pair<uint32_t, double>> supplies =
      table_a ? std::vector<std::pair<uint32_t, double>>{{1, 1.2}, {4, 3.45}}
              : std::vector<std::pair<uint32_t, double>>{{1, 1.3}, {2, 3.45}, {4, 3.55}, {8, 1.2}};
  const std::vector<fakehw::PowerStageWord> supply_writes = DacWrites(*camera, 1);
  ASSERT_EQ(supply_writes.size(), supplies.size());
  for (size_t i = 0; i < supplies.size(); ++i) {
    EXPECT_EQ(supply_writes[i].channel, supplies[i].first) << "supply " << i;
    EXPECT_NEAR(fakehw::Imx927RegulatorVolts(supply_writes[i]), supplies[i].second, 0.01)
        << "supply " << i;
  }
  // The HDR converter has 8 bits over 4.84 V: within one step.
  const std::vector<fakehw::PowerStageWord> hdr = DacWrites(*camera, 4);
  ASSERT_GE(hdr.size(), 2u);
  EXPECT_EQ(hdr[0].address, 3u);
  EXPECT_NEAR(fakehw::Imx927RegulatorVolts(hdr[0]), 0.9, 4.84 / 256);
  EXPECT_EQ(hdr[1].address, 0u);
  EXPECT_NEAR(fakehw::Imx927RegulatorVolts(hdr[1]), 1.2, 4.84 / 256);

  EXPECT_EQ(parts.power_controller->PortWrites(LensPowerController::kOutputPort),
            PowerOnOutputs(m));
  EXPECT_EQ(parts.link->starts(), 1);
  EXPECT_TRUE(parts.chip->InStandby());
  EXPECT_EQ(parts.chip->Reg(kStandbyRegister), fakehw::kImx927Standby);
  EXPECT_EQ(parts.chip->Reg(kStartRegister), 0x1F);
  EXPECT_EQ(LastWrite(*camera, kControl) & fakehw::kImx927TrainingBit, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, Imx927Model, ::testing::ValuesIn(kModels),
                         pcie_harness_test::ModelName<Model>);

// ---------------------------------------------------------------------------
// The enable in detail

// On the PCIe board and over USB: the interface control down, the
// power-stage table and the HDR references, the power-on sequence, the
// sensor started, the register program from its first row to the last of
// the bit-depth part, the wake-up and one training, the start register and
// back to standby.
TEST(Imx927Enable, PowersProgramsTrainsAndParksInOrder) {
  struct Case {
    const Model* model;
    std::vector<std::string> power;
  };
  const Case cases[] = {
      {&kColourModel,
       {"R64=0x4000", "stage/0", "DAC(1,0,1)", "DAC(1,0,2)", "DAC(1,0,4)", "DAC(1,0,8)", "stage/1",
        "stage/3", "DAC(4,3,0)", "DAC(4,0,0)", "PS(1,0x0)", "PS(3,0x0)", "PS(1,0x4)",
        "PS(1,0x5)"}},
      {&kUsbModel,
       {"R64=0x4000", "stage/0", "DAC(1,0,1)", "DAC(1,0,4)", "stage/1", "stage/3", "DAC(4,3,0)",
        "DAC(4,0,0)", "PS(1,0x0)", "PS(3,0x0)", "PS(1,0x4)", "PS(1,0x5)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model->model_id);
    std::unique_ptr<Imx927Camera> camera = Present(*c.model);
    ASSERT_TRUE(camera->ready());
    ASSERT_EQ(QuietBringUp(*camera), GC_ERR_SUCCESS);
    const std::vector<std::string> trace = Trace(*camera);
    std::vector<std::string> expected = c.power;
    for (const char* word : {"R64=0x801", "S(0x200,0x61)", "S(0x2925,0x3)", "S(0x2911,0x3)",
                             "S(0x200,0x60)", "train", "S(0x210,0x1E)", "S(0x200,0x61)",
                             "S(0x210,0x1F)"}) {
      expected.push_back(word);
    }
    EXPECT_TRUE(InOrder(trace, expected));
    // The program starts after the power-on sequence, and the one training
    // comes after the wake-up.
    EXPECT_LT(FindWord(trace, "PS(1,0x5)"), FindWord(trace, "S(0x204,0x88)"));
    const size_t wake = FindWord(trace, "S(0x200,0x60)");
    EXPECT_EQ(FindWord(trace, "train"), FindWord(trace, "train", wake));
  }
}

// ---------------------------------------------------------------------------
// Acquisition

// AcquisitionStart wakes the sensor, trains the link once more and starts
// it (0x0210 = 0x1E); AcquisitionStop puts it back to standby with training
// off. With the camera's own pattern generator running (11) neither touches
// the sensor nor trains.
TEST(Imx927Acquisition, StartTrainsAndStopParksUnlessTheCameraPatternRuns) {
  struct Case {
    const Model* model;
    uint32_t fpga_test_pattern;
  };
  const Case cases[] = {{&kVariant2Model, 0}, {&kUsbModel, 0}, {&kColourModel, 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.model->model_id) + " camera pattern " +
                 std::to_string(c.fpga_test_pattern));
    std::unique_ptr<Imx927Camera> camera = Present(*c.model);
    ASSERT_TRUE(camera->ready());
    ASSERT_EQ(QuietBringUp(*camera), GC_ERR_SUCCESS);
    SAL_Context* ctx = camera->sal();
    const fakehw::Imx927BoardParts& parts = camera->parts();
    ctx->fpga_test_pattern = c.fpga_test_pattern;
    parts.chip->ClearWrites();
    const bool sensor_follows = c.fpga_test_pattern != 11;

    ASSERT_EQ(QuietCall(ctx->handlers.AcquisitionStart, ctx), GC_ERR_SUCCESS);
    EXPECT_EQ(ctx->acquisition_running, 1);
    EXPECT_EQ(parts.link->starts(), sensor_follows ? 2 : 1);
    EXPECT_EQ(parts.chip->InStandby(), !sensor_follows);
    if (sensor_follows) {
      EXPECT_TRUE(parts.link->locked());
      EXPECT_EQ(parts.chip->Reg(kStartRegister), 0x1E);
    }

    ASSERT_EQ(QuietCall(ctx->handlers.AcquisitionStop, ctx), GC_ERR_SUCCESS);
    EXPECT_EQ(ctx->acquisition_running, 0);
    EXPECT_EQ(parts.link->starts(), sensor_follows ? 2 : 1);
    EXPECT_TRUE(parts.chip->InStandby());
    EXPECT_EQ(parts.chip->Reg(kStartRegister), 0x1F);
    EXPECT_EQ(LastWrite(*camera, kControl) & fakehw::kImx927TrainingBit, 0u);
    if (!sensor_follows) {
      EXPECT_TRUE(parts.chip->writes().empty()) << "the sensor was written";
    }
  }
}

// ---------------------------------------------------------------------------
// The TESTER models

// A TESTER camera powers down through its own sequence, the output port
// back through 0x87, 0x86, 0x84, 0x04 and 0x00; its trigger mode is the
// common one, which leaves the sensor's operating mode and the controller
// alone, where a standard camera re-initialises the sensor for triggered
// lines (the output port through 0x04, 0x06, 0x07).
TEST(Imx927Tester, PowersDownThroughItsSequenceAndKeepsTheFreeRunningSensor) {
  {
    std::unique_ptr<Imx927Camera> camera = Present(kTesterModel);
    ASSERT_TRUE(camera->ready());
    ASSERT_EQ(QuietBringUp(*camera), GC_ERR_SUCCESS);
    SAL_Context* ctx = camera->sal();
    std::shared_ptr<LensPowerController> controller = camera->parts().power_controller;
    controller->ClearLog();
    ASSERT_EQ(QuietCall(ctx->handlers.DisableSensor, ctx), GC_ERR_SUCCESS);
    EXPECT_EQ(controller->PortWrites(LensPowerController::kOutputPort),
              (std::vector<uint8_t>{0x87, 0x86, 0x84, 0x04, 0x00}));
    EXPECT_TRUE(camera->parts().chip->InStandby());
  }
  struct Case {
    const Model* model;
    std::vector<uint8_t> outputs;
    uint32_t operating_mode;
  };
  const Case cases[] = {{&kTesterModel, {}, 0}, {&kColourModel, {0x04, 0x06, 0x07}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model->model_id);
    std::unique_ptr<Imx927Camera> camera = Present(*c.model);
    ASSERT_TRUE(camera->ready());
    ASSERT_EQ(QuietBringUp(*camera), GC_ERR_SUCCESS);
    SAL_Context* ctx = camera->sal();
    std::shared_ptr<LensPowerController> controller = camera->parts().power_controller;
    controller->ClearLog();
    ASSERT_EQ(QuietCall(ctx->handlers.SetTriggerMode, ctx, 1u), GC_ERR_SUCCESS);
    EXPECT_EQ(ctx->sensor_operating_mode, c.operating_mode);
    EXPECT_EQ(controller->PortWrites(LensPowerController::kOutputPort), c.outputs);
  }
}

// ---------------------------------------------------------------------------
// Failures

// A power-sequence controller or power stage that stays busy: the bounded
// wait runs the operation timer out and the bring-up ends with -1011 before
// the sensor is programmed or trained (a stuck stage even before the
// controller). FGTL hands the code on; the USB enumerator answers any
// failed Initialize as not initialised.
TEST(Imx927Failure, AStuckControllerOrPowerStageEndsTheBringUpAtTheOperationTimer) {
  struct Case {
    const Model* model;
    bool stuck_stage;
    int32_t code;
  };
  const Case cases[] = {
      {&kColourModel, false, GC_ERR_TIMEOUT},
      {&kColourModel, true, GC_ERR_TIMEOUT},
      {&kUsbModel, false, GC_ERR_NOT_INITIALIZED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.model->model_id) +
                 (c.stuck_stage ? " power stage stuck" : " controller stuck"));
    fakehw::Imx927BoardOptions board = MatchingBoard(*c.model);
    if (c.stuck_stage) {
      board.power_stage.never_done = true;
    } else {
      board.controller.stuck_busy = true;
    }
    std::unique_ptr<Imx927Camera> camera = Present(*c.model, &board);
    ASSERT_TRUE(camera->ready());
    fakehw::VirtualClock clock;
    camera->board().AttachClock(&clock);
    camera->board().SetAccessCost(1);
    int32_t result = GC_ERR_SUCCESS;
    {
      KvLogQuietScope quiet;
      result = camera->BringUp();
    }
    camera->board().SetAccessCost(0);
    camera->board().DetachClock();

    EXPECT_EQ(result, c.code);
    EXPECT_GE(clock.Now(), camera->op_timer_ms());
    const fakehw::Imx927BoardParts& parts = camera->parts();
    // Neither the program (its second row) nor a wake-up reached the sensor.
    EXPECT_EQ(parts.link->starts(), 0);
    for (const fakehw::SensorChip::WriteRecord& w : parts.chip->writes()) {
      EXPECT_NE(w, (fakehw::SensorChip::WriteRecord{0x0204, 0x88}));
      EXPECT_NE(w, (fakehw::SensorChip::WriteRecord{kStandbyRegister, fakehw::kImx927Operating}));
    }
    if (c.stuck_stage) {
      EXPECT_TRUE(parts.power_controller->PortWrites(LensPowerController::kOutputPort).empty());
    }
  }
}

// The colour filter bit of the sensor's identity must be the model's (1 on
// a monochrome model): a mismatch ends Initialize with -1019 and the colour
// message, though the id is right, and Initialize does not finish.
TEST(Imx927Failure, ASensorOfTheOtherColourFailsTheIdentityCheck) {
  for (const Model* m : {&kColourModel, &kMonoModel}) {
    SCOPED_TRACE(m->model_id);
    fakehw::Imx927BoardOptions board = MatchingBoard(*m);
    fakehw::SetImx927Identity(&board.chip, fakehw::kImx927Id, !m->mono);
    std::unique_ptr<Imx927Camera> camera = Present(*m, &board);
    ASSERT_TRUE(camera->ready());
    fakehw::VirtualClock clock;
    int32_t result = GC_ERR_SUCCESS;
    const std::string log = kvtest::LoggedAt(4, [&] { result = camera->BringUp(); });
    EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
    const std::string message =
        "SAL_IMX927_CheckSensorType Error: Sensor Color register value is not correct. It "
        "should be " +
        std::to_string(m->mono ? 1 : 0) + " but sensor reports " + std::to_string(m->mono ? 0 : 1) +
        "\n";
    EXPECT_NE(log.find(message), std::string::npos) << log;
    EXPECT_EQ(log.find("SAL_IMX927_Initialize finished"), std::string::npos);
  }
}

}  // namespace
}  // namespace test_imx927_open_test
