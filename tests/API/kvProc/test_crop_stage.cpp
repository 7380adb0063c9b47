// The crop-and-shift stage: the cut-out against OpenCV region copies and
// conversions, every accepted format pair against a scalar reference, the
// colour phase of Bayer crops, output metadata, partitions and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_CropAndShift.h"
#include "API/kvProc/processing/processors/DIRI_CropAndShift_formats.gen.h"
#include "tests/API/kvProc/crop_gain_test_support.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace crop_stage_test {

namespace {

using kvtest::MakeStage;
using kvtest::MarginImage;
using kvtest::Margins;

using namespace kvtest::pixel_formats;
// Both ids serve the polarized refusal test alone, the 8-bit one as input and the 10-bit one as
// output.
constexpr uint32_t kPolarized8 = 0x80000608;
constexpr uint32_t kPolarized10 = 0x8000060A;

// Runs the stage on `input` into its own output of `output_format`.
int32_t Crop(ImageProcessor& stage, ImageBuffer& input, uint32_t output_format) {
  // The format id travels as a double, which holds any 32-bit integer exactly. The result lands in
  // the stage's own output, so callers read it through GetOutputBuffer() after a KVPR_OK.
  stage.SetInputBuffer(&input);
  stage.SetParamDouble("ProcessOutputPixelFormat", output_format);
  return stage.ProcessImage();
}

// Any size other than one byte maps to CV_16U, so use this for 8-bit and 16-bit samples only; a
// 4-byte sample would be viewed at the wrong width.
int CvDepth(uint32_t bytes) { return bytes == 1 ? CV_8U : CV_16U; }

// ---- the cut-out ----

struct CutCase {
  const char* label;
  uint32_t format;
  int32_t width, height;
  Margins margins;
  uint32_t offset;
  uint32_t workers;
};

class CropCutOut : public ::testing::TestWithParam<CutCase> {};

// Input and output share one format, so no depth conversion takes part and a difference can only
// come from where the samples were read or written.
TEST_P(CropCutOut, EqualsTheOpenCvRegionAtTheSameDepth) {
  const CutCase& c = GetParam();
  MarginImage in(c.format, c.width, c.height, c.margins, c.offset);
  const uint32_t bytes = in.buffer.bytes_per_pixel;
  in.FillRandom(bytes, 0, 7 + c.workers);
  const ImageBufferDimensions d = in.buffer.dimensions;
  // This Mat is a view on the input memory, not a copy. No step is passed, so OpenCV takes the
  // lines as lying back to back, TotalWidth samples each.
  const cv::Mat full(d.TotalHeight, d.TotalWidth, CvDepth(bytes), in.first());
  // clone() detaches the expected region from the input, so whatever the stage does to that memory
  // later cannot change the reference.
  const cv::Mat expected = full(cv::Rect(c.margins.left, c.margins.top, c.width, c.height)).clone();

  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, c.workers);
  ASSERT_EQ(Crop(*stage, in.buffer, c.format), KVPR_OK);
  ImageBuffer* out = stage->GetOutputBuffer();
  ASSERT_NE(out, nullptr);
  const cv::Mat got(c.height, c.width, CvDepth(bytes), out->data + out->data_offset);
  // NORM_INF is the largest absolute difference between two samples, so zero means that every
  // sample matches.
  EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
  // The output is the active area alone.
  EXPECT_EQ(out->dimensions.TotalWidth, c.width);
  EXPECT_EQ(out->dimensions.TotalHeight, c.height);
  EXPECT_EQ(out->dimensions.ActiveAreaWidth, c.width);
  EXPECT_EQ(out->dimensions.Area0Left + out->dimensions.Area5Left + out->dimensions.Area0Top, 0);
  EXPECT_EQ(out->dimensions.LinePadding, 0);
  // This holds for the Bayer case too because its left margin 4 and top margin 2 are both even. An
  // odd offset would start on another colour and change the format id.
  EXPECT_EQ(out->pixel_format, c.format);
}

// The shapes include a single line handed to 8 workers and a single column, where there is far
// less work than the worker count suggests, and margins on one side only, where a mix-up of left
// and top would show.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CropCutOut,
    ::testing::Values(CutCase{"Mono8Margins", kMono8, 37, 21, {5, 3, 4, 2}, 0, 0},
                      CutCase{"Mono8OddOffsetWorkers", kMono8, 33, 70, {7, 1, 3, 5}, 3, 8},
                      CutCase{"Mono16Margins", kMono16, 41, 19, {6, 2, 2, 6}, 0, 3},
                      CutCase{"Mono16OddOffset", kMono16, 17, 40, {9, 0, 0, 3}, 1, 8},
                      CutCase{"Mono12SingleLine", kMono12, 29, 1, {3, 3, 1, 1}, 2, 8},
                      CutCase{"Mono16SingleColumn", kMono16, 1, 35, {2, 2, 0, 0}, 0, 4},
                      CutCase{"BayerRG8EvenOffsets", kBayerRG8, 24, 18, {4, 2, 2, 4}, 0, 2},
                      CutCase{"Mono16LeftOnly", kMono16, 64, 100, {12, 0, 0, 0}, 0, 8},
                      CutCase{"Mono8TopOnly", kMono8, 15, 33, {0, 0, 6, 0}, 5, 8}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.label); });

// ---- shifts against convertTo ----

struct ShiftCase {
  const char* label;
  uint32_t in_format, out_format;
  // Bounds the random samples to values below 2^in_bits, so a 12-bit case never feeds bits above
  // its depth and the upward shifts stay within the output type, e.g. 4095 x 16 = 65520.
  uint32_t in_bits;
  double scale;  // 2^s
  // One for right shifts, because convertTo rounds to nearest while the stage truncates: 31 / 16 =
  // 1.94 becomes 2 in OpenCV and 1 in the stage. Left shifts are exact and allow no difference.
  double tolerance;
};

class CropShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(CropShift, EqualsConvertToWithScaleTwoToTheShift) {
  const ShiftCase& c = GetParam();
  const Margins margins{3, 5, 2, 1};
  const int32_t w = 45, h = 23;
  // The last argument places the image one byte into its memory, so the 16-bit cases also run from
  // an odd offset.
  MarginImage in(c.in_format, w, h, margins, 1);
  const uint32_t in_bytes = in.buffer.bytes_per_pixel;
  in.FillRandom(in_bytes, uint64_t{1} << c.in_bits, 11);
  const ImageBufferDimensions d = in.buffer.dimensions;
  const cv::Mat full(d.TotalHeight, d.TotalWidth, CvDepth(in_bytes), in.first());
  uint32_t out_bytes = 0;
  ASSERT_EQ(ImageBuffer::GetBytesPerPixelFromPixelFormat(c.out_format, &out_bytes), KVPR_OK);
  cv::Mat expected;
  // Only the active region is converted, so the reference crops and scales in one step. The scale
  // must be 2 to the power of output depth minus input depth: 16 to 12 bits is 2^-4 = 1/16.
  full(cv::Rect(margins.left, margins.top, w, h)).convertTo(expected, CvDepth(out_bytes), c.scale);

  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 3);
  ASSERT_EQ(Crop(*stage, in.buffer, c.out_format), KVPR_OK);
  ImageBuffer* out = stage->GetOutputBuffer();
  const cv::Mat got(h, w, CvDepth(out_bytes), out->data + out->data_offset);
  EXPECT_LE(cv::norm(got, expected, cv::NORM_INF), c.tolerance);
  if (c.scale < 1.0) {
    // A right shift truncates: never above the rounded quotient.
    cv::Mat over;
    // compare() marks each sample where the stage is above OpenCV. With the tolerance check before
    // it, this leaves two results for a right shift: the rounded quotient or exactly one less.
    cv::compare(got, expected, over, cv::CMP_GT);
    EXPECT_EQ(cv::countNonZero(over), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Depths, CropShift,
    ::testing::Values(ShiftCase{"Mono8ToMono12", kMono8, kMono12, 8, 16.0, 0},
                      ShiftCase{"Mono8ToMono16", kMono8, kMono16, 8, 256.0, 0},
                      ShiftCase{"Mono10ToMono14", kMono10, kMono14, 10, 16.0, 0},
                      ShiftCase{"Mono12ToMono16", kMono12, kMono16, 12, 16.0, 0},
                      ShiftCase{"Mono16ToMono12", kMono16, kMono12, 16, 1.0 / 16, 1},
                      ShiftCase{"Mono14ToMono10", kMono14, kMono10, 14, 1.0 / 16, 1},
                      ShiftCase{"Mono12ToMono8", kMono12, kMono8, 12, 1.0 / 16, 1},
                      ShiftCase{"Mono16ToMono8", kMono16, kMono8, 16, 1.0 / 256, 1},
                      ShiftCase{"Mono12ToMono12", kMono12, kMono12, 12, 1.0, 0}),
    [](const ::testing::TestParamInfo<ShiftCase>& info) { return std::string(info.param.label); });

// ---- every accepted pair against a scalar reference ----

enum class RefKind { kUnsigned, kSigned, kFloat };

// `bits` is the data depth that decides the shift distance, `bytes` the room one sample takes in
// memory. They differ for depths such as 12 bits, stored in 2 bytes.
struct RefSample {
  RefKind kind;
  uint32_t bits;
  uint32_t bytes;
};

// Uses EXPECT because ASSERT macros need a function that returns void. After a failed lookup the
// function still returns, with a description built from the zeroed info.
RefSample Describe(uint32_t format) {
  pixel_format_info_t info{};
  EXPECT_EQ(ImageBuffer::GetPixelInfoFromFormat(format, &info), KVPR_OK);
  // Four bytes is the preset that float formats keep; integer formats replace it below.
  RefSample s{RefKind::kUnsigned, info.data_bits, 4};
  if (info.is_float) {
    s.kind = RefKind::kFloat;
  } else {
    if (info.is_signed) s.kind = RefKind::kSigned;
    // Rounds the depth up to a whole storage type: 8 bits take 1 byte, 10 to 16 bits take 2, and
    // 24 bits take 4.
    s.bytes = info.data_bits <= 8 ? 1 : info.data_bits <= 16 ? 2 : 4;
  }
  return s;
}

// X, E, W and H by the rules for several samples per pixel.
struct RefGeometry {
  // Counted in samples, not in pixels or bytes. Output line n is read from input sample x + e * (y
  // + n) onwards, w samples long, for h lines.
  uint64_t x, y, e, w, h;
};

// The input format adjusts where reading starts and how far apart lines are; the output format
// adjusts how many samples a line has or how many lines there are. With one sample per pixel the
// values are the plain pixel dimensions.
RefGeometry ReferenceGeometry(uint32_t in_format, uint32_t out_format,
                              const ImageBufferDimensions& d) {
  pixel_format_info_t in{}, out{};
  ImageBuffer::GetPixelInfoFromFormat(in_format, &in);
  ImageBuffer::GetPixelInfoFromFormat(out_format, &out);
  RefGeometry g{};
  // The areas are nested, each placed relative to the one around it, so the origin of the active
  // area is the sum of all six offsets.
  g.x = d.Area0Left + d.Area1Left + d.Area2Left + d.Area3Left + d.Area4Left + d.Area5Left;
  g.y = d.Area0Top + d.Area1Top + d.Area2Top + d.Area3Top + d.Area4Top + d.Area5Top;
  g.e = d.TotalWidth;
  g.w = d.ActiveAreaWidth;
  g.h = d.ActiveAreaHeight;
  // Turns pixels into samples by counting 8-bit units for storage up to 16 bits and 16-bit units
  // above that: 5 pixels become 10 samples at 16 bits of storage and 15 at 48 bits. Multiplying
  // before dividing keeps the integer result exact in these cases.
  auto per_line = [](uint64_t n, uint32_t storage) {
    return storage <= 16 ? n * storage / 8 : n * storage / 16;
  };
  if (in.multi_component || in.cfa_type == 16) {
    // The mask 0xEF clears bit 4, so layouts 0x61 and 0x71 both compare equal to 0x61. For these
    // two the line distance stays at TotalWidth samples; the others are widened.
    if (((in_format >> 16) & 0xEF) != 0x61) g.e = per_line(g.e, in.storage_bits);
    // The left offset doubles for both kinds of layout, including those whose line distance was
    // left alone: a left margin of 2 pixels skips 4 samples.
    g.x *= 2;
  }
  if (out.multi_component || in.cfa_type == 16) {
    const uint32_t layout = (out_format >> 16) & 0xFF;
    // Here the extra samples become extra lines instead of longer ones: a 5 x 3 crop yields 6
    // lines of 5 samples for 0x61 and 9 lines of 5 for 0x71.
    if (layout == 0x61) {
      g.h *= 2;
    } else if (layout == 0x71) {
      g.h *= 3;
    } else {
      g.w = per_line(g.w, out.storage_bits);
    }
  }
  return g;
}

// One output sample from one input sample, by the conversion table: shifts
// (arithmetic for signed samples) and float scaling.
void ReferenceConvert(const uint8_t* in_sample, const RefSample& in, uint8_t* out_sample,
                      const RefSample& out, float c, float k) {
  // One float side is enough to take the scaling path; shifts apply only between integer formats.
  if (out.kind == RefKind::kFloat || in.kind == RefKind::kFloat) {
    float v = 0;
    if (in.kind == RefKind::kFloat) {
      std::memcpy(&v, in_sample, 4);
    } else {
      // Starts at zero because the copy may fill only 1 or 2 of the 4 bytes. On a little-endian
      // machine the bytes left at zero are the high ones, so the value is right.
      uint32_t u = 0;
      std::memcpy(&u, in_sample, in.bytes);
      v = static_cast<float>(u);
    }
    float r = v * k;
    // The cap applies after scaling and to both output kinds, so a sample above the saturation
    // ends at c instead of running past full scale.
    if (r > c) r = c;
    if (out.kind == RefKind::kFloat) {
      std::memcpy(out_sample, &r, 4);
    } else {
      // Converting a float outside the range of uint32_t is undefined in C++, so both ends are
      // handled before the cast: 2^32 and above give the largest value, zero and below give 0.
      // Otherwise the fraction is dropped.
      const uint32_t u = r >= 4294967296.0f ? 0xFFFFFFFFu : r > 0 ? static_cast<uint32_t>(r) : 0;
      // Writes four bytes whatever out.bytes says, so an integer output paired with a float input
      // has to be one stored in 4 bytes.
      std::memcpy(out_sample, &u, 4);
    }
    return;
  }
  int64_t v = 0;
  // Signed samples are widened through a signed type so that the sign fills the upper bits;
  // copying the raw bytes into a zeroed integer would turn -1 into 65535. Anything but 1 byte is
  // read as 16 bits.
  if (in.kind == RefKind::kSigned) {
    if (in.bytes == 1) {
      v = static_cast<int8_t>(in_sample[0]);
    } else {
      int16_t s;
      std::memcpy(&s, in_sample, 2);
      v = s;
    }
  } else {
    uint32_t u = 0;
    std::memcpy(&u, in_sample, in.bytes);
    v = u;
  }
  // The left shift runs on an unsigned value because shifting a negative one left is undefined
  // before C++20; the bit pattern is the same. The right shift stays signed to keep the sign: -17
  // from 12 to 8 bits gives -2.
  const int64_t shifted =
      out.bits >= in.bits ? static_cast<int64_t>(static_cast<uint64_t>(v) << (out.bits - in.bits))
                          : v >> (in.bits - out.bits);
  const auto bits = static_cast<uint64_t>(shifted);
  // Bits above the output type are dropped, not saturated. A 12-bit format holding 0xFFFF becomes
  // 0xFFFF0 when shifted to 16 bits and is stored as 0xFFF0.
  std::memcpy(out_sample, &bits, out.bytes);  // little-endian: the low bytes
}

TEST(CropAllPairs, EveryAcceptedPairConvertsLikeTheReference) {
  const Margins margins{2, 1, 2, 1};
  const int32_t w = 5, h = 3;
  int checked = 0;
  // One stage (two workers) converts every pair in turn: each frame brings
  // its own formats.
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 2);
  // Sets full scale for the float conversions to 2^12 = 4096, which must agree with the constant c
  // used for the reference below.
  stage->SetParamDouble("ImageBitDepth", 12);
  for (const FormatPair& pair : kDIRI_CropAndShiftFormatPairs) {
    SCOPED_TRACE(::testing::Message() << std::hex << "0x" << pair.input << " -> 0x" << pair.output);
    MarginImage in(pair.input, w, h, margins, 2);
    const RefSample rin = Describe(pair.input);
    const RefSample rout = Describe(pair.output);
    if (rin.kind == RefKind::kFloat) {
      std::mt19937 rng(pair.output);
      for (size_t i = 0; i < in.image_size() / 4; ++i) {
        // Values run from 0 to 69999.9, far beyond the saturation of 4095, so both the scaling and
        // the cap at full scale are exercised.
        in.Set<float>(i, static_cast<float>(rng() % 700000) / 10.0f);
      }
    } else {
      // Fills byte by byte with the whole range, so samples of 10 or 12 bits also carry bits above
      // their depth and the stage must treat those as the reference does. The seed comes from the
      // pair, so a failure repeats.
      in.FillRandom(1, 256, pair.input ^ pair.output);
    }
    in.buffer.saturation = 4095.0;
    in.buffer.black_level = 40;

    // The caller's output, of exactly the size the cut-out needs.
    const RefGeometry g = ReferenceGeometry(pair.input, pair.output, in.buffer.dimensions);
    // The extra byte in front matches data_offset 1 and must keep its 0xAB. The size follows the
    // reference geometry, as the pixel dimensions alone are too small for formats with several
    // samples per pixel.
    std::vector<uint8_t> out_memory(g.w * g.h * rout.bytes + 1, 0xAB);
    ImageBuffer out;
    out.SetFormat(pair.output);
    out.SetDimensionsSimple(w, h, 0);
    out.data = out_memory.data();
    out.data_offset = 1;

    // The stage lets go of this pair's buffers before they go.
    struct Detach {
      ImageProcessor& stage;
      // `detach` is declared after the buffers, so it is destroyed before them, also when a failed
      // ASSERT leaves the function early. Otherwise the longer-lived stage would keep pointers to
      // dead locals.
      ~Detach() {
        stage.SetInputBuffer(nullptr);
        stage.SetOutputBuffer(nullptr);
      }
    } detach{*stage};
    stage->SetInputBuffer(&in.buffer);
    stage->SetOutputBuffer(&out);
    ASSERT_EQ(stage->ProcessImage(), KVPR_OK);

    const float c = 4096.0f;
    // Maps the saturation value onto full scale: 4095 becomes 4096, and 2000 becomes about
    // 2000.49.
    const float k = c / 4095.0f;
    std::vector<uint8_t> expected(out_memory.size(), 0xAB);
    for (uint64_t line = 0; line < g.h; ++line) {
      for (uint64_t i = 0; i < g.w; ++i) {
        const uint64_t from = g.x + g.e * (g.y + line) + i;
        ReferenceConvert(in.first() + from * rin.bytes, rin,
                         expected.data() + 1 + (line * g.w + i) * rout.bytes, rout, c, k);
      }
    }
    // Compares the whole memory, the leading filler byte included, and stops at the first pair
    // that differs.
    ASSERT_EQ(out_memory, expected);
    EXPECT_EQ(out.pixel_format, pair.output);
    ++checked;
  }
  // Pins the size of the generated pair list, so a table that lost or gained entries fails here
  // even if each conversion is right. Change the number together with the list.
  EXPECT_EQ(checked, 1769);
}

