// The frame handlers of the zf family line and the za line's ProcessFrame on
// an opened za camera (the harness's virtual camera with a za model row):
// the zt API reaches them through the camera's function table. A synthetic
// frame buffer set stands in the acquisition state: the frame words of each
// retrieval, the plane extraction and its buffer, the completion rule, the
// missing-frame answers, the bitmap context the za ProcessFrame builds and
// the bitmap retrieval's window, buffer, conversion branches and
// information area.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFrames.h"
#include "legacy/w5api.h"
#include "legacy/zaEntrySet.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztBitmap.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztHardwareInit.h"
#include "platform/kv_log.h"
#include "tests/support/legacy_camera_harness.h"
#include "tests/support/legacy_frame_buffer.h"
#include "tests/support/log_capture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The inner check is nested because a preprocessor without __has_feature could not parse the call
// in a shared condition. Where the macro stays undefined, the helpers below drop their heap checks
// and the tests still run.
#define COM_FRAMES_ASAN 1
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace com_frames_test {
namespace {

using kvtest::LegacyCameraHarness;
using kvtest::LegacyFrameShape;

constexpr uint32_t kZaModel = 0x5A413031;  // "ZA01"
// Marker written into request words before a call, so a word the handler never writes can be told
// from one it sets to zero.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// Bytes of a live heap block (known under the address sanitizer only).
std::optional<size_t> AllocatedBytes(const void* block) {
#ifdef COM_FRAMES_ASAN
  // Gives the size asked for at allocation, so tests can compare it exactly. The pointer must be
  // the start of a block, not an address inside it.
  return __sanitizer_get_allocated_size(block);
#else
  (void)block;
  // An empty result makes the callers skip their size check instead of failing it.
  return std::nullopt;
#endif
}

// Under the address sanitizer a freed block stays poisoned while it is in
// quarantine; elsewhere the leak check at exit is the only witness.
void ExpectFreed(const void* block) {
#ifdef COM_FRAMES_ASAN
  // Looks at the block's first byte only and never reads through the pointer, so a dangling
  // pointer may be passed. It has to run soon after the free, while the block is still in
  // quarantine.
  EXPECT_TRUE(__asan_address_is_poisoned(block)) << "the block was not freed";
#else
  (void)block;
#endif
}
void ExpectLive(const void* block) {
#ifdef COM_FRAMES_ASAN
  EXPECT_FALSE(__asan_address_is_poisoned(block)) << "the block was freed";
#else
  (void)block;
#endif
}

// The plane buffer's data: the first 128-byte boundary at least 5120 bytes
// into the block.
const uint8_t* PlaneDataOf(const void* block) {
  // A block at address 4112 gives 4112 + 5120 = 9232, which rounds up to 9344, the next multiple
  // of 128. A start already on a boundary stays where it is.
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) + kComPlaneHeaderSize;
  return reinterpret_cast<const uint8_t*>((start + 127) / 128 * 128);
}

// The lowest value is 1000, so no sample is zero, and the 64 x 16 frame peaks at 1000 + 1008 + 120
// = 2128, within 12 bits. Values are not unique: one column to the right equals two lines down. A
// test that must tell every position apart needs its own function.
uint16_t Gradient(uint32_t x, uint32_t y) { return static_cast<uint16_t>(1000 + 16 * x + 8 * y); }

// Opens a fresh camera for each test and caches raw pointers into it. Those pointers are good only
// until TearDown uninitializes the handle. Tests shape the result by changing the filter record,
// the acquisition state or the frame before they call the zt API.
class ComFramesOnZaCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion below leaves SetUp early, but GoogleTest still runs TearDown. That is why
    // the members start as null and TearDown checks them.
    harness_ = std::make_unique<LegacyCameraHarness>(kZaModel);
    harness_->UseZaFrameFamily(kZaModel);
    handle_ = harness_->Open();
    ASSERT_NE(nullptr, handle_);
    ASSERT_EQ(KV_OK, ztInitializeHardware(handle_));
    camera_ = handle_->camera;
    state_ = ztAcquisitionStateOf(camera_);
    filter_ = ztOutputFilterOf(camera_);
    // Neutral output settings: grey 8-bit output of the plain builder.
    filter_->output_format = 0;
    filter_->output_bits = 8;
    for (double& gain : filter_->white_balance) gain = 1.0;
    // Indexes 0, 5, 10 and 15 are the diagonal of a 4 x 4 matrix, so this writes the identity and
    // leaves colours unmixed.
    for (int i = 0; i < 16; ++i) filter_->color_matrix[i] = i % 5 == 0 ? 1.0 : 0.0;
    filter_->gamma[0] = 1.0;
    filter_->gamma[1] = 1.0;
    filter_->sharpness = 0.0;
    state_->bitmap_format = 0;
    state_->alternative_geometry = 0;
    // ztProcessFrame refuses a frame already marked as processed, so the flag has to start at 0.
    state_->frame_processed = 0;
  }

  void TearDown() override {
    if (state_ != nullptr) {
      // The frames belong to frames_, not to the camera, so the state must let go of the pointer
      // before the camera is closed and the frames are destroyed.
      state_->current_frame = nullptr;
      ztFreeBitmapContext(&state_->bitmap_context);
      std::free(state_->plane_buffer);
      state_->plane_buffer = nullptr;
      // Buffer and capacity are cleared together; a capacity left behind would describe a buffer
      // that no longer exists.
      state_->plane_capacity = 0;
    }
    if (handle_ != nullptr) {
      // The state is reached through the handle, so everything released above has to be done
      // before this call.
      EXPECT_EQ(KV_OK, ztUninitialize(handle_));
    }
    handle_ = nullptr;
    // Frames go after the camera is closed, and the harness that opened the camera goes last.
    frames_.clear();
    harness_.reset();
  }

  // Makes a frame and makes it the camera's current frame (the previous one
  // stays alive until the test ends).
  ZTFRAMEBUFFER* PutFrame(const LegacyFrameShape& shape,
                          const kvtest::LegacyFrameValue& value = Gradient) {
    // When the vector grows it moves the owning pointers, not the frames, so a frame address from
    // an earlier call remains valid.
    frames_.push_back(kvtest::MakeLegacyFrameBuffer(shape, value));
    ZTFRAMEBUFFER* frame = frames_.back().get();
    state_->current_frame = frame != nullptr ? &frame->head : nullptr;
    return frame;
  }

  // A 64 x 16 frame of 12-bit data processed with the given output format.
  ZtBitmapContext* Processed(int32_t format, int32_t mosaic = 0) {
    LegacyFrameShape shape;
    shape.width = 64;
    shape.lines = 16;
    shape.mosaic = mosaic;
    PutFrame(shape);
    filter_->output_format = format;
    // The function returns a value, so a fatal ASSERT cannot be used here; callers check the
    // returned context for null themselves. The chosen output format stays in the filter record
    // and also steers a later bitmap retrieval.
    EXPECT_EQ(KV_OK, ztProcessFrame(handle_));
    return state_->bitmap_context;
  }

  // Needs a bitmap context, so a frame must have been processed first. The cast to unsigned before
  // the modulo keeps the index inside the array even for a negative field number.
  ZtFieldRecord* ActiveRecord() {
    ZtBitmapContext* context = state_->bitmap_context;
    return &context->fields[static_cast<uint32_t>(context->active_field) % kZtFrameBufferFields];
  }

  std::unique_ptr<LegacyCameraHarness> harness_;
  ZTDEVICEHANDLE* handle_ = nullptr;
  _CAMERA* camera_ = nullptr;
  ZtAcquisitionState* state_ = nullptr;
  ZtFilterRecord* filter_ = nullptr;
  // Owns every frame made during the test, including those that are no longer current.
  std::vector<kvtest::LegacyFrameBufferPtr> frames_;
};

