// The frame records of the legacy families and the caller's frame and bitmap
// requests.
//
// A field record is one transferred field: its data, the format it came in
// and the mode descriptor of the mode it was taken in (whose members give
// the field's mode row, mode index, exposure, gain, window, row origin, line
// count and data bits), followed by the geometry the frame and bitmap code
// read. The frame buffer set of the zf, zl, ze, za, zy and zk lines is one
// allocation: a 5376-byte header that starts with the frame record head
// every family shares and ends with up to three field copies, then the pixel
// data at a 64-byte boundary. The zt family keeps its own frame layout
// (ZtztFrameRecord below, with the field description of legacy/ztFamily.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/comModeRecord.h"
#include "legacy/tgModeDescriptor.h"
#include "legacy/ztFamily.h"

// ---- the field record -------------------------------------------------------------
constexpr size_t kZtFieldRecordSize = 1328;
struct ZtFieldRecord {
  const uint8_t* data;      // the transferred bytes
  uint16_t* unpacked;       // the field unpacked to 16-bit pixels
  uint32_t field_counter;
  uint32_t format;          // low four bits: 8, 10, 12 or 14 (the packing)
  // The mode the field was taken in: descriptor.row is the copy of the mode
  // record, mode_index the mode, exposure_us and gain_db the exposure and
  // gain, offset_x/width/offset_y/height the window, first_row the row
  // origin (first sensor row of the data), lines_per_field the line count
  // and effective_bits the data bits.
  TGModeDescriptor descriptor;
  uint32_t x4;              // carried to the frame requests as they are
  uint32_t x5;
  uint32_t image_width;     // full-frame width and height of the data
  uint32_t image_height;
  uint32_t sensor_width;    // sensor window (za line)
  uint32_t sensor_height;
  uint32_t change_flag;
  // Read by the bitmap and averaging helpers.
  uint32_t flags;           // bit 3: 8-bit samples
  int32_t mosaic;           // the mode's "ztMosaic"
  int32_t decimation;
  int32_t bitmap_width;
  int32_t buffer_lines;     // lines the field's buffer holds
  int32_t active_lines;     // lines of the field (the bitmap's rows)
  // Bytes received at data (0: as many as the field's geometry needs).
  uint32_t data_bytes;
  // The bitmap window of the field inside its frame: the recorded window's
  // column offset, the column origin added to it unless the camera reports
  // the alternative geometry, its row offset and size, and the alternative
  // full-frame size.
  uint32_t column_offset;
  uint32_t column_origin;
  uint32_t row_offset;
  uint32_t window_width;
  uint32_t window_height;
  uint32_t alt_width;
  uint32_t alt_height;
  uint32_t frame_word;      // handed to the bitmap request as it is
  int32_t output_bytes_per_pixel;  // set by the bitmap builders: 8 or 2
  // The zf line's field buffer: packets stored, the buffer's size in bytes
  // (header and pixels), packets lost, the field's host time (seconds), and
  // the packet unpacking's state: the index of the packet stored last and
  // the bytes of a pixel group it left for the next packet.
  uint32_t packets_received;
  uint32_t allocated_size;
  uint32_t packets_lost;
  uint32_t reserved_1088;
  double host_time;
  int32_t last_packet_index;
  uint32_t carry_bytes;
  uint8_t carry[32];
  // The za and zk lines' field record: the unpack buffer's size in bytes,
  // the header's first word, the payload size + 16, the 4-bit header field
  // and the frame's timestamp (microseconds).
  uint32_t unpack_size;
  uint32_t header_word;
  uint32_t payload_bytes;
  uint32_t header_nibble;
  uint64_t timestamp_us;
  uint8_t reserved[kZtFieldRecordSize - 1168];
};
static_assert(sizeof(ZtFieldRecord) == kZtFieldRecordSize);
static_assert(offsetof(ZtFieldRecord, descriptor) == 24);
static_assert(offsetof(ZtFieldRecord, descriptor) + offsetof(TGModeDescriptor, row) == 56);
static_assert(offsetof(ZtFieldRecord, x4) == 984);
static_assert(offsetof(ZtFieldRecord, output_bytes_per_pixel) == 1072);
static_assert(offsetof(ZtFieldRecord, timestamp_us) == 1160);
static_assert(offsetof(ZtFieldRecord, packets_received) == 1076 &&
              offsetof(ZtFieldRecord, host_time) == 1096 && offsetof(ZtFieldRecord, carry) == 1112);
