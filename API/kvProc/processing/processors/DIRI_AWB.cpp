// The white-balance processor: one-shot region averages or continuous cell
// statistics of a raw Bayer image, measured once per image on the calling
// thread.
#include "API/kvProc/processing/processors/DIRI_AWB.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_AWB_formats.gen.h"
#include "API/kvProc/processing/processors/DIRI_ImageBytes.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

// Four phases times the nine depths from 8 to 16 bits gives 36.
static_assert(kDIRI_AWBFormatPairCount == 36,
              "Bayer formats of the four phases at 8 to 16 bits, each to itself");

namespace {

constexpr char kId[] = "DIRI_AWB";
// Quads along one side of a cell.
constexpr uint32_t kQuadsPerCell = kAwbCellSize / 2;
// Starting value of the nearest-cluster search.
constexpr int64_t kClusterSearchStart = 10000;

// Null until AwbInitialize has stored the block, so the prepare and process slots check the result
// before they use it.
AwbEnvironment* Env(ImageProcessor* stage) {
  return static_cast<AwbEnvironment*>(stage->private_data);
}

// Where the samples of an image are and where the red of its pattern lies.
struct AwbImage {
  // Null when the input has no memory; ReadImage still answers OK then, and both modes check for
  // it before they read.
  const uint8_t* first;  // sample (0, 0)
  // Counted in samples, not bytes; Load multiplies the index by the sample size.
  uint64_t pitch;        // samples per line: the total width
  uint64_t lines;        // the total height
  uint64_t x;            // first active column
  uint64_t y;            // first active line
  uint64_t active_width;
  uint64_t active_height;
  uint32_t data_bits;
  uint32_t sample_bytes;  // 1 for 8 data bits, else 2
  uint32_t red_column;    // of the pattern at sample (0, 0)
  uint32_t red_row;
};

// Index offsets of the four samples of a quad from its top-left sample.
struct QuadLayout {
  // With a pitch of 100 and red at the top left, the four offsets are red 0, green1 1, green2 100
  // and blue 101.
  uint64_t red;
  uint64_t green1;  // on the red line
  uint64_t green2;  // on the blue line
  uint64_t blue;
};

// The quads of an image walked from (x0, y0): red at column
// (red column + x0) mod 2 and line (red row + y0) mod 2, blue at the
// opposite corner.
QuadLayout LayoutFrom(const AwbImage& image, uint64_t x0, uint64_t y0) {
  // An odd start column or line swaps the roles inside the quad. RGGB walked from an odd x0 and an
  // even y0 has column 1 and row 0, so red is at offset 1, green1 at 0, green2 at pitch + 1 and
  // blue at pitch.
  const uint64_t column = (image.red_column + x0) & 1u;
  const uint64_t row = (image.red_row + y0) & 1u;
  QuadLayout layout{};
  layout.red = row * image.pitch + column;
  layout.green1 = row * image.pitch + (1u - column);
  layout.green2 = (1u - row) * image.pitch + column;
  layout.blue = (1u - row) * image.pitch + (1u - column);
  return layout;
}

struct Quad {
  uint32_t red;
  uint32_t green1;
  uint32_t green2;
  uint32_t blue;
};

// Copies the bytes instead of dereferencing a typed pointer, so a 16-bit sample may start at any
// byte address.
template <typename Sample>
[[nodiscard]] inline uint32_t Load(const uint8_t* first, uint64_t index) {
  Sample value;
  std::memcpy(&value, first + index * sizeof(Sample), sizeof(Sample));
  return value;
}

template <typename Sample>
inline Quad ReadQuad(const uint8_t* first, uint64_t base, const QuadLayout& layout) {
  return {Load<Sample>(first, base + layout.red), Load<Sample>(first, base + layout.green1),
          Load<Sample>(first, base + layout.green2), Load<Sample>(first, base + layout.blue)};
}

// value - black, 0 when the value is below the black level.
[[nodiscard]] uint64_t AboveBlack(uint64_t value, uint64_t black) { return value > black ? value - black : 0; }

// The image of the input, when its format is one the processor measures
// and its described lines lie inside its buffer.
[[nodiscard]] int32_t ReadImage(const ImageBuffer& input, AwbImage* image) {
  pixel_format_info_t info{};
  // Depths outside 8 to 16 bits are refused because the rest of the code knows one-byte and
  // two-byte samples and nothing else.
  if (ImageBuffer::GetPixelInfoFromFormat(input.pixel_format, &info) != KVPR_OK ||
      info.data_bits < 8 || info.data_bits > 16) {
    return KVPR_UNSUPPORTED_INPUT_FORMAT;
  }
  // Turns the pattern into the position of red within the 2 x 2 tile at sample (0, 0). Blue is at
  // the opposite corner and the greens fill the rest, so two bits describe all four phases.
  switch (info.cfa_type) {
    case KV_PF_CFA_RGGB:
      image->red_column = 0, image->red_row = 0;
      break;
    case KV_PF_CFA_BGGR:
      image->red_column = 1, image->red_row = 1;
      break;
    case KV_PF_CFA_GRBG:
      image->red_column = 1, image->red_row = 0;
      break;
    case KV_PF_CFA_GBRG:
      image->red_column = 0, image->red_row = 1;
      break;
    default:
      return KVPR_UNKNOWN_CFA_PATTERN;
  }
  DIRI_ActiveArea area;
  if (!DIRI_GetActiveArea(input.dimensions, &area)) return KVPR_INVALID_REQUIREMENTS;
  image->x = area.x;
  image->y = area.y;
  image->pitch = area.pitch;
  image->lines = area.lines;
  image->active_width = area.width;
  image->active_height = area.height;
  image->data_bits = info.data_bits;
  image->sample_bytes = info.data_bits == 8 ? 1u : 2u;
  // Covers the whole image, not just the active area. Later reads stay within pitch x lines, so
  // this one check bounds them all. The caller has limited both sides to 32768, which keeps the
  // product at 2^31 bytes or less.
  const uint64_t need = image->pitch * image->lines * image->sample_bytes;
  if (need > DIRI_ImageBytesHeld(input)) return KVPR_INVALID_REQUIREMENTS;
  // Missing memory is not an error here: one-shot then answers with unit gains and continuous mode
  // leaves the gains as they are.
  image->first = input.data != nullptr ? input.data + input.data_offset : nullptr;
  return KVPR_OK;
}

// ---- one-shot ----

struct RegionSums {
  uint64_t red = 0;
  uint64_t green1 = 0;
  uint64_t green2 = 0;
  uint64_t blue = 0;
  uint64_t quads = 0;
};

// Every second line of the region and every step-th column; quads that would
// reach past the image's last line or column are not read.
template <typename Sample>
void SumRegion(const AwbImage& image, uint64_t x0, uint64_t y0, uint64_t width, uint64_t height,
               uint64_t step, RegionSums* sums) {
  // One layout serves the whole region because lines advance by 2 and columns by an even step, so
  // every quad starts on the same phase. An odd step would mix red with green.
  const QuadLayout layout = LayoutFrom(image, x0, y0);
  for (uint64_t r = 0; r < height; r += 2) {
    const uint64_t line = y0 + r;
    // A quad also needs the line below its first one. The limit is the whole image, not the active
    // area, since those samples still lie in the buffer.
    if (line + 1 >= image.lines) break;
    for (uint64_t c = 0; c < width; c += step) {
      const uint64_t column = x0 + c;
      if (column + 1 >= image.pitch) break;
      const Quad q = ReadQuad<Sample>(image.first, line * image.pitch + column, layout);
      sums->red += q.red;
      sums->green1 += q.green1;
      sums->green2 += q.green2;
      sums->blue += q.blue;
      ++sums->quads;
    }
  }
}

// Measures the region that AwbPrepareProcessing recorded, writes the gains at once without
// blending them with the old ones, then ends the request by clearing WhiteBalanceManual and
// disabling the stage.
[[nodiscard]] int32_t OneShot(ImageProcessor* stage, const AwbEnvironment& env, const AwbImage& image) {
  ImageProcessorParams& p = stage->params;
  // Reads about 128 quads per line on wide regions, with the step rounded down to an even number.
  // A width of 600 gives 600 / 128 = 4 and step 4; 400 gives 3, rounded to 2; below 256 the result
  // is 0 and becomes 2, the closest spacing of whole quads.
  uint64_t step = (env.roi_width / 128u) & ~1u;
  if (step < 2) step = 2;
  RegionSums sums;
  if (image.first != nullptr) {
    // The region is relative to the active area, so its origin is added to get image coordinates.
    const uint64_t x0 = image.x + env.roi_x;
    const uint64_t y0 = image.y + env.roi_y;
    if (image.sample_bytes == 1) {
      SumRegion<uint8_t>(image, x0, y0, env.roi_width, env.roi_height, step, &sums);
    } else {
      SumRegion<uint16_t>(image, x0, y0, env.roi_width, env.roi_height, step, &sums);
    }
  }
  // These unit gains are what the stage writes when no quad was read, as for an empty region or an
  // input without memory. It also avoids a division by zero quads.
  double gains[3] = {1.0, 1.0, 1.0};
  if (sums.quads != 0) {
    const uint64_t black = p.ImageBlackLevel;
    // The mean is cut to a whole number before the black level comes off, and a channel at or
    // below black becomes 0, which DIRI_AWB_TargetGains answers with unit gains.
    const auto red = static_cast<float>(AboveBlack(sums.red / sums.quads, black));
    const auto green1 = static_cast<float>(AboveBlack(sums.green1 / sums.quads, black));
    const auto green2 = static_cast<float>(AboveBlack(sums.green2 / sums.quads, black));
    const auto blue = static_cast<float>(AboveBlack(sums.blue / sums.quads, black));
    const float green = (green1 + green2) / 2.0f;
    DIRI_AWB_TargetGains(red, green, blue, gains);
  }
  p.WhiteBalanceGainRed = gains[0];
  p.WhiteBalanceGainGreen = gains[1];
  p.WhiteBalanceGainBlue = gains[2];
  // Cleared so that one request is served once: if the stage is enabled again without a new
  // request, it runs in continuous mode.
  p.WhiteBalanceManual = 0;
  // Runs on the calling thread (one partition), so stopping the workers
  // waits for none of them; disabling always answers OK.
  (void)stage->SetExecutionEnabled(false);
  return KVPR_OK;
}

// ---- continuous ----

// Colour threshold of the data bits.
[[nodiscard]] int64_t ColourThreshold(uint32_t bits) {
  // The threshold doubles with each bit above 8, so it stays the same share of full scale: 24 at 8
  // bits, 96 at 10, 384 at 12 and 6144 at 16. Depths below 12 need a right shift because a shift
  // count cannot be negative.
  if (bits <= 8) return 24;
  if (bits < 12) return 384 >> (12 - bits);
  return int64_t{384} << (bits - 12);
}

// Euclidean distance between two colours. The cell fields are unsigned, so they are widened to
// signed 64-bit values first; a negative difference would otherwise wrap to a huge one.
double Distance(const AwbCell& a, int64_t red, int64_t green, int64_t blue) {
  const int64_t dr = static_cast<int64_t>(a.red) - red;
  const int64_t dg = static_cast<int64_t>(a.green) - green;
  const int64_t db = static_cast<int64_t>(a.blue) - blue;
  return std::sqrt(static_cast<double>(dr * dr + dg * dg + db * db));
}

double Distance(const AwbCell& a, const AwbCell& b) { return Distance(a, b.red, b.green, b.blue); }

// Sums of every cell, quad by quad on every second line; the rest of a cell
// is skipped once it is found too dark.
template <typename Sample>
void CellPass(const AwbImage& image, uint32_t cells_x, uint32_t cells_y, uint32_t black,
              AwbCell* cells) {
  // Cells start at the active origin and all steps from there are even, so this layout holds for
  // every quad of the pass.
  const QuadLayout layout = LayoutFrom(image, image.x, image.y);
  // A quad whose mean is below twice the black level drops its whole cell. With a black level of 0
  // the limit is 0 and no cell is dropped.
  const uint64_t dark = uint64_t{2} * black;
  // 90 percent of full scale, compared with raw samples that still contain the black level: 230 at
  // 8 bits and 3686 at 12 bits.
  const auto bright = static_cast<uint32_t>(0.9 * static_cast<double>(1u << image.data_bits));
  const uint64_t quad_lines = uint64_t{cells_y} * kQuadsPerCell;
  // Walks the image in line order, so each cell collects its 32 quad lines over 32 turns of this
  // loop, and its flags and sums must survive from one turn to the next.
  for (uint64_t qy = 0; qy < quad_lines; ++qy) {
    AwbCell* row = cells + (qy / kQuadsPerCell) * cells_x;
    const uint64_t line_base = (image.y + 2 * qy) * image.pitch + image.x;
    for (uint32_t cx = 0; cx < cells_x; ++cx) {
      AwbCell& cell = row[cx];
      uint64_t base = line_base + uint64_t{cx} * kAwbCellSize;
      // The flag is tested here too, so a cell dropped on an earlier quad line costs no more
      // reads. Its partial sums are never used, since later steps skip invalid cells.
      for (uint32_t qx = 0; qx < kQuadsPerCell && cell.invalid == 0; ++qx, base += 2) {
        const Quad q = ReadQuad<Sample>(image.first, base, layout);
        const uint32_t mean = (q.red + q.green1 + q.green2 + q.blue) / 4;
        if (mean < dark) {
          cell.invalid = 1;
          break;
        }
        // A cell adds at most 32 x 32 = 1024 values per channel; 1024 x 65535 is 67107840, which
        // fits the 32-bit sums.
        cell.red += q.red;
        cell.blue += q.blue;
        // The two greens are averaged per quad, so green collects 1024 values like red and blue
        // and CellMeans can divide all three alike.
        cell.green += (q.green1 + q.green2) / 2;
        // One bright sample is enough, and the flag stays set for the cell.
        if (cell.saturated == 0 &&
            (q.red > bright || q.green1 > bright || q.green2 > bright || q.blue > bright)) {
          cell.saturated = 1;
        }
      }
    }
  }
}

// Collects the candidate colours of each of the three reference searches. Continuous tests count
// before it calls Average, which would divide by zero on an empty sum.
struct ColourSum {
  uint64_t red = 0;
  uint64_t green = 0;
  uint64_t blue = 0;
  uint64_t count = 0;

