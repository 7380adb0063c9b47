// The za family's frames (and the zy family's two frame updates): the
// removal of the stream scrambler from a received frame, the unpacking of
// its packed pixels, the frame record the frame API reads, the processing of
// a frame through the camera's image processors, the input-image features
// and the per-packet frame hook.
//
// A za frame is the readout window of its timing set: W' x H' pixels
// (zaFrameWidth / zaFrameHeight) of 8, 10, 12 or 14 bits; 10 and 12 bits
// come packed (16 pixels to 20 or 24 bytes), 8 bits one byte a pixel and 14
// bits two bytes a pixel. Format bit 4 marks a payload still scrambled.
//
// The frame record of the updates is one block: the 5376-byte header, then
// H' + 2 lines of `pitch` bytes (W' x 2 raised to a multiple of 128) from the
// first 128-byte boundary on. The first of those lines is the row just above
// the readout window, the last one the row just below it; head.data points
// at the window's first line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFrames.h"
#include "legacy/comProcessing.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zaFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// The timing set's mode flag that the frame updates refuse (the mode row's
// "dwRDO" bit 4: a second-bank record).
constexpr int32_t kRefusedModeFlag = 0x10;

// ---- pixel formats ---------------------------------------------------------------------

// Whether the za stream's frames of a depth are processed (8, 10, 12, 14).
[[nodiscard]] bool KnownDepth(uint32_t bits) { return com_PixelFormatOf(0, bits, false) != 0; }

// The za stream packs 10 and 12 bits; 8 and 14 bits come a byte or two a
// pixel.
[[nodiscard]] bool IsPackedDepth(uint32_t bits) { return bits == 10 || bits == 12; }

// ---- geometry --------------------------------------------------------------------------

[[nodiscard]] uint32_t Bits(const ZtFieldRecord* field) { return field->format & 0xF; }

[[nodiscard]] uint32_t FieldCount(const ZtModeRecord& row) {
  return row.dwFields > 0 ? static_cast<uint32_t>(row.dwFields) : 0;
}

// The payload bytes of the field: as received, else as its timing set
// makes them.
[[nodiscard]] uint64_t PayloadBytes(const ZtFieldRecord* field) {
  if (field->data_bytes != 0) return field->data_bytes;
  return zaExpectedPayload(&field->descriptor);
}

// ---- the scrambler ---------------------------------------------------------------------

// The payload bytes the first packet of a frame carries after the header,
// even: the context's first-packet payload, else the packet size less the
// header.
[[nodiscard]] uint32_t FirstSegmentBytes(_CAMERA* camera) {
  const uint32_t first = *ztctx::za_first_packet_payload(camera);
  const uint32_t bytes = first != 0 ? first : zaPacketSize(camera) - kZaHeaderSize;
  return bytes & ~1u;
}

// Removes the scrambler from a scrambled field's payload in place, segment
// by segment as the packets carried it, each from the sequence's first word.
// Several slots see the same field (the frame update, then the processing):
// the field's format bit 4 is cleared once the payload is plain, so that a
// second slot does not scramble it again.
void DescrambleOnce(_CAMERA* camera, ZtFieldRecord* field) {
  if ((field->format & kZaFormatPacked) == 0 || field->data == nullptr) return;
  auto* data = const_cast<uint8_t*>(field->data);
  const uint64_t payload = PayloadBytes(field);
  const uint32_t packet = zaPacketSize(camera);
  uint64_t at = std::min<uint64_t>(FirstSegmentBytes(camera), payload);
  zaDescrambleSegment(data, static_cast<size_t>(at));
  while (at < payload) {
    const uint64_t segment = std::min<uint64_t>(packet, payload - at);
    zaDescrambleSegment(data + at, static_cast<size_t>(segment));
    at += segment;
  }
  field->format &= ~uint32_t{kZaFormatPacked};
}

