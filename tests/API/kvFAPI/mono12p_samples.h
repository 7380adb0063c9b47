// Twelve-bit samples for the processing tests and their PFNC Mono12p
// packing.
#pragma once

#include <cstdint>
#include <vector>

namespace toptest {

// Known 12-bit values: every value of the range appears across the image,
// the extremes included.
inline std::vector<uint16_t> TwelveBitValues(uint32_t count) {
  std::vector<uint16_t> values(count);
  for (uint32_t i = 0; i < count; ++i) values[i] = static_cast<uint16_t>((i * 2731u + 7u) & 0xFFFu);
  values[0] = 0;
  values[1] = 0xFFF;
  return values;
}

// PFNC Mono12p: the samples' bits one after another, least significant bit
// first, in a little-endian byte stream.
inline std::vector<uint8_t> PackMono12p(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> bytes((values.size() * 12 + 7) / 8, 0);
  uint64_t bit = 0;
  for (uint16_t value : values) {
    for (int b = 0; b < 12; ++b, ++bit) {
      if ((value >> b) & 1u) bytes[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return bytes;
}

}  // namespace toptest