  void Add(uint64_t r, uint64_t g, uint64_t b) {
    red += r;
    green += g;
    blue += b;
    ++count;
  }
  // The average colour, integer division.
  void Average(double colour[3]) const {
    colour[0] = static_cast<double>(red / count);
    colour[1] = static_cast<double>(green / count);
    colour[2] = static_cast<double>(blue / count);
  }
};

// Replaces the sums by means above black (a mean below black is 0) and
// drops the cells whose three means are all near full scale.
void CellMeans(AwbCell* cells, uint32_t count, uint32_t black, uint32_t bits) {
  // The limit is 90 percent of the range left above black: at 12 bits with a black level of 96 it
  // is 0.9 x 4000 = 3600. A black level at or beyond full scale gives 0, because the unsigned
  // subtraction would wrap.
  const uint64_t full = uint64_t{1} << bits;
  const auto limit =
      static_cast<uint32_t>(black < full ? 0.9 * static_cast<double>(full - black) : 0.0);
  // The black level summed over the 1024 quads of a cell, so that it can be taken off the sum
  // before the division.
  const uint64_t block_black = uint64_t{kQuadsPerCell * kQuadsPerCell} * black;
  for (uint32_t i = 0; i < count; ++i) {
    AwbCell& cell = cells[i];
    if (cell.invalid != 0) continue;
    // A cell still valid has had all its quads read, so the shift by 10 is an exact division by
    // 1024. With black 16, a sum of 61440 becomes (61440 - 16384) / 1024 = 44.
    cell.red = static_cast<uint32_t>(AboveBlack(cell.red, block_black) >> 10);
    cell.green = static_cast<uint32_t>(AboveBlack(cell.green, block_black) >> 10);
    cell.blue = static_cast<uint32_t>(AboveBlack(cell.blue, block_black) >> 10);
    // A cell clipped in one or two channels stays valid, and its saturated flag can still make it
    // a candidate for SaturatedCells.
    if (cell.red > limit && cell.green > limit && cell.blue > limit) cell.invalid = 1;
  }
}

// Cells with more than two valid neighbours of a distant colour.
ColourSum EdgeCells(const AwbCell* cells, uint32_t cells_x, uint32_t cells_y, int64_t threshold) {
  ColourSum sum;
  for (uint32_t cy = 0; cy < cells_y; ++cy) {
    for (uint32_t cx = 0; cx < cells_x; ++cx) {
      const AwbCell& cell = cells[uint64_t{cy} * cells_x + cx];
      if (cell.invalid != 0) continue;
      // More than two means at least three of up to eight neighbours. A corner cell has just
      // three, so all of them must be valid and distant.
      int distant = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          // Signed arithmetic lets the neighbour index reach -1 at the first row or column, where
          // the next test rejects it.
          const int64_t ny = static_cast<int64_t>(cy) + dy;
          const int64_t nx = static_cast<int64_t>(cx) + dx;
          if (ny < 0 || nx < 0 || ny >= cells_y || nx >= cells_x) continue;
          const AwbCell& other = cells[static_cast<uint64_t>(ny) * cells_x + nx];
          if (other.invalid == 0 && Distance(cell, other) > static_cast<double>(threshold)) {
            ++distant;
          }
        }
      }
      // The cell's own colour is added, not those of its neighbours; each neighbour is judged in
      // its own turn.
      if (distant > 2) sum.Add(cell.red, cell.green, cell.blue);
    }
  }
  return sum;
}

