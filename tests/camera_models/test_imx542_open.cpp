// The kit's IMX54x and IMX53x PCIe cameras (interface type 7; 37 selects,
// 39 model ids) opened in the kit's CAL harness from their device-table
// rows and reset through FGTL's DeviceInitToDefaults: the row's select
// builds the file's table with its group's window and gain handlers,
// Initialize starts the sensor and re-applies the features in order, and a
// chip that answers another number or colour bit is refused after that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX542_Handlers.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/camera_models/model_select_support.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_imx542_open_test {
namespace {

using Write = fakehw::SensorChip::WriteRecord;

enum Group { kA, kB, kC, kD };

struct Model {
  uint32_t model_id;
  uint32_t sensor_type;
  bool monochrome;
};
const Model kModels[] = {
    {944, 41, true},   {941, 41, false},  {963, 42, true},   {960, 42, false},
    {973, 43, true},   {970, 43, false},  {1137, 46, true},  {1978, 46, true},
    {1133, 46, false}, {1145, 47, true},  {1141, 47, false}, {1153, 48, true},
    {1149, 48, false}, {1373, 52, true},  {1628, 63, true},  {1624, 63, false},
    {1636, 64, true},  {1632, 64, false}, {1644, 65, true},  {1640, 65, false},
    {1778, 66, true},  {1777, 66, false}, {1772, 66, true},  {1771, 66, false},
    {1766, 66, true},  {1782, 66, false}, {1776, 67, true},  {1775, 67, false},
    {1770, 67, true},  {1769, 67, false}, {1783, 67, true},  {1781, 67, false},
    {1774, 68, true},  {1986, 68, true},  {1773, 68, false}, {1768, 68, true},
    {1767, 68, false}, {1780, 68, true},  {1779, 68, false},
};
static_assert(std::size(kModels) == 39);

Group GroupOf(uint32_t sensor_type) {
  if (sensor_type <= 43) return kA;
  if (sensor_type <= 48) return kB;
  if (sensor_type >= 63 && sensor_type <= 65) return kC;
  return kD;
}

bool IsImx53x(uint32_t sensor_type) {
  const Group g = GroupOf(sensor_type);
  return g == kB || g == kD;
}

// The kit's camera of a model opened in the CAL harness, with its sensor
// chip.
class HarnessCamera : public pcie_harness_test::HarnessCamera {
 public:
  explicit HarnessCamera(uint32_t model_id, const fakehw::PcieKitOptions& options = {})
      : pcie_harness_test::HarnessCamera(
            model_id, [](fakehw::PcieKitCamera& kit) { return kit.sensor_chip() != nullptr; },
            options) {}
};

// ---- slot spies: each records its slot's name, then calls the slot it
// replaced ----

std::vector<std::string>& Calls() {
  static std::vector<std::string> calls;
  return calls;
}

void Seen(SAL_Context*, const char* slot, double) { Calls().push_back(slot); }
#define IMX542_WATCH(h, slot) KV_WATCH_SLOT(h, slot, &Seen)

void WatchInitializeSteps(SAL_Handlers& h) {
  IMX542_WATCH(h, DisableSensor);
  IMX542_WATCH(h, EnableSensor);
  IMX542_WATCH(h, SetGainSelector);
  IMX542_WATCH(h, SetGain);
  IMX542_WATCH(h, SetSensorBitDepth);
  IMX542_WATCH(h, SetSensorBlackLevelOffsetRaw);
  IMX542_WATCH(h, SetOffsetX);
  IMX542_WATCH(h, SetOffsetY);
  IMX542_WATCH(h, SetWidth);
  IMX542_WATCH(h, SetHeight);
  IMX542_WATCH(h, SetExposureTime);
  IMX542_WATCH(h, SetSensorLinePeriod);
  IMX542_WATCH(h, SetTestPatternGeneratorSelector);
  IMX542_WATCH(h, SetTestPattern);
  IMX542_WATCH(h, SetReverseX);
  IMX542_WATCH(h, SetReverseY);
  IMX542_WATCH(h, SetExposureMode);
  IMX542_WATCH(h, SetPixelFormat);
  IMX542_WATCH(h, SetBinningSelector);
  IMX542_WATCH(h, SetDecimationSelector);
  IMX542_WATCH(h, SetBinningVertical);
  IMX542_WATCH(h, SetBinningHorizontal);
  IMX542_WATCH(h, SetDecimationVertical);
  IMX542_WATCH(h, SetDecimationHorizontal);
  IMX542_WATCH(h, SetExposureBurstCount);
  IMX542_WATCH(h, SetDualADCGainRatio);
  IMX542_WATCH(h, SetDualADCThreshold);
  IMX542_WATCH(h, SetCompressionRegionSelector);
  IMX542_WATCH(h, SetCompressionRegionStart);
  IMX542_WATCH(h, SetCompressionRegionGain);
  IMX542_WATCH(h, SetShortIntervalShutterMode);
  IMX542_WATCH(h, SetDualTriggerExposureZoneDividerPosition);
}

// DeviceInitToDefaults rebuilds the table through the FillSalHandlers slot,
// which would drop spies set before it: this fill runs the row's select and
// then sets them.
SAL_FillFn& RowSelect() {
  static SAL_FillFn select = nullptr;
  return select;
}
void SelectThenWatch(SAL_Context* ctx) {
  RowSelect()(ctx);
  WatchInitializeSteps(ctx->handlers);
}
void WatchNextReset(pcie_harness_test::HarnessCamera& camera) {
  RowSelect() = camera.row().FillSalHandlers;
  camera.sal().handlers.FillSalHandlers = &SelectThenWatch;
  Calls().clear();
}

// Where the first write of the record is at or after from; -1 when none.
long FindWrite(const std::vector<Write>& writes, const Write& w, long from = 0) {
  const auto at = std::find(writes.begin() + from, writes.end(), w);
  return at == writes.end() ? -1 : static_cast<long>(at - writes.begin());
}

// The steps of Initialize as the slots see them, in order, for the model.
std::vector<std::string> InitializeSteps(const Model& m, bool burst_count) {
  std::vector<std::string> steps = {"DisableSensor", "EnableSensor", "SetGainSelector", "SetGain",
                                    "SetSensorBitDepth", "SetSensorBlackLevelOffsetRaw",
                                    "SetOffsetX", "SetOffsetY", "SetWidth", "SetHeight",
                                    "SetExposureTime", "SetSensorLinePeriod",
                                    "SetTestPatternGeneratorSelector", "SetTestPattern",
                                    "SetReverseX", "SetReverseY", "SetExposureMode",
                                    "SetPixelFormat", "SetBinningSelector",
                                    "SetDecimationSelector", "SetBinningVertical",
                                    "SetBinningHorizontal", "SetDecimationVertical",
                                    "SetDecimationHorizontal"};
  if (burst_count) steps.push_back("SetExposureBurstCount");
  if (IsImx53x(m.sensor_type)) {
    for (const char* s : {"SetDualADCGainRatio", "SetDualADCThreshold"}) steps.push_back(s);
    for (int region = 0; region < 2; ++region) {
      for (const char* s : {"SetCompressionRegionSelector", "SetCompressionRegionStart",
                            "SetCompressionRegionGain"}) {
        steps.push_back(s);
      }
    }
    steps.push_back("SetCompressionRegionSelector");
  }
  steps.push_back("SetShortIntervalShutterMode");
  if (m.sensor_type != 52) steps.push_back("SetDualTriggerExposureZoneDividerPosition");
  return steps;
}

// The calls with the nested ones removed: a step counts where it is first
// called after the previous step (nested calls of an earlier step may
// repeat names in between).
bool InOrder(const std::vector<std::string>& calls, const std::vector<std::string>& steps,
             std::string* missing) {
  size_t at = 0;
  for (const std::string& step : steps) {
    while (at < calls.size() && calls[at] != step) ++at;
    if (at == calls.size()) {
      *missing = step;
      return false;
    }
    ++at;
  }
  return true;
}

class Imx542Model : public ::testing::TestWithParam<Model> {};

// The row names the model's own select: this file's eight slots over the
// family's, and the window and gain handlers of the type's group.
TEST_P(Imx542Model, TheRowsSelectBuildsTheGroupTable) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  EXPECT_TRUE(model_select_test::IsModelSelect(camera.row().FillSalHandlers));
  EXPECT_EQ(camera.row().attributes.sensor_type, m.sensor_type);
  EXPECT_EQ(camera.row().attributes.interface_type, 7u);
  const SAL_Handlers& h = camera.sal().handlers;
  EXPECT_EQ(h.FillSalHandlers, camera.row().FillSalHandlers);
  EXPECT_EQ(h.SetExposureTime, &SAL_IMX542_SetExposureTime);
  EXPECT_EQ(h.GetExposureTime, &SAL_IMX542_GetExposureTime);
  EXPECT_EQ(h.SetExposureBurstCount, &SAL_IMX542_SetExposureBurstCount);
  EXPECT_EQ(h.Initialize, &SAL_IMX542_Initialize);
  EXPECT_EQ(h.EnableSensor, &SAL_IMX542_EnableSensor);
  EXPECT_EQ(h.DisableSensor, &SAL_IMX542_DisableSensor);
  EXPECT_EQ(h.UpdateSensorMode, &SAL_IMX542_UpdateSensorMode);
  EXPECT_EQ(h.GetSensorSpecificValues, &SAL_IMX542_GetGMRWT_Values);
  EXPECT_EQ(h.SetSensorRegister, &SAL_IMX542_SetSensorRegister);

