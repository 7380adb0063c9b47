// The legacy column and row FPN correctors over a camera context whose FPN
// handler slots record their calls: the coefficient tables they load, the
// enable and disable sequences and their failure paths.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "Layers/SCM/A/SCM_correctorsA_context.h"
#include "Layers/SCM/A/correctors/SCMC_column_fpnA.h"
#include "Layers/SCM/A/correctors/SCMC_row_fpnA.h"
#include "tests/Layers/SCM/A/scm_a_test_camera.h"
#include "tests/support/log_capture.h"

namespace {

using scm_a_test::DistinctLists;
using scm_a_test::Document;
using scm_a_test::FpnLists;
using scm_a_test::RecordingCamera;
using scm_a_test::SlotCall;
using scm_a_test::ValuesXml;

// The document of one mode holding the lists of both units.
std::string FpnDocument(const FpnLists& column, const FpnLists& row) {
  std::string values = ValuesXml("column", column);
  const std::string rows = ValuesXml("row", row);
  // One values element holding both units' lists.
  values.erase(values.size() - std::string("</values>").size());
  // The row text keeps its own closing tag, which closes the merged element.
  values += rows.substr(std::string("<values>").size());
  return Document({values});
}

// Holds one corrector of each kind over the same recorded camera. A test loads a document, sets
// the mode's geometry and then sets a value. The recorder's calls and the captured log show what
// the update did.
class ScmAFpn : public RecordingCamera {
 protected:
  void SetUp() override {
    // The base goes first because both correctors are built from its handle_.
    RecordingCamera::SetUp();
    column_ = std::make_unique<ScmCorrectorColumnFpnA>(handle_);
    row_ = std::make_unique<ScmCorrectorRowFpnA>(handle_);
  }
  // Gives both correctors the same document. A failed ASSERT here ends only this helper, not the
  // calling test, so later expectations may then fail as well. Changing the recorder's file text
  // afterwards needs another LoadAndParseConfigurationFile call on the corrector under test.
  void Load(const std::string& document) {
    recorder_.files["SensFPNCorrections"] = document;
    ASSERT_EQ(KV_OK, column_->LoadAndParseConfigurationFile(SCM_A_FPN_FILE_NAME));
    ASSERT_EQ(KV_OK, row_->LoadAndParseConfigurationFile(SCM_A_FPN_FILE_NAME));
  }
  void SetGeometry(uint32_t column_start, uint32_t width, uint32_t row_start, uint32_t height) {
    recorder_.geometry = ZtFpnModeGeometry{column_start, width, row_start, height};
  }
  // Enables one corrector with the log captured; its code.
  int32_t Enable(ScmCorrectorA& corrector, std::string* log = nullptr) {
    int32_t result = -1;
    // Value type 0 is the enable switch. The subclasses run their update inside SetValue, so the
    // slot calls are already recorded when this returns. The log text replaces whatever the
    // caller's string held before.
    const std::string text =
        kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = corrector.SetValue(0, 1); });
    if (log != nullptr) *log = text;
    return result;
  }
  std::unique_ptr<ScmCorrectorColumnFpnA> column_;
  std::unique_ptr<ScmCorrectorRowFpnA> row_;
};

// Compares floats exactly, without a tolerance, so the lists must hold values that come through
// the document text and the load unchanged.
void ExpectPair(const SAL_FpnCoefPair& pair, float offset, float gain, const std::string& where) {
  EXPECT_EQ(offset, pair.offset) << where;
  EXPECT_EQ(gain, pair.gain) << where;
}