// Second choice for the reference colour: cells with at least one sample near full scale that
// CellMeans did not drop for being bright in all three channels.
ColourSum SaturatedCells(const AwbCell* cells, uint32_t count) {
  ColourSum sum;
  for (uint32_t i = 0; i < count; ++i) {
    if (cells[i].invalid == 0 && cells[i].saturated != 0) {
      sum.Add(cells[i].red, cells[i].green, cells[i].blue);
    }
  }
  return sum;
}

// Colour clusters of the valid cells in raster order: a cell joins the
// nearest cluster closer than the threshold (which moves to the midpoint),
// or opens a new one while fewer than one per 16 cells exist.
ColourSum Clusters(const AwbCell* cells, uint32_t count, int64_t threshold) {
  AwbCluster clusters[kAwbMaxClusters];
  // At most 262144 cells give at most 16384 clusters, the size of the array.
  const uint32_t most = count / 16;
  uint32_t open = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const AwbCell& cell = cells[i];
    if (cell.invalid != 0) continue;
    // The first valid cell opens a cluster without regard to the limit, so an image of fewer than
    // 16 cells, where the limit is 0, still yields a colour.
    if (open == 0) {
      clusters[0] = {static_cast<uint16_t>(cell.red), static_cast<uint16_t>(cell.green),
                     static_cast<uint16_t>(cell.blue)};
      open = 1;
      continue;
    }
    // A cluster 10000 or more away is not found at all; nearest then keeps the value of open,
    // which means none.
    int64_t best = kClusterSearchStart;
    uint32_t nearest = open;
    for (uint32_t k = 0; k < open; ++k) {
      const double distance = Distance(cell, clusters[k].red, clusters[k].green, clusters[k].blue);
      if (distance < static_cast<double>(best)) {
        best = static_cast<int64_t>(distance);
        nearest = k;
      }
    }
    // A cell that is near no cluster is ignored once the limit is reached.
    if (nearest < open && best < threshold) {
      AwbCluster& c = clusters[nearest];
      // The midpoint gives recent cells more weight than early ones, so the result depends on the
      // raster order: a cluster at 100 that takes in 120 and then 130 moves to 110 and then 120.
      c.red = static_cast<uint16_t>((c.red + cell.red) / 2);
      c.green = static_cast<uint16_t>((c.green + cell.green) / 2);
      c.blue = static_cast<uint16_t>((c.blue + cell.blue) / 2);
    } else if (open < most) {
      clusters[open++] = {static_cast<uint16_t>(cell.red), static_cast<uint16_t>(cell.green),
                          static_cast<uint16_t>(cell.blue)};
    }
  }
  ColourSum sum;
  // Each cluster counts once however many cells joined it, so a large area of one colour does not
  // outweigh the small ones.
  for (uint32_t k = 0; k < open; ++k) sum.Add(clusters[k].red, clusters[k].green, clusters[k].blue);
  return sum;
}

