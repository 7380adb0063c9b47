// Bringing defect lists up to date: one coordinate through one readout
// stage, lists of reduced modes derived from their parents (A, B, C), mode
// coordinates with mirroring, and the neighbour search, by the worked
// examples and against a reference search over random defect sets.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/API/kvProc/bad_pixels_test_support.h"

namespace bad_pixels_update_test {

namespace {

using kvtest::AddDefect;
using kvtest::Command;
using kvtest::Current;
using kvtest::EnvOf;
using kvtest::MakeBadPixelStage;
using kvtest::NeighboursOf;
using kvtest::Set;

using Offsets = std::vector<std::pair<int, int>>;

// ---- one coordinate through one stage ----

struct MapCase {
  // Free text that names the case in failure messages; the generated test names use the index
  // instead.
  const char* label;
  BPL_STAGE stage;
  // Unsigned because the stage functions take the coordinate that way; a negative coordinate is
  // passed as its bit pattern, as the last example does with -3.
  uint32_t a;
  // False when decimation drops the coordinate. The result of such a case is not compared, so the
  // 0 in those rows is only a filler.
  bool kept;
  int32_t result;
};

// Builds a stage that differs from the identity in its horizontal fields alone. The fractional
// factor is a scaled integer with kBplFloatScale standing for 1.0, so 15000 is the 1.5 of the
// example, and 10 / 1.5 cuts to 6.
BPL_STAGE Horizontal(uint32_t bin, uint32_t bin_pattern, uint32_t dec, uint32_t dec_pattern,
                     uint32_t order = 0, uint32_t bin_float = kBplFloatScale) {
  BPL_STAGE s = BPL_IdentityStage();
  s.bin_h = bin;
  s.bin_h_pattern = bin_pattern;
  s.dec_h = dec;
  s.dec_h_pattern = dec_pattern;
  s.sub_h_order = order;
  s.bin_h_float = bin_float;
  return s;
}

class MapStage : public ::testing::TestWithParam<MapCase> {};

// Runs each case three times: horizontally, through a vertical copy of the same stage, and
// horizontally through that vertical copy. The last run catches a mapping that reads the fields of
// the wrong axis.
TEST_P(MapStage, CoordinateMapsOrIsDropped) {
  const MapCase& c = GetParam();
  // A value that no case expects, so a function that reports success without writing its result
  // fails the comparison.
  int32_t result = -12345;
  EXPECT_EQ(MapStageX(c.stage, c.a, &result), c.kept) << c.label;
  if (c.kept) {
    EXPECT_EQ(result, c.result) << c.label;
  }
  // The vertical twin reads the vertical fields.
  BPL_STAGE v = BPL_IdentityStage();
  // Only the vertical fields are filled; the horizontal ones stay at identity, which the last
  // check of this test depends on.
  v.bin_v = c.stage.bin_h;
  v.bin_v_pattern = c.stage.bin_h_pattern;
  v.dec_v = c.stage.dec_h;
  v.dec_v_pattern = c.stage.dec_h_pattern;
  v.sub_v_order = c.stage.sub_h_order;
  v.bin_v_float = c.stage.bin_h_float;
  int32_t vertical = -12345;
  EXPECT_EQ(MapStageY(v, c.a, &vertical), c.kept) << c.label;
  if (c.kept) {
    EXPECT_EQ(vertical, c.result) << c.label;
  }
  int32_t horizontal_of_vertical = -12345;
  // With identity horizontal fields, the coordinate must be kept and come back unchanged, whatever
  // the vertical binning or decimation does to it.
  EXPECT_TRUE(MapStageX(v, c.a, &horizontal_of_vertical));
  EXPECT_EQ(horizontal_of_vertical, static_cast<int32_t>(c.a)) << "identity horizontally";
}

// For binning 2 with pattern 2 the expected values equal (x / 4) * 2 + x % 2: 5 gives 3, 4 gives 2
// and 7 gives 3. Decimation 2 keeps x % 4 below 2 under pattern 2 and even x under pattern 1. The
// two order cases for x 5 differ because decimation first sees an odd 5 and drops it, while
// without the order flag the binning adjustment comes first and the coordinate is kept.
INSTANTIATE_TEST_SUITE_P(
    Examples, MapStage,
    ::testing::Values(
        MapCase{"bin2 pattern1 x101", Horizontal(2, 1, 1, 1), 101, true, 50},
        MapCase{"bin2 pattern1 x100", Horizontal(2, 1, 1, 1), 100, true, 50},
        MapCase{"bin2 pattern2 x5", Horizontal(2, 2, 1, 1), 5, true, 3},
        MapCase{"bin2 pattern2 x4", Horizontal(2, 2, 1, 1), 4, true, 2},
        MapCase{"bin2 pattern2 x7", Horizontal(2, 2, 1, 1), 7, true, 3},
        MapCase{"bin3 pattern2 x7", Horizontal(3, 2, 1, 1), 7, true, 3},  // 6 + 3 = 9, / 3
        MapCase{"dec2 pattern2 x2", Horizontal(1, 1, 2, 2), 2, false, 0},
        MapCase{"dec2 pattern2 x4", Horizontal(1, 1, 2, 2), 4, true, 2},
        MapCase{"dec2 pattern2 x5", Horizontal(1, 1, 2, 2), 5, true, 3},
        MapCase{"dec2 pattern2 x1", Horizontal(1, 1, 2, 2), 1, true, 1},
        MapCase{"dec2 pattern1 x3", Horizontal(1, 1, 2, 1), 3, false, 0},
        MapCase{"dec2 pattern1 x4", Horizontal(1, 1, 2, 1), 4, true, 2},
        MapCase{"dec3 no rule x7", Horizontal(1, 1, 3, 0), 7, true, 2},
        MapCase{"order: decimation before binning x5", Horizontal(2, 2, 2, 1, 1), 5, false, 0},
        MapCase{"order: decimation before binning x4", Horizontal(2, 2, 2, 1, 1), 4, true, 1},
        MapCase{"no order: binning adjustment x5", Horizontal(2, 2, 2, 1, 0), 5, true, 1},
        MapCase{"float 1.5 x10", Horizontal(1, 1, 1, 1, 0, 15000), 10, true, 6},
        MapCase{"negative, signed division", Horizontal(2, 1, 1, 1), static_cast<uint32_t>(-3),
                true, -1}),
    [](const ::testing::TestParamInfo<MapCase>& info) {
      // Test names may hold only letters, digits and underscores, and the labels contain spaces,
      // so the index is used.
      return "Case" + std::to_string(info.index);
    });

// ---- derivation ----

TEST(BadPixelsDerive, SensorBinningMapsThePointAndCollapsesItsNeighbours) {
  // The three points fall on one binned pixel: 101 / 2 and 100 / 2 are both 50, 50 / 2 and 51 / 2
  // are both 25. The derived list must hold that pixel once, and its full-size coordinates are the
  // mode coordinates times the binning, (100, 50), not those of any one parent.
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 256, 128);
  for (auto [x, y] : Offsets{{101, 50}, {100, 51}, {101, 51}}) {
    ASSERT_EQ(AddDefect(*stage, kBplTypePoint, x, y), KVPR_OK);
  }
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 2), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningVertical", 2), KVPR_OK);
  // The log is captured around the update alone, so the messages checked below come from the
  // derivation and not from adding the parent points.
  std::string log = kvtest::LoggedAt(
      KV_DL_TRACE, [&] { ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK); });
  const BADITEMSLIST& list = Current(*stage);
  ASSERT_EQ(list.points.count, 1u);
  const BADITEM& point = list.points.items[0];
  EXPECT_EQ(point.x, 100);
  EXPECT_EQ(point.y, 50);
  EXPECT_EQ(point.mode_x, 50);
  EXPECT_EQ(point.mode_y, 25);
  EXPECT_EQ(point.id, 0u);
  // Ids start at 0 in the derived list, and the two points refused as duplicates must not use any
  // up.
  EXPECT_EQ(list.next_id, 1u);
  // Marks a list filled from a parent; a list filled by hand keeps 0 here even after a successful
  // update.
  EXPECT_EQ(list.generated, 1);
  EXPECT_EQ(list.updated, 1);
  // The flags command returns both marks in one value: with generated and updated at 1 it reads 3.
  EXPECT_EQ(kvtest::Select(*stage, kvtest::kCmdFlags).value, 3u);
  EXPECT_NE(log.find("Pixel X 100 Y 50\n"), std::string::npos) << log;
  EXPECT_NE(log.find("AddPixel: defect with coordinatetst x:100 y:50 already in list...\n"),
            std::string::npos);
}

