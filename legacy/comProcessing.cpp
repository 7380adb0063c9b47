// Frame processing of the legacy families through the camera's image
// processors. The field's data goes through crop and shift, then optionally
// flat-field correction; demosaiced formats then go through the demosaic
// processor (white balance, gamma, sharpening, colour matrix) and optionally
// colour management. Results land in the context's processing scratch
// buffer, which only ever grows.
#include "legacy/comProcessing.h"

#include <algorithm>
#include <string>

#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"
#include "Include/kvFAPI/kvApiCodes.h"
#include "kvApi/kv3Pfnc.h"
#include "legacy/comFrames.h"
#include "legacy/comModeRecord.h"
#include "legacy/comStuff.h"
#include "legacy/w5api.h"
#include "legacy/ztAcquisition.h"
#include "legacy/ztFamilyContext.h"

namespace {

// Places of the processors in the context (see kContextProcessorTypes).
constexpr uint32_t kDemosaicProcessor = 0;
constexpr uint32_t kCropProcessor = 2;
constexpr uint32_t kFlatFieldProcessor = 4;
constexpr uint32_t kColourProcessor = 7;

// What a requested format asks for: bytes per pixel of the scratch buffer
// (0: not handled), the format produced, whether it is demosaiced and
// whether it is a Bayer format.
struct FormatClass {
  uint32_t bytes_per_pixel;
  uint32_t output_format;
  bool demosaic;
  bool bayer;
};

FormatClass Classify(uint32_t format) {
  if (format == kKv3PfncMono8) return {1, format, false, false};
  if (format == kKv3PfncMono10 || format == kKv3PfncMono12 || format == kKv3PfncMono14) return {2, format, false, false};
  if (format >= kKv3PfncBayerGR8 && format <= kKv3PfncBayerBG8) return {1, format, false, true};
  if ((format >= kKv3PfncBayerGR10 && format <= kKv3PfncBayerBG10) ||
      (format >= kKv3PfncBayerGR12 && format <= kKv3PfncBayerBG12) ||
      (format >= kKv3PfncBayerGR14 && format <= kKv3PfncBayerBG14)) {
    return {2, format, false, true};
  }
  switch (format) {
    case kKv3PfncRGB8:
    case kKv3PfncBGR8:
      return {3, kKv3PfncBGR8, true, false};
    case kKv3PfncRGB8Planar:
      return {3, kKv3PfncRGB8Planar, true, false};
    case kKv3PfncBGRa8:
      return {4, kKv3PfncBGRa8, true, false};
    case kKv3PfncRGB16Planar:
      return {6, kKv3PfncRGB16Planar, true, false};
    case kKv3PfncRGB16:
    case kKv3PfncBGR16:
      return {6, kKv3PfncBGR16, true, false};
    case kKv3PfncBGRa16:
      return {8, kKv3PfncBGRa16, true, false};
    default:
      return {0, 0, false, false};
  }
}

// A camera with a Bayer mosaic: the mode's ztMosaic is 1 or 3 to 6.
[[nodiscard]] bool IsColourField(const ZtFieldRecord* field) {
  if (field == nullptr) return false;
  const int32_t mosaic = field->descriptor.row.ztMosaic;
  return mosaic == 1 || (mosaic >= 3 && mosaic <= 6);
}

// BayerRG of the data bits; 0 for bits that have none.
[[nodiscard]] uint32_t BayerRGOfBits(uint32_t data_bits) {
  const int column = Kv3PfncDepthColumn(data_bits);
  return column < 0 ? 0 : kKv3PfncByCfa[kKv3CfaRggb][column];
}

// Makes the scratch buffer hold at least `size` bytes; a larger one is kept.
[[nodiscard]] int32_t GrowScratch(_CAMERA* camera, uint64_t size, uint8_t** data) {
  ComContextState* state = comStateOf(camera);
  if (size > UINT32_MAX) return KV_MEMORY_ALLOCATION;
  if (state->process_buffer == nullptr || state->process_buffer_size < size) {
    const int32_t result = com_AllocProcessBuffer(camera, static_cast<uint32_t>(size));
    if (result != KV_OK) return result;
  }
  *data = static_cast<uint8_t*>(state->process_buffer);
  return KV_OK;
}

// Attaches the buffers and runs the processor: KV_OK or KV_CANT_PROCESS.
[[nodiscard]] int32_t Run(ImageProcessor* processor, ImageBuffer* input, ImageBuffer* output) {
  return com_RunProcessor(processor, input, output) ? KV_OK : KV_CANT_PROCESS;
}

// The demosaic processor's parameters from the camera's output settings:
// true when the processor took every one it has (a refused one would leave
// the colours of the settings before).
[[nodiscard]] bool SetDemosaicParameters(ImageProcessor* demosaic, _CAMERA* camera) {
  const ZtFilterRecord* filter = ztOutputFilterOf(camera);
  bool taken = true;
  auto set = [&](const char* name, double value) {
    if (demosaic->SetParamDouble(name, value) != KVPR_OK) taken = false;
  };
  set("WhiteBalanceGainRed", filter->white_balance[0]);
  set("WhiteBalanceGainGreen", filter->white_balance[1]);
  set("WhiteBalanceGainBlue", filter->white_balance[2]);
  set("GammaCorrectionIntensity", filter->gamma[0]);
  set("GammaCorrectionColor", filter->gamma[1]);
  set("SharpeningStrength", filter->sharpness);
  for (int i = 0; i < 16; ++i) set(kColorCorrectionMatrixNames[i], filter->color_matrix[i]);
  // No stage of this library has an input area switch: the set is refused
  // and changes nothing (the stage always works on its input's active area).
  (void)demosaic->SetParamDouble("ProcessInputROIEnabled", 1.0);
  set("ImageBlackLevel", static_cast<double>(ztAcquisitionStateOf(camera)->black_level));
  return taken;
}

}  // namespace

