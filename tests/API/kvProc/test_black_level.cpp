// The black-level stage: tap averages of the dark areas against cv::mean of
// each tap band, the worked tap examples, the tap parameters (refused values
// never measured with), publishing on parameter change, and the layouts it
// refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_CalculateBlackLevel.h"
#include "tests/API/kvProc/crop_gain_test_support.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace black_level_test {

namespace {

using kvtest::MarginImage;

using namespace kvtest::pixel_formats;
constexpr uint32_t kBayerRG14 = 0x0110010A;

// The nine parts across and down: Area1, Area2 (dark), Area3, Area4, the
// active size, Area4, Area3, Area2 (dark), Area1.
struct NineParts {
  // Entries 0 to 3 run inward from the left or top edge, entry 4 is the active size, and entries 5
  // to 8 run back out to the right or bottom edge. Area0, Area5 and the line padding have no
  // entry, so a layout needing them must be changed after Layout() has built it.
  int32_t across[9];
  int32_t down[9];
};

// Builds a record whose totals equal the sum of its parts. For example, across {0, 2, 0, 0, 4, 0,
// 0, 0, 0} gives a total width of 6, with columns 0 and 1 as the left dark area.
ImageBufferDimensions Layout(const NineParts& p) {
  // Value initialisation zeroes the fields not set below, and the sums in the loop depend on the
  // totals starting at zero.
  ImageBufferDimensions d{};
  d.Area1Left = p.across[0];
  d.Area2Left = p.across[1];
  d.Area3Left = p.across[2];
  d.Area4Left = p.across[3];
  d.ActiveAreaWidth = p.across[4];
  d.Area4Right = p.across[5];
  d.Area3Right = p.across[6];
  d.Area2Right = p.across[7];
  d.Area1Right = p.across[8];
  d.Area1Top = p.down[0];
  d.Area2Top = p.down[1];
  d.Area3Top = p.down[2];
  d.Area4Top = p.down[3];
  d.ActiveAreaHeight = p.down[4];
  d.Area4Bottom = p.down[5];
  d.Area3Bottom = p.down[6];
  d.Area2Bottom = p.down[7];
  d.Area1Bottom = p.down[8];
  for (int i = 0; i < 9; ++i) {
    d.TotalWidth += p.across[i];
    d.TotalHeight += p.down[i];
  }
  return d;
}

// Makes a stage with its tap counts and selector already in force. The checks are EXPECT rather
// than ASSERT because an ASSERT macro can only be used in a function returning void.
std::unique_ptr<ImageProcessor> MakeBlackStage(uint32_t vertical, uint32_t horizontal,
                                               uint32_t selector = 1, uint32_t workers = 0) {
  auto stage = kvtest::MakeStage(KVP_PROC_TYPE_CalculateBlackLevel, workers);
  EXPECT_EQ(stage->SetParamDouble("NumberVerticalTaps", vertical), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("NumberHorizontalTaps", horizontal), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("TapSelector", selector), KVPR_OK);
  return stage;
}

// The stage measures the image it is given as input and output.
int32_t Measure(ImageProcessor& stage, ImageBuffer& image) {
  // No output buffer is set, so the flag has to tell the stage that the input image serves as
  // both.
  stage.SetInPlaceProcessing(true);
  stage.SetInputBuffer(&image);
  return stage.ProcessImage();
}

// Reads a parameter back as a whole number. The conversion drops a fraction, so an exact
// comparison on the result says nothing about digits after the point.
uint32_t Param(const ImageProcessor& stage, const char* name) {
  double v = -1;
  EXPECT_EQ(stage.GetParamDouble(name, &v), KVPR_OK);
  return static_cast<uint32_t>(v);
}

// Fills a rectangle of a 16-bit or 8-bit image with one value.
void FillRect(MarginImage& image, int32_t x, int32_t y, int32_t w, int32_t h, uint16_t value) {
  // The pixel index is row times total width plus column, which leaves no room for line padding,
  // so this helper suits unpadded images. In an image 10 wide, column 5 of row 2 is index 25.
  const int32_t total = image.buffer.dimensions.TotalWidth;
  for (int32_t r = y; r < y + h; ++r) {
    for (int32_t c = x; c < x + w; ++c) {
      // The element type must follow the format. In an 8-bit image the cast keeps the low 8 bits,
      // so values passed for one should not exceed 255.
      if (image.buffer.bytes_per_pixel == 1) {
        image.Set<uint8_t>(r * total + c, static_cast<uint8_t>(value));
      } else {
        image.Set<uint16_t>(r * total + c, value);
      }
    }
  }
}

// ---- against cv::mean ----

struct BandCase {
  // One layout and tap setting. The vertical taps divide the rows and apply to the left and right
  // dark areas; the horizontal taps divide the columns and apply to the top and bottom ones. The
  // bit count limits the random pixel values.
  const char* label;
  uint32_t format;
  uint32_t bits;
  uint32_t vertical, horizontal;
  NineParts parts;
};

class BlackLevelBands : public ::testing::TestWithParam<BandCase> {};

// Measures one random image with a fresh stage for each selector from 1 to 16, and compares the
// four published averages with cv::mean over the same rectangles. The overall level is compared
// once, after the last selector.
TEST_P(BlackLevelBands, EveryTapAverageIsTheMeanOfItsBand) {
  const BandCase& c = GetParam();
  const ImageBufferDimensions d = Layout(c.parts);
  MarginImage image(c.format, d, 0);
  const uint32_t bytes = image.buffer.bytes_per_pixel;
  // The limit follows the bit depth: 12 bits give 4096 and 14 bits give 16384.
  image.FillRandom(bytes, uint64_t{1} << c.bits, c.vertical * 16 + c.horizontal);
  const std::vector<uint8_t> before = image.memory();
  // The matrix wraps the image memory without copying it. No row step is passed, so OpenCV takes
  // the rows as contiguous, which holds because Layout() leaves the line padding at zero.
  const cv::Mat full(d.TotalHeight, d.TotalWidth, bytes == 1 ? CV_8U : CV_16U, image.first());
  const int l = d.TotalWidth, v = d.TotalHeight;
  // The far dark areas lie just inside Area1, so their start is counted back from the total. In
  // Mono12OneTap the width is 62 and the right area starts at 62 - 2 - 6 = 54; the height is 44
  // and the bottom area starts at 44 - 2 - 3 = 39.
  const int right_x = l - d.Area1Right - d.Area2Right;
  const int bottom_y = v - d.Area1Bottom - d.Area2Bottom;

  // Rows [first, last) of vertical tap t, columns of horizontal tap t.
  auto band = [](int t, int taps, int size, int* first, int* last) {
    *first = -1;
    *last = -1;
    // Index i belongs to tap i * taps / size in whole-number division, so bands differ in length
    // when the size does not divide evenly: 28 rows in 5 taps give 6, 6, 5, 6 and 5 rows. With
    // more taps than indices some taps own none; first then stays -1 and the callers expect an
    // average of 0.
    for (int i = 0; i < size; ++i) {
      if (i * taps / size == t) {
        if (*first < 0) *first = i;
        *last = i + 1;
      }
    }
  };
  double sum_of_averages = 0;
  int averages = 0;
  // The selector runs to 16 whatever the tap counts are. A selector above a count names no tap in
  // that direction, so its expected averages stay 0, as all four do for selector 2 in
  // Mono12OneTap.
  for (uint32_t selector = 1; selector <= 16; ++selector) {
    auto stage = MakeBlackStage(c.vertical, c.horizontal, selector);
    ASSERT_EQ(Measure(*stage, image.buffer), KVPR_OK);
    const int t = static_cast<int>(selector) - 1;
    int first = 0, last = 0;
    double expected_left = 0, expected_right = 0, expected_top = 0, expected_bottom = 0;
    if (t < static_cast<int>(c.vertical)) {
      // The bands divide the full image height, margins included, not just the active rows. The
      // corners therefore count towards the left and right averages.
      band(t, c.vertical, v, &first, &last);
      if (first >= 0 && d.Area2Left > 0) {
        expected_left = cv::mean(
            full(cv::Range(first, last), cv::Range(d.Area1Left, d.Area1Left + d.Area2Left)))[0];
        // Each average is floored before it enters the sum, since the stage's averages are
        // truncated quotients. An absent area adds neither to the sum nor to the count, so it does
        // not pull the overall level down.
        sum_of_averages += std::floor(expected_left);
        ++averages;
      }
      if (first >= 0 && d.Area2Right > 0) {
        expected_right =
            cv::mean(full(cv::Range(first, last), cv::Range(right_x, right_x + d.Area2Right)))[0];
        sum_of_averages += std::floor(expected_right);
        ++averages;
      }
    }
    if (t < static_cast<int>(c.horizontal)) {
      // The columns are divided over the full width in the same way, so a corner pixel can belong
      // to both a side band and a top or bottom band.
      band(t, c.horizontal, l, &first, &last);
      if (first >= 0 && d.Area2Top > 0) {
        expected_top = cv::mean(
            full(cv::Range(d.Area1Top, d.Area1Top + d.Area2Top), cv::Range(first, last)))[0];
        sum_of_averages += std::floor(expected_top);
        ++averages;
      }
      if (first >= 0 && d.Area2Bottom > 0) {
        expected_bottom = cv::mean(
            full(cv::Range(bottom_y, bottom_y + d.Area2Bottom), cv::Range(first, last)))[0];
        sum_of_averages += std::floor(expected_bottom);
        ++averages;
      }
    }
    // The published value is a whole number and the expected one is an exact mean, so truncation
    // alone can part them by almost 1.
    EXPECT_NEAR(Param(*stage, "ImageBlackLevelLeft"), expected_left, 1.0) << selector;
    EXPECT_NEAR(Param(*stage, "ImageBlackLevelRight"), expected_right, 1.0) << selector;
    EXPECT_NEAR(Param(*stage, "ImageBlackLevelTop"), expected_top, 1.0) << selector;
    EXPECT_NEAR(Param(*stage, "ImageBlackLevelBottom"), expected_bottom, 1.0) << selector;
    // The sum is complete only after the last selector, because each pass adds just the averages
    // of its own tap. The count is asserted first as it is the divisor below.
    if (selector == 16) {
      ASSERT_GT(averages, 0);
      EXPECT_NEAR(Param(*stage, "ImageBlackLevel"), sum_of_averages / averages, 1.0);
    }
  }
  // A measuring stage never writes the image.
  EXPECT_EQ(image.memory(), before);
}

// The layouts cover unequal and missing areas, odd sizes and tap counts that do not divide the
// image: the sixteen-tap case is 58 by 49 pixels, and the five-by-three case has only a left and a
// bottom dark area. The label becomes part of the test name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BlackLevelBands,
    ::testing::Values(BandCase{"Mono12OneTap",
                               kMono12,
                               12,
                               1,
                               1,
                               {{2, 8, 1, 1, 40, 1, 1, 6, 2}, {1, 4, 1, 1, 30, 1, 1, 3, 2}}},
                      BandCase{"Bayer14TwoByTwo",
                               kBayerRG14,
                               14,
                               2,
                               2,
                               {{0, 12, 2, 0, 64, 0, 2, 12, 0}, {0, 6, 0, 2, 41, 2, 0, 6, 0}}},
                      BandCase{"Mono8OneByTwo",
                               kMono8,
                               8,
                               1,
                               2,
                               {{1, 5, 0, 0, 23, 0, 0, 5, 1}, {2, 3, 0, 0, 17, 0, 0, 3, 2}}},
                      BandCase{"Mono12SixteenTaps",
                               kMono12,
                               12,
                               16,
                               16,
                               {{0, 4, 0, 0, 50, 0, 0, 4, 0}, {0, 2, 0, 0, 45, 0, 0, 2, 0}}},
                      BandCase{"Mono12FiveByThree",
                               kMono12,
                               12,
                               5,
                               3,
                               {{1, 3, 0, 0, 20, 0, 0, 0, 0}, {0, 0, 0, 0, 23, 0, 0, 4, 1}}}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.label); });

