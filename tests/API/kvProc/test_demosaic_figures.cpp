// The demosaic stage's documented figures: flat 12-bit levels through the
// default pipeline with the gamma off and on, the fixed-point coefficients
// they come from, and what the matrix, gains and mono outputs change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/API/kvProc/demosaic_reference.h"
#include "tests/API/kvProc/demosaic_run.h"

namespace demosaic_figures_test {

namespace {

using namespace demosaic_test;

Raw Flat(int w, int h, uint32_t value) {
  Raw raw;
  raw.w = w;
  raw.h = h;
  raw.v.assign(size_t(w) * h, value);
  return raw;
}

// B, G, R of output pixel (x, y) of a BGR16 result, back at 12 bits.
Bgr PixelBgr16(const StageResult& r, int x, int y) {
  uint16_t v[3];
  std::memcpy(v, r.bytes.data() + (size_t(y) * r.stride + x) * 6, 6);
  return {uint16_t(v[0] >> 4), uint16_t(v[1] >> 4), uint16_t(v[2] >> 4)};
}

struct Figure {
  double gamma;
  uint32_t in;
  uint32_t out;
};

class FlatLevels : public ::testing::TestWithParam<Figure> {};

TEST_P(FlatLevels, ComeOutAsDocumentedOnEveryPixelAndChannel) {
  const Figure f = GetParam();
  StageSettings s;
  s.gamma = f.gamma;
  s.gamma_color = 0.8;
  for (uint32_t format : {kBayerRG12, kBayerGR12, kBayerGB12, kBayerBG12, kMono12}) {
    const StageResult r = RunOnce(s, Flat(64, 8, f.in), format, kBGR16);
    ASSERT_EQ(r.code, KVPR_OK);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 64; ++x) {
        const Bgr p = PixelBgr16(r, x, y);
        ASSERT_EQ(p.b, f.out) << "format " << format << " at " << x << "," << y;
        ASSERT_EQ(p.g, f.out);
        ASSERT_EQ(p.r, f.out);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Figures, FlatLevels,
                         ::testing::Values(Figure{1.0, 100, 99}, Figure{1.0, 2000, 2001},
                                           Figure{1.0, 4000, 4003}, Figure{1.0, 0, 0},
                                           Figure{1.0, 4095, 4095}, Figure{0.47, 100, 390},
                                           Figure{0.47, 2000, 2825}, Figure{0.47, 0, 0},
                                           Figure{0.47, 4095, 4095}));

}  // namespace

namespace {

using namespace demosaic_test;

DemosaicCoefficients Coefficients(const StageSettings& s, uint32_t input, uint32_t output,
                                  void (*tweak)(ImageProcessor&) = nullptr) {
  DemosaicStage ds(s);
  if (tweak != nullptr) tweak(ds.stage);
  const StageResult r = RunOwn(ds, Flat(64, 8, 1000), input, output);
  EXPECT_EQ(r.code, KVPR_OK);
  return r.coefficients;
}

TEST(DemosaicCoefficients, DefaultsGiveTheOneThirdRowsAndTheStretchedConstant) {
  StageSettings s;
  const DemosaicCoefficients k = Coefficients(s, kBayerRG12, kBGR8);
  // amax = 1/0.999 lies in [1, 2): e = 0.
  EXPECT_EQ(k.ChromaShift[0], 13);
  EXPECT_EQ(k.MaxValue[0], 4095);
  const int16_t third = int16_t(std::lround(16384.0 / 3 / 0.999));
  EXPECT_EQ(DemosaicMatrixOdd(k, 0), third);
  EXPECT_EQ(DemosaicMatrixGreen(k, 0), third);
  EXPECT_EQ(DemosaicMatrixEven(k, 0), third);
  EXPECT_EQ(DemosaicMatrixConstant(k, 0), int16_t(std::lround(16384 / 0.999)));
  EXPECT_EQ(DemosaicMatrixGreen(k, 1), int16_t(std::lround(2 * 16384.0 / 3 / 0.999)));
  EXPECT_EQ(DemosaicMatrixConstant(k, 1), 0);
  // Sharpening 1.0: X = 1.25 x 16384 for every colour with unit gains.
  EXPECT_EQ(k.DetailGainGreen[0], 20480);
  EXPECT_EQ(k.DetailGainRed[0], 20480);
  EXPECT_EQ(k.DetailGainBlue[0], 20480);
  // Gamma off.
  EXPECT_FLOAT_EQ(k.GammaScale[0], 4096.0f);
  EXPECT_FLOAT_EQ(k.GainFloor[0], 1.0f / 65536.0f);
  // Every value is replicated over the lanes.
  for (int lane = 0; lane < 8; ++lane) {
    EXPECT_EQ(k.ChromaShift[lane], 13);
    EXPECT_EQ(k.DetailGainGreen[lane], 20480);
    EXPECT_EQ(k.Matrix[2][1][lane], k.Matrix[2][1][lane % 2]);
  }
  for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(k.GammaOffset[lane], k.GammaOffset[0]);
}

// A matrix whose red and blue columns differ, to see them placed.
void RedBlueMatrix(ImageProcessor& stage) {
  stage.SetParamDouble("ColorCorrectionMatrix00", 1.2);
  stage.SetParamDouble("ColorCorrectionMatrix02", -0.2);
  stage.SetParamDouble("ColorCorrectionMatrix20", -0.1);
  stage.SetParamDouble("ColorCorrectionMatrix22", 1.1);
}

TEST(DemosaicCoefficients, OddLineColourTakesRedsColumnWhenRedLiesOnOddLines) {
  StageSettings s;
  s.gains[0] = 2.0;  // red
  s.gains[2] = 0.5;  // blue
  // Red on even lines (GR, RG): the odd-line colour is blue.
  const DemosaicCoefficients even = Coefficients(s, kBayerRG8, kBGR8, RedBlueMatrix);
  const DemosaicCoefficients even2 = Coefficients(s, kBayerGR8, kBGR8, RedBlueMatrix);
  // Red on odd lines (GB, BG, mono).
  const DemosaicCoefficients odd = Coefficients(s, kBayerBG8, kBGR8, RedBlueMatrix);
  const DemosaicCoefficients odd2 = Coefficients(s, kBayerGB8, kBGR8, RedBlueMatrix);
  const DemosaicCoefficients mono = Coefficients(s, kMono8, kBGR8, RedBlueMatrix);
  for (int r = 0; r < 3; ++r) {
    EXPECT_NE(DemosaicMatrixOdd(even, r), DemosaicMatrixEven(even, r)) << r;
    EXPECT_EQ(DemosaicMatrixOdd(even, r), DemosaicMatrixEven(odd, r)) << r;
    EXPECT_EQ(DemosaicMatrixEven(even, r), DemosaicMatrixOdd(odd, r)) << r;
    EXPECT_EQ(DemosaicMatrixOdd(even2, r), DemosaicMatrixOdd(even, r)) << r;
    EXPECT_EQ(DemosaicMatrixOdd(odd2, r), DemosaicMatrixOdd(odd, r)) << r;
    EXPECT_EQ(DemosaicMatrixOdd(mono, r), DemosaicMatrixOdd(odd, r)) << r;
  }
  // Detail gains: X g/r for red, X g/b for blue, by colour, not by line.
  EXPECT_EQ(odd.DetailGainRed[0], 10240);
  EXPECT_EQ(odd.DetailGainBlue[0], 32767);  // 40960 saturated
  EXPECT_EQ(odd.DetailGainOddLine[0], odd.DetailGainRed[0]);
  EXPECT_EQ(even.DetailGainOddLine[0], even.DetailGainBlue[0]);
}

TEST(DemosaicCoefficients, SharpeningIsClampedBeforeTheGainsAreMade) {
  StageSettings s;
  s.gains[0] = 2.0;  // red: X g/r = X / 2
  s.sharpening = 9.0;
  const DemosaicCoefficients high = Coefficients(s, kBayerRG8, kBGR8);
  EXPECT_EQ(high.DetailGainRed[0], 20460);  // (0.25 x 5.99 + 1) x 16384 / 2 = 20459.52
  EXPECT_EQ(high.DetailGainGreen[0], 32767);
  s.sharpening = -7.0;
  EXPECT_EQ(Coefficients(s, kBayerRG8, kBGR8).DetailGainGreen[0], 6144);  // -2.5
}

TEST(DemosaicCoefficients, RowThreeActsOnlyThroughTheScaling) {
  StageSettings s;
  const DemosaicCoefficients base = Coefficients(s, kBayerRG12, kBGR16);
  // Below the largest entry: nothing changes at all.
  const DemosaicCoefficients small = Coefficients(s, kBayerRG12, kBGR16, [](ImageProcessor& st) {
    st.SetParamDouble("ColorCorrectionMatrix32", 0.5);
    st.SetParamDouble("ColorCorrectionMatrix30", -0.7);
  });
  EXPECT_EQ(std::memcmp(&small, &base, sizeof(base)), 0);
  // Above it: one more halving, so the shift and the coefficients move.
  const DemosaicCoefficients big = Coefficients(s, kBayerRG12, kBGR16, [](ImageProcessor& st) {
    st.SetParamDouble("ColorCorrectionMatrix33", 2.0);
  });
  // Row 3 is (0, 0, S, S + 2) with K32 = 1: the largest entry is 3.001.
  EXPECT_EQ(big.ChromaShift[0], 12);
  EXPECT_EQ(DemosaicMatrixGreen(big, 0), int16_t(std::lround(16384.0 / 3 / 0.999 / 2)));
}

TEST(DemosaicCoefficients, MonoOutputsIgnoreTheUsersMatrix) {
  StageSettings s;
  const DemosaicCoefficients plain = Coefficients(s, kBayerRG12, kMono12);
  const DemosaicCoefficients twisted = Coefficients(s, kBayerRG12, kMono12, RedBlueMatrix);
  EXPECT_EQ(std::memcmp(&plain, &twisted, sizeof(plain)), 0);
  for (int r = 1; r < 3; ++r) {
    EXPECT_EQ(DemosaicMatrixOdd(plain, r), 0);
    EXPECT_EQ(DemosaicMatrixGreen(plain, r), 0);
    EXPECT_EQ(DemosaicMatrixEven(plain, r), 0);
    EXPECT_EQ(DemosaicMatrixConstant(plain, r), 0);
  }
}

TEST(DemosaicCoefficients, NormalisationScalesAMatrixWhoseColumnsSumBelowOne) {
  StageSettings s;
  const double half = 0.5;
  const double q = 1.0 / (half / 0.999);
  const double q2 = q * std::pow(1.1, q - 1.0);
  auto halved = [](ImageProcessor& st) {
    st.SetParamDouble("ColorCorrectionMatrix00", 0.5);
    st.SetParamDouble("ColorCorrectionMatrix11", 0.5);
    st.SetParamDouble("ColorCorrectionMatrix22", 0.5);
    st.SetParamDouble("ColorCorrectionMatrix32", 0.5);
  };
  static double scale = 0;
  scale = q2;
  const DemosaicCoefficients normalised = Coefficients(s, kBayerRG12, kBGR16, [](ImageProcessor& st) {
    st.SetParamDouble("ColorCorrectionMatrix00", 0.5);
    st.SetParamDouble("ColorCorrectionMatrix11", 0.5);
    st.SetParamDouble("ColorCorrectionMatrix22", 0.5);
    st.SetParamDouble("ColorCorrectionMatrix32", 0.5);
    st.SetParamDouble("ColorCorrectionMatrixNorm", 1);
  });
  const DemosaicCoefficients scaled = Coefficients(s, kBayerRG12, kBGR16, [](ImageProcessor& st) {
    st.SetParamDouble("ColorCorrectionMatrix00", 0.5 * scale);
    st.SetParamDouble("ColorCorrectionMatrix11", 0.5 * scale);
    st.SetParamDouble("ColorCorrectionMatrix22", 0.5 * scale);
    st.SetParamDouble("ColorCorrectionMatrix32", 0.5 * scale);
  });
  const DemosaicCoefficients unnormalised = Coefficients(s, kBayerRG12, kBGR16, halved);
  for (int r = 0; r < 3; ++r) {
    EXPECT_NEAR(DemosaicMatrixGreen(normalised, r), DemosaicMatrixGreen(scaled, r), 1) << r;
    EXPECT_NEAR(DemosaicMatrixConstant(normalised, r), DemosaicMatrixConstant(scaled, r), 1) << r;
  }
  EXPECT_EQ(normalised.ChromaShift[0], scaled.ChromaShift[0]);
  EXPECT_NE(normalised.GammaOffset[0], unnormalised.GammaOffset[0]);
  // A matrix whose columns already sum to one or more is left alone.
  const DemosaicCoefficients identity_norm = Coefficients(s, kBayerRG12, kBGR16, [](ImageProcessor& st) {
    st.SetParamDouble("ColorCorrectionMatrixNorm", 1);
  });
  const DemosaicCoefficients identity = Coefficients(s, kBayerRG12, kBGR16);
  EXPECT_EQ(std::memcmp(&identity_norm, &identity, sizeof(identity)), 0);
}

TEST(DemosaicCoefficients, BlackLevelOfDeepInputsIsTakenAtTwelveBits) {
  StageSettings s;
  s.black = 256 * 16;  // 16-bit units: 256 at 12 bits
  const DemosaicCoefficients deep = Coefficients(s, kBayerRG16, kBGR16);
  s.black = 256;
  const DemosaicCoefficients twelve = Coefficients(s, kBayerRG12, kBGR16);
  EXPECT_EQ(std::memcmp(&deep, &twelve, sizeof(deep)), 0);
  // The constant column: (1 - R) S = (1 - 256/4096) / (0.999 - 256/4096).
  const double constant = (1 - 256 / 4096.0) / (0.999 - 256 / 4096.0);
  EXPECT_EQ(DemosaicMatrixConstant(twelve, 0), int16_t(std::lround(constant * 16384)));
}

TEST(DemosaicCoefficients, AlphaIsPreshiftedForEightBitOutputsOnly) {
  StageSettings s;
  s.alpha = 0x12345;  // low 16 bits used
  EXPECT_EQ(Coefficients(s, kBayerRG12, kBGRa8).Alpha[0], uint16_t(0x2345 << 4));
  EXPECT_EQ(Coefficients(s, kBayerRG12, kBGRa16).Alpha[0], 0x2345);
  EXPECT_EQ(Coefficients(s, kBayerRG8, kBGRa8).Alpha[0], 0x2345);
}

}  // namespace

namespace {

using namespace demosaic_test;

TEST(DemosaicEdges, AVerticalStepIsSampledHalfAPixelToTheRight) {
  Raw raw = Flat(64, 8, 400);
  for (int y = 0; y < 8; ++y) {
    for (int x = 4; x < 64; ++x) raw.v[size_t(y) * 64 + x] = 3000;
  }
  StageSettings s;
  s.sharpening = 0.0;
  const StageResult r = RunOnce(s, raw, kBayerRG12, kBGR16);
  ASSERT_EQ(r.code, KVPR_OK);
  const StageResult dark = RunOnce(s, Flat(64, 8, 400), kBayerRG12, kBGR16);
  const StageResult bright = RunOnce(s, Flat(64, 8, 3000), kBayerRG12, kBGR16);
  const int lo = PixelBgr16(dark, 0, 0).g, hi = PixelBgr16(bright, 0, 0).g;
  for (int y = 2; y < 6; ++y) {
    // Columns 0 and 1 see only the dark side; column 3's cell holds columns
    // 3 and 4, so it is a true mixture; from column 6 on only the bright side.
    EXPECT_EQ(PixelBgr16(r, 0, y).g, lo);
    EXPECT_EQ(PixelBgr16(r, 1, y).g, lo);
    const int mid = PixelBgr16(r, 3, y).g;
    EXPECT_GT(mid, lo + (hi - lo) / 4) << y;
    EXPECT_LT(mid, hi - (hi - lo) / 4) << y;
    EXPECT_LT(PixelBgr16(r, 2, y).g, lo + (hi - lo) / 4);
    EXPECT_GT(PixelBgr16(r, 4, y).g, hi - (hi - lo) / 4);
    EXPECT_EQ(PixelBgr16(r, 6, y).g, hi);
  }
}

TEST(DemosaicEdges, ADarkGreenPairWithStrongSharpeningClampsToBlack) {
  // RG: output (4, 10)'s cell is lines 4, 5 and columns 10, 11; its greens
  // sit at (4, 11) and (5, 10).
  Raw raw = Flat(64, 8, 3000);
  raw.v[size_t(4) * 64 + 11] = 0;
  raw.v[size_t(5) * 64 + 10] = 0;
  StageSettings s;
  s.sharpening = 5.99;
  const StageResult r = RunOnce(s, raw, kBayerRG12, kBGR16);
  ASSERT_EQ(r.code, KVPR_OK);
  const Bgr p = PixelBgr16(r, 10, 4);
  EXPECT_EQ(p.g, 0);
  EXPECT_EQ(p.b, 0);
  EXPECT_EQ(p.r, 0);
  // A neighbour away from the pair stays bright.
  EXPECT_GT(PixelBgr16(r, 20, 4).g, 2900);
}

TEST(DemosaicEdges, MonoInputsAreInterpolatedAsBlueGreen) {
  const Raw raw = RandomRaw(64, 8, 12, 9);
  StageSettings s;
  const StageResult mono = RunOnce(s, raw, kMono12, kBGR16);
  const StageResult bg = RunOnce(s, raw, kBayerBG12, kBGR16);
  ASSERT_EQ(mono.code, KVPR_OK);
  EXPECT_EQ(mono.bytes, bg.bytes);
  int coloured = 0;
  for (int x = 0; x < 64; ++x) {
    const Bgr p = PixelBgr16(mono, x, 3);
    if (p.b != p.g || p.g != p.r) ++coloured;
  }
  EXPECT_GT(coloured, 0);
}

}  // namespace

}  // namespace demosaic_figures_test