int32_t com_SetImageDimensions(ImageBuffer* buffer, const ZtProcessRequest* request, int32_t plain,
                               int32_t total) {
  if (buffer == nullptr || request == nullptr) return KVPR_INVALID_ARG;
  const uint32_t* h = request->horizontal;
  const uint32_t* v = request->vertical;
  ImageBufferDimensions d{};
  if (plain != 0) {
    d.ActiveAreaWidth = static_cast<int32_t>(h[4]);
    d.ActiveAreaHeight = static_cast<int32_t>(v[4]);
  } else if (total != 0) {
    uint32_t width = 0;
    uint32_t height = 0;
    for (int i = 0; i < 9; ++i) {
      width += h[i];
      height += v[i];
    }
    d.ActiveAreaWidth = static_cast<int32_t>(width);
    d.ActiveAreaHeight = static_cast<int32_t>(height);
  } else {
    d.Area1Left = static_cast<int32_t>(h[0]);
    d.Area2Left = static_cast<int32_t>(h[1]);
    d.Area3Left = static_cast<int32_t>(h[2]);
    d.Area4Left = static_cast<int32_t>(h[3]);
    d.ActiveAreaWidth = static_cast<int32_t>(h[4]);
    d.Area4Right = static_cast<int32_t>(h[5]);
    d.Area3Right = static_cast<int32_t>(h[6]);
    d.Area2Right = static_cast<int32_t>(h[7]);
    d.Area1Right = static_cast<int32_t>(h[8]);
    d.Area1Top = static_cast<int32_t>(v[0]);
    d.Area2Top = static_cast<int32_t>(v[1]);
    d.Area3Top = static_cast<int32_t>(v[2]);
    d.Area4Top = static_cast<int32_t>(v[3]);
    d.ActiveAreaHeight = static_cast<int32_t>(v[4]);
    d.Area4Bottom = static_cast<int32_t>(v[5]);
    d.Area3Bottom = static_cast<int32_t>(v[6]);
    d.Area2Bottom = static_cast<int32_t>(v[7]);
    d.Area1Bottom = static_cast<int32_t>(v[8]);
  }
  // The buffer refuses totals that differ from the sums of the words, so
  // the totals always are those sums: in the plain and total forms they
  // equal the image size set.
  uint32_t width_sum = 0;
  uint32_t height_sum = 0;
  for (int i = 0; i < 9; ++i) {
    width_sum += h[i];
    height_sum += v[i];
  }
  if (plain != 0) {
    width_sum = h[4];
    height_sum = v[4];
  }
  d.TotalWidth = static_cast<int32_t>(width_sum);
  d.TotalHeight = static_cast<int32_t>(height_sum);
  d.LinePadding = 0;
  // A window the buffer refuses (logged there) leaves the dimensions it had:
  // the families' requests whose words the buffer reads otherwise (an image
  // word of 0 beside border words) are processed with those, as they always
  // were. The answer stays the secondary data's, as documented.
  (void)buffer->SetDimensions(&d);

  SecondaryDataInfo secondary{};
  // Reading into a record given cannot fail.
  (void)buffer->GetSecondaryDataInfo(&secondary);
  secondary.DownsamplingX = static_cast<float>(request->secondary[2]);
  secondary.DownsamplingY = static_cast<float>(request->secondary[3]);
  secondary.AbsoluteOffsetX = request->secondary[0];
  secondary.AbsoluteOffsetY = request->secondary[1];
  return buffer->SetSecondaryDataInfo(&secondary);
}

