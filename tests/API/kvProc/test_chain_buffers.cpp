// The ring of image buffers: counting, positions, refusals, the two events,
// and a producer and a consumer thread passing images through it the way
// the camera's device object does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "API/kvProc/buffers/ImageBuffersChain.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/support/log_capture.h"

namespace chain_buffers_test {

namespace {

// A ring holding the given buffers (pointers only: the ring owns nothing).
class Ring : public ::testing::Test {
 protected:
  // Index i in the ring is buffers_[i] when the ring starts empty, which the position checks below
  // rely on. The count may be at most 4, the size of buffers_. ASSERT_EQ returns from this helper
  // only, so the calling test runs on after a refused add.
  void Fill(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(KVPR_OK, ring_.AddBuffer(&buffers_[i]));
  }
  // A refusal is recorded as a failure and gives null, so the caller's comparison fails too
  // instead of reading a wild pointer.
  ImageBuffer* Head() {
    ImageBuffer* buffer = nullptr;
    EXPECT_EQ(KVPR_OK, ring_.GetHead(&buffer));
    return buffer;
  }
  ImageBuffer* Tail() {
    ImageBuffer* buffer = nullptr;
    EXPECT_EQ(KVPR_OK, ring_.GetTail(&buffer));
    return buffer;
  }

  // The buffers are declared before the ring, so the ring is destroyed first and never holds
  // pointers to dead buffers.
  ImageBuffer buffers_[4];
  ImageBuffersChain ring_;
};

constexpr const char* kZeroPrefix = "Fatal error: value (";
// The text ends at the colon, so whatever the log prints after it does not affect the match.
constexpr const char* kZeroSuffix = ") is zero in:../API/kvProc/buffers/ImageBuffersChain:";

// The argument is the checked expression as the log spells it: "head" gives "Fatal error: value
// (head) is zero in:../API/kvProc/buffers/ImageBuffersChain:".
std::string ZeroMessage(const char* what) { return std::string(kZeroPrefix) + what + kZeroSuffix; }

// One buffer stays reserved for the producer to write into, so the free count is total - full - 1:
// with three buffers it goes 2, 1, 0 as images are added.
TEST_F(Ring, ThreeBuffersTakeTwoImagesAndRefuseTheThird) {
  Fill(3);
  EXPECT_EQ(3u, ring_.GetTotalBuffersCount());
  EXPECT_EQ(2u, ring_.GetFreeCount());
  ASSERT_EQ(KVPR_OK, ring_.GoNextHead());
  EXPECT_EQ(1u, ring_.GetFreeCount());
  ASSERT_EQ(KVPR_OK, ring_.GoNextHead());
  EXPECT_EQ(0u, ring_.GetFreeCount());
  EXPECT_EQ(2u, ring_.GetFullCount());

  int32_t third = KVPR_OK;
  const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { third = ring_.GoNextHead(); });
  EXPECT_EQ(KVPR_INVALID_ARG, third);
  EXPECT_NE(std::string::npos,
            log.find("Fatal error: ImageBuffersChain::GoNextHead - error: no free buffers "
                     "available for GoNextHead in:../API/kvProc/buffers/ImageBuffersChain:"))
      << log;
  // Nothing moved: the producer's head buffer stays where it was.
  EXPECT_EQ(2u, ring_.GetFullCount());
  // Two moves took the head from index 0 to 2. The refused third would have wrapped it onto index
  // 0, the tail, which still holds an unread image.
  EXPECT_EQ(&buffers_[2], Head());
  EXPECT_EQ(&buffers_[0], Tail());
}

TEST_F(Ring, HeadAndTailWalkTheBuffersInOrderAndWrap) {
  Fill(3);
  std::vector<ImageBuffer*> produced;
  std::vector<ImageBuffer*> consumed;
  for (int image = 0; image < 7; ++image) {
    // The head is read before its move, because the move hands that buffer over. The tail can only
    // be read after it, since an empty ring refuses GetTail. Image 6, the seventh, lands on index
    // 6 % 3 = 0 again.
    produced.push_back(Head());
    ASSERT_EQ(KVPR_OK, ring_.GoNextHead());
    consumed.push_back(Tail());
    ASSERT_EQ(KVPR_OK, ring_.GoNextTail());
  }
  const std::vector<ImageBuffer*> expected = {&buffers_[0], &buffers_[1], &buffers_[2],
                                              &buffers_[0], &buffers_[1], &buffers_[2],
                                              &buffers_[0]};
  EXPECT_EQ(expected, produced);
  EXPECT_EQ(expected, consumed);
  EXPECT_EQ(0u, ring_.GetFullCount());
  EXPECT_EQ(2u, ring_.GetFreeCount());
}

TEST_F(Ring, EmptyRingRefusesEveryMoveWithItsMessage) {
  // A non-null start value makes a write by a refused call visible, even a write of null.
  ImageBuffer* buffer = &buffers_[3];
  // The last member is the expression that the log must name. The null-pointer cases also run on
  // the empty ring, so they show that the pointer is reported even when there are no buffers
  // either.
  struct Case {
    const char* operation;
    std::function<int32_t()> run;
    const char* named;
  } cases[] = {
      {"GetHead", [&] { return ring_.GetHead(&buffer); }, "GetTotalBuffersCount()"},
      {"GetTail", [&] { return ring_.GetTail(&buffer); }, "GetTotalBuffersCount()"},
      {"GoNextHead", [&] { return ring_.GoNextHead(); }, "GetTotalBuffersCount()"},
      {"GoNextTail", [&] { return ring_.GoNextTail(); }, "GetTotalBuffersCount()"},
      {"GetHead(null)", [&] { return ring_.GetHead(nullptr); }, "head"},
      {"GetTail(null)", [&] { return ring_.GetTail(nullptr); }, "tail"},
      {"AddBuffer(null)", [&] { return ring_.AddBuffer(nullptr); }, "buffer"},
      {"GetBufferByIndex(null)", [&] { return ring_.GetBufferByIndex(0, nullptr); }, "buffer"},
  };
  for (const Case& c : cases) {
    int32_t result = KVPR_OK;
    const std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = c.run(); });
    EXPECT_EQ(KVPR_INVALID_ARG, result) << c.operation;
    EXPECT_NE(std::string::npos, log.find(ZeroMessage(c.named))) << c.operation << ": " << log;
  }
  EXPECT_EQ(&buffers_[3], buffer);  // no refusal wrote the out pointer
  // With no buffers, total - full - 1 would wrap around in unsigned arithmetic and a modulo by the
  // count would divide by zero. Both calls answer 0 instead.
  EXPECT_EQ(0u, ring_.GetFreeCount());
  EXPECT_EQ(0u, ring_.WrapIndex(7));
}

