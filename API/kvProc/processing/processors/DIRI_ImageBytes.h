// How much image memory a buffer holds, for processors that check that the
// lines they address lie inside their buffers.
#pragma once

#include <cstdint>

#include "API/kvProc/buffers/ImageBuffer.h"

// Bytes from a buffer's first pixel on: its reservation when it owns its
// memory, else the size its own description gives; 0 without memory.
[[nodiscard]] inline uint64_t DIRI_ImageBytesHeld(const ImageBuffer& buffer) {
  if (buffer.data == nullptr) return 0;
  if (buffer.allocated != 0) {
    return buffer.allocated_size > buffer.data_offset ? buffer.allocated_size - buffer.data_offset
                                                      : 0;
  }
  return buffer.GetImageSize();
}

// Where the active area of an image lies: first active column and line
// (the left and top margins added up) and the total width and height, all
// in samples. False when a word is negative or the active area runs past
// the totals.
struct DIRI_ActiveArea {
  uint64_t x;
  uint64_t y;
  uint64_t pitch;
  uint64_t lines;
  uint64_t width;
  uint64_t height;
};

[[nodiscard]] inline bool DIRI_GetActiveArea(const ImageBufferDimensions& d, DIRI_ActiveArea* area) {
  const int32_t parts[] = {d.Area0Left,  d.Area1Left,   d.Area2Left,       d.Area3Left,
                           d.Area4Left,  d.Area5Left,   d.Area0Top,        d.Area1Top,
                           d.Area2Top,   d.Area3Top,    d.Area4Top,        d.Area5Top,
                           d.TotalWidth, d.TotalHeight, d.ActiveAreaWidth, d.ActiveAreaHeight};
  for (int32_t part : parts) {
    if (part < 0) return false;
  }
  auto u = [](int32_t v) { return static_cast<uint64_t>(v); };
  area->x = u(d.Area0Left) + u(d.Area1Left) + u(d.Area2Left) + u(d.Area3Left) + u(d.Area4Left) +
            u(d.Area5Left);
  area->y =
      u(d.Area0Top) + u(d.Area1Top) + u(d.Area2Top) + u(d.Area3Top) + u(d.Area4Top) + u(d.Area5Top);
  area->pitch = u(d.TotalWidth);
  area->lines = u(d.TotalHeight);
  area->width = u(d.ActiveAreaWidth);
  area->height = u(d.ActiveAreaHeight);
  return area->x + area->width <= area->pitch && area->y + area->height <= area->lines;
}