int32_t com_ProcessFieldImage(ZTDEVICEHANDLE*, _CAMERA* camera, const ZtFieldRecord* field,
                              ZtProcessRequest* request, uint32_t data_bits, ImageBuffer* input,
                              ImageBuffer* output) {
  if (camera == nullptr || request == nullptr || input == nullptr || output == nullptr) {
    return KV_CANT_PROCESS;
  }
  ZtAcquisitionState* acquisition = ztAcquisitionStateOf(camera);
  acquisition->frame_processed = 0;

  // 1. What the requested format asks for.
  const FormatClass wanted = Classify(request->output_format);
  if (wanted.bytes_per_pixel == 0) return KV_PROC_INPUT_FORMAT_UNSUPPORTED;
  const bool colour = IsColourField(field);
  if (wanted.bayer && !colour) return KV_PROC_OUTPUT_FORMAT_UNSUPPORTED;
  ImageProcessor* crop = com_ProcessorAt(camera, kCropProcessor);
  ImageProcessor* demosaic = com_ProcessorAt(camera, kDemosaicProcessor);
  if (crop == nullptr || (wanted.demosaic && demosaic == nullptr)) return KV_CANT_PROCESS;
  if (wanted.demosaic && !colour) {
    // Monochrome data is demosaiced as if it had a BayerRG mosaic.
    const uint32_t bayer = BayerRGOfBits(data_bits);
    if (bayer == 0) return KV_CANT_PROCESS;
    request->source_format = bayer;
  }
  const uint64_t width = request->horizontal[4];
  const uint64_t height = request->vertical[4];
  const uint64_t raw_size = uint64_t{wanted.bytes_per_pixel} * (width + 16) * height;

  // 2. The field's data.
  input->data = static_cast<uint8_t*>((request->flags & kZtProcessSecondData) != 0
                                          ? request->second_data
                                          : request->data);
  input->data_offset = 0;
  // Setting a format cannot fail: an unknown one keeps the old pixel size.
  (void)input->SetFormat(request->source_format);
  // Its answer is the secondary data's: 1001 for the downsampling of 0 most
  // requests carry, which the processing never depended on (nor on a
  // window the buffer refused, see com_SetImageDimensions).
  (void)com_SetImageDimensions(input, request, 0, 0);

  // 3. Crop and shift: into the scratch buffer, or in place ahead of the
  // demosaicing.
  if (crop->SetInputBuffer(input) != KVPR_OK) return KV_CANT_PROCESS;
  if (wanted.demosaic) {
    output->data = input->data;
    (void)output->SetFormat(input->pixel_format);  // setting a format cannot fail
  } else {
    uint8_t* scratch = nullptr;
    const int32_t grown = GrowScratch(camera, raw_size, &scratch);
    if (grown != KV_OK) return grown;
    output->data = scratch;
    (void)output->SetFormat(wanted.output_format);  // setting a format cannot fail
  }
  output->data_offset = 0;
  (void)com_SetImageDimensions(output, request, 1, 0);  // as above
  if (crop->SetOutputBuffer(output) != KVPR_OK) return KV_CANT_PROCESS;
  if (crop->ProcessImage() != KVPR_OK) return KV_CANT_PROCESS;

  // 4. Flat-field correction in place; a refused input keeps its own code.
  if (*ztctx::extension_1402(camera) != 0) {
    ImageProcessor* flat_field = com_ProcessorAt(camera, kFlatFieldProcessor);
    if (flat_field == nullptr) return KV_CANT_PROCESS;
    const int32_t accepted = flat_field->SetInputBuffer(output);
    if (accepted != KVPR_OK) return accepted;
    if (flat_field->SetOutputBuffer(output) != KVPR_OK) return KV_CANT_PROCESS;
    if (flat_field->ProcessImage() != KVPR_OK) return KV_CANT_PROCESS;
  }

  // 5-6. Demosaicing from the cropped data into the scratch buffer, then
  // colour management in place.
  if (wanted.demosaic) {
    ImageBufferDimensions cropped{};
    // Reading into a record given, and setting a format, cannot fail.
    (void)output->GetDimensions(&cropped);
    if (input->SetDimensions(&cropped) != KVPR_OK) return KV_CANT_PROCESS;
    input->data = output->data;
    input->data_offset = output->data_offset;
    (void)input->SetFormat(output->pixel_format);
    if (demosaic->SetInputBuffer(input) != KVPR_OK) return KV_CANT_PROCESS;

    uint8_t* scratch = nullptr;
    const int32_t grown = GrowScratch(camera, raw_size, &scratch);
    if (grown != KV_OK) return grown;
    output->data = scratch;
    output->data_offset = 0;
    (void)com_SetImageDimensions(output, request, 1, 0);  // as above
    (void)output->SetFormat(wanted.output_format);  // setting a format cannot fail
    if (demosaic->SetOutputBuffer(output) != KVPR_OK) return KV_CANT_PROCESS;
    if (!SetDemosaicParameters(demosaic, camera)) return KV_CANT_PROCESS;
    if (demosaic->ProcessImage() != KVPR_OK) return KV_CANT_PROCESS;

    if (*ztctx::extension_1404(camera) != 0) {
      ImageProcessor* colour_management = com_ProcessorAt(camera, kColourProcessor);
      if (colour_management == nullptr) return KV_CANT_PROCESS;
      const int32_t managed = Run(colour_management, output, output);
      if (managed != KV_OK) return managed;
    }
  }

  // 7. Where the result is and how large.
  ImageBufferDimensions result{};
  (void)output->GetDimensions(&result);  // reading into a record given cannot fail
  request->result = output->data;
  request->result_words[0] = static_cast<uint32_t>(result.TotalWidth);
  request->result_words[1] = static_cast<uint32_t>(result.TotalHeight);
  request->result_words[2] = static_cast<uint32_t>(result.LinePadding);
  acquisition->frame_processed = 1;
  return KV_OK;
}