TEST_F(Ring, TailNeedsAFilledBuffer) {
  Fill(3);
  ImageBuffer* buffer = nullptr;
  int32_t result = KVPR_OK;
  // The ring has buffers here but no image, so the refusal names the full count and not the total
  // count.
  std::string log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = ring_.GetTail(&buffer); });
  EXPECT_EQ(KVPR_INVALID_ARG, result);
  EXPECT_EQ(nullptr, buffer);
  EXPECT_NE(std::string::npos, log.find(ZeroMessage("GetFullCount()"))) << log;

  // Moving the tail of an empty ring must not take the full count below zero, where an unsigned
  // value would become huge.
  log = kvtest::LoggedAt(KV_DL_FATAL, [&] { result = ring_.GoNextTail(); });
  EXPECT_EQ(KVPR_INVALID_ARG, result);
  EXPECT_NE(std::string::npos, log.find(ZeroMessage("GetFullCount()"))) << log;
  EXPECT_EQ(0u, ring_.GetFullCount());
}

TEST_F(Ring, HeadMovedEventFollowsTheMoves) {
  Fill(3);
  // Only this wait spends real time. The waits with 0 just poll the current state of an event.
  EXPECT_EQ(KVPR_TIMEOUT_WAITING_FOR_EVENT, ring_.WaitHeadMoved(50));
  EXPECT_EQ(KVPR_TIMEOUT_WAITING_FOR_EVENT, ring_.WaitTailMoved(0));

  ASSERT_EQ(KVPR_OK, ring_.GoNextHead());
  EXPECT_EQ(KVPR_OK, ring_.WaitHeadMoved(0));
  EXPECT_EQ(KVPR_OK, ring_.WaitHeadMoved(0));  // waiting does not reset it
  EXPECT_EQ(KVPR_TIMEOUT_WAITING_FOR_EVENT, ring_.WaitTailMoved(0));

  // This move takes the only image out. It signals the tail event, and the head event is no longer
  // set once the ring is empty.
  ASSERT_EQ(KVPR_OK, ring_.GoNextTail());
  EXPECT_EQ(KVPR_OK, ring_.WaitTailMoved(0));
  EXPECT_EQ(KVPR_TIMEOUT_WAITING_FOR_EVENT, ring_.WaitHeadMoved(0));

  // Adding a buffer, clearing and resetting the positions reset both.
  for (const auto& reset : std::vector<std::function<void()>>{
           [&] { ring_.AddBuffer(&buffers_[3]); }, [&] { ring_.ResetPositions(); },
           [&] { ring_.Clear(); }}) {
    // Each round starts from an empty ring, because the one before may have left three or four
    // buffers in it.
    ring_.Clear();
    Fill(3);
    // Two images in and one out leave one image in the ring when the reset runs. After AddBuffer
    // or ResetPositions that image still counts as full although the head event is unset, so a
    // consumer has to check GetFullCount() before it waits, as Consume does.
    ASSERT_EQ(KVPR_OK, ring_.GoNextHead());
    ASSERT_EQ(KVPR_OK, ring_.GoNextHead());
    ASSERT_EQ(KVPR_OK, ring_.GoNextTail());
    reset();
    EXPECT_EQ(KVPR_TIMEOUT_WAITING_FOR_EVENT, ring_.WaitHeadMoved(0));
    EXPECT_EQ(KVPR_TIMEOUT_WAITING_FOR_EVENT, ring_.WaitTailMoved(0));
  }
}

