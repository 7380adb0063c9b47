// The zf family's frames: the frame record assembled from the field buffers
// (woven as they are, or converted into the split layout with the MinGap
// gaps and the optional shading), the processing of a field through the
// camera's image processors, the input-image features, the bitmap context
// and bitmap retrieval, and pixel and time stamp access.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "kvApi/kv3Pfnc.h"
#include "legacy/comFrames.h"
#include "legacy/comModeRecord.h"
#include "legacy/comProcessing.h"
#include "legacy/w5api.h"
#include "legacy/zfFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztBitmap.h"
#include "legacy/ztFamilyContext.h"
#include "platform/os_layer.h"

namespace {

// The highest slot of the frame record's field copies.
constexpr uint32_t kLastSlot = kZtFrameBufferFields - 1;

// Places of the processors the field processing runs (see
// kContextProcessorTypes): bad-pixel correction (type 23) and black level
// (type 26).
constexpr uint32_t kBadPixelProcessor = 3;
constexpr uint32_t kBlackLevelProcessor = 5;

// ---- pixel formats --------------------------------------------------------------------

// The transport pixel format by the mode's mosaic and the data bits 8, 10,
// 12 and 14.
struct MosaicFormats {
  int32_t mosaic;
  uint32_t by_bits[4];
};
constexpr MosaicFormats kPixelFormats[] = {
    {0, {kKv3PfncMono8, kKv3PfncMono10, kKv3PfncMono12, kKv3PfncMono14}},
    {1, {kKv3PfncBayerRG8, kKv3PfncBayerRG10, kKv3PfncBayerRG12, kKv3PfncBayerRG14}},
    {3, {kKv3PfncBayerRG8, kKv3PfncBayerRG10, kKv3PfncBayerRG12, kKv3PfncBayerRG14}},
    {4, {kKv3PfncBayerBG8, kKv3PfncBayerBG10, kKv3PfncBayerBG12, kKv3PfncBayerBG14}},
    {5, {kKv3PfncBayerGR8, kKv3PfncBayerGR10, kKv3PfncBayerGR12, kKv3PfncBayerGR14}},
    {6, {kKv3PfncBayerGB8, kKv3PfncBayerGB10, kKv3PfncBayerGB12, kKv3PfncBayerGB14}},
};

// Column of the format table for the data bits; -1 for other bits.
[[nodiscard]] int BitsColumn(uint32_t bits) {
  switch (bits) {
    case 8:
      return 0;
    case 10:
      return 1;
    case 12:
      return 2;
    case 14:
      return 3;
    default:
      return -1;
  }
}

// The format of the mosaic and bits; 0 when the mosaic has none (or the bits
// are not handled).
[[nodiscard]] uint32_t PixelFormatOf(int32_t mosaic, uint32_t bits) {
  const int column = BitsColumn(bits);
  if (column < 0) return 0;
  for (const MosaicFormats& row : kPixelFormats) {
    if (row.mosaic == mosaic) return row.by_bits[column];
  }
  return 0;
}

// ---- geometry -------------------------------------------------------------------------

[[nodiscard]] uint32_t NonNegative(int64_t value) {
  return value > 0 ? static_cast<uint32_t>(std::min<int64_t>(value, UINT32_MAX)) : 0;
}

// Lines the frame record holds beyond its two spare lines: the mode's total
// lines, and never fewer than its frame lines.
[[nodiscard]] uint32_t TotalLines(const TGModeDescriptor& d) {
  return std::max(NonNegative(d.row.total_lines), d.frame_lines);
}

// Lines of the woven frame: the mode's frame lines (its total lines for a
// descriptor without them).
[[nodiscard]] uint32_t FrameLines(const TGModeDescriptor& d) {
  return d.frame_lines != 0 ? d.frame_lines : NonNegative(d.row.total_lines);
}

[[nodiscard]] uint32_t FieldCount(const ZtModeRecord& row) {
  return row.dwFields > 0 ? NonNegative(row.dwFields) : 0;
}

// The pixel bytes a field buffer surely holds (all when its size is not
// recorded). The frame API hands over a copy of the buffer's header, so the
// room is taken from the buffer's size: its pixels start at most
// kZfFieldDataOffset + 63 bytes in.
[[nodiscard]] uint64_t FieldPixelBytes(const ZtFieldRecord* field) {
  constexpr uint64_t kBeforePixels = kZfFieldDataOffset + 63;
  if (field->allocated_size == 0) return UINT64_MAX;
  return field->allocated_size > kBeforePixels ? field->allocated_size - kBeforePixels : 0;
}

// How many of the field's lines of `columns` pixels there are: the line
// count of its mode, but no more than its buffer holds.
[[nodiscard]] uint32_t FieldLines(const ZtFieldRecord* field, uint32_t columns) {
  const uint32_t lines = field->descriptor.lines_per_field;
  if (columns == 0) return lines;
  const uint64_t held = FieldPixelBytes(field) / (uint64_t{columns} * 2);
  return static_cast<uint32_t>(std::min<uint64_t>(lines, held));
}

// The frame line of field line j in slot s: one line in `fields`, or line
// pairs (the mode's dwRDO bits 0 and 1 both set) whose steps alternate
// between fields - 1 and fields + 1.
[[nodiscard]] uint64_t WovenLine(uint32_t j, uint32_t s, uint32_t fields, bool pairs) {
  const uint64_t f = std::max(fields, 1u);
  if (!pairs) return s + uint64_t{j} * f;
  return 2ull * s + uint64_t{j / 2} * 2 * f + ((j & 1) != 0 ? f - 1 : 0);
}

[[nodiscard]] bool LinePairs(const ZtModeRecord& row) { return (row.dwRDO & 3) == 3; }

uint8_t* FrameBlockData(ZTFRAMEBUFFER* frame) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(frame) + kZfFrameDataOffset;
  return reinterpret_cast<uint8_t*>((start + 127) & ~static_cast<uintptr_t>(127));
}

