// Final data (type 29): the camera's readout layout word selects the mode;
// the column averages of the reference rows are subtracted from every image
// sample of their column, the difference scaled by 1.06 and the black level
// added. PrepareProcessing measures and corrects what must run first; the
// partitions correct the remaining rows.
#include "API/kvProc/processing/processors/DIRI_ApplyDataFinal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_ApplyDataFinal_formats.gen.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

#if defined(__x86_64__) || defined(__i386__)
// Guards both the vector code and the processor test; without it the scalar functions are the sole
// choice.
#define KV_DATA_FINAL_X86 1
#include <immintrin.h>
#endif

static_assert(kDIRI_ApplyDataFinalFormatPairCount == 25, "25 formats, each to itself");

namespace {

constexpr char kId[] = "DIRI_ApplyDataFinal";
constexpr float kGain = 1.06f;
// Pins the exact bits of the gain, since another rounding of 1.06 could change corrected samples
// after the truncation.
static_assert(std::bit_cast<uint32_t>(kGain) == 0x3F87AE14u);
constexpr size_t kAlignment = 32;
// Rows per partition: even, and at least this many unless one partition is
// left.
constexpr uint32_t kMinimumPartitionRows = 16;
// Smoothing of mode 6: share of the new averages.
constexpr double kNewShare = 0.1;
// The two shares add up to 1, so a steady level passes through unchanged. A history of 100 and a
// new average of 110 give 101.
constexpr double kHistoryShare = 0.9;
// Modes (the readout layout word).
constexpr uint32_t kModeNone = 0;
constexpr uint32_t kModeHalves3 = 3;
// Modes 3 and 5 share one branch in FinalPrepareProcessing.
constexpr uint32_t kModeHalves5 = 5;
constexpr uint32_t kModeSmoothed = 6;
// Also the highest mode accepted; larger layout words are refused.
constexpr uint32_t kModeMeasure = 7;

// Null before FinalInitialize and after FinalDeInitialize.
DataFinalEnvironment* Environment(ImageProcessor* stage) {
  return static_cast<DataFinalEnvironment*>(stage->private_data);
}

// ---- sample access ----

inline float SampleAt(const uint8_t* row, uint64_t x, uint32_t sample_bytes) {
  // The index x counts samples, while row is a byte pointer, hence the factor 2 for two-byte
  // samples.
  if (sample_bytes == 1) return static_cast<float>(row[x]);
  uint16_t value;
  std::memcpy(&value, row + 2 * x, sizeof(value));
  return static_cast<float>(value);
}

// With gain 1.06 and offset 16, a sample of 105 over an average of 10 gives 95 x 1.06 + 16 =
// 116.7, stored as 116. A sample of 5 under an average of 40 gives -21.1 and is raised to 0. The
// limits must come before the conversion to an integer, which is undefined for values out of
// range.
inline float CorrectOne(float p, float m, const DataFinalPartition& c) {
  float v = p - m;
  v = std::fma(v, c.gain, c.offset);
  if (v > c.upper) v = c.upper;
  if (v < c.lower) v = c.lower;
  return v;
}

// Scalar correction of columns [from, width) of every row.
template <typename T>
void CorrectColumns(const DataFinalPartition* c, uint32_t from) {
  // Rows are packed without padding, so the width alone gives the distance between them. The start
  // column lets the vector form hand over the columns it did not reach.
  const uint64_t width = c->width;
  for (uint32_t r = 0; r < c->rows; ++r) {
    uint8_t* row = c->first + r * width * sizeof(T);
    for (uint64_t x = from; x < width; ++x) {
      T value;
      std::memcpy(&value, row + x * sizeof(T), sizeof(T));
      const float v = CorrectOne(static_cast<float>(value), c->averages[x], *c);
      // The fraction is dropped, not rounded; the limits have already brought the value into the
      // range of T.
      value = static_cast<T>(static_cast<uint32_t>(v));
      std::memcpy(row + x * sizeof(T), &value, sizeof(T));
    }
  }
}

void Correct8Scalar(const DataFinalPartition* c) { CorrectColumns<uint8_t>(c, 0); }
void Correct16Scalar(const DataFinalPartition* c) { CorrectColumns<uint16_t>(c, 0); }

#ifdef KV_DATA_FINAL_X86

// Eight samples per step, the same single-precision operations as the
// scalar form (subtract, fused multiply-add, limits, truncation), so both
// give the same results.
template <int kBytes>
__attribute__((target("avx2,fma"))) void CorrectAvx2(const DataFinalPartition* c) {
  const uint64_t width = c->width;
  // Whole groups of eight: a width of 1003 gives 1000 columns here and leaves 3 for the scalar
  // code.
  const uint64_t vector_width = width / 8 * 8;
  const __m256 gain = _mm256_set1_ps(c->gain);
  const __m256 offset = _mm256_set1_ps(c->offset);
  const __m256 lower = _mm256_set1_ps(c->lower);
  const __m256 upper = _mm256_set1_ps(c->upper);
  for (uint32_t r = 0; r < c->rows; ++r) {
    uint8_t* row = c->first + r * width * kBytes;
    for (uint64_t x = 0; x < vector_width; x += 8) {
      __m256i wide;
      // Each load takes exactly eight samples, 8 or 16 bytes, so nothing beyond the vector part of
      // the row is read or written.
      if constexpr (kBytes == 1) {
        wide = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + x)));
      } else {
        wide =
            _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * x)));
      }
      __m256 v = _mm256_sub_ps(_mm256_cvtepi32_ps(wide), _mm256_loadu_ps(c->averages + x));
      v = _mm256_fmadd_ps(v, gain, offset);
      // Upper limit first, then lower, as in CorrectOne.
      v = _mm256_max_ps(_mm256_min_ps(v, upper), lower);
      const __m256i whole = _mm256_cvttps_epi32(v);
      // The two 128-bit halves are passed separately and in order, so the packed words keep the
      // column order. Packing the 256-bit register directly would interleave its lanes.
      const __m128i words =
          _mm_packus_epi32(_mm256_castsi256_si128(whole), _mm256_extracti128_si256(whole, 1));
      if constexpr (kBytes == 1) {
        // The values are at most 255 here, so packing words to bytes changes none of them; the low
        // eight bytes are the result.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + x), _mm_packus_epi16(words, words));
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 2 * x), words);
      }
    }
  }
  // Handles the leftover columns of all rows in one call, after the vector loop has finished every
  // row.
  if (vector_width < width) {
    if constexpr (kBytes == 1) {
      CorrectColumns<uint8_t>(c, static_cast<uint32_t>(vector_width));
    } else {
      CorrectColumns<uint16_t>(c, static_cast<uint32_t>(vector_width));
    }
  }
}

