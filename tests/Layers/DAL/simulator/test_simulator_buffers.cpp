// Buffer table of the simulated camera, through its device-table slots,
// and the frames the generator makes into it (one pass at a time).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <tuple>
#include <vector>

#include "API/kvGenTL/common/GenTL_types.h"
#include "platform/os_layer.h"
#include "tests/Layers/DAL/simulator/simulated_camera.h"

namespace {

using simtest::SimulatedCamera;

// Checks the simulated camera's fixed table of buffer entries: announcing, queueing, flushing and
// revoking them, and what a frame leaves in them. No generator thread is started; a test calls
// GenerateNewImage itself, so one call is one pass and the results are exact. A pass looks at the
// entry whose turn it is: if that is queued, it is filled, leaves the queue and the turn moves on,
// otherwise the pass counts as an underrun. The fixture owns the camera and reads stream and
// buffer information back as plain numbers. A derived fixture adds deliberately incomplete frames.
class SimulatorBuffers : public ::testing::Test {
 protected:
  SimulatedCamera cam;
  // Initialized from cam, so it must stay declared after it: members are initialized in
  // declaration order.
  DAL_Context* ctx = cam.dal();

  // A failed allocation is reported but does not end the test; the caller then gets a null handle.
  BUFFER_HANDLE Alloc(size_t size, void* user = nullptr) {
    BUFFER_HANDLE h = nullptr;
    EXPECT_EQ(cam.dev().AllocAndAnnounceBuffer(ctx, size, user, &h), GC_ERR_SUCCESS);
    return h;
  }
  // Reads one stream value of any width. The call puts the size of its answer into size, and only
  // that many low bytes are kept, so a 1-byte flag and an 8-byte count both compare as uint64_t.
  uint64_t StreamValue(uint32_t id) {
    int32_t type = 0;
    uint64_t value = 0;
    size_t size = sizeof(value);
    EXPECT_EQ(cam.dev().DataStreamGetInfo(ctx, id, &type, &value, &size), GC_ERR_SUCCESS);
    return size == 1 ? (value & 0xFF) : size == 4 ? (value & 0xFFFFFFFFu) : value;
  }
  // Same narrowing as StreamValue, for one buffer. The data type is handed out only when the
  // caller passes a place for it.
  uint64_t BufferValue(BUFFER_HANDLE h, uint32_t id, int32_t* type_out = nullptr) {
    int32_t type = 0;
    uint64_t value = 0;
    size_t size = sizeof(value);
    EXPECT_EQ(cam.dev().GetBufferInfo(ctx, h, id, &type, &value, &size), GC_ERR_SUCCESS) << id;
    if (type_out != nullptr) *type_out = type;
    return size == 1 ? (value & 0xFF) : size == 4 ? (value & 0xFFFFFFFFu) : value;
  }
};

TEST_F(SimulatorBuffers, ThirtyThirdAnnounceFailsAndRevokedEntryIsReusedLowestFirst) {
  // One block more than the table has entries; the last one serves for the refused announce and
  // then for the reuse.
  std::vector<std::vector<uint8_t>> memory(33, std::vector<uint8_t>(16));
  std::vector<BUFFER_HANDLE> handles;
  for (int i = 0; i < 32; ++i) {
    BUFFER_HANDLE h = nullptr;
    ASSERT_EQ(cam.dev().AnnounceBuffer(ctx, memory[i].data(), 16, nullptr, &h), GC_ERR_SUCCESS);
    // A handle is the address of its table entry, and a fresh table is filled from index 0
    // upwards.
    EXPECT_EQ(h, &cam.sim()->buffers[i]);
    handles.push_back(h);
  }
  BUFFER_HANDLE extra = nullptr;
  EXPECT_EQ(cam.dev().AnnounceBuffer(ctx, memory[32].data(), 16, nullptr, &extra),
            GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(cam.dev().AllocAndAnnounceBuffer(ctx, 16, nullptr, &extra), GC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(StreamValue(3), 32u);  // NUM_ANNOUNCED

  void* data = nullptr;
  void* user = nullptr;
  // Entry 5 is freed before entry 2, so reusing 2 below shows that the entry freed first is not
  // simply taken first.
  ASSERT_EQ(cam.dev().RevokeBuffer(ctx, handles[5], &data, &user), GC_ERR_SUCCESS);
  EXPECT_EQ(data, memory[5].data());
  ASSERT_EQ(cam.dev().RevokeBuffer(ctx, handles[2], nullptr, nullptr), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.dev().AnnounceBuffer(ctx, memory[32].data(), 16, nullptr, &extra), GC_ERR_SUCCESS);
  EXPECT_EQ(extra, handles[2]);
  // 32 announced, two revoked, one announced again: 31.
  EXPECT_EQ(StreamValue(3), 31u);
}

TEST_F(SimulatorBuffers, QueueAndRevokeRefusals) {
  BUFFER_HANDLE h = Alloc(64);
  // Its address lies outside the buffer table, which makes it a handle the camera never gave out.
  int foreign = 0;
  struct Case {
    const char* what;
    GC_ERROR result;
    GC_ERROR expected;
  };
  // Called ahead of the table because the refusals below depend on the buffer being queued
  // already.
  const GC_ERROR queued = cam.dev().QueueBuffer(ctx, h);
  // The calls run while the array is built, from top to bottom, as a braced list guarantees. An
  // address outside the table gives INVALID_BUFFER, while a real but unannounced entry gives
  // NOT_INITIALIZED. The refused announce gets h as its output, and h is used again afterwards, so
  // it must be left as it was.
  const Case cases[] = {
      {"first queue", queued, GC_ERR_SUCCESS},
      {"second queue", cam.dev().QueueBuffer(ctx, h), GC_ERR_RESOURCE_IN_USE},
      {"queue foreign handle", cam.dev().QueueBuffer(ctx, &foreign), GC_ERR_INVALID_BUFFER},
      {"revoke queued", cam.dev().RevokeBuffer(ctx, h, nullptr, nullptr), GC_ERR_INVALID_BUFFER},
      {"revoke foreign", cam.dev().RevokeBuffer(ctx, &foreign, nullptr, nullptr),
       GC_ERR_INVALID_BUFFER},
      {"revoke free entry", cam.dev().RevokeBuffer(ctx, &cam.sim()->buffers[7], nullptr, nullptr),
       GC_ERR_NOT_INITIALIZED},
      {"queue null", cam.dev().QueueBuffer(ctx, nullptr), GC_ERR_INVALID_PARAMETER},
      {"announce null memory",
       cam.dev().AnnounceBuffer(ctx, nullptr, 4, nullptr, &h), GC_ERR_INVALID_PARAMETER},
      {"flush input to output", cam.dev().FlushQueue(ctx, ACQ_QUEUE_INPUT_TO_OUTPUT),
       GC_ERR_NOT_IMPLEMENTED},
      {"flush output discard", cam.dev().FlushQueue(ctx, ACQ_QUEUE_OUTPUT_DISCARD),
       GC_ERR_NOT_IMPLEMENTED},
      {"flush unqueued to input", cam.dev().FlushQueue(ctx, ACQ_QUEUE_UNQUEUED_TO_INPUT),
       GC_ERR_NOT_IMPLEMENTED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
  // The refusals changed nothing: the buffer is still queued.
  EXPECT_EQ(BufferValue(h, 5), 1u);  // IS_QUEUED
  // A discard releases it, after which it can be revoked.
  ASSERT_EQ(cam.dev().FlushQueue(ctx, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
  // The discard clears the queued flag but keeps the entry announced; only the revoke gives it up.
  EXPECT_EQ(BufferValue(h, 5), 0u);
  EXPECT_EQ(cam.dev().RevokeBuffer(ctx, h, nullptr, nullptr), GC_ERR_SUCCESS);
}

TEST_F(SimulatorBuffers, FlushAllToInputQueuesEveryEntry) {
  BUFFER_HANDLE a = Alloc(8);
  BUFFER_HANDLE b = Alloc(8);
  ASSERT_EQ(cam.dev().FlushQueue(ctx, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
  EXPECT_EQ(BufferValue(a, 5), 1u);
  EXPECT_EQ(BufferValue(b, 5), 1u);
  // Being queued by a flush counts like being queued by hand, so a second queueing is refused.
  EXPECT_EQ(cam.dev().QueueBuffer(ctx, a), GC_ERR_RESOURCE_IN_USE);
  ASSERT_EQ(cam.dev().FlushQueue(ctx, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
}

TEST_F(SimulatorBuffers, GeneratorWalksAnnouncedEntriesAndCountsUnderruns) {
  Cam_Simulator* sim = cam.sim();
  sim->SetImageSize(32, 4);
  BUFFER_HANDLE h[3] = {Alloc(128), Alloc(128), Alloc(128)};
  for (BUFFER_HANDLE x : h) ASSERT_EQ(cam.dev().QueueBuffer(ctx, x), GC_ERR_SUCCESS);

  std::vector<uint32_t> filled;
  for (int i = 0; i < 3; ++i) {
    // The first passes take entries 0, 1 and 2 in turn, after which the turn is back at 0.
    sim->GenerateNewImage();
    filled.push_back(sim->current_buffer_id);
  }
  EXPECT_EQ(filled, (std::vector<uint32_t>{0, 1, 2}));
  // Entry 0 is not queued again: every pass is an underrun, the counter
  // stays.
  sim->GenerateNewImage();
  // Entry 0 was delivered and not queued again, so the turn stays there and both passes are
  // underruns.
  sim->GenerateNewImage();
  EXPECT_EQ(StreamValue(2), 2u);  // NUM_UNDERRUN
  EXPECT_EQ(StreamValue(1), 3u);  // NUM_DELIVERED
  ASSERT_EQ(cam.dev().QueueBuffer(ctx, h[0]), GC_ERR_SUCCESS);
  sim->GenerateNewImage();
  // The turn had waited at entry 0, so queueing it is enough for the next pass to fill it.
  EXPECT_EQ(sim->current_buffer_id, 0u);
  // Underruns use up no frame number: the frames so far were 0, 1 and 2, so this one is 3.
  EXPECT_EQ(BufferValue(h[0], 16), 3u);  // FRAMEID of the fourth frame

  // Revoking entry 0 makes the walk restart at a gap: underruns, no skip.
  ASSERT_EQ(cam.dev().QueueBuffer(ctx, h[1]), GC_ERR_SUCCESS);
  sim->GenerateNewImage();  // fills 1
  ASSERT_EQ(cam.dev().RevokeBuffer(ctx, h[0], nullptr, nullptr), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.dev().QueueBuffer(ctx, h[2]), GC_ERR_SUCCESS);
  sim->GenerateNewImage();  // fills 2, next is 0
  // Taken before the pass under test, so that the check does not depend on how many underruns came
  // earlier.
  const uint64_t underruns = StreamValue(2);
  // Entry 1 is ready, but the turn is at the revoked entry 0. The pass must not move on to 1, so
  // it adds one underrun and the last filled entry stays 2.
  ASSERT_EQ(cam.dev().QueueBuffer(ctx, h[1]), GC_ERR_SUCCESS);
  sim->GenerateNewImage();
  EXPECT_EQ(StreamValue(2), underruns + 1);
  EXPECT_EQ(sim->current_buffer_id, 2u);
}

// Putting all buffers back into the input queue queues the announced ones
// only: a free entry is never delivered as a frame.
TEST_F(SimulatorBuffers, FlushToInputQueuesNoFreeEntry) {
  Cam_Simulator* sim = cam.sim();
  sim->SetImageSize(32, 4);
  BUFFER_HANDLE h[3] = {Alloc(128), Alloc(128), Alloc(128)};
  // Possible without a discard, since the entry was announced but never queued.
  ASSERT_EQ(cam.dev().RevokeBuffer(ctx, h[0], nullptr, nullptr), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.dev().FlushQueue(ctx, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
  EXPECT_EQ(BufferValue(h[1], 5), 1u);
  // Two kinds of free entry are checked: 0 was announced and revoked, 5 was never announced. The
  // table is read directly.
  EXPECT_EQ(sim->buffers[0].queued, 0);
  EXPECT_EQ(sim->buffers[5].queued, 0);
  sim->GenerateNewImage();  // the walk is at the free entry 0
  // Entries 1 and 2 are queued, yet nothing is delivered, because a pass does not search past the
  // entry whose turn it is.
  EXPECT_EQ(StreamValue(1), 0u);  // NUM_DELIVERED
  EXPECT_EQ(StreamValue(2), 1u);  // NUM_UNDERRUN
}

TEST_F(SimulatorBuffers, BufferInformationOfADeliveredFrame) {
  Cam_Simulator* sim = cam.sim();
  sim->SetImageSize(1024, 512);
  int user = 0;
  BUFFER_HANDLE h = Alloc(786432, &user);
  ASSERT_EQ(cam.dev().QueueBuffer(ctx, h), GC_ERR_SUCCESS);
  ASSERT_EQ(cam.sensor().IncrementDeviceModeID(cam.sal()), 0);
  // Ticks taken on both sides of the pass bound the frame's time stamp without assuming how long
  // the pass takes.
  const uint64_t before_ms = GetTickCount();
  sim->GenerateNewImage();
  const uint64_t after_ms = GetTickCount();

  struct Row {
    uint32_t id;
    int32_t type;
    uint64_t value;
  };
  // Expected type and value for each id after one delivery. The buffer is exactly one frame of
  // 1024 x 512 packed 12-bit pixels, so several sizes are the same 786432. Id 5 is 0 because
  // delivery takes the buffer out of the queue, and id 16 is 0 for the first frame.
  const Row rows[] = {
      {1, INFO_DATATYPE_SIZET, 786432},  {2, INFO_DATATYPE_PTR, reinterpret_cast<uintptr_t>(&user)},
      {4, INFO_DATATYPE_BOOL8, 1},       {5, INFO_DATATYPE_BOOL8, 0},
      {6, INFO_DATATYPE_BOOL8, 0},       {7, INFO_DATATYPE_BOOL8, 0},
      {9, INFO_DATATYPE_SIZET, 786432},  {10, INFO_DATATYPE_SIZET, 1024},
      {11, INFO_DATATYPE_SIZET, 512},    {12, INFO_DATATYPE_SIZET, 0},
      {14, INFO_DATATYPE_SIZET, 0},      {16, INFO_DATATYPE_UINT64, 0},
      {17, INFO_DATATYPE_BOOL8, 1},      {19, INFO_DATATYPE_SIZET, 1},
      {20, INFO_DATATYPE_UINT64, simtest::kMono12p},
      {21, INFO_DATATYPE_UINT64, 1},     {22, INFO_DATATYPE_SIZET, 512},
      {26, INFO_DATATYPE_INT32, 1},      {27, INFO_DATATYPE_SIZET, 786432},
      {30, INFO_DATATYPE_BOOL8, 0},      {1001, INFO_DATATYPE_UINT32, 1},
      {1002, INFO_DATATYPE_UINT32, 12},  {1030, INFO_DATATYPE_UINT32, 0},
  };
  for (const Row& row : rows) {
    int32_t type = 0;
    EXPECT_EQ(BufferValue(h, row.id, &type), row.value) << "id " << row.id;
    EXPECT_EQ(type, row.type) << "id " << row.id;
  }
  // TIMESTAMP: the delivery's tick in nanoseconds; TIMESTAMP_NS: the tick
  // times 1000.
  int32_t stamp_type = 0;
  const uint64_t stamp = BufferValue(h, 3, &stamp_type);
  EXPECT_EQ(stamp_type, INFO_DATATYPE_UINT64);
  EXPECT_GE(stamp, before_ms * 1000000u);
  EXPECT_LE(stamp, after_ms * 1000000u);
  // The stamp is a whole number of milliseconds, so its last six decimal digits are 0.
  EXPECT_EQ(stamp % 1000000u, 0u);
  // For a tick of 5000 ms, id 3 gives 5000000000 and id 28 gives 5000000.
  EXPECT_EQ(BufferValue(h, 28), stamp / 1000u);
  int32_t type = 0;
  uint64_t value = 0;
  size_t size = sizeof(value);
  // An id that is not answered is refused with a code of its own, distinct from the one for a
  // foreign handle.
  EXPECT_EQ(cam.dev().GetBufferInfo(ctx, h, 1041, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED);
  int foreign = 0;
  EXPECT_EQ(cam.dev().GetBufferInfo(ctx, &foreign, 1, &type, &value, &size), GC_ERR_INVALID_BUFFER);
  EXPECT_EQ(cam.dev().DataStreamGetInfo(ctx, 77, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED);
  EXPECT_EQ(StreamValue(13), 1u);     // BUF_ALIGNMENT
  EXPECT_EQ(StreamValue(1001), 32u);  // buffer entries
  EXPECT_EQ(StreamValue(1003), 10u);
}

// While a frame is being stamped (the buffer lock held), the words that
// are always 0 are answered at once; a field of the entry waits for the
// stamp to finish and is then read whole.
TEST_F(SimulatorBuffers, ZeroWordsDoNotWaitForAFrameBeingStamped) {
  Cam_Simulator* sim = cam.sim();
  sim->SetImageSize(1024, 512);
  BUFFER_HANDLE h = Alloc(786432);
  ASSERT_EQ(cam.dev().QueueBuffer(ctx, h), GC_ERR_SUCCESS);
  // Makes a frame before the lock is taken, so the entry already holds the width that is asked for
  // at the end.
  sim->GenerateNewImage();
  // Asks from another thread, because a mutex can be taken again by the thread that owns it: a
  // query made here would never wait. The value starts as all ones, so a 0 must have been written.
  const auto ask = [&](uint32_t id) {
    return std::async(std::launch::async, [this, h, id] {
      int32_t type = 0;
      uint64_t value = ~0ull;
      size_t size = sizeof(value);
      const GC_ERROR code = cam.dev().GetBufferInfo(ctx, h, id, &type, &value, &size);
      return std::make_tuple(code, type, size == 4 ? (value & 0xFFFFFFFFu) : value);
    });
  };

  ASSERT_EQ(WaitForSingleObject(sim->buffer_lock, INFINITE), WAIT_OBJECT_0);
  for (uint32_t id : {1003u, 1006u, 1030u, 1034u, 1036u}) {
    auto zero = ask(id);
    const bool answered = zero.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "id " << id << " waited for the buffer lock";
    // Lets the waiting query finish before going on. With the lock still held, zero.get() below
    // would block for good. The lock is then taken again for the next id.
    if (!answered) {
      ReleaseMutex(sim->buffer_lock);
      zero.wait();
      ASSERT_EQ(WaitForSingleObject(sim->buffer_lock, INFINITE), WAIT_OBJECT_0);
    }
    EXPECT_EQ(zero.get(), std::make_tuple(GC_ERR_SUCCESS, int32_t{INFO_DATATYPE_UINT32},
                                          uint64_t{0}))
        << "id " << id;
  }
  auto width = ask(10);
  // Still waiting after 100 ms shows that this query needs the lock that the ids above did
  // without.
  EXPECT_EQ(width.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Must come before width.get(), which would otherwise wait for a lock this thread holds.
  ReleaseMutex(sim->buffer_lock);
  EXPECT_EQ(width.get(), std::make_tuple(GC_ERR_SUCCESS, int32_t{INFO_DATATYPE_SIZET},
                                         uint64_t{1024}));
}

TEST_F(SimulatorBuffers, CounterIsDrawnIntoMono8AndMono12pFrames) {
  struct Case {
    uint32_t pfnc;
    uint32_t bytes;
    uint32_t drawn;
  };
  for (const Case c : {Case{simtest::kMono8, 1024 * 512, 0xFC},
                       Case{simtest::kMono12p, 786432, 0xEFC}}) {
    // A camera of its own for each case starts with an empty table, so the frame is found in entry
    // 0.
    SimulatedCamera local;
    Cam_Simulator* sim = local.sim();
    ASSERT_EQ(sim->SetImageDataFormat(c.pfnc), GC_ERR_SUCCESS);
    sim->SetImageSize(1024, 512);
    // Eight different digits, so a swapped or repeated digit shows up in the text read back.
    sim->sequence_number = 12345678;
    BUFFER_HANDLE h = nullptr;
    ASSERT_EQ(local.dev().AllocAndAnnounceBuffer(local.dal(), c.bytes, nullptr, &h), 0);
    ASSERT_EQ(local.dev().QueueBuffer(local.dal(), h), 0);
    sim->GenerateNewImage();
    const auto* frame = static_cast<const uint8_t*>(sim->buffers[0].data);
    EXPECT_EQ(simtest::ReadCounter(frame, 1024, c.pfnc, c.drawn), "12345678");
    // Outside rows 2 to 19 and columns 0 to 127 every pixel is background.
    size_t drawn = 0;
    for (uint32_t y = 0; y < 512; ++y) {
      for (uint32_t x = 0; x < 1024; ++x) {
        const uint32_t v = simtest::PixelAt(frame, 1024, c.pfnc, x, y);
        if (v == c.drawn) {
          ++drawn;
          EXPECT_TRUE(y >= 2 && y <= 19 && x <= 127) << x << "," << y;
        } else {
          // The background is the byte 0x44 throughout. Read as packed 12-bit pixels, the same
          // bytes give 0x444.
          ASSERT_EQ(v, c.pfnc == simtest::kMono8 ? 0x44u : 0x444u) << x << "," << y;
        }
      }
    }
    // Keeps the check above from passing on a frame in which nothing was drawn.
    EXPECT_GT(drawn, 0u);
  }
}

TEST_F(SimulatorBuffers, NoCounterInSmallFramesOrUnlistedFormats) {
  struct Case {
    uint32_t pfnc;
    uint32_t width;
    uint32_t height;
  };
  // The first frame is too narrow and the second too low for the counter. The third has room, but
  // its pixel format is one the counter is not drawn in.
  for (const Case c : {Case{simtest::kMono8, 70, 100}, Case{simtest::kMono8, 200, 9},
                       Case{simtest::kMono16, 256, 64}}) {
    SimulatedCamera local;
    Cam_Simulator* sim = local.sim();
    ASSERT_EQ(sim->SetImageDataFormat(c.pfnc), GC_ERR_SUCCESS);
    sim->SetImageSize(c.width, c.height);
    // Two bytes per pixel hold a 16-bit frame exactly and are twice what an 8-bit one needs. The
    // comparison covers the whole buffer, so the background must fill the part behind the frame as
    // well.
    const uint32_t bytes = c.width * c.height * 2;
    BUFFER_HANDLE h = nullptr;
    ASSERT_EQ(local.dev().AllocAndAnnounceBuffer(local.dal(), bytes, nullptr, &h), 0);
    ASSERT_EQ(local.dev().QueueBuffer(local.dal(), h), 0);
    sim->GenerateNewImage();
    const auto* frame = static_cast<const uint8_t*>(sim->buffers[0].data);
    std::vector<uint8_t> flat(bytes, 0x44);
    EXPECT_EQ(std::memcmp(frame, flat.data(), bytes), 0) << c.width << "x" << c.height;
  }
}

TEST_F(SimulatorBuffers, DrawingStaysInsideATooSmallBuffer) {
  Cam_Simulator* sim = cam.sim();
  ASSERT_EQ(sim->SetImageDataFormat(simtest::kMono12p), GC_ERR_SUCCESS);
  sim->SetImageSize(1024, 512);
  // Only three rows of pixels fit: the counter is cut, nothing is written
  // past the end (the sanitizers watch the heap block).
  BUFFER_HANDLE h = Alloc(1536 * 3);
  // A row takes 1024 * 12 / 8 = 1536 bytes, so rows 0 to 2 fit. The counter starts at row 2 and
  // loses everything below it.
  ASSERT_EQ(cam.dev().QueueBuffer(ctx, h), 0);
  sim->GenerateNewImage();
  // A buffer shorter than the frame is still delivered as new data.
  EXPECT_EQ(BufferValue(h, 4), 1u);  // NEW_DATA
}

// One generator pass into a single buffer that is queued again before each
// pass; answers whether the frame came incomplete.
class SimulatorLostFrames : public SimulatorBuffers {
 protected:
  // With a single announced entry the turn comes back to it after each pass, so queueing it again
  // is all the next frame needs. The small image keeps hundreds of passes quick.
  void SetUp() override {
    cam.sim()->SetImageSize(8, 2);
    buffer_ = Alloc(16);
  }
  // Also checks that the two flags exclude each other: an incomplete frame is not marked as new
  // data.
  bool NextFrameLost() {
    EXPECT_EQ(cam.dev().QueueBuffer(ctx, buffer_), GC_ERR_SUCCESS);
    cam.sim()->GenerateNewImage();
    const bool incomplete = BufferValue(buffer_, 7) != 0;  // IS_INCOMPLETE
    EXPECT_EQ(BufferValue(buffer_, 4), incomplete ? 0u : 1u);  // NEW_DATA
    return incomplete;
  }
  // The positions (0 based) of the lost ones among the next n frames.
  std::vector<int> LostAmong(int n) {
    std::vector<int> lost;
    for (int i = 0; i < n; ++i) {
      if (NextFrameLost()) lost.push_back(i);
    }
    return lost;
  }
  BUFFER_HANDLE buffer_ = nullptr;
};

TEST_F(SimulatorLostFrames, EveryPeriodthDeliveredFrameIsIncomplete) {
  EXPECT_TRUE(LostAmong(12).empty());  // period 0: none
  cam.sim()->SetLostFramePeriod(3);
  EXPECT_EQ(cam.sim()->GetLostFramePeriod(), 3u);
  // Counting starts when the period is set, so the third, sixth and ninth frames are lost, at
  // positions 2, 5 and 8.
  EXPECT_EQ(LostAmong(9), (std::vector<int>{2, 5, 8}));
  // Passes that find no buffer do not count.
  cam.sim()->GenerateNewImage();
  cam.sim()->GenerateNewImage();
  // Had the two empty passes counted, the first frame here would have been the third and position
  // 0 would be lost.
  EXPECT_EQ(LostAmong(3), (std::vector<int>{2}));
  // A new period starts counting afresh.
  EXPECT_FALSE(NextFrameLost());
  cam.sim()->SetLostFramePeriod(2);
  // The frame before the change is forgotten; carried over, it would make position 0 the second
  // and lost. These two losses, with the three and the one above, make the six counted next.
  EXPECT_EQ(LostAmong(4), (std::vector<int>{1, 3}));
  // Lost frames are delivered and counted as incomplete ones.
  EXPECT_EQ(cam.sim()->GetEventCounter(CAM_SIM_EVENT_INCOMPLETE), 6);
  cam.sim()->SetLostFramePeriod(0);
  EXPECT_TRUE(LostAmong(6).empty());
}

TEST_F(SimulatorLostFrames, SpreadLengthensEachPeriodByLessThanItself) {
  cam.sim()->SetLostFramePeriod(3);
  cam.sim()->SetLostFrameSpread(4);
  EXPECT_EQ(cam.sim()->GetLostFrameSpread(), 4u);
  const std::vector<int> lost = LostAmong(200);
  // Gaps of at most 6 among 200 frames mean at least 33 losses, so 25 leaves a margin.
  ASSERT_GE(lost.size(), 25u);
  std::set<int> gaps;
  // Position -1 stands for a loss just before the first frame, so the first gap is measured like
  // the others: a loss at position 2 is a gap of 3.
  int previous = -1;
  for (int position : lost) {
    const int gap = position - previous;
    EXPECT_GE(gap, 3);
    // A spread of 4 adds 0 to 3 frames to the period of 3, so 6 is the longest gap.
    EXPECT_LE(gap, 6);
    gaps.insert(gap);
    previous = position;
  }
  EXPECT_GT(gaps.size(), 1u);  // the spread is used
}

}  // namespace
