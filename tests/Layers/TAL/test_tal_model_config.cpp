// The per-model temperature configuration: the 21 forms and the lookup.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "Layers/TAL/TAL_Common.h"
#include "Layers/TAL/TAL_Default.h"
#include "Layers/TAL/TAL_ModelConfig.h"
#include "tal_fake_camera.h"

namespace {

using tal_test::FakeTemperatureCamera;

// What each form writes; NAN marks a field the form leaves alone.
struct Expected {
  // Key of the row: the letter that TAL_FindTemperatureFormByName looks the form up by. It also
  // labels failure messages and counts rows in the shipped-table test.
  char name;
  uint32_t selector;
  // Order matters here: the test compares the context's selector table entry by entry, not as a
  // set.
  std::vector<int32_t> table;
  // An integer has no NaN, so -1 is the kept marker here. The context's field is unsigned, hence
  // the cast where the two are compared.
  int element;  // -1: kept
  float element_value;
  float target;
  float lo, hi;
  // Forms H, K, M, P and Q set a control range yet leave these three alone, so the two groups are
  // checked independently.
  float tmin, tmin_lo, tmin_hi;
  // How many models may take the form; the upper limit for its rows in the shipped table.
  uint32_t models;
};

// Zero could not serve as the marker, because forms really write it: E sets a target of 0.0.
const float K = NAN;

// In each row the selector is also the first table entry, and a written target lies within its own
// lo..hi. Several rows share one selector table, for example {2, 6, 7} in M and R, which the
// shipped-table test relies on when it adds up counts.
const Expected kExpected[] = {
    {'A', 2, {2, 4}, -1, K, K, K, K, K, K, K, 163},
    {'B', 2, {2}, -1, K, K, K, K, K, K, K, 141},
    {'C', 8, {8, 2, 4}, -1, K, K, K, K, K, K, K, 19},
    {'D', 8, {8, 2}, -1, K, K, K, K, K, K, K, 17},
    {'E', 2, {2, 1, 3}, 11, K, 0.0f, -25.0f, 100.0f, 0.0f, -200.0f, 100.0f, 6},
    {'F', 2, {2, 0, 1, 3}, -1, K, 25.0f, -10.0f, 100.0f, 0.0f, -200.0f, 100.0f, 6},
    {'G', 9, {9, 2}, -1, K, K, K, K, K, K, K, 6},
    {'H', 1, {1, 3, 2}, -1, K, 0.0f, -25.0f, 100.0f, K, K, K, 5},
    {'I', 1, {1, 3, 2}, 11, K, 0.0f, -25.0f, 100.0f, 0.0f, -200.0f, 100.0f, 4},
    {'J', 2, {2, 1, 3}, -1, K, 25.0f, 10.0f, 100.0f, 0.0f, -200.0f, 100.0f, 4},
    {'K', 1, {1, 3, 2}, -1, K, 0.0f, -10.0f, 100.0f, K, K, K, 3},
    {'L', 2, {2, 1, 3}, 11, K, 0.0f, 0.0f, 100.0f, 0.0f, -200.0f, 100.0f, 3},
    {'M', 2, {2, 6, 7}, 11, K, 20.0f, 0.0f, 100.0f, K, K, K, 2},
    {'N', 1, {1}, -1, K, K, K, K, K, K, K, 2},
    {'O', 2, {2, 0}, -1, K, K, K, K, K, K, K, 2},
    {'P', 1, {1, 0}, 31, 0.0f, 0.0f, 0.0f, 100.0f, K, K, K, 1},
    {'Q', 1, {1, 0}, -1, K, 0.0f, -25.0f, 100.0f, K, K, K, 1},
    {'R', 2, {2, 6, 7}, 11, K, K, K, K, K, K, K, 1},
    {'S', 2, {2, 1, 3}, -1, K, 25.0f, -10.0f, 100.0f, 0.0f, -200.0f, 100.0f, 1},
    {'T', 2, {2, 0, 1, 3}, -1, K, 25.0f, 10.0f, 100.0f, 0.0f, -200.0f, 100.0f, 1},
    {'U', 2, {2, 1, 3}, -1, K, 25.0f, -35.0f, 40.0f, 25.0f, -60.0f, 40.0f, 1},
};

// Checks one float for both outcomes: written with the expected value, or still holding the
// sentinel. The sentinel must be a number that no form writes, otherwise a kept field and a
// written one would look the same.
void ExpectField(float actual, float expected, float sentinel, const char* what, char form) {
  // NaN compares unequal even to itself, so a plain equality check against the marker would fail
  // each time; isnan has to pick the branch.
  if (std::isnan(expected)) {
    EXPECT_EQ(actual, sentinel) << what << " of form " << form << " should be kept";
  } else {
    EXPECT_EQ(actual, expected) << what << " of form " << form;
  }
}

TEST(TalForms, EachFormWritesExactlyItsFields) {
  // Catches a form added to or removed from the product without a matching row here.
  ASSERT_EQ(std::size(kExpected), TAL_FORM_COUNT);
  // 777 lies outside the values in the table, which run from -200 to 100, so an unexpected write
  // shows up.
  const float s = 777.0f;  // what the context held before
  uint32_t models = 0;
  for (const Expected& e : kExpected) {
    const TAL_TemperatureForm* form = TAL_FindTemperatureFormByName(e.name);
    ASSERT_NE(form, nullptr) << e.name;
    TAL_Context c{};
    c.element_selector = 777;
    c.element_value = c.control_target = c.control_target_min_bound = s;
    c.control_target_max_bound = c.target_minimum = s;
    c.target_minimum_lower_limit = c.target_minimum_upper_limit = s;
    TAL_ApplyTemperatureForm(&c, form);

    EXPECT_EQ(c.temperature_selector, e.selector) << e.name;
    // Fatal on a mismatch, since the next check reads selector_count entries from the table and a
    // wrong count could run past its end.
    ASSERT_EQ(c.selector_count, e.table.size()) << e.name;
    EXPECT_EQ(std::vector<int32_t>(c.selector_table, c.selector_table + c.selector_count),
              e.table)
        << e.name;
    EXPECT_EQ(c.element_selector, e.element < 0 ? 777u : static_cast<uint32_t>(e.element))
        << e.name;
    ExpectField(c.element_value, e.element_value, s, "element value", e.name);
    ExpectField(c.control_target, e.target, s, "target", e.name);
    ExpectField(c.control_target_min_bound, e.lo, s, "lowest target", e.name);
    ExpectField(c.control_target_max_bound, e.hi, s, "highest target", e.name);
    ExpectField(c.target_minimum, e.tmin, s, "target minimum", e.name);
    ExpectField(c.target_minimum_lower_limit, e.tmin_lo, s, "target minimum lower limit", e.name);
    ExpectField(c.target_minimum_upper_limit, e.tmin_hi, s, "target minimum upper limit", e.name);
    EXPECT_EQ(form->model_count, e.models) << e.name;
    models += form->model_count;

    // Applying it again changes nothing.
    TAL_Context again = c;
    TAL_ApplyTemperatureForm(&again, form);
    // A bytewise comparison also covers the context's members that the checks above do not name.
    EXPECT_EQ(std::memcmp(&again, &c, sizeof c), 0) << e.name;
  }
  // The counts of the 21 rows add up to 389: 163 + 141 + 19 + 17 and so on, down to six forms of
  // one model each.
  EXPECT_EQ(models, TAL_CONFIGURED_MODEL_COUNT);
  // V is the first letter after the last form, so the lookup must answer null instead of a
  // neighbouring form.
  EXPECT_EQ(TAL_FindTemperatureFormByName('V'), nullptr);
}

TEST(TalForms, FormUNarrowsTheTargetRange) {
  FakeTemperatureCamera cam;
  TAL_Common_Fill_Handlers(&cam.tal);
  TAL_ApplyTemperatureForm(&cam.tal, TAL_FindTemperatureFormByName('U'));
  // Form U allows -35 to 40, and the upper limit itself is still accepted.
  EXPECT_EQ(cam.tal.handlers.IsDeviceTemperatureControlTarget_Settable(&cam.tal, 40.0f), 0);
  // 41 would fit the upper limit of 100 that the other forms with a range use, so the refusal
  // proves U's own limit is in force.
  EXPECT_EQ(cam.tal.handlers.SetDeviceTemperatureControlTarget(&cam.tal, 41.0f),
            KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(cam.tal.handlers.SetDeviceTemperatureControlTarget(&cam.tal, -36.0f),
            KVGC_ERR_PARAM_NOT_SETTABLE);
  // Still the target that form U wrote: neither refused call stored its value.
  EXPECT_EQ(cam.tal.control_target, 25.0f);
}

TEST(TalForms, SingleSelectorFormsAcceptOnlyThatSelector) {
  // B and N are the forms whose table has a single entry, 2 and 1 respectively.
  for (char name : {'B', 'N'}) {
    FakeTemperatureCamera cam;
    TAL_Common_Fill_Handlers(&cam.tal);
    const TAL_TemperatureForm* form = TAL_FindTemperatureFormByName(name);
    TAL_ApplyTemperatureForm(&cam.tal, form);
    // 0 to 9 spans each selector found in the forms' tables, so for B only 2 may pass and for N
    // only 1.
    for (uint32_t s = 0; s <= 9; ++s) {
      EXPECT_EQ(cam.tal.handlers.IsDeviceTemperatureSelector_Settable(&cam.tal, s),
                s == form->selector ? GC_ERR_SUCCESS : KVGC_ERR_PARAM_NOT_SETTABLE)
          << name << " " << s;
    }
  }
}

// ---- model lookup ----

TEST(TalModelLookup, RowsNameTheFormOfAModel) {
  const TAL_ModelFormRow rows[] = {{701, 'F'}, {1961, 'T'}, {224, 'A'}};
  // Compares pointers: both lookups must hand out the same form object, not an equal copy.
  EXPECT_EQ(TAL_FindModelForm(rows, 3, 1961), TAL_FindTemperatureFormByName('T'));
  EXPECT_EQ(TAL_FindModelForm(rows, 3, 224), TAL_FindTemperatureFormByName('A'));
  EXPECT_EQ(TAL_FindModelForm(rows, 3, 225), nullptr);
  EXPECT_EQ(TAL_FindModelForm(rows, 2, 224), nullptr);  // beyond the count
  EXPECT_EQ(TAL_FindModelForm(nullptr, 3, 224), nullptr);
}

TEST(TalModelLookup, ShippedTableIsConsistentWithTheForms) {
  uint32_t count = 0;
  const TAL_ModelFormRow* rows = TAL_ModelFormRows(&count);
  ASSERT_NE(rows, nullptr);
  std::set<uint32_t> ids;
  std::map<char, uint32_t> per_form;
  for (uint32_t i = 0; i < count; ++i) {
    // insert reports false in second when the id is already present, which exposes a duplicate
    // row.
    EXPECT_TRUE(ids.insert(rows[i].model_id).second) << "model listed twice: " << rows[i].model_id;
    ASSERT_NE(TAL_FindTemperatureFormByName(rows[i].form), nullptr) << rows[i].model_id;
    ++per_form[rows[i].form];
  }
  // Forms with the same selector table differ only in the control limits
  // of one camera line: together they hold at most their models; a form
  // whose table is its own holds at most its count.
  std::map<std::vector<int32_t>, std::pair<uint32_t, uint32_t>> per_table;  // rows, models
  for (const Expected& e : kExpected) {
    // Indexing per_form adds a zero for a form without rows, so such a form simply contributes
    // nothing.
    per_table[e.table].first += per_form[e.name];
    per_table[e.table].second += e.models;
  }
  // Example: M with 2 models and R with 1 share {2, 6, 7}, so their rows together may number at
  // most 3, however they are split.
  for (const auto& [table, n] : per_table) {
    EXPECT_LE(n.first, n.second) << "selector table of " << table.size() << " entries from "
                                 << table.front();
  }
  for (const Expected& e : kExpected) {
    // Each form has at least one model, so the sums are equal only when no other form shares the
    // table. E has 6 of the 15 models under {2, 1, 3} and is skipped; G has all 6 under {9, 2} and
    // is checked.
    if (per_table[e.table].second == e.models) EXPECT_LE(per_form[e.name], e.models) << e.name;
  }
  EXPECT_LE(count, TAL_CONFIGURED_MODEL_COUNT);
}

// The camera model definitions decide the form: the temperature handler
// set of the device-table row or USB group, the sensor's die reading, the
// interface board, the Peltier, the VCSEL board and the scientific cameras.
TEST(TalModelLookup, ModelsTakeTheFormTheirDefinitionsGive) {
  struct Case {
    uint32_t model;
    char form;  // 0: no configuration
    const char* camera;
  };
  // Similar cameras appear side by side because one trait alone does not settle the form: on
  // interface type 8, sensor type 47 gives C but 40 gives D, and GSENSE2020 models end up in A or
  // M.
  const Case cases[] = {
      {194, 'B', "CMV4000: the sensor board only"},
      {1799, 'B', "sensor type 70 on interface type 7: no interface board"},
      {159, 'A', "IMX250: the sensor reports its die"},
      {928, 'A', "GSENSE2020 without Peltier: the sensor reports its die"},
      {1433, 'A', "GSPRINT4521: board and die packed into register 78"},
      {1867, 'A', "GCINE4349: board and die packed into register 78"},
      {1283, 'C', "interface type 8, sensor type 47: interface board and die"},
      {2004, 'C', "IMX927 on interface type 8: interface board and die"},
      {1205, 'D', "interface type 8, sensor type 40: interface board, no die"},
      {1865, 'D', "interface type 8, sensor type 70: interface board, no die"},
      {843, 'M', "GSENSE2020 BSI with the host-run Peltier"},
      {200, 'A', "GSENSE2020 with the host-run Peltier: the die stays selectable"},
      {1848, 'G', "HYDRA3D time-of-flight: the VCSEL board"},
      {701, 'F', "GSENSE6060 scientific camera: status sources 0 to 3"},
      {1050, 'J', "GMAX4651 scientific camera"},
      {1975, 'J', "GMAX4651 scientific camera"},
      {1961, 'U', "IMX455 scientific camera with its own cooling set"},
      {855, 0, "temperature type 3: the default set reads no source"},
      {257, 'A', "USB AR1820HS: board and die"},
      {1566, 'A', "USB CX3 AR2020CS: board and die"},
      {1579, 'B', "USB CX3 IMX675: the board only"},
      {1591, 'G', "USB CX3 IMX556 time-of-flight: the VCSEL board"},
      {219, 0, "USB ZV: the cooled groups' membership is an installation's"},
      {2040, 0, "USB ZW MIPI: the default set reads no source"},
  };
  uint32_t count = 0;
  const TAL_ModelFormRow* rows = TAL_ModelFormRows(&count);
  for (const Case& c : cases) {
    const TAL_TemperatureForm* form = TAL_FindModelForm(rows, count, c.model);
    // A model without a configuration must have no row at all, so the lookup answers null.
    if (c.form == 0) {
      EXPECT_EQ(form, nullptr) << c.model << " " << c.camera;
    } else {
      ASSERT_NE(form, nullptr) << c.model << " " << c.camera;
      EXPECT_EQ(form->name, c.form) << c.model << " " << c.camera;
    }
  }
}

// The model definitions hold every camera with an interface board and
// every time-of-flight camera: those forms take exactly their count.
TEST(TalModelLookup, InterfaceBoardAndVcselFormsTakeAllTheirModels) {
  uint32_t count = 0;
  const TAL_ModelFormRow* rows = TAL_ModelFormRows(&count);
  std::map<char, uint32_t> per_form;
  for (uint32_t i = 0; i < count; ++i) ++per_form[rows[i].form];
  // Exact equality, unlike the upper limits checked above: a missing row fails here too.
  EXPECT_EQ(per_form['C'], 19u);
  EXPECT_EQ(per_form['D'], 17u);
  EXPECT_EQ(per_form['G'], 6u);
}

TEST(TalModelLookup, UnlistedModelKeepsTheContextAsItIs) {
  // The id fits in 32 unsigned bits but not in signed ones, and stands for a model the table does
  // not list.
  FakeTemperatureCamera cam(/*model_id=*/4000000000u);
  // No form writes a target of 3, so finding it afterwards shows that none was applied.
  cam.tal.control_target = 3.0f;
  TAL_ConfigureForModel(&cam.tal);
  // Every form writes at least one table entry and a nonzero selector, so zeros in both fields
  // mean the context was left untouched.
  EXPECT_EQ(cam.tal.selector_count, 0u);
  EXPECT_EQ(cam.tal.temperature_selector, 0u);
  EXPECT_EQ(cam.tal.control_target, 3.0f);
  TAL_ConfigureForModel(nullptr);  // ignored
}

}  // namespace