// Compares the table entries by address. The other tests call the zt API and rely on it landing in
// these handlers.
TEST_F(ComFramesOnZaCamera, TheZaCameraTakesTheCommonRetrievalsAndTheZaProcessFrame) {
  const CameraFtbl& table = camera_->camera_ftbl;
  EXPECT_EQ(&com_IsFrameComplete, table.IsFrameComplete);
  EXPECT_EQ(&com_RetrieveFrame, table.RetrieveFrame);
  EXPECT_EQ(&com_RetrieveFrameEx, table.RetrieveFrameEx);
  EXPECT_EQ(&com_RetrieveFrameBayerEx, table.RetrieveFrameBayerEx);
  EXPECT_EQ(&com_RetrieveFramePlaneEx, table.RetrieveFramePlaneEx);
  EXPECT_EQ(&com_RetrieveBitmapAdv, table.RetrieveBitmapAdv);
  EXPECT_EQ(&za_ProcessFrame, table.ProcessFrame);
}

// ---- frame words -------------------------------------------------------------------------

// A frame whose current record (field 4: record 1) has a distinct value in
// every member the words come from; records 0 and 2 keep the frame's own.
ZTFRAMEBUFFER* DistinctFrame(ZTFRAMEBUFFER* frame, int32_t rdo) {
  // Field 4 modulo the three records selects record 1. A handler that always read record 0 would
  // return the frame's own values and fail. The counter 99 sits on the frame itself and is
  // expected as word 19.
  frame->current_field = 4;
  frame->field_counter = 99;
  ZtFieldRecord& record = frame->fields[1];
  TGModeDescriptor& d = record.descriptor;
  d.offset_x = 3;
  d.width = 40;
  d.offset_y = 5;
  d.height = 10;
  d.first_row = 7;
  d.lines_per_field = 12;
  d.effective_bits = 14;
  d.row.dwBinX = 2;
  d.row.dwBinY = 3;
  d.row.dwFields = 6;
  // The value 9 is expected twice in the full word list, as words 9 and 18.
  d.row.ztMosaic = 9;
  d.row.dwRDO = rdo;
  d.row.swBinY = 4;
  d.row.Horigin = 21;
  d.row.Vorigin = 22;
  record.x4 = 0xA4;
  record.x5 = 0xA5;
  return frame;
}

enum class Handler { kFrame, kFrameEx, kBayerEx, kPlaneEx };

// The array index is one less than the word number used in the failure messages: words[11] is word
// 12, the pitch.
struct WordsCase {
  const char* name;
  Handler handler;
  int32_t rdo;
  std::array<uint32_t, 21> words;
};

class FrameWords : public ComFramesOnZaCamera,
                   public ::testing::WithParamInterface<WordsCase> {};

// Short form for the table: U marks a word the handler must leave alone, such as words 20 and 21,
// which only the Ex and Bayer handlers fill with the origins.
constexpr uint32_t U = kUntouched;
// The frame's pitch is 96 bytes (48 samples of 16 bits).
const WordsCase kWordsCases[] = {
    {"RetrieveFrame", Handler::kFrame, 0x41,
     {3, 40, 5, 10, 2, 3, 6, 0xA4, 9, 0x41, 0xA5, 48, 7, 12, 2, 4, 14, 9, 99, U, U}},
    {"RetrieveFrameExAddsTheOrigins", Handler::kFrameEx, 0x41,
     {3, 40, 5, 10, 2, 3, 6, 0xA4, 9, 0x41, 0xA5, 48, 7, 12, 2, 4, 14, 9, 99, 21, 22}},
    {"BayerOf16BitDataHalvesThePitch", Handler::kBayerEx, 0x41,
     {3, 40, 5, 10, 2, 3, 6, 0xA4, 9, 0x41, 0xA5, 48, 7, 12, 2, 4, 14, 9, 99, 21, 22}},
    {"BayerOf8BitDataGivesThePitchInBytes", Handler::kBayerEx, 0x49,
     {3, 40, 5, 10, 2, 3, 6, 0xA4, 9, 0x49, 0xA5, 96, 7, 12, 2, 4, 14, 9, 99, 21, 22}},
    {"PlaneWindowIsAQuarterOfTheFrame", Handler::kPlaneEx, 0x41,
     {0, 24, 0, 6, 2, 3, 6, 0xA4, 9, 0x41, 0xA5, 24, 7, 6, 2, 4, 14, 9, 99, U, U}},
};

