// The frame handlers of the zf family line and the za line's ProcessFrame:
// the frame words handed to the caller, the plane extraction into the
// camera's plane buffer, the bitmap request's buffer and the bitmap
// retrieval from the camera's bitmap context.
#include "legacy/comFrames.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztHardwareInit.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// ---- the za line's flagged colour models ---------------------------------------------

constexpr uint32_t kFlaggedColorModels[] = {
#define ZA_COLOR_MODEL(code) com_ModelCodeOf(code),
#include "legacy/zaColorModels.def"
#undef ZA_COLOR_MODEL
    0};  // the closing 0 keeps the array non-empty; it is not counted
constexpr size_t kFlaggedColorModelCount =
    sizeof(kFlaggedColorModels) / sizeof(kFlaggedColorModels[0]) - 1;
static_assert(kFlaggedColorModelCount <= 7, "the za line flags at most seven models");

// ---- the frame buffer set -------------------------------------------------------------

ZTFRAMEBUFFER* FrameOf(_CAMERA* camera) {
  return ztFrameBufferOf(ztAcquisitionStateOf(camera)->current_frame);
}

[[nodiscard]] uint32_t U(int32_t value) { return static_cast<uint32_t>(value); }

// Words 1 to 19 of a frame request, as RetrieveFrame hands them; the Bayer
// and plane retrievals change a few of them afterwards.
void FillFrameWords(const ZTFRAMEBUFFER* frame, const ZtFieldRecord* record,
                    uint32_t words[19]) {
  const TGModeDescriptor& d = record->descriptor;
  const ZtModeRecord& row = d.row;
  const uint32_t pitch = frame->head.line_pitch;
  words[0] = d.offset_x;
  words[1] = d.width;
  words[2] = d.offset_y;
  words[3] = d.height;
  words[4] = U(row.dwBinX);
  words[5] = U(row.dwBinY);
  words[6] = U(row.dwFields);
  words[7] = record->x4;
  words[8] = U(row.ztMosaic);
  words[9] = U(row.dwRDO);
  words[10] = record->x5;
  words[11] = pitch / 2;
  words[12] = d.first_row;
  words[13] = d.lines_per_field;
  words[14] = U(row.dwBinX);
  words[15] = U(row.swBinY);
  words[16] = d.effective_bits;
  words[17] = U(row.ztMosaic);
  words[18] = frame->field_counter;
}

// Where a plane starts in the frame data: the planes of a line pair are the
// even and odd columns (the two halves of a line) of its even and odd lines.
[[nodiscard]] uint32_t PlaneStart(int32_t mosaic, uint32_t plane, uint32_t pitch) {
  const uint32_t half = pitch / 2;
  constexpr int32_t kRggb = 1;
  constexpr int32_t kBggr = 4;
  if (plane > 3) return 0;
  if (mosaic == kRggb) {
    const uint32_t starts[4] = {0, half, pitch, pitch + half};
    return starts[plane];
  }
  if (mosaic == kBggr) {
    const uint32_t starts[4] = {pitch + half, pitch, half, 0};
    return starts[plane];
  }
  return 0;
}

// Makes sure the camera's plane buffer holds `capacity` bytes; false (and
// no plane buffer) when it cannot.
[[nodiscard]] bool EnsurePlaneBuffer(ZtAcquisitionState* state, uint64_t capacity) {
  if (state->plane_buffer != nullptr && state->plane_capacity >= capacity) return true;
  free(state->plane_buffer);
  state->plane_buffer = nullptr;
  state->plane_capacity = 0;
  if (capacity > UINT32_MAX) return false;
  void* block = GlobalAlloc(GMEM_ZEROINIT, static_cast<size_t>(capacity));
  if (block == nullptr) return false;
  state->plane_buffer = block;
  state->plane_capacity = static_cast<uint32_t>(capacity);
  return true;
}

uint8_t* PlaneData(void* block) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) + kComPlaneHeaderSize;
  return reinterpret_cast<uint8_t*>((start + 127) & ~static_cast<uintptr_t>(127));
}

// The information area of a bitmap request: which of the context's output
// words D0 to D3 each of the twenty words receives.
constexpr uint8_t kInfoOrder[kZtFrameInfoWords] = {1, 0, 0, 0, 0, 0, 2, 3, 1, 0,
                                                   0, 1, 1, 0, 0, 1, 1, 0, 0, 1};

using ZtConvertFn = int32_t (*)(ZTGETBITMAP*, const ZtBitmapContext*);

}  // namespace