// Unpacks the plain payload into the field's unpack buffer as W' x H' 16-bit
// pixels: 0, 15 without an unpack buffer that holds them, 44 for another
// depth.
[[nodiscard]] int32_t UnpackInto(ZtFieldRecord* field, uint32_t width, uint32_t height) {
  const uint32_t bits = Bits(field);
  if (!KnownDepth(bits)) return KV_CANT_PROCESS;
  const uint64_t pixels = uint64_t{width} * height;
  if (field->unpacked == nullptr || field->data == nullptr) return KV_MEMORY_ALLOCATION;
  if (field->unpack_size != 0 && field->unpack_size < pixels * 2) return KV_MEMORY_ALLOCATION;
  const uint64_t payload = PayloadBytes(field);
  if (bits == 14) {
    std::memcpy(field->unpacked, field->data, static_cast<size_t>(std::min(payload, pixels * 2)));
  } else {
    com_UnpackPixelGroups(bits, field->data, payload, field->unpacked, pixels);
  }
  return KV_OK;
}

// ---- the frame record ------------------------------------------------------------------

// What both frame updates do first: the record sized for H' + 2 lines of the
// frame's pitch, the payload descrambled (once) and, above 8 bits, unpacked.
struct PreparedFrame {
  ZTFRAMEBUFFER* frame;
  uint8_t* block;  // the record's first line
  uint32_t width;
  uint32_t height;
  uint32_t pitch;
  bool bytes;      // 8-bit samples, taken from the payload as they are
};
[[nodiscard]] int32_t PrepareLines(_CAMERA* camera, ZtFrameRecord** slot, ZtFieldRecord* field,
                     PreparedFrame* out) {
  const TGModeDescriptor& d = field->descriptor;
  const uint32_t bits = Bits(field);
  if (!KnownDepth(bits)) return KV_CANT_PROCESS;
  const uint32_t width = zaFrameWidth(&d);
  const uint32_t height = zaFrameHeight(&d);
  const uint32_t pitch = com_FrameLinePitch(width);
  const uint64_t size = kZtFrameBufferHeaderSize + (uint64_t{height} + 2) * pitch + 128;
  const int32_t ensured = com_EnsureFrameRecord(slot, size);
  if (ensured != KV_OK) return ensured;
  ZTFRAMEBUFFER* frame = ztFrameBufferOf(*slot);

  DescrambleOnce(camera, field);
  const bool bytes = bits == 8;
  if (!bytes && height > 0) {
    const int32_t unpacked = UnpackInto(field, width, height);
    if (unpacked != KV_OK) return unpacked;
  }
  uint8_t* block = com_FrameLineBlock(frame);
  *out = PreparedFrame{frame, block, width, height, pitch, bytes};
  return KV_OK;
}

// The frame update of za_UpdateFrame, za_UpdateFrameShading and
// zy_UpdateFrame: the plain, unpacked frame into the record's window lines,
// the rows around the window from the first line (profile applied) or
// cleared.
[[nodiscard]] int32_t UpdateLines(_CAMERA* camera, ZtFrameRecord** slot, ZtFieldRecord* field,
                    const void* offsets, const void* gains) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (slot == nullptr || field == nullptr) return KV_INVALID_ARG;
  if ((field->descriptor.row.dwRDO & kRefusedModeFlag) != 0) return KV_CANT_PROCESS;
  PreparedFrame p{};
  const int32_t prepared = PrepareLines(camera, slot, field, &p);
  if (prepared != KV_OK) return prepared;
  auto [frame, block, width, height, pitch, bytes] = p;
  frame->head.data = reinterpret_cast<const uint16_t*>(block + pitch);
  com_DescribeFieldFrame(frame, field, width, height, pitch, 2);
  // Without lines the frame is not new (the context's new-frame flag, the
  // byte the zf line calls frame_is_bayer).
  if (height == 0) {
    *ztctx::frame_is_bayer(camera) = 0;
    return KV_OK;
  }

  uint32_t flags = bytes ? kComLinesBytes : 0;
  if (offsets != nullptr && gains != nullptr) flags |= kComLinesShading;
  const void* source = bytes ? static_cast<const void*>(field->data) : field->unpacked;
  // The count of lines copied is not needed: the copy stays within the
  // record's height + 2 lines, and a field without data leaves them as they were.
  (void)com_CopyFrameLinesFlagged(block, pitch, height + 2, 1, source, width, height, flags,
                                  static_cast<const uint16_t*>(offsets),
                                  static_cast<const uint16_t*>(gains));
  // The row just above and the row just below the readout window: the
  // first received line once the profile is applied (the sensor's rows
  // there are not read out), cleared before.
  const bool applied = *ztctx::za_profile_applied(camera) != 0;
  for (const uint32_t line : {0u, height + 1}) {
    uint8_t* out = block + uint64_t{line} * pitch;
    if (applied) {
      std::memcpy(out, block + pitch, pitch);
    } else {
      std::memset(out, 0, pitch);
    }
  }
  return KV_OK;
}

