// The zt family's frame processing and bitmaps: the bitmap record built from
// a zt frame record (its codes, kind, geometry and the samples in natural
// column order), the bitmap retrieval by option words (bytes per pixel, size,
// offsets, the scaled samples), its output buffer kept or replaced, its
// refusals. A zt camera's bitmap through the API is in test_zt_acquisition.cpp.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztBitmap.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFrameBuffer.h"
#include "legacy/ztSettings.h"
#include "tests/support/log_capture.h"

namespace zt_bitmap_test {

// The geometry of a test frame and of the camera's profile values the
// bitmap offsets come from.
struct FrameGeometry {
  uint32_t line_length = 32;  // Htotal
  uint32_t lines = 16;        // frame lines (lines per field x fields)
  uint32_t fields = 2;
  uint32_t width = 20;        // the description's recorded area
  uint32_t height = 12;
  uint32_t offset_x = 0;
  uint32_t bin_x = 1;
  uint32_t bin_y = 1;
  uint32_t sixth_value = 0;
  uint32_t field_number = 41;
};

// A distinct 12-bit value for every natural column and line.
uint16_t Sample(uint32_t column, uint32_t line) {
  return static_cast<uint16_t>((column * 37 + line * 101 + 5) % 4096);
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using FramePtr = std::unique_ptr<ZtztFrameRecord, FreeDeleter>;

// A zt frame record as the frame update leaves it: the head, the
// description (lines per field = the frame's lines) and the lines in the
// camera's order (even columns in the first half, odd ones in the second),
// natural column c of line y holding sample(c, y).
template <typename SampleFn>
FramePtr MakeFrame(const FrameGeometry& g, SampleFn sample) {
  const size_t L = g.line_length;
  const size_t bytes = g.lines * L * 2 + kZtztFrameExtraBytes;
  auto* frame = static_cast<ZtztFrameRecord*>(std::calloc(1, bytes));
  uint16_t* pixels = ztztFramePixels(frame);
  for (uint32_t y = 0; y < g.lines; ++y) {
    for (uint32_t c = 0; c < L; ++c) {
      pixels[y * L + ((c & 1) != 0 ? L / 2 : 0) + c / 2] = sample(c, y);
    }
  }
  frame->head.data = pixels;
  frame->head.width = g.line_length;
  frame->head.height = g.lines;
  frame->head.line_pitch = g.line_length * 2;
  frame->head.format = 12;
  frame->head.exposure = 20000;
  frame->field_number = g.field_number;
  frame->further = g.field_number;
  ZtFieldDescription& d = frame->description;
  d.exposure = 0.02;
  d.mode = 1;
  d.offset_x = g.offset_x;
  d.width = g.width;
  d.height = g.height;
  d.bin_x = g.bin_x;
  d.bin_y = g.bin_y;
  d.fields = g.fields;
  d.bits_per_pixel = 12;
  d.sixth_value = g.sixth_value;
  d.line_length = g.line_length;
  d.lines_per_field = g.lines;
  d.h_divisor = 1;
  d.bin_y_again = g.bin_y;
  d.data_bits = 12;
  d.field_number = g.field_number;
  return FramePtr(frame);
}
FramePtr MakeFrame(const FrameGeometry& g) { return MakeFrame(g, Sample); }

// RGGB quads of one colour: red 1000, green 2000, blue 3000.
uint16_t QuadSample(uint32_t column, uint32_t line) {
  if ((line & 1) == 0 && (column & 1) == 0) return 1000;
  if ((line & 1) == 1 && (column & 1) == 1) return 3000;
  return 2000;
}

// A zero-filled context with the zt profile's offsets: Hdummy 2, Horigin 4,
// HblackRight 2, Vorigin 3, Fields 2, the given Mosaic, 8-bit output.
class BitmapCamera {
 public:
  explicit BitmapCamera(const char* mosaic = "MONO") : camera_(std::make_unique<_CAMERA>()) {
    _CAMERA* c = get();
    ztSettingsStateOf(c)->h_total = 32;
    *ztctx::hdummy(c) = 2;
    *ztctx::horigin(c) = 4;
    *ztctx::hblack_right(c) = 2;
    *ztctx::vorigin(c) = 3;
    *ztctx::fields(c) = 2;
    std::memcpy(ztctx::mosaic(c), mosaic, 4);
    ztOutputFilterOf(c)->output_bits = 8;
  }
  ~BitmapCamera() {
    ztFreeBitmapContext(&state()->bitmap_context);
    state()->current_frame = nullptr;
  }
  _CAMERA* get() { return camera_.get(); }
  ZtAcquisitionState* state() { return ztAcquisitionStateOf(get()); }
  ZtBitmapContext* context() { return state()->bitmap_context; }
  ZtFieldRecord* record() {
    return const_cast<ZtFieldRecord*>(ztActiveFieldRecord(context()));
  }
  void Use(FramePtr frame) {
    frame_ = std::move(frame);
    state()->current_frame = &frame_->head;
  }
  int32_t Process() { return zt_ProcessFrame(nullptr, get()); }
  int32_t Retrieve(ZTGETBITMAP* bitmap, ZTGETBITMAPOPT options) {
    return zt_RetrieveBitmapAdv(nullptr, get(), bitmap, &options);
  }
  // Channel `channel` of record pixel (x, y) (a one-channel record: its sample).
  uint16_t RecordAt(uint32_t x, uint32_t y, uint32_t channel = 0) {
    const auto* line = reinterpret_cast<const uint16_t*>(
        reinterpret_cast<const uint8_t*>(context()->samples) + size_t{y} * context()->pitch);
    return record()->output_bytes_per_pixel == 2 ? line[x] : line[4 * x + channel];
  }

 private:
  std::unique_ptr<_CAMERA> camera_;
  FramePtr frame_;
};

// ---- building the record --------------------------------------------------------------

TEST(ZtProcessFrame, AnswersNoFrameAndBayerWithoutARecord) {
  BitmapCamera camera;
  EXPECT_EQ(KV_INVALID_BUFFER, camera.Process());
  EXPECT_EQ(nullptr, camera.context());

  camera.Use(MakeFrame(FrameGeometry{}));
  *ztctx::frame_is_bayer(camera.get()) = 1;
  EXPECT_EQ(KV_CANT_PROCESS, camera.Process());
  EXPECT_EQ(nullptr, camera.context());

  *ztctx::frame_is_bayer(camera.get()) = 0;
  EXPECT_EQ(KV_OK, camera.Process());
  EXPECT_NE(nullptr, camera.context());
}

// The record holds every stored column of every frame line in natural order
// (the camera's even-then-odd line unwoven), one column in every bin x, and
// the frame's field number as its sequence.
TEST(ZtProcessFrame, TheRecordHoldsTheWholeFrameInNaturalColumnOrder) {
  struct Case {
    uint32_t bin_x;
    uint32_t bin_y;
  };
  for (const Case& c : {Case{1, 1}, Case{2, 2}}) {
    SCOPED_TRACE(testing::Message() << "binning " << c.bin_x << " x " << c.bin_y);
    BitmapCamera camera;
    FrameGeometry g;
    g.bin_x = c.bin_x;
    g.bin_y = c.bin_y;
    camera.Use(MakeFrame(g));
    ASSERT_EQ(KV_OK, camera.Process());
    ZtBitmapContext* context = camera.context();
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(2u, camera.record()->x4);  // kind: monochrome
    EXPECT_EQ(2, camera.record()->output_bytes_per_pixel);
    ASSERT_EQ(static_cast<int32_t>(g.line_length / c.bin_x), context->width);
    ASSERT_EQ(static_cast<int32_t>(g.lines), context->rows);
    EXPECT_EQ(g.field_number, context->sequence);
    for (uint32_t y = 0; y < g.lines; ++y) {
      for (uint32_t x = 0; x < g.line_length / c.bin_x; ++x) {
        ASSERT_EQ(Sample(x * c.bin_x, y), camera.RecordAt(x, y)) << x << ", " << y;
      }
    }
  }
}

// The kind follows the profile's Mosaic and the mode's sixth value: colour
// (32, four channels blue, green, red, luma) only for a colour filter in a
// mode that keeps it; the profile's order names the Bayer sites.
TEST(ZtProcessFrame, TheKindAndTheColoursFollowTheMosaicAndTheMode) {
  struct Case {
    const char* mosaic;
    uint32_t sixth_value;
    uint32_t kind;
    uint16_t blue, green, red;  // of every pixel of a colour record
  };
  const Case cases[] = {
      {"MONO", 1, 2, 0, 0, 0},
      {"RGGB", 0, 2, 0, 0, 0},
      {"RGGB", 1, 32, 3000, 2000, 1000},
      {"BGGR", 1, 32, 1000, 2000, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mosaic << " sixth " << c.sixth_value);
    BitmapCamera camera(c.mosaic);
    FrameGeometry g;
    g.sixth_value = c.sixth_value;
    camera.Use(MakeFrame(g, QuadSample));
    ASSERT_EQ(KV_OK, camera.Process());
    EXPECT_EQ(c.kind, camera.record()->x4);
    if (c.kind != 32) {
      EXPECT_EQ(2, camera.record()->output_bytes_per_pixel);
      continue;
    }
    for (uint32_t y : {0u, 5u}) {
      for (uint32_t x : {0u, 7u}) {
        EXPECT_EQ(c.blue, camera.RecordAt(x, y, 0)) << x << ", " << y;
        EXPECT_EQ(c.green, camera.RecordAt(x, y, 1)) << x << ", " << y;
        EXPECT_EQ(c.red, camera.RecordAt(x, y, 2)) << x << ", " << y;
        EXPECT_EQ(2000, camera.RecordAt(x, y, 3)) << x << ", " << y;
      }
    }
  }
}

TEST(ZtProcessFrame, ASecondFrameReusesTheRecordAndReplacesItsSamples) {
  BitmapCamera camera;
  camera.Use(MakeFrame(FrameGeometry{}));
  ASSERT_EQ(KV_OK, camera.Process());
  ZtBitmapContext* first = camera.context();
  FrameGeometry next;
  next.field_number = 42;
  camera.Use(MakeFrame(next, [](uint32_t c, uint32_t y) { return Sample(c, y) ^ 0x0F0; }));
  ASSERT_EQ(KV_OK, camera.Process());
  EXPECT_EQ(first, camera.context());
  EXPECT_EQ(42u, camera.context()->sequence);
  EXPECT_EQ(Sample(3, 2) ^ 0x0F0, camera.RecordAt(3, 2));
}

// ---- the bitmap retrieval ---------------------------------------------------------------

TEST(ZtRetrieveBitmapAdv, RefusesWithoutARecordAndForOtherBitDepthsBeforeAllocating) {
  BitmapCamera camera;
  ZTGETBITMAP bitmap{};
  EXPECT_EQ(KV_INVALID_BUFFER, camera.Retrieve(&bitmap, {{1, 0, 0, 0}}));
  EXPECT_EQ(nullptr, bitmap.data);

  camera.Use(MakeFrame(FrameGeometry{}));
  ASSERT_EQ(KV_OK, camera.Process());
  for (int32_t bits : {12, 0, 24}) {
    SCOPED_TRACE(bits);
    ztOutputFilterOf(camera.get())->output_bits = bits;
    EXPECT_EQ(KV_INVALID_ARG, camera.Retrieve(&bitmap, {{1, 0, 0, 0}}));
    EXPECT_EQ(nullptr, bitmap.data);
    EXPECT_EQ(0u, bitmap.width);
  }
}

// The option words choose the area (word 0), the output (words 1 and 2) and
// the frame word (word 3); every output pixel is the record's sample at the
// area's offset, scaled from its 12 data bits to the output's bits.
TEST(ZtRetrieveBitmapAdv, TheOptionWordsChooseAreaOutputAndFrameWord) {
  struct Case {
    const char* name;
    bool colour_record;
    int32_t bits;
    ZTGETBITMAPOPT options;
    uint32_t bytes_per_pixel;
    uint32_t width, height, column, row;
  };
  // The frame is 32 x 16; the recorded area 20 x 12 starts at column
  // Hdummy + Horigin + HblackRight = 8 and row Vorigin x Fields = 6, so only
  // 10 of its rows are in the frame.
  const Case cases[] = {
      {"whole, own kind", false, 8, {{1, 0, 0, 7}}, 1, 32, 16, 0, 0},
      {"recorded, own kind", false, 8, {{0, 0, 0, 9}}, 1, 20, 10, 8, 6},
      {"recorded, colour", false, 8, {{0, 1, 0, 0}}, 4, 20, 10, 8, 6},
      {"word 2 keeps the own kind", false, 8, {{1, 1, 1, 0}}, 1, 32, 16, 0, 0},
      {"whole, own kind, 16 bits", false, 16, {{1, 0, 0, 0}}, 2, 32, 16, 0, 0},
      {"colour record, own kind", true, 8, {{1, 0, 1, 0}}, 4, 32, 16, 0, 0},
      {"colour record, 16 bits", true, 16, {{0, 0, 0, 0}}, 8, 20, 10, 8, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BitmapCamera camera(c.colour_record ? "RGGB" : "MONO");
    FrameGeometry g;
    g.sixth_value = c.colour_record ? 1 : 0;
    camera.Use(MakeFrame(g));
    ASSERT_EQ(KV_OK, camera.Process());
    ztOutputFilterOf(camera.get())->output_bits = c.bits;
    ZTGETBITMAP bitmap{};
    ASSERT_EQ(KV_OK, camera.Retrieve(&bitmap, c.options));
    ASSERT_NE(nullptr, bitmap.data);
    EXPECT_EQ(c.bytes_per_pixel, bitmap.bytes_per_pixel);
    EXPECT_EQ(c.width, bitmap.width);
    EXPECT_EQ(c.height, bitmap.rows);
    EXPECT_EQ(c.height, bitmap.plane_height);
    EXPECT_EQ((c.width + 3) / 4 * 4, bitmap.pitch);
    EXPECT_EQ(c.column, bitmap.source_column);
    EXPECT_EQ(c.row, bitmap.source_row);
    EXPECT_EQ(c.options.words[3], bitmap.frame_word);
    EXPECT_EQ(g.field_number, bitmap.sequence);

    const uint32_t values = c.bytes_per_pixel * 8 / static_cast<uint32_t>(c.bits);
    const auto expected = [&](uint32_t x, uint32_t y, uint32_t channel) -> uint32_t {
      const uint32_t v = camera.RecordAt(c.column + x, c.row + y, values == 1 ? 3 : channel);
      return c.bits == 8 ? v >> 4 : v << 4;
    };
    for (uint32_t y = 0; y < bitmap.rows; ++y) {
      for (uint32_t x = 0; x < bitmap.width; ++x) {
        for (uint32_t k = 0; k < values; ++k) {
          const size_t at = (size_t{y} * bitmap.pitch + x) * values + k;
          const uint32_t got = c.bits == 8 ? static_cast<const uint8_t*>(bitmap.data)[at]
                                           : static_cast<const uint16_t*>(bitmap.data)[at];
          ASSERT_EQ(expected(x, y, k), got) << x << ", " << y << " value " << k;
        }
      }
    }
    if (!c.colour_record) {
      // A monochrome record's pixel is the frame's sample at that column.
      const auto* first = static_cast<const uint8_t*>(bitmap.data);
      if (c.bits == 8) {
        EXPECT_EQ(Sample(c.column + 1, c.row) >> 4, first[values]);
      }
    }
    std::free(bitmap.data);
  }
}

// Binning divides the area's width and height: the recorded area of a 2 x 2
// binned frame is its description's width and height.
TEST(ZtRetrieveBitmapAdv, BinningDividesTheArea) {
  BitmapCamera camera;
  FrameGeometry g;
  g.bin_x = 2;
  g.bin_y = 2;
  g.width = 6;
  g.height = 7;
  camera.Use(MakeFrame(g));
  ASSERT_EQ(KV_OK, camera.Process());
  ZTGETBITMAP bitmap{};
  ASSERT_EQ(KV_OK, camera.Retrieve(&bitmap, {{1, 0, 0, 0}}));
  EXPECT_EQ(16u, bitmap.width);
  EXPECT_EQ(16u, bitmap.rows);
  ASSERT_EQ(KV_OK, camera.Retrieve(&bitmap, {{0, 0, 0, 0}}));
  EXPECT_EQ(6u, bitmap.width);
  EXPECT_EQ(7u, bitmap.rows);
  EXPECT_EQ(8u, bitmap.source_column);  // in binned columns, as the pixel index counts them
  EXPECT_EQ(3u, bitmap.source_row);     // Vorigin x Fields / bin y
  std::free(bitmap.data);
}

TEST(ZtRetrieveBitmapAdv, ARecordOfAnotherKindFillsOnlyTheSizes) {
  BitmapCamera camera;
  camera.Use(MakeFrame(FrameGeometry{}));
  ASSERT_EQ(KV_OK, camera.Process());
  camera.record()->x4 = 8;
  ZTGETBITMAP bitmap{};
  ASSERT_EQ(KV_OK, camera.Retrieve(&bitmap, {{1, 0, 0, 5}}));
  EXPECT_EQ(nullptr, bitmap.data);
  EXPECT_EQ(32u, bitmap.width);
  EXPECT_EQ(16u, bitmap.rows);
  EXPECT_EQ(5u, bitmap.frame_word);
}

// chkBM: the request's buffer stays (same address, no trace line) while the
// rounded width, the height and the bytes per pixel stay; a change of any of
// them replaces it with the trace line.
TEST(ZtRetrieveBitmapAdv, TheOutputBufferIsReplacedOnlyWhenItsShapeChanges) {
  BitmapCamera camera;
  camera.Use(MakeFrame(FrameGeometry{}));
  ASSERT_EQ(KV_OK, camera.Process());
  ZTGETBITMAP bitmap{};
  const std::string kLine = "GlobalAlloc in chkBM\n";
  const auto retrieve = [&](ZTGETBITMAPOPT options) {
    return kvtest::LoggedAt(KV_DL_TRACE, [&] {
      EXPECT_EQ(KV_OK, camera.Retrieve(&bitmap, options));
    });
  };

  EXPECT_EQ(1u, kvtest::Occurrences(retrieve({{0, 0, 0, 0}}), kLine));
  void* buffer = bitmap.data;
  ASSERT_NE(nullptr, buffer);

  struct Step {
    const char* name;
    ZTGETBITMAPOPT options;
    uint32_t window_width;  // the record's recorded width
    uint32_t window_height;
    bool replaced;
  };
  const Step steps[] = {
      {"nothing changes", {{0, 0, 0, 3}}, 20, 12, false},
      {"width within the same multiple of 4", {{0, 0, 0, 0}}, 19, 12, false},
      {"width past the multiple of 4", {{0, 0, 0, 0}}, 21, 12, true},
      {"height", {{0, 0, 0, 0}}, 21, 8, true},
      {"bytes per pixel", {{0, 1, 0, 0}}, 21, 8, true},
      {"the same again", {{0, 1, 0, 0}}, 21, 8, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    camera.record()->window_width = s.window_width;
    camera.record()->window_height = s.window_height;
    const std::string log = retrieve(s.options);
    EXPECT_EQ(s.replaced ? 1u : 0u, kvtest::Occurrences(log, kLine)) << log;
    if (!s.replaced) {
      EXPECT_EQ(buffer, bitmap.data);
    }
    buffer = bitmap.data;
    EXPECT_EQ(s.window_width, bitmap.width);
    EXPECT_EQ(std::min(s.window_height, 10u), bitmap.rows);
  }
  // Above trace level the line is not written.
  camera.record()->window_width = 4;
  EXPECT_EQ(0u, kvtest::Occurrences(
                    kvtest::LoggedAt(KV_DL_TRACE + 1,
                                     [&] { camera.Retrieve(&bitmap, {{0, 0, 0, 0}}); }),
                    kLine));
  EXPECT_EQ(4u, bitmap.width);
  std::free(bitmap.data);
}

}  // namespace zt_bitmap_test