// The column unit takes both line parities in one array: for a width of 2048, entries 0 to 2047
// are the even pairs and 2048 to 4095 the odd ones. The load count and the reload index are
// therefore twice the width.
TEST_F(ScmAFpn, ColumnsOfAFullWidthLoadEvenThenOddPairs) {
  const FpnLists lists = DistinctLists(2048);
  Load(FpnDocument(lists, lists));
  SetGeometry(0, 2048, 0, 0);
  std::string log;
  EXPECT_EQ(KV_OK, Enable(*column_, &log));
  EXPECT_EQ(1, column_->enabled);
  // The order is switch off (42), load (44), set the reload index (43), switch on (42), so the
  // tables are exchanged while the correction is off. The flags of calls 0 and 3 tell the two 42
  // calls apart.
  EXPECT_EQ((std::vector<int>{42, 44, 43, 42}), Slots());
  const std::vector<SlotCall>& calls = recorder_.calls;
  EXPECT_EQ(0, calls[0].flag);
  EXPECT_EQ(1, calls[3].flag);
  EXPECT_EQ(0u, calls[1].start);
  EXPECT_EQ(4096u, calls[1].count);
  EXPECT_EQ(4096u, calls[2].count);  // reload index
  for (const SlotCall& call : calls) EXPECT_EQ(&handle_->sensor, call.sensor);
  // ASSERT rather than EXPECT, because the loop below indexes up to 4095.
  ASSERT_EQ(4096u, calls[1].pairs.size());
  for (size_t i = 0; i < 2048; ++i) {
    ExpectPair(calls[1].pairs[i], lists.offset_even[i], lists.gain_even[i], "even " + std::to_string(i));
    ExpectPair(calls[1].pairs[2048 + i], lists.offset_odd[i], lists.gain_odd[i],
               "odd " + std::to_string(i));
  }
  // The lists are exactly as long as the width, so the size warning must not appear.
  EXPECT_EQ(std::string::npos, log.find("Warning"));
}

// Unlike the column unit, the row unit takes two separate tables in one call. Its count is that of
// one table, so a height of 2048 gives 2048 and not 4096.
TEST_F(ScmAFpn, RowsOfAFullHeightLoadEvenAndOddTables) {
  const FpnLists lists = DistinctLists(2048);
  Load(FpnDocument(lists, lists));
  SetGeometry(0, 0, 0, 2048);
  EXPECT_EQ(KV_OK, Enable(*row_));
  EXPECT_EQ((std::vector<int>{45, 47, 46, 45}), Slots());
  const std::vector<SlotCall>& calls = recorder_.calls;
  EXPECT_EQ(0, calls[0].flag);
  EXPECT_EQ(1, calls[3].flag);
  EXPECT_EQ(2048u, calls[1].count);
  EXPECT_EQ(2048u, calls[2].count);
  ASSERT_EQ(2048u, calls[1].odd_pairs.size());
  for (size_t i = 0; i < 2048; ++i) {
    ExpectPair(calls[1].pairs[i], lists.offset_even[i], lists.gain_even[i], "even " + std::to_string(i));
    ExpectPair(calls[1].odd_pairs[i], lists.offset_odd[i], lists.gain_odd[i], "odd " + std::to_string(i));
  }
}

