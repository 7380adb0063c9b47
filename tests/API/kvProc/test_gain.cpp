// The digital-gain stage: each colour plane against OpenCV's convertTo, the
// worked examples, the gains' placement by colour filter, partitions, and
// every row kernel against the scalar one at every width and alignment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_Gain.h"
#include "API/kvProc/processing/processors/DIRI_Gain_kernels.h"
#include "tests/API/kvProc/crop_gain_test_support.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace gain_test {

namespace {

using kvtest::MakeStage;
using kvtest::MarginImage;

using namespace kvtest::pixel_formats;
constexpr uint32_t kBayerBG10 = 0x0110000F;
constexpr uint32_t kBayerGR14 = 0x01100109;

struct Gains {
  double red, green, blue;
};

// A refused gain is reported through EXPECT rather than ASSERT, because ASSERT macros return
// without a value and so can't be used in a function that returns the stage.
std::unique_ptr<ImageProcessor> MakeGainStage(uint32_t workers, Gains g) {
  auto stage = MakeStage(KVP_PROC_TYPE_Gain, workers);
  EXPECT_EQ(stage->SetParamDouble("WhiteBalanceGainRed", g.red), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("WhiteBalanceGainGreen", g.green), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("WhiteBalanceGainBlue", g.blue), KVPR_OK);
  return stage;
}

// The input buffer also receives the result, so the samples are overwritten. A test that needs the
// originals must copy them before calling this, and a second call applies the gains to the already
// scaled samples.
int32_t RunInPlace(ImageProcessor& stage, ImageBuffer& image) {
  stage.SetInPlaceProcessing(true);
  stage.SetInputBuffer(&image);
  return stage.ProcessImage();
}

// ---- against OpenCV ----

struct PlaneCase {
  const char* label;
  uint32_t format;
  uint32_t bits;
  int32_t width, height;
  uint32_t black;
  uint32_t workers;
};

class GainPlanes : public ::testing::TestWithParam<PlaneCase> {};

// Gain of the colour at (column parity, row parity) of a filter.
double GainAt(uint32_t cfa, int x, int y, Gains g) {
  // Colour indexes are 0 for red, 1 for green and 2 for blue, and x and y are parities, 0 or 1.
  // Each layout has green on one diagonal. For code 1 the cell reads red, green over green, blue,
  // so (1, 1) gives 2 and the blue gain.
  const int colour = [&] {
    switch (cfa) {
      case 1:
        return y == 0 ? (x == 0 ? 0 : 1) : (x == 0 ? 1 : 2);
      case 4:
        return y == 0 ? (x == 0 ? 2 : 1) : (x == 0 ? 1 : 0);
      case 5:
        return y == 0 ? (x == 0 ? 1 : 0) : (x == 0 ? 2 : 1);
      // Every code without its own case gets green, blue over red, green.
      default:
        return y == 0 ? (x == 0 ? 1 : 2) : (x == 0 ? 0 : 1);
    }
  }();
  return colour == 0 ? g.red : colour == 1 ? g.green : g.blue;
}

// The stage's black + (p - black) x g is rewritten as p x g + black x (1 - g), which is the scale
// and offset form that convertTo takes. Each of the four positions in the 2 x 2 cell is compared
// as a plane of its own, since each has one gain.
TEST_P(GainPlanes, EachColourPlaneEqualsConvertToLimitedToTheLargestValue) {
  const PlaneCase& c = GetParam();
  const Gains gains{1.7, 0.93, 2.35};
  // The final 1 shifts the first sample one byte into the memory, so 16-bit samples start off
  // their natural alignment. The same 1 reappears below where the saved copy is read.
  MarginImage image(c.format, c.width, c.height, {}, 1);
  const uint32_t bytes = image.buffer.bytes_per_pixel;
  image.FillRandom(bytes, uint64_t{1} << c.bits, c.bits);
  image.buffer.black_level = c.black;
  // The run works in place, so this copy is the only record of the input for OpenCV to scale.
  const std::vector<uint8_t> original = image.memory();
  uint32_t cfa = 0;
  ASSERT_EQ(ImageBuffer::GetCfaTypeFromPixelFormat(c.format, &cfa), KVPR_OK);

  auto stage = MakeGainStage(c.workers, gains);
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);

