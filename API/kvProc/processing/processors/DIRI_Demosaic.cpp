// The demosaic stage (type 32): its ten slots, its working environment and
// the per-image preparation (checks, buffers, border lines, coefficient
// table, partitions, output description). The per-pixel work is the
// engine's (DIRI_Demosaic_Engine.cpp).
#include "API/kvProc/processing/processors/DIRI_Demosaic.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/processors/DIRI_Demosaic_formats.gen.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// Stops the build when the generated format table gains or loses a pair, so that a change to the
// table is noticed here.
static_assert(kDIRI_DemosaicFormatPairCount == 610, "the demosaic stage converts 610 pairs");

namespace {

constexpr const char* kId = "DIRI_Demosaic";
// Line reported by the colour-filter lookup failure of the format check.
constexpr int kLineCfaLookup = 786;
constexpr size_t kAlignment = 32;

// Null before DemosaicInitialize and after DemosaicDeInitialize, so the slots test the result
// before using it.
DemosaicEnv* Env(ImageProcessor* stage) { return static_cast<DemosaicEnv*>(stage->private_data); }

// Decides whether BuildDemosaicCoefficients replaces the colour matrix with a grey mix. It accepts
// more formats than HasSixteenPixelStride, so some mono outputs still use lines in multiples of 4
// pixels.
[[nodiscard]] bool IsMonoOutput(uint32_t format) {
  switch (format) {
    case 0x01080001:  // Mono8
    case 0x01100003:  // Mono10
    case 0x01100005:  // Mono12
    case 0x01100025:  // Mono14
    case 0x01100007:  // Mono16
    case 0x80000009:
    case 0x8000000B:
    case 0x8000000D:
    case 0x8000000F:
      return true;
    default:
      return false;
  }
}

// The Mono8 .. Mono16 outputs whose lines are 16-pixel multiples.
[[nodiscard]] bool HasSixteenPixelStride(uint32_t format) {
  switch (format) {
    case 0x01080001:
    case 0x01100003:
    case 0x01100005:
    case 0x01100025:
    case 0x01100007:
      return true;
    default:
      return false;
  }
}

// Entry times 16384, rounded half away from zero, saturated to 16 bits.
[[nodiscard]] int16_t FixedPoint(double value) {
  // NaN and out-of-range values are settled before the cast, which is undefined for them. An entry
  // of 2.0 arrives as 32768 and is stored as 32767.
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r <= -32768.0) return -32768;
  if (r >= 32767.0) return 32767;
  return static_cast<int16_t>(r);
}

// Values beyond the float range become infinities explicitly, because the plain conversion is
// undefined for them.
float ToFloat(double value) {
  if (std::isnan(value)) return static_cast<float>(value);
  if (value > FLT_MAX) return INFINITY;
  if (value < -FLT_MAX) return -INFINITY;
  return static_cast<float>(value);
}

using Matrix4 = double[4][4];

// M := X M.
void MultiplyColorMatrix(const Matrix4 x, Matrix4 m) {
  // The product is built in a separate array because m is still being read. Its size is taken from
  // r, since m is a pointer inside this function. Later calls act after earlier ones on a colour
  // vector, so the order of calls is the order of the pipeline.
  double r[4][4];
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0.0;
      for (int k = 0; k < 4; ++k) sum += x[i][k] * m[k][j];
      r[i][j] = sum;
    }
  }
  std::memcpy(m, r, sizeof(r));
}

// Brightens a matrix in which some input colour adds up to less than 1 over the red, green and
// blue rows. The smallest positive column sum sets the factor: 0.5 gives q = 2 and a scale of 2 x
// 1.1 = 2.2. With sums of 1 or more, q does not exceed 1 and the matrix stays as it is.
void NormalizeColorMatrix(Matrix4 m) {
  double q = -INFINITY;
  for (int c = 0; c < 3; ++c) {
    const double reciprocal = 1.0 / (m[0][c] + m[1][c] + m[2][c]);
    // A NaN reciprocal is taken up and then kept, since later comparisons with it are false. The
    // test q > 1 then fails too, and BuildDemosaicCoefficients refuses the matrix in its finite
    // check.
    if (reciprocal > q || std::isnan(reciprocal)) q = reciprocal;
  }
  if (q > 1.0) {
    const double q2 = q * std::pow(1.1, q - 1.0);
    if (q2 > 1.0) {
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) m[i][j] *= q2;
      }
    }
  }
}

// y(a)/a of the curve that is linear below 0.018 of full scale, a p-th power
// above it, and maps full scale to itself.
double GammaGain(double a, double p, double v) {
  const double z0 = 0.018;
  const double z0p = std::pow(z0, p);
  // Scales both branches so that the gain at full scale is 1: with a = v the power branch reduces
  // to d x (1 - z0p + p x z0p). At 0.018 the two branches give the same gain, so the curve has no
  // step there.
  const double d = 1.0 / (p * z0p + 1.0 - z0p);
  // The linear branch has a constant gain and does not divide by a, so a = 0 is handled here.
  if (a / v < z0) return p * std::pow(z0, p - 1.0) * d;
  return v * d * (std::pow(a / v, p) - z0p + p * z0p) / a;
}

// Lines count from 0, so GRBG and RGGB have red on the even lines. Other patterns answer true, and
// a failed lookup is treated as cfa type 0.
[[nodiscard]] bool RedOnOddLines(uint32_t pattern_format) {
  uint32_t cfa = 0;
  if (ImageBuffer::GetCfaTypeFromPixelFormat(pattern_format, &cfa) != KVPR_OK) cfa = 0;
  return !(cfa == KV_PF_CFA_GRBG || cfa == KV_PF_CFA_RGGB);
}