// The mode's start index shifts the reading position in the lists, not the position in the loaded
// tables. With start 3 and size 5, list entries 3 to 7 are used: column pair 0 comes from even
// entry 3, and column pair 5 from odd entry 3.
TEST_F(ScmAFpn, PairsStartAtTheModesFirstCoefficientIndex) {
  const FpnLists lists = DistinctLists(10);
  Load(FpnDocument(lists, lists));
  const uint32_t s = 3, m = 5;
  SetGeometry(s, m, s, m);
  std::string log;
  ASSERT_EQ(KV_OK, Enable(*column_, &log));
  // A list longer than the mode needs gives only a warning; the update still succeeds and loads
  // the part it needs.
  EXPECT_NE(std::string::npos,
            log.find("ScmCorrectorColumnFpn:Update Warning: sensor width.max (5) is different than "
                     "gains coeficients size (10)\n"));
  ASSERT_EQ(4u, recorder_.calls.size());
  const SlotCall column = recorder_.calls[1];
  ASSERT_EQ(2 * m, column.pairs.size());
  EXPECT_EQ(2 * m, column.count);
  for (uint32_t i = s; i < s + m; ++i) {
    ExpectPair(column.pairs[i - s], lists.offset_even[i], lists.gain_even[i], "column even");
    ExpectPair(column.pairs[m + i - s], lists.offset_odd[i], lists.gain_odd[i], "column odd");
  }
  // Cleared so that index 1 below is the row unit's load and not the column's.
  recorder_.calls.clear();
  ASSERT_EQ(KV_OK, Enable(*row_, &log));
  EXPECT_NE(std::string::npos,
            log.find("ScmCorrectorRowFpnA:Update Warning: sensor height.max (5) is different than "
                     "gains coeficients size (10)\n"));
  ASSERT_EQ(4u, recorder_.calls.size());
  const SlotCall row = recorder_.calls[1];
  ASSERT_EQ(m, row.pairs.size());
  for (uint32_t i = s; i < s + m; ++i) {
    ExpectPair(row.pairs[i - s], lists.offset_even[i], lists.gain_even[i], "row even");
    ExpectPair(row.odd_pairs[i - s], lists.offset_odd[i], lists.gain_odd[i], "row odd");
  }
}

// All cases use start 3 and size 5, which need entries 3 to 7, so full lists of 8 just fit. Both
// correctors refuse the same lists with matching errors but differ afterwards: the column
// corrector switches its unit off, while the row corrector calls no slot.
TEST_F(ScmAFpn, FailedColumnUpdateDisablesTheUnitFailedRowUpdateLeavesIt) {
  const FpnLists full = DistinctLists(8);
  FpnLists short_odd_offsets = DistinctLists(8);  // gains 8, offsets 7: start 3 + 5 > 7
  // Both offset lists are shortened, so the odd and even sizes still agree and the index check is
  // what fails. Entries 3 to 6 exist and 7 is the first one missing.
  for (auto* list : {&short_odd_offsets.offset_even, &short_odd_offsets.offset_odd}) list->pop_back();
  FpnLists even_only = full;
  // With both odd lists gone the lookups themselves pass, and the failure comes at the first index
  // read, 3. Removing only the odd offsets, as in the next case, already fails at the lookup.
  even_only.gain_odd.clear();
  even_only.offset_odd.clear();
  FpnLists odd_gains_only = full;
  odd_gains_only.offset_odd.clear();
  FpnLists unequal_gains = full;
  // Seven odd gains against even ones of 8 would also lack entry 7, but the expected message is
  // the size comparison, which therefore comes before the index check.
  unequal_gains.gain_odd.pop_back();
  FpnLists unequal_offsets = full;
  unequal_offsets.offset_odd.pop_back();
  FpnLists no_even_offsets = full;
  no_even_offsets.offset_even.clear();
  struct Case {
    const char* what;
    FpnLists lists;
    const char* column_error;  // after "corr: - Error:"
    const char* row_error;
  } cases[] = {
      {"even lists only", even_only, "coefficient index 3 is beyond the lists",
       "coefficient index 3 is beyond the lists"},
      {"list shorter than start + width", short_odd_offsets,
       "coefficient index 7 is beyond the lists", "coefficient index 7 is beyond the lists"},
      {"odd gains without odd offsets", odd_gains_only, "Get Offsets odd failed",
       "Get Offsets odd failed"},
      {"no even offsets", no_even_offsets, "Get offsets even failed", "Get offsets even failed"},
      {"odd and even gains differ", unequal_gains,
       "ScmCorrectorColumnFpn:Update Error: gain sizes are different for odd/even lines",
       "ScmCorrectorRowFpnA:Update Error: gain sizes are different for odd/even lines"},
      {"odd and even offsets differ", unequal_offsets,
       "ScmCorrectorColumnFpn:Update Error: offset sizes are different for odd/even lines",
       "ScmCorrectorRowFpnA:Update Error: offset sizes are different for odd/even lines"},
  };
  // New correctors for each case keep lists and enable flags of the previous case out of this one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.calls.clear();
    column_ = std::make_unique<ScmCorrectorColumnFpnA>(handle_);
    row_ = std::make_unique<ScmCorrectorRowFpnA>(handle_);
    Load(FpnDocument(c.lists, c.lists));
    SetGeometry(3, 5, 3, 5);
    std::string log;
    // The single 42 recorded below is the switch-off of the failure path. The lists are checked
    // before the usual sequence starts; otherwise its own first switch-off would be recorded too.
    EXPECT_EQ(KV_INVALID_DATA, Enable(*column_, &log));
    // Nothing loaded; the unit ends disabled.
    ASSERT_EQ((std::vector<int>{42}), Slots());
    EXPECT_EQ(0, recorder_.calls[0].flag);
    EXPECT_NE(std::string::npos,
              log.find(std::string("ScmCorrectorColumnFpnA::Update corr: - Error:") + c.column_error))
        << log;
    EXPECT_NE(std::string::npos, log.find("ScmCorrectorColumnFpn:Update Error: FPN correction is disabled\n"));
    recorder_.calls.clear();
    EXPECT_EQ(KV_INVALID_DATA, Enable(*row_, &log));
    EXPECT_TRUE(recorder_.calls.empty());  // the row unit is left as it was
    EXPECT_NE(std::string::npos,
              log.find(std::string("ScmCorrectorRowFpnA::Update corr: - Error:") + c.row_error))
        << log;
    EXPECT_NE(std::string::npos, log.find("ScmCorrectorRowFpnA:Update Error: FPN correction is disabled\n"));
  }
}

