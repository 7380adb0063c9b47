// Who does the work of an image: the stages and the safe policy's copy run
// an image that one share holds on the caller's thread, whatever
// proc_num_threads says, and spread larger images over workers, at most
// proc_num_threads and at most the processors the process may use; a
// stage's workers are restarted only when their number changes.
#include <algorithm>
#include <cstdint>
#include <iterator>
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
// field, demosaic, colour management): a smaller share per partition.
constexpr uint32_t kComputing[] = {33, 31, 28, 32, 30};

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

// A frame that one share holds is copied on the caller's thread; the
// stages keep the workers they were created with from image to image (a
// restart between two images held the image back until frames were lost).
TEST_F(ImageWorkers, ASmallFrameIsCopiedWithoutWorkersAndTheStagesKeepTheirs) {
  StartMono16();
  const uint64_t frame_bytes = uint64_t{simdevice::kSensorWidth} * simdevice::kSensorHeight * 2;
  ASSERT_LT(frame_bytes, 2 * kShare);
  KV_IMG image = Record();
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  EXPECT_EQ(frame_bytes, image.image_data_size);
  const std::vector<ImageProcessor*> stages = EnabledMultiThreadedStages();
  ASSERT_FALSE(stages.empty());
  std::vector<uint32_t> workers;
  for (ImageProcessor* stage : stages) {
    SCOPED_TRACE(stage->GetProcessorType());
    EXPECT_EQ(8u, stage->requested_workers);
    workers.push_back(stage->requested_workers);
  }
  ASSERT_NE(nullptr, device().copy_processor_);
  EXPECT_EQ(0u, device().copy_processor_->requested_workers);
  EXPECT_EQ(nullptr, device().copy_processor_->worker_threads[0]);
  // A second image leaves it so.
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  for (size_t i = 0; i < stages.size(); ++i) {
    EXPECT_EQ(workers[i], stages[i]->requested_workers) << stages[i]->GetProcessorType();
  }
  EXPECT_EQ(0u, device().copy_processor_->requested_workers);
}

// The stages keep all their workers but split each image by its size: the
// unpacker of the sensor's 1024 x 512 frame (1 MiB of 16-bit words) takes
// one partition per share of it, and the same workers serve every image.
TEST_F(ImageWorkers, TheStagesSplitEachImageByItsSizeOverTheWorkersTheyStarted) {
  StartMono16();
  KV_IMG image = Record();
  ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
  for (uint32_t type : kMultiThreaded) {
    SCOPED_TRACE(type);
    const ImageProcessor* stage = Stage(type);
    ASSERT_NE(nullptr, stage);
    const bool computing = std::find(std::begin(kComputing), std::end(kComputing), type) !=
                           std::end(kComputing);
    EXPECT_EQ(computing ? kvFAPI_kComputeShareBytes : kvFAPI_kMoveShareBytes,
              stage->partition_share_bytes);
  }
  ImageProcessor* unpacker = Stage(24);
  ASSERT_NE(nullptr, unpacker);
  ASSERT_NE(0, unpacker->execution_enabled);
  ASSERT_EQ(8u, unpacker->requested_workers);
  const uint64_t frame_bytes = uint64_t{simdevice::kSensorWidth} * simdevice::kSensorHeight * 2;
  ASSERT_EQ(frame_bytes, image.image_data_size);
  const uint32_t expected =
      std::min<uint32_t>({static_cast<uint32_t>(frame_bytes / kvFAPI_kMoveShareBytes), 8u,
                          ImageProcessor_UsableProcessors()});
  ASSERT_GE(frame_bytes / kvFAPI_kMoveShareBytes, 2u);
  EXPECT_EQ(expected, unpacker->active_partitions);
  HANDLE workers[kMaxProcessorThreads];
  std::copy(std::begin(unpacker->worker_threads), std::end(unpacker->worker_threads), workers);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(KV_OK, kvGetImage(handle_, kWaitMs, &image));
    EXPECT_EQ(expected, unpacker->active_partitions);
    EXPECT_TRUE(std::equal(std::begin(workers), std::end(workers),
                           std::begin(unpacker->worker_threads)));
  }
}

}  // namespace
}  // namespace test_image_workers_simulator_test
