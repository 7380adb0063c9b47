// The example processor: bounded, reproducible noise on Mono8 images, its
// one-byte amplitude record and its format list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "tests/API/kvProc/stage_test_support.h"
#include "tests/support/log_capture.h"

namespace stage_example_test {

namespace {

using kvtest::AttachedImage;
using kvtest::kMono16;
using kvtest::kMono8;
using kvtest::kRGB8;

// Runs the noise stage on a 29 by 13 Mono8 image and compares its output with the input or with a
// noise sequence computed here. The fixture attaches an input and an output with different padding
// and offsets, so mixing up the two line pitches would show. SetUp picks the type, initialises the
// stage and then attaches the buffers; the tests change the amplitude and process. The slot tests
// at the end use stages of their own.
class ExampleProcessor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Example_Make_Noise), KVPR_OK);
    ASSERT_EQ(stage.Initialize(), KVPR_OK);
    input.FillPattern();
    // Extremes to show the clamping.
    input.first()[0] = 0;
    input.first()[1] = 255;
    stage.SetInputBuffer(&input.buffer);
    stage.SetOutputBuffer(&output.buffer);
  }

  // The line pitch includes the padding: 29 + 3 = 32 bytes here and 29 + 5 = 34 in Out. Pixel (2,
  // 1) is therefore byte 34 of the input and byte 36 of the output.
  uint8_t In(int x, int y) { return input.first()[y * (kWidth + kInPad) + x]; }
  uint8_t Out(int x, int y) { return output.first()[y * (kWidth + kOutPad) + x]; }

  static constexpr int kWidth = 29;
  static constexpr int kHeight = 13;
  static constexpr int kInPad = 3;
  static constexpr int kOutPad = 5;
  AttachedImage input{kMono8, kWidth, kHeight, kInPad, 7};
  AttachedImage output{kMono8, kWidth, kHeight, kOutPad, 2};
  // Declared after both images, so it is destroyed first, while the buffers attached to it still
  // exist.
  ImageProcessor stage;
};

// No amplitude is set, so the stage works with the parameter's starting value of zero and must
// return each pixel unchanged.
TEST_F(ExampleProcessor, AmplitudeZeroReproducesTheImage) {
  // A known fill lets the test tell bytes the stage wrote from bytes it left alone.
  std::fill(output.memory().begin(), output.memory().end(), 0xEE);
  ASSERT_EQ(stage.ProcessImage(), KVPR_OK);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) ASSERT_EQ(Out(x, y), In(x, y)) << x << "," << y;
    // The padding of the output is not written.
    for (int p = 0; p < kOutPad; ++p) {
      ASSERT_EQ(output.first()[y * (kWidth + kOutPad) + kWidth + p], 0xEE);
    }
  }
}

// The noise sequence: a 32-bit xorshift seeded from the partition index and
// the first input pixel's address, one step per pixel in line order.
std::vector<uint8_t> ExpectedNoise(const uint8_t* source, int width, int height, int pitch,
                                   uint8_t amplitude, uint8_t partition) {
  const uint32_t seed = 0x9E3779B9u ^ partition;
  // Just the low 32 bits of the address enter the seed, so the sequence changes when the image
  // lies elsewhere in memory.
  const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(source));
  // A xorshift state of zero stays zero for good. Equal values would cancel to zero in the XOR, so
  // 1 is taken instead.
  uint32_t x = seed == address ? 1u : seed ^ address;
  std::vector<uint8_t> out;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      // The state advances once per pixel and not for padding bytes. The order of the three shifts
      // is part of the sequence.
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // Maps the state to -amplitude..amplitude. For amplitude 5, x % 11 is 0 to 10 and n is -5 to
      // 5; for amplitude 0, x % 1 is 0 and the pixel is kept.
      const int n = static_cast<int>(x % (2u * amplitude + 1u)) - amplitude;
      // Clamped and not wrapped: 255 + 3 stays 255, where a plain cast would give 2.
      out.push_back(static_cast<uint8_t>(std::clamp(source[row * pitch + col] + n, 0, 255)));
    }
  }
  return out;
}

TEST_F(ExampleProcessor, AmplitudeFiveIsBoundedClampedAndReproducible) {
  ASSERT_EQ(stage.SetParamDouble("Example_Make_Noise_Noise_Amplitude_Counts", 5), KVPR_OK);
  ASSERT_EQ(stage.ProcessImage(), KVPR_OK);
  std::vector<uint8_t> first;
  bool changed = false;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const int diff = static_cast<int>(Out(x, y)) - In(x, y);
      // Clamping can only bring the result nearer to the input, so the bound also holds at 0 and
      // 255.
      ASSERT_LE(std::abs(diff), 5) << x << "," << y;
      changed = changed || diff != 0;
      first.push_back(Out(x, y));
    }
  }
  EXPECT_TRUE(changed);
  // Partition 0 is expected for the whole image, as this stage is given no worker count and
  // handles all lines in one sequence.
  EXPECT_EQ(first, ExpectedNoise(input.first(), kWidth, kHeight, kWidth + kInPad, 5, 0));

  // Same input, same address, same partition: the same output.
  std::fill(output.memory().begin(), output.memory().end(), 0);
  // Passes only if the noise state is seeded anew for each image and not carried on from the last
  // one.
  ASSERT_EQ(stage.ProcessImage(), KVPR_OK);
  std::vector<uint8_t> second;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) second.push_back(Out(x, y));
  }
  EXPECT_EQ(first, second);
}