// Makes one handler fail at a time. The column corrector answers each failure with one more
// switch-off, so its lists end in an extra 42. The row corrector stops at the slot that failed.
TEST_F(ScmAFpn, FailingHandlerSlots) {
  const FpnLists lists = DistinctLists(4);
  Load(FpnDocument(lists, lists));
  SetGeometry(0, 4, 0, 4);
  struct Case {
    bool column;
    bool enabling;
    int slot;
    // Slots 42 and 45 serve both for switching off (0) and switching on (1), so the flag picks
    // which of the two calls fails. In the first case the flag 0 also matches the failure path's
    // switch-off, and both 42 calls fail.
    int flag;  // of the failing enable call, -1 for any
    const char* error;
    std::vector<int> slots;
  } cases[] = {
      {true, true, 42, 0, "Error pre-disabling EnableColFpnCorrection", {42, 42}},
      {true, true, 44, -1, "Error setting coeficients LoadColFpnCorrectionData", {42, 44, 42}},
      {true, true, 43, -1, "Error setting SetColFpnCorrectionReloadIndex", {42, 44, 43, 42}},
      {true, true, 42, 1, "Error post-enabling EnableColFpnCorrection", {42, 44, 43, 42, 42}},
      {true, false, 42, 0, "Error disabling fpn Correction in ScmCorrectorColumnFpnA::Update",
       {42, 42}},
      {false, true, 45, 0, "Error pre-disabling EnableRowFpnCorrection", {45}},
      {false, true, 47, -1, "Error setting coeficients LoadRowFpnCorrectionData", {45, 47}},
      {false, true, 46, -1, "Error setting SetRowFpnCorrectionReloadIndex", {45, 47, 46}},
      {false, true, 45, 1, "Error post-enabling EnableRowFpnCorrection", {45, 47, 46, 45}},
      {false, false, 45, 0, "Error disabling EnableRowFpnCorrection by disable", {45}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    recorder_.calls.clear();
    recorder_.failing_slot = c.slot;
    recorder_.failing_flag = c.flag;
    // The cast gives both branches the base type; the two subclasses have no common type for the
    // conditional otherwise.
    ScmCorrectorA& corrector = c.column ? static_cast<ScmCorrectorA&>(*column_) : *row_;
    int32_t result = -1;
    const std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
      result = corrector.SetValue(0, c.enabling ? 1 : 0);
    });
    // The same code is expected whichever slot failed, so only the log text tells a caller which
    // step it was.
    EXPECT_EQ(KV_INVALID_DATA, result);
    EXPECT_EQ(c.slots, Slots());
    EXPECT_NE(std::string::npos, log.find(std::string("Update corr: - Error:") + c.error)) << log;
  }
}

