// Frame averaging of the legacy frame stream, driven through the frame
// update on the harness's virtual camera: the recursive filter and its
// clamping, the average over a frame count with its frozen result and
// restart, restarts on a new geometry, switching off, a failed accumulator
// allocation, runs longer than the frame, the zt family's frame record and
// the release of the accumulator.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/ztAcquisition.h"
#include "legacy/ztApi.h"
#include "legacy/ztAveraging.h"
#include "legacy/ztFrameBuffer.h"
#include "platform/os_layer.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_frame_buffer.h"

#if defined(__SANITIZE_ADDRESS__)
#define FRAME_AVERAGING_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FRAME_AVERAGING_HAS_ASAN 1
#endif
#endif
#ifdef FRAME_AVERAGING_HAS_ASAN
#include <sanitizer/asan_interface.h>
#endif

// A named namespace: the test files of an executable may share one
// translation unit.
namespace frame_averaging {
namespace {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyFrameBufferPtr;
using kvtest::LegacyFrameShape;
using kvtest::LegacyHarnessCamera;

// The zf line's family number (frames are ZTFRAMEBUFFER sets) and the zt
// family's (frames are ZtztFrameRecords).
constexpr uint32_t kZfFamily = 1;
constexpr uint32_t kZtFamily = 0;

// The frame the test family's update entry puts into the camera's frame slot.
ZtFrameRecord* g_next_frame = nullptr;
int32_t PutNextFrame(ZtCam, ZtFrameRecord** frame, ZtFieldRecord*) {
  *frame = g_next_frame;
  return KV_OK;
}

// Accumulator allocators: one that fails, one that counts and remembers.
struct AllocationRecord {
  int calls = 0;
  size_t bytes = 0;
  void* last = nullptr;
};
AllocationRecord g_allocations;
void* FailingAllocator(size_t) {
  ++g_allocations.calls;
  return nullptr;
}
void* RecordingAllocator(size_t bytes) {
  ++g_allocations.calls;
  g_allocations.bytes = bytes;
  g_allocations.last = GlobalAlloc(GMEM_ZEROINIT, bytes);
  return g_allocations.last;
}

// A small per-sample offset, the same in every frame of a sequence: the
// filter and the mean are affine, so each sample's result moves by it, and
// a sample averaged with the wrong accumulator cell shows.
uint16_t Offset(uint32_t x, uint32_t y) { return static_cast<uint16_t>((x + 2 * y) % 3); }

// The expected sample for an exact filtered or averaged value: clamped to the
// sample range, truncated toward zero.
uint16_t Expected(double value, uint32_t bits) {
  const double max = bits <= 8 ? 255.0 : 65535.0;
  return static_cast<uint16_t>(std::trunc(std::fmin(std::fmax(value, 0.0), max)));
}

// A zt family frame record with `lines` lines of `width` 16-bit samples
// (value(i) for sample i of the run), the data ending where the allocation
// ends.
struct ZtFrameFree {
  void operator()(ZtztFrameRecord* frame) const { std::free(frame); }
};
using ZtFramePtr = std::unique_ptr<ZtztFrameRecord, ZtFrameFree>;
ZtFramePtr MakeZtFrame(uint32_t width, uint32_t lines,
                       const std::function<uint16_t(size_t)>& value) {
  const size_t samples = static_cast<size_t>(width) * lines;
  void* block = std::calloc(1, kZtztFrameDataOffset + samples * sizeof(uint16_t));
  auto* frame = static_cast<ZtztFrameRecord*>(block);
  auto* data = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(block) + kZtztFrameDataOffset);
  for (size_t i = 0; i < samples; ++i) data[i] = value(i);
  frame->head.data = data;
  frame->head.width = width;
  frame->head.height = lines;
  frame->head.line_pitch = width * 2;
  frame->description.line_length = width;
  frame->description.lines_per_field = lines;
  // The zt record's flags are not the field record's: bit 3 does not make
  // its samples 8-bit.
  frame->flags = 0x08;
  return ZtFramePtr(frame);
}

class FrameAveraging : public ::testing::Test {
 protected:
  void SetUp() override {
    g_allocations = AllocationRecord{};
    harness_ = std::make_unique<LegacyCameraHarness>(LegacyHarnessCamera::kVirtual, 0x5A4B3031);
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    camera_ = handle_->camera;
    harness_->InstallFieldRing(camera_, 8);
    camera_->camera_ftbl.UpdateFrame = PutNextFrame;
    camera_->model_family = kZfFamily;
    ASSERT_EQ(KV_OK, ztStartAcquisition(handle_));
  }
  void TearDown() override {
    ztSetAccumulatorAllocator(nullptr);
    if (handle_ != nullptr) Close();
    harness_.reset();
    g_next_frame = nullptr;
  }
  // Takes the frames out of the camera and closes its only handle (the
  // last close).
  void Close() {
    state()->current_frame = nullptr;
    EXPECT_EQ(KV_OK, ztStopAcquisition(handle_));
    kvtest::LegacyWorker().release = true;
    EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    handle_ = nullptr;
  }