// Repeats one value over the lanes of a vector-shaped table member.
template <typename T>
void Fill(T* lanes, size_t count, T value) {
  for (size_t i = 0; i < count; ++i) lanes[i] = value;
}

void* AllocateAligned(size_t bytes) { return AlignedAlloc(bytes, kAlignment); }

// ---- slots ----

[[nodiscard]] int32_t DemosaicIsCapableProcessingFormats(ImageProcessor* stage, uint32_t input, uint32_t output) {
  // The pattern is checked before the pair table so that a failed lookup or an unknown pattern
  // gets its own error code. KV_PF_CFA_NONE passes this step, which leaves the decision on such
  // inputs to the table.
  uint32_t cfa = 0;
  const int32_t lookup = ImageBuffer::GetCfaTypeFromPixelFormat(input, &cfa);
  if (lookup != KVPR_OK) {
    KV_LOG(KV_DL_FATAL,
           "Fatal error: Expected KVPR_OK in:../API/kvProc/processing/processors/Demosaic/"
           "DIRI_Demosaic:%s line:%d\n",
           "IsCapableProcessingFormats", kLineCfaLookup);
    return lookup;
  }
  if (cfa != KV_PF_CFA_NONE && cfa != KV_PF_CFA_RGGB && cfa != KV_PF_CFA_BGGR &&
      cfa != KV_PF_CFA_GRBG && cfa != KV_PF_CFA_GBRG) {
    KV_LOG(KV_DL_FATAL, "DIRI_Demosaic: IsCapableProcessingFormats unknown cfa pattern\n");
    return KVPR_UNKNOWN_CFA_PATTERN;
  }
  return stage->IsFormatSupported(kId, input, output, kDIRI_DemosaicFormatPairs,
                                  kDIRI_DemosaicFormatPairCount);
}

// Searches the same pair table as DemosaicIsCapableProcessingFormats, but hands on the output
// pointer in place of a fixed output format.
[[nodiscard]] int32_t DemosaicIsInputFormatSupported(ImageProcessor* stage, uint32_t input, uint32_t* output) {
  return stage->IsFormatSupported(kId, input, output, kDIRI_DemosaicFormatPairs,
                                  kDIRI_DemosaicFormatPairCount);
}

[[nodiscard]] uint32_t DemosaicCheckCapability(ImageProcessor*, uint32_t) { return 1; }

// Can be called again: an existing environment and coefficient block are kept, while the
// parameters set below return to their defaults. If the coefficient block cannot be allocated, the
// environment stays attached to the stage, where DemosaicDeInitialize releases it.
[[nodiscard]] int32_t DemosaicInitialize(ImageProcessor* stage) {
  DemosaicEnv* env = Env(stage);
  if (env == nullptr) {
    // The zeroed block matters: null pointers and zero capacities tell DemosaicPrepareProcessing
    // that nothing is allocated yet, and they make its calls to free harmless.
    env = static_cast<DemosaicEnv*>(std::calloc(1, sizeof(DemosaicEnv)));
    if (env == nullptr) {
      KV_LOG(KV_DL_FATAL, "DIRI_Demosaic: Couldn't allocate local environment structure\n");
      return KVPR_ERROR_MEMORY_ALLOCATE;
    }
    stage->private_data = env;
  }
  ImageProcessorParams& p = stage->params;
  p.WhiteBalanceGainRed = 1.0;
  p.WhiteBalanceGainGreen = 1.0;
  p.WhiteBalanceGainBlue = 1.0;
  p.ColorCorrectionMatrix00 = 1.0;
  p.ColorCorrectionMatrix01 = 0.0;
  p.ColorCorrectionMatrix02 = 0.0;
  p.ColorCorrectionMatrix03 = 0.0;
  p.ColorCorrectionMatrix10 = 0.0;
  p.ColorCorrectionMatrix11 = 1.0;
  p.ColorCorrectionMatrix12 = 0.0;
  p.ColorCorrectionMatrix13 = 0.0;
  p.ColorCorrectionMatrix20 = 0.0;
  p.ColorCorrectionMatrix21 = 0.0;
  p.ColorCorrectionMatrix22 = 1.0;
  p.ColorCorrectionMatrix23 = 0.0;
  p.ColorCorrectionMatrix30 = 0.0;
  p.ColorCorrectionMatrix31 = 0.0;
  p.ColorCorrectionMatrix32 = 1.0;
  p.ColorCorrectionMatrix33 = 0.0;
  p.ColorCorrectionMatrixNorm = 0;

  env->gamma_intensity = 0.47;
  env->gamma_color = 0.8;
  env->sharpening = 1.0;

  if (env->coefficients == nullptr) {
    env->coefficients =
        static_cast<DemosaicCoefficients*>(AllocateAligned(sizeof(DemosaicCoefficients)));
    if (env->coefficients == nullptr) {
      KV_LOG(KV_DL_FATAL, "DIRI_Demosaic: Couldn't allocate local environment structure\n");
      return KVPR_ERROR_MEMORY_ALLOCATE;
    }
    // The aligned allocation is cleared by hand, so the table holds defined values before the
    // first image is prepared.
    std::memset(env->coefficients, 0, sizeof(DemosaicCoefficients));
  }
  stage->can_output_to_external = 1;
  stage->minimum_width = kDemosaicMinWidth;
  stage->minimum_height = kDemosaicMinHeight;
  return KVPR_OK;
}

