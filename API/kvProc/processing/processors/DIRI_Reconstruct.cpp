// The reconstruction processor (type 33): slots, kernel choice and the
// partitioning of an image. The kernels are in DIRI_Reconstruct_lines.cpp
// and DIRI_Reconstruct_samples.cpp.
#include "API/kvProc/processing/processors/DIRI_Reconstruct.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_Reconstruct_formats.gen.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

// Prepares an image for the reconstruction kernels and hands each worker its share.
// PrepareProcessing picks a kernel from the input and output format ids, checks dimensions and
// memory, derives merge values where the kernel needs them, and splits the work by pixels or by
// lines into records held in private_data. Each partition context then points at one record, and
// ProcessPartition does no more than call that record's kernel. Initialize must therefore run
// before PrepareProcessing, and the records must stay in place until the partitions have finished.
// A failed preparation leaves the contexts null, which turns processing into a no-op.
static_assert(kDIRI_ReconstructFormatPairCount == 200, "200 format pairs");

namespace {

using namespace reconstruct;

constexpr char kId[] = "DIRI_Reconstruct";

// Output format ids that select or validate a kernel when the input id alone does not settle it.
// ChooseKernel reads bits 16 to 23 of an id as the arrangement and the low byte as the bit count:
// 0x80520008 gives arrangement 0x52 and 8 bits.
constexpr uint32_t kDualSampleInterleaved8 = 0x80520008;
constexpr uint32_t kDualSampleInterleaved16 = 0x8052000A;
constexpr uint32_t kFloat32 = 0x80003020;
constexpr uint32_t kTwoComponentWide12 = 0x80AB0F0C;
constexpr uint32_t kSignedComponent12 = 0x80A05F0C;
constexpr uint32_t kFirstComponent12 = 0x80A20F0C;

// Besides limiting where line-group images may be cut, this value is passed to every kernel as
// params.group.
constexpr uint32_t kLineGroup = 16;
// Serves both as the unit a block image's height must be a multiple of and as the unit its
// partitions are cut at; the two must agree, or a partition would start inside a block.
constexpr uint32_t kBlockLines = 32;
constexpr uint32_t kSignExtendBits = 12;

// How an image is split over the workers.
enum class Split { kPixels, kEvenBands, kLineGroups, kBlocks };

// Where a line kernel's addresses point.
enum class Lines { kPairs, kBlocks, kSplitFields, kWholeImage, kMergeSequential, kSequential };

// What merge preparation a kernel takes.
enum class Merge { kNone, kTwoComponent, kTwoSample };

// The kernel chosen for one image and what its partitioning needs.
struct Choice {
  ReconstructKernel kernel = nullptr;
  Split split = Split::kPixels;
  Lines lines = Lines::kPairs;
  Merge merge = Merge::kNone;
  // Pixel ranges: input bytes from one pixel to the next, input bytes per
  // pixel in all (both planes), output bytes per pixel.
  uint32_t input_stride = 0;
  // Differs from input_stride only for planar inputs. With a stride of 2 and 4 bytes in all, 100
  // pixels need 400 input bytes, while a partition starting at pixel 10 begins 20 bytes into the
  // first plane.
  uint32_t input_pixel = 0;
  uint32_t output_pixel = 0;
  // Line layouts: lines that form a whole unit.
  uint32_t unit = 1;
  // The 0x80A... conversions cover every frame of a multi-frame input.
  bool frames = false;
};

// private_data is an array of kMaxProcessorThreads records, or null before a successful
// Initialize.
ReconstructPartition* Records(ImageProcessor* stage) {
  return static_cast<ReconstructPartition*>(stage->private_data);
}

// The description of a table row, without the lookup's message for ids
// the table lacks.
[[nodiscard]] bool Describe(uint32_t format, pixel_format_info_t* info) {
  // Linear scan that takes the first matching row. On a miss *info is left untouched, so callers
  // pass a zeroed structure.
  for (const pixel_format_row_t& row : PixelFormatTable) {
    if (row.format == format) {
      *info = row.info;
      return true;
    }
  }
  return false;
}

// Looks at the input side of the pairs only. A listed input can still lack a kernel, which
// ChooseKernel reports separately.
[[nodiscard]] bool IsListedInput(uint32_t format) {
  for (const FormatPair& pair : kDIRI_ReconstructFormatPairs) {
    if (pair.input == format) return true;
  }
  return false;
}

// An input_pixel of 0 means the pixel's bytes are contiguous, so the stride is also the full size.
// Only the planar dual-sample inputs pass their own value.
Choice Pixels(ReconstructKernel kernel, uint32_t input_stride, uint32_t output_pixel,
              Merge merge = Merge::kNone, uint32_t input_pixel = 0) {
  Choice c;
  c.kernel = kernel;
  c.split = Split::kPixels;
  c.merge = merge;
  c.input_stride = input_stride;
  c.input_pixel = input_pixel != 0 ? input_pixel : input_stride;
  c.output_pixel = output_pixel;
  return c;
}

// Leaves the byte counts at 0, because line layouts are sized from the sample width or the
// line-sequential factors in PrepareProcessing instead.
Choice LineLayout(ReconstructKernel kernel, Split split, Lines lines, uint32_t unit) {
  Choice c;
  c.kernel = kernel;
  c.split = split;
  c.lines = lines;
  c.unit = unit;
  return c;
}

// The kernel for an input format (and, where an input has several outputs,
// the output format). KVPR_UNSUPPORTED_INPUT_FORMAT for an input without a
// kernel, KVPR_UNSUPPORTED_OUTPUT_FORMAT for an output the 0x80A...
// conversions do not make.
[[nodiscard]] int32_t ChooseKernel(uint32_t input, uint32_t output, Choice* choice) {
  // Rejecting unlisted ids first means the arrangement switch below sees table inputs only, so it
  // can test a few bits rather than the whole id.
  if (!IsListedInput(input)) return KVPR_UNSUPPORTED_INPUT_FORMAT;
  const uint32_t arrangement = (input >> 16) & 0xFFu;
  const uint32_t bits = input & 0xFFu;
  // The low byte only separates 8-bit samples from wider ones; 10, 12 and 16 bits share the 16-bit
  // kernels.
  const bool eight = bits == 0x08;
  // With the top bit clear, the arrangement bits are not consulted; the sample width comes from
  // the format table.
  if ((input & 0x80000000u) == 0) {
    // A standard format (8-bit samples or 16-bit words), widened to two
    // components.
    pixel_format_info_t info{};
    if (!Describe(input, &info)) return KVPR_UNSUPPORTED_INPUT_FORMAT;
    *choice = info.bytes_per_pixel == 1 ? Pixels(ExpandToTwoComponents8, 1, 2)
                                        : Pixels(ExpandToTwoComponents16, 2, 4);
    return KVPR_OK;
  }
  switch (arrangement) {
    case 0x41:
      *choice = eight ? Pixels(MergeDualGain8, 2, 2, Merge::kTwoComponent)
                      : Pixels(MergeDualGain16, 4, 2, Merge::kTwoComponent);
      return KVPR_OK;
    // The same input has two outcomes: the matching interleaved output id keeps all samples (4 or
    // 8 bytes per pixel), while any other output merges them into one 16-bit sample.
    case 0x51:
      if (eight) {
        *choice = output == kDualSampleInterleaved8
                      ? Pixels(InterleaveDualSample8, 2, 4, Merge::kNone, 4)
                      : Pixels(MergeDualSamplePlanar8, 2, 2, Merge::kTwoSample, 4);
      } else {
        *choice = output == kDualSampleInterleaved16
                      ? Pixels(InterleaveDualSample16, 4, 8, Merge::kNone, 8)
                      : Pixels(MergeDualSamplePlanar16, 4, 2, Merge::kTwoSample, 8);
      }
      return KVPR_OK;
    case 0x52:
      *choice = eight ? Pixels(MergeDualSampleInterleaved8, 4, 2, Merge::kTwoSample)
                      : Pixels(MergeDualSampleInterleaved16, 8, 2, Merge::kTwoSample);
      return KVPR_OK;
    case 0x61:
      // An output with arrangement 0x41 and the top bit set keeps both components, 4 bytes per
      // pixel. Every other output is merged to 2 bytes per pixel.
      if (((output >> 16) & 0xFFu) == 0x41 && (output & 0x80000000u) != 0) {
        *choice = LineLayout(InterleaveLineSequential, Split::kEvenBands, Lines::kSequential, 1);
      } else {
        *choice = LineLayout(MergeDualGainLineSequential, Split::kEvenBands,
                             Lines::kMergeSequential, 1);
        // Set afterwards because LineLayout has no merge argument; without it PrepareProcessing
        // would leave the kernel's merge parameters at zero.
        choice->merge = Merge::kTwoComponent;
      }
      return KVPR_OK;
    case 0x00:
      if (input == 0x80001010) {
        *choice = output == kFloat32 ? Pixels(DecodeFloatCode12ToFloat, 2, 4)
                                     : Pixels(DecodeFloatCode12ToInt, 2, 2);
        return KVPR_OK;
      }
      if (input == 0x80004010) {
        *choice = Pixels(DecodeFloatCode16ToFloat, 2, 4);
        return KVPR_OK;
      }
      return KVPR_UNSUPPORTED_INPUT_FORMAT;
    case 0x31:
      *choice = LineLayout(eight ? LinePairsEvenUpper8 : LinePairsEvenUpper16, Split::kEvenBands,
                           Lines::kPairs, 2);
      return KVPR_OK;
    case 0x32:
      *choice = LineLayout(eight ? LinePairsEvenLower8 : LinePairsEvenLower16, Split::kEvenBands,
                           Lines::kPairs, 2);
      return KVPR_OK;
    case 0x33:
      *choice = LineLayout(Blocks8033, Split::kBlocks, Lines::kBlocks, kBlockLines);
      return KVPR_OK;
    case 0x34:
      *choice = LineLayout(Blocks8034, Split::kBlocks, Lines::kBlocks, kBlockLines);
      return KVPR_OK;
    case 0x35:
      *choice = LineLayout(Blocks8035, Split::kBlocks, Lines::kBlocks, kBlockLines);
      return KVPR_OK;
    case 0x36:
      *choice = LineLayout(Blocks8036, Split::kBlocks, Lines::kBlocks, kBlockLines);
      return KVPR_OK;
    case 0x3A:
      *choice = LineLayout(SplitFields, Split::kEvenBands, Lines::kSplitFields, 2);
      return KVPR_OK;
    // Unit 1 accepts any height. This kernel and the next get the addresses of the whole image, so
    // a partition is told apart by its line numbers alone.
    case 0x37:
      *choice = LineLayout(AlternateLines, Split::kEvenBands, Lines::kWholeImage, 1);
      return KVPR_OK;
    case 0x38:
      *choice = LineLayout(AlternateLineGroups, Split::kLineGroups, Lines::kWholeImage, 1);
      return KVPR_OK;
    // This and the following 0x80A... arrangements insist on one exact output id, so a wrong
    // output is reported as such instead of being converted to something else.
    case 0xAB:
      if (output != kFirstComponent12) return KVPR_UNSUPPORTED_OUTPUT_FORMAT;
      *choice = Pixels(KeepFirstComponent, 4, 2);
      choice->frames = true;
      return KVPR_OK;
    case 0xA0:
      if (output != kSignedComponent12) return KVPR_UNSUPPORTED_OUTPUT_FORMAT;
      *choice = Pixels(SignExtend, 2, 2);
      choice->frames = true;
      return KVPR_OK;
    case 0xA1:
    case 0xA2:
    case 0xA3:
      if (output != kTwoComponentWide12) return KVPR_UNSUPPORTED_OUTPUT_FORMAT;
      *choice = Pixels(ExpandToTwoComponents16, 2, 4);
      choice->frames = true;
      return KVPR_OK;
    default:
      // The three-component formats pass the format checks but have no
      // kernel.
      return KVPR_UNSUPPORTED_INPUT_FORMAT;
  }
}

// Saturating keeps an oversized image oversized: a wrapped product could come out small and pass
// the Capacity comparison.
[[nodiscard]] uint64_t MulSat(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Bytes reachable from a buffer's data: its reservation when it owns its
// memory, else the offset and image its owner described.
[[nodiscard]] uint64_t Capacity(const ImageBuffer& buffer) {
  if (buffer.allocated != 0) return buffer.allocated_size;
  const uint64_t image = buffer.GetImageSize();
  return image > UINT64_MAX - buffer.data_offset ? UINT64_MAX : image + buffer.data_offset;
}

// Output saturation: (input + 1) * 2^(output bits - input bits) - 1, the
// input value taken as an integer.
void ScaleSaturation(const ImageBuffer& input, ImageBuffer* output) {
  // Formats missing from the table and floating-point outputs leave the output's saturation as it
  // was.
  pixel_format_info_t in{}, out{};
  if (!Describe(input.pixel_format, &in) || !Describe(output->pixel_format, &out)) return;
  if (out.is_float != 0) return;
  // NaN and infinity count as 0. For a 12-bit input with saturation 4095 and a 16-bit output the
  // result is (4095 + 1) * 16 - 1 = 65535.
  const double value = std::isfinite(input.saturation) ? std::trunc(input.saturation) : 0.0;
  output->saturation =
      (value + 1.0) * std::ldexp(1.0, static_cast<int>(out.data_bits) - in.data_bits) - 1.0;
}

// Converts without leaving the range of uint32_t, where the cast would be undefined. The negated
// comparison also sends NaN to 0, as when a black level of 0 is multiplied by an infinite scale.
// The upper limit rounds to 2^32 as a float, so values from there on saturate.
[[nodiscard]] uint32_t ToU32(float value) {
  if (!(value > 0.0f)) return 0;
  if (value >= 4294967295.0f) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

// Bounds the offset to plus or minus 16777216, so the narrowing to 32 bits cannot change its
// value.
[[nodiscard]] int32_t ClampOffset(int64_t offset) {
  constexpr int64_t kLimit = int64_t{1} << 24;
  return static_cast<int32_t>(std::clamp(offset, -kLimit, kLimit));
}

// The merge values of one image, from the input's calibration fields.
ReconstructMergeParams PrepareMerge(const ImageBuffer& input, uint32_t output_format, Merge merge) {
  // The input's format chose the kernel, so it is in the table.
  pixel_format_info_t in{}, out{};
  (void)Describe(input.pixel_format, &in);
  // An output format missing from the table is treated as 16 bits.
  const uint32_t output_bits = Describe(output_format, &out) ? out.data_bits : 16u;
  ReconstructMergeParams p{};
  p.B = static_cast<float>(input.black_level);
  p.Lb = static_cast<float>(input.lg_black_level);
  p.Hb = static_cast<float>(input.hg_black_level);
  p.Lr = static_cast<float>(input.lg_range);
  p.Hr = static_cast<float>(input.hg_range);
  p.G = input.gain_ratio;
  // Shift that brings the input depth up to 17 bits: a 12-bit input gives s = 5, a dither mask of
  // 31 and d = G / 32. Deeper inputs use 0, which keeps the subtraction from wrapping and makes
  // the mask 0.
  p.s = in.data_bits <= 17 ? 17u - in.data_bits : 0u;
  p.dither_mask = (1u << p.s) - 1u;
  p.d = p.G / static_cast<float>(1u << p.s);
  // Multiplying a sample by G also multiplies its black level; subtracting (G - 1) * B brings the
  // black level back to B.
  p.e = (p.G - 1.0f) * p.B;
  // The merges write 16-bit samples.
  p.omax = static_cast<float>((1u << std::min(output_bits, 16u)) - 1u);
  // The divisor simplifies to Lr * G + B, so the top of the amplified low-gain range lands on
  // omax. With B = 100, Lr = 1900 and G = 2 it is 2000 * 2 - 100 = 3900.
  p.scale = p.omax / ((p.Lr + p.B) * p.G - p.e);
  p.m = p.Hr + p.B;
  // Held as a signed 64-bit value so that the differences below can go negative when a component's
  // black level is above the common one.
  const int64_t black = input.black_level;
  if (merge == Merge::kTwoComponent) {
    p.low_offset = ClampOffset(black - static_cast<int64_t>(input.lg_black_level));
    p.high_offset = ClampOffset(black - static_cast<int64_t>(input.hg_black_level));
  } else {
    // Two-sample merges do not use the separate component black levels here; both offsets are the
    // common one.
    p.low_offset = ClampOffset(black);
    p.high_offset = p.low_offset;
  }
  // The remainder is 0 to 65533, so the seed lies in 1 to 65534 and is never 0, a state a
  // shift-register generator could not leave.
  p.seed = static_cast<uint16_t>(1 + std::rand() % 65534);
  p.polynomial = kDitherPolynomial;
  // Starts one step after the seed's place in the cycle; the remainder wraps the last place to 0.
  p.dither_start = (DitherCycleIndex(p.seed) + 1u) % kDitherCycleLength;
  return p;
}

// Largest n' <= n dividing H into parts that are multiples of `unit`
// lines, else 1.
[[nodiscard]] uint32_t WholeUnitParts(uint32_t n, uint32_t height, uint32_t unit) {
  // Counts down, so the first hit is the largest. For 1088 lines, a unit of 32 and n = 4, 4 gives
  // 272 lines (not a multiple), 3 does not divide, and 2 gives 544 = 17 * 32. The fallback of 1
  // does not promise that the height is a multiple of the unit.
  for (uint32_t parts = n; parts > 1; --parts) {
    if (height % parts == 0 && (height / parts) % unit == 0) return parts;
  }
  return 1;
}

// Even line bands: the band is H div n with its lowest bit cleared, and n
// is lowered while the band has 15 lines or fewer.
[[nodiscard]] uint32_t EvenBandParts(uint32_t n, uint32_t height, uint32_t* band) {
  *band = (height / n) & ~1u;
  // For 100 lines and n = 8 the bands are 12, then 14 at n = 7, then 16 at n = 6, where the loop
  // stops. The lines lost to rounding go to the last partition, which here gets 100 - 5 * 16 = 20.
  // The test on n keeps the division from reaching zero for short images.
  while (*band <= 15 && n > 1) {
    --n;
    *band = (height / n) & ~1u;
  }
  return n;
}

using ReconstructFormats = FormatPairSlots<kId, kDIRI_ReconstructFormatPairs>;

[[nodiscard]] uint32_t ReconstructCheckCapability(ImageProcessor*, uint32_t) { return 1; }

[[nodiscard]] int32_t ReconstructInitialize(ImageProcessor* stage) {
  if (stage->private_data == nullptr) {
    stage->private_data = std::calloc(kMaxProcessorThreads, sizeof(ReconstructPartition));
    if (stage->private_data == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
  } else {
    // A repeated Initialize reuses the block and clears it, so no kernel or address from an
    // earlier image survives.
    std::memset(stage->private_data, 0, kMaxProcessorThreads * sizeof(ReconstructPartition));
  }
  return KVPR_OK;
}

// Pixel ranges: each partition gets ceil((S div n) / P) * P output bytes,
// the last one ending at S; its input starts at the same pixel.
[[nodiscard]] uint32_t SplitPixels(const Choice& c, uint32_t n, uint64_t pixels, const uint8_t* in,
                     uint8_t* out, const ReconstructParams& params, ReconstructPartition* records) {
  const uint64_t P = c.output_pixel;
  const uint64_t total = pixels * P;
  // Rounding up to whole pixels keeps a pixel from being shared by two workers. Ten pixels of 4
  // bytes over 3 workers give 40 / 3 = 13, rounded to 16: the ranges are 0-16, 16-32 and 32-40.
  const uint64_t chunk = ((total / n) + P - 1) / P * P;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t begin = std::min<uint64_t>(MulSat(i, chunk), total);
    // The clamps matter when rounding up overshoots a small image: later ranges become empty
    // instead of passing the end. The last range ends at total even when chunk is 0, because there
    // are fewer bytes than workers.
    const uint64_t end = (i + 1 == n) ? total : std::min<uint64_t>(MulSat(i + 1, chunk), total);
    ReconstructPartition& r = records[i];
    r.kernel = c.kernel;
    // begin is a multiple of P, so the division yields an exact pixel index. For planar inputs
    // this addresses the first plane; the second is reached through params.plane_offset.
    r.input = in + (begin / P) * c.input_stride;
    r.output = out + begin;
    r.output_end = out + end;
    r.params = params;
  }
  return n;
}

// Line layouts and line-sequential kernels.
[[nodiscard]] uint32_t SplitLines(const Choice& c, uint32_t n, uint32_t width, uint32_t height,
                    uint32_t sample_bytes, const uint8_t* in, uint8_t* out,
                    const ReconstructParams& base, ReconstructPartition* records) {
  uint32_t band = 0;
  switch (c.split) {
    case Split::kEvenBands:
      n = EvenBandParts(n, height, &band);
      break;
    case Split::kLineGroups:
      // Two limits apply in turn: bands of at least 16 lines, then cuts on group boundaries. For
      // 96 lines and n = 4 the even band is 24, which is no multiple of 16, so n drops to 3 with
      // 32 lines each.
      n = EvenBandParts(n, height, &band);
      n = WholeUnitParts(n, height, kLineGroup);
      band = height / n;
      break;
    case Split::kBlocks:
      n = WholeUnitParts(n, height, kBlockLines);
      band = height / n;
      break;
    // PrepareProcessing sends pixel ranges to SplitPixels, so this case only completes the switch.
    case Split::kPixels:
      break;
  }
  const size_t pitch = static_cast<size_t>(width) * sample_bytes;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t first = i * band;
    // The last partition takes all remaining lines, including an odd one that the even band left
    // out.
    const uint32_t count = (i + 1 == n) ? height - first : band;
    ReconstructPartition& r = records[i];
    r.kernel = c.kernel;
    r.params = base;
    r.params.first_line = first;
    // Inclusive. The height must not be 0 here, or this would wrap; PrepareProcessing returns
    // earlier for empty images.
    r.params.last_line = first + count - 1;
    r.params.lines = count;
    r.output_end = nullptr;
    switch (c.lines) {
      case Lines::kPairs:
        r.input = in + first * pitch;
        r.output = out + first * pitch;
        break;
      case Lines::kBlocks:
        // Source lines from 32m fill top lines from 16m and bottom lines
        // from H - 1 - 16m upwards.
        r.input = in + first * pitch;
        r.output = out + (first / 2u) * pitch;
        r.output_end = out + (height - 1u - first / 2u) * pitch;
        break;
      case Lines::kSplitFields:
        r.input = in + first * pitch;
        r.output = out + (first / 2u) * pitch;
        r.output_end = out + (height / 2u + first / 2u) * pitch;
        break;
      case Lines::kWholeImage:
        r.input = in;
        r.output = out;
        break;
      case Lines::kMergeSequential:
        r.input = in + static_cast<size_t>(first) * width * 4u;
        r.output = out + static_cast<size_t>(first) * width * 2u;
        break;
      case Lines::kSequential:
        r.input = in + static_cast<size_t>(first) * width * 4u;
        r.output = out + static_cast<size_t>(first) * width * 4u;
        break;
    }
  }
  return n;
}

[[nodiscard]] int32_t ReconstructPrepareProcessing(ImageProcessor* stage) {
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();
  ReconstructPartition* records = Records(stage);
  // Cleared before anything can fail, so a partition run after an error finds no record from the
  // previous image.
  for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
  if (records == nullptr) return KVPR_PROCESSOR_NOT_INITIALIZED;
  if (input == nullptr || output == nullptr) return KVPR_INVALID_ARG;
  std::memset(records, 0, kMaxProcessorThreads * sizeof(ReconstructPartition));
  stage->active_partitions = 1;

  const uint32_t output_format = stage->params.ProcessOutputPixelFormat;
  // Runs before the kernel is chosen, so the output's saturation may already have changed when a
  // later check fails.
  ScaleSaturation(*input, output);

  Choice c;
  const int32_t chosen = ChooseKernel(input->pixel_format, output_format, &c);
  if (chosen == KVPR_UNSUPPORTED_INPUT_FORMAT) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: unknown input data format\n");
    return chosen;
  }
  if (chosen != KVPR_OK) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: unknown output data format\n");
    return chosen;
  }