// ---- the processing --------------------------------------------------------------------

// min(mean of the first line, mean of the first column) of the unpacked
// frame (integer means).
[[nodiscard]] uint32_t FirstLineColumnLevel(const void* data, uint32_t width, uint32_t height, bool bytes) {
  if (width == 0 || height == 0) return 0;
  const auto sample = [&](uint64_t index) -> uint64_t {
    return bytes ? static_cast<const uint8_t*>(data)[index]
                 : static_cast<const uint16_t*>(data)[index];
  };
  uint64_t line = 0;
  for (uint32_t x = 0; x < width; ++x) line += sample(x);
  uint64_t column = 0;
  for (uint32_t y = 0; y < height; ++y) column += sample(uint64_t{y} * width);
  return static_cast<uint32_t>(std::min(line / width, column / height));
}

// The bad-pixel correction of the unpacked data in place, the processor's
// geometry brought up to the frame's: 0 or 44.
[[nodiscard]] int32_t CorrectBadPixels(_CAMERA* camera, const TGModeDescriptor& d,
                         const ZtInputImageFeatures& features, ImageBuffer* input,
                         ImageBuffer* output) {
  ImageProcessor* bad_pixels = com_ProcessorAt(camera, kComBadPixelProcessor);
  if (bad_pixels == nullptr) return KV_CANT_PROCESS;

  bool changed = com_BringBadPixelGeometry(bad_pixels, d.row, features, false);
  // The active area: its start is the sum of the margins before it.
  const uint32_t* h = features.horizontal;
  const uint32_t* v = features.vertical;
  changed |= com_BringProcessorParam(bad_pixels, "ACTIVE_X",
                                     static_cast<double>(h[0]) + h[1] + h[2] + h[3]);
  changed |= com_BringProcessorParam(bad_pixels, "ACTIVE_Y",
                                     static_cast<double>(v[0]) + v[1] + v[2] + v[3]);
  changed |= com_BringProcessorParam(bad_pixels, "ACTIVE_W", h[4]);
  changed |= com_BringProcessorParam(bad_pixels, "ACTIVE_H", v[4]);
  // The processor logs a list it could not update and goes on correcting
  // with the list it has; the frame is still delivered.
  if (changed) (void)bad_pixels->SetParamPointer("BadPixelsCorrection", com_BadPixelsUpdateText());
  return com_CorrectInPlace(bad_pixels, input, output);
}

// The plain frame into the request's second buffer: 8 bits copied, 14 bits
// copied as 16-bit pixels, 10 and 12 bits through the unpacker: 0 or 44.
[[nodiscard]] int32_t UnpackForProcessing(_CAMERA* camera, ZtFieldRecord* field, ZtProcessRequest* request,
                            uint32_t packed_format, uint32_t plain_format) {
  const uint32_t bits = Bits(field);
  const TGModeDescriptor& d = field->descriptor;
  const uint64_t pixels = uint64_t{zaFrameWidth(&d)} * zaFrameHeight(&d);
  if (request->second_data == nullptr || field->data == nullptr) return KV_CANT_PROCESS;
  if (field->unpack_size != 0 && field->unpack_size < pixels * (bits == 8 ? 1 : 2)) {
    return KV_CANT_PROCESS;
  }
  if (!IsPackedDepth(bits)) {
    const uint64_t bytes = std::min(PayloadBytes(field), pixels * (bits == 8 ? 1 : 2));
    std::memcpy(request->second_data, field->data, static_cast<size_t>(bytes));
    return KV_OK;
  }
  return com_RunUnpacker(camera, field->data, request->second_data, request, packed_format,
                         plain_format);
}

// ---- the frame hook --------------------------------------------------------------------

