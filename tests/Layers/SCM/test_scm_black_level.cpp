// The black-level corrector over a recording sensor layer: the level from
// the calibration model or the built-in rules, corrected for the FPN gains
// and offsets and the digital gain, converted to the pixel bits and written
// to the image header; the gain selector always given back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/correctors/SCMC_black_level.h"
#include "tests/Layers/SCM/scm_recording_sensor.h"
#include "tests/Layers/SCM/scm_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using scmrec::kMono10;
using scmrec::kMono12;
using scmrec::kMono16;
using scmrec::kMono8;

// A document whose black_level_model is the expression over parameters.
std::string ModelDocument(const std::string& expression,
                          const std::vector<std::pair<std::string, std::string>>& parameters) {
  // Name and symbol of an element carry the same text, so the expression refers to a parameter by
  // its pair's first string: {"v", "100"} lets the expression "v" evaluate to 100. Everything is
  // pasted in unescaped, so expressions and values must not hold XML markup characters.
  std::string elements;
  for (const auto& [symbol, value] : parameters) {
    elements += "<element><name>" + symbol + "</name><symbol>" + symbol +
                "</symbol><type>parameter</type><value>" + value + "</value></element>";
  }
  return scmtest::Doc(scmtest::Mode(
      "", scmtest::Value("black_level_model", "<type>MathModel</type><parser_version>1</parser_version>"
                                              "<expression_string>" + expression +
                                              "</expression_string><elements>" + elements +
                                              "</elements>")));
}

// Sensor type 99 has no built-in level of its own and gets 0, so a non-zero header level in these
// tests can only come from the model and its corrections. Tests that need another sensor type
// build their own layer and corrector instead of using these members.
class BlackLevel : public ::testing::Test {
 protected:
  explicit BlackLevel(uint32_t sensor_type = 99, uint32_t interface_type = 1)
      : layer_(sensor_type, interface_type) {
    // The corrector works on the layer's context. layer_ is declared before corrector_, so it is
    // built first and destroyed last.
    corrector_.sal_ = layer_.sal();
  }

  // A failed assertion here leaves only this helper. The calling test goes on, and FollowModel
  // would still set its switches.
  void Parse(const std::string& document) {
    ASSERT_EQ(corrector_.ParseConfigurationData(document.data(), static_cast<uint32_t>(document.size())),
              GC_ERR_SUCCESS);
  }
  // Enabled, following the model of the document.
  void FollowModel(const std::string& document) {
    // Parsing and the two switches neither compile the model nor write a header. The first Update,
    // CalculateAndSet or correction value does that, which lets a test choose what triggers the
    // build.
    Parse(document);
    corrector_.SetValue(SCM_VALUE_ENABLE, 1.0);
    corrector_.SetValue(SCM_BLACK_LEVEL_MODEL_ENABLE, 1.0);
  }
  // ASSERT macros cannot be used in a function that returns a value, so an empty record is
  // reported with EXPECT and 0xDEAD is returned instead of calling back() on an empty vector.
  uint32_t LastHeaderLevel() {
    EXPECT_FALSE(layer_.rec.header_levels.empty());
    return layer_.rec.header_levels.empty() ? 0xDEADu : layer_.rec.header_levels.back();
  }

  scmrec::SensorLayer layer_;
  ScmCorrectorBlackLevel corrector_;
};

// ---- bit-depth conversion ----

