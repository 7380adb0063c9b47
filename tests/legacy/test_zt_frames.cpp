// The zt family's frames on a zero-filled context: the weave of the fields
// into the frame record (line by line, in line pairs for a Bayer read-out,
// with shading correction), the record's (re)allocation, frame completion,
// the frame requests with their absolute offsets, the Bayer planes, raw
// pixels, means and the black level.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFrameBuffer.h"
#include "platform/kv_log.h"
#include "tests/support/legacy_zt_frames.h"
#include "tests/support/log_capture.h"

namespace zt_frames_test {

using Fill = std::function<uint16_t(uint32_t column, uint32_t line)>;

// A distinct value for every stored position of every field.
uint16_t FieldValue(uint32_t field, uint32_t column, uint32_t line) {
  return static_cast<uint16_t>(1000 * (field + 1) + 16 * line + column);
}

// Fixture for calls that need just a context: no camera is opened, and the tests pass nullptr as
// the device handle. The record and the plane buffer hang on the acquisition state, so consecutive
// updates in one test act on the same record unless the test frees it.
class ZtFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    owned_ = std::make_unique<_CAMERA>();
    // The fill comes after construction, so a member that was given a default value is zero as
    // well. state_ can be looked up only once the context exists.
    std::memset(static_cast<void*>(owned_.get()), 0, sizeof(_CAMERA));
    state_ = ztAcquisitionStateOf(camera());
  }
  void TearDown() override {
    // The updates and the plane request allocate these two buffers, and the fixture has to release
    // them with free. Both pointers are cleared so that the state keeps no dangling address.
    std::free(state_->current_frame);
    state_->current_frame = nullptr;
    std::free(state_->plane_buffer);
    state_->plane_buffer = nullptr;
  }

  _CAMERA* camera() { return owned_.get(); }
  // Looks the record up again on each call, because an update that changes the frame size replaces
  // it. A pointer kept from before such an update is stale.
  ZtztFrameRecord* frame() { return ztztFrameOf(state_->current_frame); }

  // The context's column geometry (Hdummy, Horigin, HblackRight) and rows
  // (Vorigin, Fields).
  void SetGeometry(uint32_t hdummy, int32_t horigin, uint32_t hblack_right, int32_t vorigin,
                   int32_t fields) {
    *ztctx::hdummy(camera()) = hdummy;
    *ztctx::horigin(camera()) = horigin;
    *ztctx::hblack_right(camera()) = hblack_right;
    *ztctx::vorigin(camera()) = vorigin;
    *ztctx::fields(camera()) = fields;
  }

  // Updates the frame with one field of each parity of `d`, the stored
  // value of frame line y at storage column c being value(c, y).
  void PutFrame(const ZtFieldDescription& d, const Fill& value) {
    for (uint32_t k = 0; k < d.fields; ++k) {
      kvtest::ZtFieldPtr field = kvtest::MakeFilledZtField(
          d, k, [&](uint32_t c, uint32_t j) { return value(c, j * d.fields + k); });
      ASSERT_EQ(KV_OK, UpdateFrameBuffer(camera(), &state_->current_frame, field.get()));
    }
  }

  std::unique_ptr<_CAMERA> owned_;
  // Not owned; valid from SetUp on.
  ZtAcquisitionState* state_ = nullptr;
};

// ---- the weave ------------------------------------------------------------------------------

TEST_F(ZtFrames, ThePlainWeavePutsLineJOfFieldKAtFrameLineJTimesFieldsPlusK) {
  // Two fields of 3 lines with 8 samples each make a frame of 8 x 6. The Bayer flag is set to 1
  // first, so that the 0 expected after the loop must come from the plain update.
  const ZtFieldDescription d = kvtest::ZtTestDescription(8, 3, 2);
  *ztctx::frame_is_bayer(camera()) = 1;
  // Field numbers 6 and 7: parities 0 and 1 of the frame.
  for (uint32_t number : {6u, 7u}) {
    const uint32_t k = number % 2;
    kvtest::ZtFieldPtr field = kvtest::MakeFilledZtField(
        d, number, [k](uint32_t c, uint32_t j) { return FieldValue(k, c, j); },
        static_cast<uint8_t>(0x80 | number));
    ASSERT_EQ(KV_OK, UpdateFrameBuffer(camera(), &state_->current_frame, field.get()));
    // The comparison has to happen inside the loop, while the field still exists. It stops at the
    // data offset, since the pixels are woven and not copied as a block.
    if (number == 7) {
      EXPECT_EQ(0, std::memcmp(frame()->field_header, field.get(), kZtztFieldDataOffset))
          << "the record keeps the last field's whole header";
    }
  }
  EXPECT_EQ(0u, *ztctx::frame_is_bayer(camera()));

  ZtztFrameRecord* f = frame();
  ASSERT_NE(nullptr, f);
  // The data pointer leads into the record's own pixel area, which starts on a 64-byte boundary,
  // so pixels and header live and die together.
  EXPECT_EQ(ztztFramePixels(f), f->head.data);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(f->head.data) % 64);
  EXPECT_EQ(8u, f->head.width);
  EXPECT_EQ(6u, f->head.height);
  // The pitch is in bytes: 8 samples of 2 bytes.
  EXPECT_EQ(16u, f->head.line_pitch);
  EXPECT_EQ(12u, f->head.format);
  EXPECT_EQ(12500u, f->head.exposure) << "the description's 0.0125 s in microseconds";
  EXPECT_EQ(7u, f->field_number);
  EXPECT_EQ(0x87u, f->flags);
  EXPECT_EQ(7u, f->further);
  // In the record's copy of the description this member counts the lines of the whole frame, 3 x 2
  // = 6, while in a field's description it counts one field's lines. Code that reads the record
  // must not multiply by the field count again.
  EXPECT_EQ(6u, f->description.lines_per_field) << "lines x fields";
  EXPECT_EQ(7u, f->description.field_number);
  EXPECT_EQ(2u, f->description.fields);

  for (uint32_t y = 0; y < 6; ++y) {
    for (uint32_t c = 0; c < 8; ++c) {
      EXPECT_EQ(FieldValue(y % 2, c, y / 2), f->head.data[y * 8 + c])
          << "line " << y << " col " << c;
    }
  }
}

