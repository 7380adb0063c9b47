// An expression model evaluated on a kit camera: the generic simulated
// camera built by the CAL harness, with the common temperature handlers
// over a scripted board-temperature register, its features read and written
// through the feature bridge.
#include <gtest/gtest.h>

#include <string>

#include "API/kvGenTL/Layer_03_bottom/kvgentl_to_CAL.h"
#include "Layers/DAL/simulator/DAL_Simulator.h"
#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/FAL/FAL_KV_Flash_Files_As_Fixed_Partitions.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "Layers/SAL/B/SAL_Simulator_Handlers.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_corrector.h"
#include "Layers/SCM/SCM_sensor_CMV.h"
#include "Layers/TAL/TAL_Common.h"
#include "tests/Layers/CAL/simulated_cal_camera.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kDeviceTemperatureSelector = 0x200140;
constexpr uint32_t kDeviceTemperature = 0x200160;
// The board temperature register holds 12-bit sixteenths of a degree:
// 0x2A4 is 42.25 degrees Celsius.
constexpr uint32_t kBoardRaw = 0x2A4;
// 0x2A4 is 676, and 676 / 16 = 42.25 has an exact binary form, so the tests can compare it without
// a tolerance.
constexpr float kBoardCelsius = 42.25f;
// The temperature sources this camera accepts; it starts on the raw sensor
// die (4). The rear housing (3) is accepted but cannot be read here.
constexpr int32_t kSelectors[] = {2, 3, 4};
// Differs from the selector values the documents ask for, so a selector that was not put back
// would show.
constexpr uint32_t kStartSelector = 4;
constexpr uint32_t kUnreadableSelector = 3;

// Answers the board temperature register itself and hands other accesses to the simulator, so the
// rest of the camera behaves as usual.
GC_ERROR KitGetReg(DAL_Context* ctx, uint32_t unit, uint32_t address, uint32_t* value) {
  if (unit == DAL_UNIT_CAMERA_REG && address == TAL_REG_BOARD_TEMPERATURE) {
    *value = kBoardRaw;
    return GC_ERR_SUCCESS;
  }
  return DAL_Simulator_GetReg(ctx, unit, address, value);
}

class ScmKitCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is shared by the whole process, so the old one is kept for TearDown.
    saved_flash_ = Simul_File_GetPath();
    Simul_File_SetPath(dir_.Path("flash_content.bin"));
    FGTL_InstallCalAccess();
    fakehw::CalSetup setup;
    setup.attributes = caltest::kSimulatorAttributes;
    setup.fill_sal = SAL_Simulator_Fill_Handlers;
    setup.fill_dal = DAL_Simulator_Fill_Handlers;
    setup.fill_tal = TAL_Common_Fill_Handlers;
    setup.producer = false;
    // The callbacks capture the address of the member, not its value, because the simulator is
    // created only while the harness opens the camera.
    Cam_Simulator** simulator = &simulator_;
    setup.before_check = [simulator](CAL_Context* cal) -> int32_t {
      // Stored in the fixture and in the context before Cam_Simulator_Create runs, so the release
      // step has the pointer even if creation fails.
      auto* sim = new Cam_Simulator();
      *simulator = sim;
      cal->DAL_ctx.cam_simulator = sim;
      if (!Cam_Simulator_Create(sim, cal)) return GC_ERR_RESOURCE_IN_USE;
      cal->DAL_ctx.os_driver_handle = cal;  // the simulator's handle, as its enumerator sets it
      cal->DAL_ctx.handlers.GetReg = KitGetReg;
      cal->MAL_ctx_fw_flash.memory_info.flash_size_bytes = 1;
      cal->MAL_ctx_fw_flash.memory_info.sector_size_bytes = 1;
      int32_t r = FAL_KV_Flash_Files_As_Fixed_Partitions_Init(&cal->FAL_ctx, &cal->MAL_ctx_fw_flash);
      // Runs only if the partitions came up; the first error is the one returned.
      if (r == GC_ERR_SUCCESS) r = FAL_SetSimulatedMalContext(&cal->FAL_ctx);
      ScmSensorCMV_Fill_Handlers(&cal->SCM_ctx);
      return r;
    };
    setup.after_init = [](CAL_Context* cal) { return SAL_Set_Cam_SimulatorDefaults(&cal->SAL_ctx); };
    setup.after_check = [](CAL_Context* cal) -> int32_t {
      // The context keeps a pointer to the table, which works because kSelectors has static
      // storage. The count must match its three entries.
      cal->TAL_ctx.selector_table = kSelectors;
      cal->TAL_ctx.selector_count = 3;
      cal->TAL_ctx.temperature_selector = kStartSelector;
      return GC_ERR_SUCCESS;
    };
    // The file layer is shut down before the simulator is deleted. Clearing both pointers keeps
    // either owner from reaching the deleted object.
    setup.at_release = [simulator](CAL_Context* cal, bool) {
      FAL_KV_Flash_Files_As_Fixed_Partitions_Deinit(&cal->FAL_ctx);
      if (*simulator != nullptr) {
        Cam_Simulator_Destroy(*simulator);
        delete *simulator;
        *simulator = nullptr;
        cal->DAL_ctx.cam_simulator = nullptr;
      }
      SCM_DeleteAllCorrectors(&cal->SCM_ctx);
    };
    // On failure GoogleTest skips the test body but still calls TearDown, so the harness is closed
    // in that case too.
    ASSERT_EQ(harness_.Open(setup), GC_ERR_SUCCESS) << static_cast<int>(harness_.failed_step());
    cal_ = harness_.cal();
    corrector_.SetName("ScmCorrectorBlackLevel");
    // This corrector is not in the camera's list, so its links to the layers are set by hand. They
    // are borrowed from the camera and must not be used after the harness is closed.
    corrector_.sal_ = cal_->SCM_ctx.sal;
    corrector_.tal_ = cal_->SCM_ctx.tal;
    corrector_.cal_ = cal_->SCM_ctx.cal;
  }

  void TearDown() override {
    // Closed first, while the flash path still names the file in the temporary directory.
    harness_.Close();
    Simul_File_SetPath(saved_flash_);
  }

  uint32_t SelectorThroughTheBridge() {
    // Goes through the feature bridge, so the tests see what a reader of the feature sees; they
    // compare the field in TAL_ctx separately.
    uint32_t value = 0;
    EXPECT_EQ(SCM2FGenTL_GetParamInt(cal_, kDeviceTemperatureSelector, &value), GC_ERR_SUCCESS);
    return value;
  }

  // A model over the board temperature and the device temperature under
  // the given selector value.
  std::string Document(uint32_t selector_value) {
    // The feature entry names the selector and the value it needs, so the reader has to switch the
    // selector, read the temperature and switch back.
    const std::string feature =
        "<gentl_fid>" + std::to_string(kDeviceTemperature) + "</gentl_fid>"
        "<gentl_type>float</gentl_type><selectors><selector><name>DeviceTemperatureSelector</name>"
        "<gentl_fid>" + std::to_string(kDeviceTemperatureSelector) + "</gentl_fid><enum_value>" +
        std::to_string(selector_value) + "</enum_value></selector></selectors>";
    // Mixes both kinds of variable: board is read by its custom name, device by its feature id.
    return "<adc_blo_calibration><file_format>1</file_format><calibration_data><sensor_modes>"
           "<mode><values><value><name>black_level</name><model><type>MathModel</type>"
           "<parser_version>1</parser_version><expression_string>100 + 2*board - device/4"
           "</expression_string><elements>"
           "<element><name>SensorBoardTemp</name><symbol>board</symbol><type>variable_custom</type></element>"
           "<element><name>DeviceTemperature</name><symbol>device</symbol>"
           "<type>variable_gentl_feat</type>" + feature + "</element>"
           "</elements></model></value></values></mode>"
           "</sensor_modes></calibration_data></adc_blo_calibration>";
  }

  // Declared before the harness and therefore destroyed after it, so the directory outlives the
  // camera that uses its file.
  kvtest::TempDir dir_{"scmkit"};
  std::string saved_flash_;
  Cam_Simulator* simulator_ = nullptr;
  fakehw::CalHarness harness_;
  CAL_Context* cal_ = nullptr;
  ScmCorrector corrector_;
};