TEST(ScmConvertBitDepth, ShiftsToTheDataBitsOfThePixelFormat) {
  // bits is the depth the value is in, and the target depth comes from the pixel format. The shift
  // is their difference: 12 to 8 bits gives 1000 >> 4 = 62, with the remainder dropped, and 10 to
  // 16 bits gives 47 << 6 = 3008. Shifts of 32 or more are listed because C++ leaves them
  // undefined on a 32-bit operand, so the function has to handle them itself.
  const struct {
    uint32_t bits;
    uint32_t format;
    uint32_t in;
    uint32_t out;
  } kCases[] = {
      {12, kMono12, 101, 101},        // same depth
      {12, kMono8, 1000, 62},         // 4 bits fewer: right
      {10, kMono16, 47, 47u << 6},    // 6 bits more: left
      {8, kMono16, 0x00FFFFFF, 0xFFFFFF00},  // the widest that still fits
      {8, kMono16, 0x01000000, 0xFFFFFFFF},  // too wide for 32 bits: saturates, never wraps
      {0, kMono16, 0x00010000, 0xFFFFFFFF},  // a camera depth of 0 is a shift of 16
      {0, kMono16, 0, 0},                    // zero stays zero
      {40, kMono8, 0xFFFFFFFF, 0},    // a right shift of 32 gives 0
      {60, kMono8, 0xFFFFFFFF, 0},    // and beyond
      {0, kMono16, 3, 3u << 16},
  };
  scmrec::SensorLayer layer;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bits);
    layer.definition().PixelFormat.value = c.format;
    // The conversion works in place, so a copy is passed and the table's input stays as written.
    uint32_t value = c.in;
    ASSERT_EQ(SCM_ConvertBitDepth(layer.sal(), c.bits, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, c.out);
  }
}

// The two failures differ: a format without pixel information is logged and gives the general
// error, while a null context is refused as an invalid parameter.
TEST(ScmConvertBitDepth, UnknownPixelFormatFails) {
  scmrec::SensorLayer layer;
  layer.definition().PixelFormat.value = 0x0BADF00D;
  uint32_t value = 7;
  const std::string log = kvtest::LoggedAt(0, [&] {
    EXPECT_EQ(SCM_ConvertBitDepth(layer.sal(), 12, &value), GC_ERR_ERROR);
  });
  EXPECT_NE(log.find("ScmCorrectorBlackLevel::CalculateAndSet - Error: GetPixelInfoFromFormat"),
            std::string::npos);
  // On failure the caller's value stays as it was, not half converted.
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(SCM_ConvertBitDepth(nullptr, 12, &value), GC_ERR_INVALID_PARAMETER);
}

// ---- computed level ----

TEST_F(BlackLevel, ModelLevelIsCorrectedConvertedAndWritten) {
  // The level is row_gain * (column_gain * level + column_offset) + row_offset, and it is cut to
  // an integer before the bit shift. For 16-bit pixels 101.9 therefore becomes 101 * 16 = 1616 and
  // not 1630, and for 8-bit pixels 101 >> 4 = 6. Negative results and NaN end as 0, while 1e12 is
  // held at the 32-bit maximum instead of wrapping.
  const struct {
    const char* name;
    std::string expression;
    double column_gain, column_offset, row_gain, row_offset;
    float digital_db;
    uint32_t format;
    uint32_t expected;
  } kCases[] = {
      // truncate(0.98 * (1.02 * 100 + 3) - 1) = truncate(101.9)
      {"fpn corrected", "100", 1.02, 3, 0.98, -1, 0.0f, kMono12, 101},
      {"digital gain x10", "100", 1, 0, 1, 0, 20.0f, kMono12, 1000},
      {"to 8-bit pixels", "100", 1.02, 3, 0.98, -1, 0.0f, kMono8, 6},
      {"to 16-bit pixels", "100", 1.02, 3, 0.98, -1, 0.0f, kMono16, 101 * 16},
      {"negative level", "0 - 50", 1, 0, 1, 0, 0.0f, kMono12, 0},
      {"negative after offsets", "10", 1, 0, 1, -20, 0.0f, kMono12, 0},
      {"not a number", "sqrt(0 - 1)", 1, 0, 1, 0, 0.0f, kMono12, 0},
      {"beyond 32 bits saturates", "1000000 * 1000000", 1, 0, 1, 0, 0.0f, kMono12, 0xFFFFFFFFu},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    layer_.rec.header_levels.clear();
    // Gains are indexed by selector value: 1 is the analog gain and 2 the digital gain. 20 dB is a
    // factor of 10^(20/20) = 10, which turns 100 into 1000.
    layer_.rec.gain_db[2] = c.digital_db;
    layer_.definition().PixelFormat.value = c.format;
    // A compiled model survives the parsing of a new document, so without this reset Update(0)
    // would go on evaluating the previous row's expression.
    corrector_.model.Reset();
    FollowModel(ModelDocument(c.expression, {}));
    // The fields are set directly because SetValue would recompute and write a header for each of
    // them. Here Update has to pick up all four at once.
    corrector_.column_gain = c.column_gain;
    corrector_.column_offset = c.column_offset;
    corrector_.row_gain = c.row_gain;
    corrector_.row_offset = c.row_offset;
    ASSERT_EQ(corrector_.Update(0), GC_ERR_SUCCESS);
    // A model that fails switches itself off and the built-in level of this sensor type is 0.
    // Without this check the rows that expect 0 would also pass when the model had not been used
    // at all.
    ASSERT_TRUE(corrector_.model_enabled) << "the model evaluated";
    EXPECT_EQ(LastHeaderLevel(), c.expected);
  }
}

