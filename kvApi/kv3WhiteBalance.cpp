/*
 * Measures the colour of mosaic images and sets the red, green and blue factors in the state's
 * Filter.white_balance so that the measured colour turns grey. Raw frames enter through
 * kv3API_LegacyWhiteBalance, processed images through kv3API_AnalyseProcessedImage, which also
 * starts the exposure control. Both choose between an automatic run, which compares 64 x 64 blocks
 * and moves the factors halfway, and a one-shot run, which measures the image centre and replaces
 * them. The two automatic overloads differ in how they find a sample and share
 * RunAutoWhiteBalance. AutoWb and ManualWbRequest in the state decide which run takes place.
 */
#include "kvApi/kv3WhiteBalance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "kvApi/kv3Acquisition.h"
#include "kvApi/kv3AutoExposure.h"
#include "kvApi/kv3Pfnc.h"
#include "legacy/ztAcquisition.h"
#include "platform/os_layer.h"

namespace {

constexpr uint32_t kBlockSize = 64;
// A 64 x 64 block holds 32 * 32 = 1024 cells of 2 x 2 samples, the divisor that turns a block's
// sums into means.
constexpr int32_t kCellsPerBlock = (kBlockSize / 2) * (kBlockSize / 2);
constexpr uint32_t kPaletteSize = 512;
constexpr double kMaxFactor = 20;
// Start value of the nearest-colour search. It must stay above every merge threshold in use, the
// largest being 1536 for 14-bit data, so that finding nothing nearer reads as no match.
constexpr int32_t kNoDistance = 10000;
constexpr uint32_t kAwbIntervalMs = 500;
constexpr int32_t kFrameThreshold = 384;

// Where the red, the two green and the blue samples of a 2 x 2 cell sit
// (column, row offsets).
struct MosaicOrder {
  uint8_t red[2];
  uint8_t green1[2];
  uint8_t green2[2];
  uint8_t blue[2];
};
constexpr MosaicOrder kOrderRG = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
constexpr MosaicOrder kOrderBG = {{1, 1}, {1, 0}, {0, 1}, {0, 0}};
constexpr MosaicOrder kOrderGR = {{1, 0}, {0, 0}, {1, 1}, {0, 1}};
constexpr MosaicOrder kOrderGB = {{0, 1}, {0, 0}, {1, 1}, {1, 0}};

// The bits also decide the sample type: 8-bit data are read as bytes, deeper data as 16-bit words.
struct MosaicFormat {
  uint32_t code;
  const MosaicOrder* order;
  uint32_t bits;
};
constexpr MosaicFormat kMosaicFormats[] = {
    {kKv3PfncBayerRG8, &kOrderRG, 8},   {kKv3PfncBayerBG8, &kOrderBG, 8},
    {kKv3PfncBayerGR8, &kOrderGR, 8},   {kKv3PfncBayerGB8, &kOrderGB, 8},
    {kKv3PfncBayerRG10, &kOrderRG, 10}, {kKv3PfncBayerBG10, &kOrderBG, 10},
    {kKv3PfncBayerGR10, &kOrderGR, 10}, {kKv3PfncBayerGB10, &kOrderGB, 10},
    {kKv3PfncBayerRG12, &kOrderRG, 12}, {kKv3PfncBayerBG12, &kOrderBG, 12},
    {kKv3PfncBayerGR12, &kOrderGR, 12}, {kKv3PfncBayerGB12, &kOrderGB, 12},
    {kKv3PfncBayerRG14, &kOrderRG, 14}, {kKv3PfncBayerBG14, &kOrderBG, 14},
    {kKv3PfncBayerGR14, &kOrderGR, 14}, {kKv3PfncBayerGB14, &kOrderGB, 14},
};

// Answers null for a code outside the table, on which the request-based functions return without
// touching the factors.
const MosaicFormat* FindMosaicFormat(uint32_t code) {
  for (const MosaicFormat& format : kMosaicFormats) {
    if (format.code == code) return &format;
  }
  return nullptr;
}

struct Cell {
  int32_t red;
  int32_t green1;
  int32_t green2;
  int32_t blue;
};

// A 2 x 2 cell of a packed mosaic (line length = width) at an even column
// and row.
template <typename Sample>
Cell MosaicCell(const Sample* data, uint32_t line_length, const MosaicOrder& order, uint32_t x,
                uint32_t y) {
  auto at = [&](const uint8_t offset[2]) -> int32_t {
    // The cast comes before the multiplication so that the index is computed in size_t. Row y + 1
    // and column x + 1 must still lie inside the data, as nothing is checked here.
    return data[static_cast<size_t>(y + offset[1]) * line_length + x + offset[0]];
  };
  return {at(order.red), at(order.green1), at(order.green2), at(order.blue)};
}

// The colour members first collect sums over the block and are later divided into means in place.
// Even 1024 cells of 16-bit samples sum to about 67 million, well within int32_t.
struct Block {
  // Set by the first cell with a sample below twice the black level. The sums of such a block are
  // incomplete and are not read afterwards.
  int32_t excluded;
  // Set as soon as one sample lies below the saturation limit, so 0 marks a block in which every
  // sample reaches it.
  int32_t unsaturated;
  int32_t red;
  int32_t green;
  int32_t blue;
};

struct Colour {
  int64_t red = 0;
  int64_t green = 0;
  int64_t blue = 0;
  int64_t count = 0;