  // Negative dimensions count as 0 and end in the empty-image return instead of turning into huge
  // unsigned sizes.
  const uint32_t width = input->dimensions.TotalWidth > 0 ? input->dimensions.TotalWidth : 0;
  const uint32_t height = input->dimensions.TotalHeight > 0 ? input->dimensions.TotalHeight : 0;
  const bool line_layout = c.split != Split::kPixels;
  // Line layouts move whole units of lines: a height that is not one would
  // make the kernels read past the input and write lines twice.
  if (line_layout && height % c.unit != 0) {
    KV_LOG(KV_DL_FATAL,
           "PrepareProcessing: image height %u of format x%x is not a multiple of %u lines\n",
           height, input->pixel_format, c.unit);
    return KVPR_INVALID_REQUIREMENTS;
  }

  // Bytes the kernel reads and writes.
  uint64_t pixels = MulSat(width, height);
  // Frames are treated as one long run of pixels, so a partition boundary may fall inside any
  // frame.
  if (c.frames && input->multi_frame != 0) pixels = MulSat(pixels, input->frame_count);
  const uint32_t sample_bytes = input->bytes_per_pixel == 1 ? 1u : 2u;
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;
  if (!line_layout) {
    input_bytes = MulSat(pixels, c.input_pixel);
    output_bytes = MulSat(pixels, c.output_pixel);
  } else if (c.lines == Lines::kMergeSequential || c.lines == Lines::kSequential) {
    input_bytes = MulSat(pixels, 4);
    output_bytes = MulSat(pixels, c.lines == Lines::kSequential ? 4 : 2);
  } else {
    input_bytes = MulSat(pixels, sample_bytes);
    output_bytes = input_bytes;
  }
  // A missing buffer is an error only if bytes are to be moved; an empty image passes with null
  // memory.
  if (input_bytes != 0 && input->data == nullptr) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: input buffer holds no image memory\n");
    return KVPR_INPUT_BUFFER_NOT_ALLOCATED;
  }
  if (output_bytes != 0 && output->data == nullptr) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: output buffer holds no image memory\n");
    return KVPR_OUTPUT_BUFFER_NOT_ALLOCATED;
  }
  // The kernels get raw addresses and check nothing here, so both sizes are compared with the
  // buffers before any partition is made. A saturated size fails this test too.
  if (input_bytes > Capacity(*input)) {
    KV_LOG(KV_DL_FATAL,
           "PrepareProcessing: image of %llu bytes beyond the %llu bytes of the input buffer\n",
           static_cast<unsigned long long>(input_bytes),
           static_cast<unsigned long long>(Capacity(*input)));
    return KVPR_INVALID_ARG;
  }
  if (output_bytes > Capacity(*output)) {
    KV_LOG(KV_DL_FATAL,
           "PrepareProcessing: image of %llu bytes beyond the %llu bytes of the output buffer\n",
           static_cast<unsigned long long>(output_bytes),
           static_cast<unsigned long long>(Capacity(*output)));
    return KVPR_INVALID_ARG;
  }

  ReconstructParams params{};
  params.width = width;
  params.lines = height;
  params.last_index = height != 0 ? height - 1u : 0u;
  params.group = kLineGroup;
  params.sample_bytes = sample_bytes;
  params.bits = kSignExtendBits;
  // Planar inputs: the second plane follows the first's W x H sample pairs.
  params.plane_offset = MulSat(pixels, c.input_stride);
  // The values are computed once and copied into every record, so all partitions of an image share
  // the same seed and scale.
  if (c.merge != Merge::kNone) {
    params.merge = PrepareMerge(*input, output_format, c.merge);
    // The output black level follows the merge scale: B = 100 and a scale of 65535 / 3900 give
    // 1680 after truncation. Kernels without a merge leave it alone.
    output->black_level = ToU32(params.merge.B * params.merge.scale);
  }

  // Also protects SplitLines from a height of 0. The contexts stay null, so the single active
  // partition does nothing.
  if (output_bytes == 0) return KVPR_OK;  // nothing to move
  uint32_t n = stage->requested_workers != 0 ? stage->requested_workers : 1u;
  n = stage->PartitionsForImage(std::min(n, kMaxProcessorThreads), output_bytes);
  if (!line_layout) {
    n = SplitPixels(c, n, pixels, input->data, output->data, params, records);
  } else {
    n = SplitLines(c, n, width, height, sample_bytes, input->data, output->data, params, records);
  }
  // Only the first n contexts get a record; the rest keep the null set at the start. The splitters
  // may return fewer partitions than asked for, so n is their result.
  for (uint32_t i = 0; i < n; ++i) stage->partition_contexts[i].data = &records[i];
  stage->active_partitions = n;
  return KVPR_OK;
}

[[nodiscard]] int32_t ReconstructProcessPartition(PartitionContext* context) {
  const auto* record = static_cast<const ReconstructPartition*>(context->data);
  // A null record is the normal state after an empty image or a failed preparation, and it still
  // answers OK.
  if (record != nullptr && record->kernel != nullptr) {
    record->kernel(record->input, record->output, record->output_end, &record->params);
  }
  return KVPR_OK;
}

}  // namespace

// Fills the stage's slot table. PrepareProcessing depends on the private data that Initialize
// allocates and answers KVPR_PROCESSOR_NOT_INITIALIZED without it.
void DIRI_Reconstruct_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = ReconstructFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = ReconstructFormats::IsInputFormatSupported;
  slots.CheckCapability = ReconstructCheckCapability;
  slots.Initialize = ReconstructInitialize;
  slots.PrepareProcessing = ReconstructPrepareProcessing;
  slots.ProcessPartition = ReconstructProcessPartition;
  slots.OnParameterChange = nullptr;
  slots.DeInitialize = ProcessorSlots_FreePrivateData;
}
