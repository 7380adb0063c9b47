// The zt family's frame processing and bitmaps: the bitmap record built from
// the camera's zt frame record, and the bitmap retrieval into the caller's
// request with its output buffer (chkBM).
//
// The bitmap record is the camera's bitmap context (ZtBitmapContext, freed by
// ztFreeBitmapContext / com_FreeFrameBuffers). It is built by the shared
// builder from a frame-buffer view of the zt frame, so that its samples are
// the frame's stored lines in natural column order (a zt line keeps the even
// columns in its first half and the odd ones in the second, which is the
// split layout the builder reads). Its active field record carries what the
// retrieval needs:
//   image_width / image_height    the whole sensor area the frame holds, in
//                                 sensor units (line length x lines x bin y)
//   window_width / window_height  the recorded area (description width and
//                                 height), in sensor units
//   column_offset / row_offset    where the recorded area starts in the
//                                 record: Hdummy + Horigin + HblackRight +
//                                 offset x columns and Vorigin x Fields /
//                                 bin y rows (the frame's absolute offsets)
//   descriptor.row.dwBinX/dwBinY  the binning; sizes divide by it
//   descriptor.row.ztMosaic       the mosaic code the colour builder used
//   x4                            the record's kind: 2 monochrome, 32 colour
//   format                        the data bits (12)
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztBitmap.h"
#include "legacy/ztFamily.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztFrameBuffer.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// The record's kinds.
constexpr uint32_t kKindMono = 2;
constexpr uint32_t kKindColour = 32;

// Mosaic codes of the bitmap builders (RGGB, BGGR, GBRG); 0 is monochrome.
constexpr int32_t kMosaicRggb = 1;
constexpr int32_t kMosaicBggr = 4;
constexpr int32_t kMosaicGbrg = 5;

[[nodiscard]] uint32_t AtLeastOne(uint32_t value) { return value == 0 ? 1 : value; }

// The mosaic code of a frame: 0 when the profile's Mosaic is "MONO" (or was
// never given) or the mode's sixth value names no colour filter; otherwise
// the sixth value, with the Bayer order the profile's Mosaic names.
[[nodiscard]] int32_t MosaicCodeOf(_CAMERA* camera, const ZtFieldDescription& description) {
  const char* text = ztctx::mosaic(camera);
  const uint32_t sixth = description.sixth_value;
  // An unset Mosaic is -1 (or nothing at all in a fresh context).
  if (std::memcmp(text, "MONO", 4) == 0 || std::memcmp(text, "\xFF\xFF\xFF\xFF", 4) == 0 ||
      text[0] == '\0' || sixth == 0) {
    return 0;
  }
  if (sixth == kMosaicRggb) {
    if (std::memcmp(text, "BGGR", 4) == 0) return kMosaicBggr;
    if (std::memcmp(text, "GBRG", 4) == 0) return kMosaicGbrg;
    return kMosaicRggb;
  }
  return static_cast<int32_t>(sixth);
}

ZtFieldRecord* ActiveRecord(ZtBitmapContext* context) {
  return &context->fields[static_cast<uint32_t>(context->active_field) % kZtFrameBufferFields];
}

// ---- chkBM ----------------------------------------------------------------------------
// Keeps one output buffer per caller request: a new one (zero-filled, the
// old one freed) only when the width rounded up to a multiple of 4, the
// height or the bytes per pixel change. False when it cannot allocate (the
// request then has no buffer).
[[nodiscard]] bool CheckBitmapBuffer(ZTGETBITMAP* request, uint32_t width, uint32_t height,
                       uint32_t bytes_per_pixel) {
  const uint32_t pitch = (width + 3) & ~3u;
  const bool fits = request->data != nullptr && request->pitch == pitch &&
                    request->rows == height && request->bytes_per_pixel == bytes_per_pixel;
  request->pitch = pitch;
  request->rows = height;
  request->width = width;
  request->plane_height = height;
  request->bytes_per_pixel = bytes_per_pixel;
  if (fits) return true;
  std::free(request->data);
  KV_LOG(KV_DL_TRACE, "GlobalAlloc in chkBM\n");
  request->data = GlobalAlloc(GMEM_ZEROINIT, size_t{pitch} * height * bytes_per_pixel);
  return request->data != nullptr;
}

// ---- conversions --------------------------------------------------------------------
// A record sample of `bits` data bits as an output value of `out_bits`: 8-bit
// output keeps the top eight data bits, 16-bit output moves the data bits to
// the top of the word.
[[nodiscard]] uint32_t Scale(uint32_t sample, uint32_t bits, uint32_t out_bits) {
  return bits >= out_bits ? sample >> (bits - out_bits) : sample << (out_bits - bits);
}

template <typename T>
void Store(uint8_t* out, size_t index, uint32_t value) {
  reinterpret_cast<T*>(out)[index] = static_cast<T>(value);
}

