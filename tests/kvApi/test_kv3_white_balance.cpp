// The software white balance of the third-generation API on images of
// legacy cameras: the block-cluster run on processing results (packed
// mosaics) and on legacy frames (split lines), the reference colour it
// chooses, the factor limits, the one-shot runs on the processing and the
// legacy path, and when each of them runs. Synthetic mosaics are built here;
// OpenCV gives the reference channel means. The legacy path's camera is a
// legacy context on the fake USB bus with the recording test family.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "kvApi/kv3Acquisition.h"
#include "kvApi/kv3Pfnc.h"
#include "kvApi/kv3State.h"
#include "kvApi/kv3WhiteBalance.h"
#include "tests/support/fake_hw/virtual_clock.h"
#include "tests/support/kv3_set_camera.h"
#include "tests/support/legacy_recording_family.h"

namespace test_kv3_white_balance_test {
namespace {

using kvtest::RecordingFamily;

struct Rgb {
  int r;
  int g;
  int b;
};

// A colour per 2 x 2 cell, asked with the cell's even column and row.
using Scene = std::function<Rgb(uint32_t x, uint32_t y)>;

Scene Uniform(Rgb colour) {
  return [colour](uint32_t, uint32_t) { return colour; };
}

// A packed mosaic: `order` names the colours at (0,0), (1,0), (0,1) and
// (1,1) of each cell, for example "RGGB". Odd sizes end in part cells.
std::vector<uint16_t> MakeMosaic(uint32_t width, uint32_t height, const char* order,
                                 const Scene& scene) {
  std::vector<uint16_t> samples(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const Rgb c = scene(x & ~1u, y & ~1u);
      const char letter = order[(y & 1) * 2 + (x & 1)];
      samples[static_cast<size_t>(y) * width + x] =
          static_cast<uint16_t>(letter == 'R' ? c.r : letter == 'B' ? c.b : c.g);
    }
  }
  return samples;
}

// A processing result that owns its data (8-bit or 16-bit samples).
struct Result {
  std::vector<uint8_t> bytes;
  Kv3ProcessRequest request{};
};

std::unique_ptr<Result> MakeResult(uint32_t width, uint32_t height, uint32_t format,
                                   const char* order, const Scene& scene) {
  auto result = std::make_unique<Result>();
  const std::vector<uint16_t> samples = MakeMosaic(width, height, order, scene);
  if (((format >> 16) & 0xFF) == 8) {  // bits per pixel of the code
    result->bytes.assign(samples.begin(), samples.end());
  } else {
    result->bytes.resize(samples.size() * 2);
    std::memcpy(result->bytes.data(), samples.data(), result->bytes.size());
  }
  result->request.data = result->bytes.data();
  result->request.transport_width = width;
  result->request.transport_height = height;
  result->request.source_format = format;
  return result;
}

std::unique_ptr<kv3API_State> NewState(double red = 1, double green = 1, double blue = 1) {
  auto state = std::make_unique<kv3API_State>();
  std::memset(state.get(), 0, sizeof(kv3API_State));
  state->Family = 1;
  state->Filter.white_balance[0] = red;
  state->Filter.white_balance[1] = green;
  state->Filter.white_balance[2] = blue;
  return state;
}

void ExpectFactors(const kv3API_State& state, double red, double green, double blue,
                   double tolerance = 1e-9) {
  EXPECT_NEAR(red, state.Filter.white_balance[0], tolerance) << "red";
  EXPECT_NEAR(green, state.Filter.white_balance[1], tolerance) << "green";
  EXPECT_NEAR(blue, state.Filter.white_balance[2], tolerance) << "blue";
}

// The factors that make a colour (above black) grey: avg / channel, at most
// 20, divided by the smallest.
void GreyFactors(double r, double g, double b, double out[3]) {
  const double avg = (r + g / 2 + g / 2 + b) / 3;
  out[0] = std::min(avg / r, 20.0);
  out[1] = std::min(avg / g, 20.0);
  out[2] = std::min(avg / b, 20.0);
  const double smallest = std::min({out[0], out[1], out[2]});
  for (int i = 0; i < 3; ++i) out[i] /= smallest;
}

// One automatic run from factors 1, 1, 1 moves them halfway to those of
// the reference colour.
void ExpectHalfwayTo(const kv3API_State& state, Rgb colour) {
  double target[3];
  GreyFactors(colour.r, colour.g, colour.b, target);
  ExpectFactors(state, (1 + target[0]) / 2, (1 + target[1]) / 2, (1 + target[2]) / 2, 1e-6);
}

// Channel means of a mosaic by OpenCV: each row parity seen as two-channel
// pixels (even column, odd column) with a stride of two rows.
struct PlaneMeans {
  double at[2][2];  // [row parity][column parity]
};
PlaneMeans MosaicMeans(const Result& result) {
  const Kv3ProcessRequest& r = result.request;
  const bool eight = result.bytes.size() == static_cast<size_t>(r.transport_width) *
                                                r.transport_height;
  const size_t sample = eight ? 1 : 2;
  PlaneMeans means{};
  for (int dy = 0; dy < 2; ++dy) {
    const cv::Mat rows(static_cast<int>(r.transport_height / 2),
                       static_cast<int>(r.transport_width / 2), eight ? CV_8UC2 : CV_16UC2,
                       const_cast<uint8_t*>(result.bytes.data()) + dy * r.transport_width * sample,
                       2 * r.transport_width * sample);
    const cv::Scalar mean = cv::mean(rows);
    means.at[dy][0] = mean[0];
    means.at[dy][1] = mean[1];
  }
  return means;
}

// ---- block-cluster run, request form ----

struct CastCase {
  const char* name;
  uint32_t format;
  const char* order;
  uint32_t black;
  Rgb scene;  // a grey level of the scene times the cast, above black
};

class GreyScene : public ::testing::TestWithParam<CastCase> {};

// A grey scene seen through a colour cast (red weak, blue strong): repeated
// runs bring the factors to the inverse of the cast that OpenCV's channel
// means show, whatever the mosaic order and sample width. The frame is not a
// whole number of blocks.
TEST_P(GreyScene, RepeatedRunsReachTheInverseCast) {
  const CastCase& c = GetParam();
  const Rgb raw{c.scene.r + static_cast<int>(c.black), c.scene.g + static_cast<int>(c.black),
                c.scene.b + static_cast<int>(c.black)};
  auto result = MakeResult(320, 200, c.format, c.order, Uniform(raw));
  auto state = NewState();
  for (int run = 0; run < 12; ++run) {
    kv3API_AutoWhiteBalance(&result->request, state.get(), c.black);
  }

  const PlaneMeans m = MosaicMeans(*result);
  double red = 0, blue = 0, green = 0;
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const char letter = c.order[dy * 2 + dx];
      const double value = m.at[dy][dx] - c.black;
      if (letter == 'R') red = value;
      if (letter == 'B') blue = value;
      if (letter == 'G') green += value / 2;
    }
  }
  const double largest = std::max({red, green, blue});
  const double* wb = state->Filter.white_balance;
  EXPECT_NEAR(largest / red, wb[0], 0.01 * largest / red);
  EXPECT_NEAR(largest / green, wb[1], 0.01 * largest / green);
  EXPECT_NEAR(largest / blue, wb[2], 0.01 * largest / blue);
  // The same as the inverse of the cast itself.
  EXPECT_NEAR(static_cast<double>(c.scene.b) / c.scene.r, wb[0], 0.01 * wb[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Mosaics, GreyScene,
    ::testing::Values(CastCase{"rg8", kKv3PfncBayerRG8, "RGGB", 8, {60, 120, 180}},
                      CastCase{"bg8", kKv3PfncBayerBG8, "BGGR", 0, {50, 100, 150}},
                      CastCase{"gr12", kKv3PfncBayerGR12, "GRBG", 64, {600, 1200, 1800}},
                      CastCase{"gb10", kKv3PfncBayerGB10, "GBRG", 16, {200, 400, 600}},
                      CastCase{"rg14", kKv3PfncBayerRG14, "RGGB", 256, {2000, 4000, 6000}}),
    [](const ::testing::TestParamInfo<CastCase>& info) { return std::string(info.param.name); });

// Blocks of a 3 x 3 grid (or a row) given by colour; every cell of a block
// gets its block's colour.
Scene Blocks(std::vector<std::vector<Rgb>> grid) {
  return [grid](uint32_t x, uint32_t y) { return grid[y / 64][x / 64]; };
}

TEST(Kv3AutoWhiteBalanceChoice, HighContrastBlocksComeFirst) {
  // Only the centre differs from all eight of its neighbours; the palette
  // would average it with the grey around it.
  const Rgb grey{100, 100, 100};
  const Rgb centre{200, 100, 50};
  auto result = MakeResult(192, 192, kKv3PfncBayerRG8, "RGGB",
                           Blocks({{grey, grey, grey}, {grey, centre, grey}, {grey, grey, grey}}));
  auto state = NewState();
  kv3API_AutoWhiteBalance(&result->request, state.get(), 0);
  ExpectHalfwayTo(*state, centre);
}

TEST(Kv3AutoWhiteBalanceChoice, ThreeDistinctNeighboursAreEnough) {
  // A corner of a 2 x 2 grid differs from its three neighbours (more than
  // two); each of those differs from one block only.
  const Rgb grey{100, 100, 100};
  const Rgb corner{200, 100, 50};
  auto result =
      MakeResult(128, 128, kKv3PfncBayerRG8, "RGGB", Blocks({{grey, grey}, {grey, corner}}));
  auto state = NewState();
  kv3API_AutoWhiteBalance(&result->request, state.get(), 0);
  ExpectHalfwayTo(*state, corner);
}

TEST(Kv3AutoWhiteBalanceChoice, SaturatedBlocksComeWithoutContrast) {
  // One row: no block has more than two neighbours. The last block has
  // every sample at or above 0.9 of full scale.
  const Rgb grey{100, 100, 100};
  const Rgb bright{250, 240, 235};
  auto result =
      MakeResult(192, 64, kKv3PfncBayerRG8, "RGGB", Blocks({{grey, grey, bright}}));
  auto state = NewState();
  kv3API_AutoWhiteBalance(&result->request, state.get(), 0);
  ExpectHalfwayTo(*state, bright);
}

TEST(Kv3AutoWhiteBalanceChoice, PaletteAveragesMergedEntries) {
  // No contrast, nothing saturated: the palette. The third block lies
  // within the threshold (24 at 8 bits) of the first and merges into it as
  // the halves of the sums; the second starts an entry of its own. A grey
  // mean would be the second block alone.
  const Rgb first{60, 120, 90};
  const Rgb second{100, 100, 100};
  const Rgb near_first{62, 118, 92};
  auto result = MakeResult(192, 64, kKv3PfncBayerRG8, "RGGB",
                           Blocks({{first, second, near_first}}));
  auto state = NewState();
  kv3API_AutoWhiteBalance(&result->request, state.get(), 0);
  // Entries (61, 119, 91) and (100, 100, 100); integer means.
  ExpectHalfwayTo(*state, {80, 109, 95});
}

TEST(Kv3AutoWhiteBalanceChoice, ContrastThresholdFollowsTheSampleBits) {
  // A two-colour checkerboard at 12 bits: a distance of 300 would be high
  // contrast at the 8-bit threshold (24) but is not above 384, the 12-bit
  // one, so the palette (which merges within 384) decides.
  const Rgb a{1000, 1000, 1000};
  const Rgb b{1000, 1300, 1000};
  auto checker = [a, b](uint32_t x, uint32_t y) { return ((x / 64 + y / 64) % 2) ? b : a; };
  auto result = MakeResult(192, 192, kKv3PfncBayerRG12, "RGGB", checker);
  auto state = NewState();
  kv3API_AutoWhiteBalance(&result->request, state.get(), 0);
  // Blocks in order a b a / b a b / a b a all merge into the first entry.
  uint16_t entry[3] = {1000, 1000, 1000};
  for (int i = 1; i < 9; ++i) {
    const Rgb next = i % 2 ? b : a;
    entry[0] = static_cast<uint16_t>((entry[0] + next.r) >> 1);
    entry[1] = static_cast<uint16_t>((entry[1] + next.g) >> 1);
    entry[2] = static_cast<uint16_t>((entry[2] + next.b) >> 1);
  }
  ExpectHalfwayTo(*state, {entry[0], entry[1], entry[2]});
}

// ---- factor limits and frames left alone ----

TEST(Kv3AutoWhiteBalanceFactors, AllDarkFrameLeavesThem) {
  // Every cell has a sample below twice the black level.
  auto result = MakeResult(128, 128, kKv3PfncBayerRG8, "RGGB", Uniform({30, 90, 90}));
  auto state = NewState(1.5, 1, 2);
  kv3API_AutoWhiteBalance(&result->request, state.get(), 16);
  ExpectFactors(*state, 1.5, 1, 2);
}

TEST(Kv3AutoWhiteBalanceFactors, ChannelMeanOfZeroMovesHalfwayToOne) {
  // Red at the black level of 0: not dark, but its mean is 0.
  auto result = MakeResult(128, 128, kKv3PfncBayerRG8, "RGGB", Uniform({0, 90, 120}));
  auto state = NewState(3, 1, 2);
  kv3API_AutoWhiteBalance(&result->request, state.get(), 0);
  ExpectFactors(*state, 2, 1, 1.5);
}

TEST(Kv3AutoWhiteBalanceFactors, CappedAtTwentyBeforeNormalising) {
  // Red 1, green and blue 100: avg 67, red's factor 67 capped at 20, the
  // others 0.67, so red becomes 20 / 0.67 (not 100) after normalising.
  auto result = MakeResult(128, 128, kKv3PfncBayerRG8, "RGGB", Uniform({1, 100, 100}));
  auto state = NewState();
  kv3API_AutoWhiteBalance(&result->request, state.get(), 0);
  ExpectFactors(*state, (1 + 20 / 0.67) / 2, 1, 1, 1e-9);
}

TEST(Kv3AutoWhiteBalanceFactors, FormatsWithoutAMosaicLeaveThem) {
  for (const uint32_t format : {kKv3PfncMono8, kKv3PfncMono12, kKv3PfncRGB8,
                                kKv3PfncBayerRG12p, 0u}) {
    auto result = MakeResult(128, 128, format, "RGGB", Uniform({60, 120, 180}));
    auto state = NewState(1.25, 1, 1.5);
    kv3API_AutoWhiteBalance(&result->request, state.get(), 0);
    kv3API_OneShotWhiteBalance(&result->request, state.get(), 0);
    SCOPED_TRACE(format);
    ExpectFactors(*state, 1.25, 1, 1.5);
  }
}

TEST(Kv3AutoWhiteBalanceFactors, SecondDataIsReadWhenFlagged) {
  // The first buffer is dark (would change nothing); the second has the cast.
  auto result = MakeResult(128, 128, kKv3PfncBayerRG8, "RGGB", Uniform({60, 120, 180}));
  std::vector<uint8_t> dark(result->bytes.size(), 0);
  result->request.second_data = result->request.data;
  result->request.data = dark.data();
  auto state = NewState();
  kv3API_AutoWhiteBalance(&result->request, state.get(), 4);
  ExpectFactors(*state, 1, 1, 1);
  result->request.flags = kKv3ProcessSecondData;
  kv3API_AutoWhiteBalance(&result->request, state.get(), 0);
  ExpectHalfwayTo(*state, {60, 120, 180});
}

// ---- the block grid ----

TEST(Kv3AutoWhiteBalanceBlocks, PixelsPastTheWholeBlocksAreLeftOut) {
  // 2 x 1 whole blocks of a 131 x 67 frame (exact-size buffer: a read past
  // it is a sanitizer fault). The part columns and rows past the blocks are
  // a strong colour that would win as a contrast or palette entry if they
  // were counted anywhere.
  const Rgb scene{60, 120, 180};
  auto edges = [scene](uint32_t x, uint32_t y) {
    return x >= 128 || y >= 64 ? Rgb{250, 10, 10} : scene;
  };
  auto result = MakeResult(131, 67, kKv3PfncBayerRG8, "RGGB", edges);
  auto state = NewState();
  kv3API_AutoWhiteBalance(&result->request, state.get(), 0);
  ExpectHalfwayTo(*state, scene);
}

TEST(Kv3AutoWhiteBalanceBlocks, FrameSmallerThanABlockLeavesThem) {
  auto result = MakeResult(63, 200, kKv3PfncBayerRG8, "RGGB", Uniform({60, 120, 180}));
  auto state = NewState(1.25, 1, 1.5);
  kv3API_AutoWhiteBalance(&result->request, state.get(), 0);
  ExpectFactors(*state, 1.25, 1, 1.5);
}

TEST(Kv3AutoWhiteBalanceBlocks, MoreThan8192BlocksAreMeasured) {
  // One row of 8200 blocks: all dark but the last, which alone decides.
  constexpr uint32_t kBlocks = 8200;
  constexpr uint32_t kWidth = 64 * kBlocks;
  std::vector<uint8_t> samples(static_cast<size_t>(kWidth) * 64, 0);
  const uint8_t cell[2][2] = {{60, 120}, {120, 180}};  // RGGB
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = kWidth - 64; x < kWidth; ++x) {
      samples[static_cast<size_t>(y) * kWidth + x] = cell[y & 1][x & 1];
    }
  }
  Kv3ProcessRequest request{};
  request.data = samples.data();
  request.transport_width = kWidth;
  request.transport_height = 64;
  request.source_format = kKv3PfncBayerRG8;
  auto state = NewState();
  kv3API_AutoWhiteBalance(&request, state.get(), 1);
  ExpectHalfwayTo(*state, {59, 119, 179});
}

