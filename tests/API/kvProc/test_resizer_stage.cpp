// The resizer stage: acceptance of its settings as they are written, the
// enabled state, the output format rule, preparation (factors, alignment,
// rows used, saturation, partitions, black level, dimensions) and whole
// images against the scalar reference with 0 to 8 workers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "API/kvProc/processing/processors/DIRI_Resizer.h"
#include "tests/API/kvProc/bad_input_harness.h"
#include "tests/API/kvProc/resizer_reference.h"
#include "tests/support/log_capture.h"

namespace resizer_stage_test {

namespace {

using kvtest::AttachedImage;
using kvtest::ResizerSetup;

// Reads a setting back through the public double interface. A failed read is recorded without
// stopping the test. The start value of -1 equals none of the values expected in these tests, so a
// read that leaves it untouched also fails the comparison at the caller.
double Param(const ImageProcessor& stage, const char* name) {
  double value = -1;
  EXPECT_EQ(stage.GetParamDouble(name, &value), KVPR_OK) << name;
  return value;
}

// The cast is unchecked, so pass only a stage whose processor type is Resizer. The pointer gives
// mutable access to the stage's private state even though the stage is taken by const reference.
ResizerContext* ContextOf(const ImageProcessor& stage) {
  return static_cast<ResizerContext*>(stage.private_data);
}

// ---- settings written one by one ----

TEST(ResizerSettings, InitializeSetsFactorsLimitsAndCropFlag) {
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Resizer), KVPR_OK);
  // Both values are stored straight into params before Initialize, so that there is something to
  // overwrite. The 7 must read back as 1 and the crop flag 1 as 0. Against untouched defaults
  // these checks could pass without Initialize doing anything.
  stage.params.BinningHorizontal = 7;
  stage.params.ProcessOutputCropMSB = 1;
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  for (const char* name :
       {"BinningHorizontal", "BinningVertical", "DecimationHorizontal", "DecimationVertical"}) {
    EXPECT_EQ(Param(stage, name), 1.0) << name;
  }
  for (const char* name : {"BinningHorizontalMax", "BinningVerticalMax", "DecimationHorizontalMax",
                           "DecimationVerticalMax"}) {
    EXPECT_EQ(Param(stage, name), 16.0) << name;
  }
  EXPECT_EQ(Param(stage, "ProcessOutputCropMSB"), 0.0);
  // The context holds its own copy of the settings, apart from the params that GetParamDouble
  // reports. Both must start alike: factors and patterns at 1, modes and orders at 0. Later tests
  // rely on this copy to tell what was accepted from what was merely written.
  const ResizerSettings& a = ContextOf(stage)->accepted;
  EXPECT_EQ(a.binning_horizontal, 1u);
  EXPECT_EQ(a.binning_horizontal_pattern, 1u);
  EXPECT_EQ(a.binning_vertical_mode, 0u);
  EXPECT_EQ(a.subsampling_vertical_order, 0u);
}

// One factor together with the selector that governs it and the exact trace line its refusal logs,
// newline included.
struct RefusalCase {
  const char* selector;
  const char* factor;
  const char* message;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a parameter is printed as raw bytes, which here are pointer values that can
// change from run to run.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.factor; }

class ResizerFactorRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Walks one factor through three writes: 4 is accepted under selector 2, 3 is refused there with
// an error and a trace line, and 3 under selector 0 returns KVPR_OK although the value still reads
// 4. In both failing writes the last accepted factor is what the stage shows afterwards.
TEST_P(ResizerFactorRefusal, RefusedUnderHostSelectorReplacedSilentlyOtherwise) {
  const RefusalCase& c = GetParam();
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Resizer), KVPR_OK);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  // The selector has to be 2 before the factor is written. Under another selector the 4 would be
  // replaced by the accepted factor, still 1 from Initialize, and the later comparisons with 4
  // would fail.
  ASSERT_EQ(stage.SetParamDouble(c.selector, 2), KVPR_OK);
  ASSERT_EQ(stage.SetParamDouble(c.factor, 4), KVPR_OK);

  int32_t result = KVPR_OK;
  std::string log =
      kvtest::LoggedAt(KV_DL_TRACE, [&] { result = stage.SetParamDouble(c.factor, 3); });
  EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
  EXPECT_NE(log.find(c.message), std::string::npos) << log;
  EXPECT_EQ(Param(stage, c.factor), 4.0);
  // Logged as a trace line only.
  log = kvtest::LoggedAt(KV_DL_WARNING, [&] { stage.SetParamDouble(c.factor, 12); });
  EXPECT_EQ(log.find(c.message), std::string::npos);

  // Under the sensor selector the same write is replaced by the accepted
  // factor without a refusal.
  ASSERT_EQ(stage.SetParamDouble(c.selector, 0), KVPR_OK);
  log = kvtest::LoggedAt(KV_DL_TRACE, [&] { result = stage.SetParamDouble(c.factor, 3); });
  EXPECT_EQ(result, KVPR_OK);
  // "Not proper" is the part shared by all four messages, so this also rules out a refusal logged
  // for a different factor than the one written.
  EXPECT_EQ(log.find("Not proper"), std::string::npos);
  EXPECT_EQ(Param(stage, c.factor), 4.0);
}

// The factor name doubles as the test name. GoogleTest wants names that are unique and made of
// letters, digits and underscores, which the four factor names satisfy.
INSTANTIATE_TEST_SUITE_P(
    Factors, ResizerFactorRefusal,
    ::testing::Values(RefusalCase{"BinningSelector", "BinningHorizontal",
                                  "UpdateEnvironment: Not proper BinningHorizontal\n"},
                      RefusalCase{"BinningSelector", "BinningVertical",
                                  "UpdateEnvironment: Not proper BinningVertical\n"},
                      RefusalCase{"DecimationSelector", "DecimationHorizontal",
                                  "UpdateEnvironment: Not proper DecimationHorizontal\n"},
                      RefusalCase{"DecimationSelector", "DecimationVertical",
                                  "UpdateEnvironment: Not proper DecimationVertical\n"}),
    [](const auto& info) { return std::string(info.param.factor); });

TEST(ResizerSettings, LimitsAreReportedAfterEveryWrite) {
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Resizer), KVPR_OK);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  // Writing a limit is not an error: the call returns KVPR_OK, yet the value is put back to 16. A
  // caller learns this only by reading the setting again.
  EXPECT_EQ(stage.SetParamDouble("BinningHorizontalMax", 3), KVPR_OK);
  EXPECT_EQ(Param(stage, "BinningHorizontalMax"), 16.0);
  stage.params.DecimationVerticalMax = 2;
  // The black level has nothing to do with the limits. The write is here because any accepted
  // write runs the update step, and that step repairs the 2 stored directly in params.
  EXPECT_EQ(stage.SetParamDouble("ImageBlackLevel", 9), KVPR_OK);
  EXPECT_EQ(Param(stage, "DecimationVerticalMax"), 16.0);
}

// Shows that an update is taken over as a whole or not at all. The write of horizontal 8 is valid
// in itself, but the same update also meets the vertical 6 and refuses, so the accepted horizontal
// factor stays 1. The refusal does not discard the 8 from params, which is why the next write can
// pick it up.
TEST(ResizerSettings, ARefusedVerticalFactorAcceptsNothingOfTheWrite) {
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Resizer), KVPR_OK);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  ASSERT_EQ(stage.SetParamDouble("BinningSelector", 2), KVPR_OK);
  stage.params.BinningVertical = 6;  // a bad value already stored
  EXPECT_EQ(stage.SetParamDouble("BinningHorizontal", 8), KVPR_INVALID_REQUIREMENTS);
  // The refusal has already put the accepted 1 back in place of the 6. That is what lets the next
  // write go through without anyone correcting the vertical factor.
  EXPECT_EQ(Param(stage, "BinningVertical"), 1.0);
  EXPECT_EQ(ContextOf(stage)->accepted.binning_horizontal, 1u);
  // The next write accepts both.
  EXPECT_EQ(stage.SetParamDouble("BinningHorizontalMode", 1), KVPR_OK);
  // The write was for the mode only, so the 8 accepted here can only come from the earlier refused
  // write, where it had stayed in params.
  EXPECT_EQ(ContextOf(stage)->accepted.binning_horizontal, 8u);
  EXPECT_EQ(ContextOf(stage)->accepted.binning_horizontal_mode, 1u);
}

