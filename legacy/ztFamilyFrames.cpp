// The zt family's frames: the frame record woven from the field buffers (as
// they are, in line pairs for a Bayer read-out, or with shading correction),
// frame retrieval with the absolute offsets and by Bayer plane, raw pixel
// access, the means of a rectangle and the frame's black level.
//
// A field buffer carries its lines in the camera's order (even columns in
// the first half of a line, odd ones in the second); the frame keeps that
// order and only interleaves the lines of the fields. The frame record is
// ZtztFrameRecord (legacy/ztFrameBuffer.h), allocated with GlobalAlloc and
// released with free().
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztBitmap.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// The plane buffer's data lies at the first 128-byte boundary at least
// kPlaneDataOffset bytes in; the buffer holds kPlaneExtraBytes more than
// the plane.
constexpr size_t kPlaneDataOffset = 5120;
constexpr size_t kPlaneExtraBytes = 5152;
constexpr size_t kPlaneAlignment = 128;

// The words of a frame request: the description from offset x on.
constexpr size_t kFrameWords = 19;
static_assert(sizeof(ZtFieldDescription) - offsetof(ZtFieldDescription, offset_x) ==
              kFrameWords * sizeof(uint32_t));
// Indexes of the request words (word i is description member i from offset x).
constexpr size_t kWordOffsetX = 0;
constexpr size_t kWordWidth = 1;
constexpr size_t kWordOffsetY = 2;
constexpr size_t kWordHeight = 3;
constexpr size_t kWordBinY = 5;
constexpr size_t kWordLineLength = 11;
constexpr size_t kWordLines = 13;
constexpr size_t kWordAbsoluteX = 19;
constexpr size_t kWordAbsoluteY = 20;

// The largest frame record's pixel data: the record's sizes are 32-bit
// words (its line pitch, the plane buffer's capacity, a field's size).
constexpr uint64_t kMaxFrameBytes = UINT32_MAX;

enum class Weave { kLines, kBayer, kShading };

ZtztFrameRecord* CurrentFrame(_CAMERA* camera) {
  return ztztFrameOf(ztAcquisitionStateOf(camera)->current_frame);
}

[[nodiscard]] uint32_t ToWord(int64_t value) {
  return static_cast<uint32_t>(std::clamp<int64_t>(value, 0, UINT32_MAX));
}

// Bytes of 16-bit pixels a field buffer surely holds from its data pointer
// on. The frame API hands over a copy of the header, so when the data does
// not lie inside the header's own block the pixels are taken to start as
// late as they can (64-byte alignment after the header). A size of 0 is a
// buffer of unknown size, taken as large enough.
[[nodiscard]] uint64_t FieldPixelRoom(const ZtFieldRecord* field) {
  const uint64_t size = field->allocated_size;
  if (size == 0) return UINT64_MAX;
  const auto start = reinterpret_cast<uintptr_t>(field);
  const auto data = reinterpret_cast<uintptr_t>(field->data);
  if (data >= start && data < start + size) return size - (data - start);
  constexpr uint64_t kLatestStart = kZtztFieldDataOffset + kZtztFieldAlignment - 1;
  return size > kLatestStart ? size - kLatestStart : 0;
}

// Pixel bytes of the frame record (its lines of its line pitch).
[[nodiscard]] uint64_t FramePixelBytes(const ZtztFrameRecord* frame) {
  return uint64_t{frame->head.height} * frame->head.line_pitch;
}