// ---- colour phase ----

// Colour (1 red, 2 green, 3 blue) at (x, y) of a pattern.
int ColourAt(uint32_t cfa, uint64_t x, uint64_t y) {
  // The patterns repeat every 2 x 2 samples, so only the parity of each coordinate counts. An id
  // outside the four cases gives 0, which matches no sample written by the test.
  const bool xo = (x & 1) != 0, yo = (y & 1) != 0;
  switch (cfa) {
    case 1:
      return !yo ? (!xo ? 1 : 2) : (!xo ? 2 : 3);  // RGGB
    case 4:
      return !yo ? (!xo ? 3 : 2) : (!xo ? 2 : 1);  // BGGR
    case 5:
      return !yo ? (!xo ? 2 : 1) : (!xo ? 3 : 2);  // GRBG
    case 6:
      return !yo ? (!xo ? 2 : 3) : (!xo ? 1 : 2);  // GBRG
  }
  return 0;
}

TEST(CropColourPhase, OutputFormatNamesTheColoursFoundAtTheCropOrigin) {
  const uint32_t formats[] = {kBayerRG8, kBayerBG8, kBayerGR8, kBayerGB8};
  for (uint32_t format : formats) {
    uint32_t cfa = 0;
    ASSERT_EQ(ImageBuffer::GetCfaTypeFromPixelFormat(format, &cfa), KVPR_OK);
    // Offsets 0 to 3 cover each combination of even and odd twice, so a stage that only handled
    // offsets 0 and 1 would be found out.
    for (int32_t x = 0; x < 4; ++x) {
      for (int32_t y = 0; y < 4; ++y) {
        SCOPED_TRACE(::testing::Message() << "cfa " << cfa << " x " << x << " y " << y);
        const int32_t w = 6, h = 4;
        MarginImage in(format, w, h, Margins{x, 1, y, 2});
        const ImageBufferDimensions d = in.buffer.dimensions;
        for (int32_t r = 0; r < d.TotalHeight; ++r) {
          for (int32_t col = 0; col < d.TotalWidth; ++col) {
            // Each sample stores the code of its own colour, so after the crop the samples
            // themselves tell which colour sits where.
            in.Set<uint8_t>(r * d.TotalWidth + col, static_cast<uint8_t>(ColourAt(cfa, col, r)));
          }
        }
        auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
        ASSERT_EQ(Crop(*stage, in.buffer, format), KVPR_OK);
        const ImageBuffer* out = stage->GetOutputBuffer();
        uint32_t out_cfa = 0;
        ASSERT_EQ(ImageBuffer::GetCfaTypeFromPixelFormat(out->pixel_format, &out_cfa), KVPR_OK);
        pixel_format_info_t before{}, after{};
        ImageBuffer::GetPixelInfoFromFormat(format, &before);
        ImageBuffer::GetPixelInfoFromFormat(out->pixel_format, &after);
        EXPECT_EQ(after.data_bits, before.data_bits);
        for (int32_t r = 0; r < h; ++r) {
          for (int32_t col = 0; col < w; ++col) {
            // Checks the samples against the pattern the output claims, not the one requested.
            // RGGB cropped at (1, 0) starts with 2, 1 over 3, 2, which is pattern 5, so the output
            // has to be named GRBG.
            EXPECT_EQ(kvtest::OutputAt<uint8_t>(*out, r * w + col), ColourAt(out_cfa, col, r));
          }
        }
      }
    }
  }
}

