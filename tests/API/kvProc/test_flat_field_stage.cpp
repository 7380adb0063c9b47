// The flat-field stage on images: the worked examples, the checks of the
// references against the image and their messages, the partitions (runs of
// multiples of 16 pixels, none past the end of a small image), the black
// level it leaves, padding and separate outputs, and the same result for
// every worker count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_FlatFieldCorrection.h"
#include "tests/API/kvProc/crop_gain_test_support.h"
#include "tests/API/kvProc/flat_field_test_support.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/API/kvProc/stage_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace flat_field_stage_test {

namespace {

using kvtest::FieldImage;
using kvtest::MarginImage;

using namespace kvtest::pixel_formats;

// Sends small images through the whole flat-field stage and compares pixels, black level, result
// codes and log text with hand-worked numbers or with the reference functions in kvtest. A typical
// test makes a stage for a number of workers, loads a dark and a flat field through files in a
// temporary directory, and calls RunInPlace. EnvOf gives access to the stage's private data, such
// as the gain map, cfa_type and partition records; its cast is valid only for a flat-field stage.
// Tests that read Bayer gains before processing set the input buffer before they load the fields.
// Since processing in place overwrites the raw samples, they are copied or refilled wherever they
// are needed again.
FlatFieldEnvironment& EnvOf(ImageProcessor& stage) {
  return *static_cast<FlatFieldEnvironment*>(stage.private_data);
}

std::unique_ptr<ImageProcessor> MakeFlatFieldStage(uint32_t workers) {
  return kvtest::MakeStage(KVP_PROC_TYPE_FlatFieldCorrection, workers);
}

// The input is set again on each call, so a test can switch images by passing another one.
// In-place mode makes the corrected samples land in the image itself, which is where the tests
// read them.
int32_t RunInPlace(ImageProcessor& stage, ImageBuffer& image) {
  stage.SetInPlaceProcessing(true);
  stage.SetInputBuffer(&image);
  return stage.ProcessImage();
}

// Samples are written by running index, in the row order of the field. A value wider than T would
// be cut by the cast, so T has to match the sample width of the image.
template <typename T>
void FillFrom(MarginImage& image, const FieldImage& values) {
  for (size_t i = 0; i < values.samples.size(); ++i)
    image.Set<T>(i, static_cast<T>(values.samples[i]));
}

// ---- worked examples ----

TEST(FlatFieldExamples, A12BitBayerPixelOf1100WithDark100AndGain1Point5Becomes1600) {
  kvtest::TempDir dir("ffc");
  // Phase 0 differences 200 and 400: mean 300, gains 1.5 and 0.75.
  const FieldImage dark = kvtest::MakeField(4, 2, 16, 100);
  // Every other pixel differs from its dark one by 500, so the remaining three phases are uniform
  // and their gain is 1. Samples 0 and 2 are the only ones of phase 0 in a 4 x 2 image.
  FieldImage flat = kvtest::MakeField(4, 2, 16, 600);
  flat.samples[0] = 300;
  flat.samples[2] = 500;
  auto stage = MakeFlatFieldStage(0);
  MarginImage image(kBayerRG12, 4, 2);
  // The input is set before the fields are loaded because the gain is read before any image is
  // processed, and it has to be computed per Bayer phase by then.
  stage->SetInputBuffer(&image.buffer);
  kvtest::LoadFieldFiles(*stage, dir, dark, flat);
  // 300 / 200 is exactly 1.5 in single precision, so an exact comparison is right here.
  ASSERT_EQ(EnvOf(*stage).gain.data[0], 1.5f);
  for (int i = 0; i < 8; ++i) image.Set<uint16_t>(i, 1100);
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  // (1100 - 100) x 1.5 + 100 = 1600.
  EXPECT_EQ(image.At<uint16_t>(0), 1600);
  EXPECT_EQ(image.At<uint16_t>(2), 850);   // (1100 - 100) x 0.75 + 100
  EXPECT_EQ(image.At<uint16_t>(1), 1100);  // gain 1
  EXPECT_EQ(image.buffer.black_level, 100u);
}

TEST(FlatFieldExamples, AFlatFieldEqualToTheDarkFieldGivesRawMinusDarkPlusMeanDark) {
  kvtest::TempDir dir("ffc");
  const FieldImage dark = kvtest::RandomField(19, 7, 8, 10, 30, 8);
  uint64_t sum = 0;
  for (uint32_t s : dark.samples) sum += s;
  // Integer division drops the fraction, as the black value of the stage is a truncated mean.
  const uint32_t black = static_cast<uint32_t>(sum / dark.samples.size());
  auto stage = MakeFlatFieldStage(3);
  // The last argument puts 5 bytes ahead of the first sample, which is why the raw copy below is
  // read at 5 + i.
  MarginImage image(kMono8, 19, 7, {}, 5);
  image.FillRandom(1, 256, 9);
  const std::vector<uint8_t> raw = image.memory();
  stage->SetInputBuffer(&image.buffer);
  // The same field serves as dark and flat, so every difference is 0. No quotient exists for such
  // pixels and their gain is 1.
  kvtest::LoadFieldFiles(*stage, dir, dark, dark);
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  for (size_t i = 0; i < dark.samples.size(); ++i) {
    // The sum is done in signed integers since it can leave the sample range on both sides: raw 0
    // with dark 30 and black 20 gives -10, which is limited to 0.
    const int expected = std::clamp<int>(raw[5 + i] - int(dark.samples[i]) + int(black), 0, 255);
    ASSERT_EQ(image.At<uint8_t>(i), expected) << i;
  }
}

TEST(FlatFieldExamples, APixelWhoseFlatIsDarkerThanItsDarkComesOutAsTheBlackValue) {
  kvtest::TempDir dir("ffc");
  FieldImage dark = kvtest::MakeField(4, 4, 16, 200);
  dark.samples[15] = 207;  // mean 200.4375: black value 200
  FieldImage flat = kvtest::MakeField(4, 4, 16, 1200);
  // The difference is 150 - 200 = -50. A positive mean divided by it is a negative gain, which is
  // limited to 0, so the raw value 3000 has no influence and only the black value remains.
  flat.samples[6] = 150;
  auto stage = MakeFlatFieldStage(0);
  MarginImage image(kMono16, 4, 4);
  for (int i = 0; i < 16; ++i) image.Set<uint16_t>(i, 3000);
  kvtest::LoadFieldFiles(*stage, dir, dark, flat);
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(image.At<uint16_t>(6), 200);
  // The mean of 200.4375 is reported without its fraction.
  EXPECT_EQ(image.buffer.black_level, 200u);
}

TEST(FlatFieldExamples, ResultsAreLimitedToTheFormatsDataBits) {
  kvtest::TempDir dir("ffc");
  // Gain 2 on every pixel of phase 0 (differences 100 and 300), 12-bit
  // output stops at 4095; a raw sample below its dark one stops at 0.
  const FieldImage dark = kvtest::MakeField(4, 2, 16, 500);
  // The phase 0 differences are 100 and 300 with mean 200, so sample 0 has gain 200 / 100 = 2 and
  // sample 2 has 200 / 300.
  FieldImage flat = kvtest::MakeField(4, 2, 16, 700);
  flat.samples[0] = 600;
  flat.samples[2] = 800;
  auto stage = MakeFlatFieldStage(0);
  MarginImage image(kBayerRG12, 4, 2);
  image.Set<uint16_t>(0, 4000);
  image.Set<uint16_t>(1, 10);
  stage->SetInputBuffer(&image.buffer);
  kvtest::LoadFieldFiles(*stage, dir, dark, flat);
  ASSERT_EQ(EnvOf(*stage).gain.data[0], 2.0f);
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  // (4000 - 500) x 2 + 500 = 7500, limited to 4095 although the 16-bit storage could hold it.
  EXPECT_EQ(image.At<uint16_t>(0), 4095);
  EXPECT_EQ(image.At<uint16_t>(1), 10);  // 10 - 500 + 500 with gain 1
}

TEST(FlatFieldExamples, OffsetOnlyCorrectionWhileNoMapWasComputed) {
  kvtest::TempDir dir("ffc");
  const FieldImage dark = kvtest::RandomField(9, 5, 8, 0, 40, 31);
  auto stage = MakeFlatFieldStage(0);
  MarginImage image(kMono8, 9, 5);
  image.FillRandom(1, 256, 32);
  const std::vector<uint8_t> raw = image.memory();
  // The last argument, false, loads both fields without computing the map.
  kvtest::LoadFieldFiles(*stage, dir, dark, kvtest::MakeField(9, 5, 8, 200), false);
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  // With no map the stage still accepts the image and subtracts the dark field alone. The expected
  // values need no upper limit, because subtracting a dark sample cannot raise the raw one.
  EXPECT_EQ(EnvOf(*stage).gain.data, nullptr);
  // No black value was computed either: it is still 0.
  for (size_t i = 0; i < raw.size(); ++i)
    ASSERT_EQ(image.At<uint8_t>(i), std::max(0, raw[i] - int(dark.samples[i]))) << i;
  EXPECT_EQ(image.buffer.black_level, 0u);
}

// ---- the references against the image ----

TEST(FlatFieldChecks, ChangingBetweenMonoAndBayerRecomputesTheMapBeforeTheNextImage) {
  kvtest::TempDir dir("ffc");
  const FieldImage dark = kvtest::MakeField(4, 4, 16, 0);
  FieldImage flat = kvtest::MakeField(4, 4, 16, 0);
  // Each phase gets one constant value: 100 and 200 on even lines, 300 and 400 on odd ones. The
  // mono mean is then 250, while each phase mean equals its own samples.
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) flat.samples[y * 4 + x] = 100 * (1 + x % 2 + 2 * (y % 2));
  auto stage = MakeFlatFieldStage(0);
  MarginImage mono(kMono16, 4, 4), bayer(kBayerGB16, 4, 4);
  for (int i = 0; i < 16; ++i) mono.Set<uint16_t>(i, 1000), bayer.Set<uint16_t>(i, 1000);
  stage->SetInputBuffer(&mono.buffer);
  kvtest::LoadFieldFiles(*stage, dir, dark, flat);
  ASSERT_EQ(RunInPlace(*stage, mono.buffer), KVPR_OK);
  EXPECT_EQ(mono.At<uint16_t>(0), 2500);  // mean 250 / 100
  // The fields are not loaded again: the stage has to notice the other pattern by itself and
  // replace the mono map. With the old map, sample 0 would again come out as 2500.
  ASSERT_EQ(RunInPlace(*stage, bayer.buffer), KVPR_OK);
  EXPECT_EQ(EnvOf(*stage).cfa_type, 6u);
  EXPECT_EQ(bayer.At<uint16_t>(0), 1000);  // its own phase: gain 1
  // The mono image already holds corrected samples from its first run, so only the pattern type is
  // checked after switching back.
  ASSERT_EQ(RunInPlace(*stage, mono.buffer), KVPR_OK);
  EXPECT_EQ(EnvOf(*stage).cfa_type, 0u);
}