// The plane row does not use the record's window. A pitch of 96 bytes is 48 samples, halved to 24
// for width and pitch, and 12 lines become 6, with both offsets 0. The other rows return the
// record's 3, 40, 5, 10 as they are.
TEST_P(FrameWords, EachHandlerFillsItsWordsFromTheCurrentRecord) {
  const WordsCase& c = GetParam();
  LegacyFrameShape shape;
  shape.width = 48;
  shape.lines = 12;
  ZTFRAMEBUFFER* frame = DistinctFrame(PutFrame(shape), c.rdo);
  // The pitch words in the table are derived from this value, 48 samples of two bytes, so the
  // comparison makes sense only if it holds.
  ASSERT_EQ(96u, frame->head.line_pitch);

  ZTGETFRAMEEX ex{};
  // A non-null address that is not frame data: if the handler forgot to set the pointer, the check
  // at the end would notice.
  ex.data = &ex;
  for (uint32_t& w : ex.words) w = kUntouched;
  std::array<uint32_t, 21> words{};
  const void* data = nullptr;
  if (c.handler == Handler::kFrame) {
    ZTGETFRAME request{};
    request.data = &request;
    for (uint32_t& w : request.words) w = kUntouched;
    ASSERT_EQ(KV_OK, ztRetrieveFrame(handle_, &request));
    // The plain request has two words fewer than the Ex one. Filling the array first leaves words
    // 20 and 21 at the marker, which is what the table expects.
    words.fill(kUntouched);
    std::memcpy(words.data(), request.words, sizeof(request.words));
    data = request.data;
  } else {
    // Starts at a value that is not KV_OK, so a handler kind without a branch here fails instead
    // of passing unnoticed.
    int32_t result = -1;
    if (c.handler == Handler::kFrameEx) result = ztRetrieveFrameEx(handle_, &ex);
    if (c.handler == Handler::kBayerEx) result = ztRetrieveFrameBayerEx(handle_, &ex);
    if (c.handler == Handler::kPlaneEx) result = ztRetrieveFramePlaneEx(handle_, &ex, 0);
    ASSERT_EQ(KV_OK, result);
    std::memcpy(words.data(), ex.words, sizeof(ex.words));
    data = ex.data;
  }
  for (size_t k = 0; k < words.size(); ++k) {
    EXPECT_EQ(c.words[k], words[k]) << "word " << k + 1;
  }
  // Only the plane handler copies samples, into the state's plane buffer. The others hand out the
  // frame's own data pointer, so their result lives no longer than the frame.
  if (c.handler == Handler::kPlaneEx) {
    ASSERT_NE(nullptr, state_->plane_buffer);
    EXPECT_EQ(PlaneDataOf(state_->plane_buffer), data);
  } else {
    EXPECT_EQ(frame->head.data, data);
  }
}

INSTANTIATE_TEST_SUITE_P(Handlers, FrameWords, ::testing::ValuesIn(kWordsCases),
                         [](const auto& info) { return std::string(info.param.name); });

int32_t SlotAnsweringFive(ZTDEVICEHANDLE*, _CAMERA*, ZTGETFRAME* request) {
  request->data = nullptr;
  request->words[0] = 0x51;
  request->words[18] = 0x52;
  return 5;
}

TEST_F(ComFramesOnZaCamera, RetrieveFrameExAnswersWhatTheRetrieveFrameSlotAnswers) {
  LegacyFrameShape shape;
  shape.width = 48;
  shape.lines = 12;
  DistinctFrame(PutFrame(shape), 0);
  ZTGETFRAMEEX ex{};
  for (uint32_t& w : ex.words) w = kUntouched;

  // Another RetrieveFrame handler: its words and its answer come through.
  camera_->camera_ftbl.RetrieveFrame = SlotAnsweringFive;
  ex.data = &ex;
  // The slot's answer of 5 is returned unchanged, yet the two origins are still written after it.
  // Words the slot skipped come back as the caller left them.
  EXPECT_EQ(5, ztRetrieveFrameEx(handle_, &ex));
  EXPECT_EQ(nullptr, ex.data);
  EXPECT_EQ(0x51u, ex.words[0]);
  EXPECT_EQ(kUntouched, ex.words[1]);
  EXPECT_EQ(0x52u, ex.words[18]);
  EXPECT_EQ(21u, ex.words[19]);
  EXPECT_EQ(22u, ex.words[20]);

  // An empty slot: 0, words 1 to 19 as they were, the origins written.
  camera_->camera_ftbl.RetrieveFrame = nullptr;
  // The previous call changed the words and cleared the pointer, so both are set again before the
  // empty slot is tried.
  for (uint32_t& w : ex.words) w = kUntouched;
  ex.data = &ex;
  EXPECT_EQ(KV_OK, ztRetrieveFrameEx(handle_, &ex));
  EXPECT_EQ(&ex, ex.data);
  for (size_t k = 0; k < 19; ++k) EXPECT_EQ(kUntouched, ex.words[k]) << "word " << k + 1;
  EXPECT_EQ(21u, ex.words[19]);
  EXPECT_EQ(22u, ex.words[20]);
}

// ---- planes ---------------------------------------------------------------------------------

struct PlaneCase {
  const char* name;
  uint32_t bits;
  int32_t mosaic;
  uint32_t plane;
  uint32_t dx;  // the plane's samples are those of column 2k + dx, line 2j + dy
  uint32_t dy;
};

class PlaneExtraction : public ComFramesOnZaCamera,
                        public ::testing::WithParamInterface<PlaneCase> {};

const PlaneCase kPlaneCases[] = {
    {"RggbRed", 12, 1, 0, 0, 0},
    {"RggbGreenOfRedLines", 12, 1, 1, 1, 0},
    {"RggbGreenOfBlueLines", 12, 1, 2, 0, 1},
    {"RggbBlue", 12, 1, 3, 1, 1},
    {"BggrRed", 12, 4, 0, 1, 1},
    {"BggrGreenOfRedLines", 12, 4, 1, 0, 1},
    {"BggrGreenOfBlueLines", 12, 4, 2, 1, 0},
    {"BggrBlueStartsAtTheFirstEvenLinesEvenColumns", 12, 4, 3, 0, 0},
    {"OtherMosaicStartsAtTheFirstSample", 12, 0, 3, 0, 0},
    {"EightBitBggrRed", 8, 4, 0, 1, 1},
};

