// Sample conversions of the reconstruction stage: the floating-point code
// decoders over every code, widening to two components, keeping the first
// component, sign extension, several frames, and the pixel-range split.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/API/kvProc/reconstruct_test_support.h"

namespace reconstruct_convert_test {

namespace {

using namespace kvtest;

// The index counts 4-byte values, not bytes. Copying through memcpy avoids reading a byte buffer
// through a float pointer, which the aliasing rules forbid.
float FloatAt(const std::vector<uint8_t>& bytes, size_t index) {
  float value;
  std::memcpy(&value, bytes.data() + 4 * index, 4);
  return value;
}

// Comparing raw patterns is stricter than comparing floats, which treats 0.0 and -0.0 as equal.
uint32_t BitsAt(const std::vector<uint8_t>& bytes, size_t index) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + 4 * index, 4);
  return value;
}

// The published values: 2^(e-1) x (512 + f) from the knee on, the code
// itself below it (12-bit codes); 2^(e-1) x (8192 + f) / 16 from the knee
// on, c / 16 below it (16-bit codes).
double Code12Value(uint32_t c) {
  if (c < 512) return c;
  // The quotient c / 512 is the exponent e and the remainder is f. Code 3000 has e = 5 and f =
  // 440, giving 952 x 16 = 15232. Code 512 gives 512 x 1, so the curve continues straight on from
  // 511.
  return std::ldexp(512.0 + c % 512, static_cast<int>(c / 512) - 1);
}

double Code16Value(uint32_t c) {
  if (c < 8192) return c / 16.0;
  // Code 65535 has e = 7 and f = 8191, giving 16383 x 64 / 16 = 65532. The division happens in
  // floating point and keeps the sixteenths.
  return std::ldexp(8192.0 + c % 8192, static_cast<int>(c / 8192) - 1) / 16.0;
}

// The sample index doubles as the code, so output c is the decoding of code c. The largest value
// is 65472, which fits the 16-bit output. Checking that each value exceeds the one before confirms
// that no two codes share a result.
TEST(ReconstructConvert, EveryTwelveBitCodeDecodes) {
  const size_t W = 64, H = 64;  // 4096 codes
  std::vector<uint8_t> input(W * H * 2);
  for (uint16_t c = 0; c < 4096; ++c) PutWord(&input, c, c);
  for (uint32_t workers : {0u, 3u}) {
    StageRun as_int = RunReconstruct(0x80001010, kMono16, W, H, input, workers);
    StageRun as_float = RunReconstruct(0x80001010, kFloat32, W, H, input, workers);
    ASSERT_EQ(as_int.result, KVPR_OK);
    ASSERT_EQ(as_float.result, KVPR_OK);
    for (uint32_t c = 0; c < 4096; ++c) {
      const double expected = Code12Value(c);
      ASSERT_EQ(Word(as_int.output, c), static_cast<uint16_t>(expected)) << c;
      ASSERT_EQ(FloatAt(as_float.output, c), static_cast<float>(expected)) << c;
      // Code 0 has no predecessor, and c - 1 would wrap round.
      if (c > 0) {
        ASSERT_GT(Word(as_int.output, c), Word(as_int.output, c - 1)) << c;
        ASSERT_GT(FloatAt(as_float.output, c), FloatAt(as_float.output, c - 1)) << c;
      }
    }
  }
  EXPECT_EQ(reconstruct::FloatCode12Bits(512), 0x44000000u);  // 512.0
}

TEST(ReconstructConvert, TwelveBitExamplesAndUpperBitsIgnored) {
  // The last word is 2049 with its top four bits set and must decode like plain 2049: e = 4, f =
  // 1, so 513 x 8 = 4104.
  const uint16_t words[] = {512, 1025, 3000, 4095, 2049, 511, 0, 0xF000 | 2049};
  const double values[] = {512, 1026, 15232, 65472, 4104, 511, 0, 4104};
  std::vector<uint8_t> input(sizeof(words));
  std::memcpy(input.data(), words, sizeof(words));
  StageRun as_int = RunReconstruct(0x80001010, kMono16, 8, 1, input, 0);
  StageRun as_float = RunReconstruct(0x80001010, kFloat32, 8, 1, input, 0);
  ASSERT_EQ(as_int.result, KVPR_OK);
  ASSERT_EQ(as_float.result, KVPR_OK);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(Word(as_int.output, i), values[i]) << words[i];
    EXPECT_EQ(FloatAt(as_float.output, i), values[i]) << words[i];
  }
}

