// The legacy bitmap helpers: the colour set-up and its tone curve, the matrix
// helpers, the context builders (reuse, geometry, conversions, per-context
// colour tables), the copies and conversions into a bitmap request, the
// means of a rectangle and the zt frame row copies.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/ztBitmap.h"
#include "legacy/ztFrameBuffer.h"

namespace bitmap_helpers_test {
namespace {

// A frame buffer set over 16-bit (or 8-bit) samples in the split layout: the
// even columns of a line in the first half of the pitch, the odd in the
// second.
struct TestFrame {
  // The record lives on the heap, and its head.data points into the heap buffer of bytes. Moving a
  // TestFrame hands both buffers over unchanged, so the stored pointer stays valid when MeansFrame
  // returns one by value.
  std::unique_ptr<ZTFRAMEBUFFER> frame = std::make_unique<ZTFRAMEBUFFER>();
  // Owns the samples that head.data refers to. It must not be resized after the constructor, since
  // a reallocation would leave head.data dangling.
  std::vector<uint8_t> bytes;
  int32_t width;
  int32_t rows;
  uint32_t pitch;
  bool eight_bit;

  // Builds a one-field frame whose field 0 is active. The line pitch is in bytes; 0 asks for the
  // tightest one. An odd width is rounded up to even for it: w = 5 gives 6 samples, so 12 bytes
  // per line at 16 bits and 6 bytes at 8 bits, three samples in either half.
  TestFrame(int32_t w, int32_t h, uint32_t bits, int32_t mosaic, uint32_t line_pitch = 0,
            bool eight = false)
      : width(w), rows(h), eight_bit(eight) {
    // Both halves of a line hold the same count of samples.
    const uint32_t even_width = static_cast<uint32_t>(w + 1) & ~1u;
    pitch = line_pitch != 0 ? line_pitch : even_width * (eight ? 1 : 2);
    // The zero fill matters: tests set only the samples they need and count on the rest reading as
    // 0.
    bytes.assign(static_cast<size_t>(pitch) * h, 0);
    frame->head.data = reinterpret_cast<const uint16_t*>(bytes.data());
    frame->head.line_pitch = pitch;
    frame->head.format = bits;
    frame->head.width = static_cast<uint32_t>(w);
    frame->head.height = static_cast<uint32_t>(h);
    frame->current_field = 0;
    frame->field_count = 1;
    ZtFieldRecord& record = frame->fields[0];
    record.format = bits;
    record.mosaic = mosaic;
    record.bitmap_width = w;
    record.active_lines = h;
    // Equal to the active lines by default. A test raises it on its own to show that it drives the
    // allocation and not the visible rows.
    record.buffer_lines = h;
    // Flag value 8 marks one-byte samples. A test that assigns flags afterwards replaces this
    // value, so it would lose the mark on an eight-bit frame.
    record.flags = eight ? 8u : 0u;
  }
  ZtFieldRecord& Record() { return frame->fields[0]; }
  // Writes one sample in the split layout, with no bounds check: the caller keeps x and y inside
  // the frame.
  void Set(int32_t x, int32_t y, uint16_t value) {
    uint8_t* line = bytes.data() + static_cast<size_t>(y) * pitch;
    if (eight_bit) {
      line[(x & 1) == 0 ? x / 2 : pitch / 2 + x / 2] = static_cast<uint8_t>(value);
      return;
    }
    auto* words = reinterpret_cast<uint16_t*>(line);
    // The pitch counts bytes, so half a line is pitch / 4 words. With a pitch of 12, column 3 goes
    // to word 3 + 1 = 4 and column 4 to word 2.
    words[(x & 1) == 0 ? x / 2 : pitch / 4 + x / 2] = value;
  }
  // Fills the 2x2 quad at (qx, qy) with the first-row colour, the two greens
  // and the second-row colour.
  void Quad(int32_t qx, int32_t qy, uint16_t first, uint16_t green, uint16_t second) {
    Set(qx, qy, first);
    Set(qx + 1, qy, green);
    Set(qx, qy + 1, green);
    Set(qx + 1, qy + 1, second);
  }
};

// Neutral options: unit white balance, an identity colour matrix, gamma 1 and no decimation, so a
// test changes just the setting it is about. Eight bytes per pixel means four 16-bit channels, two
// means a single one.
ZtProcessingOptions PlainOptions(int32_t bytes_per_pixel = 8) {
  ZtProcessingOptions options{};
  options.white_balance[0] = options.white_balance[1] = options.white_balance[2] = 1.0;
  // Steps of 5 walk the diagonal of the 4x4 matrix: elements 0, 5, 10 and 15.
  for (int i = 0; i < 4; ++i) options.color_matrix[i * 5] = 1.0;
  options.gamma[0] = options.gamma[1] = 1.0;
  options.decimation = 1;
  options.bytes_per_pixel = bytes_per_pixel;
  return options;
}

// A context built by hand: channel c of pixel (x, y) is V(c, x, y), distinct
// for every channel and pixel and inside the bit depth.
struct TestContext {
  // Value initialisation leaves the active field at 0, so the format and mosaic put into fields[0]
  // below are the ones in force.
  ZtBitmapContext context{};
  std::vector<uint16_t> storage;
  bool four;
  // Brings the 12-bit test values down to shallower depths: 10 bits shift by 2, 8 bits by 4.
  // Depths above 12 are not scaled up, so 14-bit contexts hold the same small values as 12-bit
  // ones.
  uint32_t value_shift;

  TestContext(int32_t width, int32_t rows, uint32_t bits, bool four_channels = true,
              int32_t mosaic = 1)
      : four(four_channels), value_shift(bits < 12 ? 12 - bits : 0) {
    const uint32_t bpp = four_channels ? 8 : 2;
    // Rounds the row up to a multiple of 64 bytes. Six four-channel pixels take 48 bytes and get a
    // pitch of 64, so rows carry padding and a converter that ignored the pitch would read wrong
    // pixels.
    context.pitch = (static_cast<uint32_t>(width) * bpp + 63) / 64 * 64;
    storage.assign(context.pitch / 2 * rows, 0);
    // The context borrows this storage. A copied TestContext would still point at the storage of
    // the one it was copied from.
    context.samples = storage.data();
    context.width = width;
    context.rows = rows;
    context.fields[0].format = bits;
    context.fields[0].mosaic = mosaic;
    // Channel and the converters' callers tell the layouts apart by this value: 8 for four
    // channels, 2 for one.
    context.fields[0].output_bytes_per_pixel = static_cast<int32_t>(bpp);
    for (int32_t y = 0; y < rows; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        if (four_channels) {
          for (int c = 0; c < 4; ++c) At(x, y)[c] = V(c, x, y);
        } else {
          At(x, y)[0] = V(0, x, y);
        }
      }
    }
    // A recognisable pattern, so a test can tell from request.info that the words were handed over
    // and kept their positions.
    for (size_t i = 0; i < kZtFrameInfoWords; ++i) context.info[i] = 0x1000 + i;
  }
  // Below 4096 for up to 8 columns and 6 rows.
  uint16_t V(int c, int32_t x, int32_t y) const {
    return static_cast<uint16_t>(((c + 1) * 640 + y * 64 + x * 4 + 3) >> value_shift);
  }
  // Points at the first channel of a pixel. The pitch is halved because the pointer steps in
  // 16-bit words.
  uint16_t* At(int32_t x, int32_t y) {
    return storage.data() + y * (context.pitch / 2) + x * (four ? 4 : 1);
  }
};

// The pitch is counted in pixels, not bytes, while the context's pitch is in bytes.
// bytes_per_pixel stays 0 here; tests that go through zt_ConvertBitmap set it themselves.
ZTGETBITMAP Request(void* data, uint32_t pitch, uint32_t rows, uint32_t plane_height,
                    uint32_t column = 0, uint32_t row = 0) {
  ZTGETBITMAP request{};
  request.data = data;
  request.pitch = pitch;
  request.rows = rows;
  request.plane_height = plane_height;
  request.source_column = column;
  request.source_row = row;
  return request;
}

// Channel c of pixel (x, y) of a built context.
uint16_t Channel(const ZtBitmapContext* context, int32_t x, int32_t y, int c) {
  // The row is found through a byte pointer because the pitch is in bytes; adding it to a 16-bit
  // pointer would go twice too far.
  const auto* row = reinterpret_cast<const uint16_t*>(
      reinterpret_cast<const uint8_t*>(context->samples) + static_cast<size_t>(y) * context->pitch);
  const bool four = ztActiveFieldRecord(context)->output_bytes_per_pixel != 2;
  return four ? row[4 * x + c] : row[x];
}

// Owns a built context for the length of a test. The destructor also runs when an ASSERT leaves
// the test early. Builders take the address of the pointer, so a slot can be passed to them again
// to reuse or replace its block.
struct ContextSlot {
  ZtBitmapContext* context = nullptr;
  ~ContextSlot() { ztFreeBitmapContext(&context); }
};

// ---- colour set-up ----------------------------------------------------------------------

TEST(BitmapColourSetup, IdentityTwelveBitGivesLumaChromaCoefficients) {
  TestFrame frame(8, 2, 12, 1);
  ZtProcessingOptions options = PlainOptions();
  ZtColorTable table{};
  ZtToneCurve tone{};
  ztSetupColorTransform(frame.frame.get(), &options, 0.0, &table, &tone);
  // Row 0 is the mean of the three inputs; rows 1 and 2 are the second and the third input minus
  // that mean. The numbers are 16384 / 0.999 times one third, two thirds and one, rounded: 5466.8
  // gives 5467, 10933.6 gives 10934 and 16400.4 gives 16400.
  const int16_t expected[3][4] = {
      {5467, 5467, 5467, 16400}, {-5467, 10934, -5467, 0}, {-5467, -5467, 10934, 0}};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(table.coefficients[r][c], expected[r][c]) << r << c;
  }
  EXPECT_EQ(table.shift, 13);
}