bool zaIsFlaggedColorModel(uint32_t model_code) {
  for (size_t i = 0; i < kFlaggedColorModelCount; ++i) {
    if (kFlaggedColorModels[i] == model_code) return true;
  }
  return false;
}

int32_t com_BuildFrameBitmapContext(_CAMERA* camera, const ZTFRAMEBUFFER* frame,
                                    int32_t decimation, int32_t model_flag) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (frame == nullptr) return KV_INVALID_BUFFER;
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  const ZtFilterRecord* filter = ztOutputFilterOf(camera);
  ZtProcessingOptions options{};
  std::memcpy(options.white_balance, filter->white_balance, sizeof(options.white_balance));
  std::memcpy(options.color_matrix, filter->color_matrix, sizeof(options.color_matrix));
  options.gamma[0] = filter->gamma[0];
  options.gamma[1] = filter->gamma[1];
  options.sharpness = filter->sharpness;
  options.decimation = decimation;
  options.format_word = 0;
  options.words[0] = state->contrast[0];
  options.words[1] = state->contrast[1];

  // The builds' answers differ on success (1 and 0); a failed allocation
  // leaves the slot empty, which the end answers. The frame is not null.
  switch (filter->output_format) {
    case 0:
      options.bytes_per_pixel = 8;
      (void)ztBuildBitmapContext(&state->bitmap_context, frame, &options);
      break;
    case 1:
      options.bytes_per_pixel = 8;
      (void)ztBuildColorBitmapContext(&state->bitmap_context, frame, &options, model_flag);
      break;
    case 2:
      options.bytes_per_pixel = 8;
      options.format_word = 4;
      (void)ztBuildColorBitmapContext(&state->bitmap_context, frame, &options, model_flag);
      break;
    case 3:
      options.bytes_per_pixel = 2;
      (void)ztBuildBitmapContext(&state->bitmap_context, frame, &options);
      break;
    default:
      return KV_INVALID_ARG;
  }
  return state->bitmap_context == nullptr ? KV_MEMORY_ALLOCATION : KV_OK;
}

extern "C" {

int32_t com_IsFrameComplete(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera) {
  if (camera == nullptr) return 0;
  const ZTFRAMEBUFFER* frame = FrameOf(camera);
  if (frame == nullptr) return 0;
  const int32_t fields = ztCurrentFieldRecord(frame)->descriptor.row.dwFields;
  // A record without a field count stands for a single-field frame.
  const uint32_t n = fields > 0 ? U(fields) : 1;
  return U(frame->current_field) % n == n - 1 ? 1 : 0;
}

int32_t com_RetrieveFrame(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, ZTGETFRAME* request) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (request == nullptr) return KV_INVALID_ARG;
  const ZTFRAMEBUFFER* frame = FrameOf(camera);
  if (frame == nullptr) return KV_INVALID_BUFFER;
  request->data = frame->head.data;
  FillFrameWords(frame, ztCurrentFieldRecord(frame), request->words);
  return KV_OK;
}

int32_t com_RetrieveFrameEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETFRAMEEX* request) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (request == nullptr) return KV_INVALID_ARG;
  const ZTFRAMEBUFFER* frame = FrameOf(camera);
  if (frame == nullptr) return KV_INVALID_BUFFER;
  int32_t result = KV_OK;
  if (camera->camera_ftbl.RetrieveFrame != nullptr) {
    // The slot fills the pointer and words 1 to 19, which both requests
    // share.
    ZTGETFRAME shared{};
    shared.data = request->data;
    std::memcpy(shared.words, request->words, sizeof(shared.words));
    result = camera->camera_ftbl.RetrieveFrame(handle, camera, &shared);
    request->data = shared.data;
    std::memcpy(request->words, shared.words, sizeof(shared.words));
  }
  const ZtModeRecord& row = ztCurrentFieldRecord(frame)->descriptor.row;
  request->words[19] = U(row.Horigin);
  request->words[20] = U(row.Vorigin);
  return result;
}

int32_t com_RetrieveFrameBayerEx(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera,
                                 ZTGETFRAMEEX* request) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (request == nullptr) return KV_INVALID_ARG;
  const ZTFRAMEBUFFER* frame = FrameOf(camera);
  if (frame == nullptr) return KV_INVALID_BUFFER;
  const ZtFieldRecord* record = ztCurrentFieldRecord(frame);
  const ZtModeRecord& row = record->descriptor.row;
  request->data = frame->head.data;
  FillFrameWords(frame, record, request->words);
  // 8-bit data has one byte per sample: its pitch in samples is its pitch
  // in bytes.
  if ((row.dwRDO & kZtRdo8Bit) != 0) request->words[11] = frame->head.line_pitch;
  request->words[19] = U(row.Horigin);
  request->words[20] = U(row.Vorigin);
  return KV_OK;
}

