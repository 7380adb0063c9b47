// Helpers of the processing-stage tests: images on memory of exactly their
// size (so that AddressSanitizer sees any access past them), thread counts.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/support/thread_count.h"

namespace kvtest {

// Threads of this process now, a sanitizer's own left out.
inline int CountThreads() { return ProgramThreadCount(); }

// An ImageBuffer over memory the test owns, `offset` bytes of lead-in before
// the first pixel and nothing after the image's last byte.
class AttachedImage {
 public:
  AttachedImage(uint32_t format, int32_t width, int32_t height, int32_t padding = 0,
                uint32_t offset = 0, uint32_t frames = 0) {
    buffer.SetFormat(format);
    buffer.SetDimensionsSimple(width, height, padding);
    if (frames != 0) {
      buffer.multi_frame = 1;
      buffer.frame_count = frames;
    }
    memory_.assign(offset + buffer.GetImageSize(), 0);
    buffer.data = memory_.data();
    buffer.data_offset = offset;
    buffer.state = ImageBuffer::kStateFilled;
  }
  ~AttachedImage() { buffer.data = nullptr; }
  AttachedImage(const AttachedImage&) = delete;
  AttachedImage& operator=(const AttachedImage&) = delete;

  // The image's bytes, from the first pixel.
  uint8_t* first() { return memory_.data() + buffer.data_offset; }
  size_t image_size() const { return static_cast<size_t>(buffer.GetImageSize()); }
  std::vector<uint8_t>& memory() { return memory_; }

  // Every byte of the memory, lead-in included, from a simple formula.
  void FillPattern(uint32_t salt = 0) {
    for (size_t i = 0; i < memory_.size(); ++i) {
      memory_[i] = static_cast<uint8_t>((i * 131u + (i >> 8) * 7u + salt) & 0xFFu);
    }
  }

  ImageBuffer buffer;

 private:
  std::vector<uint8_t> memory_;
};

}  // namespace kvtest
