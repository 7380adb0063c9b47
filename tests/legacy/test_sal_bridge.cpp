// The legacy core's bridge to the sensor layer: the device record's bridge
// table and its set-up on the kit USB 3.0 camera, and the bridge operations
// against the recording sensor table (the order of the sensor entries they
// call, their refusals, mode records and their geometry, regions).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Layers/SCM/A/SCM_correctorA.h"
#include "legacy/zeFamily.h"
#include "legacy/ztApi.h"
#include "legacy/ztTransportHooks.h"
#include "legacy/ztSalBridge.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztBlackLevelCalculators.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_recording_sensor.h"
#include "tests/support/log_capture.h"

namespace sal_bridge_test {

using kvtest::KitSalTypeRow;
using kvtest::LegacyCameraHarness;
using kvtest::LegacyHarnessCamera;
using kvtest::RecordingContextCall;
using kvtest::RecordingSensor;
using kvtest::RecordingSensorType;
using Calls = std::vector<std::string>;

constexpr uint32_t ModelCode(const char (&text)[5]) {
  return static_cast<uint32_t>(text[0]) << 24 | static_cast<uint32_t>(text[1]) << 16 |
         static_cast<uint32_t>(text[2]) << 8 | static_cast<uint32_t>(text[3]);
}
constexpr uint32_t kKitModel = ModelCode("SB01");
// SAL type 3 has no sensor: the recording table registers there by default.
constexpr uint32_t kTestType = 3;

// A zeroed camera context and a handle on it, without a device, whose
// handler table is the recording table; the context call is logged.
class SalBridge : public ::testing::Test {
 protected:
  SalBridge() {
    camera_.reset(static_cast<_CAMERA*>(::operator new(sizeof(_CAMERA))));
    std::memset(static_cast<void*>(camera_.get()), 0, sizeof(_CAMERA));
    handle_ = std::make_unique<ZTDEVICEHANDLE>();
    handle_->signature = kZtHandleSignature;
    handle_->camera = camera_.get();
    handle_->sensor = SAL_w5API_Sensor{handle_.get(), camera_.get(), 0};
    Refill();
  }
  // Fills the handler table again (after changing the empty slots).
  void Refill() {
    std::memset(&camera_->sal_handlers, 0, sizeof camera_->sal_handlers);
    RecordingSensorType::Fill(&camera_->sal_handlers);
  }
  void Setup(uint32_t sal_type, uint32_t family) {
    handle_->sensor.sal_type = sal_type;
    camera_->model_family = family;
  }
  Calls& calls() { return RecordingSensor().calls; }
  ZTDEVICEHANDLE* h() { return handle_.get(); }
  _CAMERA* c() { return camera_.get(); }
  DeviceSalState* state() { return ztSalStateOf(c()); }
  uint8_t* Row(uint32_t mode) { return ztModeRowOf(c(), mode); }

  // A plain mode row: dwCx x dwCy, no binning, RGGB.
  void PutRow(uint32_t mode, uint32_t cx, uint32_t cy, uint32_t rdo = 0) {
    uint8_t* row = Row(mode);
    ztSetRowWord(row, ztrow::dwCx, cx);
    ztSetRowWord(row, ztrow::dwCy, cy);
    ztSetRowWord(row, ztrow::dwBinX, 1);
    ztSetRowWord(row, ztrow::dwBinY, 1);
    ztSetRowWord(row, ztrow::ztMosaic, 1);
    ztSetRowWord(row, ztrow::dwRDO, rdo);
  }

