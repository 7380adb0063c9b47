// STAND-IN until the pixel-format table exists; see the header.
#include "Layers/SAL/B/SAL_PixelStorageBits_StandIn.h"

namespace {
constexpr uint32_t kOwnFormat = 0x80000000u;
constexpr uint32_t kOwnPackingMask = 0x0F000000u;
}  // namespace

uint32_t SAL_StandIn_GetStorageBitsPerPixel(uint32_t pixel_format) {
  if ((pixel_format & kOwnFormat) == 0) return (pixel_format >> 16) & 0xFFu;
  uint32_t bits = pixel_format & 0xFFu;
  if ((pixel_format & kOwnPackingMask) == 0) bits = (bits + 7u) / 8u * 8u;
  return bits;
}
