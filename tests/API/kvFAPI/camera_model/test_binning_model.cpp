// Binning, decimation, downsampling and flip over the fake producer: the
// camera paths (factor, pattern, mode and float features, a factor that
// changes the pixel format, the selectors, downsampling), the host-CPU paths
// against a resizer and a bad-pixel stage of the model's own chain, and the
// flips with the image flip stage.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvProc/processing/ImageProcessorsChain.h"
#include "Include/kvFAPI/kvApi.h"
#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "model_fixture.h"
#include "tests/API/kvFAPI/pixel_format_codes.h"

namespace {

using modeltest::ModelFixture;
using modeltest::ModelLine;

constexpr uint32_t kBinningVertical = 0x200250;
constexpr uint32_t kBinningHorizontal = 0x200240;
constexpr uint32_t kDecimationVertical = 0x200270;
constexpr uint32_t kDecimationHorizontal = 0x200260;
// The four factor registers the downsampling writes.
constexpr uint32_t kFactorRegisters[] = {kBinningVertical, kBinningHorizontal, kDecimationVertical,
                                         kDecimationHorizontal};
constexpr uint32_t kBinningVerticalPattern = 0x272470;
constexpr uint32_t kBinningHorizontalPattern = 0x272460;
constexpr uint32_t kDecimationVerticalPattern = 0x272490;
constexpr uint32_t kDecimationHorizontalPattern = 0x272480;
constexpr uint32_t kBinningVerticalMode = 0x272650;
constexpr uint32_t kBinningHorizontalMode = 0x272640;
constexpr uint32_t kBinningSelector = 0x271530;
constexpr uint32_t kDecimationSelector = 0x271540;
constexpr uint32_t kSubsamplingVerticalOrder = 0x272740;
constexpr uint32_t kSubsamplingHorizontalOrder = 0x272730;
constexpr uint32_t kReverseX = 0x272370;
constexpr uint32_t kReverseY = 0x272380;
constexpr uint32_t kSettable = 0xE;
constexpr uint32_t kMinimum = 0x4;
constexpr uint32_t kMaximum = 0x8;

constexpr int32_t kHostCpu = 2;
constexpr int32_t kDeviceFpga = 1;

// A model whose chain has an initialised resizer and bad-pixel stage, set
// up for transport data so that a chain rebuild (the model has no device)
// succeeds without building anything.
class BinningModel : public ModelFixture {
 protected:
  BinningModel() {
    resizer_ = AddProcessor(KVP_PROC_TYPE_Resizer);
    bad_pixels_ = AddProcessor(KVP_PROC_TYPE_BadPixelsCorrection);
    EXPECT_EQ(KVPR_OK, resizer_->Initialize());
    EXPECT_EQ(KVPR_OK, bad_pixels_->Initialize());
    model_->imgdataformat.value = KV_FRM_TRANSPORT_DATA;
    model_->output_bit_depth.value = 8;
    AcceptPixelFormats({kMono8});
  }

  // Online, with a camera that neither bins nor decimates now but whose
  // factors range over 1 to 16, in Mono8.
  void CameraOnline() {
    GoOnline();
    for (uint32_t address : {kBinningVertical, kBinningHorizontal, kDecimationVertical,
                             kDecimationHorizontal, kBinningVerticalPattern,
                             kBinningHorizontalPattern, kDecimationVerticalPattern,
                             kDecimationHorizontalPattern}) {
      port_.Set<uint32_t>(address, 1);
    }
    for (uint32_t address : kFactorRegisters) {
      port_.Set<uint32_t>(address + kMinimum, 1);
      port_.Set<uint32_t>(address + kMaximum, 16);
    }
    port_.Set<uint32_t>(kBinningVerticalMode, 0);
    port_.Set<uint32_t>(kBinningHorizontalMode, 0);
    port_.Set<float>(FGenTL_FID_BinningVerticalFloat, 1.0f);
    port_.Set<float>(FGenTL_FID_BinningHorizontalFloat, 1.0f);
    port_.Set<uint32_t>(kSubsamplingVerticalOrder, 0);
    port_.Set<uint32_t>(kSubsamplingHorizontalOrder, 0);
    port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
  }

  // The camera bins by `factor` both ways and the downsampling in force says
  // so.
  void BinnedBy(uint32_t factor) {
    port_.Set<uint32_t>(kBinningVertical, factor);
    port_.Set<uint32_t>(kBinningHorizontal, factor);
    model_->downsampling.value = static_cast<int32_t>(factor);
  }

  // The largest binning and decimation factors the camera answers.
  void FactorMaxima(uint32_t binning, uint32_t decimation) {
    port_.Set<uint32_t>(kBinningVertical + kMaximum, binning);
    port_.Set<uint32_t>(kBinningHorizontal + kMaximum, binning);
    port_.Set<uint32_t>(kDecimationVertical + kMaximum, decimation);
    port_.Set<uint32_t>(kDecimationHorizontal + kMaximum, decimation);
  }

  static double StageValue(const ImageProcessor* stage, const char* name) {
    double value = -1.0;
    EXPECT_EQ(KVPR_OK, stage->GetParamDouble(name, &value)) << name;
    return value;
  }
  // The host CPU does binning (or decimation): the chain's stages know it.
  void HostSelector(const char* group) {
    const bool binning = std::string(group) == "binning";
    (binning ? model_->binning_selector : model_->decimation_selector).value = kHostCpu;
    ASSERT_EQ(KVPR_OK, chain_.SetProcessorsParam(binning ? "BinningSelector" : "DecimationSelector",
                                                 kHostCpu));
  }
  // Whether the bad-pixel stage was handed a command since the last clear.
  bool BadPixelCommandSent() const { return bad_pixels_->params.BadPixelsCorrection != nullptr; }
  void ClearBadPixelCommand() { bad_pixels_->params.BadPixelsCorrection = nullptr; }

