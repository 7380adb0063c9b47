// The bad-pixel stage's parameters and command interface: starting values,
// every selector's value and bounds, refusals with their messages, adding
// and removing defects with renumbering, list selection, the readout
// parameters stored into and published from the current mode, and the
// limits on full sizes and readout factors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/API/kvProc/bad_pixels_test_support.h"

namespace bad_pixels_commands_test {

namespace {

using kvtest::AddDefect;
using kvtest::Bounds;
using kvtest::Command;
using kvtest::Current;
using kvtest::EnvOf;
using kvtest::MakeBadPixelStage;
using kvtest::Param;
using kvtest::Select;
using kvtest::Set;

// A plain substring search, so a caller may pass only part of a message. Where the text ends in
// "\n", the match also proves that nothing follows it on that line.
bool Logged(const std::string& log, const char* text) {
  return log.find(text) != std::string::npos;
}

// ---- starting values ----

TEST(BadPixelsParams, InitializeSetsTheStartingValuesAndCreatesNoList) {
  // The stage is set up by hand, type first and then Initialize, so that the values read below are
  // the ones Initialize leaves before any parameter has been set.
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_BadPixelsCorrection), KVPR_OK);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  const struct {
    const char* name;
    double value;
  } expected[] = {
      {"SubsamplingVerticalOrder", 0},
      {"SubsamplingHorizontalOrder", 0},
      {"ProcessInputNumberImageTaps", 1},
      {"BinningSelector", 0},
      {"BinningHorizontalPattern", 1},
      {"BinningVerticalPattern", 1},
      {"BinningHorizontal", 1},
      {"BinningVertical", 1},
      {"DecimationSelector", 0},
      {"DecimationHorizontalPattern", 1},
      {"DecimationVerticalPattern", 1},
      {"DecimationHorizontal", 1},
      {"DecimationVertical", 1},
      {"BinningHorizontalFloat", 1.0},
      {"BinningVerticalFloat", 1.0},
      {"DownsamplingX", 1.0},
      {"DownsamplingX_HW", 1.0},
      {"DownsamplingY", 1.0},
      {"DownsamplingY_HW", 1.0},
      {"ImageWidthFull", 8192},
      {"ImageHeightFull", 8192},
      {"ReverseX", 0},
      {"ReverseY", 0},
      {"image_correction_selector", 3},
      {"image_correction_value", 0},
      {"image_correction_value_min", 0},
      {"image_correction_value_max", 2},
  };
  // The values are compared exactly as doubles, which works because every one in the table is a
  // small whole number. The name is streamed so that a failure tells which row is wrong.
  for (const auto& row : expected) EXPECT_EQ(Param(stage, row.name), row.value) << row.name;
  BPL_ENV* env = EnvOf(stage);
  ASSERT_NE(env, nullptr);
  // This has to be read before the first Set further down, because that call is what creates
  // lists.
  EXPECT_EQ(env->list_count, 0u);
  EXPECT_EQ(env->full_width, 8192u);
  EXPECT_EQ(env->full_height, 8192u);
  EXPECT_TRUE(BPL_ModesEqual(env->current_mode, BPL_IdentityMode(kBplSelectorFactory)));
  EXPECT_TRUE(BPL_ModesEqual(env->saved_mode, BPL_IdentityMode(kBplSelectorFactory)));
  // Summing checks the three flags in one step: with flags of 0 or 1 the sum is 0 only if none is
  // on.
  EXPECT_EQ(env->enabled[0] + env->enabled[1] + env->enabled[2], 0);

  // Every parameter change then creates the current mode's three lists.
  ASSERT_EQ(Set(stage, "ACTIVE_X", 0), KVPR_OK);
  EXPECT_EQ(env->list_count, 3u);
  // Each entry of list_index is an index into env->lists. The position says which list of the
  // current mode it is: 0 for FACTORY, 1 for USER0, 2 for IN_CAMERA. Later tests reach a list
  // through env->lists[env->list_index[position]] and rely on this order.
  EXPECT_EQ(env->list_index[0], 0u);
  EXPECT_EQ(env->list_index[1], 1u);
  EXPECT_EQ(env->list_index[2], 2u);
  // A name the processor does not use changes nothing.
  ASSERT_EQ(Set(stage, "Gain", 3.0), KVPR_OK);
  EXPECT_EQ(env->list_count, 3u);
}

// The slots are called directly with the stage as their first argument, so it is the stage's own
// functions that are checked and not a wrapper around them. A supported input must come back as
// its own output format, and a pair is accepted when both formats are equal but refused when they
// differ.
TEST(BadPixelsParams, FormatsPassUnchangedAndOthersAreRefused) {
  auto stage = MakeBadPixelStage();
  uint32_t output = 0;
  for (uint32_t format : {0x01100007u, 0x80A05F0Cu, 0x8051020Au, 0x01200111u}) {
    EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), format, &output), KVPR_OK);
    EXPECT_EQ(output, format);
    EXPECT_EQ(stage->slots.IsCapableProcessingFormats(stage.get(), format, format), KVPR_OK);
  }
  // These refusals are expected, so they run with logging disabled. The lambda still runs, and its
  // expectations count like any others.
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    EXPECT_EQ(stage->slots.IsCapableProcessingFormats(stage.get(), 0x01100007u, 0x01080001u),
              KVPR_NOT_SUPPORTED);
    EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), 0x02180014u, &output),
              KVPR_NOT_SUPPORTED);  // RGB8
  });
  EXPECT_EQ(stage->slots.CheckCapability(stage.get(), 7), 1u);
}

TEST(BadPixelsParams, TextParameterTakesDefectListTexts) {
  auto stage = MakeBadPixelStage();
  EXPECT_EQ(stage->SetParamPointer("BadPixelsCorrection", nullptr), KVPR_INVALID_ARG);
  // Nothing was created by the refused text.
  EXPECT_EQ(EnvOf(*stage)->list_count, 0u);
  EXPECT_EQ(stage->SetParamPointer("BadPixelsCorrection", "DP=3,4\n"), KVPR_OK);
  // Only the existence of lists is checked, in contrast to the count of 0 after the null text.
  EXPECT_GT(EnvOf(*stage)->list_count, 0u);
}

// ---- command values and bounds ----

// A current list with 3 points, 2 columns and 1 row (ids 0 to 5), full
// size 100 x 80 and AZC (7, 3).
std::unique_ptr<ImageProcessor> StageWithDefects() {
  auto stage = MakeBadPixelStage();
  // The full size comes before the defects because a column or row is expanded into pixels when it
  // is added. With 100 x 80 and no binning, a column gets 80 pixels and a row 100, and the removal
  // test counts on these numbers.
  kvtest::SetFullSize(*stage, 100, 80);
  EXPECT_EQ(Set(*stage, "BadPixelsCorrectionAbsoluteOffsetX", 7), KVPR_OK);
  EXPECT_EQ(Set(*stage, "BadPixelsCorrectionAbsoluteOffsetY", 3), KVPR_OK);
  // The order of these calls fixes the ids, which run through all types together: points get 0, 2
  // and 5, columns 1 and 4, the row 3. The types are mixed on purpose, since lookup and
  // renumbering tests need neighbouring ids that belong to different arrays. Changing the order or
  // adding an entry changes the expected numbers in several tests.
  EXPECT_EQ(AddDefect(*stage, kBplTypePoint, 10, 11, 1), KVPR_OK);
  EXPECT_EQ(AddDefect(*stage, kBplTypeColumn, 20, 0, 2), KVPR_OK);
  EXPECT_EQ(AddDefect(*stage, kBplTypePoint, 30, 31, 0), KVPR_OK);
  EXPECT_EQ(AddDefect(*stage, kBplTypeRow, 0, 40, 1), KVPR_OK);
  EXPECT_EQ(AddDefect(*stage, kBplTypeColumn, 50, 0, 0), KVPR_OK);
  EXPECT_EQ(AddDefect(*stage, kBplTypePoint, 60, 61, 2), KVPR_OK);
  return stage;
}

