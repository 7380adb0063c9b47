// The white-balance stage measuring every image: the cell statistics
// against a plain reference written here from the cell, edge, saturation
// and cluster rules, the half step towards the target, convergence on an
// attenuated grey, and the cases that leave the gains alone.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_AWB.h"
#include "tests/API/kvProc/white_balance_test_support.h"
#include "tests/support/log_capture.h"

namespace white_balance_continuous_test {

namespace {

using namespace wb_test;
using kvtest::Margins;

// ---- reference ----

enum class Source { kNone, kEdges, kSaturated, kClusters };

struct Reference {
  Source source = Source::kNone;
  std::array<double, 3> colour{};
};

struct RefCell {
  bool invalid = false;
  bool saturated = false;
  int64_t mean[3] = {0, 0, 0};
};

double RefDistance(const int64_t a[3], const int64_t b[3]) {
  double s = 0;
  for (int i = 0; i < 3; ++i) s += double(a[i] - b[i]) * double(a[i] - b[i]);
  return std::sqrt(s);
}

// The reference colour of the continuous mode, cell by cell.
Reference ContinuousReference(const RawScene& raw, int32_t left, int32_t top, int32_t width,
                              int32_t height, uint32_t black) {
  const int bits = static_cast<int>(raw.bits);
  const int cells_x = width / 64, cells_y = height / 64;
  std::vector<RefCell> cells(static_cast<size_t>(cells_x) * cells_y);
  // Red of each quad (quads start at the active area's corner).
  const int red_dx = static_cast<int>((raw.red_column + left) % 2);
  const int red_dy = static_cast<int>((raw.red_line + top) % 2);
  const double bright = 0.9 * std::pow(2.0, bits);
  for (int cy = 0; cy < cells_y; ++cy) {
    for (int cx = 0; cx < cells_x; ++cx) {
      RefCell& cell = cells[cy * cells_x + cx];
      int64_t sum[3] = {0, 0, 0};
      for (int qy = 0; qy < 32 && !cell.invalid; ++qy) {
        for (int qx = 0; qx < 32; ++qx) {
          const int col = left + cx * 64 + qx * 2, line = top + cy * 64 + qy * 2;
          const int64_t r = raw.At(col + red_dx, line + red_dy);
          const int64_t g1 = raw.At(col + 1 - red_dx, line + red_dy);
          const int64_t g2 = raw.At(col + red_dx, line + 1 - red_dy);
          const int64_t b = raw.At(col + 1 - red_dx, line + 1 - red_dy);
          if ((r + g1 + g2 + b) / 4 < 2 * int64_t{black}) {
            cell.invalid = true;
            break;
          }
          sum[0] += r;
          sum[1] += (g1 + g2) / 2;
          sum[2] += b;
          if (r > bright || g1 > bright || g2 > bright || b > bright) cell.saturated = true;
        }
      }
      if (cell.invalid) continue;
      const double limit = std::floor(0.9 * (std::pow(2.0, bits) - black));
      int above = 0;
      for (int i = 0; i < 3; ++i) {
        cell.mean[i] = std::max<int64_t>(0, sum[i] - 1024 * int64_t{black}) / 1024;
        if (cell.mean[i] > limit) ++above;
      }
      if (above == 3) cell.invalid = true;
    }
  }
  const double f = bits == 8   ? 24.0
                   : bits < 12 ? 384.0 / std::pow(2.0, 12 - bits)
                               : 384.0 * std::pow(2.0, bits - 12);
  auto average = [](const std::vector<const RefCell*>& list) {
    std::array<double, 3> c{};
    for (int i = 0; i < 3; ++i) {
      int64_t s = 0;
      for (const RefCell* cell : list) s += cell->mean[i];
      c[i] = static_cast<double>(s / static_cast<int64_t>(list.size()));
    }
    return c;
  };
  std::vector<const RefCell*> edges, saturated;
  for (int cy = 0; cy < cells_y; ++cy) {
    for (int cx = 0; cx < cells_x; ++cx) {
      const RefCell& cell = cells[cy * cells_x + cx];
      if (cell.invalid) continue;
      if (cell.saturated) saturated.push_back(&cell);
      int distant = 0;
      for (int ny = cy - 1; ny <= cy + 1; ++ny) {
        for (int nx = cx - 1; nx <= cx + 1; ++nx) {
          if ((nx == cx && ny == cy) || nx < 0 || ny < 0 || nx >= cells_x || ny >= cells_y) {
            continue;
          }
          const RefCell& other = cells[ny * cells_x + nx];
          if (!other.invalid && RefDistance(cell.mean, other.mean) > f) ++distant;
        }
      }
      if (distant > 2) edges.push_back(&cell);
    }
  }
  if (!edges.empty()) return {Source::kEdges, average(edges)};
  if (!saturated.empty()) return {Source::kSaturated, average(saturated)};

  std::vector<std::array<int64_t, 3>> clusters;
  const size_t most = cells.size() / 16;
  for (const RefCell& cell : cells) {
    if (cell.invalid) continue;
    if (clusters.empty()) {
      clusters.push_back({cell.mean[0], cell.mean[1], cell.mean[2]});
      continue;
    }
    double best = 10000;
    int nearest = -1;
    for (size_t k = 0; k < clusters.size(); ++k) {
      const double d = RefDistance(cell.mean, clusters[k].data());
      if (d < best) {
        best = std::floor(d);
        nearest = static_cast<int>(k);
      }
    }
    if (nearest >= 0 && best < f) {
      for (int i = 0; i < 3; ++i) clusters[nearest][i] = (clusters[nearest][i] + cell.mean[i]) / 2;
    } else if (clusters.size() < most) {
      clusters.push_back({cell.mean[0], cell.mean[1], cell.mean[2]});
    }
  }
  if (clusters.empty()) return {};
  Reference ref{Source::kClusters, {}};
  for (int i = 0; i < 3; ++i) {
    int64_t s = 0;
    for (const auto& c : clusters) s += c[i];
    ref.colour[i] = static_cast<double>(s / static_cast<int64_t>(clusters.size()));
  }
  return ref;
}

std::array<double, 3> RefTarget(const std::array<double, 3>& c) {
  if (c[0] == 0 || c[1] == 0 || c[2] == 0) return {1, 1, 1};
  const double m = (c[0] + c[1] + c[2]) / 3;
  std::array<double, 3> g{};
  for (int i = 0; i < 3; ++i) g[i] = std::min(m / c[i], 20.0);
  const double smallest = std::min(g[0], std::min(g[1], g[2]));
  for (double& v : g) v /= smallest;
  return g;
}

// ---- scenes ----

// Rectangles of random colours on a background, with noise: some far apart
// (edges), some close (clusters), some dark or bright; with `hot`, sparse
// full-scale samples that mark their cells saturated.
Scene Patches(uint32_t bits, uint32_t black, uint32_t seed, double brightness, int patches,
              bool hot) {
  std::mt19937 rng(seed);
  const double full = std::pow(2.0, bits) - 1;
  struct Patch {
    int x, y, w, h;
    Rgb c;
  };
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto colour = [&] {
    const double level = brightness * (0.2 + 0.6 * unit(rng));
    return Rgb{black + full * level * (0.5 + unit(rng)) / 1.5, black + full * level,
               black + full * level * (0.3 + unit(rng)) / 1.3};
  };
  std::vector<Patch> list;
  const Rgb background = colour();
  for (int i = 0; i < patches; ++i) {
    list.push_back({static_cast<int>(unit(rng) * 600), static_cast<int>(unit(rng) * 400),
                    40 + static_cast<int>(unit(rng) * 200), 40 + static_cast<int>(unit(rng) * 200),
                    colour()});
  }
  return [list, background, full, hot](int32_t x, int32_t y) {
    if (hot && (x * 7919 + y * 104729) % 1543 == 0) return Rgb{full, full, full};
    Rgb c = background;
    for (const Patch& p : list) {
      if (x >= p.x && y >= p.y && x < p.x + p.w && y < p.y + p.h) c = p.c;
    }
    const double noise = full * 0.004 * std::sin(x * 12.9898 + y * 78.233);
    return Rgb{c.r + noise, c.g - noise, c.b + noise};
  };
}

struct ReferenceCase {
  const char* label;
  uint32_t format;
  int32_t width, height;
  Margins margins;
  uint32_t black;
  double brightness;
  int patches;
  uint32_t seed;
  bool hot;
};

class WhiteBalanceContinuousReference : public ::testing::TestWithParam<ReferenceCase> {};

// Two images: each moves the gains halfway from where they were towards the
// target of the reference colour.
TEST_P(WhiteBalanceContinuousReference, GainsFollowTheReferenceColour) {
  const ReferenceCase& c = GetParam();
  const uint32_t bits = DataBits(c.format);
  RawScene raw(c.format, c.width, c.height, c.margins,
               Patches(bits, c.black, c.seed, c.brightness, c.patches, c.hot), (1u << bits) - 1u,
               1);
  const std::vector<uint8_t> before = raw.image.memory();
  const Reference ref =
      ContinuousReference(raw, c.margins.left, c.margins.top, c.width, c.height, c.black);
  auto stage = MakeAwbStage();
  std::array<double, 3> expected = {1.25, 0.75, 2.0};
  SetGains(*stage, expected[0], expected[1], expected[2]);
  for (int image = 0; image < 2; ++image) {
    ASSERT_EQ(Measure(*stage, raw.image.buffer, c.black), KVPR_OK);
    if (ref.source != Source::kNone) {
      const std::array<double, 3> target = RefTarget(ref.colour);
      for (int i = 0; i < 3; ++i) expected[i] = (target[i] + expected[i]) / 2;
    }
    const std::array<double, 3> got = Gains(*stage);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expected[i], 1e-9) << "channel " << i;
  }
  EXPECT_EQ(stage->execution_enabled, 1);
  EXPECT_EQ(raw.image.memory(), before);
  RecordProperty("source", static_cast<int>(ref.source));
}

// Each reference source is met by some case (checked below).
const std::vector<ReferenceCase>& ReferenceCases() {
  static const std::vector<ReferenceCase> cases = {
      {"Edges12", kBayerRG12, 640, 448, {}, 0, 1.0, 8, 1, false},
      {"Edges8Margins", kBayerGB8, 576, 384, {3, 1, 2, 5}, 0, 1.0, 6, 2, false},
      {"Edges10Black", kBayerGB10, 640, 384, {1, 0, 1, 0}, 16, 1.0, 8, 3, false},
      {"Edges11", kBayerRG11, 512, 320, {0, 2, 3, 0}, 8, 1.0, 5, 4, true},
      {"Edges16", kBayerGR16, 640, 448, {2, 0, 0, 1}, 256, 1.0, 8, 5, false},
      {"Edges14Bg", kBayerBG14, 448, 320, {}, 0, 1.0, 6, 6, true},
      {"Saturated12", kBayerRG12, 384, 256, {}, 0, 1.0, 0, 7, true},
      {"Saturated16", kBayerGR16, 320, 256, {1, 1, 1, 1}, 64, 1.0, 0, 8, true},
      {"Saturated8", kBayerBG8, 320, 256, {0, 1, 0, 0}, 2, 1.0, 0, 13, true},
      {"Clusters12", kBayerBG12, 640, 448, {}, 0, 0.8, 0, 9, false},
      {"Clusters8Black", kBayerRG8, 512, 384, {0, 1, 0, 1}, 4, 0.8, 0, 10, false},
      {"FewCells", kBayerGR12, 192, 130, {1, 0, 0, 0}, 0, 1.0, 1, 11, false},
      {"SmallerThanACell", kBayerRG12, 63, 200, {}, 0, 1.0, 3, 12, false},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Scenes, WhiteBalanceContinuousReference,
                         ::testing::ValuesIn(ReferenceCases()),
                         [](const ::testing::TestParamInfo<ReferenceCase>& info) {
                           return std::string(info.param.label);
                         });

TEST(WhiteBalanceContinuousReference, TheCasesMeetEverySource) {
  bool met[4] = {};
  for (const ReferenceCase& c : ReferenceCases()) {
    const uint32_t bits = DataBits(c.format);
    RawScene raw(c.format, c.width, c.height, c.margins,
                 Patches(bits, c.black, c.seed, c.brightness, c.patches, c.hot), (1u << bits) - 1u,
                 1);
    met[static_cast<int>(
        ContinuousReference(raw, c.margins.left, c.margins.top, c.width, c.height, c.black)
            .source)] = true;
  }
  EXPECT_TRUE(met[static_cast<int>(Source::kNone)]);
  EXPECT_TRUE(met[static_cast<int>(Source::kEdges)]);
  EXPECT_TRUE(met[static_cast<int>(Source::kSaturated)]);
  EXPECT_TRUE(met[static_cast<int>(Source::kClusters)]);
}

// ---- worked cases ----

// A flat red 1000, green 2000, blue 500 has no edges and no saturation: the
// cluster average gives the target 2, 1, 4.
TEST(WhiteBalanceContinuous, HalfwayFromOnesTowardsTwoOneFour) {
  RawScene raw(kBayerRG12, 256, 192, Margins{}, Flat({1000, 2000, 500}));
  auto stage = MakeAwbStage();
  SetGains(*stage, 1, 1, 1);
  ASSERT_EQ(Measure(*stage, raw.image.buffer), KVPR_OK);
  ExpectGainsNear(Gains(*stage), {1.5, 1, 2.5}, 1e-12);
}

// From the gains Initialize leaves (0), eight images of an attenuated grey
// with texture bring the gains within 2 % of 2, 1, 4.
TEST(WhiteBalanceContinuous, AttenuatedGreyConvergesWithinEightImages) {
  for (uint32_t format : {kBayerRG12, kBayerGB8, kBayerGR16}) {
    const uint32_t bits = DataBits(format);
    const double full = std::pow(2.0, bits) - 1;
    RawScene raw(format, 640, 448, Margins{1, 0, 1, 0}, [full](int32_t x, int32_t y) {
      const double grey = full * (0.45 + 0.05 * std::sin(x / 31.0) * std::cos(y / 17.0));
      return Rgb{0.5 * grey, grey, 0.25 * grey};
    });
    auto stage = MakeAwbStage();
    for (int image = 0; image < 8; ++image) {
      ASSERT_EQ(Measure(*stage, raw.image.buffer), KVPR_OK);
    }
    ExpectGainsNear(Gains(*stage), {2, 1, 4}, 0.02);
  }
}

// Cells darker than twice the black level do not count: the dark half of
// the image changes nothing.
TEST(WhiteBalanceContinuous, DarkCellsAreLeftOut) {
  const uint32_t black = 100;
  RawScene raw(kBayerRG12, 512, 256, Margins{}, [](int32_t x, int32_t) {
    return x < 256 ? Rgb{150, 150, 150} : Rgb{1100, 2100, 600};
  });
  auto stage = MakeAwbStage();
  SetGains(*stage, 2, 1, 4);
  ASSERT_EQ(Measure(*stage, raw.image.buffer, black), KVPR_OK);
  // The only colour left is 1000, 2000, 500 above black: the target is 2, 1, 4.
  ExpectGainsNear(Gains(*stage), {2, 1, 4}, 1e-12);
}

// Cells near full scale in all three channels are dropped; with nothing
// else the gains stay.
TEST(WhiteBalanceContinuous, NothingUsableLeavesTheGains) {
  struct Case {
    const char* label;
    int32_t width, height;
    Rgb colour;
    uint32_t black;
  };
  const Case cases[] = {
      {"AllTooDark", 256, 256, {150, 150, 150}, 100},
      {"AllNearFullScale", 256, 256, {4000, 4000, 4000}, 0},
      {"NarrowerThanACell", 63, 256, {1000, 2000, 500}, 0},
      {"LowerThanACell", 256, 63, {1000, 2000, 500}, 0},
  };
  for (const Case& c : cases) {
    RawScene raw(kBayerGB12, c.width, c.height, Margins{}, Flat(c.colour));
    auto stage = MakeAwbStage();
    SetGains(*stage, 1.25, 1, 3);
    ASSERT_EQ(Measure(*stage, raw.image.buffer, c.black), KVPR_OK) << c.label;
    ExpectGainsNear(Gains(*stage), {1.25, 1, 3}, 0);
    EXPECT_EQ(stage->execution_enabled, 1) << c.label;
  }
}

// Saturated cells outrank the clusters: the saturated cells' colour (red
// 1200) sets the target, not the flat colour around them (red 1000, within
// the colour threshold of it, so no cell is an edge).
TEST(WhiteBalanceContinuous, SaturatedCellsOutrankClusters) {
  RawScene raw(kBayerRG12, 512, 256, Margins{}, [](int32_t x, int32_t y) {
    return (x / 64 + y / 64) % 3 == 0 ? Rgb{1200, 2000, 500} : Rgb{1000, 2000, 500};
  });
  // One hot green sample (above 0.9 x 4096) in each of those cells.
  for (int32_t cy = 0; cy < 4; ++cy) {
    for (int32_t cx = 0; cx < 8; ++cx) {
      if ((cx + cy) % 3 == 0) raw.SetChannel(cx * 64 + 10, cy * 64 + 10, 1, 3700);
    }
  }
  auto stage = MakeAwbStage();
  SetGains(*stage, 1, 1, 1);
  ASSERT_EQ(Measure(*stage, raw.image.buffer), KVPR_OK);
  // Cell means: red 1200, blue 500, green (1023 x 2000 + (3700 + 2000) / 2) / 1024 = 2000.
  const std::array<double, 3> target = RefTarget({1200, 2000, 500});
  const std::array<double, 3> got = Gains(*stage);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], (target[i] + 1) / 2, 1e-12) << i;
}