// ---- the frame record -----------------------------------------------------------------

// (Re)allocates the frame record for the field's mode, stores the field's
// slot s and its header, and answers 0 (s in *slot_out), 11 or 15.
[[nodiscard]] int32_t PrepareFrame(ZtFrameRecord** slot, ZtFieldRecord* field, uint32_t* slot_out) {
  if (slot == nullptr || field == nullptr || field->unpacked == nullptr) return KV_INVALID_ARG;
  const TGModeDescriptor& d = field->descriptor;
  const ZtModeRecord& row = d.row;
  if (row.Htotal <= 0) return KV_INVALID_ARG;
  const uint32_t stride = zfFrameStride(row.Htotal);
  const uint64_t total = TotalLines(d);
  const uint64_t needed = (total + 2) * stride + kZfFrameExtraBytes;
  if (needed > UINT32_MAX) return KV_MEMORY_ALLOCATION;

  ZTFRAMEBUFFER* frame = ztFrameBufferOf(*slot);
  if (frame == nullptr || frame->allocated_size < needed) {
    auto* fresh = static_cast<ZTFRAMEBUFFER*>(GlobalAlloc(GMEM_ZEROINIT, needed));
    if (fresh == nullptr) return KV_MEMORY_ALLOCATION;
    // A record of another owner (size 0) is left to it.
    if (frame != nullptr && frame->allocated_size != 0) free(frame);
    frame = fresh;
    frame->allocated_size = static_cast<uint32_t>(needed);
    *slot = &frame->head;
  }

  const uint32_t fields = FieldCount(row);
  const uint32_t number = field->field_counter;
  const uint32_t s = std::min(fields != 0 ? number % fields : number, kLastSlot);

  // Lost packets add up over the frame's fields; its first field starts the
  // count.
  if (s == 0) {
    frame->head.packets_lost = field->packets_lost;
  } else {
    frame->head.packets_lost += field->packets_lost;
  }
  field->packets_lost = 0;

  const uint32_t frame_lines = static_cast<uint32_t>(std::min<uint64_t>(FrameLines(d), total + 2));
  frame->head.format = field->format & 0xF;
  frame->head.exposure = d.exposure_us;
  frame->head.data = reinterpret_cast<const uint16_t*>(FrameBlockData(frame));
  frame->head.width = NonNegative(row.Htotal);
  frame->head.height = frame_lines;
  frame->head.line_pitch = stride;
  frame->field_counter = number;
  frame->field_flags = field->format & 0xFF;
  frame->field_further = 0;
  frame->current_field = static_cast<int32_t>(s);
  frame->field_count = s == 0 ? 1 : std::max(frame->field_count, s + 1);

  // The slot's copy of the header describes the frame it is part of: the
  // frame's lines of "Htotal" 16-bit samples, the image window inside them
  // at ("Horigin" + offset x, "Vorigin" + offset y), for the retrievals and
  // the bitmap builders.
  ZtFieldRecord& copy = frame->fields[s];
  std::memcpy(static_cast<void*>(&copy), field, sizeof(ZtFieldRecord));
  copy.descriptor.lines_per_field = frame_lines;
  copy.image_width = NonNegative(row.Htotal);
  copy.image_height = frame_lines;
  copy.flags = 0;
  copy.mosaic = row.ztMosaic;
  copy.decimation = std::max(row.swBinX, 1);
  copy.bitmap_width = row.Htotal;
  copy.buffer_lines = static_cast<int32_t>(frame_lines);
  copy.active_lines = static_cast<int32_t>(frame_lines);
  copy.column_offset = d.offset_x;
  copy.column_origin = NonNegative(row.Horigin);
  copy.row_offset = NonNegative(int64_t{row.Vorigin} + d.offset_y);
  copy.window_width = d.width;
  copy.window_height = d.height;
  copy.alt_width = NonNegative(row.Htotal);
  copy.alt_height = frame_lines;
  *slot_out = s;
  return KV_OK;
}

