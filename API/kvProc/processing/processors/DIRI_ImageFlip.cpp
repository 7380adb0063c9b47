// The flip stage (type 36): mirrors an image left to right, top to bottom
// or both, from the input buffer's active area into a separate output
// buffer of plain dimensions. Images with a 2x2 Bayer filter keep their
// colour pattern: the mirrored image is shifted by one column (row) and the
// missing edge column (row) repeats the nearest one of the same colour.
// Samples are moved, never interpreted.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_ImageFlip_formats.gen.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define KV_FLIP_SSE2 1
#else
#define KV_FLIP_SSE2 0
#endif

static_assert(kDIRI_ImageFlipFormatPairCount == 61,
              "40 Bayer, 11 monochrome and 10 time-of-flight formats");

namespace {

constexpr char kId[] = "DIRI_ImageFlip";
// Rows of a partition when several are used: even and at least this many.
constexpr uint32_t kMinimumPartitionRows = 16;
// The pattern-keeping shift needs two samples of each colour per row and
// two rows.
constexpr int32_t kBayerMinimumWidth = 4;
constexpr int32_t kBayerMinimumHeight = 2;

// One partition's rows.
struct FlipPartition {
  const uint8_t* input;  // first sample of the input's active area
  uint8_t* output;       // first sample of the partition's output rows
  uint32_t width;        // B, samples per row
  uint32_t rows;         // rows of the partition
  uint32_t height;       // V, rows of the image
  uint32_t first_row;    // first output row of the partition
  uint32_t data_bits;    // of the input format
  uint8_t left_right;
  uint8_t top_bottom;
  uint8_t bayer;
  size_t input_pitch;  // bytes from one input row to the next
};

struct FlipEnvironment {
  FlipPartition partitions[kMaxProcessorThreads];
};

FlipEnvironment* Environment(const ImageProcessor* stage) {
  return static_cast<FlipEnvironment*>(stage->private_data);
}

[[nodiscard]] bool IsBayerCfa(uint32_t cfa_type) {
  return cfa_type == KV_PF_CFA_RGGB || cfa_type == KV_PF_CFA_BGGR || cfa_type == KV_PF_CFA_GRBG ||
         cfa_type == KV_PF_CFA_GBRG;
}

// Bytes of one sample by data bits; 0 for a depth the stage does not move.
[[nodiscard]] uint32_t SampleBytes(uint32_t data_bits) {
  if (data_bits == 8) return 1;
  if (data_bits >= 9 && data_bits <= 16) return 2;
  if (data_bits == 32) return 4;
  return 0;
}

// ---- rows ----

#if KV_FLIP_SSE2
// The kBytes-byte elements of a vector in reverse order.
template <uint32_t kBytes>
inline __m128i ReverseVector(__m128i v) {
  if constexpr (kBytes == 4) {
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  } else {
    if constexpr (kBytes == 1) v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
    v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
    return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
  }
}
#endif

// d[k] = s[count - 1 - k] for count elements of kBytes bytes: 16 bytes per
// step from the end of the source backward, then element by element.
template <uint32_t kBytes>
void ReverseRow(uint8_t* d, const uint8_t* s, uint32_t count) {
  uint32_t k = 0;
#if KV_FLIP_SSE2
  constexpr uint32_t kPerVector = 16 / kBytes;
  for (; k + 2 * kPerVector <= count; k += 2 * kPerVector) {
    const uint8_t* from = s + static_cast<size_t>(count - k - 2 * kPerVector) * kBytes;
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + static_cast<size_t>(k) * kBytes),
                     ReverseVector<kBytes>(high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + static_cast<size_t>(k) * kBytes + 16),
                     ReverseVector<kBytes>(low));
  }
#endif
  for (; k < count; ++k) {
    std::memcpy(d + static_cast<size_t>(k) * kBytes,
                s + static_cast<size_t>(count - 1 - k) * kBytes, kBytes);
  }
}