TEST(ReconstructConvert, EverySixteenBitCodeDecodes) {
  const size_t W = 256, H = 256;  // 65536 codes
  std::vector<uint8_t> input(W * H * 2);
  for (uint32_t c = 0; c < 65536; ++c) PutWord(&input, c, static_cast<uint16_t>(c));
  StageRun as_float = RunReconstruct(0x80004010, kFloat32, W, H, input, 4);
  StageRun as_24 = RunReconstruct(0x80004010, 0x80000018, W, H, input, 0);
  ASSERT_EQ(as_float.result, KVPR_OK);
  ASSERT_EQ(as_24.result, KVPR_OK);
  for (uint32_t c = 0; c < 65536; ++c) {
    // The mantissa 8192 + f needs at most 14 bits, so each value is exact in single precision and
    // equality without a tolerance is valid.
    ASSERT_EQ(FloatAt(as_float.output, c), static_cast<float>(Code16Value(c))) << c;
    if (c > 0) {
      ASSERT_GT(FloatAt(as_float.output, c), FloatAt(as_float.output, c - 1)) << c;
    }
    // The 24-bit output carries the same single-precision patterns.
    ASSERT_EQ(BitsAt(as_24.output, c), BitsAt(as_float.output, c)) << c;
  }
  // These literals don't depend on Code16Value, so an error shared by that helper and the decoder
  // would still show. The last two lie either side of the knee: 8191 / 16 = 511.9375, then 512.
  EXPECT_EQ(FloatAt(as_float.output, 8193), 512.0625f);
  EXPECT_EQ(FloatAt(as_float.output, 65535), 65532.0f);
  EXPECT_EQ(FloatAt(as_float.output, 8192), 512.0f);
  EXPECT_EQ(FloatAt(as_float.output, 8191), 511.9375f);
}

// ---- widening, narrowing, sign extension ----

TEST(ReconstructConvert, ExpandToTwoComponents) {
  struct Case {
    uint32_t input, output;
    // True when a sample is one byte, which decides both the input size and whether bytes or words
    // are compared.
    bool eight;
  };
  const Case cases[] = {
      {kMono8, 0x80410008, true},         {0x0108000A, 0x80410208, true},
      {0x0108000B, 0x80410108, true},     {kMono10, 0x8041000A, false},
      {kMono14, 0x8041000E, false},       {kMono16, 0x80410010, false},
      {0x0110010A, 0x8041040E, false},    {0x01100010, 0x8041030C, false},
      {0x80A10F0C, 0x80AB0F0C, false},    {0x80A20F0C, 0x80AB0F0C, false},
      {0x80A30F0C, 0x80AB0F0C, false},
  };
  const size_t W = 19, H = 5, n = W * H;
  for (const Case& c : cases) {
    std::vector<uint8_t> input(n * (c.eight ? 1 : 2));
    // Multiplying by an odd number makes any 256 consecutive bytes distinct. The largest input
    // here is 190 bytes, so a sample taken from the wrong position can't match by chance.
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 37 + 11);
    for (uint32_t workers : {0u, 4u}) {
      StageRun run = RunReconstruct(c.input, c.output, W, H, input, workers);
      ASSERT_EQ(run.result, KVPR_OK) << std::hex << c.input;
      for (size_t p = 0; p < n; ++p) {
        // Pixel p lands in components 2p and 2p + 1: the first is an unchanged copy and the second
        // is zero.
        if (c.eight) {
          EXPECT_EQ(run.output[2 * p], input[p]);
          EXPECT_EQ(run.output[2 * p + 1], 0);
        } else {
          EXPECT_EQ(Word(run.output, 2 * p), Word(input, p));
          EXPECT_EQ(Word(run.output, 2 * p + 1), 0);
        }
      }
    }
  }
}

