// Who does the work of an image: the stages and the safe policy's copy run
// an image that one share holds on the caller's thread, whatever
// proc_num_threads says, and spread larger images over workers, at most
// proc_num_threads and at most the processors the process may use; a
// stage's workers are restarted only when their number changes.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/interfaces/02_mid/kvfapi_Device.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApi.h"
#include "tests/API/kvFAPI/simulated_device_fixture.h"

namespace test_image_workers_simulator_test {
namespace {

using simdevice::kWaitMs;

constexpr uint64_t kShare = kvFAPI_kWorkerShareBytes;
// Stages that run with workers when the chain gives them any.
constexpr uint32_t kMultiThreaded[] = {24, 33, 29, 31, 36, 22, 28, 32, 30};
// Of them, those that compute per pixel (reconstruction, resize, flat
// field, demosaic, colour management): a smaller share per worker.
constexpr uint32_t kComputing[] = {33, 31, 28, 32, 30};

uint64_t ShareOf(uint32_t type) {
  for (uint32_t computing : kComputing) {
    if (computing == type) return kvFAPI_kComputeShareBytes;
  }
  return kShare;
}

TEST(WorkersForImage, OneSharePerWorkerWithinThreadsAndProcessors) {
  struct Case {
    uint64_t bytes;
    int32_t threads;
    uint32_t cpus;
    uint32_t workers;
  };
  const Case cases[] = {
      {0, 8, 8, 0},
      {kShare - 1, 8, 8, 0},
      {2 * kShare - 1, 8, 8, 0},  // one share: the caller alone
      {2 * kShare, 8, 8, 2},
      {5 * kShare + 7, 8, 8, 5},
      {40 * kShare, 8, 2, 2},    // the processors the process may use
      {40 * kShare, 3, 8, 3},    // proc_num_threads
      {40 * kShare, 16, 16, 8},  // the stages' limit
      {40 * kShare, 1, 8, 0},
      {40 * kShare, 0, 8, 0},
      {40 * kShare, -4, 8, 0},
      {40 * kShare, 8, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, " << c.threads << " threads, "
                                    << c.cpus << " cpus");
    EXPECT_EQ(c.workers, kvFAPI_WorkersForImage(c.bytes, c.threads, c.cpus));
  }
}

// A stage that computes per pixel takes workers for images far below the
// share of a stage that only moves bytes: a 5-megapixel Bayer frame is
// shared out to the demosaic's workers, not left to the caller's thread.
TEST(WorkersForImage, ComputingStagesShareSmallerImages) {
  constexpr uint64_t kFiveMegapixels = 2448ull * 2048;
  EXPECT_EQ(0u, kvFAPI_WorkersForImage(kFiveMegapixels, 8, 8));
  EXPECT_EQ(8u, kvFAPI_WorkersForImage(kFiveMegapixels, 8, 8, kvFAPI_kComputeShareBytes));
  EXPECT_EQ(2u, kvFAPI_WorkersForImage(kFiveMegapixels, 8, 2, kvFAPI_kComputeShareBytes));
  EXPECT_EQ(0u, kvFAPI_WorkersForImage(kvFAPI_kComputeShareBytes, 8, 8,
                                       kvFAPI_kComputeShareBytes));
  EXPECT_EQ(0u, kvFAPI_WorkersForImage(kFiveMegapixels, 8, 8, 0));
}

class ImageWorkers : public simdevice::SimulatedDevice {
 protected:
  // A Mono16 image made from 12-bit packed frames, safe policy, with eight
  // processing threads asked for: the stages are created with eight
  // workers each.
  void StartMono16() {
    model().proc_num_threads.value = 8;
    ASSERT_EQ(KV_OK, SetInt("transport_pixel_format", simdevice::kMono12p));
    ASSERT_EQ(KV_OK, SetInt("imgdataformat", KV_MONO16));
    ASSERT_EQ(KV_OK, SetInt("buffer_policy", KV_BP_SAFE));
    ASSERT_EQ(KV_OK, kvStartAcquisition(handle_));
    started_ = true;
  }
  void TearDown() override {
    if (started_) kvStopAcquisition(handle_);
    SimulatedDevice::TearDown();
  }
  std::vector<ImageProcessor*> EnabledMultiThreadedStages() {
    std::vector<ImageProcessor*> stages;
    for (uint32_t type : kMultiThreaded) {
      ImageProcessor* stage = Stage(type);
      if (stage != nullptr && stage->execution_enabled != 0) stages.push_back(stage);
    }
    return stages;
  }
  bool started_ = false;
};

TEST_F(ImageWorkers, AFrameOneShareHoldsIsProcessedAndCopiedWithoutWorkers) {
  StartMono16();
  const uint64_t frame_bytes = uint64_t{simdevice::kSensorWidth} * simdevice::kSensorHeight * 2;
  ASSERT_LT(frame_bytes, 2 * kShare);
  KV_IMG image = Record();
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  EXPECT_EQ(frame_bytes, image.image_data_size);
  const std::vector<ImageProcessor*> stages = EnabledMultiThreadedStages();
  ASSERT_FALSE(stages.empty());
  for (ImageProcessor* stage : stages) {
    SCOPED_TRACE(stage->GetProcessorType());
    EXPECT_EQ(0u, stage->requested_workers);
    EXPECT_EQ(nullptr, stage->worker_threads[0]);
  }
  ASSERT_NE(nullptr, device().copy_processor_);
  EXPECT_EQ(0u, device().copy_processor_->requested_workers);
  EXPECT_EQ(nullptr, device().copy_processor_->worker_threads[0]);
  // A second image leaves it so.
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  for (ImageProcessor* stage : stages) EXPECT_EQ(0u, stage->requested_workers);
}

TEST_F(ImageWorkers, LargerImagesGetWorkersThatStayWhileTheirNumberHolds) {
  StartMono16();
  KV_IMG image = Record();
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  const uint64_t large = 64 * kShare;
  auto expected_for = [](uint64_t bytes, const ImageProcessor* stage) {
    return kvFAPI_WorkersForImage(bytes, 8, kvFAPI_UsableCpus(),
                                  ShareOf(stage->GetProcessorType()));
  };

  device().LockAcquisition();
  ASSERT_EQ(KV_OK, FitProcessorsWorkers(&device(), large));
  const std::vector<ImageProcessor*> stages = EnabledMultiThreadedStages();
  ASSERT_FALSE(stages.empty());
  std::vector<HANDLE> first_workers;
  for (ImageProcessor* stage : stages) {
    SCOPED_TRACE(stage->GetProcessorType());
    EXPECT_EQ(expected_for(large, stage), stage->requested_workers);
    first_workers.push_back(stage->worker_threads[0]);
  }
  // The same size again: the same workers, none restarted.
  ASSERT_EQ(KV_OK, FitProcessorsWorkers(&device(), large));
  for (size_t i = 0; i < stages.size(); ++i) {
    EXPECT_EQ(first_workers[i], stages[i]->worker_threads[0]) << stages[i]->GetProcessorType();
  }
  // Back to a small image: the caller's thread alone.
  ASSERT_EQ(KV_OK, FitProcessorsWorkers(&device(), kvFAPI_kComputeShareBytes));
  for (ImageProcessor* stage : stages) EXPECT_EQ(0u, stage->requested_workers);
  device().UnlockAcquisition();

  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  EXPECT_EQ(uint64_t{simdevice::kSensorWidth} * simdevice::kSensorHeight * 2,
            image.image_data_size);
}

}  // namespace
}  // namespace test_image_workers_simulator_test