// Copies the field's lines as they are into the frame (line j to its woven
// line), up to the frame's lines.
void WeaveAsTheyAre(ZTFRAMEBUFFER* frame, const ZtFieldRecord* field, uint32_t s) {
  const ZtModeRecord& row = field->descriptor.row;
  const uint32_t columns = NonNegative(row.Htotal);
  const uint32_t lines = FieldLines(field, columns);
  const bool pairs = LinePairs(row);
  auto* data = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(frame->head.data));
  for (uint32_t j = 0; j < lines; ++j) {
    const uint64_t line = WovenLine(j, s, FieldCount(row), pairs);
    // The woven lines only grow with j: the first one past the frame ends
    // the copy.
    if (line >= frame->head.height) break;
    std::memcpy(data + line * frame->head.line_pitch, field->unpacked + uint64_t{j} * columns,
                size_t{columns} * 2);
  }
}

// One line of natural column order into the split layout: even columns to
// the first half of the line, odd ones to the second.
void ConvertLine(uint16_t* out, const uint16_t* in, uint32_t columns, uint32_t pitch) {
  uint16_t* odd = out + pitch / 4;
  for (uint32_t x = 0; x + 1 < columns; x += 2) {
    out[x / 2] = in[x];
    odd[x / 2] = in[x + 1];
  }
  if ((columns & 1) != 0) out[columns / 2] = in[columns - 1];
}

// The converted frame update with the "MinGap" gaps, with the shading
// tables (16-bit images at the field's sample positions) when both are
// given.
[[nodiscard]] int32_t UpdateConverted(_CAMERA* camera, ZtFrameRecord** slot, ZtFieldRecord* field,
                        const void* offsets, const void* gains) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  uint32_t s = 0;
  const int32_t prepared = PrepareFrame(slot, field, &s);
  if (prepared != KV_OK) return prepared;
  ZTFRAMEBUFFER* frame = ztFrameBufferOf(*slot);
  *ztctx::frame_is_bayer(camera) = 0;

  const TGModeDescriptor& d = field->descriptor;
  const ZtModeRecord& row = d.row;
  const uint32_t fields = FieldCount(row);
  const bool pairs = LinePairs(row);
  const uint64_t frame_lines = frame->head.height;
  if (WovenLine(0, s, fields, pairs) >= frame_lines) return KV_OK;

  const int64_t gap = std::max(comStateOf(camera)->MinGap, 0);
  const bool top_gap = row.VgapT == 0;
  const int64_t top = row.VblackT;
  const bool bottom_gap = row.VgapB == 0;
  const int64_t bottom = int64_t{row.Vorigin} + d.rows;

  const uint32_t columns = NonNegative(row.Htotal);
  const uint32_t pitch = frame->head.line_pitch;
  const uint32_t lines = FieldLines(field, columns);
  const bool shading = offsets != nullptr && gains != nullptr;
  std::vector<uint16_t> corrected(shading ? columns : 0);
  auto* data = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(frame->head.data));

  for (uint32_t j = 0; j < lines; ++j) {
    const int64_t line = static_cast<int64_t>(WovenLine(j, s, fields, pairs));
    int64_t placed = line;
    if (top_gap && line >= top) placed += gap;
    if (bottom_gap && line >= bottom) placed += gap;
    if (static_cast<uint64_t>(placed) >= frame_lines) break;
    auto* out = reinterpret_cast<uint16_t*>(data + static_cast<uint64_t>(placed) * pitch);
    // The lines next to a gap (the first after the top one, the last before
    // the bottom one) carry no image: they are cleared.
    if ((top_gap && gap > 0 && line == top) || (bottom_gap && gap > 0 && line == bottom - 1)) {
      std::memset(out, 0, pitch);
      continue;
    }
    const uint64_t at = uint64_t{j} * columns;
    const uint16_t* in = field->unpacked + at;
    if (shading) {
      zt_CopyFrameRowsShading(corrected.data(), in, static_cast<const uint16_t*>(offsets) + at,
                              static_cast<const uint16_t*>(gains) + at, columns * 2, 1, 1);
      in = corrected.data();
    }
    ConvertLine(out, in, columns, pitch);
  }
  return KV_OK;
}