  void Add(int64_t r, int64_t g, int64_t b) {
    red += r;
    green += g;
    blue += b;
    ++count;
  }
  // Integer means.
  void Average() {
    if (count == 0) return;
    red /= count;
    green /= count;
    blue /= count;
  }
};

double Distance(const Block& a, const Block& b) {
  const double dr = static_cast<double>(a.red) - b.red;
  const double dg = static_cast<double>(a.green) - b.green;
  const double db = static_cast<double>(a.blue) - b.blue;
  return std::sqrt(dr * dr + dg * dg + db * db);
}

// Divides the three factors by the smallest of them.
void Normalise(double factors[3]) {
  // The smallest factor must be above 0. It becomes 1, so no channel is ever darkened: 1.5, 0.75,
  // 1 turn into 2, 1, 1.333.
  const double smallest = std::min({factors[0], factors[1], factors[2]});
  for (int i = 0; i < 3; ++i) factors[i] /= smallest;
}

// Measured channel means (above black) to factors that make them grey;
// false (nothing set) when a mean is not above 0.
[[nodiscard]] bool OneShotFactors(double red, double green, double blue, double avg, double out[3]) {
  // Written as a negated comparison so that a NaN is refused as well.
  if (!(red > 0) || !(green > 0) || !(blue > 0)) return false;
  out[0] = avg / red;
  out[1] = avg / green;
  out[2] = avg / blue;
  Normalise(out);
  return true;
}

// Parameters of one block-cluster run over a width x height image whose
// cells all lie inside the data.
struct AwbRun {
  uint32_t width;
  uint32_t height;
  double black_level;
  int32_t threshold;
  double saturation;
};

// The block-cluster white balance: block table, candidates, choice and the
// halfway move of the state's factors. `cell(x, y)` answers the cell at an
// even column and row below the whole-block bounds.
template <typename CellAt>
void RunAutoWhiteBalance(const AwbRun& run, kv3API_State* state, CellAt cell) {
  const uint32_t columns = run.width / kBlockSize;
  const uint32_t rows = run.height / kBlockSize;
  const size_t count = static_cast<size_t>(columns) * rows;
  // An image narrower or lower than 64 samples has no whole block, and the factors stay as they
  // are.
  if (count == 0) return;
  // The empty parentheses zero the table, which the flags and sums rely on. If the memory cannot
  // be had, the run ends without a change.
  std::unique_ptr<Block[]> table(new (std::nothrow) Block[count]());
  if (!table) return;

  const double dark = 2 * run.black_level;
  const double k = run.black_level;
  // Visits one cell per step and stops at the last whole block: of 1000 columns the first 960 are
  // used.
  for (uint32_t y = 0; y < rows * kBlockSize; y += 2) {
    Block* line = &table[static_cast<size_t>(y / kBlockSize) * columns];
    for (uint32_t x = 0; x < columns * kBlockSize; x += 2) {
      Block& block = line[x / kBlockSize];
      if (block.excluded != 0) continue;
      const Cell c = cell(x, y);
      if (c.red < dark || c.green1 < dark || c.green2 < dark || c.blue < dark) {
        block.excluded = 1;
      }
      block.red += static_cast<int32_t>(c.red - k);
      block.blue += static_cast<int32_t>(c.blue - k);
      // The two greens are averaged in integers before the black level comes off, so 101 and 102
      // count as 101.
      block.green += static_cast<int32_t>((c.green1 + c.green2) / 2 - k);
      if (block.unsaturated == 0 &&
          (c.red < run.saturation || c.green1 < run.saturation ||
           c.green2 < run.saturation || c.blue < run.saturation)) {
        block.unsaturated = 1;
      }
    }
  }
  for (size_t i = 0; i < count; ++i) {
    if (table[i].excluded != 0) continue;
    table[i].red /= kCellsPerBlock;
    table[i].green /= kCellsPerBlock;
    table[i].blue /= kCellsPerBlock;
  }

  const double threshold = run.threshold;
  Colour contrast, bright, grey;
  std::vector<uint16_t> palette;  // red, green, blue per entry
  palette.reserve(kPaletteSize * 3);
  for (uint32_t row = 0; row < rows; ++row) {
    for (uint32_t column = 0; column < columns; ++column) {
      const Block& block = table[static_cast<size_t>(row) * columns + column];
      if (block.excluded != 0) continue;

      // Counts how many of up to eight neighbours differ in colour by more than the threshold.
      // Three or more make the block part of a varied area, whose mean is the first choice below.
      uint32_t distinct = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          // Signed 64-bit positions let row 0 - 1 become -1, which the bounds test rejects;
          // unsigned arithmetic would wrap around.
          const int64_t r = static_cast<int64_t>(row) + dy;
          const int64_t c = static_cast<int64_t>(column) + dx;
          if (r < 0 || c < 0 || r >= rows || c >= columns) continue;
          const Block& other = table[static_cast<size_t>(r) * columns + c];
          if (other.excluded == 0 && Distance(block, other) > threshold) ++distinct;
        }
      }
      if (distinct > 2) contrast.Add(block.red, block.green, block.blue);

      if (block.unsaturated == 0) bright.Add(block.red, block.green, block.blue);

      // The conversion loses nothing: a block that is not excluded has samples of at least twice
      // the black level, so its means are not negative, and they are no larger than the 16-bit
      // samples.
      const uint16_t entry[3] = {static_cast<uint16_t>(block.red),
                                 static_cast<uint16_t>(block.green),
                                 static_cast<uint16_t>(block.blue)};
      int32_t nearest = kNoDistance;
      size_t nearest_index = 0;
      for (size_t p = 0; p < palette.size(); p += 3) {
        const double dr = static_cast<double>(palette[p]) - entry[0];
        const double dg = static_cast<double>(palette[p + 1]) - entry[1];
        const double db = static_cast<double>(palette[p + 2]) - entry[2];
        const auto d = static_cast<int32_t>(std::sqrt(dr * dr + dg * dg + db * db));
        if (d < nearest) {
          nearest = d;
          nearest_index = p;
        }
      }
      // A block close to a known colour pulls that entry halfway towards itself, so 100 and 120
      // become 110 and the result depends on the scan order. Otherwise it opens a new entry, up to
      // 512; after that, unmatched blocks are dropped.
      if (!palette.empty() && nearest < run.threshold) {
        for (int i = 0; i < 3; ++i) {
          uint16_t& value = palette[nearest_index + i];
          value = static_cast<uint16_t>(((value + entry[i]) >> 1) & 0x7FFF);
        }
      } else if (palette.size() < kPaletteSize * 3) {
        palette.insert(palette.end(), entry, entry + 3);
      }

      if (block.unsaturated != 0 && std::abs(block.red - block.green) <= threshold &&
          std::abs(block.red - block.blue) <= threshold &&
          std::abs(block.blue - block.green) <= threshold) {
        grey.Add(block.red, block.green, block.blue);
      }
    }
  }
  table.reset();

  Colour chosen;
  // The groups are tried in order and only one is used: blocks amid differing neighbours, then
  // fully saturated blocks, then the palette.
  if (contrast.count > 0) {
    chosen = contrast;
  } else if (bright.count > 0) {
    chosen = bright;
  } else if (!palette.empty()) {
    // Every palette entry counts once, however many blocks went into it, so a large area of one
    // colour does not outweigh the smaller ones.
    for (size_t p = 0; p < palette.size(); p += 3) {
      chosen.Add(palette[p], palette[p + 1], palette[p + 2]);
    }
  } else if (grey.count > 0) {
    // Only reached when the palette is empty, which no non-excluded block
    // allows: kept as the last fallback of the choice.
    chosen = grey;
  } else {
    return;
  }
  chosen.Average();

  double factors[3] = {1, 1, 1};
  // With a mean of 0 no quotient can be formed; the factors then stay at 1, and the state still
  // moves halfway towards neutral.
  if (chosen.red != 0 && chosen.green != 0 && chosen.blue != 0) {
    const double r = static_cast<double>(chosen.red);
    const double g = static_cast<double>(chosen.green);
    const double b = static_cast<double>(chosen.blue);
    // Means of 50, 100 and 75 average to 75 and give 1.5, 0.75 and 1, after scaling 2, 1 and
    // 1.333. Factors of 1, 1, 1 in the state become 1.5, 1 and 1.167.
    const double avg = (r + g / 2 + g / 2 + b) / 3;
    factors[0] = std::min(avg / r, kMaxFactor);
    factors[1] = std::min(avg / g, kMaxFactor);
    factors[2] = std::min(avg / b, kMaxFactor);
  }
  Normalise(factors);
  double* wb = state->Filter.white_balance;
  // Moving halfway damps jumps between runs: towards a steady 2 a factor goes 1, 1.5, 1.75. The
  // state must therefore already hold usable factors.
  for (int i = 0; i < 3; ++i) wb[i] = (wb[i] + factors[i]) / 2;
}