TEST_F(Ring, WaiterWakesWhenTheProducerMovesTheHead) {
  Fill(3);
  std::atomic<int32_t> waited{-1};
  // No start-up handshake is needed: the event stays set after the move, so the wait succeeds
  // whether it begins before or after GoNextHead.
  std::thread consumer([&] { waited = ring_.WaitHeadMoved(INFINITE); });
  ASSERT_EQ(KVPR_OK, ring_.GoNextHead());
  consumer.join();
  EXPECT_EQ(KVPR_OK, waited.load());
}

TEST_F(Ring, WrapIndexFollowsTheBufferCount) {
  Fill(3);
  // With three buffers the result is the remainder: 7 gives 1, and 0xFFFFFFFF is 3 * 1431655765,
  // so it gives 0.
  const uint32_t cases[][2] = {{0, 0}, {2, 2}, {3, 0}, {7, 1}, {0xFFFFFFFFu, 0}};
  for (const auto& c : cases) EXPECT_EQ(c[1], ring_.WrapIndex(c[0])) << c[0];
}

TEST_F(Ring, AddingRewindsThePositionsButKeepsTheFullCount) {
  Fill(3);
  ASSERT_EQ(KVPR_OK, ring_.GoNextHead());
  ASSERT_EQ(KVPR_OK, ring_.GoNextHead());
  ASSERT_EQ(KVPR_OK, ring_.GoNextTail());
  // Before this call the head is at index 2 and the tail at 1. Afterwards both are at 0 while the
  // full count is still 1, so the tail no longer points at the image that was waiting.
  ASSERT_EQ(KVPR_OK, ring_.AddBuffer(&buffers_[3]));
  EXPECT_EQ(4u, ring_.GetTotalBuffersCount());
  EXPECT_EQ(1u, ring_.GetFullCount());
  EXPECT_EQ(&buffers_[0], Head());
  EXPECT_EQ(&buffers_[0], Tail());
  ImageBuffer* fourth = nullptr;
  ASSERT_EQ(KVPR_OK, ring_.GetBufferByIndex(3, &fourth));
  EXPECT_EQ(&buffers_[3], fourth);
}

