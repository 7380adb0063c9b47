// The built-in calibration documents against the tables they were written
// from: every mode's conditions and values, read through the same parser as
// the camera files.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tests/Layers/SCM/scm_test_support.h"

namespace {

// The corrector keeps the context pointer, so the layer has to outlive the returned object.
std::unique_ptr<ScmCorrector> BuiltIn(ScmBuiltinDocument which, SAL_Context* sal) {
  uint32_t length = 0;
  const char* text = SCM_GetBuiltinDocument(which, &length);
  EXPECT_NE(text, nullptr);
  auto corrector = std::make_unique<ScmCorrector>();
  corrector->sal_ = sal;
  EXPECT_EQ(corrector->ParseConfigurationData(text, length), GC_ERR_SUCCESS);
  return corrector;
}

// One mode of document A: bit depth, clock range and its polynomials.
struct ModeRow {
  uint32_t bit_depth;
  // Both ends belong to the range, in Hz.
  double clock_min, clock_max;
  // Coefficients run from the constant term upwards: {320.351, -0.20671} stands for 320.351 -
  // 0.20671 * x.
  std::vector<std::pair<const char*, std::vector<double>>> values;
};

// For each depth three rows split the clock range for the adc values, and a fourth covers the
// whole range for the blo values. Two rows therefore hold at the same time, and neither has all
// five names. Neighbouring adc ranges may overlap slightly at their ends, as at 152740063 to
// 152740064, so the order of the rows matters.
const std::vector<ModeRow>& DocumentA() {
  static const std::vector<ModeRow> rows = {
      {8, 316147944, 480000000, {{"adc_val", {320.351, -0.20671}}, {"adc_mult1", {0}}, {"adc_mult2", {0}}}},
      {8, 152740063, 316147936, {{"adc_val", {321.7827, -0.437231}}, {"adc_mult1", {1}}, {"adc_mult2", {0}}}},
      {8, 120000000, 152740064, {{"adc_val", {330.9643, -0.9571429}}, {"adc_mult1", {3}}, {"adc_mult2", {0}}}},
      {8, 120000000, 480000000,
       {{"blo_even", {517.1534, -0.2694861, 0.001850932, -1.778629e-6}},
        {"blo_odd", {517.6159, -0.258571, 0.001761936, -1.690242e-6}}}},
      {10, 496262798, 600000000, {{"adc_val", {304.1233, -0.09898649}}, {"adc_mult1", {0}}, {"adc_mult2", {0}}}},
      {10, 236410029, 496262784, {{"adc_val", {318.4417, -0.2683547}}, {"adc_mult1", {1}}, {"adc_mult2", {0}}}},
      {10, 120000000, 236410032, {{"adc_val", {322.6042, -0.5784108}}, {"adc_mult1", {3}}, {"adc_mult2", {0}}}},
      {10, 120000000, 600000000,
       {{"blo_even", {575.4834, -0.3813994, 0.001749571, -1.351653e-6}},
        {"blo_odd", {575.4834, -0.3813994, 0.001749571, -1.351653e-6}}}},
      {12, 464414354, 600000000, {{"adc_val", {317.3889, -0.134339}}, {"adc_mult1", {3}}, {"adc_mult2", {0}}}},
      {12, 229270373, 464414368, {{"adc_val", {320.2725, -0.2846965}}, {"adc_mult1", {3}}, {"adc_mult2", {1}}}},
      {12, 120000000, 229270368, {{"adc_val", {323.0, -0.6}}, {"adc_mult1", {3}}, {"adc_mult2", {3}}}},
      {12, 120000000, 600000000,
       {{"blo_even", {2021.085, -1.535479, 0.004545421, -3.454547e-6}},
        {"blo_odd", {2023.257, -1.548478, 0.004457744, -3.318691e-6}}}},
  };
  return rows;
}

// The coefficients of the first mode of the table that holds at this state
// and names the value.
std::optional<std::vector<double>> Expected(uint32_t depth, float clock, const std::string& value) {
  for (const ModeRow& row : DocumentA()) {
    // A clock between two rows matches neither: 316147940 at 8 bits lies above one adc range and
    // below the next.
    if (row.bit_depth != depth || clock < row.clock_min || clock > row.clock_max) continue;
    // A matching row that lacks the name does not end the search. At 8 bits and 200 MHz blo_even
    // is passed over in the second row and found in the fourth.
    for (const auto& [name, coefficients] : row.values) {
      if (value == name) return coefficients;
    }
  }
  return std::nullopt;
}

TEST(ScmBuiltinDocuments, DocumentAGivesThePolynomialsOfItsModes) {
  scmtest::SensorLayer layer;
  auto corrector = BuiltIn(ScmBuiltinDocument::kA, layer.sal());
  const char* names[] = {"adc_val", "adc_mult1", "adc_mult2", "blo_even", "blo_odd"};
  // Both outcomes are counted so that the test cannot pass with one of them never reached. The
  // grid has 720 points, of which the table covers 440.
  int found = 0, missing = 0;
  // No mode has a depth of 11, so this depth has to give no data at any clock.
  for (uint32_t depth : {8u, 10u, 11u, 12u}) {
    // 100 MHz lies below every range, and 520 and 590 MHz lie above the 8-bit modes but inside the
    // 10 and 12-bit ones.
    for (float clock : {100e6f, 130e6f, 200e6f, 240e6f, 300e6f, 400e6f, 470e6f, 520e6f, 590e6f}) {
      // The document is parsed once, before the loops, so changing the layer here also shows that
      // the mode is chosen anew for each request.
      layer.sensor.bit_depth = depth;
      layer.sensor.clock_hz = clock;
      for (const char* name : names) {
        const std::optional<std::vector<double>> coefficients = Expected(depth, clock, name);
        for (float x : {0.0f, 23.5f, 61.0f, 200.0f}) {
          SCOPED_TRACE(::testing::Message() << name << " depth " << depth << " clock " << clock
                                            << " x " << x);
          float value = 0;
          const int32_t code = corrector->GetModeledValue(name, &value, x);
          if (!coefficients) {
            EXPECT_EQ(code, GC_ERR_NO_DATA);
            ++missing;
            continue;
          }
          ASSERT_EQ(code, GC_ERR_SUCCESS);
          // Documents hold 32-bit coefficients; the sum is kept as a float.
          double expected = 0, power = 1;
          // For adc_val at 8 bits, 200 MHz and x = 61 this gives 321.7827 - 0.437231 * 61 =
          // 295.11. The narrowing to float comes first because the rounded coefficients are what
          // the corrector works with.
          for (double c : *coefficients) {
            expected += static_cast<double>(static_cast<float>(c)) * power;
            power *= x;
          }
          // The relative part is about one float rounding step. The small constant keeps the
          // tolerance above zero where the expected value is 0, as for adc_mult2.
          EXPECT_NEAR(value, expected, 1.2e-7 * std::fabs(expected) + 1e-9);
          ++found;
        }
      }
    }
  }
  EXPECT_GT(found, 100);
  EXPECT_GT(missing, 50) << "the grid reaches outside every mode";
}

TEST(ScmBuiltinDocuments, DocumentBWritesItsRegistersAndHoldsItsValues) {
  scmtest::SensorLayer layer;
  // 10 bits and 300 MHz meet the conditions of the document. The end of the test changes the clock
  // alone to leave them.
  layer.sensor.bit_depth = 10;
  layer.sensor.clock_hz = 300e6f;
  auto corrector = BuiltIn(ScmBuiltinDocument::kB, layer.sal());
  ASSERT_EQ(corrector->SetRegisterModelValues(0.0f), GC_ERR_SUCCESS);
  // Pairs of register address and value. Comparing whole vectors also fixes the order of the
  // writes and rules out extra ones.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{83, 4}, {98, 105}, {99, 105}, {120, 64}};
  EXPECT_EQ(layer.sensor.registers, expected);

  const struct {
    const char* name;
    double c0, c1;
  } values[] = {{"adc_gain", 63.15268, -0.04388112}, {"bl_offset", -10.39161, 0.02132867}, {"target_bl", 10, 0}};
  // At x = 40 adc_gain is 63.15268 - 0.04388112 * 40 = 61.397, while target_bl has no slope and
  // stays 10.
  for (const auto& v : values) {
    float value = 0;
    ASSERT_EQ(corrector->GetModeledValue(v.name, &value, 40.0f), GC_ERR_SUCCESS) << v.name;
    EXPECT_NEAR(value, v.c0 + v.c1 * 40.0, 1e-4) << v.name;
  }

  // Outside its conditions the document writes nothing.
  layer.sensor.registers.clear();
  layer.sensor.clock_hz = 200e6f;
  // Having no register to write counts as success here, unlike a request for a named value, which
  // gives GC_ERR_NO_DATA when no mode holds.
  ASSERT_EQ(corrector->SetRegisterModelValues(0.0f), GC_ERR_SUCCESS);
  EXPECT_TRUE(layer.sensor.registers.empty());
}

TEST(ScmBuiltinDocuments, MergeDocumentsCAndDHoldTheirConstants) {
  // The order of the names is the order of the numbers in the cases below, which are matched by
  // index: for document C with shutter 1, gain_ratio is 20 and target_bl is 64.
  const char* names[] = {"gain_ratio", "lg_black", "hg_black", "hg_range", "lg_range", "target_bl"};
  const struct {
    ScmBuiltinDocument document;
    uint32_t shutter, depth;
    // No list means that the document has no mode for this shutter and depth, so all six names
    // must give no data.
    std::optional<std::vector<float>> values;
  } cases[] = {
      {ScmBuiltinDocument::kC, 1, 12, std::vector<float>{20, 100, 100, 3800, 3900, 64}},
      {ScmBuiltinDocument::kC, 0, 12, std::vector<float>{6.1f, 100, 200, 800, 900, 16}},
      {ScmBuiltinDocument::kC, 2, 12, std::nullopt},
      {ScmBuiltinDocument::kD, 1, 11, std::vector<float>{21, 140, 45, 1620, 1900, 32}},
      {ScmBuiltinDocument::kD, 1, 12, std::nullopt},
      {ScmBuiltinDocument::kD, 0, 11, std::nullopt},
  };
  for (const auto& c : cases) {
    scmtest::SensorLayer layer;
    layer.sensor.shutter = c.shutter;
    layer.sensor.bit_depth = c.depth;
    auto corrector = BuiltIn(c.document, layer.sal());
    for (size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(::testing::Message() << names[i] << " shutter " << c.shutter << " depth " << c.depth);
      // None of the constants is negative, so a value that was never written cannot pass for a
      // correct one.
      float value = -1;
      const int32_t code = corrector->GetModeledValue(names[i], &value, 0.0f);
      if (!c.values) {
        EXPECT_EQ(code, GC_ERR_NO_DATA);
        continue;
      }
      ASSERT_EQ(code, GC_ERR_SUCCESS);
      EXPECT_FLOAT_EQ(value, (*c.values)[i]);
    }
  }
}

TEST(ScmBuiltinDocuments, RootsOfTheDocuments) {
  const struct {
    ScmBuiltinDocument document;
    const char* root;
  } cases[] = {{ScmBuiltinDocument::kA, "<adc_blo_calibration>"},
               {ScmBuiltinDocument::kB, "<adc_blo_calibration>"},
               {ScmBuiltinDocument::kC, "<lghg_merge_calibration>"},
               {ScmBuiltinDocument::kD, "<lghg_merge_calibration>"}};
  for (const auto& c : cases) {
    uint32_t length = 0;
    // The string is built up to the first null character and does not use the reported length.
    // Equal sizes thus show both that the text is terminated and that the length excludes the
    // terminator.
    const std::string text(SCM_GetBuiltinDocument(c.document, &length));
    EXPECT_EQ(text.size(), length) << "terminated right after the document";
    EXPECT_NE(text.find(c.root), std::string::npos) << c.root;
  }
}

}  // namespace