TEST_F(ExampleProcessor, AmplitudeKeepsTheLowByteInItsRecord) {
  ASSERT_EQ(stage.SetParamDouble("Example_Make_Noise_Noise_Amplitude_Counts", 300), KVPR_OK);
  double value = 0;
  ASSERT_EQ(stage.GetParamDouble("Example_Make_Noise_Noise_Amplitude_Counts", &value), KVPR_OK);
  EXPECT_EQ(value, 300.0);
  ASSERT_NE(stage.private_data, nullptr);
  // The record is one byte wide: 300 - 256 = 44. The parameter itself keeps the full 300.
  EXPECT_EQ(*static_cast<uint8_t*>(stage.private_data), 44);
  // Any change refreshes the record from the parameter.
  stage.params.Example_Make_Noise_Noise_Amplitude_Counts = 7;
  // Writing the field directly tells the processor nothing. Setting another parameter does, and
  // the record then takes the 7.
  ASSERT_EQ(stage.SetParamDouble("Gain", 1.5), KVPR_OK);
  EXPECT_EQ(*static_cast<uint8_t*>(stage.private_data), 7);
}

// Before Initialize the value is just stored in the parameters; Initialize has to fill the record
// from there.
TEST_F(ExampleProcessor, AmplitudeSetBeforeInitializeIsTakenByIt) {
  ImageProcessor other;
  ASSERT_EQ(other.SetProcessorType(KVP_PROC_TYPE_Example_Make_Noise), KVPR_OK);
  ASSERT_EQ(other.SetParamDouble("Example_Make_Noise_Noise_Amplitude_Counts", 9), KVPR_OK);
  ASSERT_EQ(other.Initialize(), KVPR_OK);
  EXPECT_EQ(*static_cast<uint8_t*>(other.private_data), 9);
}

TEST_F(ExampleProcessor, AcceptsOnlyMono8ToMono8) {
  uint32_t made = 0;
  EXPECT_EQ(stage.slots.IsInputFormatSupported(&stage, kMono8, &made), KVPR_OK);
  EXPECT_EQ(made, kMono8);
  stage.report_format_errors = 0;
  EXPECT_EQ(stage.slots.IsInputFormatSupported(&stage, kMono16, &made), KVPR_NOT_SUPPORTED);
  EXPECT_EQ(stage.slots.IsCapableProcessingFormats(&stage, kMono8, kRGB8), KVPR_NOT_SUPPORTED);
  EXPECT_EQ(stage.slots.CheckProcessingRequirements(&stage), KVPR_OK);
  AttachedImage wide(kMono16, 4, 4);
  stage.SetInputBuffer(&wide.buffer);
  EXPECT_EQ(stage.slots.CheckProcessingRequirements(&stage), KVPR_NOT_SUPPORTED);
  std::string log = kvtest::LoggedAt(4, [&] { EXPECT_EQ(stage.ProcessImage(), KVPR_NOT_SUPPORTED); });
  // The input id comes first and the output id second, in hex without leading zeros: the Mono16
  // input against the Mono8 output of the fixture.
  EXPECT_NE(log.find("format combination not supported x1100007 to x1080001 by proc type:1"),
            std::string::npos)
      << log;
  stage.report_format_errors = 1;
  // No output pointer is passed, so the refusal has to work without writing a format.
  log = kvtest::LoggedAt(4, [&] { stage.slots.IsInputFormatSupported(&stage, kRGB8, nullptr); });
  EXPECT_NE(log.find("ImageProcessor::IsFormatSupported id:IP_Example_Make_Noise Error: in:x2180014\n"),
            std::string::npos)
      << log;
  for (uint32_t number : {0u, 1u, 2u}) EXPECT_EQ(stage.slots.CheckCapability(&stage, number), 1u);
  EXPECT_EQ(stage.slots.CheckCapability(&stage, 3), 0u);
}

// Never run here: the test compares the slot's address, and the odd return value would stand out
// if it were called.
int32_t MarkerPrepare(ImageProcessor*) { return 4242; }

TEST(ExampleProcessorSlots, KeepsThePrepareSlotTheStageHeld) {
  ImageProcessor stage;
  // Filled before the type is chosen, so SetProcessorType has to leave an occupied slot alone.
  stage.slots.PrepareProcessing = MarkerPrepare;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Example_Make_Noise), KVPR_OK);
  EXPECT_EQ(stage.slots.PrepareProcessing, MarkerPrepare);
}

TEST(ExampleProcessorSlots, RunsOnItsOwnOutputBuffer) {
  ImageProcessor stage;
  ASSERT_EQ(stage.SetProcessorType(KVP_PROC_TYPE_Example_Make_Noise), KVPR_OK);
  ASSERT_EQ(stage.Initialize(), KVPR_OK);
  AttachedImage input(kMono8, 40, 3, 0);
  input.FillPattern();
  stage.SetInputBuffer(&input.buffer);
  // No output buffer is attached. With the output format known, the stage provides a buffer itself
  // during ProcessImage.
  stage.SetParamDouble("ProcessOutputPixelFormat", kMono8);
  ASSERT_EQ(stage.ProcessImage(), KVPR_OK);
  ImageBuffer* own = stage.GetOutputBuffer();
  ASSERT_NE(own, nullptr);
  // The amplitude is still zero, so the 40 * 3 = 120 bytes must match. One memcmp is enough
  // because the input has no padding between its lines.
  EXPECT_EQ(std::memcmp(own->data, input.first(), 40 * 3), 0);
}

}  // namespace

}  // namespace stage_example_test
