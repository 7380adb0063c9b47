// Tap reordering: the documented examples, a reference of the four
// placements for every size, odd sizes giving a permutation of the input
// (nothing of the stage's 0xAB fill left), the two-block readout and its
// refusal, 8-bit input and the tap count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_2T4T_to_2D_formats.gen.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/API/kvProc/stage_test_support.h"
#include "tests/support/log_capture.h"

namespace detap_test {

namespace {

using kvtest::AttachedImage;

using namespace kvtest::pixel_formats;

// Input format of a tap code (arrangement byte), 12-bit mono.
uint32_t TapFormat(uint32_t code) { return 0x8000000Cu | (code << 16); }
// Matches the branches of Reference: codes 1 and 2 deal out samples in twos, codes 3 and 4 in
// fours. The stage gets this count as a parameter next to the format, so tests can also make the
// two disagree.
uint32_t TapsOf(uint32_t code) { return code <= 2 ? 2 : 4; }

// Each sample holds its own index, so a value found in the output tells which input position it
// came from. The numbers stay distinct up to 65536 samples, far above the sizes used here.
std::vector<uint16_t> Numbered(size_t count) {
  std::vector<uint16_t> v(count);
  std::iota(v.begin(), v.end(), uint16_t{0});
  return v;
}

// Placement straight from the kernel descriptions; -1 where a kernel writes
// nothing (the middle column or line of odd sizes).
std::vector<int> Reference(uint32_t code, int w, int h, const std::vector<uint16_t>& in) {
  // The elements are int rather than uint16_t so that -1 cannot be mistaken for a sample.
  std::vector<int> out(static_cast<size_t>(w) * h, -1);
  auto at = [&](int line, int column) -> int& {
    return out[static_cast<size_t>(line) * w + column];
  };
  auto pair = [&](int i, int k) {
    return static_cast<int>(in[static_cast<size_t>(2 * i) * w + k]);
  };
  // Even samples run inwards from the left edge and odd ones from the right. With w = 5, samples 0
  // and 2 go to columns 0 and 1, samples 1 and 3 to columns 4 and 3, and column 2 stays -1.
  if (code == 1) {  // DetapLeftRight
    for (int y = 0; y < h; ++y) {
      for (int k = 0; k < w / 2; ++k) {
        at(y, k) = in[static_cast<size_t>(y) * w + 2 * k];
        at(y, w - 1 - k) = in[static_cast<size_t>(y) * w + 2 * k + 1];
      }
    }
  } else if (code == 2) {  // DetapTopBottom
    // Each pair of input lines fills one line from the top and one from the bottom. For an odd h
    // the division drops the last input line, so the middle output line stays -1.
    for (int i = 0; i < h / 2; ++i) {
      for (int j = 0; j < w; ++j) {
        at(i, j) = pair(i, 2 * j);
        at(h - 1 - i, j) = pair(i, 2 * j + 1);
      }
    }
  } else {  // DetapQuadA (03), DetapQuadB (04)
    // Every group of four samples lands in four mirrored places that move towards the centre. For
    // 6 x 4 and code 3, samples 0, 1, 2 and 3 go to the top left, top right, bottom left and
    // bottom right corners.
    for (int i = 0; i < h / 2; ++i) {
      for (int j = 0; j < w / 2; ++j) {
        at(i, j) = pair(i, 4 * j);
        // The two codes differ only in the second and third sample of a group: sample 1 goes to
        // the bottom left corner for code 4 and to the top right one for code 3.
        if (code == 4) {
          at(h - 1 - i, j) = pair(i, 4 * j + 1);
          at(i, w - 1 - j) = pair(i, 4 * j + 2);
        } else {
          at(i, w - 1 - j) = pair(i, 4 * j + 1);
          at(h - 1 - i, j) = pair(i, 4 * j + 2);
        }
        at(h - 1 - i, w - 1 - j) = pair(i, 4 * j + 3);
      }
    }
  }
  return out;
}

// A stage of type 21 run without workers, as the chain creates it.
std::unique_ptr<ImageProcessor> MakeDetap(uint32_t taps) {
  // The ASSERT macros need a function returning void, so the steps here use EXPECT: a failed one
  // is reported, and the stage is still returned.
  auto stage = std::make_unique<ImageProcessor>();
  EXPECT_EQ(stage->SetProcessorType(KVP_PROC_TYPE_2T4T_to_2D), KVPR_OK);
  EXPECT_EQ(stage->SetThreadsCount(0), KVPR_OK);
  EXPECT_EQ(stage->Initialize(), KVPR_OK);
  // This has to come after Initialize, which puts the tap count back to 1.
  EXPECT_EQ(stage->SetParamDouble("ProcessInputNumberImageTaps", taps), KVPR_OK);
  return stage;
}

// Writes the samples as one run from the first pixel, so the image must have no padding between
// lines. A byte copy also works when the first pixel lies at an odd address.
void Fill(AttachedImage& image, const std::vector<uint16_t>& samples) {
  std::memcpy(image.first(), samples.data(), samples.size() * 2);
}

// Counterpart of Fill: it takes count samples in one run from data_offset, again without regard to
// line padding and without needing an aligned start.
std::vector<uint16_t> Samples(const ImageBuffer& buffer, size_t count) {
  std::vector<uint16_t> v(count);
  std::memcpy(v.data(), buffer.data + buffer.data_offset, count * 2);
  return v;
}

// Runs a numbered image through the stage with its own output (filled with
// 0xAB before the first image); dimensions as given.
std::vector<uint16_t> RunNumbered(uint32_t code, ImageBufferDimensions d, uint32_t taps,
                                  int32_t* result, uint32_t input_offset = 3) {
  // Counts the whole image, not just the active area, so the lines of the second block and any
  // left below it are numbered and read back too.
  const size_t count = static_cast<size_t>(d.TotalWidth) * d.TotalHeight;
  AttachedImage input(TapFormat(code), d.TotalWidth, d.TotalHeight, 0, input_offset);
  // The image was made with the plain total size; this adds the readout areas and layout. The
  // total size stays the same, so the memory still fits.
  EXPECT_EQ(input.buffer.SetDimensions(&d), KVPR_OK);
  Fill(input, Numbered(count));
  auto stage = MakeDetap(taps);
  stage->SetInputBuffer(&input.buffer);
  stage->SetParamDouble("ProcessOutputPixelFormat", kMono12);
  *result = stage->ProcessImage();
  // No output buffer was set, so the result lies in the stage's own buffer and must be copied
  // before the stage is destroyed on return.
  std::vector<uint16_t> out = Samples(*stage->GetOutputBuffer(), count);
  stage->SetInputBuffer(nullptr);
  return out;
}

// The active area covers the whole image and the other fields are zero, so the layout is 0 and the
// image is read as one block.
ImageBufferDimensions Plain(int32_t w, int32_t h) {
  ImageBufferDimensions d{};
  d.ActiveAreaWidth = d.TotalWidth = w;
  d.ActiveAreaHeight = d.TotalHeight = h;
  return d;
}

// Copies one line out of an unpadded image; line must be below the image height.
std::vector<uint16_t> Line(const std::vector<uint16_t>& image, int w, int line) {
  return {image.begin() + static_cast<ptrdiff_t>(line) * w,
          image.begin() + static_cast<ptrdiff_t>(line + 1) * w};
}

struct ExampleLine {
  int line;
  std::vector<uint16_t> samples;
};

// The entries are filled by position, so the order of these fields must match the initialisers in
// DocumentedExamples.
struct Example {
  const char* name;
  uint32_t code;
  uint32_t taps;
  ImageBufferDimensions dimensions;
  std::vector<ExampleLine> lines;
};

// A 4 x 6 image whose first block has Area0Top + ActiveAreaHeight = 1 + 3 = 4 lines and whose
// second has Area0Bottom = 2. Whether the split is used depends on the layout and on the tap
// count.
ImageBufferDimensions TwoBlocks(int32_t layout) {
  ImageBufferDimensions d{};
  d.ActiveAreaWidth = d.TotalWidth = 4;
  d.Area0Top = 1;
  d.ActiveAreaHeight = 3;
  d.Area0Bottom = 2;
  d.TotalHeight = 6;
  d.ReadoutLayout = layout;
  return d;
}

TEST(Detap, DocumentedExamples) {
  const Example examples[] = {
      {"code 01, one line", 1, 2, Plain(6, 1), {{0, {0, 2, 4, 5, 3, 1}}}},
      {"code 02",
       2,
       2,
       Plain(6, 4),
       {{0, {0, 2, 4, 6, 8, 10}},
        {1, {12, 14, 16, 18, 20, 22}},
        {2, {13, 15, 17, 19, 21, 23}},
        {3, {1, 3, 5, 7, 9, 11}}}},
      {"code 03",
       3,
       4,
       Plain(6, 4),
       {{0, {0, 4, 8, 9, 5, 1}},
        {1, {12, 16, 20, 21, 17, 13}},
        {2, {14, 18, 22, 23, 19, 15}},
        {3, {2, 6, 10, 11, 7, 3}}}},
      {"code 04", 4, 4, Plain(6, 4), {{0, {0, 4, 8, 10, 6, 2}}, {3, {1, 5, 9, 11, 7, 3}}}},
      {"two blocks",
       2,
       2,
       TwoBlocks(2),
       {{0, {0, 2, 4, 6}},
        {1, {8, 10, 12, 14}},
        {2, {9, 11, 13, 15}},
        {3, {1, 3, 5, 7}},
        {4, {16, 18, 20, 22}},
        {5, {17, 19, 21, 23}}}},
      {"layout 0: one six-line block",
       2,
       2,
       TwoBlocks(0),
       {{0, {0, 2, 4, 6}},
        {1, {8, 10, 12, 14}},
        {2, {16, 18, 20, 22}},
        {3, {17, 19, 21, 23}},
        {4, {9, 11, 13, 15}},
        {5, {1, 3, 5, 7}}}},
  };
  for (const Example& e : examples) {
    int32_t result = -1;
    const std::vector<uint16_t> out = RunNumbered(e.code, e.dimensions, e.taps, &result);
    ASSERT_EQ(result, KVPR_OK) << e.name;
    for (const ExampleLine& l : e.lines) {
      EXPECT_EQ(Line(out, e.dimensions.TotalWidth, l.line), l.samples)
          << e.name << " line " << l.line;
    }
  }
}

TEST(Detap, FourTapsReadLayoutTwoAsOneBlock) {
  ImageBufferDimensions two = TwoBlocks(2);
  ImageBufferDimensions none = TwoBlocks(0);
  int32_t a = -1, b = -1;
  EXPECT_EQ(RunNumbered(3, two, 4, &a), RunNumbered(3, none, 4, &b));
  // The results are checked as well, since two refused runs could also give equal images.
  EXPECT_EQ(a, KVPR_OK);
  EXPECT_EQ(b, KVPR_OK);
  // Layouts 3 and 5 are two blocks for four taps.
  ImageBufferDimensions five = TwoBlocks(5);
  const std::vector<uint16_t> out = RunNumbered(3, five, 4, &a);
  EXPECT_EQ(Line(out, 4, 0), (std::vector<uint16_t>{0, 4, 5, 1}));
  EXPECT_EQ(Line(out, 4, 4), (std::vector<uint16_t>{16, 20, 21, 17}));
  EXPECT_EQ(Line(out, 4, 5), (std::vector<uint16_t>{18, 22, 23, 19}));
}

// Reference settles the places the kernels describe, and the sorted comparison covers the rest.
// For a width of 1 and code 1, Reference is -1 everywhere and only the second check applies.
TEST(Detap, EverySizeIsAPermutationThatFollowsThePlacement) {
  for (uint32_t code = 1; code <= 4; ++code) {
    for (int w = 1; w <= 9; ++w) {
      for (int h = 1; h <= 9; ++h) {
        int32_t result = -1;
        const std::vector<uint16_t> out = RunNumbered(code, Plain(w, h), TapsOf(code), &result);
        ASSERT_EQ(result, KVPR_OK);
        const std::vector<int> expected = Reference(code, w, h, Numbered(out.size()));
        for (size_t i = 0; i < out.size(); ++i) {
          if (expected[i] >= 0) {
            ASSERT_EQ(out[i], expected[i])
                << "code " << code << " " << w << "x" << h << " at " << i;
          }
        }
        // Sorted, the output must be 0 to n - 1 again, so a lost or doubled sample shows up. So
        // does an unwritten one: the fill reads as 0xABAB, far above the largest index here, 80.
        std::vector<uint16_t> sorted = out;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, Numbered(out.size())) << "code " << code << " " << w << "x" << h;
      }
    }
  }
}

TEST(Detap, OddSizesFillTheMiddleFromTheLeftoverSamples) {
  int32_t result = -1;
  // Two taps, left and right, width 5: the last sample is the middle.
  EXPECT_EQ(RunNumbered(1, Plain(5, 1), 2, &result), (std::vector<uint16_t>{0, 2, 4, 3, 1}));
  // Top and bottom, height 3: the last input line is the middle line.
  EXPECT_EQ(RunNumbered(2, Plain(2, 3), 2, &result), (std::vector<uint16_t>{0, 2, 4, 5, 1, 3}));
  // Four taps, 3 x 3: each line pair ends with the middle column (top,
  // then bottom); the last line runs left, right, then the centre.
  EXPECT_EQ(RunNumbered(3, Plain(3, 3), 4, &result),
            (std::vector<uint16_t>{0, 4, 1, 6, 8, 7, 2, 5, 3}));
  // Only samples 1 and 2 change places against code 3. The leftovers 4 to 8 land in the same
  // places for both codes.
  EXPECT_EQ(RunNumbered(4, Plain(3, 3), 4, &result),
            (std::vector<uint16_t>{0, 4, 2, 6, 8, 7, 1, 5, 3}));
}

// Runs the same numbered image with its first pixel at byte offset 0 and at offset 1, where 16-bit
// samples are not aligned.
TEST(Detap, AlignedInputGivesTheSameImage) {
  for (uint32_t code = 1; code <= 4; ++code) {
    int32_t a = -1, b = -1;
    EXPECT_EQ(RunNumbered(code, Plain(8, 6), TapsOf(code), &a, 0),
              RunNumbered(code, Plain(8, 6), TapsOf(code), &b, 1));
  }
}

TEST(Detap, LinesBelowTheTwoBlocksAreCarriedOver) {
  ImageBufferDimensions d{};
  d.ActiveAreaWidth = d.TotalWidth = 4;
  d.ActiveAreaHeight = 2;
  d.Area1Bottom = 1;
  d.Area0Bottom = 2;
  d.TotalHeight = 5;
  d.ReadoutLayout = 3;
  int32_t result = -1;
  const std::vector<uint16_t> out = RunNumbered(2, d, 2, &result);
  ASSERT_EQ(result, KVPR_OK);
  EXPECT_EQ(Line(out, 4, 0), (std::vector<uint16_t>{0, 2, 4, 6}));
  EXPECT_EQ(Line(out, 4, 1), (std::vector<uint16_t>{1, 3, 5, 7}));
  EXPECT_EQ(Line(out, 4, 2), (std::vector<uint16_t>{8, 10, 12, 14}));
  EXPECT_EQ(Line(out, 4, 3), (std::vector<uint16_t>{9, 11, 13, 15}));
  // The leftover line keeps its input order, 16 to 19, and is not dealt out to taps.
  EXPECT_EQ(Line(out, 4, 4), (std::vector<uint16_t>{16, 17, 18, 19}));
}

// A caller output pre-filled with 0x77, to show it is left alone.
struct Untouched {
  // The fill value differs from the stage's own 0xAB, so a stage fill would be noticed as well as
  // written pixels.
  explicit Untouched(uint32_t in_format, uint32_t out_format)
      : input(in_format, 4, 4, 0, 0), output(out_format, 4, 4, 0, 0) {
    input.FillPattern();
    std::fill(output.memory().begin(), output.memory().end(), 0x77);
  }
  // Looks at the whole memory of the output, not just its pixels.
  bool OutputUntouched() {
    return std::all_of(output.memory().begin(), output.memory().end(),
                       [](uint8_t b) { return b == 0x77; });
  }
  AttachedImage input;
  AttachedImage output;
};

TEST(Detap, TwoBlocksRunningPastTheImageAreRefused) {
  for (uint32_t code : {2u, 3u}) {
    Untouched images(TapFormat(code), kMono12);
    // Block 1 of 4 lines and 2 bottom lines in an image of 4 lines.
    ImageBufferDimensions& d = images.input.buffer.dimensions;
    // The readout fields are changed after the buffer was made, so the total height stays 4 while
    // the blocks need 1 + 3 + 2 = 6 lines. Layout 3 means two blocks for both tap counts, so both
    // codes reach the check.
    d.Area0Top = 1;
    d.ActiveAreaHeight = 3;
    d.Area0Bottom = 2;
    d.ReadoutLayout = 3;
    auto stage = MakeDetap(TapsOf(code));
    stage->SetInputBuffer(&images.input.buffer);
    stage->SetOutputBuffer(&images.output.buffer);
    // Starts as KVPR_OK so that the refusal can only come from ProcessImage.
    int32_t result = KVPR_OK;
    const std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
    EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
    EXPECT_NE(
        log.find("DIRI_2T4T_to_2D: readout blocks of 4 and 2 lines exceed the image height 4"),
        std::string::npos)
        << log;
    EXPECT_TRUE(images.OutputUntouched());
  }
}

// The samples move to other places, so the image cannot be reordered in
// its own memory: an output over the input's memory (at its first pixel,
// or shifted by a line) is refused and the input is left as it was;
// separate memory afterwards reorders as usual.
TEST(Detap, OutputOverlappingTheInputIsRefused) {
  for (uint32_t code = 1; code <= 4; ++code) {
    SCOPED_TRACE(code);
    // The offset of 8 bytes is one line of four 16-bit samples and leaves room for an alias that
    // starts earlier: at offset 0 its pixels take bytes 0 to 31, against 8 to 39 for the input.
    AttachedImage input(TapFormat(code), 4, 4, 0, 8);
    Fill(input, Numbered(16));
    const std::vector<uint8_t> before = input.memory();
    for (uint32_t offset : {8u, 0u}) {  // 0: one line before the input's first pixel
      SCOPED_TRACE(offset);
      ImageBuffer alias;
      alias.SetFormat(kMono12);
      alias.SetDimensionsSimple(4, 4, 0);
      alias.data = input.memory().data();
      alias.data_offset = offset;
      auto stage = MakeDetap(TapsOf(code));
      stage->SetInputBuffer(&input.buffer);
      stage->SetOutputBuffer(&alias);
      int32_t result = KVPR_OK;
      const std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
      EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
      EXPECT_NE(log.find("DIRI_2T4T_to_2D: Output buffer overlaps the input buffer\n"),
                std::string::npos)
          << log;
      EXPECT_EQ(input.memory(), before);
      // The alias only borrows memory that belongs to input, so the stage lets go of it and the
      // pointer is cleared before the alias goes out of scope.
      stage->SetOutputBuffer(nullptr);
      alias.data = nullptr;
    }
    AttachedImage output(kMono12, 4, 4);
    auto stage = MakeDetap(TapsOf(code));
    stage->SetInputBuffer(&input.buffer);
    stage->SetOutputBuffer(&output.buffer);
    ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
    const std::vector<uint16_t> got = Samples(output.buffer, 16);
    // With even sizes Reference has no -1 left, so the whole image can be compared at once; the
    // samples are widened to int to match its type.
    EXPECT_EQ(std::vector<int>(got.begin(), got.end()), Reference(code, 4, 4, Numbered(16)));
  }
}

TEST(Detap, EightBitInputIsRefusedWithTheMessage) {
  // TapFormat only builds 12-bit codes, so this one is written out: the same as TapFormat(3) but
  // with 08 in the low byte.
  Untouched images(0x80030008, kMono8);
  auto stage = MakeDetap(4);
  stage->SetInputBuffer(&images.input.buffer);
  stage->SetOutputBuffer(&images.output.buffer);
  int32_t result = KVPR_OK;
  const std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_UNKNOWN_CFA_PATTERN);
  EXPECT_NE(log.find("Can process only 16 bpp aligned data\n"), std::string::npos) << log;
  EXPECT_TRUE(images.OutputUntouched());
}

