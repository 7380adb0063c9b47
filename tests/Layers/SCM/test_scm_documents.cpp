// Calibration documents: the mode search, the value models, the list
// grammar, the sensor-register models and the refusal of over-long texts.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tests/Layers/SCM/scm_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using scmtest::Cond;
using scmtest::Const;
using scmtest::Doc;
using scmtest::List;
using scmtest::Mode;
using scmtest::Parsed;
using scmtest::Poly;
using scmtest::ThrownText;
using scmtest::Value;

// One row of the rule table. A row with a thrown text is compared by that text alone, so its code
// and value are only placeholders.
struct RuleCase {
  const char* rule;
  std::string document;
  const char* value_name;
  int32_t code;          // when nothing is thrown
  float value;           // when code is 0
  const char* thrown;    // expected text, or nullptr
};

TEST(ScmDocumentRules, ModeSearchAndValueModels) {
  // The sensor below reports 10 bits, so a mode with depth10 matches and one with depth12 is
  // passed over.
  const std::string depth10 = Cond("SensorBitDepth", "10", "10");
  const std::string depth12 = Cond("SensorBitDepth", "12", "12");
  // Many rows add a second mode whose value shows which way the search went. With a condition of
  // another type the compared number is 0, so the range 1 to 1 fails, 0 to 0 holds and the answer
  // is 2. With the bound 1e-400 read as 0, the range 0 to 10 contains the depth 10 and the answer
  // is 5; a skipped mode would give 6.
  const RuleCase cases[] = {
      {"a mode without conditions matches", Doc(Mode("", Const("v", "7.5"))), "v", 0, 7.5f, nullptr},
      {"a failing mode is skipped even when a later mode has the value",
       Doc(Mode(depth12, Const("v", "1")) + Mode("", Const("v", "2"))), "v", 0, 2.0f, nullptr},
      {"the first matching mode that holds the value decides",
       Doc(Mode(depth10, Const("v", "1")) + Mode("", Const("v", "2"))), "v", 0, 1.0f, nullptr},
      {"a matching mode without the value passes the search on",
       Doc(Mode(depth10, Const("w", "1")) + Mode(depth10, Const("v", "3"))), "v", 0, 3.0f, nullptr},
      {"every condition must hold",
       Doc(Mode(depth10 + Cond("ShutterType", "0", "0"), Const("v", "1")) + Mode("", Const("v", "4"))),
       "v", 0, 4.0f, nullptr},
      {"an unsupported condition name is ignored",
       Doc(Mode(Cond("MoonPhase", "5", "5"), Const("v", "6"))), "v", 0, 6.0f, nullptr},
      {"a condition of another type compares 0",
       Doc(Mode(Cond("SensorBitDepth", "1", "1", "<type>other</type>"), Const("v", "1")) +
           Mode(Cond("SensorBitDepth", "0", "0", "<type>other</type>"), Const("v", "2"))),
       "v", 0, 2.0f, nullptr},
      {"a missing bound reads as 0",
       Doc(Mode("<condition><name>ShutterType</name><range><max>1</max></range></condition>",
                Const("v", "8"))),
       "v", 0, 8.0f, nullptr},
      {"an exponent in a constant", Doc(Mode("", Const("v", "6.315268e+001"))), "v", 0, 63.15268f,
       nullptr},
      // Numbers too small for a float read as the "C" locale reads them;
      // numbers too large for one stay refused.
      {"an underflowing constant reads as 0", Doc(Mode("", Const("v", "1e-50"))), "v", 0, 0.0f,
       nullptr},
      {"a constant in the denormal range", Doc(Mode("", Const("v", "-1e-40"))), "v", 0, -1e-40f,
       nullptr},
      {"an underflowing coefficient", Doc(Mode("", Poly("v", 1, {"2.5", "1e-60"}))), "v", 0, 2.5f,
       nullptr},
      {"an overflowing constant", Doc(Mode("", Const("v", "1e50"))), "v", GC_ERR_ERROR, 0, nullptr},
      {"an underflowing range bound reads as 0",
       Doc(Mode(Cond("SensorBitDepth", "1e-400", "10"), Const("v", "5")) +
           Mode("", Const("v", "6"))),
       "v", 0, 5.0f, nullptr},
      {"a value no matching mode holds", Doc(Mode(depth12, Const("v", "1"))), "v", GC_ERR_NO_DATA, 0,
       nullptr},
      {"a constant that is not a number", Doc(Mode("", Const("v", "12abc"))), "v", GC_ERR_ERROR, 0,
       nullptr},
      {"a polynomial coefficient that is not a number",
       Doc(Mode("", Poly("v", 1, {"1", "x2"}))), "v", GC_ERR_ERROR, 0, nullptr},
      {"a coefficient id outside 0 to degree",
       Doc(Mode("", Value("v", "<type>Polynom</type><degree>1</degree><coeffs>"
                               "<coeff><id>0</id><coeff_value>1</coeff_value></coeff>"
                               "<coeff><id>2</id><coeff_value>1</coeff_value></coeff></coeffs>"))),
       "v", GC_ERR_ERROR, 0, nullptr},
      {"degree 3 with three coefficients", Doc(Mode("", Poly("v", 3, {"1", "2", "3"}))), "v", 0, 0,
       "Incorrect number of coefficients"},
      {"an unknown model type", Doc(Mode("", Value("v", "<type>Spline</type>"))), "v", 0, 0,
       "model not implemented"},
      {"a wrong root", Doc(Mode("", Const("v", "1")), "calibration"), "v", 0, 0,
       "Unsupported file type - unrecognized header"},
      {"file_format 2", Doc(Mode("", Const("v", "1")), "adc_blo_calibration", "2"), "v", 0, 0,
       "Unsupported file version"},
      {"a matching mode without values", Doc("<mode><conditions/></mode>"), "v", 0, 0,
       "XMLBrowser::GoNodeByName error: node not found: values"},
      {"a range bound that is not a number",
       Doc(Mode(Cond("SensorBitDepth", "ten", "10"), Const("v", "1"))), "v", 0, 0,
       "ScmCorrector::AreAllModeConditionsMet Error: range min is not a number: ten"},
  };
  scmtest::SensorLayer sensor;  // bit depth 10, shutter 1
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.rule);
    // A new corrector for each row, so no document or search position is carried over from the row
    // before.
    auto corrector = Parsed(c.document, sensor.sal());
    // No row that succeeds expects -1, so a call that returns success without writing the value is
    // noticed.
    float value = -1;
    int32_t code = -1;
    // ThrownText gives the message of the exception, or an empty string when nothing was thrown.
    const std::string thrown =
        ThrownText([&] { code = corrector->GetModeledValue(c.value_name, &value, 0.0f); });
    // Faults in the document's structure, a range bound that is no number and unknown models are
    // thrown, while a bad constant, a bad coefficient and a missing value come back as codes. The
    // table keeps the two kinds apart.
    if (c.thrown != nullptr) {
      EXPECT_EQ(thrown, c.thrown);
      continue;
    }
    EXPECT_EQ(thrown, "");
    EXPECT_EQ(code, c.code);
    // The value is compared only after success. The comparison allows four float steps, and -1e-40
    // lies about 71000 such steps from 0, so a denormal flushed to zero would still fail.
    if (c.code == GC_ERR_SUCCESS) EXPECT_FLOAT_EQ(value, c.value);
  }
}

