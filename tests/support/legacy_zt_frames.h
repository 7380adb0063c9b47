// zt field buffers for tests, laid out as the zt acquisition worker lays
// them out: one zero-filled allocation of line length x lines per field x 2
// + kZtztFieldExtraBytes bytes, the ZtFieldRecord-shaped header (data, field
// number twice, the flags byte, the allocated size, packets stored, format
// 12), the 128-byte copy of the field description at kZtztFieldDescriptionAt
// (its field number set) and the 16-bit pixels at ztztFieldPixels.
//
// A field line holds line-length values in the camera's order (even columns
// in the first half, odd ones in the second); FillZtField writes storage
// position (column, line) as it is, without reordering. The pixels end
// where the allocation ends (up to the 64-byte alignment slack), so a read
// past the last line meets the address sanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "legacy/ztFamily.h"
#include "legacy/ztFrameBuffer.h"
#include "platform/os_layer.h"

namespace kvtest {

// Frees a field buffer the way the worker does (one block).
struct ZtFieldFree {
  void operator()(ZtFieldRecord* field) const { std::free(field); }
};
using ZtFieldPtr = std::unique_ptr<ZtFieldRecord, ZtFieldFree>;

// Bytes of the field buffer of a description.
inline size_t ZtFieldBufferBytes(const ZtFieldDescription& d) {
  return size_t{d.line_length} * d.lines_per_field * 2 + kZtztFieldExtraBytes;
}

// A field description of a small interlaced mode: `line_length` x
// `lines_per_field` stored values per field, `fields` fields, the given
// readout schema; the window is the line (offset 0, width the line length,
// height the frame lines), binning 1, divisor 1, 12 bits.
inline ZtFieldDescription ZtTestDescription(uint32_t line_length, uint32_t lines_per_field,
                                            uint32_t fields = 2, uint32_t readout_schema = 2) {
  ZtFieldDescription d{};
  d.exposure = 0.0125;
  d.mode = readout_schema == 3 ? 2 : 1;
  d.offset_x = 0;
  d.width = line_length;
  d.offset_y = 0;
  d.height = lines_per_field * fields;
  d.bin_x = 1;
  d.bin_y = 1;
  d.fields = fields;
  d.bits_per_pixel = 12;
  d.sixth_value = 1;
  d.readout_schema = readout_schema;
  d.line_length = line_length;
  d.start_line = 0;
  d.lines_per_field = lines_per_field;
  d.h_divisor = 1;
  d.bin_y_again = 1;
  d.data_bits = 12;
  return d;
}

// Allocates a zero-filled field buffer for `d` and fills its header as the
// worker does for a field whose first packet carried `flags` (bit 7: the
// field's parity). Null when the allocation fails.
inline ZtFieldPtr MakeZtField(const ZtFieldDescription& d, uint32_t field_number,
                              uint8_t flags = 0) {
  const size_t bytes = ZtFieldBufferBytes(d);
  ZtFieldPtr field(static_cast<ZtFieldRecord*>(GlobalAlloc(GMEM_ZEROINIT, bytes)));
  if (field == nullptr) return field;
  uint16_t* pixels = ztztFieldPixels(field.get());
  field->data = reinterpret_cast<const uint8_t*>(pixels);
  field->unpacked = nullptr;
  field->field_counter = field_number;
  field->header_word = field_number;
  field->header_nibble = flags;
  field->allocated_size = static_cast<uint32_t>(bytes);
  const uint64_t values = uint64_t{d.line_length} * d.lines_per_field;
  field->packets_received =
      static_cast<uint32_t>((values + kZtPixelsPerPacket - 1) / kZtPixelsPerPacket);
  field->format = 12;
  ZtFieldDescription copy = d;
  copy.field_number = field_number;
  std::memcpy(ztztFieldDescription(field.get()), &copy, sizeof(copy));
  return field;
}

// The stored value at (column, line) of a field (storage order).
inline uint16_t& ZtFieldValue(ZtFieldRecord* field, uint32_t column, uint32_t line) {
  const ZtFieldDescription* d = ztztFieldDescription(field);
  return ztztFieldPixels(field)[size_t{line} * d->line_length + column];
}

// Writes value(column, line) to every stored position of the field.
inline void FillZtField(ZtFieldRecord* field,
                        const std::function<uint16_t(uint32_t column, uint32_t line)>& value) {
  const ZtFieldDescription* d = ztztFieldDescription(field);
  for (uint32_t line = 0; line < d->lines_per_field; ++line) {
    for (uint32_t column = 0; column < d->line_length; ++column) {
      ZtFieldValue(field, column, line) = value(column, line);
    }
  }
}

// A field of `d` numbered `field_number` filled from `value`.
inline ZtFieldPtr MakeFilledZtField(
    const ZtFieldDescription& d, uint32_t field_number,
    const std::function<uint16_t(uint32_t column, uint32_t line)>& value, uint8_t flags = 0) {
  ZtFieldPtr field = MakeZtField(d, field_number, flags);
  if (field != nullptr) FillZtField(field.get(), value);
  return field;
}

}  // namespace kvtest
