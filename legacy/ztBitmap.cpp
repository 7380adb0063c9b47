// The bitmap helpers of the legacy families: context builders, colour set-up
// and tone curve, copies and conversions into the caller's bitmap request,
// the zt frame row copies and the means of a rectangle.
#include "legacy/ztBitmap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/os_layer.h"

namespace {

// Turns a frame of split-layout samples into a context of 16-bit pixels, then writes rectangles of
// that context into a caller's request. A builder sizes the context held in the caller's slot,
// copies the frame's records and the options into it and fills its rows with one or four channels
// per pixel; the colour builder first derives a fixed-point matrix and a tone curve. The request
// writers take their pixels from the context alone, so a build has to come first, and the active
// field record tells them channel count, bit depth and mosaic. The row copies and rectangle means
// at the end work on samples directly and need no context.
constexpr int kChannelBlue = 0;
constexpr int kChannelGreen = 1;
constexpr int kChannelRed = 2;
// Last of the four stored channels, so a three-channel copy leaves it out.
constexpr int kChannelLuma = 3;

// Record flag: the field's samples are 8-bit.
constexpr uint32_t kFlagEightBitSamples = 1u << 3;

// Reads sample (x, y) of a frame in the split layout: the even columns of a
// line fill the first half of the line pitch, the odd columns the second.
struct FrameReader {
  const uint8_t* data = nullptr;
  // In bytes for both sample sizes.
  uint32_t pitch = 0;
  bool eight_bit = false;
  // width and rows bound Clamped only. At does no range check, so its callers keep x and y inside.
  int32_t width = 0;
  int32_t rows = 0;

