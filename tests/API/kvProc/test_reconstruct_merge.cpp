// The dual-gain merge of the reconstruction stage: its per-image values, the
// dither generator and its seed, every input layout against a reference
// written from the merge's formulas, a two-gain sensor model, and the
// re-layouts that keep the two channels apart.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "tests/API/kvProc/reconstruct_test_support.h"

namespace reconstruct_merge_test {

namespace {

using namespace kvtest;

// ---- reference ----

struct ReferenceMerge {
  ReferenceMerge(const Calibration& c, uint32_t input_bits) {
    B = static_cast<float>(c.black_level);
    Lr = static_cast<float>(c.lg_range);
    Hr = static_cast<float>(c.hg_range);
    G = c.gain_ratio;
    s = 17 - input_bits;
    mask = (1u << s) - 1;
    d = G / static_cast<float>(1u << s);
    e = (G - 1.0f) * B;
    omax = 65535.0f;
    scale = omax / ((Lr + B) * G - e);
    m = Hr + B;
  }

  uint16_t operator()(int64_t L, int64_t Hs, uint16_t state) const {
    const int64_t y = (L >= 0 ? L * (int64_t{1} << s) : 0) | (state & mask);
    const float x = Hs > 0 ? static_cast<float>(Hs) : 0.0f;
    const float t = 1.0f - x / m;
    const float q = d * static_cast<float>(y) - e;
    const float v = t < 0.0f ? q : t * x + (1.0f - t) * q;
    const float out = v * scale;
    if (!(out > 0.0f)) return 0;
    if (out > omax) return 65535;
    return static_cast<uint16_t>(out);
  }

