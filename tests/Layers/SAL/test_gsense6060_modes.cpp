// The GSENSE6060 readout-mode handlers on a kit board with the ZLS camera
// CPU's window and the camera's microcontroller: the context is a GSENSE6060
// model's definition with the sensor file's fill; what the handlers commit
// is read back from the window's leader log. Cameras without the leader
// corrections hold a configuration page with "FFC_CTR" and "FFC_OB" on the
// microcontroller, reached through the calibration data unit; the sensor
// information text sits in a flash file system on the kit's NOR chip.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CHF/CHF_Context.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/FAL/FAL_Common.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GSENSE6060_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/FAL/fal_ffs_support.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/Layers/SAL/sal_test_support.h"
#include "tests/Layers/SAL/zls_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_zls_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zls_window.h"

namespace test_gsense6060_modes_test {
namespace {

using fakehw::ZlsWindow;
using U32s = std::vector<uint32_t>;

constexpr uint32_t kModel = 703;
constexpr SAL_FillFn kDefinitionFill = SAL_DefinitionFillForModel(kModel);
constexpr uint32_t kLeaderFlags = fakehw::kZlsFlagFixedBlackLevel | fakehw::kZlsFlagLeaderCorrections;
// What Initialize needs of the test camera: no configuration page (16, 24)
// and the image area through a leader (27).
constexpr uint32_t kInitFlags = kLeaderFlags | fakehw::kZlsFlagImageAreaLeader;

using zls_test::AcceptHeaderSize;
using zls_test::AcceptImageSize;
using zls_test::AttributesOf;
using zls_test::TransportIdle;

ZlsWindow::Options KitWindow() {
  ZlsWindow::Options options;
  options.sensor_clock_khz = fakehw::kZlsSensorClockKhz;
  options.line_clocks = fakehw::kZlsLineClocks;
  options.feature_flags = kLeaderFlags;
  return options;
}

// The configuration page layout with "FFC_CTR" (bit 9 row, bit 0 column
// correction) and "FFC_OB" (the header's black level).
const fakehw::ConfigPageLayout& kLayout = fakehw::kBetaPageLayout;
constexpr uint32_t kRowBit = 1u << 9;
constexpr uint32_t kColumnBit = 1u << 0;

class Gsense6060Camera;
Gsense6060Camera* g_camera = nullptr;
SAL_Context* SensorOf(CAL_Context*);
DAL_Context* DeviceOf(CAL_Context*);
GC_ERROR NoBridge(CAL_Context*, uint32_t, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
constexpr CHF_CalAccess kAccess = {SensorOf, DeviceOf, NoBridge, NoBridge};

// A GSENSE6060 camera: the model's definition with the sensor file's fill,
// the camera CPU's window (10 us lines) and the microcontroller on the
// board, the device's resource lock, the operation timer armed on the
// virtual clock. Ready() puts it where Initialize leaves a camera with
// leader corrections: the family record allocated, flags 16 and 24.
class Gsense6060Camera {
 public:
  explicit Gsense6060Camera(const ZlsWindow::Options& window = KitWindow())
      : row_(FindCameraDeviceDefinition(kModel)), cam_(AttributesOf(row_)) {
    EXPECT_NE(row_, nullptr);
    cam_.board().AttachClock(&clock_);
    window_ = fakehw::InstallZlsWindow(cam_.board(), sal_common_test::kUnit, window);
    fakehw::McuPersonality::BoardOptions mcu_options;
    mcu_options.unit = sal_common_test::kUnit;
    mcu_.Install(&cam_.board(), mcu_options);
    cam_.dal()->resource_lock = CreateMutex(nullptr, 0, nullptr);
    fakehw::InstallStreamStatus(cam_.board(), sal_common_test::kUnit);
    cam_.dal()->handlers.SetActualImageSize = &AcceptImageSize;
    cam_.dal()->handlers.SetActualHeaderSize = &AcceptHeaderSize;
    cam_.dal()->handlers.DataStreamGetInfo = &TransportIdle;
    // The select's order: definition, common, interface, sensor fill.
    kDefinitionFill(ctx());
    SAL_Common_Fill_Handlers(ctx());
    SAL_PCIe_Common_Fill_Handlers(ctx());
    SAL_GSENSE6060_Fill_Handlers(ctx());
    TimeoutTimer_Start(&timer_, 5000);
    ctx()->op_timer = &timer_;
  }
  ~Gsense6060Camera() {
    if (g_camera == this) {
      CHF_ReleaseContext(&chf_);
      CHF_SetCalAccess(nullptr);
      g_camera = nullptr;
    }
    zls_test::FreeWhatTheCloseFrees(ctx());
    CloseHandle(cam_.dal()->resource_lock);
    cam_.dal()->resource_lock = nullptr;
    cam_.board().DetachClock();
  }
  Gsense6060Camera(const Gsense6060Camera&) = delete;
  Gsense6060Camera& operator=(const Gsense6060Camera&) = delete;

  void Ready() {
    zls_test::ReadyFamily(ctx());
    ctx()->fpga_features = kLeaderFlags;
    def().SensorLinePeriod.available = 1;
  }
  // Readout mode, CMux variant and the two channel codes.
  void SetMode(uint32_t readout, uint32_t cmux, uint32_t code_a, uint32_t code_b) {
    zls_test::SetMode(ctx(), readout, cmux, code_a, code_b);
  }
  void SelectDP(uint32_t unit, uint32_t proc, uint32_t param) {
    zls_test::SelectDP(ctx(), unit, proc, param);
  }
  uint32_t Code(uint32_t proc) { return SAL_ZLS_GetChannelCode(ctx(), proc); }

  // Page 0 of the layout with the fields put in force on the
  // microcontroller, the camera naming the layout's model, the feature
  // layer's calibration data unit on it. The window must answer the
  // layout's CPU firmware (PageWindow).
  void AttachPage(const std::vector<fakehw::ConfigField>& fields) {
    mcu_.PutConfigPage(fakehw::MakeConfigPage(kLayout, 0, fields));
    // A scientific PCIe model: the unit asks the camera CPU's firmware.
    cam_.dal()->attributes.model_id = kModel;
    std::strncpy(def().DeviceModelName.text, kLayout.model_name,
                 sizeof(def().DeviceModelName.text) - 1);
    g_camera = this;
    chf_.cal_ctx = reinterpret_cast<CAL_Context*>(this);
    CHF_SetCalAccess(&kAccess);
    ctx()->CHF_context = &chf_;
  }
  int32_t Field(const char* name) {
    return fakehw::ConfigPageField(kLayout, mcu_.ConfigPageInForce(), name);
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  sal_common_test::BoardCamera& cam() { return cam_; }
  ZlsWindow& window() { return *window_; }
  fakehw::McuPersonality& mcu() { return mcu_; }

 private:
  fakehw::VirtualClock clock_;
  const CameraDeviceDefinition* row_;
  sal_common_test::BoardCamera cam_;
  std::shared_ptr<ZlsWindow> window_;
  fakehw::McuPersonality mcu_;
  CHF_Context chf_{};
  TimeoutTimer timer_{};
};

SAL_Context* SensorOf(CAL_Context*) { return g_camera != nullptr ? g_camera->ctx() : nullptr; }
DAL_Context* DeviceOf(CAL_Context*) {
  return g_camera != nullptr ? g_camera->cam().dal() : nullptr;
}

// The window of a camera holding a configuration page: the layout's CPU
// firmware.
ZlsWindow::Options PageWindow() {
  ZlsWindow::Options window = KitWindow();
  window.cpu_firmware_version = kLayout.cpu_firmware;
  return window;
}

// ---- exposure ----

// An exposure landing on exactly 16 lines (32 in CH12 mode, which halves
// them) is moved to 17.5 line periods of 10 us; other line counts stay.
TEST(Gsense6060Exposure, SixteenLinesAreRewrittenToSeventeenAndAHalfLinePeriods) {
  struct Case {
    const char* name;
    uint32_t readout, cmux;
    float exposure_us;
    U32s leader2;
  };
  const Case cases[] = {
      {"CH12 32 lines", 5, 2, 320.0f, {320, 175}},
      {"CH12 16 lines", 5, 2, 160.0f, {160}},
      {"merged 16 lines", 6, 3, 160.0f, {160, 175}},
      {"merged 17 lines", 6, 3, 170.0f, {170}},
      {"CMS 16 lines", 11, 4, 165.0f, {165, 175}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gsense6060Camera cam;
    cam.Ready();
    cam.SetMode(c.readout, c.cmux, 7, 8);
    ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), c.exposure_us), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.window().LeaderWritesTo(SAL_ZLS_LEADER_EXPOSURE_US), c.leader2);
    EXPECT_EQ(cam.def().ExposureTime.value, c.exposure_us);
  }
}

TEST(Gsense6060Exposure, GetterAnswersHalfALineMoreAndHalvesInCh12) {
  Gsense6060Camera cam;
  cam.Ready();
  cam.SetMode(6, 3, 7, 8);
  ASSERT_EQ(cam.slots().SetExposureTime(cam.ctx(), 200.0f), GC_ERR_SUCCESS);  // 20 lines
  float us = 0.0f;
  ASSERT_EQ(cam.slots().GetExposureTime(cam.ctx(), &us), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(us, 205.0f);
  cam.SetMode(5, 2, 8, 8);
  ASSERT_EQ(cam.slots().GetExposureTime(cam.ctx(), &us), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(us, 102.5f);
  float period = 0.0f;
  ASSERT_EQ(cam.slots().GetSensorLinePeriod(cam.ctx(), &period), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(period, 10.0f);
}

// ---- DP value ----

// A channel code set on one channel outside merged mode is copied to the
// other; on the readout-mode entry (proc 2) it is refused.
TEST(Gsense6060DPValue, ChannelCodeOutsideMergedSetsBothOrIsRefusedOffTheChannels) {
  Gsense6060Camera cam;
  cam.Ready();
  cam.SetMode(6, 4, 7, 7);  // CMS: outside merged mode
  cam.SelectDP(0, 3, 5);
  ASSERT_EQ(cam.slots().SetDPParamValue(cam.ctx(), 8.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Code(3), 8u);
  EXPECT_EQ(cam.Code(4), 8u);
  float value = 0.0f;
  ASSERT_EQ(cam.slots().GetDPParamValue(cam.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 8.0f);

  cam.SelectDP(0, 2, 4);
  EXPECT_EQ(cam.slots().SetDPParamValue(cam.ctx(), 8.0f), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SAL_ZLS_GetReadoutMode(cam.ctx()), 6u) << "the refused value is not stored";
}

TEST(Gsense6060DPValue, SelectorChecksFollowTheTree) {
  struct Case {
    uint32_t unit, proc, param;
    int32_t code;
  };
  const Case cases[] = {
      {0, 2, 4, GC_ERR_SUCCESS},           {0, 2, 0, GC_ERR_SUCCESS},
      {0, 3, 5, GC_ERR_SUCCESS},           {0, 2, 5, KVGC_ERR_PARAM_NOT_SETTABLE},
      {0, 3, 4, KVGC_ERR_PARAM_NOT_SETTABLE}, {1, 1, 1, GC_ERR_SUCCESS},
      {1, 1, 2, GC_ERR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unit << "/" << c.proc << "/" << c.param);
    Gsense6060Camera cam;
    cam.Ready();
    ASSERT_EQ(cam.slots().SetDPUnitSelector(cam.ctx(), c.unit), GC_ERR_SUCCESS);
    ASSERT_EQ(cam.slots().SetDPProcSelector(cam.ctx(), c.proc), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.slots().SetDPParamSelector(cam.ctx(), c.param), c.code);
  }
  Gsense6060Camera cam;
  cam.Ready();
  ASSERT_EQ(cam.slots().SetDPUnitSelector(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.slots().SetDPProcSelector(cam.ctx(), 1), KVGC_ERR_PARAM_NOT_SETTABLE);
}

// A value the rules refuse does not give up the binning first: nothing is
// reset or written.
TEST(Gsense6060DPValue, ARefusedValueLeavesTheBinning) {
  Gsense6060Camera cam;
  cam.Ready();
  cam.SetMode(6, 3, 7, 8);
  cam.def().BinningHorizontal.value = 2;
  cam.SelectDP(0, 2, 4);
  EXPECT_EQ(cam.slots().SetDPParamValue(cam.ctx(), 9.0f), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(cam.def().BinningHorizontal.value, 2u);
  EXPECT_TRUE(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_BINNING_H).empty());
  EXPECT_EQ(SAL_ZLS_GetReadoutMode(cam.ctx()), 6u);
}

// A channel pair the mode application refuses (8 and 7 in merged readout)
// is not kept: the entries and the value stay as they were and the stored
// mode still applies, rather than refusing every later mode change.
TEST(Gsense6060DPValue, AModeTheCameraDoesNotTakeIsNotKept) {
  Gsense6060Camera cam;
  cam.Ready();
  cam.SetMode(6, 3, 8, 8);
  cam.def().SensorBitDepth.value = 12;
  cam.SelectDP(0, 4, 5);
  cam.def().DPParamValue.value = 8.0f;
  EXPECT_EQ(cam.slots().SetDPParamValue(cam.ctx(), 7.0f), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(cam.Code(3), 8u);
  EXPECT_EQ(cam.Code(4), 8u);
  float value = 0.0f;
  ASSERT_EQ(cam.slots().GetDPParamValue(cam.ctx(), &value), GC_ERR_SUCCESS);
  EXPECT_EQ(value, 8.0f);
  EXPECT_EQ(cam.def().DPParamValue.value, 8.0f);
  EXPECT_EQ(SAL_GSENSE6060_ApplyMode(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ((U32s{cam.window().Leader(10), cam.window().Leader(9), cam.window().Leader(14)}),
            (U32s{0, 1, 0}));
}

// The mode application writes the mode words of the new mode to leaders
// 10, 9 and 14.
TEST(Gsense6060DPValue, CMuxChangeWritesTheModeWords) {
  struct Case {
    const char* name;
    uint32_t readout, code_a, code_b, depth, cmux;
    U32s words;  // leaders 10, 9, 14
  };
  const Case cases[] = {
      {"merged 7/8 mode 6", 6, 7, 8, 12, 3, {0, 1, 2}},
      {"merged 7/8 mode 11", 11, 7, 8, 12, 3, {0, 1, 3}},
      {"CMS depth 12 mode 6", 6, 8, 8, 12, 4, {1, 0, 0}},
      {"CMS depth 14 mode 11", 11, 8, 8, 14, 4, {1, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gsense6060Camera cam;
    cam.Ready();
    cam.SetMode(c.readout, 2, c.code_a, c.code_b);
    cam.def().SensorBitDepth.value = c.depth;
    cam.SelectDP(1, 1, 1);
    ASSERT_EQ(cam.slots().SetDPParamValue(cam.ctx(), static_cast<float>(c.cmux)), GC_ERR_SUCCESS);
    EXPECT_EQ((U32s{cam.window().Leader(10), cam.window().Leader(9), cam.window().Leader(14)}),
              c.words);
  }
}

// ---- gain ----

TEST(Gsense6060Gain, LowLowChannelsOutsideMergedAddTheOffset) {
  struct Case {
    const char* name;
    uint32_t readout, cmux, code_a, code_b;
    uint32_t hundredths;
  };
  const Case cases[] = {
      {"CMS 7/7", 6, 4, 7, 7, 3060},
      {"CMS 8/8", 6, 4, 8, 8, 2000},
      {"merged 7/7", 6, 3, 7, 7, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gsense6060Camera cam;
    cam.Ready();
    cam.SetMode(c.readout, c.cmux, c.code_a, c.code_b);
    ASSERT_EQ(cam.slots().SetGain(cam.ctx(), 20.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.window().LeaderWritesTo(SAL_ZLS_LEADER_GAIN), U32s{c.hundredths});
    float gain = 0.0f;
    ASSERT_EQ(cam.slots().GetGain(cam.ctx(), &gain), GC_ERR_SUCCESS);
    EXPECT_NEAR(gain, 20.0f, 1e-4);
  }
}

TEST(Gsense6060Gain, SelectorAboveOneIsRefused) {
  Gsense6060Camera cam;
  cam.Ready();
  EXPECT_EQ(cam.slots().SetGainSelector(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.slots().SetGainSelector(cam.ctx(), 2), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(cam.def().GainSelector.value, 1u);
}

// ---- low power and timing mode ----

TEST(Gsense6060LowPower, ModesWriteLeader25BetweenTwoLeaderMagicReads) {
  struct Case {
    uint32_t mode;
    int32_t code;
    U32s leader25;
    uint32_t magic_reads;
  };
  const Case cases[] = {
      {0, GC_ERR_SUCCESS, {1}, 2},
      {2, GC_ERR_SUCCESS, {0}, 2},
      {1, GC_ERR_INVALID_PARAMETER, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Gsense6060Camera cam;
    cam.Ready();
    cam.def().SensorLowPowerMode.value = 2;
    const uint32_t reads_before = cam.mcu().leader_reads();
    EXPECT_EQ(cam.slots().SetSensorLowPowerMode(cam.ctx(), c.mode), c.code);
    EXPECT_EQ(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_LOW_POWER), c.leader25);
    EXPECT_EQ(cam.mcu().leader_reads() - reads_before, c.magic_reads);
    EXPECT_EQ(cam.def().SensorLowPowerMode.value, c.code == GC_ERR_SUCCESS ? c.mode : 2u);
  }
}

TEST(Gsense6060TimingMode, RefusedDuringAcquisitionAndKept) {
  Gsense6060Camera cam;
  cam.Ready();
  cam.SetMode(6, 3, 7, 8);
  cam.ctx()->acquisition_running = 1;
  EXPECT_EQ(cam.slots().SetSensorTimingMode(cam.ctx(), 1), GC_ERR_ACCESS_DENIED);
  EXPECT_EQ(cam.def().SensorTimingMode.value, 0u);
  EXPECT_TRUE(cam.window().leader_writes().empty());
}

// ---- corrections ----

// With flags bit 24 the row correction is leader 15 and the column
// correction the inverted leader 16.
TEST(Gsense6060Corrections, ThroughLeadersFifteenAndSixteen) {
  Gsense6060Camera cam;
  cam.Ready();
  ASSERT_EQ(SAL_GSENSE6060_SetRowCorrection(cam.ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_GSENSE6060_SetColumnCorrection(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_ROW_CORRECTION), U32s{1});
  EXPECT_EQ(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_COLUMN_CORRECTION), U32s{0});
  EXPECT_EQ(cam.ctx()->row_correction_enabled, 1);
  EXPECT_EQ(cam.ctx()->column_correction_enabled, 1);

  // The getters read the camera, not the cache.
  cam.window().SetLeader(SAL_GSENSE6060_LEADER_ROW_CORRECTION, 0);
  cam.window().SetLeader(SAL_GSENSE6060_LEADER_COLUMN_CORRECTION, 1);
  uint32_t row = 9, column = 9;
  ASSERT_EQ(SAL_GSENSE6060_GetRowCorrection(cam.ctx(), &row), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_GSENSE6060_GetColumnCorrection(cam.ctx(), &column), GC_ERR_SUCCESS);
  EXPECT_EQ(row, 0u);
  EXPECT_EQ(column, 0u);
}

TEST(Gsense6060Corrections, DefectsAreNotSupportedAndReadOff) {
  Gsense6060Camera cam;
  cam.Ready();
  EXPECT_EQ(SAL_GSENSE6060_SetDefectsCorrection(cam.ctx(), 1), KVGC_ERR_NOT_SUPPORTED);
  uint32_t on = 9;
  EXPECT_EQ(SAL_GSENSE6060_GetDefectsCorrection(cam.ctx(), &on), GC_ERR_SUCCESS);
  EXPECT_EQ(on, 0u);
  cam.cam().dal()->handlers.GetReg = nullptr;
  EXPECT_EQ(SAL_GSENSE6060_GetDefectsCorrection(cam.ctx(), &on), GC_ERR_NOT_IMPLEMENTED);
}

// Without flags bit 24 the corrections are bits of "FFC_CTR" on the page in
// force: a setter changes its own bit only and leaves the leaders alone.
TEST(Gsense6060Corrections, ThroughTheConfigurationPageWithoutTheLeaderFlag) {
  struct Case {
    const char* name;
    bool row;
    uint32_t on;
    int32_t before, after;  // "FFC_CTR"
  };
  const Case cases[] = {
      {"row on", true, 1, 0x0104, 0x0304},
      {"row off", true, 0, 0x0305, 0x0105},
      {"column on", false, 1, 0x0304, 0x0305},
      {"column off", false, 0, 0x0305, 0x0304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gsense6060Camera cam(PageWindow());
    cam.Ready();
    cam.ctx()->fpga_features = SAL_GSENSE6060_FEATURE_FIXED_BLACK_LEVEL;
    cam.AttachPage({{"FFC_CTR", c.before}});
    cam.ctx()->row_correction_enabled = cam.ctx()->column_correction_enabled = c.on != 0 ? 0 : 1;
    const auto set = c.row ? SAL_GSENSE6060_SetRowCorrection : SAL_GSENSE6060_SetColumnCorrection;
    ASSERT_EQ(set(cam.ctx(), c.on), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.Field("FFC_CTR"), c.after);
    const uint8_t state =
        c.row ? cam.ctx()->row_correction_enabled : cam.ctx()->column_correction_enabled;
    EXPECT_EQ(state, c.on);
    uint32_t row = 7, column = 7;
    ASSERT_EQ(SAL_GSENSE6060_GetRowCorrection(cam.ctx(), &row), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_GSENSE6060_GetColumnCorrection(cam.ctx(), &column), GC_ERR_SUCCESS);
    EXPECT_EQ(row, (c.after & kRowBit) != 0 ? 1u : 0u);
    EXPECT_EQ(column, (c.after & kColumnBit) != 0 ? 1u : 0u);
    EXPECT_TRUE(cam.window().leader_writes().empty());
  }
}

// The getters answer the page the camera holds now, also after it changed
// behind the handlers' back.
TEST(Gsense6060Corrections, PageGettersFollowAnOutsideChange) {
  Gsense6060Camera cam(PageWindow());
  cam.Ready();
  cam.ctx()->fpga_features = 0;
  cam.AttachPage({{"FFC_CTR", static_cast<int32_t>(kRowBit | kColumnBit)}});
  const struct {
    uint32_t field;
    uint32_t row, column;
  } changes[] = {{kRowBit, 1, 0}, {kColumnBit | 0x0100, 0, 1}, {0x0100, 0, 0}};
  for (const auto& c : changes) {
    SCOPED_TRACE(c.field);
    ASSERT_TRUE(fakehw::ChangeConfigPageFromOutside(cam.mcu(), kLayout, "FFC_CTR",
                                                    static_cast<int32_t>(c.field)));
    uint32_t row = 7, column = 7;
    ASSERT_EQ(SAL_GSENSE6060_GetRowCorrection(cam.ctx(), &row), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_GSENSE6060_GetColumnCorrection(cam.ctx(), &column), GC_ERR_SUCCESS);
    EXPECT_EQ(row, c.row);
    EXPECT_EQ(column, c.column);
  }
}

// Without the leader flag and without a page to read the setter fails and
// keeps the state it had.
TEST(Gsense6060Corrections, PageSetterWithoutAPageFailsAndKeepsTheState) {
  Gsense6060Camera cam;
  cam.Ready();
  cam.ctx()->fpga_features = SAL_GSENSE6060_FEATURE_FIXED_BLACK_LEVEL;
  EXPECT_NE(SAL_GSENSE6060_SetRowCorrection(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_NE(SAL_GSENSE6060_SetColumnCorrection(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.ctx()->row_correction_enabled, 0);
  EXPECT_EQ(cam.ctx()->column_correction_enabled, 0);
  EXPECT_TRUE(cam.window().leader_writes().empty());
}

// ---- black level ----

// A column correction change puts the page's "FFC_OB" into the image
// header, shaped by the mode: a sixteenth in CH12 at 12 bits, doubled in
// CMS with readout mode 11, nothing in merged mode or with the correction
// off. Flags bit 16 keeps the page out of it (0).
TEST(Gsense6060BlackLevel, FromThePageShapedByTheModeUnlessFlag16) {
  constexpr int32_t kOffset = 320;
  constexpr uint32_t kUntouched = 999;
  struct Case {
    const char* name;
    bool fixed;  // flags bit 16
    uint32_t readout, cmux, depth, column_on;
    uint32_t header;
  };
  const Case cases[] = {
      {"CMS mode 6", false, 6, 4, 12, 1, 320},
      {"CMS mode 11", false, 11, 4, 12, 1, 640},
      {"CH12 depth 12", false, 5, 2, 12, 1, 20},
      {"CH12 depth 14", false, 5, 2, 14, 1, 320},
      {"merged", false, 6, 3, 12, 1, 0},
      {"correction off", false, 6, 4, 12, 0, 0},
      {"flag 16", true, 6, 4, 12, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gsense6060Camera cam(PageWindow());
    cam.Ready();
    cam.ctx()->fpga_features = SAL_GSENSE6060_FEATURE_LEADER_CORRECTIONS |
                               (c.fixed ? SAL_GSENSE6060_FEATURE_FIXED_BLACK_LEVEL : 0u);
    cam.AttachPage({{"FFC_OB", kOffset}});
    cam.SetMode(c.readout, c.cmux, 8, 8);
    cam.def().SensorBitDepth.value = c.depth;
    cam.def().HeaderBlackLevelOffset.value = kUntouched;
    ASSERT_EQ(SAL_GSENSE6060_SetColumnCorrection(cam.ctx(), c.column_on), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.def().HeaderBlackLevelOffset.value, c.header);
  }
}

// Flags bit 16 needs no page at all; without it the missing page is an
// error of the column setter.
TEST(Gsense6060BlackLevel, PageIsOnlyReadWithoutFlag16) {
  const struct {
    uint32_t features;
    bool ok;
  } cases[] = {{SAL_GSENSE6060_FEATURE_LEADER_CORRECTIONS | SAL_GSENSE6060_FEATURE_FIXED_BLACK_LEVEL,
                true},
               {SAL_GSENSE6060_FEATURE_LEADER_CORRECTIONS, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.features);
    Gsense6060Camera cam;
    cam.Ready();
    cam.ctx()->fpga_features = c.features;
    cam.SetMode(6, 4, 8, 8);
    EXPECT_EQ(SAL_GSENSE6060_SetColumnCorrection(cam.ctx(), 1) == GC_ERR_SUCCESS, c.ok);
    EXPECT_EQ(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_COLUMN_CORRECTION), U32s{0});
  }
}

// ---- device ID ----

// The camera's flash: a formatted flash file system holding the sensor
// information text as camera file 2006 (no file when text is null), opened
// again as the device open finds it.
void StoreSensorInfo(kvtest::FfsCamera& flash, const char* text) {
  flash.OpenFormatted();
  if (text != nullptr) {
    ASSERT_EQ(flash.Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
    ASSERT_EQ(flash.SelectAndWrite(SAL_GSENSE6060_SENSOR_INFO_FILE,
                                   std::vector<uint8_t>(text, text + std::strlen(text))),
              GC_ERR_SUCCESS);
  }
  ASSERT_EQ(flash.Open(), GC_ERR_SUCCESS);
}

// The ID is the text's first word, cut to the caller's length with its
// terminator inside it; nothing past the length is written. A camera
// without the file (or without a file system) answers -1008.
TEST(Gsense6060DeviceId, FirstWordOfTheSensorInfoFileWithinTheLength) {
  enum class Flash { kNone, kWithoutFile, kWithFile };
  struct Case {
    const char* name;
    Flash flash;
    const char* text;
    size_t length;
    int32_t code;
    const char* id;
  };
  const Case cases[] = {
      {"first word", Flash::kWithFile, "ABC 123", 16, GC_ERR_SUCCESS, "ABC"},
      {"cut to length 2", Flash::kWithFile, "ABC 123", 2, GC_ERR_SUCCESS, "A"},
      {"word and terminator fill it", Flash::kWithFile, "ABC 123", 4, GC_ERR_SUCCESS, "ABC"},
      {"no blank", Flash::kWithFile, "ZL6060-0042", 16, GC_ERR_SUCCESS, "ZL6060-0042"},
      {"no blank, cut", Flash::kWithFile, "ZL6060-0042", 5, GC_ERR_SUCCESS, "ZL60"},
      {"length 1", Flash::kWithFile, "ABC", 1, GC_ERR_SUCCESS, ""},
      {"missing file", Flash::kWithoutFile, nullptr, 16, GC_ERR_NO_DATA, nullptr},
      {"no file system", Flash::kNone, nullptr, 16, GC_ERR_NO_DATA, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gsense6060Camera cam;
    kvtest::FfsCamera flash;
    if (c.flash != Flash::kNone) {
      StoreSensorInfo(flash, c.text);
      cam.ctx()->FAL_context = &flash.universal;
    }
    std::string text(32, '#');
    EXPECT_EQ(cam.slots().GetDeviceID(cam.ctx(), text.data(), c.length), c.code);
    if (c.id != nullptr) {
      EXPECT_STREQ(text.c_str(), c.id);
    }
    EXPECT_EQ(text.substr(c.length), std::string(32 - c.length, '#'));
    cam.ctx()->FAL_context = nullptr;
  }
}

TEST(Gsense6060DeviceId, NullTextOrZeroLengthIsRefused) {
  Gsense6060Camera cam;
  kvtest::FfsCamera flash;
  StoreSensorInfo(flash, "ABC 123");
  cam.ctx()->FAL_context = &flash.universal;
  char text[8] = {};
  EXPECT_EQ(cam.slots().GetDeviceID(cam.ctx(), nullptr, sizeof(text)), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(cam.slots().GetDeviceID(cam.ctx(), text, 0), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(cam.slots().GetDeviceID(nullptr, text, sizeof(text)), GC_ERR_INVALID_PARAMETER);
  cam.ctx()->FAL_context = nullptr;
}

// The sensor information file's size from a damaged partition table.
TEST(Gsense6060DeviceId, AFileSizeFromADamagedTableIsRefused) {
  sal_shared_test::ExpectDamagedFileSizeRefused(
      "sensor info", SAL_GSENSE6060_SENSOR_INFO_FILE,
      [](FAL_Context* fal, char* text, size_t length) {
        Gsense6060Camera cam;
        cam.ctx()->FAL_context = fal;
        const int32_t r = cam.slots().GetDeviceID(cam.ctx(), text, length);
        cam.ctx()->FAL_context = nullptr;
        return r;
      });
}

// ---- Initialize ----

// The camera CPU's flags count unless they are 0 or the leader magic; the
// FPGA's feature word is ORed in either way.
TEST(Gsense6060Initialize, FeatureFlagsFromCommandThreeAndFpgaRegister80) {
  struct Case {
    const char* name;
    uint32_t command3;
    uint32_t fpga80;
    uint32_t features;
  };
  const Case cases[] = {
      {"flags", kInitFlags, 0, kInitFlags},
      {"zero", 0, 0, 0},
      {"magic", fakehw::kZlsLeaderMagicWord, 0, 0},
      {"lower half ignored", kInitFlags | 0x1234u, 0, kInitFlags},
      {"fpga ored", kInitFlags, fakehw::kZlsFlagNoDecimation, kInitFlags | (1u << 19)},
      {"fpga with magic", fakehw::kZlsLeaderMagicWord, 0x5u, 0x5u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZlsWindow::Options window = KitWindow();
    window.feature_flags = c.command3;
    window.fpga_features = c.fpga80;
    Gsense6060Camera cam(window);
    const int32_t r = cam.slots().Initialize(cam.ctx());
    EXPECT_EQ(cam.ctx()->fpga_features, c.features);
    const bool by_leaders = (c.features & kLeaderFlags) == kLeaderFlags;
    EXPECT_EQ(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_CORRECTIONS_BY_LEADER),
              by_leaders ? U32s{1} : U32s{});
    // Without flags 16, 24 and 27 the test camera has no configuration page
    // nor image placement to offer: Initialize stops after the flags.
    if ((c.features & kInitFlags) == kInitFlags) {
      EXPECT_EQ(r, GC_ERR_SUCCESS);
      EXPECT_EQ(cam.def().DecimationVertical.max, (c.features & (1u << 19)) != 0 ? 1u : 4u);
    } else {
      EXPECT_NE(r, GC_ERR_SUCCESS);
    }
  }
}

ZlsWindow::Options InitWindow() {
  ZlsWindow::Options window = KitWindow();
  window.feature_flags = kInitFlags;
  return window;
}

TEST(Gsense6060Initialize, LeavesMergedReadoutWithTheDefaultSelectors) {
  Gsense6060Camera cam(InitWindow());
  ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.ctx()->spec_contexts.spec_context2.size, SAL_GSENSE6060_SPEC_CONTEXT_SIZE);
  EXPECT_EQ(SAL_ZLS_GetReadoutMode(cam.ctx()), 6u);
  EXPECT_EQ(SAL_ZLS_GetCMuxVariant(cam.ctx()), 3u);
  EXPECT_EQ(cam.Code(3), 7u);
  EXPECT_EQ(cam.Code(4), 8u);
  uint32_t unit = 9, proc = 9, param = 9;
  ASSERT_EQ(cam.slots().GetDPUnitSelector(cam.ctx(), &unit), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.slots().GetDPProcSelector(cam.ctx(), &proc), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.slots().GetDPParamSelector(cam.ctx(), &param), GC_ERR_SUCCESS);
  EXPECT_EQ((U32s{unit, proc, param}), (U32s{0, 2, 4}));
  EXPECT_EQ(cam.def().DPParamValue.max, 11.0f);
  // Merged readout 7/8 in mode 6, corrections off, low power off, the
  // sensor enabled.
  EXPECT_EQ((U32s{cam.window().Leader(10), cam.window().Leader(9), cam.window().Leader(14)}),
            (U32s{0, 1, 2}));
  EXPECT_EQ(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_ROW_CORRECTION), U32s{0});
  EXPECT_EQ(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_COLUMN_CORRECTION), U32s{1});
  EXPECT_EQ(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_LOW_POWER), U32s{0});
  EXPECT_EQ(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_SENSOR_ENABLE), U32s{1});
  EXPECT_EQ(cam.def().Gain.max, 0.0f);
}

// A leader commit that fails ends Initialize with its code: nothing after it
// is written.
TEST(Gsense6060Initialize, InjectedLeaderFailureEndsItWithItsCode) {
  Gsense6060Camera reference;
  const int32_t plain = SAL_ZLS_SetLeaderRegister(reference.ctx(), 27, 1);
  ASSERT_EQ(plain, GC_ERR_SUCCESS);
  reference.window().FailLeaderCommit(0, 27);
  const int32_t failed = SAL_ZLS_SetLeaderRegister(reference.ctx(), 27, 1);
  ASSERT_NE(failed, GC_ERR_SUCCESS);

  Gsense6060Camera cam(InitWindow());
  cam.window().FailLeaderCommit(0, SAL_GSENSE6060_LEADER_CORRECTIONS_BY_LEADER);
  EXPECT_EQ(cam.slots().Initialize(cam.ctx()), failed);
  EXPECT_TRUE(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_SENSOR_ENABLE).empty());
  EXPECT_TRUE(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_LOW_POWER).empty());
}

}  // namespace
}  // namespace test_gsense6060_modes_test
