// Frame processing of the legacy families through the camera's image
// processors: crop and shift, flat-field correction, demosaicing with white
// balance, gamma, sharpening and the colour matrix, and colour management.
// The families' Process handlers call com_ProcessFieldImage with the field,
// the caller's processing request and two image buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvProc/buffers/ImageBuffer.h"
#include "legacy/ztFrameBuffer.h"

struct ZTDEVICEHANDLE;
struct _CAMERA;
struct ZtModeRecord;
struct TGModeDescriptor;
class ImageProcessor;

// The caller's processing request.
struct ZtProcessRequest {
  uint64_t reserved_0;
  void* data;                  // 8: the field's data
  void* second_data;           // 16: used instead when flag bit 1 is set
  uint32_t flags;              // 24
  uint32_t horizontal[9];      // 28: four leading words, the image width, four trailing
  uint32_t vertical[9];        // 64: four leading words, the image height, four trailing
  uint32_t transport_width;    // 100
  uint32_t transport_height;   // 104
  uint32_t secondary[4];       // 108: offset x, offset y, downsampling x, downsampling y
  uint32_t source_format;      // 124: the intermediate pixel format
  uint32_t result_words[3];    // 128: width, height, line padding of the result
  uint32_t reserved_140;
  void* result;                // 144: where the result is
  uint32_t output_format;      // 152: the pixel format asked for
  uint32_t reserved_156;
  uint32_t frame_counter;      // 160
  uint8_t reserved_164[92];
};
static_assert(sizeof(ZtProcessRequest) == 256);
static_assert(offsetof(ZtProcessRequest, horizontal) == 28 &&
              offsetof(ZtProcessRequest, vertical) == 64 &&
              offsetof(ZtProcessRequest, secondary) == 108 &&
              offsetof(ZtProcessRequest, source_format) == 124 &&
              offsetof(ZtProcessRequest, result) == 144 &&
              offsetof(ZtProcessRequest, output_format) == 152);
constexpr uint32_t kZtProcessSecondData = 1u << 1;
// The other request flags of a family's processing: stop before the image
// processors, the bad pixels are corrected, only store the flags, and the
// features describe the active area.
constexpr uint32_t kZtProcessNoFinish = 1u << 0;
constexpr uint32_t kZtProcessCorrected = 1u << 2;
constexpr uint32_t kZtProcessStoreOnly = 1u << 3;
constexpr uint32_t kZtProcessActiveArea = 1u << 5;
// The request's input features: the words from `horizontal` to
// `source_format`.
static_assert(offsetof(ZtProcessRequest, horizontal) + sizeof(ZtInputImageFeatures) ==
              offsetof(ZtProcessRequest, source_format) + 4);
inline ZtInputImageFeatures* ztRequestFeatures(ZtProcessRequest* request) {
  return reinterpret_cast<ZtInputImageFeatures*>(&request->horizontal[0]);
}

// Runs the field's data through the camera's processors into the request:
// 0; 44 when a processor fails or the data bits do not fit; 203 for a pixel
// format not handled; 204 for a Bayer format asked of a camera without a
// mosaic; or the scratch buffer's allocation code. Sets the frame-processed
// flag on success.
[[nodiscard]] int32_t com_ProcessFieldImage(ZTDEVICEHANDLE* handle, _CAMERA* camera, const ZtFieldRecord* field,
                              ZtProcessRequest* request, uint32_t data_bits, ImageBuffer* input,
                              ImageBuffer* output);

// Describes the request's geometry to the buffer: plain (only the image
// width and height), total (the sums of each direction as the image size) or
// full (every word and both totals); then its secondary data. Answers the
// secondary data's result (1001 for a downsampling of 0).
[[nodiscard]] int32_t com_SetImageDimensions(ImageBuffer* buffer, const ZtProcessRequest* request, int32_t plain,
                               int32_t total);