// Checks the patterns through a whole update instead of a single stage call. The derived points
// keep the order of their parents, so the expected pairs are compared as a sequence and not as a
// set.
TEST(BadPixelsDerive, BinningAndDecimationPatternsGiveTheModeCoordinates) {
  struct Case {
    const char* label;
    const char* name;
    const char* pattern_name;
    uint32_t pattern;
    // Borrows the offset pair type for (full-size x, mode x). The first is the second times 2:
    // under binning pattern 2, parent 5 goes to mode 3 and so to x 6, and parent 2 goes to mode 0
    // and x 0.
    Offsets kept;  // (x, mode x) of each parent x kept, in order
  };
  const Case cases[] = {
      {"binning pattern 2",
       "BinningHorizontal",
       "BinningHorizontalPattern",
       2,
       {{6, 3}, {4, 2}, {0, 0}}},
      {"decimation pattern 2",
       "DecimationHorizontal",
       "DecimationHorizontalPattern",
       2,
       {{6, 3}, {4, 2}}},
      {"decimation pattern 1",
       "DecimationHorizontal",
       "DecimationHorizontalPattern",
       1,
       {{4, 2}, {2, 1}}},
  };
  // Parent x: 5, 4, 2 (y 10).
  for (const Case& c : cases) {
    // A new stage for each case, so that neither the lists nor the factors of the case before can
    // leak into this one.
    auto stage = MakeBadPixelStage();
    kvtest::SetFullSize(*stage, 64, 32);
    for (int x : {5, 4, 2}) ASSERT_EQ(AddDefect(*stage, kBplTypePoint, x, 10), KVPR_OK);
    ASSERT_EQ(Set(*stage, c.pattern_name, c.pattern), KVPR_OK);
    ASSERT_EQ(Set(*stage, c.name, 2), KVPR_OK);
    ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK) << c.label;
    Offsets got;
    for (const BADITEM& p : kvtest::Items(Current(*stage).points)) {
      got.emplace_back(p.x, p.mode_x);
      EXPECT_EQ(p.y, 10);
      // The vertical factors stay 1, so y and mode y must agree.
      EXPECT_EQ(p.mode_y, 10);
    }
    EXPECT_EQ(got, c.kept) << c.label;
  }
}