// A set that fails leaves the enable flag (what "column_fpn_correction" and
// "row_fpn_correction" read) as the unit is: as before the call, or off
// where the failed update switched the unit off.
TEST_F(ScmAFpn, AFailedSetLeavesTheFlagAsTheUnitIs) {
  const FpnLists lists = DistinctLists(4);
  // Lacks the odd lists, so an enabling update fails before the usual sequence touches the unit.
  FpnLists even_only = lists;
  even_only.gain_odd.clear();
  even_only.offset_odd.clear();
  struct Case {
    const char* what;
    bool column;
    bool enabled_before;  // a successful enable first
    bool document_error;  // the document lacks the odd lists
    int slot;             // the failing handler slot (0: none)
    int flag;
    double value;
    uint8_t enabled_after;
  } cases[] = {
      {"row: no document lists, from off", false, false, true, 0, -1, 1, 0},
      {"row: no document lists, from on", false, true, true, 0, -1, -13, 1},
      {"row: the load fails after the switch-off", false, true, false, 47, -1, 1, 0},
      {"row: the switch-off of a disable fails", false, true, false, 45, 0, 0, 1},
      {"column: no document lists, from off", true, false, true, 0, -1, 5, 0},
      {"column: no document lists, from on (the failure switches the unit off)", true, true, true, 0, -1, 1, 0},
      {"column: every switch-off fails", true, true, false, 42, 0, 1, 1},
  };
  // Each case brings the corrector to its starting state with working handlers and full lists, and
  // only then arms the failure. For example, a row unit that is on and fails at slot 47 was
  // already switched off by 45, so its flag must end at 0. A column unit whose every switch-off
  // fails is still on, so its flag stays 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    column_ = std::make_unique<ScmCorrectorColumnFpnA>(handle_);
    row_ = std::make_unique<ScmCorrectorRowFpnA>(handle_);
    // Clears the failure armed by the previous case, which could otherwise break the preparing
    // enable.
    recorder_.failing_slot = 0;
    recorder_.failing_flag = -1;
    Load(FpnDocument(lists, lists));
    SetGeometry(0, 4, 0, 4);
    ScmCorrectorA& corrector = c.column ? static_cast<ScmCorrectorA&>(*column_) : *row_;
    if (c.enabled_before) ASSERT_EQ(KV_OK, Enable(corrector));
    if (c.document_error) {
      // Replaced only after the preparing enable, which needs the full lists. Only the corrector
      // under test parses the new text.
      recorder_.files["SensFPNCorrections"] = FpnDocument(even_only, even_only);
      ASSERT_EQ(KV_OK, corrector.LoadAndParseConfigurationFile(SCM_A_FPN_FILE_NAME));
    }
    // Armed last, so that it hits the set under test and not the preparation.
    recorder_.failing_slot = c.slot;
    recorder_.failing_flag = c.flag;
    int32_t result = KV_OK;
    kvtest::LoggedAt(KV_DL_DETAIL, [&] { result = corrector.SetValue(0, c.value); });
    EXPECT_EQ(KV_INVALID_DATA, result);
    EXPECT_EQ(c.enabled_after, corrector.enabled);
  }
}