TEST(CropColourPhase, BayerRG12ShiftedCropsComeOutAsGRAndBG) {
  struct Case {
    Margins margins;
    // The parity of left and top picks the name: left 1, top 2 starts on the green beside red,
    // left 3, top 1 on blue, and left 2, top 2 on red again. The requested format is BayerRG16
    // each time.
    uint32_t expected;
  } cases[] = {{{1, 1, 2, 0}, kBayerGR16}, {{3, 1, 1, 1}, kBayerBG16}, {{2, 0, 2, 0}, kBayerRG16}};
  for (const Case& c : cases) {
    MarginImage in(kBayerRG12, 8, 6, c.margins);
    in.FillRandom(2, 4096, 3);
    auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
    ASSERT_EQ(Crop(*stage, in.buffer, kBayerRG16), KVPR_OK);
    EXPECT_EQ(stage->GetOutputBuffer()->pixel_format, c.expected);
    // The samples themselves are shifted.
    const ImageBufferDimensions d = in.buffer.dimensions;
    // Compares the first active sample, moved up by 16 - 12 = 4 bits.
    EXPECT_EQ(kvtest::OutputAt<uint16_t>(*stage->GetOutputBuffer(), 0),
              in.At<uint16_t>(c.margins.top * d.TotalWidth + c.margins.left) << 4);
  }
}

