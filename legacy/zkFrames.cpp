// The zk family's frames: the input-image features, the processing of a
// received frame through the camera's image processors and the frame
// records of the frame API.
//
// A zk frame is the region of its timing set: W x H pixels (zkFrameWidth /
// zkFrameHeight) of 8, 10, 12 or 14 bits. 8-bit frames come one byte a
// pixel; deeper frames come either packed (format bit 4: 16 pixels to 20, 24
// or 28 bytes), then the field record's unpack buffer takes them as 16-bit
// pixels, or unpacked, one little-endian word a pixel, which the frame code
// reads in place.
//
// The frame record of the plain and shading updates is one block: the
// 5376-byte header, then H + 2 lines of `pitch` bytes (W x 2 raised to a
// multiple of 128) from the first 128-byte boundary on. head.data points at
// the second of those lines; the first and the last one repeat the frame's
// first and last received lines.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFrames.h"
#include "legacy/comProcessing.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zkFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridge.h"
#include "platform/os_layer.h"

namespace {

// The timing set's mode flag the plain and shading updates refuse (the mode
// row's "dwRDO" bit 4: a second-bank record).
constexpr int32_t kRefusedModeFlag = 0x10;

// ---- depths and packing -----------------------------------------------------------------

// Whether frames of a depth are processed (8, 10, 12, 14).
[[nodiscard]] bool KnownDepth(uint32_t bits) { return com_PixelFormatOf(0, bits, false) != 0; }

[[nodiscard]] uint32_t Bits(const ZtFieldRecord* field) { return field->format & 0xF; }

// The frame came packed (header format bit 4); 8-bit data never is.
[[nodiscard]] bool IsPacked(const ZtFieldRecord* field) {
  return (field->format & kZkFormatPacked) != 0 && Bits(field) > 8;
}

// ---- the frame record ------------------------------------------------------------------

// A packed frame into the field's unpack buffer as W x H 16-bit pixels: 0,
// 15 without an unpack buffer that holds them. Other frames are left as
// they are (the frame code reads their payload).
[[nodiscard]] int32_t UnpackPacked(_CAMERA* camera, ZtFieldRecord* field, uint32_t width, uint32_t height) {
  if (!IsPacked(field) || height == 0) return KV_OK;
  const uint64_t bytes = uint64_t{width} * height * 2;
  if (field->unpacked == nullptr || field->data == nullptr) return KV_MEMORY_ALLOCATION;
  if (field->unpack_size != 0 && field->unpack_size < bytes) return KV_MEMORY_ALLOCATION;
  // The unpacker takes the destination's size from the field's image size.
  field->image_width = width;
  field->image_height = height;
  const int32_t unpacked = com_UnpackRawData(camera, field);
  return unpacked == KV_OK ? KV_OK : KV_CANT_PROCESS;
}

// Where the frame's samples are once unpacked: the unpack buffer of a
// packed frame, else the payload (bytes for 8 bits, 16-bit words above).
const void* SamplesOf(const ZtFieldRecord* field) {
  return IsPacked(field) ? static_cast<const void*>(field->unpacked)
                         : static_cast<const void*>(field->data);
}

// The plain and the shading update: the frame's lines into the record, each
// corrected by the shading tables when both are given.
[[nodiscard]] int32_t UpdateLines(_CAMERA* camera, ZtFrameRecord** slot, ZtFieldRecord* field,
                    const void* offsets, const void* gains) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (slot == nullptr || field == nullptr) return KV_INVALID_ARG;
  const TGModeDescriptor& d = field->descriptor;
  if ((d.row.dwRDO & kRefusedModeFlag) != 0) return KV_CANT_PROCESS;
  const uint32_t bits = Bits(field);
  if (!KnownDepth(bits)) return KV_CANT_PROCESS;
  const uint32_t width = zkFrameWidth(&d);
  const uint32_t height = zkFrameHeight(&d);
  const uint32_t pitch = com_FrameLinePitch(width);
  // The header, the lines and the room to reach the 128-byte boundary.
  const uint64_t size = kZtFrameBufferHeaderSize + (uint64_t{height} + 2) * pitch + 128;
  const int32_t ensured = com_EnsureFrameRecord(slot, size);
  if (ensured != KV_OK) return ensured;
  ZTFRAMEBUFFER* frame = ztFrameBufferOf(*slot);
  const int32_t unpacked = UnpackPacked(camera, field, width, height);
  if (unpacked != KV_OK) return unpacked;