  ZtAcquisitionState* state() { return ztAcquisitionStateOf(camera_); }
  ZtAveragingState& averaging() { return state()->averaging_state; }

  void Settings(uint32_t method, uint32_t enable, uint32_t restart, uint32_t frames,
                uint32_t weight) {
    const ZtAveragingParams params{method, enable, restart, frames, weight};
    ASSERT_EQ(KV_OK, ztAverageFrame(handle_, &params));
  }

  // A frame of `shape` whose samples are base + Offset(x, y); kept until
  // the test ends.
  ZTFRAMEBUFFER* Frame(const LegacyFrameShape& shape, uint16_t base) {
    frames_.push_back(kvtest::MakeLegacyFrameBuffer(
        shape, [base](uint32_t x, uint32_t y) { return uint16_t(base + Offset(x, y)); }));
    return frames_.back().get();
  }
  // The frame update with `frame` as the family's new frame.
  void Update(ZtFrameRecord* frame) {
    g_next_frame = frame;
    ZtFieldRecord field{};
    ASSERT_EQ(KV_OK, ztUpdateFrame(handle_, &field));
  }
  ZTFRAMEBUFFER* UpdateWith(const LegacyFrameShape& shape, uint16_t base) {
    ZTFRAMEBUFFER* frame = Frame(shape, base);
    Update(&frame->head);
    return frame;
  }

  // Compares every sample of `frame` with want(x, y); reports the first
  // difference only.
  static void ExpectSamples(const LegacyFrameShape& shape, const ZTFRAMEBUFFER* frame,
                            const std::function<uint16_t(uint32_t, uint32_t)>& want,
                            const std::string& what) {
    for (uint32_t y = 0; y < shape.lines; ++y) {
      for (uint32_t x = 0; x < shape.width; ++x) {
        const uint16_t got = kvtest::LegacyFrameSample(shape, frame, x, y);
        if (got != want(x, y)) {
          ADD_FAILURE() << what << ": sample (" << x << ", " << y << ") is " << got
                        << ", expected " << want(x, y);
          return;
        }
      }
    }
  }
  // Every sample is Expected(value + Offset(x, y)).
  static void ExpectValue(const LegacyFrameShape& shape, const ZTFRAMEBUFFER* frame, double value,
                          const std::string& what) {
    ExpectSamples(
        shape, frame,
        [&](uint32_t x, uint32_t y) { return Expected(value + Offset(x, y), shape.bits); }, what);
  }
  static std::vector<uint8_t> Bytes(const ZTFRAMEBUFFER* frame) {
    const auto* data = reinterpret_cast<const uint8_t*>(frame->head.data);
    return std::vector<uint8_t>(data, data + size_t{frame->head.line_pitch} * frame->head.height);
  }