// Checks the field, (re)allocates the frame record when its pixel size is
// not the field's frame size, and fills the record's header from the field:
// 0 (with the field's index within the frame in *index), 11 or 15.
[[nodiscard]] int32_t PrepareFrame(ZtFrameRecord** slot, const ZtFieldRecord* field, const char* trace,
                     uint32_t* index) {
  if (slot == nullptr || field == nullptr || field->data == nullptr) return KV_INVALID_ARG;
  const ZtFieldDescription d = *ztztFieldDescription(field);
  if (d.line_length == 0 || d.lines_per_field == 0 || d.fields == 0) return KV_INVALID_ARG;
  // Values of the field (below 2^64), checked against the buffer before
  // they are turned into bytes.
  const uint64_t field_values = uint64_t{d.line_length} * d.lines_per_field;
  if (field_values > FieldPixelRoom(field) / 2) return KV_INVALID_ARG;
  if (field_values > kMaxFrameBytes / 2 / d.fields) return KV_MEMORY_ALLOCATION;
  const uint64_t frame_lines = uint64_t{d.lines_per_field} * d.fields;
  const uint64_t frame_bytes = field_values * 2 * d.fields;

  ZtztFrameRecord* frame = ztztFrameOf(*slot);
  if (frame == nullptr || FramePixelBytes(frame) != frame_bytes) {
    KV_LOG(KV_DL_TRACE, "%s", trace);
    auto* fresh = static_cast<ZtztFrameRecord*>(
        GlobalAlloc(GMEM_ZEROINIT, static_cast<size_t>(frame_bytes) + kZtztFrameExtraBytes));
    if (fresh == nullptr) return KV_MEMORY_ALLOCATION;
    std::free(frame);
    frame = fresh;
    *slot = &frame->head;
  }

  const uint32_t number = field->field_counter;
  const uint32_t k = number % d.fields;
  frame->head.format = 12;
  frame->head.exposure = ToWord(std::llround(d.exposure * 1e6));
  frame->head.data = ztztFramePixels(frame);
  frame->head.width = d.line_length;
  frame->head.height = static_cast<uint32_t>(frame_lines);
  frame->head.line_pitch = d.line_length * 2;
  frame->field_number = number;
  frame->flags = field->header_nibble;
  frame->further = field->header_word;
  frame->slot_index = k;
  frame->description = d;
  frame->description.lines_per_field = static_cast<uint32_t>(frame_lines);
  frame->description.field_number = number;
  std::memcpy(frame->field_header, field, kZtztFieldDataOffset);
  *index = k;
  return KV_OK;
}

// Field k's lines into the frame: line j to frame line j x fields + k, or,
// for the Bayer weave of readout schema 3, line pair j to frame pair
// j x fields + k (a last odd line as a pair of one).
void WeaveLines(ZtztFrameRecord* frame, const ZtFieldRecord* field, uint32_t k, Weave weave,
                const uint16_t* offsets, const uint16_t* gains) {
  const ZtFieldDescription& d = frame->description;
  const uint32_t L = d.line_length;
  const uint32_t fields = d.fields;
  const uint32_t lines = ztztFieldDescription(field)->lines_per_field;
  const size_t pitch = size_t{L} * 2;
  auto* out = reinterpret_cast<uint8_t*>(ztztFramePixels(frame));
  const auto* in = field->data;

  if (weave == Weave::kBayer && d.readout_schema == 3) {
    const uint64_t frame_lines = frame->head.height;
    for (uint32_t j = 0; j < lines; ++j) {
      const uint64_t line = (uint64_t{j / 2} * fields + k) * 2 + (j & 1);
      if (line >= frame_lines) continue;
      std::memcpy(out + line * pitch, in + size_t{j} * pitch, pitch);
    }
    return;
  }
  if (weave == Weave::kShading && offsets != nullptr && gains != nullptr) {
    // The tables are images of the frame: frame line n's corrections are
    // at n x L.
    for (uint32_t j = 0; j < lines; ++j) {
      const size_t line = size_t{j} * fields + k;
      zt_CopyFrameRowsShading(out + line * pitch, in + size_t{j} * pitch, offsets + line * L,
                              gains + line * L, static_cast<uint32_t>(pitch), 1, 1);
    }
    return;
  }
  zt_CopyFrameRows(out + size_t{k} * pitch, in, static_cast<uint32_t>(pitch), lines, fields);
}