// Builds the cell table with CellPass and CellMeans, takes a reference colour from the first
// search that finds one, and moves the gains towards its target. Every early return answers OK and
// leaves the gains unchanged, so an image that cannot be judged does not disturb the loop.
[[nodiscard]] int32_t Continuous(ImageProcessor* stage, const AwbImage& image) {
  ImageProcessorParams& p = stage->params;
  // Partial cells at the right and bottom are not measured: 1920 x 1080 gives 30 x 16 cells and
  // leaves out the last 56 lines.
  const auto cells_x = static_cast<uint32_t>(image.active_width / kAwbCellSize);
  const auto cells_y = static_cast<uint32_t>(image.active_height / kAwbCellSize);
  const uint32_t count = cells_x * cells_y;
  if (count == 0 || image.first == nullptr) return KVPR_OK;
  // Zeroed memory is required, because CellPass adds to the sums and tests the flags without
  // setting them first.
  auto* cells = static_cast<AwbCell*>(std::calloc(count, sizeof(AwbCell)));
  if (cells == nullptr) return KVPR_OK;

  const uint32_t black = p.ImageBlackLevel;
  if (image.sample_bytes == 1) {
    CellPass<uint8_t>(image, cells_x, cells_y, black, cells);
  } else {
    CellPass<uint16_t>(image, cells_x, cells_y, black, cells);
  }
  CellMeans(cells, count, black, image.data_bits);
  const int64_t threshold = ColourThreshold(image.data_bits);

  double reference[3];
  // The order of the searches is their priority, and a later one runs only when those before it
  // found nothing. Clusters finds a colour whenever a valid cell exists, so the last branch means
  // that all cells were dropped.
  const ColourSum edges = EdgeCells(cells, cells_x, cells_y, threshold);
  bool found = true;
  if (edges.count != 0) {
    edges.Average(reference);
  } else if (const ColourSum saturated = SaturatedCells(cells, count); saturated.count != 0) {
    saturated.Average(reference);
  } else if (const ColourSum clusters = Clusters(cells, count, threshold); clusters.count != 0) {
    clusters.Average(reference);
  } else {
    found = false;
  }
  std::free(cells);
  if (!found) return KVPR_OK;

  double target[3];
  DIRI_AWB_TargetGains(reference[0], reference[1], reference[2], target);
  // The previous gains are read back from the parameters, which are the loop's sole memory. From
  // 1.0 with a steady target of 2.0 the gain goes 1.5, 1.75, 1.875. A gain set from outside
  // becomes the next starting point.
  p.WhiteBalanceGainRed = (target[0] + p.WhiteBalanceGainRed) / 2.0;
  p.WhiteBalanceGainGreen = (target[1] + p.WhiteBalanceGainGreen) / 2.0;
  p.WhiteBalanceGainBlue = (target[2] + p.WhiteBalanceGainBlue) / 2.0;
  return KVPR_OK;
}

