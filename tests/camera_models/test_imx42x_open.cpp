// The kit's IMX42x PCIe cameras (sensor types 53 to 56, models 1378, 1384,
// 1407, 1411, 1415, 1419, 1423 and 1427) opened in the kit's CAL harness
// from their device-table rows and reset through FGTL's
// DeviceInitToDefaults: the row's select builds the IMX42x table,
// Initialize disables the sensor, sets the clocks, enables it with its
// register program, re-applies the features, the selectors and the
// binning, and checks the sensor's identity last; a chip of another id is
// refused after that, and ports that never finish end it with -1011.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_IMX42x_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/sal_imx42x_tables.gen.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/camera_models/model_select_support.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx42x_open_test {
namespace {

using Write = fakehw::SensorChip::WriteRecord;

constexpr uint32_t kUnit = sal_common_pcie::kBoardUnit;
constexpr uint32_t kSensorPort = 66;
constexpr uint32_t kClockData = 16;
constexpr uint32_t kClockControl = 17;

struct Model {
  uint32_t model_id;
  uint32_t sensor_type;
  bool monochrome;
  uint32_t binning_rows;
};
const Model kModels[] = {
    {1384, 53, true, 3},  {1378, 53, false, 2}, {1411, 54, true, 3},  {1407, 54, false, 2},
    {1419, 55, true, 1},  {1415, 55, false, 1}, {1427, 56, true, 1},  {1423, 56, false, 1},
};

// The program keys of a type's start-up, after the common keys 0 and 1.
std::pair<uint32_t, uint32_t> TypeKeys(uint32_t sensor_type) {
  return {sensor_type - 51, sensor_type - 47};
}

class HarnessCamera : public pcie_harness_test::HarnessCamera {
 public:
  explicit HarnessCamera(uint32_t model_id, const fakehw::PcieKitOptions& options = {})
      : pcie_harness_test::HarnessCamera(
            model_id, [](fakehw::PcieKitCamera& kit) { return kit.sensor_chip() != nullptr; },
            options) {}
};

// ---- the slots' calls: each spy notes its slot's name and where the
// board's write log stood ----

struct Call {
  std::string slot;
  size_t board_writes;
};
std::vector<Call>& Calls() {
  static std::vector<Call> calls;
  return calls;
}
const fakehw::Board*& WatchedBoard() {
  static const fakehw::Board* board = nullptr;
  return board;
}
void Seen(SAL_Context*, const char* slot, double) {
  const fakehw::Board* board = WatchedBoard();
  Calls().push_back({slot, board != nullptr ? board->write_log().size() : 0});
}
#define IMX42X_RECORD(h, slot) KV_WATCH_SLOT(h, slot, &Seen)

// Initialize's steps through the slots, in its order.
const std::vector<std::string> kInitializeSteps = {
    "DisableSensor", "EnableSensor", "SetGainSelector", "SetGain", "SetSensorBitDepth",
    "SetSensorBlackLevelOffsetRaw", "SetOffsetX", "SetOffsetY", "SetWidth", "SetHeight",
    "SetExposureTime", "SetSensorLinePeriod", "SetTestPatternGeneratorSelector", "SetTestPattern",
    "SetReverseX", "SetReverseY", "SetExposureMode", "SetPixelFormat", "SetBinningSelector",
    "SetDecimationSelector", "SetBinningHorizontalPattern", "SetBinningVerticalPattern",
    "SetDecimationHorizontalPattern", "SetDecimationVerticalPattern", "SetBinningVertical",
    "SetBinningHorizontal", "SetDecimationVertical", "SetDecimationHorizontal"};

void RecordInitializeSteps(SAL_Handlers& h) {
  IMX42X_RECORD(h, DisableSensor);
  IMX42X_RECORD(h, EnableSensor);
  IMX42X_RECORD(h, SetGainSelector);
  IMX42X_RECORD(h, SetGain);
  IMX42X_RECORD(h, SetSensorBitDepth);
  IMX42X_RECORD(h, SetSensorBlackLevelOffsetRaw);
  IMX42X_RECORD(h, SetOffsetX);
  IMX42X_RECORD(h, SetOffsetY);
  IMX42X_RECORD(h, SetWidth);
  IMX42X_RECORD(h, SetHeight);
  IMX42X_RECORD(h, SetExposureTime);
  IMX42X_RECORD(h, SetSensorLinePeriod);
  IMX42X_RECORD(h, SetTestPatternGeneratorSelector);
  IMX42X_RECORD(h, SetTestPattern);
  IMX42X_RECORD(h, SetReverseX);
  IMX42X_RECORD(h, SetReverseY);
  IMX42X_RECORD(h, SetExposureMode);
  IMX42X_RECORD(h, SetPixelFormat);
  IMX42X_RECORD(h, SetBinningSelector);
  IMX42X_RECORD(h, SetDecimationSelector);
  IMX42X_RECORD(h, SetBinningHorizontalPattern);
  IMX42X_RECORD(h, SetBinningVerticalPattern);
  IMX42X_RECORD(h, SetDecimationHorizontalPattern);
  IMX42X_RECORD(h, SetDecimationVerticalPattern);
  IMX42X_RECORD(h, SetBinningVertical);
  IMX42X_RECORD(h, SetBinningHorizontal);
  IMX42X_RECORD(h, SetDecimationVertical);
  IMX42X_RECORD(h, SetDecimationHorizontal);
}

// DeviceInitToDefaults rebuilds the table through the FillSalHandlers
// slot: this fill runs the row's select and then puts the recorders in.
SAL_FillFn& RowSelect() {
  static SAL_FillFn select = nullptr;
  return select;
}
void SelectThenRecord(SAL_Context* ctx) {
  RowSelect()(ctx);
  RecordInitializeSteps(ctx->handlers);
}

// Where each step was first called after the previous one; an empty
// vector (and the step) when one is missing. Nested calls of an earlier
// step may repeat names in between.
std::vector<size_t> StepPositions(const std::vector<std::string>& steps, std::string* missing) {
  std::vector<size_t> at;
  size_t i = 0;
  for (const std::string& step : steps) {
    while (i < Calls().size() && Calls()[i].slot != step) ++i;
    if (i == Calls().size()) {
      *missing = step;
      return {};
    }
    at.push_back(i++);
  }
  return at;
}

// DeviceInitToDefaults with the recorders in, the board's and the chip's
// logs from the reset on.
int32_t ResetRecorded(HarnessCamera& camera) {
  RowSelect() = camera.row().FillSalHandlers;
  camera.sal().handlers.FillSalHandlers = &SelectThenRecord;
  Calls().clear();
  WatchedBoard() = &camera.board();
  camera.board().ClearLog();
  camera.kit().sensor_chip()->ClearWrites();
  KvLogQuietScope quiet;
  const int32_t result = camera.DeviceInitToDefaults();
  WatchedBoard() = nullptr;
  return result;
}

// The first board write at or after from that matches; -1 when none.
template <typename Match>
long FirstBoardWrite(const fakehw::Board& board, size_t from, Match&& match) {
  const auto& log = board.write_log();
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].unit == kUnit && match(log[i])) return static_cast<long>(i);
  }
  return -1;
}

