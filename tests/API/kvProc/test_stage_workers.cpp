// Worker threads of a stage: how many run, how partitions are run on them,
// how their results combine, and what a throwing or miscounting processor
// does.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "API/kvProc/processing/ImageProcessor.h"
#include "tests/API/kvProc/stage_test_support.h"
#include "tests/support/log_capture.h"

namespace stage_workers_test {

namespace {

using kvtest::AttachedImage;
using kvtest::CountThreads;
using kvtest::kMono8;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the partitions of the last image did.
struct Record {
  std::atomic<int> calls{0};
  pthread_t threads[kMaxProcessorThreads];
  std::atomic<int> seen[kMaxProcessorThreads];
  int32_t results[kMaxProcessorThreads] = {};
  uint32_t partitions = 0;  // 0: PrepareProcessing leaves the count alone
  uint64_t image_bytes = 0;  // the image size FittedPrepare splits
  int throw_at = -1;
  bool throw_non_standard = false;
};
Record* g_record = nullptr;

int32_t AcceptAll(ImageProcessor*, uint32_t, uint32_t) { return KVPR_OK; }

int32_t RecordingPrepare(ImageProcessor* stage) {
  if (g_record->partitions != 0) stage->active_partitions = g_record->partitions;
  return KVPR_OK;
}

// As the stages of the chain do: the image split by its size.
int32_t FittedPrepare(ImageProcessor* stage) {
  stage->active_partitions =
      stage->PartitionsForImage(stage->requested_workers, g_record->image_bytes);
  return KVPR_OK;
}

int32_t RecordingPartition(PartitionContext* context) {
  const int index = context->index;
  g_record->calls.fetch_add(1);
  g_record->threads[index] = pthread_self();
  g_record->seen[index].fetch_add(1);
  if (index == g_record->throw_at) {
    if (g_record->throw_non_standard) throw 17;
    throw std::runtime_error("partition failed");
  }
  return g_record->results[index];
}

class StageWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& s : record.seen) s.store(0);
    g_record = &record;
    baseline = CountThreads();
    ASSERT_GT(baseline, 0);
  }
  void TearDown() override { g_record = nullptr; }

  // A stage whose processor records its partitions.
  std::unique_ptr<ImageProcessor> MakeStage(uint32_t workers) {
    auto stage = std::make_unique<ImageProcessor>();
    stage->slots.IsCapableProcessingFormats = AcceptAll;
    stage->slots.PrepareProcessing = RecordingPrepare;
    stage->slots.ProcessPartition = RecordingPartition;
    stage->SetInputBuffer(&input.buffer);
    stage->SetOutputBuffer(&output.buffer);
    EXPECT_EQ(stage->SetThreadsCount(workers), KVPR_OK);
    EXPECT_EQ(stage->Initialize(), KVPR_OK);
    return stage;
  }
  void ResetRecord() {
    record.calls.store(0);
    for (auto& s : record.seen) s.store(0);
  }

  Record record;
  AttachedImage input{kMono8, 32, 8};
  AttachedImage output{kMono8, 32, 8};
  int baseline = 0;
};

TEST_F(StageWorkers, CountAboveEightStartsEightAndSaysSo) {
  ImageProcessor stage;
  int32_t result = KVPR_INVALID_ARG;
  std::string log = kvtest::LoggedAt(1, [&] { result = stage.SetThreadsCount(12); });
  EXPECT_EQ(result, KVPR_OK);
  EXPECT_TRUE(Contains(log, "ImageProcessor::Number of threads limited to 8\n")) << log;
  EXPECT_EQ(stage.requested_workers, 8u);
  EXPECT_EQ(stage.active_partitions, 8u);
  EXPECT_EQ(stage.workers_started, 1);
  EXPECT_EQ(CountThreads() - baseline, 8);
  ASSERT_EQ(stage.Stop(), KVPR_OK);
  EXPECT_EQ(CountThreads(), baseline);
  EXPECT_EQ(stage.requested_workers, 0u);
  EXPECT_EQ(stage.active_partitions, 0u);
  EXPECT_EQ(stage.workers_started, 0);
}

TEST_F(StageWorkers, NoWorkersRunsOnePartitionOnTheCallingThread) {
  auto stage = MakeStage(0);
  EXPECT_EQ(CountThreads(), baseline);
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(record.calls.load(), 1);
  EXPECT_TRUE(pthread_equal(record.threads[0], pthread_self()));
}