  const int depth = bytes == 1 ? CV_8U : CV_16U;
  // For 12 bits this is 2^12 - 1 = 4095, the highest value the format holds, although the samples
  // sit in 16-bit words.
  const double largest = std::ldexp(1.0, static_cast<int>(c.bits)) - 1;
  const size_t pitch = static_cast<size_t>(c.width) * bytes;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      // The plane as a strided view: every second row, every second sample.
      const int rows = (c.height - y + 1) / 2;
      // Rounding up for parity 0 and down for parity 1 handles odd sizes: a width of 37 has 19
      // even columns and 18 odd ones.
      const int cols = (c.width - x + 1) / 2;
      // The Mat wraps the saved bytes without copying them, and a step of two pitches skips the
      // rows of the other parity. The constructor takes only a non-const pointer, hence the cast;
      // the data is just read.
      const cv::Mat before_rows(rows, c.width - x, depth,
                                const_cast<uint8_t*>(original.data()) + 1 + y * pitch + x * bytes,
                                2 * pitch);
      const cv::Mat after_rows(rows, c.width - x, depth, image.first() + y * pitch + x * bytes,
                               2 * pitch);
      cv::Mat before(rows, cols, depth), after(rows, cols, depth);
      // A Mat step can skip rows but not samples within a row, so every second column is copied
      // into a dense plane. The last index, 2 x (cols - 1), stays inside the view for odd widths
      // too.
      for (int col = 0; col < cols; ++col) {
        before_rows.col(2 * col).copyTo(before.col(col));
        after_rows.col(2 * col).copyTo(after.col(col));
      }
      const double g = GainAt(cfa, x, y, gains);
      cv::Mat expected;
      // With p = 100, black 16 and gain 1.7 this is 170 - 11.2 = 158.8, the same as 16 + 84 x 1.7.
      before.convertTo(expected, depth, g, c.black * (1.0 - g));
      // convertTo saturates only at the limit of the 8-bit or 16-bit type, so 10, 12 and 14-bit
      // formats need their own maximum applied here.
      expected = cv::min(expected, largest);
      // convertTo rounds to nearest while the row definition further down truncates: 158.8 becomes
      // 159 in one and 158 in the other. A difference of one is therefore expected.
      EXPECT_LE(cv::norm(after, expected, cv::NORM_INF), 1.0)
          << c.label << " plane " << x << "," << y;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, GainPlanes,
                         ::testing::Values(PlaneCase{"RG8", kBayerRG8, 8, 64, 40, 16, 0},
                                           PlaneCase{"GB8Odd", kBayerGB8, 8, 37, 23, 0, 3},
                                           PlaneCase{"BG10", kBayerBG10, 10, 50, 34, 64, 8},
                                           PlaneCase{"RG12", kBayerRG12, 12, 33, 70, 240, 8},
                                           PlaneCase{"GR14Odd", kBayerGR14, 14, 19, 9, 1000, 2},
                                           PlaneCase{"GB16", kBayerGB16, 16, 48, 48, 4096, 4}),
                         [](const ::testing::TestParamInfo<PlaneCase>& info) {
                           // The label becomes part of the test name, which GoogleTest limits to
                           // letters and digits, so labels must keep to those and be unique.
                           return std::string(info.param.label);
                         });

// ---- worked examples ----

