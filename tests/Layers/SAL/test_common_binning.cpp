// Binning and decimation of the common sensor handlers: the three-pass mode
// search over the sensor and camera-logic tables, the selectors, getters and
// mode setters, and the camera logic's bin module in register 106.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Layers/SAL/sal_common_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using sal_common_test::BoardCamera;

// Counts of the update slots, per test.
int g_sensor_updates = 0;
int g_fpga_updates = 0;
// All eight settable slots share this one answer. The BinningCamera constructor sets it back to
// success, so a test that wants a refusal must assign it after creating the camera.
int32_t g_settable_answer = GC_ERR_SUCCESS;

// Stands in for the sensor's update slot. It programs nothing and only counts, so a test can tell
// from the two counters which place a setter went on to update.
int32_t CountSensorUpdate(SAL_Context*) {
  ++g_sensor_updates;
  return GC_ERR_SUCCESS;
}
int32_t CountFpgaUpdate(SAL_Context*) {
  ++g_fpga_updates;
  return GC_ERR_SUCCESS;
}
// Ignores the requested value, so the outcome depends on g_settable_answer alone. Values that suit
// no table entry still get past the check and reach the mode search.
int32_t AnswerSettable(SAL_Context*, uint32_t) { return g_settable_answer; }

// (binning V, H, pattern, decimation V, H, pattern)
constexpr BinDecEntry kTwoModes[] = {{1, 1, 1, 1, 1, 1}, {2, 2, 1, 1, 1, 1}};

// A camera with binning and decimation in the sensor and in the camera
// logic, its settable checks answering g_settable_answer.
class BinningCamera : public BoardCamera {
 public:
  // The counters and the answer are globals that outlive a camera, so they are reset here. Tests
  // that build a camera per table row therefore start each row from zero.
  BinningCamera() {
    g_sensor_updates = 0;
    g_fpga_updates = 0;
    g_settable_answer = GC_ERR_SUCCESS;
    SAL_Handlers& h = slots();
    h.SetBinningVertical = SAL_SetBinningVertical;
    h.SetBinningHorizontal = SAL_SetBinningHorizontal;
    h.UpdateSensorMode = CountSensorUpdate;
    h.UpdateFPGABinMode = CountFpgaUpdate;
    h.IsBinningVertical_Settable = AnswerSettable;
    h.IsBinningHorizontal_Settable = AnswerSettable;
    h.IsDecimationVertical_Settable = AnswerSettable;
    h.IsDecimationHorizontal_Settable = AnswerSettable;
    h.IsBinningHorizontalMode_Settable = AnswerSettable;
    h.IsBinningVerticalMode_Settable = AnswerSettable;
    h.IsBinningSelector_Settable = AnswerSettable;
    h.IsDecimationSelector_Settable = AnswerSettable;
    // Both places get the same table. What tells them apart is where the result lands: the camera
    // definition for the sensor, the context's fpga_ fields for the camera logic.
    UseSensorTable(kTwoModes);
    UseFpgaTable(kTwoModes);
    SAL_CameraDefinition& d = def();
    // The factors in force must agree with entry 0, which is the entry the index points to. The
    // search starts from these stored values, while the factor and pattern getters read the table
    // entry at the index.
    d.BinningVertical.value = d.BinningHorizontal.value = 1;
    d.DecimationVertical.value = d.DecimationHorizontal.value = 1;
    d.BinningHorizontalPattern.value = d.BinningVerticalPattern.value = 1;
    d.DecimationHorizontalPattern.value = d.DecimationVerticalPattern.value = 1;
    ctx()->fpga_binning_vertical = ctx()->fpga_binning_horizontal = 1;
    ctx()->fpga_binning_vertical_pattern = ctx()->fpga_binning_horizontal_pattern = 1;
    ctx()->fpga_decimation_vertical = ctx()->fpga_decimation_horizontal = 1;
    ctx()->fpga_decimation_vertical_pattern = ctx()->fpga_decimation_horizontal_pattern = 1;
  }
  // The context keeps a pointer to the caller's array, so the array must stay alive while the
  // camera uses it. N comes from the array type, which keeps the count in step with the table. The
  // index returns to 0 so that it can't point past a shorter table; the factors in force are left
  // as they were.
  template <size_t N>
  void UseSensorTable(const BinDecEntry (&table)[N]) {
    ctx()->sensor_mode_table = table;
    ctx()->sensor_mode_count = N;
    ctx()->sensor_mode_index = 0;
  }
  // As for the sensor table, the array is borrowed and the index goes back to 0. A test that needs
  // another index has to set it after this call.
  template <size_t N>
  void UseFpgaTable(const BinDecEntry (&table)[N]) {
    ctx()->fpga_bin_mode_table = table;
    ctx()->fpga_bin_mode_count = N;
    ctx()->fpga_bin_mode_index = 0;
  }
  // Lists the mode in the column order of BinDecEntry, so it compares directly with a table row.
  // Only the horizontal patterns are included; tests that care about the vertical ones check them
  // separately.
  std::vector<uint32_t> SensorMode() {
    const SAL_CameraDefinition& d = def();
    return {d.BinningVertical.value,     d.BinningHorizontal.value,
            d.BinningHorizontalPattern.value, d.DecimationVertical.value,
            d.DecimationHorizontal.value, d.DecimationHorizontalPattern.value};
  }
  // Same column order as SensorMode, but with the vertical patterns, which are the ones the camera
  // logic's search starts from.
  std::vector<uint32_t> FpgaMode() {
    const SAL_Context* c = ctx();
    return {c->fpga_binning_vertical,       c->fpga_binning_horizontal,
            c->fpga_binning_vertical_pattern, c->fpga_decimation_vertical,
            c->fpga_decimation_horizontal,  c->fpga_decimation_vertical_pattern};
  }
};

