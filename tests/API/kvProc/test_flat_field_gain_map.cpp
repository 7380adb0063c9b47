// The flat-field stage's gain map and black value: every gain of the map
// against the definition computed here (phase means of flat - dark, one
// mean for mono, the mean cut to the sample width, limits 0..8, 1 where
// flat = dark), the dark-only black value, and when the map is kept,
// replaced or refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_FlatFieldCorrection.h"
#include "tests/API/kvProc/crop_gain_test_support.h"
#include "tests/API/kvProc/flat_field_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace flat_field_gain_map_test {

namespace {

using kvtest::FieldImage;

// The cast is unchecked, so this may only be used on a flat-field stage. It returns the live
// environment, not a copy, so tests can also change the state through it.
FlatFieldEnvironment& EnvOf(ImageProcessor& stage) {
  return *static_cast<FlatFieldEnvironment*>(stage.private_data);
}

std::unique_ptr<ImageProcessor> MakeFlatFieldStage(uint32_t cfa_type) {
  auto stage = kvtest::MakeStage(KVP_PROC_TYPE_FlatFieldCorrection, 0);
  // Must be set before the fields are loaded: the update copies the type into the environment and
  // chooses by it between one mean for the whole image (0, mono) and one mean per phase.
  stage->params.ProcessInputImageColorMosaic = cfa_type;
  return stage;
}

void ExpectMapEquals(ImageProcessor& stage, const kvtest::ReferenceMap& expected,
                     const FieldImage& flat, const std::string& what) {
  const FlatFieldEnvironment& env = EnvOf(stage);
  // A failed ASSERT leaves only this helper, not the calling test, but it keeps the loop below
  // from reading through a null map.
  ASSERT_NE(env.gain.data, nullptr) << what;
  EXPECT_EQ(env.gain.width, flat.width) << what;
  EXPECT_EQ(env.gain.height, flat.height) << what;
  EXPECT_EQ(env.gain.samples, 1u) << what;
  EXPECT_EQ(env.gain.bits, flat.bits) << what;
  for (size_t i = 0; i < expected.gains.size(); ++i) {
    // Compared without tolerance, so the reference has to do its float arithmetic just as the
    // stage does.
    ASSERT_EQ(env.gain.data[i], expected.gains[i]) << what << " pixel " << i;
  }
  EXPECT_EQ(env.black_value, static_cast<float>(expected.black)) << what;
}

// Dark samples are drawn from 0 to dark_high and flat ones from flat_low to flat_high. In every
// case flat_low lies above dark_high, so flat pixels fall below dark ones only through the
// vignetting in the test.
struct MapCase {
  const char* label;
  uint32_t width, height, bits;
  uint32_t cfa_type;  // 0 mono
  uint32_t dark_high, flat_low, flat_high;
};

class FlatFieldGainMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(FlatFieldGainMap, EveryGainAndTheBlackValueFollowTheDefinition) {
  const MapCase& c = GetParam();
  kvtest::TempDir dir("ffc");
  const FieldImage dark = kvtest::RandomField(c.width, c.height, c.bits, 0, c.dark_high, 21);
  FieldImage flat = kvtest::RandomField(c.width, c.height, c.bits, c.flat_low, c.flat_high, 22);
  // Vignetting: darker towards the right, and a different level per phase.
  for (uint32_t y = 0; y < c.height; ++y) {
    for (uint32_t x = 0; x < c.width; ++x) {
      uint32_t& s = flat.samples[size_t{y} * c.width + x];
      // Integer arithmetic from left to right. With width 48, a sample of 200 at (0, 0) becomes
      // 200 * 96 / 96 * 4 / 7 = 114, and at (47, 1) it becomes 200 * 49 / 96 = 102, times 7 / 7.
      // The largest product, 60000 * 202, fits easily in 32 bits.
      s = s * (2 * c.width - x) / (2 * c.width) * (4 + (x % 2) + 2 * (y % 2)) / 7;
      // Pixels that fell below the dark field are lifted to a difference of 1, which asks for a
      // large gain. Where x + y is a multiple of 5 they stay below, so the lower limit of the gain
      // is met as well.
      if (s < dark.At(x, y) && (x + y) % 5 != 0) s = dark.At(x, y) + 1;
    }
  }
  auto stage = MakeFlatFieldStage(c.cfa_type);
  kvtest::LoadFieldFiles(*stage, dir, dark, flat);
  ExpectMapEquals(*stage, kvtest::ComputeReferenceMap(flat, dark, c.cfa_type == 0), flat, c.label);
  EXPECT_EQ(EnvOf(*stage).cfa_type, c.cfa_type);
}

// Odd sizes give the four phases different pixel counts, and the one-line images leave the two
// phases of the odd lines without pixels.
INSTANTIATE_TEST_SUITE_P(Fields, FlatFieldGainMap,
                         ::testing::Values(MapCase{"Mono8", 48, 32, 8, 0, 30, 120, 255},
                                           MapCase{"Bayer8Odd", 37, 23, 8, 1, 30, 60, 255},
                                           MapCase{"Mono16", 40, 30, 16, 0, 3000, 20000, 65535},
                                           MapCase{"Bayer16", 64, 16, 16, 4, 4000, 9000, 65535},
                                           MapCase{"Bayer12In16", 31, 9, 16, 6, 200, 1000, 4095},
                                           MapCase{"Mono16OneLine", 101, 1, 16, 0, 100, 500, 60000},
                                           MapCase{"Bayer8ThreePixels", 3, 1, 8, 5, 10, 20, 255}),
                         [](const ::testing::TestParamInfo<MapCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and each must be unique, so labels have to keep to that.
                           return std::string(info.param.label);
                         });

// ---- the edge cases of the map ----

TEST(FlatFieldGainMapEdges, AFlatFieldEqualToTheDarkFieldGivesGainOneEverywhere) {
  kvtest::TempDir dir("ffc");
  const FieldImage dark = kvtest::RandomField(10, 6, 16, 100, 900, 4);
  auto stage = MakeFlatFieldStage(1);
  kvtest::LoadFieldFiles(*stage, dir, dark, dark);
  // Every difference is 0, so mean over difference would be 0 / 0; the map must hold 1 there
  // instead.
  for (size_t i = 0; i < 60; ++i) EXPECT_EQ(EnvOf(*stage).gain.data[i], 1.0f) << i;
}

TEST(FlatFieldGainMapEdges, AFlatPixelDarkerThanItsDarkPixelGetsGainZero) {
  kvtest::TempDir dir("ffc");
  const FieldImage dark = kvtest::MakeField(4, 4, 8, 50);
  FieldImage flat = kvtest::MakeField(4, 4, 8, 150);
  // The difference is 20 - 50 = -30, and a negative gain is cut to 0. The neighbour at index 4
  // keeps the difference 100 and a positive gain.
  flat.samples[5] = 20;
  auto stage = MakeFlatFieldStage(0);
  kvtest::LoadFieldFiles(*stage, dir, dark, flat);
  EXPECT_EQ(EnvOf(*stage).gain.data[5], 0.0f);
  EXPECT_GT(EnvOf(*stage).gain.data[4], 0.0f);
}

TEST(FlatFieldGainMapEdges, GainsStopAtEight) {
  kvtest::TempDir dir("ffc");
  // Phase 0 of a 4 x 2 Bayer field: differences 2 and 398 give the mean
  // 200, so gains 100 (limited to 8) and 0.5025.
  const FieldImage dark = kvtest::MakeField(4, 2, 16, 100);
  FieldImage flat = kvtest::MakeField(4, 2, 16, 300);
  flat.samples[0] = 102;
  flat.samples[2] = 498;
  auto stage = MakeFlatFieldStage(1);
  kvtest::LoadFieldFiles(*stage, dir, dark, flat);
  EXPECT_EQ(EnvOf(*stage).gain.data[0], 8.0f);
  EXPECT_EQ(EnvOf(*stage).gain.data[2], 200.0f / 398.0f);
  EXPECT_EQ(EnvOf(*stage).gain.data[1], 1.0f);
}

TEST(FlatFieldGainMapEdges, MonoUsesOneMeanForAllPhasesAndBayerItsOwnPhase) {
  kvtest::TempDir dir("ffc");
  // A 2 x 2 pattern of differences 100, 200 / 300, 400.
  const FieldImage dark = kvtest::MakeField(4, 4, 16, 0);
  FieldImage flat = kvtest::MakeField(4, 4, 16, 0);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) flat.samples[y * 4 + x] = 100 * (1 + x % 2 + 2 * (y % 2));
  auto mono = MakeFlatFieldStage(0);
  kvtest::LoadFieldFiles(*mono, dir, dark, flat);
  // The single mean is (100 + 200 + 300 + 400) / 4 = 250. Index 5 is pixel (1, 1), which has the
  // difference 400.
  EXPECT_EQ(EnvOf(*mono).gain.data[0], 2.5f);    // 250 / 100
  EXPECT_EQ(EnvOf(*mono).gain.data[5], 0.625f);  // 250 / 400
  auto bayer = MakeFlatFieldStage(1);
  kvtest::LoadFieldFiles(*bayer, dir, dark, flat);
  // Within a phase all differences are equal, so each pixel matches its own phase mean and the
  // pattern leaves no trace in the map.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(EnvOf(*bayer).gain.data[i], 1.0f) << i;
}