// The Bayer weave keeps line pairs of readout schema 3 together; other
// schemas weave line by line.
TEST_F(ZtFrames, TheBayerWeaveMovesLinePairsForSchema3) {
  struct Case {
    uint32_t schema;
    // The frame line on which each field line must land.
    uint32_t frame_line[2][4];  // [field][field line]
  };
  const Case cases[] = {
      {3, {{0, 1, 4, 5}, {2, 3, 6, 7}}},
      {2, {{0, 2, 4, 6}, {1, 3, 5, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("schema " + std::to_string(c.schema));
    // Both schemas give a 6 x 8 frame, so the second case writes into the record the first one
    // filled. Each row of the table names all eight lines, so leftovers of the first case would
    // show.
    const ZtFieldDescription d = kvtest::ZtTestDescription(6, 4, 2, c.schema);
    *ztctx::frame_is_bayer(camera()) = 0;
    for (uint32_t k = 0; k < 2; ++k) {
      // Numbers 10 and 11 have parities 0 and 1, which matches k.
      kvtest::ZtFieldPtr field = kvtest::MakeFilledZtField(
          d, 10 + k, [k](uint32_t col, uint32_t j) { return FieldValue(k, col, j); });
      ASSERT_EQ(KV_OK, UpdateBayerFrameBuffer(camera(), &state_->current_frame, field.get()));
    }
    EXPECT_EQ(1u, *ztctx::frame_is_bayer(camera()));
    for (uint32_t k = 0; k < 2; ++k) {
      for (uint32_t j = 0; j < 4; ++j) {
        const uint32_t y = c.frame_line[k][j];
        for (uint32_t col = 0; col < 6; ++col) {
          EXPECT_EQ(FieldValue(k, col, j), frame()->head.data[y * 6 + col])
              << "field " << k << " line " << j << " col " << col;
        }
      }
    }
  }
}

// The frame API hands the update a copy of a taken field's header: the
// pixels are read where its data points, in the ring's buffer.
TEST_F(ZtFrames, TheUpdateReadsThePixelsOfAHeaderCopyFromItsDataPointer) {
  const ZtFieldDescription d = kvtest::ZtTestDescription(8, 2, 1);
  kvtest::ZtFieldPtr field =
      kvtest::MakeFilledZtField(d, 3, [](uint32_t c, uint32_t j) { return FieldValue(0, c, j); });
  // The copy takes the header with its data pointer but no pixels, so reading pixels relative to
  // the record's own address would leave the copy. The original field must stay alive until the
  // update is done, as it owns the samples.
  auto copy = std::make_unique<ZtFieldRecord>();
  std::memcpy(static_cast<void*>(copy.get()), field.get(), sizeof(ZtFieldRecord));
  ASSERT_EQ(KV_OK, UpdateFrameBuffer(camera(), &state_->current_frame, copy.get()));
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(FieldValue(0, i % 8, i / 8), frame()->head.data[i]);
  }
}

// Runs the three update functions through the same steps: first allocation, reuse for the other
// parity, replacement by a larger frame. The allocation's trace message tells whether a new record
// was made.
TEST_F(ZtFrames, TheRecordIsReallocatedOnlyWhenTheFrameSizeChanges) {
  struct Variant {
    const char* message;
    int32_t (*update)(_CAMERA*, ZtFrameRecord**, ZtFieldRecord*);
  };
  const Variant variants[] = {
      {"GlobalAlloc in UpdateFrameBuffer\n", UpdateFrameBuffer},
      {"GlobalAlloc in UpdateBayerFrameBuffer\n", UpdateBayerFrameBuffer},
      {"GlobalAlloc in UpdateFrameBufferShading\n",
       [](_CAMERA* c, ZtFrameRecord** f, ZtFieldRecord* field) {
         // Without offset and gain tables the samples must pass unchanged, since the same values
         // 5, 6 and 7 are expected from all three variants.
         return UpdateFrameBufferShading(c, f, field, nullptr, nullptr);
       }},
  };
  // The frames are 8 x 4 and 8 x 10: same line length, different height, which alone must be
  // enough for a new record.
  const ZtFieldDescription small = kvtest::ZtTestDescription(8, 2, 2);
  const ZtFieldDescription large = kvtest::ZtTestDescription(8, 5, 2);
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.message);
    // Each variant starts without a record, so its first update has to allocate one.
    std::free(state_->current_frame);
    state_->current_frame = nullptr;
    const auto all = [](uint16_t v) { return [v](uint32_t, uint32_t) { return v; }; };
    kvtest::ZtFieldPtr f0 = kvtest::MakeFilledZtField(small, 0, all(5));
    kvtest::ZtFieldPtr f1 = kvtest::MakeFilledZtField(small, 1, all(6));
    kvtest::ZtFieldPtr big = kvtest::MakeFilledZtField(large, 2, all(7));

    // An ASSERT inside the lambda ends only the lambda, so the checks after it still run when the
    // update fails.
    std::string log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
      ASSERT_EQ(KV_OK, v.update(camera(), &state_->current_frame, f0.get()));
    });
    EXPECT_EQ(1u, kvtest::Occurrences(log, v.message));
    ZtFrameRecord* first = state_->current_frame;

    log = kvtest::LoggedAt(KV_DL_TRACE, [&] {
      ASSERT_EQ(KV_OK, v.update(camera(), &state_->current_frame, f1.get()));
    });
    EXPECT_EQ(0u, kvtest::Occurrences(log, "GlobalAlloc")) << "same size: the record is reused";
    EXPECT_EQ(first, state_->current_frame);
    EXPECT_EQ(5u, frame()->head.data[0]) << "field 0's line stays in the reused record";
    EXPECT_EQ(6u, frame()->head.data[8]);

    // The capture level is raised to warnings here: the larger frame does cause an allocation, yet
    // nothing may appear.
    log = kvtest::LoggedAt(KV_DL_WARNING, [&] {
      ASSERT_EQ(KV_OK, v.update(camera(), &state_->current_frame, big.get()));
    });
    EXPECT_EQ("", log) << "the message is a trace line";
    EXPECT_EQ(10u, frame()->head.height);
    EXPECT_EQ(0u, frame()->head.data[8]) << "a new record starts zero-filled";
    EXPECT_EQ(7u, frame()->head.data[8 * 8 + 7]) << "field 2 is line 8's field";
  }
}

