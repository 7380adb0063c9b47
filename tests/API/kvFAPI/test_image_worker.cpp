// The image worker over the fake producer: what one filled buffer does to
// the ring (metadata, drop policy, re-queue order, refusals), the worker
// thread's answers to the event results, and acquisition start and stop
// around it, failures included.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "API/kvFAPI/camera_model/kvfapi_get_table.h"
#include "tests/API/kvFAPI/acquisition_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using acqtest::AcquisitionFixture;

// One ring position as the worker left it.
uint64_t FrameIdOf(const ImageBuffer* buffer) {
  return static_cast<uint64_t>(buffer->secondary.reserved_value);
}

// ---- one filled buffer at a time --------------------------------------

class NewBuffer : public AcquisitionFixture {
 protected:
  static constexpr uint32_t kBuffers = 8;
  static constexpr uint32_t kQueued = 3;
  void SetUp() override {
    Camera(4096, 0, 1000, kQueued);
    Budget(kBuffers * 4096);
    ASSERT_EQ(KV_OK, device_->AllocateBuffers());
    handles_ = port_.announced();
    for (uint32_t i = 0; i < kBuffers; ++i) {
      port_.SetBufferInfoOf(handles_[i], acqtest::kInfoFrameId, 100 + i);
    }
  }
  // Delivers ring buffers first..first+count-1 (wrapping), in order.
  void DeliverInOrder(uint32_t first, uint32_t count) {
    for (uint32_t n = 0; n < count; ++n) {
      ASSERT_EQ(KV_OK, ReceiveIndex((first + n) % kBuffers)) << n;
    }
  }
  std::vector<BUFFER_HANDLE> handles_;
};

TEST_F(NewBuffer, AFullBufferIsDescribedPublishedAndAnotherQueuedInRingOrder) {
  port_.SetBufferInfo(acqtest::kInfoDimensionWord, 77);
  port_.SetBufferInfo(acqtest::kInfoConcatenatedMode, 3);
  port_.SetBufferInfo(acqtest::kInfoConcatenatedCount, 4);
  worker().absolute_offset_x.store(16);
  worker().absolute_offset_y.store(8);
  DeliverInOrder(0, 2);
  EXPECT_EQ(2u, ring().GetFullCount());
  // Allocation fills the transport up to its limit of three; each published
  // buffer leaves it one short, and it is topped up to the limit again from
  // the next ring slot on (never past the slots not holding an image), in
  // ring order.
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4}), QueuedIndices());

  ImageBuffer* buffer = RingBuffer(1);
  EXPECT_EQ(ImageBuffer::kStateFilled, buffer->state);
  const ImageBufferDimensions& d = buffer->dimensions;
  EXPECT_EQ(60, d.ActiveAreaWidth);
  EXPECT_EQ(2, d.Area0Left);
  EXPECT_EQ(1, d.Area1Left);
  EXPECT_EQ(3, d.Area0Right);
  EXPECT_EQ(66, d.TotalWidth);
  EXPECT_EQ(14, d.ActiveAreaHeight);
  EXPECT_EQ(1, d.Area0Top);
  EXPECT_EQ(15, d.TotalHeight);
  EXPECT_EQ(8, d.LinePadding);
  EXPECT_EQ(77, d.ReadoutLayout);
  EXPECT_EQ(acqtest::kMono12Packed, buffer->pixel_format);
  EXPECT_EQ(9u, buffer->frame_code);
  EXPECT_EQ(64u, buffer->black_level);
  EXPECT_FLOAT_EQ(4.0f, buffer->gain_ratio);
  EXPECT_EQ(100u, buffer->lg_black_level);
  EXPECT_EQ(200u, buffer->hg_black_level);
  EXPECT_EQ(1000u, buffer->lg_range);
  EXPECT_EQ(3000u, buffer->hg_range);
  EXPECT_EQ(4u, buffer->frame_count);
  EXPECT_EQ(1, buffer->multi_frame);
  EXPECT_EQ((std::vector<uint32_t>{21, 22, 23, 24}),
            std::vector<uint32_t>(buffer->sequence_info, buffer->sequence_info + 4));
  const SecondaryDataInfo& s = buffer->secondary;
  EXPECT_EQ(101u, FrameIdOf(buffer));
  EXPECT_EQ(123456789u, s.timestamp_ns);
  EXPECT_EQ(1500u, s.frame_word);  // exposure
  EXPECT_DOUBLE_EQ(2.5, s.value);  // gain
  EXPECT_EQ(1, s.value_valid);
  EXPECT_EQ(5u, s.further_word);  // input levels
  EXPECT_EQ(4095u, s.transport_saturation);
  EXPECT_EQ(16u, s.AbsoluteOffsetX);
  EXPECT_EQ(8u, s.AbsoluteOffsetY);
  EXPECT_FLOAT_EQ(1.0f, s.DownsamplingX);
}

