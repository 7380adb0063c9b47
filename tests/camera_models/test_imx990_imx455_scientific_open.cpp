// The kit's IMX990 camera (model 1594) and scientific IMX455 camera (model
// 1961) opened in the kit's CAL harness from their device-table rows and
// reset through FGTL's DeviceInitToDefaults: the IMX990's select builds the
// common and PCIe table with its refusing Initialize, so every reset fails;
// the scientific camera's select adds the ZLS family's handlers and the
// file's six, and its Initialize sets the mode words through the camera
// CPU's window and runs the common initialisation. The program reaches the
// product through libkvapi.so.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "Layers/SAL/B/SAL_IMX455_Scientific.h"
#include "Layers/SAL/B/SAL_IMX990_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/camera_models/model_select_support.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/log_capture.h"

namespace test_imx990_imx455_scientific_open_test {
namespace {

using sal_common_pcie::kBoardUnit;

constexpr uint32_t kImx990Model = 1594;
constexpr uint32_t kScientificModel = 1961;

bool AnyCamera(fakehw::PcieKitCamera&) { return true; }
bool WithCameraCpu(fakehw::PcieKitCamera& kit) { return kit.data().camera_cpu; }

// A leader register write as the camera CPU's window takes it: the index
// and value in registers 65 and 66 when operation 2 (commit) is written to
// register 64.
struct LeaderWrite {
  uint32_t index;
  uint32_t value;
  bool operator==(const LeaderWrite&) const = default;
};
std::ostream& operator<<(std::ostream& out, const LeaderWrite& w) {
  return out << "leader " << w.index << " := " << w.value;
}

std::vector<LeaderWrite> CommittedLeaders(const fakehw::Board& board, size_t from = 0) {
  std::vector<LeaderWrite> commits;
  uint32_t index = 0;
  uint32_t value = 0;
  const auto log = board.write_log();
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].unit != kBoardUnit) continue;
    if (log[i].address == SAL_ZLS_REG_LEADER_INDEX) index = log[i].value;
    if (log[i].address == SAL_ZLS_REG_LEADER_VALUE) value = log[i].value;
    if (log[i].address == SAL_ZLS_REG_OPERATION && log[i].value == SAL_ZLS_OP_COMMIT_LEADER) {
      commits.push_back({index, value});
    }
  }
  return commits;
}

// The table the select builds as its steps say, with the model's sensor
// fill and overrides given.
SAL_Handlers TableOfSteps(const CameraDeviceDefinition& row, void (*sensor_fills)(SAL_Context*)) {
  const auto ctx = std::make_unique<SAL_Context>();
  SAL_Default_Fill_Handlers(ctx.get());
  SAL_DefinitionFillForModel(row.attributes.model_id)(ctx.get());
  SAL_Common_Fill_Handlers(ctx.get());
  ctx->handlers.FillSalHandlers = row.FillSalHandlers;
  SAL_PCIe_Common_Fill_Handlers(ctx.get());
  sensor_fills(ctx.get());
  return ctx->handlers;
}

// ---- the IMX990 camera ----

TEST(Imx990Open, TheRowsSelectReplacesInitializeAlone) {
  pcie_harness_test::HarnessCamera camera(kImx990Model, &AnyCamera);
  ASSERT_TRUE(camera.ready());
  EXPECT_TRUE(model_select_test::IsModelSelect(camera.row().FillSalHandlers));
  const SAL_Handlers expected = TableOfSteps(camera.row(), &SAL_IMX990_Fill_Handlers);
  EXPECT_EQ(camera.sal().handlers.Initialize, &SAL_IMX990_Initialize);
  EXPECT_EQ(std::memcmp(&expected, &camera.sal().handlers, sizeof(SAL_Handlers)), 0);
}

TEST(Imx990Open, EveryInitializeFailsTheResetThroughFgtlToo) {
  pcie_harness_test::HarnessCamera camera(kImx990Model, &AnyCamera);
  ASSERT_TRUE(camera.ready());
  SAL_Context* ctx = &camera.sal();
  // The reset rebuilds the table through the select before it initialises.
  ctx->handlers.Initialize = nullptr;
  const size_t writes_before = camera.board().write_log().size();
  int32_t reset = GC_ERR_SUCCESS;
  const std::string log =
      kvtest::LoggedAt(KV_DL_TRACE, [&] { reset = camera.DeviceInitToDefaults(); });
  EXPECT_EQ(reset, GC_ERR_ERROR);
  EXPECT_NE(log.find("SAL_IMX990_Initialize\n"), std::string::npos) << log;
  EXPECT_EQ(ctx->handlers.Initialize, &SAL_IMX990_Initialize);
  EXPECT_EQ(camera.board().write_log().size(), writes_before);
  // And once more, with sensor initialisation disabled.
  ctx->sensor_init_disabled = 1;
  KvLogQuietScope quiet;
  EXPECT_EQ(camera.DeviceInitToDefaults(), GC_ERR_ERROR);
  EXPECT_EQ(ctx->handlers.Initialize(ctx), GC_ERR_ERROR);
}

// ---- the scientific IMX455 camera ----

void ScientificFills(SAL_Context* ctx) {
  SAL_ZLS_Fill_Handlers(ctx);
  SAL_IMX455_Scientific_Fill_Handlers(ctx);
}

