// The kit's IMX411, IMX455 and IMX461 PCIe cameras on the X4G3 board
// (models 1205, 1299, 2021, 1206, 1207, 1208, 1209, 2033, 1362-1365, 1210)
// and the IMX411 and IMX455 cameras on the QRL board (914, 915, 1043, 1044)
// opened in the kit's CAL harness from their device-table rows and reset
// through FGTL's DeviceInitToDefaults: the row's select builds the IMX4xx
// table with the board's power set, Initialize powers the sensor up through
// the board's controller, programs it and locks the SLVS-EC link. Supplies
// found on are taken down first; a QRL sensor board that is not an IMX411
// is refused; a link that never locks and a power part that never finishes
// end the reset with -1011 on virtual time.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_KAVRI_Handlers.h"
#include "Layers/SAL/B/SAL_IMX4xx_QRL_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/kit_pcie_qrl_board.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx4xx_open_test {
namespace {

constexpr uint32_t kUnit = sal_common_pcie::kBoardUnit;
constexpr uint32_t kX4G3 = SAL_IMX4XX_INTERFACE_X4G3;
constexpr uint32_t kQrl = SAL_IMX4XX_INTERFACE_QRL;
constexpr uint32_t kBoardCode = 120;  // camera register of the board and sensor code
constexpr uint32_t kSelectors = 26;   // camera register of the line selector

struct Model {
  uint32_t model_id;
  uint32_t sensor_type;
  uint32_t interface_type;
  SAL_CommandFn power_init;
  SAL_CommandFn power_on;
  // The controller's output port after the reset: the board's power-on
  // value, on the X4G3 board with the sensor's enable bit (the kit's
  // firmware selects the controller-driven enable).
  uint8_t outputs;
  uint32_t board_code;
};

const Model kModels[] = {
    {1205, 40, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX411_X4G3_PowerOnSequence, 0x2F, 1},
    {1299, 40, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX411_X4G3_PowerOnSequence, 0x2F, 1},
    {2021, 40, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX411_X4G3_PowerOnSequence, 0x2F, 1},
    {1206, 40, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX411_X4G3_PowerOnSequence, 0x2F, 1},
    {1207, 49, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX461_X4G3_PowerOnSequence, 0x2F, 2},
    {1208, 49, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX461_X4G3_PowerOnSequence, 0x2F, 2},
    {1209, 45, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX455_X4G3_PowerOnSequence, 0x0F, 3},
    {2033, 45, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX455_X4G3_PowerOnSequence, 0x0F, 3},
    {1362, 45, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX455_X4G3_PowerOnSequence, 0x0F, 3},
    {1363, 45, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX455_X4G3_PowerOnSequence, 0x0F, 3},
    {1364, 45, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX455_X4G3_PowerOnSequence, 0x0F, 3},
    {1365, 45, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX455_X4G3_PowerOnSequence, 0x0F, 3},
    {1210, 45, kX4G3, &SAL_ZL_X4G3_FF_PowerSequenceInit, &SAL_IMX455_X4G3_PowerOnSequence, 0x0F, 3},
    {914, 40, kQrl, &SAL_IMX411_PowerSequenceInit, &SAL_IMX411_PowerOnSequence, 0x3F, 0},
    {915, 40, kQrl, &SAL_IMX411_PowerSequenceInit, &SAL_IMX411_PowerOnSequence, 0x3F, 0},
    {1043, 45, kQrl, &SAL_IMX455_PowerSequenceInit, &SAL_IMX455_PowerOnSequence, 0x0E, 0},
    {1044, 45, kQrl, &SAL_IMX455_PowerSequenceInit, &SAL_IMX455_PowerOnSequence, 0x0E, 0},
};
constexpr const Model& kX4G3Imx455 = kModels[6];  // 1209
constexpr const Model& kQrlImx411 = kModels[13];  // 914

// The kit's camera of a model opened in the CAL harness, with its sensor
// chip, its SLVS-EC link and its power-sequence controller.
using HarnessCamera = pcie_harness_test::ChipLinkControllerCamera;
using pcie_harness_test::QuietReset;

// ---------------------------------------------------------------------------
// Each row

class Imx4xxModel : public ::testing::TestWithParam<Model> {};

// The row's own select builds the IMX4xx table with the board's power set;
// DeviceInitToDefaults brings the sensor up through the board's power-on
// and leaves the link locked.
TEST_P(Imx4xxModel, OpensFromItsRowAndStarts) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  pcie_harness_test::ExpectBuiltByRowsSelect(camera);
  EXPECT_EQ(camera.row().attributes.sensor_type, m.sensor_type);
  EXPECT_EQ(camera.row().attributes.interface_type, m.interface_type);
  const SAL_Handlers& h = camera.sal().handlers;
  EXPECT_EQ(h.Initialize, &SAL_IMX4xx_Initialize);
  EXPECT_EQ(h.EnableSensor, &SAL_IMX4xx_EnableSensor);
  EXPECT_EQ(h.DisableSensor, &SAL_IMX4xx_DisableSensor);
  EXPECT_EQ(h.InitializePowerSequence, m.power_init);
  EXPECT_EQ(h.ExecutePowerOnSequence, m.power_on);