  float B, Lr, Hr, G, d, e, omax, scale, m;
  uint32_t s, mask;
};

uint16_t NextState(uint16_t state) {
  const uint16_t shifted = static_cast<uint16_t>(state * 2);
  return (state & 0x8000) != 0 ? static_cast<uint16_t>(shifted ^ 0x100B) : shifted;
}

uint32_t DataBits(uint32_t format) {
  pixel_format_info_t info{};
  EXPECT_EQ(ImageBuffer::GetPixelInfoFromFormat(format, &info), KVPR_OK);
  return info.data_bits;
}

// L and Hs of every pixel of a dual-gain image, in pixel order.
void ChannelValues(uint32_t format, size_t W, size_t H, const std::vector<uint8_t>& in,
                   const Calibration& c, std::vector<int64_t>* L, std::vector<int64_t>* Hs) {
  const int64_t B = c.black_level, Lb = c.lg_black_level, Hb = c.hg_black_level;
  const size_t n = W * H;
  L->resize(n);
  Hs->resize(n);
  const uint32_t layout = format >> 16;
  const bool eight = (format & 0xFF) == 0x08;
  auto sample = [&](size_t index) -> int64_t {
    return eight ? in[index] : Word(in, index);
  };
  for (size_t p = 0; p < n; ++p) {
    switch (layout) {
      case 0x8041:
        (*L)[p] = sample(2 * p) - Lb + B;
        (*Hs)[p] = sample(2 * p + 1) - Hb + B;
        break;
      case 0x8061: {
        const size_t y = p / W, x = p % W;
        (*Hs)[p] = sample(2 * W * y + x) - Hb + B;
        (*L)[p] = sample(2 * W * y + W + x) - Lb + B;
        break;
      }
      case 0x8051:
        (*L)[p] = sample(2 * n + 2 * p) - sample(2 * p) + B;
        (*Hs)[p] = sample(2 * n + 2 * p + 1) - sample(2 * p + 1) + B;
        break;
      case 0x8052:
        (*L)[p] = sample(4 * p + 2) - sample(4 * p) + B;
        (*Hs)[p] = sample(4 * p + 3) - sample(4 * p + 1) + B;
        break;
      default:
        ADD_FAILURE() << std::hex << format;
    }
  }
}

// The merged image, the generator restarting from the seed at each of the
// given first pixels.
std::vector<uint16_t> Merged(uint32_t format, size_t W, size_t H, const std::vector<uint8_t>& in,
                             const Calibration& c, uint16_t seed,
                             const std::set<size_t>& restarts) {
  std::vector<int64_t> L, Hs;
  ChannelValues(format, W, H, in, c, &L, &Hs);
  const ReferenceMerge merge(c, DataBits(format));
  std::vector<uint16_t> out(W * H);
  uint16_t state = seed;
  for (size_t p = 0; p < out.size(); ++p) {
    if (restarts.count(p) != 0) state = seed;
    state = NextState(state);
    out[p] = merge(L[p], Hs[p], state);
  }
  return out;
}

// First pixel of every partition the stage ran.
std::set<size_t> PartitionStarts(const ImageProcessor& stage, const uint8_t* output_base,
                                 size_t W) {
  std::set<size_t> starts;
  for (uint32_t i = 0; i < std::max(stage.active_partitions, 1u); ++i) {
    const ReconstructPartition& r = Record(stage, i);
    if (r.kernel == reconstruct::MergeDualGainLineSequential) {
      starts.insert(static_cast<size_t>(r.params.first_line) * W);
    } else {
      starts.insert(static_cast<size_t>(r.output - output_base) / 2);
    }
  }
  return starts;
}

// Random samples of a dual-gain format's width, as little-endian bytes.
std::vector<uint8_t> RandomImage(uint32_t format, size_t W, size_t H, uint32_t seed,
                                 uint32_t frames = 0) {
  uint32_t bytes_per_pixel = 0;
  EXPECT_EQ(ImageBuffer::GetBytesPerPixelFromPixelFormat(format, &bytes_per_pixel), KVPR_OK);
  std::vector<uint8_t> bytes(W * H * bytes_per_pixel * std::max(frames, 1u));
  std::mt19937 random(seed);
  const uint32_t bits = DataBits(format);
  if (bytes_per_pixel / 2 == 0 || (format & 0xFF) == 0x08) {
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  } else {
    for (size_t i = 0; i < bytes.size() / 2; ++i) {
      PutWord(&bytes, i, static_cast<uint16_t>(random() & ((1u << bits) - 1)));
    }
  }
  return bytes;
}

// ---- per-image values ----

TEST(ReconstructMerge, ParameterExample) {
  Calibration c;
  c.gain_ratio = 16;
  c.black_level = 50;
  c.lg_black_level = 100;
  c.hg_black_level = 200;
  c.lg_range = 3000;
  c.hg_range = 4000;
  auto stage = MakeReconstructStage(3);
  std::vector<uint8_t> input(8 * 8 * 4, 0);
  StageRun run = RunReconstruct(0x8041000C, kMono16, 8, 8, input, 0, c, 0, stage.get());
  ASSERT_EQ(run.result, KVPR_OK);
  const ReconstructMergeParams& p = Record(*stage, 0).params.merge;
  EXPECT_EQ(p.s, 5u);
  EXPECT_EQ(p.dither_mask, 31u);
  EXPECT_FLOAT_EQ(p.d, 0.5f);
  EXPECT_FLOAT_EQ(p.e, 750.0f);
  EXPECT_FLOAT_EQ(p.m, 4050.0f);
  EXPECT_FLOAT_EQ(p.omax, 65535.0f);
  EXPECT_FLOAT_EQ(p.scale, 65535.0f / 48050.0f);
  EXPECT_EQ(p.polynomial, 0x100B);
  EXPECT_EQ(run.output_black_level, 68u);
  // Every partition holds the same values.
  for (uint32_t i = 1; i < run.partitions; ++i) {
    EXPECT_EQ(std::memcmp(&Record(*stage, i).params.merge, &p, sizeof(p)), 0);
  }
}

TEST(ReconstructMerge, ShiftFollowsTheInputDepth) {
  struct Case {
    uint32_t input, output, s;
  };
  const Case cases[] = {{0x80410008, kMono16, 9},   {0x8041000A, kMono16, 7},
                        {0x8041000B, kMono16, 6},   {0x8041000C, kMono16, 5},
                        {0x80410010, kMono16, 1},   {0x8051000A, kMono16, 7},
                        {0x80520008, kMono16, 9},   {0x8061040C, kBayerRG16, 5}};
  for (const Case& c : cases) {
    auto stage = MakeReconstructStage(0);
    uint32_t bytes = 0;
    ASSERT_EQ(ImageBuffer::GetBytesPerPixelFromPixelFormat(c.input, &bytes), KVPR_OK);
    StageRun run = RunReconstruct(c.input, c.output, 4, 4, std::vector<uint8_t>(16 * bytes), 0,
                                  {}, 0, stage.get());
    ASSERT_EQ(run.result, KVPR_OK);
    EXPECT_EQ(Record(*stage, 0).params.merge.s, c.s) << std::hex << c.input;
    EXPECT_EQ(Record(*stage, 0).params.merge.dither_mask, (1u << c.s) - 1);
  }
}

// The seed is 1 + rand() mod 65534, drawn on the calling thread for every
// image, and every partition starts from it.
TEST(ReconstructMerge, SeedDrawnFromTheLibraryGeneratorPerImage) {
  auto stage = MakeReconstructStage(4);
  const std::vector<uint8_t> input = RandomImage(0x8041000C, 16, 16, 1);
  std::srand(4321);
  const uint16_t first = static_cast<uint16_t>(1 + std::rand() % 65534);
  const uint16_t second = static_cast<uint16_t>(1 + std::rand() % 65534);
  std::srand(4321);
  StageRun run = RunReconstruct(0x8041000C, kMono16, 16, 16, input, 0, {}, 0, stage.get());
  ASSERT_EQ(run.result, KVPR_OK);
  ASSERT_EQ(run.partitions, 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Record(*stage, i).params.merge.seed, first);
  run = RunReconstruct(0x8041000C, kMono16, 16, 16, input, 0, {}, 0, stage.get());
  ASSERT_EQ(run.result, KVPR_OK);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Record(*stage, i).params.merge.seed, second);
}

TEST(ReconstructMerge, DitherGeneratorStepAndNoZeroState) {
  EXPECT_EQ(reconstruct::DitherStep(0x0001, 0x100B), 0x0002);
  EXPECT_EQ(reconstruct::DitherStep(0x8000, 0x100B), 0x100B);
  EXPECT_EQ(reconstruct::DitherStep(0xC001, 0x100B), 0x8002 ^ 0x100B);
  for (uint32_t seed : {1u, 0x1234u, 0xFFFEu}) {
    uint16_t state = static_cast<uint16_t>(seed);
    for (int i = 0; i < 70000; ++i) {
      const uint16_t next = reconstruct::DitherStep(state, 0x100B);
      ASSERT_EQ(next, NextState(state));
      ASSERT_NE(next, 0) << "seed " << seed << " step " << i;
      state = next;
    }
  }
}

// ---- every layout against the reference ----

struct LayoutCase {
  uint32_t input, output;
  Calibration calibration;
};

Calibration Cal(uint32_t B, uint32_t Lb, uint32_t Hb, uint32_t Lr, uint32_t Hr, float G) {
  Calibration c;
  c.black_level = B;
  c.lg_black_level = Lb;
  c.hg_black_level = Hb;
  c.lg_range = Lr;
  c.hg_range = Hr;
  c.gain_ratio = G;
  return c;
}

const LayoutCase kLayouts[] = {
    {0x80410008, kMono16, Cal(10, 8, 12, 200, 180, 8)},
    {0x80410208, 0x01100030, Cal(4, 2, 3, 240, 250, 4)},
    {0x8041000A, kMono16, Cal(64, 60, 70, 900, 1000, 16)},
    {0x8041000B, kMono16, Cal(30, 20, 25, 2000, 1800, 8)},
    {0x8041000C, kMono16, Cal(50, 100, 200, 3000, 4000, 16)},
    {0x8041040C, kBayerRG16, Cal(0, 0, 0, 4095, 4095, 1)},
    {0x80410010, kMono16, Cal(256, 200, 300, 60000, 50000, 2.5f)},
    {0x8061000C, kMono16, Cal(50, 100, 200, 3000, 4000, 16)},
    {0x8061040C, kBayerRG16, Cal(20, 10, 40, 4000, 3000, 12)},
    {0x80510008, kMono16, Cal(40, 0, 0, 200, 120, 8)},
    {0x80510208, 0x01100030, Cal(40, 0, 0, 200, 120, 8)},
    {0x8051000A, kMono16, Cal(64, 0, 0, 900, 700, 16)},
    {0x8051020A, 0x01100030, Cal(64, 0, 0, 900, 700, 16)},
    {0x80520008, kMono16, Cal(30, 0, 0, 250, 200, 4)},
    {0x8052000A, kMono16, Cal(64, 0, 0, 1000, 800, 10)},
};

TEST(ReconstructMerge, EveryLayoutMatchesTheReferenceForAnyPartitionCount) {
  const size_t W = 37, H = 40;
  for (const LayoutCase& c : kLayouts) {
    const std::vector<uint8_t> input = RandomImage(c.input, W, H, c.input);
    for (uint32_t workers : {0u, 1u, 3u, 4u, 8u}) {
      auto stage = MakeReconstructStage(workers);
      StageRun run = RunReconstruct(c.input, c.output, W, H, input, 0, c.calibration, 0,
                                    stage.get());
      ASSERT_EQ(run.result, KVPR_OK) << std::hex << c.input;
      // Where each partition started, from its record against the output.
      const ReconstructPartition& first = Record(*stage, 0);
      const std::set<size_t> starts = PartitionStarts(*stage, first.output, W);
      const uint16_t seed = first.params.merge.seed;
      EXPECT_EQ(Words(run.output), Merged(c.input, W, H, input, c.calibration, seed, starts))
          << std::hex << c.input << std::dec << " workers " << workers;
      const ReferenceMerge reference(c.calibration, DataBits(c.input));
      EXPECT_EQ(run.output_black_level,
                static_cast<uint32_t>(std::max(0.0f, reference.B * reference.scale)));
    }
  }
}

// The merge kernels on their own, at every alignment of input and output
// and lengths on both sides of the vector width, in memory of exactly the
// pixels they touch; and an image longer than the generator's cycle.
TEST(ReconstructMerge, KernelsAtEveryAlignmentAndLength) {
  const Calibration c = Cal(50, 100, 200, 3000, 4000, 16);
  auto stage = MakeReconstructStage(0);
  StageRun prepared = RunReconstruct(0x8041000C, kMono16, 4, 4, std::vector<uint8_t>(64), 0, c,
                                     0, stage.get());
  ASSERT_EQ(prepared.result, KVPR_OK);
  const ReconstructParams params = Record(*stage, 0).params;
  const uint16_t seed = params.merge.seed;
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 13u, 255u, 256u, 257u, 600u}) {
    const std::vector<uint8_t> pixels = RandomImage(0x8041000C, n, 1, static_cast<uint32_t>(n));
    const std::vector<uint16_t> expected = Merged(0x8041000C, n, 1, pixels, c, seed, {0});
    for (size_t in_offset = 0; in_offset < 4; ++in_offset) {
      for (size_t out_offset = 0; out_offset < 4; ++out_offset) {
        std::vector<uint8_t> in(in_offset + pixels.size());
        std::copy(pixels.begin(), pixels.end(), in.begin() + in_offset);
        std::vector<uint8_t> out(out_offset + 2 * n);
        reconstruct::MergeDualGain16(in.data() + in_offset, out.data() + out_offset,
                                     out.data() + out.size(), &params);
        std::vector<uint8_t> samples(out.begin() + out_offset, out.end());
        ASSERT_EQ(Words(samples), expected)
            << "n " << n << " offsets " << in_offset << " " << out_offset;
      }
    }
  }
}

