#include "Layers/CHF/CHF_PixelFormatInfo_Standin.h"

#include "Layers/SAL/B/SAL_PixelStorageBits_StandIn.h"

namespace {
constexpr int32_t kInvalidFormat = 1013;
}  // namespace

int32_t CHF_GetStorageBitsPerPixel(uint32_t pixel_format, uint32_t* storage_bits) {
  if (storage_bits == nullptr) return kInvalidFormat;
  // One stand-in for the pixel-format table serves both layers.
  const uint32_t bits = SAL_StandIn_GetStorageBitsPerPixel(pixel_format);
  if (bits == 0) return kInvalidFormat;
  *storage_bits = bits;
  return 0;
}
