// The bad-pixel correction pass: defects injected into smooth images come
// back within 1 % of full scale, disabled lists leave images alone, every
// sample layout and sample width against the reference pass, defects and
// images that do not match the sensor stay inside their memory, and an
// image that arrives while the lists are being edited is refused whole.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/API/kvProc/bad_pixels_test_support.h"
#include "tests/API/kvProc/stage_test_support.h"

namespace bad_pixels_correction_test {

namespace {

using kvtest::AddDefect;
using kvtest::AttachedImage;
using kvtest::Command;
using kvtest::EnvOf;
using kvtest::MakeBadPixelStage;
using kvtest::Set;

// The largest 16-bit sample. It also serves as the hot value written over injected points and
// rows.
constexpr uint32_t kFullScale16 = 65535;
// Integer division makes this 655 counts, so a corrected pixel whose smooth value is 20000 may end
// anywhere from 19345 to 20655.
constexpr uint32_t kTolerance16 = kFullScale16 / 100;  // 1 % of full scale

// In-place mode is set before the buffer is attached, and the corrected pixels then land in the
// memory of the same image. Callers that compare before and after must therefore keep their own
// copy. The stage's result is handed back unchecked, because some tests expect a refusal.
int32_t ProcessInPlace(ImageProcessor& stage, ImageBuffer& image) {
  stage.SetInPlaceProcessing(true);
  stage.SetInputBuffer(&image);
  return stage.ProcessImage();
}

// Reads one 16-bit sample. The row step is TotalWidth * 2 bytes with no line padding added, so
// this fits only unpadded images with one two-byte sample per pixel. For a width of 80, (3, 2)
// lies at byte (2 * 80 + 3) * 2 = 326. The copy through memcpy also works when the address is not
// aligned to two bytes.
uint16_t Sample16(AttachedImage& image, int x, int y) {
  uint16_t v;
  std::memcpy(
      &v, image.first() + (static_cast<size_t>(y) * image.buffer.dimensions.TotalWidth + x) * 2, 2);
  return v;
}

// Uses the same address rule as Sample16, so a value written here is read back from the same
// place.
void SetSample16(AttachedImage& image, int x, int y, uint16_t v) {
  std::memcpy(image.first() + (static_cast<size_t>(y) * image.buffer.dimensions.TotalWidth + x) * 2,
              &v, 2);
}

// ---- ground truth ----

struct Defects {
  std::vector<std::pair<int, int>> points;
  std::vector<int> columns;
  std::vector<int> rows;
  // True when any of the three lists covers the pixel. A pixel where a column and a row cross
  // counts once, which matters for the tally of corrected pixels.
  bool Contains(int x, int y) const {
    for (auto [px, py] : points) {
      if (px == x && py == y) return true;
    }
    for (int c : columns) {
      if (c == x) return true;
    }
    for (int r : rows) {
      if (r == y) return true;
    }
    return false;
  }
};

struct GroundTruthCase {
  const char* label;
  uint32_t format;
  int width, height;
  // The smooth value of (x, y); for a Bayer image each colour is its own
  // smooth plane.
  uint16_t (*value)(int x, int y);
  // Each position is used twice: it is given to the stage as a defect and decides which pixels are
  // overwritten in the image.
  Defects defects;
};

// Rises gently, so the mean of nearby pixels stays close to the true value. Over 80 x 60 it runs
// from 12000 to 18490, at (79, 59), and never wraps in 16 bits.
uint16_t SmoothMono(int x, int y) {
  return static_cast<uint16_t>(12000 + 40 * x + 30 * y + x * x / 4);
}

uint16_t SmoothBayer(int x, int y) {
  // Gives 0 to 3 by position in the 2 x 2 cell; (3, 2) gives 0 * 2 + 1 = 1.
  const int colour = (y % 2) * 2 + (x % 2);  // RG / GB
  // The planes differ by far more than the 655 counts of tolerance for most pairs: averaging a
  // colour of base 20000 with neighbours of base 30000 would miss by thousands. The test thus
  // shows whether neighbours are taken from the defect's own colour.
  const int base[] = {20000, 30000, 31000, 9000};
  return static_cast<uint16_t>(base[colour] + 25 * x + 35 * y + (x * y) / 16);
}

class GroundTruth : public ::testing::TestWithParam<GroundTruthCase> {};

TEST_P(GroundTruth, InjectedPointsColumnAndRowComeBackWithinOnePercent) {
  const GroundTruthCase& c = GetParam();
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, c.width, c.height);

