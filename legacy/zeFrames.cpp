// The ze family's frames: the input-image features, the processing of a
// received frame through the context's tap, bad-pixel and black-level
// processors, the frame record of the frame API and the bitmap retrieval.
//
// A ze frame is the window of its mode record copy: W x H 16-bit words
// (descriptor width and height) with the depth of the copy's effective bits
// (10, 12 or 14). A CCD read out by two or four taps sends its lines
// interleaved tap by tap: the mode row's CH_REV bit 6 (two taps: each line
// from both ends) or bit 7 (four taps: each line pair from the four
// corners) says so, and the tap processor gives the plain image back.
//
// The field's flags byte (the leader's block-id bits 48-55, kept in the
// field's format word above the depth) marks frames the camera sends as tap
// streams the frame update rebuilds: 0x40 four streams in one line, 0x80
// the same for a top and a bottom line in one double line.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "legacy/comFieldWorker.h"
#include "legacy/comFrames.h"
#include "legacy/comProcessing.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/zeFamily.h"
#include "legacy/zkFamily.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridge.h"

namespace {

// Places of the context's tap processor (type 21) and black-level
// processor (type 26) among its eight.
constexpr uint32_t kTapProcessor = 1;
constexpr uint32_t kBlackLevelProcessor = 5;

// The mode row's tap bits.
constexpr uint32_t kFourTapsBit = 0x80;
constexpr uint32_t kTwoTapsBit = 0x40;

// Taps of a mode row: 4, 2 or 1.
[[nodiscard]] uint32_t TapsOf(const ZtModeRecord& row) {
  if ((row.CH_REV & kFourTapsBit) != 0) return 4;
  if ((row.CH_REV & kTwoTapsBit) != 0) return 2;
  return 1;
}

// The tap codes of the processor's interleaved formats (bits 16-23): 1 a
// line from both ends, 3 a line pair from the four corners.
constexpr uint32_t kTwoTapFormats = 0x80010000;
constexpr uint32_t kFourTapFormats = 0x80030000;

// The arrangement byte (bits 8-15) of the interleaved formats by Bayer
// phase; -1 for a phase that has none.
[[nodiscard]] int32_t PhaseByte(uint32_t phase) {
  switch (phase) {
    case 0: return 0x00;  // mono
    case 1: return 0x04;  // RG
    case 4: return 0x01;  // BG
    case 5: return 0x03;  // GR
    case 6: return 0x02;  // GB
    default: return -1;
  }
}

// The mode record copy the features describe when none is given: the
// current frame's field copy, else the one the bridge made last.
TGModeDescriptor CurrentDescriptor(_CAMERA* camera) {
  ZtAcquisitionState* state = ztAcquisitionStateOf(camera);
  const ZtFieldRecord* copy = ztCurrentFieldRecord(ztFrameBufferOf(state->current_frame));
  return copy != nullptr ? copy->descriptor : ztSalStateOf(camera)->current;
}

// Whether the features leave dark columns or rows to measure.
[[nodiscard]] bool HasBlackArea(const ZtInputImageFeatures& f) {
  return f.horizontal[1] + f.horizontal[7] + f.vertical[1] + f.vertical[7] != 0;
}

// Runs the tap processor from the field's payload (interleaved, `tapped`)
// into `plain_data` (`plain`): 0 or 44.
[[nodiscard]] int32_t CombineTaps(_CAMERA* camera, const ZtFieldRecord* field, void* plain_data,
                    const ZtProcessRequest* request, uint32_t taps, uint32_t tapped,
                    uint32_t plain) {
  ImageProcessor* tap = com_ProcessorAt(camera, kTapProcessor);
  if (tap == nullptr || field->data == nullptr) return KV_CANT_PROCESS;
  // A number parameter every processor has, on a processor without a change
  // hook: setting it cannot fail.
  (void)tap->SetParamDouble("ProcessInputNumberImageTaps", taps);
  // The processor has no region switch of its own; the setting is refused
  // quietly there and the whole image is reordered.
  (void)tap->SetParamDouble("ProcessInputROIEnabled", 0);
  ImageBuffer input;
  ImageBuffer output;
  // Setting a format always answers OK (an unknown one is logged there); the
  // dimensions are set from a buffer and a request that are there.
  (void)input.SetFormat(tapped);
  (void)output.SetFormat(plain);
  input.data = const_cast<uint8_t*>(field->data);
  input.data_offset = 0;
  output.data = static_cast<uint8_t*>(plain_data);
  output.data_offset = 0;
  (void)com_SetImageDimensions(&input, request, 0, 0);
  (void)com_SetImageDimensions(&output, request, 0, 0);
  return com_RunProcessor(tap, &input, &output) ? KV_OK : KV_CANT_PROCESS;
}

// The bad-pixel correction in place, the processor's taps, binning,
// pattern and offsets brought up to the frame's first; one update of its
// current list after any change: 0 or 44.
[[nodiscard]] int32_t CorrectBadPixels(_CAMERA* camera, const ZtModeRecord& row,
                         const ZtInputImageFeatures& features, uint32_t taps, ImageBuffer* input,
                         ImageBuffer* output) {
  ImageProcessor* bad_pixels = com_ProcessorAt(camera, kComBadPixelProcessor);
  if (bad_pixels == nullptr) return KV_CANT_PROCESS;
  bool changed = com_BringProcessorParam(bad_pixels, "ProcessInputNumberImageTaps", taps);
  const bool geometry = com_BringBadPixelGeometry(bad_pixels, row, features, false);
  changed |= geometry;
  if (geometry) {
    // The vertical binning is the mode's own (the shared geometry takes
    // the horizontal one for both).
    changed |= com_BringProcessorParam(bad_pixels, "BinningVertical", features.binning_y);
    if (com_IsColorCamera(camera) != 0) {
      changed |= com_BringProcessorParam(bad_pixels, "BinningHorizontalPattern", 2);
    }
  }
  // The processor logs a list it could not update and goes on correcting
  // with the list it has; the frame is still delivered.
  if (changed) (void)bad_pixels->SetParamPointer("BadPixelsCorrection", com_BadPixelsUpdateText());
  return com_CorrectInPlace(bad_pixels, input, output);
}

// The black level of the combined frame in `input` into the context, the
// processor's taps (vertical x horizontal) those of the readout: 0 or 44.
[[nodiscard]] int32_t MeasureBlackLevel(_CAMERA* camera, uint32_t taps, ImageBuffer* input,
                          ImageBuffer* output) {
  ImageProcessor* black = com_ProcessorAt(camera, kBlackLevelProcessor);
  if (black == nullptr) return KV_CANT_PROCESS;
  // The tap counts are plain parameters of the black-level processor; the
  // level is read only after its run succeeded.
  (void)black->SetParamDouble("NumberVerticalTaps", taps == 4 ? 2 : 1);
  (void)black->SetParamDouble("NumberHorizontalTaps", taps == 1 ? 1 : 2);
  output->data = input->data;
  output->data_offset = input->data_offset;
  if (!com_RunProcessor(black, input, output)) return KV_CANT_PROCESS;
  double level = 0;
  // A parameter the processor always has; the level stays 0 otherwise.
  (void)black->GetParamDouble("ImageBlackLevelLeft", &level);
  ztAcquisitionStateOf(camera)->black_level = level > 0 ? static_cast<uint32_t>(level) : 0;
  return KV_OK;
}

// ---- the tap streams of the frame update ---------------------------------------------------

[[nodiscard]] uint16_t WordAt(const uint8_t* data, uint64_t index) {
  uint16_t value;
  std::memcpy(&value, data + index * 2, sizeof(value));
  return value;
}

// Four tap streams into an output line of `width` pixels: the W / 4 groups
// of `group` input pixels give at `picks` t0 (from the left end), t1 (from
// the right end), t2 (from the middle rightwards) and t3 (from the middle
// leftwards).
void RebuildLine(const uint8_t* in, uint16_t* out, uint32_t width, uint32_t group,
                 const uint32_t picks[4]) {
  const uint32_t s = width;  // the output line's pixels
  const uint32_t half = width / 2;
  for (uint32_t j = 0; j < width / 4; ++j) {
    const uint8_t* g = in + uint64_t{j} * group * 2;
    out[j] = WordAt(g, picks[0]);
    out[s / 2 + half - 1 - j] = WordAt(g, picks[1]);
    out[s / 2 + j] = WordAt(g, picks[2]);
    out[half - 1 - j] = WordAt(g, picks[3]);
  }
}

}  // namespace

