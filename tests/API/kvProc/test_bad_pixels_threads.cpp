// An editing thread and a processing thread on one bad-pixel stage: every
// image is either corrected from one whole state of the lists or refused
// and left as it came, never corrected from a list half edited.
//
// The editing thread calls the stage's parameter slot directly, as the
// stage does after storing a value: the stage's own bookkeeping of a
// parameter write (its state word) is not meant to run beside
// ProcessImage, only the processor's lists are.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/API/kvProc/bad_pixels_test_support.h"
#include "tests/API/kvProc/stage_test_support.h"

namespace bad_pixels_threads_test {

namespace {

using kvtest::AddDefect;
using kvtest::AttachedImage;
using kvtest::MakeBadPixelStage;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr uint32_t kColumn = 30;
constexpr int kEdits = 1000;
constexpr int kImages = 1000;

struct Edit {
  bool selector;  // image_correction_selector, else image_correction_value
  uint32_t value;
};

// One cycle: add the column, bring the list up to date, remove the column,
// bring it up to date again. Each entry is one parameter write.
const Edit kCycle[] = {{true, 7}, {false, 1}, {true, 9}, {false, 1},
                       {true, 8}, {false, 1}, {true, 9}, {false, 1}};
constexpr int kCycleLength = sizeof(kCycle) / sizeof(kCycle[0]);

void Apply(ImageProcessor& stage, const Edit& edit) {
  if (edit.selector) {
    stage.params.image_correction_selector = edit.value;
    stage.slots.OnParameterChange(&stage, "image_correction_selector");
  } else {
    stage.params.image_correction_value = edit.value;
    stage.slots.OnParameterChange(&stage, "image_correction_value");
  }
}

// A stage whose FACTORY list holds points beside the column to come, up
// to date and enabled, with the column in the cursor.
std::unique_ptr<ImageProcessor> PreparedStage() {
  auto stage = MakeBadPixelStage();
  kvtest::SetFullSize(*stage, kWidth, kHeight);
  for (auto [x, y] : std::vector<std::pair<int, int>>{{29, 10}, {31, 20}, {28, 30}, {5, 5}}) {
    EXPECT_EQ(AddDefect(*stage, kBplTypePoint, x, y), KVPR_OK);
  }
  kvtest::UpdateAndEnable(*stage);
  EXPECT_EQ(kvtest::Command(*stage, kvtest::kCmdCursorType, kBplTypeColumn), KVPR_OK);
  EXPECT_EQ(kvtest::Command(*stage, kvtest::kCmdCursorX, kColumn), KVPR_OK);
  stage->SetInPlaceProcessing(true);
  return stage;
}

// The image every run starts from: smooth, with hot points and column.
std::vector<uint8_t> SourceImage() {
  std::vector<uint8_t> bytes(static_cast<size_t>(kWidth) * kHeight * 2);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint16_t v = static_cast<uint16_t>(1000 + 50 * x + 20 * y);
      if (x == static_cast<int>(kColumn) || (x == 29 && y == 10) || (x == 31 && y == 20) ||
          (x == 28 && y == 30) || (x == 5 && y == 5)) {
        v = 60000;
      }
      std::memcpy(&bytes[(static_cast<size_t>(y) * kWidth + x) * 2], &v, 2);
    }
  }
  return bytes;
}

TEST(BadPixelsThreads, EveryImageIsCorrectedFromAWholeListOrRefused) {
  const std::vector<uint8_t> source = SourceImage();

  // The images each state of the cycle gives, one after the other.
  std::vector<std::vector<uint8_t>> allowed;
  {
    auto replay = PreparedStage();
    AttachedImage image(kvtest::kBpMono16, kWidth, kHeight);
    replay->SetInputBuffer(&image.buffer);
    for (int step = 0; step <= kCycleLength; ++step) {
      if (step > 0) Apply(*replay, kCycle[step - 1]);
      image.memory() = source;
      ASSERT_EQ(replay->ProcessImage(), KVPR_OK);
      allowed.push_back(image.memory());
    }
    ASSERT_EQ(allowed.front(), allowed.back()) << "the cycle returns to its start";
    // Added, the column's pixels have no neighbours yet; up to date, they
    // are corrected.
    ASSERT_NE(allowed[2], allowed[4]);
    ASSERT_NE(allowed[0], allowed[4]);
  }

  auto stage = PreparedStage();
  AttachedImage image(kvtest::kBpMono16, kWidth, kHeight);
  stage->SetInputBuffer(&image.buffer);
  std::atomic<bool> go{false};

  std::thread editor([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kEdits; ++i) Apply(*stage, kCycle[i % kCycleLength]);
  });

  int corrected = 0;
  int refused = 0;
  int other = 0;
  go.store(true);
  for (int i = 0; i < kImages; ++i) {
    image.memory() = source;
    const int32_t result = stage->ProcessImage();
    if (result == KVPR_PROCESSOR_EXECUTION_DISABLED) {
      ++refused;
      EXPECT_EQ(image.memory(), source) << "a refused image is left as it came, image " << i;
      continue;
    }
    bool whole = false;
    for (const auto& one : allowed) whole = whole || one == image.memory();
    if (result == KVPR_OK && whole) {
      ++corrected;
    } else {
      ++other;
      ADD_FAILURE() << "image " << i << ": result " << result
                    << (whole ? "" : ", corrected from no whole state of the list");
    }
  }
  editor.join();
  EXPECT_EQ(corrected + refused, kImages);
  EXPECT_EQ(other, 0);
  ::testing::Test::RecordProperty("corrected", corrected);
  ::testing::Test::RecordProperty("refused", refused);

  // The edits end at a whole number of cycles.
  image.memory() = source;
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  static_assert(kEdits % kCycleLength == 0);
  EXPECT_EQ(image.memory(), allowed[0]);
}

}  // namespace

}  // namespace bad_pixels_threads_test