TEST(ReconstructConvert, KeepFirstComponentAndSignExtend) {
  // Four two-component pixels. The second words are distinctive, so one that leaked into the
  // narrowed output would be noticed.
  const uint16_t pairs[] = {0x0123, 0xAAAA, 0x0FFF, 0x5555, 0x0800, 1, 0, 0xFFFF};
  std::vector<uint8_t> wide(sizeof(pairs));
  std::memcpy(wide.data(), pairs, sizeof(pairs));
  StageRun run = RunReconstruct(0x80AB0F0C, 0x80A20F0C, 4, 1, wide, 0);
  ASSERT_EQ(run.result, KVPR_OK);
  EXPECT_EQ(Words(run.output), (std::vector<uint16_t>{0x0123, 0x0FFF, 0x0800, 0}));

  // Bit 11 is the sign: 0x0ABC has it set and becomes 0xFABC. The upper four input bits are
  // replaced rather than kept, so 0xF123 becomes 0x0123 and 0x8000 becomes 0.
  const uint16_t samples[] = {0x0800, 0x07FF, 0x0FFF, 0x0000, 0x0001, 0x0ABC, 0xF123, 0x8000};
  const uint16_t extended[] = {0xF800, 0x07FF, 0xFFFF, 0x0000, 0x0001, 0xFABC, 0x0123, 0x0000};
  std::vector<uint8_t> input(sizeof(samples));
  std::memcpy(input.data(), samples, sizeof(samples));
  for (uint32_t workers : {0u, 3u}) {
    run = RunReconstruct(0x80A05F0C, 0x80A05F0C, 8, 1, input, workers);
    ASSERT_EQ(run.result, KVPR_OK);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(Word(run.output, i), extended[i]) << samples[i];
  }
}

// In place (output buffer = input buffer) the sign extension rewrites its
// own samples.
TEST(ReconstructConvert, SignExtendInPlace) {
  auto stage = MakeReconstructStage(2);
  stage->SetInPlaceProcessing(true);
  AttachedImage image(0x80A05F0C, 8, 2);
  for (size_t i = 0; i < 16; ++i) {
    // The values run from 0x07FE to 0x080D and cross the sign boundary after two samples, so both
    // outcomes occur in one image.
    const uint16_t v = static_cast<uint16_t>(0x07FE + i);
    std::memcpy(image.first() + 2 * i, &v, 2);
  }
  stage->SetInputBuffer(&image.buffer);
  int32_t result = KVPR_OK;
  LoggedAt(100, [&] { result = stage->ProcessImage(); });
  ASSERT_EQ(result, KVPR_OK);
  for (size_t i = 0; i < 16; ++i) {
    uint16_t v;
    std::memcpy(&v, image.first() + 2 * i, 2);
    const uint16_t raw = static_cast<uint16_t>(0x07FE + i);
    EXPECT_EQ(v, raw >= 0x0800 ? (raw | 0xF000) : raw) << i;
  }
  // The image was declared after the stage and is destroyed first, so the stage is detached here
  // while the buffer still exists.
  stage->SetInputBuffer(nullptr);
  stage->SetOutputBuffer(nullptr);
}

// Multi-frame inputs of the 0x80A... family are converted frame after
// frame; other families take one frame.
TEST(ReconstructConvert, SeveralFramesOfTheTwelveBitFamily) {
  const size_t W = 7, H = 3, frames = 4, n = W * H * frames;
  std::vector<uint8_t> input(n * 2);
  // The 84 samples climb from 0x0700 to 0x09EB and pass 0x0800 at index 29, in the second frame of
  // 21. The final sample is therefore negative, and it checks that the last frame was extended
  // too.
  for (size_t i = 0; i < n; ++i) PutWord(&input, i, static_cast<uint16_t>(0x0700 + i * 9));
  for (uint32_t workers : {0u, 3u}) {
    StageRun run = RunReconstruct(0x80A10F0C, 0x80AB0F0C, W, H, input, workers, {}, frames);
    ASSERT_EQ(run.result, KVPR_OK);
    ASSERT_EQ(run.output.size(), n * 4);
    for (size_t p = 0; p < n; ++p) {
      EXPECT_EQ(Word(run.output, 2 * p), Word(input, p)) << p;
      EXPECT_EQ(Word(run.output, 2 * p + 1), 0) << p;
    }
    run = RunReconstruct(0x80A05F0C, 0x80A05F0C, W, H, input, workers, {}, frames);
    ASSERT_EQ(run.result, KVPR_OK);
    const uint16_t last = Word(input, n - 1) & 0x0FFF;
    EXPECT_EQ(Word(run.output, n - 1), last >= 0x800 ? (last | 0xF000) : last);
  }
  // An output of one frame cannot hold them: refused, nothing written.
  auto stage = MakeReconstructStage(2);
  // Memory is reserved for H * 8 rows and then described as eight frames of H rows, so the input
  // really holds what it declares. The output would need 168 pixels x 4 bytes = 672 bytes but has
  // 84, which leaves its size as the reason for refusal.
  AttachedImage in(0x80A20F0C, W, H * 8, 0, 0, 0);
  AttachedImage out(0x80AB0F0C, W, H, 0, 0, 0);
  in.buffer.SetDimensionsSimple(W, H, 0);
  in.buffer.multi_frame = 1;
  in.buffer.frame_count = 8;
  stage->SetInputBuffer(&in.buffer);
  stage->SetOutputBuffer(&out.buffer);
  int32_t result = KVPR_OK;
  const std::string log = LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_INVALID_ARG);
  EXPECT_NE(log.find("bytes of the output buffer"), std::string::npos) << log;
  stage->SetInputBuffer(nullptr);
  stage->SetOutputBuffer(nullptr);
}