ZTFRAMEBUFFER* CurrentFrame(_CAMERA* camera) {
  return ztFrameBufferOf(ztAcquisitionStateOf(camera)->current_frame);
}

// The 16-bit sample of column x, line y of a frame in the split layout.
[[nodiscard]] uint16_t SplitSample(const ZTFRAMEBUFFER* frame, uint32_t x, uint32_t y) {
  const uint64_t stride = frame->head.line_pitch;
  const uint64_t index = uint64_t{y} * stride / 2 + x / 2 + ((x & 1) != 0 ? stride / 4 : 0);
  return frame->head.data[index];
}

// ---- the field processing -------------------------------------------------------------

// Bytes of 16-bit samples a block holds from `data` on (`size` bytes from
// `start`; a size of 0 is a block of unknown size, taken as large enough).
[[nodiscard]] uint64_t BytesHeld(const void* start, uint32_t size, const void* data) {
  if (size == 0) return UINT64_MAX;
  const auto* from = static_cast<const uint8_t*>(start);
  const auto* at = static_cast<const uint8_t*>(data);
  if (at < from || at >= from + size) return 0;
  return static_cast<uint64_t>(from + size - at);
}

// Whether the data the processors read (the request's image of the
// features' total width x total height 16-bit samples) lies within its
// block: the field buffer, or the frame record once woven. A field of a
// multi-field mode holds only its own lines.
[[nodiscard]] bool RequestFits(const ZtProcessRequest* request, const ZtFieldRecord* field,
                 const ZTFRAMEBUFFER* frame, bool woven) {
  const ZtInputImageFeatures* features =
      ztRequestFeatures(const_cast<ZtProcessRequest*>(request));
  const uint64_t needed = uint64_t{features->total_width} * features->total_height * 2;
  const uint64_t held = woven ? BytesHeld(frame, frame->allocated_size, frame->head.data)
                              : FieldPixelBytes(field);
  return needed <= held;
}

// The black level of the data in `buffer` from the black-level processor
// into the context: 0 or 44.
[[nodiscard]] int32_t MeasureBlackLevel(_CAMERA* camera, ZtProcessRequest* request, ImageBuffer* input,
                          ImageBuffer* output) {
  ImageProcessor* black = com_ProcessorAt(camera, kBlackLevelProcessor);
  if (black == nullptr) return KV_CANT_PROCESS;
  // Cannot fail: both buffers and the request are there.
  (void)com_SetImageDimensions(input, request, 0, 0);
  (void)com_SetImageDimensions(output, request, 0, 0);
  output->data = input->data;
  output->data_offset = input->data_offset;
  if (!com_RunProcessor(black, input, output)) return KV_CANT_PROCESS;
  double level = 0;
  // A parameter the processor always has; the level stays 0 otherwise.
  (void)black->GetParamDouble("ImageBlackLevel", &level);
  ztAcquisitionStateOf(camera)->black_level = level > 0 ? static_cast<uint32_t>(level) : 0;
  return KV_OK;
}