// Some selectors read the cursor, others the list or its counts, so one stage with a known cursor
// can serve the whole table. Each result is compared as a triple of value, minimum and maximum.
TEST(BadPixelsCommands, EachSelectorGivesItsValueAndBounds) {
  auto stage = StageWithDefects();
  // Cursor: the point id 5 (60, 61), kind 2, index 5.
  Select(*stage, 1);
  // With selector 1 active, writing the value moves the cursor to the defect of that id. The rows
  // below then read the fields of that defect.
  ASSERT_EQ(Set(*stage, "image_correction_value", 5), KVPR_OK);
  struct Row {
    uint32_t selector;
    Bounds expected;
  };
  // Several maxima follow from the setup. Selector 1 ends at 6 defects - 1 = 5. Selector 5 ends at
  // the full width plus the x offset, 100 + 7 = 107, and selector 6 at 80 + 3 = 83. Selector 2 is
  // a count, so value, minimum and maximum are all 3. Selector 14 has three points to index, so
  // the cursor's index of 5 is shown as 2.
  const Row rows[] = {
      {0, {0, 0, 8}},
      {1, {5, 0, 5}},
      {2, {3, 3, 3}},
      {3, {0, 0, 2}},
      {4, {2, 0, 2}},
      {5, {60, 0, 107}},
      {6, {61, 0, 83}},
      {7, {0, 0, 1}},
      {8, {0, 0, 1}},
      {9, {0, 0, 1}},
      {10, {0, 0, 1}},
      {11, {0, 0, 1}},
      {13, {0, 0, 1}},
      {14, {2, 0, 2}},
      {15, {0, 0, 3}},
      {16, {0, 0, 1}},
      {17, {0, 0, 4294967295u}},
  };
  for (const Row& row : rows) EXPECT_EQ(Select(*stage, row.selector), row.expected) << row.selector;

  // 12 leaves the value and bounds of the selector before it.
  EXPECT_EQ(Select(*stage, 4), (Bounds{2, 0, 2}));
  EXPECT_EQ(Select(*stage, 12), (Bounds{2, 0, 2}));

  // The counts by cursor type, and the index clamped to the entries.
  ASSERT_EQ(Command(*stage, kvtest::kCmdCursorType, kBplTypeColumn), KVPR_OK);
  // The count now refers to columns because the cursor's type has changed; the list itself is the
  // same.
  EXPECT_EQ(Select(*stage, 2), (Bounds{2, 2, 2}));
  EXPECT_EQ(Select(*stage, 14), (Bounds{1, 0, 1}));  // index 5 clamped
  ASSERT_EQ(Command(*stage, kvtest::kCmdCursorType, kBplTypeRow), KVPR_OK);
  EXPECT_EQ(Select(*stage, 2), (Bounds{1, 1, 1}));
  EXPECT_EQ(Select(*stage, 14), (Bounds{0, 0, 0}));

  // An empty list.
  ASSERT_EQ(Command(*stage, kvtest::kCmdReleaseCurrent, 1), KVPR_OK);
  // The maximum of an empty list must be 0. Computed as count - 1 in unsigned arithmetic, it would
  // wrap to 4294967295 and let every index through.
  EXPECT_EQ(Select(*stage, 1), (Bounds{0, 0, 0}));
  EXPECT_EQ(Select(*stage, 2), (Bounds{0, 0, 0}));
  EXPECT_EQ(Select(*stage, 14), (Bounds{0, 0, 0}));
}

// A defect can be reached by its id, which is unique over all types, or by its position within the
// array of one type. Both ways fill the same cursor, and selectors 3 and 5 must then report what
// the cursor holds.
TEST(BadPixelsCommands, CursorReadsADefectByIdOrByIndexOfItsType) {
  auto stage = StageWithDefects();
  struct Row {
    uint32_t id;
    uint32_t type, kind, x, y;
  };
  // Columns leave the cursor's y, rows its x, as they were.
  const Row by_id[] = {{0, 0, 1, 10, 11}, {1, 1, 2, 20, 11}, {2, 0, 0, 30, 31},
                       {3, 2, 1, 30, 40}, {4, 1, 0, 50, 40}, {5, 0, 2, 60, 61}};
  Select(*stage, 1);
  // The rows must run in this order because the cursor keeps old coordinates. Id 1 is a column and
  // shows y 11 left by id 0; id 3 is a row and shows x 30 left by id 2; id 4 shows y 40 left by id
  // 3.
  for (const Row& row : by_id) {
    ASSERT_EQ(Command(*stage, kvtest::kCmdDefectById, row.id), KVPR_OK) << row.id;
    const BPL_CURSOR& cursor = EnvOf(*stage)->cursor;
    EXPECT_EQ(cursor.index, row.id);
    EXPECT_EQ(cursor.type, row.type) << row.id;
    EXPECT_EQ(cursor.kind, row.kind) << row.id;
    EXPECT_EQ(cursor.x, row.x) << row.id;
    EXPECT_EQ(cursor.y, row.y) << row.id;
    EXPECT_EQ(Select(*stage, 3).value, row.type);
    EXPECT_EQ(Select(*stage, 5).value, row.x);
  }
  // By index among the columns.
  ASSERT_EQ(Command(*stage, kvtest::kCmdCursorType, kBplTypeColumn), KVPR_OK);
  // Index 1 is the second column entered, the one at x 50 with id 4. The index counts within the
  // type and is unrelated to the id.
  ASSERT_EQ(Command(*stage, kvtest::kCmdEntryByIndex, 1), KVPR_OK);
  EXPECT_EQ(EnvOf(*stage)->cursor.x, 50u);
  EXPECT_EQ(EnvOf(*stage)->cursor.kind, 0u);
  ASSERT_EQ(Command(*stage, kvtest::kCmdCursorType, kBplTypePoint), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdEntryByIndex, 1), KVPR_OK);
  // The same index 1 now leads to the second point, (30, 31), which has id 2.
  EXPECT_EQ(EnvOf(*stage)->cursor.x, 30u);
  EXPECT_EQ(EnvOf(*stage)->cursor.y, 31u);
}

