// The line copy of the za line's frame updates: source lines back to back
// into a frame record whose lines lie a pitch apart (the pitch is a multiple
// of 128 bytes, so that every line starts aligned).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFrames.h"
#include "legacy/comStuff.h"
#include "legacy/tgModeDescriptor.h"
#include "platform/os_layer.h"

extern "C" {

uint32_t com_CopyFrameLinesFlagged(uint8_t* frame, uint32_t pitch, uint32_t frame_lines,
                                   uint32_t first_line, const void* source, uint32_t width,
                                   uint32_t lines, uint32_t flags, const uint16_t* offsets,
                                   const uint16_t* gains) {
  if (frame == nullptr || source == nullptr || first_line >= frame_lines) return 0;
  // A line never runs past its pitch.
  const uint32_t samples = std::min(width, pitch / 2);
  const uint32_t count = std::min(lines, frame_lines - first_line);
  const bool bytes = (flags & kComLinesBytes) != 0;
  const bool shading = (flags & kComLinesShading) != 0 && offsets != nullptr && gains != nullptr;
  const auto* in8 = static_cast<const uint8_t*>(source);
  const auto* in16 = static_cast<const uint16_t*>(source);
  for (uint32_t j = 0; j < count; ++j) {
    uint8_t* line = frame + uint64_t{first_line + j} * pitch;
    auto* out = reinterpret_cast<uint16_t*>(line);
    // Counted in samples and stepped by the full width, so the source stays in step even when the
    // pitch cuts a line short.
    const uint64_t at = uint64_t{j} * width;
    if (bytes) {
      for (uint32_t x = 0; x < samples; ++x) out[x] = in8[at + x];
    } else if (!shading) {
      std::memcpy(out, in16 + at, size_t{samples} * 2);
    }
    // Byte samples were widened into the line above and are corrected in place; 16-bit ones come
    // straight from the source.
    if (shading) {
      for (uint32_t x = 0; x < samples; ++x) {
        const uint32_t sample = bytes ? out[x] : in16[at + x];
        const uint32_t level = sample > offsets[at + x] ? sample - offsets[at + x] : 0u;
        // A gain of 4096 is 1.0: sample 1100, offset 100 and gain 8192 give 2000. The product of
        // two 16-bit values still fits 32 bits.
        out[x] = static_cast<uint16_t>(std::min((level * gains[at + x]) >> 12, 65535u));
      }
    }
    std::memset(line + size_t{samples} * 2, 0, pitch - size_t{samples} * 2);
  }
  return count;
}

uint32_t com_CopyFrameLines(uint8_t* frame, uint32_t pitch, uint32_t frame_lines,
                            uint32_t first_line, const uint16_t* source, uint32_t width,
                            uint32_t lines) {
  return com_CopyFrameLinesFlagged(frame, pitch, frame_lines, first_line, source, width, lines, 0,
                                   nullptr, nullptr);
}

}  // extern "C"

// A record that is large enough stays with its old contents. Otherwise a zeroed one replaces it
// and nothing is carried over, so pointers into the old record end here. On failure the slot keeps
// what it had.
int32_t com_EnsureFrameRecord(ZtFrameRecord** slot, uint64_t size) {
  if (slot == nullptr) return KV_INVALID_ARG;
  if (size > UINT32_MAX || size < sizeof(ZTFRAMEBUFFER)) return KV_MEMORY_ALLOCATION;
  ZTFRAMEBUFFER* frame = ztFrameBufferOf(*slot);
  if (frame != nullptr && frame->allocated_size >= size) return KV_OK;
  auto* fresh = static_cast<ZTFRAMEBUFFER*>(GlobalAlloc(GMEM_ZEROINIT, static_cast<size_t>(size)));
  if (fresh == nullptr) return KV_MEMORY_ALLOCATION;
  // A record with allocated_size 0 is not freed, only replaced in the slot.
  if (frame != nullptr && frame->allocated_size != 0) std::free(frame);
  fresh->allocated_size = static_cast<uint32_t>(size);
  *slot = &fresh->head;
  return KV_OK;
}