  std::unique_ptr<LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  std::vector<LegacyFrameBufferPtr> frames_;
};

LegacyFrameShape Shape(uint32_t bits, uint32_t width = 6, uint32_t lines = 3) {
  LegacyFrameShape shape;
  shape.bits = bits;
  shape.width = width;
  shape.lines = lines;
  return shape;
}

// ---- the recursive filter ---------------------------------------------------------------

// Each sequence starts with a restart: its first frame seeds the accumulator
// and passes unchanged; then every frame is g x previous + (1 - g) x sample
// with g = 1 - weight / 100, clamped and truncated as a sample.
TEST_F(FrameAveraging, RecursiveFilterWeighsTheNewFrameByItsPercentage) {
  struct Case {
    const char* name;
    uint32_t bits;
    uint32_t weight;
    std::vector<uint16_t> inputs;
    std::vector<double> exact;  // the filtered values before clamping
  };
  const std::vector<Case> cases = {
      {"8-bit, weight 50", 8, 50, {100, 200, 200}, {100, 150, 175}},
      {"16-bit, weight 50", 12, 50, {1000, 60000, 60000}, {1000, 30500, 45250}},
      {"truncated toward zero", 8, 50, {100, 101, 101}, {100, 100.5, 100.75}},
      {"weight 100 passes the frames", 16, 100, {100, 200, 37}, {100, 200, 37}},
      {"weight 0 freezes the first frame", 8, 0, {100, 200, 37}, {100, 100, 100}},
      {"8-bit, weight 150 stays in range", 8, 150, {100, 250, 0, 100}, {100, 325, -162.5, 231.25}},
      {"16-bit, weight 150 stays in range", 16, 150, {100, 65000, 0}, {100, 97450, -48725}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(0, 1, 1, 0, c.weight);
    const LegacyFrameShape shape = Shape(c.bits);
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      const ZTFRAMEBUFFER* frame = UpdateWith(shape, c.inputs[i]);
      ExpectValue(shape, frame, c.exact[i], "frame " + std::to_string(i));
    }
    EXPECT_EQ(0u, state()->averaging.restart) << "the restart clears its word";
    EXPECT_EQ(c.inputs.size(), averaging().counter) << "1 for the seed, then one per frame";
  }
}

// ---- the average over a frame count -----------------------------------------------------

// Frames are averaged with the seed until the frame count is reached; then
// every frame shows the frozen mean, whatever the scene, until the restart
// word starts a new average.
TEST_F(FrameAveraging, AverageFreezesAtTheFrameCountUntilTheRestartWord) {
  for (uint32_t bits : {8u, 12u}) {
    SCOPED_TRACE(bits);
    const LegacyFrameShape shape = Shape(bits);
    Settings(1, 1, 1, 3, 0);
    ExpectValue(shape, UpdateWith(shape, 10), 10, "seed");
    ExpectValue(shape, UpdateWith(shape, 20), 15, "second frame");
    ExpectValue(shape, UpdateWith(shape, 60), 30, "third frame");
    EXPECT_EQ(3u, averaging().counter);
    ASSERT_NE(nullptr, averaging().accumulator);
    const double* sums = averaging().accumulator;
    const double first_sum = sums[0];
    for (uint16_t scene : {250, 0, 90}) {
      ExpectValue(shape, UpdateWith(shape, scene), 30, "frozen, scene " + std::to_string(scene));
    }
    EXPECT_EQ(3u, averaging().counter) << "the frozen average counts no more frames";
    EXPECT_EQ(first_sum, averaging().accumulator[0]) << "the frozen sums stay";

    // The restart word (the settings again with it set) starts anew.
    Settings(1, 1, 1, 3, 0);
    ExpectValue(shape, UpdateWith(shape, 200), 200, "seed after the restart");
    EXPECT_EQ(0u, state()->averaging.restart);
    EXPECT_EQ(1u, averaging().counter);
    ExpectValue(shape, UpdateWith(shape, 100), 150, "averaged after the restart");
  }
}

// Frame counts of 0 and 1 keep the seed alone as the frozen mean (no
// division by zero); a count of 2 freezes the mean of two frames, truncated.
TEST_F(FrameAveraging, SmallFrameCountsFreezeEarly) {
  struct Case {
    uint32_t frames;
    std::vector<uint16_t> inputs;
    std::vector<double> exact;
    uint32_t counter;
  };
  const std::vector<Case> cases = {
      {0, {40, 80, 120}, {40, 40, 40}, 1},
      {1, {40, 80, 120}, {40, 40, 40}, 1},
      {2, {1, 2, 100}, {1, 1.5, 1.5}, 2},
  };
  const LegacyFrameShape shape = Shape(16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    Settings(1, 1, 1, c.frames, 0);
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      ExpectValue(shape, UpdateWith(shape, c.inputs[i]), c.exact[i], "frame " + std::to_string(i));
    }
    EXPECT_EQ(c.counter, averaging().counter);
  }
}

