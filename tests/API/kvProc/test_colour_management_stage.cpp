// The colour-management stage (type 30): its format pairs, profile and
// transform parameters with their messages, the rebuild rule, partitions,
// images with padding, refused images and the stage's life cycle.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/API/kvProc/colour_management_test_support.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace colour_management_stage_test {

namespace {

using cmstest::Env;
using cmstest::kBGR8;
using cmstest::kBGRa8;
using cmstest::LibraryTransform;
using cmstest::LibraryType;
using cmstest::MakeCmsStage;
using cmstest::PixelBytes;
using cmstest::Profiles;

using namespace kvtest::pixel_formats;
// The tests open this path and also search the log for the same text, so it must name a file that
// does not exist.
constexpr const char* kMissing = "/nonexistent/kvcms_missing_profile.icc";

// Gives a stage with its type, worker count and initialisation done in that order, but with no
// profile, pixel format or mode, so a test can follow the first effect of each parameter. The
// checks are EXPECT because the ASSERT macros return without a value and cannot be used in a
// function that returns one.
std::unique_ptr<ImageProcessor> BareStage(uint32_t workers = 0) {
  auto stage = std::make_unique<ImageProcessor>();
  EXPECT_EQ(stage->SetProcessorType(KVP_PROC_TYPE_CMS), KVPR_OK);
  EXPECT_EQ(stage->SetThreadsCount(workers), KVPR_OK);
  EXPECT_EQ(stage->Initialize(), KVPR_OK);
  return stage;
}

// What the library makes of pixels for a profile pair, mode and intent.
std::vector<uint8_t> LibraryResult(const std::string& input, const std::string& output,
                                   uint32_t format, uint32_t mode, uint32_t intent,
                                   const std::vector<uint8_t>& pixels) {
  // Input and output share one pixel format, and the flags come from DIRI_CMS_TransformFlags, so
  // the reference follows whatever that function yields for the mode. The flags are not spelled
  // out a second time here.
  LibraryTransform library(input, output, LibraryType(format), LibraryType(format), intent,
                           DIRI_CMS_TransformFlags(mode));
  EXPECT_TRUE(library.ok());
  // Starting from a copy of the input gives bytes the transform does not write, such as the fourth
  // byte of a BGRA pixel, the input's value. Callers can then compare whole buffers with an image
  // converted in place.
  std::vector<uint8_t> out(pixels);
  // When the reference transform could not be made, the failure is already recorded above and the
  // caller gets its input back unconverted.
  if (library.ok()) library.Run(pixels.data(), out.data(), pixels.size() / PixelBytes(format));
  return out;
}

// ---- format pairs ----

TEST(CmsStageFormats, PairsAreBgrAndBgraEachIntoItself) {
  auto stage = BareStage();
  struct Row {
    uint32_t input, output;
    int32_t code;
  };
  // A pair passes only if both sides are equal and the format is BGR8 or BGRa8. Equality alone is
  // not enough: RGB8 into itself and Mono8 into itself are refused.
  const Row rows[] = {{kBGR8, kBGR8, KVPR_OK},
                      {kBGRa8, kBGRa8, KVPR_OK},
                      {kBGR8, kBGRa8, KVPR_NOT_SUPPORTED},
                      {kBGRa8, kBGR8, KVPR_NOT_SUPPORTED},
                      {kRGB8, kRGB8, KVPR_NOT_SUPPORTED},
                      {kMono8, kMono8, KVPR_NOT_SUPPORTED}};
  stage->report_format_errors = 0;
  for (const Row& row : rows) {
    EXPECT_EQ(stage->slots.IsCapableProcessingFormats(stage.get(), row.input, row.output), row.code)
        << std::hex << row.input << " " << row.output;
  }
  // Zero is neither accepted format, so the first check below shows that the call wrote the value.
  // The second call must then replace BGR8 with BGRa8. For the refused RGB8 only the return code
  // is checked.
  uint32_t output = 0;
  EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), kBGR8, &output), KVPR_OK);
  EXPECT_EQ(output, kBGR8);
  EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), kBGRa8, &output), KVPR_OK);
  EXPECT_EQ(output, kBGRa8);
  EXPECT_EQ(stage->slots.IsInputFormatSupported(stage.get(), kRGB8, &output), KVPR_NOT_SUPPORTED);
  EXPECT_EQ(stage->slots.CheckCapability(stage.get(), 0), 1u);
  EXPECT_EQ(stage->slots.CheckCapability(stage.get(), 7), 1u);
}