TEST(CropColourPhase, ARenamedFormatTheTableLacksIsRefusedAndNothingChanges) {
  // Polarized 4 x 4 filter: an odd crop origin names a filter no format has.
  MarginImage in(kPolarized8, 8, 4, Margins{1, 1, 0, 0});
  in.FillRandom(1, 256, 5);
  std::vector<uint8_t> out_memory(9 * 4 * 2, 0x5A);
  ImageBuffer out;
  out.SetFormat(kPolarized10);
  // One pixel wider than the 8 the crop would yield, so a stage that wrote its dimensions before
  // refusing would be noticed.
  out.SetDimensionsSimple(9, 4, 0);
  out.black_level = 7;
  out.data = out_memory.data();
  const ImageBufferDimensions before = out.dimensions;

  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
  stage->SetInputBuffer(&in.buffer);
  stage->SetOutputBuffer(&out);
  int32_t result = KVPR_OK;
  const std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_UNSUPPORTED_INPUT_FORMAT);
  EXPECT_NE(log.find("PrepareProcessing error: kvAPI format not supported\n"), std::string::npos);
  EXPECT_EQ(out.pixel_format, kPolarized10);
  EXPECT_EQ(std::memcmp(&out.dimensions, &before, sizeof(before)), 0);
  EXPECT_EQ(out_memory, std::vector<uint8_t>(out_memory.size(), 0x5A));

  // Even offsets keep the filter and the format.
  MarginImage even(kPolarized8, 8, 4, Margins{2, 0, 2, 2});
  // The same stage runs again after the refusal, which shows that the failed preparation leaves
  // nothing behind that blocks a later image.
  stage->SetInputBuffer(&even.buffer);
  EXPECT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(out.pixel_format, kPolarized10);
  out.data = nullptr;
}

// ---- output metadata ----

TEST(CropMetadata, Mono12ToMono8ScalesValuesSaturationAndBlackLevel) {
  MarginImage in(kMono12, 4, 2, Margins{1, 0, 1, 0});
  for (size_t i = 0; i < in.image_size() / 2; ++i) in.Set<uint16_t>(i, 4095);
  in.Set<uint16_t>(1 * 5 + 1 + 1, 64);  // second active sample
  in.buffer.saturation = 4095;
  in.buffer.black_level = 64;
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
  ASSERT_EQ(Crop(*stage, in.buffer, kMono8), KVPR_OK);
  const ImageBuffer* out = stage->GetOutputBuffer();
  // Both samples move down by 12 - 8 = 4 bits: 4095 >> 4 = 255 and 64 >> 4 = 4.
  EXPECT_EQ(kvtest::OutputAt<uint8_t>(*out, 0), 255);
  EXPECT_EQ(kvtest::OutputAt<uint8_t>(*out, 1), 4);
  EXPECT_EQ(out->saturation, 255.0);
  EXPECT_EQ(out->black_level, 4u);
}

TEST(CropMetadata, UpwardShiftScalesSaturationAndBlackLevel) {
  MarginImage in(kMono12, 4, 2);
  in.buffer.saturation = 4095;
  in.buffer.black_level = 100;
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
  ASSERT_EQ(Crop(*stage, in.buffer, kMono16), KVPR_OK);
  // Saturation ends at the 16-bit maximum 65535, not at the 4095 x 16 = 65520 of a plain shift;
  // the black level is 100 x 16.
  EXPECT_EQ(stage->GetOutputBuffer()->saturation, 65535.0);
  EXPECT_EQ(stage->GetOutputBuffer()->black_level, 1600u);
  // Same depth: both unchanged.
  ASSERT_EQ(Crop(*stage, in.buffer, kMono12), KVPR_OK);
  EXPECT_EQ(stage->GetOutputBuffer()->saturation, 4095.0);
  EXPECT_EQ(stage->GetOutputBuffer()->black_level, 100u);
}