// The base matrix by mosaic: mono averages the inputs (no chroma), the BGGR
// family swaps the first and third inputs.
TEST(BitmapColourSetup, MosaicSelectsBaseMatrix) {
  struct Case {
    int32_t mosaic;
    int16_t rows[3][4];
  };
  // Swapping the inputs shows in the last row alone: luma weighs the three alike and the middle
  // row is symmetric in the first and third, so only the row that singles out the third input
  // moves its 10934 to the first column. Mosaic 2 gives the same table as mosaic 1.
  const Case cases[] = {
      {0, {{5467, 5467, 5467, 16400}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
      {4, {{5467, 5467, 5467, 16400}, {-5467, 10934, -5467, 0}, {10934, -5467, -5467, 0}}},
      {5, {{5467, 5467, 5467, 16400}, {-5467, 10934, -5467, 0}, {10934, -5467, -5467, 0}}},
      {2, {{5467, 5467, 5467, 16400}, {-5467, 10934, -5467, 0}, {-5467, -5467, 10934, 0}}},
  };
  for (const Case& c : cases) {
    TestFrame frame(8, 2, 12, c.mosaic);
    ZtProcessingOptions options = PlainOptions();
    ZtColorTable table{};
    // The tone curve may be null when only the table is wanted; the tone tests pass a null table
    // the same way.
    ztSetupColorTransform(frame.frame.get(), &options, 0.0, &table, nullptr);
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(table.coefficients[r][k], c.rows[r][k]) << "mosaic " << c.mosaic << " " << r
                                                          << k;
      }
    }
  }
}

TEST(BitmapColourSetup, FourteenBitRunsAsTwelveBitWithQuarterBlack) {
  // Uneven white balance and a gamma below 1 make the comparison count: with neutral options a
  // depth-dependent error in either could go unnoticed.
  ZtProcessingOptions options = PlainOptions();
  options.white_balance[0] = 1.7;
  options.white_balance[2] = 1.3;
  options.gamma[0] = 0.45;
  TestFrame twelve(8, 2, 12, 1);
  TestFrame fourteen(8, 2, 14, 1);
  ZtColorTable a{}, b{};
  ZtToneCurve ta{}, tb{};
  const double ka = ztSetupColorTransform(twelve.frame.get(), &options, 100.0, &a, &ta);
  // A black level of 400 out of 16384 is the same fraction as 100 out of 4096, so both set-ups
  // have to end in the same table, bit for bit, and the same curve.
  const double kb = ztSetupColorTransform(fourteen.frame.get(), &options, 400.0, &b, &tb);
  EXPECT_EQ(std::memcmp(a.coefficients, b.coefficients, sizeof(a.coefficients)), 0);
  EXPECT_EQ(a.shift, b.shift);
  EXPECT_DOUBLE_EQ(ka, kb);
  EXPECT_DOUBLE_EQ(ta.A, tb.A);
  EXPECT_DOUBLE_EQ(ta.B, tb.B);
  // The black level moved the offset: it is not the black-0 table.
  ZtColorTable zero{};
  ztSetupColorTransform(twelve.frame.get(), &options, 0.0, &zero, nullptr);
  // Without this check the comparison above would also pass if the black level were ignored for
  // both depths.
  EXPECT_NE(zero.coefficients[0][3], a.coefficients[0][3]);
}

// ---- tone curve -------------------------------------------------------------------------

TEST(BitmapToneCurve, GammaOneMeansNoCurve) {
  TestFrame frame(8, 2, 12, 1);
  ZtProcessingOptions options = PlainOptions();
  ZtToneCurve tone{};
  const double k = ztSetupColorTransform(frame.frame.get(), &options, 0.0, nullptr, &tone);
  // With the gain A / (x / F + K) + B, these values give 1 + 1 / (x / 4096 + 1000000), about
  // 1.000001 at full scale, so the curve leaves samples practically unchanged. The returned value
  // is the K of the curve.
  EXPECT_EQ(k, 1e6);
  EXPECT_EQ(tone.K, 1e6);
  EXPECT_EQ(tone.A, 1.0);
  EXPECT_EQ(tone.B, 1.0);
}

TEST(BitmapToneCurve, FitPassesThroughTheThreePoints) {
  for (double p : {0.45, 0.6}) {
    // The first three arguments are the sample values to fit, then come the exponent and full
    // scale. Three points fix the three unknowns A, B and K.
    const ZtToneCurve tone = ztFitToneCurve(300, 2048, 4096, p, 4096);
    // The fitted gain takes the sample as a fraction of full scale, so K is an offset in that same
    // unit.
    auto gain = [&](double x) { return tone.A / (x / 4096.0 + tone.K) + tone.B; };
    EXPECT_NEAR(gain(4096), 1.0, 1e-9) << p;
    const double ga = ztToneGain(300, p, 4096);
    const double gb = ztToneGain(2048, p, 4096);
    // Compares ratios, so the tolerance is relative to the size of the gain at either point.
    EXPECT_NEAR(gain(300) / ga, 1.0, 1e-9) << p;
    EXPECT_NEAR(gain(2048) / gb, 1.0, 1e-9) << p;
    // A real curve: dark values are lifted more than bright ones.
    EXPECT_GT(ga, gb) << p;
    EXPECT_GT(gb, 1.0) << p;
  }
  // The set-up fits at floor(F / 13.65), F / 2 and F.
  TestFrame frame(8, 2, 12, 1);
  // For F = 4096 the first point is 4096 / 13.65 = 300.07, cut to 300, and the second is 2048. The
  // curve from the set-up must therefore equal the direct fit with those numbers.
  ZtProcessingOptions options = PlainOptions();
  options.gamma[0] = 0.45;
  ZtToneCurve fitted{};
  const double k = ztSetupColorTransform(frame.frame.get(), &options, 0.0, nullptr, &fitted);
  const ZtToneCurve direct = ztFitToneCurve(300, 2048, 4096, 0.45, 4096);
  EXPECT_DOUBLE_EQ(k, direct.K);
  EXPECT_DOUBLE_EQ(fitted.A, direct.A);
  EXPECT_DOUBLE_EQ(fitted.B, direct.B);
}

