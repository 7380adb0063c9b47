// Bad input for every processor type: empty, one-pixel and odd-sized
// images, padding, several frames, refused and unknown formats, with and
// without workers. Each run must end with a KVPR_ code and touch no byte
// outside the buffers: every image lives in memory of exactly its size, so
// AddressSanitizer reports any access past it.
//
// A processor joins the harness with one row of kBadInputTypes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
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

// External output memory of exactly `size` zero bytes (none for an empty
// image), 16-byte aligned: whether a kernel that wants aligned output takes
// it must not hang on where the heap happens to put it.
struct ExternalMemory {
  explicit ExternalMemory(size_t size)
      : data(size == 0 ? nullptr
                       : static_cast<uint8_t*>(::operator new(size, std::align_val_t{16}))) {
    if (data != nullptr) std::memset(data, 0, size);
  }
  ~ExternalMemory() {
    if (data != nullptr) ::operator delete(data, std::align_val_t{16});
  }
  ExternalMemory(const ExternalMemory&) = delete;
  ExternalMemory& operator=(const ExternalMemory&) = delete;
  uint8_t* data;
};

// A stage of one type and worker count, started once, that runs one bad
// input after another: each run brings its own formats and buffers and the
// stage lets go of them after it. Starting workers is the dear part of a run,
// and what these runs test is the input, not the start.
class BadInputStage {
 public:
  BadInputStage(uint32_t type, uint32_t workers) : type_(type), workers_(workers) {
    setup_ = stage_.SetProcessorType(type);
    if (setup_ != KVPR_OK) {
      setup_step_ = " (type refused)";
      return;
    }
    setup_ = stage_.SetThreadsCount(workers);
    if (setup_ != KVPR_OK) {
      setup_step_ = " (workers)";
      return;
    }
    setup_ = stage_.Initialize();
    if (setup_ != KVPR_OK) setup_step_ = " (initialize)";
  }
  BadInputStage(const BadInputStage&) = delete;
  BadInputStage& operator=(const BadInputStage&) = delete;

  // One run: the input in exact memory, the output either the stage's own or
  // the caller's (exact memory too), external output memory of exactly the
  // input's image size; processed twice when the first run succeeds, so that
  // a reused output is exercised.
  BadInputOutcome Run(const BadInputShape& shape, uint32_t input_format, uint32_t output_format,
                      bool own_output) {
    std::string what = "type " + std::to_string(type_) + " " + shape.label + " in " +
                       std::to_string(input_format) + " out " + std::to_string(output_format) +
                       " workers " + std::to_string(workers_) + (own_output ? " own" : " caller");
    if (setup_ != KVPR_OK) return {setup_, what + setup_step_};

    AttachedImage input(input_format, shape.width, shape.height, shape.padding, 3, shape.frames);
    input.FillPattern();
    ExternalMemory external(input.image_size());
    AttachedImage caller(output_format, shape.width, shape.height, shape.padding, 1, shape.frames);
    // The stage lets go of this run's buffers (and frees its own output)
    // before they go.
    struct Detach {
      ImageProcessor& stage;
      ImageBuffer& input;
      ~Detach() {
        ImageBuffer* out = stage.GetOutputBuffer();
        if (out != nullptr) out->external_output = nullptr;
        input.external_output = nullptr;
        stage.SetInputBuffer(nullptr);
        stage.SetOutputBuffer(nullptr);
      }
    } detach{stage_, input.buffer};

    // Each run starts from a running stage, as a fresh one would: an earlier
    // run's settings may have turned it off (the resizer turns itself off
    // when it has nothing to do).
    if (stage_.execution_enabled == 0) stage_.SetExecutionEnabled(true);
    input.buffer.external_output = external.data;
    stage_.SetInputBuffer(&input.buffer);
    // The flat-field stage corrects only with references of the image's size.
    if (type_ == KVP_PROC_TYPE_FlatFieldCorrection) {
      InstallFlatFieldReferences(stage_, input.buffer);
    }
    // The colour-management stage converts only with a transform in force.
    if (type_ == KVP_PROC_TYPE_CMS) cmstest::InstallColourTransform(stage_, input_format);

    caller.buffer.external_output = external.data;
    if (own_output) {
      stage_.SetParamDouble("ProcessOutputPixelFormat", output_format);
    } else {
      stage_.SetOutputBuffer(&caller.buffer);
    }
    int32_t result = stage_.ProcessImage();
    if (result == KVPR_OK) result = stage_.ProcessImage();
    return {result, what};
  }

 private:
  ImageProcessor stage_;
  uint32_t type_;
  uint32_t workers_;
  int32_t setup_ = KVPR_OK;
  const char* setup_step_ = "";
};

// One run on a fresh stage of the row's type.
inline BadInputOutcome RunBadInput(const BadInputType& row, const BadInputShape& shape,
                                   uint32_t input_format, uint32_t output_format, uint32_t workers,
                                   bool own_output) {
  BadInputStage stage(row.type, workers);
  return stage.Run(shape, input_format, output_format, own_output);
}

}  // namespace kvtest