// Pixel ranges: ceil((S div n) / P) x P output bytes each, the last to the
// end; each input starts at the same pixel.
TEST(ReconstructConvert, PixelRangesOfTenByTenInThree) {
  struct Case {
    uint32_t input, output, workers;
    // Expected pixels per partition, in order; the length of the list is also the expected
    // partition count.
    std::vector<size_t> pixels;
    size_t input_stride;
  };
  // For the third case S = 200 output bytes, n = 8 and P = 2. 200 div 8 = 25 rounds up to 13
  // pixels, so seven partitions take 91 and the last takes the remaining 9.
  const Case cases[] = {
      {0x80001010, kMono16, 3, {33, 33, 34}, 2},
      {0x8041000C, kMono16, 3, {33, 33, 34}, 4},
      {kMono8, 0x80410008, 8, {13, 13, 13, 13, 13, 13, 13, 9}, 1},
      {0x80510008, kMono16, 4, {25, 25, 25, 25}, 2},
      {0x80AB0F0C, 0x80A20F0C, 0, {100}, 4},
  };
  for (const Case& c : cases) {
    // The stage is created here and handed to the run, so its partition records can still be read
    // afterwards.
    auto stage = MakeReconstructStage(c.workers);
    uint32_t bytes = 0;
    ASSERT_EQ(ImageBuffer::GetBytesPerPixelFromPixelFormat(c.input, &bytes), KVPR_OK);
    StageRun run = RunReconstruct(c.input, c.output, 10, 10, std::vector<uint8_t>(100 * bytes, 0),
                                  0, {}, 0, stage.get());
    ASSERT_EQ(run.result, KVPR_OK);
    ASSERT_EQ(run.partitions, c.pixels.size()) << std::hex << c.input;
    uint32_t out_bytes = 0;
    ASSERT_EQ(ImageBuffer::GetBytesPerPixelFromPixelFormat(c.output, &out_bytes), KVPR_OK);
    const ReconstructPartition& first = Record(*stage, 0);
    size_t pixel = 0;
    for (uint32_t i = 0; i < run.partitions; ++i) {
      const ReconstructPartition& r = Record(*stage, i);
      EXPECT_EQ(static_cast<size_t>(r.output_end - r.output) / out_bytes, c.pixels[i])
          << std::hex << c.input << std::dec << " partition " << i;
      // Offsets are measured from the first partition. Both must equal the pixels already covered,
      // each times its own pixel size, which rules out gaps, overlaps and input drifting from
      // output.
      EXPECT_EQ(static_cast<size_t>(r.output - first.output), pixel * out_bytes);
      EXPECT_EQ(static_cast<size_t>(r.input - first.input), pixel * c.input_stride);
      pixel += c.pixels[i];
    }
    EXPECT_EQ(pixel, 100u);
  }
}

// More workers than pixels: the empty partitions do nothing.
TEST(ReconstructConvert, MoreWorkersThanPixels) {
  // By the range rule above, 6 output bytes div 8 workers is 0, so the leading ranges are empty
  // and the last one runs to the end with all three pixels.
  std::vector<uint8_t> input(3 * 2);
  PutWord(&input, 0, 2049);
  PutWord(&input, 1, 512);
  PutWord(&input, 2, 7);
  StageRun run = RunReconstruct(0x80001010, kMono16, 3, 1, input, 8);
  ASSERT_EQ(run.result, KVPR_OK);
  EXPECT_EQ(Words(run.output), (std::vector<uint16_t>{4104, 512, 7}));
}

}  // namespace

}  // namespace reconstruct_convert_test
