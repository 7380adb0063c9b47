// Line layouts of the reconstruction stage: line pairs, 32-line blocks,
// split fields, alternate lines and alternate line groups put back into
// image order, the same for every worker count; heights that are not whole
// units refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/API/kvProc/reconstruct_test_support.h"

namespace reconstruct_lines_test {

namespace {

using namespace kvtest;

// The block layouts as the sensor documentation prints them: block line
// taken by top line k and by bottom line k, k = 0 to 15.
struct PrintedBlockLayout {
  // The upper 16 bits of the format. DestinationLine finds an entry by index as family - 0x8033,
  // so the entries must stay in ascending order without gaps.
  uint32_t family;
  int top[16];
  // Bottom line k ends up at H - 1 - 16 * b - k, counted upwards from the last line.
  int bottom[16];
};

// In each entry, top and bottom together name every block line from 0 to 31 once. 0x8035 is 0x8033
// with the two halves exchanged, and 0x8036 is 0x8034 exchanged in the same way.
const PrintedBlockLayout kPrintedBlocks[] = {
    {0x8033,
     {0, 8, 16, 24, 2, 10, 18, 26, 4, 12, 20, 28, 6, 14, 22, 30},
     {1, 9, 17, 25, 3, 11, 19, 27, 5, 13, 21, 29, 7, 15, 23, 31}},
    {0x8034,
     {0, 16, 4, 20, 2, 18, 6, 22, 8, 24, 12, 28, 10, 26, 14, 30},
     {1, 17, 5, 21, 3, 19, 7, 23, 9, 25, 13, 29, 11, 27, 15, 31}},
    {0x8035,
     {1, 9, 17, 25, 3, 11, 19, 27, 5, 13, 21, 29, 7, 15, 23, 31},
     {0, 8, 16, 24, 2, 10, 18, 26, 4, 12, 20, 28, 6, 14, 22, 30}},
    {0x8036,
     {1, 17, 5, 21, 3, 19, 7, 23, 9, 25, 13, 29, 11, 27, 15, 31},
     {0, 16, 4, 20, 2, 18, 6, 22, 8, 24, 12, 28, 10, 26, 14, 30}},
};

// The stage's tables are the inverse of the printed ones: they are indexed by block line and give
// the half and the position k. For 0x8033, top[1] is 8, so slot[8] must say top with k = 1. The 32
// lookups per family reach every slot once.
TEST(ReconstructLines, BlockTablesMatchThePrintedLayouts) {
  for (uint32_t f = 0; f < 4; ++f) {
    // Entries are matched by position, so both arrays must list the families in the same order.
    const PrintedBlockLayout& printed = kPrintedBlocks[f];
    for (int k = 0; k < 16; ++k) {
      const ReconstructBlockSlot top = kReconstructBlockTables[f].slot[printed.top[k]];
      EXPECT_EQ(top.bottom, 0) << std::hex << printed.family << " top " << k;
      EXPECT_EQ(top.k, k) << std::hex << printed.family << " top " << k;
      const ReconstructBlockSlot bottom = kReconstructBlockTables[f].slot[printed.bottom[k]];
      EXPECT_EQ(bottom.bottom, 1) << std::hex << printed.family << " bottom " << k;
      EXPECT_EQ(bottom.k, k) << std::hex << printed.family << " bottom " << k;
    }
  }
}

// Output line of source line i, written from the layouts' descriptions.
size_t DestinationLine(uint32_t family, size_t i, size_t H) {
  switch (family) {
    case 0x8033:
    case 0x8034:
    case 0x8035:
    case 0x8036: {
      const PrintedBlockLayout& printed = kPrintedBlocks[family - 0x8033];
      const size_t b = i / 32;
      const int j = static_cast<int>(i % 32);
      for (size_t k = 0; k < 16; ++k) {
        if (printed.top[k] == j) return 16 * b + k;
        if (printed.bottom[k] == j) return H - 1 - 16 * b - k;
      }
      ADD_FAILURE() << "block line " << j << " missing";
      return 0;
    }
    case 0x803A:
      return i % 2 == 0 ? i / 2 : H / 2 + (i - 1) / 2;
    case 0x8037:
      return i % 2 == 0 ? i / 2 : H - 1 - (i - 1) / 2;
    case 0x8038: {
      const size_t g = i / 16, r = i % 16;
      return g % 2 == 0 ? 16 * (g / 2) + r : H - 1 - (16 * (g / 2) + r);
    }
  }
  ADD_FAILURE() << "no family " << std::hex << family;
  return 0;
}

// Samples of a line-numbered image: every line starts with its number and
// continues with a pattern of its own.
std::vector<uint8_t> NumberedLines(size_t W, size_t H, size_t sample_bytes) {
  std::vector<uint8_t> bytes(W * H * sample_bytes);
  for (size_t y = 0; y < H; ++y) {
    for (size_t x = 0; x < W * sample_bytes; ++x) {
      // Bytes 0 and 1 hold the low and high byte of the line number, so no two lines are equal.
      // The remaining bytes vary with line and column, which makes a shift within a line visible
      // as well.
      const size_t value = x < 2 ? (y >> (8 * x)) : (y * 131 + x * 7 + (y >> 3));
      bytes[y * W * sample_bytes + x] = static_cast<uint8_t>(value & 0xFF);
    }
  }
  return bytes;
}

// Builds the reference image without using the stage's own tables, so an error there cannot hide
// in the expected result.
std::vector<uint8_t> ExpectedLayout(uint32_t format, size_t W, size_t H,
                                    const std::vector<uint8_t>& in) {
  const uint32_t family = format >> 16;
  // Holds for the formats used in these tests: a low byte of 0x08 means one-byte samples, the
  // others take two.
  const size_t bytes = (format & 0xFF) == 0x08 ? 1 : 2;
  const size_t pitch = W * bytes;
  std::vector<uint8_t> out(in.size());
  if (family == 0x8031 || family == 0x8032) {
    // Input pair k is 2W samples; the even ones form the upper line (0x8031)
    // or the lower one (0x8032).
    for (size_t k = 0; k < H / 2; ++k) {
      // The position runs across both input lines of the pair. With W = 4, sample 5 is odd: 0x8031
      // puts it in the lower line at column 2, 0x8032 in the upper line at column 2.
      for (size_t s = 0; s < 2 * W; ++s) {
        const bool even = s % 2 == 0;
        const bool upper = family == 0x8031 ? even : !even;
        const size_t line = 2 * k + (upper ? 0 : 1);
        std::copy_n(&in[(2 * k * W + s) * bytes], bytes, &out[line * pitch + (s / 2) * bytes]);
      }
    }
    return out;
  }
  for (size_t i = 0; i < H; ++i) {
    // Outside the line pairs, a line moves as a whole and its samples keep their columns.
    std::copy_n(&in[i * pitch], pitch, &out[DestinationLine(family, i, H) * pitch]);
  }
  return out;
}

// Cuts the image into lines and sorts them, so two images compare equal when they hold the same
// lines in any order. The pitch must not be 0, as the loop would not advance.
std::vector<std::vector<uint8_t>> SortedLines(const std::vector<uint8_t>& image, size_t pitch) {
  std::vector<std::vector<uint8_t>> lines;
  for (size_t at = 0; at + pitch <= image.size(); at += pitch) {
    lines.emplace_back(image.begin() + at, image.begin() + at + pitch);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// One format pair with the heights to run it at.
struct LayoutCase {
  uint32_t input, output;
  std::vector<int32_t> heights;
};

// The heights respect each family's unit: even for 0x8031, 0x8032 and 0x803A, multiples of 32 for
// the block layouts. 0x8037 and 0x8038 take any height, so theirs include 1, odd counts and groups
// cut short.
const LayoutCase kLayoutCases[] = {
    {0x80310008, kMono8, {2, 4, 34, 64, 100}},
    {0x8031000C, kMono12, {2, 18, 64}},
    {0x80320010, kMono16, {2, 6, 96}},
    {0x80320008, kMono8, {4, 40}},
    {0x80330008, kMono8, {32, 64, 96, 256}},
    {0x8033000C, kMono12, {64, 160}},
    {0x80340110, 0x01100031, {32, 96, 128}},
    {0x8034000A, kMono10, {64}},
    {0x80350308, 0x01080008, {32, 64, 192}},
    {0x8035040C, 0x01100011, {96}},
    {0x80360008, kMono8, {64, 96}},
    {0x8036010A, 0x0110000F, {128}},
    {0x803A0008, kMono8, {2, 10, 64, 98}},
    {0x803A030E, 0x01100109, {36, 64}},
    {0x80370008, kMono8, {1, 5, 33, 64, 100}},
    {0x80370410, kBayerRG16, {17, 64}},
    {0x80380008, kMono8, {16, 40, 48, 64, 100, 128}},
    {0x8038020C, 0x01100012, {1, 31, 64}},
};

// Every family and several heights: the stage's output is the layout of
// the description, a permutation of the input's lines, and the same for
// 0, 1, 2, 3, 4 and 8 workers.
TEST(ReconstructLines, EveryLayoutPutsLinesBackWithAnyWorkerCount) {
  // An odd width matters for the line pairs: the second input line of a pair then starts with
  // sample 13, an odd one. Code that restarted the even and odd count on each line would fail
  // here.
  const size_t W = 13;
  for (const LayoutCase& c : kLayoutCases) {
    const size_t bytes = (c.input & 0xFF) == 0x08 ? 1 : 2;
    for (int32_t H : c.heights) {
      const std::vector<uint8_t> input = NumberedLines(W, H, bytes);
      const std::vector<uint8_t> expected = ExpectedLayout(c.input, W, H, input);
      const bool pairs = (c.input >> 16) == 0x8031 || (c.input >> 16) == 0x8032;
      // This checks the reference itself. If two source lines were sent to one output line,
      // another would stay zero and the sorted lines would differ. Line pairs mix samples of two
      // lines, so they have no such permutation.
      if (!pairs) {
        EXPECT_EQ(SortedLines(expected, W * bytes), SortedLines(input, W * bytes));
      }
      for (uint32_t workers : {0u, 1u, 2u, 3u, 4u, 8u}) {
        StageRun run = RunReconstruct(c.input, c.output, W, H, input, workers);
        ASSERT_EQ(run.result, KVPR_OK) << std::hex << c.input << std::dec << " H " << H;
        EXPECT_EQ(run.output, expected)
            << std::hex << c.input << std::dec << " H " << H << " workers " << workers;
        EXPECT_GE(run.partitions, 1u);
        // The stage may use fewer partitions than workers when the height does not divide well,
        // but not more. Zero workers still give one.
        EXPECT_LE(run.partitions, std::max(workers, 1u));
      }
    }
  }
}

// Single lines of the layouts' documented examples.
TEST(ReconstructLines, DocumentedExamples) {
  // Names one output line and the source line it must come from.
  struct Example {
    uint32_t input, output;
    int32_t height;
    size_t out_line, source_line;
  };
  const Example examples[] = {
      {0x80330008, kMono8, 64, 0, 0},   {0x80330008, kMono8, 64, 1, 8},
      {0x80330008, kMono8, 64, 2, 16},  {0x80330008, kMono8, 64, 3, 24},
      {0x80330008, kMono8, 64, 63, 1},  {0x80330008, kMono8, 64, 16, 32},
      {0x80370008, kMono8, 64, 32, 63}, {0x80370008, kMono8, 64, 63, 1},
      {0x80380008, kMono8, 64, 16, 32}, {0x80380008, kMono8, 64, 31, 47},
      {0x80380008, kMono8, 64, 63, 16}, {0x80380008, kMono8, 64, 48, 31},
      {0x803A0008, kMono8, 64, 32, 1},
  };
  const size_t W = 5;
  for (const Example& e : examples) {
    // Line y holds y in every sample.
    std::vector<uint8_t> input(W * e.height);
    // Dividing the sample index by the width gives the line number; with 64 lines it fits in a
    // byte.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i / W);
    for (uint32_t workers : {0u, 4u}) {
      StageRun run = RunReconstruct(e.input, e.output, W, e.height, input, workers);
      ASSERT_EQ(run.result, KVPR_OK);
      EXPECT_EQ(run.output[e.out_line * W], e.source_line)
          << std::hex << e.input << std::dec << " output line " << e.out_line;
      // Looking at the last sample as well as the first shows that the line arrived at its full
      // width.
      EXPECT_EQ(run.output[e.out_line * W + W - 1], e.source_line);
    }
  }
  // 0x80330008 lines 16 to 19 come from the second block.
  for (int32_t H : {64}) {
    std::vector<uint8_t> input(W * H);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i / W);
    StageRun run = RunReconstruct(0x80330008, kMono8, W, H, input, 2);
    ASSERT_EQ(run.result, KVPR_OK);
    EXPECT_EQ(run.output[17 * W], 40);
    EXPECT_EQ(run.output[47 * W], 33);  // bottom line 0 of block 1: 63 - 16
  }
}

// The smallest case that can be read by eye. Every sample holds its own index, so the expected
// lists directly show which input sample lands where.
TEST(ReconstructLines, LinePairsOfFourByFour) {
  std::vector<uint8_t> input(16 * 2);
  for (uint16_t i = 0; i < 16; ++i) PutWord(&input, i, i);
  const std::vector<uint16_t> upper_even = {0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15};
  // The same split with the two lines of each pair exchanged.
  const std::vector<uint16_t> lower_even = {1, 3, 5, 7, 0, 2, 4, 6, 9, 11, 13, 15, 8, 10, 12, 14};
  for (uint32_t workers : {0u, 2u}) {
    StageRun run = RunReconstruct(0x8031000C, kMono12, 4, 4, input, workers);
    ASSERT_EQ(run.result, KVPR_OK);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(Word(run.output, i), upper_even[i]) << i;
    run = RunReconstruct(0x8032000C, kMono12, 4, 4, input, workers);
    ASSERT_EQ(run.result, KVPR_OK);
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(Word(run.output, i), lower_even[i]) << i;
  }
}

// The partition counts the rules give, and the source lines each record
// covers.
TEST(ReconstructLines, PartitionRules) {
  struct Case {
    uint32_t input, output;
    int32_t height;
    uint32_t workers;
    std::vector<uint32_t> first_lines;  // one per partition
  };
  // With 100 lines and 3 workers, 100 / 3 = 33 becomes 32, and the last band takes the remaining
  // 36. With 30 lines and 2 workers, bands of 14 are under 16 lines, so one partition is left.
  // With 80 lines in groups, 5 groups do not divide equally among 4, 3 or 2 parts, so again one is
  // left.
  const Case cases[] = {
      // Blocks: the largest count dividing H into multiples of 32 lines.
      {0x80330008, kMono8, 96, 2, {0}},
      {0x80330008, kMono8, 96, 3, {0, 32, 64}},
      {0x80330008, kMono8, 96, 8, {0, 32, 64}},
      {0x80340008, kMono8, 64, 8, {0, 32}},
      {0x80350008, kMono8, 256, 4, {0, 64, 128, 192}},
      {0x80360008, kMono8, 32, 8, {0}},
      // Even bands: H div n, lowest bit cleared, n lowered below 16 lines.
      {0x80370008, kMono8, 64, 8, {0, 16, 32, 48}},
      {0x80370008, kMono8, 100, 3, {0, 32, 64}},
      {0x803A0008, kMono8, 34, 2, {0, 16}},
      {0x803A0008, kMono8, 30, 2, {0}},
      {0x80310008, kMono8, 66, 4, {0, 16, 32, 48}},
      {0x8061000C, kMono16, 50, 3, {0, 16, 32}},
      // Line groups: even bands, then whole groups of 16 in equal parts.
      {0x80380008, kMono8, 48, 8, {0, 16, 32}},
      {0x80380008, kMono8, 64, 8, {0, 16, 32, 48}},
      {0x80380008, kMono8, 128, 3, {0, 64}},
      {0x80380008, kMono8, 80, 4, {0}},
  };
  for (const Case& c : cases) {
    // The test keeps the stage so that it can read the records after the run. The expected counts
    // follow this stage's workers.
    auto stage = MakeReconstructStage(c.workers);
    uint32_t in_bytes = 0;
    // Looked up rather than assumed, because 0x8061000C takes 4 bytes per pixel while the other
    // rows take 1.
    ASSERT_EQ(ImageBuffer::GetBytesPerPixelFromPixelFormat(c.input, &in_bytes), KVPR_OK);
    std::vector<uint8_t> input(static_cast<size_t>(8) * c.height * in_bytes, 1);
    StageRun run = RunReconstruct(c.input, c.output, 8, c.height, input, 0, {}, 0, stage.get());
    ASSERT_EQ(run.result, KVPR_OK);
    // An ASSERT, because the loop below uses the partition number as an index into first_lines.
    ASSERT_EQ(run.partitions, c.first_lines.size())
        << std::hex << c.input << std::dec << " H " << c.height << " workers " << c.workers;
    uint32_t covered = 0;
    for (uint32_t i = 0; i < run.partitions; ++i) {
      const ReconstructPartition& record = Record(*stage, i);
      EXPECT_EQ(record.params.first_line, c.first_lines[i]);
      // last_line is inclusive, hence the + 1.
      EXPECT_EQ(record.params.lines, record.params.last_line - record.params.first_line + 1);
      covered += record.params.lines;
    }
    // The starts alone would not show a lost remainder. For 100 lines in three bands the sum must
    // be 32 + 32 + 36.
    EXPECT_EQ(covered, static_cast<uint32_t>(c.height));
  }
}

// Heights that are not whole units are refused before any partition runs:
// the output keeps its bytes.
TEST(ReconstructLines, HeightsThatAreNotWholeUnitsAreRefused) {
  struct Case {
    uint32_t input, output;
    int32_t height;
    // The number of lines the height must be a multiple of, as it appears in the message.
    uint32_t unit;
  };
  // Includes heights below one unit, such as 16 of 32, and heights above one but not whole, such
  // as 48 of 32.
  const Case cases[] = {
      {0x80310008, kMono8, 5, 2},       {0x8032000C, kMono12, 1, 2},
      {0x80320010, kMono16, 33, 2},     {0x803A0008, kMono8, 63, 2},
      {0x803A0110, 0x01100031, 3, 2},   {0x80330008, kMono8, 48, 32},
      {0x80330008, kMono8, 16, 32},     {0x8034000A, kMono10, 33, 32},
      {0x80350408, 0x01080009, 100, 32}, {0x80360110, 0x01100031, 1, 32},
  };
  for (const Case& c : cases) {
    uint32_t in_bytes = 0;
    ASSERT_EQ(ImageBuffer::GetBytesPerPixelFromPixelFormat(c.input, &in_bytes), KVPR_OK);
    // The fill of 3 differs from the 0x5A the output starts with, so any copied sample would show.
    std::vector<uint8_t> input(static_cast<size_t>(7) * c.height * in_bytes, 3);
    for (uint32_t workers : {0u, 4u}) {
      StageRun run = RunReconstruct(c.input, c.output, 7, c.height, input, workers);
      EXPECT_EQ(run.result, KVPR_INVALID_REQUIREMENTS) << std::hex << c.input;
      char message[160];
      // Built with the case's own numbers, so the log must name the actual height, format and
      // unit. The format prints in lower-case hexadecimal, for example x8034000a.
      std::snprintf(message, sizeof(message),
                    "PrepareProcessing: image height %d of format x%x is not a multiple of %u "
                    "lines\n",
                    c.height, c.input, c.unit);
      EXPECT_NE(run.log.find(message), std::string::npos) << run.log;
      EXPECT_EQ(run.output, std::vector<uint8_t>(run.output.size(), 0x5A));
    }
  }
}

// Empty images pass without touching anything.
TEST(ReconstructLines, EmptyImagesDoNothing) {
  for (uint32_t workers : {0u, 3u}) {
    // The width is 0 but the height is two whole blocks, so the height check cannot be what ends
    // the run.
    StageRun run = RunReconstruct(0x80330008, kMono8, 0, 64, {}, workers);
    EXPECT_EQ(run.result, KVPR_OK);
    // Here the height is 0. The result is still success with one partition, not zero partitions,
    // even with three workers.
    run = RunReconstruct(0x80370008, kMono8, 9, 0, {}, workers);
    EXPECT_EQ(run.result, KVPR_OK);
    EXPECT_EQ(run.partitions, 1u);
  }
}

}  // namespace

}  // namespace reconstruct_lines_test