TEST(BadPixelsCommands, RefusalsKeepTheListsAndLogTheirMessages) {
  auto stage = StageWithDefects();
  std::string log;
  int32_t result = KVPR_OK;
  // Runs one action and keeps both its return value and the text logged during it. The log is
  // replaced on each run, so a message from an earlier refusal cannot satisfy a later check.
  // Capturing at trace level includes the least severe messages.
  auto run = [&](auto&& action) {
    log = kvtest::LoggedAt(KV_DL_TRACE, [&] { result = action(); });
  };

  // 18 is the first number past the last selector, 17.
  run([&] { return Set(*stage, "image_correction_selector", 18); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_TRUE(Logged(
      log, "DIRI_BadPixelsCorrection: Parameter image_correction_selector is out of range\n"));
  // The value of a selector out of range is refused the same way.
  run([&] { return Set(*stage, "image_correction_value", 0); });
  // The refused 18 is still the selector in force here. The value therefore has no command to go
  // to, and the message names the selector and not the value.
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_TRUE(Logged(log, "image_correction_selector is out of range"));

  Select(*stage, 7);
  // Selector 7 allows 0 to 1, so 2 is the first value beyond its bounds. This time the selector is
  // valid and the message names the value.
  run([&] { return Set(*stage, "image_correction_value", 2); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_TRUE(
      Logged(log, "DIRI_BadPixelsCorrection: Parameter image_correction_value is out of range\n"));

  // Selectors 2 and 12 cannot be written at all. Writing back the very value just read rules out a
  // bounds error, so the refusal can only come from the selector, as the message says.
  for (uint32_t selector : {2u, 12u}) {
    const Bounds b = Select(*stage, selector);
    run([&] { return Set(*stage, "image_correction_value", b.value); });
    EXPECT_EQ(result, KVPR_INVALID_ARG) << selector;
    EXPECT_TRUE(Logged(log, "Parameter image_correction_selector is out of range")) << selector;
  }
  // This command reports a read-only operation instead of an invalid argument, so a caller can
  // tell the two refusals apart.
  run([&] { return Command(*stage, kvtest::kCmdFlags, 3); });
  EXPECT_EQ(result, KVPR_READ_ONLY_OPERATION);
  run([&] { return Command(*stage, kvtest::kCmdListSelector, 3); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  run([&] { return Command(*stage, kvtest::kCmdDefectById, 6); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);  // beyond the bounds
  // Selecting 1 publishes the bounds for the six defects, with a maximum of 5, just before one of
  // them disappears.
  Select(*stage, 1);
  EXPECT_EQ(Param(*stage, "image_correction_value_max"), 5.0);
  // RemovePoint is called directly and not through a command, so the published maximum is not
  // refreshed. Ids now run from 0 to 4, yet 5 still passes the bounds check, and the lookup itself
  // has to refuse it.
  ASSERT_EQ(RemovePoint(EnvOf(*stage), &Current(*stage), 60, 61), KVPR_OK);
  run([&] { return Set(*stage, "image_correction_value", 5); });  // bounds still say 5
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_TRUE(Logged(log, "DIRI_BadPixelsCorrection: Defect not found\n"));

  // 14 on a type without entries.
  ASSERT_EQ(Command(*stage, kvtest::kCmdReleaseCurrent, 1), KVPR_OK);
  // Index 0 lies within the bounds (0 to 0) of an empty type, so a bounds check alone would accept
  // it. The command must also notice that there is no entry to read.
  run([&] { return Command(*stage, kvtest::kCmdEntryByIndex, 0); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
}

// Either flip alone is enough to block the edits. A new stage is built for each name so that the
// second pass does not run with both flips set.
TEST(BadPixelsCommands, CursorEditsAreRefusedWhileTheImageIsFlipped) {
  for (const char* flip : {"ReverseX", "ReverseY"}) {
    auto stage = StageWithDefects();
    const uint32_t points = Current(*stage).points.count;
    ASSERT_EQ(Set(*stage, flip, 1), KVPR_OK);
    struct Row {
      uint32_t selector;
      const char* message;
    };
    const Row rows[] = {
        {5,
         "DIRI_BadPixelsCorrection:BPL_UPDATE_CURRENT: Couldn't set value(switch off image "
         "flipping)\n"},
        {6,
         "DIRI_BadPixelsCorrection:BPL_UPDATE_CURRENT: Couldn't set value(switch off image "
         "flipping)\n"},
        {7,
         "DIRI_BadPixelsCorrection:BPL_UPDATE_CURRENT: Couldn't set value(switch off image "
         "flipping)\n"},
        {8,
         "DIRI_BadPixelsCorrection:BPL_UPDATE_CURRENT: Couldn't set value(swith off image "
         "flipping)\n"},
    };
    // The value 1 lies within the normal bounds of all four selectors, so a refusal comes from the
    // flip and not from the range. The result alone would not prove that, which is why the message
    // is checked too.
    for (const Row& row : rows) {
      int32_t result = KVPR_OK;
      const std::string log =
          kvtest::LoggedAt(KV_DL_FATAL, [&] { result = Command(*stage, row.selector, 1); });
      EXPECT_EQ(result, KVPR_NOT_SUPPORTED) << flip << " " << row.selector;
      EXPECT_TRUE(Logged(log, row.message)) << log;
    }
    EXPECT_EQ(Current(*stage).points.count, points);
    // The cursor still stands on the last defect added, at (60, 61). Together with the unchanged
    // point count this shows that a refused command has no partial effect.
    EXPECT_EQ(EnvOf(*stage)->cursor.x, 60u);
    // Other commands still work.
    EXPECT_EQ(Command(*stage, kvtest::kCmdCursorKind, 1), KVPR_OK);
  }
}

// A decimation factor of 2 makes the stage picked by the selector active: 1 is the device stage, 2
// the host stage. While one of them is active the IN_CAMERA list is refused and the mode keeps its
// old list selector, but USER0 can still be chosen.
TEST(BadPixelsCommands, InCameraListCannotBeChosenWhileDeviceOrHostStagesAreActive) {
  for (uint32_t stage_selector : {1u, 2u}) {
    auto stage = MakeBadPixelStage();
    ASSERT_EQ(Set(*stage, "DecimationSelector", stage_selector), KVPR_OK);
    ASSERT_EQ(Set(*stage, "DecimationHorizontal", 2), KVPR_OK);
    EXPECT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorInCamera), KVPR_INVALID_ARG);
    EXPECT_EQ(EnvOf(*stage)->current_mode.list_selector, kBplSelectorFactory);
    EXPECT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorUser0), KVPR_OK);
    EXPECT_EQ(Current(*stage).mode.list_selector, kBplSelectorUser0);
    // With only the sensor stage active, 8 is accepted.
    ASSERT_EQ(Set(*stage, "DecimationHorizontal", 1), KVPR_OK);
    // The selector may change only after the factor has gone back to 1, because a factor is
    // written to the stage that is selected at that moment. The other way round, the device or
    // host stage would stay active and the IN_CAMERA list would still be refused.
    ASSERT_EQ(Set(*stage, "DecimationSelector", 0), KVPR_OK);
    ASSERT_EQ(Set(*stage, "DecimationHorizontal", 2), KVPR_OK);
    EXPECT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorInCamera), KVPR_OK);
    EXPECT_EQ(Current(*stage).mode.list_selector, kBplSelectorInCamera);
  }
}

// ---- adding and removing ----

TEST(BadPixelsCommands, DuplicatesAreAcceptedSilentlyAndChangeNothing) {
  auto stage = StageWithDefects();
  BADITEMSLIST& list = Current(*stage);
  // These two numbers would give a half-done duplicate away: an id used up for nothing, or 80 more
  // pixels from expanding the column again.
  const uint32_t next_id = list.next_id;
  const uint32_t column_pixels = list.column_pixels.count;
  std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    // A point is a duplicate only if both coordinates match. A column is recognised by x alone, so
    // the y of 9 in the next call makes no difference, and a row by y alone, whatever its x.
    EXPECT_EQ(AddDefect(*stage, kBplTypePoint, 30, 31), KVPR_OK);
    EXPECT_EQ(AddDefect(*stage, kBplTypeColumn, 50, 9), KVPR_OK);
    EXPECT_EQ(AddDefect(*stage, kBplTypeRow, 3, 40), KVPR_OK);
  });
  EXPECT_EQ(list.points.count, 3u);
  EXPECT_EQ(list.columns_count, 2u);
  EXPECT_EQ(list.rows_count, 1u);
  EXPECT_EQ(list.column_pixels.count, column_pixels);
  EXPECT_EQ(list.next_id, next_id);
  EXPECT_TRUE(Logged(log, "AddPixel: defect with coordinatetst x:30 y:31 already in list...\n"));
  EXPECT_TRUE(
      Logged(log, "DIRI_BadPixelsCorrection warning: Column already exists in list. X: 50\n"));
  EXPECT_TRUE(Logged(log, "DIRI_BadPixelsCorrection warning: Row already exists in list. Y: 40\n"));
  // The duplicate message is a trace line, the two others warnings.
  log = kvtest::LoggedAt(KV_DL_WARNING, [&] { AddDefect(*stage, kBplTypePoint, 30, 31); });
  EXPECT_FALSE(Logged(log, "AddPixel"));
}

// Ids must stay without gaps across points, columns and rows, because lookup by id relies on the
// range 0 to next_id - 1. A removal therefore lowers every higher id by one in all three arrays,
// and also in the pixels that belong to the columns and rows.
TEST(BadPixelsCommands, RemovalsRenumberEveryLaterDefect) {
  auto stage = StageWithDefects();
  BADITEMSLIST& list = Current(*stage);
  // Collects the ids in array order, so a comparison also shows that the remaining entries have
  // kept their sequence.
  auto ids_of = [](const BADITEMS& pixels) {
    std::vector<uint32_t> ids;
    for (const BADITEM& item : kvtest::Items(pixels)) ids.push_back(item.id);
    return ids;
  };
  ASSERT_EQ(list.column_pixels.count, 160u);  // 2 columns x 80 lines
  ASSERT_EQ(list.row_pixels.count, 100u);

  // Point id 2 (30, 31): the column id 4 becomes 3, the point id 5 becomes 4.
  ASSERT_EQ(kvtest::RemoveDefect(*stage, kBplTypePoint, 30, 31), KVPR_OK);
  EXPECT_EQ(ids_of(list.points), (std::vector<uint32_t>{0, 4}));
  EXPECT_EQ(list.columns[0].id, 1u);
  EXPECT_EQ(list.columns[1].id, 3u);
  EXPECT_EQ(list.rows[0].id, 2u);
  // Pixel 80 is the first one of the second column, since the first column fills 0 to 79. A line's
  // id is stored in its record and again in each of its pixels, and both copies have to change
  // together.
  EXPECT_EQ(list.column_pixels.items[80].id, 3u);
  EXPECT_EQ(list.row_pixels.items[99].id, 2u);
  EXPECT_EQ(list.next_id, 5u);

  // Column id 1 (x 20): its pixels go, later ids move down.
  ASSERT_EQ(kvtest::RemoveDefect(*stage, kBplTypeColumn, 20, 0), KVPR_OK);
  ASSERT_EQ(list.columns_count, 1u);
  // The record of the removed column leaves no gap: the column at x 50 moves to position 0, and
  // its id goes from 3 to 2.
  EXPECT_EQ(list.columns[0].coordinate, 50);
  EXPECT_EQ(list.columns[0].id, 2u);
  ASSERT_EQ(list.column_pixels.count, 80u);
  for (const BADITEM& item : kvtest::Items(list.column_pixels)) {
    EXPECT_EQ(item.x, 50);
    EXPECT_EQ(item.id, 2u);
  }
  EXPECT_EQ(list.rows[0].id, 1u);
  EXPECT_EQ(ids_of(list.points), (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(list.next_id, 4u);

  // Row id 1.
  ASSERT_EQ(kvtest::RemoveDefect(*stage, kBplTypeRow, 0, 40), KVPR_OK);
  EXPECT_EQ(list.rows_count, 0u);
  EXPECT_EQ(list.row_pixels.count, 0u);
  // The second point had id 3 and follows the removed row (id 1) down to 2. The first point has a
  // lower id than the row and keeps 0.
  EXPECT_EQ(ids_of(list.points), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(list.columns[0].id, 1u);
  EXPECT_EQ(list.next_id, 3u);

  // Ids are exactly 0 to next id - 1, each used once: command 1 finds each.
  Select(*stage, 1);
  for (uint32_t id = 0; id < list.next_id; ++id) {
    EXPECT_EQ(Command(*stage, kvtest::kCmdDefectById, id), KVPR_OK) << id;
  }

  // Missing defects: refused, ids unchanged.
  std::string log;
  kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(kvtest::RemoveDefect(*stage, kBplTypePoint, 1, 1), KVPR_INVALID_ARG);
    EXPECT_EQ(kvtest::RemoveDefect(*stage, kBplTypeRow, 0, 41), KVPR_INVALID_ARG);
  });
  // The column is captured separately so that the message found below can only have come from
  // RemoveColumn.
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    EXPECT_EQ(kvtest::RemoveDefect(*stage, kBplTypeColumn, 21, 0), KVPR_INVALID_ARG);
  });
  EXPECT_TRUE(Logged(log, "DIRI_BadPixelsCorrection: RemoveColumn column not found\n"));
  EXPECT_EQ(ids_of(list.points), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(list.next_id, 3u);

  // Removing from an empty point array.
  ASSERT_EQ(kvtest::RemoveDefect(*stage, kBplTypePoint, 10, 11), KVPR_OK);
  ASSERT_EQ(kvtest::RemoveDefect(*stage, kBplTypePoint, 60, 61), KVPR_OK);
  ASSERT_EQ(list.points.count, 0u);
  // The array still exists but holds no entries, so the search must end at once with a refusal.
  EXPECT_EQ(kvtest::RemoveDefect(*stage, kBplTypePoint, 10, 11), KVPR_INVALID_ARG);
  // The remaining column had id 1 between the two points. Removing the point with id 0 moved it to
  // 0, and removing the later point did not affect it, so a single id is in use and next_id is 1.
  EXPECT_EQ(list.columns[0].id, 0u);
  EXPECT_EQ(list.next_id, 1u);
}

// Column pixels are created one per mode line but stored in full-frame coordinates. The second
// half damages the array by hand to pin down how a removal behaves when a pixel it expects is not
// there.
TEST(BadPixelsCommands, ColumnPixelsFollowTheModeAndAMissingOneStopsTheRemoval) {
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 64, 40);
  // Sensor binning 2 vertically: mode height 20, pixels every second line.
  ASSERT_EQ(Set(*stage, "BinningVertical", 2), KVPR_OK);
  ASSERT_EQ(AddDefect(*stage, kBplTypeColumn, 9, 0, 1), KVPR_OK);
  BADITEMSLIST& list = Current(*stage);
  ASSERT_EQ(list.mode_height, 20u);
  ASSERT_EQ(list.column_pixels.count, 20u);
  for (uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(list.column_pixels.items[i].x, 9);
    EXPECT_EQ(list.column_pixels.items[i].y, static_cast<int32_t>(2 * i));
    EXPECT_EQ(list.column_pixels.items[i].type, kBplTypeColumn);
    EXPECT_EQ(list.column_pixels.items[i].kind, 1u);
  }
  EXPECT_EQ(list.columns[0].pixel_count, 20u);
  // The horizontal factor is 1, so the column has the same coordinate in the mode as in the full
  // frame.
  EXPECT_EQ(list.columns[0].mode_coordinate, 9);

  // A pixel missing in the middle: those before it go, then the removal
  // stops and the record stays.
  BADITEMS& pixels = list.column_pixels;
  // Entries 6 to 19, 14 of them, slide down over entry 5, whose y is 10. Source and target
  // overlap, so this has to be memmove and not memcpy. The column record is left alone and still
  // says 20 pixels.
  std::memmove(pixels.items + 5, pixels.items + 6, 14 * sizeof(BADITEM));
  --pixels.count;  // (9, 10) is gone
  std::string log;
  int32_t result = KVPR_OK;
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = RemoveColumn(EnvOf(*stage), &list, 9); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_TRUE(Logged(
      log,
      "DIRI_BadPixelsCorrection: Couldn't remove hot(dark) point(in column) to bad pixels list\n"));
  EXPECT_EQ(list.columns_count, 1u);
  // Of the 19 pixels left, the five at y 0 to 8 are removed before the gap is met, which leaves
  // 14, starting at y 12. The pixels already taken out are not put back.
  ASSERT_EQ(pixels.count, 14u);
  EXPECT_EQ(pixels.items[0].y, 12);
  // The id is given back only with the record, and the record is still there.
  EXPECT_EQ(list.next_id, 1u);
}

