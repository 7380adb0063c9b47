// The demosaic engine against a plain per-pixel reference written from the
// formulas: every pattern and depth, every output packing, the kernel paths
// against each other, the figures and edge cases of the interpolation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "API/kvProc/processing/processors/DIRI_Demosaic.h"
#include "tests/API/kvProc/demosaic_reference.h"
#include "tests/API/kvProc/demosaic_run.h"
#include "tests/support/log_capture.h"

namespace demosaic_engine_test {

namespace {

using namespace demosaic_test;

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", v);
  return text;
}

// First differing pixel of two byte images, for messages.
::testing::AssertionResult SameBytes(const std::vector<uint8_t>& got,
                                     const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "size " << got.size() << " vs " << want.size();
  }
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      return ::testing::AssertionFailure() << "byte " << i << ": " << int(got[i]) << " vs "
                                           << int(want[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

// ---- whole images against the reference ----

struct PatternCase {
  uint32_t input;
  uint32_t output;
};

class EngineMatchesReference : public ::testing::TestWithParam<PatternCase> {};

TEST_P(EngineMatchesReference, EveryPixelOfATexturedImage) {
  const PatternCase pc = GetParam();
  pixel_format_info_t info{};
  ASSERT_EQ(ImageBuffer::GetPixelInfoFromFormat(pc.input, &info), KVPR_OK);
  const int w = 70, h = 12;  // stride differs from the width for every output
  const Raw raw = RandomRaw(w, h, info.data_bits, pc.input ^ pc.output);
  StageSettings s;
  s.gamma = 0.47;
  s.sharpening = 2.0;
  s.black = 40;
  s.alpha = 0x1234;
  s.gains[0] = 1.3;
  s.gains[2] = 1.7;
  const StageResult got = RunOnce(s, raw, pc.input, pc.output);
  ASSERT_EQ(got.code, KVPR_OK);
  const std::vector<Bgr> ref = ReferenceImage(raw, pc.input, got.coefficients);
  const uint32_t c = WorkingBits(pc.input);
  pixel_format_info_t out_info{};
  ImageBuffer::GetPixelInfoFromFormat(pc.output, &out_info);
  const uint16_t alpha = out_info.data_bits == 8 ? uint16_t(0x1234 << (c - 8)) >> (c - 8) : 0x1234;
  const std::vector<uint8_t> want = ReferencePack(ref, w, h, c, pc.output, alpha, got.stride);
  // Line padding is not written; compare the image pixels only.
  std::vector<uint8_t> got_bytes = got.bytes;
  std::vector<uint8_t> want_bytes = want;
  const size_t bpp = out_info.bytes_per_pixel;
  const bool planar = pc.output == kRGB8Planar || pc.output == kRGB16Planar;
  const size_t sample = planar ? bpp / 3 : bpp;
  const size_t planes = planar ? 3 : 1;
  ASSERT_EQ(got_bytes.size(), want_bytes.size());
  for (size_t p = 0; p < planes; ++p) {
    for (int y = 0; y < h; ++y) {
      const size_t start = (p * size_t(got.stride) * h + size_t(y) * got.stride) * sample;
      std::vector<uint8_t> a(got_bytes.begin() + start, got_bytes.begin() + start + w * sample);
      std::vector<uint8_t> b(want_bytes.begin() + start, want_bytes.begin() + start + w * sample);
      ASSERT_TRUE(SameBytes(a, b)) << "plane " << p << " line " << y;
    }
  }
}

std::vector<PatternCase> PatternCases() {
  std::vector<PatternCase> cases;
  // Every pattern at 8 and 12 bits into every output of the 8-bit table row.
  for (uint32_t in : {kBayerGR8, kBayerRG8, kBayerGB8, kBayerBG8, kBayerGR12, kBayerRG12,
                      kBayerGB12, kBayerBG12}) {
    for (uint32_t out : FifteenOutputs()) cases.push_back({in, out});
  }
  // The other depths (deeper inputs shifted to 12 bits), mono inputs.
  for (uint32_t in : {kBayerGB9, kBayerRG10, kBayerRG11, kBayerBG13, kBayerGB14, kBayerGR15,
                      kBayerRG16, kBayerGB16}) {
    cases.push_back({in, kBGRa8});
    cases.push_back({in, kRGB16});
  }
  cases.push_back({kBayerGB9, kMono9});
  cases.push_back({kBayerRG11, kMono11});
  cases.push_back({kBayerGR16, kMono16});
  for (uint32_t in : {kMono8, kMono12, kMono16}) {
    cases.push_back({in, kRGB8Planar});
    cases.push_back({in, kRGBa16});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, EngineMatchesReference, ::testing::ValuesIn(PatternCases()),
                         [](const ::testing::TestParamInfo<PatternCase>& info) {
                           return Hex(info.param.input) + "_to_" + Hex(info.param.output);
                         });

}  // namespace

}  // namespace demosaic_engine_test