// Fills the request's rows from the record from (source_column, source_row)
// on: `channels` values per pixel (1: the sample or the luma; 4: blue, green,
// red, luma, a one-channel record giving its sample four times), each
// 8 or 16 bits; outside the record 0.
void Convert(ZTGETBITMAP* request, const ZtBitmapContext* context, uint32_t channels,
             uint32_t out_bits) {
  const ZtFieldRecord* record = ztActiveFieldRecord(context);
  const bool four_in = record->output_bytes_per_pixel != 2;
  const uint32_t bits = AtLeastOne(ztContextBitDepth(context));
  auto* out = static_cast<uint8_t*>(request->data);
  const uint64_t rows = static_cast<uint64_t>(std::max(context->rows, 0));
  const uint64_t width = static_cast<uint64_t>(std::max(context->width, 0));
  const auto* samples = reinterpret_cast<const uint8_t*>(context->samples);
  for (uint32_t i = 0; i < request->rows; ++i) {
    const uint64_t sy = uint64_t{request->source_row} + i;
    const auto* line = sy < rows
                           ? reinterpret_cast<const uint16_t*>(samples + sy * context->pitch)
                           : nullptr;
    for (uint32_t x = 0; x < request->pitch; ++x) {
      const uint64_t sx = uint64_t{request->source_column} + x;
      const bool inside = line != nullptr && sx < width;
      for (uint32_t c = 0; c < channels; ++c) {
        uint32_t value = 0;
        if (inside) {
          const uint32_t channel = channels == 1 ? 3 : c;
          value = four_in ? line[4 * sx + channel] : line[sx];
          value = Scale(value, bits, out_bits);
        }
        const size_t index = (size_t{i} * request->pitch + x) * channels + c;
        if (out_bits == 8) {
          Store<uint8_t>(out, index, value);
        } else {
          Store<uint16_t>(out, index, value);
        }
      }
    }
  }
}

}  // namespace