// Copies the whole group of settings whichever parameter changed, ignoring the name. The
// coefficients are built from the environment, so a new value takes effect at the next
// DemosaicPrepareProcessing after this call. Before initialisation there is nowhere to copy to,
// and the call still answers OK.
[[nodiscard]] int32_t DemosaicOnParameterChange(ImageProcessor* stage, const char*) {
  DemosaicEnv* env = Env(stage);
  if (env == nullptr) return KVPR_OK;
  const ImageProcessorParams& p = stage->params;
  env->gain_red = p.WhiteBalanceGainRed;
  env->gain_green = p.WhiteBalanceGainGreen;
  env->gain_blue = p.WhiteBalanceGainBlue;
  env->sharpening = p.SharpeningStrength;
  env->gamma_intensity = p.GammaCorrectionIntensity;
  env->gamma_color = p.GammaCorrectionColor;
  const double m[4][4] = {
      {p.ColorCorrectionMatrix00, p.ColorCorrectionMatrix01, p.ColorCorrectionMatrix02,
       p.ColorCorrectionMatrix03},
      {p.ColorCorrectionMatrix10, p.ColorCorrectionMatrix11, p.ColorCorrectionMatrix12,
       p.ColorCorrectionMatrix13},
      {p.ColorCorrectionMatrix20, p.ColorCorrectionMatrix21, p.ColorCorrectionMatrix22,
       p.ColorCorrectionMatrix23},
      {p.ColorCorrectionMatrix30, p.ColorCorrectionMatrix31, p.ColorCorrectionMatrix32,
       p.ColorCorrectionMatrix33}};
  std::memcpy(env->matrix, m, sizeof(m));
  // Only bit 0 switches normalisation on, and alpha below keeps its low 16 bits, so 0x1FFFF
  // becomes 0xFFFF.
  env->normalize = static_cast<uint8_t>(p.ColorCorrectionMatrixNorm & 1u);
  env->alpha = static_cast<uint16_t>(p.RGBAlpha & 0xFFFFu);
  return KVPR_OK;
}

// Where the active area lies in the input and how its borders are made.
struct InputLayout {
  int64_t first_column;  // of the active area
  int64_t first_line;
  uint32_t padding;      // 4: synthesised borders, 0: margin pixels
  bool swap_lines;       // the pattern starts one line later
};

// An input without margins, or one whose Area4 margins hold at least 4
// columns on each side and 2 lines above and below (all left and top areas
// precede the active area); every other layout is refused.
[[nodiscard]] bool ReadLayout(const ImageBufferDimensions& d, InputLayout* layout) {
  const int32_t lefts[] = {d.Area0Left, d.Area1Left, d.Area2Left, d.Area3Left, d.Area4Left,
                           d.Area5Left};
  const int32_t rights[] = {d.Area0Right, d.Area1Right, d.Area2Right, d.Area3Right, d.Area4Right,
                            d.Area5Right};
  const int32_t tops[] = {d.Area0Top, d.Area1Top, d.Area2Top, d.Area3Top, d.Area4Top, d.Area5Top};
  const int32_t bottoms[] = {d.Area0Bottom, d.Area1Bottom, d.Area2Bottom,
                             d.Area3Bottom, d.Area4Bottom, d.Area5Bottom};
  // The sums are 64-bit so that six 32-bit margins plus the active size cannot overflow before
  // they are compared with the total.
  int64_t left = 0, right = 0, top = 0, bottom = 0;
  bool any = false;
  for (int i = 0; i < 6; ++i) {
    if (lefts[i] < 0 || rights[i] < 0 || tops[i] < 0 || bottoms[i] < 0) return false;
    left += lefts[i];
    right += rights[i];
    top += tops[i];
    bottom += bottoms[i];
    any = any || lefts[i] != 0 || rights[i] != 0 || tops[i] != 0 || bottoms[i] != 0;
  }
  const int64_t w = d.ActiveAreaWidth;
  const int64_t h = d.ActiveAreaHeight;
  // Input may be larger than margins and active area together; what is left over lies to the right
  // and below and is not used.
  if (left + w + right > d.TotalWidth || top + h + bottom > d.TotalHeight) return false;
  layout->first_column = left;
  layout->first_line = top;
  if (!any) {
    layout->padding = kDemosaicPaddingColumns;
    layout->swap_lines = false;
    return true;
  }
  // The 4 columns and 2 lines are what DemosaicPrepareProcessing reads around the active area when
  // it takes real pixels for the borders in place of synthesised ones.
  if (d.Area4Left < 4 || d.Area4Right < 4 || d.Area4Top < 2 || d.Area4Bottom < 2) return false;
  // The column pattern is kept only when the active area starts on an even
  // column.
  if ((left & 1) != 0) return false;
  layout->padding = 0;
  // After an odd number of top lines the active area starts on the pattern's second line. The
  // input format is then replaced by PatternOneLineDown instead of the image being refused.
  layout->swap_lines = (top & 1) != 0;
  return true;
}

// The same-depth format of the pattern one line further down.
[[nodiscard]] uint32_t PatternOneLineDown(uint32_t format) {
  pixel_format_info_t info{};
  if (ImageBuffer::GetPixelInfoFromFormat(format, &info) != KVPR_OK) return format;
  // Dropping the first line swaps the two rows of the 2 x 2 cell: GRBG is G R over B G, so one
  // line down it reads B G over G R, which is BGGR. The mapping works in pairs, so applying it
  // twice returns the original pattern. Formats without one of these patterns come back unchanged.
  switch (info.cfa_type) {
    case KV_PF_CFA_GRBG: info.cfa_type = KV_PF_CFA_BGGR; break;
    case KV_PF_CFA_BGGR: info.cfa_type = KV_PF_CFA_GRBG; break;
    case KV_PF_CFA_RGGB: info.cfa_type = KV_PF_CFA_GBRG; break;
    case KV_PF_CFA_GBRG: info.cfa_type = KV_PF_CFA_RGGB; break;
    default: return format;
  }
  uint32_t swapped = format;
  if (ImageBuffer::GetFormatFromPixelInfo(info, &swapped) != KVPR_OK) return format;
  return swapped;
}