// A column is mapped by its x and a row by its y, and their pixels are then laid out again over
// the reduced mode. Column 21 goes to mode 10 and x 20, row 9 to mode 4 and y 8.
TEST(BadPixelsDerive, ColumnsAndRowsAreDerivedAlongTheirCoordinate) {
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 64, 32);
  ASSERT_EQ(AddDefect(*stage, kBplTypeColumn, 21, 0, 2), KVPR_OK);
  ASSERT_EQ(AddDefect(*stage, kBplTypeRow, 0, 9, 1), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 2), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningVertical", 2), KVPR_OK);
  std::string log = kvtest::LoggedAt(
      KV_DL_TRACE, [&] { ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK); });
  const BADITEMSLIST& list = Current(*stage);
  ASSERT_EQ(list.columns_count, 1u);
  ASSERT_EQ(list.rows_count, 1u);
  EXPECT_EQ(list.columns[0].coordinate, 20);
  EXPECT_EQ(list.columns[0].mode_coordinate, 10);
  // The kind given when the parent column was added is carried over to the derived one.
  EXPECT_EQ(list.columns[0].kind, 2u);
  EXPECT_EQ(list.columns[0].pixel_count, 16u);  // mode height 32 / 2
  EXPECT_EQ(list.rows[0].coordinate, 8);
  EXPECT_EQ(list.rows[0].mode_coordinate, 4);
  // The row runs over the mode width, 64 / 2.
  EXPECT_EQ(list.rows[0].pixel_count, 32u);
  // Along the column the pixel index is the mode coordinate, and the full-size coordinate is that
  // times the binning: pixel 3 has mode y 3 and y 6.
  EXPECT_EQ(list.column_pixels.items[3].y, 6);
  EXPECT_EQ(list.column_pixels.items[3].mode_y, 3);
  EXPECT_EQ(list.row_pixels.items[5].x, 10);
  EXPECT_EQ(list.row_pixels.items[5].mode_x, 5);
  EXPECT_EQ(list.generated, 1);
  EXPECT_NE(log.find("Column X 20\n"), std::string::npos);
  EXPECT_NE(log.find("Row Y 8\n"), std::string::npos);
}