// One combination of image, reference files and expected log text. A reference of width 0 is not
// written or loaded at all; update tells whether a gain map is computed from the loaded files
// before the image is processed.
struct CheckCase {
  const char* label;
  uint32_t format;
  int32_t width, height;
  // References: 0 none, else width, height, bits.
  uint32_t dark_w, dark_h, dark_bits;
  uint32_t flat_w, flat_h, flat_bits;
  bool update;
  const char* message;
};

class FlatFieldReferenceChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(FlatFieldReferenceChecks, TheFirstMismatchIsReportedAndTheImageIsLeftAlone) {
  const CheckCase& c = GetParam();
  kvtest::TempDir dir("ffc");
  auto stage = MakeFlatFieldStage(2);
  MarginImage image(c.format, c.width, c.height);
  image.FillRandom(image.buffer.bytes_per_pixel, 200, 1);
  // Taken before the run so that the whole memory of the image, not just its samples, can be
  // compared after the refusal.
  const std::vector<uint8_t> before = image.memory();
  stage->SetInputBuffer(&image.buffer);
  // The dark field goes in before the flat field. In the other order, a dark field of another size
  // would drop the flat field already loaded.
  if (c.dark_w != 0) {
    ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("d.tif"),
                                       kvtest::MakeField(c.dark_w, c.dark_h, c.dark_bits, 5)));
    ASSERT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", dir.Path("d.tif")), KVPR_OK);
  }
  if (c.flat_w != 0) {
    ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("f.tif"),
                                       kvtest::MakeField(c.flat_w, c.flat_h, c.flat_bits, 50)));
    ASSERT_EQ(kvtest::SetPath(*stage, "FlatFieldPath", dir.Path("f.tif")), KVPR_OK);
  }
  // Without this step there is no map, and the image is judged by the dark and flat fields
  // instead.
  if (c.update) {
    ASSERT_EQ(stage->SetParamPointer("UpdateFlatFieldCorrection", ""), KVPR_OK);
  }
  int32_t result = KVPR_OK;
  // The helper returns the captured log, so the result code leaves the lambda through a captured
  // variable.
  const std::string log = kvtest::LoggedAt(4, [&] { result = RunInPlace(*stage, image.buffer); });
  EXPECT_EQ(result, KVPR_FFC_INCORRECT_DATA_FORMAT);
  EXPECT_NE(log.find(c.message), std::string::npos) << log;
  EXPECT_EQ(image.memory(), before);
}