// An update must check its field before it changes anything: after a refusal there is still no
// record and the Bayer flag has its former value.
TEST_F(ZtFrames, AFieldThatCannotBeConvertedLeavesTheFrameAlone) {
  const ZtFieldDescription d = kvtest::ZtTestDescription(8, 2, 2);
  struct Case {
    const char* what;
    std::function<void(ZtFieldRecord*)> spoil;
    int32_t expected;
  };
  const Case cases[] = {
      {"no pixels", [](ZtFieldRecord* f) { f->data = nullptr; }, KV_INVALID_ARG},
      {"line length 0", [](ZtFieldRecord* f) { ztztFieldDescription(f)->line_length = 0; },
       KV_INVALID_ARG},
      {"no lines", [](ZtFieldRecord* f) { ztztFieldDescription(f)->lines_per_field = 0; },
       KV_INVALID_ARG},
      {"no fields", [](ZtFieldRecord* f) { ztztFieldDescription(f)->fields = 0; },
       KV_INVALID_ARG},
      {"more lines than the buffer holds",
       [](ZtFieldRecord* f) { ztztFieldDescription(f)->lines_per_field = 20; }, KV_INVALID_ARG},
      // A buffer of unknown size whose frame would exceed 4 GiB.
      {"a frame beyond 32-bit sizes",
       [](ZtFieldRecord* f) {
         // With a size of 0 the check against the buffer does not apply, so the frame size is what
         // stops the update: 65536 samples x 32768 lines x 2 fields x 2 bytes is 2^33 bytes, twice
         // what 32 bits can count.
         f->allocated_size = 0;
         ztztFieldDescription(f)->line_length = 65536;
         ztztFieldDescription(f)->lines_per_field = 32768;
       },
       KV_MEMORY_ALLOCATION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new field for each case, because the previous one was spoiled in place.
    kvtest::ZtFieldPtr field = kvtest::MakeZtField(d, 1);
    c.spoil(field.get());
    *ztctx::frame_is_bayer(camera()) = 1;
    EXPECT_EQ(c.expected, UpdateFrameBuffer(camera(), &state_->current_frame, field.get()));
    EXPECT_EQ(c.expected, UpdateBayerFrameBuffer(camera(), &state_->current_frame, field.get()));
    EXPECT_EQ(nullptr, state_->current_frame);
    // The flag went in as 1, so a plain update that cleared it before checking the field would be
    // noticed.
    EXPECT_EQ(1u, *ztctx::frame_is_bayer(camera()));
  }
  kvtest::ZtFieldPtr field = kvtest::MakeZtField(d, 1);
  // A missing field or record pointer is an invalid argument; a missing context has its own code.
  EXPECT_EQ(KV_INVALID_ARG, UpdateFrameBuffer(camera(), &state_->current_frame, nullptr));
  EXPECT_EQ(KV_INVALID_ARG, UpdateFrameBufferShading(camera(), nullptr, field.get(), nullptr,
                                                     nullptr));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, UpdateFrameBuffer(nullptr, &state_->current_frame, field.get()));
}