TEST(ResizerSettings, OtherSelectorsShowTheAcceptedSettingsAgain) {
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Resizer), KVPR_OK);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  ASSERT_EQ(stage.SetParamDouble("BinningSelector", 2), KVPR_OK);
  ASSERT_EQ(stage.SetParamDouble("BinningHorizontalPattern", 2), KVPR_OK);
  ASSERT_EQ(stage.SetParamDouble("BinningHorizontal", 2), KVPR_OK);
  ASSERT_EQ(stage.SetParamDouble("BinningSelector", 1), KVPR_OK);
  // Under selector 1 the writes report success although they have no lasting effect. The return
  // code therefore cannot tell an accepted setting from a replaced one; the reads below do.
  EXPECT_EQ(stage.SetParamDouble("BinningHorizontalPattern", 1), KVPR_OK);
  EXPECT_EQ(stage.SetParamDouble("BinningVerticalMode", 1), KVPR_OK);
  EXPECT_EQ(Param(stage, "BinningHorizontalPattern"), 2.0);
  EXPECT_EQ(Param(stage, "BinningVerticalMode"), 0.0);
  EXPECT_EQ(Param(stage, "BinningHorizontal"), 2.0);
}

// Every setting a selector hands to the host CPU is kept as accepted under
// it, and shown again in place of a later write under another selector.
// The subsampling orders go with binning here: with binning off the host
// CPU, its step shows the accepted orders again before decimation looks.
TEST(ResizerSettings, EachSettingIsAcceptedAndShownAgainUnderItsSelector) {
  // Ties a parameter name to the field of the accepted settings it must reach. The pointer to
  // member lets one loop check a different field for each row.
  struct Case {
    const char* selector;
    const char* name;
    uint32_t ResizerSettings::*accepted;
  };
  const Case cases[] = {
      {"BinningSelector", "BinningHorizontal", &ResizerSettings::binning_horizontal},
      {"BinningSelector", "BinningVertical", &ResizerSettings::binning_vertical},
      {"BinningSelector", "BinningHorizontalPattern",
       &ResizerSettings::binning_horizontal_pattern},
      {"BinningSelector", "BinningVerticalPattern", &ResizerSettings::binning_vertical_pattern},
      {"BinningSelector", "BinningHorizontalMode", &ResizerSettings::binning_horizontal_mode},
      {"BinningSelector", "BinningVerticalMode", &ResizerSettings::binning_vertical_mode},
      {"BinningSelector", "SubsamplingHorizontalOrder",
       &ResizerSettings::subsampling_horizontal_order},
      {"BinningSelector", "SubsamplingVerticalOrder",
       &ResizerSettings::subsampling_vertical_order},
      {"DecimationSelector", "DecimationHorizontal", &ResizerSettings::decimation_horizontal},
      {"DecimationSelector", "DecimationVertical", &ResizerSettings::decimation_vertical},
      {"DecimationSelector", "DecimationHorizontalPattern",
       &ResizerSettings::decimation_horizontal_pattern},
      {"DecimationSelector", "DecimationVerticalPattern",
       &ResizerSettings::decimation_vertical_pattern},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + " " + c.name);
    ImageProcessor stage;
    ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Resizer), KVPR_OK);
    ASSERT_EQ(stage.Initialize(), KVPR_OK);
    ASSERT_EQ(stage.SetParamDouble(c.selector, 2), KVPR_OK);
    // Taken after the selector write and before the setting itself, so the one difference expected
    // later is the field under test.
    const ResizerSettings before = ContextOf(stage)->accepted;
    // The value 2 serves for every row because it differs from the starting 1 of factors and
    // patterns and the starting 0 of modes and orders. A write that never reached the accepted
    // settings would therefore show.
    ASSERT_EQ(stage.SetParamDouble(c.name, 2), KVPR_OK);
    ResizerSettings expected = before;
    // Reads as expected.*(c.accepted): the member pointer of the row picks the field to change.
    expected.*c.accepted = 2;
    // Comparing the whole structure checks two things at once: the named field took the 2, and no
    // other setting moved with it.
    EXPECT_EQ(std::memcmp(&ContextOf(stage)->accepted, &expected, sizeof(expected)), 0);
    ASSERT_EQ(stage.SetParamDouble(c.selector, 0), KVPR_OK);
    // The 4 is a factor that selector 2 would accept, so the return to 2 is owed to the selector
    // and not to a refused value.
    EXPECT_EQ(stage.SetParamDouble(c.name, 4), KVPR_OK);
    EXPECT_EQ(Param(stage, c.name), 2.0);
    EXPECT_EQ(std::memcmp(&ContextOf(stage)->accepted, &expected, sizeof(expected)), 0);
  }
}

// ---- enabled state ----

TEST(ResizerEnable, DisabledWithFactorsOneEnabledWhenFormatsAgree) {
  // The image has 12-bit samples, which decides the output depth needed below. The test follows
  // the enabled flag through one life of the stage: off with all factors at 1, unchanged while
  // buffers are absent, on once the formats agree, unchanged when they disagree, and off again.
  AttachedImage input(kvtest::kMono12, 8, 4);
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Resizer), KVPR_OK);
  ASSERT_EQ(stage.SetThreadsCount(2), KVPR_OK);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  ASSERT_EQ(stage.SetParamDouble("BinningSelector", 2), KVPR_OK);
  EXPECT_EQ(stage.execution_enabled, 0);
  // Setting a thread count and initialising do not start any worker. The flag follows the enabled
  // state, as the check after enabling shows.
  EXPECT_EQ(stage.workers_started, 0);
  EXPECT_EQ(stage.ProcessImage(), KVPR_PROCESSOR_EXECUTION_DISABLED);

  // A factor above 1 without buffers leaves the state alone.
  ASSERT_EQ(stage.SetParamDouble("BinningHorizontal", 2), KVPR_OK);
  EXPECT_EQ(stage.execution_enabled, 0);

  // With buffers whose formats agree, the next write enables it.
  stage.SetInputBuffer(&input.buffer);
  // A sum of two 12-bit samples reaches 2 x 4095 = 8190, which needs 13 bits. The output must have
  // exactly that depth before the stage regards the two formats as agreeing.
  ASSERT_EQ(stage.SetParamDouble("ProcessOutputPixelFormat", 0x8000000D), KVPR_OK);  // 13 bits
  ASSERT_EQ(stage.CheckOutputBufferAllocation(), KVPR_OK);
  // The value written is beside the point. The enabled state is worked out again on a parameter
  // write, and the output buffer came into being only after the previous one.
  ASSERT_EQ(stage.SetParamDouble("ImageBlackLevel", 0), KVPR_OK);
  EXPECT_EQ(stage.execution_enabled, 1);
  EXPECT_EQ(stage.workers_started, 1);

  // A mode change makes the formats disagree: the state stays as it was.
  ASSERT_EQ(stage.SetParamDouble("BinningHorizontalMode", 1), KVPR_OK);
  EXPECT_EQ(stage.execution_enabled, 1);
  // Factors back to 1 disable it again.
  ASSERT_EQ(stage.SetParamDouble("BinningHorizontal", 1), KVPR_OK);
  EXPECT_EQ(stage.execution_enabled, 0);
}