// The sensor's start-up as the chip must see it: the start byte, the
// program keys 0, 1, the type's program and bit-depth keys in the 12-bit
// column, then the first of the fixed registers (the unit tests hold all
// fifteen).
std::vector<Write> StartupWrites(uint32_t sensor_type) {
  std::vector<Write> out = {{0x063C, 0xF0}};
  const auto [program_key, depth_key] = TypeKeys(sensor_type);
  const SAL_KitProgram& p = IMX42x_Init_Table;
  for (uint32_t key : {0u, 1u, program_key, depth_key}) {
    for (uint32_t i = 0; i < p.row_count; ++i) {
      if (p.rows[i].key == key) {
        out.push_back({p.rows[i].address, static_cast<uint8_t>(SAL_Kit_ProgramWord(&p, i, 2))});
      }
    }
  }
  out.push_back({0x07C0, 0xF0});
  return out;
}

// ---------------------------------------------------------------------------
// Each row

class Imx42xModel : public ::testing::TestWithParam<Model> {};

// The row's own select builds the IMX42x table over the common and PCIe
// common ones, with the model's definition; DeviceInitToDefaults brings
// the sensor up with the binning rows of its type and colour and the
// identity check passing.
TEST_P(Imx42xModel, OpensFromItsRowAndStarts) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  EXPECT_TRUE(model_select_test::IsModelSelect(camera.row().FillSalHandlers));
  EXPECT_EQ(camera.row().attributes.sensor_type, m.sensor_type);
  EXPECT_EQ(camera.row().attributes.interface_type, 7u);
  const SAL_Handlers& h = camera.sal().handlers;
  EXPECT_EQ(h.FillSalHandlers, camera.row().FillSalHandlers);
  EXPECT_EQ(h.Initialize, &SAL_IMX42x_Initialize);
  EXPECT_EQ(h.EnableSensor, &SAL_IMX42x_EnableSensor);
  EXPECT_EQ(h.SetExposureTime, &SAL_IMX42x_SetExposureTime);
  EXPECT_EQ(h.UpdateSensorMode, &SAL_IMX42x_UpdateSensorMode);
  EXPECT_EQ(camera.sal().definition.PixelColorFilter.value == 1, m.monochrome);

  fakehw::VirtualClock clock;
  ASSERT_EQ(ResetRecorded(camera), GC_ERR_SUCCESS);
  EXPECT_FALSE(camera.kit().sensor_chip()->InStandby());
  EXPECT_EQ(camera.sal().sensor_mode_count, m.binning_rows);
  // 9.546667 us is 716 counts of 1/75 us.
  EXPECT_EQ(camera.board().Get(kUnit, SAL_IMX42x_REG_HMAX), 716u);
  // The last sensor accesses are the identity reads.
  std::vector<uint32_t> port;
  for (const auto& w : camera.board().write_log()) {
    if (w.unit == kUnit && w.address == kSensorPort) port.push_back(w.value);
  }
  ASSERT_GE(port.size(), 2u);
  EXPECT_EQ(port[port.size() - 2], (0x0A16u | 0x8000u) << 8);
  EXPECT_EQ(port[port.size() - 1], (0x0A17u | 0x8000u) << 8);
}

