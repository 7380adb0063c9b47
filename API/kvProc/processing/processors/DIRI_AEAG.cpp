// The auto exposure and gain processor: a sampled mean of the measuring
// region and the control law that splits the correction between exposure
// and gain, measured once per image on the calling thread.
#include "API/kvProc/processing/processors/DIRI_AEAG.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "API/kvProc/processing/processors/DIRI_ImageBytes.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

namespace {

// Starting values of the parameters the stage uses.
constexpr double kInitExposureTime = 1000.0;
constexpr uint32_t kInitExposureMax = 200000;
constexpr double kInitGainMax = 10.0;
constexpr uint32_t kInitLevel = 40;
constexpr double kInitPriority = 0.8;

// The dead band around the target, the near-saturation share of the usable
// maximum, the priority angle factor and the bound of the sampled sums.
constexpr double kDeadBandLow = 0.9;
constexpr double kDeadBandHigh = 1.1;
constexpr double kNearSaturation = 0.9;
constexpr double kPriorityAngle = 1.57135;
constexpr double kSumBound = 4294967296.0;
// Smallest sampling steps: a whole image without margins, any other region.
constexpr uint64_t kWholeImageStep = 7;
constexpr uint64_t kRegionStep = 5;

// A double as an unsigned 32-bit number: the fraction dropped, below 0 (and
// not a number) 0, above the range its largest value.
[[nodiscard]] uint32_t ToU32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(value);
}