[[nodiscard]] int32_t UpdateFrame(_CAMERA* camera, ZtFrameRecord** slot, ZtFieldRecord* field, Weave weave,
                    const void* offsets, const void* gains, const char* trace) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  uint32_t k = 0;
  const int32_t prepared = PrepareFrame(slot, field, trace, &k);
  if (prepared != KV_OK) return prepared;
  WeaveLines(ztztFrameOf(*slot), field, k, weave, static_cast<const uint16_t*>(offsets),
             static_cast<const uint16_t*>(gains));
  *ztctx::frame_is_bayer(camera) = weave == Weave::kBayer ? 1 : 0;
  return KV_OK;
}

// The request words of a description.
void CopyWords(uint32_t* words, const ZtFieldDescription& d) {
  std::memcpy(words, &d.offset_x, kFrameWords * sizeof(uint32_t));
}

// The frame request: the frame's pixels and description, or without a frame
// a null address and the description that the next fields will carry (the
// pending one while a new sequence waits, else the current parity's) with
// the frame's lines.
void FillRequest(_CAMERA* camera, ZTGETFRAME* request) {
  const ZtztFrameRecord* frame = CurrentFrame(camera);
  if (frame != nullptr) {
    request->data = frame->head.data;
    CopyWords(request->words, frame->description);
    return;
  }
  // The sequence builder writes a new description to the index that is not
  // active; the poll activates it when it sends the sequence.
  const uint32_t index = ztLoadFlag(*ztctx::tg_pending_switch(camera)) != 0
                             ? (*ztctx::field_description_index(camera) ^ 1u)
                             : ztLoadFlag(*ztctx::field_parity(camera));
  ZtFieldDescription d = *ztFieldDescription(camera, index);
  d.lines_per_field *= d.fields;
  request->data = nullptr;
  CopyWords(request->words, d);
}

// The absolute offsets of the request's window on the sensor.
void AddAbsoluteOffsets(_CAMERA* camera, ZTGETFRAMEEX* request) {
  const int64_t x = int64_t{*ztctx::hdummy(camera)} + *ztctx::horigin(camera) +
                    request->words[kWordOffsetX] + *ztctx::hblack_right(camera);
  const uint32_t bin_y = request->words[kWordBinY];
  const int64_t y =
      bin_y == 0 ? 0 : int64_t{*ztctx::vorigin(camera)} * *ztctx::fields(camera) / bin_y;
  request->words[kWordAbsoluteX] = ToWord(x);
  request->words[kWordAbsoluteY] = ToWord(y);
}

// The frame index of pixel (x, y) of the window, or UINT64_MAX when the
// layout places it outside the frame's pixels.
[[nodiscard]] uint64_t WindowPixelIndex(_CAMERA* camera, const ZtztFrameRecord* frame, uint32_t x, uint32_t y) {
  const ZtFieldDescription& d = frame->description;
  const int64_t absolute_x = int64_t{x} + *ztctx::horigin(camera) + *ztctx::hdummy(camera) +
                             d.offset_x + *ztctx::hblack_right(camera);
  if (absolute_x < 0) return UINT64_MAX;
  const uint64_t index = ztztPixelIndex(x, y, d.line_length, static_cast<uint64_t>(absolute_x),
                                        d.bin_x, d.h_divisor);
  return index < FramePixelBytes(frame) / 2 ? index : UINT64_MAX;
}

}  // namespace