// ---- slots ----

using AwbFormats = FormatPairSlots<kId, kDIRI_AWBFormatPairs>;

[[nodiscard]] uint32_t AwbCheckCapability(ImageProcessor*, uint32_t) { return 1; }

// May run again on a live stage: the block is reused and cleared, not allocated twice.
[[nodiscard]] int32_t AwbInitialize(ImageProcessor* stage) {
  ImageProcessorParams& p = stage->params;
  // Zero extents count as an empty region, so the next preparation settles a centred one. A region
  // set before this call is lost.
  p.WB_roi_offset_x = 0;
  p.WB_roi_offset_y = 0;
  p.WB_roi_width = 0;
  p.WB_roi_height = 0;
  AwbEnvironment* env = Env(stage);
  if (env == nullptr) {
    env = static_cast<AwbEnvironment*>(std::malloc(sizeof(AwbEnvironment)));
    if (env == nullptr) {
      KV_LOG(KV_DL_FATAL, "DIRI_AWB: Couldn't allocate local environment structure\n");
      return KVPR_ERROR_MEMORY_ALLOCATE;
    }
    stage->private_data = env;
  }
  std::memset(env, 0, sizeof(AwbEnvironment));
  return KVPR_OK;
}

// One direction of the one-shot region: re-centred (a centred eighth, even
// values) when empty, when it no longer fits, or when the active size
// changed under a region the stage settled itself.
void SettleRegion(uint32_t size, uint32_t last_size, uint32_t last_offset, uint32_t last_extent,
                  uint32_t* offset, uint32_t* extent) {
  // A region that differs from the recorded one was set since the last preparation and survives a
  // size change as long as it fits. The sum is taken in 64 bits so that a large offset cannot wrap
  // and seem to fit.
  const bool reset = *extent == 0 ||
                     (size != last_size && *offset == last_offset && *extent == last_extent) ||
                     uint64_t{*offset} + *extent > size;
  // For a size of 1920 the extent becomes 240 and the offset 840, centred on 960. Even values keep
  // the Bayer phase of the active origin. A size below 16 gives an extent of 0, an empty region.
  if (!reset) return;
  *extent = (size / 8) & ~1u;
  *offset = static_cast<uint32_t>((uint64_t{7} * size / 16) & ~uint64_t{1});
}