template <uint32_t kBytes>
void FlipRows(const FlipPartition& p) {
  const size_t row_bytes = static_cast<size_t>(p.width) * kBytes;
  for (uint32_t i = 0; i < p.rows; ++i) {
    const uint32_t y = p.first_row + i;
    uint32_t source_row = y;
    if (p.top_bottom != 0) {
      if (p.bayer != 0) {
        source_row = (y == 0) ? p.height - 2 : p.height - y;
      } else {
        source_row = p.height - 1 - y;
      }
    }
    const uint8_t* s = p.input + source_row * p.input_pitch;
    uint8_t* d = p.output + i * row_bytes;
    if (p.left_right == 0) {
      std::memcpy(d, s, row_bytes);
    } else if (p.bayer != 0) {
      // Output 0 repeats source B - 2; outputs 1 .. B - 1 are sources
      // B - 1 .. 1.
      std::memcpy(d, s + static_cast<size_t>(p.width - 2) * kBytes, kBytes);
      ReverseRow<kBytes>(d + kBytes, s + kBytes, p.width - 1);
    } else {
      ReverseRow<kBytes>(d, s, p.width);
    }
  }
}

// ---- slots ----

using FlipFormats = FormatPairSlots<kId, kDIRI_ImageFlipFormatPairs>;

[[nodiscard]] uint32_t FlipCheckCapability(ImageProcessor*, uint32_t) { return 1; }