// The prefix is part of the expected text, because CheckProcessingRequirements logs the same
// wording under its own name.
constexpr const char* kBadGain = "PrepareProcessing: Couldn't process due to invalid gain buffer\n";
constexpr const char* kBadDark =
    "PrepareProcessing: Couldn't process due to invalid offset buffer\n";
constexpr const char* kBadFlat =
    "PrepareProcessing: Couldn't process due to invalid flat field buffer\n";

// Several cases have more than one mismatch and so fix which one is named. Where map and dark
// field are both of the wrong size, the gain message is expected. Without a map, the dark field is
// named even if the flat field is wrong or absent too, and the flat field only when the dark one
// fits.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlatFieldReferenceChecks,
    ::testing::Values(
        CheckCase{"NothingLoaded", kMono8, 8, 4, 0, 0, 0, 0, 0, 0, false, kBadDark},
        CheckCase{"DarkOnly", kMono8, 8, 4, 8, 4, 8, 0, 0, 0, true, kBadFlat},
        CheckCase{"FlatOnly", kMono8, 8, 4, 0, 0, 0, 8, 4, 8, true, kBadDark},
        CheckCase{"MapOfAnotherWidth", kMono8, 8, 4, 10, 4, 8, 10, 4, 8, true, kBadGain},
        CheckCase{"MapOfAnotherHeight", kMono16, 8, 4, 8, 5, 16, 8, 5, 16, true, kBadGain},
        CheckCase{"MapOfAnotherSampleWidth", kMono12, 8, 4, 8, 4, 8, 8, 4, 8, true, kBadGain},
        CheckCase{"DarkOfAnotherSizeWithoutMap", kMono8, 8, 4, 8, 5, 8, 8, 5, 8, false, kBadDark},
        CheckCase{"DarkOf8BitsFor16BitImage", kMono16, 8, 4, 8, 4, 8, 8, 4, 8, false, kBadDark}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.label); });