const void* RequestData(const Kv3ProcessRequest* request) {
  return (request->flags & kKv3ProcessSecondData) != 0 ? request->second_data : request->data;
}

// Largest quotient with its lowest bit cleared.
[[nodiscard]] uint32_t Even(uint32_t value) { return value & ~1u; }

}  // namespace

void kv3API_AutoWhiteBalance(const Kv3ProcessRequest* request, kv3API_State* state,
                             uint32_t black_level) {
  if (request == nullptr || state == nullptr) return;
  const MosaicFormat* format = FindMosaicFormat(request->source_format);
  const void* data = RequestData(request);
  if (format == nullptr || data == nullptr) return;
  const uint32_t n = format->bits;
  AwbRun run{};
  run.width = request->transport_width;
  run.height = request->transport_height;
  run.black_level = black_level;
  // Scales the 12-bit threshold of 384 to the depth: 96 for 10 bits, 1536 for 14. The 24 for 8
  // bits equals 384 >> 4.
  run.threshold = n == 8 ? 24 : n < 12 ? 384 >> (12 - n) : 384 << (n - 12);
  // Ninety percent of the full range, 230.4 for 8 bits and 921.6 for 10.
  run.saturation = 0.9 * std::ldexp(1.0, static_cast<int>(n));
  // The transport width serves as line length too, so the data must have no padding at the line
  // ends.
  const uint32_t line = request->transport_width;
  const MosaicOrder& order = *format->order;
  if (n == 8) {
    const auto* samples = static_cast<const uint8_t*>(data);
    RunAutoWhiteBalance(run, state, [&](uint32_t x, uint32_t y) {
      return MosaicCell(samples, line, order, x, y);
    });
  } else {
    const auto* samples = static_cast<const uint16_t*>(data);
    RunAutoWhiteBalance(run, state, [&](uint32_t x, uint32_t y) {
      return MosaicCell(samples, line, order, x, y);
    });
  }
}