TEST(CropMetadata, Mono16ToFloatWithBitDepth12SendsFullScaleTo4096) {
  MarginImage in(kMono16, 3, 2, Margins{0, 1, 1, 0});
  for (size_t i = 0; i < in.image_size() / 2; ++i) in.Set<uint16_t>(i, 65535);
  // The full image is 4 samples wide with one line on top and nothing on the left, so index 5 is
  // the second active sample.
  in.Set<uint16_t>(4 + 1, 32768);
  in.buffer.saturation = 65535;
  in.buffer.black_level = 1024;
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
  stage->SetParamDouble("ImageBitDepth", 12);
  ASSERT_EQ(Crop(*stage, in.buffer, kMonoFloat), KVPR_OK);
  const ImageBuffer* out = stage->GetOutputBuffer();
  EXPECT_EQ(kvtest::OutputAt<float>(*out, 0), 4096.0f);
  // The divisor is the saturation 65535, not 65536, so half scale comes out as about 2048.03
  // instead of 2048. EXPECT_FLOAT_EQ leaves room for rounding in the last places.
  EXPECT_FLOAT_EQ(kvtest::OutputAt<float>(*out, 1), 32768.0f * 4096.0f / 65535.0f);
  EXPECT_EQ(out->saturation, 4096.0);
  EXPECT_EQ(out->black_level, 64u);  // 1024 x 4096 / 65535, truncated
}

TEST(CropMetadata, ImageWithoutMarginsInPlaceIsLeftAsItIs) {
  MarginImage image(kBayerRG12, 9, 5);
  image.FillRandom(2, 4096, 9);
  image.buffer.black_level = 33;
  image.buffer.saturation = 4000;
  const std::vector<uint8_t> before = image.memory();
  const ImageBufferDimensions dims = image.buffer.dimensions;
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 8);
  // Dithering is switched on to show that it does not touch the samples when there is neither a
  // crop nor a format change.
  stage->SetParamDouble("Dithering", 1);
  ASSERT_EQ(stage->SetInPlaceProcessing(true), KVPR_OK);
  stage->SetInputBuffer(&image.buffer);
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(image.memory(), before);
  EXPECT_EQ(image.buffer.black_level, 33u);
  EXPECT_EQ(image.buffer.saturation, 4000.0);
  EXPECT_EQ(image.buffer.pixel_format, kBayerRG12);
  EXPECT_EQ(std::memcmp(&image.buffer.dimensions, &dims, sizeof(dims)), 0);
  for (const PartitionContext& context : stage->partition_contexts) {
    // A null pointer in each context shows that no partition was given any work.
    EXPECT_EQ(context.data, nullptr);
  }
}

TEST(CropMetadata, InPlaceCropWithMarginsMovesTheActiveAreaToTheStart) {
  const Margins margins{4, 3, 20, 2};
  MarginImage image(kMono16, 31, 60, margins);
  image.FillRandom(2, 0, 4);
  const ImageBufferDimensions d = image.buffer.dimensions;
  const cv::Mat full(d.TotalHeight, d.TotalWidth, CV_16U, image.first());
  // The copy is essential here: the stage writes into the same memory, and a mere view of the
  // region would change along with it.
  const cv::Mat expected = full(cv::Rect(margins.left, margins.top, 31, 60)).clone();
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 8);
  ASSERT_EQ(stage->SetInPlaceProcessing(true), KVPR_OK);
  stage->SetInputBuffer(&image.buffer);
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  // One front-to-back pass: bands on workers would overwrite lines before
  // another band reads them.
  EXPECT_EQ(stage->active_partitions, 1u);
  const cv::Mat got(60, 31, CV_16U, image.first());
  EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(image.buffer.dimensions.TotalWidth, 31);
  EXPECT_EQ(image.buffer.dimensions.TotalHeight, 60);
}

// ---- partitions ----

TEST(CropPartitions, EightWorkersOn100LinesGiveFiveBandsOf16AndOneOf20) {
  MarginImage in(kMono12, 10, 100, Margins{2, 2, 1, 1});
  in.FillRandom(2, 4096, 1);
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 8);
  ASSERT_EQ(Crop(*stage, in.buffer, kMono16), KVPR_OK);
  // Eight workers are available but six bands are used: five of 16 lines make 80, and the last
  // takes the remaining 20.
  ASSERT_EQ(stage->active_partitions, 6u);
  // Looks into the stage's private state, so this test has to follow changes to
  // CropShiftEnvironment and its partition fields.
  const auto* env = static_cast<const CropShiftEnvironment*>(stage->private_data);
  const uint32_t expected_lines[] = {16, 16, 16, 16, 16, 20};
  const ImageBuffer* out = stage->GetOutputBuffer();
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(stage->partition_contexts[i].data, &env->partitions[i]);
    EXPECT_EQ(env->partitions[i].lines, expected_lines[i]);
    // Band i starts 16 x i lines down in both images.
    EXPECT_EQ(env->partitions[i].source, in.first() + ((1 + 16 * i) * 14 + 2) * 2);
    // The output has no margins, so band 1 starts 16 * 10 * 2 = 320 bytes in.
    EXPECT_EQ(env->partitions[i].destination, out->data + out->data_offset + 16 * i * 10 * 2);
  }
  // Every line converted.
  for (int32_t y = 0; y < 100; ++y) {
    for (int32_t x = 0; x < 10; ++x) {
      ASSERT_EQ(kvtest::OutputAt<uint16_t>(*out, y * 10 + x), in.At<uint16_t>((y + 1) * 14 + x + 2)
                                                                  << 4);
    }
  }
}