TEST(FlatFieldChecks, ADarkFieldOfAnotherSizeDropsTheFlatFieldSoTheNextImageFails) {
  kvtest::TempDir dir("ffc");
  auto stage = MakeFlatFieldStage(0);
  MarginImage image(kMono8, 6, 4);
  // Both fields are 8 x 4 while the image is 6 x 4, and no map is computed, so no gain buffer can
  // fail the check first.
  kvtest::LoadFieldFiles(*stage, dir, kvtest::MakeField(8, 4, 8, 5), kvtest::MakeField(8, 4, 8, 90),
                         false);
  // The new dark field fits the image. What stops the run is the flat field, which was dropped
  // because its size no longer matched the dark one.
  ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("small.tif"), kvtest::MakeField(6, 4, 8, 5)));
  ASSERT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", dir.Path("small.tif")), KVPR_OK);
  int32_t result = KVPR_OK;
  const std::string log = kvtest::LoggedAt(4, [&] { result = RunInPlace(*stage, image.buffer); });
  EXPECT_EQ(result, KVPR_FFC_INCORRECT_DATA_FORMAT);
  EXPECT_NE(log.find(kBadFlat), std::string::npos) << log;
}

// A reference file that cannot be read leaves the references in force:
// the next images are corrected exactly as before.
TEST(FlatFieldChecks, AFailedReferenceLoadKeepsCorrectingWithTheFormerFiles) {
  kvtest::TempDir dir("ffc");
  auto stage = MakeFlatFieldStage(2);
  const FieldImage dark = kvtest::RandomField(16, 6, 16, 50, 150, 3);
  const FieldImage flat = kvtest::RandomField(16, 6, 16, 1000, 3000, 4);
  MarginImage image(kMono12, 16, 6);
  stage->SetInputBuffer(&image.buffer);
  kvtest::LoadFieldFiles(*stage, dir, dark, flat);
  // Kept separately from the image because it is needed twice: each in-place run overwrites the
  // samples.
  const FieldImage raw = kvtest::RandomField(16, 6, 16, 0, 4095, 5);
  FillFrom<uint16_t>(image, raw);
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  const std::vector<uint8_t> corrected = image.memory();
  // Makes sure that the later comparison does not succeed merely because the image still looks
  // like a newly made one.
  ASSERT_NE(corrected, (MarginImage(kMono12, 16, 6).memory()));

  // Both paths are tried, so neither failed load may disturb the dark field, the flat field or the
  // map. The returned log is not used; only the result codes matter here.
  kvtest::LoggedAt(100, [&] {
    EXPECT_EQ(kvtest::SetPath(*stage, "FlatFieldPath", dir.Path("gone.tif")),
              KVPR_ERROR_OPEN_FILE);
    EXPECT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", dir.Path("gone.tif")),
              KVPR_ERROR_OPEN_FILE);
  });
  // The second run has to start from the same raw samples. Without the refill it would correct
  // already corrected data and differ even with unchanged references.
  FillFrom<uint16_t>(image, raw);
  ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
  EXPECT_EQ(image.memory(), corrected);
}