TEST(BitmapToneCurve, GainIsLinearLowContinuousAndMapsFullScale) {
  for (double p : {0.45, 0.6}) {
    const double F = 4096;
    // A gain of exactly 1 at full scale means the curve lifts dark values without pushing white
    // beyond its range.
    EXPECT_NEAR(ztToneGain(F, p, F), 1.0, 1e-12) << p;
    // Constant below 0.018 of full scale.
    EXPECT_DOUBLE_EQ(ztToneGain(10, p, F), ztToneGain(70, p, F)) << p;
    // The edge is 73.728 for F = 4096, so 10 and 70 both lie on the constant part. The next check
    // takes a point just below the edge and the edge itself: the two branches have to meet, or a
    // smooth ramp would show a step there.
    const double edge = 0.018 * F;
    EXPECT_NEAR(ztToneGain(edge - 1e-6, p, F), ztToneGain(edge, p, F), 1e-6) << p;
  }
}

// ---- matrix helpers ---------------------------------------------------------------------

TEST(BitmapMatrix, LeftMultiplyPutsTheNewMatrixOnTheLeft) {
  // D = diag(1, 2, 3, 4) with an off-diagonal 1 at (0, 1); M swaps rows 0 and 1.
  double D[16] = {1, 1, 0, 0, 0, 2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4};
  // Row 0 of M picks row 1 of D, so the product starts with 0, 2. The product is written back into
  // D.
  const double M[16] = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  ztMatrixLeftMultiply(D, M);
  // M x D swaps D's rows (D x M would swap its columns instead).
  const double expected[16] = {0, 2, 0, 0, 1, 1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(D[i], expected[i]) << i;
}

// The return value n is the power of two applied: the scaled matrix is the old one times 2^n, with
// its largest magnitude at least 1 and below 2. A caller needs n to undo the scaling later.
TEST(BitmapMatrix, NormalizeBringsLargestIntoOneToTwo) {
  struct Case {
    double largest;  // placed at element 5, the rest 0.25 of it
    int n;
  };
  // 0.3 x 4 = 1.2 gives n = 2, 5 / 4 = 1.25 gives -2 and 0.0009 x 2048 = 1.8432 gives 11. -3
  // becomes -1.5, so the magnitude decides and the sign survives. Exactly 1.0 is already in range
  // and stays.
  const Case cases[] = {{1.001, 0}, {1.0, 0}, {0.3, 2}, {5.0, -2}, {-3.0, -1}, {0.0009, 11}};
  for (const Case& c : cases) {
    double D[16];
    for (double& v : D) v = c.largest * 0.25;
    D[5] = c.largest;
    EXPECT_EQ(ztMatrixNormalize(D), c.n) << c.largest;
    EXPECT_DOUBLE_EQ(D[5], std::ldexp(c.largest, c.n));
    EXPECT_GE(std::fabs(D[5]), 1.0);
    EXPECT_LT(std::fabs(D[5]), 2.0);
    // The other elements must be scaled by the same power, or the matrix would change its meaning.
    EXPECT_DOUBLE_EQ(D[0], std::ldexp(c.largest * 0.25, c.n));
  }
}

// ---- copies into the request ------------------------------------------------------------

TEST(BitmapCopies, Packed16RowsAreBackToBack) {
  TestContext ctx(6, 4, 12);
  const uint32_t P = 3, H = 2;
  // Four spare words after the last row act as a guard against writes beyond the requested area.
  std::vector<uint16_t> out(3 * P * H + 4, 0xBEEF);
  // The origin (1, 1) makes the copy take columns 1..3 and rows 1..2 of the 6x4 context, so an
  // ignored source offset shows up.
  ZTGETBITMAP request = Request(out.data(), P, H, H, 1, 1);
  EXPECT_EQ(ztCopyPacked16(&request, &ctx.context), 1);
  for (uint32_t i = 0; i < H; ++i) {
    for (uint32_t x = 0; x < P; ++x) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(out[3 * (i * P + x) + c], ctx.V(c, x + 1, i + 1)) << i << x << c;
      }
    }
  }
  for (size_t k = 3 * P * H; k < out.size(); ++k) EXPECT_EQ(out[k], 0xBEEF) << k;
}

TEST(BitmapCopies, Packed8ShiftsAndKeepsChannelOrder) {
  TestContext ctx(4, 2, 12);
  std::vector<uint8_t> out(3 * 4 * 2, 0);
  ZTGETBITMAP request = Request(out.data(), 4, 2, 2);
  EXPECT_EQ(ztCopyPacked8(&request, &ctx.context), 1);
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 4; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Twelve bits lose their low four. Channel 1 of pixel (2, 1) is 1280 + 64 + 8 + 3 = 1355
        // and comes out as 84.
        EXPECT_EQ(out[3 * (y * 4 + x) + c], ctx.V(c, x, y) >> 4) << x << y << c;
      }
    }
  }
}

TEST(BitmapCopies, PlanarPutsRedGreenBlueInPlanes) {
  TestContext ctx(5, 3, 12);
  const uint32_t P = 4, R = 3;
  std::vector<uint8_t> out8(3 * P * R, 0);
  std::vector<uint16_t> out16(3 * P * R, 0);
  ZTGETBITMAP r8 = Request(out8.data(), P, R, R, 1, 0);
  ZTGETBITMAP r16 = Request(out16.data(), P, R, R, 1, 0);
  EXPECT_EQ(ztCopyPlanar8(&r8, &ctx.context), 1);
  EXPECT_EQ(ztCopyPlanar16(&r16, &ctx.context), 1);
  // Contexts hold blue, green, red in channels 0, 1, 2, while the planes run red, green, blue, so
  // the order is reversed on the way out. Plane p starts p x R rows into the buffer.
  const int plane_channel[3] = {2, 1, 0};
  for (uint32_t plane = 0; plane < 3; ++plane) {
    for (uint32_t i = 0; i < R; ++i) {
      for (uint32_t x = 0; x < P; ++x) {
        const uint16_t v = ctx.V(plane_channel[plane], x + 1, i);
        EXPECT_EQ(out16[(i + plane * R) * P + x], v);
        EXPECT_EQ(out8[(i + plane * R) * P + x], v >> 4) << "12-bit data shifts by 4";
      }
    }
  }
}

TEST(BitmapCopies, ZeroRowsCopiesNothing) {
  TestContext ctx(4, 2, 12);
  std::vector<uint16_t> out(64, 0x5A5A);
  // The zero is the plane height; rows is still 2. The copies are therefore limited by the plane
  // height, and having nothing to copy still counts as success.
  ZTGETBITMAP request = Request(out.data(), 4, 2, 0);
  EXPECT_EQ(ztCopyPacked16(&request, &ctx.context), 1);
  EXPECT_EQ(ztCopyPlanar16(&request, &ctx.context), 1);
  EXPECT_EQ(ztCopyPacked8(&request, &ctx.context), 1);
  EXPECT_EQ(ztCopyPlanar8(&request, &ctx.context), 1);
  for (uint16_t v : out) EXPECT_EQ(v, 0x5A5A);
}

