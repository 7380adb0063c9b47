// The kit camera's side of the zf packet format: packing 16-bit pixels into
// groups of 16 and cutting the packed field into packets.
#include "tests/support/fake_hw/zf_packets.h"

#include <algorithm>
#include <cstring>

namespace fakehw {
namespace {

constexpr uint32_t kPixelsPerGroup = 16;
constexpr uint32_t kHeaderBytes = 16;

// Packs one group of 16 values (already cut to `code` bits) into `out`
// (2 x code bytes, zeroed by the caller). The high eight bits of every pixel
// come first, one byte each; the low (code - 8) bits follow.
void PackGroup(uint32_t code, const uint16_t* px, uint8_t* out) {
  const uint32_t low_bits = code - 8;
  for (uint32_t k = 0; k < kPixelsPerGroup; ++k) {
    out[k] = static_cast<uint8_t>(px[k] >> low_bits);
  }
  switch (code) {
    case 10:
      // Four 2-bit values a byte, pixel k at bits 2 x (k mod 4) of byte 16 + k / 4.
      for (uint32_t k = 0; k < kPixelsPerGroup; ++k) {
        out[16 + k / 4] |= static_cast<uint8_t>((px[k] & 0x3u) << (2 * (k % 4)));
      }
      break;
    case 12:
      // Two nibbles a byte: pixel 2j in the low nibble of byte 16 + j, 2j + 1 in the high one.
      for (uint32_t j = 0; j < kPixelsPerGroup / 2; ++j) {
        out[16 + j] = static_cast<uint8_t>((px[2 * j] & 0xFu) | ((px[2 * j + 1] & 0xFu) << 4));
      }
      break;
    case 14:
      // 6-bit values written one after another into a little-endian bit stream.
      for (uint32_t k = 0; k < kPixelsPerGroup; ++k) {
        const uint32_t value = px[k] & 0x3Fu;
        for (uint32_t b = 0; b < 6; ++b) {
          const uint32_t bit = 6 * k + b;
          if ((value >> b) & 1u) out[16 + bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        }
      }
      break;
    default:  // 8: the high bytes are the whole pixels
      break;
  }
}

}  // namespace

std::vector<uint8_t> ZfPackPixels(uint32_t code, const std::vector<uint16_t>& pixels) {
  if (code != 8 && code != 10 && code != 12 && code != 14) return {};
  const uint32_t group_bytes = 2 * code;
  const size_t groups = (pixels.size() + kPixelsPerGroup - 1) / kPixelsPerGroup;
  std::vector<uint8_t> packed(groups * group_bytes, 0);
  const uint16_t mask = static_cast<uint16_t>((1u << code) - 1);
  for (size_t g = 0; g < groups; ++g) {
    uint16_t group[kPixelsPerGroup] = {};
    for (uint32_t k = 0; k < kPixelsPerGroup; ++k) {
      const size_t i = g * kPixelsPerGroup + k;
      if (i < pixels.size()) group[k] = static_cast<uint16_t>(pixels[i] & mask);
    }
    PackGroup(code, group, packed.data() + g * group_bytes);
  }
  return packed;
}

std::vector<uint8_t> ZfMakePacket(const ZfPacketFields& fields, const std::vector<uint8_t>& packed,
                                  uint32_t payload) {
  std::vector<uint8_t> packet(kHeaderBytes + payload, 0);
  uint8_t* p = packet.data();
  std::memcpy(p + 0, &fields.index, 4);
  std::memcpy(p + 4, &fields.time_word, 4);
  p[8] = static_cast<uint8_t>((fields.code & 0xFu) | ((fields.flags_high & 0xFu) << 4));
  p[9] = fields.ring_slot;
  // bytes 10 and 11 stay 0
  std::memcpy(p + 12, &fields.field_number, 4);
  const size_t start = static_cast<size_t>(fields.index) * payload;
  if (start < packed.size()) {
    const size_t n = std::min<size_t>(payload, packed.size() - start);
    std::memcpy(p + kHeaderBytes, packed.data() + start, n);
  }
  return packet;
}

}  // namespace fakehw