TEST_F(StageWorkers, SecondCountReplacesTheRunningWorkers) {
  ImageProcessor stage;
  ASSERT_EQ(stage.SetThreadsCount(4), KVPR_OK);
  EXPECT_EQ(CountThreads() - baseline, 4);
  ASSERT_EQ(stage.SetThreadsCount(2), KVPR_OK);
  EXPECT_EQ(CountThreads() - baseline, 2);
  ASSERT_EQ(stage.SetThreadsCount(0), KVPR_OK);
  EXPECT_EQ(CountThreads(), baseline);
  ASSERT_EQ(stage.SetThreadsCount(3), KVPR_OK);
  EXPECT_EQ(CountThreads() - baseline, 3);
}

TEST_F(StageWorkers, DestructionEndsTheWorkers) {
  {
    ImageProcessor stage;
    ASSERT_EQ(stage.SetThreadsCount(5), KVPR_OK);
    EXPECT_EQ(CountThreads() - baseline, 5);
  }
  EXPECT_EQ(CountThreads(), baseline);
}

TEST_F(StageWorkers, DisablingStopsTheWorkersAndEnablingStartsThem) {
  auto stage = MakeStage(3);
  EXPECT_EQ(CountThreads() - baseline, 3);
  ASSERT_EQ(stage->SetExecutionEnabled(false), KVPR_OK);
  EXPECT_EQ(CountThreads(), baseline);
  EXPECT_EQ(stage->ProcessImage(), KVPR_PROCESSOR_EXECUTION_DISABLED);
  ASSERT_EQ(stage->SetExecutionEnabled(true), KVPR_OK);
  EXPECT_EQ(CountThreads() - baseline, 3);
  ASSERT_EQ(stage->SetExecutionEnabled(true), KVPR_OK);  // already running: nothing new
  EXPECT_EQ(CountThreads() - baseline, 3);
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(record.calls.load(), 3);
}

// With workers and a prepare slot that leaves the count alone, each started
// worker runs its own partition once per image, none on the caller.
TEST_F(StageWorkers, EachWorkerRunsItsOwnPartitionPerImage) {
  auto stage = MakeStage(5);
  for (int image = 1; image <= 3; ++image) {
    ResetRecord();
    ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
    EXPECT_EQ(record.calls.load(), 5);
    std::set<pthread_t> threads;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(record.seen[i].load(), 1) << i;
      EXPECT_FALSE(pthread_equal(record.threads[i], pthread_self()));
      threads.insert(record.threads[i]);
    }
    EXPECT_EQ(threads.size(), 5u);
    EXPECT_EQ(stage->state, ImageProcessor::kStatePrepared);
  }
}

TEST_F(StageWorkers, LastFailingPartitionInIndexOrderGivesTheResult) {
  auto stage = MakeStage(4);
  record.results[1] = KVPR_PROCESSING_ERROR;
  record.results[3] = KVPR_NOT_SUPPORTED;
  EXPECT_EQ(stage->ProcessImage(), KVPR_NOT_SUPPORTED);
  EXPECT_EQ(record.calls.load(), 4);  // a failure stops no other partition

  record.results[3] = KVPR_OK;
  EXPECT_EQ(stage->ProcessImage(), KVPR_PROCESSING_ERROR);
  record.results[1] = KVPR_OK;
  EXPECT_EQ(stage->ProcessImage(), KVPR_OK);
}

TEST_F(StageWorkers, FewerPartitionsThanWorkersRunOnlyThose) {
  auto stage = MakeStage(6);
  record.partitions = 2;
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(record.calls.load(), 2);
  EXPECT_EQ(record.seen[0].load(), 1);
  EXPECT_EQ(record.seen[1].load(), 1);
  record.partitions = 1;  // one partition: the calling thread
  ResetRecord();
  ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(record.calls.load(), 1);
  EXPECT_TRUE(pthread_equal(record.threads[0], pthread_self()));
}

TEST_F(StageWorkers, ThrowingPartitionOnAWorkerFailsTheImageOnly) {
  auto stage = MakeStage(3);
  record.throw_at = 1;
  int32_t result = KVPR_OK;
  std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_PROCESSING_ERROR);
  EXPECT_TRUE(Contains(log, "Image Processing Error: partition failed\n")) << log;
  EXPECT_EQ(record.calls.load(), 3);

  record.throw_non_standard = true;
  log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_PROCESSING_ERROR);
  EXPECT_TRUE(Contains(log, "Processing general Error\n")) << log;

  // The workers are still there and the next image runs.
  record.throw_at = -1;
  ResetRecord();
  EXPECT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(record.calls.load(), 3);
  EXPECT_EQ(CountThreads() - baseline, 3);
}