[[nodiscard]] int32_t FlipInitialize(ImageProcessor* stage) {
  if (stage->private_data == nullptr) {
    stage->private_data = std::calloc(1, sizeof(FlipEnvironment));
    if (stage->private_data == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
  }
  return KVPR_OK;
}

[[nodiscard]] int32_t FlipPrepareProcessing(ImageProcessor* stage) {
  FlipEnvironment* environment = Environment(stage);
  if (environment == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();

  pixel_format_info_t in_info{};
  if (ImageBuffer::GetPixelInfoFromFormat(input->pixel_format, &in_info) != KVPR_OK ||
      in_info.data_bits == 0) {
    KV_LOG(KV_DL_FATAL, "ProcessPartition: input unknown cfa pattern\n");
    return KVPR_UNKNOWN_CFA_PATTERN;
  }
  if (ImageBuffer::GetBitsPerPixel(output->pixel_format) == 0) {
    KV_LOG(KV_DL_FATAL, "ProcessPartition: output unknown cfa pattern\n");
    return KVPR_UNKNOWN_CFA_PATTERN;
  }

  // The active area where it lies: margins skipped, rows TotalWidth samples
  // plus the line padding apart.
  const ImageBufferDimensions& d = input->dimensions;
  const int64_t left =
      int64_t{d.Area0Left} + d.Area1Left + d.Area2Left + d.Area3Left + d.Area4Left + d.Area5Left;
  const int64_t top =
      int64_t{d.Area0Top} + d.Area1Top + d.Area2Top + d.Area3Top + d.Area4Top + d.Area5Top;
  if (d.ActiveAreaWidth < 0 || d.ActiveAreaHeight < 0 || d.LinePadding < 0 || left < 0 || top < 0 ||
      left + d.ActiveAreaWidth > d.TotalWidth || top + d.ActiveAreaHeight > d.TotalHeight) {
    KV_LOG(KV_DL_FATAL, "DIRI_ImageFlip: Active area %dx%d outside the image %dx%d\n",
           d.ActiveAreaWidth, d.ActiveAreaHeight, d.TotalWidth, d.TotalHeight);
    return KVPR_INVALID_ARG;
  }
  const bool bayer = IsBayerCfa(in_info.cfa_type);
  if (bayer &&
      (d.ActiveAreaWidth < kBayerMinimumWidth || d.ActiveAreaHeight < kBayerMinimumHeight)) {
    KV_LOG(KV_DL_FATAL, "DIRI_ImageFlip: Bayer image %dx%d too small to keep its pattern\n",
           d.ActiveAreaWidth, d.ActiveAreaHeight);
    return KVPR_INVALID_REQUIREMENTS;
  }

  const uint32_t width = static_cast<uint32_t>(d.ActiveAreaWidth);
  const uint32_t height = static_cast<uint32_t>(d.ActiveAreaHeight);
  const uint32_t sample = SampleBytes(in_info.data_bits);
  const size_t pitch =
      static_cast<size_t>(d.TotalWidth) * sample + static_cast<size_t>(d.LinePadding);
  const size_t input_span = static_cast<size_t>(d.TotalHeight) * pitch;
  const size_t output_span = static_cast<size_t>(width) * height * sample;
  if ((input_span != 0 && input->data == nullptr) ||
      (output_span != 0 && output->data == nullptr)) {
    KV_LOG(KV_DL_FATAL, "DIRI_ImageFlip: Buffer without memory\n");
    return input->data == nullptr ? KVPR_INPUT_BUFFER_NOT_ALLOCATED
                                  : KVPR_OUTPUT_BUFFER_NOT_ALLOCATED;
  }
  // Memory the buffers own bounds what is read and written.
  if ((input->allocated != 0 &&
       static_cast<uint64_t>(input->data_offset) + input_span > input->allocated_size) ||
      (output->allocated != 0 &&
       static_cast<uint64_t>(output->data_offset) + output_span > output->allocated_size)) {
    KV_LOG(KV_DL_FATAL, "DIRI_ImageFlip: Image of %ux%u beyond its buffer\n", width, height);
    return KVPR_INVALID_ARG;
  }

  // The image is not mirrored in place: output memory that meets the
  // input's is refused rather than answered with nothing written.
  const uint8_t* in_first = input->data != nullptr ? input->data + input->data_offset : nullptr;
  uint8_t* out_first = output->data != nullptr ? output->data + output->data_offset : nullptr;
  const bool overlap =
      input == output ||
      (in_first != nullptr && out_first != nullptr && input_span != 0 && output_span != 0 &&
       out_first < in_first + input_span && in_first < out_first + output_span);
  if (overlap) {
    for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
    stage->active_partitions = 1;
    KV_LOG(KV_DL_FATAL, "DIRI_ImageFlip: Output buffer overlaps the input buffer\n");
    return KVPR_INVALID_ARG;
  }

  uint32_t n =
      (stage->workers_started != 0 && stage->requested_workers != 0) ? stage->requested_workers : 1;
  if (n > kMaxProcessorThreads) n = kMaxProcessorThreads;
  n = stage->PartitionsForImage(n, uint64_t{height} * width * sample);
  uint32_t chunk = (height / n) & ~1u;
  while (n > 1 && chunk < kMinimumPartitionRows) {
    --n;
    chunk = (height / n) & ~1u;
  }
  if (n == 1) chunk = height;
  const uint8_t* active = in_first != nullptr ? in_first + static_cast<size_t>(top) * pitch +
                                                    static_cast<size_t>(left) * sample
                                              : nullptr;
  for (uint32_t j = 0; j < n; ++j) {
    FlipPartition& p = environment->partitions[j];
    p.input = active;
    p.output = out_first != nullptr ? out_first + static_cast<size_t>(chunk) * j * width * sample
                                    : nullptr;
    p.width = width;
    p.rows = (j + 1 == n) ? height - chunk * j : chunk;
    p.height = height;
    p.first_row = chunk * j;
    p.data_bits = in_info.data_bits;
    p.left_right = stage->params.ReverseXinApi != 0 ? 1 : 0;
    p.top_bottom = stage->params.ReverseYinApi != 0 ? 1 : 0;
    p.bayer = bayer ? 1 : 0;
    p.input_pitch = pitch;
    stage->partition_contexts[j].data = (p.rows != 0 && width != 0) ? &p : nullptr;
  }
  for (uint32_t j = n; j < kMaxProcessorThreads; ++j) stage->partition_contexts[j].data = nullptr;
  stage->active_partitions = n;

  // a dimensions store always answers OK
  (void)output->SetDimensionsSimple(static_cast<int32_t>(width), static_cast<int32_t>(height), 0);
  output->black_level = input->black_level;
  return KVPR_OK;
}

[[nodiscard]] int32_t FlipProcessPartition(PartitionContext* context) {
  const auto* p = static_cast<const FlipPartition*>(context->data);
  if (p == nullptr || p->input == nullptr || p->output == nullptr) return KVPR_OK;
  switch (SampleBytes(p->data_bits)) {
    case 1:
      FlipRows<1>(*p);
      break;
    case 2:
      FlipRows<2>(*p);
      break;
    case 4:
      FlipRows<4>(*p);
      break;
    default:
      break;  // a depth the stage does not move: nothing is copied
  }
  return KVPR_OK;
}

}  // namespace

void DIRI_ImageFlip_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = FlipFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = FlipFormats::IsInputFormatSupported;
  slots.CheckCapability = FlipCheckCapability;
  slots.Initialize = FlipInitialize;
  slots.PrepareProcessing = FlipPrepareProcessing;
  slots.ProcessPartition = FlipProcessPartition;
  slots.OnParameterChange = nullptr;
  slots.DeInitialize = ProcessorSlots_FreePrivateData;
}