// ---- profiles, messages and codes ----

TEST(CmsStageProfiles, MissingOrUnreadableProfilesAreRefusedWithTheirMessages) {
  kvtest::TempDir folder("kvcms_bad");
  // This file exists and can be read but holds no ICC data, so it fails at parsing where kMissing
  // fails at opening. Both must end in the same code and message.
  const std::string not_a_profile = folder.File("text.icc", "not a colour profile at all");
  struct Row {
    const char* label;
    const char* parameter;
    std::string path;
    const char* message;
  };
  const Row rows[] = {
      {"missing input", "CMS_InputProfilePath", kMissing,
       "DIRI_CMS: Couldn't open input profile file\n"},
      {"text as input", "CMS_InputProfilePath", not_a_profile,
       "DIRI_CMS: Couldn't open input profile file\n"},
      {"missing output", "CMS_OutputProfilePath", kMissing,
       "DIRI_CMS: Couldn't open output profile file\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto stage = BareStage();
    int32_t result = KVPR_OK;
    // Level 4 is above the level at which the default-output test expects warnings to vanish (3),
    // so the open error has to be logged with a higher severity than a warning.
    const std::string log = kvtest::LoggedAt(
        4, [&] { result = stage->SetParamPointer(row.parameter, row.path.c_str()); });
    EXPECT_EQ(result, KVPR_ERROR_OPEN_FILE);
    EXPECT_NE(log.find(row.message), std::string::npos) << log;
  }
}

TEST(CmsStageProfiles, LibraryMessagesOnTheStagesContextReachTheLog) {
  auto stage = BareStage();
  const std::string log =
      kvtest::LoggedAt(4, [&] { stage->SetParamPointer("CMS_InputProfilePath", kMissing); });
  // The library names the file it could not open.
  const size_t named = log.find(kMissing);
  // The stage's own message for a failed open does not contain the path, so finding the path shows
  // that the library's error text was passed on to the log.
  ASSERT_NE(named, std::string::npos) << log;
  // The search runs backwards from the path, so the prefix has to come before it.
  EXPECT_NE(log.rfind("DIRI_CMS: ", named), std::string::npos) << log;
}

TEST(CmsStageProfiles, AFailedOpenLeavesNoInputProfile) {
  auto stage = BareStage();
  ASSERT_EQ(stage->SetParamPointer("CMS_InputProfilePath", Profiles().srgb_like.c_str()), KVPR_OK);
  // The second open fails after a good one. The earlier profile must be dropped, not kept, so that
  // a later rebuild cannot silently convert from a profile the caller meant to replace.
  ASSERT_EQ(stage->SetParamPointer("CMS_InputProfilePath", kMissing), KVPR_ERROR_OPEN_FILE);
  EXPECT_EQ(Env(*stage)->input_profile, nullptr);
  int32_t result = KVPR_OK;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = stage->SetParamDouble("CMS_Mode", 3); });
  EXPECT_EQ(result, KVPR_ERROR_OPEN_FILE);
  EXPECT_NE(log.find("DIRI_CMS: Input profile file hasn't been set\n"), std::string::npos) << log;
  EXPECT_EQ(Env(*stage)->transform, nullptr);
}

TEST(CmsStageProfiles, WithoutTransformAnImageIsNotSupported) {
  auto stage = BareStage();
  std::vector<uint8_t> pixels(4 * 3, 7);
  int32_t result = KVPR_OK;
  const std::string log =
      kvtest::LoggedAt(2, [&] { result = cmstest::RunInPlace(*stage, kBGR8, 4, 1, pixels); });
  EXPECT_EQ(result, KVPR_NOT_SUPPORTED);
  EXPECT_NE(log.find("DIRI_CMS: Transform has not been opened\n"), std::string::npos) << log;
  // A refused image must stay as it was: all twelve bytes still hold 7.
  EXPECT_EQ(pixels, std::vector<uint8_t>(4 * 3, 7));
}