// The result is KVPR_OK although nothing is written, so a caller cannot tell from the code. The
// count 1 is what Initialize leaves behind, so a stage whose tap count was never set behaves this
// way too.
TEST(Detap, TapCountOtherThanTwoOrFourDoesNothing) {
  for (uint32_t taps : {0u, 1u, 3u, 8u}) {
    Untouched images(TapFormat(3), kMono12);
    auto stage = MakeDetap(taps);
    stage->SetInputBuffer(&images.input.buffer);
    stage->SetOutputBuffer(&images.output.buffer);
    EXPECT_EQ(stage->ProcessImage(), KVPR_OK);
    EXPECT_TRUE(images.OutputUntouched()) << taps;
  }
}

TEST(Detap, StageWithWorkersReordersOnce) {
  // Every partition is called; only the first one writes.
  for (uint32_t workers : {2u, 5u}) {
    AttachedImage input(TapFormat(3), 6, 4, 0, 0);
    Fill(input, Numbered(24));
    AttachedImage output(kMono12, 6, 4, 0, 0);
    // Built by hand because MakeDetap fixes the thread count at 0. It is declared after the
    // images, so it is destroyed before the buffers it points to.
    ImageProcessor stage;
    ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_2T4T_to_2D), KVPR_OK);
    ASSERT_EQ(stage.SetThreadsCount(workers), KVPR_OK);
    ASSERT_EQ(stage.Initialize(), KVPR_OK);
    stage.SetParamDouble("ProcessInputNumberImageTaps", 4);
    stage.SetInputBuffer(&input.buffer);
    stage.SetOutputBuffer(&output.buffer);
    ASSERT_EQ(stage.ProcessImage(), KVPR_OK);
    // Shows that the work really was split; otherwise the correct line below would say nothing
    // about several partitions.
    EXPECT_EQ(stage.active_partitions, workers);
    EXPECT_EQ(Line(Samples(output.buffer, 24), 6, 0), (std::vector<uint16_t>{0, 4, 8, 9, 5, 1}));
  }
}