TEST_P(PlaneExtraction, ThePlaneHoldsEverySecondSampleOfEverySecondLine) {
  const PlaneCase& c = GetParam();
  LegacyFrameShape shape;
  shape.width = 16;
  shape.lines = 8;
  shape.bits = c.bits;
  shape.mosaic = c.mosaic;
  // With 16 columns and 8 lines this numbers the samples 1 to 128. Each position is unique, none
  // is zero, and all fit the 8-bit case too.
  const auto value = [](uint32_t x, uint32_t y) { return static_cast<uint16_t>(y * 16 + x + 1); };
  ZTFRAMEBUFFER* frame = PutFrame(shape, value);
  ZTGETFRAMEEX ex{};
  ASSERT_EQ(KV_OK, ztRetrieveFramePlaneEx(handle_, &ex, c.plane));
  ASSERT_NE(nullptr, ex.data);

  const uint32_t bytes = c.bits <= 8 ? 1 : 2;
  // Plane lines follow each other at half the frame's pitch. With two-byte samples and a 32-byte
  // frame pitch, a plane line takes 16 bytes and holds 8 samples.
  const uint32_t half = frame->head.line_pitch / 2;
  const auto* out = static_cast<const uint8_t*>(ex.data);
  for (uint32_t j = 0; j < shape.lines / 2; ++j) {
    for (uint32_t k = 0; k < half / bytes; ++k) {
      uint16_t got = 0;
      // In the 8-bit case only one byte is copied into the zeroed variable, which gives the
      // sample's value on a little-endian machine.
      std::memcpy(&got, out + j * half + k * bytes, bytes);
      EXPECT_EQ(value(2 * k + c.dx, 2 * j + c.dy) & (bytes == 1 ? 0xFF : 0xFFFF), got)
          << "plane line " << j << ", sample " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Mosaics, PlaneExtraction, ::testing::ValuesIn(kPlaneCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComFramesOnZaCamera, ThePlaneBufferIsKeptWhileItFitsAndReplacedWhenTheFrameGrows) {
  LegacyFrameShape small;
  small.width = 64;  // pitch 128 bytes
  small.lines = 8;
  ZTFRAMEBUFFER* first = PutFrame(small);
  // The size follows this total line count, not the 8 lines of the frame, which would give 5504
  // instead of 5888.
  first->fields[0].descriptor.row.total_lines = 20;
  ZTGETFRAMEEX ex{};
  ASSERT_EQ(KV_OK, ztRetrieveFramePlaneEx(handle_, &ex, 0));
  // (2 x 128 + 128 x 20 + 20736) / 4
  EXPECT_EQ(5888u, state_->plane_capacity);
  void* kept = state_->plane_buffer;
  ASSERT_NE(nullptr, kept);
  if (auto bytes = AllocatedBytes(kept)) {
    EXPECT_EQ(5888u, *bytes);
  }

  // Another plane of the same frame needs the same size, so neither the block nor the capacity may
  // change.
  ASSERT_EQ(KV_OK, ztRetrieveFramePlaneEx(handle_, &ex, 3));
  EXPECT_EQ(kept, state_->plane_buffer) << "a fitting buffer is reused";
  EXPECT_EQ(5888u, state_->plane_capacity);

  // A frame of more lines whose mode record lacks the total line count: the
  // line count sizes the buffer, so the copy stays inside it.
  LegacyFrameShape large = small;
  large.lines = 64;
  large.mosaic = 1;
  ZTFRAMEBUFFER* second = PutFrame(large);
  // The resulting 7296 bytes are the 5120 bytes before the data, 128 bytes of room for alignment
  // and 2048 bytes of samples, exactly 32 plane lines of 64 bytes. Sizing by the zero count would
  // leave no room for the samples.
  second->fields[0].descriptor.row.total_lines = 0;
  ASSERT_EQ(KV_OK, ztRetrieveFramePlaneEx(handle_, &ex, 1));
  // (2 x 128 + 128 x 64 + 20736) / 4
  EXPECT_EQ(7296u, state_->plane_capacity);
  EXPECT_EQ(32u, ex.words[3]);
  ExpectFreed(kept);
  const uint8_t* out = static_cast<const uint8_t*>(ex.data);
  uint16_t last = 0;
  std::memcpy(&last, out + 31 * 64 + 62, 2);
  EXPECT_EQ(Gradient(63, 62), last) << "the last sample of plane 1: column 63 of line 62";

  // Back to the small frame: the larger buffer stays.
  void* grown = state_->plane_buffer;
  // The first frame can become current again because frames_ still owns it. It needs 5888 bytes,
  // which the 7296-byte buffer covers.
  state_->current_frame = &first->head;
  ASSERT_EQ(KV_OK, ztRetrieveFramePlaneEx(handle_, &ex, 2));
  EXPECT_EQ(grown, state_->plane_buffer);
  EXPECT_EQ(7296u, state_->plane_capacity);
}

TEST_F(ComFramesOnZaCamera, APlaneBufferBeyondWhatCanBeRecordedGives15AndNoBuffer) {
  LegacyFrameShape shape;
  shape.width = 16;
  shape.lines = 8;
  ZTFRAMEBUFFER* frame = PutFrame(shape);
  ZTGETFRAMEEX ex{};
  // A first successful call leaves a buffer in place, so the failing call has something to
  // release.
  ASSERT_EQ(KV_OK, ztRetrieveFramePlaneEx(handle_, &ex, 0));
  void* previous = state_->plane_buffer;
  ASSERT_NE(nullptr, previous);

  // A quarter of 2^18 x 2^18 bytes does not fit the 32-bit capacity.
  frame->head.line_pitch = 0x40000;
  // Only the header fields claim this size; the frame's real data stays small. The product is 2^36
  // and a quarter of it 2^34, beyond 32 bits, so the handler must give up before it copies any
  // sample.
  frame->fields[0].descriptor.row.total_lines = 0x40000;
  for (uint32_t& w : ex.words) w = kUntouched;
  EXPECT_EQ(KV_MEMORY_ALLOCATION, ztRetrieveFramePlaneEx(handle_, &ex, 0));
  EXPECT_EQ(nullptr, state_->plane_buffer);
  // With the old block gone, the capacity must read 0, or a later small frame would seem to fit a
  // buffer that is not there.
  EXPECT_EQ(0u, state_->plane_capacity);
  EXPECT_EQ(kUntouched, ex.words[0]) << "nothing is filled without a buffer";
  ExpectFreed(previous);
}

// ---- completion and missing frame -----------------------------------------------------------

TEST_F(ComFramesOnZaCamera, TheFrameIsCompleteAfterItsLastField) {
  // Every row follows one rule: the frame is complete when the current field modulo the field
  // count is the count less one, with a count of 0 taken as 1. For two fields, field 5 gives 1 and
  // is complete, while field 2 gives 0 and is not.
  struct Case {
    int32_t fields;
    int32_t current_field;
    int32_t complete;
  };
  const Case cases[] = {
      {1, 0, 1}, {1, 5, 1},                         // every field completes a single-field frame
      {2, 0, 0}, {2, 1, 1}, {2, 2, 0}, {2, 3, 1}, {2, 5, 1},
      {3, 1, 0}, {3, 2, 1},
      {0, 0, 1}, {0, 7, 1},                         // no field count: a single field
  };
  LegacyFrameShape shape;
  ZTFRAMEBUFFER* frame = PutFrame(shape);
  for (const Case& c : cases) {
    frame->current_field = c.current_field;
    // The current field has to be set before this line, because it decides which record
    // ztCurrentFieldRecord returns. In the other order the count could land in a record the
    // handler does not look at.
    ztCurrentFieldRecord(frame)->descriptor.row.dwFields = c.fields;
    EXPECT_EQ(c.complete, ztIsFrameComplete(handle_))
        << "dwFields " << c.fields << ", field " << c.current_field;
  }
  state_->current_frame = nullptr;
  EXPECT_EQ(0, ztIsFrameComplete(handle_)) << "no frame";
}

// Runs before any frame is put in place. 36 is the value of KV_INVALID_BUFFER, and the requests
// are otherwise valid, so the absent frame or context alone decides the answer.
TEST_F(ComFramesOnZaCamera, WithoutAFrameOrABitmapContextTheHandlersAnswer36) {
  ZTGETFRAME frame_request{};
  ZTGETFRAMEEX ex{};
  ZTGETBITMAP bitmap{};
  ZTGETBITMAPOPT options{};
  EXPECT_EQ(KV_INVALID_BUFFER, ztRetrieveFrame(handle_, &frame_request));
  EXPECT_EQ(KV_INVALID_BUFFER, ztRetrieveFrameEx(handle_, &ex));
  EXPECT_EQ(KV_INVALID_BUFFER, ztRetrieveFrameBayerEx(handle_, &ex));
  EXPECT_EQ(KV_INVALID_BUFFER, ztRetrieveFramePlaneEx(handle_, &ex, 2));
  EXPECT_EQ(nullptr, state_->plane_buffer) << "no plane buffer without a frame";
  EXPECT_EQ(KV_INVALID_BUFFER, ztProcessFrame(handle_));
  EXPECT_EQ(KV_INVALID_BUFFER, ztRetrieveBitmapAdv(handle_, &bitmap, &options));

  // A frame that was not processed yet has no bitmap context either.
  PutFrame(LegacyFrameShape{});
  // The bitmap retrieval depends on the context that ztProcessFrame builds; a current frame alone
  // is not enough.
  EXPECT_EQ(KV_INVALID_BUFFER, ztRetrieveBitmapAdv(handle_, &bitmap, &options));
  EXPECT_EQ(nullptr, bitmap.data);
}

// ---- za ProcessFrame -------------------------------------------------------------------------

TEST_F(ComFramesOnZaCamera, ProcessFrameRefusesAProcessedFrameAndUnknownFormats) {
  PutFrame(LegacyFrameShape{});
  // The processed flag is checked while the output format is still valid, so the refusal can come
  // only from the flag. It is cleared again below so that the format check is reached.
  state_->frame_processed = 1;
  EXPECT_EQ(KV_CANT_PROCESS, ztProcessFrame(handle_));
  EXPECT_EQ(nullptr, state_->bitmap_context);
  state_->frame_processed = 0;
  // The values just outside the accepted range of 0 to 3, one on each side.
  for (int32_t format : {4, -1}) {
    filter_->output_format = format;
    EXPECT_EQ(KV_INVALID_ARG, ztProcessFrame(handle_)) << "format " << format;
    EXPECT_EQ(nullptr, state_->bitmap_context);
  }
}

TEST_F(ComFramesOnZaCamera, ProcessFrameHandsTheOutputSettingsToTheBuilderOfTheFormat) {
  struct Case {
    int32_t format;
    int32_t bytes_per_pixel;
    int32_t format_word;
  };
  // Formats 0 to 2 build 8 bytes per pixel and format 3 builds 2; format 2 differs from 0 and 1
  // only in its format word.
  const Case cases[] = {{0, 8, 0}, {1, 8, 0}, {2, 8, 4}, {3, 2, 0}};
  // These values differ from the neutral ones of SetUp and from each other, so a setting that is
  // dropped or put in the wrong place shows up. White balance 1 and matrix element 15 keep their
  // 1.0 to show that neighbours are not overwritten.
  filter_->white_balance[0] = 1.25;
  filter_->white_balance[2] = 0.75;
  filter_->color_matrix[6] = 0.125;
  filter_->gamma[0] = 0.5;
  filter_->gamma[1] = 0.625;
  filter_->sharpness = 3.5;
  state_->contrast[0] = 0x1111;
  state_->contrast[1] = 0x2222;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    LegacyFrameShape shape;
    shape.width = 32;
    shape.mosaic = 1;
    ZTFRAMEBUFFER* frame = PutFrame(shape);
    // Set on the record before processing, since the builder takes the decimation from there. The
    // loop never clears frame_processed, so it also relies on ztProcessFrame leaving that flag at
    // 0.
    ztCurrentFieldRecord(frame)->decimation = 2;
    filter_->output_format = c.format;
    ASSERT_EQ(KV_OK, ztProcessFrame(handle_));
    const ZtBitmapContext* context = state_->bitmap_context;
    ASSERT_NE(nullptr, context);
    const ZtProcessingOptions& o = context->options;
    EXPECT_EQ(c.bytes_per_pixel, o.bytes_per_pixel);
    EXPECT_EQ(c.format_word, o.format_word);
    EXPECT_EQ(c.bytes_per_pixel, ActiveRecord()->output_bytes_per_pixel);
    EXPECT_EQ(2, o.decimation) << "the current field record's decimation";
    EXPECT_DOUBLE_EQ(1.25, o.white_balance[0]);
    EXPECT_DOUBLE_EQ(1.0, o.white_balance[1]);
    EXPECT_DOUBLE_EQ(0.75, o.white_balance[2]);
    EXPECT_DOUBLE_EQ(0.125, o.color_matrix[6]);
    EXPECT_DOUBLE_EQ(1.0, o.color_matrix[15]);
    EXPECT_DOUBLE_EQ(0.5, o.gamma[0]);
    EXPECT_DOUBLE_EQ(0.625, o.gamma[1]);
    EXPECT_DOUBLE_EQ(3.5, o.sharpness);
    EXPECT_EQ(0x1111u, o.words[0]);
    EXPECT_EQ(0x2222u, o.words[1]);
  }
}

// A plain TEST, as the lookup needs only a model code and no opened camera. The codes tried
// include zero and the fixture's own model.
TEST(ZaColorModels, TheShippedTableFlagsNoModel) {
  for (uint32_t code : {0u, kZaModel, 0x5A4B3031u /* "ZK01" */, 0x5A593031u /* "ZY01" */}) {
    EXPECT_FALSE(zaIsFlaggedColorModel(code)) << std::hex << code;
  }
}

// ---- bitmap retrieval ------------------------------------------------------------------------

struct WindowCase {
  const char* name;
  uint32_t full_frame;   // option word 0
  int32_t alternative;   // the alternative-geometry flag
  uint32_t decimation;   // of the request
  uint32_t column_offset, column_origin, row_offset, window_width, window_height;
  uint32_t column, row, width, height, pitch;  // expected
};

// In the first case the column is offset 4 plus origin 2 = 6. Decimation 3 turns 20 x 6 into 6 x 2
// and the pitch 6 is rounded up to 8. In the cut case column 52 leaves 64 - 52 = 12 columns and
// row 13 leaves 3 rows. A full frame ignores the window: the alternative 32 x 8 at decimation 2
// gives 16 x 4.
class BitmapWindow : public ComFramesOnZaCamera,
                     public ::testing::WithParamInterface<WindowCase> {};

// The context's frame is 64 x 16; its alternative size 32 x 8.
const WindowCase kWindowCases[] = {
    {"WindowAddsTheColumnOrigin", 0, 0, 1, 4, 2, 3, 20, 6, 6, 3, 20, 6, 20},
    {"AlternativeWindowLeavesTheOriginOut", 0, 1, 1, 4, 2, 3, 20, 6, 4, 3, 20, 6, 20},
    {"DecimationZeroCountsAsOne", 0, 0, 0, 4, 2, 3, 20, 6, 6, 3, 20, 6, 20},
    {"DecimationDividesAndThePitchRoundsUp", 0, 0, 3, 4, 2, 3, 20, 6, 6, 3, 6, 2, 8},
    {"WindowIsCutAtTheFrameEdge", 0, 0, 1, 50, 2, 13, 20, 6, 52, 13, 12, 3, 12},
    {"FullFrame", 1, 0, 1, 4, 2, 3, 20, 6, 0, 0, 64, 16, 64},
    {"AlternativeFullFrame", 1, 1, 2, 4, 2, 3, 20, 6, 0, 0, 16, 4, 16},
};

TEST_P(BitmapWindow, TheRequestGetsTheWindowAndABufferOfItsSize) {
  const WindowCase& c = GetParam();
  // Processing comes first because it builds the context whose active record is edited below. The
  // geometry flag is set afterwards, so it affects only the retrieval.
  ASSERT_NE(nullptr, Processed(0));
  ZtFieldRecord* record = ActiveRecord();
  record->column_offset = c.column_offset;
  record->column_origin = c.column_origin;
  record->row_offset = c.row_offset;
  record->window_width = c.window_width;
  record->window_height = c.window_height;
  record->alt_width = 32;
  record->alt_height = 8;
  state_->alternative_geometry = c.alternative;

  ZTGETBITMAP request{};
  request.decimation = c.decimation;
  ZTGETBITMAPOPT options{};
  options.words[0] = c.full_frame;
  ASSERT_EQ(KV_OK, ztRetrieveBitmapAdv(handle_, &request, &options));
  EXPECT_EQ(c.column, request.source_column);
  EXPECT_EQ(c.row, request.source_row);
  EXPECT_EQ(c.width, request.width);
  EXPECT_EQ(c.height, request.plane_height);
  EXPECT_EQ(c.height, request.rows);
  EXPECT_EQ(c.pitch, request.pitch);
  // A decimation of 0 is also corrected in the caller's request, not just used as 1 inside.
  EXPECT_EQ(c.decimation == 0 ? 1u : c.decimation, request.decimation);
  EXPECT_EQ(4u, request.bytes_per_pixel) << "8-bit grey: four bytes per pixel";
  ASSERT_NE(nullptr, request.data);
  if (auto bytes = AllocatedBytes(request.data)) {
    // The pitch counts pixels, hence the factor of four bytes, and the buffer has two rows more
    // than the image. With decimation 3 that is (2 + 2) x 8 x 4 = 128 bytes.
    EXPECT_EQ(((c.height + 2) * c.pitch * 4) & ~3u, *bytes);
  }
  // Takes the address of the pointer so that it can set it to null after the release.
  EXPECT_EQ(KV_OK, ztFreeBitmap(handle_, &request.data));
  EXPECT_EQ(nullptr, request.data);
}

INSTANTIATE_TEST_SUITE_P(Windows, BitmapWindow, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComFramesOnZaCamera, TheCallersBufferIsReusedAtTheSameSizeAndReplacedAtANewOne) {
  ASSERT_NE(nullptr, Processed(0));
  ActiveRecord()->window_width = 20;
  ActiveRecord()->window_height = 6;
  ZTGETBITMAP request{};
  ZTGETBITMAPOPT options{};
  // An ASSERT inside the lambda leaves only the lambda, so the pointer is checked again after it.
  // The trace line is what shows an allocation in builds without the address sanitizer.
  const std::string first = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    ASSERT_EQ(KV_OK, ztRetrieveBitmapAdv(handle_, &request, &options));
  });
  EXPECT_NE(std::string::npos, first.find("GlobalAlloc in chkBM\n")) << first;
  void* kept = request.data;
  ASSERT_NE(nullptr, kept);

  const std::string again = kvtest::LoggedAt(KV_DL_TRACE, [&] {
    // The request still carries the buffer and geometry of the first call; that is how the
    // retrieval can tell that the size has not changed.
    ASSERT_EQ(KV_OK, ztRetrieveBitmapAdv(handle_, &request, &options));
  });
  EXPECT_EQ(kept, request.data);
  EXPECT_EQ(std::string::npos, again.find("GlobalAlloc in chkBM")) << again;

  // The full frame is another size: a new buffer, the old one freed.
  options.words[0] = 1;
  // The window needed (6 + 2) x 20 x 4 = 640 bytes, the full frame needs (16 + 2) x 64 x 4 = 4608.
  ASSERT_EQ(KV_OK, ztRetrieveBitmapAdv(handle_, &request, &options));
  ASSERT_NE(nullptr, request.data);
  EXPECT_NE(kept, request.data);
  EXPECT_EQ(64u, request.width);
  ExpectFreed(kept);
  EXPECT_EQ(KV_OK, ztFreeBitmap(handle_, &request.data));
}

