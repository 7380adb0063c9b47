// The za stream scrambler: the 512-word sequence the camera XORs over its
// data and the in-place removal of it.
#include <cstring>
#include <mutex>

#include "legacy/zaFamily.h"
#include "legacy/comModeRecord.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFamilyContext.h"

namespace {

// Generates a pseudo-random word table once, XORs it over received data in place, and derives
// packet size, frame dimensions and expected byte count from the camera and its mode descriptor.
// The table is shared by all callers and only read once built. Payload size builds on the frame
// dimensions, which in turn build on the decimation factor.
uint16_t g_sequence[kZaScramblerWords];
std::once_flag g_built;

}  // namespace

void zaBuildScramblerSequence(uint16_t seed, uint16_t* table) {
  table[0] = seed;
  for (uint32_t i = 1; i < kZaScramblerWords; ++i) {
    const uint16_t p = table[i - 1];
    // Shift-register feedback from bits 1, 2, 4 and 15: 0x0002 gives bit 1, so the next word is
    // 0x0005. A zero seed would yield only zeros.
    const uint16_t bit = static_cast<uint16_t>(((p >> 1) ^ (p >> 2) ^ (p >> 15) ^ (p >> 4)) & 1);
    table[i] = static_cast<uint16_t>((p << 1) | bit);
  }
}

void zaScramblerBuild() {
  // Concurrent first callers wait here until the table is complete.
  std::call_once(g_built, [] { zaBuildScramblerSequence(kZaScramblerSeed, g_sequence); });
}

const uint16_t* zaScramblerSequence() {
  zaScramblerBuild();
  return g_sequence;
}

// Each call restarts at table word 0, so `data` must begin where the sequence does. An odd last
// byte stays unchanged.
void zaDescrambleSegment(uint8_t* data, size_t bytes) {
  if (data == nullptr) return;
  const uint16_t* t = zaScramblerSequence();
  const size_t words = bytes / 2;
  size_t i = 0;
  // Whole runs of the sequence, a word at a time through memcpy so that the
  // data needs no alignment.
  while (i < words) {
    const size_t run = std::min<size_t>(words - i, kZaScramblerWords);
    for (size_t k = 0; k < run; ++k) {
      uint16_t w;
      std::memcpy(&w, data + 2 * (i + k), 2);
      w ^= t[k];
      std::memcpy(data + 2 * (i + k), &w, 2);
    }
    i += run;
  }
}

uint32_t zaPacketSize(_CAMERA* camera) {
  return camera != nullptr && *ztctx::za_large_packets(camera) != 0 ? kZaPacketLarge
                                                                    : kZaPacketSmall;
}

uint32_t zaDecimation(const TGModeDescriptor* set) {
  if (set == nullptr) return 1;
  const int32_t skip = set->row.dwSkpY;
  // Zero or negative skips become 1, which keeps the divisor in Halved nonzero.
  return skip > 1 ? static_cast<uint32_t>(skip) : 1;
}

namespace {
// Divides by `d`, rounding up to an even result: size 100 with d 3 gives 34.
[[nodiscard]] uint32_t Halved(uint32_t size, uint32_t d) { return 2 * ((size + 2 * d - 1) / (2 * d)); }
}  // namespace

uint32_t zaFrameWidth(const TGModeDescriptor* set) {
  return set != nullptr ? Halved(set->columns, zaDecimation(set)) : 0;
}

uint32_t zaFrameHeight(const TGModeDescriptor* set) {
  return set != nullptr ? Halved(set->rows, zaDecimation(set)) : 0;
}

uint32_t zaExpectedPayload(const TGModeDescriptor* set) {
  if (set == nullptr) return 0;
  const uint64_t pixels = static_cast<uint64_t>(zaFrameWidth(set)) * zaFrameHeight(set);
  uint64_t bytes = 0;
  switch (set->effective_bits) {
    case 10:
      // Four pixels take five bytes, padded to a multiple of 20: 100 pixels give 125, then 140.
      // Both dimensions are even, so the division by 4 is exact.
      bytes = (pixels * 5 / 4 + 19) / 20 * 20;
      break;
    case 12:
      bytes = (pixels * 3 / 2 + 23) / 24 * 24;
      break;
    case 8:
      bytes = pixels + 2;
      break;
    default:
      bytes = pixels * 2;
      break;
  }
  // Saturates instead of wrapping to a small size.
  return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}