  ASSERT_EQ(QuietReset(camera), GC_ERR_SUCCESS);
  EXPECT_EQ(camera.sal().handlers.Initialize, &SAL_IMX4xx_Initialize);
  EXPECT_EQ(camera.kit().power_controller()->Port(1), m.outputs);
  EXPECT_TRUE(camera.kit().slvs_link()->locked());
  EXPECT_EQ(camera.board().Get(kUnit, kBoardCode), m.board_code);
}

INSTANTIATE_TEST_SUITE_P(Rows, Imx4xxModel, ::testing::ValuesIn(kModels),
                         pcie_harness_test::ModelName<Model>);

// ---------------------------------------------------------------------------
// Initialize in detail, through spies in the slots

std::vector<std::pair<std::string, uint32_t>>& Calls() {
  static std::vector<std::pair<std::string, uint32_t>> calls;
  return calls;
}
void Seen(SAL_Context*, const char* slot, double value) {
  Calls().emplace_back(slot, static_cast<uint32_t>(value));
}
#define IMX4XX_RECORD(h, slot) KV_WATCH_SLOT(h, slot, &Seen)

void RecordBringUp(SAL_Handlers& h) {
  IMX4XX_RECORD(h, DisableSensor);
  IMX4XX_RECORD(h, ExecutePowerOffSequence);
  IMX4XX_RECORD(h, InitializePowerSequence);
  IMX4XX_RECORD(h, EnableSensor);
  IMX4XX_RECORD(h, ExecutePowerOnSequence);
  IMX4XX_RECORD(h, SetImageArea);
  IMX4XX_RECORD(h, UpdateSensorMode);
  IMX4XX_RECORD(h, SetSensorBitDepth);
  IMX4XX_RECORD(h, SetPixelFormat);
  IMX4XX_RECORD(h, SetHighConversionGain);
  IMX4XX_RECORD(h, UpdateFPGABinMode);
}

// Initialize called through its slot with the spies in; the names of the
// calls in order (the bit depths with their value).
std::vector<std::string> InitializeRecorded(HarnessCamera& camera) {
  SAL_Context* ctx = &camera.sal();
  RecordBringUp(ctx->handlers);
  Calls().clear();
  fakehw::VirtualClock clock;
  KvLogQuietScope quiet;
  EXPECT_EQ(ctx->handlers.Initialize(ctx), GC_ERR_SUCCESS);
  std::vector<std::string> names;
  for (const auto& [slot, value] : Calls()) {
    names.push_back(slot == std::string("SetSensorBitDepth") ? slot + " " + std::to_string(value)
                                                              : slot);
  }
  return names;
}