  ImageProcessor* resizer_ = nullptr;
  ImageProcessor* bad_pixels_ = nullptr;
};

// ---- camera reads ----------------------------------------------------------

TEST_F(BinningModel, CameraFactorsAndPatternsAreReadOnlineAndCachedAFactorOf0ReadsAs1) {
  const struct {
    const char* name;
    uint32_t address;
    KvParamRecord<int32_t> KvApiToGentlParamModel::*record;
    bool factor;
  } rows[] = {
      {"binning_vertical", kBinningVertical, &KvApiToGentlParamModel::binning_vertical, true},
      {"binning_horizontal", kBinningHorizontal, &KvApiToGentlParamModel::binning_horizontal, true},
      {"decimation_vertical", kDecimationVertical, &KvApiToGentlParamModel::decimation_vertical,
       true},
      {"decimation_horizontal", kDecimationHorizontal,
       &KvApiToGentlParamModel::decimation_horizontal, true},
      {"binning_vertical_pattern", kBinningVerticalPattern,
       &KvApiToGentlParamModel::binning_vertical_pattern, false},
      {"decimation_horizontal_pattern", kDecimationHorizontalPattern,
       &KvApiToGentlParamModel::decimation_horizontal_pattern, false},
      {"binning_horizontal_mode", kBinningHorizontalMode,
       &KvApiToGentlParamModel::binning_horizontal_mode, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Offline: the cache.
    model_->online = 0;
    (model_.get()->*row.record).value = 3;
    int32_t value = 0;
    ASSERT_EQ(KV_OK, GetInt(row.name, &value));
    EXPECT_EQ(3, value);
    EXPECT_FALSE(ReadFrom(row.address));

    CameraOnline();
    port_.Set<uint32_t>(row.address, 2);
    ASSERT_EQ(KV_OK, GetInt(row.name, &value));
    EXPECT_EQ(2, value);
    EXPECT_EQ(2, (model_.get()->*row.record).value);
    port_.Set<uint32_t>(row.address, 0);
    ASSERT_EQ(KV_OK, GetInt(row.name, &value));
    EXPECT_EQ(row.factor ? 1 : 0, value);
    EXPECT_EQ(value, (model_.get()->*row.record).value);
  }
}

TEST_F(BinningModel, AFloatFactorOf0ReadsAs1AndItsLimitsComeFromTheCamera) {
  for (const auto& [name, address] : {std::pair{"binning_vertical_float", FGenTL_FID_BinningVerticalFloat},
                                      std::pair{"binning_horizontal_float",
                                                FGenTL_FID_BinningHorizontalFloat}}) {
    SCOPED_TRACE(name);
    CameraOnline();
    port_.Set<float>(address, 0.0f);
    float value = 0.0f;
    ASSERT_EQ(KV_OK, GetFloat(name, &value));
    EXPECT_EQ(1.0f, value);
    port_.Set<float>(address, 2.5f);
    port_.Set<float>(address + kMaximum, 8.0f);
    port_.Set<float>(address + kMinimum, 0.5f);
    ASSERT_EQ(KV_OK, GetFloat(name, &value));
    EXPECT_EQ(2.5f, value);
    ASSERT_EQ(KV_OK, GetFloat((std::string(name) + ":max").c_str(), &value));
    EXPECT_EQ(8.0f, value);
    ASSERT_EQ(KV_OK, GetFloat((std::string(name) + ":min").c_str(), &value));
    EXPECT_EQ(0.5f, value);
    // The host does no float binning.
    model_->binning_selector.value = kHostCpu;
    EXPECT_EQ(KV_NOT_SUPPORTED, GetFloat((std::string(name) + ":max").c_str(), &value));
    EXPECT_EQ(KV_NOT_SUPPORTED, SetFloat(name, 2.0f));
    model_->binning_selector.value = 0;
  }
}

TEST_F(BinningModel, ModesAndDecimationReadQuietlyWhenTheCameraAnswers12Or119) {
  CameraOnline();
  const struct {
    const char* name;
    uint32_t address;
    const char* getter;
    bool quiet;  // 12 and 119 leave no model line
  } rows[] = {
      {"binning_vertical_mode", kBinningVerticalMode, "GetBinningVerticalMode", true},
      {"binning_horizontal_mode", kBinningHorizontalMode, "GetBinningHorizontalMode", true},
      {"decimation_vertical", kDecimationVertical, "GetDecimationVertical", true},
      {"decimation_vertical_pattern", kDecimationVerticalPattern, "GetDecimationVerticalPattern",
       true},
      {"binning_vertical", kBinningVertical, "GetBinningVertical", false},
      {"binning_vertical_pattern", kBinningVerticalPattern, "GetBinningVerticalPattern", false},
  };
  const struct {
    GC_ERROR code;
    int32_t result;
    bool unavailable;
  } failures[] = {
      {GC_ERR_NOT_AVAILABLE, KV_NOT_SUPPORTED, true},
      {KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE, KV_PARAM_CONDITIONALLY_NOT_AVAILABLE, true},
      {GC_ERR_IO, GenTLCodeToKvApi(GC_ERR_IO), false},
  };
  for (const auto& row : rows) {
    for (const auto& failure : failures) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(failure.result));
      port_.ClearFailures();
      port_.Fail(row.address, failure.code);
      int32_t value = 0;
      int32_t result = KV_OK;
      const std::string log = Logged([&] { result = GetInt(row.name, &value); });
      EXPECT_EQ(failure.result, result);
      const bool logged =
          log.find(ModelLine(std::string(row.getter) + "/Line:0")) != std::string::npos;
      EXPECT_EQ(!(row.quiet && failure.unavailable), logged) << log;
    }
  }
}

// ---- camera writes ---------------------------------------------------------

TEST_F(BinningModel, AFactorThatChangesThePixelFormatReDerivesTheOutputDepth) {
  CameraOnline();
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono8);
  model_->output_bit_depth.value = 8;
  // The camera answers binning 2 with a 12-bit format.
  port_.AlsoSetOnWrite<uint32_t>(kBinningVertical, FGenTL_FID_PixelFormat, kMono12);
  ASSERT_EQ(KV_OK, SetInt("binning_vertical", 2));
  EXPECT_EQ(std::vector<uint32_t>{2}, WritesTo(kBinningVertical));
  EXPECT_EQ(12, model_->output_bit_depth.value);
  // The refresh cached what the camera holds now.
  EXPECT_EQ(2, model_->binning_vertical.value);

  // An unchanged format leaves the derived settings alone.
  model_->output_bit_depth.value = 10;
  ASSERT_EQ(KV_OK, SetInt("binning_horizontal", 2));
  EXPECT_EQ(10, model_->output_bit_depth.value);

  // The float factor follows the format in the same way.
  port_.Set<uint32_t>(FGenTL_FID_PixelFormat, kMono12);
  port_.AlsoSetOnWrite<uint32_t>(FGenTL_FID_BinningHorizontalFloat, FGenTL_FID_PixelFormat, kMono8);
  ASSERT_EQ(KV_OK, SetFloat("binning_horizontal_float", 1.5f));
  EXPECT_EQ(8, model_->output_bit_depth.value);
}