using Mode = std::vector<uint32_t>;

// ---- the mode search ----

TEST(SalCommonBinning, PassTwoLetsTheOtherFactorFollowAndSetsBoth) {
  BinningCamera cam;
  // The wanted mode is 1 x 2 (V x H), which no entry has. Pass 2 keeps horizontal 2 and lets
  // vertical go, so entry 1, {2, 2, 1, 1, 1, 1}, is taken and the vertical factor becomes 2 as
  // well.
  ASSERT_EQ(SAL_SetBinningHorizontal(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.SensorMode(), (Mode{2, 2, 1, 1, 1, 1}));
  EXPECT_EQ(cam.ctx()->sensor_mode_index, 1u);
  EXPECT_EQ(g_sensor_updates, 1);
  EXPECT_EQ(g_fpga_updates, 0);
  // The camera logic's mode is another place and stays.
  EXPECT_EQ(cam.FpgaMode(), (Mode{1, 1, 1, 1, 1, 1}));
}

TEST(SalCommonBinning, NoEntryFailsWithTheFactorsKept) {
  BinningCamera cam;
  // No entry has a horizontal factor of 4, and even the loosest pass insists on the value being
  // changed. The mode is stored only once an entry is found, so the factors, index and update
  // count stay put.
  EXPECT_EQ(SAL_SetBinningHorizontal(cam.ctx(), 4), GC_ERR_ERROR);
  EXPECT_EQ(cam.SensorMode(), (Mode{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(cam.ctx()->sensor_mode_index, 0u);
  EXPECT_EQ(g_sensor_updates, 0);
  // The search itself answers -1009.
  EXPECT_EQ(SAL_Common_SetSensorMode(cam.ctx(), SAL_BINDEC_BINNING_HORIZONTAL, 4),
            GC_ERR_INVALID_PARAMETER);
}

// Each pass goes through the whole table before the next, looser one begins, so a strict match
// late in the table beats a loose one at the front. In the first row, entry 0 would do for pass 2,
// yet entry 1 matches all six columns (1, 2, 1, 2, 2, 1) and wins in pass 1.
TEST(SalCommonBinning, SearchPassesTakeTheFirstEntryOfTheStrictestPass) {
  // Mode in force: binning 1 x 1, decimation 2 x 2, patterns 1.
  struct Case {
    const char* what;
    std::vector<BinDecEntry> table;
    // Code of the column to change. The rows use 1 for horizontal binning, 2 for the binning
    // pattern, 3 for vertical decimation, and 9 for no change, where the value plays no part.
    uint32_t change;
    uint32_t value;
    // The entry that has to win. In "loose only", entry 0 has horizontal 1 and is out; entry 1,
    // {3, 2, 1, 1, 1, 1}, has the wanted 2 but differs in vertical binning and in both decimation
    // factors, so it is found only in pass 3.
    uint32_t index;
  };
  const std::vector<Case> cases = {
      // An exact entry wins over an earlier one of pass 2.
      {"exact after relaxed", {{2, 2, 1, 2, 2, 1}, {1, 2, 1, 2, 2, 1}}, 1, 2, 1},
      // Pass 2 keeps the decimation; pass 3 lets it go.
      {"relaxed before loose", {{2, 2, 1, 1, 1, 1}, {4, 2, 1, 2, 2, 1}}, 1, 2, 1},
      {"loose only", {{1, 1, 1, 2, 2, 1}, {3, 2, 1, 1, 1, 1}}, 1, 2, 1},
      // A wanted pattern of 0 matches any pattern (pass 2).
      {"pattern wildcard", {{1, 1, 1, 2, 2, 1}, {1, 1, 7, 2, 2, 1}}, 2, 0, 0},
      // A pattern change keeps only the patterns in pass 3.
      {"pattern change", {{1, 1, 1, 2, 2, 1}, {4, 4, 2, 1, 1, 1}}, 2, 2, 1},
      // Decimation: the other decimation factor may follow.
      {"decimation vertical", {{1, 1, 1, 2, 2, 1}, {1, 1, 1, 4, 4, 1}}, 3, 4, 1},
      // Codes above 5 search the mode in force itself.
      {"mode in force", {{2, 2, 1, 1, 1, 1}, {1, 1, 1, 2, 2, 1}}, 9, 0, 1},
  };
  for (const Case& c : cases) {
    BinningCamera cam;
    // The table is set by hand because a vector's size isn't known at compile time, as
    // UseSensorTable requires. The index is still 0 from the constructor, so an expected index of
    // 1 also shows that the search stored it.
    cam.ctx()->sensor_mode_table = c.table.data();
    cam.ctx()->sensor_mode_count = static_cast<uint32_t>(c.table.size());
    // Decimation 2 x 2 differs from the constructor's 1 x 1, so the rows can tell passes that keep
    // the decimation from the one that drops it.
    cam.def().DecimationVertical.value = 2;
    cam.def().DecimationHorizontal.value = 2;
    ASSERT_EQ(SAL_Common_SetSensorMode(cam.ctx(), c.change, c.value), GC_ERR_SUCCESS) << c.what;
    EXPECT_EQ(cam.ctx()->sensor_mode_index, c.index) << c.what;
    const BinDecEntry& e = c.table[c.index];
    // All columns come from the entry found, not from the request. In "pattern wildcard" the
    // request is pattern 0, but the pattern stored is the entry's 1.
    EXPECT_EQ(cam.SensorMode(), (Mode{e.binning_vertical, e.binning_horizontal, e.binning_pattern,
                                      e.decimation_vertical, e.decimation_horizontal,
                                      e.decimation_pattern}))
        << c.what;
    // An entry has a single pattern column for each of binning and decimation, and it is stored
    // for both directions. SensorMode shows only the horizontal copies, so the vertical ones are
    // checked here.
    EXPECT_EQ(cam.def().BinningVerticalPattern.value, e.binning_pattern) << c.what;
    EXPECT_EQ(cam.def().DecimationVerticalPattern.value, e.decimation_pattern) << c.what;
  }
}

TEST(SalCommonBinning, SensorSearchResetsBothSelectors) {
  BinningCamera cam;
  // Starts at 1 so that the 0 found afterwards proves a reset. Following a sensor search, the next
  // decimation getter or setter therefore acts on the sensor, whatever was selected before.
  cam.def().DecimationSelector.value = 1;
  ASSERT_EQ(SAL_Common_SetSensorMode(cam.ctx(), SAL_BINDEC_BINNING_VERTICAL, 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().BinningSelector.value, 0u);
  EXPECT_EQ(cam.def().DecimationSelector.value, 0u);
}

TEST(SalCommonBinning, CameraLogicSearchUsesTheVerticalPatternsAndItsOwnUpdate) {
  // Entries 1 and 2 differ only in the decimation pattern, 3 against 1, so the index found reveals
  // which pattern the search used.
  const BinDecEntry table[] = {{1, 1, 1, 1, 1, 1}, {2, 2, 1, 1, 1, 3}, {2, 2, 1, 1, 1, 1}};
  BinningCamera cam;
  cam.UseFpgaTable(table);
  cam.def().BinningSelector.value = 1;
  // The horizontal pattern in force is not the one searched with.
  cam.ctx()->fpga_binning_horizontal_pattern = 2;
  ASSERT_EQ(SAL_SetBinningVertical(cam.ctx(), 2), GC_ERR_SUCCESS);
  // Wanted is vertical 2 with binning pattern 1 and decimation pattern 1. Entry 1 fails on its
  // decimation pattern 3, and entry 2 fits once the horizontal factor may follow in pass 2.
  EXPECT_EQ(cam.ctx()->fpga_bin_mode_index, 2u);
  EXPECT_EQ(cam.FpgaMode(), (Mode{2, 2, 1, 1, 1, 1}));
  EXPECT_EQ(cam.ctx()->fpga_binning_horizontal_pattern, 1u);
  EXPECT_EQ(g_fpga_updates, 1);
  EXPECT_EQ(g_sensor_updates, 0);
  // Unlike the sensor search, this one leaves the selector alone, so later calls keep addressing
  // the camera logic.
  EXPECT_EQ(cam.def().BinningSelector.value, 1u);

  cam.def().DecimationSelector.value = 1;
  // With 2, 2, 1, 1, 1 in force, pattern 3 makes entry 1 an exact match. The horizontal setter
  // changes the vertical pattern too, since both come from the same column.
  ASSERT_EQ(SAL_SetDecimationHorizontalPattern(cam.ctx(), 3), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.ctx()->fpga_bin_mode_index, 1u);
  EXPECT_EQ(cam.ctx()->fpga_decimation_horizontal_pattern, 3u);
  EXPECT_EQ(cam.ctx()->fpga_decimation_vertical_pattern, 3u);
  EXPECT_EQ(g_fpga_updates, 2);
  // Searched with the vertical decimation pattern in force (3): pattern 1
  // leads back to the first entry.
  cam.ctx()->fpga_decimation_horizontal_pattern = 1;
  // The vertical pattern 3 makes entry 1 an exact match again. Had the horizontal pattern 1 been
  // used, entry 2 would have been the exact match.
  ASSERT_EQ(SAL_SetBinningVertical(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.ctx()->fpga_bin_mode_index, 1u);
}

TEST(SalCommonBinning, SearchFailuresTurnIntoGenericFailureInTheSetters) {
  {
    BinningCamera cam;
    // The search refuses to change the mode during acquisition and answers access denied, but the
    // setter turns any such failure into GC_ERR_ERROR. Callers of the setter can learn the cause
    // only from the log.
    cam.ctx()->acquisition_running = 1;
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(SAL_Common_SetSensorMode(cam.ctx(), 1, 2), GC_ERR_ACCESS_DENIED);
      EXPECT_EQ(SAL_SetBinningHorizontal(cam.ctx(), 2), GC_ERR_ERROR);
    });
    EXPECT_NE(log.find("SAL_Common_SetSensorMode ERROR: acquisition is running"),
              std::string::npos);
    EXPECT_EQ(cam.SensorMode(), (Mode{1, 1, 1, 1, 1, 1}));
  }
  {
    BinningCamera cam;
    cam.ctx()->fpga_bin_mode_table = nullptr;
    // Selector 1 sends the setter to the camera logic, whose table has just been removed; the
    // sensor's table is still in place and would have been accepted.
    cam.def().BinningSelector.value = 1;
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(SAL_SetBinningHorizontal(cam.ctx(), 2), GC_ERR_ERROR);
    });
    EXPECT_NE(log.find("bin_dec_table is zero"), std::string::npos);
    EXPECT_EQ(g_fpga_updates, 0);
  }
  {
    BinningCamera cam;
    // The table pointer stays valid, so this reaches the separate check of the count. The code
    // returned is the same as for a value without an entry, and the log line tells the two apart.
    cam.ctx()->sensor_mode_count = 0;
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(SAL_Common_SetSensorMode(cam.ctx(), 1, 2), GC_ERR_INVALID_PARAMETER);
    });
    EXPECT_NE(log.find("table_size is zero"), std::string::npos);
  }
}