TEST_F(ComFramesOnZaCamera, AWindowStartingPastTheFrameHasNoBuffer) {
  const ZtBitmapContext* context = Processed(0);
  ASSERT_NE(nullptr, context);
  struct Case {
    uint32_t column;
    uint32_t row;
    int32_t result;
  };
  // The frame is 64 x 16: its edge itself is not past it.
  const Case cases[] = {{65, 0, 0}, {0, 17, 0}, {0xFFFFFFF0u, 0, 0}, {64, 16, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.column << ", " << c.row);
    ZTGETBITMAP request{};
    request.source_column = c.column;
    request.source_row = c.row;
    // Non-zero values, so the zeros expected below must have been written by the call.
    request.width = request.pitch = request.rows = request.plane_height = 7;
    // The huge column shows why the start has to be compared with the edge before any subtraction:
    // 64 - 0xFFFFFFF0 wraps to 80 in 32 bits and would look like a usable width. A start exactly
    // on the edge succeeds with zero width and rows.
    EXPECT_EQ(c.result, com_AllocBitmapBuffer(&request, context, 64, 16, 4));
    if (c.result == 0) {
      EXPECT_EQ(nullptr, request.data);
      EXPECT_EQ(0u, request.width);
      EXPECT_EQ(0u, request.pitch);
      EXPECT_EQ(0u, request.rows);
      EXPECT_EQ(0u, request.plane_height);
    } else {
      EXPECT_EQ(0u, request.width);
      EXPECT_EQ(0u, request.rows);
      // The direct call may have allocated a block even for an empty window, and the request is
      // this loop's own, so it is released here.
      std::free(request.data);
    }
  }

  // Through the retrieval: 15, and the caller's request stays as it was.
  ActiveRecord()->column_offset = 70;
  ZTGETBITMAP request{};
  request.width = 5;
  ZTGETBITMAPOPT options{};
  // Width keeps the caller's 5 and the source column stays 0 instead of 70, so a failed retrieval
  // writes nothing back to the request.
  EXPECT_EQ(KV_MEMORY_ALLOCATION, ztRetrieveBitmapAdv(handle_, &request, &options));
  EXPECT_EQ(nullptr, request.data);
  EXPECT_EQ(5u, request.width);
  EXPECT_EQ(0u, request.source_column);
}

