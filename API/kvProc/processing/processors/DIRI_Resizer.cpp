// The resizer stage (type 31): accepts or refuses its binning and
// decimation settings as they are written, answers the output format they
// give, splits each image into bands of rows and reduces every band with up
// to four kernels (DIRI_ResizerKernels.cpp).
#include "API/kvProc/processing/processors/DIRI_Resizer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_Resizer_formats.gen.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

static_assert(kDIRI_ResizerFormatPairCount == 51, "40 Bayer and 11 monochrome formats");

namespace {

constexpr const char* kId = "DIRI_Resizer";
constexpr uint32_t kFactorMax = 16;
constexpr uint32_t kSelectHostCpu = 2;  // KV_BIN_SELECT_HOST_CPU, KV_DEC_SELECT_HOST_CPU
constexpr uint32_t kPatternMono = 1;    // KV_BIN_MONO, KV_DEC_MONO
constexpr uint32_t kModeSum = 0;        // KV_BIN_MODE_SUM
// Rows a band is reduced in at a time: whole groups of rows, about this
// many input bytes, so that the work buffer stays in the cache between the
// kernels.
constexpr size_t kStripBytes = 64 * 1024;
constexpr size_t kWorkBufferAlignment = 64;

constexpr ResizerSettings kInitialSettings = {1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0};

ResizerContext* Context(const ImageProcessor* stage) {
  return static_cast<ResizerContext*>(stage->private_data);
}

[[nodiscard]] bool IsPowerFactor(uint32_t factor) {
  return factor == 1 || factor == 2 || factor == 4 || factor == 8 || factor == 16;
}

// Factors a written parameter may hold: 0 passes here and is refused when
// an image is processed.
[[nodiscard]] bool IsAcceptableFactor(uint32_t factor) { return factor == 0 || IsPowerFactor(factor); }

[[nodiscard]] uint32_t Log2Factor(uint32_t factor) {
  uint32_t bits = 0;
  while (factor > 1) {
    factor >>= 1;
    ++bits;
  }
  return bits;
}

[[nodiscard]] bool IsBayerCfa(uint32_t cfa_type) {
  return cfa_type == KV_PF_CFA_RGGB || cfa_type == KV_PF_CFA_BGGR || cfa_type == KV_PF_CFA_GRBG ||
         cfa_type == KV_PF_CFA_GBRG;
}

[[nodiscard]] bool HorizontalSums(const ResizerSettings& s) {
  return s.binning_horizontal > 1 && s.binning_horizontal_mode == kModeSum;
}
[[nodiscard]] bool VerticalSums(const ResizerSettings& s) {
  return s.binning_vertical > 1 && s.binning_vertical_mode == kModeSum;
}

// True when an active operation groups adjacent samples (the colour filter
// is lost).
[[nodiscard]] bool GroupsAdjacentSamples(const ResizerSettings& s) {
  return (s.binning_vertical > 1 && s.binning_vertical_pattern == kPatternMono) ||
         (s.binning_horizontal > 1 && s.binning_horizontal_pattern == kPatternMono) ||
         (s.decimation_vertical > 1 && s.decimation_vertical_pattern == kPatternMono) ||
         (s.decimation_horizontal > 1 && s.decimation_horizontal_pattern == kPatternMono);
}

// True when an active operation groups same-colour samples of a 2x2 pattern.
[[nodiscard]] bool GroupsBayerSamples(const ResizerSettings& s) {
  return (s.binning_vertical > 1 && s.binning_vertical_pattern != kPatternMono) ||
         (s.binning_horizontal > 1 && s.binning_horizontal_pattern != kPatternMono) ||
         (s.decimation_vertical > 1 && s.decimation_vertical_pattern != kPatternMono) ||
         (s.decimation_horizontal > 1 && s.decimation_horizontal_pattern != kPatternMono);
}

[[nodiscard]] bool IsTableInput(uint32_t format) {
  for (const FormatPair& pair : kDIRI_ResizerFormatPairs) {
    if (pair.input == format) return true;
  }
  return false;
}

// Unsigned 32-bit value of a saturation level, the fraction dropped.
[[nodiscard]] uint32_t TruncateToU32(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(value);
}

// ---- kernels by sample type ----

enum SampleType { kU8, kU16, kU32, kF32 };

struct KernelSet {
  ResizerKernel bin_h_mono_sum, bin_h_mono_avg, bin_h_bayer_sum, bin_h_bayer_avg;
  ResizerKernel bin_v_mono_sum, bin_v_mono_avg, bin_v_bayer_sum, bin_v_bayer_avg;
  ResizerKernel dec_h_mono, dec_h_bayer, dec_v_mono, dec_v_bayer;
};

#define KV_RESIZER_KERNEL_SET(suffix)                                             \
  {                                                                               \
    BinningHorizontalMonoSum##suffix, BinningHorizontalMonoAverage##suffix,       \
        BinningHorizontalBayerSum##suffix, BinningHorizontalBayerAverage##suffix, \
        BinningVerticalMonoSum##suffix, BinningVerticalMonoAverage##suffix,       \
        BinningVerticalBayerSum##suffix, BinningVerticalBayerAverage##suffix,     \
        DecimationHorizontalMono##suffix, DecimationHorizontalBayer##suffix,      \
        DecimationVerticalMono##suffix, DecimationVerticalBayer##suffix           \
  }

const KernelSet kKernelSets[] = {
    KV_RESIZER_KERNEL_SET(_U8),
    KV_RESIZER_KERNEL_SET(_U16),
    KV_RESIZER_KERNEL_SET(_U32),
    KV_RESIZER_KERNEL_SET(_F32),
};
#undef KV_RESIZER_KERNEL_SET

[[nodiscard]] SampleType SampleTypeOf(const pixel_format_info_t& info) {
  if (info.data_bits == 8) return kU8;
  if (info.data_bits > 16) return info.is_float != 0 ? kF32 : kU32;
  return kU16;
}

// Bytes of one sample by data bits.
[[nodiscard]] uint32_t SampleBytesOf(const pixel_format_info_t& info) {
  if (info.data_bits <= 8) return 1;
  if (info.data_bits <= 16) return 2;
  return 4;
}

// ---- slots ----

[[nodiscard]] uint32_t ResizerCheckCapability(ImageProcessor*, uint32_t) { return 1; }

// The output format an input gives under the accepted settings.
[[nodiscard]] int32_t ResizerIsInputFormatSupported(ImageProcessor* stage, uint32_t input, uint32_t* output) {
  const ResizerContext* context = Context(stage);
  const ResizerSettings& s = context != nullptr ? context->accepted : kInitialSettings;
  const bool h_sum = HorizontalSums(s);
  const bool v_sum = VerticalSums(s);
  pixel_format_info_t info{};
  if (stage->params.ProcessOutputCropMSB == 0 && (h_sum || v_sum)) {
    // Data bits grow with every summing direction. Inputs of any depth must
    // be formats of the table: the kernels take one sample per pixel.
    if (!IsTableInput(input)) return KVPR_UNSUPPORTED_INPUT_FORMAT;
    if (ImageBuffer::GetPixelInfoFromFormat(input, &info) != KVPR_OK) {
      return KVPR_UNSUPPORTED_INPUT_FORMAT;
    }
    if (info.data_bits > 8) {
      uint32_t bits = info.data_bits;
      if (h_sum) bits += Log2Factor(s.binning_horizontal);
      if (v_sum) bits += Log2Factor(s.binning_vertical);
      info.data_bits = static_cast<uint16_t>(bits > 16 ? 16 : bits);
    }
  } else {
    uint32_t listed = 0;
    const int32_t result = stage->IsFormatSupported(kId, input, &listed, kDIRI_ResizerFormatPairs,
                                                    kDIRI_ResizerFormatPairCount);
    if (result != KVPR_OK) return result;
    if (ImageBuffer::GetPixelInfoFromFormat(listed, &info) != KVPR_OK) {
      return KVPR_UNKNOWN_DATA_FORMAT;
    }
  }
  if (IsBayerCfa(info.cfa_type) && GroupsAdjacentSamples(s)) info.cfa_type = KV_PF_CFA_NONE;
  uint32_t answer = 0;
  if (ImageBuffer::GetFormatFromPixelInfo(info, &answer) != KVPR_OK) {
    return KVPR_UNKNOWN_DATA_FORMAT;
  }
  if (output != nullptr) *output = answer;
  return KVPR_OK;
}

[[nodiscard]] int32_t ResizerIsCapableProcessingFormats(ImageProcessor* stage, uint32_t input, uint32_t output) {
  uint32_t answer = 0;
  if (ResizerIsInputFormatSupported(stage, input, &answer) == KVPR_OK && answer == output) {
    return KVPR_OK;
  }
  return KVPR_UNSUPPORTED_INPUT_FORMAT;
}

[[nodiscard]] int32_t ResizerInitialize(ImageProcessor* stage) {
  ResizerContext* context = Context(stage);
  if (context == nullptr) {
    context = static_cast<ResizerContext*>(std::calloc(1, sizeof(ResizerContext)));
    if (context == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
    stage->private_data = context;
  }
  // A second Initialize keeps the work buffers and starts the settings anew.
  context->accepted = kInitialSettings;
  ImageProcessorParams& p = stage->params;
  p.BinningHorizontal = 1;
  p.BinningVertical = 1;
  p.DecimationHorizontal = 1;
  p.DecimationVertical = 1;
  p.BinningHorizontalMax = kFactorMax;
  p.BinningVerticalMax = kFactorMax;
  p.DecimationHorizontalMax = kFactorMax;
  p.DecimationVerticalMax = kFactorMax;
  p.ProcessOutputCropMSB = 0;
  return KVPR_OK;
}

using Params = ImageProcessorParams;

// A parameter of the stage and the member that keeps its accepted value.
struct SettingLink {
  uint32_t Params::*param;
  uint32_t ResizerSettings::*accepted;
};

// The settings one selector hands to the host CPU: the horizontal and the
// vertical factor first (checked, and named by their refusal messages),
// then the settings taken along with them.
struct SettingGroup {
  uint32_t Params::*selector;
  const char* factor_names[2];
  SettingLink links[8];
  size_t link_count;
};

constexpr SettingGroup kSettingGroups[] = {
    {&Params::BinningSelector,
     {"BinningHorizontal", "BinningVertical"},
     {{&Params::BinningHorizontal, &ResizerSettings::binning_horizontal},
      {&Params::BinningVertical, &ResizerSettings::binning_vertical},
      {&Params::BinningHorizontalPattern, &ResizerSettings::binning_horizontal_pattern},
      {&Params::BinningVerticalPattern, &ResizerSettings::binning_vertical_pattern},
      {&Params::BinningHorizontalMode, &ResizerSettings::binning_horizontal_mode},
      {&Params::BinningVerticalMode, &ResizerSettings::binning_vertical_mode},
      {&Params::SubsamplingHorizontalOrder, &ResizerSettings::subsampling_horizontal_order},
      {&Params::SubsamplingVerticalOrder, &ResizerSettings::subsampling_vertical_order}},
     8},
    {&Params::DecimationSelector,
     {"DecimationHorizontal", "DecimationVertical"},
     {{&Params::DecimationHorizontal, &ResizerSettings::decimation_horizontal},
      {&Params::DecimationVertical, &ResizerSettings::decimation_vertical},
      {&Params::DecimationHorizontalPattern, &ResizerSettings::decimation_horizontal_pattern},
      {&Params::DecimationVerticalPattern, &ResizerSettings::decimation_vertical_pattern},
      {&Params::SubsamplingHorizontalOrder, &ResizerSettings::subsampling_horizontal_order},
      {&Params::SubsamplingVerticalOrder, &ResizerSettings::subsampling_vertical_order}},
     6},
};

// With the group's selector on the host CPU, accepts its settings, unless
// a factor the kernels cannot run is refused (logged, and shown as the
// accepted one again); with another selector, shows the accepted settings
// again.
[[nodiscard]] int32_t UpdateGroup(const SettingGroup& group, Params& p, ResizerSettings& a) {
  const SettingLink* const links = group.links;
  if (p.*group.selector != kSelectHostCpu) {
    for (size_t i = 0; i < group.link_count; ++i) p.*links[i].param = a.*links[i].accepted;
    return KVPR_OK;
  }
  for (size_t i = 0; i < 2; ++i) {
    if (!IsAcceptableFactor(p.*links[i].param)) {
      KV_LOG(KV_DL_TRACE, "UpdateEnvironment: Not proper %s\n", group.factor_names[i]);
      p.*links[i].param = a.*links[i].accepted;
      return KVPR_INVALID_REQUIREMENTS;
    }
  }
  for (size_t i = 0; i < group.link_count; ++i) a.*links[i].accepted = p.*links[i].param;
  return KVPR_OK;
}

// Runs after every parameter write: accepts the binning and decimation
// settings (or shows the accepted ones again), then disables the stage when
// it has nothing to do or enables it when its formats agree.
[[nodiscard]] int32_t ResizerUpdateEnvironment(ImageProcessor* stage, const char*) {
  ResizerContext* context = Context(stage);
  if (context == nullptr) return KVPR_OK;
  ImageProcessorParams& p = stage->params;
  ResizerSettings& a = context->accepted;
  p.BinningHorizontalMax = kFactorMax;
  p.BinningVerticalMax = kFactorMax;
  p.DecimationHorizontalMax = kFactorMax;
  p.DecimationVerticalMax = kFactorMax;

  for (const SettingGroup& group : kSettingGroups) {
    const int32_t result = UpdateGroup(group, p, a);
    if (result != KVPR_OK) return result;
  }

  if (a.binning_horizontal == 1 && a.binning_vertical == 1 && a.decimation_horizontal == 1 &&
      a.decimation_vertical == 1) {
    (void)stage->SetExecutionEnabled(false);  // disabling always answers OK
    return KVPR_OK;
  }
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();
  if (input != nullptr && output != nullptr) {
    uint32_t answer = 0;
    if (ResizerIsInputFormatSupported(stage, input->pixel_format, &answer) == KVPR_OK &&
        answer == output->pixel_format) {
      // Enabling starts the workers; a stage that could not start them
      // cannot run, and says so.
      const int32_t result = stage->SetExecutionEnabled(true);
      if (result != KVPR_OK) return result;
    }
  }
  return KVPR_OK;
}

[[nodiscard]] int32_t ResizerPrepareProcessing(ImageProcessor* stage) {
  ResizerContext* context = Context(stage);
  if (context == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
  const ResizerSettings s = context->accepted;

  if (!IsPowerFactor(s.binning_vertical)) {
    KV_LOG(KV_DL_FATAL, "DIRI_Resizer: Not suported vertical binning %d\n",
           static_cast<int>(s.binning_vertical));
    return KVPR_NOT_SUPPORTED;
  }
  if (!IsPowerFactor(s.decimation_vertical)) {
    KV_LOG(KV_DL_FATAL, "DIRI_Resizer: Not suported vertical decimation %d\n",
           static_cast<int>(s.decimation_vertical));
    return KVPR_NOT_SUPPORTED;
  }
  if (!IsPowerFactor(s.binning_horizontal)) {
    KV_LOG(KV_DL_FATAL, "DIRI_Resizer: Not suported horizontal binning %d\n",
           static_cast<int>(s.binning_horizontal));
    return KVPR_NOT_SUPPORTED;
  }
  if (!IsPowerFactor(s.decimation_horizontal)) {
    KV_LOG(KV_DL_FATAL, "DIRI_Resizer: Not suported horizontal decimation %d\n",
           static_cast<int>(s.decimation_horizontal));
    return KVPR_NOT_SUPPORTED;
  }

  if (s.binning_horizontal == 1 && s.binning_vertical == 1 && s.decimation_horizontal == 1 &&
      s.decimation_vertical == 1) {
    // Nothing to resize: one empty partition on the calling thread, no
    // worker woken.
    for (PartitionContext& partition : stage->partition_contexts) partition.data = nullptr;
    stage->active_partitions = 1;
    return KVPR_OK;
  }

  const uint32_t fv = s.binning_vertical * s.decimation_vertical;
  const uint32_t fh = s.binning_horizontal * s.decimation_horizontal;
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();

  // Read into a local (cannot fail); the stored downsampling is not zero and
  // the factors are at least 1, so the store cannot be refused.
  SecondaryDataInfo secondary{};
  (void)output->GetSecondaryDataInfo(&secondary);
  secondary.DownsamplingX *= static_cast<float>(fh);
  secondary.DownsamplingY *= static_cast<float>(fv);
  (void)output->SetSecondaryDataInfo(&secondary);

  pixel_format_info_t in_info{};
  if (ImageBuffer::GetPixelInfoFromFormat(input->pixel_format, &in_info) != KVPR_OK) {
    return KVPR_UNSUPPORTED_INPUT_FORMAT;
  }
  const uint32_t out_bits = ImageBuffer::GetBitsPerPixel(output->pixel_format);
  if (input->dimensions.TotalWidth < 0 || input->dimensions.TotalHeight < 0) {
    KV_LOG(KV_DL_FATAL, "DIRI_Resizer: Negative image size %dx%d\n", input->dimensions.TotalWidth,
           input->dimensions.TotalHeight);
    return KVPR_INVALID_ARG;
  }
  const uint32_t width = static_cast<uint32_t>(input->dimensions.TotalWidth);
  const uint32_t height = static_cast<uint32_t>(input->dimensions.TotalHeight);

  // A colour filter, or a same-colour grouping chosen for any input, needs
  // whole 2x2 groups: the width a multiple of 2 x Fh, the rows used a
  // multiple of 2 x Fv.
  const bool pairs_needed = in_info.cfa_type != KV_PF_CFA_NONE || GroupsBayerSamples(s);
  const uint32_t width_unit = pairs_needed ? 2 * fh : fh;
  const uint32_t row_unit = pairs_needed ? 2 * fv : fv;
  if (width % width_unit != 0) {
    KV_LOG(KV_DL_FATAL, "DIRI_Resizer: Image width not alligned to subsampling factor\n");
    return KVPR_IMAGE_CANT_PROCESSED_DUETO_WIDTH_ALIGNMENT;
  }
  const uint32_t rows_used = height - height % row_unit;

  const uint32_t sample_bytes = SampleBytesOf(in_info);
  const size_t row_bytes = static_cast<size_t>(width) * sample_bytes;
  const size_t image_bytes = row_bytes * rows_used;
  const size_t reduced_bytes = image_bytes / (static_cast<size_t>(fh) * fv);
  if (image_bytes != 0 && input->data == nullptr) {
    KV_LOG(KV_DL_FATAL, "DIRI_Resizer: Input buffer has no memory\n");
    return KVPR_INPUT_BUFFER_NOT_ALLOCATED;
  }
  if (reduced_bytes != 0 && output->data == nullptr) {
    KV_LOG(KV_DL_FATAL, "DIRI_Resizer: Output buffer has no memory\n");
    return KVPR_OUTPUT_BUFFER_NOT_ALLOCATED;
  }
  // Memory the buffers own bounds what is read and written.
  if ((input->allocated != 0 &&
       static_cast<uint64_t>(input->data_offset) + image_bytes > input->allocated_size) ||
      (output->allocated != 0 &&
       static_cast<uint64_t>(output->data_offset) + reduced_bytes > output->allocated_size)) {
    KV_LOG(KV_DL_FATAL, "DIRI_Resizer: Image of %ux%u beyond its buffer\n", width, rows_used);
    return KVPR_INVALID_ARG;
  }

  uint32_t saturation = 0;
  if (in_info.is_float != 0) {
    saturation = TruncateToU32(input->saturation);
  } else {
    saturation = static_cast<uint32_t>((uint64_t{1} << (out_bits > 32 ? 32 : out_bits)) - 1);
  }

  const KernelSet& kernels = kKernelSets[SampleTypeOf(in_info)];
  ResizerKernel bin_h = nullptr, bin_v = nullptr, dec_h = nullptr, dec_v = nullptr;
  if (s.binning_horizontal > 1) {
    const bool mono = s.binning_horizontal_pattern == kPatternMono;
    const bool sum = s.binning_horizontal_mode == kModeSum;
    bin_h = mono ? (sum ? kernels.bin_h_mono_sum : kernels.bin_h_mono_avg)
                 : (sum ? kernels.bin_h_bayer_sum : kernels.bin_h_bayer_avg);
  }
  if (s.binning_vertical > 1) {
    const bool mono = s.binning_vertical_pattern == kPatternMono;
    const bool sum = s.binning_vertical_mode == kModeSum;
    bin_v = mono ? (sum ? kernels.bin_v_mono_sum : kernels.bin_v_mono_avg)
                 : (sum ? kernels.bin_v_bayer_sum : kernels.bin_v_bayer_avg);
  }
  if (s.decimation_horizontal > 1) {
    dec_h =
        s.decimation_horizontal_pattern == kPatternMono ? kernels.dec_h_mono : kernels.dec_h_bayer;
  }
  if (s.decimation_vertical > 1) {
    dec_v =
        s.decimation_vertical_pattern == kPatternMono ? kernels.dec_v_mono : kernels.dec_v_bayer;
  }

  // Bands of whole groups of 2 x Fv rows, at least 16 rows each unless one
  // band is left; the last band takes the remaining rows.
  uint32_t n = (stage->workers_started != 0) ? stage->requested_workers : 0;
  if (n > kMaxProcessorThreads) n = kMaxProcessorThreads;
  if (n != 0) n = stage->PartitionsForImage(n, image_bytes);
  uint32_t band = rows_used;
  if (n == 0) {
    n = 1;
  } else {
    for (;;) {
      band = rows_used / n;
      band -= band % (2 * fv);
      if (band >= 16 || n == 1) break;
      --n;
    }
  }
  if (n == 1) band = rows_used;

  const uint8_t* in_first = input->data != nullptr ? input->data + input->data_offset : nullptr;
  uint8_t* out_first = output->data != nullptr ? output->data + output->data_offset : nullptr;
  for (uint32_t j = 0; j < n; ++j) {
    ResizerPartition& r = context->partitions[j];
    const uint32_t rows = (j + 1 == n) ? rows_used - j * band : band;
    const size_t skipped = static_cast<size_t>(j) * band * row_bytes;
    r.binning_horizontal = s.binning_horizontal;
    r.binning_vertical = s.binning_vertical;
    r.decimation_horizontal = s.decimation_horizontal;
    r.decimation_vertical = s.decimation_vertical;
    r.saturation = saturation;
    r.subsampling_horizontal_order = s.subsampling_horizontal_order;
    r.subsampling_vertical_order = s.subsampling_vertical_order;
    r.binning_horizontal_kernel = bin_h;
    r.binning_vertical_kernel = bin_v;
    r.decimation_horizontal_kernel = dec_h;
    r.decimation_vertical_kernel = dec_v;
    r.width = width;
    r.rows = rows;
    r.sample_bytes = sample_bytes;
    r.input_bytes = static_cast<size_t>(rows) * row_bytes;
    r.output_bytes = r.input_bytes / (static_cast<size_t>(fh) * fv);
    r.source = in_first != nullptr ? in_first + skipped : nullptr;
    r.output_address =
        out_first != nullptr ? out_first + skipped / (static_cast<size_t>(fh) * fv) : nullptr;
    if (r.work_buffer_capacity < r.input_bytes) {
      void* grown = AlignedAlloc(r.input_bytes, kWorkBufferAlignment);
      if (grown == nullptr) {
        KV_LOG(KV_DL_FATAL, "DIRI_Resizer: Couldn't allocate memory\n");
        return KVPR_ERROR_MEMORY_ALLOCATE;
      }
      std::free(r.work_buffer);
      r.work_buffer = static_cast<uint8_t*>(grown);
      r.work_buffer_capacity = r.input_bytes;
    }
    stage->partition_contexts[j].data = &r;
  }
  for (uint32_t j = n; j < kMaxProcessorThreads; ++j) stage->partition_contexts[j].data = nullptr;
  stage->active_partitions = n;

  uint32_t shift = 0;
  if (VerticalSums(s)) shift += Log2Factor(s.binning_vertical);
  if (HorizontalSums(s)) shift += Log2Factor(s.binning_horizontal);
  // The sums are limited to the saturation of the output; a scaled black
  // level above it (an 8-bit image stays 8 bits, as does a cropped one) is
  // no level the image holds and is limited the same way.
  const uint64_t black_level = uint64_t{input->black_level} << shift;
  output->black_level = black_level > saturation ? saturation : static_cast<uint32_t>(black_level);

  (void)output->SetDimensionsSimple(static_cast<int32_t>(width / fh),  // always OK
                              static_cast<int32_t>(rows_used / fv), 0);
  return KVPR_OK;
}

[[nodiscard]] bool IsBayerRowDecimation(ResizerKernel kernel) {
  return kernel == DecimationVerticalBayer_U8 || kernel == DecimationVerticalBayer_U16 ||
         kernel == DecimationVerticalBayer_U32 || kernel == DecimationVerticalBayer_F32;
}

struct KernelStep {
  ResizerKernel kernel;
  uint32_t factor;
  bool horizontal;
};

[[nodiscard]] int32_t ResizerProcessPartition(PartitionContext* partition) {
  const auto* record = static_cast<const ResizerPartition*>(partition->data);
  if (record == nullptr) return KVPR_OK;
  const ResizerPartition& r = *record;

  // Horizontal operations, then vertical ones, each direction in its
  // subsampling order. Keeping rows commutes with every row-wise operation,
  // so vertical decimation without vertical binning runs first: the
  // horizontal kernels then touch only the kept rows.
  KernelStep steps[4];
  uint32_t count = 0;
  auto add = [&](ResizerKernel kernel, uint32_t factor, bool horizontal) {
    if (kernel != nullptr) steps[count++] = {kernel, factor, horizontal};
  };
  const bool rows_kept_first =
      r.decimation_vertical_kernel != nullptr && r.binning_vertical_kernel == nullptr;
  if (rows_kept_first) add(r.decimation_vertical_kernel, r.decimation_vertical, false);
  if (r.subsampling_horizontal_order == 0) {
    add(r.binning_horizontal_kernel, r.binning_horizontal, true);
    add(r.decimation_horizontal_kernel, r.decimation_horizontal, true);
  } else {
    add(r.decimation_horizontal_kernel, r.decimation_horizontal, true);
    add(r.binning_horizontal_kernel, r.binning_horizontal, true);
  }
  if (!rows_kept_first) {
    if (r.subsampling_vertical_order == 0) {
      add(r.binning_vertical_kernel, r.binning_vertical, false);
      add(r.decimation_vertical_kernel, r.decimation_vertical, false);
    } else {
      add(r.decimation_vertical_kernel, r.decimation_vertical, false);
      add(r.binning_vertical_kernel, r.binning_vertical, false);
    }
  }
  if (count == 0 || r.rows == 0 || r.width == 0 || r.source == nullptr ||
      r.output_address == nullptr || r.work_buffer == nullptr) {
    return KVPR_OK;
  }

  // Binning of 2 x 2 alone: both directions in one pass, straight into the
  // output.
  if (count == 2 && steps[0].kernel == r.binning_horizontal_kernel &&
      steps[1].kernel == r.binning_vertical_kernel &&
      ResizerBinning2x2InOnePass(r, r.source, r.rows, r.output_address)) {
    return KVPR_OK;
  }

  const uint32_t fv = r.binning_vertical * r.decimation_vertical;
  const uint32_t fh = r.binning_horizontal * r.decimation_horizontal;
  const size_t reduction = static_cast<size_t>(fh) * fv;
  const size_t row_bytes = static_cast<size_t>(r.width) * r.sample_bytes;

  // Rows kept by vertical decimation go through the horizontal kernels one
  // by one, straight from the input row to its output row (through the
  // work buffer between two horizontal kernels).
  if (rows_kept_first) {
    const uint32_t dv = r.decimation_vertical;
    const bool pairs = IsBayerRowDecimation(r.decimation_vertical_kernel);
    const uint32_t kept = pairs ? 2 * (r.rows / (2 * dv)) : r.rows / dv;
    const size_t out_row_bytes = row_bytes / fh;
    for (uint32_t j = 0; j < kept; ++j) {
      const size_t source_row =
          pairs ? 2 * static_cast<size_t>(dv) * (j / 2) + j % 2 : static_cast<size_t>(dv) * j;
      const uint8_t* in = r.source + source_row * row_bytes;
      uint8_t* out = r.output_address + j * out_row_bytes;
      if (count == 1) {
        std::memcpy(out, in, row_bytes);
        continue;
      }
      ResizerPartition row = r;
      row.rows = 1;
      row.source = in;
      for (uint32_t i = 1; i < count; ++i) {
        row.work_buffer = (i + 1 == count) ? out : r.work_buffer;
        steps[i].kernel(&row);
        row.source = row.work_buffer;
        row.width /= steps[i].factor;
      }
    }
    return KVPR_OK;
  }

  // Otherwise the band is reduced a strip of whole row groups at a time;
  // every group of every vertical kernel lies within one strip, so the
  // result is the band's.
  const uint32_t group = 2 * fv;
  uint32_t strip = static_cast<uint32_t>(kStripBytes / row_bytes);
  strip -= strip % group;
  if (strip == 0) strip = group;

  for (uint32_t first = 0; first < r.rows; first += strip) {
    ResizerPartition step = r;
    step.rows = (r.rows - first < strip) ? r.rows - first : strip;
    step.source = r.source + static_cast<size_t>(first) * row_bytes;
    for (uint32_t i = 0; i < count; ++i) {
      steps[i].kernel(&step);
      step.source = step.work_buffer;
      if (steps[i].horizontal) {
        step.width /= steps[i].factor;
      } else {
        step.rows /= steps[i].factor;
      }
    }
    const size_t in_bytes =
        static_cast<size_t>((r.rows - first < strip) ? r.rows - first : strip) * row_bytes;
    std::memcpy(r.output_address + static_cast<size_t>(first) * row_bytes / reduction,
                r.work_buffer, in_bytes / reduction);
  }
  return KVPR_OK;
}

[[nodiscard]] int32_t ResizerDeInitialize(ImageProcessor* stage) {
  ResizerContext* context = Context(stage);
  if (context == nullptr) return KVPR_OK;
  for (ResizerPartition& partition : context->partitions) {
    std::free(partition.work_buffer);
    partition.work_buffer = nullptr;
    partition.work_buffer_capacity = 0;
  }
  std::free(context);
  stage->private_data = nullptr;
  return KVPR_OK;
}

}  // namespace

void DIRI_Resizer_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = ResizerIsCapableProcessingFormats;
  slots.IsInputFormatSupported = ResizerIsInputFormatSupported;
  slots.CheckCapability = ResizerCheckCapability;
  slots.Initialize = ResizerInitialize;
  slots.PrepareProcessing = ResizerPrepareProcessing;
  slots.ProcessPartition = ResizerProcessPartition;
  slots.OnParameterChange = ResizerUpdateEnvironment;
  slots.DeInitialize = ResizerDeInitialize;
}