// No parameter is written after Initialize here. In the test above, a write with all factors at 1
// disables the stage and ProcessImage then returns KVPR_PROCESSOR_EXECUTION_DISABLED. This test
// covers the other path, where processing is reached with nothing to reduce and must succeed
// without touching the output.
TEST(ResizerEnable, AllFactorsOneProcessesNothing) {
  AttachedImage input(kvtest::kMono8, 16, 8);
  input.FillPattern();
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Resizer), KVPR_OK);
  ASSERT_EQ(stage.SetThreadsCount(3), KVPR_OK);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  AttachedImage output(kvtest::kMono8, 16, 8);
  // The input carries a pattern and the output a constant byte, so even a plain copy of the image
  // would be noticed in the comparison after processing.
  std::fill(output.memory().begin(), output.memory().end(), 0x5A);
  stage.SetInputBuffer(&input.buffer);
  stage.SetOutputBuffer(&output.buffer);
  ASSERT_EQ(stage.ProcessImage(), KVPR_OK);
  EXPECT_EQ(output.memory(), std::vector<uint8_t>(output.memory().size(), 0x5A));
  for (const PartitionContext& context : stage.partition_contexts) {
    EXPECT_EQ(context.data, nullptr);
  }
  // One empty partition on the calling thread: no worker is woken.
  EXPECT_EQ(stage.active_partitions, 1u);
}

// ---- output format ----

struct FormatCase {
  const char* label;
  uint32_t input;
  ResizerSetup setup;
  int32_t result;
  uint32_t output;
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.label; }

// Argument order is binning horizontal and vertical, then decimation horizontal and vertical. One
// pattern value goes to all four factors and one mode to both binning directions. Pattern 1 groups
// neighbouring samples and pattern 2 samples of the same colour; mode 0 sums and mode 1 averages.
// The subsampling orders keep the defaults of ResizerSetup, so tests that need another order set
// it afterwards.
ResizerSetup Settings(uint32_t bh, uint32_t bv, uint32_t dh, uint32_t dv, uint32_t pattern,
                      uint32_t mode, uint32_t crop = 0) {
  ResizerSetup s;
  s.binning_h = bh;
  s.binning_v = bv;
  s.decimation_h = dh;
  s.decimation_v = dv;
  s.binning_h_pattern = s.binning_v_pattern = pattern;
  s.decimation_h_pattern = s.decimation_v_pattern = pattern;
  s.binning_h_mode = s.binning_v_mode = mode;
  s.crop_msb = crop;
  return s;
}

class ResizerOutputFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ResizerOutputFormat, FollowsDepthAndColourRules) {
  const FormatCase& c = GetParam();
  auto stage = kvtest::MakeResizer(0, c.setup);
  uint32_t output = 0;
  int32_t result = KVPR_OK;
  // The refused cases may log, and the log is not what this test is about, so it is silenced
  // during the query.
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    result = stage->slots.IsInputFormatSupported(stage.get(), c.input, &output);
  });
  EXPECT_EQ(result, c.result);
  if (c.result == KVPR_OK) {
    EXPECT_EQ(output, c.output) << std::hex << output;
    EXPECT_EQ(stage->slots.IsCapableProcessingFormats(stage.get(), c.input, c.output), KVPR_OK);
    // Flipping one bit of the expected format gives a different identifier. It must be refused,
    // which shows that the pair is compared exactly and not merely by whether the input is
    // supported.
    EXPECT_EQ(stage->slots.IsCapableProcessingFormats(stage.get(), c.input, c.output ^ 0x10u),
              KVPR_UNSUPPORTED_INPUT_FORMAT);
  } else {
    // With no valid output, even the input format itself is refused as output. The pair query
    // answers with KVPR_UNSUPPORTED_INPUT_FORMAT in all these cases, whatever code the
    // single-format query gave.
    kvtest::LoggedAt(KV_DL_DISABLED, [&] {
      result = stage->slots.IsCapableProcessingFormats(stage.get(), c.input, c.input);
    });
    EXPECT_EQ(result, KVPR_UNSUPPORTED_INPUT_FORMAT);
  }
}

// Sums add one bit per doubling, up to 16 bits: 12-bit sums of 4 give 14 bits, and sums of 16 x 16
// = 256 would need 12 + 8 = 20 and get 16. Mono8 stays at 8. Cropping or averaging keeps the input
// depth. Pattern 1 on a Bayer input mixes colours, so the output becomes monochrome; pattern 2
// keeps the Bayer layout. Inputs of 24 bits and floating point have no format for uncropped sums.
INSTANTIATE_TEST_SUITE_P(
    Rules, ResizerOutputFormat,
    ::testing::Values(FormatCase{"Mono12Sum4xToMono14", kvtest::kMono12, Settings(4, 1, 1, 1, 1, 0),
                                 KVPR_OK, kvtest::kMono14},
                      FormatCase{"Mono12Sum4xCroppedStaysMono12", kvtest::kMono12,
                                 Settings(4, 1, 1, 1, 1, 0, 1), KVPR_OK, kvtest::kMono12},
                      FormatCase{"Mono12Sum16x16LimitedTo16Bits", kvtest::kMono12,
                                 Settings(16, 16, 1, 1, 1, 0), KVPR_OK, kvtest::kMono16},
                      FormatCase{"BayerRG10BayerSumToBayerRG12", kvtest::kBayerRG10,
                                 Settings(2, 2, 1, 1, 2, 0), KVPR_OK, kvtest::kBayerRG12},
                      FormatCase{"BayerRG10MonoSumToMono12", kvtest::kBayerRG10,
                                 Settings(2, 2, 1, 1, 1, 0), KVPR_OK, kvtest::kMono12},
                      FormatCase{"BayerGR8MonoDecimationToMono8", kvtest::kBayerGR8,
                                 Settings(1, 1, 2, 1, 1, 0), KVPR_OK, kvtest::kMono8},
                      FormatCase{"BayerRG10BayerAverageKeeps", kvtest::kBayerRG10,
                                 Settings(4, 2, 2, 1, 2, 1), KVPR_OK, kvtest::kBayerRG10},
                      FormatCase{"Mono16SumStays16", kvtest::kMono16, Settings(2, 2, 1, 1, 1, 0),
                                 KVPR_OK, kvtest::kMono16},
                      FormatCase{"Mono8SumStays8", kvtest::kMono8, Settings(8, 1, 1, 1, 1, 0),
                                 KVPR_OK, kvtest::kMono8},
                      FormatCase{"Mono24SumHasNoFormat", kvtest::kMono24,
                                 Settings(2, 1, 1, 1, 1, 0), KVPR_UNKNOWN_DATA_FORMAT, 0},
                      FormatCase{"Mono24AverageKeeps", kvtest::kMono24, Settings(2, 1, 1, 1, 1, 1),
                                 KVPR_OK, kvtest::kMono24},
                      FormatCase{"FloatSumHasNoFormat", kvtest::kMonoFloat,
                                 Settings(1, 2, 1, 1, 1, 0), KVPR_UNKNOWN_DATA_FORMAT, 0},
                      FormatCase{"FloatAverageKeeps", kvtest::kMonoFloat,
                                 Settings(2, 2, 1, 1, 1, 1), KVPR_OK, kvtest::kMonoFloat},
                      FormatCase{"FloatCroppedSumKeeps", kvtest::kMonoFloat,
                                 Settings(2, 2, 1, 1, 1, 0, 1), KVPR_OK, kvtest::kMonoFloat},
                      FormatCase{"BayerRG24MonoAverageToMono24", kvtest::kBayerRG24,
                                 Settings(2, 1, 1, 1, 1, 1), KVPR_OK, kvtest::kMono24},
                      FormatCase{"RGB8SumNotATableInput", kvtest::kRGB8, Settings(2, 1, 1, 1, 1, 0),
                                 KVPR_UNSUPPORTED_INPUT_FORMAT, 0},
                      FormatCase{"Mono12pSumNotATableInput", kvtest::kMono12p,
                                 Settings(2, 1, 1, 1, 1, 0), KVPR_UNSUPPORTED_INPUT_FORMAT, 0},
                      FormatCase{"RGB8AverageNotListed", kvtest::kRGB8, Settings(2, 1, 1, 1, 1, 1),
                                 KVPR_NOT_SUPPORTED, 0},
                      FormatCase{"UnknownIdNotListed", 0x12345678u, Settings(1, 1, 4, 1, 1, 0),
                                 KVPR_NOT_SUPPORTED, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ResizerOutputFormatMessages, TableRefusalLoggedByTheLookupOnly) {
  // Mode 1 averages, so the depth stays and the format is looked up in a table, which logs its
  // refusals. The second stage below uses mode 0 and goes by the depth rule, where the same input
  // gives another code and no log line.
  auto stage = kvtest::MakeResizer(0, Settings(2, 1, 1, 1, 1, 1));
  std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), kvtest::kRGB8, nullptr),
              KVPR_NOT_SUPPORTED);
  });
  EXPECT_NE(log.find("ImageProcessor::IsFormatSupported id:DIRI_Resizer Error: in:x2180014"),
            std::string::npos)
      << log;
  // Under the depth rule the refusal is silent.
  auto summing = kvtest::MakeResizer(0, Settings(2, 1, 1, 1, 1, 0));
  log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    EXPECT_EQ(summing->slots.IsInputFormatSupported(summing.get(), kvtest::kRGB8, nullptr),
              KVPR_UNSUPPORTED_INPUT_FORMAT);
  });
  EXPECT_EQ(log, "");
}