// Offsets and gains are images of the frame: field 1's line 0 is corrected
// with frame line 1's tables ((sample - offset) x gain / 4096, 0 below the
// offset).
TEST_F(ZtFrames, TheShadingUpdateCorrectsWithTheFrameLinesTables) {
  const ZtFieldDescription d = kvtest::ZtTestDescription(4, 1, 2);
  const uint16_t samples[4] = {1000, 1000, 50, 3000};
  const uint16_t offsets[8] = {500, 500, 500, 500, 100, 0, 100, 1000};
  const uint16_t gains[8] = {1, 1, 1, 1, 8192, 4096, 4096, 2048};
  kvtest::ZtFieldPtr field =
      kvtest::MakeFilledZtField(d, 1, [&](uint32_t c, uint32_t) { return samples[c]; });
  *ztctx::frame_is_bayer(camera()) = 1;
  ASSERT_EQ(KV_OK, UpdateFrameBufferShading(camera(), &state_->current_frame, field.get(),
                                            offsets, gains));
  EXPECT_EQ(0u, *ztctx::frame_is_bayer(camera()));
  const uint16_t* line1 = frame()->head.data + 4;
  // (1000 - 100) x 8192 / 4096 = 1800. The next samples follow the same way: gain 4096 is a factor
  // of 1, 50 lies below its offset 100 and becomes 0, and (3000 - 1000) x 2048 / 4096 = 1000.
  EXPECT_EQ(1800u, line1[0]);
  EXPECT_EQ(1000u, line1[1]);
  EXPECT_EQ(0u, line1[2]);
  EXPECT_EQ(1000u, line1[3]);
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(0u, frame()->head.data[c]) << "line 0 not written";
}

TEST_F(ZtFrames, TheFrameIsCompleteAfterItsLastField) {
  EXPECT_EQ(0, zt_IsFrameComplete(nullptr, camera())) << "no frame yet";
  struct Case {
    uint32_t fields;
    uint32_t number;
    int32_t complete;
  };
  // A frame is complete when number % fields equals fields - 1: 5 % 2 = 1 and 8 % 3 = 2 are last
  // fields, 7 % 3 = 1 is not. The last field's number decides, not a count of arrivals: the
  // three-field frame is complete after 7 and 8 although 6 was not delivered.
  const Case cases[] = {{2, 4, 0}, {2, 5, 1}, {1, 8, 1}, {3, 7, 0}, {3, 8, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.number) + " of " + std::to_string(c.fields));
    kvtest::ZtFieldPtr field = kvtest::MakeZtField(kvtest::ZtTestDescription(4, 2, c.fields),
                                                   c.number);
    ASSERT_EQ(KV_OK, UpdateFrameBuffer(camera(), &state_->current_frame, field.get()));
    EXPECT_EQ(c.complete, zt_IsFrameComplete(nullptr, camera()));
  }
}

// ---- frame requests -------------------------------------------------------------------------

int32_t RetrieveWithFirstWord7(ZTDEVICEHANDLE*, _CAMERA*, ZTGETFRAME* request) {
  // Answers in the RetrieveFrame slot with an offset x of 7, unlike the 3 in the frame's
  // description, so a result built on the slot's answer can be told from one built on the record.
  request->data = nullptr;
  std::memset(request->words, 0, sizeof(request->words));
  request->words[0] = 7;  // offset x
  request->words[5] = 2;  // binning y
  return KV_OK;
}