// ---- block-cluster run, frame form (split lines) ----

// A legacy frame in the split-line layout: each stored line holds the even
// columns of an image line in its first half and the odd ones in its
// second. The image starts at first_row and at half of first_column; what
// lies before it is filled with a strong colour.
struct SplitFrame {
  std::vector<uint16_t> samples;
  Kv3FrameRecord frame{};
};

SplitFrame MakeSplitFrame(uint32_t width, uint32_t height, uint32_t first_column,
                          uint32_t first_row, uint32_t color_filter, const char* order,
                          const Scene& scene) {
  SplitFrame split;
  const uint32_t half = first_column / 2 + width / 2;
  const uint32_t lines = first_row + height;
  split.samples.assign(static_cast<size_t>(2 * half) * lines, 4000);
  const std::vector<uint16_t> image = MakeMosaic(width, height, order, scene);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t column = (x & 1 ? half : 0) + first_column / 2 + x / 2;
      split.samples[(first_row + y) * static_cast<size_t>(2 * half) + column] =
          image[static_cast<size_t>(y) * width + x];
    }
  }
  split.frame.data = split.samples.data();
  split.frame.width = width;
  split.frame.height = lines;
  split.frame.line_length = 2 * half;
  split.frame.data_bits = 12;
  split.frame.color_filter = color_filter;
  split.frame.first_column = first_column;
  split.frame.first_row = first_row;
  return split;
}