TEST(BadPixelsCommands, PixelArraysGrowBy256AndLineArraysByOne) {
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 600, 10);
  BPL_ENV* env = EnvOf(*stage);
  ASSERT_EQ(Set(*stage, "ACTIVE_X", 0), KVPR_OK);
  BADITEMSLIST& list = Current(*stage);
  // This fills the first step exactly, leaving no free place, so the next point has to trigger
  // growth. The points run along x because the frame is 600 wide but only 10 lines high.
  for (int32_t i = 0; i < 256; ++i) ASSERT_EQ(AddPoint(env, &list, 0, i, 0), KVPR_OK);
  EXPECT_EQ(list.points.capacity, 256u);
  ASSERT_EQ(AddPoint(env, &list, 0, 256, 0), KVPR_OK);
  EXPECT_EQ(list.points.capacity, 512u);
  EXPECT_EQ(list.points.count, 257u);
  // A row of 600 pixels: three growth steps.
  ASSERT_EQ(AddRow(env, &list, 0, 5), KVPR_OK);
  EXPECT_EQ(list.row_pixels.count, 600u);
  // 600 pixels need three steps of 256, which is 768 places; two steps would give only 512.
  EXPECT_EQ(list.row_pixels.capacity, 768u);
  // 257 points and one row make 258 ids. A line takes a single id no matter how many pixels it
  // has.
  EXPECT_EQ(list.next_id, 258u);
}

// Adding a whole column or row gives what entering its pixels one at a time
// gives: they follow the array's pixels in order along the line, each with
// the line's type, kind and id (the next id), every F mode lines for a
// readout factor F; the array grows in steps of 256; pixels already listed
// at the same places (points, crossing lines, another line's pixels) stay
// and are not looked at; a line already listed changes nothing. The
// reference enters the pixels one by one through AddPixel.
struct ListCopy {
  // Real copies are needed, since adding a line can move or extend the arrays of the list, and
  // plain pointers into them would then show the new state or dangle.
  std::vector<BADITEM> points, column_pixels, row_pixels;
  // The capacities are stored separately because a vector copies only the entries in use and knows
  // nothing of the space reserved in the list.
  uint32_t column_capacity, row_capacity;
  std::vector<BADLINE> columns, rows;
  uint32_t next_id;
  explicit ListCopy(const BADITEMSLIST& list)
      : points(kvtest::Items(list.points)),
        column_pixels(kvtest::Items(list.column_pixels)),
        row_pixels(kvtest::Items(list.row_pixels)),
        column_capacity(list.column_pixels.capacity),
        row_capacity(list.row_pixels.capacity),
        columns(list.columns, list.columns + list.columns_count),
        rows(list.rows, list.rows + list.rows_count),
        next_id(list.next_id) {}
};

// The pixels and capacity of `before` after entering a line's pixels one at
// a time.
std::pair<std::vector<BADITEM>, uint32_t> OneByOne(const std::vector<BADITEM>& before,
                                                   uint32_t capacity, bool column, uint32_t kind,
                                                   int32_t coordinate, uint32_t id,
                                                   uint32_t length, int32_t step) {
  // The extra byte keeps the request above zero when the capacity is 0, as malloc(0) may return
  // null. The block comes from malloc because AddPixel can grow the array, and the free at the end
  // takes whatever pointer items holds by then.
  BADITEMS pixels{static_cast<BADITEM*>(std::malloc(capacity * sizeof(BADITEM) + 1)),
                  static_cast<uint32_t>(before.size()), capacity};
  // The copy is skipped for an empty vector because its data() may be null, which memcpy must not
  // be given even for zero bytes.
  if (!before.empty()) std::memcpy(pixels.items, before.data(), before.size() * sizeof(BADITEM));
  const uint32_t type = column ? kBplTypeColumn : kBplTypeRow;
  for (uint32_t i = 0; i < length; ++i) {
    // Positions along the line are full-frame coordinates. With length 30 and step 3 they run 0,
    // 3, 6 and so on up to 87.
    const int32_t along = static_cast<int32_t>(i) * step;
    EXPECT_EQ(column ? AddPixel(&pixels, type, kind, coordinate, along, id, false)
                     : AddPixel(&pixels, type, kind, along, coordinate, id, false),
              KVPR_OK);
  }
  // The entries must be copied out before the array is freed.
  std::pair<std::vector<BADITEM>, uint32_t> out{kvtest::Items(pixels), pixels.capacity};
  std::free(pixels.items);
  return out;
}