TEST_F(ScmKitCamera, ModelOverBoardTemperatureAndASelectedFeature) {
  ASSERT_EQ(SelectorThroughTheBridge(), kStartSelector);
  // Source 2 reads the board temperature too, so both variables are 42.25.
  const std::string document = Document(2);
  ASSERT_EQ(corrector_.ParseConfigurationData(document.data(), static_cast<uint32_t>(document.size())),
            GC_ERR_SUCCESS);
  mathematical_model_t model;
  ASSERT_EQ(corrector_.GetMathModelForCurrentMode("black_level", &model), GC_ERR_SUCCESS);
  model.Compile();
  // 100 + 2 * 42.25 - 42.25 / 4 = 173.9375.
  EXPECT_DOUBLE_EQ(model.GetModeledValue(), 100 + 2 * kBoardCelsius - kBoardCelsius / 4);
  EXPECT_TRUE(model.IsGenTLFeatureUsed(kDeviceTemperature));
  EXPECT_EQ(SelectorThroughTheBridge(), kStartSelector) << "the selector reads back its old value";
  EXPECT_EQ(cal_->TAL_ctx.temperature_selector, kStartSelector);

  // Refreshing the variables of a finished model reads the feature again, so the selector has to
  // be restored on this path as well.
  ASSERT_EQ(corrector_.UpdateMathModelVariables(&model), GC_ERR_SUCCESS);
  EXPECT_EQ(SelectorThroughTheBridge(), kStartSelector);
}

TEST_F(ScmKitCamera, SelectorIsGivenBackWhenTheFeatureReadFails) {
  // Source 3 passes the selector check and fails only at the read, so the error comes after the
  // selector has been switched. That is the point where an early return would leave it changed.
  const std::string document = Document(kUnreadableSelector);
  ASSERT_EQ(corrector_.ParseConfigurationData(document.data(), static_cast<uint32_t>(document.size())),
            GC_ERR_SUCCESS);
  mathematical_model_t model;
  const int32_t result = corrector_.GetMathModelForCurrentMode("black_level", &model);
  EXPECT_NE(result, GC_ERR_SUCCESS);
  EXPECT_EQ(SelectorThroughTheBridge(), kStartSelector) << "the selector reads back its old value";
  EXPECT_EQ(cal_->TAL_ctx.temperature_selector, kStartSelector);

  // The sensor board value alone still reads, leaving the selector as it was.
  double board = 0;
  ASSERT_EQ(corrector_.GetCustomParam("SensorBoardTemp", &board), GC_ERR_SUCCESS);
  EXPECT_EQ(board, kBoardCelsius);
  EXPECT_EQ(SelectorThroughTheBridge(), kStartSelector);
}

}  // namespace