// The answer is kept after the first call. Calling CorrectAvx2 on a processor without these
// instructions would stop the program, so the selection depends on this test.
[[nodiscard]] bool CpuHasAvx2Fma() {
  static const bool has = __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
  return has;
}

#endif  // KV_DATA_FINAL_X86

// Column averages of `count` rows from `first_row`: the samples of each
// column added as floats in row order, each sum divided by the count.
void ColumnAverages(const uint8_t* data, uint64_t width, uint32_t sample_bytes, uint64_t first_row,
                    uint64_t count, float* result) {
  // The sums build up in the result array itself, so it has to start at zero.
  std::fill(result, result + width, 0.0f);
  for (uint64_t r = 0; r < count; ++r) {
    const uint8_t* row = data + (first_row + r) * width * sample_bytes;
    if (sample_bytes == 1) {
      for (uint64_t x = 0; x < width; ++x) result[x] += static_cast<float>(row[x]);
    } else {
      for (uint64_t x = 0; x < width; ++x) result[x] += SampleAt(row, x, 2);
    }
  }
  // The count must not be 0; callers return before this for zero reference rows. Float sums of
  // whole numbers are exact up to 2^24, so up to 256 rows of 16-bit samples add without rounding.
  const float divisor = static_cast<float>(count);
  for (uint64_t x = 0; x < width; ++x) result[x] /= divisor;
}

// Makes sure *buffer holds `bytes`; a smaller one is released and made anew.
// Returns false when it cannot be made; *made tells whether it was.
[[nodiscard]] bool Reserve(float** buffer, uint32_t* capacity, uint64_t bytes, bool* made) {
  *made = false;
  // A larger buffer is kept when the image shrinks, and its contents with it. The caller uses
  // *made to learn that the old contents are gone.
  if (*buffer != nullptr && *capacity >= bytes) return true;
  std::free(*buffer);
  *buffer = nullptr;
  *capacity = 0;
  // The capacity is stored in 32 bits, so a larger request is refused rather than recorded
  // wrongly.
  if (bytes > UINT32_MAX) return false;
  // AlignedAlloc wants a non-zero size.
  void* memory =
      AlignedAlloc(static_cast<size_t>(std::max<uint64_t>(bytes, kAlignment)), kAlignment);
  if (memory == nullptr) return false;
  *buffer = static_cast<float*>(memory);
  *capacity = static_cast<uint32_t>(bytes);
  *made = true;
  return true;
}