// Switching the mode to 0 succeeds although it leaves the stage unable to convert. The next image
// is then refused with the same code as on a stage that never had a transform.
TEST(CmsStageProfiles, ModeZeroDeletesTheTransform) {
  auto stage = MakeCmsStage(0, Profiles().srgb_like, Profiles().adobe_like, kBGR8, 3, 1);
  ASSERT_NE(Env(*stage)->transform, nullptr);
  EXPECT_EQ(stage->SetParamDouble("CMS_Mode", 0), KVPR_OK);
  EXPECT_EQ(Env(*stage)->transform, nullptr);
  std::vector<uint8_t> pixels(3 * 3, 50);
  EXPECT_EQ(cmstest::RunInPlace(*stage, kBGR8, 3, 1, pixels), KVPR_NOT_SUPPORTED);
}

// The stage starts with a working transform for intent 1. When the rebuild for the new intent
// fails, that transform must be gone too, so images cannot go on being converted with the old
// intent.
TEST(CmsStageProfiles, AnUnknownIntentGivesNoTransform) {
  auto stage = MakeCmsStage(0, Profiles().srgb_like, Profiles().adobe_like, kBGR8, 3, 1);
  int32_t result = KVPR_OK;
  const std::string log =
      kvtest::LoggedAt(2, [&] { result = stage->SetParamDouble("CMS_Intent", 77); });
  EXPECT_EQ(result, KVPR_NOT_SUPPORTED);
  EXPECT_NE(log.find("DIRI_CMS: Couldn't create proofing transform\n"), std::string::npos) << log;
  EXPECT_EQ(Env(*stage)->transform, nullptr);
}

// ---- the built-in sRGB output ----

TEST(CmsStageDefaultOutput, MissingOutputProfileUsesTheBuiltInSrgbWithItsWarning) {
  // Compared character by character with the log, spelling and spacing included, so this text and
  // the stage's message have to change together.
  const std::string warning =
      "DIRI_CMS: Output profile file hasn't been set(RGB defaut has been used)\n";
  struct Row {
    const char* label;
    bool output_set;
    uint8_t trace_level;
    bool warned;
  };
  // The trace level is a threshold: the warning shows at 2 and is hidden at 3, while the call
  // returns KVPR_OK in both cases. The last row logs at 2 as well, so its missing warning is due
  // to the output profile being set.
  const Row rows[] = {
      {"no output, warnings shown", false, 2, true},
      {"no output, warnings hidden", false, 3, false},
      {"output set", true, 2, false},
  };
  std::vector<uint8_t> pixels = cmstest::NodesAndRandomColours(3, 2000);
  const int32_t count = static_cast<int32_t>(pixels.size() / 3);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto stage = BareStage();
    ASSERT_EQ(stage->SetParamPointer("CMS_InputProfilePath", Profiles().adobe_like.c_str()),
              KVPR_OK);
    if (row.output_set) {
      ASSERT_EQ(stage->SetParamPointer("CMS_OutputProfilePath", Profiles().srgb_like.c_str()),
                KVPR_OK);
    }
    // The format goes in before the mode, so everything the transform needs is known when CMS_Mode
    // asks for it. That is the call whose log is captured for the warning.
    ASSERT_EQ(stage->SetParamDouble("ProcessInputImageFormat", kBGR8), KVPR_OK);
    // Starts as an error code so that KVPR_OK can only come from the call inside the lambda.
    int32_t result = KVPR_INVALID_ARG;
    const std::string log =
        kvtest::LoggedAt(row.trace_level, [&] { result = stage->SetParamDouble("CMS_Mode", 3); });
    EXPECT_EQ(result, KVPR_OK);
    EXPECT_EQ(log.find(warning) != std::string::npos, row.warned) << log;
    // The default stays in force: the next rebuild does not warn again.
    const std::string again =
        kvtest::LoggedAt(2, [&] { EXPECT_EQ(stage->SetParamDouble("CMS_Intent", 0), KVPR_OK); });
    EXPECT_EQ(again.find(warning), std::string::npos) << again;

    std::vector<uint8_t> image = pixels;
    ASSERT_EQ(cmstest::RunInPlace(*stage, kBGR8, count, 1, image), KVPR_OK);
    const std::string output = row.output_set ? Profiles().srgb_like : std::string();
    // The reference uses intent 0 because the second logged call has set it by now; mode 3 is
    // still in force.
    EXPECT_EQ(image, LibraryResult(Profiles().adobe_like, output, kBGR8, 3, 0, pixels));
  }
}