INSTANTIATE_TEST_SUITE_P(Rows, Imx42xModel, ::testing::ValuesIn(kModels),
                         pcie_harness_test::ModelName<Model>);

// ---------------------------------------------------------------------------
// Initialize in detail

// On a type-53 and a type-55 model: DisableSensor (standby), the clock
// manager, then EnableSensor with its words, the start byte, the four
// program keys and the fixed registers in one run; then the gain, the
// re-apply list, the exposure mode and pixel format, the selectors and the
// binning, in that order.
TEST(Imx42xInitialize, RunsItsStepsInOrder) {
  for (const Model& m : {kModels[0], kModels[4]}) {
    SCOPED_TRACE(m.model_id);
    HarnessCamera camera(m.model_id);
    ASSERT_TRUE(camera.ready());
    fakehw::VirtualClock clock;
    ASSERT_EQ(ResetRecorded(camera), GC_ERR_SUCCESS);
    std::string missing;
    const std::vector<size_t> at = StepPositions(kInitializeSteps, &missing);
    ASSERT_FALSE(at.empty()) << "step missing or out of order: " << missing;

    const fakehw::Board& board = camera.board();
    const size_t disable = Calls()[at[0]].board_writes;
    const size_t enable = Calls()[at[1]].board_writes;
    const long standby = FirstBoardWrite(board, disable, [](const fakehw::Board::Write& w) {
      return w.address == kSensorPort && w.value == ((0x0200u << 8) | 1u);
    });
    const long clock_port = FirstBoardWrite(board, disable, [](const fakehw::Board::Write& w) {
      return w.address == kClockData || w.address == kClockControl;
    });
    ASSERT_GE(standby, 0);
    EXPECT_GT(clock_port, standby) << "the clock after the sensor is disabled";
    EXPECT_LT(clock_port, static_cast<long>(enable)) << "the clock before it is enabled";
    const long words = FirstBoardWrite(board, enable, [](const fakehw::Board::Write& w) {
      return w.address == SAL_IMX42x_REG_FRAME_END;
    });
    EXPECT_EQ(words, static_cast<long>(enable)) << "EnableSensor starts with register 70";

    const std::vector<Write> writes = camera.kit().sensor_chip()->writes();
    const std::vector<Write> startup = StartupWrites(m.sensor_type);
    bool found = false;
    for (size_t i = 0; i + startup.size() <= writes.size() && !found; ++i) {
      found = std::equal(startup.begin(), startup.end(), writes.begin() + i);
    }
    EXPECT_TRUE(found) << "the start-up program is not one unbroken run";
  }
}