// Grows a 32-byte aligned buffer to `bytes`; false (buffer absent) when the
// allocation fails.
[[nodiscard]] bool Grow(uint8_t** buffer, size_t* capacity, size_t bytes) {
  // A buffer that is large enough is reused, so it grows to the largest image seen. Otherwise the
  // old block is freed before the new one is requested; its contents are not carried over.
  if (*buffer != nullptr && *capacity >= bytes) return true;
  std::free(*buffer);
  *buffer = static_cast<uint8_t*>(AllocateAligned(bytes));
  *capacity = *buffer != nullptr ? bytes : 0;
  return *buffer != nullptr;
}

// Runs the checks and builds the coefficient table before it touches the buffers, then lays out
// the lines, converts the border lines and cuts the image into partitions for
// DemosaicProcessPartition. It needs DemosaicInitialize to have succeeded, since the table is
// copied into the block allocated there. A later allocation failure returns with the environment
// partly updated, and the next call sets the geometry anew.
[[nodiscard]] int32_t DemosaicPrepareProcessing(ImageProcessor* stage) {
  DemosaicEnv* env = Env(stage);
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();
  if (env == nullptr || env->coefficients == nullptr) return KVPR_PROCESSOR_NOT_INITIALIZED;
  if (input == nullptr || output == nullptr) return KVPR_INVALID_ARG;

  // 1. The image.
  const ImageBufferDimensions dims = input->dimensions;
  const int32_t w = dims.ActiveAreaWidth;
  const int32_t h = dims.ActiveAreaHeight;
  const int32_t g = dims.TotalWidth;
  const uint32_t input_format = input->pixel_format;
  const uint32_t output_format = output->pixel_format;
  pixel_format_info_t in_info{}, out_info{};
  if (ImageBuffer::GetPixelInfoFromFormat(input_format, &in_info) != KVPR_OK ||
      ImageBuffer::GetPixelInfoFromFormat(output_format, &out_info) != KVPR_OK) {
    return KVPR_UNKNOWN_DATA_FORMAT;
  }
  const uint32_t b = in_info.data_bits;
  // The working depth is the input depth capped at 12 bits: 16-bit input works at 12, 10-bit input
  // at 10.
  const uint32_t c = std::min<uint32_t>(b, 12);
  // An external output buffer takes precedence over the image's own data. The result may be null;
  // a null pointer passes the alignment test below and is reported by its own check further down.
  uint8_t* destination = output->external_output != nullptr
                             ? output->external_output
                             : (output->data != nullptr ? output->data + output->data_offset
                                                        : nullptr);

  // 2. The checks, in order.
  if ((w & 1) != 0) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: error Output image width must be even\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  if ((h & 1) != 0) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: error Output image height must be even\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  if (h < static_cast<int32_t>(kDemosaicMinHeight)) {
    KV_LOG(KV_DL_FATAL,
           "PrepareProcessing: error Output image height must be higher that "
           "MIN_INPUT_IMAGE_HEIGHT\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  if (w < static_cast<int32_t>(kDemosaicMinWidth)) {
    KV_LOG(KV_DL_FATAL,
           "PrepareProcessing: error Output image width must be higher that "
           "MIN_INPUT_IMAGE_WIDTH\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  if ((reinterpret_cast<uintptr_t>(destination) & 0xF) != 0) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: error output buffer pointer is not aligned to 0x10\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  if ((g & 1) != 0) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: error Input image has to be aligned by 2\n");
    return KVPR_INVALID_REQUIREMENTS;
  }

  // The memory both images need.
  if (input->data == nullptr) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: error input buffer has no data\n");
    return KVPR_INPUT_BUFFER_NOT_ALLOCATED;
  }
  if (destination == nullptr) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: error output buffer has no data\n");
    return KVPR_OUTPUT_BUFFER_NOT_ALLOCATED;
  }
  // ReadLayout comes before the casts to unsigned below. Once it accepts the layout, the total
  // width and height are at least as large as the positive active size, so neither can turn into a
  // huge number.
  InputLayout layout{};
  if (!ReadLayout(dims, &layout)) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: error Input image margins are not supported\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  const uint32_t bpp = in_info.bytes_per_pixel;
  // Bytes from one stored line to the next, worked out in 64 bits. A negative padding would wrap
  // here, and the next condition refuses it first.
  const uint64_t pitch = uint64_t(uint32_t(g)) * bpp + uint64_t(int64_t(dims.LinePadding));
  if (dims.LinePadding < 0 || bpp == 0 ||
      (input->allocated != 0 &&
       input->data_offset + pitch * uint64_t(uint32_t(dims.TotalHeight)) > input->allocated_size)) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: error Input image exceeds its buffer\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  const uint32_t out_bpp = out_info.bytes_per_pixel;
  const uint32_t d = DemosaicOutputStride(output_format, static_cast<uint32_t>(w));
  const uint64_t out_bytes = uint64_t{d} * uint32_t(h) * out_bpp;
  if (output->external_output == nullptr && output->allocated != 0 &&
      output->data_offset + out_bytes > output->allocated_size) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: error Output image exceeds its buffer\n");
    return KVPR_INVALID_REQUIREMENTS;
  }

  // The coefficient table (built first so that a refused image changes
  // nothing).
  const uint32_t pattern = layout.swap_lines ? PatternOneLineDown(input_format) : input_format;
  uint32_t black = stage->params.ImageBlackLevel;
  // Brings the black level down to the 12-bit working scale: for 16-bit input, 256 becomes 16.
  if (b > 12) black >>= (b - 12);
  alignas(32) DemosaicCoefficients table;
  if (!BuildDemosaicCoefficients(*env, black, b, pattern, output_format, out_info.data_bits,
                                 &table)) {
    KV_LOG(KV_DL_FATAL,
           "PrepareProcessing: error GammaCorrectionIntensity must be above 0 and the colour "
           "matrix finite and not zero\n");
    return KVPR_INVALID_REQUIREMENTS;
  }

  // 3. Line geometry and buffers.
  const uint32_t width = static_cast<uint32_t>(w);
  const uint32_t height = static_cast<uint32_t>(h);
  // Two bytes a pixel plus 16, rounded up to a multiple of 64: a width of 640 needs 1296 bytes and
  // gets 1344.
  const uint64_t wide_line_size = (2 * uint64_t{width} + 16 + 63) / 64 * 64;
  // Sizes no allocation could hold are refused before any arithmetic wraps.
  if (wide_line_size > (uint64_t{1} << 30) || pitch > (uint64_t{1} << 31) ||
      wide_line_size * (uint64_t{height} + 4) > (uint64_t{1} << 46)) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: ERROR: allocation of inter_buffer size:%dbytes\n",
           -1);
    return KVPR_ERROR_MEMORY_ALLOCATE;
  }
  const uint32_t line_size = static_cast<uint32_t>(wide_line_size);
  env->line_size = line_size;
  env->plane_size = line_size / 2;
  // Two extra lines above the image and two below. Image line y is therefore stored at index y +
  // 2, an offset that the border and partition pointers below rely on.
  env->line_count = height + 4;
  env->colour_line_size = 4 * line_size;
  const size_t inter_bytes = size_t{line_size} * env->line_count;
  if (env->inter_buffer == nullptr || env->inter_capacity < inter_bytes) {
    // The start of the block is what must be freed, not inter_buffer, which points past the
    // leading spare bytes. The fields are cleared at once so that a failed allocation leaves no
    // stale pointer behind for the next call or for DemosaicDeInitialize.
    std::free(env->inter_allocation);
    env->inter_allocation = nullptr;
    env->inter_buffer = nullptr;
    env->inter_capacity = 0;
    auto* block = static_cast<uint8_t*>(AllocateAligned(inter_bytes + 2 * kDemosaicSpareBytes));
    if (block == nullptr) {
      KV_LOG(KV_DL_FATAL, "PrepareProcessing: ERROR: allocation of inter_buffer size:%dbytes\n",
             static_cast<int>(inter_bytes));
      return KVPR_ERROR_MEMORY_ALLOCATE;
    }
    // Only the spare bytes need a value; the lines are written before they
    // are read (columns past W + 3 reach no output pixel), and untouched
    // pages of a large buffer are never brought in.
    std::memset(block, 0, kDemosaicSpareBytes);
    std::memset(block + kDemosaicSpareBytes + inter_bytes, 0, kDemosaicSpareBytes);
    env->inter_allocation = block;
    env->inter_buffer = block + kDemosaicSpareBytes;
    env->inter_capacity = inter_bytes;
  }
  const size_t rgb_bytes = size_t{env->colour_line_size} * env->line_count;
  if (!Grow(&env->inter_buffer_rgb, &env->rgb_capacity, rgb_bytes)) {
    KV_LOG(KV_DL_FATAL, "PrepareProcessing: ERROR: allocation inter_buffer_rgb size:%dbytes\n",
           static_cast<int>(rgb_bytes));
    return KVPR_ERROR_MEMORY_ALLOCATE;
  }
  // Made anew for each image and left null when the margins supply the borders, which is how the
  // border step below knows whether it has scratch space.
  std::free(env->inter_buffer_raw);
  env->inter_buffer_raw = nullptr;
  if (layout.padding != 0) {
    env->inter_buffer_raw = static_cast<uint16_t*>(AllocateAligned(line_size));
    if (env->inter_buffer_raw == nullptr) {
      KV_LOG(KV_DL_FATAL, "PrepareProcessing: ERROR: allocation inter_buffer_raw\n");
      return KVPR_ERROR_MEMORY_ALLOCATE;
    }
  }

  // The geometry every partition shares.
  DemosaicPartition image{};
  image.left_padding = layout.padding;
  image.right_padding = layout.padding;
  // With real margins the lines start 4 columns before the active area. ReadLayout has required at
  // least 4 there, so this cannot become negative; without margins the start is column 0.
  image.first_column = static_cast<int32_t>(layout.first_column) - (layout.padding == 0 ? 4 : 0);
  // Points at the first active line but at column 0 of the stored image. The column offset stays
  // apart in first_column, and line_at adds it.
  const uint8_t* first_line = input->data + input->data_offset + uint64_t(layout.first_line) * pitch;
  image.input_line = first_line;
  image.input_pitch_pixels = static_cast<uint32_t>(g);
  image.input_pitch_bytes = static_cast<uint32_t>(pitch);
  image.plane_size = env->plane_size;
  image.line_size = line_size;
  image.colour_line_size = env->colour_line_size;
  image.output_format = output_format;
  image.input_format = pattern;
  image.working_bits = c;
  image.input_bits = b;
  image.output_bits = out_info.data_bits;
  image.input_bytes_per_pixel = bpp;
  image.width = width;
  image.height = height;
  image.coefficients = env->coefficients;
  image.output = destination;
  image.output_stride = d;
  image.padding_columns = kDemosaicPaddingColumns;
  image.first_inner_line = kDemosaicFirstInnerLine;

  // 4. The border lines.
  auto line_at = [&](int64_t y) {
    return first_line + y * static_cast<int64_t>(pitch) + int64_t{image.first_column} * bpp;
  };
  {
    DemosaicPartition border = image;
    border.scratch = env->inter_buffer_raw;
    border.scratch_capacity = env->inter_buffer_raw != nullptr ? line_size : 0;
    uint8_t* inter = env->inter_buffer;
    const size_t last = size_t{height + 2} * line_size;
    if (layout.padding != 0) {
      ConvertInputLine(&border, inter, line_at(2), nullptr);
      ConvertInputLine(&border, inter + line_size, line_at(1), nullptr);
      ConvertInputLine(&border, inter + last, line_at(h - 2), line_at(h - 4));
      ConvertInputLine(&border, inter + last + line_size, line_at(h - 3), line_at(h - 5));
    } else {
      // The margin holds at least two lines above and below, so the true neighbours -2, -1, h and
      // h + 1 can be read.
      ConvertInputLine(&border, inter, line_at(-2), nullptr);
      ConvertInputLine(&border, inter + line_size, line_at(-1), nullptr);
      ConvertInputLine(&border, inter + last, line_at(h), nullptr);
      ConvertInputLine(&border, inter + last + line_size, line_at(h + 1), nullptr);
    }
  }

  // 5. The coefficient table.
  std::memcpy(env->coefficients, &table, sizeof(table));

  // 6. Partitions of whole lines.
  const uint32_t requested = stage->requested_workers;
  uint32_t n = requested == 0 ? 1 : std::min<uint32_t>(requested, kMaxProcessorThreads);
  n = stage->PartitionsForImage(n, out_bytes);
  // Rounded down to an even count so that each partition starts on the same row of the colour
  // pattern.
  uint32_t m = (height / n) & ~1u;
  // Gives up partitions until one holds at least 16 lines. For 100 lines and 8 workers the sizes
  // run 12, 14 and then 16 at n = 6; five partitions take 16 lines and the last takes the
  // remaining 20.
  while (m <= 15 && n > 1) {
    --n;
    m = (height / n) & ~1u;
  }
  for (uint32_t i = 0; i < n; ++i) {
    DemosaicPartition& part = env->partitions[i];
    part = image;
    const uint32_t first = i * m;
    part.partition_lines = (i + 1 < n) ? m : height - (n - 1) * m;
    part.lines_per_partition = m;
    part.partition_index = i;
    part.input_line = first_line + uint64_t{first} * pitch;
    part.inter_line = env->inter_buffer + size_t{first + 2} * line_size;
    part.colour_line = env->inter_buffer_rgb + size_t{first + 2} * env->colour_line_size;
    // Scratch memory belongs to the partition index and is kept between images, so it is replaced
    // only when the lines become longer.
    if (env->scratch[i] == nullptr || env->scratch_capacity[i] < line_size) {
      std::free(env->scratch[i]);
      env->scratch[i] = static_cast<uint16_t*>(AllocateAligned(line_size));
      env->scratch_capacity[i] = env->scratch[i] != nullptr ? line_size : 0;
      if (env->scratch[i] == nullptr) {
        KV_LOG(KV_DL_FATAL, "PrepareProcessing: ERROR: allocation inter_buffer_raw size:%dbytes\n",
               static_cast<int>(line_size));
        return KVPR_ERROR_MEMORY_ALLOCATE;
      }
    }
    part.scratch = env->scratch[i];
    part.scratch_capacity = env->scratch_capacity[i];
    // The inner-line ring is an optimisation: without it the worker uses
    // inter_buffer.
    const size_t ring_bytes = size_t{kDemosaicRingLines} * line_size;
    if (env->ring[i] == nullptr || env->ring_capacity[i] < ring_bytes) {
      std::free(env->ring[i]);
      env->ring[i] = static_cast<uint8_t*>(AllocateAligned(ring_bytes));
      env->ring_capacity[i] = env->ring[i] != nullptr ? ring_bytes : 0;
    }
    part.ring = env->ring[i];
    const uint32_t lines = part.partition_lines;
    // Converts the first two and last two lines of the partition into the shared buffer on the
    // preparing thread. Lines next to a partition boundary are then present before processing
    // starts, whichever partition runs first.
    for (uint32_t j : {0u, 1u, lines - 2, lines - 1}) {
      ConvertInputLine(&part, part.inter_line + size_t{j} * line_size, line_at(first + j),
                       nullptr);
    }
    // The context points into the environment itself, so it stays valid until the environment is
    // freed.
    stage->partition_contexts[i].data = &part;
  }
  stage->active_partitions = n;

  // 7. The output.
  // a dimensions store always answers OK
  (void)output->SetDimensionsSimple(w, h, static_cast<int32_t>((d - width) * out_bpp));
  output->black_level = 0;
  // The largest value of the output depth, 4095 for 12 bits.
  output->saturation = std::ldexp(1.0, static_cast<int>(out_info.data_bits)) - 1.0;
  return KVPR_OK;
}