// Places of the context's image processors the families run themselves:
// the bad-pixel correction (type 23) and the unpacker (type 24).
constexpr uint32_t kComBadPixelProcessor = 3;
constexpr uint32_t kComUnpackProcessor = 6;
// The context's image processor at `place` of its eight (null when none).
ImageProcessor* com_ProcessorAt(_CAMERA* camera, uint32_t place);
// Gives the processor its input and output buffers and runs it: true when
// all three steps succeed.
[[nodiscard]] bool com_RunProcessor(ImageProcessor* processor, ImageBuffer* input, ImageBuffer* output);
// "update_current_bpl" and a newline: the text the bad-pixel processor's
// "BadPixelsCorrection" parameter takes to rebuild its current list (the
// processor keeps the pointer, so the text lives as long as the process).
const char* com_BadPixelsUpdateText();

// The transport pixel format of a frame: its colour filter (0 monochrome, 1
// Bayer RG, 4 Bayer BG, 5 Bayer GR, 6 Bayer GB; another filter takes the
// monochrome formats), its bit depth (8, 10, 12 or 14) and whether it is
// packed (8 bits never are): the PFNC code, or the image-processing
// library's packed code 0x820fff0b (filter byte f, depth b). 0 for another
// depth.
[[nodiscard]] uint32_t com_PixelFormatOf(int32_t filter, uint32_t bits, bool packed);

// Brings the bad-pixel processor's geometry up to a frame's: binning B and
// skipping S of the mode row (dwBinX, dwSkpX; 0 counts as 1) make binning 1
// and decimation S when B is 1 and S > 1, else binning B and decimation 1; a
// changed decimation sets both binnings to 1 and both decimations to it, a
// changed binning both binnings to it and both decimations to 1, and the
// absolute offsets follow the features'. With `tell_each` the processor's
// "BadPixelsCorrection" hears com_BadPixelsUpdateText() after each of the
// three changes. True when anything changed.
[[nodiscard]] bool com_BringBadPixelGeometry(ImageProcessor* processor, const ZtModeRecord& row,
                               const ZtInputImageFeatures& features, bool tell_each);
// Sets the processor's parameter to `value` when it holds another: true
// when it changed.
[[nodiscard]] bool com_BringProcessorParam(ImageProcessor* processor, const char* name, double value);

// The opening of every family's Process: 20 without a context, 11 without
// the frame slot, the field or the processing record, then the frame record
// kept (com_EnsureFrameRecord: 15 without memory); 0 with the frame buffer
// and the request.
[[nodiscard]] int32_t com_OpenProcess(_CAMERA* camera, ZtFrameRecord** frame, const ZtFieldRecord* field,
                        void* request_record, ZTFRAMEBUFFER** record,
                        ZtProcessRequest** request);

// The steps of a family's Process handler that every family of the za line
// takes the same way.
typedef int32_t (*ComFeaturesFn)(_CAMERA* camera, ZtInputImageFeatures* features,
                                 TGModeDescriptor* set, uint32_t flags) __attribute__((warn_unused_result));
// A request for another frame than the last one: it takes the field's frame
// number and drops the unpacked, corrected and active-area flags.
void com_BeginFieldRequest(ZtProcessRequest* request, const ZtFieldRecord* field);
// Runs the camera's unpacking processor (place 6) from `packed` into
// `plain` with the request's image size: 0 or 44.
[[nodiscard]] int32_t com_RunUnpacker(_CAMERA* camera, const void* packed, void* plain,
                        const ZtProcessRequest* request, uint32_t packed_format,
                        uint32_t plain_format);
// Points `input` at the request's second buffer (the unpacked frame) and
// gives both buffers the request's image size.
void com_UseSecondBuffer(const ZtProcessRequest* request, ImageBuffer* input, ImageBuffer* output);
// Runs the bad-pixel processor in place on `input`: 0 or 44.
[[nodiscard]] int32_t com_CorrectInPlace(ImageProcessor* bad_pixels, ImageBuffer* input, ImageBuffer* output);
// The last step: with request flag 0x01 only the flags are stored;
// otherwise the features are taken again for the active area, the flags
// stored and the frame finished through com_ProcessFieldImage.
[[nodiscard]] int32_t com_FinishFieldRequest(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTFRAMEBUFFER* record,
                               ZtFieldRecord* field, ZtProcessRequest* request, uint32_t bits,
                               ImageBuffer* input, ImageBuffer* output, ComFeaturesFn features);