TEST_F(Ring, ResetPositionsKeepsTheCountsAndClearEmptiesTheRing) {
  Fill(4);
  ASSERT_EQ(KVPR_OK, ring_.GoNextHead());
  ASSERT_EQ(KVPR_OK, ring_.GoNextHead());
  ASSERT_EQ(KVPR_OK, ring_.GoNextTail());
  // The head stood at index 2 and the tail at 1. Only the positions return to 0; the image count
  // is not recomputed from them.
  ASSERT_EQ(KVPR_OK, ring_.ResetPositions());
  EXPECT_EQ(4u, ring_.GetTotalBuffersCount());
  EXPECT_EQ(1u, ring_.GetFullCount());
  EXPECT_EQ(&buffers_[0], Head());
  EXPECT_EQ(&buffers_[0], Tail());

  ASSERT_EQ(KVPR_OK, ring_.Clear());
  EXPECT_EQ(0u, ring_.GetTotalBuffersCount());
  EXPECT_EQ(0u, ring_.GetFullCount());
  EXPECT_EQ(0u, ring_.GetFreeCount());
  ImageBuffer* buffer = nullptr;
  kvtest::LoggedAt(KV_DL_DISABLED, [&] { EXPECT_EQ(KVPR_INVALID_ARG, ring_.GetHead(&buffer)); });
  // The ring takes new buffers after being cleared.
  ASSERT_EQ(KVPR_OK, ring_.AddBuffer(&buffers_[2]));
  // The first buffer added after Clear takes index 0, whichever buffer it is.
  EXPECT_EQ(&buffers_[2], Head());
}

TEST_F(Ring, IndexBeyondTheBuffersIsRefused) {
  Fill(2);
  ImageBuffer* buffer = nullptr;
  int32_t result = KVPR_OK;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { result = ring_.GetBufferByIndex(2, &buffer); });
  EXPECT_EQ(KVPR_INVALID_ARG, result);
  EXPECT_EQ(nullptr, buffer);
  EXPECT_NE(std::string::npos,
            log.find("Fatal error: GetBufferByIndex - invalid index "
                     "in:../API/kvProc/buffers/ImageBuffersChain:"))
      << log;
  ASSERT_EQ(KVPR_OK, ring_.GetBufferByIndex(1, &buffer));
  EXPECT_EQ(&buffers_[1], buffer);
}

TEST_F(Ring, TakesAtMost255999Buffers) {
  for (uint32_t i = 0; i < ImageBuffersChain::kMaxBuffers; ++i) {
    // The ring accepts the same pointer many times, so four buffers are enough to reach the limit.
    ASSERT_EQ(KVPR_OK, ring_.AddBuffer(&buffers_[i % 4])) << i;
  }
  EXPECT_EQ(255999u, ring_.GetTotalBuffersCount());
  int32_t result = KVPR_OK;
  const std::string log =
      kvtest::LoggedAt(KV_DL_FATAL, [&] { result = ring_.AddBuffer(&buffers_[0]); });
  EXPECT_EQ(KVPR_INVALID_ARG, result);
  EXPECT_NE(std::string::npos,
            log.find("Fatal error: Error: Maximum number of buffers reached "
                     "in:../API/kvProc/buffers/ImageBuffersChain:"))
      << log;
  EXPECT_EQ(255999u, ring_.GetTotalBuffersCount());
  ImageBuffer* last = nullptr;
  ASSERT_EQ(KVPR_OK, ring_.GetBufferByIndex(255998, &last));
  // 255998 = 4 * 63999 + 2, so the last slot holds buffers_[2].
  EXPECT_EQ(&buffers_[255998 % 4], last);
}