// The bad-pixel correction of the data in the buffers, with the processor's
// binning and position brought up to the mode's: 0 or 44.
[[nodiscard]] int32_t CorrectBadPixels(_CAMERA* camera, const ZtModeRecord& row,
                         const ZtInputImageFeatures& features, ImageBuffer* input,
                         ImageBuffer* output) {
  ImageProcessor* bad_pixels = com_ProcessorAt(camera, kBadPixelProcessor);
  if (bad_pixels == nullptr) return KV_CANT_PROCESS;

  double offset_x = 0;
  double offset_y = 0;
  double binning = 0;
  // Parameters the processor always has; a value left at 0 differs from
  // the mode's and is set below.
  (void)bad_pixels->GetParamDouble("BadPixelsCorrectionAbsoluteOffsetX", &offset_x);
  (void)bad_pixels->GetParamDouble("BadPixelsCorrectionAbsoluteOffsetY", &offset_y);
  (void)bad_pixels->GetParamDouble("BinningHorizontal", &binning);
  const double bin_x = std::max(row.dwBinX, row.dwSkpX);
  const double bin_y = std::max(row.dwBinY, row.dwSkpY);
  if (binning != bin_x) {
    // The processor logs a list it could not update and goes on correcting
    // with the list it has; the frame is still delivered.
    (void)bad_pixels->SetParamDouble("BinningHorizontal", bin_x);
    (void)bad_pixels->SetParamDouble("BinningVertical", bin_y);
    (void)bad_pixels->SetParamDouble("DecimationHorizontal", 1.0);
    (void)bad_pixels->SetParamDouble("DecimationVertical", 1.0);
    (void)bad_pixels->SetParamPointer("BadPixelsCorrection", com_BadPixelsUpdateText());
  }
  if (offset_x != features.absolute_x || offset_y != features.absolute_y) {
    (void)bad_pixels->SetParamDouble("BadPixelsCorrectionAbsoluteOffsetX", features.absolute_x);
    (void)bad_pixels->SetParamDouble("BadPixelsCorrectionAbsoluteOffsetY", features.absolute_y);
    (void)bad_pixels->SetParamPointer("BadPixelsCorrection", com_BadPixelsUpdateText());
  }
  output->data = input->data;
  output->data_offset = input->data_offset;
  return com_RunProcessor(bad_pixels, input, output) ? KV_OK : KV_CANT_PROCESS;
}

}  // namespace

extern "C" {

int32_t zf_UpdateFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field) {
  return UpdateConverted(camera, frame, field, nullptr, nullptr);
}

int32_t zf_UpdateBayerFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  uint32_t s = 0;
  const int32_t prepared = PrepareFrame(frame, field, &s);
  if (prepared != KV_OK) return prepared;
  WeaveAsTheyAre(ztFrameBufferOf(*frame), field, s);
  *ztctx::frame_is_bayer(camera) = 1;
  return KV_OK;
}

int32_t zf_UpdateFrameShading(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field,
                              const void* offsets, const void* gains) {
  // Without both tables the lines go in uncorrected.
  return UpdateConverted(camera, frame, field, offsets, gains);
}