TEST(BitmapCopies, NullContextAnswersZero) {
  using Entry = int32_t (*)(ZTGETBITMAP*, const ZtBitmapContext*);
  // All entries share one signature, so the same request can be tried on them in turn. The request
  // itself is valid, which leaves the null context as the sole cause of the 0, and the shared
  // buffer shows that nothing was written before the check.
  const Entry entries[] = {ztCopyPlanar8,   ztCopyPlanar16,  ztCopyPacked8,  ztCopyPacked16,
                           ztConvertColor8, ztConvertColor16, ztConvertMono8, ztConvertMono16,
                           ztConvertGrey8,  ztConvertGrey16, zt_ConvertBitmap};
  std::vector<uint16_t> out(64, 7);
  for (Entry entry : entries) {
    ZTGETBITMAP request = Request(out.data(), 4, 2, 2);
    EXPECT_EQ(entry(&request, nullptr), 0);
  }
  for (uint16_t v : out) EXPECT_EQ(v, 7);
}

// A request reaching past the context's rows or width reads nothing outside
// it (the sanitizer build would catch a read) and zeroes those pixels.
TEST(BitmapCopies, RequestPastTheContextIsZeroFilled) {
  TestContext ctx(4, 2, 12);
  const uint32_t P = 4, H = 3;
  std::vector<uint16_t> out(3 * P * H, 0xFFFF);
  // Starting at column 2, row 1 of a 4x2 context, only the first two pixels of the first output
  // row have a source. The 0xFFFF fill proves that the remaining ones are written as 0 and not
  // just skipped, and the call still reports success.
  ZTGETBITMAP request = Request(out.data(), P, H, H, 2, 1);
  EXPECT_EQ(ztCopyPacked16(&request, &ctx.context), 1);
  for (uint32_t i = 0; i < H; ++i) {
    for (uint32_t x = 0; x < P; ++x) {
      const bool inside = i + 1 < 2 && x + 2 < 4;
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(out[3 * (i * P + x) + c], inside ? ctx.V(c, x + 2, i + 1) : 0)
            << i << x << c;
      }
    }
  }
}

// ---- converters -------------------------------------------------------------------------

TEST(BitmapConverters, Mono8ShiftsByBitDepth) {
  struct Case {
    uint32_t bits;
    uint32_t shift;
  };
  // The 8-bit output drops bits - 8 low bits, while the 16-bit output keeps the sample as it is.
  // At 14 bits pixel (0, 0) holds 643, which gives 643 >> 6 = 10.
  for (const Case& c : {Case{12, 4}, Case{10, 2}, Case{8, 0}, Case{14, 6}}) {
    TestContext ctx(4, 2, c.bits, false);
    std::vector<uint8_t> out8(8, 0);
    std::vector<uint16_t> out16(8, 0);
    ZTGETBITMAP r8 = Request(out8.data(), 4, 2, 2);
    ZTGETBITMAP r16 = Request(out16.data(), 4, 2, 2);
    EXPECT_EQ(ztConvertMono8(&r8, &ctx.context), 1);
    EXPECT_EQ(ztConvertMono16(&r16, &ctx.context), 1);
    for (int32_t y = 0; y < 2; ++y) {
      for (int32_t x = 0; x < 4; ++x) {
        const uint16_t v = ctx.V(0, x, y);
        EXPECT_EQ(out8[y * 4 + x], static_cast<uint8_t>(v >> c.shift)) << c.bits;
        EXPECT_EQ(out16[y * 4 + x], v);
      }
    }
  }
}

// These converters turn four channels back into one sample per pixel, choosing the colour that the
// mosaic has at that position.
TEST(BitmapConverters, ColorPicksEachSitesOwnChannel) {
  struct Case {
    int32_t mosaic;
    int channel[2][2];  // [y parity][x parity]
  };
  // With channels blue 0, green 1, red 2 and luma 3, mosaic 1 reads red, green / green, blue;
  // mosaic 4 reads blue, green / green, red; mosaic 5 reads green, blue / red, green. Mono has no
  // colour sites and takes luma everywhere.
  const Case cases[] = {
      {1, {{2, 1}, {1, 0}}}, {4, {{0, 1}, {1, 2}}}, {5, {{1, 0}, {2, 1}}}, {0, {{3, 3}, {3, 3}}}};
  for (const Case& c : cases) {
    TestContext ctx(4, 4, 12, true, c.mosaic);
    std::vector<uint16_t> out16(16, 0);
    std::vector<uint8_t> out8(16, 0);
    ZTGETBITMAP r16 = Request(out16.data(), 4, 4, 4);
    ZTGETBITMAP r8 = Request(out8.data(), 4, 4, 4);
    EXPECT_EQ(ztConvertColor16(&r16, &ctx.context), 1);
    EXPECT_EQ(ztConvertColor8(&r8, &ctx.context), 1);
    for (int32_t y = 0; y < 4; ++y) {
      for (int32_t x = 0; x < 4; ++x) {
        const uint16_t v = ctx.V(c.channel[y & 1][x & 1], x, y);
        EXPECT_EQ(out16[y * 4 + x], v) << "mosaic " << c.mosaic << " " << x << y;
        EXPECT_EQ(out8[y * 4 + x], v >> 4) << "mosaic " << c.mosaic << " " << x << y;
      }
    }
    // Called directly, without zt_ConvertBitmap, these converters also fill request.info; the
    // first and last words are checked.
    EXPECT_EQ(r16.info[0], 0x1000u);
    EXPECT_EQ(r8.info[kZtFrameInfoWords - 1], 0x1000u + kZtFrameInfoWords - 1);
  }
}

TEST(BitmapConverters, GreyWritesFourChannels) {
  // Ten-bit data separates the two outputs: the first sample is 643 >> 2 = 160, kept in 16 bits
  // and shifted by 2 more to 40 in 8 bits.
  TestContext ctx(3, 2, 10);
  std::vector<uint16_t> out16(4 * 6, 0);
  std::vector<uint8_t> out8(4 * 6, 0);
  ZTGETBITMAP r16 = Request(out16.data(), 3, 2, 2);
  ZTGETBITMAP r8 = Request(out8.data(), 3, 2, 2);
  EXPECT_EQ(ztConvertGrey16(&r16, &ctx.context), 1);
  EXPECT_EQ(ztConvertGrey8(&r8, &ctx.context), 1);
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 3; ++x) {
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(out16[4 * (y * 3 + x) + c], ctx.V(c, x, y));
        EXPECT_EQ(out8[4 * (y * 3 + x) + c], static_cast<uint8_t>(ctx.V(c, x, y) >> 2));
      }
    }
  }
}

