// The PCIe and simulator enumerators answer the layer steps of their opens
// and closes: a firmware flash or a sensor layer that does not start fails
// the open and leaves nothing behind, a version or sensor serial text whose
// selector or read fails is stored empty, and a close whose layer refuses
// its release answers that refusal after releasing everything.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/simulator/DAL_Simulator_PCIe.h"
#include "Layers/EAL/EAL_IF_PCIe.h"
#include "Layers/EAL/EAL_IF_Simulator.h"
#include "Layers/SAL/B/SAL_Default_Handlers.h"
#include "legacy/ztProducts.h"
#include "platform/kv_log.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace test_pcie_open_close_layer_steps_test {
namespace {

constexpr uint32_t kSerial133 = 0x00010033;
constexpr int32_t kRefused = GC_ERR_IO;

const ZTPRODUCTINFO kProducts[] = {{0x10033, "", 133, "CMV-133", 6, 0, 0, "", 0}};
const ZtProductTables kTables = {kProducts, std::size(kProducts), nullptr, 0};

// The sensor layer of the camera row: its start, its version and serial
// texts and its disable answer what the test sets. A read that fails has
// already written part of its text.
struct SensorAnswers {
  int32_t initialize = GC_ERR_SUCCESS;
  int32_t version_selector_2 = GC_ERR_SUCCESS;  // selecting the second version
  int32_t version = GC_ERR_SUCCESS;
  int32_t device_id = GC_ERR_SUCCESS;
  int32_t disable = GC_ERR_SUCCESS;
};
SensorAnswers g_answers;
uint32_t g_selected_version = 0;

int32_t Initialize(SAL_Context*) { return g_answers.initialize; }
int32_t VersionSelectable(SAL_Context*, uint32_t) { return GC_ERR_SUCCESS; }
int32_t SelectVersion(SAL_Context*, uint32_t v) {
  if (v == 1 && g_answers.version_selector_2 != GC_ERR_SUCCESS) {
    return g_answers.version_selector_2;
  }
  g_selected_version = v;
  return GC_ERR_SUCCESS;
}
int32_t Version(SAL_Context*, char* text, size_t size) {
  std::snprintf(text, size, "FPGA%u", g_selected_version);
  return g_answers.version;
}
int32_t DeviceId(SAL_Context*, char* text, size_t size) {
  std::snprintf(text, size, "SB-1234");
  return g_answers.device_id;
}
int32_t Disable(SAL_Context*) { return g_answers.disable; }

void SensorFill(SAL_Context* ctx) {
  SAL_Default_Fill_Handlers(ctx);
  ctx->handlers.Initialize = Initialize;
  ctx->handlers.IsDeviceFirmwareVersionSelector_Settable = VersionSelectable;
  ctx->handlers.SetDeviceFirmwareVersionSelector = SelectVersion;
  ctx->handlers.GetDeviceFirmwareVersion = Version;
  ctx->handlers.GetDeviceID = DeviceId;
  ctx->handlers.DisableSensor = Disable;
}

// Model 133 (a CMV sensor, the 16 MB firmware flash), then the fallback row.
const CameraDeviceDefinition kRows[] = {
    {{133, 6, 1, 1, 0, 1}, SensorFill, 1, 1},
    {{133, 6, 1, 1, 0, 1}, SAL_Default_Fill_Handlers, 1, 1},
};

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

class PcieOpenAndClose : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
    previous_tables_ = ztSetProductTables(&kTables);
    g_answers = SensorAnswers{};
    g_selected_version = 0;
    ops_.rows = kRows;
    ops_.row_count = std::size(kRows);
    EAL_IF_PCIe_SetOps(&ops_);
    camera_ = model_.AddCamera();
    camera_->board.Set(0, 10, Swap32(kSerial133));
    camera_->board.Set(0, 96, 0xCDCDCDCDu);
    camera_->board.Set(0, 97, 0xCDCDCDCDu);
    // The camera logic finishes every sensor command at once (the busy bit
    // of the sensor command register clears).
    camera_->board.OnRead(0, 64, [](fakehw::Board&, uint32_t stored) { return stored & 0x7FFFFFFFu; });
    camera_->exclusive = true;
    ASSERT_EQ(KV_OK, pcie_.Enumerate());
    ASSERT_EQ(1u, pcie_.GetNumberOfEnumeratedDevices());
  }
  void TearDown() override {
    EAL_IF_PCIe_SetOps(nullptr);
    ztSetProductTables(previous_tables_);
    TraceLevel = saved_level_;
  }

  int32_t Open(CAL_Context** ctx) {
    *ctx = nullptr;
    return pcie_.OpenDeviceHandler(pcie_.GetEnumeratedDevice(0), reinterpret_cast<void**>(ctx));
  }
  std::string Feature(uint32_t id) {
    char text[256] = {};
    EXPECT_EQ(KV_OK, pcie_.GetEnumeratedDevice(0)->GetFeature(id, text, sizeof(text)));
    return text;
  }

  fakehw::PcieDriverModel model_;

 public:
  // The cases arm their failure on it.
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;

 protected:
  EAL_IF_PCIe pcie_;
  EAL_PCIeOps ops_{};
  uint8_t saved_level_ = 0;
  const ZtProductTables* previous_tables_ = nullptr;
};