int32_t zf_Process(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord** frame,
                   ZtFieldRecord* field, void* request_record) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (frame == nullptr || field == nullptr || request_record == nullptr) return KV_INVALID_ARG;
  auto* request = static_cast<ZtProcessRequest*>(request_record);
  uint32_t s = 0;
  const int32_t prepared = PrepareFrame(frame, field, &s);
  if (prepared != KV_OK) return prepared;
  ZTFRAMEBUFFER* record = ztFrameBufferOf(*frame);
  const ZtModeRecord& row = field->descriptor.row;

  // The request reads the field's pixels, or the woven frame's.
  request->data = field->unpacked;
  request->second_data = const_cast<uint16_t*>(record->head.data);
  ZtInputImageFeatures* features = ztRequestFeatures(request);
  // Cannot fail for a camera, features and a descriptor that are there.
  (void)zf_GetInputImageFeatures(camera, features, &field->descriptor, request->flags);
  if (request->frame_counter != field->field_counter) {
    // A new field: nothing of the last one's processing applies.
    request->frame_counter = field->field_counter;
    request->flags &= ~(kZfProcessWoven | kZfProcessCorrected | kZfProcessFinished);
  }

  const uint32_t bits = field->format & 0xF;
  if (BitsColumn(bits) < 0) return KV_CANT_PROCESS;
  uint32_t format = PixelFormatOf(row.ztMosaic, bits);
  if (format == 0) format = PixelFormatOf(0, bits);
  ImageBuffer input;
  ImageBuffer output;
  // Setting a format always answers OK (an unknown one is logged there).
  (void)input.SetFormat(format);
  (void)output.SetFormat(format);

  if ((request->flags & kZfProcessStoreOnly) != 0) {
    record->field_flags = request->flags;
    return KV_OK;
  }

  if ((request->flags & kZfProcessWoven) == 0) {
    if ((row.dwRDO & 2) != 0 && row.dwFields > 1) {
      WeaveAsTheyAre(record, field, s);
      *ztctx::frame_is_bayer(camera) = 1;
      request->flags |= kZfProcessWoven;
    }
    const bool woven = (request->flags & kZfProcessWoven) != 0;
    if (!RequestFits(request, field, record, woven)) return KV_CANT_PROCESS;
    input.data = static_cast<uint8_t*>(woven ? request->second_data : request->data);
    input.data_offset = 0;
    const bool black_area = features->horizontal[1] != 0 || features->horizontal[7] != 0 ||
                            features->vertical[1] != 0 || features->vertical[7] != 0;
    if (black_area) {
      const int32_t measured = MeasureBlackLevel(camera, request, &input, &output);
      if (measured != KV_OK) return measured;
    }
    // Cannot fail: both buffers and the request are there.
    (void)com_SetImageDimensions(&input, request, 0, 0);
    (void)com_SetImageDimensions(&output, request, 0, 0);
    const int32_t corrected = CorrectBadPixels(camera, row, *features, &input, &output);
    if (corrected != KV_OK) return corrected;
    request->flags |= kZfProcessCorrected;
  }

  if ((request->flags & kZfProcessNoFinish) != 0) {
    record->field_flags = request->flags;
    return KV_OK;
  }
  request->flags |= kZfProcessFinished;
  // Cannot fail for a camera, features and a descriptor that are there.
  (void)zf_GetInputImageFeatures(camera, features, &field->descriptor, request->flags);
  record->field_flags = request->flags;
  if (!RequestFits(request, field, record, (request->flags & kZfProcessWoven) != 0)) {
    return KV_CANT_PROCESS;
  }
  return com_ProcessFieldImage(handle, camera, field, request, bits, &input, &output);
}

int32_t zf_GetInputImageFeatures(_CAMERA* camera, ZtInputImageFeatures* features,
                                 TGModeDescriptor* descriptor, uint32_t flags) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (features == nullptr) return KV_INVALID_ARG;
  if (descriptor == nullptr) {
    ZTFRAMEBUFFER* frame = CurrentFrame(camera);
    if (frame == nullptr) return KV_INVALID_BUFFER;
    descriptor = &ztCurrentFieldRecord(frame)->descriptor;
  }
  const TGModeDescriptor& d = *descriptor;
  const ZtModeRecord& row = d.row;
  const auto u = [](int64_t value) { return static_cast<uint32_t>(value); };

  uint32_t* h = features->horizontal;
  h[0] = 0;
  h[1] = u(row.HblackL);
  h[2] = u(row.HgarbL);
  h[3] = u(int64_t{row.HgapL} + d.offset_x);
  h[4] = d.width;
  h[5] = u(int64_t{row.dwCx} + row.HgapR - d.offset_x - d.width);
  h[6] = u(row.HgarbR);
  h[7] = u(row.HblackR);
  h[8] = 0;
  uint32_t* v = features->vertical;
  v[0] = 0;
  v[1] = u(row.VblackT);
  v[2] = u(row.VgarbT);
  v[3] = u(row.VgapT);
  v[4] = d.height;
  v[5] = u(row.VgapB);
  v[6] = u(row.VgarbB);
  v[7] = u(row.VblackB);
  v[8] = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  for (int i = 0; i < 9; ++i) {
    width += h[i];
    height += v[i];
  }
  features->total_width = width;
  features->total_height = height;

  const int64_t bin_x = std::max(row.dwBinX, row.dwSkpX);
  const int64_t bin_y = std::max(row.dwBinY, row.dwSkpY);
  const int64_t x0 = int64_t{comStateOf(camera)->PX0pos} + row.SynPos;
  const int64_t y0 = int64_t{row.dwFields} * row.Vskip;
  if ((flags & kZfProcessFinished) == 0) {
    features->absolute_x = u(x0 + bin_x * d.first_column);
    features->absolute_y = u(int64_t{d.first_row} * bin_y + y0);
  } else {
    features->absolute_x =
        u(x0 + bin_x * (int64_t{row.HblackL} + row.HgarbL + row.HgapL + d.offset_x +
                        d.first_column));
    features->absolute_y =
        u(y0 + (int64_t{row.VblackT} + row.VgarbT + row.VgapT + d.first_row) * bin_y);
  }
  features->binning_x = u(bin_x);
  features->binning_y = u(bin_y);

  if (BitsColumn(d.effective_bits) < 0) return KV_CANT_PROCESS;
  // A mosaic without a format of its own leaves the word as it was.
  const uint32_t format = PixelFormatOf(row.ztMosaic, d.effective_bits);
  if (format != 0) features->pixel_format = format;
  return KV_OK;
}