// ---- restarts -----------------------------------------------------------------------

// A frame whose samples per line, lines or sample size differ from the
// last restart's seeds a new average instead of meeting the old sums.
TEST_F(FrameAveraging, NewGeometryOrSampleSizeRestarts) {
  struct Case {
    const char* name;
    LegacyFrameShape before;
    LegacyFrameShape after;
    uint32_t width;  // samples per line of `after` (its pitch in samples)
    uint32_t sample_size;
  };
  const std::vector<Case> cases = {
      {"wider pitch", Shape(16, 16, 4), Shape(16, 24, 4), 24, 2},
      {"narrower pitch", Shape(16, 24, 4), Shape(16, 16, 4), 16, 2},
      {"fewer lines", Shape(16, 16, 4), Shape(16, 16, 2), 16, 2},
      {"8-bit to 16-bit, same samples per line", Shape(8, 16, 4), Shape(16, 16, 4), 16, 2},
      {"16-bit to 8-bit", Shape(16, 8, 4), Shape(8, 16, 4), 16, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(0, 1, 1, 0, 50);
    UpdateWith(c.before, 100);
    ExpectValue(c.before, UpdateWith(c.before, 100), 100, "same geometry");
    EXPECT_EQ(2u, averaging().counter);
    ExpectValue(c.after, UpdateWith(c.after, 200), 200, "the new geometry's seed");
    EXPECT_EQ(1u, averaging().counter);
    EXPECT_EQ(c.width, averaging().width);
    EXPECT_EQ(c.after.lines, averaging().height);
    EXPECT_EQ(c.sample_size, averaging().sample_size);
    ExpectValue(c.after, UpdateWith(c.after, 100), 150, "filtered in the new geometry");
  }
}

// The filter keeps one weighted frame and the average keeps a sum of frames:
// a switch of method meets the other's accumulator, so it starts a new
// average even without the restart word; the same method goes on.
TEST_F(FrameAveraging, ANewMethodStartsANewAverage) {
  struct Case {
    const char* name;
    uint32_t before;  // method of the first sequence
    uint32_t after;   // method switched to, restart word clear
    std::vector<uint16_t> inputs_after;
    std::vector<double> exact_after;
    uint32_t counter_after;
  };
  const std::vector<Case> cases = {
      {"filter to average", 0, 1, {100, 200, 60}, {100, 150, 120}, 3},
      {"average to filter", 1, 0, {100, 200}, {100, 150}, 2},
      {"average goes on", 1, 1, {100}, {(10.0 + 20.0 + 100.0) / 3}, 3},
      {"filter goes on", 0, 0, {100}, {(15.0 + 100.0) / 2}, 3},
  };
  const LegacyFrameShape shape = Shape(12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(c.before, 1, 1, 3, 50);
    ExpectValue(shape, UpdateWith(shape, 10), 10, "seed");
    ExpectValue(shape, UpdateWith(shape, 20), 15, "second frame");
    Settings(c.after, 1, 0, 3, 50);
    for (size_t i = 0; i < c.inputs_after.size(); ++i) {
      ExpectValue(shape, UpdateWith(shape, c.inputs_after[i]), c.exact_after[i],
                  "after the switch, frame " + std::to_string(i));
    }
    EXPECT_EQ(c.counter_after, averaging().counter);
  }
}

// ---- switched off ---------------------------------------------------------------------

// Enable 0: the frames stay byte for byte and nothing is allocated; switching
// off later leaves the frames alone and keeps the accumulator.
TEST_F(FrameAveraging, EnableZeroLeavesFramesUntouched) {
  ztSetAccumulatorAllocator(RecordingAllocator);
  const LegacyFrameShape shape = Shape(8, 7, 3);  // odd width: a padding column
  for (uint32_t method : {0u, 1u}) {
    Settings(method, 0, 1, 3, 50);
    for (uint16_t base : {100, 200, 30}) {
      ZTFRAMEBUFFER* frame = Frame(shape, base);
      const std::vector<uint8_t> before = Bytes(frame);
      Update(&frame->head);
      EXPECT_EQ(before, Bytes(frame)) << "method " << method << ", frame " << base;
    }
    EXPECT_EQ(nullptr, averaging().accumulator);
    EXPECT_EQ(0u, averaging().counter);
    EXPECT_EQ(1u, state()->averaging.restart) << "the restart word waits";
  }
  EXPECT_EQ(0, g_allocations.calls);

  Settings(0, 1, 1, 0, 50);
  UpdateWith(shape, 100);
  UpdateWith(shape, 200);
  const double* accumulator = averaging().accumulator;
  ASSERT_NE(nullptr, accumulator);
  Settings(0, 0, 0, 0, 50);
  ZTFRAMEBUFFER* frame = Frame(shape, 37);
  const std::vector<uint8_t> before = Bytes(frame);
  Update(&frame->head);
  EXPECT_EQ(before, Bytes(frame));
  EXPECT_EQ(accumulator, averaging().accumulator);
  EXPECT_EQ(2u, averaging().counter);
}

// ---- allocation failure -----------------------------------------------------------------

// Without an accumulator the frame passes unchanged; every following frame
// tries the allocation again until one succeeds and seeds the average.
TEST_F(FrameAveraging, FailedAllocationPassesTheFrameAndRetries) {
  const LegacyFrameShape shape = Shape(16, 6, 3);
  Settings(0, 1, 1, 0, 50);
  ztSetAccumulatorAllocator(FailingAllocator);
  ExpectValue(shape, UpdateWith(shape, 100), 100, "first failure");
  ExpectValue(shape, UpdateWith(shape, 300), 300, "second failure");
  EXPECT_EQ(2, g_allocations.calls) << "each frame tries again";
  EXPECT_EQ(nullptr, averaging().accumulator);
  EXPECT_EQ(0u, state()->averaging.restart);

  EXPECT_EQ(&FailingAllocator, ztSetAccumulatorAllocator(RecordingAllocator));
  g_allocations = AllocationRecord{};
  ExpectValue(shape, UpdateWith(shape, 200), 200, "the seed");
  EXPECT_EQ(1, g_allocations.calls);
  EXPECT_EQ(size_t{6} * 3 * sizeof(double), g_allocations.bytes);
  EXPECT_EQ(g_allocations.last, averaging().accumulator);
  ExpectValue(shape, UpdateWith(shape, 100), 150, "filtered");
  EXPECT_EQ(1, g_allocations.calls);
}

// ---- a run past the frame ------------------------------------------------------------------

// A field record that counts more lines than the frame holds: the run would
// pass the frame's pixel area, so the frame is neither read nor written
// (the address sanitizer sees a read past the frame's allocation) and the
// averaging state stays as it was.
TEST_F(FrameAveraging, RunPastThePixelAreaIsLeftAlone) {
  for (uint32_t bits : {8u, 16u}) {
    SCOPED_TRACE(bits);
    const LegacyFrameShape shape = Shape(bits, 6, 4);
    Settings(0, 1, 1, 0, 50);
    auto too_long = [&](uint16_t base) {
      ZTFRAMEBUFFER* frame = Frame(shape, base);
      frame->fields[0].active_lines = 5;
      return frame;
    };
    // Even the pending restart waits for a frame in bounds.
    const double* previous = averaging().accumulator;
    ZTFRAMEBUFFER* frame = too_long(100);
    std::vector<uint8_t> before = Bytes(frame);
    Update(&frame->head);
    EXPECT_EQ(before, Bytes(frame));
    EXPECT_EQ(previous, averaging().accumulator) << "no restart for it";
    EXPECT_EQ(1u, state()->averaging.restart);

    UpdateWith(shape, 100);
    ASSERT_NE(nullptr, averaging().accumulator);
    const ZtAveragingState seeded = averaging();
    frame = too_long(200);
    before = Bytes(frame);
    Update(&frame->head);
    EXPECT_EQ(before, Bytes(frame));
    EXPECT_EQ(seeded.counter, averaging().counter);
    EXPECT_EQ(seeded.height, averaging().height);
    EXPECT_EQ(seeded.accumulator, averaging().accumulator);
    EXPECT_EQ(100.0 + Offset(0, 0), averaging().accumulator[0]);
    ExpectValue(shape, UpdateWith(shape, 200), 150, "the frame in bounds is filtered");
  }
}

// ---- the zt family ------------------------------------------------------------------------

// The zt family's frames are its own records: 16-bit samples, the line pitch
// in samples per line and the description's line count, whatever its flags.
TEST_F(FrameAveraging, ZtFamilyFramesUseTheirOwnRecord) {
  camera_->model_family = kZtFamily;
  const uint32_t width = 5, lines = 3;
  std::vector<ZtFramePtr> frames;
  auto feed = [&](uint16_t base, uint32_t lines_per_field) {
    frames.push_back(MakeZtFrame(width, lines, [base](size_t i) { return uint16_t(base + i); }));
    frames.back()->description.lines_per_field = lines_per_field;
    Update(&frames.back()->head);
    return frames.back()->head.data;
  };
  auto expect = [&](const uint16_t* data, double value, const char* what) {
    for (size_t i = 0; i < size_t{width} * lines; ++i) {
      if (data[i] != Expected(value + static_cast<double>(i), 16)) {
        ADD_FAILURE() << what << ": sample " << i << " is " << data[i];
        return;
      }
    }
  };
  Settings(0, 1, 1, 0, 50);
  expect(feed(100, lines), 100, "seed");
  EXPECT_EQ(width, averaging().width);
  EXPECT_EQ(lines, averaging().height);
  EXPECT_EQ(2u, averaging().sample_size);
  expect(feed(200, lines), 150, "second frame");
  // More lines than the frame has: left alone.
  expect(feed(1000, lines + 1), 1000, "lines past the frame");
  EXPECT_EQ(2u, averaging().counter);
  expect(feed(200, lines), 175, "third frame");
  state()->current_frame = nullptr;
}

// ---- release ------------------------------------------------------------------------------

// ztFreeAveraging frees the accumulator and clears the state, after which the
// next frame seeds anew; the camera's last close frees the accumulator
// without the test doing it (the leak check at the end of the run stays
// clean, and the freed block is poisoned at once).
TEST_F(FrameAveraging, AccumulatorIsFreedAndTheLastCloseFreesIt) {
  ztSetAccumulatorAllocator(RecordingAllocator);
  const LegacyFrameShape shape = Shape(16);
  Settings(1, 1, 1, 4, 0);
  UpdateWith(shape, 100);
  UpdateWith(shape, 200);
  void* first = averaging().accumulator;
  ASSERT_NE(nullptr, first);
  ztFreeAveraging(camera_);
  EXPECT_EQ(nullptr, averaging().accumulator);
  EXPECT_EQ(0u, averaging().counter);
  EXPECT_EQ(0u, averaging().width);
  EXPECT_EQ(0u, averaging().height);
  EXPECT_EQ(0u, averaging().sample_size);
  ExpectValue(shape, UpdateWith(shape, 50), 50, "seed after the release");
  void* second = averaging().accumulator;
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(2, g_allocations.calls);
  Close();
#ifdef FRAME_AVERAGING_HAS_ASAN
  EXPECT_TRUE(__asan_address_is_poisoned(first)) << "ztFreeAveraging freed it";
  EXPECT_TRUE(__asan_address_is_poisoned(second)) << "the last close freed it";
#endif
}

}  // namespace
}  // namespace frame_averaging