  // The odd half starts pitch / 2 bytes into the line, which is index pitch / 4 in 16-bit words.
  // With 16-bit samples and a pitch of 16, column 2 is word 1 and column 3 is word 4 + 1 = 5.
  [[nodiscard]] uint32_t At(int32_t x, int32_t y) const {
    const uint8_t* line = data + static_cast<size_t>(y) * pitch;
    const size_t ux = static_cast<size_t>(x);
    if (eight_bit) {
      return (x & 1) == 0 ? line[ux / 2] : line[pitch / 2 + ux / 2];
    }
    const auto* words = reinterpret_cast<const uint16_t*>(line);
    return (x & 1) == 0 ? words[ux / 2] : words[pitch / 4 + ux / 2];
  }
  // The same with the coordinates moved to the nearest inside sample.
  [[nodiscard]] uint32_t Clamped(int32_t x, int32_t y) const {
    // The clamp needs width and rows of at least 1. For an empty frame the conversion loops visit
    // no pixel and never get here.
    return At(std::clamp(x, 0, width - 1), std::clamp(y, 0, rows - 1));
  }
};

FrameReader ReaderOf(const ZTFRAMEBUFFER* frame, const ZtFieldRecord* record) {
  FrameReader reader;
  reader.data = reinterpret_cast<const uint8_t*>(frame->head.data);
  reader.pitch = frame->head.line_pitch;
  reader.eight_bit = (record->flags & kFlagEightBitSamples) != 0;
  reader.width = std::max(record->bitmap_width, 0);
  reader.rows = std::max(record->active_lines, 0);
  return reader;
}

// True for every value but 1, 4 and 5, so 0, 3 and unknown values read single samples instead of
// quads.
[[nodiscard]] bool IsMonoMosaic(int32_t mosaic) { return mosaic != 1 && mosaic != 4 && mosaic != 5; }

// The three colour inputs of pixel (x, y) from its 2x2 quad at even
// coordinates: the first-row colour sample, the mean of the greens and the
// second-row colour sample (the sample itself three times for the mosaics
// without colour sites).
struct QuadInputs {
  uint32_t first;
  uint32_t green;
  uint32_t second;
};

QuadInputs InputsAt(const FrameReader& frame, int32_t mosaic, int32_t x, int32_t y) {
  if (IsMonoMosaic(mosaic)) {
    const uint32_t s = frame.At(x, y);
    return {s, s, s};
  }
  // Clearing the low bit gives all four pixels of a quad the same inputs. At an odd edge the
  // missing neighbour is clamped: with width 5, pixel 4 reads column 4 again in place of column 5.
  const int32_t qx = x & ~1;
  const int32_t qy = y & ~1;
  const uint32_t s00 = frame.Clamped(qx, qy);
  const uint32_t s10 = frame.Clamped(qx + 1, qy);
  const uint32_t s01 = frame.Clamped(qx, qy + 1);
  const uint32_t s11 = frame.Clamped(qx + 1, qy + 1);
  if (mosaic == 5) {
    // G B / R G
    return {s10, (s00 + s11) / 2, s01};
  }
  return {s00, (s10 + s01) / 2, s11};
}

// Blue, green, red of pixel (x, y) from the frame (mosaic 4 and 5 have blue
// as the first-row colour sample).
void ColoursAt(const FrameReader& frame, int32_t mosaic, int32_t x, int32_t y, uint32_t bgr[3]) {
  const QuadInputs in = InputsAt(frame, mosaic, x, y);
  // The meaning of the first input depends on the mosaic: red for 1, blue for 4 and 5. Mono
  // mosaics carry three equal inputs, so the choice has no effect on them.
  const bool blue_first = mosaic == 4 || mosaic == 5;
  bgr[0] = blue_first ? in.first : in.second;
  bgr[1] = in.green;
  bgr[2] = blue_first ? in.second : in.first;
}

// Zero and negative values count as 1, which keeps the divisions by the decimation defined.
[[nodiscard]] int32_t EffectiveDecimation(const ZtProcessingOptions* options) {
  return options->decimation < 1 ? 1 : options->decimation;
}

// 100 pixels of 8 bytes make 800 bytes, which becomes 832 for a multiple of 64 and 896 for 128.
[[nodiscard]] size_t RoundUp(size_t value, size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Allocates or reuses the context for the frame's active field and copies
// the frame's records and the options into it. Answers 0 and the context in
// *out, or 15 (allocation failed, slot emptied).
[[nodiscard]] int32_t PrepareContext(ZtBitmapContext** slot, const ZTFRAMEBUFFER* frame,
                       const ZtProcessingOptions* options, int32_t bytes_per_pixel,
                       size_t pitch_multiple, bool copy_info, ZtBitmapContext** out) {
  const ZtFieldRecord* record = ztCurrentFieldRecord(frame);
  const int32_t decimation = EffectiveDecimation(options);
  // Rounding down drops an incomplete last group, so no group reads past the frame: a bitmap width
  // of 101 at decimation 4 gives 25 pixels, the last one from columns 96 to 99.
  const int32_t width = std::max(record->bitmap_width, 0) / decimation;
  const size_t pitch = RoundUp(static_cast<size_t>(width) * bytes_per_pixel, pitch_multiple);
  const int32_t rows = std::max(record->active_lines, 0);
  // Room is kept for buffer_lines when that is larger, though only `rows` lines are filled.
  const size_t lines = static_cast<size_t>(std::max(record->buffer_lines, rows));
  // The extra 128 bytes make up for moving the samples to a 128-byte boundary behind the struct.
  const size_t required = sizeof(ZtBitmapContext) + 128 + pitch * lines;

  ZtBitmapContext* context = *slot;
  // The block only grows: a smaller frame reuses it with its larger capacity. Growing frees the
  // old block first, so pointers taken into it before the call are no longer valid.
  if (context == nullptr || context->capacity < required) {
    ztFreeBitmapContext(slot);
    context = static_cast<ZtBitmapContext*>(GlobalAlloc(GMEM_ZEROINIT, required));
    if (context == nullptr) return 15;
    context->capacity = required;
    const uintptr_t end = reinterpret_cast<uintptr_t>(context) + sizeof(ZtBitmapContext);
    context->samples = reinterpret_cast<uint16_t*>(RoundUp(end, 128));
    *slot = context;
  }

  context->field_counter = frame->field_counter;
  context->active_field = frame->current_field;
  // Without this copy info stays as it was: zero in a new context, the last copied values in a
  // reused one.
  if (copy_info) std::memcpy(context->info, frame->info, sizeof(context->info));
  std::memcpy(context->fields, frame->fields, sizeof(context->fields));
  context->pitch = static_cast<uint32_t>(pitch);
  context->width = width;
  context->rows = rows;
  context->options = *options;
  context->params = ZtProcessingParams{};
  context->params.black_level = frame->head.black_level;
  context->sequence = frame->field_counter;
  std::memcpy(&context->output[0], &context->params.black_level, sizeof(uint64_t));
  context->output[1] = frame->info[0];
  context->output[2] = frame->info[1];
  context->output[3] = frame->info[2];
  // Must follow the copy of the field records, which would overwrite the value. Only the context's
  // record changes; the request writers learn the channel count from it.
  ZtFieldRecord* active =
      &context->fields[static_cast<uint32_t>(context->active_field) % kZtFrameBufferFields];
  active->output_bytes_per_pixel = bytes_per_pixel;
  *out = context;
  return 0;
}

// One 16-bit value per pixel: the sample of column x*d, or the mean of the d
// columns from there when the record asks for averaging.
void ConvertOneChannel(ZtBitmapContext* context, const FrameReader& frame, int32_t decimation,
                       bool average) {
  for (int32_t y = 0; y < context->rows; ++y) {
    auto* out = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(context->samples) +
                                            static_cast<size_t>(y) * context->pitch);
    for (int32_t x = 0; x < context->width; ++x) {
      const int32_t column = x * decimation;
      if (!average) {
        out[x] = static_cast<uint16_t>(frame.At(column, y));
        continue;
      }
      // The mean is truncated: at decimation 3 the samples 10, 11 and 13 give 34 / 3 = 11.
      uint64_t sum = 0;
      for (int32_t k = 0; k < decimation; ++k) sum += frame.At(column + k, y);
      out[x] = static_cast<uint16_t>(sum / static_cast<uint64_t>(decimation));
    }
  }
}

// Four 16-bit channels per pixel: blue, green, red and luma.
void ConvertFourChannels(ZtBitmapContext* context, const FrameReader& frame, int32_t mosaic,
                         int32_t decimation, bool average) {
  for (int32_t y = 0; y < context->rows; ++y) {
    auto* out = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(context->samples) +
                                            static_cast<size_t>(y) * context->pitch);
    for (int32_t x = 0; x < context->width; ++x) {
      const int32_t column = x * decimation;
      const int32_t count = average ? decimation : 1;
      uint64_t sums[3] = {0, 0, 0};
      // Each column is turned into colours before it is summed, so samples of unlike sites are
      // never averaged together as one colour.
      for (int32_t k = 0; k < count; ++k) {
        uint32_t bgr[3];
        ColoursAt(frame, mosaic, column + k, y, bgr);
        for (int c = 0; c < 3; ++c) sums[c] += bgr[c];
      }
      uint16_t* pixel = out + 4 * static_cast<size_t>(x);
      for (int c = 0; c < 3; ++c) pixel[c] = static_cast<uint16_t>(sums[c] / count);
      // Luma is the truncated mean of the three stored channels: 100, 200 and 301 give 200.
      pixel[kChannelLuma] =
          static_cast<uint16_t>((uint32_t{pixel[0]} + pixel[1] + pixel[2]) / 3);
    }
  }
}