extern "C" {

uint32_t ze_SelectInputPixelFormat(uint32_t bits, uint32_t phase, uint32_t taps) {
  if (bits != 10 && bits != 12 && bits != 14) return 0;
  const int32_t arrangement = PhaseByte(phase);
  if (arrangement < 0) return 0;
  switch (taps) {
    case 1:  // taps combined: the PFNC code of the phase and depth
      return com_PixelFormatOf(static_cast<int32_t>(phase), bits, false);
    case 2:
      return kTwoTapFormats | static_cast<uint32_t>(arrangement) << 8 | bits;
    case 4:
      return kFourTapFormats | static_cast<uint32_t>(arrangement) << 8 | bits;
    default:
      return 0;
  }
}

int32_t ze_GetInputImageFeatures(_CAMERA* camera, ZtInputImageFeatures* features,
                                 TGModeDescriptor* descriptor, uint32_t flags) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (features == nullptr) return KV_INVALID_ARG;
  TGModeDescriptor current{};
  if (descriptor == nullptr) {
    current = CurrentDescriptor(camera);
    descriptor = &current;
  }
  // The geometry is the zk family's (the window between the dark margins);
  // ze frames are never packed.
  const int32_t described =
      zk_GetInputImageFeatures(camera, features, descriptor, flags | kZtProcessSecondData);
  const ZtModeRecord& row = descriptor->row;
  // Once the taps are combined (request flag 2) the frame is plain.
  const uint32_t taps = (flags & kZtProcessSecondData) != 0 ? 1 : TapsOf(row);
  features->pixel_format = ze_SelectInputPixelFormat(
      descriptor->effective_bits, static_cast<uint32_t>(row.ztMosaic), taps);
  if (described != KV_OK || features->pixel_format == 0) return KV_CANT_PROCESS;
  return KV_OK;
}