// Works from its own partition record, taken as const. A context without a record, as
// DemosaicDeInitialize leaves it, is answered with an error.
[[nodiscard]] int32_t DemosaicProcessPartition(PartitionContext* context) {
  const auto* part = static_cast<const DemosaicPartition*>(context->data);
  if (part == nullptr) return KVPR_PROCESSING_ERROR;
  ProcessDemosaicPartition(part);
  return KVPR_OK;
}

// Copes with a stage that was never or only partly initialised, as freeing null does nothing. The
// environment goes last because it holds the other pointers, and the contexts are cleared because
// they pointed into it.
[[nodiscard]] int32_t DemosaicDeInitialize(ImageProcessor* stage) {
  KV_LOG(KV_DL_TRACE, "DIRI_Demosaic DeInitialize\n");
  DemosaicEnv* env = Env(stage);
  if (env != nullptr) {
    std::free(env->inter_allocation);
    env->inter_allocation = nullptr;
    env->inter_buffer = nullptr;
    env->inter_capacity = 0;
    std::free(env->inter_buffer_rgb);
    env->inter_buffer_rgb = nullptr;
    env->rgb_capacity = 0;
    std::free(env->inter_buffer_raw);
    env->inter_buffer_raw = nullptr;
    for (uint32_t i = 0; i < kMaxProcessorThreads; ++i) {
      std::free(env->scratch[i]);
      env->scratch[i] = nullptr;
      env->scratch_capacity[i] = 0;
      std::free(env->ring[i]);
      env->ring[i] = nullptr;
      env->ring_capacity[i] = 0;
    }
    std::free(env->coefficients);
    env->coefficients = nullptr;
    std::free(env);
  }
  stage->private_data = nullptr;
  for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
  return KVPR_OK;
}

}  // namespace