extern "C" {

// Builds the bitmap record from the camera's zt frame record: the whole
// frame (line length x lines) in natural column order, one column in every
// bin x (the frame's lines are binned already). A monochrome frame gives a
// record of one 16-bit sample per pixel (kind 2), a colour one four 16-bit
// channels per pixel (kind 32: blue, green, red, luma, from the frame's
// mosaic; see MosaicCodeOf). The samples keep their data bits (12); the
// retrieval scales them to the output. 0; 36 without a frame record; 44 when
// the frame holds Bayer data (woven lines, not the split layout); 15 without
// memory for the record (a record that fits is reused).
int32_t zt_ProcessFrame(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  ZtztFrameRecord* frame = ztztFrameOf(state->current_frame);
  if (frame == nullptr) return KV_INVALID_BUFFER;
  if (*ztctx::frame_is_bayer(camera) != 0) return KV_CANT_PROCESS;

  const ZtFieldDescription& d = frame->description;
  const uint32_t bin_x = AtLeastOne(d.bin_x);
  const uint32_t bin_y = AtLeastOne(d.bin_y);
  const uint32_t line_length = frame->head.width != 0 ? frame->head.width : d.line_length;
  const uint32_t lines = frame->head.height != 0 ? frame->head.height : d.lines_per_field;
  const int32_t mosaic = MosaicCodeOf(camera, d);
  const uint32_t kind = mosaic == 0 ? kKindMono : kKindColour;

  // The frame-buffer view the builder reads: the frame's head and one field
  // record describing the whole frame.
  auto view = std::make_unique<ZTFRAMEBUFFER>();
  std::memset(view.get(), 0, sizeof(ZTFRAMEBUFFER));
  view->head = frame->head;
  view->head.width = line_length;
  view->head.height = lines;
  if (view->head.line_pitch == 0) view->head.line_pitch = line_length * 2;
  view->field_counter = frame->field_number;
  view->current_field = 0;
  view->field_count = 1;
  ZtFieldRecord& record = view->fields[0];
  record.data = reinterpret_cast<const uint8_t*>(frame->head.data);
  record.field_counter = frame->field_number;
  record.format = d.data_bits != 0 ? d.data_bits : 12;
  record.descriptor.row.dwBinX = static_cast<int32_t>(bin_x);
  record.descriptor.row.dwBinY = static_cast<int32_t>(bin_y);
  record.descriptor.row.ztMosaic = mosaic;
  record.descriptor.row.dwFields = static_cast<int32_t>(d.fields);
  record.descriptor.mode_index = d.mode;
  record.descriptor.exposure_us = frame->head.exposure;
  record.descriptor.offset_x = d.offset_x;
  record.descriptor.width = d.width;
  record.descriptor.offset_y = d.offset_y;
  record.descriptor.height = d.height;
  record.x4 = kind;
  record.mosaic = mosaic;
  record.decimation = static_cast<int32_t>(bin_x);
  record.bitmap_width = static_cast<int32_t>(line_length);
  record.buffer_lines = static_cast<int32_t>(lines);
  record.active_lines = static_cast<int32_t>(lines);
  record.image_width = line_length;
  record.image_height = lines * bin_y;
  record.window_width = d.width * bin_x;
  record.window_height = d.height * bin_y;
  const int64_t fields = std::max<int32_t>(*ztctx::fields(camera), 0);
  record.column_offset = *ztctx::hdummy(camera) + static_cast<uint32_t>(std::max<int32_t>(
      *ztctx::horigin(camera), 0)) + *ztctx::hblack_right(camera) + d.offset_x;
  record.row_offset = static_cast<uint32_t>(
      std::max<int64_t>(*ztctx::vorigin(camera), 0) * fields / bin_y);
  record.frame_word = frame->further;

  ZtProcessingOptions options{};
  options.decimation = static_cast<int32_t>(bin_x);
  options.bytes_per_pixel = kind == kKindMono ? 2 : 8;
  if (ztBuildBitmapContext(&state->bitmap_context, view.get(), &options) == 15 ||
      state->bitmap_context == nullptr) {
    return KV_MEMORY_ALLOCATION;
  }
  return KV_OK;
}

// Hands the bitmap record to the caller's request. Option words:
//   word 0  non-zero: the whole sensor area the record holds (offsets 0);
//           0: the recorded area (the frame's absolute offsets, see above)
//   word 1  non-zero (with word 2 = 0): colour output, 4 values per pixel
//           (blue, green, red, luma; a monochrome record gives its sample
//           four times)
//   word 2  non-zero, or words 1 and 2 both 0: the record's own kind (2: one
//           value per pixel, 32: four; any other kind fills only the size
//           fields and hands no pixels)
//   word 3  copied into the request's frame_word
// Width and height are the chosen area's divided by the record's binning,
// clipped to the record. The output bit depth is the camera's output
// filter's (8 or 16): bytes per pixel are the values per pixel x bits / 8,
// 8-bit output keeping the top eight data bits and 16-bit output moving the
// data bits to the top of the word. 0; 36 without a bitmap record; 11 for
// another bit depth (nothing allocated); 15 when the buffer cannot be
// allocated. The caller frees the buffer (free() / ztFreeBitmap).
int32_t zt_RetrieveBitmapAdv(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, ZTGETBITMAP* bitmap,
                             ZTGETBITMAPOPT* options) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (bitmap == nullptr || options == nullptr) return KV_INVALID_ARG;
  ZtBitmapContext* context = ztAcquisitionStateOf(camera)->bitmap_context;
  if (context == nullptr) return KV_INVALID_BUFFER;
  const int32_t out_bits = ztOutputFilterOf(camera)->output_bits;
  if (out_bits != 8 && out_bits != 16) return KV_INVALID_ARG;

  const ZtFieldRecord* record = ActiveRecord(context);
  const uint32_t bin_x = AtLeastOne(static_cast<uint32_t>(record->descriptor.row.dwBinX));
  const uint32_t bin_y = AtLeastOne(static_cast<uint32_t>(record->descriptor.row.dwBinY));
  const bool whole = options->words[0] != 0;
  const uint32_t column = whole ? 0 : record->column_offset;
  const uint32_t row = whole ? 0 : record->row_offset;
  uint32_t width = (whole ? record->image_width : record->window_width) / bin_x;
  uint32_t height = (whole ? record->image_height : record->window_height) / bin_y;
  const uint32_t record_width = static_cast<uint32_t>(std::max(context->width, 0));
  const uint32_t record_rows = static_cast<uint32_t>(std::max(context->rows, 0));
  width = column >= record_width ? 0 : std::min(width, record_width - column);
  height = row >= record_rows ? 0 : std::min(height, record_rows - row);

  uint32_t channels = 0;
  if (options->words[2] == 0 && options->words[1] != 0) {
    channels = 4;
  } else if (record->x4 == kKindMono) {
    channels = 1;
  } else if (record->x4 == kKindColour) {
    channels = 4;
  }
  const uint32_t bytes_per_pixel = channels * static_cast<uint32_t>(out_bits) / 8;

  bitmap->source_column = column;
  bitmap->source_row = row;
  bitmap->sequence = context->sequence;
  bitmap->frame_word = options->words[3];
  if (channels == 0) {
    // A kind without a conversion: the sizes only.
    bitmap->pitch = (width + 3) & ~3u;
    bitmap->rows = height;
    bitmap->width = width;
    bitmap->plane_height = height;
    bitmap->bytes_per_pixel = 0;
    return KV_OK;
  }
  if (!CheckBitmapBuffer(bitmap, width, height, bytes_per_pixel)) return KV_MEMORY_ALLOCATION;
  Convert(bitmap, context, channels, static_cast<uint32_t>(out_bits));
  return KV_OK;
}

}  // extern "C"