TEST(FlatFieldChecks, AnImageBeyondItsBufferIsRefusedUntouched) {
  kvtest::TempDir dir("ffc");
  // The buffer is allocated for 8 x 8 samples of 2 bytes, 128 bytes, and then declared to be 400 x
  // 300, which would take 240000. The dimensions change without a new allocation, so processing by
  // them would run far beyond the memory.
  ImageBuffer grown;
  grown.SetFormat(kMono16);
  grown.SetDimensionsSimple(8, 8, 0);
  ASSERT_EQ(grown.Allocate(), KVPR_OK);
  std::memset(grown.data, 0x11, grown.allocated_size);
  grown.SetDimensionsSimple(400, 300, 0);
  auto stage = MakeFlatFieldStage(4);
  stage->SetInputBuffer(&grown);
  // The fields have the declared size, so the references pass and only the buffer size can cause
  // the refusal.
  kvtest::LoadFieldFiles(*stage, dir, kvtest::MakeField(400, 300, 16, 10),
                         kvtest::MakeField(400, 300, 16, 100));
  int32_t result = KVPR_OK;
  const std::string log = kvtest::LoggedAt(4, [&] { result = RunInPlace(*stage, grown); });
  // A different code from the one for unsuitable references, so callers can tell the two apart.
  EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
  EXPECT_NE(log.find("DIRI_FlatFieldCorrection: PrepareProcessing error - image does not fit its "
                     "buffer\n"),
            std::string::npos);
  EXPECT_EQ(grown.data[0], 0x11);
}

TEST(FlatFieldChecks, CheckProcessingRequirementsLooksAtThePairTheMapAndTheDarkField) {
  kvtest::TempDir dir("ffc");
  auto stage = MakeFlatFieldStage(0);
  // Calls the slot directly, so the requirements are examined without processing an image.
  auto check = [&] { return stage->slots.CheckProcessingRequirements(stage.get()); };
  EXPECT_EQ(check(), KVPR_INPUT_BUFFER_NOT_ALLOCATED);
  MarginImage rgb(0x02180014, 8, 4);
  stage->SetInputBuffer(&rgb.buffer);
  // No fields are loaded yet, but the answer concerns the format: an unsupported format is
  // reported ahead of missing references.
  EXPECT_EQ(check(), KVPR_NOT_SUPPORTED);
  MarginImage image(kMono16, 8, 4);
  stage->SetInputBuffer(&image.buffer);
  // A missing gain map is refused here, whereas processing itself accepts an image without a map
  // and corrects the offset only. This check is the stricter of the two.
  std::string log = kvtest::LoggedAt(1, [&] { EXPECT_EQ(check(), KVPR_INVALID_REQUIREMENTS); });
  EXPECT_NE(log.find("CheckProcessingRequirements: Couldn't process due to invalid gain buffer\n"),
            std::string::npos);
  kvtest::LoadFieldFiles(*stage, dir, kvtest::MakeField(8, 4, 16, 5),
                         kvtest::MakeField(8, 4, 16, 90));
  EXPECT_EQ(check(), KVPR_OK);
  // A dark field of another size (which also drops the flat field).
  ASSERT_TRUE(kvtest::WriteFieldTiff(dir.Path("other.tif"), kvtest::MakeField(8, 5, 16, 5)));
  // The map computed from the 8 x 4 fields remains and still fits the image, so the message is now
  // about the dark field and not the gain.
  ASSERT_EQ(kvtest::SetPath(*stage, "DarkFieldPath", dir.Path("other.tif")), KVPR_OK);
  log = kvtest::LoggedAt(1, [&] { EXPECT_EQ(check(), KVPR_INVALID_REQUIREMENTS); });
  EXPECT_NE(
      log.find("CheckProcessingRequirements: Couldn't process due to invalid offset buffer\n"),
      std::string::npos);
  // Trace lines only: nothing at the error level.
  log = kvtest::LoggedAt(2, [&] { check(); });
  EXPECT_EQ(log.find("CheckProcessingRequirements"), std::string::npos);
}