// Each step removes or adds a point in one list, so that the next derived list shows by its
// contents which parent it came from.
TEST(BadPixelsDerive, UpToDateParentsOfSimplerModesArePreferred) {
  // USER0 lists, so that each mode has a list of its own.
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 256, 64);
  ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorUser0), KVPR_OK);
  for (int x : {101, 103, 121, 141}) ASSERT_EQ(AddDefect(*stage, kBplTypePoint, x, 20), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  // Looks up the current list on each call, because every change of mode selects another one.
  auto xs = [&] {
    std::vector<int> out;
    for (const BADITEM& p : kvtest::Items(Current(*stage).points)) out.push_back(p.x);
    return out;
  };

  // Sensor binning 2, from the identity list (C).
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 2), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  EXPECT_EQ(xs(), (std::vector<int>{100, 102, 120, 140}));
  // Edited by hand: the point 140 goes (the list is brought up to date
  // again and keeps its entries).
  ASSERT_EQ(kvtest::RemoveDefect(*stage, kBplTypePoint, 140, 20), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  EXPECT_EQ(xs(), (std::vector<int>{100, 102, 120}));

  // Device decimation 2 (pattern 1): from the sensor list (B), whose mode
  // coordinates 50, 51, 60 pass decimation only when even.
  ASSERT_EQ(Set(*stage, "DecimationSelector", 1), KVPR_OK);
  // Mode 50 goes to 25 and x 100, 51 is odd and dropped, 60 goes to 30 and x 120. The factors of
  // both stages multiply, so x is the mode coordinate times 4.
  ASSERT_EQ(Set(*stage, "DecimationHorizontal", 2), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  EXPECT_EQ(xs(), (std::vector<int>{100, 120}));
  EXPECT_EQ(Current(*stage).points.items[1].mode_x, 30);
  // The same marker for the next step: from the sensor list, 120 would pass through 30 to host
  // coordinate 15 and come back as x 120.
  ASSERT_EQ(kvtest::RemoveDefect(*stage, kBplTypePoint, 120, 20), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);

  // Host binning 2: from the sensor-and-device list (A).
  ASSERT_EQ(Set(*stage, "BinningSelector", 2), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 2), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  EXPECT_EQ(xs(), (std::vector<int>{96}));  // mode 100 / 4 = 25 -> 12, x 12 x 8
  EXPECT_EQ(Current(*stage).points.items[0].mode_x, 12);

  // A parent that is not up to date is passed over: the sensor-and-device
  // list is edited, so the host list of a fresh mode comes from the
  // sensor list (B) instead.
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 1), KVPR_OK);  // back to the A parent's mode
  // Adding the point leaves this list out of date. It also serves as a marker: taken from here,
  // 200 would go to 50, then to 12, and appear as x 192.
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 200, 20), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 4), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  // From B (100, 102, 120 at mode 50, 51, 60): decimation keeps 50 and 60,
  // then host binning 4: 25 / 4 = 6 and 30 / 4 = 7, times 16.
  EXPECT_EQ(xs(), (std::vector<int>{96, 112}));
}

// An empty list of a reduced mode has to be derived, which fails when there is no identity list to
// start from. The list then stays not up to date, and both update commands return the error.
TEST(BadPixelsDerive, MissingIdentityListGivesNotImplementedUnlessTheListHasDefects) {
  auto stage = MakeBadPixelStage();
  // The first change already makes a reduced mode: no identity list exists.
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 2), KVPR_OK);
  // Set to success so that the value checked below can only come from the command.
  int32_t result = KVPR_OK;
  std::string log = kvtest::LoggedAt(
      KV_DL_TRACE, [&] { result = Command(*stage, kvtest::kCmdUpdateCurrent, 1); });
  EXPECT_EQ(result, KVPR_NOT_IMPLEMENTED);
  EXPECT_NE(log.find("UpdateBPL: Couldn't find list 1x1...\n"), std::string::npos) << log;
  EXPECT_NE(
      log.find("DIRI_BadPixelsCorrection:BPL_UPDATE_CURRENT: Couldn't update bad pixels list\n"),
      std::string::npos);
  EXPECT_EQ(Current(*stage).updated, 0);
  // Command 16 reports the first failure.
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = Command(*stage, kvtest::kCmdUpdateAll, 1); });
  EXPECT_EQ(result, KVPR_NOT_IMPLEMENTED);
  EXPECT_NE(log.find("DIRI_BadPixelsCorrection: BPL_UPDATE_ALL: Couldn't update bad pixels list\n"),
            std::string::npos);

  // With one defect entered by hand the list no longer needs a parent, so the same update succeeds
  // and the list is not marked as generated.
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 40, 40), KVPR_OK);
  EXPECT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  EXPECT_EQ(Current(*stage).updated, 1);
  EXPECT_EQ(Current(*stage).generated, 0);
}