// Whole records are compared byte by byte, so fields that the failure text does not print, such as
// mode_x or neighbour_count, count as well. The size check comes first because the loop indexes
// both vectors; if it fails, it leaves only this helper, and the calling test goes on.
void ExpectSameItems(const std::vector<BADITEM>& got, const std::vector<BADITEM>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(BADITEM)), 0)
        << "pixel " << i << ": got type " << got[i].type << " kind " << got[i].kind << " id "
        << got[i].id << " (" << got[i].x << ", " << got[i].y << "), want type " << want[i].type
        << " kind " << want[i].kind << " id " << want[i].id << " (" << want[i].x << ", "
        << want[i].y << ")";
  }
}

// Lines are compared in the same byte-wise way, so a wanted record has to be built with every
// field set.
void ExpectSameLines(const std::vector<BADLINE>& got, const std::vector<BADLINE>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::memcmp(&got[i], &want[i], sizeof(BADLINE)), 0)
        << "line " << i << ": got id " << got[i].id << " at " << got[i].coordinate << " with "
        << got[i].pixel_count << " pixels, want id " << want[i].id << " at "
        << want[i].coordinate << " with " << want[i].pixel_count;
  }
}

// Each case prepares a list, copies it, adds one line, and compares the result with the copy
// extended by OneByOne. The same code covers both directions: c.column decides which arrays should
// change and which must stay as they were.
TEST(BadPixelsCommands, AddingALineEntersItsPixelsAsOneAtATimeWould) {
  struct Entry {
    uint32_t type;
    int32_t x, y;
  };
  struct Case {
    const char* name;
    uint32_t width, height, binning_h, binning_v;
    std::vector<Entry> before;
    bool column;
    int32_t coordinate;
    uint32_t kind;
  };
  // The lists start with points on the new line, lines crossing it and parallel lines, so that any
  // mix-up between arrays would show. The last two cases repeat a listed line with another kind (2
  // and 0, where the listed one has 1). Their byte-wise comparison therefore also proves that the
  // old kind is kept.
  const Case cases[] = {
      {"column into an empty list", 64, 40, 1, 1, {}, true, 9, 1},
      {"column across 256-pixel steps after another", 300, 600, 1, 1,
       {{kBplTypeColumn, 5, 0}}, true, 6, 2},
      {"column every second line over points and a row", 64, 40, 1, 2,
       {{kBplTypePoint, 9, 4}, {kBplTypeRow, 0, 6}, {kBplTypePoint, 9, 5}, {kBplTypeColumn, 8, 0}},
       true, 9, 0},
      {"row over points, crossing columns and another row", 600, 10, 1, 1,
       {{kBplTypeColumn, 3, 0}, {kBplTypePoint, 4, 7}, {kBplTypeRow, 0, 2}, {kBplTypePoint, 0, 7},
        {kBplTypeColumn, 599, 0}},
       false, 7, 2},
      {"row every third pixel", 90, 12, 3, 1, {{kBplTypePoint, 3, 1}}, false, 1, 1},
      {"column already listed", 64, 40, 1, 1, {{kBplTypeColumn, 9, 0}, {kBplTypePoint, 9, 9}},
       true, 9, 2},
      {"row already listed", 64, 40, 1, 1, {{kBplTypeRow, 0, 3}}, false, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stage = MakeBadPixelStage();
    kvtest::SetFullSize(*stage, c.width, c.height);
    ASSERT_EQ(Set(*stage, "BinningHorizontal", c.binning_h), KVPR_OK);
    ASSERT_EQ(Set(*stage, "BinningVertical", c.binning_v), KVPR_OK);
    BPL_ENV* env = EnvOf(*stage);
    // The reference is taken after both binning factors are set, because a change of mode can make
    // a different list current.
    BADITEMSLIST& list = Current(*stage);
    for (const Entry& e : c.before) {
      const int32_t r = e.type == kBplTypePoint    ? AddPoint(env, &list, 1, e.x, e.y)
                        : e.type == kBplTypeColumn ? AddColumn(env, &list, 1, e.x)
                                                   : AddRow(env, &list, 1, e.y);
      ASSERT_EQ(r, KVPR_OK);
    }
    const ListCopy before(list);
    bool listed = false;
    // Whether the line is already there is worked out from the copy, by coordinate alone, so a
    // case needs no field of its own for it.
    for (const BADLINE& line : c.column ? before.columns : before.rows) {
      listed = listed || line.coordinate == c.coordinate;
    }

    ASSERT_EQ(c.column ? AddColumn(env, &list, c.kind, c.coordinate)
                       : AddRow(env, &list, c.kind, c.coordinate),
              KVPR_OK);

    const ListCopy after(list);
    // Points and the lines of the other direction must be untouched, even where they share a place
    // with the new line.
    ExpectSameItems(after.points, before.points);
    ExpectSameItems(c.column ? after.row_pixels : after.column_pixels,
                    c.column ? before.row_pixels : before.column_pixels);
    ExpectSameLines(c.column ? after.rows : after.columns, c.column ? before.rows : before.columns);
    const std::vector<BADITEM>& pixels = c.column ? after.column_pixels : after.row_pixels;
    const uint32_t capacity = c.column ? after.column_capacity : after.row_capacity;
    const std::vector<BADITEM>& pixels_before = c.column ? before.column_pixels : before.row_pixels;
    const uint32_t capacity_before = c.column ? before.column_capacity : before.row_capacity;
    std::vector<BADLINE> lines = c.column ? before.columns : before.rows;
    if (listed) {
      // For a listed line nothing may change, including the capacity and the next id, so the array
      // must not grow before the duplicate is noticed.
      ExpectSameItems(pixels, pixels_before);
      EXPECT_EQ(capacity, capacity_before);
      ExpectSameLines(c.column ? after.columns : after.rows, lines);
      EXPECT_EQ(after.next_id, before.next_id);
      continue;
    }
    // The length counts mode pixels, while the step is the distance between them in the full
    // frame. For 64 x 40 with vertical binning 2, a column has 40 / 2 = 20 pixels with a step of
    // 2; for width 90 and factor 3, a row has 30 pixels with a step of 3.
    const uint32_t length = c.column ? c.height / c.binning_v : c.width / c.binning_h;
    const int32_t step = static_cast<int32_t>(c.column ? c.binning_v : c.binning_h);
    // The reference starts from the old entries and also from the old capacity, otherwise its
    // growth steps would not line up. In the 300 x 600 case it begins with 600 pixels in 768
    // places and ends with 1200 in 1280.
    const auto [want, want_capacity] = OneByOne(pixels_before, capacity_before, c.column, c.kind,
                                                c.coordinate, before.next_id, length, step);
    ExpectSameItems(pixels, want);
    EXPECT_EQ(capacity, want_capacity);
    // The coordinate appears twice, as full-frame and as mode coordinate. They are equal only
    // because every case has a factor of 1 across the line; a case that binned in that direction
    // would need another value here.
    lines.push_back(BADLINE{c.column ? kBplTypeColumn : kBplTypeRow, c.kind, before.next_id,
                            c.coordinate, c.coordinate, length});
    ExpectSameLines(c.column ? after.columns : after.rows, lines);
    EXPECT_EQ(after.next_id, before.next_id + 1);
  }
}

// The same, pinned by hand: the second 600-pixel column of a 300 x 600
// frame follows the first, ids 0 and 1, in an array of 1280.
TEST(BadPixelsCommands, ASecondColumnFollowsTheFirstWithTheNextId) {
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 300, 600);
  BPL_ENV* env = EnvOf(*stage);
  BADITEMSLIST& list = Current(*stage);
  ASSERT_EQ(AddColumn(env, &list, 1, 5), KVPR_OK);
  EXPECT_EQ(list.column_pixels.capacity, 768u);
  ASSERT_EQ(AddColumn(env, &list, 2, 6), KVPR_OK);
  ASSERT_EQ(list.column_pixels.count, 1200u);
  EXPECT_EQ(list.column_pixels.capacity, 1280u);
  for (uint32_t i = 0; i < 1200; ++i) {
    const BADITEM& item = list.column_pixels.items[i];
    const uint32_t line = i / 600;
    EXPECT_EQ(item.type, kBplTypeColumn);
    EXPECT_EQ(item.kind, line + 1);
    EXPECT_EQ(item.id, line);
    EXPECT_EQ(item.x, static_cast<int32_t>(5 + line));
    EXPECT_EQ(item.y, static_cast<int32_t>(i % 600));
    // Without binning or decimation, mode and full-frame coordinates are the same.
    EXPECT_EQ(item.mode_x, item.x);
    EXPECT_EQ(item.mode_y, item.y);
    EXPECT_EQ(item.neighbour_count, 0u);
  }
  ASSERT_EQ(list.columns_count, 2u);
  EXPECT_EQ(list.columns[1].id, 1u);
  EXPECT_EQ(list.columns[1].pixel_count, 600u);
  EXPECT_EQ(list.next_id, 2u);
}