  AttachedImage image(c.format, c.width, c.height);
  // The neighbour step comes from the input's colour filter.
  stage->SetInputBuffer(&image.buffer);
  // Columns and rows are added with 0 for the coordinate that does not apply to them.
  for (auto [x, y] : c.defects.points) ASSERT_EQ(AddDefect(*stage, kBplTypePoint, x, y), KVPR_OK);
  for (int x : c.defects.columns) ASSERT_EQ(AddDefect(*stage, kBplTypeColumn, x, 0), KVPR_OK);
  for (int y : c.defects.rows) ASSERT_EQ(AddDefect(*stage, kBplTypeRow, 0, y), KVPR_OK);
  kvtest::UpdateAndEnable(*stage);

  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      // Hot points and rows, dark columns.
      uint16_t v = c.value(x, y);
      if (c.defects.Contains(x, y)) {
        // Where a column and a row cross, the column wins and the pixel is written as 0. Both
        // extremes lie far from the smooth values, so a defect averaged in as a neighbour would
        // pull the result away.
        bool in_column = false;
        for (int col : c.defects.columns) in_column = in_column || col == x;
        v = in_column ? 0 : kFullScale16;
      }
      SetSample16(image, x, y, v);
    }
  }
  ASSERT_EQ(ProcessInPlace(*stage, image.buffer), KVPR_OK);

  int corrected = 0;
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      // The true value is computed again from the formula, because the in-place pass has
      // overwritten the image.
      const int original = c.value(x, y);
      const int now = Sample16(image, x, y);
      if (c.defects.Contains(x, y)) {
        // A defect only has to come close, while every other pixel must match exactly.
        EXPECT_LE(std::abs(now - original), static_cast<int>(kTolerance16))
            << c.label << " defect at " << x << "," << y << " original " << original;
        ++corrected;
      } else {
        ASSERT_EQ(now, original) << c.label << " untouched pixel at " << x << "," << y;
      }
    }
  }
  // One full column and one full row share one pixel, giving 60 + 80 - 1 = 139. The Mono16 case
  // corrects 145 pixels with its six points, and the BayerRG16 case 204 with its second column.
  // The check keeps the loop from passing with hardly any defects visited.
  EXPECT_GT(corrected, c.width + c.height - 1);
}

// The points include image corners, where neighbours exist on only some sides. The label becomes
// part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SmoothImages, GroundTruth,
    ::testing::Values(
        GroundTruthCase{"Mono16",
                        kvtest::kBpMono16,
                        80,
                        60,
                        SmoothMono,
                        {{{10, 10}, {40, 22}, {70, 50}, {0, 0}, {79, 59}, {79, 0}}, {25}, {40}}},
        GroundTruthCase{
            "BayerRG16",
            kvtest::kBpBayerRG16,
            80,
            60,
            SmoothBayer,
            {{{10, 11}, {51, 30}, {60, 7}, {0, 0}, {79, 59}, {1, 58}}, {31, 62}, {20}}}),
    [](const ::testing::TestParamInfo<GroundTruthCase>& info) { return info.param.label; });

// ---- disabled lists ----