using ZTFIELDRECORD = ZtFieldRecord;

// ---- the frame record head ----------------------------------------------------------
// The head every family frame record starts with. The family fills the
// frame's description with each frame; the black-level calculators read it
// and leave the black level.
struct ZtFrameRecord {
  uint32_t packets_lost;
  uint32_t reserved;
  double black_level;          // the first processing parameter
  // Format code: its low four bits give the sample bit depth (8, 10, 12 or
  // 14 bits).
  uint32_t format;
  uint32_t exposure;           // the frame's exposure value, microseconds
  const uint16_t* data;        // the frame's samples (64-byte aligned)
  uint32_t width;              // samples per line
  uint32_t height;             // lines
  uint32_t line_pitch;         // bytes from one line to the next
};
static_assert(sizeof(ZtFrameRecord) == 48);

// ---- the frame buffer set of the zf line --------------------------------------------
constexpr size_t kZtFrameBufferHeaderSize = 5376;
constexpr uint32_t kZtFrameBufferFields = 3;
constexpr size_t kZtFrameInfoWords = 20;
struct ZTFRAMEBUFFER {
  ZtFrameRecord head;          // data is the pixel data, line_pitch its pitch
  uint32_t field_counter;      // of the last update
  int32_t current_field;       // index of the field last updated (its record)
  uint32_t field_count;        // field records filled (1 to 3)
  uint32_t allocated_size;     // bytes of the whole allocation (0: not the library's)
  uint64_t info[kZtFrameInfoWords];  // frame information block
  // The last field's flags byte and further value (the zf line).
  uint32_t field_flags;
  uint32_t field_further;
  uint8_t reserved_232[kZtFrameBufferHeaderSize - 232 - kZtFrameBufferFields * kZtFieldRecordSize];
  ZtFieldRecord fields[kZtFrameBufferFields];
};
static_assert(sizeof(ZTFRAMEBUFFER) == kZtFrameBufferHeaderSize);
static_assert(offsetof(ZTFRAMEBUFFER, info) == 64);
static_assert(offsetof(ZTFRAMEBUFFER, fields) == 1392);

// The frame buffer set the camera's frame record is (null when none).
inline ZTFRAMEBUFFER* ztFrameBufferOf(ZtFrameRecord* frame) {
  return reinterpret_cast<ZTFRAMEBUFFER*>(frame);
}
// The record of the current field: current_field modulo the copies held.
inline ZtFieldRecord* ztCurrentFieldRecord(ZTFRAMEBUFFER* frame) {
  if (frame == nullptr) return nullptr;
  const uint32_t index = static_cast<uint32_t>(frame->current_field) % kZtFrameBufferFields;
  return &frame->fields[index];
}
inline const ZtFieldRecord* ztCurrentFieldRecord(const ZTFRAMEBUFFER* frame) {
  return ztCurrentFieldRecord(const_cast<ZTFRAMEBUFFER*>(frame));
}

// ---- the zt family's frame layout ---------------------------------------------------
// The zt frame record: the shared head, the last field's number, flags and
// further value, the description, the slot index and the copy of the last
// field buffer's header; the pixel data (16-bit, even columns in the first
// half of a line, odd ones in the second) at the first 64-byte boundary at
// least 5120 bytes in. Allocated with 5248 bytes over the pixel data.
constexpr size_t kZtztFrameDataOffset = 5120;
constexpr size_t kZtztFrameExtraBytes = 5248;
constexpr size_t kZtztFieldDataOffset = 1328;
constexpr size_t kZtztFieldExtraBytes = 1456;
struct ZtztFrameRecord {
  ZtFrameRecord head;
  uint32_t field_number;
  uint32_t flags;
  uint32_t further;
  uint32_t slot_index;
  ZtFieldDescription description;  // lines per field: lines x fields here
  uint8_t description_rest[kZtFieldDescriptionSize - sizeof(ZtFieldDescription)];
  uint8_t field_header[kZtztFieldDataOffset];  // the last field buffer's header
};
static_assert(sizeof(ZtztFrameRecord) <= kZtztFrameDataOffset);
static_assert(kZtztFieldDescriptionAt + kZtFieldDescriptionSize <= kZtztFieldDataOffset &&
              kZtztFieldDescriptionAt >= offsetof(ZtFieldRecord, reserved));

