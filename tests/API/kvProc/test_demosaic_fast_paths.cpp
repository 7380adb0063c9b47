// The demosaic's vector paths against its plain per-pixel path, byte for
// byte, on whole images: the direct 8-bit writers (BGR8, RGB8, BGRa8,
// RGBa8), the colour-line outputs, every finishing mode (gamma off with one
// gain for all pixels, narrow colour differences, the general steps), the
// four Bayer phases at 8, 12 and 16 bits, widths that are no multiple of the
// vector width, several workers (each with its own line ring); and the
// choice of finishing mode on tables at the edge of each mode. Under CTest
// every input, setting and output runs at one of the sizes in turn (every
// size still comes up); KV_SOAK=1 runs every combination at every size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "API/kvProc/processing/processors/DIRI_Demosaic.h"
#include "tests/API/kvProc/demosaic_reference.h"
#include "tests/API/kvProc/demosaic_run.h"
#include "tests/support/soak.h"

namespace demosaic_fast_paths_test {

namespace {

using namespace demosaic_test;

// Puts the automatic kernel choice back whatever a test did.
struct PathRestorer {
  ~PathRestorer() { SetDemosaicKernelPath(DemosaicKernelPath::kAutomatic); }
};

std::string Hex(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", v);
  return text;
}

// The vector paths this processor runs.
std::vector<DemosaicKernelPath> VectorPaths() {
  std::vector<DemosaicKernelPath> paths;
  for (DemosaicKernelPath p : {DemosaicKernelPath::kSse2, DemosaicKernelPath::kSse2Fma,
                               DemosaicKernelPath::kAvx2, DemosaicKernelPath::kAvx512}) {
    if (SetDemosaicKernelPath(p)) paths.push_back(p);
  }
  SetDemosaicKernelPath(DemosaicKernelPath::kAutomatic);
  return paths;
}

// Row-major 4 x 4 colour-correction matrices.
const double kUnitMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
const double kSensorMatrix[16] = {1.62, -0.41, -0.21, 0.01, -0.28, 1.49, -0.21, 0,
                                  -0.07, -0.52, 1.59,  0,    0,     0,     0,     1};

struct Setting {
  const char* name;
  double gamma;
  double sharpening;
  const double* matrix;
  double gains[3];
};

const Setting kSettings[] = {
    {"like_opencv", 1.0, 0.0, kUnitMatrix, {1.0, 1.0, 1.0}},
    {"gamma_off_sharp_gains", 1.0, 5.99, kUnitMatrix, {1.9, 1.0, 2.3}},
    {"camera", 0.47, 1.0, kUnitMatrix, {1.0, 1.0, 1.0}},
    {"camera_matrix", 0.47, 1.0, kSensorMatrix, {1.4, 1.0, 1.7}},
    {"gamma_off_matrix_soft", 1.0, -2.5, kSensorMatrix, {1.0, 1.0, 1.0}},
};

void SetMatrix(ImageProcessor& stage, const double* m) {
  for (int i = 0; i < 16; ++i) {
    const std::string name = "ColorCorrectionMatrix" + std::to_string(i / 4) + std::to_string(i % 4);
    stage.SetParamDouble(name.c_str(), m[i]);
  }
}

StageResult RunWith(const Setting& setting, uint32_t workers, const Raw& raw, uint32_t input,
                uint32_t output) {
  StageSettings s;
  s.workers = workers;
  s.gamma = setting.gamma;
  s.sharpening = setting.sharpening;
  s.alpha = 0x5A7;
  for (int i = 0; i < 3; ++i) s.gains[i] = setting.gains[i];
  DemosaicStage ds(s);
  SetMatrix(ds.stage, setting.matrix);
  return RunOwn(ds, raw, input, output);
}

struct Input {
  uint32_t format;
  uint32_t bits;        // data bits of the samples written
  const char* name;
};

const Input kInputs[] = {
    {kBayerGR8, 8, "GR8"},   {kBayerRG8, 8, "RG8"},   {kBayerGB8, 8, "GB8"},
    {kBayerBG8, 8, "BG8"},   {kBayerGR16, 16, "GR16"}, {kBayerRG16, 16, "RG16"},
    {kBayerGB16, 16, "GB16"}, {kBayerBG16, 16, "BG16"},
    // 12-bit samples with stray high bits: the paths must not rely on the
    // samples' range.
    {kBayerGB12, 16, "GB12_stray_bits"},
};

struct Size {
  int w, h;
  uint32_t workers;
};

// 64 is the smallest width; the others leave 2 to 62 pixels beyond the last
// whole 16-, 32- or 64-pixel iteration, and half of them have an odd number
// of cells per line (W / 2 odd). Odd widths themselves are refused.
const Size kSizes[] = {{64, 8, 0},   {66, 10, 0},  {98, 8, 0},  {130, 12, 0},
                       {160, 8, 0},  {226, 16, 0}, {322, 8, 0}, {514, 70, 3}};

const uint32_t kOutputs[] = {kBGR8, kRGB8, kBGRa8, kRGBa8, kBGR16, kMono8};

TEST(DemosaicFastPaths, EveryVectorPathWritesThePlainPathsBytes) {
  PathRestorer restore;
  const std::vector<DemosaicKernelPath> paths = VectorPaths();
  ASSERT_FALSE(paths.empty());
  std::set<uint32_t> modes;
  const bool every_size = kvtest::Soaking();
  constexpr size_t kSizeCount = sizeof(kSizes) / sizeof(kSizes[0]);
  uint32_t seed = 1;
  for (size_t size_index = 0; size_index < kSizeCount; ++size_index) {
    const Size& size = kSizes[size_index];
    size_t combination = 0;
    for (const Input& input : kInputs) {
      // Noise drives the detail, the clamps and the saturations to their
      // ends; a scene gives the ordinary values.
      const Raw raw = (seed & 1) != 0
                          ? RandomRaw(size.w, size.h, input.bits, seed)
                          : SceneRaw(size.w, size.h, input.bits, Cfa(input.format), seed);
      ++seed;
      for (const Setting& setting : kSettings) {
        for (uint32_t output : kOutputs) {
          // The short form: each combination at the size its number picks.
          if (!every_size && (size_index + combination++) % kSizeCount != 0) continue;
          const std::string where = std::string(setting.name) + " " + input.name + " " +
                                    std::to_string(size.w) + "x" + std::to_string(size.h) +
                                    " output " + Hex(output);
          ASSERT_TRUE(SetDemosaicKernelPath(DemosaicKernelPath::kScalar));
          const StageResult plain = RunWith(setting, size.workers, raw, input.format, output);
          ASSERT_EQ(plain.code, KVPR_OK) << where;
          modes.insert(DemosaicFinishModeOf(&plain.coefficients));
          for (DemosaicKernelPath path : paths) {
            ASSERT_TRUE(SetDemosaicKernelPath(path));
            const StageResult fast = RunWith(setting, size.workers, raw, input.format, output);
            ASSERT_EQ(fast.code, KVPR_OK) << where;
            ASSERT_EQ(fast.bytes.size(), plain.bytes.size()) << where;
            const auto diff = std::mismatch(fast.bytes.begin(), fast.bytes.end(),
                                            plain.bytes.begin());
            ASSERT_TRUE(diff.first == fast.bytes.end())
                << where << " path " << int(path) << " byte "
                << (diff.first - fast.bytes.begin()) << ": " << int(*diff.first) << " vs "
                << int(*diff.second);
          }
        }
      }
    }
  }
  // The table reaches every finishing mode.
  EXPECT_EQ(modes, (std::set<uint32_t>{0, 1, 2}));
}

// ---- the finishing mode of a table ----

DemosaicCoefficients TableFor(double gamma, const double* matrix, double gain_red) {
  DemosaicEnv env{};
  env.gain_red = gain_red;
  env.gain_green = 1.0;
  env.gain_blue = 1.0;
  std::memcpy(env.matrix, matrix, sizeof(env.matrix));
  env.sharpening = 1.0;
  env.gamma_intensity = gamma;
  env.gamma_color = 0.8;
  DemosaicCoefficients k{};
  EXPECT_TRUE(BuildDemosaicCoefficients(env, 0, 8, kBayerRG8, kBGR8, 8, &k));
  return k;
}

TEST(DemosaicFinishMode, FollowsTheGammaAndTheMatrix) {
  const double unit[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  double sensor[4][4];
  std::memcpy(sensor, kSensorMatrix, sizeof(sensor));
  // Gamma off: one gain.
  const DemosaicCoefficients off = TableFor(1.0, &unit[0][0], 1.0);
  EXPECT_EQ(DemosaicFinishModeOf(&off), 2u);
  // Gamma on: the gain depends on the luminance.
  const DemosaicCoefficients on = TableFor(0.47, &unit[0][0], 1.0);
  EXPECT_EQ(DemosaicFinishModeOf(&on), 1u);
  // A strong correction: the differences can leave 16 bits.
  const DemosaicCoefficients strong = TableFor(0.47, &sensor[0][0], 1.0);
  EXPECT_EQ(DemosaicFinishModeOf(&strong), 0u);
}

TEST(DemosaicFinishMode, KeepsTheDivisionWhenTheGainVariesOverTheSums) {
  const double unit[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  DemosaicCoefficients k = TableFor(1.0, &unit[0][0], 1.0);
  ASSERT_EQ(DemosaicFinishModeOf(&k), 2u);
  // A thousand times smaller offset: the gains at the ends of the sums'
  // range differ in the last places.
  for (float& v : k.GammaOffset) v *= 1e-3f;
  EXPECT_EQ(DemosaicFinishModeOf(&k), 1u);
  // An offset that makes some denominators 0 or negative.
  for (float& v : k.GammaOffset) v = 0.0f;
  EXPECT_EQ(DemosaicFinishModeOf(&k), 1u);
}

}  // namespace

}  // namespace demosaic_fast_paths_test