// ---- the rebuild rule ----

// A stage converting from the sRGB-like profile in mode 3 whose input
// profile is then replaced by the camera profile: the new profile takes
// effect only when mode, intent or input format changes.
TEST(CmsStageRebuild, OnlyANewModeIntentOrFormatRebuildsTheTransform) {
  struct Step {
    const char* name;
    double value;
  };
  struct Row {
    const char* label;
    std::vector<Step> steps;
    bool rebuilt;
    uint32_t mode, intent, format;  // in force afterwards
  };
  // The "same" rows repeat the values passed to MakeCmsStage below (BGR8, mode 3, intent 1), so
  // the two places must change together. "mode off and on" ends with the mode it began with but
  // still counts as rebuilt, because mode 0 deletes the transform and mode 3 has to make a new
  // one.
  const Row rows[] = {
      {"same mode", {{"CMS_Mode", 3}}, false, 3, 1, kBGR8},
      {"same intent", {{"CMS_Intent", 1}}, false, 3, 1, kBGR8},
      {"same format", {{"ProcessInputImageFormat", kBGR8}}, false, 3, 1, kBGR8},
      {"other parameter", {{"Gain", 2.5}}, false, 3, 1, kBGR8},
      {"new intent", {{"CMS_Intent", 0}}, true, 3, 0, kBGR8},
      {"new mode", {{"CMS_Mode", 7}}, true, 7, 1, kBGR8},
      {"mode off and on", {{"CMS_Mode", 0}, {"CMS_Mode", 3}}, true, 3, 1, kBGR8},
      {"new format", {{"ProcessInputImageFormat", kBGRa8}}, true, 3, 1, kBGRa8},
  };
  const cmstest::ProfileFiles& files = Profiles();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto stage = MakeCmsStage(2, files.srgb_like, files.adobe_like, kBGR8, 3, 1);
    ASSERT_NE(Env(*stage)->transform, nullptr);
    // Succeeds without touching the transform: the camera profile is now open, but the existing
    // transform still converts from the sRGB-like one until a step forces a rebuild.
    ASSERT_EQ(stage->SetParamPointer("CMS_InputProfilePath", files.camera.c_str()), KVPR_OK);
    for (const Step& step : row.steps) {
      ASSERT_EQ(stage->SetParamDouble(step.name, step.value), KVPR_OK) << step.name;
    }
    const uint32_t bytes = PixelBytes(row.format);
    std::vector<uint8_t> pixels = cmstest::NodesAndRandomColours(bytes, 5000);
    std::vector<uint8_t> image = pixels;
    ASSERT_EQ(cmstest::RunInPlace(*stage, row.format, static_cast<int32_t>(pixels.size() / bytes),
                                  1, image),
              KVPR_OK);
    // The image itself tells which profile is in use. Without a rebuild the result must still
    // equal a conversion from the old input profile.
    const std::string& input = row.rebuilt ? files.camera : files.srgb_like;
    EXPECT_EQ(image,
              LibraryResult(input, files.adobe_like, row.format, row.mode, row.intent, pixels));
    EXPECT_EQ(Env(*stage)->mode, row.mode);
    EXPECT_EQ(Env(*stage)->intent, row.intent);
  }
}

// ---- partitions ----