// ---- worked examples ----

TEST(BlackLevelExamples, FiveRowsInTwoTapsSplitAsRowsZeroToTwoAndThreeToFour) {
  // Row r goes to tap r * 2 / 5, which gives 0, 0, 0, 1, 1 for the five rows. The odd row
  // therefore falls to the first tap, and the fills of 10 and 20 follow that split.
  MarginImage image(kMono12, Layout({{0, 2, 0, 0, 4, 0, 0, 0, 0}, {0, 0, 0, 0, 5, 0, 0, 0, 0}}));
  FillRect(image, 0, 0, 2, 3, 10);
  FillRect(image, 0, 3, 2, 2, 20);
  auto first = MakeBlackStage(2, 1, 1);
  ASSERT_EQ(Measure(*first, image.buffer), KVPR_OK);
  EXPECT_EQ(Param(*first, "ImageBlackLevelLeft"), 10u);
  auto second = MakeBlackStage(2, 1, 2);
  ASSERT_EQ(Measure(*second, image.buffer), KVPR_OK);
  EXPECT_EQ(Param(*second, "ImageBlackLevelLeft"), 20u);
  // The overall level does not depend on the selector: it is the mean over both left taps, (10 +
  // 20) / 2 = 15.
  EXPECT_EQ(Param(*second, "ImageBlackLevel"), 15u);
}