// For these lists the update succeeds and leaves them empty, unlike the missing identity list,
// which is an error.
TEST(BadPixelsDerive, FractionalModesAndInCameraListsAreNeverDerived) {
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 64, 64);
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 10, 10), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  // The identity list holds a point and is up to date, so a parent is there; the fractional factor
  // alone keeps the list from being derived.
  ASSERT_EQ(Set(*stage, "BinningHorizontalFloat", 1.5), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  EXPECT_EQ(BPL_DefectCount(Current(*stage)), 0u);
  EXPECT_EQ(Current(*stage).generated, 0);

  // IN_CAMERA of a sensor-binned mode: not derived from its identity list.
  ASSERT_EQ(Set(*stage, "BinningHorizontalFloat", 1.0), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorInCamera), KVPR_OK);
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 10, 10), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BinningHorizontal", 2), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  EXPECT_EQ(BPL_DefectCount(Current(*stage)), 0u);
}

// ---- mode coordinates ----

TEST(BadPixelsModeCoordinates, InCameraListIsRecomputedAtEveryUpdateAndGetsNoNeighbours) {
  // The in-camera list gets mode coordinates but no neighbours, and its updated mark stays 0. That
  // is why a later change of mirroring is picked up by the next update.
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 100, 50);
  ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorInCamera), KVPR_OK);
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 10, 12), KVPR_OK);
  // The reference is kept across all three updates: mirroring changes the mode coordinates inside
  // this list and does not switch to another one.
  BADITEMSLIST& list = Current(*stage);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  EXPECT_EQ(list.points.items[0].mode_x, 10);
  EXPECT_EQ(list.points.items[0].neighbour_count, 0u);
  EXPECT_EQ(list.updated, 0);
  ASSERT_EQ(Set(*stage, "ReverseX", 1), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  // 100 - 1 - 10, and for y below 50 - 1 - 12 = 37.
  EXPECT_EQ(list.points.items[0].mode_x, 89);
  ASSERT_EQ(Set(*stage, "ReverseY", 1), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  EXPECT_EQ(list.points.items[0].mode_y, 37);
  EXPECT_EQ(list.updated, 0);
}

// Worked for binning 2, offset 3, x 10: the mode is 50 wide, so the edge term is 50 - 1 - 3 = 46;
// the offset counts 3 x 2 = 6 full-size pixels, (10 + 6) / 2 = 8, and 46 - 8 = 38. With x 13 the
// division cuts 19 / 2 to 9, which gives 37.
TEST(BadPixelsModeCoordinates, MirroringCountsFromTheModesFarEdgeAndTheOffset) {
  struct Case {
    uint32_t binning;
    uint32_t offset;
    int32_t x;
    int32_t mode_x;
  };
  // Full width 100: (mode width - 1 - offset) - trunc((x + trunc(offset x H)) / H).
  const Case cases[] = {
      {1, 0, 10, 89}, {1, 4, 10, 81}, {2, 0, 10, 44}, {2, 3, 10, 38},
      {2, 3, 13, 37}, {4, 1, 0, 22},  {1, 0, 99, 0},
  };
  for (const Case& c : cases) {
    auto stage = MakeBadPixelStage();
    kvtest::SetFullSize(*stage, 100, 40);
    ASSERT_EQ(Set(*stage, "BinningHorizontal", c.binning), KVPR_OK);
    ASSERT_EQ(Set(*stage, "OffsetX", c.offset), KVPR_OK);
    BPL_ENV* env = EnvOf(*stage);
    // The point goes straight into the list of the reduced mode. A derived point would have x as a
    // multiple of the binning, and an odd x such as 13 could not be tried.
    ASSERT_EQ(AddPoint(env, &Current(*stage), 0, c.x, 5), KVPR_OK);
    ASSERT_EQ(Set(*stage, "ReverseX", 1), KVPR_OK);
    ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
    const BADITEM& point = Current(*stage).points.items[0];
    EXPECT_EQ(point.mode_x, c.mode_x) << c.binning << " " << c.offset << " " << c.x;
    EXPECT_EQ(point.mode_y, 5);
  }
}

// ---- neighbours ----

struct NeighbourCase {
  const char* label;
  uint32_t color_mosaic;
  // The last two are set through ACTIVE_W and ACTIVE_H but are edges, not sizes; the pixel at
  // right or bottom is already outside.
  uint32_t active[4];  // x, y, right, bottom (0: the mode's)
  Offsets points;
  std::vector<int> columns;
  // Expected neighbours of the entry: point index, or column pixel y.
  bool of_column;
  // For a column this is an index into the column pixels, which equals y because the cases that
  // use it have a single column and no vertical binning.
  int entry;
  Offsets expected;
};

class Neighbours : public ::testing::TestWithParam<NeighbourCase> {};

// The offsets are compared in order, so the test also fixes the order in which the search visits
// the eight directions.
TEST_P(Neighbours, SearchFindsTheExampleNeighbours) {
  const NeighbourCase& c = GetParam();
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 64, 48);
  ASSERT_EQ(Set(*stage, "ProcessInputImageColorMosaic", c.color_mosaic), KVPR_OK);
  const char* names[] = {"ACTIVE_X", "ACTIVE_Y", "ACTIVE_W", "ACTIVE_H"};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Set(*stage, names[i], c.active[i]), KVPR_OK);
  for (auto [x, y] : c.points) ASSERT_EQ(AddDefect(*stage, kBplTypePoint, x, y), KVPR_OK);
  for (int x : c.columns) ASSERT_EQ(AddDefect(*stage, kBplTypeColumn, x, 0), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  const BADITEMSLIST& list = Current(*stage);
  const BADITEM& item =
      c.of_column ? list.column_pixels.items[c.entry] : list.points.items[c.entry];
  EXPECT_EQ(NeighboursOf(item), c.expected) << c.label;
}