TEST_F(NewBuffer, TheDropPolicyKeepsTheRingBelowItsLimit) {
  const struct {
    const char* what;
    int32_t queue_size;
    int32_t recent_frame;
    uint32_t deliveries;
    uint32_t full;
    uint32_t skipped;
  } rows[] = {
      {"under the queue size", 4, 0, 3, 3, 0},
      {"oldest dropped at the queue size", 4, 0, 10, 4, 6},
      {"only the newest", 4, 1, 5, 1, 4},
      // A queue as long as the ring: the one free slot decides.
      {"no free slot left", 8, 0, 12, 7, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(KV_OK, device_->DeAllocateBuffers());
    Budget(100 * 4096);  // room for a queue of 8 in the budget
    Camera(4096, 0, kBuffers, kQueued);
    ASSERT_EQ(KV_OK, device_->AllocateBuffers());
    handles_.assign(port_.announced().end() - kBuffers, port_.announced().end());
    for (uint32_t i = 0; i < kBuffers; ++i) {
      port_.SetBufferInfoOf(handles_[i], acqtest::kInfoFrameId, i);
    }
    std::atomic_ref<uint32_t>(device_->gentl_->skipped_frames).store(0);
    model().buffers_queue_size.value = row.queue_size;
    model().recent_frame.value = row.recent_frame;
    for (uint32_t n = 0; n < row.deliveries; ++n) {
      ASSERT_EQ(KV_OK, Receive(handles_[n % kBuffers], RingBuffer(n % kBuffers))) << n;
    }
    EXPECT_EQ(row.full, ring().GetFullCount());
    EXPECT_EQ(row.skipped, Skipped());
    // The oldest image left is the first one not dropped.
    ImageBuffer* tail = nullptr;
    ASSERT_EQ(KVPR_OK, ring().GetTail(&tail));
    EXPECT_EQ(row.skipped % kBuffers, FrameIdOf(tail));
  }
}

TEST_F(NewBuffer, ABufferThatIsNotTheRingHeadIsRefusedAndChangesNothing) {
  DeliverInOrder(0, 1);
  const size_t queued = port_.queued().size();
  EXPECT_EQ(KV_INVALID_DATA, ReceiveIndex(2));
  EXPECT_EQ(KV_INVALID_DATA, Receive(handles_[1], nullptr));
  EXPECT_EQ(1u, ring().GetFullCount());
  EXPECT_EQ(queued, port_.queued().size());
  EXPECT_EQ(0u, Skipped());
  EXPECT_EQ(KV_OK, ReceiveIndex(1));  // the head is still where it was
  EXPECT_EQ(2u, ring().GetFullCount());
}

TEST_F(NewBuffer, IncompleteOrStaleBuffersArePublishedAsNotFullWithoutTheirInformation) {
  const struct {
    uint64_t new_data;
    uint64_t incomplete;
    uint32_t state;
  } rows[] = {
      {1, 0, ImageBuffer::kStateFilled},
      {0, 0, ImageBuffer::kStateFree},
      {1, 1, ImageBuffer::kStateFree},
      {0, 1, ImageBuffer::kStateFree},
  };
  uint32_t index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(index);
    port_.SetBufferInfoOf(handles_[index], acqtest::kInfoNewData, row.new_data);
    port_.SetBufferInfoOf(handles_[index], acqtest::kInfoIsIncomplete, row.incomplete);
    port_.ClearInfoRequests();
    ASSERT_EQ(KV_OK, ReceiveIndex(index));
    EXPECT_EQ(row.state, RingBuffer(index)->state);
    const std::vector<uint32_t> asked = port_.info_requests_copy();
    const bool described =
        std::find(asked.begin(), asked.end(), acqtest::kInfoWidth) != asked.end();
    EXPECT_EQ(row.state == ImageBuffer::kStateFilled, described);
    ++index;
  }
  EXPECT_EQ(4u, ring().GetFullCount());
}