ImageProcessor* com_ProcessorAt(_CAMERA* camera, uint32_t place) {
  return camera != nullptr && place < kContextProcessorCount
             ? static_cast<ImageProcessor*>(camera->processors[place])
             : nullptr;
}

bool com_RunProcessor(ImageProcessor* processor, ImageBuffer* input, ImageBuffer* output) {
  return processor != nullptr && processor->SetInputBuffer(input) == KVPR_OK &&
         processor->SetOutputBuffer(output) == KVPR_OK && processor->ProcessImage() == KVPR_OK;
}

const char* com_BadPixelsUpdateText() {
  static const std::string text = std::string("update_current_bpl") + "\n";
  return text.c_str();
}

uint32_t com_PixelFormatOf(int32_t filter, uint32_t bits, bool packed) {
  // 8, 10, 12, 14 bits, then 10, 12 and 14 bits packed, by colour filter.
  struct FilterFormats {
    int32_t filter;
    uint32_t plain[4];
    uint32_t packed[3];
  };
  static constexpr FilterFormats kFormats[] = {
      {0, {0x01080001, 0x01100003, 0x01100005, 0x01100025}, {0x8200000A, 0x8200000C, 0x8200000E}},
      {1, {0x01080009, 0x0110000D, 0x01100011, 0x0110010A}, {0x8200040A, 0x8200040C, 0x8200040E}},
      {4, {0x0108000B, 0x0110000F, 0x01100013, 0x0110010C}, {0x8200010A, 0x8200010C, 0x8200010E}},
      {5, {0x01080008, 0x0110000C, 0x01100010, 0x01100109}, {0x8200030A, 0x8200030C, 0x8200030E}},
      {6, {0x0108000A, 0x0110000E, 0x01100012, 0x0110010B}, {0x8200020A, 0x8200020C, 0x8200020E}},
  };
  if (bits < 8 || bits > 14 || bits % 2 != 0) return 0;
  const uint32_t column = (bits - 8) / 2;
  const FilterFormats* row = &kFormats[0];
  for (const FilterFormats& candidate : kFormats) {
    if (candidate.filter == filter) row = &candidate;
  }
  return packed && column > 0 ? row->packed[column - 1] : row->plain[column];
}

