// The open-time initialisation of the parameter model on a generic
// simulated camera opened through the public entry points.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/KvApiToGentlParamInitialize.h"
#include "API/kvFAPI/camera_model/KvApiToGentlParamModel.h"
#include "simulated_device_fixture.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace {

using simdevice::SimulatedDevice;

constexpr int32_t k512MiB = 0x20000000;

using ParamInitSimulator = SimulatedDevice;

int32_t ReadInt(KvApiToGentlParamModel& model, uint32_t address) {
  int32_t value = 0;
  EXPECT_EQ(KV_OK, model.gentl_.GetReg(address, &value));
  return value;
}
float ReadFloat(KvApiToGentlParamModel& model, uint32_t address) {
  float value = 0.0f;
  uint64_t size = sizeof(value);
  EXPECT_EQ(KV_OK, model.gentl_.GetReg(address, &value, &size));
  return value;
}

TEST_F(ParamInitSimulator, OpenedCameraReadsItsRangesAndTheOpenDefaults) {
  KvApiToGentlParamModel& m = model();
  int32_t value = 0;
  ASSERT_EQ(KV_OK, GetInt("width:max", &value));
  const int32_t width_max = value;
  ASSERT_EQ(KV_OK, GetInt("width", &value));
  EXPECT_EQ(width_max, value);
  EXPECT_EQ(static_cast<int32_t>(simdevice::kSensorWidth), width_max);
  ASSERT_EQ(KV_OK, GetInt("height:max", &value));
  const int32_t height_max = value;
  ASSERT_EQ(KV_OK, GetInt("height", &value));
  EXPECT_EQ(height_max, value);
  EXPECT_EQ(static_cast<int32_t>(simdevice::kSensorHeight), height_max);

  EXPECT_EQ(ReadFloat(m, FGenTL_FID_ExposureTime_Min), m.exposure.minimum);
  EXPECT_EQ(ReadFloat(m, FGenTL_FID_ExposureTime_Max), m.exposure.maximum);
  EXPECT_LT(m.exposure.minimum, m.exposure.maximum);

  // The selectors count the line table. The generic simulator cannot
  // select a line (its line selector answers 26), so the mapping ends at
  // once and the table stays empty.
  EXPECT_EQ(m.digital_lines.GetLineCount(kGenTlLineInput), m.gpi_selector.maximum);
  EXPECT_EQ(m.digital_lines.GetLineCount(kGenTlLineOutput), m.gpo_selector.maximum);
  EXPECT_EQ(0, m.digital_lines.count);

  // Mono8 to Mono12 (and Mono12p) are accepted.
  ASSERT_EQ(KV_OK, GetInt("output_bit_depth:min", &value));
  EXPECT_EQ(8, value);
  ASSERT_EQ(KV_OK, GetInt("output_bit_depth:max", &value));
  EXPECT_EQ(12, value);

  char version[101] = {};
  ASSERT_EQ(KV_OK, m.gentl_.GetReg(FGenTL_FID_DeviceVersion, version, 100));
  EXPECT_STREQ(version, m.hw_revision_text);
  EXPECT_NE(0u, std::strlen(m.hw_revision_text));

  int32_t unit = 0;
  ASSERT_EQ(KV_OK, GetInt("acq_buffer_size", &value));
  ASSERT_EQ(KV_OK, GetInt("acq_buffer_size_unit", &unit));
  EXPECT_EQ(static_cast<int64_t>(k512MiB), static_cast<int64_t>(value) * unit);
  ASSERT_EQ(KV_OK, GetInt("buffers_queue_size", &value));
  EXPECT_EQ(3, value);
  EXPECT_EQ(10, m.ext_feature_selector.value);

  // The default KV_MONO8 output chose Mono8 in the camera and built the
  // chain with its bad-pixel stage, which an offset set needs.
  EXPECT_EQ(static_cast<int32_t>(kMono8), ReadInt(m, FGenTL_FID_PixelFormat));
  EXPECT_NE(0u, device().processors_chain_.GetProcessorsCount());
  EXPECT_NE(nullptr, Stage(KVP_PROC_TYPE_BadPixelsCorrection));
}