TEST_F(BlackLevel, FpnValueTypesRewriteTheHeaderEvenWhileDisabled) {
  // This Update compiles the model while the corrector is still enabled. The steps below then run
  // with it disabled.
  FollowModel(ModelDocument("v", {{"v", "100"}}));
  ASSERT_EQ(corrector_.Update(0), GC_ERR_SUCCESS);
  corrector_.SetValue(SCM_VALUE_ENABLE, 0.0);
  layer_.rec.header_levels.clear();
  // The steps build on one another because the corrector keeps each value it was given: 1.02 * 100
  // = 102, then 102 + 3 = 105, then 0.98 * 105 = 102.9, then 102.9 - 1 = 101.9, cut to 101.
  // Changing the order of the rows changes the expected numbers.
  const struct {
    uint32_t type;
    double value;
    uint32_t expected;
  } kSteps[] = {
      {SCM_BLACK_LEVEL_COLUMN_GAIN, 1.02, 102},  // 1.02 * 100
      {SCM_BLACK_LEVEL_COLUMN_OFFSET, 3, 105},
      {SCM_BLACK_LEVEL_ROW_GAIN, 0.98, 102},     // 0.98 * 105 = 102.9
      {SCM_BLACK_LEVEL_ROW_OFFSET, -1, 101},
      {SCM_BLACK_LEVEL_TEMPERATURE, 40, 101},    // the model does not read it
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.type);
    // The size is taken before each step so that the check demands exactly one header write for
    // each value, neither none nor a repeated one.
    const size_t before = layer_.rec.header_levels.size();
    EXPECT_EQ(corrector_.SetValue(step.type, step.value), GC_ERR_SUCCESS);
    ASSERT_EQ(layer_.rec.header_levels.size(), before + 1);
    EXPECT_EQ(layer_.rec.header_levels.back(), step.expected);
  }
  // Neither the enable flag, the model switch nor an unknown type recompute.
  const size_t before = layer_.rec.header_levels.size();
  EXPECT_EQ(corrector_.SetValue(SCM_VALUE_ENABLE, 1.0), GC_ERR_SUCCESS);
  EXPECT_EQ(corrector_.SetValue(SCM_BLACK_LEVEL_MODEL_ENABLE, 1.0), GC_ERR_SUCCESS);
  // An unknown value type is only warned about and still reports success, so the log is the one
  // sign that it was ignored.
  std::string log = kvtest::LoggedAt(0, [&] { EXPECT_EQ(corrector_.SetValue(9, 1.0), GC_ERR_SUCCESS); });
  EXPECT_NE(log.find("ScmCorrectorBlackLevel::SetValue - Warning: Value type 9 not implemented"),
            std::string::npos);
  EXPECT_EQ(layer_.rec.header_levels.size(), before);
  // Update of a disabled corrector does nothing.
  corrector_.SetValue(SCM_VALUE_ENABLE, 0.0);
  // The enable flag gates Update but not the correction values: the same disabled corrector wrote
  // a header for each step above.
  EXPECT_EQ(corrector_.Update(0), GC_ERR_SUCCESS);
  EXPECT_EQ(layer_.rec.header_levels.size(), before);
}

// ---- model lifecycle ----

