// Readout order of the row coefficients and the guards of the FPN
// correctors that need no camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SCM/SCM_Context.h"
#include "Layers/SCM/correctors/SCMC_column_fpn.h"
#include "Layers/SCM/correctors/SCMC_row_fpn.h"
#include "tests/support/log_capture.h"

namespace {

// 0, 1, ..., n - 1 as floats: each value names its input index.
std::vector<float> Indices(size_t n) {
  std::vector<float> list(n);
  std::iota(list.begin(), list.end(), 0.0f);
  return list;
}

// The conversion is exact: a float holds whole numbers up to 16777216 without loss, and the
// largest index used here is 4095.
std::vector<int> AsInts(const std::vector<float>& list) { return {list.begin(), list.end()}; }

TEST(ScmRowReorder, SixtyFourValuesStartWithTheReadoutSequences) {
  // For 0x35 the order takes one row from the top and one from the bottom in steps of four, 63, 0,
  // 59, 4 up to 12, then starts over one row further in with 62 and 1. For 0x36 the starting pairs
  // are 63 and 0, 59 and 4, then 61 and 2.
  const struct {
    uint32_t pixel_class;
    std::vector<int> start;
  } kCases[] = {
      {0x35, {63, 0, 59, 4, 55, 8, 51, 12, 62, 1}},
      {0x36, {63, 0, 59, 4, 61, 2, 57, 6, 55, 8}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pixel_class);
    std::vector<float> out;
    ASSERT_TRUE(SCM_ReorderRowList(c.pixel_class, Indices(64), &out));
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 10), c.start);
    // The second block takes rows 16 to 31 and 32 to 47.
    EXPECT_EQ(out[32], 47.0f);
    EXPECT_EQ(out[33], 16.0f);
  }
}

TEST(ScmRowReorder, BlockAndMirroredOrdersArePermutations) {
  // The lengths for 0x35 and 0x36 are multiples of 32, from one block up to 128 blocks. Those for
  // 0x37 are even, because an odd length drops its middle value and is no permutation.
  const struct {
    uint32_t pixel_class;
    size_t n;
  } kCases[] = {{0x35, 32}, {0x35, 96}, {0x35, 320}, {0x36, 32}, {0x36, 128},
                {0x36, 4096}, {0x37, 2}, {0x37, 6}, {0x37, 200}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.pixel_class << std::dec << " n=" << c.n);
    std::vector<float> out;
    ASSERT_TRUE(SCM_ReorderRowList(c.pixel_class, Indices(c.n), &out));
    ASSERT_EQ(out.size(), c.n);
    // Once sorted, the output must be 0 to n - 1 again, so a row that was lost or used twice shows
    // up whatever the order is.
    std::vector<int> sorted = AsInts(out);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, AsInts(Indices(c.n)));
  }
}

TEST(ScmRowReorder, MirroredOrderPairsBothEndsAndDropsAnOddMiddle) {
  // Five values give the pairs 0, 4 and 1, 3, and index 2 is left out. A single value is its own
  // middle, so the result is empty but the call still succeeds.
  const struct {
    size_t n;
    std::vector<int> expected;
  } kCases[] = {
      {6, {0, 5, 1, 4, 2, 3}},
      {5, {0, 4, 1, 3}},
      {1, {}},
      {0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.n);
    // The old content has to be replaced on success; a refused call leaves it as it was, as the
    // next test shows.
    std::vector<float> out = {99.0f};
    ASSERT_TRUE(SCM_ReorderRowList(0x37, Indices(c.n), &out));
    EXPECT_EQ(AsInts(out), c.expected);
  }
}

TEST(ScmRowReorder, BlockClassesRefuseOtherLengthsAndOtherClassesKeepTheOrder) {
  for (uint32_t pixel_class : {0x35u, 0x36u}) {
    // 31 and 33 lie on either side of one block, and 48 is a multiple of 16 but not of 32, so half
    // a block is refused too.
    for (size_t n : {1u, 8u, 16u, 31u, 33u, 48u}) {
      SCOPED_TRACE(testing::Message() << std::hex << pixel_class << std::dec << " n=" << n);
      std::vector<float> out = {7.0f};
      EXPECT_FALSE(SCM_ReorderRowList(pixel_class, Indices(n), &out));
      EXPECT_EQ(out, std::vector<float>{7.0f}) << "nothing is handed out";
    }
  }
  // 0x34 and 0x38 are the neighbours of the reordered classes. A length of 17 would be refused by
  // the block classes and shortened by the mirrored one, so equality shows that the list is copied
  // as it is.
  for (uint32_t pixel_class : {0x00u, 0x10u, 0x34u, 0x38u}) {
    std::vector<float> out;
    ASSERT_TRUE(SCM_ReorderRowList(pixel_class, Indices(17), &out));
    EXPECT_EQ(out, Indices(17));
  }
}

