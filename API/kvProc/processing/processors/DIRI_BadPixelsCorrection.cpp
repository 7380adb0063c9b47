// The bad-pixel correction stage (type 23): its slots, the parameter
// handling with the command interface, and the correction pass.
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection_files.h"
#include "API/kvProc/processing/processors/DIRI_BadPixelsCorrection_formats.gen.h"
#include "API/kvProc/processing/processors/DIRI_ImageBytes.h"
#include "API/kvProc/processing/processors/ProcessorSlots.h"
#include "platform/kv_log.h"

// The format table is generated, so this stops the build when its size changes and the stage has
// not been looked at again for the formats added or dropped.
static_assert(kDIRI_BadPixelsCorrectionFormatPairCount == 106,
              "every corrected format, each to itself");

namespace {

// Passed to FormatPairSlots as a template argument, which requires an object with static storage;
// a string literal could not be used there directly.
constexpr char kId[] = "DIRI_BadPixelsCorrection";

// Family byte (bits 16-23) of the multi-sample private formats.
constexpr uint32_t kFamilyMask = 0x00FF0000u;
// The three family values are compared only after the format information reports several
// components. They choose how many samples one pixel has and where these lie in the buffer.
constexpr uint32_t kFamilyTwoSamples = 0x00410000u;
constexpr uint32_t kFamilyTwoPlanes = 0x00510000u;
constexpr uint32_t kFamilyFourSamples = 0x00520000u;
// Value of cfa_type for formats that are not multi-component but still hold two samples per pixel;
// they share the two-sample layout in the pass.
constexpr uint32_t kCfaTwoSamples = 16;

// ---- numbers ----

[[nodiscard]] uint32_t ClampToU32(int64_t value) {
  if (value < 0) return 0;
  if (value > 0xFFFFFFFFll) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

// A float binning parameter as its stored field: times 10000, truncated.
[[nodiscard]] uint32_t FloatField(double value) {
  const double scaled = value * static_cast<double>(kBplFloatScale);
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends as
  // 0. Converting NaN or a value out of range to an integer would be undefined. Example: 1.5 is
  // stored as 15000, while 0.00005 scales to 0.5 and is stored as 0.
  if (!(scaled > 0.0)) return 0;
  if (!(scaled < 4294967296.0)) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(scaled);
}

// Truncation of a non-negative single-precision value into 32 bits.
[[nodiscard]] uint32_t TruncToU32(float value) {
  // The negated tests send NaN to 0 here too, and 4294967296 is 2^32, the first value that no
  // longer fits. Example: 959.9 becomes 959.
  if (!(value > 0.0f)) return 0;
  if (!(value < 4294967296.0f)) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(value);
}

// Product of whole numbers, limited to 64 bits.
[[nodiscard]] uint64_t SatMul(uint64_t a, uint64_t b) {
  // The division tests for overflow before it can happen; a is checked first because dividing by
  // zero is undefined. A result at the limit stays there under further factors other than zero.
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// Zero is refused as well as too large a size. AcceptFullSize uses this to reject a written value,
// StoreProcessorParams to leave the environment's size as it is.
[[nodiscard]] bool FullSizeAccepted(uint32_t size) { return size >= 1 && size <= kBplFullSizeMax; }

BPL_ENV* Env(ImageProcessor* stage) { return static_cast<BPL_ENV*>(stage->private_data); }

// The stage of a binning or decimation selector value (null for another).
BPL_STAGE* StageOf(BPL_MODE* mode, uint32_t selector) {
  switch (selector) {
    case 0:
      return &mode->stage_s;
    case 1:
      return &mode->stage_f;
    case 2:
      return &mode->stage_sw;
    default:
      return nullptr;
  }
}

// True if one of the three stages skips pixels in either direction. A factor of 0 or 1 counts as
// no decimation.
[[nodiscard]] bool AnyDecimation(const BPL_MODE& m) {
  return m.stage_s.dec_h > 1 || m.stage_s.dec_v > 1 || m.stage_f.dec_h > 1 || m.stage_f.dec_v > 1 ||
         m.stage_sw.dec_h > 1 || m.stage_sw.dec_v > 1;
}

// Sets the starting state without freeing anything: the list array and the reader must be released
// first, or their pointers are lost here. The mutex is left alone, because the caller holds it
// during the call. All correction positions start switched off and without a list.
void ResetEnvironment(BPL_ENV* env) {
  env->lists = nullptr;
  env->list_count = 0;
  env->current = kBplNoList;
  env->reader = nullptr;
  env->cursor = BPL_CURSOR{};
  env->current_mode = BPL_IdentityMode(kBplSelectorFactory);
  env->saved_mode = BPL_IdentityMode(kBplSelectorFactory);
  env->saved_binning_selector = 0;
  env->saved_decimation_selector = 0;
  env->full_width = kBplFullSizeInitial;
  env->full_height = kBplFullSizeInitial;
  env->reverse_x = 0;
  env->reverse_y = 0;
  std::memset(env->enabled, 0, sizeof(env->enabled));
  for (uint32_t& index : env->list_index) index = kBplNoList;
  env->two_samples = 0;
  env->two_samples_two_planes = 0;
  env->four_samples = 0;
  env->two_samples_cfa16 = 0;
  env->sample_bytes = 1;
}

// Frees every list's arrays and the list array.
void FreeLists(BPL_ENV* env) {
  // The arrays inside each list go first, as they can only be reached through the list array freed
  // right after. Count and current index are cleared too, so that a later index check finds no
  // list.
  for (uint32_t i = 0; i < env->list_count; ++i) Release_BADITEMSLIST(env, &env->lists[i]);
  std::free(env->lists);
  env->lists = nullptr;
  env->list_count = 0;
  env->current = kBplNoList;
}

// ---- slots ----

using BadPixelsFormats = FormatPairSlots<kId, kDIRI_BadPixelsCorrectionFormatPairs>;

[[nodiscard]] uint32_t BadPixelsCheckCapability(ImageProcessor*, uint32_t) { return 1; }

// Creates the environment on the first call and reuses it on later ones, keeping its mutex. Both
// paths then reset the state, make a new key-value reader and set the parameters to match an
// identity mode: every factor 1, no reversal, full size at its initial value.
[[nodiscard]] int32_t BadPixelsInitialize(ImageProcessor* stage) {
  BPL_ENV* env = Env(stage);
  if (env == nullptr) {
    env = static_cast<BPL_ENV*>(std::calloc(1, sizeof(BPL_ENV)));
    if (env != nullptr) {
      // The mutex is unnamed and starts unowned. It is created before the environment is attached
      // to the stage, so a failure can free the block and leave private_data null.
      env->busy = CreateMutex(nullptr, FALSE, nullptr);
      if (env->busy == nullptr) {
        std::free(env);
        env = nullptr;
      }
    }
    if (env == nullptr) {
      KV_LOG(KV_DL_FATAL,
             "DIRI_BadPixelsCorrection: Couldn't allocate local environment structure\n");
      return KVPR_ERROR_MEMORY_ALLOCATE;
    }
    stage->private_data = env;
  } else {
    // Initialized again: the lists of the earlier run are dropped.
    MutexHold hold(env->busy);
    FreeLists(env);
  }
  {
    MutexHold hold(env->busy);
    // The old reader must go before the reset, which overwrites its pointer with null.
    KeyValueReaderDestroy(env->reader);
    ResetEnvironment(env);
    env->reader = KeyValueReaderCreate();
  }
  // The environment stays attached to the stage on this failure, so that DeInitialize or another
  // Initialize can still release it.
  if (env->reader == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "DIRI_BadPixelsCorrection: Couldn't allocate local environment structure\n");
    return KVPR_ERROR_MEMORY_ALLOCATE;
  }
  ImageProcessorParams& p = stage->params;
  p.SubsamplingVerticalOrder = 0;
  p.SubsamplingHorizontalOrder = 0;
  p.ProcessInputNumberImageTaps = 1;
  p.BinningSelector = 0;
  p.BinningHorizontalPattern = 1;
  p.BinningVerticalPattern = 1;
  p.BinningHorizontal = 1;
  p.BinningVertical = 1;
  p.DecimationSelector = 0;
  p.DecimationHorizontalPattern = 1;
  p.DecimationVerticalPattern = 1;
  p.DecimationHorizontal = 1;
  p.DecimationVertical = 1;
  p.BinningHorizontalFloat = 1.0;
  p.BinningVerticalFloat = 1.0;
  p.DownsamplingX = 1.0;
  p.DownsamplingX_HW = 1.0;
  p.DownsamplingY = 1.0;
  p.DownsamplingY_HW = 1.0;
  p.ImageWidthFull = kBplFullSizeInitial;
  p.ImageHeightFull = kBplFullSizeInitial;
  p.ReverseX = 0;
  p.ReverseY = 0;
  // These four values agree with what SelectCommand would publish for selector 3 after a reset:
  // value 0 with bounds 0 to 2. A value written before any selector is therefore checked against
  // fitting bounds.
  p.image_correction_selector = 3;
  p.image_correction_value = 0;
  p.image_correction_value_min = 0;
  p.image_correction_value_max = 2;
  return KVPR_OK;
}

// Takes no lock, since it destroys the mutex itself: no pass and no parameter change may still be
// running. private_data is set to null at the end, so a second call finds nothing to do and
// returns KVPR_OK.
[[nodiscard]] int32_t BadPixelsDeInitialize(ImageProcessor* stage) {
  BPL_ENV* env = Env(stage);
  if (env == nullptr) return KVPR_OK;
  FreeLists(env);
  KeyValueReaderDestroy(env->reader);
  if (env->busy != nullptr) (void)CloseHandle(env->busy);  // clean-up: best effort
  std::free(env);
  stage->private_data = nullptr;
  return KVPR_OK;
}

// The sample layout of the input and whether the buffer holds the image it
// describes.
[[nodiscard]] int32_t BadPixelsPrepareProcessing(ImageProcessor* stage) {
  BPL_ENV* env = Env(stage);
  ImageBuffer* input = stage->GetInputBuffer();
  if (env == nullptr || input == nullptr) return KVPR_PROCESSOR_NOT_INITIALIZED;
  pixel_format_info_t info{};
  // An unknown format stops here, before any flag of the environment is touched.
  if (ImageBuffer::GetPixelInfoFromFormat(input->pixel_format, &info) != KVPR_OK) {
    return KVPR_UNSUPPORTED_INPUT_FORMAT;
  }
  const uint32_t family = input->pixel_format & kFamilyMask;
  // All four layout flags are cleared for every image, because the format may have changed since
  // the last one. At most one is set below; with none set the pass treats the image as one sample
  // per pixel.
  env->two_samples = 0;
  env->two_samples_two_planes = 0;
  env->four_samples = 0;
  env->two_samples_cfa16 = 0;
  uint64_t samples_per_pixel = 1;
  if (info.multi_component != 0) {
    if (family == kFamilyTwoSamples) {
      env->two_samples = 1;
      samples_per_pixel = 2;
    } else if (family == kFamilyTwoPlanes) {
      env->two_samples_two_planes = 1;
      // Four samples per pixel in total, two in each plane, so the size check below covers both
      // planes.
      samples_per_pixel = 4;
    } else if (family == kFamilyFourSamples) {
      env->four_samples = 1;
      samples_per_pixel = 4;
    }
  } else if (info.cfa_type == kCfaTwoSamples) {
    env->two_samples_cfa16 = 1;
    samples_per_pixel = 2;
  }
  // Width of one stored sample: 8 bits take one byte, 10, 12 or 16 bits take two, anything above
  // 16 takes four. The pass picks its sample type from this number.
  env->sample_bytes = info.data_bits == 8 ? 1 : (info.data_bits > 16 ? 4 : 2);

  const ImageBufferDimensions& d = input->dimensions;
  // The pass relies on this check for its memory bounds: it keeps positions inside the total size
  // but does not look at the buffer length again. Example: 1920 x 1080 pixels with two samples of
  // two bytes need 8294400 bytes. Negative sizes are refused first, as the cast would turn them
  // into huge ones.
  if (d.TotalWidth < 0 || d.TotalHeight < 0 ||
      uint64_t{static_cast<uint32_t>(d.TotalWidth)} * static_cast<uint32_t>(d.TotalHeight) *
              samples_per_pixel * env->sample_bytes >
          DIRI_ImageBytesHeld(*input)) {
    KV_LOG(KV_DL_FATAL, "DIRI_BadPixelsCorrection: Image of %dx%d beyond its buffer\n",
           d.TotalWidth, d.TotalHeight);
    return KVPR_INVALID_REQUIREMENTS;
  }
  // The pass runs once per image, on the calling thread.
  stage->active_partitions = 1;
  return KVPR_OK;
}

// ---- the correction pass ----

struct PassGeometry {
  // Subtracted from an entry's mode_x to get its column in the image. With margins that add up to
  // 24, mode_x 30 is column 6, while mode_x 20 gives -4 and the entry is skipped.
  int64_t left;           // sum of the left margins
  int64_t top;            // sum of the top margins
  uint64_t active_width;  // bounded by the total size
  uint64_t active_height;
  uint64_t total_width;
  uint64_t total_height;
  uint64_t plane;  // samples from the first plane to the second
};

// Sample layouts: samples of one pixel, and samples from one pixel to the
// next.
enum SampleLayout { kOneSample, kTwoSamples, kTwoPlanes, kFourSamples };

// Counts both planes for kTwoPlanes, so it gives 4 there although StrideOf gives 2.
[[nodiscard]] constexpr uint32_t SamplesOf(SampleLayout layout) {
  return layout == kOneSample ? 1 : layout == kTwoSamples ? 2 : 4;
}

// Step within one plane. In the two-plane layout the next pixel is only two samples on, because
// the other two samples lie in the second plane.
[[nodiscard]] constexpr uint64_t StrideOf(SampleLayout layout) {
  return layout == kOneSample ? 1 : layout == kFourSamples ? 4 : 2;
}

// Offset of sample s from the pixel's first.
template <SampleLayout kLayout>
[[nodiscard]] inline uint64_t SampleOffset(uint32_t s, const PassGeometry& g) {
  // Example for 4 x 3 pixels in two planes: plane is 2 x 4 x 3 = 24. Pixel 5 starts at sample 10,
  // and its four samples are at 10, 11, 34 and 35.
  if constexpr (kLayout == kTwoPlanes) return s < 2 ? s : g.plane + (s - 2);
  return s;
}

// The index counts samples, not bytes. Copying with memcpy allows any alignment of the base, which
// a cast to T* would not.
template <typename T>
inline T LoadSample(const uint8_t* base, uint64_t index) {
  T value;
  std::memcpy(&value, base + index * sizeof(T), sizeof(T));
  return value;
}

// Counterpart of LoadSample with the same index rule; it writes exactly one sample and leaves its
// neighbours untouched.
template <typename T>
inline void StoreSample(uint8_t* base, uint64_t index, T value) {
  std::memcpy(base + index * sizeof(T), &value, sizeof(T));
}

// sum / count for the counts a pixel can have, each by a constant.
[[nodiscard]] inline uint32_t DivideByCount(uint32_t sum, uint32_t count) {
  switch (count) {
    case 1:
      return sum;
    case 2:
      return sum / 2;
    case 3:
      return sum / 3;
    case 4:
      return sum / 4;
    case 5:
      return sum / 5;
    case 6:
      return sum / 6;
    case 7:
      return sum / 7;
    default:
      return sum / 8;
  }
}

// Entries ahead of the one corrected whose image lines are asked for early:
// defect pixels lie scattered or down columns, and each needs lines the one
// before did not.
constexpr uint32_t kPrefetchAhead = 32;

// Asks for the lines an entry will read and write: its pixel's row and the
// rows of its farthest neighbours above and below, at its column (the
// neighbours lie a few pixels to the sides, mostly on the same lines).
template <typename T, SampleLayout kLayout>
inline void PrefetchEntry(const uint8_t* base, const PassGeometry& g, const BADITEM& item) {
  const uint64_t ax = static_cast<uint64_t>(item.mode_x - g.left);
  const uint64_t ay = static_cast<uint64_t>(item.mode_y - g.top);
  // Tests against the total size, so that the address below lies within the image. An entry left
  // of or above the margins wraps to a large number and is dropped here as well.
  if (ax >= g.total_width || ay >= g.total_height) return;
  const uint32_t count =
      item.neighbour_count < kBplMaxNeighbours ? item.neighbour_count : kBplMaxNeighbours;
  // Largest vertical distance to a neighbour, in rows. With dy values -2, 0 and 1 it is 2, so the
  // rows two above and two below are asked for.
  int32_t reach = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const int32_t dy = item.dy[k] < 0 ? -item.dy[k] : item.dy[k];
    reach = dy > reach ? dy : reach;
  }
  const uint64_t pitch = g.total_width * StrideOf(kLayout) * sizeof(T);
  const uint8_t* pixel = base + (ay * g.total_width + ax) * StrideOf(kLayout) * sizeof(T);
  // The 1 announces a write, as this sample will be replaced; the two requests below are for
  // reading only.
  __builtin_prefetch(pixel, 1);
  // Near the upper or lower edge the row would be outside the image, so the request is left out
  // rather than formed from a pointer beyond the buffer.
  if (ay >= static_cast<uint64_t>(reach)) __builtin_prefetch(pixel - reach * pitch);
  if (ay + reach < g.total_height) __builtin_prefetch(pixel + reach * pitch);
}

// Corrects the pixels of one array: every sample of a defect pixel becomes
// the mean of that sample over its neighbours inside the image. Defect
// pixels of one list are never neighbours of each other, so the order of
// the entries does not change the result.
template <typename T, SampleLayout kLayout>
void CorrectPixels(uint8_t* base, const PassGeometry& g, const BADITEMS& pixels) {
  constexpr uint32_t kSamples = SamplesOf(kLayout);
  constexpr uint64_t kStride = StrideOf(kLayout);
  for (uint32_t i = 0; i < pixels.count; ++i) {
    if (i + kPrefetchAhead < pixels.count) {
      PrefetchEntry<T, kLayout>(base, g, pixels.items[i + kPrefetchAhead]);
    }
    const BADITEM& item = pixels.items[i];
    // Entries with a negative mode position are passed over. This test is needed besides the range
    // test below, because negative margins could otherwise bring such a position back into the
    // image.
    if (item.mode_x < 0 || item.mode_y < 0) continue;
    const int64_t ax = item.mode_x - g.left;
    const int64_t ay = item.mode_y - g.top;
    // Negative positions wrap to large unsigned values and fail too.
    if (static_cast<uint64_t>(ax) >= g.active_width ||
        static_cast<uint64_t>(ay) >= g.active_height) {
      continue;
    }
    // Limits the count to the size the dx and dy arrays are read to, whatever number the entry
    // carries.
    const uint32_t count =
        item.neighbour_count < kBplMaxNeighbours ? item.neighbour_count : kBplMaxNeighbours;
    // Starts at zero for each entry, with one sum per sample so that the components of a pixel are
    // never mixed. Eight 16-bit samples add up to 524280 at most, far within 32 bits.
    uint32_t sums[kSamples] = {};
    uint32_t used = 0;
    for (uint32_t k = 0; k < count; ++k) {
      const int64_t nx = ax + item.dx[k];
      const int64_t ny = ay + item.dy[k];
      // A neighbour outside the image is left out and not counted, so the mean is taken over those
      // that remain. At column 0, dx -1 gives -1, which wraps to a huge value and fails the test.
      if (static_cast<uint64_t>(nx) >= g.total_width ||
          static_cast<uint64_t>(ny) >= g.total_height) {
        continue;
      }
      const uint64_t first =
          (static_cast<uint64_t>(ny) * g.total_width + static_cast<uint64_t>(nx)) * kStride;
      for (uint32_t s = 0; s < kSamples; ++s) {
        sums[s] += LoadSample<T>(base, first + SampleOffset<kLayout>(s, g));
      }
      ++used;
    }
    // With no usable neighbour the sum is 0 and the division would write black, so the pixel keeps
    // its value.
    if (used == 0) continue;
    const uint64_t first =
        (static_cast<uint64_t>(ay) * g.total_width + static_cast<uint64_t>(ax)) * kStride;
    for (uint32_t s = 0; s < kSamples; ++s) {
      StoreSample<T>(base, first + SampleOffset<kLayout>(s, g),
                     static_cast<T>(DivideByCount(sums[s], used)));
    }
  }
}

// Column and row defects are handled through arrays of single pixels that the list code prepared,
// so all three kinds share one routine. Changing a column record alone does not change what is
// corrected; the pixel arrays have to follow.
template <typename T, SampleLayout kLayout>
void CorrectList(uint8_t* base, const PassGeometry& g, const BADITEMSLIST& list) {
  CorrectPixels<T, kLayout>(base, g, list.points);
  CorrectPixels<T, kLayout>(base, g, list.column_pixels);
  CorrectPixels<T, kLayout>(base, g, list.row_pixels);
}

template <typename T>
void CorrectListLayout(uint8_t* base, const PassGeometry& g, SampleLayout layout,
                       const BADITEMSLIST& list) {
  switch (layout) {
    case kOneSample:
      CorrectList<T, kOneSample>(base, g, list);
      break;
    case kTwoSamples:
      CorrectList<T, kTwoSamples>(base, g, list);
      break;
    case kTwoPlanes:
      CorrectList<T, kTwoPlanes>(base, g, list);
      break;
    case kFourSamples:
      CorrectList<T, kFourSamples>(base, g, list);
      break;
  }
}

[[nodiscard]] int32_t BadPixelsProcessPartition(PartitionContext* context) {
  ImageProcessor* stage = context->owner;
  BPL_ENV* env = Env(stage);
  // One pass per image: a partition other than the first has nothing to do.
  if (env == nullptr || context->index != 0) return KVPR_OK;
  // A timeout of 0 means the pass does not wait: while another thread changes the parameters or
  // lists, this image is refused with KVPR_PROCESSOR_EXECUTION_DISABLED instead of holding up the
  // image stream.
  if (WaitForSingleObject(env->busy, 0) != WAIT_OBJECT_0) {
    return KVPR_PROCESSOR_EXECUTION_DISABLED;
  }
  ImageBuffer* input = stage->GetInputBuffer();
  // Without input data the pass does nothing but still reaches the release at the end. Any return
  // added inside this block would have to release the mutex first.
  if (input != nullptr && input->data != nullptr) {
    const ImageBufferDimensions& d = input->dimensions;
    PassGeometry g{};
    g.left =
        int64_t{d.Area0Left} + d.Area1Left + d.Area2Left + d.Area3Left + d.Area4Left + d.Area5Left;
    g.top = int64_t{d.Area0Top} + d.Area1Top + d.Area2Top + d.Area3Top + d.Area4Top + d.Area5Top;
    // Sizes are not negative here (PrepareProcessing); a defect pixel lies
    // inside both the active and the total size.
    g.total_width = static_cast<uint64_t>(d.TotalWidth > 0 ? d.TotalWidth : 0);
    g.total_height = static_cast<uint64_t>(d.TotalHeight > 0 ? d.TotalHeight : 0);
    g.active_width = static_cast<uint64_t>(d.ActiveAreaWidth > 0 ? d.ActiveAreaWidth : 0);
    g.active_height = static_cast<uint64_t>(d.ActiveAreaHeight > 0 ? d.ActiveAreaHeight : 0);
    // PrepareProcessing checked the buffer against the total size only, so an active size beyond
    // it must be cut down before it serves as the limit for written pixels.
    if (g.active_width > g.total_width) g.active_width = g.total_width;
    if (g.active_height > g.total_height) g.active_height = g.total_height;
    SampleLayout layout = kOneSample;
    if (env->two_samples != 0 || env->two_samples_cfa16 != 0) {
      layout = kTwoSamples;
    } else if (env->two_samples_two_planes != 0) {
      layout = kTwoPlanes;
      // Two samples per pixel fill the first plane. The factor must match StrideOf for kTwoPlanes,
      // or the second pair of samples would be read from the wrong place.
      g.plane = 2 * g.total_width * g.total_height;
    } else if (env->four_samples != 0) {
      layout = kFourSamples;
    }
    uint8_t* base = input->data + input->data_offset;
    // The image is corrected in place, list after list, so a later position reads what an earlier
    // one has written.
    for (uint32_t position = 0; position < 3; ++position) {
      if (env->enabled[position] == 0) continue;
      const uint32_t index = env->list_index[position];
      // Also covers a position without a list: kBplNoList gets no test of its own here and must
      // therefore stay above any real list count.
      if (index >= env->list_count) continue;
      const BADITEMSLIST& list = env->lists[index];
      if (BPL_DefectCount(list) == 0) continue;
      switch (env->sample_bytes) {
        case 1:
          CorrectListLayout<uint8_t>(base, g, layout, list);
          break;
        case 4:
          CorrectListLayout<uint32_t>(base, g, layout, list);
          break;
        default:
          CorrectListLayout<uint16_t>(base, g, layout, list);
          break;
      }
    }
  }
  (void)ReleaseMutex(env->busy);  // taken at the top by this thread: cannot fail
  return KVPR_OK;
}

// ---- the command interface ----

void LogSelectorOutOfRange() {
  KV_LOG(KV_DL_FATAL,
         "DIRI_BadPixelsCorrection: Parameter image_correction_selector is out of range\n");
}

void LogValueOutOfRange() {
  KV_LOG(KV_DL_FATAL,
         "DIRI_BadPixelsCorrection: Parameter image_correction_value is out of range\n");
}

[[nodiscard]] bool Flipped(const ImageProcessor* stage) {
  return stage->params.ReverseX != 0 || stage->params.ReverseY != 0;
}

// Entries of the cursor's type: points, column records or row records.
[[nodiscard]] uint32_t EntriesOfType(const BADITEMSLIST& list, uint32_t type) {
  switch (type) {
    case kBplTypePoint:
      return list.points.count;
    case kBplTypeColumn:
      return list.columns_count;
    case kBplTypeRow:
      return list.rows_count;
    default:
      return 0;
  }
}

// Value and bounds of a command selector.
[[nodiscard]] int32_t SelectCommand(ImageProcessor* stage, BPL_ENV* env) {
  ImageProcessorParams& p = stage->params;
  const uint32_t selector = p.image_correction_selector;
  if (selector > kBplCommandMax) {
    LogSelectorOutOfRange();
    return KVPR_INVALID_ARG;
  }
  // Returns before the current list is asked for, so this selector works even without one.
  if (selector == 12) return KVPR_OK;  // value and bounds unchanged
  BADITEMSLIST* list = GetCurrent_BADITEMSLIST(env);
  if (list == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
  const BPL_CURSOR& cursor = env->cursor;
  uint32_t value = 0;
  uint32_t min = 0;
  uint32_t max = 1;
  switch (selector) {
    case 0:
      value = env->current_mode.list_selector;
      max = kBplSelectorInCamera;
      break;
    case 1: {
      const uint32_t count = BPL_DefectCount(*list);
      // The test for an empty list keeps 0 - 1 from wrapping to the largest 32-bit number. With 5
      // defects the bounds are 0 to 4, and a cursor left at 7 by a longer list is shown as 4.
      max = count != 0 ? count - 1 : 0;
      value = cursor.index < max ? cursor.index : max;
      break;
    }
    case 2:
      value = EntriesOfType(*list, cursor.type);
      // Both bounds equal the value, as the count can be read but not set; PerformCommand refuses
      // this selector.
      min = value;
      max = value;
      break;
    case 3:
      value = cursor.type;
      max = 2;
      break;
    case 4:
      value = cursor.kind;
      max = 2;
      break;
    case 5:
      value = cursor.x;
      // The sum is formed in 64 bits because azc_x is signed: a full width of 1920 with an offset
      // of -8 gives 1912.
      max = ClampToU32(int64_t{list->full_width} + list->azc_x);
      break;
    case 6:
      value = cursor.y;
      max = ClampToU32(int64_t{list->full_height} + list->azc_y);
      break;
    case 13: {
      const uint32_t position = BPL_SelectorPosition(env->current_mode.list_selector);
      value = position < 3 ? env->enabled[position] : 0;
      break;
    }
    case 14: {
      const uint32_t count = EntriesOfType(*list, cursor.type);
      max = count != 0 ? count - 1 : 0;
      value = cursor.index < max ? cursor.index : max;
      break;
    }
    case 15:
      value = list->index;
      max = env->list_count;
      break;
    case 17:
      // Packs three flags into one number: generated counts 1, updated 2, custom 4. A list that is
      // generated and custom but not updated reads as 5.
      value = list->generated + 2u * list->updated + 4u * list->custom;
      max = 0xFFFFFFFFu;
      break;
    default:  // 7 to 11 and 16: perform with 0 or 1
      break;
  }
  p.image_correction_value = value;
  p.image_correction_value_min = min;
  p.image_correction_value_max = max;
  return KVPR_OK;
}

// Copies the defect with id `id` (point, column or row) into the cursor.
[[nodiscard]] bool CursorFromId(BPL_ENV* env, const BADITEMSLIST& list, uint32_t id) {
  BPL_CURSOR& cursor = env->cursor;
  for (uint32_t i = 0; i < list.points.count; ++i) {
    const BADITEM& point = list.points.items[i];
    if (point.id != id) continue;
    cursor.type = kBplTypePoint;
    cursor.kind = point.kind;
    cursor.x = static_cast<uint32_t>(point.x);
    cursor.y = static_cast<uint32_t>(point.y);
    return true;
  }
  for (uint32_t i = 0; i < list.columns_count; ++i) {
    if (list.columns[i].id != id) continue;
    cursor.type = kBplTypeColumn;
    cursor.kind = list.columns[i].kind;
    cursor.x = static_cast<uint32_t>(list.columns[i].coordinate);
    return true;
  }
  for (uint32_t i = 0; i < list.rows_count; ++i) {
    if (list.rows[i].id != id) continue;
    cursor.type = kBplTypeRow;
    cursor.kind = list.rows[i].kind;
    cursor.y = static_cast<uint32_t>(list.rows[i].coordinate);
    return true;
  }
  return false;
}

// Performs the selected command with the value written.
[[nodiscard]] int32_t PerformCommand(ImageProcessor* stage, BPL_ENV* env) {
  ImageProcessorParams& p = stage->params;
  const uint32_t selector = p.image_correction_selector;
  const uint32_t value = p.image_correction_value;
  if (selector > kBplCommandMax) {
    LogSelectorOutOfRange();
    return KVPR_INVALID_ARG;
  }
  // The bounds are those published by the last selection, not computed anew. The list may have
  // changed since, so commands that index an array check the value again.
  if (value < p.image_correction_value_min || value > p.image_correction_value_max) {
    LogValueOutOfRange();
    return KVPR_INVALID_ARG;
  }
  BADITEMSLIST* list = GetCurrent_BADITEMSLIST(env);
  if (list == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
  BPL_CURSOR& cursor = env->cursor;
  switch (selector) {
    case 0:
      // The range check alone is not enough, as it would let through any number up to
      // kBplSelectorInCamera, including ones that name no list.
      if (value != kBplSelectorFactory && value != kBplSelectorUser0 &&
          value != kBplSelectorInCamera) {
        return KVPR_INVALID_ARG;
      }
      // The in-camera choice is refused while stage_f or stage_sw is active; stage_s is not
      // tested. Such stages must be set back before switching.
      if (value == kBplSelectorInCamera && (BPL_StageActive(env->current_mode.stage_f) ||
                                            BPL_StageActive(env->current_mode.stage_sw))) {
        return KVPR_INVALID_ARG;
      }
      env->current_mode.list_selector = value;
      return KVPR_OK;
    case 1:
      if (!CursorFromId(env, *list, value)) {
        KV_LOG(KV_DL_FATAL, "DIRI_BadPixelsCorrection: Defect not found\n");
        return KVPR_INVALID_ARG;
      }
      cursor.index = value;
      return KVPR_OK;
    case 2:
    case 12:
      LogSelectorOutOfRange();
      return KVPR_INVALID_ARG;
    case 3:
      cursor.type = value;
      return KVPR_OK;
    case 4:
      cursor.kind = value;
      return KVPR_OK;
    case 5:
    case 6:
    case 7:
    case 8:
      // Setting coordinates, adding and removing all stop while the image is mirrored in either
      // direction, before the cursor or a list is touched.
      if (Flipped(stage)) {
        if (selector == 8) {
          KV_LOG(KV_DL_FATAL,
                 "DIRI_BadPixelsCorrection:BPL_UPDATE_CURRENT: Couldn't set value(swith off image "
                 "flipping)\n");
        } else {
          KV_LOG(KV_DL_FATAL,
                 "DIRI_BadPixelsCorrection:BPL_UPDATE_CURRENT: Couldn't set value(switch off "
                 "image flipping)\n");
        }
        return KVPR_NOT_SUPPORTED;
      }
      break;
    default:
      break;
  }
  const int32_t x = static_cast<int32_t>(cursor.x);
  const int32_t y = static_cast<int32_t>(cursor.y);
  switch (selector) {
    case 5:
      cursor.x = value;
      return KVPR_OK;
    case 6:
      cursor.y = value;
      return KVPR_OK;
    case 7: {
      // Stays KVPR_INVALID_ARG if the cursor holds none of the three types, so the command fails
      // without changing the list.
      int32_t result = KVPR_INVALID_ARG;
      if (cursor.type == kBplTypePoint) result = AddPoint(env, list, cursor.kind, x, y);
      if (cursor.type == kBplTypeColumn) result = AddColumn(env, list, cursor.kind, x);
      if (cursor.type == kBplTypeRow) result = AddRow(env, list, cursor.kind, y);
      // A list edited by hand no longer counts as generated; the flag stays if the edit failed.
      if (result == KVPR_OK) list->generated = 0;
      return result;
    }
    case 8: {
      int32_t result = KVPR_INVALID_ARG;
      if (cursor.type == kBplTypePoint) result = RemovePoint(env, list, x, y);
      if (cursor.type == kBplTypeColumn) result = RemoveColumn(env, list, x);
      if (cursor.type == kBplTypeRow) result = RemoveRow(env, list, y);
      if (result == KVPR_OK) list->generated = 0;
      return result;
    }
    case 9: {
      const int32_t result = UpdateBPL(stage, list);
      if (result != KVPR_OK) {
        KV_LOG(KV_DL_FATAL,
               "DIRI_BadPixelsCorrection:BPL_UPDATE_CURRENT: Couldn't update bad pixels list\n");
      }
      return result;
    }
    case 10:
      Release_BADITEMSLIST(env, list);
      return KVPR_OK;
    case 11:
      ReleaseAll_BADITEMSLIST(env);
      return KVPR_OK;
    case 13: {
      const uint32_t position = BPL_SelectorPosition(env->current_mode.list_selector);
      // Only the first two positions can be switched here. For the third the command returns
      // KVPR_OK without any effect, although SelectCommand does show its state.
      if (position < 2) env->enabled[position] = value != 0 ? 1 : 0;
      return KVPR_OK;
    }
    case 14: {
      const uint32_t count = EntriesOfType(*list, cursor.type);
      // Here the value is a place in the array of the cursor's type, unlike command 1, where it is
      // a defect's id. Since other types have a count of 0, the last branch below can only mean a
      // row.
      if (count == 0 || value >= count) return KVPR_INVALID_ARG;
      cursor.index = value;
      if (cursor.type == kBplTypePoint) {
        cursor.kind = list->points.items[value].kind;
        cursor.x = static_cast<uint32_t>(list->points.items[value].x);
        cursor.y = static_cast<uint32_t>(list->points.items[value].y);
      } else if (cursor.type == kBplTypeColumn) {
        cursor.kind = list->columns[value].kind;
        cursor.x = static_cast<uint32_t>(list->columns[value].coordinate);
      } else {
        cursor.kind = list->rows[value].kind;
        cursor.y = static_cast<uint32_t>(list->rows[value].coordinate);
      }
      return KVPR_OK;
    }
    case 15: {
      // The published maximum is list_count itself, so this check is needed for the last value:
      // with 3 lists, 0 to 2 are accepted and 3 is refused.
      if (value >= env->list_count) return KVPR_INVALID_ARG;
      const BADITEMSLIST& chosen = env->lists[value];
      env->current = value;
      env->current_mode = chosen.mode;
      env->full_width = chosen.full_width;
      env->full_height = chosen.full_height;
      // Choosing a list also adopts its mode and full size. The parameters must be rewritten at
      // once, because BPL_Sync runs next and would take old offsets in them for a change and write
      // them into the lists.
      UpdateProcessorParams(stage);
      return KVPR_OK;
    }
    case 16:
      return UpdateAllBPL(stage);
    case 17:
      return KVPR_READ_ONLY_OPERATION;
    default:
      return KVPR_OK;
  }
}

// ---- parameter change ----

enum class Action {
  kIgnore,
  kPublish,    // UpdateProcessorParams
  kStore,      // StoreProcessorParams
  kFullWidth,  // checked, then stored
  kFullHeight,
  kWidth,  // ImageWidthFull from ImageWidth, then stored
  kHeight,
  kReverseX,
  kReverseY,
  kSyncOnly,
  kText,
  kSelectCommand,
  kPerformCommand,
};

// Ties a parameter name to what has to happen when it changes. A parameter without a row is
// ignored by this stage, so a new one needs an entry here and, for a new kind of reaction, a case
// in RunAction.
struct ActionRow {
  const char* name;
  Action action;
};

constexpr ActionRow kActions[] = {
    {"BinningSelector", Action::kPublish},
    {"DecimationSelector", Action::kPublish},
    {"BinningHorizontal", Action::kStore},
    {"BinningVertical", Action::kStore},
    {"BinningHorizontalFloat", Action::kStore},
    {"BinningVerticalFloat", Action::kStore},
    {"BinningHorizontalPattern", Action::kStore},
    {"BinningVerticalPattern", Action::kStore},
    {"DecimationHorizontal", Action::kStore},
    {"DecimationVertical", Action::kStore},
    {"DecimationHorizontalPattern", Action::kStore},
    {"DecimationVerticalPattern", Action::kStore},
    {"SubsamplingHorizontalOrder", Action::kStore},
    {"SubsamplingVerticalOrder", Action::kStore},
    {"ProcessInputNumberImageTaps", Action::kStore},
    {"ImageWidthFull", Action::kFullWidth},
    {"ImageHeightFull", Action::kFullHeight},
    {"ImageWidth", Action::kWidth},
    {"ImageHeight", Action::kHeight},
    {"ReverseX", Action::kReverseX},
    {"ReverseY", Action::kReverseY},
    {"BadPixelsCorrectionAbsoluteOffsetX", Action::kSyncOnly},
    {"BadPixelsCorrectionAbsoluteOffsetY", Action::kSyncOnly},
    {"OffsetX", Action::kSyncOnly},
    {"OffsetY", Action::kSyncOnly},
    {"ACTIVE_X", Action::kSyncOnly},
    {"ACTIVE_Y", Action::kSyncOnly},
    {"ACTIVE_W", Action::kSyncOnly},
    {"ACTIVE_H", Action::kSyncOnly},
    {"BadPixelsCorrection", Action::kText},
    {"image_correction_selector", Action::kSelectCommand},
    {"image_correction_value", Action::kPerformCommand},
};

// Compares whole names with case, in table order. A null name counts as unknown.
[[nodiscard]] Action ActionOf(const char* name) {
  if (name == nullptr) return Action::kIgnore;
  for (const ActionRow& row : kActions) {
    if (std::strcmp(row.name, name) == 0) return row.action;
  }
  return Action::kIgnore;
}

// A full-resolution size written as a parameter: refused (the size in
// force written back) unless 1 to kBplFullSizeMax.
[[nodiscard]] int32_t AcceptFullSize(ImageProcessor* stage, BPL_ENV* env, bool horizontal, uint32_t size) {
  ImageProcessorParams& p = stage->params;
  // On refusal the parameter gets back the size still in force, so that parameters and environment
  // agree again. This also matters when the size came from ImageWidth or ImageHeight and was only
  // computed.
  if (!FullSizeAccepted(size)) {
    if (horizontal) {
      KV_LOG(KV_DL_FATAL, "DIRI_BadPixelsCorrection: Parameter ImageWidthFull is out of range\n");
      p.ImageWidthFull = env->full_width;
    } else {
      KV_LOG(KV_DL_FATAL, "DIRI_BadPixelsCorrection: Parameter ImageHeightFull is out of range\n");
      p.ImageHeightFull = env->full_height;
    }
    return KVPR_INVALID_ARG;
  }
  if (horizontal) {
    p.ImageWidthFull = size;
  } else {
    p.ImageHeightFull = size;
  }
  StoreProcessorParams(stage);
  return KVPR_OK;
}

// Marks every list as out of date, not just the current one, since a change of mirroring concerns
// them all.
void ClearAllUpdated(BPL_ENV* env) {
  for (uint32_t i = 0; i < env->list_count; ++i) env->lists[i].updated = 0;
}

[[nodiscard]] int32_t RunAction(ImageProcessor* stage, BPL_ENV* env, Action action) {
  ImageProcessorParams& p = stage->params;
  switch (action) {
    case Action::kPublish:
      // A new selector changes no setting: the parameters are refilled from the stage now
      // selected. Storing here instead would copy the former stage's values into the new one.
      UpdateProcessorParams(stage);
      return KVPR_OK;
    case Action::kStore:
      StoreProcessorParams(stage);
      return KVPR_OK;
    case Action::kFullWidth:
      return AcceptFullSize(stage, env, true, p.ImageWidthFull);
    case Action::kFullHeight:
      return AcceptFullSize(stage, env, false, p.ImageHeightFull);
    case Action::kWidth:
      return AcceptFullSize(
          stage, env, true,
          TruncToU32(BPL_TotalFactorX(env->current_mode) * static_cast<float>(p.ImageWidth)));
    case Action::kHeight:
      return AcceptFullSize(
          stage, env, false,
          TruncToU32(BPL_TotalFactorY(env->current_mode) * static_cast<float>(p.ImageHeight)));
    case Action::kReverseX:
      // The comparison must come before the store, which overwrites the environment's copy.
      // Writing the same value again leaves the lists valid.
      if (p.ReverseX != env->reverse_x) ClearAllUpdated(env);
      StoreProcessorParams(stage);
      return KVPR_OK;
    case Action::kReverseY:
      if (p.ReverseY != env->reverse_y) ClearAllUpdated(env);
      StoreProcessorParams(stage);
      return KVPR_OK;
    case Action::kText:
      if (p.BadPixelsCorrection == nullptr) return KVPR_INVALID_ARG;
      return DIRI_BadPixelsCorrection_InterpretText(
          stage, static_cast<const char*>(p.BadPixelsCorrection));
    case Action::kSelectCommand:
      return SelectCommand(stage, env);
    case Action::kPerformCommand:
      return PerformCommand(stage, env);
    case Action::kSyncOnly:
    case Action::kIgnore:
      return KVPR_OK;
  }
  return KVPR_OK;
}

[[nodiscard]] int32_t BadPixelsOnParameterChange(ImageProcessor* stage, const char* name) {
  BPL_ENV* env = Env(stage);
  const Action action = ActionOf(name);
  // Parameters of no concern to this stage return before the lock is requested, so they never wait
  // for a running pass.
  if (env == nullptr || action == Action::kIgnore) return KVPR_OK;
  // Every change holds the lists' lock: it may create lists or change the
  // current ones, which the pass must never see half done.
  MutexHold hold(env->busy);
  const int32_t result = RunAction(stage, env, action);
  if (result != KVPR_OK) return result;
  // Runs after every successful action, including those with nothing else to do, because OffsetX
  // or ACTIVE_X reach the lists only through this call.
  return BPL_Sync(stage);
}

}  // namespace

// ---- shared with the list and text code ----

BPL_ENV* BPL_GetEnv(ImageProcessor* stage) { return stage != nullptr ? Env(stage) : nullptr; }

// Copies the parameters into the mode and environment, then computes the downsampling factors from
// the result. Only the stages named by the two selectors are written; the others keep their
// settings. The lock is taken again although a parameter change already holds it, which works
// because a mutex may be taken repeatedly by its owning thread.
void StoreProcessorParams(ImageProcessor* stage) {
  BPL_ENV* env = Env(stage);
  if (env == nullptr) return;
  MutexHold hold(env->busy);
  ImageProcessorParams& p = stage->params;
  BPL_MODE& m = env->current_mode;
  if (BPL_STAGE* s = StageOf(&m, p.BinningSelector)) {
    s->bin_h = p.BinningHorizontal;
    s->bin_v = p.BinningVertical;
    s->bin_h_pattern = p.BinningHorizontalPattern;
    s->bin_v_pattern = p.BinningVerticalPattern;
    s->sub_h_order = p.SubsamplingHorizontalOrder;
    s->sub_v_order = p.SubsamplingVerticalOrder;
    s->bin_h_float = FloatField(p.BinningHorizontalFloat);
    s->bin_v_float = FloatField(p.BinningVerticalFloat);
  }
  if (BPL_STAGE* s = StageOf(&m, p.DecimationSelector)) {
    s->dec_h = p.DecimationHorizontal;
    s->dec_v = p.DecimationVertical;
    s->dec_h_pattern = p.DecimationHorizontalPattern;
    s->dec_v_pattern = p.DecimationVerticalPattern;
    // Both blocks write the subsampling orders, so with different selectors two stages receive the
    // same pair.
    s->sub_h_order = p.SubsamplingHorizontalOrder;
    s->sub_v_order = p.SubsamplingVerticalOrder;
  }
  const bool decimated = AnyDecimation(m);
  // Reversal belongs to the mode only if something is decimated; otherwise the mode holds 0. The
  // environment keeps the true flags below either way.
  m.reverse_x = decimated ? p.ReverseX : 0;
  m.reverse_y = decimated ? p.ReverseY : 0;
  m.taps = p.ProcessInputNumberImageTaps;
  // Sizes out of range never reach the environment.
  if (FullSizeAccepted(p.ImageWidthFull)) env->full_width = p.ImageWidthFull;
  if (FullSizeAccepted(p.ImageHeightFull)) env->full_height = p.ImageHeightFull;
  env->reverse_x = p.ReverseX;
  env->reverse_y = p.ReverseY;

  const BPL_STAGE& s = m.stage_s;
  const BPL_STAGE& f = m.stage_f;
  const BPL_STAGE& w = m.stage_sw;
  const float scale = static_cast<float>(kBplFloatScale);
  // Factors of the first two stages multiplied together. Example: binning 2 in stage_s, decimation
  // 2 in stage_f and both float fields at 10000 give 2 x 2 x 1.0 x 1.0 = 4.
  const float hw_x = static_cast<float>(s.bin_h) * static_cast<float>(f.bin_h) *
                     static_cast<float>(s.dec_h) * static_cast<float>(f.dec_h) *
                     (static_cast<float>(s.bin_h_float) / scale) *
                     (static_cast<float>(f.bin_h_float) / scale);
  const float hw_y = static_cast<float>(s.bin_v) * static_cast<float>(f.bin_v) *
                     static_cast<float>(s.dec_v) * static_cast<float>(f.dec_v) *
                     (static_cast<float>(s.bin_v_float) / scale) *
                     (static_cast<float>(f.bin_v_float) / scale);
  p.DownsamplingX_HW = hw_x;
  p.DownsamplingY_HW = hw_y;
  // The third stage is multiplied on top, so the two values differ only when stage_sw reduces the
  // image.
  p.DownsamplingX = hw_x * static_cast<float>(w.bin_h) * static_cast<float>(w.dec_h) *
                    static_cast<float>(w.bin_h_float / kBplFloatScale);
  p.DownsamplingY = hw_y * static_cast<float>(w.bin_v) * static_cast<float>(w.dec_v) *
                    static_cast<float>(w.bin_v_float / kBplFloatScale);
}

// The opposite direction of StoreProcessorParams: the environment is the source and the parameters
// are overwritten. Values a caller has just written are lost unless they were stored before.
void UpdateProcessorParams(ImageProcessor* stage) {
  BPL_ENV* env = Env(stage);
  if (env == nullptr) return;
  MutexHold hold(env->busy);
  ImageProcessorParams& p = stage->params;
  BPL_MODE& m = env->current_mode;
  if (const BPL_STAGE* s = StageOf(&m, p.BinningSelector)) {
    p.BinningHorizontal = s->bin_h;
    p.BinningVertical = s->bin_v;
    p.BinningHorizontalFloat = static_cast<double>(s->bin_h_float) / kBplFloatScale;
    p.BinningVerticalFloat = static_cast<double>(s->bin_v_float) / kBplFloatScale;
    p.BinningHorizontalPattern = s->bin_h_pattern;
    p.BinningVerticalPattern = s->bin_v_pattern;
    p.SubsamplingHorizontalOrder = s->sub_h_order;
    p.SubsamplingVerticalOrder = s->sub_v_order;
  }
  if (const BPL_STAGE* s = StageOf(&m, p.DecimationSelector)) {
    p.DecimationHorizontal = s->dec_h;
    p.DecimationVertical = s->dec_v;
    p.DecimationHorizontalPattern = s->dec_h_pattern;
    p.DecimationVerticalPattern = s->dec_v_pattern;
    // If the selectors name different stages, the orders of the decimation stage win, as they are
    // written last.
    p.SubsamplingHorizontalOrder = s->sub_h_order;
    p.SubsamplingVerticalOrder = s->sub_v_order;
  }
  // Without a current list the offset parameters simply keep their values.
  if (const BADITEMSLIST* list = BPL_CurrentList(env)) {
    p.BadPixelsCorrectionAbsoluteOffsetX = static_cast<uint32_t>(list->azc_x);
    p.BadPixelsCorrectionAbsoluteOffsetY = static_cast<uint32_t>(list->azc_y);
    p.OffsetX = list->offset_x;
    p.OffsetY = list->offset_y;
  }
  const BPL_STAGE& s = m.stage_s;
  const BPL_STAGE& f = m.stage_f;
  const BPL_STAGE& w = m.stage_sw;
  uint64_t hw_x = 1;
  for (uint64_t factor :
       {uint64_t{s.bin_h}, uint64_t{f.bin_h}, uint64_t{s.dec_h}, uint64_t{f.dec_h},
        uint64_t{s.bin_h_float / kBplFloatScale}, uint64_t{f.bin_h_float / kBplFloatScale}}) {
    hw_x = SatMul(hw_x, factor);
  }
  uint64_t hw_y = 1;
  for (uint64_t factor :
       {uint64_t{s.bin_v}, uint64_t{f.bin_v}, uint64_t{s.dec_v}, uint64_t{f.dec_v},
        uint64_t{s.bin_v_float / kBplFloatScale}, uint64_t{f.bin_v_float / kBplFloatScale}}) {
    hw_y = SatMul(hw_y, factor);
  }
  uint64_t all_x = hw_x;
  for (uint64_t factor :
       {uint64_t{w.bin_h}, uint64_t{w.bin_h_float / kBplFloatScale}, uint64_t{w.dec_h}}) {
    // SatMul keeps a product of extreme factors at the 64-bit limit, where plain multiplication
    // would wrap round to a small, believable number.
    all_x = SatMul(all_x, factor);
  }
  uint64_t all_y = hw_y;
  for (uint64_t factor :
       {uint64_t{w.bin_v}, uint64_t{w.bin_v_float / kBplFloatScale}, uint64_t{w.dec_v}}) {
    all_y = SatMul(all_y, factor);
  }
  p.DownsamplingX_HW = static_cast<double>(hw_x);
  p.DownsamplingY_HW = static_cast<double>(hw_y);
  p.DownsamplingX = static_cast<double>(all_x);
  p.DownsamplingY = static_cast<double>(all_y);
  p.ImageWidthFull = env->full_width;
  p.ImageHeightFull = env->full_height;

  const float h = BPL_TotalFactorX(m);
  const float v = BPL_TotalFactorY(m);
  // A zero total factor would make the divisions below produce infinity or NaN. Image width and
  // height then both keep their former values, and the remaining parameters are still published.
  if (h == 0.0f || v == 0.0f) {
    KV_LOG(KV_DL_FATAL, "UpdateProcessorParams: Division by zero\n");
  } else {
    // Example: a full width of 1921 with factor 2 gives 960; the odd column is dropped.
    p.ImageWidth = TruncToU32(static_cast<float>(p.ImageWidthFull) / h);
    p.ImageHeight = TruncToU32(static_cast<float>(p.ImageHeightFull) / v);
  }
  p.ProcessInputNumberImageTaps = m.taps;
  p.ReverseX = env->reverse_x;
  p.ReverseY = env->reverse_y;
}

// Carries the offsets and the active area from the parameters into the mode's lists and reports
// the state of the current list back. It is the last step of every successful parameter change.
int32_t BPL_Sync(ImageProcessor* stage) {
  BPL_ENV* env = Env(stage);
  if (env == nullptr) return KVPR_OK;
  MutexHold hold(env->busy);
  BADITEMSLIST* current = GetCurrent_BADITEMSLIST(env);
  if (current == nullptr) return KVPR_ERROR_MEMORY_ALLOCATE;
  ImageProcessorParams& p = stage->params;
  BADITEMSLIST* shared[2] = {nullptr, nullptr};  // the mode's FACTORY and USER0 lists
  for (uint32_t position = 0; position < 2; ++position) {
    const uint32_t index = env->list_index[position];
    // An index without a list leaves the pointer null, and that position is skipped below.
    if (index < env->list_count) shared[position] = &env->lists[index];
  }
  // Compared with the current list before any of the two changes it.
  const bool azc_x = current->azc_x != static_cast<int32_t>(p.BadPixelsCorrectionAbsoluteOffsetX);
  const bool azc_y = current->azc_y != static_cast<int32_t>(p.BadPixelsCorrectionAbsoluteOffsetY);
  const bool offset_x = current->offset_x != p.OffsetX;
  const bool offset_y = current->offset_y != p.OffsetY;
  for (BADITEMSLIST* list : shared) {
    if (list == nullptr) continue;
    if (azc_x) {
      list->azc_x = static_cast<int32_t>(p.BadPixelsCorrectionAbsoluteOffsetX);
      // The list was worked out for the old offset, so it is marked for another update. Only an
      // offset that differs from the current list's is written, to both lists alike.
      list->updated = 0;
    }
    if (azc_y) {
      list->azc_y = static_cast<int32_t>(p.BadPixelsCorrectionAbsoluteOffsetY);
      list->updated = 0;
    }
    if (offset_x) {
      list->offset_x = p.OffsetX;
      list->updated = 0;
    }
    if (offset_y) {
      list->offset_y = p.OffsetY;
      list->updated = 0;
    }
    // Copied on every call without clearing the updated flag, unlike the offsets above.
    list->active_x = p.ACTIVE_X;
    list->active_y = p.ACTIVE_Y;
    list->active_w = p.ACTIVE_W;
    list->active_h = p.ACTIVE_H;
  }
  p.is_bad_pixel_list_generated = current->generated;
  // Read after the loop, so a flag cleared just now is already visible to the caller when the
  // current list is one of the two.
  p.is_bad_pixel_list_updated = current->updated;
  p.is_bad_pixel_list_custom = current->custom;
  return KVPR_OK;
}

// Connects the stage to its slots. Initialize must come first, as it creates the environment;
// PrepareProcessing then has to run before ProcessPartition whenever the image's format or size
// changes, because the pass relies on its layout flags and buffer check.
void DIRI_BadPixelsCorrection_Fill(ImageProcessor* stage) {
  ImageProcessorSlots& slots = stage->slots;
  slots.PreInitialize = ProcessorSlots_Ok;
  slots.CheckProcessingRequirements = ProcessorSlots_Ok;
  slots.IsCapableProcessingFormats = BadPixelsFormats::IsCapableProcessingFormats;
  slots.IsInputFormatSupported = BadPixelsFormats::IsInputFormatSupported;
  slots.CheckCapability = BadPixelsCheckCapability;
  slots.Initialize = BadPixelsInitialize;
  slots.PrepareProcessing = BadPixelsPrepareProcessing;
  slots.ProcessPartition = BadPixelsProcessPartition;
  slots.OnParameterChange = BadPixelsOnParameterChange;
  slots.DeInitialize = BadPixelsDeInitialize;
}
