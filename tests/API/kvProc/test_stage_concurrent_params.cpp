// Parameters set from one thread while another thread processes images on
// the same stage (the camera's parameter calls beside kvGetImage).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "tests/API/kvProc/stage_test_support.h"

namespace stage_concurrent_params_test {

namespace {

// Runs one copy stage from two threads at once: a second thread sets a double parameter 500 times
// while the test's own thread processes the same image 500 times. Both loops count refused calls
// in one atomic counter. After the join the last value set, 499, must read back, and the
// destination must equal the image's bytes from its data offset on.
TEST(StageConcurrency, ParametersSetWhileImagesAreProcessed) {
  ImageProcessor stage;
  ASSERT_EQ(KVPR_OK, stage.SetProcessorType(KVP_PROC_TYPE_Copy));
  ASSERT_EQ(KVPR_OK, stage.SetThreadsCount(2));
  ASSERT_EQ(KVPR_OK, stage.Initialize());

  kvtest::AttachedImage input(kvtest::kMono8, 64, 16);
  input.FillPattern();
  std::vector<uint8_t> destination(input.image_size());
  input.buffer.external_output = destination.data();
  stage.SetInputBuffer(&input.buffer);
  stage.SetOutputBuffer(&input.buffer);
  stage.SetInPlaceProcessing(true);

  std::atomic<int> failures{0};
  std::thread setter([&] {
    for (int i = 0; i < 500; ++i) {
      if (stage.SetParamDouble("Gain", i) != KVPR_OK) ++failures;
    }
  });
  for (int i = 0; i < 500; ++i) {
    if (stage.ProcessImage() != KVPR_OK) ++failures;
  }
  // Joined before the checks, so the setter's last write is finished and the reads below have the
  // stage to themselves.
  setter.join();
  EXPECT_EQ(0, failures.load());
  double gain = 0;
  ASSERT_EQ(KVPR_OK, stage.GetParamDouble("Gain", &gain));
  EXPECT_EQ(499.0, gain);
  EXPECT_EQ(0, std::memcmp(destination.data(), input.buffer.data + input.buffer.data_offset,
                           destination.size()));
}

}  // namespace

}  // namespace stage_concurrent_params_test
