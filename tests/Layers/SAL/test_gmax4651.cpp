// The GMAX4651 handlers on a kit board with the ZLS camera CPU's window and
// the camera's microcontroller holding a configuration page of the layout
// with "IMG_CTRL", "High/Low", "MAX_GAIN" and "P_OFFS": the context is a
// GMAX4651 model's definition with the GSENSE6060 fill and the GMAX4651
// overrides, its feature layer reaching the page through the calibration
// data unit. Leader writes are read back from the window's log, fields from
// the page in force.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/CHF/CHF_CalibDataStructure.h"
#include "Layers/CHF/CHF_Context.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_GMAX4651_Handlers.h"
#include "Layers/SAL/B/SAL_GSENSE6060_Handlers.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "Layers/SAL/B/SAL_ZLS_Handlers.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "camera_models/SAL_ModelDefinitions.h"
#include "platform/os_layer.h"
#include "platform/timeout_timer.h"
#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/Layers/SAL/zls_test_support.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_zls_camera.h"
#include "tests/support/fake_hw/mcu_personality.h"
#include "tests/support/fake_hw/stream_status.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/fake_hw/zls_window.h"
#include "tests/support/log_capture.h"

namespace test_gmax4651_test {
namespace {

using fakehw::ZlsWindow;
using U32s = std::vector<uint32_t>;

constexpr uint32_t kModel = 1050;
constexpr SAL_FillFn kDefinitionFill = SAL_DefinitionFillForModel(kModel);
const fakehw::ConfigPageLayout& kLayout = fakehw::kZetaPageLayout;
// The page's gain offset and ceiling (hundredths) and black level.
constexpr int32_t kHighLow = 1060;
constexpr int32_t kMaxGain = 2400;
constexpr int32_t kBlackLevel = 320;
// The microcontroller request that writes a configuration page.
constexpr uint8_t kPageWrite = 0xEC;

using zls_test::AcceptHeaderSize;
using zls_test::AcceptImageSize;
using zls_test::AttributesOf;
using zls_test::TransportIdle;

class Gmax4651Camera;
Gmax4651Camera* g_camera = nullptr;
SAL_Context* SensorOf(CAL_Context*);
DAL_Context* DeviceOf(CAL_Context*);
GC_ERROR NoBridge(CAL_Context*, uint32_t, void*, size_t*) { return GC_ERR_NOT_IMPLEMENTED; }
constexpr CHF_CalAccess kAccess = {SensorOf, DeviceOf, NoBridge, NoBridge};

// A GMAX4651 camera: the select's fills and overrides, the camera CPU's
// window (10 us lines, the layout's CPU firmware) and the microcontroller
// with page 0 of the layout in force, the feature layer's calibration data
// unit on it, the operation timer armed on the virtual clock. Ready() puts
// it where Initialize leaves it without touching the camera: the family
// record allocated.
class Gmax4651Camera {
 public:
  Gmax4651Camera() : row_(FindCameraDeviceDefinition(kModel)), cam_(AttributesOf(row_)) {
    EXPECT_NE(row_, nullptr);
    cam_.dal()->attributes.model_id = kModel;
    cam_.board().AttachClock(&clock_);
    ZlsWindow::Options window;
    window.sensor_clock_khz = fakehw::kZlsSensorClockKhz;
    window.line_clocks = fakehw::kZlsLineClocks;
    window.cpu_firmware_version = kLayout.cpu_firmware;
    // Flags the GMAX4651 Initialize must not take.
    window.feature_flags = fakehw::kZlsFlagLeaderCorrections;
    window_ = fakehw::InstallZlsWindow(cam_.board(), sal_common_test::kUnit, window);
    fakehw::McuPersonality::BoardOptions mcu_options;
    mcu_options.unit = sal_common_test::kUnit;
    mcu_.Install(&cam_.board(), mcu_options);
    mcu_.PutConfigPage(fakehw::MakeConfigPage(
        kLayout, 0,
        {{"High/Low", kHighLow}, {"MAX_GAIN", kMaxGain}, {"P_OFFS", kBlackLevel}}));
    cam_.dal()->resource_lock = CreateMutex(nullptr, 0, nullptr);
    fakehw::InstallStreamStatus(cam_.board(), sal_common_test::kUnit);
    cam_.dal()->handlers.SetActualImageSize = &AcceptImageSize;
    cam_.dal()->handlers.SetActualHeaderSize = &AcceptHeaderSize;
    cam_.dal()->handlers.DataStreamGetInfo = &TransportIdle;
    kDefinitionFill(ctx());
    SAL_Common_Fill_Handlers(ctx());
    SAL_PCIe_Common_Fill_Handlers(ctx());
    SAL_GSENSE6060_Fill_Handlers(ctx());
    SAL_GMAX4651_Fill_Overrides(ctx());
    // The camera names the layout's model.
    std::strncpy(def().DeviceModelName.text, kLayout.model_name,
                 sizeof(def().DeviceModelName.text) - 1);
    g_camera = this;
    chf_.cal_ctx = reinterpret_cast<CAL_Context*>(this);
    CHF_SetCalAccess(&kAccess);
    ctx()->CHF_context = &chf_;
    TimeoutTimer_Start(&timer_, 5000);
    ctx()->op_timer = &timer_;
  }
  ~Gmax4651Camera() {
    CHF_ReleaseContext(&chf_);
    CHF_SetCalAccess(nullptr);
    g_camera = nullptr;
    zls_test::FreeWhatTheCloseFrees(ctx());
    CloseHandle(cam_.dal()->resource_lock);
    cam_.dal()->resource_lock = nullptr;
    cam_.board().DetachClock();
  }
  Gmax4651Camera(const Gmax4651Camera&) = delete;
  Gmax4651Camera& operator=(const Gmax4651Camera&) = delete;