TEST_F(BinningModel, CameraSetsWriteTheFeatureAndPushTheGeometryIntoTheStages) {
  CameraOnline();
  const struct {
    const char* name;
    uint32_t address;
    const char* stage_parameter;
    int32_t value;
  } rows[] = {
      {"binning_vertical", kBinningVertical, "BinningVertical", 4},
      {"decimation_horizontal", kDecimationHorizontal, "DecimationHorizontal", 2},
      {"binning_horizontal_pattern", kBinningHorizontalPattern, "BinningHorizontalPattern", 2},
      {"decimation_vertical_pattern", kDecimationVerticalPattern, "DecimationVerticalPattern", 2},
      {"binning_vertical_mode", kBinningVerticalMode, nullptr, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    port_.ClearWrites();
    ASSERT_EQ(KV_OK, SetInt(row.name, row.value));
    EXPECT_EQ(std::vector<uint32_t>{static_cast<uint32_t>(row.value)}, WritesTo(row.address));
    if (row.stage_parameter != nullptr) {
      EXPECT_EQ(row.value, StageValue(bad_pixels_, row.stage_parameter));
    }
  }
  // A refused write is returned and logged with the setter's name; modes
  // answer 12 and 119 without it.
  port_.Fail(kBinningVertical, GC_ERR_IO);
  int32_t result = KV_OK;
  std::string log = Logged([&] { result = SetInt("binning_vertical", 2); });
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), result);
  EXPECT_NE(std::string::npos, log.find(ModelLine("SetBinningVertical/Line:0"))) << log;
  port_.Fail(kBinningHorizontalMode, KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE);
  log = Logged([&] { result = SetInt("binning_horizontal_mode", 1); });
  EXPECT_EQ(KV_PARAM_CONDITIONALLY_NOT_AVAILABLE, result);
  EXPECT_EQ(std::string::npos, log.find("SetBinningHorizontalMode")) << log;
}

TEST_F(BinningModel, OfflineSetsOnlyCacheAndAMissingStageEndsTheSetWith60) {
  ASSERT_EQ(KV_OK, SetInt("decimation_vertical", 4));
  EXPECT_EQ(4, model_->decimation_vertical.value);
  EXPECT_TRUE(WritesTo(kDecimationVertical).empty());
  EXPECT_EQ(4, StageValue(bad_pixels_, "DecimationVertical"));

  chain_.RemoveAllProcessors();
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = SetInt("binning_vertical", 2); });
  EXPECT_EQ(KV_NOT_INITIALIZED, result);
  EXPECT_EQ(2, model_->binning_vertical.value);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::SetBPCprocessor - Error: Couldn't get processor\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find(ModelLine("SetBinningVertical/Line:0"))) << log;
}

// ---- pattern limits ----------------------------------------------------------

TEST_F(BinningModel, PatternLimitsProbeTheSettableCheckAndKeepWhatTheyFind) {
  CameraOnline();
  model_->binning_selector.value = kDeviceFpga;
  const struct {
    std::set<uint32_t> accepted;
    int32_t maximum;
    int32_t minimum;
  } rows[] = {
      {{1, 2}, 2, 1},
      {{1}, 1, 1},
      {{2}, 2, 2},
      {{}, 7, 5},  // the stored limits
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.maximum * 10 + row.minimum);
    model_->binning_vertical_pattern.maximum = 7;
    model_->binning_vertical_pattern.minimum = 5;
    port_.ClearWrites();
    port_.AnswerWrites(kBinningVerticalPattern + kSettable, [&](uint32_t pattern) {
      return row.accepted.count(pattern) != 0 ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE;
    });
    int32_t value = 0;
    ASSERT_EQ(KV_OK, GetInt("binning_vertical_pattern:max", &value));
    EXPECT_EQ(row.maximum, value);
    EXPECT_EQ(row.maximum, model_->binning_vertical_pattern.maximum);
    ASSERT_EQ(KV_OK, GetInt("binning_vertical_pattern:min", &value));
    EXPECT_EQ(row.minimum, value);
    EXPECT_EQ(row.minimum, model_->binning_vertical_pattern.minimum);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 2, 1}), WritesTo(kBinningVerticalPattern + kSettable));
  }
}

TEST_F(BinningModel, SettableQueriesByFamilyAndSelector) {
  // Sensor selector, offline: the supported-parameter table (the model has
  // no rows for model 0).
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("binning_vertical:settable", 2));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("decimation_vertical_pattern:settable", 1));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("binning_vertical_mode:settable", 1));
  // The device FPGA answers binning patterns itself; offline it allows all.
  model_->binning_selector.value = kDeviceFpga;
  EXPECT_EQ(KV_OK, SetInt("binning_horizontal_pattern:settable", 2));
  CameraOnline();
  port_.AnswerWrites(kBinningHorizontalPattern + kSettable,
                     [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("binning_horizontal_pattern:settable", 2));
  // Online, modes ask the camera.
  port_.AnswerWrites(kBinningVerticalMode + kSettable,
                     [](uint32_t mode) { return mode == 1 ? GC_ERR_SUCCESS : GC_ERR_IO; });
  EXPECT_EQ(KV_OK, SetInt("binning_vertical_mode:settable", 1));
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), SetInt("binning_vertical_mode:settable", 0));

  // The host CPU: powers of two up to 16, patterns 1 and 2, any mode.
  HostSelector("binning");
  for (int32_t factor : {1, 2, 4, 8, 16}) {
    EXPECT_EQ(KV_OK, SetInt("binning_vertical:settable", factor)) << factor;
  }
  for (int32_t factor : {0, 3, 5, 32}) {
    EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("binning_vertical:settable", factor)) << factor;
  }
  EXPECT_EQ(KV_OK, SetInt("binning_horizontal_pattern:settable", 2));
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("binning_horizontal_pattern:settable", 3));
  EXPECT_EQ(KV_OK, SetInt("binning_vertical_mode:settable", 7));
  // Selectors: the host CPU and an offline model need no camera.
  EXPECT_EQ(KV_OK, SetInt("decimation_selector:settable", kHostCpu));
  port_.AnswerWrites(kDecimationSelector + kSettable,
                     [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("decimation_selector:settable", 1));
  model_->online = 0;
  EXPECT_EQ(KV_OK, SetInt("decimation_selector:settable", 1));
}

