// Image buffers and the pixel-format lookups.
#include "API/kvProc/buffers/ImageBuffer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/kv_log.h"

namespace {

// Source lines printed by the fatal messages of Allocate.
constexpr int kLineBufferSizeZero = 268;
constexpr int kLineAllocateFailed = 276;

// Pixel memory alignment for the vector kernels of the processors.
constexpr size_t kDataAlignment = 32;
// Slack pixels per line of an allocation.
constexpr uint64_t kLineSlackPixels = 64;
// Largest allocation: allocated_size is a 32-bit word.
constexpr uint64_t kMaxAllocationSize = 0xFFFFFFFFull;

constexpr int kDimensionWords = 30;
static_assert(sizeof(ImageBufferDimensions) == kDimensionWords * sizeof(int32_t));

// Names of the dimension words, in record order.
constexpr const char* kDimensionNames[kDimensionWords] = {
    "Area0Left",   "Area1Left",       "Area2Left",   "Area3Left",   "Area4Left",
    "Area5Left",   "ActiveAreaWidth", "Area5Right",  "Area4Right",  "Area3Right",
    "Area2Right",  "Area1Right",      "Area0Right",  "Area0Top",    "Area1Top",
    "Area2Top",    "Area3Top",        "Area4Top",    "Area5Top",    "ActiveAreaHeight",
    "Area5Bottom", "Area4Bottom",     "Area3Bottom", "Area2Bottom", "Area1Bottom",
    "Area0Bottom", "ReadoutLayout",   "TotalWidth",  "TotalHeight", "LinePadding"};
// ReadoutLayout is a code the transport fills, not a size.
constexpr int kReadoutLayoutWord = 26;
// The thirteen width words and the thirteen height words.
constexpr int kWidthWordsBegin = 0;
constexpr int kHeightWordsBegin = 13;
constexpr int kSumWords = 13;

// a * b, saturated at the largest 64-bit value.
[[nodiscard]] uint64_t MulSat(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return UINT64_MAX;
  return product;
}

[[nodiscard]] uint64_t AddSat(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return UINT64_MAX;
  return sum;
}

// The first row of the table with this format, or null. Every image asks
// for its formats several times: a search over the rows sorted by format
// (ties in table order) instead of a walk through the whole table.
const pixel_format_row_t* FindRow(uint32_t format) {
  static const std::vector<uint32_t> by_format = [] {
    std::vector<uint32_t> order(kPixelFormatCount);
    for (uint32_t i = 0; i < kPixelFormatCount; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) {
      return PixelFormatTable[a].format < PixelFormatTable[b].format;
    });
    return order;
  }();
  const auto found = std::lower_bound(
      by_format.begin(), by_format.end(), format,
      [](uint32_t row, uint32_t wanted) { return PixelFormatTable[row].format < wanted; });
  if (found == by_format.end() || PixelFormatTable[*found].format != format) return nullptr;
  return &PixelFormatTable[*found];
}

// Looks the format up; true and its description when the table has it.
// Unknown ids log the lookup's message.
[[nodiscard]] bool Describe(uint32_t format, pixel_format_info_t* info) {
  return ImageBuffer::GetPixelInfoFromFormat(format, info) == KVPR_OK;
}

// Width, height and padding of a record as unsigned sizes; false when one
// of them is negative (a record that did not pass SetDimensions).
[[nodiscard]] bool Extent(const ImageBufferDimensions& d, uint64_t* width, uint64_t* height, uint64_t* padding) {
  if (d.TotalWidth < 0 || d.TotalHeight < 0 || d.LinePadding < 0) return false;
  *width = static_cast<uint64_t>(d.TotalWidth);
  *height = static_cast<uint64_t>(d.TotalHeight);
  *padding = static_cast<uint64_t>(d.LinePadding);
  return true;
}

// Bytes of one image of these dimensions: lines with their padding.
[[nodiscard]] uint64_t OneImageSize(const ImageBufferDimensions& d, uint32_t format, uint32_t bytes_per_pixel) {
  uint64_t width = 0, height = 0, padding = 0;
  if (!Extent(d, &width, &height, &padding)) return 0;
  pixel_format_info_t info{};
  if (Describe(format, &info) && info.packed == 1) {
    return AddSat(MulSat(height, padding), MulSat(MulSat(width, height), info.storage_bits) / 8);
  }
  return MulSat(height, AddSat(MulSat(width, bytes_per_pixel), padding));
}

// The per-line slack rule: every line W + 64 pixels wide, padding not added.
[[nodiscard]] uint64_t SlackSize(const ImageBufferDimensions& d, uint32_t format, uint32_t bytes_per_pixel) {
  uint64_t width = 0, height = 0, padding = 0;
  if (!Extent(d, &width, &height, &padding)) return 0;
  const uint64_t line = width + kLineSlackPixels;
  pixel_format_info_t info{};
  if (Describe(format, &info) && info.packed == 1) {
    return MulSat(MulSat(line, info.storage_bits), height) / 8;
  }
  return MulSat(MulSat(line, height), bytes_per_pixel);
}