// An image the stage has nothing to do for runs one empty partition on the
// calling thread, after an image that was split over the workers too: no
// worker is woken for it.
TEST(CropPartitions, AnImageWithNothingToDoWakesNoWorker) {
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 8);
  MarginImage cropped(kMono12, 10, 100, Margins{2, 2, 1, 1});
  cropped.FillRandom(2, 4096, 1);
  ASSERT_EQ(Crop(*stage, cropped.buffer, kMono16), KVPR_OK);
  ASSERT_EQ(stage->active_partitions, 6u);
  MarginImage image(kMono16, 10, 100);
  image.FillRandom(2, 0, 2);
  const std::vector<uint8_t> before = image.memory();
  ASSERT_EQ(stage->SetInPlaceProcessing(true), KVPR_OK);
  stage->SetInputBuffer(&image.buffer);
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(stage->active_partitions, 1u);
  EXPECT_EQ(image.memory(), before);
  for (const PartitionContext& context : stage->partition_contexts) {
    // The first image filled several contexts, so this also checks that its pointers do not
    // survive into the second.
    EXPECT_EQ(context.data, nullptr);
  }
}

TEST(CropPartitions, FramesOfAMultiFrameImageAreAllConverted) {
  MarginImage in(kMono8, kvtest::DimensionsWithMargins(7, 5, {}), 0, 4);
  in.FillRandom(1, 256, 2);
  std::vector<uint8_t> out_memory(7 * 5 * 4 * 2);
  ImageBuffer out;
  out.SetFormat(kMono16);
  out.SetDimensionsSimple(7, 5, 0);
  out.multi_frame = 1;
  // The caller's output has to announce its four frames as well; the memory above holds 7 x 5 x 4
  // samples of 2 bytes.
  out.frame_count = 4;
  out.data = out_memory.data();
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 4);
  stage->SetInputBuffer(&in.buffer);
  stage->SetOutputBuffer(&out);
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  // Frames follow one another without gaps in both buffers, so one running index covers all 140
  // samples.
  for (size_t i = 0; i < 7 * 5 * 4; ++i) {
    ASSERT_EQ(kvtest::OutputAt<uint16_t>(out, i), in.At<uint8_t>(i) << 8) << i;
  }
  out.data = nullptr;
}

// ---- refusals ----

TEST(CropRefusals, LinesBeyondTheBuffersAreRefusedBeforeAnyWrite) {
  // Eight frames, but the stage's own output holds one frame.
  MarginImage frames(kMono8, kvtest::DimensionsWithMargins(64, 4, {}), 0, 8);
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
  int32_t result = KVPR_OK;
  std::string log = kvtest::LoggedAt(4, [&] { result = Crop(*stage, frames.buffer, kMono16); });
  EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
  EXPECT_NE(log.find("DIRI_CropAndShift: PrepareProcessing error - image does not fit its "
                     "buffers\n"),
            std::string::npos);

  // An owned input whose dimensions grew after it was allocated.
  ImageBuffer grown;
  grown.SetFormat(kMono16);
  grown.SetDimensionsSimple(16, 4, 0);
  ASSERT_EQ(grown.Allocate(), KVPR_OK);
  ImageBufferDimensions big = kvtest::DimensionsWithMargins(200, 300, {2, 2, 2, 2});
  // Only the dimensions change; the memory still has the size allocated for 16 x 4, while the
  // image now claims 204 x 304.
  ASSERT_EQ(grown.SetDimensions(&big), KVPR_OK);
  auto second = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
  std::vector<uint8_t> out_memory(200 * 300 * 2);
  ImageBuffer out;
  out.SetFormat(kMono16);
  out.SetDimensionsSimple(200, 300, 0);
  // Large enough for the full 200 x 300 crop, so the refusal can only be due to the input.
  out.data = out_memory.data();
  second->SetInputBuffer(&grown);
  second->SetOutputBuffer(&out);
  kvtest::LoggedAt(100, [&] { result = second->ProcessImage(); });
  EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
  EXPECT_EQ(out.dimensions.TotalWidth, 200);  // untouched
  out.data = nullptr;
}

TEST(CropRefusals, FormatsOutsideTheTableAreUnknownColourPatterns) {
  // The pair check refuses such ids first; the preparation refuses them too.
  MarginImage in(kMono12, 4, 2);
  MarginImage out(kMono16, 4, 2);
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
  stage->SetInputBuffer(&in.buffer);
  stage->SetOutputBuffer(&out.buffer);
  struct Case {
    uint32_t in, out;
    const char* message;
  } cases[] = {{0x12345678u, kMono16, "ProcessPartition: input unknown cfa pattern\n"},
               {kMono12, 0x12345678u, "ProcessPartition: output unknown cfa pattern\n"}};
  for (const Case& c : cases) {
    // Both formats are set on each pass because the previous one altered them. Only one is unknown
    // at a time, so the message shows which side was caught.
    in.buffer.pixel_format = c.in;
    out.buffer.pixel_format = c.out;
    int32_t result = KVPR_OK;
    const std::string log =
        kvtest::LoggedAt(4, [&] { result = stage->slots.PrepareProcessing(stage.get()); });
    EXPECT_EQ(result, KVPR_UNKNOWN_CFA_PATTERN);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

TEST(CropRefusals, PairsOutsideTheListAreRefused) {
  MarginImage in(kMono12, 4, 4);
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
  int32_t result = KVPR_OK;
  kvtest::LoggedAt(100, [&] { result = Crop(*stage, in.buffer, kBayerRG8); });
  // A pair missing from the list gives this code, unlike the KVPR_UNSUPPORTED_INPUT_FORMAT
  // returned when a listed pair would need a renamed output that does not exist.
  EXPECT_EQ(result, KVPR_NOT_SUPPORTED);
  uint32_t output = 0;
  EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), kMonoFloat, &output), KVPR_OK);
  EXPECT_EQ(output, kMono24);
  EXPECT_EQ(stage->slots.CheckCapability(stage.get(), 0), 1u);
}