TEST(ScmDocumentRules, ABitDepthConditionHoldsForItsRangeOnly) {
  scmtest::SensorLayer sensor;
  auto corrector = Parsed(Doc(Mode(Cond("SensorBitDepth", "10", "10"), Const("v", "1"))),
                          sensor.sal());
  for (uint32_t depth : {8u, 9u, 10u, 11u, 12u}) {
    // The depth changes while the document stays parsed. The same corrector must then answer
    // differently, which shows that conditions are checked at each search and not once at the
    // parse.
    sensor.sensor.bit_depth = depth;
    float value = 0;
    // The document has a single mode, so when its condition fails there is nothing to fall back on
    // and the search ends with GC_ERR_NO_DATA.
    EXPECT_EQ(corrector->GetModeledValue("v", &value, 0), depth == 10 ? 0 : GC_ERR_NO_DATA) << depth;
  }
}

TEST(ScmDocumentRules, PolynomialIsEvaluatedAtTheArgument) {
  // 2 - 3x + 0.5x^2 with coefficients listed out of id order.
  auto corrector = Parsed(Doc(Mode(
      "", Value("p", "<type>Polynom</type><degree>2</degree><coeffs>"
                     "<coeff><id>2</id><coeff_value>0.5</coeff_value></coeff>"
                     "<coeff><id>0</id><coeff_value>2</coeff_value></coeff>"
                     "<coeff><id>1</id><coeff_value>-3</coeff_value></coeff></coeffs>"))));
  // At 4 the result is 2 - 12 + 8 = -2; coefficients taken in listed order would give 0.5 + 8 - 48
  // = -39.5. The argument 0 leaves only the coefficient with id 0. At 1 both orders give -0.5, so
  // that argument alone could not tell them apart.
  for (float x : {0.0f, 1.0f, 4.0f, -2.5f}) {
    float value = 0;
    ASSERT_EQ(corrector->GetModeledValue("p", &value, x), GC_ERR_SUCCESS);
    EXPECT_FLOAT_EQ(value, 2.0f - 3.0f * x + 0.5f * x * x) << x;
  }
}