  RecordingSensorType recording_{kTestType};
  RecordingContextCall context_call_;
  struct Free {
    void operator()(_CAMERA* camera) const { ::operator delete(camera); }
  };
  std::unique_ptr<_CAMERA, Free> camera_;
  std::unique_ptr<ZTDEVICEHANDLE> handle_;
};

// ---- result mapping ------------------------------------------------------------

TEST(SalResultMap, EachSensorLayerResultHasItsCode) {
  const struct {
    int32_t sal;
    int32_t api;
  } cases[] = {{0, 0}, {1, 11}, {2, 21}, {3, 3}, {4, 40}, {5, 26}, {6, 49}, {7, 1000}, {-1, 1000}};
  for (const auto& c : cases) EXPECT_EQ(c.api, ParseSALErrorToAPIError(c.sal)) << c.sal;
  const std::string log = kvtest::LoggedAt(4, [] { ParseSALErrorToAPIError(2); });
  EXPECT_NE(std::string::npos, log.find("Error: ParseSALErrorToAPIError SAL_RET_INVALID_SENSOR"));
}

// ---- stream control, enable, disable ------------------------------------------

TEST_F(SalBridge, StreamControlsCallTheirEntriesInOrder) {
  EXPECT_EQ(0, DeviceSal_StartVideoStream(h(), c()));
  EXPECT_EQ((Calls{"ApplyTriggerMode", "StartStream", "StartSensor"}), calls());
  calls().clear();
  EXPECT_EQ(0, DeviceSal_StopVideoStream(h()));
  EXPECT_EQ((Calls{"StopSensor 0", "StopStream"}), calls());
  calls().clear();
  EXPECT_EQ(0, DeviceSal_EnableSensor(h(), c()));
  EXPECT_EQ(1, DeviceSal_DisableSensor(h(), c()));
  EXPECT_EQ(1, DeviceSal_DisableDevice(h(), c()));
  EXPECT_EQ((Calls{"EnableSensor", "DisableSensor", "DisableDevice"}), calls());
}

// Start ORs the mapped results; a failed stop entry does not change the stop's
// answer; enable maps any failure to 49.
TEST_F(SalBridge, StreamControlResults) {
  RecordingSensor().answers = {{"ApplyTriggerMode", 3}, {"StartSensor", 4}, {"StopSensor", 6},
                               {"EnableSensor", 1}};
  EXPECT_EQ(3 | 40, DeviceSal_StartVideoStream(h(), c()));
  EXPECT_EQ(0, DeviceSal_StopVideoStream(h()));
  EXPECT_EQ(49, DeviceSal_EnableSensor(h(), c()));
}

// Empty entries: start without StartStream and stop without StopStream or
// StopSensor answer 1 and call nothing; enable without its entry answers 1.
TEST_F(SalBridge, StreamControlsWithEmptyEntries) {
  for (const char* empty : {"StartStream", "StopStream", "StopSensor", "EnableSensor"}) {
    RecordingSensor().empty = {empty};
    Refill();
    calls().clear();
    const bool start = std::string(empty) == "StartStream";
    const bool enable = std::string(empty) == "EnableSensor";
    const int32_t answer = start    ? DeviceSal_StartVideoStream(h(), c())
                           : enable ? DeviceSal_EnableSensor(h(), c())
                                    : DeviceSal_StopVideoStream(h());
    EXPECT_EQ(1, answer) << empty;
    EXPECT_EQ(Calls{}, calls()) << empty;
  }
}

TEST_F(SalBridge, FrameBlackLevelAndUnsupported) {
  ZtFrameRecord frame{};
  frame.black_level = 77;
  EXPECT_EQ(0, DeviceSal_FrameBlackLevel(h(), c(), &frame));
  EXPECT_EQ(0.0, frame.black_level);
  EXPECT_EQ(26, DeviceSal_Unsupported(h(), c()));
}

// ---- single changes -------------------------------------------------------------

enum class What { kExposure, kGain, kOffsetX, kOffsetY, kWidth, kHeight };

int32_t Change(ZTDEVICEHANDLE* handle, _CAMERA* camera, What what, uint32_t value) {
  switch (what) {
    case What::kExposure: return DeviceSal_SetExposure(handle, camera, value);
    case What::kGain: return DeviceSal_SetGain(handle, camera, value);
    case What::kOffsetX: return DeviceSal_SetOffsetX(handle, camera, value);
    case What::kOffsetY: return DeviceSal_SetOffsetY(handle, camera, value);
    case What::kWidth: return DeviceSal_SetWidth(handle, camera, value);
    case What::kHeight: return DeviceSal_SetHeight(handle, camera, value);
  }
  return -1;
}

// Types 2 and 4 stop the sensor first; every family but 6 pauses and
// restarts the stream; types 2 and 4 start the sensor again while streaming.
// The setter entry is followed by the context call; exposure commits.
TEST_F(SalBridge, SingleChangeSequencesByTypeAndFamily) {
  const std::string limits = "GetFrameRateLimits * *";
  const struct Case {
    uint32_t type;
    uint32_t family;
    bool streaming;
    What what;
    uint32_t value;
    Calls expected;
  } cases[] = {
      {0, 5, false, What::kExposure, 5000,
       {"StopStream", "SetExposure 5000", "ContextCall", "ApplyCalibration", limits,
        "StartStream"}},
      {0, 5, true, What::kOffsetX, 8,
       {"StopStream", "SetOffsetX 8 0", "ContextCall", limits, "StartStream"}},
      {2, 5, false, What::kGain, 6,
       {"StopSensor 0", "StopStream", "SetGain 1.99526", "ContextCall", limits, "StartStream"}},
      {2, 5, true, What::kOffsetY, 6,
       {"StopSensor 0", "StopStream", "SetOffsetY 6 0", "ContextCall", limits, "StartStream",
        "StartSensor"}},
      {4, 5, true, What::kWidth, 1280,
       {"StopSensor 0", "StopStream", "SetWidth 1280", "ContextCall", limits, "StartStream",
        "StartSensor"}},
      {4, 5, false, What::kHeight, 1024,
       {"StopSensor 0", "StopStream", "SetHeight 1024 0", "ContextCall", limits, "StartStream"}},
      {0, 6, true, What::kExposure, 700,
       {"SetExposure 700", "ContextCall", "ApplyCalibration", limits}},
      {0, 6, true, What::kWidth, 640, {"SetWidth 640", "ContextCall", limits}},
      {2, 6, true, What::kHeight, 480,
       {"StopSensor 0", "SetHeight 480 0", "ContextCall", limits, "StartSensor"}},
      {4, 6, false, What::kGain, 0, {"StopSensor 0", "SetGain 1", "ContextCall", limits}},
  };
  for (const Case& k : cases) {
    Setup(k.type, k.family);
    *ztctx::StreamingActive(c()) = k.streaming ? 1 : 0;
    calls().clear();
    EXPECT_EQ(0, Change(h(), c(), k.what, k.value));
    EXPECT_EQ(k.expected, calls()) << "type " << k.type << " family " << k.family;
  }
}

// Context words the camera refused are answered; the value the sensor took
// stays in the records.
TEST_F(SalBridge, RefusedContextWordsAreAnsweredAndTheTakenValueKept) {
  for (uint32_t family : {5u, 6u}) {
    Setup(0, family);
    RecordingSensor().answers["ContextCall"] = 3;
    EXPECT_EQ(3, DeviceSal_SetOffsetX(h(), c(), 16)) << family;
    EXPECT_EQ(16u, ztctx::CurrentSettingsRecord(c())->offset_x) << family;
    EXPECT_EQ(16u, state()->current.offset_x) << family;
    RecordingSensor().answers.erase("ContextCall");
    EXPECT_EQ(0, DeviceSal_SetOffsetX(h(), c(), 24)) << family;
  }
}

// The settings ring index goes to the offset and height entries.
TEST_F(SalBridge, OffsetAndHeightEntriesGetTheRingIndex) {
  Setup(0, 5);
  *ztctx::SettingsRingIndex(c()) = 37;
  EXPECT_EQ(0, DeviceSal_SetOffsetX(h(), c(), 16));
  EXPECT_EQ(0, DeviceSal_SetHeight(h(), c(), 100));
  EXPECT_EQ("SetOffsetX 16 37", calls()[1]);
  EXPECT_EQ("SetHeight 100 37", calls()[6]);
  EXPECT_EQ(16u, ztctx::CurrentSettingsRecord(c())->offset_x);
  EXPECT_EQ(100u, ztctx::CurrentSettingsRecord(c())->height);
}

// While regions are active the height also goes to the multi-region entry;
// a change in progress neither stops nor restarts.
TEST_F(SalBridge, HeightWithRegionsAndChangeInProgress) {
  Setup(2, 5);
  *ztctx::MultiRoiActive(c()) = 1;
  state()->change_in_progress = 1;
  EXPECT_EQ(0, DeviceSal_SetHeight(h(), c(), 200));
  EXPECT_EQ((Calls{"SetHeight 200 0", "SetMultiROI", "ContextCall", "GetFrameRateLimits * *"}),
            calls());
}

// New exposure limits are stored and passed on with entry 10; the same
// limits again are not.
TEST_F(SalBridge, ChangedLimitsArePassedOn) {
  Setup(0, 6);
  RecordingSensor().limit_minimum = 10;
  RecordingSensor().limit_maximum = 2000000;
  EXPECT_EQ(0, DeviceSal_SetWidth(h(), c(), 640));
  EXPECT_EQ((Calls{"SetWidth 640", "ContextCall", "GetFrameRateLimits * *", "ApplyTriggerMode"}),
            calls());
  EXPECT_EQ(10.0f, state()->limit_minimum);
  EXPECT_EQ(2000000.0f, state()->limit_maximum);
  calls().clear();
  EXPECT_EQ(0, DeviceSal_SetWidth(h(), c(), 640));
  EXPECT_EQ((Calls{"SetWidth 640", "ContextCall", "GetFrameRateLimits * *"}), calls());
}

// The exposure the sensor set comes back into the mode record (not family 6).
TEST_F(SalBridge, AppliedExposureIsCopiedBack) {
  Setup(0, 5);
  RecordingSensor().on_call = [this](const std::string& slot) {
    if (slot == "SetExposure") *ztctx::ExposureAppliedUs(c()) = 4990;
  };
  EXPECT_EQ(0, DeviceSal_SetExposure(h(), c(), 5000));
  EXPECT_EQ(4990u, state()->current.exposure_us);
  EXPECT_DOUBLE_EQ(0.00499, state()->current.exposure_seconds);
}

// The exposure the sensor set is also the camera's current exposure, the
// one ztGetExposure answers: the third-generation API keeps it as its own
// and compares it with the exposure of each field's timing set, which holds
// the exposure the sensor set. A request the sensor rounds (or raises to its
// shortest exposure) reads back as what the camera runs, whichever way the
// exposure reached the sensor.
TEST_F(SalBridge, CurrentExposureIsTheOneTheSensorSet) {
  const struct {
    const char* path;
    uint32_t family;
    const char* sets;  // the sensor entry that sets the exposure
  } cases[] = {{"single change", 5, "SetExposure"},
               {"whole mode", 5, "SetExposure"},
               {"whole mode, family 6", 6, "ApplyMode"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    Setup(k.family == 6 ? 6 : 0, k.family);
    const std::string sets = k.sets;
    RecordingSensor().on_call = [this, sets](const std::string& slot) {
      if (slot == sets) *ztctx::ExposureAppliedUs(c()) = 76;
    };
    ztSettingsStateOf(c())->exposure = 5;
    TGModeDescriptor record{};
    record.exposure_us = 5;
    const int32_t result = std::string(k.path) == "single change"
                               ? DeviceSal_SetExposure(h(), c(), 5)
                               : DeviceSal_SetMode(h(), c(), &record);
    ASSERT_EQ(0, result);
    const uint32_t in_record =
        std::string(k.path) == "single change" ? state()->current.exposure_us : record.exposure_us;
    EXPECT_EQ(76u, in_record);
    EXPECT_EQ(76u, ztSettingsStateOf(c())->exposure) << "the current exposure";
    RecordingSensor().on_call = nullptr;
    calls().clear();
  }
}

// A sensor that refuses the exposure sets none: the current exposure stays.
TEST_F(SalBridge, RefusedExposureLeavesTheCurrentExposure) {
  Setup(0, 5);
  *ztctx::ExposureAppliedUs(c()) = 900;
  RecordingSensor().answers["SetExposure"] = -1;
  ztSettingsStateOf(c())->exposure = 1000;
  TGModeDescriptor record{};
  record.exposure_us = 5;
  EXPECT_NE(0, DeviceSal_SetMode(h(), c(), &record));
  EXPECT_EQ(5u, record.exposure_us);
  EXPECT_EQ(1000u, ztSettingsStateOf(c())->exposure);
}

// A failed stop or pause ends the change with its mapped result before the
// value is written.
// A failed pause after the sensor stopped starts the sensor again while
// the camera streams: the stream is not left without its sensor.
TEST_F(SalBridge, FailedStopWritesNothing) {
  const struct {
    uint32_t type;
    const char* failing;
    int32_t answer;
    int32_t expected;
    bool streaming;
    Calls calls;
  } cases[] = {
      {2, "StopSensor", 3, 3, false, {"StopSensor 0"}},
      {4, "StopStream", 6, 49, false, {"StopSensor 0", "StopStream"}},
      {0, "StopStream", 1, 11, false, {"StopStream"}},
      {2, "StopSensor", 3, 3, true, {"StopSensor 0"}},
      {4, "StopStream", 6, 49, true, {"StopSensor 0", "StopStream", "StartSensor"}},
      {0, "StopStream", 1, 11, true, {"StopStream"}},
  };
  for (const auto& k : cases) {
    Setup(k.type, 5);
    *ztctx::StreamingActive(c()) = k.streaming ? 1 : 0;
    RecordingSensor().answers = {{k.failing, k.answer}};
    calls().clear();
    EXPECT_EQ(k.expected, DeviceSal_SetWidth(h(), c(), 1280)) << k.failing;
    EXPECT_EQ(k.calls, calls()) << k.failing;
    EXPECT_EQ(0u, ztctx::CurrentSettingsRecord(c())->width);
  }
}

TEST_F(SalBridge, SingleChangeResultsAreOred) {
  Setup(0, 5);
  RecordingSensor().answers = {{"SetOffsetX", 1}, {"StartStream", 4}};
  EXPECT_EQ(11 | 40, DeviceSal_SetOffsetX(h(), c(), 4));
}

// A width or offset x not a multiple of 4, an odd height or offset y, a
// width or height of 0 (a window without an image): 11 before any entry,
// and the records keep the window.
TEST_F(SalBridge, MisalignedOrEmptySingleChangesAreRefusedFirst) {
  Setup(2, 5);
  ztSalStateOf(c())->current.width = 1280;
  ztSalStateOf(c())->current.height = 1024;
  ztctx::CurrentSettingsRecord(c())->width = 1280;
  ztctx::CurrentSettingsRecord(c())->height = 1024;
  const TGModeDescriptor kept = ztSalStateOf(c())->current;
  const SAL_SettingsRecord settings = *ztctx::CurrentSettingsRecord(c());
  const struct {
    What what;
    uint32_t value;
  } cases[] = {{What::kWidth, 1282}, {What::kOffsetX, 2}, {What::kHeight, 1023},
               {What::kOffsetY, 3},  {What::kWidth, 0},    {What::kHeight, 0}};
  for (const auto& k : cases) {
    EXPECT_EQ(11, Change(h(), c(), k.what, k.value)) << k.value;
    EXPECT_EQ(kept.width, ztSalStateOf(c())->current.width) << k.value;
    EXPECT_EQ(kept.height, ztSalStateOf(c())->current.height) << k.value;
    EXPECT_EQ(settings.width, ztctx::CurrentSettingsRecord(c())->width) << k.value;
    EXPECT_EQ(settings.height, ztctx::CurrentSettingsRecord(c())->height) << k.value;
  }
  EXPECT_EQ(Calls{}, calls());
}

// ---- a whole mode ------------------------------------------------------------------

// The GPIO update writes only GPIO entries and commits with entry 10.
bool OnlyGpio(const Calls& part) {
  if (part.empty()) return false;
  for (const std::string& call : part) {
    if (call.rfind("SetGPO", 0) != 0 && call.rfind("SetGPIMode", 0) != 0 &&
        call != "ApplyTriggerMode") {
      return false;
    }
  }
  return true;
}

// A corrector that records what it hears.
class HearingCorrector final : public ScmCorrectorA {
 public:
  int32_t Update(const char* parameter_name) override {
    heard.emplace_back(parameter_name);
    return 0;
  }
  std::vector<std::string> heard;
};

TEST_F(SalBridge, SetModeSequenceOfTheOtherFamilies) {
  Setup(0, 5);
  *ztctx::StreamingActive(c()) = 1;
  *ztctx::BandwidthMbps(c()) = 200;
  TGModeDescriptor record{};
  ztSetRowWord(tgRowBytes(&record), ztrow::dwBinX, 2);
  ztSetRowWord(tgRowBytes(&record), ztrow::dwBinY, 2);
  ztSetRowWord(tgRowBytes(&record), ztrow::dwSkpX, 1);
  ztSetRowWord(tgRowBytes(&record), ztrow::dwSkpY, 1);
  record.offset_x = 8;
  record.offset_y = 4;
  record.width = 640;
  record.height = 480;
  record.exposure_us = 1000;
  record.gain_db = 20;
  *ztctx::SettingsRingIndex(c()) = 5;
  RecordingSensor().on_call = [this](const std::string& slot) {
    if (slot == "SetExposure") *ztctx::ExposureAppliedUs(c()) = 998;
  };
  HearingCorrector column;
  HearingCorrector row;
  c()->correctors[kContextColumnFpnCorrector] = static_cast<ScmCorrectorA*>(&column);
  c()->correctors[kContextRowFpnCorrector] = static_cast<ScmCorrectorA*>(&row);
  state()->horizontal_change = 1;
  state()->vertical_change = 1;

  EXPECT_EQ(0, DeviceSal_SetMode(h(), c(), &record));
  c()->correctors[0] = c()->correctors[1] = nullptr;

  const Calls head = {"StopSensor 0",
                      "StopStream",
                      "SetOffsetX 8 5",
                      "SetOffsetY 4 5",
                      "SetWidth 640",
                      "SetHeight 480 5",
                      "SetBinning 2 2 1 1",
                      "SetDataRate 1 25000000",
                      "ApplyMirror",
                      "SetExposure 1000",
                      "SetGain 10",
                      "ApplyCalibration"};
  const Calls tail = {"ContextCall", "GetFrameRateLimits * *", "StartStream", "StartSensor"};
  const Calls& got = calls();
  ASSERT_GT(got.size(), head.size() + tail.size());
  EXPECT_EQ(head, Calls(got.begin(), got.begin() + head.size()));
  EXPECT_EQ(tail, Calls(got.end() - tail.size(), got.end()));
  EXPECT_TRUE(OnlyGpio(Calls(got.begin() + head.size(), got.end() - tail.size())));
  EXPECT_EQ(998u, record.exposure_us);
  EXPECT_EQ((std::vector<std::string>{"width", "height"}), column.heard);
  EXPECT_EQ((std::vector<std::string>{"width", "height"}), row.heard);
  EXPECT_EQ(0u, state()->horizontal_change);
  EXPECT_EQ(0u, state()->vertical_change);
  EXPECT_EQ(640u, ztctx::CurrentSettingsRecord(c())->width);
}

TEST_F(SalBridge, SetModeWithRegionsUsesTheMultiRegionEntry) {
  Setup(0, 5);
  *ztctx::MultiRoiActive(c()) = 1;
  TGModeDescriptor record{};
  EXPECT_EQ(0, DeviceSal_SetMode(h(), c(), &record));
  EXPECT_EQ((Calls{"StopSensor 0", "StopStream", "SetMultiROI", "SetBinning 0 0 0 0"}),
            Calls(calls().begin(), calls().begin() + 4));
}

TEST_F(SalBridge, SetModeSequenceOfFamilySix) {
  Setup(6, 6);
  RecordingSensor().on_call = [this](const std::string& slot) {
    if (slot == "ApplyMode") *ztctx::ExposureAppliedUs(c()) = 1234;
  };
  TGModeDescriptor record{};
  EXPECT_EQ(0, DeviceSal_SetMode(h(), c(), &record));
  const Calls& got = calls();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ("ApplyMode", got.front());
  EXPECT_EQ((Calls{"ContextCall", "GetFrameRateLimits * *"}), Calls(got.end() - 2, got.end()));
  EXPECT_TRUE(OnlyGpio(Calls(got.begin() + 1, got.end() - 2)));
  EXPECT_EQ(1234u, record.exposure_us);
}

TEST_F(SalBridge, SetModeOrsMappedResults) {
  Setup(0, 5);
  RecordingSensor().answers = {{"SetWidth", 3}, {"ApplyMirror", 4}};
  TGModeDescriptor record{};
  const int32_t answer = DeviceSal_SetMode(h(), c(), &record);
  EXPECT_EQ(3 | 40, answer & (3 | 40));
  EXPECT_EQ(0, answer & ~(3 | 40 | 49 | 1));
}

// ---- applying a mode -----------------------------------------------------------

class SalApplyMode : public SalBridge {
 protected:
  SalApplyMode() {
    Setup(0, 5);
    *ztctx::mode_count(c()) = 2;
    PutRow(0, 1280, 1024);
    PutRow(1, 640, 512, kZtRdoSecondSet);
    PutRow(2, 1280, 1024);
    PutRow(3, 320, 256);
    *ztctx::output_bit_depth(c()) = 16;
  }
  // The record ApplyMode handed on (the ring's record at the index it used).
  TGModeDescriptor& Applied(uint32_t ring) { return *tgRingDescriptor(c(), ring); }
};

TEST_F(SalApplyMode, RefusalsCallNoEntry) {
  const struct Case {
    uint32_t family;
    uint32_t second_set;
    uint32_t mode, x, y, w, hgt;
  } cases[] = {
      {5, 0, 0, 1, 0, 0, 0},      // odd offset x
      {5, 0, 0, 0, 3, 0, 0},      // odd offset y
      {5, 0, 0, 0, 0, 0, 5},      // odd height
      {5, 0, 0, 0, 0, 6, 0},      // width not a multiple of 4
      {6, 0, 0, 0, 0, 7, 0},      // family 6: odd width
      {5, 0, 0, 0, 0, 1284, 0},   // wider than dwCx
      {5, 0, 0, 0, 0, 0, 1026},   // higher than dwCy
      {5, 0, 0, 4, 0, 1280, 0},   // offset x + width past dwCx
      {5, 0, 0, 0, 2, 0, 1024},   // offset y + height past dwCy
      {5, 0, 2, 0, 0, 0, 0},      // mode past the table
      {5, 1, 4, 0, 0, 0, 0},      // mode past both sets
      {6, 0, 0, 0, 0, 0, 0},      // family 6: clock not in the clock table
  };
  for (const Case& k : cases) {
    camera_->model_family = k.family;
    state()->second_mode_set = k.second_set;
    calls().clear();
    EXPECT_EQ(11, DeviceSal_ApplyMode(h(), c(), 1000, k.mode, k.x, k.y, k.w, k.hgt))
        << k.mode << " " << k.x << " " << k.y << " " << k.w << " " << k.hgt;
    EXPECT_EQ(Calls{}, calls());
  }
}

// Mended: the second set's row must lie inside the 64 rows as well.
TEST_F(SalApplyMode, SecondSetRowPastTheTableIsRefused) {
  *ztctx::mode_count(c()) = 40;
  state()->second_mode_set = 1;
  PutRow(39, 64, 64, kZtRdoSecondSet);
  EXPECT_EQ(11, DeviceSal_ApplyMode(h(), c(), 1000, 39, 0, 0, 0, 0));
  EXPECT_EQ(11, DeviceSal_ApplyMode(h(), c(), 1000, 64, 0, 0, 0, 0));
  EXPECT_EQ(Calls{}, calls());
}

// Row 1 has "dwRDO" 0x20: with the second set on, row 1 + 2 serves.
TEST_F(SalApplyMode, SecondModeSet) {
  for (uint32_t second : {0u, 1u}) {
    state()->second_mode_set = second;
    const uint32_t ring = static_cast<uint32_t>(*ztctx::SettingsRingIndex(c()));
    EXPECT_EQ(0, DeviceSal_ApplyMode(h(), c(), 1000, 1, 0, 0, 0, 0));
    const TGModeDescriptor& record = Applied(ring);
    EXPECT_EQ(second != 0 ? 3u : 1u, record.mode_index);
    EXPECT_EQ(second != 0 ? 320u : 640u, record.width) << "full width of the row used";
    EXPECT_EQ(1u, state()->current_mode);
  }
}

TEST_F(SalApplyMode, FlipsCorrectTheMosaic) {
  const struct {
    uint32_t code;
    int32_t h, v;
    uint32_t expected;
  } cases[] = {
      {1, 1, 0, 5}, {4, 1, 0, 6}, {5, 1, 0, 1}, {6, 1, 0, 4},
      {1, 0, 1, 6}, {4, 0, 1, 5}, {5, 0, 1, 4}, {6, 0, 1, 1},
      {1, 1, 1, 4}, {4, 1, 1, 1}, {5, 1, 1, 6}, {6, 1, 1, 5},
  };
  for (const auto& k : cases) {
    ztSetRowWord(Row(0), ztrow::ztMosaic, k.code);
    *ztctx::HorizontalFlip(c()) = k.h;
    *ztctx::VerticalFlip(c()) = k.v;
    const uint32_t ring = static_cast<uint32_t>(*ztctx::SettingsRingIndex(c()));
    ASSERT_EQ(0, DeviceSal_ApplyMode(h(), c(), 1000, 0, 0, 0, 0, 0));
    const TGModeDescriptor& record = Applied(ring);
    EXPECT_EQ(k.expected, ztRowWord(tgRowBytes(&record), ztrow::ztMosaic))
        << k.code << " h" << k.h << " v" << k.v;
    EXPECT_EQ(static_cast<uint32_t>(k.h), record.horizontal_flip);
    EXPECT_EQ(static_cast<uint32_t>(k.v), record.vertical_flip);
    EXPECT_EQ(k.code, ztRowWord(Row(0), ztrow::ztMosaic)) << "the table row stays";
  }
}

// The record: the row's gain of the gain index plus the API gain, the
// per-index values, the trigger, the bit depths, the ring slot and the
// sequence; it is kept as current and the one before as previous.
TEST_F(SalApplyMode, RecordValues) {
  uint8_t* row = Row(0);
  for (uint32_t i = 0; i < 4; ++i) {
    ztSetRowReal(row, ztrow::Gain + 8 * i, 1.5 * (i + 1));
    ztSetRowReal(row, ztrow::Vsub + 8 * i, 10.0 + i);
    ztSetRowReal(row, ztrow::Clamp + 8 * i, 20.0 + i);
    ztSetRowWord(row, ztrow::MULT + 4 * i, 65536 + i);
  }
  ztSetRowWord(row, ztrow::Horigin, 12);
  ztSetRowWord(row, ztrow::Vorigin, 3);
  state()->gain_clock_index = 2;
  state()->mode_counter = 41;
  *ztctx::api_gain(c()) = 0.25;
  *ztctx::TriggerMode(c()) = 4;
  *ztctx::TriggerNegative(c()) = 1;
  *ztctx::SettingsRingIndex(c()) = 0;
  tgRingDescriptor(c(), 255)->ring_slot = 255;

  *ztctx::ExposureAppliedUs(c()) = 249990;
  ASSERT_EQ(0, DeviceSal_ApplyMode(h(), c(), 250000, 0, 4, 2, 640, 480));
  const TGModeDescriptor& r = Applied(0);
  // The requested exposure went to the sensor, which set its own.
  EXPECT_NE(calls().end(), std::find(calls().begin(), calls().end(), "SetExposure 250000"));
  EXPECT_DOUBLE_EQ(4.5 + 0.25, r.gain_db);
  EXPECT_DOUBLE_EQ(12.0, r.vsub);
  EXPECT_DOUBLE_EQ(22.0, r.clamp);
  EXPECT_EQ(65538u, r.multiplier);
  EXPECT_EQ(249990u, r.exposure_us);
  EXPECT_DOUBLE_EQ(0.24999, r.exposure_seconds);
  EXPECT_EQ(4u, r.trigger_mode);
  EXPECT_EQ(1u, r.trigger_negative);
  EXPECT_EQ(12u, r.effective_bits) << "limited to 12";
  EXPECT_EQ(16u, r.requested_bits);
  EXPECT_EQ(16, *ztctx::TransportBitsPerPixel(c()));
  EXPECT_EQ(41u, r.sequence);
  EXPECT_EQ(42u, state()->mode_counter);
  EXPECT_EQ(0u, r.ring_slot);
  EXPECT_EQ(12, *ztctx::horigin(c()));
  EXPECT_EQ(3, *ztctx::vorigin(c()));
  EXPECT_EQ(0u, state()->current.ring_slot);
  EXPECT_EQ(255u, state()->previous.ring_slot) << "the ring's record before it (wrap)";
  EXPECT_EQ(640u, ztctx::CurrentSettingsRecord(c())->width);
  EXPECT_EQ(0u, ztctx::CurrentSettingsRecord(c())->context_id) << "the slot, not the copied one";
  // Region 0 took the window, regions 1-7 its columns (family 5).
  EXPECT_EQ(2u, state()->regions[0].offset_y);
  EXPECT_EQ(480u, state()->regions[0].height);
  EXPECT_EQ(640u, state()->regions[5].width);
  EXPECT_EQ(4u, state()->regions[5].offset_x);
}

TEST_F(SalApplyMode, EightBitRowsAndChangeFlags) {
  ztSetRowWord(Row(0), ztrow::dwRDO, kZtRdoEightBit);
  ASSERT_EQ(0, DeviceSal_ApplyMode(h(), c(), 1000, 0, 0, 0, 640, 480));
  EXPECT_EQ(8u, state()->current.effective_bits);
  EXPECT_EQ(8u, state()->current.requested_bits);
  EXPECT_EQ(8, *ztctx::TransportBitsPerPixel(c()));
  // The change flags went to the correctors' step and were cleared there.
  EXPECT_EQ(0u, state()->horizontal_change);
  // The same window again: nothing changed against region 0.
  HearingCorrector column;
  c()->correctors[0] = static_cast<ScmCorrectorA*>(&column);
  ASSERT_EQ(0, DeviceSal_ApplyMode(h(), c(), 1000, 0, 0, 0, 640, 480));
  EXPECT_TRUE(column.heard.empty());
  ASSERT_EQ(0, DeviceSal_ApplyMode(h(), c(), 1000, 0, 0, 2, 640, 478));
  EXPECT_EQ((std::vector<std::string>{"height"}), column.heard);
  c()->correctors[0] = nullptr;
}

// The value of type T at byte `place` of a ring descriptor.
template <typename T>
T ValueAt(const TGModeDescriptor* record, size_t place) {
  T value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(record) + place, sizeof value);
  return value;
}

// The applied record is the timing-generator descriptor: its values sit at
// the descriptor's byte places of the ring record, and what the sensor layer
// was handed (the context's settings record) is what the record said.
TEST_F(SalApplyMode, AppliedRecordHoldsTheDescriptorPlacesAndTheSensorLayerSeesThem) {
  const struct {
    uint32_t rdo;
    uint32_t effective, requested, flags;
  } cases[] = {{0, 12, 16, 0}, {kZtRdoEightBit, 8, 8, kZtRdoEightBit}};
  *ztctx::mode_count(c()) = 4;
  *ztctx::api_gain(c()) = 0.5;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rdo);
    PutRow(3, 1280, 1024, k.rdo);
    uint8_t* row = Row(3);
    ztSetRowWord(row, ztrow::dwBinX, 2);
    ztSetRowWord(row, ztrow::dwBinY, 2);
    ztSetRowWord(row, ztrow::Htotal, 1500);
    ztSetRowWord(row, ztrow::VblackB, 4);
    ztSetRowReal(row, ztrow::Gain, 3.0);
    *ztctx::SettingsRingIndex(c()) = 7;
    // The sensor sets a little less than asked.
    *ztctx::ExposureAppliedUs(c()) = 249990;
    ASSERT_EQ(0, DeviceSal_ApplyMode(h(), c(), 250000, 3, 8, 2, 640, 480));