// --- A producer and a consumer thread -------------------------------------

using namespace kvtest::pixel_formats;
constexpr int32_t kImageWidth = 16;
constexpr int32_t kImageHeight = 4;
constexpr uint32_t kImageCount = 10000;
// The producer signals no event when it finishes, so the consumer's wait must be bounded for it to
// look at producer_done again.
constexpr uint32_t kConsumerStepMs = 10;

// An image carries its number in its first four bytes and a pattern made
// from it in the rest, so that a buffer overwritten while it is read shows.
void WriteImage(ImageBuffer* buffer, uint32_t number) {
  std::memcpy(buffer->data, &number, sizeof(number));
  const uint64_t size = buffer->GetImageSize();
  for (uint64_t i = sizeof(number); i < size; ++i) {
    // Byte 4 is 11 for image 1 and 18 for image 2. Neighbouring images differ by 7 in every
    // pattern byte, so a mix of the two cannot match a single number.
    buffer->data[i] = static_cast<uint8_t>(number * 7 + i);
  }
}

bool ReadImage(const ImageBuffer* buffer, uint32_t* number) {
  // The number is set even when the pattern check fails, so the caller can still account for a
  // torn image.
  std::memcpy(number, buffer->data, sizeof(*number));
  const uint64_t size = buffer->GetImageSize();
  for (uint64_t i = sizeof(*number); i < size; ++i) {
    if (buffer->data[i] != static_cast<uint8_t>(*number * 7 + i)) return false;
  }
  return true;
}

// The producer side of the device object's image worker. A buffer the
// consumer is reading (state 3) stays at the tail: when the ring is full
// then, the new image cannot be stored and is the one dropped.
void Produce(ImageBuffersChain* ring, std::vector<uint32_t>* dropped) {
  for (uint32_t number = 1; number <= kImageCount; ++number) {
    // The lock covers both the state check and the drop. Without it the consumer could mark the
    // tail as processing in between and have it taken away while reading.
    ring->Lock();
    if (ring->GetFreeCount() == 0) {
      ImageBuffer* oldest = nullptr;
      if (ring->GetTail(&oldest) == KVPR_OK && oldest->state == ImageBuffer::kStateFilled) {
        uint32_t oldest_number = 0;
        ReadImage(oldest, &oldest_number);
        dropped->push_back(oldest_number);
        ring->GoNextTail();
      }
    }
    ring->Unlock();
    ImageBuffer* head = nullptr;
    // The head buffer is written without the lock, since it is not among the full buffers that the
    // consumer can reach.
    if (ring->GetHead(&head) != KVPR_OK) {
      dropped->push_back(number);
      continue;
    }
    WriteImage(head, number);
    // The state must be set before the move. GoNextHead makes the buffer visible, and a consumer
    // finding another state there would skip the image.
    head->SetStatus(ImageBuffer::kStateFilled);
    // On a refusal the head stays, and the next image overwrites this one.
    if (ring->GoNextHead() != KVPR_OK) dropped->push_back(number);
  }
}

struct ConsumerTally {
  // Only the consumer thread writes the tally, and the test reads it after joining that thread, so
  // it needs no lock.
  std::vector<uint32_t> received;
  uint32_t torn = 0;
  uint32_t skipped = 0;
};