extern "C" {

int32_t UpdateFrameBuffer(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field) {
  return UpdateFrame(camera, frame, field, Weave::kLines, nullptr, nullptr,
                     "GlobalAlloc in UpdateFrameBuffer\n");
}

int32_t UpdateBayerFrameBuffer(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field) {
  return UpdateFrame(camera, frame, field, Weave::kBayer, nullptr, nullptr,
                     "GlobalAlloc in UpdateBayerFrameBuffer\n");
}

// Without both tables the lines go in uncorrected.
int32_t UpdateFrameBufferShading(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field,
                                 const void* offsets, const void* gains) {
  return UpdateFrame(camera, frame, field, Weave::kShading, offsets, gains,
                     "GlobalAlloc in UpdateFrameBufferShading\n");
}

// True (1) once the frame holds the last field of a frame; 0 otherwise and
// without a context.
int32_t zt_IsFrameComplete(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera) {
  if (camera == nullptr) return 0;
  const ZtztFrameRecord* frame = CurrentFrame(camera);
  if (frame == nullptr) return 0;
  const uint32_t fields = frame->description.fields;
  if (fields == 0) return 0;
  return frame->description.field_number % fields + 1 == fields ? 1 : 0;
}

int32_t zt_RetrieveFrame(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, ZTGETFRAME* request) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (request == nullptr) return KV_INVALID_ARG;
  FillRequest(camera, request);
  return KV_OK;
}

int32_t zt_RetrieveFrameEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETFRAMEEX* request) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (request == nullptr) return KV_INVALID_ARG;
  if (camera->camera_ftbl.RetrieveFrame == nullptr) return KV_NOT_SUPPORTED;
  // The extended request starts as the plain one does.
  const int32_t result =
      camera->camera_ftbl.RetrieveFrame(handle, camera, reinterpret_cast<ZTGETFRAME*>(request));
  if (result != KV_OK) return result;
  AddAbsoluteOffsets(camera, request);
  return KV_OK;
}

int32_t zt_RetrieveFrameBayerEx(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera,
                                ZTGETFRAMEEX* request) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (request == nullptr) return KV_INVALID_ARG;
  FillRequest(camera, reinterpret_cast<ZTGETFRAME*>(request));
  AddAbsoluteOffsets(camera, request);
  return KV_OK;
}

// Plane p of the mosaic: the lines of parity p / 2 and, within them, the
// half of the columns of parity p % 2 (the first half of a stored line holds
// the even columns, the second the odd ones).
int32_t zt_RetrieveFramePlaneEx(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera,
                                ZTGETFRAMEEX* request, uint32_t plane) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (request == nullptr || plane > 3) return KV_INVALID_ARG;
  ZtztFrameRecord* frame = CurrentFrame(camera);
  if (frame == nullptr || frame->head.data == nullptr) return KV_INVALID_BUFFER;
  const ZtFieldDescription& d = frame->description;
  const uint32_t L = d.line_length;
  const uint32_t lines = frame->head.height;
  const uint64_t needed = uint64_t{lines} * L / 2 + kPlaneExtraBytes;
  if (needed > UINT32_MAX) return KV_MEMORY_ALLOCATION;

  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  if (state->plane_buffer == nullptr || state->plane_capacity < needed) {
    std::free(state->plane_buffer);
    state->plane_buffer = nullptr;
    state->plane_capacity = 0;
    // 128-byte aligned, so that the data boundary at 5120 lies within the
    // extra bytes.
    void* block = AlignedAlloc(static_cast<size_t>(needed), kPlaneAlignment);
    if (block == nullptr) return KV_MEMORY_ALLOCATION;
    state->plane_buffer = block;
    state->plane_capacity = static_cast<uint32_t>(needed);
  }
  auto* out = reinterpret_cast<uint16_t*>(
      ztztAlignedAfter(state->plane_buffer, kPlaneDataOffset, kPlaneAlignment));
  const uint32_t half_length = L / 2;
  const uint32_t half_lines = lines / 2;
  const uint32_t row_parity = plane / 2;
  const uint32_t column_half = (plane % 2) != 0 ? L / 2 : 0;
  for (uint32_t i = 0; i < half_lines; ++i) {
    const uint16_t* in = frame->head.data + (size_t{i} * 2 + row_parity) * L + column_half;
    std::memcpy(out + size_t{i} * half_length, in, size_t{half_length} * 2);
  }

  request->data = out;
  CopyWords(request->words, d);
  request->words[kWordOffsetX] = 0;
  request->words[kWordOffsetY] = 0;
  request->words[kWordWidth] = d.width / 2;
  request->words[kWordHeight] = d.height / 2;
  request->words[kWordLineLength] = half_length;
  request->words[kWordLines] = half_lines;
  request->words[kWordAbsoluteX] = 0;
  request->words[kWordAbsoluteY] = 0;
  return KV_OK;
}