[[nodiscard]] bool SameDescription(const pixel_format_info_t& a, const pixel_format_info_t& b) {
  // is_float and the spare byte are not part of the comparison.
  return a.cfa_type == b.cfa_type && a.bytes_per_pixel == b.bytes_per_pixel &&
         a.data_bits == b.data_bits && a.storage_bits == b.storage_bits && a.taps == b.taps &&
         a.packing_group_bits == b.packing_group_bits && a.packed == b.packed &&
         a.lsb_packing == b.lsb_packing && a.multi_component == b.multi_component &&
         a.is_signed == b.is_signed && a.layout == b.layout;
}

}  // namespace

// ---- pixel-format lookups ----

int32_t ImageBuffer::GetPixelInfoFromFormat(uint32_t format, pixel_format_info_t* info) {
  if (const pixel_format_row_t* row = FindRow(format)) {
    if (info == nullptr) return KVPR_INVALID_ARG;
    *info = row->info;
    return KVPR_OK;
  }
  KV_LOG(KV_DL_FATAL, "ERROR: ImageBuffer::GetPixelInfoFromFormat - invalid format x%x\n", format);
  return KVPR_UNKNOWN_DATA_FORMAT;
}

int32_t ImageBuffer::GetFormatFromPixelInfo(const pixel_format_info_t& info, uint32_t* format) {
  for (const pixel_format_row_t& row : PixelFormatTable) {
    if (SameDescription(row.info, info)) {
      if (format == nullptr) return KVPR_INVALID_ARG;
      *format = row.format;
      return KVPR_OK;
    }
  }
  // The text prints where the description lies (its low 32 bits).
  KV_LOG(KV_DL_FATAL,
         "ERROR: ImageBuffer::GetFormatFromPixelInfo - invalid pixel_format_info_t x%x\n",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(&info)));
  return KVPR_UNKNOWN_DATA_FORMAT;
}

int32_t ImageBuffer::GetBytesPerPixelFromPixelFormat(uint32_t format, uint32_t* bytes_per_pixel) {
  if (bytes_per_pixel == nullptr) return KVPR_INVALID_ARG;
  pixel_format_info_t info{};
  if (!Describe(format, &info)) {
    KV_LOG(KV_DL_FATAL,
           "ERROR: ImageBuffer::GetBytesPerPixelFromPixelFormat - invalid format x%x\n", format);
    return KVPR_UNKNOWN_DATA_FORMAT;
  }
  *bytes_per_pixel = info.bytes_per_pixel;
  return KVPR_OK;
}

int32_t ImageBuffer::GetCfaTypeFromPixelFormat(uint32_t format, uint32_t* cfa_type) {
  if (cfa_type == nullptr) return KVPR_INVALID_ARG;
  pixel_format_info_t info{};
  if (!Describe(format, &info)) {
    KV_LOG(KV_DL_FATAL, "ERROR: ImageBuffer::GetCfaTypeFromPixelFormat - invalid format %d\n",
           static_cast<int>(format));
    return KVPR_UNKNOWN_DATA_FORMAT;
  }
  *cfa_type = info.cfa_type;
  return KVPR_OK;
}

uint32_t ImageBuffer::GetBitsPerPixel(uint32_t format) {
  pixel_format_info_t info{};
  if (!Describe(format, &info)) {
    KV_LOG(KV_DL_FATAL, "ERROR: ImageBuffer::GetBitsPerPixel - invalid format x%x\n", format);
    return 0;
  }
  return info.data_bits;
}

uint32_t ImageBuffer::GetStorageBitsPerPixel(uint32_t format) {
  pixel_format_info_t info{};
  if (!Describe(format, &info)) {
    // The same text as GetBitsPerPixel.
    KV_LOG(KV_DL_FATAL, "ERROR: ImageBuffer::GetBitsPerPixel - invalid format x%x\n", format);
    return 0;
  }
  return info.storage_bits;
}

bool ImageBuffer::IsKnownFormat(uint32_t format) {
  pixel_format_info_t info{};
  return Describe(format, &info);
}

bool ImageBuffer::IsCfaFormat(uint32_t format) {
  pixel_format_info_t info{};
  if (!Describe(format, &info)) return false;
  return (info.cfa_type >= 1 && info.cfa_type <= 6) || (info.cfa_type >= 8 && info.cfa_type <= 11);
}

// ---- buffer ----

ImageBuffer::ImageBuffer() {
  secondary.DownsamplingX = 1.0f;
  secondary.DownsamplingY = 1.0f;
  mutex = CreateMutex(nullptr, FALSE, nullptr);
}