// ---- matrices -----------------------------------------------------------------------
void Identity(double m[16]) {
  // The diagonal of a row-major 4x4 matrix is at 0, 5, 10 and 15, the multiples of 5.
  for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0 : 0.0;
}

void Diagonal(double m[16], double a, double b, double c) {
  Identity(m);
  m[0] = a;
  m[5] = b;
  m[10] = c;
}

// The fourth column stays that of the identity, so such a step adds no constant of its own. The
// constant already gathered in the other matrix is transformed like a colour.
void SetUpper3x3(double m[16], const double rows[3][3]) {
  Identity(m);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[r * 4 + c] = rows[r][c];
  }
}

[[nodiscard]] int16_t ToQ14(double value) {
  const double scaled = value * 16384.0;
  const double rounded = scaled < 0 ? -std::floor(-scaled + 0.5) : std::floor(scaled + 0.5);
  return static_cast<int16_t>(std::clamp(rounded, -32768.0, 32767.0));
}

// Bit depth of the samples as the colour set-up treats them (14-bit data as
// 12-bit).
[[nodiscard]] uint32_t ColourBits(uint32_t format) {
  // A 14-bit frame thus gets a full scale of 4096, which fits its samples once they are shifted
  // right by 2.
  const uint32_t bits = format & 0xF;
  return bits == 14 ? 12 : bits;
}

// The colour-processed conversion: the table and the tone curve of the
// context applied to the three colour inputs of every pixel.
void ConvertColour(ZtBitmapContext* context, const FrameReader& frame, int32_t mosaic,
                   int32_t decimation, uint32_t input_shift, double full_scale) {
  const ZtColorTable& table = context->color;
  const ZtToneCurve& tone = context->tone;
  // table.shift holds n + 13 and can be negative, hence the signed cast. One more makes n + 14,
  // which undoes both the scaling by 2^n and the 14 fraction bits: a largest matrix value of 5 is
  // stored as 20480 with shift 11, and 20480 / 2^12 is 5 again.
  const int shift = static_cast<int16_t>(table.shift) + 1;
  const double unscale = std::ldexp(1.0, -shift);
  const int64_t f = static_cast<int64_t>(full_scale);
  const double top = full_scale - 1.0;
  // Taking the inputs relative to F lets one constant per row carry the black level: for an
  // identity row with the constant 1 - t, the sum is in - F + (1 - t) * F = in - t * F.
  int64_t offset[3];
  for (int i = 0; i < 3; ++i) {
    // The constant term: the inputs enter as (in - F), the offset as F.
    offset[i] = (int64_t{table.coefficients[i][3]} - table.coefficients[i][0] -
                 table.coefficients[i][1] - table.coefficients[i][2]) * f;
  }
  // The four channels of one set of colour inputs.
  const auto shade = [&](const QuadInputs& in, uint16_t pixel[4]) {
    const int64_t inputs[3] = {in.first >> input_shift, in.green >> input_shift,
                               in.second >> input_shift};
    double v[3];
    for (int i = 0; i < 3; ++i) {
      const int64_t acc = table.coefficients[i][0] * inputs[0] +
                          table.coefficients[i][1] * inputs[1] +
                          table.coefficients[i][2] * inputs[2] + offset[i];
      v[i] = static_cast<double>(acc) * unscale;
    }
    // Only the gain sees the clamped luma, which keeps a negative value from pulling the divisor
    // below K. The channels use v[0] as computed, and the clamp at the end removes what lies under
    // 0.
    const double luma = std::max(v[0], 0.0);
    const double gain = tone.A / (luma / full_scale + tone.K) + tone.B;
    const double y_out = v[0] * gain;
    const double c1 = v[1] * gain;
    const double c2 = v[2] * gain;
    // v[1] and v[2] are green and blue minus luma, so red is luma minus both. Red, green, blue of
    // 90, 60, 30 have luma 60 and differences 0 and -30, and 60 - 0 + 30 gives 90 back. One gain
    // on all three terms keeps the ratios of the colours until the clamp.
    const double channel[4] = {y_out + c2, y_out + c1, y_out - c1 - c2, y_out};
    for (int c = 0; c < 4; ++c) {
      pixel[c] = static_cast<uint16_t>(std::lround(std::clamp(channel[c], 0.0, top)));
    }
  };
  const auto row_of = [&](int32_t y) {
    return reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(context->samples) +
                                       static_cast<size_t>(y) * context->pitch);
  };
  if (decimation == 1 && !IsMonoMosaic(mosaic)) {
    // Every pixel of a quad has the quad's inputs: shade each quad once.
    for (int32_t y = 0; y < context->rows; y += 2) {
      // An odd row count leaves the last quad a single line, and an odd width leaves it a single
      // column.
      uint16_t* lines[2] = {row_of(y), y + 1 < context->rows ? row_of(y + 1) : nullptr};
      for (int32_t x = 0; x < context->width; x += 2) {
        uint16_t pixel[4];
        shade(InputsAt(frame, mosaic, x, y), pixel);
        const int32_t columns = x + 1 < context->width ? 2 : 1;
        for (uint16_t* line : lines) {
          if (line == nullptr) continue;
          for (int32_t k = 0; k < columns; ++k) {
            std::memcpy(line + 4 * static_cast<size_t>(x + k), pixel, sizeof(pixel));
          }
        }
      }
    }
    return;
  }
  // Taken for mono mosaics and for a decimation above 1. Each pixel uses the inputs at column x *
  // decimation; the columns in between are skipped, not averaged.
  for (int32_t y = 0; y < context->rows; ++y) {
    uint16_t* out = row_of(y);
    for (int32_t x = 0; x < context->width; ++x) {
      shade(InputsAt(frame, mosaic, x * decimation, y), out + 4 * static_cast<size_t>(x));
    }
  }
}

