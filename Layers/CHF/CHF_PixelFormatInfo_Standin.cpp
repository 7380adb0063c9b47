#include "Layers/CHF/CHF_PixelFormatInfo_Standin.h"

namespace {
constexpr int32_t kInvalidFormat = 1013;
constexpr uint32_t kOwnFormat = 0x80000000u;
constexpr uint32_t kOwnPackingMask = 0x0F000000u;
}  // namespace

int32_t CHF_GetStorageBitsPerPixel(uint32_t pixel_format, uint32_t* storage_bits) {
  if (storage_bits == nullptr) return kInvalidFormat;
  uint32_t bits = 0;
  if ((pixel_format & kOwnFormat) == 0) {
    bits = (pixel_format >> 16) & 0xFFu;
  } else {
    bits = pixel_format & 0xFFu;
    if ((pixel_format & kOwnPackingMask) == 0) bits = (bits + 7u) / 8u * 8u;
  }
  if (bits == 0) return kInvalidFormat;
  *storage_bits = bits;
  return 0;
}