TEST_F(ComFramesOnZaCamera, AnUnsupportedOutputDepthGives11AndLeavesTheRequestAlone) {
  // One channel: 8 and 12 bits both give one byte per pixel.
  ASSERT_NE(nullptr, Processed(3));
  ActiveRecord()->window_width = 20;
  ActiveRecord()->window_height = 6;
  ZTGETBITMAP request{};
  ZTGETBITMAPOPT options{};
  ASSERT_EQ(KV_OK, ztRetrieveBitmapAdv(handle_, &request, &options));
  EXPECT_EQ(1u, request.bytes_per_pixel);
  void* own = request.data;
  ASSERT_NE(nullptr, own);
  // Taken after a successful call, so the copy holds a real buffer pointer and geometry that both
  // failing calls must leave as they are.
  const ZTGETBITMAP before = request;

  filter_->output_bits = 12;
  // Same window, the buffer fits: nothing new was allocated.
  EXPECT_EQ(KV_INVALID_ARG, ztRetrieveBitmapAdv(handle_, &request, &options));
  EXPECT_EQ(0, std::memcmp(&before, &request, sizeof(request)));
  // The full frame: a buffer was allocated into the working copy and is
  // dropped with it (the leak check would see it otherwise).
  options.words[0] = 1;
  EXPECT_EQ(KV_INVALID_ARG, ztRetrieveBitmapAdv(handle_, &request, &options));
  EXPECT_EQ(0, std::memcmp(&before, &request, sizeof(request)));
  // On failure only a buffer allocated during that call may be released. The caller's pointer is
  // still in the request, so freeing its block too would leave it dangling.
  ExpectLive(own);
  static_cast<uint8_t*>(own)[0] = 1;  // still the caller's
  EXPECT_EQ(KV_OK, ztFreeBitmap(handle_, &request.data));
}