// In the one-neighbour case, only the pixel below (0, 0) is free at distance 1, since column 1 is
// defective; distance 2 adds two pixels beyond the column. The direction straight down already has
// its neighbour, so (0, 2) is not added. In the one-sided case, three neighbours to the right do
// not end the search, and distance 2 adds the pixels beyond the two defects above and below.
INSTANTIATE_TEST_SUITE_P(
    Examples, Neighbours,
    ::testing::Values(
        NeighbourCase{"isolated, colour filter 1: eight at distance 2",
                      1,
                      {0, 0, 0, 0},
                      {{30, 20}},
                      {},
                      false,
                      0,
                      {{-2, -2}, {-2, 0}, {-2, 2}, {0, 2}, {2, 2}, {2, 0}, {2, -2}, {0, -2}}},
        NeighbourCase{"top-left corner of the active box keeps three",
                      1,
                      {10, 8, 60, 40},
                      {{10, 8}},
                      {},
                      false,
                      0,
                      {{0, 2}, {2, 2}, {2, 0}}},
        NeighbourCase{"column pixel away from the edges: six",
                      0,
                      {0, 0, 0, 0},
                      {},
                      {20},
                      true,
                      10,
                      {{-1, -1}, {-1, 0}, {-1, 1}, {1, 1}, {1, 0}, {1, -1}}},
        NeighbourCase{"top pixel of a column: four",
                      0,
                      {0, 0, 0, 0},
                      {},
                      {20},
                      true,
                      0,
                      {{-1, 0}, {-1, 1}, {1, 1}, {1, 0}}},
        NeighbourCase{"column pixel of a Bayer image: six at distance 2",
                      4,
                      {0, 0, 0, 0},
                      {},
                      {21},
                      true,
                      7,
                      {{-2, -2}, {-2, 0}, {-2, 2}, {2, 2}, {2, 0}, {2, -2}}},
        NeighbourCase{"one neighbour: the search goes on to distance 2",
                      0,
                      {0, 0, 0, 0},
                      {{0, 0}},
                      {1},
                      false,
                      0,
                      {{0, 1}, {2, 2}, {2, 0}}},
        NeighbourCase{"one-sided neighbours: the search goes on",
                      0,
                      {0, 0, 0, 0},
                      {{0, 5}, {0, 6}, {0, 4}},
                      {},
                      false,
                      0,
                      {{1, 1}, {1, 0}, {1, -1}, {0, 2}, {0, -2}}},
        NeighbourCase{"column on the edge: one-sided for all 128 steps",
                      0,
                      {0, 0, 0, 0},
                      {},
                      {0},
                      true,
                      5,
                      {{1, 1}, {1, 0}, {1, -1}}},
        NeighbourCase{"4x4 filter: distance 4",
                      8,
                      {0, 0, 0, 0},
                      {{30, 20}},
                      {},
                      false,
                      0,
                      {{-4, -4}, {-4, 0}, {-4, 4}, {0, 4}, {4, 4}, {4, 0}, {4, -4}, {0, -4}}}),
    [](const ::testing::TestParamInfo<NeighbourCase>& info) {
      return "Case" + std::to_string(info.index);
    });