TEST(GainExamples, RedGreenBlueGainsOnABayerRG8Cell) {
  MarginImage image(kBayerRG8, 4, 4);
  std::memset(image.first(), 100, image.image_size());
  auto stage = MakeGainStage(0, {2.0, 1.0, 0.5});
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  // Each step of two visits the top-left sample of one filter cell. Rows are 4 samples long
  // without padding, so (y + 1) * 4 + x is the sample directly below.
  for (int y = 0; y < 4; y += 2) {
    for (int x = 0; x < 4; x += 2) {
      EXPECT_EQ(image.At<uint8_t>(y * 4 + x), 200);
      EXPECT_EQ(image.At<uint8_t>(y * 4 + x + 1), 100);
      EXPECT_EQ(image.At<uint8_t>((y + 1) * 4 + x), 100);
      EXPECT_EQ(image.At<uint8_t>((y + 1) * 4 + x + 1), 50);
    }
  }
}

// The three results are 64 + 36 x 2 = 136, 64 - 14 x 2 = 36 and 64 - 54 x 2 = -44, which is
// limited to 0. Samples below the black level thus move further down. Equal gains make the
// column's colour irrelevant.
TEST(GainExamples, BlackLevelStaysAndTheSignalAboveItScales) {
  MarginImage image(kBayerRG8, 3, 1);
  image.Set<uint8_t>(0, 100);
  image.Set<uint8_t>(1, 50);
  image.Set<uint8_t>(2, 10);
  image.buffer.black_level = 64;
  auto stage = MakeGainStage(0, {2.0, 2.0, 2.0});
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(image.At<uint8_t>(0), 136);
  EXPECT_EQ(image.At<uint8_t>(1), 36);
  EXPECT_EQ(image.At<uint8_t>(2), 0);
}

// 3000 x 2 = 6000 would fit in the 16-bit word, so 4095 can only come from a limit taken from the
// format's bit depth.
TEST(GainExamples, TwelveBitResultsStopAt4095) {
  MarginImage image(kBayerRG12, 2, 2);
  for (int i = 0; i < 4; ++i) image.Set<uint16_t>(i, 3000);
  auto stage = MakeGainStage(0, {2.0, 2.0, 2.0});
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(image.At<uint16_t>(i), 4095);
}

TEST(GainExamples, UnitGainsLeaveEverySampleUnchanged) {
  MarginImage image(kBayerGB16, 31, 17, {}, 3);
  image.FillRandom(2, 0, 12);
  image.buffer.black_level = 77;
  const std::vector<uint8_t> before = image.memory();
  auto stage = MakeGainStage(3, {1.0, 1.0, 1.0});
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  // The comparison covers the whole memory, including the bytes around the image, so a stray write
  // outside the rows fails as well.
  EXPECT_EQ(image.memory(), before);
}

// Three different gains on one constant value let each result name its colour: 1000 becomes 3000
// for red, 2000 for green and 1500 for blue.
TEST(GainExamples, BayerGB16PutsGreenTopLeftAndBlueBesideIt) {
  MarginImage image(kBayerGB16, 2, 2);
  for (int i = 0; i < 4; ++i) image.Set<uint16_t>(i, 1000);
  auto stage = MakeGainStage(0, {3.0, 2.0, 1.5});
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(image.At<uint16_t>(0), 2000);  // green
  EXPECT_EQ(image.At<uint16_t>(1), 1500);  // blue
  EXPECT_EQ(image.At<uint16_t>(2), 3000);  // red
  EXPECT_EQ(image.At<uint16_t>(3), 2000);  // green
}

TEST(GainExamples, MonochromeIsRefusedByTheFormatCheck) {
  MarginImage image(kMono8, 4, 4);
  std::memset(image.first(), 9, image.image_size());
  auto stage = MakeGainStage(0, {2.0, 2.0, 2.0});
  int32_t result = KVPR_OK;
  // The lambda stores the return code by reference, because LoggedAt hands back the text logged
  // during the run.
  const std::string log = kvtest::LoggedAt(4, [&] { result = RunInPlace(*stage, image.buffer); });
  EXPECT_EQ(result, KVPR_NOT_SUPPORTED);
  EXPECT_NE(log.find("ImageProcessor::IsFormatSupported id:DIRI_Gain Error: in:x1080001"),
            std::string::npos);
  EXPECT_EQ(image.At<uint8_t>(0), 9);
  EXPECT_EQ(stage->slots.CheckCapability(stage.get(), 0), 0u);
}