// The count is set before Initialize on purpose here: it reads back as 1, which is why the other
// tests set it afterwards.
TEST(Detap, InitializeSetsOneTap) {
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_2T4T_to_2D), KVPR_OK);
  stage.SetParamDouble("ProcessInputNumberImageTaps", 4);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  double taps = 0;
  ASSERT_EQ(stage.GetParamDouble("ProcessInputNumberImageTaps", &taps), KVPR_OK);
  EXPECT_EQ(taps, 1.0);
}

TEST(Detap, FormatListInOrder) {
  // Must be an ASSERT, since the checks below index the table up to entry 80.
  ASSERT_EQ(kDIRI_2T4T_to_2DFormatPairCount, 81u);
  const FormatPair* p = kDIRI_2T4T_to_2DFormatPairs;
  EXPECT_EQ(p[0].input, 0x8001000Au);
  EXPECT_EQ(p[0].output, 0x01100003u);  // Mono10
  EXPECT_EQ(p[7].input, 0x80010410u);
  EXPECT_EQ(p[7].output, 0x0110002Fu);  // BayerRG16
  EXPECT_EQ(p[19].input, 0x80010310u);
  EXPECT_EQ(p[19].output, 0x0110002Eu);  // BayerGR16
  EXPECT_EQ(p[40].input, 0x80030008u);
  EXPECT_EQ(p[40].output, kMono8);
  EXPECT_EQ(p[80].input, 0x80040310u);
  auto stage = MakeDetap(2);
  uint32_t out = 0;
  EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), 0x8002020E, &out), KVPR_OK);
  EXPECT_EQ(out, 0x0110010Bu);  // BayerGB14
  // The input is the 12-bit code TapFormat(1), which is not paired with an 8-bit output. The call
  // runs inside LoggedAt to catch what it logs; the text itself is not checked.
  kvtest::LoggedAt(100, [&] {
    EXPECT_EQ(stage->slots.IsCapableProcessingFormats(stage.get(), 0x8001000C, kMono8),
              KVPR_NOT_SUPPORTED);
  });
}

}  // namespace

}  // namespace detap_test