TEST_F(NewBuffer, AProducerWithoutGainRatiosIsNotAskedForThemAgain) {
  port_.FailBufferInfo(acqtest::kInfoGainRatio, GC_ERR_NOT_IMPLEMENTED);
  port_.ClearInfoRequests();
  DeliverInOrder(0, 1);
  std::vector<uint32_t> asked = port_.info_requests_copy();
  const auto count = [&asked](uint32_t command) {
    return std::count(asked.begin(), asked.end(), command);
  };
  EXPECT_EQ(1, count(acqtest::kInfoGainRatio));
  EXPECT_EQ(0, count(acqtest::kInfoLowGainBlack));
  EXPECT_EQ(0, count(acqtest::kInfoHighGainRange));
  EXPECT_EQ(0, worker().extended_information);

  port_.ClearInfoRequests();
  DeliverInOrder(1, 1);
  asked = port_.info_requests_copy();
  EXPECT_EQ(0, count(acqtest::kInfoGainRatio));
  EXPECT_EQ(1, count(acqtest::kInfoWidth));
  EXPECT_EQ(2u, ring().GetFullCount());
}

TEST_F(NewBuffer, AFailedInformationReadLeavesTheRingUnchanged) {
  const uint32_t commands[] = {acqtest::kInfoNewData, acqtest::kInfoWidth,
                               acqtest::kInfoFrameId, acqtest::kInfoFurtherWords[2]};
  for (uint32_t command : commands) {
    SCOPED_TRACE(command);
    port_.FailBufferInfo(command, GC_ERR_IO);
    const size_t queued = port_.queued().size();
    EXPECT_EQ(KV_IO_WRONG, ReceiveIndex(0));
    EXPECT_EQ(0u, ring().GetFullCount());
    EXPECT_EQ(queued, port_.queued().size());
    port_.ClearBufferInfoFailures();
  }
  // A frame without a gain only has no valid gain.
  port_.FailBufferInfo(acqtest::kInfoFrameGain, GC_ERR_NOT_IMPLEMENTED);
  ASSERT_EQ(KV_OK, ReceiveIndex(0));
  EXPECT_EQ(0, RingBuffer(0)->secondary.value_valid);
  // A frame without width or height is refused.
  port_.SetBufferInfoOf(handles_[1], acqtest::kInfoHeight, 0);
  EXPECT_EQ(KV_INVALID_ARG, ReceiveIndex(1));
  EXPECT_EQ(1u, ring().GetFullCount());
}