TEST(BitmapConverters, ConvertBitmapCopiesInfoAndDispatchesByBytesPerPixel) {
  TestContext ctx(2, 2, 12);
  // Luma (channel 3) for one byte per pixel from a four-channel context.
  {
    // The context has mosaic 1, where pixel (1, 1) is a blue site. Luma gives 2631 >> 4 = 164,
    // whereas the site's own channel would give 711 >> 4 = 44, so this shows that size 1 does not
    // pick by site as ztConvertColor8 does.
    std::vector<uint8_t> out(4, 0);
    ZTGETBITMAP request = Request(out.data(), 2, 2, 2);
    request.bytes_per_pixel = 1;
    EXPECT_EQ(zt_ConvertBitmap(&request, &ctx.context), 1);
    for (size_t k = 0; k < kZtFrameInfoWords; ++k) EXPECT_EQ(request.info[k], 0x1000u + k);
    EXPECT_EQ(out[3], ctx.V(3, 1, 1) >> 4);
  }
  {
    // Size 3 is three packed bytes. Index 3 x 3 + 2 is the last channel of pixel (1, 1).
    std::vector<uint8_t> out(3 * 4, 0);
    ZTGETBITMAP request = Request(out.data(), 2, 2, 2);
    request.bytes_per_pixel = 3;
    EXPECT_EQ(zt_ConvertBitmap(&request, &ctx.context), 1);
    EXPECT_EQ(out[3 * 3 + 2], ctx.V(2, 1, 1) >> 4);
  }
  {
    // Size 8 is four 16-bit channels, unshifted, with luma last.
    std::vector<uint16_t> out(4 * 4, 0);
    ZTGETBITMAP request = Request(out.data(), 2, 2, 2);
    request.bytes_per_pixel = 8;
    EXPECT_EQ(zt_ConvertBitmap(&request, &ctx.context), 1);
    EXPECT_EQ(out[4 * 3 + 3], ctx.V(3, 1, 1));
  }
  {
    // Size 6 is three packed 16-bit channels. Index 3 x 2 + 1 is the green of pixel (0, 1), the
    // first pixel of the second row.
    std::vector<uint16_t> out(3 * 4, 0);
    ZTGETBITMAP request = Request(out.data(), 2, 2, 2);
    request.bytes_per_pixel = 6;
    EXPECT_EQ(zt_ConvertBitmap(&request, &ctx.context), 1);
    EXPECT_EQ(out[3 * 2 + 1], ctx.V(1, 0, 1));
  }
  // An unknown size converts nothing but still hands over the information.
  {
    // The return value does not reveal the unsupported size: it is 1 here as well, so a caller
    // that needs to know has to check the size itself.
    std::vector<uint16_t> out(16, 9);
    ZTGETBITMAP request = Request(out.data(), 2, 2, 2);
    request.bytes_per_pixel = 5;
    EXPECT_EQ(zt_ConvertBitmap(&request, &ctx.context), 1);
    EXPECT_EQ(request.info[1], 0x1001u);
    for (uint16_t v : out) EXPECT_EQ(v, 9);
  }
}

// ---- builders ---------------------------------------------------------------------------

TEST(BitmapBuilders, NullFrameAnswersZero) {
  ZtProcessingOptions options = PlainOptions();
  ZtBitmapContext* context = nullptr;
  EXPECT_EQ(ztBuildBitmapContext(&context, nullptr, &options), 0);
  // The colour builder also returns 0 when it succeeds, as the later tests show, so its result
  // cannot signal the failure. The pointer that stays null does.
  EXPECT_EQ(ztBuildColorBitmapContext(&context, nullptr, &options, 0), 0);
  EXPECT_EQ(context, nullptr);
}

TEST(BitmapBuilders, ReusesAFittingContextAndReplacesASmallOne) {
  ZtProcessingOptions options = PlainOptions();
  ContextSlot slot;
  TestFrame medium(32, 8, 12, 1);
  ASSERT_EQ(ztBuildBitmapContext(&slot.context, medium.frame.get(), &options), 1);
  ZtBitmapContext* first = slot.context;
  ASSERT_NE(first, nullptr);
  const auto base = reinterpret_cast<uintptr_t>(first);
  // Header and samples share one block: the samples begin at the first 128-byte boundary at or
  // after the header, which is why they lie less than 128 bytes past its end.
  const auto samples = reinterpret_cast<uintptr_t>(first->samples);
  EXPECT_EQ(samples % 128, 0u);
  EXPECT_GE(samples, base + sizeof(ZtBitmapContext));
  EXPECT_LT(samples, base + sizeof(ZtBitmapContext) + 128);
  // The capacity counts the whole block, header included. Here the pitch is 32 x 8 = 256 bytes, so
  // eight rows need 2048 bytes on top of the header.
  EXPECT_GE(first->capacity, sizeof(ZtBitmapContext) + size_t{first->pitch} * 8);

  ASSERT_EQ(ztBuildBitmapContext(&slot.context, medium.frame.get(), &options), 1);
  EXPECT_EQ(slot.context, first);
  TestFrame small(8, 4, 12, 1);
  ASSERT_EQ(ztBuildBitmapContext(&slot.context, small.frame.get(), &options), 1);
  // A smaller frame keeps the block and rewrites just the description, so width and rows must be
  // read anew after a build.
  EXPECT_EQ(slot.context, first);
  EXPECT_EQ(slot.context->width, 8);
  EXPECT_EQ(slot.context->rows, 4);

  TestFrame large(128, 64, 12, 1);
  // 128 pixels of 8 bytes over 64 lines need 65536 sample bytes, far more than the first block was
  // required to hold. Other pointers to the old context must not be used after such a call,
  // because the slot may now hold another block.
  ASSERT_EQ(ztBuildColorBitmapContext(&slot.context, large.frame.get(), &options, 0), 0);
  ASSERT_NE(slot.context, nullptr);
  EXPECT_GE(slot.context->capacity, size_t{slot.context->pitch} * 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(slot.context->samples) % 128, 0u);

  // Freeing clears the pointer as well, so the slot's destructor later passes a null context
  // instead of one already released.
  ztFreeBitmapContext(&slot.context);
  EXPECT_EQ(slot.context, nullptr);
}

TEST(BitmapBuilders, BufferLinesSizeTheAllocation) {
  ZtProcessingOptions options = PlainOptions();
  ContextSlot slot;
  TestFrame frame(16, 4, 12, 1);
  // The field has room for 40 lines but only 4 are active. The block is sized for 40 lines x 128
  // bytes = 5120, while rows reports 4.
  frame.Record().buffer_lines = 40;
  ASSERT_EQ(ztBuildBitmapContext(&slot.context, frame.frame.get(), &options), 1);
  EXPECT_GE(slot.context->capacity, size_t{slot.context->pitch} * 40);
  EXPECT_EQ(slot.context->rows, 4);
}

TEST(BitmapBuilders, WidthAndPitchFollowDecimationAndRounding) {
  struct Case {
    bool colour;
    int32_t frame_width;
    int32_t decimation;
    int32_t bytes_per_pixel;
    int32_t width;
    uint32_t pitch;
  };
  // The plain builder's pitches are the row bytes rounded up to 64: 20 x 8 = 160 gives 192. The
  // colour builder's are multiples of 128, so the same row gives 256. The width is divided by the
  // decimation and cut, 41 / 4 = 10, and a decimation of 0 or -1 acts as 1.
  const Case cases[] = {
      {false, 10, 1, 8, 10, 128}, {false, 10, 1, 2, 10, 64},  {false, 20, 1, 8, 20, 192},
      {false, 40, 0, 2, 40, 128}, {false, 40, -1, 2, 40, 128}, {false, 40, 2, 2, 20, 64},
      {false, 41, 4, 8, 10, 128}, {true, 10, 1, 8, 10, 128},  {true, 20, 1, 8, 20, 256},
      {true, 20, 0, 8, 20, 256},  {true, 20, -1, 8, 20, 256}, {true, 64, 2, 8, 32, 256},
  };
  for (const Case& c : cases) {
    ContextSlot slot;
    TestFrame frame(c.frame_width, 2, 12, 1, static_cast<uint32_t>((c.frame_width + 1) & ~1) * 2);
    ZtProcessingOptions options = PlainOptions(c.bytes_per_pixel);
    options.decimation = c.decimation;
    if (c.colour) {
      ASSERT_EQ(ztBuildColorBitmapContext(&slot.context, frame.frame.get(), &options, 0), 0);
    } else {
      ASSERT_EQ(ztBuildBitmapContext(&slot.context, frame.frame.get(), &options), 1);
    }
    EXPECT_EQ(slot.context->width, c.width) << c.frame_width << "/" << c.decimation;
    EXPECT_EQ(slot.context->pitch, c.pitch) << c.frame_width << "/" << c.decimation;
  }
}

