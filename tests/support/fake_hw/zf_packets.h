// The zf camera's packet format as the kit's cameras send it: 16 pixels to a
// group of 2 x code bytes (code 8, 10, 12 or 14 bits a pixel; 8 is one byte a
// pixel), the groups of a field running on across the packets of the field,
// each packet a 16-byte header (packet index, camera time word, flags with
// the pixel code, ring slot, field number) and `payload` bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fakehw {

struct ZfPacketFields {
  uint32_t index = 0;
  uint32_t time_word = 0;
  uint8_t code = 12;  // bits 0-3 of the flags byte
  uint8_t flags_high = 0;  // bits 4-7 of the flags byte
  uint8_t ring_slot = 0;
  int32_t field_number = 0;
};

// The packed bytes of `pixels` (values above the code's bits are cut); a
// last group that is not whole is padded with zero pixels.
std::vector<uint8_t> ZfPackPixels(uint32_t code, const std::vector<uint16_t>& pixels);

// One packet: the header, then `payload` bytes from `packed` starting at
// `index` x payload (zeros past its end).
std::vector<uint8_t> ZfMakePacket(const ZfPacketFields& fields, const std::vector<uint8_t>& packed,
                                  uint32_t payload);

// How many packets a field of `packed` bytes takes.
inline uint32_t ZfPacketCount(size_t packed_bytes, uint32_t payload) {
  return payload == 0 ? 0 : static_cast<uint32_t>((packed_bytes + payload - 1) / payload);
}

}  // namespace fakehw