// ---- formats ----

TEST(FlatFieldFormats, FortyFiveFormatsEachIntoItself) {
  auto stage = MakeFlatFieldStage(0);
  stage->report_format_errors = 0;
  int accepted = 0;
  // Walks the library's own format table instead of a list kept here, so a newly added format is
  // tried automatically.
  for (uint32_t i = 0; i < GetFormatsCount(); ++i) {
    uint32_t format = 0;
    ASSERT_EQ(GetFormatForID(i, &format), KVPR_OK);
    uint32_t out = 0;
    kvtest::LoggedAt(100, [&] {
      if (stage->slots.IsInputFormatSupported(stage.get(), format, &out) == KVPR_OK) {
        ++accepted;
        EXPECT_EQ(out, format);
        EXPECT_EQ(stage->slots.IsCapableProcessingFormats(stage.get(), format, format), KVPR_OK);
        pixel_format_info_t info{};
        // Inside the lambda a failed ASSERT leaves only the lambda, and the loop goes on with the
        // next format.
        ASSERT_EQ(ImageBuffer::GetPixelInfoFromFormat(format, &info), KVPR_OK);
        EXPECT_TRUE(info.cfa_type == 0 || info.cfa_type == 1 || info.cfa_type == 4 ||
                    info.cfa_type == 5 || info.cfa_type == 6)
            << std::hex << format;
        EXPECT_GE(info.data_bits, 8);
        EXPECT_LE(info.data_bits, 16);
      }
    });
  }
  // The exact total catches a format that is accepted or refused by accident. It has to be changed
  // together with the set of supported formats.
  EXPECT_EQ(accepted, 45);
  kvtest::LoggedAt(100, [&] {
    // Both formats are accepted on their own, but the stage does not convert one into the other.
    EXPECT_EQ(stage->slots.IsCapableProcessingFormats(stage.get(), kMono8, kMono16),
              KVPR_NOT_SUPPORTED);
  });
  EXPECT_EQ(stage->slots.CheckCapability(stage.get(), 7), 0u);
}

// ---- partitions ----

struct PartitionCase {
  int32_t width, height;
  uint32_t workers;
  // The expected run of each partition in order, empty ones included. The number of entries is
  // also the expected active_partitions, and their sum is width x height. Zero workers still means
  // one partition.
  std::vector<uint32_t> pixels;
};

// The share is pixels / workers without its fraction, rounded up to a multiple of 16, and the last
// partition takes whatever is left. For 33 x 3 on 3 workers, 99 / 3 = 33 becomes 48, giving 48, 48
// and 3. Rounding up can use up the image early, so later runs are cut to the remaining pixels or
// left empty. If the share is 0, the last partition does all the work.
TEST(FlatFieldPartitions, RunsAreMultiplesOf16AndNoneReachesPastASmallImage) {
  const PartitionCase cases[] = {
      {100, 10, 8, {128, 128, 128, 128, 128, 128, 128, 104}},  // 1000 / 8 = 125 -> 128
      {64, 2, 4, {32, 32, 32, 32}},
      {33, 3, 3, {48, 48, 3}},
      {5, 3, 8, {15, 0, 0, 0, 0, 0, 0, 0}},  // 15 / 8 = 1 -> 16
      {2, 1, 8, {0, 0, 0, 0, 0, 0, 0, 2}},   // 2 / 8 = 0 -> 0
      {17, 1, 2, {16, 1}},
      {7, 7, 0, {49}},
  };
  for (const PartitionCase& c : cases) {
    kvtest::TempDir dir("ffc");
    auto stage = MakeFlatFieldStage(c.workers);
    MarginImage image(kMono16, c.width, c.height);
    image.FillRandom(2, 4000, 3);
    const FieldImage dark = kvtest::RandomField(c.width, c.height, 16, 0, 50, 4);
    const FieldImage flat = kvtest::RandomField(c.width, c.height, 16, 1000, 1200, 5);
    std::vector<uint16_t> raw(size_t(c.width) * c.height);
    // Copied before the run, since the reference calculation below needs the samples that the
    // stage overwrites.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = image.At<uint16_t>(i);
    kvtest::LoadFieldFiles(*stage, dir, dark, flat);
    ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " on " +
                             std::to_string(c.workers);
    ASSERT_EQ(stage->active_partitions, c.pixels.size()) << what;
    // The first pixel of the current partition, counted over the whole image. Adding up the runs
    // checks that each partition begins where the one before it ended.
    uint32_t next = 0;
    for (size_t i = 0; i < c.pixels.size(); ++i) {
      const FlatFieldPartition& record = EnvOf(*stage).partitions[i];
      EXPECT_EQ(record.pixels, c.pixels[i]) << what << " partition " << i;
      // The pointers of an empty partition are not checked, as it has no samples to read.
      if (record.pixels != 0) {
        // Dark field and image both hold 2 bytes per sample, so the same byte offset applies to
        // both. In the 100 x 10 case partition 1 starts at byte 256.
        EXPECT_EQ(record.dark, EnvOf(*stage).dark.data + 2 * next) << what;
        EXPECT_EQ(record.input, image.first() + 2 * next) << what;
      }
      next += record.pixels;
    }
    // The last argument asks for one mean over the whole field, as suits a mono image; the Bayer
    // test further down passes false.
    const kvtest::ReferenceMap map = kvtest::ComputeReferenceMap(flat, dark, true);
    for (size_t i = 0; i < raw.size(); ++i) {
      ASSERT_EQ(
          image.At<uint16_t>(i),
          kvtest::ReferenceSample(raw[i], dark.samples[i], &map.gains[i], float(map.black), 65535))
          << what << " pixel " << i;
    }
  }
}

