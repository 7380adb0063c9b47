// The crop-and-shift processor: geometry, choice of the line conversion,
// partitions of whole lines over the workers, and the output's format,
// dimensions, black level and saturation.
#include "API/kvProc/processing/processors/DIRI_CropAndShift.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_CropAndShift_formats.gen.h"
#include "API/kvProc/processing/processors/DIRI_ImageBytes.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

// Cuts the active area out of an input image and writes it tightly packed to the output, changing
// sample depth by a shift, a dithered shift or a float scaling. Prepare reads the geometry, picks
// one conversion, settles black level, saturation and colour phase, and splits the lines into
// records kept in the processor's private data. The partition call then walks the lines of its own
// record and shares no written state with the others. Initialize must run before Prepare, and
// Prepare before the partitions, because the records and dither seeds they read are filled there.
// Plain 8-bit copies are finished inside Prepare, which leaves the partitions without a line
// function.
static_assert(kDIRI_CropAndShiftFormatPairCount == 1769, "the crop-and-shift pair list");

namespace {

constexpr char kId[] = "DIRI_CropAndShift";

// Colour filter codes the phase rule renames.
constexpr uint32_t kCfaRGGB = 1;
constexpr uint32_t kCfaBGGR = 4;
constexpr uint32_t kCfaGRBG = 5;
constexpr uint32_t kCfaGBRG = 6;
// Input formats with this colour filter carry two samples per pixel.
constexpr uint32_t kCfaTwoSamples = 16;
// Format id byte 2 (bits 16 to 23) of the line-interleaved sample layouts.
constexpr uint32_t kLayoutTwoLines = 0x61;
constexpr uint32_t kLayoutThreeLines = 0x71;
// Clears bit 4, so 0x61 and 0x71 both compare equal to kLayoutTwoLines after masking. One test
// therefore recognises both line-interleaved layouts on the input side.
constexpr uint32_t kLayoutMask = 0xEF;

// The result is null before Initialize and again after DeInitialize, so callers test it before
// use.
CropShiftEnvironment* Env(ImageProcessor* stage) {
  return static_cast<CropShiftEnvironment*>(stage->private_data);
}

// ---- samples ----

enum class Kind : uint8_t { kNone, kU8, kU16, kU32, kF32, kS8, kS16 };

// The float flag is tested before the sign, and the depth picks the narrowest container that holds
// the sample: 10 unsigned bits give kU16. Signed samples deeper than 16 bits have no kind, so
// Choose finds no conversion for them and no sample is written.
[[nodiscard]] Kind KindOf(const pixel_format_info_t& info) {
  if (info.is_float != 0) return Kind::kF32;
  if (info.is_signed != 0) {
    if (info.data_bits <= 8) return Kind::kS8;
    if (info.data_bits <= 16) return Kind::kS16;
    return Kind::kNone;
  }
  if (info.data_bits <= 8) return Kind::kU8;
  if (info.data_bits <= 16) return Kind::kU16;
  return Kind::kU32;
}

// Bytes of one sample, by the data bits.
[[nodiscard]] uint32_t SampleBytes(const pixel_format_info_t& info) {
  if (info.data_bits <= 8) return 1;
  if (info.data_bits <= 16) return 2;
  return 4;
}

// Samples of one line of `pixels` pixels of a format carrying several
// samples per pixel.
[[nodiscard]] uint64_t SamplesPerLine(uint64_t pixels, uint32_t storage_bits) {
  // Up to 16 storage bits a sample counts as one byte, above that as two. 640 pixels at 16 bits
  // give 640 * 16 / 8 = 1280 samples, and at 48 bits 640 * 48 / 16 = 1920.
  return storage_bits <= 16 ? pixels * storage_bits / 8 : pixels * storage_bits / 16;
}

// ---- geometry ----

struct Geometry {
  bool valid;       // no negative size in the input's dimensions
  uint64_t x;       // left offset X (doubled for several samples per pixel)
  uint64_t right;   // right part R
  uint64_t y;       // top offset Y
  // Not part of any line or offset computation; it serves the test for an image that needs no
  // work.
  uint64_t bottom;  // bottom part B
  uint64_t e;       // input line length E, in samples
  uint64_t w;       // output line length W, in samples
  uint64_t h;       // output lines H
};

// Sums the border parts on each side of the active area, then turns pixels into samples where a
// pixel carries several. Example: left 8, active 640, right 8 give E = 656 and W = 640. With
// 16-bit storage and several samples on both sides, outside the line-interleaved layouts, they
// become E = 1312, X = 16 and W = 1280.
Geometry ReadGeometry(const ImageBufferDimensions& d, uint32_t input_format,
                      const pixel_format_info_t& in, uint32_t output_format,
                      const pixel_format_info_t& out) {
  Geometry g{};
  const int32_t parts[] = {d.Area0Left,   d.Area1Left,   d.Area2Left,       d.Area3Left,
                           d.Area4Left,   d.Area5Left,   d.ActiveAreaWidth, d.Area5Right,
                           d.Area4Right,  d.Area3Right,  d.Area2Right,      d.Area1Right,
                           d.Area0Right,  d.Area0Top,    d.Area1Top,        d.Area2Top,
                           d.Area3Top,    d.Area4Top,    d.Area5Top,        d.ActiveAreaHeight,
                           d.Area5Bottom, d.Area4Bottom, d.Area3Bottom,     d.Area2Bottom,
                           d.Area1Bottom, d.Area0Bottom};
  g.valid = true;
  // Tested before the sums because a negative part cast to uint64_t would become a huge offset. An
  // invalid geometry is returned with its sizes still zero, and Prepare refuses it through the
  // valid flag.
  for (int32_t part : parts) {
    if (part < 0) g.valid = false;
  }
  if (!g.valid) return g;
  auto u = [](int32_t v) { return static_cast<uint64_t>(v); };
  g.x = u(d.Area0Left) + u(d.Area1Left) + u(d.Area2Left) + u(d.Area3Left) + u(d.Area4Left) +
        u(d.Area5Left);
  g.right = u(d.Area5Right) + u(d.Area4Right) + u(d.Area3Right) + u(d.Area2Right) +
            u(d.Area1Right) + u(d.Area0Right);
  g.y =
      u(d.Area0Top) + u(d.Area1Top) + u(d.Area2Top) + u(d.Area3Top) + u(d.Area4Top) + u(d.Area5Top);
  g.bottom = u(d.Area5Bottom) + u(d.Area4Bottom) + u(d.Area3Bottom) + u(d.Area2Bottom) +
             u(d.Area1Bottom) + u(d.Area0Bottom);
  g.e = g.x + u(d.ActiveAreaWidth) + g.right;
  g.w = u(d.ActiveAreaWidth);
  g.h = u(d.ActiveAreaHeight);

  const bool input_several = in.multi_component != 0 || in.cfa_type == kCfaTwoSamples;
  if (input_several) {
    // In the line-interleaved layouts one line holds one sample per pixel, so E stays equal to the
    // pixel count.
    if (((input_format >> 16) & kLayoutMask) != kLayoutTwoLines) {
      g.e = SamplesPerLine(g.e, in.storage_bits);
    }
    g.x *= 2;
  }
  if (out.multi_component != 0 || in.cfa_type == kCfaTwoSamples) {
    const uint32_t layout = (output_format >> 16) & 0xFFu;
    // Here the samples of a pixel lie on separate lines, so the number of lines grows and W stays
    // in pixels. A height of 480 becomes 960 lines for two samples and 1440 for three.
    if (layout == kLayoutTwoLines) {
      g.h *= 2;
    } else if (layout == kLayoutThreeLines) {
      g.h *= 3;
    } else {
      g.w = SamplesPerLine(g.w, out.storage_bits);
    }
  }
  return g;
}

// ---- conversion ----

enum class Rule : uint8_t { kUnchanged, kUp, kDown, kFloat };

// At most one of line, dither and scaling is set, and none for a byte copy. A default-constructed
// value means that no conversion exists: Prepare still updates format and dimensions, but leaves
// the samples, black level and saturation as they are.
struct Conversion {
  bool converts = false;    // false: geometry and format only, no sample written
  bool copy_bytes = false;  // same-depth 8-bit copy, done while preparing
  CropShiftLineFn line = nullptr;
  CropShiftDitherFn dither = nullptr;
  CropShiftScalingFn scaling = nullptr;
  uint32_t shift = 0;
  Rule rule = Rule::kUnchanged;
};

Conversion Line(CropShiftLineFn line, uint32_t shift, Rule rule) {
  Conversion c;
  c.converts = true;
  c.line = line;
  c.shift = shift;
  c.rule = rule;
  return c;
}

// The shift stays 0 because float conversions take their factor from the scaling parameters, which
// Prepare computes from saturation and ImageBitDepth.
Conversion Scaling(CropShiftScalingFn scaling) {
  Conversion c;
  c.converts = true;
  c.scaling = scaling;
  c.rule = Rule::kFloat;
  return c;
}

// The conversion by input kind, output kind and data bits. Unsigned 32-bit
// samples into 8 or 16 bits and the signed samples shift like the unsigned
// ones (arithmetically right for signed samples).
Conversion Choose(Kind in, Kind out, uint32_t fi, uint32_t fo, bool dithering) {
  // At most one of the two is non-zero: 8 to 12 bits gives up = 4 and down = 0, 12 to 8 the
  // reverse.
  const uint32_t up = fo > fi ? fo - fi : 0;
  const uint32_t down = fi > fo ? fi - fo : 0;
  // Shifting a 32-bit value by 32 or more is undefined in C++, so such depth pairs get no
  // conversion.
  if (up >= 32 || down >= 32) return {};
  if ((in == Kind::kU8 && out == Kind::kU8) || (in == Kind::kS8 && out == Kind::kS8)) {
    Conversion c;
    c.converts = true;
    c.copy_bytes = true;
    return c;
  }
  if (out == Kind::kF32) {
    switch (in) {
      case Kind::kU8:
        return Scaling(CropShift_U8ToF32);
      case Kind::kU16:
        return Scaling(CropShift_U16ToF32);
      case Kind::kU32:
        return Scaling(CropShift_U32ToF32);
      case Kind::kF32:
        return Scaling(CropShift_F32ToF32);
      default:
        return {};
    }
  }
  // Float input converts to float, handled above, or to unsigned 32 bits. Other outputs receive
  // geometry and format without samples.
  if (in == Kind::kF32) {
    if (out == Kind::kU32) return Scaling(CropShift_F32ToU32);
    return {};
  }
  switch (in) {
    case Kind::kU8:
      if (out == Kind::kU16) return Line(CropShift_U8ToU16Up, up, Rule::kUp);
      if (out == Kind::kU32) return Line(CropShift_U8ToU32Up, up, Rule::kUp);
      break;
    case Kind::kU16:
      if (out == Kind::kU8) return Line(CropShift_U16ToU8Down, down, Rule::kDown);
      if (out == Kind::kU32) return Line(CropShift_U16ToU32Up, up, Rule::kUp);
      if (out == Kind::kU16) {
        if (fo < fi) return Line(CropShift_U16Down, down, Rule::kDown);
        if (fo == fi) return Line(CropShift_CopyU16, 0, Rule::kUnchanged);
        // Dithering applies just to this case, unsigned 16-bit containers gaining depth. Other
        // conversions ignore the parameter.
        if (!dithering) return Line(CropShift_U16Up, up, Rule::kUp);
        Conversion c;
        c.converts = true;
        c.dither = CropShift_DitherU16;
        c.shift = up;
        c.rule = Rule::kUp;
        return c;
      }
      break;
    case Kind::kU32:
      if (out == Kind::kU32) {
        return fo >= fi ? Line(CropShift_U32Up, up, Rule::kUp)
                        : Line(CropShift_U32Down, down, Rule::kDown);
      }
      if (out == Kind::kU16) return Line(CropShift_U32ToU16Down, down, Rule::kDown);
      if (out == Kind::kU8) return Line(CropShift_U32ToU8Down, down, Rule::kDown);
      break;
    case Kind::kS8:
      if (out == Kind::kS16) return Line(CropShift_S8ToS16Up, up, Rule::kUp);
      break;
    case Kind::kS16:
      if (out == Kind::kS8) return Line(CropShift_S16ToS8Down, down, Rule::kDown);
      if (out == Kind::kS16) {
        if (fo < fi) return Line(CropShift_S16Down, down, Rule::kDown);
        // A copy does not interpret the sign bit, so the unsigned 16-bit copy serves signed
        // samples as well.
        if (fo == fi) return Line(CropShift_CopyU16, 0, Rule::kUnchanged);
        return Line(CropShift_S16Up, up, Rule::kUp);
      }
      break;
    default:
      break;
  }
  return {};
}

// Converting a double outside the target range to an integer is undefined, so both ends are
// clamped first. The negated comparison also sends NaN to 0, which can arise when a black level of
// 0 is multiplied by an infinite factor.
[[nodiscard]] uint32_t TruncateToU32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967296.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

// ---- colour phase ----

// The colour filter found at the first output pixel when the crop starts at
// (x, y) of a pattern with code c.
[[nodiscard]] uint32_t PhaseCorrectedCfa(uint32_t c, uint64_t x, uint64_t y) {
  // Shifting a 2x2 pattern by an even distance reproduces it, so parity alone decides. For RGGB,
  // dropping one column makes the first row start G R and the second B G, which is GRBG.
  const bool x_odd = (x & 1u) != 0;
  const bool y_odd = (y & 1u) != 0;
  if (c == kCfaRGGB || c == kCfaBGGR || c == kCfaGRBG || c == kCfaGBRG) {
    if (x_odd && y_odd) {
      switch (c) {
        case kCfaRGGB:
          return kCfaBGGR;
        case kCfaBGGR:
          return kCfaRGGB;
        case kCfaGRBG:
          return kCfaGBRG;
        default:
          return kCfaGRBG;
      }
    }
    if (x_odd) {
      switch (c) {
        case kCfaRGGB:
          return kCfaGRBG;
        case kCfaGRBG:
          return kCfaRGGB;
        case kCfaBGGR:
          return kCfaGBRG;
        default:
          return kCfaBGGR;
      }
    }
    if (y_odd) {
      switch (c) {
        case kCfaRGGB:
          return kCfaGBRG;
        case kCfaGBRG:
          return kCfaRGGB;
        case kCfaBGGR:
          return kCfaGRBG;
        default:
          return kCfaBGGR;
      }
    }
    return c;
  }
  if (c >= 8 && c <= 11) {
    // These four codes depend on whether the offset is a multiple of 4, not on its parity. With x
    // = 5 and y = 4 only the horizontal table applies, and code 8 becomes 10.
    const bool x4 = (x % 4) != 0;
    const bool y4 = (y % 4) != 0;
    if (x4 && y4) {
      // Equals the across table followed by the down table: 8 goes to 10, then to 9. The three
      // tables must stay consistent with each other when one is edited.
      static constexpr uint32_t kSwap[4] = {9, 8, 11, 10};
      return kSwap[c - 8];
    }
    if (x4) {
      static constexpr uint32_t kAcross[4] = {10, 11, 8, 9};
      return kAcross[c - 8];
    }
    if (y4) {
      static constexpr uint32_t kDown[4] = {11, 10, 9, 8};
      return kDown[c - 8];
    }
  }
  return c;
}

// ---- slots ----

using CropFormats = FormatPairSlots<kId, kDIRI_CropAndShiftFormatPairs>;

// Accepts every capability query without looking at its arguments.
[[nodiscard]] uint32_t CropCheckCapability(ImageProcessor*, uint32_t) { return 1; }

// Callable again on an initialized stage: the second call clears the partition records but keeps
// the seed buffer and its capacity, so that memory is reused rather than leaked. The stage owns
// the environment until DeInitialize frees it.
[[nodiscard]] int32_t CropInitialize(ImageProcessor* stage) {
  CropShiftEnvironment* env = Env(stage);
  if (env == nullptr) {
    env = static_cast<CropShiftEnvironment*>(std::calloc(1, sizeof(CropShiftEnvironment)));
    if (env == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
    stage->private_data = env;
  } else {
    std::memset(env->partitions, 0, sizeof(env->partitions));
  }
  return KVPR_OK;
}

// No partition holds work, and the one left runs on the calling thread: an
// image that is refused or needs nothing wakes no worker.
void ClearPartitionData(ImageProcessor* stage) {
  for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
  stage->active_partitions = 1;
}

// Room for one dither seed per line.
[[nodiscard]] bool ReserveSeeds(CropShiftEnvironment* env, size_t lines) {
  // The buffer only grows. Zero lines succeed without allocating, so the seeds pointer may still
  // be null after a successful call.
  if (env->seed_capacity >= lines) return true;
  void* grown = std::realloc(env->seeds, lines * sizeof(uint16_t));
  // A failed realloc leaves the old block valid, so pointer and capacity stay untouched and
  // DeInitialize can still free it.
  if (grown == nullptr) return false;
  env->seeds = static_cast<uint16_t*>(grown);
  env->seed_capacity = lines;
  return true;
}

// Works in a fixed order: formats and geometry, size checks, conversion, the renamed format, then
// samples, records and output description. The checks on formats and sizes come before the first
// write to the output, so an image refused by them leaves it unchanged.
[[nodiscard]] int32_t CropPrepareProcessing(ImageProcessor* stage) {
  CropShiftEnvironment* env = Env(stage);
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();
  // Runs before the first return, so a refused image cannot leave the records of the previous
  // image attached to the partitions.
  ClearPartitionData(stage);
  if (env == nullptr || input == nullptr || output == nullptr)
    return KVPR_PROCESSOR_NOT_INITIALIZED;

  // 1-2. Formats and geometry.
  pixel_format_info_t in{};
  if (ImageBuffer::GetPixelInfoFromFormat(input->pixel_format, &in) != KVPR_OK ||
      in.data_bits == 0) {
    KV_LOG(KV_DL_FATAL, "ProcessPartition: input unknown cfa pattern\n");
    return KVPR_UNKNOWN_CFA_PATTERN;
  }
  const uint32_t output_format = output->pixel_format;
  pixel_format_info_t out{};
  if (ImageBuffer::GetPixelInfoFromFormat(output_format, &out) != KVPR_OK || out.data_bits == 0) {
    KV_LOG(KV_DL_FATAL, "ProcessPartition: output unknown cfa pattern\n");
    return KVPR_UNKNOWN_CFA_PATTERN;
  }
  const ImageBufferDimensions dims = input->dimensions;
  const Geometry g = ReadGeometry(dims, input->pixel_format, in, output_format, out);

  // 3. Nothing to do: the image already is its active area, in place.
  if (g.valid && input->data == output->data && input->pixel_format == output_format && g.x == 0 &&
      g.right == 0 && g.y == 0 && g.bottom == 0) {
    return KVPR_OK;
  }

  // The lines must lie inside both buffers.
  const uint32_t in_bytes = SampleBytes(in);
  const uint32_t out_bytes = SampleBytes(out);
  const uint64_t frames = input->multi_frame != 0 ? input->frame_count : 1;
  using Wide = unsigned __int128;
  // The products of line length, line count and sample size can exceed 64 bits for extreme
  // dimensions. In 128 bits they cannot wrap to a small value that would pass the size check.
  const Wide lines = Wide{g.h} * frames;
  Wide in_need = 0;
  Wide out_need = 0;
  // With no lines or an empty line nothing is read or written. The guard also keeps lines - 1 from
  // wrapping below zero.
  if (g.w != 0 && lines != 0) {
    // Counts up to the last sample read, not to the end of its input line. With X = 8, E = 100, Y
    // = 2, W = 80, 10 lines and one byte per sample it is 8 + 100 * 11 + 80 = 1188 bytes.
    in_need = (Wide{g.x} + Wide{g.e} * (Wide{g.y} + lines - 1) + g.w) * in_bytes;
    out_need = lines * g.w * out_bytes;
  }
  // The limits on W and on the line count make the narrowing casts below lossless.
  if (!g.valid || g.w > UINT32_MAX || lines > UINT32_MAX || in_need > DIRI_ImageBytesHeld(*input) ||
      out_need > DIRI_ImageBytesHeld(*output)) {
    KV_LOG(KV_DL_FATAL,
           "DIRI_CropAndShift: PrepareProcessing error - image does not fit its "
           "buffers\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  const auto total_lines = static_cast<uint32_t>(lines);
  const auto w = static_cast<uint32_t>(g.w);

  // 4-6. First samples, conversion, output black level and saturation.
  const uint8_t* source = input->data != nullptr
                              ? input->data + input->data_offset + (g.x + g.e * g.y) * in_bytes
                              : nullptr;
  // A buffer without memory gives a null pointer. The output description is then still computed,
  // while the copy and the partitions skip the samples.
  uint8_t* destination = output->data != nullptr ? output->data + output->data_offset : nullptr;
  const uint32_t fi = in.data_bits;
  const uint32_t fo = out.data_bits;
  const Conversion conversion =
      Choose(KindOf(in), KindOf(out), fi, fo, stage->params.Dithering != 0);

  const double saturation = input->saturation;
  const uint32_t black = input->black_level;
  double out_saturation = saturation;
  uint32_t out_black = black;
  CropShiftScaling scaling{};
  switch (conversion.rule) {
    case Rule::kUnchanged:
      break;
    case Rule::kUp:
      // The saturation is the highest value, so one is added to obtain the number of levels before
      // scaling and removed afterwards: 255 shifted up by 4 gives 256 * 16 - 1 = 4095. The
      // downward rule reverses it, 4096 / 16 - 1 = 255.
      out_saturation =
          (saturation + 1.0) * std::ldexp(1.0, static_cast<int>(conversion.shift)) - 1.0;
      out_black = black << conversion.shift;
      break;
    case Rule::kDown:
      out_saturation =
          (saturation + 1.0) / std::ldexp(1.0, static_cast<int>(conversion.shift)) - 1.0;
      out_black = black >> conversion.shift;
      break;
    case Rule::kFloat: {
      const uint32_t depth = stage->params.ImageBitDepth;
      scaling.c = std::ldexp(1.0f, depth > 255 ? 255 : static_cast<int>(depth));
      // A saturation of 0 (not known) is taken as 1.
      const float sat = saturation != 0.0 ? static_cast<float>(saturation) : 1.0f;
      // Maps the input saturation to 2 to the power ImageBitDepth. With depth 8 and saturation
      // 4095, k is 256 / 4095, so a black level of 256 becomes 16.004 and is stored as 16, and the
      // output saturation is 256.
      scaling.k = scaling.c / sat;
      out_saturation = scaling.c;
      out_black = TruncateToU32(static_cast<double>(black) * static_cast<double>(scaling.k));
      break;
    }
  }

  // 8 (first half). The output format, renamed when the crop origin moves
  // the colour phase; nothing is written when no format has that name.
  uint32_t new_format = output_format;
  const uint32_t c = out.cfa_type;
  // For input with several samples per pixel X was doubled and is even, so there only the vertical
  // offset can trigger the renaming.
  if (c != 0 && ((g.x & 1u) != 0 || (g.y & 1u) != 0)) {
    pixel_format_info_t renamed = out;
    renamed.cfa_type = PhaseCorrectedCfa(c, g.x, g.y);
    if (ImageBuffer::GetFormatFromPixelInfo(renamed, &new_format) != KVPR_OK) {
      KV_LOG(KV_DL_FATAL, "PrepareProcessing error: kvAPI format not supported\n");
      return KVPR_UNSUPPORTED_INPUT_FORMAT;
    }
  }

  // 5. The same-depth 8-bit copy happens here, line by line.
  if (conversion.copy_bytes && source != nullptr && destination != nullptr) {
    for (uint32_t line = 0; line < total_lines; ++line) {
      // memmove, because a crop may run within one buffer where source and destination lines
      // overlap. Samples are one byte here, so E and W serve directly as byte counts.
      std::memmove(destination + static_cast<size_t>(line) * w, source + line * g.e, w);
    }
  }

  // 6-7. Partitions of whole lines; the dither seeds of every line are drawn
  // here, on the calling thread, in line order.
  const bool dithering = conversion.dither != nullptr;
  if (dithering) {
    if (!ReserveSeeds(env, total_lines)) return KVPR_ERROR_MEMORY_ALLOCATE;
    for (uint32_t line = 0; line < total_lines; ++line) {
      // Yields 1 to 65534, so neither 0 nor 65535 is used as a seed. Each seed belongs to an image
      // line rather than to a partition, so the dither does not depend on how many workers share
      // the image.
      env->seeds[line] = static_cast<uint16_t>(std::rand() % 65534 + 1);
    }
  }
  uint32_t t = stage->workers_started != 0 ? stage->requested_workers : 1;
  if (t == 0) t = 1;
  if (t > kMaxProcessorThreads) t = kMaxProcessorThreads;
  // out_need was checked against the output buffer above.
  t = stage->PartitionsForImage(t, static_cast<uint64_t>(out_need));
  // Lines cropped within the same memory move towards its start: one pass,
  // front to back, never overwrites a line before it is read.
  if (source != nullptr && destination != nullptr && in_need != 0) {
    const auto in_begin = reinterpret_cast<uintptr_t>(source);
    // in_need is measured from the start of the image data, so the bytes before the first source
    // sample are taken off to get the end of the range really read.
    const uintptr_t in_end =
        in_begin + static_cast<uintptr_t>(in_need) - (g.x + g.e * g.y) * in_bytes;
    const auto out_begin = reinterpret_cast<uintptr_t>(destination);
    const uintptr_t out_end = out_begin + static_cast<uintptr_t>(out_need);
    if (in_begin < out_end && out_begin < in_end) t = 1;
  }
  // Rounded down to an even count, with the last partition taking the remainder. 101 lines over 4
  // partitions give 24, 24, 24 and 29.
  uint32_t g_lines = (total_lines / t) & ~1u;
  // Drops partitions until each has at least 16 lines or one is left. 40 lines start at 4
  // partitions with 10 lines, go through 3 with 12, and stop at 2 with 20.
  while (t > 1 && g_lines <= 15) {
    --t;
    g_lines = (total_lines / t) & ~1u;
  }
  const bool partitions_work =
      conversion.converts && !conversion.copy_bytes && source != nullptr && destination != nullptr;
  for (uint32_t i = 0; i < t; ++i) {
    CropShiftPartition& record = env->partitions[i];
    // Resets the record first, so that no line function or pointer from the previous image
    // survives when this image has no partition work.
    record = CropShiftPartition{};
    const uint32_t first = g_lines * i;
    record.lines = (i + 1 == t) ? total_lines - first : g_lines;
    record.source_line = g.e;
    record.samples = w;
    record.shift = conversion.shift;
    record.input_bits = fi;
    record.output_bits = fo;
    record.source_sample_bytes = in_bytes;
    record.destination_sample_bytes = out_bytes;
    if (partitions_work) {
      record.line = conversion.line;
      record.dither = conversion.dither;
      record.scaling = conversion.scaling;
      record.source = source + static_cast<size_t>(first) * g.e * in_bytes;
      record.destination = destination + static_cast<size_t>(first) * w * out_bytes;
    }
    record.scaling_params = scaling;
    if (dithering) {
      // The dithered conversion is limited to depths of at most 16 bits, so these values fit
      // uint16_t. Going from 10 to 12 bits gives full_scale 1023, saturated 4095 and mask 3.
      record.dither_params.full_scale = static_cast<uint16_t>((1u << fi) - 1u);
      record.dither_params.saturated = static_cast<uint16_t>((1u << fo) - 1u);
      record.dither_params.mask = static_cast<uint16_t>((1u << conversion.shift) - 1u);
      record.dither_params.taps = kCropShiftDitherTaps;
      record.dither_params.output_bits = fo;
      record.dither_params.input_bits = fi;
      record.dither_params.samples = w;
      // The pointer is offset to the partition's first line, so the partition indexes its seeds
      // from 0.
      record.seeds = env->seeds != nullptr ? env->seeds + first : nullptr;
    }
    // The context borrows a record that lives inside the environment. It stays usable until the
    // next Prepare rewrites it or DeInitialize frees the environment.
    stage->partition_contexts[i].data = &record;
  }
  stage->active_partitions = t;

  // 8 (second half). Output format, dimensions, black level, saturation.
  if (new_format != output_format) (void)output->SetFormat(new_format);  // always OK
  ImageBufferDimensions cropped = output->dimensions;
  const int32_t readout = cropped.ReadoutLayout;
  // Zeroes the border parts, since the output consists of the active area alone, and carries over
  // just the readout layout. Width and height come from the input dimensions in pixels, not from W
  // and H, which may count samples and interleaved lines.
  cropped = ImageBufferDimensions{};
  cropped.ReadoutLayout = readout;
  cropped.ActiveAreaWidth = dims.ActiveAreaWidth;
  cropped.TotalWidth = dims.ActiveAreaWidth;
  cropped.ActiveAreaHeight = dims.ActiveAreaHeight;
  cropped.TotalHeight = dims.ActiveAreaHeight;
  cropped.LinePadding = 0;
  output->dimensions = cropped;
  output->black_level = out_black;
  output->saturation = out_saturation;
  return KVPR_OK;
}

// Runs the record's one conversion line by line. The source advances by the full input line E and
// so skips the borders, while the destination advances by W and ends up packed. A missing record,
// or one without a function, counts as success with nothing to do.
[[nodiscard]] int32_t CropProcessPartition(PartitionContext* context) {
  const auto* record = static_cast<const CropShiftPartition*>(context->data);
  if (record == nullptr) return KVPR_OK;
  const size_t source_step = record->source_line * record->source_sample_bytes;
  const size_t destination_step =
      static_cast<size_t>(record->samples) * record->destination_sample_bytes;
  if (record->scaling != nullptr) {
    const uint8_t* source = record->source;
    uint8_t* destination = record->destination;
    for (uint32_t line = 0; line < record->lines; ++line) {
      record->scaling(destination, source, record->samples, &record->scaling_params);
      source += source_step;
      destination += destination_step;
    }
  }
  if (record->line != nullptr) {
    const uint8_t* source = record->source;
    uint8_t* destination = record->destination;
    for (uint32_t line = 0; line < record->lines; ++line) {
      record->line(destination, source, record->shift, record->samples);
      source += source_step;
      destination += destination_step;
    }
  }
  if (record->dither != nullptr && record->seeds != nullptr) {
    const uint8_t* source = record->source;
    uint8_t* destination = record->destination;
    // A local copy, because the record is read-only here and the seed changes with every line.
    CropShiftDither dither = record->dither_params;
    for (uint32_t line = 0; line < record->lines; ++line) {
      dither.seed = record->seeds[line];
      record->dither(destination, source, &dither);
      source += source_step;
      destination += destination_step;
    }
  }
  return KVPR_OK;
}

[[nodiscard]] int32_t CropDeInitialize(ImageProcessor* stage) {
  CropShiftEnvironment* env = Env(stage);
  // The seeds must go before the environment that holds their pointer. Clearing private_data
  // afterwards lets a later Initialize allocate afresh, and a repeated call finds nothing to free.
  if (env != nullptr) std::free(env->seeds);
  std::free(env);
  stage->private_data = nullptr;
  return KVPR_OK;
}

}  // namespace

// Must run before the slots are used. No parameter-change handler is installed: Dithering and
// ImageBitDepth are read during each Prepare, so a new value takes effect with the next image
// prepared.
void DIRI_CropAndShift_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = CropFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = CropFormats::IsInputFormatSupported;
  slots.CheckCapability = CropCheckCapability;
  slots.Initialize = CropInitialize;
  slots.PrepareProcessing = CropPrepareProcessing;
  slots.ProcessPartition = CropProcessPartition;
  slots.OnParameterChange = nullptr;
  slots.DeInitialize = CropDeInitialize;
}