TEST_F(StageWorkers, ThrowingPartitionOnTheCallingThreadIsCaughtToo) {
  auto stage = MakeStage(0);
  record.throw_at = 0;
  int32_t result = KVPR_OK;
  std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_PROCESSING_ERROR);
  EXPECT_TRUE(Contains(log, "Image Processing Error: partition failed\n")) << log;
  EXPECT_EQ(stage->state, ImageProcessor::kStatePrepared);
  record.throw_at = -1;
  EXPECT_EQ(stage->ProcessImage(), KVPR_OK);
}

int32_t ThrowingPost(void*) { throw std::runtime_error("post failed"); }

TEST_F(StageWorkers, ThrowingPostCallbackIsCaught) {
  auto stage = MakeStage(2);
  stage->post_process_callback = ThrowingPost;
  int32_t result = KVPR_OK;
  std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_PROCESSING_ERROR);
  EXPECT_TRUE(Contains(log, "Image Processing Error: post failed\n")) << log;
}

TEST_F(StageWorkers, MorePartitionsThanStartedWorkersAreRefused) {
  auto stage = MakeStage(2);
  record.partitions = 5;
  int32_t result = KVPR_OK;
  std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_PROCESSING_ERROR);
  EXPECT_TRUE(Contains(log, "ImageProcessor::ProcessImage Error - 5 partitions but 2 workers "
                            "started by proc type:0\n"))
      << log;
  EXPECT_EQ(record.calls.load(), 0);

  // A stage with workers requested but stopped has none to run them on.
  record.partitions = 2;
  stage->StopThreads();
  log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_PROCESSING_ERROR);
  EXPECT_TRUE(Contains(log, "2 partitions but 0 workers")) << log;
  EXPECT_EQ(record.calls.load(), 0);

  ASSERT_EQ(stage->Start(), KVPR_OK);
  EXPECT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(record.calls.load(), 2);
}

TEST(StagePartitionsForImage, OneShareEachWithinThePartitionsAndProcessors) {
  const uint32_t cpus = ImageProcessor_UsableProcessors();
  ASSERT_GE(cpus, 1u);
  struct Case {
    uint64_t share;
    uint32_t partitions;
    uint64_t bytes;
    uint32_t expected;  // before the processors' limit
  };
  constexpr uint64_t kShare = 1000;
  const Case cases[] = {
      // Not fitted: the count as it is, one for fewer than two.
      {0, 8, 1, 8},
      {0, 5, 1u << 30, 5},
      {0, 0, 1u << 30, 1},
      {0, 1, 1u << 30, 1},
      // Fitted: one per whole share, at least one, at most the partitions.
      {kShare, 8, 0, 1},
      {kShare, 8, kShare - 1, 1},
      {kShare, 8, 2 * kShare - 1, 1},
      {kShare, 8, 2 * kShare, 2},
      {kShare, 8, 5 * kShare + 999, 5},
      {kShare, 8, 1000 * kShare, 8},
      {kShare, 3, 1000 * kShare, 3},
      {kShare, 1, 1000 * kShare, 1},
      {kShare, 0, 1000 * kShare, 1},
      {1, 8, UINT64_MAX, 8},  // no wrap on the largest size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "share " << c.share << ", " << c.partitions
                                    << " partitions, " << c.bytes << " bytes");
    ImageProcessor stage;
    stage.partition_share_bytes = c.share;
    const uint32_t expected = c.share == 0 ? c.expected : std::min(c.expected, cpus);
    EXPECT_EQ(stage.PartitionsForImage(c.partitions, c.bytes), expected);
  }
}

