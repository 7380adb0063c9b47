// Bad input for every processor type: empty, one-pixel and odd-sized
// images, padding, several frames, refused and unknown formats, with and
// without workers. Each run must end with a KVPR_ code and touch no byte
// outside the buffers: every image lives in memory of exactly its size, so
// AddressSanitizer reports any access past it.
//
// A processor joins the harness with one row of kBadInputTypes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "API/kvProc/kvProcCodes.h"
#include "API/kvProc/processing/ImageProcessor.h"
#include "tests/API/kvProc/flat_field_test_support.h"
#include "tests/API/kvProc/colour_management_test_support.h"
#include "tests/API/kvProc/stage_test_support.h"

namespace kvtest {

struct BadInputType {
  uint32_t type;
  // A pair the processor accepts, so that the odd sizes reach its kernels.
  uint32_t input_format;
  uint32_t output_format;
  // Most workers to run it with (processors that do not split their image
  // run with none).
  uint32_t max_workers;
};

inline const std::vector<BadInputType>& BadInputTypes() {
  static const std::vector<BadInputType> types = {
      {KVP_PROC_TYPE_Example_Make_Noise, kMono8, kMono8, 0},
      {KVP_PROC_TYPE_Copy, kMono8, kMono8, 8},
      {KVP_PROC_TYPE_Demosaic, kBayerRG8, kMono8, 8},
      {KVP_PROC_TYPE_CropAndShift, 0x01100005u, kMono16, 8},
      {KVP_PROC_TYPE_Gain, kBayerRG8, kBayerRG8, 8},
      {KVP_PROC_TYPE_CalculateBlackLevel, 0x01100005u, 0x01100005u, 8},
      {KVP_PROC_TYPE_Resizer, kMono8, kMono8, 8},
      {KVP_PROC_TYPE_ImageFlip, kBayerRG8, kBayerRG8, 8},
      {KVP_PROC_TYPE_UnPacker, kMono12p, 0x01100005u, 8},
      {KVP_PROC_TYPE_2T4T_to_2D, 0x8001000Cu, 0x01100005u, 0},
      {KVP_PROC_TYPE_ApplyDataFinal, kMono8, kMono8, 8},
      {KVP_PROC_TYPE_Reconstruct, 0x8041000Cu, kMono16, 8},
      {KVP_PROC_TYPE_CMS, kBGRa8, kBGRa8, 8},
      {KVP_PROC_TYPE_FlatFieldCorrection, kMono8, kMono8, 8},
      {KVP_PROC_TYPE_AWB, kBayerRG8, kBayerRG8, 0},
      {KVP_PROC_TYPE_AEAG, kMono8, kMono8, 0},
      {KVP_PROC_TYPE_BadPixelsCorrection, kMono16, kMono16, 8},
  };
  return types;
}

struct BadInputShape {
  const char* label;
  int32_t width, height, padding;
  uint32_t frames;
};

inline const std::vector<BadInputShape>& BadInputShapes() {
  static const std::vector<BadInputShape> shapes = {
      {"0x0", 0, 0, 0, 0},      {"0x5", 0, 5, 0, 0},     {"5x0", 5, 0, 0, 0},
      {"1x1", 1, 1, 0, 0},      {"1x1Padded", 1, 1, 3, 0}, {"3x5", 3, 5, 0, 0},
      {"17x1", 17, 1, 0, 0},    {"1x17", 1, 17, 0, 0},   {"13x7Padded", 13, 7, 5, 0},
      {"7x3Frames", 7, 3, 1, 3},
      {"64x8", 64, 8, 0, 0},
  };
  return shapes;
}

// Formats tried besides the row's own: other widths, packed, colour, an id
// no table row has.
inline const std::vector<uint32_t>& BadInputFormats() {
  static const std::vector<uint32_t> formats = {kMono8, kMono16, kMono12p, kRGB8,
                                                kBGRa8, kBayerRG8, 0x12345678u};
  return formats;
}

inline bool IsKvprResult(int32_t code) { return code == KVPR_OK || KvprCodeName(code) != nullptr; }

struct BadInputOutcome {
  int32_t result;
  std::string what;
};

// One run: a fresh stage of the type, the input in exact memory, the output
// either the stage's own or the caller's (exact memory too), external
// output memory of exactly the input's image size.
inline BadInputOutcome RunBadInput(const BadInputType& row, const BadInputShape& shape,
                                   uint32_t input_format, uint32_t output_format, uint32_t workers,
                                   bool own_output) {
  ImageProcessor stage;
  std::string what = "type " + std::to_string(row.type) + " " + shape.label + " in " +
                     std::to_string(input_format) + " out " + std::to_string(output_format) +
                     " workers " + std::to_string(workers) + (own_output ? " own" : " caller");
  int32_t result = stage.SetProcessorType(row.type);
  if (result != KVPR_OK) return {result, what + " (type refused)"};
  result = stage.SetThreadsCount(workers);
  if (result != KVPR_OK) return {result, what + " (workers)"};
  result = stage.Initialize();
  if (result != KVPR_OK) return {result, what + " (initialize)"};

  AttachedImage input(input_format, shape.width, shape.height, shape.padding, 3, shape.frames);
  input.FillPattern();
  std::vector<uint8_t> external(input.image_size());
  input.buffer.external_output = external.data();
  stage.SetInputBuffer(&input.buffer);
  // The flat-field stage corrects only with references of the image's size.
  if (row.type == KVP_PROC_TYPE_FlatFieldCorrection) {
    InstallFlatFieldReferences(stage, input.buffer);
  }
  // The colour-management stage converts only with a transform in force.
  if (row.type == KVP_PROC_TYPE_CMS) cmstest::InstallColourTransform(stage, input_format);

  AttachedImage caller(output_format, shape.width, shape.height, shape.padding, 1, shape.frames);
  caller.buffer.external_output = external.data();
  if (own_output) {
    stage.SetParamDouble("ProcessOutputPixelFormat", output_format);
  } else {
    stage.SetOutputBuffer(&caller.buffer);
  }
  result = stage.ProcessImage();
  // Again, so that a reused output is exercised.
  if (result == KVPR_OK) result = stage.ProcessImage();
  ImageBuffer* out = stage.GetOutputBuffer();
  if (out != nullptr) out->external_output = nullptr;
  input.buffer.external_output = nullptr;
  return {result, what};
}

}  // namespace kvtest