// Any lookup in a mode that carries conditions is refused, without regard to the range given. Only
// column lists are present, yet the row corrector reports the same condition error, so the refusal
// comes before its lists are missed.
TEST_F(ScmAFpn, ModeWithConditionsFailsEveryLookup) {
  const FpnLists lists = DistinctLists(4);
  std::string values = ValuesXml("column", lists);
  Load(Document({"<conditions><condition><name>SensorBitDepth</name><range><min>8</min>"
                 "<max>12</max></range></condition></conditions>" + values}));
  SetGeometry(0, 4, 0, 4);
  // The casts give the braced list one element type, which the loop needs to deduce it.
  for (ScmCorrectorA* corrector : {static_cast<ScmCorrectorA*>(column_.get()),
                                   static_cast<ScmCorrectorA*>(row_.get())}) {
    std::string log;
    EXPECT_EQ(KV_INVALID_DATA, Enable(*corrector, &log));
    EXPECT_NE(std::string::npos, log.find("::Update corr: - Error:Condition not supported\n")) << log;
  }
  // The column failure disabled its unit; nothing was loaded.
  EXPECT_EQ((std::vector<int>{42}), Slots());
}

TEST_F(ScmAFpn, DisablingDoesNotReadTheDocument) {
  // No document loaded at all: a lookup would throw.
  SetGeometry(0, 16, 0, 16);
  // The flags are set directly because a real enable would need a document. The later zeros then
  // show a change made by SetValue.
  row_->enabled = 1;
  column_->enabled = 1;
  EXPECT_EQ(KV_OK, row_->SetValue(0, 0));
  EXPECT_EQ(KV_OK, column_->SetValue(0, 0));
  EXPECT_EQ(0, row_->enabled);
  EXPECT_EQ(0, column_->enabled);
  // Switching off is a single call per unit, with no load and no reload index; the row comes first
  // because it was set first.
  EXPECT_EQ((std::vector<int>{45, 42}), Slots());
  EXPECT_EQ(0, recorder_.calls[0].flag);
  EXPECT_EQ(0, recorder_.calls[1].flag);
  EXPECT_EQ(0, recorder_.file_reads);
}

TEST_F(ScmAFpn, ModeWithoutGeometryTouchesNothing) {
  const FpnLists lists = DistinctLists(4);
  // Lists are loaded on purpose, so that the absence of slot calls can come only from the missing
  // geometry.
  Load(FpnDocument(lists, lists));
  // A context in which no mode was applied has no FPN geometry.
  ztSetActiveModeFpnGeometrySource(nullptr);
  EXPECT_EQ(0u, ztGetActiveModeFpnGeometry(camera_).width_max);
  EXPECT_EQ(0u, ztGetActiveModeFpnGeometry(camera_).height_max);
  // A size of 0 makes the update succeed without calling a handler, for enabling, disabling and a
  // direct Update alike.
  EXPECT_EQ(KV_OK, column_->SetValue(0, 1));
  EXPECT_EQ(KV_OK, row_->SetValue(0, 1));
  EXPECT_EQ(KV_OK, column_->SetValue(0, 0));
  EXPECT_EQ(KV_OK, row_->Update("row_fpn_correction"));
  EXPECT_TRUE(recorder_.calls.empty());
}

// The largest 16-bit count is 65535. A width of 32768 gives 2 * 32768 = 65536 column pairs, one
// too many, while a row table reaches that count only at a height of 65536. The lists hold just 4
// entries, yet the error is about the count, so that check comes before the index check.
TEST_F(ScmAFpn, CountsBeyondSixteenBitsAreRefused) {
  const FpnLists lists = DistinctLists(4);
  Load(FpnDocument(lists, lists));
  SetGeometry(0, 32768, 0, 65536);  // 65536 column pairs, 65536 rows
  std::string log;
  EXPECT_EQ(KV_INVALID_DATA, Enable(*column_, &log));
  // The refused column load still switches its unit off, as other failed column updates do.
  EXPECT_EQ((std::vector<int>{42}), Slots());
  EXPECT_NE(std::string::npos, log.find("more than a load holds")) << log;
  recorder_.calls.clear();
  EXPECT_EQ(KV_INVALID_DATA, Enable(*row_, &log));
  EXPECT_TRUE(recorder_.calls.empty());
  EXPECT_NE(std::string::npos, log.find("more than a load holds")) << log;
}