TEST_F(ZtFrames, TheFrameRequestsCarryTheDescriptionAndTheAbsoluteOffsets) {
  SetGeometry(/*hdummy=*/1, /*horigin=*/2, /*hblack_right=*/4, /*vorigin=*/5, /*fields=*/2);
  ZtFieldDescription d = kvtest::ZtTestDescription(8, 3, 2);
  d.offset_x = 3;
  d.width = 4;
  d.offset_y = 1;
  d.height = 5;
  d.bin_y = 2;
  kvtest::ZtFieldPtr field = kvtest::MakeZtField(d, 9);
  ASSERT_EQ(KV_OK, UpdateFrameBuffer(camera(), &state_->current_frame, field.get()));

  ZTGETFRAME plain{};
  ASSERT_EQ(KV_OK, zt_RetrieveFrame(nullptr, camera(), &plain));
  // The request points at the record's pixels and gets no copy, so the address is good only until
  // the record is replaced or freed.
  EXPECT_EQ(frame()->head.data, plain.data);
  // The first four words are the window set above: offset x, width, offset y, height. Further on,
  // index 11 is the line length 8, index 13 the frame's 6 lines and index 18 the field number 9.
  // The failure message counts words from 1, the array from 0.
  const uint32_t expected[19] = {3, 4, 1, 5, 1, 2, 2, 12, 1, 2, 0, 8, 0, 6, 1, 1, 12, 0, 9};
  for (int i = 0; i < 19; ++i) EXPECT_EQ(expected[i], plain.words[i]) << "word " << i + 1;

  // Through the slot; then the one-step Bayer variant, which needs none.
  camera()->camera_ftbl.RetrieveFrame = zt_RetrieveFrame;
  ZTGETFRAMEEX ex{};
  ASSERT_EQ(KV_OK, zt_RetrieveFrameEx(nullptr, camera(), &ex));
  EXPECT_EQ(0, std::memcmp(plain.words, ex.words, sizeof(plain.words)));
  EXPECT_EQ(frame()->head.data, ex.data);
  // 1 + 2 + 3 + 4 = 10. The word after it is 5 x 2 / 2 = 5.
  EXPECT_EQ(10u, ex.words[19]) << "Hdummy + Horigin + offset x + HblackRight";
  EXPECT_EQ(5u, ex.words[20]) << "Vorigin x Fields / binning y";

  // With the slot empty, an equal result proves that the Bayer variant fills the request by
  // itself, while zt_RetrieveFrameEx below has to refuse.
  camera()->camera_ftbl.RetrieveFrame = nullptr;
  ZTGETFRAMEEX bayer{};
  ASSERT_EQ(KV_OK, zt_RetrieveFrameBayerEx(nullptr, camera(), &bayer));
  EXPECT_EQ(0, std::memcmp(&ex, &bayer, sizeof(ex)));

  EXPECT_EQ(KV_NOT_SUPPORTED, zt_RetrieveFrameEx(nullptr, camera(), &ex));
  camera()->camera_ftbl.RetrieveFrame = RetrieveWithFirstWord7;
  ASSERT_EQ(KV_OK, zt_RetrieveFrameEx(nullptr, camera(), &ex));
  // 1 + 2 + 7 + 4 = 14, where the record's own offset would give 10.
  EXPECT_EQ(14u, ex.words[19]) << "the offset x the slot answered";

  // Binning y is the divisor of the last word, so 0 must be caught before the division. The change
  // is made in the record, because the request is answered from the description stored there.
  frame()->description.bin_y = 0;
  ASSERT_EQ(KV_OK, zt_RetrieveFrameBayerEx(nullptr, camera(), &bayer));
  EXPECT_EQ(0u, bayer.words[20]) << "no binning y: no y offset";
  EXPECT_EQ(KV_INVALID_ARG, zt_RetrieveFrame(nullptr, camera(), nullptr));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, zt_RetrieveFrameBayerEx(nullptr, nullptr, &bayer));
}

TEST_F(ZtFrames, WithoutAFrameTheRequestDescribesTheFieldsToCome) {
  ZtFieldDescription* d0 = ztFieldDescription(camera(), 0);
  ZtFieldDescription* d1 = ztFieldDescription(camera(), 1);
  *d0 = kvtest::ZtTestDescription(8, 10, 2);
  // The widths and line counts differ so that the answer reveals which description was read.
  d0->width = 100;
  *d1 = kvtest::ZtTestDescription(8, 20, 2);
  d1->width = 200;
  struct Case {
    uint32_t pending, parity, active;
    uint32_t width, lines;
  };
  // Without a pending sequence the parity is the index; with one, the index is 1 - active. In the
  // two pending rows the parity points at the other description, so using it by mistake would
  // fail.
  const Case cases[] = {
      {0, 1, 0, 200, 40},  // the current parity's description
      {0, 0, 1, 100, 20},
      {1, 1, 1, 100, 20},  // a pending sequence's description: the inactive index
      {1, 0, 0, 200, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pending) + std::to_string(c.parity) + std::to_string(c.active));
    *ztctx::tg_pending_switch(camera()) = c.pending;
    *ztctx::field_parity(camera()) = c.parity;
    *ztctx::field_description_index(camera()) = c.active;
    ZTGETFRAME request{};
    // Any non-null address will do: the null expected below must then have been written by the
    // call.
    request.data = &request;
    ASSERT_EQ(KV_OK, zt_RetrieveFrame(nullptr, camera(), &request));
    EXPECT_EQ(nullptr, request.data);
    EXPECT_EQ(c.width, request.words[1]);
    EXPECT_EQ(c.lines, request.words[13]) << "lines x fields";
  }
}

// ---- planes ---------------------------------------------------------------------------------