// ---- preparation ----

struct PrepareRun {
  int32_t result = KVPR_OK;
  std::string log;
};

// Runs one image through a stage connected as the chain connects it.
PrepareRun Process(ImageProcessor& stage, ImageBuffer& input) {
  PrepareRun run;
  run.log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    run.result = kvtest::ConnectInput(stage, input, nullptr);
    if (run.result == KVPR_OK) run.result = stage.ProcessImage();
  });
  return run;
}

struct FactorZeroCase {
  const char* factor;
  const char* selector;
  const char* message;
};

// A factor of 0 gets past the check made on writing, unlike 3 or 12, and is stopped only when an
// image is prepared. That check is what keeps a zero from being used as a divisor for the image
// size.
TEST(ResizerPrepare, FactorZeroPassesWritesAndIsRefusedAtProcessing) {
  const FactorZeroCase cases[] = {
      {"BinningVertical", "BinningSelector", "DIRI_Resizer: Not suported vertical binning 0\n"},
      {"DecimationVertical", "DecimationSelector",
       "DIRI_Resizer: Not suported vertical decimation 0\n"},
      {"BinningHorizontal", "BinningSelector", "DIRI_Resizer: Not suported horizontal binning 0\n"},
      {"DecimationHorizontal", "DecimationSelector",
       "DIRI_Resizer: Not suported horizontal decimation 0\n"},
  };
  for (const FactorZeroCase& c : cases) {
    AttachedImage input(kvtest::kMono8, 16, 16);
    // All factors start at 1 and the mode is averaging, so the single 0 written next is the only
    // thing that can be refused.
    auto stage = kvtest::MakeResizer(0, Settings(1, 1, 1, 1, 1, 1));
    ASSERT_EQ(stage->SetParamDouble(c.selector, 2), KVPR_OK);
    EXPECT_EQ(stage->SetParamDouble(c.factor, 0), KVPR_OK) << c.factor;
    EXPECT_EQ(Param(*stage, c.factor), 0.0);
    const PrepareRun run = Process(*stage, input.buffer);
    EXPECT_EQ(run.result, KVPR_NOT_SUPPORTED) << c.factor;
    EXPECT_NE(run.log.find(c.message), std::string::npos) << run.log;
  }
  // The vertical binning factor is checked first.
  AttachedImage input(kvtest::kMono8, 16, 16);
  auto stage = kvtest::MakeResizer(0, Settings(1, 1, 1, 1, 1, 1));
  // Both zeros are stored directly and then taken up by one unrelated write, so the stage meets
  // them together. The order of its checks then decides which is logged, and the first refusal
  // ends the preparation: horizontal decimation must not appear in the log.
  stage->params.DecimationHorizontal = 0;
  stage->params.BinningVertical = 0;
  ASSERT_EQ(stage->SetParamDouble("ImageBlackLevel", 0), KVPR_OK);
  const PrepareRun run = Process(*stage, input.buffer);
  EXPECT_NE(run.log.find("Not suported vertical binning 0"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("horizontal decimation"), std::string::npos) << run.log;
}

// One image size with settings and the expected outcome. The output size is not looked at when the
// expected result is a refusal, so those cases carry zeros.
struct DimensionCase {
  const char* label;
  uint32_t format;
  int32_t width, height;
  ResizerSetup setup;
  int32_t result;
  int32_t out_width, out_height;
};
void PrintTo(const DimensionCase& c, std::ostream* os) { *os << c.label; }

class ResizerDimensions : public ::testing::TestWithParam<DimensionCase> {};

// Checks the size first and then every output sample against the scalar reference, so that a right
// size with wrong or unwritten rows still fails.
TEST_P(ResizerDimensions, WidthAlignmentAndRowsUsed) {
  const DimensionCase& c = GetParam();
  AttachedImage input(c.format, c.width, c.height);
  kvtest::FillRandom(input.first(), input.image_size(), 256, 7);
  auto stage = kvtest::MakeResizer(3, c.setup);
  const PrepareRun run = Process(*stage, input.buffer);
  EXPECT_EQ(run.result, c.result) << run.log;
  ImageBuffer* output = stage->GetOutputBuffer();
  // The output buffer must exist even after a refused width, because this check stands before the
  // branch for refusals.
  ASSERT_NE(output, nullptr);
  if (c.result != KVPR_OK) {
    EXPECT_NE(run.log.find("DIRI_Resizer: Image width not alligned to subsampling factor\n"),
              std::string::npos)
        << run.log;
    return;
  }
  EXPECT_EQ(output->dimensions.TotalWidth, c.out_width);
  EXPECT_EQ(output->dimensions.TotalHeight, c.out_height);
  EXPECT_EQ(output->dimensions.ActiveAreaWidth, c.out_width);
  // The comparison at the end treats the output as one run of bytes, which holds only while rows
  // follow each other without padding.
  EXPECT_EQ(output->dimensions.LinePadding, 0);
  // Every output sample was written (the stage's own output starts as 0xAB).
  const size_t bytes = static_cast<size_t>(c.out_width) * c.out_height * output->bytes_per_pixel;
  const uint8_t* first = output->data + output->data_offset;
  std::vector<uint8_t> expected_bytes;
  {
    const uint32_t s = output->bytes_per_pixel;
    ASSERT_TRUE(s == 1 || s == 2);
    uint32_t w = static_cast<uint32_t>(c.width);
    // Works back from the output to the input rows that count: 1001 rows at a vertical factor of 2
    // give 500 output rows, and 500 x 2 = 1000 rows go to the reference. The leftover row must
    // have no influence on the result.
    uint32_t rows = static_cast<uint32_t>(c.out_height) * c.setup.binning_v * c.setup.decimation_v;
    // The largest value of the output depth, not of the input's: 255 for 8 bits, 65535 for 16.
    const uint32_t saturation = (1u << ImageBuffer::GetBitsPerPixel(output->pixel_format)) - 1;
    if (s == 1) {
      // The samples are copied out using the input row count before the reference runs, since w
      // and rows are handed to it and hold the reduced size afterwards.
      std::vector<uint8_t> in(input.first(), input.first() + static_cast<size_t>(w) * rows);
      expected_bytes = kvtest::RefReduce(in, w, rows, c.setup, saturation);
    } else {
      std::vector<uint16_t> in(static_cast<size_t>(w) * rows);
      std::memcpy(in.data(), input.first(), in.size() * 2);
      const std::vector<uint16_t> out = kvtest::RefReduce(in, w, rows, c.setup, saturation);
      expected_bytes.resize(out.size() * 2);
      std::memcpy(expected_bytes.data(), out.data(), expected_bytes.size());
    }
  }
  ASSERT_EQ(expected_bytes.size(), bytes);
  // With no output rows the vector may have a null data pointer, which memcmp must not be given
  // even for a length of 0.
  EXPECT_TRUE(bytes == 0 || std::memcmp(first, expected_bytes.data(), bytes) == 0);
}

ResizerSetup BayerGrouping(uint32_t bh, uint32_t bv) {
  ResizerSetup s = Settings(bh, bv, 1, 1, 2, 1);
  return s;
}

// The width must divide by the horizontal factor, and by twice that factor when colours are kept
// apart. So 1002 passes for monochrome 2x (501 columns), fails for Bayer 2x because 1002 mod 4 =
// 2, and fails for 4x decimation. Heights are never refused but cut down: 13 rows at factor 4 use
// 12 and give 3, while 3 rows at factor 4 give an image of height 0 with KVPR_OK.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResizerDimensions,
    ::testing::Values(DimensionCase{"Mono1000x1001Vertical2", kvtest::kMono8, 1000, 1001,
                                    Settings(1, 2, 1, 1, 1, 1), KVPR_OK, 1000, 500},
                      DimensionCase{"BayerRG1000x1002Vertical2", kvtest::kBayerRG8, 1000, 1002,
                                    Settings(1, 2, 1, 1, 2, 1), KVPR_OK, 1000, 500},
                      DimensionCase{"BayerWidth1002Refused", kvtest::kBayerRG8, 1002, 8,
                                    Settings(2, 1, 1, 1, 2, 1),
                                    KVPR_IMAGE_CANT_PROCESSED_DUETO_WIDTH_ALIGNMENT, 0, 0},
                      DimensionCase{"MonoWidth1002Accepted", kvtest::kMono8, 1002, 8,
                                    Settings(2, 1, 1, 1, 1, 1), KVPR_OK, 501, 8},
                      DimensionCase{"MonoWidth1002Decimation4Refused", kvtest::kMono8, 1002, 8,
                                    Settings(1, 1, 4, 1, 1, 1),
                                    KVPR_IMAGE_CANT_PROCESSED_DUETO_WIDTH_ALIGNMENT, 0, 0},
                      // A same-colour grouping on a monochrome input needs whole 2x2
                      // groups too: a width of 6 cannot hold 2x Bayer groups of 4.
                      DimensionCase{"MonoInputBayerGroupingWidthRefused", kvtest::kMono8, 6, 8,
                                    BayerGrouping(2, 1),
                                    KVPR_IMAGE_CANT_PROCESSED_DUETO_WIDTH_ALIGNMENT, 0, 0},
                      DimensionCase{"MonoInputBayerDecimationWidthRefused", kvtest::kMono16, 12, 8,
                                    Settings(1, 1, 4, 1, 2, 1),
                                    KVPR_IMAGE_CANT_PROCESSED_DUETO_WIDTH_ALIGNMENT, 0, 0},
                      // ... and the rows used drop to whole groups of 2 x Fv: 7 rows give 4.
                      DimensionCase{"MonoInputBayerGroupingRowsDropped", kvtest::kMono8, 8, 7,
                                    BayerGrouping(1, 2), KVPR_OK, 8, 2},
                      DimensionCase{"MonoInputBayerGroupingBoth", kvtest::kMono16, 24, 13,
                                    BayerGrouping(2, 2), KVPR_OK, 12, 6},
                      DimensionCase{"Mono13RowsVertical4", kvtest::kMono8, 8, 13,
                                    Settings(1, 4, 1, 1, 1, 0), KVPR_OK, 8, 3},
                      DimensionCase{"FewerRowsThanOneGroup", kvtest::kMono8, 8, 3,
                                    Settings(2, 4, 1, 1, 1, 0), KVPR_OK, 4, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ResizerPrepare, DownsamplingFactorsOfTheOutputMultiplied) {
  AttachedImage input(kvtest::kMono8, 32, 16);
  // The output's factor is the input's times binning times decimation: 2 x 2 x 2 = 8 horizontally.
  // Vertically the input is left as created and the result is 2 x 1 = 2.
  input.buffer.secondary.DownsamplingX = 2.0f;
  auto stage = kvtest::MakeResizer(0, Settings(2, 2, 2, 1, 1, 1));
  const PrepareRun run = Process(*stage, input.buffer);
  ASSERT_EQ(run.result, KVPR_OK);
  EXPECT_EQ(stage->GetOutputBuffer()->secondary.DownsamplingX, 8.0f);
  EXPECT_EQ(stage->GetOutputBuffer()->secondary.DownsamplingY, 2.0f);
}

// A uniform image value and black level going in, with the two values expected after the stage.
struct LevelCase {
  const char* label;
  uint32_t format;
  ResizerSetup setup;
  uint32_t sample;
  uint32_t black_level;
  uint32_t want_sample;
  uint32_t want_black_level;
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.label; }

class ResizerLevels : public ::testing::TestWithParam<LevelCase> {};

// All samples of the image are equal, so every group yields the same result and checking the first
// output sample is enough.
TEST_P(ResizerLevels, SaturationAndBlackLevel) {
  const LevelCase& c = GetParam();
  AttachedImage input(c.format, 16, 16);
  if (input.buffer.bytes_per_pixel == 1) {
    std::fill(input.first(), input.first() + input.image_size(), static_cast<uint8_t>(c.sample));
  } else {
    std::vector<uint16_t> samples(16 * 16, static_cast<uint16_t>(c.sample));
    std::memcpy(input.first(), samples.data(), samples.size() * 2);
  }
  input.buffer.black_level = c.black_level;
  auto stage = kvtest::MakeResizer(2, c.setup);
  const PrepareRun run = Process(*stage, input.buffer);
  ASSERT_EQ(run.result, KVPR_OK) << run.log;
  ImageBuffer* output = stage->GetOutputBuffer();
  EXPECT_EQ(output->black_level, c.want_black_level);
  // Starts at zero because only one or two bytes are copied in; the remaining bytes must not hold
  // leftovers. The low bytes come first, so this reads correctly on a little-endian machine.
  uint32_t first = 0;
  std::memcpy(&first, output->data + output->data_offset, output->bytes_per_pixel);
  EXPECT_EQ(first, c.want_sample);
}

// Samples and black level are both multiplied by the number of samples summed and then limited to
// the output depth. Four samples of 5000 make 20000, cut to the 14-bit maximum 16383, while black
// level 5 becomes 20. With 16 samples in 8 bits, 10 becomes 160, but black level 40 would be 640
// and stops at 255. Averages and decimation change neither value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResizerLevels,
    ::testing::Values(
        // 12-bit sums of 4 limited to 14 bits; samples above 12 bits show it.
        LevelCase{"Mono12Sum4x", kvtest::kMono12, Settings(4, 1, 1, 1, 1, 0), 4095, 5, 16380, 20},
        LevelCase{"Mono12Sum4xOverRange", kvtest::kMono12, Settings(4, 1, 1, 1, 1, 0), 5000, 5,
                  16383, 20},
        LevelCase{"Mono12Sum4xCropped", kvtest::kMono12, Settings(4, 1, 1, 1, 1, 0, 1), 4095, 5,
                  4095, 20},
        LevelCase{"Mono16Sum2x2", kvtest::kMono16, Settings(2, 2, 1, 1, 1, 0), 40000, 3, 65535, 12},
        LevelCase{"Mono8Sum2x", kvtest::kMono8, Settings(1, 2, 1, 1, 1, 0), 200, 7, 255, 14},
        // A scaled black level above what the output holds is limited as the
        // sums are: 8-bit sums stay 8 bits, cropped sums keep the input's.
        LevelCase{"Mono8Sum4x4BlackLevelLimited", kvtest::kMono8, Settings(4, 4, 1, 1, 1, 0), 10,
                  40, 160, 255},
        LevelCase{"Mono12Sum4x4CroppedBlackLevelLimited", kvtest::kMono12,
                  Settings(4, 4, 1, 1, 1, 0, 1), 100, 300, 1600, 4095},
        LevelCase{"AverageKeepsBlackLevel", kvtest::kMono12, Settings(4, 4, 1, 1, 1, 1), 4000, 9,
                  4000, 9},
        LevelCase{"DecimationKeepsBlackLevel", kvtest::kMono10, Settings(1, 1, 2, 4, 1, 0), 1000, 9,
                  1000, 9},
        LevelCase{"OnlyTheSummingDirectionCounts", kvtest::kMono10,
                  [] {
                    // Horizontal groups of 8 are summed and vertical groups of 2 averaged. The
                    // sample becomes 1000 x 8 = 8000 and the black level 2 x 8 = 16; counting the
                    // vertical factor as well would give 32.
                    ResizerSetup s = Settings(8, 2, 1, 1, 1, 1);
                    s.binning_h_mode = 0;
                    return s;
                  }(),
                  1000, 2, 8000, 16}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ResizerPrepare, FloatSumsSaturateAtTheInputsSaturationTruncated) {
  AttachedImage input(kvtest::kMonoFloat, 8, 4);
  std::vector<float> samples(32, 6.0f);
  samples[2] = 1.0f;
  samples[3] = 2.5f;
  std::memcpy(input.first(), samples.data(), samples.size() * 4);
  // The limit is cut to a whole number, so 10.9 acts as 10. The pair 6 + 6 = 12 must come out as
  // 10 and not 10.9, while 1 + 2.5 = 3.5 lies below the limit and keeps its fraction.
  input.buffer.saturation = 10.9;
  // The crop flag is needed: without it, floating-point sums have no output format and the stage
  // would not process the image.
  auto stage = kvtest::MakeResizer(0, Settings(2, 1, 1, 1, 1, 0, 1));
  const PrepareRun run = Process(*stage, input.buffer);
  ASSERT_EQ(run.result, KVPR_OK) << run.log;
  std::vector<float> out(16);
  std::memcpy(out.data(), stage->GetOutputBuffer()->data + stage->GetOutputBuffer()->data_offset,
              16 * 4);
  EXPECT_EQ(out[0], 10.0f);
  EXPECT_EQ(out[1], 3.5f);
}

// ---- partitions ----

struct PartitionCase {
  uint32_t workers;
  int32_t height;
  ResizerSetup setup;
  std::vector<uint32_t> rows;
};

// The expected bands are multiples of twice the vertical factor, except that the last takes what
// is left. With 8 workers, 100 rows allow six bands of at least 16: five of 16 and a last of 20.
// With 2 workers and factor 2, half of 100 is 50, cut to 48 as a multiple of 4, leaving 52. Factor
// 16 needs bands of 32, so 64 rows make two bands even with 3 workers.
TEST(ResizerPartitions, BandsOfWholeGroupsAtLeast16Rows) {
  const PartitionCase cases[] = {
      {8, 100, Settings(2, 1, 1, 1, 1, 1), {16, 16, 16, 16, 16, 20}},
      {8, 100, Settings(1, 2, 1, 1, 1, 1), {16, 16, 16, 16, 16, 20}},
      {8, 100, Settings(1, 2, 1, 2, 1, 1), {16, 16, 16, 16, 16, 20}},
      {8, 17, Settings(2, 1, 1, 1, 1, 1), {17}},
      {2, 100, Settings(1, 1, 1, 2, 1, 1), {48, 52}},
      {3, 64, Settings(1, 16, 1, 1, 1, 1), {32, 32}},
      {4, 40, Settings(1, 1, 1, 2, 2, 1), {20, 20}},
      {0, 100, Settings(2, 2, 1, 1, 1, 1), {100}},
      {5, 1, Settings(2, 1, 1, 1, 1, 1), {1}},
  };
  for (const PartitionCase& c : cases) {
    AttachedImage input(kvtest::kMono8, 8, c.height);
    auto stage = kvtest::MakeResizer(c.workers, c.setup);
    const PrepareRun run = Process(*stage, input.buffer);
    ASSERT_EQ(run.result, KVPR_OK) << run.log;
    ASSERT_EQ(stage->active_partitions, c.rows.size()) << c.workers << " " << c.height;
    size_t first_row = 0;
    for (size_t j = 0; j < c.rows.size(); ++j) {
      // The record is reached through the context handed to the partition, so this checks what a
      // worker would actually be given.
      const auto* record = static_cast<const ResizerPartition*>(stage->partition_contexts[j].data);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->rows, c.rows[j]) << "partition " << j;
      EXPECT_EQ(record->input_bytes, c.rows[j] * 8u);
      EXPECT_GE(record->work_buffer_capacity, record->input_bytes);
      // Bands must join without gap or overlap: each source starts where the rows of the earlier
      // bands end, at 8 bytes per row.
      EXPECT_EQ(record->source, input.first() + 8 * first_row);
      first_row += c.rows[j];
    }
    // Contexts beyond the active partitions must be null, so that nothing from a wider split is
    // left for an idle worker to pick up.
    for (size_t j = c.rows.size(); j < kMaxProcessorThreads; ++j) {
      EXPECT_EQ(stage->partition_contexts[j].data, nullptr);
    }
  }
}

// With no workers the whole image is one partition, so the capacity can be computed directly: 64 x
// 32 x 2 = 4096 bytes. The smaller image needs 256 and must reuse the buffer; the larger needs
// 8192 and makes it grow.
TEST(ResizerPartitions, WorkBuffersGrowAndAreKept) {
  auto stage = kvtest::MakeResizer(0, Settings(2, 2, 1, 1, 1, 1));
  AttachedImage large(kvtest::kMono16, 64, 32);
  ASSERT_EQ(Process(*stage, large.buffer).result, KVPR_OK);
  ResizerPartition& record = ContextOf(*stage)->partitions[0];
  const uint8_t* buffer = record.work_buffer;
  EXPECT_EQ(record.work_buffer_capacity, 64u * 32u * 2u);
  AttachedImage small(kvtest::kMono16, 16, 8);
  ASSERT_EQ(Process(*stage, small.buffer).result, KVPR_OK);
  // The same address and capacity show that the buffer was kept, not freed and allocated again at
  // the same size or shrunk.
  EXPECT_EQ(record.work_buffer, buffer);
  EXPECT_EQ(record.work_buffer_capacity, 64u * 32u * 2u);
  AttachedImage larger(kvtest::kMono16, 128, 32);
  ASSERT_EQ(Process(*stage, larger.buffer).result, KVPR_OK);
  EXPECT_EQ(record.work_buffer_capacity, 128u * 32u * 2u);
}

// ---- whole images against the reference ----

template <typename T>
void CheckWholeImage(uint32_t format, uint32_t width, uint32_t height, const ResizerSetup& s,
                     uint32_t workers, uint32_t limit, uint32_t seed, uint32_t offset) {
  // Fills an image with random samples, runs it through a stage and compares size and content with
  // the scalar reference. The offset shifts the first sample inside its memory; it must be a
  // multiple of the sample size, because the memory is filled through a pointer to T.
  AttachedImage input(format, static_cast<int32_t>(width), static_cast<int32_t>(height), 0, offset);
  kvtest::FillRandom(reinterpret_cast<T*>(input.first()), static_cast<size_t>(width) * height,
                     limit, seed);
  // Only floating-point images use this as their limit below; integer images are limited by the
  // depth of their output format.
  input.buffer.saturation = 5000.0;
  auto stage = kvtest::MakeResizer(workers, s);
  uint32_t output_format = 0;
  // Connected once ahead of the run to learn the output format, which the saturation value below
  // depends on. Process connects the same input again.
  ASSERT_EQ(kvtest::ConnectInput(*stage, input.buffer, &output_format), KVPR_OK);
  const PrepareRun run = Process(*stage, input.buffer);
  ASSERT_EQ(run.result, KVPR_OK) << run.log;

  pixel_format_info_t info{};
  ASSERT_EQ(ImageBuffer::GetPixelInfoFromFormat(format, &info), KVPR_OK);
  // Rows have to be taken in twos when the input is a Bayer image or when any grouping keeps
  // colours apart. A pattern other than 1 has no such effect while its factor is 1, hence the test
  // of both.
  const bool pairs = info.cfa_type != 0 || (s.binning_h > 1 && s.binning_h_pattern != 1) ||
                     (s.binning_v > 1 && s.binning_v_pattern != 1) ||
                     (s.decimation_h > 1 && s.decimation_h_pattern != 1) ||
                     (s.decimation_v > 1 && s.decimation_v_pattern != 1);
  const uint32_t fv = s.binning_v * s.decimation_v;
  // Drops the rows that do not fill a whole group. With 70 rows, a vertical factor of 4 and
  // colours kept apart, a group is 8 rows: 70 mod 8 = 6, so 64 rows are used.
  uint32_t rows = height - height % ((pairs ? 2 : 1) * fv);
  // Not const, like rows: the reference leaves the reduced size in both, and the output dimensions
  // are compared with them below. The input copy therefore has to be sized and filled before that
  // call.
  uint32_t w = width;
  const uint32_t saturation =
      info.is_float != 0
          ? 5000u
          : static_cast<uint32_t>((uint64_t{1} << ImageBuffer::GetBitsPerPixel(output_format)) - 1);
  std::vector<T> in(static_cast<size_t>(width) * rows);
  if (!in.empty()) std::memcpy(in.data(), input.first(), in.size() * sizeof(T));
  const std::vector<T> want = kvtest::RefReduce(in, w, rows, s, saturation);
  ImageBuffer* output = stage->GetOutputBuffer();
  ASSERT_EQ(output->dimensions.TotalWidth, static_cast<int32_t>(w));
  ASSERT_EQ(output->dimensions.TotalHeight, static_cast<int32_t>(rows));
  const std::vector<T> got = kvtest::SamplesOf<T>(*output);
  ASSERT_EQ(got.size(), want.size());
  // A comparison of bytes, for floating point too. The stage must agree with the reference to the
  // last bit, so the order of additions and the rounding matter, not just the closeness of the
  // values.
  EXPECT_TRUE(got.empty() || std::memcmp(got.data(), want.data(), got.size() * sizeof(T)) == 0)
      << "format " << std::hex << format << std::dec << " " << width << "x" << height << " workers "
      << workers;
}

// Draws the values in a fixed order from a generator with a fixed seed, so every run tests the
// same settings. Adding, removing or reordering a draw changes all the cases that follow.
ResizerSetup RandomSetup(std::mt19937& random, bool bayer_input) {
  const uint32_t factors[] = {1, 2, 4};
  ResizerSetup s;
  // Draws again while all four factors are 1, since such a stage has nothing to reduce and would
  // be disabled.
  do {
    s.binning_h = factors[random() % 3];
    s.binning_v = factors[random() % 3];
    s.decimation_h = factors[random() % 3];
    s.decimation_v = factors[random() % 3];
  } while (s.binning_h * s.binning_v * s.decimation_h * s.decimation_v == 1);
  s.binning_h_pattern = 1 + random() % 2;
  s.binning_v_pattern = 1 + random() % 2;
  s.decimation_h_pattern = 1 + random() % 2;
  s.decimation_v_pattern = 1 + random() % 2;
  // Independent draws seldom give the same-colour pattern in all four places, so half of the Bayer
  // cases are forced to it. For other inputs the second condition is not evaluated and no number
  // is drawn.
  if (bayer_input && random() % 2 == 0) {
    s.binning_h_pattern = s.binning_v_pattern = s.decimation_h_pattern = s.decimation_v_pattern = 2;
  }
  s.binning_h_mode = random() % 2;
  s.binning_v_mode = random() % 2;
  s.order_h = random() % 2;
  s.order_v = random() % 2;
  s.crop_msb = random() % 2;
  return s;
}

TEST(ResizerImages, RandomSettingsEqualTheReference) {
  std::mt19937 random(2024);
  const uint32_t workers[] = {0, 1, 3, 8};
  for (int i = 0; i < 48; ++i) {
    // The index chooses both the worker count and the format: even runs use 0 or 3 workers and odd
    // runs 1 or 8, and each of the six formats gets 8 of the 48 runs.
    const uint32_t w = workers[i % 4];
    // Between 40 and 129 rows. The largest vertical grouping is 2 x 4 x 4 = 32 rows, so at least
    // one whole group remains in every case.
    const uint32_t height = 40 + random() % 90;
    switch (i % 6) {
      case 0: {
        ResizerSetup s = RandomSetup(random, false);
        // Widths are multiples of 32, the largest horizontal grouping that RandomSetup can ask for
        // (2 x 4 x 4). No case is refused for its width.
        CheckWholeImage<uint8_t>(kvtest::kMono8, 32 * (1 + random() % 5), height, s, w, 256, i, 0);
        break;
      }
      case 1: {
        ResizerSetup s = RandomSetup(random, true);
        // The images start 1, 2 or 4 bytes into their memory for samples of 1, 2 and 4 bytes. This
        // moves them off wide vector alignment while each sample stays aligned.
        CheckWholeImage<uint8_t>(kvtest::kBayerRG8, 32 * (1 + random() % 5), height, s, w, 256, i,
                                 1);
        break;
      }
      case 2: {
        ResizerSetup s = RandomSetup(random, false);
        CheckWholeImage<uint16_t>(kvtest::kMono12, 32 * (1 + random() % 5), height, s, w, 4096, i,
                                  2);
        break;
      }
      case 3: {
        ResizerSetup s = RandomSetup(random, true);
        CheckWholeImage<uint16_t>(kvtest::kBayerRG16, 32 * (1 + random() % 5), height, s, w, 65536,
                                  i, 0);
        break;
      }
      case 4: {
        ResizerSetup s = RandomSetup(random, false);
        s.binning_h_mode = s.binning_v_mode = 1;  // sums of 24 bits have no format
        CheckWholeImage<uint32_t>(kvtest::kMono24, 32 * (1 + random() % 5), height, s, w, 1u << 24,
                                  i, 4);
        break;
      }
      case 5: {
        ResizerSetup s = RandomSetup(random, false);
        // Without the crop flag, a draw of summing mode would leave floating-point images with no
        // output format and the connection would fail.
        s.crop_msb = 1;
        CheckWholeImage<float>(kvtest::kMonoFloat, 32 * (1 + random() % 5), height, s, w, 400, i,
                               0);
        break;
      }
    }
    // A failed ASSERT inside CheckWholeImage leaves only that function. This check stops the loop
    // as well, so one cause is not reported for all the remaining runs.
    if (HasFatalFailure()) return;
  }
}

TEST(ResizerImages, BothSubsamplingOrdersInBothDirections) {
  for (uint32_t order_h : {0u, 1u}) {
    for (uint32_t order_v : {0u, 1u}) {
      // Binning and decimation differ within each direction, 2 and 4 horizontally against 4 and 2
      // vertically, so mixing up the directions or the two factors changes the result.
      ResizerSetup s = Settings(2, 4, 4, 2, 1, 1);
      s.order_h = order_h;
      s.order_v = order_v;
      // The seed differs for each of the four combinations of orders, 11 to 14. Of the 70 rows, 64
      // are used because the vertical factor is 8.
      CheckWholeImage<uint8_t>(kvtest::kMono8, 64, 70, s, 3, 256, 11 + order_h + 2 * order_v, 0);
      // The second setup covers cropped sums with colours kept apart. Each direction reduces by 4
      // and groups span 8 samples, so 64 columns fit and 64 of the 70 rows are used.
      s = Settings(2, 2, 2, 2, 2, 0, 1);
      s.order_h = order_h;
      s.order_v = order_v;
      CheckWholeImage<uint16_t>(kvtest::kBayerRG12, 64, 70, s, 8, 4096, 21, 0);
    }
  }
}

// Odd sizes, one-row and uneven partitions: nothing outside the buffers is
// touched (the memory is exactly the image's).
TEST(ResizerImages, OddSizesAndManyWorkersStayInsideTheBuffers) {
  struct Case {
    uint32_t format;
    uint32_t width, height;
    ResizerSetup setup;
    uint32_t workers;
  };
  // The shapes leave remainders for kernels that work on several samples at once: 34 columns
  // reduce to 17, 16 columns at factor 16 to a single one. The 32 x 3 case needs groups of 4 rows
  // and so yields no rows at all, and 33 rows at factor 16 use 32. Eight workers are asked for
  // each time, far more than these heights can fill.
  const Case cases[] = {
      {kvtest::kMono8, 34, 17, Settings(2, 1, 1, 1, 1, 0), 8},
      {kvtest::kMono8, 48, 17, Settings(2, 2, 2, 2, 1, 1), 8},
      {kvtest::kMono16, 30, 1, Settings(2, 1, 1, 1, 1, 1), 8},
      {kvtest::kMono16, 32, 3, Settings(1, 1, 1, 2, 2, 1), 8},
      {kvtest::kMono8, 16, 33, Settings(1, 16, 1, 1, 1, 0), 8},
      {kvtest::kBayerRG8, 36, 17, Settings(2, 2, 1, 1, 2, 0), 8},
      {kvtest::kMono24, 20, 19, Settings(1, 1, 4, 1, 1, 1), 8},
      {kvtest::kMonoFloat, 16, 2, Settings(16, 1, 1, 1, 1, 1), 8},
      {kvtest::kMono8, 1, 17, Settings(1, 2, 1, 1, 1, 1), 8},
  };
  for (const Case& c : cases) {
    // The storage size picks the sample type. Samples of 24 bits and floating-point samples both
    // take 32 bits, so the default branch has to tell them apart by format.
    switch (ImageBuffer::GetStorageBitsPerPixel(c.format)) {
      case 8:
        CheckWholeImage<uint8_t>(c.format, c.width, c.height, c.setup, c.workers, 256, 5, 0);
        break;
      case 16:
        CheckWholeImage<uint16_t>(c.format, c.width, c.height, c.setup, c.workers, 65536, 5, 0);
        break;
      default:
        if (c.format == kvtest::kMonoFloat) {
          CheckWholeImage<float>(c.format, c.width, c.height, c.setup, c.workers, 100, 5, 0);
        } else {
          CheckWholeImage<uint32_t>(c.format, c.width, c.height, c.setup, c.workers, 1u << 24, 5,
                                    0);
        }
        break;
    }
    if (HasFatalFailure()) return;
  }
}

// The bad shapes and formats of the bad-input harness with factors set, so
// that they reach the kernels: a code every time, no access outside the
// buffers (the input sits 3 bytes into its memory, unaligned for its
// samples).
TEST(ResizerImages, BadShapesAndFormatsWithFactorsSet) {
  // The setups mix sums and averages, both patterns, and large factors in one direction only, so
  // that the bad shapes meet different paths through the stage.
  const ResizerSetup setups[] = {Settings(2, 2, 1, 1, 1, 0), Settings(4, 1, 2, 2, 2, 1),
                                 Settings(1, 16, 1, 1, 1, 0), Settings(1, 1, 4, 4, 2, 1),
                                 Settings(2, 2, 1, 1, 2, 1)};
  // Counts the runs that ended in success. Without it the test would also pass if every
  // combination were refused before any image was processed.
  int processed = 0;
  // One started stage per setup and worker count runs every format and shape;
  // each run brings its own input and lets go of it after. Formats go round
  // the outside: a refused format turns the stage off (its workers stop) and
  // the next accepted one turns it on again.
  for (const ResizerSetup& setup : setups) {
    for (uint32_t workers : {0u, 8u}) {
      kvtest::LoggedAt(KV_DL_DISABLED, [&] {
        auto stage = kvtest::MakeResizer(workers, setup);
        for (uint32_t format : kvtest::BadInputFormats()) {
          for (const kvtest::BadInputShape& shape : kvtest::BadInputShapes()) {
            // The image lives for one iteration only, while the stage lives on. Both buffers must
            // be detached before the iteration ends, whatever the result, or the stage would keep
            // a pointer to memory already released.
            AttachedImage input(format, shape.width, shape.height, shape.padding, 3,
                                shape.frames);
            input.FillPattern();
            int32_t result = kvtest::ConnectInput(*stage, input.buffer, nullptr);
            if (result == KVPR_OK) result = stage->ProcessImage();
            // Runs the same buffers a second time, so that state kept from the first run, such as
            // the work buffers, is used again.
            if (result == KVPR_OK) result = stage->ProcessImage();
            // The stage lets go of this input and frees its output.
            stage->SetInputBuffer(nullptr);
            stage->SetOutputBuffer(nullptr);
            // Any known result code is acceptable here, success or refusal. The check is that the
            // stage answers with one of its own codes for every input.
            EXPECT_TRUE(kvtest::IsKvprResult(result))
                << shape.label << " format " << std::hex << format << " workers " << std::dec
                << workers << ": " << result;
            if (result == KVPR_OK) ++processed;
          }
        }
      });
    }
  }
  EXPECT_GT(processed, 0);
}

TEST(ResizerImages, CallerOutputTooSmallIsRefused) {
  AttachedImage input(kvtest::kMono8, 32, 16);
  ImageBuffer output;
  output.SetFormat(kvtest::kMono8);
  // Room for a single sample, where 32 x 16 reduced by 2 x 2 needs 16 x 8 = 128.
  output.SetDimensionsSimple(1, 1, 0);
  ASSERT_EQ(output.Allocate(), KVPR_OK);
  auto stage = kvtest::MakeResizer(0, Settings(2, 2, 1, 1, 1, 1));
  stage->SetInputBuffer(&input.buffer);
  stage->SetOutputBuffer(&output);
  // Switched on by hand, because the buffers are set directly here: there is neither a
  // ConnectInput nor a later parameter write to enable the stage. Otherwise the refusal could come
  // from the disabled state instead of the size check.
  stage->SetExecutionEnabled(true);
  int32_t result = KVPR_OK;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  // The message gives the size of the input image, not that of the output buffer that is too
  // small.
  EXPECT_NE(log.find("DIRI_Resizer: Image of 32x16 beyond its buffer"), std::string::npos) << log;
}

}  // namespace

}  // namespace resizer_stage_test