TEST(GainExamples, AnImageBeyondItsBufferIsRefusedUntouched) {
  // An owned buffer whose dimensions grew after it was allocated.
  ImageBuffer grown;
  grown.SetFormat(kBayerRG12);
  grown.SetDimensionsSimple(8, 8, 0);
  ASSERT_EQ(grown.Allocate(), KVPR_OK);
  std::memset(grown.data, 0x11, grown.allocated_size);
  // The image now needs 400 x 300 x 2 = 240000 bytes, while the allocation was made for 8 x 8 x 2
  // = 128. Without a size check the rows would run far past the buffer.
  grown.SetDimensionsSimple(400, 300, 0);
  auto stage = MakeGainStage(4, {2.0, 2.0, 2.0});
  int32_t result = KVPR_OK;
  const std::string log = kvtest::LoggedAt(4, [&] { result = RunInPlace(*stage, grown); });
  EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
  EXPECT_NE(log.find("DIRI_Gain: PrepareProcessing error - image does not fit its buffer\n"),
            std::string::npos);
  EXPECT_EQ(grown.data[0], 0x11);
}

// ---- gains follow the parameters ----

TEST(GainParameters, GainsSetBeforeInitializeApplyAndChangesReloadThem) {
  // The stage is built by hand so that the gains can be set between choosing the processor type
  // and Initialize.
  auto stage = std::make_unique<ImageProcessor>();
  ASSERT_EQ(stage->SetProcessorType(KVP_PROC_TYPE_Gain), KVPR_OK);
  stage->SetParamDouble("WhiteBalanceGainRed", 3.0);
  stage->SetParamDouble("WhiteBalanceGainGreen", 1.0);
  stage->SetParamDouble("WhiteBalanceGainBlue", 1.0);
  ASSERT_EQ(stage->Initialize(), KVPR_OK);
  MarginImage image(kBayerRG8, 2, 2);
  std::memset(image.first(), 20, 4);
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(image.At<uint8_t>(0), 60);
  EXPECT_EQ(image.At<uint8_t>(3), 20);
  // Only blue changes, and the image still holds the first run's output. The second run therefore
  // gives 60 x 3 = 180 for red, which shows the old gain survived, and 20 x 4 = 80 for blue.
  ASSERT_EQ(stage->SetParamDouble("WhiteBalanceGainBlue", 4.0), KVPR_OK);
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(image.At<uint8_t>(0), 180);
  EXPECT_EQ(image.At<uint8_t>(3), 80);
}

// ---- partitions ----

TEST(GainPartitions, EightWorkersOn40RowsGiveTwoPartitionsOf20) {
  MarginImage image(kBayerRG12, 10, 40);
  image.FillRandom(2, 4096, 3);
  auto stage = MakeGainStage(8, {1.5, 1.0, 1.25});
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  // This must hold before partitions[1] is read below, so it stops the test rather than just
  // recording a failure.
  ASSERT_EQ(stage->active_partitions, 2u);
  const auto* env = static_cast<const GainEnvironment*>(stage->private_data);
  EXPECT_EQ(env->partitions[0].rows, 20u);
  EXPECT_EQ(env->partitions[1].rows, 20u);
  // The second partition starts 20 rows of 10 two-byte samples into the image, which is 400 bytes.
  EXPECT_EQ(env->partitions[1].first, image.first() + 20 * 10 * 2);
}