TEST(BitmapBuilders, CopiesTheFrameDescription) {
  TestFrame frame(8, 2, 12, 1);
  frame.frame->head.black_level = 42.5;
  frame.frame->field_counter = 77;
  frame.frame->current_field = 1;
  // Record 1 is made a copy of record 0 and then both are changed, so a builder that read record 0
  // would be caught by the width as well as by x4.
  frame.frame->fields[1] = frame.frame->fields[0];
  frame.frame->fields[1].x4 = 0xABCD;
  frame.frame->fields[0].bitmap_width = 999;  // not the active record
  for (size_t i = 0; i < kZtFrameInfoWords; ++i) frame.frame->info[i] = 500 + i;
  ZtProcessingOptions options = PlainOptions(2);
  options.sharpness = 3.25;
  ContextSlot slot;
  ASSERT_EQ(ztBuildBitmapContext(&slot.context, frame.frame.get(), &options), 1);
  const ZtBitmapContext* c = slot.context;
  EXPECT_EQ(c->width, 8);
  EXPECT_EQ(c->active_field, 1);
  EXPECT_EQ(c->field_counter, 77u);
  EXPECT_EQ(c->sequence, 77u);
  EXPECT_EQ(c->params.black_level, 42.5);
  EXPECT_EQ(c->options.sharpness, 3.25);
  EXPECT_EQ(ztActiveFieldRecord(c)->x4, 0xABCDu);
  EXPECT_EQ(ztActiveFieldRecord(c)->output_bytes_per_pixel, 2);
  EXPECT_EQ(ztContextBitDepth(c), 12u);
  double black = 0;
  // The first output word carries the bit pattern of a double, so it is copied out bytewise and
  // not converted as an integer. The frame's information words follow, shifted by one: output[1]
  // is info[0].
  std::memcpy(&black, &c->output[0], sizeof(black));
  EXPECT_EQ(black, 42.5);
  EXPECT_EQ(c->output[1], 500u);
  EXPECT_EQ(c->output[3], 502u);
  EXPECT_EQ(c->info[19], 519u);
}

TEST(BitmapBuilders, OneChannelTakesTheSampleOrTheDecimatedMean) {
  TestFrame frame(8, 2, 12, 0);
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 8; ++x) frame.Set(x, y, static_cast<uint16_t>(100 * y + 10 * x));
  }
  ContextSlot slot;
  ZtProcessingOptions options = PlainOptions(2);
  ASSERT_EQ(ztBuildBitmapContext(&slot.context, frame.frame.get(), &options), 1);
  for (int32_t x = 0; x < 8; ++x) EXPECT_EQ(Channel(slot.context, x, 1, 0), 100 + 10 * x);

  // Decimation acts along the line only: output column x takes source column 2x, and row 1 still
  // comes from source row 1.
  options.decimation = 2;
  ASSERT_EQ(ztBuildBitmapContext(&slot.context, frame.frame.get(), &options), 1);
  ASSERT_EQ(slot.context->width, 4);
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(Channel(slot.context, x, 1, 0), 100 + 20 * x);

  frame.Record().flags = 1;  // averaging
  ASSERT_EQ(ztBuildBitmapContext(&slot.context, frame.frame.get(), &options), 1);
  // With averaging on, the columns 2x and 2x + 1 hold 100 + 20x and 110 + 20x, so their mean lies
  // 5 above the plain sample. Row 0 takes no part, or the result would be about 50 lower.
  for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(Channel(slot.context, x, 1, 0), 100 + 20 * x + 5);
}

TEST(BitmapBuilders, EightBitSamplesAreWidenedUnchanged) {
  TestFrame frame(4, 2, 8, 0, 0, true);
  // 250 must come back as 250: the samples are put into 16-bit words but not scaled up to a
  // greater depth.
  const uint8_t values[2][4] = {{1, 2, 3, 250}, {17, 18, 19, 20}};
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 4; ++x) frame.Set(x, y, values[y][x]);
  }
  ContextSlot slot;
  ZtProcessingOptions options = PlainOptions(2);
  ASSERT_EQ(ztBuildBitmapContext(&slot.context, frame.frame.get(), &options), 1);
  for (int32_t y = 0; y < 2; ++y) {
    for (int32_t x = 0; x < 4; ++x) EXPECT_EQ(Channel(slot.context, x, y, 0), values[y][x]);
  }
}

// Four channels: every pixel of a quad gets the quad's colours, luma their
// mean; a quad cut by the right edge reuses the nearest inside samples.
TEST(BitmapBuilders, FourChannelsDemosaicByQuad) {
  struct Case {
    int32_t mosaic;
    uint16_t bgr[3];      // of the full quad 300 100 / 500 900
    uint16_t cut_bgr[3];  // of the cut quad at column 4: 40 / 80
  };
  // In mosaic 1 the two greens are 100 and 500, mean 300, with red 300 and blue 900. In mosaic 5
  // the greens are 300 and 900, mean 600, with blue 100 and red 500. The cut quad repeats column 4
  // and so reads 40 40 / 80 80, which gives green 60.
  const Case cases[] = {
      {1, {900, 300, 300}, {80, 60, 40}},
      {4, {300, 300, 900}, {40, 60, 80}},
      {5, {100, 600, 500}, {40, 60, 80}},
  };
  for (const Case& c : cases) {
    // Five columns still get a pitch for six, so a zero sample sits behind the edge. Reading it
    // instead of reusing column 4 would make the green of mosaic 1 (0 + 80) / 2 = 40 instead of
    // 60.
    TestFrame frame(5, 2, 12, c.mosaic);
    frame.Set(0, 0, 300);
    frame.Set(1, 0, 100);
    frame.Set(0, 1, 500);
    frame.Set(1, 1, 900);
    frame.Set(4, 0, 40);
    frame.Set(4, 1, 80);
    ContextSlot slot;
    ZtProcessingOptions options = PlainOptions(8);
    ASSERT_EQ(ztBuildBitmapContext(&slot.context, frame.frame.get(), &options), 1);
    for (int32_t y = 0; y < 2; ++y) {
      for (int32_t x = 0; x < 2; ++x) {
        for (int k = 0; k < 3; ++k) {
          EXPECT_EQ(Channel(slot.context, x, y, k), c.bgr[k]) << c.mosaic << " " << x << y << k;
        }
        EXPECT_EQ(Channel(slot.context, x, y, 3), (c.bgr[0] + c.bgr[1] + c.bgr[2]) / 3);
      }
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(Channel(slot.context, 4, y, k), c.cut_bgr[k]) << c.mosaic << " cut " << y << k;
      }
    }
  }
}

TEST(BitmapBuilders, MonoFourChannelsRepeatTheSample) {
  TestFrame frame(4, 2, 12, 0);
  // The two set samples are neighbours in different quads and the rest is zero, so mixing with any
  // neighbour would change the expected values.
  frame.Set(1, 1, 1234);
  frame.Set(2, 1, 77);
  ContextSlot slot;
  ZtProcessingOptions options = PlainOptions(8);
  ASSERT_EQ(ztBuildBitmapContext(&slot.context, frame.frame.get(), &options), 1);
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(Channel(slot.context, 1, 1, c), 1234);
    EXPECT_EQ(Channel(slot.context, 2, 1, c), 77);
  }
}

// ---- colour conversion ------------------------------------------------------------------