TEST(CmsStagePartitions, EqualRunsOfPixelsOnePerWorker) {
  struct Row {
    int32_t width, height;
    uint32_t workers;
    std::vector<uint32_t> counts;
  };
  // A run is the pixel count divided by the workers, rounded up, and the last non-empty run takes
  // what remains. For 16x16 and 3 workers, 256 / 3 rounds up to 86, giving 86, 86 and 84. Five
  // pixels for 8 workers give five runs of 1 and three empty ones. Zero workers give a single run
  // with the whole image.
  const Row rows[] = {
      {10, 1, 4, {3, 3, 3, 1}}, {5, 1, 8, {1, 1, 1, 1, 1, 0, 0, 0}},
      {7, 3, 0, {21}},          {16, 16, 3, {86, 86, 84}},
      {1, 1, 2, {1, 0}},        {13, 7, 1, {91}},
  };
  const cmstest::ProfileFiles& files = Profiles();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + " workers " +
                 std::to_string(row.workers));
    auto stage = MakeCmsStage(row.workers, files.srgb_like, files.adobe_like, kBGRa8, 3, 1);
    // Neither image has line padding, so pixel n lies 4 * n bytes after the first one even when a
    // run starts in the middle of a line.
    kvtest::AttachedImage image(kBGRa8, row.width, row.height, 0, 8);
    kvtest::AttachedImage out(kBGRa8, row.width, row.height, 0, 4);
    stage->SetInputBuffer(&image.buffer);
    stage->SetOutputBuffer(&out.buffer);
    // Called directly instead of through ProcessImage, so the records can be read as the
    // preparation left them.
    ASSERT_EQ(stage->PrepareProcessing(), KVPR_OK);
    // Idle workers are counted too: 5 pixels for 8 workers still need eight records, three of them
    // with a count of 0.
    ASSERT_EQ(stage->active_partitions, row.counts.size());
    uint32_t start = 0;
    for (size_t i = 0; i < row.counts.size(); ++i) {
      const auto* record = static_cast<const CmsPartition*>(stage->partition_contexts[i].data);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->pixel_count, row.counts[i]) << i;
      // An empty run needs a record with a count of 0, but its pointers are left open.
      if (row.counts[i] != 0) {
        EXPECT_EQ(record->input, image.first() + 4 * start) << i;
        EXPECT_EQ(record->output, out.first() + 4 * start) << i;
      }
      start += row.counts[i];
    }
    // The images are declared after the stage and so are destroyed before it. Detaching them here
    // keeps the stage from holding pointers to dead buffers.
    stage->SetInputBuffer(nullptr);
    stage->SetOutputBuffer(nullptr);
  }
}

// ---- images ----