// A corrector of the base class alone.
class PlainCorrector final : public ScmCorrectorA {};

// Sets the base class against the subclasses. The base only stores the flag, so SetValue succeeds
// although its Update is not implemented. It treats -1 as off, where the row corrector treats it
// as on. It refuses value type 1, where the subclasses accept other types and do nothing.
TEST_F(ScmAFpn, ValueTypesOfTheBaseAndTheSubclasses) {
  PlainCorrector plain;
  EXPECT_EQ(KV_NOT_IMPLEMENTED, plain.Update("x"));
  EXPECT_EQ(KV_OK, plain.SetValue(0, 0.5));
  EXPECT_EQ(1, plain.enabled);
  EXPECT_EQ(KV_OK, plain.SetValue(0, -1));
  EXPECT_EQ(0, plain.enabled);  // the base enables for values above 0
  EXPECT_EQ(KV_NOT_IMPLEMENTED, plain.SetValue(1, 1));

  // A size other than 0 is set so that an update run by mistake would not end early for lack of
  // geometry.
  SetGeometry(0, 4, 0, 4);
  // Another value type changes nothing and runs no update.
  EXPECT_EQ(KV_OK, column_->SetValue(1, 1));
  EXPECT_EQ(KV_OK, row_->SetValue(7, 1));
  EXPECT_EQ(0, column_->enabled);
  EXPECT_TRUE(recorder_.calls.empty());
  // The subclasses enable for any value other than 0 and update at once.
  const FpnLists lists = DistinctLists(4);
  Load(FpnDocument(lists, lists));
  EXPECT_EQ(KV_OK, row_->SetValue(0, -1));
  EXPECT_EQ(1, row_->enabled);
  EXPECT_EQ((std::vector<int>{45, 47, 46, 45}), Slots());
}

// Constructing over a missing handle or camera logs a fatal line but still yields an object. The
// missing link then shows as KV_INVALID_ARG from SetValue or Update.
TEST_F(ScmAFpn, MissingDeviceContextOrTable) {
  std::string log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { ScmCorrectorColumnFpnA none(nullptr); });
  EXPECT_NE(std::string::npos,
            log.find("API-SCM Fatal error: device_object in:../Layers/SCM/A/correctors/"
                     "SCMC_column_fpnA ScmCorrectorColumnFpnA/Line:"))
      << log;
  // Only the link to the handler table goes away; the sensor lives in the handle itself, so a
  // corrector built now still binds it.
  handle_->camera = nullptr;
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] {
    ScmCorrectorRowFpnA detached(handle_);
    EXPECT_EQ(nullptr, detached.SAL_sens_handlers_);
    EXPECT_EQ(&handle_->sensor, detached.sensor_);
    EXPECT_EQ(KV_INVALID_ARG, detached.SetValue(0, 1));
  });
  EXPECT_NE(std::string::npos,
            log.find("API-SCM Fatal error: pCam in:../Layers/SCM/A/correctors/SCMC_row_fpnA "
                     "ScmCorrectorRowFpnA/Line:"))
      << log;
  // Built outside the capture, so the log checked below holds only what Update writes and not the
  // constructor's message.
  ScmCorrectorRowFpnA row(nullptr);
  log = kvtest::LoggedAt(KV_DL_DETAIL, [&] { EXPECT_EQ(KV_INVALID_ARG, row.Update("")); });
  EXPECT_NE(std::string::npos,
            log.find("API-SCM Fatal error: w5api_device_ in:../Layers/SCM/A/correctors/SCMC_row_fpnA "
                     "Update/Line:"))
      << log;
  EXPECT_TRUE(recorder_.calls.empty());
}