// Measures first with only a left area, then with both sides. Counting the missing right area as
// two zeros would give 202 / 4 = 50 instead of 101.
TEST(BlackLevelExamples, MeanOfAllAveragesIs101Then75) {
  MarginImage image(kMono12, Layout({{0, 1, 0, 0, 3, 0, 0, 1, 0}, {0, 0, 0, 0, 4, 0, 0, 0, 0}}));
  FillRect(image, 0, 0, 1, 2, 100);
  FillRect(image, 0, 2, 1, 2, 102);
  // Without a right area: left alone.
  MarginImage left_only(kMono12,
                        Layout({{0, 1, 0, 0, 4, 0, 0, 0, 0}, {0, 0, 0, 0, 4, 0, 0, 0, 0}}));
  FillRect(left_only, 0, 0, 1, 2, 100);
  FillRect(left_only, 0, 2, 1, 2, 102);
  auto stage = MakeBlackStage(2, 1);
  ASSERT_EQ(Measure(*stage, left_only.buffer), KVPR_OK);
  EXPECT_EQ(Param(*stage, "ImageBlackLevel"), 101u);

  // The right dark area is the last of five columns, column 4. The four averages then sum to 303,
  // and 303 / 4 = 75.75 is cut to 75.
  FillRect(image, 4, 0, 1, 2, 50);
  FillRect(image, 4, 2, 1, 2, 51);
  // The same stage measures a second image, so its earlier averages and their count must be
  // replaced, not added to.
  ASSERT_EQ(Measure(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(Param(*stage, "ImageBlackLevel"), 75u);  // (100 + 102 + 50 + 51) / 4
  EXPECT_EQ(Param(*stage, "ImageBlackLevelLeft"), 100u);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelRight"), 50u);
}

// With one vertical tap, selector 2 has no left or right average, so both read 0 although those
// columns hold 500. Two horizontal taps split the 10 columns into 0 to 4 and 5 to 9, and the
// selector picks the second band.
TEST(BlackLevelExamples, SelectorTwoWithOneVerticalAndTwoHorizontalTaps) {
  MarginImage image(kMono12, Layout({{0, 2, 0, 0, 6, 0, 0, 2, 0}, {0, 2, 0, 0, 3, 0, 0, 2, 0}}));
  // This fill must come first, since the next two overwrite parts of it. Any pixel read from
  // outside the right bands would then lift the 30 or 40 towards 500.
  FillRect(image, 0, 0, 10, 7, 500);  // everything, dark columns included
  FillRect(image, 5, 0, 5, 2, 30);    // top, right-hand column band
  FillRect(image, 5, 5, 5, 2, 40);    // bottom, right-hand column band
  auto stage = MakeBlackStage(1, 2, 2);
  ASSERT_EQ(Measure(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelLeft"), 0u);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelRight"), 0u);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelTop"), 30u);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelBottom"), 40u);
}