[[nodiscard]] int32_t AwbPrepareProcessing(ImageProcessor* stage) {
  // AwbProcessPartition takes all it needs from the owner stage, so the contexts carry no data.
  for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
  AwbEnvironment* env = Env(stage);
  ImageBuffer* input = stage->GetInputBuffer();
  if (env == nullptr || input == nullptr) return KVPR_PROCESSOR_NOT_INITIALIZED;
  const int32_t active_width = input->dimensions.ActiveAreaWidth;
  const int32_t active_height = input->dimensions.ActiveAreaHeight;
  // Negative sizes count as 0, which settles an empty region.
  const uint32_t width = active_width > 0 ? static_cast<uint32_t>(active_width) : 0;
  const uint32_t height = active_height > 0 ? static_cast<uint32_t>(active_height) : 0;
  ImageProcessorParams& p = stage->params;
  // Each direction is settled on its own, so the width can be re-centred while the height keeps
  // its values.
  SettleRegion(width, env->active_width, env->roi_x, env->roi_width, &p.WB_roi_offset_x,
               &p.WB_roi_width);
  SettleRegion(height, env->active_height, env->roi_y, env->roi_height, &p.WB_roi_offset_y,
               &p.WB_roi_height);
  // Recorded after both calls, since SettleRegion compares with the previous values. OneShot reads
  // this copy, so a parameter changed after the preparation waits for the next image.
  env->active_width = width;
  env->active_height = height;
  env->roi_x = p.WB_roi_offset_x;
  env->roi_y = p.WB_roi_offset_y;
  env->roi_width = p.WB_roi_width;
  env->roi_height = p.WB_roi_height;
  // The whole image is measured once, on the calling thread.
  stage->active_partitions = 1;
  return KVPR_OK;
}