// Heights 1 and 2 offer fewer rows than workers, while 33 and 101 can't be divided evenly. The
// three gains differ, so a partition that started on the wrong row parity would swap colours and
// differ from the single-threaded image. Both images are filled with identical arguments to start
// equal.
TEST(GainPartitions, OddRowCountsAndWorkersMatchOneThread) {
  for (int32_t height : {1, 2, 33, 101}) {
    MarginImage a(kBayerGB16, 13, height, {}, 1), b(kBayerGB16, 13, height, {}, 1);
    a.FillRandom(2, 0, height);
    b.FillRandom(2, 0, height);
    a.buffer.black_level = b.buffer.black_level = 300;
    auto single = MakeGainStage(0, {1.3, 0.7, 2.1});
    auto many = MakeGainStage(8, {1.3, 0.7, 2.1});
    ASSERT_EQ(RunInPlace(*single, a.buffer), KVPR_OK);
    ASSERT_EQ(RunInPlace(*many, b.buffer), KVPR_OK);
    EXPECT_EQ(a.memory(), b.memory()) << height << " rows";
  }
}

// ---- row kernels ----

// One sample by the definition: a single fused multiply-add in single
// precision, limited, truncated, negative (or NaN) values 0.
uint32_t ReferenceSample(uint32_t p, float g, float largest, float black) {
  // fmaf rounds once, after the addition. A separate multiply and add rounds twice and can land on
  // the other side of an integer, which truncation would turn into a difference of one.
  float v = std::fmaf(static_cast<float>(p) - black, g, black);
  if (v > largest) v = largest;
  // Comparisons with NaN are false, so NaN passes the upper limit and is caught by this negated
  // test. It has to come before the cast, since converting NaN or a negative value of -1 or less
  // to an unsigned integer is undefined.
  if (!(v > 0.0f)) return 0;
  return static_cast<uint32_t>(v);
}

struct RowVariant {
  const char* name;
  GainRowFn u8;
  GainRowFn u16;
  // A kernel can be compiled in and still use instructions the running processor lacks, so callers
  // must skip the variant when this is false.
  bool available;
  bool (*exact)(float gain, float black);  // null: exact for every value
};

// The scalar pair is in the list whatever the build, so the kernel tests have at least one variant
// to run. The vector pairs join only when their macros are defined.
std::vector<RowVariant> RowVariants() {
  std::vector<RowVariant> variants = {
      {"Scalar", Gain_RowU8_Scalar, Gain_RowU16_Scalar, true, nullptr}};
#if defined(KV_GAIN_HAS_SSE2)
  variants.push_back({"Sse2", Gain_RowU8_Sse2, Gain_RowU16_Sse2, true, Gain_Sse2IsExact});
#endif
#if defined(KV_GAIN_HAS_AVX2_FMA)
  variants.push_back({"Avx2Fma", Gain_RowU8_Avx2Fma, Gain_RowU16_Avx2Fma, Gain_CpuHasAvx2Fma(),
                      [](float, float black) { return Gain_Avx2IsExact(black); }});
#endif
  return variants;
}

struct GainValues {
  float even, odd, black;
};

// The later sets are extremes. With an infinite gain and black 5, sample 5 gives 0 x infinity, a
// NaN, and so 0; 7 reaches the maximum and 3 becomes 0. At black 33554432, or 2^25, a float can't
// hold every integer, so p - black is itself rounded.
const GainValues kGainValues[] = {
    {1.0f, 1.0f, 0.0f},
    {2.0f, 0.5f, 64.0f},
    {1.7f, 0.93f, 240.0f},
    {0.0625f, 255.9f, 1.0f},
    {3.14159f, 1.41421f, 4095.0f},
    {0.0f, 1.0e-3f, 12.0f},
    {-1.5f, 7.77f, 100.0f},
    {1.000001f, 0.999999f, 65535.0f},
    {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 5.0f},
    {1.25f, 2.5f, 70000.0f},
    {0.5f, 1.5f, 33554432.0f},
};