struct BranchCase {
  const char* name;
  int32_t build_format;     // output format of the processing
  int32_t format;           // output format of the retrieval
  int32_t layout;           // bitmap format: 1 packed, 2 planar
  uint32_t raw;             // option word 2
  int32_t record_bytes;     // the active record's output bytes per pixel (0: as built)
  int32_t bits;
  uint32_t bytes_per_pixel; // expected (0: nothing converted)
};

// The rows show the order of choice. The raw option comes first and gives one channel's bytes, 1
// or 2. Format 3 then ignores the layout. Formats 0 to 2 give three channels for layouts 1 and 2,
// so 3 or 6 bytes, and four channels for any other layout tried, such as 0 or 7, so 4 or 8 bytes.
class BitmapBranch : public ComFramesOnZaCamera,
                     public ::testing::WithParamInterface<BranchCase> {};

const BranchCase kBranchCases[] = {
    {"RawOfOneChannel8", 3, 3, 0, 1, 0, 8, 1},
    {"RawOfOneChannel16", 3, 3, 0, 1, 0, 16, 2},
    {"RawOfFourChannels8", 0, 0, 0, 1, 0, 8, 1},
    {"RawOfFourChannels16", 0, 0, 0, 1, 0, 16, 2},
    {"RawOfAnotherContextConvertsNothing", 0, 0, 0, 1, 4, 8, 0},
    {"Planar8", 0, 0, 2, 0, 0, 8, 3},
    {"Planar16", 1, 1, 2, 0, 0, 16, 6},
    {"Packed8", 2, 2, 1, 0, 0, 8, 3},
    {"Packed16", 0, 0, 1, 0, 0, 16, 6},
    {"Grey8", 0, 0, 0, 0, 0, 8, 4},
    {"Grey16", 0, 0, 7, 0, 0, 16, 8},
    {"Mono8", 3, 3, 2, 0, 0, 8, 1},
    {"Mono16", 3, 3, 1, 0, 0, 16, 2},
    {"FormatAbove3ConvertsNothing", 0, 4, 1, 0, 0, 8, 0},
};