    const TGModeDescriptor* r = tgRingDescriptor(c(), 7);
    EXPECT_EQ(3u, ValueAt<uint32_t>(r, 672)) << "mode index";
    EXPECT_EQ(7u, ValueAt<uint8_t>(r, 684)) << "ring slot";
    EXPECT_EQ(249990u, ValueAt<uint32_t>(r, 696)) << "exposure the sensor set";
    EXPECT_DOUBLE_EQ(0.24999, ValueAt<double>(r, 688)) << "exposure in seconds";
    EXPECT_DOUBLE_EQ(3.5, ValueAt<double>(r, 704)) << "gain";
    EXPECT_EQ((std::vector<uint32_t>{8, 640, 2, 480}),
              (std::vector<uint32_t>{ValueAt<uint32_t>(r, 788), ValueAt<uint32_t>(r, 792),
                                     ValueAt<uint32_t>(r, 796), ValueAt<uint32_t>(r, 800)}))
        << "offset x, width, offset y, height";
    EXPECT_EQ(k.requested, ValueAt<uint32_t>(r, 804)) << "requested bits";
    EXPECT_EQ(k.effective, ValueAt<uint32_t>(r, 828)) << "effective bits";
    EXPECT_EQ(484u, ValueAt<uint32_t>(r, 832)) << "frame lines";
    EXPECT_EQ(1280u, ValueAt<uint32_t>(r, 32 + 0)) << "the row's dwCx";
    EXPECT_EQ(1500u, ValueAt<uint32_t>(r, 32 + ztrow::Htotal)) << "the row's Htotal";