// Leaves one partition without data, which FinalProcessPartition answers with OK and no change to
// the image.
void NoWork(ImageProcessor* stage) {
  for (PartitionContext& context : stage->partition_contexts) context.data = nullptr;
  stage->active_partitions = 1;
}

using FinalFormats = FormatPairSlots<kId, kDIRI_ApplyDataFinalFormatPairs>;

[[nodiscard]] uint32_t FinalCheckCapability(ImageProcessor*, uint32_t) { return 1; }

[[nodiscard]] int32_t FinalInitialize(ImageProcessor* stage) {
  if (DataFinalEnvironment* env = Environment(stage); env != nullptr) {
    // Initialised again: the buffers stay, the smoothing starts over.
    env->history_valid = false;
    std::memset(env->partitions, 0, sizeof(env->partitions));
    return KVPR_OK;
  }
  // Reserve relies on the zeroed block: null buffers with capacity 0 lead to a first allocation,
  // and history_valid starts as false.
  auto* environment =
      static_cast<DataFinalEnvironment*>(std::calloc(1, sizeof(DataFinalEnvironment)));
  if (environment == nullptr) {
    KV_LOG(KV_DL_FATAL, "DIRI_ApplyDataFinal: Couldn't allocate local environment structure\n");
    return KVPR_ERROR_MEMORY_ALLOCATE;
  }
  stage->private_data = environment;
  return KVPR_OK;
}