TEST(SalCommonBinning, FactorSettersCheckFirstPatternSettersDoNot) {
  BinningCamera cam;
  g_settable_answer = KVGC_ERR_PARAM_NOT_SETTABLE;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_SetBinningHorizontal(cam.ctx(), 2), KVGC_ERR_PARAM_NOT_SETTABLE);
  // Decimation 1 is already in force and has an entry, so the refusal can come only from the
  // settable check. The check's own code is passed on unchanged.
  EXPECT_EQ(SAL_SetDecimationVertical(cam.ctx(), 1), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(cam.SensorMode(), (Mode{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(g_sensor_updates, 0);
  // The check would still refuse, but the pattern setters don't consult it. Pattern 1 is already
  // in force, and the update slot runs all the same: an unchanged mode is not skipped.
  EXPECT_EQ(SAL_SetBinningVerticalPattern(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(g_sensor_updates, 1);
}

TEST(SalCommonBinning, SelectorsOtherThanSensorAndLogicAreInvalidEverywhere) {
  BinningCamera cam;
  // Selector 2 is stored because the settable slot accepts every value here; the selector setters
  // apply no range of their own. The functions below are the ones that reject it.
  ASSERT_EQ(SAL_SetBinningSelector(cam.ctx(), 2), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_SetDecimationSelector(cam.ctx(), 2), GC_ERR_SUCCESS);
  struct Setter {
    int32_t (*fn)(SAL_Context*, uint32_t);
    const char* message;
  } setters[] = {
      {SAL_SetBinningVertical, "SAL_SetBinningVertical Error: Invalid binning selector"},
      {SAL_SetBinningHorizontal, "SAL_SetBinningHorizontal Error: Invalid binning selector"},
      {SAL_SetDecimationVertical, "SAL_SetDecimationVertical Error: Invalid decimation selector"},
      {SAL_SetDecimationHorizontal,
       "SAL_SetDecimationHorizontal Error: Invalid decimation selector"},
      {SAL_SetBinningHorizontalPattern,
       "SAL_SetBinningHorizontalPattern Error: Invalid binning selector"},
      {SAL_SetBinningVerticalPattern,
       "SAL_SetBinningVerticalPattern Error: Invalid binning selector"},
      {SAL_SetDecimationHorizontalPattern,
       "SAL_SetDecimationHorizontalPattern Error: Invalid decimation selector"},
      {SAL_SetDecimationVerticalPattern,
       "SAL_SetDecimationVerticalPattern Error: Invalid decimation selector"},
      {SAL_Common_SetBinningHorizontalMode,
       "SAL_Common_SetBinningHorizontalMode Error: Invalid binning selector"},
      {SAL_Common_SetBinningVerticalMode, ""},
  };
  for (const Setter& s : setters) {
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      // The value 1 is in the table and the settable check says yes, which leaves the selector as
      // the only reason for the error.
      EXPECT_EQ(s.fn(cam.ctx(), 1), GC_ERR_INVALID_PARAMETER) << s.message;
    });
    EXPECT_NE(log.find(s.message), std::string::npos) << s.message;
  }
  struct Getter {
    int32_t (*fn)(SAL_Context*, uint32_t*);
    const char* message;
  } getters[] = {
      {SAL_GetBinningVertical, "SAL_GetBinningVertical Error: Invalid binning selector"},
      {SAL_GetBinningHorizontal, "SAL_GetBinningHorizontal Error: Invalid binning selector"},
      {SAL_GetDecimationVertical, "SAL_GetDecimationVertical Error: Invalid decimation selector"},
      {SAL_GetDecimationHorizontal,
       "SAL_GetDecimationHorizontal Error: Invalid decimation selector"},
      {SAL_GetBinningHorizontalPattern,
       "SAL_GetBinningHorizontalPattern Error: Invalid binning selector"},
      {SAL_GetBinningVerticalPattern,
       "SAL_GetBinningVerticalPattern Error: Invalid binning selector"},
      {SAL_GetDecimationHorizontalPattern,
       "SAL_GetDecimationHorizontalPattern Error: Invalid decimation selector"},
      {SAL_GetDecimationVerticalPattern,
       "SAL_GetDecimationVerticalPattern Error: Invalid decimation selector"},
      {SAL_GetBinningHorizontalMode, "SAL_GetBinningHorizontalMode Error: Invalid binning selector"},
      {SAL_GetBinningVerticalMode, "SAL_GetBinningVerticalMode Error: Invalid binning selector"},
  };
  for (const Getter& g : getters) {
    // A marker that no getter should produce here. Finding it afterwards shows that a failing
    // getter leaves the caller's variable untouched.
    uint32_t value = 77;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      EXPECT_EQ(g.fn(cam.ctx(), &value), GC_ERR_INVALID_PARAMETER) << g.message;
    });
    EXPECT_NE(log.find(g.message), std::string::npos) << g.message;
    EXPECT_EQ(value, 77u);
  }
  // The counters only go up, so a sum of 0 means neither place was updated by any setter above.
  EXPECT_EQ(g_sensor_updates + g_fpga_updates, 0);
}

TEST(SalCommonBinning, SelectorSettersStoreOnlyWhatTheCheckAccepts) {
  BinningCamera cam;
  g_settable_answer = KVGC_ERR_PARAM_NOT_SETTABLE;
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_SetBinningSelector(cam.ctx(), 1), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(SAL_SetDecimationSelector(cam.ctx(), 1), KVGC_ERR_PARAM_NOT_SETTABLE);
  EXPECT_EQ(cam.def().BinningSelector.value, 0u);
  EXPECT_EQ(cam.def().DecimationSelector.value, 0u);
}

TEST(SalCommonBinning, GettersReadTheEntryInForceOfTheSelectedPlace) {
  // The numbers 2 to 7 here and 8 to 13 in the other table are all different, so a getter that
  // reads the wrong column or the wrong place gives a value that can't pass.
  const BinDecEntry sensor[] = {{1, 1, 1, 1, 1, 1}, {2, 3, 4, 5, 6, 7}};
  const BinDecEntry fpga[] = {{8, 9, 10, 11, 12, 13}};
  BinningCamera cam;
  cam.UseSensorTable(sensor);
  cam.UseFpgaTable(fpga);
  // Has to follow UseSensorTable, which sets the index to 0. The factors in the camera definition
  // are still 1, so the expected 2 to 7 can come only from the table entry.
  cam.ctx()->sensor_mode_index = 1;
  // Binning modes have no column in BinDecEntry. Their getters read these stored fields instead,
  // so each of the four gets its own value.
  cam.def().BinningHorizontalMode.value = 1;
  cam.ctx()->fpga_binning_horizontal_mode = 2;
  cam.def().BinningVerticalMode.value = 3;
  cam.ctx()->fpga_binning_vertical_mode = 4;
  struct Getter {
    int32_t (*fn)(SAL_Context*, uint32_t*);
    uint32_t sensor;
    uint32_t fpga;
  } getters[] = {
      {SAL_GetBinningVertical, 2, 8},           {SAL_GetBinningHorizontal, 3, 9},
      {SAL_GetBinningHorizontalPattern, 4, 10}, {SAL_GetBinningVerticalPattern, 4, 10},
      {SAL_GetDecimationVertical, 5, 11},       {SAL_GetDecimationHorizontal, 6, 12},
      {SAL_GetDecimationHorizontalPattern, 7, 13}, {SAL_GetDecimationVerticalPattern, 7, 13},
      {SAL_GetBinningHorizontalMode, 1, 2},     {SAL_GetBinningVerticalMode, 3, 4},
  };
  // Binning getters follow the binning selector and decimation getters the decimation selector, so
  // both are moved together to let one loop cover all ten.
  for (uint32_t selector : {0u, 1u}) {
    cam.def().BinningSelector.value = selector;
    cam.def().DecimationSelector.value = selector;
    for (const Getter& g : getters) {
      uint32_t value = 0;
      ASSERT_EQ(g.fn(cam.ctx(), &value), GC_ERR_SUCCESS);
      EXPECT_EQ(value, selector == 0 ? g.sensor : g.fpga) << "selector " << selector;
    }
  }
}

// ---- binning modes ----

TEST(SalCommonBinning, BinningModeSettersStoreByPlace) {
  BinningCamera cam;
  ASSERT_EQ(SAL_Common_SetBinningHorizontalMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_Common_SetBinningVerticalMode(cam.ctx(), 2), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().BinningHorizontalMode.value, 1u);
  EXPECT_EQ(cam.def().BinningVerticalMode.value, 2u);
  EXPECT_EQ(g_sensor_updates, 0);  // the sensor is not reprogrammed
  cam.def().BinningSelector.value = 1;
  ASSERT_EQ(SAL_Common_SetBinningHorizontalMode(cam.ctx(), 3), GC_ERR_SUCCESS);
  ASSERT_EQ(SAL_Common_SetBinningVerticalMode(cam.ctx(), 4), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.ctx()->fpga_binning_horizontal_mode, 3u);
  EXPECT_EQ(cam.ctx()->fpga_binning_vertical_mode, 4u);
  // One update for each of the two mode setters with the camera logic selected. The mode takes
  // effect there through the bin module's register word, so storing it is not enough.
  EXPECT_EQ(g_fpga_updates, 2);
  EXPECT_EQ(cam.def().BinningHorizontalMode.value, 1u);
}

TEST(SalCommonBinning, OnlyARefusedModeIsInvalid) {
  BinningCamera cam;
  g_settable_answer = KVGC_ERR_PARAM_NOT_SETTABLE;
  const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
    // The mode setters translate the check's refusal into GC_ERR_INVALID_VALUE, whereas the factor
    // and selector setters pass KVGC_ERR_PARAM_NOT_SETTABLE through.
    EXPECT_EQ(SAL_Common_SetBinningHorizontalMode(cam.ctx(), 1), GC_ERR_INVALID_VALUE);
    EXPECT_EQ(SAL_Common_SetBinningVerticalMode(cam.ctx(), 1), GC_ERR_INVALID_VALUE);
  });
  EXPECT_NE(log.find("SAL_Common_SetBinningHorizontalMode Error: unsupported mode"),
            std::string::npos);
  EXPECT_NE(log.find("SAL_Common_SetBinningVerticalMode Error: unsupported mode"),
            std::string::npos);
  EXPECT_EQ(cam.def().BinningHorizontalMode.value, 0u);
  // Any other answer of the check is passed over.
  g_settable_answer = GC_ERR_INVALID_PARAMETER;
  EXPECT_EQ(SAL_Common_SetBinningHorizontalMode(cam.ctx(), 1), GC_ERR_SUCCESS);
  EXPECT_EQ(cam.def().BinningHorizontalMode.value, 1u);
}