TEST(GainRowKernels, EveryVariantGivesTheDefinitionForEvery16BitValue) {
  std::vector<uint16_t> all(65536);
  for (uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<uint16_t>(i);
  for (const RowVariant& variant : RowVariants()) {
    if (!variant.available) continue;
    for (const GainValues& g : kGainValues) {
      // One call applies both gains, so the set is compared only if the variant claims exactness
      // for each of them. Otherwise this variant skips the set.
      if (variant.exact && !(variant.exact(g.even, g.black) && variant.exact(g.odd, g.black))) {
        continue;
      }
      for (float largest : {4095.0f, 65535.0f}) {
        // Kernels overwrite their row, so each call starts from a fresh copy.
        std::vector<uint16_t> row = all;
        variant.u16(row.data(), 65536, g.even, g.odd, largest, g.black);
        for (uint32_t i = 0; i < 65536; ++i) {
          // Each sample equals its index, so i serves as input value and as column. Even values
          // meet only the even gain here, and odd values only the odd one.
          ASSERT_EQ(row[i], ReferenceSample(i, (i & 1) ? g.odd : g.even, largest, g.black))
              << variant.name << " sample " << i << " gains " << g.even << "," << g.odd << " black "
              << g.black;
        }
      }
      std::vector<uint8_t> bytes(512);
      // Halving the index stores each byte value twice, once in an even and once in an odd column,
      // so all 256 values meet both gains.
      for (uint32_t i = 0; i < 512; ++i) bytes[i] = static_cast<uint8_t>(i / 2);
      variant.u8(bytes.data(), 512, g.even, g.odd, 255.0f, g.black);
      for (uint32_t i = 0; i < 512; ++i) {
        ASSERT_EQ(bytes[i], ReferenceSample(i / 2, (i & 1) ? g.odd : g.even, 255.0f, g.black))
            << variant.name << " byte " << i;
      }
    }
  }
}

// Widths from 0 to 80 exercise the samples left over after whole vectors, and the 32 offsets
// include odd ones that misalign 16-bit samples. The exactness predicates aren't consulted, so the
// gain set must be one that every variant reproduces exactly.
TEST(GainRowKernels, EveryWidthAndAlignmentMatchesTheScalarRow) {
  std::mt19937 rng(77);
  // The furthest row ends at 31 + 2 x 80 = 191 of the 224 bytes, leaving spare bytes behind it.
  std::vector<uint8_t> source(2 * 80 + 64);
  for (uint8_t& b : source) b = static_cast<uint8_t>(rng());
  const GainValues g{1.7f, 0.6f, 90.0f};
  for (const RowVariant& variant : RowVariants()) {
    if (!variant.available) continue;
    for (uint32_t width = 0; width <= 80; ++width) {
      for (uint32_t align = 0; align < 32; ++align) {
        for (uint32_t bytes : {1u, 2u}) {
          std::vector<uint8_t> got = source, expected = source;
          GainRowFn fn = bytes == 1 ? variant.u8 : variant.u16;
          GainRowFn reference = bytes == 1 ? Gain_RowU8_Scalar : Gain_RowU16_Scalar;
          const float largest = bytes == 1 ? 255.0f : 16383.0f;
          fn(got.data() + align, width, g.even, g.odd, largest, g.black);
          reference(expected.data() + align, width, g.even, g.odd, largest, g.black);
          // Whole buffers are compared, so writes before the offset or past the row's end are
          // found too.
          ASSERT_EQ(got, expected)
              << variant.name << " width " << width << " align " << align << " bytes " << bytes;
        }
      }
    }
  }
}

TEST(GainRowKernels, TheScalarRowFollowsTheDefinition) {
  // 100 sits in an odd column and becomes 64 + 36 x 0.45 = 80.2, stored as 80. The 65535 in an
  // even column stops at 16383, and the leading 0 goes negative and is stored as 0.
  std::vector<uint16_t> row = {0, 1, 64, 100, 1000, 4000, 65535, 12345};
  const std::vector<uint16_t> in = row;
  Gain_RowU16_Scalar(row.data(), static_cast<uint32_t>(row.size()), 1.9f, 0.45f, 16383.0f, 64.0f);
  for (size_t i = 0; i < row.size(); ++i) {
    EXPECT_EQ(row[i], ReferenceSample(in[i], (i & 1) ? 0.45f : 1.9f, 16383.0f, 64.0f)) << i;
  }
}

}  // namespace

}  // namespace gain_test