void kv3API_AutoWhiteBalance(const Kv3FrameRecord* frame, kv3API_State* state) {
  if (frame == nullptr || state == nullptr || frame->data == nullptr) return;
  const MosaicOrder* order = nullptr;
  switch (frame->color_filter) {
    case kKv3CfaRggb: order = &kOrderRG; break;
    case kKv3CfaBggr: order = state->Family == 2 ? &kOrderGR : &kOrderBG; break;
    case kKv3CfaGrbg: order = &kOrderGR; break;
    case kKv3CfaGbrg: order = &kOrderGB; break;
    default: return;
  }
  const auto* bitmap = reinterpret_cast<const Kv3BitmapRecord*>(state->Bitmap);
  // Each line holds the even columns in its first half and the odd ones in
  // its second; the image starts at the first active row and at half the
  // first active column. The bitmap's size is cut to what the frame holds.
  const uint32_t half = frame->line_length / 2;
  const uint32_t start = frame->first_column / 2;
  // With a line length of 1312 and a first active column of 16, half is 656 and start is 8, which
  // leaves 2 * 648 = 1296 columns. The test avoids unsigned wrap-around when the start lies past
  // the half.
  const uint32_t columns_held = half > start ? 2 * (half - start) : 0;
  const uint32_t lines_held =
      frame->height > frame->first_row ? frame->height - frame->first_row : 0;
  AwbRun run{};
  // Taking the smaller of both sizes keeps every read inside the frame, even if the bitmap record
  // describes a larger image.
  run.width = std::min(bitmap->image_width, columns_held);
  run.height = std::min(bitmap->height, lines_held);
  run.black_level = bitmap->black_level;
  run.threshold = kFrameThreshold;
  run.saturation = 0.9 * std::ldexp(1.0, static_cast<int>(std::min(frame->data_bits, 63u)));
  const auto* samples = static_cast<const uint16_t*>(frame->data);
  const size_t line = frame->line_length;
  RunAutoWhiteBalance(run, state, [&](uint32_t x, uint32_t y) {
    const size_t row = frame->first_row + y;
    const size_t column = start + x / 2;
    auto at = [&](const uint8_t offset[2]) -> int32_t {
      // Neighbouring columns lie half a line apart. With half 656 and start 8, the cell at x = 4
      // takes its even column from position 10 and its odd one from 666.
      return samples[(row + offset[1]) * line + (offset[0] != 0 ? half : 0) + column];
    };
    return Cell{at(order->red), at(order->green1), at(order->green2), at(order->blue)};
  });
}