// ---- selectors ---------------------------------------------------------------

TEST_F(BinningModel, ASelectorChangeRefreshesTheCacheUnderTheOldSelectorFirst) {
  CameraOnline();
  port_.Set<uint32_t>(kBinningVertical, 2);
  port_.Set<uint32_t>(kBinningHorizontal, 2);
  ASSERT_EQ(1, model_->binning_vertical.value);
  ASSERT_EQ(KV_OK, SetInt("binning_selector", kHostCpu));
  // The camera's factors were read while the camera still binned...
  EXPECT_EQ(2, model_->binning_vertical.value);
  EXPECT_EQ(2, model_->binning_horizontal.value);
  EXPECT_TRUE(ReadFrom(kBinningVertical));
  // ...then the selector was stored.
  EXPECT_EQ(kHostCpu, model_->binning_selector.value);
  // The host CPU is no camera selector.
  EXPECT_TRUE(WritesTo(kBinningSelector).empty());

  ASSERT_EQ(KV_OK, SetInt("decimation_selector", kDeviceFpga));
  EXPECT_EQ(std::vector<uint32_t>{kDeviceFpga}, WritesTo(kDecimationSelector));
  EXPECT_EQ(kDeviceFpga, model_->decimation_selector.value);

  // A refused camera selector keeps the old one.
  port_.Fail(kDecimationSelector, GC_ERR_IO);
  EXPECT_EQ(GenTLCodeToKvApi(GC_ERR_IO), SetInt("decimation_selector", 0));
  EXPECT_EQ(kDeviceFpga, model_->decimation_selector.value);
  // Out of range: the dispatch refuses it.
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = SetInt("binning_selector", 3); });
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_NE(std::string::npos,
            log.find("kvSetParam Error: parameter binning_selector value 3 is out of range (0:2)\n"))
      << log;
}

// ---- downsampling ---------------------------------------------------------------

TEST_F(BinningModel, DownsamplingByBinningOnACameraWithoutDecimation) {
  CameraOnline();
  FactorMaxima(4, 1);
  port_.Fail(kDecimationVertical, GC_ERR_NOT_AVAILABLE);
  port_.Fail(kDecimationHorizontal, GC_ERR_NOT_AVAILABLE);
  ASSERT_EQ(KV_OK, SetInt("downsampling", 2));
  EXPECT_TRUE(WritesTo(kDecimationVertical).empty());
  EXPECT_TRUE(WritesTo(kDecimationHorizontal).empty());
  EXPECT_EQ(std::vector<uint32_t>{2}, WritesTo(kBinningVertical));
  EXPECT_EQ(std::vector<uint32_t>{2}, WritesTo(kBinningHorizontal));
  EXPECT_EQ(2, model_->downsampling.value);
}

TEST_F(BinningModel, DownsamplingBySkippingDecimates) {
  CameraOnline();
  FactorMaxima(4, 4);
  model_->downsampling_type.value = 1;  // KV_SKIPPING
  ASSERT_EQ(KV_OK, SetInt("downsampling", 4));
  std::vector<std::pair<uint32_t, uint32_t>> factors;
  for (const auto& write : WriteSequence()) {
    if (write.first == kBinningVertical || write.first == kBinningHorizontal ||
        write.first == kDecimationVertical || write.first == kDecimationHorizontal) {
      factors.push_back(write);
    }
  }
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{kBinningVertical, 1},
                                                               {kBinningHorizontal, 1},
                                                               {kDecimationVertical, 4},
                                                               {kDecimationHorizontal, 4}};
  EXPECT_EQ(expected, factors);
  EXPECT_EQ(4, model_->downsampling.value);
}

TEST_F(BinningModel, ARefusedDownsamplingFallsBackTo1x1AndAnswers12) {
  CameraOnline();
  FactorMaxima(2, 2);
  model_->downsampling.value = 1;
  // The camera bins horizontally only by 1.
  port_.Set<uint32_t>(kBinningHorizontal, 1);
  port_.AnswerWrites(kBinningHorizontal,
                     [](uint32_t factor) { return factor == 1 ? GC_ERR_SUCCESS : GC_ERR_IO; });
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = SetInt("downsampling", 2); });
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::SetDownsampling ERROR setting value 2\n"))
      << log;
  EXPECT_EQ(1, model_->downsampling.value);
  for (uint32_t address : kFactorRegisters) {
    SCOPED_TRACE(address);
    ASSERT_FALSE(WritesTo(address).empty());
    EXPECT_EQ(1u, WritesTo(address).back());
  }
  EXPECT_EQ(1, model_->binning_vertical.value);
  EXPECT_EQ(1, model_->binning_horizontal.value);
}

TEST_F(BinningModel, DownsamplingTypeMovesTheFactorAndFallsBackOnARefusal) {
  CameraOnline();
  FactorMaxima(2, 2);
  model_->downsampling.value = 2;
  model_->downsampling_type.maximum = 1;
  ASSERT_EQ(KV_OK, SetInt("downsampling_type", 1));
  EXPECT_EQ(1, model_->downsampling_type.value);
  EXPECT_EQ(2u, WritesTo(kDecimationVertical).back());
  EXPECT_EQ(2u, WritesTo(kDecimationHorizontal).back());
  EXPECT_EQ(1u, WritesTo(kBinningVertical).back());

  port_.AnswerWrites(kBinningVertical,
                     [](uint32_t factor) { return factor == 1 ? GC_ERR_SUCCESS : GC_ERR_IO; });
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = SetInt("downsampling_type", 0); });
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::SetDownsamplingType ERROR setting value 0. Reset "
                     "to 1x1\n"))
      << log;
  EXPECT_EQ(1, model_->downsampling.value);
  EXPECT_EQ(1, model_->downsampling_type.value);
  EXPECT_EQ(1u, WritesTo(kDecimationVertical).back());
}