void SetBitmap(kv3API_State* state, uint32_t width, uint32_t height, double black) {
  auto* bitmap = reinterpret_cast<Kv3BitmapRecord*>(state->Bitmap);
  bitmap->line_width = width;
  bitmap->image_width = width;
  bitmap->height = height;
  bitmap->black_level = black;
}

struct FrameCase {
  const char* name;
  uint32_t family;
  uint32_t color_filter;
  const char* order;  // the layout the frame really has
};

class FrameForm : public ::testing::TestWithParam<FrameCase> {};

// The cast comes out in the right channels for every colour-filter type
// (family 2 reads type 4 as GRBG), from the active area only, with the
// bitmap's f64 black level.
TEST_P(FrameForm, ReadsTheActiveAreaInItsMosaicOrder) {
  const FrameCase& c = GetParam();
  const double black = 10.5;
  SplitFrame split = MakeSplitFrame(192, 128, 6, 3, c.color_filter, c.order,
                                    Uniform({600 + 10, 1200 + 10, 1800 + 10}));
  auto state = NewState();
  state->Family = c.family;
  SetBitmap(state.get(), 192, 128, black);
  kv3API_AutoWhiteBalance(&split.frame, state.get());
  // Sums add (sample - 10.5) truncated: 599, 1199, 1799 per cell.
  ExpectHalfwayTo(*state, {599, 1199, 1799});
}

