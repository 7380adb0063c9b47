// Helpers of the reconstruction-stage tests: a stage of type 33 with a
// given worker count, images on memory of exactly their size, and the
// partition records the stage prepared.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "API/kvProc/processing/ImageProcessor.h"
#include "API/kvProc/processing/processors/DIRI_Reconstruct.h"
#include "tests/API/kvProc/pixel_format_codes.h"
#include "tests/API/kvProc/stage_test_support.h"
#include "tests/support/log_capture.h"

namespace kvtest {

constexpr uint32_t kFloat32 = 0x80003020;

inline std::unique_ptr<ImageProcessor> MakeReconstructStage(uint32_t workers) {
  auto stage = std::make_unique<ImageProcessor>();
  EXPECT_EQ(stage->SetProcessorType(KVP_PROC_TYPE_Reconstruct), KVPR_OK);
  EXPECT_EQ(stage->SetThreadsCount(workers), KVPR_OK);
  EXPECT_EQ(stage->Initialize(), KVPR_OK);
  return stage;
}

inline const ReconstructPartition& Record(const ImageProcessor& stage, uint32_t index) {
  return static_cast<const ReconstructPartition*>(stage.private_data)[index];
}

// Calibration values that travel with a dual-gain image.
struct Calibration {
  uint32_t black_level = 0;
  uint32_t lg_black_level = 0;
  uint32_t hg_black_level = 0;
  uint32_t lg_range = 0;
  uint32_t hg_range = 0;
  float gain_ratio = 1.0f;

  void ApplyTo(ImageBuffer* buffer) const {
    buffer->black_level = black_level;
    buffer->lg_black_level = lg_black_level;
    buffer->hg_black_level = hg_black_level;
    buffer->lg_range = lg_range;
    buffer->hg_range = hg_range;
    buffer->gain_ratio = gain_ratio;
  }
};

struct StageRun {
  int32_t result = -1;
  std::vector<uint8_t> output;
  uint32_t partitions = 0;
  uint32_t output_black_level = 0;
  double output_saturation = 0;
  std::string log;
};

// One image through a fresh stage: the input bytes (exactly W x H pixels of
// the input format, or more for several frames), the output in caller
// memory of exactly its size, first filled with 0x5A.
inline StageRun RunReconstruct(uint32_t input_format, uint32_t output_format, int32_t width,
                               int32_t height, const std::vector<uint8_t>& input_bytes,
                               uint32_t workers, const Calibration& calibration = {},
                               uint32_t frames = 0, ImageProcessor* reuse = nullptr) {
  StageRun run;
  std::unique_ptr<ImageProcessor> own;
  ImageProcessor* stage = reuse;
  if (stage == nullptr) {
    own = MakeReconstructStage(workers);
    stage = own.get();
  }
  AttachedImage input(input_format, width, height, 0, 0, frames);
  EXPECT_EQ(input.image_size(), input_bytes.size());
  if (!input_bytes.empty()) std::memcpy(input.first(), input_bytes.data(), input_bytes.size());
  calibration.ApplyTo(&input.buffer);
  AttachedImage output(output_format, width, height, 0, 0, frames);
  if (output.image_size() != 0) std::memset(output.first(), 0x5A, output.image_size());
  stage->SetInputBuffer(&input.buffer);
  stage->SetOutputBuffer(&output.buffer);
  run.log = LoggedAt(3, [&] { run.result = stage->ProcessImage(); });
  if (output.image_size() != 0) {
    run.output.assign(output.first(), output.first() + output.image_size());
  }
  run.partitions = stage->active_partitions;
  run.output_black_level = output.buffer.black_level;
  run.output_saturation = output.buffer.saturation;
  stage->SetInputBuffer(nullptr);
  stage->SetOutputBuffer(nullptr);
  return run;
}

inline uint16_t Word(const std::vector<uint8_t>& bytes, size_t index) {
  uint16_t value;
  std::memcpy(&value, bytes.data() + 2 * index, 2);
  return value;
}

inline std::vector<uint16_t> Words(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> words(bytes.size() / 2);
  for (size_t i = 0; i < words.size(); ++i) words[i] = Word(bytes, i);
  return words;
}

inline void PutWord(std::vector<uint8_t>* bytes, size_t index, uint16_t value) {
  std::memcpy(bytes->data() + 2 * index, &value, 2);
}

}  // namespace kvtest