TEST_F(PcieOpenAndClose, AStepThatDoesNotStartFailsTheOpen) {
  struct Case {
    const char* what;
    void (*arm)(PcieOpenAndClose*);
    bool sensor_init_disabled;
  };
  const Case cases[] = {
      // The firmware flash's start reads its capabilities (register 95; the
      // PCIe registers are one space).
      {"firmware flash start",
       [](PcieOpenAndClose* t) {
         t->camera_->board.FailNext(0, 95, fakehw::Board::Access::kRead);
       },
       false},
      {"sensor start with sensor initialisation disabled",
       [](PcieOpenAndClose*) { g_answers.initialize = -1; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_answers = SensorAnswers{};
    pcie_.SetSensorInitializationDisable(c.sensor_init_disabled);
    c.arm(this);
    CAL_Context* ctx = nullptr;
    EXPECT_NE(KV_OK, Open(&ctx));
    EXPECT_EQ(nullptr, ctx);
    EXPECT_EQ(0, model_.open_count()) << "the node is closed again";
    // The step starting again, the camera opens.
    g_answers = SensorAnswers{};
    ASSERT_EQ(KV_OK, Open(&ctx));
    EXPECT_EQ(KV_OK, pcie_.CloseDeviceHandler(ctx));
    EXPECT_EQ(0, model_.open_count());
  }
}

TEST_F(PcieOpenAndClose, ATextWhoseSelectorOrReadFailsIsStoredEmpty) {
  struct Case {
    const char* what;
    SensorAnswers answers;
    const char* version1;
    const char* version2;
    const char* sensor_serial;
  };
  const Case cases[] = {
      {"all read", {}, "FPGA0", "FPGA1", "SB-1234"},
      // Not selected, the read would answer the first version's text.
      {"second version not selectable", {GC_ERR_SUCCESS, kRefused}, "FPGA0", "", "SB-1234"},
      {"version read fails", {GC_ERR_SUCCESS, GC_ERR_SUCCESS, kRefused}, "", "", "SB-1234"},
      {"sensor serial read fails",
       {GC_ERR_SUCCESS, GC_ERR_SUCCESS, GC_ERR_SUCCESS, kRefused}, "FPGA0", "FPGA1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_answers = c.answers;
    g_selected_version = 0;
    CAL_Context* ctx = nullptr;
    ASSERT_EQ(KV_OK, Open(&ctx));
    EXPECT_EQ(c.version1, Feature(EAL_FEATURE_FPGA1_VERSION));
    EXPECT_EQ(c.version2, Feature(EAL_FEATURE_FPGA1_VERSION + 1));
    EXPECT_EQ(c.sensor_serial, Feature(EAL_FEATURE_SENSOR_SN));
    EXPECT_EQ(KV_OK, pcie_.CloseDeviceHandler(ctx));
  }
}

TEST_F(PcieOpenAndClose, ACloseAnswersASensorThatIsNotDisabledAndReleasesAll) {
  CAL_Context* ctx = nullptr;
  ASSERT_EQ(KV_OK, Open(&ctx));
  g_answers.disable = kRefused;
  EXPECT_EQ(kRefused, pcie_.CloseDeviceHandler(ctx));
  EXPECT_EQ(0, model_.open_count());
  // Released: the node opens again.
  g_answers = SensorAnswers{};
  ASSERT_EQ(KV_OK, Open(&ctx));
  EXPECT_EQ(KV_OK, pcie_.CloseDeviceHandler(ctx));
}

// ---- generic simulator ----

// A release step of an open simulated camera that does its work and then
// answers a refusal.
int32_t (*g_scm_close)(SCM_Context*) = nullptr;
int32_t (*g_tal_deinitialize)(TAL_Context*) = nullptr;
int32_t (*g_disable)(SAL_Context*) = nullptr;
int32_t RefusingScmClose(SCM_Context* ctx) {
  (void)g_scm_close(ctx);
  return kRefused;
}
int32_t RefusingTalDeinitialize(TAL_Context* ctx) {
  (void)g_tal_deinitialize(ctx);
  return kRefused;
}
int32_t RefusingDisable(SAL_Context* ctx) {
  (void)g_disable(ctx);
  return kRefused;
}

class SimulatorClose : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = TraceLevel;
    TraceLevel = KV_DL_DISABLED;
  }
  void TearDown() override { TraceLevel = saved_level_; }
  uint8_t saved_level_ = 0;
};

TEST_F(SimulatorClose, ACloseAnswersTheFirstRefusedRelease) {
  struct Case {
    const char* what;
    void (*refuse)(CAL_Context*);
  };
  const Case cases[] = {
      {"temperature layer",
       [](CAL_Context* ctx) {
         g_tal_deinitialize = ctx->TAL_ctx.handlers.Deinitialize;
         ctx->TAL_ctx.handlers.Deinitialize = RefusingTalDeinitialize;
       }},
      {"sensor layer",
       [](CAL_Context* ctx) {
         g_disable = ctx->SAL_ctx.handlers.DisableSensor;
         ctx->SAL_ctx.handlers.DisableSensor = RefusingDisable;
       }},
      {"correction layer",
       [](CAL_Context* ctx) {
         g_scm_close = ctx->SCM_ctx.handlers.Close;
         ctx->SCM_ctx.handlers.Close = RefusingScmClose;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EAL_IF_Simulator simulator;
    EAL_Device device;
    void* handle = nullptr;
    ASSERT_EQ(KV_OK, simulator.OpenDeviceHandler(&device, &handle));
    auto* ctx = static_cast<CAL_Context*>(handle);
    ASSERT_NE(nullptr, ctx->TAL_ctx.handlers.Deinitialize);
    ASSERT_NE(nullptr, ctx->SAL_ctx.handlers.DisableSensor);
    ASSERT_NE(nullptr, ctx->SCM_ctx.handlers.Close);
    c.refuse(ctx);
    // The context, the simulator and its thread go all the same (the
    // sanitizer sees what would stay).
    EXPECT_EQ(kRefused, simulator.CloseDeviceHandler(handle));
  }
  // Nothing refused: the close answers success.
  EAL_IF_Simulator simulator;
  EAL_Device device;
  void* handle = nullptr;
  ASSERT_EQ(KV_OK, simulator.OpenDeviceHandler(&device, &handle));
  EXPECT_EQ(KV_OK, simulator.CloseDeviceHandler(handle));
}

}  // namespace
}  // namespace test_pcie_open_close_layer_steps_test