// Update of either corrector names the missing link (handle or handler
// table) with its own source file, and touches no slot.
TEST_F(ScmAFpn, UpdateNamesTheMissingLinkWithItsOwnSource) {
  struct Case {
    const char* source;
    ScmCorrectorA* corrector;
  };
  const Case cases[] = {{"SCMC_column_fpnA", column_.get()}, {"SCMC_row_fpnA", row_.get()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // Kept so that the table can be put back before the handle is removed. Each half of the loop
    // thus has exactly one link missing.
    SAL_w5API_Handlers* table = c.corrector->SAL_sens_handlers_;
    c.corrector->SAL_sens_handlers_ = nullptr;
    int32_t result = KV_OK;
    // Capturing at the fatal level lets the whole text be compared for equality, so an additional
    // fatal line would fail the test too.
    std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = c.corrector->SetValue(0, 1); });
    EXPECT_EQ(KV_INVALID_ARG, result);
    EXPECT_EQ(0, c.corrector->enabled);  // the failed set leaves the flag as it was
    EXPECT_EQ(std::string("kvAPI: API-SCM Fatal error: SAL_sens_handlers_ in:../Layers/SCM/A/"
                          "correctors/") +
                  c.source + " Update/Line:0\n",
              log);
    c.corrector->SAL_sens_handlers_ = table;
    ZTDEVICEHANDLE* device = c.corrector->w5api_device_;
    c.corrector->w5api_device_ = nullptr;
    // Update is called directly here, which shows that the check lies in Update itself and does
    // not depend on SetValue.
    log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = c.corrector->Update(""); });
    EXPECT_EQ(KV_INVALID_ARG, result);
    EXPECT_EQ(std::string("kvAPI: API-SCM Fatal error: w5api_device_ in:../Layers/SCM/A/"
                          "correctors/") +
                  c.source + " Update/Line:0\n",
              log);
    c.corrector->w5api_device_ = device;
  }
  EXPECT_TRUE(recorder_.calls.empty());
}

// Correctors keep plain pointers into the handle and the camera, not copies, so both must outlive
// them. The second half ties the slot numbers used throughout these tests to places in the handler
// table, which is read here as an array of pointers.
TEST_F(ScmAFpn, CorrectorsBindTheHandlesSensorAndTable) {
  EXPECT_EQ(handle_, column_->w5api_device_);
  EXPECT_EQ(&handle_->sensor, column_->sensor_);
  EXPECT_EQ(&camera_->sal_handlers, column_->SAL_sens_handlers_);
  EXPECT_EQ(&camera_->sal_handlers, row_->SAL_sens_handlers_);
  EXPECT_EQ(0, column_->enabled);
  EXPECT_EQ(0, row_->enabled);
  EXPECT_STREQ("", column_->name);
  // Slots 42-47 sit at their places in the context's table.
  const auto* slots = reinterpret_cast<void* const*>(&camera_->sal_handlers);
  EXPECT_EQ(reinterpret_cast<void*>(scm_a_test::EnableCol), slots[42]);
  EXPECT_EQ(reinterpret_cast<void*>(scm_a_test::ReloadCol), slots[43]);
  EXPECT_EQ(reinterpret_cast<void*>(scm_a_test::LoadCol), slots[44]);
  EXPECT_EQ(reinterpret_cast<void*>(scm_a_test::EnableRow), slots[45]);
  EXPECT_EQ(reinterpret_cast<void*>(scm_a_test::ReloadRow), slots[46]);
  EXPECT_EQ(reinterpret_cast<void*>(scm_a_test::LoadRow), slots[47]);
  // Pins the table's place as well: it begins 473144 bytes into the context. With 8-byte pointers
  // slot 42 lies at 473144 + 336 = 473480. A member added before it in either structure would move
  // it and fail here.
  EXPECT_EQ(473144u + 42u * sizeof(void*),
            reinterpret_cast<const char*>(&slots[42]) - reinterpret_cast<const char*>(camera_));
}

}  // namespace