TEST(BadPixelsCommands, ReleaseEmptiesTheCurrentListOrEveryList) {
  auto stage = StageWithDefects();
  BPL_ENV* env = EnvOf(*stage);
  // The USER0 list gets one point before FACTORY becomes current again. Two lists then have
  // content, and it can be seen that releasing the current list spares the other.
  ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorUser0), KVPR_OK);
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 1, 2), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorFactory), KVPR_OK);
  BADITEMSLIST& factory = env->lists[env->list_index[0]];
  BADITEMSLIST& user0 = env->lists[env->list_index[1]];
  ASSERT_EQ(Command(*stage, kvtest::kCmdReleaseCurrent, 1), KVPR_OK);
  EXPECT_EQ(BPL_DefectCount(factory), 0u);
  // The numbering starts again at 0, so the next defect added gets id 0.
  EXPECT_EQ(factory.next_id, 0u);
  EXPECT_EQ(factory.column_pixels.count, 0u);
  EXPECT_EQ(factory.azc_x, 7);  // kept
  EXPECT_EQ(factory.full_width, 100u);
  EXPECT_EQ(BPL_DefectCount(user0), 1u);
  ASSERT_EQ(Command(*stage, kvtest::kCmdReleaseAll, 0), KVPR_OK);
  EXPECT_EQ(BPL_DefectCount(user0), 0u);
  EXPECT_EQ(env->list_count, 3u);  // lists are emptied, never removed
}

// ---- flags ----

TEST(BadPixelsCommands, ReverseXClearsEveryUpdatedFlagOnlyWhenItChanges) {
  auto stage = StageWithDefects();
  BPL_ENV* env = EnvOf(*stage);
  ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorUser0), KVPR_OK);
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 1, 2), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorFactory), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateAll, 1), KVPR_OK);
  // Reads the flags of all lists in their order in env->lists, so a single comparison covers the
  // list that is not current too.
  auto updated = [&] {
    std::vector<int> flags;
    for (uint32_t i = 0; i < env->list_count; ++i) flags.push_back(env->lists[i].updated);
    return flags;
  };
  // The IN_CAMERA list is never marked up to date.
  EXPECT_EQ(updated(), (std::vector<int>{1, 1, 0}));
  // The parameter reports the current list, here FACTORY.
  EXPECT_EQ(Param(*stage, "is_bad_pixel_list_updated"), 1.0);
  EXPECT_EQ(Select(*stage, 17).value, 2u);

  // Each name goes through four writes: 0 again (no change), 0 to 1 (a change), 1 again, and 1 to
  // 0. Updates in between set the flags, since a cleared flag could not show a second clearing.
  // The last update leaves them as the next name expects them.
  for (const char* name : {"ReverseX", "ReverseY"}) {
    ASSERT_EQ(Set(*stage, name, 0), KVPR_OK);
    EXPECT_EQ(updated(), (std::vector<int>{1, 1, 0})) << name;
    ASSERT_EQ(Set(*stage, name, 1), KVPR_OK);
    EXPECT_EQ(updated(), (std::vector<int>{0, 0, 0})) << name;
    EXPECT_EQ(Param(*stage, "is_bad_pixel_list_updated"), 0.0);
    ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateAll, 1), KVPR_OK);
    ASSERT_EQ(Set(*stage, name, 1), KVPR_OK);
    EXPECT_EQ(updated(), (std::vector<int>{1, 1, 0})) << name;
    ASSERT_EQ(Set(*stage, name, 0), KVPR_OK);
    EXPECT_EQ(updated(), (std::vector<int>{0, 0, 0})) << name;
    ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateAll, 1), KVPR_OK);
  }
}

TEST(BadPixelsCommands, EditsAndOffsetsClearTheUpdatedFlag) {
  auto stage = StageWithDefects();
  BPL_ENV* env = EnvOf(*stage);
  // The entries depend on their order: "remove" takes out the point that "add" has just entered.
  // The offset values must also differ from the ones in force, because writing an equal value
  // leaves the flag set.
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"add", [&] { AddDefect(*stage, kBplTypePoint, 3, 3); }},
      {"remove", [&] { kvtest::RemoveDefect(*stage, kBplTypePoint, 3, 3); }},
      {"AZC x", [&] { Set(*stage, "BadPixelsCorrectionAbsoluteOffsetX", 9); }},
      {"AZC y", [&] { Set(*stage, "BadPixelsCorrectionAbsoluteOffsetY", 9); }},
      {"offset x", [&] { Set(*stage, "OffsetX", 4); }},
      {"offset y", [&] { Set(*stage, "OffsetY", 4); }},
  };
  for (const auto& change : changes) {
    // The flag is raised before every change and checked, so the 0 read afterwards can only come
    // from that change.
    ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateAll, 1), KVPR_OK);
    ASSERT_EQ(env->lists[env->list_index[0]].updated, 1) << change.what;
    change.change();
    EXPECT_EQ(env->lists[env->list_index[0]].updated, 0) << change.what;
    EXPECT_EQ(Param(*stage, "is_bad_pixel_list_updated"), 0.0) << change.what;
  }
  // The sync step copied AZC, offsets and the active box into the FACTORY
  // and USER0 lists of the mode, not into the IN_CAMERA list.
  ASSERT_EQ(Set(*stage, "ACTIVE_W", 50), KVPR_OK);
  for (uint32_t position : {0u, 1u}) {
    const BADITEMSLIST& list = env->lists[env->list_index[position]];
    EXPECT_EQ(list.azc_x, 9);
    EXPECT_EQ(list.azc_y, 9);
    EXPECT_EQ(list.offset_x, 4u);
    EXPECT_EQ(list.offset_y, 4u);
    EXPECT_EQ(list.active_w, 50u);
  }
  EXPECT_EQ(env->lists[env->list_index[2]].azc_x, 0);
  EXPECT_EQ(env->lists[env->list_index[2]].active_w, 0u);
  // An equal value does not clear the flag.
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateAll, 1), KVPR_OK);
  ASSERT_EQ(Set(*stage, "OffsetX", 4), KVPR_OK);
  EXPECT_EQ(env->lists[env->list_index[0]].updated, 1);
}

// ---- list selection ----

TEST(BadPixelsCommands, SelectingAListMakesItsModeCurrentAndPublishesIt) {
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 400, 300);
  BPL_ENV* env = EnvOf(*stage);
  // Lists 0-2: identity. Host binning 2 x 1 adds its USER0 and IN_CAMERA
  // lists (3, 4), 2 x 3 those of its own (5, 6); the FACTORY requests find
  // the identity FACTORY list, the sensor stage being the same.
  ASSERT_EQ(Set(*stage, "BinningSelector", 2), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 2), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningVertical", 3), KVPR_OK);
  ASSERT_EQ(env->list_count, 7u);
  EXPECT_EQ(env->list_index[0], 0u);
  EXPECT_EQ(env->list_index[1], 5u);
  EXPECT_EQ(env->list_index[2], 6u);
  ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorUser0), KVPR_OK);
  EXPECT_EQ(env->current, 5u);

  // The maximum equals the number of lists, 7, although the last list is number 6. So 7 passes the
  // bounds and has to be refused by the selection itself, while 8 is already out of bounds.
  EXPECT_EQ(Select(*stage, 15), (Bounds{5, 0, 7}));
  kvtest::LoggedAt(KV_DL_DISABLED, [&] {
    EXPECT_EQ(Set(*stage, "image_correction_value", 7), KVPR_INVALID_ARG);
    EXPECT_EQ(Set(*stage, "image_correction_value", 8), KVPR_INVALID_ARG);
  });

  // List 0, the identity FACTORY list.
  ASSERT_EQ(Set(*stage, "image_correction_value", 0), KVPR_OK);
  EXPECT_EQ(env->current, 0u);
  // Choosing a list by its number brings its whole mode with it, including the list selector,
  // which changes from USER0 to FACTORY without being written.
  EXPECT_EQ(Select(*stage, 0).value, kBplSelectorFactory);
  EXPECT_EQ(Param(*stage, "BinningHorizontal"), 1.0);
  EXPECT_EQ(Param(*stage, "BinningVertical"), 1.0);
  EXPECT_EQ(Param(*stage, "ImageWidth"), 400.0);
  EXPECT_EQ(Param(*stage, "DownsamplingX"), 1.0);

  // The USER0 list of the 2 x 3 mode.
  ASSERT_EQ(Command(*stage, kvtest::kCmdSelectList, 5), KVPR_OK);
  EXPECT_EQ(env->current, 5u);
  EXPECT_EQ(Param(*stage, "BinningHorizontal"), 2.0);
  EXPECT_EQ(Param(*stage, "BinningVertical"), 3.0);
  // 400 / 2 = 200 for the width and, on the next line, 300 / 3 = 100 for the height.
  EXPECT_EQ(Param(*stage, "ImageWidth"), 200.0);
  EXPECT_EQ(Param(*stage, "ImageHeight"), 100.0);
  EXPECT_EQ(Param(*stage, "DownsamplingX"), 2.0);
  EXPECT_EQ(Param(*stage, "DownsamplingY"), 3.0);
  // The binning of 3 belongs to the host stage, which counts in DownsamplingY but not in the _HW
  // factor.
  EXPECT_EQ(Param(*stage, "DownsamplingY_HW"), 1.0);
  EXPECT_EQ(Select(*stage, 0).value, kBplSelectorUser0);
}

