// The flip stage: mirrors against cv::flip (exact for monochrome,
// time-of-flight and 32-bit formats; shifted by one column or row for
// Bayer images so that the colour pattern stays), the active area read
// where it lies in an input with margins and line padding, plain output
// dimensions, the input's black level, a refusal when the output memory
// meets the input's, other refusals, and partitions with up to 8 workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <random>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/API/kvProc/stage_test_support.h"
#include "tests/support/log_capture.h"

namespace flip_test {

namespace {

using namespace kvtest::pixel_formats;
constexpr uint32_t kBayerBG32 = 0x80000120;
constexpr uint32_t kToFA8 = 0x80A20F08;
constexpr uint32_t kToFB16 = 0x80A30F10;

// An input image with margins around its active area and line padding, in
// memory of exactly its size.
struct MarginImage {
  MarginImage(uint32_t format, int32_t width, int32_t height, int32_t left, int32_t right,
              int32_t top, int32_t bottom, int32_t padding, uint32_t offset = 0) {
    buffer.SetFormat(format);
    ImageBufferDimensions d{};
    // The left margin is split over two fields, for example 3 into 1 and 2, so a stage that added
    // up only one of them would read from the wrong column.
    d.Area0Left = left / 2;
    d.Area3Left = left - left / 2;
    d.ActiveAreaWidth = width;
    d.Area1Right = right;
    d.Area2Top = top;
    d.ActiveAreaHeight = height;
    d.Area0Bottom = bottom;
    d.TotalWidth = left + width + right;
    d.TotalHeight = top + height + bottom;
    d.LinePadding = padding;
    EXPECT_EQ(buffer.SetDimensions(&d), KVPR_OK);
    sample = buffer.bytes_per_pixel;
    // Bytes from one row to the next. The 6 x 4 shape with margins 3 and 5 and padding 7 gives 14
    // + 7 = 21 bytes for one-byte samples and 28 + 7 = 35 for two-byte ones, so its rows need not
    // start at a multiple of the sample size.
    pitch = static_cast<size_t>(d.TotalWidth) * sample + padding;
    memory.resize(offset + pitch * d.TotalHeight);
    // Seeded from format and size, so a case sees the same bytes on every run. Margins and padding
    // are filled with random bytes too: a read outside the active area would most likely show as a
    // wrong sample.
    std::mt19937 random(format ^ static_cast<uint32_t>(width * 131 + height));
    for (uint8_t& byte : memory) byte = static_cast<uint8_t>(random());
    buffer.data = memory.data();
    buffer.data_offset = offset;
    buffer.state = ImageBuffer::kStateFilled;
    // A view into memory, not a copy. For the 6 x 4 shape with one-byte samples, offset 1, top 2
    // and left 3, it starts at byte 1 + 2 * 21 + 3 = 46.
    active = cv::Mat(height, width, CV_8UC(sample),
                     memory.data() + offset + top * pitch + left * sample, pitch);
  }
  // Members are destroyed in reverse order, so the vector goes before the buffer. Clearing the
  // pointer first keeps the buffer from ending its life with the address of freed memory that it
  // does not own.
  ~MarginImage() { buffer.data = nullptr; }
  ImageBuffer buffer;
  std::vector<uint8_t> memory;
  // Bytes per pixel, as the buffer worked them out from its format.
  uint32_t sample = 0;
  size_t pitch = 0;
  cv::Mat active;  // the active area, samples as groups of bytes
};

// The flags are set after Initialize and reach the stage as the numbers 0 and 1. EXPECT is used
// because ASSERT does not work in a function that returns a value.
std::unique_ptr<ImageProcessor> MakeFlip(uint32_t workers, bool left_right, bool top_bottom) {
  auto stage = std::make_unique<ImageProcessor>();
  EXPECT_EQ(stage->SetProcessorType(KVP_PROC_TYPE_ImageFlip), KVPR_OK);
  EXPECT_EQ(stage->SetThreadsCount(workers), KVPR_OK);
  EXPECT_EQ(stage->Initialize(), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("ReverseXinApi", left_right ? 1 : 0), KVPR_OK);
  EXPECT_EQ(stage->SetParamDouble("ReverseYinApi", top_bottom ? 1 : 0), KVPR_OK);
  return stage;
}

// Processes with the stage's own output buffer of the input's format.
int32_t Process(ImageProcessor& stage, ImageBuffer& input, std::string* log = nullptr) {
  int32_t result = KVPR_OK;
  // The output format is set to the input's on every call, since the stage checks input and output
  // formats as a pair. Log text is captured in any case and handed out only if the caller asks for
  // it.
  const std::string text = kvtest::LoggedAt(KV_DL_FATAL, [&] {
    stage.SetInputBuffer(&input);
    stage.SetParamDouble("ProcessOutputPixelFormat", input.pixel_format);
    result = stage.ProcessImage();
  });
  if (log != nullptr) *log = text;
  return result;
}

// No row step is given, so cv::Mat takes the rows as packed; that holds because the output has no
// line padding. The matrix only points at the stage's output, so the stage must outlive it.
cv::Mat OutputOf(ImageProcessor& stage, uint32_t sample) {
  ImageBuffer* out = stage.GetOutputBuffer();
  return cv::Mat(out->dimensions.TotalHeight, out->dimensions.TotalWidth, CV_8UC(sample),
                 out->data + out->data_offset);
}

::testing::AssertionResult Same(const cv::Mat& got, const cv::Mat& want) {
  // Shape and type come first, because the row comparison below relies on both images having the
  // same number of bytes per row.
  if (got.size() != want.size() || got.type() != want.type()) {
    return ::testing::AssertionFailure()
           << "shape " << got.cols << "x" << got.rows << " want " << want.cols << "x" << want.rows;
  }
  for (int y = 0; y < got.rows; ++y) {
    // Compared row by row, since the two may have different steps, and as bytes, so float samples
    // that are NaN still compare equal to themselves.
    if (std::memcmp(got.ptr(y), want.ptr(y), got.cols * got.elemSize()) != 0) {
      return ::testing::AssertionFailure() << "row " << y << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// cv::flip code of a pair of flags: 1 left-right, 0 top-bottom, -1 both.
int FlipCode(bool left_right, bool top_bottom) {
  // With neither flag set this gives 0, which cv::flip takes as top-bottom. Callers must therefore
  // handle that pair of flags themselves.
  return left_right && top_bottom ? -1 : left_right ? 1 : 0;
}

// What the stage must give for a Bayer image: cv::flip's result shifted by
// one column (one row), the first column (row) being its second.
cv::Mat BayerReference(const cv::Mat& active, bool left_right, bool top_bottom) {
  // For six columns 0 1 2 3 4 5 the flip gives 5 4 3 2 1 0. Shifted by one and with the flip's
  // second column in front this becomes 4 5 4 3 2 1: even columns again hold samples from even
  // columns, so the colours stay in place. One edge column is lost and another appears twice.
  cv::Mat want = active.clone();
  if (!left_right && !top_bottom) return want;
  cv::Mat flipped;
  cv::flip(active, flipped, FlipCode(left_right, top_bottom));
  cv::Mat columns = flipped.clone();
  if (left_right) {
    // Reads from one matrix and writes to another, so the shift cannot overwrite columns that it
    // still has to copy.
    flipped.colRange(0, flipped.cols - 1).copyTo(columns.colRange(1, flipped.cols));
    flipped.col(1).copyTo(columns.col(0));
  }
  // The row step starts from the result of the column step, so with both flags the image is
  // shifted in both directions.
  want = columns.clone();
  if (top_bottom) {
    columns.rowRange(0, columns.rows - 1).copyTo(want.rowRange(1, columns.rows));
    columns.row(1).copyTo(want.row(0));
  }
  return want;
}

struct FlipCase {
  const char* label;
  uint32_t format;
  // Picks the shifted reference in place of the plain cv::flip.
  bool bayer;
};
// Makes googletest print the label with a failing case instead of the bytes of the struct.
void PrintTo(const FlipCase& c, std::ostream* os) { *os << c.label; }

class FlipAgainstOpenCV : public ::testing::TestWithParam<FlipCase> {};

// Runs six shapes with three worker counts and four flag pairs, 72 images per format, each on a
// new stage.
TEST_P(FlipAgainstOpenCV, EveryFlagPairOnPlainAndMarginImages) {
  const FlipCase& c = GetParam();
  struct Shape {
    int32_t width, height, left, right, top, bottom, padding;
    uint32_t offset;
  };
  // The shapes mix odd and even sizes, margins on all or some sides, and offsets and paddings that
  // are no multiple of the sample size. 4 x 2 is the smallest Bayer size that the refusal test
  // below expects to be accepted.
  const Shape shapes[] = {
      {37, 21, 0, 0, 0, 0, 0, 0},  {64, 48, 0, 0, 0, 0, 0, 3},  {6, 4, 3, 5, 2, 1, 7, 1},
      {53, 33, 4, 3, 5, 2, 10, 2}, {100, 17, 1, 0, 0, 3, 1, 0}, {4, 2, 0, 0, 0, 0, 0, 0},
  };
  for (const Shape& s : shapes) {
    for (uint32_t workers : {0u, 3u, 8u}) {
      // Bit 0 is left-right and bit 1 top-bottom, so 0 to 3 stand for none, left-right, top-bottom
      // and both.
      for (int flags = 0; flags < 4; ++flags) {
        const bool lr = (flags & 1) != 0, tb = (flags & 2) != 0;
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height) + " workers " +
                     std::to_string(workers) + " lr " + std::to_string(lr) + " tb " +
                     std::to_string(tb));
        MarginImage input(c.format, s.width, s.height, s.left, s.right, s.top, s.bottom, s.padding,
                          s.offset);
        // Any value other than zero would do: it only has to be recognizable in the output buffer.
        input.buffer.black_level = 17;
        auto stage = MakeFlip(workers, lr, tb);
        std::string log;
        ASSERT_EQ(Process(*stage, input.buffer, &log), KVPR_OK) << log;
        ImageBuffer* out = stage->GetOutputBuffer();
        // The output covers just the active area: the margins and the padding of the input must be
        // gone.
        EXPECT_EQ(out->dimensions.TotalWidth, s.width);
        EXPECT_EQ(out->dimensions.TotalHeight, s.height);
        EXPECT_EQ(out->dimensions.ActiveAreaWidth, s.width);
        EXPECT_EQ(out->dimensions.Area0Left, 0);
        EXPECT_EQ(out->dimensions.Area2Top, 0);
        EXPECT_EQ(out->dimensions.LinePadding, 0);
        EXPECT_EQ(out->black_level, 17u);
        cv::Mat want;
        if (c.bayer) {
          want = BayerReference(input.active, lr, tb);
        } else if (lr || tb) {
          cv::flip(input.active, want, FlipCode(lr, tb));
        } else {
          // FlipCode has no value for no mirror, so here the reference is the active area itself.
          want = input.active.clone();
        }
        ASSERT_TRUE(Same(OutputOf(*stage, input.sample), want));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FlipAgainstOpenCV,
    ::testing::Values(FlipCase{"Mono8", kMono8, false}, FlipCase{"Mono12", kMono12, false},
                      FlipCase{"Mono11", kMono11, false}, FlipCase{"Mono32", kMono32, false},
                      FlipCase{"MonoFloat", kMonoFloat, false}, FlipCase{"ToFA8", kToFA8, false},
                      FlipCase{"ToFB16", kToFB16, false}, FlipCase{"BayerRG8", kBayerRG8, true},
                      FlipCase{"BayerGB10", kBayerGB10, true},
                      FlipCase{"BayerGR15", kBayerGR15, true},
                      FlipCase{"BayerBG32", kBayerBG32, true}),
    [](const auto& info) { return std::string(info.param.label); });

// Small images written out by hand.
std::vector<uint8_t> FlipBytes(uint32_t format, int32_t width, int32_t height,
                               const std::vector<uint8_t>& samples, bool lr, bool tb) {
  kvtest::AttachedImage input(format, width, height);
  // Copied in one block, which relies on rows without padding; samples must hold the whole image,
  // row after row.
  std::memcpy(input.first(), samples.data(), samples.size());
  auto stage = MakeFlip(0, lr, tb);
  EXPECT_EQ(Process(*stage, input.buffer), KVPR_OK);
  ImageBuffer* out = stage->GetOutputBuffer();
  // The bytes are copied out because the stage and its output buffer end with this function.
  return std::vector<uint8_t>(out->data + out->data_offset,
                              out->data + out->data_offset + samples.size());
}

// Fixed results worked out without OpenCV, so an error in the reference functions above cannot
// hide one in the stage.
TEST(FlipExamples, MonoAndBayerRowsAndColumns) {
  const std::vector<uint8_t> mono = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(FlipBytes(kMono8, 4, 2, mono, true, false),
            (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
  EXPECT_EQ(FlipBytes(kMono8, 4, 2, mono, false, true),
            (std::vector<uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_EQ(FlipBytes(kMono8, 4, 2, mono, true, true),
            (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(FlipBytes(kMono8, 4, 2, mono, false, false), mono);

  // BayerRG8 a0 .. a5 left to right: a4 a5 a4 a3 a2 a1 (two rows).
  const std::vector<uint8_t> row = {10, 11, 12, 13, 14, 15, 20, 21, 22, 23, 24, 25};
  EXPECT_EQ(FlipBytes(kBayerRG8, 6, 2, row, true, false),
            (std::vector<uint8_t>{14, 15, 14, 13, 12, 11, 24, 25, 24, 23, 22, 21}));
  // Rows r0 .. r3 top to bottom: r2 r3 r2 r1.
  const std::vector<uint8_t> rows = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
  EXPECT_EQ(FlipBytes(kBayerRG8, 4, 4, rows, false, true),
            (std::vector<uint8_t>{2, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1}));
}

TEST(FlipExamples, ThirtyTwoBitSamplesMoveBitForBit) {
  // Read as floats these are a NaN with a payload, minus infinity, the smallest positive value and
  // minus zero, bit patterns that float arithmetic may change or that compare oddly as floats.
  std::vector<uint32_t> words = {0x7FC00001u, 0xFF800000u, 0x00000001u, 0x80000000u};
  std::vector<uint8_t> bytes(16);
  std::memcpy(bytes.data(), words.data(), 16);
  for (uint32_t format : {kMonoFloat, kMono32}) {
    const std::vector<uint8_t> got = FlipBytes(format, 4, 1, bytes, true, false);
    std::vector<uint32_t> out(4);
    // Copied back into integers, so the comparison is on bits: as floats, NaN would differ from
    // itself and minus zero would equal zero.
    std::memcpy(out.data(), got.data(), 16);
    EXPECT_EQ(out, (std::vector<uint32_t>{0x80000000u, 0x00000001u, 0xFF800000u, 0x7FC00001u}));
  }
}

TEST(FlipRefusals, SmallBayerImagesAndUnknownFormats) {
  struct Case {
    uint32_t format;
    int32_t width, height;
    int32_t result;
  };
  // The Bayer cases mark the limits: 3 columns are refused and 4 accepted, 1 row is refused and 2
  // accepted. Monochrome images have no such limit and pass down to a single pixel.
  const Case cases[] = {
      {kBayerRG8, 3, 8, KVPR_INVALID_REQUIREMENTS},
      {kBayerRG8, 8, 1, KVPR_INVALID_REQUIREMENTS},
      {kBayerGB10, 2, 4, KVPR_INVALID_REQUIREMENTS},
      {kBayerRG8, 4, 2, KVPR_OK},
      {kMono8, 1, 1, KVPR_OK},
      {kMono12, 3, 1, KVPR_OK},
  };
  for (const Case& c : cases) {
    kvtest::AttachedImage input(c.format, c.width, c.height);
    auto stage = MakeFlip(2, true, true);
    std::string log;
    EXPECT_EQ(Process(*stage, input.buffer, &log), c.result) << c.width << "x" << c.height;
    if (c.result == KVPR_INVALID_REQUIREMENTS) {
      EXPECT_NE(log.find("DIRI_ImageFlip: Bayer image"), std::string::npos) << log;
    }
  }
  // A pair outside the list is refused by the stage before any work.
  kvtest::AttachedImage rgb(kvtest::kRGB8, 4, 4);
  // Three-channel colour is not in the stage's list of pairs, so the refusal is logged by
  // ImageProcessor and not by the flip code.
  auto stage = MakeFlip(0, true, false);
  std::string log;
  EXPECT_EQ(Process(*stage, rgb.buffer, &log), KVPR_NOT_SUPPORTED);
  EXPECT_NE(log.find("ImageProcessor::IsFormatSupported id:DIRI_ImageFlip Error: in:x2180014"),
            std::string::npos)
      << log;
  uint32_t answer = 0;
  // The slot reports a supported format by writing the format itself into answer, which starts at
  // 0 so that the write can be seen.
  EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), kToFB16, &answer), KVPR_OK);
  EXPECT_EQ(answer, kToFB16);
  EXPECT_EQ(stage->slots.CheckCapability(stage.get(), 5), 1u);
}

// Only one side is wrong at a time, so the message must name the side that is.
TEST(FlipRefusals, UnknownFormatsNameTheirSide) {
  kvtest::AttachedImage input(kMono8, 8, 8);
  auto stage = MakeFlip(0, true, false);
  // Reached directly: the stage's pair check refuses such ids first.
  stage->SetInputBuffer(&input.buffer);
  kvtest::AttachedImage output(kMono8, 8, 8);
  stage->SetOutputBuffer(&output.buffer);
  int32_t result = KVPR_OK;
  // Changed after the buffer was handed over. The stage sees the change because it works on the
  // caller's buffer.
  input.buffer.pixel_format = 0x12345678u;
  std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { result = stage->slots.PrepareProcessing(stage.get()); });
  EXPECT_EQ(result, KVPR_UNKNOWN_CFA_PATTERN);
  EXPECT_NE(log.find("ProcessPartition: input unknown cfa pattern\n"), std::string::npos);
  // The input is made valid again, otherwise the check could stop at the input once more.
  input.buffer.pixel_format = kMono8;
  output.buffer.pixel_format = 0x12345678u;
  log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { result = stage->slots.PrepareProcessing(stage.get()); });
  EXPECT_EQ(result, KVPR_UNKNOWN_CFA_PATTERN);
  EXPECT_NE(log.find("ProcessPartition: output unknown cfa pattern\n"), std::string::npos);
}

TEST(FlipMemory, OutputOverlappingTheInputIsRefused) {
  kvtest::AttachedImage input(kMono8, 16, 8);
  input.FillPattern();
  // A copy of the input taken before the calls, to prove that a refused run writes nothing.
  const std::vector<uint8_t> before = input.memory();
  auto stage = MakeFlip(4, true, true);
  stage->SetInputBuffer(&input.buffer);
  // The same buffer on both sides. Mirroring in place would overwrite samples that are still to be
  // read.
  stage->SetOutputBuffer(&input.buffer);
  int32_t result = KVPR_OK;
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_NE(log.find("overlaps the input"), std::string::npos) << log;
  EXPECT_EQ(input.memory(), before);

  // A second buffer over the same memory, shifted by a row.
  ImageBuffer alias;
  alias.SetFormat(kMono8);
  alias.SetDimensionsSimple(16, 7, 0);
  // Starts one row of 16 bytes into the input and covers 7 rows, so it ends at byte 16 + 7 * 16 =
  // 128, exactly where the input ends. The start addresses differ, so the check has to compare
  // ranges.
  alias.data = input.memory().data() + 16;
  stage->SetOutputBuffer(&alias);
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_EQ(input.memory(), before);
  // Detaches the buffer from memory that belongs to the input image.
  alias.data = nullptr;

  // Separate memory afterwards: the same stage mirrors again.
  std::vector<uint8_t> separate(16 * 8, 0);
  ImageBuffer own;
  own.SetFormat(kMono8);
  own.SetDimensionsSimple(16, 8, 0);
  own.data = separate.data();
  stage->SetOutputBuffer(&own);
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  // With both flags the first output sample is the last input sample and the other way round. The
  // run also shows that the refusals left the stage usable.
  EXPECT_EQ(separate[0], before[16 * 8 - 1]);
  EXPECT_EQ(separate[16 * 8 - 1], before[0]);
  own.data = nullptr;
}

// Expects the work to be cut into bands of an even number of rows, at least 16 where the image has
// that many, with the last band taking what remains.
TEST(FlipPartitions, EvenBandsOfAtLeast16Rows) {
  struct Case {
    uint32_t workers;
    int32_t height;
    std::vector<uint32_t> rows;
  };
  // With 8 workers 100 rows would give 12 each, so 16 is used: five bands of 16 and a last one of
  // 20. With 3 workers 33 is lowered to the even 32, which leaves 36. No workers, or too few rows,
  // give a single band.
  const Case cases[] = {
      {8, 100, {16, 16, 16, 16, 16, 20}},
      {8, 17, {17}},
      {2, 33, {16, 17}},
      {3, 100, {32, 32, 36}},
      {0, 40, {40}},
      {8, 1, {1}},
  };
  for (const Case& c : cases) {
    kvtest::AttachedImage input(kMono8, 5, c.height);
    input.FillPattern();
    auto stage = MakeFlip(c.workers, true, true);
    ASSERT_EQ(Process(*stage, input.buffer), KVPR_OK);
    // The number of bands is compared here; the image check below covers their content, including
    // the rows where two bands meet.
    EXPECT_EQ(stage->active_partitions, c.rows.size()) << c.workers << " on " << c.height;
    cv::Mat in(c.height, 5, CV_8U, input.first()), want;
    cv::flip(in, want, -1);
    EXPECT_TRUE(Same(OutputOf(*stage, 1), want));
  }
}

}  // namespace

}  // namespace flip_test