TEST(ReconstructMerge, ImagesLongerThanTheDitherCycle) {
  const Calibration c = Cal(64, 60, 70, 900, 1000, 16);
  const size_t W = 300, H = 240;  // 72000 pixels
  for (uint32_t format : {0x8041000Au, 0x8061000Cu}) {
    const std::vector<uint8_t> input = RandomImage(format, W, H, 12);
    for (uint32_t workers : {0u, 2u}) {
      auto stage = MakeReconstructStage(workers);
      StageRun run = RunReconstruct(format, kMono16, W, H, input, 0, c, 0, stage.get());
      ASSERT_EQ(run.result, KVPR_OK);
      const ReconstructPartition& first = Record(*stage, 0);
      EXPECT_EQ(Words(run.output), Merged(format, W, H, input, c, first.params.merge.seed,
                                          PartitionStarts(*stage, first.output, W)))
          << std::hex << format << std::dec << " workers " << workers;
    }
  }
}

// One image merged in one and in four partitions: partition 0 agrees, the
// rest differs only through the dither bits below the shifted low-gain
// value, because every partition restarts the generator.
TEST(ReconstructMerge, PartitionCountChangesOnlyTheDither) {
  const Calibration c = Cal(50, 100, 200, 3000, 4000, 16);
  const size_t W = 64, H = 16;
  const std::vector<uint8_t> input = RandomImage(0x8041000C, W, H, 99);
  auto one = MakeReconstructStage(0);
  auto four = MakeReconstructStage(4);
  std::srand(77);
  StageRun single = RunReconstruct(0x8041000C, kMono16, W, H, input, 0, c, 0, one.get());
  std::srand(77);
  StageRun split = RunReconstruct(0x8041000C, kMono16, W, H, input, 0, c, 0, four.get());
  ASSERT_EQ(single.result, KVPR_OK);
  ASSERT_EQ(split.result, KVPR_OK);
  ASSERT_EQ(split.partitions, 4u);
  const uint16_t seed = Record(*one, 0).params.merge.seed;
  ASSERT_EQ(Record(*four, 0).params.merge.seed, seed);

  const std::vector<uint16_t> a = Words(single.output), b = Words(split.output);
  // The same image without dither bits would be identical: the difference
  // is bounded by what the low s bits of y can change.
  const ReferenceMerge r(c, 12);
  const int bound = static_cast<int>(std::ceil(r.d * r.mask * r.scale)) + 1;
  const size_t quarter = W * H / 4;
  int differing = 0;
  for (size_t p = 0; p < a.size(); ++p) {
    if (p < quarter) {
      EXPECT_EQ(a[p], b[p]) << p;
    } else {
      EXPECT_LE(std::abs(a[p] - b[p]), bound) << p;
      differing += a[p] != b[p] ? 1 : 0;
    }
  }
  EXPECT_GT(differing, 0);
  EXPECT_EQ(a, Merged(0x8041000C, W, H, input, c, seed, {0}));
  EXPECT_EQ(b, Merged(0x8041000C, W, H, input, c, seed, {0, quarter, 2 * quarter, 3 * quarter}));
}