int32_t com_RetrieveFramePlaneEx(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera,
                                 ZTGETFRAMEEX* request, uint32_t plane) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (request == nullptr) return KV_INVALID_ARG;
  const ZTFRAMEBUFFER* frame = FrameOf(camera);
  if (frame == nullptr) return KV_INVALID_BUFFER;
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  const ZtFieldRecord* record = ztCurrentFieldRecord(frame);
  const TGModeDescriptor& d = record->descriptor;
  const uint64_t pitch = frame->head.line_pitch;
  const uint32_t lines = d.lines_per_field;
  // A decimated mode counts sensor lines per field, more than the frame
  // holds: the planes take only the lines the frame has.
  const uint32_t out_lines = std::min(lines, frame->head.height) / 2;
  const uint64_t out_pitch = pitch / 2;

  // The capacity follows the mode's total line count, but never less than
  // the lines copied; and the data's place (the first 128-byte boundary
  // after the header) always leaves room for the copy.
  const uint64_t total_lines = std::max<uint64_t>(d.row.total_lines > 0 ? U(d.row.total_lines) : 0,
                                                  lines);
  const uint64_t capacity =
      std::max<uint64_t>((2 * pitch + pitch * total_lines + 20736) / 4,
                         kComPlaneHeaderSize + 128 + out_lines * out_pitch);
  if (!EnsurePlaneBuffer(state, capacity)) return KV_MEMORY_ALLOCATION;
  uint8_t* output = PlaneData(state->plane_buffer);

  const ZtModeRecord& row = d.row;
  request->data = output;
  FillFrameWords(frame, record, request->words);
  request->words[0] = 0;
  request->words[1] = static_cast<uint32_t>(pitch / 4);
  request->words[2] = 0;
  request->words[3] = out_lines;
  request->words[11] = static_cast<uint32_t>(pitch / 4);
  request->words[13] = out_lines;

  const uint8_t* source = reinterpret_cast<const uint8_t*>(frame->head.data);
  if (source == nullptr) return KV_OK;
  source += PlaneStart(row.ztMosaic, plane, static_cast<uint32_t>(pitch));
  for (uint32_t line = 0; line < out_lines; ++line) {
    std::memcpy(output, source, static_cast<size_t>(out_pitch));
    output += out_pitch;
    source += 2 * pitch;
  }
  return KV_OK;
}

int32_t com_AllocBitmapBuffer(ZTGETBITMAP* request, const ZtBitmapContext* context,
                              uint32_t width, uint32_t height, uint32_t bytes_per_pixel) {
  if (request == nullptr || context == nullptr) return 0;
  if (request->decimation == 0) request->decimation = 1;
  const uint32_t decimation = request->decimation;
  const ZtFieldRecord* record = ztActiveFieldRecord(context);
  const uint32_t full_width = record->image_width;
  const uint32_t lines = record->active_lines > 0 ? U(record->active_lines) : 0;

  if (request->source_column > full_width || request->source_row > lines) {
    // A window that starts past the frame has no pixels.
    request->pitch = 0;
    request->rows = 0;
    request->width = 0;
    request->plane_height = 0;
    request->bytes_per_pixel = bytes_per_pixel;
    return 0;
  }
  const uint32_t w = std::min(width / decimation, full_width - request->source_column);
  const uint32_t h = std::min(height / decimation, lines - request->source_row);
  const uint32_t pitch = (w + 3) & ~3u;

  if (request->data != nullptr && request->width == w && request->plane_height == h &&
      request->pitch == pitch && request->rows == h &&
      request->bytes_per_pixel == bytes_per_pixel) {
    return 1;
  }
  request->pitch = pitch;
  request->rows = h;
  request->width = w;
  request->plane_height = h;
  request->bytes_per_pixel = bytes_per_pixel;
  KV_LOG(KV_DL_TRACE, "GlobalAlloc in chkBM\n");
  const uint64_t bytes =
      (static_cast<uint64_t>(h) + 2) * pitch * bytes_per_pixel & ~static_cast<uint64_t>(3);
  request->data = GlobalAlloc(GMEM_ZEROINIT, static_cast<size_t>(bytes));
  return request->data != nullptr ? 1 : 0;
}

