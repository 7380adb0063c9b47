// Live values of the calibration models: sensor-layer values, the sensor
// board temperature and GenTL features, each with the selectors it changes
// given back on every path, and the expression models built from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/SCM_sensor_CMV.h"
#include "Layers/SCM/SCM_temperature.h"
#include "tests/Layers/SCM/scm_test_support.h"

namespace {

using scmtest::Doc;
using scmtest::Mode;
using scmtest::Parsed;
using scmtest::ThrownText;
using scmtest::Value;

// ---- sensor-layer values ----

TEST(ScmLiveValues, SensorLayerValuesAndTheSelectorsTheyBorrow) {
  scmtest::SensorLayer layer;
  scmtest::TemperatureLayer temperature;
  ScmCorrector corrector;
  corrector.sal_ = layer.sal();
  corrector.tal_ = temperature.tal();
  const struct {
    const char* name;
    double value;
  } cases[] = {
      {"SensorBitDepth", 10},       {"DeviceClockFrequency", 300e6},
      {"DecimationHorizontal", 2},  {"DecimationVertical", 3},
      {"BinningHorizontal", 4},     {"BinningVertical", 1},
      {"ShutterType", 1},           {"FlippingVertical", 1},
      {"SensorBoardTemp", 41.5},    {"ExposureTime", 1500},
      {"AnalogGainLinear", 10.0},   {"UserBlackLevelOffset", 0},
  };
  for (const auto& c : cases) {
    // No table entry expects -1, so a call that reports success without writing its result fails
    // the comparison below.
    double value = -1;
    ASSERT_EQ(corrector.GetCustomParam(c.name, &value), GC_ERR_SUCCESS) << c.name;
    // The tolerance is absolute. It leaves room for float rounding in the small values, but the
    // floats next to 300e6 lie 32 away, so the clock frequency has to come through exactly.
    EXPECT_NEAR(value, c.value, 1e-4) << c.name;
  }
  // All reads of the table share one layer. A read that gives back what it found would carry an
  // earlier leak along, so a selector left moved by any case still shows here.
  EXPECT_EQ(layer.sensor.decimation_selector, 5u);
  EXPECT_EQ(layer.sensor.binning_selector, 6u);
  EXPECT_EQ(layer.sensor.gain_selector, 7u);
  EXPECT_EQ(temperature.temperature.selector, 5u);

  double value = 0;
  // An unknown name and a missing layer are told apart by their codes: the first gives
  // GC_ERR_INVALID_VALUE, the second GC_ERR_INVALID_PARAMETER, even for a name that succeeded in
  // the table.
  EXPECT_EQ(corrector.GetCustomParam("Brightness", &value), GC_ERR_INVALID_VALUE);
  corrector.tal_ = nullptr;
  EXPECT_EQ(corrector.GetCustomParam("SensorBoardTemp", &value), GC_ERR_INVALID_PARAMETER);
}

TEST(ScmLiveValues, FailedSensorReadsGiveTheSelectorBack) {
  const struct {
    const char* name;
    const char* failing;
  } cases[] = {
      {"DecimationHorizontal", "GetDecimationHorizontal"},
      {"DecimationVertical", "GetDecimationVertical"},
      {"BinningHorizontal", "GetBinningHorizontal"},
      {"BinningVertical", "GetBinningVertical"},
      {"AnalogGainLinear", "GetGain"},
  };
  for (const auto& c : cases) {
    // A fresh layer for each case keeps the failure planted for one getter from reaching the next
    // case.
    scmtest::SensorLayer layer;
    // The key names the getter of the value, not that of the selector, so the selector calls still
    // work and there is something to give back when the read fails.
    layer.sensor.fail[c.failing] = GC_ERR_IO;
    ScmCorrector corrector;
    corrector.sal_ = layer.sal();
    double value = -1;
    EXPECT_EQ(corrector.GetCustomParam(c.name, &value), GC_ERR_IO) << c.name;
    // A failed read must leave the caller's variable alone, here at its preset -1.
    EXPECT_EQ(value, -1) << c.name;
    EXPECT_EQ(layer.sensor.decimation_selector, 5u) << c.name;
    EXPECT_EQ(layer.sensor.binning_selector, 6u) << c.name;
    EXPECT_EQ(layer.sensor.gain_selector, 7u) << c.name;
  }
  // A selector that cannot be read is not written either.
  scmtest::SensorLayer layer;
  // Without the old selector value nothing could be given back later, so the read has to stop
  // before it selects anything.
  layer.sensor.fail["GetGainSelector"] = GC_ERR_IO;
  ScmCorrector corrector;
  corrector.sal_ = layer.sal();
  double value = 0;
  EXPECT_EQ(corrector.GetCustomParam("AnalogGainLinear", &value), GC_ERR_IO);
  EXPECT_EQ(layer.sensor.gain_selector, 7u);
}

TEST(ScmLiveValues, BoardTemperatureGivesTheTemperatureSelectorBack) {
  scmtest::TemperatureLayer layer;
  float celsius = 0;
  ASSERT_EQ(SCM_ReadSensorBoardTemperature(layer.tal(), &celsius), GC_ERR_SUCCESS);
  // 41.5 has an exact binary form, so it can be compared without a tolerance.
  EXPECT_EQ(celsius, 41.5f);
  EXPECT_EQ(layer.temperature.selector, 5u);

  layer.temperature.fail_read = true;
  // The successful read left 41.5 in the variable; the reset makes a write by the failing call
  // visible.
  celsius = -1;
  EXPECT_EQ(SCM_ReadSensorBoardTemperature(layer.tal(), &celsius), GC_ERR_IO);
  EXPECT_EQ(celsius, -1.0f);
  EXPECT_EQ(layer.temperature.selector, 5u) << "restored after a failed read";

  layer.temperature.fail_read = false;
  // Reading works again, so the error can only come from selecting the board sensor. It has its
  // own code, different from the GC_ERR_IO of a failed read.
  layer.temperature.fail_select_board = true;
  EXPECT_EQ(SCM_ReadSensorBoardTemperature(layer.tal(), &celsius), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(layer.temperature.selector, 5u);

  // A context with nothing filled in and no context at all give different codes.
  TAL_Context empty{};
  EXPECT_EQ(SCM_ReadSensorBoardTemperature(&empty, &celsius), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(SCM_ReadSensorBoardTemperature(nullptr, &celsius), GC_ERR_INVALID_PARAMETER);
}

// The CMV poll hands the board temperature to an enabled black-level
// corrector.
class TemperatureSink : public ScmCorrector {
 public:
  // The type and the enabled flag set in the test make this object the poll's target. No
  // calibration document is needed.
  TemperatureSink() { type_id = SCM_CORRECTOR_BLACK_LEVEL; }
  // Replaces the corrector's own handling with a plain record, so the test sees exactly which type
  // and value the poll passed on.
  int32_t SetValue(uint32_t type, double value) override {
    received.push_back({type, value});
    return GC_ERR_SUCCESS;
  }
  std::vector<std::pair<uint32_t, double>> received;
};

TEST(ScmLiveValues, CmvPollFeedsTheBoardTemperatureToTheBlackLevel) {
  scmtest::TemperatureLayer layer;
  SCM_Context ctx;
  // Zeroing has to come first: done later, it would wipe the temperature layer and the handlers
  // set below.
  std::memset(static_cast<void*>(&ctx), 0, sizeof(ctx));
  ctx.tal = layer.tal();
  ScmSensorCMV_Fill_Handlers(&ctx);
  // The context takes the sink over when it is added. The test never deletes it itself and reads
  // it only before SCM_DeleteAllCorrectors.
  auto* sink = new TemperatureSink();
  sink->enabled = 1;
  ASSERT_EQ(SCM_AddCorrector(&ctx, sink), GC_ERR_SUCCESS);
  ASSERT_EQ(ctx.handlers.NotificationPoll(&ctx, 1000), GC_ERR_SUCCESS);
  ASSERT_EQ(sink->received.size(), 1u);
  EXPECT_EQ(sink->received[0].first, 1u);
  EXPECT_DOUBLE_EQ(sink->received[0].second, 41.5);
  EXPECT_EQ(layer.temperature.selector, 5u);
  // A failed read hands nothing on.
  layer.temperature.fail_read = true;
  // The poll itself still reports success. The time moves on by 19000 ms because a poll skipped as
  // too early would also leave the count at 1 and prove nothing about the failed read.
  ASSERT_EQ(ctx.handlers.NotificationPoll(&ctx, 20000), GC_ERR_SUCCESS);
  EXPECT_EQ(sink->received.size(), 1u);
  EXPECT_EQ(layer.temperature.selector, 5u);
  SCM_DeleteAllCorrectors(&ctx);
}

// ---- GenTL features ----

constexpr uint32_t kFeature = 0x200160;
constexpr uint32_t kSelectorA = 0x200140;
constexpr uint32_t kSelectorB = 0x272560;

ScmGenTLFeature FeatureWithTwoSelectors(const char* type = "float") {
  ScmGenTLFeature feature;
  feature.gentl_fid = kFeature;
  feature.gentl_type = type;
  // Each entry names a selector and the value to select during the read. The 2 and 11 differ from
  // the 5 and 31 that the tests preload, so a selector that was not given back is noticed.
  feature.selectors = {{kSelectorA, 2, 0}, {kSelectorB, 11, 0}};
  return feature;
}

TEST(ScmGenTLFeatures, ReadUnderSelectorsThatAreGivenBackInOrder) {
  scmtest::Bridge bridge;
  bridge.bridge.words[kSelectorA] = 5;
  bridge.bridge.words[kSelectorB] = 31;
  bridge.SetFloat(kFeature, 36.25f);
  ScmCorrector corrector;
  corrector.cal_ = bridge.cal();
  ScmGenTLFeature feature = FeatureWithTwoSelectors();
  ASSERT_EQ(corrector.UpdateGenTLFeatureValue(&feature), GC_ERR_SUCCESS);
  EXPECT_EQ(feature.gentl_value, 36.25);
  // Both selectors are saved before either is written, and they go back in list order, not in
  // reverse. The whole journal is compared, so an extra access fails the test as well.
  const std::vector<std::string> expected = {"r 200140",     "r 272560",    "w 200140=2",
                                             "w 272560=11",  "r 200160",    "w 200140=5",
                                             "w 272560=31"};
  EXPECT_EQ(bridge.bridge.journal, expected);

  // Integers are unsigned; ExposureTime is a float whatever the document says.
  bridge.bridge.words[0x200500] = 0xFFFFFFFEu;
  ScmGenTLFeature integer{0x200500, "integer", 0, {}};
  ASSERT_EQ(corrector.UpdateGenTLFeatureValue(&integer), GC_ERR_SUCCESS);
  // Taken as signed, the word 0xFFFFFFFE would give -2. A float would round it to 4294967296,
  // while a double holds it exactly.
  EXPECT_EQ(integer.gentl_value, 4294967294.0);
  bridge.SetFloat(0x200340, 812.5f);
  // Taken as an integer, the bits of 812.5f (0x444B2000) would give 1145774080, so the result
  // shows which type won.
  ScmGenTLFeature exposure{0x200340, "integer", 0, {}};
  ASSERT_EQ(corrector.UpdateGenTLFeatureValue(&exposure), GC_ERR_SUCCESS);
  EXPECT_EQ(exposure.gentl_value, 812.5);
}

TEST(ScmGenTLFeatures, EveryFailureGivesTheWrittenSelectorsBack) {
  const struct {
    const char* what;
    int fail_read_of;   // 0 none, 1 selector A, 2 feature
    int fail_write_of;  // 0 none, 2 selector B (only its selection, value 11)
    const char* type;
    int32_t code;
  } cases[] = {
      {"the feature read fails", 2, 0, "float", GC_ERR_NOT_IMPLEMENTED},
      {"the second selector cannot be written", 0, 2, "float", GC_ERR_INVALID_VALUE},
      {"an unknown GenTL type", 0, 0, "string", GC_ERR_ERROR},
      {"a selector cannot be read", 1, 0, "float", GC_ERR_NOT_IMPLEMENTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scmtest::Bridge bridge;
    bridge.bridge.words[kSelectorA] = 5;
    bridge.bridge.words[kSelectorB] = 31;
    if (c.fail_read_of == 1) bridge.bridge.fail_read[kSelectorA] = GC_ERR_NOT_IMPLEMENTED;
    if (c.fail_read_of == 2) bridge.bridge.fail_read[kFeature] = GC_ERR_NOT_IMPLEMENTED;
    ScmCorrector corrector;
    corrector.cal_ = bridge.cal();
    ScmGenTLFeature feature = FeatureWithTwoSelectors(c.type);
    feature.gentl_value = -7;
    // Refuses the new value only, so that the old one can go back.
    if (c.fail_write_of == 2) bridge.bridge.refuse_value[kSelectorB] = 11;
    const int32_t result = corrector.UpdateGenTLFeatureValue(&feature);
    EXPECT_EQ(result, c.code);
    EXPECT_EQ(feature.gentl_value, -7) << "no value on failure";
    // When the second selector refuses 11, the first already holds 2, so even a selection that
    // stops halfway has to be undone.
    EXPECT_EQ(bridge.bridge.words[kSelectorA], 5u);
    EXPECT_EQ(bridge.bridge.words[kSelectorB], 31u);
    // Selector A is the first to be saved. If that fails, no old value is known, and the journal
    // may hold reads only.
    if (c.fail_read_of == 1) {
      for (const std::string& entry : bridge.bridge.journal) {
        EXPECT_NE(entry[0], 'w') << "nothing is written before every selector was saved";
      }
    } else {
      // Calling back() on an empty journal would be undefined, so a too short one ends the test
      // here.
      ASSERT_GE(bridge.bridge.journal.size(), 2u);
      EXPECT_EQ(bridge.bridge.journal.back(), "w 272560=31")
          << "the saved values go back in order, the second last";
      bool gave_a_back = false;
      // Searches the whole journal because the entries before the restore differ from case to
      // case.
      for (const std::string& entry : bridge.bridge.journal) gave_a_back |= entry == "w 200140=5";
      EXPECT_TRUE(gave_a_back);
    }
  }
}

// ---- expression models ----

std::string Element(const std::string& name, const std::string& symbol, const std::string& type,
                    const std::string& extra = "") {
  // The texts go in unescaped, so callers must not pass characters that XML reserves. The symbol
  // is what the expression uses, while the name picks the sensor value of a variable_custom
  // element.
  return "<element><name>" + name + "</name><symbol>" + symbol + "</symbol><type>" + type +
         "</type>" + extra + "</element>";
}

// Wraps one expression model named "bl", the name the tests ask for, in a mode with an empty name.
std::string MathDoc(const std::string& expression, const std::string& elements) {
  return Doc(Mode("", Value("bl", "<type>MathModel</type><parser_version>2</parser_version>"
                                  "<expression_string>" + expression + "</expression_string>"
                                  "<elements>" + elements + "</elements>")));
}

TEST(ScmExpressionModels, BuiltFromParametersSensorValuesAndFeatures) {
  scmtest::SensorLayer layer;
  scmtest::Bridge bridge;
  bridge.SetFloat(kFeature, 3.0f);
  bridge.bridge.words[kSelectorA] = 5;
  // The ids are written in decimal: 0x200160 becomes 2097504 and 0x200140 becomes 2097472.
  const std::string gentl =
      "<gentl_fid>" + std::to_string(kFeature) + "</gentl_fid><gentl_type>float</gentl_type>"
      "<selectors><selector><name>which</name><gentl_fid>" + std::to_string(kSelectorA) +
      "</gentl_fid><enum_value>2</enum_value></selector></selectors>";
  auto corrector = Parsed(
      MathDoc("k*depth+f^2+q",
              Element("gain", "k", "parameter", "<value>1.5e1</value>") +
                  Element("SensorBitDepth", "depth", "variable_custom") +
                  Element("Housing", "f", "variable_gentl_feat", gentl) +
                  Element("Later", "q", "from_the_future")),
      layer.sal());
  // The bridge has to be attached before the model is built, because building already reads the
  // feature behind f.
  corrector->cal_ = bridge.cal();
  mathematical_model_t model;
  ASSERT_EQ(corrector->GetMathModelForCurrentMode("bl", &model), GC_ERR_SUCCESS);
  EXPECT_EQ(model.name, "bl");
  EXPECT_EQ(model.parser_version, 2);
  ASSERT_EQ(model.elements.size(), 4u);
  EXPECT_EQ(model.elements[3].kind, SCM_ELEMENT_PARAMETER);
  EXPECT_EQ(model.elements[3].value, 0.0) << "an unknown element type adds 0";
  EXPECT_TRUE(model.IsGenTLFeatureUsed(kFeature));
  EXPECT_FALSE(model.IsGenTLFeatureUsed(kSelectorA));
  // Building the model fills in the element values but leaves compiling to the caller.
  EXPECT_EQ(ThrownText([&] { model.GetModeledValue(); }),
            "mathematical_model_t::GetModeledValue() error in bl : expression not compiled");
  model.Compile();
  // k is 15, depth 10, f 3 and q 0, which gives 150 + 9 = 159.
  EXPECT_DOUBLE_EQ(model.GetModeledValue(), 15.0 * 10 + 9.0);
  EXPECT_EQ(bridge.bridge.words[kSelectorA], 5u);

  // New inputs without compiling again.
  layer.sensor.bit_depth = 12;
  bridge.SetFloat(kFeature, 4.0f);
  // Only the element values are refreshed. The compiled expression picks them up: 180 + 16 = 196.
  ASSERT_EQ(corrector->UpdateMathModelVariables(&model), GC_ERR_SUCCESS);
  EXPECT_DOUBLE_EQ(model.GetModeledValue(), 15.0 * 12 + 16.0);
  // A failing input stops the update with its code.
  bridge.bridge.fail_read[kFeature] = GC_ERR_IO;
  EXPECT_EQ(corrector->UpdateMathModelVariables(&model), GC_ERR_IO);
  EXPECT_EQ(bridge.bridge.words[kSelectorA], 5u);
  // Once compiled, a model takes neither new elements nor a new expression; only the values may
  // change.
  EXPECT_EQ(ThrownText([&] { model.AddElement(ScmModelElement{}); }),
            "mathematical_model_t::AddElement() error in bl : can not add another element");
  EXPECT_EQ(ThrownText([&] { model.SetExpressionString("1"); }),
            "mathematical_model_t::SetExpressionString() error in bl : expression already compiled");
}

TEST(ScmExpressionModels, RefusedModels) {
  scmtest::SensorLayer layer;
  std::string many;
  for (int i = 0; i < 65; ++i) {
    many += Element("p" + std::to_string(i), "p" + std::to_string(i), "parameter", "<value>1</value>");
  }
  const std::string long_value = "<value>1." + std::string(98, '0') + "</value>";  // 100 characters
  const std::string fit_value = "<value>1." + std::string(97, '5') + "</value>";   // 99 characters
  const struct {
    const char* what;
    std::string document;
    int32_t code;
    // Null means that no exception is due and the code is compared. Otherwise the code column is a
    // filler and goes unchecked.
    const char* thrown;
  } cases[] = {
      {"65 elements", MathDoc("p0", many), 0,
       "mathematical_model_t::AddElement() error in  : can not add another element"},
      {"an expression of 1024 characters", MathDoc("1" + std::string(1023, ' '), ""), 0,
       "ScmCorrector: text of expression_string has 1024 characters, more than 1023"},
      {"a parameter value of 100 characters", MathDoc("a", Element("a", "a", "parameter", long_value)),
       0, "ScmCorrector: text of value has 100 characters, more than 99"},
      {"a parameter value that is not a number",
       MathDoc("a", Element("a", "a", "parameter", "<value>one</value>")), GC_ERR_ERROR, nullptr},
      {"a sensor value the layer cannot give",
       MathDoc("a", Element("Brightness", "a", "variable_custom")), GC_ERR_INVALID_VALUE, nullptr},
      {"another model type", Doc(Mode("", scmtest::Const("bl", "1"))), GC_ERR_ERROR, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto corrector = Parsed(c.document, layer.sal());
    mathematical_model_t model;
    // If the call throws, the assignment never happens and 12345 stays, which matches no expected
    // code.
    int32_t code = 12345;
    const std::string thrown = ThrownText([&] { code = corrector->GetMathModelForCurrentMode("bl", &model); });
    if (c.thrown != nullptr) {
      EXPECT_EQ(thrown, c.thrown);
    } else {
      EXPECT_EQ(thrown, "");
      EXPECT_EQ(code, c.code);
    }
  }
  // Limits that are met exactly are taken.
  auto fits = Parsed(MathDoc("a" + std::string(1018, ' ') + "+0.5", Element("a", "a", "parameter", fit_value)),
                     layer.sal());
  mathematical_model_t model;
  ASSERT_EQ(fits->GetMathModelForCurrentMode("bl", &model), GC_ERR_SUCCESS);
  // One character for a, 1018 blanks and four for "+0.5" make 1023.
  EXPECT_EQ(model.expression.size(), 1023u);
  model.Compile();
  // The sum is 1.5555556 + 0.5. Had the end of the expression been cut off, the result would be
  // 1.5555556.
  EXPECT_NEAR(model.GetModeledValue(), 2.0555556, 1e-6);
}

TEST(ScmExpressionModels, CompileRules) {
  mathematical_model_t model;
  model.name = "m";
  ScmModelElement t;
  t.symbol = "t";
  t.value = 4.0;
  model.AddElement(t);
  model.SetExpressionString("2*Temp");
  EXPECT_EQ(ThrownText([&] { model.Compile(); }),
            "mathematical_model_t::Compile() parse error in m (location: 3)");
  EXPECT_FALSE(model.is_compiled);
  // Accepted because the failed compile left the model uncompiled; after a successful one this
  // call would throw.
  model.SetExpressionString("2*t");
  model.Compile();
  EXPECT_DOUBLE_EQ(model.GetModeledValue(), 8.0);
  model.elements[0].value = 5.0;
  EXPECT_DOUBLE_EQ(model.GetModeledValue(), 10.0);
  model.Compile();  // again: a new tree replaces the old one
  EXPECT_DOUBLE_EQ(model.GetModeledValue(), 10.0);
  // Clears the member directly, since SetExpressionString refuses a compiled model.
  model.expression.clear();
  EXPECT_EQ(ThrownText([&] { model.Compile(); }),
            "mathematical_model_t::GetModeledValue() error in m : cannot compile");
  // Also needed for the last check: on a compiled model AddElement would throw its "can not add
  // another element" text before the symbol length mattered.
  model.Reset();
  EXPECT_FALSE(model.is_compiled);
  EXPECT_TRUE(model.elements.empty());
  EXPECT_EQ(model.compiled, nullptr);
  ScmModelElement long_symbol;
  long_symbol.symbol = std::string(50, 's');
  EXPECT_NE(ThrownText([&] { model.AddElement(long_symbol); }).find("longer than 49"), std::string::npos);
}

}  // namespace