// The quotient 10 / 4 = 2.5 must read as 2; rounding to nearest could give 3.
TEST(BlackLevelExamples, AverageIsTheTruncatedQuotient) {
  MarginImage image(kMono8, Layout({{0, 1, 0, 0, 3, 0, 0, 0, 0}, {0, 0, 0, 0, 4, 0, 0, 0, 0}}));
  const uint8_t left[] = {1, 2, 3, 4};  // 10 over 4 pixels
  // The total width is 4, so index r * 4 is the first pixel of row r, the only dark column.
  for (int r = 0; r < 4; ++r) image.Set<uint8_t>(r * 4, left[r]);
  auto stage = MakeBlackStage(1, 1);
  ASSERT_EQ(Measure(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelLeft"), 2u);
}

TEST(BlackLevelExamples, BottomAreaIsReadFromItsOwnRowsTopAfterArea1Top) {
  // Rows: Area1Top 1, Area2Top 2, Area3Top 1, Area4Top 1, active 3, Area4Bottom 1,
  // Area3Bottom 2, Area2Bottom 2, Area1Bottom 1.
  const NineParts parts{{0, 0, 0, 0, 6, 0, 0, 0, 0}, {1, 2, 1, 1, 3, 1, 2, 2, 1}};
  MarginImage image(kMono12, Layout(parts));
  // Each row holds its own number plus 1000, so an average tells which rows were read. The height
  // is 14: the top area is rows 1 and 2, and the bottom area starts at 14 - 1 - 2 = 11. The means
  // 1001.5 and 1011.5 are cut to 1001 and 1011.
  for (int32_t r = 0; r < 14; ++r) FillRect(image, 0, r, 6, 1, static_cast<uint16_t>(1000 + r));
  auto stage = MakeBlackStage(1, 1);
  ASSERT_EQ(Measure(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelTop"), (1001u + 1002u) / 2);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelBottom"), (1011u + 1012u) / 2);
}

TEST(BlackLevelExamples, NoDarkAreasGiveZeros) {
  MarginImage image(kMono12, Layout({{3, 0, 2, 1, 8, 1, 2, 0, 3}, {1, 0, 1, 1, 5, 1, 1, 0, 1}}));
  image.FillRandom(2, 4096, 1);
  // Without a dark area there is no average to divide by, and the stage must still succeed and
  // publish 0. Eight workers are asked for here, where the other tests leave the count at 0.
  auto stage = MakeBlackStage(2, 2, 1, 8);
  // The 99 must not survive to the checks below, where the overall level has to be 0.
  stage->SetParamDouble("ImageBlackLevel", 99);
  ASSERT_EQ(Measure(*stage, image.buffer), KVPR_OK);
  for (const char* name : {"ImageBlackLevel", "ImageBlackLevelLeft", "ImageBlackLevelRight",
                           "ImageBlackLevelTop", "ImageBlackLevelBottom"}) {
    EXPECT_EQ(Param(*stage, name), 0u) << name;
  }
}

// ---- tap parameters ----

TEST(BlackLevelTaps, SeventeenTapsAreRefusedAndNeverMeasuredWith) {
  // With two taps over 34 rows, the second tap covers rows 17 to 33, which hold 9. Measuring with
  // the refused 17 taps would give tap 2 rows 2 and 3, which hold 7, so the value read below shows
  // which count was used.
  MarginImage image(kMono12, Layout({{0, 2, 0, 0, 5, 0, 0, 0, 0}, {0, 0, 0, 0, 34, 0, 0, 0, 0}}));
  for (int32_t r = 0; r < 34; ++r)
    FillRect(image, 0, r, 2, 1, static_cast<uint16_t>(r < 17 ? 7 : 9));
  auto stage = MakeBlackStage(2, 3, 2);
  int32_t result = KVPR_OK;
  std::string log =
      kvtest::LoggedAt(4, [&] { result = stage->SetParamDouble("NumberVerticalTaps", 17); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_NE(log.find("DIRI_CalculateBlackLevel: vertical taps out of range 0<17<16\n"),
            std::string::npos);
  // The refused value stays in its parameter; the counts in force measure.
  EXPECT_EQ(Param(*stage, "NumberVerticalTaps"), 17u);
  // The environment holds the counts the stage measures with, apart from the parameters, which
  // hold the last value written.
  const auto* env = static_cast<const BlackLevelEnvironment*>(stage->private_data);
  EXPECT_EQ(env->vertical_taps, 2u);
  ASSERT_EQ(Measure(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelLeft"), 9u);  // tap 2 of 2: rows 17 to 33
  // The array is indexed from 0, so entries 2 and up lie past the two taps in force.
  for (uint32_t t = 2; t < kBlackLevelMaxTaps; ++t) EXPECT_EQ(env->left[t], 0u);

  // Every later parameter change answers the refusal until the count is valid.
  kvtest::LoggedAt(100, [&] { result = stage->SetParamDouble("ImageBlackLevel", 5); });
  // The value 5 is not at fault: a change to one parameter checks the tap parameters too, and the
  // vertical count is still 17. Writing a valid count ends the refusals, and 16 itself is allowed.
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_EQ(stage->SetParamDouble("NumberVerticalTaps", 16), KVPR_OK);
}

// The horizontal count is checked before the selector, and each value comes into force as soon as
// its own check passes. A refusal stops the sequence there, so values checked earlier are taken
// and later ones keep their old setting.
TEST(BlackLevelTaps, ARefusedValueLeavesItselfAndTheLaterOnesInForce) {
  auto stage = MakeBlackStage(2, 3, 2);
  const auto* env = static_cast<const BlackLevelEnvironment*>(stage->private_data);
  int32_t result = KVPR_OK;
  std::string log = kvtest::LoggedAt(4, [&] {
    // Writing the field directly runs no check, so the 5 waits until the next SetParamDouble call
    // looks at all the tap parameters.
    stage->params.TapSelector = 5;  // stored without a check
    result = stage->SetParamDouble("NumberHorizontalTaps", 0);
  });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_NE(log.find("DIRI_CalculateBlackLevel: horizontal taps out of range 0<0<16\n"),
            std::string::npos);
  EXPECT_EQ(env->horizontal_taps, 3u);
  EXPECT_EQ(env->tap_selector, 2u);  // checked after the refused one: not taken

  log = kvtest::LoggedAt(4, [&] {
    // This replaces the refused 0 still held in the parameter. Without it the horizontal check
    // would fail again and the selector would not be reached.
    stage->params.NumberHorizontalTaps = 4;
    result = stage->SetParamDouble("TapSelector", 17);
  });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_NE(log.find("DIRI_CalculateBlackLevel: tap selector out of range 0<17<16\n"),
            std::string::npos);
  EXPECT_EQ(env->horizontal_taps, 4u);  // checked before the selector: taken
  EXPECT_EQ(env->tap_selector, 2u);
}

// The image is measured once. The stage keeps the averages of both taps, rows 0 to 2 and rows 3 to
// 5, so a new selector only changes which ones are published and needs no second pass.
TEST(BlackLevelTaps, ChangingTheSelectorPublishesTheStoredAveragesOfThatTap) {
  MarginImage image(kMono12, Layout({{0, 1, 0, 0, 4, 0, 0, 1, 0}, {0, 0, 0, 0, 6, 0, 0, 0, 0}}));
  FillRect(image, 0, 0, 1, 3, 11);
  FillRect(image, 0, 3, 1, 3, 22);
  FillRect(image, 5, 0, 1, 3, 33);
  FillRect(image, 5, 3, 1, 3, 44);
  auto stage = MakeBlackStage(2, 1, 1);
  ASSERT_EQ(Measure(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelLeft"), 11u);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelRight"), 33u);
  ASSERT_EQ(stage->SetParamDouble("TapSelector", 2), KVPR_OK);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelLeft"), 22u);
  EXPECT_EQ(Param(*stage, "ImageBlackLevelRight"), 44u);
}

TEST(BlackLevelTaps, InitializeSetsOneTapAndTheSelectorOne) {
  // No parameter is set on this stage, so the values read are the ones it starts with.
  auto stage = kvtest::MakeStage(KVP_PROC_TYPE_CalculateBlackLevel, 0);
  EXPECT_EQ(Param(*stage, "TapSelector"), 1u);
  EXPECT_EQ(Param(*stage, "NumberVerticalTaps"), 1u);
  EXPECT_EQ(Param(*stage, "NumberHorizontalTaps"), 1u);
  // The stage is destroyed inside the capture because the DeInitialize message is written during
  // its destruction.
  std::string log = kvtest::LoggedAt(1, [&] { stage.reset(); });
  EXPECT_NE(log.find("DIRI_CalculateBlackLevel DeInitialize\n"), std::string::npos);
}

// ---- refused layouts ----

TEST(BlackLevelLayouts, OuterAreasPaddingAndOversizedLayoutsAreRefused) {
  // Each case changes one field of an accepted layout. The lambdas capture nothing, which lets
  // them convert to plain function pointers.
  struct Case {
    const char* label;
    void (*change)(ImageBufferDimensions* d);
  } cases[] = {
      {"Area0Left", [](ImageBufferDimensions* d) { d->Area0Left = 1; }},
      {"Area5Bottom", [](ImageBufferDimensions* d) { d->Area5Bottom = 2; }},
      {"LinePadding", [](ImageBufferDimensions* d) { d->LinePadding = 4; }},
  };
  for (const Case& c : cases) {
    ImageBufferDimensions d = Layout({{0, 2, 0, 0, 6, 0, 0, 2, 0}, {0, 1, 0, 0, 4, 0, 0, 1, 0}});
    c.change(&d);
    // The totals grow with the outer areas so that the parts still add up, and the refusal is then
    // due to the area itself. Area0Left makes the width 11 and Area5Bottom makes the height 8;
    // line padding is not part of either total.
    d.TotalWidth += d.Area0Left;
    d.TotalHeight += d.Area5Bottom;
    MarginImage image(kMono12, d);
    auto stage = MakeBlackStage(1, 1);
    int32_t result = KVPR_OK;
    std::string log = kvtest::LoggedAt(4, [&] { result = Measure(*stage, image.buffer); });
    EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS) << c.label;
    EXPECT_NE(log.find("DIRI_CalculateBlackLevel: PrepareProcessing error - image layout not "
                       "supported\n"),
              std::string::npos)
        << c.label;
  }

  // An owned buffer whose dimensions grew past its allocation.
  ImageBuffer grown;
  grown.SetFormat(kMono12);
  grown.SetDimensionsSimple(8, 8, 0);
  ASSERT_EQ(grown.Allocate(), KVPR_OK);
  ImageBufferDimensions big =
      Layout({{0, 4, 0, 0, 300, 0, 0, 4, 0}, {0, 2, 0, 0, 200, 0, 0, 2, 0}});
  // SetDimensions accepts the larger record and leaves the memory as it was. The buffer now
  // describes 308 by 204 pixels over an allocation made for 8 by 8, so the stage has to compare
  // the layout with the allocated size before it reads.
  ASSERT_EQ(grown.SetDimensions(&big), KVPR_OK);
  auto stage = MakeBlackStage(1, 1);
  int32_t result = KVPR_OK;
  kvtest::LoggedAt(100, [&] { result = Measure(*stage, grown); });
  EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
}

}  // namespace

}  // namespace black_level_test