void kv3API_OneShotWhiteBalance(const Kv3ProcessRequest* request, kv3API_State* state,
                                uint32_t black_level) {
  if (request == nullptr || state == nullptr) return;
  const MosaicFormat* format = FindMosaicFormat(request->source_format);
  const void* data = RequestData(request);
  if (format == nullptr || data == nullptr) return;
  const uint32_t width = request->transport_width;
  const uint32_t height = request->transport_height;
  // Starting at 7/16 with a length of 1/8 centres the window. Even positions keep the cells in
  // step with the mosaic: a width of 1000 gives start 436 and 124 columns.
  const uint32_t x0 = Even(width * 7 / 16);
  const uint32_t columns = Even(width / 8);
  const uint32_t y0 = Even(height * 7 / 16);
  const uint32_t rows = Even(height / 8);
  uint64_t sums[4] = {};
  uint64_t cells = 0;
  for (uint32_t y = y0; y < y0 + rows && y + 1 < height; y += 2) {
    // Samples every eighth cell along a line; the step has to stay even so that the colours do not
    // swap.
    for (uint32_t x = x0; x < x0 + columns && x + 1 < width; x += 16) {
      const Cell c = format->bits == 8
                         ? MosaicCell(static_cast<const uint8_t*>(data), width,
                                      *format->order, x, y)
                         : MosaicCell(static_cast<const uint16_t*>(data), width,
                                      *format->order, x, y);
      sums[0] += c.red;
      sums[1] += c.green1;
      sums[2] += c.green2;
      sums[3] += c.blue;
      ++cells;
    }
  }
  // Below 16 columns or rows the window is empty, and the means would divide by zero.
  if (cells == 0) return;
  const auto k = static_cast<float>(black_level);
  const float red = static_cast<float>(sums[0] / cells) - k;
  const float green1 = static_cast<float>(sums[1] / cells) - k;
  const float green2 = static_cast<float>(sums[2] / cells) - k;
  const float blue = static_cast<float>(sums[3] / cells) - k;
  const double avg = (red + green1 / 2 + green2 / 2 + blue) / 3;
  double factors[3];
  // A channel that does not rise above the black level leaves the old factors in place.
  if (!OneShotFactors(red, (green1 + green2) / 2, blue, avg, factors)) return;
  for (int i = 0; i < 3; ++i) state->Filter.white_balance[i] = factors[i];
}

