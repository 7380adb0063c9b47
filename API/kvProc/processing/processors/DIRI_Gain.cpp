// The digital-gain processor: gains placed by the colour filter, rows split
// into even-sized partitions, each row corrected by the row kernel.
#include "API/kvProc/processing/processors/DIRI_Gain.h"

#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_Gain_formats.gen.h"
#include "API/kvProc/processing/processors/DIRI_ImageBytes.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

// Scales Bayer samples in place through callbacks that DIRI_Gain_Fill installs in a stage's slots.
// Initialization attaches a GainEnvironment to the stage, and parameter changes refresh the gains
// in it. Preparation needs that environment and an input buffer; it turns gains, pixel format and
// image size into one self-contained record per partition. Partition processing then reads nothing
// but its record, so new gains reach the pixels only after another preparation.
static_assert(kDIRI_GainFormatPairCount == 20, "Bayer 8 to 16 bits, each to itself");

namespace {

// A named array, because a string literal cannot be a template argument and FormatPairSlots takes
// the id as one.
constexpr char kId[] = "DIRI_Gain";
// Fewest rows of a partition while more than one is used.
constexpr uint32_t kMinPartitionRows = 16;

GainEnvironment* Env(ImageProcessor* stage) {
  return static_cast<GainEnvironment*>(stage->private_data);
}

// One green parameter feeds both green slots, so the two greens differ only in their place in the
// pattern.
void LoadGains(ImageProcessor* stage, GainEnvironment* env) {
  env->gains[kGainRed] = static_cast<float>(stage->params.WhiteBalanceGainRed);
  env->gains[kGainGreenRed] = static_cast<float>(stage->params.WhiteBalanceGainGreen);
  env->gains[kGainGreenBlue] = static_cast<float>(stage->params.WhiteBalanceGainGreen);
  env->gains[kGainBlue] = static_cast<float>(stage->params.WhiteBalanceGainBlue);
}

using GainFormats = FormatPairSlots<kId, kDIRI_GainFormatPairs>;

[[nodiscard]] uint32_t GainCheckCapability(ImageProcessor*, uint32_t) { return 0; }

// A repeated call reuses the block already held in private_data. Clearing it also empties the
// partition records, whose null pointers make GainProcessPartition skip them until the next
// preparation.
[[nodiscard]] int32_t GainInitialize(ImageProcessor* stage) {
  GainEnvironment* env = Env(stage);
  if (env == nullptr) {
    env = static_cast<GainEnvironment*>(std::malloc(sizeof(GainEnvironment)));
    if (env == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
    stage->private_data = env;
  }
  std::memset(env, 0, sizeof(GainEnvironment));
  for (float& gain : env->gains) gain = 1.0f;
  LoadGains(stage, env);
  return KVPR_OK;
}

// The parameter's name is ignored and all gains are reloaded. Without an environment there is
// nothing to update, as GainInitialize loads the gains itself.
[[nodiscard]] int32_t GainOnParameterChange(ImageProcessor* stage, const char*) {
  GainEnvironment* env = Env(stage);
  if (env != nullptr) LoadGains(stage, env);
  return KVPR_OK;
}

[[nodiscard]] int32_t GainPrepareProcessing(ImageProcessor* stage) {
  GainEnvironment* env = Env(stage);
  ImageBuffer* input = stage->GetInputBuffer();
  // Cleared before the first check, so that after any error return no partition works on a record
  // of an earlier image.
  for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
  if (env == nullptr || input == nullptr) return KVPR_PROCESSOR_NOT_INITIALIZED;

  pixel_format_info_t info{};
  if (ImageBuffer::GetPixelInfoFromFormat(input->pixel_format, &info) != KVPR_OK ||
      info.data_bits == 0 || info.data_bits > 16) {
    return KVPR_UNSUPPORTED_INPUT_FORMAT;
  }
  // Only 8-bit data takes one byte per sample; 12-bit data, for example, takes two.
  const uint32_t sample_bytes = info.data_bits == 8 ? 1u : 2u;
  GainTemplate& values = env->values;
  values.black = static_cast<float>(input->black_level);

  const float red = env->gains[kGainRed];
  const float green_red = env->gains[kGainGreenRed];
  const float green_blue = env->gains[kGainGreenBlue];
  const float blue = env->gains[kGainBlue];
  // Each row array holds the gains of an even and an odd column. For BGGR, even rows alternate
  // blue and green_blue, odd rows green_red and red.
  switch (info.cfa_type) {
    case KV_PF_CFA_RGGB:
      values.even_row[0] = red, values.even_row[1] = green_red;
      values.odd_row[0] = green_blue, values.odd_row[1] = blue;
      break;
    case KV_PF_CFA_BGGR:
      values.even_row[0] = blue, values.even_row[1] = green_blue;
      values.odd_row[0] = green_red, values.odd_row[1] = red;
      break;
    case KV_PF_CFA_GRBG:
      values.even_row[0] = green_red, values.even_row[1] = red;
      values.odd_row[0] = blue, values.odd_row[1] = green_blue;
      break;
    case KV_PF_CFA_GBRG:
      values.even_row[0] = green_blue, values.even_row[1] = blue;
      values.odd_row[0] = red, values.odd_row[1] = green_red;
      break;
    default:
      KV_LOG(KV_DL_FATAL, "PrepareProcessing: CFA unsopported\n");
      return KVPR_INVALID_REQUIREMENTS;
  }
  // For 12 bits this is 4096 - 1 = 4095; the 16-bit limit, 65535, is still exact in a float.
  values.largest = static_cast<float>((1u << info.data_bits) - 1u);

  // Rows follow each other at W samples from the first sample on.
  const int32_t total_width = input->dimensions.TotalWidth;
  const int32_t total_height = input->dimensions.TotalHeight;
  // Computed in 64 bits so that large dimensions cannot wrap around and pass the size check below.
  const uint64_t need = total_width > 0 && total_height > 0
                            ? uint64_t{static_cast<uint32_t>(total_width)} *
                                  static_cast<uint32_t>(total_height) * sample_bytes
                            : 0;
  // Negative sizes need their own test, since they leave need at 0, which would pass the
  // comparison.
  if (total_width < 0 || total_height < 0 || need > DIRI_ImageBytesHeld(*input)) {
    KV_LOG(KV_DL_FATAL, "DIRI_Gain: PrepareProcessing error - image does not fit its buffer\n");
    return KVPR_INVALID_REQUIREMENTS;
  }
  const auto width = static_cast<uint32_t>(total_width);
  const auto height = static_cast<uint32_t>(total_height);
  uint8_t* first = input->data != nullptr ? input->data + input->data_offset : nullptr;

  // All four gains go into the choice because one kernel serves both even and odd rows.
  const float gains[4] = {values.even_row[0], values.even_row[1], values.odd_row[0],
                          values.odd_row[1]};
  const GainRowFn row = Gain_SelectRow(sample_bytes, gains, values.black);

  uint32_t n = stage->workers_started != 0 ? stage->requested_workers : 1;
  if (n == 0) n = 1;
  if (n > kMaxProcessorThreads) n = kMaxProcessorThreads;
  // The chunk is rounded down to even so that every partition starts on an even row and the
  // pattern keeps its phase. With 50 rows and 4 workers, 12 rows are too few; 3 partitions then
  // get 16, 16 and 18 rows.
  uint32_t chunk = (height / n) & ~1u;
  while (n > 1 && chunk < kMinPartitionRows) {
    --n;
    chunk = (height / n) & ~1u;
  }
  for (uint32_t j = 0; j < n; ++j) {
    GainPartition& record = env->partitions[j];
    record.row = row;
    record.values = values;
    const uint32_t start = chunk * j;
    // The last partition also takes the rows lost to division and rounding, including an odd final
    // row.
    record.rows = (j + 1 == n) ? height - start : chunk;
    record.first = (first != nullptr && need != 0)
                       ? first + static_cast<size_t>(start) * width * sample_bytes
                       : nullptr;
    record.width = width;
    record.data_bits = info.data_bits;
    stage->partition_contexts[j].data = &record;
  }
  stage->active_partitions = n;
  return KVPR_OK;
}

// Partitions cover separate rows, so they can be corrected in place without locking. A missing
// record or an empty image counts as success with nothing to do.
[[nodiscard]] int32_t GainProcessPartition(PartitionContext* context) {
  const auto* record = static_cast<const GainPartition*>(context->data);
  if (record == nullptr || record->first == nullptr || record->row == nullptr) return KVPR_OK;
  const size_t pitch = static_cast<size_t>(record->width) * (record->data_bits == 8 ? 1u : 2u);
  const GainTemplate& v = record->values;
  uint8_t* row = record->first;
  for (uint32_t r = 0; r < record->rows; ++r, row += pitch) {
    // Partitions start on even rows: the row's parity in the image.
    const float* gains = (r & 1u) == 0 ? v.even_row : v.odd_row;
    record->row(row, record->width, gains[0], gains[1], v.largest, v.black);
  }
  return KVPR_OK;
}

}  // namespace

void DIRI_Gain_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = GainFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = GainFormats::IsInputFormatSupported;
  slots.CheckCapability = GainCheckCapability;
  slots.Initialize = GainInitialize;
  slots.PrepareProcessing = GainPrepareProcessing;
  slots.ProcessPartition = GainProcessPartition;
  slots.OnParameterChange = GainOnParameterChange;
  slots.DeInitialize = ProcessorSlots_FreePrivateData;
}
