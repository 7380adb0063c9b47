// Flat-field (shading) tables of the settings API (see ztSettings.h).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "legacy/ztHardwareInit.h"
#include "legacy/ztSettings.h"
#include "platform/kv_log.h"

namespace {

// Builds per-pixel offset and gain tables for flat-field correction in a caller's record, either
// filled with two constants or computed from a dark and a bright frame. The computation splits the
// image into four quarters (left or right half, even or odd row), takes a bright level and a dark
// mean for each, and scales each pixel's gain towards its quarter's signal. Both builders hold the
// camera context while they replace the record's tables through one allocator, and release it
// before they answer. For models in a replaceable list, reference columns are set to unity gain
// last.
constexpr char kSource[] = "ztApi";
// Rows the tables hold beyond the image.
constexpr uint64_t kShadingExtraRows = 16;
constexpr uint32_t kHistogramBins = 65536;
constexpr uint32_t kQuarters = 4;
constexpr double kTopShare = 0.005;
constexpr uint32_t kTargetShift = 14;

const uint32_t kBuiltInReferenceModels[] = {
#define ZT_SHADING_REFERENCE_MODEL(code) code,
#include "legacy/ztShadingReferenceModels.def"
#undef ZT_SHADING_REFERENCE_MODEL
    0};
const ZtModelCodeList kBuiltInReferenceList = {kBuiltInReferenceModels,
                                               sizeof(kBuiltInReferenceModels) /
                                                       sizeof(kBuiltInReferenceModels[0]) -
                                                   1};
std::atomic<const ZtModelCodeList*> g_reference_models{&kBuiltInReferenceList};

// Nulling the pointers makes a second call harmless. The record's pointers must be null or come
// from malloc before the first call.
void FreeTables(ZtShadingData* record) {
  free(record->offsets);
  free(record->gains);
  record->offsets = nullptr;
  record->gains = nullptr;
}

// Frees the record's old tables and allocates new ones of width x
// (height + 16) entries: 0; 11 for a size beyond 32 bits (the record is left
// as it was); 15 when an allocation fails (both pointers then null).
[[nodiscard]] int32_t AllocateTables(ZtShadingData* record, uint32_t width, uint32_t height) {
  const uint64_t entries = static_cast<uint64_t>(width) * (height + kShadingExtraRows);
  const uint64_t bytes = entries * sizeof(uint16_t);
  // Checked before the old tables are freed, so a refused size costs the caller nothing. A 640 x
  // 480 image needs 640 * 496 = 317440 entries, or 634880 bytes per table.
  if (bytes > UINT32_MAX) return KV_INVALID_ARG;
  FreeTables(record);
  // malloc(0) may answer null, which would read as a failed allocation, so an empty image still
  // gets one byte.
  const size_t size = bytes == 0 ? 1 : static_cast<size_t>(bytes);
  record->offsets = static_cast<uint16_t*>(malloc(size));
  record->gains = static_cast<uint16_t*>(malloc(size));
  if (record->offsets == nullptr || record->gains == nullptr) {
    // One table may have been allocated; both go, so a record never holds offsets without gains.
    // Width and height keep their old values on this path.
    FreeTables(record);
    return KV_MEMORY_ALLOCATION;
  }
  record->width = width;
  record->height = height;
  return KV_OK;
}

[[nodiscard]] bool HasReferenceColumns(uint32_t model_code) {
  // The pointer is loaded once, so the count and the codes come from the same list even if another
  // one is installed during the search.
  const ZtModelCodeList* list = g_reference_models.load();
  for (size_t i = 0; i < list->count; ++i) {
    if (list->codes[i] == model_code) return true;
  }
  return false;
}

// Unity gain on the reference columns of every quarter row.
void KeepReferenceColumns(const ZtSettingsState& s, uint32_t width, uint32_t height,
                          uint16_t* gains) {
  const uint64_t half = width / 2;
  // Both halves of a row get the same number of leading columns, capped at the half so that the
  // left one cannot run into the right. With h_dummy 20 and h_black_right 44 that is 32 columns.
  const uint64_t leading = std::min<uint64_t>((uint64_t{s.h_dummy} + s.h_black_right) / 2, half);
  const int64_t tail_first = static_cast<int64_t>(s.h_total) - s.h_black_left / 2;
  const int64_t tail_last =
      std::min<int64_t>(static_cast<int64_t>(s.h_total / 2) - 1, static_cast<int64_t>(half) - 1);
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t quarter = 0; quarter < 2; ++quarter) {
      uint16_t* row = gains + y * width + quarter * half;
      for (uint64_t x = 0; x < leading; ++x) row[x] = kZtShadingUnityGain;
      for (int64_t x = std::max<int64_t>(tail_first, 0); x <= tail_last; ++x) {
        row[x] = kZtShadingUnityGain;
      }
    }
  }
}

// The quarter of a pixel: left and right halves of even rows are 0 and 1,
// those of odd rows 2 and 3.
[[nodiscard]] inline uint32_t QuarterOf(uint64_t x, uint64_t y, uint64_t half) {
  // With a width of 640, pixel (400, 3) lies in the right half of an odd row: 2 + 1 = quarter 3.
  return static_cast<uint32_t>((y & 1) * 2 + (x >= half ? 1 : 0));
}

}  // namespace

// Only the pointer is kept, so an installed list must outlive its use. The previous list is
// answered so that the caller can put it back.
const ZtModelCodeList* ztSetShadingReferenceModels(const ZtModelCodeList* list) {
  return g_reference_models.exchange(list != nullptr ? list : &kBuiltInReferenceList);
}