// The consumer side of the device object's image fetch: the tail buffer is
// marked as being processed under the ring's lock, read without it, then
// released and the tail advanced.
void Consume(ImageBuffersChain* ring, const std::atomic<bool>* producer_done,
             ConsumerTally* tally) {
  for (;;) {
    if (ring->GetFullCount() == 0) {
      // The count is read again after the flag, because the last image may have arrived between
      // the first count and the load. Once the flag is seen no more images come, so a zero is
      // final.
      if (producer_done->load() && ring->GetFullCount() == 0) return;
      ring->WaitHeadMoved(kConsumerStepMs);  // a time-out: no image yet
      continue;
    }
    ImageBuffer* tail = nullptr;
    ring->Lock();
    // The count is checked again under the lock, since the producer may have dropped the oldest
    // image in the meantime. The tail then stays null and the loop starts over.
    if (ring->GetFullCount() != 0 && ring->GetTail(&tail) == KVPR_OK) {
      if (tail->state == ImageBuffer::kStateFilled) {
        tail->SetStatus(ImageBuffer::kStateProcessing);
      } else {
        ++tally->skipped;
        ring->GoNextTail();
        tail = nullptr;
      }
    }
    ring->Unlock();
    if (tail == nullptr) continue;
    uint32_t number = 0;
    if (!ReadImage(tail, &number)) ++tally->torn;
    tally->received.push_back(number);
    ring->Lock();
    // The tail has not moved since it was marked, because the producer leaves a buffer in that
    // state alone. Freeing it and advancing under one lock keeps the producer from seeing only
    // half of the release.
    tail->SetStatus(ImageBuffer::kStateFree);
    ring->GoNextTail();
    ring->Unlock();
  }
}

TEST(RingThreads, ProducerAndConsumerPassEveryImageOnceOrCountItDropped) {
  ImageBuffer buffers[3];
  ImageBuffersChain ring;
  for (ImageBuffer& buffer : buffers) {
    ASSERT_EQ(KVPR_OK, buffer.SetFormat(kMono8));
    ASSERT_EQ(KVPR_OK, buffer.SetDimensionsSimple(kImageWidth, kImageHeight, 0));
    ASSERT_EQ(KVPR_OK, buffer.Allocate());
    // Four bytes hold the number, so this leaves at least four pattern bytes to check.
    ASSERT_GE(buffer.GetImageSize(), 8u);
    ASSERT_EQ(KVPR_OK, buffer.SetStatus(ImageBuffer::kStateFree));
    ASSERT_EQ(KVPR_OK, ring.AddBuffer(&buffer));
  }
  ASSERT_EQ(KVPR_OK, ring.ResetPositions());

  // A full ring logs every refused move; keep the run quiet.
  const uint8_t saved_level = TraceLevel;
  TraceLevel = KV_DL_DISABLED;
  std::atomic<bool> producer_done{false};
  std::vector<uint32_t> dropped;
  ConsumerTally tally;
  std::thread consumer(Consume, &ring, &producer_done, &tally);
  std::thread producer([&] {
    Produce(&ring, &dropped);
    // Set only after the last image was stored or dropped, so the consumer drains the ring before
    // it returns.
    producer_done = true;
  });
  producer.join();
  consumer.join();
  TraceLevel = saved_level;

  EXPECT_EQ(0u, tally.torn);
  EXPECT_EQ(0u, tally.skipped);
  EXPECT_FALSE(tally.received.empty());
  // Sorted with no equal neighbours means strictly ascending: images arrive in order and none
  // arrives twice.
  EXPECT_TRUE(std::is_sorted(tally.received.begin(), tally.received.end()));
  EXPECT_EQ(tally.received.end(),
            std::adjacent_find(tally.received.begin(), tally.received.end()));
  EXPECT_EQ(kImageCount, tally.received.size() + dropped.size());

  std::vector<uint32_t> all = tally.received;
  all.insert(all.end(), dropped.begin(), dropped.end());
  // The dropped numbers need not be in order. If 4 is being read and 5 waits, 6 is dropped; a
  // later full ring with 5 at its tail then drops 5 after 6.
  std::sort(all.begin(), all.end());
  std::vector<uint32_t> expected(kImageCount);
  std::iota(expected.begin(), expected.end(), 1u);
  // Equality with 1 to 10000 shows that each number is in exactly one of the two lists, which the
  // matching total alone would not prove.
  EXPECT_EQ(expected, all);
  EXPECT_EQ(0u, ring.GetFullCount());
}

}  // namespace

}  // namespace chain_buffers_test