// The simulated camera has two lines by its line selector, of the plain
// format and the input mode, but no handler that selects one: the
// selection answers 26 and the mapping stops at once, so the open maps no
// line. With the selection taken, its two lines become two inputs.
TEST_F(ParamInitSimulator, SelectorMaximaComeFromTheSimulatorsTwoLines) {
  KvApiToGentlParamModel& m = model();
  EXPECT_EQ(KV_OK, m.gentl_.SetReg(FGenTL_FID_LineSelector_Settable, 0u));
  EXPECT_EQ(KV_OK, m.gentl_.SetReg(FGenTL_FID_LineSelector_Settable, 1u));
  EXPECT_NE(KV_OK, m.gentl_.SetReg(FGenTL_FID_LineSelector_Settable, 2u));
  EXPECT_EQ(KV_NOT_IMPLEMENTED, m.gentl_.SetReg(FGenTL_FID_LineSelector, 0u));
  int32_t value = -1;
  ASSERT_EQ(KV_OK, GetInt("gpi_selector:max", &value));
  EXPECT_EQ(0, value);
  ASSERT_EQ(KV_OK, GetInt("gpo_selector:max", &value));
  EXPECT_EQ(0, value);

  simdevice::AcceptedWrites selection({FGenTL_FID_LineSelector});
  std::memset(&m.digital_lines, 0, sizeof(m.digital_lines));
  ASSERT_EQ(KV_OK, m.InitializeParameters());
  EXPECT_EQ((std::vector<uint32_t>{0, 1}), selection.ValuesOf(FGenTL_FID_LineSelector));
  ASSERT_EQ(KV_OK, GetInt("gpi_selector:max", &value));
  EXPECT_EQ(2, value);
  ASSERT_EQ(KV_OK, GetInt("gpo_selector:max", &value));
  EXPECT_EQ(0, value);
  for (int32_t input = 1; input <= 2; ++input) {
    int32_t line = -1;
    ASSERT_EQ(KV_OK, m.digital_lines.GetGenTlIdFromKvApiId(kGenTlLineInput, input, &line));
    EXPECT_EQ(input - 1, line);
  }
}

// Right after the open the chain is there with its bad-pixel stage, which
// an offset set updates. The simulated camera itself sets no offset (26);
// with its offset write taken the set succeeds.
TEST_F(ParamInitSimulator, OffsetSetRightAfterOpenReachesTheChain) {
  EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("offsetX", 0));
  simdevice::AcceptedWrites offsets({FGenTL_FID_OffsetX});
  ASSERT_EQ(KV_OK, SetInt("offsetX", 0));
  EXPECT_EQ(std::vector<uint32_t>{0}, offsets.ValuesOf(FGenTL_FID_OffsetX));
  ASSERT_NE(nullptr, Stage(KVP_PROC_TYPE_BadPixelsCorrection));
  EXPECT_EQ(0.0, StageValue(Stage(KVP_PROC_TYPE_BadPixelsCorrection), "OffsetX"));
  int32_t value = -1;
  ASSERT_EQ(KV_OK, GetInt("offsetX", &value));
  EXPECT_EQ(0, value);
}

