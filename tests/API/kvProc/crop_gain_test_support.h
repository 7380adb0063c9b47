// Helpers of the crop-and-shift, digital-gain and black-level tests: images
// with margins on memory of exactly their size, stages of one type, and
// typed sample access.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"

namespace kvtest {

// Margins of an image, spread over the six areas of each side so that every
// area word takes part.
struct Margins {
  int32_t left = 0, right = 0, top = 0, bottom = 0;
};

inline ImageBufferDimensions DimensionsWithMargins(int32_t width, int32_t height, Margins m) {
  ImageBufferDimensions d{};
  auto spread = [](int32_t total, int32_t* a0, int32_t* a2, int32_t* a5) {
    *a0 = total / 3;
    *a2 = total / 3;
    *a5 = total - *a0 - *a2;
  };
  spread(m.left, &d.Area0Left, &d.Area2Left, &d.Area5Left);
  spread(m.right, &d.Area0Right, &d.Area3Right, &d.Area5Right);
  spread(m.top, &d.Area0Top, &d.Area4Top, &d.Area5Top);
  spread(m.bottom, &d.Area1Bottom, &d.Area2Bottom, &d.Area5Bottom);
  d.ActiveAreaWidth = width;
  d.ActiveAreaHeight = height;
  d.TotalWidth = m.left + width + m.right;
  d.TotalHeight = m.top + height + m.bottom;
  return d;
}

// An ImageBuffer over memory the test owns: `offset` bytes of lead-in, then
// exactly the image (every frame), nothing after it.
class MarginImage {
 public:
  MarginImage(uint32_t format, const ImageBufferDimensions& dims, uint32_t offset = 0,
              uint32_t frames = 0) {
    buffer.SetFormat(format);
    ImageBufferDimensions copy = dims;
    if (copy.TotalWidth == 0 || copy.TotalHeight == 0) {
      // SetDimensions refuses empty images; store them as they are.
      buffer.dimensions = copy;
    } else {
      EXPECT_EQ(buffer.SetDimensions(&copy), KVPR_OK);
    }
    if (frames != 0) {
      buffer.multi_frame = 1;
      buffer.frame_count = frames;
    }
    memory_.assign(offset + buffer.GetImageSize(), 0);
    buffer.data = memory_.data();
    buffer.data_offset = offset;
    buffer.state = ImageBuffer::kStateFilled;
  }
  MarginImage(uint32_t format, int32_t width, int32_t height, Margins margins = {},
              uint32_t offset = 0)
      : MarginImage(format, DimensionsWithMargins(width, height, margins), offset) {}
  ~MarginImage() { buffer.data = nullptr; }
  MarginImage(const MarginImage&) = delete;
  MarginImage& operator=(const MarginImage&) = delete;

  uint8_t* first() { return memory_.data() + buffer.data_offset; }
  size_t image_size() const { return memory_.size() - buffer.data_offset; }
  std::vector<uint8_t>& memory() { return memory_; }

  template <typename T>
  T At(size_t index) const {
    T v;
    std::memcpy(&v, memory_.data() + buffer.data_offset + index * sizeof(T), sizeof(T));
    return v;
  }
  template <typename T>
  void Set(size_t index, T v) {
    std::memcpy(memory_.data() + buffer.data_offset + index * sizeof(T), &v, sizeof(T));
  }

  // Every sample of `bytes` bytes random below `limit`.
  void FillRandom(uint32_t bytes, uint64_t limit, uint32_t seed) {
    std::mt19937 rng(seed);
    const size_t n = image_size() / bytes;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t v = limit == 0 ? rng() : rng() % limit;
      std::memcpy(first() + i * bytes, &v, bytes);
    }
  }

  ImageBuffer buffer;

 private:
  std::vector<uint8_t> memory_;
};

// A stage of one processor type, initialised, with `workers` workers.
inline std::unique_ptr<ImageProcessor> MakeStage(uint32_t type, uint32_t workers) {
  auto stage = std::make_unique<ImageProcessor>();
  EXPECT_EQ(stage->SetProcessorType(type), KVPR_OK);
  EXPECT_EQ(stage->SetThreadsCount(workers), KVPR_OK);
  EXPECT_EQ(stage->Initialize(), KVPR_OK);
  return stage;
}

// Samples of an output buffer from its first pixel.
template <typename T>
T OutputAt(const ImageBuffer& buffer, size_t index) {
  T v;
  std::memcpy(&v, buffer.data + buffer.data_offset + index * sizeof(T), sizeof(T));
  return v;
}

}  // namespace kvtest