TEST(BadPixelsDisabled, ImagesPassUnchangedUntilTheCurrentListIsEnabled) {
  auto stage = MakeBadPixelStage();
  AttachedImage image(kvtest::kBpMono16, 32, 24);
  image.FillPattern();
  // A copy of the whole memory, so each later comparison covers every byte and not just the defect
  // positions.
  const std::vector<uint8_t> original = image.memory();

  // A fresh processor.
  ASSERT_EQ(ProcessInPlace(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(image.memory(), original);

  kvtest::SetFullSize(*stage, 32, 24);
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 5, 5), KVPR_OK);
  ASSERT_EQ(AddDefect(*stage, kBplTypeColumn, 9, 0), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  // Up to date but not enabled.
  ASSERT_EQ(ProcessInPlace(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(image.memory(), original);

  // The USER0 list enabled: the defects are FACTORY defects.
  ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorUser0), KVPR_OK);
  // Enable acts on the list chosen by the selector just before, so the order of the two commands
  // matters.
  ASSERT_EQ(Command(*stage, kvtest::kCmdEnable, 1), KVPR_OK);
  ASSERT_EQ(ProcessInPlace(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(image.memory(), original);

  // Enabling the IN_CAMERA list has no effect.
  ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorInCamera), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdEnable, 1), KVPR_OK);
  // The command itself reports success, so the effect is checked by reading the value back and by
  // looking at the flag in the environment.
  EXPECT_EQ(kvtest::Select(*stage, kvtest::kCmdEnable).value, 0u);
  EXPECT_EQ(EnvOf(*stage)->enabled[2], 0);

  // FACTORY on, then off again.
  ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorFactory), KVPR_OK);
  ASSERT_EQ(Command(*stage, kvtest::kCmdEnable, 1), KVPR_OK);
  ASSERT_EQ(ProcessInPlace(*stage, image.buffer), KVPR_OK);
  // Shows that the defects do change this image once their list is on. Without this, the unchanged
  // results above could come from a list that has no effect.
  EXPECT_NE(image.memory(), original);
  // The pass worked in place, so the pattern is restored before the next run. FACTORY is still
  // selected, and the following command switches that list off.
  image.memory() = original;
  ASSERT_EQ(Command(*stage, kvtest::kCmdEnable, 0), KVPR_OK);
  ASSERT_EQ(ProcessInPlace(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(image.memory(), original);
}

TEST(BadPixelsDisabled, DefectWithoutUsableNeighboursKeepsItsValue) {
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 16, 16);
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 0, 0), KVPR_OK);
  kvtest::UpdateAndEnable(*stage);
  // Held by reference, so the changes to the neighbour count and offsets below reach the list the
  // stage reads. They come after the update and no further update follows in this test.
  BADITEM& point = kvtest::Current(*stage).points.items[0];
  // Of the eight pixels around a corner, only the right, lower and diagonal ones lie on the
  // sensor.
  ASSERT_EQ(point.neighbour_count, 3u);

  // A 1 x 1 image: the defect lies inside, its three neighbours outside.
  AttachedImage one(kvtest::kBpMono16, 1, 1);
  SetSample16(one, 0, 0, 4321);
  ASSERT_EQ(ProcessInPlace(*stage, one.buffer), KVPR_OK);
  EXPECT_EQ(Sample16(one, 0, 0), 4321);

  // No neighbours at all.
  point.neighbour_count = 0;
  AttachedImage four(kvtest::kBpMono16, 2, 2);
  four.FillPattern();
  const auto before = four.memory();
  ASSERT_EQ(ProcessInPlace(*stage, four.buffer), KVPR_OK);
  EXPECT_EQ(four.memory(), before);

  // Neighbours 10 and 11 give 10 (truncating division).
  point.neighbour_count = 2;
  // Offsets are relative to the defect at (0, 0), so these two entries name (1, 0) and (0, 1).
  point.dx[0] = 1;
  point.dy[0] = 0;
  point.dx[1] = 0;
  point.dy[1] = 1;
  // The defect's own 500 must stay out of the mean: (10 + 11) / 2 gives 10, while including it
  // would give 521 / 3 = 173.
  SetSample16(four, 0, 0, 500);
  SetSample16(four, 1, 0, 10);
  SetSample16(four, 0, 1, 11);
  // This pixel is adjacent but not in the neighbour list. Counting it would give (10 + 11 + 99) /
  // 3 = 40.
  SetSample16(four, 1, 1, 99);
  ASSERT_EQ(ProcessInPlace(*stage, four.buffer), KVPR_OK);
  EXPECT_EQ(Sample16(four, 0, 0), 10);
  EXPECT_EQ(Sample16(four, 1, 0), 10);
  EXPECT_EQ(Sample16(four, 0, 1), 11);
  EXPECT_EQ(Sample16(four, 1, 1), 99);
}