TEST(FlatFieldPartitions, EveryWorkerCountGivesTheSameImage) {
  for (uint32_t format : {kMono8, kBayerBG13}) {
    // With 9 lines these widths give 9, 117, 576 and 1179 pixels, from less than a single run of
    // 16 up to enough work for all 8 partitions.
    for (int32_t width : {1, 13, 64, 131}) {
      kvtest::TempDir dir("ffc");
      const int32_t height = 9;
      const uint32_t bits = format == kMono8 ? 8 : 16;
      // 8191 is the largest 13-bit value, although the samples are stored in 16 bits.
      const uint32_t top = format == kMono8 ? 255 : 8191;
      const FieldImage dark = kvtest::RandomField(width, height, bits, 0, top / 8, 40);
      const FieldImage flat = kvtest::RandomField(width, height, bits, top / 3, top, 41);
      std::vector<uint8_t> first;
      for (uint32_t workers : {0u, 1u, 2u, 3u, 8u}) {
        auto stage = MakeFlatFieldStage(workers);
        // Three bytes precede the samples, so the 16-bit format starts at an odd offset in the
        // image memory and the kernels also see unaligned samples.
        MarginImage image(format, width, height, {}, 3);
        // The arguments are the same for each worker count, so all runs begin with equal pixels
        // and any difference comes from the partitioning.
        image.FillRandom(bits / 8, top + 1, 42);
        stage->SetInputBuffer(&image.buffer);
        kvtest::LoadFieldFiles(*stage, dir, dark, flat);
        ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
        // The run with 0 workers comes first and becomes the yardstick for the others. The whole
        // memory is compared, so the bytes around the samples have to match too.
        if (first.empty()) {
          first = image.memory();
        } else {
          EXPECT_EQ(image.memory(), first) << width << " wide, " << workers << " workers";
        }
      }
    }
  }
}

// ---- padding and separate outputs ----