TEST(BadPixelsCommands, FactoryRequestOfAnActiveDeviceStageFindsTheSensorList) {
  auto stage = MakeBadPixelStage();
  BPL_ENV* env = EnvOf(*stage);
  // The sensor-binned FACTORY list first.
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 2), KVPR_OK);
  // Kept so that the FACTORY entry can be compared after the device stage has become active.
  const uint32_t sensor_factory = env->list_index[0];
  ASSERT_EQ(Set(*stage, "BinningSelector", 1), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningVertical", 2), KVPR_OK);  // stage F active
  // FACTORY: the sensor list; USER0 and IN_CAMERA: lists of their own.
  EXPECT_EQ(env->list_index[0], sensor_factory);
  EXPECT_EQ(env->current, sensor_factory);
  // The list found has no device binning of its own, while the USER0 and IN_CAMERA lists checked
  // next do. Only the sensor stage has to agree for a FACTORY request.
  EXPECT_FALSE(BPL_StageActive(env->lists[sensor_factory].mode.stage_f));
  EXPECT_TRUE(BPL_StageActive(env->lists[env->list_index[1]].mode.stage_f));
  EXPECT_TRUE(BPL_StageActive(env->lists[env->list_index[2]].mode.stage_f));
  EXPECT_EQ(Select(*stage, 17).value, 0u);

  // Without a sensor list of that stage S, the FACTORY list of the mode is
  // created, and is custom.
  BPL_MODE mode = env->current_mode;
  // A sensor binning of 3 occurs in no list so far, so the search fails and a list has to be
  // created. Only this copy of the mode is changed, not the one the stage is using.
  mode.stage_s.bin_h = 3;
  const uint32_t count = env->list_count;
  BADITEMSLIST* custom = FindOrCreate_BADITEMSLIST(env, mode);
  ASSERT_NE(custom, nullptr);
  // A new list is appended, so its index equals the number of lists before the call.
  EXPECT_EQ(custom->index, count);
  EXPECT_EQ(custom->custom, 1);
  EXPECT_EQ(custom->full_width, 8192u);
  EXPECT_EQ(custom->mode_width, 2730u);   // 8192 / 3
  EXPECT_EQ(custom->mode_height, 4096u);  // 8192 / 2
  mode.list_selector = kBplSelectorUser0;
  EXPECT_EQ(FindOrCreate_BADITEMSLIST(env, mode)->custom, 0);

  // Lists without active stages are found whatever their taps.
  auto other = MakeBadPixelStage();
  ASSERT_EQ(Set(*other, "ACTIVE_X", 0), KVPR_OK);
  BPL_MODE plain = BPL_IdentityMode(kBplSelectorUser0);
  plain.taps = 4;
  BADITEMSLIST* found = Find_BADITEMSLIST(EnvOf(*other), plain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->mode.taps, 1u);
  EXPECT_EQ(found->mode.list_selector, kBplSelectorUser0);
  // With an active stage the taps must agree.
  plain.stage_s.dec_h = 2;
  // Find only searches and returns null when nothing matches, whereas FindOrCreate would have made
  // a list at this point.
  EXPECT_EQ(Find_BADITEMSLIST(EnvOf(*other), plain), nullptr);
}

// ---- readout parameters ----

TEST(BadPixelsParams, FloatBinningIsStoredTimes10000InSinglePrecision) {
  auto stage = MakeBadPixelStage();
  BPL_ENV* env = EnvOf(*stage);
  // The product with 10000 is cut and not rounded, as the last row shows: it lands just under 1
  // and is stored as 0. Negative values are stored as 0 too.
  const struct {
    double value;
    uint32_t stored;
  } rows[] = {{1.5, 15000},
              {1.0, 10000},
              {2.25, 22500},
              {-3.0, 0},
              {0.0001, 1},
              // 1 / 10000 divided in single precision lies just below 0.0001.
              {static_cast<double>(1.0f / 10000.0f), 0}};
  for (const auto& row : rows) {
    ASSERT_EQ(Set(*stage, "BinningHorizontalFloat", row.value), KVPR_OK);
    EXPECT_EQ(env->current_mode.stage_s.bin_h_float, row.stored) << row.value;
  }
  ASSERT_EQ(Set(*stage, "BinningHorizontalFloat", 1.5), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 2), KVPR_OK);
  ASSERT_EQ(Set(*stage, "DecimationHorizontal", 2), KVPR_OK);
  // Stored: single-precision products with exact float factors.
  EXPECT_DOUBLE_EQ(Param(*stage, "DownsamplingX_HW"), 6.0);
  EXPECT_DOUBLE_EQ(Param(*stage, "DownsamplingX"), 6.0);
  // Published: whole numbers only, 15000 div 10000 = 1.
  ASSERT_EQ(Set(*stage, "BinningSelector", 0), KVPR_OK);
  // 1 x 2 x 2 = 4, where the stored value was 1.5 x 2 x 2 = 6. Setting BinningSelector publishes
  // the mode again, and that replaces the stored result with one from whole quotients.
  EXPECT_DOUBLE_EQ(Param(*stage, "DownsamplingX_HW"), 4.0);
  EXPECT_DOUBLE_EQ(Param(*stage, "BinningHorizontalFloat"), 1.5);
  // The image width still uses the exact 1.5, so it is divided by 6 and not by the published 4.
  EXPECT_EQ(Param(*stage, "ImageWidth"), 1365.0);  // 8192 / 6, truncated

  // The host stage's float binning counts only by its whole quotient.
  ASSERT_EQ(Set(*stage, "BinningSelector", 2), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningHorizontalFloat", 2.5), KVPR_OK);
  EXPECT_DOUBLE_EQ(Param(*stage, "DownsamplingX_HW"), 6.0);
  // 6 x 2 = 12, the 2 being 25000 div 10000 for the host stage.
  EXPECT_DOUBLE_EQ(Param(*stage, "DownsamplingX"), 12.0);
}

TEST(BadPixelsParams, SelectorsPublishTheirStageAndDecimationOrdersWin) {
  auto stage = MakeBadPixelStage();
  // A reference and not a copy, so that it shows the mode after each of the parameter changes
  // below.
  const BPL_MODE& mode = EnvOf(*stage)->current_mode;
  ASSERT_EQ(Set(*stage, "BinningSelector", 1), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 4), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningHorizontalPattern", 2), KVPR_OK);
  ASSERT_EQ(Set(*stage, "SubsamplingHorizontalOrder", 1), KVPR_OK);
  EXPECT_EQ(mode.stage_f.bin_h, 4u);
  EXPECT_EQ(mode.stage_f.bin_h_pattern, 2u);
  // The two selectors can point at different stages, and a subsampling order is then written to
  // both. Here it reaches the device stage through the binning selector and the sensor stage
  // through the decimation selector, while the host stage keeps 0.
  EXPECT_EQ(mode.stage_f.sub_h_order, 1u);
  EXPECT_EQ(mode.stage_s.sub_h_order, 1u);  // the decimation stage (selector 0)
  EXPECT_EQ(mode.stage_sw.sub_h_order, 0u);

  // Decimation selector 2: its stage's orders are published over the
  // binning stage's.
  ASSERT_EQ(Set(*stage, "DecimationSelector", 2), KVPR_OK);
  EXPECT_EQ(Param(*stage, "BinningHorizontal"), 4.0);
  EXPECT_EQ(Param(*stage, "BinningHorizontalPattern"), 2.0);
  // The device stage holds an order of 1 and the host stage 0. The decimation selector now points
  // at the host stage, so 0 is shown.
  EXPECT_EQ(Param(*stage, "SubsamplingHorizontalOrder"), 0.0);
  ASSERT_EQ(Set(*stage, "DecimationVertical", 2), KVPR_OK);
  EXPECT_EQ(mode.stage_sw.dec_v, 2u);

  // Binning selector 0: the sensor stage's binning comes back.
  ASSERT_EQ(Set(*stage, "BinningSelector", 0), KVPR_OK);
  EXPECT_EQ(Param(*stage, "BinningHorizontal"), 1.0);
  EXPECT_EQ(Param(*stage, "BinningHorizontalPattern"), 1.0);
  EXPECT_EQ(Param(*stage, "DecimationVertical"), 2.0);
  // The stages multiply: the device stage's binning of 4 gives X = 4, the host stage's decimation
  // of 2 gives Y = 2. The _HW factors take in the sensor and device stages only, so X stays 4
  // there and Y is 1.
  EXPECT_EQ(Param(*stage, "DownsamplingX"), 4.0);
  EXPECT_EQ(Param(*stage, "DownsamplingX_HW"), 4.0);
  EXPECT_EQ(Param(*stage, "DownsamplingY"), 2.0);
  EXPECT_EQ(Param(*stage, "DownsamplingY_HW"), 1.0);
  EXPECT_EQ(Param(*stage, "ImageWidth"), 2048.0);
  EXPECT_EQ(Param(*stage, "ImageHeight"), 4096.0);
  // Selector 3 publishes and stores no binning.
  ASSERT_EQ(Set(*stage, "BinningSelector", 3), KVPR_OK);
  // The parameter keeps what was published last, since no stage belongs to selector 3.
  EXPECT_EQ(Param(*stage, "BinningHorizontal"), 1.0);
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 7), KVPR_OK);
  EXPECT_EQ(mode.stage_s.bin_h, 1u);
  EXPECT_EQ(mode.stage_f.bin_h, 4u);
  EXPECT_EQ(mode.stage_sw.bin_h, 1u);

  // Mirroring enters the mode only while a decimation factor exceeds 1.
  ASSERT_EQ(Set(*stage, "ReverseX", 1), KVPR_OK);
  EXPECT_EQ(mode.reverse_x, 1u);
  // The decimation selector is still 2, so this resets the host stage's factor, the only one above
  // 1. The mode then drops its mirror flag, while the environment and the parameter go on
  // remembering that the image is reversed.
  ASSERT_EQ(Set(*stage, "DecimationVertical", 1), KVPR_OK);
  EXPECT_EQ(mode.reverse_x, 0u);
  EXPECT_EQ(EnvOf(*stage)->reverse_x, 1u);
  EXPECT_EQ(Param(*stage, "ReverseX"), 1.0);
}

