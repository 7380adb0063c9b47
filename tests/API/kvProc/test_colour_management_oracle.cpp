// The colour-management stage against Little CMS itself, on the library's
// default context (which never carries the fast workers): the table mode
// over all 2^24 colours, the grid mode over the grid nodes and a million
// random colours, the library's own modes byte for byte, and transicc on a
// few named colours.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/API/kvProc/colour_management_test_support.h"

namespace colour_management_oracle_test {

namespace {

using cmstest::Compare;
using cmstest::Difference;
using cmstest::Env;
using cmstest::kBGR8;
using cmstest::kBGRa8;
using cmstest::LibraryTransform;
using cmstest::LibraryType;
using cmstest::MakeCmsStage;
using cmstest::PixelBytes;
using cmstest::Profiles;
using cmstest::WorkerOf;

// Grid mode against the library: the fast worker takes bits 8 to 15 of the
// interpolated 16-bit value where the library rounds, so the two differ by
// at most one code; everywhere else the stage uses the library's own worker.
constexpr int kGridModeTolerance = 1;

enum class Pair { kSrgbToAdobe, kCameraToSrgb, kColordAdobeToSrgb, kColordProPhotoToBuiltIn };

struct PairCase {
  const char* label;
  Pair pair;
  uint32_t intent;
  uint32_t format;
  bool grid_profile;  // the library optimises it into its pre-linearised grid
};

std::string PrintCase(const ::testing::TestParamInfo<PairCase>& info) { return info.param.label; }

// Input and output profile paths of a pair ("" output: the built-in sRGB);
// empty input when colord-data is missing.
std::pair<std::string, std::string> PathsOf(Pair pair) {
  const cmstest::ProfileFiles& files = Profiles();
  switch (pair) {
    case Pair::kSrgbToAdobe:
      return {files.srgb_like, files.adobe_like};
    case Pair::kCameraToSrgb:
      return {files.camera, files.srgb_like};
    case Pair::kColordAdobeToSrgb:
      return {cmstest::ColordProfile("AdobeRGB1998"), cmstest::ColordProfile("sRGB")};
    case Pair::kColordProPhotoToBuiltIn:
      return {cmstest::ColordProfile("ProPhotoRGB"), ""};
  }
  return {};
}

const PairCase kPairCases[] = {
    {"SrgbLikeToAdobeLikeRelativeBGR", Pair::kSrgbToAdobe, 1, kBGR8, false},
    {"SrgbLikeToAdobeLikePerceptualBGRA", Pair::kSrgbToAdobe, 0, kBGRa8, false},
    {"CameraToSrgbLikeRelativeBGR", Pair::kCameraToSrgb, 1, kBGR8, true},
    {"CameraToSrgbLikeAbsoluteBGRA", Pair::kCameraToSrgb, 3, kBGRa8, true},
    {"ColordAdobeToColordSrgbPerceptualBGR", Pair::kColordAdobeToSrgb, 0, kBGR8, false},
    {"ColordProPhotoToBuiltInSrgbRelativeBGRA", Pair::kColordProPhotoToBuiltIn, 1, kBGRa8, false},
};

class CmsOracle : public ::testing::TestWithParam<PairCase> {
 protected:
  void SetUp() override {
    paths_ = PathsOf(GetParam().pair);
    if (paths_.first.empty()) GTEST_SKIP() << "colord-data is not installed";
  }
  std::pair<std::string, std::string> paths_;
};

TEST_P(CmsOracle, TableModeEqualsTheLibraryOverEveryColour) {
  const PairCase& c = GetParam();
  const uint32_t bytes = PixelBytes(c.format);
  auto stage = MakeCmsStage(8, paths_.first, paths_.second, c.format, 2, c.intent);
  ASSERT_NE(Env(*stage)->transform, nullptr);
  EXPECT_EQ(WorkerOf(Env(*stage)->transform),
            c.format == kBGR8 ? &FastEvalBGR8Lut : &FastEvalBGRA8Lut);

  std::vector<uint8_t> image(size_t{cmstest::kColours} * bytes);
  cmstest::FillAllColours(image.data(), bytes);
  std::vector<uint8_t> expected(image.size());
  LibraryTransform library(paths_.first, paths_.second, LibraryType(c.format),
                           LibraryType(c.format), c.intent,
                           cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_GRIDPOINTS(32));
  ASSERT_TRUE(library.ok());
  EXPECT_EQ(WorkerOf(library.get()), nullptr);
  library.Run(image.data(), expected.data(), cmstest::kColours);

  ASSERT_EQ(cmstest::RunInPlace(*stage, c.format, 4096, 4096, image), KVPR_OK);
  const Difference d = Compare(image.data(), expected.data(), cmstest::kColours, bytes);
  EXPECT_LE(d.largest, 1) << d.bytes << " bytes differ, first at pixel " << d.first_pixel;
  if (bytes == 4) {
    // In place: every fourth byte is still the input's.
    for (uint32_t i = 0; i < cmstest::kColours; i += 4099) {
      ASSERT_EQ(image[size_t{i} * 4 + 3], static_cast<uint8_t>(i * 7u + 3u)) << i;
    }
  }
}

TEST_P(CmsOracle, GridModeStaysWithinOneCodeOfTheLibraryAtNodesAndRandomColours) {
  const PairCase& c = GetParam();
  const uint32_t bytes = PixelBytes(c.format);
  auto stage = MakeCmsStage(4, paths_.first, paths_.second, c.format, 1, c.intent);
  ASSERT_NE(Env(*stage)->transform, nullptr);
  const _cmsTransform2Fn worker = WorkerOf(Env(*stage)->transform);
  const _cmsTransform2Fn tetrahedral =
      c.format == kBGR8 ? &FastEvalBGR8Tetrahedral : &FastEvalBGRA8Tetrahedral;
  EXPECT_EQ(worker, c.grid_profile ? tetrahedral : nullptr);

  std::vector<uint8_t> image = cmstest::NodesAndRandomColours(bytes, 1000000);
  const size_t pixels = image.size() / bytes;
  std::vector<uint8_t> expected(image.size());
  LibraryTransform library(paths_.first, paths_.second, LibraryType(c.format),
                           LibraryType(c.format), c.intent,
                           cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_GRIDPOINTS(16));
  ASSERT_TRUE(library.ok());
  library.Run(image.data(), expected.data(), pixels);

  ASSERT_EQ(cmstest::RunInPlace(*stage, c.format, static_cast<int32_t>(pixels), 1, image), KVPR_OK);
  const Difference d = Compare(image.data(), expected.data(), pixels, bytes);
  if (c.grid_profile) {
    EXPECT_LE(d.largest, kGridModeTolerance) << d.bytes << " bytes differ";
  } else {
    EXPECT_EQ(d.bytes, 0u) << "largest " << d.largest << " first at " << d.first_pixel;
  }
}

// The fast grid worker reads the library's own grid: its bytes are exactly
// bits 8 to 15 of the library's 16-bit result of the same optimised form.
TEST(CmsOracleGrid, GridWorkerBytesAreTheHighBytesOfTheLibrarys16BitResultForEveryColour) {
  const cmstest::ProfileFiles& files = Profiles();
  auto stage = MakeCmsStage(8, files.camera, files.srgb_like, kBGR8, 1, 1);
  ASSERT_EQ(WorkerOf(Env(*stage)->transform), &FastEvalBGR8Tetrahedral);

  std::vector<uint8_t> image(size_t{cmstest::kColours} * 3);
  cmstest::FillAllColours(image.data(), 3);
  std::vector<uint16_t> wide(size_t{cmstest::kColours} * 3);
  LibraryTransform library(files.camera, files.srgb_like, TYPE_BGR_8, TYPE_BGR_16, 1,
                           cmsFLAGS_HIGHRESPRECALC | cmsFLAGS_GRIDPOINTS(16));
  ASSERT_TRUE(library.ok());
  library.Run(image.data(), wide.data(), cmstest::kColours);

  ASSERT_EQ(cmstest::RunInPlace(*stage, kBGR8, 4096, 4096, image), KVPR_OK);
  size_t differing = 0;
  size_t first = SIZE_MAX;
  for (size_t i = 0; i < wide.size(); ++i) {
    if (image[i] != (wide[i] >> 8)) {
      ++differing;
      if (first == SIZE_MAX) first = i;
    }
  }
  EXPECT_EQ(differing, 0u) << "first at byte " << first;
}

TEST_P(CmsOracle, LibraryModesAreIdenticalToTheLibrarysOwnTransform) {
  const PairCase& c = GetParam();
  const uint32_t bytes = PixelBytes(c.format);
  for (uint32_t mode : {3u, 7u}) {
    SCOPED_TRACE(mode);
    auto stage = MakeCmsStage(2, paths_.first, paths_.second, c.format, mode, c.intent);
    ASSERT_NE(Env(*stage)->transform, nullptr);
    std::vector<uint8_t> image = cmstest::NodesAndRandomColours(bytes, 1000000, 99);
    const size_t pixels = image.size() / bytes;
    std::vector<uint8_t> expected(image.size());
    LibraryTransform library(paths_.first, paths_.second, LibraryType(c.format),
                             LibraryType(c.format), c.intent, cmsFLAGS_HIGHRESPRECALC);
    ASSERT_TRUE(library.ok());
    EXPECT_EQ(WorkerOf(Env(*stage)->transform), nullptr);
    library.Run(image.data(), expected.data(), pixels);
    ASSERT_EQ(cmstest::RunInPlace(*stage, c.format, static_cast<int32_t>(pixels), 1, image),
              KVPR_OK);
    EXPECT_EQ(Compare(image.data(), expected.data(), pixels, bytes).bytes, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Pairs, CmsOracle, ::testing::ValuesIn(kPairCases), PrintCase);

// ---- transicc ----

struct NamedColour {
  const char* name;
  uint8_t r, g, b;
};

const NamedColour kNamedColours[] = {
    {"black", 0, 0, 0},      {"white", 255, 255, 255}, {"red", 255, 0, 0},
    {"green", 0, 255, 0},    {"blue", 0, 0, 255},      {"middle grey", 128, 128, 128},
    {"skin", 224, 172, 140}, {"sky", 96, 150, 210},    {"olive", 128, 128, 0},
};

// transicc converts in floating point; the library's own 8-bit transforms
// (the stage's modes 2 and 3 follow them) stay within two codes of it, most
// colours within half a code; the largest gaps are saturated colours whose
// small channels the 8-bit matrix-shaper form clips to 0.
constexpr double kTransiccTolerance = 2.0;

// transicc's floating-point results (0..255, clipped) for the named colours,
// or none when the tool cannot run.
std::vector<std::array<double, 3>> Transicc(const std::string& input, const std::string& output,
                                            uint32_t intent, const kvtest::TempDir& folder) {
  std::string values;
  for (const NamedColour& c : kNamedColours) {
    values += std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b) + "\n";
  }
  const std::string in_file = folder.File("colours.txt", values);
  const std::string command = "transicc -n -s -t" + std::to_string(intent) + " -i'" + input +
                              "' -o'" + output + "' < '" + in_file + "' 2>/dev/null";
  std::vector<std::array<double, 3>> results;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return results;
  std::array<double, 3> v{};
  while (std::fscanf(pipe, "%lf %lf %lf", &v[0], &v[1], &v[2]) == 3) results.push_back(v);
  pclose(pipe);
  return results;
}

TEST(CmsOracleTransicc, EveryModeAgreesWithTransiccOnNamedColours) {
  if (std::system("command -v transicc > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "transicc (liblcms2-utils) is not installed";
  }
  const cmstest::ProfileFiles& files = Profiles();
  kvtest::TempDir folder("kvcms_transicc");
  struct Case {
    const char* label;
    std::string input, output;
    uint32_t intent;
  };
  const Case cases[] = {
      {"sRGB-like to Adobe-like", files.srgb_like, files.adobe_like, 1},
      {"camera to sRGB-like", files.camera, files.srgb_like, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto reference = Transicc(c.input, c.output, c.intent, folder);
    ASSERT_EQ(reference.size(), std::size(kNamedColours));
    for (uint32_t mode : {1u, 2u, 3u}) {
      SCOPED_TRACE(mode);
      auto stage = MakeCmsStage(0, c.input, c.output, kBGR8, mode, c.intent);
      std::vector<uint8_t> image;
      for (const NamedColour& n : kNamedColours) image.insert(image.end(), {n.b, n.g, n.r});
      ASSERT_EQ(cmstest::RunInPlace(*stage, kBGR8, static_cast<int32_t>(std::size(kNamedColours)),
                                    1, image),
                KVPR_OK);
      for (size_t i = 0; i < reference.size(); ++i) {
        SCOPED_TRACE(kNamedColours[i].name);
        for (int channel = 0; channel < 3; ++channel) {
          // Byte 2 - channel holds R, G, B.
          EXPECT_NEAR(image[i * 3 + 2 - channel], reference[i][channel], kTransiccTolerance);
        }
      }
    }
  }
}

}  // namespace

}  // namespace colour_management_oracle_test