INSTANTIATE_TEST_SUITE_P(
    Types, FrameForm,
    ::testing::Values(FrameCase{"rggb", 1, kKv3CfaRggb, "RGGB"},
                      FrameCase{"bggr", 1, kKv3CfaBggr, "BGGR"},
                      FrameCase{"grbg", 1, kKv3CfaGrbg, "GRBG"},
                      FrameCase{"gbrg", 1, kKv3CfaGbrg, "GBRG"},
                      FrameCase{"bggr_on_family2", 2, kKv3CfaBggr, "GRBG"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

TEST(Kv3AutoWhiteBalanceFrame, OtherColourFilterTypesLeaveThem) {
  for (const uint32_t type : {kKv3CfaNone, kKv3CfaCmyg, kKv3CfaRgr, 7u}) {
    SplitFrame split = MakeSplitFrame(128, 64, 0, 0, type, "RGGB", Uniform({600, 1200, 1800}));
    auto state = NewState(1.25, 1, 1.5);
    SetBitmap(state.get(), 128, 64, 0);
    kv3API_AutoWhiteBalance(&split.frame, state.get());
    SCOPED_TRACE(type);
    ExpectFactors(*state, 1.25, 1, 1.5);
  }
}

TEST(Kv3AutoWhiteBalanceFrame, BitmapLargerThanTheFrameIsCutToIt) {
  // The bitmap claims 4096 x 4096; the frame holds 128 x 64 past its first
  // active row and column (a read beyond is a sanitizer fault).
  SplitFrame split = MakeSplitFrame(128, 64, 4, 2, kKv3CfaRggb, "RGGB",
                                    Uniform({600, 1200, 1800}));
  auto state = NewState();
  SetBitmap(state.get(), 4096, 4096, 0);
  kv3API_AutoWhiteBalance(&split.frame, state.get());
  ExpectHalfwayTo(*state, {600, 1200, 1800});
}

TEST(Kv3AutoWhiteBalanceFrame, SaturationFollowsTheFrameDataBits) {
  // Blocks at 950 of 10 bits are saturated (0.9 x 1024 = 921.6) and chosen
  // before the palette; at 12 bits they are not.
  const Rgb grey{500, 500, 500};
  const Rgb bright{1000, 960, 950};
  auto scene = Blocks({{grey, grey, bright}});
  for (const uint32_t bits : {10u, 12u}) {
    SplitFrame split = MakeSplitFrame(192, 64, 0, 0, kKv3CfaRggb, "RGGB", scene);
    split.frame.data_bits = bits;
    auto state = NewState();
    SetBitmap(state.get(), 192, 64, 0);
    kv3API_AutoWhiteBalance(&split.frame, state.get());
    SCOPED_TRACE(bits);
    // The palette: grey merges with grey, bright is an entry of its own.
    ExpectHalfwayTo(*state, bits == 10 ? bright : Rgb{750, 730, 725});
  }
}

// ---- one-shot, processing path ----

struct OneShotCase {
  const char* name;
  uint32_t format;
  const char* order;
};

class OneShot : public ::testing::TestWithParam<OneShotCase> {};

// Only the central eighth is measured, one cell in 16 across and every
// second row; the factors are set outright (not smoothed).
TEST_P(OneShot, MeasuresTheCentralEighth) {
  const OneShotCase& c = GetParam();
  const uint32_t width = 256, height = 128;
  // Central window: columns 112 to 143, rows 56 to 71.
  auto scene = [](uint32_t x, uint32_t y) {
    const bool centre = x >= 112 && x < 144 && y >= 56 && y < 72;
    return centre ? Rgb{80, 160, 240} : Rgb{200, 20, 20};
  };
  auto result = MakeResult(width, height, c.format, c.order, scene);
  auto state = NewState(5, 5, 5);
  kv3API_OneShotWhiteBalance(&result->request, state.get(), 20);
  // Above black: 60, 140, 220; avg 140.
  ExpectFactors(*state, 220.0 / 60, 220.0 / 140, 1, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Mosaics, OneShot,
    ::testing::Values(OneShotCase{"rg8", kKv3PfncBayerRG8, "RGGB"},
                      OneShotCase{"bg10", kKv3PfncBayerBG10, "BGGR"},
                      OneShotCase{"gr12", kKv3PfncBayerGR12, "GRBG"},
                      OneShotCase{"gb14", kKv3PfncBayerGB14, "GBRG"}),
    [](const ::testing::TestParamInfo<OneShotCase>& info) {
      return std::string(info.param.name);
    });

TEST(Kv3OneShotWhiteBalance, MeanAtOrBelowTheBlackLevelLeavesThem) {
  // Blue equal to the black level (a zero divisor), then below it (a
  // negative factor): the factors stay as they were.
  for (const int blue : {40, 30}) {
    auto result = MakeResult(256, 128, kKv3PfncBayerRG8, "RGGB", Uniform({100, 120, blue}));
    auto state = NewState(1.25, 1, 1.5);
    kv3API_OneShotWhiteBalance(&result->request, state.get(), 40);
    SCOPED_TRACE(blue);
    ExpectFactors(*state, 1.25, 1, 1.5);
  }
}

// ---- processing path: automatic every 500 ms, or one-shot ----

class AnalyseProcessedImage : public ::testing::Test {
 protected:
  void SetUp() override {
    result_ = MakeResult(128, 128, kKv3PfncBayerRG8, "RGGB", Uniform({60, 120, 180}));
    state_ = NewState();
    state_->AutoWb = 1;
  }
  void Analyse() {
    kv3API_AnalyseProcessedImage(nullptr, state_.get(), &result_->request, 0);
  }
  double Red() const { return state_->Filter.white_balance[0]; }

  std::unique_ptr<Result> result_;
  std::unique_ptr<kv3API_State> state_;
};

TEST_F(AnalyseProcessedImage, AutomaticRunAtMostEvery500Ms) {
  fakehw::VirtualClock clock(1000);
  state_->ManualWbRequest = 1;
  Analyse();
  EXPECT_EQ(1000u, state_->LastAwbTick);
  EXPECT_EQ(0u, state_->ManualWbRequest);
  const double once = Red();
  EXPECT_GT(once, 1);

  clock.Advance(500);  // 500 ms: not more than 500
  Analyse();
  EXPECT_EQ(once, Red());
  EXPECT_EQ(1000u, state_->LastAwbTick);

  clock.Advance(1);
  Analyse();
  EXPECT_GT(Red(), once);
  EXPECT_EQ(1501u, state_->LastAwbTick);
}

TEST_F(AnalyseProcessedImage, TickBelowTheLastRunRunsAgain) {
  // The tick count wrapped since the last run.
  fakehw::VirtualClock clock(100);
  state_->LastAwbTick = 0xFFFFFF00u;
  Analyse();
  EXPECT_GT(Red(), 1);
  EXPECT_EQ(100u, state_->LastAwbTick);
}

TEST_F(AnalyseProcessedImage, OneShotWithinTheInterval) {
  fakehw::VirtualClock clock(1000);
  state_->LastAwbTick = 800;
  state_->ManualWbRequest = 1;
  Analyse();
  EXPECT_EQ(0u, state_->ManualWbRequest);
  EXPECT_EQ(800u, state_->LastAwbTick);
  ExpectFactors(*state_, 3, 1.5, 1, 1e-6);  // set outright, not halfway

  // Neither due nor requested: nothing moves.
  state_->AutoWb = 0;
  state_->Filter.white_balance[0] = 7;
  clock.Advance(1000);
  Analyse();
  EXPECT_EQ(7, Red());
}

// ---- legacy bitmap path: automatic on counters 2 mod 4, or one-shot ----

class LegacyWhiteBalance : public kvtest::Kv3SetCameraSuite<0x00C0DE7B> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TakeCamera());
    kvtest::InstallRecordingFamily(camera_);
    std::memset(state_, 0, sizeof(*state_));
    kv3API_SetApiMutex(state_, mutex_);
    state_->Family = 1;
    state_->Filter.white_balance[0] = 1;
    state_->Filter.white_balance[1] = 1;
    state_->Filter.white_balance[2] = 1;
    split_ = MakeSplitFrame(128, 64, 0, 0, kKv3CfaRggb, "RGGB", Uniform({600, 1200, 1800}));
    split_.frame.frame_counter = 6;
    SetBitmap(state_, 640, 480, 0);
    Bitmap()->data = bitmap_pixels_;
  }
  void TearDown() override {
    Bitmap()->data = nullptr;  // not the legacy core's allocation
    ReleaseCamera();
  }
  Kv3BitmapRecord* Bitmap() { return reinterpret_cast<Kv3BitmapRecord*>(state_->Bitmap); }
  void Run() { kv3API_LegacyWhiteBalance(handle_, &split_.frame, state_); }

  SplitFrame split_;
  uint8_t bitmap_pixels_[16] = {};
};

TEST_F(LegacyWhiteBalance, AutomaticRunOnCounterTwoModuloFour) {
  state_->AutoWb = 1;
  state_->ManualWbRequest = 1;
  Run();
  ExpectHalfwayTo(*state_, {600, 1200, 1800});
  EXPECT_EQ(0u, state_->ManualWbRequest);
  EXPECT_TRUE(RecordingFamily().means_windows.empty());
}

TEST_F(LegacyWhiteBalance, OneShotWhenTheAutomaticRunDoesNotApply) {
  // Each condition of the automatic run failing in turn, with a one-shot
  // pending: the camera's means decide instead.
  const std::vector<std::pair<const char*, std::function<void()>>> misses = {
      {"no bitmap data", [this] { Bitmap()->data = nullptr; }},
      {"auto off", [this] { state_->AutoWb = 0; }},
      {"counter 3", [this] { split_.frame.frame_counter = 3; }},
      {"counter 4", [this] { split_.frame.frame_counter = 4; }},
  };
  for (const auto& miss : misses) {
    SCOPED_TRACE(miss.first);
    kvtest::InstallRecordingFamily(camera_);
    const float means[4] = {40, 80, 100, 130};
    std::memcpy(RecordingFamily().means, means, sizeof(means));
    state_->AutoWb = 1;
    state_->ManualWbRequest = 1;
    split_.frame.frame_counter = 6;
    Bitmap()->data = bitmap_pixels_;
    Bitmap()->black_level = 10;
    state_->Filter.white_balance[0] = state_->Filter.white_balance[1] =
        state_->Filter.white_balance[2] = 1;
    miss.second();
    Run();
    // RGGB above black 30, 70, 90, 120; green (70 + 90) / 2 = 80.
    ExpectFactors(*state_, 120.0 / 30, 120.0 / 80, 1, 1e-5);
    EXPECT_EQ(0u, state_->ManualWbRequest);
    // The central eighth of the 640 x 480 bitmap.
    EXPECT_EQ((std::vector<uint32_t>{280, 210, 80, 60}), RecordingFamily().means_windows);
  }
}

TEST_F(LegacyWhiteBalance, NothingWithoutARequestOrAnAutomaticRun) {
  state_->AutoWb = 1;
  split_.frame.frame_counter = 5;
  Run();
  ExpectFactors(*state_, 1, 1, 1);
  EXPECT_TRUE(RecordingFamily().means_windows.empty());

  // A frame without a colour filter is no automatic run either.
  split_.frame.frame_counter = 2;
  split_.frame.color_filter = kKv3CfaNone;
  Run();
  ExpectFactors(*state_, 1, 1, 1);
}

struct MeansCase {
  uint32_t color_filter;
  double red, green, blue;  // expected factors, or 0: left as they were
};

TEST_F(LegacyWhiteBalance, OneShotReadsTheMeansByColourFilterType) {
  // Means above black 10: m0 30, m1 70, m2 90, m3 120; the factors are
  // divided by the smallest, so each is the largest channel over its own.
  const MeansCase cases[] = {
      {kKv3CfaRggb, 120.0 / 30, 120.0 / 80, 1},      // R m0, G (m1+m2)/2, B m3
      {kKv3CfaBggr, 1, 120.0 / 80, 120.0 / 30},      // B m0, R m3
      {kKv3CfaGrbg, 90.0 / 70, 90.0 / 75, 1},        // R m1, B m2, G (m0+m3)/2
      {kKv3CfaGbrg, 1, 90.0 / 75, 90.0 / 70},        // B m1, R m2
      {kKv3CfaNone, 0, 0, 0},
      {kKv3CfaCmyg, 0, 0, 0},
      {kKv3CfaRgr, 0, 0, 0},
  };
  for (const MeansCase& c : cases) {
    SCOPED_TRACE(c.color_filter);
    kvtest::InstallRecordingFamily(camera_);
    const float means[4] = {40, 80, 100, 130};
    std::memcpy(RecordingFamily().means, means, sizeof(means));
    Bitmap()->black_level = 10;
    state_->AutoWb = 0;
    state_->ManualWbRequest = 1;
    state_->Filter.white_balance[0] = 1.25;
    state_->Filter.white_balance[1] = 1;
    state_->Filter.white_balance[2] = 1.5;
    split_.frame.color_filter = c.color_filter;
    Run();
    if (c.red == 0) {
      ExpectFactors(*state_, 1.25, 1, 1.5);
    } else {
      ExpectFactors(*state_, c.red, c.green, c.blue, 1e-5);
    }
    EXPECT_EQ(0u, state_->ManualWbRequest);
    EXPECT_EQ(4u, RecordingFamily().means_windows.size());
  }
}

TEST_F(LegacyWhiteBalance, OneShotMeanAtOrBelowTheBlackLevelLeavesThem) {
  // A channel mean equal to the black level (a zero divisor), then below it.
  for (const float red : {10.0f, 5.0f}) {
    SCOPED_TRACE(red);
    kvtest::InstallRecordingFamily(camera_);
    const float means[4] = {red, 80, 100, 130};
    std::memcpy(RecordingFamily().means, means, sizeof(means));
    Bitmap()->black_level = 10;
    state_->AutoWb = 0;
    state_->ManualWbRequest = 1;
    state_->Filter.white_balance[0] = 1.25;
    state_->Filter.white_balance[1] = 1;
    state_->Filter.white_balance[2] = 1.5;
    Run();
    ExpectFactors(*state_, 1.25, 1, 1.5);
    EXPECT_EQ(0u, state_->ManualWbRequest);
  }
}

}  // namespace
}  // namespace test_kv3_white_balance_test