// A factor the camera cannot take (below 1, above the largest its binning or
// decimation takes now) is refused before any factor changes: the image
// stays as it was.
TEST_F(BinningModel, ADownsamplingTheCameraCannotTakeIsRefusedWithNoFactorChanged) {
  struct Row {
    int32_t type;
    int32_t factor;
  };
  for (const Row& row : {Row{0, 0}, Row{0, -3}, Row{0, 5}, Row{1, 3}, Row{1, 2147483647}}) {
    SCOPED_TRACE(std::to_string(row.type) + " " + std::to_string(row.factor));
    CameraOnline();
    FactorMaxima(4, 2);
    BinnedBy(2);
    model_->downsampling_type.value = row.type;
    const size_t writes = port_.writes().size();
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = SetInt("downsampling", row.factor); });
    EXPECT_EQ(KV_NOT_SUPPORTED, result);
    EXPECT_NE(std::string::npos, log.find("KvApiToGentlParamModel::SetDownsampling ERROR setting value " +
                                          std::to_string(row.factor) + "\n"))
        << log;
    EXPECT_EQ(writes, port_.writes().size()) << "the camera was written";
    EXPECT_EQ(2, model_->downsampling.value);
  }
}

// A type under which the downsampling in force is more than the camera takes
// is refused before the factors change; one it takes moves the factor.
TEST_F(BinningModel, ADownsamplingTypeTheFactorDoesNotFitIsRefusedWithNoFactorChanged) {
  CameraOnline();
  FactorMaxima(4, 2);
  BinnedBy(4);
  model_->downsampling_type.maximum = 1;
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = SetInt("downsampling_type", 1); });
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::SetDownsamplingType ERROR setting value 1\n"))
      << log;
  for (uint32_t address : kFactorRegisters) {
    EXPECT_TRUE(WritesTo(address).empty()) << address;
  }
  EXPECT_EQ(4, model_->downsampling.value);
  EXPECT_EQ(0, model_->downsampling_type.value);

  FactorMaxima(4, 4);
  ASSERT_EQ(KV_OK, SetInt("downsampling_type", 1));
  EXPECT_EQ(4u, WritesTo(kDecimationVertical).back());
  EXPECT_EQ(4u, WritesTo(kDecimationHorizontal).back());
  EXPECT_EQ(1u, WritesTo(kBinningVertical).back());
}

// A camera that refuses every factor (as while acquiring) keeps its image:
// the refusal answers 12 and the downsampling keeps reading what the factors
// are, not the 1x1 the camera did not take.
TEST_F(BinningModel, ADownsamplingRefusedWithEveryFactorKeepsTheDownsamplingInForce) {
  CameraOnline();
  FactorMaxima(8, 8);
  BinnedBy(8);
  model_->downsampling_type.maximum = 1;
  for (uint32_t address : kFactorRegisters) {
    port_.AnswerWrites(address, [](uint32_t) { return GC_ERR_ACCESS_DENIED; });
  }
  int32_t result = KV_OK;
  (void)Logged([&] { result = SetInt("downsampling_type", 1); });
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_EQ(8, model_->downsampling.value);
  EXPECT_EQ(0, model_->downsampling_type.value);
  (void)Logged([&] { result = SetInt("downsampling", 4); });
  EXPECT_EQ(KV_NOT_SUPPORTED, result);
  EXPECT_EQ(8, model_->downsampling.value);
}

// A camera whose decimation is fixed at 1 refuses every decimation write, the
// 1 of a reset included: that reset changes nothing, so the downsampling by
// binning goes on, and a type change back to binning keeps its factor.
TEST_F(BinningModel, AResetTheCameraRefusesWhileTheFactorIsAlready1ChangesNothing) {
  CameraOnline();
  FactorMaxima(4, 1);
  for (uint32_t address : {kDecimationVertical, kDecimationHorizontal}) {
    port_.AnswerWrites(address, [](uint32_t) { return GC_ERR_INVALID_PARAMETER; });
  }
  int32_t result = KV_OK;
  (void)Logged([&] { result = SetInt("downsampling", 2); });
  ASSERT_EQ(KV_OK, result);
  EXPECT_EQ(2, model_->downsampling.value);
  EXPECT_EQ(2u, WritesTo(kBinningVertical).back());
  EXPECT_EQ(2u, WritesTo(kBinningHorizontal).back());

  model_->downsampling_type.maximum = 1;
  (void)Logged([&] { result = SetInt("downsampling_type", 0); });
  ASSERT_EQ(KV_OK, result);
  EXPECT_EQ(2, model_->downsampling.value);
  EXPECT_EQ(2u, WritesTo(kBinningVertical).back());
  EXPECT_EQ(2u, WritesTo(kBinningHorizontal).back());
}

// ---- host CPU ---------------------------------------------------------------

TEST_F(BinningModel, HostCpuFactorsComeFromTheStagesAndItsLimitsFromTheResizer) {
  HostSelector("binning");
  int32_t value = 0;
  ASSERT_EQ(KV_OK, GetInt("binning_vertical:min", &value));
  EXPECT_EQ(1, value);
  ASSERT_EQ(KV_OK, GetInt("binning_vertical:max", &value));
  EXPECT_EQ(16, value);
  ASSERT_EQ(KVPR_OK, bad_pixels_->SetParamDouble("BinningVertical", 4.0));
  ASSERT_EQ(KV_OK, GetInt("binning_vertical", &value));
  EXPECT_EQ(4, value);
  EXPECT_EQ(4, model_->binning_vertical.value);

  // Without the stages: 60 with the getter's own message.
  chain_.RemoveAllProcessors();
  int32_t result = KV_OK;
  std::string log = Logged([&] { result = GetInt("binning_vertical", &value); });
  EXPECT_EQ(KV_NOT_INITIALIZED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::GetBinningVertical - Error: Couldn't get processor\n"))
      << log;
  log = Logged([&] { result = GetInt("binning_horizontal_pattern", &value); });
  EXPECT_EQ(KV_NOT_INITIALIZED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::GetBinningHorizontalPattern - Error: Couldn't get "
                     "processor\n"))
      << log;
  EXPECT_EQ(KV_NOT_INITIALIZED, GetInt("binning_vertical:max", &value));
}