// Bytes of one pixel group of a depth (the unit a packet may split).
[[nodiscard]] uint32_t GroupBytes(uint32_t bits) {
  switch (bits) {
    case 10:
      return 20;
    case 12:
      return 24;
    case 14:
      return 2;
    default:
      return 1;
  }
}

}  // namespace

extern "C" {

int32_t za_GetInputImageFeatures(_CAMERA* camera, ZtInputImageFeatures* features,
                                 TGModeDescriptor* descriptor, uint32_t flags) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (features == nullptr || descriptor == nullptr) return KV_INVALID_ARG;
  const TGModeDescriptor& d = *descriptor;
  const ZtModeRecord& row = d.row;
  const auto u = [](int64_t value) { return value > 0 ? static_cast<uint32_t>(value) : 0u; };
  const uint32_t width = zaFrameWidth(&d);
  const uint32_t height = zaFrameHeight(&d);

  // Four left margins, the active width, two right margins; four top, the
  // active height, three bottom. The active size is what the frame holds
  // between the margins, so that the totals are the frame's size.
  uint32_t* h = features->horizontal;
  h[0] = 0;
  h[1] = u(row.HblackL);
  h[2] = u(row.HgarbL);
  h[3] = u(row.HgapL);
  h[5] = u(row.HgapR);
  h[6] = u(row.HblackR);
  h[7] = 0;
  h[8] = 0;
  const uint32_t left = h[1] + h[2] + h[3];
  h[4] = u(int64_t{width} - left - h[5] - h[6]);
  uint32_t* v = features->vertical;
  v[0] = 0;
  v[1] = u(row.VblackT);
  v[2] = u(row.VgarbT);
  v[3] = u(row.VgapT);
  v[5] = u(row.VgapB);
  v[6] = u(row.VgarbB);
  v[7] = u(row.VblackB);
  v[8] = 0;
  const uint32_t top = v[1] + v[2] + v[3];
  v[4] = u(int64_t{height} - top - v[5] - v[6] - v[7]);
  uint32_t total_width = 0;
  uint32_t total_height = 0;
  for (int i = 0; i < 9; ++i) {
    total_width += h[i];
    total_height += v[i];
  }
  features->total_width = total_width;
  features->total_height = total_height;

  const int64_t bin_x = std::max(row.dwBinX, 1);
  const int64_t bin_y = std::max(row.dwBinY, 1);
  // The sensor start y: the mode's first active row.
  const int64_t start_y = d.first_row;
  if ((flags & kZtProcessActiveArea) != 0) {
    features->absolute_x = u(int64_t{left} * bin_x);
    features->absolute_y = u(start_y + bin_y * (int64_t{top} + d.offset_y));
  } else {
    features->absolute_x = 0;
    features->absolute_y = u(start_y + bin_y * d.offset_y);
  }
  features->binning_x = static_cast<uint32_t>(bin_x);
  features->binning_y = static_cast<uint32_t>(bin_y);

  const uint32_t bits = d.effective_bits;
  if (!KnownDepth(bits)) return KV_CANT_PROCESS;
  const bool packed = IsPackedDepth(bits) && (flags & kZtProcessSecondData) == 0;
  features->pixel_format = com_PixelFormatOf(row.ztMosaic, bits, packed);
  return KV_OK;
}

