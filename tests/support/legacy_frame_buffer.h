// A synthetic frame buffer set of the zf line (ZTFRAMEBUFFER) for tests of
// the frame and bitmap paths: one allocation, the 5376-byte header with its
// field records, then the pixel data at a 64-byte boundary, filled from a
// callback value(x, y) in the split layout (the even columns of a line in
// the first half of its pitch, the odd columns in the second half; 16-bit
// samples for data of more than 8 bits, bytes for 8-bit data).
//
// Every field record describes the whole frame (its window, geometry and
// the copy of the mode record); a test changes the members it looks at. The
// data ends where the allocation ends, so that a read past the last line
// meets the address sanitizer. Put the frame into the camera's acquisition
// state (current_frame = &frame->head) and take it out again before the
// handle closes: nothing in the library frees it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "legacy/comModeRecord.h"
#include "legacy/ztFrameBuffer.h"
#include "platform/os_layer.h"

namespace kvtest {

// A field record the test owns, freed as the workers free theirs (the
// unpack buffer first).
struct FieldFree {
  void operator()(ZtFieldRecord* field) const {
    if (field == nullptr) return;
    std::free(field->unpacked);
    std::free(field);
  }
};
using FieldPtr = std::unique_ptr<ZtFieldRecord, FieldFree>;

struct LegacyFrameShape {
  uint32_t width = 16;   // samples per line
  uint32_t lines = 8;    // lines of the frame
  uint32_t bits = 12;    // data bits: 8 stores bytes, more stores 16-bit samples
  int32_t mosaic = 0;    // ztMosaic (1 RGGB, 4 BGGR, 0 none)
  int32_t fields = 1;    // dwFields of the mode
  uint32_t pitch = 0;    // bytes per line (0: as many as the samples need)
  uint32_t field_counter = 1;
};

// Sample value of column x, line y (truncated to the data bits' storage).
using LegacyFrameValue = std::function<uint16_t(uint32_t x, uint32_t y)>;

struct LegacyFrameBufferFree {
  void operator()(ZTFRAMEBUFFER* frame) const { std::free(frame); }
};
using LegacyFrameBufferPtr = std::unique_ptr<ZTFRAMEBUFFER, LegacyFrameBufferFree>;

inline uint32_t LegacyBytesPerSample(const LegacyFrameShape& shape) {
  return shape.bits <= 8 ? 1 : 2;
}

inline uint32_t LegacyFramePitch(const LegacyFrameShape& shape) {
  if (shape.pitch != 0) return shape.pitch;
  // An odd width still gets a whole half line for each column parity.
  const uint32_t evens = (shape.width + 1) / 2;
  return 2 * evens * LegacyBytesPerSample(shape);
}

// Byte offset of sample (x, y) in the frame data (split layout).
inline size_t LegacySampleOffset(const LegacyFrameShape& shape, uint32_t x, uint32_t y) {
  const uint32_t pitch = LegacyFramePitch(shape);
  const size_t column = (x % 2 == 0 ? 0 : pitch / 2) + (x / 2) * LegacyBytesPerSample(shape);
  return static_cast<size_t>(y) * pitch + column;
}

// Makes the frame buffer set; its current field is 0.
inline LegacyFrameBufferPtr MakeLegacyFrameBuffer(const LegacyFrameShape& shape,
                                                  const LegacyFrameValue& value) {
  constexpr size_t kAlignment = 64;
  static_assert(kZtFrameBufferHeaderSize % kAlignment == 0);
  const uint32_t pitch = LegacyFramePitch(shape);
  const size_t data_bytes = static_cast<size_t>(pitch) * shape.lines;
  auto* frame =
      static_cast<ZTFRAMEBUFFER*>(AlignedAlloc(kZtFrameBufferHeaderSize + data_bytes, kAlignment));
  if (frame == nullptr) return nullptr;
  std::memset(static_cast<void*>(frame), 0, kZtFrameBufferHeaderSize + data_bytes);
  uint8_t* data = reinterpret_cast<uint8_t*>(frame) + kZtFrameBufferHeaderSize;

  for (uint32_t y = 0; y < shape.lines; ++y) {
    for (uint32_t x = 0; x < shape.width; ++x) {
      const uint16_t v = value ? value(x, y) : 0;
      uint8_t* at = data + LegacySampleOffset(shape, x, y);
      if (LegacyBytesPerSample(shape) == 1) {
        *at = static_cast<uint8_t>(v);
      } else {
        std::memcpy(at, &v, sizeof(v));
      }
    }
  }

  frame->head.format = shape.bits;
  frame->head.data = reinterpret_cast<const uint16_t*>(data);
  frame->head.width = shape.width;
  frame->head.height = shape.lines;
  frame->head.line_pitch = pitch;
  frame->field_counter = shape.field_counter;
  frame->current_field = 0;
  frame->field_count = 1;
  for (ZtFieldRecord& record : frame->fields) {
    record.field_counter = shape.field_counter;
    record.format = shape.bits;
    TGModeDescriptor& d = record.descriptor;
    ZtModeRecord& row = d.row;
    row.dwCx = static_cast<int32_t>(shape.width);
    row.dwCy = static_cast<int32_t>(shape.lines);
    row.dwFields = shape.fields;
    row.dwBinX = 1;
    row.dwBinY = 1;
    row.swBinX = 1;
    row.swBinY = 1;
    row.ztMosaic = shape.mosaic;
    row.dwRDO = shape.bits <= 8 ? kZtRdo8Bit : 0;
    row.total_lines = static_cast<int32_t>(shape.lines);
    d.offset_x = 0;
    d.width = shape.width;
    d.offset_y = 0;
    d.height = shape.lines;
    d.first_row = 0;
    d.lines_per_field = shape.lines;
    d.effective_bits = shape.bits;
    record.image_width = shape.width;
    record.image_height = shape.lines;
    record.flags = shape.bits <= 8 ? (1u << 3) : 0;
    record.mosaic = shape.mosaic;
    record.decimation = 1;
    record.bitmap_width = static_cast<int32_t>(shape.width);
    record.buffer_lines = static_cast<int32_t>(shape.lines);
    record.active_lines = static_cast<int32_t>(shape.lines);
    record.window_width = shape.width;
    record.window_height = shape.lines;
    record.alt_width = shape.width;
    record.alt_height = shape.lines;
  }
  return LegacyFrameBufferPtr(frame);
}

// Sample (x, y) of a frame made by MakeLegacyFrameBuffer.
inline uint16_t LegacyFrameSample(const LegacyFrameShape& shape, const ZTFRAMEBUFFER* frame,
                                  uint32_t x, uint32_t y) {
  const auto* at =
      reinterpret_cast<const uint8_t*>(frame->head.data) + LegacySampleOffset(shape, x, y);
  if (LegacyBytesPerSample(shape) == 1) return *at;
  uint16_t v = 0;
  std::memcpy(&v, at, sizeof(v));
  return v;
}

}  // namespace kvtest