// ---- reading a context --------------------------------------------------------------
// Channel c of context pixel (x, y); a context of one channel per pixel
// answers that value for every channel.
struct ContextReader {
  const uint8_t* samples;
  size_t stride;
  bool four_channels;

  const uint16_t* Row(int32_t y) const {
    return reinterpret_cast<const uint16_t*>(samples + static_cast<size_t>(y) * stride);
  }
  [[nodiscard]] uint16_t At(const uint16_t* row, int32_t x, int channel) const {
    return four_channels ? row[4 * static_cast<size_t>(x) + channel] : row[x];
  }
};

// The context must not be null. Clearing the low bit of the pitch keeps row starts on 16-bit
// boundaries, and any pixel size but 2 is read as four channels.
ContextReader ReaderOf(const ZtBitmapContext* context) {
  const ZtFieldRecord* record = ztActiveFieldRecord(context);
  return {reinterpret_cast<const uint8_t*>(context->samples), context->pitch & ~1u,
          record->output_bytes_per_pixel != 2};
}

[[nodiscard]] uint32_t EightBitShift(const ZtBitmapContext* context) {
  // 12-bit samples shift by 4, so 4095 becomes 255. Depths of 8 bits or fewer pass unshifted and
  // are not scaled up.
  const uint32_t bits = ztContextBitDepth(context);
  return bits > 8 ? bits - 8 : 0;
}

// Walks the request's output rows: for row i and column x, calls
// inside(i, row, x_context) where the source lies inside the context and
// outside(i, x) where it does not.
template <typename Inside, typename Outside>
void ForEachRequestPixel(const ZTGETBITMAP* request, const ZtBitmapContext* context,
                         uint32_t row_count, Inside inside, Outside outside) {
  const ContextReader reader = ReaderOf(context);
  // The request's pitch counts pixels here, and the columns run over all of it. The callers write
  // zeros from `outside`, so the buffer needs room for row_count full rows of that many pixels.
  const uint64_t rows = static_cast<uint64_t>(std::max(context->rows, 0));
  const uint64_t width = static_cast<uint64_t>(std::max(context->width, 0));
  for (uint32_t i = 0; i < row_count; ++i) {
    // Summed in 64 bits, so a source row near the 32-bit limit cannot wrap round to a valid one.
    const uint64_t source_row = uint64_t{request->source_row} + i;
    if (source_row >= rows) {
      for (uint32_t x = 0; x < request->pitch; ++x) outside(i, x);
      continue;
    }
    const uint16_t* row = reader.Row(static_cast<int32_t>(source_row));
    for (uint32_t x = 0; x < request->pitch; ++x) {
      const uint64_t source_column = uint64_t{request->source_column} + x;
      if (source_column >= width) {
        outside(i, x);
      } else {
        inside(i, x, reader, row, static_cast<int32_t>(source_column),
               static_cast<int32_t>(source_row));
      }
    }
  }
}

// The channel of a pixel's own mosaic colour at context position (x, y).
[[nodiscard]] int SiteChannel(int32_t mosaic, int32_t x, int32_t y) {
  // Follows the same site pattern as InputsAt: mosaic 5 has blue at (1, 0) and red at (0, 1).
  const bool odd_x = (x & 1) != 0;
  const bool odd_y = (y & 1) != 0;
  switch (mosaic) {
    case 1:
      if (!odd_x && !odd_y) return kChannelRed;
      if (odd_x && odd_y) return kChannelBlue;
      return kChannelGreen;
    case 4:
      if (!odd_x && !odd_y) return kChannelBlue;
      if (odd_x && odd_y) return kChannelRed;
      return kChannelGreen;
    case 5:
      if (odd_x == odd_y) return kChannelGreen;
      return odd_x ? kChannelBlue : kChannelRed;
    default:
      return kChannelLuma;
  }
}

// Writes three planes, each request->rows lines high. With pitch 640 and rows 480, the second
// plane starts at element 307200 and the third at 614400. Answers 0 for a null argument and 1
// otherwise, also when the request has no data buffer and nothing is written.
template <typename T>
[[nodiscard]] int32_t CopyPlanar(ZTGETBITMAP* request, const ZtBitmapContext* context, uint32_t shift) {
  if (request == nullptr || context == nullptr) return 0;
  if (request->data == nullptr) return 1;
  auto* out = static_cast<T*>(request->data);
  const size_t P = request->pitch;
  const size_t R = request->rows;
  // Rows past R would run into the next plane.
  const uint32_t count = std::min(request->plane_height, request->rows);
  // Planes go out red first, the reverse of the stored channel order.
  static constexpr int kPlaneChannel[3] = {kChannelRed, kChannelGreen, kChannelBlue};
  ForEachRequestPixel(
      request, context, count,
      [&](uint32_t i, uint32_t x, const ContextReader& reader, const uint16_t* row, int32_t sx,
          int32_t) {
        for (size_t plane = 0; plane < 3; ++plane) {
          out[(i + plane * R) * P + x] =
              static_cast<T>(reader.At(row, sx, kPlaneChannel[plane]) >> shift);
        }
      },
      [&](uint32_t i, uint32_t x) {
        for (size_t plane = 0; plane < 3; ++plane) out[(i + plane * R) * P + x] = 0;
      });
  return 1;
}