// ---- the camera logic's bin module ----

TEST(SalCommonBinning, BinModuleWordsReachRegister106) {
  struct Case {
    // Horizontal comes before vertical here, the reverse of the order in BinDecEntry.
    uint32_t h, v, h_pattern, v_pattern, h_mode, v_mode, width;
    // Expected second word. Bit 0 is active, bits 1 to 4 and 5 to 8 hold the horizontal and
    // vertical factors, bit 9 the vertical pattern, bits 10 to 21 the line length, bits 22 and 24
    // the vertical and horizontal modes; bit 26 is set in every row. With both factors above 1,
    // the line length is width x horizontal factor / 32: 4096 x 2 / 32 = 256 in the first row, and
    // 64 x 4 / 32 = 8 in the last, where 17 cut to 4 bits leaves a vertical factor of 1.
    uint32_t bin_word;
  } cases[] = {
      // 2 x 2 at width 4096: line length 256.
      {2, 2, 1, 1, 0, 0, 4096, 0x04040045},
      // No binning: line length 1, inactive.
      {1, 1, 1, 1, 0, 0, 4096, 0x04000000 | (1u << 10) | (1u << 1) | (1u << 5)},
      // Horizontal only: active, line length stays 1.
      {2, 1, 1, 1, 1, 0, 4096, 0x04000001 | (1u << 10) | (2u << 1) | (1u << 5) | (1u << 24)},
      // Horizontal pattern 2 doubles the line; vertical pattern 2 sets bit 9;
      // vertical mode 1 with factor 2 sets bit 22.
      {2, 2, 2, 2, 0, 1, 1024,
       0x04000001 | (2u << 1) | (2u << 5) | (1u << 9) | (128u << 10) | (1u << 22)},
      // Mode bits need a factor of 2; factors are cut to 4 bits.
      {4, 17, 1, 1, 1, 1, 64, 0x04000001 | (4u << 1) | (1u << 5) | (8u << 10)},
  };
  for (const Case& c : cases) {
    BinningCamera cam;
    SAL_Context* ctx = cam.ctx();
    ctx->fpga_binning_horizontal = c.h;
    ctx->fpga_binning_vertical = c.v;
    ctx->fpga_binning_horizontal_pattern = c.h_pattern;
    ctx->fpga_binning_vertical_pattern = c.v_pattern;
    ctx->fpga_binning_horizontal_mode = c.h_mode;
    ctx->fpga_binning_vertical_mode = c.v_mode;
    cam.def().Width.value = c.width;
    // The offset is scaled from the sensor's bit depth to 16 bits: 64 shifted left by 16 - 12 = 4
    // gives 0x400, the low half of the first word.
    cam.def().SensorBlackLevelOffsetRaw.value = 64;
    cam.def().SensorBitDepth.value = 12;
    ASSERT_EQ(SAL_Common_SetFPGABinModule(ctx), GC_ERR_SUCCESS);
    // Both words go to the same register, so their order matters: the offset word with bit 30
    // first, then the bin word.
    EXPECT_EQ(cam.WritesTo(SAL_REG_BIN_MODULE), (std::vector<uint32_t>{0x40000400u, c.bin_word}))
        << std::hex << c.bin_word;
  }
}