TEST_F(BinningModel, AHostFactorGoesToEveryStageAndTheCache) {
  HostSelector("binning");
  resizer_->execution_enabled = 1;
  ASSERT_EQ(KV_OK, SetInt("binning_vertical", 2));
  EXPECT_EQ(2, model_->binning_vertical.value);
  EXPECT_EQ(2, StageValue(resizer_, "BinningVertical"));
  EXPECT_EQ(2, StageValue(bad_pixels_, "BinningVertical"));
  // The camera is not asked.
  EXPECT_TRUE(WritesTo(kBinningVertical).empty());
  // A factor the resizer refuses is returned and changes nothing.
  EXPECT_NE(KV_OK, SetInt("binning_vertical", 3));
  EXPECT_EQ(2, model_->binning_vertical.value);
  EXPECT_EQ(2, StageValue(resizer_, "BinningVertical"));
}

// A factor outside the range its :min and :max answer is refused with 11
// before the chain or the camera sees it: on the host the resizer would take
// a factor of 0 (and fail every image after), and the size would read 0.
TEST_F(BinningModel, AHostFactorOutsideItsRangeIsRefusedAndChangesNothing) {
  struct Row {
    const char* group;
    const char* name;
    const char* stage_parameter;
  };
  for (const Row& row : {Row{"binning", "binning_vertical", "BinningVertical"},
                         Row{"decimation", "decimation_horizontal", "DecimationHorizontal"}}) {
    HostSelector(row.group);
    resizer_->execution_enabled = 1;
    ASSERT_EQ(KV_OK, SetInt(row.name, 2));
    for (int32_t factor : {0, -4, 17, INT32_MIN, INT32_MAX}) {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(factor));
      int32_t result = KV_OK;
      (void)Logged([&] { result = SetInt(row.name, factor); });
      EXPECT_EQ(KV_INVALID_ARG, result);
      int32_t value = 0;
      ASSERT_EQ(KV_OK, GetInt(row.name, &value));
      EXPECT_EQ(2, value);
      EXPECT_EQ(2, StageValue(resizer_, row.stage_parameter));
      EXPECT_EQ(2, StageValue(bad_pixels_, row.stage_parameter));
    }
  }
}

TEST_F(BinningModel, ACameraFactorOutsideTheCamerasRangeIsRefusedWithoutAWrite) {
  CameraOnline();
  FactorMaxima(4, 2);
  for (const auto& [name, address, factor] :
       {std::tuple{"binning_vertical", kBinningVertical, 0},
        std::tuple{"binning_horizontal", kBinningHorizontal, 8},
        std::tuple{"decimation_vertical", kDecimationVertical, -1},
        std::tuple{"decimation_horizontal", kDecimationHorizontal, 4}}) {
    SCOPED_TRACE(std::string(name) + " " + std::to_string(factor));
    port_.ClearWrites();
    int32_t result = KV_OK;
    (void)Logged([&] { result = SetInt(name, factor); });
    EXPECT_EQ(KV_INVALID_ARG, result);
    EXPECT_TRUE(WritesTo(address).empty());
  }
  // The ends of the range go to the camera.
  ASSERT_EQ(KV_OK, SetInt("binning_horizontal", 4));
  EXPECT_EQ(std::vector<uint32_t>{4}, WritesTo(kBinningHorizontal));
  ASSERT_EQ(KV_OK, SetInt("decimation_vertical", 1));
  EXPECT_EQ(std::vector<uint32_t>{1}, WritesTo(kDecimationVertical));
}

// Where the host bins, downsampling follows what the resizer takes, not the
// camera's own factors: its maximum is the resizer's bound, a factor the
// resizer runs is taken and any other is refused with no factor changed.
TEST_F(BinningModel, HostDownsamplingFollowsTheResizer) {
  CameraOnline();
  FactorMaxima(1, 1);
  // A camera without decimation: the downsampling sets the binning only (a
  // stage push of 1x1 would switch the fixture's resizer off).
  port_.Fail(kDecimationVertical, GC_ERR_NOT_AVAILABLE);
  port_.Fail(kDecimationHorizontal, GC_ERR_NOT_AVAILABLE);
  HostSelector("binning");
  resizer_->execution_enabled = 1;
  int32_t maximum = 0;
  ASSERT_EQ(KV_OK, GetInt("downsampling:max", &maximum));
  EXPECT_EQ(16, maximum);

  ASSERT_EQ(KV_OK, SetInt("downsampling", 4));
  EXPECT_EQ(4, model_->downsampling.value);
  EXPECT_EQ(4, StageValue(resizer_, "BinningVertical"));
  EXPECT_EQ(4, StageValue(resizer_, "BinningHorizontal"));
  EXPECT_TRUE(WritesTo(kBinningVertical).empty());

  for (int32_t factor : {3, 32}) {
    SCOPED_TRACE(factor);
    int32_t result = KV_OK;
    (void)Logged([&] { result = SetInt("downsampling", factor); });
    EXPECT_EQ(KV_NOT_SUPPORTED, result);
    EXPECT_EQ(4, model_->downsampling.value);
    EXPECT_EQ(4, StageValue(resizer_, "BinningVertical"));
    EXPECT_EQ(4, StageValue(resizer_, "BinningHorizontal"));
  }

  // Skipping on the camera still reads the camera's decimation maxima.
  model_->downsampling_type.value = 1;
  ASSERT_EQ(KV_OK, GetInt("downsampling:max", &maximum));
  EXPECT_EQ(1, maximum);
}