TEST(ScmDocumentRules, SensorLayerFailureEndsTheSearchWithItsCode) {
  scmtest::SensorLayer sensor;
  // The recording sensor returns this code from the call with this name, so the first mode's
  // condition can be neither met nor failed.
  sensor.sensor.fail["GetSensorBitDepth"] = GC_ERR_IO;
  auto corrector = Parsed(Doc(Mode(Cond("SensorBitDepth", "10", "10"), Const("v", "1")) +
                              Mode("", Const("v", "2"))),
                          sensor.sal());
  float value = 0;
  // The second mode has no conditions and would give 2 if the search went on after the failed
  // read.
  EXPECT_EQ(corrector->GetModeledValue("v", &value, 0), GC_ERR_IO)
      << "a mode must not be chosen on a value that could not be read";
}

// ---- lists ----

TEST(ScmDocumentLists, ItemsFollowTheListGrammar) {
  // An item left empty between two commas counts as 0, so "1.5,-2,,3" has four items. A comma at
  // the end adds nothing, so "4,5," has two.
  const struct {
    const char* list;
    std::vector<float> values;
  } good[] = {
      {"1.5,-2,,3", {1.5f, -2.0f, 0.0f, 3.0f}},
      {"4,5,", {4.0f, 5.0f}},
      {"7", {7.0f}},
      {".25,-0.5,3.", {0.25f, -0.5f, 3.0f}},
  };
  for (const auto& c : good) {
    auto corrector = Parsed(Doc(Mode("", List("l", c.list)), "fpn_correction"));
    // The 99 put in beforehand has to survive, which separates appending from replacing.
    std::vector<float> values = {99.0f};
    ASSERT_EQ(corrector->GetModeledListFloat("l", &values), GC_ERR_SUCCESS) << c.list;
    std::vector<float> expected = {99.0f};
    expected.insert(expected.end(), c.values.begin(), c.values.end());
    EXPECT_EQ(values, expected) << c.list << ": items are appended";
  }
  // List items follow a narrower grammar than constants: "6.315268e+001" is accepted as a
  // constant, while the exponent in "2e3" is refused here. A plus sign and a space after the comma
  // are refused as well.
  for (const char* bad : {"1,2e3", "1,+2", "1, 2", "1.2.3", "--1", "1-2", "-", ".", "0x10", "1;2"}) {
    auto corrector = Parsed(Doc(Mode("", List("l", bad)), "fpn_correction"));
    std::vector<float> values;
    const std::string thrown = ThrownText([&] { corrector->GetModeledListFloat("l", &values); });
    EXPECT_NE(thrown.find("GetModeledListFloat Error: list item"), std::string::npos)
        << bad << " -> " << thrown;
    // In "1,2e3" the first item is good. The vector must still be empty, so items may reach the
    // caller only once the whole list has been read.
    EXPECT_TRUE(values.empty()) << bad << ": nothing of a refused list is handed out";
  }
}

TEST(ScmDocumentLists, MissingListAndOtherModelTypes) {
  // Two values in one mode: a list element without text, and a constant that the list reader has
  // no model for.
  auto corrector = Parsed(Doc(Mode("", Value("empty", "<type>ListFloatComma</type><list></list>") +
                                           Const("c", "1"))));
  std::vector<float> values;
  // A list without text gives the same code as a list that is not there at all, although a list
  // with only some empty items is valid.
  EXPECT_EQ(corrector->GetModeledListFloat("empty", &values), GC_ERR_NO_DATA);
  EXPECT_EQ(ThrownText([&] { corrector->GetModeledListFloat("c", &values); }),
            "GetModeledListFloat - model not implemented");
  // Asked after the exception above, which shows that a refused model does not end the use of the
  // corrector.
  EXPECT_EQ(corrector->GetModeledListFloat("absent", &values), GC_ERR_NO_DATA);
}