  uint8_t* block = com_FrameLineBlock(frame);
  frame->head.data = reinterpret_cast<const uint16_t*>(block + pitch);
  com_DescribeFieldFrame(frame, field, width, height, pitch, 2);
  // Without lines the frame is not new (the context's new-frame flag).
  if (height == 0) {
    *ztctx::frame_is_bayer(camera) = 0;
    return KV_OK;
  }

  const bool bytes = bits == 8;
  uint32_t flags = bytes ? kComLinesBytes : 0;
  if (offsets != nullptr && gains != nullptr) flags |= kComLinesShading;
  // The count of lines copied is not needed: the copy stays within the
  // record's height + 2 lines.
  (void)com_CopyFrameLinesFlagged(block, pitch, height + 2, 1, SamplesOf(field), width, height,
                                  flags, static_cast<const uint16_t*>(offsets),
                                  static_cast<const uint16_t*>(gains));
  // The rows just above and below the frame are not read out: they repeat
  // the first and the last received line.
  std::memcpy(block, block + pitch, pitch);
  std::memcpy(block + uint64_t{height + 1} * pitch, block + uint64_t{height} * pitch, pitch);
  return KV_OK;
}

// ---- the processing --------------------------------------------------------------------

// The bad-pixel correction of the unpacked data in place, the processor's
// binning, decimation and offsets brought up to the frame's: 0 or 44.
[[nodiscard]] int32_t CorrectBadPixels(_CAMERA* camera, const TGModeDescriptor& d,
                         const ZtInputImageFeatures& features, ImageBuffer* input,
                         ImageBuffer* output) {
  ImageProcessor* bad_pixels = com_ProcessorAt(camera, kComBadPixelProcessor);
  if (bad_pixels == nullptr) return KV_CANT_PROCESS;
  // Whether the geometry changed is not needed: the updates it sent (each
  // told at once) are all the correction needs.
  (void)com_BringBadPixelGeometry(bad_pixels, d.row, features, true);
  return com_CorrectInPlace(bad_pixels, input, output);
}

// The packed payload through the unpacking processor into the request's
// second buffer: 0 or 44.
[[nodiscard]] int32_t UnpackForProcessing(_CAMERA* camera, const ZtFieldRecord* field,
                            ZtProcessRequest* request, uint32_t packed_format,
                            uint32_t plain_format) {
  const TGModeDescriptor& d = field->descriptor;
  const uint64_t bytes = uint64_t{zkFrameWidth(&d)} * zkFrameHeight(&d) * 2;
  if (request->second_data == nullptr || field->data == nullptr) return KV_CANT_PROCESS;
  if (field->unpack_size != 0 && field->unpack_size < bytes) return KV_CANT_PROCESS;
  return com_RunUnpacker(camera, field->data, request->second_data, request, packed_format,
                         plain_format);
}

}  // namespace

