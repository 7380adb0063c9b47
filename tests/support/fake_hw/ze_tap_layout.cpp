#include "tests/support/fake_hw/ze_tap_layout.h"

namespace fakehw {

namespace {

// Sends one line from both ends: columns k and W-1-k in turn, the middle
// column of an odd width last.
void SendFromBothEnds(const uint16_t* line, uint32_t width, std::vector<uint16_t>* out) {
  for (uint32_t k = 0; k < width / 2; ++k) {
    out->push_back(line[k]);
    out->push_back(line[width - 1 - k]);
  }
  if (width % 2 != 0) out->push_back(line[width / 2]);
}

}  // namespace

std::vector<uint16_t> ZeTapReadout(const std::vector<uint16_t>& image, uint32_t width,
                                   uint32_t height, uint32_t taps) {
  std::vector<uint16_t> out;
  out.reserve(image.size());
  const auto at = [&](uint32_t x, uint32_t y) { return image[uint64_t{y} * width + x]; };
  if (taps == 2) {
    for (uint32_t y = 0; y < height; ++y) {
      SendFromBothEnds(&image[uint64_t{y} * width], width, &out);
    }
    return out;
  }
  if (taps != 4) return image;
  for (uint32_t i = 0; i < height / 2; ++i) {
    const uint32_t bottom = height - 1 - i;
    for (uint32_t k = 0; k < width / 2; ++k) {
      out.push_back(at(k, i));
      out.push_back(at(width - 1 - k, i));
      out.push_back(at(k, bottom));
      out.push_back(at(width - 1 - k, bottom));
    }
    if (width % 2 != 0) {
      out.push_back(at(width / 2, i));
      out.push_back(at(width / 2, bottom));
    }
  }
  if (height % 2 != 0) SendFromBothEnds(&image[uint64_t{height / 2} * width], width, &out);
  return out;
}

std::vector<uint16_t> ZeTapStreams(const std::vector<uint16_t>& image, uint32_t width,
                                   uint32_t height, uint32_t flags) {
  const uint32_t half = width / 2;
  const uint32_t quarter = width / 4;
  // Stream pixel j of one line: from the left end, the right end, the
  // middle rightwards and the middle leftwards.
  const auto streams = [&](uint32_t y, uint32_t j, uint16_t s[4]) {
    const uint16_t* line = &image[uint64_t{y} * width];
    s[0] = line[j];
    s[1] = line[width - 1 - j];
    s[2] = line[half + j];
    s[3] = line[half - 1 - j];
  };
  std::vector<uint16_t> out;
  out.reserve(image.size());
  if (flags == 0x40) {
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t j = 0; j < quarter; ++j) {
        uint16_t s[4];
        streams(y, j, s);
        out.insert(out.end(), s, s + 4);
      }
    }
    return out;
  }
  if (flags != 0x80) return image;
  for (uint32_t h = 0; h < height / 2; ++h) {
    for (uint32_t j = 0; j < quarter; ++j) {
      uint16_t top[4];
      uint16_t bottom[4];
      streams(h, j, top);
      streams(height - 1 - h, j, bottom);
      // Left and right ends of the top line, then of the bottom line, then
      // the middle pixels of each.
      const uint16_t group[8] = {top[0],    top[1], bottom[0], bottom[1],
                                 top[2],    top[3], bottom[2], bottom[3]};
      out.insert(out.end(), group, group + 8);
    }
  }
  return out;
}

}  // namespace fakehw