ImageBuffer::~ImageBuffer() {
  // A destructor has no one to answer to: the release is best effort.
  if (allocated != 0) (void)Deallocate();
  if (mutex != nullptr) (void)CloseHandle(mutex);
}

int32_t ImageBuffer::SetFormat(uint32_t format) {
  pixel_format = format;
  // An unknown id keeps the old bytes per pixel and the set still answers
  // OK (callers rely on that); the lookup has logged.
  (void)GetBytesPerPixelFromPixelFormat(format, &bytes_per_pixel);
  return KVPR_OK;
}

int32_t ImageBuffer::SetDimensionsSimple(int32_t width, int32_t height, int32_t line_padding) {
  dimensions = ImageBufferDimensions{};
  dimensions.ActiveAreaWidth = width;
  dimensions.TotalWidth = width;
  dimensions.ActiveAreaHeight = height;
  dimensions.TotalHeight = height;
  dimensions.LinePadding = line_padding;
  return KVPR_OK;
}

int32_t ImageBuffer::SetDimensions(ImageBufferDimensions* r) {
  if (r == nullptr) return KVPR_INVALID_ARG;

  int32_t words[kDimensionWords];
  std::memcpy(words, r, sizeof(words));
  for (int i = 0; i < kDimensionWords; ++i) {
    if (i == kReadoutLayoutWord) continue;
    if (words[i] < 0) {
      KV_LOG(KV_DL_FATAL, "ERROR: ImageBuffer::SetDimensions error: %s is negative %d\n",
             kDimensionNames[i], words[i]);
      return KVPR_INVALID_ARG;
    }
  }

  if (r->ActiveAreaHeight == 0) {
    if (r->TotalHeight == 0) {
      KV_LOG(KV_DL_FATAL,
             "ERROR: ImageBuffer::SetDimensions error: ActiveAreaHeight and TotalHeight are "
             "zero\n");
      return KVPR_INVALID_ARG;
    }
    r->ActiveAreaHeight = r->TotalHeight;
  }
  if (r->ActiveAreaWidth == 0) {
    if (r->TotalWidth == 0) {
      KV_LOG(KV_DL_FATAL,
             "ERROR: ImageBuffer::SetDimensions error: ActiveAreaWidth and TotalWidth are "
             "zero\n");
      return KVPR_INVALID_ARG;
    }
    r->ActiveAreaWidth = r->TotalWidth;
  }

  std::memcpy(words, r, sizeof(words));
  int64_t width_sum = 0;
  int64_t height_sum = 0;
  for (int i = 0; i < kSumWords; ++i) {
    width_sum += words[kWidthWordsBegin + i];
    height_sum += words[kHeightWordsBegin + i];
  }
  if (width_sum > INT32_MAX) {
    KV_LOG(KV_DL_FATAL,
           "ERROR: ImageBuffer::SetDimensions error: Sum of widths exceeds 32 bits %" PRId64 "\n",
           width_sum);
    return KVPR_INVALID_ARG;
  }
  if (width_sum != r->TotalWidth) {
    KV_LOG(KV_DL_FATAL,
           "ERROR: ImageBuffer::SetDimensions error: Sum of widths is not equal to total %d\n",
           r->TotalWidth);
    return KVPR_INVALID_ARG;
  }
  if (height_sum > INT32_MAX) {
    KV_LOG(KV_DL_FATAL,
           "ERROR: ImageBuffer::SetDimensions error: Sum of heights exceeds 32 bits %" PRId64 "\n",
           height_sum);
    return KVPR_INVALID_ARG;
  }
  if (height_sum != r->TotalHeight) {
    KV_LOG(KV_DL_FATAL,
           "ERROR: ImageBuffer::SetDimensions error: Sum of heights is not equal to total %d\n",
           r->TotalHeight);
    return KVPR_INVALID_ARG;
  }

  dimensions = *r;
  return KVPR_OK;
}

int32_t ImageBuffer::GetDimensions(ImageBufferDimensions* out) const {
  if (out == nullptr) return KVPR_INVALID_ARG;
  *out = dimensions;
  return KVPR_OK;
}

int32_t ImageBuffer::SetSecondaryDataInfo(const SecondaryDataInfo* info) {
  if (info == nullptr) return KVPR_INVALID_ARG;
  if (info->DownsamplingX == 0.0f || info->DownsamplingY == 0.0f) {
    KV_LOG(KV_DL_FATAL,
           "ERROR: ImageBuffer::SetSecondaryDataInfo error: Downsampling can't be zero\n");
    return KVPR_INVALID_ARG;
  }
  secondary = *info;
  return KVPR_OK;
}