// ---- the merge against a two-gain sensor ----

// A scene value S seen by both channels: low gain S / G above its black
// level, high gain S clipped at its range above its own.
std::vector<uint8_t> SensorImage(const std::vector<uint32_t>& scene, const Calibration& c) {
  std::vector<uint8_t> bytes(scene.size() * 4);
  for (size_t p = 0; p < scene.size(); ++p) {
    const uint32_t low = static_cast<uint32_t>(scene[p] / c.gain_ratio) + c.lg_black_level;
    const uint32_t high = std::min(scene[p], c.hg_range) + c.hg_black_level;
    PutWord(&bytes, 2 * p, static_cast<uint16_t>(low));
    PutWord(&bytes, 2 * p + 1, static_cast<uint16_t>(high));
  }
  return bytes;
}

TEST(ReconstructMerge, SensorRampMergesLinearlyAndMonotonically) {
  const Calibration c = Cal(50, 100, 200, 3000, 3800, 16);
  const float G = c.gain_ratio;
  const ReferenceMerge r(c, 12);
  // Within the low-gain quantisation (below one low-gain code, G) and the
  // dither (below G), and the truncation of the output.
  const double tolerance = G * r.scale + 1.0;

  // Every scene value from 0 to the low-gain range, through the
  // cross-fade up to the high-gain range and beyond.
  const size_t W = 1000, H = 49;
  std::vector<uint32_t> scene(W * H);
  for (size_t p = 0; p < scene.size(); ++p) {
    scene[p] = static_cast<uint32_t>(std::min<size_t>(p, 48000));
  }
  for (uint32_t workers : {0u, 4u}) {
    StageRun run = RunReconstruct(0x8041000C, kMono16, W, H, SensorImage(scene, c), workers, c);
    ASSERT_EQ(run.result, KVPR_OK);
    const std::vector<uint16_t> out = Words(run.output);
    double worst = 0;
    for (size_t p = 0; p < out.size(); ++p) {
      const double ideal = (scene[p] + c.black_level) * static_cast<double>(r.scale);
      worst = std::max(worst, std::abs(out[p] - std::min(ideal, 65535.0)));
    }
    EXPECT_LE(worst, tolerance);
  }

  // Steps of 3 G, larger than the whole error band: every step rises.
  std::vector<uint32_t> steps(1000);
  for (size_t p = 0; p < steps.size(); ++p) steps[p] = static_cast<uint32_t>(p * 48);
  StageRun run = RunReconstruct(0x8041000C, kMono16, 100, 10, SensorImage(steps, c), 3, c);
  ASSERT_EQ(run.result, KVPR_OK);
  const std::vector<uint16_t> out = Words(run.output);
  for (size_t p = 1; p < out.size(); ++p) {
    EXPECT_GT(out[p], out[p - 1]) << "scene " << steps[p];
  }
  // The black level maps to the output's black level.
  EXPECT_NEAR(out[0], run.output_black_level, tolerance);
}