bool com_BringProcessorParam(ImageProcessor* processor, const char* name, double value) {
  double current = 0;
  // A name the processor does not know reads as 0; its set below is refused.
  (void)processor->GetParamDouble(name, &current);
  if (current == value) return false;
  // A refused value leaves the processor as it was: nothing changed.
  return processor->SetParamDouble(name, value) == KVPR_OK;
}

bool com_BringBadPixelGeometry(ImageProcessor* processor, const ZtModeRecord& row,
                               const ZtInputImageFeatures& features, bool tell_each) {
  if (processor == nullptr) return false;
  // Best effort: the notice only asks the processor to rebuild its list at
  // its next run; this function answers whether the geometry changed, which
  // holds whether or not the notice was taken.
  const auto tell = [&] {
    if (tell_each) (void)processor->SetParamPointer("BadPixelsCorrection", com_BadPixelsUpdateText());
  };
  // The names below are double parameters every bad pixel processor has:
  // it stores their values whatever its change notice answers. A read of a
  // name it lacked would give 0, which differs from every binning and
  // decimation (at least 1), so the values would be sent.
  // Skipping without binning is a decimation of the processor's list.
  const int32_t bin = std::max(row.dwBinX, 1);
  const int32_t skip = std::max(row.dwSkpX, 1);
  const double binning = bin == 1 && skip > 1 ? 1.0 : bin;
  const double decimation = bin == 1 && skip > 1 ? skip : 1.0;
  bool changed = false;
  double current = 0;
  (void)processor->GetParamDouble("DecimationHorizontal", &current);
  if (current != decimation) {
    (void)processor->SetParamDouble("BinningHorizontal", 1.0);
    (void)processor->SetParamDouble("BinningVertical", 1.0);
    (void)processor->SetParamDouble("DecimationHorizontal", decimation);
    (void)processor->SetParamDouble("DecimationVertical", decimation);
    changed = true;
    tell();
  }
  (void)processor->GetParamDouble("BinningHorizontal", &current);
  if (current != binning) {
    (void)processor->SetParamDouble("BinningHorizontal", binning);
    (void)processor->SetParamDouble("BinningVertical", binning);
    (void)processor->SetParamDouble("DecimationHorizontal", 1.0);
    (void)processor->SetParamDouble("DecimationVertical", 1.0);
    changed = true;
    tell();
  }
  bool moved = com_BringProcessorParam(processor, "BadPixelsCorrectionAbsoluteOffsetX",
                                       features.absolute_x);
  moved |= com_BringProcessorParam(processor, "BadPixelsCorrectionAbsoluteOffsetY",
                                   features.absolute_y);
  if (moved) tell();
  return changed || moved;
}