TEST_P(BitmapBranch, TheOutputSettingsChooseTheConversion) {
  const BranchCase& c = GetParam();
  ASSERT_NE(nullptr, Processed(c.build_format));
  // Changed after processing, so the record no longer matches what the builder made. With the raw
  // option, the value 4 then leads to no conversion.
  if (c.record_bytes != 0) ActiveRecord()->output_bytes_per_pixel = c.record_bytes;
  filter_->output_format = c.format;
  filter_->output_bits = c.bits;
  state_->bitmap_format = c.layout;
  ZTGETBITMAP request{};
  ZTGETBITMAPOPT options{};
  options.words[0] = 1;
  options.words[2] = c.raw;
  // A combination that converts nothing still answers KV_OK; callers can tell it only by the zero
  // bytes per pixel and the null data pointer.
  ASSERT_EQ(KV_OK, ztRetrieveBitmapAdv(handle_, &request, &options));
  EXPECT_EQ(c.bytes_per_pixel, request.bytes_per_pixel);
  EXPECT_EQ(state_->bitmap_context->sequence, request.sequence) << "written on every branch";
  if (c.bytes_per_pixel == 0) {
    EXPECT_EQ(nullptr, request.data);
    EXPECT_EQ(0u, request.width) << "no buffer geometry either";
    return;
  }
  ASSERT_NE(nullptr, request.data);
  EXPECT_EQ(64u, request.width);
  // The gradient frame has no dark sample: a converted first row is not
  // zero anywhere.
  const auto* out = static_cast<const uint8_t*>(request.data);
  bool any = false;
  // Covers the first width x bytes_per_pixel bytes, for example 64 x 4 = 256 for 8-bit grey. One
  // non-zero byte is enough, so this shows that a conversion ran, not that its values are right.
  for (uint32_t i = 0; i < request.width * request.bytes_per_pixel; ++i) any = any || out[i] != 0;
  EXPECT_TRUE(any) << "the first output row was left empty";
  EXPECT_EQ(KV_OK, ztFreeBitmap(handle_, &request.data));
}

INSTANTIATE_TEST_SUITE_P(Branches, BitmapBranch, ::testing::ValuesIn(kBranchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ComFramesOnZaCamera, TheRequestCarriesTheSequenceFrameWordAndOutputWordsInOrder) {
  ZtBitmapContext* context = Processed(0);
  ASSERT_NE(nullptr, context);
  // Each value is 40 bits wide and different, so both a mix-up of the four and a cut to 32 bits
  // would be noticed.
  const uint64_t d[4] = {0xD0D0D0D0D0ull, 0xD1D1D1D1D1ull, 0xD2D2D2D2D2ull, 0xD3D3D3D3D3ull};
  std::memcpy(context->output, d, sizeof(d));
  // Sequence, frame word and output words are overwritten after processing, so the retrieval must
  // take them from the context and its active record at the time of the call.
  context->sequence = 0x5150;
  ActiveRecord()->frame_word = 0x77;
  ZTGETBITMAP request{};
  for (uint64_t& word : request.info) word = 0xEEEE;
  ZTGETBITMAPOPT options{};
  ASSERT_EQ(KV_OK, ztRetrieveBitmapAdv(handle_, &request, &options));
  EXPECT_EQ(0x5150u, request.sequence);
  EXPECT_EQ(0x77u, request.frame_word);
  // Entry i names the output word expected in information word i. Output words 2 and 3 appear once
  // each, at 6 and 7; the remaining positions repeat words 0 and 1, beginning with word 1 at
  // position 0.
  const int order[kZtFrameInfoWords] = {1, 0, 0, 0, 0, 0, 2, 3, 1, 0,
                                        0, 1, 1, 0, 0, 1, 1, 0, 0, 1};
  for (size_t i = 0; i < kZtFrameInfoWords; ++i) {
    EXPECT_EQ(d[order[i]], request.info[i]) << "information word " << i;
  }
  EXPECT_EQ(KV_OK, ztFreeBitmap(handle_, &request.data));
}

}  // namespace
}  // namespace com_frames_test