int32_t ImageBuffer::GetSecondaryDataInfo(SecondaryDataInfo* out) const {
  if (out == nullptr) return KVPR_INVALID_ARG;
  *out = secondary;
  return KVPR_OK;
}

uint32_t ImageBuffer::GetPixelBits() const { return GetBitsPerPixel(pixel_format); }

uint64_t ImageBuffer::CalculateBufferSize(const ImageBufferDimensions& d, uint32_t format,
                                          uint32_t bytes_per_pixel) {
  // The slack rule alone falls short once the line padding exceeds 64
  // pixels' worth of bytes; the image itself always fits.
  const uint64_t slack = SlackSize(d, format, bytes_per_pixel);
  const uint64_t image = OneImageSize(d, format, bytes_per_pixel);
  return slack > image ? slack : image;
}

uint64_t ImageBuffer::GetBufferSize() const {
  const uint64_t slack = SlackSize(dimensions, pixel_format, bytes_per_pixel);
  const uint64_t image = GetImageSize();
  return slack > image ? slack : image;
}

uint64_t ImageBuffer::GetImageSize() const {
  const uint64_t size = OneImageSize(dimensions, pixel_format, bytes_per_pixel);
  return multi_frame != 0 ? MulSat(size, frame_count) : size;
}

int32_t ImageBuffer::GetPixelAddress(int32_t x, int32_t y, uint8_t** address) const {
  if (address == nullptr) return KVPR_INVALID_ARG;
  if (x < 0 || y < 0) return KVPR_INVALID_ARG;
  if (x > dimensions.TotalWidth || y > dimensions.TotalHeight) return KVPR_INVALID_ARG;
  // Unsigned 64-bit arithmetic: defined for any record; a padding set
  // negative through SetDimensionsSimple still subtracts.
  const uint64_t bpp = bytes_per_pixel;
  const uint64_t pitch = static_cast<uint64_t>(dimensions.TotalWidth) * bpp +
                         static_cast<uint64_t>(static_cast<int64_t>(dimensions.LinePadding));
  const uint64_t offset =
      data_offset + static_cast<uint64_t>(x) * bpp + static_cast<uint64_t>(y) * pitch;
  *address = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(data) +
                                        static_cast<uintptr_t>(offset));
  return KVPR_OK;
}

int32_t ImageBuffer::SetStatus(uint32_t new_state) {
  MutexHold hold(mutex);
  state = new_state;
  return KVPR_OK;
}

// As MutexHold: an endless wait on the buffer's own mutex, and the release
// of the mutex this thread holds, fail only when the mutex could not be made.
void ImageBuffer::Lock() { (void)WaitForSingleObject(mutex, INFINITE); }

void ImageBuffer::Unlock() { (void)ReleaseMutex(mutex); }

int32_t ImageBuffer::Allocate() {
  MutexHold hold(mutex);
  if (allocated != 0) {
    KV_LOG(KV_DL_FATAL, "ERROR: ImageBuffer::Allocate - already allocated\n");
    return KVPR_NOT_SUPPORTED;
  }
  const uint64_t size = GetBufferSize();
  if (size == 0) {
    KV_LOG(KV_DL_FATAL,
           "Fatal error: value (GetBufferSize()) is zero in:../API/kvProc/buffers/ImageBuffer:%d\n",
           kLineBufferSizeZero);
    return KVPR_INVALID_ARG;
  }
  if (size > kMaxAllocationSize) {
    KV_LOG(KV_DL_FATAL, "ERROR: ImageBuffer::Allocate - buffer size %" PRIu64 " exceeds 32 bits\n",
           size);
    return KVPR_INVALID_ARG;
  }
  void* memory = AlignedAlloc(static_cast<size_t>(size), kDataAlignment);
  if (memory == nullptr) {
    KV_LOG(KV_DL_FATAL,
           "Fatal error: ImageBuffer::Allocate fail. Probably not enough of memory. "
           "in:../API/kvProc/buffers/ImageBuffer:%d\n",
           kLineAllocateFailed);
    return KVPR_INVALID_ARG;
  }
  data = static_cast<uint8_t*>(memory);
  allocated_size = static_cast<uint32_t>(size);
  allocated = 1;
  (void)SetStatus(kStateFree);  // a status store always answers OK
  return KVPR_OK;
}

int32_t ImageBuffer::Deallocate() {
  MutexHold hold(mutex);
  if (allocated == 0) {
    KV_LOG(KV_DL_FATAL, "ERROR: ImageBuffer::Deallocate - not allocated\n");
    return KVPR_NOT_SUPPORTED;
  }
  if (data == nullptr) {
    KV_LOG(KV_DL_FATAL, "ERROR: ImageBuffer::Deallocate - already deallocated\n");
  } else {
    std::free(data);
    data = nullptr;
  }
  allocated = 0;
  allocated_size = 0;
  state = kStateNoData;
  return KVPR_OK;
}
