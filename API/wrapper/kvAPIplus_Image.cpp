// Image record, pixel-format sizes and deep copies.
#include "API/wrapper/kvAPIplus_Image.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "API/wrapper/kvAPIplus_Exception.h"

namespace {

// Checked against the structure at build time and written into each new record's size field.
constexpr uint32_t kRecordSize = 312;
static_assert(sizeof(KV_IMG) == kRecordSize, "the image record is 312 bytes");

struct FormatSize {
  int32_t bytes_per_pixel;  // 0: the format has no value
  int32_t bit_count;
};

// By frm value, KV_MONO8 to KV_RAW16X3.
constexpr FormatSize kFormatSizes[] = {
    {1, 8},   // KV_MONO8
    {2, 16},  // KV_MONO16
    {3, 24},  // KV_RGB24
    {4, 32},  // KV_RGB32
    {1, 8},   // KV_RGB_PLANAR
    {1, 8},   // KV_RAW8
    {2, 16},  // KV_RAW16
    {0, 0},   // KV_FRM_TRANSPORT_DATA
    {6, 48},  // KV_RGB48
    {8, 64},  // KV_RGB64
    {2, 16},  // KV_RGB16_PLANAR
    {1, 8},   // KV_RAW8X2
    {1, 8},   // KV_RAW8X4
    {2, 16},  // KV_RAW16X2
    {2, 16},  // KV_RAW16X4
    {4, 32},  // KV_RAW32
    {4, 32},  // KV_RAW32FLOAT
    {1, 8},   // KV_RAW8X3
    {2, 16},  // KV_RAW16X3
};
// SizeOf indexes the table by frm, so a new format needs its row at the matching position; only
// the number of rows is checked here.
static_assert(sizeof(kFormatSizes) / sizeof(kFormatSizes[0]) == KV_RAW16X3 + 1,
              "one row per image data format");

// The row of a format, or a row without values.
FormatSize SizeOf(uint32_t frm) {
  // frm is unsigned, so this one comparison covers the whole range.
  if (frm < sizeof(kFormatSizes) / sizeof(kFormatSizes[0])) return kFormatSizes[frm];
  return {0, 0};
}

}  // namespace

kvAPIplus_Image::kvAPIplus_Image() {
  std::memset(&record_, 0, sizeof(record_));
  // Has to follow the memset, which would clear it.
  record_.size = kRecordSize;
}

kvAPIplus_Image::~kvAPIplus_Image() {
  // A buffer that belongs to the camera API or the caller is left alone.
  if (owned_ && record_.image_data != nullptr) std::free(record_.image_data);
}

int32_t kvAPIplus_Image::GetBytesPerPixel() const {
  const FormatSize size = SizeOf(record_.frm);
  // Zero covers both KV_FRM_TRANSPORT_DATA and a frm beyond the table.
  if (size.bytes_per_pixel == 0) {
    kvAPIplus_ThrowError(KV_NOT_SUPPORTED_DATA_FORMAT, "GetBytesPerPixel");
  }
  return size.bytes_per_pixel;
}

int32_t kvAPIplus_Image::GetBitCount() const {
  const FormatSize size = SizeOf(record_.frm);
  if (size.bit_count == 0) kvAPIplus_ThrowError(KV_NOT_SUPPORTED_DATA_FORMAT, "GetBitCount");
  return size.bit_count;
}

int32_t kvAPIplus_Image::GetBufferSize() const {
  uint64_t padding = record_.padding_x;
  // Halved because the product below multiplies by two bytes per pixel. KV_MONO16 with width 100,
  // padding_x 8 and height 10 gives (100 + 4) * 10 * 2 = 2080.
  if (record_.frm == KV_MONO16 || record_.frm == KV_RAW16) padding >>= 1;
  const uint64_t bytes = static_cast<uint64_t>(GetBytesPerPixel());
  // Computed in 64 bits: a geometry whose size the 32-bit result cannot
  // hold is refused, never wrapped into a smaller size.
  const uint64_t size = (uint64_t{record_.width} + padding) * record_.height * bytes;
  if (size > static_cast<uint64_t>(INT32_MAX)) {
    kvAPIplus_ThrowError(KV_MEMORY_ALLOCATION, "GetBufferSize");
  }
  return static_cast<int32_t>(size);
}

void kvAPIplus_Image::CopyTo(kvAPIplus_Image* target) {
  if (target == nullptr) kvAPIplus_ThrowError(KV_INVALID_ARG, "CopyTo");
  if (target == this) return;
  // Computed before target is touched, so an unsupported format or an oversized image throws with
  // target unchanged.
  const int32_t size = GetBufferSize();

  void* const previous = target->owned_ ? target->record_.image_data : nullptr;
  std::memcpy(&target->record_, &record_, sizeof(record_));
  // The record copy brought in the source's pointer. Dropping it and the ownership before the
  // allocation means a throw below leaves target without a buffer, and nothing is freed twice.
  target->record_.image_data = nullptr;
  target->owned_ = false;
  std::free(previous);

  // malloc(0) may return null; asking for at least one byte makes null mean failure only.
  void* const buffer = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
  if (buffer == nullptr) kvAPIplus_ThrowError(KV_MEMORY_ALLOCATION, "CopyTo");
  const uint32_t capacity = static_cast<uint32_t>(size);
  const uint32_t available = record_.image_data != nullptr ? record_.image_data_size : 0;
  // Takes the smaller of the two sizes: with 2080 bytes computed and 2000 available, 2000 are
  // copied, the last 80 are zeroed, and image_data_size becomes 2000. A source without data gives
  // a fully zeroed buffer and size 0.
  const uint32_t copied = available < capacity ? available : capacity;
  if (copied > 0) std::memcpy(buffer, record_.image_data, copied);
  std::memset(static_cast<uint8_t*>(buffer) + copied, 0, capacity - copied);
  target->record_.image_data = buffer;
  target->record_.image_data_size = copied;
  target->owned_ = true;
}

void kvAPIplus_Image::ReleaseReplacedBuffer(void* previous) {
  // An unchanged pointer means the image keeps its own buffer and the ownership. A changed one
  // means the record now points at memory the image must not free, so only the old buffer is
  // released.
  if (owned_ && record_.image_data != previous) {
    std::free(previous);
    owned_ = false;
  }
}
