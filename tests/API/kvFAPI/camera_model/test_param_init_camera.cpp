// The open-time initialisation over a fake camera: the steps whose outcome
// depends on what the camera answers (its lines, the bandwidth it
// delivers and the limit it allows, the multi-slope and temperature
// features of cooled models) and the quiet reads of the debounce maxima.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/KvApiToGentlParamInitialize.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "kvApi/kv3SupportedParams.h"
#include "model_fixture.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"

namespace {

using modeltest::kBufferInfoTimestamp;
using modeltest::kStreamInfoAlignment;
using modeltest::kStreamInfoAnnounceLimit;
using modeltest::kStreamInfoQueueMax;
using modeltest::ModelFixture;

constexpr int32_t kSimulatedModel = 142;
constexpr uint32_t kGeneratorFpga = 1;
constexpr uint64_t kBytesPerSecondPerMbit = 125000;

// A frame of 1,250,000 bytes every 9.995 ms: 1000.5 Mbit/s, measured as
// 1000 (the rate is truncated to whole Mbit/s).
constexpr uint32_t kFramePayload = 1250000;
constexpr uint64_t kFramePeriodNs = 9995000;
constexpr uint64_t kFirstStampNs = 7'000'000'000ull;
constexpr uint32_t kMeasuredMbit = 1000;

// GenTL line formats and modes.
constexpr uint32_t kFormatPlain = 0;
constexpr uint32_t kFormatBidirectional = 1;
constexpr uint32_t kFormatLed = 2;
constexpr uint32_t kFormatUnknown = 4;
constexpr uint32_t kModeInput = 0;
constexpr uint32_t kModeOutput = 1;

struct FakeLine {
  uint32_t format;
  uint32_t mode;
};

// A mono camera with the ranges the initialisation reads, the lines of the
// test and a streaming producer for the bandwidth measurement (off until a
// test streams).
class ParamInitCamera : public ModelFixture {
 protected:
  ParamInitCamera() {
    // The simulated camera's model, whose output formats the supported-
    // parameter table lists.
    model_->device_model_id.value = kSimulatedModel;
    AcceptPixelFormats({kMono8});
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
    SetRange(FGenTL_FID_Width, 1024, 16, 1024, 16);
    SetRange(FGenTL_FID_Height, 512, 8, 512, 8);
    SetRange(FGenTL_FID_OffsetX, 0, 0, 0, 16);
    SetRange(FGenTL_FID_OffsetY, 0, 0, 0, 8);
    port_.Set<float>(FGenTL_FID_ExposureTime + 4, 30.0f);
    port_.Set<float>(FGenTL_FID_ExposureTime + 8, 2000000.0f);
    port_.Set<float>(FGenTL_FID_Gain + 4, 0.0f);
    port_.Set<float>(FGenTL_FID_Gain + 8, 24.0f);
    SetRange(FGenTL_FID_AcquisitionBurstFrameCount, 1, 1, 100, 1);
    port_.Set<int32_t>(FGenTL_FID_SensorShutterMode, 0);
    SetRange(FGenTL_FID_SensorBitDepth, 12, 8, 12, 2);
    SetRange(FGenTL_FID_LineDebounceTimeFallingEdge, 0, 0, 5000, 1);
    SetRange(FGenTL_FID_LineDebounceTimeRisingEdge, 0, 0, 6000, 1);
    port_.Set<uint32_t>(FGenTL_FID_DeviceLinkThroughputLimitMode, 0);
    port_.Set<uint64_t>(FGenTL_FID_DeviceLinkThroughputLimit_Max, 0);

    // Lines: the selector accepts the indices of the test's lines; format
    // and mode follow the selected line.
    port_.AnswerWrites(FGenTL_FID_LineSelector_Settable, [this](uint32_t index) {
      return index < lines_.size() ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
    port_.OnWrite(FGenTL_FID_LineSelector, [this](const uint8_t* bytes, size_t size) {
      if (size != sizeof(uint32_t)) return GC_ERR_INVALID_BUFFER;
      std::memcpy(&selected_line_, bytes, sizeof(selected_line_));
      return GC_ERR_SUCCESS;
    });
    port_.OnRead(FGenTL_FID_LineFormat, [this](void* buffer, size_t* size) {
      return AnswerOfLine(&FakeLine::format, buffer, size);
    });
    port_.OnRead(FGenTL_FID_LineMode, [this](void* buffer, size_t* size) {
      return AnswerOfLine(&FakeLine::mode, buffer, size);
    });
    port_.AnswerWrites(FGenTL_FID_LineMode_Settable, [](uint32_t mode) {
      return mode <= kModeOutput ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });

    // What the bandwidth measurement needs: the payload, the producer's
    // limits and a counter test pattern made by the FPGA; no frame buffer.
    port_.Set<uint32_t>(FGenTL_FID_PayloadSize, kFramePayload);
    port_.SetStreamInfo(kStreamInfoAlignment, 0);
    port_.SetStreamInfo(kStreamInfoAnnounceLimit, 8);
    port_.SetStreamInfo(kStreamInfoQueueMax, 8);
    port_.AnswerWrites(FGenTL_FID_TestPatternGeneratorSelector_Settable, [](uint32_t generator) {
      return generator == kGeneratorFpga ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
    for (uint32_t check : {FGenTL_FID_DPUnitSelector_Settable, FGenTL_FID_DPProcSelector_Settable,
                           FGenTL_FID_DPParamSelector_Settable}) {
      port_.AnswerWrites(check, [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
    }

    // Measure only for the warm-up and the first rate; no measurement
    // unless a test asks for it.
    model_->ext_feature_values = 0.0f;
    model_->auto_bandwidth_calculation.value = 0;
    // The camera's data as they come: the output needs no processing chain
    // (the model here belongs to no device).
    model_->imgdataformat.value = KV_FRM_TRANSPORT_DATA;
    // The model starts with the limit mode on; off here, so that the
    // initialisation's own setting shows.
    model_->limit_bandwidth_mode.value = 0;
  }

  void SetRange(uint32_t feature, uint32_t value, uint32_t minimum, uint32_t maximum,
                uint32_t increment) {
    port_.Set<uint32_t>(feature, value);
    port_.Set<uint32_t>(feature + 4, minimum);
    port_.Set<uint32_t>(feature + 8, maximum);
    port_.Set<uint32_t>(feature + 0xC, increment);
  }

  // Frames of kFramePayload bytes every kFramePeriodNs by their timestamps.
  void StreamAtOneGigabit() {
    port_.StreamQueuedBuffers(
        kBufferInfoTimestamp,
        [](uint64_t frame) { return kFirstStampNs + frame * kFramePeriodNs; }, 0);
  }

  int32_t Initialize(std::string* log = nullptr) {
    int32_t result = -1;
    const std::string text = Logged([&] { result = model_->InitializeParameters(); });
    if (log != nullptr) *log = text;
    return result;
  }

  std::vector<uint64_t> WideWritesTo(uint32_t address) const {
    std::vector<uint64_t> values;
    for (const auto& [where, bytes] : port_.writes()) {
      if (where != address || bytes.size() != sizeof(uint64_t)) continue;
      uint64_t value = 0;
      std::memcpy(&value, bytes.data(), sizeof(value));
      values.push_back(value);
    }
    return values;
  }

  std::vector<FakeLine> lines_;
  uint32_t selected_line_ = 0;
  // A camera without flash files: the sensor-defect lists are not found.
  FakeCameraFiles files_{port_};

 private:
  GC_ERROR AnswerOfLine(uint32_t FakeLine::*field, void* buffer, size_t* size) const {
    if (*size != sizeof(uint32_t)) return GC_ERR_INVALID_BUFFER;
    if (selected_line_ >= lines_.size()) return GC_ERR_INVALID_INDEX;
    const uint32_t value = lines_[selected_line_].*field;
    std::memcpy(buffer, &value, sizeof(value));
    return GC_ERR_SUCCESS;
  }
};

// ---- digital lines ----

TEST_F(ParamInitCamera, SelectorMaximaCountTheCamerasLines) {
  GoOnline();
  struct Case {
    const char* what;
    std::vector<FakeLine> lines;
    int32_t inputs;
    int32_t outputs;
    int32_t leds;
  } cases[] = {
      {"an input and an output", {{kFormatPlain, kModeInput}, {kFormatPlain, kModeOutput}}, 1, 1,
       0},
      {"two bidirectional lines, each entered twice",
       {{kFormatBidirectional, kModeInput}, {kFormatBidirectional, kModeOutput}}, 2, 2, 0},
      {"an LED and a line of an unknown format", {{kFormatLed, 0}, {kFormatUnknown, 0}}, 0, 0, 1},
      {"no lines", {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines_ = c.lines;
    std::memset(&model_->digital_lines, 0, sizeof(model_->digital_lines));
    ASSERT_EQ(KV_OK, Initialize());
    EXPECT_EQ(c.inputs, model_->gpi_selector.maximum);
    EXPECT_EQ(c.outputs, model_->gpo_selector.maximum);
    EXPECT_EQ(c.leds, model_->led_selector.maximum);
    EXPECT_EQ(c.inputs + c.outputs + c.leds, model_->digital_lines.count);
  }
}

// Two bidirectional lines on an ordinary model: each line is an output and
// an input, numbered independently, both on the same GenTL line.
TEST_F(ParamInitCamera, BidirectionalLinesGetAnOutputAndAnInputId) {
  GoOnline();
  lines_ = {{kFormatBidirectional, kModeInput}, {kFormatBidirectional, kModeOutput}};
  ASSERT_EQ(KV_OK, Initialize());
  for (int32_t id = 1; id <= 2; ++id) {
    int32_t input_line = -1;
    int32_t output_line = -1;
    ASSERT_EQ(KV_OK, model_->digital_lines.GetGenTlIdFromKvApiId(kGenTlLineInput, id, &input_line));
    ASSERT_EQ(KV_OK,
              model_->digital_lines.GetGenTlIdFromKvApiId(kGenTlLineOutput, id, &output_line));
    EXPECT_EQ(id - 1, input_line);
    EXPECT_EQ(id - 1, output_line);
  }
}

// Bidirectional lines of a line-mode model: one input-and-output record
// (kvAPI id the larger of the two counters) when the camera accepts both
// line modes, else one record by the line's current mode; other models
// enter such a line twice.
TEST_F(ParamInitCamera, LineModeModelsMapBidirectionalLinesByTheirModes) {
  GoOnline();
  struct Record {
    uint8_t input;
    uint8_t output;
    int32_t kvapi_id;
    int32_t gentl_line;
  };
  struct Case {
    const char* what;
    bool line_mode_model;
    bool both_modes_settable;
    std::vector<FakeLine> lines;
    std::vector<Record> records;
  } cases[] = {
      {"both modes settable",
       true,
       true,
       {{kFormatPlain, kModeOutput}, {kFormatBidirectional, kModeInput},
        {kFormatBidirectional, kModeOutput}},
       {{0, 1, 1, 0}, {1, 1, 2, 1}, {1, 1, 3, 2}}},
      {"only the current mode settable",
       true,
       false,
       {{kFormatBidirectional, kModeInput}, {kFormatBidirectional, kModeOutput},
        {kFormatPlain, kModeInput}},
       {{1, 0, 1, 0}, {0, 1, 1, 1}, {1, 0, 2, 2}}},
      {"an ordinary model",
       false,
       true,
       {{kFormatBidirectional, kModeInput}},
       {{0, 1, 1, 0}, {1, 0, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines_ = c.lines;
    const bool both = c.both_modes_settable;
    port_.AnswerWrites(FGenTL_FID_LineMode_Settable, [this, both](uint32_t mode) {
      const bool settable = mode <= kModeOutput && (both || mode == lines_[selected_line_].mode);
      return settable ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
    std::memset(&model_->digital_lines, 0, sizeof(model_->digital_lines));
    const int32_t model_id = model_->device_model_id.value;
    KvInitializeModelTables tables = KvInitialize_ShippedModelTables();
    tables.line_mode_models = &model_id;
    tables.line_mode_count = c.line_mode_model ? 1 : 0;
    const KvInitializeModelTables* previous = KvInitialize_SetModelTables(&tables);
    const int32_t result = Initialize();
    KvInitialize_SetModelTables(previous);
    ASSERT_EQ(KV_OK, result);
    ASSERT_EQ(static_cast<int32_t>(c.records.size()), model_->digital_lines.count);
    for (size_t i = 0; i < c.records.size(); ++i) {
      const GenTlLineRecord& line = model_->digital_lines.lines[i];
      EXPECT_EQ(c.records[i].input, line.is_input) << i;
      EXPECT_EQ(c.records[i].output, line.is_output) << i;
      EXPECT_EQ(0, line.is_led) << i;
      EXPECT_EQ(c.records[i].kvapi_id, line.kvapi_id) << i;
      EXPECT_EQ(c.records[i].gentl_line, line.gentl_line_id) << i;
    }
  }
}

TEST_F(ParamInitCamera, CameraWithoutLineFormatMapsNoLinesAndWarns) {
  GoOnline();
  lines_ = {{kFormatPlain, kModeInput}, {kFormatPlain, kModeOutput}};
  port_.Fail(FGenTL_FID_LineFormat, GC_ERR_NOT_IMPLEMENTED);
  std::string log;
  ASSERT_EQ(KV_OK, Initialize(&log));
  EXPECT_EQ(0, model_->digital_lines.count);
  EXPECT_EQ(0, model_->gpi_selector.maximum);
  EXPECT_EQ(0, model_->gpo_selector.maximum);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::InitializeParameters - Warning: Camera does not "
                     "support LineFormat feature. Digital IO will not be mapped\n"));
}

// ---- automatic bandwidth limit ----

// A measurement of 1000 Mbit/s: the limit is 80 % of it unless the
// camera's maximum is lower. Offline the maximum is the model's own (in
// Mbit/s, as given); online it is the camera's, which reads in multiples
// of 8 Mbit/s, and the limit and its mode are written to the camera.
struct BandwidthRow {
  const char* what;
  bool online;
  uint64_t maximum;  // Mbit/s offline, bytes per second online
  bool mode_refused;
  int32_t limit;
  bool limited;  // the maximum is the limit
  int32_t safe_mbyte;
  int32_t mode;
};

void PrintTo(const BandwidthRow& row, std::ostream* out) { *out << row.what; }

class ParamInitBandwidthRows : public ParamInitCamera,
                               public ::testing::WithParamInterface<BandwidthRow> {};

TEST_P(ParamInitBandwidthRows, MeasuredBandwidthSetsTheSafeLimit) {
  const BandwidthRow& c = GetParam();
  if (c.online) {
    GoOnline();
    port_.Set<uint64_t>(FGenTL_FID_DeviceLinkThroughputLimit_Max, c.maximum);
  } else {
    model_->limit_bandwidth.maximum = static_cast<int32_t>(c.maximum);
  }
  port_.OnWrite(FGenTL_FID_DeviceLinkThroughputLimitMode,
                [refuse = c.mode_refused](const uint8_t* bytes, size_t size) {
                  uint32_t mode = 0;
                  if (size == sizeof(mode)) std::memcpy(&mode, bytes, sizeof(mode));
                  return refuse && mode == 1 ? GC_ERR_ACCESS_DENIED : GC_ERR_SUCCESS;
                });
  model_->auto_bandwidth_calculation.value = 1;
  StreamAtOneGigabit();

  std::string log;
  ASSERT_EQ(KV_OK, Initialize(&log));
  EXPECT_EQ(kMeasuredMbit, static_cast<uint32_t>(model_->available_bandwidth.value));
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel Auto bandwidth calculation started\n"));
  const std::string finished =
      "KvApiToGentlParamModel Auto bandwidth measurement finished (125MBps). Safe limit set "
      "to: " + std::to_string(c.safe_mbyte) + "MBps\n";
  EXPECT_NE(std::string::npos, log.find(finished));
  const size_t limited = log.find(
      "KvApiToGentlParamModel Warning: Auto bandwidth measurement limited by max_bandwidth "
      "87MBps\n");
  EXPECT_EQ(c.limited, limited != std::string::npos);
  EXPECT_EQ(std::string::npos, log.find("finished unexpectedly"));
  EXPECT_EQ(c.limit, model_->limit_bandwidth.value);
  EXPECT_EQ(c.mode, model_->limit_bandwidth_mode.value);

  const std::vector<uint64_t> limits = WideWritesTo(FGenTL_FID_DeviceLinkThroughputLimit);
  const std::vector<uint32_t> modes = WritesTo(FGenTL_FID_DeviceLinkThroughputLimitMode);
  if (c.online) {
    ASSERT_EQ(1u, limits.size());
    EXPECT_EQ(static_cast<uint64_t>(c.limit) * kBytesPerSecondPerMbit, limits.back());
    // The measurement turned the mode off and back; then the open set it.
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(1u, modes.back());
  } else {
    EXPECT_TRUE(limits.empty());
    for (uint32_t mode : modes) EXPECT_EQ(0u, mode);  // the measurement's own
  }
  EXPECT_EQ(c.mode_refused,
            log.find(modeltest::HeaderLine("SetBandwidthLimitMode/Line:650")) != std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ParamInitBandwidthRows,
    ::testing::Values(
        BandwidthRow{"maximum 700", false, 700, false, 700, true, 87, 0},
        BandwidthRow{"maximum 900", false, 900, false, 800, false, 100, 0},
        BandwidthRow{"camera maximum 900 Mbit/s", true, 112500000, false, 800, false, 100, 1},
        BandwidthRow{"camera maximum 700 Mbit/s, read as 696", true, 87500000, false, 696,
                     true, 87, 1},
        BandwidthRow{"camera refusing the limit mode", true, 112500000, true, 800, false, 100,
                     0}));

TEST_F(ParamInitCamera, FailedMeasurementOnlyLogs) {
  GoOnline();
  // No test pattern generator: the measurement cannot run.
  port_.AnswerWrites(FGenTL_FID_TestPatternGeneratorSelector_Settable,
                     [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
  port_.Set<uint64_t>(FGenTL_FID_DeviceLinkThroughputLimit_Max, 112500000);
  model_->auto_bandwidth_calculation.value = 1;
  model_->limit_bandwidth.value = 123;
  StreamAtOneGigabit();

  std::string log;
  ASSERT_EQ(KV_OK, Initialize(&log));
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel Auto bandwidth calculation Error: finished "
                     "unexpectedly\n"));
  EXPECT_EQ(std::string::npos, log.find("Safe limit set to"));
  EXPECT_EQ(123, model_->limit_bandwidth.value);
  EXPECT_EQ(0, model_->limit_bandwidth_mode.value);
  EXPECT_TRUE(WideWritesTo(FGenTL_FID_DeviceLinkThroughputLimit).empty());
  EXPECT_TRUE(WritesTo(FGenTL_FID_DeviceLinkThroughputLimitMode).empty());
  EXPECT_EQ(0u, port_.stream_starts());
}

TEST_F(ParamInitCamera, NoMeasurementWhenTheCalculationIsOff) {
  GoOnline();
  StreamAtOneGigabit();
  std::string log;
  ASSERT_EQ(KV_OK, Initialize(&log)) << log;
  EXPECT_EQ(0u, port_.stream_starts());
  EXPECT_EQ(std::string::npos, log.find("Auto bandwidth"));
  EXPECT_TRUE(WideWritesTo(FGenTL_FID_DeviceLinkThroughputLimit).empty());
}

TEST_F(ParamInitCamera, ExposureLimitsOutsideTheUnsignedRangeAreHeldAtItsEnds) {
  const struct {
    float minimum;
    float maximum;
    uint32_t limit_minimum;
    uint32_t limit_maximum;
  } rows[] = {
      {30.0f, 2000000.0f, 30, 2000000},
      // A negative minimum is 0, not 2^32 - 1 above the maximum.
      {-1.0f, 2000000.0f, 0, 2000000},
      // A maximum past 32 bits is the largest limit, not its low bits.
      {30.0f, 1.0e10f, 30, UINT32_MAX},
      {std::nanf(""), 2000000.0f, 0, 2000000},
  };
  GoOnline();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.maximum);
    port_.Set<float>(FGenTL_FID_ExposureTime + 4, row.minimum);
    port_.Set<float>(FGenTL_FID_ExposureTime + 8, row.maximum);
    std::string log;
    ASSERT_EQ(KV_OK, Initialize(&log)) << log;
    EXPECT_EQ(row.limit_minimum, static_cast<uint32_t>(model_->ae_max_limit.minimum));
    EXPECT_EQ(row.limit_maximum, static_cast<uint32_t>(model_->ae_max_limit.maximum));
  }
}

// The auto-exposure ceiling is held inside the exposure range: a camera
// whose longest exposure is shorter than the default ceiling reads back a
// ceiling its setter takes.
TEST_F(ParamInitCamera, TheExposureCeilingLiesInsideTheExposureRange) {
  GoOnline();
  std::string log;
  ASSERT_EQ(KV_OK, Initialize(&log)) << log;
  const int32_t default_ceiling = model_->ae_max_limit.value;
  ASSERT_GT(default_ceiling, 1000);
  port_.Set<float>(FGenTL_FID_ExposureTime + 4, 30.0f);
  port_.Set<float>(FGenTL_FID_ExposureTime + 8, static_cast<float>(default_ceiling / 2));
  ASSERT_EQ(KV_OK, Initialize(&log)) << log;
  EXPECT_EQ(default_ceiling / 2, model_->ae_max_limit.value);
  EXPECT_LE(model_->ae_max_limit.value, model_->ae_max_limit.maximum);
  EXPECT_EQ(KV_OK, SetInt("ae_max_limit", model_->ae_max_limit.value));
}

// ---- cooled multi-slope models ----

// The built-in supported-parameter rows without the model's RAW16 output,
// for the life of the object.
class WithoutRaw16Output {
 public:
  explicit WithoutRaw16Output(uint32_t model_id) {
    const Kv3SupportedParamTable* built_in = kv3API_SupportedParamTable();
    for (size_t i = 0; i < built_in->count; ++i) {
      const Kv3SupportedParamRow& row = built_in->rows[i];
      if (row.model_id == model_id && std::strcmp(row.name, "imgdataformat") == 0 &&
          row.value == KV_RAW16) {
        continue;
      }
      rows_.push_back(row);
    }
    table_ = Kv3SupportedParamTable{rows_.data(), rows_.size()};
    previous_ = kv3API_SetSupportedParamTable(&table_);
  }
  ~WithoutRaw16Output() { kv3API_SetSupportedParamTable(previous_); }
  WithoutRaw16Output(const WithoutRaw16Output&) = delete;
  WithoutRaw16Output& operator=(const WithoutRaw16Output&) = delete;

 private:
  std::vector<Kv3SupportedParamRow> rows_;
  Kv3SupportedParamTable table_{};
  const Kv3SupportedParamTable* previous_ = nullptr;
};

class ParamInitCooledGroups : public ParamInitCamera {
 protected:
  // The cooled groups start at RAW16, which these tests keep from the model's
  // output formats so that the initialisation ends there.
  WithoutRaw16Output rows_{kSimulatedModel};

  ParamInitCooledGroups() {
    GoOnline();
    port_.Set<int32_t>(FGenTL_FID_MultiSlopeMode, 1);
    port_.Set<float>(FGenTL_FID_DeviceTemperatureControlTarget, -10.0f);
    port_.Set<float>(FGenTL_FID_DeviceTemperatureControlTarget_Min, -25.0f);
    port_.Set<float>(FGenTL_FID_DeviceTemperatureControlTarget_Max, 20.0f);
    // The model's own starting values, which the camera's replace.
    model_->target_temp.value = 99.0f;
    model_->target_temp.minimum = 98.0f;
    model_->target_temp.maximum = 97.0f;
  }
  int32_t InitializeAs(KvModelGroup group, std::string* log = nullptr) {
    const KvModelGroupRow row = {model_->device_model_id.value, group};
    KvInitializeModelTables tables = KvInitialize_ShippedModelTables();
    tables.groups = &row;
    tables.group_count = 1;
    const KvInitializeModelTables* previous = KvInitialize_SetModelTables(&tables);
    const int32_t result = Initialize(log);
    KvInitialize_SetModelTables(previous);
    return result;
  }
};

TEST_F(ParamInitCooledGroups, EachSubGroupAppliesItsSettings) {
  const struct Case {
    KvModelGroup group;
    int32_t shutter_type;
    int32_t hdr;  // value and maximum
    bool multi_slope_read;
  } cases[] = {
      {kKvModelGroupCooledMultiSlope1, 1, 1, true},
      {kKvModelGroupCooledMultiSlope2, 0, 1, true},
      {kKvModelGroupCooledMultiSlope3, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.group));
    port_.ClearReads();
    model_->imgdataformat.value = KV_MONO8;
    model_->rescan_pixel_formats = 0;
    model_->auto_bandwidth_calculation = {0, 0, 0, 1};
    // The measurement the group turns on ends at once: no generator.
    port_.AnswerWrites(FGenTL_FID_TestPatternGeneratorSelector_Settable,
                       [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
    // The groups' RAW16 output is not among the model's output formats:
    // the initialisation ends at the output format, after all of the above.
    std::string log;
    EXPECT_EQ(KV_PARAM_NOT_SETTABLE, InitializeAs(c.group, &log));
    EXPECT_NE(std::string::npos, log.find("InitializeParameters/Line:582"));

    EXPECT_EQ(c.shutter_type, model_->shutter_type.value);
    EXPECT_EQ(c.hdr, model_->hdr.value);
    EXPECT_EQ(c.hdr, model_->hdr.maximum);
    EXPECT_EQ(c.multi_slope_read, ReadFrom(FGenTL_FID_MultiSlopeMode));
    // The common settings of the three.
    EXPECT_EQ(1, model_->rescan_pixel_formats);
    EXPECT_EQ(1024, model_->acq_transport_buffer_size.increment);
    EXPECT_EQ(6, model_->imgdataformat.value);
    EXPECT_EQ(1, model_->binning_selector.value);
    EXPECT_EQ(1, model_->iscooled.value);
    EXPECT_EQ(1, model_->iscooled.minimum);
    EXPECT_EQ(1, model_->iscooled.maximum);
    EXPECT_EQ(1, model_->iscooled.increment);
    EXPECT_EQ(0, model_->cooling.value);
    EXPECT_EQ(0, model_->cooling.minimum);
    EXPECT_EQ(1, model_->cooling.maximum);
    EXPECT_EQ(1, model_->cooling.increment);
    EXPECT_EQ(1, model_->auto_bandwidth_calculation.value);
    EXPECT_EQ(0, model_->auto_bandwidth_calculation.minimum);
    EXPECT_EQ(1, model_->auto_bandwidth_calculation.maximum);
    EXPECT_EQ(-10.0f, model_->target_temp.value);
    EXPECT_EQ(-25.0f, model_->target_temp.minimum);
    EXPECT_EQ(20.0f, model_->target_temp.maximum);
    int64_t bytes = static_cast<int64_t>(model_->acq_buffer_size.value) *
                    model_->acq_buffer_size_unit.value;
    EXPECT_EQ(0x10000000, bytes);
    EXPECT_EQ(3, model_->buffers_queue_size.value);
  }
}

TEST_F(ParamInitCooledGroups, FailingMultiSlopeReadEndsTheInitialisation) {
  port_.Fail(FGenTL_FID_MultiSlopeMode, GC_ERR_ACCESS_DENIED);
  for (KvModelGroup group : {kKvModelGroupCooledMultiSlope1, kKvModelGroupCooledMultiSlope2}) {
    SCOPED_TRACE(static_cast<int>(group));
    int32_t mode = 0;
    const int32_t refused = model_->GetHDR(&mode);
    ASSERT_NE(KV_OK, refused);
    port_.ClearReads();
    model_->imgdataformat.value = KV_MONO8;
    EXPECT_EQ(refused, InitializeAs(group));
    // Nothing after the group's multi-slope read: no common settings, no
    // buffer sizes, no device version.
    EXPECT_EQ(KV_MONO8, model_->imgdataformat.value);
    EXPECT_FALSE(ReadFrom(FGenTL_FID_DeviceVersion));
  }
  // The third sub-group reads no multi-slope mode and completes.
  model_->imgdataformat.value = KV_MONO8;
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, InitializeAs(kKvModelGroupCooledMultiSlope3));
  EXPECT_TRUE(ReadFrom(FGenTL_FID_DeviceVersion));
}

TEST_F(ParamInitCooledGroups, TargetTemperatureKeepsTheModelsValuesWhenTheCameraHasNone) {
  for (uint32_t feature : {FGenTL_FID_DeviceTemperatureControlTarget,
                           FGenTL_FID_DeviceTemperatureControlTarget_Min,
                           FGenTL_FID_DeviceTemperatureControlTarget_Max}) {
    port_.Fail(feature, GC_ERR_NOT_IMPLEMENTED);
  }
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, InitializeAs(kKvModelGroupCooledMultiSlope3));
  EXPECT_EQ(99.0f, model_->target_temp.value);
  EXPECT_EQ(98.0f, model_->target_temp.minimum);
  EXPECT_EQ(97.0f, model_->target_temp.maximum);
  EXPECT_EQ(1, model_->iscooled.value);
}

// ---- debounce maxima without messages ----

// The debounce maxima are read with this thread's messages off: their
// failures print nothing, while another thread that logs meanwhile is
// still heard, and the trace level is never touched.
TEST_F(ParamInitCamera, DebounceReadsAreQuietOnlyOnTheirOwnThread) {
  GoOnline();
  const char* kOtherThread = "message of another thread during the debounce read\n";
  std::atomic<int> reads{0};
  std::atomic<int> quiet_during_read{0};
  std::atomic<int> trace_level_during_read{-1};
  port_.OnRead(FGenTL_FID_LineDebounceTimeFallingEdge_Max, [&](void*, size_t*) {
    ++reads;
    quiet_during_read = kvAPI_LogIsQuiet();
    trace_level_during_read = TraceLevel;
    std::thread other([&] { KV_LOG(KV_DL_ERROR, "%s", kOtherThread); });
    other.join();
    return GC_ERR_ACCESS_DENIED;
  });
  port_.Fail(FGenTL_FID_LineDebounceTimeRisingEdge_Max, GC_ERR_ACCESS_DENIED);

  std::string log;
  ASSERT_EQ(KV_OK, Initialize(&log));
  EXPECT_EQ(1, reads.load());
  EXPECT_EQ(1, quiet_during_read.load());
  EXPECT_EQ(0, trace_level_during_read.load());  // the level Logged runs at
  EXPECT_NE(std::string::npos, log.find(kOtherThread));
  EXPECT_EQ(std::string::npos, log.find("GetGPIDebounceFallingEdge_Max"));
  EXPECT_EQ(std::string::npos, log.find("GetGPIDebounceRisingEdge_Max"));
  // The scope ended with the step.
  EXPECT_EQ(0, kvAPI_LogIsQuiet());
  // The same failing reads outside the step are heard.
  int32_t maximum = 0;
  const std::string direct =
      Logged([&] { EXPECT_NE(KV_OK, model_->GetGPIDebounceRisingEdge_Max(&maximum)); });
  EXPECT_NE(std::string::npos, direct.find("GetGPIDebounceRisingEdge_Max"));
}

}  // namespace