    // The sensor layer got the record as it was when it took effect (the
    // kept copy): the requested exposure, the window, the bits and the slot.
    const SAL_SettingsRecord& s = *ztctx::CurrentSettingsRecord(c());
    const TGModeDescriptor& kept = state()->current;
    EXPECT_EQ(250000u, kept.exposure_us);
    EXPECT_EQ(kept.exposure_us, s.exposure_us);
    EXPECT_DOUBLE_EQ(kept.gain_db, s.gain_db);
    EXPECT_EQ((std::vector<uint32_t>{kept.offset_x, kept.width, kept.offset_y, kept.height}),
              (std::vector<uint32_t>{s.offset_x, s.width, s.offset_y, s.height}));
    EXPECT_EQ(k.effective, s.output_bit_depth);
    EXPECT_EQ(k.flags, s.mode_flags);
    EXPECT_EQ(7u, s.context_id);
    EXPECT_EQ(1500u, s.Htotal);
    EXPECT_EQ(kept.frame_lines, s.total_lines);
    EXPECT_EQ(2u, s.h_unit);
    EXPECT_EQ(2u, s.v_unit);
    EXPECT_EQ(0u, s.packing10);
    EXPECT_EQ(0u, s.HactvStart);
    EXPECT_EQ(0u, s.VactvStart);
  }
}

