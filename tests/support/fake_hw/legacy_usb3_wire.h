// What the kit's legacy USB 3.0 camera and its controllers read from the
// host: little-endian fields, the FX3 boot loader's RAM request (vendor
// request 0xA0 out, at wIndex << 16 | wValue; no data starts the FX3 there)
// and the FX3 boot image ("CY", then records of a word count, an address and
// the words; a record of no words names the entry). Shared by the camera's
// own boot-loader mode and Fx3BootLoader. Also the digests their state
// (AddState) gives of memories too large to list byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "USB30/UsbBackend.h"

namespace fakehw::usb3wire {

inline uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
inline uint32_t Get32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The RAM address of a boot loader's RAM request; false for any other
// control request.
inline bool RamRequest(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                       uint32_t* address) {
  if ((type & 0x60) != LIBUSB_REQUEST_TYPE_VENDOR || request != 0xA0 ||
      (type & LIBUSB_ENDPOINT_IN) != 0) {
    return false;
  }
  *address = static_cast<uint32_t>(index) << 16 | value;
  return true;
}

// Whether ram holds every record of the boot image and entry is its entry.
inline bool ImageInRam(const std::vector<uint8_t>& image, const std::map<uint32_t, uint8_t>& ram,
                       uint32_t entry) {
  if (image.size() < 4 || Get16(image.data()) != 0x5943) return false;
  size_t at = 4;
  while (at + 8 <= image.size()) {
    const uint32_t words = Get32(&image[at]);
    const uint32_t address = Get32(&image[at + 4]);
    if (words == 0) return address == entry;
    const size_t bytes = static_cast<size_t>(words) * 4;
    if (at + 8 + bytes > image.size()) return false;
    for (size_t i = 0; i < bytes; ++i) {
      auto it = ram.find(static_cast<uint32_t>(address + i));
      if (it == ram.end() || it->second != image[at + 8 + i]) return false;
    }
    at += 8 + bytes;
  }
  return false;
}

// A 64-bit digest (FNV-1a) of bytes, their count included; 0 for none.
inline uint64_t Digest(const uint8_t* bytes, size_t count) {
  if (count == 0) return 0;
  uint64_t h = 0xCBF29CE484222325ull;
  const auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 0x100000001B3ull;
  };
  for (int i = 0; i < 8; ++i) mix(static_cast<uint8_t>(static_cast<uint64_t>(count) >> (8 * i)));
  for (size_t i = 0; i < count; ++i) mix(bytes[i]);
  return h;
}
inline uint64_t Digest(const std::vector<uint8_t>& bytes) {
  return Digest(bytes.data(), bytes.size());
}
// Of sparse memory (address -> byte): the addresses count too.
inline uint64_t Digest(const std::map<uint32_t, uint8_t>& cells) {
  std::vector<uint8_t> flat;
  flat.reserve(cells.size() * 5);
  for (const auto& [address, b] : cells) {
    for (int i = 0; i < 4; ++i) flat.push_back(static_cast<uint8_t>(address >> (8 * i)));
    flat.push_back(b);
  }
  return Digest(flat);
}

}  // namespace fakehw::usb3wire