[[nodiscard]] int ToInt(double value) {
  if (!(value > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  if (value >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

// The measuring region, relative to the active area.
struct Region {
  uint32_t x;
  uint32_t y;
  uint32_t width;
  uint32_t height;
};

// All parameters 0: the whole active area. Otherwise each direction that
// does not fit (offset plus size in 64 bits) becomes the whole active size
// at offset 0. The region in force is written back.
Region SettleRegion(ImageProcessorParams& p, uint32_t active_width, uint32_t active_height) {
  Region r{p.AEAG_roi_offset_x, p.AEAG_roi_offset_y, p.AEAG_roi_width, p.AEAG_roi_height};
  if (r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0) {
    r = {0, 0, active_width, active_height};
  } else {
    if (r.width > active_width || uint64_t{r.x} + r.width > active_width) {
      r.x = 0;
      r.width = active_width;
    }
    if (r.height > active_height || uint64_t{r.y} + r.height > active_height) {
      r.y = 0;
      r.height = active_height;
    }
  }
  p.AEAG_roi_offset_x = r.x;
  p.AEAG_roi_offset_y = r.y;
  p.AEAG_roi_width = r.width;
  p.AEAG_roi_height = r.height;
  return r;
}

// Where the samples of an image are.
struct AeagImage {
  const uint8_t* first;  // sample (0, 0)
  uint64_t pitch;        // samples per line: the total width
  uint64_t lines;        // the total height
  uint64_t x;            // first active column
  uint64_t y;            // first active line
  uint32_t sample_bytes;
  bool is_float;
};

// The image of the input, when its format is known and the lines its
// dimensions describe lie inside its buffer.
[[nodiscard]] bool ReadImage(const ImageBuffer& input, const pixel_format_info_t& info, AeagImage* image) {
  if (info.data_bits == 0 || info.data_bits > 32) return false;
  DIRI_ActiveArea area;
  if (!DIRI_GetActiveArea(input.dimensions, &area)) return false;
  image->x = area.x;
  image->y = area.y;
  image->pitch = area.pitch;
  image->lines = area.lines;
  image->sample_bytes = info.data_bits <= 8 ? 1u : info.data_bits <= 16 ? 2u : 4u;
  image->is_float = info.data_bits > 16 && info.is_float != 0;
  const uint64_t need = image->pitch * image->lines * image->sample_bytes;
  if (need > DIRI_ImageBytesHeld(input)) return false;
  image->first = input.data != nullptr ? input.data + input.data_offset : nullptr;
  return need == 0 || image->first != nullptr;
}

template <typename Sample>
inline Sample Load(const uint8_t* first, uint64_t index) {
  Sample value;
  std::memcpy(&value, first + index * sizeof(Sample), sizeof(Sample));
  return value;
}

// The sampled mean of the region above black; not a number when nothing was
// sampled.
template <typename Sample>
float SampledMean(const AeagImage& image, const Region& region, double usable_max, uint32_t black) {
  using Sum = std::conditional_t<std::is_floating_point_v<Sample>, double, uint64_t>;
  const uint64_t width = region.width;
  const uint64_t height = region.height;
  Sum sum = 0;
  uint64_t count = 0;
  if (width == image.pitch && height == image.lines) {
    // An image without margins measured whole: one run of samples.
    const uint64_t samples = width * height;
    const uint64_t step = DIRI_AEAG_SamplingStep(usable_max, samples, kWholeImageStep);
    count = samples / step;
    for (uint64_t i = 0; i < count; ++i) sum += Load<Sample>(image.first, i * step);
  } else {
    const uint64_t step = DIRI_AEAG_SamplingStep(usable_max, width * height, kRegionStep);
    const uint64_t left = image.x + region.x;
    for (uint64_t r = 0; r < height; ++r) {
      const uint64_t base = (image.y + region.y + r) * image.pitch + left;
      for (uint64_t c = 0; c < width; c += step) {
        sum += Load<Sample>(image.first, base + c);
        ++count;
      }
    }
  }
  if (count == 0) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(static_cast<double>(sum) / static_cast<double>(count) -
                            static_cast<double>(black));
}

// ---- slots ----

[[nodiscard]] int32_t AeagIsCapableProcessingFormats(ImageProcessor*, uint32_t, uint32_t) { return KVPR_OK; }

[[nodiscard]] int32_t AeagIsInputFormatSupported(ImageProcessor*, uint32_t, uint32_t*) { return KVPR_OK; }

[[nodiscard]] uint32_t AeagCheckCapability(ImageProcessor*, uint32_t) { return 1; }

[[nodiscard]] int32_t AeagInitialize(ImageProcessor* stage) {
  ImageProcessorParams& p = stage->params;
  p.ExposureTime = kInitExposureTime;
  p.ExposureTimeMin = 0;
  p.AE_max_limit = kInitExposureMax;
  p.Gain = 0.0;
  p.GainMin = 0.0;
  p.AG_max_limit = kInitGainMax;
  p.AEAGLevel = kInitLevel;
  p.Exposure_priority = kInitPriority;
  p.AEAG_roi_offset_x = 0;
  p.AEAG_roi_offset_y = 0;
  p.AEAG_roi_width = 0;
  p.AEAG_roi_height = 0;
  return KVPR_OK;
}

// The computation runs once per image, on the calling thread.
[[nodiscard]] int32_t AeagPrepareProcessing(ImageProcessor* stage) {
  for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
  stage->active_partitions = 1;
  return KVPR_OK;
}

[[nodiscard]] int32_t AeagProcessPartition(PartitionContext* context) {
  ImageProcessor* stage = context->owner;
  ImageBuffer* input = stage->GetInputBuffer();
  if (input == nullptr) return KVPR_OK;
  ImageProcessorParams& p = stage->params;
  const ImageBufferDimensions& d = input->dimensions;
  const Region region =
      SettleRegion(p, d.ActiveAreaWidth > 0 ? static_cast<uint32_t>(d.ActiveAreaWidth) : 0,
                   d.ActiveAreaHeight > 0 ? static_cast<uint32_t>(d.ActiveAreaHeight) : 0);

  const uint32_t black = p.ImageBlackLevel;
  pixel_format_info_t info{};
  const bool known = ImageBuffer::GetPixelInfoFromFormat(input->pixel_format, &info) == KVPR_OK;
  double usable_max = 0.0;
  if (known && info.data_bits > 16 && info.is_float != 0) {
    usable_max = input->saturation;
  } else if (known) {
    // 2^bits - 1 - black; a black level at or above full scale leaves no
    // usable range (0), never one wrapped around 32 bits.
    const uint64_t full_scale =
        info.data_bits >= 32 ? uint64_t{0xFFFFFFFFu} : (uint64_t{1} << info.data_bits) - 1u;
    usable_max = black < full_scale ? static_cast<double>(full_scale - black) : 0.0;
  }

  float mean = std::numeric_limits<float>::quiet_NaN();
  AeagImage image{};
  if (known && ReadImage(*input, info, &image)) {
    if (image.sample_bytes == 1) {
      mean = SampledMean<uint8_t>(image, region, usable_max, black);
    } else if (image.sample_bytes == 2) {
      mean = SampledMean<uint16_t>(image, region, usable_max, black);
    } else if (image.is_float) {
      mean = SampledMean<float>(image, region, usable_max, black);
    } else {
      mean = SampledMean<uint32_t>(image, region, usable_max, black);
    }
  } else {
    KV_LOG(KV_DL_FATAL, "DIRI_AEAG: ProcessPartition error - image does not fit its buffer\n");
  }
  KV_LOG(KV_DL_TRACE, "DIRI_AEAG mean %f exp %d\n", static_cast<double>(mean),
         ToInt(input->secondary.value));

  AeagLawInput law{};
  law.mean = mean;
  law.usable_max = usable_max;
  law.level = p.AEAGLevel;
  law.exposure = p.ExposureTime;
  law.gain = p.Gain;
  law.def_gain = p.defGain;
  law.priority = p.Exposure_priority;
  law.exposure_min = p.ExposureTimeMin;
  law.exposure_max = p.AE_max_limit;
  law.gain_min = p.GainMin;
  law.gain_max = p.AG_max_limit;
  const AeagLawResult result = DIRI_AEAG_ControlLaw(law);
  p.ExposureTime = result.exposure;
  p.Gain = result.gain;
  return KVPR_OK;
}

}  // namespace

uint64_t DIRI_AEAG_SamplingStep(double usable_max, uint64_t samples, uint64_t first_step) {
  // "Not above": a product that is not a number passes.
  auto fits = [&](uint64_t step) {
    return !(usable_max * static_cast<double>(samples / step) > kSumBound);
  };
  if (fits(first_step)) return first_step;
  // The product shrinks as the step grows; at first_step + 2 * high the
  // quotient is 0, which fits.
  uint64_t low = 0;
  uint64_t high = samples / 2 + 1;
  while (high - low > 1) {
    const uint64_t middle = low + (high - low) / 2;
    if (fits(first_step + 2 * middle)) {
      high = middle;
    } else {
      low = middle;
    }
  }
  return first_step + 2 * high;
}

AeagLawResult DIRI_AEAG_ControlLaw(const AeagLawInput& in) {
  float m = in.mean;
  if (m < 1.0f) m = 1.0f;
  const double usable_max = in.usable_max;
  const double exposure_max = in.exposure_max;
  const double gain_max = in.gain_max;
  uint32_t e = ToU32(in.exposure);
  double g = in.gain;
  const double d = in.def_gain;
  const double p = in.priority;

  const double r = static_cast<double>(in.level) * usable_max / (100.0 * static_cast<double>(m));
  // Without a usable range (black at full scale, a float image without a
  // saturation) there is no target to steer to: the values are kept.
  const bool no_range = !(usable_max > 0.0);
  if (!(no_range || std::isnan(r) || (r > kDeadBandLow && r < kDeadBandHigh))) {
    if (m >= kNearSaturation * usable_max) g = in.gain_min;
    const double f = std::pow(10.0, (g + d) / 10.0);
    if (p == 1.0) {
      // The exposure takes the whole correction.
      e = ToU32(e * f * r / f);
    } else if (p == 0.0) {
      // The gain takes the whole correction: g + 20 log10 r.
      g = 10.0 * std::log10(r * r * f) - d;
    } else {
      const double s = std::sin(kPriorityAngle * p);
      const double a = std::pow(10.0, s * s * std::log10(r));
      const uint32_t e1 = ToU32(e * a);
      const double ra = r / a;
      const double g1 = 10.0 * std::log10(ra * ra * f) - d;
      if (e1 > in.exposure_max) {
        if (g1 > gain_max) {
          g = gain_max;
        } else {
          g = 10.0 * std::log10(exposure_max * f * r * r / exposure_max) - d;
        }
        e = in.exposure_max;
      } else if (g1 > gain_max) {
        const double big = std::pow(10.0, (d + gain_max) / 10.0);
        e = ToU32(e * big * r / big);
        g = gain_max;
      } else {
        e = e1;
        g = g1;
      }
    }
  }

  // Limits, the upper exposure limit winning over the lower one. A gain
  // that is not a number ends at the lower gain limit.
  if (e > in.exposure_max) e = in.exposure_max;
  if (e < in.exposure_min) e = in.exposure_min;
  AeagLawResult result{};
  result.exposure = e >= in.exposure_max ? exposure_max : static_cast<double>(e);
  if (g > gain_max) g = gain_max;
  g = g > in.gain_min ? g : in.gain_min;
  result.gain = g < gain_max ? g : gain_max;
  return result;
}

void DIRI_AEAG_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = AeagIsCapableProcessingFormats;
  slots.IsInputFormatSupported = AeagIsInputFormatSupported;
  slots.CheckCapability = AeagCheckCapability;
  slots.Initialize = AeagInitialize;
  slots.PrepareProcessing = AeagPrepareProcessing;
  slots.ProcessPartition = AeagProcessPartition;
  slots.OnParameterChange = nullptr;
  slots.DeInitialize = ProcessorSlots_Ok;
}