// Channels 0 to N - 1 of every pixel, side by side: the packed copies (three
// channels) and the grey conversions (all four).
template <typename T, int N>
[[nodiscard]] int32_t CopyInterleaved(ZTGETBITMAP* request, const ZtBitmapContext* context, uint32_t shift) {
  if (request == nullptr || context == nullptr) return 0;
  if (request->data == nullptr) return 1;
  auto* out = static_cast<T*>(request->data);
  const size_t P = request->pitch;
  ForEachRequestPixel(
      request, context, request->plane_height,
      [&](uint32_t i, uint32_t x, const ContextReader& reader, const uint16_t* row, int32_t sx,
          int32_t) {
        T* pixel = out + N * (i * P + x);
        // Channels keep their stored order, so a packed pixel reads blue, green, red, and N = 4
        // adds luma.
        for (int c = 0; c < N; ++c) pixel[c] = static_cast<T>(reader.At(row, sx, c) >> shift);
      },
      [&](uint32_t i, uint32_t x) {
        T* pixel = out + N * (i * P + x);
        for (int c = 0; c < N; ++c) pixel[c] = 0;
      });
  return 1;
}

// One value per pixel: channel `channel` (or the pixel's own mosaic colour
// when channel < 0).
template <typename T>
[[nodiscard]] int32_t ConvertSingle(ZTGETBITMAP* request, const ZtBitmapContext* context, uint32_t shift,
                      int channel) {
  if (request == nullptr || context == nullptr) return 0;
  if (request->data == nullptr) return 1;
  auto* out = static_cast<T*>(request->data);
  const size_t P = request->pitch;
  const int32_t mosaic = ztActiveFieldRecord(context)->mosaic;
  ForEachRequestPixel(
      request, context, request->plane_height,
      [&](uint32_t i, uint32_t x, const ContextReader& reader, const uint16_t* row, int32_t sx,
          int32_t sy) {
        // Mosaic output picks its channel anew for every pixel. In a context of one channel the
        // choice changes nothing.
        const int c = channel >= 0 ? channel : SiteChannel(mosaic, sx, sy);
        out[i * P + x] = static_cast<T>(reader.At(row, sx, c) >> shift);
      },
      [&](uint32_t i, uint32_t x) { out[i * P + x] = 0; });
  return 1;
}

// Reads through both pointers, so its callers test them for null first.
void CopyInfo(ZTGETBITMAP* request, const ZtBitmapContext* context) {
  std::memcpy(request->info, context->info, sizeof(request->info));
}

// The four site means of the rectangle [x0, x1) x [y0, y1) of a 16-bit (or
// 8-bit) split-layout frame.
void SiteMeans(const FrameReader& frame, uint64_t x0, uint64_t x1, uint64_t y0, uint64_t y1,
               float means[4]) {
  double sums[4] = {0, 0, 0, 0};
  uint64_t counts[4] = {0, 0, 0, 0};
  for (uint64_t y = y0; y < y1; ++y) {
    for (uint64_t x = x0; x < x1; ++x) {
      // Sites are numbered by row parity times 2 plus column parity, in frame coordinates. Sample
      // (3, 2) counts for site 1 wherever the rectangle starts, so a mean stays tied to its mosaic
      // site.
      const int site = static_cast<int>((y & 1) * 2 + (x & 1));
      sums[site] += frame.At(static_cast<int32_t>(x), static_cast<int32_t>(y));
      ++counts[site];
    }
  }
  for (int i = 0; i < 4; ++i) {
    // A rectangle one line high holds no samples of two sites; these answer 0 instead of dividing
    // by 0.
    means[i] = counts[i] == 0 ? 0.0f : static_cast<float>(sums[i] / static_cast<double>(counts[i]));
  }
}

}  // namespace

const ZtFieldRecord* ztActiveFieldRecord(const ZtBitmapContext* context) {
  if (context == nullptr) return nullptr;
  // The unsigned cast and the remainder turn any active_field, even a negative one, into a valid
  // index.
  return &context->fields[static_cast<uint32_t>(context->active_field) % kZtFrameBufferFields];
}

uint32_t ztContextBitDepth(const ZtBitmapContext* context) {
  const ZtFieldRecord* record = ztActiveFieldRecord(context);
  // After a colour build of a 14-bit frame this is 12, since that build rewrites the context's
  // record.
  return record == nullptr ? 0 : (record->format & 0xF);
}

// ---- building a context -------------------------------------------------------------
int32_t ztBuildBitmapContext(ZtBitmapContext** slot, const ZTFRAMEBUFFER* frame,
                             const ZtProcessingOptions* options) {
  if (frame == nullptr || slot == nullptr || options == nullptr) return 0;
  // Every requested size other than 2 selects the four-channel layout.
  const int32_t bytes_per_pixel = options->bytes_per_pixel == 2 ? 2 : 8;
  ZtBitmapContext* context = nullptr;
  const int32_t result = PrepareContext(slot, frame, options, bytes_per_pixel, 64, true, &context);
  if (result != 0) return result;
  const ZtFieldRecord* record = ztCurrentFieldRecord(frame);
  // By now the context describes the new frame, but its samples stay as they were. The answer is 1
  // all the same.
  if (frame->head.data == nullptr) return 1;
  const FrameReader reader = ReaderOf(frame, record);
  const int32_t decimation = EffectiveDecimation(options);
  // Columns are averaged only when the two low flag bits read 1; otherwise each group is
  // represented by its first column.
  const bool average = decimation > 1 && (record->flags & 3u) == 1;
  if (bytes_per_pixel == 2) {
    ConvertOneChannel(context, reader, decimation, average);
  } else {
    ConvertFourChannels(context, reader, record->mosaic, decimation, average);
  }
  return 1;
}