extern "C" {

int32_t ztInitializeShading(ZTDEVICEHANDLE* handle, ZtShadingData* record, uint32_t width,
                            uint32_t height, uint16_t offset_value, uint16_t gain_value) {
  CHECK_PRIVILEGES(kSource, handle);
  // Tested before the context is taken, so this return has nothing to release.
  if (record == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  const int32_t result = AllocateTables(record, width, height);
  if (result == KV_OK) {
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    for (uint64_t i = 0; i < pixels; ++i) {
      record->offsets[i] = offset_value;
      record->gains[i] = gain_value;
    }
  }
  FREECAMCONTEXT(kSource, handle, camera);
  return result;
}

int32_t ztCalculateShading(ZTDEVICEHANDLE* handle, ZtShadingData* record, uint32_t width,
                           uint32_t height, const uint16_t* dark, const uint16_t* bright) {
  CHECK_PRIVILEGES(kSource, handle);
  if (record == nullptr || dark == nullptr || bright == nullptr) return KV_INVALID_ARG;
  _CAMERA* camera = nullptr;
  GETCAMCONTEXT(kSource, handle, camera);
  // Every return after the context is taken goes through here; a plain return would keep the
  // context held.
  auto finish = [&](int32_t code) {
    FREECAMCONTEXT(kSource, handle, camera);
    return code;
  };
  // The old tables are gone once this succeeds, even if the frames are then judged too bright or
  // too dark.
  const int32_t allocated = AllocateTables(record, width, height);
  if (allocated != KV_OK) return finish(allocated);

  const uint64_t half = width / 2;
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  const uint64_t n = pixels / 4;
  // Dark sums and bright histograms of this call only.
  double dark_sum[kQuarters] = {};
  // One block of 4 * 65536 counters, 1 MiB, held on the heap. A quarter's slice starts at quarter
  // * 65536, and a 16-bit pixel value cannot index past its slice.
  std::vector<uint32_t> histograms(static_cast<size_t>(kQuarters) * kHistogramBins, 0);
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x < width; ++x) {
      const uint32_t quarter = QuarterOf(x, y, half);
      const uint64_t i = y * width + x;
      dark_sum[quarter] += dark[i];
      histograms[quarter * kHistogramBins + bright[i]] += 1;
    }
  }
  // Half a percent of a quarter's pixels: 640 x 480 gives n = 76800 and a threshold of 384. Below
  // 800 pixels it comes to 0 and the call ends here, which also keeps n from being 0 in the
  // division further down.
  const uint64_t threshold = static_cast<uint64_t>(static_cast<double>(n) * kTopShare);
  if (threshold == 0) return finish(KV_SHADING_TOOBRIGHT);

  uint32_t level[kQuarters] = {};
  for (uint32_t quarter = 0; quarter < kQuarters; ++quarter) {
    const uint32_t* histogram = &histograms[quarter * kHistogramBins];
    uint64_t sum = 0;
    int64_t bin = kHistogramBins - 1;
    // Counts down from the brightest value until the threshold is reached; the level is the value
    // just below. With a threshold of 384, 300 pixels at 31000 and 500 at 30001 stop the walk at
    // 30001 and give level 30000. Skipping the few brightest pixels keeps single hot ones from
    // setting the level.
    for (; bin > 0; --bin) {
      sum += histogram[bin];
      if (sum >= threshold) break;
    }
    level[quarter] = bin > 0 ? static_cast<uint32_t>(bin - 1) : 0;
  }
  // All quarters are tested for too bright before any is tested for too dark, so a frame with both
  // faults answers KV_SHADING_TOOBRIGHT.
  for (uint32_t quarter = 0; quarter < kQuarters; ++quarter) {
    if (level[quarter] > kZtShadingMaxLevel) return finish(KV_SHADING_TOOBRIGHT);
  }
  for (uint32_t quarter = 0; quarter < kQuarters; ++quarter) {
    if (level[quarter] <= kZtShadingMinLevel) return finish(KV_SHADING_TOODARK);
  }

  uint32_t target[kQuarters] = {};
  for (uint32_t quarter = 0; quarter < kQuarters; ++quarter) {
    const int64_t dark_mean = static_cast<int64_t>(dark_sum[quarter] / static_cast<double>(n));
    // A dark mean at or above the bright level leaves no signal: the target
    // would be 0 or wrap below zero into the largest gains.
    if (dark_mean >= static_cast<int64_t>(level[quarter])) return finish(KV_SHADING_TOODARK);
    const uint16_t difference = static_cast<uint16_t>(level[quarter] - dark_mean);
    // The difference lies between 1 and 65534, so the shifted value fits in 32 bits. Level 30000
    // and dark mean 2000 give 28000 << 14 = 458752000.
    target[quarter] = static_cast<uint32_t>(difference) << kTargetShift;
  }
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x < width; ++x) {
      const uint64_t i = y * width + x;
      record->offsets[i] = dark[i];
      const int32_t span = static_cast<int32_t>(bright[i]) - dark[i];
      // A pixel no brighter than its dark value would divide by zero or by a wrapped number; with
      // 1 it gets the whole target, held back by the limit below.
      const uint32_t divisor = span <= 0 ? 1u : static_cast<uint32_t>(span);
      const uint32_t gain = target[QuarterOf(x, y, half)] / divisor;
      // A span equal to the quarter's difference gives 16384; half of it, 14000 against 28000,
      // gives 32768 before the cap. The cap comes before the cast, since 65536 cast first would
      // become 0.
      record->gains[i] = static_cast<uint16_t>(std::min(gain, kZtShadingGainLimit));
    }
  }
  // Has to follow the loop above, which would otherwise overwrite these gains. The offsets of the
  // columns keep their dark values.
  if (HasReferenceColumns(ztCameraIdentityOf(camera)->model_code)) {
    KeepReferenceColumns(*ztSettingsStateOf(camera), width, height, record->gains);
  }
  return finish(KV_OK);
}

}  // extern "C"