// ---- sample layouts against the reference ----

struct LayoutCase {
  const char* label;
  uint32_t format;
  // Tells the reference pass how samples lie in memory; its first number is the bytes per sample.
  kvtest::SampleLayout layout;
  uint32_t color_mosaic;  // for the neighbour step
};

class BadPixelsLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(BadPixelsLayouts, EverySampleOfADefectIsTheMeanOfItsNeighboursSamples) {
  const LayoutCase& c = GetParam();
  // The result must be the same bytes for both worker counts, so dividing the work may not change
  // any sample.
  for (uint32_t workers : {0u, 3u}) {
    auto stage = MakeBadPixelStage(workers);
    constexpr int kWidth = 37;
    constexpr int kHeight = 23;
    kvtest::SetFullSize(*stage, kWidth, kHeight);
    // A fixed seed per format and worker count keeps the number sequence repeatable.
    std::mt19937 random(c.format ^ workers);
    for (int i = 0; i < 40; ++i) {
      // Random positions can repeat, and the result is not asserted here, so the test does not
      // depend on how a duplicate is answered. The expected image is derived from the stage's own
      // lists, whatever they end up holding.
      AddDefect(*stage, kBplTypePoint, random() % kWidth, random() % kHeight, random() % 3);
    }
    ASSERT_EQ(AddDefect(*stage, kBplTypeColumn, 12, 0), KVPR_OK);
    ASSERT_EQ(AddDefect(*stage, kBplTypeRow, 0, 7), KVPR_OK);
    // USER0 defects too; a FACTORY defect's neighbour may be one of them.
    ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorUser0), KVPR_OK);
    for (int i = 0; i < 20; ++i) {
      AddDefect(*stage, kBplTypePoint, random() % kWidth, random() % kHeight);
    }
    // Set before either list is brought up to date, since the neighbour step depends on it.
    ASSERT_EQ(Set(*stage, "ProcessInputImageColorMosaic", c.color_mosaic), KVPR_OK);
    // This call covers USER0, the selected list; the selector then moves to FACTORY so that both
    // lists are enabled for the pass.
    kvtest::UpdateAndEnable(*stage);
    ASSERT_EQ(Command(*stage, kvtest::kCmdListSelector, kBplSelectorFactory), KVPR_OK);
    kvtest::UpdateAndEnable(*stage);

    // Margins on every side: defects are placed by the active area's
    // position in the frame.
    AttachedImage image(c.format, kWidth, kHeight, 0, 1);
    // The areas add up to the full frame: 2 + 1 + 32 + 2 = 37 columns and 1 + 20 + 2 = 23 rows.
    // The totals match the size the image was created with, so its memory still fits.
    ImageBufferDimensions d{};
    d.Area1Left = 2;
    d.Area3Left = 1;
    d.ActiveAreaWidth = kWidth - 5;
    d.Area2Right = 2;
    d.Area1Top = 1;
    d.ActiveAreaHeight = kHeight - 3;
    d.Area4Bottom = 2;
    d.TotalWidth = kWidth;
    d.TotalHeight = kHeight;
    ASSERT_EQ(image.buffer.SetDimensions(&d), KVPR_OK);
    // Random bytes make neighbouring samples differ, so a wrong neighbour or a wrong sample order
    // is likely to show up in the comparison.
    for (uint8_t& byte : image.memory()) byte = static_cast<uint8_t>(random());
    const std::vector<uint8_t> original = image.memory();
    std::vector<uint8_t> expected = original;
    // The reference works on a copy and starts at data_offset, past the bytes in front of the
    // first pixel.
    kvtest::ReferencePass(EnvOf(*stage), expected.data() + image.buffer.data_offset, d, c.layout);
    // If the reference changed nothing, a stage that did nothing would pass too.
    ASSERT_NE(expected, original) << "the case corrects something";

    stage->SetInPlaceProcessing(true);
    stage->SetInputBuffer(&image.buffer);
    ASSERT_EQ(stage->ProcessImage(), KVPR_OK) << c.label;
    EXPECT_EQ(image.memory(), expected) << c.label << " workers " << workers;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BadPixelsLayouts,
    ::testing::Values(LayoutCase{"Mono8", 0x01080001, {1, 1, 1, false}, 0},
                      LayoutCase{"BayerRG8", 0x01080009, {1, 1, 1, false}, 1},
                      LayoutCase{"Mono16", 0x01100007, {2, 1, 1, false}, 0},
                      LayoutCase{"BayerGB12", 0x01100013, {2, 1, 1, false}, 6},
                      LayoutCase{"Mono32", 0x01200111, {4, 1, 1, false}, 0},
                      LayoutCase{"Private24", 0x80000018, {4, 1, 1, false}, 0},
                      LayoutCase{"TwoSamples8", 0x80410008, {1, 2, 2, false}, 0},
                      LayoutCase{"TwoSamples16Bayer", 0x80410410, {2, 2, 2, false}, 1},
                      LayoutCase{"TwoPlanes8", 0x80510008, {1, 2, 4, true}, 0},
                      LayoutCase{"TwoPlanes10", 0x8051000A, {2, 2, 4, true}, 0},
                      LayoutCase{"FourSamples8", 0x80520008, {1, 4, 4, false}, 0},
                      LayoutCase{"FourSamples10", 0x8052000A, {2, 4, 4, false}, 0},
                      LayoutCase{"TofCfa16Bits8", 0x80AB0F08, {1, 2, 2, false}, 16},
                      LayoutCase{"TofCfa16Bits12", 0x80AB0F0C, {2, 2, 2, false}, 16},
                      LayoutCase{"TofOneSample12", 0x80A05F0C, {2, 1, 1, false}, 17},
                      LayoutCase{"Polarized8", 0x80000508, {1, 1, 1, false}, 7},
                      LayoutCase{"Polarized8Step4", 0x80000508, {1, 1, 1, false}, 9}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return info.param.label; });