// Every mode converts a BGRA image as the library does and leaves the
// fourth byte of every output pixel as it was, in place and into a separate
// output.
TEST(CmsStageImages, BgraOutputsKeepEveryFourthByte) {
  const cmstest::ProfileFiles& files = Profiles();
  std::vector<uint8_t> pixels = cmstest::NodesAndRandomColours(4, 20000);
  const int32_t count = static_cast<int32_t>(pixels.size() / 4);
  for (uint32_t mode : {1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    auto stage = MakeCmsStage(4, files.camera, files.srgb_like, kBGRa8, mode, 1);
    const std::vector<uint8_t> expected =
        LibraryResult(files.camera, files.srgb_like, kBGRa8, mode, 1, pixels);

    std::vector<uint8_t> in_place = pixels;
    ASSERT_EQ(cmstest::RunInPlace(*stage, kBGRa8, count, 1, in_place), KVPR_OK);
    std::vector<uint8_t> input = pixels;
    std::vector<uint8_t> separate(pixels.size());
    // The separate output is filled with a pattern of its own, so a fourth byte copied from the
    // input would be noticed. Byte 3 holds 3 * 13 + 5 = 44, and byte 23 holds 304 cut to eight
    // bits, which is 48.
    for (size_t i = 0; i < separate.size(); ++i) separate[i] = static_cast<uint8_t>(i * 13 + 5);
    ASSERT_EQ(cmstest::RunInto(*stage, kBGRa8, count, 1, input, separate), KVPR_OK);
    EXPECT_EQ(input, pixels);

    // Mode 1 may use the fast grid worker, which takes the high byte of the 16-bit result where
    // the library rounds. For 16624 the high byte is 64, while 16624 / 257 is about 64.7 and
    // rounds to 65. The other modes must match exactly.
    const int tolerance = mode == 1 ? 1 : 0;
    EXPECT_LE(cmstest::Compare(in_place.data(), expected.data(), count, 4).largest, tolerance);
    // The fourth bytes of the two buffers differ here, the pattern on one side and the input's on
    // the other, so this check relies on Compare looking at the colour bytes only.
    EXPECT_LE(cmstest::Compare(separate.data(), expected.data(), count, 4).largest, tolerance);
    for (size_t i = 3; i < pixels.size(); i += 4) {
      ASSERT_EQ(in_place[i], pixels[i]) << i;
      ASSERT_EQ(separate[i], static_cast<uint8_t>(i * 13 + 5)) << i;
    }
  }
}

// Images with line padding are converted line by line; the padding bytes
// are not touched.
TEST(CmsStageImages, PaddedImagesAreConvertedLineByLine) {
  const cmstest::ProfileFiles& files = Profiles();
  struct Row {
    const char* label;
    uint32_t format;
    int32_t width, height, in_padding, out_padding;
    uint32_t workers, mode;
    bool in_place;
  };
  // Worker counts are chosen so that runs and lines do not coincide. In the first row 91 pixels
  // over 4 workers make runs of 23, so the first run ends ten pixels into the second 13-pixel line
  // and has to step over the padding.
  const Row rows[] = {
      {"BGR in place, runs across lines", kBGR8, 13, 7, 5, 5, 4, 1, true},
      {"BGRA into a wider-padded output", kBGRa8, 9, 5, 3, 8, 3, 3, false},
      {"BGR into an unpadded output", kBGR8, 11, 4, 2, 0, 8, 1, false},
      {"BGRA from an unpadded input", kBGRa8, 6, 6, 0, 4, 5, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const uint32_t bytes = PixelBytes(row.format);
    auto stage = MakeCmsStage(row.workers, files.camera, files.adobe_like, row.format, row.mode, 0);
    kvtest::AttachedImage input(row.format, row.width, row.height, row.in_padding);
    input.FillPattern(17);
    // Taken before processing because an in-place run overwrites the input, and the reference
    // below needs the original pixels.
    const std::vector<uint8_t> before = input.memory();
    kvtest::AttachedImage output(row.format, row.width, row.height, row.out_padding);
    // A different seed from the input's, so bytes kept from the output can be told from bytes
    // copied over from the input.
    output.FillPattern(99);
    const std::vector<uint8_t> output_before = output.memory();
    stage->SetInputBuffer(&input.buffer);
    if (row.in_place) {
      stage->SetInPlaceProcessing(true);
    } else {
      stage->SetOutputBuffer(&output.buffer);
    }
    ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
    stage->SetInputBuffer(nullptr);
    stage->SetOutputBuffer(nullptr);

    // Bytes from one line to the next: 13 * 3 + 5 = 44 for the first row. In the second row input
    // and output differ, 9 * 4 + 3 = 39 against 9 * 4 + 8 = 44, so each side needs its own pitch.
    const size_t in_pitch = row.width * bytes + row.in_padding;
    const uint8_t* result = row.in_place ? input.memory().data() : output.memory().data();
    const std::vector<uint8_t>& result_before = row.in_place ? before : output_before;
    const size_t out_pitch = row.in_place ? in_pitch : row.width * bytes + row.out_padding;
    for (int32_t y = 0; y < row.height; ++y) {
      // Only the pixels of the line go to the reference, without padding, so the reference does
      // not depend on how the stage steps from line to line.
      const std::vector<uint8_t> line(before.begin() + y * in_pitch,
                                      before.begin() + y * in_pitch + row.width * bytes);
      const std::vector<uint8_t> expected =
          LibraryResult(files.camera, files.adobe_like, row.format, row.mode, 0, line);
      EXPECT_LE(cmstest::Compare(result + y * out_pitch, expected.data(), row.width, bytes).largest,
                row.mode == 1 ? 1 : 0)
          << "line " << y;
      // Padding and fourth bytes keep what the buffer held.
      for (size_t i = row.width * bytes; i < out_pitch && y * out_pitch + i < result_before.size();
           ++i) {
        ASSERT_EQ(result[y * out_pitch + i], result_before[y * out_pitch + i]) << y << " " << i;
      }
      if (bytes == 4) {
        for (int32_t x = 0; x < row.width; ++x) {
          ASSERT_EQ(result[y * out_pitch + x * 4 + 3], result_before[y * out_pitch + x * 4 + 3]);
        }
      }
    }
  }
}

TEST(CmsStageImages, ImagesThatDoNotFitOrDoNotMatchTheTransformAreRefused) {
  const cmstest::ProfileFiles& files = Profiles();
  struct Row {
    const char* label;
    uint32_t transform_format;
    uint32_t image_format;
    int32_t output_width;
  };
  // Each row breaks one condition only. In the first the formats agree but the output is 7 pixels
  // wide for an image of 8; in the others the sizes agree and the image format differs from the
  // one the transform was built for.
  const Row rows[] = {
      {"output smaller than the image", kBGRa8, kBGRa8, 7},
      {"BGR image, BGRA transform", kBGRa8, kBGR8, 8},
      {"BGRA image, BGR transform", kBGR8, kBGRa8, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto stage = MakeCmsStage(2, files.srgb_like, files.adobe_like, row.transform_format, 3, 1);
    kvtest::AttachedImage input(row.image_format, 8, 4);
    input.FillPattern();
    const std::vector<uint8_t> before = input.memory();
    kvtest::AttachedImage output(row.image_format, row.output_width, 4);
    stage->SetInputBuffer(&input.buffer);
    stage->SetOutputBuffer(&output.buffer);
    int32_t result = KVPR_OK;
    const std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
    // A transform exists here but does not suit the images, which gives a different code from the
    // KVPR_NOT_SUPPORTED of a stage without any transform.
    EXPECT_EQ(result, KVPR_INVALID_REQUIREMENTS);
    EXPECT_NE(log.find("DIRI_CMS: PrepareProcessing error"), std::string::npos) << log;
    EXPECT_EQ(input.memory(), before);
    stage->SetInputBuffer(nullptr);
    stage->SetOutputBuffer(nullptr);
  }
}

// The same image through one and eight workers on one transform.
TEST(CmsStageImages, OneAndEightWorkersGiveIdenticalBytes) {
  const cmstest::ProfileFiles& files = Profiles();
  for (uint32_t mode : {1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    auto stage = MakeCmsStage(1, files.camera, files.srgb_like, kBGR8, mode, 1);
    const cmsHTRANSFORM transform = Env(*stage)->transform;
    // 1001 * 7 = 7007 pixels make seven runs of 876 and one of 875 for eight workers, so runs
    // begin in the middle of lines.
    kvtest::AttachedImage image(kBGR8, 1001, 7);
    image.FillPattern(3);
    std::vector<uint8_t> one = image.memory();
    ASSERT_EQ(cmstest::RunInPlace(*stage, kBGR8, 1001, 7, one), KVPR_OK);
    ASSERT_EQ(stage->SetThreadsCount(8), KVPR_OK);
    std::vector<uint8_t> eight = image.memory();
    ASSERT_EQ(cmstest::RunInPlace(*stage, kBGR8, 1001, 7, eight), KVPR_OK);
    // Changing the worker count must not rebuild the transform, so both results come from the same
    // handle.
    EXPECT_EQ(Env(*stage)->transform, transform);
    EXPECT_EQ(one, eight);
    // Rules out a pass in which neither run converted anything and both copies merely stayed equal
    // to the source.
    EXPECT_NE(one, image.memory());
  }
}

// ---- life cycle ----

TEST(CmsStageLifeCycle, ASecondInitializeKeepsTheTransformAndDestructionLogs) {
  const cmstest::ProfileFiles& files = Profiles();
  auto stage = MakeCmsStage(0, files.srgb_like, files.adobe_like, kBGR8, 3, 1);
  const cmsHTRANSFORM transform = Env(*stage)->transform;
  ASSERT_NE(transform, nullptr);
  // Initialising again must not reset the stage: the handle stays the same, and the image below
  // shows that it can still be used.
  EXPECT_EQ(stage->Initialize(), KVPR_OK);
  EXPECT_EQ(Env(*stage)->transform, transform);
  std::vector<uint8_t> pixels(5 * 3, 90);
  EXPECT_EQ(cmstest::RunInPlace(*stage, kBGR8, 5, 1, pixels), KVPR_OK);
  // The stage is destroyed inside the logged call because the message comes from its destruction;
  // after this line the pointer is empty.
  const std::string log = kvtest::LoggedAt(1, [&] { stage.reset(); });
  EXPECT_NE(log.find("DIRI_CMS DeInitialize\n"), std::string::npos) << log;
}

}  // namespace

}  // namespace colour_management_stage_test