int32_t ztBuildColorBitmapContext(ZtBitmapContext** slot, const ZTFRAMEBUFFER* frame,
                                  const ZtProcessingOptions* options, int32_t /*model_flag*/) {
  if (frame == nullptr || slot == nullptr || options == nullptr) return 0;
  // The colour conversion always yields four channels per pixel.
  ZtBitmapContext* context = nullptr;
  // Has to run before the set-up below, which reads the black level that this call stores in
  // context->params.
  const int32_t result = PrepareContext(slot, frame, options, 8, 128, false, &context);
  if (result != 0) return result;
  const ZtFieldRecord* record = ztCurrentFieldRecord(frame);
  ztSetupColorTransform(frame, options, context->params.black_level, &context->color,
                        &context->tone);
  const uint32_t bits = record->format & 0xF;
  // Taken from the frame's own record, which keeps its 14 bits while the context's copy is changed
  // to 12.
  const uint32_t input_shift = bits == 14 ? 2 : 0;
  if (bits == 14) {
    // The data is converted as 12-bit: 8-bit output then shifts by 4.
    ZtFieldRecord* active =
        &context->fields[static_cast<uint32_t>(context->active_field) % kZtFrameBufferFields];
    active->format = (active->format & ~0xFu) | 12u;
  }
  if (frame->head.data == nullptr) return 0;
  const FrameReader reader = ReaderOf(frame, record);
  ConvertColour(context, reader, record->mosaic, EffectiveDecimation(options), input_shift,
                std::ldexp(1.0, static_cast<int>(ColourBits(record->format))));
  // A finished build answers 0 here, where ztBuildBitmapContext answers 1. A failed allocation is
  // 15 in both.
  return 0;
}

void ztFreeBitmapContext(ZtBitmapContext** slot) {
  if (slot == nullptr) return;
  // Freeing null does nothing, so an empty slot or a second call is allowed.
  std::free(*slot);
  *slot = nullptr;
}

// ---- colour set-up and tone curve ---------------------------------------------------
double ztToneGain(double v, double p, double full_scale) {
  constexpr double t0 = 0.018;
  // The gain is output over input of a power curve with a straight start. s is the slope of x^p at
  // 0.018, and the added terms make the two parts meet there; n scales the curve to a gain of 1 at
  // full scale. For p = 0.45, s is about 4.10, n about 1.10 and the starting gain about 4.51.
  const double s = p * std::pow(t0, p - 1.0);
  const double n = 1.0 / (s * t0 + 1.0 - std::pow(t0, p));
  const double x = v / full_scale;
  // v = 0 ends here, so the division by v below is not reached.
  if (x < t0) return s * n;
  return n * full_scale * (std::pow(x, p) - std::pow(t0, p) + s * t0) / v;
}

// Fits gain(x) = A / (x + K) + B through ga at a, gb at b and 1 at c, so that a pixel costs a
// division and no power. The ratio r cancels A and B, which leaves a linear equation for K; A and
// B then follow from the points a and c. The curve must have gain 1 at c, as ztToneGain has at
// full scale.
ZtToneCurve ztFitToneCurve(double a, double b, double c, double p, double full_scale) {
  // Near p = 1 the curve is a straight line: both gains approach 1 and r would become 0 / 0.
  if (p > 0.999) return ZtToneCurve{1e6, 1.0, 1.0};
  const double ga = ztToneGain(a, p, full_scale);
  const double gb = ztToneGain(b, p, full_scale);
  const double x1 = a / full_scale;
  const double x2 = b / full_scale;
  const double x3 = c / full_scale;
  const double r = (ga - 1.0) / (gb - 1.0);
  ZtToneCurve tone;
  tone.K = (x2 * (x3 - x1) - x1 * r * (x3 - x2)) / (x3 * r + x1 - x2 * r - x3);
  tone.A = (ga - 1.0) / (1.0 / (x1 + tone.K) - 1.0 / (x3 + tone.K));
  tone.B = 1.0 - tone.A / (x3 + tone.K);
  return tone;
}

// Replaces D by M * D, so steps applied one after another act on the inputs in call order. The
// product is built aside because each result row needs all rows of the old D.
void ztMatrixLeftMultiply(double D[16], const double M[16]) {
  double product[16];
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += M[r * 4 + k] * D[k * 4 + c];
      product[r * 4 + c] = sum;
    }
  }
  std::memcpy(D, product, sizeof(product));
}

// Scales by a power of two until the largest magnitude lies in [1, 2), which makes good use of
// 16-bit coefficients, and answers the exponent. A largest value of 5 gives n = -2 and becomes
// 1.25; 0.3 gives n = 2 and becomes 1.2. An all-zero matrix, or one with an infinite value, is
// left unchanged and answers 0.
int ztMatrixNormalize(double D[16]) {
  double largest = 0.0;
  for (int i = 0; i < 16; ++i) largest = std::max(largest, std::fabs(D[i]));
  if (largest == 0.0 || !std::isfinite(largest)) return 0;
  const int n = -static_cast<int>(std::logb(largest));
  for (int i = 0; i < 16; ++i) D[i] = std::ldexp(D[i], n);
  return n;
}