TEST(BadPixelsLayouts, ImageLargerThanItsMemoryIsRefusedUntouched) {
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 16, 400);
  // This defect sits at byte (4 * 16 + 4) * 2 = 136, inside the 512 bytes of a 16 x 16 image. The
  // next one sits at byte 12488, far outside. The image has to be refused as a whole, not
  // corrected up to the point where memory ends.
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 4, 4), KVPR_OK);
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 4, 390), KVPR_OK);
  kvtest::UpdateAndEnable(*stage);
  // A buffer that owns memory for 16 x 16 and then claims 16 x 400.
  ImageBuffer image;
  image.SetFormat(kvtest::kBpMono16);
  ASSERT_EQ(image.SetDimensionsSimple(16, 16, 0), KVPR_OK);
  ASSERT_EQ(image.Allocate(), KVPR_OK);
  std::memset(image.data, 0x5A, image.allocated_size);
  // Only the described size grows. The assertion that follows confirms that the allocation stays
  // below the 12800 bytes that 16 x 400 would need.
  ASSERT_EQ(image.SetDimensionsSimple(16, 400, 0), KVPR_OK);
  ASSERT_LT(image.allocated_size, 16u * 400u * 2u);
  std::string log;
  int32_t result = KVPR_OK;
  // The lambda passes the result out by reference, because the helper's return value is the
  // captured log text.
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = ProcessInPlace(*stage, image); });
  EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
  EXPECT_NE(log.find("DIRI_BadPixelsCorrection: Image of 16x400 beyond its buffer\n"),
            std::string::npos)
      << log;
  for (uint32_t i = 0; i < image.allocated_size; ++i) ASSERT_EQ(image.data[i], 0x5A) << i;
  // This test allocated the pixel memory itself, so it releases it after the last read.
  image.Deallocate();
}

