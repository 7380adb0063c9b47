// The copy stage: an image's bytes from its first pixel, padding and every
// frame included, into the caller memory named by external_output, in equal
// shares over the workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/IP_Copy.h"
#include "tests/API/kvProc/stage_test_support.h"
#include "tests/support/log_capture.h"

namespace stage_copy_test {

namespace {

using kvtest::AttachedImage;
using kvtest::kBGRa8;
using kvtest::kMono12p;
using kvtest::kMono16;
using kvtest::kMono8;

// A copy stage driven as the camera's device object drives it: the image
// buffer is both input and output, and external_output the caller memory.
std::unique_ptr<ImageProcessor> MakeCopyStage(uint32_t workers) {
  auto stage = std::make_unique<ImageProcessor>();
  // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which a function
  // returning the stage cannot do.
  EXPECT_EQ(stage->SetProcessorType(KVP_PROC_TYPE_Copy), KVPR_OK);
  EXPECT_EQ(stage->SetThreadsCount(workers), KVPR_OK);
  EXPECT_EQ(stage->Initialize(), KVPR_OK);
  EXPECT_EQ(stage->SetInPlaceProcessing(false), KVPR_OK);
  return stage;
}

// One image layout, its fields passed on to AttachedImage in this order. The label becomes part of
// a gtest name, so it may hold just letters, digits and underscores.
struct Shape {
  const char* label;
  uint32_t format;
  int32_t width, height, padding;
  uint32_t offset, frames;
};

// Zero workers is a valid count: the image is then copied as one share.
struct CopyCase {
  Shape shape;
  uint32_t workers;
};

// Holds no state, so each case builds its own image, stage and destination.
class CopyStageEqualsMemcpy : public ::testing::TestWithParam<CopyCase> {};

// Sends two images through one stage and compares each result with a plain memcpy of the same
// bytes.
TEST_P(CopyStageEqualsMemcpy, FromTheFirstPixelWithPaddingAndFrames) {
  const CopyCase& c = GetParam();
  AttachedImage image(c.shape.format, c.shape.width, c.shape.height, c.shape.padding,
                      c.shape.offset, c.shape.frames);
  // The pattern is seeded with the worker count here and with 1000 more for the second image, so
  // bytes left over from the first copy cannot pass for the second.
  image.FillPattern(c.workers);
  const size_t size = image.image_size();
  // With an empty image the comparisons below would hold without any copy.
  ASSERT_GT(size, 0u);
  // Exactly the image's size: any byte written past it is caught.
  std::vector<uint8_t> destination(size, 0x5A);
  std::vector<uint8_t> expected(size);
  std::memcpy(expected.data(), image.first(), size);

  auto stage = MakeCopyStage(c.workers);
  stage->SetInputBuffer(&image.buffer);
  stage->SetOutputBuffer(&image.buffer);
  // Set after the buffer is attached, so the stage has to read the pointer when it processes the
  // image, not when it is given the buffer.
  image.buffer.external_output = destination.data();
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  image.buffer.external_output = nullptr;
  EXPECT_EQ(destination, expected);
  // Zero workers count as one partition. The count does not shrink for small images: the two bytes
  // of TwoBytes still go to eight partitions when there are eight workers.
  EXPECT_EQ(stage->active_partitions, c.workers == 0 ? 1u : c.workers);

  // The next image in the same memory goes through the same workers.
  image.FillPattern(1000 + c.workers);
  // The expected bytes must be taken again, as the refill changed the image in place.
  std::memcpy(expected.data(), image.first(), size);
  image.buffer.external_output = destination.data();
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(destination, expected);
}

// Layouts where a wrong size or start would show. A line of Mono16Padded takes 37 * 2 + 6 = 80
// bytes, and 19 pixels of Mono12p are 228 bits, which do not end on a byte boundary.
const Shape kShapes[] = {
    {"Mono16Padded", kMono16, 37, 11, 6, 24, 0},
    {"Mono8MultiFrame", kMono8, 23, 5, 3, 8, 3},
    {"BGRa8", kBGRa8, 17, 9, 0, 0, 0},
    {"Mono12pPadded", kMono12p, 19, 7, 2, 5, 0},
    {"TwoBytes", kMono8, 1, 2, 0, 1, 0},  // fewer bytes than workers
};

// Crosses each shape with each worker count: 5 shapes and 4 counts make 20 cases.
std::vector<CopyCase> AllCopyCases() {
  std::vector<CopyCase> cases;
  for (const Shape& shape : kShapes) {
    for (uint32_t workers : {0u, 1u, 3u, 8u}) cases.push_back({shape, workers});
  }
  return cases;
}

// The worker count is part of the name because gtest needs unique names and each shape occurs four
// times, for example TwoBytes_8Workers.
INSTANTIATE_TEST_SUITE_P(Shapes, CopyStageEqualsMemcpy, ::testing::ValuesIn(AllCopyCases()),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                           return std::string(info.param.shape.label) + "_" +
                                  std::to_string(info.param.workers) + "Workers";
                         });

// Three workers and 1000000 bytes: 1000000 / 3 is 333333 with one byte left over, which goes to
// the last share and makes it 333334.
TEST(CopyStage, SharesAreEqualWithTheRemainderLast) {
  AttachedImage image(kMono8, 1000, 1000);
  ASSERT_EQ(image.image_size(), 1000000u);
  std::vector<uint8_t> destination(1000000);
  auto stage = MakeCopyStage(3);
  stage->SetInputBuffer(&image.buffer);
  stage->SetOutputBuffer(&image.buffer);
  image.buffer.external_output = destination.data();
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  ASSERT_EQ(stage->active_partitions, 3u);
  const uint64_t lengths[] = {333333, 333333, 333334};
  uint64_t start = 0;
  for (int i = 0; i < 3; ++i) {
    // The partition's data pointer is untyped. For the copy stage it leads to an IP_CopyPartition,
    // which can still be read after ProcessImage has returned.
    auto* record = static_cast<const IP_CopyPartition*>(stage->partition_contexts[i].data);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->length, lengths[i]) << i;
    // Shares start at 0, 333333 and 666666, each where the one before ends, so no byte is skipped
    // or copied twice. Source and destination advance by the same amount.
    EXPECT_EQ(record->source, image.first() + start) << i;
    EXPECT_EQ(record->destination, destination.data() + start) << i;
    start += lengths[i];
  }
}