TEST_F(ZtFrames, APlaneIsOneQuarterOfTheMosaic) {
  ZTGETFRAMEEX none{};
  EXPECT_EQ(KV_INVALID_BUFFER, zt_RetrieveFramePlaneEx(nullptr, camera(), &none, 0));
  ZtFieldDescription d = kvtest::ZtTestDescription(8, 3, 2);
  d.width = 6;
  d.offset_x = 2;
  PutFrame(d, [](uint32_t c, uint32_t y) { return static_cast<uint16_t>(100 * y + c); });

  for (uint32_t plane = 0; plane < 4; ++plane) {
    SCOPED_TRACE("plane " + std::to_string(plane));
    ZTGETFRAMEEX ex{};
    // Filled beforehand, so the zeros expected below must have been written.
    ex.words[19] = ex.words[20] = 77;
    ASSERT_EQ(KV_OK, zt_RetrieveFramePlaneEx(nullptr, camera(), &ex, plane));
    // The plane starts 5120 bytes into the buffer. As that is a multiple of 128, the alignment
    // checked next holds only if the buffer itself starts on a 128-byte boundary.
    EXPECT_EQ(static_cast<uint8_t*>(state_->plane_buffer) + 5120, ex.data);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(ex.data) % 128);
    EXPECT_EQ(0u, ex.words[0]);
    EXPECT_EQ(3u, ex.words[1]) << "half width";
    EXPECT_EQ(0u, ex.words[2]);
    EXPECT_EQ(3u, ex.words[3]) << "half of the 6 lines";
    // Rows of the plane are this many samples apart. The width, 3, covers only the window, so
    // stepping by it would shear the picture.
    EXPECT_EQ(4u, ex.words[11]) << "half line length";
    EXPECT_EQ(3u, ex.words[13]);
    EXPECT_EQ(0u, ex.words[19]);
    EXPECT_EQ(0u, ex.words[20]);
    const auto* out = static_cast<const uint16_t*>(ex.data);
    for (uint32_t i = 0; i < 3; ++i) {
      for (uint32_t m = 0; m < 4; ++m) {
        const uint32_t y = 2 * i + plane / 2;
        const uint32_t c = (plane % 2) * 4 + m;
        EXPECT_EQ(100 * y + c, out[i * 4 + m]) << "row " << i << " value " << m;
      }
    }
  }
  // A quarter of the 48 samples is 12, or 24 bytes; the fixed 5152 on top includes the 5120 bytes
  // before the plane.
  EXPECT_EQ(6u * 8 / 2 + 5152, state_->plane_capacity);
}

TEST_F(ZtFrames, ThePlaneBufferIsReusedWhileLargeEnough) {
  PutFrame(kvtest::ZtTestDescription(8, 4, 2), [](uint32_t, uint32_t) { return 1; });
  ZTGETFRAMEEX ex{};
  ASSERT_EQ(KV_OK, zt_RetrieveFramePlaneEx(nullptr, camera(), &ex, 1));
  void* first = state_->plane_buffer;
  const uint32_t capacity = state_->plane_capacity;
  EXPECT_EQ(8u * 8 / 2 + 5152, capacity);

  // The 8 x 4 frame needs 16 + 5152 bytes and the buffer has 32 + 5152, so it stays. The capacity
  // must go on naming the real size and not the size last needed.
  PutFrame(kvtest::ZtTestDescription(8, 2, 2), [](uint32_t, uint32_t) { return 2; });
  ASSERT_EQ(KV_OK, zt_RetrieveFramePlaneEx(nullptr, camera(), &ex, 3));
  EXPECT_EQ(first, state_->plane_buffer) << "a smaller frame keeps the buffer";
  EXPECT_EQ(capacity, state_->plane_capacity);
  EXPECT_EQ(2u, static_cast<const uint16_t*>(ex.data)[0]);

  // A 16 x 16 frame needs 128 + 5152 bytes, more than the buffer has, so a larger one must take
  // its place.
  PutFrame(kvtest::ZtTestDescription(16, 8, 2), [](uint32_t, uint32_t) { return 3; });
  ASSERT_EQ(KV_OK, zt_RetrieveFramePlaneEx(nullptr, camera(), &ex, 0));
  EXPECT_EQ(16u * 16 / 2 + 5152, state_->plane_capacity);
  const auto* out = static_cast<const uint16_t*>(ex.data);
  EXPECT_EQ(3u, out[8 * 8 - 1]) << "the last value of the larger plane";

  // A plane whose buffer size does not fit 32 bits: 15, the request untouched.
  frame()->head.height = 0x40000;
  // Half of 2^18 x 2^18 is 2^35 bytes. Only the header claims this size; the record behind it is
  // still small, so the refusal must come before any pixel is read.
  frame()->description.line_length = 0x40000;
  ZTGETFRAMEEX untouched{};
  untouched.words[0] = 0xDEAD;
  EXPECT_EQ(KV_MEMORY_ALLOCATION, zt_RetrieveFramePlaneEx(nullptr, camera(), &untouched, 0));
  EXPECT_EQ(0xDEADu, untouched.words[0]);
  // The sizes are still too large here, so this answer also shows that the plane index is checked
  // before the buffer size.
  EXPECT_EQ(KV_INVALID_ARG, zt_RetrieveFramePlaneEx(nullptr, camera(), &ex, 4));
}