int32_t ze_Process(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord** frame,
                   ZtFieldRecord* field, void* request_record) {
  ZTFRAMEBUFFER* record = nullptr;
  ZtProcessRequest* request = nullptr;
  const int32_t opened = com_OpenProcess(camera, frame, field, request_record, &record, &request);
  if (opened != KV_OK) return opened;

  // 1. The frame record with the frame's header fields and field copy.
  const TGModeDescriptor& d = field->descriptor;
  const uint32_t width = d.width;
  const uint32_t height = d.height;
  const uint32_t bits = d.effective_bits;
  com_DescribeFieldFrame(record, field, width, height, 0, 2);

  // 2. The features and the formats: the interleaved one of the taps in,
  // the plain one of the phase and depth out.
  request->data = const_cast<uint8_t*>(field->data);
  com_BeginFieldRequest(request, field);
  ZtInputImageFeatures* features = ztRequestFeatures(request);
  if (ze_GetInputImageFeatures(camera, features, &field->descriptor, request->flags) != KV_OK) {
    return KV_CANT_PROCESS;
  }
  const uint32_t taps = TapsOf(d.row);
  const uint32_t phase = static_cast<uint32_t>(d.row.ztMosaic);
  const uint32_t plain = ze_SelectInputPixelFormat(bits, phase, 1);
  const uint32_t tapped = ze_SelectInputPixelFormat(bits, phase, taps);
  const bool combined = (request->flags & kZtProcessSecondData) != 0;
  ImageBuffer input;
  ImageBuffer output;
  // Setting a format always answers OK (an unknown one is logged there).
  (void)input.SetFormat(combined ? plain : tapped);
  (void)output.SetFormat(plain);
  if ((request->flags & kZtProcessStoreOnly) != 0) {
    record->field_flags = request->flags;
    return KV_OK;
  }

  if (!combined) {
    // 3. The taps combined into the field's unpack buffer; a frame of one
    // tap is its own plain image.
    if (taps > 1) {
      const uint64_t bytes = uint64_t{width} * height * 2;
      if (field->unpacked == nullptr || field->unpack_size < bytes) {
        const int32_t room = comEnsureUnpackBuffer(field, bytes);
        if (room != KV_OK) return room;
      }
      const int32_t reordered =
          CombineTaps(camera, field, field->unpacked, request, taps, tapped, plain);
      if (reordered != KV_OK) return reordered;
      request->second_data = field->unpacked;
    } else {
      if (field->data == nullptr) return KV_CANT_PROCESS;
      request->second_data = const_cast<uint8_t*>(field->data);
    }
    request->flags |= kZtProcessSecondData;
    // Setting a format always answers OK (an unknown one is logged there).
    (void)input.SetFormat(plain);
    // The combined frame's features: without a plain format nothing after
    // this can process it.
    if (ze_GetInputImageFeatures(camera, features, &field->descriptor, request->flags) != KV_OK) {
      return KV_CANT_PROCESS;
    }
    com_UseSecondBuffer(request, &input, &output);

    // 4. The bad pixels.
    const int32_t corrected = CorrectBadPixels(camera, d.row, *features, taps, &input, &output);
    if (corrected != KV_OK) return corrected;
    request->flags |= kZtProcessCorrected;

    // 5. The black level from the dark margins.
    if (HasBlackArea(*features)) {
      const int32_t measured = MeasureBlackLevel(camera, taps, &input, &output);
      if (measured != KV_OK) return measured;
    }
  }

  // 6. Stop here (raw), or finish through the image processors.
  return com_FinishFieldRequest(handle, camera, record, field, request, bits, &input, &output,
                                ze_GetInputImageFeatures);
}