// ---- defects and images that do not match the sensor ----

TEST(BadPixelsBounds, DefectsOutsideTheSensorAndSmallImagesStayInsideTheirMemory) {
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 64, 48);
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 1, 1), KVPR_OK);
  // Points, columns and rows are added straight to the current list below, bypassing the commands.
  BPL_ENV* env = EnvOf(*stage);
  BADITEMSLIST* list = BPL_CurrentList(env);
  ASSERT_NE(list, nullptr);
  // Coordinates the commands cannot give but a defect-list text can.
  const std::pair<int32_t, int32_t> outside[] = {
      {-5, -3},       {-1, 10}, {10, -1}, {69, 3}, {3, 60}, {64, 48}, {INT32_MAX, INT32_MIN},
      {INT32_MIN, 7}, {63, 47}, {0, 47}};
  // The list accepts these positions, so the pass has to do the bounds checks. The extreme values
  // matter because adding a neighbour offset to INT32_MAX does not fit in 32 bits. (64, 48) is
  // just past the last pixel and (63, 47) is that pixel.
  for (auto [x, y] : outside) ASSERT_EQ(AddPoint(env, list, 0, x, y), KVPR_OK);
  ASSERT_EQ(AddColumn(env, list, 0, -2), KVPR_OK);
  ASSERT_EQ(AddColumn(env, list, 0, 70), KVPR_OK);
  ASSERT_EQ(AddRow(env, list, 0, -9), KVPR_OK);
  // Row 47 is the last sensor row. It is missing from the 63 x 47 image but present in the 5 x 60
  // one, so whether a defect applies depends on the image and not only on the sensor.
  ASSERT_EQ(AddRow(env, list, 0, 47), KVPR_OK);
  kvtest::UpdateAndEnable(*stage);

  // Covers an empty image, images smaller than the sensor, and images longer in one direction. In
  // the 70 x 4 image the point (69, 3), outside the sensor, is the last pixel. The offset moves
  // the first pixel away from the start of the memory.
  const struct {
    int width, height, padding;
    uint32_t offset;
  } shapes[] = {{0, 0, 0, 0},   {1, 1, 0, 0},   {3, 2, 0, 1},  {8, 6, 0, 3},
                {64, 48, 0, 0}, {63, 47, 0, 2}, {5, 60, 0, 0}, {70, 4, 0, 0}};
  for (const auto& shape : shapes) {
    // One-byte samples, two-byte samples and a two-plane layout, since each finds its samples
    // differently.
    for (uint32_t format : {kvtest::kBpMono8, kvtest::kBpMono16, 0x8051000Au}) {
      AttachedImage image(format, shape.width, shape.height, shape.padding, shape.offset);
      image.FillPattern(shape.width);
      std::vector<uint8_t> expected = image.memory();
      pixel_format_info_t info{};
      ASSERT_EQ(ImageBuffer::GetPixelInfoFromFormat(format, &info), KVPR_OK);
      const kvtest::SampleLayout layout =
          format == 0x8051000Au ? kvtest::SampleLayout{2, 2, 4, true}
                                : kvtest::SampleLayout{info.data_bits == 8 ? 1u : 2u, 1, 1, false};
      // Both passes read the same environment, so they see the same defects.
      kvtest::ReferencePass(env, expected.data() + shape.offset, image.buffer.dimensions, layout);
      ASSERT_EQ(ProcessInPlace(*stage, image.buffer), KVPR_OK)
          << shape.width << "x" << shape.height;
      // Compares the bytes before the first pixel and any padding as well, so a stray write inside
      // the memory is noticed.
      EXPECT_EQ(image.memory(), expected) << shape.width << "x" << shape.height << " " << format;
    }
  }
  // The AZC moves every defect: what lay inside now lies outside, and the
  // other way round.
  ASSERT_EQ(Set(*stage, "BadPixelsCorrectionAbsoluteOffsetX", 50), KVPR_OK);
  ASSERT_EQ(Set(*stage, "BadPixelsCorrectionAbsoluteOffsetY", 40), KVPR_OK);
  // The lists are brought up to date after both offsets are set and before the next image, so the
  // pass and the reference use the moved defects.
  ASSERT_EQ(Command(*stage, kvtest::kCmdUpdateCurrent, 1), KVPR_OK);
  AttachedImage image(kvtest::kBpMono16, 64, 48);
  image.FillPattern(7);
  std::vector<uint8_t> expected = image.memory();
  kvtest::ReferencePass(env, expected.data(), image.buffer.dimensions, {2, 1, 1, false});
  ASSERT_EQ(ProcessInPlace(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(image.memory(), expected);
}

// ---- edits and images ----

// Holds the lists' lock on a thread of its own until released.
class EditInProgress {
 public:
  // The lock needs a second thread because a Win32 mutex can be taken again by the thread that
  // owns it: held by the test's own thread, it would not block a call made from there. The
  // constructor returns only once the other thread owns the lock, so the caller can rely on it at
  // once.
  explicit EditInProgress(BPL_ENV* env) : env_(env) {
    // Started in the body and not in the initialiser list: thread_ is declared before the mutex,
    // condition and flags, which must all exist before the lambda uses them.
    thread_ = std::thread([this] {
      WaitForSingleObject(env_->busy, INFINITE);
      {
        // The inner block ends this lock before mutex_ is locked again below; a std::mutex may not
        // be locked twice by one thread.
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
      }
      changed_.notify_all();
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate covers spurious wake-ups and a release that was requested before this wait
      // began.
      changed_.wait(lock, [this] { return release_; });
      // Must run on this thread, since only the owner of a Win32 mutex can release it.
      ReleaseMutex(env_->busy);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  // Sets the flag under the mutex so the waiting thread cannot miss it, then wakes that thread.
  ~EditInProgress() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    // Waits until the lists' lock has been released, so it is free once the object is gone. A
    // std::thread destroyed while still joinable would end the program.
    thread_.join();
  }

 private:
  // Not owned; the stage behind it has to outlive this object.
  BPL_ENV* env_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // This flag and release_ are read and written only under mutex_.
  bool held_ = false;
  bool release_ = false;
};

TEST(BadPixelsEdits, ImageArrivingWhileAListIsEditedIsRefusedAndLeftUnchanged) {
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, 16, 16);
  ASSERT_EQ(AddDefect(*stage, kBplTypePoint, 6, 6), KVPR_OK);
  kvtest::UpdateAndEnable(*stage);
  AttachedImage image(kvtest::kBpMono16, 16, 16);
  image.FillPattern();
  const auto before = image.memory();
  {
    EditInProgress edit(EnvOf(*stage));
    // The stage has to refuse at once. Waiting for the lock would hang the test, because the lock
    // is released only when this block ends.
    EXPECT_EQ(ProcessInPlace(*stage, image.buffer), KVPR_PROCESSOR_EXECUTION_DISABLED);
    EXPECT_EQ(image.memory(), before);
  }
  // The same image and lists succeed after the release, so the refusal came from the held lock and
  // did not leave the stage disabled.
  EXPECT_EQ(ProcessInPlace(*stage, image.buffer), KVPR_OK);
  EXPECT_NE(image.memory(), before);
}

}  // namespace

}  // namespace bad_pixels_correction_test