// Family 6: the timing block (the profile's clock table) of clock / 4
// becomes the gain and clock index and every row's "HSSEL"; "TG_Freq" and
// the word after it by the second clock value.
TEST_F(SalApplyMode, FamilySixClock) {
  camera_->model_family = 6;
  ZtClockEntry4* blocks = zeTimingBlocks(c());
  blocks[0].HS_TG_Freq = 10000000;
  blocks[1].HS_TG_Freq = 20000000;
  blocks[2].HS_TG_Freq = 30000000;
  *ztctx::hs_block_count(c()) = 3;
  c()->ze_pixel_clock_hz = 80000000;
  for (uint32_t max : {160000000u, 80000000u}) {
    c()->ze_max_pixel_clock_hz = max;
    ASSERT_EQ(0, DeviceSal_ApplyMode(h(), c(), 1000, 0, 0, 0, 2, 2));
    EXPECT_EQ(1u, state()->gain_clock_index);
    EXPECT_EQ(1u, ztRowWord(Row(0), ztrow::HSSEL));
    EXPECT_EQ(1u, ztRowWord(Row(63), ztrow::HSSEL));
    EXPECT_DOUBLE_EQ(max == 160000000u ? 40000000.0 : 20000000.0,
                     ztRowReal(Row(5), ztrow::TG_Freq));
    EXPECT_DOUBLE_EQ(20000000.0, ztRowReal(Row(5), ztrow::TG_FreqNext));
    EXPECT_EQ(1u, state()->current.reinitialise);
    EXPECT_EQ(0u, state()->reinitialise_request);
    EXPECT_EQ(state()->current.ring_slot, state()->previous.ring_slot)
        << "re-initialisation keeps the record itself as previous";
  }
  *ztctx::output_bit_depth(c()) = 16;
  EXPECT_EQ(14u, state()->current.effective_bits);
}