// The search from its rules, for comparison.
Offsets ReferenceSearch(int mx, int my, const std::set<std::pair<int, int>>& defects, int width,
                        int height, const uint32_t box[4], int step) {
  // Starts at the upper left, goes down the left side, along the bottom, up the right side and
  // ends straight above. The results are compared in this order, so the tables cannot be
  // rearranged.
  static const int kDx[8] = {-1, -1, -1, 0, 1, 1, 1, 0};
  static const int kDy[8] = {-1, 0, 1, 1, 1, 0, -1, -1};
  Offsets found;
  // A direction gives at most one neighbour, its nearest usable pixel, which limits the result to
  // eight.
  bool used[8] = {};
  int d = step;
  // The distance grows by the step of the colour filter, so each candidate has the colour of the
  // defect. The bound ends searches that stay one-sided, such as those of a column on the image
  // edge.
  for (int s = 0; s < 128; ++s, d += step) {
    for (int k = 0; k < 8; ++k) {
      if (used[k]) continue;
      const int cx = mx + kDx[k] * d;
      const int cy = my + kDy[k] * d;
      // The box edges are cast to signed because a candidate may be negative; compared as unsigned
      // it would wrap to a huge value.
      if (cx < static_cast<int>(box[0]) || cx >= static_cast<int>(box[2]) ||
          cy < static_cast<int>(box[1]) || cy >= static_cast<int>(box[3])) {
        continue;
      }
      if (cx < 0 || cx >= width || cy < 0 || cy >= height) continue;
      if (defects.count({cx, cy}) != 0) continue;
      found.emplace_back(kDx[k] * d, kDy[k] * d);
      used[k] = true;
    }
    // Tested after all eight directions of a distance, so a search can end with more than four
    // neighbours.
    const size_t n = found.size();
    if (n >= 4) break;
    if (n <= 1) continue;
    // Reached with two or three neighbours. They are one-sided if all lie strictly to the right,
    // left, below or above; a neighbour with dx 0 rules out both right and left. For (0, 1), (2,
    // 2), (2, 0) none of the four holds and the search ends.
    bool right = true, left = true, down = true, up = true;
    for (auto [dx, dy] : found) {
      right = right && dx > 0;
      left = left && dx < 0;
      down = down && dy > 0;
      up = up && dy < 0;
    }
    if (!(right || left || down || up)) break;
  }
  // Also reached when the distances run out, with whatever was found, possibly nothing.
  return found;
}