TEST(Imx4xxInitialize, RunsItsStepsInTheBoardsOrder) {
  struct Case {
    const Model* model;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {&kX4G3Imx455,
       {"InitializePowerSequence", "EnableSensor", "ExecutePowerOnSequence", "SetImageArea",
        "UpdateSensorMode", "SetSensorBitDepth 14", "SetSensorBitDepth 12", "SetPixelFormat",
        "SetHighConversionGain", "UpdateFPGABinMode"}},
      {&kQrlImx411,
       {"InitializePowerSequence", "EnableSensor", "ExecutePowerOnSequence", "UpdateSensorMode",
        "SetSensorBitDepth 14", "SetSensorBitDepth 12", "SetPixelFormat"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model->model_id);
    HarnessCamera camera(c.model->model_id);
    ASSERT_TRUE(camera.ready());
    camera.sal().definition.SensorBitDepth.value = 12;
    const std::vector<std::string> calls = InitializeRecorded(camera);
    // Mode changes run nested slots: compare the calls of the list only,
    // in order.
    std::vector<std::string> seen;
    size_t next = 0;
    for (const std::string& name : calls) {
      if (next < c.calls.size() && name == c.calls[next]) {
        seen.push_back(name);
        ++next;
      }
    }
    EXPECT_EQ(seen, c.calls);
    // Supplies were off: nothing was taken down first.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "InitializePowerSequence");
  }
}

// Supplies left on (a power-on stopped part-way, as the board sequences
// leave it) are taken down through DisableSensor before anything else; the
// bring-up then succeeds.
TEST(Imx4xxInitialize, SuppliesFoundOnAreTakenDownFirst) {
  for (const Model* m : {&kX4G3Imx455, &kQrlImx411}) {
    SCOPED_TRACE(m->model_id);
    fakehw::PcieKitOptions options;
    options.supplies_found_on = 0x07;
    HarnessCamera camera(m->model_id, options);
    ASSERT_TRUE(camera.ready());
    const std::vector<std::string> calls = InitializeRecorded(camera);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "DisableSensor");
    EXPECT_EQ(calls[1], "ExecutePowerOffSequence");
    EXPECT_EQ(calls[2], "InitializePowerSequence");
    EXPECT_EQ(camera.kit().power_controller()->Port(1), m->outputs);
  }
}