void kv3API_LegacyOneShotWhiteBalance(ZTDEVICEHANDLE* handle, const Kv3FrameRecord* frame,
                                      kv3API_State* state) {
  if (frame == nullptr || state == nullptr) return;
  const auto* bitmap = reinterpret_cast<const Kv3BitmapRecord*>(state->Bitmap);
  const uint32_t width = bitmap->line_width;
  const uint32_t height = bitmap->height;
  float means[4] = {};
  // On failure the request stays pending, because ManualWbRequest is cleared only after the means
  // have arrived.
  if (ztGetMeans(handle, width * 7 / 16, height * 7 / 16, width / 8, height / 8, means) !=
      KV_OK) {
    return;
  }
  state->ManualWbRequest = 0;
  double m[4];
  for (int i = 0; i < 4; ++i) m[i] = means[i] - bitmap->black_level;
  // The average is a common scale that cancels when OneShotFactors normalises, so one expression
  // serves every filter code although the greens are not always the middle two means.
  const double avg = (m[0] + m[1] / 2 + m[2] / 2 + m[3]) / 3;
  double factors[3];
  bool measured = false;
  switch (frame->color_filter) {
    // The means are assigned by mosaic position: for RGGB red is the first and blue the last,
    // while for GRBG red is the second, blue the third and the outer two are green.
    case kKv3CfaRggb: measured = OneShotFactors(m[0], (m[1] + m[2]) / 2, m[3], avg, factors); break;
    case kKv3CfaBggr: measured = OneShotFactors(m[3], (m[1] + m[2]) / 2, m[0], avg, factors); break;
    case kKv3CfaGrbg: measured = OneShotFactors(m[1], (m[0] + m[3]) / 2, m[2], avg, factors); break;
    case kKv3CfaGbrg: measured = OneShotFactors(m[2], (m[0] + m[3]) / 2, m[1], avg, factors); break;
    default: break;
  }
  if (!measured) return;
  for (int i = 0; i < 3; ++i) state->Filter.white_balance[i] = factors[i];
}

void kv3API_LegacyWhiteBalance(ZTDEVICEHANDLE* handle, const Kv3FrameRecord* frame,
                               kv3API_State* state) {
  if (frame == nullptr || state == nullptr) return;
  const auto* bitmap = reinterpret_cast<const Kv3BitmapRecord*>(state->Bitmap);
  // Automatic balance runs on one frame in four, those whose counter leaves a remainder of 2. On
  // the other frames a pending manual request is still served by the branch below.
  if (bitmap->data != nullptr && state->AutoWb != 0 && frame->frame_counter % 4 == 2 &&
      frame->color_filter != kKv3CfaNone) {
    kv3API_AutoWhiteBalance(frame, state);
    state->ManualWbRequest = 0;
  } else if (state->ManualWbRequest != 0) {
    kv3API_LegacyOneShotWhiteBalance(handle, frame, state);
  }
}

void kv3API_AnalyseProcessedImage(ZTDEVICEHANDLE* handle, kv3API_State* state,
                                  const Kv3ProcessRequest* request, uint32_t black_level) {
  if (state == nullptr || request == nullptr) return;
  const uint32_t now = GetTickCount();
  if (state->AutoWb != 0 &&
      (now < state->LastAwbTick || now - state->LastAwbTick > kAwbIntervalMs)) {
    kv3API_AutoWhiteBalance(request, state, black_level);
    state->ManualWbRequest = 0;
    state->LastAwbTick = now;
  } else if (state->ManualWbRequest != 0) {
    kv3API_OneShotWhiteBalance(request, state, black_level);
    // Cleared whether or not the measurement succeeded, so an image without usable data uses up
    // the request.
    state->ManualWbRequest = 0;
  }
  // Exposure control comes after the white balance and does not depend on which branch ran.
  if (state->AeAgEnable != 0 && state->AeSkipFrame == 0) {
    AutomaticAEAG(handle, request, state, request->frame_counter);
  }
}