TEST(SalCommonBinning, LongLinesAreLoggedAndCutTo12Bits) {
  BinningCamera cam;
  cam.ctx()->fpga_binning_horizontal = 2;
  cam.ctx()->fpga_binning_vertical = 2;
  // 70000 x 2 / 32 = 4375, just over the 4095 that 12 bits can hold.
  cam.def().Width.value = 70000;
  cam.def().SensorBitDepth.value = 8;
  cam.def().SensorBlackLevelOffsetRaw.value = 0x1FF;  // 0x1FF00 cut to 16 bits
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    // An oversized line is not treated as a failure: the call logs it, writes both words and
    // returns success.
    ASSERT_EQ(SAL_Common_SetFPGABinModule(cam.ctx()), GC_ERR_SUCCESS);
  });
  EXPECT_NE(log.find("SAL_Common_SetFPGABinModule Error: Line length is out of range (4375) > "
                     "4095"),
            std::string::npos);
  const std::vector<uint32_t> words = cam.WritesTo(SAL_REG_BIN_MODULE);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], 0x4000FF00u);
  // 4375 - 4096 = 279 is what remains in the field. The cut keeps the excess bit out of bit 22,
  // the vertical mode.
  EXPECT_EQ((words[1] >> 10) & 0xFFFu, 4375u & 0xFFFu);
}

TEST(SalCommonBinning, BinModuleStopsAtTheFirstFailedWrite) {
  BinningCamera cam;
  cam.board().FailNext(sal_common_test::kUnit, SAL_REG_BIN_MODULE, fakehw::Board::Access::kWrite);
  KvLogQuietScope quiet;
  EXPECT_EQ(SAL_Common_SetFPGABinModule(cam.ctx()), GC_ERR_IO);
  // The refused first write isn't listed, and an empty list also shows that the bin word was not
  // sent after it.
  EXPECT_TRUE(cam.WritesTo(SAL_REG_BIN_MODULE).empty());
}

}  // namespace