TEST(FlatFieldGainMapEdges, TheMeanIsCutToTheSampleWidth) {
  kvtest::TempDir dir("ffc");
  // Three pixels: a quarter of them is 0, counted as 1, so phase 0 (two
  // pixels, differences 200 and 250) has the mean 450, cut to 8 bits 194.
  const FieldImage dark = kvtest::MakeField(3, 1, 8, 5);
  FieldImage flat = kvtest::MakeField(3, 1, 8, 205);
  flat.samples[2] = 255;
  auto stage = MakeFlatFieldStage(1);
  kvtest::LoadFieldFiles(*stage, dir, dark, flat);
  // 450 - 256 = 194, so the gains are 0.97 and 0.776. Without the cut they would be 2.25 and 1.8.
  EXPECT_EQ(EnvOf(*stage).gain.data[0], 194.0f / 200.0f);
  EXPECT_EQ(EnvOf(*stage).gain.data[2], 194.0f / 250.0f);
}

TEST(FlatFieldGainMapEdges, ADarkFieldAloneGivesTheBlackValueAndNoMap) {
  kvtest::TempDir dir("ffc");
  FieldImage dark = kvtest::MakeField(3, 3, 16, 1000);
  dark.samples[0] = 1008;  // mean 1000.9: truncated to 1000
  ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("dark.tif"), dark));
  auto stage = MakeFlatFieldStage(4);
  ASSERT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", dir.Path("dark.tif")), KVPR_OK);
  // Setting the path alone computes nothing that is checked here; the black value is read after
  // this update call.
  ASSERT_EQ(stage->SetParamPointer("UpdateFlatFieldCorrection", ""), KVPR_OK);
  EXPECT_EQ(EnvOf(*stage).black_value, 1000.0f);
  EXPECT_EQ(EnvOf(*stage).cfa_type, 4u);
  EXPECT_EQ(EnvOf(*stage).gain.data, nullptr);
}