// Strong colour differences on 16 bits: squared distances of 3.04e9, above
// 2^31, still count. A square of four cells in a different colour: those
// four are the only edge cells, so the reference is their colour (the
// clusters would average both colours).
TEST(WhiteBalanceContinuous, LargeSixteenBitDistancesFindEdges) {
  RawScene raw(kBayerRG16, 512, 512, Margins{}, [](int32_t x, int32_t y) {
    const bool square = x >= 192 && x < 320 && y >= 192 && y < 320;
    return square ? Rgb{1000, 40000, 1000} : Rgb{40000, 1000, 1000};
  });
  const Reference ref = ContinuousReference(raw, 0, 0, 512, 512, 0);
  ASSERT_EQ(ref.source, Source::kEdges);
  EXPECT_EQ(ref.colour[0], 1000);
  EXPECT_EQ(ref.colour[1], 40000);
  auto stage = MakeAwbStage();
  SetGains(*stage, 1, 1, 1);
  ASSERT_EQ(Measure(*stage, raw.image.buffer), KVPR_OK);
  const std::array<double, 3> target = RefTarget(ref.colour);
  const std::array<double, 3> got = Gains(*stage);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], (target[i] + 1) / 2, 1e-12) << i;
}

// A black level above the samples of one channel clamps that mean at 0: the
// target is then 1, 1, 1 rather than gains from a wrapped mean.
TEST(WhiteBalanceContinuous, ChannelBelowBlackGivesOnes) {
  RawScene raw(kBayerBG12, 256, 256, Margins{}, Flat({60, 2000, 500}));
  auto stage = MakeAwbStage();
  SetGains(*stage, 3, 1, 3);
  ASSERT_EQ(Measure(*stage, raw.image.buffer, 100), KVPR_OK);
  ExpectGainsNear(Gains(*stage), {2, 1, 2}, 1e-12);
}

}  // namespace

}  // namespace white_balance_continuous_test