TEST_F(ParamInitSimulator, NamePatternsStoreTheSamplingOffsetsOfTheirInputs) {
  KvApiToGentlParamModel& m = model();
  // Four inputs on GenTL lines 3, 2, 1, 0. The simulator's line selection
  // fails, so the mapping keeps a table filled before it.
  constexpr int32_t kInputs = 4;
  struct Case {
    const char* name;
    int32_t start;  // -1: undefined
    int32_t end;
    int32_t readout;
    bool warns;
  } cases[] = {
      {"ZA1234-UC", 24, 16, 0, false},
      {"ZK12-S7", -1, 0, -1, false},
      {"ZV5", 0, 8, -1, false},
      {"ZATG-UC", -1, -1, 0, false},
      {"ZN9-UB2", 4, 20, -1, false},
      {"ZI", 4, 20, -1, false},
      {"ZA1234", -1, -1, -1, true},  // no hyphen: no ZA row applies
      {"Camera_Simulator", -1, -1, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(&m.digital_lines, 0, sizeof(m.digital_lines));
    for (int32_t input = 1; input <= kInputs; ++input) {
      m.digital_lines.AddLine(kGenTlLineInput, input, kInputs - input);
    }
    KvModelSetText(m.device_name_text, c.name);
    int32_t result = -1;
    const std::string log = kvtest::LoggedAt(KV_DL_WARNING, [&] { result = m.InitializeParameters(); });
    ASSERT_EQ(KV_OK, result);
    // Input 1 sits on GenTL line 3: the offsets go to record 3.
    const GenTlLineRecord* line = m.digital_lines.GetLineInfo(3);
    const int32_t expected[] = {c.start, c.end, c.readout};
    for (int32_t point = 0; point < 3; ++point) {
      const GenTlLineSampling* sampling = GenTlDigitalLinesModel::GetLineSettings(line, point);
      ASSERT_NE(nullptr, sampling);
      EXPECT_EQ(expected[point] >= 0 ? 1 : 0, sampling->present) << point;
      if (expected[point] >= 0) {
        EXPECT_EQ(expected[point], sampling->bit_position) << point;
      }
    }
    EXPECT_EQ(c.warns, log.find("KvApiToGentlParamModel::InitializeParameters - Warning: Digital "
                                "lines have no sampling offsets defined\n") != std::string::npos);
  }
  // The ZA row covers all four inputs: input N at 23+N / 15+N / N-1.
  std::memset(&m.digital_lines, 0, sizeof(m.digital_lines));
  for (int32_t input = 1; input <= kInputs; ++input) {
    m.digital_lines.AddLine(kGenTlLineInput, input, kInputs - input);
  }
  KvModelSetText(m.device_name_text, "ZA77-X");
  ASSERT_EQ(KV_OK, m.InitializeParameters());
  for (int32_t input = 1; input <= kInputs; ++input) {
    const GenTlLineRecord* line = m.digital_lines.GetLineInfo(kInputs - input);
    const int32_t expected[] = {23 + input, 15 + input, input - 1};
    for (int32_t point = 0; point < 3; ++point) {
      EXPECT_EQ(1, line->sampling[point].present) << input;
      EXPECT_EQ(expected[point], line->sampling[point].bit_position) << input;
    }
  }
}

TEST_F(ParamInitSimulator, MatchModelNameMatchesTheWholeName) {
  KvModelSetText(model().device_name_text, "ZA1234-UC");
  EXPECT_TRUE(model().MatchModelName("ZA.*-.*"));
  EXPECT_TRUE(model().MatchModelName("ZK.*|ZA.*"));
  EXPECT_FALSE(model().MatchModelName("ZA"));       // a prefix is not the whole name
  EXPECT_FALSE(model().MatchModelName("234-U"));    // nor is a part
  EXPECT_FALSE(model().MatchModelName("za.*"));     // case counts
}

// Each model group's settings, with a one-row group table naming the
// simulated camera's model; the initialisation runs again on the open camera.
TEST_F(ParamInitSimulator, ModelGroupsApplyTheirSettings) {
  KvApiToGentlParamModel& m = model();
  struct Case {
    KvModelGroup group;
    int64_t buffer_bytes;
    int32_t queue;
    int32_t imgdataformat;
    int32_t rescan;
    // The simulator's formats give KV_RAW16 (from its 10- and 12-bit
    // formats) but no KV_RAW8X3 (no three-channel format): that output
    // format step fails with 114, after the group's buffer settings.
    int32_t result;
  } cases[] = {
      {kKvModelGroupDefault, 0x20000000, 3, KV_MONO8, 0, KV_OK},
      {kKvModelGroupRaw16, 0x20000000, 3, 6, 0, KV_OK},
      {kKvModelGroup256MiB, 0x10000000, 3, KV_MONO8, 0, KV_OK},
      {kKvModelGroupLargeBuffer, 0x60000000, 3, KV_MONO8, 0, KV_OK},
      {kKvModelGroupPriority, 0x20000000, 3, KV_MONO8, 0, KV_OK},
      {kKvModelGroupRescan, 0x20000000, 3, KV_MONO8, 1, KV_OK},
      {kKvModelGroupLimitedExposure, 0x08000000, 24, KV_MONO8, 0, KV_OK},
      {kKvModelGroupThreeChannel, 0x10000000, 33, 17, 0, KV_PARAM_NOT_SETTABLE},
      {kKvModelGroup1GiB, 0x40000000, 3, KV_MONO8, 0, KV_OK},
      {kKvModelGroupProcessingHeavy, 0x20000000, 3, 6, 1, KV_OK},
      {kKvModelGroupCooledMultiSlope1, 0x10000000, 3, 6, 1, KV_OK},
      {kKvModelGroupCooledMultiSlope2, 0x10000000, 3, 6, 1, KV_OK},
      {kKvModelGroupCooledMultiSlope3, 0x10000000, 3, 6, 1, KV_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.group));
    const KvModelGroupRow row = {m.device_model_id.value, c.group};
    KvInitializeModelTables tables = KvInitialize_ShippedModelTables();
    tables.groups = &row;
    tables.group_count = 1;
    const KvInitializeModelTables* previous = KvInitialize_SetModelTables(&tables);
    m.imgdataformat.value = KV_MONO8;
    m.rescan_pixel_formats = 0;
    m.exp_priority.minimum = 0.0f;
    m.auto_bandwidth_calculation = {0, 0, 1, 1};
    m.acq_transport_buffer_size.increment = 1;
    std::memset(&m.digital_lines, 0, sizeof(m.digital_lines));
    const int32_t result = m.InitializeParameters();
    KvInitialize_SetModelTables(previous);
    ASSERT_EQ(c.result, result);
    EXPECT_EQ(c.imgdataformat, m.imgdataformat.value);
    int32_t value = 0;
    int32_t unit = 0;
    ASSERT_EQ(KV_OK, GetInt("acq_buffer_size", &value));
    ASSERT_EQ(KV_OK, GetInt("acq_buffer_size_unit", &unit));
    EXPECT_EQ(c.buffer_bytes, static_cast<int64_t>(value) * unit);
    EXPECT_EQ(c.queue, m.buffers_queue_size.value);
    EXPECT_EQ(c.imgdataformat, m.imgdataformat.value);
    EXPECT_EQ(c.rescan, m.rescan_pixel_formats);
    if (c.group == kKvModelGroupPriority) {
      EXPECT_EQ(1.0f, m.exp_priority.minimum);
    }
    if (c.group == kKvModelGroupLimitedExposure) {
      EXPECT_EQ(1000, m.ae_max_limit.value);
      EXPECT_EQ(1000, m.ae_max_limit.maximum);
    }
    if (c.group == kKvModelGroupProcessingHeavy) {
      EXPECT_EQ(7, m.ext_feature_selector.value);
      EXPECT_EQ(1, m.iscooled.value);
      EXPECT_EQ(0, m.auto_bandwidth_calculation.maximum);
    }
    // The cooled multi-slope sub-groups: the simulator's multi-slope mode
    // is on (the first two read it), its shutter mode global (the first
    // sets the rolling shutter).
    const bool cooled = c.group == kKvModelGroupCooledMultiSlope1 ||
                        c.group == kKvModelGroupCooledMultiSlope2 ||
                        c.group == kKvModelGroupCooledMultiSlope3;
    if (cooled) {
      const bool reads_hdr = c.group != kKvModelGroupCooledMultiSlope3;
      EXPECT_EQ(c.group == kKvModelGroupCooledMultiSlope1 ? 1 : 0, m.shutter_type.value);
      EXPECT_EQ(reads_hdr ? 1 : 0, m.hdr.value);
      EXPECT_EQ(reads_hdr ? 1 : 0, m.hdr.maximum);
      EXPECT_EQ(1024, m.acq_transport_buffer_size.increment);
      EXPECT_EQ(1, m.binning_selector.value);
      EXPECT_EQ(1, m.iscooled.value);
      EXPECT_EQ(1, m.cooling.maximum);
      EXPECT_EQ(1, m.auto_bandwidth_calculation.value);
      EXPECT_EQ(1, m.auto_bandwidth_calculation.maximum);
    }
  }
}