// ---- mode geometry ----------------------------------------------------------------

class SalGeometry : public SalBridge {
 protected:
  TGModeDescriptor record{};
  void Put(size_t place, uint32_t value) { ztSetRowWord(tgRowBytes(&record), place, value); }
};

TEST_F(SalGeometry, SensorWindowRows) {
  Put(ztrow::dwRDO, kZtRdoSensorWindow);
  Put(ztrow::dwBinX, 2);
  Put(ztrow::dwSkpX, 1);
  Put(ztrow::dwBinY, 1);
  Put(ztrow::dwSkpY, 2);
  Put(ztrow::dwCy, 777);
  for (uint32_t family : {5u, 6u}) {
    camera_->model_family = family;
    DeviceSal_ComputeModeGeometry(c(), 8, 4, 640, 480, &record);
    EXPECT_EQ(480u, record.frame_lines);
    EXPECT_EQ(480u, record.lines_per_field);
    EXPECT_EQ(777u, ztRowWord(tgRowBytes(&record), ztrow::HtotalNext));
    EXPECT_EQ((std::vector<uint32_t>{16, 1280, 8, 960}),
              std::vector<uint32_t>(record.sensor_window, record.sensor_window + 4));
    const std::vector<uint32_t> expected =
        family == 6 ? std::vector<uint32_t>{16, 1280, 8, 960}
                    : std::vector<uint32_t>{8, 640, 4, 480};
    EXPECT_EQ(expected, (std::vector<uint32_t>{record.first_column, record.columns,
                                               record.first_row, record.rows}));
  }
  EXPECT_EQ((std::vector<uint32_t>{8, 4, 640, 480}),
            std::vector<uint32_t>(state()->last_region, state()->last_region + 4));
}

TEST_F(SalGeometry, FamilySixRows) {
  camera_->model_family = 6;
  Put(ztrow::dwCx, 1280);
  Put(ztrow::dwCy, 1000);
  Put(ztrow::minCy, 100);
  const size_t vertical[] = {ztrow::VblackT, ztrow::VgarbT, ztrow::VgapT,
                             ztrow::VgapB,   ztrow::VgarbB, ztrow::VblackB};
  for (size_t i = 0; i < 6; ++i) Put(vertical[i], static_cast<uint32_t>(2 + i));  // sum 27
  const size_t horizontal[] = {ztrow::HblackL, ztrow::HgarbL, ztrow::HgapL,
                               ztrow::HblackR, ztrow::HgapR,  ztrow::HgarbR};
  for (size_t i = 0; i < 6; ++i) Put(horizontal[i], static_cast<uint32_t>(10 + i));  // sum 75
  const struct {
    uint32_t ch_rev, y, height;
    uint32_t g, skipped, T;
  } cases[] = {
      // Bit 7: g = min(700, 1000 - 700 - 200) = 100, T = 27 + 1000 - 200.
      {0x80, 700, 200, 100, 600, 827},
      // Bit 7, a height below "minCy": min(max(100, 50), 1000) = 100.
      {0x80, 20, 50, 20, 0, 987},
      // Bit 7 but the full height: the plain branch.
      {0x80, 0, 1000, 0, 0, 1027},
      // No bit 7: g = offset y, T = height + 27.
      {0x00, 700, 200, 700, 0, 227},
  };
  for (const auto& k : cases) {
    Put(ztrow::CH_REV, k.ch_rev);
    DeviceSal_ComputeModeGeometry(c(), 0, k.y, 1280, k.height, &record);
    EXPECT_EQ(k.skipped, record.skipped_rows) << k.y;
    EXPECT_EQ(k.T, record.frame_lines) << k.y;
    EXPECT_EQ((std::vector<uint32_t>{0, 1355, k.g, k.T}),
              std::vector<uint32_t>(record.sensor_window, record.sensor_window + 4));
    EXPECT_EQ((std::vector<uint32_t>{0, 1355, k.g, k.T}),
              (std::vector<uint32_t>{record.first_column, record.columns, record.first_row,
                                     record.rows}));
  }
}