TEST(CopyStage, NoWorkersCopiesOneShareOnTheCallingThread) {
  AttachedImage image(kMono8, 1000, 1000);
  image.FillPattern();
  std::vector<uint8_t> destination(1000000);
  auto stage = MakeCopyStage(0);
  stage->SetInputBuffer(&image.buffer);
  stage->SetOutputBuffer(&image.buffer);
  image.buffer.external_output = destination.data();
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(stage->active_partitions, 1u);
  auto* record = static_cast<const IP_CopyPartition*>(stage->partition_contexts[0].data);
  ASSERT_NE(record, nullptr);
  // The single share spans the whole image, so there is no remainder to place.
  EXPECT_EQ(record->length, 1000000u);
  EXPECT_EQ(std::memcmp(destination.data(), image.first(), destination.size()), 0);
}

// A null external_output is no error: ProcessImage still reports success, but no partition gets a
// record and the image stays as it was.
TEST(CopyStage, WithoutExternalOutputCopiesNothing) {
  AttachedImage image(kMono8, 64, 16);
  image.FillPattern();
  // A copy of the whole memory, so a stray write outside the pixels would show as well.
  const std::vector<uint8_t> before = image.memory();
  auto stage = MakeCopyStage(3);
  stage->SetInputBuffer(&image.buffer);
  stage->SetOutputBuffer(&image.buffer);
  image.buffer.external_output = nullptr;
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  // Goes through every context and not just the active ones, so that none is left with a record.
  for (const PartitionContext& context : stage->partition_contexts) {
    EXPECT_EQ(context.data, nullptr);
  }
  EXPECT_EQ(image.memory(), before);
}

// The direct output flag is still 0 once the type is chosen and becomes 1 in Initialize, so code
// that relies on it must initialise the stage first.
TEST(CopyStage, InitializeMarksDirectOutput) {
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Copy), KVPR_OK);
  EXPECT_EQ(stage.can_output_to_external, 0);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  EXPECT_EQ(stage.can_output_to_external, 1);
  EXPECT_EQ(stage.is_last_stage, 1);
  ASSERT_NE(stage.private_data, nullptr);
  // Any pair; the output format of a probe is left as it was.
  uint32_t output = 0x1234;
  EXPECT_EQ(stage.slots.IsInputFormatSupported(&stage, kMono8, &output), KVPR_OK);
  EXPECT_EQ(output, 0x1234u);
  EXPECT_EQ(stage.slots.IsCapableProcessingFormats(&stage, kMono8, 0x12345678), KVPR_OK);
  EXPECT_EQ(stage.slots.CheckCapability(&stage, 1000), 1u);
}

// Memory the buffer owns bounds the copy: an image that claims more than
// was reserved is refused before any byte moves, also when its claimed
// size is too large to count (and the offset would wrap the sum).
TEST(CopyStage, ImageLargerThanItsOwnReservationIsRefused) {
  struct Claim {
    const char* label;
    int32_t width, height, padding;
    uint32_t offset, frames;
  };
  // The buffer below is reserved for 16 * 4 = 64 bytes. The first claim needs (16 + 4096) * 4 =
  // 16448 bytes; the second multiplies to about 2 to the power of 94, far more than a 64-bit count
  // can hold.
  const Claim claims[] = {
      {"padding beyond the slack", 16, 4, 4096, 0, 0},
      {"size beyond 64 bits", INT32_MAX, INT32_MAX, 0, 1, 0xFFFFFFFFu},
  };
  for (const Claim& c : claims) {
    SCOPED_TRACE(c.label);
    ImageBuffer buffer;
    buffer.SetFormat(kMono8);
    buffer.SetDimensionsSimple(16, 4, 0);
    ASSERT_EQ(buffer.Allocate(), KVPR_OK);
    // Changed after Allocate, so the reservation keeps its small size while the description of the
    // image grows.
    buffer.dimensions.TotalWidth = buffer.dimensions.ActiveAreaWidth = c.width;
    buffer.dimensions.TotalHeight = buffer.dimensions.ActiveAreaHeight = c.height;
    buffer.dimensions.LinePadding = c.padding;
    buffer.data_offset = c.offset;
    if (c.frames != 0) {
      buffer.multi_frame = 1;
      buffer.frame_count = c.frames;
    }
    // At 65536 bytes this has room for the 16448 bytes of the first claim, so a copy made by
    // mistake would show up as changed fill bytes.
    std::vector<uint8_t> destination(64 * 1024, 0x5A);
    auto stage = MakeCopyStage(2);
    stage->SetInputBuffer(&buffer);
    stage->SetOutputBuffer(&buffer);
    buffer.external_output = destination.data();
    int32_t result = KVPR_OK;
    std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
    EXPECT_EQ(result, KVPR_INVALID_ARG);
    EXPECT_NE(log.find("IP_Copy: PrepareProcessing Error"), std::string::npos) << log;
    EXPECT_TRUE(std::all_of(destination.begin(), destination.end(),
                            [](uint8_t b) { return b == 0x5A; }));
    buffer.external_output = nullptr;
  }
}

}  // namespace

}  // namespace stage_copy_test