// Setting an image size works backwards: it is multiplied by the mode's total factor to give the
// full size, and the list's mode size is then derived from that. The factors must be set first, or
// the product would use the old ones.
TEST(BadPixelsParams, ImageWidthGivesTheFullWidthThroughTheModesFactor) {
  auto stage = MakeBadPixelStage();
  ASSERT_EQ(Set(*stage, "DecimationHorizontal", 2), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningVerticalFloat", 1.5), KVPR_OK);
  ASSERT_EQ(Set(*stage, "ImageWidth", 1000), KVPR_OK);
  EXPECT_EQ(Param(*stage, "ImageWidthFull"), 2000.0);
  EXPECT_EQ(EnvOf(*stage)->full_width, 2000u);
  ASSERT_EQ(Set(*stage, "ImageHeight", 333), KVPR_OK);
  EXPECT_EQ(Param(*stage, "ImageHeightFull"), 499.0);  // 1.5 x 333 = 499.5
  EXPECT_EQ(Current(*stage).mode_width, 1000u);
  // Cutting at both steps loses a line: a height of 333 was asked for, but the list ends up with
  // 332.
  EXPECT_EQ(Current(*stage).mode_height, 332u);  // 499 / 1.5 = 332.67
  // A total factor of 0 cannot be published.
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 0), KVPR_OK);
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { ASSERT_EQ(Set(*stage, "BinningSelector", 0), KVPR_OK); });
  EXPECT_TRUE(Logged(log, "UpdateProcessorParams: Division by zero\n")) << log;
  // The publication skips the width it cannot compute and leaves the earlier value, and the call
  // itself still returns KVPR_OK.
  EXPECT_EQ(Param(*stage, "ImageWidth"), 1000.0);  // not set
}

// ---- limits ----

TEST(BadPixelsLimits, FullSizesOfZeroOrAbove32768AreRefused) {
  auto stage = MakeBadPixelStage();
  // The rows run on one stage in this order, and kept is what the parameter must read afterwards.
  // After a refusal that is the previous size and not the refused one. 32768 itself is allowed, so
  // 32769 is the first width refused.
  const struct {
    const char* name;
    double value;
    int32_t result;
    double kept;
  } rows[] = {
      {"ImageWidthFull", 0, KVPR_INVALID_ARG, 8192},
      {"ImageWidthFull", 32769, KVPR_INVALID_ARG, 8192},
      {"ImageWidthFull", 4e9, KVPR_INVALID_ARG, 8192},
      {"ImageWidthFull", 32768, KVPR_OK, 32768},
      {"ImageHeightFull", 0, KVPR_INVALID_ARG, 8192},
      {"ImageHeightFull", 40000, KVPR_INVALID_ARG, 8192},
      {"ImageHeightFull", 1, KVPR_OK, 1},
  };
  for (const auto& row : rows) {
    int32_t result = KVPR_OK;
    const std::string log =
        kvtest::LoggedAt(KV_DL_FATAL, [&] { result = Set(*stage, row.name, row.value); });
    EXPECT_EQ(result, row.result) << row.name << " " << row.value;
    EXPECT_EQ(Param(*stage, row.name), row.kept) << row.name << " " << row.value;
    if (row.result != KVPR_OK) {
      EXPECT_TRUE(Logged(log, (std::string("DIRI_BadPixelsCorrection: Parameter ") + row.name +
                               " is out of range\n")
                                  .c_str()))
          << log;
    }
  }
  EXPECT_EQ(EnvOf(*stage)->full_width, 32768u);
  EXPECT_EQ(EnvOf(*stage)->full_height, 1u);
  // Through ImageWidth: 2 x 20000 is too wide.
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 2), KVPR_OK);
  // 20000 alone would be a valid size. It is the product, 40000, that exceeds the limit, so the
  // check has to come after the multiplication.
  kvtest::LoggedAt(KV_DL_DISABLED,
                   [&] { EXPECT_EQ(Set(*stage, "ImageWidth", 20000), KVPR_INVALID_ARG); });
  EXPECT_EQ(EnvOf(*stage)->full_width, 32768u);
  // A later store of other parameters never takes a refused size.
  stage->params.ImageWidthFull = 0;
  // The field was written directly, past the check in Set. Storing an unrelated parameter goes
  // through the sizes again and must pass over the 0.
  ASSERT_EQ(Set(*stage, "BinningVertical", 1), KVPR_OK);
  EXPECT_EQ(EnvOf(*stage)->full_width, 32768u);
}

TEST(BadPixelsLimits, ZeroFactorsOrModeSizesRefuseLinesAndUpdates) {
  struct Case {
    const char* label;
    const char* name;
    double value;
  };
  // A mode is unusable in different ways: a factor of 0, a float factor far below 1 (0.0001) or
  // moderately below it (0.5), and a factor so large that the mode size becomes 0, as in 32 / 64.
  const Case cases[] = {
      {"binning 0", "BinningHorizontal", 0},
      {"vertical binning 0", "BinningVertical", 0},
      {"decimation 0", "DecimationVertical", 0},
      {"float binning 0.0001", "BinningVerticalFloat", 0.0001},
      {"factor above the width", "DecimationHorizontal", 64},
      {"factor below 1", "BinningHorizontalFloat", 0.5},
  };
  for (const Case& c : cases) {
    auto stage = MakeBadPixelStage();
    // The factor first: its lists are created with it (a factor of 0 is no
    // active stage, so an identity list made before would be found).
    ASSERT_EQ(Set(*stage, c.name, c.value), KVPR_OK) << c.label;
    kvtest::SetFullSize(*stage, 32, 32);
    BADITEMSLIST& list = Current(*stage);
    EXPECT_FALSE(BPL_ListOperable(list)) << c.label;
    std::string log;
    kvtest::LoggedAt(KV_DL_DISABLED, [&] {
      // Both directions are refused even if only one factor is bad. With vertical binning 0, for
      // example, a row is turned down as well, although its length depends on the width.
      EXPECT_EQ(AddDefect(*stage, kBplTypeColumn, 3, 0), KVPR_INVALID_REQUIREMENTS) << c.label;
      EXPECT_EQ(AddDefect(*stage, kBplTypeRow, 0, 3), KVPR_INVALID_REQUIREMENTS) << c.label;
    });
    // A refused line must not leave some of its pixels behind.
    EXPECT_EQ(list.column_pixels.count + list.row_pixels.count, 0u) << c.label;
    // Points can still be entered; the list cannot be brought up to date.
    ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 3, 3), KVPR_OK) << c.label;
    log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
      // The update returns the same code as the refused lines. Two messages go with it, one from
      // the command and one giving the cause.
      EXPECT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_INVALID_REQUIREMENTS)
          << c.label;
    });
    EXPECT_TRUE(Logged(
        log, "DIRI_BadPixelsCorrection:BPL_UPDATE_CURRENT: Couldn't update bad pixels list\n"))
        << log;
    EXPECT_TRUE(Logged(log,
                       "DIRI_BadPixelsCorrection: Couldn't work on list: readout factor or mode "
                       "size out of range\n"))
        << log;
    EXPECT_EQ(list.updated, 0) << c.label;
  }
}

}  // namespace

}  // namespace bad_pixels_commands_test
