// The black-level processor: averages of the dark reference areas per tap,
// measured on the calling thread in one pass over those areas only.
#include "API/kvProc/processing/processors/DIRI_CalculateBlackLevel.h"

#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_CalculateBlackLevel_formats.gen.h"
#include "API/kvProc/processing/processors/DIRI_ImageBytes.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

// Measures the dark reference margins of an image and stores one average per tap for the left,
// right, top and bottom margin, plus one overall level. Initialize creates the private
// environment, which holds the tap settings in force and the last averages; a parameter change
// updates those settings and republishes the selected tap. Prepare checks the layout and limits
// the work to one partition; the partition call then sums the margins, divides and writes the
// results to the stage's parameters. The image itself is only read. Initialize has to come before
// processing, and DeInitialize releases the environment.
static_assert(kDIRI_CalculateBlackLevelFormatPairCount == 20,
              "Bayer and mono 8 to 14 bits, each to itself");

namespace {

constexpr char kId[] = "DIRI_CalculateBlackLevel";

BlackLevelEnvironment* Env(ImageProcessor* stage) {
  // Null until BlackInitialize has run and again after BlackDeInitialize, so callers test the
  // result before using it.
  return static_cast<BlackLevelEnvironment*>(stage->private_data);
}

void ClearAverages(BlackLevelEnvironment* env) {
  std::memset(env->left, 0, sizeof(env->left));
  std::memset(env->right, 0, sizeof(env->right));
  std::memset(env->top, 0, sizeof(env->top));
  std::memset(env->bottom, 0, sizeof(env->bottom));
}

// The nine-part layout of an image: dark areas (Area2) between the outer
// Area1 parts and the inner Area3/Area4 parts, around the active area.
struct Layout {
  uint64_t l;           // samples per row
  uint64_t v;           // rows
  uint64_t left_first;  // first column of the left dark area
  uint64_t left_count;
  uint64_t right_first;
  uint64_t right_count;
  uint64_t top_first;  // first row of the top dark area
  uint64_t top_count;
  uint64_t bottom_first;
  uint64_t bottom_count;
};

// False for images the layout does not describe: Area0 or Area5 parts, line
// padding or negative sizes.
[[nodiscard]] bool ReadLayout(const ImageBufferDimensions& d, Layout* layout) {
  // Each of these parts has to be zero because the sums below address sample r * l + c directly:
  // padding or extra outer parts would shift every following row.
  const int32_t outside[] = {d.Area0Left, d.Area5Left,   d.Area5Right,  d.Area0Right, d.Area0Top,
                             d.Area5Top,  d.Area5Bottom, d.Area0Bottom, d.LinePadding};
  for (int32_t part : outside) {
    if (part != 0) return false;
  }
  const int32_t inside[] = {d.Area1Left,       d.Area2Left,        d.Area3Left,   d.Area4Left,
                            d.ActiveAreaWidth, d.Area4Right,       d.Area3Right,  d.Area2Right,
                            d.Area1Right,      d.Area1Top,         d.Area2Top,    d.Area3Top,
                            d.Area4Top,        d.ActiveAreaHeight, d.Area4Bottom, d.Area3Bottom,
                            d.Area2Bottom,     d.Area1Bottom};
  // Negative sizes are refused before the conversion to uint64_t, where -1 would become 2^64 - 1
  // and turn the offsets into nonsense.
  for (int32_t part : inside) {
    if (part < 0) return false;
  }
  auto u = [](int32_t v) { return static_cast<uint64_t>(v); };
  layout->left_first = u(d.Area1Left);
  layout->left_count = u(d.Area2Left);
  // The right dark area starts after everything to its left. With Area1Left 4, Area2Left 8,
  // Area3Left 2, Area4Left 2, an active width of 100, Area4Right 2 and Area3Right 2, it starts at
  // column 120; an Area2Right of 8 and an Area1Right of 4 then make rows of 132 samples. The rows
  // below follow the same scheme from top to bottom.
  layout->right_first = u(d.Area1Left) + u(d.Area2Left) + u(d.Area3Left) + u(d.Area4Left) +
                        u(d.ActiveAreaWidth) + u(d.Area4Right) + u(d.Area3Right);
  layout->right_count = u(d.Area2Right);
  layout->l = layout->right_first + u(d.Area2Right) + u(d.Area1Right);
  layout->top_first = u(d.Area1Top);
  layout->top_count = u(d.Area2Top);
  layout->bottom_first = u(d.Area1Top) + u(d.Area2Top) + u(d.Area3Top) + u(d.Area4Top) +
                         u(d.ActiveAreaHeight) + u(d.Area4Bottom) + u(d.Area3Bottom);
  layout->bottom_count = u(d.Area2Bottom);
  layout->v = layout->bottom_first + u(d.Area2Bottom) + u(d.Area1Bottom);
  return true;
}

// Depths above 8 bits occupy two bytes per sample. An unknown format, reported as 0 bits, also
// counts as two.
[[nodiscard]] uint32_t SampleBytes(uint32_t data_bits) { return data_bits == 8 ? 1u : 2u; }

// The layout of the input, when it describes the image and its L x V
// samples lie inside the buffer.
[[nodiscard]] bool UsableLayout(const ImageBuffer& input, uint32_t data_bits, Layout* layout) {
  if (!ReadLayout(input.dimensions, layout)) return false;
  // The product needs 128 bits: l and v are each sums of nine 32-bit sizes, so both can exceed
  // 2^34 and their product can pass 2^64. A wrapped product could look small enough to fit the
  // buffer.
  const unsigned __int128 need =
      static_cast<unsigned __int128>(layout->l) * layout->v * SampleBytes(data_bits);
  return need <= DIRI_ImageBytesHeld(input);
}

[[nodiscard]] uint32_t DataBits(uint32_t format) {
  pixel_format_info_t info{};
  // 0 marks a format that the lookup does not know; BlackProcessPartition refuses it.
  if (ImageBuffer::GetPixelInfoFromFormat(format, &info) != KVPR_OK) return 0;
  return info.data_bits;
}

using BlackFormats = FormatPairSlots<kId, kDIRI_CalculateBlackLevelFormatPairs>;

[[nodiscard]] uint32_t BlackCheckCapability(ImageProcessor*, uint32_t) { return 1; }

[[nodiscard]] int32_t BlackInitialize(ImageProcessor* stage) {
  BlackLevelEnvironment* env = Env(stage);
  // A repeated Initialize keeps the existing block and only resets its contents, so nothing leaks.
  if (env == nullptr) {
    env = static_cast<BlackLevelEnvironment*>(std::malloc(sizeof(BlackLevelEnvironment)));
    if (env == nullptr) {
      KV_LOG(KV_DL_FATAL,
             "DIRI_CalculateBlackLevel: Couldn't allocate local environment structure\n");
      return KVPR_ERROR_MEMORY_ALLOCATE;
    }
    stage->private_data = env;
  }
  // malloc leaves the block undefined, so the settings and averages are all set here. The stage's
  // parameters receive the same values, which keeps both copies in step.
  env->tap_selector = 1;
  env->vertical_taps = 1;
  env->horizontal_taps = 1;
  stage->params.TapSelector = 1;
  stage->params.NumberVerticalTaps = 1;
  stage->params.NumberHorizontalTaps = 1;
  ClearAverages(env);
  return KVPR_OK;
}

void PublishSelectedTap(ImageProcessor* stage, const BlackLevelEnvironment* env) {
  // The selector counts from 1, the arrays from 0. InTapRange keeps 0 out, which would otherwise
  // wrap to a huge index.
  const uint32_t index = env->tap_selector - 1;
  stage->params.ImageBlackLevelLeft = env->left[index];
  stage->params.ImageBlackLevelRight = env->right[index];
  stage->params.ImageBlackLevelTop = env->top[index];
  stage->params.ImageBlackLevelBottom = env->bottom[index];
}

[[nodiscard]] bool InTapRange(uint32_t value) { return value >= 1 && value <= kBlackLevelMaxTaps; }

// Every accepted value is in force before the next one is checked; a
// refused one leaves itself and the later ones as they were in force.
[[nodiscard]] int32_t BlackOnParameterChange(ImageProcessor* stage, const char*) {
  BlackLevelEnvironment* env = Env(stage);
  if (env == nullptr) return KVPR_OK;
  const ImageProcessorParams& p = stage->params;
  if (!InTapRange(p.NumberVerticalTaps)) {
    KV_LOG(KV_DL_FATAL, "DIRI_CalculateBlackLevel: vertical taps out of range 0<%d<%d\n",
           static_cast<int>(p.NumberVerticalTaps), static_cast<int>(kBlackLevelMaxTaps));
    return KVPR_INVALID_ARG;
  }
  env->vertical_taps = p.NumberVerticalTaps;
  if (!InTapRange(p.NumberHorizontalTaps)) {
    KV_LOG(KV_DL_FATAL, "DIRI_CalculateBlackLevel: horizontal taps out of range 0<%d<%d\n",
           static_cast<int>(p.NumberHorizontalTaps), static_cast<int>(kBlackLevelMaxTaps));
    return KVPR_INVALID_ARG;
  }
  env->horizontal_taps = p.NumberHorizontalTaps;
  if (!InTapRange(p.TapSelector)) {
    KV_LOG(KV_DL_FATAL, "DIRI_CalculateBlackLevel: tap selector out of range 0<%d<%d\n",
           static_cast<int>(p.TapSelector), static_cast<int>(kBlackLevelMaxTaps));
    return KVPR_INVALID_ARG;
  }
  env->tap_selector = p.TapSelector;
  // Reached only when all three values were accepted. Nothing is measured again: a new selector
  // shows another tap of the last measurement.
  PublishSelectedTap(stage, env);
  return KVPR_OK;
}

// Checks the image; the measurement then runs once, on the calling thread.
[[nodiscard]] int32_t BlackPrepareProcessing(ImageProcessor* stage) {
  for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
  ImageBuffer* input = stage->GetInputBuffer();
  if (input == nullptr) return KVPR_INVALID_ARG;
  Layout layout{};
  if (!UsableLayout(*input, DataBits(input->pixel_format), &layout)) {
    KV_LOG(KV_DL_FATAL,
           "DIRI_CalculateBlackLevel: PrepareProcessing error - image layout not supported\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  // One partition has to do all the work, because BlackProcessPartition clears and fills the
  // shared environment without any locking.
  stage->active_partitions = 1;
  return KVPR_OK;
}

// Sums and pixel counts of one area, per tap.
struct TapSums {
  // 64 bits keep large areas from overflowing: at full 16-bit scale, a 32-bit sum would be
  // exhausted after 65537 samples.
  uint64_t sum[kBlackLevelMaxTaps];
  uint64_t count[kBlackLevelMaxTaps];
};

// Sample `index` of the image, wherever the image starts.
template <typename Sample>
[[nodiscard]] inline uint32_t SampleAt(const uint8_t* image, uint64_t index) {
  Sample value;
  // memcpy rather than a pointer cast, since the data offset may leave 16-bit samples at an odd
  // address.
  std::memcpy(&value, image + index * sizeof(Sample), sizeof(Sample));
  return value;
}

// Adds a dark column area over the full image height, corners included, and splits it into taps by
// row.
template <typename Sample>
void SumColumns(const uint8_t* image, const Layout& layout, uint64_t first, uint64_t count,
                uint32_t taps, TapSums* sums) {
  if (count == 0 || layout.v == 0) return;
  for (uint64_t r = 0; r < layout.v; ++r) {
    // Divides the rows into nearly equal bands. With 10 rows and 4 taps, rows 0-2 go to tap 0, 3-4
    // to tap 1, 5-7 to tap 2 and 8-9 to tap 3. The result stays below taps because r is below v.
    // With more taps than rows, some taps receive no samples.
    const uint64_t tap = r * taps / layout.v;
    const uint64_t start = r * layout.l + first;
    uint64_t sum = 0;
    for (uint64_t c = 0; c < count; ++c) sum += SampleAt<Sample>(image, start + c);
    sums->sum[tap] += sum;
    sums->count[tap] += count;
  }
}

// The counterpart for dark rows: the tap follows from the column, so it can change within a row
// and is worked out per sample. Full rows are read, so samples where dark rows and dark columns
// cross count in both areas.
template <typename Sample>
void SumRows(const uint8_t* image, const Layout& layout, uint64_t first, uint64_t count,
             uint32_t taps, TapSums* sums) {
  if (count == 0 || layout.l == 0) return;
  for (uint64_t r = first; r < first + count; ++r) {
    const uint64_t start = r * layout.l;
    for (uint64_t c = 0; c < layout.l; ++c) {
      const uint64_t tap = c * taps / layout.l;
      sums->sum[tap] += SampleAt<Sample>(image, start + c);
      sums->count[tap] += 1;
    }
  }
}

// Left and right are split by the vertical tap count, top and bottom by the horizontal one.
template <typename Sample>
void SumAreas(const uint8_t* image, const Layout& layout, uint32_t vertical, uint32_t horizontal,
              TapSums* left, TapSums* right, TapSums* top, TapSums* bottom) {
  SumColumns<Sample>(image, layout, layout.left_first, layout.left_count, vertical, left);
  SumColumns<Sample>(image, layout, layout.right_first, layout.right_count, vertical, right);
  SumRows<Sample>(image, layout, layout.top_first, layout.top_count, horizontal, top);
  SumRows<Sample>(image, layout, layout.bottom_first, layout.bottom_count, horizontal, bottom);
}

// The measurement over the whole image, with the tap counts and selector in
// force (a refused count never reaches it).
[[nodiscard]] int32_t BlackProcessPartition(PartitionContext* context) {
  ImageProcessor* stage = context->owner;
  BlackLevelEnvironment* env = Env(stage);
  ImageBuffer* input = stage->GetInputBuffer();
  if (env == nullptr || input == nullptr) return KVPR_PROCESSOR_NOT_INITIALIZED;
  // Cleared first, so that taps without samples, and taps beyond the counts in force, read as 0
  // instead of keeping values from an earlier image.
  ClearAverages(env);
  const ImageBuffer* output = stage->GetOutputBuffer();
  const uint32_t input_bits = DataBits(input->pixel_format);
  // Without an output buffer, the configured output format stands in. Its depth is only checked
  // for being known; the sums depend on the input depth alone.
  const uint32_t output_bits =
      DataBits(output != nullptr ? output->pixel_format : stage->params.ProcessOutputPixelFormat);
  if (input_bits == 0 || output_bits == 0) return KVPR_UNKNOWN_CFA_PATTERN;
  Layout layout{};
  // Checked again here because the sums below read the buffer without bounds checks of their own.
  if (!UsableLayout(*input, input_bits, &layout)) return KVPR_INVALID_REQUIREMENTS;

  const uint32_t vertical = env->vertical_taps;
  const uint32_t horizontal = env->horizontal_taps;
  TapSums left{}, right{}, top{}, bottom{};
  // Without data or samples the sums stay empty, and the call still succeeds with all levels at 0.
  if (input->data != nullptr && layout.l != 0 && layout.v != 0) {
    const uint8_t* image = input->data + input->data_offset;
    if (input_bits == 8) {
      SumAreas<uint8_t>(image, layout, vertical, horizontal, &left, &right, &top, &bottom);
    } else {
      SumAreas<uint16_t>(image, layout, vertical, horizontal, &left, &right, &top, &bottom);
    }
  }

  uint64_t total = 0;
  uint32_t n = 0;
  auto average = [&](const TapSums& sums, uint32_t tap, uint32_t* stored) {
    // An empty tap is left out entirely: this avoids a division by zero and keeps its 0 from
    // lowering the overall level.
    if (sums.count[tap] == 0) return;
    *stored = static_cast<uint32_t>(sums.sum[tap] / sums.count[tap]);
    // The overall level is the mean of the truncated tap averages, each with equal weight whatever
    // its area. Averages of 10, 12 and 20 give 42 / 3 = 14.
    total += *stored;
    ++n;
  };
  for (uint32_t t = 0; t < vertical; ++t) {
    average(left, t, &env->left[t]);
    average(right, t, &env->right[t]);
  }
  // The selector may exceed a tap count: with selector 3 and two vertical taps, left and right are
  // published as 0.
  const uint32_t selected = env->tap_selector - 1;
  stage->params.ImageBlackLevelLeft = env->left[selected];
  stage->params.ImageBlackLevelRight = env->right[selected];
  for (uint32_t t = 0; t < horizontal; ++t) {
    average(top, t, &env->top[t]);
    average(bottom, t, &env->bottom[t]);
  }
  stage->params.ImageBlackLevelTop = env->top[selected];
  stage->params.ImageBlackLevelBottom = env->bottom[selected];
  stage->params.ImageBlackLevel = n != 0 ? static_cast<uint32_t>(total / n) : 0;
  return KVPR_OK;
}

[[nodiscard]] int32_t BlackDeInitialize(ImageProcessor* stage) {
  KV_LOG(KV_DL_TRACE, "DIRI_CalculateBlackLevel DeInitialize\n");
  std::free(stage->private_data);
  // The reset to null makes a later Initialize allocate a new block instead of reusing the freed
  // one; a second DeInitialize then does no harm, as free accepts null.
  stage->private_data = nullptr;
  return KVPR_OK;
}

}  // namespace

// Only connects the slots and allocates nothing; the environment first appears in BlackInitialize.
void DIRI_CalculateBlackLevel_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = BlackFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = BlackFormats::IsInputFormatSupported;
  slots.CheckCapability = BlackCheckCapability;
  slots.Initialize = BlackInitialize;
  slots.PrepareProcessing = BlackPrepareProcessing;
  slots.ProcessPartition = BlackProcessPartition;
  slots.OnParameterChange = BlackOnParameterChange;
  slots.DeInitialize = BlackDeInitialize;
}