TEST_F(BlackLevel, MissingOrFailingModelFallsBackForGood) {
  // The built-in level of an unlisted sensor type is 0 at 12 bits; the
  // model's 100 shows whether it is followed.
  const struct {
    const char* name;
    std::string document;
    // Selects who meets the bad model first: Update when true, CalculateAndSet when false. Both
    // have to end in the same fallback.
    bool compile_first;
    // The spelling tells the two failures apart: "Update()" with brackets is logged for a missing
    // model, and "Update " with a space for one that does not compile.
    const char* logged;
  } kCases[] = {
      {"no such model", scmtest::Doc(scmtest::Mode("", scmtest::Const("other", "5"))), true,
       "ScmCorrectorBlackLevel::Update() calibration file does not contain black level model"},
      {"not an expression", scmtest::Doc(scmtest::Mode("", scmtest::Const("black_level_model", "5"))),
       true, "ScmCorrectorBlackLevel::Update() calibration file does not contain black level model"},
      {"does not compile", ModelDocument("100 +", {}), true, "ScmCorrectorBlackLevel::Update "},
      {"no such model, asked before the first update",
       scmtest::Doc(scmtest::Mode("", scmtest::Const("other", "5"))), false,
       "ScmCorrectorBlackLevel::Update() calibration file does not contain black level model"},
      {"does not compile, asked before the first update", ModelDocument("100 +", {}), false,
       "ScmCorrectorBlackLevel::Update "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    layer_.rec.header_levels.clear();
    // Each row has to start like a new corrector. The reset drops the old model, and FollowModel
    // sets the model switch again, which the fallback of the row before has cleared.
    corrector_.model.Reset();
    FollowModel(c.document);
    const std::string log = kvtest::LoggedAt(0, [&] {
      if (c.compile_first) {
        EXPECT_EQ(corrector_.Update(0), GC_ERR_SUCCESS);
      } else {
        EXPECT_EQ(corrector_.CalculateAndSet(), GC_ERR_SUCCESS);
      }
    });
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // The failure is not returned to the caller, who sees success. The cleared switch and the log
    // are what show it.
    EXPECT_EQ(corrector_.model_enabled, 0);
    EXPECT_EQ(LastHeaderLevel(), 0u) << "the built-in level";
    // For good: a later update does not go back to the document.
    const std::string good = ModelDocument("100", {});
    // The document is now valid, but parsing does not set the model switch again. If Update did go
    // back to the document, the level would be 100 instead of 0.
    Parse(good);
    EXPECT_EQ(corrector_.Update(0), GC_ERR_SUCCESS);
    EXPECT_EQ(LastHeaderLevel(), 0u);
  }
}

// The temperature poll and the FPN correctors may ask for the level before
// the first update compiled the model: the model is built then, followed,
// and stays switched on.
TEST_F(BlackLevel, ModelAskedBeforeItsFirstUpdateIsBuiltAndFollowed) {
  // The values are chosen to leave the level at 100: the model does not read the temperature, a
  // gain of 1.0 and an offset of 0 change nothing. What is tested is the trigger, not the
  // arithmetic.
  const struct {
    const char* name;
    uint32_t type;  // 0: CalculateAndSet itself
    double value;
  } kTriggers[] = {
      {"temperature poll", SCM_BLACK_LEVEL_TEMPERATURE, 40},
      {"column gain", SCM_BLACK_LEVEL_COLUMN_GAIN, 1.0},
      {"row offset", SCM_BLACK_LEVEL_ROW_OFFSET, 0},
      {"direct", 0, 0},
  };
  for (const auto& t : kTriggers) {
    SCOPED_TRACE(t.name);
    layer_.rec.header_levels.clear();
    corrector_.model.Reset();
    FollowModel(ModelDocument("v", {{"v", "100"}}));
    // This is the precondition of the test: if parsing or the switches had already compiled the
    // model, the triggers below would prove nothing.
    ASSERT_FALSE(corrector_.model.is_compiled);
    const std::string log = kvtest::LoggedAt(0, [&] {
      if (t.type == 0) {
        EXPECT_EQ(corrector_.CalculateAndSet(), GC_ERR_SUCCESS);
      } else {
        EXPECT_EQ(corrector_.SetValue(t.type, t.value), GC_ERR_SUCCESS);
      }
    });
    // Evaluating before building would log this text, and the level would then come from the
    // fallback.
    EXPECT_EQ(log.find("not compiled"), std::string::npos) << log;
    EXPECT_EQ(corrector_.model_enabled, 1);
    EXPECT_EQ(LastHeaderLevel(), 100u) << "the model's level, not the built-in 0";
    // The first update keeps following it.
    ASSERT_EQ(corrector_.Update(0), GC_ERR_SUCCESS);
    EXPECT_EQ(corrector_.model_enabled, 1);
    EXPECT_EQ(LastHeaderLevel(), 100u);
  }
}

TEST_F(BlackLevel, ModelIsRebuiltOnlyWhenAFeatureItReadsIsWritten) {
  scmtest::Bridge bridge;
  // The expression reads a camera feature, so the corrector needs the bridge to get its value. The
  // other models in these tests use constants only.
  corrector_.cal_ = bridge.cal();
  static constexpr uint32_t kExposure = SCM_FID_ExposureTime;
  bridge.SetFloat(kExposure, 10.0f);
  // ModelDocument writes parameters only, so the element that binds the symbol e to the exposure
  // feature is spliced in right after the opening elements tag.
  auto document = [](const std::string& expression) {
    std::string text = ModelDocument(expression, {});
    text.insert(text.find("<elements>") + std::string("<elements>").size(),
                "<element><name>ExposureTime</name><symbol>e</symbol>"
                "<type>variable_gentl_feat</type><gentl_fid>" + std::to_string(kExposure) +
                    "</gentl_fid><gentl_type>float</gentl_type></element>");
    return text;
  };
  FollowModel(document("e + 1"));
  // No model has been compiled yet, so this update builds it although 0 is not the feature it
  // reads: 10 + 1 = 11.
  ASSERT_EQ(corrector_.Update(0), GC_ERR_SUCCESS);
  EXPECT_EQ(LastHeaderLevel(), 11u);

  // A new document: an unrelated write keeps the compiled expression but
  // reads its inputs again.
  Parse(document("e + 500"));
  bridge.SetFloat(kExposure, 20.0f);
  // The result separates the two steps: 20 + 1 = 21 means old expression with new input. A rebuild
  // would give 520, and stale input 11.
  ASSERT_EQ(corrector_.Update(SCM_FID_Gain), GC_ERR_SUCCESS);
  EXPECT_EQ(LastHeaderLevel(), 21u);
  // Writing the feature it reads rebuilds it from the document.
  ASSERT_EQ(corrector_.Update(kExposure), GC_ERR_SUCCESS);
  EXPECT_EQ(LastHeaderLevel(), 520u);
}

// ---- built-in levels ----

struct DefaultCase {
  uint32_t sensor_type;
  uint32_t depth;
  uint32_t format;
  uint32_t expected;  // header level in pixel bits
};

// This suite does not use the BlackLevel fixture, because the sensor type has to be given when the
// layer is constructed and differs from case to case.
class BlackLevelDefault : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(BlackLevelDefault, LevelOfTheSensorType) {
  const DefaultCase& c = GetParam();
  scmrec::SensorLayer layer(c.sensor_type);
  layer.definition().SensorBitDepth.value = c.depth;
  layer.definition().PixelFormat.value = c.format;
  ScmCorrectorBlackLevel corrector;
  corrector.sal_ = layer.sal();
  // No model is enabled, so the built-in level is used. The untouched gains and offsets leave it
  // as it is, and the result shows nothing but the level and its bit conversion.
  ASSERT_EQ(corrector.CalculateAndSet(), GC_ERR_SUCCESS);
  ASSERT_EQ(layer.rec.header_levels.size(), 1u);
  EXPECT_EQ(layer.rec.header_levels[0], c.expected);
}

// A built-in level has its own bit depth, which need not be that of the sensor. Type 5 gives 128
// at the sensor depth, so 10 bits become 128 << 2 = 512 in 12-bit pixels. Type 6 gives 30 at 12
// bits and stays 30 although its sensor has 10. Type 14 gives 22 at 10 bits on a 12-bit sensor,
// hence 88. Rows where the two depths differ catch a mix-up.
INSTANTIATE_TEST_SUITE_P(
    SensorTypes, BlackLevelDefault,
    ::testing::Values(DefaultCase{5, 10, kMono12, 128 << 2},  // 128 at the sensor depth
                      DefaultCase{5, 12, kMono8, 128 >> 4},
                      DefaultCase{6, 10, kMono12, 30},        // 30 at 12 bits
                      DefaultCase{14, 12, kMono12, 22 << 2},  // 22 at 10 bits
                      DefaultCase{16, 12, kMono10, 47},       // 47 at 10 bits
                      DefaultCase{37, 10, kMono16, 64 << 4},
                      DefaultCase{38, 10, kMono8, 64 >> 4},
                      DefaultCase{57, 10, kMono12, 32 << 2},
                      DefaultCase{58, 12, kMono12, 128},
                      DefaultCase{73, 8, kMono12, 8 << 4},
                      DefaultCase{73, 14, kMono12, 0},       // unexpected depth
                      DefaultCase{99, 12, kMono12, 0}));

TEST_F(BlackLevel, DarkSignalModelOfSensorType7) {
  // In the notes on the rows, a is the linear analog gain, 10^(dB / 20), so 0 dB is 1 and 20 dB is
  // 10. T is the temperature, E the exposure and o the offset. The depth selects the formula and
  // the interface type shifts the offset: 50 for type 1, 100 for type 2. At 34 degrees the
  // exponential is 1, which leaves 0.92447 * 40.6741 + 50 = 87.6 for an exposure of 1e6
  // microseconds.
  const struct {
    uint32_t interface_type;
    uint32_t depth;
    float analog_db;
    double temperature;
    float exposure_us;
    double expected;  // at 12 bits
  } kCases[] = {
      // a = 1: no gain term; E = 0: no dark signal.
      {1, 12, 0.0f, 34, 0.0f, 50},
      {2, 12, 0.0f, 34, 0.0f, 100},
      // (1 - 0.07553) * 4.06741e-5 * 1e6 * exp(0) + 50
      {1, 12, 0.0f, 34, 1e6f, 0.92447 * 40.6741 + 50},
      // (a - 1) * 164.67 - (0.2885 + 1.026) * 20 + 49.4 + 100
      {2, 10, 0.0f, 20, 0.0f, -1.3145 * 20 + 149.4},
      // a = 10 >= 3.5: 521.6 - 1.52 * T
      {1, 10, 20.0f, 10, 0.0f, 521.6 - 15.2},
      // a = 10: 567.87 - 1.1611 * T
      {1, 8, 20.0f, 10, 0.0f, 567.87 - 11.611},
      // (0.3965 - 2.296) * 10 + 0 + 78.05565 + 50
      {1, 8, 0.0f, 10, 0.0f, -1.8995 * 10 + 128.05565},
      // unexpected depth: o = 0
      {1, 14, 0.0f, 34, 1e6f, 0.92447 * 40.6741},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.depth) + " bits, interface " + std::to_string(c.interface_type));
    scmrec::SensorLayer layer(7, c.interface_type);
    layer.definition().SensorBitDepth.value = c.depth;
    layer.definition().ExposureTime.value = c.exposure_us;
    layer.rec.gain_db[1] = c.analog_db;
    ScmCorrectorBlackLevel corrector;
    corrector.sal_ = layer.sal();
    corrector.temperature = c.temperature;
    uint32_t bits = 0;
    double value = 0;
    // Called directly to see the fraction that CalculateAndSet would cut off. The level is
    // reported at 12 bits even for the 8, 10 and 14-bit sensor depths in the table.
    ASSERT_EQ(corrector.GetDefaultBlackLevel(&bits, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(bits, 12u);
    EXPECT_NEAR(value, c.expected, 1e-3);
  }
}

TEST_F(BlackLevel, SensorType7OnAnotherInterfaceWritesNothing) {
  scmrec::SensorLayer layer(7, 3);
  ScmCorrectorBlackLevel corrector;
  corrector.sal_ = layer.sal();
  const std::string log = kvtest::LoggedAt(0, [&] {
    // Sensor type 7 has formulas for interface types 1 and 2. For type 3 the error goes up to the
    // caller and no level is written in its place.
    EXPECT_EQ(corrector.CalculateAndSet(), GC_ERR_INVALID_PARAMETER);
  });
  EXPECT_NE(log.find("ScmCorrectorBlackLevel::CalculateAndSet ERROR: invalid interface type"),
            std::string::npos);
  EXPECT_TRUE(layer.rec.header_levels.empty());
  EXPECT_EQ(layer.definition().GainSelector.value, 0u) << "the selector is given back";
}

// ---- the gain selector ----

TEST_F(BlackLevel, GainSelectorIsGivenBackOnEveryPath) {
  const struct {
    // Names the recorded call that is to fail, together with its argument: "GetGain:2" fails the
    // read of the digital gain.
    const char* failing;
    int32_t code;
    bool modeled;  // the digital gain only (no built-in level)
  } kCases[] = {
      {"", GC_ERR_SUCCESS, false},
      {"", GC_ERR_SUCCESS, true},
      {"SetGainSelector:1", GC_ERR_ACCESS_DENIED, false},
      {"GetGain:1", GC_ERR_IO, false},
      {"SetGainSelector:2", GC_ERR_ACCESS_DENIED, true},
      {"GetGain:2", GC_ERR_TIMEOUT, true},
      {"GetGain:2", GC_ERR_TIMEOUT, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.failing) + (c.modeled ? " modeled" : " built-in"));
    scmrec::SensorLayer layer(99);
    // The code itself selects 1 and 2, so a 5 found afterwards must be the caller's selection put
    // back.
    layer.definition().GainSelector.value = 5;
    if (c.failing[0] != '\0') layer.rec.fail[c.failing] = c.code;
    ScmCorrectorBlackLevel corrector;
    corrector.sal_ = layer.sal();
    if (c.modeled) {
      const std::string document = ModelDocument("100", {});
      ASSERT_EQ(corrector.ParseConfigurationData(document.data(), static_cast<uint32_t>(document.size())),
                GC_ERR_SUCCESS);
      corrector.SetValue(SCM_VALUE_ENABLE, 1.0);
      corrector.SetValue(SCM_BLACK_LEVEL_MODEL_ENABLE, 1.0);
      // The model is fetched and compiled by hand because Update would also compute the level and
      // add its own selector writes to the record.
      ASSERT_EQ(corrector.GetMathModelForCurrentMode(SCM_BLACK_LEVEL_MODEL_NAME, &corrector.model),
                GC_ERR_SUCCESS);
      corrector.model.Compile();
    }
    EXPECT_EQ(corrector.CalculateAndSet(), c.code);
    EXPECT_EQ(layer.definition().GainSelector.value, 5u);
    ASSERT_FALSE(layer.rec.selector_writes.empty());
    EXPECT_EQ(layer.rec.selector_writes.back(), 5u);
    // When a gain cannot be read, its error code is returned and no header is written, not even
    // one based on a partial level.
    EXPECT_EQ(layer.rec.header_levels.size(), c.code == GC_ERR_SUCCESS ? 1u : 0u);
    // The analog gain is read only for the built-in level, the digital gain always.
    const std::vector<uint32_t> expected_selections =
        c.modeled ? std::vector<uint32_t>{2, 5}
        : (c.code != GC_ERR_SUCCESS && std::string(c.failing).back() == '1')
            ? std::vector<uint32_t>{1, 5}
            : std::vector<uint32_t>{1, 5, 2, 5};
    // The selector goes back after each gain and not just at the end, hence 1, 5, 2, 5 for a
    // built-in level. A refused selection is recorded too and is still followed by the 5. The last
    // character of the failing call tells whether the run stopped at the analog gain, before 2 was
    // selected.
    EXPECT_EQ(layer.rec.selector_writes, expected_selections);
  }
}

}  // namespace