int32_t zf_ProcessFrame(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const ZTFRAMEBUFFER* frame = CurrentFrame(camera);
  if (frame == nullptr) return KV_INVALID_BUFFER;
  // The bitmap builders read the split layout: a woven Bayer frame is not
  // in it.
  if (*ztctx::frame_is_bayer(camera) != 0) return KV_CANT_PROCESS;
  return com_BuildFrameBitmapContext(camera, frame,
                                     ztCurrentFieldRecord(frame)->descriptor.row.swBinX, 0);
}

int32_t zf_RetrieveBitmapDn(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETBITMAP* bitmap,
                            ZTGETBITMAPOPT* options, NOISE_PARAMS* /*noise*/) {
  // The noise parameters are not read: the bitmap is the one of
  // RetrieveBitmapAdv.
  return com_RetrieveBitmapAdv(handle, camera, bitmap, options);
}

int32_t zf_GetRawPixel(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t x, uint32_t y,
                       uint16_t* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const ZTFRAMEBUFFER* frame = CurrentFrame(camera);
  if (value == nullptr || frame == nullptr || frame->head.data == nullptr) return KV_INVALID_ARG;
  const TGModeDescriptor& d = ztCurrentFieldRecord(frame)->descriptor;
  if (x >= d.columns || y >= d.rows) return KV_INVALID_ARG;
  const uint64_t line = int64_t{d.row.Vorigin} + d.offset_y + y;
  const uint64_t column = uint64_t{x} + NonNegative(d.row.Horigin) + d.offset_x;
  // Never outside the frame's samples.
  if (line >= frame->head.height || column >= frame->head.width) return KV_INVALID_ARG;
  *value = SplitSample(frame, static_cast<uint32_t>(column), static_cast<uint32_t>(line));
  return KV_OK;
}

int32_t zf_GetRawPixelEx(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t x, uint32_t y,
                         uint16_t* value) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const ZTFRAMEBUFFER* frame = CurrentFrame(camera);
  if (value == nullptr || frame == nullptr || frame->head.data == nullptr) return KV_INVALID_ARG;
  if (x >= frame->head.width || y >= frame->head.height) return KV_INVALID_ARG;
  *value = SplitSample(frame, x, y);
  return KV_OK;
}

int32_t zf_GetTimestamp(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, uint32_t* seconds,
                        uint32_t* microseconds) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (seconds == nullptr || microseconds == nullptr) return KV_INVALID_ARG;
  const ZTFRAMEBUFFER* frame = CurrentFrame(camera);
  if (frame == nullptr) return KV_INVALID_BUFFER;
  const double time = ztCurrentFieldRecord(frame)->host_time;
  const double whole = std::floor(time);
  *seconds = time > 0 ? static_cast<uint32_t>(time) : 0;
  *microseconds = static_cast<uint32_t>((time - whole) * 1000000.0);
  return KV_OK;
}

}  // extern "C"