TEST_F(BinningModel, AHostFactorWhileTheResizerIsDisabledIsTakenBackWith26) {
  HostSelector("binning");
  resizer_->SetExecutionEnabled(false);
  ASSERT_EQ(KV_NOT_IMPLEMENTED, SetInt("binning_vertical", 2));
  // The chain and the cache both hold the old factor again.
  EXPECT_EQ(1, StageValue(resizer_, "BinningVertical"));
  EXPECT_EQ(1, StageValue(bad_pixels_, "BinningVertical"));
  EXPECT_EQ(1, model_->binning_vertical.value);
  // A mode checks the binning factor of its direction; a pattern does not.
  model_->binning_horizontal.value = 2;
  const int32_t mode_before = model_->binning_horizontal_mode.value;
  ASSERT_NE(1, mode_before);
  EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("binning_horizontal_mode", 1));
  EXPECT_EQ(0, StageValue(bad_pixels_, "BinningHorizontalMode"));
  EXPECT_EQ(mode_before, model_->binning_horizontal_mode.value);
  EXPECT_EQ(KV_OK, SetInt("binning_horizontal_pattern", 2));
  EXPECT_EQ(2, StageValue(bad_pixels_, "BinningHorizontalPattern"));
}

TEST_F(BinningModel, AFailedChainRebuildRestoresTheOldHostFactor) {
  HostSelector("decimation");
  // A model without a device builds no chain for Mono8 output.
  model_->imgdataformat.value = 0;
  EXPECT_EQ(KV_NOT_IMPLEMENTED, SetInt("decimation_horizontal", 4));
  EXPECT_EQ(1, StageValue(resizer_, "DecimationHorizontal"));
  EXPECT_EQ(1, StageValue(bad_pixels_, "DecimationHorizontal"));
  EXPECT_EQ(1, model_->decimation_horizontal.value);
}

TEST_F(BinningModel, HostCpuSubsamplingOrdersComeFromTheBadPixelStage) {
  CameraOnline();
  port_.Set<uint32_t>(kSubsamplingVerticalOrder, 3);
  port_.Set<uint32_t>(kSubsamplingHorizontalOrder, 5);
  ASSERT_EQ(KV_OK, SetInt("binning_vertical", 2));
  EXPECT_EQ(3u, model_->subsampling_vertical_order);
  EXPECT_EQ(5u, model_->subsampling_horizontal_order);
  HostSelector("binning");
  port_.ClearReads();
  ASSERT_EQ(KVPR_OK, bad_pixels_->SetParamDouble("SubsamplingVerticalOrder", 1.0));
  uint32_t order = 9;
  ASSERT_EQ(KV_OK, model_->GetSubsamplingVerticalOrder(&order));
  EXPECT_EQ(1u, order);
  EXPECT_FALSE(ReadFrom(kSubsamplingVerticalOrder));
}

// ---- flips -----------------------------------------------------------------

class FlipModel : public BinningModel {
 protected:
  FlipModel() { flip_ = AddProcessor(KVP_PROC_TYPE_ImageFlip); }
  ImageProcessor* flip_ = nullptr;
};

TEST_F(FlipModel, TheCameraFlipsAndTheBadPixelStageFollowsOnlyWhenItDiffers) {
  CameraOnline();
  ClearBadPixelCommand();
  ASSERT_EQ(KV_OK, SetInt("horizontal_flip", 1));
  EXPECT_EQ(std::vector<uint32_t>{1}, WritesTo(kReverseX));
  EXPECT_TRUE(WritesTo(kReverseX + kSettable).empty());
  EXPECT_EQ(0, StageValue(flip_, "ReverseXinApi"));
  EXPECT_EQ(1, StageValue(bad_pixels_, "ReverseX"));
  EXPECT_TRUE(BadPixelCommandSent());
  EXPECT_EQ(1, model_->horizontal_flip.value);
  // Again: the stage already mirrors, nothing is sent.
  ClearBadPixelCommand();
  ASSERT_EQ(KV_OK, SetInt("horizontal_flip", 1));
  EXPECT_FALSE(BadPixelCommandSent());

  // The getter reads the camera without touching the cache.
  port_.Set<uint32_t>(kReverseY, 1);
  int32_t value = 0;
  ASSERT_EQ(KV_OK, GetInt("vertical_flip", &value));
  EXPECT_EQ(1, value);
  EXPECT_EQ(0, model_->vertical_flip.value);
}

TEST_F(FlipModel, AFlipTheCameraRefusesButAllowsIsDoneByTheFlipStage) {
  CameraOnline();
  port_.Fail(kReverseY, GC_ERR_NOT_AVAILABLE);
  ASSERT_EQ(KV_OK, SetInt("vertical_flip", 1));
  EXPECT_EQ(std::vector<uint32_t>{1}, WritesTo(kReverseY + kSettable));
  EXPECT_EQ(1, StageValue(flip_, "ReverseYinApi"));
  EXPECT_EQ(1, StageValue(bad_pixels_, "ReverseY"));
  EXPECT_EQ(1, model_->vertical_flip.value);
  // Again: the stages keep the flip and the bad-pixel stage hears nothing.
  ClearBadPixelCommand();
  ASSERT_EQ(KV_OK, SetInt("vertical_flip", 1));
  EXPECT_EQ(1, StageValue(flip_, "ReverseYinApi"));
  EXPECT_FALSE(BadPixelCommandSent());

  // The settable check refuses: nothing changes.
  port_.AnswerWrites(kReverseY + kSettable, [](uint32_t) { return KVGC_ERR_PARAM_NOT_SETTABLE; });
  EXPECT_EQ(KV_PARAM_NOT_SETTABLE, SetInt("vertical_flip", 0));
  EXPECT_EQ(1, StageValue(flip_, "ReverseYinApi"));
  EXPECT_EQ(1, model_->vertical_flip.value);
}