// Patches of an RGGB frame, one per quad: with black 0, white balance 1, the
// identity matrix and gamma 1 every colour comes back in its own channel,
// scaled by 1 / 0.999.
TEST(BitmapColourConversion, PatchesComeBackInTheirOwnChannels) {
  struct Patch {
    uint16_t red, green, blue;
  };
  const Patch patches[] = {{2000, 2000, 2000}, {3000, 200, 200}, {200, 3000, 200},
                           {200, 200, 3000}, {0, 0, 0}};
  const int32_t count = static_cast<int32_t>(std::size(patches));
  for (uint32_t bits : {12u, 14u}) {
    TestFrame frame(2 * count, 2, bits, 1);
    // The 14-bit frame holds the same colours four times larger. The built context is 12-bit in
    // both runs, so the expected values need no scaling.
    const uint16_t scale = bits == 14 ? 4 : 1;
    for (int32_t q = 0; q < count; ++q) {
      frame.Quad(2 * q, 0, patches[q].red * scale, patches[q].green * scale,
                 patches[q].blue * scale);
    }
    ContextSlot slot;
    ZtProcessingOptions options = PlainOptions(8);
    ASSERT_EQ(ztBuildColorBitmapContext(&slot.context, frame.frame.get(), &options, 0), 0);
    EXPECT_EQ(ztContextBitDepth(slot.context), 12u) << bits;
    for (int32_t q = 0; q < count; ++q) {
      const Patch& p = patches[q];
      for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 2 * q; x < 2 * q + 2; ++x) {
          // The tolerance of 2 leaves room for the rounded coefficients and integer samples: 3000
          // / 0.999 is 3003.0 and 200 / 0.999 is 200.2.
          EXPECT_NEAR(Channel(slot.context, x, y, 0), p.blue / 0.999, 2) << bits << " " << q;
          EXPECT_NEAR(Channel(slot.context, x, y, 1), p.green / 0.999, 2) << bits << " " << q;
          EXPECT_NEAR(Channel(slot.context, x, y, 2), p.red / 0.999, 2) << bits << " " << q;
          EXPECT_NEAR(Channel(slot.context, x, y, 3), (p.red + p.green + p.blue) / 3 / 0.999, 2);
        }
      }
    }
  }
}

TEST(BitmapColourConversion, GammaKeepsGreyGreyAndLiftsIt) {
  TestFrame frame(4, 2, 12, 1);
  frame.Quad(0, 0, 1000, 1000, 1000);
  // 4095 / 0.999 is about 4099, already above the 12-bit range before the tone curve acts, so this
  // quad reaches the clamp.
  frame.Quad(2, 0, 4095, 4095, 4095);
  ContextSlot slot;
  ZtProcessingOptions options = PlainOptions(8);
  options.gamma[0] = 0.45;
  ASSERT_EQ(ztBuildColorBitmapContext(&slot.context, frame.frame.get(), &options, 0), 0);
  const int blue = Channel(slot.context, 0, 0, 0);
  EXPECT_NEAR(Channel(slot.context, 0, 0, 1), blue, 1);
  EXPECT_NEAR(Channel(slot.context, 0, 0, 2), blue, 1);
  // The lower bound lies well above the 1001 that the 1 / 0.999 scale alone would give, so it
  // takes the tone curve to pass it.
  EXPECT_GT(blue, 1100);
  // Full scale clamps to F - 1.
  for (int c = 0; c < 4; ++c) EXPECT_EQ(Channel(slot.context, 2, 1, c), 4095) << c;
}

// Two cameras with different white balances: each context converts with its
// own table, whichever was set up last.
TEST(BitmapColourConversion, EachContextKeepsItsOwnTable) {
  TestFrame frame(2, 2, 12, 1);
  frame.Quad(0, 0, 1000, 1000, 1000);
  ZtProcessingOptions plain = PlainOptions(8);
  ZtProcessingOptions warm = PlainOptions(8);
  // The first white balance factor belongs to red, which is channel 2 of the result: 1000 becomes
  // about 2002 here and about 1001 with the plain options.
  warm.white_balance[0] = 2.0;
  ContextSlot first, second;
  ASSERT_EQ(ztBuildColorBitmapContext(&first.context, frame.frame.get(), &plain, 0), 0);
  ASSERT_EQ(ztBuildColorBitmapContext(&second.context, frame.frame.get(), &warm, 0), 0);
  ZtColorTable expected{};
  ztSetupColorTransform(frame.frame.get(), &plain, 0.0, &expected, nullptr);
  // Compared after the second build, so a table shared between contexts would hold the warm values
  // by now and fail.
  EXPECT_EQ(std::memcmp(first.context->color.coefficients, expected.coefficients,
                        sizeof(expected.coefficients)),
            0);
  EXPECT_NE(std::memcmp(first.context->color.coefficients, second.context->color.coefficients,
                        sizeof(expected.coefficients)),
            0);
  EXPECT_NEAR(Channel(first.context, 0, 0, 2), 1000 / 0.999, 2);
  EXPECT_NEAR(Channel(second.context, 0, 0, 2), 2000 / 0.999, 2);
  // Rebuilding the first after the second still uses the first's balance.
  ASSERT_EQ(ztBuildColorBitmapContext(&first.context, frame.frame.get(), &plain, 0), 0);
  // Both channels are looked at: red would be doubled by a leftover warm balance, and green shows
  // that the rest of the pixel is right too.
  EXPECT_NEAR(Channel(first.context, 0, 0, 2), 1000 / 0.999, 2);
  EXPECT_NEAR(Channel(first.context, 0, 0, 1), 1000 / 0.999, 2);
}

// ---- means ------------------------------------------------------------------------------

// An 8-column frame (value 10y + x) with room for 20 columns per line.
TestFrame MeansFrame(uint32_t pitch) {
  // The frame has 20 columns and 4 lines of two-byte samples, so the pitch must be at least 40;
  // with less, the two halves of a line would overlap.
  TestFrame frame(20, 4, 12, 1, pitch);
  for (int32_t y = 0; y < 4; ++y) {
    for (int32_t x = 0; x < 20; ++x) frame.Set(x, y, static_cast<uint16_t>(10 * y + x));
  }
  return frame;
}

// The index of a mean is 2 x (row odd) + (column odd), counted from the frame's origin and not
// from the rectangle's corner. Sample (3, 2) therefore lands in means[1] although it is the first
// of its rectangle.
TEST(BitmapMeans, FourSiteMeansByHand) {
  TestFrame frame = MeansFrame(40);
  // Starting from -1 makes an entry that is left unwritten visible.
  float means[4] = {-1, -1, -1, -1};
  // Rows 1..2, columns 1..4: row 1 = 11..14, row 2 = 21..24.
  ASSERT_EQ(zf_ComputeMeans(frame.frame.get(), 1, 1, 4, 2, means), 0);
  EXPECT_FLOAT_EQ(means[0], 23.0f);  // row 2, columns 2 and 4
  EXPECT_FLOAT_EQ(means[1], 22.0f);  // row 2, columns 1 and 3
  EXPECT_FLOAT_EQ(means[2], 13.0f);  // row 1, columns 2 and 4
  EXPECT_FLOAT_EQ(means[3], 12.0f);  // row 1, columns 1 and 3
  // One sample: the other sites have none and give 0.
  ASSERT_EQ(zf_ComputeMeans(frame.frame.get(), 3, 2, 1, 1, means), 0);
  EXPECT_FLOAT_EQ(means[0], 0.0f);
  EXPECT_FLOAT_EQ(means[1], 23.0f);
  EXPECT_FLOAT_EQ(means[2], 0.0f);
  EXPECT_FLOAT_EQ(means[3], 0.0f);
}