// With sensor initialisation disabled Initialize writes no sensor register
// and reaches only the exposure mode and the pixel format.
TEST(Imx42xInitialize, SensorInitDisabledLeavesTheSensorAlone) {
  HarnessCamera camera(kModels[1].model_id);
  ASSERT_TRUE(camera.ready());
  fakehw::VirtualClock clock;
  SAL_Context* ctx = &camera.sal();
  ctx->sensor_init_disabled = 1;
  RecordInitializeSteps(ctx->handlers);
  Calls().clear();
  camera.kit().sensor_chip()->ClearWrites();
  {
    KvLogQuietScope quiet;
    ASSERT_EQ(SAL_IMX42x_Initialize(ctx), GC_ERR_SUCCESS);
  }
  ctx->sensor_init_disabled = 0;
  EXPECT_TRUE(camera.kit().sensor_chip()->writes().empty());
  std::vector<std::string> slots;
  for (const Call& c : Calls()) slots.push_back(c.slot);
  EXPECT_EQ(slots, (std::vector<std::string>{"SetExposureMode", "SetPixelFormat"}));
  EXPECT_EQ(ctx->sensor_mode_count, 2u);
}

// A sensor reporting id 421 on a type-53 camera fails the reset with -1019
// after the features were applied, naming both ids.
TEST(Imx42xInitialize, AnotherIdIsRefusedAfterTheReplay) {
  fakehw::PcieKitOptions options;
  options.imx53x_chip_id = 421;
  HarnessCamera camera(1384, options);
  ASSERT_TRUE(camera.ready());
  fakehw::VirtualClock clock;
  int32_t result = GC_ERR_SUCCESS;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { result = camera.DeviceInitToDefaults(); });
  EXPECT_EQ(result, GC_ERR_INVALID_VALUE);
  EXPECT_NE(log.find("It should be 0x1a4 but sensor reports 0x1a5"), std::string::npos) << log;
  EXPECT_FALSE(camera.kit().sensor_chip()->InStandby());
  EXPECT_EQ(camera.board().Get(kUnit, SAL_IMX42x_REG_HMAX), 716u);
}

// ---------------------------------------------------------------------------
// Ports that never finish

// The wait ends when the operation timer that FGTL armed for the write
// expires and its -1011 reaches the caller of FGTL_WritePort; the sensor is
// never enabled. (The common start-up before the ports costs virtual time
// too.)
TEST(Imx42xStuckPort, DeviceInitToDefaultsTimesOut) {
  fakehw::PcieModelData data;
  std::string why;
  ASSERT_TRUE(fakehw::FindPcieModelData(1419, &data, &why)) << why;
  for (const pcie_harness_test::StuckPort& c :
       pcie_harness_test::StuckClockAndSensorPorts(fakehw::PcieKitImx42xOptions(data))) {
    SCOPED_TRACE(c.what);
    HarnessCamera camera(1419, c.options);
    ASSERT_TRUE(camera.ready());
    const pcie_harness_test::TimedReset reset =
        pcie_harness_test::ResetOnVirtualTime(camera, c.access_cost);
    EXPECT_EQ(reset.result, GC_ERR_TIMEOUT);
    EXPECT_GE(reset.elapsed_ms, 5000u);
    EXPECT_TRUE(camera.board().WritesTo(kUnit, SAL_IMX42x_REG_FRAME_END).empty());
  }
}

}  // namespace
}  // namespace test_imx42x_open_test