extern "C" {

int32_t zk_GetInputImageFeatures(_CAMERA* camera, ZtInputImageFeatures* features,
                                 TGModeDescriptor* descriptor, uint32_t flags) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (features == nullptr) return KV_INVALID_ARG;
  // Without a set: the current frame's, else the set the bridge made last
  // with the acquisition's packing.
  TGModeDescriptor current{};
  if (descriptor == nullptr) {
    ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
    const ZtFieldRecord* copy = ztCurrentFieldRecord(ztFrameBufferOf(state->current_frame));
    if (copy != nullptr) {
      current = copy->descriptor;
    } else {
      current = ztSalStateOf(camera)->current;
      current.packed_data = state->data_packing != 0 ? 1 : 0;
    }
    descriptor = &current;
  }
  const TGModeDescriptor& d = *descriptor;
  const ZtModeRecord& row = d.row;
  const auto u = [](int64_t value) { return value > 0 ? static_cast<uint32_t>(value) : 0u; };
  const uint32_t width = zkFrameWidth(&d);
  const uint32_t height = zkFrameHeight(&d);

  // The dark columns left and right of the active width (exchanged on a
  // mirrored set), the dark rows above and below the active height
  // (exchanged on a flipped one); the totals are the frame's size.
  uint32_t left = u(row.HblackL);
  uint32_t right = u(row.HblackR);
  if (d.horizontal_flip != 0) std::swap(left, right);
  uint32_t top = u(row.VblackT);
  uint32_t bottom = u(row.VblackB);
  if (d.vertical_flip != 0) std::swap(top, bottom);
  uint32_t* h = features->horizontal;
  uint32_t* v = features->vertical;
  std::fill(h, h + 9, 0u);
  std::fill(v, v + 9, 0u);
  h[1] = left;
  h[4] = u(int64_t{width} - left - right);
  h[7] = right;
  v[1] = top;
  v[4] = u(int64_t{height} - top - bottom);
  v[7] = bottom;
  features->total_width = width;
  features->total_height = height;

  // The image's place on the sensor from the mode's origin; the active
  // area's lies past the leading dark columns and rows.
  const int64_t bin_x = std::max(row.dwBinX, 1);
  const int64_t bin_y = std::max(row.dwBinY, 1);
  const bool active = (flags & kZtProcessActiveArea) != 0;
  const int64_t x = int64_t{d.offset_x} + (active ? left : 0);
  const int64_t y = int64_t{d.offset_y} + (active ? top : 0);
  features->absolute_x = u(row.Horigin + bin_x * x);
  features->absolute_y = u(row.Vorigin + bin_y * y);
  features->binning_x = static_cast<uint32_t>(bin_x);
  features->binning_y = static_cast<uint32_t>(bin_y);

  const uint32_t bits = d.effective_bits;
  if (!KnownDepth(bits)) return KV_CANT_PROCESS;
  const bool packed = d.packed_data != 0 && (flags & kZtProcessSecondData) == 0;
  features->pixel_format = com_PixelFormatOf(row.ztMosaic, bits, packed);
  return KV_OK;
}