TEST(BadPixelsNeighbours, RandomDefectSetsGetSameColourNonDefectNeighboursInsideTheBox) {
  // The fixed seed lets a failing round be repeated with the same build.
  std::mt19937 random(20240611);
  for (int round = 0; round < 24; ++round) {
    const int width = 8 + static_cast<int>(random() % 70);
    const int height = 8 + static_cast<int>(random() % 50);
    const uint32_t mosaics[] = {0, 1, 4, 6, 8, 9, 16};
    const uint32_t mosaic = mosaics[random() % 7];
    // The step per colour filter value: 2 for 1 to 7, 4 for 8 to 11, and 1 for the rest, here 0
    // and 16.
    const int step = (mosaic >= 1 && mosaic <= 7) ? 2 : (mosaic >= 8 && mosaic <= 11) ? 4 : 1;
    auto stage = MakeBadPixelStage();
    kvtest::SetFullSize(*stage, width, height);
    ASSERT_EQ(Set(*stage, "ProcessInputImageColorMosaic", mosaic), KVPR_OK);
    uint32_t box[4] = {0, 0, 0, 0};
    // Every second round sets a box of its own. Its left and top lie in the first half, and the
    // right and bottom are at least one pixel further and at most at the image edge, so it is
    // neither empty nor outside.
    if (round % 2 == 1) {
      box[0] = random() % (width / 2);
      box[1] = random() % (height / 2);
      box[2] = box[0] + 1 + random() % (width - box[0]);
      box[3] = box[1] + 1 + random() % (height - box[1]);
    }
    const char* names[] = {"ACTIVE_X", "ACTIVE_Y", "ACTIVE_W", "ACTIVE_H"};
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Set(*stage, names[i], box[i]), KVPR_OK);
    BPL_ENV* env = EnvOf(*stage);
    BADITEMSLIST* list = &Current(*stage);
    // Up to a sixth of the image, dense enough that many searches must pass over defects and go on
    // to larger distances.
    const int points = 1 + static_cast<int>(random() % (width * height / 6));
    for (int i = 0; i < points; ++i) {
      // A coordinate may be drawn more than once, so the list can hold fewer points than were
      // drawn; the checks below read the list itself.
      AddPoint(env, list, 0, static_cast<int32_t>(random() % width),
               static_cast<int32_t>(random() % height));
    }
    for (uint32_t i = random() % 3; i > 0; --i) {
      ASSERT_EQ(AddColumn(env, list, 0, static_cast<int32_t>(random() % width)), KVPR_OK);
    }
    for (uint32_t i = random() % 2; i > 0; --i) {
      ASSERT_EQ(AddRow(env, list, 0, static_cast<int32_t>(random() % height)), KVPR_OK);
    }
    ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
    // Fetched again after the update, so the checks do not depend on the earlier pointer.
    list = &Current(*stage);
    // A box of width or height 0 is the mode's.
    if (box[2] == 0) box[2] = width;
    if (box[3] == 0) box[3] = height;

    // Gathered from all three lists before anything is checked, since a neighbour of a point must
    // not lie on a column or row either.
    std::set<std::pair<int, int>> defects;
    for (const BADITEMS* pixels : {&list->points, &list->column_pixels, &list->row_pixels}) {
      for (const BADITEM& item : kvtest::Items(*pixels)) defects.insert({item.mode_x, item.mode_y});
    }
    // Guards against a round that passes only because no neighbour was found at all.
    int checked = 0;
    for (const BADITEMS* pixels : {&list->points, &list->column_pixels, &list->row_pixels}) {
      for (const BADITEM& item : kvtest::Items(*pixels)) {
        ASSERT_LE(item.neighbour_count, 8u);
        // These checks state the rules one by one, without the reference search, so a mistake
        // shared by both searches can still show.
        for (auto [dx, dy] : NeighboursOf(item)) {
          const int nx = item.mode_x + dx;
          const int ny = item.mode_y + dy;
          EXPECT_EQ(dx % step, 0) << round;
          EXPECT_EQ(dy % step, 0) << round;
          EXPECT_TRUE(dx != 0 || dy != 0);
          EXPECT_EQ(defects.count({nx, ny}), 0u) << round << " " << nx << "," << ny;
          EXPECT_GE(nx, static_cast<int>(box[0]));
          EXPECT_LT(nx, static_cast<int>(box[2]));
          EXPECT_GE(ny, static_cast<int>(box[1]));
          EXPECT_LT(ny, static_cast<int>(box[3]));
          ++checked;
        }
        // Covers what the single rules cannot: that no usable neighbour was missed, that the
        // search ended at the right distance, and the order.
        ASSERT_EQ(NeighboursOf(item),
                  ReferenceSearch(item.mode_x, item.mode_y, defects, width, height, box, step))
            << "round " << round << " at " << item.mode_x << "," << item.mode_y;
      }
    }
    EXPECT_GT(checked, 0) << round;
  }
}

}  // namespace

}  // namespace bad_pixels_update_test