TEST(FlatFieldLayouts, PaddedLinesAreCorrectedAndTheirPaddingIsLeftAlone) {
  kvtest::TempDir dir("ffc");
  const int32_t width = 21, height = 11, padding = 6;
  const FieldImage dark = kvtest::RandomField(width, height, 16, 0, 300, 50);
  const FieldImage flat = kvtest::RandomField(width, height, 16, 2000, 4000, 51);
  for (uint32_t workers : {0u, 4u, 8u}) {
    auto stage = MakeFlatFieldStage(workers);
    kvtest::AttachedImage image(kBayerRG12, width, height, padding, 2);
    image.FillPattern(workers);
    // Serves twice: it supplies the raw samples for the reference values and the original padding
    // bytes.
    const std::vector<uint8_t> before = image.memory();
    stage->SetInputBuffer(&image.buffer);
    kvtest::LoadFieldFiles(*stage, dir, dark, flat);
    ASSERT_EQ(RunInPlace(*stage, image.buffer), KVPR_OK);
    const kvtest::ReferenceMap map = kvtest::ComputeReferenceMap(flat, dark, false);
    // 21 x 2 + 6 = 48 bytes from the start of one line to the next.
    const size_t pitch = size_t(width) * 2 + padding;
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        // Byte position in the image memory, after 2 leading bytes: x = 1, y = 1 is at 2 + 48 + 2
        // = 52.
        const size_t at = 2 + y * pitch + x * 2;
        uint16_t raw, got;
        std::memcpy(&raw, before.data() + at, 2);
        std::memcpy(&got, image.memory().data() + at, 2);
        // The fields and the map have no padding, so their index advances by width per line and
        // not by the pitch. Using the image position for them would shift the correction from the
        // second line on.
        const size_t i = size_t(y) * width + x;
        ASSERT_EQ(got, kvtest::ReferenceSample(raw, dark.samples[i], &map.gains[i],
                                               float(map.black), 4095))
            << x << "," << y << " workers " << workers;
      }
      // Treating the image as one unbroken run of samples would alter these bytes, and would also
      // pair later lines with the wrong darks and gains.
      for (int32_t b = 0; b < padding; ++b) {
        const size_t at = 2 + y * pitch + width * 2 + b;
        ASSERT_EQ(image.memory()[at], before[at]) << "padding of line " << y;
      }
    }
  }
}

TEST(FlatFieldLayouts, ASeparateOutputGetsTheCorrectionAndTheInputStays) {
  kvtest::TempDir dir("ffc");
  const FieldImage dark = kvtest::RandomField(30, 10, 8, 0, 20, 60);
  const FieldImage flat = kvtest::RandomField(30, 10, 8, 100, 250, 61);
  auto in_place = MakeFlatFieldStage(2);
  auto separate = MakeFlatFieldStage(2);
  MarginImage a(kBayerRG8, 30, 10), b(kBayerRG8, 30, 10);
  a.FillRandom(1, 256, 62);
  b.FillRandom(1, 256, 62);
  const std::vector<uint8_t> input_before = b.memory();
  // Both images start with the same black level, so a difference at the end can only come from the
  // way they were processed.
  a.buffer.black_level = b.buffer.black_level = 7;
  in_place->SetInputBuffer(&a.buffer);
  kvtest::LoadFieldFiles(*in_place, dir, dark, flat);
  ASSERT_EQ(RunInPlace(*in_place, a.buffer), KVPR_OK);
  separate->SetInputBuffer(&b.buffer);
  // Gives this stage an output format and leaves in-place mode unset. No output buffer is
  // supplied, so the result goes into one that the stage owns.
  ASSERT_EQ(separate->SetParamDouble("ProcessOutputPixelFormat", kBayerRG8), KVPR_OK);
  kvtest::LoadFieldFiles(*separate, dir, dark, flat);
  ASSERT_EQ(separate->ProcessImage(), KVPR_OK);  // into its own output buffer
  const ImageBuffer* out = separate->GetOutputBuffer();
  ASSERT_NE(out, &b.buffer);
  // 30 x 10 samples of one byte are 300 bytes. The output's data_offset has to be added, as its
  // samples need not begin at data.
  EXPECT_EQ(std::memcmp(out->data + out->data_offset, a.first(), 300), 0);
  EXPECT_EQ(b.memory(), input_before);
  EXPECT_EQ(out->black_level, a.buffer.black_level);
  // The black level is written to the input buffer as well, even though its samples are unchanged.
  EXPECT_EQ(b.buffer.black_level, a.buffer.black_level);
}

TEST(FlatFieldLayouts, ACallersOutputOfAnotherSizeIsRefused) {
  kvtest::TempDir dir("ffc");
  auto stage = MakeFlatFieldStage(0);
  // The output has the width and format of the input but half its height, so only the number of
  // lines is wrong.
  MarginImage input(kMono8, 16, 8), small(kMono8, 16, 4);
  stage->SetInputBuffer(&input.buffer);
  stage->SetOutputBuffer(&small.buffer);
  // The fields match the input, so the refusal cannot come from the references.
  kvtest::LoadFieldFiles(*stage, dir, kvtest::MakeField(16, 8, 8, 3),
                         kvtest::MakeField(16, 8, 8, 60));
  kvtest::LoggedAt(100, [&] { EXPECT_EQ(stage->ProcessImage(), KVPR_INVALID_REQUIREMENTS); });
}

}  // namespace

}  // namespace flat_field_stage_test