double ztSetupColorTransform(const ZTFRAMEBUFFER* frame, const ZtProcessingOptions* options,
                             double black, ZtColorTable* table, ZtToneCurve* tone) {
  if (frame == nullptr || options == nullptr) return 0.0;
  const ZtFieldRecord* record = ztCurrentFieldRecord(frame);
  // The black level follows the samples down to 12 bits: 256 becomes 64.
  if ((record->format & 0xF) == 14) black /= 4.0;
  const double full_scale = std::ldexp(1.0, static_cast<int>(ColourBits(record->format)));
  const double t = black / 4096.0;
  const double c = 1.0 - t;
  // Maps 99.9 % of full scale to full scale. With 12 bits and black 64, t is 0.015625 and g about
  // 1.0169, which takes 4091.9 - 64 to 4096.
  const double g = 1.0 / (0.999 - t);
  const int32_t mosaic = record->mosaic;

  double D[16];
  Identity(D);
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      double value;
      // The rows stand for red, green and blue. Mosaics 4 and 5 deliver blue as the first input,
      // so their outer columns trade places. Mosaic 0 averages three inputs that hold the same
      // sample.
      if (mosaic == 0) {
        value = 1.0 / 3.0;
      } else if (mosaic == 4 || mosaic == 5) {
        value = (k == 2 - r) ? 1.0 : 0.0;
      } else {
        value = (k == r) ? 1.0 : 0.0;
      }
      D[r * 4 + k] = value;
    }
    // The constant belongs with inputs taken relative to full scale, as ConvertColour takes them.
    D[r * 4 + 3] = c;
  }

  double M[16];
  Diagonal(M, g, g, g);
  ztMatrixLeftMultiply(D, M);
  if (mosaic == 3) {
    // Each row sums to 1, so three equal inputs pass unchanged.
    static constexpr double kSeparation[3][3] = {
        {1.75, -1.0, 0.25}, {-0.5, 2.0, -0.5}, {0.25, -1.0, 1.75}};
    SetUpper3x3(M, kSeparation);
    ztMatrixLeftMultiply(D, M);
  }
  if (mosaic != 0) {
    Diagonal(M, options->white_balance[0], options->white_balance[1], options->white_balance[2]);
    ztMatrixLeftMultiply(D, M);
  }
  std::memcpy(M, options->color_matrix, sizeof(M));
  for (int r = 0; r < 4; ++r) M[r * 4 + 3] *= full_scale / 4096.0;
  ztMatrixLeftMultiply(D, M);
  // Turns red, green and blue into their mean and into green and blue minus that mean. It has to
  // be the last step, because ConvertColour rebuilds the colours from exactly this form.
  static constexpr double kLumaChroma[3][3] = {{1.0 / 3, 1.0 / 3, 1.0 / 3},
                                               {-1.0 / 3, 2.0 / 3, -1.0 / 3},
                                               {-1.0 / 3, -1.0 / 3, 2.0 / 3}};
  SetUpper3x3(M, kLumaChroma);
  ztMatrixLeftMultiply(D, M);
  const int n = ztMatrixNormalize(D);

  if (table != nullptr) {
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 4; ++k) table->coefficients[r][k] = ToQ14(D[r * 4 + k]);
    }
    // A negative sum wraps in the unsigned field, and ConvertColour casts it back to a signed
    // value.
    table->shift = static_cast<uint16_t>(n + 13);
  }
  // At 12 bits the curve is fitted at 300, 2048 and 4096. Only the first gamma value is used.
  const ZtToneCurve fitted = ztFitToneCurve(std::floor(full_scale / 13.65),
                                            std::floor(full_scale * 0.5), full_scale,
                                            options->gamma[0], full_scale);
  if (tone != nullptr) *tone = fitted;
  return fitted.K;
}

// ---- into the caller's bitmap request -----------------------------------------------
int32_t ztCopyPlanar8(ZTGETBITMAP* request, const ZtBitmapContext* context) {
  return context == nullptr ? 0 : CopyPlanar<uint8_t>(request, context, EightBitShift(context));
}

// Shift 0 keeps the samples at their own depth: a 12-bit 4095 stays 4095 and is not stretched to
// 65535.
int32_t ztCopyPlanar16(ZTGETBITMAP* request, const ZtBitmapContext* context) {
  return CopyPlanar<uint16_t>(request, context, 0);
}

int32_t ztCopyPacked8(ZTGETBITMAP* request, const ZtBitmapContext* context) {
  return context == nullptr ? 0 : CopyInterleaved<uint8_t, 3>(request, context, EightBitShift(context));
}

int32_t ztCopyPacked16(ZTGETBITMAP* request, const ZtBitmapContext* context) {
  return CopyInterleaved<uint16_t, 3>(request, context, 0);
}

int32_t ztConvertColor8(ZTGETBITMAP* request, const ZtBitmapContext* context) {
  if (request == nullptr || context == nullptr) return 0;
  // Copied before ConvertSingle looks at the data pointer, so a request without a buffer still
  // gets the info.
  CopyInfo(request, context);
  return ConvertSingle<uint8_t>(request, context, EightBitShift(context), -1);
}

int32_t ztConvertColor16(ZTGETBITMAP* request, const ZtBitmapContext* context) {
  if (request == nullptr || context == nullptr) return 0;
  CopyInfo(request, context);
  return ConvertSingle<uint16_t>(request, context, 0, -1);
}

int32_t ztConvertMono8(ZTGETBITMAP* request, const ZtBitmapContext* context) {
  if (context == nullptr) return 0;
  // Leaves the request's info alone, unlike ztConvertColor8; zt_ConvertBitmap copies it before
  // coming here.
  return ConvertSingle<uint8_t>(request, context, EightBitShift(context), kChannelLuma);
}

int32_t ztConvertMono16(ZTGETBITMAP* request, const ZtBitmapContext* context) {
  return ConvertSingle<uint16_t>(request, context, 0, kChannelLuma);
}

int32_t ztConvertGrey8(ZTGETBITMAP* request, const ZtBitmapContext* context) {
  if (context == nullptr) return 0;
  return CopyInterleaved<uint8_t, 4>(request, context, EightBitShift(context));
}