// High-gain value 0 gives the high-gain value; at or above its range the
// scaled low-gain value alone; the output is clamped both ways.
TEST(ReconstructMerge, CrossFadeEndsAndClamping) {
  const Calibration c = Cal(50, 100, 200, 3000, 4000, 16);
  const ReferenceMerge r(c, 12);
  struct Pixel {
    uint16_t low, high;
  };
  const Pixel pixels[] = {
      {3000, 150},   // Hs = 0: x = 0, t = 1: output 0 whatever the low gain
      {100, 0},      // Hs below 0 counts as 0
      {2000, 4200},  // Hs = m: t = 0, q alone
      {2000, 4300},  // Hs above m: t < 0, q alone
      {4095, 4300},  // q * scale above Omax: 65535
      {50, 4300},    // L = 0: q = dither - e < 0: 0
  };
  std::vector<uint8_t> bytes(sizeof(pixels) / sizeof(pixels[0]) * 4);
  for (size_t i = 0; i < sizeof(pixels) / sizeof(pixels[0]); ++i) {
    PutWord(&bytes, 2 * i, pixels[i].low);
    PutWord(&bytes, 2 * i + 1, pixels[i].high);
  }
  auto stage = MakeReconstructStage(0);
  StageRun run = RunReconstruct(0x8041000C, kMono16, 6, 1, bytes, 0, c, 0, stage.get());
  ASSERT_EQ(run.result, KVPR_OK);
  const std::vector<uint16_t> out = Words(run.output);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  // q * scale for L = 2000 - 100 + 50 with some dither bits below it.
  const double low_only = (r.d * (1950 * 32) - r.e) * r.scale;
  EXPECT_GE(out[2], static_cast<uint16_t>(low_only));
  EXPECT_LE(out[2], low_only + r.d * 31 * r.scale + 1);
  EXPECT_GE(out[3], static_cast<uint16_t>(low_only));
  EXPECT_LE(out[3], low_only + r.d * 31 * r.scale + 1);
  EXPECT_EQ(out[4], 65535);
  EXPECT_EQ(out[5], 0);
}