// Only the bounds test uses the rounded x. The means are taken from the real columns, as the
// rectangle at column 1 in the previous test shows.
TEST(BitmapMeans, ZfBoundsRoundXUpToSixteen) {
  TestFrame frame = MeansFrame(40);  // half the pitch: 20
  struct Case {
    uint32_t x, y, width, height;
    int32_t result;
  };
  // A result of 11 is the refusal, 0 the success. Column 16 is kept as it is and 16 + 4 just fits,
  // while 17 becomes 32 and is past the limit of 20 even for a single column.
  const Case cases[] = {
      {1, 0, 4, 4, 0},    // 16 + 4 = 20: at the edge
      {1, 0, 5, 4, 11},   // 16 + 5 > 20 although 1 + 5 fits
      {0, 0, 20, 4, 0},   {16, 0, 4, 1, 0}, {17, 0, 1, 1, 11},
      {0, 3, 1, 1, 0},    {0, 3, 1, 2, 11},  // y + height past the 4 lines
      {0, 0, 2, 5, 11},
  };
  for (const Case& c : cases) {
    float means[4] = {};
    EXPECT_EQ(zf_ComputeMeans(frame.frame.get(), c.x, c.y, c.width, c.height, means), c.result)
        << c.x << "," << c.y << " " << c.width << "x" << c.height;
  }
  float means[4] = {};
  EXPECT_EQ(zf_ComputeMeans(nullptr, 0, 0, 1, 1, means), 11);
  frame.frame->head.data = nullptr;
  EXPECT_EQ(zf_ComputeMeans(frame.frame.get(), 0, 0, 1, 1, means), 11);
}

TEST(BitmapMeans, ZfReadsEightBitSamples) {
  // 8-bit samples; the bounds test still counts half the pitch.
  TestFrame frame(4, 2, 8, 1, 40, true);
  frame.Set(0, 0, 10);
  frame.Set(1, 0, 20);
  frame.Set(0, 1, 30);
  frame.Set(1, 1, 250);
  frame.Set(2, 1, 50);
  float means[4] = {};
  ASSERT_EQ(zf_ComputeMeans(frame.frame.get(), 0, 0, 3, 2, means), 0);
  EXPECT_FLOAT_EQ(means[0], 5.0f);  // 10 and 0
  EXPECT_FLOAT_EQ(means[1], 20.0f);
  EXPECT_FLOAT_EQ(means[2], 40.0f);  // 30 and 50
  EXPECT_FLOAT_EQ(means[3], 250.0f);
}

// The zt frame: the rectangle is kept inside the line length and the lines.
TEST(BitmapMeans, ZtClampsToTheFrame) {
  const uint32_t columns = 8, lines = 4;
  // This frame type describes its size by a line length in samples and a line count. Its function
  // also answers the other way round: 1 for success and 0 for a missing frame.
  auto record = std::make_unique<ZtztFrameRecord>();
  std::vector<uint16_t> data(columns * lines, 0);
  for (uint32_t y = 0; y < lines; ++y) {
    for (uint32_t x = 0; x < columns; ++x) {
      data[y * columns + ((x & 1) == 0 ? x / 2 : columns / 2 + x / 2)] =
          static_cast<uint16_t>(10 * y + x);
    }
  }
  record->head.data = data.data();
  record->description.line_length = columns;
  record->description.lines_per_field = lines;
  float means[4] = {};
  EXPECT_EQ(zt_ComputeMeans(nullptr, 0, 0, 1, 1, means), 0);
  // A line pitch of 0 must give the same means as 16 bytes, so the line length of 8 samples stands
  // in for it.
  for (uint32_t pitch : {0u, columns * 2}) {
    record->head.line_pitch = pitch;
    ASSERT_EQ(zt_ComputeMeans(record.get(), 1, 1, 4, 2, means), 1);
    EXPECT_FLOAT_EQ(means[0], 23.0f);
    EXPECT_FLOAT_EQ(means[3], 12.0f);
    // Far past the frame: only columns 6, 7 of lines 0..3 count.
    ASSERT_EQ(zt_ComputeMeans(record.get(), 6, 0, 100, 100, means), 1);
    // The cut rectangle leaves one column per parity: 6 and 26 average to 16 on the even lines, 16
    // and 36 to 26 on the odd ones.
    EXPECT_FLOAT_EQ(means[0], 16.0f);
    EXPECT_FLOAT_EQ(means[1], 17.0f);
    EXPECT_FLOAT_EQ(means[2], 26.0f);
    EXPECT_FLOAT_EQ(means[3], 27.0f);
    // A rectangle wholly outside is no error here: it is cut to nothing and gives four zeros.
    ASSERT_EQ(zt_ComputeMeans(record.get(), 50, 50, 4, 4, means), 1);
    for (float m : means) EXPECT_FLOAT_EQ(m, 0.0f);
  }
}

// ---- frame rows -------------------------------------------------------------------------

TEST(BitmapFrameRows, CopyInterleavesEveryFieldsRow) {
  const uint32_t bytes = 6, lines = 3;
  std::vector<uint8_t> samples(bytes * lines);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i + 1);
  for (uint32_t fields : {2u, 1u, 0u}) {
    const uint32_t step = std::max(fields, 1u);
    // The extra row at the end is a guard. The samples run from 1 to 18, so they cannot be
    // mistaken for the 0xEE fill.
    std::vector<uint8_t> frame(bytes * lines * step + bytes, 0xEE);
    zt_CopyFrameRows(frame.data(), samples.data(), bytes, lines, fields);
    for (uint32_t row = 0; row < lines * step + 1; ++row) {
      const bool written = row % step == 0 && row / step < lines;
      for (uint32_t b = 0; b < bytes; ++b) {
        const uint8_t expected = written ? samples[(row / step) * bytes + b] : 0xEE;
        EXPECT_EQ(frame[row * bytes + b], expected) << "fields " << fields << " row " << row;
      }
    }
  }
  zt_CopyFrameRows(nullptr, samples.data(), bytes, lines, 2);  // nothing happens
}

TEST(BitmapFrameRows, ShadingSubtractsOffsetAndAppliesQ12Gain) {
  struct Case {
    uint16_t sample, offset, gain, result;
  };
  // A gain of 4096 is 1.0. The offset goes first: (4000 - 1000) x 1.5 = 4500, while the other
  // order would give 5000. A negative difference stops at 0, as with 100 - 200, and 60000 x 2 =
  // 120000 is held at 65535 instead of wrapping.
  const Case cases[] = {{1000, 100, 4096, 900}, {100, 200, 4096, 0},   {1000, 0, 2048, 500},
                        {60000, 0, 8192, 65535}, {4000, 1000, 6144, 4500}, {7, 7, 65535, 0}};
  const uint32_t n = static_cast<uint32_t>(std::size(cases));
  // Offsets and gains are laid out like the source, one value per sample and line, without gaps
  // for the other field.
  std::vector<uint16_t> s(2 * n), o(2 * n), g(2 * n);
  for (uint32_t line = 0; line < 2; ++line) {
    for (uint32_t i = 0; i < n; ++i) {
      s[line * n + i] = cases[i].sample;
      o[line * n + i] = cases[i].offset;
      g[line * n + i] = cases[i].gain;
    }
  }
  std::vector<uint16_t> frame(4 * n, 0x1111);
  // The row size is in bytes, hence n * 2 for n samples. Two lines over two fields fill rows 0 and
  // 2.
  zt_CopyFrameRowsShading(frame.data(), s.data(), o.data(), g.data(), n * 2, 2, 2);
  for (uint32_t line = 0; line < 4; ++line) {
    for (uint32_t i = 0; i < n; ++i) {
      const uint16_t expected = line % 2 == 0 ? cases[i].result : 0x1111;
      EXPECT_EQ(frame[line * n + i], expected) << line << " " << i;
    }
  }
  // With a null offset table the call must leave the frame alone: the first sample stays at 900,
  // where copying without an offset would have made it 1000.
  zt_CopyFrameRowsShading(frame.data(), s.data(), nullptr, g.data(), n * 2, 2, 2);
  EXPECT_EQ(frame[0], cases[0].result);
}

}  // namespace
}  // namespace bitmap_helpers_test