int32_t zt_GetRawPixel(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t x, uint32_t y,
                       uint16_t* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const ZtztFrameRecord* frame = CurrentFrame(camera);
  if (value == nullptr || frame == nullptr || frame->head.data == nullptr) return KV_INVALID_ARG;
  if (x >= frame->description.width || y >= frame->description.height) return KV_INVALID_ARG;
  // The window's place follows the context's geometry, which a later mode
  // may have changed: never read outside the frame's pixels.
  const uint64_t index = WindowPixelIndex(camera, frame, x, y);
  if (index == UINT64_MAX) return KV_INVALID_ARG;
  *value = frame->head.data[index];
  return KV_OK;
}

int32_t zt_GetRawPixelEx(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t x, uint32_t y,
                         uint16_t* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const ZtztFrameRecord* frame = CurrentFrame(camera);
  if (value == nullptr || frame == nullptr || frame->head.data == nullptr) return KV_INVALID_ARG;
  const ZtFieldDescription& d = frame->description;
  const uint32_t bin_x = std::max(d.bin_x, 1u);
  if (x >= d.line_length / bin_x || y >= d.lines_per_field) return KV_INVALID_ARG;
  const uint64_t index = uint64_t{y} * d.line_length + x;
  if (index >= FramePixelBytes(frame) / 2) return KV_INVALID_ARG;
  *value = frame->head.data[index];
  return KV_OK;
}

// Means of the four mosaic positions of the rectangle, in the frame's
// column numbering (columns 0 to line length - 1, lines of the frame).
int32_t zt_GetMeans(_CAMERA* camera, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                    float* means) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const ZtztFrameRecord* frame = CurrentFrame(camera);
  if (frame == nullptr || frame->head.data == nullptr) return KV_INVALID_BUFFER;
  if (means == nullptr) return KV_INVALID_ARG;
  if (uint64_t{x} + width > frame->description.line_length ||
      uint64_t{y} + height > frame->head.height) {
    return KV_INVALID_ARG;
  }
  // With a frame and a result given, the computation cannot fail.
  (void)zt_ComputeMeans(frame, x, y, width, height, means);
  return KV_OK;
}

// The frame's black level: the mean of the optical-black columns, taken as
// the first HblackRight columns after the Hdummy columns (frame column
// numbering) of every line; 0 when the line has none.
int32_t zt_CalculateBlackLevel(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera,
                               ZtFrameRecord* record) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  ZtztFrameRecord* frame = ztztFrameOf(record);
  if (frame == nullptr) return KV_INVALID_BUFFER;
  const uint32_t L = frame->description.line_length;
  const uint64_t stride = frame->head.line_pitch / 2;  // 16-bit values per line
  const uint64_t columns = std::min<uint64_t>(L, stride);
  const uint64_t first = *ztctx::hdummy(camera);
  const uint64_t last = std::min<uint64_t>(first + *ztctx::hblack_right(camera), columns);
  double sum = 0;
  uint64_t count = 0;
  if (frame->head.data != nullptr) {
    for (uint64_t y = 0; y < frame->head.height; ++y) {
      const uint16_t* line = frame->head.data + y * stride;
      for (uint64_t c = first; c < last; ++c) {
        sum += line[(c & 1) != 0 ? L / 2 + c / 2 : c / 2];
        ++count;
      }
    }
  }
  frame->head.black_level = count == 0 ? 0.0 : sum / static_cast<double>(count);
  return KV_OK;
}

}  // extern "C"