int32_t com_RetrieveBitmapAdv(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera, ZTGETBITMAP* request,
                              ZTGETBITMAPOPT* options) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (request == nullptr || options == nullptr) return KV_INVALID_ARG;
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  const ZtBitmapContext* context = state->bitmap_context;
  if (context == nullptr) return KV_INVALID_BUFFER;
  const ZtFieldRecord* record = ztActiveFieldRecord(context);
  const bool alternative = state->alternative_geometry != 0;

  ZTGETBITMAP work = *request;
  uint32_t width = 0;
  uint32_t height = 0;
  if (options->words[0] == 0) {
    work.source_column = record->column_offset + (alternative ? 0 : record->column_origin);
    work.source_row = record->row_offset;
    width = record->window_width;
    height = record->window_height;
  } else {
    work.source_column = 0;
    work.source_row = 0;
    width = alternative ? record->alt_width : record->image_width;
    height = alternative ? record->alt_height : record->image_height;
  }

  const ZtFilterRecord* filter = ztOutputFilterOf(camera);
  const int32_t bits = filter->output_bits;
  const int32_t format = filter->output_format;
  const uint32_t bytes8 = U(bits) / 8;
  // The conversion and the bytes per pixel of the output: 8-bit output
  // takes the first converter, 16-bit output the second.
  ZtConvertFn convert8 = nullptr;
  ZtConvertFn convert16 = nullptr;
  uint32_t bytes_per_pixel = 0;
  if (options->words[2] != 0) {
    if (record->output_bytes_per_pixel == 2) {
      convert8 = ztConvertMono8;
      convert16 = ztConvertMono16;
      bytes_per_pixel = bytes8;
    } else if (record->output_bytes_per_pixel == 8) {
      convert8 = ztConvertColor8;
      convert16 = ztConvertColor16;
      bytes_per_pixel = bytes8;
    }
  } else if (format >= 0 && format < 3) {
    if (state->bitmap_format == 2) {
      convert8 = ztCopyPlanar8;
      convert16 = ztCopyPlanar16;
      bytes_per_pixel = 3 * U(bits) / 8;
    } else if (state->bitmap_format == 1) {
      convert8 = ztCopyPacked8;
      convert16 = ztCopyPacked16;
      bytes_per_pixel = 3 * U(bits) / 8;
    } else {
      convert8 = ztConvertGrey8;
      convert16 = ztConvertGrey16;
      bytes_per_pixel = U(bits) / 2;
    }
  } else if (format == 3) {
    convert8 = ztConvertMono8;
    convert16 = ztConvertMono16;
    bytes_per_pixel = bytes8;
  }

  if (convert8 != nullptr) {
    if (com_AllocBitmapBuffer(&work, context, width, height, bytes_per_pixel) == 0) {
      return KV_MEMORY_ALLOCATION;
    }
    if (bits == 8) {
      convert8(&work, context);
    } else if (bits == 16) {
      convert16(&work, context);
    } else {
      // The working copy is dropped: a buffer allocated into it is not the
      // caller's and goes with it.
      if (work.data != request->data) free(work.data);
      return KV_INVALID_ARG;
    }
  }

  if (work.data != request->data && request->data != nullptr) free(request->data);
  *request = work;
  request->sequence = context->sequence;
  request->frame_word = record->frame_word;
  for (size_t i = 0; i < kZtFrameInfoWords; ++i) request->info[i] = context->output[kInfoOrder[i]];
  return KV_OK;
}

int32_t za_ProcessFrame(ZTDEVICEHANDLE* /*handle*/, _CAMERA* camera) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  const ZTFRAMEBUFFER* frame = FrameOf(camera);
  if (frame == nullptr) return KV_INVALID_BUFFER;
  if (ztAcquisitionStateOf(camera)->frame_processed != 0) return KV_CANT_PROCESS;
  const int32_t model_flag =
      zaIsFlaggedColorModel(ztCameraIdentityOf(camera)->model_code) ? 1 : 0;
  return com_BuildFrameBitmapContext(camera, frame, ztCurrentFieldRecord(frame)->decimation,
                                     model_flag);
}

}  // extern "C"

void com_FreeFrameBuffers(_CAMERA* camera) {
  if (camera == nullptr) return;
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  ztFreeBitmapContext(&state->bitmap_context);
  std::free(state->plane_buffer);
  state->plane_buffer = nullptr;
  state->plane_capacity = 0;
}