TEST_F(NewBuffer, AFrameWhoseAreasAddUpPastTheRangeIsRefused) {
  // The producer's area words are each in range; their totals are not.
  const struct {
    const char* what;
    uint32_t command;
    uint64_t value;
    uint32_t second;
    uint64_t second_value;
  } rows[] = {
      {"width and left margin", acqtest::kInfoWidth, 0x7FFFFFFF, acqtest::kInfoArea0Left,
       0x7FFFFFFF},
      {"width sums to 2^32", acqtest::kInfoArea0Right, 0x7FFFFFFF, acqtest::kInfoArea1Left,
       0x7FFFFFFF},
      {"height and bottom margin", acqtest::kInfoHeight, 0x7FFFFFF0, acqtest::kInfoArea0Bottom,
       0x20},
  };
  const std::map<uint32_t, uint64_t> defaults = {
      {acqtest::kInfoWidth, 60},  {acqtest::kInfoArea0Left, 2},   {acqtest::kInfoArea0Right, 3},
      {acqtest::kInfoArea1Left, 1}, {acqtest::kInfoHeight, 14}, {acqtest::kInfoArea0Bottom, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    port_.SetBufferInfoOf(handles_[0], row.command, row.value);
    port_.SetBufferInfoOf(handles_[0], row.second, row.second_value);
    const size_t queued = port_.queued().size();
    EXPECT_EQ(KV_INVALID_ARG, ReceiveIndex(0));
    EXPECT_EQ(0u, ring().GetFullCount());
    EXPECT_EQ(queued, port_.queued().size());
    // Back to the frame every buffer describes.
    port_.SetBufferInfoOf(handles_[0], row.command, defaults.at(row.command));
    port_.SetBufferInfoOf(handles_[0], row.second, defaults.at(row.second));
  }
  // The largest width that fits is described whole.
  port_.SetBufferInfoOf(handles_[0], acqtest::kInfoWidth, 0x7FFFFFFF - 6);
  ASSERT_EQ(KV_OK, ReceiveIndex(0));
  EXPECT_EQ(0x7FFFFFFF, RingBuffer(0)->dimensions.TotalWidth);
}

TEST_F(NewBuffer, ABufferTheImageRetrievalWorksOnIsNeverDropped) {
  // The retrieval marks the oldest image as being processed under the
  // ring's lock, reads it, then frees its slot.
  const auto take_tail = [this]() {
    ImageBuffer* tail = nullptr;
    ring().Lock();
    EXPECT_EQ(KVPR_OK, ring().GetTail(&tail));
    tail->SetStatus(ImageBuffer::kStateProcessing);
    ring().Unlock();
    return tail;
  };
  const auto release = [this](ImageBuffer* tail) {
    ring().Lock();
    tail->SetStatus(ImageBuffer::kStateFree);
    ring().GoNextTail();
    ring().Unlock();
  };

  // At the queue size the tail would give way; not while it is read.
  model().buffers_queue_size.value = 2;
  DeliverInOrder(0, 2);
  ImageBuffer* reading = take_tail();
  DeliverInOrder(2, 1);
  EXPECT_EQ(3u, ring().GetFullCount());
  EXPECT_EQ(0u, Skipped());
  release(reading);
  EXPECT_EQ(2u, ring().GetFullCount());

  // With no free slot left the worker waits for the retrieval to move on.
  model().buffers_queue_size.value = kBuffers;
  Budget(100 * 4096);
  DeliverInOrder(3, 5);  // 7 full: no free slot left
  ASSERT_EQ(7u, ring().GetFullCount());
  reading = take_tail();
  std::atomic<int32_t> result{-1};
  std::thread worker_thread([&] { result = ReceiveIndex(0); });
  // The worker has read everything of the frame and stands before
  // publishing it.
  ASSERT_TRUE(port_.WaitFor([](const FakeFeaturePort& port) {
    const auto& asked = port.info_requests();
    return std::count(asked.begin(), asked.end(), acqtest::kInfoFurtherWords[2]) == 9;
  }));
  release(reading);
  worker_thread.join();
  EXPECT_EQ(KV_OK, result.load());
  EXPECT_EQ(7u, ring().GetFullCount());
  EXPECT_EQ(0u, Skipped());
}

// ---- the worker thread ------------------------------------------------

class WorkerThread : public AcquisitionFixture {
 protected:
  static constexpr uint32_t kBuffers = 6;
  void SetUp() override {
    Camera(4096, 0, 1000, 2);
    Budget(kBuffers * 4096);
  }
  // Waits until the worker waits for an event with nothing left to do.
  bool Idle() {
    return port_.WaitFor([](const FakeFeaturePort& port) { return port.EventIdle(); });
  }
  bool WaitForWorkerEnd() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (worker().state.load() != 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  // Delivers the buffer at a ring index of the latest allocation.
  void DeliverIndex(uint32_t index) {
    const std::vector<BUFFER_HANDLE> handles = port_.announced();
    port_.Deliver(handles.at(handles.size() - kBuffers + index), RingBuffer(index));
  }
};

TEST_F(WorkerThread, StartRunsTheWorkerAndStopEndsEverythingItBegan) {
  ASSERT_EQ(KV_OK, device_->AcquisitionStart());
  EXPECT_EQ(1u, worker().state.load());
  EXPECT_EQ(1, model().acquisition_running);
  EXPECT_EQ(1u, port_.registrations());
  EXPECT_EQ(1u, port_.stream_starts());
  for (uint32_t i = 0; i < 3; ++i) DeliverIndex(i);
  ASSERT_TRUE(Idle());
  ring().Lock();
  EXPECT_EQ(3u, ring().GetFullCount());
  ring().Unlock();
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4}), QueuedIndices());

  ASSERT_EQ(KV_OK, device_->AcquisitionStop());
  EXPECT_EQ(0u, worker().state.load());
  EXPECT_EQ(nullptr, worker().thread);
  EXPECT_EQ(0, model().acquisition_running);
  EXPECT_EQ(1u, port_.unregistrations());
  EXPECT_EQ(1u, port_.stream_stops());
  EXPECT_EQ(kBuffers, port_.revoked().size());
  EXPECT_EQ(0u, ring().GetTotalBuffersCount());
  EXPECT_EQ(std::vector<uint32_t>{acqtest::kAllDiscard}, port_.flushes());
  EXPECT_EQ(0u, port_.operations_during_event_wait());
}