TEST(Imx455ScientificOpen, TheRowsSelectAddsTheZlsFamilyAndTheSixHandlers) {
  pcie_harness_test::HarnessCamera camera(kScientificModel, &WithCameraCpu);
  ASSERT_TRUE(camera.ready());
  EXPECT_TRUE(model_select_test::IsModelSelect(camera.row().FillSalHandlers));
  const SAL_Handlers expected = TableOfSteps(camera.row(), &ScientificFills);
  const SAL_Handlers& h = camera.sal().handlers;
  EXPECT_EQ(h.SetExposureTime, &SAL_ZLS_SetExposureTime);
  EXPECT_EQ(h.SetGain, &SAL_ZLS_SetGain);
  EXPECT_EQ(h.GetDeviceFirmwareVersion, &SAL_ZLS_GetDeviceFirmwareVersion);
  EXPECT_EQ(h.SetWidth, &SAL_IMX455_Scientific_SetWidth);
  EXPECT_EQ(h.Initialize, &SAL_IMX455_Scientific_Initialize);
  EXPECT_EQ(std::memcmp(&expected, &h, sizeof(SAL_Handlers)), 0);
}

TEST(Imx455ScientificOpen, DeviceInitToDefaultsSetsTheModeWordsAndTheCameraImage) {
  pcie_harness_test::HarnessCamera camera(kScientificModel, &WithCameraCpu);
  ASSERT_TRUE(camera.ready());
  fakehw::VirtualClock clock;
  SAL_Context* ctx = &camera.sal();
  ctx->handlers.Initialize = nullptr;
  const size_t from = camera.board().write_log().size();
  {
    KvLogQuietScope quiet;
    ASSERT_EQ(camera.DeviceInitToDefaults(), GC_ERR_SUCCESS);
  }
  EXPECT_EQ(ctx->handlers.Initialize, &SAL_IMX455_Scientific_Initialize);
  const std::vector<LeaderWrite> mode_words = {
      {SAL_ZLS_LEADER_MODE_A, 0}, {SAL_ZLS_LEADER_MODE_B, 0}, {SAL_ZLS_LEADER_MODE_C, 0}};
  const std::vector<LeaderWrite> commits = CommittedLeaders(camera.board(), from);
  ASSERT_GE(commits.size(), mode_words.size());
  EXPECT_EQ(std::vector<LeaderWrite>(commits.begin(), commits.begin() + 3), mode_words);
  // Then the common initialisation, whose exposure goes through the ZLS
  // family's exposure handler to leader register 2.
  const LeaderWrite exposure = {SAL_ZLS_LEADER_EXPOSURE_US,
                                static_cast<uint32_t>(ctx->definition.ExposureTime.value)};
  EXPECT_EQ(commits.back(), exposure);
  const SAL_CameraDefinition& d = ctx->definition;
  EXPECT_EQ(d.SensorWidth.value, SAL_IMX455_SCIENTIFIC_WIDTH);
  EXPECT_EQ(d.Width.max, SAL_IMX455_SCIENTIFIC_WIDTH);
  EXPECT_EQ(d.SensorHeight.value, SAL_IMX455_SCIENTIFIC_HEIGHT);
  EXPECT_EQ(d.HeightMax.value, SAL_IMX455_SCIENTIFIC_HEIGHT);
  EXPECT_EQ(d.PixelColorFilter.value, 1u);
  EXPECT_EQ(d.SensorBitDepth.value, 16u);
}

// After the reset the common settable checks hold the camera to its one
// image: the full width goes to leader register 0, a narrower one is
// refused before the camera CPU hears of it; an offset reaches no register.
TEST(Imx455ScientificOpen, TheWindowAfterTheResetGoesThroughTheCommonChecks) {
  pcie_harness_test::HarnessCamera camera(kScientificModel, &WithCameraCpu);
  ASSERT_TRUE(camera.ready());
  fakehw::VirtualClock clock;
  SAL_Context* ctx = &camera.sal();
  KvLogQuietScope quiet;
  ASSERT_EQ(camera.DeviceInitToDefaults(), GC_ERR_SUCCESS);
  const size_t from = camera.board().write_log().size();
  EXPECT_EQ(ctx->handlers.SetWidth(ctx, SAL_IMX455_SCIENTIFIC_WIDTH), GC_ERR_SUCCESS);
  EXPECT_EQ(CommittedLeaders(camera.board(), from),
            (std::vector<LeaderWrite>{{SAL_IMX455_SCIENTIFIC_LEADER_WIDTH,
                                       SAL_IMX455_SCIENTIFIC_WIDTH}}));
  const size_t after_width = camera.board().write_log().size();
  EXPECT_NE(ctx->handlers.SetWidth(ctx, 4096), GC_ERR_SUCCESS);
  EXPECT_EQ(ctx->definition.Width.value, SAL_IMX455_SCIENTIFIC_WIDTH);
  EXPECT_EQ(ctx->handlers.SetSensorBitDepth(ctx, 12), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(ctx->definition.SensorBitDepth.value, 16u);
  EXPECT_EQ(camera.board().write_log().size(), after_width);
}

}  // namespace
}  // namespace test_imx990_imx455_scientific_open_test