// A stage fitted to its images keeps every worker it started; an image
// wakes only as many as it has shares, less the first partition, which the
// calling thread runs instead of waiting.
TEST_F(StageWorkers, AFittedStageWakesOnlyTheWorkersItsImageNeeds) {
  auto stage = MakeStage(6);
  stage->slots.PrepareProcessing = FittedPrepare;
  stage->partition_share_bytes = 1000;
  HANDLE workers[kMaxProcessorThreads];
  std::copy(std::begin(stage->worker_threads), std::end(stage->worker_threads), workers);
  const uint32_t cpus = ImageProcessor_UsableProcessors();
  for (const uint64_t bytes : {500ull, 3000ull, 100000ull, 10ull}) {
    SCOPED_TRACE(bytes);
    ResetRecord();
    record.image_bytes = bytes;
    ASSERT_EQ(stage->ProcessImage(), KVPR_OK);
    const uint32_t expected =
        std::min<uint32_t>({static_cast<uint32_t>(std::max<uint64_t>(bytes / 1000, 1)), 6, cpus});
    ASSERT_EQ(stage->active_partitions, expected);
    EXPECT_EQ(record.calls.load(), static_cast<int>(expected));
    EXPECT_TRUE(pthread_equal(record.threads[0], pthread_self()));
    std::set<pthread_t> threads;
    for (uint32_t i = 0; i < expected; ++i) {
      EXPECT_EQ(record.seen[i].load(), 1) << i;
      threads.insert(record.threads[i]);
      if (i != 0) {
        EXPECT_FALSE(pthread_equal(record.threads[i], pthread_self())) << i;
      }
    }
    EXPECT_EQ(threads.size(), expected);
    EXPECT_EQ(CountThreads() - baseline, 6);
    EXPECT_TRUE(std::equal(std::begin(workers), std::end(workers),
                           std::begin(stage->worker_threads)));
    EXPECT_EQ(stage->state, ImageProcessor::kStatePrepared);
  }
}

// The calling thread's partition counts like any other: the last failing
// partition in index order gives the image's result, a throw on the caller
// fails the image only, and the workers run their partitions regardless.
TEST_F(StageWorkers, AFittedStageCombinesTheCallersPartitionWithTheWorkers) {
  if (ImageProcessor_UsableProcessors() < 3) GTEST_SKIP() << "fewer than three processors";
  auto stage = MakeStage(3);
  stage->slots.PrepareProcessing = FittedPrepare;
  stage->partition_share_bytes = 1;
  record.image_bytes = 3;
  record.results[0] = KVPR_PROCESSING_ERROR;
  EXPECT_EQ(stage->ProcessImage(), KVPR_PROCESSING_ERROR);
  EXPECT_EQ(record.calls.load(), 3);
  record.results[2] = KVPR_NOT_SUPPORTED;
  EXPECT_EQ(stage->ProcessImage(), KVPR_NOT_SUPPORTED);
  record.results[0] = KVPR_OK;
  record.results[2] = KVPR_OK;
  record.throw_at = 0;
  ResetRecord();
  int32_t result = KVPR_OK;
  std::string log = kvtest::LoggedAt(4, [&] { result = stage->ProcessImage(); });
  EXPECT_EQ(result, KVPR_PROCESSING_ERROR);
  EXPECT_TRUE(Contains(log, "Image Processing Error: partition failed\n")) << log;
  EXPECT_EQ(record.calls.load(), 3);
  record.throw_at = -1;
  ResetRecord();
  EXPECT_EQ(stage->ProcessImage(), KVPR_OK);
  EXPECT_EQ(record.calls.load(), 3);
}

TEST_F(StageWorkers, StartLogsAndContextsNameTheirWorker) {
  ImageProcessor stage;
  stage.requested_workers = 3;
  std::string log = kvtest::LoggedAt(1, [&] { EXPECT_EQ(stage.Start(), KVPR_OK); });
  EXPECT_TRUE(Contains(log, "ImageProcessor::Start type:0 starting...\n"));
  EXPECT_TRUE(Contains(log, "ImageProcessor::Start done\n"));
  for (uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stage.partition_contexts[i].owner, &stage);
    EXPECT_EQ(stage.partition_contexts[i].index, i);
    EXPECT_EQ(stage.partition_contexts[i].running.load(), 1);
  }
  stage.StopThreads();
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(stage.partition_contexts[i].running.load(), 0);
}

}  // namespace

namespace {

// A clock for the calling thread on which every reading is 20 s after the
// previous one: every bounded wait of that thread gives up at once, before
// a freshly created worker has had time to report.
DWORD JumpingTick(void* context) {
  auto* now = static_cast<DWORD*>(context);
  *now += 20000;
  return *now;
}
void NoSleep(void*, DWORD) {}

// A worker that reports running only after the stop gave up waiting for it
// still ends: the stop never waits for ever on a worker it has not reached.
TEST_F(StageWorkers, WorkersThatReportAfterTheStopGaveUpStillEnd) {
  DWORD now = 0;
  const KvThreadClock jumping = {JumpingTick, NoSleep, &now};
  const KvThreadClock* previous = SetThreadClock(&jumping);
  for (int round = 0; round < 20; ++round) {
    ImageProcessor stage;
    kvtest::LoggedAt(0, [&] { stage.SetThreadsCount(8); });
  }
  SetThreadClock(previous);
  EXPECT_EQ(CountThreads(), baseline);
}

}  // namespace
}  // namespace stage_workers_test