int32_t ze_UpdateFrame(_CAMERA* camera, ZtFrameRecord** slot, ZtFieldRecord* field) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (slot == nullptr || field == nullptr) return KV_INVALID_ARG;
  const TGModeDescriptor& d = field->descriptor;
  const uint32_t width = d.width;
  const uint32_t height = d.height;
  const uint32_t pitch = com_FrameLinePitch(width);
  // The header, H + 2 lines and the room to reach the 128-byte boundary.
  const uint64_t size = kZtFrameBufferHeaderSize + (uint64_t{height} + 2) * pitch + 128;
  const int32_t ensured = com_EnsureFrameRecord(slot, size);
  if (ensured != KV_OK) return ensured;
  ZTFRAMEBUFFER* frame = ztFrameBufferOf(*slot);
  uint8_t* block = com_FrameLineBlock(frame);
  frame->head.data = reinterpret_cast<const uint16_t*>(block + pitch);
  com_DescribeFieldFrame(frame, field, width, height, pitch, 2);
  // The recorded area of the bitmap retrieval is the image between the
  // dark margins; the whole sensor is the frame as read out.
  ZtInputImageFeatures features{};
  // Only the geometry is wanted here, which is filled for a camera and a
  // descriptor that are there, even when no pixel format fits.
  (void)ze_GetInputImageFeatures(camera, &features, &field->descriptor, kZtProcessSecondData);
  ZtFieldRecord* copy = ztCurrentFieldRecord(frame);
  copy->column_offset = features.horizontal[1];
  copy->row_offset = features.vertical[1];
  copy->window_width = features.horizontal[4];
  copy->window_height = features.vertical[4];
  *ztctx::frame_is_bayer(camera) = 0;
  if (height == 0 || width == 0 || field->data == nullptr) return KV_OK;

  uint8_t* first = block + pitch;
  const auto line = [&](uint32_t y) {
    return reinterpret_cast<uint16_t*>(first + uint64_t{y} * pitch);
  };
  const uint8_t* in = field->data;
  if ((field->format & kZeFieldTwoTapStreams) != 0) {
    // Each input line of W pixels: groups of four, one pixel of each tap.
    static constexpr uint32_t kPicks[4] = {0, 1, 2, 3};
    for (uint32_t y = 0; y < height; ++y) {
      RebuildLine(in + uint64_t{y} * width * 2, line(y), width, 4, kPicks);
    }
  } else if ((field->format & kZeFieldFourTapStreams) != 0) {
    // Each input line of 2W pixels: groups of eight, the top line h's taps
    // at 0, 1, 4, 5 and the bottom line's (2 x lines - 1 - h) at 2, 3, 6,
    // 7. Lines whose byte count is a multiple of 64 follow the same rules.
    static constexpr uint32_t kTop[4] = {0, 1, 4, 5};
    static constexpr uint32_t kBottom[4] = {2, 3, 6, 7};
    const uint32_t lines = height / 2;
    for (uint32_t h = 0; h < lines; ++h) {
      const uint8_t* pair = in + uint64_t{h} * width * 4;
      RebuildLine(pair, line(h), width, 8, kTop);
      RebuildLine(pair, line(2 * lines - 1 - h), width, 8, kBottom);
    }
  } else {
    // The camera defines no conversion for a field without tap streams;
    // we take it as plain lines of W pixels and copy them line by line.
    for (uint32_t y = 0; y < height; ++y) {
      std::memcpy(line(y), in + uint64_t{y} * width * 2, uint64_t{width} * 2);
    }
  }
  // The rows just above and below the frame repeat its first and last line.
  std::memcpy(block, block + pitch, pitch);
  std::memcpy(block + uint64_t{height + 1} * pitch, block + uint64_t{height} * pitch, pitch);
  return KV_OK;
}

int32_t ze_RetrieveBitmapAdv(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETBITMAP* bitmap,
                             ZTGETBITMAPOPT* option) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (bitmap == nullptr || option == nullptr) return KV_INVALID_ARG;
  if (ztAcquisitionStateOf(camera)->bitmap_context == nullptr) return KV_INVALID_BUFFER;
  // Every output of the family comes in the context's bit depth, also the
  // raw one the shared retrieval hands over unconverted.
  const int32_t bits = ztOutputFilterOf(camera)->output_bits;
  if (bits != 8 && bits != 16) return KV_INVALID_ARG;
  return com_RetrieveBitmapAdv(handle, camera, bitmap, option);
}

}  // extern "C"
