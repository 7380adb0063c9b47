// The kit's X4G3 IMX53x cameras (models 1281-1286, 1555, 1857, 1858, 1863,
// 1864) opened in the kit's CAL harness from their device-table rows and
// reset through FGTL's DeviceInitToDefaults: the row's select builds the
// board's handler table, Initialize powers the sensor through the model's
// power-stage table, programs it, locks the SLVS-EC link and re-applies the
// features; a chip that answers another number or colour bit is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX53x_X4G3_FF_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "platform/kv_log.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/camera_models/model_select_support.h"
#include "tests/camera_models/pcie_harness_support.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/virtual_clock.h"

namespace test_imx53x_x4g3_open_test {
namespace {

constexpr uint32_t kUnit = sal_common_pcie::kBoardUnit;

struct Model {
  uint32_t model_id;
  uint32_t sensor_type;
  bool monochrome;
  bool device_id_override;
};
const Model kModels[] = {
    {1281, 48, true, false},  {1282, 48, false, false}, {1283, 47, true, false},
    {1284, 47, false, false}, {1285, 46, true, false},  {1286, 46, false, false},
    {1555, 48, true, false},  {1857, 47, false, true},  {1858, 47, true, true},
    {1863, 47, false, true},  {1864, 47, true, true},
};

// The kit's camera of a model opened in the CAL harness, with its SLVS-EC
// link.
class HarnessCamera : public pcie_harness_test::HarnessCamera {
 public:
  explicit HarnessCamera(uint32_t model_id, const fakehw::PcieKitOptions& options = {})
      : pcie_harness_test::HarnessCamera(
            model_id, [](fakehw::PcieKitCamera& kit) { return kit.slvs_link() != nullptr; },
            options) {}
};

// The power-enable fields (bits 27-31) of the register-76 words that switch
// supplies alone (no DAC write: start bit 16 clear), in order.
std::vector<uint32_t> EnableSteps(const std::vector<uint32_t>& words) {
  std::vector<uint32_t> steps;
  for (uint32_t w : words) {
    if ((w & 0x10000u) == 0) steps.push_back(w >> 27);
  }
  return steps;
}

// The same of a table.
template <size_t N>
std::vector<uint32_t> EnableSteps(const std::array<PowerStageStep, N>& table) {
  std::vector<uint32_t> steps;
  for (const PowerStageStep& s : table) {
    if (s.ldac == 0) steps.push_back(s.power_enable);
  }
  return steps;
}

// The DAC writes (dac_select, address, channel fields) of the words in order.
std::vector<uint32_t> DacTargets(const std::vector<uint32_t>& words) {
  std::vector<uint32_t> targets;
  for (uint32_t w : words) {
    if ((w & 0x10000u) != 0) targets.push_back((w >> 17) & 0x3FFu);
  }
  return targets;
}
template <size_t N>
std::vector<uint32_t> DacTargets(const std::array<PowerStageStep, N>& table) {
  std::vector<uint32_t> targets;
  for (const PowerStageStep& s : table) {
    if (s.ldac != 0) targets.push_back(s.dac_channel + (s.dac_addr << 4) + (s.dac_select << 7));
  }
  return targets;
}

class Imx53xX4G3Model : public ::testing::TestWithParam<Model> {};

// The row names the model's own select: the board's handlers over the
// family ones, the device-id override on the four models that have it.
TEST_P(Imx53xX4G3Model, TheRowsSelectBuildsTheBoardTable) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  EXPECT_TRUE(model_select_test::IsModelSelect(camera.row().FillSalHandlers));
  EXPECT_EQ(camera.row().attributes.sensor_type, m.sensor_type);
  EXPECT_EQ(camera.row().attributes.interface_type, 8u);
  const SAL_Handlers& h = camera.sal().handlers;
  EXPECT_EQ(h.FillSalHandlers, camera.row().FillSalHandlers);
  EXPECT_EQ(h.Initialize, &SAL_IMX53x_X4G3_FF_Initialize);
  EXPECT_EQ(h.EnableSensor, &SAL_IMX53x_X4G3_FF_EnableSensor);
  EXPECT_EQ(h.ExecuteSensorTraining, &SAL_IMX53x_X4G3_FF_Train);
  EXPECT_EQ(h.SetExposureTime, &SAL_IMX53x_X4G3_FF_SetExposureTime);
  EXPECT_EQ(h.GetDeviceID == &SAL_IMX53x_X4G3_FF_GetDeviceID, m.device_id_override);
  EXPECT_EQ(camera.sal().definition.PixelColorFilter.value == 1, m.monochrome);
}

// DeviceInitToDefaults: the model's power-up table on register 76 (with the
// measurement steps where the model measures the cable), the final step,
// the link locked by the one fallback training, the sensor out of standby,
// register 65 bit 0 set and the identity check passed.
TEST_P(Imx53xX4G3Model, DeviceInitToDefaultsPowersTrainsAndChecks) {
  const Model& m = GetParam();
  HarnessCamera camera(m.model_id);
  ASSERT_TRUE(camera.ready());
  fakehw::VirtualClock clock;
  camera.sal().handlers.Initialize = nullptr;
  int32_t r = GC_ERR_ERROR;
  {
    KvLogQuietScope quiet;
    r = camera.DeviceInitToDefaults();
  }
  ASSERT_EQ(r, GC_ERR_SUCCESS);
  EXPECT_EQ(camera.sal().handlers.Initialize, &SAL_IMX53x_X4G3_FF_Initialize);

  const std::vector<uint32_t> words = camera.kit().power_dac()->words();
  std::vector<uint32_t> enables;
  std::vector<uint32_t> targets;
  auto append = [](std::vector<uint32_t>* to, const std::vector<uint32_t>& from) {
    to->insert(to->end(), from.begin(), from.end());
  };
  if (m.model_id == 1863 || m.model_id == 1864) {
    // Probe 3 reads 1.35 V on the kit: no supplement.
    append(&enables, EnableSteps(SAL_IMX53x_X4G3_PowerUp1863));
    append(&targets, DacTargets(SAL_IMX53x_X4G3_PowerUp1863));
  } else {
    const SAL_IMX53x_X4G3_PowerUp& table = (m.model_id == 1857 || m.model_id == 1858)
                                               ? SAL_IMX53x_X4G3_PowerUp1857
                                               : SAL_IMX53x_X4G3_PowerUpDefault;
    append(&enables, EnableSteps(table));
    append(&enables, {6, 4, 0});
    append(&enables, EnableSteps(table));
    append(&targets, DacTargets(table));
    append(&targets, DacTargets(table));
  }
  enables.push_back(3);
  EXPECT_EQ(EnableSteps(words), enables);
  EXPECT_EQ(DacTargets(words), targets);

  // EnableSensor's fallback training, then one more for every standby
  // bracket of the re-applied features.
  EXPECT_GE(camera.kit().slvs_link()->starts(), 2);
  EXPECT_TRUE(camera.kit().slvs_link()->locked());
  EXPECT_FALSE(camera.kit().sensor_chip()->InStandby());
  EXPECT_EQ(camera.board().Get(kUnit, 65) & 1u, 1u);
  EXPECT_EQ(camera.sal().definition.SensorOutputChannelCount.value, 8u);
}

// A chip that answers another number, or the other colour bit, fails the
// identity check at the end of Initialize with -1019.
TEST_P(Imx53xX4G3Model, AnotherChipIsRefused) {
  const Model& m = GetParam();
  const uint32_t other = m.sensor_type == 48 ? 531 : 530;
  for (int variant = 0; variant < 2; ++variant) {
    SCOPED_TRACE(variant == 0 ? "number" : "colour bit");
    fakehw::PcieKitOptions options;
    if (variant == 0) options.imx53x_chip_id = other;
    if (variant == 1) options.imx53x_monochrome = !m.monochrome;
    HarnessCamera camera(m.model_id, options);
    ASSERT_TRUE(camera.ready());
    fakehw::VirtualClock clock;
    KvLogQuietScope quiet;
    EXPECT_EQ(camera.DeviceInitToDefaults(), GC_ERR_INVALID_VALUE);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Imx53xX4G3Model, ::testing::ValuesIn(kModels),
                         pcie_harness_test::ModelName<Model>);

// A failing step of Initialize returns its code and logs the Expected form
// of this file, Initialize and the step's own line.
TEST(Imx53xX4G3Initialize, AFailingStepQuotesThisFileAndItsLine) {
  pcie_harness_test::ExpectEachInitStepQuotes(
      [] { return std::make_unique<HarnessCamera>(kModels[0].model_id); }, &SAL_IMX53x_X4G3_FF_Initialize,
      "../Layers/SAL/B/SAL_IMX53x_X4G3_FF_Handlers SAL_IMX53x_X4G3_FF_Initialize", {239, 243, 249, 266, 269, 277});
}

}  // namespace
}  // namespace test_imx53x_x4g3_open_test