  const Group g = GroupOf(m.sensor_type);
  const auto width = g == kA ? &SAL_Common_SetWidth
                     : g == kB ? &SAL_IMX53x_SetWidth
                               : &SAL_IMX4xx_SetWidth;
  const auto offset = g == kA ? &SAL_Common_SetOffsetX
                      : g == kB ? &SAL_IMX53x_SetOffsetX
                                : &SAL_IMX4xx_SetOffsetX;
  EXPECT_EQ(h.SetWidth, width);
  EXPECT_EQ(h.SetOffsetX, offset);
  EXPECT_EQ(h.SetGain, IsImx53x(m.sensor_type) ? &SAL_IMX53x_SetGain : &SAL_IMX_Common_SetGain);
  // The dual-ADC fill on the IMX53x group only.
  EXPECT_EQ(h.SetDualADCMode == &SAL_IMX53x_SetDualADCMode, IsImx53x(m.sensor_type));
  EXPECT_EQ(camera.sal().definition.PixelColorFilter.value == 1, m.monochrome);
}

// DeviceInitToDefaults through FGTL rebuilds the table through the select
// and runs Initialize: the sensor goes to standby, is started (burst-mode
// byte first, the fixed writes, standby off last), the identity check
// passes, and the slots are reached in Initialize's order: the IMX53x
// group's dual-ADC steps, the burst count where the model has one, no zone
// divider on type 52.
TEST_P(Imx542Model, DeviceInitToDefaultsStartsTheSensorInOrder) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  fakehw::VirtualClock clock;
  SAL_Context* ctx = &camera.sal();
  ctx->handlers.Initialize = nullptr;
  WatchNextReset(camera);
  camera.kit().sensor_chip()->ClearWrites();
  {
    KvLogQuietScope quiet;
    ASSERT_EQ(camera.DeviceInitToDefaults(), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(ctx->handlers.Initialize, &SAL_IMX542_Initialize);
  EXPECT_EQ(ctx->handlers.FillSalHandlers, camera.row().FillSalHandlers);
  EXPECT_FALSE(camera.kit().sensor_chip()->InStandby());
  const uint32_t control = camera.board().Get(sal_common_pcie::kBoardUnit, 64);
  EXPECT_EQ(control & 0x181u, 0x181u);  // running, normal operation, out of standby
  EXPECT_EQ(camera.board().Get(sal_common_pcie::kBoardUnit, 65) & 1u, 1u);

  const std::vector<Write> writes = camera.kit().sensor_chip()->writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], (Write{0x0200, 0x01}));  // DisableSensor: standby on
  EXPECT_EQ(writes[1], (Write{0x063C, 0xF0}));  // InitSensor: normal operation
  const long last_fixed = FindWrite(writes, Write{0x0702, 0x08}, 2);
  ASSERT_GE(last_fixed, 0);
  EXPECT_EQ(FindWrite(writes, Write{0x080D, 0x02}) >= 0, m.sensor_type != 52);
  EXPECT_GT(FindWrite(writes, Write{0x0200, 0x00}, 2), last_fixed) << "standby off last";

  const bool burst_count = ctx->definition.ExposureBurstCount.available != 0;
  EXPECT_EQ(burst_count, m.sensor_type <= 48) << "definitions of 41-43 and 46-48 carry it";
  ASSERT_FALSE(Calls().empty());
  EXPECT_EQ(Calls().front(), "DisableSensor");
  std::string missing;
  EXPECT_TRUE(InOrder(Calls(), InitializeSteps(m, burst_count), &missing))
      << "step out of order or missing: " << missing;
  const bool divider = std::count(Calls().begin(), Calls().end(),
                                  "SetDualTriggerExposureZoneDividerPosition") != 0;
  EXPECT_EQ(divider, m.sensor_type != 52);
}