  void Ready() { zls_test::ReadyFamily(ctx()); }
  void SetMode(uint32_t readout, uint32_t cmux, uint32_t code_a, uint32_t code_b) {
    zls_test::SetMode(ctx(), readout, cmux, code_a, code_b);
  }
  void SelectDP(uint32_t unit, uint32_t proc, uint32_t param) {
    zls_test::SelectDP(ctx(), unit, proc, param);
  }
  uint32_t Code(uint32_t proc) { return SAL_ZLS_GetChannelCode(ctx(), proc); }
  // The page loaded by the calibration data unit, as Initialize does.
  void LoadPage() { ASSERT_EQ(CDS_InitUnitAccess(&chf_), GC_ERR_SUCCESS); }
  int32_t Field(const char* name) {
    return fakehw::ConfigPageField(kLayout, mcu_.ConfigPageInForce(), name);
  }

  SAL_Context* ctx() { return cam_.ctx(); }
  SAL_Handlers& slots() { return cam_.slots(); }
  SAL_CameraDefinition& def() { return cam_.def(); }
  DAL_Context* dal() { return cam_.dal(); }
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
DAL_Context* DeviceOf(CAL_Context*) { return g_camera != nullptr ? g_camera->dal() : nullptr; }

// ---- binning ----

// Binning is symmetric and only in the two-channel 12-bit readout: both
// slots write leaders 8 and 6 and set both values; elsewhere only 1 is
// accepted, without a camera access.
TEST(Gmax4651Binning, SymmetricAndOnlyInCh12) {
  struct Case {
    const char* name;
    bool ch12;
    bool vertical;
    uint32_t factor;
    int32_t code;
    U32s leader8, leader6;
    uint32_t binning;  // both values afterwards
  };
  const Case cases[] = {
      {"merged 2", false, false, 2, GC_ERR_INVALID_PARAMETER, {}, {}, 1},
      {"merged 1", false, true, 1, GC_ERR_SUCCESS, {}, {}, 1},
      {"CH12 vertical 2", true, true, 2, GC_ERR_SUCCESS, {2}, {2}, 2},
      {"CH12 horizontal 4", true, false, 4, GC_ERR_SUCCESS, {4}, {4}, 4},
      {"CH12 3", true, false, 3, GC_ERR_INVALID_PARAMETER, {}, {}, 1},
      {"CH12 16", true, true, 16, GC_ERR_INVALID_PARAMETER, {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gmax4651Camera cam;
    cam.Ready();
    if (c.ch12) {
      cam.SetMode(5, 2, 8, 8);
    } else {
      cam.SetMode(6, 3, 8, 8);
    }
    cam.def().SensorBitDepth.value = 12;
    cam.def().BinningHorizontal.value = cam.def().BinningVertical.value = 1;
    cam.def().BinningVertical.max = cam.def().BinningHorizontal.max = 8;
    cam.window().ClearLeaderLog();
    auto slot = c.vertical ? cam.slots().SetBinningVertical : cam.slots().SetBinningHorizontal;
    EXPECT_EQ(slot(cam.ctx(), c.factor), c.code);
    EXPECT_EQ(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_VERTICAL_FACTOR), c.leader8);
    EXPECT_EQ(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_BINNING_H), c.leader6);
    if (!c.ch12 || c.code != GC_ERR_SUCCESS) {
      EXPECT_TRUE(cam.window().leader_writes().empty());
    }
    EXPECT_EQ(cam.def().BinningHorizontal.value, c.binning);
    EXPECT_EQ(cam.def().BinningVertical.value, c.binning);
  }
}

// ---- readout modes ----

TEST(Gmax4651Modes, MergedReadoutRefusesOtherSettingsAndWritesItsWords) {
  struct Case {
    const char* name;
    uint32_t readout, code_a, code_b, depth;
    int32_t code;
    U32s words;  // leaders 10, 9, 14
  };
  const Case cases[] = {
      {"8/8", 6, 8, 8, 12, GC_ERR_SUCCESS, {0, 1, 0}},
      {"7/7", 6, 7, 7, 12, GC_ERR_SUCCESS, {0, 1, 1}},
      {"7/8", 6, 7, 8, 12, GC_ERR_INVALID_PARAMETER, {}},
      {"depth 14", 6, 8, 8, 14, GC_ERR_INVALID_PARAMETER, {}},
      {"readout 5", 5, 8, 8, 12, GC_ERR_INVALID_PARAMETER, {}},
      {"four channels", 11, 8, 8, 12, GC_ERR_INVALID_PARAMETER, {}},
      {"8/7", 6, 8, 7, 12, GC_ERR_INVALID_PARAMETER, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gmax4651Camera cam;
    cam.Ready();
    cam.SetMode(c.readout, 3, c.code_a, c.code_b);
    cam.def().SensorBitDepth.value = c.depth;
    cam.def().Gain.value = 5.0f;
    EXPECT_EQ(SAL_GMAX4651_SetCMuxMerged(cam.ctx()), c.code);
    U32s words;
    for (uint32_t leader : {SAL_ZLS_LEADER_MODE_A, SAL_ZLS_LEADER_MODE_B, SAL_ZLS_LEADER_MODE_C}) {
      for (uint32_t v : cam.window().LeaderWritesTo(leader)) words.push_back(v);
    }
    EXPECT_EQ(words, c.words);
    if (c.code == GC_ERR_SUCCESS) {
      EXPECT_EQ(cam.def().Gain.max, 0.0f);
      EXPECT_EQ(cam.def().PixelFormat.value, SAL_GSENSE6060_FORMAT_MONO16);
      EXPECT_EQ(cam.def().BinningHorizontalFloat.max, SAL_GMAX4651_FLOAT_BINNING_MAX);
    } else {
      EXPECT_EQ(cam.def().Gain.value, 5.0f);
    }
  }
}

// The gain ceiling of CH12 comes from the page: "High/Low" - 0.1 for the
// high codes, "MAX_GAIN" - "High/Low" for the low ones.
TEST(Gmax4651Modes, Ch12GainCeilingComesFromThePage) {
  const struct {
    uint32_t code;
    float max;
  } cases[] = {{8, kHighLow / 100.0f - 0.1f}, {7, (kMaxGain - kHighLow) / 100.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Gmax4651Camera cam;
    cam.Ready();
    cam.SetMode(5, 2, c.code, c.code);
    cam.def().SensorBitDepth.value = 12;
    ASSERT_EQ(SAL_GMAX4651_SetCMuxCH12(cam.ctx()), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(cam.def().Gain.max, c.max);
    EXPECT_EQ(cam.def().Gain.min, 0.0f);
    EXPECT_EQ(cam.def().PixelFormat.value, SAL_GSENSE6060_FORMAT_12_PACKED);
    EXPECT_EQ(cam.def().BinningHorizontalFloat.max, 1.0f);
  }
}

// Value 11 on the readout mode entry in merged mode turns the camera to the
// CMS variant with both channels on the high code.
TEST(Gmax4651DPValue, FourChannelsInMergedModeSwitchToCmsWithHighCodes) {
  Gmax4651Camera cam;
  cam.Ready();
  cam.SetMode(6, 3, 7, 7);
  cam.def().SensorBitDepth.value = 12;
  cam.SelectDP(0, 2, 4);
  ASSERT_EQ(cam.slots().SetDPParamValue(cam.ctx(), 11.0f), GC_ERR_SUCCESS);
  EXPECT_EQ(SAL_ZLS_GetCMuxVariant(cam.ctx()), SAL_GSENSE6060_CMUX_CMS);
  EXPECT_EQ(SAL_ZLS_GetReadoutMode(cam.ctx()), 11u);
  EXPECT_EQ(cam.Code(3), 8u);
  EXPECT_EQ(cam.Code(4), 8u);
  // The CMS words of readout mode 11 at depth 12.
  EXPECT_EQ(cam.window().LeaderWritesTo(SAL_ZLS_LEADER_MODE_A), U32s{1});
  EXPECT_EQ(cam.window().LeaderWritesTo(SAL_ZLS_LEADER_MODE_C), U32s{1});
  EXPECT_EQ(cam.def().ImageOversampling.value, 1u);
}

TEST(Gmax4651DPValue, ChannelCodesNeedAChannelProcOutsideMergedMode) {
  struct Case {
    const char* name;
    uint32_t readout, cmux, proc;
    int32_t code;
    uint32_t code3, code4;
  };
  const Case cases[] = {
      {"CMS proc 3", 6, 4, 3, GC_ERR_SUCCESS, 8, 8},
      {"CMS proc 4", 6, 4, 4, GC_ERR_SUCCESS, 8, 8},
      {"merged proc 3", 6, 3, 3, GC_ERR_SUCCESS, 8, 8},
      {"CMS proc 2", 6, 4, 2, GC_ERR_INVALID_PARAMETER, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gmax4651Camera cam;
    cam.Ready();
    cam.SetMode(c.readout, c.cmux, 7, 7);
    cam.def().SensorBitDepth.value = 12;
    cam.SelectDP(0, c.proc, c.proc == 2 ? 4 : 5);
    EXPECT_EQ(cam.slots().SetDPParamValue(cam.ctx(), 8.0f), c.code);
    EXPECT_EQ(cam.Code(3), c.code3);
    EXPECT_EQ(cam.Code(4), c.code4);
  }
}

// ---- corrections ----

TEST(Gmax4651Corrections, SettersWriteTheInverseIntoImageControl) {
  Gmax4651Camera cam;
  cam.Ready();
  ASSERT_EQ(SAL_GMAX4651_SetRowCorrection(cam.ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_GMAX4651_SetColumnCorrection(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Field(SAL_GMAX4651_FIELD_ROW_OFF), 0);
  EXPECT_EQ(cam.Field(SAL_GMAX4651_FIELD_COLUMN_OFF), 1);
  EXPECT_EQ(cam.ctx()->row_correction_enabled, 1);
  EXPECT_EQ(cam.ctx()->column_correction_enabled, 0);
  // Row on: the header carries the page's black level (merged: unchanged).
  EXPECT_EQ(cam.def().HeaderBlackLevelOffset.value, static_cast<uint32_t>(kBlackLevel));
  ASSERT_EQ(SAL_GMAX4651_SetRowCorrection(cam.ctx(), 0), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().HeaderBlackLevelOffset.value, 0u);
}

// A page changed behind the handlers' back gets the cached state written
// again, and the getter reports that state.
TEST(Gmax4651Corrections, GetterRestoresTheCachedStateAfterAnOutsideChange) {
  const struct {
    const char* field;
    int32_t (*set)(SAL_Context*, uint32_t);
    int32_t (*get)(SAL_Context*, uint32_t*);
  } cases[] = {
      {SAL_GMAX4651_FIELD_ROW_OFF, SAL_GMAX4651_SetRowCorrection, SAL_GMAX4651_GetRowCorrection},
      {SAL_GMAX4651_FIELD_COLUMN_OFF, SAL_GMAX4651_SetColumnCorrection,
       SAL_GMAX4651_GetColumnCorrection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Gmax4651Camera cam;
    cam.Ready();
    ASSERT_EQ(c.set(cam.ctx(), 1), GC_ERR_SUCCESS);
    ASSERT_TRUE(fakehw::ChangeConfigPageFromOutside(cam.mcu(), kLayout, c.field, 1));
    uint32_t on = 7;
    ASSERT_EQ(c.get(cam.ctx(), &on), GC_ERR_SUCCESS);
    EXPECT_EQ(on, 1u);
    EXPECT_EQ(cam.Field(c.field), 0);
  }
}

TEST(Gmax4651Corrections, NoCameraAccessWhileSensorInitIsDisabled) {
  Gmax4651Camera cam;
  cam.Ready();
  cam.ctx()->sensor_init_disabled = 1;
  const size_t requests = cam.mcu().requests().size();
  EXPECT_EQ(SAL_GMAX4651_SetRowCorrection(cam.ctx(), 1), GC_ERR_SUCCESS);
  uint32_t on = 5;
  EXPECT_EQ(SAL_GMAX4651_GetColumnCorrection(cam.ctx(), &on), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.mcu().requests().size(), requests);
  EXPECT_EQ(SAL_GMAX4651_SetRowCorrection(nullptr, 1), GC_ERR_INVALID_PARAMETER);
  cam.dal()->handlers.GetReg = nullptr;
  EXPECT_EQ(SAL_GMAX4651_SetRowCorrection(cam.ctx(), 1), GC_ERR_NOT_IMPLEMENTED);
}

// Corrections that take longer than 1000 ms make the triggering handler
// answer 107; the exposure and gain are then not cached.
TEST(Gmax4651Corrections, SlowReapplicationFailsTheSetterWith107) {
  struct Case {
    const char* name;
    uint32_t page_write_ms;
    int32_t code;
  };
  const Case cases[] = {
      {"fast", 0, GC_ERR_SUCCESS},
      {"two writes of 400 ms", 400, GC_ERR_SUCCESS},
      {"two writes of 600 ms", 600, SAL_GMAX4651_ERR_UPDATE_OVERRUN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gmax4651Camera cam;
    cam.Ready();
    cam.SetMode(6, 4, 8, 8);
    cam.def().ExposureTime.value = 100.0f;
    cam.def().Gain.value = 1.0f;
    cam.mcu().SetRequestLatency(kPageWrite, c.page_write_ms);
    EXPECT_EQ(cam.slots().SetExposureTime(cam.ctx(), 500.0f), c.code);
    EXPECT_EQ(cam.window().LeaderWritesTo(SAL_ZLS_LEADER_EXPOSURE_US), U32s{500});
    EXPECT_EQ(cam.def().ExposureTime.value, c.code == GC_ERR_SUCCESS ? 500.0f : 100.0f);
    EXPECT_EQ(cam.slots().SetGain(cam.ctx(), 3.0f), c.code);
    EXPECT_EQ(cam.def().Gain.value, c.code == GC_ERR_SUCCESS ? 3.0f : 1.0f);
  }
}

// A change that fails while acquisition runs still starts the acquisition
// it stopped; the change's code is the answer.
std::vector<std::string> g_acquisition_calls;
int32_t RecordStop(SAL_Context* c) {
  g_acquisition_calls.push_back("stop");
  c->acquisition_running = 0;
  return GC_ERR_SUCCESS;
}
int32_t RecordStart(SAL_Context* c) {
  g_acquisition_calls.push_back("start");
  c->acquisition_running = 1;
  return GC_ERR_SUCCESS;
}

TEST(Gmax4651Corrections, AFailedChangeWhileAcquiringStartsTheAcquisitionAgain) {
  Gmax4651Camera cam;
  cam.Ready();
  cam.SetMode(6, 4, 8, 8);
  cam.def().ExposureTime.value = 100.0f;
  cam.def().Gain.value = 1.0f;
  cam.slots().AcquisitionStop = RecordStop;
  cam.slots().AcquisitionStart = RecordStart;
  cam.mcu().SetRequestLatency(kPageWrite, 600);
  for (const bool gain : {false, true}) {
    SCOPED_TRACE(gain ? "gain" : "exposure");
    g_acquisition_calls.clear();
    cam.ctx()->acquisition_running = 1;
    EXPECT_EQ(gain ? cam.slots().SetGain(cam.ctx(), 3.0f)
                   : cam.slots().SetExposureTime(cam.ctx(), 500.0f),
              SAL_GMAX4651_ERR_UPDATE_OVERRUN);
    EXPECT_EQ(g_acquisition_calls, (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(cam.ctx()->acquisition_running, 1);
  }
  EXPECT_EQ(cam.def().ExposureTime.value, 100.0f);
  EXPECT_EQ(cam.def().Gain.value, 1.0f);
}

// A stop that fails other than by timing out, or an abort after a timed-out
// stop that fails, leaves an acquisition that may still run: the change is
// not made, nothing is started, and the failure is the answer.
int32_t g_stop_code = GC_ERR_SUCCESS;
int32_t g_abort_code = GC_ERR_SUCCESS;
int32_t FailingStop(SAL_Context* c) {
  g_acquisition_calls.push_back("stop");
  if (g_stop_code == GC_ERR_SUCCESS) c->acquisition_running = 0;
  return g_stop_code;
}
int32_t FailingAbort(SAL_Context* c) {
  g_acquisition_calls.push_back("abort");
  if (g_abort_code == GC_ERR_SUCCESS) c->acquisition_running = 0;
  return g_abort_code;
}

TEST(Gmax4651Corrections, AStopThatFailsKeepsTheChangeOutOfARunningAcquisition) {
  struct Case {
    const char* name;
    int32_t stop;
    int32_t abort;
    int32_t code;
    std::vector<std::string> calls;
    bool changed;
  };
  const std::vector<std::string> stop_abort = {"stop", "abort"};
  const Case cases[] = {
      {"stop fails", GC_ERR_IO, GC_ERR_SUCCESS, GC_ERR_IO, {"stop"}, false},
      {"stop busy", GC_ERR_BUSY, GC_ERR_SUCCESS, GC_ERR_BUSY, {"stop"}, false},
      {"stop times out, abort fails", GC_ERR_TIMEOUT, GC_ERR_IO, GC_ERR_IO, stop_abort, false},
      {"stop times out, abort ends it", GC_ERR_TIMEOUT, GC_ERR_SUCCESS, GC_ERR_SUCCESS,
       {"stop", "abort", "start"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gmax4651Camera cam;
    cam.Ready();
    cam.SetMode(6, 4, 8, 8);
    cam.def().ExposureTime.value = 100.0f;
    cam.slots().AcquisitionStop = FailingStop;
    cam.slots().AcquisitionAbort = FailingAbort;
    cam.slots().AcquisitionStart = RecordStart;
    g_stop_code = c.stop;
    g_abort_code = c.abort;
    g_acquisition_calls.clear();
    cam.ctx()->acquisition_running = 1;
    int32_t r = GC_ERR_SUCCESS;
    (void)kvtest::LoggedAt(4, [&] { r = cam.slots().SetExposureTime(cam.ctx(), 500.0f); });
    EXPECT_EQ(r, c.code);
    EXPECT_EQ(g_acquisition_calls, c.calls);
    EXPECT_EQ(cam.ctx()->acquisition_running, 1);
    EXPECT_EQ(cam.window().LeaderWritesTo(SAL_ZLS_LEADER_EXPOSURE_US),
              c.changed ? U32s{500} : U32s{});
    EXPECT_EQ(cam.def().ExposureTime.value, c.changed ? 500.0f : 100.0f);
  }
  g_stop_code = GC_ERR_SUCCESS;
  g_abort_code = GC_ERR_SUCCESS;
}

// ---- gain and exposure ----

// With both channels on the low code outside the merged readout the camera
// gain carries the page's "High/Low" offset; the getter takes it off.
TEST(Gmax4651Gain, LowCodesOutsideMergedCarryTheHighLowOffset) {
  struct Case {
    const char* name;
    uint32_t readout, cmux, code;
    U32s leader3;
  };
  const Case cases[] = {
      {"CMS 7/7", 6, 4, 7, {200 + kHighLow}},
      {"CMS 8/8", 6, 4, 8, {200}},
      {"merged 7/7", 6, 3, 7, {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gmax4651Camera cam;
    cam.Ready();
    cam.SetMode(c.readout, c.cmux, c.code, c.code);
    cam.LoadPage();
    ASSERT_EQ(cam.slots().SetGain(cam.ctx(), 2.0f), GC_ERR_SUCCESS);
    EXPECT_EQ(cam.window().LeaderWritesTo(SAL_ZLS_LEADER_GAIN), c.leader3);
    float gain = 0.0f;
    ASSERT_EQ(cam.slots().GetGain(cam.ctx(), &gain), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(gain, 2.0f);
  }
}

TEST(Gmax4651Exposure, GetterAnswersTheCommittedMicroseconds) {
  Gmax4651Camera cam;
  cam.Ready();
  cam.window().SetLeader(SAL_ZLS_LEADER_EXPOSURE_US, 1234);
  float us = 0.0f;
  ASSERT_EQ(cam.slots().GetExposureTime(cam.ctx(), &us), GC_ERR_SUCCESS);
  EXPECT_EQ(us, 1234.0f);
  EXPECT_EQ(cam.slots().GetExposureTime(cam.ctx(), nullptr), GC_ERR_INVALID_PARAMETER);
}

// ---- full size ----

TEST(Gmax4651Geometry, FullSizeAnswerStandsForTheWholeSensorWhileInitIsDisabled) {
  const struct {
    uint8_t disabled;
    uint32_t width, height;
  } cases[] = {{1, SAL_GMAX4651_FULL_WIDTH_OFFLINE, SAL_GMAX4651_FULL_HEIGHT_OFFLINE},
               {0, 9999, 9999}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.disabled));
    Gmax4651Camera cam;
    cam.ctx()->sensor_init_disabled = c.disabled;
    cam.window().SetLeader(SAL_GSENSE6060_LEADER_WIDTH, 9999);
    cam.window().SetLeader(SAL_GSENSE6060_LEADER_HEIGHT, 9999);
    uint32_t width = 0, height = 0;
    ASSERT_EQ(SAL_GMAX4651_GetWidth(cam.ctx(), &width), GC_ERR_SUCCESS);
    ASSERT_EQ(SAL_GMAX4651_GetHeight(cam.ctx(), &height), GC_ERR_SUCCESS);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
  }
}

// ---- Initialize ----

TEST(Gmax4651Initialize, LeavesMergedHighCodesWithAZeroGainRange) {
  Gmax4651Camera cam;
  cam.Ready();
  cam.def().ExposureTime.value = 2000.0f;
  ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.Code(3), 8u);
  EXPECT_EQ(cam.Code(4), 8u);
  EXPECT_TRUE(SAL_ZLS_IsCMuxMerged(cam.ctx()));
  EXPECT_EQ(cam.def().Gain.min, 0.0f);
  EXPECT_EQ(cam.def().Gain.max, 0.0f);
  EXPECT_EQ(cam.ctx()->spec_contexts.spec_context2.size, SAL_GSENSE6060_SPEC_CONTEXT_SIZE);
  // No feature flags taken, no low-power write; both corrections off.
  EXPECT_EQ(cam.ctx()->fpga_features, 0u);
  EXPECT_TRUE(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_LOW_POWER).empty());
  EXPECT_EQ(cam.window().LeaderWritesTo(SAL_GSENSE6060_LEADER_SENSOR_ENABLE), U32s{1});
  EXPECT_EQ(cam.Field(SAL_GMAX4651_FIELD_ROW_OFF), 1);
  EXPECT_EQ(cam.Field(SAL_GMAX4651_FIELD_COLUMN_OFF), 1);
  // The remembered exposure goes back to the camera last.
  ASSERT_FALSE(cam.window().leader_writes().empty());
  EXPECT_EQ(cam.window().LeaderWritesTo(SAL_ZLS_LEADER_EXPOSURE_US).back(), 2000u);
}

TEST(Gmax4651Initialize, StopsAfterTheRecordWhileInitIsDisabled) {
  Gmax4651Camera cam;
  cam.ctx()->sensor_init_disabled = 1;
  ASSERT_EQ(cam.slots().Initialize(cam.ctx()), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.ctx()->spec_contexts.spec_context2.size, SAL_GSENSE6060_SPEC_CONTEXT_SIZE);
  EXPECT_TRUE(cam.window().leader_writes().empty());
}

TEST(Gmax4651Initialize, ALeaderFailureEndsItWithItsCode) {
  // The code a refused commit gives a single leader write.
  int32_t refused = GC_ERR_SUCCESS;
  {
    Gmax4651Camera cam;
    cam.window().FailLeaderCommit(0);
    refused = SAL_ZLS_SetLeaderRegister(cam.ctx(), SAL_GSENSE6060_LEADER_SENSOR_ENABLE, 1);
    ASSERT_NE(refused, GC_ERR_SUCCESS);
  }
  Gmax4651Camera cam;
  cam.Ready();
  cam.window().FailLeaderCommit(0, SAL_GSENSE6060_LEADER_SENSOR_ENABLE);
  EXPECT_EQ(cam.slots().Initialize(cam.ctx()), refused);
  // Nothing after the failing step: no mode words, no exposure.
  EXPECT_TRUE(cam.window().LeaderWritesTo(SAL_ZLS_LEADER_MODE_A).empty());
  EXPECT_TRUE(cam.window().LeaderWritesTo(SAL_ZLS_LEADER_EXPOSURE_US).empty());
}

}  // namespace
}  // namespace test_gmax4651_test