// Takes the reference rows out of the image's dimensions, averages them per column and sets up the
// partitions. The checks and allocations come before SetDimensions, because from there on the
// image no longer describes its reference rows. The samples are corrected in place in the input's
// memory.
[[nodiscard]] int32_t FinalPrepareProcessing(ImageProcessor* stage) {
  DataFinalEnvironment* env = Environment(stage);
  ImageBuffer* input = stage->GetInputBuffer();
  ImageBuffer* output = stage->GetOutputBuffer();
  // A missing buffer means there is nothing to do and answers OK; a missing environment is an
  // error.
  if (env == nullptr || input == nullptr || output == nullptr) {
    NoWork(stage);
    return env == nullptr ? KVPR_PROCESSOR_NOT_INITIALIZED : KVPR_OK;
  }

  // 1. The mode.
  const uint32_t mode = static_cast<uint32_t>(input->dimensions.ReadoutLayout);
  if (mode > kModeMeasure) return KVPR_UNKNOWN_DATA_FORMAT;
  if (mode == kModeNone) {
    NoWork(stage);
    return KVPR_OK;
  }

  // 2. The reference rows come off the image's dimensions.
  ImageBufferDimensions d = input->dimensions;
  // An alias into the local copy d, so clearing it below leaves the input's own dimensions alone
  // until SetDimensions. Mode 6 has its reference rows at the top, the other modes at the bottom.
  int32_t& reference = mode == kModeSmoothed ? d.Area0Top : d.Area0Bottom;
  if (reference == 0) {
    NoWork(stage);
    return KVPR_OK;
  }
  const int64_t rows_before = d.TotalHeight;
  const int64_t r = reference;
  // Cleared before the sum so that image_rows counts no reference rows.
  reference = 0;
  const int64_t image_rows = int64_t{d.Area0Top} + d.Area1Top + d.Area2Top + d.Area3Top +
                             d.Area4Top + d.Area5Top + d.ActiveAreaHeight + d.Area5Bottom +
                             d.Area4Bottom + d.Area3Bottom + d.Area2Bottom + d.Area1Bottom +
                             d.Area0Bottom;
  // Every format that is not 8 bits per pixel is handled as two bytes per sample.
  const uint32_t sample_bytes = ImageBuffer::GetBitsPerPixel(input->pixel_format) == 8 ? 1 : 2;
  const int64_t width = d.TotalWidth;
  // With a total of 1100 rows and 20 reference rows, the remaining areas may add up to at most
  // 1080.
  if (r < 0 || image_rows < 0 || width < 0 || image_rows + r > rows_before) {
    KV_LOG(KV_DL_FATAL, "%s: %lld reference rows do not fit an image of %d rows\n", kId,
           static_cast<long long>(r), d.TotalHeight);
    return KVPR_INVALID_REQUIREMENTS;
  }
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(image_rows);
  const uint64_t ref = static_cast<uint64_t>(r);
  const uint64_t need = (h + ref) * w * sample_bytes;
  if (need != 0 && input->data == nullptr) {
    KV_LOG(KV_DL_FATAL, "%s: the input buffer has no memory\n", kId);
    return KVPR_INPUT_BUFFER_NOT_ALLOCATED;
  }
  if (input->allocated != 0 && need > input->allocated_size) {
    KV_LOG(KV_DL_FATAL, "%s: the input buffer holds %u bytes, the rows need %llu\n", kId,
           input->allocated_size, static_cast<unsigned long long>(need));
    return KVPR_INVALID_REQUIREMENTS;
  }
  // 3. Room for W averages in both buffers, made before the reference rows
  // leave the image: a failure leaves the image as it came.
  bool made = false;
  // The flag set here is overwritten by the second call on purpose: averages is refilled for each
  // image, while history has to carry values over.
  if (!Reserve(&env->averages, &env->averages_capacity, w * sizeof(float), &made)) {
    KV_LOG(KV_DL_FATAL, "DIRI_ApplyDataFinal: Couldn't allocate dst\n");
    return KVPR_ERROR_MEMORY_ALLOCATE;
  }
  if (!Reserve(&env->history, &env->history_capacity, w * sizeof(float), &made)) {
    env->history_valid = false;
    return KVPR_ERROR_MEMORY_ALLOCATE;
  }
  // A newly made history buffer holds no averages yet, so the next smoothing must not read it.
  if (made) env->history_valid = false;

  d.TotalHeight = static_cast<int32_t>(image_rows);
  // The reference rows leave the description but stay in memory, where the averaging below still
  // reads them.
  const int32_t set = input->SetDimensions(&d);
  if (set != KVPR_OK) return set;

  // 4. The partition template.
  DataFinalPartition pattern{};
  pattern.averages = env->averages;
  pattern.width = static_cast<uint32_t>(w);
  // The black level is added after the scaling, so it is not multiplied by the gain.
  pattern.offset = static_cast<float>(input->black_level);
  pattern.lower = 0.0f;
  pattern.upper = sample_bytes == 1 ? 255.0f : 65535.0f;
  pattern.gain = kGain;
  pattern.correct = DIRI_ApplyDataFinal_CorrectFunction(sample_bytes, true);

  // 5. Averages, and what runs here, by mode.
  uint8_t* data = input->data;
  const uint64_t row_bytes = w * sample_bytes;
  uint64_t first_row = 0;
  uint64_t rows = h;
  switch (mode) {
    case kModeHalves3:
    case kModeHalves5: {
      // Each half of the image has its own half of the reference rows. With 1080 image rows and 20
      // reference rows, rows 1080 to 1089 serve rows 0 to 539, and rows 1090 to 1099 serve rows
      // 540 to 1079.
      const uint64_t half_ref = ref / 2;
      const uint64_t half = h / 2;
      // This mode uses the history buffer for the second set of averages, so a later mode 6 image
      // must start its smoothing afresh.
      env->history_valid = false;
      if (half_ref == 0) {
        // One reference row: no half has rows of its own to average.
        NoWork(stage);
        return KVPR_OK;
      }
      ColumnAverages(data, w, sample_bytes, h, half_ref, env->averages);
      DataFinalPartition upper_half = pattern;
      upper_half.first = data;
      upper_half.rows = static_cast<uint32_t>(half);
      // The upper half runs here on the calling thread with its own averages; the workers get the
      // lower half, whose partitions all share the second set.
      if (half != 0) upper_half.correct(&upper_half);
      ColumnAverages(data, w, sample_bytes, h + half_ref, half_ref, env->history);
      pattern.averages = env->history;
      first_row = half;
      rows = half;
      break;
    }
    case kModeSmoothed: {
      ColumnAverages(data, w, sample_bytes, 0, ref, env->averages);
      // Moves the start of the output past the reference rows: 20 rows of 2000 two-byte samples
      // give 80000 bytes.
      output->data_offset = static_cast<uint32_t>(ref * row_bytes);
      if (env->history_valid) {
        for (uint64_t x = 0; x < w; ++x) {
          env->averages[x] =
              static_cast<float>(kNewShare * env->averages[x] + kHistoryShare * env->history[x]);
        }
      }
      // The blended values are stored, not the measured ones, so the influence of an old image
      // fades by a factor of 0.9 with each new one. The first image after a reset is used
      // unblended.
      std::memcpy(env->history, env->averages, w * sizeof(float));
      env->history_valid = true;
      first_row = ref;
      break;
    }
    case kModeMeasure: {
      ColumnAverages(data, w, sample_bytes, h, ref, env->averages);
      double sum = 0.0;
      for (uint64_t x = 0; x < w; ++x) sum += env->averages[x];
      // No sample is corrected in this mode; the mean of the column averages, cut to a whole
      // number, becomes the output's black level.
      output->black_level = w != 0 ? static_cast<uint32_t>(sum / static_cast<double>(w)) : 0;
      NoWork(stage);
      return KVPR_OK;
    }
    default:  // 1, 2, 4
      ColumnAverages(data, w, sample_bytes, h, ref, env->averages);
      break;
  }

  // 6. The rows left, split over the workers.
  if (rows == 0 || w == 0) {
    NoWork(stage);
    return KVPR_OK;
  }
  // Without running workers (none asked for, or their start failed) the
  // rows go to one partition, run on the calling thread.
  uint64_t n =
      (stage->workers_started != 0 && stage->requested_workers != 0) ? stage->requested_workers : 1;
  // The cap keeps the index within the partition and context arrays.
  n = stage->PartitionsForImage(static_cast<uint32_t>(std::min<uint64_t>(n, kMaxProcessorThreads)),
                                rows * row_bytes);
  // An even chunk is tried with fewer partitions until it has 16 rows: 50 rows over 4 give 12,
  // over 3 give 16, so the partitions get 16, 16 and 18 rows.
  uint64_t chunk = (rows / n) & ~uint64_t{1};
  while (n > 1 && chunk < kMinimumPartitionRows) {
    --n;
    chunk = (rows / n) & ~uint64_t{1};
  }
  for (uint64_t j = 0; j < n; ++j) {
    // The partitions live in the environment because the workers read them after this function has
    // returned.
    DataFinalPartition& partition = env->partitions[j];
    partition = pattern;
    partition.first = data + (first_row + j * chunk) * row_bytes;
    // The last partition takes what the rounding left over: 540 rows over 8 give seven chunks of
    // 66 and a last one of 78.
    partition.rows = static_cast<uint32_t>(j + 1 == n ? rows - j * chunk : chunk);
    stage->partition_contexts[j].data = &partition;
  }
  // Clears pointers from an earlier image that used more partitions.
  for (uint64_t j = n; j < kMaxProcessorThreads; ++j) stage->partition_contexts[j].data = nullptr;
  stage->active_partitions = static_cast<uint32_t>(n);
  return KVPR_OK;
}