// The first `alignment`-byte boundary at least `offset` bytes after `start`.
inline uint8_t* ztztAlignedAfter(const void* start, size_t offset, size_t alignment) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(start) + offset;
  return reinterpret_cast<uint8_t*>((at + alignment - 1) & ~(uintptr_t{alignment} - 1));
}
// A zt field buffer's pixel data and its copy of the field description
// (legacy/ztFamily.h gives the header's members).
inline uint16_t* ztztFieldPixels(ZtFieldRecord* field) {
  return reinterpret_cast<uint16_t*>(
      ztztAlignedAfter(field, kZtztFieldDataOffset, kZtztFieldAlignment));
}
inline ZtFieldDescription* ztztFieldDescription(ZtFieldRecord* field) {
  return reinterpret_cast<ZtFieldDescription*>(reinterpret_cast<uint8_t*>(field) +
                                               kZtztFieldDescriptionAt);
}
inline const ZtFieldDescription* ztztFieldDescription(const ZtFieldRecord* field) {
  return ztztFieldDescription(const_cast<ZtFieldRecord*>(field));
}
// The zt frame record of a context's current frame (null when none) and its
// pixel data's place.
inline ZtztFrameRecord* ztztFrameOf(ZtFrameRecord* frame) {
  return reinterpret_cast<ZtztFrameRecord*>(frame);
}
inline uint16_t* ztztFramePixels(ZtztFrameRecord* frame) {
  return reinterpret_cast<uint16_t*>(
      ztztAlignedAfter(frame, kZtztFrameDataOffset, kZtztFieldAlignment));
}

// ---- the input-image features ------------------------------------------------------
// What the family reports of the last frame's geometry: nine horizontal items
// (a leading 0, black, garbage and gap columns left, the image width, gap,
// garbage and black columns right, a trailing 0), nine vertical items in the
// same order, the totals, the absolute position of the image on the sensor,
// the binning and the transport pixel format (PFNC).
struct ZtInputImageFeatures {
  uint32_t horizontal[9];
  uint32_t vertical[9];
  uint32_t total_width;
  uint32_t total_height;
  uint32_t absolute_x;
  uint32_t absolute_y;
  uint32_t binning_x;
  uint32_t binning_y;
  uint32_t pixel_format;
};
static_assert(sizeof(ZtInputImageFeatures) == 25 * 4);
static_assert(offsetof(ZtInputImageFeatures, horizontal) + 4 * 4 == 16 &&
              offsetof(ZtInputImageFeatures, vertical) + 4 * 4 == 13 * 4 &&
              offsetof(ZtInputImageFeatures, total_width) == 18 * 4 &&
              offsetof(ZtInputImageFeatures, pixel_format) == 24 * 4);

// ---- the caller's requests ------------------------------------------------------------
// A frame: the pixel data and nineteen words describing it.
struct ZTGETFRAME {
  const void* data;
  uint32_t words[19];          // words[0] is word 1
};
// The same and two more words (20 and 21).
struct ZTGETFRAMEEX {
  const void* data;
  uint32_t words[21];
};
static_assert(offsetof(ZTGETFRAME, words) == 8 && offsetof(ZTGETFRAMEEX, words) == 8);

// A bitmap request: the output buffer the library allocates and the caller
// frees (ztFreeBitmap), its geometry and the information area.
struct ZTGETBITMAP {
  void* data;                  // 0
  uint32_t decimation;         // 8: 0 means 1
  uint32_t pitch;              // 12: pixels per output row
  uint32_t rows;               // 16
  uint32_t width;              // 20
  uint32_t plane_height;       // 24: rows a copy writes
  uint32_t source_column;      // 28
  uint32_t source_row;         // 32
  uint32_t sequence;           // 36
  uint32_t frame_word;         // 40
  uint32_t reserved_44[2];
  uint32_t bytes_per_pixel;    // 52
  uint64_t info[kZtFrameInfoWords];  // 56: information area
};
static_assert(sizeof(ZTGETBITMAP) == 216);
static_assert(offsetof(ZTGETBITMAP, sequence) == 36 && offsetof(ZTGETBITMAP, info) == 56);

// Bitmap options: word 0 full frame when non-zero, word 2 raw output when
// non-zero.
struct ZTGETBITMAPOPT {
  uint32_t words[4];
};
