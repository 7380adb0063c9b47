// How much image memory a buffer holds, for processors that check that the
// lines they address lie inside their buffers.
#pragma once

#include <cstdint>

#include "API/kvProc/buffers/ImageBuffer.h"

// Bytes from a buffer's first pixel on: its reservation when it owns its
// memory, else the size its own description gives; 0 without memory.
inline uint64_t DIRI_ImageBytesHeld(const ImageBuffer& buffer) {
  if (buffer.data == nullptr) return 0;
  if (buffer.allocated != 0) {
    return buffer.allocated_size > buffer.data_offset ? buffer.allocated_size - buffer.data_offset
                                                      : 0;
  }
  return buffer.GetImageSize();
}