// Partitions cover separate rows and read the averages without changing them, so they can run at
// the same time without locks.
[[nodiscard]] int32_t FinalProcessPartition(PartitionContext* context) {
  const auto* partition = static_cast<const DataFinalPartition*>(context->data);
  if (partition != nullptr && partition->correct != nullptr && partition->rows != 0) {
    partition->correct(partition);
  }
  return KVPR_OK;
}

[[nodiscard]] int32_t FinalDeInitialize(ImageProcessor* stage) {
  KV_LOG(KV_DL_TRACE, "DIRI_ApplyDataFinal DeInitialize\n");
  DataFinalEnvironment* env = Environment(stage);
  // The buffers go first, since their pointers are lost with the environment. Clearing
  // private_data makes a second call do nothing and lets FinalInitialize allocate anew.
  if (env != nullptr) {
    std::free(env->averages);
    std::free(env->history);
    env->averages_capacity = 0;
    env->history_capacity = 0;
    std::free(env);
  }
  stage->private_data = nullptr;
  return KVPR_OK;
}

}  // namespace

// Passing false for allow_vector gives the scalar form on any processor. Any sample size other
// than 1 selects the 16-bit form.
DataFinalCorrectFunction DIRI_ApplyDataFinal_CorrectFunction(uint32_t sample_bytes,
                                                             bool allow_vector) {
#ifdef KV_DATA_FINAL_X86
  if (allow_vector && CpuHasAvx2Fma()) {
    return sample_bytes == 1 ? &CorrectAvx2<1> : &CorrectAvx2<2>;
  }
#else
  (void)allow_vector;
#endif
  return sample_bytes == 1 ? &Correct8Scalar : &Correct16Scalar;
}

// DeInitialize has its own function because the environment owns two further buffers, which have
// to be released with it.
void DIRI_ApplyDataFinal_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = FinalFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = FinalFormats::IsInputFormatSupported;
  slots.CheckCapability = FinalCheckCapability;
  slots.Initialize = FinalInitialize;
  slots.PrepareProcessing = FinalPrepareProcessing;
  slots.ProcessPartition = FinalProcessPartition;
  slots.OnParameterChange = nullptr;
  slots.DeInitialize = FinalDeInitialize;
}