// ---- raw pixels -----------------------------------------------------------------------------

// Frame 16 x 4 (two fields of 2 lines), the stored value at index i is i.
class ZtRawPixels : public ZtFrames {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the geometry and the frame are written through the
    // context it creates.
    ZtFrames::SetUp();
    SetGeometry(/*hdummy=*/1, /*horigin=*/2, /*hblack_right=*/1, 0, 2);
    // The window is 8 wide while a stored line has 16 values. This separates the two pixel calls:
    // zt_GetRawPixel refuses x = 8, zt_GetRawPixelEx goes up to x = 15.
    ZtFieldDescription d = kvtest::ZtTestDescription(16, 2, 2);
    d.width = 8;
    d.height = 4;
    PutFrame(d, [](uint32_t c, uint32_t y) { return static_cast<uint16_t>(y * 16 + c); });
  }
};

TEST_F(ZtRawPixels, APixelIsReadAtItsLayoutIndex) {
  // absolute x = x + 4; index = y x 16 + (x odd ? 8 : 0) + (x + 4) x bin / divisor / 2.
  struct Case {
    uint32_t x, y, bin_x, divisor;
    uint16_t index;
  };
  // The value read equals its index, so the table checks the formula directly. For (3, 1) with
  // binning 2: 16 + 8 + 7 x 2 / 1 / 2 = 31. The divisions drop remainders: (2, 0) with divisor 2
  // gives 6 / 2 / 2 = 1.
  const Case cases[] = {
      {0, 0, 1, 1, 2},   {1, 0, 1, 1, 10}, {6, 2, 1, 1, 37}, {7, 3, 1, 1, 61},
      {3, 1, 2, 1, 31},  {2, 0, 1, 2, 1},  {5, 1, 1, 0, 24},  // divisor 0: no column term
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    frame()->description.bin_x = c.bin_x;
    frame()->description.h_divisor = c.divisor;
    uint16_t value = 0xFFFF;
    ASSERT_EQ(KV_OK, zt_GetRawPixel(nullptr, camera(), c.x, c.y, &value));
    EXPECT_EQ(c.index, value);
  }
}

TEST_F(ZtRawPixels, APixelOutsideTheWindowOrTheRecordGives11) {
  struct Case {
    const char* what;
    uint32_t x, y;
    int32_t horigin;
  };
  // With horigin 1000 the pixel (7, 3) has absolute column 1009 and index 48 + 8 + 504 = 560, but
  // the record holds 64 values. With horigin -100 the column is -98, which must not wrap into a
  // huge unsigned one.
  const Case cases[] = {
      {"x at the width", 8, 0, 2},
      {"y at the height", 0, 4, 2},
      // The layout places the last line's pixel 500 values past the line:
      // past the record's pixels, which an unchecked read would leave.
      {"index past the record", 7, 3, 1000},
      {"negative absolute column", 0, 0, -100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *ztctx::horigin(camera()) = c.horigin;
    // The pattern must survive: a refused call leaves the caller's variable alone.
    uint16_t value = 0x5A5A;
    EXPECT_EQ(KV_INVALID_ARG, zt_GetRawPixel(nullptr, camera(), c.x, c.y, &value));
    EXPECT_EQ(0x5A5Au, value);
  }
  *ztctx::horigin(camera()) = 2;
  EXPECT_EQ(KV_INVALID_ARG, zt_GetRawPixel(nullptr, camera(), 0, 0, nullptr));
  // The last two calls need a state without a record. Clearing the pointer also keeps TearDown
  // from freeing the record twice.
  std::free(state_->current_frame);
  state_->current_frame = nullptr;
  uint16_t value = 0;
  EXPECT_EQ(KV_INVALID_ARG, zt_GetRawPixel(nullptr, camera(), 0, 0, &value));
  EXPECT_EQ(KV_INVALID_ARG, zt_GetRawPixelEx(nullptr, camera(), 0, 0, &value));
}

TEST_F(ZtRawPixels, TheExtendedPixelIsTheStoredValueWithinTheBinnedLine) {
  struct Case {
    uint32_t x, y, bin_x;
    int32_t result;
  };
  // The limit for x is the line length divided by the binning: 16 / 2 = 8, so 7 passes and 8 does
  // not.
  const Case cases[] = {
      {0, 0, 1, KV_OK},          {15, 3, 1, KV_OK},         {16, 0, 1, KV_INVALID_ARG},
      {0, 4, 1, KV_INVALID_ARG}, {7, 2, 2, KV_OK},          {8, 2, 2, KV_INVALID_ARG},
      {3, 1, 0, KV_OK},  // binning 0 counts as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " bin " +
                 std::to_string(c.bin_x));
    frame()->description.bin_x = c.bin_x;
    uint16_t value = 0xFFFF;
    EXPECT_EQ(c.result, zt_GetRawPixelEx(nullptr, camera(), c.x, c.y, &value));
    if (c.result == KV_OK) {
      // Binning narrows the range of x but does not scale the index: (7, 2) with binning 2 reads 2
      // * 16 + 7 = 39.
      EXPECT_EQ(c.y * 16 + c.x, value);
    }
  }
}