// With sensor initialisation disabled Initialize writes no sensor register
// and ends after the exposure mode and the pixel format.
TEST_P(Imx542Model, SensorInitDisabledLeavesTheSensorAlone) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  fakehw::VirtualClock clock;
  SAL_Context* ctx = &camera.sal();
  ctx->sensor_init_disabled = 1;
  camera.kit().sensor_chip()->ClearWrites();
  WatchInitializeSteps(ctx->handlers);
  Calls().clear();
  KvLogQuietScope quiet;
  ASSERT_EQ(SAL_IMX542_Initialize(ctx), GC_ERR_SUCCESS);
  EXPECT_TRUE(camera.kit().sensor_chip()->writes().empty());
  EXPECT_EQ(Calls(), (std::vector<std::string>{"SetExposureMode", "SetPixelFormat"}));
  ctx->sensor_init_disabled = 0;
}

// A chip that answers another number, or the other colour bit, fails the
// identity check at the end of Initialize with -1019, after the sensor was
// started and every feature replayed (the last slot step reached).
TEST_P(Imx542Model, AnotherChipIsRefusedAfterTheReplay) {
  const Model& m = GetParam();
  const uint32_t other = m.sensor_type == 41 ? 541 : 542;
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "number" : "colour bit");
    fakehw::PcieKitOptions options;
    if (variant == 0) options.imx53x_chip_id = other;
    if (variant == 1) options.imx53x_monochrome = !m.monochrome;
    HarnessCamera camera(m.model_id, options);
    ASSERT_TRUE(camera.ready());
    fakehw::VirtualClock clock;
    WatchNextReset(camera);
    camera.kit().sensor_chip()->ClearWrites();
    KvLogQuietScope quiet;
    EXPECT_EQ(camera.DeviceInitToDefaults(), GC_ERR_INVALID_VALUE);
    const std::vector<Write> writes = camera.kit().sensor_chip()->writes();
    EXPECT_GE(FindWrite(writes, Write{0x063C, 0xF0}), 0);
    EXPECT_GE(FindWrite(writes, Write{0x0200, 0x00}), 0);
    EXPECT_FALSE(camera.kit().sensor_chip()->InStandby());
    const bool burst_count = camera.sal().definition.ExposureBurstCount.available != 0;
    const std::vector<std::string> steps = InitializeSteps(m, burst_count);
    std::string missing;
    EXPECT_TRUE(InOrder(Calls(), steps, &missing)) << "not replayed: " << missing;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Imx542Model, ::testing::ValuesIn(kModels),
                         pcie_harness_test::ModelName<Model>);