TEST_F(WorkerThread, EventResultsKeepTheWorkerRunningOrEndIt) {
  const struct {
    const char* what;
    GC_ERROR code;
    bool ends;
    uint8_t invalid_handle;
  } rows[] = {
      {"no data", GC_ERR_NO_DATA, false, 0},
      {"time-out", GC_ERR_TIMEOUT, false, 0},
      {"not initialised", GC_ERR_NOT_INITIALIZED, false, 0},
      {"invalid handle", GC_ERR_INVALID_HANDLE, true, 1},
      {"unknown result", GC_ERR_ABORT, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::atomic_ref<uint8_t>(device_->invalid_handle).store(0);
    ASSERT_EQ(KV_OK, device_->AcquisitionStart());
    port_.InjectEventResult(row.code);
    if (row.ends) {
      ASSERT_TRUE(WaitForWorkerEnd());
    } else {
      // The worker goes on: a delivery after the result is published.
      DeliverIndex(0);
      ASSERT_TRUE(Idle());
      ring().Lock();
      EXPECT_EQ(1u, ring().GetFullCount());
      ring().Unlock();
    }
    EXPECT_EQ(row.invalid_handle, std::atomic_ref<uint8_t>(device_->invalid_handle).load());
    // The stop collects a thread that ended by itself as well.
    ASSERT_EQ(KV_OK, device_->AcquisitionStop());
    EXPECT_EQ(nullptr, worker().thread);
    EXPECT_EQ(0u, ring().GetTotalBuffersCount());
  }
}

TEST_F(WorkerThread, AStartThatFailsAfterAllocatingUndoesEverything) {
  const struct {
    const char* what;
    std::function<void(FakeFeaturePort&)> fail;
    int32_t result;
  } rows[] = {
      {"event registration",
       [](FakeFeaturePort& port) { port.FailOperation("RegisterEvent", GC_ERR_IO); }, KV_IO_WRONG},
      {"no event handle", [](FakeFeaturePort& port) { port.RegisterWithoutHandle(); },
       KV_INVALID_ARG},
      {"stream start",
       [](FakeFeaturePort& port) { port.FailOperation("DSStartAcquisition", GC_ERR_IO); },
       KV_IO_WRONG},
      {"acquisition start",
       [](FakeFeaturePort& port) { port.Fail(acqtest::kAcquisitionStartFeature, GC_ERR_IO); },
       KV_IO_WRONG},
      {"image offset",
       [](FakeFeaturePort& port) { port.FailBufferInfo(acqtest::kInfoImageOffset, GC_ERR_IO); },
       KV_IO_WRONG},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t announced = port_.announced().size();
    const size_t revoked = port_.revoked().size();
    const uint32_t registrations = port_.registrations();
    const uint32_t unregistrations = port_.unregistrations();
    row.fail(port_);
    EXPECT_EQ(row.result, device_->AcquisitionStart());
    EXPECT_EQ(0, model().acquisition_running);
    EXPECT_EQ(0u, worker().state.load());
    EXPECT_EQ(nullptr, worker().thread);
    EXPECT_EQ(0u, ring().GetTotalBuffersCount());
    EXPECT_EQ(kBuffers, port_.announced().size() - announced);
    EXPECT_EQ(kBuffers, port_.revoked().size() - revoked);
    EXPECT_EQ(port_.registrations() - registrations, port_.unregistrations() - unregistrations);
    EXPECT_EQ(0u, port_.operations_during_event_wait());
    port_.ClearAllFailures();
  }
  // Nothing of the failed starts is in the way of the next one.
  ASSERT_EQ(KV_OK, device_->AcquisitionStart());
  EXPECT_EQ(KV_OK, device_->AcquisitionStop());
}

TEST_F(WorkerThread, AStopThatTimesOutWaitsForTheWorkerBeforeFreeingAnything) {
  ASSERT_EQ(KV_OK, device_->AcquisitionStart());
  // Every event wait lasts 300 ms, and the stop looks for the worker's end
  // only twice: it gives up while the worker still waits.
  const uint32_t waits = port_.HoldEventWaits(std::chrono::milliseconds(300));
  worker().stop_poll_limit = 1;
  ASSERT_TRUE(port_.WaitFor(
      [waits](const FakeFeaturePort& port) { return port.event_waits() > waits; }));
  EXPECT_EQ(KV_OK, device_->AcquisitionStop());
  EXPECT_EQ(nullptr, worker().thread);
  EXPECT_EQ(0u, ring().GetTotalBuffersCount());
  EXPECT_EQ(0u, port_.operations_during_event_wait());
  EXPECT_EQ(1u, port_.unregistrations());
}

TEST_F(WorkerThread, AFailedStopAnswersItsCodeAndLeavesTheAcquisitionLockFree) {
  ASSERT_EQ(KV_OK, device_->AcquisitionStart());
  port_.FailOperation("UnregisterEvent", GC_ERR_IO);
  EXPECT_EQ(KV_IO_WRONG, device_->AcquisitionStop());
  EXPECT_EQ(0, model().acquisition_running);
  std::atomic<DWORD> taken{WAIT_FAILED};
  std::thread other([&] {
    taken = WaitForSingleObject(device_->acquisition_mutex, 5000);
    if (taken == WAIT_OBJECT_0) ReleaseMutex(device_->acquisition_mutex);
  });
  other.join();
  EXPECT_EQ(WAIT_OBJECT_0, taken.load());
}

TEST_F(WorkerThread, TheQueueSizeIsClampedToTheBuffersWithoutTheRangeCheck) {
  // One buffer for a queue of at least two: the clamp goes below the
  // queue minimum and is stored all the same.
  Camera(4096, 0, 1, 2);
  Budget(100 * 4096);
  model().buffers_queue_size.value = 50;
  ASSERT_EQ(KV_OK, device_->AcquisitionStart());
  EXPECT_EQ(1, model().buffers_queue_size.value);
  EXPECT_EQ(1, model().buffers_queue_size.maximum);
  ASSERT_EQ(KV_OK, device_->AcquisitionStop());

  Camera(4096, 0, 6, 2);
  model().buffers_queue_size.value = 50;
  ASSERT_EQ(KV_OK, device_->AcquisitionStart());
  EXPECT_EQ(6, model().buffers_queue_size.value);
  EXPECT_EQ(6, model().buffers_queue_size.maximum);
  ASSERT_EQ(KV_OK, device_->AcquisitionStop());
}

// The model's trigger-selector getter answers this value.
int32_t g_trigger_selector_answer = 0;
int32_t AnswerTriggerSelector(KvApiToGentlParamModel*, void* buffer, uint64_t*) {
  std::memcpy(buffer, &g_trigger_selector_answer, sizeof(g_trigger_selector_answer));
  return KV_OK;
}

TEST_F(WorkerThread, FramesWithSeveralExposuresAreRecognisedAtStart) {
  constexpr uint32_t kMultiSlopeMode = 0x272020;
  constexpr int32_t kBuiltIn = -1;  // the model's own getter, not there yet
  const struct {
    const char* what;
    int32_t cached_selector;
    int32_t getter_answer;
    int32_t hdr;
    int32_t burst_count;
    uint8_t sub_exposure;
  } rows[] = {
      {"single exposure", 0, kBuiltIn, 0, 1, 0},
      {"cached multiple-exposure trigger", 4, kBuiltIn, 0, 1, 1},
      {"cached multi-slope phase trigger", 6, kBuiltIn, 0, 1, 1},
      {"cached other trigger", 5, kBuiltIn, 0, 1, 0},
      {"getter answers multiple exposures", 0, 4, 0, 1, 1},
      {"getter answers a single exposure", 4, 0, 0, 1, 0},
      {"multi-slope", 0, kBuiltIn, 1, 1, 1},
      {"exposure burst", 0, kBuiltIn, 0, 3, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    KvModelGetterTable table = KvModelGetters();
    if (row.getter_answer != kBuiltIn) {
      g_trigger_selector_answer = row.getter_answer;
      table.getters[KV_GETTER_TRIGGER_SELECTOR] = AnswerTriggerSelector;
    }
    KvModelGetters_Install(&table);
    model().trigger_selector.value = row.cached_selector;
    port_.Set<int32_t>(kMultiSlopeMode, row.hdr);
    model().exposure_burst_count.value = row.burst_count;
    const std::string log = kvtest::LoggedAt(KV_DL_ERROR, [&] {
      ASSERT_EQ(KV_OK, device_->AcquisitionStart());
      ASSERT_EQ(KV_OK, device_->AcquisitionStop());
    });
    KvModelGetters_Install(nullptr);
    EXPECT_EQ(row.sub_exposure, worker().sub_exposure);
    // A failed read of the selector keeps the cached value, and says so.
    EXPECT_EQ(row.getter_answer == kBuiltIn,
              log.find("kvAPI error: Expected KV_OK in:../API/kvFAPI/interfaces/02_mid/"
                       "kvfapi_Acquisition GetTriggerSelector/Line:0\n") != std::string::npos)
        << log;
  }
}

}  // namespace