int32_t za_Process(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord** frame,
                   ZtFieldRecord* field, void* request_record) {
  ZTFRAMEBUFFER* record = nullptr;
  ZtProcessRequest* request = nullptr;
  const int32_t opened = com_OpenProcess(camera, frame, field, request_record, &record, &request);
  if (opened != KV_OK) return opened;

  // 1. The frame record with the frame's header fields and field copy.
  const TGModeDescriptor& d = field->descriptor;
  const uint32_t width = zaFrameWidth(&d);
  const uint32_t height = zaFrameHeight(&d);
  const uint32_t bits = Bits(field);

  // 2. The request's buffers and features.
  request->data = const_cast<uint8_t*>(field->data);
  request->second_data = field->unpacked;
  ZtInputImageFeatures* features = ztRequestFeatures(request);
  com_BeginFieldRequest(request, field);
  const int32_t described = za_GetInputImageFeatures(camera, features, &field->descriptor,
                                                     request->flags);

  // 3. The processing formats.
  if (!KnownDepth(bits) || described != KV_OK) return KV_CANT_PROCESS;
  const int32_t filter = d.row.ztMosaic;
  const uint32_t packed_format = com_PixelFormatOf(filter, bits, IsPackedDepth(bits));
  const uint32_t plain_format = com_PixelFormatOf(filter, bits, false);
  ImageBuffer input;
  ImageBuffer output;
  const bool unpacked = (request->flags & kZtProcessSecondData) != 0;
  // Setting a format always answers OK (an unknown one is logged there).
  (void)input.SetFormat(unpacked ? plain_format : packed_format);
  (void)output.SetFormat(plain_format);
  com_DescribeFieldFrame(record, field, width, height, 0, bits == 8 ? 1 : 2);

  // 5. Only the flags are asked for.
  if ((request->flags & kZtProcessStoreOnly) != 0) {
    record->field_flags = request->flags;
    return KV_OK;
  }

  // 6. The plain, unpacked frame and its bad-pixel correction.
  if (!unpacked) {
    DescrambleOnce(camera, field);
    const int32_t plain = UnpackForProcessing(camera, field, request, packed_format, plain_format);
    if (plain != KV_OK) return plain;
    request->flags |= kZtProcessSecondData;
    // Setting a format always answers OK; the features of a camera, features and
    // descriptor that are there cannot fail.
    (void)input.SetFormat(plain_format);
    (void)za_GetInputImageFeatures(camera, features, &field->descriptor, request->flags);
    ztAcquisitionStateOf(camera)->black_level =
        FirstLineColumnLevel(request->second_data, width, height, bits == 8);
    com_UseSecondBuffer(request, &input, &output);
    const int32_t corrected = CorrectBadPixels(camera, d, *features, &input, &output);
    if (corrected != KV_OK) return corrected;
    request->flags |= kZtProcessCorrected;
  }

  // 7. Stop here, or finish through the image processors.
  return com_FinishFieldRequest(handle, camera, record, field, request, bits, &input, &output,
                                za_GetInputImageFeatures);
}

int32_t za_UpdateFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field) {
  return UpdateLines(camera, frame, field, nullptr, nullptr);
}

int32_t za_UpdateFrameShading(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field,
                              const void* offsets, const void* gains) {
  // Without both tables the lines go in uncorrected.
  return UpdateLines(camera, frame, field, offsets, gains);
}

int32_t za_UpdateBayerFrame(_CAMERA* camera, ZtFrameRecord** slot, ZtFieldRecord* field) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (slot == nullptr || field == nullptr) return KV_INVALID_ARG;
  PreparedFrame p{};
  const int32_t prepared = PrepareLines(camera, slot, field, &p);
  if (prepared != KV_OK) return prepared;
  auto [frame, block, width, height, pitch, bytes] = p;
  const TGModeDescriptor& d = field->descriptor;
  frame->head.data = reinterpret_cast<const uint16_t*>(block);
  com_DescribeFieldFrame(frame, field, width, height, pitch, 2);

  // Line r at row r; the lines after the first field band (H' / fields
  // lines) one field count further down, within the record's lines.
  const uint32_t fields = std::max(FieldCount(d.row), 1u);
  const uint32_t band = height / fields;
  const uint32_t rows = height + 2;
  const void* source = bytes ? static_cast<const void*>(field->data) : field->unpacked;
  const bool applied = *ztctx::za_profile_applied(camera) != 0;
  const uint32_t half = width / 2;
  for (uint32_t r = 0; r < height; ++r) {
    const uint32_t row = r < band || fields == 1 ? r : r + fields;
    if (row >= rows) break;
    const void* line = bytes ? static_cast<const void*>(static_cast<const uint8_t*>(source) +
                                                         uint64_t{r} * width)
                             : static_cast<const void*>(static_cast<const uint16_t*>(source) +
                                                        uint64_t{r} * width);
    // The count of lines copied is not needed: the row is checked against the
    // record's lines above.
    (void)com_CopyFrameLinesFlagged(block, pitch, rows, row, line, width, 1,
                                    bytes ? kComLinesBytes : 0, nullptr, nullptr);
    // The two readout taps meet at the middle of the line: the last pixel
    // of the left half and the first of the right half take their inner
    // neighbours' values once the profile is applied.
    if (applied && half >= 2) {
      auto* out = reinterpret_cast<uint16_t*>(block + uint64_t{row} * pitch);
      out[half - 1] = out[half - 2];
      out[half] = out[half + 1];
    }
  }
  *ztctx::frame_is_bayer(camera) = 1;
  return KV_OK;
}