TEST(FlatFieldGainMapEdges, WithoutADarkFieldTheUpdateChangesNothing) {
  kvtest::TempDir dir("ffc");
  ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("flat.tif"), kvtest::MakeField(4, 4, 8, 80)));
  auto stage = MakeFlatFieldStage(1);
  ASSERT_EQ(kvtest::SetPath(*stage, "FlatFieldPath", dir.Path("flat.tif")), KVPR_OK);
  EXPECT_EQ(stage->SetParamPointer("UpdateFlatFieldCorrection", ""), KVPR_OK);
  EXPECT_EQ(EnvOf(*stage).gain.data, nullptr);
  // The stage was made with type 1, so the 0 shows that without a dark field not even the type is
  // taken over.
  EXPECT_EQ(EnvOf(*stage).cfa_type, 0u);
  EXPECT_EQ(EnvOf(*stage).black_value, 0.0f);
}

TEST(FlatFieldGainMapEdges, TheMapIsKeptForTheSameSizeAndReplacedForAnother) {
  kvtest::TempDir dir("ffc");
  auto stage = MakeFlatFieldStage(0);
  kvtest::LoadFieldFiles(*stage, dir, kvtest::MakeField(8, 8, 8, 10),
                         kvtest::MakeField(8, 8, 8, 50));
  const float* first = EnvOf(*stage).gain.data;
  kvtest::LoadFieldFiles(*stage, dir, kvtest::MakeField(8, 8, 8, 20),
                         kvtest::MakeField(8, 8, 8, 90));
  // The same address means the map's memory was reused for the second pair of fields; the black
  // value of 20 shows that the new fields did take effect.
  EXPECT_EQ(EnvOf(*stage).gain.data, first);
  EXPECT_EQ(EnvOf(*stage).black_value, 20.0f);
  kvtest::LoadFieldFiles(*stage, dir, kvtest::MakeField(16, 4, 8, 20),
                         kvtest::MakeField(16, 4, 8, 90));
  // 16 x 4 has the same 64 pixels as 8 x 8, so comparing pixel counts alone would keep the old
  // width and height.
  EXPECT_EQ(EnvOf(*stage).gain.width, 16u);
  EXPECT_EQ(EnvOf(*stage).gain.height, 4u);
}

TEST(FlatFieldGainMapEdges, InitializingAgainStartsWithNothingLoaded) {
  kvtest::TempDir dir("ffc");
  auto stage = MakeFlatFieldStage(0);
  kvtest::LoadFieldFiles(*stage, dir, kvtest::MakeField(4, 4, 8, 10),
                         kvtest::MakeField(4, 4, 8, 50));
  // Both loaded flags and the map must be cleared, so fields have to be loaded again after every
  // Initialize.
  ASSERT_EQ(stage->Initialize(), KVPR_OK);
  EXPECT_EQ(EnvOf(*stage).dark_loaded, 0);
  EXPECT_EQ(EnvOf(*stage).flat_loaded, 0);
  EXPECT_EQ(EnvOf(*stage).gain.data, nullptr);
}

TEST(FlatFieldGainMapEdges, AnEmptyLoadedReferenceIsRefusedByTheUpdate) {
  // Only a damaged environment can hold a loaded field without samples.
  auto stage = MakeFlatFieldStage(0);
  // Marks a dark field as loaded although no file was read, so the update gets past the loaded
  // check and meets a field without samples.
  EnvOf(*stage).dark_loaded = 1;
  int32_t result = KVPR_OK;
  std::string log = kvtest::LoggedAt(
      4, [&] { result = stage->SetParamPointer("UpdateFlatFieldCorrection", ""); });
  EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
  EXPECT_NE(log.find("DIRI_FlatFieldCorrection: Incorrect flat field buffer\n"), std::string::npos);
  // The flag is put back before the stage is destroyed, so its cleanup does not find a loaded
  // field that has no samples.
  EnvOf(*stage).dark_loaded = 0;
}

}  // namespace

}  // namespace flat_field_gain_map_test