// ---- means and black level ------------------------------------------------------------------

// The frame's pixel at column x (frame numbering) of line y: even columns
// stored in the first half of the line, odd ones in the second.
uint16_t StoredAt(uint32_t line_length, uint32_t c, const std::function<uint16_t(uint32_t)>& of) {
  // Turns a storage column into the frame column it holds. With a line length of 8, column 1 holds
  // x = 2 and column 5 holds x = 3.
  const uint32_t x = c < line_length / 2 ? 2 * c : 2 * (c - line_length / 2) + 1;
  return of(x);
}

TEST_F(ZtFrames, TheMeansAreThoseOfTheFourMosaicSites) {
  EXPECT_EQ(KV_INVALID_BUFFER, zt_GetMeans(camera(), 0, 0, 1, 1, nullptr));
  // Pixel (x, y) = x + 10 y + 100 x site (site = 2 (y odd) + (x odd)).
  PutFrame(kvtest::ZtTestDescription(8, 3, 2), [](uint32_t c, uint32_t y) {
    return StoredAt(8, c, [y](uint32_t x) {
      return static_cast<uint16_t>(x + 10 * y + 100 * (2 * (y & 1) + (x & 1)));
    });
  });
  float means[4] = {-1, -1, -1, -1};
  ASSERT_EQ(KV_OK, zt_GetMeans(camera(), 1, 2, 4, 3, means));
  EXPECT_FLOAT_EQ(33.0f, means[0]);
  EXPECT_FLOAT_EQ(132.0f, means[1]);
  EXPECT_FLOAT_EQ(233.0f, means[2]);
  EXPECT_FLOAT_EQ(332.0f, means[3]);

  ASSERT_EQ(KV_OK, zt_GetMeans(camera(), 6, 4, 2, 2, means)) << "up to the last column and line";
  EXPECT_FLOAT_EQ(6 + 40, means[0]);
  EXPECT_FLOAT_EQ(7 + 50 + 300, means[3]);
  EXPECT_EQ(KV_INVALID_ARG, zt_GetMeans(camera(), 6, 0, 3, 1, means));
  EXPECT_EQ(KV_INVALID_ARG, zt_GetMeans(camera(), 0, 5, 1, 2, means));
  // Start plus width wraps to 1 in 32 bits and would seem to fit the line, so the range test must
  // not rely on that sum.
  EXPECT_EQ(KV_INVALID_ARG, zt_GetMeans(camera(), 0xFFFFFFFFu, 0, 2, 1, means));
  EXPECT_EQ(KV_INVALID_ARG, zt_GetMeans(camera(), 0, 0, 1, 1, nullptr));
  EXPECT_EQ(KV_ERRORCAMCONTEXT, zt_GetMeans(nullptr, 0, 0, 1, 1, means));
}

TEST_F(ZtFrames, TheBlackLevelIsTheMeanOfTheBlackColumnsAfterTheDummyOnes) {
  EXPECT_EQ(KV_INVALID_BUFFER, zt_CalculateBlackLevel(nullptr, camera(), nullptr));
  // Columns 2, 3, 4 hold 40 + 10 (line parity), 50, 60; the others 999.
  PutFrame(kvtest::ZtTestDescription(8, 2, 2), [](uint32_t c, uint32_t y) {
    return StoredAt(8, c, [y](uint32_t x) -> uint16_t {
      if (x == 2) return static_cast<uint16_t>(40 + 10 * (y & 1));
      if (x == 3) return 50;
      if (x == 4) return 60;
      return 999;
    });
  });
  struct Case {
    uint32_t hdummy, hblack_right;
    double level;
  };
  // The mean runs over hblack_right columns from column hdummy on, in frame numbering, cut off at
  // the line's end. 3 + 2 takes columns 3 and 4: (50 + 60) / 2 = 55.
  const Case cases[] = {
      {2, 3, 51.6666666667},  // (45 + 50 + 60) / 3 over the lines
      {2, 0, 0.0},            // no black columns
      {3, 2, 55.0},
      {7, 4, 999.0},          // only column 7 lies within the line
      {9, 2, 0.0},            // beyond the line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hdummy) + "+" + std::to_string(c.hblack_right));
    SetGeometry(c.hdummy, 0, c.hblack_right, 0, 2);
    // No case yields -1, so a level of 0 has to be written by the call and cannot be left over.
    frame()->head.black_level = -1;
    ASSERT_EQ(KV_OK, zt_CalculateBlackLevel(nullptr, camera(), state_->current_frame));
    EXPECT_NEAR(c.level, frame()->head.black_level, 1e-6);
  }
}

}  // namespace zt_frames_test