// ---- conversions the table accepts beyond the conversion rules ----

TEST(CropWiderPairs, Mono32IntoSixteenBitsShiftsRight) {
  MarginImage in(kMono32, 3, 1, Margins{1, 0, 0, 0});
  // The first value sits in the left margin and must not appear in the output; the active samples
  // start at 0xFFFFFFFF.
  const uint32_t values[] = {0xDEADBEEF, 0xFFFFFFFF, 0x00012345, 0x80000000};
  for (int i = 0; i < 4; ++i) in.Set<uint32_t>(i, values[i]);
  in.buffer.saturation = 4294967295.0;
  in.buffer.black_level = 0x00100000;
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
  ASSERT_EQ(Crop(*stage, in.buffer, kMono16), KVPR_OK);
  const ImageBuffer* out = stage->GetOutputBuffer();
  EXPECT_EQ(kvtest::OutputAt<uint16_t>(*out, 0), 0xFFFF);
  // 0x00012345 >> 16 is 1: the low half is cut off, not rounded in.
  EXPECT_EQ(kvtest::OutputAt<uint16_t>(*out, 1), 0x0001);
  EXPECT_EQ(kvtest::OutputAt<uint16_t>(*out, 2), 0x8000);
  EXPECT_EQ(out->black_level, 0x10u);
  EXPECT_EQ(out->saturation, 65535.0);
  ASSERT_EQ(Crop(*stage, in.buffer, kMono8), KVPR_OK);
  // To 8 bits the shift is 24, which leaves just the top byte of each sample.
  EXPECT_EQ(kvtest::OutputAt<uint8_t>(*stage->GetOutputBuffer(), 0), 0xFF);
  EXPECT_EQ(kvtest::OutputAt<uint8_t>(*stage->GetOutputBuffer(), 2), 0x80);
}

TEST(CropWiderPairs, SignedSamplesShiftArithmetically) {
  constexpr uint32_t kSigned8 = 0x80A05F08;
  constexpr uint32_t kSigned12 = 0x80A05F0C;
  constexpr uint32_t kSigned16 = 0x80A05F10;
  MarginImage in(kSigned12, 4, 1);
  // Takes both ends of the signed 12-bit range, plus two small negative values where an arithmetic
  // shift and a division differ.
  const int16_t values[] = {-2048, -1, 2047, -17};
  for (int i = 0; i < 4; ++i) in.Set<int16_t>(i, values[i]);
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
  ASSERT_EQ(Crop(*stage, in.buffer, kSigned8), KVPR_OK);
  // The shift rounds towards minus infinity: -17 becomes -2 and -1 stays -1, where dividing by 16
  // would give -1 and 0.
  const int8_t down[] = {-128, -1, 127, -2};  // arithmetic shift by 4
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(kvtest::OutputAt<int8_t>(*stage->GetOutputBuffer(), i), down[i]) << i;
  }
  ASSERT_EQ(Crop(*stage, in.buffer, kSigned16), KVPR_OK);
  for (int i = 0; i < 4; ++i) {
    // The extremes still fit in 16 bits: -2048 * 16 is exactly -32768.
    EXPECT_EQ(kvtest::OutputAt<int16_t>(*stage->GetOutputBuffer(), i), values[i] * 16) << i;
  }
}

TEST(CropWiderPairs, TwoSampleLayoutsDoubleTheOffsetAndTheLines) {
  // 0x8061040C: two 12-bit samples a pixel, lines of samples not widened,
  // the output twice as many lines.
  constexpr uint32_t kTwoLine12 = 0x8061040C;
  MarginImage in(kTwoLine12, 4, 2, Margins{2, 0, 2, 0});
  const ImageBufferDimensions d = in.buffer.dimensions;  // 6 x 4 pixels
  // Each sample holds its own index, so an output value tells directly which input position it was
  // read from.
  for (size_t i = 0; i < in.image_size() / 2; ++i) in.Set<uint16_t>(i, static_cast<uint16_t>(i));
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, 0);
  ASSERT_EQ(Crop(*stage, in.buffer, kTwoLine12), KVPR_OK);
  const ImageBuffer* out = stage->GetOutputBuffer();
  // X = 2 x 2 samples, E = 6 samples, 2 x 2 lines of 4 samples from line 2.
  for (uint32_t line = 0; line < 4; ++line) {
    for (uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(kvtest::OutputAt<uint16_t>(*out, line * 4 + i),
                static_cast<uint16_t>(4 + d.TotalWidth * (2 + line) + i));
    }
  }
  EXPECT_EQ(out->dimensions.TotalWidth, 4);
  // Dimensions stay in pixels: the height is 2 although four lines of samples were written.
  EXPECT_EQ(out->dimensions.TotalHeight, 2);
}

}  // namespace

}  // namespace crop_stage_test