// A QRL sensor board that answers another identity: the sensor is disabled,
// lines 0 to 3 are reprogrammed (line 3 left selected) and the reset ends
// with -10012.
TEST(Imx4xxInitialize, AQrlSensorBoardThatIsNoIMX411IsRefused) {
  fakehw::PcieKitOptions options;
  options.sensor_board_id = 0x5A;
  HarnessCamera camera(kQrlImx411.model_id, options);
  ASSERT_TRUE(camera.ready());
  int32_t result = GC_ERR_SUCCESS;
  std::string log;
  {
    fakehw::VirtualClock clock;
    log = kvtest::LoggedAt(KV_DL_ERROR, [&] { result = camera.DeviceInitToDefaults(); });
  }
  EXPECT_EQ(result, SAL_IMX_QRL_ERR_WRONG_SENSOR_BOARD);
  EXPECT_NE(log.find("SAL_IMX_QRL_CheckSensor Error: Sensor board is not IMX411\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(camera.board().Get(kUnit, kSelectors) & 0xFu, 3u);
  // DisableSensor ran the board's power-off: every output is off.
  EXPECT_EQ(camera.kit().power_controller()->Port(1), 0);
  EXPECT_EQ(camera.kit().slvs_link()->starts(), 0);
}

// ---------------------------------------------------------------------------
// Parts that never finish: -1011 on virtual time, never 0, never a hang

TEST(Imx4xxStuckPart, ALinkThatNeverLocksEndsTheResetWithATimeOut) {
  for (const Model* m : {&kX4G3Imx455, &kQrlImx411}) {
    SCOPED_TRACE(m->model_id);
    fakehw::PcieKitOptions options;
    fakehw::SlvsEcLink::Options link;
    link.start_bit = 1;
    link.lock = fakehw::SlvsEcLink::Lock::kNever;
    options.slvs_link = link;
    HarnessCamera camera(m->model_id, options);
    ASSERT_TRUE(camera.ready());
    // The training polls sleep: no access needs to cost time.
    const pcie_harness_test::TimedReset reset = pcie_harness_test::ResetOnVirtualTime(camera, 0);
    EXPECT_EQ(reset.result, GC_ERR_TIMEOUT);
    EXPECT_GT(camera.kit().slvs_link()->starts(), 0);
    EXPECT_FALSE(camera.kit().slvs_link()->locked());
  }
}

// From the first write of the register on, every access costs a virtual
// ms: the pause-free polls of the part stuck there then run out, while the
// bring-up before it runs at no cost (at 1 ms an access a whole bring-up
// would outlast the operation timer by itself).
void CostFromFirstWriteOf(fakehw::Board& board, uint32_t address) {
  board.OnWriteCheck(kUnit, address, [](fakehw::Board& b, uint32_t) {
    b.SetAccessCost(1);
    return true;
  });
}

// Each power part stuck on a board whose bring-up uses it: the controller
// (every board), the supply DAC (the X4G3 board and the QRL IMX455; the QRL
// IMX411 switches no DAC rail), the power stage (register 76).
TEST(Imx4xxStuckPart, APowerPartThatNeverFinishesEndsTheResetWithATimeOut) {
  enum class Part { kController, kSupplyDac, kPowerStage };
  struct Case {
    Part part;
    uint32_t stuck_register;
    uint32_t start_bit;  // of the words that start a transfer there
    uint32_t model_id;
  };
  const Case cases[] = {
      {Part::kController, 84, 1u << 31, 1209}, {Part::kController, 84, 1u << 31, 914},
      {Part::kSupplyDac, 75, 1u << 16, 1209},  {Part::kSupplyDac, 75, 1u << 16, 1043},
      {Part::kPowerStage, 76, 1u << 16, 1209}, {Part::kPowerStage, 76, 1u << 16, 914},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.model_id) + " register " + std::to_string(c.stuck_register));
    fakehw::PcieModelData data;
    std::string why;
    ASSERT_TRUE(fakehw::FindPcieModelData(c.model_id, &data, &why)) << why;
    fakehw::PcieKitOptions options;
    switch (c.part) {
      case Part::kController:
        options.power_controller = fakehw::IsPcieImx4xxQrlModel(data)
                                       ? fakehw::PcieKitImx4xxQrlControllerOptions(data)
                                       : fakehw::PcieKitImx4xxControllerOptions(data);
        options.power_controller->stuck_busy = true;
        options.power_controller->busy_reads = 0;
        break;
      case Part::kSupplyDac:
        options.supply_dac = fakehw::PcieKitImx4xxDacOptions(data);
        options.supply_dac->never_done = true;
        break;
      case Part::kPowerStage:
        options.power_dac = fakehw::PowerStageDac::Options{};
        options.power_dac->never_done = true;
        break;
    }
    HarnessCamera camera(c.model_id, options);
    ASSERT_TRUE(camera.ready());
    CostFromFirstWriteOf(camera.board(), c.stuck_register);
    const pcie_harness_test::TimedReset reset = pcie_harness_test::ResetOnVirtualTime(camera, 0);
    EXPECT_EQ(reset.result, GC_ERR_TIMEOUT);
    EXPECT_GE(reset.elapsed_ms, 5000u);
    // The stuck part's first transfer is where the reset ended.
    size_t transfers = 0;
    for (uint32_t word : camera.board().WritesTo(kUnit, c.stuck_register)) {
      transfers += (word & c.start_bit) != 0 ? 1 : 0;
    }
    EXPECT_EQ(transfers, 1u);
    EXPECT_FALSE(camera.kit().slvs_link()->locked());
  }
}

}  // namespace
}  // namespace test_imx4xx_open_test