// Rounds a line up in pixels: a width of 642 becomes 656 for the Mono8 to Mono16 formats and 644
// for the others. The preparation uses the result for both the size check and the reported
// padding, so the two agree.
uint32_t DemosaicOutputStride(uint32_t output_format, uint32_t width) {
  const uint32_t multiple = HasSixteenPixelStride(output_format) ? 16 : 4;
  return (width + multiple - 1) / multiple * multiple;
}

// Turns the settings into the table the engine works with: a fixed-point colour matrix, detail
// gains and a rational fit of the gamma curve. The refusals happen before k is written, so a false
// result leaves it untouched.
bool BuildDemosaicCoefficients(const DemosaicEnv& env, uint32_t black_level, uint32_t input_bits,
                               uint32_t pattern_format, uint32_t output_format,
                               uint32_t output_bits, DemosaicCoefficients* k) {
  const double p = env.gamma_intensity;
  // Written as a negated comparison so that a NaN is refused together with zero and negative
  // values.
  if (!(p > 0.0)) return false;
  const uint32_t c = std::min<uint32_t>(input_bits, 12);
  const double v = std::ldexp(1.0, static_cast<int>(c));

  // 1-2. The colour pipeline on column vectors (red, green, blue, 1).
  const double r_black = black_level / 4096.0;
  // Stretches the span from black to 0.999 of full scale to a length of 1: black 256 is 0.0625,
  // which gives a factor of 1 / 0.9365, about 1.068.
  const double s = 1.0 / (0.999 - r_black);
  double m[4][4] = {{1, 0, 0, 1 - r_black}, {0, 1, 0, 1 - r_black}, {0, 0, 1, 1 - r_black},
                    {0, 0, 0, 1}};
  const double stretch[4][4] = {{s, 0, 0, 0}, {0, s, 0, 0}, {0, 0, s, 0}, {0, 0, 0, 1}};
  MultiplyColorMatrix(stretch, m);
  const double gains[4][4] = {
      {env.gain_red, 0, 0, 0}, {0, env.gain_green, 0, 0}, {0, 0, env.gain_blue, 0}, {0, 0, 0, 1}};
  MultiplyColorMatrix(gains, m);
  double colour[4][4];
  if (IsMonoOutput(output_format)) {
    // Mono output ignores the user's matrix. The three rows are equal, so the colour differences
    // formed further down come out as zero apart from rounding.
    const double mono[4][4] = {
        {0.33, 0.33, 0.33, 0}, {0.33, 0.33, 0.33, 0}, {0.33, 0.33, 0.33, 0}, {0, 0, 0, 1}};
    std::memcpy(colour, mono, sizeof(mono));
  } else {
    for (int r = 0; r < 4; ++r) {
      for (int col = 0; col < 3; ++col) colour[r][col] = env.matrix[r][col];
      // The offset column is given on a 12-bit scale and follows the working depth: at 10 bits it
      // is multiplied by 1024 / 4096, a quarter.
      colour[r][3] = env.matrix[r][3] * v / 4096.0;
    }
  }
  MultiplyColorMatrix(colour, m);
  if (env.normalize != 0) NormalizeColorMatrix(m);
  const double third = 1.0 / 3.0;
  // Replaces red, green and blue by their mean, green minus mean and blue minus mean: (0.6, 0.3,
  // 0) becomes (0.3, 0, -0.3). Red minus mean needs no row, as it is the negative sum of the other
  // two differences.
  const double to_differences[4][4] = {{third, third, third, 0},
                                       {-third, 2 * third, -third, 0},
                                       {-third, -third, 2 * third, 0},
                                       {0, 0, 0, 1}};
  MultiplyColorMatrix(to_differences, m);

  // 3. ScaleColorMatrix.
  double amax = 0.0;
  for (const auto& row : m) {
    for (double entry : row) {
      // Catches what earlier steps can produce from extreme settings, such as an infinite
      // normalisation factor when a column adds up to zero.
      if (!std::isfinite(entry)) return false;
      amax = std::max(amax, std::fabs(entry));
    }
  }
  if (!(amax > 0.0)) return false;
  // Picks the power of two that brings the largest entry into the range from 1 to below 2: 3 gives
  // e = -1 and 1.5, 0.3 gives e = 2 and 1.2. Times 16384 this uses nearly the full 16-bit range
  // without leaving it, and scaling by a power of two adds no rounding.
  const int e = -static_cast<int>(std::floor(std::log2(amax)));
  for (auto& row : m) {
    for (double& entry : row) entry = std::ldexp(entry, e);
  }

  // 4-5. Fixed-point rows; the odd-line colour takes red's column when red
  // lies on odd lines.
  std::memset(k, 0, sizeof(*k));
  const bool red_odd = RedOnOddLines(pattern_format);
  for (int r = 0; r < 3; ++r) {
    const int16_t red = FixedPoint(m[r][0] * 16384.0);
    const int16_t green = FixedPoint(m[r][1] * 16384.0);
    const int16_t blue = FixedPoint(m[r][2] * 16384.0);
    const int16_t constant = FixedPoint(m[r][3] * 16384.0);
    // Input lines carry green with either red or blue, so the table is arranged by odd and even
    // line instead of by colour. The same pair of factors is repeated four times over the eight
    // lanes.
    const int16_t odd = red_odd ? red : blue;
    const int16_t even = red_odd ? blue : red;
    for (int lane = 0; lane < 8; lane += 2) {
      k->Matrix[r][0][lane] = odd;
      k->Matrix[r][0][lane + 1] = green;
      k->Matrix[r][1][lane] = even;
      k->Matrix[r][1][lane + 1] = constant;
    }
  }
  // Carries the matrix exponent e along with the table; the gamma members below take it in through
  // 2^(e + 16). Changing how e is chosen means keeping these in step.
  Fill<int16_t>(k->ChromaShift, 8, static_cast<int16_t>(e + 13));
  Fill<int16_t>(k->MaxValue, 8, static_cast<int16_t>((1 << c) - 1));

  // 6. Detail gains.
  const double sharpening = std::clamp(env.sharpening, -2.5, 5.99);
  // Sharpening 1 gives 1.25 x 16384 = 20480. From 4 upwards the green gain reaches the 16-bit
  // limit, and FixedPoint holds it at 32767.
  const double x = (0.25 * sharpening + 1.0) * 16384.0;
  const int16_t gain_green = FixedPoint(x);
  // Divides by the colour's own white-balance gain relative to green, so a strongly amplified
  // colour gets a smaller detail gain: red gain 2 with green 1 halves 20480 to 10240.
  const int16_t gain_red = FixedPoint(x * env.gain_green / env.gain_red);
  const int16_t gain_blue = FixedPoint(x * env.gain_green / env.gain_blue);
  Fill<int16_t>(k->DetailGainGreen, 8, gain_green);
  Fill<int16_t>(k->DetailGainRed, 8, gain_red);
  Fill<int16_t>(k->DetailGainBlue, 8, gain_blue);
  Fill<int16_t>(k->DetailGainOddLine, 8, red_odd ? gain_red : gain_blue);
  Fill<int16_t>(k->DetailGainEvenLine, 8, red_odd ? gain_blue : gain_red);

  // 7. The three-point gamma fit u + t / (x + o).
  double o = 1000000.0, t = 1.0, u = 1.0;
  if (!(p > 0.999)) {
    // Fits the curve at a dark point, at half scale and at full scale: for 12 bits 300 / 4096,
    // 2048 / 4096 and 1.
    const double a1 = std::floor(v / 13.65);
    const double a2 = std::floor(v / 2.0);
    const double x1 = a1 / v, x2 = a2 / v, x3 = 1.0;
    const double y1 = GammaGain(a1, p, v);
    const double y2 = GammaGain(a2, p, v);
    // The gain at x3 is 1, and subtracting it removes u from the equations for y1 and y2. Their
    // ratio removes t as well, which leaves one linear equation for o; t and u then follow by
    // substitution.
    const double gr = (y1 - 1.0) / (y2 - 1.0);
    o = (x2 * (x3 - x1) - x1 * gr * (x3 - x2)) / ((x1 - gr * x2) - x3 + gr * x3);
    t = (y1 - 1.0) / (1.0 / (x1 + o) - 1.0 / (x3 + o));
    u = 1.0 - t / (x3 + o);
  }

  // 8. Single-precision members.
  const double big_e = std::ldexp(1.0, e + 16);
  Fill<float>(k->GammaOffset, 4, ToFloat(v * o * big_e));
  Fill<float>(k->GammaScale, 4, ToFloat(v * t));
  Fill<float>(k->GammaBase, 4, ToFloat(u / big_e));
  Fill<float>(k->GainFloor, 4, ToFloat(1.0 / big_e));
  // Blends a constant with the gamma gain: a gamma_color of 0.8 puts 0.2 in the base and 0.8 in
  // the scale, both times 8192. The extra big_e in the scale cancels the one divided out of the
  // gain.
  Fill<float>(k->ChromaBase, 4, ToFloat((1.0 - env.gamma_color) * 8192.0));
  Fill<float>(k->ChromaScale, 4, ToFloat(env.gamma_color * 8192.0 * big_e));

  // 9. Alpha.
  const uint16_t alpha = output_bits == 8 ? static_cast<uint16_t>(env.alpha << (c - 8)) : env.alpha;
  Fill<uint16_t>(k->Alpha, 8, alpha);
  return true;
}

// Connects the functions above, which are private to this file, to the stage. The two slots
// without work of their own take the shared ProcessorSlots_Ok.
void DIRI_Demosaic_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = DemosaicIsCapableProcessingFormats;
  slots.IsInputFormatSupported = DemosaicIsInputFormatSupported;
  slots.CheckCapability = DemosaicCheckCapability;
  slots.Initialize = DemosaicInitialize;
  slots.PrepareProcessing = DemosaicPrepareProcessing;
  slots.ProcessPartition = DemosaicProcessPartition;
  slots.OnParameterChange = DemosaicOnParameterChange;
  slots.DeInitialize = DemosaicDeInitialize;
}