// ---- means ----

TEST(ScmFpnMeans, MeansOverBothSetsAndNoneForAnEmptySet) {
  ScmFpnLists lists;
  lists.gain_even = {1.0f, 2.0f};
  // There are two gains, so two offsets are used: (4 + 8) / 2 = 6. Counting the third as well
  // would give about 37.3.
  lists.offset_even = {4.0f, 8.0f, 100.0f};  // only the first n count
  double gain = -1, offset = -1;
  ASSERT_TRUE(SCM_FpnMeans(lists, &gain, &offset));
  EXPECT_DOUBLE_EQ(gain, 1.5);
  EXPECT_DOUBLE_EQ(offset, 6.0);

  // With odd set, both lists go into one mean: the gains give (1 + 2 + 3 + 6) / 4 = 3 and the
  // offsets (4 + 8 + 0 + 4) / 4 = 4.
  lists.gain_odd = {3.0f, 6.0f};
  lists.offset_odd = {0.0f, 4.0f};
  lists.odd = true;
  ASSERT_TRUE(SCM_FpnMeans(lists, &gain, &offset));
  EXPECT_DOUBLE_EQ(gain, 3.0);
  EXPECT_DOUBLE_EQ(offset, 4.0);

  ScmFpnLists empty;
  empty.odd = true;
  gain = offset = -1;
  // There is nothing to divide by, so the call returns false and leaves both outputs at -1.
  EXPECT_FALSE(SCM_FpnMeans(empty, &gain, &offset));
  EXPECT_EQ(gain, -1);
  EXPECT_EQ(offset, -1);
}

// A black-level stand-in recording the values it is given.
class RecordingLevel : public ScmCorrector {
 public:
  int32_t SetValue(uint32_t type, double value) override {
    values.push_back({type, value});
    return GC_ERR_SUCCESS;
  }
  std::vector<std::pair<uint32_t, double>> values;
};

int32_t AcceptRow(SAL_Context*, uint32_t, uint32_t, double, double, double, double) { return 0; }
int32_t AcceptRowConfig(SAL_Context*, uint32_t, uint32_t, uint32_t) { return 0; }

TEST(ScmFpnMeans, DisabledRowCorrectorOfAnEmptySensorHandsOnNoMean) {
  auto sal = std::make_unique<SAL_Context>();
  // Zeroing empties all the handler slots, so it has to come before the two slots the row
  // corrector needs are filled.
  std::memset(static_cast<void*>(sal.get()), 0, sizeof(SAL_Context));
  sal->handlers.SetRowCorrection_RowCoef = AcceptRow;
  sal->handlers.SetRowCorrection_Config = AcceptRowConfig;
  RecordingLevel level;
  ScmCorrectorRowFpn row;
  row.sal_ = sal.get();
  row.black_level = &level;
  EXPECT_EQ(row.Update(0), GC_ERR_SUCCESS);  // HeightMax 0, Height 0: nothing to load
  EXPECT_TRUE(level.values.empty());

  sal->definition.HeightMax.value = 4;
  sal->definition.Height.value = 4;
  EXPECT_EQ(row.Update(0), GC_ERR_SUCCESS);
  // With four rows the disabled corrector hands on gain 1 as value type 2 and offset 0 as value
  // type 3. Nothing came from the first update, so these two entries are the whole record.
  const std::vector<std::pair<uint32_t, double>> expected = {{2, 1.0}, {3, 0.0}};
  EXPECT_EQ(level.values, expected);
}

TEST(ScmFpnCorrectors, WithoutTheSensorLayerTheUpdateIsRefused) {
  ScmCorrectorColumnFpn column;
  ScmCorrectorRowFpn row;
  EXPECT_EQ(column.type_id, SCM_CORRECTOR_COLUMN_FPN);
  EXPECT_EQ(row.type_id, SCM_CORRECTOR_ROW_FPN);
  int32_t column_result = 0, row_result = 0;
  // Both refusals go into one log, and the file and function named in each message tell them
  // apart.
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    column_result = column.Update(0);
    row_result = row.Update(0);
  });
  EXPECT_EQ(column_result, GC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(row_result, GC_ERR_INVALID_PARAMETER);
  EXPECT_NE(log.find("sal_ is zero in:../Layers/SCM/correctors/SCMC_column_fpn Update"),
            std::string::npos);
  EXPECT_NE(log.find("sal_ is zero in:../Layers/SCM/correctors/SCMC_row_fpn Update"),
            std::string::npos);
}

}  // namespace