// A failing step of Initialize returns its code and logs the Expected form
// of this file, Initialize and the step's own line.
TEST(Imx542Initialize, AFailingStepQuotesThisFileAndItsLine) {
  pcie_harness_test::ExpectEachInitStepQuotes(
      [] { return std::make_unique<HarnessCamera>(kModels[0].model_id); }, &SAL_IMX542_Initialize,
      "../Layers/SAL/B/SAL_IMX542_Handlers SAL_IMX542_Initialize", {140, 144, 150, 154, 157, 164});
}

// A sensor port that never finishes, on a model of each select group:
// DeviceInitToDefaults answers -1011 once the wait on the port runs out (5
// virtual seconds; the common start-up before it costs virtual time too) at
// the first sensor write, DisableSensor's standby, so no write reaches the
// sensor and EnableSensor never writes its words.
TEST(Imx542Rows, StuckSensorPortTimesOutThroughFgtl) {
  for (uint32_t model_id : {944u, 1137u, 1628u, 1774u}) {
    SCOPED_TRACE(model_id);
    fakehw::PcieModelData data;
    std::string why;
    ASSERT_TRUE(fakehw::FindPcieModelData(model_id, &data, &why)) << why;
    fakehw::PcieKitOptions options;
    options.sensor_chip = fakehw::PcieKitImx5xxOptions(data);
    options.sensor_chip->stuck_busy = true;
    HarnessCamera camera(model_id, options);
    ASSERT_TRUE(camera.ready());
    camera.kit().sensor_chip()->ClearWrites();
    // The sensor port is polled without pauses: every register access
    // costs a virtual millisecond.
    const pcie_harness_test::TimedReset reset = pcie_harness_test::ResetOnVirtualTime(camera, 1);
    EXPECT_EQ(reset.result, GC_ERR_TIMEOUT);
    EXPECT_GE(reset.elapsed_ms, 5000u);
    EXPECT_TRUE(camera.kit().sensor_chip()->writes().empty());
    for (uint32_t reg : {70u, 67u, 68u, 69u}) {
      EXPECT_TRUE(camera.board().WritesTo(sal_common_pcie::kBoardUnit, reg).empty()) << reg;
    }
  }
}

// Models 1978 and 1986 share the rows' select of 1137 and 1774.
TEST(Imx542Rows, SharedSelects) {
  const std::pair<uint32_t, uint32_t> pairs[] = {{1978, 1137}, {1986, 1774}};
  for (const auto& [model, same] : pairs) {
    SCOPED_TRACE(model);
    const CameraDeviceDefinition* row = FindCameraDeviceDefinition(model);
    const CameraDeviceDefinition* other = FindCameraDeviceDefinition(same);
    ASSERT_NE(row, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(row->FillSalHandlers, other->FillSalHandlers);
    EXPECT_TRUE(model_select_test::IsModelSelect(row->FillSalHandlers));
  }
}

}  // namespace
}  // namespace test_imx542_open_test