TEST_F(SalGeometry, OtherFamilyRows) {
  camera_->model_family = 5;
  Put(ztrow::dwBinX, 1);
  Put(ztrow::dwSkpX, 2);
  Put(ztrow::dwBinY, 1);
  Put(ztrow::HblackL, 4);
  Put(ztrow::HgapL, 2);
  Put(ztrow::HgapR, 2);
  Put(ztrow::HblackR, 4);
  Put(ztrow::VblackT, 1);
  Put(ztrow::VgapT, 2);
  Put(ztrow::VblackB, 7);
  Put(ztrow::VgapB, 5);
  Put(ztrow::Vorigin, 3);
  for (const auto& k : {std::pair<uint32_t, uint32_t>{8, 498}, {2, 495}}) {
    state()->min_gap = k.first;  // max(MinGap, VgapB 5)
    DeviceSal_ComputeModeGeometry(c(), 16, 10, 640, 480, &record);
    EXPECT_EQ(k.second, record.frame_lines);
    EXPECT_EQ(k.second, record.lines_per_field);
  }
  EXPECT_EQ((std::vector<uint32_t>{32, 1304, 10, 495}),
            std::vector<uint32_t>(record.sensor_window, record.sensor_window + 4));
  EXPECT_EQ((std::vector<uint32_t>{16, 652, 10, 495}),
            (std::vector<uint32_t>{record.first_column, record.columns, record.first_row,
                                   record.rows}));
  // A factor of 0 gives 0 instead of a division by zero.
  Put(ztrow::dwSkpX, 0);
  Put(ztrow::dwBinX, 0);
  DeviceSal_ComputeModeGeometry(c(), 16, 10, 640, 480, &record);
  EXPECT_EQ(0u, record.first_column);
  EXPECT_EQ(0u, record.columns);
  EXPECT_EQ(10u, record.first_row);
}

// ---- regions ----------------------------------------------------------------------

TEST_F(SalBridge, SelectRegionChecksEntryAndTable) {
  RecordingSensor().answers = {{"GetMaxROIIndex", 3}};
  EXPECT_EQ(11, DeviceSal_SelectRegion(h(), c(), 4));
  EXPECT_EQ(0, DeviceSal_SelectRegion(h(), c(), 3));
  EXPECT_EQ(3u, *ztctx::RoiSelected(c()));
  EXPECT_EQ(3u, state()->region_count);
  // Mended: a count past the eight regions does not open the table.
  RecordingSensor().answers = {{"GetMaxROIIndex", 20}};
  EXPECT_EQ(11, DeviceSal_SelectRegion(h(), c(), 8));
  EXPECT_EQ(3u, *ztctx::RoiSelected(c()));
  // With the entry empty the stored count is used.
  RecordingSensor().empty = {"GetMaxROIIndex"};
  Refill();
  state()->region_count = 1;
  EXPECT_EQ(11, DeviceSal_SelectRegion(h(), c(), 2));
  EXPECT_EQ(0, DeviceSal_SelectRegion(h(), c(), 1));
}

TEST_F(SalBridge, GetRegionCount) {
  RecordingSensor().answers = {{"GetMaxROIIndex", 5}};
  uint32_t count = 0;
  EXPECT_EQ(0, DeviceSal_GetRegionCount(h(), c(), &count));
  EXPECT_EQ(5u, count);
  RecordingSensor().empty = {"GetMaxROIIndex"};
  Refill();
  EXPECT_EQ(26, DeviceSal_GetRegionCount(h(), c(), &count));
}

class SalRegions : public SalApplyMode {};

TEST_F(SalRegions, RegionValueChecksAndApplies) {
  // Region 0 from a first mode application: rows 0-479 of 1024.
  ASSERT_EQ(0, DeviceSal_ApplyMode(h(), c(), 1000, 0, 0, 0, 1280, 480));
  state()->regions[1].height = 200;
  state()->regions[1].offset_y = 600;
  *ztctx::RoiSelected(c()) = 1;
  // Starting inside region 0: refused, the old word back.
  EXPECT_EQ(11, DeviceSal_SetRegionValue(h(), c(), 400));
  EXPECT_EQ(600u, state()->regions[1].offset_y);
  // Accepted: both regions active, composed into the sensor windows, the
  // mode applied through the multi-region entry; the geometry keeps the
  // last requested region.
  calls().clear();
  EXPECT_EQ(0, DeviceSal_SetRegionValue(h(), c(), 500));
  EXPECT_EQ(1u, state()->regions[1].active);
  EXPECT_EQ(1u, *ztctx::MultiRoiActive(c()));
  const SAL_RoiWindow& window = ztctx::RoiSensorWindows(c())[1];
  EXPECT_EQ(1u, window.enabled);
  EXPECT_EQ((std::vector<uint32_t>{0, 1280, 500, 200}),
            std::vector<uint32_t>(window.geometry, window.geometry + 4));
  EXPECT_EQ(0u, ztctx::RoiSensorWindows(c())[2].enabled);
  EXPECT_NE(calls().end(), std::find(calls().begin(), calls().end(), "SetMultiROI"));
  EXPECT_EQ(480u, state()->current.height);
  // An odd height in an active region is not sound.
  state()->regions[1].height = 201;
  EXPECT_EQ(11, DeviceSal_SetRegionValue(h(), c(), 520));
}

// A region that would end past the mode's height, also one whose end wraps
// the 32-bit range, is refused with its old word back and nothing applied.
TEST_F(SalRegions, RegionPastTheSensorIsRefused) {
  ASSERT_EQ(0, DeviceSal_ApplyMode(h(), c(), 1000, 0, 0, 0, 1280, 480));
  state()->regions[1].height = 200;
  state()->regions[1].offset_y = 600;
  *ztctx::RoiSelected(c()) = 1;
  for (uint32_t offset : {826u, 1024u, 0xFFFFFFC0u, 0xFFFFFF38u}) {
    calls().clear();
    EXPECT_EQ(11, DeviceSal_SetRegionValue(h(), c(), offset)) << offset;
    EXPECT_EQ(600u, state()->regions[1].offset_y) << offset;
    EXPECT_EQ(Calls{}, calls()) << offset;
  }
  // The last rows of the mode are still a region.
  EXPECT_EQ(0, DeviceSal_SetRegionValue(h(), c(), 824));
  EXPECT_EQ(824u, state()->regions[1].offset_y);
}

TEST_F(SalRegions, RegionValueRefusals) {
  camera_->model_family = 6;
  EXPECT_EQ(12, DeviceSal_SetRegionValue(h(), c(), 0));
  camera_->model_family = 5;
  // Mended: a selected index or current mode past their tables.
  *ztctx::RoiSelected(c()) = 8;
  EXPECT_EQ(11, DeviceSal_SetRegionValue(h(), c(), 0));
  *ztctx::RoiSelected(c()) = 0;
  state()->current_mode = 64;
  EXPECT_EQ(11, DeviceSal_SetRegionValue(h(), c(), 0));
  EXPECT_EQ(Calls{}, calls());
}