void com_BeginFieldRequest(ZtProcessRequest* request, const ZtFieldRecord* field) {
  if (request->frame_counter == field->field_counter) return;
  // A new frame: nothing of the last one's processing applies.
  request->frame_counter = field->field_counter;
  request->flags &= ~(kZtProcessSecondData | kZtProcessCorrected | kZtProcessActiveArea);
}

int32_t com_RunUnpacker(_CAMERA* camera, const void* packed, void* plain,
                        const ZtProcessRequest* request, uint32_t packed_format,
                        uint32_t plain_format) {
  ImageProcessor* unpacker = com_ProcessorAt(camera, kComUnpackProcessor);
  if (unpacker == nullptr || packed == nullptr || plain == nullptr) return KV_CANT_PROCESS;
  ImageBuffer input;
  ImageBuffer output;
  // Setting a format cannot fail: an unknown one keeps the old pixel size.
  (void)input.SetFormat(packed_format);
  (void)output.SetFormat(plain_format);
  input.data = static_cast<uint8_t*>(const_cast<void*>(packed));
  input.data_offset = 0;
  output.data = static_cast<uint8_t*>(plain);
  output.data_offset = 0;
  // The answers are the secondary data's, which the unpacking never
  // depended on (see com_ProcessFieldImage).
  (void)com_SetImageDimensions(&input, request, 0, 0);
  (void)com_SetImageDimensions(&output, request, 0, 0);
  return com_RunProcessor(unpacker, &input, &output) ? KV_OK : KV_CANT_PROCESS;
}

void com_UseSecondBuffer(const ZtProcessRequest* request, ImageBuffer* input, ImageBuffer* output) {
  input->data = static_cast<uint8_t*>(request->second_data);
  input->data_offset = 0;
  // The answers are the secondary data's, which the correction that
  // follows never depended on (see com_ProcessFieldImage).
  (void)com_SetImageDimensions(input, request, 0, 0);
  (void)com_SetImageDimensions(output, request, 0, 0);
}

int32_t com_CorrectInPlace(ImageProcessor* bad_pixels, ImageBuffer* input, ImageBuffer* output) {
  output->data = input->data;
  output->data_offset = input->data_offset;
  return com_RunProcessor(bad_pixels, input, output) ? KV_OK : KV_CANT_PROCESS;
}

int32_t com_FinishFieldRequest(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTFRAMEBUFFER* record,
                               ZtFieldRecord* field, ZtProcessRequest* request, uint32_t bits,
                               ImageBuffer* input, ImageBuffer* output, ComFeaturesFn features) {
  if ((request->flags & kZtProcessNoFinish) != 0) {
    record->field_flags = request->flags;
    return KV_OK;
  }
  request->flags |= kZtProcessActiveArea;
  // A field whose features the family cannot name is not processed from an
  // earlier field's description.
  const int32_t described =
      features(camera, ztRequestFeatures(request), &field->descriptor, request->flags);
  record->field_flags = request->flags;
  if (described != KV_OK) return described;
  return com_ProcessFieldImage(handle, camera, field, request, bits, input, output);
}

int32_t com_OpenProcess(_CAMERA* camera, ZtFrameRecord** frame, const ZtFieldRecord* field,
                        void* request_record, ZTFRAMEBUFFER** record,
                        ZtProcessRequest** request) {
  if (camera == nullptr) return KV_ERRORCAMCONTEXT;
  if (frame == nullptr || field == nullptr || request_record == nullptr) return KV_INVALID_ARG;
  *request = static_cast<ZtProcessRequest*>(request_record);
  const int32_t ensured = com_EnsureFrameRecord(frame, kZtFrameBufferHeaderSize);
  if (ensured != KV_OK) return ensured;
  *record = ztFrameBufferOf(*frame);
  return KV_OK;
}