int32_t zy_UpdateFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field) {
  return UpdateLines(camera, frame, field, nullptr, nullptr);
}

int32_t zy_UpdateBayerFrame(_CAMERA* camera, ZtFrameRecord** slot, ZtFieldRecord* field) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (slot == nullptr || field == nullptr) return KV_INVALID_ARG;
  const uint32_t bits = Bits(field);
  if (!KnownDepth(bits)) return KV_CANT_PROCESS;
  ZTFRAMEBUFFER* frame = com_HeaderOnlyFrameRecord(slot);
  if (frame == nullptr) return KV_MEMORY_ALLOCATION;
  const TGModeDescriptor& d = field->descriptor;
  const bool scrambled = (field->format & kZaFormatPacked) != 0;
  // The frame is the received payload itself: it is made plain in place.
  DescrambleOnce(camera, field);
  const uint32_t bin = static_cast<uint32_t>(std::max(d.row.dwBinX, 1));
  const uint32_t width = zaFrameWidth(&d);
  const uint32_t height = zaFrameHeight(&d);
  if (bits == 14) {
    // Two bytes a pixel already: the payload is the frame.
    const uint32_t pitch = scrambled ? d.columns / bin * 2 : width * 2;
    frame->head.data = reinterpret_cast<const uint16_t*>(field->data);
    com_DescribeFieldFrame(frame, field, width, height, pitch, 2);
  } else {
    // 8 bits and the packed depths become 16-bit pixels in the field's
    // unpack buffer first, W' pixels a line.
    const int32_t unpacked = UnpackInto(field, width, height);
    if (unpacked != KV_OK) return unpacked;
    frame->head.data = field->unpacked;
    com_DescribeFieldFrame(frame, field, width, height, width * 2, 2);
  }
  *ztctx::frame_is_bayer(camera) = 1;
  return KV_OK;
}

int32_t za_WorkerFrameHook(_CAMERA* camera, void* field_record, void* packet_bytes) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  auto* field = static_cast<ZtFieldRecord*>(field_record);
  auto* packet = static_cast<uint8_t*>(packet_bytes);
  if (field == nullptr || packet == nullptr) return KV_INVALID_ARG;
  int32_t& number = *ztctx::last_packet_number(camera);
  uint32_t& carried = *ztctx::za_carry_bytes(camera);
  uint8_t* carry = ztctx::za_carry(camera);
  const uint32_t size = zaPacketSize(camera);
  const uint64_t payload = PayloadBytes(field);
  const uint64_t first = std::min<uint64_t>(FirstSegmentBytes(camera), payload);

  // The packet's place in the frame: the first one (after -16, the start
  // value, or a finished frame) carries the header and the first segment.
  number = number < 0 ? 0 : number + 1;
  uint8_t* data = packet;
  uint64_t before = 0;
  uint64_t bytes = first;
  if (number == 0) {
    data += kZaHeaderSize;
    carried = 0;
  } else {
    before = first + uint64_t(number - 1) * size;
    bytes = before < payload ? std::min<uint64_t>(size, payload - before) : 0;
  }
  if ((field->format & kZaFormatPacked) != 0) zaDescrambleSegment(data, bytes);

  // A pixel group the packet cuts: its bytes so far wait for the next
  // packet.
  const uint32_t group = GroupBytes(Bits(field));
  const uint64_t split = (carried + bytes) % group;
  if (split <= ztctx::za_carry_size) {
    if (split > bytes) {
      // The packet is shorter than the group: the carried bytes go on.
      std::memcpy(carry + carried, data, bytes);
    } else {
      std::memcpy(carry, data + bytes - split, split);
    }
    carried = static_cast<uint32_t>(split);
  }
  // The frame's last packet: the next one starts a frame.
  if (before + bytes >= payload) number = -16;
  // Where the pixels go in a frame is not this build's: nothing is placed.
  return KV_OK;
}

}  // extern "C"