TEST_F(ParamInitSimulator, ProcessingThreadsAreCutToEightAndZeroStays) {
  KvApiToGentlParamModel& m = model();
  const struct {
    int32_t before;
    int32_t after;
  } cases[] = {{9, 8}, {8, 8}, {3, 3}, {0, 0}};
  for (const auto& c : cases) {
    m.proc_num_threads.value = c.before;
    std::memset(&m.digital_lines, 0, sizeof(m.digital_lines));
    ASSERT_EQ(KV_OK, m.InitializeParameters());
    EXPECT_EQ(c.after, m.proc_num_threads.value) << c.before;
    EXPECT_EQ(8, m.proc_num_threads.maximum);
  }
}

// Camera-dependent steps with features the camera refuses.
TEST_F(ParamInitSimulator, RefusedSensorBitDepthFallsBackToTen) {
  KvApiToGentlParamModel& m = model();
  std::memset(&m.digital_lines, 0, sizeof(m.digital_lines));
  simdevice::RefusedFeatures refused({FGenTL_FID_SensorBitDepth});
  ASSERT_EQ(KV_OK, m.InitializeParameters());
  EXPECT_EQ(10, m.sensor_bit_depth.value);
  EXPECT_EQ(10, m.sensor_bit_depth.minimum);
  EXPECT_EQ(10, m.sensor_bit_depth.maximum);
}