// The size must match exactly, so a larger record with room for lines is replaced too. Null leaves
// the slot unchanged.
ZTFRAMEBUFFER* com_HeaderOnlyFrameRecord(ZtFrameRecord** slot) {
  if (slot == nullptr) return nullptr;
  ZTFRAMEBUFFER* frame = ztFrameBufferOf(*slot);
  if (frame != nullptr && frame->allocated_size == kZtFrameBufferHeaderSize) return frame;
  auto* fresh = static_cast<ZTFRAMEBUFFER*>(GlobalAlloc(GMEM_ZEROINIT, kZtFrameBufferHeaderSize));
  if (fresh == nullptr) return nullptr;
  if (frame != nullptr && frame->allocated_size != 0) std::free(frame);
  fresh->allocated_size = kZtFrameBufferHeaderSize;
  *slot = &fresh->head;
  return fresh;
}

// Width 1392 takes 2784 bytes and gets a pitch of 2816.
uint32_t com_FrameLinePitch(uint32_t width) { return (width * 2 + 127) / 128 * 128; }

// Alignment can skip up to 127 bytes after the header, which the record's size must allow for.
uint8_t* com_FrameLineBlock(ZTFRAMEBUFFER* frame) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(frame) + kZtFrameBufferHeaderSize;
  return reinterpret_cast<uint8_t*>((start + 127) & ~static_cast<uintptr_t>(127));
}

// With 2 fields, counter 5 gives slot 1. Without a field count the counter itself is used, and
// numbers past the last slot share that slot.
uint32_t com_FieldCopySlot(const ZtFieldRecord* field) {
  const int32_t fields = field->descriptor.row.dwFields;
  const uint32_t number = field->field_counter;
  const uint32_t slot = fields > 0 ? number % static_cast<uint32_t>(fields) : number;
  return std::min(slot, kZtFrameBufferFields - 1);
}

void com_DescribeFieldFrame(ZTFRAMEBUFFER* frame, const ZtFieldRecord* field, uint32_t width,
                            uint32_t height, uint32_t pitch, uint32_t bytes_per_pixel) {
  const TGModeDescriptor& d = field->descriptor;
  const uint32_t s = com_FieldCopySlot(field);
  frame->head.format = field->format;
  frame->head.exposure = d.exposure_us;
  frame->head.width = width;
  frame->head.height = height;
  frame->head.line_pitch = pitch;
  frame->field_counter = field->field_counter;
  frame->current_field = static_cast<int32_t>(s);
  // Slot 0 starts a new count; later slots only raise it, so a repeated field does not lower it.
  frame->field_count = s == 0 ? 1 : std::max(frame->field_count, s + 1);
  frame->field_flags = field->format & 0xFF;
  ZtFieldRecord& copy = frame->fields[s];
  // Must come before the assignments below, which replace the sensor's geometry with that of the
  // stored frame.
  std::memcpy(static_cast<void*>(&copy), field, sizeof(ZtFieldRecord));
  copy.image_width = width;
  copy.image_height = height;
  copy.flags = bytes_per_pixel == 1 ? 0x08 : 0;
  copy.mosaic = d.row.ztMosaic;
  copy.decimation = std::max(d.row.dwBinX, 1);
  copy.bitmap_width = static_cast<int32_t>(width);
  copy.buffer_lines = static_cast<int32_t>(height);
  copy.active_lines = static_cast<int32_t>(height);
  // Zero offsets, with window and alternative sizes equal to the image, make each geometry
  // com_RetrieveBitmapAdv can choose cover the whole frame.
  copy.column_offset = 0;
  copy.column_origin = 0;
  copy.row_offset = 0;
  copy.window_width = width;
  copy.window_height = height;
  copy.alt_width = width;
  copy.alt_height = height;
}