// ---- sensor-register models ----

TEST(ScmDocumentRegisters, OneRegisterPerModeInMatchingModesOnly) {
  scmtest::SensorLayer sensor;  // bit depth 10
  const std::string depth10 = Cond("SensorBitDepth", "10", "10");
  // The third mode puts "gain" before its register value, so the search has to look past values
  // without the prefix. The register number is the digits at the end of the name.
  auto corrector = Parsed(
      Doc(Mode(depth10, Const("SensReg_83", "4") + Const("SensReg_84", "9")) +
          Mode(Cond("SensorBitDepth", "12", "12"), Const("SensReg_90", "1")) +
          Mode(depth10, Const("gain", "2") + Poly("SensReg_120", 1, {"10", "2.75"})) +
          Mode(depth10, Const("SensReg_121", "-5"))),
      sensor.sal());
  // The argument goes to the models: SensReg_120 gives 10 + 2.75 * 2 = 15.5, which is written as
  // 15. Constants do not depend on it.
  ASSERT_EQ(corrector->SetRegisterModelValues(2.0f), GC_ERR_SUCCESS);
  // Pairs of register number and written value, in the order of the modes in the document. The
  // comparison covers the order and the absence of further writes.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{83, 4}, {120, 15}, {121, 0}};
  EXPECT_EQ(sensor.sensor.registers, expected)
      << "84 shares a mode with 83, 90's mode fails, 15.5 truncates, -5 gives 0";
}

TEST(ScmDocumentRegisters, SearchesAndRefusals) {
  scmtest::SensorLayer sensor;
  // No register value at all: nothing written, success.
  auto plain = Parsed(Doc(Mode("", Const("gain", "2"))), sensor.sal());
  // Finding no register model is a normal end here, not an error, since a document may hold only
  // plain values.
  EXPECT_EQ(plain->SetRegisterModelValues(0), GC_ERR_SUCCESS);
  EXPECT_TRUE(sensor.sensor.registers.empty());

  // Register models are searched in two document kinds only.
  auto merge = Parsed(Doc(Mode("", Const("SensReg_1", "2")), "lghg_merge_calibration"), sensor.sal());
  // The kind of document is checked when the search starts, so this is thrown although the mode
  // does hold a register value.
  EXPECT_EQ(ThrownText([&] { merge->SetRegisterModelValues(0); }),
            "Unsupported file type - unrecognized header");

  // The prefix fits but no number follows, so there is no register to write and the value does not
  // count as a register model.
  auto no_number = Parsed(Doc(Mode("", Const("SensReg_x", "2"))), sensor.sal());
  std::string name;
  uint32_t id = 0;
  EXPECT_EQ(no_number->FindFirstRegisterModelContext("SensReg_", &name, &id), GC_ERR_NO_DATA);

  auto failing = Parsed(Doc(Mode("", Const("SensReg_7", "2")) + Mode("", Const("SensReg_8", "3"))),
                        sensor.sal());
  // With two register modes in the document, the code of the failed write has to come back from
  // SetRegisterModelValues.
  sensor.sensor.fail["SetSensorRegister"] = GC_ERR_IO;
  EXPECT_EQ(failing->SetRegisterModelValues(0), GC_ERR_IO);
  sensor.sensor.fail.clear();
  // The first search starts again at the top of the document, even after the pass that failed
  // above.
  ASSERT_EQ(failing->FindFirstRegisterModelContext("SensReg_", &name, &id), GC_ERR_SUCCESS);
  EXPECT_EQ(name, "SensReg_7");
  EXPECT_EQ(id, 7u);
  // The arguments are the same as in the first search, so the position is kept in the corrector.
  // FindFirstRegisterModelContext therefore has to run before this, and any new first search moves
  // the position back.
  ASSERT_EQ(failing->FindNextRegisterModelContext("SensReg_", &name, &id), GC_ERR_SUCCESS);
  EXPECT_EQ(id, 8u);
  // The end of the modes is reported as GC_ERR_NO_DATA, the same code that a first search without
  // a hit gives.
  EXPECT_EQ(failing->FindNextRegisterModelContext("SensReg_", &name, &id), GC_ERR_NO_DATA);
}

// ---- texts over their limits ----

