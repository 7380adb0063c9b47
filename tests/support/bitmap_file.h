// The bytes of a bottom-up bitmap file (the BMP format) for the tests that
// hand a library bitmap to the system's tools: 8-bit grey with a grey
// palette, 24-bit packed blue-green-red or 32-bit blue-green-red-unused rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace kvtest {

namespace bitmap_file_detail {
inline void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace bitmap_file_detail

// A bitmap file of `width` x `height` pixels of `bytes_per_pixel` bytes (1, 3
// or 4) from rows `pitch_pixels` pixels apart, top row first.
inline std::vector<uint8_t> BitmapFile(const uint8_t* pixels, uint32_t pitch_pixels,
                                       uint32_t width, uint32_t height,
                                       uint32_t bytes_per_pixel = 3) {
  using bitmap_file_detail::Put16;
  using bitmap_file_detail::Put32;
  const uint32_t palette_bytes = bytes_per_pixel == 1 ? 256 * 4 : 0;
  const uint32_t offset = 54 + palette_bytes;
  const uint32_t row_bytes = (width * bytes_per_pixel + 3) / 4 * 4;
  const uint32_t image_bytes = row_bytes * height;
  std::vector<uint8_t> out;
  out.push_back('B');
  out.push_back('M');
  Put32(out, offset + image_bytes);
  Put32(out, 0);
  Put32(out, offset);
  Put32(out, 40);
  Put32(out, width);
  Put32(out, height);
  Put16(out, 1);
  Put16(out, static_cast<uint16_t>(8 * bytes_per_pixel));
  Put32(out, 0);
  Put32(out, image_bytes);
  Put32(out, 2835);
  Put32(out, 2835);
  Put32(out, bytes_per_pixel == 1 ? 256 : 0);
  Put32(out, 0);
  if (bytes_per_pixel == 1) {
    for (uint32_t level = 0; level < 256; ++level) Put32(out, level * 0x010101u);
  }
  for (uint32_t row = height; row-- > 0;) {
    const uint8_t* line = pixels + static_cast<size_t>(row) * pitch_pixels * bytes_per_pixel;
    out.insert(out.end(), line, line + width * bytes_per_pixel);
    out.resize(out.size() + (row_bytes - width * bytes_per_pixel), 0);
  }
  return out;
}

// Writes `bytes` to `path`: true when all of them were written.
inline bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return out.good();
}

// What a shell command printed, with its exit status appended when not 0.
inline std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  if (status != 0) output += "\nexit status " + std::to_string(status);
  return output;
}

}  // namespace kvtest