// A camera that flips but whose access fails answers the failure: the host
// does not flip in its place over what the camera may have half applied,
// and nothing is recorded, so the retry is not taken for done.
TEST_F(FlipModel, AFailedCameraAccessEndsTheFlipWithItsCode) {
  CameraOnline();
  ClearBadPixelCommand();
  struct Case {
    int32_t gentl_code;
    int32_t answer;
  } cases[] = {{GC_ERR_IO, KV_IO_WRONG}, {GC_ERR_ERROR, -1}, {GC_ERR_TIMEOUT, -1}};
  for (const Case& c : cases) {
    port_.Fail(kReverseX, static_cast<GC_ERROR>(c.gentl_code));
    const int32_t result = SetInt("horizontal_flip", 1);
    EXPECT_NE(KV_OK, result) << c.gentl_code;
    if (c.answer != -1) EXPECT_EQ(c.answer, result) << c.gentl_code;
    EXPECT_EQ(0, StageValue(flip_, "ReverseXinApi")) << c.gentl_code;
    EXPECT_EQ(0, StageValue(bad_pixels_, "ReverseX")) << c.gentl_code;
    EXPECT_FALSE(BadPixelCommandSent()) << c.gentl_code;
    EXPECT_EQ(0, model_->horizontal_flip.value) << c.gentl_code;
  }
  // The camera answers again: the same set goes through.
  port_.ClearFailures();
  ASSERT_EQ(KV_OK, SetInt("horizontal_flip", 1));
  EXPECT_EQ(1, model_->horizontal_flip.value);
  EXPECT_EQ(1, StageValue(bad_pixels_, "ReverseX"));
}

TEST_F(FlipModel, MissingStagesEndAFlip) {
  // Offline a flip always asks the settable check and the flip stage.
  chain_.RemoveAllProcessors();
  int32_t result = KV_OK;
  std::string log = Logged([&] { result = SetInt("horizontal_flip", 1); });
  EXPECT_EQ(KVPR_PROCESSOR_NOT_INITIALIZED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::SetHorizontalFlip: couldn't get processor "
                     "ImageFlip\n"))
      << log;
  AddProcessor(KVP_PROC_TYPE_ImageFlip);
  log = Logged([&] { result = SetInt("vertical_flip", 1); });
  EXPECT_EQ(KV_NOT_INITIALIZED, result);
  EXPECT_NE(std::string::npos,
            log.find("KvApiToGentlParamModel::SetVerticalFlip - Error: Couldn't get processor "
                     "BadPixelsCorrection\n"))
      << log;
  EXPECT_EQ(0, model_->vertical_flip.value);
}

// ---- chain update helpers ----------------------------------------------------

TEST_F(BinningModel, TheBadPixelStageRebuildsItsListsOnlyWhenTheyAreStale) {
  bad_pixels_->params.is_bad_pixel_list_updated = 1;
  ClearBadPixelCommand();
  ASSERT_EQ(KV_OK, model_->UpdateBPCprocessor());
  EXPECT_FALSE(BadPixelCommandSent());
  bad_pixels_->params.is_bad_pixel_list_updated = 0;
  ASSERT_EQ(KV_OK, model_->UpdateBPCprocessor());
  ASSERT_TRUE(BadPixelCommandSent());
  EXPECT_STREQ("update_current_bpls\n",
               static_cast<const char*>(bad_pixels_->params.BadPixelsCorrection));
}

TEST_F(BinningModel, StageHelpersAnswer60WithoutTheirStage) {
  chain_.RemoveAllProcessors();
  double value = 0.0;
  const struct {
    const char* message;
    int32_t (*call)(KvApiToGentlParamModel*, double*);
  } rows[] = {
      {"KvApiToGentlParamModel::SetBPCprocessor - Error: Couldn't get processor\n",
       [](KvApiToGentlParamModel* model, double*) {
         return model->SetBPCprocessor(KVP_PROC_TYPE_Resizer);
       }},
      {"KvApiToGentlParamModel::UpdateBPCprocessor - Error: Couldn't get processor\n",
       [](KvApiToGentlParamModel* model, double*) { return model->UpdateBPCprocessor(); }},
      {"KvApiToGentlParamModel::GetIPValue - Error: Couldn't get processor\n",
       [](KvApiToGentlParamModel* model, double* out) {
         return model->GetIPValue(KVP_PROC_TYPE_Resizer, "BinningVertical", out);
       }},
  };
  for (const auto& row : rows) {
    int32_t result = KV_OK;
    const std::string log = Logged([&] { result = row.call(model_.get(), &value); });
    EXPECT_EQ(KV_NOT_INITIALIZED, result);
    EXPECT_NE(std::string::npos, log.find(row.message)) << log;
  }
}

TEST_F(BinningModel, SetBPCprocessorPushesTheWholeCachedGeometry) {
  model_->binning_horizontal_float.value = 1.5f;
  model_->binning_vertical.value = 4;
  model_->decimation_horizontal_pattern.value = 2;
  model_->subsampling_vertical_order = 7;
  ASSERT_EQ(KV_OK, model_->SetBPCprocessor(KVP_PROC_TYPE_BadPixelsCorrection));
  EXPECT_EQ(1.5, StageValue(bad_pixels_, "BinningHorizontalFloat"));
  EXPECT_EQ(4, StageValue(bad_pixels_, "BinningVertical"));
  EXPECT_EQ(2, StageValue(bad_pixels_, "DecimationHorizontalPattern"));
  EXPECT_EQ(7, StageValue(bad_pixels_, "SubsamplingVerticalOrder"));
}

TEST_F(BinningModel, UpdateProcessorsChainFailsWhenNoTransportFormatFits) {
  AcceptPixelFormats({});
  int32_t result = KV_OK;
  const std::string log = Logged([&] { result = model_->UpdateProcessorsChain(true); });
  EXPECT_EQ(KV_PROC_INPUT_FORMAT_UNSUPPORTED, result);
  EXPECT_NE(std::string::npos, log.find(ModelLine("UpdateProcessorsChain/Line:0"))) << log;
  // A processing-only model without a device has no image description.
  model_->processing_only = 1;
  const std::string other = Logged([&] { result = model_->UpdateProcessorsChain(true); });
  EXPECT_EQ(KV_INVALID_ARG, result);
  EXPECT_NE(std::string::npos,
            other.find("kvAPI error: variable:img is null  in:../API/kvFAPI/camera_model/"
                       "KvApiToGentlParamModel UpdateProcessorsChain/Line:0\n"))
      << other;
}

}  // namespace
