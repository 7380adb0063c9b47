// Line kernels of the crop-and-shift stage at every width and alignment
// against scalar loops, and the dither: its register, its range, its use of
// every low-bit pattern, and seeds drawn per line on the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_CropAndShift.h"
#include "API/kvProc/processing/processors/DIRI_CropAndShift_kernels.h"
#include "tests/API/kvProc/crop_gain_test_support.h"
#include "tests/API/kvProc/pixel_format_codes.h"

namespace crop_kernels_test {

namespace {

using kvtest::MakeStage;
using kvtest::MarginImage;
using kvtest::Margins;

using namespace kvtest::pixel_formats;

template <typename T>
T Get(const uint8_t* p, size_t i) {
  T v;
  std::memcpy(&v, p + i * sizeof(T), sizeof(T));
  return v;
}

struct LineKernel {
  const char* name;
  CropShiftLineFn fn;
  uint32_t in_bytes, out_bytes;
  uint32_t shift;
  // The scalar meaning of one sample.
  uint32_t (*reference)(uint32_t in, uint32_t shift);
};

// The masks cut the reference to the width of the output sample. Shifting down to 8 bits keeps the
// low byte and does not saturate: 0x1234 >> 4 is 0x123, stored as 0x23. Shifting 16 bits up by 20
// drops the top four bits: 0x1234 becomes 0x23400000.
const LineKernel kLineKernels[] = {
    {"U16Up", CropShift_U16Up, 2, 2, 4, [](uint32_t v, uint32_t s) { return (v << s) & 0xFFFFu; }},
    {"U16Up8", CropShift_U16Up, 2, 2, 8, [](uint32_t v, uint32_t s) { return (v << s) & 0xFFFFu; }},
    {"U16Down", CropShift_U16Down, 2, 2, 4, [](uint32_t v, uint32_t s) { return v >> s; }},
    {"U16Down2", CropShift_U16Down, 2, 2, 2, [](uint32_t v, uint32_t s) { return v >> s; }},
    {"U8ToU16Up", CropShift_U8ToU16Up, 1, 2, 8, [](uint32_t v, uint32_t s) { return v << s; }},
    {"U8ToU16Up2", CropShift_U8ToU16Up, 1, 2, 2, [](uint32_t v, uint32_t s) { return v << s; }},
    {"U16ToU8Down", CropShift_U16ToU8Down, 2, 1, 4,
     [](uint32_t v, uint32_t s) { return (v >> s) & 0xFFu; }},
    {"U16ToU8Down8", CropShift_U16ToU8Down, 2, 1, 8,
     [](uint32_t v, uint32_t s) { return (v >> s) & 0xFFu; }},
    {"CopyU16", CropShift_CopyU16, 2, 2, 0, [](uint32_t v, uint32_t) { return v; }},
    {"U8ToU32Up", CropShift_U8ToU32Up, 1, 4, 16, [](uint32_t v, uint32_t s) { return v << s; }},
    {"U16ToU32Up", CropShift_U16ToU32Up, 2, 4, 20, [](uint32_t v, uint32_t s) { return v << s; }},
    {"U32Down", CropShift_U32Down, 4, 4, 8, [](uint32_t v, uint32_t s) { return v >> s; }},
};

class CropLineKernel : public ::testing::TestWithParam<LineKernel> {};

TEST_P(CropLineKernel, EveryWidthAndAlignmentMatchesTheScalarLoop) {
  const LineKernel& k = GetParam();
  // The seed depends only on the case, so a failure repeats with the same samples.
  std::mt19937 rng(k.shift * 31 + k.in_bytes);
  constexpr uint32_t kMaxWidth = 70;
  // The 64 spare bytes leave room for the largest offset, 31, and for guard bytes behind the
  // longest line.
  std::vector<uint8_t> source(kMaxWidth * k.in_bytes + 64);
  std::vector<uint8_t> destination(kMaxWidth * k.out_bytes + 64);
  for (uint8_t& b : source) b = static_cast<uint8_t>(rng());
  for (uint32_t width = 0; width <= kMaxWidth; ++width) {
    for (uint32_t align = 0; align < 32; ++align) {
      const uint32_t in_at = align;
      // Multiplying by 7 reaches each offset from 0 to 31 once, and the result always differs from
      // align: 0 gives 3 and 1 gives 10. Source and destination are therefore never aligned alike,
      // and samples also start at odd addresses.
      const uint32_t out_at = (align * 7 + 3) % 32;
      // The destination is refilled before each call, so the check around the line sees only what
      // this call wrote.
      std::fill(destination.begin(), destination.end(), 0xCD);
      k.fn(destination.data() + out_at, source.data() + in_at, k.shift, width);
      for (uint32_t i = 0; i < width; ++i) {
        uint32_t in = 0;
        // The copy avoids reading a sample through a misaligned pointer. The zeroed variable
        // leaves the upper bytes clear for samples narrower than 32 bits.
        std::memcpy(&in, source.data() + in_at + i * k.in_bytes, k.in_bytes);
        uint32_t got = 0;
        std::memcpy(&got, destination.data() + out_at + i * k.out_bytes, k.out_bytes);
        ASSERT_EQ(got, k.reference(in, k.shift))
            << "width " << width << " align " << align << " sample " << i;
      }
      // Nothing written outside the line.
      for (uint32_t b = 0; b < destination.size(); ++b) {
        if (b < out_at || b >= out_at + width * k.out_bytes) {
          ASSERT_EQ(destination[b], 0xCD) << "width " << width << " align " << align;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, CropLineKernel, ::testing::ValuesIn(kLineKernels),
                         [](const ::testing::TestParamInfo<LineKernel>& info) {
                           return std::string(info.param.name);
                         });

// ---- dither ----

// The dither of one line from its seed: full scale to the saturated value,
// every other sample shifted with the low bits of the Galois register.
std::vector<uint16_t> ReferenceDither(const std::vector<uint16_t>& in, uint32_t fi, uint32_t fo,
                                      uint16_t seed) {
  std::vector<uint16_t> out(in.size());
  uint16_t state = seed;
  const uint32_t s = fo - fi;
  for (size_t i = 0; i < in.size(); ++i) {
    // A full-scale sample becomes the full output scale, 4095 to 65535 for 12 to 16 bits, and
    // skips the register step. Stepping here would change the low bits of all later samples of the
    // line.
    if (in[i] == (1u << fi) - 1) {
      out[i] = static_cast<uint16_t>((1u << fo) - 1);
      continue;
    }
    // The register is stepped before it is used, so the seed itself does not appear in the output.
    // Seed 1 becomes 2 and gives the low bits 2. Seed 0x8000 loses its top bit, becomes 0x100B and
    // gives the low four bits 11.
    const bool top = (state & 0x8000) != 0;
    state = static_cast<uint16_t>(state << 1);
    if (top) state ^= 0x100B;
    out[i] = static_cast<uint16_t>((in[i] << s) | (state & ((1u << s) - 1)));
  }
  return out;
}

TEST(CropDither, KernelFollowsTheGaloisRegister) {
  std::mt19937 rng(5);
  for (uint32_t fi : {9u, 10u, 12u, 14u}) {
    for (uint32_t fo = fi + 1; fo <= 16; ++fo) {
      std::vector<uint16_t> in(257);
      for (uint16_t& v : in) v = static_cast<uint16_t>(rng() % (1u << fi));
      // A random line may lack a full-scale sample, so one is planted early and the samples after
      // it show whether the register was left alone.
      in[3] = static_cast<uint16_t>((1u << fi) - 1);
      // The seed lies in 1 to 65534. Zero must not occur, because the register would then stay
      // zero and add no dither at all.
      const uint16_t seed = static_cast<uint16_t>(rng() % 65534 + 1);
      CropShiftDither d{};
      d.full_scale = static_cast<uint16_t>((1u << fi) - 1);
      d.saturated = static_cast<uint16_t>((1u << fo) - 1);
      // The mask covers the bits that the shift opens up: 12 to 16 bits gives 15, and 9 to 10 bits
      // gives 1.
      d.mask = static_cast<uint16_t>((1u << (fo - fi)) - 1);
      d.taps = kCropShiftDitherTaps;
      d.output_bits = fo;
      d.input_bits = fi;
      d.samples = static_cast<uint32_t>(in.size());
      d.seed = seed;
      std::vector<uint16_t> out(in.size());
      CropShift_DitherU16(out.data(), in.data(), &d);
      ASSERT_EQ(out, ReferenceDither(in, fi, fo, seed)) << fi << " to " << fo;
    }
  }
}

// A 12-bit frame cropped into 16 bits with the dither on or off.
std::vector<uint16_t> DitherFrame(MarginImage& in, uint32_t workers, uint32_t dithering) {
  auto stage = MakeStage(KVP_PROC_TYPE_CropAndShift, workers);
  stage->SetParamDouble("Dithering", dithering);
  stage->SetInputBuffer(&in.buffer);
  stage->SetParamDouble("ProcessOutputPixelFormat", kMono16);
  // An ASSERT can't be used in a function that returns a value, so a failure is recorded here and
  // the function goes on.
  EXPECT_EQ(stage->ProcessImage(), KVPR_OK);
  const ImageBuffer* out = stage->GetOutputBuffer();
  const size_t n = static_cast<size_t>(out->dimensions.TotalWidth) * out->dimensions.TotalHeight;
  std::vector<uint16_t> samples(n);
  // The whole output is copied in one piece, which relies on its lines following each other
  // without padding, at two bytes a sample.
  std::memcpy(samples.data(), out->data + out->data_offset, n * 2);
  return samples;
}

TEST(CropDither, TwelveToSixteenBitsKeepsRangeAndUsesEveryLowPattern) {
  const int32_t w = 61, h = 40;
  const Margins margins{3, 2, 1, 2};
  MarginImage in(kMono12, w, h, margins);
  in.FillRandom(2, 4096, 21);
  const int32_t e = in.buffer.dimensions.TotalWidth;
  // Full-scale samples are planted on every third line, in a column that moves with the line, so
  // the saturated branch below is sure to be reached. The offsets 1 and 3 skip the top and left
  // margins.
  for (int32_t y = 0; y < h; y += 3) in.Set<uint16_t>((y + 1) * e + 3 + (y % w), 4095);
  auto active = [&](size_t i) {
    return in.At<uint16_t>((i / w + margins.top) * e + margins.left + i % w);
  };

  const std::vector<uint16_t> dithered = DitherFrame(in, 4, 1);
  std::set<uint16_t> patterns;
  for (size_t i = 0; i < dithered.size(); ++i) {
    const uint32_t v = active(i);
    if (v == 4095) {
      ASSERT_EQ(dithered[i], 65535) << i;
    } else {
      // Dither may fill only the four new low bits: 100 must land in 1600 to 1615. A larger value
      // would mean that it had carried into the picture's own bits.
      ASSERT_GE(dithered[i], 16 * v) << i;
      ASSERT_LE(dithered[i], 16 * v + 15) << i;
      patterns.insert(dithered[i] & 15);
    }
  }
  EXPECT_EQ(patterns.size(), 16u);

  const std::vector<uint16_t> plain = DitherFrame(in, 4, 0);
  // Without dither full scale gets no special treatment: 4095 becomes 65520 here, not 65535.
  for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(plain[i], 16 * active(i)) << i;
}

TEST(CropDither, SeedsAreDrawnPerLineInOrderWhateverTheWorkers) {
  const int32_t w = 33, h = 64;
  MarginImage in(kMono12, w, h, Margins{1, 0, 2, 0});
  in.FillRandom(2, 4095, 8);
  const int32_t e = in.buffer.dimensions.TotalWidth;

  // Line l's register starts from the l-th draw of the C generator.
  std::srand(4321);
  std::vector<uint16_t> expected;
  for (int32_t y = 0; y < h; ++y) {
    // One draw is taken for each line, from top to bottom, by the same formula the kernel test
    // uses for its seeds. The expected frame therefore fixes both the number of draws and their
    // order.
    const auto seed = static_cast<uint16_t>(std::rand() % 65534 + 1);
    std::vector<uint16_t> line(w);
    for (int32_t x = 0; x < w; ++x) line[x] = in.At<uint16_t>((y + 2) * e + 1 + x);
    const std::vector<uint16_t> out = ReferenceDither(line, 12, 16, seed);
    expected.insert(expected.end(), out.begin(), out.end());
  }
  for (uint32_t workers : {0u, 3u, 8u}) {
    // The generator is reset before each frame so that its draws match those behind the expected
    // lines. Seeds drawn as the workers happen to reach their lines would come in a varying order
    // and fail the comparison.
    std::srand(4321);
    EXPECT_EQ(DitherFrame(in, workers, 1), expected) << workers << " workers";
  }
}

}  // namespace

}  // namespace crop_kernels_test