int32_t ztConvertGrey16(ZTGETBITMAP* request, const ZtBitmapContext* context) {
  return CopyInterleaved<uint16_t, 4>(request, context, 0);
}

int32_t zt_ConvertBitmap(ZTGETBITMAP* request, const ZtBitmapContext* context) {
  if (request == nullptr || context == nullptr) return 0;
  CopyInfo(request, context);
  switch (request->bytes_per_pixel) {
    case 1:
      return ztConvertMono8(request, context);
    case 2:
      return ztConvertMono16(request, context);
    case 3:
      return ztCopyPacked8(request, context);
    case 4:
      return ztConvertGrey8(request, context);
    case 6:
      return ztCopyPacked16(request, context);
    case 8:
      return ztConvertGrey16(request, context);
    default:
      // An unlisted pixel size has its info filled but no pixels written, and still answers 1.
      return 1;
  }
}

// ---- frame rows and means -----------------------------------------------------------
void zt_CopyFrameRows(void* destination, const void* samples, uint32_t bytes_per_line,
                      uint32_t lines, uint32_t fields) {
  if (destination == nullptr || samples == nullptr) return;
  const size_t stride = static_cast<size_t>(std::max(fields, 1u)) * bytes_per_line;
  auto* out = static_cast<uint8_t*>(destination);
  const auto* in = static_cast<const uint8_t*>(samples);
  for (uint32_t i = 0; i < lines; ++i) {
    std::memcpy(out + i * stride, in + static_cast<size_t>(i) * bytes_per_line, bytes_per_line);
  }
}

void zt_CopyFrameRowsShading(void* destination, const void* samples, const void* offsets,
                             const void* gains, uint32_t bytes_per_line, uint32_t lines,
                             uint32_t fields) {
  if (destination == nullptr || samples == nullptr || offsets == nullptr || gains == nullptr) {
    return;
  }
  const size_t stride = static_cast<size_t>(std::max(fields, 1u)) * bytes_per_line;
  // Offsets and gains have the same line layout as the samples, one 16-bit value for each. An odd
  // last byte of a line is not processed.
  const size_t per_line = bytes_per_line / 2;
  for (uint32_t i = 0; i < lines; ++i) {
    const size_t in_at = static_cast<size_t>(i) * bytes_per_line;
    auto* out = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(destination) + i * stride);
    const auto* s = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(samples) + in_at);
    const auto* o = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(offsets) + in_at);
    const auto* g = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(gains) + in_at);
    for (size_t j = 0; j < per_line; ++j) {
      // A sample below its offset gives 0 instead of wrapping round.
      const uint32_t level = s[j] > o[j] ? uint32_t{s[j]} - o[j] : 0u;
      // A gain of 4096 means 1. Sample 1000 with offset 100 and gain 6144 gives 900 * 1.5 = 1350.
      // The product of two 16-bit values fits in 32 bits, but the result can still pass 65535 and
      // is then limited.
      const uint32_t corrected = (level * uint32_t{g[j]}) >> 12;
      out[j] = static_cast<uint16_t>(std::min(corrected, 65535u));
    }
  }
}

int32_t zt_ComputeMeans(const ZtztFrameRecord* frame, uint32_t x, uint32_t y, uint32_t width,
                        uint32_t height, float means[4]) {
  if (frame == nullptr) return 0;
  if (means == nullptr) return 1;
  const uint32_t line_length = frame->description.line_length;
  const uint32_t pitch = frame->head.line_pitch != 0 ? frame->head.line_pitch : line_length * 2;
  FrameReader reader;
  reader.data = reinterpret_cast<const uint8_t*>(frame->head.data);
  reader.pitch = pitch;
  // Never read past the line (the samples a pitch holds) or the field's lines.
  const uint64_t columns = std::min<uint64_t>(line_length, pitch / 2);
  const uint64_t lines = reader.data == nullptr ? 0 : frame->description.lines_per_field;
  const uint64_t x1 = std::min<uint64_t>(uint64_t{x} + width, columns);
  const uint64_t y1 = std::min<uint64_t>(uint64_t{y} + height, lines);
  // For a start beyond the end, x1 or y1 is smaller than the start. Raising it to the start makes
  // the rectangle empty, and all four means are 0.
  SiteMeans(reader, x, std::max<uint64_t>(x, x1), y, std::max<uint64_t>(y, y1), means);
  return 1;
}

int32_t zf_ComputeMeans(const ZTFRAMEBUFFER* frame, uint32_t x, uint32_t y, uint32_t width,
                        uint32_t height, float means[4]) {
  // Bad arguments and rectangles beyond the frame are refused with 11, where zt_ComputeMeans clips
  // the rectangle. Success is 0 here and 1 there.
  if (frame == nullptr || frame->head.data == nullptr || means == nullptr) return 11;
  const ZtFieldRecord* record = ztCurrentFieldRecord(frame);
  // The width test counts from x rounded up to a multiple of 16, so x = 17 is tested as 32. The
  // means themselves start at x.
  const uint64_t left = (uint64_t{x} + 15) / 16 * 16;
  if (left + width > frame->head.line_pitch / 2) return 11;
  if (record->active_lines < 0 ||
      uint64_t{y} + height > static_cast<uint64_t>(record->active_lines)) {
    return 11;
  }
  FrameReader reader;
  reader.data = reinterpret_cast<const uint8_t*>(frame->head.data);
  reader.pitch = frame->head.line_pitch;
  reader.eight_bit = (record->flags & kFlagEightBitSamples) != 0;
  SiteMeans(reader, x, uint64_t{x} + width, y, uint64_t{y} + height, means);
  return 0;
}