int32_t zk_Process(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord** frame,
                   ZtFieldRecord* field, void* request_record) {
  ZTFRAMEBUFFER* record = nullptr;
  ZtProcessRequest* request = nullptr;
  const int32_t opened = com_OpenProcess(camera, frame, field, request_record, &record, &request);
  if (opened != KV_OK) return opened;

  // 1. The frame record with the frame's header fields and field copy.
  const TGModeDescriptor& d = field->descriptor;
  const uint32_t bits = Bits(field);
  const bool packed = IsPacked(field);
  com_DescribeFieldFrame(record, field, zkFrameWidth(&d), zkFrameHeight(&d), 0, bits == 8 ? 1 : 2);

  // 2. The request's buffers and features. An unpacked frame is its own
  // second buffer: its payload holds bytes (8 bits) or 16-bit words.
  request->data = const_cast<uint8_t*>(field->data);
  request->second_data =
      packed ? static_cast<void*>(field->unpacked) : const_cast<uint8_t*>(field->data);
  ZtInputImageFeatures* features = ztRequestFeatures(request);
  com_BeginFieldRequest(request, field);
  const int32_t described = zk_GetInputImageFeatures(camera, features, &field->descriptor,
                                                     request->flags);

  // 3. The processing formats.
  if (!KnownDepth(bits) || described != KV_OK) return KV_CANT_PROCESS;
  const int32_t filter = d.row.ztMosaic;
  const uint32_t packed_format = com_PixelFormatOf(filter, bits, true);
  const uint32_t plain_format = com_PixelFormatOf(filter, bits, false);
  ImageBuffer input;
  ImageBuffer output;
  const bool unpacked = (request->flags & kZtProcessSecondData) != 0;
  // Setting a format always answers OK (an unknown one is logged there).
  (void)input.SetFormat(packed && !unpacked ? packed_format : plain_format);
  (void)output.SetFormat(plain_format);

  // 4. The frame's black level.
  CameraFtbl& table = camera->camera_ftbl;
  if (table.CalculateBlackLevel != nullptr) table.CalculateBlackLevel(handle, camera, *frame);
  ztAcquisitionStateOf(camera)->black_level = static_cast<uint32_t>(record->head.black_level);

  // 5. Only the flags are asked for.
  if ((request->flags & kZtProcessStoreOnly) != 0) {
    record->field_flags = request->flags;
    return KV_OK;
  }

  // 6. The unpacked frame and its bad-pixel correction.
  if (!unpacked) {
    if (packed) {
      const int32_t plain =
          UnpackForProcessing(camera, field, request, packed_format, plain_format);
      if (plain != KV_OK) return plain;
    } else if (request->second_data == nullptr) {
      return KV_CANT_PROCESS;
    }
    request->flags |= kZtProcessSecondData;
    // Setting a format always answers OK; the features of a camera, features
    // and a descriptor that are there cannot fail.
    (void)input.SetFormat(plain_format);
    (void)zk_GetInputImageFeatures(camera, features, &field->descriptor, request->flags);
    com_UseSecondBuffer(request, &input, &output);
    const int32_t corrected = CorrectBadPixels(camera, d, *features, &input, &output);
    if (corrected != KV_OK) return corrected;
    request->flags |= kZtProcessCorrected;
  }

  // 7. Stop here, or finish through the image processors.
  return com_FinishFieldRequest(handle, camera, record, field, request, bits, &input, &output,
                                zk_GetInputImageFeatures);
}

int32_t zk_UpdateFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field) {
  return UpdateLines(camera, frame, field, nullptr, nullptr);
}

int32_t zk_UpdateFrameShading(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field,
                              const void* offsets, const void* gains) {
  // Without both tables the lines go in uncorrected.
  return UpdateLines(camera, frame, field, offsets, gains);
}

int32_t zk_UpdateBayerFrame(_CAMERA* camera, ZtFrameRecord** slot, ZtFieldRecord* field) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (slot == nullptr || field == nullptr) return KV_INVALID_ARG;
  const uint32_t bits = Bits(field);
  if (!KnownDepth(bits)) return KV_CANT_PROCESS;
  // The record is the 5376-byte header alone: the frame stays where it is.
  ZTFRAMEBUFFER* frame = com_HeaderOnlyFrameRecord(slot);
  if (frame == nullptr) return KV_MEMORY_ALLOCATION;
  const TGModeDescriptor& d = field->descriptor;
  const uint32_t width = zkFrameWidth(&d);
  const uint32_t height = zkFrameHeight(&d);
  const int32_t unpacked = UnpackPacked(camera, field, width, height);
  if (unpacked != KV_OK) return unpacked;
  // A line of the frame: its W samples of one byte (8 bits) or two.
  const uint32_t bytes_per_pixel = bits == 8 ? 1 : 2;
  frame->head.data = static_cast<const uint16_t*>(SamplesOf(field));
  com_DescribeFieldFrame(frame, field, width, height, width * bytes_per_pixel, bytes_per_pixel);
  *ztctx::frame_is_bayer(camera) = 1;
  return KV_OK;
}

}  // extern "C"