TEST_F(ParamInitSimulator, Usb3VisionCameraRefusingTestPattern11GetsNoMeasurement) {
  KvApiToGentlParamModel& m = model();
  std::memset(&m.digital_lines, 0, sizeof(m.digital_lines));
  m.is_u3v_device = 1;
  m.auto_bandwidth_calculation = {1, 0, 1, 1};
  simdevice::RefusedFeatures refused({FGenTL_FID_TestPattern_Settable});
  std::string log;
  int32_t result = -1;
  log = kvtest::LoggedAt(KV_DL_TRACE, [&] { result = m.InitializeParameters(); });
  ASSERT_EQ(KV_OK, result);
  EXPECT_EQ(0, m.auto_bandwidth_calculation.value);
  EXPECT_EQ(0, m.auto_bandwidth_calculation.minimum);
  EXPECT_EQ(0, m.auto_bandwidth_calculation.maximum);
  EXPECT_EQ(std::string::npos, log.find("Auto bandwidth calculation started"));
  int32_t value = 0;
  int32_t unit = 0;
  ASSERT_EQ(KV_OK, GetInt("acq_buffer_size", &value));
  ASSERT_EQ(KV_OK, GetInt("acq_buffer_size_unit", &unit));
  EXPECT_EQ(0x10000000, static_cast<int64_t>(value) * unit);
  EXPECT_EQ(1024, m.acq_transport_buffer_size.increment);
}

// A camera accepting no pixel format of the table: the open fails with 12
// and leaves no handle.
TEST(ParamInitOpen, CameraAcceptingNoPixelFormatFailsTheOpen) {
  const uint8_t saved_level = TraceLevel;
  TraceLevel = KV_DL_DISABLED;
  ASSERT_EQ(KV_OK, simdevice::SetSimulatorCount(1));
  KVHANDLE handle = nullptr;
  {
    simdevice::RefusedFeatures refused({FGenTL_FID_PixelFormat_Settable});
    EXPECT_EQ(KV_NOT_SUPPORTED, kvOpenDevice(0, &handle));
  }
  EXPECT_EQ(nullptr, handle);
  // The camera was closed again: it opens now.
  ASSERT_EQ(KV_OK, kvOpenDevice(0, &handle));
  kvCloseDevice(handle);
  simdevice::SetSimulatorCount(0);
  TraceLevel = saved_level;
}

// With the measurement on, the simulator's default 1 s frame period yields
// no rate: the open still succeeds, only logs, and sets no limit mode.
TEST(ParamInitBandwidth, OpenWithTheMeasurementAtTheDefaultFramePeriodStillSucceeds) {
  const uint8_t saved_level = TraceLevel;
  ASSERT_EQ(KV_OK, simdevice::SetSimulatorCount(1));
  int32_t on = 1;
  ASSERT_EQ(KV_OK, kvSetParam(nullptr, "auto_bandwidth_calculation", &on, sizeof(on), kvTypeInteger));
  KVHANDLE handle = nullptr;
  int32_t result = -1;
  TraceLevel = KV_DL_DISABLED;
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    result = kvOpenDevice(0, &handle);
  });
  EXPECT_EQ(KV_OK, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel Auto bandwidth calculation Error: finished unexpectedly\n"));
  if (handle != nullptr) {
    int32_t mode = -1;
    uint32_t size = sizeof(mode);
    uint32_t type = kvTypeInteger;
    EXPECT_EQ(KV_OK, kvGetParam(handle, "limit_bandwidth_mode", &mode, &size, &type));
    EXPECT_EQ(0, mode);
    kvCloseDevice(handle);
  }
  simdevice::SetSimulatorCount(0);
  TraceLevel = saved_level;
}

}  // namespace