TEST(ScmDocumentLimits, OverLongTextsAreRefusedNeverCut) {
  const std::string name49(49, 'n');
  const std::string name50 = name49 + "x";
  // Two characters and 48 zeros make 50. The text is a valid number equal to 1, so only its length
  // can be the reason for the refusal.
  const std::string number50 = "1." + std::string(48, '0');
  scmtest::SensorLayer sensor;
  struct LimitCase {
    const char* what;
    std::string document;
    // Borrowed text: in the first row it points into name49, which therefore has to outlive the
    // table.
    const char* value_name;
    const char* field;
  };
  // The first row looks for the 49-character name while the document holds it with one more
  // character. A reader that cut the name would find a match and return 1. The condition name is
  // built the same way, 14 characters and 36 more, and the bound of 50 characters would give a
  // range of 1 to 20 that contains the sensor's 10.
  const LimitCase cases[] = {
      {"a value name of 50 characters", Doc(Mode("", Const(name50, "1"))), name49.c_str(), "name"},
      {"a condition name of 50 characters",
       Doc(Mode(Cond("SensorBitDepth" + std::string(36, 'x'), "0", "1"), Const("v", "1"))), "v",
       "name"},
      {"a model type of 50 characters", Doc(Mode("", Value("v", "<type>" + name50 + "</type>"))),
       "v", "type"},
      {"a constant of 50 characters", Doc(Mode("", Const("v", number50))), "v", "const_value"},
      {"a range bound of 50 characters", Doc(Mode(Cond("SensorBitDepth", number50, "20"),
                                                  Const("v", "1"))),
       "v", "min"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto corrector = Parsed(c.document, sensor.sal());
    float value = 0;
    const std::string thrown = ThrownText([&] { corrector->GetModeledValue(c.value_name, &value, 0); });
    // The message names the XML element whose text was too long, so each row also shows which
    // field was checked.
    EXPECT_EQ(thrown, std::string("ScmCorrector: text of ") + c.field +
                          " has 50 characters, more than 49");
  }
  // Exactly 49 characters are taken whole.
  auto fits = Parsed(Doc(Mode("", Const(name49, "1." + std::string(47, '5')))));
  float value = 0;
  EXPECT_EQ(fits->GetModeledValue(name49.c_str(), &value, 0), GC_ERR_SUCCESS);
  EXPECT_FLOAT_EQ(value, 1.5555555f);
  // A wanted name over the limit is refused before any search.
  EXPECT_EQ(fits->GetModeledValue(name50.c_str(), &value, 0), GC_ERR_INVALID_PARAMETER);
}

// ---- parsing ----

TEST(ScmDocumentParsing, RefusedTextsLeaveNoDocument) {
  const std::string good = Doc(Mode("", Const("v", "5")));
  // The first cut ends in "<const". The second leaves whole tags, but the elements around the
  // value are never closed. The binary text gives its length of 10 because a plain C string would
  // end at the first zero byte. The last row is well formed as far as it goes but has no root
  // element.
  const struct {
    const char* what;
    std::string text;
  } bad[] = {
      {"cut inside a tag", good.substr(0, good.find("<const_value>") + 6)},
      {"cut after an element", good.substr(0, good.find("</values>"))},
      {"not XML", "calibration: v = 5\n"},
      {"binary", std::string("PK\x03\x04\x14\x00\x00\x00\xff\xfe", 10)},
      {"a declaration only", "<?xml version=\"1.0\"?>\n"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    // Starts from a parsed good document, so the check at the end of the loop can show that the
    // failed parse dropped it.
    auto corrector = Parsed(good);
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      EXPECT_EQ(corrector->ParseConfigurationData(c.text.data(), static_cast<uint32_t>(c.text.size())),
                GC_ERR_INVALID_VALUE);
    });
    EXPECT_NE(log.find("ScmCorrector::ParseConfigurationData corr:TestCorrector - Error:"),
              std::string::npos)
        << log;
    float value = 0;
    // Asking for v has to throw here; an answer of 5 would mean that the earlier document was
    // still in use.
    EXPECT_EQ(ThrownText([&] { corrector->GetModeledValue("v", &value, 0); }),
              "ScmCorrector::GetModeledValueContext - Invalid context")
        << "the earlier document is gone too";
  }
  ScmCorrector corrector;
  // A null text and a zero length are turned away as bad arguments, with another code than a text
  // that cannot be parsed.
  EXPECT_EQ(corrector.ParseConfigurationData(nullptr, 10), GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(corrector.ParseConfigurationData(good.data(), 0), GC_ERR_INVALID_PARAMETER);
}

}  // namespace