[[nodiscard]] int32_t AwbProcessPartition(PartitionContext* context) {
  ImageProcessor* stage = context->owner;
  AwbEnvironment* env = Env(stage);
  ImageBuffer* input = stage->GetInputBuffer();
  if (env == nullptr || input == nullptr) return KVPR_PROCESSOR_NOT_INITIALIZED;
  const ImageBufferDimensions& d = input->dimensions;
  // The cast turns a negative size into a huge one, so this test refuses it too. It must come
  // before ReadImage, whose size product relies on the limit.
  if (static_cast<uint32_t>(d.TotalWidth) > kAwbMaxImageSize ||
      static_cast<uint32_t>(d.TotalHeight) > kAwbMaxImageSize) {
    KV_LOG(KV_DL_FATAL, "ProcessPartition: image resolution out of range\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  AwbImage image{};
  const int32_t readable = ReadImage(*input, &image);
  if (readable != KVPR_OK) {
    KV_LOG(KV_DL_FATAL, "DIRI_AWB: ProcessPartition error - image does not fit its buffer\n");
    return readable;
  }
  if (stage->params.WhiteBalanceManual != 0) return OneShot(stage, *env, image);
  return Continuous(stage, image);
}

[[nodiscard]] int32_t AwbOnParameterChange(ImageProcessor* stage, const char* name) {
  const ImageProcessorParams& p = stage->params;
  // The size matters when white balance is being switched on; other parameters, and switching it
  // off, are accepted. AwbProcessPartition tests each image's size again.
  if (name != nullptr && std::strcmp(name, "DebayerWhiteBalanceEnabled") == 0 &&
      p.DebayerWhiteBalanceEnabled != 0 &&
      (p.ImageWidthFull > kAwbMaxImageSize || p.ImageHeightFull > kAwbMaxImageSize)) {
    KV_LOG(KV_DL_FATAL, "DIRI_AWB: Image dimensions are over the capabilities of AWB processor\n");
    return KVPR_INVALID_ARG;
  }
  return KVPR_OK;
}

}  // namespace

void DIRI_AWB_TargetGains(double red, double green, double blue, double gains[3]) {
  // A zero component would divide by zero, so the colour is treated as giving no correction.
  if (red == 0.0 || green == 0.0 || blue == 0.0) {
    gains[0] = gains[1] = gains[2] = 1.0;
    return;
  }
  const double mean = (red + green + blue) / 3.0;
  gains[0] = std::fmin(mean / red, kAwbMaxGain);
  gains[1] = std::fmin(mean / green, kAwbMaxGain);
  gains[2] = std::fmin(mean / blue, kAwbMaxGain);
  // Dividing by the smallest makes that gain 1 and the others at least 1, so no channel is
  // darkened. The cut to 20 comes earlier, so a result can exceed it: (1000, 1000, 10) gives 0.67,
  // 0.67 and 20, then 1, 1 and about 29.9.
  const double smallest = std::fmin(gains[0], std::fmin(gains[1], gains[2]));
  for (int i = 0; i < 3; ++i) gains[i] /= smallest;
}

// Installs the slots and allocates nothing; the private block is made by AwbInitialize. That block
// holds no pointers of its own, so the shared release function is enough for DeInitialize.
void DIRI_AWB_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = AwbFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = AwbFormats::IsInputFormatSupported;
  slots.CheckCapability = AwbCheckCapability;
  slots.Initialize = AwbInitialize;
  slots.PrepareProcessing = AwbPrepareProcessing;
  slots.ProcessPartition = AwbProcessPartition;
  slots.OnParameterChange = AwbOnParameterChange;
  slots.DeInitialize = ProcessorSlots_FreePrivateData;
}