// Degenerate calibration (nothing set) still gives defined samples.
TEST(ReconstructMerge, UnsetCalibrationGivesDefinedOutput) {
  const std::vector<uint8_t> input = RandomImage(0x8041000C, 9, 9, 5);
  StageRun run = RunReconstruct(0x8041000C, kMono16, 9, 9, input, 2);
  ASSERT_EQ(run.result, KVPR_OK);
  for (uint16_t v : Words(run.output)) EXPECT_TRUE(v == 0 || v == 65535) << v;
  EXPECT_EQ(run.output_black_level, 0u);
}

// ---- re-layouts ----

TEST(ReconstructMerge, PlanarToInterleavedKeepsBothPlanes) {
  const size_t W = 11, H = 7, n = W * H;
  for (uint32_t workers : {0u, 3u}) {
    const std::vector<uint8_t> in8 = RandomImage(0x80510008, W, H, 3);
    Calibration c = Cal(40, 0, 0, 200, 120, 8);
    StageRun run = RunReconstruct(0x80510008, 0x80520008, W, H, in8, workers, c);
    ASSERT_EQ(run.result, KVPR_OK);
    for (size_t p = 0; p < n; ++p) {
      EXPECT_EQ(run.output[4 * p], in8[2 * p]);
      EXPECT_EQ(run.output[4 * p + 1], in8[2 * p + 1]);
      EXPECT_EQ(run.output[4 * p + 2], in8[2 * n + 2 * p]);
      EXPECT_EQ(run.output[4 * p + 3], in8[2 * n + 2 * p + 1]);
    }
    // The data are not scaled, so the black level passes through.
    EXPECT_EQ(run.output_black_level, 40u);

    const std::vector<uint8_t> in16 = RandomImage(0x8051000A, W, H, 4);
    run = RunReconstruct(0x8051000A, 0x8052000A, W, H, in16, workers, c);
    ASSERT_EQ(run.result, KVPR_OK);
    for (size_t p = 0; p < n; ++p) {
      EXPECT_EQ(Word(run.output, 4 * p), Word(in16, 2 * p));
      EXPECT_EQ(Word(run.output, 4 * p + 1), Word(in16, 2 * p + 1));
      EXPECT_EQ(Word(run.output, 4 * p + 2), Word(in16, 2 * n + 2 * p));
      EXPECT_EQ(Word(run.output, 4 * p + 3), Word(in16, 2 * n + 2 * p + 1));
    }
  }
}

TEST(ReconstructMerge, LineSequentialToTwoComponents) {
  const size_t W = 9, H = 34;
  const std::vector<uint8_t> in = RandomImage(0x8061040C, W, H, 8);
  for (uint32_t workers : {0u, 2u, 8u}) {
    StageRun run = RunReconstruct(0x8061040C, 0x8041040C, W, H, in, workers,
                                  Cal(12, 0, 0, 100, 100, 2));
    ASSERT_EQ(run.result, KVPR_OK);
    for (size_t y = 0; y < H; ++y) {
      for (size_t x = 0; x < W; ++x) {
        const size_t p = y * W + x;
        EXPECT_EQ(Word(run.output, 2 * p), Word(in, 2 * W * y + W + x)) << "low " << p;
        EXPECT_EQ(Word(run.output, 2 * p + 1), Word(in, 2 * W * y + x)) << "high " << p;
      }
    }
    EXPECT_EQ(run.output_black_level, 12u);
  }
}

}  // namespace

}  // namespace reconstruct_merge_test