// ---- on the kit camera ----------------------------------------------------------

// The bridge places the set-up fills, and those it leaves to others.
TEST(SalBridgeKit, OpenFillsTableFlagAndSensorObject) {
  LegacyCameraHarness harness(LegacyHarnessCamera::kKitUsb3, kKitModel);
  KitSalTypeRow row(kKitModel, 2);
  RecordingSensorType recording(2);
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  void* const* table = handle->device->device_functions;
  const std::pair<uint32_t, void*> filled[] = {
      {2, reinterpret_cast<void*>(&DeviceSal_SetMode)},
      {3, reinterpret_cast<void*>(&DeviceSal_EnableSensor)},
      {4, reinterpret_cast<void*>(&DeviceSal_DisableSensor)},
      {5, reinterpret_cast<void*>(&DeviceSal_DisableDevice)},
      {6, reinterpret_cast<void*>(&DeviceSal_EV76C5x0_FrameBlackLevel)},
      {7, reinterpret_cast<void*>(&DeviceSal_IsSensorReady)},
      {8, reinterpret_cast<void*>(&DeviceSal_Unsupported)},
      {13, reinterpret_cast<void*>(&DeviceSal_ApplyMode)},
      {14, reinterpret_cast<void*>(&DeviceSal_SetExposure)},
      {15, reinterpret_cast<void*>(&DeviceSal_SetOffsetX)},
      {16, reinterpret_cast<void*>(&DeviceSal_SetOffsetY)},
      {17, reinterpret_cast<void*>(&DeviceSal_SetWidth)},
      {18, reinterpret_cast<void*>(&DeviceSal_SetHeight)},
      {19, reinterpret_cast<void*>(&DeviceSal_SetGain)},
      {20, reinterpret_cast<void*>(&DeviceSal_SelectRegion)},
      {21, reinterpret_cast<void*>(&DeviceSal_SetRegionValue)},
      {22, reinterpret_cast<void*>(&DeviceSal_GetRegionCount)},
  };
  for (const auto& place : filled) EXPECT_EQ(place.second, table[place.first]) << place.first;
  for (uint32_t empty : {9u, 10u, 11u, 12u}) EXPECT_EQ(nullptr, table[empty]) << empty;
  _CAMERA* camera = handle->camera;
  EXPECT_EQ(1u, camera->sal_initialised);
  EXPECT_EQ(2u, handle->sensor.sal_type);
  EXPECT_EQ(handle, handle->sensor.handle);
  EXPECT_EQ(camera, handle->sensor.camera);
  // The type's part is the recording table, over the common part.
  ASSERT_NE(nullptr, camera->sal_handlers.SetWidth);
  EXPECT_NE(nullptr, camera->sal_handlers.LoadRowFpnCorrectionData);
  camera->sal_handlers.SetWidth(&handle->sensor, 64);
  EXPECT_EQ(Calls{"SetWidth 64"}, RecordingSensor().calls);
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

TEST(SalBridgeKit, UnknownTypeLogsAndKeepsTheCommonPart) {
  LegacyCameraHarness harness(LegacyHarnessCamera::kKitUsb3, kKitModel);
  KitSalTypeRow row(kKitModel, kTestType);
  ZTDEVICEHANDLE* handle = nullptr;
  const std::string log = kvtest::LoggedAt(4, [&] { handle = harness.Open(); });
  ASSERT_NE(nullptr, handle);
  EXPECT_NE(std::string::npos, log.find("SAL_w5API_InitFtbl - error: unknown SAL sensor type 3"));
  _CAMERA* camera = handle->camera;
  EXPECT_EQ(1u, camera->sal_initialised);
  for (const SAL_SlotRow& slot : kSalSlotRows) {
    EXPECT_EQ((slot.fill & SAL_FILL_COMMON) != 0,
              salSlotEntry(&camera->sal_handlers, slot.slot) != nullptr)
        << slot.name;
  }
  EXPECT_EQ(reinterpret_cast<void*>(&DeviceSal_ApplyMode),
            handle->device->device_functions[kDeviceSalApplyMode]);
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

TEST(SalBridgeKit, LastCloseDisablesSensorThenDevice) {
  LegacyCameraHarness harness(LegacyHarnessCamera::kKitUsb3, kKitModel);
  RecordingSensorType recording(LegacyCameraHarness::kKitSalType);
  ZTDEVICEHANDLE* first = harness.Open();
  ASSERT_NE(nullptr, first);
  ZTDEVICEHANDLE* second = harness.Open();
  ASSERT_NE(nullptr, second);
  RecordingSensor().calls.clear();
  EXPECT_EQ(KV_OK, ztUninitialize(second));
  EXPECT_EQ(Calls{}, RecordingSensor().calls) << "not the last close";
  EXPECT_EQ(KV_OK, ztUninitialize(first));
  EXPECT_EQ((Calls{"DisableSensor", "DisableDevice"}), RecordingSensor().calls);
}

// An accepted change ends with the sensor layer's context call: FPGA
// registers 8 and 9 written, the settings ring index advanced.
TEST(SalBridgeKit, AcceptedChangeEndsWithTheContextCall) {
  LegacyCameraHarness harness(LegacyHarnessCamera::kKitUsb3, kKitModel);
  RecordingSensorType recording(LegacyCameraHarness::kKitSalType);
  ZTDEVICEHANDLE* handle = harness.Open();
  ASSERT_NE(nullptr, handle);
  _CAMERA* camera = handle->camera;
  camera->model_family = 5;
  ztctx::CurrentSettingsRecord(camera)->context_id = 0x21;
  ztctx::CurrentSettingsRecord(camera)->output_bit_depth = 8;
  *ztctx::SettingsRingIndex(camera) = 255;
  fakehw::LegacyUsb3Camera* kit = harness.kit_camera();
  size_t writes_8 = kit->FpgaValues(8).size();
  size_t writes_9 = kit->FpgaValues(9).size();
  size_t ring_at_width = 0;
  RecordingSensor().on_call = [&](const std::string& slot) {
    if (slot == "SetWidth") ring_at_width = static_cast<size_t>(*ztctx::SettingsRingIndex(camera));
  };
  EXPECT_EQ(0, DeviceSal_SetWidth(handle, camera, 1280));
  EXPECT_EQ(255u, ring_at_width) << "the context call comes after the setter";
  EXPECT_EQ(0, *ztctx::SettingsRingIndex(camera)) << "advanced with eight-bit wrap";
  ASSERT_EQ(writes_8 + 1, kit->FpgaValues(8).size());
  ASSERT_EQ(writes_9 + 1, kit->FpgaValues(9).size());
  EXPECT_EQ(0x2108, kit->FpgaValues(8).back());
  EXPECT_EQ(1, kit->FpgaValues(9).back());
  // A refused change calls nothing and leaves the ring.
  writes_8 = kit->FpgaValues(8).size();
  EXPECT_EQ(11, DeviceSal_SetWidth(handle, camera, 1282));
  EXPECT_EQ(writes_8, kit->FpgaValues(8).size());
  EXPECT_EQ(0, *ztctx::SettingsRingIndex(camera));
  RecordingSensor().on_call = nullptr;
  EXPECT_EQ(KV_OK, ztUninitialize(handle));
}

}  // namespace sal_bridge_test
