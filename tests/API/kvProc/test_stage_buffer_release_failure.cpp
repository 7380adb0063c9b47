// Results the stages no longer drop: a stage's own output buffer that cannot
// be released when another buffer takes its place.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "API/kvProc/processing/ImageProcessor.h"
#include "tests/API/kvProc/stage_test_support.h"
#include "tests/support/log_capture.h"

namespace test_stage_buffer_release_failure_test {
namespace {

using kvtest::AttachedImage;
using kvtest::kMono16;
using kvtest::kMono8;

// How the replacement of the output buffer is asked for.
struct ReplaceCase {
  const char* label;
  std::function<int32_t(ImageProcessor&, ImageBuffer*)> replace;
};

class OwnOutputNotReleasable : public ::testing::TestWithParam<ReplaceCase> {};

// The stage's own output, whose memory was released behind the stage's
// back, refuses its release: the replacement must then be refused, and the
// stage keep its own buffer as its own (else a later release of "its own"
// buffer would destroy the caller's).
TEST_P(OwnOutputNotReleasable, TheReplacementIsRefusedAndTheOwnBufferKept) {
  AttachedImage input(kMono8, 16, 6);
  AttachedImage caller(kMono16, 4, 4);
  ImageProcessor stage;
  ASSERT_EQ(stage.SetInputBuffer(&input.buffer), KVPR_OK);
  ASSERT_EQ(stage.SetParamDouble("ProcessOutputPixelFormat", kMono8), KVPR_OK);
  ASSERT_EQ(stage.CheckOutputBufferAllocation(), KVPR_OK);
  ImageBuffer* own = stage.GetOutputBuffer();
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(stage.params.ProcessOutputImageBufferAllocatedAutomaticaly, 1u);
  ASSERT_EQ(own->Deallocate(), KVPR_OK);

  int32_t result = KVPR_OK;
  const std::string log =
      kvtest::LoggedAt(4, [&] { result = GetParam().replace(stage, &caller.buffer); });
  EXPECT_EQ(result, KVPR_NOT_SUPPORTED);
  EXPECT_EQ(stage.GetOutputBuffer(), own);
  EXPECT_EQ(stage.params.ProcessOutputImageBufferAllocatedAutomaticaly, 1u);
  EXPECT_EQ(stage.params.ProcessOutputPixelFormat, kMono8);
  EXPECT_NE(log.find("ImageBuffer::Deallocate - not allocated"), std::string::npos) << log;

  // With its memory back, the own buffer is released by the replacement.
  ASSERT_EQ(own->Allocate(), KVPR_OK);
  ASSERT_EQ(GetParam().replace(stage, &caller.buffer), KVPR_OK);
  EXPECT_EQ(stage.GetOutputBuffer(), &caller.buffer);
  EXPECT_EQ(stage.params.ProcessOutputImageBufferAllocatedAutomaticaly, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, OwnOutputNotReleasable,
    ::testing::Values(
        ReplaceCase{"SetOutputBuffer",
                    [](ImageProcessor& stage, ImageBuffer* buffer) {
                      return stage.SetOutputBuffer(buffer);
                    }},
        ReplaceCase{"SetParamPointer",
                    [](ImageProcessor& stage, ImageBuffer* buffer) {
                      return stage.SetParamPointer("ProcessOutputImageBuffer", buffer);
                    }}),
    [](const ::testing::TestParamInfo<ReplaceCase>& info) { return info.param.label; });

}  // namespace
}  // namespace test_stage_buffer_release_failure_test
